// Exponential, logarithm, power, sigmoid, tanh, normalisation and scaling on
// tagged operands: accuracy against the C library, the clamps, the power's
// start from its input, and the reductions of the normalisation against
// plain references under every schedule.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "local/local_rig.h"
#include "local/math_rig.h"
#include "local/tagged_math.h"
#include "ref/math_ref.h"
#include "local/float_specials_table.h"

namespace zv::test::local {
namespace {

namespace mr = zv::ref::math;
using er::Dim;
using er::Local;

// Gives the bit pattern of a float through er::bits. bf turns the bits back into the float.
u32 fb(float v) { return er::bits(v); }
float bf(u32 u) { return er::f(u); }

// Each routine runs over its own grid with argument 3, under a deferred schedule. The largest
// point error, and the input where it occurs, must stay within the routine's own bound.
TEST(TaggedMath, EachRoutineStaysWithinItsBoundOfTheCLibrary) {
  for (const mr::TaggedFn &fn : mr::tagged_functions()) {
    SCOPED_TRACE(fn.name);
    const std::vector<float> in = fn.grid();
    const UnaryRun r = run_tagged(Tagged(fn.which), in, 3, {chip::Schedule::Deferred, 5});
    ASSERT_TRUE(r.ran);
    double worst = 0;
    float at = 0;
    for (size_t i = 0; i < in.size(); i++) {
      const double e = mr::point_error(r.out[i], fn.ref(double(in[i])));
      // A strict comparison keeps the first input reaching the worst error. If no error is
      // positive, the reported input stays 0.
      if (e > worst) worst = e, at = in[i];
    }
    EXPECT_LE(worst, fn.bound) << "worst at x = " << at;
  }
}

// The tagged routines at the edges of float32 under every schedule: NaN runs
// through the exponential's clamp; the logarithm over every float gives NaN
// for negatives and the logarithm layer's bounds at zero and +inf.
TEST(TaggedMath, FloatSpecialsGiveFloat32OrTheirKeptDeparture) {
  namespace sp = specials;
  // Each entry pairs the specials table's function with the tagged routine it judges. The table's
  // SfuLn entry is checked against Ln.
  const struct {
    sp::Fn fn;
    Tagged which;
  } routines[] = {{sp::Fn::Exp, Tagged::Ex}, {sp::Fn::Sigmoid, Tagged::Sigmoid}, {sp::Fn::Tanh, Tagged::Tanh},
                  {sp::Fn::SfuLn, Tagged::Ln}};
  const std::vector<float> &in = sp::special_inputs();
  for (const Sched &s : all_schedules()) {
    SCOPED_TRACE(sched_text(s));
    for (const auto &r : routines) {
      // The whole list of special inputs is run through one routine with argument 0.
      const UnaryRun run = run_tagged(r.which, in, 0, s);
      ASSERT_TRUE(run.ran) << sp::fn_name(r.fn);
      // `sp::matches` decides, per input, whether the output is acceptable for that function.
      for (size_t i = 0; i < in.size(); i++) EXPECT_TRUE(sp::matches(r.fn, in[i], run.out[i]));
    }
  }
}

// Where the answer is small the tagged routines keep their digits as well:
// e^x - 1 and tanh of small arguments, the logarithms next to 1; eager, and
// deferred with the race checker.
TEST(TaggedMath, SmallResultsKeepTheirDigits) {
  // Each routine is paired with a double reference and a grid where the results are small: small
  // arguments for e^x - 1 and tanh, values near 1 for both logarithms.
  const struct {
    const char *what;
    Tagged which;
    double (*ref)(double);
    std::vector<float> (*grid)();
  } cases[] = {{"tensor_exm1", Tagged::Exm1, mr::ref_expm1, mr::small_arguments},
               {"tensor_tanh", Tagged::Tanh, mr::ref_tanh, mr::small_arguments},
               {"tensor_lnx", Tagged::Lnx, mr::ref_log, mr::near_one},
               {"tensor_ln", Tagged::Ln, mr::ref_log, mr::near_one}};
  for (const Sched &sched : {Sched{chip::Schedule::Eager, 0}, deferred(3)}) {
    SCOPED_TRACE(sched_text(sched));
    for (const auto &c : cases) {
      SCOPED_TRACE(c.what);
      const std::vector<float> in = c.grid();
      const UnaryRun r = run_tagged(c.which, in, 0, sched);
      ASSERT_TRUE(r.ran);
      // The measure here is relative error, so digits lost near zero are caught even when the
      // absolute error is tiny.
      const mr::Worst w = mr::worst_relative(c.ref, in, r.out);
      EXPECT_LE(w.error, mr::kSmallGoal) << c.what << "(" << w.at << ") gave " << w.got;
    }
  }
}

TEST(TaggedMath, ExClampsItsArgumentAndIssuesTwelveCommands) {
  // 1000 and 88 must give the same bits, as must -1000 and -103. This shows the argument is
  // clamped to [-103, 88] before the exponential.
  const UnaryRun r = run_tagged(Tagged::Ex, {1000.0f, -1000.0f, 88.0f, -103.0f, NAN}, 0);
  ASSERT_TRUE(r.ran);
  EXPECT_EQ(fb(r.out[0]), fb(r.out[2]));
  EXPECT_EQ(fb(r.out[1]), fb(r.out[3]));
  EXPECT_TRUE(std::isnan(r.out[4])) << "the clamp keeps NaN";
  // The clamped top value is within 3e-7 relative of e^88.
  EXPECT_NEAR(r.out[2], std::exp(88.0), std::exp(88.0) * 3e-7);
  EXPECT_EQ(r.commands, 12u);
  // The logarithm: seven, and the product and select of its split below 1.
  EXPECT_EQ(run_tagged(Tagged::Lnx, {2.0f}).commands, 9u);
}

// Every power comes from the input alone. The runner prefills the output, so reading from the
// output would show up as a wrong value.
TEST(TaggedMath, PowerStartsFromItsInputWhateverTheOutputHeld) {
  struct Case {
    int n;
    size_t commands;
    double (*ref)(double);
  };
  // n = 3 and n = -2 take three commands each, n = 1 takes one, and n = 0 takes two.
  const Case cases[] = {
      {3, 3, [](double x) { return x * x * x; }},
      {1, 1, [](double x) { return x; }},
      {-2, 3, [](double x) { return 1.0 / (x * x); }},
      {0, 2, [](double x) { return x / x; }},  // 1.0, NaN at 0 and at the infinities
  };
  // -0.0 and INFINITY reach the NaN entries of x/x. For n = -2, 0 gives infinity rather than NaN.
  const std::vector<float> in = {-3.0f, 0.5f, 2.0f, 0.0f, -0.0f, INFINITY, 1e-3f};
  for (const Case &k : cases) {
    for (const Sched &s : all_schedules()) {
      SCOPED_TRACE("n " + std::to_string(k.n) + ", " + sched_text(s));
      // The runner fills the output with NaN first.
      const UnaryRun r = run_tagged(Tagged::Xn, in, k.n, s);
      ASSERT_TRUE(r.ran);
      EXPECT_EQ(r.commands, k.commands);
      for (size_t i = 0; i < in.size(); i++) {
        const double want = k.ref(double(in[i]));
        // Only NaN matches a NaN reference. Every other result must equal the double reference
        // rounded once to float, e.g. (-3)^3 = -27 and 0.5^-2 = 4.
        if (std::isnan(want))
          EXPECT_TRUE(std::isnan(r.out[i])) << in[i];
        else
          EXPECT_EQ(double(r.out[i]), double(float(want))) << in[i];
      }
    }
  }
}

// Input and output share one address. n = 2 squares in one command, and n = 1 issues nothing.
// Other powers are refused with the n in the message.
TEST(TaggedMath, PowerInPlaceSquaresOrRefuses) {
  const u32 x = lane(0, 0x1000);
  EXPECT_EQ(issued([&](cmd_id_node_t *n) { tensor_xn(x, x, 2, 1, 1, 1, 8, n); }).size(), 1u);
  EXPECT_EQ(issued([&](cmd_id_node_t *n) { tensor_xn(x, x, 1, 1, 1, 1, 8, n); }).size(), 0u);
  for (int n : {3, 0, -1}) {
    SCOPED_TRACE(n);
    expect_local_assert([&](cmd_id_node_t *node) { tensor_xn(x, x, n, 1, 1, 1, 8, node); }, "tensor_xn",
                        "n == 1 || n == 2", "in place only x^1 and x^2, n=" + std::to_string(n));
  }
}

// `across` 0 divides each position by the root of its sum of squares over the channels plus eps.
// `across` 1 uses the whole item's sum. The shape with 70 channels spans two lane rows.
TEST(TaggedMath, NormalizeDividesByTheRootOfTheSumOfSquares) {
  struct Case {
    const char *what;
    int across;
    float eps;
    Dim shape;
  };
  const Case cases[] = {
      {"per position, eps 0", 0, 0.0f, {2, 70, 3, 5}},
      {"per position, eps 0.5", 0, 0.5f, {1, 3, 2, 4}},
      {"per item, two lane rows", 1, 1e-3f, {2, 70, 3, 5}},
      {"per item, one lane row", 1, 0.0f, {3, 5, 2, 2}},
  };
  for (const Case &k : cases) {
    for (const Sched &s : all_schedules()) {
      SCOPED_TRACE(std::string(k.what) + ", " + sched_text(s));
      BdRig rig(s);
      Values val(3);
      const Local x = er::aligned(lane(0, 0x0), k.shape), y = er::aligned(lane(0, 0x4000), k.shape);
      const auto in = rig.fill(x, [&] { return val.small_float(); });
      ASSERT_TRUE(rig.run([&](cmd_id_node_t *n) {
        // The third address, 0x8000, is given to the routine besides the input at 0x0 and the
        // output at 0x4000.
        tensor_normalize(0x0, 0x4000, 0x8000, int(k.shape.n), int(k.shape.c), int(k.shape.h), int(k.shape.w), k.across,
                         fb(k.eps), n);
      }));
      const auto out = rig.read(y);
      const auto C = k.shape.c, HW = k.shape.h * k.shape.w;
      for (er::i64 n = 0; n < k.shape.n; n++) {
        double item = 0;
        // This is the sum of squares over every channel and position of item n, in double.
        for (er::i64 i = 0; i < C * HW; i++) item += double(bf(in[n * C * HW + i])) * bf(in[n * C * HW + i]);
        for (er::i64 p = 0; p < HW; p++) {
          double pos = 0;
          // This is the sum of squares over the channels at position p alone. Values sit at (n*C +
          // c)*HW + p.
          for (er::i64 c = 0; c < C; c++) pos += double(bf(in[(n * C + c) * HW + p])) * bf(in[(n * C + c) * HW + p]);
          const double sum = (k.across ? item : pos) + k.eps;
          for (er::i64 c = 0; c < C; c++) {
            const size_t i = size_t((n * C + c) * HW + p);
            const double want = bf(in[i]) / std::sqrt(sum);
            // The tolerance is 1e-6 relative to |want|, and absolute below 1.
            ASSERT_NEAR(bf(out[i]), want, 1e-6 * std::fmax(1.0, std::fabs(want))) << "n " << n << " c " << c << " p " << p;
          }
        }
      }
    }
  }
}

// Four combinations, shared or per channel and with or without ReLU, all run under every schedule.
TEST(TaggedMath, ScaleByChannelOrSharedWithOptionalRelu) {
  const Dim shape{2, 70, 2, 3};
  for (int shared : {0, 1}) {
    for (int relu : {0, 1}) {
      for (const Sched &s : all_schedules()) {
        SCOPED_TRACE("shared " + std::to_string(shared) + " relu " + std::to_string(relu) + ", " + sched_text(s));
        BdRig rig(s);
        Values val(8);
        const Local x = er::aligned(lane(0, 0x0), shape), y = er::aligned(lane(0, 0x2000), shape);
        // One float per channel, lane rows one word apart.
        const Local sc{lane(0, 0x4000), Dim{1, 70, 1, 1}, Dim{2, 1, 1, 1}};
        const auto in = rig.fill(x, [&] { return val.small_float(); });
        const auto scale = rig.fill(sc, [&] { return val.small_float(); });
        // With `shared` set, this constant replaces the per-channel scales; it is passed as float
        // bits.
        const float k = -1.75f;
        ASSERT_TRUE(rig.run([&](cmd_id_node_t *n) { tensor_scale(0x0, 0x2000, 0x4000, 2, 70, 2, 3, shared, fb(k), relu, n); }));
        const auto out = rig.read(y);
        for (size_t i = 0; i < in.size(); i++) {
          // Each channel holds h*w = 6 values, so element i belongs to channel (i / 6) % 70.
          const size_t c = (i / 6) % 70;
          float want = bf(in[i]) * (shared ? k : bf(scale[c]));
          // Written as a negated comparison, so NaN and -0.0 also become 0.
          if (relu && !(want > 0.0f)) want = 0.0f;
          // One float multiply per element, so the result must match exactly.
          ASSERT_EQ(bf(out[i]), want) << "element " << i;
        }
      }
    }
  }
}

}  // namespace
}  // namespace zv::test::local
