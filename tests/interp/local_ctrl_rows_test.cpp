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
#include <functional>
#include <string>
#include <vector>

#include "api_checks.h"
#include "bd_rig.h"
#include "card.h"
#include "fw_test.h"
#include "interp/fullnet.h"
#include "interp/local_ctrl.h"
#include "interp/move_ctrl.h"
#include "local_group_rig.h"
#include "local_rows_rig.h"
#include "net_writer.h"
#include "ref/arrange_ref.h"
#include "ref/conv_fix_ref.h"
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

TEST(LocalCtrlRows, FloatPoolingOf4096ChannelsOrMoreRunsInChannelPieces) {
  // Before, the slice's whole channel count was held to one command's 12-bit
  // field and refused; the float generators cut 4096 channels or more into
  // commands of 4032 (and the rest), per batch item. Max and average, one
  // slice and row slices; the 8-bit command, which has no cut, refuses them.
  std::vector<NetCase> cases;
  std::vector<std::pair<NetCase, const char *>> refused;
  for (const uint32_t C : {4096u, 4100u, 4104u})
    for (const uint32_t N : {1u, 2u})
      for (const bool avg : {false, true}) {
        const PoolSpec p = {false, avg, 0, N, C, 4, 4, 2, 2};
        cases.push_back(ceil_pool_case(p));
        if (C == 4100) cases.push_back(ceil_pool_case(p, 1));
        if (N == 1 && !avg) refused.push_back({ceil_pool_case({true, avg, 0, N, C, 4, 4, 2, 2}), "conv_fields_check"});
      }
  run_cases(cases);
  expect_refused(refused);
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

// ---- The rows a slice holds, as its kernel writes them ----

// One or two windowed layers (k, s, pt, pb) over H rows, cut as a compiler
// cuts them: slices of h_rows output rows of the last layer behind the
// combined window. For every slice, the rows the rule gives each output
// record are the rows its kernel writes (none when the kernel is skipped),
// and the last layer's slices hand on every output row once, in order.
struct Win {
  i32 k, s, pt, pb;
};

TEST(LocalCtrlRows, EverySliceHoldsTheRowsItsKernelWrites) {
  const std::vector<std::vector<Win>> chains = {
      {{3, 1, 1, 1}}, {{3, 2, 1, 1}}, {{3, 2, 1, 0}}, {{2, 2, 0, 0}}, {{5, 2, 2, 1}}, {{5, 3, 2, 2}},
      {{3, 3, 0, 2}}, {{1, 1, 0, 0}}, {{4, 2, 1, 2}}, {{3, 1, 1, 1}, {3, 1, 1, 1}}, {{3, 2, 1, 1}, {3, 1, 1, 1}},
      {{3, 1, 1, 1}, {3, 2, 1, 1}}, {{2, 2, 0, 0}, {3, 1, 1, 1}}, {{5, 2, 2, 1}, {3, 2, 1, 0}},
      {{1, 1, 0, 0}, {3, 3, 1, 1}},
      // Pads past the kernel, to the 4-bit fields: slices wholly in the top
      // or bottom padding.
      {{1, 1, 6, 6}}, {{3, 1, 15, 15}}, {{2, 2, 15, 15}}, {{3, 2, 9, 12}}, {{3, 1, 6, 6}, {3, 1, 1, 1}},
      {{3, 1, 1, 1}, {1, 1, 15, 15}}};
  std::vector<std::string> bad;
  FirmwareRig rig;
  ASSERT_TRUE(ran_clean(rig.run([&] {
    for (const auto &chain : chains)
      for (i32 H = 5; H <= 23; H++)
        for (u32 h_rows = 1; h_rows <= 4; h_rows++) {
          // The combined window in input rows.
          i64 E = 1, S = 1, T = 0, B = 0;
          for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
            E = (E - 1) * it->s + it->k;
            T = T * it->s + it->pt;
            B = B * it->s + it->pb;
            S *= it->s;
          }
          i64 OH = H;
          for (const Win &w : chain) OH = (OH + w.pt + w.pb - w.k) / w.s + 1;
          if (OH < 1 || H + T + B < E) continue;
          dynamic_group_slice_t cut = {};
          cut.window_rows = u16((h_rows - 1) * S + E);
          cut.stride = u16(S);
          cut.window = u16(E);
          cut.pad_top = u16(T);
          cut.pad_bottom = u16(B);
          cut.bound_window = u32(E);
          dynamic_group_geometry_t geo;
          dynamic_group_geometry_of(&geo, 1, u32(H), 1, &cut);
          i64 next_row = 0;
          for (u32 i = 0; i < geo.h_slices; i++) {
            dynamic_row_window_t rw;
            dynamic_row_window_of(&rw, 1, &cut, H, i);
            local_tensor_info_t rec = {};
            rec.dims = 4;
            rec.shape[0] = 1, rec.shape[1] = 1, rec.shape[2] = H, rec.shape[3] = 8;
            rec.pad_top = u32(rw.pad_top), rec.h_start = u32(rw.h_start), rec.window_rows = u32(rw.window_rows);
            std::string what = "H " + std::to_string(H) + ", slices of " + std::to_string(h_rows) + " rows, slice " +
                               std::to_string(i) + " of " + std::to_string(geo.h_slices) + ", layers";
            for (const Win &w : chain)
              what += " (" + std::to_string(w.k) + ", " + std::to_string(w.s) + ", " + std::to_string(w.pt) + ", " +
                      std::to_string(w.pb) + ")";
            for (size_t l = 0; l < chain.size(); l++) {
              const Win &w = chain[l];
              const dynamic_conv_geometry_in_t in = {(i32)rec.pad_top, (i32)rec.h_start, (i32)rec.window_rows,
                                                     rec.shape[2], 8, w.k, 1, w.pt, w.pb, 0, 0, w.s, 1};
              dynamic_conv_geometry_t g;
              dynamic_conv_geometry_of(&g, &in, 1);
              const i32 written = g.r > 0 ? g.oh : 0;
              if (written > 0 && (g.kernel_pt > 15 || g.kernel_pb > 15))
                bad.push_back(what + ": layer " + std::to_string(l) + " pads its kernel " +
                              std::to_string(g.kernel_pt) + ", " + std::to_string(g.kernel_pb));
              rec.pad_top = u32(g.out_pad_top), rec.h_start = u32(g.out_h_start);
              rec.window_rows = u32(g.out_window_rows), rec.shape[2] = g.OH;
              const i32 held = local_slice_rows(&rec, 1);
              if (held != written)
                bad.push_back(what + ": layer " + std::to_string(l) + " writes " + std::to_string(written) +
                              " rows, its slice holds " + std::to_string(held));
            }
            const i64 rows = local_slice_rows(&rec, 1);
            if (rows > 0 && (rec.h_start > next_row || rec.h_start + rows <= next_row))
              bad.push_back(what + ": rows [" + std::to_string(rec.h_start) + ", +" + std::to_string(rows) +
                            ") after row " + std::to_string(next_row));
            if (rows > 0) next_row = rec.h_start + rows;
          }
          if (next_row != OH)
            bad.push_back("H " + std::to_string(H) + ", slices of " + std::to_string(h_rows) + ": rows to " +
                          std::to_string(next_row) + " of " + std::to_string(OH));
        }
  })));
  for (size_t i = 0; i < bad.size() && i < 40; i++) ADD_FAILURE() << bad[i];
  EXPECT_EQ(bad.size(), 0u);
}

