// The normalisation, 8-bit and conversion APIs (9, 24, 48, 56, 58, 59, 84, 90, 96, 141, 164, 985) end
// to end:
// messages through the host driver on three deferred seeds with the
// happens-before checker and on the ARM image, results against the plain
// references; zero counts (164 included) and wrong sizes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "api_checks.h"
#include "card.h"
#include "fw_test.h"
#include "layers/eltwise/batchnorm.h"
#include "layers/eltwise/bnscale_fix8b.h"
#include "layers/eltwise/convert.h"
#include "layers/eltwise/fix8b_arith.h"
#include "layers/eltwise/lrn.h"
#include "layers/eltwise/normalize.h"
#include "layers/eltwise/scale.h"
#include "raw_record.h"
#include "ref/bn_ref.h"
#include "ref/convert_ref.h"
#include "ref/fix8b_affine_ref.h"
#include "ref/norm_ref.h"

namespace zv::test {
namespace {

using host::Card;
using ref::conv::T4;
namespace fr = ref::fix8b;

// Runs the normalisation, scale, batch-norm, LRN, 8-bit affine and int/float conversion messages
// against the card and compares the results with the host references in ref::norm, ref::bn,
// ref::fix8b and ref::convert. Each test writes inputs at the fixed addresses below, sends a
// message whose payload comes from an API struct or a RawRecord laid out by byte offset, and reads
// the output back. for_each_api_card runs the same lambda once per card it supplies, and memory
// written earlier in a lambda stays in place for later checks, so the order of the writes matters.
// 8-bit tensors use the grouped layout that fr::at_4n indexes. Guard words past the output show
// that nothing was written beyond it.
constexpr uint64_t kIn = 0x110000000ull;
constexpr uint64_t kOut = 0x111000000ull;
constexpr uint64_t kV0 = 0x112000000ull;  // per-channel vectors
constexpr uint64_t kV1 = 0x112100000ull;
constexpr uint64_t kV2 = 0x112200000ull;
constexpr uint64_t kV3 = 0x112300000ull;

// Gives a fixed spread of values in [lo, hi) that never reaches hi: (i*613 + salt*97) % 499 runs
// over 0..498, then is divided by 499. With salt 1, i = 0 gives lo + (hi-lo)*97/499. A different
// salt shifts the pattern so separate inputs do not repeat each other.
std::vector<float> values(size_t n, float lo, float hi, unsigned salt) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; i++) v[i] = lo + (hi - lo) * float((i * 613u + salt * 97u) % 499) / 499.0f;
  return v;
}
// Copies flat NCHW floats into a reference tensor of the given shape. It expects v to hold no more
// than n*c*h*w values.
T4 t4(const std::vector<float> &v, int n, int c, int h, int w) {
  T4 t(n, c, h, w);
  for (size_t i = 0; i < v.size(); i++) t.v[i] = v[i];
  return t;
}
// The tolerance is absolute below magnitude 1 and relative above it. For want = 250 and tol = 1e-6
// the bound is 2.5e-4. ASSERT returns only from this helper, but the failure still fails the test.
void expect_near(const std::vector<float> &got, const std::vector<double> &want, double tol) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); i++) ASSERT_NEAR(got[i], want[i], tol * std::fmax(1.0, std::fabs(want[i]))) << i;
}

