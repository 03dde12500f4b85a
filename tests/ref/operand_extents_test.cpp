// Hand-computed extents for the operand-extent reference.
#include "ref/operand_extents.h"

#include <gtest/gtest.h>

#include "ref/permute_ref.h"

using namespace zv::ref::extents;

// The expected sizes round the item count up to the layout's group. For example, 5 items in 4N
// take 8 slots, so 8 × 12 × 1 = 96, and 3 items in 2N take 4 slots, so 4 × 10 × 2 = 80. 1N stays
// plain: 3 × 10 × 4 = 120.
TEST(StoredBytes, Layouts) {
  struct Case {
    const char *what;
    i64 n, items, elem;
    int mode;
    u64 bytes;
  };
  const Case cases[] = {
      {"1N float", 3, 10, 4, k1N, 120},
      {"4N, five items take two groups", 5, 12, 1, k4N, 96},
      {"4N, a full group", 4, 7, 1, k4N, 28},
      {"2N, three 16-bit items take two pairs", 3, 10, 2, k2N, 80},
      {"no items", 0, 10, 1, k4N, 0},
  };
  for (const Case &k : cases) {
    // All cases share one EXPECT line, so the trace labels a failure with the case's text.
    SCOPED_TRACE(k.what);
    EXPECT_EQ(stored_bytes(k.n, k.items, k.elem, k.mode), k.bytes);
  }
}

// This checks the extent formula against the packer itself. A vector of n × len bytes packed by
// to_4n must be exactly as long as stored_bytes says; for example, n = 5 and len = 6 give two
// groups, 8 × 6 = 48.
TEST(StoredBytes, FourNMatchesThePackedImage) {
  for (int n : {1, 3, 4, 5, 9})
    for (size_t len : {1u, 6u}) {
      // The fill value 7 does not matter; only the packed length is compared.
      std::vector<std::uint8_t> one(size_t(n) * len, 7);
      EXPECT_EQ(zv::ref::to_4n(one, n, len).size(), stored_bytes(n, i64(len), 1, k4N)) << n << " x " << len;
    }
}

// Each case gives view extents and an axis order, and expects the number of rotations the
// permutation breaks into. The identity needs none. When the only exchanged axis has extent 1,
// nothing moves, so (1, 0, 2) on (1, 1, 4) expects 0 instead of 2.
TEST(RotationSteps, Decomposition) {
  struct Case {
    const char *what;
    std::vector<i64> view;
    std::vector<int> order;
    int steps;
  };
  const Case cases[] = {
      {"identity", {2, 3, 4}, {0, 1, 2}, 0},
      {"2-D", {3, 5}, {1, 0}, 1},
      {"(1, 0, 2): two rotations", {2, 3, 4}, {1, 0, 2}, 2},
      {"(0, 2, 1): one", {2, 3, 4}, {0, 2, 1}, 1},
      {"(2, 0, 1): one", {2, 3, 4}, {2, 0, 1}, 1},
      {"exchanging an axis of extent 1 moves nothing", {1, 1, 4}, {1, 0, 2}, 0},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    EXPECT_EQ(rotation_steps(k.view.data(), k.order.data(), int(k.view.size())), k.steps);
  }
}

