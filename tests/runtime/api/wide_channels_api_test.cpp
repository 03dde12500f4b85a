// Channel counts at and past the tensor engine's 12-bit channel field, end to
// end: the batch sum (8), batch normalisation training (59), the depthwise
// convolution on tensor records (152), 8-bit adaptive pooling (167) and the
// 3-D convolution (182, input and output channels) at 4095, 4096 and 5000
// channels (8200 output channels for 182), with one slice and with several
// (batch, row, group or bin sections), float and 8-bit. Every row answers 0
// with the plain reference's values and writes nothing past its outputs, on
// the eager card, three deferred seeds with the race checker and the ARM
// image; no command field is ever passed (a passed field is an assertion:
// the answer would be 1009). The same for the depthwise layers of compiled
// networks (API 111: float dilated, 8-bit on the depthwise frame and 8-bit
// dilated) at those channel counts, and for the batch sum's rows at and past
// its command's 16-bit width field (one and several images, row and column
// sections). Compare-select's batch maximum and the 8-bit LRN of networks at
// those channel counts. Rows and columns at and past the 16-bit height and
// width fields (65,535 and 65,536, one slice and several), float and 8-bit,
// for the element-wise, per-channel, statistics and conversion layers: rows
// longer than a slice are cut into column sections and keep the reference's
// values; the 8-bit binary family, whose layers cut items and rows only,
// refuses such a row before any command, its console line naming the layer
// and the row, its output untouched.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "api_checks.h"
#include "card.h"
#include "cmd/bd_arith.h"
#include "cv/cv_convert.h"
#include "cv/cv_resize.h"
#include "fw_test.h"
#include "interp/fullnet.h"
#include "layers/conv/conv.h"
#include "layers/conv/conv3d.h"
#include "layers/conv/conv_fix16b.h"
#include "layers/conv/conv_fix8b.h"
#include "layers/conv/deconv.h"
#include "layers/conv/deconv_fix8b.h"
#include "layers/conv/depthwise.h"
#include "layers/conv/fc.h"
#include "layers/conv/fc_fix8b.h"
#include "layers/data/arg.h"
#include "layers/data/reduce.h"
#include "layers/data/select.h"
#include "layers/eltwise/batchnorm.h"
#include "layers/eltwise/binary.h"
#include "layers/eltwise/binary_fix8b.h"
#include "layers/eltwise/bnscale_fix8b.h"
#include "layers/eltwise/convert.h"
#include "layers/eltwise/eltwise.h"
#include "layers/eltwise/eltwise_math.h"
#include "layers/eltwise/fix8b_arith.h"
#include "layers/eltwise/md_ops.h"
#include "layers/eltwise/misc_math.h"
#include "layers/eltwise/normalize.h"
#include "layers/eltwise/prelu.h"
#include "layers/eltwise/scale.h"
#include "layers/eltwise/softmax.h"
#include "layers/eltwise/unary.h"
#include "layers/eltwise/unary_fix8b.h"
#include "layers/pool/adaptive_pooling.h"
#include "net_writer_cnn.h"
#include "ref/arg_ref.h"
#include "ref/bn_ref.h"
#include "ref/conv_fix_ref.h"
#include "ref/conv_layer_ref.h"
#include "ref/conv_ref.h"
#include "ref/deconv_ref.h"
#include "ref/fix8b_act_ref.h"
#include "ref/fix8b_affine_ref.h"
#include "ref/fix8b_ref.h"
#include "ref/norm_ref.h"
#include "ref/permute_ref.h"
#include "ref/pool_ref.h"
#include "ref/reduce_fix8b_ref.h"
#include "ref/reduce_ref.h"
#include "ref/select_ref.h"
#include "ref/softmax_ref.h"
#include "ref/where_ref.h"

namespace zv::test {
namespace {

using ref::conv::T4;

constexpr uint64_t kIn = 0x110000000ull;
constexpr uint64_t kOut = 0x118000000ull;
constexpr uint64_t kW = 0x120000000ull;
constexpr uint64_t kBias = 0x121000000ull;
constexpr uint64_t kV0 = 0x122000000ull;  // per-channel vectors
constexpr uint64_t kV1 = 0x122100000ull;
constexpr uint64_t kV2 = 0x122200000ull;
constexpr uint64_t kV3 = 0x122300000ull;

// Small integers: every float sum below is exact, whatever its order.
float small(size_t i, unsigned seed, int span) {
  return float(int((i * 2654435761u + seed * 40503u) % unsigned(2 * span + 1)) - span);
}
std::vector<float> smalls(size_t n, unsigned seed, int span) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; i++) v[i] = small(i, seed, span);
  return v;
}
template <class T>
std::vector<uint8_t> bytes(const std::vector<T> &v) {
  std::vector<uint8_t> b(v.size() * sizeof(T));
  std::memcpy(b.data(), v.data(), b.size());
  return b;
}

// An output: its float values within a relative tolerance, or its bytes. A
// 4N output of n items in groups of `group_bytes` holds no item n or later:
// those bytes are not compared.
// Or `check_bytes` bytes judged by `check` (an 8-bit result whose reference
// rounds within one step of an integer boundary).
struct Output {
  uint64_t addr;
  std::vector<double> floats;
  double tol;
  std::vector<uint8_t> exact;
  int n = 0;
  size_t group_bytes = 0;
  size_t check_bytes = 0;
  std::function<::testing::AssertionResult(const std::vector<uint8_t> &)> check = nullptr;
  size_t size() const { return check ? check_bytes : exact.empty() ? floats.size() * 4 : exact.size(); }
  bool compared(size_t i) const { return group_bytes == 0 || int(i / group_bytes * 4 + i % 4) < n; }
};

// A row whose layer itself sets the limit it passes names `refused`: the
// text of its console line (the layer and the limit); it answers 1009 before
// any command and leaves its outputs as they were.
struct Row {
  std::string what;
  uint32_t id;
  std::vector<uint32_t> payload;
  std::vector<std::pair<uint64_t, std::vector<uint8_t>>> inputs;
  std::vector<Output> outputs;
  std::string refused = "";
};

Row img_sum_row(const std::string &what, int n, int c, int h, int w) {
  const size_t item = size_t(c) * h * w;
  const std::vector<float> x = smalls(size_t(n) * item, 1, 3), old = smalls(item, 2, 3);
  const std::vector<float> sum = ref::reduce(x, {n, int(item)}, {0}, 1);
  std::vector<double> want(item);
  for (size_t e = 0; e < item; e++) want[e] = double(old[e]) + sum[e];
  return {"8 batch sum, " + what, 8, payload_of(zv_api_img_sum_t{kIn, kOut, 1, n, c, h, w}),
          {{kIn, bytes(x)}, {kOut, bytes(old)}}, {{kOut, want, 0, {}}}};
}

Row bn_train_row(const std::string &what, int n, int c, int h, int w) {
  const size_t count = size_t(n) * c * h * w;
  const std::vector<float> x = smalls(count, 3, 4), rm = smalls(size_t(c), 4, 2), rv = smalls(size_t(c), 5, 2);
  std::vector<float> rv_pos(rv);
  for (float &v : rv_pos) v = std::fabs(v) + 1.0f;
  T4 t(n, c, h, w);
  for (size_t i = 0; i < count; i++) t.v[i] = x[i];
  const float m = float(n * h * w);
  const ref::bn::TrainStep want = ref::bn::train(t, std::vector<double>(rm.begin(), rm.end()),
                                                 std::vector<double>(rv_pos.begin(), rv_pos.end()), 1e-3f, 0.9f, m);
  return {"59 batch normalisation training, " + what,
          59,
          payload_of(zv_api_batchnorm_forward_train_parallel_t{kIn, kV0, kV1, kV2, kV3, kOut, 1e-3f, 0.9f, m, n, c, h,
                                                                w}),
          {{kIn, bytes(x)}, {kV0, bytes(rm)}, {kV1, bytes(rv_pos)}},
          {{kOut, want.y.v, 1e-4, {}},
           {kV2, want.mean, 1e-4, {}},
           {kV3, want.std, 1e-4, {}},
           {kV0, want.running_mean, 1e-4, {}},
           {kV1, want.running_var, 1e-4, {}}}};
}

// A float depthwise convolution's operands (weights per channel [kh x kw])
// and its reference output under `win`.
struct DepthwiseData {
  std::vector<float> in, wt, bias;
  std::vector<double> want;
};
DepthwiseData depthwise_data(int n, int c, int h, int w, const ref::conv::Window &win) {
  T4 in(n, c, h, w), wt(c, 1, win.kh, win.kw);
  for (size_t i = 0; i < in.v.size(); i++) in.v[i] = small(i, 6, 3);
  for (size_t i = 0; i < wt.v.size(); i++) wt.v[i] = small(i, 7, 2);
  std::vector<double> bias(static_cast<size_t>(c));
  for (size_t i = 0; i < bias.size(); i++) bias[i] = small(i, 8, 5);
  const T4 want = ref::conv::depthwise(in, wt, bias, win);
  return {{in.v.begin(), in.v.end()}, {wt.v.begin(), wt.v.end()}, {bias.begin(), bias.end()}, want.v};
}

Row depthwise_row(const std::string &what, int n, int c, int h, int w, int k, int pad, int stride) {
  ref::conv::Window win;
  win.kh = win.kw = k, win.pad_t = win.pad_b = win.pad_l = win.pad_r = pad, win.stride_h = win.stride_w = stride;
  const DepthwiseData d = depthwise_data(n, c, h, w, win);
  return {"152 depthwise, " + what, 152,
          payload_of(zv_api_depthwise_forward_t{kIn, kOut, kW, kBias, n, c, h, w, k, k, pad, pad, pad, pad, stride,
                                                stride, 1}),
          {{kIn, bytes(d.in)}, {kW, bytes(d.wt)}, {kBias, bytes(d.bias)}}, {{kOut, d.want, 0, {}}}};
}

Row adaptive_fix8b_row(const std::string &what, int n, int c, int h, int w, int oh, int ow, bool avg) {
  const int groups = (n + 3) / 4;
  std::vector<uint8_t> in(size_t(groups) * c * h * w * 4);
  for (size_t i = 0; i < in.size(); i++) in[i] = uint8_t(i * 37 + 11 + i / 4093);
  ref::pool::PoolFix8b p;
  p.avg = avg;
  const zv_api_adaptive_pooling_fix8b_forward_t r = {kIn, kOut, n, c, h, w, oh, ow, avg ? 1 : 0, 0, 0, 0, 0, 0, 0, 0};
  return {"167 adaptive 8-bit " + std::string(avg ? "average, " : "max, ") + what, 167, payload_of(r), {{kIn, in}},
          {{kOut, {}, 0, ref::pool::adaptive_fix8b(in, groups, c, h, w, oh, ow, p), n, size_t(c) * oh * ow * 4}}};
}

// 3-D convolution with bias, `frames` kernel frames over as many input
// frames (each later one adds to the first), input and output channels as
// given.
Row conv3d_row(const std::string &what, int n, int ic, int oc, int groups, int h, int w, int frames = 2) {
  const ref::conv::Conv3d p = {n, ic, frames, h, w, groups, oc, frames, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 1, 1, 1};
  const int icg = ic / groups, ic_even = (icg + 1) & ~1;
  const std::vector<float> in = smalls(size_t(n) * ic * p.IT * h * w, 9, 3),
                           wt = smalls(size_t(oc) * icg * p.KT * p.KH * p.KW, 10, 2), bias = smalls(size_t(oc), 11, 7);
  // Weights [KT][OC][KH][KW][ic_even].
  std::vector<float> packed(size_t(p.KT) * oc * p.KH * p.KW * ic_even, 0.0f);
  for (int o = 0; o < oc; o++)
    for (int i = 0; i < icg; i++)
      for (int a = 0; a < p.KT; a++)
        for (int r = 0; r < p.KH; r++)
          for (int q = 0; q < p.KW; q++)
            packed[(((size_t(a) * oc + o) * p.KH + r) * p.KW + q) * ic_even + i] =
                wt[(((size_t(o) * icg + i) * p.KT + a) * p.KH + r) * p.KW + q];
  const zv_api_conv3d_parallel_t rec = {kIn,  kOut,  kW,    kBias, p.N,   p.IC,  p.IT,  p.IH,  p.IW,  p.groups,
                                        p.OC, p.KT,  p.KH,  p.KW,  p.dt,  p.dh,  p.dw,  p.PT0, p.PT1, p.PH0,
                                        p.PH1, p.PW0, p.PW1, p.st,  p.sh,  p.sw,  1};
  return {"182 3-D convolution, " + what, 182, payload_of(rec),
          {{kIn, bytes(in)}, {kW, bytes(packed)}, {kBias, bytes(bias)}},
          {{kOut, ref::conv::conv3d(p, in, wt, bias), 0, {}}}};
}

// ---- Depthwise layers of compiled networks (API 111) ----

// A depthwise convolution layer (groups = input = output channels) from net
// input 1 to net output 2, its weights and biases among the coefficients: the
// description and the run message's inputs, float (1N) or 8-bit (4N).
Row network_conv_row(const std::string &what, uint32_t dsize, const net::ConvParams &cp,
                     const std::vector<uint32_t> &shape, const std::vector<uint8_t> &in,
                     const std::vector<uint8_t> &weights, const std::vector<uint8_t> &bias, Output out) {
  using namespace net;
  constexpr uint64_t kWeightOff = 0x1000, kBiasOff = 0x800000;
  Words refs = Words().append(net_io_ref(1)).dword(kWeightOff);
  if (cp.bias_mode == 1) refs.dword(kBiasOff);
  refs.append(net_io_ref(2));
  const uint32_t mode = dsize == DSIZE_8 ? FW_STORE_MODE_4N : FW_STORE_MODE_1N;
  const Words desc =
      description({1}, {2}, {global_group({1}, {}, layer(DYNAMIC_LAYER_CONV, dsize, conv_record(cp), refs, mode, mode))});
  RunMessage m;
  use_one_output_run(m, desc);
  m.inputs = {IoInput{card_areas::kIn, 0, dsize, shape, 0}};
  Row r = {what, 111, run_payload(m),
           {{card_areas::kDesc, desc.raw()}, {card_areas::kIn, in}, {card_areas::kCoeff + kWeightOff, weights}},
           {out}};
  if (cp.bias_mode == 1) r.inputs.push_back({card_areas::kCoeff + kBiasOff, bias});
  r.outputs[0].addr = card_areas::kOut;
  return r;
}

net::ConvParams depthwise_params(int c, int k, int d, int pad) {
  net::ConvParams cp;
  cp.input_c = cp.output_c = uint16_t(c), cp.groups = uint32_t(c);
  cp.kh = cp.kw = uint16_t(k), cp.dh = cp.dw = uint8_t(d);
  cp.pad_h = cp.pad_h_after = cp.pad_w = cp.pad_w_after = uint8_t(pad);
  cp.bias_mode = 1;
  return cp;
}

// Float: the dilated depthwise form.
Row network_depthwise_row(const std::string &what, int n, int c, int h, int w, int k, int d, int pad) {
  ref::conv::Window win;
  win.kh = win.kw = k, win.dh = win.dw = d, win.pad_t = win.pad_b = win.pad_l = win.pad_r = pad;
  const DepthwiseData t = depthwise_data(n, c, h, w, win);
  return network_conv_row("111 float depthwise layer, " + what, DSIZE_FP32, depthwise_params(c, k, d, pad),
                          {uint32_t(n), uint32_t(c), uint32_t(h), uint32_t(w)}, bytes(t.in), bytes(t.wt),
                          bytes(t.bias), {0, t.want, 0, {}});
}