TEST(NormApi, FloatLayersEndToEnd) {
  const int n = 2, c = 70, h = 3, w = 5;
  const size_t count = size_t(n) * c * h * w;
  // mean and var are used again for other roles: as the scale and bias vectors of 24 and as the
  // scale vector of 48.
  const std::vector<float> x = values(count, -3.0f, 3.0f, 1), mean = values(size_t(c), -1.0f, 1.0f, 2),
                           var = values(size_t(c), 0.5f, 2.0f, 3);
  for_each_api_card([&](host::Card &card) {
    // kIn keeps x until the training block, which writes its own inputs there; that block
    // therefore comes last.
    card.write(kIn, x.data(), count * 4);
    auto send = [&](uint32_t id, const std::vector<uint32_t> &payload) {
      ASSERT_TRUE(AnswerOk(card, card.send(id, payload)));
    };
    {
      SCOPED_TRACE("56 LRN");
      send(56, payload_of(zv_api_lrn_forward_parallel_t{kIn, kOut, n, c, h, w, 0.02f, 5, 0.75f, 1.0f}));
      expect_near(get<float>(card, kOut, count), ref::norm::lrn(t4(x, n, c, h, w), 0.02f, 5, 0.75f, 1.0f).v, 4e-6);
    }
    {
      SCOPED_TRACE("24 scale per channel with bias and ReLU");
      card.write(kV0, mean.data(), size_t(c) * 4);
      card.write(kV1, var.data(), size_t(c) * 4);
      send(24, payload_of(zv_api_scale_forward_t{kIn, kV0, kV1, kOut, n, c, h, w, 1, 1, 1, 1}));
      std::vector<double> want(count);
      for (size_t i = 0; i < count; i++) {
        // The channel comes from the flat index. i / (h*w) counts whole planes across items, and %
        // c strips the item. With h*w = 15, i = 1060 gives plane 70, which is item 1, channel 0.
        const size_t k = (i / size_t(h * w)) % size_t(c);
        // The product and the sum are taken in float, then clamped at zero as the ReLU flag asks.
        want[i] = std::max(0.0, double(x[i] * mean[k] + var[k]));
      }
      expect_near(get<float>(card, kOut, count), want, 1e-6);
    }
    {
      SCOPED_TRACE("48 normalize: a non-zero flag reads as 1");
      card.write(kV0, mean.data(), size_t(c) * 4);
      // The across field is 7 and shared is 0. The reference therefore runs with across = true and
      // uses the per-channel scales at kV0.
      send(48, payload_of(zv_api_normalize_forward_t{kIn, kOut, kV0, 7, 0, n, c, h, w, 1e-6f, 1.0f, 0}));
      expect_near(
          get<float>(card, kOut, count),
          ref::norm::normalize(t4(x, n, c, h, w), true, 1e-6f, std::vector<double>(mean.begin(), mean.end()), false).v,
          2e-6);
    }
    {
      SCOPED_TRACE("58 batch normalisation, inference");
      card.write(kV0, mean.data(), size_t(c) * 4);
      card.write(kV1, var.data(), size_t(c) * 4);
      send(58, payload_of(zv_api_batchnorm_forward_inference_parallel_t{kIn, kV0, kV1, 2.0f, kV2, kOut, 1e-3f, n, c,
                                                                         h, w, 1, 1, 1}));
      std::vector<double> a, b;
      // prepare turns mean, variance, the 2.0 factor and eps into per-channel coefficients a and
      // b. The same pair drives apply below.
      ref::bn::prepare(std::vector<double>(mean.begin(), mean.end()), std::vector<double>(var.begin(), var.end()),
                       2.0, 1e-3f, &a, &b);
      expect_near(get<float>(card, kOut, count), ref::bn::apply(t4(x, n, c, h, w), a, b, true).v, 2e-6);
      std::vector<double> sd(b.size());
      // The card also writes one value per channel at kV2, which must equal 1 / b[k].
      for (size_t i = 0; i < b.size(); i++) sd[i] = 1.0 / b[i];
      expect_near(get<float>(card, kV2, size_t(c)), sd, 2e-6);
    }
    {
      SCOPED_TRACE("59 batch normalisation, two training steps");
      card.write(kV0, mean.data(), size_t(c) * 4);
      card.write(kV1, var.data(), size_t(c) * 4);
      // Running mean and variance are kept on the host, so the second step's reference starts from
      // the state the first step left.
      std::vector<double> rm(mean.begin(), mean.end()), rv(var.begin(), var.end());
      for (int step = 0; step < 2; step++) {
        // Each step uses its own range and salt, so the batch statistics differ from one step to
        // the next.
        const std::vector<float> xs = values(count, -2.0f, 2.0f + float(step), unsigned(5 + step));
        card.write(kIn, xs.data(), count * 4);
        // The count of values per channel (n*h*w = 30) goes to both the card and the reference.
        const float m = float(n * h * w);
        send(59, payload_of(zv_api_batchnorm_forward_train_parallel_t{kIn, kV0, kV1, kV2, kV3, kOut, 1e-3f, 0.9f, m,
                                                                       n, c, h, w}));
        const ref::bn::TrainStep want = ref::bn::train(t4(xs, n, c, h, w), rm, rv, 1e-3f, 0.9f, m);
        expect_near(get<float>(card, kOut, count), want.y.v, 1e-4);
        expect_near(get<float>(card, kV2, size_t(c)), want.mean, 1e-4);
        expect_near(get<float>(card, kV3, size_t(c)), want.std, 1e-4);
        expect_near(get<float>(card, kV0, size_t(c)), want.running_mean, 1e-4);
        expect_near(get<float>(card, kV1, size_t(c)), want.running_var, 1e-4);
        // The reference's running values feed the next step. The card's copies at kV0 and kV1 were
        // just checked against them within 1e-4.
        rm = want.running_mean;
        rv = want.running_var;
      }
    }
  });
}