// The fields are shape, axis order, dimension count, input layout and output layout. In the first
// case the 1N input is 4 × 5 × 3 = 60 bytes. The output (5,4,3) in 4N pads 5 items to 8, giving 8
// × 12 = 96, and the buffer matches it. In the second case, 5 items in 4N give 96 input bytes,
// while the 3 output items fit one group: 4 × 20 = 80.
TEST(TransposeExtents, EightBit) {
  struct Case {
    const char *what;
    TransposeFix8bFields f;
    u64 input, output, buffer;
  };
  const Case cases[] = {
      {"(4,5,3) (1,0,2) 1N to 4N: output (5,4,3) in two groups", {{4, 5, 3}, {1, 0, 2}, 3, k1N, k4N}, 60, 96, 96},
      {"(5,3,4) (1,0,2) 4N to 4N: batch moves, output (3,5,4) one group", {{5, 3, 4}, {1, 0, 2}, 3, k4N, k4N}, 96, 80, 80},
      {"identity 1N: a copy, no buffer", {{2, 3}, {0, 1}, 2, k1N, k1N}, 6, 6, 0},
      {"2-D 1N: one rotation into the output", {{3, 5}, {1, 0}, 2, k1N, k1N}, 15, 15, 0},
      {"2-D 1N to 4N: the rotation goes through the buffer", {{3, 5}, {1, 0}, 2, k1N, k4N}, 15, 24, 24},
      {"4N batch kept first: one rotation of words", {{6, 2, 3}, {0, 2, 1}, 3, k4N, k4N}, 48, 48, 0},
      {"4N to 1N, batch kept: the buffer holds the words", {{6, 2, 3}, {0, 2, 1}, 3, k4N, k1N}, 48, 36, 48},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    // In the 4N to 1N case, the packed (6,2,3) input is 8 × 6 = 48 bytes and the plain output is
    // 36. The buffer is sized to the packed words, 48, not to the output.
    const TransposeExtents e = transpose_fix8b_extents(k.f);
    EXPECT_EQ(e.input, k.input);
    EXPECT_EQ(e.output, k.output);
    EXPECT_EQ(e.buffer, k.buffer);
  }
}

// An element size follows the dimension count. Float (2,3,4) is 24 × 4 = 96 bytes. Among the float
// cases, a buffer is expected only where two rotations are needed. The 4N case that moves the
// batch expects a (3,5,2) output in one group, 4 × 10 = 40, and a buffer the size of the 48-byte
// packed input.
TEST(TransposeExtents, AnyElementSize) {
  struct Case {
    const char *what;
    TransposeFields f;
    u64 input, output, buffer;
  };
  const Case cases[] = {
      {"float (2,3,4) (1,0,2): two rotations", {{2, 3, 4}, {1, 0, 2}, 3, 4, k1N}, 96, 96, 96},
      {"float 2-D: one rotation", {{3, 5}, {1, 0}, 2, 4, k1N}, 60, 60, 0},
      {"16-bit identity", {{3, 5}, {0, 1}, 2, 2, k1N}, 30, 30, 0},
      {"4N bytes, batch kept: one rotation of words", {{8, 3, 2}, {0, 2, 1}, 3, 1, k4N}, 48, 48, 0},
      {"4N bytes, batch moves: unpacked, buffer the tensor", {{5, 3, 2}, {1, 0, 2}, 3, 1, k4N}, 48, 40, 48},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    const TransposeExtents e = transpose_extents(k.f);
    EXPECT_EQ(e.input, k.input);
    EXPECT_EQ(e.output, k.output);
    EXPECT_EQ(e.buffer, k.buffer);
  }
}

TEST(SortPerDimExtents, FloatAndEightBit) {
  struct Case {
    const char *what;
    SortPerDimFields f;
    SortPerDimExtents e;
  };
  // Each expected extent struct is brace-initialised in the member order of SortPerDimExtents, so
  // each value lines up with the field compared in the loop.
  const Case cases[] = {
      {"float along the last axis: no turn", {{2, 3, 4}, 3, 2, 4}, {96, 96, 96, 0, 0, 96}},
      {"float along axis 0: turned through the first buffer", {{2, 3, 4}, 3, 0, 4}, {96, 96, 96, 96, 0, 96}},
      {"8-bit: values keep one byte each", {{2, 3, 4}, 3, 1, 1}, {24, 96, 24, 96, 96, 96}},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    const SortPerDimExtents e = sort_per_dim_extents(k.f);
    EXPECT_EQ(e.input, k.e.input);
    EXPECT_EQ(e.index_out, k.e.index_out);
    EXPECT_EQ(e.value_out, k.e.value_out);
    EXPECT_EQ(e.buffer, k.e.buffer);
    EXPECT_EQ(e.buffer2, k.e.buffer2);
    EXPECT_EQ(e.buffer3, k.e.buffer3);
  }
}

