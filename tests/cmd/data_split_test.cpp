// Slice plans of the convolution, deconvolution and pooling layers: worked
// cases, and over many generated layers, that every plan returned fits a lane's
// local memory and keeps to the engines' channel limit.
#include <gtest/gtest.h>

#include "fw_test.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>

#include "cmd/data_split.h"

namespace zv::test {
namespace {

// Local memory of one lane in bytes (524288). Every plan's reference byte count must stay at or
// below it, and the refusal messages checked at the end quote the same figure.
constexpr uint64_t kLocalMem = 0x80000;
// Sentinel put into every output field before a split runs. A field that still holds it afterwards
// was never written, which is how the tests tell a refused or partial plan from a real one.
constexpr u32 kUntouched = 0xdeadbeefu;

// Ceiling division, e.g. cdiv(65, 64) = 2 lane rows for 65 channels and cdiv(64, 64) = 1. It is
// used with b > 0 only.
uint64_t cdiv(uint64_t a, uint64_t b) { return (a + b - 1) / b; }
// Rounds a plane up to whole 32-element units, as the reference layouts store them: align32(33) =
// 64, align32(32) = 32, align32(0) = 0.
uint64_t align32(uint64_t x) { return cdiv(x, 32) * 32; }

// One convolution layer, with its fields in the order the splits take them. The pads are top,
// bottom, left, right; bias is 0 or 1.
struct Conv {
  int n, ic, ih, iw, oc, oh, ow, groups, kh, kw, dh, dw, sh, sw, pt, pb, pl, pr, bias;
};

// Prints a layer in one line so that SCOPED_TRACE can name the generated layer that failed a
// check.
std::ostream &operator<<(std::ostream &os, const Conv &c) {
  return os << c.n << "x" << c.ic << "x" << c.ih << "x" << c.iw << " -> " << c.oc << "x" << c.oh
            << "x" << c.ow << " g" << c.groups << " k" << c.kh << "x" << c.kw << " d" << c.dh
            << "x" << c.dw << " s" << c.sh << "x" << c.sw << " p" << c.pt << "," << c.pb << ","
            << c.pl << "," << c.pr << " bias " << c.bias;
}

// A layer with the output extent that its kernel, pads and strides give.
Conv conv(int n, int ic, int ih, int iw, int oc, int k, int s, int p, int groups = 1) {
  // Square kernel, stride and pad on both axes, dilation 1 and no bias. The output extent is left
  // at 0 here and derived just below.
  Conv c = {n, ic, ih, iw, oc, 0, 0, groups, k, k, 1, 1, s, s, p, p, p, p, 0};
  // Floor division as the windows fit, e.g. ih 224, p 1, k 3, s 1 gives 224; ih 8, p 0, k 3, s 2
  // gives (8 - 3) / 2 + 1 = 3.
  c.oh = (ih + 2 * p - k) / s + 1;
  c.ow = (iw + 2 * p - k) / s + 1;
  return c;
}

// Initial value of every plan and also the expected plan of a refused float or 8-bit split, since
// those write no field when they find no plan.
conv_secs_info_t untouched_conv() {
  return {kUntouched, kUntouched, kUntouched, kUntouched, kUntouched};
}

// The float split is the only one that takes the four pads.
int split_f32(const Conv &c, conv_secs_info_t *out) {
  return global_conv_data_split(c.n, c.ic, c.ih, c.iw, c.oc, c.oh, c.ow, c.groups, c.kh, c.kw,
                                c.dh, c.dw, c.sh, c.sw, c.pt, c.pb, c.pl, c.pr, c.bias, out);
}
// The 16-bit split takes no pads; it gets the row insertion count and 0 in the argument after it.
int split_16(const Conv &c, conv_secs_info_t *out, int ins_h = 0) {
  return global_conv_data_split_fix16b(c.n, c.ic, c.ih, c.iw, c.oc, c.oh, c.ow, c.groups, c.kh,
                                       c.kw, c.dh, c.dw, c.sh, c.sw, c.bias, ins_h, 0, out);
}
// Same argument list as the 16-bit split; in the tests below it never writes wsecs.
int split_8(const Conv &c, conv_secs_info_t *out, int ins_h = 0) {
  return global_conv_data_split_fix8b(c.n, c.ic, c.ih, c.iw, c.oc, c.oh, c.ow, c.groups, c.kh,
                                      c.kw, c.dh, c.dw, c.sh, c.sw, c.bias, ins_h, 0, out);
}

// Compares all five fields, wsecs included, so an expected kUntouched proves that the split left
// the field alone.
void expect_secs(const conv_secs_info_t &got, const conv_secs_info_t &want) {
  EXPECT_EQ(got.ocsecs, want.ocsecs);
  EXPECT_EQ(got.icsecs, want.icsecs);
  EXPECT_EQ(got.nsecs, want.nsecs);
  EXPECT_EQ(got.hsecs, want.hsecs);
  EXPECT_EQ(got.wsecs, want.wsecs);
}

// Channel cases follow the limit checked on generated plans, lanes x 64 <= 4095. 4032 channels are
// 63 lane rows and fit one command; 4033 need 64 rows, 4096 channels, so two sections. 5000 input
// channels exceed 4095 alike.
TEST(ConvSplitF32, WorkedCases) {
  const struct {
    const char *what;
    Conv layer;
    int ok;
    conv_secs_info_t secs;
  } cases[] = {
      {"224x224 image cut into three row sections", conv(1, 3, 224, 224, 64, 3, 1, 1), 1,
       {1, 1, 1, 3, 1}},
      {"4032 output channels in one command", conv(1, 64, 4, 4, 4032, 1, 1, 0), 1,
       {1, 1, 1, 1, 1}},
      {"4033 output channels need two sections", conv(1, 64, 4, 4, 4033, 1, 1, 0), 1,
       {2, 1, 1, 1, 1}},
      {"4095 output channels need two sections", conv(1, 64, 4, 4, 4095, 1, 1, 0), 1,
       {2, 1, 1, 1, 1}},
      {"5000 input channels need two sections", conv(1, 5000, 8, 8, 64, 1, 1, 0), 1,
       {1, 2, 1, 1, 1}},
      {"padded width below 2048 fits whole", conv(1, 1, 14, 2000, 1, 3, 1, 0), 1,
       {1, 1, 1, 1, 1}},
      // The piece area of a padded width of 2048 or more no longer fits: two
      // row sections, with pieces of (2047 - 3) + 1 = 2045 output columns.
      {"padded width from 2048 adds the piece area", conv(1, 1, 14, 2100, 1, 3, 1, 0), 1,
       {1, 1, 1, 2, 1}},
      {"batch cut until one item per section", conv(16, 64, 112, 112, 64, 3, 1, 1), 1,
       {1, 1, 16, 1, 1}},
      {"one output row too wide: columns cut", conv(1, 64, 1, 60000, 64, 1, 1, 0), 1,
       {1, 1, 1, 1, 4}},
      {"weights of one lane fill local memory", conv(1, 64, 64, 64, 64, 32, 1, 0), 0,
       untouched_conv()},
      // 65536 x 65536 x 11 x 11 float weights, 65 GB: one input lane row per
      // section, and 2 output lane rows (62 KB of weights) per section.
      {"weights far beyond 32 bits", conv(1, 65536, 7, 7, 65536, 11, 1, 5), 1,
       {512, 1024, 1, 1, 1}},
  };
  // Each case starts from the sentinel plan, so the expected plan of a refusal shows exactly which
  // fields stay unwritten.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    conv_secs_info_t out = untouched_conv();
    EXPECT_EQ(split_f32(c.layer, &out), c.ok);
    expect_secs(out, c.secs);
  }
}

// On refusal the 16-bit split still writes wsecs = cdiv(ow, 16). For example, width 100000 under a
// 3-wide kernel gives ow 99998 and 6250 column sections; 35 columns give ow 33 and 3 sections.
TEST(ConvSplitFix16, WorkedCases) {
  const struct {
    const char *what;
    Conv layer;
    int ok;
    conv_secs_info_t secs;
  } cases[] = {
      {"33 output columns in three sections", conv(1, 16, 10, 35, 64, 3, 1, 0), 1,
       {1, 1, 1, 1, 3}},
      {"rows halved; batch groups and lanes counted", conv(5, 64, 226, 226, 128, 3, 1, 0), 1,
       {2, 1, 2, 2, 14}},
      {"weights of 512 KB: only the column count written", conv(1, 4096, 16, 16, 64, 8, 1, 0), 0,
       {kUntouched, kUntouched, kUntouched, kUntouched, 1}},
      {"one output row too wide", conv(1, 64, 6, 100000, 64, 3, 1, 0), 0,
       {kUntouched, kUntouched, kUntouched, kUntouched, 6250}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    conv_secs_info_t out = untouched_conv();
    EXPECT_EQ(split_16(c.layer, &out), c.ok);
    expect_secs(out, c.secs);
  }
}

// The 8-bit split never writes wsecs, and its nsecs counts groups of four batch items: 5 items
// make cdiv(5, 4) = 2 groups.
TEST(ConvSplitFix8, WorkedCases) {
  const struct {
    const char *what;
    Conv layer;
    int ok;
    conv_secs_info_t secs;
  } cases[] = {
      {"small layer whole", conv(4, 16, 8, 8, 32, 3, 1, 1), 1, {1, 1, 1, 1, kUntouched}},
      // 5 items are two groups of four: nsecs counts groups.
      {"five items cut into two groups", conv(5, 64, 114, 114, 64, 3, 1, 0), 1,
       {1, 1, 2, 1, kUntouched}},
      {"5000 output channels need two sections", conv(1, 4, 4, 4, 5000, 1, 1, 0), 1,
       {2, 1, 1, 1, kUntouched}},
      {"weights of one lane fill local memory", conv(1, 4096, 16, 16, 64, 8, 1, 0), 0,
       untouched_conv()},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    conv_secs_info_t out = untouched_conv();
    EXPECT_EQ(split_8(c.layer, &out), c.ok);
    expect_secs(out, c.secs);
  }
}

// The 16-bit output buffer takes 256 bytes per output row in a lane, with nothing for zero rows.
TEST(ConvSplitFix16, OfmapSizeIs256BytesPerRow) {
  EXPECT_EQ(conv16_ofmap_csize_local(0), 0);
  EXPECT_EQ(conv16_ofmap_csize_local(1), 256);
  EXPECT_EQ(conv16_ofmap_csize_local(37), 37 * 256);
}

// A deconvolution layer with a square kernel, one stride and one pad, its output extent derived by
// deconv().
struct Deconv {
  int n, ic, ih, iw, oc, oh, ow, k, s, p, groups;
};

std::ostream &operator<<(std::ostream &os, const Deconv &d) {
  return os << d.n << "x" << d.ic << "x" << d.ih << "x" << d.iw << " -> " << d.oc << "x" << d.oh
            << "x" << d.ow << " k" << d.k << " s" << d.s << " p" << d.p << " g" << d.groups;
}

// Output of a transposed convolution, e.g. ih 8, s 2, k 4, p 1 gives 7 x 2 + 4 - 2 = 16. A pad
// above half the kernel can make it zero or negative, so generated layers are checked for that.
Deconv deconv(int n, int ic, int ih, int iw, int oc, int k, int s, int p, int groups = 1) {
  return {n, ic, ih, iw, oc, (ih - 1) * s + k - 2 * p, (iw - 1) * s + k - 2 * p, k, s, p, groups};
}

int split_deconv(const Deconv &d, deconv_secs_info_t *out) {
  // The wrapper passes other layer values in the reserved arguments.
  return get_deconv_secs_info(d.n, d.ic, d.ih, d.iw, d.ic, d.oc, d.k, d.k, d.n, d.oc, d.oh, d.ow,
                              1, d.s, 1, d.p, d.groups, out);
}

// Every case here must succeed, and only the four fields a deconvolution plan has are compared.
TEST(DeconvSplit, WorkedCases) {
  const struct {
    const char *what;
    Deconv layer;
    deconv_secs_info_t secs;
  } cases[] = {
      {"small layer whole", deconv(1, 16, 8, 8, 16, 4, 2, 1), {1, 1, 1, 1}},
      {"batch of four in two sections", deconv(4, 64, 64, 64, 64, 4, 2, 1), {1, 1, 2, 1}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    deconv_secs_info_t out = {kUntouched, kUntouched, kUntouched, kUntouched};
    EXPECT_EQ(split_deconv(c.layer, &out), 1);
    EXPECT_EQ(out.ocsecs, c.secs.ocsecs);
    EXPECT_EQ(out.icsecs, c.secs.icsecs);
    EXPECT_EQ(out.nsecs, c.secs.nsecs);
    EXPECT_EQ(out.hsecs, c.secs.hsecs);
  }
}

// One pooling layer with one pad per axis. split_pool passes ph and pw twice, then the strides and
// 0.
struct Pool {
  int n, c, ih, iw, oh, ow, kh, kw, ph, pw, sh, sw;
};

int split_pool(const Pool &p, pooling_secs_info_t *out) {
  return global_pooling_data_split(p.n, p.c, p.ih, p.iw, p.oh, p.ow, p.kh, p.kw, p.ph, p.pw, p.ph,
                                   p.pw, p.sh, p.sw, 0, out);
}

// Whole planes give h_step = stride x output rows: 2 x 4 = 8, 2 x 56 = 112, and 2 x 5 = 10 for the
// pad of 2. A pad above the window makes the split refuse and leave both steps at the sentinel.
TEST(PoolingSplit, WorkedCases) {
  const struct {
    const char *what;
    Pool layer;
    int ok;
    u32 c_step, h_step;
  } cases[] = {
      // 2048 planes fit; a quarter per input buffer, an eighth of that per slice.
      {"all planes fit", {1, 3, 8, 8, 4, 4, 2, 2, 0, 0, 2, 2}, 1, 4096, 8},
      // 2.6 planes per buffer for 4 rows of lanes: two planes per lane per slice.
      {"planes cut by lane rows", {4, 64, 112, 112, 56, 56, 2, 2, 0, 0, 2, 2}, 1, 128, 112},
      // 0.65 planes per buffer: int(224 x 0.653 x 0.98) = 143 rows, window 3,
      // stride 2: (143 - 3) / 2 + 1 = 71 output rows per slice.
      {"rows cut when one plane does not fit", {1, 64, 224, 224, 112, 112, 3, 3, 1, 1, 2, 2}, 1,
       64, 142},
      {"pad equal to the window", {1, 3, 8, 8, 5, 5, 2, 2, 2, 2, 2, 2}, 1, 4096, 10},
      {"pad above the window height", {1, 3, 8, 8, 6, 4, 2, 2, 3, 0, 2, 2}, 0, kUntouched,
       kUntouched},
      {"pad above the window width", {1, 3, 8, 8, 4, 6, 2, 2, 0, 3, 2, 2}, 0, kUntouched,
       kUntouched},
  };
  // input_ratio starts at -1, so the check proves it is written as 0.5 on success and not at all
  // on refusal.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    pooling_secs_info_t out = {kUntouched, kUntouched, -1.0f};
    EXPECT_EQ(split_pool(c.layer, &out), c.ok);
    EXPECT_EQ(out.c_step, c.c_step);
    EXPECT_EQ(out.h_step, c.h_step);
    EXPECT_EQ(out.input_ratio, c.ok ? 0.5f : -1.0f);
  }
}

// ---------------------------------------------------------------------------
// Generated layers. The reference byte counts below are the worker layouts'
// needs for the largest slice of a plan (weights of a section, two input and
// two output buffers), without the bank rounding the splits add on top.

// Each generated test seeds it, so its cases do not depend on which tests ran
// before it in the process.
std::mt19937 &rng() {
  // One generator shared by every generated test. Each of them reseeds it, so its layer sequence
  // is fixed whatever ran first.
  static std::mt19937 r;
  return r;
}
// Both ends are included.
int uniform(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng()); }
// Spread evenly over orders of magnitude.
int log_uniform(int lo, int hi) {
  // Uniform in the logarithm, so 1 to 10 is as likely as 1000 to 10000. The upper bound hi + 1.0
  // lets truncation reach hi, and the min keeps the top edge at hi.
  std::uniform_real_distribution<double> d(std::log(lo), std::log(hi + 1.0));
  return std::min(hi, (int)std::exp(d(rng())));
}

// Draws until the layer is valid: enough channels per group and a padded input at least as large
// as the effective kernel.
Conv random_conv() {
  for (;;) {
    // A batch of one is drawn three times in nine; 32 tests the batch cut.
    const int batch[] = {1, 1, 1, 2, 3, 4, 5, 8, 32};
    Conv c;
    c.n = batch[uniform(0, 8)];
    c.ic = log_uniform(1, 8192);
    c.oc = log_uniform(1, 8192);
    // g 0 to 6 gives one group, 7 and 8 give two, and 9 gives a depthwise layer whose groups and
    // output channels equal the input channels.
    const int g = uniform(0, 9);
    c.groups = g < 7 ? 1 : g < 9 ? 2 : c.ic;
    if (g == 9) c.oc = c.ic;  // depthwise
    // For example, 1 input channel with 2 groups would leave no channel per group and would stop
    // the split with an assertion.
    if (c.ic < c.groups || c.oc < c.groups) continue;
    c.ih = log_uniform(1, 3000);
    c.iw = log_uniform(1, 3000);
    c.kh = uniform(1, 7);
    // About one kernel width in ten is 11, to reach large weight sets.
    c.kw = uniform(0, 9) == 0 ? 11 : uniform(1, 7);
    c.dh = uniform(1, 2);
    c.dw = uniform(1, 2);
    c.sh = uniform(1, 4);
    c.sw = uniform(1, 4);
    c.pt = uniform(0, 3), c.pb = uniform(0, 3), c.pl = uniform(0, 3), c.pr = uniform(0, 3);
    c.bias = uniform(0, 1);
    // Effective kernel extent under dilation: kh 3 at dh 2 spans 2 x 2 + 1 = 5 rows.
    const int khe = c.dh * (c.kh - 1) + 1, kwe = c.dw * (c.kw - 1) + 1;
    // A padded input shorter than the effective kernel has no output, so such layers are redrawn.
    if (c.ih + c.pt + c.pb < khe || c.iw + c.pl + c.pr < kwe) continue;
    c.oh = (c.ih + c.pt + c.pb - khe) / c.sh + 1;
    c.ow = (c.iw + c.pl + c.pr - kwe) / c.sw + 1;
    return c;
  }
}

// Tallies the plans that succeed and, per axis, how many cut it into more than one section, so a
// test can require every kind of cut to be reached. Refusals are counted by the callers.
struct Coverage {
  int plans = 0, refused = 0, oc = 0, ic = 0, n = 0, h = 0, w = 0;
  // with_w is false for splits whose wsecs is not a column cut (the 8-bit one leaves it at the
  // sentinel, which would always count as above 1).
  void count(const conv_secs_info_t &s, bool with_w) {
    plans++;
    oc += s.ocsecs > 1;
    ic += s.icsecs > 1;
    n += s.nsecs > 1;
    h += s.hsecs > 1;
    w += with_w && s.wsecs > 1;
  }
};

// What the largest slice of a plan needs per lane, as each worker lays it
// out (weights of a section, two input and two output buffers).
uint64_t f32_plan_bytes(const Conv &c, const conv_secs_info_t &s) {
  // ocr is the number of output lane rows of a group (64 channels each); lanes is the rows of one
  // section and ics the input channels of one section. For example, oc 130 gives ocr 3, and ocsecs
  // 2 gives lanes 2.
  const uint64_t ocr = cdiv(c.oc / c.groups, 64), lanes = cdiv(ocr, s.ocsecs), ics = cdiv(c.ic / c.groups, s.icsecs);
  const uint64_t items = cdiv(c.n, s.nsecs), v = cdiv(c.oh, s.hsecs), cols = cdiv(c.ow, s.wsecs);
  const uint64_t khe = c.dh * (c.kh - 1) + 1, kwe = c.dw * (c.kw - 1) + 1;
  // Input rows of the tallest row section, capped by the input. v x sh + khe covers v windows with
  // one stride to spare.
  const uint64_t in_rows = std::min<uint64_t>(c.ih, v * c.sh + khe);
  // Columns are cut only when wsecs > 1; otherwise the slice keeps the whole input width.
  const uint64_t in_cols = s.wsecs == 1 ? c.iw : std::min<uint64_t>(c.iw, cols * c.sw + kwe);
  // Weights and bias (4 bytes per lane row) for one section, doubled for the two weight buffers.
  const uint64_t weights = 2 * ((c.bias ? ocr * 4 : 0) + lanes * ics * c.kh * c.kw * 4);
  // Two input buffers of cdiv(ics, 64) channel rows per item and two output buffers of lanes rows
  // per item, each plane rounded to 32 elements of 4 bytes.
  return weights + 2 * items * cdiv(ics, 64) * align32(in_rows * in_cols) * 4 + 2 * items * lanes * align32(v * cols) * 4;
}
// The 8-bit layer's slices hold the real rows their windows reach (the last
// window ends the kernel's extent past its start, not a stride further).
uint64_t fix8_plan_bytes(const Conv &c, const conv_secs_info_t &s, int ins_h) {
  // items here counts groups of four batch items per section, matching what the 8-bit nsecs
  // counts.
  const uint64_t ic = c.ic / c.groups, ocr = cdiv(c.oc / c.groups, 64), icr = cdiv(ic, 64);
  const uint64_t lanes = cdiv(ocr, s.ocsecs), items = cdiv(cdiv(c.n, 4), s.nsecs), v = cdiv(c.oh, s.hsecs);
  // Real input rows among the reach of v windows when ins_h zero rows follow each input row:
  // ceil(reach / (ins_h + 1)). For example, v 3, sh 1, kh 3, ins_h 1 reach 5 positions and 3 real
  // rows.
  const uint64_t rows = ((v - 1) * c.sh + c.dh * (c.kh - 1) + 1 + ins_h) / (ins_h + 1);
  // Input channels rounded up to whole 4-byte groups per kernel tap, and a 2-byte bias per output
  // lane row, doubled for two buffers.
  const uint64_t weights = 2 * ((c.bias ? 2 * ocr : 0) + lanes * cdiv(ic, 4) * 4 * c.kh * c.kw);
  return weights + 2 * icr * items * align32(c.iw * rows) * 4 + 2 * lanes * items * align32(v * c.ow) * 4;
}
// The 16-bit layer's slices hold the rows their windows reach, its pad and
// inserted zero rows among them (it lays them out in local memory).
uint64_t fix16_plan_bytes(const Conv &c, const conv_secs_info_t &s) {
  // Neither oc nor n appears, since the 16-bit plans are checked to hold one output lane row and
  // one group of four items per section.
  const uint64_t ic = c.ic / c.groups, v = cdiv(c.oh, s.hsecs);
  // Rows spanned by v windows, pad and inserted rows counted as stored, e.g. v 4, sh 2, kh 3, dh 1
  // gives 3 x 2 + 3 = 9.
  const uint64_t rows = (v - 1) * c.sh + c.dh * (c.kh - 1) + 1;
  // Output buffers use 256 bytes per output row, as conv16_ofmap_csize_local gives.
  return 2 * (c.kw * cdiv(ic, 4) * 4 * c.kh + (c.bias ? 2 : 0)) + 2 * cdiv(ic, 64) * align32(c.iw * rows) * 4 +
         2 * v * 256;
}
// Input rows of a row section, as the deconvolution clips them to the input.
uint64_t deconv_plan_bytes(const Deconv &d, const deconv_secs_info_t &s) {
  // A bias of 4 bytes per output lane row is always counted, since the wrapper gives the split no
  // bias flag.
  const uint64_t ocr = cdiv(d.oc, 64), lanes = cdiv(ocr, s.ocsecs), ics = cdiv(d.ic, s.icsecs);
  const uint64_t items = cdiv(d.n, s.nsecs), v = cdiv(d.oh, s.hsecs);
  // Input rows a row section of v outputs reads, e.g. p 1, v 8, k 4, s 2 gives (2 + 8 - 4) / 2 + 2
  // = 5. The value is clamped to the input, and the whole input is used when rows are not cut.
  const int64_t window = ((int64_t)2 * d.p + (int64_t)v - d.k) / d.s + 2;
  const uint64_t in_rows = s.hsecs == 1 ? d.ih : (uint64_t)std::clamp<int64_t>(window, 0, d.ih);
  return 2 * (ocr * 4 + lanes * ics * d.k * d.k * 4) + 2 * cdiv(ics, 64) * items * align32(in_rows * d.iw) * 4 +
         2 * lanes * items * align32(v * d.ow) * 4;
}

// Fixed seed, so the 4000 layers are the same on every run.
TEST(ConvSplitF32, EveryPlanFitsAndKeepsChannelLimits) {
  rng().seed(2113);
  Coverage cov;
  for (int i = 0; i < 4000; i++) {
    const Conv c = random_conv();
    SCOPED_TRACE(testing::Message() << c);
    conv_secs_info_t s = untouched_conv();
    // A refusal must leave all five fields at the sentinel.
    if (!split_f32(c, &s)) {
      cov.refused++;
      expect_secs(s, untouched_conv());
      continue;
    }
    const uint64_t ic = c.ic / c.groups, oc = c.oc / c.groups;
    const uint64_t icr = cdiv(ic, 64), ocr = cdiv(oc, 64);
    // Every count must be at least 1 and no more than the units of its axis: lane rows for
    // channels, items, output rows and columns.
    ASSERT_TRUE(s.ocsecs >= 1 && s.ocsecs <= ocr) << s.ocsecs;
    ASSERT_TRUE(s.icsecs >= 1 && s.icsecs <= icr) << s.icsecs;
    ASSERT_TRUE(s.nsecs >= 1 && s.nsecs <= (u32)c.n) << s.nsecs;
    ASSERT_TRUE(s.hsecs >= 1 && s.hsecs <= (u32)c.oh) << s.hsecs;
    ASSERT_TRUE(s.wsecs >= 1 && s.wsecs <= (u32)c.ow) << s.wsecs;
    // A column cut is only allowed once the plan is down to one item and one output row per
    // section.
    if (s.wsecs > 1) {
      EXPECT_TRUE(c.n == 1 && s.hsecs == (u32)c.oh) << "columns cut only per row";
    }

    const uint64_t lanes = cdiv(ocr, s.ocsecs), ics = cdiv(ic, s.icsecs);
    // One command carries at most 4095 channels, so a section may hold 63 output lane rows at
    // most.
    EXPECT_LE(lanes * 64, 4095u) << "output channels of one command";
    EXPECT_LE(ics, 4095u) << "input channels of one command";
    // For example, ic 5 in icsecs 4 gives ics 2, and the first three sections already hold 6
    // channels, leaving the fourth empty.
    EXPECT_LT((s.icsecs - 1) * ics, ic) << "the last input-channel section is empty";

    EXPECT_LE(f32_plan_bytes(c, s), kLocalMem) << "plan " << s.ocsecs << "/" << s.icsecs << "/" << s.nsecs << "/"
                                               << s.hsecs << "/" << s.wsecs;
    cov.count(s, true);
  }
  // The generated layers reach every kind of cut.
  EXPECT_GT(cov.plans, 2000);
  EXPECT_GT(cov.refused, 0);
  EXPECT_GT(cov.oc, 20);
  EXPECT_GT(cov.ic, 20);
  EXPECT_GT(cov.n, 20);
  EXPECT_GT(cov.h, 20);
  EXPECT_GT(cov.w, 0);
}

TEST(ConvSplitFix8, EveryPlanFitsAndKeepsChannelLimits) {
  rng().seed(2114);
  Coverage cov;
  for (int i = 0; i < 4000; i++) {
    const Conv c = random_conv();
    // About a quarter of the layers insert 1 or 2 zero rows between input rows.
    const int ins_h = uniform(0, 3) == 0 ? uniform(1, 2) : 0;
    SCOPED_TRACE(testing::Message() << c << " ins " << ins_h);
    conv_secs_info_t s = untouched_conv();
    if (!split_8(c, &s, ins_h)) {
      cov.refused++;
      expect_secs(s, untouched_conv());
      continue;
    }
    // The 8-bit split never cuts columns or input channels.
    EXPECT_EQ(s.wsecs, kUntouched);
    EXPECT_EQ(s.icsecs, 1u);
    const uint64_t oc = c.oc / c.groups, groups4 = cdiv(c.n, 4);
    const uint64_t ocr = cdiv(oc, 64);
    ASSERT_TRUE(s.ocsecs >= 1 && s.ocsecs <= ocr) << s.ocsecs;
    // nsecs is bounded by the groups of four items, not by the items.
    ASSERT_TRUE(s.nsecs >= 1 && s.nsecs <= groups4) << s.nsecs;
    ASSERT_TRUE(s.hsecs >= 1 && s.hsecs <= (u32)c.oh) << s.hsecs;
    // The limit is checked on channels per section, cdiv(oc, ocsecs), rather than on lane rows x
    // 64 as for the float split.
    EXPECT_LE(cdiv(oc, s.ocsecs), 4095u) << "output channels of one command";

    EXPECT_LE(fix8_plan_bytes(c, s, ins_h), kLocalMem) << "plan " << s.ocsecs << "/" << s.nsecs << "/" << s.hsecs;
    cov.count(s, false);
  }
  EXPECT_GT(cov.plans, 2000);
  EXPECT_GT(cov.refused, 0);
  EXPECT_GT(cov.oc, 20);
  EXPECT_GT(cov.n, 20);
  EXPECT_GT(cov.h, 20);
}

TEST(ConvSplitFix16, EveryPlanFits) {
  rng().seed(2115);
  Coverage cov;
  for (int i = 0; i < 4000; i++) {
    const Conv c = random_conv();
    const int ins_h = uniform(0, 3) == 0 ? uniform(1, 2) : 0;
    SCOPED_TRACE(testing::Message() << c << " ins " << ins_h);
    conv_secs_info_t s = untouched_conv();
    const int ok = split_16(c, &s, ins_h);
    // cdiv(c.ow, 16) is written before the split decides, so it must hold on refusal as well.
    EXPECT_EQ(s.wsecs, cdiv(c.ow, 16)) << "written first, whatever the result";
    if (!ok) {
      cov.refused++;
      EXPECT_EQ(s.ocsecs, kUntouched);
      EXPECT_EQ(s.hsecs, kUntouched);
      continue;
    }
    const uint64_t oc = c.oc / c.groups;
    // The 16-bit split fixes every axis but rows: one output lane row per section, all input
    // channels, one group of four items.
    EXPECT_EQ(s.ocsecs, cdiv(oc, 64));
    EXPECT_EQ(s.icsecs, 1u);
    EXPECT_EQ(s.nsecs, cdiv(c.n, 4));
    ASSERT_TRUE(s.hsecs >= 1 && s.hsecs <= (u32)c.oh) << s.hsecs;
    EXPECT_LE(fix16_plan_bytes(c, s), kLocalMem) << "hsecs " << s.hsecs;
    cov.count(s, false);
  }
  EXPECT_GT(cov.plans, 2000);
  EXPECT_GT(cov.refused, 0);
  EXPECT_GT(cov.h, 20);
}

TEST(DeconvSplit, EveryPlanFits) {
  rng().seed(2116);
  Coverage cov;
  for (int i = 0; i < 4000; i++) {
    const int batch[] = {1, 1, 2, 4, 8};
    Deconv d = deconv(batch[uniform(0, 4)], log_uniform(1, 4096), log_uniform(1, 1000),
                      log_uniform(1, 1000), log_uniform(1, 4096), uniform(1, 8), uniform(1, 4),
                      uniform(0, 2));
    // A pad above half the kernel can leave no output, e.g. ih 1, k 1, p 2 gives 1 - 4 = -3 rows.
    if (d.oh < 1 || d.ow < 1) continue;
    SCOPED_TRACE(testing::Message() << d);
    deconv_secs_info_t s = {kUntouched, kUntouched, kUntouched, kUntouched};
    if (!split_deconv(d, &s)) {
      cov.refused++;
      EXPECT_EQ(s.ocsecs, kUntouched);
      EXPECT_EQ(s.hsecs, kUntouched);
      continue;
    }
    const uint64_t ocr = cdiv(d.oc, 64), icr = cdiv(d.ic, 64);
    ASSERT_TRUE(s.ocsecs >= 1 && s.ocsecs <= ocr) << s.ocsecs;
    ASSERT_TRUE(s.icsecs >= 1 && s.icsecs <= icr) << s.icsecs;
    ASSERT_TRUE(s.nsecs >= 1 && s.nsecs <= (u32)d.n) << s.nsecs;
    ASSERT_TRUE(s.hsecs >= 1 && s.hsecs <= (u32)d.oh) << s.hsecs;
    const uint64_t ics = cdiv(d.ic, s.icsecs);
    EXPECT_LT((s.icsecs - 1) * ics, (uint64_t)d.ic) << "the last input-channel section is empty";
    EXPECT_LE(deconv_plan_bytes(d, s), kLocalMem) << "plan " << s.ocsecs << "/" << s.icsecs << "/" << s.nsecs << "/"
                                                  << s.hsecs;
    // The plan is recast as a convolution plan with wsecs 1 only to reuse Coverage, which ignores
    // columns here.
    conv_secs_info_t as_conv = {s.ocsecs, s.icsecs, s.nsecs, s.hsecs, 1};
    cov.count(as_conv, false);
  }
  EXPECT_GT(cov.plans, 2000);
  EXPECT_GT(cov.oc, 20);
  EXPECT_GT(cov.ic, 20);
  EXPECT_GT(cov.n, 20);
  EXPECT_GT(cov.h, 20);
}

// A split that finds no plan says what did not fit, for the layer's refusal:
// the weights of one section alone, or its smallest section's input rows x
// columns, with what that needs in a lane past local memory; the same
// verdict and plan as without the explanation. Worked cases first (the 8-bit
// rows of 4000 columns under kernels of 200 x 1, 64 x 3 and 40 x 40), then
// every refusal of generated layers.
TEST(DataSplits, ARefusalSaysWhatPassesLocalMemory) {
  // Runs the 8-bit split with an explanation and returns its verdict; the plan itself is
  // discarded.
  auto why_8 = [](const Conv &c, conv_split_refusal_t *why) {
    conv_secs_info_t s = untouched_conv();
    return global_conv_data_split_fix8b_why(c.n, c.ic, c.ih, c.iw, c.oc, c.oh, c.ow, c.groups, c.kh, c.kw, c.dh,
                                            c.dw, c.sh, c.sw, c.bias, 0, 0, &s, why);
  };
  const struct {
    const char *what;
    Conv layer;
    conv_split_refusal_t why;
  } worked[] = {
      // One output row reads the kernel's 200 rows of 4000 columns: 3,200,000
      // bytes in each of two input buffers behind a bank of weights.
      {"200 x 1 over 200 rows of 4000", conv(1, 1, 200, 4000, 1, 1, 1, 0), {0, 200, 1, 0, 0, 4000, 200, 4000, 6619136}},
      {"64 x 3 over 64 rows of 4000", conv(1, 1, 64, 4000, 1, 1, 1, 0), {0, 64, 3, 0, 0, 3998, 64, 4000, 2293760}},
      {"40 x 40 over 40 rows of 4000", conv(1, 1, 40, 4000, 1, 1, 1, 0), {0, 40, 40, 0, 0, 3961, 40, 4000, 1507328}},
      // 64 x 60 x 60 bytes of weights, twice: eight whole banks.
      {"weights of a 60 x 60 kernel over 64 channels", conv(1, 64, 60, 60, 64, 60, 1, 0),
       {1, 60, 60, 64, 1, 0, 0, 0, 524288}},
  };
  for (const auto &k : worked) {
    SCOPED_TRACE(k.what);
    Conv c = k.layer;
    // The kernel comes from the expected refusal and the output is recomputed unpadded at stride
    // 1. For example, 200 x 1 over 200 x 4000 gives 1 row of 4000 columns, the out_cols expected;
    // 64 x 3 gives 3998 and 40 x 40 gives 3961.
    c.kh = int(k.why.kh), c.kw = int(k.why.kw);
    c.oh = c.ih - c.kh + 1, c.ow = c.iw - c.kw + 1;
    // Zeroed, so a field the split does not write compares as 0.
    conv_split_refusal_t why = {};
    ASSERT_EQ(why_8(c, &why), 0);
    EXPECT_EQ(why.weights, k.why.weights);
    EXPECT_EQ(why.kh, k.why.kh);
    EXPECT_EQ(why.kw, k.why.kw);
    EXPECT_EQ(why.ic, k.why.ic);
    EXPECT_EQ(why.lanes, k.why.lanes);
    EXPECT_EQ(why.out_cols, k.why.out_cols);
    EXPECT_EQ(why.rows, k.why.rows);
    EXPECT_EQ(why.cols, k.why.cols);
    EXPECT_EQ(why.bytes, k.why.bytes);
  }

  rng().seed(2117);
  int refused = 0, weights = 0;
  auto check = [&](int ok, int plain, const conv_secs_info_t &a, const conv_secs_info_t &b,
                   const conv_split_refusal_t &why) {
    // With and without the explanation, a split must give the same verdict and the same bytes in
    // all five plan fields, sentinels included.
    EXPECT_EQ(ok, plain);
    EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0) << "the plan differs";
    if (ok) return;
    refused++;
    weights += why.weights;
    // A weights refusal counts as passing local memory from exactly 524288 bytes, since weights
    // alone may not fill it; a rows refusal must exceed 524288 bytes.
    EXPECT_GT(why.bytes, int64_t(why.weights ? kLocalMem - 1 : kLocalMem)) << "what was refused fits";
    // A rows refusal names positive extents, and a weights refusal names positive channels and
    // lanes.
    if (!why.weights) EXPECT_TRUE(why.rows > 0 && why.cols > 0 && why.out_cols > 0);
    else EXPECT_TRUE(why.ic > 0 && why.lanes > 0);
  };
  for (int i = 0; i < 3000; i++) {
    const Conv c = random_conv();
    SCOPED_TRACE(testing::Message() << c);
    conv_secs_info_t a = untouched_conv(), b = untouched_conv();
    conv_split_refusal_t why = {};
    check(global_conv_data_split_why(c.n, c.ic, c.ih, c.iw, c.oc, c.oh, c.ow, c.groups, c.kh, c.kw, c.dh, c.dw,
                                     c.sh, c.sw, c.pt, c.pb, c.pl, c.pr, c.bias, &a, &why),
          split_f32(c, &b), a, b, why);
    a = b = untouched_conv();
    check(global_conv_data_split_fix16b_why(c.n, c.ic, c.ih, c.iw, c.oc, c.oh, c.ow, c.groups, c.kh, c.kw, c.dh,
                                            c.dw, c.sh, c.sw, c.bias, 0, 0, &a, &why),
          split_16(c, &b), a, b, why);
    a = b = untouched_conv();
    check(global_conv_data_split_fix8b_why(c.n, c.ic, c.ih, c.iw, c.oc, c.oh, c.ow, c.groups, c.kh, c.kw, c.dh,
                                           c.dw, c.sh, c.sw, c.bias, 0, 0, &a, &why),
          split_8(c, &b), a, b, why);
  }
  EXPECT_GT(refused, 100);
  EXPECT_GT(weights, 0);
}

