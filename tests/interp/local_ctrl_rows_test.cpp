// Local groups whose slices place rows and channel groups: ceil pooling's
// extra row and column, stored slices that keep a halo of padding rows above
// them, space-to-depth reorgs stored as channel groups, and layers that need
// every row of an item refused under row slices. Each case beside its
// single-slice twin, run through API 111 on the three deferred seeds with the
// race checker and on the ARM image, against tests/ref/.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "api_checks.h"
#include "bd_rig.h"
#include "card.h"
#include "fw_test.h"
#include "interp/fullnet.h"
#include "local_group_rig.h"
#include "local_rows_rig.h"
#include "net_writer.h"
#include "ref/arrange_ref.h"
#include "ref/conv_ref.h"
#include "ref/deconv_ref.h"
#include "ref/fix8b_ref.h"
#include "ref/norm_ref.h"
#include "ref/pool_ref.h"

namespace zv::test {
namespace {

// The runner's names: NetCase, Bytes, T4, fr and cr (ref::fix8b and
// ref::conv), the card areas.
using namespace rows_rig;

// ---- Ceil pooling ----

struct PoolSpec {
  bool int8, avg;
  uint8_t ceil_mode;
  uint32_t N, C, H, W, k, s;
};

// Output extent of a ceil mode: 1 adds a window whenever the windows leave
// a remainder, 2 only when that window starts inside the input.
uint32_t ceil_extent(uint32_t in, uint32_t k, uint32_t s, uint8_t mode) {
  const uint32_t q = (in - k) / s, r = (in - k) % s;
  if (r == 0) return q + 1;
  return mode == 1 || s * (q + 1) < in ? q + 2 : q + 1;
}

// Pooling without padding in ceil mode; unsigned bytes for 8-bit, whose
// average rescales each row and column its window clips (mode 1).
NetCase ceil_pool_case(const PoolSpec &p, uint32_t h_rows = 0) {
  NetCase c;
  c.shape = {p.N, p.C, p.H, p.W};
  c.int8 = p.int8;
  c.input = input_of(c.shape, p.int8, p.avg ? 5 : 2);
  const uint32_t oh = ceil_extent(p.H, p.k, p.s, p.ceil_mode), ow = ceil_extent(p.W, p.k, p.s, p.ceil_mode);
  c.out_shape = {p.N, p.C, oh, ow};
  pool_param_t r = {};
  r.c = p.C;
  r.kh = r.kw = uint16_t(p.k);
  r.stride_h = r.stride_w = uint8_t(p.s);
  r.is_avg_pooling = p.avg;
  r.avg_pooling_mode = p.int8 && p.avg ? 1 : 0;
  r.ceil_mode = p.ceil_mode;
  const uint32_t ds = p.int8 ? kInt8 : kFp32;
  c.group.inputs = {1};
  c.group.n_slice = p.N;
  c.group.steps = {{{}, {load_input(ds)}},
                   {{{0, layer(DYNAMIC_LAYER_POOLING, ds, record_of(r), {1u << 16 | kOutId, kLocalIn, kLocalOut})}}, {}},
                   {{}, {{0, move(ST_OUTPUT_NEURON, st_output(kLocalOut, kOutId, ds))}}}};
  const T4 x = tensor_of(c.input, c.shape, p.int8);
  // The windows past the input see no element there.
  const int pb = int((oh - 1) * p.s + p.k) - int(p.H), pr = int((ow - 1) * p.s + p.k) - int(p.W);
  if (!p.int8) {
    ref::pool::Pool2d q;
    q.kh = q.kw = int(p.k);
    q.stride_h = q.stride_w = int(p.s);
    q.avg = p.avg;
    q.avg_mode = 0;  // the divisor counts the window inside [0, H) x [0, W): no pads declared
    c.want = floats_of(ref::pool::pool2d(x, q, int(oh), int(ow)));
    c.tol = 1e-6;
  } else {
    cr::Window w;
    w.kh = w.kw = int(p.k);
    w.stride_h = w.stride_w = int(p.s);
    w.pad_b = pb, w.pad_r = pr;
    T4 want = cr::pool(x, w, !p.avg);
    if (p.avg) {
      // The window sum times the 8-bit reciprocal of kh kw, then each row and
      // column the input clips times the 8-bit ratio closest to k / count.
      int mult = 1, e = 0;
      cr::reciprocal(int(p.k * p.k), &mult, &e);
      for (int n = 0; n < want.n; n++)
        for (int ch = 0; ch < want.c; ch++)
          for (int y = 0; y < want.h; y++)
            for (int i = 0; i < want.w; i++) {
              double &v = want.at(n, ch, y, i);
              v = double(cr::finish(i64(v) * mult, e, false, 8, false));
              const int F = std::min(int(p.k) + y * int(p.s), int(p.H)) - y * int(p.s);
              const int G = std::min(int(p.k) + i * int(p.s), int(p.W)) - i * int(p.s);
              int m, ex;
              if (F != int(p.k)) {
                ref::pool::ratio(int(p.k), F, &m, &ex);
                v = double(cr::finish(i64(v) * m, ex, false, 8, false));
              }
              if (G != int(p.k)) {
                ref::pool::ratio(int(p.k), G, &m, &ex);
                v = double(cr::finish(i64(v) * m, ex, false, 8, false));
              }
            }
    }
    c.want = out_bytes(want, true);
  }
  c.what = std::string(p.avg ? "average" : "max") + " pooling " + std::to_string(p.k) + "x" + std::to_string(p.k) +
           "/" + std::to_string(p.s) + " in ceil mode " + std::to_string(p.ceil_mode) +
           (p.int8 ? ", 8-bit, " : ", float, ") + dims_text(c.shape);
  if (h_rows) {
    cut_rows(c.group, h_rows, p.k, p.s, 0, uint32_t(std::max(pb, 0)));
    c.what += ", slices of " + std::to_string(h_rows) + " output rows";
  }
  return c;
}

TEST(LocalCtrlRows, CeilPoolingComputesItsLastRowAndColumn) {
  // The last window of each axis reaches past the input; the slice holding
  // it computes it, in one slice and in row slices.
  const PoolSpec specs[] = {
      {false, false, 1, 2, 3, 5, 5, 2, 2},  {false, true, 1, 2, 3, 5, 5, 2, 2},  {true, false, 1, 5, 3, 5, 5, 2, 2},
      {true, true, 1, 5, 3, 5, 5, 2, 2},    {false, false, 2, 1, 2, 7, 6, 3, 2}, {true, true, 2, 2, 2, 7, 6, 3, 2},
      {false, false, 1, 1, 3, 56, 56, 3, 2}, {true, false, 1, 2, 3, 56, 56, 3, 2},
  };
  std::vector<NetCase> cases;
  for (const PoolSpec &p : specs) {
    cases.push_back(ceil_pool_case(p));
    cases.push_back(ceil_pool_case(p, p.H > 10 ? 7 : 1));
  }
  run_cases(cases);
}

// The 8-bit deconvolution 3x3, stride 2, padding 1, with output padding:
// the rows and columns it adds past the last window (unsigned data, weights
// and biases, no shift; the weights of each output channel in its lane, the
// kernel plane innermost within groups of four input channels).
NetCase deconv_out_pad_case(uint32_t oph, uint32_t opw) {
  const uint32_t N = 5, IC = 2, OC = 3, H = 4, W = 4;
  ref::deconv::Params p;
  p.kh = p.kw = 3;
  p.stride_h = p.stride_w = 2;
  p.pad_t = p.pad_b = p.pad_l = p.pad_r = 1;
  p.out_pad_h = int(oph), p.out_pad_w = int(opw);
  NetCase c;
  c.shape = {N, IC, H, W};
  c.int8 = true;
  c.input.resize(count_of(c.shape));
  for (size_t i = 0; i < c.input.size(); i++) c.input[i] = uint8_t(i * 7 % 4);
  T4 w(OC, IC, 3, 3);
  for (size_t i = 0; i < w.v.size(); i++) w.v[i] = double(i * 5 % 3);
  const std::vector<double> b = {5.0, 0.0, 11.0};
  const uint32_t K = 4 * 9;
  Bytes coeff(0x1000 + 2 * OC, 0);
  for (uint32_t o = 0; o < OC; o++) {
    for (uint32_t i = 0; i < IC; i++)
      for (int y = 0; y < 3; y++)
        for (int x = 0; x < 3; x++) coeff[o * K + (y * 3 + x) * 4 + i] = uint8_t(w.at(int(o), int(i), y, x));
    coeff[0x1000 + 2 * o] = uint8_t(b[o]);
  }
  deconv_param_t r = {};
  r.output_c = OC;
  r.input_c = IC;
  r.groups = 1;
  r.kh = r.kw = 3;
  r.dh = r.dw = 1;
  r.pad_h = r.pad_h_after = r.pad_w = r.pad_w_after = 1;
  r.stride_h = r.stride_w = 2;
  r.bias_mode = 1;
  r.output_pad_h = uint8_t(oph);
  r.output_pad_w = uint8_t(opw);
  constexpr uint32_t kW = kLocalBuf, kB = kLocalBuf + 0x1000;
  c.coeff = coeff;
  c.group.inputs = {1};
  c.group.n_slice = N;
  c.group.steps = {
      {{},
       {load_input(kInt8),
        {0, move(LD_COEFF, record<ld_coeff_rec_t>([&](auto &r) {
                  r.offset = 0; r.local_addr = kW; r.C = OC; r.N = 1; r.W = K; r.H = 1; r.once = 1; r.shape_mode = 2;
                  r.elem_selector = 2;
                }).resized(28))},
        {0, move(LD_COEFF, record<ld_coeff_rec_t>([&](auto &r) {
                  r.offset = 0x1000; r.local_addr = kB; r.C = OC; r.N = 1; r.W = 1; r.H = 1; r.once = 1;
                  r.shape_mode = 2; r.elem_selector = 1;
                }).resized(28))}}},
      {{{0, layer(DYNAMIC_LAYER_DECONV, kInt8, record_of(r), {1u << 16 | kOutId, kLocalIn, kW, kB, kLocalOut})}}, {}},
      {{}, {{0, move(ST_OUTPUT_NEURON, st_output(kLocalOut, kOutId, kInt8))}}}};
  const T4 want = ref::deconv::deconvolution(tensor_of(c.input, c.shape, true), w, b, p);
  c.want = out_bytes(want, true);
  c.out_shape = {N, OC, uint32_t(want.h), uint32_t(want.w)};
  c.what = "8-bit deconvolution 3x3/2, padding 1, output padding " + std::to_string(oph) + ", " + std::to_string(opw);
  return c;
}

TEST(LocalCtrlRows, DeconvolutionOutputPaddingComputesItsLastRowAndColumn) {
  run_cases({deconv_out_pad_case(0, 0), deconv_out_pad_case(1, 1), deconv_out_pad_case(0, 1)});
}

// ---- A strided slice along h before a padded window ----

// Every other row of 2 channels of H x 3 floats, then a 3x3 max pooling with
// padding 1; row slices of 2 output rows behind the combined window (1 row by
// 2, then 3 rows by 1: 5 rows by 2, 2 rows of padding above and below).
NetCase row_stride_slice_case(uint32_t H, bool rows) {
  NetCase c;
  c.shape = {1, 2, H, 3};
  c.input = input_of(c.shape, false, 2);
  stride_slice_param_t r = {};
  r.begin_mask = int32_t(0xfu & ~(1u << 2));
  r.end_mask = 0xf;
  r.shape_size = 4;
  for (int d = 0; d < 4; d++) r.stride[d] = 1;
  r.stride[2] = 2;
  pool_param_t q = {};
  q.c = 2, q.kh = q.kw = 3, q.pad_h = q.pad_h_after = q.pad_w = q.pad_w_after = 1, q.stride_h = q.stride_w = 1;
  c.group.inputs = {1};
  c.group.n_slice = 1;
  c.group.steps = {{{}, {load_input(kFp32)}},
                   {{{0, layer(DYNAMIC_LAYER_STRIDE_SLICE, kFp32, record_of(r), {1, kLocalIn, kSideId, kLocalA})},
                     {0, layer(DYNAMIC_LAYER_POOLING, kFp32, record_of(q), {kSideId << 16 | kOutId, kLocalA, kLocalOut})}},
                    {}},
                   {{}, {{0, move(ST_OUTPUT_NEURON, st_output(kLocalOut, kOutId, kFp32))}}}};
  const T4 x = tensor_of(c.input, c.shape, false);
  T4 y(1, 2, int(H + 1) / 2, 3);
  for (int ch = 0; ch < 2; ch++)
    for (int i = 0; i < y.h; i++)
      for (int j = 0; j < 3; j++) y.at(0, ch, i, j) = x.at(0, ch, 2 * i, j);
  cr::Window w;
  w.kh = w.kw = 3;
  w.pad_t = w.pad_b = w.pad_l = w.pad_r = 1;
  const T4 want = cr::pool(y, w, true);
  c.want = out_bytes(want, false);
  c.out_shape = {1, 2, uint32_t(want.h), 3};
  c.what = "every other row of " + std::to_string(H) + ", then a padded 3x3 max pooling";
  if (rows) {
    cut_rows(c.group, 2, 5, 2, 2, 2);
    c.what += ", slices of 2 output rows";
  }
  return c;
}

TEST(LocalCtrlRows, StridedSliceAlongHHandsOnItsRowsOfPadding) {
  // Before, the strided slice's last slice registered a window ending at its
  // output's last row: the pooling after it took no bottom padding and never
  // computed its own last row.
  run_cases({row_stride_slice_case(8, false), row_stride_slice_case(8, true), row_stride_slice_case(12, true),
             row_stride_slice_case(11, true)});
}

// ---- The rows a slice's kernel writes, laid tight ----

// Row slices (window 7, stride 3, pads 3 and 3) of every third row and every
// other column from 1, then a padded 3x3 max pooling: the strided slice
// holds ceil(7 / 3) = 3 rows a slice, the pooling (3 - 3) / 1 + 1 = 1 row.
// The pooling's output lies right before the input's slice, which stays live
// to its store at the end: a check that reserved more rows than the pooling
// writes refuses the layout, a kernel that wrote more rows than the check
// reserved overwrites the input's first rows (the side output shows it).
NetCase tight_pool_after_slice_case(bool int8, std::vector<uint32_t> shape) {
  NetCase c;
  c.shape = shape;
  c.int8 = int8;
  c.input = input_of(c.shape, int8, 4);
  const uint32_t C = shape[1], H = shape[2], W = shape[3], ds = int8 ? kInt8 : kFp32;
  stride_slice_param_t r = {};
  r.begin_mask = 0x3;
  r.end_mask = 0x7;
  r.shape_size = 4;
  r.stride[0] = r.stride[1] = 1;
  r.stride[2] = 3;
  r.begin[3] = 1, r.end[3] = int32_t(W), r.stride[3] = 2;
  pool_param_t q = {};
  q.c = uint16_t(C), q.kh = q.kw = 3, q.pad_h = q.pad_h_after = q.pad_w = q.pad_w_after = 1, q.stride_h = q.stride_w = 1;
  const uint32_t ow = (W - 1 + 1) / 2;  // columns 1, 3, ..., below W
  // One row of ow elements a lane (one word-batch, one channel block).
  const uint32_t out_lane = ((ow + 31) / 32) * 32 * 4, in_at = 0x1000, out_at = in_at - out_lane;
  c.group.inputs = {1};
  c.group.n_slice = 1;
  c.group.steps = {{{}, {{0, move(LD_INPUT_NEURON, ld_input(in_at, 1, ds, 0, int8 ? 1 : 0))}}},
                   {{{0, layer(DYNAMIC_LAYER_STRIDE_SLICE, ds, record_of(r), {1, in_at, kSideId + 1, kLocalA})},
                     {0, layer(DYNAMIC_LAYER_POOLING, ds, record_of(q), {(kSideId + 1) << 16 | kOutId, kLocalA, out_at})}},
                    {}},
                   {{},
                    {{0, move(ST_OUTPUT_NEURON, st_output(out_at, kOutId, ds))},
                     {0, move(ST_ITM_NEURON, st_itm(kSide, in_at, 1, ds, kSideId))}}}};
  cut_rows(c.group, 1, 7, 3, 3, 3);
  c.group.split = {1u << 16 | 2};  // read by the strided slice and by its store
  const T4 x = tensor_of(c.input, c.shape, int8);
  T4 y(1, int(C), int(H + 2) / 3, int(ow));
  for (int ch = 0; ch < y.c; ch++)
    for (int i = 0; i < y.h; i++)
      for (int j = 0; j < y.w; j++) y.at(0, ch, i, j) = x.at(0, ch, 3 * i, 1 + 2 * j);
  cr::Window w;
  w.kh = w.kw = 3;
  w.pad_t = w.pad_b = w.pad_l = w.pad_r = 1;
  const T4 want = cr::pool(y, w, true);
  c.want = out_bytes(want, int8);
  c.out_shape = {1, C, uint32_t(want.h), ow};
  c.side_want = c.input;
  c.what = std::string(int8 ? "8-bit " : "float ") + dims_text(shape) +
           ": rows ::3, columns 1::2, a padded 3x3 max pooling laid right before the live input";
  return c;
}

TEST(LocalCtrlRows, PoolingAfterAStridedSliceLaidTightAgainstALiveSlice) {
  // Before, the check sized the pooled slice by its window's rows (padding
  // rows above it included), up to three rows where the pooling writes one:
  // the layout was refused.
  run_cases({tight_pool_after_slice_case(true, {1, 4, 110, 42}), tight_pool_after_slice_case(false, {1, 3, 23, 9}),
             tight_pool_after_slice_case(true, {1, 2, 22, 11})});
}

// ---- Stored slices with a halo ----

// Two 3x3 max poolings (stride 1, padding 1): A, stored as a side output,
// then B of A, the net output; in row slices each slice of A keeps the rows
// of padding B needs above it.
NetCase halo_case(bool int8, uint32_t N, uint32_t C, uint32_t H, uint32_t W, uint32_t h_rows) {
  NetCase c;
  c.shape = {N, C, H, W};
  c.int8 = int8;
  c.input = input_of(c.shape, int8, 3);
  c.out_shape = c.shape;
  const uint32_t ds = int8 ? kInt8 : kFp32;
  pool_param_t r = {};
  r.c = C;
  r.kh = r.kw = 3;
  r.pad_h = r.pad_h_after = r.pad_w = r.pad_w_after = 1;
  r.stride_h = r.stride_w = 1;
  const Record st_side = st_itm(kSide, kLocalA, kSideId, ds, kSideId);
  c.group.inputs = {1};
  c.group.n_slice = N;
  c.group.new_keys = {key(kSideId, 0)};
  c.group.split = {kSideId << 16 | 2};  // read by the second pooling and by its store
  c.group.steps = {{{}, {load_input(ds)}},
                   {{{0, layer(DYNAMIC_LAYER_POOLING, ds, record_of(r), {1u << 16 | kSideId, kLocalIn, kLocalA})}}, {}},
                   {{{0, layer(DYNAMIC_LAYER_POOLING, ds, record_of(r), {kSideId << 16 | kOutId, kLocalA, kLocalOut})}},
                    {{0, move(ST_ITM_NEURON, st_side)}}},
                   {{}, {{0, move(ST_OUTPUT_NEURON, st_output(kLocalOut, kOutId, ds))}}}};
  cr::Window w;
  w.kh = w.kw = 3;
  w.pad_t = w.pad_b = w.pad_l = w.pad_r = 1;
  const T4 a = cr::pool(tensor_of(c.input, c.shape, int8), w, true);
  c.side_want = out_bytes(a, int8);
  c.want = out_bytes(cr::pool(a, w, true), int8);
  c.what = std::string("two 3x3 max poolings, the first stored too, ") + (int8 ? "8-bit, " : "float, ") +
           dims_text(c.shape);
  if (h_rows) {
    cut_rows(c.group, h_rows, 5, 1, 2, 2);
    c.what += ", slices of " + std::to_string(h_rows) + " output rows";
  }
  return c;
}

TEST(LocalCtrlRows, StoredSlicesKeepingPaddingRowsAbove) {
  // The first row slice of A holds a row of padding above its rows; its
  // store takes the rows the slice computed, for every item and channel
  // block.
  std::vector<NetCase> cases;
  for (const auto &[int8, N, C, H, W, rows] :
       std::vector<std::tuple<bool, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t>>{
           {false, 2, 3, 6, 10, 2}, {true, 5, 3, 6, 10, 2}, {false, 1, 128, 56, 56, 7}, {true, 2, 70, 20, 24, 6}}) {
    cases.push_back(halo_case(int8, N, C, H, W, 0));
    cases.push_back(halo_case(int8, N, C, H, W, rows));
  }
  run_cases(cases);
}

// ---- Space to depth stored as channel groups ----

// The reorg by 2 of C channels (the item read flat, tests/ref), stored as
// its four groups of C channels (`grouped`) or as one tensor.
NetCase reorg_case(bool int8, uint32_t N, uint32_t C, bool grouped, uint32_t H = 4) {
  const uint32_t W = 6, s = 2;
  NetCase c;
  c.shape = {N, C, H, W};
  c.int8 = int8;
  c.input = input_of(c.shape, int8, 4);
  c.out_shape = {N, C * 4, H / s, W / s};
  const uint32_t ds = int8 ? kInt8 : kFp32;
  Record st = st_output(kLocalOut, kOutId, ds);
  if (grouped) st = record<st_output_neuron_rec_t>(st, [](auto &r) { r.group_b = 4; });
  c.group.inputs = {1};
  c.group.n_slice = N;
  c.group.steps = {{{}, {load_input(ds)}},
                   {{{0, layer(DYNAMIC_LAYER_REORG, ds, record<reorg_param_t>([&](auto &r) { r.stride = s; }),
                               {1u << 16 | kOutId, kLocalIn, kLocalOut, kLocalBuf})}},
                    {}},
                   {{}, {{0, move(ST_OUTPUT_NEURON, st)}}}};
  const size_t e = int8 ? 1 : 4, item = size_t(C) * H * W;
  Bytes want(c.input.size());
  for (uint32_t n = 0; n < N; n++) {
    ref::arrange::W4 in(1, int(C), int(H), int(W));
    for (size_t i = 0; i < item; i++) std::memcpy(&in.v[i], &c.input[(n * item + i) * e], e);
    const ref::arrange::W4 o = ref::arrange::flat_reorg(in, int(s));
    for (size_t i = 0; i < item; i++) std::memcpy(&want[(n * item + i) * e], &o.v[i], e);
  }
  if (int8 && grouped) {
    // The grouped store writes words of four items (4N).
    Bytes words(size_t((N + 3) / 4) * 4 * item, 0);
    c.unset.assign(words.size(), true);
    for (uint32_t n = 0; n < N; n++)
      for (size_t i = 0; i < item; i++) {
        const size_t at = ((n / 4) * item + i) * 4 + n % 4;
        words[at] = want[n * item + i];
        c.unset[at] = false;
      }
    c.want = words;
  } else {
    c.want = want;
  }
  c.what = std::string("space to depth by 2, ") + (int8 ? "8-bit, " : "float, ") + dims_text(c.shape) +
           (grouped ? ", stored as 4 channel groups" : ", stored whole");
  return c;
}

TEST(LocalCtrlRows, SpaceToDepthStoredAsChannelGroups) {
  // Group q of the reorg's output lies for every item of the slot before
  // group q + 1; both stores read it so, for any number of items.
  std::vector<NetCase> cases;
  for (uint32_t n : {1u, 2u, 5u}) {
    cases.push_back(reorg_case(false, n, 64, true));
    if (n != 1) cases.push_back(reorg_case(true, n, 64, true));
    cases.push_back(reorg_case(false, n, 8, false));
    cases.push_back(reorg_case(true, n, 12, false));
  }
  cases.push_back(reorg_case(true, 8, 64, true));
  cases.push_back(reorg_case(false, 2, 64, false));
  run_cases(cases);
}

// ---- Windows spanning the padded input ----

// Max poolings of (2p + 1) x (2p + 1), padding p (the first with stride
// `stride`, the rest 1), over H rows in one row slice whose window spans the
// padded input: R = T + H + B rows, with the window and bound window fields
// as a compiler that cuts one slice may write them (0: R). Without
// poolings, one layer of no window behind T rows of padding: a float
// absolute value, or an 8-bit 1x1 pooling.
struct SpanSpec {
  bool int8;
  std::vector<uint32_t> pads;
  uint32_t T_alone = 0;  // without poolings: the slice's padding rows above
  uint32_t stride = 1, window = 0, bound = 0;
};

NetCase spanning_case(const SpanSpec &p) {
  const uint32_t H = 4;
  NetCase c;
  c.shape = {p.int8 ? 5u : 2u, 3, H, 5};
  c.int8 = p.int8;
  c.input = input_of(c.shape, p.int8, 7);
  const uint32_t ds = p.int8 ? kInt8 : kFp32;
  uint32_t T = p.T_alone, B = 0;
  for (uint32_t pad : p.pads) T += pad, B += pad;
  c.group.n_slice = c.shape[0];
  c.group.steps = {{{}, {load_input(ds)}}};
  T4 want = tensor_of(c.input, c.shape, p.int8);
  uint32_t in_id = 1, in_local = kLocalIn;
  const uint32_t locals[] = {kLocalA, kLocalBuf};
  auto add_layer = [&](Words w) { c.group.steps.push_back({{{0, std::move(w)}}, {}}); };
  if (p.pads.empty()) {
    if (p.int8) {
      pool_param_t r = {};
      r.c = 3;
      r.kh = r.kw = 1;
      r.stride_h = r.stride_w = 1;
      add_layer(layer(DYNAMIC_LAYER_POOLING, ds, record_of(r), {1u << 16 | kOutId, kLocalIn, kLocalOut}));
    } else {
      const Record r = record<active_param_t>([](auto &a) { a.active_type = 8; });  // absolute value
      add_layer(layer(DYNAMIC_LAYER_ACTIVE, ds, r, {1u << 16 | kOutId, kLocalIn, kLocalOut}));
      for (double &v : want.v) v = std::fabs(v);
    }
  }
  for (size_t i = 0; i < p.pads.size(); i++) {
    const bool last = i + 1 == p.pads.size();
    const uint32_t k = 2 * p.pads[i] + 1, s = i == 0 ? p.stride : 1;
    const uint32_t out_id = last ? kOutId : uint32_t(20 + i), out_local = last ? kLocalOut : locals[i % 2];
    pool_param_t r = {};
    r.c = 3;
    r.kh = r.kw = uint16_t(k);
    r.pad_h = r.pad_h_after = r.pad_w = r.pad_w_after = uint8_t(p.pads[i]);
    r.stride_h = r.stride_w = uint8_t(s);
    add_layer(layer(DYNAMIC_LAYER_POOLING, ds, record_of(r), {in_id << 16 | out_id, in_local, out_local}));
    cr::Window w;
    w.kh = w.kw = int(k);
    w.stride_h = w.stride_w = int(s);
    w.pad_t = w.pad_b = w.pad_l = w.pad_r = int(p.pads[i]);
    want = cr::pool(want, w, true);
    in_id = out_id, in_local = out_local;
  }
  c.group.steps.push_back({{}, {{0, move(ST_OUTPUT_NEURON, st_output(kLocalOut, kOutId, ds))}}});
  const uint32_t R = T + H + B;
  c.group.slices = {SliceRecord{1, R, p.stride, p.window ? p.window : R, T, B, p.bound ? p.bound : R}};
  c.want = out_bytes(want, p.int8);
  c.out_shape = {c.shape[0], 3, uint32_t(want.h), uint32_t(want.w)};
  std::string layers;
  for (uint32_t pad : p.pads)
    layers += (layers.empty() ? "" : ", ") + std::to_string(2 * pad + 1) + "x" + std::to_string(2 * pad + 1) + " pad " +
              std::to_string(pad);
  if (layers.empty()) layers = p.int8 ? "1x1 pooling" : "absolute value";
  c.what = std::string(p.int8 ? "8-bit " : "float ") + layers + (p.stride > 1 ? ", stride 2" : "") + ", pad_top " +
           std::to_string(T) + ", one slice of window (" + std::to_string(R) + ", " + std::to_string(p.stride) + ", " +
           std::to_string(c.group.slices[0].window) + ", " + std::to_string(T) + ", " + std::to_string(B) + ", " +
           std::to_string(c.group.slices[0].bound_window) + ") over " + std::to_string(H) + " rows";
  return c;
}

// A layer that changes the rows of its slice (a space to depth by 2, a
// strided slice of every second row or of row 1 alone, shrunk) in one row
// slice holding 2 rows of padding above the 4 rows of each item and none
// below: the output keeps the padding rows above its own rows.
enum class SpanRows { Reorg, EverySecond, ShrinkToRow1 };
NetCase spanning_rows_case(bool int8, SpanRows kind) {
  NetCase c;
  const bool reorg = kind == SpanRows::Reorg, shrink = kind == SpanRows::ShrinkToRow1;
  if (reorg) {
    c = reorg_case(int8, int8 ? 5 : 2, 8, false);
    c.what += ", in one row slice of window (6, 1, 6, 2, 0, 6)";
  } else {
    c.shape = {int8 ? 5u : 2u, 3, 4, 5};
    c.int8 = int8;
    c.input = input_of(c.shape, int8, 10);
    c.out_shape = {c.shape[0], 3, shrink ? 1u : 2u, 5};
    const uint32_t ds = int8 ? kInt8 : kFp32;
    stride_slice_param_t r = {};
    r.begin_mask = 0xf, r.end_mask = 0xf, r.shape_size = 4;
    for (int d = 0; d < 4; d++) r.stride[d] = d == 2 && !shrink ? 2 : 1;
    if (shrink) r.begin_mask = 0xb, r.end_mask = 0xb, r.begin[2] = 1, r.end[2] = 2, r.shrink_axis_mask = 4;
    c.group.n_slice = c.shape[0];
    c.group.steps = {{{}, {load_input(ds)}},
                     {{{0, layer(DYNAMIC_LAYER_STRIDE_SLICE, ds, record_of(r), {1u, kLocalIn, kOutId, kLocalOut})}}, {}},
                     {{}, {{0, move(ST_OUTPUT_NEURON, st_output(kLocalOut, kOutId, ds))}}}};
    const size_t e = int8 ? 1 : 4, row = size_t(c.shape[3]) * e;
    for (size_t plane = 0; plane < size_t(c.shape[0]) * c.shape[1]; plane++)
      for (size_t y = shrink ? 1 : 0; y < (shrink ? 2u : 4u); y += 2)
        c.want.insert(c.want.end(), c.input.begin() + (plane * 4 + y) * row, c.input.begin() + (plane * 4 + y + 1) * row);
    c.what = std::string(shrink ? "row 1 alone, shrunk, " : "every second row, ") + (int8 ? "8-bit" : "float") +
             ", in one row slice of window (6, 1, 6, 2, 0, 6)";
  }
  c.group.inputs.clear();
  c.group.slices = {SliceRecord{1, 6, 1, 6, 2, 0, 6}};
  return c;
}

TEST(LocalCtrlRows, OneSliceSpanningThePaddedInput) {
  // The group's first slice covers the padded input, so the slice-count
  // bound lies below zero: one slice, answered with the whole output.
  std::vector<NetCase> cases;
  for (bool int8 : {false, true}) {
    cases.push_back(spanning_case({int8, {}, 2}));
    for (uint32_t pad : {0u, 1u, 2u, 3u}) cases.push_back(spanning_case({int8, {pad}}));
    cases.push_back(spanning_case({int8, {1, 1}}));
    cases.push_back(spanning_case({int8, {2, 1}}));
    // No exact fit: the bound window decides.
    cases.push_back(spanning_case({int8, {2}, 0, 2, 7, 8}));
    for (SpanRows kind : {SpanRows::Reorg, SpanRows::EverySecond, SpanRows::ShrinkToRow1})
      cases.push_back(spanning_rows_case(int8, kind));
  }
  run_cases(cases);
}

// ---- Concatenation under row slices ----

// Net input 1 (N, 3, 6, 4) and net input 2 with 5 channels (axis 1) or 3
// columns (axis 3) concatenated, in slices of h_rows rows (0: one slice).
NetCase concat_case(bool int8, uint32_t axis, uint32_t h_rows) {
  const uint32_t N = int8 ? 5 : 2, C = 3, H = 6, W = 4;
  const std::vector<uint32_t> s2 = {N, axis == 1 ? 5u : C, H, axis == 3 ? 3u : W};
  NetCase c;
  c.shape = {N, C, H, W};
  c.int8 = int8;
  c.input = input_of(c.shape, int8, 8);
  c.more_inputs = {{s2, input_of(s2, int8, 9)}};
  c.out_shape = {N, C + (axis == 1 ? s2[1] : 0), H, W + (axis == 3 ? s2[3] : 0)};
  const uint32_t ds = int8 ? kInt8 : kFp32;
  // Along c the second input's channels continue in the lanes after the
  // first's: it is loaded from lane C on.
  const uint32_t lane = axis == 1 ? C : 0, second = kLocalA | lane << 19;
  ld_itm_neuron_rec_t ld = {};
  {
    const Record r = ld_itm(0, kLocalA, 2, lane, 2, ds);
    std::memcpy(&ld, r.bytes().data(), sizeof(ld));
  }
  ld.pack_flag = int8 ? 1 : 0;
  const Record second_load = record_of(ld);
  concat_local_param_t r = {};
  r.c = int32_t(c.out_shape[1]), r.h = int32_t(H), r.w = int32_t(c.out_shape[3]);
  c.group.n_slice = N;
  c.group.inputs = {1, 2};
  c.group.steps = {{{},
                    {load_input(ds), {0, move(LD_ITM_NEURON, second_load)}}},
                   {{{0, layer(DYNAMIC_LAYER_CONCAT, ds, record_of(r),
                               {kOutId << 16 | 2, 2u << 16 | 1, kLocalIn, second, kLocalOut})}},
                    {}},
                   {{}, {{0, move(ST_OUTPUT_NEURON, st_output(kLocalOut, kOutId, ds))}}}};
  if (h_rows) {
    c.group.inputs.clear();
    c.group.slices = {SliceRecord{1, h_rows, 1, 1, 0, 0, 1}, SliceRecord{2, h_rows, 1, 1, 0, 0, 1}};
  }
  const size_t e = int8 ? 1 : 4;
  const uint32_t OC = c.out_shape[1], OW = c.out_shape[3];
  c.want.resize(size_t(N) * OC * H * OW * e);
  for (uint32_t n = 0; n < N; n++)
    for (uint32_t ch = 0; ch < OC; ch++)
      for (uint32_t y = 0; y < H; y++)
        for (uint32_t x = 0; x < OW; x++) {
          const bool first = axis == 1 ? ch < C : x < W;
          const std::vector<uint32_t> &sh = first ? c.shape : s2;
          const uint32_t cc = first || axis != 1 ? ch : ch - C, xx = first || axis != 3 ? x : x - W;
          const size_t from = ((size_t(n) * sh[1] + cc) * H + y) * sh[3] + xx;
          const Bytes &src = first ? c.input : c.more_inputs[0].second;
          std::memcpy(&c.want[(((size_t(n) * OC + ch) * H + y) * OW + x) * e], &src[from * e], e);
        }
  c.what = std::string("concat along ") + (axis == 1 ? "c" : "w") + (int8 ? ", 8-bit" : ", float") +
           (h_rows ? ", slices of " + std::to_string(h_rows) + " rows" : ", one slice");
  return c;
}

TEST(LocalCtrlRows, ConcatAlongCAndWUnderRowSlices) {
  // The axis comes from the inputs' whole extents: a slice of some rows is
  // lower than the output along every axis.
  std::vector<NetCase> cases;
  for (bool int8 : {false, true})
    for (uint32_t axis : {1u, 3u})
      for (uint32_t rows : {0u, 2u, 4u}) cases.push_back(concat_case(int8, axis, rows));
  run_cases(cases);
}

// ---- What needs every row of an item ----

NetCase normalize_across_case(bool int8, uint32_t h_rows) {
  NetCase c;
  c.shape = {2, 3, 6, 4};
  c.int8 = int8;
  c.input = input_of(c.shape, int8, 6);
  c.out_shape = c.shape;
  const uint32_t ds = int8 ? kInt8 : kFp32;
  const float eps = 1e-3f, scale = int8 ? 100.0f : 1.5f;
  // Across the spatial axes, one shared scale; 8-bit signed in and out.
  const Record rec = record<normalize_param_t>([&](auto &r) {
    r.norm_arg0 = eps; r.norm_arg1 = scale; r.norm_flag = 1; r.channel_shared = 1;
    if (int8) r.fix8b_opt[0] = r.fix8b_opt[1] = 1;
  });
  c.group.inputs = {1};
  c.group.n_slice = 2;
  c.group.steps = {{{}, {load_input(ds)}},
                   {{{0, layer(DYNAMIC_LAYER_NORMALIZE, ds, rec, {1u << 16 | kOutId, kLocalIn, kLocalOut, kLocalBuf})}},
                    {}},
                   {{}, {{0, move(ST_OUTPUT_NEURON, st_output(kLocalOut, kOutId, ds))}}}};
  T4 want = ref::norm::normalize(tensor_of(c.input, c.shape, int8, true), true, eps, {scale}, false);
  if (int8)
    for (auto &v : want.v) v = ref::norm::to_8bit(v, true);
  c.want = out_bytes(want, int8);
  c.tol = 1e-4;
  c.what = std::string("normalize across the spatial axes, ") + (int8 ? "8-bit" : "float");
  if (h_rows) {
    cut_rows(c.group, h_rows, 1, 1, 0, 0);
    c.what += ", slices of " + std::to_string(h_rows) + " rows";
  }
  return c;
}

TEST(LocalCtrlRows, NormalizeAcrossTheItemNeedsEveryRow) {
  // The 8-bit twin rounds within one step of the float reference.
  NetCase fix8b = normalize_across_case(true, 0);
  run_cases({normalize_across_case(false, 0)});
  for_each_api_card([&](host::Card &card) {
    auto a = send_case(card, fix8b);
    ASSERT_TRUE(a.has_value());
    ASSERT_TRUE(AnswerOk(card, a));
    const Bytes got = card.read(kOut, fix8b.want.size());
    for (size_t i = 0; i < got.size(); i++)
      EXPECT_LE(std::abs(int(int8_t(got[i])) - int(int8_t(fix8b.want[i]))), 1) << "byte " << i;
  });
  expect_refused({{normalize_across_case(false, 2), "dynamic_normalize_layer_ctrl"},
                  {normalize_across_case(true, 3), "dynamic_normalize_layer_ctrl"}});
}

TEST(LocalCtrlRows, WhatNoStoreOrLaterLayerReadsIsRefused) {
  // A layer after a reorg of two items (or of channels that leave part of a
  // block) would read its channels as a plain tensor's: refused in the
  // first slice, before any store. Global pooling under row slices, and a
  // reorg whose rows are not whole groups, likewise.
  std::vector<std::pair<NetCase, const char *>> cases;
  for (const auto &[int8, N, C] : std::vector<std::tuple<bool, uint32_t, uint32_t>>{{false, 2, 64}, {true, 5, 64}, {false, 1, 4}}) {
    NetCase c = reorg_case(int8, N, C, false);
    const uint32_t ds = int8 ? kInt8 : kFp32;
    pool_param_t r = {};
    r.c = C * 4;
    r.kh = r.kw = 1;
    r.stride_h = r.stride_w = 1;
    c.group.steps.back() = {{{0, layer(DYNAMIC_LAYER_POOLING, ds, record_of(r), {kOutId << 16 | 12, kLocalOut, kLocalA})}}, {}};
    c.group.steps.push_back({{}, {{0, move(ST_OUTPUT_NEURON, st_output(kLocalA, 12, ds))}}});
    c.what += ", read by a later layer";
    cases.push_back({c, "local_get_input_info"});
  }
  // Rows that are not whole groups of four: the kernel runs them on into
  // lane-shifted copies of the input, which no store reads.
  cases.push_back({reorg_case(false, 1, 64, false, 6), "dynamic_reorg_layer_ctrl"});
  cases.push_back({reorg_case(true, 5, 64, true, 6), "dynamic_reorg_layer_ctrl"});
  NetCase global = ceil_pool_case({false, true, 0, 2, 3, 6, 4, 1, 1}, 2);
  pool_param_t r = {};
  r.c = 3;
  r.global_pooling = 1;
  r.is_avg_pooling = 1;
  r.stride_h = r.stride_w = 1;
  global.group.steps[1].layers[0].words = layer(DYNAMIC_LAYER_POOLING, kFp32, record_of(r), {1u << 16 | kOutId, kLocalIn, kLocalOut});
  global.what = "global average pooling, slices of 2 rows";
  cases.push_back({global, "dynamic_pool_layer_ctrl"});
  expect_refused(cases);
}

}  // namespace
}  // namespace zv::test
