// APIs over tensors of 2^31 elements or bytes and more, inside device memory,
// whose outputs are small windows: every stride, offset and size is counted in
// 64 bits, so each answers the right values, or refuses before any work where
// a layer cannot address the extent (1009, nothing issued, a console line
// naming the layer), never stops the card. Device memory is sparse: a case
// writes only the input elements its output reads (tests/ref/sparse_ref.h).
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "api_checks.h"
#include "raw_record.h"
#include "card.h"
#include "fw_test.h"
#include "cmd/tensor_shape.h"
#include "layers/conv/deconv.h"
#include "layers/data/concat.h"
#include "cmd/memory_fill_copy.h"
#include "cv/cv_resize.h"
#include "layers/data/copy.h"
#include "layers/data/pad.h"
#include "layers/data/rearrange.h"
#include "layers/data/tile.h"
#include "layers/data/stride_slice.h"
#include "layers/data/transpose.h"
#include "ref/deconv_ref.h"
#include "ref/sparse_ref.h"
#include "runtime/regs.h"

namespace zv::test {
namespace {

using host::Card;
using ref::Dims64;
using Bytes = std::vector<uint8_t>;

// The arrays APIs 146 and 165 name by the core's address lie in its window on
// the first 2 GB; the huge inputs start past them, the outputs and work areas
// at the top of device memory, past every input.
constexpr uint64_t kArrays = 0x101000000ull;
constexpr uint64_t kIn = 0x102000000ull;
constexpr uint64_t kOut = 0x4f0000000ull;
constexpr uint64_t kOut2 = 0x4f1000000ull;
constexpr uint64_t kBuf = 0x4f2000000ull;
constexpr uint64_t kBuf2 = 0x4f8000000ull;

// Writes bytes[i] at base + at[i], runs of consecutive offsets in one write.
void put_sparse(Card &card, uint64_t base, const std::vector<int64_t> &at, const Bytes &bytes) {
  for (size_t i = 0; i < at.size();) {
    size_t j = i + 1;
    while (j < at.size() && at[j] == at[j - 1] + 1) j++;
    card.write(base + uint64_t(at[i]), &bytes[i], j - i);
    i = j;
  }
}

// The elements of a dense 8-bit 1N tensor at `idx`: written, and returned as
// the bytes a window over them holds.
Bytes put_1n(Card &card, const std::vector<int64_t> &idx) {
  Bytes v(idx.size());
  for (size_t i = 0; i < idx.size(); i++) v[i] = ref::sparse_byte(idx[i]);
  put_sparse(card, kIn, idx, v);
  return v;
}
Bytes bytes_1n(const std::vector<int64_t> &idx) {
  Bytes v(idx.size());
  for (size_t i = 0; i < idx.size(); i++) v[i] = ref::sparse_byte(idx[i]);
  return v;
}

// The same for float32 elements.
Bytes floats_of(const std::vector<int64_t> &idx) {
  Bytes v(idx.size() * 4);
  for (size_t i = 0; i < idx.size(); i++) {
    const float f = ref::sparse_float(idx[i]);
    std::memcpy(&v[4 * i], &f, 4);
  }
  return v;
}
void put_floats(Card &card, const std::vector<int64_t> &idx) {
  const Bytes v = floats_of(idx);
  for (size_t i = 0; i < idx.size(); i++) card.write(kIn + 4 * uint64_t(idx[i]), &v[4 * i], 4);
}


// One row: writes the input and returns the payload; the outputs it must
// write (address and bytes), or the console text of its refusal.
struct BigCase {
  const char *what;
  uint32_t id;
  std::function<std::vector<uint32_t>(Card &)> setup;
  std::vector<std::pair<uint64_t, Bytes>> want;
  const char *refusal;
};

// API 165 over an 8-bit tensor of `shape` in the store modes given.
zv_api_stride_slice_fix8b_t slice_fix8b(int in_mode, int out_mode) {
  zv_api_stride_slice_fix8b_t rec = {};
  rec.input = kIn, rec.buffer = kBuf, rec.buffer2 = kBuf2, rec.output = kOut;
  rec.shape = core_addr(kArrays), rec.begin = core_addr(kArrays + 16), rec.end = core_addr(kArrays + 32);
  rec.stride = core_addr(kArrays + 48);
  rec.shape_size = 4, rec.in_store_mode = in_mode, rec.out_store_mode = out_mode;
  return rec;
}
void put_arrays(Card &card, const std::vector<int32_t> &arrays) {
  card.write(kArrays, arrays.data(), arrays.size() * 4);
}

// API 146 of an 8-bit tensor of `shape` (three axes) into two parts.
zv_api_split_tf_fix8b_t split_fix8b(int in_mode, int out_mode, int axis, int a, int b) {
  zv_api_split_tf_fix8b_t rec = {};
  rec.input = kIn, rec.buffer = kBuf, rec.buffer2 = kBuf2, rec.shape = core_addr(kArrays);
  rec.shape_size = 3, rec.in_store_mode = in_mode, rec.out_store_mode = out_mode, rec.axis = axis;
  rec.split_sizes[0] = a, rec.split_sizes[1] = b, rec.split_num = 2;
  rec.outputs[0] = kOut, rec.outputs[1] = kOut2;
  return rec;
}

std::vector<BigCase> cases() {
  std::vector<BigCase> t;
  {  // 165, 1N: an item stride of 60000 x 50000 bytes
    const Dims64 shape = {2, 60000, 50000, 1};
    const auto idx = ref::window_indices(shape, {0, 0, 0, 0}, {2, 1, 2, 1}, {1, 1, 1, 1});
    t.push_back({"8-bit slice of 2 x 60000 x 50000, 1N", 165,
                 [=](Card &c) {
                   put_arrays(c, {2, 60000, 50000, 1, 0, 0, 0, 0, 2, 1, 2, 1, 1, 1, 1, 1});
                   put_1n(c, idx);
                   return payload_of(slice_fix8b(FW_STORE_MODE_1N, FW_STORE_MODE_1N));
                 },
                 {{kOut, bytes_1n(idx)}},
                 nullptr});
  }
  {  // 165, 4N: a channel step of 59999 x 50000 words
    const int64_t rest = 60000ll * 50000;
    std::vector<int64_t> at;
    Bytes in, out(8);
    for (int64_t n = 0; n < 4; n++)
      for (int64_t k = 0; k < 2; k++) {
        const int64_t r = k * 59999 * 50000;
        at.push_back(ref::offset_4n(n, r, rest));
        in.push_back(ref::sparse_byte(n * rest + r));
        out[ref::offset_4n(n, k, 2)] = in.back();
      }
    t.push_back({"8-bit slice of 4 x 60000 x 50000 with a channel step of 59999, 4N", 165,
                 [=](Card &c) {
                   put_arrays(c, {4, 60000, 50000, 1, 0, 0, 0, 0, 4, 60000, 1, 1, 1, 59999, 1, 1});
                   for (size_t i = 0; i < at.size(); i++) c.write(kIn + uint64_t(at[i]), &in[i], 1);
                   return payload_of(slice_fix8b(FW_STORE_MODE_4N, FW_STORE_MODE_4N));
                 },
                 {{kOut, out}},
                 nullptr});
  }
  // 165, 4N to 1N: three of four items through a 1N copy of items of 3e9
  // bytes, longer than the store-mode conversion takes.
  t.push_back({"8-bit slice of 4 x 60000 x 50000, 4N items to 1N", 165,
               [](Card &c) {
                 put_arrays(c, {4, 60000, 50000, 1, 0, 0, 0, 0, 3, 1, 1, 1, 1, 1, 1, 1});
                 return payload_of(slice_fix8b(FW_STORE_MODE_4N, FW_STORE_MODE_1N));
               },
               {},
               "8-bit slice: a 4N item of 60000 x 50000 x 1 bytes"});
  {  // 161: a step of 3 items of 1e9 floats (the one taken at item 2)
    const Dims64 shape = {3, 1000, 1000, 1000};
    const auto idx = ref::window_indices(shape, {2, 999, 0, 998}, {1, 1, 1, 2}, {3, 1, 1, 1});
    zv_api_stride_slice_t rec = {kIn, kOut, 4, 3, 1000, 1000, 1000, 0, 0, {2, 999, 0, 998}, {3, 1000, 1, 1000},
                                 {3, 1, 1, 1}};
    t.push_back({"float slice of 3 x 1000 x 1000 x 1000, a step of 3 items", 161,
                 [=](Card &c) {
                   put_floats(c, idx);
                   return payload_of(rec);
                 },
                 {{kOut, floats_of(idx)}},
                 nullptr});
  }
  {  // 146: 1 x 100000 x 100000 bytes (1e10), parts of 1 and 2 rows
    const Dims64 shape = {1, 100000, 100000};
    const auto a = ref::window_indices(shape, {0, 0, 0}, {1, 1, 100000}, {1, 1, 1});
    const auto b = ref::window_indices(shape, {0, 1, 0}, {1, 2, 100000}, {1, 1, 1});
    t.push_back({"8-bit split of 1 x 100000 x 100000 along axis 1, 1N", 146,
                 [=](Card &c) {
                   put_arrays(c, {1, 100000, 100000});
                   put_1n(c, a), put_1n(c, b);
                   return payload_of(split_fix8b(FW_STORE_MODE_1N, FW_STORE_MODE_1N, 1, 1, 2));
                 },
                 {{kOut, bytes_1n(a)}, {kOut2, bytes_1n(b)}},
                 nullptr});
  }
  {  // 146: 2 x 60000 x 50000 bytes: an item stride past 2^31
    const Dims64 shape = {2, 60000, 50000};
    const auto a = ref::window_indices(shape, {0, 0, 0}, {2, 1, 50000}, {1, 1, 1});
    const auto b = ref::window_indices(shape, {0, 1, 0}, {2, 2, 50000}, {1, 1, 1});
    t.push_back({"8-bit split of 2 x 60000 x 50000 along axis 1, 1N", 146,
                 [=](Card &c) {
                   put_arrays(c, {2, 60000, 50000});
                   put_1n(c, a), put_1n(c, b);
                   return payload_of(split_fix8b(FW_STORE_MODE_1N, FW_STORE_MODE_1N, 1, 1, 2));
                 },
                 {{kOut, bytes_1n(a)}, {kOut2, bytes_1n(b)}},
                 nullptr});
  }
  // 146, 4N along the batch: the 1N copy of items of 3e9 bytes.
  t.push_back({"8-bit split of 4 x 60000 x 50000 along the batch, 4N", 146,
               [](Card &c) {
                 put_arrays(c, {4, 60000, 50000});
                 return payload_of(split_fix8b(FW_STORE_MODE_4N, FW_STORE_MODE_1N, 0, 1, 3));
               },
               {},
               "8-bit split: a 4N input of items of more than 2^29 - 1 bytes"});
  {  // 143: 8-bit slice (parts along c) of 2 x 60000 x 50000 x 1
    const Dims64 shape = {2, 60000, 50000, 1};
    const auto a = ref::window_indices(shape, {0, 0, 0, 0}, {2, 1, 50000, 1}, {1, 1, 1, 1});
    const auto b = ref::window_indices(shape, {0, 1, 0, 0}, {2, 2, 50000, 1}, {1, 1, 1, 1});
    Bytes rec;
    append(rec, kIn), append(rec, uint32_t(2)), append(rec, kOut), append(rec, kOut2);
    for (int v : {2, 60000, 50000, 1, 1, 1, 2}) append(rec, int32_t(v));
    t.push_back({"8-bit slice of 2 x 60000 x 50000 along c", 143,
                 [=](Card &c) {
                   put_1n(c, a), put_1n(c, b);
                   return words_of(rec);
                 },
                 {{kOut, bytes_1n(a)}, {kOut2, bytes_1n(b)}},
                 nullptr});
  }
  {  // 93: two rows of 3 floats 2e9 floats apart (8 GB)
    const auto idx = ref::window_indices({2, 2000000000}, {0, 0}, {2, 3}, {1, 1});
    t.push_back({"float row copy with a row stride of 2e9 elements", 93,
                 [=](Card &c) {
                   put_floats(c, idx);
                   return payload_of(zv_api_global_memcpy_t{kIn, kOut, 2, 2000000000, 3, 3});
                 },
                 {{kOut, floats_of(idx)}},
                 nullptr});
  }
  {  // 94: the far corner of 3 x 1000 x 1000 x 1000 floats
    const Dims64 shape = {3, 1000, 1000, 1000};
    const auto idx = ref::window_indices(shape, {2, 998, 999, 997}, {1, 2, 1, 3}, {1, 1, 1, 1});
    zv_api_crop_t rec = {kIn, kOut, {2, 998, 999, 997}, {1, 2, 1, 3}, {3, 1000, 1000, 1000}};
    t.push_back({"float crop at the end of 3 x 1000 x 1000 x 1000", 94,
                 [=](Card &c) {
                   put_floats(c, idx);
                   return payload_of(rec);
                 },
                 {{kOut, floats_of(idx)}},
                 nullptr});
  }
  {  // 118: an 8-bit transpose of 2 x 60000 x 50000 (6e9 bytes each side),
     // whose rotation counts in ints: refused before any work.
    zv_api_transpose_fix8b_t rec = {kIn, kIn + 0x180000000ull, {2, 60000, 50000}, {0, 2, 1}, 3, FW_STORE_MODE_1N,
                                    FW_STORE_MODE_1N, kBuf};
    t.push_back({"8-bit transpose of 2 x 60000 x 50000", 118, [=](Card &) { return payload_of(rec); }, {},
                 "transpose of 2 x 2147483647 elements: more than 2^31 - 1"});
  }
  {  // 137: a strided copy of bytes 100000 apart in pieces of 32768 elements,
     // whose piece stride (3.3e9) passes the descriptor's field (and whose w
     // stride the engine takes on neither side): refused before any work.
    const zv_api_memcpy_wstride_t rec = {kIn, kOut, 100000, 1, 70000, 1};
    t.push_back({"strided copy of bytes, a w stride of 100000", 137, [=](Card &) { return payload_of(rec); }, {},
                 "strided copy: a piece stride of 3276800000, more than 2^31 - 1"});
  }
  {  // 507: a copy of a 3-channel 8-bit window of 2 x 4 out of planes of 2
     // rows 1.5e9 bytes apart (planes of 3e9 bytes, a 7.5 GB span) into a
     // small image of rows of 16: the plane stride passes 2^31.
    const auto idx = ref::window_indices({3, 2, 1500000000}, {0, 0, 0}, {3, 2, 4}, {1, 1, 1});
    zv_api_cv_copy_to_t rec = {};
    rec.src = kIn, rec.dst = kOut, rec.fill_base = kOut;
    rec.channels = 3, rec.src_stride = 1500000000u, rec.src_width = 4, rec.src_height = 2;
    rec.dst_stride = 16, rec.dst_width = 16, rec.dst_height = 2, rec.data_type = STORAGE_MODE_1N_INT8;
    Bytes want(96, kGuardByte);
    const Bytes got = bytes_1n(idx);
    for (size_t i = 0; i < idx.size(); i++) want[32 * (i / 8) + 16 * (i / 4 % 2) + i % 4] = got[i];
    t.push_back({"copy of a 3 x 2 x 4 window out of planes of 3e9 bytes", 507,
                 [=](Card &c) {
                   put_1n(c, idx);
                   return payload_of(rec);
                 },
                 {{kOut, want}},
                 nullptr});
  }
  {  // 145: an 8-bit 1N pad whose output items (50000 x 50001 bytes) pass the
     // int strides of its moves and fills: refused before any work.
    zv_api_pad_fix8b_t rec = {};
    rec.input_addr = kIn, rec.output_addr = kIn + 0xa0000000ull, rec.buffer_addr = kBuf, rec.buffer2_addr = kBuf2;
    rec.input_n = 1, rec.input_c = 1, rec.input_h = 50000, rec.input_w = 50000;
    rec.pads[3][1] = 1, rec.pad_mode = PAD_MODE_CONSTANT;
    t.push_back({"8-bit pad of 1 x 1 x 50000 x 50000 by one column", 145, [=](Card &) { return payload_of(rec); }, {},
                 "8-bit pad: an output item of 2500050000, more than 2^31 - 1"});
  }
  {  // 144: a float pad of 2 x 1 elements to 2 x 1200000001 (9.6 GB).
    const zv_api_pad_t rec = {kIn, kIn + 0x1000, 1, 1, 2, 1, {{0, 0}, {0, 0}, {0, 0}, {0, 1200000000}}, 0.0f,
                              PAD_MODE_CONSTANT};
    t.push_back({"float pad of 1 x 1 x 2 x 1 by 1200000000 columns", 144, [=](Card &) { return payload_of(rec); }, {},
                 "pad: an output item of 2400000002, more than 2^31 - 1"});
  }
  {  // 119: an 8-bit tile of a 4N input into 1N through the store-mode
     // conversion, whose items of 9e8 bytes pass four items' bytes in an int.
    zv_api_tile_fix8b_forward_t rec = {};
    rec.input = kIn, rec.buffer = kBuf, rec.output = kIn + 0x100000000ull;
    const int32_t shape[4] = {4, 1, 30000, 30000}, coeff[4] = {1, 1, 1, 1};
    std::memcpy(rec.shape, shape, sizeof shape), std::memcpy(rec.tile_coeff, coeff, sizeof coeff);
    rec.input_dim = 4, rec.src_format = FW_STORE_MODE_4N, rec.dst_format = FW_STORE_MODE_1N;
    t.push_back({"8-bit tile of 4 x 1 x 30000 x 30000, 4N to 1N", 119, [=](Card &) { return payload_of(rec); }, {},
                 "8-bit tile: a 4N item of 900000000 bytes, more than 2^29 - 1"});
  }
  {  // 121: an 8-bit space to batch whose padded plane (50001 x 50000 bytes,
     // rows that fill no block) is a stride of its moves.
    zv_api_space2batch_fix8b_forward_t rec = {};
    rec.input = kIn, rec.output = kIn + 0xa0000000ull, rec.buffer = kBuf;
    const int32_t shape[4] = {1, 1, 50001, 50000};
    std::memcpy(rec.shape, shape, sizeof shape);
    rec.input_dim = 4, rec.in_store_mode = FW_STORE_MODE_1N, rec.out_store_mode = FW_STORE_MODE_1N;
    rec.block[0] = 2, rec.block[1] = 2;
    t.push_back({"8-bit space to batch of 1 x 1 x 50001 x 50000 by 2 x 2", 121,
                 [=](Card &) { return payload_of(rec); }, {},
                 "8-bit space to batch: a padded plane of 2500050000, more than 2^31 - 1"});
  }
  {  // 50: a float deconvolution over 1 x 1 x 50000 x 50000 (an item and a
     // channel of 2.5e9 elements), the caller's output its first 4 x 4 of
     // two channels: the input's first 5 rows of 5 columns are read.
    const int64_t H = 50000, W = 50000;
    ref::conv::T4 crop(1, 1, 5, 5), wt(2, 1, 3, 3);
    for (size_t i = 0; i < crop.v.size(); i++) crop.v[i] = double(int(i * 7 % 9) - 4);
    for (size_t i = 0; i < wt.v.size(); i++) wt.v[i] = double(int(i * 5 % 7) - 3);
    ref::deconv::Params p;
    p.kh = p.kw = 3, p.pad_t = p.pad_b = p.pad_l = p.pad_r = 1;
    const ref::conv::T4 full = ref::deconv::deconvolution(crop, wt, {}, p);
    std::vector<float> out, weights(2 * 2 * 9, 0.0f);  // layout 1: [oc][2 input channels][3 x 3], the second zero
    for (int o = 0; o < 2; o++)
      for (int y = 0; y < 4; y++)
        for (int x = 0; x < 4; x++) out.push_back(float(full.at(0, o, y, x)));
    for (int o = 0; o < 2; o++)
      for (int t = 0; t < 9; t++) weights[size_t(o) * 18 + t] = float(wt.v[size_t(o) * 9 + t]);
    Bytes want(out.size() * 4);
    std::memcpy(want.data(), out.data(), want.size());
    t.push_back({"float deconvolution of 1 x 1 x 50000 x 50000, a 2 x 2 x 4 x 4 output", 50,
                 [=](Card &c) {
                   for (int64_t y = 0; y < 5; y++) {
                     float row[5];
                     for (int x = 0; x < 5; x++) row[x] = float(crop.v[size_t(y * 5 + x)]);
                     c.write(kIn + 4 * uint64_t(y * W), row, sizeof row);
                   }
                   c.write(kBuf, weights.data(), weights.size() * 4);
                   const zv_api_deconv_forward_parallel_t r = {kIn, kBuf, 0, kOut, 1, 1, int(H), int(W), 1, 2, 4, 4,
                                                               3,   3,    1, 1,    1, 1, 1,      1,      1, 1, 0, 0,
                                                               0,   1,    1, 1,    1, 1};
                   return payload_of(r);
                 },
                 {{kOut, want}},
                 nullptr});
  }
  return t;
}

TEST(ApiExtents2g, WindowsOfHugeTensorsAnswerRightOrRefuseBeforeWork) {
  const std::vector<BigCase> table = cases();
  for_eager_and_api_cards([&](Card &card) {
    for (const BigCase &k : table) {
      SCOPED_TRACE(std::string("API ") + std::to_string(k.id) + ", " + k.what);
      for (const auto &w : k.want) fill_guarded(card, w.first, w.second.size());
      const std::vector<uint32_t> payload = k.setup(card);
      if (k.refusal) {
        expect_refused(card, k.id, payload, k.refusal);
        continue;
      }
      ASSERT_TRUE(AnswerOk(card, card.send(k.id, payload)));
      for (const auto &w : k.want) {
        EXPECT_TRUE(card.read(w.first, w.second.size()) == w.second) << "output at 0x" << std::hex << w.first;
        EXPECT_TRUE(guard_intact(card, w.first, w.second.size()));
      }
    }
  });
}

}  // namespace
}  // namespace zv::test
