// 8-bit depthwise layers of compiled networks (grouped 8-bit convolutions
// with groups == input_c == output_c): the plan and the choice of the
// depthwise frame by tables; whole layers through API 111 bit-exact against
// the plain reference on three deferred seeds with the race checker and on
// the ARM image; and the same bytes as the grouped convolution (API 83, the
// path such layers took one channel at a time) over a sweep of shapes. Also
// the 8-bit pooling of such networks, whose small planes now share a slice.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api_checks.h"
#include "card.h"
#include "fw_test.h"
#include "interp/fullnet.h"
#include "layers/conv/conv_fix8b.h"
#include "layers/conv/depthwise_fix.h"
#include "layers/pool/pooling_fix8b.h"
#include "net_writer_cnn.h"
#include "ref/conv_fix_ref.h"
#include "ref/pool_ref.h"

namespace zv::test {
namespace {

using namespace net;
using namespace net::card_areas;
using ref::conv_fix::Conv;

constexpr uint32_t kInt8 = 2;
// Offsets within the coefficient area where the layer's weight records and biases are written; the
// network references them and the grouped convolution receives kCoeff plus the same offsets, so
// both paths read identical bytes.
constexpr uint64_t kWeightOff = 0x1000, kBiasOff = 0x200000;

// ---- Plans ----

TEST(GlbCnnDwFix8bPlan, EveryLaneRowThatFitsInOneSlice) {
  // Each case gives a depthwise shape and the plan fields expected for it: channels per slice,
  // rows per slice and the bias offset.
  struct {
    const char *what;
    int c, h, w, k, pad, stride;
    int c_step, h_step;
    u32 bias_offset;
  } cases[] = {
      // 8-bit depthwise API's plan: 64 channels a slice; here all of them.
      {"256 channels of 7 x 7: one slice of four lane rows", 256, 7, 7, 3, 1, 1, 256, 7, 36},
      {"200 channels of 14 x 14, stride 2", 200, 14, 14, 3, 1, 2, 256, 14, 36},
      {"65 channels of 112 x 112: two lane rows fit the 128 KB buffers", 65, 112, 112, 3, 1, 1, 128, 112, 20},
      {"130 channels of 112 x 112: two lane rows a slice", 130, 112, 112, 3, 1, 1, 128, 112, 20},
      {"8 channels of 112 x 112", 8, 112, 112, 3, 1, 1, 64, 112, 12},
      {"a plane larger than a buffer: one lane row, rows per slice", 2, 300, 300, 3, 1, 1, 64, 105, 12},
      {"5 x 5 kernel over 4096 small planes: as many lane rows as a weight set holds", 4096, 2, 2, 5, 2, 1, 4096,
       2, 1600},
  };
  // The kernel is square with equal padding on all four sides and no dilation, and a single stride
  // serves both axes.
  for (const auto &k : cases) {
    dw_fix8b_plan_t p;
    const conv_window_t w = conv_window_of(k.k, k.k, 1, 1, k.pad, k.pad, k.pad, k.pad, k.stride, k.stride);
    dw_fix8b_grouped_plan_of(&p, k.c, k.h, k.w, &w);
    EXPECT_EQ(p.c_step, k.c_step) << k.what;
    EXPECT_EQ(p.h_step, k.h_step) << k.what;
    EXPECT_EQ(p.bias_offset, k.bias_offset) << k.what;
    EXPECT_EQ(p.end, 0x70000u + k.bias_offset + 2u * u32(k.c_step / 64)) << k.what;
    EXPECT_LE(p.end, 0x80000u) << k.what;
  }
}

// Each case ends in the expected answer of dw_fix8b_grouped_fits: 1 where the depthwise frame
// takes the layer, 0 where the layer stays with the grouped convolution.
TEST(GlbCnnDwFix8bPlan, WhichLayersTheDepthwiseFrameTakes) {
  struct {
    const char *what;
    int c, h, w, kh, kw, dh, dw, pt, pb, pl, pr, sh, sw;
    int fits;
  } cases[] = {
      {"3x3, padding 1", 64, 14, 14, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1},
      {"uneven padding, stride 2", 200, 9, 11, 3, 3, 1, 1, 0, 1, 1, 0, 2, 2, 1},
      {"pads beyond the command's 15 (a zero border)", 3, 4, 4, 3, 3, 1, 1, 16, 16, 17, 2, 1, 1, 1},
      {"dilation 2: the grouped convolution", 64, 14, 14, 3, 3, 2, 1, 2, 2, 1, 1, 1, 1, 0},
      {"dilation 2 in w", 64, 14, 14, 3, 3, 1, 2, 1, 1, 2, 2, 1, 1, 0},
      {"a padded width past 2047", 2, 4, 2040, 3, 3, 1, 1, 1, 1, 4, 4, 1, 1, 0},
      {"a kernel of more taps than a weight move's row", 2, 300, 300, 256, 256, 1, 1, 0, 0, 0, 0, 1, 1, 0},
      {"a window wider than the padded input", 2, 4, 4, 3, 7, 1, 1, 0, 0, 1, 1, 1, 1, 0},
  };
  for (const auto &k : cases) {
    // -1 is neither answer, so a check that never ran cannot pass by accident.
    int got = -1;
    FirmwareRig rig;
    // The check runs inside a FirmwareRig, and ran_clean must hold for that run before its answer
    // is compared.
    ASSERT_TRUE(ran_clean(rig.run([&] {
      got = dw_fix8b_grouped_fits(k.c, k.h, k.w, k.kh, k.kw, k.dh, k.dw, k.pt, k.pb, k.pl, k.pr, k.sh, k.sw);
    })));
    EXPECT_EQ(got, k.fits) << k.what;
  }
}

// ---- Whole layers ----

struct DwCase {
  std::string what;
  // Every case builds its Conv through D, which makes ic, oc and groups equal.
  Conv p;  // groups = ic = oc
};

// Sets a square k x k kernel with one stride for both axes and four separate pads. Dilation, bias
// mode, shift, signs and ReLU keep the Conv defaults until a caller overrides them.
Conv D(int n, int c, int h, int w, int k, int stride, int pt, int pb, int pl, int pr) {
  Conv p;
  p.n = n, p.ic = p.oc = p.groups = c, p.h = h, p.w = w, p.kh = p.kw = k, p.stride_h = p.stride_w = stride;
  p.pad_t = pt, p.pad_b = pb, p.pad_l = pl, p.pad_r = pr;
  return p;
}

// The bytes follow no short repeat. For salt 0, byte 0 is 5 and byte 128 is (4736 + 11 + 5) mod
// 256 = 144, because the i >> 7 term moves the pattern on every 128 bytes.
std::vector<uint8_t> pattern_bytes(size_t n, unsigned salt) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; i++) v[i] = uint8_t(i * 37 + (i >> 7) * 11 + salt * 13 + 5);
  return v;
}

