// The data-movement APIs at the GDMA descriptor's extent fields and one past
// them: 4,095 / 4,096 / 5,000 channels and 65,535 / 65,536 rows, columns and
// items, float and 8-bit, one item (or 4N group) and several. Every row
// answers 0 with the plain reference's values and writes nothing past its
// outputs; where a layer itself sets a limit (the permute's local images, the
// tensor copy's 12-bit channel count, also for each row of a table of
// copies, the unfold's axes and folded axes, the byte fill's rows), the row
// is refused with 1009 before any command, its console line names the layer
// and the limit, the output is left as it was, and the card serves the next
// row right. Each table runs on the eager card, three deferred seeds with the
// race checker and the ARM image.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "api_checks.h"
#include "card.h"
#include "cmd/memory_fill_copy.h"
#include "cmd/tensor_shape.h"
#include "cv/cv_convert.h"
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

using ref::Bytes;
using ref::Shape;

constexpr uint64_t kIn = 0x101000000ull;
constexpr uint64_t kIn2 = 0x102000000ull;
constexpr uint64_t kOut = 0x103000000ull;
constexpr uint64_t kBuf = 0x104000000ull;
constexpr uint64_t kBuf2 = 0x105000000ull;
constexpr uint64_t kArrays = 0x106000000ull;  // arrays named by the core's address

Bytes bytes_of(const std::vector<int32_t> &v) {
  Bytes b(v.size() * 4);
  std::memcpy(b.data(), v.data(), b.size());
  return b;
}

Bytes pattern(size_t n, unsigned seed) {
  Bytes v(n);
  for (size_t i = 0; i < n; i++) v[i] = uint8_t(i * 13 + seed * 7 + (i >> 8) + (i >> 16));
  return v;
}

std::string shape_name(const Shape &s) {
  std::string r;
  for (size_t i = 0; i < s.size(); i++) r += (i ? "x" : "") + std::to_string(s[i]);
  return r;
}

// One message: its inputs, and either the bytes it must write at kOut (right
// values) or the refusal's console text (nothing written at kOut then).
struct Row {
  std::string what;
  uint32_t id;
  std::vector<uint32_t> payload;
  std::vector<std::pair<uint64_t, Bytes>> inputs;
  Bytes want;               // at kOut
  size_t out_bytes = 0;     // the output area (want.size() when answered)
  std::string refusal = {};  // console text of a refusal
  std::string limit = {};    // the limit the refusal's console line names
};

Row answered(std::string what, uint32_t id, std::vector<uint32_t> payload,
             std::vector<std::pair<uint64_t, Bytes>> inputs, Bytes want) {
  const size_t n = want.size();
  return {std::move(what), id, std::move(payload), std::move(inputs), std::move(want), n};
}

Row refused(std::string what, uint32_t id, std::vector<uint32_t> payload, size_t out_bytes, std::string console) {
  return {std::move(what), id, std::move(payload), {}, {}, out_bytes, std::move(console)};
}

// Each row in order on one card, on the eager card and each API card: a
// refusal issues nothing and leaves the output as it was, and the rows after
// it are served right.
void run_rows(const std::vector<Row> &rows) {
  for_eager_and_api_cards([&](host::Card &card) {
    for (const Row &k : rows) {
      SCOPED_TRACE("API " + std::to_string(k.id) + ", " + k.what);
      fill_guarded(card, kOut, k.out_bytes);
      for (const auto &in : k.inputs) card.write(in.first, in.second.data(), in.second.size());
      if (!k.refusal.empty()) {
        const size_t console = card.console().size(), before = issued_commands(card);
        EXPECT_TRUE(AnswerOk(card, card.send(k.id, k.payload), 1009));
        for (const std::string &text : {k.refusal, k.limit})
          EXPECT_NE(card.console().find(text, console), std::string::npos) << card.console().substr(console);
        EXPECT_EQ(issued_commands(card), before) << "commands were issued";
        const Bytes area = card.read(kOut, k.out_bytes + kGuardBytes);
        EXPECT_EQ(std::count(area.begin(), area.end(), kGuardByte), long(area.size())) << "the output was written";
        continue;
      }
      const ::testing::AssertionResult ok = AnswerOk(card, card.send(k.id, k.payload));
      EXPECT_TRUE(ok);
      if (!ok) continue;
      EXPECT_TRUE(guard_intact(card, kOut, k.out_bytes));
      const Bytes got = card.read(kOut, k.want.size());
      size_t i = 0;
      while (i < got.size() && got[i] == k.want[i]) i++;
      EXPECT_EQ(i, got.size()) << "first wrong byte " << i << " of " << got.size();
    }
  });
}