// The fields are the shape and dimension count; found is the number of hits and addr a buffer
// address. For 4 hits at 0x1000, the test expects 32 output bytes, 4 count bytes and 16 index
// bytes. At 0x1004 the next 512-byte boundary is 0x1200, 508 bytes on, so the index extent grows
// to 508 + 16. With no hits, everything written is 0.
TEST(WhereExtents, CountsAndAlignment) {
  struct Case {
    const char *what;
    WhereFields f;
    i64 found;
    u64 addr;
    u64 output, count, index_buffer;
  };
  const Case cases[] = {
      {"aligned buffer", {{2, 3}, 2}, 4, 0x1000, 32, 4, 16},
      {"unaligned buffer: the chunk lands past the next 512 bytes", {{2, 3}, 2}, 4, 0x1004, 32, 4, 508 + 16},
      {"nothing found: nothing written", {{2, 3}, 2}, 0, 0x1004, 0, 0, 0},
      {"found spans chunks: all indices from the address", {{3, 100000}, 2}, 300000, 0x1000, 2400000, 4, 1200000},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    const WhereExtents e = where_extents(k.f, k.found, k.addr);
    // The input extent is not tabulated because it is always the element count times 4, for
    // example 2 × 3 × 4 = 24.
    EXPECT_EQ(e.input, u64(product(k.f.shape, 0, k.f.dims) * 4));
    EXPECT_EQ(e.output, k.output);
    EXPECT_EQ(e.count, k.count);
    EXPECT_EQ(e.index_buffer, k.index_buffer);
  }
  // One past 64 × 0xffc0 still yields 64 × 0xffc0. Below that value, 300000 yields 300000 / 64 =
  // 4687 (truncated) times 64, which is 299968.
  EXPECT_EQ(where_largest_chunk(64 * 0xffc0 + 1), 64 * 0xffc0);
  EXPECT_EQ(where_largest_chunk(300000), 64 * 4687);  // 64 rows of 300000 / 64
}

TEST(SortTestExtents, WorkAreas) {
  // A second field of 2 expects a separate 132-byte work area. A second field of 0 expects none,
  // and the key array grows to 92, the size of w4 in the first layout.
  const SortTestExtents fixed = sort_test_extents({1, 2, 10, 3});
  EXPECT_EQ(fixed.w2, 40u);
  EXPECT_EQ(fixed.w3, 80u);
  EXPECT_EQ(fixed.w4, 92u);
  EXPECT_EQ(fixed.work, 132u);
  EXPECT_EQ(fixed.key_array, 40u);
  EXPECT_EQ(fixed.keys_out, 40u);
  // In place the sorted indices and keys follow the caller's key array.
  const SortTestExtents in_place = sort_test_extents({1, 0, 10, 3});
  EXPECT_EQ(in_place.key_array, 92u);
  EXPECT_EQ(in_place.index_array, 40u);
  EXPECT_EQ(in_place.work, 0u);
}

// The fields start with a format code and end with width 4 and height 6, so Y is 24 bytes. 4:2:0
// quarters each chroma plane to 6 and 4:2:2 halves it to 12. The NV formats keep a single chroma
// plane in u, with v at 0. The outputs of 72 and 288 are 24 pixels × 3 channels at one byte and at
// four bytes.
TEST(Yuv2RgbExtents, Formats) {
  struct Case {
    const char *what;
    Yuv2RgbFields f;
    u64 y, u, v, output;
  };
  const Case cases[] = {
      {"4:2:0 planar to bytes", {0, 1, 1, 4, 6}, 24, 6, 6, 72},
      {"4:2:2 planar to floats", {1, 0, 1, 4, 6}, 24, 12, 12, 288},
      {"NV12: one chroma plane of h/2 rows", {3, 0, 1, 4, 6}, 24, 12, 0, 288},
      {"NV61: one chroma plane of h rows, packed output", {6, 2, 3, 4, 6}, 24, 24, 0, 288},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    const Yuv2RgbExtents e = yuv2rgb_extents(k.f);
    EXPECT_EQ(e.y, k.y);
    EXPECT_EQ(e.u, k.u);
    EXPECT_EQ(e.v, k.v);
    EXPECT_EQ(e.output, k.output);
  }
}