// An 8-bit convolution's operands: its 4N input bytes, weights (oc x icg x
// kh x kw) and 16-bit biases.
struct FixConvData {
  std::vector<uint8_t> in, wt;
  std::vector<uint16_t> bias;
};
FixConvData fix_conv_data(const ref::conv_fix::Conv &p) {
  FixConvData d{std::vector<uint8_t>(size_t(p.groups4()) * p.ic * p.h * p.w * 4),
                std::vector<uint8_t>(size_t(p.oc) * (p.ic / p.groups) * p.kh * p.kw),
                std::vector<uint16_t>(static_cast<size_t>(p.oc))};
  for (size_t i = 0; i < d.in.size(); i++) d.in[i] = uint8_t(i * 37 + 11 + i / 4093);
  for (size_t i = 0; i < d.wt.size(); i++) d.wt[i] = uint8_t(int((i * 7) % 23) - 11);
  for (size_t i = 0; i < d.bias.size(); i++) d.bias[i] = uint16_t(int((i * 131) % 1201) - 600);
  return d;
}

// An 8-bit convolution layer of groups (ic / groups in and oc / groups out
// channels each), k x k kernel, dilation d, ReLU and bias: signed 4N data.
Row network_conv_fix8b_row(const std::string &what, int n, int ic, int oc, int groups, int h, int w, int k, int d,
                           int pad) {
  ref::conv_fix::Conv p;
  p.n = n, p.ic = ic, p.oc = oc, p.groups = groups, p.h = h, p.w = w, p.kh = p.kw = k, p.dh = p.dw = d;
  p.pad_t = p.pad_b = p.pad_l = p.pad_r = pad, p.bias_mode = 1, p.rshift = 3;
  p.in_sign = p.w_sign = p.b_sign = true, p.relu = true;
  const FixConvData data = fix_conv_data(p);
  const std::vector<uint8_t> &in = data.in, &wt = data.wt;
  const std::vector<uint16_t> &bias = data.bias;
  net::ConvParams cp = depthwise_params(ic, k, d, pad);
  cp.output_c = uint16_t(oc), cp.groups = uint32_t(groups), cp.if_relu = 1;
  cp.fix8b_opt[0] = uint8_t(p.rshift), cp.fix8b_opt[1] = cp.fix8b_opt[2] = cp.fix8b_opt[3] = 1;
  return network_conv_row(what, DSIZE_8, cp, {uint32_t(n), uint32_t(ic), uint32_t(h), uint32_t(w)}, in,
                          ref::conv_fix::weight_records(p, wt, bias, 1), bytes(bias),
                          {0, {}, 0, ref::conv_fix::conv8(p, in, wt, bias)});
}

// 8-bit: the depthwise frame (dilation 1) or the grouped convolution.
Row network_depthwise_fix8b_row(const std::string &what, int n, int c, int h, int w, int k, int d, int pad) {
  return network_conv_fix8b_row("111 8-bit depthwise layer, " + what, n, c, c, c, h, w, k, d, pad);
}

// 4095, 4096 and 5000 channels: float dilated (one slice a channel piece,
// and batch slices), 8-bit on the depthwise frame and dilated.
std::vector<Row> network_depthwise_rows() {
  std::vector<Row> r;
  for (int c : {4095, 4096, 5000}) {
    const std::string cs = std::to_string(c) + " channels";
    r.push_back(network_depthwise_row(cs + ", 2 items of 3 x 3, 3 x 3 kernel, dilation 2, pad 2", 2, c, 3, 3, 3, 2, 2));
    r.push_back(network_depthwise_fix8b_row(cs + ", 5 items of 3 x 3, 3 x 3 kernel, pad 1", 5, c, 3, 3, 3, 1, 1));
    r.push_back(network_depthwise_fix8b_row(cs + ", 4 items of 3 x 3, 3 x 3 kernel, dilation 2, pad 2", 4, c, 3, 3, 3,
                                            2, 2));
  }
  r.push_back(network_depthwise_row("4096 channels, 2 items of 16 x 16, dilation 2, pad 2: batch slices", 2, 4096, 16,
                                    16, 3, 2, 2));
  // Rows of the command's 11-bit height field: a padded window of 2047 rows
  // and one past it (slices of rows since).
  r.push_back(network_depthwise_row("2 channels of 2043 x 2, dilation 2, pad 2", 1, 2, 2043, 2, 3, 2, 2));
  r.push_back(network_depthwise_row("2 channels of 2044 x 2, dilation 2, pad 2", 1, 2, 2044, 2, 3, 2, 2));
  return r;
}

// ---- The batch sum's rows at the width field of its command ----

// A row section's plane (rows x w words, EU-aligned) is the sum command's
// 16-bit width: 65504 words at most. Rows of one image at the limit and past
// it (65505 to 65536 words align to 65536), rows past it with one image and
// with several (beyond what a lane holds for two images), and sections of
// several rows past it.
std::vector<Row> img_sum_width_rows() {
  std::vector<Row> r;
  for (int w : {65504, 65505, 65535, 65536, 70000})
    r.push_back(img_sum_row("1 image of 1 x " + std::to_string(w), 1, 1, 1, w));
  r.push_back(img_sum_row("3 images of 1 x 70000", 3, 1, 1, 70000));
  r.push_back(img_sum_row("2 images of 3 channels of 1 x 50000", 2, 3, 1, 50000));
  r.push_back(img_sum_row("1 image of 2 x 140000", 1, 1, 2, 140000));
  r.push_back(img_sum_row("1 image of 65 channels of 256 x 256", 1, 65, 256, 256));
  r.push_back(img_sum_row("1 image of 2 x 32760", 1, 1, 2, 32760));
  return r;
}

// One slice (or one per channel piece) at 4095, 4096 and 5000 channels, and
// the 3-D convolution's wider output channels.
std::vector<Row> one_slice_rows() {
  std::vector<Row> r;
  for (int c : {4095, 4096, 5000}) {
    const std::string cs = std::to_string(c) + " channels";
    r.push_back(img_sum_row(cs + ", 2 x 2 planes", 3, c, 2, 2));
    r.push_back(bn_train_row(cs, 2, c, 1, 2));
    r.push_back(depthwise_row(cs + ", 2 items, 2 x 2 kernel, pad 1", 2, c, 2, 2, 2, 1, 1));
    r.push_back(adaptive_fix8b_row(cs + ", 6 items (two groups), 2 x 2 bins", 6, c, 3, 2, 2, 2, false));
    r.push_back(conv3d_row(std::to_string(c) + " input channels, 2 items", 2, c, 3, 1, 1, 2));
    r.push_back(conv3d_row(std::to_string(c) + " output channels, 2 items", 2, 2, c, 1, 2, 1));
  }
  r.push_back(adaptive_fix8b_row("4096 channels, 1 item, 3 x 3 plane to 1 x 1", 1, 4096, 3, 3, 1, 1, true));
  r.push_back(conv3d_row("8200 output channels", 1, 3, 8200, 1, 1, 1));
  r.push_back(conv3d_row("4100 output channels in each of 2 groups", 2, 4, 8200, 2, 1, 1));
  return r;
}

// Several slices of 4096 channels each before the cut: batch sections of the
// batch sum, batch slices of the depthwise output and of the 3-D convolution
// (the smallest inputs that the layers' plans cut so).
std::vector<Row> sliced_rows() {
  return {img_sum_row("4096 channels, 64 images of 2 x 16: batch sections", 64, 4096, 2, 16),
          depthwise_row("4096 channels, 5 items of 16 x 13: batch slices", 5, 4096, 16, 13, 1, 0, 1),
          conv3d_row("4096 input channels of 28 x 28, 2 items: batch slices", 2, 4096, 1, 1, 28, 28, 1)};
}

// ---- Compare-select's batch reduction and 8-bit LRN at the channel field ----

// The batch maximum (API 6, reduction=1) of n items, value and first index,
// by the engine's command or the composite.
Row batch_best_row(const std::string &what, int n, int c, int h, int w, int native) {
  const size_t item = size_t(c) * h * w;
  std::vector<float> x(size_t(n) * item);
  // Ties across items at many positions: the first occurrence must win.
  for (size_t i = 0; i < x.size(); i++) x[i] = float(int((i % item * 37 + i / item * 11) % 9) - 4);
  zv_api_nodechip_md_cmp_t r = {};
  r.A = kIn, r.Y = kV2, r.R = kOut, r.input_n = n, r.input_c = c, r.input_h = h, r.input_w = w, r.reduction = 1,
  r.native = native;
  const ref::select::BatchBest want = ref::select::batch_best(x, size_t(n), item, false);
  return {"6 batch maximum" + std::string(native ? " (command), " : " (composite), ") + what, 6, payload_of(r),
          {{kIn, bytes(x)}},
          {{kV2, {want.value.begin(), want.value.end()}, 0, {}}, {kOut, {want.index.begin(), want.index.end()}, 0, {}}}};
}

// The 8-bit LRN layer of a compiled network (API 111; the layer has no API of
// its own), window 5, signed 4N data: each byte within one step of the plain
// reference, and equal to it unless the scaled value lies within 1e-3 of an
// integer (float rounding may fall either way there).
Row network_lrn_fix8b_row(const std::string &what, int n, int c, int h, int w) {
  using namespace net;
  const float alpha = 1.0f, beta = 0.75f, k = 1.0f, scale_in = 0.05f, scale_out = 40.0f;
  const int size = 5;
  const size_t chw = size_t(c) * h * w, bytes4n = size_t(n + 3) / 4 * 4 * chw;
  std::vector<uint8_t> in(bytes4n);
  for (size_t i = 0; i < in.size(); i++) in[i] = uint8_t(i * 37 + 11 + i / 4093);
  T4 x(n, c, h, w);
  for (size_t i = 0; i < size_t(n); i++)
    for (size_t e = 0; e < chw; e++)
      x.v[i * chw + e] = ref::fix8b::value8(in[ref::fix8b::at_4n(i, e, chw)], true) * double(scale_in);
  const T4 y = ref::norm::lrn(x, alpha, size, beta, k);
  const Record rec = record<lrn_param_t>([&](auto &r) {
    r.c = uint32_t(c), r.alpha = alpha, r.beta = beta, r.k = k, r.lrn_size = uint8_t(size), r.fix8b_opt0 = 1;
    r.fix8b_f0 = scale_in, r.fix8b_f1 = scale_out;
  });
  const Words refs = Words().append(net_io_ref(1)).append(net_io_ref(2));
  const Words desc = description(
      {1}, {2}, {global_group({1}, {}, layer(DYNAMIC_LAYER_LRN, DSIZE_8, rec, refs, FW_STORE_MODE_4N, FW_STORE_MODE_4N))});
  RunMessage m;
  use_one_output_run(m, desc);
  m.inputs = {IoInput{card_areas::kIn, 0, DSIZE_8, {uint32_t(n), uint32_t(c), uint32_t(h), uint32_t(w)}, 0}};
  Output out{card_areas::kOut, {}, 0, {}};
  out.check_bytes = bytes4n;
  out.check = [=](const std::vector<uint8_t> &got) -> ::testing::AssertionResult {
    for (size_t i = 0; i < size_t(n); i++)
      for (size_t e = 0; e < chw; e++) {
        const double v = y.v[i * chw + e] * scale_out, want = ref::norm::to_8bit(v, true);
        const double g = ref::fix8b::value8(got[ref::fix8b::at_4n(i, e, chw)], true);
        const bool boundary = std::fabs(v - std::round(v)) < 1e-3 * std::fmax(1.0, std::fabs(v));
        if (g != want && (!boundary || std::fabs(g - want) > 1.0))
          return ::testing::AssertionFailure() << "item " << i << " element " << e << " is " << g << ", want " << want;
      }
    return ::testing::AssertionSuccess();
  };
  return {"111 8-bit LRN layer, " + what, 111, run_payload(m), {{card_areas::kDesc, desc.raw()}, {card_areas::kIn, in}},
          {out}};
}

// 4095, 4096 and 5000 channels, one slice and several (the 8-bit LRN's
// slices of rows; compare-select's planes past its six slots).
std::vector<Row> select_and_lrn_channel_rows() {
  std::vector<Row> r;
  for (int c : {4095, 4096, 5000}) {
    const std::string cs = std::to_string(c) + " channels";
    r.push_back(batch_best_row(cs + ", 3 items of 1 x 2", 3, c, 1, 2, 1));
    r.push_back(batch_best_row(cs + ", 2 items of 1 x 3", 2, c, 1, 3, 0));
    r.push_back(network_lrn_fix8b_row(cs + ", 5 items of 1 x 2", 5, c, 1, 2));
  }
  r.push_back(network_lrn_fix8b_row("4096 channels, 2 items of 2 x 40: row slices", 2, 4096, 2, 40));
  r.push_back(batch_best_row("4096 channels, 2 items of 8 x 8: plane pieces", 2, 4096, 8, 8, 1));
  return r;
}

// ---- Rows and columns at and past the engines' 16-bit fields ----

// The height and width fields hold 65535: one row of 65535 and 65536
// columns, one column of 65535 and 65536 rows, with one slice and with
// several (items and rows of 65536 columns, channels of a row that passes
// the slice), float and 8-bit.
struct Extent {
  int n, c, h, w;
  size_t count() const { return size_t(n) * c * h * w; }
  std::string text() const {
    return std::to_string(n) + " x " + std::to_string(c) + " x " + std::to_string(h) + " x " + std::to_string(w);
  }
};
const Extent kRowExtents[] = {{1, 2, 1, 65535}, {1, 2, 1, 65536}, {1, 2, 65535, 1}, {1, 2, 65536, 1},
                              {2, 1, 3, 65536}, {1, 3, 1, 65521}, {3, 1, 1, 70000}};

// The depthwise convolution (3 x 3, pad 1) under its command's 11-bit height
// and width fields: slices of at most the output rows whose padded window
// fits, and a padded row of 2048 columns or more in column pieces.
Row depthwise_fields_row(const std::string &t, int n, int c, int h, int w) {
  return depthwise_row(t + ", 3 x 3 kernel, pad 1", n, c, h, w, 3, 1, 1);
}