// ---- Permute (n, c, h, w) to (n, h, w, c) ----

Row permute_row(bool fix8b, int n, int c, int h, int w) {
  const Shape s = {n, c, h, w};
  const std::string what = (fix8b ? "8-bit " : "float ") + shape_name(s);
  const size_t item = size_t(c) * h * w;
  if (!fix8b) {
    const Bytes in = pattern(size_t(n) * item * 4, unsigned(c + w));
    return answered(what, 46, payload_of(zv_api_permute_param_t{kIn, kOut, n, c, h, w}), {{kIn, in}},
                    ref::permute_axes(in, s, {0, 2, 3, 1}, 4));
  }
  const Bytes plain = pattern(size_t(n) * item, unsigned(c + h));
  return answered(what, 142, payload_of(zv_api_permute_fix8b_param_t{kIn, kOut, n, c, h, w}),
                  {{kIn, ref::to_4n(plain, n, item)}},
                  ref::to_4n(ref::permute_axes(plain, s, {0, 2, 3, 1}, 1), n, item));
}

Row permute_refused(bool fix8b, int n, int c, int h, int w) {
  const size_t bytes = size_t(fix8b ? (n + 3) / 4 : n) * c * h * w * 4;
  const std::vector<uint32_t> payload = fix8b ? payload_of(zv_api_permute_fix8b_param_t{kIn, kOut, n, c, h, w})
                                              : payload_of(zv_api_permute_param_t{kIn, kOut, n, c, h, w});
  Row r = refused((fix8b ? "8-bit " : "float ") + shape_name({n, c, h, w}) + ", past half a lane", fix8b ? 142 : 46,
                 payload, bytes,
                 fix8b ? ": nodechip_permute_fix8b_by_gdma: " : ": nodechip_permute_by_gdma: ");
  r.limit = "(get_neuron_csize_local(1, input_c) * w_per_npu < (1<<19) / 2) && "
            "(get_neuron_csize_local(input_h, input_w) * c_per_npu < (1<<19) / 2)";
  return r;
}

TEST(MoveFieldsApi, PermuteAtTheFieldsAndItsLocalLimit) {
  std::vector<Row> rows;
  for (bool fix8b : {false, true}) {
    const int n = fix8b ? 5 : 2;  // several items, two 4N groups
    rows.push_back(permute_row(fix8b, n, 4095, 1, 3));
    rows.push_back(permute_row(fix8b, 1, 4096, 1, 2));
    rows.push_back(permute_row(fix8b, n, 5000, 1, 1));
    rows.push_back(permute_row(fix8b, 1, 2, 1, 5000));
    rows.push_back(permute_row(fix8b, 1, 1, 2, 32752));  // the most positions half a lane takes
    rows.push_back(permute_refused(fix8b, 1, 1, 1, 65535));
    rows.push_back(permute_row(fix8b, n, 3, 5, 7));  // served right after a refusal
    rows.push_back(permute_refused(fix8b, 1, 1, 65536, 2));
    rows.push_back(permute_row(fix8b, 1, 65504, 1, 1));
  }
  run_rows(rows);
}

// ---- Tensor copy (API 138) ----