// Weights of a few bits (sums that the shift and saturation both reach), biases
// of both signs.
std::vector<uint8_t> weights_of(const Conv &p, unsigned salt) {
  std::vector<uint8_t> w(size_t(p.oc) * (p.ic / p.groups) * p.kh * p.kw);
  // Values run from -11 to 11 and are stored as two's-complement bytes. With salt 0, index 0 gives
  // -11, stored as 245.
  for (size_t i = 0; i < w.size(); i++) w[i] = uint8_t(int((i * 7 + salt) % 23) - 11);
  return w;
}
std::vector<uint16_t> biases_of(const Conv &p, unsigned salt) {
  std::vector<uint16_t> b(size_t(p.oc));
  // Values run from -600 to 600 as 16-bit two's complement. With salt 0, bias 0 is -600, stored as
  // 64936.
  for (size_t i = 0; i < b.size(); i++) b[i] = uint16_t(int((i * 131 + salt * 17) % 1201) - 600);
  return b;
}

// Copies a Conv into the network's ConvParams record. The narrowing casts hold only while pads,
// strides and dilations fit in a byte; the largest pad used here is 17. fix8b_opt carries, in
// order, the right shift and the input, weight and bias signs.
ConvParams record_params(const Conv &p) {
  ConvParams cp;
  cp.input_c = uint16_t(p.ic), cp.output_c = uint16_t(p.oc), cp.groups = uint32_t(p.groups);
  cp.kh = uint16_t(p.kh), cp.kw = uint16_t(p.kw), cp.dh = uint8_t(p.dh), cp.dw = uint8_t(p.dw);
  cp.pad_h = uint8_t(p.pad_t), cp.pad_h_after = uint8_t(p.pad_b), cp.pad_w = uint8_t(p.pad_l),
  cp.pad_w_after = uint8_t(p.pad_r);
  cp.stride_h = uint8_t(p.stride_h), cp.stride_w = uint8_t(p.stride_w);
  cp.bias_mode = uint8_t(p.bias_mode), cp.if_relu = p.relu ? 1 : 0;
  cp.relu_upper_limit = float(p.upper);
  cp.fix8b_opt[0] = uint8_t(p.rshift), cp.fix8b_opt[1] = p.in_sign, cp.fix8b_opt[2] = p.w_sign,
  cp.fix8b_opt[3] = p.b_sign;
  return cp;
}

