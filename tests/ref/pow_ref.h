// x to the power y in float, with the C library's powf semantics for the
// special operands, written case by case from their meaning:
// - y = +-0 gives 1 for every x (NaN too); x = 1 gives 1 for every y (NaN too);
// - otherwise a NaN operand gives NaN;
// - y = +-inf: |x| = 1 gives 1; |x| < 1 gives +0 for +inf and +inf for -inf;
//   |x| > 1 the other way round;
// - x = +-0: an odd integer y keeps the zero's sign (+-0 for y > 0, +-inf for
//   y < 0); any other y gives +0 for y > 0 and +inf for y < 0;
// - x = +-inf: an odd integer y keeps the sign (+-inf for y > 0, +-0 for
//   y < 0); any other y gives +inf for y > 0 and +0 for y < 0;
// - finite x < 0: an integer y gives |x|^y with the sign of an odd y; any other
//   y gives NaN;
// - finite x > 0: |x|^y, here in double rounded once to float (0 and inf where
//   the value leaves the float range).
#pragma once

#include <cmath>
#include <limits>

namespace zv::ref {

inline bool pow_is_integer(float y) { return std::isfinite(y) && y == std::trunc(y); }
inline bool pow_is_odd_integer(float y) {
  return pow_is_integer(y) && std::fabs(y) < 16777216.0f && std::fmod(std::fabs(double(y)), 2.0) == 1.0;
}

inline float pow_ref(float x, float y) {
  const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
  if (y == 0.0f || x == 1.0f) return 1.0f;
  if (std::isnan(x) || std::isnan(y)) return nan;
  const float ax = std::fabs(x);
  if (std::isinf(y)) {
    if (ax == 1.0f) return 1.0f;
    return (ax < 1.0f) == (y > 0) ? 0.0f : inf;
  }
  const bool odd = pow_is_odd_integer(y);
  if (x == 0.0f || std::isinf(x)) {
    const bool big = (x == 0.0f) == (y < 0);  // 0 to a negative power, inf to a positive one
    const float magnitude = big ? inf : 0.0f;
    return odd && std::signbit(x) ? -magnitude : magnitude;
  }
  if (x < 0 && !pow_is_integer(y)) return nan;
  const float magnitude = float(std::pow(double(ax), double(y)));
  return x < 0 && odd ? -magnitude : magnitude;
}

}  // namespace zv::ref
