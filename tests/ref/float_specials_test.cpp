// Hand-computed expectations of the float special-value reference.
#include "ref/float_specials.h"

#include <gtest/gtest.h>

using namespace zv::ref::fspecial;

namespace {

// Quiet NaN input. The cases expect exp, sigmoid and md_sfu paths to keep NaN, and Matching
// rejects any number offered where NaN is expected.
const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = INFINITY;
// 1e-40 lies below FLT_MIN (about 1.18e-38), so it is a subnormal. The cases expect it read as
// zero: exp gives 1, log gives the floor, md_sfu ln gives -inf, reciprocal gives +inf and abs of
// its negation gives +0.
const float kSub = 1e-40f;
// Every exp clamp case must give this value: 100, +inf, 1000 through md_sfu, and expm1 of 200.
const float kE88 = 1.6516363e38f;      // e^88 in float32
// Half of kE88. sinh past the clamp and cosh of -inf give it, and sinh takes the sign of its
// input.
const float kSinh88 = 8.2581813e37f;   // e^88 / 2
// ln FLT_MAX, the ceiling: log and acosh of +inf give it, and asinh of -inf gives its negation.
// Half of it, 44.36142, is atanh at 1.
const float kLnMaxF = 88.722839f;
// ln FLT_MIN, the floor for log of 0, negatives and subnormals, and for log1p at or below -1. Half
// of it, -87.336548 / 2 = -43.668274, is atanh at -1 and beyond 1.
const float kLnMinF = -87.336548f;

}  // namespace