TEST(NormApi, EightBitLayersEndToEnd) {
  const int n = 6, c = 70, h = 3, w = 5;
  // n = 6 needs two groups of four items. Items 6 and 7 are padding and are never compared.
  const size_t chw = size_t(c) * h * w, groups = (n + 3) / 4;
  std::vector<uint8_t> in(groups * chw * 4);
  for (size_t i = 0; i < in.size(); i++) in[i] = uint8_t((i * 131 + i / 97) & 0xff);
  std::vector<int8_t> scale(size_t(c) * 4);
  std::vector<int16_t> bias(size_t(c) * 2), shift(size_t(c) * 2);
  for (size_t k = 0; k < size_t(c); k++) {
    // Each channel's scale is stored four times and its bias and shift twice. The reference reads
    // only the first copy. The scales span -128..127 and the shifts -6..2.
    for (int q = 0; q < 4; q++) scale[k * 4 + size_t(q)] = int8_t(int(k * 37 % 256) - 128);
    bias[k * 2] = bias[k * 2 + 1] = int16_t(int(k * 911 % 4001) - 2000);
    shift[k * 2] = shift[k * 2 + 1] = int16_t(int(k % 9) - 6);
  }
  for_each_api_card([&](host::Card &card) {
    card.write(kIn, in.data(), in.size());
    card.write(kV0, scale.data(), scale.size());
    card.write(kV1, bias.data(), bias.size() * 2);
    card.write(kV2, shift.data(), shift.size() * 2);
    // f receives an input byte and its channel, found as element / (h*w). Only the bytes of the n
    // real items are compared.
    auto check = [&](uint32_t id, const std::vector<uint32_t> &payload, const std::function<uint8_t(uint8_t, size_t)> &f) {
      SCOPED_TRACE("api " + std::to_string(id));
      ASSERT_TRUE(AnswerOk(card, card.send(id, payload)));
      const std::vector<uint8_t> out = card.read(kOut, in.size());
      for (size_t i = 0; i < size_t(n); i++)
        for (size_t e = 0; e < chw; e++) {
          const size_t at = fr::at_4n(i, e, chw);
          ASSERT_EQ(int(out[at]), int(f(in[at], e / (size_t(h) * w)))) << "item " << i << " element " << e;
        }
    };
    check(96, payload_of(zv_api_bnscale_forward_parallel_fix8b_t{kIn, kOut, kV0, kV1, kV2, n, c, h, w, 1, 1, 1, 1}),
          [&](uint8_t x, size_t k) { return fr::bnscale(x, scale[k * 4], bias[k * 2], shift[k * 2], 1, 1, 1, 1, -1); });
    {
      // 141 with a shared scale given as 5 (read as 1) and no scale vector.
      SCOPED_TRACE("api 141");
      auto r = card.send(
          141, payload_of(zv_api_normalize_fix8b_forward_t{kIn, kOut, 0, 0, 5, n, c, h, w, 1e-6f, 100.0f, 0, 1, 1}));
      ASSERT_TRUE(AnswerOk(card, r));
      T4 xs(n, c, h, w);
      for (size_t i = 0; i < size_t(n); i++)
        for (size_t e = 0; e < chw; e++) xs.v[i * chw + e] = fr::value8(in[fr::at_4n(i, e, chw)], true);
      const T4 y = ref::norm::normalize(xs, false, 1e-6f, std::vector<double>(size_t(c), 100.0), false);
      const std::vector<uint8_t> out = card.read(kOut, in.size());
      for (size_t i = 0; i < size_t(n); i++)
        for (size_t e = 0; e < chw; e++) {
          const double v = y.v[i * chw + e], got = fr::value8(out[fr::at_4n(i, e, chw)], true);
          // The result must match exactly, except where the reference value lies within 1e-3 of an
          // integer; there one step of difference is allowed.
          ASSERT_LE(std::fabs(got - ref::norm::to_8bit(v, true)), std::fabs(v - std::round(v)) < 1e-3 ? 1.0 : 0.0)
              << i << " " << e;
        }
    }
    // Both operands hold the same bytes, so the expected value uses x twice.
    card.write(kV3, in.data(), in.size());  // a second 4N input
    check(84, payload_of(zv_api_eltwise_fix8b_forward_t{kIn, kV3, kOut, n, c, h, w, 0, 100, 27, 1, 1, 6, 5, 1}),
          [&](uint8_t x, size_t) {
            // Worked case x = 64: 64*100 = 6400, shifted right by 6 gives 100. Then 100*32 + 64*27
            // = 4928, shifted right by 5 gives 154. That is non-negative and fits an unsigned
            // byte, so the result is 154.
            fr::i64 t = fr::sat(fr::rshift_round(fr::value8(x, true) * 100, 6), 16, true);
            t = fr::sat(fr::rshift_round(t * 32 + fr::value8(x, true) * 27, 5), 16, true);
            return fr::byte_of(fr::sat(t < 0 ? 0 : t, 8, false));
          });
    // The expected value is each signed byte shifted by -3, then saturated to a signed byte.
    check(985, payload_of(zv_api_perchannel_shift_forward_parallel_fix8b_t{kIn, kOut, 0, n, c, h, w, 1, 3, 0, 1}),
          [&](uint8_t x, size_t) { return fr::byte_of(fr::sat(fr::shift_by(fr::value8(x, true), -3), 8, true)); });
    {
      // 90 then 9 with the addresses as offsets: back to the same bytes.
      SCOPED_TRACE("api 90 and 9");
      // Only the low 32 bits of kIn are passed. Equality must be exact, since every signed byte
      // converts to a float without loss.
      auto r = card.send(90, payload_of(zv_api_global_int2float_t{kIn & 0xffffffffu, kV3, n, c, h, w, 1}));
      ASSERT_TRUE(AnswerOk(card, r));
      // The floats come back packed item after item, with no group padding, so f[i*chw + e] lines
      // up with item i, element e.
      const std::vector<float> f = get<float>(card, kV3, size_t(n) * chw);
      for (size_t i = 0; i < size_t(n); i++)
        for (size_t e = 0; e < chw; e++) ASSERT_EQ(f[i * chw + e], float(fr::value8(in[fr::at_4n(i, e, chw)], true)));
      // This converts the floats back into the grouped byte layout, again passing only the low 32
      // bits of the output address.
      r = card.send(9, payload_of(zv_api_nodechip_float2int8_t{kV3, kOut & 0xffffffffu, n, c, h, w, 1}));
      ASSERT_TRUE(AnswerOk(card, r));
      const std::vector<uint8_t> out = card.read(kOut, in.size());
      for (size_t i = 0; i < size_t(n); i++)
        for (size_t e = 0; e < chw; e++) ASSERT_EQ(out[fr::at_4n(i, e, chw)], in[fr::at_4n(i, e, chw)]);
    }
    // 164 adds the per-channel bias with 93, 4 and a limit of 100. The reference gets the same
    // values, with signed input and bias.
    check(164, payload_of(zv_api_bias_fix8b_forward_t{kIn, n, c, h, w, kV1, kOut, 1, 1, 93, 4, 1, 100}),
          [&](uint8_t x, size_t k) { return fr::biasadd(x, bias[k * 2], 93, 4, true, true, 100); });
  });
}