Row tensor_copy_row(int n, int c, int h, int w, uint32_t size) {
  const Shape s = {n, c, h, w};
  const Bytes in = pattern(ref::count_of(s) * size, size);
  const int sw = 1, sh = w, sc = h * w, sn = c * h * w;
  return answered(shape_name(s) + " of " + std::to_string(size) + "-byte elements", 138,
                  payload_of(zv_api_memcpy_tensor_t{kIn, kOut, n, c, h, w, sn, sc, sh, sw, sn, sc, sh, sw, size}),
                  {{kIn, in}}, in);
}

Row tensor_copy_refused(int n, int c, int h, int w) {
  const int sw = 1, sh = w, sc = h * w, sn = c * h * w;
  Row r = refused(shape_name({n, c, h, w}), 138,
                 payload_of(zv_api_memcpy_tensor_t{kIn, kOut, n, c, h, w, sn, sc, sh, sw, sn, sc, sh, sw, 1}),
                 size_t(n) * c * h * w, ": nodechip_memcpy_tensor: ");
  r.limit = ": n < (1 << 16) && c < (1 << 12) && h < (1 << 16) && w < (1 << 16)\n";
  return r;
}

// The table of copies (API 183) whose second row passes the copy's channel
// limit: refused under the layer's name before anything is issued (the table
// is read where it lies, in the core's window), naming the row and the field.
Row tensor_table_refused() {
  memcpy_tensors_row_t rows[2] = {};
  rows[0] = {kIn, kOut, 1, 2, 1, 8, 16, 8, 8, 1, 16, 8, 8, 1, 4};
  rows[1] = {kIn, kBuf, 1, 4096, 1, 2, 8192, 2, 2, 1, 8192, 2, 2, 1, 1};
  Bytes table(sizeof rows);
  std::memcpy(table.data(), rows, sizeof rows);
  const zv_api_memcpy_tensors_t rec = {2, kIn2};
  std::vector<uint32_t> payload(3);
  std::memcpy(payload.data(), &rec, sizeof rec);
  Row r = refused("a table whose second copy has 4096 channels", 183, payload, 64, ": nodechip_memcpy_tensor: ");
  r.inputs = {{kIn, pattern(8192, 5)}, {kIn2, table}};
  r.limit = ": n < (1 << 16) && c < (1 << 12) && h < (1 << 16) && w < (1 << 16)\n"
            "ASSERT info: API 183: row 1 of the tensor table: c = 4096, must be at most 4095\n";
  return r;
}

// Rows of floats (API 2): n rows of w, source rows every src_stride floats.
Row memcpy_row(int n, int src_stride, int w) {
  const Bytes in = pattern(size_t(n) * src_stride * 4, 33);
  Bytes want(size_t(n) * w * 4);
  for (int r = 0; r < n; r++) std::memcpy(&want[size_t(r) * w * 4], &in[size_t(r) * src_stride * 4], size_t(w) * 4);
  return answered(std::to_string(n) + " rows of " + std::to_string(w) + " floats", 2,
                  payload_of(zv_api_memcpy_t{kIn, kOut, n, src_stride, w, w}), {{kIn, in}}, want);
}

// A fill (API 1) of a word (mode 4) or of one pattern byte (mode 1).
Row memset_row(uint32_t bytes, uint32_t mode, uint32_t value) {
  Bytes want(bytes);
  for (uint32_t i = 0; i < bytes; i++) want[i] = uint8_t(mode == 4 ? value >> (8 * (i % 4)) : value);
  return answered("a fill of " + std::to_string(bytes) + " bytes, mode " + std::to_string(mode), 1,
                  payload_of(zv_api_memset_t{kOut, bytes, mode, value}), {}, want);
}

// A byte fill (API 177) of n bytes one after another; its own limit is 65535 rows.
Row memset_byte_row(int n) {
  const std::vector<uint32_t> payload = payload_of(zv_api_memset_byte_t{kOut, n, 1, 1, 1, 1, 1, 1, 1, 0x3c, {0, 0, 0}});
  if (n < (1 << 16)) return answered("a byte fill of " + std::to_string(n) + " rows", 177, payload, {}, Bytes(n, 0x3c));
  Row r = refused("a byte fill of " + std::to_string(n) + " rows", 177, payload, size_t(n),
                  ": nodechip_memset_byte: ");
  r.limit = ": input_n < (1 << 16) && input_w * input_h < (1 << 16)\n";
  return r;
}

