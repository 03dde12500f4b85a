// The overlap check of the handlers (API_APART) compares exactly the bytes
// the layer writes: for every handler with the check, a scratch (or buffer,
// or a second output) abutting an output on either side computes what it
// computes far away, and one sharing a byte with the output is refused. One
// table of handlers, each a small request with its inputs, whose operands'
// extents come from the plain reference (ref/operand_extents.h) where it
// measures them.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "api_checks.h"
#include "card.h"
#include "fw_test.h"
#include "cv/cv_feature_match.h"
#include "cv/cv_sort_test.h"
#include "cv/cv_yuv2rgb.h"
#include "layers/data/arg.h"
#include "layers/data/concat.h"
#include "layers/data/pad.h"
#include "layers/data/rearrange.h"
#include "layers/data/stride_slice.h"
#include "layers/data/tile.h"
#include "layers/data/transpose.h"
#include "runtime/regs.h"
#include "layers/data/reduce.h"
#include "layers/data/select.h"
#include "layers/data/topk.h"
#include "layers/detect/nms.h"
#include "layers/detect/psroipooling.h"
#include "layers/detect/roi_pooling.h"
#include "layers/eltwise/binary.h"
#include "layers/eltwise/softmax.h"
#include "layers/seq/accuracy.h"
#include "layers/seq/ctc.h"
#include "layers/seq/loss.h"
#include "layers/seq/lstm.h"
#include "layers/seq/word2vec.h"
#include "ref/cv_ref.h"
#include "ref/operand_extents.h"

namespace zv::test {
namespace {

using host::Card;
using Words = std::vector<uint32_t>;

constexpr uint64_t kIn = 0x101000000ull;   // inputs
constexpr uint64_t kIn2 = 0x102000000ull;  // second input
constexpr uint64_t kOut = 0x110000000ull;  // the output under test
constexpr uint64_t kFar = 0x120000000ull;  // the scratch far from it
constexpr uint64_t kElse = 0x130000000ull; // other outputs
constexpr uint64_t kIn3 = 0x103000000ull;  // third input

void put_bytes(Card &card, uint64_t at, size_t n, unsigned seed) {
  std::vector<uint8_t> b(n);
  for (size_t i = 0; i < n; i++) b[i] = uint8_t(i * 11 + seed * 7 + (i >> 7));
  card.write(at, b.data(), n);
}

template <class T>
Words words_of(const T &rec) {
  return payload_of(rec);
}

std::vector<float> ramp(size_t n, float scale, float shift) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; i++) v[i] = float(int((i * 37 + 5) % 41) - 20) * scale + shift;
  return v;
}

// The operands' extents from the plain reference, by the records' fields.
namespace ex = ref::extents;
using ex::RearrangeExtents;
using ex::SplitExtents;
using ex::TransposeExtents;
using ex::WhereExtents;
using SortExtents = ex::SortPerDimExtents;

TransposeExtents transpose_extents_of(const int *shape, const int *order, int dims, int type_len, int mode) {
  ex::TransposeFields f = {};
  for (int i = 0; i < dims; i++) f.shape[i] = shape[i], f.order[i] = order[i];
  f.dims = dims, f.type_len = type_len, f.store_mode = mode;
  return ex::transpose_extents(f);
}

TransposeExtents transpose_fix8b_extents_of(const int *shape, const int *order, int dims, int in_mode, int out_mode) {
  ex::TransposeFix8bFields f = {};
  for (int i = 0; i < dims; i++) f.shape[i] = shape[i], f.order[i] = order[i];
  f.dims = dims, f.in_store_mode = in_mode, f.out_store_mode = out_mode;
  return ex::transpose_fix8b_extents(f);
}

RearrangeExtents space2batch_extents_of(const int *shape, int in_mode, int out_mode, const int *block,
                                        const int *pads) {
  ex::Space2BatchFix8bFields f = {};
  for (int i = 0; i < 4; i++) f.shape[i] = shape[i], f.pads[i] = pads[i];
  f.in_store_mode = in_mode, f.out_store_mode = out_mode, f.block[0] = block[0], f.block[1] = block[1];
  return ex::space2batch_fix8b_extents(f);
}

SortExtents sort_extents_of(const int *shape, int dims, int dim, int type_size) {
  ex::SortPerDimFields f = {};
  for (int i = 0; i < dims; i++) f.shape[i] = shape[i];
  f.dims = dims, f.dim = dim, f.type_size = type_size;
  return ex::sort_per_dim_extents(f);
}

// Where over rows x cols elements, all non-zero (the most it writes), with
// the index buffer at `index_buffer`.
WhereExtents where_extents_of(int rows, int cols, uint64_t index_buffer) {
  ex::WhereFields f = {};
  f.shape[0] = rows, f.shape[1] = cols, f.dims = 2;
  return ex::where_extents(f, int64_t(rows) * cols, index_buffer);
}

SplitExtents split_extents_of(std::vector<int> shape, int in_mode, int out_mode, int axis, std::vector<int> parts) {
  ex::SplitFix8bFields f = {};
  for (int i = 0; i < 4; i++) f.shape[i] = shape[size_t(i)];
  for (size_t i = 0; i < parts.size(); i++) f.split_sizes[i] = parts[i];
  f.shape_size = 4, f.in_store_mode = in_mode, f.out_store_mode = out_mode, f.axis = axis;
  f.split_num = int(parts.size());
  return ex::split_fix8b_extents(f);
}

struct Placement {
  const char *what;
  uint32_t id;
  std::function<void(Card &)> inputs;
  // The message with the output at `out` and the scratch at `scratch`.
  std::function<Words(uint64_t out, uint64_t scratch)> message;
  uint64_t out_bytes, scratch_bytes;
};