// 8-bit batch normalisation with unsigned scales (API 96): products of an
// unsigned input and scale pass 32767, and the ReLU must not take them for
// negative numbers (255 x 200 >> 8 is 199, with or without the ReLU).
TEST(NormApi, EightBitBnscaleWithUnsignedScalesPast32767) {
  const int n = 5, c = 3, h = 2, w = 3;
  const size_t chw = size_t(c) * h * w, groups = (n + 3) / 4;
  std::vector<uint8_t> in(groups * chw * 4);
  // Inputs fall in 159..255, high enough that products with the scales pass 32767. in[0] is forced
  // to 255 for the traced check below.
  for (size_t i = 0; i < in.size(); i++) in[i] = uint8_t(255 - (i * 37) % 97);
  in[0] = 255;
  // Scales 200, 255 and 129 (as unsigned bytes), biases 0, 1000 and 65000
  // (as unsigned words), right shifts of 8, 7 and 9.
  const std::vector<int> sc = {200, 255, 129}, bs = {0, 1000, 65000}, sh = {-8, -7, -9};
  std::vector<uint8_t> scale(size_t(c) * 4);
  std::vector<uint16_t> bias(size_t(c) * 2), shift(size_t(c) * 2);
  for (size_t k = 0; k < size_t(c); k++) {
    for (int q = 0; q < 4; q++) scale[k * 4 + size_t(q)] = uint8_t(sc[k]);
    bias[k * 2] = bias[k * 2 + 1] = uint16_t(bs[k]);
    // The negative shifts are stored as the bit patterns of int16 values in 16-bit words.
    shift[k * 2] = shift[k * 2 + 1] = uint16_t(int16_t(sh[k]));
  }
  struct Case {
    const char *what;
    int sign_input, sign_bias, relu;
  };
  const Case cases[] = {
      {"all unsigned, ReLU", 0, 0, 1},
      {"all unsigned, no ReLU", 0, 0, 0},
      {"signed bias, ReLU", 0, 1, 1},
  };
  const uint32_t guard = 0x5a5a5a5au;
  for_each_api_card([&](host::Card &card) {
    card.write(kIn, in.data(), in.size());
    card.write(kV0, scale.data(), scale.size());
    card.write(kV1, bias.data(), bias.size() * 2);
    card.write(kV2, shift.data(), shift.size() * 2);
    for (const Case &k : cases) {
      SCOPED_TRACE(k.what);
      // The output is filled with guard words plus four more. With 2 groups * 18 * 4 = 144 bytes
      // that is 36 + 4 words, and the last four must come back unchanged.
      put(card, kOut, std::vector<uint32_t>(in.size() / 4 + 4, guard));
      ASSERT_TRUE(AnswerOk(card, card.send(96, payload_of(zv_api_bnscale_forward_parallel_fix8b_t{
                                                      kIn, kOut, kV0, kV1, kV2, n, c, h, w, k.sign_input, 0,
                                                      k.sign_bias, k.relu}))));
      const std::vector<uint8_t> out = card.read(kOut, in.size());
      for (size_t i = 0; i < size_t(n); i++)
        for (size_t e = 0; e < chw; e++) {
          const size_t at = fr::at_4n(i, e, chw), ch = e / (size_t(h) * w);
          // Under a signed bias the stored word is read as int16, so 65000 becomes -536.
          const int b = k.sign_bias ? int(int16_t(bias[ch * 2])) : int(bias[ch * 2]);
          ASSERT_EQ(int(out[at]), int(fr::bnscale(in[at], sc[ch], b, sh[ch], k.sign_input, false, k.sign_bias,
                                                  k.relu, -1)))
              << "item " << i << " element " << e;
        }
      // A signed bias makes the sum signed: 51000 saturates to 32767 first.
      EXPECT_EQ(out[0], k.sign_bias ? 127 : 199) << "255 x 200 >> 8";
      EXPECT_EQ(get<uint32_t>(card, kOut + in.size(), 4), std::vector<uint32_t>(4, guard));
    }
  });
}