// A slice record no consistent cut gives, fed to a windowed layer's
// geometry (conv-like: convolution, depthwise, pooling; deconvolution, float
// and 8-bit): either the geometry is refused before anything runs, or the
// rows its output record holds by the rule are the rows its kernel writes.
struct OddSlice {
  const char *what;
  i32 Pi, s, R, H, eh, pt, pb, sh;
  int deconv;  // 0 conv-like, 1 float deconvolution, 2 8-bit deconvolution
};

// Runs the geometry of `o` on the rig: refused, or the rows held and written.
struct OddOutcome {
  bool refused = false;
  i32 held = 0, written = 0;
};
OddOutcome odd_outcome(FirmwareRig &rig, const OddSlice &o) {
  OddOutcome r;
  const FwOutcome run = rig.run([&] {
    const dynamic_conv_geometry_in_t in = {o.Pi, o.s, o.R, o.H, 8, o.eh, 1, o.pt, o.pb, 0, 0, o.sh, 1};
    dynamic_conv_geometry_t g;
    if (o.deconv)
      dynamic_deconv_geometry_of(&g, &in, 0, 0, 1, o.deconv == 1);
    else
      dynamic_conv_geometry_of(&g, &in, 1);
    local_tensor_info_t rec = {};
    rec.dims = 4;
    rec.shape[0] = rec.shape[1] = 1, rec.shape[2] = g.OH, rec.shape[3] = g.ow;
    rec.pad_top = u32(g.out_pad_top), rec.h_start = u32(g.out_h_start), rec.window_rows = u32(g.out_window_rows);
    r.held = local_slice_rows(&rec, 1);
    r.written = g.r > 0 ? g.oh : 0;
  });
  r.refused = run.asserted;
  return r;
}

