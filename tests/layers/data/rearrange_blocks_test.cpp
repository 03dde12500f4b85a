// Space/batch/depth rearrangements, reorg and the 4N-to-1N reshape as firmware
// code on the chip model, against plain references.
#include <cstring>
#include <string>
#include <vector>

#include "cmd/tensor_shape.h"
#include "layers/data/data_rig.h"
#include "layers/data/rearrange.h"
#include "ref/arrange_ref.h"
#include "ref/data_ref.h"
#include "ref/permute_ref.h"

namespace zv::test {
namespace {

using ref::Bytes;
using ref::Shape;

// Zero-pads only h and w, reading p as (h before, h after, w before, w after) with elements of
// `size` bytes. For example, (2, 2, 3, 3) with p = {1, 0, 0, 1} becomes (2, 2, 4, 4).
Bytes zero_pad(const Bytes &in, const Shape &shape, const std::vector<int> &p, size_t size) {
  const int pads[4][2] = {{0, 0}, {0, 0}, {p[0], p[1]}, {p[2], p[3]}};
  return ref::pad(in, shape, pads, 0, Bytes(size, 0), size);
}

TEST(SpaceToBatch, EvenRowsAndColumnsFirst) {
  // (1, 1, 4, 4) with block (2, 2): batch 0 even rows and even columns, batch 1
  // even rows and odd columns, batch 2 odd rows and even columns, batch 3 both odd.
  std::vector<float> in(16);
  for (int i = 0; i < 16; i++) in[i] = float(i);
  // Input element i sits at row i / 4, column i % 4.
  const int shape[4] = {1, 1, 4, 4}, block[2] = {2, 2}, pads[4] = {0, 0, 0, 0};
  LayerRunner rig;
  rig.chip().ddr.store(kDataIn, in.data(), 64);
  int out_shape[4];
  ASSERT_TRUE(rig.call([&](cmd_id_node_t *node) {
    nodechip_space2batch(kDataIn, kDataOut, kDataBuf, shape, 4, block, pads, out_shape, node);
  }));
  // A 2 x 2 block multiplies the batch by 4 and halves h and w.
  EXPECT_EQ(std::vector<int>(out_shape, out_shape + 4), (std::vector<int>{4, 1, 2, 2}));
  std::vector<float> out(16);
  rig.chip().ddr.load(kDataOut, out.data(), 64);
  // Batch 1 takes even rows and odd columns, which are elements 1, 3, 9 and 11.
  EXPECT_EQ(out, (std::vector<float>{0, 2, 8, 10, 1, 3, 9, 11, 4, 6, 12, 14, 5, 7, 13, 15}));
}

struct BlockCase {
  const char *what;
  Shape shape;
  int bh, bw;
  std::vector<int> pads;  // crops for batch to space
};

TEST(SpaceToBatch, FloatWithAndWithoutPadding) {
  const BlockCase cases[] = {
      {"no padding", {2, 3, 4, 6}, 2, 3, {0, 0, 0, 0}},
      {"padded on every side", {2, 2, 3, 3}, 2, 2, {1, 0, 0, 1}},
      {"block 1 x 2", {1, 2, 2, 4}, 1, 2, {0, 0, 1, 1}},
      // Rows and columns past the last whole block are left out.
      {"a last column that fills no block", {2, 3, 4, 5}, 2, 2, {0, 0, 0, 0}},
      {"a last row and column that fill no block, padded", {2, 2, 4, 3}, 2, 2, {1, 0, 1, 0}},
      {"block 3 x 2 over 8 x 7", {1, 2, 8, 7}, 3, 2, {0, 0, 0, 0}},
      {"a padded height below its block: nothing", {1, 1, 1, 4}, 3, 2, {1, 0, 0, 0}},
  };
  for (const BlockCase &k : cases) {
    SCOPED_TRACE(k.what);
    // Four bytes per element, as in the float path.
    const Bytes in = pattern_bytes(ref::count_of(k.shape) * 4, 1);
    Shape padded = k.shape;
    // This is the image the reference rearranges; for example, (2, 2, 3, 3) padded by {1, 0, 0, 1}
    // becomes (2, 2, 4, 4).
    padded[2] += k.pads[0] + k.pads[1], padded[3] += k.pads[2] + k.pads[3];
    // Padding comes first and the rearrangement second, so padded zeros land in the output like
    // input elements.
    const Bytes want = ref::space_to_batch(zero_pad(in, k.shape, k.pads, 4), padded, k.bh, k.bw, 4);
    const int block[2] = {k.bh, k.bw};
    // Sixteen bytes past the expected output are preset, so a write beyond it shows. In the last
    // case the padded height 1 + 1 = 2 is below the block's 3, so the expected output is empty and
    // only the canary is checked.
    const Bytes canary(want.size() + 16, 0xee);
    on_each_seed(
        [&](FirmwareRig &rig) {
          put<u8>(rig, kDataIn, in);
          put<u8>(rig, kDataOut, canary);
        },
        [&](cmd_id_node_t *node) {
          // No output shape is requested here; nullptr is passed in its place.
          nodechip_space2batch(kDataIn, kDataOut, kDataBuf, k.shape.data(), 4, block, k.pads.data(), nullptr, node);
        },
        [&](FirmwareRig &rig) {
          EXPECT_TRUE(get<u8>(rig, kDataOut, want.size()) == want);
          EXPECT_EQ(get<u8>(rig, kDataOut + want.size(), 16), Bytes(16, 0xee)) << "written past the output";
        });
  }
}

TEST(BatchToSpace, RestoresAndCrops) {
  const BlockCase cases[] = {
      {"the inverse of a 2 x 2 space to batch", {4, 1, 2, 2}, 2, 2, {0, 0, 0, 0}},
      {"crops (1, 0, 0, 1) through the buffer", {4, 1, 2, 2}, 2, 2, {1, 0, 0, 1}},
      {"two items, block 3 x 2", {12, 2, 2, 3}, 3, 2, {0, 2, 1, 1}},
  };
  for (const BlockCase &k : cases) {
    SCOPED_TRACE(k.what);
    const Bytes in = pattern_bytes(ref::count_of(k.shape) * 4, 2);
    const Bytes want = ref::batch_to_space(in, k.shape, k.bh, k.bw, k.pads, 4);
    const int block[2] = {k.bh, k.bw};
    on_each_seed([&](FirmwareRig &rig) { put<u8>(rig, kDataIn, in); },
                 [&](cmd_id_node_t *node) {
                   int out[4];
                   // `out` receives the output shape that the call reports.
                   nodechip_batch2space(kDataIn, kDataOut, kDataBuf, k.shape.data(), 4, block, k.pads.data(), out,
                                        node);
                   // The reported shape, counted in 4-byte elements, must cover exactly the
                   // reference's bytes. For 12 items of (2, 2, 3) with block 3 x 2 and crops (0,
                   // 2, 1, 1), that shape is (2, 2, 4, 4).
                   EXPECT_EQ(size_t(out[0]) * out[1] * out[2] * out[3] * 4, want.size());
                 },
                 [&](FirmwareRig &rig) { EXPECT_TRUE(get<u8>(rig, kDataOut, want.size()) == want); });
  }
}

// 8-bit space to batch (batch to space when `inverse`) between store modes.
void check_blocks_fix8b(const BlockCase &k, bool inverse, int in_mode, int out_mode, u64 buffer) {
  const int k4N = FW_STORE_MODE_4N;
  // n is the input item count. Space to batch multiplies it by bh * bw, and batch to space divides
  // it.
  const int n = k.shape[0];
  const size_t len = ref::count_of(k.shape) / size_t(n);
  const Bytes plain = pattern_bytes(ref::count_of(k.shape), 3);
  // A 4N input is built from the same plain image the reference works on.
  const Bytes in = in_mode == k4N ? ref::to_4n(plain, n, len, 0x21) : plain;
  Bytes want;
  Shape out_shape;
  if (inverse) {
    want = ref::batch_to_space(plain, k.shape, k.bh, k.bw, k.pads, 1);
    // Batch to space divides the items by the block and crops the grown h and w. For example, (8,
    // 1, 3, 2) with block 2 x 2 and crops (1, 1, 0, 1) gives (2, 1, 4, 3).
    out_shape = {n / (k.bh * k.bw), k.shape[1], k.shape[2] * k.bh - k.pads[0] - k.pads[1],
                 k.shape[3] * k.bw - k.pads[2] - k.pads[3]};
  } else {
    Shape padded = k.shape;
    padded[2] += k.pads[0] + k.pads[1], padded[3] += k.pads[2] + k.pads[3];
    want = ref::space_to_batch(zero_pad(plain, k.shape, k.pads, 1), padded, k.bh, k.bw, 1);
    // Integer division drops rows and columns past the last whole block; for example, 5 x 3 with
    // block 2 x 2 gives 2 x 1.
    out_shape = {n * k.bh * k.bw, k.shape[1], padded[2] / k.bh, padded[3] / k.bw};
  }
  const int on = out_shape[0];
  // Output bytes per item, needed to turn a 4N result back into plain order.
  const size_t out_len = want.size() / size_t(on);
  const int block[2] = {k.bh, k.bw};
  // A 4N output spans the item count rounded up to four, so 3 items take 4 * out_len bytes.
  const size_t out_bytes = out_mode == k4N ? (size_t(on) + 3) / 4 * 4 * out_len : want.size();
  const Bytes guard(16, 0xee);
  // Each deferred seed gets a fresh runner and fresh guards.
  for (uint64_t seed : deferred_seeds()) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    LayerRunner rig(deferred(seed));
    put<u8>(rig, kDataIn, in);
    // Guards behind the output and behind the buffer bytes the query reports.
    put<u8>(rig, kDataOut + out_bytes, guard);
    // Only space to batch has the end of its buffer guarded, at the offset the query must report.
    if (!inverse) put<u8>(rig, kDataBuf + buffer, guard);
    // Starting from all ones shows whether the query call stored a size at all.
    u64 bytes = ~0ull;
    auto call = [&](cmd_id_node_t *node, u64 *query) {
      if (inverse)
        nodechip_batch2space_fix8b(kDataIn, kDataOut, kDataBuf, kDataBuf2, query, k.shape.data(), 4, in_mode,
                                   out_mode, block, k.pads.data(), nullptr, node);
      else
        nodechip_space2batch_fix8b(kDataIn, kDataOut, kDataBuf, query, k.shape.data(), 4, in_mode, out_mode, block,
                                   k.pads.data(), nullptr, node);
    };
    // The call with a query pointer must report exactly `buffer` bytes. The following call with
    // nullptr is the one whose output is checked.
    ASSERT_TRUE(rig.call([&](cmd_id_node_t *node) { call(node, &bytes); }));
    EXPECT_EQ(bytes, buffer);
    ASSERT_TRUE(rig.call([&](cmd_id_node_t *node) { call(node, nullptr); }));
    // A 4N result is read at its rounded-up length and converted back to plain order before the
    // comparison.
    const Bytes got = out_mode == k4N ? ref::from_4n(get<u8>(rig, kDataOut, out_bytes), on, out_len)
                                      : get<u8>(rig, kDataOut, want.size());
    EXPECT_TRUE(got == want);
    EXPECT_EQ(get<u8>(rig, kDataOut + out_bytes, 16), guard) << "written past the output";
    if (!inverse) {
      EXPECT_EQ(get<u8>(rig, kDataBuf + buffer, 16), guard) << "written past the buffer";
    }
  }
}

TEST(SpaceToBatch, EightBitBetweenStoreModes) {
  const int k1N = FW_STORE_MODE_1N, k4N = FW_STORE_MODE_4N;
  const BlockCase plain = {"", {3, 2, 4, 4}, 2, 2, {0, 0, 0, 0}};
  const BlockCase padded = {"", {3, 2, 3, 2}, 2, 2, {1, 0, 1, 1}};
  SCOPED_TRACE("space to batch");
  {
    SCOPED_TRACE("1N to 1N");
    // 1N to 1N with no remainder needs no buffer.
    check_blocks_fix8b(plain, false, k1N, k1N, 0);
  }
  {
    SCOPED_TRACE("4N to 4N");
    // 3 items round up to 4 in 4N, giving 4 * 2 * 4 * 4 = 128 bytes.
    check_blocks_fix8b(plain, false, k4N, k4N, 4 * 2 * 4 * 4);
  }
  {
    SCOPED_TRACE("4N to 1N, padded");
    // (3, 2, 3, 2) padded to (3, 2, 4, 4) yields 12 items of 2 x 2 x 2, so 96 bytes.
    check_blocks_fix8b(padded, false, k4N, k1N, 12 * 2 * 2 * 2);
  }
  {
    SCOPED_TRACE("1N to 4N, padded");
    check_blocks_fix8b(padded, false, k1N, k4N, 12 * 2 * 2 * 2);
  }
  // Rows and columns past the last whole block are left out. The image the
  // moves read may then be larger than the output: it goes to the buffer,
  // followed by the 4N input's 1N copy or the 1N result.
  const BlockCase rest_padded = {"", {5, 2, 3, 4}, 2, 2, {0, 0, 1, 0}};  // 3 x 5 padded: 1 x 2 blocks
  const BlockCase rest = {"", {3, 2, 5, 3}, 2, 2, {0, 0, 0, 0}};          // 5 x 3: 2 x 1 blocks
  // Each expected buffer is the sum of the images named in `what`. For example, 5 * 2 * 3 * 5 is
  // five items of the padded 3 x 5 image, and 20 * 2 * 1 * 2 is the 20-item result of 1 x 2
  // blocks.
  const struct {
    const char *what;
    BlockCase k;
    int in_mode, out_mode;
    u64 buffer;
  } rests[] = {
      {"1N to 1N", rest, k1N, k1N, 0},
      {"1N to 4N: the result", rest, k1N, k4N, 12 * 2 * 2 * 1},
      {"4N to 1N: the converted image", rest, k4N, k1N, 3 * 2 * 5 * 3},
      {"padded, 4N to 4N: the image, then the input's 1N copy", rest_padded, k4N, k4N, 5 * 2 * 3 * 5 + 5 * 2 * 3 * 4},
      {"padded, 1N to 4N: the image, then the result", rest_padded, k1N, k4N, 5 * 2 * 3 * 5 + 20 * 2 * 1 * 2},
      {"padded, 4N to 1N: the image, then the input's 1N copy", rest_padded, k4N, k1N, 5 * 2 * 3 * 5 + 5 * 2 * 3 * 4},
  };
  for (const auto &r : rests) {
    SCOPED_TRACE(std::string("remainders, ") + r.what);
    check_blocks_fix8b(r.k, false, r.in_mode, r.out_mode, r.buffer);
  }
}

TEST(BatchToSpace, EightBitBetweenStoreModes) {
  const int k1N = FW_STORE_MODE_1N, k4N = FW_STORE_MODE_4N;
  // (12, 2, 2, 2) by 2 x 2 restores (3, 2, 4, 4).
  const BlockCase whole = {"", {12, 2, 2, 2}, 2, 2, {0, 0, 0, 0}};
  const BlockCase cropped = {"", {8, 1, 3, 2}, 2, 2, {1, 1, 0, 1}};
  {
    SCOPED_TRACE("1N to 1N");
    check_blocks_fix8b(whole, true, k1N, k1N, 0);
  }
  {
    SCOPED_TRACE("1N to 1N, cropped");
    // 48 equals the cropped input's 8 * 1 * 3 * 2 bytes.
    check_blocks_fix8b(cropped, true, k1N, k1N, 48);
  }
  {
    SCOPED_TRACE("4N to 4N");
    // 128 equals the (3, 2, 4, 4) output with its 3 items rounded up to 4, and 96 equals the
    // input's 12 * 2 * 2 * 2 bytes.
    check_blocks_fix8b(whole, true, k4N, k4N, 4 * 2 * 4 * 4 + 96);
  }
  {
    SCOPED_TRACE("4N to 1N, cropped");
    check_blocks_fix8b(cropped, true, k4N, k1N, 48 + 48);
  }
  {
    SCOPED_TRACE("1N to 4N, cropped");
    check_blocks_fix8b(cropped, true, k1N, k4N, 96 + 48);
  }
  {
    SCOPED_TRACE("4N to 1N");
    check_blocks_fix8b(whole, true, k4N, k1N, 96 + 0 * 96);
  }
}

TEST(DepthToSpace, EveryLayoutBothWays) {
  // (1, 4, 1, 1) with block 2 x 2: channels 0-3 at (0, 0), (0, 1), (1, 0), (1, 1).
  {
    const std::vector<float> in = {10, 11, 12, 13};
    const int shape[4] = {1, 4, 1, 1}, block[2] = {2, 2};
    LayerRunner rig;
    rig.chip().ddr.store(kDataIn, in.data(), 16);
    // Input and output are both NCHW, the direction is depth to space, and the format is 0.
    ASSERT_TRUE(rig.call(
        [&](cmd_id_node_t *node) { nodechip_depth2space(kDataIn, kDataOut, shape, 4, block, 1, 1, 0, 0, node); }));
    std::vector<float> out(4);
    rig.chip().ddr.load(kDataOut, out.data(), 16);
    // With one input pixel, the 2 x 2 output in NCHW lists the four channels in order, so it
    // equals the input.
    EXPECT_EQ(out, in);
  }
  // Axis order from NCHW to NHWC, used for both the inputs and the expected outputs.
  const std::vector<int> to_nhwc = {0, 2, 3, 1};
  struct Case {
    Shape nchw;  // the input, logically
    int bh, bw, format;
  };
  // Formats 0, 4 and 3 select 4-, 2- and 1-byte elements below.
  const Case cases[] = {{{2, 12, 2, 3}, 2, 3, 0}, {{1, 8, 3, 2}, 2, 2, 3}, {{2, 4, 2, 1}, 1, 2, 4}};
  // Every case runs both directions and all four pairs of input and output layouts.
  for (const Case &k : cases)
    for (int inverse = 0; inverse < 2; inverse++)
      for (int in_nchw = 0; in_nchw < 2; in_nchw++)
        for (int out_nchw = 0; out_nchw < 2; out_nchw++) {
          SCOPED_TRACE(std::string(inverse ? "space to depth" : "depth to space") + (in_nchw ? " NCHW" : " NHWC") +
                       " to" + (out_nchw ? " NCHW" : " NHWC") + ", format " + std::to_string(k.format));
          const size_t size = k.format == 0 ? 4 : k.format == 4 ? 2 : 1;
          // Space to depth takes the depth-to-space output shape as its input.
          Shape logical = k.nchw;
          // Space to depth takes the depth-to-space output as its input; for example, (2, 12, 2,
          // 3) with block 2 x 3 becomes (2, 2, 4, 9).
          if (inverse) logical = {k.nchw[0], k.nchw[1] / (k.bh * k.bw), k.nchw[2] * k.bh, k.nchw[3] * k.bw};
          const Bytes nchw = pattern_bytes(ref::count_of(logical) * size, 4);
          const Bytes result = inverse ? ref::space_to_depth(nchw, logical, k.bh, k.bw, size)
                                       : ref::depth_to_space(nchw, logical, k.bh, k.bw, size);
          const Shape out_logical = inverse ? k.nchw
                                            : Shape{k.nchw[0], k.nchw[1] / (k.bh * k.bw), k.nchw[2] * k.bh,
                                                    k.nchw[3] * k.bw};
          // An NHWC input is the logical NCHW image permuted.
          const Bytes in = in_nchw ? nchw : ref::permute_axes(nchw, logical, to_nhwc, size);
          const Bytes want = out_nchw ? result : ref::permute_axes(result, out_logical, to_nhwc, size);
          // The shape passed to the call follows the input's layout, so NHWC moves c last.
          const Shape given = in_nchw ? logical : Shape{logical[0], logical[2], logical[3], logical[1]};
          const int block[2] = {k.bh, k.bw};
          on_each_seed([&](FirmwareRig &rig) { put<u8>(rig, kDataIn, in); },
                       [&](cmd_id_node_t *node) {
                         // The layout flags, the direction and the format follow the loop
                         // variables.
                         nodechip_depth2space(kDataIn, kDataOut, given.data(), 4, block, in_nchw, out_nchw, inverse,
                                              k.format, node);
                       },
                       [&](FirmwareRig &rig) { EXPECT_TRUE(get<u8>(rig, kDataOut, want.size()) == want); });
        }
}

// Reorg into depth of float words by the plain reference: each item flat.
Bytes reorg_rows_words(const Bytes &in, const Shape &shape, int s) {
  namespace ar = ref::arrange;
  // The bytes are copied into the arranged tensor whole, rearranged by rows with stride s, and
  // copied back at four bytes per element.
  ar::W4 x(shape[0], shape[1], shape[2], shape[3]);
  std::memcpy(x.v.data(), in.data(), in.size());
  const ar::W4 y = ar::reorg_rows(x, s);
  Bytes out(y.v.size() * 4);
  std::memcpy(out.data(), y.v.data(), out.size());
  return out;
}

TEST(Reorg, SpaceToDepthAndBack) {
  struct Case {
    const char *what;
    Shape shape;  // as the layer is given it
    int stride, reverse;
  };
  const Case cases[] = {
      {"into depth by 2, c 8", {2, 8, 2, 3}, 2, 0},
      {"back to space by 2, c 8", {2, 8, 2, 3}, 2, 1},
      {"into depth by 2, c 19", {3, 19, 4, 6}, 2, 0},
      {"into depth by 2, c 1", {1, 1, 4, 2}, 2, 0},
      {"into depth by 3, c 4, 9 not dividing h", {2, 4, 9, 6}, 3, 0},
      {"back to space by 2, c 19", {2, 19, 2, 3}, 2, 1},
      // 65538 block rows: more than one move's extent, in two channels.
      {"into depth by 2, block rows past a move's extent", {1, 1, 262152, 2}, 2, 0},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    const Shape &shape = k.shape;
    const Bytes in = pattern_bytes(ref::count_of(shape) * 4, 5);
    // Where the block divides c the item reads as c / s^2 channels of (s h, s w).
    const int st = k.stride;
    // For example, (2, 8, 2, 3) by 2 is read as (2, 2, 4, 6) and put through space to depth. c =
    // 19 by 2 and c = 4 by 3 are not divisible by s * s, so they go to the row reference instead.
    const Bytes want = k.reverse                    ? ref::depth_to_space(in, shape, st, st, 4)
                       : shape[1] % (st * st) == 0 ? ref::space_to_depth(in, {shape[0], shape[1] / (st * st), shape[2] * st, shape[3] * st}, st, st, 4)
                                                   : reorg_rows_words(in, shape, st);
    on_each_seed([&](FirmwareRig &rig) {
                   put<u8>(rig, kDataIn, in);
                   // The output and 64 bytes beyond it are preset, so any write past the output
                   // shows.
                   put<u8>(rig, kDataOut, Bytes(want.size() + 64, 0xee));
                 },
                 [&](cmd_id_node_t *node) {
                   nodechip_reorg_forward_v2(kDataIn, kDataOut, 0, shape.data(), 4, k.stride, k.stride, k.reverse,
                                             node);
                 },
                 [&](FirmwareRig &rig) {
                   EXPECT_TRUE(get<u8>(rig, kDataOut, want.size()) == want);
                   EXPECT_TRUE(get<u8>(rig, kDataOut + want.size(), 64) == Bytes(64, 0xee)) << "written past the output";
                 });
  }
  // Into depth where c h rows fill no whole blocks: refused before any move.
  const int part[4] = {8, 19, 6, 12};
  // 19 channels of 6 rows make 114 rows per item, and 114 is not a multiple of 2 * 2.
  expect_assert([&](cmd_id_node_t *n) { nodechip_reorg_forward_v2(kDataIn, kDataOut, 0, part, 4, 2, 2, 0, n); },
                "ASSERT_FS", "firmware/layers/", "nodechip_reorg_forward_v2", "whole_blocks",
                "reorg: 19 channels x 6 rows of an item fill no whole blocks of 2 x 2, or their view passes an int");
}

TEST(Reorg8Bit, PlacesItsImagesAndRefusesWhatPassesTheLane) {
  struct Case {
    const char *what;
    int in[4], out[4];
    reorg_fix8b_plan_t want;  // groups .. stores; the areas are checked apart
  };
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
  const u64 K = 1024;
  // groups is the item count over four, rounded up: 5 items give 2, and 1 or 4 items give 1.
  const Case cases[] = {
      // G = 2; 16 channels: one lane row of 32-element planes; 3 shifted copies.
      {"depth to space, five items", {5, 16, 3, 3}, {5, 4, 6, 6}, {2, 1, 2, 1, 0, 256, 512, 768, 64 * K, 128 * K, 1}},
      {"space to depth, 4 divides h", {5, 8, 4, 4}, {5, 32, 2, 2}, {2, 0, 2, 1, 4, 256, 256, 0, 0, 64 * K, 4}},
      {"space to depth, 4 does not divide 6", {1, 64, 6, 6}, {1, 256, 3, 3}, {1, 0, 2, 2, 4, 256, 512, 256, 64 * K, 128 * K, 128}},
      {"space to depth, runs of 2 over 3 channels", {1, 3, 2, 2}, {1, 12, 1, 1}, {1, 0, 2, 2, 4, 128, 128, 128, 64 * K, 128 * K, 8}},
      // Images of 256 KiB each end exactly at the lane's end.
      {"fills the lane", {4, 64, 256, 256}, {4, 256, 128, 128}, {1, 0, 2, 1, 4, 256 * K, 256 * K, 0, 0, 256 * K, 4}},
  };
#pragma GCC diagnostic pop
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    reorg_fix8b_plan_t p;
    // The plan is computed on its own, without running a layer.
    reorg_fix8b_plan_of(k.in, k.out, &p);
    EXPECT_EQ(p.groups, k.want.groups);
    EXPECT_EQ(p.depth_to_space, k.want.depth_to_space);
    EXPECT_EQ(p.stride, k.want.stride);
    EXPECT_EQ(p.k, k.want.k);
    EXPECT_EQ(p.reps, k.want.reps);
    EXPECT_EQ(p.in_size, k.want.in_size);
    EXPECT_EQ(p.out_size, k.want.out_size);
    EXPECT_EQ(p.buffer_bytes, k.want.buffer_bytes);
    EXPECT_EQ(p.bottom, k.want.bottom);
    EXPECT_EQ(p.top, k.want.top);
    EXPECT_EQ(p.stores, k.want.stores);
    // The three local areas are checked for validity rather than compared by value.
    EXPECT_TRUE(local_areas_valid(p.areas, 3));
  }
  // Eight items double the images of the last case: the output image passes the lane.
  const int big_in[4] = {8, 64, 256, 256}, big_out[4] = {8, 256, 128, 128};
  // The last case's top offset of 256 KiB plus its 256 KiB output reaches 1 << 19 exactly. With
  // eight items the output image doubles, so the sum passes the bound and the call must stop.
  expect_assert([&](cmd_id_node_t *n) { nodechip_reorg_forward_fix8b(kDataIn, kDataOut, big_in, big_out, 0, n); },
                "ASSERT", "firmware/layers/", "nodechip_reorg_forward_fix8b",
                "top_local_offset + top_local_tsize <= (1<<19)", "none.");
}

