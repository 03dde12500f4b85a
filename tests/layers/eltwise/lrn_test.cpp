// Local response normalisation: the split by table, the float layer against
// the plain reference over window widths, channel counts and shapes that cut
// the batch and the rows, under every schedule with the happens-before
// checker, and the assertions.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "fw_test.h"
#include "layers/eltwise/lrn.h"
#include "norm_rig.h"
#include "ref/fix8b_affine_ref.h"
#include "ref/norm_ref.h"

namespace zv::test {
namespace {

using namespace norm;

// Checks the local response normalisation firmware in two ways. The planners that split a batch
// into item, row and column sections run inside run_firmware and are compared with tables of
// expected counts. The float and 8-bit layers run through a LayerRunner for each schedule and are
// compared element by element with ref::norm::lrn. Every case writes its input to kIn before the
// call and reads the result back from kOut.
constexpr u64 kIn = 0x100000000ull;
// The two buffers are 0x8000000 bytes apart, far more than the largest input written here (3 x 70
// x 64 x 64 floats, about 3.4 MB), so no output overlaps its input.
constexpr u64 kOut = 0x108000000ull;

TEST(LrnPlan, Split) {
  struct Case {
    const char *what;
    int n, c, h, w, nsecs, hsecs;
  };
  // Fields follow the struct: a label, the shape n, c, h, w, then the item and row section counts
  // expected back. In the last case a single row of 20000 does not fit, and the planner is
  // expected to return 3 row sections for a height of only 2.
  const Case cases[] = {
      {"items that fit on their own", 3, 70, 64, 64, 2, 1},
      {"one item: rows", 1, 3, 200, 100, 1, 2},
      {"one item: rows raised until they fit", 1, 3, 3, 8500, 1, 3},
      {"items too large: one each, rows", 2, 3, 200, 100, 2, 2},
      {"one row does not fit: past h", 1, 1, 2, 20000, 1, 3},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    FwOutcome o = run_firmware([&] {
      // Both counts start at 1, so an output the planner leaves unwritten reads as one section.
      int ns = 1, hs = 1;
      lrn_split_nh(4, k.n, k.c, k.h, k.w, &ns, &hs);
      EXPECT_EQ(ns, k.nsecs);
      EXPECT_EQ(hs, k.hsecs);
    });
    EXPECT_TRUE(ran_clean(o));
  }
}

TEST(LrnPlan, EightBitSplit) {
  struct Case {
    const char *what;
    int n, c, h, w;
    int groups, rows, nsecs, hsecs, cols, wsecs;
  };
  // Expected fields are groups, rows, nsecs, hsecs, cols, wsecs. In "one group, rows", n = 5 makes
  // two groups of four items, planned one group at a time (nsecs 2), and 300 rows in slices of 102
  // give hsecs 3, since ceil(300 / 102) = 3. In the last case 65536 columns in sections of 32 give
  // wsecs 2048.
  const Case cases[] = {
      {"one slice", 6, 70, 3, 5, 2, 3, 1, 1, 5, 1},
      {"groups a slice", 40, 64, 32, 32, 4, 32, 3, 1, 32, 1},
      {"one group, rows", 5, 3, 300, 40, 1, 102, 2, 3, 40, 1},
      // 1365 rows of 5 would round to 1376 words a lane row, past 64 KB for
      // four items of three lane rows: 268 rows (1344 words) fit.
      {"rows limited by the float buffers", 1, 130, 300, 5, 1, 268, 1, 2, 5, 1},
      // One row of one group past the float buffers: one row a slice, its
      // columns in sections of whole EU groups that fit them.
      {"one lane row, a row of 4097: sections of 4096 columns", 5, 3, 2, 4097, 1, 1, 2, 2, 4096, 2},
      {"two lane rows, rows of 2100: sections of 2048", 4, 70, 2, 2100, 1, 1, 1, 2, 2048, 2},
      {"64 lane rows, rows of 65: sections of 64", 1, 4096, 1, 65, 1, 1, 1, 1, 64, 2},
      {"128 lane rows, rows of 65536: sections of 32", 1, 8192, 1, 65536, 1, 1, 1, 1, 32, 2048},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    FwOutcome o = run_firmware([&] {
      lrn_fix8b_plan_t p;
      lrn_split_nh_fix8b(&p, k.n, k.c, k.h, k.w);
      EXPECT_EQ(p.groups, k.groups);
      EXPECT_EQ(p.rows, k.rows);
      EXPECT_EQ(p.nsecs, k.nsecs);
      EXPECT_EQ(p.hsecs, k.hsecs);
      EXPECT_EQ(p.cols, k.cols);
      EXPECT_EQ(p.wsecs, k.wsecs);
      // Holds in every case: four times the planned groups' group_bytes must fit in
      // LRN_FIX8B_FLOAT_BYTES, the bound that caps rows and then columns further down the table.
      EXPECT_LE(4 * p.groups * p.group_bytes, u32(LRN_FIX8B_FLOAT_BYTES));
    });
    EXPECT_TRUE(ran_clean(o));
  }
  // Past 128 lane rows not even one column of four float items fits a buffer.
  expect_assert([] { lrn_fix8b_plan_t p; lrn_split_nh_fix8b(&p, 1, 8193, 1, 1); }, "ASSERT_FS", "firmware/layers/",
                "lrn_split_nh_fix8b", "*hslice >= 1");
}

class LrnLayer : public ::testing::TestWithParam<Sched> {};

TEST_P(LrnLayer, EightBit) {
  struct Case {
    const char *what;
    int n, c, h, w, sign, size;
    float alpha, beta, k, scale_in, scale_out;
  };
  // sign selects signed or unsigned bytes for input and output alike; size is the full window
  // width, so size 33 is the half-window of 16 named in its label.
  const Case cases[] = {
      {"70 channels, size 5, edges clipped", 6, 70, 3, 5, 1, 5, 1.0f, 0.75f, 1.0f, 0.05f, 40.0f},
      {"one channel", 5, 1, 2, 3, 1, 5, 2.0f, 0.75f, 1.0f, 0.1f, 30.0f},
      {"size 2: no shifts, unsigned", 3, 9, 2, 2, 0, 2, 0.5f, 0.6f, 2.0f, 0.02f, 60.0f},
      {"one item in its group", 1, 130, 2, 3, 1, 3, 1.0f, 0.75f, 1.0f, 0.05f, 40.0f},
      {"groups a slice", 20, 16, 32, 32, 1, 3, 1.0f, 0.75f, 1.0f, 0.05f, 40.0f},
      {"rows a slice", 5, 3, 300, 40, 0, 5, 0.5f, 0.75f, 1.0f, 0.03f, 50.0f},
      {"rows limited by the float buffers", 1, 130, 300, 5, 1, 5, 1.0f, 0.75f, 1.0f, 0.05f, 40.0f},
      // Half-windows past one lane shift's step (15): shifts in hops.
      {"half-window 16: one hop of 15 and one more", 5, 40, 2, 3, 1, 33, 1.0f, 0.75f, 1.0f, 0.05f, 40.0f},
      {"half-window 17, unsigned, 70 channels", 6, 70, 2, 3, 0, 35, 0.5f, 0.6f, 2.0f, 0.02f, 60.0f},
      {"half-window 32: hops of 15, 15 and 2", 3, 40, 3, 2, 1, 65, 1.0f, 0.75f, 1.0f, 0.05f, 40.0f},
      {"window wider than the channels", 2, 40, 2, 2, 0, 101, 1.0f, 0.75f, 1.0f, 0.03f, 50.0f},
      {"half-window 16 on full slices: the far buffer ends the shift area", 20, 17, 32, 32, 1, 33, 1.0f, 0.75f,
       1.0f, 0.05f, 40.0f},
  };
  LayerRunner rig(GetParam());
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    // The 8-bit tensors are stored four items to a group, so the buffer holds ceil(n / 4) groups
    // of chw four-byte slots: n = 6 gives 2 groups, and the last two item slots are unused.
    const size_t chw = size_t(k.c) * k.h * k.w, groups = size_t(k.n + 3) / 4;
    const std::vector<uint8_t> in = spread_bytes(groups * chw * 4, unsigned(k.c));
    put(rig, kIn, in.data(), in.size());
    ASSERT_TRUE(rig.call([&](cmd_id_node_t *node) {
      nodechip_lrn_fix8b_forward_parallel(kIn, kOut, k.n, k.c, k.h, k.w, k.sign, k.alpha, k.size, k.beta, k.k,
                                          k.scale_in, k.scale_out, node);
    }));
    ref::conv::T4 x(k.n, k.c, k.h, k.w);
    // Turns each stored byte into its real value, read as signed or unsigned per k.sign and scaled
    // by scale_in; at_4n finds item i's byte inside its group, so unused slots are never read.
    for (size_t i = 0; i < size_t(k.n); i++)
      for (size_t e = 0; e < chw; e++) x.v[i * chw + e] = ref::fix8b::value8(in[ref::fix8b::at_4n(i, e, chw)], k.sign) * double(k.scale_in);
    const ref::conv::T4 y = ref::norm::lrn(x, k.alpha, k.size, k.beta, k.k);
    // The output has the same four-items-a-group layout as the input, so the same byte count is
    // read back.
    const std::vector<uint8_t> out = get<uint8_t>(rig, kOut, in.size());
    for (size_t i = 0; i < size_t(k.n); i++)
      for (size_t e = 0; e < chw; e++) {
        // want is the reference result scaled by scale_out and quantised by to_8bit with the same
        // sign rule.
        const double v = y.v[i * chw + e] * k.scale_out, want = ref::norm::to_8bit(v, k.sign);
        const double got = ref::fix8b::value8(out[ref::fix8b::at_4n(i, e, chw)], k.sign);
        // Exact, except where float rounding meets an integer boundary.
        if (got != want) {
          // For v = 12.9996 the distance to 13 is 0.0004, below 1e-3 x 12.9996, so a one-step
          // difference passes; at v = 12.4 any mismatch fails.
          ASSERT_LT(std::fabs(v - std::round(v)), 1e-3 * std::fmax(1.0, std::fabs(v))) << i << " " << e;
        }
        ASSERT_LE(std::fabs(got - want), 1.0) << "item " << i << " element " << e;
      }
  }
}


TEST_P(LrnLayer, Float) {
  struct Case {
    const char *what;
    int n, c, h, w;
    float alpha;
    int size;
    float beta, k;
  };
  const Case cases[] = {
      {"size 5, 130 channels: clipped edges", 2, 130, 3, 5, 1e-2f, 5, 0.75f, 1.0f},
      {"size 1: no shifts", 1, 7, 2, 3, 0.5f, 1, 0.6f, 2.0f},
      {"size 4: three channels wide, alpha / 4", 2, 9, 2, 2, 0.3f, 4, 0.75f, 1.5f},
      {"one channel", 3, 1, 4, 4, 0.2f, 5, 0.5f, 1.0f},
      {"window wider than the channels", 1, 3, 3, 3, 0.1f, 11, 0.75f, 1.0f},
      {"batch sections", 3, 70, 64, 64, 1e-3f, 5, 0.75f, 2.0f},
      {"row sections", 1, 3, 200, 100, 1e-2f, 3, 0.75f, 1.0f},
      {"items and rows", 2, 3, 200, 100, 1e-2f, 3, 0.75f, 1.0f},
  };
  LayerRunner rig(GetParam());
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    const size_t count = size_t(k.n) * k.c * k.h * k.w;
    const std::vector<float> x = spread(count, -3.0f, 3.0f, unsigned(k.c));
    put<float>(rig, kIn, x);
    ASSERT_TRUE(rig.call([&](cmd_id_node_t *node) {
      nodechip_lrn_forward_parallel(kIn, kOut, k.n, k.c, k.h, k.w, k.alpha, k.size, k.beta, k.k, node);
    }));
    // t4_of gives the flat input the n, c, h, w shape the reference takes, and both sides use the
    // same flat order.
    const ref::conv::T4 want = ref::norm::lrn(t4_of(x, k.n, k.c, k.h, k.w), k.alpha, k.size, k.beta, k.k);
    const std::vector<float> got = get<float>(rig, kOut, count);
    for (size_t i = 0; i < count; i++)
      ASSERT_NEAR(got[i], want.v[i], 4e-6 * std::fmax(1.0, std::fabs(want.v[i]))) << i;
  }
}

INSTANTIATE_TEST_SUITE_P(All, LrnLayer, ::testing::ValuesIn(all_schedules()), sched_name);

// Every argument except local_size is valid here (n 1, c 4, h 2, w 2, alpha 1, beta 1, k 1), so
// the stop can only come from local_size 0 failing the quoted condition.
TEST(LrnLayer, Assertions) {
  // (A row too long for a slot is cut into columns: tests/layers/extent_fields_test.cpp.)
  expect_assert([](cmd_id_node_t *node) { nodechip_lrn_forward_parallel(kIn, kOut, 1, 4, 2, 2, 1, 0, 1, 1, node); },
                "ASSERT_FS", "firmware/layers/", "nodechip_lrn_forward_parallel",
                "input_n > 0 && input_c > 0 && input_h > 0 && input_w > 0 && local_size > 0");
}

}  // namespace
}  // namespace zv::test