std::vector<Placement> placements() {
  std::vector<Placement> all;
  {
    // 2 x 5 x 3 x 3, max over axes 0 and 2: a 5 x 3 output of 60 bytes; the
    // buffer holds two inputs' worth.
    auto msg = [](uint64_t out, uint64_t buffer) {
      zv_api_reduce_t r = {};
      r.input = kIn, r.output = out, r.buffer = buffer, r.dims = 4, r.axis_num = 2, r.reduce_method = 2;
      const int shape[4] = {2, 5, 3, 3}, axes[2] = {0, 2};
      std::memcpy(r.shape, shape, sizeof shape);
      std::memcpy(r.axes, axes, sizeof axes);
      return words_of(r);
    };
    all.push_back({"200 float reduce", 200, [](Card &card) { put(card, kIn, ramp(90, 0.5f, 0.25f)); }, msg, 60,
                   2 * 90 * 4});
  }
  for (const uint32_t id : {69u, 71u}) {
    // Softmax loss over 2 x 3 x 8: the scratch holds the loss word and the
    // labels' copy (from 4, or from 4 x 16 for the gradient).
    auto msg = [id](uint64_t out, uint64_t buffer) {
      return words_of(zv_api_softmax_loss_forward_parallel_t{kIn, kIn2, out, kElse, buffer, 1.0f, 2, 3, 0, 8});
    };
    auto inputs = [](Card &card) {
      put(card, kIn, ramp(48, 0.25f, 0.0f));
      std::vector<float> labels(16);
      for (size_t i = 0; i < labels.size(); i++) labels[i] = float(i % 3);
      put(card, kIn2, labels);
    };
    all.push_back({id == 69 ? "69 softmax loss" : "71 bidirectional softmax loss", id, inputs, msg, 48 * 4,
                   id == 69 ? ex::softmax_loss_buffer_bytes(2, 8) : ex::softmax_loss_bidirection_buffer_bytes(2, 8)});
  }
  {
    // 31: Euclidean loss of 3 x 40: diff (480 bytes) and one sum per 32 elements.
    auto inputs = [](Card &card) {
      put(card, kIn, ramp(120, 0.25f, 0.0f));
      put(card, kIn2, ramp(120, 0.125f, 1.0f));
    };
    auto msg = [](uint64_t out, uint64_t buffer) {
      return words_of(zv_api_euclidean_loss_forward_t{kIn, kIn2, buffer, out, kElse, 3, 40, 1, 1});
    };
    all.push_back({"31 Euclidean loss", 31, inputs, msg, 480, ex::euclidean_loss_buffer_bytes(3, 40)});
  }
  {
    // 31 in two slices of 60000 elements (3 x 40000): the scratch holds the
    // first slice's 1875 sums, not the whole input's.
    auto inputs = [](Card &card) {
      put(card, kIn, ramp(120000, 0.25f, 0.0f));
      put(card, kIn2, ramp(120000, 0.125f, 1.0f));
    };
    auto msg = [](uint64_t out, uint64_t buffer) {
      return words_of(zv_api_euclidean_loss_forward_t{kIn, kIn2, buffer, out, kElse, 3, 40000, 1, 1});
    };
    all.push_back({"31 Euclidean loss, two slices", 31, inputs, msg, 480000, 1875 * 4});
  }
  {
    // 17 in slices of 20 pairs (40 pairs of 2000): one sum word, not two.
    auto inputs = [](Card &card) {
      put(card, kIn, ramp(80000, 0.25f, 0.0f));
      put(card, kIn2, ramp(80000, 0.125f, 1.0f));
      std::vector<float> labels(40);
      for (size_t i = 0; i < labels.size(); i++) labels[i] = float(i % 2);
      put(card, kIn3, labels);
    };
    auto msg = [](uint64_t out, uint64_t buffer) {
      return words_of(zv_api_contrastive_loss_forward_t{kIn, kIn2, kIn3, out, kElse, kElse + 0x1000, buffer, 40, 2000,
                                                        1, 1, 4.0f, 0});
    };
    all.push_back({"17 contrastive loss, slices of 20 pairs", 17, inputs, msg, 320000, 4});
  }
  {
    // 17: contrastive loss of 4 pairs of 8: diff (128 bytes), one sum per 32 pairs.
    auto inputs = [](Card &card) {
      put(card, kIn, ramp(32, 0.25f, 0.0f));
      put(card, kIn2, ramp(32, 0.125f, 1.0f));
      put<float>(card, kIn3, {1, 0, 1, 0});
    };
    auto msg = [](uint64_t out, uint64_t buffer) {
      return words_of(
          zv_api_contrastive_loss_forward_t{kIn, kIn2, kIn3, out, kElse, kElse + 0x1000, buffer, 4, 8, 1, 1, 4.0f, 0});
    };
    all.push_back({"17 contrastive loss", 17, inputs, msg, 128, 4});
  }
  {
    // 12: top 2 of 5 classes for 2 samples: 16 bytes; the buffer 3 C + k words a sample.
    auto inputs = [](Card &card) { put(card, kIn, ramp(10, 0.5f, 0.0f)); };
    auto msg = [](uint64_t out, uint64_t buffer) {
      return words_of(zv_api_accuracy_layer_t{kIn, out, kIn2, kIn3, buffer, 2, 5, 2});
    };
    all.push_back({"12 accuracy", 12, inputs, msg, 16, ex::accuracy_buffer_bytes(2, 5, 2)});
  }
  {
    // 140: CTC tables of 5 label positions over 6 steps (alpha is read and
    // written: 120 bytes); the buffer C x T + S words.
    auto inputs = [](Card &card) {
      put<float>(card, kIn, {3, 1, 3, 2, 3});
      std::vector<float> y(24);
      for (size_t i = 0; i < y.size(); i++) y[i] = 0.1f + 0.05f * float(i % 7);
      put(card, kIn2, y);
      std::vector<float> table(30, -1e30f);
      table[0] = -2.0f, table[6] = -1.5f;
      put(card, kOut, table);
      std::vector<float> beta(30, -1e30f);
      beta[29] = beta[23] = 0.0f;
      put(card, kElse, beta);
    };
    auto msg = [](uint64_t out, uint64_t buffer) {
      return words_of(zv_api_ctcloss_t{kIn, kIn2, out, kElse, buffer, 4, 5, 6});
    };
    all.push_back({"140 CTC tables", 140, inputs, msg, 120, 4 * (24 + 5)});
  }
  {
    // 127: word2vec on tables of 12 x 24 (syn0 read and written: 1152 bytes);
    // the buffer (2 + negatives) x n words.
    auto inputs = [](Card &card) {
      std::vector<float> syn0(288), syn1(288);
      for (size_t i = 0; i < syn0.size(); i++) {
        syn0[i] = float(int(i % 17) - 8) / 16.0f;
        syn1[i] = float(int(i % 13) - 6) / 12.0f;
      }
      put(card, kOut, syn0);
      put(card, kElse, syn1);
      put<float>(card, kIn, {3, 2, 7, 8, 11, 0});
      put<float>(card, kIn2, {1, 4, 1});
      put<float>(card, kIn3, {2, 2, 5});
    };
    auto msg = [](uint64_t out, uint64_t buffer) {
      return words_of(zv_api_word2vec_t{out, kElse, kIn, kIn2, kIn3, buffer, 0.5f, 2, 3, 24, 12});
    };
    all.push_back({"127 word2vec", 127, inputs, msg, 1152, 4 * 4 * 3});
  }
  {
    // 67: softmax of 8-bit 4N input 5 x 3 x 2 x 2 through the buffer (the
    // converted copy: 8 x 12 bytes); the float output 240 bytes.
    auto inputs = [](Card &card) {
      std::vector<uint8_t> in(96);
      for (size_t i = 0; i < in.size(); i++) in[i] = uint8_t(i * 7 + 3);
      card.write(kIn, in.data(), in.size());
    };
    auto msg = [](uint64_t out, uint64_t buffer) {
      return words_of(zv_api_softmax_forward_parallel_t{kIn, out, 5, 3, 2, 2, 1, 0.125f, 2, buffer});
    };
    const ex::SoftmaxExtents e = ex::softmax_extents({5, 3, 2, 2, 2, 2});
    all.push_back({"67 softmax, 4N", 67, inputs, msg, e.output, e.buffer});
  }
  {
    // 180: sort of 3 x 8 floats along 0: turned so that the dimension is
    // last, through the first buffer; values, indices and buffers 96 bytes.
    auto inputs = [](Card &card) { put(card, kIn, ramp(24, 0.5f, 0.0f)); };
    auto msg = [](uint64_t out, uint64_t buffer) {
      zv_api_sort_per_dim_t r = {};
      r.input_addr = kIn, r.index_out_addr = kElse, r.value_out_addr = out, r.buffer_addr = buffer;
      r.buffer3_addr = kElse + 0x10000, r.type_size = 4, r.shape[0] = 3, r.shape[1] = 8, r.dims = 2, r.dim = 0;
      r.descending = 1;
      return words_of(r);
    };
    const int shape[2] = {3, 8};
    const SortExtents e = sort_extents_of(shape, 2, 0, 4);
    all.push_back({"180 sort per dimension", 180, inputs, msg, e.value_out, e.buffer});
  }
  {
    // 19: items 0 and 2 of 4 x 2 x 1 x 3 kept by their flags (the output up
    // to the whole input, 96 bytes); the flag buffer one word an item.
    auto inputs = [](Card &card) {
      put(card, kIn, ramp(24, 0.5f, 0.0f));
      put<float>(card, kIn2, {1, 0, 1, 0});
    };
    auto msg = [](uint64_t out, uint64_t buffer) {
      return words_of(zv_api_filter_forward_t{kIn, kIn2, out, buffer, 4, 2, 1, 3});
    };
    // At most every item kept.
    const ex::FilterExtents e = ex::filter_extents({4, 2, 1, 3}, 4);
    all.push_back({"19 filter", 19, inputs, msg, e.output, e.flag_buffer});
  }
  {
    // 181: columns 2, 0, 2 of a 4 x 6 float tensor (48 bytes): the input
    // turned into the buffer (96 bytes), the columns gathered into buffer2.
    auto inputs = [](Card &card) {
      put(card, kIn, ramp(24, 0.5f, 0.0f));
      const std::vector<int32_t> idx = {2, 0, 2};
      card.write(kIn2, idx.data(), 12);
    };
    auto msg = [](uint64_t out, uint64_t buffer) {
      zv_api_index_select_t r = {};
      r.input_addr = kIn, r.index_addr = kIn2, r.index_num = 3, r.output_addr = out, r.buffer_addr = buffer;
      r.buffer2_addr = kElse, r.type_size = 4, r.shape[0] = 4, r.shape[1] = 6, r.dims = 2, r.axis = 1;
      return words_of(r);
    };
    ex::IndexSelectFields f = {};
    f.index_num = 3, f.type_size = 4, f.shape[0] = 4, f.shape[1] = 6, f.dims = 2, f.axis = 1;
    const ex::IndexSelectExtents e = ex::index_select_extents(f);
    all.push_back({"181 index select", 181, inputs, msg, e.output, e.buffer});
  }
  {
    // 703: masked select of 4 x 8 floats (the output up to all 128 bytes);
    // the buffer one piece of 4-byte elements.
    auto inputs = [](Card &card) {
      put(card, kIn, ramp(32, 0.5f, 0.0f));
      std::vector<float> mask(32);
      for (size_t i = 0; i < mask.size(); i++) mask[i] = float(i % 3 == 0);
      put(card, kIn2, mask);
    };
    auto msg = [](uint64_t out, uint64_t buffer) {
      zv_api_masked_select_t r = {};
      r.src_addr = kIn, r.mask_addr = kIn2, r.shape[0] = 4, r.shape[1] = 8, r.dims = 2, r.dst_addr = out;
      r.count_addr = kElse, r.src_type_size = 4, r.mask_type_size = 4, r.buffer_addr = buffer;
      return words_of(r);
    };
    // At most every element selected.
    ex::MaskedSelectFields f = {};
    f.shape[0] = 4, f.shape[1] = 8, f.dims = 2, f.src_type_size = 4, f.mask_type_size = 4;
    const ex::MaskedSelectExtents e = ex::masked_select_extents(f, 32);
    all.push_back({"703 masked select", 703, inputs, msg, e.dst, e.buffer});
  }
  {
    // 158: 8-bit arg max along c of 4 x 3 x 4 x 5 (4N): the indices (4 x 1 x
    // 4 x 5 words) through an index buffer of four items' words a group.
    auto inputs = [](Card &card) {
      std::vector<uint8_t> in(240);
      for (size_t i = 0; i < in.size(); i++) in[i] = uint8_t(i * 13 + 5);
      card.write(kIn, in.data(), in.size());
    };
    auto msg = [](uint64_t out, uint64_t buffer) {
      return words_of(zv_api_arg_fix8b_t{kIn, kElse, kElse + 0x10000, kElse + 0x20000, out, buffer, 1, 4, 3, 4, 5, 1, 0});
    };
    const ex::ArgFix8bExtents e = ex::arg_fix8b_extents({4, 3, 4, 5, 1});
    all.push_back({"158 8-bit arg max", 158, inputs, msg, e.index_out, e.index_buffer});
  }
  {
    // 511: soft-NMS of 6 boxes: the overlap and weighting matrices (144 bytes each).
    auto inputs = [](Card &card) {
      std::vector<float> boxes;
      for (int i = 0; i < 6; i++) boxes.insert(boxes.end(), {float(i), float(i), float(i + 8), float(i + 8), 0.9f - 0.1f * i});
      put(card, kIn, boxes);
    };
    auto msg = [](uint64_t out, uint64_t weighting) {
      return words_of(zv_api_cv_soft_nms_t{kIn, 6, 0, 0.5f, out, weighting});
    };
    all.push_back({"511 soft-NMS", 511, inputs, msg, 144, 144});
  }
  {
    // 47: ROI pooling of two ROIs over 3 x 9 x 11 into 3 x 2 (144 bytes); the
    // staging copy of the ROIs, 5 words each.
    auto inputs = [](Card &card) {
      put(card, kIn, ramp(3 * 9 * 11, 0.5f, 0.0f));
      put<float>(card, kIn2, {0, 1, 1, 8, 7, 0, 2, 3, 10, 8});
    };
    auto msg = [](uint64_t out, uint64_t staging) {
      return words_of(zv_api_roi_pooling_forward_t{kIn, out, kIn2, staging, 1, 3, 9, 11, 3, 2, 2, 1.0f});
    };
    all.push_back({"47 ROI pooling", 47, inputs, msg, 144, 40});
  }
  {
    // 155: position-sensitive ROI pooling, float: 2 ROIs of 3 x 2 x 2 (96 bytes).
    auto inputs = [](Card &card) {
      put(card, kIn, ramp(12 * 7 * 8, 0.5f, 0.0f));
      put<float>(card, kIn2, {0, 1, 0, 6, 5, 0, 5, 4, 12, 9});
    };
    auto msg = [](uint64_t out, uint64_t staging) {
      return words_of(zv_api_psroipooling_forward_t{kIn, out, kIn2, staging, 1, 12, 7, 8, 3, 2, 2, 1.0f, 2, 2});
    };
    all.push_back({"155 PS ROI pooling", 155, inputs, msg, 96, ex::psroi_roi_buffer_bytes(2)});
  }
  {
    // 148: max(A, a stored constant) read through the buffer word; the
    // result 2 x 3 x 4 x 5 floats.
    auto inputs = [](Card &card) {
      put(card, kIn, ramp(120, 0.25f, 0.0f));
      put<float>(card, kIn2, {-1.5f});
    };
    auto msg = [](uint64_t out, uint64_t buffer) {
      return words_of(zv_api_binary_t{kIn, kIn2, out, buffer, 2, 3, 4, 5, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0,
                                      BINARY_OPERAND_STORED, 0, BINARY_TYPE_MAXIMUM});
    };
    all.push_back({"148 binary, stored constant", 148, inputs, msg, 480, 4});
  }
  {
    // 509: 8-bit feature match of 2 queries of 16 features against 40
    // entries, top 3: scores (12 bytes), indices (24) and a work area of 6
    // bytes an entry kept.
    auto inputs = [](Card &card) {
      std::vector<uint8_t> q(32), db(640);
      for (size_t i = 0; i < q.size(); i++) q[i] = uint8_t(i * 5 + 1);
      for (size_t i = 0; i < db.size(); i++) db[i] = uint8_t(i * 11 + 7);
      card.write(kIn, q.data(), q.size());
      card.write(kIn2, db.data(), db.size());
    };
    auto msg = [](uint64_t out, uint64_t work) {
      return words_of(zv_api_cv_feature_match_fix8b_t{kIn, kIn2, kElse, out, work, 2, 16, 40, 3, 0});
    };
    all.push_back({"509 8-bit feature match", 509, inputs, msg, 24, 36});
  }
  {
    // 117: float transpose (1, 0, 2) of 2 x 3 x 4 in two rotations through
    // the buffer: the tensor's bytes, 2 x 4 x 12.
    auto msg = [](uint64_t out, uint64_t buffer) {
      zv_api_transpose_t r = {};
      r.input = kIn, r.output = out, r.dims = 3, r.type_len = 4, r.store_mode = 0, r.buffer = buffer;
      const int shape[3] = {2, 3, 4}, order[3] = {1, 0, 2};
      for (int i = 0; i < 3; i++) r.shape[i] = shape[i], r.order[i] = order[i];
      return words_of(r);
    };
    const int shape[3] = {2, 3, 4}, order[3] = {1, 0, 2};
    const TransposeExtents e = transpose_extents_of(shape, order, 3, 4, FW_STORE_MODE_1N);
    all.push_back({"117 transpose", 117, [](Card &card) { put(card, kIn, ramp(24, 0.5f, 0.0f)); }, msg, e.output,
                   e.buffer});
  }
  {
    // 118: 8-bit transpose (2, 1, 0) of 6 x 4 x 3, 4N into 1N: the input
    // goes to 1N bytes, two rotations; the view's 6 x 12 bytes.
    const int shape[3] = {6, 4, 3}, order[3] = {2, 1, 0};
    auto msg = [shape, order](uint64_t out, uint64_t buffer) {
      zv_api_transpose_fix8b_t r = {};
      r.input = kIn, r.output = out, r.dims = 3, r.in_store_mode = 2, r.out_store_mode = 0, r.buffer = buffer;
      for (int i = 0; i < 3; i++) r.shape[i] = shape[i], r.order[i] = order[i];
      return words_of(r);
    };
    const TransposeExtents e = transpose_fix8b_extents_of(shape, order, 3, FW_STORE_MODE_4N, FW_STORE_MODE_1N);
    const size_t in = e.input;
    all.push_back({"118 8-bit transpose", 118, [in](Card &card) { put_bytes(card, kIn, in, 18); }, msg, e.output,
                   e.buffer});
  }
  {
    // 116: float tile (1, 2, 1, 3) of 2 x 3 x 2 x 2: the buffer holds every
    // result but the last, out / largest coefficient.
    auto msg = [](uint64_t out, uint64_t buffer) {
      zv_api_tile_forward_t r = {};
      r.input = kIn, r.buffer = buffer, r.output = out, r.input_dim = 4;
      const int shape[4] = {2, 3, 2, 2}, coeff[4] = {1, 2, 1, 3};
      for (int i = 0; i < 4; i++) r.shape[i] = shape[i], r.tile_coeff[i] = coeff[i];
      return words_of(r);
    };
    ex::TileFields f = {};
    const int shape[4] = {2, 3, 2, 2}, coeff[4] = {1, 2, 1, 3};
    for (int i = 0; i < 4; i++) f.shape[i] = shape[i], f.coeff[i] = coeff[i];
    f.input_dim = 4, f.src_bytes = f.dst_bytes = 4;
    const ex::TileExtents e = ex::tile_extents(f);
    all.push_back({"116 tile", 116, [](Card &card) { put(card, kIn, ramp(24, 0.5f, 0.0f)); }, msg, e.output, e.buffer});
  }
  {
    // 119: 8-bit tile of the batch, 4N to 4N, each item twice: the input
    // goes to 1N, so the modes differ; the larger of the 4N output (6 items
    // rounded to 8, x 4) and the 4N input (4 x 4).
    const int shape[4] = {3, 2, 1, 2}, coeff[4] = {2, 1, 1, 1};
    auto msg = [shape, coeff](uint64_t out, uint64_t buffer) {
      zv_api_tile_fix8b_forward_t r = {};
      r.input = kIn, r.buffer = buffer, r.output = out, r.input_dim = 4, r.src_format = FW_STORE_MODE_4N;
      r.dst_format = FW_STORE_MODE_4N, r.flag = 1;
      for (int i = 0; i < 4; i++) r.shape[i] = shape[i], r.tile_coeff[i] = coeff[i];
      return words_of(r);
    };
    ex::TileFix8bFields f = {};
    for (int i = 0; i < 4; i++) f.shape[i] = shape[i], f.coeff[i] = coeff[i];
    f.input_dim = 4, f.in_store_mode = FW_STORE_MODE_4N, f.out_store_mode = FW_STORE_MODE_4N;
    const ex::TileExtents e = ex::tile_fix8b_extents(f);
    const size_t in = e.input;
    all.push_back({"119 8-bit tile", 119, [in](Card &card) { put_bytes(card, kIn, in, 14); }, msg, e.output, e.buffer});
  }
  {
    // 145: 8-bit pad of a 4N input 5 x 1 x 2 x 2 into 1N 5 x 2 x 3 x 4 (120
    // bytes) through the 1N copy of the input (20 bytes).
    auto msg = [](uint64_t out, uint64_t buffer) {
      zv_api_pad_fix8b_t r = {};
      r.input_addr = kIn, r.output_addr = out, r.input_is_4N = 1, r.buffer_addr = buffer, r.output_is_4N = 0;
      r.buffer2_addr = kElse, r.input_n = 5, r.input_c = 1, r.input_h = 2, r.input_w = 2;
      const int pads[4][2] = {{0, 0}, {1, 0}, {0, 1}, {1, 1}};
      std::memcpy(r.pads, pads, sizeof pads);
      r.value = 0x7e, r.pad_mode = 0;
      return words_of(r);
    };
    ex::PadFix8bFields f = {};
    f.input_is_4N = 1, f.output_is_4N = 0, f.n = 5, f.c = 1, f.h = 2, f.w = 2;
    const int pads[4][2] = {{0, 0}, {1, 0}, {0, 1}, {1, 1}};
    std::memcpy(f.pads, pads, sizeof pads);
    const ex::PadExtents e = ex::pad_fix8b_extents(f);
    const size_t in = e.input;
    all.push_back({"145 8-bit pad", 145, [in](Card &card) { put_bytes(card, kIn, in, 16); }, msg, e.output, e.buffer});
  }
  {
    // 165: 8-bit strided slice of items 2 to 5 of 8 x 2 x 3 x 2, 4N to 4N,
    // arrays by the core's address: the 1N copy of the input (8 x 12 bytes)
    // in buffer, the 1N slice (4 x 8) in buffer2 right past it.
    const uint64_t arrays = kIn3;
    auto msg = [arrays](uint64_t out, uint64_t buffer) {
      zv_api_stride_slice_fix8b_t r = {};
      r.input = kIn, r.buffer = buffer, r.buffer2 = buffer + 96, r.output = out;
      r.shape = core_addr(arrays), r.begin = core_addr(arrays + 16), r.end = core_addr(arrays + 32);
      r.stride = core_addr(arrays + 48), r.shape_size = 4, r.in_store_mode = 2, r.out_store_mode = 2;
      return words_of(r);
    };
    auto inputs = [arrays](Card &card) {
      const int32_t a[16] = {8, 2, 3, 2, 2, 0, 1, 0, 6, 2, 3, 2, 1, 1, 1, 1};
      card.write(arrays, a, sizeof a);
      put_bytes(card, kIn, 2 * 12 * 4, 20);
    };
    // The work areas abut: buffer2 right past the buffer.
    const ex::StrideSliceExtents e = ex::stride_slice_fix8b_extents(
        {{8, 2, 3, 2}, 4, FW_STORE_MODE_4N, FW_STORE_MODE_4N, 0, 0, {2, 0, 1, 0}, {6, 2, 3, 2}, {1, 1, 1, 1}});
    all.push_back({"165 8-bit strided slice", 165, inputs, msg, e.output, e.buffer + e.buffer2});
  }
  {
    // 203: unfold of (2, 10) along axis 1, windows of 4 every 2 (2 x 4 x 4
    // floats): two areas of the output's size.
    auto msg = [](uint64_t out, uint64_t buffer) {
      zv_api_unfold_t r = {};
      r.input = kIn, r.input_rank = 2, r.input_shape[0] = 2, r.input_shape[1] = 10;
      r.unfold_axis = 1, r.unfold_size = 4, r.unfold_step = 2, r.buffer = buffer, r.output = out;
      return words_of(r);
    };
    ex::UnfoldFields f = {};
    f.rank = 2, f.shape[0] = 2, f.shape[1] = 10, f.axis = 1, f.size = 4, f.step = 2;
    const ex::UnfoldExtents e = ex::unfold_extents(f);
    all.push_back({"203 unfold", 203, [](Card &card) { put(card, kIn, ramp(20, 0.5f, 0.0f)); }, msg, e.output,
                   e.buffer});
  }
  {
    // 146: 8-bit split of a 4N 6 x 2 x 1 x 2 along the batch into parts of 2
    // and 4 items (the second part's 16 bytes under test). Into 1N parts the
    // 1N copy of the input (8 x 4 bytes) is all the work; into 4N parts the
    // largest part's 1N image (4 x 4) follows in buffer2, right past the copy.
    const uint64_t arrays = kIn3;
    for (const uint32_t mode : {uint32_t(FW_STORE_MODE_1N), uint32_t(FW_STORE_MODE_4N)}) {
      auto msg = [arrays, mode](uint64_t out, uint64_t buffer) {
        zv_api_split_tf_fix8b_t r = {};
        r.input = kIn, r.buffer = buffer, r.buffer2 = mode == FW_STORE_MODE_4N ? buffer + 32 : kElse;
        r.shape = core_addr(arrays), r.shape_size = 4, r.in_store_mode = FW_STORE_MODE_4N, r.out_store_mode = mode;
        r.axis = 0, r.split_sizes[0] = 2, r.split_sizes[1] = 4, r.split_num = 2;
        r.outputs[0] = kElse + 0x10000, r.outputs[1] = out;
        return words_of(r);
      };
      auto inputs = [arrays](Card &card) {
        const int32_t sh[4] = {6, 2, 1, 2};
        card.write(arrays, sh, sizeof sh);
        put_bytes(card, kIn, 8 * 4, 9);
      };
      // Into 4N parts the work areas abut: buffer2 right past the buffer.
      const SplitExtents e = split_extents_of({6, 2, 1, 2}, FW_STORE_MODE_4N, int(mode), 0, {2, 4});
      all.push_back({mode == FW_STORE_MODE_4N ? "146 8-bit split, 4N parts" : "146 8-bit split, 1N parts", 146, inputs,
                     msg, e.outputs[1], e.buffer + e.buffer2});
    }
  }
  {
    // 120: 8-bit batch to space, 1N 8 x 1 x 3 x 2 into 4N (2, 1, 4, 3),
    // cropped: the uncropped 4N image (2 items rounded to 4, x 6 x 4) in
    // buffer, the moves' 1N result (the input's 48 bytes) in buffer2 right
    // past it.
    int shape[4] = {8, 1, 3, 2}, block[2] = {2, 2}, crops[4] = {1, 1, 0, 1};
    auto msg = [shape, block, crops](uint64_t out, uint64_t buffer) {
      zv_api_batch2space_fix8b_forward_t r = {};
      r.input_addr = kIn, r.output_addr = out, r.buffer_addr = buffer, r.buffer2_addr = buffer + 96;
      for (int i = 0; i < 4; i++) r.shape[i] = shape[i], r.crops[i] = crops[i];
      r.input_dim = 4, r.in_store_mode = FW_STORE_MODE_1N, r.out_store_mode = FW_STORE_MODE_4N;
      r.block[0] = block[0], r.block[1] = block[1];
      return words_of(r);
    };
    ex::Batch2SpaceFix8bFields f = {};
    for (int i = 0; i < 4; i++) f.shape[i] = shape[i], f.crops[i] = crops[i];
    f.in_store_mode = FW_STORE_MODE_1N, f.out_store_mode = FW_STORE_MODE_4N, f.block[0] = 2, f.block[1] = 2;
    const RearrangeExtents e = ex::batch2space_fix8b_extents(f);
    const size_t in = e.input;
    all.push_back({"120 8-bit batch to space", 120, [in](Card &card) { put_bytes(card, kIn, in, 11); }, msg, e.output,
                   e.buffer + e.buffer2});
  }
  {
    // 121: 8-bit space to batch, 4N 3 x 1 x 3 x 2 padded to 4 x 4 into 1N:
    // the larger of the 1N output (12 x 2 x 2) and the 4N input (4 x 6).
    int shape[4] = {3, 1, 3, 2}, block[2] = {2, 2}, pads[4] = {1, 0, 1, 1};
    auto msg = [shape, block, pads](uint64_t out, uint64_t buffer) {
      zv_api_space2batch_fix8b_forward_t r = {};
      r.input = kIn, r.output = out, r.buffer = buffer;
      for (int i = 0; i < 4; i++) r.shape[i] = shape[i], r.pads[i] = pads[i];
      r.input_dim = 4, r.in_store_mode = FW_STORE_MODE_4N, r.out_store_mode = FW_STORE_MODE_1N;
      r.block[0] = block[0], r.block[1] = block[1];
      return words_of(r);
    };
    const RearrangeExtents e = space2batch_extents_of(shape, FW_STORE_MODE_4N, FW_STORE_MODE_1N, block, pads);
    const size_t in = e.input;
    all.push_back({"121 8-bit space to batch", 121, [in](Card &card) { put_bytes(card, kIn, in, 12); }, msg, e.output,
                   e.buffer});
  }
  {
    // 702: where of 3 x 4 floats: the coordinates of the non-zero elements
    // (at most 12 x 2 words); the count word the core writes.
    auto inputs = [](Card &card) { put<float>(card, kIn, {0, 1, 0, 2, 3, 0, 0, 4, 5, 0, 6, 0}); };
    auto msg = [](uint64_t out, uint64_t scratch) {
      zv_api_where_t r = {};
      r.input = kIn, r.output = out, r.count_addr = kElse, r.index_buffer_addr = kElse + 0x10000;
      r.count_scratch_addr = scratch, r.dims = 2, r.shape[0] = 3, r.shape[1] = 4;
      return words_of(r);
    };
    // At most every element non-zero.
    const WhereExtents e = where_extents_of(3, 4, kElse + 0x10000);
    all.push_back({"702 where", 702, inputs, msg, e.output, e.count_scratch});
  }
  {
    // 168: 8-bit reduce (sum) of 4N 4 x 3 x 2 x 5 over axis 2, through the
    // buffer of the plan's bytes; the 4N output 1 x 3 x 1 x 5 words.
    int shape[4] = {4, 3, 2, 5}, axes[1] = {2};
    auto msg = [shape, axes](uint64_t out, uint64_t buffer) {
      zv_api_reduce_fix8b_t r = {};
      r.input = kIn, r.output = out, r.buffer = buffer, r.dims = 4, r.axis_num = 1, r.reduce_method = 1;
      r.keep_dims = 1, r.is_signed = 1, r.store_mode = FW_STORE_MODE_4N;
      const float one = 1.0f;
      std::memcpy(&r.input_scale, &one, 4), std::memcpy(&r.output_scale, &one, 4);
      for (int i = 0; i < 4; i++) r.shape[i] = shape[i];
      r.axes[0] = axes[0];
      return words_of(r);
    };
    reduce_fix8b_plan_t plan = {};
    reduce_fix8b_plan_of(&plan, shape, 4, axes, 1, 1);
    all.push_back({"168 8-bit reduce", 168, [](Card &card) { put_bytes(card, kIn, 120, 3); }, msg, 60,
                   plan.buffer_bytes});
  }
  {
    // 82: LSTM of 2 sequences of 3 steps, 12 inputs, 11 hidden, a static
    // input, W_hc streamed (mode 3): the output (3 x 2 x 11 floats) beside
    // the input projection's work area (3 x 2 x 4 He floats).
    const int32_t N = 2, T = 3, I = 12, H = 11;
    const uint64_t cols = 4 * uint64_t(lstm_output_dim_extend(H));
    auto at = [](int i) { return kIn + uint64_t(i) * 0x10000; };
    auto msg = [at](uint64_t out, uint64_t x_proj) {
      zv_api_lstm_forward_t r = {};
      r.x_addr = at(0), r.cont_addr = at(1), r.static_addr = at(2), r.w_hc_addr = at(3), r.w_xc_addr = at(4);
      r.w_static_addr = at(5), r.bias_addr = at(6), r.h0_addr = at(7), r.c0_addr = at(8), r.hT_addr = at(9);
      r.cT_addr = at(10), r.output_addr = out, r.x_proj_addr = x_proj, r.static_proj_addr = kElse;
      r.N = 2, r.T = 3, r.I = 12, r.H = 11, r.P = 1, r.Q = 0, r.split_mode = 3, r.R = 1;
      return words_of(r);
    };
    auto inputs = [at, cols](Card &card) {
      put(card, at(0), ramp(T * N * I, 0.05f, 0.0f));
      put(card, at(1), std::vector<float>(T * N, 1.0f));
      put(card, at(2), ramp(N * I, 0.03f, 0.0f));
      put(card, at(3), ramp(H * cols, 0.01f, 0.0f));
      put(card, at(4), ramp(I * cols, 0.01f, 0.0f));
      put(card, at(5), ramp(I * cols, 0.01f, 0.0f));
      put(card, at(6), ramp(cols, 0.02f, 0.0f));
    };
    all.push_back({"82 LSTM, streamed W_hc", 82, inputs, msg, uint64_t(T * N * H) * 4, uint64_t(T * N) * cols * 4});
  }
  {
    // 117: 8-bit 4N transposes (1, 0, 2) whose batch moves: the input goes to
    // 1N bytes, two rotations and back to 4N with the output's own batch,
    // shape[order[0]]. (4, 5, 3): 5 output items, 8 x 12 = 96 bytes against
    // the input's 4 x 15 = 60; (5, 3, 4): 3 items, 4 x 20 = 80 bytes against
    // the input's 8 x 12 = 96. The buffer holds the input's 4N bytes.
    struct Case {
      const char *what;
      int shape[3];
    };
    for (const Case &k : {Case{"117 8-bit 4N transpose, 4 items to 5", {4, 5, 3}},
                          Case{"117 8-bit 4N transpose, 5 items to 3", {5, 3, 4}}}) {
      const int order[3] = {1, 0, 2};
      const TransposeExtents e = transpose_extents_of(k.shape, order, 3, 1, FW_STORE_MODE_4N);
      auto msg = [k, order](uint64_t out, uint64_t buffer) {
        zv_api_transpose_t r = {};
        r.input = kIn, r.output = out, r.dims = 3, r.type_len = 1, r.store_mode = FW_STORE_MODE_4N, r.buffer = buffer;
        for (int i = 0; i < 3; i++) r.shape[i] = k.shape[i], r.order[i] = order[i];
        return words_of(r);
      };
      const size_t in = e.input;
      all.push_back({k.what, 117, [in](Card &card) { put_bytes(card, kIn, in, 17); }, msg, e.output, e.buffer});
    }
  }
  {
    // 118: 8-bit transpose (1, 0, 2) of 1N 5 x 3 x 4 into 4N: 3 output items,
    // 4 x 20 = 80 bytes; the buffer the larger of the view (60) and the 4N
    // output image (80).
    const int shape[3] = {5, 3, 4}, order[3] = {1, 0, 2};
    const TransposeExtents e = transpose_fix8b_extents_of(shape, order, 3, FW_STORE_MODE_1N, FW_STORE_MODE_4N);
    auto msg = [shape, order](uint64_t out, uint64_t buffer) {
      zv_api_transpose_fix8b_t r = {};
      r.input = kIn, r.output = out, r.dims = 3, r.in_store_mode = FW_STORE_MODE_1N;
      r.out_store_mode = FW_STORE_MODE_4N, r.buffer = buffer;
      for (int i = 0; i < 3; i++) r.shape[i] = shape[i], r.order[i] = order[i];
      return words_of(r);
    };
    const size_t in = e.input;
    all.push_back({"118 8-bit transpose 1N into 4N, 5 items to 3", 118,
                   [in](Card &card) { put_bytes(card, kIn, in, 19); }, msg, e.output, e.buffer});
  }
  {
    // 121: 8-bit space to batch, 4N 3 x 1 x 3 x 2 padded to 3 x 4 by blocks
    // of 1 x 2 into 4N: 6 items, rounded to 8, of 3 x 2.
    int shape[4] = {3, 1, 3, 2}, block[2] = {1, 2}, pads[4] = {0, 0, 1, 1};
    const RearrangeExtents e = space2batch_extents_of(shape, FW_STORE_MODE_4N, FW_STORE_MODE_4N, block, pads);
    auto msg = [shape, block, pads](uint64_t out, uint64_t buffer) {
      zv_api_space2batch_fix8b_forward_t r = {};
      r.input = kIn, r.output = out, r.buffer = buffer;
      for (int i = 0; i < 4; i++) r.shape[i] = shape[i], r.pads[i] = pads[i];
      r.input_dim = 4, r.in_store_mode = FW_STORE_MODE_4N, r.out_store_mode = FW_STORE_MODE_4N;
      r.block[0] = block[0], r.block[1] = block[1];
      return words_of(r);
    };
    const size_t in = e.input;
    all.push_back({"121 8-bit space to batch into 4N, 3 items to 6", 121,
                   [in](Card &card) { put_bytes(card, kIn, in, 21); }, msg, e.output, e.buffer});
  }
  {
    // 180: sorts of 3 x 8 along 1. The 8-bit values take a byte each, the
    // indices and the three float buffers a word; the float values a word.
    // The values beside the first buffer, and beside the indices.
    const int shape[2] = {3, 8};
    for (const int type_size : {1, 4}) {
      const SortExtents e = sort_extents_of(shape, 2, 1, type_size);
      auto inputs = [type_size, e](Card &card) {
        if (type_size == 4)
          put(card, kIn, ramp(24, 0.5f, 0.0f));
        else
          put_bytes(card, kIn, e.input, 23);
      };
      for (const bool beside_indices : {false, true}) {
        if (type_size == 4 && !beside_indices) continue;  // the float row above
        auto msg = [type_size, beside_indices](uint64_t out, uint64_t other) {
          zv_api_sort_per_dim_t r = {};
          r.input_addr = kIn, r.value_out_addr = out, r.index_out_addr = beside_indices ? other : kElse;
          r.buffer_addr = beside_indices ? kElse + 0x30000 : other, r.buffer2_addr = kElse + 0x10000;
          r.buffer3_addr = kElse + 0x20000, r.type_size = type_size, r.shape[0] = 3, r.shape[1] = 8, r.dims = 2;
          r.dim = 1, r.descending = 1;
          return words_of(r);
        };
        const char *what = type_size == 4 ? "180 float sort: values beside the indices"
                           : beside_indices ? "180 8-bit sort: values beside the indices"
                                            : "180 8-bit sort: values beside the first buffer";
        all.push_back({what, 180, inputs, msg, e.value_out, beside_indices ? e.index_out : e.buffer});
      }
    }
  }
  {
    // 702: where of 8 x 16 non-zero floats: 128 coordinates pairs (1024
    // bytes), the count word, and the index buffer (the flat indices from its
    // next 512-byte boundary, then all 128 from the buffer itself: 512 bytes
    // from a boundary). Every pair of the three areas written.
    std::vector<float> in(128);
    for (size_t i = 0; i < in.size(); i++) in[i] = float(i % 5) + 0.5f;
    auto inputs = [in](Card &card) { put(card, kIn, in); };
    const WhereExtents e = where_extents_of(8, 16, kFar);
    enum Under { kCount, kCoordinates };
    enum Beside { kIndexBuffer, kCountWord };
    struct Case {
      const char *what;
      Under under;
      Beside beside;
    };
    for (const Case &k : {Case{"702 where: the index buffer beside the count", kCount, kIndexBuffer},
                          Case{"702 where: the index buffer beside the coordinates", kCoordinates, kIndexBuffer},
                          Case{"702 where: the count beside the coordinates", kCoordinates, kCountWord}}) {
      auto msg = [k](uint64_t out, uint64_t other) {
        zv_api_where_t r = {};
        r.input = kIn, r.dims = 2, r.shape[0] = 8, r.shape[1] = 16, r.count_scratch_addr = kElse + 0x20000;
        r.output = k.under == kCoordinates ? out : kElse;
        r.count_addr = k.under == kCount ? out : k.beside == kCountWord ? other : kElse + 0x10000;
        r.index_buffer_addr = k.beside == kIndexBuffer ? other : kElse + 0x30000;
        return words_of(r);
      };
      all.push_back({k.what, 702, inputs, msg, k.under == kCount ? e.count : e.output,
                     k.beside == kIndexBuffer ? e.index_buffer : e.count});
    }
  }
  {
    // 146: 8-bit split of 4N 6 x 2 x 1 x 2 along the batch into 4N parts of 2
    // and 4 items: the parts beside each other (16 bytes each).
    const uint64_t arrays = kIn3;
    const SplitExtents e = split_extents_of({6, 2, 1, 2}, FW_STORE_MODE_4N, FW_STORE_MODE_4N, 0, {2, 4});
    auto msg = [arrays](uint64_t out, uint64_t other) {
      zv_api_split_tf_fix8b_t r = {};
      r.input = kIn, r.buffer = kFar + 0x10000, r.buffer2 = kFar + 0x20000;
      r.shape = core_addr(arrays), r.shape_size = 4, r.in_store_mode = FW_STORE_MODE_4N;
      r.out_store_mode = FW_STORE_MODE_4N, r.axis = 0, r.split_sizes[0] = 2, r.split_sizes[1] = 4, r.split_num = 2;
      r.outputs[0] = other, r.outputs[1] = out;
      return words_of(r);
    };
    auto inputs = [arrays, e](Card &card) {
      const int32_t sh[4] = {6, 2, 1, 2};
      card.write(arrays, sh, sizeof sh);
      put_bytes(card, kIn, e.input, 9);
    };
    all.push_back({"146 8-bit split: the parts beside each other", 146, inputs, msg, e.outputs[1], e.outputs[0]});
  }
  return all;
}

