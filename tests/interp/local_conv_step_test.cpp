// The step record of a local convolution on one slice: the kernel the data
// size and record pick, the lane-placed weight, bias and output addresses
// (a bias behind the weights included) and the kernel's slice shapes. The
// controller itself runs end to end in the network suites.
#include <gtest/gtest.h>

#include <vector>

#include "fw_test.h"
#include "interp/local_ctrl.h"

namespace zv::test {
namespace {

constexpr u32 kWeight = 0x1000, kBias = 0x2000, kOutput = 0x3000;

// 8 -> 16 channels, 3 x 3, padding 1, stride 1, bias from an address, lane 0.
conv_param_t base_record() {
  conv_param_t r = {};
  r.input_c = 8;
  r.output_c = 16;
  r.output_n = 4;
  r.groups = 1;
  r.kh = r.kw = 3;
  r.dh = r.dw = 1;
  r.pad_h = r.pad_h_after = r.pad_w = r.pad_w_after = 1;
  r.stride_h = r.stride_w = 1;
  r.bias_mode = 1;
  return r;
}

// A whole 4 x 8 x 8 x 8 input slice.
local_tensor_info_t base_slice() {
  local_tensor_info_t s = {};
  s.dims = 4;
  s.window_rows = 8;
  s.shape[0] = 4, s.shape[1] = 8, s.shape[2] = 8, s.shape[3] = 8;
  return s;
}

TEST(InterpLocalConvStep, KernelAddressesAndShapes) {
  struct Case {
    const char *what;
    conv_param_t rec;
    u32 data_size;
    bool h_split;
    local_tensor_info_t slice;
    int n;  // the slice's batch items
    u32 bias_read;
    local_conv_kernel_t kernel;
    i32 kh;
    u32 weight, bias, output;
    std::vector<int> ishape, oshape;
  };
  std::vector<Case> cases;
  const conv_param_t r = base_record();
  const local_tensor_info_t s = base_slice();
  auto with = [](conv_param_t rec, auto change) {
    change(rec);
    return rec;
  };
  cases.push_back({"8-bit", r, DSIZE_8, false, s, 4, kBias, LOCAL_CONV_FIX8B, 3, kWeight, kBias, kOutput,
                   {4, 8, 8, 8}, {4, 16, 8, 8}});
  cases.push_back({"float", r, DSIZE_FP32, false, s, 4, kBias, LOCAL_CONV_FP32, 3, kWeight, kBias, kOutput,
                   {4, 8, 8, 8}, {4, 16, 8, 8}});
  cases.push_back({"16-bit", r, DSIZE_16, false, s, 4, kBias, LOCAL_CONV_FIX16B, 3, kWeight, kBias, kOutput,
                   {4, 8, 8, 8}, {4, 16, 8, 8}});
  cases.push_back({"a data size without a kernel", r, DSIZE_INT32, false, s, 4, kBias, LOCAL_CONV_UNSUPPORTED, 3,
                   kWeight, kBias, kOutput, {4, 8, 8, 8}, {4, 16, 8, 8}});
  cases.push_back({"an empty slice runs nothing, whatever its data size", r, DSIZE_INT32, false, s, 0, kBias,
                   LOCAL_CONV_NONE, 3, kWeight, kBias, kOutput, {0, 8, 8, 8}, {0, 16, 8, 8}});
  // Winograd takes 3 x 3 taps whatever the record says.
  const conv_param_t wino = with(r, [](conv_param_t &x) { x.use_winograd = 1, x.kh = x.kw = 5; });
  cases.push_back({"float Winograd", wino, DSIZE_FP32, false, s, 4, kBias, LOCAL_CONV_WINOGRAD_FP32, 3, kWeight,
                   kBias, kOutput, {4, 8, 8, 8}, {4, 16, 8, 8}});
  cases.push_back({"8-bit Winograd", wino, DSIZE_8, false, s, 4, kBias, LOCAL_CONV_WINOGRAD_FIX8B, 3, kWeight,
                   kBias, kOutput, {4, 8, 8, 8}, {4, 16, 8, 8}});
  const conv_param_t dw = with(r, [](conv_param_t &x) { x.groups = 8, x.output_c = 8; });
  cases.push_back({"8-bit depthwise", dw, DSIZE_8, false, s, 4, kBias, LOCAL_CONV_DEPTHWISE_FIX8B, 3, kWeight,
                   kBias, kOutput, {4, 8, 8, 8}, {4, 8, 8, 8}});
  cases.push_back({"float depthwise is the plain float kernel", dw, DSIZE_FP32, false, s, 4, kBias,
                   LOCAL_CONV_FP32, 3, kWeight, kBias, kOutput, {4, 8, 8, 8}, {4, 8, 8, 8}});
  // Dilation 2: the 3 x 3 window spans 5 rows and columns.
  cases.push_back({"dilation 2", with(r, [](conv_param_t &x) { x.dh = x.dw = 2; }), DSIZE_8, false, s, 4, kBias,
                   LOCAL_CONV_FIX8B, 3, kWeight, kBias, kOutput, {4, 8, 8, 8}, {4, 16, 6, 6}});
  // Lane 70: lane 6 of the second lane row. The output lies one plane of
  // 8 x 8 = 64 elements (EU-aligned) further on; the bias follows the
  // weights' 3 x 3 x 8 bytes in each lane.
  cases.push_back({"lane 70, bias behind the weights", with(r, [](conv_param_t &x) { x.start_lane = 70, x.bias_mode = 2; }),
                   DSIZE_8, false, s, 4, 0, LOCAL_CONV_FIX8B, 3, kWeight + (6u << 19), kWeight + 72 + (6u << 19),
                   kOutput + (6u << 19) + 256, {4, 8, 8, 8}, {4, 16, 8, 8}});
  // Float weights: one row of 3 x 3 positions of 8 input channels (288
  // bytes) per output channel in its lane; from lane 60 the 16 channels take
  // two lane rows, and the bias follows both.
  cases.push_back({"float from lane 60, bias behind two lane rows of weights",
                   with(r, [](conv_param_t &x) { x.start_lane = 60, x.bias_mode = 2; }), DSIZE_FP32, false, s, 4, 0,
                   LOCAL_CONV_FP32, 3, kWeight + (60u << 19), kWeight + 576 + (60u << 19), kOutput + (60u << 19),
                   {4, 8, 8, 8}, {4, 16, 8, 8}});
  // Depthwise: 3 x 3 floats per channel, 70 channels in two lane rows.
  cases.push_back({"float depthwise, bias behind two lane rows of 3 x 3 floats",
                   with(r, [](conv_param_t &x) { x.groups = x.input_c = x.output_c = 70, x.bias_mode = 2; }),
                   DSIZE_FP32, false, s, 4, 0, LOCAL_CONV_FP32, 3, kWeight, kWeight + 72, kOutput, {4, 70, 8, 8},
                   {4, 70, 8, 8}});
  // Winograd's bias follows the weights of both 64-channel output sections.
  cases.push_back({"Winograd bias behind the weights of every output section",
                   with(wino, [](conv_param_t &x) { x.bias_mode = 2, x.output_c = 80; }), DSIZE_8, false, s, 4, 0,
                   LOCAL_CONV_WINOGRAD_FIX8B, 3, kWeight, kWeight + 144, kOutput, {4, 8, 8, 8}, {4, 80, 8, 8}});
  cases.push_back({"no bias stays address 0 in any lane",
                   with(r, [](conv_param_t &x) { x.start_lane = 6, x.bias_mode = 0; }), DSIZE_8, false, s, 4, 0,
                   LOCAL_CONV_FIX8B, 3, kWeight + (6u << 19), 0, kOutput + (6u << 19), {4, 8, 8, 8},
                   {4, 16, 8, 8}});
  // The first of several row slices: one padding row and 4 input rows in a
  // window of 5 give 3 output rows; the kernel takes the top padding.
  local_tensor_info_t first = s;
  first.pad_top = 1, first.window_rows = 5;
  cases.push_back({"first row slice", r, DSIZE_8, true, first, 4, kBias, LOCAL_CONV_FIX8B, 3, kWeight, kBias,
                   kOutput, {4, 8, 4, 8}, {4, 16, 3, 8}});

  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const int shape[4] = {c.n, c.slice.shape[1], c.slice.shape[2], c.slice.shape[3]};
    local_conv_step_t st = {};
    FirmwareRig rig;
    ASSERT_TRUE(ran_clean(rig.run([&] {
      dynamic_conv_step_of(&st, &c.rec, c.data_size, c.h_split, &c.slice, shape, kWeight, c.bias_read, kOutput);
    })));
    EXPECT_EQ(st.kernel, c.kernel);
    EXPECT_EQ(st.kh, c.kh);
    EXPECT_EQ(st.kw, c.kh);
    EXPECT_EQ(st.weight, c.weight);
    EXPECT_EQ(st.bias, c.bias);
    EXPECT_EQ(st.output, c.output);
    EXPECT_EQ(std::vector<int>(st.ishape, st.ishape + 4), c.ishape);
    EXPECT_EQ(std::vector<int>(st.oshape, st.oshape + 4), c.oshape);
  }
}

// The extents' quotients take shortcuts for unit, power-of-two and 32-bit
// operands; over a grid of strides and extents (and spans past 2^32) every
// ceil mode must give what plain 64-bit division gives.
TEST(InterpLocalGeometry, PoolingExtentsOverStridesAndSpans) {
  auto want = [](i64 extent, i64 lo, i64 hi, i64 k, i64 s, u32 mode) -> i64 {
    const i64 span = extent + lo + hi - k;
    if (span < 0) return 1;
    const i64 q = span / s, r = span % s;
    if (mode == 1) return q + 1 + (r != 0);
    if (mode == 2 && r != 0 && s * (q + 1) < extent + lo) return q + 2;
    return q + 1;
  };
  struct Row {
    i32 extent, lo, hi, k;
  };
  const std::vector<Row> rows = {{1, 0, 0, 1}, {7, 0, 0, 2}, {28, 1, 1, 3}, {1000, 2, 0, 5}, {0x7fffffff, 0, 0, 1},
                                 {0x7fffffff, 0x7fffffff, 0x7fffffff, 2}};
  struct Got {
    Row row;
    i32 stride;
    u32 mode;
    i32 extent;
  };
  std::vector<Got> got;
  FirmwareRig rig;
  ASSERT_TRUE(ran_clean(rig.run([&] {
    for (const Row &r : rows)
      for (i32 s : {1, 2, 3, 4, 5, 7, 8, 64, 1 << 30, 0x7fffffff})
        for (u32 mode = 0; mode < 3; mode++)
          got.push_back({r, s, mode, dynamic_pool_output_extent(r.extent, r.lo, r.hi, r.k, s, mode)});
  })));
  for (const Got &g : got)
    EXPECT_EQ(g.extent, (i32)want(g.row.extent, g.row.lo, g.row.hi, g.row.k, g.stride, g.mode))
        << g.row.extent << " + " << g.row.lo << " + " << g.row.hi << " - " << g.row.k << ", stride " << g.stride
        << ", mode " << g.mode;
}

}  // namespace
}  // namespace zv::test
