// The float math library on the chip model: every function against the C
// library over its grid (worst error bounded), the inputs its clamps decide,
// the activations bit for bit, the unary table and its dispatch under every
// schedule, and the checks.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <iomanip>
#include <vector>

#include "local/local_rig.h"
#include "local/math_rig.h"
#include "local/math.h"
#include "ref/math_ref.h"
#include "local/float_specials_table.h"

namespace zv::test::local {
namespace {

namespace mr = zv::ref::math;

TEST(MathLibrary, EachFunctionStaysWithinItsBoundOfTheCLibrary) {
  for (const mr::MathFn &fn : mr::math_functions()) {
    SCOPED_TRACE(fn.name);
    const std::vector<float> in = fn.grid();
    // Deferred with the race checker: the accuracy run also shows the order.
    const UnaryRun r = run_unary(fn.unary_type, in, &fn.ipower, {chip::Schedule::Deferred, 7});
    ASSERT_TRUE(r.ran);
    double worst = 0;
    float at = 0;
    for (size_t i = 0; i < in.size(); i++) {
      const double e = mr::point_error(r.out[i], fn.ref(double(in[i])));
      if (e > worst) worst = e, at = in[i];
    }
    EXPECT_LE(worst, fn.bound) << "worst at x = " << at;
  }
}

TEST(MathLibrary, ClampsDecideNaNInfinitiesPolesAndOutOfRangeArguments) {
  for (const mr::Special &s : mr::math_specials()) {
    SCOPED_TRACE(s.what);
    const UnaryRun r = run_unary(s.unary_type, {s.input}, nullptr);
    ASSERT_TRUE(r.ran);
    const float got = r.out[0];
    if (std::isnan(s.expect)) {
      EXPECT_TRUE(std::isnan(got)) << got;
    } else if (std::isinf(s.expect) || s.tolerance == 0) {
      // Exact, to the sign of a zero.
      EXPECT_EQ(er::bits(got), er::bits(float(s.expect))) << got;
    } else {
      EXPECT_NEAR(got, s.expect, std::fabs(s.expect) * s.tolerance + 1e-44);
    }
  }
}

// Every routine of the table at the edges of float32, under every schedule
// (the deferred ones with the race checker): NaN in gives NaN out, the sine
// and cosine stay within [-1, 1], the rest as float32 or a named departure.
TEST(MathLibrary, FloatSpecialsGiveFloat32OrTheirKeptDeparture) {
  namespace sp = specials;
  const struct {
    sp::Fn fn;
    int type;
  } routines[] = {{sp::Fn::Exp, UNARY_EXP},     {sp::Fn::Expm1, UNARY_EXPM1}, {sp::Fn::Log, UNARY_LOG},
                  {sp::Fn::Log1p, UNARY_LOG1P}, {sp::Fn::Asinh, UNARY_ASINH}, {sp::Fn::Acosh, UNARY_ACOSH},
                  {sp::Fn::Atanh, UNARY_ATANH}, {sp::Fn::Sinh, UNARY_SINH},   {sp::Fn::Cosh, UNARY_COSH},
                  {sp::Fn::Sigmoid, UNARY_SIGMOID}, {sp::Fn::Tanh, UNARY_TANH}, {sp::Fn::Sin, UNARY_SIN},
                  {sp::Fn::Cos, UNARY_COS},     {sp::Fn::Elu, UNARY_ELU}};
  const std::vector<float> &in = sp::special_inputs();
  for (const Sched &s : all_schedules()) {
    SCOPED_TRACE(sched_text(s));
    for (const auto &r : routines) {
      const UnaryRun run = run_unary(r.type, in, nullptr, s);
      ASSERT_TRUE(run.ran) << sp::fn_name(r.fn);
      for (size_t i = 0; i < in.size(); i++) EXPECT_TRUE(sp::matches(r.fn, in[i], run.out[i]));
    }
  }
}

// Where the answer is small (near 0, the logarithms near 1, the trigonometric
// functions near their zeros within 2 pi) every routine keeps its relative
// digits; tan and cot of large inputs stay within their bound, next to their
// poles take the true value's side, and where the reduced angle lands a
// little past a pole it is wrapped, not held there: eager, and deferred with
// the race checker.
TEST(MathLibrary, SmallResultsKeepTheirDigitsAndTanAndCotTheirBound) {
  for (const Sched &sched : {Sched{chip::Schedule::Eager, 0}, deferred(5)}) {
    SCOPED_TRACE(sched_text(sched));
    for (const mr::SmallCase &c : mr::small_cases()) {
      SCOPED_TRACE(c.name);
      const std::vector<float> in = c.grid();
      const UnaryRun r = run_unary(c.unary_type, in, nullptr, sched);
      ASSERT_TRUE(r.ran);
      const mr::Worst w = mr::worst_relative(c.ref, in, r.out);
      EXPECT_LE(w.error, mr::kSmallGoal) << c.name << "(" << w.at << ") gave " << w.got;
    }
    const std::vector<float> in = mr::large_arguments();
    for (int type : {UNARY_TAN, UNARY_COT}) {
      const UnaryRun r = run_unary(type, in, nullptr, sched);
      ASSERT_TRUE(r.ran);
      for (size_t i = 0; i < in.size(); i++)
        EXPECT_TRUE(std::isnan(in[i]) ? std::isnan(r.out[i]) : std::fabs(r.out[i]) <= mr::kTanBound)
            << (type == UNARY_TAN ? "tan(" : "cot(") << in[i] << ") = " << r.out[i];
    }
    for (const mr::PoleCase &c : mr::pole_cases()) {
      SCOPED_TRACE(c.name);
      const std::vector<float> at = c.grid();
      const UnaryRun r = run_unary(c.unary_type, at, nullptr, sched);
      ASSERT_TRUE(r.ran);
      for (size_t i = 0; i < at.size(); i++) EXPECT_TRUE(mr::at_pole(r.out[i], c.ref(double(at[i])))) << at[i];
    }
    const struct {
      int type;
      double (*ref)(double);
      std::vector<float> (*grid)();
    } past_a_pole[] = {{UNARY_TAN, mr::ref_tan, mr::tan_past_a_pole}, {UNARY_COT, mr::ref_cot, mr::cot_past_a_pole}};
    for (const auto &c : past_a_pole) {
      const std::vector<float> at = c.grid();
      const UnaryRun r = run_unary(c.type, at, nullptr, sched);
      ASSERT_TRUE(r.ran);
      for (size_t i = 0; i < at.size(); i++) {
        const double ref = c.ref(at[i]);
        EXPECT_LE(std::fabs(r.out[i]), mr::kTanBound) << at[i];
        EXPECT_LE(mr::angle_apart(r.out[i], ref), mr::spacing_of(at[i]) / 2 + 1e-6)
            << (c.type == UNARY_TAN ? "tan(" : "cot(") << at[i] << ") = " << r.out[i] << ", true " << ref;
      }
    }
  }
}

// Sine and cosine never leave [-1, 1]: over the accuracy grids, around the
// peaks of the series, and at magnitudes from 2^20 to the largest float.
TEST(MathLibrary, SineAndCosineStayWithinTheUnitRange) {
  std::vector<float> in = mr::linspace(-100, 100, 4001);
  for (int k = -64; k <= 64; k++)
    for (float d : {0.0f, 1e-4f, -1e-4f}) in.push_back(float(k * mr::kPi / 2) + d);
  for (float m = 1048576.0f; m < 3e38f; m *= 3.7f) in.insert(in.end(), {m, -m, std::nextafter(m, 0.0f)});
  in.insert(in.end(), {FLT_MAX, -FLT_MAX});
  for (int type : {UNARY_SIN, UNARY_COS}) {
    const UnaryRun r = run_unary(type, in, nullptr);
    ASSERT_TRUE(r.ran);
    for (size_t i = 0; i < in.size(); i++)
      ASSERT_TRUE(r.out[i] >= -1.0f && r.out[i] <= 1.0f) << (type == UNARY_SIN ? "sin(" : "cos(") << in[i] << ") = "
                                                         << r.out[i];
  }
}

// Every float: sin, cos, tan and cot give the function of an angle within
// half of x's spacing of x (the reference's backward check; for tan and cot
// between the least and the greatest of the function over that interval,
// held to their bound) at every power of two from 2^20 up and its
// neighbours, over a log sweep to the largest float and a dense sweep of
// 1.3e7 to 1e8 (both signs, where the rounding of x / pi to an integer leaves
// its window), NaN and the infinities giving NaN; within pi below each power
// of two from 2^3 to 2^24 (where the nearest multiple of pi lies in the
// binade above x); around the multiples of pi/2 up to 2^24 (the poles and
// zeros of tan and cot, where a quotient of sine and cosine taken one from
// the other lost its digits), next to 0 down to the subnormals, and where
// tan and cot were once far off: eager, and deferred with the race checker.
TEST(MathLibrary, LargeArgumentsGiveTheFunctionOfAnAngleWithinHalfTheirSpacing) {
  const struct {
    mr::Trig f;
    int type;
  } routines[] = {{mr::Trig::Sin, UNARY_SIN}, {mr::Trig::Cos, UNARY_COS}, {mr::Trig::Tan, UNARY_TAN},
                  {mr::Trig::Cot, UNARY_COT}};
  const std::vector<float> in = mr::join(mr::join(mr::large_trig_arguments(), mr::below_powers_of_two()),
                                         mr::join(mr::join(mr::near_multiples_of_half_pi(), mr::near_zero()),
                                                  mr::once_off_near_poles()));
  for (const Sched &sched : {Sched{chip::Schedule::Eager, 0}, deferred(3)}) {
    SCOPED_TRACE(sched_text(sched));
    for (const auto &r : routines) {
      const UnaryRun run = run_unary(r.type, in, nullptr, sched);
      ASSERT_TRUE(run.ran) << mr::trig_name(r.f);
      int failed = 0;
      for (size_t i = 0; i < in.size(); i++)
        if (!mr::backward_ok(r.f, in[i], run.out[i]) && ++failed <= 10)
          ADD_FAILURE() << mr::trig_name(r.f) << "(" << std::setprecision(9) << in[i] << ") = " << run.out[i];
      EXPECT_EQ(failed, 0) << mr::trig_name(r.f);
    }
  }
}

TEST(MathLibrary, ExpLeavesTheClampedArgumentInItsInput) {
  const UnaryRun r = run_unary(UNARY_EXP, {100.0f, -200.0f, 1.5f}, nullptr);
  ASSERT_TRUE(r.ran);
  EXPECT_EQ(r.in_after[0], 88.0f);
  EXPECT_EQ(r.in_after[1], -103.0f);
  EXPECT_EQ(r.in_after[2], 1.5f);
}

u32 fb(float v) { return er::bits(v); }

struct Exact {
  const char *what;
  int type;
  std::vector<float> param;  // the parameter block (floats), empty for none
  int32_t ipower;
  std::vector<float> in, out;
};

TEST(MathLibrary, ActivationsAndPowersGiveExactValues) {
  const float nan = NAN, inf = INFINITY;
  const Exact cases[] = {
      {"abs clears the sign bit", UNARY_ABS, {}, 0, {-2.5f, -0.0f, 3.0f, -inf}, {2.5f, 0.0f, 3.0f, inf}},
      {"relu", UNARY_RELU, {}, 0, {-2.5f, 0.0f, 3.0f}, {0.0f, 0.0f, 3.0f}},
      {"relu_n limit 6", UNARY_RELU_N, {6.0f}, 0, {-1.0f, 5.0f, 7.0f}, {0.0f, 5.0f, 6.0f}},
      {"relu_n with a negative limit gives the limit everywhere", UNARY_RELU_N, {-1.0f}, 0, {-3.0f, 0.0f, 2.0f},
       {-1.0f, -1.0f, -1.0f}},
      {"prelu 0.25 (-0.0 counts as negative)", UNARY_PRELU, {0.25f}, 0, {-4.0f, 2.0f, -0.0f, 0.0f},
       {-1.0f, 2.0f, -0.0f, 0.0f}},
      {"prelu 1.0 copies", UNARY_PRELU, {1.0f}, 0, {-4.0f, 2.0f}, {-4.0f, 2.0f}},
      {"prelu 0.0 is relu", UNARY_PRELU, {0.0f}, 0, {-4.0f, 2.0f}, {0.0f, 2.0f}},
      {"prelu_n 0.5 limit 3", UNARY_PRELU_N, {0.5f, 3.0f}, 0, {-4.0f, 2.0f, 5.0f}, {-2.0f, 2.0f, 3.0f}},
      {"prelu_n 0.5 without a limit", UNARY_PRELU_N, {0.5f, 0.0f}, 0, {-4.0f, 5.0f}, {-2.0f, 5.0f}},
      {"prelu_n slope 1.0 copies without the limit", UNARY_PRELU_N, {1.0f, 3.0f}, 0, {-4.0f, 5.0f}, {-4.0f, 5.0f}},
      {"prelu_n slope 0.0 with a limit is relu_n", UNARY_PRELU_N, {0.0f, 3.0f}, 0, {-4.0f, 5.0f}, {0.0f, 3.0f}},
      {"elu", UNARY_ELU, {}, 0, {2.0f, 0.0f, -88.0f}, {2.0f, 0.0f, -1.0f}},
      {"sign (both zeros give 0.0)", UNARY_SIGN, {}, 0, {-3.0f, 2.0f, -0.0f, 0.0f}, {-1.0f, 1.0f, 0.0f, 0.0f}},
      {"x^0 is 1.0 without reading x", UNARY_IPOWER, {}, 0, {0.0f, nan, inf, -2.0f}, {1.0f, 1.0f, 1.0f, 1.0f}},
      {"x^1", UNARY_IPOWER, {}, 1, {-3.0f, 0.5f}, {-3.0f, 0.5f}},
      {"x^-1", UNARY_IPOWER, {}, -1, {-4.0f, 0.5f, 0.0f}, {-0.25f, 2.0f, inf}},
      {"x^4", UNARY_IPOWER, {}, 4, {-3.0f, 0.5f}, {81.0f, 0.0625f}},
  };
  for (const Exact &k : cases) {
    SCOPED_TRACE(k.what);
    const void *param = k.type == UNARY_IPOWER ? static_cast<const void *>(&k.ipower) : k.param.data();
    const UnaryRun r = run_unary(k.type, k.in, param);
    ASSERT_TRUE(r.ran);
    for (size_t i = 0; i < k.in.size(); i++) EXPECT_EQ(fb(r.out[i]), fb(k.out[i])) << "x = " << k.in[i];
  }
}

TEST(UnaryTable, ListsEveryTypeInOrderWithItsBuffersAndParameter) {
  // num_buffer and has_param of types 0 to 35; arccos and arcsin (2, 3) keep
  // |x| and the reduced argument in two buffers; acosh and asinh (1, 4) hold
  // the logarithm of the part above 2^60 across the second logarithm, asinh
  // its small argument too (a third).
  const int buffers[UNARY_TYPE_NUM] = {0, 2, 2, 2, 3, 1, 2, 3, 1, 3, 1, 1, 2, 1, 1, 1, 1, 1,
                                       1, 0, 0, 2, 2, 0, 1, 1, 3, 1, 0, 3, 1, 0, 2, 2, 1, 0};
  for (int t = 0; t < UNARY_TYPE_NUM; t++) {
    SCOPED_TRACE(t);
    const unary_context_t *c = find_unary_context(t);
    ASSERT_EQ(c, &unary_list[t]);
    EXPECT_EQ(c->unary_type, u32(t));
    EXPECT_EQ(c->num_buffer, buffers[t]);
    EXPECT_EQ(c->has_param, (t == 13 || t == 17 || t == 18 || t == 20) ? 1u : 0u);
    EXPECT_EQ(c->data_fmt, 0u);
    EXPECT_EQ(c->eu_align, 1u);
  }
  EXPECT_EQ(find_unary_context(36), nullptr);
  EXPECT_EQ(find_unary_context(-1), nullptr);
}

TEST(UnaryTable, EveryEntryGivesTheSameResultUnderEverySchedule) {
  const std::vector<float> in = {-3.5f, -1.0f, -0.25f, 0.0f, 0.3f, 0.9f, 1.0f, 2.5f, 7.0f, -0.0f};
  const float params[2] = {0.5f, 2.0f};
  for (int t = 0; t < UNARY_TYPE_NUM; t++) {
    SCOPED_TRACE(t);
    const int32_t power = 3;
    const void *param = t == UNARY_IPOWER ? static_cast<const void *>(&power) : params;
    std::vector<u32> first;
    for (const Sched &s : all_schedules()) {
      SCOPED_TRACE(sched_text(s));
      const UnaryRun r = run_unary(t, in, param, s);
      ASSERT_TRUE(r.ran);
      std::vector<u32> got;
      for (float v : r.out) got.push_back(fb(v));
      if (first.empty())
        first = got;
      else
        EXPECT_EQ(got, first);
    }
  }
}

TEST(MathLibrary, ExpAndLogIssueTheirShortFixedSequences) {
  EXPECT_EQ(run_unary(UNARY_EXP, {1.0f}, nullptr).commands, 9u);
  // The logarithm's split below 1 (a product and a select) replaces its copy.
  EXPECT_EQ(run_unary(UNARY_LOG, {1.0f}, nullptr).commands, 11u);
}

TEST(MathLibrary, ChecksBuffersAddressesAndParameters) {
  const dim4_t sh{1, 1, 1, 8};
  const u32 bufs[3] = {0x3000, 0x4000, 0x5000};
  expect_local_assert([&](cmd_id_node_t *n) { tensor_f32_sin(0x1000, 0x2000, bufs, 2, &sh, nullptr, n); },
                      "tensor_f32_sin", "num_buffer>=3", "tensor_f32_sin requires 3 buffers", "ASSERT");
  expect_local_assert([&](cmd_id_node_t *n) { tensor_f32_exp(0x1000, 0x2000, bufs, 0, &sh, nullptr, n); },
                      "tensor_f32_exp", "num_buffer>=1", "tensor_f32_exp requires 1 buffers", "ASSERT");
  expect_local_assert([&](cmd_id_node_t *n) { tensor_f32_asinh(0x1000, 0x2000, bufs, 2, &sh, nullptr, n); },
                      "tensor_f32_asinh", "num_buffer>=3", "tensor_f32_asinh requires 3 buffers", "ASSERT");
  expect_local_assert([&](cmd_id_node_t *n) { tensor_f32_acosh(0x1000, 0x2000, bufs, 1, &sh, nullptr, n); },
                      "tensor_f32_acosh", "num_buffer>=2", "tensor_f32_acosh requires 2 buffers", "ASSERT");
  expect_local_assert([&](cmd_id_node_t *n) { tensor_f32_tan(0x1000, 0x1000, bufs, 3, &sh, nullptr, n); },
                      "tensor_f32_tan", "A_addr != B_addr");
  expect_local_assert([&](cmd_id_node_t *n) { tensor_f32_tanh(0x1000, 0x1000, bufs, 1, &sh, nullptr, n); },
                      "tensor_f32_tanh", "bottom_lo != top_lo");
  expect_local_assert([&](cmd_id_node_t *n) { tensor_f32_ipower(0x1000, 0x1000, 0, bufs, 1, &sh, nullptr, n); },
                      "tensor_f32_ipower", "A_addr != B_addr");
  expect_local_assert(
      [&](cmd_id_node_t *n) { nodechip_unary_local(0x1000, 0x2000, bufs, &unary_list[UNARY_RELU_N], nullptr, &sh, nullptr, n); },
      "tensor_f32_relu_n_wrap", "params != ((void *)0)");
  // The copy and ReLU roads of PReLU need no buffer.
  EXPECT_EQ(issued([&](cmd_id_node_t *n) { tensor_f32_prelu(0x1000, 0x2000, 1.0f, nullptr, 0, &sh, nullptr, n); }).size(), 1u);
  EXPECT_EQ(issued([&](cmd_id_node_t *n) { tensor_f32_prelu(0x1000, 0x2000, 0.0f, nullptr, 0, &sh, nullptr, n); }).size(), 1u);
}

}  // namespace
}  // namespace zv::test::local

