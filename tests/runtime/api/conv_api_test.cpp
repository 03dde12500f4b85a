// APIs 49 (float convolution, direct and Winograd), 50 (deconvolution), 182
// (3-D convolution), 152 (depthwise on tensor records) and 900
// (fully connected) end to end through the host driver: each record's fields
// reaching the layer, checked against the direct references on three deferred
// seeds with the happens-before checker and on the ARM image; the zero-count
// return, a wrong size and the Winograd kernel check.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "api_checks.h"
#include "card.h"
#include "fw_test.h"
#include "layers/conv/conv.h"
#include "layers/conv/conv3d.h"
#include "layers/conv/deconv.h"
#include "layers/conv/depthwise.h"
#include "layers/conv/fc.h"
#include "raw_record.h"
#include "ref/conv_layer_ref.h"
#include "ref/conv_ref.h"

namespace zv::test {
namespace {

using host::Card;

// Device addresses of the input, weight, bias, slope and output buffers. Every test reuses them,
// so each card run writes its own inputs before sending a record.
constexpr uint64_t kIn = 0x101000000ull;
constexpr uint64_t kW = 0x102000000ull;
constexpr uint64_t kBias = 0x103000000ull;
constexpr uint64_t kSlope = 0x103100000ull;
constexpr uint64_t kOut = 0x104000000ull;

// Returns an integer in [-span, span] as a float, varying with i and seed. For example, span 3
// gives modulus 7 and results from -3 to 3. With small integer operands, the products and sums in
// these tests stay exact in float, which lets most checks compare with ASSERT_EQ instead of a
// tolerance.
float small(size_t i, unsigned seed, int span) {
  return float(int((i * 2654435761u + seed * 40503u) % unsigned(2 * span + 1)) - span);
}

TEST(ConvApi, ConvolutionRecordEndToEnd) {
  // 2 x 6 x 9 x 8, 2 groups, 3x3 kernel, stride (2, 1), pads top 1, left 0,
  // bottom 2, right 1, accumulate, bias; sections: 2 rows, 2 batches.
  const int n = 2, ic = 6, h = 9, w = 8, groups = 2, oc = 4, kh = 3, kw = 3;
  // Weights hold ic / groups = 3 input channels per output channel, because each group sees only
  // its own three input channels.
  ref::conv::T4 in(n, ic, h, w), wt(oc, ic / groups, kh, kw);
  for (size_t i = 0; i < in.v.size(); i++) in.v[i] = small(i, 1, 3);
  for (size_t i = 0; i < wt.v.size(); i++) wt.v[i] = small(i, 2, 2);
  std::vector<double> bias(oc);
  for (int i = 0; i < oc; i++) bias[size_t(i)] = small(size_t(i), 3, 7);
  ref::conv::Window win;
  win.kh = kh, win.kw = kw, win.pad_t = 1, win.pad_l = 0, win.pad_b = 2, win.pad_r = 1, win.stride_h = 2;
  ref::conv::T4 want = ref::conv::convolution(in, wt, bias, groups, win);
  // The record asks for accumulation, so the output buffer is preloaded with these values and the
  // reference adds them to the convolution.
  std::vector<float> old(want.v.size());
  for (size_t i = 0; i < old.size(); i++) old[i] = small(i, 4, 5);
  for (size_t i = 0; i < old.size(); i++) want.v[i] += old[i];
  // Layout 0: per output channel, 4 (3 rounded up to even) input channels of 9 taps.
  const int icg = ic / groups, icg_even = 4;
  // Slot 3 of each output channel stays zero as the padding channel. For example, o = 1, i = 2, p
  // = 5 lands at (1 * 4 + 2) * 9 + 5 = 59.
  std::vector<float> packed(size_t(oc) * icg_even * kh * kw, 0.0f);
  for (int o = 0; o < oc; o++)
    for (int i = 0; i < icg; i++)
      for (int p = 0; p < kh * kw; p++)
        packed[(size_t(o) * icg_even + i) * kh * kw + p] = float(wt.v[(size_t(o) * icg + i) * kh * kw + p]);
  // Positional aggregate: the values must follow the record's field order exactly, so a change to
  // the struct's layout changes what each number means here.
  const zv_api_conv_forward_parallel_t rec = {kIn, kOut, kW, kBias, n, ic, h, w, groups, oc, kh, kw, 1, 1,
                                              1,   0,    2,  1,     2, 1,  1, 1, 0,      2,  2,  1,  1};
  for_each_api_card([&](host::Card &card) {
    const std::vector<float> fin(in.v.begin(), in.v.end()), fb(bias.begin(), bias.end());
    card.write(kIn, fin.data(), fin.size() * 4);
    card.write(kW, packed.data(), packed.size() * 4);
    card.write(kBias, fb.data(), fb.size() * 4);
    // This write provides the old output that the layer accumulates into. Without it the result
    // would depend on the previous card's leftovers.
    card.write(kOut, old.data(), old.size() * 4);
    ASSERT_TRUE(AnswerOk(card, card.send(49, payload_of(rec))));
    const std::vector<float> got = get<float>(card, kOut, want.v.size());
    // Exact comparison holds because every operand is a small integer (see small).
    for (size_t i = 0; i < got.size(); i++) ASSERT_EQ(double(got[i]), want.v[i]) << i;
    EXPECT_TRUE(no_findings(card.chip()));
  });
}

TEST(ConvApi, WinogradAndDeconvolutionRecordsEndToEnd) {
  // API 49 with use_winograd 1: 1 x 3 x 6 x 7 -> 4, pads top 1, left 0,
  // bottom 1, right 1 (odd width), two row sections, bias.
  const int n = 1, ic = 3, h = 6, w = 7, oc = 4;
  ref::conv::T4 in(n, ic, h, w), wt(oc, ic, 3, 3);
  for (size_t i = 0; i < in.v.size(); i++) in.v[i] = small(i, 11, 3);
  for (size_t i = 0; i < wt.v.size(); i++) wt.v[i] = small(i, 12, 2);
  std::vector<double> bias(oc);
  for (int i = 0; i < oc; i++) bias[size_t(i)] = small(size_t(i), 13, 7);
  ref::conv::Window win;
  win.kh = 3, win.kw = 3, win.pad_t = 1, win.pad_l = 0, win.pad_b = 1, win.pad_r = 1;
  const ref::conv::T4 want = ref::conv::convolution(in, wt, bias, 1, win);
  // The layer is given the weights in transformed form rather than the raw 3x3 taps. That is why
  // the record below carries 4 and 4 in the kernel-size fields, which the Winograd check in the
  // last test enforces.
  const std::vector<float> tw = ref::conv::winograd_weight_table(wt, ic, oc, 1);
  const zv_api_conv_forward_parallel_t rec = {kIn, kOut, kW, kBias, n, ic, h, w, 1, oc, 4, 4, 1, 1,
                                              1,   0,    1,  1,     1, 1,  1, 0, 1, 2,  1, 1,  1};
  // API 50: 1 x 2 x 3 x 4, 3x3 stride 2 pad 1, layout 1 (per output channel 2
  // input channels of 9 taps), two row sections.
  const int dn = 1, dic = 2, dh = 3, dw = 4, doc = 3, doh = 5, dow = 7;
  std::vector<float> din(size_t(dn) * dic * dh * dw), dwt(size_t(doc) * dic * 9), dbias(doc);
  for (size_t i = 0; i < din.size(); i++) din[i] = small(i, 14, 3);
  for (size_t i = 0; i < dwt.size(); i++) dwt[i] = small(i, 15, 2);
  for (int i = 0; i < doc; i++) dbias[size_t(i)] = small(size_t(i), 16, 5);
  std::vector<double> dwant(size_t(doc) * doh * dow);
  // Deconvolution reference: every output starts at its channel's bias, then each input pixel
  // scatters its 3x3 weighted taps.
  for (int o = 0; o < doc; o++)
    for (size_t p = 0; p < size_t(doh) * dow; p++) dwant[size_t(o) * doh * dow + p] = dbias[size_t(o)];
  for (int o = 0; o < doc; o++)
    for (int i = 0; i < dic; i++)
      for (int y = 0; y < dh; y++)
        for (int x = 0; x < dw; x++)
          for (int r = 0; r < 3; r++)
            for (int q = 0; q < 3; q++) {
              // Stride 2 and pad 1 map input y to output rows 2y - 1 .. 2y + 1. Here y = 0, r = 0
              // gives -1 and y = 2, r = 2 gives 5 = doh; both are skipped. This matches doh = (3 -
              // 1) * 2 - 2 + 3 = 5 and dow = (4 - 1) * 2 - 2 + 3 = 7.
              const int oy = 2 * y - 1 + r, ox = 2 * x - 1 + q;
              if (oy < 0 || oy >= doh || ox < 0 || ox >= dow) continue;
              dwant[(size_t(o) * doh + oy) * dow + ox] +=
                  double(din[(size_t(i) * dh + y) * dw + x]) * dwt[((size_t(o) * dic + i) * 3 + r) * 3 + q];
            }
  const zv_api_deconv_forward_parallel_t drec = {kIn, kW, kBias, kOut, dn, dic, dh, dw, 1, doc, doh, dow, 3, 3, 1,
                                                 1,   1,  1,     1,    1,  2,   2,  1,  0, 0, 1,   1,   1,   2, 1};
  for_each_api_card([&](host::Card &card) {
    const std::vector<float> fin(in.v.begin(), in.v.end()), fb(bias.begin(), bias.end());
    card.write(kIn, fin.data(), fin.size() * 4);
    card.write(kW, tw.data(), tw.size() * 4);
    card.write(kBias, fb.data(), fb.size() * 4);
    // The Winograd run comes first on this card. Its inputs are then overwritten for the
    // deconvolution run at the same addresses.
    auto r = card.send(49, payload_of(rec));
    ASSERT_TRUE(AnswerOk(card, r));
    std::vector<float> got = get<float>(card, kOut, want.v.size());
    for (size_t i = 0; i < got.size(); i++)
      ASSERT_NEAR(double(got[i]), want.v[i], 1e-5 * (1 + std::fabs(want.v[i]))) << i;

    card.write(kIn, din.data(), din.size() * 4);
    card.write(kW, dwt.data(), dwt.size() * 4);
    card.write(kBias, dbias.data(), dbias.size() * 4);
    r = card.send(50, payload_of(drec));
    ASSERT_TRUE(AnswerOk(card, r));
    got = get<float>(card, kOut, dwant.size());
    // Exact equality again, because the deconvolution path uses the integer-valued direct weights.
    for (size_t i = 0; i < got.size(); i++) ASSERT_EQ(double(got[i]), dwant[i]) << i;
    EXPECT_TRUE(no_findings(card.chip()));
  });
}

TEST(ConvApi, DeconvolutionRowsWithoutInputEndToEnd) {
  // API 50: 1 x 3 x 3 x 3, 2x2 kernel stride 4: output rows 2, 3, 6 and 7 see
  // no input row; five row sections of two rows, two of them such rows. With
  // bias and accumulation they hold old + bias; without, zero.
  const int n = 1, ic = 3, h = 3, w = 3, oc = 4, k = 2, s = 4, oh = 10, ow = 10, taps = k * k;
  std::vector<float> in(size_t(n) * ic * h * w), wt(size_t(oc) * ic * taps), bias(oc), old(size_t(oc) * oh * ow);
  for (size_t i = 0; i < in.size(); i++) in[i] = small(i, 21, 3);
  for (size_t i = 0; i < wt.size(); i++) wt[i] = small(i, 22, 2);
  for (int i = 0; i < oc; i++) bias[size_t(i)] = small(size_t(i), 23, 5);
  for (size_t i = 0; i < old.size(); i++) old[i] = small(i, 24, 6);
  // Layout 1: per output channel, 4 (3 rounded up to even) input channels of 4 taps.
  std::vector<float> packed(size_t(oc) * 4 * taps, 0.0f);
  for (int o = 0; o < oc; o++)
    for (int i = 0; i < ic; i++)
      for (int p = 0; p < taps; p++) packed[(size_t(o) * 4 + i) * taps + p] = wt[(size_t(o) * ic + i) * taps + p];
  // Runs the same geometry twice: first with the bias and accumulation flags set, then with both
  // cleared.
  for (const int with_bias : {1, 0}) {
    std::vector<double> want(old.size());
    for (int o = 0; o < oc; o++)
      for (int p = 0; p < oh * ow; p++)
        want[size_t(o) * oh * ow + p] = with_bias ? double(old[size_t(o) * oh * ow + p]) + bias[size_t(o)] : 0.0;
    for (int o = 0; o < oc; o++)
      for (int i = 0; i < ic; i++)
        for (int y = 0; y < h; y++)
          for (int x = 0; x < w; x++)
            for (int r = 0; r < k; r++)
              for (int q = 0; q < k; q++)
                want[(size_t(o) * oh + y * s + r) * ow + x * s + q] +=
                    double(in[(size_t(i) * h + y) * w + x]) * wt[((size_t(o) * ic + i) * k + r) * k + q];
    // Built byte by byte at explicit offsets rather than from a struct, so the flag words at 104
    // and 108 can be toggled per loop pass.
    RawRecord rec(136);
    rec.u64(0, kIn).u64(8, kW).u64(16, kBias).u64(24, kOut).i32(32, n).i32(36, ic).i32(40, h).i32(44, w);
    rec.i32(48, 1).i32(52, oc).i32(56, oh).i32(60, ow).i32(64, k).i32(68, k).i32(72, 1).i32(76, 1);
    rec.i32(96, s).i32(100, s).i32(104, with_bias).i32(108, with_bias);
    // The value 5 at offset 128 gives the five row sections of two rows described above.
    rec.i32(116, 1).i32(120, 1).i32(124, 1).i32(128, 5).i32(132, 1);
    for_each_api_card([&](host::Card &card) {
      SCOPED_TRACE(with_bias ? "bias and accumulation" : "neither");
      card.write(kIn, in.data(), in.size() * 4);
      card.write(kW, packed.data(), packed.size() * 4);
      card.write(kBias, bias.data(), bias.size() * 4);
      card.write(kOut, old.data(), old.size() * 4);
      // rec.words carries the raw record as the payload, in place of payload_of.
      ASSERT_TRUE(AnswerOk(card, card.send(50, rec.words)));
      const std::vector<float> got = get<float>(card, kOut, want.size());
      for (size_t i = 0; i < got.size(); i++) ASSERT_EQ(double(got[i]), want[i]) << i;
      EXPECT_TRUE(no_findings(card.chip()));
    });
  }
}

// 3-D weights w ([OC][IC][KT][KH][KW]) as the layer reads them: per depth
// tap, per output channel and kernel position, the input channels rounded up
// to ic_even.
std::vector<float> conv3d_packed(const ref::conv::Conv3d &p, const std::vector<float> &w, int ic_even) {
  // Packed order is [KT][OC][KH][KW][ic_even], with input channel innermost; padded channel slots
  // stay zero. For example, with KT = 2, OC = 4, KH = KW = 3 and ic_even = 4, tap a = 1, o = 0, r
  // = 0, q = 0, i = 2 goes to ((4 + 0) * 3 + 0) * 3 * 4 + 2 = 146.
  std::vector<float> packed(size_t(p.KT) * p.OC * p.KH * p.KW * ic_even, 0.0f);
  for (int o = 0; o < p.OC; o++)
    for (int i = 0; i < p.IC; i++)
      for (int a = 0; a < p.KT; a++)
        for (int r = 0; r < p.KH; r++)
          for (int q = 0; q < p.KW; q++)
            packed[(((size_t(a) * p.OC + o) * p.KH + r) * p.KW + q) * ic_even + i] =
                w[(((size_t(o) * p.IC + i) * p.KT + a) * p.KH + r) * p.KW + q];
  return packed;
}

TEST(ConvApi, Conv3dRecordEndToEndAndEmptyBatch) {
  // Positional Conv3d parameters, in the order the record initializer below reads them back out.
  const ref::conv::Conv3d p = {2, 3, 4, 5, 4, 1, 2, 3, 2, 3, 1, 1, 1, 1, 0, 1, 0, 0, 2, 2, 1, 1};
  // Rounds the three input channels up to four for the packed weight layout.
  const int ic_even = 4;
  std::vector<float> in(size_t(p.N) * p.IC * p.IT * p.IH * p.IW), w(size_t(p.OC) * p.IC * p.KT * p.KH * p.KW),
      bias(size_t(p.OC));
  for (size_t i = 0; i < in.size(); i++) in[i] = small(i, 17, 3);
  for (size_t i = 0; i < w.size(); i++) w[i] = small(i, 18, 2);
  for (size_t i = 0; i < bias.size(); i++) bias[i] = small(i, 19, 7);
  const std::vector<float> packed = conv3d_packed(p, w, ic_even);
  const std::vector<double> want = ref::conv::conv3d(p, in, w, bias);
  // Not const, because the empty-batch and short-payload checks below edit and trim this same
  // record.
  zv_api_conv3d_parallel_t rec = {kIn,  kOut,  kW,    kBias, p.N,   p.IC,  p.IT,  p.IH, p.IW, p.groups,
                                  p.OC, p.KT,  p.KH,  p.KW,  p.dt,  p.dh,  p.dw,  p.PT0, p.PT1, p.PH0,
                                  p.PH1, p.PW0, p.PW1, p.st,  p.sh,  p.sw,  1};
  for_each_api_card([&](host::Card &card) {
    card.write(kIn, in.data(), in.size() * 4);
    card.write(kW, packed.data(), packed.size() * 4);
    card.write(kBias, bias.data(), bias.size() * 4);
    ASSERT_TRUE(AnswerOk(card, card.send(182, payload_of(rec))));
    const std::vector<float> got = get<float>(card, kOut, want.size());
    for (size_t i = 0; i < got.size(); i++) ASSERT_EQ(double(got[i]), want[i]) << i;
    EXPECT_TRUE(no_findings(card.chip()));
  });
  // No zero-batch return in the handler: the layer has nothing to do.
  Card card;
  // With a zero batch the handler still answers success. The check below confirms no GDMA command
  // was queued.
  rec.input_n = 0;
  auto r = card.send(182, payload_of(rec));
  ASSERT_TRUE(AnswerOk(card, r));
  EXPECT_TRUE(card.chip().engines.gdma.commands().empty());
  // Dropping one 32-bit word makes the payload one word shorter than the record. The handler then
  // answers code 1009, and its console names the size check.
  std::vector<uint32_t> shorter = payload_of(rec);
  shorter.pop_back();
  r = card.send(182, shorter);
  ASSERT_TRUE(AnswerOk(card, r, 1009u));
  EXPECT_NE(card.console().find("size == sizeof(zv_api_conv3d_parallel_t)"), std::string::npos);
}

// One float message of the padding table: inputs, the output's reference
// values, and the 64 bytes either side of the output left as they were.
struct PaddedCase {
  // Label shown through SCOPED_TRACE when a case fails.
  std::string what;
  // API number the payload is sent to.
  uint32_t id;
  std::vector<uint32_t> payload;
  std::vector<float> in, w, bias;
  // Reference output, compared exactly against what the card returns.
  std::vector<double> want;
};

void expect_guarded(host::Card &card, const PaddedCase &k) {
  // Guard width on each side of the output, in floats.
  constexpr size_t kGuard = 16;  // floats: 64 bytes
  card.write(kIn, k.in.data(), k.in.size() * 4);
  card.write(kW, k.w.data(), k.w.size() * 4);
  card.write(kBias, k.bias.data(), k.bias.size() * 4);
  // Fills the output and both guards with -777. Any write outside the expected output shows up as
  // a changed guard value, and any unwritten output position fails the exact comparison.
  std::vector<float> around(k.want.size() + 2 * kGuard, -777.0f);
  // The buffer starts 64 bytes before kOut, so the output proper begins at float index kGuard of
  // what is read back.
  card.write(kOut - 4 * kGuard, around.data(), around.size() * 4);
  ASSERT_TRUE(AnswerOk(card, card.send(k.id, k.payload)));
  const std::vector<float> got = get<float>(card, kOut - 4 * kGuard, around.size());
  for (size_t i = 0; i < k.want.size(); i++) ASSERT_EQ(double(got[kGuard + i]), k.want[i]) << i;
  for (size_t i = 0; i < kGuard; i++) {
    ASSERT_EQ(got[i], -777.0f) << "before the output, float " << i;
    ASSERT_EQ(got[kGuard + k.want.size() + i], -777.0f) << "after the output, float " << i;
  }
  EXPECT_TRUE(no_findings(card.chip()));
}

// API 49 (direct and Winograd) with a row section for every output row (or
// every two: those at the top and bottom wholly in the pads hold the bias),
// API 152 and API 182 with rows and columns wholly in their pads; pads 6 to
// 15.
std::vector<PaddedCase> padding_cases() {
  std::vector<PaddedCase> cases;
  // Runs pads 6, 9, 12 and 15. Stride 1 + pad % 2 gives strides 1, 2, 1 and 2, so both stride
  // values are covered with even and odd pads.
  for (int pad = 6; pad <= 15; pad += 3) {
    const std::string at = ", pads " + std::to_string(pad);
    const int n = 1, ic = 2, h = 2, w = 4, oc = 3;  // an even output width for the Winograd form
    ref::conv::T4 in(n, ic, h, w), wt(oc, ic, 3, 3);
    for (size_t i = 0; i < in.v.size(); i++) in.v[i] = small(i, 31, 3);
    for (size_t i = 0; i < wt.v.size(); i++) wt.v[i] = small(i, 32, 2);
    std::vector<double> bias(oc);
    // The + 0.5 keeps the bias a non-integer. An output made only of padding then shows the bias,
    // distinct from zero or an input-derived value.
    for (int i = 0; i < oc; i++) bias[size_t(i)] = small(size_t(i), 33, 7) + 0.5;
    ref::conv::Window win;
    win.kh = win.kw = 3, win.pad_t = win.pad_b = win.pad_l = win.pad_r = pad;
    win.stride_h = win.stride_w = 1 + pad % 2;
    // Output row count for this pad and stride; it is used as the section count so each output row
    // gets its own section.
    const int oh = win.out_h(h);
    // Layout 0: per output channel, the 2 input channels of 9 taps.
    std::vector<float> packed(wt.v.begin(), wt.v.end());
    zv_api_conv_forward_parallel_t rec = {kIn, kOut, kW, kBias, n, ic, h, w, 1, oc, 3, 3, 1, 1, pad, pad, pad, pad,
                                          win.stride_h, win.stride_w, 1, 0, 0, oh, 1, 1, 1};
    cases.push_back({"49: a row section each" + at, 49, payload_of(rec), std::vector<float>(in.v.begin(), in.v.end()),
                     packed, std::vector<float>(bias.begin(), bias.end()),
                     ref::conv::convolution(in, wt, bias, 1, win).v});
    // The Winograd case runs at stride 1, so the reference window is reset to match before
    // computing its expected output.
    win.stride_h = win.stride_w = 1;
    // The same record is reused with kernel size 4x4 for the transformed weights, and with half as
    // many row sections, giving sections of two rows.
    rec.kh = rec.kw = 4, rec.stride_h = rec.stride_w = 1, rec.use_winograd = 1, rec.hsecs = win.out_h(h) / 2;
    cases.push_back({"49: Winograd, row sections of two rows" + at, 49, payload_of(rec),
                     std::vector<float>(in.v.begin(), in.v.end()), ref::conv::winograd_weight_table(wt, ic, oc, 1),
                     std::vector<float>(bias.begin(), bias.end()), ref::conv::convolution(in, wt, bias, 1, win).v});
    // 3-D: 1 x 2 x 2 x 2 x 3, kernel 2 x 3 x 3, the pads on every side of the
    // plane (every frame's depth window reaches a real frame: a window wholly
    // in the depth pads is refused before any command).
    const ref::conv::Conv3d p = {1, 2, 2, 2, 3, 1, 3, 2, 3, 3, 1, 1, 1, 1, 1, pad, pad, pad, pad, 2, 1 + pad % 2, 1};
    std::vector<float> in3(size_t(p.N) * p.IC * p.IT * p.IH * p.IW), w3(size_t(p.OC) * p.IC * p.KT * p.KH * p.KW),
        b3(size_t(p.OC));
    for (size_t i = 0; i < in3.size(); i++) in3[i] = small(i, 34, 3);
    for (size_t i = 0; i < w3.size(); i++) w3[i] = small(i, 35, 2);
    for (size_t i = 0; i < b3.size(); i++) b3[i] = small(i, 36, 7) + 0.25f;
    // Two input channels are already even, so ic_even is 2 and no padding slots are added.
    const std::vector<float> packed3 = conv3d_packed(p, w3, 2);
    const zv_api_conv3d_parallel_t rec3 = {kIn,   kOut,  kW,    kBias, p.N,   p.IC,  p.IT,  p.IH, p.IW, p.groups,
                                           p.OC,  p.KT,  p.KH,  p.KW,  p.dt,  p.dh,  p.dw,  p.PT0, p.PT1, p.PH0,
                                           p.PH1, p.PW0, p.PW1, p.st,  p.sh,  p.sw,  1};
    // Depthwise: 3 channels of 2 x 4, 3x3 kernels, stride 1 or 2.
    ref::conv::T4 dwt(ic, 1, 3, 3);
    for (size_t i = 0; i < dwt.v.size(); i++) dwt.v[i] = small(i, 37, 2);
    ref::conv::Window dwin = win;
    dwin.stride_h = dwin.stride_w = 1 + pad % 2;
    // Depthwise uses one bias per channel, so it takes the first ic entries of the convolution's
    // bias.
    const std::vector<double> dbias(bias.begin(), bias.begin() + ic);
    const zv_api_depthwise_forward_t drec = {kIn, kOut, kW, kBias, n, ic, h, w, 3, 3, pad, pad, pad, pad,
                                             dwin.stride_h, dwin.stride_w, 1};
    cases.push_back({"152: depthwise, windows in every pad" + at, 152, payload_of(drec),
                     std::vector<float>(in.v.begin(), in.v.end()), std::vector<float>(dwt.v.begin(), dwt.v.end()),
                     std::vector<float>(dbias.begin(), dbias.end()), ref::conv::depthwise(in, dwt, dbias, dwin).v});
    // The 3-D case stores its raw float vectors directly, since they are already floats.
    cases.push_back({"182: rows and columns in the pads" + at, 182, payload_of(rec3), in3, packed3, b3,
                     ref::conv::conv3d(p, in3, w3, b3)});
  }
  {
    // 3 columns, pads 15, stride 2: the last window ends 15 columns past the
    // input (the far pad a section takes is what its windows reach, not 16).
    const int n = 1, ic = 2, h = 3, w = 3, oc = 2;
    ref::conv::T4 in(n, ic, h, w), wt(oc, ic, 3, 3);
    for (size_t i = 0; i < in.v.size(); i++) in.v[i] = small(i, 38, 3);
    for (size_t i = 0; i < wt.v.size(); i++) wt.v[i] = small(i, 39, 2);
    const std::vector<double> bias = {1.5, -2.0};
    ref::conv::Window win;
    win.kh = win.kw = 3, win.pad_t = win.pad_b = win.pad_l = win.pad_r = 15, win.stride_h = win.stride_w = 2;
    const zv_api_conv_forward_parallel_t rec = {kIn, kOut, kW, kBias, n, ic, h, w, 1, oc, 3, 3, 1, 1, 15, 15, 15, 15,
                                                2,   2,    1,  0,     0, win.out_h(h), 1, 1, 1};
    cases.push_back({"49: 3 x 3 input, pads 15, stride 2, a row section each", 49, payload_of(rec),
                     std::vector<float>(in.v.begin(), in.v.end()), std::vector<float>(wt.v.begin(), wt.v.end()),
                     std::vector<float>(bias.begin(), bias.end()), ref::conv::convolution(in, wt, bias, 1, win).v});
  }
  return cases;
}

TEST(ConvApi, SectionsWhollyInThePaddingEndToEnd) {
  // The cases are built once and replayed on every card, so each run rewrites its inputs through
  // expect_guarded.
  const std::vector<PaddedCase> cases = padding_cases();
  for_eager_and_api_cards([&](host::Card &card) {
    for (const PaddedCase &k : cases) {
      SCOPED_TRACE(k.what);
      expect_guarded(card, k);
    }
  });
}

TEST(ConvApi, DepthwiseRecordEndToEnd) {
  // 70 channels and a 3x2 kernel with uneven pads (top 2, bottom 0) and stride 2 across columns.
  const int n = 2, c = 70, h = 7, w = 9, kh = 3, kw = 2;
  ref::conv::T4 in(n, c, h, w), wt(c, 1, kh, kw);
  for (size_t i = 0; i < in.v.size(); i++) in.v[i] = small(i, 5, 3);
  for (size_t i = 0; i < wt.v.size(); i++) wt.v[i] = small(i, 6, 2);
  std::vector<double> bias(c);
  for (int i = 0; i < c; i++) bias[size_t(i)] = small(size_t(i), 7, 7);
  ref::conv::Window win;
  win.kh = kh, win.kw = kw, win.pad_t = 2, win.pad_b = 0, win.pad_l = 1, win.pad_r = 1, win.stride_h = 1,
  win.stride_w = 2;
  const ref::conv::T4 want = ref::conv::depthwise(in, wt, bias, win);
  // The values 2, 0, 1, 1 and 1, 2 repeat the window's pads and strides in the record's field
  // order.
  const zv_api_depthwise_forward_t rec = {kIn, kOut, kW, kBias, n, c, h, w, kh, kw, 2, 0, 1, 1, 1, 2, 1};
  for_each_api_card([&](host::Card &card) {
    const std::vector<float> fin(in.v.begin(), in.v.end()), fw(wt.v.begin(), wt.v.end()), fb(bias.begin(), bias.end());
    card.write(kIn, fin.data(), fin.size() * 4);
    card.write(kW, fw.data(), fw.size() * 4);
    card.write(kBias, fb.data(), fb.size() * 4);
    ASSERT_TRUE(AnswerOk(card, card.send(152, payload_of(rec))));
    const std::vector<float> got = get<float>(card, kOut, want.v.size());
    for (size_t i = 0; i < got.size(); i++) ASSERT_EQ(double(got[i]), want.v[i]) << i;
    EXPECT_TRUE(no_findings(card.chip()));
  });
}

TEST(ConvApi, FullyConnectedRecordEndToEnd) {
  const int M = 6, K = 75, N = 40;
  std::vector<float> X(size_t(M) * K), W(size_t(N) * K), bias(N), slopes(N);
  for (size_t i = 0; i < X.size(); i++) X[i] = small(i, 8, 3);
  for (size_t i = 0; i < W.size(); i++) W[i] = small(i, 9, 2);
  // Slopes cycle 0, 0.25, 0.5, 0.75 across columns. Bias values are halves of small integers, so
  // every product and sum stays exactly representable.
  for (int i = 0; i < N; i++) bias[size_t(i)] = small(size_t(i), 10, 9) * 0.5f, slopes[size_t(i)] = 0.25f * float(i % 4);
  // The reference includes bias but not PReLU; the slope is applied per element in the comparison
  // loop below.
  const std::vector<double> want = ref::conv::fully_connected(X, W, bias, M, K, N, true);
  // Transposed weights, bias, per-column PReLU, sections of 32.
  const zv_api_fc_forward_parallel_t rec = {kIn, kW, kBias, kOut, kSlope, M, K, N, 1, 1, 0, 0, 2, 0, 0.0f, 32};
  for_each_api_card([&](host::Card &card) {
    card.write(kIn, X.data(), X.size() * 4);
    card.write(kW, W.data(), W.size() * 4);
    card.write(kBias, bias.data(), bias.size() * 4);
    card.write(kSlope, slopes.data(), slopes.size() * 4);
    ASSERT_TRUE(AnswerOk(card, card.send(900, payload_of(rec))));
    const std::vector<float> got = get<float>(card, kOut, want.size());
    for (size_t i = 0; i < got.size(); i++) {
      // Output is M x N row-major, so element i belongs to column i % N. For example, i = 45 is
      // column 5, slope 0.25, and only negative results are scaled.
      const double e = want[i] < 0 ? want[i] * slopes[i % size_t(N)] : want[i];
      ASSERT_EQ(double(got[i]), e) << i;
    }
    EXPECT_TRUE(no_findings(card.chip()));
  });
}

TEST(ConvApi, ZeroCountsWrongSizesAndWinogradKernel) {
  Card card;
  // Each probe pairs an API with a record whose count field is zero and with the record type name
  // the size-check message must mention.
  struct Probe {
    uint32_t id;
    std::vector<uint32_t> empty;
    const char *record;
  };
  const Probe probes[] = {
      {49, payload_of(zv_api_conv_forward_parallel_t{kIn, kOut, kW, kBias, 0, 2, 4, 4, 1, 2, 3, 3, 1, 1, 1, 1, 1, 1,
                                                     1, 1, 0, 0, 0, 1, 1, 1, 1}),
       "zv_api_conv_forward_parallel_t"},
      {50, payload_of(zv_api_deconv_forward_parallel_t{kIn, kW, kBias, kOut, 0, 2, 3, 4, 1, 3, 5, 7, 3, 3, 1, 1, 1,
                                                       1, 1, 1, 2, 2, 1, 0, 0, 1, 1, 1, 1, 1}),
       "zv_api_deconv_forward_parallel_t"},
      {152, payload_of(zv_api_depthwise_forward_t{kIn, kOut, kW, kBias, 0, 2, 4, 4, 3, 3, 1, 1, 1, 1, 1, 1, 0}),
       "zv_api_depthwise_forward_t"},
      {900, payload_of(zv_api_fc_forward_parallel_t{kIn, kW, kBias, kOut, 0, 0, 4, 4, 0, 0, 0, 0, 0, 1, 0.0f, 32}),
       "zv_api_fc_forward_parallel_t"},
  };
  for (const Probe &p : probes) {
    SCOPED_TRACE(p.record);
    // A zero count must answer success. The final check after the loop confirms it queued nothing.
    auto r = card.send(p.id, p.empty);
    ASSERT_TRUE(AnswerOk(card, r));
    // Dropping one 32-bit word from the valid payload must be refused with 1009 and a console
    // message naming that record's size check.
    std::vector<uint32_t> shorter = p.empty;
    shorter.pop_back();
    r = card.send(p.id, shorter);
    ASSERT_TRUE(AnswerOk(card, r, 1009u));
    EXPECT_NE(card.console().find(std::string("size == sizeof(") + p.record + ")"), std::string::npos);
  }
  // Winograd with a 3x3 kernel: the record must describe the 4x4 transformed one.
  {
    // Winograd is set but the kernel fields hold 3 and 3. The handler refuses the record with 1009
    // and prints its kh check.
    auto r = card.send(49, payload_of(zv_api_conv_forward_parallel_t{kIn, kOut, kW, kBias, 1, 2, 4, 4, 1, 2, 3, 3, 1,
                                                                     1, 1, 1, 1, 1, 1, 1, 0, 0, 1, 1, 1, 1, 1}));
    ASSERT_TRUE(AnswerOk(card, r, 1009u));
    EXPECT_NE(card.console().find("api->kh == 4"), std::string::npos) << card.console();
  }
  // One card served every probe, so an empty GDMA queue means no refused record and no zero-count
  // record issued a single command.
  EXPECT_TRUE(card.chip().engines.gdma.commands().empty());
}

}  // namespace
}  // namespace zv::test