// The fields are shape, repeat counts, dimension count and the two layouts. Tiling (2,3) by (1,2)
// grows 6 bytes to 12. Tiling by (2,2) gives 24 bytes and a 12-byte buffer, which is 24 divided by
// the largest factor, 2. In 4N, (5,2) reads 8 × 2 = 16 bytes, and repeating the batch to 10 items
// uses 12 slots: 12 × 2 = 24.
TEST(TileFix8bExtents, LayoutsAndFolding) {
  struct Case {
    const char *what;
    TileFix8bFields f;
    u64 input, output, buffer;
  };
  const Case cases[] = {
      {"one tiled axis: no buffer", {{2, 3}, {1, 2}, 2, k1N, k1N}, 6, 12, 0},
      {"two tiled axes: output / largest coefficient", {{2, 3}, {2, 2}, 2, k1N, k1N}, 6, 24, 12},
      {"4N kept: one tiled axis", {{5, 2}, {1, 3}, 2, k4N, k4N}, 16, 48, 0},
      {"4N batch tiled: unpacked, output staged", {{5, 2}, {2, 1}, 2, k4N, k4N}, 16, 24, 24},
      {"five axes, only axis 2 tiled", {{1, 1, 2, 3, 4}, {1, 1, 2, 1, 1}, 5, k1N, k1N}, 24, 48, 0},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    const TileExtents e = tile_fix8b_extents(k.f);
    EXPECT_TRUE(e.foldable);
    EXPECT_EQ(e.input, k.input);
    EXPECT_EQ(e.output, k.output);
    EXPECT_EQ(e.buffer, k.buffer);
  }
  // tile_fold4 writes four extents into s and four repeats into t. It returns false when two axes
  // are tiled. With only the last axis tiled, it merges axes 3 and 4 into 3 × 4 = 12 with a repeat
  // of 3.
  i64 s[4], t[4];
  const int shape[] = {1, 1, 2, 3, 4}, both[] = {1, 1, 2, 2, 1};
  EXPECT_FALSE(tile_fold4(shape, both, 5, s, t));
  const int last[] = {1, 1, 1, 1, 3};
  ASSERT_TRUE(tile_fold4(shape, last, 5, s, t));
  EXPECT_EQ(s[2], 2);
  EXPECT_EQ(s[3], 12);
  EXPECT_EQ(t[3], 3);
}

TEST(RearrangeExtents, SpaceToBatchAndBack) {
  struct Case {
    const char *what;
    RearrangeExtents got, want;
  };
  // Each case computes its extents in the initializer, next to the expected input, output and two
  // buffer sizes. Padding a 4 × 4 plane by one on every side gives 6 × 6 = 36. Cropping the
  // rebuilt 4 × 4 by {1,0,0,1} leaves 3 × 3 = 9, and in 4N that single item takes a group of four:
  // 36.
  const Case cases[] = {
      {"space to batch, plain", space2batch_fix8b_extents({{1, 1, 4, 4}, k1N, k1N, {2, 2}, {0, 0, 0, 0}}), {16, 16, 0, 0}},
      {"space to batch into 4N", space2batch_fix8b_extents({{1, 1, 4, 4}, k1N, k4N, {2, 2}, {0, 0, 0, 0}}), {16, 16, 16, 0}},
      {"space to batch padded to 6 x 6", space2batch_fix8b_extents({{1, 1, 4, 4}, k1N, k1N, {2, 2}, {1, 1, 1, 1}}), {16, 36, 36, 0}},
      {"batch to space, plain", batch2space_fix8b_extents({{4, 1, 2, 2}, k1N, k1N, {2, 2}, {0, 0, 0, 0}}), {16, 16, 0, 0}},
      {"batch to space cropped", batch2space_fix8b_extents({{4, 1, 2, 2}, k1N, k1N, {2, 2}, {1, 0, 0, 1}}), {16, 9, 16, 0}},
      {"batch to space cropped into 4N", batch2space_fix8b_extents({{4, 1, 2, 2}, k1N, k4N, {2, 2}, {1, 0, 0, 1}}), {16, 36, 64, 16}},
      {"batch to space from 4N", batch2space_fix8b_extents({{4, 1, 2, 2}, k4N, k1N, {2, 2}, {0, 0, 0, 0}}), {16, 16, 16, 0}},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    EXPECT_EQ(k.got.input, k.want.input);
    EXPECT_EQ(k.got.output, k.want.output);
    EXPECT_EQ(k.got.buffer, k.want.buffer);
    EXPECT_EQ(k.got.buffer2, k.want.buffer2);
  }
}