// One layer's inputs together with the reference's expected output. The same LayerRun feeds both
// the network and the grouped convolution, so any difference between them comes from the path
// alone.
struct LayerRun {
  std::vector<uint8_t> in, wt, recs, want;
  std::vector<uint16_t> bias;
};

LayerRun prepare(const Conv &p, unsigned salt) {
  LayerRun r;
  // The input has four bytes per element of each group, as the 4N store mode needs. This matches
  // the pooling test, which sizes its input as (n + 3) / 4 groups of c * h * w * 4 bytes.
  r.in = pattern_bytes(size_t(p.groups4()) * p.ic * p.h * p.w * 4, salt);
  r.wt = weights_of(p, salt);
  r.bias = biases_of(p, salt);
  // These weight records are what both paths load at kWeightOff.
  r.recs = ref::conv_fix::weight_records(p, r.wt, r.bias, 1);
  r.want = ref::conv_fix::conv8(p, r.in, r.wt, r.bias);
  return r;
}

// The layer as a one-layer network from net input 1 to net output 2; returns
// the output bytes (the whole 4N tensor) or an empty vector on a failure.
std::vector<uint8_t> run_network(host::Card &card, const Conv &p, const LayerRun &r) {
  // The layer's references are the net input, the weight offset, an optional bias offset and the
  // net output. The bias offset appears only in bias mode 1, and the biases are written to the
  // card only in that mode too.
  Words middle = Words().dword(kWeightOff);
  if (p.bias_mode == 1) middle.dword(kBiasOff);
  const Words refs = Words().append(net_io_ref(1)).append(middle).append(net_io_ref(2));
  const Words desc = description({1}, {2}, {global_group({1}, {}, layer(DYNAMIC_LAYER_CONV, kInt8,
                                                                          conv_record(record_params(p)), refs,
                                                                          FW_STORE_MODE_4N, FW_STORE_MODE_4N))});
  card.write(kIn, r.in.data(), r.in.size());
  card.write(kCoeff + kWeightOff, r.recs.data(), r.recs.size());
  if (p.bias_mode == 1) card.write(kCoeff + kBiasOff, r.bias.data(), r.bias.size() * 2);
  NetRun run;
  run.inputs = {IoInput{kIn, 0, kInt8, {uint32_t(p.n), uint32_t(p.ic), uint32_t(p.h), uint32_t(p.w)}, 0}};
  run.outputs = {IoOutput{kOut, 0, 0}};
  run.desc_addr = kDesc, run.shape_addr = kShapes, run.addr_boundary = kBoundary, run.neuron_base = kNeuron,
  run.coeff_base = kCoeff;
  const auto a = run_description(card, desc, run);
  EXPECT_TRUE(AnswerOk(card, a));
  // On a failed answer the function returns an empty vector, so the caller's size assertion stops
  // that case instead of comparing stale output.
  if (!a || a->result != 0) return {};
  return card.read(kOut, r.want.size());
}

