// Expected float32 results of the card's element-wise math routines for any
// float input: the mathematical value rounded to float32, with the card's own
// rules on top:
// - subnormal inputs are read as zero of the same sign and subnormal results
//   are written as zero (the core and the engine flush to zero);
// - NaN in gives NaN out;
// - exp (and everything built on it) clamps its argument to [-103, 88], so it
//   saturates at e^88 and reaches zero below the normal range;
// - log (and the routines built on it) clamps its argument to
//   [FLT_MIN, FLT_MAX]: zero, negative and subnormal arguments give
//   ln FLT_MIN, +inf gives ln FLT_MAX; the plain ln of the md special
//   functions has no clamp (ln 0 = -inf, ln of a negative number NaN);
// - sin and cos reduce their argument in float32, so for large magnitudes only
//   a value in [-1, 1] is promised, and +-inf gives NaN.
// Where the routine's formula would overflow or cancel in float32 (sinh and
// cosh of large negative inputs through 1 / e^x, asinh of negative inputs
// and of large ones through x^2, acosh of large ones), the expected value is
// the true one: those are faults of the formula, not rules of the card.
//
// Each expectation carries a tolerance fitted to the card's series and table
// approximations: |got - exact| <= bound x max(|exact|, floor) (relative
// above `floor`, absolute below it), and whether the case is special: NaN,
// an infinity, an exact zero or a clamped value, whose class (NaN, sign of
// the infinity or zero, finite) must match exactly.
#pragma once

#include <cfloat>
#include <cmath>
#include <limits>

