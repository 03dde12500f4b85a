// Local convolution-family layers of compiled networks, run through API 111
// on the three deferred seeds with the race checker and on the ARM image,
// against the plain references of tests/ref/:
// - a deconvolution followed in its group by each layer kind (padded and
//   unpadded convolutions, poolings, an activation, an eltwise), stride 1 and
//   2, float and 8-bit, in one slice and in row slices: every row the later
//   layer needs is computed, the last one included;
// - the caps (relu_upper_limit) of 8-bit depthwise and grouped convolutions,
//   the local layer beside its global twin, and of PReLU.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "api_checks.h"
#include "card.h"
#include "interp/fullnet.h"
#include "local_group_rig.h"
#include "local/eltwise.h"
#include "local_rows_rig.h"
#include "net_writer.h"
#include "net_writer_cnn.h"
#include "ref/conv_fix_ref.h"
#include "ref/conv_ref.h"
#include "ref/deconv_ref.h"

namespace zv::test {
namespace {

// The runner's names: NetCase, Bytes, T4, cr (ref::conv), the card areas.
using namespace rows_rig;
namespace cf = ref::conv_fix;

// Local memory: the input slice at kLocalIn, the deconvolution's output at
// kLocalA, the later layer's at kLocalOut; coefficients from kLocalBuf.
constexpr uint32_t kDeconvW = kLocalBuf, kDeconvB = kLocalBuf + 0x1000, kNextW = kLocalBuf + 0x2000,
                   kNextB = kLocalBuf + 0x3000, kScratch = kLocalBuf + 0x8000;
// And in the coefficient area, at the same offsets from its base.
constexpr uint32_t kCoeffDeconvB = 0x1000, kCoeffNextW = 0x2000, kCoeffNextB = 0x3000;
constexpr uint32_t kDeconvId = 5, kConvertedId = 6;

// ---- A deconvolution and the layer after it ----

enum class Next { ConvPad, ConvPadStride2, ConvUnpadded, MaxPool, MaxPoolStride2, Abs, Eltwise, To8BitConvPad };

const char *next_name(Next k) {
  switch (k) {
    case Next::ConvPad: return "a 3x3 convolution with padding 1";
    case Next::ConvPadStride2: return "a 3x3 convolution with padding 1, stride 2";
    case Next::ConvUnpadded: return "an unpadded 3x3 convolution";
    case Next::MaxPool: return "a 3x3 max pooling with padding 1";
    case Next::MaxPoolStride2: return "a 3x3 max pooling with padding 1, stride 2";
    case Next::Abs: return "an absolute value";
    case Next::Eltwise: return "an eltwise of the output with itself";
    case Next::To8BitConvPad: return "a conversion to 8 bits and an 8-bit 3x3 convolution with padding 1";
  }
  return "?";
}

// A 3x3 deconvolution with padding 1 of stride `s` (output padding s - 1: s x H
// rows), 2 -> 3 channels over 10 x 5, then `next`. Float: quarters and small
// integer weights, every sum exact; 8-bit: unsigned data, weights and biases
// without a shift (every sum inside a byte), then signed weights and biases
// shifted right by 4 for a convolution. Row slices: windows of 8 input rows,
// 4 apart, with 2 rows of padding above and 2 below, so that the last slice's
// window reaches past the input. The convolutions' record takes `cap` (one
// that clamps nothing) and `relu`.
NetCase deconv_chain(bool int8, int s, Next next, bool rows, float cap = 0.0f, bool relu = false) {
  const int N = int8 ? 5 : next == Next::To8BitConvPad ? 4 : 2, IC = 2, OC = 3, H = 10, W = 5;
  const uint32_t ds = int8 ? kInt8 : kFp32;
  NetCase c;
  c.int8 = int8;
  c.shape = {uint32_t(N), IC, H, W};
  c.input = input_of(c.shape, int8, 4);
  if (int8)
    for (size_t i = 0; i < c.input.size(); i++) c.input[i] = uint8_t(i * 7 % 3);
  // Converted to 8 bits: whole numbers, which every rounding keeps.
  const bool to8 = next == Next::To8BitConvPad;
  if (to8) {
    std::vector<float> v(count_of(c.shape));
    for (size_t i = 0; i < v.size(); i++) v[i] = float(int(i * 7 % 5) - 2);
    c.input = bytes_of(v);
  }
  ref::deconv::Params dp;
  dp.kh = dp.kw = 3;
  dp.stride_h = dp.stride_w = s;
  dp.pad_t = dp.pad_b = dp.pad_l = dp.pad_r = 1;
  dp.out_pad_h = dp.out_pad_w = s - 1;
  T4 dw(OC, IC, 3, 3);
  for (size_t i = 0; i < dw.v.size(); i++) dw.v[i] = int8 ? double(i * 5 % 2) : double(int(i % 5) - 2);
  const std::vector<double> db = int8 || to8 ? std::vector<double>{5, 0, 11} : std::vector<double>{0.5, -1, 2};
  const uint32_t dk = put_kernel(c.coeff, 0, kCoeffDeconvB, dw, db, int8);
  deconv_param_t d = {};
  d.output_c = OC, d.input_c = IC, d.groups = 1, d.kw = d.kh = 3, d.dh = d.dw = 1;
  d.pad_h = d.pad_h_after = d.pad_w = d.pad_w_after = 1;
  d.stride_h = d.stride_w = uint8_t(s), d.bias_mode = 1;
  d.output_pad_h = d.output_pad_w = uint8_t(s - 1);
  std::vector<Item> loads = {load_input(ds), coeff_load(0, kDeconvW, OC, dk, int8 ? 2 : 0),
                             coeff_load(kCoeffDeconvB, kDeconvB, OC, 1, int8 ? 1 : 0)};
  const Words deconv =
      layer(DYNAMIC_LAYER_DECONV, ds, record_of(d), {1u << 16 | kDeconvId, kLocalIn, kDeconvW, kDeconvB, kLocalA});
  const T4 y = ref::deconv::deconvolution(tensor_of(c.input, c.shape, int8), dw, db, dp);

  T4 want;
  Words after, convert;
  const uint32_t ids = kDeconvId << 16 | kOutId;
  switch (next) {
    case Next::ConvPad:
    case Next::ConvPadStride2:
    case Next::ConvUnpadded:
    case Next::To8BitConvPad: {
      // 3 -> 2 channels; 8-bit: the unsigned input (signed after the
      // conversion), signed weights and biases, shifted right by 4.
      const int OC2 = 2, shift = 4, pad = next == Next::ConvUnpadded ? 0 : 1;
      cr::Window p;
      p.kh = p.kw = 3;
      p.pad_t = p.pad_b = p.pad_l = p.pad_r = pad;
      p.stride_h = p.stride_w = next == Next::ConvPadStride2 ? 2 : 1;
      T4 w(OC2, OC, 3, 3);
      for (size_t i = 0; i < w.v.size(); i++) w.v[i] = double(int(i * 7 % 5) - 2);
      const std::vector<double> b = int8 || to8 ? std::vector<double>{-9, 30} : std::vector<double>{0.25, -2};
      const bool conv8 = int8 || to8;
      const uint32_t conv_ds = conv8 ? kInt8 : kFp32, conv_in = to8 ? kLocalBuf + 0x4000 : kLocalA;
      const uint32_t k = put_kernel(c.coeff, kCoeffNextW, kCoeffNextB, w, b, conv8);
      conv_param_t r = {};
      r.output_c = OC2, r.input_c = OC, r.output_n = uint32_t(N), r.groups = 1, r.kw = r.kh = 3, r.dh = r.dw = 1;
      r.pad_h = r.pad_h_after = r.pad_w = r.pad_w_after = uint8_t(pad);
      r.stride_h = r.stride_w = uint8_t(p.stride_h), r.bias_mode = 1, r.second_output_id = kOutId;
      r.if_relu = relu, r.relu_upper_limit = cap;
      if (conv8) r.fix8b_opt[0] = shift, r.fix8b_opt[1] = to8, r.fix8b_opt[2] = 1, r.fix8b_opt[3] = 1;
      loads.push_back(coeff_load(kCoeffNextW, kNextW, OC2, k, conv8 ? 2 : 0));
      loads.push_back(coeff_load(kCoeffNextB, kNextB, OC2, 1, conv8 ? 1 : 0));
      if (to8) {
        // Signed 8 bits (to_type 2) of the deconvolution's output, beside it.
        convert = layer(DYNAMIC_LAYER_DTYPE_CONVERT, kFp32, dtype_convert_record(0, 2),
                        {kDeconvId, kLocalA, kConvertedId, conv_in, kScratch});
      }
      after = layer(DYNAMIC_LAYER_CONV, conv_ds, record_of(r),
                    {(to8 ? kConvertedId : kDeconvId) << 16 | kOutId, conv_in, kNextW, kNextB, kLocalOut});
      want = cr::convolution(y, w, b, 1, p);
      for (double &v : want.v) v = conv8 ? double(cr::finish(int64_t(v), shift, relu, 8, !relu)) : relu ? std::max(v, 0.0) : v;
      break;
    }
    case Next::MaxPool:
    case Next::MaxPoolStride2: {
      cr::Window p;
      p.kh = p.kw = 3;
      p.pad_t = p.pad_b = p.pad_l = p.pad_r = 1;
      p.stride_h = p.stride_w = next == Next::MaxPoolStride2 ? 2 : 1;
      pool_param_t r = {};
      r.c = uint32_t(OC), r.kh = r.kw = 3;
      r.pad_h = r.pad_h_after = r.pad_w = r.pad_w_after = 1;
      r.stride_h = r.stride_w = uint8_t(p.stride_h);
      after = layer(DYNAMIC_LAYER_POOLING, ds, record_of(r), {ids, kLocalA, kLocalOut});
      want = cr::pool(y, p, true);
      break;
    }
    case Next::Abs:
      after = layer(DYNAMIC_LAYER_ACTIVE, ds, record<active_param_t>([](auto &r) { r.active_type = ACTIVE_ABS; }),
                    {ids, kLocalA, kLocalOut});
      want = y;
      for (double &v : want.v) v = v < 0 ? -v : v;
      break;
    case Next::Eltwise: {
      // Float: y - y / 2; 8-bit: y + y (multipliers 1, unsigned, no shift).
      eltwise_param_t r = {};
      r.op = 1, r.input_num = 2;
      const float a = 1.0f, b = -0.5f;
      uint32_t ab, bb;
      std::memcpy(&ab, &a, 4), std::memcpy(&bb, &b, 4);
      std::vector<uint32_t> words = int8 ? std::vector<uint32_t>{kDeconvId, 1, kLocalA, kDeconvId, 1, kLocalA}
                                         : std::vector<uint32_t>{kDeconvId, ab, kLocalA, kDeconvId, bb, kLocalA};
      words.insert(words.end(), {kOutId, kLocalOut});
      if (int8) words.push_back(kScratch);
      after = layer(DYNAMIC_LAYER_ELTWISE, ds, record_of(r), words);
      want = y;
      for (double &v : want.v) v = int8 ? 2 * v : v / 2;
      break;
    }
  }
  c.group.inputs = {1};
  c.group.n_slice = uint32_t(N);
  std::vector<Item> layers = {{0, deconv}};
  if (to8) layers.push_back({0, convert});
  layers.push_back({0, after});
  const uint32_t out_ds = to8 ? kInt8 : ds;
  c.group.steps = {{{}, loads}, {layers, {}}, {{}, {{0, move(ST_OUTPUT_NEURON, st_output(kLocalOut, kOutId, out_ds))}}}};
  c.int8_out = to8 || int8;
  c.want = out_bytes(want, to8 || int8);
  c.out_shape = {uint32_t(want.n), uint32_t(want.c), uint32_t(want.h), uint32_t(want.w)};
  c.what = std::string(int8 ? "8-bit" : "float") + " deconvolution of stride " + std::to_string(s) + ", then " +
           next_name(next);
  if (rows) {
    cut_rows(c.group, 4, 5, 1, 2, 2);
    c.what += ", in row slices";
  }
  return c;
}

TEST(LocalCnnCtrl, DeconvolutionThenEachLayerKindInRowSlices) {
  // Before, the deconvolution's last slice registered a window ending at its
  // output's last row: a padded convolution after it took no bottom padding
  // and never computed its own last row.
  const Next kinds[] = {Next::ConvPad, Next::ConvPadStride2, Next::ConvUnpadded, Next::MaxPool,
                        Next::MaxPoolStride2, Next::Abs,  Next::Eltwise, Next::To8BitConvPad};
  std::vector<NetCase> cases;
  for (bool int8 : {false, true})
    for (int s : {1, 2})
      for (Next k : kinds) {
        if (int8 && (k == Next::Abs || k == Next::To8BitConvPad)) continue;  // from float data
        cases.push_back(deconv_chain(int8, s, k, false));
        cases.push_back(deconv_chain(int8, s, k, true));
      }
  run_cases(cases);
}

TEST(LocalCnnCtrl, CapsOutsideTheIntRangeClampNothingAndANaNCapIsRefused) {
  // A float and an 8-bit convolution after a deconvolution, the ReLU on and
  // off: a cap beyond the int range or infinite clamps nothing, one at or
  // below 0 is none; a NaN cap is refused (1009) before the output is
  // written. Before, the cap went straight to an int: undefined (the
  // sanitizer build stopped), and on the ARM a float cap of 2^31 - 1.
  std::vector<NetCase> cases;
  std::vector<std::pair<NetCase, const char *>> refused;
  for (bool int8 : {false, true})
    for (bool relu : {false, true}) {
      for (float cap : {1e10f, -1e10f, 3e9f, INFINITY, -INFINITY}) {
        NetCase c = deconv_chain(int8, 1, Next::ConvPad, int8 && relu, cap, relu);
        c.what += std::string(relu ? ", ReLU" : ", no ReLU") + ", cap " + std::to_string(cap);
        cases.push_back(c);
      }
      NetCase c = deconv_chain(int8, 1, Next::ConvPad, false, NAN, relu);
      c.what += relu ? ", ReLU, cap NaN" : ", no ReLU, cap NaN";
      refused.push_back({c, "dynamic_conv_layer_ctrl"});
    }
  run_cases(cases);
  expect_refused(refused);
}

// ---- 8-bit caps, local and global ----

struct CapCase {
  const char *what;
  cf::Conv p;
  bool bites = true;  // some results lie above the cap before the clamp
};

cf::Conv capped(int c, int groups, bool relu, int upper) {
  cf::Conv p;
  p.n = 5, p.ic = p.oc = c, p.groups = groups, p.h = 6, p.w = 5, p.kh = p.kw = 3;
  p.pad_t = p.pad_b = p.pad_l = p.pad_r = 1;
  p.bias_mode = 1, p.rshift = 2, p.in_sign = p.w_sign = p.b_sign = true;
  p.relu = relu, p.upper = upper;
  return p;
}

struct CapRun {
  Bytes in4, wt, want4;
  std::vector<uint16_t> bias;
};

CapRun cap_run(const cf::Conv &p) {
  CapRun r;
  r.in4.resize(size_t(p.groups4()) * p.ic * p.h * p.w * 4);
  for (size_t i = 0; i < r.in4.size(); i++) r.in4[i] = uint8_t(i * 37 + (i >> 5) * 11 + 3);
  r.wt.resize(size_t(p.oc) * (p.ic / p.groups) * p.kh * p.kw);
  for (size_t i = 0; i < r.wt.size(); i++) r.wt[i] = uint8_t(int((i * 7) % 23) - 11);
  for (int o = 0; o < p.oc; o++) r.bias.push_back(uint16_t(int16_t(o * 131 % 601 - 300)));
  r.want4 = cf::conv8(p, r.in4, r.wt, r.bias);
  return r;
}

// The items of a 4N tensor one after another (1N).
Bytes items_of(const Bytes &b4, int n, int c, int h, int w) {
  Bytes b(size_t(n) * c * h * w);
  for (int i = 0; i < n; i++)
    for (int ch = 0; ch < c; ch++)
      for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) b[((size_t(i) * c + ch) * h + y) * w + x] = b4[cf::at4n(i, ch, y, x, c, h, w)];
  return b;
}

// The layer in a local group: depthwise weights a channel's nine bytes in its
// lane, grouped ones each output channel's record of four input channels a
// tap; 16-bit biases in the output channels' lanes.
NetCase local_cap_case(const CapCase &k, const CapRun &r) {
  const cf::Conv &p = k.p;
  const bool depthwise = p.groups == p.ic && p.groups == p.oc;
  NetCase c;
  c.what = k.what;
  c.int8 = true;
  c.shape = {uint32_t(p.n), uint32_t(p.ic), uint32_t(p.h), uint32_t(p.w)};
  c.input = items_of(r.in4, p.n, p.ic, p.h, p.w);
  const Bytes recs = depthwise ? r.wt : cf::weight_records(p, r.wt, r.bias, 0);
  put_bytes(c.coeff, 0, recs);
  Bytes bias(2 * r.bias.size());
  std::memcpy(bias.data(), r.bias.data(), bias.size());
  put_bytes(c.coeff, kCoeffDeconvB, bias);
  conv_param_t rec = {};
  rec.output_c = uint16_t(p.oc), rec.input_c = uint16_t(p.ic), rec.output_n = uint32_t(p.n);
  rec.groups = uint32_t(p.groups), rec.kw = rec.kh = 3, rec.dh = rec.dw = 1;
  rec.pad_h = rec.pad_h_after = rec.pad_w = rec.pad_w_after = 1;
  rec.stride_h = rec.stride_w = 1, rec.bias_mode = 1, rec.if_relu = p.relu;
  rec.relu_upper_limit = float(p.upper), rec.second_output_id = kOutId;
  rec.fix8b_opt[0] = uint8_t(p.rshift), rec.fix8b_opt[1] = p.in_sign, rec.fix8b_opt[2] = p.w_sign,
  rec.fix8b_opt[3] = p.b_sign;
  const uint32_t per_lane = uint32_t(recs.size() / size_t(p.oc));
  c.group.inputs = {1};
  c.group.n_slice = uint32_t(p.n);
  c.group.steps = {{{},
                    {load_input(kInt8), coeff_load(0, kDeconvW, uint32_t(p.oc), per_lane, 2),
                     coeff_load(kCoeffDeconvB, kDeconvB, uint32_t(p.oc), 1, 1)}},
                   {{{0, layer(DYNAMIC_LAYER_CONV, kInt8, record_of(rec),
                              {1u << 16 | kOutId, kLocalIn, kDeconvW, kDeconvB, kLocalOut})}},
                    {}},
                   {{}, {{0, move(ST_OUTPUT_NEURON, st_output(kLocalOut, kOutId, kInt8))}}}};
  c.want = items_of(r.want4, p.n, p.oc, p.out_h(), p.out_w());
  c.out_shape = {uint32_t(p.n), uint32_t(p.oc), uint32_t(p.out_h()), uint32_t(p.out_w())};
  return c;
}

// The layer as a global group, 4N in and out.
Bytes run_global(host::Card &card, const cf::Conv &p, const CapRun &r) {
  constexpr uint64_t kWeightOff = 0x1000, kBiasOff = 0x200000;
  ConvParams cp;
  cp.input_c = uint16_t(p.ic), cp.output_c = uint16_t(p.oc), cp.groups = uint32_t(p.groups);
  cp.kh = cp.kw = 3, cp.pad_h = cp.pad_h_after = cp.pad_w = cp.pad_w_after = 1;
  cp.bias_mode = 1, cp.if_relu = p.relu, cp.relu_upper_limit = float(p.upper);
  cp.fix8b_opt[0] = uint8_t(p.rshift), cp.fix8b_opt[1] = p.in_sign, cp.fix8b_opt[2] = p.w_sign,
  cp.fix8b_opt[3] = p.b_sign;
  const Bytes recs = cf::weight_records(p, r.wt, r.bias, 1);
  const Words refs = Words().append(net_io_ref(1)).dword(kWeightOff).dword(kBiasOff).append(net_io_ref(kOutId));
  const Words desc = description({1}, {kOutId}, {global_group({1}, {}, layer(DYNAMIC_LAYER_CONV, kInt8, conv_record(cp),
                                                                               refs, FW_STORE_MODE_4N, FW_STORE_MODE_4N))});
  card.write(kIn, r.in4.data(), r.in4.size());
  card.write(kCoeff + kWeightOff, recs.data(), recs.size());
  card.write(kCoeff + kBiasOff, r.bias.data(), r.bias.size() * 2);
  card.write(kDesc, desc.raw().data(), desc.raw().size());
  const Bytes unset(r.want4.size(), 0xee);
  card.write(kOut, unset.data(), unset.size());
  RunMessage m;
  m.inputs = {IoInput{kIn, 0, kInt8, {uint32_t(p.n), uint32_t(p.ic), uint32_t(p.h), uint32_t(p.w)}, 0}};
  use_one_output_run(m, desc);
  const auto a = card.send(111, run_payload(m));
  EXPECT_TRUE(AnswerOk(card, a));
  if (!a || a->result != 0) return {};
  return card.read(kOut, r.want4.size());
}

TEST(LocalCnnCtrl, CapsOf8BitDepthwiseAndGroupedConvolutionsAsTheGlobalLayer) {
  // Before, the local depthwise layer ignored its cap (the pooling engine
  // has none) and the local grouped one refused it.
  const CapCase cases[] = {
      {"depthwise, ReLU capped at 40", capped(3, 3, true, 40)},
      {"depthwise, signed results capped at 20", capped(3, 3, false, 20)},
      {"depthwise over 70 channels (two lane rows), ReLU capped at 6", capped(70, 70, true, 6)},
      {"2 groups of 2 channels, ReLU capped at 30", capped(4, 2, true, 30)},
      {"2 groups of 2 channels, signed results capped at 9", capped(4, 2, false, 9)},
      {"depthwise, signed results capped at 200, above every byte", capped(3, 3, false, 200), false},
      {"2 groups of 2 channels, ReLU capped at 300, above every byte", capped(4, 2, true, 300), false},
  };
  std::vector<NetCase> local;
  std::vector<CapRun> runs;
  for (const CapCase &k : cases) {
    runs.push_back(cap_run(k.p));
    local.push_back(local_cap_case(k, runs.back()));
    cf::Conv open = k.p;
    open.upper = 0;
    const Bytes uncapped = cf::conv8(open, runs.back().in4, runs.back().wt, runs.back().bias);
    if (k.bites)
      EXPECT_NE(uncapped, runs.back().want4) << k.what;
    else
      EXPECT_EQ(uncapped, runs.back().want4) << k.what;
  }
  run_cases(local);
  for_each_api_card([&](host::Card &card) {
    for (size_t i = 0; i < std::size(cases); i++) {
      SCOPED_TRACE(cases[i].what);
      EXPECT_EQ(run_global(card, cases[i].p, runs[i]), runs[i].want4);
    }
  });
}

// A PReLU of a float slice: slope -0.5 shared, or per channel, capped at 3.
NetCase prelu_cap_case(bool shared) {
  const uint32_t N = 2, C = 3, H = 4, W = 5;
  NetCase c;
  c.shape = {N, C, H, W};
  c.input = input_of(c.shape, false, 6);
  const std::vector<float> slopes = shared ? std::vector<float>{-0.5f} : std::vector<float>{-0.5f, 0.25f, -2.0f};
  prelu_param_t r = {};
  r.channel_shared = shared;
  float s0 = slopes[0];
  if (shared) std::memcpy(&r.shared_slope, &s0, 4);
  r.relu_upper_limit = 3.0f;
  std::vector<Item> loads = {load_input(kFp32)};
  std::vector<uint32_t> words = {1u << 16 | kOutId, kLocalIn};
  if (!shared) {
    put_floats(c.coeff, 0, slopes);
    loads.push_back(coeff_load(0, kNextW, C, 1, 0));
    words.push_back(kNextW);
  }
  words.insert(words.end(), {kLocalOut, kScratch});
  c.group.inputs = {1};
  c.group.n_slice = N;
  c.group.steps = {{{}, loads},
                   {{{0, layer(DYNAMIC_LAYER_PRELU, kFp32, record_of(r), words)}}, {}},
                   {{}, {{0, move(ST_OUTPUT_NEURON, st_output(kLocalOut, kOutId, kFp32))}}}};
  T4 want = tensor_of(c.input, c.shape, false);
  for (size_t i = 0; i < want.v.size(); i++) {
    double &v = want.v[i];
    const float slope = slopes[shared ? 0 : (i / (H * W)) % C];
    v = std::min(v > 0 ? v : v * slope, 3.0);
  }
  c.want = out_bytes(want, false);
  c.out_shape = c.shape;
  c.what = shared ? "PReLU of a shared slope -0.5, capped at 3" : "PReLU of a slope a channel, capped at 3";
  return c;
}

TEST(LocalCaps, FloatPReluCapsBothSides) {
  // Before, only a shared slope of 0 (a ReLU) took the cap.
  run_cases({prelu_cap_case(true), prelu_cap_case(false)});
}

TEST(LocalCaps, An8BitPReluWithACapIsRefusedAsByTheGlobalLayer) {
  // The 8-bit kernel has no cap; before, it was left out and the group
  // answered 0.
  NetCase c;
  c.what = "8-bit PReLU of a shared slope 2, capped at 5";
  c.int8 = true;
  c.shape = {4, 3, 4, 5};
  c.input = input_of(c.shape, true, 7);
  prelu_param_t r = {};
  r.channel_shared = 1;
  const float slope = 2.0f;
  std::memcpy(&r.shared_slope, &slope, 4);
  r.relu_upper_limit = 5.0f;
  c.group.inputs = {1};
  c.group.n_slice = 4;
  c.group.steps = {{{}, {load_input(kInt8)}},
                   {{{0, layer(DYNAMIC_LAYER_PRELU, kInt8, record_of(r), {1u << 16 | kOutId, kLocalIn, kLocalOut, kScratch})}},
                    {}},
                   {{}, {{0, move(ST_OUTPUT_NEURON, st_output(kLocalOut, kOutId, kInt8))}}}};
  c.want = Bytes(count_of(c.shape));
  c.out_shape = c.shape;
  expect_refused({{c, "dynamic_prelu_layer_ctrl"}});
}

// ---- Float depthwise convolutions with a dilation ----

// Where the dilated depthwise convolution's output lies.
enum class DwOut { Apart, OverDeadSlice };

// A float 3x3 depthwise convolution of 4 channels over 2 x 12 x 7, dilation
// (dh, dw), paddings dh and dw (the output keeps the input's extents), bias
// on; its scratch at the buffer word. `out`: the output apart, or over the
// slice of an absolute value of the input whose only reader (a second
// absolute value, the convolution's input) ran before it. Row slices: 4
// output rows a slice (three slices).
NetCase dilated_depthwise(int dh, int dw, DwOut out, bool rows) {
  const int N = 2, C = 4, H = 12, W = 7;
  NetCase c;
  c.shape = {uint32_t(N), uint32_t(C), uint32_t(H), uint32_t(W)};
  c.input = input_of(c.shape, false, 3);
  cr::Window p;
  p.kh = p.kw = 3, p.dh = dh, p.dw = dw;
  p.pad_t = p.pad_b = dh, p.pad_l = p.pad_r = dw;
  T4 w(C, 1, 3, 3);
  for (size_t i = 0; i < w.v.size(); i++) w.v[i] = double(int(i * 5 % 7) - 3) * 0.5;
  const std::vector<double> b = {0.25, -1, 2, 0.5};
  // A channel's nine weights in its lane, its bias in the next area.
  for (int o = 0; o < C; o++)
    for (int t = 0; t < 9; t++) put_floats(c.coeff, 4 * (o * 9 + t), {float(w.at(o, 0, t / 3, t % 3))});
  for (int o = 0; o < C; o++) put_floats(c.coeff, kCoeffNextB + 4 * o, {float(b[o])});
  conv_param_t r = {};
  r.output_c = r.input_c = uint16_t(C), r.output_n = uint32_t(N), r.groups = uint32_t(C), r.kw = r.kh = 3;
  r.dh = uint8_t(dh), r.dw = uint8_t(dw), r.pad_h = r.pad_h_after = uint8_t(dh), r.pad_w = r.pad_w_after = uint8_t(dw);
  r.stride_h = r.stride_w = 1, r.bias_mode = 1;
  const std::vector<Item> loads = {load_input(kFp32), coeff_load(0, kNextW, C, 9, 0),
                                   coeff_load(kCoeffNextB, kNextB, C, 1, 0)};
  const auto abs_layer = [](uint32_t ids, uint32_t in, uint32_t to) {
    return layer(DYNAMIC_LAYER_ACTIVE, kFp32, record<active_param_t>([](auto &a) { a.active_type = ACTIVE_ABS; }),
                 {ids, in, to});
  };
  T4 x = tensor_of(c.input, c.shape, false);
  std::vector<Item> layers;
  uint32_t conv_in_id = 1, conv_in = kLocalIn, conv_out = kLocalOut;
  if (out == DwOut::OverDeadSlice) {
    // |x| into A, then |(|x|)| into B: the convolution reads B, its output
    // over A, whose only reader ran before it.
    layers.push_back({0, abs_layer(1u << 16 | 5, kLocalIn, kLocalA)});
    layers.push_back({0, abs_layer(5u << 16 | 6, kLocalA, kLocalBuf + 0x4000)});
    conv_in_id = 6, conv_in = kLocalBuf + 0x4000, conv_out = kLocalA;
    for (double &v : x.v) v = std::fabs(v);
  }
  layers.push_back({0, layer(DYNAMIC_LAYER_CONV, kFp32, record_of(r),
                             {conv_in_id << 16 | kOutId, conv_in, kNextW, kNextB, conv_out, kScratch})});
  c.group.inputs = {1};
  c.group.n_slice = uint32_t(N);
  c.group.steps = {{{}, loads}, {layers, {}}, {{}, {{0, move(ST_OUTPUT_NEURON, st_output(conv_out, kOutId, kFp32))}}}};
  const T4 want = cr::depthwise(x, w, b, p);
  c.want = out_bytes(want, false);
  c.out_shape = {uint32_t(want.n), uint32_t(want.c), uint32_t(want.h), uint32_t(want.w)};
  c.tol = 1e-6;
  const char *where[] = {"apart", "over a dead slice"};
  c.what = "a float depthwise convolution of dilation (" + std::to_string(dh) + ", " + std::to_string(dw) +
           "), its output " + where[int(out)];
  if (rows) {
    cut_rows(c.group, 4, 2 * dh + 1, 1, uint32_t(dh), uint32_t(dh));
    c.what += ", in three row slices";
  }
  return c;
}

// Every layout computes what the plain reference gives (the kernel clears
// its output with a fill before it adds the taps: it reads nothing there).
TEST(LocalCnnCtrl, DilatedFloatDepthwiseConvolutionsInEveryLayout) {
  std::vector<NetCase> cases;
  for (const auto &[dh, dw] : {std::pair{2, 2}, std::pair{2, 1}, std::pair{1, 3}})
    for (const DwOut out : {DwOut::Apart, DwOut::OverDeadSlice})
      for (const bool rows : {false, true}) cases.push_back(dilated_depthwise(dh, dw, out, rows));
  run_cases(cases);
}

}  // namespace
}  // namespace zv::test