// Per-element float layers over x (small integers: every result exact) with
// per-channel vectors v0 (scales, slopes) and v1 (biases).
std::vector<Row> float_row_rows(const Extent &e) {
  const std::vector<float> x = smalls(e.count(), 12, 9), y = smalls(e.count(), 13, 5), v0 = smalls(size_t(e.c), 14, 3),
                           v1 = smalls(size_t(e.c), 15, 6);
  const size_t plane = size_t(e.h) * e.w;
  auto each = [&](const std::function<double(size_t i, size_t ch)> &f) {
    std::vector<double> out(e.count());
    for (size_t i = 0; i < out.size(); i++) out[i] = f(i, i / plane % size_t(e.c));
    return out;
  };
  const std::vector<std::pair<uint64_t, std::vector<uint8_t>>> ins = {
      {kIn, bytes(x)}, {kW, bytes(y)}, {kV0, bytes(v0)}, {kV1, bytes(v1)}};
  const std::string t = e.text();
  const uint32_t n = uint32_t(e.n), c = uint32_t(e.c), h = uint32_t(e.h), w = uint32_t(e.w);
  std::vector<Row> r;
  r.push_back({"42 absolute value, " + t, 42, payload_of(zv_api_absval_forward_t{kIn, kOut, n, c, h, w}), ins,
               {{kOut, each([&](size_t i, size_t) { return std::fabs(double(x[i])); }), 0, {}}}});
  r.push_back({"22 PReLU by channel, " + t, 22, payload_of(zv_api_prelu_forward_t{kIn, kV0, kOut, 0.0f, 0, n, c, h, w}),
               ins, {{kOut, each([&](size_t i, size_t ch) { return x[i] > 0 ? double(x[i]) : double(v0[ch]) * x[i]; }),
                      0, {}}}});
  r.push_back({"24 scale with bias by channel, " + t, 24,
               payload_of(zv_api_scale_forward_t{kIn, kV0, kV1, kOut, e.n, e.c, e.h, e.w, 1, 1, 1, 0}), ins,
               {{kOut, each([&](size_t i, size_t ch) { return double(x[i]) * v0[ch] + v1[ch]; }), 0, {}}}});
  zv_api_binary_t bin = {};
  bin.A_addr = kIn, bin.B_addr = kV0, bin.R_addr = kOut, bin.buffer_addr = kBias, bin.n = e.n, bin.c = e.c,
  bin.h = e.h, bin.w = e.w, bin.op = BINARY_SUB;
  // Broadcast factors: 1 where the operand spans the axis, the extent where it has one index.
  bin.A_bcast_n = bin.A_bcast_c = bin.A_bcast_h = bin.A_bcast_w = 1;
  bin.B_bcast_n = e.n, bin.B_bcast_c = 1, bin.B_bcast_h = e.h, bin.B_bcast_w = e.w;
  r.push_back({"148 binary x - v0[c] (broadcast), " + t, 148, payload_of(bin), ins,
               {{kOut, each([&](size_t i, size_t ch) { return double(x[i]) - v0[ch]; }), 0, {}}}});
  zv_api_eltwise_forward_t el = {};
  el.input_addr[0] = kIn, el.input_addr[1] = kW, el.output_addr = kOut, el.input_num = 2;
  el.input_shape[0] = n, el.input_shape[1] = c, el.input_shape[2] = h, el.input_shape[3] = w;
  el.op_code = ELTWISE_SUM, el.coeff[0] = 2.0f, el.coeff[1] = -1.0f;
  r.push_back({"36 eltwise 2x - y, " + t, 36, payload_of(el), ins,
               {{kOut, each([&](size_t i, size_t) { return 2.0 * x[i] - y[i]; }), 0, {}}}});
  std::vector<double> sums(static_cast<size_t>(e.c), 0.0);
  for (size_t i = 0; i < x.size(); i++) sums[i / plane % size_t(e.c)] += x[i];
  r.push_back({"4 sums by channel, " + t, 4, payload_of(zv_api_md_sum_t{kIn, kOut, e.n, e.c, e.h, e.w, 0}), ins,
               {{kOut, sums, 0, {}}}});
  r.push_back({"3 md_scalar x * y, " + t, 3,
               payload_of(zv_api_nodechip_md_scalar_t{kIn, kW, kOut, e.n, e.c, e.h, e.w, 2, 0, 0, 0, 0, 0, {}}), ins,
               {{kOut, each([&](size_t i, size_t) { return double(x[i]) * y[i]; }), 0, {}}}});
  r.push_back({"5 md_linear x * v0[c] + v1[c], " + t, 5,
               payload_of(zv_api_md_linear_t{kIn, kV1, kV0, kOut, e.n, e.c, e.h, e.w, 0, 0, 0, 0, 0, 0}), ins,
               {{kOut, each([&](size_t i, size_t ch) { return double(x[i]) * v0[ch] + v1[ch]; }), 0, {}}}});
  r.push_back({"7 md special function x^3, " + t, 7,
               payload_of(zv_api_nodechip_md_sfu_t{kIn, kOut, e.n, e.c, e.h, e.w, 0, 3, 0, 0, 0}), ins,
               {{kOut, each([&](size_t i, size_t) { return double(x[i]) * x[i] * x[i]; }), 1e-6, {}}}});
  const size_t row_bytes = 4 * ((size_t(e.w) + 31) / 32 * 32);
  r.push_back({"129 md ops v0[c] x x, " + t, 129,
               payload_of(zv_api_md_ops_t{kV0, kIn, kOut, 1, e.c, 1, 1, e.n, e.c, e.h, e.w, TENSOR_OP_MUL, 0, 0, 0, 0}),
               ins, {{kOut, each([&](size_t i, size_t ch) { return double(v0[ch]) * x[i]; }), 0, {}}},
               // The layer cuts items and rows only: a row of x (in 64 KB
               // blocks) and of the result beside v0's 64 KB past 256 KB is
               // refused.
               0x10000 + (row_bytes + 0xFFFF) / 0x10000 * 0x10000 + row_bytes > 0x3FFFF
                   ? "nodechip_md_ops_parallel: a row of " + std::to_string(e.w) + " columns in 1 lane rows does not fit"
                   : ""});
  r.push_back(bn_train_row(t, e.n, e.c, e.h, e.w));
  r.push_back(depthwise_fields_row(t, e.n, e.c, e.h, e.w));
  {
    std::vector<float> var(v1);
    for (float &q : var) q = std::fabs(q) + 1.0f;
    std::vector<double> fa, fb;
    ref::bn::prepare(std::vector<double>(v0.begin(), v0.end()), std::vector<double>(var.begin(), var.end()), 2.0,
                     1e-3f, &fa, &fb);
    T4 xt(e.n, e.c, e.h, e.w);
    for (size_t i = 0; i < x.size(); i++) xt.v[i] = x[i];
    r.push_back({"58 batch normalisation, inference, " + t, 58,
                 payload_of(zv_api_batchnorm_forward_inference_parallel_t{kIn, kV0, kV3, 2.0f, kV2, kOut, 1e-3f, e.n,
                                                                          e.c, e.h, e.w, 0, 1, 1}),
                 {{kIn, bytes(x)}, {kV0, bytes(v0)}, {kV3, bytes(var)}},
                 {{kOut, ref::bn::apply(xt, fa, fb, true).v, 2e-6, {}}}});
  }
  r.push_back({"67 softmax over the channels, " + t, 67,
               payload_of(zv_api_softmax_forward_parallel_t{kIn, kOut, n, c, h, w, 0, 0.0f, 0, 0}), ins,
               {{kOut, ref::softmax(std::vector<double>(x.begin(), x.end()), e.n, e.c, int(plane), false),
                 2e-6, {}}}});
  r.push_back(img_sum_row(t, e.n, e.c, e.h, e.w));
  const ref::select::BatchBest best = ref::select::batch_best(x, size_t(e.n), e.count() / size_t(e.n), false);
  zv_api_nodechip_md_cmp_t mc = {};
  mc.A = kIn, mc.Y = kV2, mc.R = kOut, mc.input_n = e.n, mc.input_c = e.c, mc.input_h = e.h, mc.input_w = e.w,
  mc.reduction = 1, mc.native = 1;
  r.push_back({"6 batch maximum, " + t, 6, payload_of(mc), ins,
               {{kV2, {best.value.begin(), best.value.end()}, 0, {}},
                {kOut, {best.index.begin(), best.index.end()}, 0, {}}}});
  return r;
}

// 8-bit: float to 4N bytes (API 9), the 8-bit bias add (API 164) and the 8-bit
// LRN layer of a network.
std::vector<Row> eight_bit_row_rows(const Extent &e) {
  namespace fr = ref::fix8b;
  const std::string t = e.text();
  const size_t chw = size_t(e.c) * e.h * e.w, plane = size_t(e.h) * e.w, bytes4n = size_t(e.n + 3) / 4 * 4 * chw;
  const std::vector<float> ints = smalls(e.count(), 16, 127);
  std::vector<uint8_t> want9(bytes4n, 0), in8(bytes4n);
  for (size_t i = 0; i < size_t(e.n); i++)
    for (size_t k = 0; k < chw; k++) want9[fr::at_4n(i, k, chw)] = uint8_t(int8_t(ints[i * chw + k]));
  for (size_t i = 0; i < in8.size(); i++) in8[i] = uint8_t(i * 131 + i / 97);
  std::vector<int16_t> bias(2 * size_t(e.c));
  for (size_t k = 0; k < size_t(e.c); k++) bias[2 * k] = bias[2 * k + 1] = int16_t(int(k * 911 % 4001) - 2000);
  std::vector<uint8_t> want164(bytes4n);
  for (size_t i = 0; i < bytes4n; i++)
    want164[i] = fr::biasadd(in8[i], bias[2 * (i / 4 % chw / plane)], 93, 4, true, true, 100);
  std::vector<int8_t> scale8(4 * size_t(e.c));
  std::vector<int16_t> shift(2 * size_t(e.c));
  for (size_t k = 0; k < size_t(e.c); k++) {
    for (size_t q = 0; q < 4; q++) scale8[4 * k + q] = int8_t(int(k * 37 % 256) - 128);
    shift[2 * k] = shift[2 * k + 1] = int16_t(int(k % 9) - 6);
  }
  std::vector<uint8_t> want96(bytes4n);
  for (size_t i = 0; i < bytes4n; i++) {
    const size_t ch = i / 4 % chw / plane;
    want96[i] = fr::bnscale(in8[i], scale8[4 * ch], bias[2 * ch], shift[2 * ch], true, true, true, false, 0);
  }
  std::vector<Row> r;
  r.push_back({"96 8-bit batch normalisation with scale, " + t, 96,
               payload_of(zv_api_bnscale_forward_parallel_fix8b_t{kIn, kOut, kV1, kV0, kV2, e.n, e.c, e.h, e.w, 1, 1,
                                                                   1, 0}),
               {{kIn, in8}, {kV0, bytes(bias)}, {kV1, bytes(scale8)}, {kV2, bytes(shift)}},
               {{kOut, {}, 0, want96, e.n, 4 * chw}}});
  // The 8-bit binary family over the 4N bytes (in8 and its mirror), B of 171
  // broadcast over the batch.
  std::vector<uint8_t> b8(bytes4n), want169(bytes4n), want170(bytes4n), want171(bytes4n);
  for (size_t i = 0; i < bytes4n; i++) b8[i] = uint8_t(i * 53 + 1 + i / 251);
  const fr::Binary k169{BINARY_SUB, 3, 1, 5, 2, true, false, true, false, 0, false, false},
      k170{BINARY_ADD, 4, 1, 1, 0, true, true, true, true, 25, false, true},
      k171{BINARY_MAX, 3, 0, 2, 1, true, true, true, false, 0, false, false};
  for (size_t i = 0; i < bytes4n; i++) {
    want169[i] = fr::binary(k169, in8[i], b8[i]);
    want170[i] = fr::binary(k170, in8[i], 0);
    want171[i] = fr::binary(k171, in8[i], b8[4 * (i / 4 % chw)]);  // item 0 of B's only group
  }
  zv_api_eltwise_binary_fix8b_forward_t e169 = {kIn, kW, kOut, {e.n, e.c, e.h, e.w}, 4, BINARY_SUB, 3, 5, 1, 2, 1, 0, 0};
  zv_api_const_binary_fix8b_forward_t e170 = {};
  e170.A_addr = kIn, e170.R_addr = kOut, e170.quantized_val_b = 25, e170.tensor_dim = 4, e170.op = BINARY_ADD;
  e170.shape[0] = e.n, e170.shape[1] = e.c, e170.shape[2] = e.h, e170.shape[3] = e.w;
  e170.scale_A = 4, e170.rshift = 1, e170.sign_A = 1, e170.if_relu = 1;
  zv_api_broadcast_binary_fix8b_forward_t e171 = {
      kIn, kW, kOut, {e.n, e.c, e.h, e.w}, {1, e.c, e.h, e.w}, 4, BINARY_MAX, 3, 2, 0, 1, 1, 1, 0};
  // The family's layers cut items and rows only: a row of one group past a
  // slice (64 KB of 16-bit words a lane for the two cores, 96 KB for the
  // constant form, 32 words of it kept for alignment) is refused.
  const auto past = [&](uint32_t budget) { return e.w > int(budget / (4 * ((e.c + 63) / 64))) - 32; };
  const std::string row_text = ": a row of " + std::to_string(e.w) + " columns in " +
                               std::to_string((e.c + 63) / 64) + " lane rows passes a slice";
  r.push_back({"169 8-bit binary, " + t, 169, payload_of(e169), {{kIn, in8}, {kW, b8}},
               {{kOut, {}, 0, want169, e.n, 4 * chw}},
               past(FIX8B_CORE_BUDGET) ? "nodechip_eltwise_binary_fix8b_dim4_forward_parallel" + row_text : ""});
  r.push_back({"170 8-bit constant binary, " + t, 170, payload_of(e170), {{kIn, in8}},
               {{kOut, {}, 0, want170, e.n, 4 * chw}},
               past(FIX8B_CONST_BUDGET) ? "nodechip_const_binary_fix8b_dim4_forward_parallel" + row_text : ""});
  r.push_back({"171 8-bit broadcast binary, " + t, 171, payload_of(e171), {{kIn, in8}, {kW, b8}},
               {{kOut, {}, 0, want171, e.n, 4 * chw}},
               past(FIX8B_CORE_BUDGET) ? "nodechip_broadcast_binary_fix8b_dim4_forward_parallel" + row_text : ""});
  r.push_back({"9 float to 8-bit, " + t, 9,
               payload_of(zv_api_nodechip_float2int8_t{kIn, kOut, e.n, e.c, e.h, e.w, 1}), {{kIn, bytes(ints)}},
               {{kOut, {}, 0, want9, e.n, 4 * chw}}});
  r.push_back({"164 8-bit bias, " + t, 164,
               payload_of(zv_api_bias_fix8b_forward_t{kIn, e.n, e.c, e.h, e.w, kV0, kOut, 1, 1, 93, 4, 1, 100}),
               {{kIn, in8}, {kV0, bytes(bias)}}, {{kOut, {}, 0, want164, e.n, 4 * chw}}});
  // (A column of rows is cut by the float buffers long before the height
  // field: the layer's rows are the long rows past the width field only.)
  if (e.w > 65535) r.push_back(network_lrn_fix8b_row(t, e.n, e.c, e.h, e.w));
  return r;
}

std::vector<Row> row_rows(bool eight_bit) {
  std::vector<Row> r;
  for (const Extent &e : kRowExtents)
    for (Row &k : eight_bit ? eight_bit_row_rows(e) : float_row_rows(e)) r.push_back(std::move(k));
  if (!eight_bit) {
    // The depthwise command's fields: a padded window of 2047 rows and
    // columns, and one past it.
    r.push_back(depthwise_fields_row("1 x 2 x 2045 x 2", 1, 2, 2045, 2));
    r.push_back(depthwise_fields_row("1 x 2 x 2046 x 2", 1, 2, 2046, 2));
    r.push_back(depthwise_fields_row("1 x 2 x 2 x 2045", 1, 2, 2, 2045));
    r.push_back(depthwise_fields_row("1 x 2 x 2 x 2046", 1, 2, 2, 2046));
  }
  if (eight_bit) {
    // The 8-bit LRN's column sections: past one section (4096 columns of one
    // lane row; 64 columns of 64 lane rows) and several items a group.
    r.push_back(network_lrn_fix8b_row("5 x 1 x 1 x 4097", 5, 1, 1, 4097));
    r.push_back(network_lrn_fix8b_row("4 x 70 x 1 x 2100", 4, 70, 1, 2100));
    r.push_back(network_lrn_fix8b_row("1 x 4096 x 1 x 65", 1, 4096, 1, 65));
  }
  return r;
}

