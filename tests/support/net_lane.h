#pragma once
// What the test networks' builders share: rounding and a lane's layout of a
// local group's tensors and coefficients.

#include <cstdint>
#include <stdexcept>

namespace zv::test::net {

inline uint32_t ceil_div(uint64_t a, uint64_t b) { return uint32_t((a + b - 1) / b); }
inline uint64_t align_up(uint64_t v, uint64_t a) { return (v + a - 1) / a * a; }

// One local group's regions in a lane, each from a 256-byte boundary.
struct Lane {
  static constexpr uint32_t kBytes = 0x80000;
  uint32_t end = 0;
  uint32_t take(uint64_t bytes) {
    const uint32_t at = end;
    end = uint32_t(align_up(end + bytes, 0x100));
    if (end > kBytes) throw std::length_error("a local group does not fit a lane");
    return at;
  }
};

}  // namespace zv::test::net
