// Deconvolutions whose convolution over the inserted input passes the
// command's narrow fields, end to end: pads of the inserted input past the
// 4-bit pad fields (kernels wider or taller than their pad by more than 15,
// dilated kernels), a section's padded inserted rows past the 11-bit row
// field (output rows the host puts in one section), kernels at the row
// field's limit and one past it, float (API 50 and the deconvolution layer of
// compiled networks, API 111) and 8-bit (API 130), each beside its neighbour
// that fits. Stride 1, 2, 3 and 16, pads, two items and more, groups, several
// row, batch and column sections. Every row answers 0 with the plain
// reference's values and writes nothing past its output; a kernel past the
// row field is refused before any command, its console line naming the layer
// and the field, its output untouched. Eager, three deferred seeds with the
// race checker and the ARM image.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "api_checks.h"
#include "card.h"
#include "fw_test.h"
#include "interp/fullnet.h"
#include "interp/layer_records.h"
#include "layers/conv/deconv.h"
#include "layers/conv/deconv_fix8b.h"
#include "net_writer_cnn.h"
#include "ref/conv_fix_ref.h"
#include "ref/deconv_ref.h"

namespace zv::test {
namespace {

using ref::conv::T4;
using Bytes = std::vector<uint8_t>;

constexpr uint64_t kIn = 0x110000000ull;
constexpr uint64_t kOut = 0x118000000ull;
constexpr uint64_t kW = 0x120000000ull;
constexpr uint64_t kBias = 0x121000000ull;

template <class T>
Bytes bytes(const std::vector<T> &v) {
  Bytes b(v.size() * sizeof(T));
  std::memcpy(b.data(), v.data(), b.size());
  return b;
}
// Small integers: every float sum is exact, whatever its order.
double small(size_t i, unsigned seed, int span) {
  return double(int((i * 2654435761u + seed * 40503u) % unsigned(2 * span + 1)) - span);
}

// A request, its inputs and its whole output: floats exact, or bytes. A row
// whose layer sets the limit it passes names its console line in `refused`.
struct Row {
  std::string what;
  uint32_t id;
  std::vector<uint32_t> payload;
  std::vector<std::pair<uint64_t, Bytes>> inputs;
  uint64_t out;
  std::vector<double> floats;
  Bytes exact;
  std::string refused = "";
  size_t out_bytes() const { return exact.empty() ? floats.size() * 4 : exact.size(); }
};

::testing::AssertionResult output_matches(host::Card &card, const Row &k) {
  if (!k.exact.empty()) {
    const Bytes got = card.read(k.out, k.exact.size());
    for (size_t i = 0; i < got.size(); i++)
      if (got[i] != k.exact[i])
        return ::testing::AssertionFailure() << "byte " << i << " is " << int(got[i]) << ", want " << int(k.exact[i]);
    return ::testing::AssertionSuccess();
  }
  const std::vector<float> got = get<float>(card, k.out, k.floats.size());
  for (size_t i = 0; i < got.size(); i++)
    if (double(got[i]) != k.floats[i])
      return ::testing::AssertionFailure() << "element " << i << " is " << got[i] << ", want " << k.floats[i];
  return ::testing::AssertionSuccess();
}

void run_row(host::Card &card, const Row &k) {
  SCOPED_TRACE(k.what);
  fill_guarded(card, k.out, k.out_bytes());
  for (const auto &in : k.inputs) card.write(in.first, in.second.data(), in.second.size());
  if (!k.refused.empty()) {
    expect_refused(card, k.id, k.payload, k.refused);
    const Bytes got = card.read(k.out, k.out_bytes() + kGuardBytes);
    EXPECT_EQ(got, Bytes(got.size(), kGuardByte)) << "the output was written";
    return;
  }
  const ::testing::AssertionResult answered = AnswerOk(card, card.send(k.id, k.payload));
  EXPECT_TRUE(answered);
  if (!answered) return;
  EXPECT_TRUE(guard_intact(card, k.out, k.out_bytes()));
  EXPECT_TRUE(output_matches(card, k));
}

// Every row on the eager card and each API card, in order on one card.
void run(const std::vector<Row> &table) {
  for_eager_and_api_cards([&](host::Card &card) {
    for (const Row &k : table) run_row(card, k);
  });
}

// A long row (thousands of sections or pieces) on one of those cards: the
// card of row `card` of a table (for_the_rows_card).
void run_on_one_card(size_t card, const Row &k) {
  for_the_rows_card(card, [&](host::Card &c) { run_row(c, k); });
}

// ---- Float ----

// Every row section's command sees the padded inserted rows of its output
// rows (output rows + kernel extent - 1, at most the 2047 of its field)
// through pads the 4-bit fields hold, the rest zero rows inside the slab the
// layout reserves: kernel rows, dilations, strides (zeros inserted by the
// command or in local memory), pads and the host's row sections.
TEST(DeconvFieldsPlan, SectionRowsFitTheFieldsAndTheSlab) {
  struct Case {
    int kh, dh, stride, pad, h, hsecs;
  };
  const Case cases[] = {{3, 1, 1, 1, 5, 1},    {16, 1, 1, 0, 4, 3},  {17, 1, 1, 0, 4, 3},   {40, 1, 2, 3, 3, 5},
                        {3, 9, 1, 1, 6, 4},    {3, 17, 2, 1, 3, 7},  {20, 1, 16, 0, 3, 9},  {3, 1, 17, 1, 4, 6},
                        {5, 1, 40, 2, 3, 11},  {3, 1, 1, 1, 3000, 1}, {2000, 1, 1, 0, 1, 1}, {2, 20, 20, 0, 3, 5}};
  for (const Case &c : cases) {
    SCOPED_TRACE(::testing::Message() << "kernel " << c.kh << ", dilation " << c.dh << ", stride " << c.stride
                                      << ", pad " << c.pad << ", " << c.h << " rows, " << c.hsecs << " sections");
    const conv_window_t w = deconv_window_of(c.kh, 1, c.dh, 1, c.pad, c.pad, 0, 0, c.stride, 1, 0, 0);
    const conv_extent_t e = deconv_window_extent(&w, c.h, 2);
    deconv_secs_info_t secs = {1, 1, 1, (uint32_t)c.hsecs};
    const int khe = (c.kh - 1) * c.dh + 1, oh = (int)e.oh;
    deconv_secs_fit_row_field(&secs, khe, oh);
    deconv_plan_t p;
    deconv_plan_of(&p, 1, 2, c.h, 2, 1, 2, oh, (int)e.ow, &w, 0, 0, &secs);
    const int ins = p.l.xh > 1 ? 0 : c.stride - 1;
    for (int h = 0; h < p.hsecs; h++) {
      const deconv_section_plan_t sp = deconv_section_of(&p, 0, 0, 0, h);
      SCOPED_TRACE(::testing::Message() << "section " << h);
      if (sp.empty) continue;
      EXPECT_GE(sp.pad_t, 0);
      EXPECT_GE(sp.pad_b, 0);
      EXPECT_LE(sp.pad_t, CONV_PAD_FIELD_MAX);
      EXPECT_LE(sp.pad_b, CONV_PAD_FIELD_MAX);
      EXPECT_LE(sp.z.zt, p.l.zt);
      EXPECT_LE(sp.z.zb, p.l.zb);
      EXPECT_LE(sp.rows, p.l.ihmax);
      const int padded = (conv_frame_rows(&sp.z, sp.rows) - 1) * (ins + 1) + 1 + sp.pad_t + sp.pad_b;
      EXPECT_EQ(padded, sp.at.rows + khe - 1);
      EXPECT_LE(padded, 2047);
    }
  }
}

// A float deconvolution: items, channels, groups, input rows and columns, the
// kernel and its dilations, pads (top, bottom, left, right), strides, and the
// host's section counts (rows, items).
struct Deconv {
  int n = 2, ic = 2, oc = 3, groups = 1, h = 2, w = 3;
  int kh = 1, kw = 1, dh = 1, dw = 1;
  int pt = 0, pb = 0, pl = 0, pr = 0, sh = 1, sw = 1;
  int hsecs = 1, nsecs = 1;
};

struct DeconvData {
  T4 in, wt;
  std::vector<double> bias;
  T4 want;
};
// Weights oc x (ic / groups) x kh x kw: for an even count of input channels a
// group, layout 1 itself.
DeconvData deconv_data(const Deconv &d) {
  DeconvData t{T4(d.n, d.ic, d.h, d.w), T4(d.oc, d.ic / d.groups, d.kh, d.kw), std::vector<double>(size_t(d.oc)), {}};
  for (size_t i = 0; i < t.in.v.size(); i++) t.in.v[i] = small(i, 11, 3);
  for (size_t i = 0; i < t.wt.v.size(); i++) t.wt.v[i] = small(i, 12, 2);
  for (size_t i = 0; i < t.bias.size(); i++) t.bias[i] = small(i, 13, 5);
  ref::deconv::Params p;
  p.kh = d.kh, p.kw = d.kw, p.stride_h = d.sh, p.stride_w = d.sw;
  p.pad_t = d.pt, p.pad_b = d.pb, p.pad_l = d.pl, p.pad_r = d.pr;
  t.want = ref::deconv::deconvolution(t.in, t.wt, t.bias, p, d.dh, d.dw, d.groups);
  return t;
}
std::vector<float> floats(const std::vector<double> &v) { return std::vector<float>(v.begin(), v.end()); }

Row deconv_row(const std::string &what, const Deconv &d) {
  const DeconvData t = deconv_data(d);
  const zv_api_deconv_forward_parallel_t r = {
      kIn,  kW,   kBias, kOut, d.n,  d.ic, d.h,  d.w,     d.groups, d.oc,    t.want.h, t.want.w, d.kh, d.kw, d.dh,
      d.dw, d.pt, d.pb,  d.pl, d.pr, d.sh, d.sw, 1,       0,        0,       1,        1,        d.nsecs, d.hsecs, 1};
  return {"50, " + what,
          50,
          payload_of(r),
          {{kIn, bytes(floats(t.in.v))}, {kW, bytes(floats(t.wt.v))}, {kBias, bytes(floats(t.bias))}},
          kOut,
          t.want.v,
          {}};
}

Deconv kernel(int kh, int kw, int pad_h, int pad_w, int stride) {
  Deconv d;
  d.kh = kh, d.kw = kw, d.pt = d.pb = pad_h, d.pl = d.pr = pad_w, d.sh = d.sw = stride;
  return d;
}

TEST(DeconvFieldsApi, FloatPadsPastThePadFieldsInZeroFrames) {
  std::vector<Row> r;
  // Kernel extent - 1 - pad: 15 fits the field, 16 and more lie in local memory.
  r.push_back(deconv_row("1 x 16 kernel, pad 0: column pads of 15", kernel(1, 16, 0, 0, 1)));
  r.push_back(deconv_row("1 x 17 kernel, pad 0: column pads of 16", kernel(1, 17, 0, 0, 1)));
  r.push_back(deconv_row("16 x 1 kernel, pad 0: row pads of 15", kernel(16, 1, 0, 0, 1)));
  r.push_back(deconv_row("17 x 1 kernel, pad 0: row pads of 16", kernel(17, 1, 0, 0, 1)));
  {
    Deconv d = kernel(1, 40, 0, 0, 2);
    d.pl = 3, d.pr = 1;
    r.push_back(deconv_row("1 x 40 kernel, stride 2, pads 3 and 1 on the columns", d));
  }
  {
    Deconv d = kernel(3, 3, 1, 1, 1);
    d.dh = d.dw = 9;
    r.push_back(deconv_row("3 x 3 kernel of dilation 9, pad 1", d));
  }
  {
    Deconv d = kernel(20, 20, 2, 2, 3);
    d.n = 3, d.ic = 4, d.oc = 6, d.groups = 2, d.h = 3, d.w = 4, d.hsecs = 3, d.nsecs = 2;
    r.push_back(deconv_row("20 x 20 kernel, stride 3, pad 2, 2 groups, 3 items in 2 sections, 3 row sections", d));
  }
  run(r);
}

// Strides past the insertion fields (16 zeros and more) and dilations past
// the dilation fields (17 and more), each beside the largest that fits: the
// zeros inserted in local memory, the kernel inflated there.
TEST(DeconvFieldsApi, FloatStridesAndDilationsPastTheirFields) {
  std::vector<Row> r;
  r.push_back(deconv_row("20 x 20 kernel, stride 16, pad 0", kernel(20, 20, 0, 0, 16)));
  r.push_back(deconv_row("3 x 3 kernel, stride 17, pad 1", kernel(3, 3, 1, 1, 17)));
  r.push_back(deconv_row("20 x 20 kernel, stride 17, pad 0", kernel(20, 20, 0, 0, 17)));
  {
    Deconv d = kernel(5, 4, 2, 1, 1);
    d.sh = 2, d.sw = 40;
    r.push_back(deconv_row("5 x 4 kernel, strides 2 and 40, pads 2 and 1", d));
  }
  for (int dil : {16, 17}) {
    Deconv d = kernel(3, 3, 1, 1, 1);
    d.dh = d.dw = dil;
    r.push_back(deconv_row("3 x 3 kernel of dilation " + std::to_string(dil) + ", pad 1", d));
  }
  {
    Deconv d = kernel(2, 3, 0, 2, 1);
    d.dh = 2, d.dw = 20, d.sh = 20, d.sw = 3;
    d.n = 3, d.ic = 4, d.oc = 6, d.groups = 2, d.hsecs = 2, d.nsecs = 2;
    r.push_back(deconv_row("2 x 3 kernel of dilations 2 and 20, strides 20 and 3, 2 groups, sections", d));
  }
  run(r);
}

// Kernels of as many columns or rows as the fields hold: output pieces of one
// column, sections of one row.
TEST(DeconvFieldsApi, FloatKernelsOfTheFieldsExtent) {
  Deconv wide = kernel(1, 2047, 0, 0, 1), tall = kernel(2047, 1, 0, 0, 1);
  wide.n = tall.n = 1, wide.h = tall.h = 1, wide.w = tall.w = 1;
  // The wide one on the eager card, the tall one deferred with the race checker.
  run_on_one_card(0, deconv_row("1 x 2047 kernel over one column: pieces of one column", wide));
  run_on_one_card(1, deconv_row("2047 x 1 kernel over one row: sections of one row", tall));
}

TEST(DeconvFieldsApi, FloatSectionRowsWithinTheRowField) {
  std::vector<Row> r;
  // Output rows + kernel rows - 1 of a section: 2047 fits the field; one
  // section from the host of more is cut into sections that fit.
  // A kernel past the row field: refused, and the card serves the rows after it.
  {
    Deconv d = kernel(2048, 1, 0, 0, 1);
    d.n = 1, d.h = 1, d.w = 1;
    Row k = deconv_row("2048 x 1 kernel", d);
    k.refused = "nodechip_deconv_forward_parallel: a kernel of 2048 rows passes the command's 2047-row field";
    r.push_back(std::move(k));
  }
  for (int h : {2045, 2046}) {
    Deconv d = kernel(3, 1, 1, 0, 1);
    d.h = h, d.w = 2;
    r.push_back(deconv_row(std::to_string(h) + " rows, 3 x 1 kernel, pad 1, one section", d));
  }
  for (int h : {1023, 1024}) {
    Deconv d = kernel(3, 1, 1, 0, 2);
    d.h = h, d.w = 2;
    r.push_back(deconv_row(std::to_string(h) + " rows, 3 x 1 kernel, stride 2, pad 1, one section", d));
  }
  {
    Deconv d = kernel(2000, 1, 0, 0, 1);
    d.n = 1, d.h = 1, d.w = 2;
    r.push_back(deconv_row("2000 x 1 kernel over one row: sections of 48 rows", d));
  }
  run(r);
}

// ---- The deconvolution layer of a compiled network (API 111) ----

Row network_deconv_row(const std::string &what, const Deconv &d) {
  using namespace net;
  const DeconvData t = deconv_data(d);
  constexpr uint64_t kWeightOff = 0x1000, kBiasOff = 0x800000;
  const Record rec = record<deconv_param_t>([&](auto &q) {
    q.output_c = uint16_t(d.oc), q.input_c = uint16_t(d.ic), q.groups = uint32_t(d.groups);
    q.kw = uint16_t(d.kw), q.kh = uint16_t(d.kh), q.dh = uint8_t(d.dh), q.dw = uint8_t(d.dw);
    q.pad_h = uint8_t(d.pt), q.pad_h_after = uint8_t(d.pb), q.pad_w = uint8_t(d.pl), q.pad_w_after = uint8_t(d.pr);
    q.stride_h = uint8_t(d.sh), q.stride_w = uint8_t(d.sw), q.bias_mode = 1;
  });
  const Words refs = Words().append(net_io_ref(1)).dword(kWeightOff).dword(kBiasOff).append(net_io_ref(2));
  const Words desc = description(
      {1}, {2},
      {global_group({1}, {}, layer(DYNAMIC_LAYER_DECONV, DSIZE_FP32, rec, refs, FW_STORE_MODE_1N, FW_STORE_MODE_1N))});
  RunMessage m;
  use_one_output_run(m, desc);
  const std::vector<uint32_t> shape = {uint32_t(d.n), uint32_t(d.ic), uint32_t(d.h), uint32_t(d.w)};
  m.inputs = {IoInput{card_areas::kIn, 0, DSIZE_FP32, shape, 0}};
  return {"111 deconvolution layer, " + what,
          111,
          run_payload(m),
          {{card_areas::kDesc, desc.raw()},
           {card_areas::kIn, bytes(floats(t.in.v))},
           {card_areas::kCoeff + kWeightOff, bytes(floats(t.wt.v))},
           {card_areas::kCoeff + kBiasOff, bytes(floats(t.bias))}},
          card_areas::kOut,
          t.want.v,
          {}};
}

TEST(DeconvFieldsApi, NetworkLayersPastTheFields) {
  std::vector<Row> r;
  // Padded inserted rows of 2047 columns (one piece) and 2048 (column pieces).
  for (int w : {2045, 2046}) {
    Deconv d = kernel(3, 3, 1, 1, 1);
    d.w = w;
    r.push_back(network_deconv_row("2 x 2 x 2 x " + std::to_string(w) + ", 3 x 3 kernel, pad 1", d));
  }
  {
    Deconv d = kernel(3, 3, 1, 1, 2);
    d.w = 1500;
    r.push_back(network_deconv_row("2 x 2 x 2 x 1500, 3 x 3 kernel, stride 2, pad 1: column pieces", d));
  }
  for (int k : {16, 17}) {
    Deconv d = kernel(k, k, 0, 0, 1);
    r.push_back(network_deconv_row(std::to_string(k) + " x " + std::to_string(k) + " kernel, pad 0", d));
  }
  {
    Deconv d = kernel(3, 1, 1, 0, 1);
    d.h = 2046, d.w = 2;
    r.push_back(network_deconv_row("2 x 2 x 2046 x 2, 3 x 1 kernel, pad 1: row sections", d));
  }
  run(r);
}

// ---- 8-bit ----

// 8-bit deconvolution (pads the same on both sides), signed, a bias and a
// right shift of 2; n items, a multiple of four (the bytes of absent items in
// a 4N word are not results), the whole output compared.
Row deconv_fix8b_row(const std::string &what, int n, int ic, int oc, int groups, int h, int w, int k_h, int k_w,
                     int d, int pad_h, int pad_w, int stride, int out_pad, int layout = 0) {
  ref::conv_fix::Conv p;
  p.n = n, p.ic = ic, p.oc = oc, p.groups = groups, p.h = h, p.w = w, p.kh = k_h, p.kw = k_w, p.dh = p.dw = d;
  p.stride_h = p.stride_w = stride, p.pad_t = p.pad_b = pad_h, p.pad_l = p.pad_r = pad_w;
  p.bias_mode = 1, p.rshift = 2, p.in_sign = p.w_sign = p.b_sign = true;
  Bytes in(size_t(p.groups4()) * ic * h * w * 4), wt(size_t(ic / groups) * oc * k_h * k_w);
  for (size_t i = 0; i < in.size(); i++) in[i] = uint8_t(i * 37 + 11 + i / 4093);
  for (size_t i = 0; i < wt.size(); i++) wt[i] = uint8_t(int((i * 7) % 23) - 11);
  std::vector<uint16_t> bias(static_cast<size_t>(oc));
  for (size_t i = 0; i < bias.size(); i++) bias[i] = uint16_t(int((i * 131) % 1201) - 600);
  zv_api_deconv_fix8b_forward_parallel_t r = {};
  r.input_addr = kIn, r.output_addr = kOut, r.weight_addr = kW, r.bias_addr = kBias;
  r.input_n = n, r.input_c = ic, r.input_h = h, r.input_w = w, r.output_c = oc, r.groups = groups;
  r.kh = k_h, r.kw = k_w, r.dh = r.dw = d, r.pad_h = pad_h, r.pad_w = pad_w, r.stride_h = r.stride_w = stride;
  r.output_pad_h = out_pad, r.output_pad_w = out_pad, r.using_bias = 1, r.rshift = p.rshift, r.weight_layout = layout;
  r.opd0_sign = r.opd1_sign = r.opd2_sign = 1;
  const Bytes weights = layout == 1 ? ref::conv_fix::deconv_layout1(p, wt) : wt;
  return {"130, " + what, 130, payload_of(r), {{kIn, in}, {kW, weights}, {kBias, bytes(bias)}}, kOut, {},
          ref::conv_fix::deconv8(p, out_pad, out_pad, in, wt, bias)};
}

TEST(DeconvFieldsApi, EightBitPadsPastThePadFieldsInZeroFrames) {
  std::vector<Row> r;
  r.push_back(deconv_fix8b_row("16 x 16 kernel, pad 0: pads of 15", 4, 2, 3, 1, 2, 3, 16, 16, 1, 0, 0, 1, 0));
  r.push_back(deconv_fix8b_row("17 x 17 kernel, pad 0: pads of 16", 4, 2, 3, 1, 2, 3, 17, 17, 1, 0, 0, 1, 0));
  r.push_back(deconv_fix8b_row("1 x 40 kernel, stride 2, pad 3, output pad 1", 4, 2, 3, 1, 2, 5, 1, 40, 1, 0, 3,
                               2, 1));
  r.push_back(deconv_fix8b_row("40 x 1 kernel, stride 3, pad 2, output pad 2", 4, 2, 3, 1, 3, 2, 40, 1, 1, 2, 0,
                               3, 2));
  r.push_back(deconv_fix8b_row("3 x 3 kernel of dilation 9, pad 1, 8 items, 2 groups", 8, 4, 6, 2, 2, 3, 3, 3, 9,
                               1, 1, 1, 0));
  run(r);
}

TEST(DeconvFieldsApi, EightBitStridesAndDilationsPastTheirFields) {
  std::vector<Row> r;
  r.push_back(deconv_fix8b_row("20 x 20 kernel, stride 16, pad 0", 4, 2, 3, 1, 2, 2, 20, 20, 1, 0, 0, 16, 0));
  r.push_back(deconv_fix8b_row("3 x 3 kernel, stride 17, pad 1", 4, 2, 3, 1, 2, 3, 3, 3, 1, 1, 1, 17, 0));
  r.push_back(deconv_fix8b_row("5 x 5 kernel, stride 40, pad 2, output pad 3", 4, 2, 3, 1, 3, 2, 5, 5, 1, 2, 2, 40,
                               3));
  for (int d : {16, 17})
    r.push_back(deconv_fix8b_row("3 x 3 kernel of dilation " + std::to_string(d) + ", pad 1", 4, 2, 3, 1, 2, 3, 3, 3,
                                 d, 1, 1, 1, 0));
  for (int layout : {0, 1})
    r.push_back(deconv_fix8b_row("2 x 2 kernel of dilation 17, stride 17, 8 items, 2 groups of 5 channels, layout " +
                                     std::to_string(layout),
                                 8, 10, 4, 2, 2, 2, 2, 2, 17, 1, 2, 17, 1, layout));
  r.push_back(deconv_fix8b_row("17 x 17 kernel, pad 0, 4096 columns: column pieces", 4, 2, 3, 1, 1, 4096, 17, 17,
                               1, 0, 0, 1, 0));
  run(r);
}

}  // namespace
}  // namespace zv::test