TEST(LocalCtrlRows, SliceRecordsNoCutGivesHoldTheirKernelsRowsOrAreRefused) {
  FirmwareRig rig;
  // Named: padding rows above the first slice past the layer's own that are
  // not whole strides (the rule gave a row more than the kernel writes); a
  // last slice too short for one window (the kernel was told to write a row
  // the rule does not hold).
  const struct {
    OddSlice o;
    bool refused;
    i32 rows;
  } named[] = {
      {{"first slice, 1 padding row past the layer's 1, stride 2", 2, 0, 7, 13, 3, 1, 1, 2, 0}, true, 0},
      {{"first slice, 2 padding rows past the layer's 1, stride 3", 3, 0, 9, 13, 3, 1, 1, 3, 0}, true, 0},
      {{"first slice, 1 padding row past the layer's 0, 2x2 stride 2", 1, 0, 6, 12, 2, 0, 0, 2, 0}, true, 0},
      {{"first slice, 2 padding rows past the layer's 1, stride 2 (whole strides)", 3, 0, 9, 13, 3, 1, 1, 2, 0}, false, 3},
      {{"last slice: 1 row and 1 row of padding under a 3-row window", 0, 9, 7, 10, 3, 1, 1, 1, 0}, false, 0},
      {{"last slice: 1 row and 1 row of padding under a 3-row window, stride 2", 0, 12, 7, 13, 3, 1, 1, 2, 0}, true, 0},
      {{"last slice: no row of padding under a 5-row window", 0, 8, 5, 10, 5, 2, 0, 1, 0}, false, 0},
  };
  for (const auto &n : named) {
    const OddOutcome r = odd_outcome(rig, n.o);
    EXPECT_EQ(r.refused, n.refused) << n.o.what << ": holds " << r.held << ", writes " << r.written;
    if (!n.refused && !r.refused) {
      EXPECT_EQ(r.held, n.rows) << n.o.what;
      EXPECT_EQ(r.written, n.rows) << n.o.what;
    }
  }
  // Every record of a small grid, for every kind: refused or consistent.
  std::vector<std::string> bad;
  size_t runs = 0;
  for (int deconv = 0; deconv <= 2; deconv++)
    for (i32 sh = 1; sh <= 3; sh++)
      for (i32 eh = 1; eh <= 4; eh++)
        for (i32 pt = 0; pt < eh; pt++)
          for (i32 pb = 0; pb < eh; pb++)
            for (i32 H : {5, 8})
              for (i32 Pi = 0; Pi <= 4; Pi++)
                for (i32 s = 0; s <= (Pi ? 0 : H); s++)
                  for (i32 R = 1; R <= eh + 2 * sh + Pi; R++) {
                    const OddSlice o = {"", Pi, s, R, H, eh, pt, pb, sh, deconv};
                    const OddOutcome r = odd_outcome(rig, o);
                    runs++;
                    if (!r.refused && r.held != r.written)
                      bad.push_back(std::string(deconv ? "deconvolution" : "window") + " " + std::to_string(eh) + "/" +
                                    std::to_string(sh) + " pads " + std::to_string(pt) + ", " + std::to_string(pb) +
                                    ": H " + std::to_string(H) + ", Pi " + std::to_string(Pi) + ", s " +
                                    std::to_string(s) + ", R " + std::to_string(R) + ": holds " +
                                    std::to_string(r.held) + ", writes " + std::to_string(r.written) +
                                    (deconv == 2 ? " (8-bit)" : ""));
                  }
  for (size_t i = 0; i < bad.size() && i < 40; i++) ADD_FAILURE() << bad[i];
  EXPECT_EQ(bad.size(), 0u) << "of " << runs;
}

// ---- Every layer kind that changes rows, laid tight ----

// One slice of a cut, as the group's slice record means it: the padding
// rows above its window, its first real row and its real rows.
struct RowSlice {
  int pad_top, h_start, rows;
};
std::vector<RowSlice> slices_of(int H, const SliceRecord &cut) {
  const int R = int(cut.window_rows), step = int(cut.window_rows + cut.stride - cut.window), T = int(cut.pad_top);
  std::vector<RowSlice> out;
  for (int pos = 0;; pos += step) {
    const int pad = std::max(T - pos, 0), start = std::max(pos - T, 0);
    out.push_back({pad, start, std::max(std::min(R - pad, H - start), 0)});
    if (pos + R >= T + H + int(cut.pad_bottom) || start + R - pad >= H + int(cut.pad_bottom)) break;
  }
  return out;
}

