// The data-movement APIs end to end: records through the host driver and the
// ring, result codes, device memory read back against plain references, on
// three deferred seeds with the happens-before checker and on the ARM image.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "api_checks.h"
#include "raw_record.h"
#include "card.h"
#include "cmd/cdma_sort.h"
#include "cmd/memory_fill_copy.h"
#include "cmd/tensor_shape.h"
#include "fw_test.h"
#include "layers/data/concat.h"
#include "layers/data/copy.h"
#include "layers/data/pad.h"
#include "layers/data/rearrange.h"
#include "layers/data/stride_slice.h"
#include "layers/data/tile.h"
#include "layers/data/transpose.h"
#include "ref/data_ref.h"
#include "ref/permute_ref.h"
#include "runtime/regs.h"

namespace zv::test {
namespace {

using host::Card;
using ref::Bytes;
using ref::Shape;

// The buffers sit 4 MiB apart, from kIn to kBuf2, so no input, output or buffer of one sample can
// overlap another's.
constexpr uint64_t kIn = 0x101000000ull;
constexpr uint64_t kIn2 = 0x101400000ull;
constexpr uint64_t kOut = 0x101800000ull;
constexpr uint64_t kOut2 = 0x101c00000ull;
constexpr uint64_t kBuf = 0x102000000ull;
constexpr uint64_t kBuf2 = 0x102400000ull;
constexpr uint64_t kArrays = 0x108000000ull;  // arrays named by the core's address

// Fills n bytes with i*11 + seed*7 + (i >> 7), truncated to a byte. For seed 1, bytes 0 and 1 are
// 7 and 18. The i >> 7 term keeps byte 256 (value 9) from repeating byte 0 (value 7), so a copy
// landing 256 bytes off shows up as a mismatch. Different seeds shift every byte by 7, so inputs
// and prior output contents never match by chance.
Bytes pattern(size_t n, unsigned seed) {
  Bytes v(n);
  for (size_t i = 0; i < n; i++) v[i] = uint8_t(i * 11 + seed * 7 + (i >> 7));
  return v;
}

// One API sample: writes its inputs, sends the record, checks what it wrote.
struct Sample {
  const char *what;
  uint32_t id;
  std::function<std::vector<uint32_t>(Card &)> setup;  // writes inputs, returns the payload
  std::function<void(Card &)> check;
};

// Runs every sample in order on every API card, on the same card for that pass. Each setup writes
// its own inputs again, so nothing depends on what an earlier sample left behind.
void run_samples(const std::vector<Sample> &samples) {
  for_each_api_card([&](host::Card &card) {
    for (const Sample &s : samples) {
      SCOPED_TRACE(std::string("API ") + std::to_string(s.id) + ", " + s.what);
      const std::vector<uint32_t> payload = s.setup(card);
      // ASSERT stops the rest of this card's samples once one is refused, so a later check never
      // reads an output that was never written.
      ASSERT_TRUE(AnswerOk(card, card.send(s.id, payload)));
      // Any finding from the engines' checker fails the sample. The streamed front() is only
      // evaluated when the expectation fails, that is, when the list is not empty.
      EXPECT_TRUE(card.chip().engines.findings().empty()) << card.chip().engines.findings().front();
      s.check(card);
    }
  });
}

TEST(DataApi, CopiesConcatsSlicesAndSplits) {
  std::vector<Sample> samples;
  {  // 93: rows of floats
    // 3 source rows of 9 floats and 3 destination rows of 7; the reference copies the first 6
    // floats of each row. want starts as the destination's prior contents, so the seventh float of
    // every destination row must come through untouched.
    const Bytes src = pattern(3 * 9 * 4, 1);
    Bytes want = pattern(3 * 7 * 4, 2);
    const Bytes before = want;
    ref::copy_rows(src, want, 3, 9, 7, 6, 4);
    samples.push_back({"3 rows of 6", 93,
                       [=](Card &c) {
                         // The output is preloaded with the same bytes the reference started from,
                         // so the untouched column is known.
                         put(c, kIn, src), put(c, kOut, before);
                         return payload_of(zv_api_global_memcpy_t{kIn, kOut, 3, 9, 7, 6});
                       },
                       [=](Card &c) { EXPECT_TRUE(c.read(kOut, want.size()) == want); }});
  }
  {  // 94: crop
    // For every axis, offset plus output extent equals the input extent (1+1=2, 1+2=3, 1+3=4,
    // 2+3=5), so the window reaches the far edge of each axis.
    const Shape in_shape = {2, 3, 4, 5}, offset = {1, 1, 1, 2}, out_shape = {1, 2, 3, 3};
    const Bytes in = pattern(ref::count_of(in_shape) * 4, 3);
    const Bytes want = ref::crop(in, in_shape, offset, out_shape, 4);
    // The record lists the offset, then the output shape, then the input shape, which is the
    // reverse of the reference's argument order after the input.
    zv_api_crop_t rec = {kIn, kOut, {1, 1, 1, 2}, {1, 2, 3, 3}, {2, 3, 4, 5}};
    samples.push_back({"a window", 94,
                       [=](Card &c) {
                         put(c, kIn, in);
                         return payload_of(rec);
                       },
                       [=](Card &c) { EXPECT_TRUE(c.read(kOut, want.size()) == want); }});
  }
  {  // 91: float concat along c
    // Along c, 2 channels and 1 channel make the output's 3; batch, h and w agree.
    const Shape a = {2, 2, 3, 2}, b = {2, 1, 3, 2};
    const Bytes ia = pattern(ref::count_of(a) * 4, 4), ib = pattern(ref::count_of(b) * 4, 5);
    const Bytes want = ref::concat({ia, ib}, {a, b}, 1, 4);
    zv_api_concat_t rec = {};
    rec.inputs[0] = kIn, rec.inputs[1] = kIn2, rec.output = kOut;
    for (int i = 0; i < 4; i++) rec.input_shapes[0][i] = a[i], rec.input_shapes[1][i] = b[i];
    rec.output_shape[0] = 2, rec.output_shape[1] = 3, rec.output_shape[2] = 3, rec.output_shape[3] = 2;
    rec.input_num = 2, rec.axis = 1;
    samples.push_back({"two inputs along c", 91,
                       [=](Card &c) {
                         put(c, kIn, ia), put(c, kIn2, ib);
                         return payload_of(rec);
                       },
                       [=](Card &c) { EXPECT_TRUE(c.read(kOut, want.size()) == want); }});
  }
  {  // 92: 8-bit concat along the batch, whole groups
    const Bytes pa = pattern(4 * 6, 6), pb = pattern(3 * 6, 7);
    // b has 3 items, so its one group of four is partial, and fb alone is built with the extra
    // 0x5c argument. a's 4 items fill exactly one group. The expected output is therefore the two
    // 4N buffers back to back, with fb's bytes compared in full.
    const Bytes fa = ref::to_4n(pa, 4, 6), fb = ref::to_4n(pb, 3, 6, 0x5c);
    Bytes want = fa;
    want.insert(want.end(), fb.begin(), fb.end());
    zv_api_concat_t rec = {};
    rec.inputs[0] = kIn, rec.inputs[1] = kIn2, rec.output = kOut;
    const int sa[4] = {4, 1, 2, 3}, sb[4] = {3, 1, 2, 3};
    for (int i = 0; i < 4; i++) rec.input_shapes[0][i] = sa[i], rec.input_shapes[1][i] = sb[i];
    rec.output_shape[0] = 7, rec.output_shape[1] = 1, rec.output_shape[2] = 2, rec.output_shape[3] = 3;
    rec.input_num = 2, rec.axis = 0;
    samples.push_back({"4N along the batch", 92,
                       [=](Card &c) {
                         put(c, kIn, fa), put(c, kIn2, fb);
                         return payload_of(rec);
                       },
                       [=](Card &c) { EXPECT_TRUE(c.read(kOut, want.size()) == want); }});
  }
  // The same layout serves both IDs. Floats split h (extent 4) into 3 and 1; bytes split c (extent
  // 3) into 1 and 2. In each case the sizes sum to the extent.
  for (int fix8b = 0; fix8b < 2; fix8b++) {  // 115 and 143: slices
    const Shape shape = {2, 3, 4, 2};
    const int axis = fix8b ? 1 : 2;
    const std::vector<int> sizes = fix8b ? std::vector<int>{1, 2} : std::vector<int>{3, 1};
    const size_t size = fix8b ? 1 : 4;
    const Bytes in = pattern(ref::count_of(shape) * size, 8);
    const std::vector<Bytes> want = ref::split(in, shape, axis, sizes, size);
    // The record is built byte by byte: the 64-bit input, the output count, one 64-bit address per
    // output, the four extents and the axis, then one size per output. Its length grows with the
    // count.
    Bytes rec;
    append(rec, kIn), append(rec, uint32_t(2)), append(rec, kOut), append(rec, kOut2);
    for (int v : {2, 3, 4, 2, axis}) append(rec, int32_t(v));
    for (int v : sizes) append(rec, int32_t(v));
    samples.push_back({fix8b ? "bytes along c" : "floats along h", fix8b ? 143u : 115u,
                       [=](Card &c) {
                         put(c, kIn, in);
                         return words_of(rec);
                       },
                       [=](Card &c) {
                         EXPECT_TRUE(c.read(kOut, want[0].size()) == want[0]);
                         EXPECT_TRUE(c.read(kOut2, want[1].size()) == want[1]);
                       }});
  }
  {  // 146: 8-bit split of a 4N tensor along the batch into 1N outputs
    // 6 items stored 4N span two groups, the second only half full, and are split into 2 and 4
    // items stored 1N.
    const Shape shape = {6, 2, 1, 2};
    const Bytes plain = pattern(ref::count_of(shape), 9);
    const std::vector<Bytes> want = ref::split(plain, shape, 0, {2, 4}, 1);
    zv_api_split_tf_fix8b_t rec = {};
    rec.input = kIn, rec.buffer = kBuf, rec.buffer2 = kBuf2, rec.shape = core_addr(kArrays);
    rec.shape_size = 4, rec.in_store_mode = FW_STORE_MODE_4N, rec.out_store_mode = FW_STORE_MODE_1N, rec.axis = 0;
    rec.split_sizes[0] = 2, rec.split_sizes[1] = 4, rec.split_num = 2;
    rec.outputs[0] = kOut, rec.outputs[1] = kOut2;
    samples.push_back({"4N along the batch into 1N", 146,
                       [=](Card &c) {
                         // The shape array is read from device memory through the core's address
                         // in rec.shape, so it has to be written before the record is sent.
                         const int32_t s[4] = {6, 2, 1, 2};
                         c.write(kArrays, s, sizeof s);
                         put(c, kIn, ref::to_4n(plain, 6, 4));
                         return payload_of(rec);
                       },
                       [=](Card &c) {
                         EXPECT_TRUE(c.read(kOut, want[0].size()) == want[0]);
                         EXPECT_TRUE(c.read(kOut2, want[1].size()) == want[1]);
                       }});
  }
  run_samples(samples);
}

TEST(DataApi, RearrangesTilesAndPads) {
  std::vector<Sample> samples;
  // Both IDs get the identical record and the same reference, so the two handlers must agree on
  // this case.
  for (uint32_t id : {159u, 160u}) {  // channel shuffle
    const Shape shape = {2, 6, 2, 2};
    const Bytes in = pattern(ref::count_of(shape) * 4, 10);
    const Bytes want = ref::shuffle_channels(in, shape, 3, 4, Bytes(in.size(), 0));
    samples.push_back({"6 channels in 3 groups", id,
                       [=](Card &c) {
                         put(c, kIn, in);
                         return payload_of(zv_api_shuffle_channel_forward_t{kIn, kOut, 2, 6, 2, 2, 3});
                       },
                       [=](Card &c) { EXPECT_TRUE(c.read(kOut, want.size()) == want); }});
  }
  {  // 120: 8-bit batch to space, 1N in, 4N out, cropped
    const Shape shape = {8, 1, 3, 2};
    const std::vector<int> crops = {1, 1, 0, 1};
    const Bytes plain = pattern(ref::count_of(shape), 11);
    // 8 items over a 2 x 2 block give 2 items. h is 3*2 minus the crops 1 and 1, which is 4. w is
    // 2*2 minus 0 and 1, which is 3.
    const Bytes want = ref::batch_to_space(plain, shape, 2, 2, crops, 1);  // (2, 1, 4, 3)
    zv_api_batch2space_fix8b_forward_t rec = {};
    rec.input_addr = kIn, rec.output_addr = kOut, rec.buffer_addr = kBuf, rec.buffer2_addr = kBuf2;
    rec.shape[0] = 8, rec.shape[1] = 1, rec.shape[2] = 3, rec.shape[3] = 2;
    // The unused bytes are set to 0xab so the result shows they play no part.
    std::memset(rec.unused, 0xab, sizeof rec.unused);
    rec.input_dim = 4, rec.in_store_mode = FW_STORE_MODE_1N, rec.out_store_mode = FW_STORE_MODE_4N;
    rec.block[0] = 2, rec.block[1] = 2;
    for (int i = 0; i < 4; i++) rec.crops[i] = crops[i];
    samples.push_back({"1N to 4N, cropped", 120,
                       [=](Card &c) {
                         put(c, kIn, plain);
                         return payload_of(rec);
                       },
                       [=](Card &c) { EXPECT_TRUE(ref::from_4n(c.read(kOut, 4 * 12), 2, 12) == want); }});
  }
  {  // 121: 8-bit space to batch, 4N in, 1N out, padded
    const Shape shape = {3, 1, 3, 2};
    const Bytes plain = pattern(ref::count_of(shape), 12);
    const int pads[4][2] = {{0, 0}, {0, 0}, {1, 0}, {1, 1}};
    const Bytes padded = ref::pad(plain, shape, pads, 0, Bytes{0}, 1);
    // The pads add 1 row on top and 1 column on each side, making 3x4 into 4x4. A 2 x 2 block then
    // turns 3 items into 12 items of 2x2.
    const Bytes want = ref::space_to_batch(padded, {3, 1, 4, 4}, 2, 2, 1);
    zv_api_space2batch_fix8b_forward_t rec = {};
    rec.input = kIn, rec.output = kOut, rec.buffer = kBuf;
    rec.shape[0] = 3, rec.shape[1] = 1, rec.shape[2] = 3, rec.shape[3] = 2;
    rec.input_dim = 4, rec.in_store_mode = FW_STORE_MODE_4N, rec.out_store_mode = FW_STORE_MODE_1N;
    rec.block[0] = 2, rec.block[1] = 2;
    // The record's pads run top, bottom, left, right, matching the h and w rows of the pads table
    // above.
    rec.pads[0] = 1, rec.pads[1] = 0, rec.pads[2] = 1, rec.pads[3] = 1;
    samples.push_back({"4N to 1N, padded", 121,
                       [=](Card &c) {
                         put(c, kIn, ref::to_4n(plain, 3, 6));
                         return payload_of(rec);
                       },
                       [=](Card &c) { EXPECT_TRUE(c.read(kOut, want.size()) == want); }});
  }
  {  // 116: float tile of two axes through the buffer
    const Shape shape = {2, 3, 2, 2};
    const std::vector<int> coeff = {1, 2, 1, 3};
    const Bytes in = pattern(ref::count_of(shape) * 4, 13);
    // Coefficients (1, 2, 1, 3) take (2, 3, 2, 2) to (2, 6, 2, 6) floats.
    const Bytes want = ref::tile(in, shape, coeff, 0, 4);
    zv_api_tile_forward_t rec = {};
    rec.input = kIn, rec.buffer = kBuf, rec.output = kOut;
    for (int i = 0; i < 4; i++) rec.shape[i] = shape[i], rec.tile_coeff[i] = coeff[i];
    rec.input_dim = 4;
    samples.push_back({"(1, 2, 1, 3)", 116,
                       [=](Card &c) {
                         put(c, kIn, in);
                         return payload_of(rec);
                       },
                       [=](Card &c) { EXPECT_TRUE(c.read(kOut, want.size()) == want); }});
  }
  {  // 119: 8-bit tile of the batch, 4N to 4N (buffer and output swap places in the call)
    const Shape shape = {3, 2, 1, 2};
    const std::vector<int> coeff = {2, 1, 1, 1};
    const Bytes plain = pattern(ref::count_of(shape), 14);
    const Bytes want = ref::tile(plain, shape, coeff, 1, 1);
    zv_api_tile_fix8b_forward_t rec = {};
    rec.input = kIn, rec.buffer = kBuf, rec.output = kOut;
    for (int i = 0; i < 4; i++) rec.shape[i] = shape[i], rec.tile_coeff[i] = coeff[i];
    rec.input_dim = 4, rec.src_format = FW_STORE_MODE_4N, rec.dst_format = FW_STORE_MODE_4N, rec.flag = 1;
    samples.push_back({"batch twice, each item", 119,
                       [=](Card &c) {
                         put(c, kIn, ref::to_4n(plain, 3, 4));
                         return payload_of(rec);
                       },
                       [=](Card &c) { EXPECT_TRUE(ref::from_4n(c.read(kOut, 8 * 4), 6, 4) == want); }});
  }
  {  // 144: float pad, reflect
    const Shape shape = {1, 2, 3, 4};
    const Bytes in = pattern(ref::count_of(shape) * 4, 15);
    // Reflect needs each pad smaller than the extent it mirrors: c pads 1 of 2, h pads 1 of 3, w
    // pads 2 of 4. The output is (1, 3, 5, 7).
    const int pads[4][2] = {{0, 0}, {1, 0}, {1, 1}, {2, 1}};
    zv_api_pad_t rec = {kIn, kOut, 1, 2, 3, 4, {{0, 0}, {1, 0}, {1, 1}, {2, 1}}, 0.0f, 1};
    const Bytes want = ref::pad(in, shape, pads, 1, Bytes(4, 0), 4);
    samples.push_back({"reflect", 144,
                       [=](Card &c) {
                         put(c, kIn, in);
                         return payload_of(rec);
                       },
                       [=](Card &c) { EXPECT_TRUE(c.read(kOut, want.size()) == want); }});
  }
  {  // 145: 8-bit pad, 1N, symmetric pads as large as the extents they mirror
    const Shape shape = {1, 2, 2, 3};
    const Bytes plain = pattern(ref::count_of(shape), 18);
    zv_api_pad_fix8b_t rec = {};
    rec.input_addr = kIn, rec.output_addr = kOut, rec.buffer_addr = kBuf, rec.buffer2_addr = kBuf2;
    rec.input_n = 1, rec.input_c = 2, rec.input_h = 2, rec.input_w = 3;
    // Symmetric pads may equal the extent: c gets 2 after on an extent of 2, h gets 2 before on 2,
    // w gets 3 after on 3. That gives c 4, h 5, w 6.
    const int pads[4][2] = {{0, 0}, {0, 2}, {2, 1}, {0, 3}};
    std::memcpy(rec.pads, pads, sizeof pads);
    rec.pad_mode = 2;
    const Bytes want = ref::pad(plain, shape, pads, 2, Bytes{0}, 1);  // (1, 4, 5, 6)
    samples.push_back({"symmetric at the extents, 1N", 145,
                       [=](Card &c) {
                         put(c, kIn, plain);
                         return payload_of(rec);
                       },
                       [=](Card &c) { EXPECT_TRUE(c.read(kOut, want.size()) == want); }});
  }
  {  // 145: 8-bit pad, 4N to 4N; a 4N flag of 5 counts as 1
    const Shape shape = {5, 1, 2, 2};
    const Bytes plain = pattern(ref::count_of(shape), 16);
    zv_api_pad_fix8b_t rec = {};
    // The fields are set out of declaration order here; aggregate zeroing above leaves every field
    // not named at 0.
    rec.input_addr = kIn, rec.output_addr = kOut, rec.input_is_4N = 5, rec.buffer_addr = kBuf;
    rec.output_is_4N = 1, rec.buffer2_addr = kBuf2;
    rec.input_n = 5, rec.input_c = 1, rec.input_h = 2, rec.input_w = 2;
    const int pads[4][2] = {{0, 0}, {1, 0}, {0, 1}, {1, 1}};
    std::memcpy(rec.pads, pads, sizeof pads);
    rec.value = 0x7e, rec.pad_mode = 0;
    const Bytes want = ref::pad(plain, shape, pads, 0, Bytes{0x7e}, 1);  // (5, 2, 3, 4)
    samples.push_back({"constant, 4N", 145,
                       [=](Card &c) {
                         put(c, kIn, ref::to_4n(plain, 5, 4));
                         return payload_of(rec);
                       },
                       [=](Card &c) {
                         // Items are 2*3*4 = 24 bytes after padding, and 5 items need two 4N
                         // groups, so 8 slots are read and 5 kept.
                         EXPECT_TRUE(ref::from_4n(c.read(kOut, 8 * 24), 5, 24) == want);
                         // The handler also prints the input extents and the pad mode to the
                         // console, and this exact line is expected.
                         EXPECT_NE(c.console().find("N = 5    C = 1    H = 2    W = 2    type = 0"), std::string::npos);
                       }});
  }
  run_samples(samples);
}

// API 121 with padded extents that the block does not divide: the rows and
// columns past the last whole block are left out, between every pair of
// store modes, with guards behind the output and the buffer the query asks for.
TEST(DataApi, SpaceToBatchLeavesOutRowsAndColumnsPastTheLastBlock) {
  // One case: the input shape, the block height and width, the h and w pads, and the store modes
  // in and out.
  struct Case {
    const char *what;
    Shape shape;
    int bh, bw;
    std::vector<int> pads;  // top, bottom, left, right
    int in_mode, out_mode;
  };
  const int k1N = FW_STORE_MODE_1N, k4N = FW_STORE_MODE_4N;
  const Case cases[] = {
      {"1 x 5 rows by 1 x 2, 1N to 1N", {1, 1, 2, 5}, 1, 2, {0, 0, 0, 0}, k1N, k1N},
      {"5 x 3 by 2 x 2, 1N to 1N", {3, 2, 5, 3}, 2, 2, {0, 0, 0, 0}, k1N, k1N},
      {"5 x 3 by 2 x 2, 1N to 4N", {3, 2, 5, 3}, 2, 2, {0, 0, 0, 0}, k1N, k4N},
      {"3 x 3 by 2 x 2, 4N to 4N", {2, 1, 3, 3}, 2, 2, {0, 0, 0, 0}, k4N, k4N},
      {"3 x 4 padded to 3 x 5 by 2 x 2, 4N to 1N", {5, 2, 3, 4}, 2, 2, {0, 0, 1, 0}, k4N, k1N},
      {"4 x 5 padded to 5 x 7 by 2 x 3, 1N to 4N", {4, 1, 4, 5}, 2, 3, {1, 0, 1, 1}, k1N, k4N},
      {"2 x 2 padded to 3 x 3 by 2 x 2, 4N to 4N", {6, 3, 2, 2}, 2, 2, {1, 0, 0, 1}, k4N, k4N},
  };
  for_each_api_card([&](Card &card) {
    for (const Case &k : cases) {
      SCOPED_TRACE(k.what);
      const int n = k.shape[0];
      // len is the bytes in one item; to_4n needs it to lay items out in groups of four.
      const size_t len = ref::count_of(k.shape) / size_t(n);
      const Bytes plain = pattern(ref::count_of(k.shape), 21);
      const int pads[4][2] = {{0, 0}, {0, 0}, {k.pads[0], k.pads[1]}, {k.pads[2], k.pads[3]}};
      const Shape padded = {n, k.shape[1], k.shape[2] + k.pads[0] + k.pads[1], k.shape[3] + k.pads[2] + k.pads[3]};
      // The reference pads with zeros and then, as the test's description states, leaves out rows
      // and columns past the last whole block. For 5 x 3 by 2 x 2 that keeps 2 x 1 per block
      // position.
      const Bytes want = ref::space_to_batch(ref::pad(plain, k.shape, pads, 0, Bytes{0}, 1), padded, k.bh, k.bw, 1);
      // on is the output item count, the batch times the block area. For the 5 x 3 by 2 x 2 case
      // with 3 items it is 12.
      const int on = n * k.bh * k.bw;
      const size_t out_len = want.size() / size_t(on);
      // 4N output rounds the item count up to whole groups of four (6 items would take 8 slots),
      // each slot out_len bytes. 1N output is exactly the reference's size.
      const size_t out_bytes = k.out_mode == k4N ? size_t(on + 3) / 4 * 4 * out_len : want.size();
      zv_api_space2batch_fix8b_forward_t rec = {};
      rec.input = kIn, rec.output = kOut, rec.buffer = kBuf;
      for (int i = 0; i < 4; i++) rec.shape[i] = k.shape[i], rec.pads[i] = k.pads[i];
      rec.input_dim = 4, rec.in_store_mode = k.in_mode, rec.out_store_mode = k.out_mode;
      rec.block[0] = k.bh, rec.block[1] = k.bw;
      u64 buffer_bytes = 0;
      cmd_id_node_t query = {};
      const int block[2] = {k.bh, k.bw}, record_pads[4] = {k.pads[0], k.pads[1], k.pads[2], k.pads[3]};
      // This host-side call to the layer, with a query node, is used only to learn buffer_bytes,
      // the buffer size that layer uses for this shape. The guard is then placed right behind that
      // buffer.
      nodechip_space2batch_fix8b(kIn, kOut, kBuf, &buffer_bytes, k.shape.data(), 4, k.in_mode, k.out_mode, block,
                                 record_pads, nullptr, &query);
      put(card, kIn, k.in_mode == k4N ? ref::to_4n(plain, n, len) : plain);
      const Bytes guard(16, 0xee);
      // The output and its guard start as 0xee, so any slot the handler leaves unwritten fails the
      // comparison, and any byte past out_bytes that it does write shows in the guard.
      put(card, kOut, Bytes(out_bytes + guard.size(), 0xee));
      put(card, kBuf + buffer_bytes, guard);
      ASSERT_TRUE(AnswerOk(card, card.send(121, payload_of(rec))));
      const Bytes got = k.out_mode == k4N ? ref::from_4n(card.read(kOut, out_bytes), on, out_len)
                                          : card.read(kOut, out_bytes);
      EXPECT_TRUE(got == want);
      EXPECT_EQ(card.read(kOut + out_bytes, guard.size()), guard) << "written past the output";
      EXPECT_EQ(card.read(kBuf + buffer_bytes, guard.size()), guard) << "written past the buffer";
    }
  });
}

TEST(DataApi, TransposesSlicesAndUnfolds) {
  std::vector<Sample> samples;
  {  // 117: float transpose through the buffer
    // Order (1, 0, 2) swaps the first two axes, so (2, 3, 4) becomes (3, 2, 4), with 4-byte
    // elements.
    const Shape shape = {2, 3, 4};
    const std::vector<int> order = {1, 0, 2};
    const Bytes in = pattern(ref::count_of(shape) * 4, 17);
    const Bytes want = ref::permute_axes(in, shape, order, 4);
    zv_api_transpose_t rec = {};
    rec.input = kIn, rec.output = kOut, rec.dims = 3, rec.type_len = 4, rec.store_mode = 0, rec.buffer = kBuf;
    for (int i = 0; i < 3; i++) rec.shape[i] = shape[i], rec.order[i] = order[i];
    samples.push_back({"(1, 0, 2)", 117,
                       [=](Card &c) {
                         put(c, kIn, in);
                         return payload_of(rec);
                       },
                       [=](Card &c) { EXPECT_TRUE(c.read(kOut, want.size()) == want); }});
  }
  {  // 118: 8-bit transpose, 4N batch moving into 1N
    const Shape shape = {6, 4, 3};
    const std::vector<int> order = {2, 1, 0};
    const Bytes plain = pattern(ref::count_of(shape), 18);
    const Bytes want = ref::permute_axes(plain, shape, order, 1);
    zv_api_transpose_fix8b_t rec = {};
    // Store mode 2 marks the input as 4N; the batch of 6 moves to the last axis of the 1N output
    // (3, 4, 6).
    rec.input = kIn, rec.output = kOut, rec.dims = 3, rec.in_store_mode = 2, rec.out_store_mode = 0;
    rec.buffer = kBuf;
    for (int i = 0; i < 3; i++) rec.shape[i] = shape[i], rec.order[i] = order[i];
    samples.push_back({"4N (2, 1, 0) into 1N", 118,
                       [=](Card &c) {
                         // Each input item is 4*3 = 12 bytes.
                         put(c, kIn, ref::to_4n(plain, 6, 12));
                         return payload_of(rec);
                       },
                       [=](Card &c) { EXPECT_TRUE(c.read(kOut, want.size()) == want); }});
  }
  {  // 161: float strided slice
    const Shape shape = {2, 3, 4, 10};
    const Bytes in = pattern(ref::count_of(shape) * 4, 19);
    const Bytes want = ref::stride_slice(in, shape, {0, 1, 0, 1}, {1, 1, 2, 3}, {2, 2, 2, 3}, 4);
    // The negative begin -4 on an axis of 4 resolves to 0. Counts per axis: (2-0)/1 = 2, (3-1)/1 =
    // 2, (4-0)/2 = 2, and for w from 1 to 8 by 3 the elements 1, 4 and 7, so 3. These are the
    // reference's begins {0, 1, 0, 1} and counts {2, 2, 2, 3}.
    zv_api_stride_slice_t rec = {kIn, kOut, 4, 2, 3, 4, 10, 0, 0, {0, 1, -4, 1}, {2, 3, 4, 8}, {1, 1, 2, 3}};
    samples.push_back({"steps 2 and 3", 161,
                       [=](Card &c) {
                         put(c, kIn, in);
                         return payload_of(rec);
                       },
                       [=](Card &c) { EXPECT_TRUE(c.read(kOut, want.size()) == want); }});
  }
  {  // 165: 8-bit strided slice of items 2 to 5 of 8, 4N to 4N, arrays by the core's address
    const Shape shape = {8, 2, 3, 2};
    const Bytes plain = pattern(ref::count_of(shape), 20);
    const Bytes want = ref::stride_slice(plain, shape, {2, 0, 1, 0}, {1, 1, 1, 1}, {4, 2, 2, 2}, 1);
    zv_api_stride_slice_fix8b_t rec = {};
    rec.input = kIn, rec.buffer = kBuf, rec.buffer2 = kBuf2, rec.output = kOut;
    // Shape, begin, end and stride are four int32 arrays, 16 bytes each, laid back to back from
    // kArrays.
    rec.shape = core_addr(kArrays), rec.begin = core_addr(kArrays + 16), rec.end = core_addr(kArrays + 32);
    rec.stride = core_addr(kArrays + 48);
    rec.shape_size = 4, rec.in_store_mode = 2, rec.out_store_mode = 2;
    samples.push_back({"a batch window, 4N", 165,
                       [=](Card &c) {
                         // Begin (2, 0, 1, 0) and end (6, 2, 3, 2) keep items 2 to 5, all of c,
                         // rows 1 and 2 and all of w. Items 2 to 5 straddle the input's two 4N
                         // groups.
                         const int32_t arrays[16] = {8, 2, 3, 2, 2, 0, 1, 0, 6, 2, 3, 2, 1, 1, 1, 1};
                         c.write(kArrays, arrays, sizeof arrays);
                         put(c, kIn, ref::to_4n(plain, 8, 12));
                         return payload_of(rec);
                       },
                       [=](Card &c) { EXPECT_TRUE(ref::from_4n(c.read(kOut, 4 * 8), 4, 8) == want); }});
  }
  {  // 203: unfold of (2, 10) along axis 1
    const Shape shape = {2, 10};
    const Bytes in = pattern(ref::count_of(shape) * 4, 21);
    // Windows of 4 every 2 along an axis of 10 give (10-4)/2+1 = 4 windows per row.
    const Bytes want = ref::unfold(in, shape, 1, 4, 2, 4);
    zv_api_unfold_t rec = {};
    rec.input = kIn, rec.input_rank = 2, rec.input_shape[0] = 2, rec.input_shape[1] = 10;
    rec.unfold_axis = 1, rec.unfold_size = 4, rec.unfold_step = 2, rec.buffer = kBuf, rec.output = kOut;
    samples.push_back({"windows of 4 every 2", 203,
                       [=](Card &c) {
                         put(c, kIn, in);
                         return payload_of(rec);
                       },
                       [=](Card &c) { EXPECT_TRUE(c.read(kOut, want.size()) == want); }});
  }
  run_samples(samples);
}

TEST(DataApi, MemoryCopiesAndTheSort) {
  std::vector<Sample> samples;
  {  // 136
    // 70001 is odd and above 65535, so the count is neither a whole number of words nor fits in 16
    // bits.
    const Bytes in = pattern(70001, 22);
    samples.push_back({"70001 bytes", 136,
                       [=](Card &c) {
                         put(c, kIn, in);
                         return payload_of(zv_api_memcpy_byte_t{kIn, kOut, 70001});
                       },
                       [=](Card &c) { EXPECT_TRUE(c.read(kOut, in.size()) == in); }});
  }
  {  // 137: every third 16-bit element, gathered
    const Bytes in = pattern(3 * 50 * 2, 23);
    Bytes want(50 * 2, 0);
    // Element i of the output is the 2 bytes at source byte 6*i: every third 16-bit element,
    // packed densely.
    for (int i = 0; i < 50; i++) std::memcpy(&want[2 * i], &in[6 * i], 2);
    samples.push_back({"strided halves", 137,
                       [=](Card &c) {
                         put(c, kIn, in), put(c, kOut, Bytes(want.size(), 0));
                         // Source stride 3 elements, destination stride 1, 50 elements of 2 bytes,
                         // the same numbers the expected bytes were built from.
                         return payload_of(zv_api_memcpy_wstride_t{kIn, kOut, 3, 1, 50, 2});
                       },
                       [=](Card &c) { EXPECT_TRUE(c.read(kOut, want.size()) == want); }});
  }
  {  // 138: a strided 4-D copy of floats
    const Bytes in = pattern(2 * 40 * 4, 24);
    const Shape shape = {2, 3, 2, 4};
    // Source: item 40 elements apart, channel 10, row 5; destination dense.
    const Bytes want = ref::gather(in, {2, 40}, shape, 4, [](const std::vector<int> &o) {
      // The source offset is n*40 + c*10 + h*5 + w. For (1, 2, 1, 3) that is 40+20+5+3 = 68,
      // inside the 80 floats written; the gaps after each row and channel are skipped.
      return std::vector<int>{o[0], o[1] * 10 + o[2] * 5 + o[3]};
    });
    samples.push_back({"a strided tensor", 138,
                       [=](Card &c) {
                         put(c, kIn, in);
                         // The destination strides 24, 8, 4 and 1 are dense for (3, 2, 4) inside
                         // each item; the last 4 is the element size.
                         return payload_of(zv_api_memcpy_tensor_t{kIn, kOut, 2, 3, 2, 4, 40, 10, 5, 1, 24, 8, 4, 1, 4});
                       },
                       [=](Card &c) { EXPECT_TRUE(c.read(kOut, want.size()) == want); }});
  }
  {  // 508: descending with indices; the flags 7 and 0 pass as 1 and 0
    const std::vector<float> keys = {3, 9, 1, 7, 5};
    samples.push_back({"5 keys descending", 508,
                       [=](Card &c) {
                         c.write(kIn, keys.data(), 20);
                         const std::vector<int32_t> idx = {10, 11, 12, 13, 14};
                         c.write(kIn2, idx.data(), 20);
                         // 5 keys with indices 10 to 14, of which the top 3 are written.
                         return payload_of(zv_api_cv_sort_t{kIn, kIn2, 5, kOut, kOut2, 3, 1, 7, 0});
                       },
                       [=](Card &c) {
                         std::vector<float> sorted(3);
                         std::vector<int32_t> idx(3);
                         c.read(kOut, sorted.data(), 12);
                         c.read(kOut2, idx.data(), 12);
                         // Descending, the top three keys are 9, 7 and 5, which sat at positions
                         // 1, 3 and 4, hence indices 11, 13 and 14.
                         EXPECT_EQ(sorted, (std::vector<float>{9, 7, 5}));
                         EXPECT_EQ(idx, (std::vector<int32_t>{11, 13, 14}));
                       }});
  }
  run_samples(samples);
}

// Windows and sizes that pass the operand the record names: refused before
// anything is issued (the layers copy them without a check of their own).
TEST(DataApi, WindowsAndSizesPastTheirOperands) {
  // Builds a slice record the same way as the samples above; outputs sit 0x10000 apart after kOut.
  auto slice = [](uint32_t n_outputs, std::vector<int> shape_axis, std::vector<int> sizes) {
    Bytes rec;
    append(rec, kIn), append(rec, n_outputs);
    for (uint32_t i = 0; i < n_outputs; i++) append(rec, kOut + 0x10000 * i);
    for (int v : shape_axis) append(rec, int32_t(v));
    for (int v : sizes) append(rec, int32_t(v));
    return words_of(rec);
  };
  auto pad = [](int mode, int h_before, int w_after) {
    // The input is (1, 1, 2, 3), so h_before pads the 2 rows and w_after pads the 3 columns.
    zv_api_pad_t rec = {kIn, kOut, 1, 1, 2, 3, {{0, 0}, {0, 0}, {h_before, 0}, {0, w_after}}, 0.0f, mode};
    return payload_of(rec);
  };
  zv_api_pad_fix8b_t pad8 = {};
  pad8.input_addr = kIn, pad8.output_addr = kOut, pad8.buffer_addr = kBuf, pad8.buffer2_addr = kBuf2;
  pad8.input_n = 2, pad8.input_c = 1, pad8.input_h = 2, pad8.input_w = 2, pad8.pad_mode = 2;
  // Symmetric padding of 3 after a batch of 2 exceeds the extent it mirrors.
  pad8.pads[0][1] = 3;
  auto crop = [](std::array<int, 4> offset, std::array<int, 4> out) {
    zv_api_crop_t rec = {kIn, kOut, {offset[0], offset[1], offset[2], offset[3]}, {out[0], out[1], out[2], out[3]},
                         {2, 3, 4, 5}};
    return payload_of(rec);
  };
  auto concat = [](std::array<int, 4> in, std::array<int, 4> out, int axis) {
    zv_api_concat_t rec = {};
    rec.inputs[0] = kIn, rec.inputs[1] = kIn2, rec.output = kOut;
    // Both inputs get the same shape, so the cases below differ only in how the inputs compare
    // with the output.
    for (int i = 0; i < 4; i++) rec.input_shapes[0][i] = rec.input_shapes[1][i] = in[i];
    for (int i = 0; i < 4; i++) rec.output_shape[i] = out[i];
    rec.input_num = 2, rec.axis = axis;
    return payload_of(rec);
  };
  zv_api_split_tf_fix8b_t split = {};
  split.input = kIn, split.buffer = kBuf, split.buffer2 = kBuf2, split.shape = core_addr(kArrays);
  split.shape_size = 4, split.axis = 2, split.split_num = 3;
  split.split_sizes[0] = 1, split.split_sizes[1] = 2, split.split_sizes[2] = 2;
  split.outputs[0] = kOut, split.outputs[1] = kOut2, split.outputs[2] = kOut2 + 0x10000;
  const char *sum = "sum <= extent";
  const char *mirror = "pad_mirror_inside(mode, pads[i][0], in[i]) && pad_mirror_inside(mode, pads[i][1], in[i])";
  const char *window = "(i64)offset[i] + out[i] <= in[i]";
  // Float slice: 3+2 = 5 on an axis of 4. 8-bit: 1+1+2 = 4 on an axis of 3. Reflect is refused at
  // pads 2 and 3, equal to the extents, and symmetric at 3 on 2 rows. Crops fail by 1+2 = 3 > 2 on
  // the batch and 3+3 = 6 > 5 on w. Concats give one item where the output has two, 4 groups
  // against 8, and c of 1+1 against 3.
  const std::vector<RefusedCase> cases = {
      {"float slice of an axis of 4 into 3 and 2", 115, slice(2, {2, 3, 4, 2, 2}, {3, 2}), sum},
      {"8-bit slice of an axis of 3 into 1, 1 and 2", 143, slice(3, {2, 3, 4, 2, 1}, {1, 1, 2}), sum},
      {"float reflect pad as large as the rows", 144, pad(1, 2, 0), mirror},
      {"float reflect pad as large as the columns", 144, pad(1, 0, 3), mirror},
      {"float symmetric pad past the rows", 144, pad(2, 3, 0), mirror},
      {"8-bit symmetric pad past the batch", 145, payload_of(pad8), mirror},
      {"crop past the batch", 94, crop({1, 0, 0, 0}, {2, 1, 1, 1}), window},
      {"crop past the columns", 94, crop({0, 1, 2, 3}, {1, 2, 2, 3}), window},
      {"concat of inputs with half the output's rows", 91, concat({1, 2, 3, 2}, {2, 4, 3, 2}, 1), "in_rows == rows"},
      {"8-bit concat of inputs with half the output's groups", 92, concat({4, 2, 1, 2}, {8, 4, 1, 2}, 1),
       "in_rows == rows"},
      {"concat leaving a part of the output's row", 91, concat({2, 1, 3, 2}, {2, 3, 3, 2}, 1), "offset == row"},
      {"8-bit split of an axis of 4 into 1, 2 and 2", 146, payload_of(split), sum},
  };
  for_each_api_card([&](host::Card &card) {
    // Written once per card before the cases. The 8-bit split reads it through kArrays: axis 2 has
    // extent 4, against sizes summing to 5.
    const int32_t shape[4] = {2, 1, 4, 2};
    card.write(kArrays, shape, sizeof shape);
    for (const RefusedCase &k : cases) {
      SCOPED_TRACE(k.what);
      expect_refused(card, k.id, k.payload, k.console);
    }
  });
}

TEST(DataApi, ZeroItemsAndRecordsBeyondTheirArrays) {
  // A single card is used here, so the final check covers every send made on it.
  Card card;
  // Channel shuffle with no items answers at once.
  auto a = card.send(159, payload_of(zv_api_shuffle_channel_forward_t{kIn, kOut, 0, 6, 1, 1, 0}));
  ASSERT_TRUE(AnswerOk(card, a));
  // A zero batch answers success without any GDMA command.
  EXPECT_TRUE(card.chip().engines.gdma.commands().empty());
  struct Bad {
    const char *what;
    uint32_t id;
    std::vector<uint32_t> payload;
    const char *condition;
  };
  zv_api_concat_t concat = {};
  concat.input_num = 11;
  zv_api_split_tf_fix8b_t split = {};
  split.split_num = 1, split.split_sizes[0] = 11, split.shape_size = 4, split.shape = core_addr(kArrays);
  zv_api_split_tf_fix8b_t outside = {};
  // split_num 2 with a shape pointer below the window the condition demands, so the shape array is
  // refused before it is read.
  outside.split_num = 2, outside.shape_size = 4, outside.shape = 0x02000000;  // the core's data memory
  zv_api_tile_fix8b_forward_t tile = {};
  tile.input_dim = 9;
  Bytes slice;
  // The record carries only the input address and the count 339. The refusal expected here names
  // the count, so that check comes before anything past the head is read.
  append(slice, kIn), append(slice, uint32_t(339));
  const Bad cases[] = {
      {"eleven concat inputs", 91, payload_of(concat), "rec.input_num >= 0 && rec.input_num <= CONCAT_MAX_INPUTS"},
      {"eleven split outputs", 146, payload_of(split), "count >= 0 && count <= SPLIT_MAX_OUTPUTS"},
      {"a shape outside the window", 146, payload_of(outside),
       "addr >= DDR_ARM_BASE && (u64)addr + bytes <= 0x100000000ull"},
      {"nine tile axes", 119, payload_of(tile), "rec.input_dim >= 1 && rec.input_dim <= TILE_MAX_DIMS"},
      {"a slice count past the buffer", 115, words_of(slice), "head.count <= SLICE_MAX_OUTPUTS"},
  };
  for (const Bad &b : cases) {
    SCOPED_TRACE(b.what);
    // Only console text printed after this point is searched, so a message from an earlier case
    // cannot satisfy a later one.
    const size_t before = card.console().size();
    a = card.send(b.id, b.payload);
    // 1009 is the answer every refused record must give.
    ASSERT_TRUE(AnswerOk(card, a, 1009u));
    EXPECT_NE(card.console().substr(before).find(std::string(": ") + b.condition + "\n"), std::string::npos)
        << card.console().substr(before);
  }
  // After all five refusals GDMA still holds no command, so none of the bad records issued
  // anything.
  EXPECT_TRUE(card.chip().engines.gdma.commands().empty());
}

}  // namespace
}  // namespace zv::test