namespace zv::test {
namespace {

// The kernels the layers take at most, over one column (one row): its pads
// of kernel - 1 lie in the row's zero frame, which the column pieces keep
// inside the command's width field. 8-bit: 4095 rows or columns computed,
// 4096 refused by the handler before any command; float: 2047 computed
// (above), 2048 refused.
TEST(DeconvFieldsApi, KernelsAtTheirLimitOverOneColumn) {
  std::vector<Row> r;
  // Once refused: the zero frame of a one-column row passed the width field.
  r.push_back(deconv_fix8b_row("1 x 2070 kernel over one column", 4, 2, 3, 1, 1, 1, 1, 2070, 1, 0, 0, 1, 0));
  r.push_back(deconv_fix8b_row("1 x 3000 kernel over three columns, stride 2", 4, 2, 3, 1, 1, 3, 1, 3000, 1, 0, 0, 2,
                               1));
  Row past = deconv_fix8b_row("1 x 4096 kernel over one column", 4, 2, 3, 1, 1, 1, 1, 4096, 1, 0, 0, 1, 0);
  past.refused = "ASSERT info: API 130: kw = 4096, must be 1..4095\n";
  r.push_back(past);
  Row tall = deconv_fix8b_row("4096 x 1 kernel over one row", 4, 2, 3, 1, 1, 1, 4096, 1, 1, 0, 0, 1, 0);
  tall.refused = "ASSERT info: API 130: kh = 4096, must be 1..4095\n";
  r.push_back(tall);
  Deconv wide = kernel(1, 2048, 0, 0, 1);
  wide.n = 1, wide.h = 1, wide.w = 1;
  Row fpast = deconv_row("1 x 2048 kernel over one column", wide);
  fpast.refused = "nodechip_deconv_forward_parallel: a kernel of 2048 columns passes the command's 2047-column field";
  r.push_back(fpast);
  run(r);
  // At the limit: pieces of a few columns each (the wide one on the eager
  // card, the tall one deferred with the race checker).
  run_on_one_card(0, deconv_fix8b_row("1 x 4095 kernel over one column", 4, 2, 3, 1, 1, 1, 1, 4095, 1, 0, 0, 1, 0));
  run_on_one_card(1, deconv_fix8b_row("4095 x 1 kernel over one row", 4, 2, 3, 1, 1, 1, 4095, 1, 1, 0, 0, 1, 0));
}

}  // namespace
}  // namespace zv::test
