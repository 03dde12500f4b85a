// The float math routines against the C library in double: for each function
// its unary type code (and parameter), a grid of inputs over its domain that
// includes the special points of the domain (both zeros, subnormals, branch
// points, the ends of the clamped ranges), the reference in double and the
// error bound the tests hold it to. The error of one point is
// |got - ref| / max(|ref|, 1): relative above 1, absolute below.
//
// Inputs the routines handle by their stated clamps rather than by the
// library's value (NaN, infinities, arguments beyond the exp range, log of
// zero, poles of tan and cot) are in `math_specials` with the value the clamps
// give.
#pragma once

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

namespace zv::ref::math {

struct MathFn {
  const char *name;
  int unary_type;   // unary_list code
  int32_t ipower;   // the exponent of the power functions (type 13)
  double (*ref)(double);
  std::vector<float> (*grid)();
  double bound;     // worst error the tests accept
};

inline std::vector<float> linspace(double a, double b, int n) {
  std::vector<float> v;
  for (int i = 0; i < n; i++) v.push_back(float(a + (b - a) * i / (n - 1)));
  return v;
}
// n points from a to b (both positive), evenly in log scale.
inline std::vector<float> logspace(double a, double b, int n) {
  std::vector<float> v;
  for (int i = 0; i < n; i++) v.push_back(float(std::exp(std::log(a) + (std::log(b) - std::log(a)) * i / (n - 1))));
  return v;
}
inline std::vector<float> join(std::vector<float> a, const std::vector<float> &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
inline std::vector<float> negated(std::vector<float> v) {
  for (float &x : v) x = -x;
  return v;
}

constexpr float kSub = 1e-40f;  // a subnormal
constexpr float kTiny = 1.4e-45f;  // the smallest subnormal
constexpr double kPi = 3.14159265358979323846;

inline std::vector<float> zeros_and_subnormals() { return {0.0f, -0.0f, kSub, -kSub, kTiny, -kTiny, FLT_MIN, -FLT_MIN}; }

inline double ref_sigmoid(double x) { return 1.0 / (1.0 + std::exp(-x)); }
inline double ref_cot(double x) { return 1.0 / std::tan(x); }
inline double ref_cube(double x) { return x * x * x; }
inline double ref_square(double x) { return x * x; }
inline double ref_inv_square(double x) { return 1.0 / (x * x); }
inline double ref_rsqrt(double x) { return 1.0 / std::sqrt(x); }
inline double ref_exp(double x) { return std::exp(x); }
inline double ref_log(double x) { return std::log(x); }
inline double ref_expm1(double x) { return std::expm1(x); }
inline double ref_log1p(double x) { return std::log1p(x); }
inline double ref_tanh(double x) { return std::tanh(x); }
inline double ref_sinh(double x) { return std::sinh(x); }
inline double ref_cosh(double x) { return std::cosh(x); }
inline double ref_asinh(double x) { return std::asinh(x); }
inline double ref_acosh(double x) { return std::acosh(x); }
inline double ref_atanh(double x) { return std::atanh(x); }
inline double ref_sin(double x) { return std::sin(x); }
inline double ref_cos(double x) { return std::cos(x); }
inline double ref_tan(double x) { return std::tan(x); }
inline double ref_asin(double x) { return std::asin(x); }
inline double ref_acos(double x) { return std::acos(x); }
inline double ref_sqrt(double x) { return std::sqrt(x); }

// Points of [a, b] at least `gap` away from every pole k * period + offset.
inline std::vector<float> away_from_poles(double a, double b, int n, double period, double offset, double gap) {
  std::vector<float> v;
  for (float x : linspace(a, b, n)) {
    const double r = std::remainder(double(x) - offset, period);
    if (std::fabs(r) >= gap) v.push_back(x);
  }
  return v;
}

inline const std::vector<MathFn> &math_functions() {
  static const std::vector<MathFn> fns = {
      {"exp", 10, 0, ref_exp,
       [] { return join(linspace(-103, 88, 4001), join(zeros_and_subnormals(), {1, -1, 0.5f, -0.5f, 87.99f})); }, 3e-7},
      {"log", 15, 0, ref_log,
       [] { return join(logspace(FLT_MIN, FLT_MAX, 4001), {1.0f, 0.5f, 2.0f, 0.99999994f, 1.0000001f, 10.0f}); }, 2e-7},
      {"expm1", 11, 0, ref_expm1,
       [] { return join(linspace(-20, 20, 4001), join(zeros_and_subnormals(), {1e-8f, -1e-8f, 1e-30f})); }, 3e-7},
      {"log1p", 16, 0, ref_log1p,
       [] {
         return join(join(linspace(-0.999f, 1, 2001), logspace(1, 1e30, 2000)),
                     join(zeros_and_subnormals(), {1e-8f, -1e-8f, -0.99999f}));
       },
       2e-7},
      {"sigmoid", 24, 0, ref_sigmoid, [] { return join(linspace(-80, 80, 4001), zeros_and_subnormals()); }, 2e-7},
      {"tanh", 30, 0, ref_tanh, [] { return join(linspace(-40, 40, 4001), join(zeros_and_subnormals(), {1e-8f, -1e-8f})); }, 3e-7},
      {"sinh", 27, 0, ref_sinh, [] { return join(linspace(-88, 88, 4001), zeros_and_subnormals()); }, 4e-7},
      {"cosh", 8, 0, ref_cosh, [] { return join(linspace(-88, 88, 4001), zeros_and_subnormals()); }, 4e-7},
      {"asinh", 4, 0, ref_asinh,
       [] {
         const auto pos = logspace(1e-6, FLT_MAX, 3000);
         return join(join(pos, negated(pos)), zeros_and_subnormals());
       },
       3e-7},
      {"acosh", 1, 0, ref_acosh, [] { return join(join(linspace(1, 10, 2001), logspace(10, FLT_MAX, 3000)), {1.0f, 1.0000001f}); }, 3e-7},
      {"atanh", 5, 0, ref_atanh,
       [] { return join(linspace(-0.9999f, 0.9999f, 4001), join(zeros_and_subnormals(), {0.99999994f, -0.99999994f})); }, 2e-7},
      {"sin", 26, 0, ref_sin,
       [] {
         return join(linspace(-100, 100, 4001),
                     join(zeros_and_subnormals(), {float(kPi), -float(kPi), float(2 * kPi), float(kPi / 2), -float(kPi / 2)}));
       },
       1e-5},
      {"cos", 7, 0, ref_cos,
       [] { return join(linspace(-100, 100, 4001), join(zeros_and_subnormals(), {float(kPi), -float(kPi), float(kPi / 2)})); },
       1.5e-5},
      {"tan", 29, 0, ref_tan,
       [] { return join(away_from_poles(-100, 100, 4001, kPi, kPi / 2, 0.05), join(zeros_and_subnormals(), {float(kPi / 4), float(kPi)})); },
       3e-4},
      {"cot", 9, 0, ref_cot, [] { return join(away_from_poles(-100, 100, 4001, kPi, 0, 0.05), {float(kPi / 4), float(kPi / 2)}); }, 2e-4},
      {"arcsin", 3, 0, ref_asin, [] { return join(linspace(-1, 1, 4001), zeros_and_subnormals()); }, 0.03},
      {"arccos", 2, 0, ref_acos, [] { return join(linspace(-1, 1, 4001), zeros_and_subnormals()); }, 0.05},
      {"sqrt", 28, 0, ref_sqrt,
       [] { return join(logspace(kTiny, FLT_MAX, 4001), {0.0f, -0.0f, kSub, 1.0f, 2.0f, 4.0f}); }, 2e-7},
      {"rsqrt", 23, 0, ref_rsqrt, [] { return join(logspace(kTiny, FLT_MAX, 4001), {1.0f, 4.0f, kSub}); }, 1e-7},
      {"x^3", 13, 3, ref_cube, [] { return join(linspace(-1e12, 1e12, 2001), join(linspace(-2, 2, 2001), zeros_and_subnormals())); }, 2e-7},
      {"x^-2", 13, -2, ref_inv_square, [] { return join(logspace(1e-18, 1e18, 2000), negated(logspace(1e-18, 1e18, 2000))); }, 2e-7},
      {"square", 14, 2, ref_square, [] { return join(linspace(-1e18, 1e18, 2001), join(linspace(-2, 2, 2001), zeros_and_subnormals())); }, 1e-7},
  };
  return fns;
}

// The routines on tagged operands: 0 tensor_ex, 1 tensor_lnx, 2 tensor_sigmoid,
// 3 tensor_tanh, 4 tensor_xn with n = 3 (the runner's order).
struct TaggedFn {
  const char *name;
  int which;
  double (*ref)(double);
  std::vector<float> (*grid)();
  double bound;
};

inline const std::vector<TaggedFn> &tagged_functions() {
  static const std::vector<TaggedFn> fns = {
      {"tensor_ex", 0, ref_exp, [] { return join(linspace(-103, 88, 4001), join(zeros_and_subnormals(), {1, -1, 0.5f})); }, 3e-7},
      {"tensor_lnx", 1, ref_log, [] { return join(logspace(FLT_MIN, FLT_MAX, 4001), {1.0f, 0.5f, 2.0f, 0.99999994f}); }, 2e-7},
      {"tensor_sigmoid", 2, ref_sigmoid, [] { return join(linspace(-80, 80, 4001), zeros_and_subnormals()); }, 2e-7},
      {"tensor_tanh", 3, ref_tanh, [] { return join(linspace(-40, 40, 4001), zeros_and_subnormals()); }, 3e-7},
      {"tensor_xn n=3", 4, ref_cube, [] { return join(linspace(-1e12, 1e12, 2001), join(linspace(-2, 2, 2001), zeros_and_subnormals())); }, 2e-7},
  };
  return fns;
}

// Error of one point (see above); NaN against NaN is 0, NaN against a number
// infinite.
inline double point_error(float got, double ref) {
  if (std::isnan(ref) || std::isnan(got)) return std::isnan(ref) && std::isnan(got) ? 0 : INFINITY;
  if (std::isinf(ref) || std::isinf(got)) return double(got) == ref ? 0 : INFINITY;
  return std::fabs(double(got) - ref) / std::fmax(std::fabs(ref), 1.0);
}

// Inputs handled by the routines' stated clamps, and what they give.
struct Special {
  const char *what;
  int unary_type;
  float input;
  double expect;
  double tolerance;  // relative
};

inline const std::vector<Special> &math_specials() {
  const double ln_max = std::log(double(FLT_MAX)), ln_min = std::log(double(FLT_MIN));
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = INFINITY;
  static const std::vector<Special> s = {
      {"exp of NaN: NaN, the clamp keeps it", 10, nan, NAN, 0},
      {"exp of +inf: e^88", 10, inf, std::exp(88.0), 1e-6},
      {"exp of 100: e^88", 10, 100.0f, std::exp(88.0), 1e-6},
      {"exp of -inf: e^-103 (subnormal)", 10, -inf, double(float(std::exp(-103.0))), 1e-6},
      {"exp of -200: e^-103", 10, -200.0f, double(float(std::exp(-103.0))), 1e-6},
      {"log of 0: ln FLT_MIN", 15, 0.0f, ln_min, 1e-6},
      {"log of -1: ln FLT_MIN", 15, -1.0f, ln_min, 1e-6},
      {"log of a subnormal: ln FLT_MIN", 15, kSub, ln_min, 1e-6},
      {"log of +inf: ln FLT_MAX", 15, inf, ln_max, 1e-6},
      {"log of NaN: NaN, the clamp keeps it", 15, nan, NAN, 0},
      {"log1p at its branch point -1: ln FLT_MIN", 16, -1.0f, ln_min, 1e-6},
      {"atanh at 1: ln(inf) / 2 = ln FLT_MAX / 2", 5, 1.0f, ln_max / 2, 1e-6},
      {"atanh at -1: ln 0 / 2 = ln FLT_MIN / 2", 5, -1.0f, ln_min / 2, 1e-6},
      {"sigmoid of -inf: 1 / (1 + e^88)", 24, -inf, 1.0 / (1.0 + std::exp(88.0)), 1e-6},
      {"sigmoid of +inf: 1", 24, inf, 1.0, 1e-6},
      {"tanh of +inf: 1", 30, inf, 1.0, 1e-6},
      {"tanh of -inf: -1", 30, -inf, -1.0, 1e-6},
      // pi/2's float lies past tan's pole (tan there is -2.3e7): the bound of
      // the far side. cot of either zero is the bound of its own side, as of
      // every subnormal.
      {"tan at pi/2's float: past the pole, at the bound", 29, float(kPi / 2), -1e4, 0},
      {"cot at +0: the bound the reduction takes there", 9, 0.0f, -1e4, 0},
      {"cot at -0: the same", 9, -0.0f, -1e4, 0},
      {"cot of the smallest subnormal: the bound", 9, kTiny, 1e4, 0},
      {"cot of a negative subnormal: the bound, negative", 9, -kSub, -1e4, 0},
      {"tan of a subnormal: x", 29, kSub, double(kSub), 0},
      {"tan of -0: -0", 29, -0.0f, -0.0, 0},
      {"asinh of -1e30: -ln(2e30), beyond where x^2 is finite", 4, -1e30f, -std::asinh(1e30), 1e-6},
      {"acosh of the largest float: ln(2 FLT_MAX), above ln FLT_MAX", 1, FLT_MAX, std::acosh(double(FLT_MAX)), 1e-6},
      {"acosh of +inf: the log's ceiling ln FLT_MAX", 1, inf, ln_max, 1e-6},
      {"sqrt of +inf", 28, inf, INFINITY, 0},
      {"sqrt of -1: NaN", 28, -1.0f, NAN, 0},
  };
  return s;
}

// ---- Small results ----
// Where a function's answer is small (near its zero at 0, the logarithms near
// 1), each routine against the float64 value rounded to float32 by relative
// error, the goal being kSmallGoal over every normal input of the grids: the
// small arguments 1e-30 to 1e-3 of both signs, 1 - 1e-2 to 1 + 1e-2 (the
// floats next to 1 included) for the logarithms, and the floats next to the
// zeros of sin, cos, tan and cot within |x| <= 2 pi. tan and cot over large
// inputs are held to their bound instead (kTanBound; NaN stays NaN), and next
// to their poles to the bound and the true value's sign.
constexpr double kSmallGoal = 1e-4;
constexpr double kTanBound = 1e4;

inline std::vector<float> small_arguments() {
  const std::vector<float> pos = logspace(1e-30, 1e-3, 271);
  return join(pos, negated(pos));
}
inline std::vector<float> near_one() {
  std::vector<float> v = join(linspace(0.99, 1.01, 201), {1.0f});
  float below = 1.0f, above = 1.0f;
  for (int k = 0; k < 16; k++) v.insert(v.end(), {below = std::nextafter(below, 0.0f), above = std::nextafter(above, 2.0f)});
  for (float d : logspace(1e-7, 1e-2, 101)) v.insert(v.end(), {1.0f - d, 1.0f + d});
  return v;
}
// Magnitudes from 2e8 (where tan left its bound) to the largest float, both
// signs, and the float just below each.
inline std::vector<float> large_arguments() {
  std::vector<float> v;
  for (float m = 2e8f; m < 3e38f; m *= 1.37f) v.insert(v.end(), {m, -m, std::nextafter(m, 0.0f)});
  v.insert(v.end(), {FLT_MAX, -FLT_MAX, 16777216.0f, 16777217.0f * 3, std::numeric_limits<float>::quiet_NaN()});
  return v;
}

// The float32 neighbours (32 on each side, and the float nearest) of
// k pi/2 for the odd (`odd`) or even k, 0 left out, within |x| <= 2 pi: the
// zeros of cos and cot or of sin and tan, and the poles of tan or of cot.
inline std::vector<float> near_half_turns(bool odd) {
  std::vector<float> v;
  for (int k = -4; k <= 4; k++) {
    if (k == 0 || (k % 2 != 0) != odd) continue;
    const float c = float(k * kPi / 2);
    float lo = c, hi = c;
    v.push_back(c);
    for (int i = 0; i < 32; i++) v.insert(v.end(), {lo = std::nextafter(lo, -INFINITY), hi = std::nextafter(hi, INFINITY)});
  }
  return v;
}
inline std::vector<float> near_odd_half_turns() { return near_half_turns(true); }
inline std::vector<float> near_whole_turns() { return near_half_turns(false); }

// Inputs next to 0 on both sides, from the smallest subnormal to 1e-6.
inline std::vector<float> next_to_zero() {
  const std::vector<float> pos = join(logspace(kTiny, 1e-6, 64), {kTiny, FLT_MIN, 0.0f});
  return join(pos, negated(pos));
}

// A pole of tan or cot within |x| <= 2 pi, its float32 neighbours: each
// result at least 1e3 in size and within the bound, of the true value's sign.
struct PoleCase {
  const char *name;
  int unary_type;
  double (*ref)(double);
  std::vector<float> (*grid)();
};
inline const std::vector<PoleCase> &pole_cases() {
  static const std::vector<PoleCase> c = {
      {"tan next to +-pi/2 and +-3 pi/2", 29, ref_tan, near_odd_half_turns},
      {"cot next to +-pi and +-2 pi", 9, ref_cot, near_whole_turns},
      {"cot next to 0", 9, ref_cot, next_to_zero},
  };
  return c;
}

// Whether got lies next to a pole as the true value ref does: within the
// bound, at least 1e3 in size, of ref's sign; on the pole itself (ref
// infinite, as cot at 0) either bound, both sides lying within x's spacing.
inline bool at_pole(float got, double ref) {
  return std::fabs(got) >= 1e3 && std::fabs(got) <= kTanBound &&
         (std::isinf(ref) || std::signbit(got) == std::signbit(ref));
}

// Large arguments (found by sweeping every float of 1.9e6 <= |x| <= 3.9e6)
// where x - k pi lands a little past a pole, the rounding of x / pi choosing
// k, and the true tan or cot lies well within its bound. The result must be
// the tangent of an angle within half of x's spacing of the true one (the
// multiple of pi is rounded to that spacing), not the pole value.
inline std::vector<float> tan_past_a_pole() { return {-1900011.88f, -3294285.25f, -3850011.0f}; }  // 4.93, 4.99, 4.97
inline std::vector<float> cot_past_a_pole() { return {1900010.25f, -2200101.5f, 3800004.75f}; }   // 6.81, -5.42, 3.92

// How far apart the angles whose tangents are got and ref lie (modulo pi),
// and the distance from |x| to the next float.
inline double angle_apart(float got, double ref) {
  return std::fabs(std::remainder(std::atan(double(got)) - std::atan(ref), kPi));
}
inline double spacing_of(float x) { return double(std::nextafter(std::fabs(x), INFINITY)) - std::fabs(x); }

// ---- sin, cos, tan and cot of every float ----
// The routines promise the function of an angle within half of x's spacing
// of x (the multiple of pi they take off is rounded to that spacing): a value
// between the least and the greatest of the function over [x - s/2, x + s/2],
// s the distance from |x| to the next float up. For sin and cos, to the
// routine's own accuracy (kTrigValueTol on the value) and a rounding of the
// reduced angle (kTrigAngleTol), any value of [-1, 1] where the interval spans
// a turn. For tan and cot, the least and the greatest each held to +-1e4
// (kTanBound) and widened by kTanRelTol of their size, every value within the
// bound where the interval holds a pole. NaN and the infinities give NaN.
enum class Trig { Sin, Cos, Tan, Cot };
constexpr double kTrigValueTol = 1e-5;
constexpr double kTrigAngleTol = 1e-6;
constexpr double kTanRelTol = 1e-4;

inline const char *trig_name(Trig f) {
  static const char *const names[] = {"sin", "cos", "tan", "cot"};
  return names[int(f)];
}

// Every power of two from 2^20 to 2^127 with its float neighbours, the largest
// float, a log sweep from 1e6 to it, and a dense sweep of 1.3e7 to 1e8 (where
// the float spacing reaches 1 to 8), each with both signs; NaN and the
// infinities.
inline std::vector<float> large_trig_arguments() {
  std::vector<float> pos;
  for (int e = 20; e <= 127; e++) {
    const float p = std::ldexp(1.0f, e);
    pos.insert(pos.end(), {std::nextafter(p, 0.0f), p, std::nextafter(p, INFINITY)});
  }
  pos.push_back(FLT_MAX);
  pos = join(pos, logspace(1e6, FLT_MAX, 400));
  pos = join(pos, logspace(1.3e7, 1e8, 3000));
  std::vector<float> v = join(pos, negated(pos));
  v.insert(v.end(), {std::numeric_limits<float>::quiet_NaN(), INFINITY, -INFINITY});
  return v;
}

// Within pi below each power of two from 2^3 to 2^24, both signs: the 64
// floats just below it and 256 evenly over [2^m - pi, 2^m). The multiple of
// pi nearest x can lie past the power of two, in the binade above x, where
// the float spacing is twice x's.
inline std::vector<float> below_powers_of_two() {
  std::vector<float> pos;
  for (int m = 3; m <= 24; m++) {
    const double p = std::ldexp(1.0, m);
    float f = float(p);
    for (int i = 0; i < 64; i++) pos.push_back(f = std::nextafter(f, 0.0f));
    for (int i = 1; i <= 256; i++) pos.push_back(std::nextafter(float(p - kPi * i / 256), 0.0f));
  }
  return join(pos, negated(pos));
}

// c's 16 float neighbours on each side and c itself, then on each side the
// float at 2^(j/4) spacings of c from 32 spacings (j = 20) out to `reach`,
// with the floats on either side of it.
inline void around(float c, double reach, std::vector<float> *v) {
  float lo = c, hi = c;
  v->push_back(c);
  for (int i = 0; i < 16; i++) v->insert(v->end(), {lo = std::nextafter(lo, -INFINITY), hi = std::nextafter(hi, INFINITY)});
  const double s = double(std::nextafter(std::fabs(c), INFINITY)) - std::fabs(c);
  for (int j = 20; s * std::exp2(j / 4.0) <= reach; j++)
    for (int side : {-1, 1}) {
      const float f = float(double(c) + side * s * std::exp2(j / 4.0));
      v->insert(v->end(), {std::nextafter(f, -INFINITY), f, std::nextafter(f, INFINITY)});
    }
}

// Around each multiple k pi/2 up to 2^24, both signs: the poles and zeros of
// tan and cot (where the quotient of sine and cosine loses its digits if
// either is taken from the other), the zeros and peaks of sin and cos. Every
// k up to 256, then 1,500 multiples in geometric steps (odd and even taken
// alike) to 2^24; around each as `around` does, out to an eighth of a turn,
// where tan and cot have run from beyond their bound down to 1.
inline std::vector<float> near_multiples_of_half_pi() {
  const int more = 1500;
  std::vector<float> pos;
  const double last = std::ldexp(1.0, 24) / (kPi / 2);
  double k = 0;
  for (int i = 1; k < last; i++) {
    k = i <= 256 ? i : std::floor(256 * std::pow(last / 256, double(i - 256) / more));
    around(float(k * kPi / 2), kPi / 4, &pos);
  }
  return join(pos, negated(pos));
}

// Next to 0, both signs: every power of two from the smallest subnormal to
// 1/2 with its 16 float neighbours on each side (every subnormal below 2^-145),
// and 512 floats logarithmically over [1e-45, 1].
inline std::vector<float> near_zero() {
  std::vector<float> pos = {0.0f};
  for (int e = -149; e <= -1; e++) {
    const float p = std::ldexp(1.0f, e);
    float lo = p, hi = p;
    pos.push_back(p);
    for (int i = 0; i < 16; i++)
      pos.insert(pos.end(), {lo = std::nextafter(lo, 0.0f), hi = std::nextafter(hi, INFINITY)});
  }
  pos = join(pos, logspace(1e-45, 1, 512));
  return join(pos, negated(pos));
}

// Floats where tan and cot were once far off near a pole or 0 (true value in
// brackets): tan 1.5705827 (4682), 1.5702964 (2000.3), 39.270367 (-2180);
// cot 0.0010144 (985.80), 3.141590 (beyond -1e4), 0.00011151721 (8967),
// 0.00011221047 (8912), 3.81e-6 and 1e-40 (beyond 1e4); both signs.
inline std::vector<float> once_off_near_poles() {
  const std::vector<float> pos = {1.5705827f, 1.5702964f,    39.270367f, 0.0010144f, 3.141590f,
                                  0.00011151721f, 0.00011221047f, 3.81e-6f, 1e-40f};
  return join(pos, negated(pos));
}

// The least and greatest of sin over [lo, hi] (hi - lo < 2 pi).
inline void sin_extent(long double lo, long double hi, double *least, double *most) {
  const long double pi = 3.14159265358979323846264338327950288L;
  const double a = double(std::sin(lo)), b = double(std::sin(hi));
  *least = std::fmin(a, b);
  *most = std::fmax(a, b);
  if (pi / 2 + 2 * pi * std::ceil((lo - pi / 2) / (2 * pi)) <= hi) *most = 1;
  if (-pi / 2 + 2 * pi * std::ceil((lo + pi / 2) / (2 * pi)) <= hi) *least = -1;
}

// The least and greatest of tan (cot) over [lo, hi], from long double tan
// (cos over sin) at its ends, where the interval holds no pole (tan's at pi/2
// + k pi, cot's at k pi; both rise or both fall between them): false where it
// holds one.
inline bool tan_cot_extent(Trig f, long double lo, long double hi, long double *least, long double *most) {
  const long double pi = 3.14159265358979323846264338327950288L;
  const long double pole = f == Trig::Tan ? pi / 2 : 0;
  if (std::floor((lo - pole) / pi) != std::floor((hi - pole) / pi)) return false;
  if (f == Trig::Tan) {
    *least = std::tan(lo);
    *most = std::tan(hi);
  } else {
    *least = std::cos(hi) / std::sin(hi);
    *most = std::cos(lo) / std::sin(lo);
  }
  return true;
}

// Whether got is f of an angle within half of x's spacing of x (see above).
inline bool backward_ok(Trig f, float x, float got) {
  if (!std::isfinite(x)) return std::isnan(got);
  if (!std::isfinite(got)) return false;
  const long double pi = 3.14159265358979323846264338327950288L;
  if (f == Trig::Sin || f == Trig::Cos) {
    const double h = spacing_of(x) / 2 + kTrigAngleTol;
    if (std::fabs(got) > 1) return false;
    if (2 * h >= 2 * double(pi)) return true;
    const long double c = (long double)x + (f == Trig::Cos ? pi / 2 : 0);
    double least, most;
    sin_extent(c - h, c + h, &least, &most);
    return got >= least - kTrigValueTol && got <= most + kTrigValueTol;
  }
  if (std::fabs(got) > kTanBound) return false;
  // x - s/2 and x + s/2 are exact in long double.
  const long double h = (long double)spacing_of(x) / 2;
  long double least, most;
  if (2 * h >= pi || !tan_cot_extent(f, (long double)x - h, (long double)x + h, &least, &most)) return true;
  const long double bound = kTanBound;
  least = std::fmin(std::fmax(least, -bound), bound);
  most = std::fmin(std::fmax(most, -bound), bound);
  return got >= least - kTanRelTol * std::fabs(least) && got <= most + kTanRelTol * std::fabs(most);
}

inline double ref_elu(double x) { return x > 0 ? x : std::expm1(x); }

struct SmallCase {
  const char *name;
  int unary_type;
  double (*ref)(double);
  std::vector<float> (*grid)();
};

// Every routine whose domain holds the grid (cot's pole is at 0: its rows
// are those next to its other zeros).
inline const std::vector<SmallCase> &small_cases() {
  static const std::vector<SmallCase> c = {
      {"exp", 10, ref_exp, small_arguments},         {"expm1", 11, ref_expm1, small_arguments},
      {"log1p", 16, ref_log1p, small_arguments},     {"log near 1", 15, ref_log, near_one},
      {"log1p near 0 through 1 + x", 16, ref_log1p, [] {
         std::vector<float> v;
         for (float x : near_one()) v.push_back(x - 1.0f);
         return v;
       }},
      {"sigmoid", 24, ref_sigmoid, small_arguments}, {"tanh", 30, ref_tanh, small_arguments},
      {"sinh", 27, ref_sinh, small_arguments},       {"cosh", 8, ref_cosh, small_arguments},
      {"asinh", 4, ref_asinh, small_arguments},      {"atanh", 5, ref_atanh, small_arguments},
      {"sin", 26, ref_sin, small_arguments},         {"cos", 7, ref_cos, small_arguments},
      {"tan", 29, ref_tan, small_arguments},         {"arcsin", 3, ref_asin, small_arguments},
      {"arccos", 2, ref_acos, small_arguments},      {"sqrt", 28, ref_sqrt, [] { return logspace(1e-30, 1e-3, 271); }},
      {"elu", 21, ref_elu, small_arguments},
      // The zeros within |x| <= 2 pi other than 0, from their neighbours.
      {"sin next to +-pi and +-2 pi", 26, ref_sin, near_whole_turns},
      {"cos next to +-pi/2 and +-3 pi/2", 7, ref_cos, near_odd_half_turns},
      {"tan next to +-pi and +-2 pi", 29, ref_tan, near_whole_turns},
      {"cot next to +-pi/2 and +-3 pi/2", 9, ref_cot, near_odd_half_turns},
  };
  return c;
}

// |got - r| / |r| for r the reference rounded to float32; NaN against NaN is 0.
inline double relative_error(float got, double ref) {
  const float r = float(ref);
  if (std::isnan(r) || std::isnan(got)) return std::isnan(r) && std::isnan(got) ? 0 : INFINITY;
  if (r == 0) return got == 0 ? 0 : INFINITY;
  return std::fabs(double(got) - double(r)) / std::fabs(double(r));
}

// The worst relative error of outputs against f over inputs, and where.
struct Worst {
  double error = 0;
  float at = 0, got = 0;
};
inline Worst worst_relative(double (*f)(double), const std::vector<float> &in, const std::vector<float> &out) {
  Worst w;
  for (size_t i = 0; i < in.size(); i++) {
    const double e = relative_error(out[i], f(double(in[i])));
    if (!(e <= w.error)) w = {e, in[i], out[i]};
  }
  return w;
}

}  // namespace zv::ref::math