// 4N data moves as 32-bit words, so the reference rearranges words, group by group.
TEST(Reorg8Bit, RearrangesFourNWordsBothWays) {
  namespace ar = ref::arrange;
  struct Case {
    const char *what;
    int in[4], out[4];
  };
  const Case cases[] = {
      {"depth to space, five items", {5, 16, 3, 3}, {5, 4, 6, 6}},
      {"depth to space, four items", {4, 20, 3, 5}, {4, 5, 6, 10}},
      {"space to depth, five items", {5, 8, 8, 8}, {5, 32, 4, 4}},
      {"space to depth, two lane rows", {2, 128, 8, 4}, {2, 512, 4, 2}},
      {"space to depth, 4 does not divide h", {1, 64, 6, 6}, {1, 256, 3, 3}},
      {"space to depth, 4 does not divide h, six items", {6, 8, 6, 10}, {6, 32, 3, 5}},
      // 4 not dividing c, 4 dividing h: each group's rows stay in its channel.
      {"space to depth, c 19", {5, 19, 4, 6}, {5, 76, 2, 3}},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    // Four items share one group, so 5 items give 2 groups.
    const int G = (k.in[0] + 3) / 4;
    ar::W4 in(G, k.in[1], k.in[2], k.in[3]);
    // Each word's value comes from its index, so a misplaced word shows in the comparison.
    for (size_t i = 0; i < in.v.size(); i++) in.v[i] = 0x01000193u * (u32)(i + 1);
    ar::W4 want(G, k.out[1], k.out[2], k.out[3]);
    for (int g = 0; g < G; g++) {
      // Each group is cut out as a single item, rearranged alone, and written back at its own
      // group position.
      ar::W4 one(1, in.c, in.h, in.w);
      std::copy(in.v.begin() + (long)g * (long)one.v.size(), in.v.begin() + (long)(g + 1) * (long)one.v.size(),
                one.v.begin());
      // Fewer output channels means depth to space with block out h / in h; for example, 3 to 6
      // gives 2. Otherwise rows are reorganised with stride in h / out h.
      const ar::W4 r = k.out[1] < k.in[1] ? ar::depth_to_space(one, k.out[2] / k.in[2])
                                          : ar::reorg_rows(one, k.in[2] / k.out[2]);
      std::copy(r.v.begin(), r.v.end(), want.v.begin() + (long)g * (long)r.v.size());
    }
    // The words are stored directly as the 4N image.
    on_each_seed([&](FirmwareRig &rig) { rig.chip().ddr.store(kDataIn, in.v.data(), in.v.size() * 4); },
                 [&](cmd_id_node_t *node) { nodechip_reorg_forward_fix8b(kDataIn, kDataOut, k.in, k.out, 0, node); },
                 [&](FirmwareRig &rig) {
                   std::vector<u32> got(want.v.size());
                   rig.chip().ddr.load(kDataOut, got.data(), got.size() * 4);
                   EXPECT_TRUE(got == want.v);
                 });
  }
}