// One row (or one column) at every stride 1 to 15 and kernel 1 to 7, each
// short axis padded k / 2 and (k - 1) / 2 (one window over it): every split
// answers with a plan its worker holds. Before, the 8-bit and 16-bit splits
// counted a section's input rows as its output rows times the stride, rows
// one input row does not have: one row of 4000 columns at a row stride of 9
// and more (kernels from 5 at strides 5 to 8) found no plan.
TEST(DataSplits, OneRowOrColumnAtEveryStrideAndKernel) {
  for (const bool row : {true, false})
    for (int st = 1; st <= 15; st++)
      for (int k = 1; k <= 7; k++) {
        SCOPED_TRACE(testing::Message() << (row ? "one row" : "one column") << ", stride " << st << ", kernel " << k);
        // The pads add k - 1 in all, e.g. k 4 gives 2 and 1. An axis of length 1 is padded to
        // exactly k, so the window fits once: (1 + 3 - 4) / st + 1 = 1.
        const int lo = k / 2, hi = (k - 1) / 2;
        const auto thin = [&](int n, int length) {
          Conv c = {n, 64, row ? 1 : length, row ? length : 1, 64, 0, 0, 1, k, k, 1, 1, st, st, lo, hi, lo, hi, 1};
          c.oh = (c.ih + lo + hi - k) / st + 1, c.ow = (c.iw + lo + hi - k) / st + 1;
          return c;
        };
        // 4 items of 4000 for the fixed-point splits; 1 item of 60000 for the float split, a row
        // too wide for local memory, as in the worked column cut.
        const Conv fixed = thin(4, 4000), wide = thin(1, 60000);
        conv_secs_info_t s8 = untouched_conv(), s16 = untouched_conv(), s32 = untouched_conv();
        ASSERT_EQ(split_8(fixed, &s8), 1);
        EXPECT_LE(fix8_plan_bytes(fixed, s8, 0), kLocalMem) << "8-bit hsecs " << s8.hsecs;
        ASSERT_EQ(split_16(fixed, &s16), 1);
        EXPECT_LE(fix16_plan_bytes(fixed, s16), kLocalMem) << "16-bit hsecs " << s16.hsecs;
        ASSERT_EQ(split_f32(wide, &s32), 1);
        EXPECT_LE(f32_plan_bytes(wide, s32), kLocalMem) << "float hsecs " << s32.hsecs << ", wsecs " << s32.wsecs;
        // The deconvolution of a stride and kernel alike, its pad the lower.
        Deconv d = deconv(1, 64, row ? 1 : 2000, row ? 2000 : 1, 64, k, st, hi);
        deconv_secs_info_t sd = {kUntouched, kUntouched, kUntouched, kUntouched};
        ASSERT_EQ(split_deconv(d, &sd), 1);
        EXPECT_LE(deconv_plan_bytes(d, sd), kLocalMem) << "deconvolution hsecs " << sd.hsecs;
        // The pooling pads the short axis lo on both sides, and its plan must keep whole planes:
        // h_step = stride x output rows.
        const Pool pool = {1, 64, fixed.ih, fixed.iw, fixed.oh, fixed.ow, k, k, lo, lo, st, st};
        pooling_secs_info_t sp;
        ASSERT_EQ(split_pool(pool, &sp), 1);
        EXPECT_EQ(sp.h_step, (u32)(st * pool.oh)) << "whole planes";
      }
}

