// 8-bit element-wise kernels on local 4N slices against the integer references
// of tests/ref/fix8b_ref.h under every schedule: the binary codes in their
// equal-shape, constant and broadcast forms with rescaling, shift rounding,
// saturation and signed/unsigned mixes; the weighted sum, select, PReLU, bias
// add, batch-norm scale and arithmetic shift; the shape plans; the checks.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <vector>

#include "local/eltwise.h"
#include "local/eltwise_fix8b.h"
#include "local/local_rig.h"
#include "ref/fix8b_ref.h"

namespace zv::test::local {
namespace {

namespace fr = zv::ref::fix8b;
using er::Dim;
using er::Local;

// An 8-bit 4N tensor from lane 0 in the default (or compact) word layout.
Local q8(u32 offset, const Dim &shape, bool compact = false) {
  // p is the number of words per channel plane: h * w when compact, otherwise rounded up to 32.
  // For h = 2 and w = 3 that is 6 or 32.
  const er::i64 p = compact ? shape.h * shape.w : (shape.h * shape.w + 31) / 32 * 32;
  // The n stride is p times the number of 64-lane rows, so c = 70 gives 2 rows and an n stride of
  // 2p.
  return Local{lane(0, offset), shape, Dim{p * ((shape.c + 63) / 64), p, shape.w, 1}, 1, 4};
}
// Bytes with the edges 0, 1, 127, 128, 255 often, the rest at random.
u32 byte(Values &v) {
  static const u32 edge[] = {0, 1, 127, 128, 255, 0x7E, 0x81};
  // When below(3) returns 0, one of the seven edge bytes is picked. Otherwise the byte is uniform
  // in 0..255.
  return v.below(3) == 0 ? edge[v.below(7)] : v.below(256);
}

TEST(Fix8bPlan, ShapeArraysBecomeFourDimensions) {
  struct Case {
    std::vector<int> shape;
    dim4_t want;
  };
  // More than four dimensions fold the tail into w, so 5 * 6 * 7 = 210. Fewer than four are padded
  // with trailing 1s.
  const Case cases[] = {
      {{2, 3, 4, 5, 6, 7}, {2, 3, 4, 210}}, {{5}, {5, 1, 1, 1}}, {{2, 3}, {2, 3, 1, 1}}, {{2, 3, 4, 5}, {2, 3, 4, 5}}};
  for (const Case &k : cases) {
    dim4_t d;
    fix8b_dim4_of(k.shape.data(), int(k.shape.size()), &d);
    EXPECT_EQ(d.n, k.want.n);
    EXPECT_EQ(d.c, k.want.c);
    EXPECT_EQ(d.h, k.want.h);
    EXPECT_EQ(d.w, k.want.w);
  }
  struct Merge {
    const char *what;
    std::vector<int> a, b;
    int merge_dim;
    dim4_t ma, mb;
  };
  // In the six-dimension case, 3 and 4 are equal in both shapes and merge to c = 12. 5 and 6 are
  // both broadcast in b and merge to h = 30. The last case can fold no further, so merge_dim stays
  // 6.
  const Merge merges[] = {
      {"four dimensions pass", {2, 3, 4, 5}, {2, 1, 4, 1}, 4, {2, 3, 4, 5}, {2, 1, 4, 1}},
      {"three are padded", {2, 3, 4}, {1, 3, 4}, 4, {2, 3, 4, 1}, {1, 3, 4, 1}},
      {"six: alike neighbours merge", {2, 3, 4, 5, 6, 7}, {2, 3, 4, 1, 1, 7}, 4, {2, 12, 30, 7}, {2, 12, 1, 7}},
      {"the channel group stays at most 4095", {1, 64, 64, 2, 3}, {1, 64, 64, 2, 3}, 4, {1, 64, 128, 3}, {1, 64, 128, 3}},
      {"patterns that alternate leave more than four", {2, 3, 1, 5, 1, 7}, {2, 1, 4, 1, 6, 1}, 6, {}, {}},
  };
  for (const Merge &m : merges) {
    SCOPED_TRACE(m.what);
    fix8b_bcast_plan_t plan;
    fix8b_bcast_plan_of(m.a.data(), m.b.data(), int(m.a.size()), &plan);
    EXPECT_EQ(plan.merge_dim, m.merge_dim);
    // Shapes are compared only when the plan reached four dimensions. plan.b's n and w are not
    // compared.
    if (m.merge_dim != 4) continue;
    EXPECT_EQ(plan.a.n, m.ma.n);
    EXPECT_EQ(plan.a.c, m.ma.c);
    EXPECT_EQ(plan.a.h, m.ma.h);
    EXPECT_EQ(plan.a.w, m.ma.w);
    EXPECT_EQ(plan.b.c, m.mb.c);
    EXPECT_EQ(plan.b.h, m.mb.h);
  }
}

// The codes follow the assertion text below: 0 add, 1 sub, 2 mul, 4 max, 10000 min, and
// 10001..10006 the comparisons.
const int kCodes[] = {0, 1, 2, 4, 10000, 10001, 10002, 10003, 10004, 10005, 10006};

struct Rescale {
  int scale_A, shift_A, scale_B, shift_B;
};
struct Signs {
  int a, b, r;
};
// Each input has its own scale and right shift. {1, 0, 1, 0} leaves the values as they are.
const Rescale kRescales[] = {{1, 0, 1, 0}, {37, 3, 101, 5}, {127, 1, 3, 0}};
// The fields are the signedness of A, B and the result. All four mixes are tried, including signed
// inputs into an unsigned result.
const Signs kSigns[] = {{1, 1, 1}, {0, 0, 0}, {1, 0, 0}, {0, 1, 1}};

std::string signs_text(const Signs &s) { return std::to_string(s.a) + std::to_string(s.b) + std::to_string(s.r); }

TEST(Fix8bBinary, EqualShapesEveryCodeRescaleAndSignMix) {
  const Dim shape{6, 70, 2, 3};  // two 4N words per position, two lane rows
  for (int code : kCodes) {
    for (const Rescale &rs : kRescales) {
      for (const Signs &sg : kSigns) {
        for (int relu : {0, 1}) {
          // 11 codes x 3 rescales x 4 sign mixes x 2 ReLU settings give 264 runs. Each uses one
          // Deferred schedule seeded from its parameters rather than every schedule.
          const Sched s = {chip::Schedule::Deferred, u64(code + rs.scale_A + relu)};
          SCOPED_TRACE("code " + std::to_string(code) + " scales " + std::to_string(rs.scale_A) + ">>" +
                       std::to_string(rs.shift_A) + ", " + std::to_string(rs.scale_B) + ">>" + std::to_string(rs.shift_B) +
                       " signs " + signs_text(sg) + " relu " + std::to_string(relu) + ", " + sched_text(s));
          BdRig rig(s);
          Values val(code * 7 + rs.shift_A);
          // A uses the compact layout and B and O the rounded one, so the routine must honour each
          // input's own layout.
          const Local A = q8(0x0, shape, true), B = q8(0x8000, shape), O = q8(0x10000, shape);
          const auto a = rig.fill(A, [&] { return byte(val); });
          const auto b = rig.fill(B, [&] { return byte(val); });
          const int dims[4] = {6, 70, 2, 3}, width[3] = {1, 1, 1}, sign[3] = {sg.a, sg.b, sg.r};
          ASSERT_TRUE(rig.run([&](cmd_id_node_t *n) {
            nodechip_eltwise_binary_fix8b_forward_local(0x0, 0x8000, 0x10000, 0x20000, dims, 4, 1, 0, code, rs.scale_A,
                                                        rs.scale_B, rs.shift_A, rs.shift_B, width, sign, relu, n);
          }));
          const bool cmp = code >= 10001;
          // For the comparison codes the reference gets shift 0, so no shift is applied there.
          const fr::Binary k{code, rs.scale_A, cmp ? 0 : rs.shift_A, rs.scale_B, cmp ? 0 : rs.shift_B, bool(sg.a), bool(sg.b),
                             bool(sg.r), false, 0, false, bool(relu)};
          const auto o = rig.read(O);
          for (size_t i = 0; i < o.size(); i++)
            ASSERT_EQ(o[i], fr::binary(k, uint8_t(a[i]), uint8_t(b[i]))) << "a " << a[i] << " b " << b[i] << " at " << i;
        }
      }
    }
  }
}

// Only add, sub and mul are tried, with scales 3 >> 1 on A and 2 >> 0 on B.
TEST(Fix8bBinary, SixteenBitResultsStayInTheOutput) {
  // The width record marks the result as 16-bit: the sum (or the product of
  // two unsigned bytes) is left in the output as 2N values, not narrowed.
  const Dim shape{6, 70, 2, 3};
  for (int code : {0, 1, 2}) {
    for (const Signs &sg : {Signs{1, 1, 1}, Signs{0, 0, 0}}) {
      for (const Sched &s : all_schedules()) {
        SCOPED_TRACE("code " + std::to_string(code) + " signs " + signs_text(sg) + ", " + sched_text(s));
        BdRig rig(s);
        Values val(code + 11);
        const Local A = q8(0x0, shape), B = q8(0x8000, shape);
        // O reuses the 8-bit word strides but sets different final fields, so each element is read
        // as a 16-bit value.
        const Local O{lane(0, 0x10000), shape, q8(0, shape).stride, 2, 2};
        const auto a = rig.fill(A, [&] { return byte(val); });
        const auto b = rig.fill(B, [&] { return byte(val); });
        const int dims[4] = {6, 70, 2, 3}, width[3] = {1, 1, 0}, sign[3] = {sg.a, sg.b, sg.r};
        ASSERT_TRUE(rig.run([&](cmd_id_node_t *n) {
          nodechip_eltwise_binary_fix8b_forward_local(0x0, 0x8000, 0x10000, 0x20000, dims, 4, 0, 0, code, 3, 2, 1, 0,
                                                      width, sign, 0, n);
        }));
        const auto o = rig.read(O);
        for (size_t i = 0; i < o.size(); i++) {
          const fr::i64 x = fr::value8(uint8_t(a[i]), sg.a), y = fr::value8(uint8_t(b[i]), sg.b);
          fr::i64 v;
          if (code == 2) {
            // The product is rescaled once, by 3 and rounded >> 1, rather than rescaling each
            // input as add and sub do.
            v = fr::sat(fr::rshift_round(x * y * 3, 1), 16, true);  // the product rescaled by 3 >> 1
          } else {
            const fr::i64 l = fr::rescale(x, 3, 1), r = fr::rescale(y, 2, 0);
            v = fr::sat(code == 0 ? l + r : l - r, 16, true);
          }
          // An unsigned result turns negative values into 0. The positive side is still saturated
          // to the signed 16-bit range.
          if (!sg.r && v < 0) v = 0;
          ASSERT_EQ(o[i], u32(v) & 0xFFFF) << "a " << x << " b " << y;
        }
      }
    }
  }
}

TEST(Fix8bBinary, ConstantOnEitherSideOfSixDimensions) {
  // With six dimensions the trailing 1 x 2 x 2 fold into w = 4, which is the Dim below.
  const int dims[6] = {5, 3, 2, 1, 2, 2};  // {5, 3, 2, 4}
  const Dim shape{5, 3, 2, 4};
  for (int code : kCodes) {
    for (int inverse : {0, 1}) {
      for (const Signs &sg : kSigns) {
        const Sched s = {chip::Schedule::Deferred, u64(code + inverse)};
        SCOPED_TRACE("code " + std::to_string(code) + " inverse " + std::to_string(inverse) + " signs " + signs_text(sg) +
                     ", " + sched_text(s));
        BdRig rig(s);
        Values val(code + inverse);
        const Local X = q8(0x0, shape), O = q8(0x8000, shape);
        const auto x = rig.fill(X, [&] { return byte(val); });
        const int constant = -37, scale = 45, shift = 2;
        ASSERT_TRUE(rig.run([&](cmd_id_node_t *n) {
          nodechip_const_binary_fix8b_forward_local(0x0, 0x8000, 0x10000, constant, dims, 6, code, scale, 0, shift, 0,
                                                    sg.a, 0, sg.r, inverse, 0, n);
        }));
        const bool cmp = code >= 10001;
        // The reference gets the constant, with B marked signed and scale 1 >> 0. inverse tells it
        // which side the constant takes, and B is passed as 0 because it is unused.
        const fr::Binary k{code, scale, cmp ? 0 : shift, 1, 0, bool(sg.a), true, bool(sg.r), true, constant, bool(inverse), false};
        const auto o = rig.read(O);
        for (size_t i = 0; i < o.size(); i++) ASSERT_EQ(o[i], fr::binary(k, uint8_t(x[i]), 0)) << "x " << x[i];
      }
    }
  }
}

TEST(Fix8bBinary, BroadcastForms) {
  struct Case {
    const char *what;
    std::vector<int> a, b;
  };
  const Case cases[] = {
      {"a scalar against 2 x 100 x 3 x 3", {1, 1, 1, 1}, {2, 100, 3, 3}},
      {"B along n and w", {6, 70, 2, 3}, {1, 70, 2, 1}},
      {"A along c and h", {5, 1, 1, 4}, {5, 3, 2, 4}},
      {"six dimensions merged", {2, 3, 1, 1, 2, 2}, {2, 3, 2, 3, 2, 2}},
  };
  for (const Case &k : cases) {
    for (int code : {0, 2, 10002}) {
      for (const Sched &s : all_schedules()) {
        SCOPED_TRACE(std::string(k.what) + ", code " + std::to_string(code) + ", " + sched_text(s));
        BdRig rig(s);
        Values val(code + 3);
        fix8b_bcast_plan_t plan;
        fix8b_bcast_plan_of(k.a.data(), k.b.data(), int(k.a.size()), &plan);
        // If a plan did not reach four dimensions, the A, B and O layouts below would be wrong, so
        // the test stops here.
        ASSERT_EQ(plan.merge_dim, 4);
        const Dim ad{plan.a.n, plan.a.c, plan.a.h, plan.a.w}, bd{plan.b.n, plan.b.c, plan.b.h, plan.b.w};
        // Each output dimension is the larger of the two merged inputs.
        const Dim r{std::max(ad.n, bd.n), std::max(ad.c, bd.c), std::max(ad.h, bd.h), std::max(ad.w, bd.w)};
        const Local A = q8(0x0, ad), B = q8(0x8000, bd), O = q8(0x10000, r);
        const auto a = rig.fill(A, [&] { return byte(val); });
        const auto b = rig.fill(B, [&] { return byte(val); });
        const int width[3] = {1, 1, 1}, sign[3] = {1, 0, 1};
        ASSERT_TRUE(rig.run([&](cmd_id_node_t *n) {
          nodechip_broadcast_binary_fix8b_forward_local(0x0, 0x8000, 0x10000, 0x20000, k.a.data(), k.b.data(),
                                                        int(k.a.size()), 0, 0, code, 21, 9, 2, 1, width, sign, 0, n);
        }));
        const bool cmp = code >= 10001;
        const fr::Binary ref{code, 21, cmp ? 0 : 2, 9, cmp ? 0 : 1, true, false, true, false, 0, false, false};
        const auto o = rig.read(O);
        // Each index is clamped to its dimension minus 1, so a size-1 dimension repeats its single
        // value. For A = {5, 1, 1, 4}, element (n, 2, 1, w) reads (n, 0, 0, w).
        auto at = [](const std::vector<u32> &v, const Dim &d, er::i64 n, er::i64 c, er::i64 h, er::i64 w) {
          return uint8_t(v[size_t(((std::min(n, d.n - 1) * d.c + std::min(c, d.c - 1)) * d.h + std::min(h, d.h - 1)) * d.w +
                                 std::min(w, d.w - 1))]);
        };
        size_t i = 0;
        for (er::i64 n = 0; n < r.n; n++)
          for (er::i64 c = 0; c < r.c; c++)
            for (er::i64 h = 0; h < r.h; h++)
              for (er::i64 w = 0; w < r.w; w++, i++)
                ASSERT_EQ(o[i], fr::binary(ref, at(a, ad, n, c, h, w), at(b, bd, n, c, h, w))) << "element " << i;
      }
    }
  }
}

TEST(Fix8bEltwise, WeightedSumOfInputs) {
  const Dim shape{5, 70, 2, 3};
  struct Case {
    const char *what;
    std::vector<int> signs;
    int relu;
  };
  const Case cases[] = {{"signed mix with ReLU", {1, 0, 1}, 1}, {"unsigned with ReLU: no MAX", {0, 0}, 1}, {"signed", {1, 1}, 0}};
  for (const Case &k : cases) {
    for (const Sched &s : all_schedules()) {
      SCOPED_TRACE(std::string(k.what) + ", " + sched_text(s));
      BdRig rig(s);
      Values val(int(k.signs.size()));
      const int count = int(k.signs.size());
      std::vector<u32> offs;
      std::vector<std::vector<u32>> in;
      for (int j = 0; j < count; j++) {
        offs.push_back(u32(j) * 0x8000);
        in.push_back(rig.fill(q8(offs.back(), shape), [&] { return byte(val); }));
      }
      const int mult[3] = {77, 13, 120}, shifts[3] = {3, 0, 5};
      const Local O = q8(0x20000, shape);
      ASSERT_TRUE(rig.run([&](cmd_id_node_t *n) {
        nodechip_eltwise_fix8b_forward_local(offs.data(), 0x20000, 0x28000, 5, 70, 2, 3, nullptr, 0, 1, mult, shifts,
                                             k.signs.data(), count, k.relu, n);
      }));
      bool any = false;
      for (int sg : k.signs) any |= sg != 0;
      // One command per input plus one more, and a further one only with ReLU and a signed input.
      // The signed mix with ReLU gives 3 + 1 + 1 = 5, and unsigned with ReLU gives 2 + 1 = 3.
      EXPECT_EQ(rig.bd_commands(), size_t(count + 1 + (k.relu && any ? 1 : 0)));
      const auto o = rig.read(O);
      for (size_t i = 0; i < o.size(); i++) {
        fr::i64 t = 0;
        for (int j = 0; j < count; j++)
          t = fr::sat(t + fr::rshift_round(fr::value8(uint8_t(in[j][i]), k.signs[j]) * mult[j], shifts[j]), 16, true);
        if (k.relu && t < 0) t = 0;
        // The result is signed only when some input is signed and ReLU is off. ReLU or
        // all-unsigned inputs give an unsigned byte.
        ASSERT_EQ(o[i], fr::byte_of(fr::sat(t, 8, any && !k.relu))) << i;
      }
    }
  }
  // Codes other than the sum are refused before anything is issued.
  const u32 one = 0;
  const int m = 1, sh = 0, sg = 0;
  // Add and mul are refused. Only op 1 reaches the sum above.
  for (int op : {0, 2}) {
    SCOPED_TRACE(op);
    expect_assert([&](cmd_id_node_t *n) {
      nodechip_eltwise_fix8b_forward_local(&one, 0x1000, 0x2000, 4, 1, 1, 8, nullptr, 0, op, &m, &sh, &sg, 1, 0, n);
    }, "ASSERT_FS", "firmware/local/", "nodechip_eltwise_fix8b_forward_local", "op == 1",
                  "Does not support eltwize op code " + std::to_string(op) + "\n");
  }
}

TEST(Fix8bSelect, ConditionPicksRescaledThenOrConstantElse) {
  const Dim shape{5, 70, 2, 3};
  for (const Sched &s : all_schedules()) {
    SCOPED_TRACE(sched_text(s));
    BdRig rig(s);
    Values val(1);
    const Local Cd = q8(0x0, shape), T = q8(0x8000, shape), O = q8(0x10000, shape);
    // Condition bytes are 0 or 1, one per element.
    const auto c = rig.fill(Cd, [&] { return val.below(2); });
    const auto t = rig.fill(T, [&] { return byte(val); });
    const dim4_t sh = d4(shape);
    ASSERT_TRUE(rig.run([&](cmd_id_node_t *n) {
      nodechip_select_fix8b_local(0x0, 0x18000, 0x8000, 0, 0, 0, 1, -20, 0x10000, &sh, 0, 1, 1, 3, 1, 1, 0, 0, 0, n);
    }));
    const auto o = rig.read(O);
    for (size_t i = 0; i < o.size(); i++) {
      // The then value is the signed byte times 3, rounded >> 1 and saturated to 8 bits. The else
      // side is the constant -20.
      const fr::i64 then = fr::sat(fr::rshift_round(fr::value8(uint8_t(t[i]), true) * 3, 1), 8, true);
      ASSERT_EQ(o[i], fr::byte_of(c[i] ? then : -20)) << "cond " << c[i] << " then " << t[i];
    }
  }
}

TEST(Fix8bPrelu, SharedAndPerChannelSlopes) {
  const Dim shape{5, 70, 2, 3};
  struct Case {
    const char *what;
    int shared, slope, rshift, mode;
    size_t commands;
  };
  // The command counts are fixed per case: 1 when the shared slope is 0 or both mode flags are 0,
  // and 4 otherwise.
  const Case cases[] = {{"shared 0: the maximum alone", 1, 0, 0, 1, 1},
                        {"shared -5 >> 2", 1, -5, 2, 1, 4},
                        {"per channel >> 3", 0, 0, 3, 1, 4},
                        {"both mode flags 0: a copy", 1, 3, 0, 0, 1}};
  for (const Case &k : cases) {
    for (const Sched &s : all_schedules()) {
      SCOPED_TRACE(std::string(k.what) + ", " + sched_text(s));
      BdRig rig(s);
      Values val(2);
      const Local X = q8(0x0, shape), O = q8(0x8000, shape);
      const Local S{lane(0, 0x10000), Dim{1, 70, 1, 1}, Dim{2, 1, 1, 1}, 1, 4};
      const auto x = rig.fill(X, [&] { return byte(val); });
      const auto sl = rig.fill(S, [&] { return byte(val); });
      const dim4_t sh = d4(shape);
      ASSERT_TRUE(rig.run([&](cmd_id_node_t *n) {
        nodechip_prelu_forward_local_fix8b_v2(0x0, 0x8000, 0x10000, 0x18000, k.shared, k.slope, &sh, 0, k.mode, 0, k.mode,
                                              k.rshift, n);
      }));
      EXPECT_EQ(rig.bd_commands(), k.commands);
      const auto o = rig.read(O);
      for (size_t i = 0; i < o.size(); i++) {
        if (!k.mode) {
          ASSERT_EQ(o[i], x[i]);
          continue;
        }
        const fr::i64 v = fr::value8(uint8_t(x[i]), true), pos = v > 0 ? v : 0, neg = v - pos;
        // Six elements (2 x 3) per channel are read in order, so element i uses the slope of
        // channel (i / 6) % 70.
        const fr::i64 slope = k.shared ? k.slope : fr::value8(uint8_t(sl[(i / 6) % 70]), true);
        // Only the negative part is scaled by the slope and shifted. That product is saturated to
        // 8 bits before the positive part is added back.
        const fr::i64 want = k.shared && k.slope == 0 ? pos : fr::sat(pos + fr::sat(fr::rshift_round(neg * slope, k.rshift), 8, true), 8, true);
        ASSERT_EQ(o[i], fr::byte_of(want)) << "x " << v;
      }
    }
  }
}

TEST(Fix8bBias, BiasAddAndBatchnormScale) {
  const Dim shape{5, 70, 2, 3};
  for (int relu : {0, 1}) {
    for (const Sched &s : all_schedules()) {
      SCOPED_TRACE("relu " + std::to_string(relu) + ", " + sched_text(s));
      BdRig rig(s);
      Values val(3 + relu);
      const Local X = q8(0x0, shape), O = q8(0x8000, shape);
      const auto x = rig.fill(X, [&] { return byte(val); });
      // 16-bit biases: item 0 in the low half of one word per channel.
      const Local bias{lane(0, 0x10000), Dim{1, 70, 1, 1}, Dim{0, 1, 0, 0}, 2, 2};
      const auto b = rig.fill(bias, [&] { return val.below(4000) - 2000; });
      const dim4_t sh = d4(shape);
      ASSERT_TRUE(rig.run([&](cmd_id_node_t *n) {
        nodechip_biasadd_local_fix8b(0x0, 0x10000, 0x8000, 0x18000, &sh, 1, 1, 93, 4, relu, 100, n);
      }));
      const auto o = rig.read(O);
      for (size_t i = 0; i < o.size(); i++) {
        fr::i64 t = fr::sat(fr::value8(uint8_t(x[i]), true) * 93, 16, true);
        // The bias is added to the 16-bit product before the rounding shift by 4. Both steps
        // saturate to 16 bits.
        t = fr::sat(fr::rshift_round(t + int16_t(b[(i / 6) % 70]), 4), 16, true);
        // With ReLU the value is clamped to 0..100 and the final byte is unsigned. Without it, it
        // saturates to the signed byte range.
        if (relu) t = std::min<fr::i64>(std::max<fr::i64>(t, 0), 100);
        ASSERT_EQ(o[i], fr::byte_of(fr::sat(t, 8, !relu))) << i;
      }
    }
  }
  for (int relu : {0, 1}) {
    for (const Sched &s : all_schedules()) {
      SCOPED_TRACE("bnscale relu " + std::to_string(relu) + ", " + sched_text(s));
      BdRig rig(s);
      Values val(5 + relu);
      const Local X = q8(0x0, shape), O = q8(0x8000, shape);
      const auto x = rig.fill(X, [&] { return byte(val); });
      // One value per lane row (compact layouts): scale and shift bytes, 16-bit bias.
      const Local sc{lane(0, 0x10000), Dim{1, 70, 1, 1}, Dim{2, 1, 1, 1}, 1, 4};
      const Local bi{lane(0, 0x10100), Dim{1, 70, 1, 1}, Dim{2, 1, 1, 1}, 2, 2};
      const Local sf{lane(0, 0x10200), Dim{1, 70, 1, 1}, Dim{2, 1, 1, 1}, 2, 2};
      const auto scale = rig.fill(sc, [&] { return val.below(256); });
      const auto bias = rig.fill(bi, [&] { return val.below(2000) - 1000; });
      // Shift counts are -5..1, stored as 16-bit two's complement in the low half of the word.
      const auto shift = rig.fill(sf, [&] { return u32(int16_t(int(val.below(7)) - 5)) & 0xFFFF; });
      ASSERT_TRUE(rig.run([&](cmd_id_node_t *n) {
        nodechip_bnscale_fix8b_forward_local(0x0, 0x18000, 0x10000, 0x10100, 0x10200, 0x8000, 5, 70, 2, 3, 1, 1, 1, 1, 1, 1,
                                             relu, 90, n);
      }));
      const auto o = rig.read(O);
      for (size_t i = 0; i < o.size(); i++) {
        const size_t c = (i / 6) % 70;
        fr::i64 t = fr::sat(fr::value8(uint8_t(x[i]), true) * fr::value8(uint8_t(scale[c]), true), 16, true);
        t = fr::sat(t + int16_t(bias[c]), 16, true);
        // ReLU zeroes negatives before the per-channel shift, and the cap at 90 is applied after
        // it.
        if (relu && t < 0) t = 0;
        t = fr::sat(fr::shift_by(t, int16_t(shift[c])), 16, true);
        if (relu && t > 90) t = 90;
        ASSERT_EQ(o[i], fr::byte_of(fr::sat(t, 8, !relu))) << i;
      }
    }
  }
}

TEST(Fix8bShift, ConstantAndElementCountsOfEachType) {
  const Dim shape{5, 70, 2, 3};
  for (int kind : {0, 1, 2}) {
    for (int type : {0, 1, 2}) {
      for (int is_signed : {1, 0}) {
        const Sched s = {chip::Schedule::Deferred, u64(kind + type + is_signed)};
        SCOPED_TRACE("kind " + std::to_string(kind) + " type " + std::to_string(type) + " signed " +
                     std::to_string(is_signed) + ", " + sched_text(s));
        BdRig rig(s);
        Values val(kind * 3 + type);
        // Counts per element, or per channel (item 0 of one word per lane row).
        const Local X = q8(0x0, shape), O = q8(0x10000, shape);
        // kind 1 reads one count per channel from item 0 of a word per lane row. kind 2 reads a
        // count per element. kind 0 uses the constant 3.
        const Local G = kind == 1 ? Local{lane(0, 0x8000), Dim{1, 70, 1, 1}, Dim{0, 1, 0, 0}, 1, 4} : q8(0x8000, shape);
        const auto x = rig.fill(X, [&] { return byte(val); });
        const auto g = rig.fill(G, [&] { return val.below(5); });
        ASSERT_TRUE(rig.run([&](cmd_id_node_t *n) {
          nodechip_arith_shift_fix8b_forward_local(0x0, 0x8000, 0x18000, 0x10000, 5, 70, 2, 3, type, 3, kind, is_signed, n);
        }));
        const auto o = rig.read(O);
        for (size_t i = 0; i < o.size(); i++) {
          const int gi = kind == 0 ? 3 : kind == 1 ? int(g[(i / 6) % 70]) : int(g[i]);
          // The type chooses the count: g, -g or 1 - g. Type 2 then takes one rounding shift right
          // by 1, so g = 4 gives count -3 followed by >> 1.
          const int count = type == 0 ? gi : type == 1 ? -gi : 1 - gi;
          fr::i64 v = fr::sat(fr::shift_by(fr::value8(uint8_t(x[i]), is_signed), count), 16, true);
          v = fr::rshift_round(v, type == 2 ? 1 : 0);
          // The final byte saturates to the signed or unsigned range, matching the input's sign.
          ASSERT_EQ(o[i], fr::byte_of(fr::sat(v, 8, is_signed))) << "x " << x[i] << " g " << gi;
        }
      }
    }
  }
}

// The assertion texts; commands issued before a failing step stay issued.
// `log`, when given, is the log line printed before the assertion.
void expect_fix8b_assert(const std::function<void(cmd_id_node_t *)> &fn, const std::string &function,
                         const std::string &condition, const std::string &log = "", const std::string &info = "none.") {
  // The rig runs fn and keeps what was printed.
  FirmwareRig rig;
  FwOutcome out = rig.run_checks(fn);
  // When a log line is expected, the text is cut just past it, so stopped_on sees only what
  // follows. A missing log line fails the test and prints the whole output.
  if (!log.empty()) {
    const size_t at = out.uart.find(log + "\n");
    ASSERT_NE(at, std::string::npos) << out.uart;
    out.uart = out.uart.substr(at + log.size() + 1);
  }
  EXPECT_TRUE(stopped_on(out, "ASSERT_FS", "firmware/local/", function, condition, info));
}

TEST(Fix8bChecks, ScalesSignsShapesAndCodes) {
  const int dims[4] = {4, 2, 2, 2}, width[3] = {1, 1, 1}, sign[3] = {1, 1, 1}, bad_sign[3] = {2, 1, 1};
  const dim4_t sh{4, 2, 2, 2};
  // scale_A = 128 breaks the 0..127 range. The check fires in the four-dimension routine the call
  // leads to, not in the entry named by the call.
  expect_fix8b_assert([&](cmd_id_node_t *n) {
    nodechip_eltwise_binary_fix8b_forward_local(0, 0x1000, 0x2000, 0x3000, dims, 4, 0, 0, 0, 128, 1, 0, 0, width, sign, 0, n);
  }, "nodechip_eltwise_binary_fix8b_dim4_forward_local", "scale_A < 128 && scale_A >= 0");
  expect_fix8b_assert([&](cmd_id_node_t *n) {
    nodechip_eltwise_binary_fix8b_forward_local(0, 0x1000, 0x2000, 0x3000, dims, 4, 0, 0, 0, 1, 1, 0, 0, width, bad_sign, 0, n);
  }, "nodechip_eltwise_binary_fix8b_dim4_forward_local", "sign_A == 0 || sign_A == 1");
  expect_fix8b_assert([&](cmd_id_node_t *n) {
    // Code 3 is not in the supported set. The routine prints its log line and then stops with
    // condition "0" and the list of valid codes.
    nodechip_eltwise_binary_fix8b_forward_local(0, 0x1000, 0x2000, 0x3000, dims, 4, 0, 0, 3, 1, 1, 0, 0, width, sign, 0, n);
  }, "common_binary_fix8b_local", "0", "Not supported operation code = 3",
     "op = 3, must be 0 (add), 1 (sub), 2 (mul), 4 (max), 10000 (min) or 10001 to 10006 (gt, ge, lt, le, eq, ne)");
  expect_fix8b_assert([&](cmd_id_node_t *n) {
    // dims is passed with tensor_dim 1. The last argument, 2, is an if_relu value outside 0 and 1.
    nodechip_const_binary_fix8b_forward_local(0, 0x1000, 0x2000, 1, dims, 1, 0, 1, 0, 0, 0, 1, 0, 1, 0, 0, n);
  }, "nodechip_const_binary_fix8b_forward_local", "tensor_dim > 1");
  expect_fix8b_assert([&](cmd_id_node_t *n) {
    nodechip_const_binary_fix8b_forward_local(0, 0x1000, 0x2000, 1, dims, 4, 0, 1, 0, 0, 0, 1, 0, 1, 0, 2, n);
  }, "nodechip_const_binary_fix8b_dim4_forward_local", "if_relu == 0 || if_relu == 1");
  // a6 and b6 alternate their broadcast dimensions, so they cannot merge to four. a2 and b2 differ
  // at 2 against 3 with neither being 1.
  const int a6[6] = {2, 3, 1, 5, 1, 7}, b6[6] = {2, 1, 4, 1, 6, 1}, a2[2] = {2, 3}, b2[2] = {3, 3};
  expect_fix8b_assert([&](cmd_id_node_t *n) {
    nodechip_broadcast_binary_fix8b_forward_local(0, 0x1000, 0x2000, 0x3000, a6, b6, 6, 0, 0, 0, 1, 1, 0, 0, width, sign, 0, n);
  }, "nodechip_broadcast_binary_fix8b_forward_local", "merge_dim == 4");
  expect_fix8b_assert([&](cmd_id_node_t *n) {
    nodechip_broadcast_binary_fix8b_forward_local(0, 0x1000, 0x2000, 0x3000, a2, b2, 2, 0, 0, 0, 1, 1, 0, 0, width, sign, 0, n);
  }, "nodechip_broadcast_binary_fix8b_forward_local", "(b0_shape[i] == 1) || (b1_shape[i] == 1)");
  expect_fix8b_assert([&](cmd_id_node_t *n) {
    // 200 is outside the signed byte range of the shared slope.
    nodechip_prelu_forward_local_fix8b_v2(0, 0x1000, 0x2000, 0x3000, 1, 200, &sh, 0, 1, 0, 1, 0, n);
  }, "nodechip_prelu_forward_local_fix8b_v2", "shared_slope <= 127 && shared_slope >= -128");
  const u32 one = 0;
  const int m = 128, shf = 0, sg = 0;
  // A weight of 128 is one past the allowed 0..127.
  expect_fix8b_assert([&](cmd_id_node_t *n) {
    nodechip_eltwise_fix8b_forward_local(&one, 0x1000, 0x2000, 4, 1, 1, 8, nullptr, 0, 1, &m, &shf, &sg, 1, 0, n);
  }, "nodechip_eltwise_fix8b_forward_local", "scale_weight[i] < 128 && scale_weight[i] >= 0");
}

}  // namespace
}  // namespace zv::test::local