// The output's values against the reference, the first difference named.
::testing::AssertionResult matches(host::Card &card, const Output &o) {
  if (o.check) return o.check(card.read(o.addr, o.check_bytes));
  if (!o.exact.empty()) {
    const std::vector<uint8_t> got = card.read(o.addr, o.exact.size());
    for (size_t i = 0; i < got.size(); i++)
      if (o.compared(i) && got[i] != o.exact[i])
        return ::testing::AssertionFailure() << "byte " << i << " is " << int(got[i]) << ", want " << int(o.exact[i]);
    return ::testing::AssertionSuccess();
  }
  const std::vector<float> got = get<float>(card, o.addr, o.floats.size());
  for (size_t i = 0; i < got.size(); i++)
    if (!(std::fabs(got[i] - o.floats[i]) <= o.tol * std::fmax(1.0, std::fabs(o.floats[i]))))
      return ::testing::AssertionFailure() << "element " << i << " is " << got[i] << ", want " << o.floats[i];
  return ::testing::AssertionSuccess();
}

// Each row on the eager card and each of `cards`, each row's failure
// reported on its own.
void run_rows(const std::vector<Row> &table, const std::vector<CardConfig> &cards) {
  auto body = [&](host::Card &card) {
    for (const Row &k : table) {
      SCOPED_TRACE(k.what);
      for (const Output &o : k.outputs) fill_guarded(card, o.addr, o.size());
      for (const auto &in : k.inputs) card.write(in.first, in.second.data(), in.second.size());
      if (!k.refused.empty()) {
        expect_refused(card, k.id, k.payload, k.refused);
        for (const Output &o : k.outputs) {
          const std::vector<uint8_t> got = card.read(o.addr, o.size() + kGuardBytes);
          EXPECT_EQ(got, std::vector<uint8_t>(got.size(), kGuardByte)) << "output at " << std::hex << o.addr;
        }
        continue;
      }
      const ::testing::AssertionResult answered = AnswerOk(card, card.send(k.id, k.payload));
      EXPECT_TRUE(answered);
      if (!answered) continue;
      for (const Output &o : k.outputs) {
        EXPECT_TRUE(guard_intact(card, o.addr, o.size())) << std::hex << o.addr;
        EXPECT_TRUE(matches(card, o)) << "output at " << std::hex << o.addr;
      }
    }
  };
  {
    SCOPED_TRACE("eager");
    auto card = eager_card();
    ASSERT_EQ(card->state(), host::Card::State::Running) << card->trouble();
    body(*card);
  }
  for_each_api_card(cards, body);
}

TEST(WideChannelsApi, FiveLayersAtAndPastTheChannelField) { run_rows(one_slice_rows(), api_cards()); }

TEST(WideChannelsApi, DepthwiseLayersOfNetworksAtAndPastTheChannelField) {
  run_rows(network_depthwise_rows(), api_cards());
}

TEST(WideChannelsApi, BatchSumRowsAtAndPastTheWidthField) { run_rows(img_sum_width_rows(), api_cards()); }

// The 8-bit LRN's networks are long message chains: on the eager card, one
// deferred seed and the ARM image.
TEST(WideChannelsApi, BatchMaximumAndEightBitLrnAtAndPastTheChannelField) {
  run_rows(select_and_lrn_channel_rows(), {api_cards().front(), api_cards().back()});
}

TEST(WideChannelsApi, FloatRowsAndColumnsAtAndPastTheFields) { run_rows(row_rows(false), api_cards()); }
TEST(WideChannelsApi, EightBitRowsAndColumnsAtAndPastTheFields) {
  run_rows(row_rows(true), {api_cards().front(), api_cards().back()});
}

// Inputs of 17 to 34 MB: on one deferred seed and the ARM image.
TEST(WideChannelsApi, SeveralSlicesOfWideChannels) {
  run_rows(sliced_rows(), {api_cards().front(), api_cards().back()});
}


// Cumulative sums (701) and reductions (200) along an axis at and past the
// channel field (4,095 / 4,096 / 5,000) and the row and column fields
// (65,535 / 65,536), one item and several: the reference's values.
Row cumsum_row(int n, int c, int h, int w, int dim) {
  const int dims[4] = {n, c, h, w};
  const std::vector<float> x = smalls(size_t(n) * c * h * w, 12, 3);
  const std::vector<float> want = ref::cumsum(x, dims, dim);
  return {"701 cumsum of " + std::to_string(n) + " x " + std::to_string(c) + " x " + std::to_string(h) + " x " +
              std::to_string(w) + " along " + std::to_string(dim),
          701, payload_of(zv_api_cumsum_t{kIn, kOut, dim, n, c, h, w}), {{kIn, bytes(x)}},
          {{kOut, std::vector<double>(want.begin(), want.end()), 0, {}}}};
}

Row reduce_row(const std::vector<int> &shape, const std::vector<int> &axes, int method) {
  size_t count = 1;
  std::string what = "200 reduce (" + std::to_string(method) + ") of";
  for (int e : shape) count *= size_t(e), what += " " + std::to_string(e);
  what += " over";
  for (int a : axes) what += " " + std::to_string(a);
  const std::vector<float> x = smalls(count, 13, 3);
  const std::vector<float> want = ref::reduce(x, shape, axes, method);
  zv_api_reduce_t r = {};
  r.input = kIn, r.output = kOut, r.buffer = kW, r.dims = int(shape.size()), r.axis_num = int(axes.size());
  r.reduce_method = method;
  for (size_t i = 0; i < shape.size(); i++) r.shape[i] = shape[i];
  for (size_t i = 0; i < axes.size(); i++) r.axes[i] = axes[i];
  return {what, 200, payload_of(r), {{kIn, bytes(x)}}, {{kOut, std::vector<double>(want.begin(), want.end()), 0, {}}}};
}

std::vector<Row> cumsum_reduce_field_rows() {
  std::vector<Row> r;
  for (int c : {4095, 4096, 5000}) {
    r.push_back(cumsum_row(2, c, 1, 1, 0));
    r.push_back(cumsum_row(1, c, 2, 1, 2));
    r.push_back(cumsum_row(1, c, 1, 3, 3));
    r.push_back(cumsum_row(c, 2, 1, 1, 1));  // the batch along the lanes
    r.push_back(reduce_row({2, c, 3}, {1}, 1));
    r.push_back(reduce_row({1, c, 2}, {2}, 2));
    r.push_back(reduce_row({c, 3}, {0}, 3));
  }
  r.push_back(cumsum_row(1, 4096, 1, 2, 1));
  // The layer holds the whole tensor in local memory: 5000 channels of
  // 128 bytes pass its 512 KB.
  Row over = cumsum_row(1, 5000, 1, 2, 1);
  over.refused = "nodechip_cumsum: ";
  r.push_back(over);
  for (int w : {65535, 65536}) {
    r.push_back(cumsum_row(1, 1, w, 2, 3));
    r.push_back(cumsum_row(1, 2, 1, w, 1));
    r.push_back(cumsum_row(1, 1, 2, w, 2));
    r.push_back(cumsum_row(2, 1, 1, w, 0));
    r.push_back(reduce_row({2, w}, {1}, 1));
    r.push_back(reduce_row({w, 2}, {0}, 2));
    r.push_back(reduce_row({1, 2, w}, {1}, 1));
  }
  return r;
}

TEST(WideChannelsApi, CumsumAndReduceAtAndPastTheFields) { run_rows(cumsum_reduce_field_rows(), api_cards()); }


// The 8-bit weighted sum (84) of two 4N tensors at and past the channel
// field: y = relu(sat16(round((sat16(round(a x 100 >> 6)) << 5) + b x 27) >> 5))
// as an unsigned byte.
Row eltwise_fix8b_row(int n, int c, int h, int w) {
  const size_t chw = size_t(c) * h * w, bytes_4n = size_t((n + 3) / 4) * chw * 4;
  std::vector<uint8_t> a(bytes_4n), b(bytes_4n), want(bytes_4n);
  for (size_t i = 0; i < bytes_4n; i++) a[i] = uint8_t(i * 131 + i / 97), b[i] = uint8_t(i * 71 + 5 + i / 4093);
  namespace fr = ref::fix8b;
  for (size_t i = 0; i < bytes_4n; i++) {
    fr::i64 t = fr::sat(fr::rshift_round(fr::value8(a[i], true) * 100, 6), 16, true);
    t = fr::sat(fr::rshift_round(t * 32 + fr::value8(b[i], true) * 27, 5), 16, true);
    want[i] = fr::byte_of(fr::sat(t < 0 ? 0 : t, 8, false));
  }
  return {"84 8-bit weighted sum of " + std::to_string(n) + " x " + std::to_string(c) + " x " + std::to_string(h) +
              " x " + std::to_string(w),
          84, payload_of(zv_api_eltwise_fix8b_forward_t{kIn, kW, kOut, n, c, h, w, 0, 100, 27, 1, 1, 6, 5, 1}),
          {{kIn, a}, {kW, b}}, {{kOut, {}, 0, want, n, chw * 4}}};
}

std::vector<Row> eight_bit_sum_channel_rows() {
  std::vector<Row> r;
  for (int c : {4095, 4096, 5000}) {
    r.push_back(eltwise_fix8b_row(4, c, 1, 2));
    r.push_back(eltwise_fix8b_row(5, c, 3, 3));  // two groups, the last one partly filled
  }
  r.push_back(eltwise_fix8b_row(9, 4100, 10, 20));  // several slices of items and rows
  return r;
}

TEST(WideChannelsApi, EightBitWeightedSumAtAndPastTheChannelField) {
  run_rows(eight_bit_sum_channel_rows(), {api_cards().front(), api_cards().back()});
}


// The width alignment of images (506): n x c x h x w elements from one set
// of strides to another, each extent at and past the 16-bit fields of a
// move (65,535 / 65,536), bytes and floats; the padding between rows stays.
Row width_align_row(int n, int c, int h, int w, int pad, uint32_t data_type) {
  const size_t size = data_type == 4 ? 4 : data_type == 2 ? 2 : 1;
  const uint32_t sh = uint32_t(w + pad), sc = sh * uint32_t(h), sn = sc * uint32_t(c);  // source strides
  const uint32_t dh = uint32_t(w + 2 * pad + 1), dc = dh * uint32_t(h), dn = dc * uint32_t(c);
  std::vector<uint8_t> in(size_t(n) * sn * size), out(size_t(n) * dn * size, kGuardByte);
  for (size_t i = 0; i < in.size(); i++) in[i] = uint8_t(i * 29 + 3 + i / 251);
  for (int a = 0; a < n; a++)
    for (int b = 0; b < c; b++)
      for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++)
          std::memcpy(&out[(size_t(a) * dn + size_t(b) * dc + size_t(y) * dh + size_t(x)) * size],
                      &in[(size_t(a) * sn + size_t(b) * sc + size_t(y) * sh + size_t(x)) * size], size);
  return {"506 width alignment of " + std::to_string(n) + " x " + std::to_string(c) + " x " + std::to_string(h) +
              " x " + std::to_string(w) + ", " + std::to_string(size) + "-byte elements",
          506,
          payload_of(zv_api_cv_width_align_t{kIn, kOut, uint32_t(n), uint32_t(c), uint32_t(h), uint32_t(w), sn, sc, sh,
                                             dn, dc, dh, data_type}),
          {{kIn, in}},
          {{kOut, {}, 0, out}}};
}

std::vector<Row> width_align_field_rows() {
  std::vector<Row> r;
  for (int e : {65535, 65536}) {
    r.push_back(width_align_row(1, 1, 1, e, 3, 0));
    r.push_back(width_align_row(2, 1, 1, e, 0, 4));
    r.push_back(width_align_row(1, 1, e, 2, 1, 0));
    r.push_back(width_align_row(1, e, 1, 2, 1, 2));
    r.push_back(width_align_row(e, 1, 1, 2, 0, 0));
  }
  r.push_back(width_align_row(2, 3, 5, 7, 2, 4));
  return r;
}

TEST(WideChannelsApi, WidthAlignmentAtAndPastTheMoveFields) { run_rows(width_align_field_rows(), api_cards()); }


// Copy-to (507) with its fill: a source image placed at (x0, y0) in a filled
// destination whose rows, columns or pixels are at and past the 16-bit fields
// of a fill (65,535 / 65,536), planar and packed, bytes and floats.
Row copy_to_row(uint32_t planes, bool packed, uint32_t sw, uint32_t sh, uint32_t dw, uint32_t dh, uint32_t x0,
                uint32_t y0, uint32_t data_type) {
  const size_t e = data_type == 0 ? 4 : 1;
  const uint32_t k = packed ? 3 : 1, np = packed ? 1 : planes;  // elements per pixel, planes in memory
  const uint32_t src_stride = k * sw + 2, dst_stride = k * dw + 1;
  const uint8_t v[3] = {7, 8, 9};  // colour order 1: channel c takes v[c]
  std::vector<uint8_t> src(size_t(np) * sh * src_stride * e), want(size_t(np) * dh * dst_stride * e, kGuardByte);
  for (size_t i = 0; i < src.size(); i++) src[i] = uint8_t(i * 43 + 1 + i / 509);
  auto put = [&](size_t at, uint8_t value) {
    if (e == 1) want[at] = value;
    else {
      const float f = float(value);
      std::memcpy(&want[at * 4], &f, 4);
    }
  };
  for (uint32_t p = 0; p < np; p++)
    for (uint32_t y = 0; y < dh; y++)
      for (uint32_t x = 0; x < k * dw; x++)
        put((size_t(p) * dh + y) * dst_stride + x, v[packed ? x % 3 : (p < 3 ? p : 2)]);
  for (uint32_t p = 0; p < np; p++)
    for (uint32_t y = 0; y < sh; y++)
      std::memcpy(&want[((size_t(p) * dh + y0 + y) * dst_stride + k * x0) * e],
                  &src[(size_t(p) * sh + y) * src_stride * e], size_t(k) * sw * e);
  zv_api_cv_copy_to_t r = {};
  r.src = kIn, r.fill_base = kOut, r.dst = kOut + (uint64_t(y0) * dst_stride + k * x0) * e;
  r.channels = planes, r.src_stride = src_stride, r.src_width = sw, r.src_height = sh;
  r.dst_stride = dst_stride, r.dst_width = dw, r.dst_height = dh, r.data_type = data_type;
  r.colour_order = 1, r.packed = packed ? 1 : 0, r.value0 = v[0], r.value1 = v[1], r.value2 = v[2], r.padding = 1;
  return {"507 copy-to, " + std::string(packed ? "packed " : "planar ") + std::to_string(dw) + " x " +
              std::to_string(dh) + (e == 4 ? " floats" : " bytes"),
          507, payload_of(r), {{kIn, src}}, {{kOut, {}, 0, want}}};
}