// The output rows of a windowed layer (kernel extent k, stride s, pads pt,
// pb) on one slice of a window of R rows over H.
int window_rows_of(const RowSlice &sl, int R, int H, int k, int s, int pt, int pb) {
  const int kpt = pt < sl.pad_top ? pt : sl.pad_top;
  const int past = R - sl.pad_top + sl.h_start - H;
  const int kpb = past > 0 ? std::min(pb, past) : 0;
  const int span = kpt + kpb + sl.rows - k;
  return sl.rows <= 0 || span < 0 ? 0 : span / s + 1;
}

// The layer under test reads net input 1 (live to its store at the end:
// the side output) and writes kOutId right before it, in a region of the
// most rows a slice holds of out_c channels of out_w columns: a check that
// reserved more rows refuses the layout, a kernel that wrote more overwrites
// the input's first rows.
struct Tight {
  NetCase c;  // shape, input, want, out_shape, what, coeff set
  SliceRecord cut;
  uint32_t out_c, out_w;
  std::function<int(const RowSlice &)> rows;
  std::function<Words(uint32_t in, uint32_t out)> layer;
  std::vector<Item> loads;
};

NetCase tight_case(Tight t) {
  NetCase c = std::move(t.c);
  const uint32_t ds = c.int8 ? kInt8 : kFp32;
  uint32_t most = 0;
  for (const RowSlice &sl : slices_of(int(c.shape[2]), t.cut)) {
    const uint32_t r = uint32_t(std::max(t.rows(sl), 0));
    most = std::max(most, ((r * t.out_w + 31) / 32) * 32 * 4 * ((t.out_c + 63) / 64));
  }
  constexpr uint32_t in_at = 0x10000;
  const uint32_t out_at = in_at - most;
  t.loads.insert(t.loads.begin(), Item{0, move(LD_INPUT_NEURON, ld_input(in_at, 1, ds, 0, c.int8 ? 1 : 0))});
  c.group.inputs.clear();
  t.cut.id = 1;
  c.group.slices = {t.cut};
  c.group.n_slice = c.shape[0];
  c.group.split = {1u << 16 | 2};  // read by the layer and by its store
  c.group.steps = {{{}, t.loads},
                   {{{0, t.layer(in_at, out_at)}}, {}},
                   {{},
                    {{0, move(ST_OUTPUT_NEURON, st_output(out_at, kOutId, ds))},
                     {0, move(ST_ITM_NEURON, st_itm(kSide, in_at, 1, ds, kSideId))}}}};
  c.side_want = c.input;
  c.what += std::string(c.int8 ? ", 8-bit " : ", float ") + dims_text(c.shape) + ", window rows " +
            std::to_string(t.cut.window_rows) + " by " + std::to_string(t.cut.stride) + ", pads " +
            std::to_string(t.cut.pad_top) + " and " + std::to_string(t.cut.pad_bottom) + ", laid tight";
  return c;
}

NetCase tight_base(const std::string &what, bool int8, std::vector<uint32_t> shape, unsigned seed) {
  NetCase c;
  c.what = what;
  c.shape = std::move(shape);
  c.int8 = int8;
  c.input = input_of(c.shape, int8, seed);
  return c;
}