namespace zv::ref::fspecial {

enum class Fn {
  kExp,
  kExpm1,
  kLog,
  kLog1p,
  kSqrt,
  kRsqrt,
  kAbs,
  kSin,
  kCos,
  kArcsin,
  kArccos,
  kAsinh,
  kAcosh,
  kAtanh,
  kSinh,
  kCosh,
  kTanh,
  kSigmoid,
  kReciprocal,
  kSfuExp,  // md special function, exponential
  kSfuLn,   // md special function, natural logarithm (no clamp)
};

inline const char *fn_name(Fn f) {
  switch (f) {
    case Fn::kExp: return "exp";
    case Fn::kExpm1: return "expm1";
    case Fn::kLog: return "log";
    case Fn::kLog1p: return "log1p";
    case Fn::kSqrt: return "sqrt";
    case Fn::kRsqrt: return "rsqrt";
    case Fn::kAbs: return "abs";
    case Fn::kSin: return "sin";
    case Fn::kCos: return "cos";
    case Fn::kArcsin: return "arcsin";
    case Fn::kArccos: return "arccos";
    case Fn::kAsinh: return "asinh";
    case Fn::kAcosh: return "acosh";
    case Fn::kAtanh: return "atanh";
    case Fn::kSinh: return "sinh";
    case Fn::kCosh: return "cosh";
    case Fn::kTanh: return "tanh";
    case Fn::kSigmoid: return "sigmoid";
    case Fn::kReciprocal: return "reciprocal";
    case Fn::kSfuExp: return "md_sfu exp";
    case Fn::kSfuLn: return "md_sfu ln";
  }
  return "?";
}

// Class of a float32 value. kAnyZero accepts either zero; kUnitRange any
// number in [-1, 1].
enum class Class { kNaN, kPosInf, kNegInf, kPosZero, kNegZero, kAnyZero, kFinite, kUnitRange };

struct Expected {
  float value;    // the expected float32 result (flushed)
  double exact;   // the value before rounding and flushing
  Class cls;
  bool special;   // NaN, infinity, exact zero or clamp: the class must match
  double bound;   // tolerance, see above
  double floor;
};

constexpr double kLnMax = 88.72283905206835;    // ln FLT_MAX
constexpr double kLnMin = -87.33654475055310;   // ln FLT_MIN
constexpr double kExpHi = 88.0, kExpLo = -103.0;
constexpr double kPi = 3.14159265358979323846;

// Subnormals read or written as zero of the same sign.
inline float flush(float v) { return (v != 0 && std::fabs(v) < FLT_MIN) ? std::copysign(0.0f, v) : v; }

inline Class class_of(float v) {
  if (std::isnan(v)) return Class::kNaN;
  if (std::isinf(v)) return v > 0 ? Class::kPosInf : Class::kNegInf;
  if (v == 0) return std::signbit(v) ? Class::kNegZero : Class::kPosZero;
  return Class::kFinite;
}

// One unit in the last place of a float32 of magnitude |x| (normal range).
inline double ulp_of(float x) {
  const float a = std::fabs(x);
  if (!(a >= FLT_MIN)) return std::ldexp(1.0, -149);
  int e;
  std::frexp(a, &e);
  return std::ldexp(1.0, e - 24);
}

// Magnitudes from which sin and cos promise only a value in [-1, 1]: the
// reduction's error (a few ulps of x) reaches hundredths there.
constexpr float kTrigLarge = 65536.0f;

namespace detail {

inline double clamp(double v, double lo, double hi) { return v < lo ? lo : v > hi ? hi : v; }
// ln with the card's clamp of the argument to the normal range.
inline double clamped_log(double v) { return std::log(clamp(v, FLT_MIN, FLT_MAX)); }

struct Tol {
  double bound, floor;
};

inline Tol tolerance(Fn f, float x) {
  switch (f) {
    case Fn::kExp: case Fn::kSfuExp: return {4e-7, FLT_MIN};
    case Fn::kExpm1: return {3e-7, 1};
    case Fn::kLog: case Fn::kSfuLn: case Fn::kLog1p: case Fn::kAtanh: return {2e-7, 1};
    case Fn::kSqrt: case Fn::kRsqrt: case Fn::kReciprocal: return {2.4e-7, FLT_MIN};
    case Fn::kAbs: return {0, FLT_MIN};
    case Fn::kSin: case Fn::kCos: return {1e-6 + 4 * ulp_of(x), 1};  // absolute: series plus reduction
    case Fn::kArcsin: case Fn::kArccos: return {std::fabs(x) <= 0.9f ? 1e-5 : 0.05, 1};
    case Fn::kAsinh: case Fn::kAcosh: case Fn::kTanh: return {3e-7, 1};
    case Fn::kSinh: case Fn::kCosh: case Fn::kSigmoid: return {4e-7, 1};
  }
  return {0, 1};
}

// The value of the routine at an input that is already flushed and not NaN,
// and whether the input is special for it (clamped, at a pole, out of the
// domain, infinite or zero with an exact result).
struct Raw {
  double v;
  bool special;
};

inline Raw raw(Fn f, double x) {
  const bool inf = std::isinf(x), zero = x == 0;
  switch (f) {
    case Fn::kExp:
    case Fn::kSfuExp:
      return {std::exp(clamp(x, kExpLo, kExpHi)), x > kExpHi || x < kExpLo};
    case Fn::kExpm1:
      return {std::expm1(clamp(x, kExpLo, kExpHi)), x > kExpHi || x < kExpLo};
    case Fn::kLog:
      return {clamped_log(x), !(x >= FLT_MIN && x <= FLT_MAX)};
    case Fn::kSfuLn:
      return {x < 0 ? NAN : std::log(x), x <= 0 || inf};
    case Fn::kLog1p: {
      const double sum = double(float(x + 1.0));  // the card adds 1 in float32
      if (!(sum >= FLT_MIN && sum <= FLT_MAX)) return {clamped_log(sum), true};
      return {std::log1p(x), false};
    }
    case Fn::kSqrt:
      return {std::sqrt(x), x <= 0 || inf};  // sqrt(-0) = -0, negatives NaN
    case Fn::kRsqrt:
      return {x < 0 ? NAN : zero ? std::copysign(INFINITY, x) : 1.0 / std::sqrt(x), x <= 0 || inf};
    case Fn::kReciprocal:
      return {1.0 / x, zero || inf};
    case Fn::kAbs:
      return {std::fabs(x), zero || inf};
    case Fn::kSin:
      return {inf ? NAN : std::sin(x), inf};
    case Fn::kCos:
      return {inf ? NAN : std::cos(x), inf};
    case Fn::kArcsin:
      return {std::asin(x), std::fabs(x) > 1};  // NaN outside [-1, 1]
    case Fn::kArccos:
      return {std::acos(x), std::fabs(x) > 1};
    case Fn::kAsinh:
      // +-inf: the log's ceiling; finite inputs the true value.
      return {inf ? std::copysign(kLnMax, x) : std::asinh(x), inf};
    case Fn::kAcosh:
      if (x < 1) return {NAN, true};
      return {inf ? kLnMax : std::acosh(x), inf};
    case Fn::kAtanh: {
      // ln((1 + x) / (1 - x)) / 2 with the log's clamp: +-1 and |x| > 1 give
      // ln FLT_MAX / 2 or ln FLT_MIN / 2; +-inf gives inf / -inf = NaN.
      if (inf) return {NAN, true};
      if (std::fabs(x) < 1) return {std::atanh(x), false};
      const double q = (1 + x) / (1 - x);
      return {0.5 * clamped_log(q), true};
    }
    case Fn::kSinh: {
      // Odd; |x| clamped by exp at 88.
      const double a = std::fabs(x);
      return {std::copysign(std::sinh(std::fmin(a, kExpHi)), x), a > kExpHi};
    }
    case Fn::kCosh:
      return {std::cosh(std::fmin(std::fabs(x), kExpHi)), std::fabs(x) > kExpHi};
    case Fn::kTanh:
      return {std::tanh(x), inf};
    case Fn::kSigmoid:
      return {1.0 / (1.0 + std::exp(clamp(-x, kExpLo, kExpHi))), inf};
  }
  return {NAN, true};
}

}  // namespace detail

// The expected result of routine f at input x.
inline Expected expected(Fn f, float x) {
  Expected e{};
  const detail::Tol t = detail::tolerance(f, x);
  e.bound = t.bound;
  e.floor = t.floor;
  if (std::isnan(x)) {
    e.value = std::numeric_limits<float>::quiet_NaN();
    e.exact = NAN;
    e.cls = Class::kNaN;
    e.special = true;
    return e;
  }
  const float in = flush(x);
  const detail::Raw r = detail::raw(f, double(in));
  e.exact = r.v;
  e.value = flush(float(r.v));
  e.cls = class_of(e.value);
  e.special = r.special || in != x || e.cls == Class::kNaN || std::isinf(e.value);
  if ((f == Fn::kSin || f == Fn::kCos) && std::fabs(in) >= kTrigLarge && !std::isinf(in)) {
    e.cls = Class::kUnitRange;
    e.special = true;
  }
  // Zeros whose sign the routine does not fix (x - x, 1 - 1 and the like) match
  // either zero; only abs, sqrt and rsqrt of a zero and 1/inf keep a sign.
  if (e.value == 0 && !(f == Fn::kAbs || f == Fn::kSqrt || f == Fn::kReciprocal || f == Fn::kRsqrt))
    e.cls = Class::kAnyZero;
  return e;
}

// Whether `got` (the card's output) meets the expectation.
inline bool matches(const Expected &e, float got) {
  got = flush(got);
  const Class c = class_of(got);
  switch (e.cls) {
    case Class::kNaN:
    case Class::kPosInf:
    case Class::kNegInf:
      return c == e.cls;
    case Class::kPosZero:
    case Class::kNegZero:
      if (e.special) return c == e.cls;
      break;
    case Class::kAnyZero:
      if (e.special) return c == Class::kPosZero || c == Class::kNegZero;
      break;
    case Class::kUnitRange:
      return got >= -1.0f && got <= 1.0f;
    case Class::kFinite:
      if (c == Class::kNaN || c == Class::kPosInf || c == Class::kNegInf) return false;
      break;
  }
  if (std::isnan(got) || std::isinf(got)) return false;
  if (got == e.value) return true;
  return std::fabs(double(got) - e.exact) <= e.bound * std::fmax(std::fabs(e.exact), e.floor);
}

}  // namespace zv::ref::fspecial