// L2 normalisation of 4096 channels and more: the md commands take them in
// pieces; float and 8-bit, per position and over the item.
TEST(NormApi, L2NormalizePast4095Channels) {
  struct Case {
    const char *what;
    uint32_t id;
    int n, c, h, w, across, shared, relu;
    // The gain scales the per-channel or shared scales. For 141 it lifts normalised values, which
    // are small, to 8-bit results of some size.
    float gain;  // of the scales: 8-bit results of some size
  };
  const Case cases[] = {
      {"48: 4096 channels, per position, per-channel scales", 48, 1, 4096, 2, 3, 0, 0, 0, 1},
      {"48: 4100 channels (a piece of 68), two items, ReLU", 48, 2, 4100, 3, 3, 0, 0, 1, 1},
      {"48: 8192 channels over the item, shared scale, ReLU", 48, 2, 8192, 1, 5, 1, 1, 1, 1},
      {"141: 8192 channels, five items, per-channel scales", 141, 5, 8192, 1, 2, 0, 0, 0, 3000},
      {"141: 4097 channels over the item, shared scale", 141, 1, 4097, 2, 2, 1, 1, 0, 4000},
  };
  for_each_api_card([&](host::Card &card) {
    for (const Case &k : cases) {
      SCOPED_TRACE(k.what);
      const bool fix8b = k.id == 141;
      const size_t chw = size_t(k.c) * k.h * k.w, count = size_t(k.n) * chw;
      const std::vector<float> scale =
          k.shared ? std::vector<float>{2.5f * k.gain} : values(size_t(k.c), 0.5f * k.gain, 2.0f * k.gain, 4);
      T4 x(k.n, k.c, k.h, k.w);
      std::vector<uint8_t> in;  // the message's input bytes
      if (fix8b) {
        in.resize(size_t((k.n + 3) / 4) * chw * 4);
        for (size_t i = 0; i < in.size(); i++) in[i] = uint8_t((i * 131 + i / 97) & 0xff);
        for (size_t i = 0; i < size_t(k.n); i++)
          for (size_t e = 0; e < chw; e++) x.v[i * chw + e] = double(fr::value8(in[fr::at_4n(i, e, chw)], true));
      } else {
        const std::vector<float> f = values(count, -3.0f, 3.0f, 5);
        for (size_t i = 0; i < count; i++) x.v[i] = f[i];
        in.resize(count * 4);
        // The float path sends the raw bytes of f, while x keeps the same values for the
        // reference.
        std::memcpy(in.data(), f.data(), in.size());
      }
      card.write(kIn, in.data(), in.size());
      card.write(kV0, scale.data(), scale.size() * 4);
      const size_t out_bytes = in.size();
      fill_guarded(card, kOut, out_bytes);
      // The record is 60 bytes for 48 and 68 for 141. Offsets: 0 input, 8 output, 16 scale vector
      // (0 when shared), 24 across, 28 shared, 32..44 the shape, 48 eps, 52 first scale, 56 ReLU.
      // Two more fields at 60 and 64 exist only for 141.
      RawRecord r(fix8b ? 68 : 60);
      r.u64(0, kIn).u64(8, kOut).u64(16, k.shared ? 0 : kV0).i32(24, k.across).i32(28, k.shared);
      r.i32(32, k.n).i32(36, k.c).i32(40, k.h).i32(44, k.w).f32(48, 1e-6f).f32(52, scale[0]).i32(56, k.relu);
      if (fix8b) r.i32(60, 1).i32(64, 1);
      ASSERT_TRUE(AnswerOk(card, card.send(k.id, r.words)));
      const T4 want = ref::norm::normalize(
          x, k.across != 0, 1e-6f, std::vector<double>(scale.begin(), scale.end()), k.relu != 0);
      if (fix8b) {
        // Within one step where the value lies within the float sums' error
        // of a rounding edge: sums of thousands of squares of bytes pass 2^24.
        const std::vector<uint8_t> out = card.read(kOut, out_bytes);
        for (size_t i = 0; i < size_t(k.n); i++)
          for (size_t e = 0; e < chw; e++) {
            const double v = want.v[i * chw + e], got = double(fr::value8(out[fr::at_4n(i, e, chw)], true));
            // The edge test is relative. For v near 100 it allows one step when |v - round(v)| <
            // 3e-3.
            const bool edge = std::fabs(v - std::round(v)) < 3e-5 * std::fmax(1.0, std::fabs(v));
            ASSERT_LE(std::fabs(got - ref::norm::to_8bit(v, true)), edge ? 1.0 : 0.0)
                << i << " " << e << ": " << v << " gave " << got;
          }
      } else {
        expect_near(get<float>(card, kOut, count), want.v, 1e-5);
      }
      // The output area was guarded before the send, so a write past out_bytes fails here.
      EXPECT_TRUE(guard_intact(card, kOut, out_bytes));
    }
  });
}