// When k does not divide c, the last lane row of each group holds fewer than k
// channels: its store stops at the group's end instead of overwriting the next
// group's first channel (or writing past the output). Channels 0 and 1 of each
// group come from lane 0 alone, so they match those of a four-channel input
// whose first three channels are the same.
TEST(Reorg8Bit, ShortLastRunStaysInsideItsGroup) {
  // Per channel there are 3 x 3 output elements and 6 x 6 input elements.
  const int plane = 9, rows = 36;  // out 3 x 3, in 6 x 6; k = 2
  // Runs a single item of c channels, checks that nothing is written past the output, and returns
  // the output words.
  auto run = [&](uint64_t seed, int c) {
    LayerRunner rig(deferred(seed));
    // Input words count up from 1, one word per element.
    std::vector<u32> in((size_t)c * rows);
    for (size_t i = 0; i < in.size(); i++) in[i] = (u32)i + 1;
    rig.chip().ddr.store(kDataIn, in.data(), in.size() * 4);
    const std::vector<u32> canary(64, 0xdeadbeefu);
    // The output totals the same c * 36 words as the input, so the canary starts right after them.
    const u64 end = kDataOut + (u64)c * rows * 4;
    rig.chip().ddr.store(end, canary.data(), canary.size() * 4);
    // Each input channel becomes four output channels at half the height and width.
    const int in_shape[4] = {1, c, 6, 6}, out_shape[4] = {1, 4 * c, 3, 3};
    EXPECT_TRUE(rig.call(
        [&](cmd_id_node_t *node) { nodechip_reorg_forward_fix8b(kDataIn, kDataOut, in_shape, out_shape, 0, node); }));
    std::vector<u32> after(canary.size()), out((size_t)c * rows);
    rig.chip().ddr.load(end, after.data(), after.size() * 4);
    EXPECT_TRUE(after == canary) << c << " channels: written past the output";
    rig.chip().ddr.load(kDataOut, out.data(), out.size() * 4);
    return out;
  };
  for (uint64_t seed : deferred_seeds()) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    // For each of the four j blocks, output channel 3j + ch of the three-channel run must equal
    // channel 4j + ch of the four-channel run, for ch 0 and 1.
    const std::vector<u32> three = run(seed, 3), four = run(seed, 4);
    for (int j = 0; j < 4; j++)
      for (int ch = 0; ch < 2; ch++)
        for (int e = 0; e < plane; e++)
          ASSERT_EQ(three[(size_t)(3 * j + ch) * plane + e], four[(size_t)(4 * j + ch) * plane + e])
              << "group " << j << ", channel " << ch << ", element " << e;
  }
}