std::vector<Row> copy_to_field_rows() {
  std::vector<Row> r;
  for (uint32_t e : {65535u, 65536u}) {
    r.push_back(copy_to_row(2, false, 5, 2, e, 2, e - 9, 0, 1));
    r.push_back(copy_to_row(1, false, 3, 4, 4, e, 1, e - 5, 0));
    r.push_back(copy_to_row(3, true, 2, 3, 3, e, 0, 100, 1));
    r.push_back(copy_to_row(3, true, 7, 1, e, 1, 3, 0, 1));
  }
  r.push_back(copy_to_row(4, false, 2, 2, 5, 4, 1, 1, 0));
  return r;
}

TEST(WideChannelsApi, CopyToFillsAtAndPastTheFillFields) { run_rows(copy_to_field_rows(), api_cards()); }


// L2 normalisation at and past the columns of a slice: the 8-bit layer (141)
// with rows of 65,535 and 65,536 columns, per position, one group and
// several: each slice takes the columns that fit and the values are the
// reference's (within one step where a value lies within the float sums'
// error of a rounding edge). Over the item such a row cannot be cut: refused
// before any command, the console naming the layer and the item; the float
// layer, whose rows are never cut, refuses an item that does not fit whole.
// Over the item (`across`) the gains grow with the item's root so that the
// results span the bytes.
Row normalize_fix8b_row(int n, int c, int h, int w, bool across = false) {
  const size_t chw = size_t(c) * h * w, bytes_4n = size_t((n + 3) / 4) * chw * 4;
  std::vector<uint8_t> in(bytes_4n);
  for (size_t i = 0; i < in.size(); i++) in[i] = uint8_t((i * 131 + i / 97) & 0xff);
  const std::vector<float> scale = smalls(size_t(c), 14, 3);
  std::vector<float> gains(scale);
  const float gain = across ? 8.0f * std::sqrt(float(chw)) : 40.0f;
  for (float &g : gains) g = gain * (std::fabs(g) + 1.0f);
  T4 x(n, c, h, w);
  namespace fr = ref::fix8b;
  for (size_t i = 0; i < size_t(n); i++)
    for (size_t e = 0; e < chw; e++) x.v[i * chw + e] = double(fr::value8(in[fr::at_4n(i, e, chw)], true));
  const T4 want = ref::norm::normalize(x, across, 1e-6f, std::vector<double>(gains.begin(), gains.end()), false);
  Output o{kOut, {}, 0, {}};
  o.check_bytes = bytes_4n;
  o.check = [=](const std::vector<uint8_t> &out) -> ::testing::AssertionResult {
    for (size_t i = 0; i < size_t(n); i++)
      for (size_t e = 0; e < chw; e++) {
        const double v = want.v[i * chw + e], got = double(fr::value8(out[fr::at_4n(i, e, chw)], true));
        const bool edge = std::fabs(v - std::round(v)) < 3e-5 * std::fmax(1.0, std::fabs(v));
        if (std::fabs(got - ref::norm::to_8bit(v, true)) > (edge ? 1.0 : 0.0))
          return ::testing::AssertionFailure() << "item " << i << " element " << e << ": " << v << " gave " << got;
      }
    return ::testing::AssertionSuccess();
  };
  return {std::string(across ? "141 8-bit normalize over the item of " : "141 8-bit normalize of ") +
              std::to_string(n) + " x " + std::to_string(c) + " x " + std::to_string(h) + " x " + std::to_string(w),
          141,
          payload_of(zv_api_normalize_fix8b_forward_t{kIn, kOut, kV0, across ? 1 : 0, 0, n, c, h, w, 1e-6f, 1.0f, 0,
                                                      1, 1}),
          {{kIn, in}, {kV0, bytes(gains)}},
          {o}};
}

// The float layer (48) per position, its positions past the convolution
// engine's 2,047 rows or columns.
Row normalize_row(int n, int c, int h, int w, bool relu) {
  const size_t count = size_t(n) * c * h * w;
  const std::vector<float> x = smalls(count, 16, 3), scale = smalls(size_t(c), 17, 2);
  T4 t(n, c, h, w);
  for (size_t i = 0; i < count; i++) t.v[i] = x[i];
  const T4 want = ref::norm::normalize(t, false, 1e-6f, std::vector<double>(scale.begin(), scale.end()), relu);
  return {"48 normalize of " + std::to_string(n) + " x " + std::to_string(c) + " x " + std::to_string(h) + " x " +
              std::to_string(w),
          48,
          payload_of(zv_api_normalize_forward_t{kIn, kOut, kV0, 0, 0, n, c, h, w, 1e-6f, 1.0f, relu ? 1 : 0}),
          {{kIn, bytes(x)}, {kV0, bytes(scale)}},
          {{kOut, want.v, 1e-5, {}}}};
}

std::vector<Row> normalize_column_rows() {
  std::vector<Row> r;
  for (int w : {65535, 65536}) {
    r.push_back(normalize_fix8b_row(1, 1, 1, w));
    r.push_back(normalize_fix8b_row(5, 3, 2, w));
  }
  r.push_back(normalize_fix8b_row(6, 70, 2, 3000));  // two groups, rows past the 2,047 columns
  // Over the item, its rows or columns past the engine's 2,047: computed
  // whole when one group of it fits a slice (refused before), one group and
  // several; an item one column past that (32,737 columns) and the longer
  // row are refused before any command (the layer cuts no item: a norm over
  // it takes the whole item).
  for (const auto &d : std::vector<std::array<int, 4>>{{1, 1, 3000, 1}, {6, 3, 2, 2100}, {1, 1, 1, 32736}})
    r.push_back(normalize_fix8b_row(d[0], d[1], d[2], d[3], true));
  Row across = normalize_fix8b_row(1, 1, 1, 65536, true);
  across.refused = "nodechip_normalize_fix8b_forward: ";
  r.push_back(across);
  Row past = normalize_fix8b_row(1, 1, 1, 32737, true);
  past.refused = "one item of 1 x 1 x 32737 does not fit whole";
  r.push_back(past);
  r.push_back(normalize_fix8b_row(5, 2, 3, 7, true));  // within the fields: as before
  for (const auto &d : std::vector<std::array<int, 5>>{{1, 2, 1, 3000, 0}, {2, 3, 2100, 1, 1}, {1, 70, 3, 2048, 0}})
    r.push_back(normalize_row(d[0], d[1], d[2], d[3], d[4] != 0));
  r.push_back(normalize_row(2, 5, 40, 50, false));  // within the fields: as before
  const std::vector<float> x = smalls(65536, 15, 3);
  Row whole = {"48 normalize of 1 x 1 x 1 x 65536, rows never cut", 48,
               payload_of(zv_api_normalize_forward_t{kIn, kOut, 0, 0, 1, 1, 1, 1, 65536, 1e-6f, 1.0f, 0}),
               {{kIn, bytes(x)}}, {{kOut, std::vector<double>(65536), 0, {}}}};
  whole.refused = "nodechip_normalize_forward: ";
  r.push_back(whole);
  return r;
}

TEST(WideChannelsApi, NormalizeRowsPastASlice) {
  run_rows(normalize_column_rows(), {api_cards().front(), api_cards().back()});
}


// Depthwise rows past the command's 11-bit width field: the row is cut into
// column pieces, each with the window's overlap, float (152 and the dilated
// layer of networks) and 8-bit (the depthwise frame and dilated). A padded
// row of 2047 columns is one piece: the commands it always had.
Row depthwise_window_row(const std::string &what, int n, int c, int h, int w, int k, int pad, int stride) {
  ref::conv::Window win;
  win.kh = win.kw = k, win.pad_t = win.pad_b = win.pad_l = win.pad_r = pad, win.stride_h = win.stride_w = stride;
  const DepthwiseData d = depthwise_data(n, c, h, w, win);
  return {"152 depthwise, " + what, 152,
          payload_of(zv_api_depthwise_forward_t{kIn, kOut, kW, kBias, n, c, h, w, k, k, pad, pad, pad, pad, stride,
                                                stride, 1}),
          {{kIn, bytes(d.in)}, {kW, bytes(d.wt)}, {kBias, bytes(d.bias)}}, {{kOut, d.want, 0, {}}}};
}

std::vector<Row> depthwise_column_rows() {
  std::vector<Row> r;
  for (int w : {2045, 2046, 4093, 5000})
    r.push_back(depthwise_window_row("1 x 2 x 2 x " + std::to_string(w) + ", 3 x 3, pad 1", 1, 2, 2, w, 3, 1, 1));
  r.push_back(depthwise_window_row("2 x 3 x 3 x 5000, 3 x 3, pad 1, stride 2", 2, 3, 3, 5000, 3, 1, 2));
  r.push_back(depthwise_window_row("1 x 1 x 2 x 4100, 5 x 5, pad 20, stride 3", 1, 1, 2, 4100, 5, 20, 3));
  r.push_back(depthwise_window_row("1 x 4 x 40 x 2100, 2 x 2, pad 0, stride 1", 1, 4, 40, 2100, 2, 0, 1));
  for (int w : {2043, 2044, 5000}) {
    const std::string t = "2 channels of 2 x " + std::to_string(w);
    r.push_back(network_depthwise_row(t + ", dilation 2, pad 2", 1, 2, 2, w, 3, 2, 2));
    r.push_back(network_depthwise_fix8b_row(t + ", 3 x 3 kernel, pad 1", 1, 2, 2, w, 3, 1, 1));
    r.push_back(network_depthwise_fix8b_row(t + ", 3 x 3 kernel, dilation 2, pad 2", 1, 2, 2, w, 3, 2, 2));
  }
  r.push_back(network_depthwise_row("2 items of 3 channels of 5 x 4500, dilation 3, pad 1", 2, 3, 5, 4500, 3, 3, 1));
  return r;
}

// A convolution layer (groups 1, ic in and oc out channels) of networks,
// float and 8-bit, under the convolution command's 12-bit width fields.
// A float convolution's operands (small integers: every sum exact) and its
// reference output: one group, a kh x kw kernel, pads pad_h above and below
// and pad_w left and right, stride 1.
struct FloatConv {
  T4 in, wt;
  std::vector<double> bias;
  T4 want;
};
FloatConv float_conv(int n, int ic, int oc, int h, int w, int kh, int kw, int pad_h, int pad_w) {
  ref::conv::Window win;
  win.kh = kh, win.kw = kw, win.pad_t = win.pad_b = pad_h, win.pad_l = win.pad_r = pad_w;
  FloatConv f{T4(n, ic, h, w), T4(oc, ic, kh, kw), std::vector<double>(static_cast<size_t>(oc)), T4()};
  for (size_t i = 0; i < f.in.v.size(); i++) f.in.v[i] = small(i, 6, 3);
  for (size_t i = 0; i < f.wt.v.size(); i++) f.wt.v[i] = small(i, 7, 2);
  for (size_t i = 0; i < f.bias.size(); i++) f.bias[i] = small(i, 8, 5);
  f.want = ref::conv::convolution(f.in, f.wt, f.bias, 1, win);
  return f;
}

Row network_plain_conv_row(const std::string &what, int n, int ic, int oc, int h, int w, int k, int pad) {
  net::ConvParams cp = depthwise_params(ic, k, 1, pad);
  cp.output_c = uint16_t(oc), cp.groups = 1;
  const FloatConv f = float_conv(n, ic, oc, h, w, k, k, pad, pad);
  const T4 &in = f.in, &wt = f.wt, &want = f.want;
  const std::vector<double> &bias = f.bias;
  // Weights [oc][kh][kw][ic rounded up to even].
  const int ic_even = (ic + 1) & ~1;
  std::vector<float> packed(size_t(oc) * k * k * ic_even, 0.0f);
  for (int o = 0; o < oc; o++)
    for (int i = 0; i < ic; i++)
      for (int y = 0; y < k; y++)
        for (int x = 0; x < k; x++)
          packed[((size_t(o) * k + y) * k + x) * ic_even + i] = float(wt.v[((size_t(o) * ic + i) * k + y) * k + x]);
  return network_conv_row("111 float convolution layer, " + what, DSIZE_FP32, cp,
                          {uint32_t(n), uint32_t(ic), uint32_t(h), uint32_t(w)},
                          bytes(std::vector<float>(in.v.begin(), in.v.end())), bytes(packed),
                          bytes(std::vector<float>(bias.begin(), bias.end())), {0, want.v, 0, {}});
}

Row network_plain_conv_fix8b_row(const std::string &what, int n, int ic, int oc, int h, int w, int k, int pad) {
  return network_conv_fix8b_row("111 8-bit convolution layer, " + what, n, ic, oc, 1, h, w, k, 1, pad);
}

std::vector<Row> conv_column_rows() {
  std::vector<Row> r;
  for (int w : {8, 4093, 4094, 4095, 4096, 5000}) {
    const std::string t = "2 to 3 channels of 3 x " + std::to_string(w) + ", 3 x 3 kernel, pad 1";
    r.push_back(network_plain_conv_row(t, 1, 2, 3, 3, w, 3, 1));
    r.push_back(network_plain_conv_fix8b_row(t, 1, 2, 3, 3, w, 3, 1));
  }
  r.push_back(network_plain_conv_fix8b_row("5 items of 1 to 2 channels of 2 x 9000, 1 x 1 kernel", 5, 1, 2, 2, 9000, 1, 0));
  return r;
}

// The float fully connected layer (API 900, transposed weights, bias) with
// its rows, inputs and outputs at and past the 16-bit fields.
Row fc_row(int M, int K, int N) {
  std::vector<float> X(size_t(M) * K), W(size_t(N) * K), bias(static_cast<size_t>(N));
  for (size_t i = 0; i < X.size(); i++) X[i] = small(i, 8, 3);
  for (size_t i = 0; i < W.size(); i++) W[i] = small(i, 9, 2);
  for (size_t i = 0; i < bias.size(); i++) bias[i] = small(i, 10, 9);
  const std::vector<double> want = ref::conv::fully_connected(X, W, bias, M, K, N, true);
  return {"900 fully connected, " + std::to_string(M) + " x " + std::to_string(K) + " to " + std::to_string(N), 900,
          payload_of(zv_api_fc_forward_parallel_t{kIn, kW, kBias, kOut, kV0, M, K, N, 1, 1, 0, 0, 0, 0, 0.0f, 32}),
          {{kIn, bytes(X)}, {kW, bytes(W)}, {kBias, bytes(bias)}}, {{kOut, want, 1e-6, {}}}};
}

// The 8-bit fully connected layer (API 85, 1N, transposed weights, bias).
Row fc_fix8b_row(int M, int K, int N) {
  ref::conv_fix::Fc p;
  p.M = M, p.K = K, p.N = N, p.transpose = p.bias = p.in_sign = p.w_sign = p.b_sign = true, p.rshift = 2;
  std::vector<uint8_t> x(size_t(M) * K), w(size_t(K) * N);
  for (size_t i = 0; i < x.size(); i++) x[i] = uint8_t(i * 37 + 11 + i / 4093);
  for (size_t i = 0; i < w.size(); i++) w[i] = uint8_t(int((i * 7) % 23) - 11);
  std::vector<uint16_t> bias(static_cast<size_t>(N));
  for (size_t i = 0; i < bias.size(); i++) bias[i] = uint16_t(int((i * 131) % 1201) - 600);
  const zv_api_fc_fix8b_forward_parallel_t r = {kIn, kW, kBias, kOut, M, K, N, 1, 1, 1, 1, 1, 2, 0, 0, 0, 0};
  return {"85 8-bit fully connected, " + std::to_string(M) + " x " + std::to_string(K) + " to " + std::to_string(N),
          85, payload_of(r), {{kIn, x}, {kW, w}, {kBias, bytes(bias)}},
          {{kOut, {}, 0, ref::conv_fix::fc8(p, x, w, bias)}}};
}