// Work areas a request names but the layer never touches (its size for the
// request is 0): each message takes the area's address; the layer computes
// with it anywhere, inside the output too.
std::vector<Placement> untouched() {
  std::vector<Placement> all;
  {
    // 116: float tile of one axis (1, 2, 1, 1) of 2 x 3 x 2 x 2: one step,
    // straight into the output.
    auto msg = [](uint64_t out, uint64_t area) {
      zv_api_tile_forward_t r = {};
      r.input = kIn, r.buffer = area, r.output = out, r.input_dim = 4;
      const int shape[4] = {2, 3, 2, 2}, coeff[4] = {1, 2, 1, 1};
      for (int i = 0; i < 4; i++) r.shape[i] = shape[i], r.tile_coeff[i] = coeff[i];
      return words_of(r);
    };
    ex::TileFields f = {};
    const int shape[4] = {2, 3, 2, 2}, coeff[4] = {1, 2, 1, 1};
    for (int i = 0; i < 4; i++) f.shape[i] = shape[i], f.coeff[i] = coeff[i];
    f.input_dim = 4, f.src_bytes = f.dst_bytes = 4;
    const ex::TileExtents e = ex::tile_extents(f);
    all.push_back({"116 tile of one axis: buffer", 116, [](Card &card) { put(card, kIn, ramp(24, 0.5f, 0.0f)); }, msg,
                   e.output, e.buffer});
  }
  {
    // 117: float transpose of 3 x 5: one rotation straight into the output.
    auto msg = [](uint64_t out, uint64_t area) {
      zv_api_transpose_t r = {};
      r.input = kIn, r.output = out, r.dims = 2, r.type_len = 4, r.store_mode = 0, r.buffer = area;
      r.shape[0] = 3, r.shape[1] = 5, r.order[0] = 1, r.order[1] = 0;
      return words_of(r);
    };
    const int shape[2] = {3, 5}, order[2] = {1, 0};
    const TransposeExtents e = transpose_extents_of(shape, order, 2, 4, FW_STORE_MODE_1N);
    all.push_back({"117 transpose of one rotation: buffer", 117, [](Card &card) { put(card, kIn, ramp(15, 0.5f, 0.0f)); },
                   msg, e.output, e.buffer});
  }
  {
    // 146: 4N 6 x 2 x 1 x 2 split along the batch into 1N parts: buffer2.
    const uint64_t arrays = kIn3;
    auto msg = [arrays](uint64_t out, uint64_t area) {
      zv_api_split_tf_fix8b_t r = {};
      r.input = kIn, r.buffer = kFar, r.buffer2 = area, r.shape = core_addr(arrays), r.shape_size = 4;
      r.in_store_mode = FW_STORE_MODE_4N, r.out_store_mode = FW_STORE_MODE_1N, r.axis = 0;
      r.split_sizes[0] = 2, r.split_sizes[1] = 4, r.split_num = 2, r.outputs[0] = kElse + 0x10000, r.outputs[1] = out;
      return words_of(r);
    };
    auto inputs = [arrays](Card &card) {
      const int32_t sh[4] = {6, 2, 1, 2};
      card.write(arrays, sh, sizeof sh);
      put_bytes(card, kIn, 8 * 4, 9);
    };
    const SplitExtents e = split_extents_of({6, 2, 1, 2}, FW_STORE_MODE_4N, FW_STORE_MODE_1N, 0, {2, 4});
    all.push_back({"146 8-bit split into 1N parts: buffer2", 146, inputs, msg, e.outputs[1], e.buffer2});
  }
  {
    // 165: items 2 to 5 of 4N 8 x 2 x 3 x 2 into 1N: buffer2.
    const uint64_t arrays = kIn3;
    auto msg = [arrays](uint64_t out, uint64_t area) {
      zv_api_stride_slice_fix8b_t r = {};
      r.input = kIn, r.buffer = kFar, r.buffer2 = area, r.output = out;
      r.shape = core_addr(arrays), r.begin = core_addr(arrays + 16), r.end = core_addr(arrays + 32);
      r.stride = core_addr(arrays + 48), r.shape_size = 4, r.in_store_mode = 2, r.out_store_mode = 0;
      return words_of(r);
    };
    auto inputs = [arrays](Card &card) {
      const int32_t a[16] = {8, 2, 3, 2, 2, 0, 1, 0, 6, 2, 3, 2, 1, 1, 1, 1};
      card.write(arrays, a, sizeof a);
      put_bytes(card, kIn, 2 * 12 * 4, 20);
    };
    const ex::StrideSliceExtents e = ex::stride_slice_fix8b_extents(
        {{8, 2, 3, 2}, 4, FW_STORE_MODE_4N, FW_STORE_MODE_1N, 0, 0, {2, 0, 1, 0}, {6, 2, 3, 2}, {1, 1, 1, 1}});
    all.push_back({"165 8-bit strided slice into 1N: buffer2", 165, inputs, msg, e.output, e.buffer2});
  }
  {
    // 120: 4N 8 x 1 x 3 x 2 into 1N (2, 1, 6, 4), uncropped: buffer2.
    auto msg = [](uint64_t out, uint64_t area) {
      zv_api_batch2space_fix8b_forward_t r = {};
      r.input_addr = kIn, r.output_addr = out, r.buffer_addr = kFar, r.buffer2_addr = area;
      const int shape[4] = {8, 1, 3, 2};
      for (int i = 0; i < 4; i++) r.shape[i] = shape[i];
      r.input_dim = 4, r.in_store_mode = FW_STORE_MODE_4N, r.out_store_mode = FW_STORE_MODE_1N;
      r.block[0] = 2, r.block[1] = 2;
      return words_of(r);
    };
    ex::Batch2SpaceFix8bFields f = {};
    const int shape[4] = {8, 1, 3, 2};
    for (int i = 0; i < 4; i++) f.shape[i] = shape[i];
    f.in_store_mode = FW_STORE_MODE_4N, f.out_store_mode = FW_STORE_MODE_1N, f.block[0] = 2, f.block[1] = 2;
    const RearrangeExtents e = ex::batch2space_fix8b_extents(f);
    all.push_back({"120 8-bit batch to space into 1N: buffer2", 120, [](Card &card) { put_bytes(card, kIn, 48, 11); },
                   msg, e.output, e.buffer2});
  }
  {
    // 180: float sort of 3 x 8 along the last dimension, straight from the
    // input: the first buffer.
    auto msg = [](uint64_t out, uint64_t area) {
      zv_api_sort_per_dim_t r = {};
      r.input_addr = kIn, r.index_out_addr = kElse, r.value_out_addr = out, r.buffer_addr = area;
      r.buffer3_addr = kElse + 0x10000, r.type_size = 4, r.shape[0] = 3, r.shape[1] = 8, r.dims = 2, r.dim = 1;
      r.descending = 1;
      return words_of(r);
    };
    const int shape[2] = {3, 8};
    const SortExtents e = sort_extents_of(shape, 2, 1, 4);
    all.push_back({"180 float sort along the last dimension: the first buffer", 180,
                   [](Card &card) { put(card, kIn, ramp(24, 0.5f, 0.0f)); }, msg, e.value_out, e.buffer});
  }
  {
    // 181: rows 2, 0, 2 of a 4 x 6 float tensor, straight from the input:
    // the buffer.
    auto inputs = [](Card &card) {
      put(card, kIn, ramp(24, 0.5f, 0.0f));
      const std::vector<int32_t> idx = {2, 0, 2};
      card.write(kIn2, idx.data(), 12);
    };
    auto msg = [](uint64_t out, uint64_t area) {
      zv_api_index_select_t r = {};
      r.input_addr = kIn, r.index_addr = kIn2, r.index_num = 3, r.output_addr = out, r.buffer_addr = area;
      r.buffer2_addr = kElse, r.type_size = 4, r.shape[0] = 4, r.shape[1] = 6, r.dims = 2, r.axis = 0;
      return words_of(r);
    };
    ex::IndexSelectFields f = {};
    f.index_num = 3, f.type_size = 4, f.shape[0] = 4, f.shape[1] = 6, f.dims = 2, f.axis = 0;
    const ex::IndexSelectExtents e = ex::index_select_extents(f);
    all.push_back({"181 index select along the first axis: buffer", 181, inputs, msg, e.output, e.buffer});
  }
  return all;
}

