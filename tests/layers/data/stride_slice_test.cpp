// Strided slice and unfold as firmware code on the chip model, against plain
// references.
#include <string>
#include <vector>

#include "cmd/tensor_shape.h"
#include "layers/data/data_rig.h"
#include "layers/data/stride_slice.h"
#include "ref/data_ref.h"
#include "ref/permute_ref.h"

namespace zv::test {
namespace {

using ref::Bytes;
using ref::Shape;

// One case for the four-axis float entry: begin, end, stride and the two masks go to the firmware
// unchanged, while first and out hold the resolved start and extent of each axis that the firmware
// must report back.
struct SliceCase {
  const char *what;
  Shape shape;
  std::vector<int> begin, end, stride;
  int begin_mask, end_mask;
  // What the reference takes: start, step and extent of every axis.
  std::vector<int> first, out;
  // Zero means the command count is not checked for that case; an empty output is checked
  // separately in the test.
  size_t commands;  // float: GDMA commands issued
};

// Worked numbers. For "w from 1 to 8 by 3", axis 3 takes 1, 4 and 7, so its extent is 3. For
// "negative indices", -3 and -1 of extent 10 give 7 and 9, so 7 and 8 are kept and the extent is
// 2. For "masks override", begin_mask bits 0 and 3 reset those starts to 0, and end_mask bits 0, 1
// and 3 take the full extent. Axis 1 then runs from 1 to 4 by 2, which keeps 1 and 3.
const SliceCase kSlices[] = {
    {"w from 1 to 8 by 3", {1, 1, 1, 10}, {0, 0, 0, 1}, {1, 1, 1, 8}, {1, 1, 1, 3}, 0, 0, {0, 0, 0, 1}, {1, 1, 1, 3}, 1},
    {"negative indices: 7 and 8 of 10", {2, 10, 1, 3}, {0, -3, 0, 0}, {2, -1, 1, 3}, {1, 1, 1, 1}, 0, 0,
     {0, 7, 0, 0}, {2, 2, 1, 3}, 1},
    {"masks override begin and end", {3, 4, 5, 6}, {2, 1, 1, 99}, {1, 3, 5, -99}, {1, 2, 2, 1}, 0b1001, 0b1011,
     {0, 1, 1, 0}, {3, 2, 2, 6}, 1},
    {"steps on every axis: one move per output batch", {5, 4, 6, 7}, {1, 0, 1, 2}, {5, 4, 6, 7}, {2, 3, 2, 2}, 0, 0,
     {1, 0, 1, 2}, {2, 2, 3, 3}, 2},
    {"a zero extent issues nothing", {2, 3, 4, 5}, {0, 1, 0, 0}, {2, 1, 4, 5}, {1, 1, 1, 1}, 0, 0, {0, 1, 0, 0},
     {2, 0, 4, 5}, 0},
    {"w above 65535", {1, 2, 1, 70010}, {0, 1, 0, 5}, {1, 2, 1, 70010}, {1, 1, 1, 1}, 0, 0, {0, 1, 0, 5},
     {1, 1, 1, 70005}, 0},
};

// Each case is checked against the plain reference on 4-byte elements. The firmware must also
// return the output shape.
TEST(StrideSlice, FloatOfFourAxes) {
  for (const SliceCase &k : kSlices) {
    SCOPED_TRACE(k.what);
    const Bytes in = pattern_bytes(ref::count_of(k.shape) * 4, 1);
    const Bytes want = ref::stride_slice(in, k.shape, k.first, k.stride, k.out, 4);
    // The three callbacks load the input, issue the layer and then check the chip's commands and
    // output memory, once for each seed.
    on_each_seed([&](FirmwareRig &rig) { put<u8>(rig, kDataIn, in); },
                 [&](cmd_id_node_t *node) {
                   // Preset to -1 so that any axis the firmware leaves unwritten fails the shape
                   // comparison.
                   int got[4] = {-1, -1, -1, -1};
                   nodechip_stride_slice_v2(kDataIn, kDataOut, 4, k.shape[0], k.shape[1], k.shape[2], k.shape[3],
                                            k.begin_mask, k.end_mask, k.begin.data(), k.end.data(), k.stride.data(),
                                            got, node);
                   EXPECT_EQ(std::vector<int>(got, got + 4), k.out);
                 },
                 [&](FirmwareRig &rig) {
                   // Cases with a known count pin it exactly. The case with w above 65535 carries
                   // 0 and so skips this check.
                   if (k.commands) {
                     EXPECT_EQ(rig.chip().engines.gdma.commands().size(), k.commands);
                   }
                   // A slice with no elements must leave the GDMA command list empty, not just the
                   // output unchanged.
                   if (ref::count_of(k.out) == 0) {
                     EXPECT_TRUE(rig.chip().engines.gdma.commands().empty());
                   }
                   // The whole output is compared byte for byte, so a wrong element order fails
                   // even when the shape is right.
                   EXPECT_TRUE(get<u8>(rig, kDataOut, want.size()) == want);
                 });
  }
}

// This uses the multi-axis entry, which takes between one and eight axes and does not report an
// output shape. Only the bytes are checked here, against the same reference.
TEST(StrideSlice, FewerAndMoreAxes) {
  struct Case {
    const char *what;
    Shape shape;
    std::vector<int> begin, end, stride;
    int begin_mask, end_mask;
    std::vector<int> first, out;
  };
  // As a worked case, "two axes" resolves begin -5 of extent 6 to 1 and takes 1, 3 and 5, so its
  // extent is 3. Axis 0 takes 1 and 3, so its extent is 2.
  const Case cases[] = {
      {"one axis", {10}, {1}, {9}, {4}, 0, 0, {1}, {2}},
      {"two axes", {4, 6}, {1, -5}, {4, 6}, {2, 2}, 0, 0, {1, 1}, {2, 3}},
      {"three axes", {3, 4, 5}, {0, 1, 0}, {3, 4, 5}, {2, 1, 3}, 0, 0, {0, 1, 0}, {2, 3, 2}},
      // Leading axes read their mask bits from the top: axis 0 bit 5.
      {"six axes, a leading mask bit", {3, 2, 2, 3, 1, 4}, {1, 1, 0, 1, 0, 1}, {3, 2, 2, 3, 1, 4},
       {1, 1, 1, 1, 1, 2}, 1 << 5, 0, {0, 1, 0, 1, 0, 1}, {3, 1, 2, 2, 1, 2}},
      {"8 axes", {2, 3, 1, 2, 2, 1, 3, 4}, {0, 1, 0, 1, 0, 0, 1, 0}, {2, 3, 1, 2, 2, 1, 3, 4},
       {1, 2, 1, 1, 1, 1, 1, 3}, 0, 0, {0, 1, 0, 1, 0, 0, 1, 0}, {2, 1, 1, 1, 2, 1, 2, 2}},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    const Bytes in = pattern_bytes(ref::count_of(k.shape) * 4, 2);
    const Bytes want = ref::stride_slice(in, k.shape, k.first, k.stride, k.out, 4);
    on_each_seed([&](FirmwareRig &rig) { put<u8>(rig, kDataIn, in); },
                 [&](cmd_id_node_t *node) {
                   // The shape is passed as a pointer with its own length, so no padding to four
                   // axes is needed here.
                   nodechip_stride_slice_md(kDataIn, kDataOut, k.shape.data(), int(k.shape.size()), k.begin_mask,
                                            k.end_mask, k.begin.data(), k.end.data(), k.stride.data(), node);
                 },
                 [&](FirmwareRig &rig) { EXPECT_TRUE(get<u8>(rig, kDataOut, want.size()) == want); });
  }
}

// Here 8-bit data moves between 1N and 4N store modes. Each case runs twice per seed: first as a
// query of the scratch size, then as the real slice.
TEST(StrideSlice, EightBitBetweenStoreModes) {
  const int k1N = FW_STORE_MODE_1N, k4N = FW_STORE_MODE_4N;
  struct Case {
    const char *what;
    Shape shape;
    std::vector<int> begin, end, stride;
    int in_mode, out_mode;
    std::vector<int> out;
    // This is the scratch byte count that the query pass must report. Zero means the path needs no
    // scratch.
    u64 buffer;
  };
  // Expected sizes are written as multiples of the per-batch byte count. For "items 2 to 5 of 8",
  // each batch holds 2*3*2 = 12 bytes. In "two axes given", the out shape already has the padded
  // trailing extents of 1.
  const Case cases[] = {
      {"1N to 1N", {3, 4, 5, 6}, {1, 0, 1, 1}, {3, 4, 5, 6}, {1, 2, 2, 2}, k1N, k1N, {2, 2, 2, 3}, 0},
      {"items 2 to 5 of 8, 4N to 4N: through 1N", {8, 2, 3, 2}, {2, 0, 0, 0}, {6, 2, 3, 2}, {1, 1, 1, 1}, k4N, k4N,
       {4, 2, 3, 2}, 8 * 12 + 4 * 12},
      {"4N batch sliced into 1N", {6, 2, 2, 3}, {1, 0, 0, 0}, {6, 2, 2, 3}, {2, 1, 1, 2}, k4N, k1N, {3, 2, 2, 2},
       8 * 12},
      {"4N batch whole: words", {6, 3, 2, 4}, {0, 1, 0, 1}, {6, 3, 2, 4}, {1, 1, 1, 2}, k4N, k4N, {6, 2, 2, 2}, 0},
      {"4N batch whole into 1N", {5, 2, 3, 2}, {0, 0, 1, 0}, {5, 2, 3, 2}, {1, 1, 1, 1}, k4N, k1N, {5, 2, 2, 2},
       8 * 8},
      {"1N into 4N", {5, 2, 3, 2}, {1, 0, 1, 0}, {5, 2, 3, 2}, {1, 1, 1, 1}, k1N, k4N, {4, 2, 2, 2}, 4 * 8},
      {"two axes given", {5, 6}, {1, 1}, {5, 6}, {2, 2}, k1N, k1N, {2, 3, 1, 1}, 0},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    // Only the reference works on four axes. Trailing axes are padded with extent 1, start 0 and
    // step 1, while the firmware still gets the original short arrays.
    Shape s4 = k.shape;
    s4.resize(4, 1);
    std::vector<int> first = k.begin, step = k.stride;
    first.resize(4, 0), step.resize(4, 1);
    // Here n is the input batch count and len is the number of bytes in one batch. to_4n needs
    // both to pack the input.
    const int n = s4[0];
    const size_t len = ref::count_of(s4) / size_t(n);
    const Bytes plain = pattern_bytes(ref::count_of(s4), 3);
    // The reference always slices the plain 1N bytes. Only the firmware's input is packed when the
    // case asks for 4N.
    const Bytes in = k.in_mode == k4N ? ref::to_4n(plain, n, len, 0x66) : plain;
    const Bytes want = ref::stride_slice(plain, s4, first, step, k.out, 1);
    // These are the output batch count and the bytes per output batch, used below to unpack a 4N
    // result.
    const int on = k.out[0];
    const size_t out_len = want.size() / size_t(on);
    for (uint64_t seed : deferred_seeds()) {
      SCOPED_TRACE("seed " + std::to_string(seed));
      // A LayerRunner is used instead of on_each_seed because each seed needs two separate calls
      // on the same loaded input.
      LayerRunner rig(deferred(seed));
      put<u8>(rig, kDataIn, in);
      // Preset to all ones so that a query pass that never writes the size fails the comparison.
      u64 bytes = ~0ull;
      auto call = [&](cmd_id_node_t *node, u64 *query) {
        nodechip_stride_slice_fix8b(kDataIn, kDataOut, kDataBuf, kDataBuf2, query, k.shape.data(), int(k.shape.size()),
                                    k.in_mode, k.out_mode, 0, 0, k.begin.data(), k.end.data(), k.stride.data(), node);
      };
      // A non-null query pointer makes the call report its scratch size. The next check requires
      // that this pass queues no GDMA command.
      ASSERT_TRUE(rig.call([&](cmd_id_node_t *node) { call(node, &bytes); }));
      EXPECT_EQ(bytes, k.buffer);
      EXPECT_TRUE(rig.chip().engines.gdma.commands().empty());
      // With a null query pointer, the same arguments perform the slice into the output.
      ASSERT_TRUE(rig.call([&](cmd_id_node_t *node) { call(node, nullptr); }));
      // 4N output is read with the batch count rounded up to a multiple of 4. For example, on = 3
      // reads (3+3)/4*4 = 4 batches of out_len bytes before from_4n unpacks it.
      const Bytes got = k.out_mode == k4N
                            ? ref::from_4n(get<u8>(rig, kDataOut, (size_t(on) + 3) / 4 * 4 * out_len), on, out_len)
                            : get<u8>(rig, kDataOut, want.size());
      EXPECT_TRUE(got == want);
    }
  }
}

// Unfold gives the same two-call treatment: a size query first, then the real run. Each expected
// size is a product of the case's extents, and the 1-D case needs no scratch.
TEST(Unfold, WindowsStackedAsANewLastAxis) {
  struct Case {
    const char *what;
    Shape shape;
    int axis, size, step;
    u64 buffer;
  };
  const Case cases[] = {
      {"1-D: straight to the output", {10}, 0, 4, 3, 0},
      {"(2, 10) along axis 1: one transpose", {2, 10}, 1, 4, 2, 8 * 2 * 4 * 4},
      {"(7, 3) along axis 0", {7, 3}, 0, 3, 2, 8 * 3 * 3 * 3},
      {"4 axes along a middle axis", {2, 3, 6, 2}, 2, 2, 2, 8 * 2 * 3 * 3 * 2 * 2},
      {"7 axes along the last", {2, 1, 2, 1, 1, 2, 5}, 6, 3, 1, 8 * 8 * 3 * 3},
      {"windows of the whole axis", {3, 4}, 1, 4, 1, 8 * 3 * 4},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    // The elements are 4 bytes wide, matching the element size passed to the reference.
    const Bytes in = pattern_bytes(ref::count_of(k.shape) * 4, 4);
    const Bytes want = ref::unfold(in, k.shape, k.axis, k.size, k.step, 4);
    for (uint64_t seed : deferred_seeds()) {
      SCOPED_TRACE("seed " + std::to_string(seed));
      LayerRunner rig(deferred(seed));
      put<u8>(rig, kDataIn, in);
      u64 bytes = ~0ull;
      auto call = [&](cmd_id_node_t *node, u64 *query) {
        nodechip_unfold(kDataIn, int(k.shape.size()), k.shape.data(), k.axis, k.size, k.step, kDataBuf, query,
                        kDataOut, node);
      };
      // This is the query pass. Only the returned byte count is checked.
      ASSERT_TRUE(rig.call([&](cmd_id_node_t *node) { call(node, &bytes); }));
      EXPECT_EQ(bytes, k.buffer);
      // This is the real pass. It reuses the scratch at kDataBuf and writes the windows to
      // kDataOut.
      ASSERT_TRUE(rig.call([&](cmd_id_node_t *node) { call(node, nullptr); }));
      EXPECT_TRUE(get<u8>(rig, kDataOut, want.size()) == want);
    }
  }
}

// Each case names the check kind, the function whose check must fire, its condition text and the
// message expected by expect_assert.
TEST(StrideSlice, BadArgumentsFailTheirChecks) {
  // shape holds eight entries, so the call with nine axes fails on its rank before any further
  // entry is needed.
  const int shape[8] = {2, 3, 4, 5, 1, 1, 1, 1}, b[4] = {0, 0, 0, 0}, e[4] = {2, 3, 4, 5}, s[4] = {1, 1, 1, 1};
  // zero puts a step of 0 on axis 1. back, passed as end with e as begin, gives axis 0 an end of 0
  // below its begin of 2. big has a leading extent of 70000.
  const int zero[4] = {1, 0, 1, 1}, back[4] = {0, 2, 0, 0}, big[3] = {70000, 2, 3};
  struct Bad {
    const char *kind, *function, *condition;
    std::function<void(cmd_id_node_t *)> call;
    // Cases without their own message expect this default.
    const char *info = "none.";
  };
  // The store-mode cases pass mode 1, which only the 0 and 2 modes named in their messages accept.
  const Bad cases[] = {
      {"ASSERT_FS", "nodechip_stride_slice_v2", "stride[i] > 0",
       [&](cmd_id_node_t *n) { nodechip_stride_slice_v2(kDataIn, kDataOut, 4, 2, 3, 4, 5, 0, 0, b, e, zero, nullptr, n); }, "stride[1] = 0, must be at least 1"},
      {"ASSERT_FS", "nodechip_stride_slice_v2", "shape_size >=1 && shape_size <=4",
       [&](cmd_id_node_t *n) { nodechip_stride_slice_v2(kDataIn, kDataOut, 0, 2, 3, 4, 5, 0, 0, b, e, s, nullptr, n); }, "shape_size = 0, must be 1..4"},
      {"ASSERT_FS", "nodechip_stride_slice_v2", "(end - begin) >= 0",
       [&](cmd_id_node_t *n) { nodechip_stride_slice_v2(kDataIn, kDataOut, 4, 2, 3, 4, 5, 0, 0, e, back, s, nullptr, n); }, "axis 0: end 0, must be at least begin 2 (negative indices count from the extent 2)"},
      {"ASSERT_FS", "nodechip_stride_slice_md", "shape_size <= 8",
       [&](cmd_id_node_t *n) { nodechip_stride_slice_md(kDataIn, kDataOut, shape, 9, 0, 0, b, e, s, n); }, "shape_size = 9, must be at most 8"},
      {"ASSERT", "nodechip_stride_slice_fix8b", "in_store_mode != FW_STORE_MODE_2N",
       [&](cmd_id_node_t *n) {
         // Input store mode 1 is rejected before any data moves.
         nodechip_stride_slice_fix8b(kDataIn, kDataOut, kDataBuf, kDataBuf2, nullptr, shape, 4, 1, 0, 0, 0, b, e, s, n);
       }, "in_store_mode = 1, must be 0 (1N) or 2 (4N)"},
      {"ASSERT", "nodechip_stride_slice_fix8b", "out_store_mode != FW_STORE_MODE_2N",
       [&](cmd_id_node_t *n) {
         // Output store mode 1 is rejected while the input mode is 0.
         nodechip_stride_slice_fix8b(kDataIn, kDataOut, kDataBuf, kDataBuf2, nullptr, shape, 4, 0, 1, 0, 0, b, e, s, n);
       }, "out_store_mode = 1, must be 0 (1N) or 2 (4N)"},
      {"ASSERT_FS", "nodechip_stride_slice_v2_fix8b", "0",
       [&](cmd_id_node_t *n) {
         // The four-axis 8-bit entry given three axes reaches a check whose condition is the
         // constant 0.
         nodechip_stride_slice_v2_fix8b(kDataIn, kDataOut, kDataBuf, kDataBuf2, 3, 0, 0, 2, 3, 4, 5, 0, 0, b, e, s, n);
       }, "shape_size = 3, must be 4"},
      // A zero step would divide by zero.
      {"ASSERT_FS", "nodechip_stride_slice_v2_fix8b", "stride[i] > 0",
       [&](cmd_id_node_t *n) {
         // Same as the float case: axis 1 has step 0.
         nodechip_stride_slice_v2_fix8b(kDataIn, kDataOut, kDataBuf, kDataBuf2, 4, 0, 0, 2, 3, 4, 5, 0, 0, b, e, zero,
                                        n);
       }, "stride[1] = 0, must be at least 1"},
      {"ASSERT_FS", "nodechip_unfold", "input_rank > 0 && input_rank <= (8 - 1)",
       [&](cmd_id_node_t *n) { nodechip_unfold(kDataIn, 8, shape, 0, 1, 1, kDataBuf, nullptr, kDataOut, n); }, "input_rank = 8, must be 1..7"},
      {"ASSERT_FS", "nodechip_unfold", "unfold_axis >= 0 && unfold_axis < input_rank",
       [&](cmd_id_node_t *n) { nodechip_unfold(kDataIn, 2, shape, 2, 1, 1, kDataBuf, nullptr, kDataOut, n); }, "unfold_axis = 2, must be 0..1 (input_rank - 1)"},
      {"ASSERT_FS", "nodechip_unfold", "unfold_size <= input_shape[unfold_axis]",
       [&](cmd_id_node_t *n) { nodechip_unfold(kDataIn, 2, shape, 1, 4, 1, kDataBuf, nullptr, kDataOut, n); }, "unfold_size = 4, must be at most the unfolded axis's extent 3"},
      {"ASSERT_FS", "nodechip_unfold", "unfold_step > 0",
       [&](cmd_id_node_t *n) { nodechip_unfold(kDataIn, 2, shape, 1, 2, 0, kDataBuf, nullptr, kDataOut, n); }, "unfold_step = 0, must be at least 1"},
      {"ASSERT_FS", "nodechip_unfold", "input_shape[i] <= 65535",
       [&](cmd_id_node_t *n) { nodechip_unfold(kDataIn, 3, big, 1, 1, 1, kDataBuf, nullptr, kDataOut, n); }, "input_shape[0] = 70000, must be at most 65535"},
      {"ASSERT_FS", "s_slice_n_stack_v2", "new_shape[0] <= 65535",
       [&](cmd_id_node_t *n) {
         // Every input extent here is at most 65535. The limit that fails is therefore on a shape
         // formed inside s_slice_n_stack_v2, not on the inputs.
         const int wide[4] = {300, 300, 2, 2};
         nodechip_unfold(kDataIn, 4, wide, 2, 1, 1, kDataBuf, nullptr, kDataOut, n);
       }},
      {"ASSERT_FS", "s_slice_n_stack_v2", "new_shape[1] <= 65535",
       [&](cmd_id_node_t *n) {
         // Same as above, but the limit that fails is on the second entry of that formed shape.
         const int wide[3] = {2, 300, 300};
         nodechip_unfold(kDataIn, 3, wide, 0, 1, 1, kDataBuf, nullptr, kDataOut, n);
       }},
  };
  for (const Bad &b : cases) {
    SCOPED_TRACE(std::string(b.function) + ": " + b.condition);
    // The expected location is given by the path prefix of the firmware's layer sources and the
    // function name.
    expect_assert(b.call, b.kind, "firmware/layers/", b.function, b.condition, b.info);
  }
}

}  // namespace
}  // namespace zv::test
