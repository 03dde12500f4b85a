// The convolution, depthwise and pooling APIs at their command's window
// fields and one past them: pads, strides and inserted zeros of 15 and 16,
// dilations of 16 and 17, float, 8-bit and 16-bit (49 direct, grouped and
// Winograd, 83 plain, grouped, depthwise and Winograd, 983, 97, 984, 152,
// 88, 52, 182). Where the layer issues the value in one command, the value
// one past the field is refused with 1009 before any command, its console
// line naming the layer, the parameter, the value and the field's limit,
// the output and 64 bytes either side of it untouched; the value at the
// limit answers 0 and writes nothing outside its output (the fixed-point
// convolutions: the plain reference's values). Then the limits the README
// states for these layers, at the limit and one past. The rows run in order
// on one card, refusals between answered rows, on the eager card, three
// deferred seeds with the race checker and the ARM image.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "api_checks.h"
#include "card.h"
#include "fw_test.h"
#include "layers/conv/conv.h"
#include "layers/conv/conv3d.h"
#include "layers/conv/conv_fix16b.h"
#include "layers/conv/conv_fix8b.h"
#include "layers/conv/depthwise.h"
#include "layers/conv/depthwise_fix.h"
#include "layers/pool/pooling.h"
#include "layers/pool/pooling_fix8b.h"
#include "ref/conv_fix_ref.h"

