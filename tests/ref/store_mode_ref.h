// Plain reference for the batch store modes of tensors in device memory: the
// byte image of a logical tensor in 1N, 2N and 4N layout and back, the bytes
// an operand occupies, which bytes of a last group are padding, and what a
// reshape that changes the batch does to a 2N or 4N tensor.
//
// A logical tensor is n batch items of `len` elements of `elem` bytes, item
// after item (the 1N order). The layouts put k items in each group (1N k = 1;
// 2N k = 2, 16-bit elements; 4N k = 4, 8-bit elements); a group holds one
// 32-bit word per element of an item (for 1N: one element), and element j of
// item g * k + i lies in slot i of word j of group g (half-word i for 2N, byte
// i for 4N). A tensor of n items takes ceil(n / k) groups.
//
// Padding: the slots of a last, partial group beyond n carry no item. The
// 1N-to-4N conversion writes only the slots of items that exist, so those
// slots keep what the device memory held before; the functions that build an
// image take that prior image (or a guard byte to fill it with) and leave its
// padding slots as they were.
//
// Store modes are the codes of the tensor tables (0 1N, 1 2N, 2 4N). Any
// other code, a 2N tensor of other than 2-byte elements, a 4N tensor of other
// than 1-byte elements, a negative extent or an image of the wrong size is a
// misuse of the reference and throws std::invalid_argument.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "ref/data_ref.h"

namespace zv::ref {

enum StoreMode : int { kStore1N = 0, kStore2N = 1, kStore4N = 2 };

// Items per group of a store mode for elements of `elem` bytes.
inline size_t items_per_group(int mode, size_t elem) {
  if (elem != 1 && elem != 2 && elem != 4) throw std::invalid_argument("element size " + std::to_string(elem));
  switch (mode) {
    case kStore1N: return 1;
    case kStore2N:
      if (elem != 2) throw std::invalid_argument("2N holds 2-byte elements, not " + std::to_string(elem));
      return 2;
    case kStore4N:
      if (elem != 1) throw std::invalid_argument("4N holds 1-byte elements, not " + std::to_string(elem));
      return 4;
    default: throw std::invalid_argument("store mode " + std::to_string(mode));
  }
}

// Byte offset of element j of item `item` in the stored image.
inline size_t stored_offset(size_t item, size_t j, size_t len, size_t elem, int mode) {
  const size_t k = items_per_group(mode, elem);
  return (item / k) * k * len * elem + j * k * elem + (item % k) * elem;
}

// Bytes that n items of len elements occupy: every group whole.
inline size_t stored_bytes(size_t n, size_t len, size_t elem, int mode) {
  const size_t k = items_per_group(mode, elem);
  return (n + k - 1) / k * k * len * elem;
}

// Items and elements per item of a shape whose first extent is the batch; a
// shape without extents is one item of one element.
struct BatchView {
  size_t n, len;
};
inline BatchView batch_view(const Shape &shape) {
  for (int e : shape)
    if (e < 0) throw std::invalid_argument("negative extent " + std::to_string(e));
  if (shape.empty()) return {1, 1};
  size_t len = 1;
  for (size_t i = 1; i < shape.size(); i++) len *= size_t(shape[i]);
  return {size_t(shape[0]), len};
}

// Bytes an operand of `shape` occupies from its address.
inline size_t stored_bytes(const Shape &shape, size_t elem, int mode) {
  const BatchView v = batch_view(shape);
  return stored_bytes(v.n, v.len, elem, mode);
}

// Byte offsets of the padding slots (those of the missing items of a last,
// partial group), ascending. Empty for 1N and for whole groups.
inline std::vector<size_t> padding_offsets(size_t n, size_t len, size_t elem, int mode) {
  const size_t k = items_per_group(mode, elem);
  std::vector<size_t> pad;
  const size_t last = (n + k - 1) / k * k;
  for (size_t j = 0; j < len; j++)
    for (size_t item = n; item < last; item++)
      for (size_t b = 0; b < elem; b++) pad.push_back(stored_offset(item, j, len, elem, mode) + b);
  return pad;
}

// The stored image of n items of `plain` (n * len * elem bytes, 1N order),
// written over `device`, the bytes the operand's memory held before
// (stored_bytes long): item slots take the items, padding slots keep `device`.
inline Bytes to_stored(const Bytes &plain, size_t n, size_t len, size_t elem, int mode, Bytes device) {
  if (plain.size() != n * len * elem) throw std::invalid_argument("plain image size");
  if (device.size() != stored_bytes(n, len, elem, mode)) throw std::invalid_argument("device image size");
  for (size_t item = 0; item < n; item++)
    for (size_t j = 0; j < len; j++)
      std::memcpy(&device[stored_offset(item, j, len, elem, mode)], &plain[(item * len + j) * elem], elem);
  return device;
}

// The same over memory that held `guard` in every byte.
inline Bytes to_stored(const Bytes &plain, size_t n, size_t len, size_t elem, int mode, std::uint8_t guard) {
  return to_stored(plain, n, len, elem, mode, Bytes(stored_bytes(n, len, elem, mode), guard));
}

// The n items of a stored image in 1N order (padding slots are not read).
inline Bytes from_stored(const Bytes &stored, size_t n, size_t len, size_t elem, int mode) {
  if (stored.size() != stored_bytes(n, len, elem, mode)) throw std::invalid_argument("stored image size");
  Bytes plain(n * len * elem);
  for (size_t item = 0; item < n; item++)
    for (size_t j = 0; j < len; j++)
      std::memcpy(&plain[(item * len + j) * elem], &stored[stored_offset(item, j, len, elem, mode)], elem);
  return plain;
}

// A reshape keeps the tensor's elements in their row-major order and regroups
// them into the output's batch items: element e of the input (item e / len_in,
// element e % len_in) becomes item e / len_out, element e % len_out of the
// output, whatever the two store modes. When the element counts differ (an
// inferred extent rounded up) the first min of the two counts move and the
// rest of the output keeps `device`, as do its padding slots.
inline Bytes reshaped(const Bytes &stored, const Shape &in_shape, int in_mode, const Shape &out_shape, int out_mode,
                      size_t elem, Bytes device) {
  const BatchView in = batch_view(in_shape), out = batch_view(out_shape);
  const Bytes items = from_stored(stored, in.n, in.len, elem, in_mode);
  if (device.size() != stored_bytes(out.n, out.len, elem, out_mode))
    throw std::invalid_argument("device image size");
  const size_t moved = std::min(in.n * in.len, out.n * out.len);
  for (size_t e = 0; e < moved; e++)
    std::memcpy(&device[stored_offset(e / out.len, e % out.len, out.len, elem, out_mode)], &items[e * elem], elem);
  return device;
}

}  // namespace zv::ref
