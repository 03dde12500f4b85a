// An API record written word by word at the byte offsets of its layout table,
// independent of the firmware's struct, so a field the struct holds at
// another offset shows as a wrong answer.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

namespace zv::test {

struct RawRecord {
  std::vector<uint32_t> words;
  explicit RawRecord(size_t bytes) : words((bytes + 3) / 4, 0u) {}
  RawRecord &i32(size_t offset, int32_t v) {
    words.at(offset / 4) = uint32_t(v);
    return *this;
  }
  RawRecord &u64(size_t offset, uint64_t v) {
    words.at(offset / 4) = uint32_t(v);
    words.at(offset / 4 + 1) = uint32_t(v >> 32);
    return *this;
  }
  RawRecord &f32(size_t offset, float v) {
    uint32_t w;
    std::memcpy(&w, &v, 4);
    words.at(offset / 4) = w;
    return *this;
  }
};

// A record of variable length, built byte by byte, and its payload words.
using RecordBytes = std::vector<uint8_t>;
inline std::vector<uint32_t> words_of(const RecordBytes &b) {
  std::vector<uint32_t> w((b.size() + 3) / 4);
  std::memcpy(w.data(), b.data(), b.size());
  return w;
}
template <class T>
void append(RecordBytes &b, const T &v) {
  const size_t at = b.size();
  b.resize(at + sizeof v);
  std::memcpy(&b[at], &v, sizeof v);
}

}  // namespace zv::test
