// Scale over axes: the plan by table, the layer against a plain reference
// over axis runs (per channel, per item, rows, columns, whole tensor), with
// and without bias and ReLU, resident and streamed scales and slices that cut
// the rows, under every schedule with the happens-before checker; the
// assertions and the empty tensor.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "fw_test.h"
#include "layers/eltwise/scale.h"
#include "norm_rig.h"

namespace zv::test {
namespace {

using namespace norm;

// The four regions sit 64 MiB apart, so none overlaps another even for the largest case here: 2 x
// 64 x 160 x 160 floats take 13,107,200 bytes.
constexpr u64 kIn = 0x100000000ull;
constexpr u64 kOut = 0x104000000ull;
constexpr u64 kScale = 0x108000000ull;
constexpr u64 kBias = 0x10c000000ull;

// Each row gives a shape, an axis run and the plan it expects. S is the scale's shape: the input's
// extent on the axes of the run and 1 elsewhere. A count that runs past w stops at w, so axis 2
// with count 3 on 2x3x4x5 gives {1, 1, 4, 5}.
TEST(ScalePlan, Layouts) {
  struct Case {
    const char *what;
    int n, c, h, w, axis, num, bias;
    int S[4], resident, items, rows;
  };
  const Case cases[] = {
      {"per channel, all items", 4, 130, 3, 5, 1, 1, 1, {1, 130, 1, 1}, 1, 4, 3},
      {"axes past w", 2, 3, 4, 5, 2, 3, 0, {1, 1, 4, 5}, 1, 2, 4},
      {"rows of one item", 2, 1, 300, 300, 2, 1, 0, {1, 1, 300, 1}, 1, 1, 217},
      {"a scale as large as the input: streamed", 2, 64, 160, 160, 0, 4, 1, {2, 64, 160, 160}, 0, 1, 160},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    scale_plan_t p;
    ASSERT_TRUE(scale_plan_of(&p, k.n, k.c, k.h, k.w, k.axis, k.num, k.bias));
    for (int i = 0; i < 4; i++) EXPECT_EQ(p.S[i], k.S[i]) << i;
    EXPECT_EQ(p.resident, k.resident);
    EXPECT_EQ(p.items, k.items);
    EXPECT_EQ(p.rows, k.rows);
    // Channels are counted in groups of 64 lanes, so 130 channels take 3 groups. A slice of items
    // x groups x rows x w floats must fit the plan's capacity. For the first row that is 4 x 3 x 3
    // x 5 x 4 = 720 bytes.
    EXPECT_LE(u64(p.items) * ((k.c + 63) / 64) * p.rows * k.w * 4, p.capacity);
  }
  // One row past a buffer: one row a slice, its columns in sections that fit.
  struct Cols {
    const char *what;
    int n, c, h, w, axis, num, bias, cols;
  };
  const Cols cols[] = {
      {"per channel, a row of 70000", 1, 64, 1, 70000, 1, 1, 0, 65504},
      {"per channel, 130 channels, rows of 65536", 2, 130, 2, 65536, 1, 1, 1, 21824},
      {"along w, streamed", 1, 2, 1, 200000, 3, 1, 1, 32768},
  };
  for (const Cols &k : cols) {
    SCOPED_TRACE(k.what);
    scale_plan_t p;
    ASSERT_TRUE(scale_plan_of(&p, k.n, k.c, k.h, k.w, k.axis, k.num, k.bias));
    EXPECT_EQ(p.items, 1);
    EXPECT_EQ(p.rows, 1);
    EXPECT_EQ(p.cols, k.cols);
    // With one item and one row a slice, only the column section has to fit. For 130 channels and
    // 21,824 columns that is 3 x 21,824 x 4 = 261,888 bytes.
    EXPECT_LE(u64((k.c + 63) / 64) * p.cols * 4, p.capacity);
  }
  // Not one column of 70,000 lane rows fits.
  scale_plan_t p;
  // The plan answers false rather than a plan that overflows. The layer turns that answer into the
  // assertion checked in AssertionsAndEmptyTensor.
  EXPECT_FALSE(scale_plan_of(&p, 1, 64 * 70000, 1, 1, 1, 1, 0));
}

class ScaleLayer : public ::testing::TestWithParam<Sched> {};

TEST_P(ScaleLayer, AgainstReference) {
  struct Case {
    const char *what;
    int n, c, h, w, axis, num, bias, relu;
  };
  const Case cases[] = {
      {"per channel, 130 channels, bias, relu", 3, 130, 3, 5, 1, 1, 1, 1},
      {"c, h and w (count -1)", 2, 7, 3, 4, 1, -1, 0, 0},
      {"axis -3 is axis 1; one channel", 2, 1, 3, 3, -3, 1, 1, 0},
      {"per item, broadcast over 70 channels", 3, 70, 2, 3, 0, 1, 1, 1},
      {"h and w (count 3 from axis 2)", 2, 5, 4, 6, 2, 3, 0, 1},
      {"columns only", 2, 3, 2, 9, 3, 1, 1, 0},
      {"rows of one item, scale over h", 2, 1, 300, 300, 2, 1, 1, 0},
      {"whole tensor, streamed", 2, 64, 160, 160, 0, 4, 1, 1},
      {"items and channels, streamed, no bias", 4, 64, 160, 100, 0, 2, 0, 0},
  };
  LayerRunner rig(GetParam());
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    // A negative axis counts from the end, so -3 becomes 1. A negative count becomes 4, which the
    // check below limits to the axes from axis to w.
    const int axis = k.axis < 0 ? k.axis + 4 : k.axis, num = k.num < 0 ? 4 : k.num;
    const int in[4] = {k.n, k.c, k.h, k.w};
    int S[4];
    // An axis inside [axis, axis + num) keeps its extent. For 2x5x4x6 with axis 2 and count 3, S
    // is {1, 1, 4, 6}.
    for (int i = 0; i < 4; i++) S[i] = i >= axis && i < axis + num ? in[i] : 1;
    const size_t count = size_t(k.n) * k.c * k.h * k.w, scount = size_t(S[0]) * S[1] * S[2] * S[3];
    const std::vector<float> x = spread(count, -3.0f, 3.0f, 1), s = spread(scount, -2.0f, 2.0f, 2),
                             b = spread(scount, -1.0f, 1.0f, 3);
    put<float>(rig, kIn, x);
    put<float>(rig, kScale, s);
    put<float>(rig, kBias, b);
    ASSERT_TRUE(rig.call([&](cmd_id_node_t *node) {
      nodechip_scale_forward(kIn, kScale, kBias, kOut, k.n, k.c, k.h, k.w, k.axis, k.num, k.bias, k.relu, node);
    }));
    const std::vector<float> got = get<float>(rig, kOut, count);
    // i walks x in n, c, h, w order, which is x's row-major layout.
    size_t i = 0;
    for (int a = 0; a < k.n; a++)
      for (int c = 0; c < k.c; c++)
        for (int y = 0; y < k.h; y++)
          for (int z = 0; z < k.w; z++, i++) {
            // An axis where the scale has extent 1 is broadcast by reading index 0 on it.
            const int idx[4] = {S[0] == 1 ? 0 : a, S[1] == 1 ? 0 : c, S[2] == 1 ? 0 : y, S[3] == 1 ? 0 : z};
            // j is the row-major offset into s and b. With S = {1, 130, 1, 1} and channel 5, j is
            // 5.
            const size_t j = ((size_t(idx[0]) * S[1] + idx[1]) * S[2] + idx[2]) * S[3] + idx[3];
            float want = x[i] * s[j];
            if (k.bias) want += b[j];
            if (k.relu && want < 0) want = 0;
            // The reference multiplies, then adds the bias, then clamps, in that order. Equality
            // is exact, and the first mismatch stops the case and prints its coordinates.
            ASSERT_EQ(got[i], want) << a << " " << c << " " << y << " " << z;
          }
  }
}

// The suite runs once for each schedule from all_schedules() and is named by sched_name.
INSTANTIATE_TEST_SUITE_P(All, ScaleLayer, ::testing::ValuesIn(all_schedules()), sched_name);

TEST(ScaleLayer, AssertionsAndEmptyTensor) {
  // An axis of 4 is outside 0 to 3, so the layer asserts.
  expect_assert([](cmd_id_node_t *node) { nodechip_scale_forward(kIn, kScale, kBias, kOut, 1, 2, 3, 4, 4, 1, 0, 0, node); },
                "ASSERT_FS", "firmware/layers/", "nodechip_scale_forward", "shape_axis >= 0 && shape_axis <4");
  // A count of 5 is more than the four axes.
  expect_assert([](cmd_id_node_t *node) { nodechip_scale_forward(kIn, kScale, kBias, kOut, 1, 2, 3, 4, 1, 5, 0, 0, node); },
                "ASSERT_FS", "firmware/layers/", "nodechip_scale_forward", "shape_axis_num >= 0 && shape_axis_num <=4");
  // 64 x 70,000 = 4,480,000 channels. The failed plan is reported as the assertion on
  // scale_plan_of, together with a message that names the channel count.
  expect_assert(
      [](cmd_id_node_t *node) { nodechip_scale_forward(kIn, kScale, kBias, kOut, 1, 64 * 70000, 1, 1, 1, 1, 0, 0, node); },
      "ASSERT_FS", "firmware/layers/", "nodechip_scale_forward",
      "scale_plan_of(&p, input_n, input_c, input_h, input_w, shape_axis, shape_axis_num, bias_term)",
      "one column of 4480000 channels does not fit");
  LayerRunner rig;
  ASSERT_TRUE(rig.call(
      [](cmd_id_node_t *node) { nodechip_scale_forward(kIn, kScale, kBias, kOut, 2, 3, 0, 4, 1, 1, 1, 1, node); }));
  EXPECT_EQ(rig.commands_issued(), 0u);
}

}  // namespace
}  // namespace zv::test
