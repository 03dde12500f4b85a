// No byte an earlier message left in local memory reaches a local group's
// stored result: every byte a command reads was written in this run by the
// command the description means to have produced it, or by an earlier command
// of its own kernel. Each case runs on local memory filled with a pattern
// first (what an earlier message would have left), on the eager card, every
// deferred seed with the race checker and the ARM image:
// - an eltwise layer whose first input lists fewer channels than the last
//   (whose record gives the kernel's shape): the kernel reads lanes nothing
//   laid into results that stay unreadable through every later command of
//   the kernel (the weighted sum accumulates into its output), so the store
//   is refused before the group's first command, nothing written;
// - a convolution whose groups do not divide its channels, refused with a
//   line naming the layer, the count and the groups;
// - a load placed one byte or one lane row below where its reader reads;
// - a load with a channel-count override read by a convolution of the
//   tensor's channels: what the load lays is what the check counts as laid,
//   the same at 8, 65 and 129 channels.
// Beside each, its control with every byte laid, answered right.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "interp/layer_records.h"
#include "local_layout_rig.h"
#include "local_rows_rig.h"
#include "ref/conv_ref.h"
#include "ref/eltwise_forward_ref.h"

namespace zv::test {
namespace {

using namespace rows_rig;

constexpr uint32_t H = 2, W = 5;

// Cases answered 1009 before the group's first command, with `said` on the
// console: nothing of the output written (its canary, over as many bytes as
// `want` holds, whole), the card serving on.
void expect_refused_whole(const std::vector<std::pair<NetCase, std::string>> &cases) {
  for_each_api_card([&](host::Card &card) {
    for (const auto &[c, said] : cases) {
      SCOPED_TRACE(c.what);
      const size_t seen = card.console().size();
      auto a = send_case(card, c);
      ASSERT_TRUE(a.has_value()) << "no answer";
      EXPECT_TRUE(AnswerOk(card, a, 1009u));
      const std::string console = card.console().substr(seen);
      EXPECT_NE(console.find(said), std::string::npos) << console;
      const size_t bytes = c.want.size() + 16;
      EXPECT_EQ(card.read(kOut, bytes), Bytes(bytes, 0xee)) << "the output was written";
    }
  });
}

std::string hex_of(uint32_t v) {
  char b[16];
  std::snprintf(b, sizeof(b), "%x", unsigned(v));
  return b;
}

uint32_t f32_word(float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  return u;
}

// ---- Eltwise of inputs of unequal channels ----

enum class Op { Product = 0, Sum = 1, Max = 2 };

// Where a load lies below the address its reader names: nowhere else, one
// byte, one lane (the reader starts a lane further on), one lane row (the
// plane of one row of lanes).
enum class Shift { None, Byte, Lane, LaneRow };

// The reader's address of input A (from lane 0, or from lane 1 where the
// load starts a lane below), and the load's (`rows_w` words a plane).
constexpr uint32_t kReadA = 0x10000;
uint32_t read_at(Shift s) { return s == Shift::Lane ? kReadA | 1u << 19 : kReadA; }
uint32_t load_at(Shift s, uint32_t rows_w) {
  const uint32_t plane = (rows_w + 31) / 32 * 32 * 4;
  switch (s) {
    case Shift::None: return kReadA;
    case Shift::Byte: return kReadA - 1;
    case Shift::Lane: return kReadA;
    case Shift::LaneRow: return kReadA - plane;
  }
  return kReadA;
}
const char *shift_text(Shift s) {
  switch (s) {
    case Shift::None: return "";
    case Shift::Byte: return ", input A loaded one byte below its reader";
    case Shift::Lane: return ", input A loaded one lane below its reader";
    case Shift::LaneRow: return ", input A loaded one lane row below its reader";
  }
  return "";
}

struct EltSpec {
  bool int8;
  Op op;
  uint32_t ca, cb;  // channels of input A (net input 1) and B (net input 2, the last)
  float k0 = 1, k1 = 1;  // float sum coefficients
  Shift shift = Shift::None;
  uint32_t out_lane = 0;  // the output's start lane (the layer's and the store's)
};

// A op B, both loaded whole, their output stored with B's channels (the
// last input's record gives the kernel's shape). 8-bit: the weighted sum
// (77 a >> 3) + (13 b >> 2), a signed; product and maximum of unsigned
// bytes (refused cases only).
NetCase eltwise_case(const EltSpec &e) {
  const uint32_t N = e.int8 ? 4 : 2, ds = e.int8 ? kInt8 : kFp32;
  NetCase c;
  c.int8 = e.int8;
  c.shape = {N, e.ca, H, W};
  c.input = input_of(c.shape, e.int8, 3);
  const std::vector<uint32_t> sb = {N, e.cb, H, W};
  c.more_inputs = {{sb, input_of(sb, e.int8, 7)}};
  const int mult[2] = {77, 13}, sign[2] = {1, 0}, shift[2] = {3, 2};
  eltwise_param_t r = {};
  r.op = uint8_t(e.op), r.input_num = 2;
  if (e.int8) r.fix8b_in_a[0] = 1, r.fix8b_in_a[1] = 0, r.fix8b_in_b[0] = 3, r.fix8b_in_b[1] = 2;
  std::vector<uint32_t> words = {1};
  if (e.op == Op::Sum) words.push_back(e.int8 ? uint32_t(mult[0]) : f32_word(e.k0));
  words.insert(words.end(), {read_at(e.shift), 2});
  if (e.op == Op::Sum) words.push_back(e.int8 ? uint32_t(mult[1]) : f32_word(e.k1));
  const uint32_t out_at = kLocalOut | e.out_lane << 19;
  words.insert(words.end(), {kLocalA, kOutId, out_at});
  if (e.int8) words.push_back(kLocalBuf);
  const Record ld_b = ld_input(kLocalA, 2, ds, 0, e.int8 ? 1 : 0);
  c.group.n_slice = N;
  c.group.inputs = {1, 2};
  const Record ld_a = ld_input(load_at(e.shift, H * W), 1, ds, 0, e.int8 ? 1 : 0);
  c.group.steps = {{{}, {{0, move(LD_INPUT_NEURON, ld_a)}, {0, move(LD_INPUT_NEURON, ld_b)}}},
                   {{{0, layer(DYNAMIC_LAYER_ELTWISE, ds, record_of(r), words)}}, {}},
                   {{}, {{0, move(ST_OUTPUT_NEURON, st_output(out_at, kOutId, ds))}}}};
  c.out_shape = sb;
  c.want.assign(count_of(sb) * (e.int8 ? 1 : 4), 0);  // (refused: the canary's extent)
  if (e.ca == e.cb) {
    const T4 a = tensor_of(c.input, c.shape, e.int8, e.int8), b = tensor_of(c.more_inputs[0].second, sb, e.int8);
    if (e.int8) {
      T4 want(int(N), int(e.cb), int(H), int(W));
      for (size_t i = 0; i < want.v.size(); i++) {
        fr::i64 t = 0;
        const double x[2] = {a.v[i], b.v[i]};
        for (int j = 0; j < 2; j++) t = fr::sat(t + fr::rshift_round(fr::i64(x[j]) * mult[j], shift[j]), 16, true);
        want.v[i] = double(fr::sat(t, 8, true));
      }
      (void)sign;
      c.want = out_bytes(want, true);
    } else {
      const auto out = ref::eltwise_forward({a.v, b.v}, int(e.op), {e.k0, e.k1}, {0, 1}, false).out;
      c.want = bytes_of(std::vector<float>(out.begin(), out.end()));
      c.tol = 1e-6;
    }
  }
  const char *op = e.op == Op::Sum ? "sum" : e.op == Op::Product ? "product" : "maximum";
  c.what = std::string(e.int8 ? "8-bit " : "float ") + "eltwise " + op + " of " + std::to_string(e.ca) + " and " +
           std::to_string(e.cb) + " channels";
  if (e.op == Op::Sum && !e.int8) c.what += " (coefficients " + std::to_string(e.k0) + ", " + std::to_string(e.k1) + ")";
  c.what += shift_text(e.shift);
  if (e.out_lane != 0) c.what += ", its output from lane " + std::to_string(e.out_lane);
  return c;
}

TEST(LocalCheckStale, AnEltwiseReadingAShortFirstInputIsRefusedNothingWritten) {
  std::vector<std::pair<NetCase, std::string>> refused;
  for (uint32_t C : {8u, 64u, 65u, 129u}) {
    refused.push_back({eltwise_case({false, Op::Sum, C - 1, C}), "its inputs must be of one shape"});
    refused.push_back({eltwise_case({false, Op::Sum, C - 1, C, 2.0f, -0.5f}), "its inputs must be of one shape"});
    refused.push_back({eltwise_case({false, Op::Product, C - 1, C}), "its inputs must be of one shape"});
    refused.push_back({eltwise_case({false, Op::Max, C - 1, C}), "its inputs must be of one shape"});
    refused.push_back({eltwise_case({true, Op::Sum, C - 1, C}), "its inputs must be of one shape"});
  }
  expect_refused_whole(refused);
}

TEST(LocalCheckStale, AnOutputPlacedPastTheLastLaneIsRefusedNothingWritten) {
  // (The eltwise kernel's result lies past local memory: its command's own
  // check refuses it, before the slice would be placed.)
  std::vector<std::pair<NetCase, std::string>> refused;
  for (uint32_t lane : {64u, 65u, 127u})
    for (bool int8 : {false, true}) {
      EltSpec e = {int8, Op::Sum, 8, 8};
      e.out_lane = lane;
      refused.push_back({eltwise_case(e), "result of " + std::string(int8 ? "4" : "2") + "x8x2x5 at 0x" +
                                               hex_of(0x8000000u + (kLocalOut | lane << 19))});
    }
  expect_refused_whole(refused);
}

TEST(LocalCheckStale, TheSameEltwiseOfEqualChannelsRunsRight) {
  std::vector<NetCase> cases;
  for (uint32_t C : {8u, 64u, 65u, 129u}) {
    cases.push_back(eltwise_case({false, Op::Sum, C, C, 2.0f, -0.5f}));
    cases.push_back(eltwise_case({false, Op::Product, C, C}));
    cases.push_back(eltwise_case({false, Op::Max, C, C}));
    cases.push_back(eltwise_case({true, Op::Sum, C, C}));
  }
  run_cases(cases);
}

// ---- Loads below where their readers start ----

// A 3x3 convolution (padding 1) of A's C channels to 8, A loaded at `shift`
// below the address the layer names; its record listing `items_off` more
// items than it computes, A loaded as data size `load_ds` (-1: its own).
NetCase conv_case(bool int8, uint32_t C, Shift shift, int items_off = 0, int load_ds = -1) {
  const uint32_t N = int8 ? 4 : 2, ds = int8 ? kInt8 : kFp32, OC = 8, shift8 = 3;
  NetCase c;
  c.int8 = int8;
  c.shape = {N, C, H, W};
  c.input = input_of(c.shape, int8, 5);
  T4 w(int(OC), int(C), 3, 3);
  for (size_t i = 0; i < w.v.size(); i++) w.v[i] = double(int(i * 7 % 5) - 2);
  std::vector<double> b(OC);
  for (uint32_t o = 0; o < OC; o++) b[o] = int8 ? double(int(o % 13) - 6) : 0.25 * double(o % 9);
  constexpr uint32_t kW = kLocalBuf, kB = kLocalBuf + 0x8000, kCoeffB = 0x100000;
  const uint32_t lane = put_kernel(c.coeff, 0, kCoeffB, w, b, int8);
  conv_param_t r = {};
  r.output_c = uint16_t(OC), r.input_c = uint16_t(C), r.output_n = uint32_t(int(N) + items_off), r.groups = 1;
  r.kw = r.kh = 3, r.dh = r.dw = 1, r.pad_h = r.pad_h_after = r.pad_w = r.pad_w_after = 1;
  r.stride_h = r.stride_w = 1, r.bias_mode = 1, r.second_output_id = kOutId;
  if (int8) r.fix8b_opt[0] = shift8, r.fix8b_opt[1] = 0, r.fix8b_opt[2] = 1, r.fix8b_opt[3] = 1;
  const uint32_t lds = load_ds < 0 ? ds : uint32_t(load_ds);
  const Words conv = layer(DYNAMIC_LAYER_CONV, ds, record_of(r), {1u << 16 | kOutId, read_at(shift), kW, kB, kLocalOut});
  c.group.inputs = {1};
  c.group.n_slice = N;
  c.group.steps = {{{},
                    {{0, move(LD_INPUT_NEURON, ld_input(load_at(shift, H * W), 1, lds, 0, int8 ? 1 : 0))},
                     coeff_load(0, kW, OC, lane, int8 ? 2 : 0), coeff_load(kCoeffB, kB, OC, 1, int8 ? 1 : 0)}},
                   {{{0, conv}}, {}},
                   {{}, {{0, move(ST_OUTPUT_NEURON, st_output(kLocalOut, kOutId, ds))}}}};
  cr::Window p;
  p.kh = p.kw = 3;
  p.pad_t = p.pad_b = p.pad_l = p.pad_r = 1;
  T4 want = cr::convolution(tensor_of(c.input, c.shape, int8), w, b, 1, p);
  if (int8)
    for (double &v : want.v) v = double(cr::finish(int64_t(v), shift8, false, 8, true));
  c.want = out_bytes(want, int8);
  c.out_shape = {uint32_t(want.n), uint32_t(want.c), uint32_t(want.h), uint32_t(want.w)};
  c.what = std::string(int8 ? "8-bit " : "float ") + "3x3 convolution of " + std::to_string(C) + " channels" +
           shift_text(shift);
  if (items_off != 0) c.what += ", its record listing " + std::to_string(int(N) + items_off) + " items";
  if (load_ds >= 0) c.what += ", its input loaded as data size " + std::to_string(load_ds);
  return c;
}

TEST(LocalCheckStale, ALoadBelowWhereItsReaderStartsIsRefusedNothingWritten) {
  std::vector<std::pair<NetCase, std::string>> refused;
  for (Shift s : {Shift::Byte, Shift::Lane, Shift::LaneRow})
    for (uint32_t C : {8u, 64u, 65u, 129u}) {
      for (bool int8 : {false, true}) refused.push_back({conv_case(int8, C, s), "the layout does not hold"});
      refused.push_back({eltwise_case({false, Op::Sum, C, C, 2.0f, -0.5f, s}), "the layout does not hold"});
      refused.push_back({eltwise_case({false, Op::Product, C, C, 1, 1, s}), "the layout does not hold"});
      refused.push_back({eltwise_case({true, Op::Sum, C, C, 1, 1, s}), "the layout does not hold"});
    }
  expect_refused_whole(refused);
}

// A convolution's record listing one item fewer than it computes (8-bit:
// the item it leaves out shares each word with the items its readers take),
// and a load of another element size than its tensor's (float loaded two
// items a word, 8-bit one): refused before the group's first command, the
// line naming both counts; the same records as they are run right below.
TEST(LocalCheckStale, AConvolutionListingAnItemShortOrALoadOfAnotherSizeIsRefusedNothingWritten) {
  std::vector<std::pair<NetCase, std::string>> refused;
  for (uint32_t C : {8u, 64u, 65u, 129u}) {
    refused.push_back({conv_case(true, C, Shift::None, -1), "lists 3 items, where its input tensor 1 holds 4"});
    refused.push_back({conv_case(false, C, Shift::None, 0, 1),
                       "load of tensor 1 lays it as data size 1 (2 items a word), where the tensor is of data size 0"});
    refused.push_back({conv_case(true, C, Shift::None, 0, int(kFp32)),
                       "load of tensor 1 lays it as data size 0 (1 items a word), where the tensor is of data size 2"});
  }
  expect_refused_whole(refused);
}

TEST(LocalCheckStale, TheSameLoadsWhereTheirReadersStartRunRight) {
  std::vector<NetCase> cases;
  for (uint32_t C : {8u, 64u, 65u, 129u})
    for (bool int8 : {false, true}) cases.push_back(conv_case(int8, C, Shift::None));
  run_cases(cases);
}

// ---- Grouped convolutions ----

// A 3x3 convolution (padding 1) of IC to OC channels in `groups` groups,
// `deconv`: the deconvolution of stride 1 (the same window flipped). Each
// group's weights are its output channels' over the group's IC / groups
// input channels (floor: the refused cases' own count).
NetCase grouped_case(bool int8, bool deconv, uint32_t IC, uint32_t OC, uint32_t groups) {
  const uint32_t N = int8 ? 4 : 2, ds = int8 ? kInt8 : kFp32, shift8 = 3;
  NetCase c;
  c.int8 = int8;
  c.shape = {N, IC, H, W};
  c.input = input_of(c.shape, int8, 5);
  const uint32_t icg = IC / groups;
  T4 w(int(OC), int(icg), 3, 3);
  for (size_t i = 0; i < w.v.size(); i++) w.v[i] = double(int(i * 5 % 7) - 3);
  std::vector<double> b(OC);
  for (uint32_t o = 0; o < OC; o++) b[o] = int8 ? double(int(o % 11) - 5) : 0.25 * double(o % 5);
  constexpr uint32_t kW = kLocalBuf, kB = kLocalBuf + 0x8000, kCoeffB = 0x100000;
  const uint32_t lane = put_kernel(c.coeff, 0, kCoeffB, w, b, int8);
  Words l;
  if (deconv) {
    deconv_param_t r = {};
    r.output_c = uint16_t(OC), r.input_c = uint16_t(IC), r.groups = groups;
    r.kh = r.kw = 3, r.pad_h = r.pad_h_after = r.pad_w = r.pad_w_after = 1, r.stride_h = r.stride_w = 1;
    r.bias_mode = 1;
    l = layer(DYNAMIC_LAYER_DECONV, ds, record_of(r), {1u << 16 | kOutId, kLocalIn, kW, kB, kLocalOut});
  } else {
    conv_param_t r = {};
    r.output_c = uint16_t(OC), r.input_c = uint16_t(IC), r.output_n = N, r.groups = groups;
    r.kw = r.kh = 3, r.dh = r.dw = 1, r.pad_h = r.pad_h_after = r.pad_w = r.pad_w_after = 1;
    r.stride_h = r.stride_w = 1, r.bias_mode = 1, r.second_output_id = kOutId;
    if (int8) r.fix8b_opt[0] = shift8, r.fix8b_opt[1] = 0, r.fix8b_opt[2] = 1, r.fix8b_opt[3] = 1;
    l = layer(DYNAMIC_LAYER_CONV, ds, record_of(r), {1u << 16 | kOutId, kLocalIn, kW, kB, kLocalOut});
  }
  c.group.inputs = {1};
  c.group.n_slice = N;
  c.group.steps = {{{}, {load_input(ds), coeff_load(0, kW, OC, lane, int8 ? 2 : 0),
                         coeff_load(kCoeffB, kB, OC, 1, int8 ? 1 : 0)}},
                   {{{0, l}}, {}},
                   {{}, {{0, move(ST_OUTPUT_NEURON, st_output(kLocalOut, kOutId, ds))}}}};
  c.out_shape = {N, OC, H, W};
  c.want.assign(count_of(c.out_shape) * (int8 ? 1 : 4), 0);  // (refused: the canary's extent)
  if (IC % groups == 0 && OC % groups == 0) {
    cr::Window p;
    p.kh = p.kw = 3;
    p.pad_t = p.pad_b = p.pad_l = p.pad_r = 1;
    T4 want = cr::convolution(tensor_of(c.input, c.shape, int8), w, b, int(groups), p);
    if (int8)
      for (double &v : want.v) v = double(cr::finish(int64_t(v), shift8, false, 8, true));
    c.want = out_bytes(want, int8);
  }
  c.what = std::string(int8 ? "8-bit " : "float ") + (deconv ? "deconvolution" : "convolution") + " of " +
           std::to_string(IC) + " to " + std::to_string(OC) + " channels in " + std::to_string(groups) + " groups";
  return c;
}

TEST(LocalCheckStale, AConvolutionWhoseGroupsDoNotDivideItsChannelsIsRefusedNothingWritten) {
  std::vector<std::pair<NetCase, std::string>> refused;
  const uint32_t shapes[][3] = {{24, 24, 5}, {8, 8, 3}, {64, 64, 3}, {65, 65, 2}, {129, 129, 2}, {24, 20, 3}, {20, 24, 3}};
  for (const auto &g : shapes)
    for (bool int8 : {false, true}) refused.push_back({grouped_case(int8, false, g[0], g[1], g[2]), "the groups must divide both channel counts"});
  refused.push_back({grouped_case(false, true, 24, 24, 5), "the groups must divide both channel counts"});
  expect_refused_whole(refused);
}

// A pooling of 3 x 3 windows, pads 2 on each side, over an input of `w`
// columns: of none, no command runs, yet the output has 2 columns.
NetCase padded_pool_case(bool int8, uint32_t w) {
  const uint32_t N = int8 ? 4 : 2, C = 8, ds = int8 ? kInt8 : kFp32;
  NetCase c;
  c.int8 = int8;
  c.shape = {N, C, H, w};
  c.input = input_of(c.shape, int8, 5);
  pool_param_t r = {};
  r.c = C, r.kh = r.kw = 3, r.pad_h = r.pad_h_after = r.pad_w = r.pad_w_after = 2, r.stride_h = r.stride_w = 1;
  c.group.inputs = {1};
  c.group.n_slice = N;
  c.group.steps = {{{}, {load_input(ds)}},
                   {{{0, layer(DYNAMIC_LAYER_POOLING, ds, record_of(r), {1u << 16 | kOutId, kLocalIn, kLocalOut})}}, {}},
                   {{}, {{0, move(ST_OUTPUT_NEURON, st_output(kLocalOut, kOutId, ds))}}}};
  c.out_shape = {N, C, H + 2, w + 2};
  c.want.assign(count_of(c.out_shape) * (int8 ? 1 : 4), 0);  // (refused: the canary's extent)
  c.what = std::string(int8 ? "8-bit" : "float") + " pooling over " + std::to_string(w) + " columns";
  return c;
}

TEST(LocalCheckStale, AWindowLayerOverAnInputOfNoElementIsRefusedNothingWritten) {
  // No command runs over an input of no element: an output of some (windows
  // of padding alone, a convolution's bias over no channel) would hold what
  // an earlier message left.
  std::vector<std::pair<NetCase, std::string>> refused;
  for (bool int8 : {false, true}) {
    refused.push_back({padded_pool_case(int8, 0), "local pooling of input tensor 1 of"});
    for (bool deconv : {false, true})
      for (uint32_t oc : {8u, 65u})
        refused.push_back({grouped_case(int8, deconv, 0, oc, 1), "(no element) into output tensor 9 of"});
  }
  expect_refused_whole(refused);
}

TEST(LocalCheckStale, GroupedConvolutionsWhoseGroupsDivideTheirChannelsRunRight) {
  std::vector<NetCase> cases;
  const uint32_t shapes[][3] = {{24, 24, 4}, {8, 8, 2}, {64, 64, 4}, {66, 66, 2}, {129, 129, 3}};
  for (const auto &g : shapes)
    for (bool int8 : {false, true}) cases.push_back(grouped_case(int8, false, g[0], g[1], g[2]));
  run_cases(cases);
}

// ---- A load's channel-count override ----

// Net input 1 of C channels loaded with the channel count `listed` (0: the
// tensor's), read by a 3x3 convolution of `ic` input channels: the load lays
// the channels its record lists, and the layout check counts those as laid.
NetCase override_case(bool int8, uint32_t C, uint32_t listed, uint32_t ic) {
  const uint32_t N = int8 ? 4 : 2, ds = int8 ? kInt8 : kFp32, OC = 8, shift8 = 3;
  NetCase c;
  c.int8 = int8;
  c.shape = {N, C, H, W};
  c.input = input_of(c.shape, int8, 6);
  T4 w(int(OC), int(ic), 3, 3);
  for (size_t i = 0; i < w.v.size(); i++) w.v[i] = double(int(i * 3 % 7) - 3);
  std::vector<double> b(OC);
  for (uint32_t o = 0; o < OC; o++) b[o] = int8 ? double(int(o % 7) - 3) : 0.5 * double(o % 3);
  constexpr uint32_t kW = kLocalBuf, kB = kLocalBuf + 0x8000, kCoeffB = 0x100000;
  const uint32_t lane = put_kernel(c.coeff, 0, kCoeffB, w, b, int8);
  conv_param_t r = {};
  r.output_c = uint16_t(OC), r.input_c = uint16_t(ic), r.output_n = N, r.groups = 1;
  r.kw = r.kh = 3, r.dh = r.dw = 1, r.pad_h = r.pad_h_after = r.pad_w = r.pad_w_after = 1;
  r.stride_h = r.stride_w = 1, r.bias_mode = 1, r.second_output_id = kOutId;
  if (int8) r.fix8b_opt[0] = shift8, r.fix8b_opt[1] = 0, r.fix8b_opt[2] = 1, r.fix8b_opt[3] = 1;
  c.group.inputs = {1};
  c.group.n_slice = N;
  c.group.steps = {
      {{},
       {{0, move(LD_INPUT_NEURON, ld_input(kLocalIn, 1, ds, listed, int8 ? 1 : 0))},
        coeff_load(0, kW, OC, lane, int8 ? 2 : 0), coeff_load(kCoeffB, kB, OC, 1, int8 ? 1 : 0)}},
      {{{0, layer(DYNAMIC_LAYER_CONV, ds, record_of(r), {1u << 16 | kOutId, kLocalIn, kW, kB, kLocalOut})}}, {}},
      {{}, {{0, move(ST_OUTPUT_NEURON, st_output(kLocalOut, kOutId, ds))}}}};
  c.out_shape = {N, OC, H, W};
  c.want.assign(count_of(c.out_shape) * (int8 ? 1 : 4), 0);  // (refused: the canary's extent)
  const uint32_t held = listed != 0 ? listed : C;
  if (ic <= held) {
    // The reference: the tensor's first ic channels.
    const T4 x = tensor_of(c.input, c.shape, int8);
    T4 first{int(N), int(ic), int(H), int(W)};
    for (uint32_t n = 0; n < N; n++)
      for (uint32_t ch = 0; ch < ic; ch++)
        for (uint32_t i = 0; i < H * W; i++)
          first.v[(size_t(n) * ic + ch) * H * W + i] = x.v[(size_t(n) * C + ch) * H * W + i];
    cr::Window p;
    p.kh = p.kw = 3;
    p.pad_t = p.pad_b = p.pad_l = p.pad_r = 1;
    T4 want = cr::convolution(first, w, b, 1, p);
    if (int8)
      for (double &v : want.v) v = double(cr::finish(int64_t(v), shift8, false, 8, true));
    c.want = out_bytes(want, int8);
  }
  c.what = std::string(int8 ? "8-bit " : "float ") + "net input of " + std::to_string(C) + " channels loaded with " +
           (listed ? "the channel count " + std::to_string(listed) : "its own channels") +
           ", read by a convolution of " + std::to_string(ic);
  return c;
}

TEST(LocalCheckStale, AConvolutionReadingMoreChannelsThanItsLoadListsIsRefusedAlikeAtEveryCount) {
  std::vector<std::pair<NetCase, std::string>> refused;
  for (bool int8 : {false, true})
    for (uint32_t C : {8u, 65u, 129u})
      refused.push_back({override_case(int8, C, C - 1, C), "a layer reads at most its input's channels"});
  expect_refused_whole(refused);
}

TEST(LocalCheckStale, ALoadOfFewerChannelsReadAsTheChannelsItListsRunsRight) {
  std::vector<NetCase> cases;
  for (bool int8 : {false, true})
    for (uint32_t C : {8u, 65u, 129u}) {
      cases.push_back(override_case(int8, C, C - 1, C - 1));
      cases.push_back(override_case(int8, C, C, C));
      cases.push_back(override_case(int8, C, 0, C));
    }
  run_cases(cases);
}

// ---- Every local layer type alike ----

// Layers of one or two inputs (A, net input 1, at the address the layer
// names; B, net input 2, of A's shape), constants of one value a channel
// where they read any, scratch at kLocalBuf.
enum class Kind { Mul, Abs, Add, BroadcastAdd, Bias, Prelu, Scale, Bias8, Prelu8, Shift8, Sum8 };
const char *kind_text(Kind k) {
  static const char *const t[] = {"float constant product", "float absolute value", "float binary sum",
                                  "float broadcast sum",    "float bias",           "float PReLU",
                                  "float scale",            "8-bit bias",           "8-bit PReLU",
                                  "8-bit arithmetic shift", "8-bit eltwise sum"};
  return t[int(k)];
}
// How the group is cut: one slice of every item, a slice an item, a slice a row.
enum class Cut { Whole, ByItem, ByRow };

NetCase sibling_case(Kind k, uint32_t C, Shift s, Cut cut) {
  namespace lr = layout_rig;
  const bool int8 = k >= Kind::Bias8;
  const uint32_t N = int8 ? 4 : 2, ds = int8 ? kInt8 : kFp32;
  const bool two = k == Kind::Add || k == Kind::BroadcastAdd || k == Kind::Sum8;
  const bool constants = k == Kind::Bias || k == Kind::Prelu || k == Kind::Scale || k == Kind::Bias8;
  constexpr uint32_t kK = kLocalBuf + 0x8000, kS = kLocalBuf;
  NetCase c;
  c.int8 = int8;
  c.shape = {N, C, H, W};
  c.input = input_of(c.shape, int8, 4);
  if (two) c.more_inputs = {{c.shape, input_of(c.shape, int8, 8)}};
  const uint32_t a = read_at(s), o = kOutId;
  Words l;
  switch (k) {
    case Kind::Mul: l = lr::mul(1, a, o, kLocalOut); break;
    case Kind::Abs: l = lr::abs_of(1, a, o, kLocalOut); break;
    case Kind::Add: l = lr::add(1, a, 2, kLocalA, o, kLocalOut); break;
    case Kind::BroadcastAdd: l = lr::bcast_add(1, a, 2, kLocalA, o, kLocalOut); break;
    case Kind::Bias: l = lr::bias(1, a, kK, o, kLocalOut); break;
    case Kind::Prelu: l = lr::prelu(1, a, kK, o, kLocalOut, kS); break;
    case Kind::Scale: l = lr::scale(1, a, kK, o, kLocalOut); break;
    case Kind::Bias8: l = lr::bias8(1, a, kK, o, kLocalOut, kS); break;
    case Kind::Prelu8: l = lr::prelu8(1, a, o, kLocalOut, kS); break;
    case Kind::Shift8: l = lr::shift8(1, a, o, kLocalOut, kS); break;
    case Kind::Sum8: l = lr::sum8(1, a, 2, kLocalA, o, kLocalOut, kS); break;
  }
  std::vector<Item> loads = {{0, move(LD_INPUT_NEURON, ld_input(load_at(s, H * W), 1, ds, 0, int8 ? 1 : 0))}};
  if (two) loads.push_back({0, move(LD_INPUT_NEURON, ld_input(kLocalA, 2, ds, 0, int8 ? 1 : 0))});
  if (constants) {
    const uint32_t selector = k == Kind::Bias8 ? 1 : 0;
    put_bytes(c.coeff, 0, Bytes(size_t(C) * 4, 0x3e));  // (0.18 a channel as floats, 0x3e3e as 16 bits)
    loads.push_back(coeff_load(0, kK, C, 1, uint8_t(selector)));
  }
  c.group.inputs = two ? std::vector<uint32_t>{1, 2} : std::vector<uint32_t>{1};
  c.group.n_slice = cut == Cut::ByItem ? 1 : N;
  if (cut == Cut::ByRow) {
    c.group.inputs.clear();
    c.group.slices = {SliceRecord{1, 1, 1, 1, 0, 0, 1}};
    if (two) c.group.slices.push_back(SliceRecord{2, 1, 1, 1, 0, 0, 1});
  }
  c.group.steps = {{{}, loads}, {{{0, l}}, {}}, {{}, {{0, move(ST_OUTPUT_NEURON, st_output(kLocalOut, o, ds))}}}};
  c.out_shape = c.shape;
  c.want.assign(count_of(c.shape) * (int8 ? 1 : 4), 0);  // (the canary's extent)
  c.what = std::string(kind_text(k)) + " of " + std::to_string(C) + " channels" + shift_text(s) +
           (cut == Cut::ByItem ? ", a slice an item" : cut == Cut::ByRow ? ", a slice a row" : ", one slice");
  return c;
}

TEST(LocalCheckStale, EveryLayerTypeReadingALoadBelowItsAddressIsRefusedNothingWritten) {
  std::vector<std::pair<NetCase, std::string>> refused;
  for (int k = 0; k <= int(Kind::Sum8); k++)
    for (uint32_t C : {8u, 64u})
      for (Shift s : {Shift::Byte, Shift::LaneRow})
        for (Cut cut : {Cut::Whole, Cut::ByItem, Cut::ByRow})
          refused.push_back({sibling_case(Kind(k), C, s, cut), "the layout does not hold"});
  expect_refused_whole(refused);
}

// The oracle with no reference: the same message on local memory holding
// one pattern and another answers the same bytes.
TEST(LocalCheckStale, EveryLayerTypeAnswersAlikeWhateverLocalMemoryHeld) {
  for_eager_and_api_cards([&](host::Card &card) {
    for (int k = 0; k <= int(Kind::Sum8); k++)
      for (uint32_t C : {8u, 64u})
        for (Cut cut : {Cut::Whole, Cut::ByItem, Cut::ByRow}) {
          const NetCase c = sibling_case(Kind(k), C, Shift::None, cut);
          SCOPED_TRACE(c.what);
          Bytes got[2];
          for (int i = 0; i < 2; i++) {
            auto a = send_case(card, c, i == 0 ? 0x5c : 0xa3);
            ASSERT_TRUE(a.has_value()) << "no answer";
            ASSERT_TRUE(AnswerOk(card, a));
            got[i] = card.read(kOut, c.want.size());
          }
          EXPECT_EQ(got[0], got[1]) << "the answer depends on what local memory held";
        }
  });
}

// One local group on one deferred card with the race checker, the check's
// lists filled by every kind of its entries (inputs, constants, rows of
// channels past a lane row, the log of a step's accesses): the run that
// valgrind watches (the checker compares the check's room byte by byte, so
// every byte the check writes there is a defined one). The same case runs
// on every card above.
TEST(LocalCheckStale, OneGroupOnOneDeferredCardWithTheRaceChecker) {
  for_each_api_card({CardConfig{Backend::Native, 1}}, [&](host::Card &card) {
    for (const NetCase &c : {conv_case(false, 129, Shift::None), eltwise_case({true, Op::Sum, 65, 65})}) {
      SCOPED_TRACE(c.what);
      auto a = send_case(card, c);
      ASSERT_TRUE(a.has_value()) << "no answer";
      const ::testing::AssertionResult ok = AnswerOk(card, a);
      EXPECT_TRUE(ok);
      if (ok) expect_output(card, c);
    }
  });
}

}  // namespace
}  // namespace zv::test