std::vector<Row> fc_extent_rows() {
  return {fc_row(65535, 2, 2), fc_row(65536, 2, 2), fc_row(70000, 1, 3), fc_row(1, 65536, 2), fc_row(2, 70000, 1),
          fc_row(2, 2, 65536), fc_row(1, 1, 70000), fc_row(3, 4096, 5), fc_row(3, 5, 4096),
          fc_fix8b_row(65536, 2, 2), fc_fix8b_row(2, 70000, 1), fc_fix8b_row(2, 2, 32767), fc_fix8b_row(2, 2, 32768),
          fc_fix8b_row(1, 1, 70000), fc_fix8b_row(3, 4096, 5), fc_fix8b_row(3, 5, 4096)};
}

TEST(WideChannelsApi, FullyConnectedAtAndPastTheFields) { run_rows(fc_extent_rows(), api_cards()); }

TEST(WideChannelsApi, DepthwiseRowsPastTheWidthFieldInColumnPieces) {
  run_rows(depthwise_column_rows(), api_cards());
}

TEST(WideChannelsApi, ConvolutionRowsPastTheWidthFieldInColumnPieces) { run_rows(conv_column_rows(), api_cards()); }


// Deconvolution rows past the convolution command's width fields (float: the
// padded inserted row and the output at most 2047 columns; 8-bit: input and
// output rows below 4096): the row is cut into column pieces, each with the
// window's overlap and its own pads in the inserted row. A row that fits is
// one piece, the commands it always had. Two items, two to three channels.
// kh: the kernel's rows (k x k by default; a kernel of one row has no
// vertical pads).
Row deconv_row(int iw, int k, int pad, int stride, int kh = 0) {
  const int n = 2, ic = 2, oc = 3, h = 2, vpad = kh ? 0 : pad;
  kh = kh ? kh : k;
  ref::deconv::Params p;
  p.kh = kh, p.kw = k, p.stride_h = p.stride_w = stride, p.pad_l = p.pad_r = pad, p.pad_t = p.pad_b = vpad;
  T4 in(n, ic, h, iw), wt(oc, ic, kh, k);
  for (size_t i = 0; i < in.v.size(); i++) in.v[i] = small(i, 11, 3);
  for (size_t i = 0; i < wt.v.size(); i++) wt.v[i] = small(i, 12, 2);
  std::vector<double> bias(static_cast<size_t>(oc));
  for (size_t i = 0; i < bias.size(); i++) bias[i] = small(i, 13, 5);
  const T4 want = ref::deconv::deconvolution(in, wt, bias, p);
  // Layout 1: [oc][ic (even)][kh][kw], the reference's own order.
  const zv_api_deconv_forward_parallel_t r = {kIn,    kW,     kBias, kOut, n,   ic,  h,   iw, 1, oc,
                                              want.h, want.w, kh,    k,    1,   1,   vpad, vpad, pad, pad,
                                              stride, stride, 1,     0,    0,   1,   1,   1,   1,   1};
  return {"50 deconvolution, 2 x 2 x 2 x " + std::to_string(iw) + ", " + std::to_string(kh) + " x " +
              std::to_string(k) + ", pad " + std::to_string(pad) + ", stride " + std::to_string(stride),
          50, payload_of(r),
          {{kIn, bytes(std::vector<float>(in.v.begin(), in.v.end()))},
           {kW, bytes(std::vector<float>(wt.v.begin(), wt.v.end()))},
           {kBias, bytes(std::vector<float>(bias.begin(), bias.end()))}},
          {{kOut, want.v, 0, {}}}};
}

Row deconv_fix8b_row(int iw, int k, int pad, int stride, int out_pad) {
  ref::conv_fix::Conv p;
  p.n = 2, p.ic = 2, p.oc = 3, p.h = 2, p.w = iw, p.kh = p.kw = k, p.stride_h = p.stride_w = stride;
  p.pad_t = p.pad_b = p.pad_l = p.pad_r = pad, p.bias_mode = 1, p.rshift = 2;
  p.in_sign = p.w_sign = p.b_sign = true;
  std::vector<uint8_t> in(size_t(p.groups4()) * p.ic * p.h * iw * 4), wt(size_t(p.ic) * p.oc * k * k);
  for (size_t i = 0; i < in.size(); i++) in[i] = uint8_t(i * 37 + 11 + i / 4093);
  for (size_t i = 0; i < wt.size(); i++) wt[i] = uint8_t(int((i * 7) % 23) - 11);
  std::vector<uint16_t> bias(static_cast<size_t>(p.oc));
  for (size_t i = 0; i < bias.size(); i++) bias[i] = uint16_t(int((i * 131) % 1201) - 600);
  zv_api_deconv_fix8b_forward_parallel_t r = {};
  r.input_addr = kIn, r.output_addr = kOut, r.weight_addr = kW, r.bias_addr = kBias;
  r.input_n = p.n, r.input_c = p.ic, r.input_h = p.h, r.input_w = iw, r.output_c = p.oc, r.groups = 1;
  r.kh = r.kw = k, r.dh = r.dw = 1, r.pad_h = r.pad_w = pad, r.stride_h = r.stride_w = stride;
  r.output_pad_h = 0, r.output_pad_w = out_pad, r.using_bias = 1, r.rshift = p.rshift, r.weight_layout = 0;
  r.opd0_sign = r.opd1_sign = r.opd2_sign = 1;
  Output o = {kOut, {}, 0, ref::conv_fix::deconv8(p, 0, out_pad, in, wt, bias)};
  o.n = p.n, o.group_bytes = size_t(p.oc) * ((p.h - 1) * stride + k - 2 * pad) *
                             ((iw - 1) * stride + k - 2 * pad + out_pad) * 4;
  return {"130 8-bit deconvolution, 2 x 2 x 2 x " + std::to_string(iw) + ", " + std::to_string(k) + " x " +
              std::to_string(k) + ", pad " + std::to_string(pad) + ", stride " + std::to_string(stride) +
              ", output pad " + std::to_string(out_pad),
          130, payload_of(r), {{kIn, in}, {kW, wt}, {kBias, bytes(bias)}}, {o}};
}

std::vector<Row> deconv_column_rows() {
  std::vector<Row> r;
  // Float 3 x 3, pad 1: the padded row is iw + 2 (stride 1), 2 iw + 1 (stride 2).
  for (int iw : {2045, 2046, 4095, 5000, 20000}) r.push_back(deconv_row(iw, 3, 1, 1));
  for (int iw : {1023, 1024, 2047}) r.push_back(deconv_row(iw, 3, 1, 2));
  r.push_back(deconv_row(1500, 4, 0, 2));
  r.push_back(deconv_row(700, 5, 2, 3));
  // A kernel row past the field cannot be cut: refused before any command.
  Row wide_kernel = deconv_row(2, 2048, 0, 1, 1);
  wide_kernel.refused =
      "nodechip_deconv_forward_parallel: a kernel of 2048 columns passes the command's 2047-column field";
  r.push_back(std::move(wide_kernel));
  // 8-bit 3 x 3, pad 1: output rows of iw (stride 1), 2 iw - 1 + output pad (stride 2).
  for (int iw : {4095, 4096, 5000, 20000}) r.push_back(deconv_fix8b_row(iw, 3, 1, 1, 0));
  r.push_back(deconv_fix8b_row(2048, 3, 1, 2, 0));
  r.push_back(deconv_fix8b_row(2048, 3, 1, 2, 1));
  r.push_back(deconv_fix8b_row(3000, 4, 0, 2, 1));
  return r;
}

TEST(WideChannelsApi, DeconvolutionRowsPastTheWidthFieldInColumnPieces) {
  run_rows(deconv_column_rows(), api_cards());
}

// Layers that cut a flat count (the 8-bit activations, dropout, where) or
// plan their own channel pieces (arg max / min) at the channel field's limit
// and past it, and at the 16-bit row and column limits, one piece and
// several. Every row keeps the plain reference's values.
std::vector<uint8_t> spread_bytes(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; i++) v[i] = uint8_t(i * 37 + 11 + i / 4093);
  return v;
}

// 172 sigmoid and 173 tanh (within one step: the engine's function is an
// approximation), 175 square (exact: small integers).
Row act_fix8b_row(int api, int outer, int inner) {
  const std::vector<uint8_t> x = spread_bytes(size_t(outer) * inner);
  const float in_scale = api == 175 ? 1.0f : 0.0625f, out_scale = api == 175 ? 64.0f : 1.0f / 64;
  std::vector<uint8_t> want(x.size());
  for (size_t i = 0; i < x.size(); i++)
    want[i] = api == 175 ? ::zv::ref::fix8b::activation(x[i], [](float v) { return v * v; }, in_scale, out_scale,
                                                        true, false)
              : api == 172 ? ::zv::ref::fix8b::activation(x[i], [](float v) { return 1.0f / (1.0f + std::exp(-v)); },
                                                          in_scale, out_scale, true, true)
                           : ::zv::ref::fix8b::activation(x[i], [](float v) { return std::tanh(v); }, in_scale,
                                                          out_scale, true, true);
  const std::string what = std::to_string(outer) + " x " + std::to_string(inner);
  if (api == 175)
    return {"175 8-bit square, " + what, 175,
            payload_of(zv_api_active_forward_fix8b_t{kIn, kOut, uint32_t(outer), uint32_t(inner), 6, in_scale,
                                                     out_scale, 1, 0, 0}),
            {{kIn, x}}, {{kOut, {}, 0, want}}};
  Output o{kOut, {}, 0, {}};
  o.check_bytes = want.size();
  o.check = [want](const std::vector<uint8_t> &got) -> ::testing::AssertionResult {
    for (size_t i = 0; i < want.size(); i++)
      if (std::abs(int(int8_t(got[i])) - int(int8_t(want[i]))) > 1)
        return ::testing::AssertionFailure() << "byte " << i << ": " << int(int8_t(got[i])) << ", want "
                                             << int(int8_t(want[i]));
    return ::testing::AssertionSuccess();
  };
  return {std::string(api == 172 ? "172 8-bit sigmoid, " : "173 8-bit tanh, ") + what, uint32_t(api),
          payload_of(zv_api_sigmoid_forward_parallel_fix8b_t{kIn, kOut, uint32_t(outer), uint32_t(inner), in_scale,
                                                              out_scale, 1, 1}),
          {{kIn, x}}, {o}};
}

// Dropout of ratio 0.5 over outer x inner, the random values 4 bytes in.
Row dropout_row(int outer, int inner) {
  const size_t total = size_t(outer) * inner;
  const std::vector<float> x = smalls(total, 11, 5);
  std::vector<float> rnd(total + 1);
  for (size_t i = 0; i <= total; i++) rnd[i] = float((i * 7) % 9) / 8.0f;
  std::vector<double> out(total), sel(total);
  for (size_t i = 0; i < total; i++) {
    const bool keep = rnd[i + 1] > 0.5f;
    sel[i] = keep ? 1.0 : 0.0, out[i] = keep ? double(x[i]) * 2.0 : 0.0;
  }
  return {"10 dropout, " + std::to_string(outer) + " x " + std::to_string(inner), 10,
          payload_of(zv_api_dropout_forward_t{kIn, kOut, kV0, kW, 4, 0.5f, uint32_t(outer), uint32_t(inner)}),
          {{kIn, bytes(x)}, {kW, bytes(rnd)}}, {{kOut, out, 0, {}}, {kV0, sel, 0, {}}}};
}

// Where over a float tensor of `shape` (one element in three non-zero): the
// coordinates and their count.
Row where_row(const std::vector<int> &shape) {
  size_t total = 1;
  std::string what;
  for (int d : shape) total *= size_t(d), what += (what.empty() ? "" : " x ") + std::to_string(d);
  std::vector<float> x(total, 0.0f);
  for (size_t i = 0; i < total; i += 3) x[i] = float(i % 7) + 1.0f;
  const std::vector<int32_t> want = ::zv::ref::where(x, shape);
  zv_api_where_t r = {kIn, kOut, kV0, kV1, kV2, int(shape.size()), {0, 0, 0, 0, 0, 0, 0, 0}};
  for (size_t i = 0; i < shape.size(); i++) r.shape[i] = shape[i];
  const int32_t count = int32_t(want.size() / shape.size());
  return {"702 where, " + what, 702, payload_of(r), {{kIn, bytes(x)}},
          {{kOut, {}, 0, bytes(want)}, {kV0, {}, 0, bytes(std::vector<int32_t>{count})}}};
}

// Arg max (method 0) or min (1) along `axis`: float (157, indices as floats)
// and 8-bit (158, 4N signed input, indices as 32-bit integers).
Row arg_row(bool fix8b, int n, int c, int h, int w, int axis, int method) {
  const int dims[4] = {n, c, h, w};
  const size_t total = size_t(n) * c * h * w;
  const std::string what = std::to_string(n) + " x " + std::to_string(c) + " x " + std::to_string(h) + " x " +
                           std::to_string(w) + ", axis " + std::to_string(axis) +
                           (method ? ", minimum" : ", maximum");
  if (!fix8b) {
    const std::vector<float> x = smalls(total, 12, 1000);
    return {"157 arg, " + what, 157, payload_of(zv_api_arg_t{kIn, kV0, kOut, n, c, h, w, axis, method}),
            {{kIn, bytes(x)}}, {{kOut, std::vector<double>(0), 0, bytes(::zv::ref::arg_index(x, dims, axis, method))}}};
  }
  const std::vector<uint8_t> plain = spread_bytes(total);
  std::vector<int> x(plain.begin(), plain.end());
  for (int &v : x) v = int(int8_t(uint8_t(v)));
  const std::vector<float> idx = ::zv::ref::arg_index(x, dims, axis, method, true);
  return {"158 8-bit arg, " + what, 158,
          payload_of(zv_api_arg_fix8b_t{kIn, kV1, kV0, kV2, kOut, kW, 1, n, c, h, w, axis, method}),
          {{kIn, ::zv::ref::to_4n(plain, n, total / size_t(n), 0)}},
          {{kOut, {}, 0, bytes(std::vector<int32_t>(idx.begin(), idx.end()))}}};
}