TEST(SplitFix8bExtents, Buffers) {
  // Splitting a 4N batch of 5 into 2 and 3 items gives two outputs of one group each, 4 × 2 = 8
  // bytes, from a 16-byte input.
  const SplitExtents batch = split_fix8b_extents({{5, 2, 1, 1}, 4, k4N, k4N, 0, {2, 3}, 2});
  EXPECT_EQ(batch.input, 16u);
  EXPECT_EQ(batch.outputs, (std::vector<u64>{8, 8}));
  EXPECT_EQ(batch.buffer, 16u);
  EXPECT_EQ(batch.buffer2, 6u);
  // A single size of 2 on an axis of 4 gives two outputs. Each output's 3 items pad to one group
  // of four in 4N: 4 × 2 = 8.
  const SplitExtents equal = split_fix8b_extents({{3, 4}, 2, k1N, k4N, 1, {2}, 1});
  EXPECT_EQ(equal.outputs, (std::vector<u64>{8, 8}));
  EXPECT_EQ(equal.buffer, 6u);
  EXPECT_EQ(equal.buffer2, 0u);
}

// Selecting rows 1 to 5 with step 2 takes items 1 and 3, so o0 is 2. A fifth field of 1 ignores
// begin 3 on axis 0 and takes rows 0, 2 and 4. An end of -1 stops before the last row, which again
// gives 2 items. Up to four items in 4N fit one group: 4 × 4 = 16.
TEST(StrideSliceFix8bExtents, MasksAndBuffers) {
  struct Case {
    const char *what;
    StrideSliceFix8bFields f;
    i64 o0;
    u64 output, buffer, buffer2;
  };
  const Case cases[] = {
      {"4N batch sliced", {{5, 4}, 2, k4N, k4N, 0, 0, {1, 0}, {5, 4}, {2, 1}}, 2, 16, 32, 16},
      {"begin mask", {{5, 4}, 2, k4N, k4N, 1, 0, {3, 0}, {5, 4}, {2, 1}}, 3, 16, 32, 16},
      {"negative end", {{5, 4}, 2, k1N, k1N, 0, 0, {1, 0}, {-1, 4}, {2, 1}}, 2, 8, 0, 0},
      {"1N to 4N staged", {{5, 4}, 2, k1N, k4N, 0, 0, {0, 1}, {5, 3}, {1, 1}}, 5, 16, 10, 0},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    const StrideSliceExtents e = stride_slice_fix8b_extents(k.f);
    EXPECT_EQ(e.out_shape[0], k.o0);
    EXPECT_EQ(e.output, k.output);
    EXPECT_EQ(e.buffer, k.buffer);
    EXPECT_EQ(e.buffer2, k.buffer2);
  }
}