// Each case fixes the class, the special flag and, for a finite class, the value that expected()
// must report for one input.
TEST(FloatSpecials, ExpectedValues) {
  struct Case {
    const char *what;
    Fn fn;
    float x;
    Class cls;
    float value;  // checked for finite classes
    // Whether expected() flags the input as special; exp of 1, exp of -95, log of 1 and the
    // true-value asinh/acosh rows are ordinary inputs and expect false.
    bool special;
  };
  const Case cases[] = {
      {"exp past the upper clamp", Fn::kExp, 100.0f, Class::kFinite, kE88, true},
      {"exp of +inf: e^88", Fn::kExp, kInf, Class::kFinite, kE88, true},
      {"exp past the lower clamp: flushed", Fn::kExp, -200.0f, Class::kAnyZero, 0, true},
      {"exp of -inf", Fn::kExp, -kInf, Class::kAnyZero, 0, true},
      {"exp of NaN", Fn::kExp, kNaN, Class::kNaN, 0, true},
      {"exp of a subnormal reads zero", Fn::kExp, kSub, Class::kFinite, 1.0f, true},
      {"exp of 1", Fn::kExp, 1.0f, Class::kFinite, 2.7182817f, false},
      {"exp below the normal range, within the clamp", Fn::kExp, -95.0f, Class::kAnyZero, 0, false},
      {"md_sfu exp clamps too", Fn::kSfuExp, 1000.0f, Class::kFinite, kE88, true},
      {"expm1 past the clamps", Fn::kExpm1, -200.0f, Class::kFinite, -1.0f, true},
      {"expm1 of 200: e^88", Fn::kExpm1, 200.0f, Class::kFinite, kE88, true},
      {"log of 0: the floor", Fn::kLog, 0.0f, Class::kFinite, kLnMinF, true},
      {"log of -1: the floor", Fn::kLog, -1.0f, Class::kFinite, kLnMinF, true},
      {"log of a subnormal: the floor", Fn::kLog, kSub, Class::kFinite, kLnMinF, true},
      {"log of +inf: the ceiling", Fn::kLog, kInf, Class::kFinite, kLnMaxF, true},
      {"log of 1", Fn::kLog, 1.0f, Class::kAnyZero, 0, false},
      {"log1p at -1: the floor", Fn::kLog1p, -1.0f, Class::kFinite, kLnMinF, true},
      {"log1p below -1: the floor", Fn::kLog1p, -2.0f, Class::kFinite, kLnMinF, true},
      {"md_sfu ln of a negative number", Fn::kSfuLn, -1.0f, Class::kNaN, 0, true},
      {"md_sfu ln of 0", Fn::kSfuLn, 0.0f, Class::kNegInf, 0, true},
      {"md_sfu ln of a subnormal reads 0", Fn::kSfuLn, kSub, Class::kNegInf, 0, true},
      {"md_sfu ln of +inf", Fn::kSfuLn, kInf, Class::kPosInf, 0, true},
      {"sqrt of -0", Fn::kSqrt, -0.0f, Class::kNegZero, 0, true},
      {"sqrt of -1", Fn::kSqrt, -1.0f, Class::kNaN, 0, true},
      {"sqrt of +inf", Fn::kSqrt, kInf, Class::kPosInf, 0, true},
      {"rsqrt of +0", Fn::kRsqrt, 0.0f, Class::kPosInf, 0, true},
      {"rsqrt of -0", Fn::kRsqrt, -0.0f, Class::kNegInf, 0, true},
      {"rsqrt of +inf", Fn::kRsqrt, kInf, Class::kPosZero, 0, true},
      {"abs of -0", Fn::kAbs, -0.0f, Class::kPosZero, 0, true},
      {"abs of -inf", Fn::kAbs, -kInf, Class::kPosInf, 0, true},
      {"abs of a negative subnormal: +0", Fn::kAbs, -kSub, Class::kPosZero, 0, true},
      {"reciprocal of -0", Fn::kReciprocal, -0.0f, Class::kNegInf, 0, true},
      {"reciprocal of a subnormal", Fn::kReciprocal, kSub, Class::kPosInf, 0, true},
      {"reciprocal of -inf", Fn::kReciprocal, -kInf, Class::kNegZero, 0, true},
      {"reciprocal of 3e38: flushed", Fn::kReciprocal, 3e38f, Class::kPosZero, 0, false},
      {"sin of +inf", Fn::kSin, kInf, Class::kNaN, 0, true},
      {"cos of -inf", Fn::kCos, -kInf, Class::kNaN, 0, true},
      {"sin of a large magnitude", Fn::kSin, 1e6f, Class::kUnitRange, 0, true},
      {"cos of a large magnitude", Fn::kCos, -3e30f, Class::kUnitRange, 0, true},
      {"arcsin outside [-1, 1]", Fn::kArcsin, 1.5f, Class::kNaN, 0, true},
      {"arccos of -1", Fn::kArccos, -1.0f, Class::kFinite, 3.1415927f, false},
      {"asinh of -1e30: the true value", Fn::kAsinh, -1e30f, Class::kFinite, -69.770699f, false},
      {"asinh of -inf: the log's ceiling", Fn::kAsinh, -kInf, Class::kFinite, -kLnMaxF, true},
      {"acosh below 1", Fn::kAcosh, 0.5f, Class::kNaN, 0, true},
      {"acosh of 1e30: the true value", Fn::kAcosh, 1e30f, Class::kFinite, 69.770699f, false},
      {"acosh of +inf: the log's ceiling", Fn::kAcosh, kInf, Class::kFinite, kLnMaxF, true},
      {"atanh at 1: ln FLT_MAX / 2", Fn::kAtanh, 1.0f, Class::kFinite, 44.36142f, true},
      {"atanh at -1: ln FLT_MIN / 2", Fn::kAtanh, -1.0f, Class::kFinite, -43.668274f, true},
      {"atanh beyond 1: the log's floor", Fn::kAtanh, 2.0f, Class::kFinite, -43.668274f, true},
      {"atanh of +inf: inf / -inf", Fn::kAtanh, kInf, Class::kNaN, 0, true},
      {"sinh past the clamp", Fn::kSinh, 100.0f, Class::kFinite, kSinh88, true},
      {"sinh is odd past the clamp", Fn::kSinh, -kInf, Class::kFinite, -kSinh88, true},
      {"sinh of -88 stays finite", Fn::kSinh, -88.0f, Class::kFinite, -kSinh88, false},
      {"cosh of -inf", Fn::kCosh, -kInf, Class::kFinite, kSinh88, true},
      {"tanh of -inf", Fn::kTanh, -kInf, Class::kFinite, -1.0f, true},
      {"sigmoid of -inf: flushed", Fn::kSigmoid, -kInf, Class::kAnyZero, 0, true},
      {"sigmoid of +inf", Fn::kSigmoid, kInf, Class::kFinite, 1.0f, true},
      {"sigmoid of NaN", Fn::kSigmoid, kNaN, Class::kNaN, 0, true},
  };
  for (const Case &k : cases) {
    // Labels any failure below with the case's text, so one failing row is identifiable in the
    // table.
    SCOPED_TRACE(k.what);
    const Expected e = expected(k.fn, k.x);
    EXPECT_EQ(e.cls, k.cls);
    EXPECT_EQ(e.special, k.special);
    // Only kFinite rows carry a value to compare; EXPECT_FLOAT_EQ allows a difference of up to 4
    // ulps.
    if (k.cls == Class::kFinite) {
      EXPECT_FLOAT_EQ(e.value, k.value);
    }
    if (k.cls != Class::kUnitRange) {  // the expectation accepts its own value
      // Self-consistency: an expectation whose class and value disagreed would reject its own
      // value here.
      EXPECT_TRUE(matches(e, e.value));
    }
  }
}