// 8-bit bias add (API 164): an upper limit past the 16-bit range leaves every
// value as it is (the engine field would keep its low 16 bits: 65541 as 5);
// a scale outside a signed byte is refused, nothing issued.
TEST(NormApi, EightBitBiasAddLimitsAndScales) {
  const int n = 4, c = 3, h = 2, w = 2;
  const size_t chw = size_t(c) * h * w;
  // n = 4 fills exactly one group, so in holds chw * 4 bytes with no padding.
  std::vector<uint8_t> in(chw * 4);
  for (size_t i = 0; i < in.size(); i++) in[i] = uint8_t(i * 53 + 10);
  std::vector<int16_t> bias(size_t(c) * 2);
  // The channel biases are -2000, 1000 and 4000.
  for (size_t k = 0; k < size_t(c); k++) bias[k * 2] = bias[k * 2 + 1] = int16_t(int(k) * 3000 - 2000);
  const uint32_t guard = 0x5a5a5a5au;
  for_each_api_card([&](host::Card &card) {
    card.write(kIn, in.data(), in.size());
    card.write(kV1, bias.data(), bias.size() * 2);
    // 40000, 65541 and 70000 lie past the 16-bit range. 32767 and 100 lie within it, and 100
    // actually clips.
    for (int limit : {40000, 65541, 70000, 32767, 100}) {
      SCOPED_TRACE(limit);
      put(card, kOut, std::vector<uint32_t>(chw + 4, guard));
      ASSERT_TRUE(AnswerOk(card, card.send(164, payload_of(zv_api_bias_fix8b_forward_t{kIn, n, c, h, w, kV1, kOut, 0, 1,
                                                                                        120, 2, 1, limit}))));
      const std::vector<uint8_t> out = card.read(kOut, in.size());
      for (size_t i = 0; i < size_t(n); i++)
        for (size_t e = 0; e < chw; e++) {
          const size_t at = fr::at_4n(i, e, chw);
          ASSERT_EQ(int(out[at]), int(fr::biasadd(in[at], bias[e / (size_t(h) * w) * 2], 120, 2, false, true, limit)))
              << "item " << i << " element " << e;
        }
      EXPECT_EQ(get<uint32_t>(card, kOut + in.size(), 4), std::vector<uint32_t>(4, guard));
    }
    // 200 and 128 lie above a signed byte and -129 lies below it. Each must be refused with the
    // given assert text.
    for (int scale : {200, 128, -129}) {
      SCOPED_TRACE(scale);
      expect_refused(card, 164, payload_of(zv_api_bias_fix8b_forward_t{kIn, n, c, h, w, kV1, kOut, 0, 1, scale, 2, 1, 0}),
                     "ASSERT info: API 164: scale=" + std::to_string(scale) + "\n");
    }
  });
}