// The tensor engine's commands of the last message, by kind.
size_t commands_of_kind(host::Card &card, size_t from, const std::string &kind) {
  // The command log keeps growing across runs. Callers pass its size from before the run, so only
  // that run's commands are counted.
  const auto &cmds = card.chip().engines.bd.commands();
  size_t n = 0;
  for (size_t i = from; i < cmds.size(); i++) n += cmds[i].kind_name == kind;
  return n;
}

std::vector<DwCase> network_cases() {
  std::vector<DwCase> cases;
  const int channels[] = {1, 63, 64, 65, 200};
  int salt = 0;
  for (int c : channels)
    for (int stride : {1, 2}) {
      // Rotate what each case adds to the plain 3x3: bias mode, ReLU and its
      // cap, signs, uneven padding, a second 4N group.
      const int v = salt++;
      // Case v = 0 has 5 items, which gives two 4N groups, on a 9 x 7 plane. Its pads are top 1,
      // bottom 0, left 1 and right 2, with bias mode 1, shift 3, ReLU and a cap of 40. The loop
      // over five channel counts and two strides makes ten cases, with v running from 0 to 9.
      Conv p = D(v % 3 == 0 ? 5 : 4, c, 9 + v % 4, 7 + v % 3, 3, stride, 1, v % 2, 1, (v + 1) % 2 + 1);
      p.bias_mode = v % 2 ? 2 : 1;
      p.rshift = 3 + v % 3;
      p.in_sign = v % 4 != 1, p.w_sign = true, p.b_sign = v % 3 != 2;
      p.relu = v % 4 != 3;
      p.upper = v % 2 == 0 ? 40 + v : 0;
      std::string what = std::to_string(c) + " channels, stride " + std::to_string(stride) + ", bias mode " +
                         std::to_string(p.bias_mode) + (p.relu ? ", ReLU" : "") +
                         (p.upper ? ", capped at " + std::to_string(p.upper) : "");
      cases.push_back({what, p});
    }
  // Pads beyond the command's 15: zero rows and columns around the loaded
  // input (the grouped convolution refused such a layer).
  Conv p = D(4, 3, 5, 4, 3, 1, 16, 2, 17, 1);
  p.bias_mode = 1, p.rshift = 2, p.in_sign = p.w_sign = p.b_sign = true;
  cases.push_back({"3 channels, pads 16, 2, 17 and 1", p});
  return cases;
}

TEST(GlbCnnDwFix8b, NetworkLayersAgainstTheReference) {
  const std::vector<DwCase> cases = network_cases();
  for_each_api_card([&](host::Card &card) {
    for (size_t i = 0; i < cases.size(); i++) {
      const DwCase &c = cases[i];
      SCOPED_TRACE(c.what);
      // The case index doubles as the salt, so every case gets different input, weights and
      // biases.
      const LayerRun r = prepare(c.p, unsigned(i));
      // The command count is taken before the run so that commands_of_kind looks only at this
      // layer's commands.
      const size_t te_before = card.chip().engines.bd.commands().size();
      const std::vector<uint8_t> got = run_network(card, c.p, r);
      ASSERT_EQ(got.size(), r.want.size());
      EXPECT_EQ(got, r.want);
      // More than one channel: the depthwise frame, a channel in each lane
      // (no convolution command); one channel is a plain convolution.
      if (c.p.ic > 1) {
        EXPECT_GT(commands_of_kind(card, te_before, "pooling and depthwise"), 0u);
        EXPECT_EQ(commands_of_kind(card, te_before, "convolution"), 0u);
      }
      // The shape area should hold five 32-bit words: a leading 4, then n, oc, out_h and out_w of
      // the layer's output.
      EXPECT_EQ(values_of<uint32_t>(card.read(kShapes, 20)),
                (std::vector<uint32_t>{4, uint32_t(c.p.n), uint32_t(c.p.oc), uint32_t(c.p.out_h()),
                                       uint32_t(c.p.out_w())}));
    }
  });
}