// Runs the message with the scratch at `scratch`: the answer and the output.
std::vector<uint8_t> run(Card &card, const Placement &p, uint64_t scratch, uint32_t result = 0) {
  // The output and the scratch start from fixed bytes: bytes a layer leaves
  // as they were (the unused slots of 4N groups) then compare too.
  std::vector<uint8_t> stale(p.out_bytes, 0xa5), scratch_bytes(p.scratch_bytes, 0x5a);
  if (result == 0) card.write(scratch, scratch_bytes.data(), scratch_bytes.size());
  card.write(kOut, stale.data(), stale.size());
  p.inputs(card);
  const size_t console = card.console().size();
  EXPECT_TRUE(AnswerOk(card, card.send(p.id, p.message(kOut, scratch)), result));
  if (result != 0) {
    EXPECT_NE(card.console().find("overlap", console), std::string::npos) << card.console().substr(console);
    return {};
  }
  return card.read(kOut, p.out_bytes);
}

TEST(ApiApart, ScratchAbuttingTheOutputComputesAndOneSharedByteIsRefused) {
  const std::vector<Placement> all = placements();
  for_each_api_card([&](Card &card) {
    for (const Placement &p : all) {
      SCOPED_TRACE(p.what);
      const std::vector<uint8_t> want = run(card, p, kFar);
      ASSERT_NE(want, std::vector<uint8_t>(p.out_bytes, 0xa5)) << "the output was not written";
      EXPECT_EQ(run(card, p, kOut + p.out_bytes), want) << "scratch right after the output";
      EXPECT_EQ(run(card, p, kOut - p.scratch_bytes), want) << "scratch right before the output";
      run(card, p, kOut + p.out_bytes - 1, 1009);
      run(card, p, kOut - p.scratch_bytes + 1, 1009);
    }
  });
}