// LRN windows reaching 16 channels and more each way, past the lane shift's
// step field: within one slice, across lane rows, and over sliced items.
TEST(NormApi, LrnWindowsPastTheShiftStep) {
  struct Case {
    const char *what;
    int n, c, h, w, size;
  };
  const Case cases[] = {
      {"window 33: half 16", 1, 40, 2, 3, 33},
      {"window 101 over 70 channels: half 50", 2, 70, 3, 2, 101},
      {"window 255 over 64 channels: clipped to 63", 1, 64, 1, 5, 255},
      {"window 41 over 130 channels, slices of two items", 4, 130, 30, 30, 41},
  };
  for_each_api_card([&](host::Card &card) {
    for (const Case &k : cases) {
      SCOPED_TRACE(k.what);
      const size_t count = size_t(k.n) * k.c * k.h * k.w;
      const std::vector<float> x = values(count, -3.0f, 3.0f, 6);
      card.write(kIn, x.data(), count * 4);
      fill_guarded(card, kOut, count * 4);
      // The LRN record is 48 bytes: addresses at 0 and 8, the shape at 16..28, then the four
      // parameters at 32..44. The window size sits at 36.
      RawRecord r(48);
      r.u64(0, kIn).u64(8, kOut).i32(16, k.n).i32(20, k.c).i32(24, k.h).i32(28, k.w);
      r.f32(32, 0.5f).i32(36, k.size).f32(40, 0.75f).f32(44, 1.0f);
      ASSERT_TRUE(AnswerOk(card, card.send(56, r.words)));
      // The parameters are 0.5, the case's window, 0.75 and 1.0 on both sides.
      expect_near(get<float>(card, kOut, count), ref::norm::lrn(t4(x, k.n, k.c, k.h, k.w), 0.5, k.size, 0.75, 1.0).v,
                  4e-6);
      EXPECT_TRUE(guard_intact(card, kOut, count * 4));
    }
  });
}

// 8-bit to float of rows that do not fit whole (those float to 8-bit takes):
// each row cut into pieces of whole lines.
TEST(NormApi, Int8ToFloatOfRowsCutWithin) {
  struct Case {
    const char *what;
    int n, c, h, w, sign;
  };
  const Case cases[] = {
      {"one row of 30000 over 64 channels: pieces of 24576", 1, 64, 1, 30000, 1},
      {"1000 channels, rows of 2000: pieces of 1536", 1, 1000, 1, 2000, 0},
      {"five items of two rows of 25000: two groups", 5, 2, 2, 25000, 1},
  };
  for_each_api_card([&](host::Card &card) {
    for (const Case &k : cases) {
      SCOPED_TRACE(k.what);
      const size_t chw = size_t(k.c) * k.h * k.w, count = size_t(k.n) * chw;
      // The input uses the grouped byte layout, rounded up to whole groups of four items.
      std::vector<uint8_t> in(size_t((k.n + 3) / 4) * chw * 4);
      for (size_t i = 0; i < in.size(); i++) in[i] = uint8_t((i * 151 + i / 89) & 0xff);
      card.write(kIn, in.data(), in.size());
      // The output is plain floats, item after item, with guards after count * 4 bytes.
      fill_guarded(card, kOut, count * 4);
      RawRecord r(36);
      r.u64(0, kIn).u64(8, kOut).i32(16, k.n).i32(20, k.c).i32(24, k.h).i32(28, k.w).i32(32, k.sign);
      ASSERT_TRUE(AnswerOk(card, card.send(90, r.words)));
      const std::vector<float> out = get<float>(card, kOut, count);
      for (size_t i = 0; i < size_t(k.n); i++)
        for (size_t e = 0; e < chw; e++)
          ASSERT_EQ(out[i * chw + e], ref::convert::byte_value(in[fr::at_4n(i, e, chw)], k.sign != 0))
              << "item " << i << " element " << e;
      EXPECT_TRUE(guard_intact(card, kOut, count * 4));
    }
  });
}