// The grouped convolution of API 83 with the arguments the network
// controller gave it for these layers (weight layout 1, input stride mode 3).
std::vector<uint8_t> run_grouped_conv(host::Card &card, const Conv &p, const LayerRun &r) {
  card.write(kIn, r.in.data(), r.in.size());
  card.write(kCoeff + kWeightOff, r.recs.data(), r.recs.size());
  card.write(kCoeff + kBiasOff, r.bias.data(), r.bias.size() * 2);
  zv_api_conv_forward_parallel_fix8b_t a = {};
  a.input_addr = kIn, a.output_addr = kOut, a.weight_addr = kCoeff + kWeightOff;
  // Outside bias mode 1 the bias address is 0, even though the biases were written above.
  a.bias_addr = p.bias_mode == 1 ? kCoeff + kBiasOff : 0;
  a.input_n = p.n, a.input_c = p.ic, a.input_h = p.h, a.input_w = p.w, a.groups = p.groups, a.output_c = p.oc;
  a.kh = p.kh, a.kw = p.kw, a.dh = p.dh, a.dw = p.dw;
  a.pad_h = p.pad_t, a.pad_h_after = p.pad_b, a.pad_w = p.pad_l, a.pad_w_after = p.pad_r;
  a.stride_h = p.stride_h, a.stride_w = p.stride_w, a.using_bias = p.bias_mode;
  a.if_relu = p.relu ? 1 : 0, a.relu_upper_limit = p.upper, a.weight_layout = 1;
  a.rshift = p.rshift, a.opd0_sign = p.in_sign, a.opd1_sign = p.w_sign, a.opd2_sign = p.b_sign;
  // Input mode 3 and weight layout 1 are the arguments the network controller gave API 83 for
  // these layers.
  a.input_mode = 3;
  // The argument struct is sent as sizeof a / 4 words of its own bytes.
  std::vector<uint32_t> payload(sizeof a / 4);
  std::memcpy(payload.data(), &a, sizeof a);
  const auto ans = card.send(83, payload);
  EXPECT_TRUE(AnswerOk(card, ans));
  if (!ans || ans->result != 0) return {};
  return card.read(kOut, r.want.size());
}