// The 8-bit reduce (168) of a 4N tensor of zeros and ones, keep_dims 1: sum
// (in scale 1/64, exact), maximum and minimum of signed bytes.
Row reduce_fix8b_row(const std::vector<int> &shape, const std::vector<int> &axes, int method) {
  size_t total = 1;
  std::string what;
  for (int d : shape) total *= size_t(d), what += (what.empty() ? "" : " x ") + std::to_string(d);
  what += ", axes";
  for (int a : axes) what += " " + std::to_string(a);
  std::vector<uint8_t> plain(total);
  for (size_t i = 0; i < total; i++)
    plain[i] = method == 1 ? uint8_t((i * 7 + i / 4093) % 3 == 0) : uint8_t(i * 37 + 11 + i / 4093);
  const float in_scale = method == 1 ? 1.0f / 64 : 1.0f;
  zv_api_reduce_fix8b_t r = {};
  r.input = kIn, r.output = kOut, r.buffer = kW;
  for (size_t i = 0; i < shape.size(); i++) r.shape[i] = shape[i];
  for (size_t i = 0; i < axes.size(); i++) r.axes[i] = axes[i];
  r.dims = int(shape.size()), r.axis_num = int(axes.size()), r.reduce_method = method, r.keep_dims = 1;
  r.is_signed = 1, r.store_mode = FW_STORE_MODE_4N;
  const float one = 1.0f;
  std::memcpy(&r.input_scale, &in_scale, 4);
  std::memcpy(&r.output_scale, &one, 4);
  const int n = shape[0];
  const std::vector<uint8_t> want = ::zv::ref::reduce_fix8b(plain, shape, axes, method, true, in_scale, 1.0f);
  const int items = std::find(axes.begin(), axes.end(), 0) != axes.end() ? 1 : n;
  const size_t out_per = want.size() / size_t(items);
  static const char *const names[] = {"mean", "sum", "maximum", "minimum", "product"};
  return {"168 8-bit reduce " + std::string(names[method]) + ", " + what, 168, payload_of(r),
          {{kIn, ::zv::ref::to_4n(plain, n, total / size_t(n), 0)}},
          {{kOut, {}, 0, ::zv::ref::to_4n(want, items, out_per, 0), items, out_per * 4}}};
}

std::vector<Row> flat_and_arg_field_rows() {
  std::vector<Row> r;
  for (int api : {172, 173, 175}) {
    for (int c : {4095, 4096, 5000}) r.push_back(act_fix8b_row(api, 1, c));
    for (int n : {65535, 65536}) r.push_back(act_fix8b_row(api, n, 1));
    r.push_back(act_fix8b_row(api, 3, 70001));  // several pieces
  }
  for (int c : {4095, 4096, 5000}) r.push_back(dropout_row(2, c));
  r.push_back(dropout_row(65536, 1));
  r.push_back(dropout_row(3, 70001));
  for (const std::vector<int> &s : std::vector<std::vector<int>>{
           {1, 4095}, {1, 4096}, {2, 5000}, {65535}, {65536}, {2, 70001}, {3, 4096, 2}})
    r.push_back(where_row(s));
  for (bool fix8b : {false, true}) {
    for (int c : {4095, 4096, 5000}) {
      r.push_back(arg_row(fix8b, 1, c, 1, 2, 1, 0));  // along the channels
      r.push_back(arg_row(fix8b, 2, c, 2, 3, 3, 1));  // channels kept
    }
    for (int e : {65535, 65536}) {
      r.push_back(arg_row(fix8b, 1, 1, e, 1, 2, 0));
      r.push_back(arg_row(fix8b, 1, 2, 1, e, 3, 1));
      r.push_back(arg_row(fix8b, 1, 1, 2, e, 2, 0));  // columns kept
    }
    r.push_back(arg_row(fix8b, 5, 5000, 3, 4, 1, 1));  // several channel pieces and items
  }
  for (int method : {1, 2, 3}) {
    for (int c : {4095, 4096, 5000}) {
      r.push_back(reduce_fix8b_row({1, c, 1, 2}, {1}, method));  // the channels reduced
      r.push_back(reduce_fix8b_row({1, c, 3}, {2}, method));     // the channels kept
    }
    for (int e : {65535, 65536}) {
      r.push_back(reduce_fix8b_row({1, 2, e}, {2}, method));
      r.push_back(reduce_fix8b_row({1, e, 2}, {1}, method));
      r.push_back(reduce_fix8b_row({1, e, 2}, {2}, method));
    }
    r.push_back(reduce_fix8b_row({5, 5000, 2, 3}, {1, 3}, method));  // several items, two axes
  }
  // The float normalize (48) over the whole item, its rows or columns past the
  // convolution engine's 2,047 (the item fits a slice): each channel's total,
  // then their sum; one channel and several lanes of channels, and within the
  // fields as before.
  for (const auto &d : std::vector<std::array<int, 4>>{
           {1, 2, 1, 3000}, {2, 3, 2100, 1}, {1, 70, 3, 2048}, {1, 1, 1, 40000}, {2, 5, 40, 50}}) {
    const int n = d[0], c = d[1], h = d[2], w = d[3];
    const size_t count = size_t(n) * c * h * w;
    const std::vector<float> x = smalls(count, 18, 3), scale = smalls(size_t(c), 19, 2);
    T4 t(n, c, h, w);
    for (size_t i = 0; i < count; i++) t.v[i] = x[i];
    const T4 want = ref::norm::normalize(t, true, 1e-6f, std::vector<double>(scale.begin(), scale.end()), false);
    r.push_back({"48 normalize over the item of " + std::to_string(n) + " x " + std::to_string(c) + " x " +
                     std::to_string(h) + " x " + std::to_string(w),
                 48, payload_of(zv_api_normalize_forward_t{kIn, kOut, kV0, 1, 0, n, c, h, w, 1e-6f, 1.0f, 0}),
                 {{kIn, bytes(x)}, {kV0, bytes(scale)}}, {{kOut, want.v, 1e-5, {}}}});
  }
  // The 8-bit layer converts its indices in one local plane of at most half
  // the local memory: 70,000 kept columns pass it, refused before any command.
  Row over = arg_row(true, 1, 1, 2, 70000, 2, 0);
  over.refused = "nodechip_arg_dtype_convert: ";
  r.push_back(over);
  r.push_back(arg_row(true, 4000, 1, 1, 64, 0, 0));
  r.push_back(arg_row(true, 6000, 1, 2, 50, 0, 1));
  return r;
}

TEST(WideChannelsApi, FlatCountsAndArgReductionsAtAndPastTheFields) {
  run_rows(flat_and_arg_field_rows(), api_cards());
}


// The convolution APIs' rows and columns at and past their command fields:
// the 8-bit convolution (83), general and three-channel form (its kernel
// rows folded into the channels), under the command's 12-bit width fields
// (input and output rows below 4096 columns), and the float (49, the
// caller's sections), 8-bit and 16-bit (983, the caller's sections)
// convolutions at the 16-bit row field of moves and at the float command's
// 11-bit padded window rows. Every row keeps the plain reference's values.
ref::conv_fix::Conv fix_conv(int n, int ic, int oc, int h, int w, int kh, int kw, int pad_h, int pad_w, int stride) {
  ref::conv_fix::Conv p;
  p.n = n, p.ic = ic, p.oc = oc, p.h = h, p.w = w, p.kh = kh, p.kw = kw, p.stride_h = p.stride_w = stride;
  p.pad_t = p.pad_b = pad_h, p.pad_l = p.pad_r = pad_w, p.bias_mode = 1, p.rshift = 3;
  p.in_sign = p.w_sign = p.b_sign = true;
  return p;
}

std::string fix_conv_text(const ref::conv_fix::Conv &p) {
  return std::to_string(p.n) + " x " + std::to_string(p.ic) + " x " + std::to_string(p.h) + " x " +
         std::to_string(p.w) + " to " + std::to_string(p.oc) + ", " + std::to_string(p.kh) + " x " +
         std::to_string(p.kw) + ", pad " + std::to_string(p.pad_t) + " / " + std::to_string(p.pad_l) + ", stride " +
         std::to_string(p.stride_h);
}

// API 83 (layout 1), or API 983 (16-bit output) with the caller's row
// sections `hsecs`.
Row conv_fix_api_row(const ref::conv_fix::Conv &p, int use_3ic, int hsecs = 0) {
  const FixConvData d = fix_conv_data(p);
  const std::vector<uint8_t> &in = d.in, &wt = d.wt;
  const std::vector<uint16_t> &bias = d.bias;
  const std::vector<uint8_t> records =
      use_3ic ? ref::conv_fix::weight_records_3ic(p, wt, bias, 1) : ref::conv_fix::weight_records(p, wt, bias, 1);
  if (hsecs) {
    zv_api_conv_forward_parallel_fix16b_t r = {};
    r.input_addr = kIn, r.output_addr = kOut, r.weight_addr = kW, r.bias_addr = kBias;
    r.input_n = p.n, r.input_c = p.ic, r.input_h = p.h, r.input_w = p.w, r.groups = 1, r.output_c = p.oc;
    r.kh = p.kh, r.kw = p.kw, r.dh = r.dw = 1, r.pad_h = r.pad_h_after = p.pad_t, r.pad_w = r.pad_w_after = p.pad_l;
    r.stride_h = r.stride_w = p.stride_h, r.using_bias = 1, r.hsecs = hsecs, r.nsecs = 1, r.icsecs = 1;
    r.ocsecs = (p.oc + 63) / 64, r.wsecs = (p.out_w() + 15) / 16, r.weight_layout = 1, r.rshift = p.rshift;
    r.opd0_sign = r.opd1_sign = r.opd2_sign = 1, r.input_mode = 3;
    return {"983 16-bit convolution, " + std::to_string(hsecs) + " row sections, " + fix_conv_text(p), 983,
            payload_of(r), {{kIn, in}, {kW, records}, {kBias, bytes(bias)}},
            {{kOut, {}, 0, ref::conv_fix::conv16(p, in, wt, bias)}}};
  }
  zv_api_conv_forward_parallel_fix8b_t r = {};
  r.input_addr = kIn, r.output_addr = kOut, r.weight_addr = kW, r.bias_addr = kBias;
  r.input_n = p.n, r.input_c = p.ic, r.input_h = p.h, r.input_w = p.w, r.groups = 1, r.output_c = p.oc;
  r.kh = p.kh, r.kw = p.kw, r.dh = r.dw = 1, r.pad_h = r.pad_h_after = p.pad_t, r.pad_w = r.pad_w_after = p.pad_l;
  r.stride_h = r.stride_w = p.stride_h, r.using_bias = 1, r.weight_layout = 1, r.rshift = p.rshift;
  r.opd0_sign = r.opd1_sign = r.opd2_sign = 1, r.use_3ic = use_3ic, r.ins_h = p.ins_h, r.ins_w = p.ins_w;
  return {std::string(use_3ic ? "83 8-bit convolution, three-channel form, " : "83 8-bit convolution, ") +
              fix_conv_text(p) + (p.ins_w ? ", " + std::to_string(p.ins_w) + " zeros between columns" : ""),
          83, payload_of(r), {{kIn, in}, {kW, records}, {kBias, bytes(bias)}},
          {{kOut, {}, 0, ref::conv_fix::conv8(p, in, wt, bias)}}};
}

// 8-bit Winograd weights as the host transformed them: 16 values an output
// and input channel of a group.
std::vector<uint8_t> wino8_u(const ref::conv_fix::Conv &p) {
  std::vector<uint8_t> u(size_t(p.oc) * (p.ic / p.groups) * 16);
  for (size_t i = 0; i < u.size(); i++) u[i] = uint8_t(int((i * 5) % 13) - 6);
  return u;
}

// API 83's Winograd form (3 x 3 windows of stride 1 on weights the host
// transformed, arrangement 1) on the caller's sections. Its command computes
// the items it is given: a last group of four holds no others.
Row wino_api_row(const ref::conv_fix::Conv &p, int hsecs, int nsecs, int ocsecs) {
  const FixConvData d = fix_conv_data(p);
  const std::vector<uint8_t> u = wino8_u(p);
  zv_api_conv_forward_parallel_fix8b_t r = {};
  r.input_addr = kIn, r.output_addr = kOut, r.weight_addr = kW, r.bias_addr = kBias;
  r.input_n = p.n, r.input_c = p.ic, r.input_h = p.h, r.input_w = p.w, r.groups = p.groups, r.output_c = p.oc;
  r.kh = r.kw = 4, r.dh = r.dw = 1, r.pad_h = p.pad_t, r.pad_h_after = p.pad_b, r.pad_w = p.pad_l;
  r.pad_w_after = p.pad_r, r.stride_h = r.stride_w = 1, r.using_bias = p.bias_mode, r.use_winograd = 1;
  r.hsecs = hsecs, r.nsecs = nsecs, r.icsecs = 1, r.ocsecs = ocsecs, r.rshift = p.rshift;
  r.opd0_sign = r.opd1_sign = r.opd2_sign = 1;
  return {"83 8-bit Winograd convolution, sections " + std::to_string(hsecs) + " / " + std::to_string(nsecs) +
              " / " + std::to_string(ocsecs) + ", bias mode " + std::to_string(p.bias_mode) + ", " +
              std::to_string(p.groups) + " groups, " + fix_conv_text(p) + " / " + std::to_string(p.pad_r),
          83, payload_of(r),
          {{kIn, d.in}, {kW, ref::conv_fix::wino_weights(p, u, d.bias, 1)}, {kBias, bytes(d.bias)}},
          {{kOut, {}, 0, ref::conv_fix::wino8(p, d.in, u, d.bias), p.n,
            size_t(p.oc) * (p.h + p.pad_t + p.pad_b - 2) * (p.w + p.pad_l + p.pad_r - 2) * 4}}};
}

ref::conv_fix::Conv wino_conv(int n, int ic, int oc, int groups, int h, int w, int pad_l, int pad_r) {
  ref::conv_fix::Conv p = fix_conv(n, ic, oc, h, w, 3, 3, 1, pad_l, 1);
  p.groups = groups, p.pad_r = pad_r;
  return p;
}

// API 49 (layout 0, bias) with the caller's row sections.
Row conv_api_row(int n, int ic, int oc, int h, int w, int kh, int kw, int pad_h, int pad_w, int hsecs) {
  const FloatConv f = float_conv(n, ic, oc, h, w, kh, kw, pad_h, pad_w);
  const T4 &wt = f.wt;
  // Layout 0: per output channel, the input channels (rounded up to even) of kh x kw taps.
  const int ic_even = (ic + 1) & ~1;
  std::vector<float> packed(size_t(oc) * ic_even * kh * kw, 0.0f);
  for (int o = 0; o < oc; o++)
    for (int i = 0; i < ic; i++)
      for (int t = 0; t < kh * kw; t++)
        packed[(size_t(o) * ic_even + i) * kh * kw + t] = float(wt.v[(size_t(o) * ic + i) * kh * kw + t]);
  const zv_api_conv_forward_parallel_t rec = {kIn, kOut,  kW,    kBias, n, ic, h, w, 1, oc, kh, kw, 1, 1,
                                              pad_h, pad_w, pad_h, pad_w, 1, 1, 1, 0, 0, hsecs, 1, 1, 1};
  return {"49 convolution, " + std::to_string(hsecs) + " row sections, " + std::to_string(n) + " x " +
              std::to_string(ic) + " x " + std::to_string(h) + " x " + std::to_string(w) + " to " +
              std::to_string(oc) + ", " + std::to_string(kh) + " x " + std::to_string(kw) + ", pad " +
              std::to_string(pad_h) + " / " + std::to_string(pad_w),
          49, payload_of(rec),
          {{kIn, bytes(std::vector<float>(f.in.v.begin(), f.in.v.end()))}, {kW, bytes(packed)},
           {kBias, bytes(std::vector<float>(f.bias.begin(), f.bias.end()))}},
          {{kOut, f.want.v, 0, {}}}};
}