TEST(MoveFieldsApi, FillsAndRowCopiesAtTheFields) {
  run_rows({memcpy_row(65535, 3, 2), memcpy_row(65537, 3, 2), memcpy_row(2, 65540, 65537),
            memset_row((1u << 20) + 4, 4, 0x01020304u), memset_row(70001, 1, 0x5b), memset_byte_row(65535),
            memset_byte_row(65536), memset_byte_row(3)});
}

TEST(MoveFieldsApi, TensorCopyAtItsLimits) {
  run_rows({tensor_table_refused(), tensor_copy_row(2, 4095, 1, 2, 1), tensor_copy_refused(1, 4096, 1, 2),
            tensor_copy_row(1, 1, 1, 65535, 4), tensor_copy_refused(1, 1, 1, 65536), tensor_copy_row(1, 1, 65535, 1, 2),
            tensor_copy_refused(1, 1, 65536, 1), tensor_copy_row(65535, 1, 1, 1, 1),
            tensor_copy_refused(65536, 1, 1, 1), tensor_copy_row(1, 5, 3, 2, 4)});
}

// ---- The other data-movement APIs, at the fields and one past ----

Row tile_row(bool fix8b, const Shape &shape, const std::vector<int> &coeff, int flag) {
  const size_t size = fix8b ? 1 : 4;
  const Bytes in = pattern(ref::count_of(shape) * size, 21);
  zv_api_tile_forward_t rec = {};
  rec.input = kIn, rec.buffer = kBuf, rec.output = kOut;
  for (int i = 0; i < 4; i++) rec.shape[i] = shape[i], rec.tile_coeff[i] = coeff[i];
  rec.input_dim = 4, rec.flag = flag;
  if (fix8b) rec.src_format = FW_STORE_MODE_1N, rec.dst_format = FW_STORE_MODE_1N;
  return answered(std::string(fix8b ? "8-bit" : "float") + " tile of " + shape_name(shape) + " by " +
                      shape_name(coeff),
                  fix8b ? 119 : 116, payload_of(rec), {{kIn, in}}, ref::tile(in, shape, coeff, flag, size));
}

Row pad_row(bool fix8b, const Shape &shape, const int (&pads)[4][2], int mode) {
  const size_t size = fix8b ? 1 : 4;
  const Bytes in = pattern(ref::count_of(shape) * size, 22);
  const std::string what = std::string(fix8b ? "8-bit" : "float") + " pad of " + shape_name(shape) + ", mode " +
                           std::to_string(mode);
  if (!fix8b) {
    zv_api_pad_t rec = {kIn, kOut, shape[0], shape[1], shape[2], shape[3], {}, 2.5f, mode};
    std::memcpy(rec.pads, pads, sizeof pads);
    const float v = 2.5f;
    Bytes value(4);
    std::memcpy(value.data(), &v, 4);
    return answered(what, 144, payload_of(rec), {{kIn, in}}, ref::pad(in, shape, pads, mode, value, 4));
  }
  zv_api_pad_fix8b_t rec = {};
  rec.input_addr = kIn, rec.output_addr = kOut, rec.buffer_addr = kBuf, rec.buffer2_addr = kBuf2;
  rec.input_n = shape[0], rec.input_c = shape[1], rec.input_h = shape[2], rec.input_w = shape[3];
  std::memcpy(rec.pads, pads, sizeof pads);
  rec.value = 0x5d, rec.pad_mode = mode;
  return answered(what, 145, payload_of(rec), {{kIn, in}}, ref::pad(in, shape, pads, mode, Bytes{0x5d}, 1));
}

