// One table for the float math routines at the edges of float32: every routine
// over NaN, the infinities, the zeros, denormals, +-1e30, +-3.4e38 and ordinary
// values, against float32 semantics (the C library's value rounded to float,
// which is what an element-wise float32 library gives there), except where a
// routine keeps one of its stated departures: the exponential's clamp of x to
// [-103, 88], the logarithm's bounds (zero, negatives and denormals give ln of
// the smallest normal float, +inf ln of the largest), x^2 overflowing inside
// asinh and acosh, and a sine or cosine whose reduction modulo 2 pi keeps none
// of x's digits. Each departure is named where it applies.
#pragma once

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace zv::test::specials {

enum class Fn { Exp, Expm1, Log, Log1p, Asinh, Acosh, Atanh, Sinh, Cosh, Sigmoid, Tanh, Sin, Cos, Elu, SfuLn };

inline const char *fn_name(Fn f) {
  static const char *const names[] = {"exp",  "expm1",   "log",  "log1p", "asinh", "acosh", "atanh", "sinh",
                                      "cosh", "sigmoid", "tanh", "sin",   "cos",   "elu",   "special-function ln"};
  return names[int(f)];
}

// The inputs of every row of the table.
inline const std::vector<float> &special_inputs() {
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = INFINITY;
  static const std::vector<float> v = {nan,    -nan,  inf,   -inf,   0.0f,  -0.0f, 1e-40f, -1e-40f, 1e30f, -1e30f,
                                       3.4e38f, -3.4e38f, 0.5f, -0.5f, 0.9f,  -0.9f, 2.0f,   -2.0f,   10.0f};
  return v;
}

struct Expect {
  double value;        // unused when any value of [-1, 1] is accepted
  const char *kept;    // the departure the routine keeps here, or nullptr: float32's own value
  bool unit_range;     // any value of [-1, 1]
};

inline double float32_value(Fn f, double x) {
  switch (f) {
    case Fn::Exp: return std::exp(x);
    case Fn::Expm1: return std::expm1(x);
    case Fn::Log:
    case Fn::SfuLn: return std::log(x);
    case Fn::Log1p: return std::log1p(x);
    case Fn::Asinh: return std::asinh(x);
    case Fn::Acosh: return std::acosh(x);
    case Fn::Atanh: return std::atanh(x);
    case Fn::Sinh: return std::sinh(x);
    case Fn::Cosh: return std::cosh(x);
    case Fn::Sigmoid: return 1.0 / (1.0 + std::exp(-x));
    case Fn::Tanh: return std::tanh(x);
    case Fn::Sin: return std::sin(x);
    case Fn::Cos: return std::cos(x);
    case Fn::Elu: return x > 0 ? x : std::expm1(x);
  }
  return NAN;
}

// What the routine gives for x: float32's value, or the kept departure.
inline Expect expect_of(Fn f, float x) {
  const double e88 = std::exp(88.0), e_103 = double(float(std::exp(-103.0)));
  const double ln_max = std::log(double(FLT_MAX)), ln_min = std::log(double(FLT_MIN));
  const double a = std::fabs(double(x));
  const char *const exp_hi = "exp clamps x to 88", *const exp_lo = "exp clamps x to -103";
  const char *const log_lo = "log floors zero, negatives and denormals at ln of the smallest normal";
  const char *const log_hi = "log caps +inf at ln of the largest float";
  const char *const squared = "x^2 overflows: ln(inf) capped, ln(1 / inf) floored";
  if (!std::isnan(x)) switch (f) {
      case Fn::Exp:
        if (x > 88) return {e88, exp_hi, false};
        if (x < -103) return {e_103, exp_lo, false};
        break;
      case Fn::Expm1:
      case Fn::Sinh:
      case Fn::Cosh:
        if (x > 88) return {f == Fn::Expm1 ? e88 : e88 / 2, exp_hi, false};
        break;
      case Fn::Sigmoid:
        if (x < -88) return {1.0 / (1.0 + e88), "exp clamps -x to 88", false};
        break;
      case Fn::Log:
        if (x < FLT_MIN) return {ln_min, log_lo, false};
        if (std::isinf(x)) return {ln_max, log_hi, false};
        break;
      case Fn::SfuLn:
        if (x >= 0 && x < FLT_MIN) return {ln_min, "ln floors zero and denormals at ln of the smallest normal", false};
        if (x > 0 && std::isinf(x)) return {ln_max, log_hi, false};
        break;
      case Fn::Log1p:
        if (x + 1.0f < FLT_MIN) return {ln_min, log_lo, false};
        if (std::isinf(x)) return {ln_max, log_hi, false};
        break;
      case Fn::Asinh:
        if (a > 1.8e19) return {x > 0 ? ln_max : ln_min, squared, false};
        break;
      case Fn::Acosh:
        if (x > 1.8e19) return {ln_max, squared, false};
        break;
      case Fn::Atanh:
        if (x == 1) return {ln_max / 2, "ln(2 / 0): log caps inf", false};
        if (x == -1) return {ln_min / 2, "ln(0 / 2): log floors 0", false};
        if (a > 1 && !std::isinf(x)) return {ln_min / 2, "ln of a negative ratio: log floors it", false};
        break;
      case Fn::Sin:
      case Fn::Cos:
        if (a >= 16777216.0 && !std::isinf(x)) return {0, "reduction modulo 2 pi keeps none of x's digits", true};
        break;
      case Fn::Tanh:
      case Fn::Elu: break;
    }
  return {double(float(float32_value(f, double(x)))), nullptr, false};
}

// got against what the table expects for f at x; `tol` is the relative error
// accepted (against max(|value|, 1)) on finite values.
inline ::testing::AssertionResult matches(Fn f, float x, float got, double tol = 1.5e-5) {
  const Expect e = expect_of(f, x);
  auto fail = [&] {
    return ::testing::AssertionFailure() << fn_name(f) << "(" << x << ") gave " << got << ", want "
                                         << (e.unit_range ? std::string("a value of [-1, 1]") : std::to_string(e.value))
                                         << (e.kept ? std::string(" (kept: ") + e.kept + ")" : std::string(" (float32)"));
  };
  if (e.unit_range) return got >= -1.0f && got <= 1.0f ? ::testing::AssertionSuccess() : fail();
  if (std::isnan(e.value)) return std::isnan(got) ? ::testing::AssertionSuccess() : fail();
  if (std::isinf(e.value)) return double(got) == e.value ? ::testing::AssertionSuccess() : fail();
  if (std::isnan(got) || std::isinf(got)) return fail();
  const double err = std::fabs(double(got) - e.value);
  return err <= tol * std::fmax(std::fabs(e.value), 1.0) ? ::testing::AssertionSuccess() : fail();
}

}  // namespace zv::test::specials