TEST(PoolingSplit, EverySliceFitsItsInputBuffer) {
  rng().seed(2117);
  // The rig catches a firmware assertion, so a window taller than a buffer ends the one run as
  // refused instead of the test.
  FirmwareRig rig;  // windows taller than a buffer stop the split
  int cut_rows = 0, refused = 0;
  for (int i = 0; i < 4000; i++) {
    Pool p;
    p.n = log_uniform(1, 64);
    p.c = log_uniform(1, 4095);
    p.ih = log_uniform(1, 3000);
    p.iw = log_uniform(1, 3000);
    // About one window in ten is 8 to 60 rows tall, which reaches the buffer refusal.
    p.kh = uniform(0, 9) == 0 ? uniform(8, 60) : uniform(1, 7);
    p.kw = uniform(1, 7);
    p.sh = uniform(1, 4), p.sw = uniform(1, 4);
    // Pads stay below the window, since a pad above it is refused in the worked cases.
    p.ph = uniform(0, p.kh - 1), p.pw = uniform(0, p.kw - 1);
    if (p.ih + 2 * p.ph < p.kh || p.iw + 2 * p.pw < p.kw) continue;
    p.oh = (p.ih + 2 * p.ph - p.kh) / p.sh + 1;
    p.ow = (p.iw + 2 * p.pw - p.kw) / p.sw + 1;
    SCOPED_TRACE(testing::Message() << p.n << "x" << p.c << "x" << p.ih << "x" << p.iw << " k"
                                    << p.kh << " s" << p.sh << " p" << p.ph);
    pooling_secs_info_t s;
    int ok = 0;
    const FwOutcome run = rig.run([&] { ok = split_pool(p, &s); });
    if (run.asserted) {
      refused++;
      // The only refusal accepted is the window-rows assertion; any other assertion fails the
      // test.
      EXPECT_NE(run.uart.find(": N_initial >= kh\n"), std::string::npos) << run.uart;
      continue;
    }
    ASSERT_EQ(ok, 1);
    EXPECT_EQ(s.input_ratio, 0.5f);
    // Channels are stepped in whole groups of 64 (one plane per lane) and rows in whole strides.
    ASSERT_GE(s.c_step, 64u);
    EXPECT_EQ(s.c_step % 64, 0u);
    ASSERT_GE(s.h_step, (u32)p.sh);
    EXPECT_EQ(s.h_step % p.sh, 0u);
    // Each of the two input buffers gets a quarter of local memory.
    const uint64_t plane = std::max(align32((uint64_t)p.ih * p.iw), align32((uint64_t)p.oh * p.ow));
    // c_step spreads over 64 lanes, so c_step / 64 planes sit in each lane.
    const uint64_t planes_per_lane = s.c_step / 64;
    if (plane * 4 <= kLocalMem / 4) {
      EXPECT_LE(planes_per_lane * plane * 4, kLocalMem / 4);
      EXPECT_EQ(s.h_step, (u32)(p.sh * p.oh)) << "whole planes";
    } else {
      cut_rows++;
      EXPECT_EQ(planes_per_lane, 1u);
      // h_step input rows start h_step / sh windows; the last starts sh before the end and reads
      // kh rows. For example, h_step 142, sh 2, kh 3 gives 143, the rows of the worked case.
      const uint64_t rows = s.h_step - p.sh + p.kh;  // window rows of one slice
      EXPECT_LE(rows * p.iw * 4, kLocalMem / 4) << "h_step " << s.h_step;
    }
  }
  // Both branches must be reached: planes cut into rows, and windows that no buffer holds.
  EXPECT_GT(cut_rows, 100);
  EXPECT_GT(refused, 0);
}