// Each row gives an input to expected() and an output to matches(), and checks acceptance. The
// rows cover NaN only matching NaN, infinities and fixed zeros matching by sign, and either zero
// or a subnormal where the sign is free. They also cover clamps staying finite within a tolerance,
// and large-magnitude sin accepting anything in [-1, 1].
TEST(FloatSpecials, Matching) {
  struct Case {
    const char *what;
    Fn fn;
    float x, got;
    bool ok;
  };
  // Tolerances by example: 1.6516365e38 against kE88 is about 1.2e-7 relative and passes, while
  // 2.7183089 for e is about 1e-5 off and fails. 1.5 for arcsin(0.999) (true 1.526) passes, while
  // 0.5237 for arcsin(0.5) (true 0.5236) fails.
  const Case cases[] = {
      {"NaN expected, a number got", Fn::kExp, kNaN, kE88, false},
      {"the old clamp of NaN is not accepted", Fn::kLog, kNaN, kLnMaxF, false},
      {"a number expected, NaN got", Fn::kLog, 2.0f, kNaN, false},
      {"sign of an infinity", Fn::kRsqrt, -0.0f, kInf, false},
      {"sign of an exact zero", Fn::kSqrt, -0.0f, 0.0f, false},
      {"either zero where the sign is not fixed", Fn::kExp, -200.0f, -0.0f, true},
      {"a subnormal output counts as zero", Fn::kExp, -200.0f, 1e-42f, true},
      {"a clamp must stay finite", Fn::kExp, kInf, kInf, false},
      {"a clamp within its tolerance", Fn::kExp, 100.0f, 1.6516365e38f, true},
      {"exp off by 1e-5", Fn::kExp, 1.0f, 2.7183089f, false},
      {"expm1 of 1e-8 as exp - 1 = 0: absolute tolerance", Fn::kExpm1, 1e-8f, 0.0f, true},
      {"log1p of 1e-8 as ln(1) = 0", Fn::kLog1p, 1e-8f, 0.0f, true},
      {"sin of 2 pi + a as sin a", Fn::kSin, 6.2831855f + 0.5f, 0.47942555f, true},
      {"sin off by 1e-3", Fn::kSin, 0.5f, 0.48042555f, false},
      {"large magnitude: any value in [-1, 1]", Fn::kSin, 1e6f, -0.3f, true},
      {"large magnitude: not beyond 1", Fn::kSin, 1e6f, 1.5f, false},
      {"arcsin near 1: the series' loose bound", Fn::kArcsin, 0.999f, 1.5f, true},
      {"arcsin in the middle: tight", Fn::kArcsin, 0.5f, 0.5237f, false},
      {"abs is exact", Fn::kAbs, -1.5f, 1.5000001f, false},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    EXPECT_EQ(matches(expected(k.fn, k.x), k.got), k.ok);
  }
}