// Pooling k x k, stride s, pads pt, pb (ceil mode `ceil`) in slices of
// h_rows output rows.
NetCase tight_pool(bool int8, bool avg, uint32_t k, uint32_t s, uint32_t pt, uint32_t pb, uint32_t H, uint32_t W,
                   uint32_t h_rows, uint8_t ceil = 0) {
  Tight t;
  t.c = tight_base(std::string(avg ? "average" : "max") + " pooling " + std::to_string(k) + "x" + std::to_string(k) +
                       "/" + std::to_string(s) + ", pads " + std::to_string(pt) + ", " + std::to_string(pb) +
                       (ceil ? ", ceil mode" : ""),
                   int8, {1, 3, H, W}, 3);
  const uint32_t OH = uint32_t(dynamic_pool_output_extent(int(H), int(pt), int(pb), int(k), int(s), ceil));
  const uint32_t OW = uint32_t(dynamic_pool_output_extent(int(W), int(pt), int(pb), int(k), int(s), ceil));
  // The bottom pad the last window takes.
  const uint32_t B = std::max(int(k + s * (OH - 1)) - int(H) - int(pt), 0);
  const uint32_t R = (h_rows - 1) * s + k;
  t.cut = {0, R, s, k, pt, B, k};
  t.out_c = 3, t.out_w = OW;
  t.rows = [=](const RowSlice &sl) { return window_rows_of(sl, int(R), int(H), int(k), int(s), int(pt), int(B)); };
  pool_param_t r = {};
  r.c = 3;
  r.kh = r.kw = uint16_t(k);
  r.pad_h = r.pad_w = uint8_t(pt);
  r.pad_h_after = r.pad_w_after = uint8_t(pb);
  r.stride_h = r.stride_w = uint8_t(s);
  r.is_avg_pooling = avg;
  r.ceil_mode = ceil;
  const uint32_t ds = int8 ? kInt8 : kFp32;
  t.layer = [=](uint32_t in, uint32_t out) {
    return layer(DYNAMIC_LAYER_POOLING, ds, record_of(r), {1u << 16 | kOutId, in, out});
  };
  const T4 x = tensor_of(t.c.input, t.c.shape, int8);
  T4 want;
  if (avg) {
    ref::pool::Pool2d q;
    q.kh = q.kw = int(k), q.stride_h = q.stride_w = int(s);
    q.pad_t = q.pad_l = int(pt), q.pad_b = q.pad_r = int(pb);
    q.avg = true, q.avg_mode = 0;
    want = ref::pool::pool2d(x, q, int(OH), int(OW));
    t.c.tol = 1e-6;
  } else {
    cr::Window w;
    w.kh = w.kw = int(k), w.stride_h = w.stride_w = int(s);
    w.pad_t = w.pad_l = int(pt), w.pad_b = w.pad_r = int(std::max(pb, B));
    want = cr::pool(x, w, true);
  }
  t.c.want = out_bytes(want, int8);
  t.c.out_shape = {1, 3, OH, OW};
  return tight_case(std::move(t));
}

// A 3x3 convolution of 3 -> 2 channels (float), or 8-bit (depthwise of 3
// channels, or 3 -> 2 channels; unsigned input, signed weights and biases,
// shifted right by 3), stride s, padding pt above and pb below (1 at the
// sides).
NetCase tight_conv(bool int8, bool depthwise, uint32_t s, uint32_t pt, uint32_t pb, uint32_t H, uint32_t W,
                   uint32_t h_rows) {
  const int IC = 3, OC = depthwise ? 3 : 2;
  Tight t;
  t.c = tight_base(std::string(depthwise ? "depthwise " : "") + "convolution 3x3/" + std::to_string(s) + ", pads " +
                       std::to_string(pt) + ", " + std::to_string(pb),
                   int8, {1, uint32_t(IC), H, W}, 5);
  const uint32_t OH = (H + pt + pb - 3) / s + 1, OW = (W + 2 - 3) / s + 1;
  const uint32_t R = (h_rows - 1) * s + 3;
  t.cut = {0, R, s, 3, pt, pb, 3};
  t.out_c = uint32_t(OC), t.out_w = OW;
  t.rows = [=](const RowSlice &sl) { return window_rows_of(sl, int(R), int(H), 3, int(s), int(pt), int(pb)); };
  conv_param_t r = {};
  r.output_c = uint16_t(OC), r.input_c = uint16_t(IC), r.output_n = 1, r.groups = depthwise ? 3 : 1;
  r.kh = r.kw = 3, r.dh = r.dw = 1;
  r.pad_h = uint8_t(pt), r.pad_h_after = uint8_t(pb), r.pad_w = r.pad_w_after = 1;
  r.stride_h = r.stride_w = uint8_t(s), r.bias_mode = 1, r.second_output_id = kOutId;
  constexpr uint32_t kW = kLocalBuf, kB = kLocalBuf + 0x1000, kCoeffB = 0x1000;
  uint32_t per_lane;
  if (!int8) {
    T4 w(OC, IC, 3, 3);
    for (size_t i = 0; i < w.v.size(); i++) w.v[i] = double(int(i * 7 % 5) - 2) * 0.5;
    const std::vector<double> b = {0.25, -1.5};
    per_lane = put_kernel(t.c.coeff, 0, kCoeffB, w, b, false);
    cr::Window p;
    p.kh = p.kw = 3, p.stride_h = p.stride_w = int(s);
    p.pad_t = int(pt), p.pad_b = int(pb), p.pad_l = p.pad_r = 1;
    t.c.want = out_bytes(cr::convolution(tensor_of(t.c.input, t.c.shape, false), w, b, 1, p), false);
    t.c.tol = 1e-5;
  } else {
    ref::conv_fix::Conv p;
    p.n = 1, p.ic = IC, p.oc = OC, p.groups = int(r.groups), p.h = int(H), p.w = int(W), p.kh = p.kw = 3;
    p.pad_t = int(pt), p.pad_b = int(pb), p.pad_l = p.pad_r = 1, p.stride_h = p.stride_w = int(s);
    p.bias_mode = 1, p.rshift = 3, p.w_sign = p.b_sign = true;
    std::vector<uint8_t> wt(size_t(OC) * (IC / p.groups) * 9);
    for (size_t i = 0; i < wt.size(); i++) wt[i] = uint8_t(int((i * 7) % 23) - 11);
    std::vector<uint16_t> bias;
    for (int o = 0; o < OC; o++) bias.push_back(uint16_t(int16_t(o * 131 % 601 - 300)));
    const Bytes recs = depthwise ? Bytes(wt) : ref::conv_fix::weight_records(p, wt, bias, 0);
    put_bytes(t.c.coeff, 0, recs);
    Bytes le(2 * bias.size());
    std::memcpy(le.data(), bias.data(), le.size());
    put_bytes(t.c.coeff, kCoeffB, le);
    per_lane = uint32_t(recs.size() / size_t(OC));
    r.fix8b_opt[0] = 3, r.fix8b_opt[1] = 0, r.fix8b_opt[2] = 1, r.fix8b_opt[3] = 1;
    // One item: the 4N word's first byte.
    Bytes in4(t.c.input.size() * 4, 0);
    for (size_t i = 0; i < t.c.input.size(); i++) in4[4 * i] = t.c.input[i];
    const Bytes out4 = ref::conv_fix::conv8(p, in4, wt, bias);
    for (size_t i = 0; i < out4.size(); i += 4) t.c.want.push_back(out4[i]);
  }
  t.loads = {coeff_load(0, kW, uint32_t(OC), per_lane, int8 ? 2 : 0),
             coeff_load(kCoeffB, kB, uint32_t(OC), 1, int8 ? 1 : 0)};
  const uint32_t ds = int8 ? kInt8 : kFp32;
  t.layer = [=](uint32_t in, uint32_t out) {
    return layer(DYNAMIC_LAYER_CONV, ds, record_of(r), {1u << 16 | kOutId, in, kW, kB, out});
  };
  t.c.out_shape = {1, uint32_t(OC), OH, OW};
  return tight_case(std::move(t));
}