// 160 moves 4-byte words (the 4N groups of 8-bit data) as 159 moves floats.
Row shuffle_row(bool fix8b, const Shape &shape, int group) {
  const Bytes in = pattern(ref::count_of(shape) * 4, 23);
  return answered(std::string(fix8b ? "8-bit" : "float") + " channel shuffle of " + shape_name(shape),
                  fix8b ? 160 : 159,
                  payload_of(zv_api_shuffle_channel_forward_t{kIn, kOut, shape[0], shape[1], shape[2], shape[3], group}),
                  {{kIn, in}}, ref::shuffle_channels(in, shape, group, 4, Bytes(in.size(), 0)));
}

Row crop_row(const Shape &in_shape, const Shape &offset, const Shape &out_shape) {
  const Bytes in = pattern(ref::count_of(in_shape) * 4, 24);
  zv_api_crop_t rec = {kIn, kOut, {}, {}, {}};
  for (int i = 0; i < 4; i++)
    rec.offset[i] = offset[i], rec.output_shape[i] = out_shape[i], rec.input_shape[i] = in_shape[i];
  return answered("crop of " + shape_name(in_shape) + " to " + shape_name(out_shape), 94, payload_of(rec),
                  {{kIn, in}}, ref::crop(in, in_shape, offset, out_shape, 4));
}

// Float concat (91), or 8-bit (92) of one 4N group per input (4-byte words).
Row concat_row(bool fix8b, const Shape &a, const Shape &b, int axis) {
  const Bytes ia = pattern(ref::count_of(a) * 4, 25), ib = pattern(ref::count_of(b) * 4, 26);
  zv_api_concat_t rec = {};
  rec.inputs[0] = kIn, rec.inputs[1] = kIn2, rec.output = kOut;
  for (int i = 0; i < 4; i++) {
    rec.input_shapes[0][i] = a[i], rec.input_shapes[1][i] = b[i];
    rec.output_shape[i] = i == axis ? a[i] + b[i] : a[i];
  }
  if (fix8b) rec.input_shapes[0][0] *= 4, rec.input_shapes[1][0] *= 4, rec.output_shape[0] *= 4;
  rec.input_num = 2, rec.axis = axis;
  return answered(std::string(fix8b ? "8-bit" : "float") + " concat of " + shape_name(a) + " and " + shape_name(b),
                  fix8b ? 92 : 91, payload_of(rec), {{kIn, ia}, {kIn2, ib}}, ref::concat({ia, ib}, {a, b}, axis, 4));
}

Row wstride_row(int count, int src_stride, uint32_t size) {
  const Bytes in = pattern(size_t(count) * src_stride * size, 27);
  Bytes want(size_t(count) * size);
  for (int i = 0; i < count; i++) std::memcpy(&want[size_t(i) * size], &in[size_t(i) * src_stride * size], size);
  return answered(std::to_string(count) + " elements of " + std::to_string(size) + " bytes, source stride " +
                      std::to_string(src_stride),
                  137, payload_of(zv_api_memcpy_wstride_t{kIn, kOut, src_stride, 1, count, size}), {{kIn, in}}, want);
}