// API 49's Winograd form (weights transformed from the 3 x 3 kernel,
// arrangement 1) on the caller's row sections: pads top and bottom 1.
Row float_wino_row(int n, int ic, int oc, int h, int w, int pad_l, int pad_r, int hsecs) {
  ref::conv::Window win;
  win.kh = win.kw = 3, win.pad_t = win.pad_b = 1, win.pad_l = pad_l, win.pad_r = pad_r;
  FloatConv f = float_conv(n, ic, oc, h, w, 3, 3, 1, 0);
  f.want = ref::conv::convolution(f.in, f.wt, f.bias, 1, win);
  const std::vector<float> tw = ref::conv::winograd_weight_table(f.wt, ic, oc, 1);
  const zv_api_conv_forward_parallel_t rec = {kIn, kOut,   kW, kBias, n, ic, h, w, 1, oc,    4, 4, 1, 1,
                                              1,   pad_l, 1,  pad_r, 1, 1,  1, 0, 1, hsecs, 1, 1, 1};
  return {"49 Winograd convolution, " + std::to_string(hsecs) + " row sections, " + std::to_string(n) + " x " +
              std::to_string(ic) + " x " + std::to_string(h) + " x " + std::to_string(w) + " to " +
              std::to_string(oc) + ", pads 1 / " + std::to_string(pad_l) + " / " + std::to_string(pad_r),
          49, payload_of(rec),
          {{kIn, bytes(std::vector<float>(f.in.v.begin(), f.in.v.end()))}, {kW, bytes(tw)},
           {kBias, bytes(std::vector<float>(f.bias.begin(), f.bias.end()))}},
          {{kOut, f.want.v, 1e-5, {}}}};
}

std::vector<Row> conv_api_field_rows() {
  std::vector<Row> r;
  // Columns of the three-channel form: padded rows of 2048 and 2049 (the
  // float command's field, not this one's) and rows of 4094 and 4095
  // columns (the field's limit) are controls that computed before; past the
  // 12-bit field (4096 and more input columns) the form answered 1009 at its
  // first convolution. The general form at 4096 columns: a control.
  for (int w : {2046, 2047, 4094, 4095, 4096, 5000}) r.push_back(conv_fix_api_row(fix_conv(1, 3, 2, 3, w, 3, 3, 0, 1, 1), 1));
  r.push_back(conv_fix_api_row(fix_conv(5, 3, 2, 5, 5000, 3, 2, 0, 0, 2), 1));  // two groups, stride 2
  r.push_back(conv_fix_api_row(fix_conv(1, 3, 70, 4, 4200, 2, 3, 0, 2, 1), 1));  // two lane rows of outputs
  for (int w : {4094, 4096}) r.push_back(conv_fix_api_row(fix_conv(1, 2, 3, 3, w, 3, 3, 1, 1, 1), 0));
  // Rows at the 16-bit row field of moves, controls: 65,535 input rows (the
  // 8-bit handlers take rows below 65,536), and 65,536 for the float layer.
  r.push_back(conv_fix_api_row(fix_conv(1, 1, 1, 65535, 2, 3, 1, 1, 0, 1), 0));
  r.push_back(conv_fix_api_row(fix_conv(1, 3, 1, 65535, 2, 3, 1, 0, 0, 1), 1));
  r.push_back(conv_fix_api_row(fix_conv(1, 1, 1, 65535, 2, 3, 1, 1, 0, 1), 0, 64));
  for (int h : {65535, 65536}) r.push_back(conv_api_row(1, 1, 1, h, 2, 3, 1, 1, 0, 64));
  // The float command's 11-bit padded window: 2047 rows and one past it,
  // in one section as the caller gives.
  for (int h : {2045, 2046}) r.push_back(conv_api_row(1, 2, 2, h, 2, 3, 3, 1, 1, 1));
  // The caller's one section of 65,536 rows does not fit local memory: the
  // layer's own limit, refused before any command.
  Row one_section = conv_api_row(1, 1, 1, 65536, 1, 3, 1, 1, 0, 1);
  one_section.refused = "nodechip_conv_forward_parallel: ";
  r.push_back(one_section);
  r.push_back(conv_fix_api_row(fix_conv(2, 3, 2, 4, 6, 3, 3, 0, 1, 1), 1));  // the card serves on
  // Controls at the column fields: the 16-bit form's rows (its pieces of 16
  // output columns) and the float layer's padded rows of 2047, 2048 and
  // 5002 columns in one section as the caller gives.
  for (int w : {4095, 4096, 5000}) r.push_back(conv_fix_api_row(fix_conv(1, 2, 2, 3, w, 3, 3, 1, 1, 1), 0, 1));
  for (int w : {2045, 2046, 5000}) r.push_back(conv_api_row(1, 2, 2, 3, w, 3, 3, 1, 1, 1));
  // Past the 16-bit field in rows: 65,536 input rows of either 8-bit form
  // and of the 16-bit convolution (refused by the handlers before), and
  // 65,535 and 65,536 columns of both 8-bit forms.
  r.push_back(conv_fix_api_row(fix_conv(1, 1, 1, 65536, 2, 3, 1, 1, 0, 1), 0));
  r.push_back(conv_fix_api_row(fix_conv(1, 3, 1, 65536, 2, 3, 1, 0, 0, 1), 1));
  r.push_back(conv_fix_api_row(fix_conv(1, 1, 1, 65536, 2, 3, 1, 1, 0, 1), 0, 64));
  for (int w : {65535, 65536}) {
    r.push_back(conv_fix_api_row(fix_conv(1, 1, 2, 2, w, 1, 3, 0, 1, 1), 0));
    r.push_back(conv_fix_api_row(fix_conv(1, 3, 2, 2, w, 1, 3, 0, 1, 1), 1));
  }
  // Zeros inserted between columns: 2048 columns with one zero between
  // neighbours are 4095 (the field's limit); 2049 and 3000 pass it (pieces
  // that start between inserted zeros), stride 2 and the three-channel form
  // among them.
  for (int w : {2048, 2049, 3000}) {
    ref::conv_fix::Conv p = fix_conv(1, 2, 3, 3, w, 3, 3, 1, 1, 1);
    p.ins_w = 1;
    r.push_back(conv_fix_api_row(p, 0));
  }
  {
    ref::conv_fix::Conv p = fix_conv(5, 2, 3, 4, 3000, 2, 4, 0, 2, 2);
    p.ins_w = 2;
    r.push_back(conv_fix_api_row(p, 0));
    ref::conv_fix::Conv q = fix_conv(1, 3, 2, 3, 2500, 3, 3, 0, 1, 1);
    q.ins_w = 1;
    r.push_back(conv_fix_api_row(q, 1));
  }
  // The 16-bit convolution holds a slice's input rows at their full width:
  // two buffers of 65,536 columns pass its lane, the layer's own limit,
  // refused before any command.
  Row full_width = conv_fix_api_row(fix_conv(1, 1, 2, 2, 65536, 1, 3, 0, 1, 1), 0, 1);
  full_width.refused = "nodechip_conv_forward_parallel_fix16b: ";
  r.push_back(full_width);
  // The Winograd form on the caller's sections: rows of 4094 and 4095
  // columns fit the command's width fields; 4096 input columns (without
  // pads: two odd pieces of 2047 output columns) and 5000 and more (three
  // pieces) are cut. Several items, groups, batch, row and lane sections,
  // and the bias behind the weights, in one table; 65,535 and 65,536 rows
  // and columns past the 16-bit field.
  for (int w : {4094, 4095, 4096, 5000}) r.push_back(wino_api_row(wino_conv(1, 2, 3, 1, 4, w, 1, 1), 1, 1, 1));
  for (int w : {4097, 4098}) r.push_back(wino_api_row(wino_conv(1, 2, 3, 1, 4, w, 0, 0), 1, 1, 1));
  r.push_back(wino_api_row(wino_conv(5, 4, 6, 2, 8, 5000, 1, 2), 2, 2, 1));
  r.push_back(wino_api_row(wino_conv(1, 2, 70, 1, 4, 9000, 0, 1), 1, 1, 2));
  {
    ref::conv_fix::Conv p = wino_conv(2, 3, 5, 1, 4, 4500, 1, 1);
    p.bias_mode = 2;
    r.push_back(wino_api_row(p, 1, 1, 1));
  }
  for (int h : {65535, 65536}) r.push_back(wino_api_row(wino_conv(1, 1, 1, 1, h, 4, 1, 1), 64, 1, 1));
  r.push_back(wino_api_row(wino_conv(1, 1, 1, 1, 4, 65536, 1, 1), 1, 1, 1));
  // A zero-inserted input past 32 bits: refused before any command.
  {
    Row huge = conv_fix_api_row(fix_conv(1, 1, 1, 2, 2, 3, 1, 1, 0, 1), 0);
    zv_api_conv_forward_parallel_fix8b_t rec;
    std::memcpy(&rec, huge.payload.data(), sizeof rec);
    rec.input_h = 1 << 20, rec.ins_h = 4095;
    huge.payload = payload_of(rec);
    huge.refused = "API 83: the padded input of 4294963203 x 2";
    r.push_back(huge);
  }
  for (int w : {4094, 4095, 4096, 5000}) r.push_back(float_wino_row(1, 2, 3, 4, w, 1, 1, 1));
  r.push_back(float_wino_row(2, 3, 70, 6, 4097, 0, 0, 2));
  r.push_back(wino_api_row(wino_conv(1, 2, 3, 1, 4, 6, 1, 1), 1, 1, 1));  // the card serves on
  return r;
}

TEST(WideChannelsApi, ConvolutionApisAtAndPastTheRowAndColumnFields) { run_rows(conv_api_field_rows(), api_cards()); }


// The float normalize (48) over the whole item at and past the channel field
// (rows that computed before this table: it guards them). The item's rows
// are never cut, so its widest plane at 4096 channels is the one whose three
// copies fit 512 KB a lane (672 columns); one column more is refused before
// any command, its console line naming the layer and its one-section
// condition, and the card serves the next row.
Row normalize_item_row(int n, int c, int h, int w) {
  const size_t count = size_t(n) * c * h * w;
  const std::vector<float> x = smalls(count, 24, 3), scale = smalls(size_t(c), 25, 2);
  T4 t(n, c, h, w);
  for (size_t i = 0; i < count; i++) t.v[i] = x[i];
  const T4 want = ref::norm::normalize(t, true, 1e-6f, std::vector<double>(scale.begin(), scale.end()), false);
  return {"48 normalize over the item of " + std::to_string(n) + " x " + std::to_string(c) + " x " +
              std::to_string(h) + " x " + std::to_string(w),
          48, payload_of(zv_api_normalize_forward_t{kIn, kOut, kV0, 1, 0, n, c, h, w, 1e-6f, 1.0f, 0}),
          {{kIn, bytes(x)}, {kV0, bytes(scale)}}, {{kOut, want.v, 1e-5, {}}}};
}

std::vector<Row> normalize_item_channel_rows() {
  std::vector<Row> r = {normalize_item_row(2, 4095, 1, 3), normalize_item_row(2, 4096, 1, 3),
                        normalize_item_row(1, 4096, 1, 672)};
  Row over = normalize_item_row(1, 4096, 1, 673);
  over.refused = "nodechip_normalize_forward: ";
  r.push_back(over);
  r.push_back(normalize_item_row(3, 5000, 2, 5));  // several items, each in its own slice
  return r;
}

TEST(WideChannelsApi, FloatNormalizeOverTheItemAtAndPastTheChannelField) {
  run_rows(normalize_item_channel_rows(), api_cards());
}


// Winograd convolution layers of networks (3 x 3 windows of stride 1, pads 1,
// bias from the coefficients, arrangement 1 or 2), float and 8-bit, under
// the convolution command's 12-bit width fields. The interpreter plans its
// sections for the whole row; the layer cuts each row into column pieces.
Row network_wino_row(int ic, int oc, int h, int w, int arrangement) {
  const std::string t = std::to_string(ic) + " to " + std::to_string(oc) + " channels of " + std::to_string(h) +
                        " x " + std::to_string(w) + ", arrangement " + std::to_string(arrangement);
  net::ConvParams cp = depthwise_params(ic, 3, 1, 1);
  cp.output_c = uint16_t(oc), cp.groups = 1, cp.use_winograd = uint8_t(arrangement);
  const FloatConv f = float_conv(1, ic, oc, h, w, 3, 3, 1, 1);
  return network_conv_row("111 float Winograd convolution layer, " + t, DSIZE_FP32, cp,
                          {1u, uint32_t(ic), uint32_t(h), uint32_t(w)},
                          bytes(std::vector<float>(f.in.v.begin(), f.in.v.end())),
                          bytes(ref::conv::winograd_weight_table(f.wt, ic, oc, arrangement)),
                          bytes(std::vector<float>(f.bias.begin(), f.bias.end())), {0, f.want.v, 1e-5, {}});
}

Row network_wino_fix8b_row(int ic, int oc, int h, int w, int arrangement) {
  ref::conv_fix::Conv p = wino_conv(1, ic, oc, 1, h, w, 1, 1);
  p.relu = true;
  const FixConvData d = fix_conv_data(p);
  const std::vector<uint8_t> u = wino8_u(p);
  net::ConvParams cp = depthwise_params(ic, 3, 1, 1);
  cp.output_c = uint16_t(oc), cp.groups = 1, cp.use_winograd = uint8_t(arrangement), cp.if_relu = 1;
  cp.fix8b_opt[0] = uint8_t(p.rshift), cp.fix8b_opt[1] = cp.fix8b_opt[2] = cp.fix8b_opt[3] = 1;
  Row r = network_conv_row("111 8-bit Winograd convolution layer, " + std::to_string(ic) + " to " +
                               std::to_string(oc) + " channels of " + std::to_string(h) + " x " + std::to_string(w) +
                               ", arrangement " + std::to_string(arrangement),
                           DSIZE_8, cp, {1u, uint32_t(ic), uint32_t(h), uint32_t(w)}, d.in,
                           ref::conv_fix::wino_weights(p, u, d.bias, arrangement),
                           bytes(ref::conv_fix::wino_biases(p, d.bias, arrangement)),
                           {0, {}, 0, ref::conv_fix::wino8(p, d.in, u, d.bias), p.n,
                            size_t(p.oc) * p.h * p.w * 4});
  return r;
}

std::vector<Row> network_wino_rows() {
  std::vector<Row> r;
  // Rows of 4094 and 4095 columns fit the width fields: controls. The 8-bit
  // layer at 5000 columns answered 1009 before ("hslice > 0": the whole
  // row's split of four output rows left no chunk of rows); 4096 fitted.
  for (int w : {4094, 4095, 4096, 5000}) {
    r.push_back(network_wino_row(2, 3, 3, w, 1));
    r.push_back(network_wino_fix8b_row(2, 3, 4, w, 1));
  }
  r.push_back(network_wino_row(3, 5, 4, 5000, 2));
  r.push_back(network_wino_fix8b_row(3, 5, 4, 5000, 2));
  r.push_back(network_wino_fix8b_row(2, 3, 8, 9000, 1));  // two chunks of rows a piece
  // The 8-bit command computes four output rows at least: three (API 83)
  // are refused before any command, and the card serves on.
  Row short_rows = wino_api_row(wino_conv(1, 2, 3, 1, 3, 8, 1, 1), 1, 1, 1);
  short_rows.refused = "nodechip_winograd_forward_parallel_fix8b: ";
  r.push_back(short_rows);
  r.push_back(network_wino_fix8b_row(2, 3, 4, 8, 1));
  return r;
}

TEST(WideChannelsApi, WinogradConvolutionLayersOfNetworksPastTheWidthField) {
  run_rows(network_wino_rows(), api_cards());
}

}  // namespace
}  // namespace zv::test