TEST(NormApi, ZeroCountsAndWrongSizes) {
  // A single plain Card is used here, not the per-card loop, so the command check at the end
  // covers every message.
  Card card;
  // Each payload has a zero count, mostly the batch, or a zero height.
  const std::vector<std::pair<uint32_t, std::vector<uint32_t>>> empty = {
      {24, payload_of(zv_api_scale_forward_t{kIn, kV0, kV1, kOut, 0, 4, 1, 1, 1, 1, 1, 0})},
      // An output height of 0: nothing to scale.
      {24, payload_of(zv_api_scale_forward_t{kIn, kV0, kV1, kOut, 2, 4, 0, 1, 1, 1, 1, 0})},
      {48, payload_of(zv_api_normalize_forward_t{kIn, kOut, kV0, 0, 0, 0, 4, 1, 1, 1e-6f, 1.0f, 0})},
      {141, payload_of(zv_api_normalize_fix8b_forward_t{kIn, kOut, kV0, 0, 0, 0, 4, 1, 1, 1e-6f, 1.0f, 0, 1, 1})},
      {56, payload_of(zv_api_lrn_forward_parallel_t{kIn, kOut, 0, 4, 1, 1, 1.0f, 5, 0.75f, 1.0f})},
      {58, payload_of(zv_api_batchnorm_forward_inference_parallel_t{kIn, kV0, kV1, 1.0f, kV2, kOut, 1e-5f, 0, 4, 1, 1,
                                                                     0, 1, 0})},
      {59, payload_of(zv_api_batchnorm_forward_train_parallel_t{kIn, kV0, kV1, kV2, kV3, kOut, 1e-5f, 0.9f, 1.0f, 0, 4,
                                                                 1, 1})},
      {9, payload_of(zv_api_nodechip_float2int8_t{kIn, kOut, 0, 4, 1, 1, 1})},
      // An empty batch: nothing to convert.
      {90, payload_of(zv_api_global_int2float_t{kIn, kOut, 0, 4, 1, 1, 1})},
      {84, payload_of(zv_api_eltwise_fix8b_forward_t{kIn, kV3, kOut, 0, 4, 1, 1, 0, 1, 1, 1, 1, 0, 0, 0})},
      {985, payload_of(zv_api_perchannel_shift_forward_parallel_fix8b_t{kIn, kOut, 0, 0, 4, 1, 1, 0, 1, 0, 1})},
      {96, payload_of(zv_api_bnscale_forward_parallel_fix8b_t{kIn, kOut, kV0, kV1, kV2, 0, 4, 1, 1, 1, 1, 1, 0})},
      // An empty batch: nothing to add to, answered 0 with nothing issued.
      {164, payload_of(zv_api_bias_fix8b_forward_t{kIn, 0, 4, 1, 1, kV1, kOut, 1, 1, 3, 1, 0, 0})},
  };
  for (const auto &e : empty) {
    SCOPED_TRACE(e.first);
    auto r = card.send(e.first, e.second);
    // The payload of the correct size must be answered as expected.
    ASSERT_TRUE(AnswerOk(card, r));
    // One word too many and one word too few must each be answered with 1009.
    std::vector<uint32_t> longer = e.second;
    longer.push_back(0);
    r = card.send(e.first, longer);
    ASSERT_TRUE(AnswerOk(card, r, 1009u));
    r = card.send(e.first, std::vector<uint32_t>(e.second.begin(), e.second.end() - 1));
    ASSERT_TRUE(AnswerOk(card, r, 1009u));
  }
  // No DMA command may have been issued for any of these messages, valid or not.
  EXPECT_TRUE(card.chip().engines.gdma.commands().empty());
}

}  // namespace
}  // namespace zv::test