TEST(Reshape, FourNToOneN) {
  const int n = 6, c = 3, h = 2, w = 5;
  const size_t len = size_t(c) * h * w;
  const Bytes plain = pattern_bytes(n * len, 6);
  // Six items in 4N span two groups of four, and converted to 1N they must equal the plain image.
  const Bytes four = ref::to_4n(plain, n, len, 0x99);
  // The last two store modes are 2 for the 4N input and 0 for the 1N output, which the reshape
  // checks below require.
  on_each_seed(
      [&](FirmwareRig &rig) { put<u8>(rig, kDataIn, four); },
      [&](cmd_id_node_t *node) { nodechip_reshape_fix8b(kDataIn, kDataOut, n, c, h, w, 9, 9, 9, 9, 2, 0, node); },
      [&](FirmwareRig &rig) {
        EXPECT_EQ(rig.chip().engines.gdma.commands().size(), 2u) << "4 items, then 2";
        EXPECT_TRUE(get<u8>(rig, kDataOut, plain.size()) == plain);
      });
}

TEST(Rearrange, BlockChecksFail) {
  const int shape[4] = {4, 1, 2, 2}, block[2] = {2, 2}, none[4] = {0, 0, 0, 0};
  struct Bad {
    const char *kind, *function, *condition;
    std::function<void(cmd_id_node_t *)> call;
    // A check that carries no message reports "none.".
    const char *info = "none.";
  };
  // Each entry breaks one precondition: a wrong rank, the same address for input and output, store
  // mode 1, or a reshape whose store modes are not 2 in and 0 out.
  const Bad cases[] = {
      {"ASSERT_FS", "nodechip_space2batch", "input_dim == 4",
       [&](cmd_id_node_t *n) { nodechip_space2batch(kDataIn, kDataOut, kDataBuf, shape, 3, block, none, nullptr, n); }},
      {"ASSERT_FS", "nodechip_batch2space", "input_dim == 4",
       [&](cmd_id_node_t *n) { nodechip_batch2space(kDataIn, kDataOut, kDataBuf, shape, 5, block, none, nullptr, n); }},
      {"ASSERT", "nodechip_space2batch_fix8b", "input_dim == 4",
       [&](cmd_id_node_t *n) {
         // A rank of 3 is refused, and the message names the rank that was given.
         nodechip_space2batch_fix8b(kDataIn, kDataOut, kDataBuf, nullptr, shape, 3, 0, 0, block, none, nullptr, n);
       },
       "input_dim = 3, must be 4"},
      {"ASSERT", "nodechip_space2batch_fix8b", "input_addr != output_addr",
       [&](cmd_id_node_t *n) {
         nodechip_space2batch_fix8b(kDataIn, kDataIn, kDataBuf, nullptr, shape, 4, 0, 0, block, none, nullptr, n);
       }},
      {"ASSERT", "nodechip_batch2space_fix8b", "in_store_mode != FW_STORE_MODE_2N",
       [&](cmd_id_node_t *n) {
         // Store mode 1 is refused; only 0 and 2 pass, for the input here and for the output in
         // the next case.
         nodechip_batch2space_fix8b(kDataIn, kDataOut, kDataBuf, kDataBuf2, nullptr, shape, 4, 1, 0, block, none,
                                    nullptr, n);
       },
       "in_store_mode = 1, must be 0 (1N) or 2 (4N)"},
      {"ASSERT", "nodechip_batch2space_fix8b", "out_store_mode != FW_STORE_MODE_2N",
       [&](cmd_id_node_t *n) {
         nodechip_batch2space_fix8b(kDataIn, kDataOut, kDataBuf, kDataBuf2, nullptr, shape, 4, 0, 1, block, none,
                                    nullptr, n);
       },
       "out_store_mode = 1, must be 0 (1N) or 2 (4N)"},
      {"ASSERT", "nodechip_batch2space_fix8b", "input_addr != output_addr",
       [&](cmd_id_node_t *n) {
         nodechip_batch2space_fix8b(kDataIn, kDataIn, kDataBuf, kDataBuf2, nullptr, shape, 4, 0, 0, block, none,
                                    nullptr, n);
       }},
      {"ASSERT_FS", "nodechip_depth2space", "input_dims == 4",
       [&](cmd_id_node_t *n) { nodechip_depth2space(kDataIn, kDataOut, shape, 3, block, 1, 1, 0, 0, n); }},
      {"ASSERT_FS", "nodechip_reorg_forward_v2", "bottom_dims == 4",
       [&](cmd_id_node_t *n) { nodechip_reorg_forward_v2(kDataIn, kDataOut, 0, shape, 3, 2, 2, 0, n); }},
      {"ASSERT_FS", "nodechip_reshape_fix8b", "in_tensor_global_store_mode==2",
       [&](cmd_id_node_t *n) { nodechip_reshape_fix8b(kDataIn, kDataOut, 4, 1, 1, 1, 0, 0, 0, 0, 0, 0, n); }},
      {"ASSERT_FS", "nodechip_reshape_fix8b", "out_tensor_global_store_mode==0",
       [&](cmd_id_node_t *n) { nodechip_reshape_fix8b(kDataIn, kDataOut, 4, 1, 1, 1, 0, 0, 0, 0, 2, 2, n); }},
  };
  for (const Bad &b : cases) {
    SCOPED_TRACE(std::string(b.function) + ": " + b.condition);
    expect_assert(b.call, b.kind, "firmware/layers/", b.function, b.condition, b.info);
  }
}

}  // namespace
}  // namespace zv::test