TEST(ApiApart, AWorkAreaTheLayerNeverTouchesMayLieInTheOutput) {
  const std::vector<Placement> all = untouched();
  for_each_api_card([&](Card &card) {
    for (const Placement &p : all) {
      SCOPED_TRACE(p.what);
      ASSERT_EQ(p.scratch_bytes, 0u) << "the reference has the layer use the area";
      const std::vector<uint8_t> want = run(card, p, kFar);
      ASSERT_NE(want, std::vector<uint8_t>(p.out_bytes, 0xa5)) << "the output was not written";
      EXPECT_EQ(run(card, p, kOut), want) << "at the output's start";
      EXPECT_EQ(run(card, p, kOut + p.out_bytes - 1), want) << "at the output's last byte";
    }
  });
}

// The sort check keeps its work areas W1 to W4 to itself: the outputs (and,
// copied in, the arrays) abut them on either side and compute; one shared
// byte, or an output on the sorted keys or indices, is refused. In place the
// areas follow the key array; at 0x300000000 they lie at the memory's start.
TEST(ApiApart, SortCheckKeepsItsWorkAreasFree) {
  constexpr uint32_t len = 16, out_len = 5;
  std::vector<float> keys(len);
  std::vector<uint32_t> index(len);
  for (uint32_t i = 0; i < len; i++) keys[i] = float((i * 7) % 11) - 3.0f, index[i] = 3 * i + 1;
  std::vector<float> want_keys;
  std::vector<uint32_t> want_index;
  ref::cv_sort(keys, index, true, out_len, want_keys, want_index);
  const ex::SortTestExtents fixed = ex::sort_test_extents({1, int(CV_SORT_SPACE_DDR3), int(len), int(out_len)});
  const ex::SortTestExtents in_place = ex::sort_test_extents({1, int(CV_SORT_SPACE_IN_PLACE), int(len), int(out_len)});
  const uint64_t w1 = CV_SORT_DDR3_BASE, end = w1 + fixed.work, arrays_end = kIn + in_place.key_array;
  struct Case {
    const char *what;
    uint32_t space;
    uint64_t keys_out, indices_out, key_array;
    uint32_t result;
  };
  const uint64_t out = kOut, far = kFar;
  const Case cases[] = {
      {"space 3, far away", CV_SORT_SPACE_DDR3, out, far, kIn, 0},
      {"space 3, keys right before W1", CV_SORT_SPACE_DDR3, w1 - fixed.keys_out, far, kIn, 0},
      {"space 3, indices right after W4", CV_SORT_SPACE_DDR3, out, end, kIn, 0},
      {"space 3, keys and indices abutting", CV_SORT_SPACE_DDR3, out, out + fixed.keys_out, kIn, 0},
      {"space 3, keys sharing W1's first byte", CV_SORT_SPACE_DDR3, w1 - fixed.keys_out + 1, far, kIn, 1009},
      {"space 3, indices sharing W4's last byte", CV_SORT_SPACE_DDR3, out, end - 1, kIn, 1009},
      {"space 3, keys on the sorted indices (W3)", CV_SORT_SPACE_DDR3, w1 + fixed.w3, far, kIn, 1009},
      {"space 3, indices on the sorted keys (W4)", CV_SORT_SPACE_DDR3, out, w1 + fixed.w4, kIn, 1009},
      {"space 3, keys and indices sharing a byte", CV_SORT_SPACE_DDR3, out, out + fixed.keys_out - 1, kIn, 1009},
      {"space 3, the key array on W2", CV_SORT_SPACE_DDR3, out, far, w1 + fixed.w2, 1009},
      {"in place, keys right after W4", CV_SORT_SPACE_IN_PLACE, arrays_end, far, kIn, 0},
      {"in place, keys on W4's last byte", CV_SORT_SPACE_IN_PLACE, arrays_end - 1, far, kIn, 1009},
      {"in place, indices on W3", CV_SORT_SPACE_IN_PLACE, out, kIn + in_place.w3, kIn, 1009},
  };
  for_each_api_card([&](Card &card) {
    for (const Case &k : cases) {
      SCOPED_TRACE(k.what);
      const uint64_t index_array = kIn2;
      const std::vector<uint8_t> stale(4 * len, 0xa5);
      card.write(k.keys_out, stale.data(), stale.size());
      card.write(k.indices_out, stale.data(), stale.size());
      card.write(k.key_array, keys.data(), 4 * len);
      card.write(index_array, index.data(), 4 * len);
      const zv_api_cv_sort_test_t rec = {k.key_array, index_array, k.keys_out, k.indices_out, 1, k.space, len, out_len};
      const size_t console = card.console().size();
      EXPECT_TRUE(AnswerOk(card, card.send(503, payload_of(rec)), k.result));
      if (k.result != 0) {
        EXPECT_NE(card.console().find("overlap", console), std::string::npos) << card.console().substr(console);
        EXPECT_EQ(card.read(k.keys_out, 4 * out_len), std::vector<uint8_t>(stale.begin(), stale.begin() + 4 * out_len))
            << "nothing written";
        continue;
      }
      EXPECT_EQ(values_of<float>(card.read(k.keys_out, 4 * out_len)), want_keys);
      EXPECT_EQ(values_of<uint32_t>(card.read(k.indices_out, 4 * out_len)), want_index);
    }
  });
}

