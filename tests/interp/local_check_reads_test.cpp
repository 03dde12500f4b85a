// The layout check compares each read of a local group's commands with what
// was written there, byte range and lane row: a convolution whose weights or
// biases were loaded one channel short (the missing channel's row of a lane
// left as an earlier group or run left it) is refused before the group's
// first command with nothing written, in every lane row it may fall in; the
// same layers with every channel loaded compute right. Float and 8-bit, on
// the eager card, every deferred seed and the ARM image.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "interp/layer_records.h"
#include "local_rows_rig.h"
#include "net_writer_cnn.h"
#include "ref/conv_ref.h"

namespace zv::test {
namespace {

using namespace rows_rig;

// Weights from kW, biases from kB; in the coefficient area from 0 and kCoeffB.
constexpr uint32_t kW = kLocalBuf, kB = kLocalBuf + 0x8000;
constexpr uint32_t kCoeffB = 0x100000;

// What the weight or bias loads leave out.
enum class Short { None, WeightsLast, WeightsInRow, BiasesLast };

struct Shortfall {
  Short what = Short::None;
  int row = 0;  // WeightsInRow: the lane row whose load names one channel fewer
};

// A k x k convolution with padding k / 2 of IC -> OC channels over 3 x 4,
// float (2 items) or 8-bit (4 items in one word), its weights loaded by one
// load of
// every channel or, for WeightsInRow, one load a lane row (64 channels each,
// the last the rest), with `s` leaving one channel out.
NetCase conv_of(bool int8, int OC, Shortfall s, int IC = 2, int k = 3) {
  const int N = int8 ? 4 : 2, H = 3, W = 4, shift = 3;
  const uint32_t ds = int8 ? kInt8 : kFp32;
  NetCase c;
  c.int8 = int8;
  c.shape = {uint32_t(N), uint32_t(IC), uint32_t(H), uint32_t(W)};
  c.input = input_of(c.shape, int8, 5);
  T4 w(OC, IC, k, k);
  for (size_t i = 0; i < w.v.size(); i++) w.v[i] = double(int(i * 7 % 5) - 2);
  std::vector<double> b(static_cast<size_t>(OC));
  for (int o = 0; o < OC; o++) b[size_t(o)] = int8 ? double(o % 13 - 6) : 0.25 * double(o % 9);
  const uint32_t lane = put_kernel(c.coeff, 0, kCoeffB, w, b, int8);
  // Bytes of one output channel's weights in its lane (and so of a lane row).
  const uint32_t row_bytes = int8 ? lane : 4 * lane;
  std::vector<Item> loads = {load_input(ds)};
  const int weights_loaded = OC - (s.what == Short::WeightsLast ? 1 : 0);
  if (s.what == Short::WeightsInRow) {
    for (int r = 0; 64 * r < OC; r++) {
      const int lanes = std::min(64, OC - 64 * r) - (r == s.row ? 1 : 0);
      loads.push_back(coeff_load(uint32_t(64 * r) * row_bytes, kW + uint32_t(r) * row_bytes, uint32_t(lanes), lane,
                                 int8 ? 2 : 0));
    }
  } else {
    loads.push_back(coeff_load(0, kW, uint32_t(weights_loaded), lane, int8 ? 2 : 0));
  }
  loads.push_back(coeff_load(kCoeffB, kB, uint32_t(OC - (s.what == Short::BiasesLast ? 1 : 0)), 1, int8 ? 1 : 0));
  conv_param_t r = {};
  r.output_c = uint16_t(OC), r.input_c = uint16_t(IC), r.output_n = uint32_t(N), r.groups = 1;
  r.kw = r.kh = uint16_t(k), r.dh = r.dw = 1;
  r.pad_h = r.pad_h_after = r.pad_w = r.pad_w_after = uint8_t(k / 2);
  r.stride_h = r.stride_w = 1, r.bias_mode = 1, r.second_output_id = kOutId;
  if (int8) r.fix8b_opt[0] = shift, r.fix8b_opt[1] = 0, r.fix8b_opt[2] = 1, r.fix8b_opt[3] = 1;
  const Words conv = layer(DYNAMIC_LAYER_CONV, ds, record_of(r), {1u << 16 | kOutId, kLocalIn, kW, kB, kLocalOut});
  c.group.inputs = {1};
  c.group.n_slice = uint32_t(N);
  c.group.steps = {{{}, loads}, {{{0, conv}}, {}}, {{}, {{0, move(ST_OUTPUT_NEURON, st_output(kLocalOut, kOutId, ds))}}}};
  cr::Window p;
  p.kh = p.kw = k;
  p.pad_t = p.pad_b = p.pad_l = p.pad_r = k / 2;
  T4 want = cr::convolution(tensor_of(c.input, c.shape, int8), w, b, 1, p);
  if (int8)
    for (double &v : want.v) v = double(cr::finish(int64_t(v), shift, false, 8, true));
  c.want = out_bytes(want, int8);
  c.out_shape = {uint32_t(want.n), uint32_t(want.c), uint32_t(want.h), uint32_t(want.w)};
  c.what = std::string(int8 ? "8-bit " : "float ") + std::to_string(k) + "x" + std::to_string(k) +
           " convolution of " + std::to_string(IC) + " to " + std::to_string(OC) + " channels";
  switch (s.what) {
    case Short::None: c.what += ", every channel loaded"; break;
    case Short::WeightsLast: c.what += ", its weights loaded one channel short"; break;
    case Short::WeightsInRow: c.what += ", the weight load of lane row " + std::to_string(s.row) + " one channel short"; break;
    case Short::BiasesLast: c.what += ", its biases loaded one channel short"; break;
  }
  return c;
}

TEST(LocalCheckReads, AConvolutionReadingWeightsNoLoadWroteIsRefused) {
  std::vector<std::pair<NetCase, const char *>> refused;
  for (bool int8 : {false, true})
    for (int oc : {8, 64, 65, 129, 4033}) {
      refused.push_back({conv_of(int8, oc, {Short::WeightsLast}), "refuse_read_gap"});
      refused.push_back({conv_of(int8, oc, {Short::BiasesLast}), "refuse_read_gap"});
    }
  // 1x1 weights of many input channels (a lane row's words back to back) in
  // three lane rows, the last one channel short.
  for (bool int8 : {false, true})
    refused.push_back({conv_of(int8, 144, {Short::WeightsLast}, 24, 1), "refuse_read_gap"});
  // One load a lane row, one of them a channel short: the missing channel in
  // the last lane of a full row, or the last of a short row.
  for (bool int8 : {false, true})
    for (int oc : {65, 129})
      for (int row = 0; 64 * row < oc; row++)
        refused.push_back({conv_of(int8, oc, {Short::WeightsInRow, row}), "refuse_read_gap"});
  expect_refused(refused);
}

TEST(LocalCheckReads, TheSameConvolutionsWithEveryChannelLoadedRunRight) {
  std::vector<NetCase> cases;
  for (bool int8 : {false, true})
    for (int oc : {8, 65, 129, 4033}) cases.push_back(conv_of(int8, oc, {}));
  // Many input channels: each lane row's weights are words back to back (a
  // 1x1 kernel's words one after another), the last row in 16 lanes, read in
  // exactly those lanes however many words.
  for (bool int8 : {false, true})
    for (int k : {1, 3})
      for (int ic : {24, 40}) cases.push_back(conv_of(int8, 144, {}, ic, k));
  cases.push_back(conv_of(false, 129, {Short::WeightsInRow, -1}));
  cases.back().what += " (one load a lane row)";
  run_cases(cases);
}


// A float grouped convolution of 3x3 with padding 1 over 3 x 4, `groups`
// groups of two input and two output channels, `items` items a slice: one
// command a group and item, each group's weights and output in the lanes
// and rows its channels take.
NetCase grouped_conv(int groups, int items) {
  const int IC = 2 * groups, OC = 2 * groups, icg = 2, H = 3, W = 4;
  NetCase c;
  c.shape = {uint32_t(items), uint32_t(IC), uint32_t(H), uint32_t(W)};
  c.input = input_of(c.shape, false, 3);
  T4 w(OC, icg, 3, 3);
  for (size_t i = 0; i < w.v.size(); i++) w.v[i] = double(int(i * 5 % 7) - 3) * 0.5;
  std::vector<double> b(static_cast<size_t>(OC));
  for (int o = 0; o < OC; o++) b[size_t(o)] = 0.25 * double(o % 5);
  const uint32_t lane = put_kernel(c.coeff, 0, kCoeffB, w, b, false);
  conv_param_t r = {};
  r.output_c = uint16_t(OC), r.input_c = uint16_t(IC), r.output_n = uint32_t(items), r.groups = uint32_t(groups);
  r.kw = r.kh = 3, r.dh = r.dw = 1, r.pad_h = r.pad_h_after = r.pad_w = r.pad_w_after = 1;
  r.stride_h = r.stride_w = 1, r.bias_mode = 1, r.second_output_id = kOutId;
  const Words conv = layer(DYNAMIC_LAYER_CONV, kFp32, record_of(r), {1u << 16 | kOutId, kLocalIn, kW, kB, kLocalOut});
  c.group.inputs = {1};
  c.group.n_slice = uint32_t(items);
  c.group.steps = {{{}, {load_input(kFp32), coeff_load(0, kW, uint32_t(OC), lane, 0),
                         coeff_load(kCoeffB, kB, uint32_t(OC), 1, 0)}},
                   {{{0, conv}}, {}},
                   {{}, {{0, move(ST_OUTPUT_NEURON, st_output(kLocalOut, kOutId, kFp32))}}}};
  cr::Window p;
  p.kh = p.kw = 3;
  p.pad_t = p.pad_b = p.pad_l = p.pad_r = 1;
  const T4 want = cr::convolution(tensor_of(c.input, c.shape, false), w, b, groups, p);
  c.want = out_bytes(want, false);
  c.out_shape = {uint32_t(want.n), uint32_t(want.c), uint32_t(want.h), uint32_t(want.w)};
  c.what = "a grouped convolution of " + std::to_string(groups) + " groups, " + std::to_string(items) +
           " items a slice";
  return c;
}

// The check follows every command a group and item of a grouped convolution
// issues, in its own room: hundreds of groups at one, two and four items a
// slice are served right.
TEST(LocalCheckRoom, GroupedConvolutionsOfManyGroupsRunRight) {
  std::vector<NetCase> cases;
  for (int groups : {256, 512, 1024})
    for (int items : {1, 2, 4}) cases.push_back(grouped_conv(groups, items));
  run_cases(cases);
}

}  // namespace
}  // namespace zv::test
