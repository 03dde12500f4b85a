// The bases and powers the power APIs (29, and type 4 of 148 and 149) are
// checked on against the C library's powf semantics (ref/pow_ref.h), and the
// one comparison of a card's value with the reference.
#pragma once

#include <cmath>
#include <limits>
#include <vector>

namespace zv::test {

inline std::vector<float> pow_table_bases() {
  const float inf = std::numeric_limits<float>::infinity();
  return {0.0f, -0.0f, 1.0f, -1.0f, 0.5f, -0.5f, 2.0f, -2.0f, inf, -inf, std::numeric_limits<float>::quiet_NaN()};
}

inline std::vector<float> pow_table_powers() {
  const float inf = std::numeric_limits<float>::infinity();
  return {0.0f,     0.5f,          -0.5f,          1.0f,          -1.0f, 2.0f, 3.0f,
          -3.0f,    1e-7f,         65535.0f,       2147483648.0f, -2147483648.0f,
          1099511627776.0f,  // 2^40
          inf,      -inf,          std::numeric_limits<float>::quiet_NaN()};
}

// NaN for NaN; zeros and infinities bit for bit (the sign of a zero too);
// finite values within 2e-6 relative (the ln/exp road's tables).
inline bool pow_agrees(float got, float want) {
  if (std::isnan(want)) return std::isnan(got);
  if (want == 0.0f || std::isinf(want)) return got == want && std::signbit(got) == std::signbit(want);
  return std::fabs(double(got) - want) <= 2e-6 * std::fabs(double(want));
}

}  // namespace zv::test