// Row-to-row layers without a window, in slices of h_rows input rows.
enum class RowKind { Upsample2, Pad, DepthToSpace2, EverySecondFrom1, EveryThird };
NetCase tight_rows(bool int8, RowKind kind, uint32_t H, uint32_t h_rows, uint32_t pad_top = 0, uint32_t pad_bottom = 0) {
  const bool d2s = kind == RowKind::DepthToSpace2, up = kind == RowKind::Upsample2, pad = kind == RowKind::Pad;
  const uint32_t C = d2s ? 8 : 3, W = up || d2s ? 16 : pad ? 30 : 32;
  const uint32_t ds = int8 ? kInt8 : kFp32;
  Tight t;
  const char *names[] = {"upsample by 2", "pad", "depth to space by 2", "rows 1::2", "rows ::3"};
  t.c = tight_base(names[int(kind)] + (pad ? " " + std::to_string(pad_top) + ", " + std::to_string(pad_bottom) : std::string()),
                   int8, {1, C, H, W}, 7);
  t.cut = {0, h_rows, 1, 1, 0, 0, 1};
  const int iH = int(H);
  const size_t e = int8 ? 1 : 4;
  const Bytes &x = t.c.input;
  auto at = [&](uint32_t ch, uint32_t y, uint32_t i) { return ((size_t(ch) * H + y) * W + i) * e; };
  uint32_t OC = C, OH = H, OW = W;
  switch (kind) {
    case RowKind::Upsample2: {
      OH = 2 * H, OW = 2 * W;
      t.rows = [](const RowSlice &sl) { return 2 * sl.rows; };
      const Record r = record<upsample_param_t>([](auto &u) { u.factor = 2; });
      t.layer = [=](uint32_t in, uint32_t out) { return layer(DYNAMIC_LAYER_UPSAMPLE, ds, r, {1, in, kOutId, out}); };
      for (uint32_t ch = 0; ch < C; ch++)
        for (uint32_t y = 0; y < OH; y++)
          for (uint32_t i = 0; i < OW; i++) t.c.want.insert(t.c.want.end(), x.begin() + at(ch, y / 2, i / 2), x.begin() + at(ch, y / 2, i / 2) + e);
      break;
    }
    case RowKind::Pad: {
      OH = H + pad_top + pad_bottom, OW = W + 2;
      t.rows = [=](const RowSlice &sl) {
        return sl.rows + (sl.h_start == 0 ? int(pad_top) : 0) + (sl.h_start + sl.rows >= iH ? int(pad_bottom) : 0);
      };
      const float pad_value = int8 ? 3.0f : -2.5f;
      pad_param_t r = {};
      r.pad_value = pad_value;
      r.pads[2][0] = int32_t(pad_top), r.pads[2][1] = int32_t(pad_bottom), r.pads[3][0] = r.pads[3][1] = 1;
      t.layer = [=](uint32_t in, uint32_t out) { return layer(DYNAMIC_LAYER_PAD, ds, record_of(r), {1, kOutId, in, out}); };
      Bytes value(e);
      if (int8) value[0] = 3; else std::memcpy(value.data(), &pad_value, 4);
      for (uint32_t ch = 0; ch < C; ch++)
        for (uint32_t y = 0; y < OH; y++)
          for (uint32_t i = 0; i < OW; i++) {
            const bool inside = y >= pad_top && y < pad_top + H && i >= 1 && i <= W;
            if (inside) t.c.want.insert(t.c.want.end(), x.begin() + at(ch, y - pad_top, i - 1), x.begin() + at(ch, y - pad_top, i - 1) + e);
            else t.c.want.insert(t.c.want.end(), value.begin(), value.end());
          }
      break;
    }
    case RowKind::DepthToSpace2: {
      OC = C / 4, OH = 2 * H, OW = 2 * W;
      t.rows = [](const RowSlice &sl) { return 2 * sl.rows; };
      const Record r = record<reorg_param_t>([](auto &g) { g.stride = 2; g.reverse = 1; });
      t.layer = [=](uint32_t in, uint32_t out) {
        return layer(DYNAMIC_LAYER_REORG, ds, r, {1u << 16 | kOutId, in, out, kLocalBuf});
      };
      ref::arrange::W4 in(1, int(C), int(H), int(W));
      for (size_t i = 0; i < in.v.size(); i++) std::memcpy(&in.v[i], &x[i * e], e);
      const ref::arrange::W4 o = ref::arrange::depth_to_space(in, 2);
      t.c.want.resize(o.v.size() * e);
      for (size_t i = 0; i < o.v.size(); i++) std::memcpy(&t.c.want[i * e], &o.v[i], e);
      break;
    }
    case RowKind::EverySecondFrom1:
    case RowKind::EveryThird: {
      const int B = kind == RowKind::EverySecondFrom1 ? 1 : 0, st = kind == RowKind::EverySecondFrom1 ? 2 : 3;
      OH = uint32_t((iH - B + st - 1) / st);
      t.rows = [=](const RowSlice &sl) {
        int n = 0;
        for (int y = sl.h_start; y < sl.h_start + sl.rows; y++) n += y >= B && (y - B) % st == 0;
        return n;
      };
      stride_slice_param_t r = {};
      r.begin_mask = 0xb, r.end_mask = 0xf, r.shape_size = 4;
      for (int d = 0; d < 4; d++) r.stride[d] = 1;
      r.begin[2] = B, r.stride[2] = st;
      t.layer = [=](uint32_t in, uint32_t out) {
        return layer(DYNAMIC_LAYER_STRIDE_SLICE, ds, record_of(r), {1, in, kOutId, out});
      };
      for (uint32_t ch = 0; ch < C; ch++)
        for (int y = B; y < iH; y += st) t.c.want.insert(t.c.want.end(), x.begin() + at(ch, uint32_t(y), 0), x.begin() + at(ch, uint32_t(y), 0) + W * e);
      break;
    }
  }
  t.out_c = OC, t.out_w = OW;
  t.c.out_shape = {1, OC, OH, OW};
  return tight_case(std::move(t));
}