// The buffers are summed and expected to be 0 wherever no staging is expected. Of the three
// layouts, only padding along the batch axis expects a buffer.
TEST(PadFix8bExtents, Layouts) {
  const PadExtents plain = pad_fix8b_extents({0, 0, 1, 1, 2, 2, {{0, 0}, {0, 0}, {1, 1}, {0, 0}}});
  EXPECT_EQ(plain.output, 8u);
  EXPECT_EQ(plain.buffer + plain.buffer2, 0u);
  const PadExtents groups = pad_fix8b_extents({1, 1, 1, 1, 2, 2, {{0, 0}, {0, 0}, {1, 1}, {1, 1}}});
  EXPECT_EQ(groups.input, 16u);
  EXPECT_EQ(groups.output, 64u);
  EXPECT_EQ(groups.buffer + groups.buffer2, 0u);
  const PadExtents batch = pad_fix8b_extents({1, 0, 1, 1, 2, 2, {{0, 1}, {0, 0}, {0, 0}, {0, 0}}});
  EXPECT_EQ(batch.output, 8u);
  EXPECT_EQ(batch.buffer, 4u);
  EXPECT_EQ(batch.buffer2, 0u);
}

TEST(NetworkTensors, PackedAndPlain) {
  EXPECT_EQ(conv_fix16b_input_bytes(3, 2, 2, 2), 32u);    // one group of four
  EXPECT_EQ(conv_fix16b_output_bytes(3, 2, 1, 2), 32u);   // two pairs, upper half padding
  // The plain 8-bit (5,3,2) tensor is 30 bytes. Packed, its 5 items round up to 8, so 8 × 6 = 48.
  // The same rounding appears with a further factor of 2 in local_8bit_store_bytes: 60 unpacked,
  // 96 packed.
  const int shape[] = {5, 3, 2};
  EXPECT_EQ(net_8bit_plain_bytes(shape, 3), 30u);
  EXPECT_EQ(net_8bit_packed_bytes(shape, 3), 48u);
  EXPECT_EQ(local_8bit_store_bytes(5, 3, 2, 2, false), 60u);
  EXPECT_EQ(local_8bit_store_bytes(5, 3, 2, 2, true), 96u);
}

TEST(TileExtents, Float) {
  const TileExtents one = tile_extents({{2, 3}, {1, 2}, 2, 4, 4});
  EXPECT_EQ(one.input, 24u);
  EXPECT_EQ(one.output, 48u);
  EXPECT_EQ(one.buffer, 0u);
  // Float (2,3) tiled by (2,3) grows from 24 bytes to 6 × 6 × 4 = 144 bytes.
  const TileExtents two = tile_extents({{2, 3}, {2, 3}, 2, 4, 4});
  EXPECT_EQ(two.output, 144u);
  EXPECT_EQ(two.buffer, 48u);  // the first step (x2) before the x3 step
}

TEST(UnfoldExtents, Windows) {
  const UnfoldExtents flat = unfold_extents({1, {10}, 0, 4, 3});
  EXPECT_EQ(flat.windows, 3);
  EXPECT_EQ(flat.output, 48u);
  EXPECT_EQ(flat.buffer, 0u);
  const UnfoldExtents rows = unfold_extents({2, {2, 10}, 1, 4, 3});
  EXPECT_EQ(rows.output, 96u);
  EXPECT_EQ(rows.buffer, 192u);
}