TEST(GlbCnnDwFix8b, SameBytesAsTheGroupedConvolutionOverASweepOfShapes) {
  // Kernels 1 to 5 (also not square), strides 1 to 3, pads 0 to 3 on each
  // side, every bias mode, with and without ReLU and its cap, every sign, 1 to
  // 9 items, channels across lane rows; the new frame against the path these
  // layers took before and against the reference.
  std::vector<DwCase> cases;
  const int channels[] = {2, 3, 17, 64, 96, 130, 257};
  for (int i = 0; i < 42; i++) {
    // k runs from 1 to 5. When i % 7 == 3, kw becomes k % 5 + 1: i = 3 gives 4 x 5, i = 10 gives 1
    // x 2 and i = 24 gives 5 x 1. Those non-square cases always take channels[3], which is 64.
    const int k = 1 + i % 5, kw = i % 7 == 3 ? (k % 5) + 1 : k;
    // h is at least k + 2 and w at least kw + 1, so even an unpadded window fits the plane. The
    // stride runs from 1 to 3, and each pad from 0 to 3 follows its own divisor of i.
    Conv p = D(1 + (i * 5) % 9, channels[i % 7], k + 2 + (i * 3) % 9, kw + 1 + (i * 7) % 11, k, 1 + (i / 2) % 3,
               i % 4, (i / 4) % 4, (i / 3) % 4, (i / 5) % 4);
    // D sets kw equal to kh, so the width of a non-square kernel is set again here.
    p.kw = kw;
    p.bias_mode = i % 3;
    p.rshift = i % 7;
    p.in_sign = i % 2, p.w_sign = (i / 2) % 2 == 0, p.b_sign = (i / 3) % 2;
    p.relu = i % 5 < 3;
    p.upper = i % 4 == 1 ? 20 + i : 0;
    cases.push_back({"case " + std::to_string(i) + ": " + std::to_string(p.n) + "x" + std::to_string(p.ic) + "x" +
                         std::to_string(p.h) + "x" + std::to_string(p.w) + " k" + std::to_string(p.kh) + "x" +
                         std::to_string(p.kw) + " s" + std::to_string(p.stride_h),
                     p});
  }
  // The sweep uses only the first API card, as a deferred card.
  auto card = deferred_card(kApiCards[0].backend, kApiCards[0].seed);
  for (size_t i = 0; i < cases.size(); i++) {
    const DwCase &c = cases[i];
    SCOPED_TRACE(c.what);
    const LayerRun r = prepare(c.p, unsigned(100 + i));
    // Both paths run on the same card. run_network writes the input and weights again, so the
    // grouped run before it cannot change the network's result.
    const std::vector<uint8_t> before = run_grouped_conv(*card, c.p, r);
    const std::vector<uint8_t> now = run_network(*card, c.p, r);
    ASSERT_EQ(now.size(), r.want.size());
    EXPECT_EQ(now, before);
    EXPECT_EQ(now, r.want);
  }
}

// ---- 8-bit pooling ----

TEST(GlbCnnFix8bPoolPlan, SmallPlanesShareASlice) {
  // split_c_step is the channel step that global_pooling_fix8b_data_split gives. c_step is what
  // pool_fix8b_slice_c_step makes of that step. With 8 items of 256 planes it should reach 512,
  // which is 8 lane rows of 64.
  struct {
    const char *what;
    int n, c, h, w, k, pad, stride, avg, split_c_step, c_step;
  } cases[] = {
      {"7x7 average over 256 planes of 7 x 7: one slice, not four", 4, 256, 7, 7, 7, 0, 1, 1, 64, 256},
      {"two 4N groups of 256 planes of 16 x 16: one slice of 8 lane rows", 8, 256, 16, 16, 3, 1, 2, 0, 64, 512},
      {"one lane row: as split", 4, 64, 56, 56, 2, 0, 2, 0, 64, 64},
      {"planes larger than a buffer: as split", 4, 1, 400, 400, 3, 0, 1, 0, 64, 64},
  };
  for (const auto &k : cases) {
    // The ratio is an output of the split and is not checked here.
    int c_step = 0, h_step = 0, got = 0;
    float ratio = 0;
    FirmwareRig rig;
    ASSERT_TRUE(ran_clean(rig.run([&] {
      global_pooling_fix8b_data_split(k.n, k.c, k.h, k.w, k.k, k.k, k.pad, k.pad, k.pad, k.pad, k.stride, k.stride,
                                      k.avg, &c_step, &h_step, &ratio);
      got = pool_fix8b_slice_c_step(k.n, k.c, k.h, k.w, k.k, k.k, k.pad, k.pad, k.pad, k.pad, k.stride, k.stride,
                                    k.avg, c_step);
    })));
    EXPECT_EQ(c_step, k.split_c_step) << k.what;
    EXPECT_EQ(got, k.c_step) << k.what;
  }
}

