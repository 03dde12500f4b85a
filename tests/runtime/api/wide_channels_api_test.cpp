// Channel counts at and past the tensor engine's 12-bit channel field, end to
// end: the batch sum (8), batch normalisation training (59), the depthwise
// convolution on tensor records (152), 8-bit adaptive pooling (167) and the
// 3-D convolution (182, input and output channels) at 4095, 4096 and 5000
// channels (8200 output channels for 182), with one slice and with several
// (batch, row, group or bin sections), float and 8-bit. Every row answers 0
// with the plain reference's values and writes nothing past its outputs, on
// the eager card, three deferred seeds with the race checker and the ARM
// image; no command field is ever passed (a passed field is an assertion:
// the answer would be 1009).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "api_checks.h"
#include "card.h"
#include "fw_test.h"
#include "layers/conv/conv3d.h"
#include "layers/conv/depthwise.h"
#include "layers/eltwise/batchnorm.h"
#include "layers/eltwise/misc_math.h"
#include "layers/pool/adaptive_pooling.h"
#include "ref/bn_ref.h"
#include "ref/conv_layer_ref.h"
#include "ref/conv_ref.h"
#include "ref/pool_ref.h"
#include "ref/reduce_ref.h"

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
struct Output {
  uint64_t addr;
  std::vector<double> floats;
  double tol;
  std::vector<uint8_t> exact;
  int n = 0;
  size_t group_bytes = 0;
  size_t size() const { return exact.empty() ? floats.size() * 4 : exact.size(); }
  bool compared(size_t i) const { return group_bytes == 0 || int(i / group_bytes * 4 + i % 4) < n; }
};

struct Row {
  std::string what;
  uint32_t id;
  std::vector<uint32_t> payload;
  std::vector<std::pair<uint64_t, std::vector<uint8_t>>> inputs;
  std::vector<Output> outputs;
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

Row depthwise_row(const std::string &what, int n, int c, int h, int w, int k, int pad, int stride) {
  T4 in(n, c, h, w), wt(c, 1, k, k);
  for (size_t i = 0; i < in.v.size(); i++) in.v[i] = small(i, 6, 3);
  for (size_t i = 0; i < wt.v.size(); i++) wt.v[i] = small(i, 7, 2);
  std::vector<double> bias(static_cast<size_t>(c));
  for (size_t i = 0; i < bias.size(); i++) bias[i] = small(i, 8, 5);
  ref::conv::Window win;
  win.kh = win.kw = k, win.pad_t = win.pad_b = win.pad_l = win.pad_r = pad, win.stride_h = win.stride_w = stride;
  const T4 want = ref::conv::depthwise(in, wt, bias, win);
  const std::vector<float> fin(in.v.begin(), in.v.end()), fw(wt.v.begin(), wt.v.end()), fb(bias.begin(), bias.end());
  return {"152 depthwise, " + what, 152,
          payload_of(zv_api_depthwise_forward_t{kIn, kOut, kW, kBias, n, c, h, w, k, k, pad, pad, pad, pad, stride,
                                                stride, 1}),
          {{kIn, bytes(fin)}, {kW, bytes(fw)}, {kBias, bytes(fb)}}, {{kOut, want.v, 0, {}}}};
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

// The output's values against the reference, the first difference named.
::testing::AssertionResult matches(host::Card &card, const Output &o) {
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

// Inputs of 17 to 34 MB: on one deferred seed and the ARM image.
TEST(WideChannelsApi, SeveralSlicesOfWideChannels) {
  run_rows(sliced_rows(), {api_cards().front(), api_cards().back()});
}

}  // namespace
}  // namespace zv::test