namespace zv::test {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint64_t kIn = 0x110000000ull;
constexpr uint64_t kOut = 0x118000000ull;
constexpr uint64_t kW = 0x120000000ull;
constexpr uint64_t kBias = 0x121000000ull;
constexpr size_t kSide = 64;  // guard bytes before and after each output
constexpr int kH = 40, kW40 = 40;

// The window a row sets; everything else at the least the layer takes.
struct Win {
  int pt = 1, pb = 1, pl = 1, pr = 1, sh = 1, sw = 1, dh = 1, dw = 1, ih = 0, iw = 0;
};

// One parameter of the window at value v.
struct Param {
  const char *name;  // as the refusal names it
  int Win::*field;
  int limit;         // the most the field holds
};
const Param kPadTop = {"top pad", &Win::pt, 15}, kPadBottom = {"bottom pad", &Win::pb, 15},
            kPadLeft = {"left pad", &Win::pl, 15}, kPadRight = {"right pad", &Win::pr, 15},
            kStrideH = {"row stride", &Win::sh, 15}, kStrideW = {"column stride", &Win::sw, 15},
            kDilH = {"row dilation", &Win::dh, 16}, kDilW = {"column dilation", &Win::dw, 16},
            kInsH = {"zeros inserted between rows", &Win::ih, 15},
            kInsW = {"zeros inserted between columns", &Win::iw, 15};
const std::vector<Param> kPads = {kPadTop, kPadBottom, kPadLeft, kPadRight};

// Output extent of a window of k taps over n inputs.
int extent(int n, int ins, int lo, int hi, int k, int d, int s) {
  return ((n - 1) * (ins + 1) + 1 + lo + hi - ((k - 1) * d + 1)) / s + 1;
}

// A request: its payload, its output's bytes and, for a refusal, the line;
// for the fixed-point convolutions, their operands and the reference's output.
struct Row {
  std::string what;
  uint32_t id;
  std::vector<uint32_t> payload;
  size_t out_bytes;
  std::string refusal;  // empty: answered
  std::vector<std::pair<uint64_t, Bytes>> inputs = {};
  Bytes want = {};
};

// The fixed-point reference's convolution over window w: signed data, a
// 16-bit bias, a right shift of 3.
ref::conv_fix::Conv fix_conv(const Win &w, int ic, int oc, int groups, int width) {
  ref::conv_fix::Conv p;
  p.n = 5, p.ic = ic, p.h = kH, p.w = width, p.oc = oc, p.groups = groups, p.kh = p.kw = 3, p.dh = w.dh, p.dw = w.dw;
  p.pad_t = w.pt, p.pad_b = w.pb, p.pad_l = w.pl, p.pad_r = w.pr, p.stride_h = w.sh, p.stride_w = w.sw;
  p.ins_h = w.ih, p.ins_w = w.iw, p.bias_mode = 1, p.rshift = 3, p.in_sign = p.w_sign = p.b_sign = true;
  return p;
}

// The operands of p at kIn, kW (weight records when `records`, else plain
// weights) and kBias, and the reference's output (16-bit when `sixteen`).
void fix_operands(Row &r, const ref::conv_fix::Conv &p, bool records, bool sixteen) {
  Bytes in(size_t(p.groups4()) * p.ic * p.h * p.w * 4), wt(size_t(p.oc) * (p.ic / p.groups) * p.kh * p.kw);
  for (size_t i = 0; i < in.size(); i++) in[i] = uint8_t(i * 73 + (i >> 5) * 13);
  for (size_t i = 0; i < wt.size(); i++) wt[i] = uint8_t(int(i * 29 % 15) - 7);
  std::vector<uint16_t> bias(size_t(p.oc));
  for (size_t i = 0; i < bias.size(); i++) bias[i] = uint16_t(int(i * 977 % 2001) - 1000);
  Bytes b(bias.size() * 2);
  std::memcpy(b.data(), bias.data(), b.size());
  r.inputs = {{kIn, in}, {kW, records ? ref::conv_fix::weight_records(p, wt, bias, 0) : wt}, {kBias, b}};
  r.want = sixteen ? ref::conv_fix::conv16(p, in, wt, bias) : ref::conv_fix::conv8(p, in, wt, bias);
  r.out_bytes = r.want.size();
}

// A row of one API over window w.
using Maker = Row (*)(const Win &w);

// The operands and shape the convolution records (49, 83, 983, 182) share.
template <class Record>
void conv_operands(Record &r, int n, int ic, int h, int w, int groups, int oc) {
  r.input_addr = kIn, r.output_addr = kOut, r.weight_addr = kW, r.bias_addr = kBias;
  r.input_n = n, r.input_c = ic, r.input_h = h, r.input_w = w, r.groups = groups, r.output_c = oc;
  r.using_bias = 1;
}
// The k x k kernel, dilations and strides of w and one section of each kind
// (49, 83 and 983 name them alike).
template <class Record>
void conv_window(Record &r, int k, const Win &w, uint32_t winograd) {
  r.kh = r.kw = k, r.dh = w.dh, r.dw = w.dw, r.stride_h = w.sh, r.stride_w = w.sw, r.use_winograd = winograd;
  r.hsecs = r.nsecs = r.icsecs = r.ocsecs = 1;
}

Row conv49(const Win &w, int groups, int ic, int oc, uint32_t winograd) {
  zv_api_conv_forward_parallel_t r = {};
  conv_operands(r, 2, ic, kH, kW40, groups, oc);
  conv_window(r, winograd ? 4 : 3, w, winograd);
  r.pad_h_t = w.pt, r.pad_h_b = w.pb, r.pad_w_l = w.pl, r.pad_w_r = w.pr;
  const int oh = extent(kH, 0, w.pt, w.pb, 3, w.dh, w.sh), ow = extent(kW40, 0, w.pl, w.pr, 3, w.dw, w.sw);
  return {winograd ? "49 Winograd" : groups > 1 ? "49 depthwise" : "49", 49, payload_of(r), size_t(2) * oc * oh * ow * 4,
          ""};
}
Row conv49_plain(const Win &w) { return conv49(w, 1, 3, 5, 0); }
Row conv49_depthwise(const Win &w) { return conv49(w, 4, 4, 4, 0); }
Row conv49_winograd(const Win &w) { return conv49(w, 1, 3, 5, 1); }

Row conv83(const Win &w, int groups, int ic, int oc, uint32_t winograd) {
  zv_api_conv_forward_parallel_fix8b_t r = {};
  conv_operands(r, 5, ic, kH, kW40, groups, oc);
  conv_window(r, winograd ? 4 : 3, w, winograd);
  r.pad_h = w.pt, r.pad_h_after = w.pb, r.pad_w = w.pl, r.pad_w_after = w.pr;
  r.ins_h = w.ih, r.ins_w = w.iw, r.rshift = 3, r.opd0_sign = r.opd1_sign = r.opd2_sign = 1;
  const int oh = extent(kH, w.ih, w.pt, w.pb, 3, w.dh, w.sh), ow = extent(kW40, w.iw, w.pl, w.pr, 3, w.dw, w.sw);
  Row row = {winograd ? "83 Winograd" : groups == ic ? "83 depthwise" : groups > 1 ? "83 grouped" : "83", 83,
             payload_of(r), size_t(2) * oc * oh * ow * 4, ""};
  if (!winograd) fix_operands(row, fix_conv(w, ic, oc, groups, kW40), true, false);
  return row;
}
Row conv83_plain(const Win &w) { return conv83(w, 1, 3, 5, 0); }
Row conv83_grouped(const Win &w) { return conv83(w, 2, 4, 6, 0); }
Row conv83_depthwise(const Win &w) { return conv83(w, 4, 4, 4, 0); }
Row conv83_winograd(const Win &w) { return conv83(w, 1, 3, 5, 1); }

Row conv983(const Win &w) {
  zv_api_conv_forward_parallel_fix16b_t r = {};
  const int W = 50;  // the right pad's last piece keeps input columns
  conv_operands(r, 5, 3, kH, W, 1, 5);
  conv_window(r, 3, w, 0);
  r.pad_h = w.pt, r.pad_h_after = w.pb, r.pad_w = w.pl, r.pad_w_after = w.pr;
  r.ins_w = w.iw, r.rshift = 3, r.opd0_sign = r.opd1_sign = r.opd2_sign = 1;
  const int oh = extent(kH, 0, w.pt, w.pb, 3, w.dh, w.sh), ow = extent(W, w.iw, w.pl, w.pr, 3, w.dw, w.sw);
  r.wsecs = (ow + 15) / 16;
  Row row = {"983", 983, payload_of(r), size_t(3) * 5 * oh * ow * 4, ""};
  fix_operands(row, fix_conv(w, 3, 5, 1, W), true, true);
  return row;
}

Row depthwise_fix(const Win &w, bool sixteen) {
  zv_api_depthwise_fix8b_forward_parallel_t r = {};
  r.input_addr = kIn, r.output_addr = kOut, r.weight_addr = kW, r.bias_addr = kBias;
  r.input_n = 5, r.input_c = 3, r.input_h = kH, r.input_w = kW40, r.kh = r.kw = 3;
  r.pad_h_t = w.pt, r.pad_h_b = w.pb, r.pad_w_l = w.pl, r.pad_w_r = w.pr, r.stride_h = w.sh, r.stride_w = w.sw;
  r.rshift = 3, r.using_bias = 1, r.opd0_sign = r.opd1_sign = r.opd2_sign = 1;
  const int oh = extent(kH, 0, w.pt, w.pb, 3, 1, w.sh), ow = extent(kW40, 0, w.pl, w.pr, 3, 1, w.sw);
  Row row = {sixteen ? "984" : "97", sixteen ? 984u : 97u, payload_of(r), size_t(sixteen ? 3 : 2) * 3 * oh * ow * 4, ""};
  fix_operands(row, fix_conv(w, 3, 3, 3, kW40), false, sixteen);
  return row;
}
Row depthwise97(const Win &w) { return depthwise_fix(w, false); }
Row depthwise984(const Win &w) { return depthwise_fix(w, true); }

Row depthwise152(const Win &w) {
  zv_api_depthwise_forward_t r = {};
  r.input_addr = kIn, r.output_addr = kOut, r.weight_addr = kW, r.bias_addr = kBias;
  r.input_n = 2, r.input_c = 3, r.input_h = kH, r.input_w = kW40, r.kh = r.kw = 3;
  r.pad_h_t = w.pt, r.pad_h_b = w.pb, r.pad_w_l = w.pl, r.pad_w_r = w.pr, r.stride_h = w.sh, r.stride_w = w.sw;
  r.using_bias = 1;
  const int oh = extent(kH, 0, w.pt, w.pb, 3, 1, w.sh), ow = extent(kW40, 0, w.pl, w.pr, 3, 1, w.sw);
  return {"152", 152, payload_of(r), size_t(2) * 3 * oh * ow * 4, ""};
}

// Pooling windows of 17 x 17: every pad below the window. The 8-bit layer
// rounds its output extent up.
Row pool88(const Win &w) {
  zv_api_pooling_fix8b_forward_parallel_t r = {};
  r.input_addr = kIn, r.output_addr = kOut, r.input_n = 5, r.input_c = 3, r.input_h = kH, r.input_w = kW40;
  r.kh = r.kw = 17, r.pad_h_t = w.pt, r.pad_h_b = w.pb, r.pad_w_l = w.pl, r.pad_w_r = w.pr;
  r.stride_h = w.sh, r.stride_w = w.sw, r.opd0_sign = r.output_sign = 1;
  const int oh = extent(kH, 0, w.pt, w.pb + w.sh - 1, 17, 1, w.sh), ow = extent(kW40, 0, w.pl, w.pr + w.sw - 1, 17, 1, w.sw);
  r.nc_slice = 64, r.oh_slice = oh * w.sh, r.lmem_scale = 0.5f;
  return {"88", 88, payload_of(r), size_t(2) * 3 * oh * ow * 4, ""};
}

Row pool52(const Win &w) {
  zv_api_pooling_forward_parallel_t r = {};
  const int oh = extent(kH, 0, w.pt, w.pb, 17, 1, w.sh), ow = extent(kW40, 0, w.pl, w.pr, 17, 1, w.sw);
  r.input_addr = kIn, r.output_addr = kOut, r.input_n = 2, r.input_c = 3, r.input_h = kH, r.input_w = kW40;
  r.output_h = oh, r.output_w = ow, r.kh = r.kw = 17, r.pad_h_t = w.pt, r.pad_h_b = w.pb, r.pad_w_l = w.pl;
  r.pad_w_r = w.pr, r.stride_h = w.sh, r.stride_w = w.sw, r.is_avg_pooling = 1;
  r.nc_slice = 64, r.oh_slice = oh * w.sh, r.lmem_scale = 0.5f;
  return {"52", 52, payload_of(r), size_t(2) * 3 * oh * ow * 4, ""};
}

Row conv182(const Win &w) {
  zv_api_conv3d_parallel_t r = {};
  conv_operands(r, 2, 3, kH, kW40, 1, 5);
  r.input_t = 2, r.kt = 1, r.kh = r.kw = 3, r.dt = 1, r.dh = w.dh, r.dw = w.dw, r.pad_h_t = w.pt, r.pad_h_b = w.pb;
  r.pad_w_l = w.pl, r.pad_w_r = w.pr, r.stride_t = 1, r.stride_h = w.sh, r.stride_w = w.sw;
  const int oh = extent(kH, 0, w.pt, w.pb, 3, w.dh, w.sh), ow = extent(kW40, 0, w.pl, w.pr, 3, w.dw, w.sw);
  return {"182", 182, payload_of(r), size_t(2) * 5 * 2 * oh * ow * 4, ""};
}

// The layer each API's refusal names.
struct Api {
  Maker make;
  const char *layer;
  std::vector<Param> params;  // the parameters the layer issues in one command
};

std::vector<Param> with(std::vector<Param> a, const std::vector<Param> &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

const std::vector<Api> &apis() {
  static const std::vector<Api> table = {
      {conv49_plain, "nodechip_conv_forward_parallel", with(kPads, {kStrideH, kStrideW, kDilH, kDilW})},
      {conv49_depthwise, "nodechip_conv_forward_parallel", with(kPads, {kStrideH, kStrideW, kDilH, kDilW})},
      {conv49_winograd, "nodechip_winograd_forward_parallel", kPads},
      {conv83_plain, "nodechip_conv_forward_parallel_fix8b", with(kPads, {kStrideH, kStrideW, kDilH, kDilW, kInsH, kInsW})},
      {conv83_grouped, "nodechip_conv_forward_parallel_fix8b", with(kPads, {kStrideH, kStrideW, kDilH, kDilW, kInsH, kInsW})},
      {conv83_depthwise, "nodechip_conv_forward_parallel_fix8b", with(kPads, {kStrideH, kStrideW, kDilH, kDilW})},
      {conv83_winograd, "nodechip_winograd_forward_parallel_fix8b", kPads},
      // Rows pad in local memory: top and bottom pads of 16 compute.
      {conv983, "nodechip_conv_forward_parallel_fix16b", {kPadLeft, kStrideH, kStrideW, kDilH, kDilW, kInsW}},
      // The zero border takes the pads: the strides are the command's.
      {depthwise97, "nodechip_depthwise_fix8b_forward_parallel", {kStrideH, kStrideW}},
      {depthwise984, "nodechip_depthwise_fix16b_forward_parallel", {kStrideW}},
      {depthwise152, "nodechip_depthwise_forward", {kStrideH, kStrideW}},
      {pool88, "nodechip_pooling_fix8b_forward_parallel", with(kPads, {kStrideH, kStrideW})},
      {pool52, "nodechip_pooling_forward_parallel", kPads},
      {conv182, "nodechip_conv3d_parallel", with(kPads, {kStrideH, kStrideW, kDilH, kDilW})},
  };
  return table;
}

Row row_at(const Api &a, const Param &p, int value) {
  Win w;
  w.*p.field = value;
  Row r = a.make(w);
  r.what = r.what + ", " + p.name + " " + std::to_string(value);
  if (value > p.limit)
    r.refusal = std::string(a.layer) + ": " + p.name + " " + std::to_string(value) + " outside the command's " +
                (p.field == &Win::dh || p.field == &Win::dw ? "1" : "0") + " to " + std::to_string(p.limit) + "\n";
  return r;
}

// 64 guard bytes, the output, 64 guard bytes.
void guard(host::Card &card, size_t out_bytes) {
  const Bytes pattern(out_bytes + 2 * kSide, kGuardByte);
  card.write(kOut - kSide, pattern.data(), pattern.size());
}
bool side_intact(host::Card &card, uint64_t at) {
  const Bytes b = card.read(at, kSide);
  return std::all_of(b.begin(), b.end(), [](uint8_t v) { return v == kGuardByte; });
}

void run_rows(const std::vector<Row> &rows) {
  Bytes input(size_t(4) * 8 * kH * 50 * 4 * 2), weights(4096), bias(256);
  for (size_t i = 0; i < input.size(); i++) input[i] = uint8_t(i * 37 + 11 + i / 4093);
  for (size_t i = 0; i < weights.size(); i++) weights[i] = uint8_t(i * 7 % 23);
  for (size_t i = 0; i < bias.size(); i++) bias[i] = uint8_t(i * 5 % 9);
  for_eager_and_api_cards([&](host::Card &card) {
    card.write(kIn, input.data(), input.size());
    card.write(kW, weights.data(), weights.size());
    card.write(kBias, bias.data(), bias.size());
    for (const Row &k : rows) {
      SCOPED_TRACE("API " + k.what);
      guard(card, k.out_bytes);
      for (const auto &in : k.inputs) card.write(in.first, in.second.data(), in.second.size());
      if (!k.refusal.empty()) {
        expect_refused(card, k.id, k.payload, k.refusal);
        const Bytes area = card.read(kOut - kSide, k.out_bytes + 2 * kSide);
        EXPECT_EQ(std::count(area.begin(), area.end(), kGuardByte), long(area.size())) << "the output was written";
        continue;
      }
      EXPECT_TRUE(AnswerOk(card, card.send(k.id, k.payload)));
      EXPECT_TRUE(side_intact(card, kOut - kSide)) << "written before the output";
      EXPECT_TRUE(side_intact(card, kOut + k.out_bytes)) << "written past the output";
      const Bytes out = card.read(kOut, k.out_bytes);
      EXPECT_LT(std::count(out.begin(), out.end(), kGuardByte), long(out.size())) << "nothing written";
      if (k.want.empty()) continue;
      size_t i = 0;
      while (i < out.size() && out[i] == k.want[i]) i++;
      EXPECT_EQ(i, out.size()) << "first wrong byte " << i << " of " << out.size();
    }
  });
}

// Each API's window parameters at the limit and one past, in turn.
TEST(WindowFieldsApi, OnePastTheFieldRefusedNamingTheLayerAtTheLimitAnswered) {
  std::vector<Row> rows;
  for (const Api &a : apis())
    for (const Param &p : a.params) {
      rows.push_back(row_at(a, p, p.limit));
      rows.push_back(row_at(a, p, p.limit + 1));
    }
  run_rows(rows);
}

// The 16-bit depthwise layer lays its pads in local memory as a zero border:
// right pads of 15 and 16 over 40 columns (the last output columns' windows
// wholly in the pad) answer with the reference's values, 16 included.
TEST(WindowFieldsApi, SixteenBitDepthwiseRightPadsPastTheField) {
  std::vector<Row> rows;
  for (const int pad : {15, 16}) {
    Win w;
    w.pr = pad;
    Row r = depthwise984(w);
    r.what += ", right pad " + std::to_string(pad);
    rows.push_back(r);
  }
  run_rows(rows);
}

// ---- The limits the README states for these layers ----

// 8-bit Winograd: four output rows and columns at least (a 6 x 6 input, no
// pads), one input-channel section.
Row winograd83(int h, int w, int icsecs) {
  zv_api_conv_forward_parallel_fix8b_t r = {};
  conv_operands(r, 5, 3, h, w, 1, 5);
  conv_window(r, 4, Win(), 1);
  r.icsecs = icsecs, r.rshift = 3;
  return {"83 Winograd, " + std::to_string(h) + " x " + std::to_string(w) + ", icsecs " + std::to_string(icsecs), 83,
          payload_of(r), size_t(2) * 5 * (h - 2) * (w - 2) * 4, ""};
}

// 983 with a one-row kernel over one row of w columns: the input buffers
// hold whole rows.
// API 983 over one row of w columns, a 1 x 1 kernel at stride s: the
// section's input is the one row at every stride.
Row wide983(int w, int s = 1) {
  zv_api_conv_forward_parallel_fix16b_t r = {};
  conv_operands(r, 2, 1, 1, w, 1, 2);
  Win win;
  win.sh = win.sw = s;
  conv_window(r, 1, win, 0);
  const int ow = (w - 1) / s + 1;
  r.wsecs = (ow + 15) / 16, r.rshift = 1;
  return {"983, one row of " + std::to_string(w) + " columns, stride " + std::to_string(s), 983, payload_of(r),
          size_t(2) * ow * 4, ""};
}

// 8-bit average pooling over a kh x kw window, stride 1, no pads.
Row average88(int kh, int kw) {
  zv_api_pooling_fix8b_forward_parallel_t r = {};
  const int H = 20, W = 300, oh = H - kh + 1, ow = W - kw + 1;
  r.input_addr = kIn, r.output_addr = kOut, r.input_n = 5, r.input_c = 3, r.input_h = H, r.input_w = W;
  r.kh = kh, r.kw = kw, r.stride_h = r.stride_w = 1, r.pool_mode = 1;
  r.nc_slice = 64, r.oh_slice = oh, r.lmem_scale = 0.5f;
  return {"88 average over " + std::to_string(kh) + " x " + std::to_string(kw), 88, payload_of(r),
          size_t(2) * 3 * oh * ow * 4, ""};
}

Row refused(Row r, std::string line) {
  r.refusal = std::move(line);
  return r;
}

// Winograd over an odd output width (height): the command pads one more
// column (row) right of (below) the input, so the right (bottom) pad takes 14.
Row winograd_odd(bool fix8b, bool rows, int pad) {
  Win w;
  (rows ? w.pb : w.pr) = pad;
  (rows ? w.pt : w.pl) = 15 - pad;  // 40 + 15 - 2 = 53 outputs
  Row r = fix8b ? conv83_winograd(w) : conv49_winograd(w);
  r.what += std::string(", odd output ") + (rows ? "rows, bottom" : "columns, right") + " pad " + std::to_string(pad);
  return r;
}

// The same over a row of 4100 columns, past the Winograd command's width
// fields: the row in column pieces, the last taking the right pad.
Row winograd_wide_odd(bool fix8b, int pad) {
  Win w;
  w.pr = pad, w.pl = 15 - pad;  // 4100 + 15 - 2 = 4113 outputs
  const int W = 4100, ow = W + 15 - 2, oh = kH + w.pt + w.pb - 2;
  std::vector<uint32_t> payload;
  if (fix8b) {
    zv_api_conv_forward_parallel_fix8b_t r = {};
    conv_operands(r, 5, 3, kH, W, 1, 5);
    conv_window(r, 4, w, 1);
    r.pad_h = w.pt, r.pad_h_after = w.pb, r.pad_w = w.pl, r.pad_w_after = w.pr, r.rshift = 3, r.hsecs = 10, r.nsecs = 2;
    payload = payload_of(r);
  } else {
    zv_api_conv_forward_parallel_t r = {};
    conv_operands(r, 2, 3, kH, W, 1, 5);
    conv_window(r, 4, w, 1);
    r.pad_h_t = w.pt, r.pad_h_b = w.pb, r.pad_w_l = w.pl, r.pad_w_r = w.pr, r.hsecs = 10;
    payload = payload_of(r);
  }
  return {std::string(fix8b ? "83" : "49") + " Winograd, 4100 columns in pieces, odd output columns, right pad " +
              std::to_string(pad),
          fix8b ? 83u : 49u, payload, size_t(2) * 5 * oh * ow * 4, ""};
}

TEST(WindowFieldsApi, TheReadmeLimitsAtAndOnePast) {
  for (const bool fix8b : {false, true}) {
    const std::string layer =
        fix8b ? "nodechip_winograd_forward_parallel_fix8b: " : "nodechip_winograd_forward_parallel: ";
    // Refused naming the pad as the request gave it and its limit for this
    // shape (not the command's 16).
    run_rows({winograd_odd(fix8b, false, 14), winograd_odd(fix8b, true, 14),
              refused(winograd_odd(fix8b, false, 15),
                      layer + "right pad 15 outside 0 to 14 (an odd output width takes one more column)\n"),
              refused(winograd_odd(fix8b, true, 15),
                      layer + "bottom pad 15 outside 0 to 14 (an odd row chunk takes one more row)\n"),
              refused(winograd_wide_odd(fix8b, 15),
                      layer + "right pad 15 outside 0 to 14 (an odd output width takes one more column)\n")});
  }
  run_rows({
      winograd83(6, 6, 1),  // 4 x 4 outputs
      refused(winograd83(5, 6, 1), ": oh >= 4 && plan.ow >= 4\n"),
      refused(winograd83(6, 5, 1), ": oh >= 4 && plan.ow >= 4\n"),
      refused(winograd83(6, 6, 2), ": icsecs == 1\n"),
      wide983(32768),
      wide983(32768, 9),  // refused before: 9 rows a section
      wide983(32768, 15),
      refused(wide983(32769), ": of_map_offset1 + ofmap_need_bank_for_buff0 * bank_size <= (1<<19)\n"
                              "ASSERT info: API 983: nodechip_conv_forward_parallel_fix16b: a section's input, 1 rows x 32769 "
                              "columns (hsecs 1, 1 output rows a section), holds 32769 elements, past the 32768 its "
                              "input buffers take\n"),
      refused(wide983(32769, 9), "ASSERT info: API 983: nodechip_conv_forward_parallel_fix16b: a section's input, 1 rows x "
                                 "32769 columns (hsecs 1, 1 output rows a section), holds 32769 elements, past the "
                                 "32768 its input buffers take\n"),
      average88(15, 17),  // 255
      average88(16, 16),  // 256, a power of two
      average88(1, 256),
      refused(average88(1, 257),
              "nodechip_pooling_fix8b_forward_parallel: an average over 1 x 257 elements: at most 255 or a power of "
              "two\n"),
      refused(average88(16, 17),
              "nodechip_pooling_fix8b_forward_parallel: an average over 16 x 17 elements: at most 255 or a power of "
              "two\n"),
  });
}

}  // namespace
}  // namespace zv::test