TEST(LocalCtrlRows, EachKindOfRowsLaidTightAgainstALiveSlice) {
  // Every slice's output region ends where the live input's begins, sized
  // by the most rows a slice of the cut holds; widths of 32 make one row
  // more or less a whole block of the region.
  std::vector<NetCase> cases;
  for (bool int8 : {false, true}) {
    // H 13 in slices of 2 and 3 output rows: the last slice holds fewer,
    // or as many (H 12 by 3: 6, 6 and the last window past the bottom).
    cases.push_back(tight_pool(int8, false, 3, 2, 1, 1, 13, 64, 3));
    cases.push_back(tight_pool(int8, false, 3, 2, 1, 1, 12, 64, 2));
    cases.push_back(tight_pool(int8, false, 3, 1, 1, 1, 11, 32, 4));
    cases.push_back(tight_pool(int8, false, 2, 2, 0, 0, 13, 64, 3, 1));
    cases.push_back(tight_conv(int8, false, 2, 1, 1, 13, 64, 3));
    cases.push_back(tight_conv(int8, false, 1, 1, 1, 10, 32, 4));
    cases.push_back(tight_conv(int8, false, 2, 2, 0, 11, 64, 2));
    cases.push_back(tight_rows(int8, RowKind::Upsample2, 7, 3));
    cases.push_back(tight_rows(int8, RowKind::Pad, 7, 3, 1, 2));
    cases.push_back(tight_rows(int8, RowKind::Pad, 9, 3, 2, 0));
    cases.push_back(tight_rows(int8, RowKind::Pad, 8, 3, 0, 3));
    cases.push_back(tight_rows(int8, RowKind::DepthToSpace2, 7, 3));
    cases.push_back(tight_rows(int8, RowKind::EverySecondFrom1, 11, 3));
    cases.push_back(tight_rows(int8, RowKind::EveryThird, 14, 4));
  }
  cases.push_back(tight_pool(false, true, 3, 2, 1, 1, 13, 64, 3));
  cases.push_back(tight_pool(false, true, 3, 1, 1, 1, 10, 32, 4));
  cases.push_back(tight_conv(true, true, 2, 1, 1, 13, 64, 3));
  cases.push_back(tight_conv(true, true, 1, 1, 1, 11, 32, 4));
  // A cut whose last slice starts at the input's last row (the bottom
  // padding and bound window of the cut past the layer's): one row and one
  // row of padding under a 3-row window compute no row, and the slices
  // before it every row.
  for (bool int8 : {false, true})
    for (int kind = 0; kind < 3; kind++) {
      NetCase c = kind == 2 ? tight_pool(int8, false, 3, 1, 1, 1, 10, 32, 5) : tight_conv(int8, kind == 1, 1, 1, 1, 10, 32, 5);
      if (kind == 1 && !int8) continue;
      SliceRecord &cut = c.group.slices[0];
      cut.pad_bottom = cut.bound_window = 3;
      c.what += ", the cut's bottom padding 3: a last slice of one row";
      cases.push_back(c);
    }
  run_cases(cases);
}

