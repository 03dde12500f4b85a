// Plain references for windows of tensors too large to hold on the host
// (2^31 elements or bytes and more): a case writes only the input elements
// its output reads, each with a value of its own flat index, and the output is
// the list of those values in output order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zv::ref {

using Dims64 = std::vector<int64_t>;

// The flat indices, in row-major output order, of the elements begin[i] +
// k * step[i] (k below count[i]) of a dense tensor of `shape`.
inline std::vector<int64_t> window_indices(const Dims64 &shape, const Dims64 &begin, const Dims64 &count,
                                           const Dims64 &step) {
  const size_t rank = shape.size();
  Dims64 stride(rank, 1);
  for (size_t i = rank; i-- > 1;) stride[i - 1] = stride[i] * shape[i];
  std::vector<int64_t> out;
  Dims64 k(rank, 0);
  for (size_t i = 0; i < rank; i++)
    if (count[i] <= 0) return out;
  for (;;) {
    int64_t at = 0;
    for (size_t i = 0; i < rank; i++) at += (begin[i] + k[i] * step[i]) * stride[i];
    out.push_back(at);
    size_t i = rank;
    while (i > 0) {
      if (++k[i - 1] < count[i - 1]) break;
      k[--i] = 0;
    }
    if (i == 0) return out;
  }
}

// The byte offset of element r of item n in an 8-bit 4N tensor whose items
// hold `rest` elements (four items share every 32-bit word).
inline int64_t offset_4n(int64_t n, int64_t r, int64_t rest) { return ((n / 4) * rest + r) * 4 + n % 4; }

// A nonzero byte for the element of flat index k (unwritten memory reads 0).
inline uint8_t sparse_byte(int64_t k) { return uint8_t(1 + (uint64_t(k) * 2654435761u >> 7) % 251); }

// A float for the element of flat index k, exact for every k below 2^24 and
// distinct from its neighbours' above.
inline float sparse_float(int64_t k) { return float(k % 1000003) + 0.5f; }

}  // namespace zv::ref