// ---------------------------------------------------------------------------
// Assertions

TEST(DataSplitAssertions, BadLayersStopWithAnExplanation) {
  // Each case gives the firmware function expected to assert, the condition it prints and the
  // explanation that follows.
  const struct {
    const char *what;
    std::function<void()> fn;
    const char *function, *condition, *info;
  } cases[] = {
      {"float conv with stride 0",
       [] {
         Conv c = conv(1, 3, 8, 8, 8, 3, 1, 0);
         c.sh = 0;
         conv_secs_info_t s;
         split_f32(c, &s);
       },
       "global_conv_data_split", "(stride_h) > 0", "stride_h=0 must be positive"},
      {"float conv with no batch",
       [] {
         conv_secs_info_t s;
         split_f32(conv(0, 3, 8, 8, 8, 3, 1, 0), &s);
       },
       "global_conv_data_split", "(input_n) > 0", "input_n=0 must be positive"},
      {"float conv with more groups than channels",
       [] {
         conv_secs_info_t s;
         split_f32(conv(1, 3, 8, 8, 8, 3, 1, 0, 4), &s);
       },
       "global_conv_data_split", "(input_c) >= (groups) && (output_c) >= (groups)",
       "groups=4 leaves no channel per group (input_c=3, output_c=8)"},
      {"16-bit conv with negative insertion",
       [] {
         conv_secs_info_t s;
         split_16(conv(1, 3, 8, 8, 8, 3, 1, 0), &s, -1);
       },
       "global_conv_data_split_fix16b", "ins_h >= 0", "ins_h=-1 must not be negative"},
      {"8-bit conv with no output rows",
       [] {
         Conv c = conv(4, 3, 8, 8, 8, 3, 1, 0);
         c.oh = 0;
         conv_secs_info_t s;
         split_8(c, &s);
       },
       "global_conv_data_split_fix8b", "(output_h) > 0", "output_h=0 must be positive"},
      {"8-bit conv with groups 0",
       [] {
         conv_secs_info_t s;
         split_8(conv(4, 3, 8, 8, 8, 3, 1, 0, 0), &s);
       },
       "global_conv_data_split_fix8b", "(groups) > 0", "groups=0 must be positive"},
      {"deconv with stride 0",
       [] {
         Deconv d = deconv(1, 8, 8, 8, 8, 4, 2, 1);
         d.s = 0;
         deconv_secs_info_t s;
         split_deconv(d, &s);
       },
       "get_deconv_secs_info", "(stride_h) > 0", "stride_h=0 must be positive"},
      // 64 input channels x 32 x 32 weights x 4 bytes, doubled: 512 KB.
      {"deconv weights fill local memory",
       [] {
         deconv_secs_info_t s;
         split_deconv(deconv(1, 64, 64, 64, 64, 32, 1, 0), &s);
       },
       "get_deconv_secs_info", "bottom_local_start < (1<<19)",
       "get_deconv_secs_info: the weights of one section, a kernel of 32 x 32 over 64 input channels for 1 output "
       "lane rows, need 589824 bytes a lane, past local memory's 524288"},
      {"pooling with stride 0",
       [] {
         pooling_secs_info_t s;
         // The row stride is 0 while the column stride is 1, so the row check alone stops it.
         split_pool({1, 1, 3000, 3000, 2998, 2998, 3, 3, 0, 0, 0, 1}, &s);
       },
       "global_pooling_data_split", "(stride_h) > 0", "stride_h=0 must be positive"},
      {"pooling of an empty tensor",
       [] {
         pooling_secs_info_t s;
         split_pool({1, 0, 8, 8, 4, 4, 2, 2, 0, 0, 2, 2}, &s);
       },
       "global_pooling_data_split", "(input_c) > 0", "input_c=0 must be positive"},
      // 3000 x 3000 planes: int(3000 x 0.0036 x 0.98) = 10 rows fit a buffer,
      // fewer than the 13-row window.
      {"pooling window taller than a buffer",
       [] {
         pooling_secs_info_t s;
         split_pool({1, 1, 3000, 3000, 2988, 2988, 13, 13, 0, 0, 1, 1}, &s);
       },
       "nodechip_pooling_GetLineNum_parallel", "N_initial >= kh",
       "nodechip_pooling_GetLineNum_parallel: an input buffer holds 10 of the 3000 input rows, fewer than the "
       "window's 13"},
      // 10 rows fit a buffer; an 11-row window with stride 4 would need 11.
      {"pooling window one row taller than a buffer",
       [] {
         pooling_secs_info_t s;
         split_pool({1, 1, 40, 3000, 8, 748, 11, 11, 0, 0, 4, 4}, &s);
       },
       "nodechip_pooling_GetLineNum_parallel", "N_initial >= kh",
       "nodechip_pooling_GetLineNum_parallel: an input buffer holds 10 of the 40 input rows, fewer than the "
       "window's 11"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // The report must come from the ASSERT macro in a source under firmware/cmd/, with the
    // function, condition and explanation given.
    expect_assert(c.fn, "ASSERT", "firmware/cmd/", c.function, c.condition, c.info);
  }
}

}  // namespace
}  // namespace zv::test