TEST(MoveFieldsApi, OtherMovesAtTheFields) {
  const int wide_w[4][2] = {{0, 0}, {0, 0}, {0, 0}, {2, 1}};
  const int wide_c[4][2] = {{0, 0}, {2, 1}, {0, 0}, {0, 0}};
  const int wide_h[4][2] = {{0, 0}, {0, 0}, {1, 2}, {0, 0}};
  std::vector<Row> rows;
  for (bool fix8b : {false, true}) {
    rows.push_back(tile_row(fix8b, {1, 1, 1, 65535}, {1, 1, 2, 1}, 0));
    rows.push_back(tile_row(fix8b, {1, 1, 1, 65536}, {1, 1, 2, 1}, 0));
    rows.push_back(tile_row(fix8b, {1, 5000, 1, 1}, {2, 1, 1, 1}, 0));
    rows.push_back(tile_row(fix8b, {1, 1, 65536, 1}, {1, 2, 1, 1}, 1));
    for (int mode : {0, 1, 2, 3}) {
      rows.push_back(pad_row(fix8b, {1, 1, 1, 65536}, wide_w, mode));
      rows.push_back(pad_row(fix8b, {1, 1, 65536, 1}, wide_h, mode));
      rows.push_back(pad_row(fix8b, {2, 5000, 1, 1}, wide_c, mode));
    }
    rows.push_back(shuffle_row(fix8b, {1, 5000, 1, 2}, 2));
    rows.push_back(shuffle_row(fix8b, {1, 4096, 1, 1}, 64));
    rows.push_back(shuffle_row(fix8b, {1, 2, 1, 65536}, 2));
    rows.push_back(concat_row(fix8b, {1, 1, 1, 65536}, {1, 1, 1, 3}, 3));
    rows.push_back(concat_row(fix8b, {1, 4096, 1, 1}, {1, 1000, 1, 1}, 1));
    rows.push_back(concat_row(fix8b, {1, 1, 65535, 1}, {1, 1, 2, 1}, 2));
  }
  rows.push_back(crop_row({1, 1, 1, 65540}, {0, 0, 0, 2}, {1, 1, 1, 65537}));
  rows.push_back(crop_row({1, 5002, 1, 1}, {0, 1, 0, 0}, {1, 5000, 1, 1}));
  rows.push_back(crop_row({1, 1, 65540, 1}, {0, 0, 3, 0}, {1, 1, 65536, 1}));
  rows.push_back(wstride_row(65536, 2, 4));
  rows.push_back(wstride_row(65535, 1, 1));
  run_rows(rows);
}

// Slices of a tensor (1 x c x h x w) along one axis into two outputs that lie
// one after the other: together they hold the input as it was.
Row split_row(bool fix8b, const Shape &shape, int axis, int first) {
  const size_t size = fix8b ? 1 : 4;
  const Bytes in = pattern(ref::count_of(shape) * size, 28);
  const size_t first_bytes = ref::count_of(shape) / size_t(shape[axis]) * size_t(first) * size;
  Bytes rec;
  auto put32 = [&](uint32_t v) { rec.insert(rec.end(), (uint8_t *)&v, (uint8_t *)&v + 4); };
  auto put64 = [&](uint64_t v) { put32(uint32_t(v)), put32(uint32_t(v >> 32)); };
  put64(kIn), put32(2), put64(kOut), put64(kOut + first_bytes);
  for (int v : shape) put32(uint32_t(v));
  put32(uint32_t(axis)), put32(uint32_t(first)), put32(uint32_t(shape[axis] - first));
  std::vector<uint32_t> payload(rec.size() / 4);
  std::memcpy(payload.data(), rec.data(), rec.size());
  return answered(std::string(fix8b ? "8-bit" : "float") + " split of " + shape_name(shape) + " along axis " +
                      std::to_string(axis),
                  fix8b ? 143 : 115, payload, {{kIn, in}}, in);
}

