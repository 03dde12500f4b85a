// The shape and movement controllers of compiled networks (API 111) in every
// store mode and data size a record can name: float, 8-bit 4N, 1N, 4N to 1N
// and 1N to 4N, 16-bit 2N and 1N, at batches of 1, 2, 3 and 5 items. Each
// case is checked against a plain reference on the items (laid out in the
// output's store mode), with a guard after every output's own bytes (whole
// groups of a 4N or 2N output); a mode the layer cannot serve answers 1009
// before the layer issues anything and leaves every output as it was (an
// in-place output: its input). The index select of the selection family
// moves its data the same way and shares the table. On three deferred seeds
// with the race checker, and a sample on the ARM image.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "api_checks.h"
#include "card.h"
#include "fw_test.h"
#include "interp/fullnet.h"
#include "interp/layer_records.h"
#include "net_writer.h"
#include "net_writer_cnn.h"
#include "net_writer_fc.h"
#include "net_writer_shape.h"
#include "ref/data_ref.h"
#include "ref/index_select_ref.h"
#include "ref/store_mode_ref.h"

namespace zv::test {
namespace {

using namespace net;
using namespace net::card_areas;
using ref::Bytes;
using Shape = std::vector<int>;

constexpr uint32_t kFp32 = 0, kInt16 = 1, kInt8 = 2;
constexpr uint32_t k1N = 0, k2N = 1, k4N = 2;
constexpr uint64_t kInStep = 0x100000, kOutStep = 0x100000;
constexpr uint64_t kScratch = 0x20000000, kScratch2 = 0x24000000;  // record scratch, from the neuron base
constexpr uint64_t kMessageScratch = 0x28000000;
constexpr size_t kGuard = 64;
constexpr uint8_t kGuardFill = 0xee;

// ---- Store modes ----

struct Mode {
  const char *name;
  uint32_t dsize, in_mode, out_mode;
  size_t elem;
};
const Mode kModes[] = {
    {"float", kFp32, k1N, k1N, 4},        {"8-bit 4N", kInt8, k4N, k4N, 1},   {"8-bit 1N", kInt8, k1N, k1N, 1},
    {"8-bit 4N to 1N", kInt8, k4N, k1N, 1}, {"8-bit 1N to 4N", kInt8, k1N, k4N, 1}, {"16-bit 2N", kInt16, k2N, k2N, 2},
    {"16-bit 1N", kInt16, k1N, k1N, 2},
};

// Store modes that name no layout of the data size: 8-bit data in 2N,
// 16-bit data in 4N or from one mode to the other. Every shape and movement
// layer refuses them before any command.
const Mode kUnpackable[] = {
    {"8-bit 2N", kInt8, k2N, k2N, 1},        {"8-bit 1N to 2N", kInt8, k1N, k2N, 1},
    {"8-bit 2N to 4N", kInt8, k2N, k4N, 1},  {"16-bit 4N", kInt16, k4N, k4N, 2},
    {"16-bit 1N to 2N", kInt16, k1N, k2N, 2}, {"16-bit 2N to 1N", kInt16, k2N, k1N, 2},
};
bool laid_out_as_is(uint32_t mode, size_t elem) {
  return mode == k1N || (mode == k2N && elem == 2) || (mode == k4N && elem == 1);
}

// A tensor's own bytes in its store mode (whole groups), the place of an
// element's byte, its image: from the plain store-mode reference. A mode
// that names no layout of the size: its items one after the other, and as
// its own bytes four times those, past anything a layer taking it as
// packed would write.
size_t own_bytes(uint32_t mode, size_t elem, const Shape &s) {
  if (!laid_out_as_is(mode, elem)) return 4 * ref::stored_bytes(s, elem, int(k1N));
  return ref::stored_bytes(s, elem, int(mode));
}
size_t place(uint32_t mode, size_t elem, size_t len, size_t i, size_t e, size_t b) {
  return ref::stored_offset(i, e, len, elem, int(mode)) + b;
}
Bytes lay_out(uint32_t mode, size_t elem, const Bytes &items, const Shape &s) {
  const ref::BatchView v = ref::batch_view(s);
  return ref::to_stored(items, v.n, v.len, elem, int(laid_out_as_is(mode, elem) ? mode : k1N), uint8_t(0x5a));
}

// Items of distinct values: floats of a ramp, bytes and 16-bit words that
// differ between neighbours and items.
Bytes items_of(size_t count, size_t elem, int salt) {
  Bytes b(count * elem);
  for (size_t i = 0; i < count; i++) {
    if (elem == 4) {
      const float f = float(int((i * 7 + size_t(salt) * 13) % 251)) * 0.5f - 60.0f;
      std::memcpy(&b[i * 4], &f, 4);
    } else if (elem == 2) {
      const uint16_t v = uint16_t(i * 2731 + size_t(salt) * 977 + 0x1234);
      std::memcpy(&b[i * 2], &v, 2);
    } else {
      b[i] = uint8_t(i * 71 + size_t(salt) * 29 + 5);
    }
  }
  return b;
}

// ---- The layers ----

struct Row {
  std::string what;
  uint32_t type;
  Record rec;
  std::vector<Shape> inputs;
  std::vector<Shape> outputs;  // net outputs 2, 4, ...
  // The outputs' items from the inputs' items (elements of `elem` bytes).
  std::function<std::vector<Bytes>(const std::vector<Bytes> &, size_t elem)> ref;
  Words head = {};  // words between the record and the input references (concat's table)
  // The modes the layer refuses (by name): 8-bit 1N into 4N for the
  // reshaping layers, whose conversion goes one way only; 16-bit pairs where
  // the layer moves the batch; 16-bit bytes where it steps over elements.
  std::vector<std::string> refused = {};
  // Shape tensors the layer reads after its inputs, and the steps before it
  // that make them.
  std::vector<uint32_t> shapes = {};
  std::vector<GlobalStep> pre = {};
  // Coefficients at kCoeffAt from the coefficient base, referenced after
  // the inputs.
  Bytes coeff = {};
  // The output takes the input's place (one output, one input).
  bool in_place = false;
};

constexpr uint64_t kCoeffAt = 0x100;

uint32_t out_id(size_t k) { return uint32_t(2 + 2 * k); }
uint32_t in_id(size_t k) { return uint32_t(1 + 2 * k); }

Record reshape_rec(std::initializer_list<int> extents) {
  return record<reshape_param_t>([&](auto &r) {
    r.shape_num = uint8_t(extents.size());
    int i = 0;
    for (int v : extents) r.shape_spec[i++] = v;
    r.ref_id = -1;
  });
}
Record transpose_rec(std::initializer_list<int> order) {
  return record<transpose_param_t>([&](auto &r) {
    int i = 0;
    for (int v : order) r.order[i++] = uint8_t(v);
    r.scratch = kScratch;
  });
}
Record tile_rec(const Shape &m) {
  return record<tile_param_t>([&](auto &r) {
    r.multiples_in_record = 1, r.bottom_dims = uint8_t(m.size());
    for (size_t i = 0; i < m.size(); i++) r.multiples[i] = m[i];
    r.scratch = kScratch;
  });
}
Record pad_rec(const int (&p)[4][2]) {
  return record<pad_param_t>([&](auto &r) {
    r.pad_value = 7.0f;
    std::memcpy(r.pads, p, sizeof(p));
    r.scratch = kScratch, r.scratch2 = kScratch2;
  });
}
Record split_rec(int axis, const Shape &sizes) {
  return record<split_tf_param_t>([&](auto &r) {
    r.split_axis = axis, r.split_num = int32_t(sizes.size()), r.scratch = kScratch;
    for (size_t i = 0; i < sizes.size(); i++) r.split_sizes[i] = sizes[i];
  });
}
Words concat_table(size_t inputs) {
  std::vector<fw_concat_input_info_t> infos(inputs);
  std::memset(infos.data(), 0, infos.size() * sizeof(fw_concat_input_info_t));
  return Words().word(uint32_t(inputs * sizeof(fw_concat_input_info_t))).bytes(
      Record(infos.data(), infos.size() * sizeof(fw_concat_input_info_t)).bytes());
}

// The pad value in an element of `elem` bytes: the float, or its integer cut
// to the element.
Bytes pad_value(size_t elem) {
  Bytes v(elem, 0);
  if (elem == 4) {
    const float f = 7.0f;
    std::memcpy(v.data(), &f, 4);
  } else {
    v[0] = 7;
  }
  return v;
}

Record index_select_rec(int axis, int count) {
  return record<index_select_param_t>([&](auto &r) {
    r.axis = axis, r.buffer_offset = kScratch, r.index_is_coeff = 1, r.index_num = uint32_t(count);
  });
}
Bytes index_bytes(const std::vector<int32_t> &index) {
  Bytes b(index.size() * 4);
  std::memcpy(b.data(), index.data(), b.size());
  return b;
}

Record space_batch_rec() {
  return record<space_batch_param_t>([](auto &r) { r.block_shape[0] = r.block_shape[1] = 2, r.scratch = kScratch; });
}

std::vector<Bytes> one(Bytes b) { return {std::move(b)}; }

std::vector<Row> rows(int n) {
  const Shape s = {n, 3, 4, 5};
  auto same = [](const std::vector<Bytes> &in, size_t) { return one(in[0]); };
  auto permuted = [s](Shape order) {
    return [s, order](const std::vector<Bytes> &in, size_t elem) {
      Shape out(4);
      for (int i = 0; i < 4; i++) out[size_t(i)] = s[size_t(order[size_t(i)])];
      return one(ref::gather(in[0], s, out, elem, [&](const std::vector<int> &o) {
        std::vector<int> i(4);
        for (size_t d = 0; d < 4; d++) i[size_t(order[d])] = o[d];
        return i;
      }));
    };
  };
  auto tiled = [s](Shape m) {
    return [s, m](const std::vector<Bytes> &in, size_t elem) { return one(ref::tile(in[0], s, m, 0, elem)); };
  };
  auto padded = [s](const int (&p)[4][2]) {
    std::vector<std::pair<int, int>> keep;
    for (auto &q : p) keep.push_back({q[0], q[1]});
    return [s, keep](const std::vector<Bytes> &in, size_t elem) {
      int q[4][2];
      for (size_t d = 0; d < 4; d++) q[d][0] = keep[d].first, q[d][1] = keep[d].second;
      return one(ref::pad(in[0], s, q, 0, pad_value(elem), elem));
    };
  };
  auto selected = [s](int axis, Shape index) {
    return [s, axis, index](const std::vector<Bytes> &in, size_t elem) {
      Shape out = s;
      out[size_t(axis)] = int(index.size());
      return one(ref::gather(in[0], s, out, elem, [&](const std::vector<int> &o) {
        std::vector<int> i = o;
        i[size_t(axis)] = index[size_t(o[size_t(axis)])];
        return i;
      }));
    };
  };
  auto split = [s](int axis, Shape sizes) {
    return [s, axis, sizes](const std::vector<Bytes> &in, size_t elem) {
      return ref::split(in[0], s, axis, sizes, elem);
    };
  };
  const int pad_chw[4][2] = {{0, 0}, {1, 0}, {0, 2}, {1, 1}}, pad_n[4][2] = {{1, 1}, {0, 0}, {0, 0}, {0, 1}};
  const Shape s_c2 = {n, 2, 4, 5}, s_n2 = {2, 3, 4, 5}, s_c1 = {n, 1, 4, 5};
  const int pad_ref[4][2] = {{0, 0}, {0, 0}, {1, 0}, {0, 2}};
  const Shape s_46 = {n, 3, 4, 6}, s_23 = {4 * n, 3, 2, 3}, s_n1 = {n + 1, 3, 4, 5};
  auto tiled_c1 = [s_c1](const std::vector<Bytes> &in, size_t elem) {
    return one(ref::tile(in[0], s_c1, {1, 3, 1, 1}, 0, elem));
  };
  return {
      {"reshape [N, 3, 4, 5] to [-1, 20]", DYNAMIC_LAYER_RESHAPE, reshape_rec({-1, 20}), {s}, {{3 * n, 20}}, same, {}, {"8-bit 1N to 4N"}},
      {"flatten to [0, -1]", DYNAMIC_LAYER_RESHAPE, reshape_rec({0, -1}), {s}, {{n, 60}}, same, {}, {"8-bit 1N to 4N"}},
      {"squeeze axis 1", DYNAMIC_LAYER_SQUEEZE, record<squeeze_param_t>([](auto &r) { r.axes[0] = 1, r.axis_num = 1; }),
       {{n, 1, 4, 5}}, {{n, 4, 5}}, same, {}, {"8-bit 1N to 4N"}},
      {"expand_dims at 1", DYNAMIC_LAYER_EXPAND_DIMS, record<expand_dims_param_t>([](auto &r) { r.axis = 1, r.num = 1; }),
       {s}, {{n, 1, 3, 4, 5}}, same, {}, {"8-bit 1N to 4N"}},
      {"transpose 0, 2, 1, 3", DYNAMIC_LAYER_TRANSPOSE, transpose_rec({0, 2, 1, 3}), {s}, {{n, 4, 3, 5}},
       permuted({0, 2, 1, 3})},
      {"permute 0, 3, 1, 2", DYNAMIC_LAYER_PERMUTE, transpose_rec({0, 3, 1, 2}), {s}, {{n, 5, 3, 4}},
       permuted({0, 3, 1, 2})},
      {"transpose moving the batch: 1, 0, 2, 3", DYNAMIC_LAYER_TRANSPOSE, transpose_rec({1, 0, 2, 3}), {s},
       {{3, n, 4, 5}}, permuted({1, 0, 2, 3}), {}, {"16-bit 2N"}},
      {"tile by 1, 2, 1, 3", DYNAMIC_LAYER_TILE, tile_rec({1, 2, 1, 3}), {s}, {{n, 6, 4, 15}}, tiled({1, 2, 1, 3})},
      {"tile the batch by 2", DYNAMIC_LAYER_TILE, tile_rec({2, 1, 1, 1}), {s}, {{2 * n, 3, 4, 5}}, tiled({2, 1, 1, 1}), {}, {"16-bit 2N"}},
      {"pad c, h and w with 7", DYNAMIC_LAYER_PAD, pad_rec(pad_chw), {s}, {{n, 4, 6, 7}}, padded(pad_chw)},
      {"pad the batch and w with 7", DYNAMIC_LAYER_PAD, pad_rec(pad_n), {s}, {{n + 2, 3, 4, 6}}, padded(pad_n), {}, {"16-bit 2N"}},
      {"crop a 2 x 2 x 3 window", DYNAMIC_LAYER_CROP, record<crop_param_t>([n](auto &r) {
         r.ref_id = -1, r.in_n = n, r.in_c = 3, r.out_n = n, r.out_c = 2, r.out_h = 2, r.out_w = 3;
         r.offsets[1] = 1, r.offsets[2] = 1, r.offsets[3] = 2;
       }),
       {s}, {{n, 2, 2, 3}},
       [s](const std::vector<Bytes> &in, size_t elem) {
         return one(ref::crop(in[0], s, {0, 1, 1, 2}, {s[0], 2, 2, 3}, elem));
       }},
      {"crop from item 1", DYNAMIC_LAYER_CROP, record<crop_param_t>([n](auto &r) {
         r.ref_id = -1, r.in_n = n + 1, r.in_c = 3, r.out_n = n, r.out_c = 2, r.out_h = 2, r.out_w = 3;
         r.offsets[0] = 1, r.offsets[1] = 1, r.offsets[2] = 1, r.offsets[3] = 2;
       }),
       {s_n1}, {{n, 2, 2, 3}},
       [s_n1](const std::vector<Bytes> &in, size_t elem) {
         return one(ref::crop(in[0], s_n1, {1, 1, 1, 2}, {s_n1[0] - 1, 2, 2, 3}, elem));
       },
       {}, {"8-bit 4N", "16-bit 2N"}},
      {"strided slice by 2 along h and w", DYNAMIC_LAYER_STRIDE_SLICE, record<stride_slice_param_t>([](auto &r) {
         const int b[4] = {0, 1, 0, 1}, e[4] = {0, 3, 4, 5}, st[4] = {1, 1, 2, 2};
         for (int i = 0; i < 4; i++) r.begin[i] = b[i], r.end[i] = e[i], r.stride[i] = st[i];
         r.end_mask = 1, r.shape_size = 4, r.scratch = kScratch, r.scratch2 = kScratch2;
       }),
       {s}, {{n, 2, 2, 2}},
       [s](const std::vector<Bytes> &in, size_t elem) {
         return one(ref::stride_slice(in[0], s, {0, 1, 0, 1}, {1, 1, 2, 2}, {s[0], 2, 2, 2}, elem));
       }, {}, {"16-bit 1N"}},
      {"concat along c", DYNAMIC_LAYER_CONCAT, record<concat_param_t>([](auto &r) { r.input_num = 2, r.axis = 1; }),
       {s, s_c2}, {{n, 5, 4, 5}},
       [s, s_c2](const std::vector<Bytes> &in, size_t elem) { return one(ref::concat(in, {s, s_c2}, 1, elem)); },
       concat_table(2)},
      {"concat along the batch", DYNAMIC_LAYER_CONCAT, record<concat_param_t>([](auto &r) { r.input_num = 2, r.axis = 0; }),
       {s, s_n2}, {{n + 2, 3, 4, 5}},
       [s, s_n2](const std::vector<Bytes> &in, size_t elem) { return one(ref::concat(in, {s, s_n2}, 0, elem)); },
       concat_table(2), {"16-bit 2N"}},
      {"split c into 1 and 2", DYNAMIC_LAYER_SPLIT_TF, split_rec(1, {1, 2}), {s}, {{n, 1, 4, 5}, {n, 2, 4, 5}},
       split(1, {1, 2})},
      {"split c into 3 and an empty part", DYNAMIC_LAYER_SPLIT_TF, split_rec(1, {3, 0}), {s},
       {{n, 3, 4, 5}, {n, 0, 4, 5}}, split(1, {3, 0})},
      {"split the batch into 1 and the rest", DYNAMIC_LAYER_SPLIT_TF, split_rec(0, {1, -1}), {s},
       {{1, 3, 4, 5}, {n - 1, 3, 4, 5}}, split(0, {1, n - 1}), {}, {"16-bit 2N"}},
      // Siblings that share the controllers' kernels and checks.
      {"slice by begin and size tensors", DYNAMIC_LAYER_SLICE, record<slice_param_t>([](auto &r) { r.scratch = kScratch; }),
       {s}, {{n, 2, 2, 5}},
       [s](const std::vector<Bytes> &in, size_t elem) {
         return one(ref::stride_slice(in[0], s, {0, 1, 1, 0}, {1, 1, 1, 1}, {s[0], 2, 2, 5}, elem));
       },
       {}, {}, {10, 11}, {shape_const(10, {0, 1, 1, 0}), shape_const(11, {-1, 2, 2, -1})}},
      {"simple_crop", DYNAMIC_LAYER_SIMPLE_CROP, record<simple_crop_param_t>([](auto &r) {
         const int c[4][2] = {{0, 0}, {1, 0}, {1, 1}, {2, 0}};
         std::memcpy(r.crops, c, sizeof(c));
       }),
       {s}, {{n, 2, 2, 3}},
       [s](const std::vector<Bytes> &in, size_t elem) {
         return one(ref::crop(in[0], s, {0, 1, 1, 2}, {s[0], 2, 2, 3}, elem));
       }},
      {"ref_crop by a crop tensor", DYNAMIC_LAYER_REF_CROP, Record(), {s}, {{n, 3, 2, 3}},
       [s](const std::vector<Bytes> &in, size_t elem) {
         return one(ref::crop(in[0], s, {0, 0, 1, 2}, {s[0], 3, 2, 3}, elem));
       },
       {}, {}, {10}, {shape_const(10, {1, 1, 2, 0})}},
      {"ref_pad by a paddings tensor", DYNAMIC_LAYER_REF_PAD, record<ref_pad_param_t>([](auto &r) {
         r.pad_value = 7.0f, r.scratch = kScratch;
       }),
       {s}, {{n, 3, 5, 7}}, padded(pad_ref), {}, {}, {10}, {shape_const(10, {1, 0, 0, 2})}},
      {"reverse along c", DYNAMIC_LAYER_REVERSE, record<reverse_param_t>([](auto &r) { r.axis = 1; }), {s}, {s},
       [s](const std::vector<Bytes> &in, size_t elem) { return one(ref::reverse(in[0], s, 1, elem)); }},
      {"reverse along the batch", DYNAMIC_LAYER_REVERSE, record<reverse_param_t>([](auto &r) { r.axis = -4; }), {s}, {s},
       [s](const std::vector<Bytes> &in, size_t elem) { return one(ref::reverse(in[0], s, 0, elem)); },
       {}, {"8-bit 4N", "16-bit 2N"}},
      {"expand [N, 1, 4, 5] to [-1, 3, -1, -1]", DYNAMIC_LAYER_EXPAND, record<expand_param_t>([](auto &r) {
         r.bottom_dims = 4, r.shape_in_record = 1, r.out_dims = 4, r.scratch = kScratch;
         const int t[4] = {-1, 3, -1, -1};
         for (int i = 0; i < 4; i++) r.out_shape[i] = t[i];
       }),
       {s_c1}, {s}, tiled_c1},
      {"space2batch by 2 x 2", DYNAMIC_LAYER_SPACE2BATCH, space_batch_rec(), {s_46}, {{4 * n, 3, 2, 3}},
       [s_46](const std::vector<Bytes> &in, size_t elem) { return one(ref::space_to_batch(in[0], s_46, 2, 2, elem)); },
       {}, {"16-bit 2N", "16-bit 1N"}},
      {"batch2space by 2 x 2", DYNAMIC_LAYER_BATCH2SPACE, space_batch_rec(), {s_23}, {s_46},
       [s_23](const std::vector<Bytes> &in, size_t elem) {
         return one(ref::batch_to_space(in[0], s_23, 2, 2, {0, 0, 0, 0}, elem));
       },
       {}, {"16-bit 2N", "16-bit 1N"}},
      {"index select along c by coefficient indices", DYNAMIC_LAYER_INDEX_SELECT, index_select_rec(1, 4), {s},
       {{n, 4, 4, 5}}, selected(1, {2, 0, 2, 1}), {}, {"8-bit 4N to 1N", "8-bit 1N to 4N"}, {}, {},
       index_bytes({2, 0, 2, 1})},
      {"index select along w by coefficient indices", DYNAMIC_LAYER_INDEX_SELECT, index_select_rec(3, 3), {s},
       {{n, 3, 4, 3}}, selected(3, {4, 0, 4}), {}, {"8-bit 4N to 1N", "8-bit 1N to 4N"}, {}, {}, index_bytes({4, 0, 4})},
      {"index select along the batch", DYNAMIC_LAYER_INDEX_SELECT, index_select_rec(0, 2), {s}, {{2, 3, 4, 5}},
       selected(0, {n - 1, 0}), {}, {"8-bit 4N", "8-bit 4N to 1N", "8-bit 1N to 4N", "16-bit 2N"}, {}, {},
       index_bytes({n - 1, 0})},
      {"reshape [N, 3, 4, 5] to [-1, 20] in place", DYNAMIC_LAYER_RESHAPE, reshape_rec({-1, 20}), {s}, {{3 * n, 20}},
       same, {}, {"8-bit 4N", "8-bit 4N to 1N", "8-bit 1N to 4N", "16-bit 2N"}, {}, {}, {}, true},
      {"broadcast_like", DYNAMIC_LAYER_BROADCAST_LIKE, record<broadcast_like_param_t>([](auto &r) { r.scratch = kScratch; }),
       {s_c1, s}, {s}, tiled_c1},
  };
}

// Whether the row's layer computes in the mode (else it refuses it).
bool serves(const Row &r, const Mode &m) {
  if (!laid_out_as_is(m.in_mode, m.elem) || !laid_out_as_is(m.out_mode, m.elem) ||
      (m.dsize == kInt16 && m.in_mode != m.out_mode))
    return false;
  for (const std::string &name : r.refused)
    if (name == m.name) return false;
  return true;
}

// ---- Running ----

Words layer_words(const Row &r, const Mode &m) {
  Words tail = r.head;
  for (size_t k = 0; k < r.inputs.size(); k++) tail.append(net_io_ref(in_id(k)));
  if (!r.coeff.empty()) tail.append(coeff_ref(kCoeffAt));
  for (uint32_t id : r.shapes) tail.append(shape_ref(id));
  for (size_t k = 0; k < r.outputs.size(); k++) tail.append(net_io_ref(out_id(k)));
  std::vector<uint32_t> ins, outs;
  for (size_t k = 0; k < r.inputs.size(); k++) ins.push_back(in_id(k));
  for (size_t k = 0; k < r.outputs.size(); k++) outs.push_back(out_id(k));
  std::vector<GlobalStep> steps = r.pre;
  std::vector<uint32_t> reads = ins;
  reads.insert(reads.end(), r.shapes.begin(), r.shapes.end());
  steps.push_back({layer(r.type, m.dsize, r.rec, tail.words(), m.in_mode, m.out_mode), reads, outs});
  return description(ins, outs, global_plan(steps, outs));
}

uint64_t out_addr(const Row &r, size_t k) { return r.in_place ? kIn : kOut + kOutStep * k; }

// Runs the description with the row's inputs and outputs (no scratch buffer
// in the message: the layers work in their operands and record scratch). The
// inputs hold `in_dtype`, the header's data size unless given.
constexpr uint32_t kHeaderType = 0xffffffffu;
std::optional<host::Answer> run(host::Card &card, const Row &r, const Mode &m, uint32_t in_dtype = kHeaderType) {
  const Words desc = layer_words(r, m);
  card.write(kDesc, desc.raw().data(), desc.raw().size());
  RunMessage msg;
  msg.description_addr = kDesc;
  msg.description_words = uint32_t((desc.size_bytes() + 3) / 4);
  for (size_t k = 0; k < r.inputs.size(); k++)
    msg.inputs.push_back(
        IoInput{kIn + kInStep * k, 0, in_dtype == kHeaderType ? m.dsize : in_dtype,
                std::vector<uint32_t>(r.inputs[k].begin(), r.inputs[k].end()), 0});
  for (size_t k = 0; k < r.outputs.size(); k++) msg.outputs.push_back(IoOutput{out_addr(r, k), 0, 0});
  msg.return_shape = 1;
  use_card_areas(msg);
  msg.scratch_addr = kNeuron + kMessageScratch;  // the index select's chunks of indices
  return card.send(111, run_payload(msg));
}

size_t all_commands(host::Card &card) {
  const auto &e = card.chip().engines;
  return e.gdma.commands().size() + e.bd.commands().size() + e.cdma.commands().size() + e.gde.commands().size();
}

// The commands a run issues before its layer: those of a layer type without
// a controller, refused before anything.
size_t setup_commands(host::Card &card) {
  const Words desc = description({1}, {2}, {global_group({1}, {}, layer(DYNAMIC_LAYER_UPSAMPLE, kFp32, Record(8),
                                                                         Words().append(net_io_ref(1)).append(net_io_ref(2)).words()))});
  NetRun run;
  run.inputs = {IoInput{kIn, 0, kFp32, {1, 1, 1, 4}, 0}};
  run.outputs = {IoOutput{kOut, 0, 0}};
  run.desc_addr = kDesc, run.shape_addr = kShapes, run.addr_boundary = kBoundary, run.neuron_base = kNeuron;
  run.coeff_base = kCoeff;
  const size_t before = all_commands(card);
  EXPECT_TRUE(AnswerOk(card, run_description(card, desc, run), 1009u));
  return all_commands(card) - before;
}

// One case: right, or refused before any command with every output and its
// guard (and an in-place output's input) as they were. A refusal's console
// text holds `why` when given.
void run_case(host::Card &card, const Row &r, const Mode &m, size_t setup, const std::string &why = "",
              uint32_t in_dtype = kHeaderType) {
  std::vector<Bytes> items, laid;
  for (size_t k = 0; k < r.inputs.size(); k++) {
    const Shape &s = r.inputs[k];
    items.push_back(items_of(ref::count_of(s), m.elem, int(k)));
    laid.push_back(lay_out(m.in_mode, m.elem, items[k], s));
    card.write(kIn + kInStep * k, laid[k].data(), laid[k].size());
  }
  if (!r.coeff.empty()) card.write(kCoeff + kCoeffAt, r.coeff.data(), r.coeff.size());
  // An output's own bytes and the guard after them: in place, after the
  // input's bytes too, which the layer may leave as they were.
  std::vector<size_t> own, guard_at;
  for (size_t k = 0; k < r.outputs.size(); k++) {
    const Shape &s = r.outputs[k];
    own.push_back(own_bytes(m.out_mode, m.elem, s));
    guard_at.push_back(r.in_place ? std::max(own[k], laid[0].size()) : own[k]);
    if (!r.in_place) card.write(out_addr(r, k), Bytes(own[k], kGuardFill).data(), own[k]);
    card.write(out_addr(r, k) + guard_at[k], Bytes(kGuard, kGuardFill).data(), kGuard);
  }
  const size_t before = all_commands(card), mark_of_case = card.console().size();
  const auto answer = run(card, r, m, in_dtype);
  ASSERT_TRUE(answer.has_value()) << card.trouble();
  if (!serves(r, m) || answer->result == 1009) {
    EXPECT_FALSE(serves(r, m)) << "refused: " << card.console().substr(mark_of_case);
    ASSERT_TRUE(AnswerOk(card, answer, 1009u));
    EXPECT_LE(all_commands(card) - before, setup) << "the layer issued commands before it was refused";
    if (!why.empty()) {
      EXPECT_NE(card.console().find(why, mark_of_case), std::string::npos) << card.console().substr(mark_of_case);
    }
    for (size_t k = 0; k < r.outputs.size(); k++) {
      const Bytes was = r.in_place ? laid[0] : Bytes(own[k], kGuardFill);
      EXPECT_EQ(card.read(out_addr(r, k), was.size()), was) << "output " << k << " was written";
      EXPECT_EQ(card.read(out_addr(r, k) + guard_at[k], kGuard), Bytes(kGuard, kGuardFill))
          << "written past output " << k;
    }
    return;
  }
  ASSERT_TRUE(AnswerOk(card, answer));
  const std::vector<Bytes> want = r.ref(items, m.elem);
  for (size_t k = 0; k < r.outputs.size(); k++) {
    const Shape &s = r.outputs[k];
    const size_t on = ref::batch_view(s).n, orest = ref::batch_view(s).len;
    const Bytes got = card.read(out_addr(r, k), own[k]);
    EXPECT_EQ(card.read(out_addr(r, k) + guard_at[k], kGuard), Bytes(kGuard, kGuardFill))
        << "written past output " << k;
    size_t bad = 0;
    for (size_t i = 0; i < on && bad < 4; i++)
      for (size_t e = 0; e < orest && bad < 4; e++)
        for (size_t b = 0; b < m.elem; b++)
          if (got[place(m.out_mode, m.elem, orest, i, e, b)] != want[k][(i * orest + e) * m.elem + b]) {
            ADD_FAILURE() << "output " << k << " item " << i << " element " << e << " byte " << b << ": "
                          << int(got[place(m.out_mode, m.elem, orest, i, e, b)]) << " want "
                          << int(want[k][(i * orest + e) * m.elem + b]);
            bad++;
            break;
          }
  }
  std::vector<uint32_t> shape = values_of<uint32_t>(card.read(kShapes, 4 * (1 + r.outputs[0].size())));
  std::vector<uint32_t> want_shape = {uint32_t(r.outputs[0].size())};
  for (int e : r.outputs[0]) want_shape.push_back(uint32_t(e));
  EXPECT_EQ(shape, want_shape);
}

void run_table(host::Card &card, const std::vector<int> &batches) {
  const size_t setup = setup_commands(card);
  for (const int n : batches)
    for (const Row &r : rows(n))
      for (const Mode &m : kModes) {
        SCOPED_TRACE(r.what + ", " + m.name + ", " + std::to_string(n) + " items");
        run_case(card, r, m, setup);
        if (::testing::Test::HasFatalFailure()) return;
      }
}

// The element-wise, fully connected, softmax and prior-box layers, whose kernels other
// than the 4-byte ones read or write 8-bit data: 16-bit data is refused
// before any command (it was read as bytes, or the output left unwritten,
// answering 0).
std::vector<Row> eltwise_rows(int n) {
  const Shape s = {n, 3, 4, 5}, s_c1 = {n, 1, 4, 5};
  const std::vector<std::string> half = {"16-bit 2N", "16-bit 1N"};
  const uint32_t add = 0;
  FcParams fc;
  fc.input_neurons = 60, fc.output_neurons = 4;
  return {
      {"activation", DYNAMIC_LAYER_ACTIVE, active_record(8), {s}, {s}, nullptr, {}, half},
      {"constant binary add", DYNAMIC_LAYER_CONST_BINARY, const_binary_record(0x40400000u, add), {s}, {s}, nullptr, {}, half},
      {"eltwise binary add", DYNAMIC_LAYER_ELTWISE_BINARY, eltwise_binary_record(add), {s, s}, {s}, nullptr, {}, half},
      {"broadcast binary add", DYNAMIC_LAYER_BROADCAST_BINARY,
       broadcast_binary_record(add, false, {}, false, {}, kScratch), {s, s_c1}, {s}, nullptr, {}, half},
      {"normalize, one scale", DYNAMIC_LAYER_NORMALIZE, record<normalize_param_t>([](auto &r) { r.channel_shared = 1; }),
       {s}, {s}, nullptr, {}, half},
      {"bias add", DYNAMIC_LAYER_BIASADD, biasadd_record(), {s}, {s}, nullptr, {}, half, {}, {}, Bytes(12, 1)},
      {"fully connected, 60 to 4", DYNAMIC_LAYER_FC, fc_record(fc), {s}, {{n, 4}}, nullptr, {}, half, {}, {},
       Bytes(240, 1)},
      {"softmax over c", DYNAMIC_LAYER_SOFTMAX, softmax_record(1), {s}, {s}, nullptr, {}, half},
      {"multiply-shift", DYNAMIC_LAYER_MULSHIFT, record<mulshift_param_t>([](auto &r) { r.multiplier = 3, r.shift = 1; }),
       {s}, {s}, nullptr, {}, half},
      {"priors copied from the input", DYNAMIC_LAYER_PRIORBOX, record<priorbox_param_t>([](auto &r) {
         r.has_dim = 1, r.dim = 30, r.num_priors = 1, r.layer_w = r.layer_h = 1, r.out_dims = 3;
       }),
       {{1, 60}}, {{1, 2, 30}}, nullptr, {}, half},
  };
}

// Index selects with more indices than the extent (indices repeated and out
// of order): the output is larger than the input, so the rows gathered
// outgrow the input turned with the axis first. The extents around the axis
// make the transpose back to the output two rotations, the first through a
// work area as large as the output, in several pieces (words of 4-byte data and of 8-bit 4N
// and 16-bit 2N data in pieces of 500 a side, bytes of 1N data in pieces of
// 65535): a later piece reads rows an earlier one would have written over,
// had the areas overlapped. The batch (no transpose) and fewer indices
// than the extent are rows of the table above.
auto selected_by(Shape s, int axis, std::vector<int> index) {
  return [s, axis, index](const std::vector<Bytes> &in, size_t elem) {
    // The plain reference over elements of `elem` bytes, one value each.
    std::vector<Bytes> values(in[0].size() / elem);
    for (size_t i = 0; i < values.size(); i++)
      values[i].assign(in[0].begin() + std::ptrdiff_t(i * elem), in[0].begin() + std::ptrdiff_t((i + 1) * elem));
    Bytes out;
    for (const Bytes &v : ref::index_select(values, s, axis, index)) out.insert(out.end(), v.begin(), v.end());
    return one(out);
  };
}
Row index_row(const Shape &s, int axis, int count) {
  const int extent = s[size_t(axis)];
  std::vector<int> index;
  for (int i = 0; i < count; i++) index.push_back((i * 2 + extent - 1) % extent);
  Shape out = s;
  out[size_t(axis)] = count;
  std::vector<std::string> refused = {"8-bit 4N to 1N", "8-bit 1N to 4N"};
  if (axis == 0) refused = {"8-bit 4N", "8-bit 4N to 1N", "8-bit 1N to 4N", "16-bit 2N"};
  std::string what = "index select along axis " + std::to_string(axis) + " of [";
  for (size_t i = 0; i < s.size(); i++) what += (i ? ", " : "") + std::to_string(s[i]);
  what += "], " + std::to_string(count) + " indices";
  return {what, DYNAMIC_LAYER_INDEX_SELECT, index_select_rec(axis, count), {s}, {out}, selected_by(s, axis, index),
          {}, refused, {}, {}, index_bytes(std::vector<int32_t>(index.begin(), index.end()))};
}
// The rows in words (float, 8-bit 4N, 16-bit 2N) and in bytes (8-bit and
// 16-bit 1N). Along the last axis the transpose back to the output is one
// rotation straight into the output, which no work area holds; 16-bit 1N
// data moves as byte pairs, a last axis of 2 behind it.
std::vector<Row> index_rows_in_words() {
  return {index_row({5, 5, 8, 40}, 1, 11), index_row({5, 8, 5, 40}, 2, 11), index_row({5, 1, 4, 64}, 1, 3)};
}
std::vector<Row> index_rows_in_bytes() { return {index_row({2, 2, 1, 40000}, 1, 5), index_row({2, 2, 2, 20000}, 2, 5)}; }
const Mode *mode_named(const std::string &name) {
  for (const Mode &m : kModes)
    if (m.name == name) return &m;
  throw std::invalid_argument(name);
}
std::vector<const Mode *> modes_in_words() { return {mode_named("float"), mode_named("8-bit 4N"), mode_named("16-bit 2N")}; }
std::vector<const Mode *> modes_in_bytes() { return {mode_named("8-bit 1N"), mode_named("16-bit 1N")}; }

// `body(card)` on the eager card, then on each of `cards`.
template <class Body>
void for_eager_and(std::initializer_list<CardConfig> cards, Body &&body) {
  {
    SCOPED_TRACE("eager");
    auto card = eager_card();
    ASSERT_EQ(card->state(), host::Card::State::Running);
    body(*card);
    if (::testing::Test::HasFatalFailure()) return;
  }
  for_each_api_card(cards, std::forward<Body>(body));
}

void run_rows(host::Card &card, const std::vector<Row> &rows, const std::vector<const Mode *> &modes) {
  const size_t setup = setup_commands(card);
  for (const Row &r : rows)
    for (const Mode *m : modes) {
      SCOPED_TRACE(r.what + ", " + m->name);
      run_case(card, r, *m, setup);
      if (::testing::Test::HasFatalFailure()) return;
    }
}
TEST(GlbShapeModes, IndexSelectWithMoreIndicesThanTheExtent) {
  for_eager_and({kApiCards[0], kApiCards[1], kApiCards[2]},
                [](host::Card &card) { run_rows(card, index_rows_in_words(), modes_in_words()); });
  // The long rows of bytes on the eager card and one deferred seed.
  for_eager_and({kApiCards[0]}, [](host::Card &card) {
    run_rows(card, index_rows_in_bytes(), modes_in_bytes());
    run_rows(card, {index_row({2, 40000, 1, 2}, 3, 5)}, {mode_named("16-bit 1N")});
  });
}

TEST(GlbShapeModes, IndexSelectWithMoreIndicesArmImageSample) {
  for_each_api_card({kApiCards[3]}, [](host::Card &card) {
    run_rows(card, {index_row({3, 1, 4, 64}, 1, 3), index_row({5, 8, 5, 40}, 2, 11)}, modes_in_words());
  });
}

// An index select along an axis other than the first keeps its work inside
// the scratch the compiled layer gives it: the input's bytes (turned axis
// first), then, from right behind them, the larger of the rows gathered and
// the first turn's work area (a tensor's bytes where the turn takes two
// rotations, none where it takes one). Here that scratch ends where the run
// message's scratch begins, which the layer writes too (its chunks of
// indices), with a guard behind the indices: a layer laying out its work
// past its scratch refuses the network, one writing past it changes the
// indices or the guard. More indices than the extent along each axis in
// every mode the layer serves (the turn back of two rotations through a
// work area as large as the output), and fewer along the last axis, whose
// first turn is one rotation (16-bit 1N data adds an axis of byte pairs).
struct ScratchCase {
  Shape s;
  int axis, count;
  std::vector<const Mode *> modes;
};
std::vector<ScratchCase> scratch_cases() {
  const std::vector<const Mode *> all = {mode_named("float"), mode_named("8-bit 4N"), mode_named("8-bit 1N"),
                                         mode_named("16-bit 2N"), mode_named("16-bit 1N")};
  const std::vector<const Mode *> one_turn = {mode_named("float"), mode_named("8-bit 4N"), mode_named("8-bit 1N"),
                                              mode_named("16-bit 2N")};
  // Five items: packed in words, the batch stays an extent of its own.
  return {{{5, 5, 4, 6}, 1, 9, all}, {{5, 4, 5, 6}, 2, 8, all}, {{5, 4, 6, 5}, 3, 7, all},
          {{5, 4, 6, 5}, 3, 2, one_turn}};
}
// The scratch's bytes: the input's, then the second buffer's.
size_t index_scratch_bytes(const ScratchCase &k, const Mode &m) {
  Shape out = k.s;
  out[size_t(k.axis)] = k.count;
  const size_t in_bytes = own_bytes(m.in_mode, m.elem, k.s), out_bytes = own_bytes(m.out_mode, m.elem, out);
  const bool two_turns = k.axis + 1 < int(k.s.size()) || m.name == std::string("16-bit 1N");
  return in_bytes + std::max(out_bytes, two_turns ? in_bytes : 0);
}
void run_scratch_case(host::Card &card, const ScratchCase &k, const Mode &m, size_t setup) {
  Row r = index_row(k.s, k.axis, k.count);
  const uint64_t offset = kMessageScratch - index_scratch_bytes(k, m);
  r.rec = record<index_select_param_t>([&](auto &x) {
    x.axis = k.axis, x.buffer_offset = offset, x.index_is_coeff = 1, x.index_num = uint32_t(k.count);
  });
  const size_t indices = 4 * size_t(k.count);
  card.write(kNeuron + kMessageScratch, Bytes(indices + kGuard, kGuardFill).data(), indices + kGuard);
  run_case(card, r, m, setup);
  EXPECT_EQ(card.read(kNeuron + kMessageScratch, indices), r.coeff) << "the indices were written over";
  EXPECT_EQ(card.read(kNeuron + kMessageScratch + indices, kGuard), Bytes(kGuard, kGuardFill))
      << "written past the scratch";
}
TEST(GlbShapeModes, IndexSelectWorksInsideItsScratch) {
  for_eager_and({kApiCards[0]}, [](host::Card &card) {
    const size_t setup = setup_commands(card);
    for (const ScratchCase &k : scratch_cases())
      for (const Mode *m : k.modes) {
        Row named = index_row(k.s, k.axis, k.count);
        SCOPED_TRACE(named.what + ", " + m->name);
        run_scratch_case(card, k, *m, setup);
        if (::testing::Test::HasFatalFailure()) return;
      }
  });
  for_each_api_card({kApiCards[3]}, [](host::Card &card) {
    const ScratchCase k = scratch_cases()[0];
    run_scratch_case(card, k, *mode_named("8-bit 1N"), setup_commands(card));
  });
}

// The rearranging layers and the slice by a reference tensor's extents, of
// three items (no reference: rows of refusals).
std::vector<Row> rearranging_rows() {
  const Shape s = {3, 3, 4, 5};
  return {
      {"reorg by 2", DYNAMIC_LAYER_REORG, record<reorg_param_t>([](auto &r) { r.stride = 2; }), {{3, 4, 4, 6}},
       {{3, 16, 2, 3}}, nullptr},
      {"depth2space by 2", DYNAMIC_LAYER_DEPTH2SPACE, record<depth2space_param_t>([](auto &r) {
         r.block_shape[0] = r.block_shape[1] = 2, r.in_channel_first = r.out_channel_first = 1;
       }),
       {{3, 16, 2, 3}}, {{3, 4, 4, 6}}, nullptr},
      {"slicelike along c", DYNAMIC_LAYER_SLICELIKE, record<slicelike_param_t>([](auto &r) {
         r.axes[0] = 1, r.axis_num = 1;
       }),
       {s, {3, 2, 4, 5}}, {{3, 2, 4, 5}}, nullptr},
  };
}

// Every shape and movement layer (and the index select) refuses the store
// modes that name no layout of the data size before any command, whatever
// it does to the batch, in place or into another place, nothing written.
TEST(GlbShapeModes, UnpackableStoreModesRefusedBeforeAnyCommand) {
  for_eager_and({kApiCards[0], kApiCards[3]}, [](host::Card &card) {
    const size_t setup = setup_commands(card);
    std::vector<Row> all = rows(3);
    all.push_back(index_row({3, 1, 4, 64}, 1, 3));
    // The output layer copies its input as the reshaping layers do.
    const Shape s = {3, 3, 4, 5};
    all.push_back({"output layer", DYNAMIC_LAYER_OUTPUT, Record(), {s}, {s},
                   [](const std::vector<Bytes> &in, size_t) { return one(in[0]); }});
    for (Row &r : rearranging_rows()) all.push_back(std::move(r));
    for (const Row &r : all)
      for (const Mode &m : kUnpackable) {
        SCOPED_TRACE(r.what + ", " + m.name);
        run_case(card, r, m, setup);
        if (::testing::Test::HasFatalFailure()) return;
      }
  });
}

// A reshape of an input of no element (a tile or slice before it of none)
// into an explicit shape of some elements fills none of them: refused before
// any command in every store mode, float, 8-bit and 16-bit, into another
// place or in place, nothing written.
TEST(GlbShapeModes, AReshapeOfNoElementIntoSomeRefusedBeforeAnyCommand) {
  for_eager_and({kApiCards[0], kApiCards[3]}, [](host::Card &card) {
    const size_t setup = setup_commands(card);
    std::vector<std::string> every;
    for (const Mode &m : kModes) every.push_back(m.name);
    for (const Shape &in : {Shape{3, 0, 4, 5}, Shape{3, 4, 5, 0}})
      for (const bool in_place : {false, true}) {
        std::string what = "reshape [";
        for (size_t i = 0; i < in.size(); i++) what += (i ? ", " : "") + std::to_string(in[i]);
        Row r = {what + "] to [3, 20]", DYNAMIC_LAYER_RESHAPE, reshape_rec({3, 20}), {in}, {{3, 20}}, nullptr};
        r.refused = every;
        r.in_place = in_place;
        for (const Mode &m : kModes) {
          SCOPED_TRACE(r.what + ", " + m.name + (in_place ? ", in place" : ""));
          run_case(card, r, m, setup, laid_out_as_is(m.in_mode, m.elem) && laid_out_as_is(m.out_mode, m.elem) &&
                                              !(m.dsize == kInt16 && m.in_mode != m.out_mode)
                                          ? "a reshape of no element into 60"
                                          : "");
          if (::testing::Test::HasFatalFailure()) return;
        }
      }
  });
}

// An 8-bit reorg or depth to space with a 1N side converts through the
// message's scratch buffer; an index select after it reads its chunks of
// indices there through the core's window: only after the poll that
// completes every command writing it (the checker finds the read else).
TEST(GlbShapeModes, IndexSelectAfterAOneNConversionReadsItsIndicesAfterThePoll) {
  struct Case {
    const char *what;
    uint32_t type;
    Record rec;
    uint32_t in_mode, out_mode;
    Shape in, mid;
  };
  const Record reorg = record<reorg_param_t>([](auto &r) { r.stride = 2; });
  const Record d2s = record<depth2space_param_t>([](auto &r) {
    r.block_shape[0] = r.block_shape[1] = 2, r.in_channel_first = r.out_channel_first = 1;
  });
  const Case cases[] = {
      {"reorg 1N to 1N", DYNAMIC_LAYER_REORG, reorg, k1N, k1N, {5, 4, 4, 6}, {5, 16, 2, 3}},
      {"reorg 4N to 1N", DYNAMIC_LAYER_REORG, reorg, k4N, k1N, {5, 4, 4, 6}, {5, 16, 2, 3}},
      {"reorg 1N to 4N", DYNAMIC_LAYER_REORG, reorg, k1N, k4N, {5, 4, 4, 6}, {5, 16, 2, 3}},
      {"depth2space 1N to 4N", DYNAMIC_LAYER_DEPTH2SPACE, d2s, k1N, k4N, {5, 16, 2, 3}, {5, 4, 4, 6}},
      {"depth2space 4N to 1N", DYNAMIC_LAYER_DEPTH2SPACE, d2s, k4N, k1N, {5, 16, 2, 3}, {5, 4, 4, 6}},
  };
  constexpr uint64_t kMid = 0x2c000000;  // the conversion's output, from the neuron base
  const std::vector<int> index = {3, 0, 3, 1, 2, 0, 1};
  for_eager_and({kApiCards[0], kApiCards[1], kApiCards[2]}, [&](host::Card &card) {
    for (const Case &k : cases) {
      SCOPED_TRACE(k.what);
      const uint32_t mode = k.out_mode;  // the index select's, both sides
      const Bytes items = items_of(ref::count_of(k.in), 1, 0);
      const Bytes laid = lay_out(k.in_mode, 1, items, k.in);
      card.write(kIn, laid.data(), laid.size());
      card.write(kCoeff + kCoeffAt, index_bytes(std::vector<int32_t>(index.begin(), index.end())).data(), 4 * index.size());
      std::vector<GlobalStep> steps = {
          {layer(k.type, kInt8, k.rec, Words().append(net_io_ref(1)).append(neuron_ref(20, kMid)).words(), k.in_mode,
                 k.out_mode),
           {1}, {20}},
          {layer(DYNAMIC_LAYER_INDEX_SELECT, kInt8, index_select_rec(1, int(index.size())),
                 Words().append(neuron_ref(20, kMid)).append(coeff_ref(kCoeffAt)).append(net_io_ref(2)).words(), mode,
                 mode),
           {20}, {2}},
      };
      const Words desc = description({1}, {2}, global_plan(steps, {2}));
      card.write(kDesc, desc.raw().data(), desc.raw().size());
      RunMessage msg;
      msg.description_addr = kDesc;
      msg.description_words = uint32_t((desc.size_bytes() + 3) / 4);
      msg.inputs.push_back(IoInput{kIn, 0, kInt8, std::vector<uint32_t>(k.in.begin(), k.in.end()), 0});
      msg.outputs.push_back(IoOutput{kOut, 0, 0});
      msg.return_shape = 1;
      use_card_areas(msg);
      msg.scratch_addr = kNeuron + kMessageScratch;
      ASSERT_TRUE(AnswerOk(card, card.send(111, run_payload(msg))));
      // The select of what the conversion wrote.
      const ref::BatchView v = ref::batch_view(k.mid);
      const Bytes mid = ref::from_stored(card.read(kNeuron + kMid, own_bytes(mode, 1, k.mid)), v.n, v.len, 1, int(mode));
      Shape out = k.mid;
      out[1] = int(index.size());
      const Bytes want = ref::index_select(mid, k.mid, 1, index);
      const ref::BatchView o = ref::batch_view(out);
      EXPECT_EQ(ref::from_stored(card.read(kOut, own_bytes(mode, 1, out)), o.n, o.len, 1, int(mode)), want);
    }
  });
}

// ---- Headers contradicting their input's type ----

// A layer that moves its input's elements as they lie writes the input's
// type; its header's data size picks the kernel, which moves elements of
// that size. A header naming another size than the input holds (a float or
// int32 header over 8-bit 4N data moved four bytes an element, past the
// input and past an output laid out for the input's bytes) is refused
// before any command, naming the layer, the tensor and both types, nothing
// written in the output or the 64 bytes either side of it (in place: the
// input as it was). Float and int32 words move alike: one under the
// other's header is moved and keeps its type.
struct Contradiction {
  const char *what;
  Mode header;
  uint32_t in_dtype, in_mode;
  size_t in_elem;
};
const Contradiction kContradictions[] = {
    {"float header over 8-bit 4N data", *mode_named("float"), kInt8, k4N, 1},
    {"int32 header over 8-bit 4N data", {"int32", 3, k1N, k1N, 4}, kInt8, k4N, 1},
    {"8-bit 4N header over floats", *mode_named("8-bit 4N"), kFp32, k1N, 4},
    {"8-bit 1N header over 16-bit 1N data", *mode_named("8-bit 1N"), kInt16, k1N, 2},
    {"16-bit 2N header over 8-bit 4N data", *mode_named("16-bit 2N"), kInt8, k4N, 1},
    {"16-bit 1N header over floats", *mode_named("16-bit 1N"), kFp32, k1N, 4},
    {"float header over 16-bit 2N data", *mode_named("float"), kInt16, k2N, 2},
};

void run_contradiction(host::Card &card, const Row &r, const Contradiction &k, size_t setup) {
  const Mode &m = k.header;
  std::vector<Bytes> laid;
  for (size_t i = 0; i < r.inputs.size(); i++) {
    laid.push_back(lay_out(k.in_mode, k.in_elem, items_of(ref::count_of(r.inputs[i]), k.in_elem, int(i)), r.inputs[i]));
    card.write(kIn + kInStep * i, laid[i].data(), laid[i].size());
  }
  if (!r.coeff.empty()) card.write(kCoeff + kCoeffAt, r.coeff.data(), r.coeff.size());
  // Each output's place, as large as the header's or the input's elements
  // make it, with a guard either side (in place: the input's bytes).
  std::vector<Bytes> was;
  for (size_t o = 0; o < r.outputs.size(); o++) {
    const size_t bytes = std::max(own_bytes(m.out_mode, m.elem, r.outputs[o]), own_bytes(k.in_mode, k.in_elem, r.outputs[o]));
    was.push_back(r.in_place ? laid[0] : Bytes(bytes, kGuardFill));
    was[o].insert(was[o].begin(), kGuard, kGuardFill);
    was[o].insert(was[o].end(), kGuard, kGuardFill);
    card.write(out_addr(r, o) - kGuard, was[o].data(), was[o].size());
  }
  const size_t before = all_commands(card), mark = card.console().size();
  const auto answer = run(card, r, m, k.in_dtype);
  ASSERT_TRUE(answer.has_value()) << card.trouble();
  EXPECT_TRUE(AnswerOk(card, answer, 1009u));
  EXPECT_LE(all_commands(card) - before, setup) << "the layer issued commands before it was refused";
  // Where the header's modes alone are refused, any refusal holds.
  const std::string why = "layer " + std::to_string(r.type) + ": tensor 1 holds data type " +
                          std::to_string(k.in_dtype) + ", the layer's data size is " + std::to_string(m.dsize);
  if (serves(r, m)) {
    EXPECT_NE(card.console().find(why, mark), std::string::npos) << card.console().substr(mark);
  }
  for (size_t o = 0; o < r.outputs.size(); o++)
    EXPECT_EQ(card.read(out_addr(r, o) - kGuard, was[o].size()), was[o]) << "output " << o << " or its guards written";
}

// The moving layers of rows(3), the index select and the rearranging ones.
std::vector<Row> moving_rows() {
  std::vector<Row> all = rows(3);
  all.push_back(index_row({3, 1, 4, 64}, 1, 3));
  for (Row &r : rearranging_rows()) all.push_back(std::move(r));
  return all;
}

TEST(GlbShapeModes, HeadersContradictingTheInputTypeRefusedBeforeAnyCommand) {
  const std::vector<Row> all = moving_rows();
  for_eager_and({kApiCards[0], kApiCards[1], kApiCards[2], kApiCards[3]}, [&](host::Card &card) {
    const size_t setup = setup_commands(card);
    for (const Row &r : all)
      for (const Contradiction &k : kContradictions) {
        SCOPED_TRACE(r.what + ", " + k.what);
        run_contradiction(card, r, k, setup);
        if (::testing::Test::HasFatalFailure()) return;
      }
  });
}

TEST(GlbShapeModes, FloatAndInt32WordsMoveUnderEachOthersHeader) {
  const Mode int32 = {"int32", 3, k1N, k1N, 4};
  for_eager_and({kApiCards[0], kApiCards[3]}, [&](host::Card &card) {
    const size_t setup = setup_commands(card);
    for (const Row &r : rows(3)) {
      SCOPED_TRACE(r.what + ", int32 data under a float header");
      run_case(card, r, *mode_named("float"), setup, "", 3);
      SCOPED_TRACE(r.what + ", floats under an int32 header");
      run_case(card, r, int32, setup, "", kFp32);
      if (::testing::Test::HasFatalFailure()) return;
    }
  });
}

TEST(GlbShapeModes, SixteenBitDataRefusedByLayersWithEightBitKernels) {
  for_each_api_card({kApiCards[0], kApiCards[3]}, [](host::Card &card) {
    const size_t setup = setup_commands(card);
    for (const int n : {1, 3})
      for (const Row &r : eltwise_rows(n))
        for (const Mode &m : kModes) {
          if (m.dsize != kInt16) continue;
          SCOPED_TRACE(r.what + ", " + m.name + ", " + std::to_string(n) + " items");
          run_case(card, r, m, setup, "of data size 1");
          if (::testing::Test::HasFatalFailure()) return;
        }
  });
}

TEST(GlbShapeModes, EveryLayerInEveryStoreModeAndBatch) {
  for_each_api_card({kApiCards[0], kApiCards[1], kApiCards[2]}, [](host::Card &card) { run_table(card, {1, 2, 3, 5}); });
}

TEST(GlbShapeModes, ArmImageSample) {
  for_each_api_card({kApiCards[3]}, [](host::Card &card) { run_table(card, {3}); });
}

// 8-bit data between 1N and 4N moves as boxes whose every extent is one GDMA
// dimension: a crop of a row of 65,535 columns computes, one of 65,536 is
// refused before any command, naming the extent.
TEST(GlbShapeModes, EightBitBetweenStoreModesAtTheExtentLimit) {
  auto crop_row = [](int w) {
    const Shape in = {2, 1, 1, w}, out = {2, 1, 1, w - 1};
    Row r = {"crop one column off " + std::to_string(w), DYNAMIC_LAYER_CROP, record<crop_param_t>([w](auto &c) {
               c.ref_id = -1, c.in_n = 2, c.in_c = 1, c.out_n = 2, c.out_c = 1, c.out_h = 1, c.out_w = w - 1;
               c.offsets[3] = 1;
             }),
             {in}, {out},
             [in, out](const std::vector<Bytes> &items, size_t elem) {
               return one(ref::crop(items[0], in, {0, 0, 0, 1}, out, elem));
             }};
    return r;
  };
  const std::vector<const Mode *> modes = {mode_named("8-bit 4N to 1N"), mode_named("8-bit 1N to 4N")};
  for_eager_and({kApiCards[0], kApiCards[3]}, [&](host::Card &card) {
    const size_t setup = setup_commands(card);
    for (const Mode *m : modes) {
      SCOPED_TRACE(m->name);
      run_case(card, crop_row(65535), *m, setup);
      Row past = crop_row(65536);
      past.refused = {m->name};
      run_case(card, past, *m, setup, "8-bit extent 65536 at axis 3 between store modes\n");
    }
  });
}

}  // namespace
}  // namespace zv::test