TEST(LocalCtrlRows, PaddingAboveTheFirstSliceNotWholeStridesRefused) {
  // One row of padding above the first slice past the layer's own under a
  // stride of 2: the slice's windows do not fall on the layer's output rows,
  // and the rule would give a row more than the kernel writes.
  std::vector<std::pair<NetCase, const char *>> cases;
  for (bool int8 : {false, true})
    for (int kind = 0; kind < 3; kind++) {
      if (kind == 1 && !int8) continue;
      NetCase c = kind == 2 ? tight_pool(int8, kind == 2 && !int8, 3, 2, 1, 1, 13, 64, 3)
                            : tight_conv(int8, kind == 1, 2, 1, 1, 13, 64, 3);
      c.group.slices[0].pad_top = 2;
      c.what += ", the cut's top padding 2";
      cases.push_back({c, "dynamic_conv_geometry_of"});
    }
  expect_refused(cases);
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
// columns (axis 3) concatenated, in slices of h_rows rows (0: one slice);
// the record's output height `record_h` (by default the inputs' 6).
NetCase concat_case(bool int8, uint32_t axis, uint32_t h_rows, int32_t record_h = 6) {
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
  r.c = int32_t(c.out_shape[1]), r.h = record_h, r.w = int32_t(c.out_shape[3]);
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

TEST(LocalCtrlRows, AConcatsRecordHeightOtherThanItsInputsIsRefused) {
  // Along c and w the kernel writes the inputs' rows; the store and the
  // readers after the group take the record's height (a row more or fewer,
  // none, or all ones, which the output's returned shape once named).
  std::vector<std::pair<NetCase, const char *>> cases;
  for (bool int8 : {false, true})
    for (uint32_t axis : {1u, 3u})
      for (int32_t h : {7, 5, 0, -1}) {
        NetCase c = concat_case(int8, axis, h == 5 ? 2 : 0, h);
        c.what += ", record height " + std::to_string(h);
        cases.push_back({c, "dynamic_concat_layer_ctrl"});
      }
  expect_refused(cases);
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
