// One table for the float math routines at the edges of float32: every routine
// over NaN, the infinities, the zeros, denormals, +-1e30, +-3.4e38 and ordinary
// values. The expectations are the plain reference's (tests/ref/
// float_specials.h: float32's value with the rules the routines keep: the
// exponential's clamp to [-103, 88], the logarithm's bounds, denormals read
// and written as zero, sine and cosine only within [-1, 1] for large
// magnitudes), except where a routine keeps a departure the reference does
// not model, each named below where it applies.
#pragma once

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "ref/float_specials.h"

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
  static const std::vector<float> v = {nan,    -nan,     inf,  -inf,  0.0f,  -0.0f, 1e-40f, -1e-40f, 1e30f,   -1e30f,
                                       3.4e38f, -3.4e38f, 1e20f, 0.5f, -0.5f, 0.9f,  -0.9f,  2.0f,    -2.0f,   10.0f,
                                       -1e4f,   -1e-3f,   -3e-7f};
  return v;
}

namespace fs = zv::ref::fspecial;

// A departure the routine keeps at x that the reference does not model:
// `what` names it (nullptr: none); the routine gives `value` (within
// `tol`, relative to max(|value|, 1)), or any value of [-bound, bound] when
// `bound` is set.
struct Kept {
  const char *what;
  double value;
  double tol;
  double bound;
};

inline Kept kept_at(Fn f, float x) {
  const double ln_max = std::log(double(FLT_MAX)), ln_min = std::log(double(FLT_MIN));
  const double a = std::fabs(double(x));
  const bool finite = std::isfinite(x), denormal = x != 0 && a < FLT_MIN;
  if (std::isnan(x)) return {nullptr, 0, 0, 0};
  switch (f) {
    case Fn::SfuLn:
      // The layer's logarithm is bounded as the logarithm layer's (ln of a
      // negative number is NaN, as the reference has it).
      if (x >= 0 && (x == 0 || denormal)) return {"ln of zero and denormals: ln of the smallest normal", ln_min, 2e-7, 0};
      if (x > 0 && !finite) return {"ln of +inf: ln of the largest float", ln_max, 2e-7, 0};
      if (x < 0 && denormal) return {"ln of a negative denormal: NaN, the sign read as float32 has it", NAN, 0, 0};
      break;
    case Fn::Sinh:
    case Fn::Cosh:
      // e^-x = 1 / e^x: e^x of the lower clamp is below 1 / FLT_MAX.
      if (x < -88) return {"1 / e^x overflows: float32's own infinity", f == Fn::Sinh ? -INFINITY : INFINITY, 0, 0};
      break;
    default: break;
  }
  return {nullptr, 0, 0, 0};
}

inline fs::Fn ref_fn(Fn f) {
  switch (f) {
    case Fn::Exp: return fs::Fn::kExp;
    case Fn::Expm1: return fs::Fn::kExpm1;
    case Fn::Log: return fs::Fn::kLog;
    case Fn::Log1p: return fs::Fn::kLog1p;
    case Fn::Asinh: return fs::Fn::kAsinh;
    case Fn::Acosh: return fs::Fn::kAcosh;
    case Fn::Atanh: return fs::Fn::kAtanh;
    case Fn::Sinh: return fs::Fn::kSinh;
    case Fn::Cosh: return fs::Fn::kCosh;
    case Fn::Sigmoid: return fs::Fn::kSigmoid;
    case Fn::Tanh: return fs::Fn::kTanh;
    case Fn::Sin: return fs::Fn::kSin;
    case Fn::Cos: return fs::Fn::kCos;
    case Fn::SfuLn: return fs::Fn::kSfuLn;
    case Fn::Elu: break;
  }
  return fs::Fn::kExp;
}

// ELU (alpha 1), which the reference does not list: x for positive x, else
// e^x - 1 through the exponential, whose expectation it takes.
inline fs::Expected elu_expected(float x) {
  if (std::isnan(x) || x > 0) {
    fs::Expected e = fs::expected(fs::Fn::kAbs, x);
    if (!std::isnan(x)) e.bound = 0;
    return e;
  }
  return fs::expected(fs::Fn::kExpm1, x);
}

// got against the table for f at x.
inline ::testing::AssertionResult matches(Fn f, float x, float got) {
  const Kept k = kept_at(f, x);
  const fs::Expected e = f == Fn::Elu ? elu_expected(x) : fs::expected(ref_fn(f), x);
  bool ok;
  if (k.what == nullptr)
    ok = fs::matches(e, got);
  else if (k.bound > 0)
    ok = std::fabs(got) <= k.bound;
  else if (std::isnan(k.value))
    ok = std::isnan(got);
  else if (std::isinf(k.value))
    ok = double(got) == k.value;
  else
    ok = std::isfinite(got) && std::fabs(double(got) - k.value) <= k.tol * std::fmax(std::fabs(k.value), 1.0);
  if (ok) return ::testing::AssertionSuccess();
  auto out = ::testing::AssertionFailure();
  out << fn_name(f) << "(" << x << ") gave " << got << ", want ";
  if (k.what)
    out << (k.bound > 0 ? "a value within " + std::to_string(k.bound) : std::to_string(k.value)) << " (kept: " << k.what
        << ")";
  else
    out << (e.cls == fs::Class::kUnitRange ? std::string("a value of [-1, 1]") : std::to_string(e.value))
        << " (reference, bound " << e.bound << ")";
  return out;
}

}  // namespace zv::test::specials
