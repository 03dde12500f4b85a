// Small conversions the local-group suites share: tensors to and from the
// bytes a card holds, shapes as counts and text.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "ref/conv_ref.h"
#include "ref/data_ref.h"
#include "ref/fix8b_ref.h"

namespace zv::test::local_rig {

template <class T>
std::vector<uint8_t> bytes_of(const std::vector<T> &v) {
  std::vector<uint8_t> b(v.size() * sizeof(T));
  std::memcpy(b.data(), v.data(), b.size());
  return b;
}
// A float tensor as the card stores it.
inline std::vector<uint8_t> floats_of(const ref::conv::T4 &t) {
  return bytes_of(std::vector<float>(t.v.begin(), t.v.end()));
}
// An 8-bit tensor's bytes (each value's low byte).
inline std::vector<uint8_t> bytes_from(const ref::conv::T4 &t) {
  std::vector<uint8_t> b(t.v.size());
  for (size_t i = 0; i < b.size(); i++) b[i] = ref::fix8b::byte_of(ref::fix8b::i64(t.v[i]));
  return b;
}
// Bytes i * mul + add: every value of a byte, in an order no layout keeps.
inline std::vector<uint8_t> byte_ramp(size_t count, unsigned mul = 37, unsigned add = 11) {
  std::vector<uint8_t> b(count);
  for (size_t i = 0; i < count; i++) b[i] = uint8_t(i * mul + add);
  return b;
}
inline size_t count_of(const std::vector<uint32_t> &s) {
  size_t n = 1;
  for (uint32_t d : s) n *= d;
  return n;
}
inline std::string dims_text(const std::vector<uint32_t> &s) {
  std::string t;
  for (uint32_t d : s) t += (t.empty() ? "" : "x") + std::to_string(d);
  return t;
}
inline ref::Shape ref_shape(const std::vector<uint32_t> &s) { return ref::Shape(s.begin(), s.end()); }

}  // namespace zv::test::local_rig