// A float slice (161), or an 8-bit one from 1N to 1N (165).
Row slice_row(bool fix8b, const Shape &shape, const std::vector<int> &begin, const std::vector<int> &step,
              const Shape &out) {
  const size_t size = fix8b ? 1 : 4;
  const Bytes in = pattern(ref::count_of(shape) * size, 29);
  std::vector<int32_t> end(4);
  for (int a = 0; a < 4; a++) end[a] = begin[a] + (out[a] - 1) * step[a] + 1;
  const std::string what = std::string(fix8b ? "8-bit" : "float") + " slice of " + shape_name(shape) + " to " +
                           shape_name(out);
  const Bytes want = ref::stride_slice(in, shape, begin, step, out, size);
  if (!fix8b) {
    zv_api_stride_slice_t rec = {kIn, kOut, 4, shape[0], shape[1], shape[2], shape[3], 0, 0, {}, {}, {}};
    for (int a = 0; a < 4; a++) rec.begin[a] = begin[a], rec.end[a] = end[a], rec.stride[a] = step[a];
    return answered(what, 161, payload_of(rec), {{kIn, in}}, want);
  }
  zv_api_stride_slice_fix8b_t rec = {};
  rec.input = kIn, rec.buffer = kBuf, rec.buffer2 = kBuf2, rec.output = kOut;
  rec.shape = core_addr(kArrays), rec.begin = core_addr(kArrays + 16), rec.end = core_addr(kArrays + 32);
  rec.stride = core_addr(kArrays + 48);
  rec.shape_size = 4, rec.in_store_mode = FW_STORE_MODE_1N, rec.out_store_mode = FW_STORE_MODE_1N;
  std::vector<int32_t> arrays(shape.begin(), shape.end());
  arrays.insert(arrays.end(), begin.begin(), begin.end());
  arrays.insert(arrays.end(), end.begin(), end.end());
  arrays.insert(arrays.end(), step.begin(), step.end());
  return answered(what, 165, payload_of(rec), {{kIn, in}, {kArrays, bytes_of(arrays)}}, want);
}

Row unfold_row(const Shape &shape, int axis, int len, int step) {
  const Bytes in = pattern(ref::count_of(shape) * 4, 30);
  zv_api_unfold_t rec = {};
  rec.input = kIn, rec.input_rank = int(shape.size());
  for (size_t a = 0; a < shape.size(); a++) rec.input_shape[a] = shape[a];
  rec.unfold_axis = axis, rec.unfold_size = len, rec.unfold_step = step, rec.buffer = kBuf, rec.output = kOut;
  return answered("unfold of " + shape_name(shape) + " along axis " + std::to_string(axis), 203, payload_of(rec),
                  {{kIn, in}}, ref::unfold(in, shape, axis, len, step, 4));
}

// The unfold's own limits: each axis, and each folded product of axes, at most
// 65535 (step 1).
Row unfold_refused(const Shape &shape, int axis, int len, const std::string &layer, const std::string &limit) {
  zv_api_unfold_t rec = {};
  rec.input = kIn, rec.input_rank = int(shape.size());
  for (size_t a = 0; a < shape.size(); a++) rec.input_shape[a] = shape[a];
  rec.unfold_axis = axis, rec.unfold_size = len, rec.unfold_step = 1, rec.buffer = kBuf, rec.output = kOut;
  Shape out = shape;
  out[axis] = shape[axis] - len + 1;
  Row r = refused("unfold of " + shape_name(shape) + " along axis " + std::to_string(axis), 203, payload_of(rec),
                  ref::count_of(out) * size_t(len) * 4, layer);
  r.limit = limit;
  return r;
}

// 8-bit space to batch (121) and batch to space (120), 1N to 1N, 2 x 2 blocks.
Row space_row(bool to_batch, const Shape &shape) {
  const Bytes in = pattern(ref::count_of(shape), 31);
  const std::string what = std::string(to_batch ? "space to batch of " : "batch to space of ") + shape_name(shape);
  if (to_batch) {
    zv_api_space2batch_fix8b_forward_t rec = {};
    rec.input = kIn, rec.output = kOut, rec.buffer = kBuf;
    for (int i = 0; i < 4; i++) rec.shape[i] = shape[i];
    rec.input_dim = 4, rec.in_store_mode = FW_STORE_MODE_1N, rec.out_store_mode = FW_STORE_MODE_1N;
    rec.block[0] = 2, rec.block[1] = 2;
    return answered(what, 121, payload_of(rec), {{kIn, in}}, ref::space_to_batch(in, shape, 2, 2, 1));
  }
  zv_api_batch2space_fix8b_forward_t rec = {};
  rec.input_addr = kIn, rec.output_addr = kOut, rec.buffer_addr = kBuf, rec.buffer2_addr = kBuf2;
  for (int i = 0; i < 4; i++) rec.shape[i] = shape[i];
  rec.input_dim = 4, rec.in_store_mode = FW_STORE_MODE_1N, rec.out_store_mode = FW_STORE_MODE_1N;
  rec.block[0] = 2, rec.block[1] = 2;
  return answered(what, 120, payload_of(rec), {{kIn, in}}, ref::batch_to_space(in, shape, 2, 2, {0, 0, 0, 0}, 1));
}