TEST(SelectionExtents, FilterIndexMaskedArg) {
  // The input holds 4 × 1 × 2 × 3 = 24 floats, or 96 bytes. With 2 kept, the output is 2 × 6 × 4 =
  // 48 bytes.
  const FilterExtents filter = filter_extents({4, 1, 2, 3}, 2);
  EXPECT_EQ(filter.input, 96u);
  EXPECT_EQ(filter.flags, 16u);
  EXPECT_EQ(filter.output, 48u);
  EXPECT_EQ(filter.flag_buffer, 16u);

  struct IndexCase {
    const char *what;
    IndexSelectFields f;
    u64 output, buffer, buffer2;
  };
  // The fields are index count, element size, shape, dimension count and axis. Selecting 4 of
  // (5,3) along axis 0 gives 4 × 3 × 4 = 48 bytes. Along axis 1 it gives 5 × 4 × 4 = 80, and the
  // first buffer is the whole 60-byte input. In the 8-bit case, 2 columns of 5 rows give 10 bytes.
  const IndexCase index_cases[] = {
      {"axis 0: straight into the output", {4, 4, {5, 3}, 2, 0}, 48, 0, 0},
      {"axis 1: turned through both buffers", {4, 4, {5, 3}, 2, 1}, 80, 60, 80},
      {"axis -1 behind extents of 1 counts as first", {4, 4, {1, 1, 6}, 3, -1}, 16, 0, 0},
      {"8-bit bytes", {2, 1, {5, 3}, 2, 1}, 10, 15, 10},
  };
  for (const IndexCase &k : index_cases) {
    SCOPED_TRACE(k.what);
    const IndexSelectExtents e = index_select_extents(k.f);
    EXPECT_EQ(e.index, u64(k.f.index_num) * 4);
    EXPECT_EQ(e.index_scratch, u64(k.f.index_num) * 4);
    EXPECT_EQ(e.output, k.output);
    EXPECT_EQ(e.buffer, k.buffer);
    EXPECT_EQ(e.buffer2, k.buffer2);
  }

  // Six float sources take 24 bytes and the mask takes one byte each, 6. Two selected values give
  // 8 destination bytes.
  const MaskedSelectExtents masked = masked_select_extents({{2, 3}, 2, 4, 1}, 2);
  EXPECT_EQ(masked.src, 24u);
  EXPECT_EQ(masked.mask, 6u);
  EXPECT_EQ(masked.dst, 8u);
  EXPECT_EQ(masked.buffer, 8u);

  // The 4N input of 5 items pads to 8, so 8 × 2 × 1 × 3 = 48 bytes.
  const ArgFix8bExtents batch = arg_fix8b_extents({5, 2, 1, 3, 0});
  EXPECT_EQ(batch.input, 48u);
  EXPECT_EQ(batch.value_out, 24u);  // one item still takes a group of four
  EXPECT_EQ(batch.index_out, 24u);
  EXPECT_EQ(batch.buffer, 30u);
  EXPECT_EQ(batch.buffer2, 6u);
  const ArgFix8bExtents along_w = arg_fix8b_extents({5, 2, 1, 3, 3});
  EXPECT_EQ(along_w.value_out, 16u);
  EXPECT_EQ(along_w.index_out, 40u);
  EXPECT_EQ(along_w.index_buffer, 64u);  // one float per byte slot of two groups
  EXPECT_EQ(along_w.buffer + along_w.buffer2, 0u);
}

TEST(ScratchExtents, LossesAccuracyRegions) {
  EXPECT_EQ(accuracy_buffer_bytes(2, 10, 3), 264u);
  EXPECT_EQ(softmax_loss_buffer_bytes(2, 5), 44u);
  EXPECT_EQ(softmax_loss_bidirection_buffer_bytes(2, 5), 80u);
  EXPECT_EQ(euclidean_loss_buffer_bytes(3, 50), 20u);
  EXPECT_EQ(contrastive_loss_buffer_bytes(40, 70), 480u);
  EXPECT_EQ(psroi_roi_buffer_bytes(7), 140u);
}

TEST(SoftmaxExtents, FourNInputThroughTheBuffer) {
  // The 4N input of 5 items pads to 8, giving 8 × 6 = 48 bytes, and is staged in a buffer of the
  // same size. The output is the 30 values as floats, 120 bytes, the same as the plain input.
  const SoftmaxExtents packed = softmax_extents({5, 3, 1, 2, 1, 2});
  EXPECT_EQ(packed.input, 48u);   // two groups of four items
  EXPECT_EQ(packed.buffer, 48u);
  EXPECT_EQ(packed.output, 120u);
  const SoftmaxExtents plain = softmax_extents({5, 3, 1, 2, 0, 0});
  EXPECT_EQ(plain.input, 120u);
  EXPECT_EQ(plain.buffer, 0u);
}