TEST(GlbCnnFix8bPool, NetworkPoolingsOfManySmallPlanesAgainstTheReference) {
  struct {
    const char *what;
    int n, c, h, w, k, pad, stride, avg, in_sign, out_sign;
  } cases[] = {
      {"7x7 average over 7 x 7 x 256 (a classifier's head)", 4, 256, 7, 7, 7, 0, 1, 1, 0, 0},
      {"3x3 max, stride 2, padding 1, over 14 x 14 x 130 in two 4N groups", 5, 130, 14, 14, 3, 1, 2, 0, 1, 1},
      {"2x2 average, stride 2, signed, over 8 x 8 x 70", 4, 70, 8, 8, 2, 0, 2, 1, 1, 1},
  };
  for_each_api_card([&](host::Card &card) {
    for (const auto &k : cases) {
      SCOPED_TRACE(k.what);
      // Output size is (in + 2 * pad - k) / stride + 1. For 14 x 14 with a 3 x 3 window, padding 1
      // and stride 2 that is 13 / 2 + 1 = 7. The 7 x 7 average gives 1, and 8 x 8 with a 2 x 2
      // window at stride 2 gives 4.
      const int groups = (k.n + 3) / 4, oh = (k.h + 2 * k.pad - k.k) / k.stride + 1,
                ow = (k.w + 2 * k.pad - k.k) / k.stride + 1;
      // The channel count serves as the salt for the input bytes.
      const std::vector<uint8_t> in = pattern_bytes(size_t(groups) * k.c * k.h * k.w * 4, unsigned(k.c));
      ref::pool::PoolFix8b rp;
      rp.kh = rp.kw = k.k, rp.pad_t = rp.pad_b = rp.pad_l = rp.pad_r = k.pad, rp.stride_h = rp.stride_w = k.stride;
      rp.avg = k.avg, rp.in_sign = k.in_sign, rp.out_sign = k.out_sign;
      // The reference takes the groups count and output plane directly, so it sees the same layout
      // as the card.
      const std::vector<uint8_t> want = ref::pool::pool_fix8b(in, groups, k.c, k.h, k.w, rp, oh, ow);
      PoolParams p;
      p.c = uint32_t(k.c), p.kh = p.kw = uint16_t(k.k), p.stride_h = p.stride_w = uint8_t(k.stride);
      p.pad_h = p.pad_h_after = p.pad_w = p.pad_w_after = uint8_t(k.pad);
      p.is_avg_pooling = uint8_t(k.avg), p.fix8b_opt0 = uint8_t(k.in_sign), p.fix8b_opt1 = uint8_t(k.out_sign);
      const Words refs = Words().append(net_io_ref(1)).append(net_io_ref(2));
      const Words desc =
          description({1}, {2}, {global_group({1}, {}, layer(DYNAMIC_LAYER_POOLING, kInt8, pool_record(p), refs,
                                                                   FW_STORE_MODE_4N, FW_STORE_MODE_4N))});
      card.write(kIn, in.data(), in.size());
      NetRun run;
      run.inputs = {IoInput{kIn, 0, kInt8, {uint32_t(k.n), uint32_t(k.c), uint32_t(k.h), uint32_t(k.w)}, 0}};
      run.outputs = {IoOutput{kOut, 0, 0}};
      run.desc_addr = kDesc, run.shape_addr = kShapes, run.addr_boundary = kBoundary, run.neuron_base = kNeuron,
      run.coeff_base = kCoeff;
      // The count is taken before the run so that the later check sees only this pooling's
      // commands.
      const size_t te_before = card.chip().engines.bd.commands().size();
      ASSERT_TRUE(AnswerOk(card, run_description(card, desc, run)));
      EXPECT_EQ(card.read(kOut, want.size()), want);
      // All planes in one slice: one pooling command.
      EXPECT_EQ(commands_of_kind(card, te_before, "pooling and depthwise"), 1u);
    }
  });
}

}  // namespace
}  // namespace zv::test