// Values that name no store mode (APIs 117 to 121, 146, 165) or no output
// data type (114) are refused before anything is written.
TEST(ApiApart, ModesNamingNoLayoutAreRefused) {
  struct Case {
    const char *what;
    uint32_t id, good;  // a value that computes
    std::function<Words(uint32_t mode)> message;
    uint64_t out_bytes;
  };
  const uint64_t arrays = kIn3;
  const std::vector<Case> cases = {
      {"117 store mode", 117, 2,
       [](uint32_t mode) {
         zv_api_transpose_t r = {};
         r.input = kIn, r.output = kOut, r.dims = 3, r.type_len = 1, r.store_mode = int(mode), r.buffer = kFar;
         const int shape[3] = {4, 5, 3}, order[3] = {1, 0, 2};
         for (int i = 0; i < 3; i++) r.shape[i] = shape[i], r.order[i] = order[i];
         return words_of(r);
       },
       60},
      {"118 output store mode", 118, 0,
       [](uint32_t mode) {
         zv_api_transpose_fix8b_t r = {};
         r.input = kIn, r.output = kOut, r.dims = 3, r.in_store_mode = 0, r.out_store_mode = int(mode), r.buffer = kFar;
         const int shape[3] = {6, 4, 3}, order[3] = {2, 1, 0};
         for (int i = 0; i < 3; i++) r.shape[i] = shape[i], r.order[i] = order[i];
         return words_of(r);
       },
       72},
      {"119 input store mode", 119, 0,
       [](uint32_t mode) {
         zv_api_tile_fix8b_forward_t r = {};
         r.input = kIn, r.buffer = kFar, r.output = kOut, r.input_dim = 4, r.src_format = int(mode);
         r.dst_format = FW_STORE_MODE_1N, r.flag = 1;
         const int shape[4] = {3, 2, 1, 2}, coeff[4] = {2, 1, 1, 1};
         for (int i = 0; i < 4; i++) r.shape[i] = shape[i], r.tile_coeff[i] = coeff[i];
         return words_of(r);
       },
       24},
      {"120 input store mode", 120, 2,
       [](uint32_t mode) {
         zv_api_batch2space_fix8b_forward_t r = {};
         r.input_addr = kIn, r.output_addr = kOut, r.buffer_addr = kFar, r.buffer2_addr = kFar + 0x10000;
         const int shape[4] = {8, 1, 3, 2};
         for (int i = 0; i < 4; i++) r.shape[i] = shape[i];
         r.input_dim = 4, r.in_store_mode = int(mode), r.out_store_mode = FW_STORE_MODE_1N;
         r.block[0] = 2, r.block[1] = 2;
         return words_of(r);
       },
       48},
      {"121 output store mode", 121, 0,
       [](uint32_t mode) {
         zv_api_space2batch_fix8b_forward_t r = {};
         r.input = kIn, r.output = kOut, r.buffer = kFar;
         const int shape[4] = {3, 1, 3, 2}, pads[4] = {1, 0, 1, 1};
         for (int i = 0; i < 4; i++) r.shape[i] = shape[i], r.pads[i] = pads[i];
         r.input_dim = 4, r.in_store_mode = FW_STORE_MODE_1N, r.out_store_mode = int(mode);
         r.block[0] = 2, r.block[1] = 2;
         return words_of(r);
       },
       48},
      {"146 output store mode", 146, 0,
       [arrays](uint32_t mode) {
         zv_api_split_tf_fix8b_t r = {};
         r.input = kIn, r.buffer = kFar, r.buffer2 = kFar + 0x10000, r.shape = core_addr(arrays), r.shape_size = 4;
         r.in_store_mode = FW_STORE_MODE_1N, r.out_store_mode = int(mode), r.axis = 1;
         r.split_sizes[0] = 1, r.split_sizes[1] = 1, r.split_num = 2, r.outputs[0] = kElse, r.outputs[1] = kOut;
         return words_of(r);
       },
       12},
      {"165 input store mode", 165, 0,
       [arrays](uint32_t mode) {
         zv_api_stride_slice_fix8b_t r = {};
         r.input = kIn, r.buffer = kFar, r.buffer2 = kFar + 0x10000, r.output = kOut;
         r.shape = core_addr(arrays), r.begin = core_addr(arrays + 16), r.end = core_addr(arrays + 32);
         r.stride = core_addr(arrays + 48), r.shape_size = 4, r.in_store_mode = int(mode), r.out_store_mode = 0;
         return words_of(r);
       },
       32},
      {"114 output data type", 114, 1,
       [](uint32_t mode) {
         zv_api_cv_yuv2rgb_t r = {};
         r.input[0] = kIn, r.input[1] = kIn2, r.output[0] = kOut, r.src_type = 1, r.image_format = CV_NV12;
         r.input_n = 1, r.input_h = 4, r.input_w = 8, r.output_mode = mode;
         return words_of(r);
       },
       96},
  };
  for_each_api_card([&](Card &card) {
    const int32_t a[16] = {6, 2, 3, 2, 1, 0, 1, 0, 5, 2, 3, 2, 1, 1, 1, 1};
    card.write(arrays, a, sizeof a);
    put_bytes(card, kIn, 256, 5);
    put_bytes(card, kIn2, 256, 6);
    for (const Case &k : cases) {
      for (const uint32_t mode : {k.good, 3u, 31u, 32u, 0x7fffffffu, 0xffffffffu}) {
        SCOPED_TRACE(std::string(k.what) + " " + std::to_string(mode));
        const std::vector<uint8_t> stale(k.out_bytes, 0xa5);
        card.write(kOut, stale.data(), stale.size());
        const uint32_t result = mode == k.good ? 0 : 1009;
        EXPECT_TRUE(AnswerOk(card, card.send(k.id, k.message(mode)), result));
        if (result == 0)
          EXPECT_NE(card.read(kOut, k.out_bytes), stale) << "the output was not written";
        else
          EXPECT_EQ(card.read(kOut, k.out_bytes), stale) << "nothing written";
      }
    }
  });
}

}  // namespace
}  // namespace zv::test