TEST(MoveFieldsApi, SlicesSplitsAndRearrangementsAtTheFields) {
  std::vector<Row> rows;
  for (bool fix8b : {false, true}) {
    rows.push_back(split_row(fix8b, {1, 5000, 1, 1}, 1, 4096));
    rows.push_back(split_row(fix8b, {1, 5000, 1, 2}, 1, 3));
    rows.push_back(split_row(fix8b, {1, 1, 1, 65540}, 3, 65537));
    rows.push_back(split_row(fix8b, {1, 1, 65540, 1}, 2, 2));
    rows.push_back(slice_row(fix8b, {1, 5002, 1, 2}, {0, 1, 0, 0}, {1, 1, 1, 1}, {1, 5000, 1, 2}));
    rows.push_back(slice_row(fix8b, {1, 1, 1, 65540}, {0, 0, 0, 1}, {1, 1, 1, 1}, {1, 1, 1, 65537}));
    rows.push_back(slice_row(fix8b, {1, 1, 131076, 1}, {0, 0, 1, 0}, {1, 1, 2, 1}, {1, 1, 65537, 1}));
    rows.push_back(slice_row(fix8b, {65537, 1, 1, 2}, {0, 0, 0, 1}, {1, 1, 1, 1}, {65537, 1, 1, 1}));
  }
  rows.push_back(unfold_row({1, 65535}, 1, 4, 30000));
  rows.push_back(unfold_refused({1, 65540}, 1, 4, ": nodechip_unfold: ", ": input_shape[i] <= 65535\n"));
  rows.push_back(unfold_row({65535, 3}, 0, 2, 30000));
  rows.push_back(unfold_refused({65537, 3}, 0, 2, ": nodechip_unfold: ", ": input_shape[i] <= 65535\n"));
  rows.push_back(unfold_refused({300, 300, 2}, 2, 1, ": s_slice_n_stack_v2: ", ": new_shape[0] <= 65535\n"));
  rows.push_back(unfold_row({2, 5000, 3}, 1, 3, 1000));
  rows.push_back(space_row(true, {1, 1, 2, 131072}));
  rows.push_back(space_row(true, {1, 5000, 2, 2}));
  rows.push_back(space_row(true, {2, 1, 131072, 2}));
  rows.push_back(space_row(false, {4, 1, 1, 65536}));
  rows.push_back(space_row(false, {4, 5000, 1, 1}));
  rows.push_back(space_row(false, {4, 1, 65536, 1}));
  run_rows(rows);
}

// The vision transpose (513): x blocks of y x z elements of 1, 2 or 4 bytes to
// z x y, through the float transpose's rotation.
Row cv_transpose_row(int x, int y, int z, uint32_t size) {
  const Bytes in = pattern(size_t(x) * y * z * size, 32);
  return answered("vision transpose of " + shape_name({x, y, z}) + ", " + std::to_string(size) + "-byte elements",
                  513, payload_of(zv_api_cv_transpose_t{kIn, kOut, uint32_t(x), uint32_t(y), uint32_t(z), size}),
                  {{kIn, in}}, ref::permute_axes(in, {x, y, z}, {0, 2, 1}, size));
}

TEST(MoveFieldsApi, VisionTransposeAtTheFields) {
  std::vector<Row> rows;
  for (uint32_t size : {1u, 2u, 4u}) {
    rows.push_back(cv_transpose_row(1, 65535, 2, size));
    rows.push_back(cv_transpose_row(1, 2, 65536, size));
    rows.push_back(cv_transpose_row(2, 5000, 3, size));
  }
  run_rows(rows);
}

}  // namespace
}  // namespace zv::test
