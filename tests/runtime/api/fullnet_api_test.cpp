// API 111 (run of a compiled network) end to end: descriptions written by the
// test-side writer from the documented layout, run through the host driver on
// the deferred schedules with the race checker and on the ARM image, against
// references computed on the host; and the answers to bad descriptions.
#include <gtest/gtest.h>

#include <regex>

#include <algorithm>
#include <array>
#include <memory>
#include <cmath>
#include <functional>
#include <cstring>
#include <string>
#include <vector>

#include "api_checks.h"
#include "card.h"
#include "fw_test.h"
#include "interp/context.h"
#include "interp/fullnet.h"
#include "interp/multi_fullnet.h"
#include "net_writer.h"
#include "net_writer_cnn.h"
#include "cmd/bd_desc.h"
#include "cmd/gdma.h"
#include "cmd/gdma_desc.h"
#include "cmd/local_mem.h"
#include "local/eltwise.h"
#include "ref/arrange_ref.h"
#include "ref/conv_ref.h"
#include "runtime/regs.h"

namespace zv::test {
namespace {

using host::Card;
using namespace net;
using namespace net::card_areas;


constexpr uint32_t kFp32 = 0;
constexpr uint32_t kLocalIn = 0, kLocalOut = 0x20000;

// Sends the description with one float input and one output.
std::optional<host::Answer> run(Card &card, const Words &desc, const std::vector<uint32_t> &in_shape,
                                uint32_t return_shape = 1, uint64_t out_addr = kOut) {
  card.write(kDesc, desc.raw().data(), desc.raw().size());
  RunMessage m;
  m.description_addr = kDesc;
  m.description_words = uint32_t((desc.size_bytes() + 3) / 4);
  m.inputs.push_back(IoInput{kIn, 0, kFp32, in_shape, 0});
  m.outputs.push_back(IoOutput{out_addr, 0, 0});
  m.return_shape = return_shape;
  use_card_areas(m);
  return card.send(111, run_payload(m));
}

std::vector<float> ramp(size_t count, float scale = 0.25f, float offset = -7.0f) {
  std::vector<float> v(count);
  for (size_t i = 0; i < count; i++) v[i] = float(int(i % 61)) * scale + offset;
  return v;
}

// The const-binary record: value, op, constant on the left, ReLU.
Record const_binary(float value, uint32_t op) {
  return record<const_binary_param_t>([&](auto &r) { r.const_value = rec_f32_bits(value), r.op = op; });
}

// A local group: load slices of net input 1, multiply by a constant, store
// into net output 2, one time step each. The steps run from the last stage
// down (dataflow order within a stage), so that a slice's buffers are never
// written while a later stage of an earlier slice still reads them.
Group const_binary_group(uint32_t n_slice, uint32_t stages) {
  Group g;
  g.inputs = {1};
  g.new_keys = {key(2, 0)};
  g.n_slice = n_slice;
  g.stage_num = stages;
  const uint32_t last = stages - 1, mid = stages > 1 ? 1 : 0;
  std::vector<std::pair<uint32_t, TimeStep>> flow = {
      {0, {{}, {{0, move(LD_INPUT_NEURON, ld_input(kLocalIn, 1, kFp32))}}}},
      {mid, {{{mid, layer(DYNAMIC_LAYER_CONST_BINARY, kFp32, const_binary(1.5f, 2), {1, kLocalIn, 2, kLocalOut})}}, {}}},
      {last, {{}, {{last, move(ST_OUTPUT_NEURON, st_output(kLocalOut, 2, kFp32))}}}}};
  std::stable_sort(flow.begin(), flow.end(), [](const auto &a, const auto &b) { return a.first > b.first; });
  for (auto &f : flow) g.steps.push_back(f.second);
  return g;
}

TEST(FullnetApi, LocalGroupPipelinesBatchSlicesThroughThreeStages) {
  const std::vector<uint32_t> shape = {10, 3, 4, 5};
  const std::vector<float> in = ramp(10 * 3 * 4 * 5);
  std::vector<float> want(in.size());
  for (size_t i = 0; i < in.size(); i++) want[i] = in[i] * 1.5f;
  const Words desc = description({1}, {2}, {const_binary_group(4, 3)});
  for_each_api_card([&](host::Card &card) {
    card.write(kIn, in.data(), in.size() * 4);
    auto a = run(card, desc, shape);
    ASSERT_TRUE(AnswerOk(card, a));
    EXPECT_EQ(get<float>(card, kOut, want.size()), want);
    // The returned shape record: dims, the four extents, untouched words 0, elem_num.
    const std::vector<uint32_t> rec = values_of<uint32_t>(card.read(kShapes, 40));
    EXPECT_EQ(rec, (std::vector<uint32_t>{4, 10, 3, 4, 5, 0, 0, 0, 0, 0}));
  });
}

TEST(FullnetApi, OutputTransformCodesOtherThanOneAndTwoWriteTheHostAddress) {
  // Only 1 and 2 convert an output; with any other code the network writes it
  // straight to the host's address and its work address stays untouched.
  const std::vector<uint32_t> shape = {10, 3, 4, 5};
  const std::vector<float> in = ramp(10 * 3 * 4 * 5);
  std::vector<float> want(in.size());
  for (size_t i = 0; i < in.size(); i++) want[i] = in[i] * 1.5f;
  const Words desc = description({1}, {2}, {const_binary_group(4, 3)});
  const uint64_t work = kOut + 0x100000;
  const size_t bytes = want.size() * 4;
  const std::vector<uint8_t> canary(bytes + 16, 0xee);
  for (uint32_t code : {0u, 3u, 0xffffffffu}) {
    SCOPED_TRACE("transform " + std::to_string(code));
    for_each_api_card([&](host::Card &card) {
      card.write(kDesc, desc.raw().data(), desc.raw().size());
      card.write(kIn, in.data(), in.size() * 4);
      card.write(kOut, canary.data(), canary.size());
      card.write(work, canary.data(), canary.size());
      RunMessage m;
      m.description_addr = kDesc;
      m.description_words = uint32_t((desc.size_bytes() + 3) / 4);
      m.inputs.push_back(IoInput{kIn, 0, kFp32, shape, 0});
      m.outputs.push_back(IoOutput{kOut, work, code});
      m.return_shape = 1;
      use_card_areas(m);
      ASSERT_TRUE(AnswerOk(card, card.send(111, run_payload(m))));
      const std::vector<uint8_t> out = card.read(kOut, canary.size());
      EXPECT_EQ(as_floats(std::vector<uint8_t>(out.begin(), out.begin() + long(bytes))), want);
      EXPECT_EQ(std::vector<uint8_t>(out.begin() + long(bytes), out.end()), std::vector<uint8_t>(16, 0xee));
      EXPECT_EQ(card.read(work, canary.size()), canary);
      EXPECT_EQ(values_of<uint32_t>(card.read(kShapes, 40)), (std::vector<uint32_t>{4, 10, 3, 4, 5, 0, 0, 0, 0, 0}));
    });
  }
}

TEST(FullnetApi, StageAndSliceVariantsGiveTheSameResult) {
  // One stage (no stage words), a long n_slice word, a batch smaller than the
  // slice, and a slice of one item.
  const std::vector<uint32_t> shape = {5, 2, 3, 7};
  const std::vector<float> in = ramp(5 * 2 * 3 * 7, 0.5f, -3.0f);
  std::vector<float> want(in.size());
  for (size_t i = 0; i < in.size(); i++) want[i] = in[i] * 1.5f;
  struct Case {
    const char *what;
    uint32_t n_slice, stages;
    bool long_n_slice;
  };
  const Case cases[] = {{"one stage", 2, 1, false}, {"long n_slice", 3, 2, true},
                        {"slice above the batch", 8, 3, false}, {"one item per slice", 1, 3, false}};
  auto card = deferred_card(Backend::Native, 2);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Group g = const_binary_group(c.n_slice, c.stages);
    g.long_n_slice = c.long_n_slice;
    card->write(kIn, in.data(), in.size() * 4);
    std::vector<float> zeros(in.size(), 0.0f);
    card->write(kOut, zeros.data(), zeros.size() * 4);
    auto a = run(*card, description({1}, {2}, {g}), shape);
    ASSERT_TRUE(AnswerOk(*card, a));
    EXPECT_EQ(as_floats(card->read(kOut, want.size() * 4)), want);
  }
}

// Max pooling 3x3, stride 1, padding 1 as a local group: cut along h into
// slices of 6 input rows (window 3, stride 1, padding 1 above and below), or
// over the whole height.
Group pool_group(bool h_split, uint32_t H) {
  Group g;
  if (h_split)
    g.slices = {SliceRecord{1, 6, 1, 3, 1, 1, 3}};
  else
    g.inputs = {1};
  g.new_keys = {key(2, 0)};
  g.n_slice = 2;
  g.stage_num = 1;
  (void)H;
  Record pool = record<pool_param_t>([](auto &r) {
    r.c = 3; r.kw = 3; r.kh = 3; r.pad_h = 1; r.pad_h_after = 1; r.pad_w = 1; r.pad_w_after = 1; r.stride_h = 1;
    r.stride_w = 1;
  });
  g.steps.push_back({{}, {{0, move(LD_INPUT_NEURON, ld_input(kLocalIn, 1, kFp32))}}});
  g.steps.push_back({{{0, layer(DYNAMIC_LAYER_POOLING, kFp32, pool, {1u << 16 | 2, kLocalIn, kLocalOut})}}, {}});
  g.steps.push_back({{}, {{0, move(ST_OUTPUT_NEURON, st_output(kLocalOut, 2, kFp32))}}});
  return g;
}

TEST(FullnetApi, PoolingCutAlongHEqualsTheWholeHeightAndTheGlobalLayer) {
  // The same max pooling as a local group cut along h, as a local group over
  // the whole height and as a global group: all three equal the host
  // reference, and the cut result equals the global one bit for bit (a
  // maximum does no rounding, whatever the order).
  const int N = 2, C = 3, H = 16, W = 8;
  const std::vector<float> in = ramp(size_t(N) * C * H * W, 0.75f, -20.0f);
  ref::conv::T4 t(N, C, H, W);
  for (size_t i = 0; i < in.size(); i++) t.v[i] = in[i];
  ref::conv::Window p;
  p.kh = p.kw = 3;
  p.pad_t = p.pad_b = p.pad_l = p.pad_r = 1;
  const ref::conv::T4 r = ref::conv::pool(t, p, true);
  const std::vector<float> want(r.v.begin(), r.v.end());
  const std::vector<uint32_t> shape = {uint32_t(N), uint32_t(C), uint32_t(H), uint32_t(W)};
  PoolParams gp;
  gp.c = C, gp.kh = gp.kw = 3, gp.pad_h = gp.pad_h_after = gp.pad_w = gp.pad_w_after = 1;
  const Words global = description(
      {1}, {2},
      {global_group({1}, {}, layer(DYNAMIC_LAYER_POOLING, kFp32, pool_record(gp),
                                   Words().append(net_io_ref(1)).append(net_io_ref(2))))});
  struct Variant {
    const char *what;
    Words desc;
  };
  const std::vector<Variant> variants = {{"cut along h", description({1}, {2}, {pool_group(true, H)})},
                                         {"whole height", description({1}, {2}, {pool_group(false, H)})},
                                         {"global group", global}};
  for_each_api_card([&](host::Card &card) {
    std::vector<std::vector<float>> got;
    for (const Variant &v : variants) {
      SCOPED_TRACE(v.what);
      card.write(kIn, in.data(), in.size() * 4);
      std::vector<float> zeros(want.size(), 0.0f);
      card.write(kOut, zeros.data(), zeros.size() * 4);
      auto a = run(card, v.desc, shape);
      ASSERT_TRUE(AnswerOk(card, a));
      got.push_back(get<float>(card, kOut, want.size()));
      EXPECT_EQ(got.back(), want);
      EXPECT_EQ(values_of<uint32_t>(card.read(kShapes, 20)), (std::vector<uint32_t>{4, 2, 3, 16, 8}));
    }
    EXPECT_EQ(got[0], got[2]) << "the cut local group and the global group differ";
  });
}

TEST(FullnetApi, ConstantBinaryIntoAReshapeIntoTheOutput) {
  // Global groups: 2.5 - x of net input 1 into tensor 4 (neuron region, one
  // consumer), then tensor 4 reshaped by [-1, 8] into net output 2.
  const std::vector<uint32_t> s = {2, 3, 4, 5};
  const std::vector<float> in = ramp(2 * 3 * 4 * 5, 0.5f, -9.0f);
  std::vector<float> want(in.size());
  for (size_t i = 0; i < in.size(); i++) want[i] = 2.5f - in[i];
  float c = 2.5f;
  uint32_t c_bits;
  std::memcpy(&c_bits, &c, 4);
  constexpr uint32_t kSub = 1;
  const Group sub = global_group({1}, {key(4, 1)},
                                 layer(DYNAMIC_LAYER_CONST_BINARY, kFp32, const_binary_record(c_bits, kSub, 1),
                                       Words().append(net_io_ref(1)).append(neuron_ref(4, kBoundary + 0x2000))));
  const Group reshape = global_group({4}, {},
                                     layer(DYNAMIC_LAYER_RESHAPE, kFp32, record<reshape_param_t>([](auto &r) {
                                         r.shape_num = 2; r.shape_spec[0] = -1; r.shape_spec[1] = 8; r.ref_id = -1;
                                       }),
                                           Words().append(neuron_ref(4, 0)).append(net_io_ref(2))));
  const Words desc = description({1}, {2}, {sub, reshape});
  for_each_api_card([&](host::Card &card) {
    card.write(kIn, in.data(), in.size() * 4);
    const std::vector<uint8_t> canary(want.size() * 4 + 16, 0xee);
    card.write(kOut, canary.data(), canary.size());
    auto a = run(card, desc, s);
    ASSERT_TRUE(AnswerOk(card, a));
    const std::vector<uint8_t> out = card.read(kOut, canary.size());
    std::vector<float> got(want.size());
    std::memcpy(got.data(), out.data(), got.size() * 4);
    EXPECT_EQ(got, want);
    EXPECT_EQ(std::vector<uint8_t>(out.begin() + long(want.size() * 4), out.end()), std::vector<uint8_t>(16, 0xee))
        << "written past the output";
    EXPECT_EQ(values_of<uint32_t>(card.read(kShapes, 12)), (std::vector<uint32_t>{2, 15, 8}));
  });
}


// A 3x3 convolution, stride 1, padding 1, 2 -> 3 channels with bias, as a
// local group cut along h (as the pooling group) or over the whole height.
// Weights lie per output channel in its lane, input channels paired; they are
// written to device memory as one row of that layout per channel and loaded
// as a coefficient (one lane per output channel), the bias likewise.
// With bias_mode 2 each lane's row holds the channel's weights and then its
// bias, loaded as one coefficient.
Group conv_group(bool h_split, uint32_t ic, uint32_t oc, uint32_t lane_floats, uint8_t bias_mode = 1) {
  Group g;
  if (h_split)
    g.slices = {SliceRecord{1, 6, 1, 3, 1, 1, 3}};
  else
    g.inputs = {1};
  g.new_keys = {key(2, 0)};
  g.n_slice = 2;
  const Record conv = record<conv_param_t>([&](auto &r) {
    r.output_c = uint16_t(oc), r.input_c = uint16_t(ic), r.output_n = 2, r.groups = 1;
    r.kw = r.kh = 3, r.dh = r.dw = 1;
    r.pad_h = r.pad_h_after = r.pad_w = r.pad_w_after = 1, r.stride_h = r.stride_w = 1;
    r.bias_mode = bias_mode;
    r.second_output_id = 2;
  });
  const uint32_t kWeight = 0x30000, kBias = 0x38000;
  if (bias_mode == 2) {
    g.steps.push_back({{},
                       {{0, move(LD_INPUT_NEURON, ld_input(kLocalIn, 1, kFp32))},
                        {0, move(LD_COEFF, record<ld_coeff_rec_t>([&](auto &r) {
                            r.offset = 0x2000; r.local_addr = kWeight; r.C = oc; r.N = 1u; r.W = (lane_floats + 1);
                            r.H = 1u; r.once = 1; r.shape_mode = 2;
                          }).resized(28))}}});
    g.steps.push_back({{{0, layer(DYNAMIC_LAYER_CONV, kFp32, conv, {1u << 16 | 2, kLocalIn, kWeight, kLocalOut})}}, {}});
  } else {
    g.steps.push_back({{},
                       {{0, move(LD_INPUT_NEURON, ld_input(kLocalIn, 1, kFp32))},
                        {0, move(LD_COEFF, record<ld_coeff_rec_t>([&](auto &r) {
                            r.offset = 0; r.local_addr = kWeight; r.C = oc; r.N = 1u; r.W = lane_floats; r.H = 1u;
                            r.once = 1; r.shape_mode = 2;
                          }).resized(28))},
                        {0, move(LD_COEFF, record<ld_coeff_rec_t>([&](auto &r) {
                            r.offset = 0x1000; r.local_addr = kBias; r.C = oc; r.N = 1u; r.W = 1; r.H = 1u; r.once = 1;
                            r.shape_mode = 2;
                          }).resized(28))}}});
    g.steps.push_back(
        {{{0, layer(DYNAMIC_LAYER_CONV, kFp32, conv, {1u << 16 | 2, kLocalIn, kWeight, kBias, kLocalOut})}}, {}});
  }
  g.steps.push_back({{}, {{0, move(ST_OUTPUT_NEURON, st_output(kLocalOut, 2, kFp32))}}});
  return g;
}

// A 3x3 convolution, padding 1, of quarter inputs with small integer weights
// (every sum exact in float), its reference and its weights per output
// channel with the input channels paired: float (r, q, input channel i) at
// ((r * 3 + q) * pairs + i / 2) * 2 + i % 2, `pad` in the padding channel.
struct Conv3x3 {
  std::vector<float> in, want, weights, bias;
  uint32_t lane_floats;
};
Conv3x3 conv3x3(int N, int IC, int OC, int H, int W, float pad) {
  Conv3x3 k;
  k.in = ramp(size_t(N) * IC * H * W, 0.25f, -5.0f);
  ref::conv::T4 t(N, IC, H, W), w(OC, IC, 3, 3);
  for (size_t i = 0; i < k.in.size(); i++) t.v[i] = k.in[i];
  for (size_t i = 0; i < w.v.size(); i++) w.v[i] = double(int(i % 5) - 2);
  static const double kBiases[3] = {0.5, -1.0, 2.0};
  std::vector<double> bias(OC);
  for (int o = 0; o < OC; o++) bias[o] = kBiases[o % 3];
  ref::conv::Window p;
  p.kh = p.kw = 3;
  p.pad_t = p.pad_b = p.pad_l = p.pad_r = 1;
  const ref::conv::T4 r = ref::conv::convolution(t, w, bias, 1, p);
  k.want.assign(r.v.begin(), r.v.end());
  k.bias.assign(bias.begin(), bias.end());
  const uint32_t pairs = (IC + 1) / 2;
  k.lane_floats = 9 * pairs * 2;
  k.weights.assign(OC * k.lane_floats, pad);
  for (int o = 0; o < OC; o++)
    for (int i = 0; i < IC; i++)
      for (int y = 0; y < 3; y++)
        for (int x = 0; x < 3; x++)
          k.weights[o * k.lane_floats + ((y * 3 + x) * pairs + i / 2) * 2 + i % 2] = float(w.at(o, i, y, x));
  return k;
}

TEST(FullnetApi, ConvolutionCutAlongHEqualsTheWholeHeightAndTheGlobalLayer) {
  // The same convolution as a local group cut along h, over the whole height
  // and as a global group (whose weights lie in the same layout). Inputs are
  // quarters and weights small integers, so every sum is exact in float and
  // the cut result must equal the global one bit for bit, whatever order the
  // engines add in.
  const int N = 2, IC = 2, OC = 3, H = 16, W = 8;
  const Conv3x3 k = conv3x3(N, IC, OC, H, W, 0.0f);
  const std::vector<float> &in = k.in, &want = k.want, &weights = k.weights, &b = k.bias;
  const uint32_t lane_floats = k.lane_floats;
  ConvParams gp;
  gp.output_c = OC, gp.input_c = IC, gp.kh = gp.kw = 3, gp.bias_mode = 1;
  gp.pad_h = gp.pad_h_after = gp.pad_w = gp.pad_w_after = 1;
  const Words global = description(
      {1}, {2},
      {global_group({1}, {}, layer(DYNAMIC_LAYER_CONV, kFp32, conv_record(gp),
                                   Words().append(net_io_ref(1)).dword(0).dword(0x1000).append(net_io_ref(2))))});
  struct Variant {
    const char *what;
    Words desc;
  };
  const std::vector<Variant> variants = {
      {"cut along h", description({1}, {2}, {conv_group(true, IC, OC, lane_floats)})},
      {"whole height", description({1}, {2}, {conv_group(false, IC, OC, lane_floats)})},
      {"global group", global}};
  for_each_api_card({kApiCards[1], kApiCards[3]}, [&](host::Card &card) {
    card.write(kCoeff, weights.data(), weights.size() * 4);
    card.write(kCoeff + 0x1000, b.data(), b.size() * 4);
    std::vector<std::vector<float>> got;
    for (const Variant &v : variants) {
      SCOPED_TRACE(v.what);
      card.write(kIn, in.data(), in.size() * 4);
      std::vector<float> zeros(want.size(), 0.0f);
      card.write(kOut, zeros.data(), zeros.size() * 4);
      auto a = run(card, v.desc, {uint32_t(N), uint32_t(IC), uint32_t(H), uint32_t(W)});
      ASSERT_TRUE(AnswerOk(card, a));
      got.push_back(as_floats(card.read(kOut, want.size() * 4)));
      EXPECT_EQ(got.back(), want);
      EXPECT_EQ(values_of<uint32_t>(card.read(kShapes, 20)), (std::vector<uint32_t>{4, 2, 3, 16, 8}));
    }
    EXPECT_EQ(got[0], got[2]) << "the cut local group and the global group differ";
  });
}

// Descriptions of one computation, each run from the float input at kIn:
// every output equals `want`, with nothing written past it.
struct Variant {
  const char *what;
  Words desc;
};
void expect_variants(Card &card, const std::vector<Variant> &variants, const std::vector<float> &want,
                     const std::vector<uint32_t> &in_shape) {
  for (const Variant &v : variants) {
    SCOPED_TRACE(v.what);
    const std::vector<uint8_t> canary(want.size() * 4 + 16, 0xee);
    card.write(kOut, canary.data(), canary.size());
    ASSERT_TRUE(AnswerOk(card, run(card, v.desc, in_shape)));
    const std::vector<uint8_t> out = card.read(kOut, canary.size());
    EXPECT_EQ(as_floats(std::vector<uint8_t>(out.begin(), out.end() - 16)), want);
    EXPECT_EQ(std::vector<uint8_t>(out.end() - 16, out.end()), std::vector<uint8_t>(16, 0xee));
  }
}

TEST(FullnetApi, FloatConvolutionBiasRightBehindTheWeights) {
  // bias_mode 2 of a float convolution: the bias follows the whole weight
  // array as it lies: in device memory behind all output channels' weights
  // (global), in each lane behind the rows of the channels it holds (local).
  const int N = 2, IC = 3, OC = 3, H = 8, W = 5;
  // The padding channel holds a value that must not be read.
  const Conv3x3 k = conv3x3(N, IC, OC, H, W, 1000.0f);
  const std::vector<float> &in = k.in, &want = k.want, &weights = k.weights, &bias = k.bias;
  const uint32_t lane_floats = k.lane_floats;
  std::vector<float> global_coeff = weights, local_coeff;
  for (int o = 0; o < OC; o++) {
    global_coeff.push_back(bias[o]);
    local_coeff.insert(local_coeff.end(), weights.begin() + o * lane_floats, weights.begin() + (o + 1) * lane_floats);
    local_coeff.push_back(bias[o]);
  }
  ConvParams gp;
  gp.output_c = OC, gp.input_c = IC, gp.kh = gp.kw = 3, gp.bias_mode = 2;
  gp.pad_h = gp.pad_h_after = gp.pad_w = gp.pad_w_after = 1;
  const std::vector<Variant> variants = {
      {"local, cut along h", description({1}, {2}, {conv_group(true, IC, OC, lane_floats, 2)})},
      {"local, whole height", description({1}, {2}, {conv_group(false, IC, OC, lane_floats, 2)})},
      {"global", description({1}, {2},
                             {global_group({1}, {}, layer(DYNAMIC_LAYER_CONV, kFp32, conv_record(gp),
                                                          Words().append(net_io_ref(1)).dword(0x1000).append(net_io_ref(2))))})}};
  for_each_api_card([&](host::Card &card) {
    card.write(kCoeff + 0x1000, global_coeff.data(), global_coeff.size() * 4);
    card.write(kCoeff + 0x2000, local_coeff.data(), local_coeff.size() * 4);
    card.write(kIn, in.data(), in.size() * 4);
    expect_variants(card, variants, want, {uint32_t(N), uint32_t(IC), uint32_t(H), uint32_t(W)});
  });
}

TEST(FullnetApi, FloatWinogradBiasRightBehindTheWeights) {
  // bias_mode 2 of a float Winograd convolution: the bias follows the
  // transformed weights (16 floats per output and input channel) as they
  // lie: in device memory behind the whole array, input channel outermost
  // (arrangement 1) or output channel outermost (arrangement 2); in each
  // lane behind the row of the channel it holds (local). Weights are small
  // integers and inputs quarters, so the transformed sums are exact.
  const int N = 2, IC = 3, OC = 3, H = 6, W = 5;
  const std::vector<float> in = ramp(size_t(N) * IC * H * W, 0.25f, -4.0f);
  ref::conv::T4 t(N, IC, H, W), w(OC, IC, 3, 3);
  for (size_t i = 0; i < in.size(); i++) t.v[i] = in[i];
  for (size_t i = 0; i < w.v.size(); i++) w.v[i] = double(int(i % 5) - 2);
  const std::vector<double> bias = {0.5, -1.0, 2.0};
  ref::conv::Window p;
  p.kh = p.kw = 3;
  p.pad_t = p.pad_b = p.pad_l = p.pad_r = 1;
  const ref::conv::T4 r = ref::conv::convolution(t, w, bias, 1, p);
  const std::vector<float> want(r.v.begin(), r.v.end());
  // u[o][i]: the 16 transformed values of output channel o, input channel i.
  std::vector<std::vector<double>> u(OC * IC);
  for (int o = 0; o < OC; o++)
    for (int i = 0; i < IC; i++) {
      double g[3][3];
      for (int y = 0; y < 3; y++)
        for (int x = 0; x < 3; x++) g[y][x] = w.at(o, i, y, x);
      u[o * IC + i] = ref::conv::winograd_weights(g);
    }
  std::vector<float> by_input, by_output, per_lane;  // arrangements 1 and 2, and the local rows
  for (int i = 0; i < IC; i++)
    for (int o = 0; o < OC; o++) by_input.insert(by_input.end(), u[o * IC + i].begin(), u[o * IC + i].end());
  for (int o = 0; o < OC; o++) {
    for (int i = 0; i < IC; i++) by_output.insert(by_output.end(), u[o * IC + i].begin(), u[o * IC + i].end());
    per_lane.insert(per_lane.end(), by_output.end() - 16 * IC, by_output.end());
    per_lane.push_back(float(bias[o]));
  }
  for (int o = 0; o < OC; o++) {
    by_input.push_back(float(bias[o]));
    by_output.push_back(float(bias[o]));
  }
  auto global = [&](uint8_t arrangement, uint64_t at) {
    ConvParams gp;
    gp.output_c = OC, gp.input_c = IC, gp.kh = gp.kw = 3, gp.bias_mode = 2, gp.use_winograd = arrangement;
    gp.pad_h = gp.pad_h_after = gp.pad_w = gp.pad_w_after = 1;
    return description({1}, {2},
                       {global_group({1}, {}, layer(DYNAMIC_LAYER_CONV, kFp32, conv_record(gp),
                                                    Words().append(net_io_ref(1)).dword(at).append(net_io_ref(2))))});
  };
  Group local;
  {
    const uint32_t kWeight = 0x30000, lane_floats = 16 * IC + 1;
    local.inputs = {1};
    local.n_slice = N;
    const Record conv = record<conv_param_t>([&](auto &r) {
      r.output_c = OC; r.input_c = IC; r.output_n = N; r.groups = 1; r.kw = 3; r.kh = 3; r.dh = 1; r.dw = 1;
      r.pad_h = 1; r.pad_h_after = 1; r.pad_w = 1; r.pad_w_after = 1; r.stride_h = 1; r.stride_w = 1; r.bias_mode = 2;
      r.use_winograd = 1; r.second_output_id = 2;
    });
    local.steps = {{{},
                    {{0, move(LD_INPUT_NEURON, ld_input(kLocalIn, 1, kFp32))},
                     {0, move(LD_COEFF, record<ld_coeff_rec_t>([&](auto &r) {
                         r.offset = 0x6000; r.local_addr = kWeight; r.C = OC; r.N = 1u; r.W = lane_floats; r.H = 1u;
                         r.once = 1; r.shape_mode = 2;
                       }).resized(28))}}},
                   {{{0, layer(DYNAMIC_LAYER_CONV, kFp32, conv, {1u << 16 | 2, kLocalIn, kWeight, kLocalOut})}}, {}},
                   {{}, {{0, move(ST_OUTPUT_NEURON, st_output(kLocalOut, 2, kFp32))}}}};
  }
  const std::vector<Variant> variants = {{"global, arrangement 1", global(1, 0x1000)},
                                         {"global, arrangement 2", global(2, 0x3000)},
                                         {"local", description({1}, {2}, {local})}};
  for_each_api_card([&](host::Card &card) {
    card.write(kCoeff + 0x1000, by_input.data(), by_input.size() * 4);
    card.write(kCoeff + 0x3000, by_output.data(), by_output.size() * 4);
    card.write(kCoeff + 0x6000, per_lane.data(), per_lane.size() * 4);
    card.write(kIn, in.data(), in.size() * 4);
    expect_variants(card, variants, want, {uint32_t(N), uint32_t(IC), uint32_t(H), uint32_t(W)});
  });
}

// A global controller of the test's own (the global controllers are not part
// of this suite): copies its float input to its output and registers the
// input's shape on it. It reads an empty record, a neuron input and a neuron
// output, as a global controller of the description format does.
void copy_layer_ctrl(dynamic_context_t *ctx, cmd_id_node_t *node) {
  u8 rec[4];
  dynamic_context_read_record(ctx, rec, sizeof(rec));
  dynamic_tensor_info_t in = {}, out = {};
  dynamic_context_unpack_neuron_tensor(ctx, &in, 0);
  dynamic_context_unpack_neuron_tensor(ctx, &out, 1);
  const u64 count = get_tensor_element_num(&in);
  ctrl_check_output(ctx, out.addr, ctrl_bytes(4, (i64)count));  // what it writes, as every controller checks it
  if (count > 0) general_gdma_gen_cmd(in.addr, out.addr, GDMA_VALUE_FORMAT_FLOAT32, int(count), GDMA_VALUE_DIR_S2S, node);
  out.dims = in.dims;
  out.shape = in.shape;
  out.dtype = in.dtype;
  out.elem_num = in.elem_num;
  dynamic_context_global_set_output_info(ctx, &out);
}
constexpr uint32_t kCopyType = 38;  // a type whose global controller is not built here

Group copy_group(uint32_t in_id, const Words &in_ref, uint32_t out_id, const Words &out_ref,
                 std::vector<uint32_t> new_keys) {
  Group g;
  g.global = true;
  g.inputs = {in_id};
  g.new_keys = std::move(new_keys);
  g.global_layer = layer(kCopyType, kFp32, Record(), Words().append(in_ref).append(out_ref));
  (void)out_id;
  return g;
}

TEST(FullnetApi, GlobalGroupsFeedALocalGroupThroughIntermediateTensors) {
  // Net input 1 -> global copy -> tensor 3 (neuron region) -> global copy ->
  // tensor 4 (an offset below the boundary: coefficient region) -> local
  // group loading 4 as an intermediate tensor -> x 1.5 -> net output 2
  // (a net-io reference). Tensor 3 has one consumer, 4 one; both retire.
  const std::vector<uint32_t> shape = {6, 2, 3, 4};
  const std::vector<float> in = ramp(6 * 2 * 3 * 4);
  std::vector<float> want(in.size());
  for (size_t i = 0; i < in.size(); i++) want[i] = in[i] * 1.5f;
  Group local = const_binary_group(4, 2);
  local.inputs = {4};
  for (TimeStep &t : local.steps)
    for (Item &m : t.moves)
      if (m.stage == 0) m.words = move(LD_ITM_NEURON, ld_itm(0, kLocalIn, 4, 0, 4, kFp32));
  for (TimeStep &t : local.steps)
    for (Item &l : t.layers) l.words = layer(DYNAMIC_LAYER_CONST_BINARY, kFp32, const_binary(1.5f, 2), {4, kLocalIn, 2, kLocalOut});
  const Words desc = description(
      {1}, {2},
      {copy_group(1, neuron_ref(1, 0), 3, neuron_ref(3, kBoundary + 0x1000), {key(3, 1)}),
       copy_group(3, neuron_ref(3, 0), 4, neuron_ref(4, 0x2000), {key(4, 1)}), local});
  Card card;
  dynamic_global_func_map_set_for_test(kCopyType, copy_layer_ctrl);
  card.write(kIn, in.data(), in.size() * 4);
  auto a = run(card, desc, shape);
  ASSERT_TRUE(AnswerOk(card, a));
  EXPECT_EQ(get<float>(card, kNeuron + kBoundary + 0x1000, in.size()), in);
  EXPECT_EQ(get<float>(card, kCoeff + 0x2000, in.size()), in);
  EXPECT_EQ(get<float>(card, kOut, want.size()), want);
  EXPECT_EQ(values_of<uint32_t>(card.read(kShapes, 20)), (std::vector<uint32_t>{4, 6, 2, 3, 4}));

  // A global copy straight into the net output (net-io reference), and a
  // description without groups, which reports the output as registered.
  auto b = run(card, description({1}, {2}, {copy_group(1, net_io_ref(1), 2, net_io_ref(2), {})}), shape);
  ASSERT_TRUE(AnswerOk(card, b));
  EXPECT_EQ(get<float>(card, kOut, in.size()), in);
  auto c = run(card, description({1}, {2}, {}), shape);
  ASSERT_TRUE(AnswerOk(card, c));
  EXPECT_EQ(values_of<uint32_t>(card.read(kShapes, 40)), std::vector<uint32_t>(10, 0));
}

TEST(FullnetApi, TwoLocalGroupsThroughAnIntermediateTensor) {
  // Group 1 (two stages): A + B on the tensor engine, plus a per-channel bias
  // loaded once as a coefficient, stored as intermediate tensor 5. Group 2:
  // tensor 5 loaded back, upsampled by 2, stored into net output 2.
  const uint32_t N = 3, C = 4, H = 3, W = 5;
  const std::vector<float> a = ramp(N * C * H * W), b = ramp(N * C * H * W, 0.5f, 2.0f);
  const std::vector<float> bias = {1.0f, -2.0f, 0.25f, 8.0f};
  std::vector<float> want(N * C * 2 * H * 2 * W);
  for (uint32_t n = 0; n < N; n++)
    for (uint32_t c = 0; c < C; c++)
      for (uint32_t y = 0; y < 2 * H; y++)
        for (uint32_t x = 0; x < 2 * W; x++) {
          const size_t i = ((size_t(n) * C + c) * H + y / 2) * W + x / 2;
          want[((size_t(n) * C + c) * 2 * H + y) * 2 * W + x] = a[i] + b[i] + bias[c];
        }
  constexpr uint64_t kMidOffset = kBoundary + 0x4000, kBiasOffset = 0x800;
  const uint32_t kB = 0x8000, kSum = 0x10000, kBiased = 0x20000, kBias = 0x18000, kUp = 0x30000;
  Group g1;
  g1.inputs = {1, 3};
  g1.new_keys = {key(4, 0), key(5, 1), key(6, 0)};
  g1.n_slice = 2;
  g1.stage_num = 2;
  g1.steps.push_back({{{1, layer(DYNAMIC_LAYER_ELTWISE_BINARY, kFp32, record<eltwise_binary_param_t>([](auto &r) {
      r.op = 0;
    }), {1, kLocalIn, 3, kB, 4, kSum})},
                       {1, layer(DYNAMIC_LAYER_BIASADD, kFp32, record<biasadd_param_t>(), {4, kSum, kBias, 5, kBiased})}},
                      {}});
  g1.steps.push_back({{}, {{1, move(ST_ITM_NEURON, st_itm(kMidOffset, kBiased, 5, kFp32, 5))}}});
  g1.steps.push_back({{},
                      {{0, move(LD_INPUT_NEURON, ld_input(kLocalIn, 1, kFp32))},
                       {0, move(LD_INPUT_NEURON, ld_input(kB, 3, kFp32))},
                       {0, move(LD_COEFF, record<ld_coeff_rec_t>([&](auto &r) {
                           r.offset = kBiasOffset; r.local_addr = kBias; r.C = C; r.N = 1u; r.W = 1; r.H = 1u;
                           r.once = 1; r.shape_mode = 2;
                         }).resized(28))}}});
  Group g2;
  g2.inputs = {5};
  g2.new_keys = {key(7, 0)};
  g2.n_slice = 3;
  g2.steps.push_back({{}, {{0, move(LD_ITM_NEURON, ld_itm(kMidOffset, kLocalIn, 5, 0, 5, kFp32))}}});
  g2.steps.push_back({{{0, layer(DYNAMIC_LAYER_UPSAMPLE, kFp32, record<upsample_param_t>([](auto &r) {
      r.factor = 2;
    }), {5, kLocalIn, 2, kUp})}}, {}});
  g2.steps.push_back({{}, {{0, move(ST_OUTPUT_NEURON, st_output(kUp, 2, kFp32))}}});
  const Words desc = description({1, 3}, {2}, {g1, g2});
  RunMessage m;
  m.description_addr = kDesc;
  m.description_words = uint32_t((desc.size_bytes() + 3) / 4);
  m.inputs = {IoInput{kIn, 0, kFp32, {N, C, H, W}, 0}, IoInput{kIn + 0x10000, 0, kFp32, {N, C, H, W}, 0}};
  m.outputs = {IoOutput{kOut, 0, 0}};
  m.return_shape = 1;
  use_card_areas(m);
  for_each_api_card([&](host::Card &card) {
    card.write(kDesc, desc.raw().data(), desc.raw().size());
    card.write(kIn, a.data(), a.size() * 4);
    card.write(kIn + 0x10000, b.data(), b.size() * 4);
    card.write(kCoeff + kBiasOffset, bias.data(), bias.size() * 4);
    ASSERT_TRUE(AnswerOk(card, card.send(111, run_payload(m))));
    EXPECT_EQ(get<float>(card, kOut, want.size()), want);
    EXPECT_EQ(values_of<uint32_t>(card.read(kShapes, 20)), (std::vector<uint32_t>{4, N, C, 2 * H, 2 * W}));
  });
}

TEST(FullnetApi, GlobalMovesOfALocalGroup) {
  // A group of moves only: rows of net input 1 into channels [C, 2C) of
  // intermediate 8 (2C channels), into net output 2 as it is, into channels
  // [1, 1 + C) of intermediate 9 (C + 2 channels) by the extend move, and its
  // bytes into L2 SRAM.
  const uint32_t N = 2, C = 3, H = 4, W = 5, HW = H * W;
  const std::vector<float> in = ramp(N * C * HW);
  constexpr uint64_t kMid = kBoundary + 0x10000, kWide = kBoundary + 0x20000;
  constexpr uint32_t kL2Offset = 0x200000;
  Group g;
  g.inputs = {1};
  g.new_keys = {key(8, 0), key(9, 0)};
  g.n_slice = 2;
  g.steps.push_back({{},
                     {{0, move(MV_ITM_NEURON, record<mv_itm_neuron_rec_t>([&](auto &r) {
                         r.src_offset = 0; r.dst_offset = kMid; r.f.source_id = 1; r.f.C = C; r.f.channel_offset = C;
                         r.f.dst_channels = 2 * C; r.f.dst_id = 8; r.f.data_size = kFp32;
                       }).resized(32))},
                      {0, move(MV_OUTPUT_NEURON, record<mv_output_neuron_rec_t>([&](auto &r) {
                          r.src_offset = 0; r.f.source_id = 1; r.f.C = C; r.f.channel_offset = 0; r.f.dst_channels = C;
                          r.f.dst_id = 2; r.f.data_size = kFp32;
                        }).resized(24))},
                      {0, move(MV_ITM_EXTEND_NEURON, record<mv_itm_extend_neuron_rec_t>([&](auto &r) {
                          r.src_offset = 0; r.dst_offset = kWide; r.source_id = 1; r.channel_offset = 1; r.dst_id = 9;
                          r.elem_type = kFp32; r.C = C; r.dst_channels = C + 2; r.store_mode = 0;
                        }).resized(41))},
                      {0, move(LD_G2L2, record<ld_g2l2_rec_t>([&](auto &r) {
                          r.offset = 0; r.l2_offset = kL2Offset; r.id = 1; r.base_selector = 0;
                          r.byte_count = N * C * HW * 4;
                        }).resized(24))}}});
  g.steps.push_back({});
  const Words desc = description({1}, {2}, {g});
  for_each_api_card([&](host::Card &card) {
    card.write(kIn, in.data(), in.size() * 4);
    auto a = run(card, desc, {N, C, H, W});
    ASSERT_TRUE(AnswerOk(card, a));
    EXPECT_EQ(get<float>(card, kOut, in.size()), in);
    const std::vector<float> mid = get<float>(card, kNeuron + kMid, N * 2 * C * HW);
    const std::vector<float> wide = get<float>(card, kNeuron + kWide, N * (C + 2) * HW);
    for (uint32_t n = 0; n < N; n++)
      for (uint32_t c = 0; c < C; c++)
        for (uint32_t i = 0; i < HW; i++) {
          const float v = in[(n * C + c) * HW + i];
          EXPECT_EQ(mid[(n * 2 * C + C + c) * HW + i], v);
          EXPECT_EQ(wide[(n * (C + 2) + 1 + c) * HW + i], v);
        }
    std::vector<float> l2(in.size());
    card.chip().l2.load(L2_SRAM_START_ADDR + kL2Offset, l2.data(), l2.size() * 4);
    EXPECT_EQ(l2, in);
  });
}

TEST(FullnetApi, EightBitSlicesLoadPackedAndStoreOneItemPerByte) {
  // The host's 1N bytes become 4N for the network (the input entry's second
  // address); a local group loads 4N word-batches and stores the slices
  // unpacked, one item per byte, into the output.
  const uint32_t N = 6, C = 3, H = 2, W = 4;
  std::vector<uint8_t> in(N * C * H * W);
  for (size_t i = 0; i < in.size(); i++) in[i] = uint8_t(i * 5 + 3);
  constexpr uint32_t kDsize8 = 2;
  Group g;
  g.inputs = {1};
  g.n_slice = 4;  // slices of four items (one word-batch) and two
  g.steps.push_back({{}, {{0, move(LD_INPUT_NEURON, ld_input(kLocalIn, 1, kDsize8))}}});
  // Stored as tensor 1 itself into the net output named by the container id.
  g.steps.push_back({{}, {{0, move(ST_ITM_NEURON, st_itm(0, kLocalIn, 1, kDsize8, 2))}}});
  const Words desc = description({1}, {2}, {g});
  for_each_api_card([&](host::Card &card) {
    card.write(kDesc, desc.raw().data(), desc.raw().size());
    card.write(kIn, in.data(), in.size());
    RunMessage m;
    m.description_addr = kDesc;
    m.description_words = uint32_t((desc.size_bytes() + 3) / 4);
    m.has_4n_addr = true;
    m.inputs = {IoInput{kIn, kIn + 0x10000, kDsize8, {N, C, H, W}, 0}};
    m.outputs = {IoOutput{kOut, 0, 0}};
    ASSERT_TRUE(AnswerOk(card, card.send(111, run_payload(m))));
    EXPECT_EQ(card.read(kOut, in.size()), in);
  });
}

uint32_t bits_of(float f);

// ---- One local layer per group, against plain references ----

using Tensor = std::vector<float>;
struct LayerCase {
  std::string what;
  std::vector<std::vector<uint32_t>> inputs;  // net inputs 1, 3, 5 (loaded at 0, 0x10000, 0x20000)
  std::vector<Tensor> coeffs;                 // per-channel coefficients (loaded once at 0x30000 + 0x100 k)
  Words layer;                                // output: id 9 at 0x40000
  std::vector<uint32_t> out_shape;
  std::function<Tensor(const std::vector<Tensor> &in, const std::vector<Tensor> &coeffs)> ref;
  std::vector<uint32_t> lanes = {};  // start lane of each input (0 when not given)
  bool int8_out = false;             // the output is stored one signed byte per element
  uint32_t row_slice = 0;            // rows of a slice where the layer can be cut along h (0: it cannot)
  uint32_t batch_slice = 2;          // items of a batch slice
  // When set, the group runs in batch slices of n_slice items, or in slices
  // of `rows` rows, and a later identity layer reads the layer's output.
  uint32_t n_slice = 0, rows = 0;
};
constexpr uint32_t kOutLocal = 0x40000, kBufLocal = 0x50000, kReadLocal = 0x60000;
constexpr uint32_t kReadId = 11;
uint32_t in_local(uint32_t i) { return 0x10000 * i; }
uint32_t coeff_local(uint32_t k) { return 0x30000 + 0x100 * k; }
uint32_t in_id(uint32_t i) { return 2 * i + 1; }

size_t count_of(const std::vector<uint32_t> &s) {
  size_t n = 1;
  for (uint32_t d : s) n *= d;
  return n;
}

// Element (n, c, y, x) of a dense n x c x h x w tensor.
struct At {
  uint32_t c, h, w;
  size_t operator()(uint32_t n, uint32_t ch, uint32_t y, uint32_t x) const { return ((size_t(n) * c + ch) * h + y) * w + x; }
};

Tensor map_each(const Tensor &t, const std::function<float(float)> &f) {
  Tensor r(t.size());
  for (size_t i = 0; i < t.size(); i++) r[i] = f(t[i]);
  return r;
}

std::vector<LayerCase> layer_cases(uint32_t N = 2) {
  const uint32_t C = 3, H = 4, W = 5;
  const std::vector<uint32_t> s = {N, C, H, W};
  const At at{C, H, W};
  std::vector<LayerCase> v;
  v.push_back({"broadcast binary: add a per-item per-channel operand", {s, {N, C, 1, 1}}, {},
               layer(DYNAMIC_LAYER_BROADCAST_BINARY, kFp32, record<broadcast_binary_param_t>([](auto &r) { r.op = 0; }),
                     {in_id(0), in_local(0), in_id(1), in_local(1), 9, kOutLocal}),
               s, [=](const std::vector<Tensor> &in, const std::vector<Tensor> &) {
                 Tensor r(in[0].size());
                 for (uint32_t n = 0; n < N; n++)
                   for (uint32_t c = 0; c < C; c++)
                     for (uint32_t y = 0; y < H; y++)
                       for (uint32_t x = 0; x < W; x++) r[at(n, c, y, x)] = in[0][at(n, c, y, x)] + in[1][n * C + c];
                 return r;
               }});
  v.push_back({"pad h by 1 and 1, w by 2 and 0 with 0.5", {s}, {},
               layer(DYNAMIC_LAYER_PAD, kFp32, record<pad_param_t>([](auto &r) {
                   r.pad_value = 0.5f; r.pads[2][0] = 1; r.pads[2][1] = 1; r.pads[3][0] = 2;
                 }),
                     {in_id(0), 9, in_local(0), kOutLocal}),
               {N, C, H + 2, W + 2}, [=](const std::vector<Tensor> &in, const std::vector<Tensor> &) {
                 const At o{C, H + 2, W + 2};
                 Tensor r(N * C * (H + 2) * (W + 2), 0.5f);
                 for (uint32_t n = 0; n < N; n++)
                   for (uint32_t c = 0; c < C; c++)
                     for (uint32_t y = 0; y < H; y++)
                       for (uint32_t x = 0; x < W; x++) r[o(n, c, y + 1, x + 2)] = in[0][at(n, c, y, x)];
                 return r;
               }});
  v.push_back({"tile h by 2 and w by 3 from the record", {{N, C, 2, 3}}, {},
               layer(DYNAMIC_LAYER_TILE, kFp32,
                     record<tile_param_t>([](auto &r) {
                       r.multiples_in_record = 1; r.bottom_dims = 4; r.multiples[0] = 1; r.multiples[1] = 1;
                       r.multiples[2] = 2; r.multiples[3] = 3;
                     }),
                     {in_id(0), 9, in_local(0), kOutLocal, 0}),
               {N, C, 4, 9}, [=](const std::vector<Tensor> &in, const std::vector<Tensor> &) {
                 const At i{C, 2, 3}, o{C, 4, 9};
                 Tensor r(N * C * 36);
                 for (uint32_t n = 0; n < N; n++)
                   for (uint32_t c = 0; c < C; c++)
                     for (uint32_t y = 0; y < 4; y++)
                       for (uint32_t x = 0; x < 9; x++) r[o(n, c, y, x)] = in[0][i(n, c, y % 2, x % 3)];
                 return r;
               }});
  v.push_back({"full reduce: sum over w, dims kept", {s}, {},
               layer(DYNAMIC_LAYER_REDUCE_FULL, kFp32, record<reduce_full_param_t>([](auto &r) {
                   r.keep_dims = 1; r.axis_num = 1; r.method = 1; r.axis_list[0] = 3;
                 }),
                     {in_id(0), in_local(0), 9, kOutLocal}),
               {N, C, H, 1}, [=](const std::vector<Tensor> &in, const std::vector<Tensor> &) {
                 Tensor r(N * C * H, 0.0f);
                 for (uint32_t n = 0; n < N; n++)
                   for (uint32_t c = 0; c < C; c++)
                     for (uint32_t y = 0; y < H; y++)
                       for (uint32_t x = 0; x < W; x++) r[(n * C + c) * H + y] += in[0][at(n, c, y, x)];
                 return r;
               }});
  v.back().row_slice = 2;
  v.push_back({"strided slice: rows from 1 by 2, columns by 2", {{N, C, 6, W}}, {},
               layer(DYNAMIC_LAYER_STRIDE_SLICE, kFp32,
                     record<stride_slice_param_t>([&](auto &r) {
                       r.begin[2] = 1; r.end[0] = N; r.end[1] = C; r.end[2] = 6; r.end[3] = W; r.stride[0] = 1;
                       r.stride[1] = 1; r.stride[2] = 2; r.stride[3] = 2; r.shape_size = 4;
                     }),
                     {in_id(0), in_local(0), 9, kOutLocal}),
               {N, C, 3, 3}, [=](const std::vector<Tensor> &in, const std::vector<Tensor> &) {
                 const At i{C, 6, W}, o{C, 3, 3};
                 Tensor r(N * C * 9);
                 for (uint32_t n = 0; n < N; n++)
                   for (uint32_t c = 0; c < C; c++)
                     for (uint32_t y = 0; y < 3; y++)
                       for (uint32_t x = 0; x < 3; x++) r[o(n, c, y, x)] = in[0][i(n, c, 1 + 2 * y, 2 * x)];
                 return r;
               }});
  v.back().row_slice = 3;  // from row 1 by 2: slices of an odd count of rows keep the step
  v.push_back({"activation: absolute value (no buffer word)", {s}, {},
               layer(DYNAMIC_LAYER_ACTIVE, kFp32, record<active_param_t>([](auto &r) {
                   r.active_type = 8;
                 }), {in_id(0) << 16 | 9, in_local(0), kOutLocal}),
               s, [](const std::vector<Tensor> &in, const std::vector<Tensor> &) {
                 return map_each(in[0], [](float x) { return x < 0 ? -x : x; });
               }});
  v.back().row_slice = 2;
  v.push_back({"PReLU with one shared slope", {s}, {},
               layer(DYNAMIC_LAYER_PRELU, kFp32, record<prelu_param_t>([](auto &r) {
                   r.shared_slope = rec_f32_bits(0.25f); r.channel_shared = 1;
                 }),
                     {in_id(0) << 16 | 9, in_local(0), kOutLocal, kBufLocal}),
               s, [](const std::vector<Tensor> &in, const std::vector<Tensor> &) {
                 return map_each(in[0], [](float x) { return x > 0 ? x : 0.25f * x; });
               }});
  v.back().row_slice = 2;
  v.push_back({"eltwise: weighted sum of two inputs", {s, s}, {},
               layer(DYNAMIC_LAYER_ELTWISE, kFp32, record<eltwise_param_t>([](auto &r) { r.op = 1; r.input_num = 2; }),
                     {in_id(0), bits_of(2.0f), in_local(0), in_id(1), bits_of(0.5f), in_local(1), 9, kOutLocal}),
               s, [](const std::vector<Tensor> &in, const std::vector<Tensor> &) {
                 Tensor r(in[0].size());
                 for (size_t i = 0; i < r.size(); i++) r[i] = 2.0f * in[0][i] + 0.5f * in[1][i];
                 return r;
               }});
  v.back().row_slice = 2;
  v.push_back({"scale along c with a bias", {s}, {{0.5f, -2.0f, 4.0f}, {1.0f, 0.25f, -3.0f}},
               layer(DYNAMIC_LAYER_SCALE, kFp32, record<scale_param_t>([](auto &r) {
                   r.shape_axis = 1; r.shape_axis_num = 4; r.scale_flag = 1;
                 }),
                     {in_id(0) << 16 | 9, in_local(0), coeff_local(0), coeff_local(1), kOutLocal}),
               s, [=](const std::vector<Tensor> &in, const std::vector<Tensor> &k) {
                 Tensor r(in[0].size());
                 for (size_t i = 0; i < r.size(); i++) {
                   const uint32_t c = uint32_t(i / (H * W)) % C;
                   r[i] = in[0][i] * k[0][c] + k[1][c];
                 }
                 return r;
               }});
  v.back().row_slice = 2;
  v.push_back({"batch normalisation with prepared addend and factor", {s}, {{1.0f, -0.5f, 2.0f}, {0.5f, 2.0f, -1.0f}},
               layer(DYNAMIC_LAYER_BATCHNORM, kFp32, record<batchnorm_param_t>(),
                     {in_id(0) << 16 | 9, in_local(0), coeff_local(0), coeff_local(1), kOutLocal}),
               s, [=](const std::vector<Tensor> &in, const std::vector<Tensor> &k) {
                 Tensor r(in[0].size());
                 for (size_t i = 0; i < r.size(); i++) {
                   const uint32_t c = uint32_t(i / (H * W)) % C;
                   r[i] = (in[0][i] + k[0][c]) * k[1][c];
                 }
                 return r;
               }});
  v.back().row_slice = 2;
  v.push_back({"select between two constants", {s}, {},
               layer(DYNAMIC_LAYER_SELECT, kFp32, record<select_param_t>([](auto &r) {
                   r.then_scalar = rec_f32_bits(1.0f); r.else_scalar = rec_f32_bits(-1.0f); r.then_is_scalar = 1;
                   r.else_is_scalar = 1;
                 }),
                     {in_id(0), in_local(0), 9, kOutLocal}),
               s, [](const std::vector<Tensor> &in, const std::vector<Tensor> &) {
                 return map_each(in[0], [](float x) { return x != 0.0f ? 1.0f : -1.0f; });
               }});
  v.back().row_slice = 2;
  // Concatenation along c: the second input sits from the lane where its
  // first channel lands in the output.
  v.push_back({"concat along c", {{N, 2, H, W}, {N, 3, H, W}}, {},
               layer(DYNAMIC_LAYER_CONCAT, kFp32, record<concat_local_param_t>([&](auto &r) {
                   r.c = 5; r.h = H; r.w = W;
                 }),
                     {9u << 16 | 2, in_id(1) << 16 | in_id(0), in_local(0), in_local(1) | 2u << 19, kOutLocal}),
               {N, 5, H, W}, [=](const std::vector<Tensor> &in, const std::vector<Tensor> &) {
                 const At a{2, H, W}, b{3, H, W}, o{5, H, W};
                 Tensor r(N * 5 * H * W);
                 for (uint32_t n = 0; n < N; n++)
                   for (uint32_t c = 0; c < 5; c++)
                     for (uint32_t y = 0; y < H; y++)
                       for (uint32_t x = 0; x < W; x++)
                         r[o(n, c, y, x)] = c < 2 ? in[0][a(n, c, y, x)] : in[1][b(n, c - 2, y, x)];
                 return r;
               },
               {0, 2}});
  v.back().row_slice = 2;
  // The reorg of the detection networks: the item read flat over the input's
  // extents and rewritten as c*s*s channels of h/s x w/s (the kernel's own
  // definition, as tests/ref has it).
  const uint32_t RN = N > 2 ? N : 1;  // one item in the group of one slice
  v.push_back({"reorg by 2 of 64 channels", {{RN, 64, 8, 8}}, {},
               layer(DYNAMIC_LAYER_REORG, kFp32, record<reorg_param_t>([](auto &r) {
                   r.stride = 2;
                 }), {in_id(0) << 16 | 9, in_local(0), kOutLocal, kBufLocal}),
               {RN, 256, 4, 4}, [=](const std::vector<Tensor> &in, const std::vector<Tensor> &) {
                 const size_t items = 64 * 8 * 8;
                 Tensor r(RN * items);
                 for (uint32_t n = 0; n < RN; n++) {
                   ref::arrange::W4 item(1, 64, 8, 8);
                   std::memcpy(item.v.data(), in[0].data() + n * items, items * 4);
                   const ref::arrange::W4 o = ref::arrange::flat_reorg(item, 2);
                   std::memcpy(r.data() + n * items, o.v.data(), items * 4);
                 }
                 return r;
               }});
  v.back().batch_slice = 1;  // see ReorgOfASliceOfSeveralItems
  LayerCase to_int8{"float to signed 8-bit, rounding half away from zero", {{5, C, 2, 3}}, {},
                    layer(DYNAMIC_LAYER_DTYPE_CONVERT, kFp32, record<dtype_convert_param_t>([](auto &r) {
                        r.from_type = 0; r.to_type = 2;
                      }),
                          {in_id(0), in_local(0), 9, kOutLocal, kBufLocal}),
                    {5, C, 2, 3}, [](const std::vector<Tensor> &in, const std::vector<Tensor> &) {
                      return map_each(in[0], [](float x) {
                        const float r = x < 0 ? -std::floor(-x + 0.5f) : std::floor(x + 0.5f);
                        return r < -128 ? -128.0f : r > 127 ? 127.0f : r;
                      });
                    }};
  to_int8.int8_out = true;
  to_int8.row_slice = 1;
  v.push_back(to_int8);
  return v;
}

// Runs each case as a local group: the loads, the layer, and the store of its
// output (or, in several slices, of a later identity layer's output: x * 1,
// or bytes times 1 shifted by 0).
void run_layer_cases(const std::vector<LayerCase> &cases) {
  for_each_api_card({kApiCards[0], kApiCards[3]}, [&](host::Card &card) {
    for (const LayerCase &c : cases) {
      SCOPED_TRACE(c.what);
      Group g;
      std::vector<uint32_t> ids;
      std::vector<Tensor> ins;
      RunMessage m;
      TimeStep loads;
      for (uint32_t i = 0; i < c.inputs.size(); i++) {
        ids.push_back(in_id(i));
        ins.push_back(ramp(count_of(c.inputs[i]), 0.25f, -3.0f - float(i)));
        card.write(kIn + 0x10000 * i, ins.back().data(), ins.back().size() * 4);
        m.inputs.push_back(IoInput{kIn + 0x10000 * i, 0, kFp32, c.inputs[i], 0});
        const uint32_t lane = i < c.lanes.size() ? c.lanes[i] : 0;
        if (lane == 0)
          loads.moves.push_back({0, move(LD_INPUT_NEURON, ld_input(in_local(i), in_id(i), kFp32))});
        else  // a net input loaded as an intermediate tensor, at its start lane
          loads.moves.push_back({0, move(LD_ITM_NEURON, ld_itm(0, in_local(i), in_id(i), lane, in_id(i), kFp32))});
      }
      for (uint32_t k = 0; k < c.coeffs.size(); k++) {
        card.write(kCoeff + 0x100 * k, c.coeffs[k].data(), c.coeffs[k].size() * 4);
        loads.moves.push_back({0, move(LD_COEFF, record<ld_coeff_rec_t>([&](auto &r) {
            r.offset = 0x100 * k; r.local_addr = coeff_local(k); r.C = uint32_t(c.coeffs[k].size()); r.N = 1u; r.W = 1;
            r.H = 1u; r.once = 1; r.shape_mode = 2;
          }).resized(28))});
      }
      g.n_slice = c.n_slice != 0 ? c.n_slice : c.inputs[0][0];
      if (c.rows != 0)
        for (uint32_t id : ids) g.slices.push_back(SliceRecord{id, c.rows, 1, 1, 0, 0, 1});
      else
        g.inputs = ids;
      const uint32_t out_size = c.int8_out ? 2 : kFp32;
      const bool sliced = c.n_slice != 0 || c.rows != 0;
      const uint32_t out_id = sliced ? kReadId : 9;
      g.steps = {loads, {{{0, c.layer}}, {}}};
      if (sliced)
        g.steps.push_back(
            {{{0, c.int8_out ? layer(DYNAMIC_LAYER_MULSHIFT, out_size, record<mulshift_param_t>([](auto &r) {
                r.multiplier = 1; r.fix8b_opt[0] = 1; r.fix8b_opt[1] = 1;
              }),
                                     {9u << 16 | kReadId, kOutLocal, kReadLocal})
                             : layer(DYNAMIC_LAYER_CONST_BINARY, kFp32, const_binary(1.0f, 2), {9, kOutLocal, kReadId, kReadLocal})}},
             {}});
      g.steps.push_back({{}, {{0, move(ST_OUTPUT_NEURON, st_output(sliced ? kReadLocal : kOutLocal, out_id, out_size))}}});
      const Words desc = description(ids, {out_id}, {g});
      card.write(kDesc, desc.raw().data(), desc.raw().size());
      use_one_output_run(m, desc);
      auto a = card.send(111, run_payload(m));
      ASSERT_TRUE(AnswerOk(card, a));
      const Tensor want = c.ref(ins, c.coeffs);
      if (c.int8_out) {
        const std::vector<uint8_t> got = card.read(kOut, want.size());
        Tensor as_values(got.size());
        for (size_t i = 0; i < got.size(); i++) as_values[i] = float(int8_t(got[i]));
        EXPECT_EQ(as_values, want);
      } else {
        const Tensor got = as_floats(card.read(kOut, want.size() * 4));
        for (size_t i = 0; i < want.size(); i++)
          if (got[i] != want[i]) {
            ADD_FAILURE() << "first difference at element " << i << " of " << want.size() << ": " << got[i]
                          << ", want " << want[i];
            break;
          }
      }
      std::vector<uint32_t> shape_rec = {uint32_t(c.out_shape.size())};
      shape_rec.insert(shape_rec.end(), c.out_shape.begin(), c.out_shape.end());
      EXPECT_EQ(values_of<uint32_t>(card.read(kShapes, 4 * shape_rec.size())), shape_rec);
    }
  });
}

TEST(FullnetApi, LocalLayersAgainstTheirReferences) { run_layer_cases(layer_cases()); }

TEST(FullnetApi, ReorgOfASliceOfSeveralItems) {
  // The reorg of five items in one slice: each item as the reorg of one.
  std::vector<LayerCase> cases;
  for (LayerCase c : layer_cases(5))
    if (c.what.rfind("reorg", 0) == 0) cases.push_back(c);
  ASSERT_EQ(cases.size(), 1u);
  run_layer_cases(cases);
}

TEST(FullnetApi, LocalLayersInSeveralSlicesAgainstTheirReferences) {
  // Every case of the table in batch slices of 5 items (2 each, the reorg 1),
  // and those that can be cut along h in slices of rows, each read by a
  // later layer.
  std::vector<LayerCase> cases;
  for (LayerCase c : layer_cases(5)) {
    c.n_slice = c.batch_slice;
    c.what += ", slices of " + std::to_string(c.n_slice) + " items read by a later layer";
    cases.push_back(c);
  }
  for (LayerCase c : layer_cases())
    if (c.row_slice != 0) {
      c.rows = c.row_slice;
      c.what += ", slices of " + std::to_string(c.rows) + " rows read by a later layer";
      cases.push_back(c);
    }
  run_layer_cases(cases);
}

// ---- Bad descriptions ----

// The console since `from` shows the assertion in `function` with `condition`,
// after the log line `logged` when one is given.
::testing::AssertionResult failed_on(const std::string &console, size_t from, const std::string &function,
                                     const std::string &condition, const std::string &logged = "") {
  const std::string text = console.substr(from);
  const std::regex re("ASSERT(_FS)? firmware/[^:]*: " + function + ": [0-9]+: " +
                      std::regex_replace(condition, std::regex(R"([\\^$.|?*+()\[\]{}])"), R"(\$&)") + "\n");
  std::smatch m;
  if (!std::regex_search(text, m, re))
    return ::testing::AssertionFailure() << "no assertion " << function << ": " << condition << " in:\n" << text;
  if (!logged.empty()) {
    const size_t at = text.find(logged);
    if (at == std::string::npos || at > size_t(m.position()))
      return ::testing::AssertionFailure() << "no log line \"" << logged << "\" before the assertion in:\n" << text;
  }
  return ::testing::AssertionSuccess();
}

struct BadCase {
  const char *what;
  Words desc;
  const char *function, *condition, *logged;
};

std::vector<BadCase> bad_descriptions() {
  const Group good = const_binary_group(4, 3);
  std::vector<BadCase> cases;
  const Words whole = description({1}, {2}, {good});
  Words cut;
  cut.bytes(std::vector<uint8_t>(whole.raw().begin(), whole.raw().end() - 8));
  cases.push_back({"stream cut inside the last record", cut, "take_bytes", "bytes <= ctx->end - ctx->cur", ""});
  Words header_only;
  header_only.bytes(std::vector<uint8_t>(whole.raw().begin(), whole.raw().begin() + 20));
  cases.push_back({"stream cut inside the group header", header_only, "take_bytes", "bytes <= ctx->end - ctx->cur", ""});
  for (uint32_t type : {3u, 200u}) {
    Group g = good;
    g.steps[1].layers[0].words = layer(type, kFp32, Record(), std::vector<uint32_t>{});
    cases.push_back({type == 3 ? "local layer type without a local controller" : "local layer type out of range",
                     description({1}, {2}, {g}), "fw_local_only_layer_call", "0",
                     type == 3 ? "local layer_func for layer_type=3 should not be NULL!"
                               : "local layer_func for layer_type=200 should not be NULL!"});
  }
  for (uint32_t type : {4u, 5000u}) {
    Group g;
    g.global = true;
    g.inputs = {1};
    g.global_layer = layer(type, kFp32, Record(), std::vector<uint32_t>{});
    cases.push_back({type == 4 ? "global layer type without a controller" : "global layer type out of range",
                     description({1}, {2}, {g}), "fw_call_global_layer", "0",
                     type == 4 ? "global layer_func for layer_type=4 should not be NULL!"
                               : "global layer_func for layer_type=5000 should not be NULL!"});
  }
  for (uint32_t type : {12u, 99u}) {
    Group g = good;
    g.steps[2].moves[0].words = Words().word(type).word(0);
    cases.push_back({type == 12 ? "move type past the table" : "move type far out of range",
                     description({1}, {2}, {g}), "fw_tensor_gdma_call", "0",
                     type == 12 ? "Unknown gdma operation in dynamic compiler, 12." : "Unknown gdma operation in dynamic compiler, 99."});
  }
  {
    Group g = good;
    Record r = const_binary(1.5f, 2).resized(28);  // 28 bytes: past the 24-byte record
    g.steps[1].layers[0].words = layer(DYNAMIC_LAYER_CONST_BINARY, kFp32, r, {1, kLocalIn, 2, kLocalOut});
    cases.push_back({"layer record longer than its type's", description({1}, {2}, {g}), "dynamic_context_read_record",
                     "length <= size", ""});
    Group m = good;
    m.steps[2].moves[0].words = move(LD_INPUT_NEURON, ld_input(kLocalIn, 1, kFp32).resized(28));
    cases.push_back({"move record longer than its type's", description({1}, {2}, {m}), "dynamic_context_read_record",
                     "length <= size", ""});
  }
  {
    Group g = good;
    g.stage_num = 0;
    cases.push_back({"zero stages", description({1}, {2}, {g}), "local_group_geometry", "ctx->stage_num > 0", ""});
    Group n = good;
    n.n_slice = 0;
    cases.push_back({"zero items per slice", description({1}, {2}, {n}), "local_group_geometry", "ctx->n_slice > 0", ""});
    Group h = pool_group(true, 16);
    h.slices[0].stride = 0;
    cases.push_back({"h slices with stride 0", description({1}, {2}, {h}), "dynamic_group_geometry_of", "a > 0", ""});
    // Windows of fewer rows than the layers' window compute no output row.
    Group r = pool_group(true, 16);
    r.slices[0].window_rows = 2;
    r.slices[0].stride = 2;
    cases.push_back({"h slices narrower than their window", description({1}, {2}, {r}), "dynamic_group_geometry_of",
                     "R >= b", ""});
    Group st = good;
    st.steps[0].moves[0].stage = 3;
    cases.push_back({"stage past the pipeline", description({1}, {2}, {st}), "read_stage",
                     "*stage < ctx->stage_num", ""});
  }
  {
    Group g = good;
    g.steps[2].moves[0].words = move(LD_INPUT_NEURON, ld_input(kLocalIn, 9, kFp32));
    cases.push_back({"load of an id that is no net input", description({1}, {2}, {g}), "dynamic_context_get_input_addr",
                     "0", "Cannot find the input tensor id 9"});
    Group i = good;
    i.inputs = {9};
    cases.push_back({"group input not in the tensor table", description({1}, {2}, {i}),
                     "tensor_find_info_named", "0", "dynamic_context_tensor_find_info: cannot find global info for tensor_id=9"});
    Group l = good;
    l.steps[1].layers[0].words = layer(DYNAMIC_LAYER_CONST_BINARY, kFp32, const_binary(1.5f, 2), {7, kLocalIn, 2, kLocalOut});
    cases.push_back({"layer input never loaded", description({1}, {2}, {l}), "local_tensor_node_find", "0",
                     "cannot find local tensor node, tensor_id=7"});
  }
  {
    // Records whose values would index or copy out of bounds.
    Group r = good;
    r.steps[1].layers[0].words = layer(DYNAMIC_LAYER_REDUCE_FULL, kFp32, record<reduce_full_param_t>([](auto &r) {
        r.keep_dims = 1; r.axis_num = 1; r.axis_list[0] = 5;
      }),
                                       {1, kLocalIn, 2, kLocalOut});
    cases.push_back({"reduce axis past the slice", description({1}, {2}, {r}), "dynamic_reduce_full_layer_ctrl",
                     "axis < 4", ""});
    Group e = good;
    e.steps[1].layers[0].words = layer(DYNAMIC_LAYER_ELTWISE, kFp32, record<eltwise_param_t>([](auto &r) {
        r.op = 0; r.input_num = 11;
      }), std::vector<uint32_t>{});
    cases.push_back({"eltwise of eleven inputs", description({1}, {2}, {e}), "dynamic_eltwise_layer_ctrl",
                     "k > 0 && k <= 10", ""});
    Group l = good;
    l.steps[2].moves.push_back({0, move(LD_G2L2, record<ld_g2l2_rec_t>([](auto &r) {
        r.l2_offset = 0x3ff000; r.id = 1; r.base_selector = 1; r.byte_count = 0x2000;
      }).resized(24))});
    cases.push_back({"copy into L2 SRAM past its end", description({1}, {2}, {l}), "dynamic_load_g2l2_ctrl",
                     "l2_offset < L2_SRAM_SIZE && count <= L2_SRAM_SIZE - l2_offset", ""});
  }
  {
    // A stage word whose byte count disagrees with its item: the load's
    // (stage 0, 4 + 4 + 24 bytes; it runs in the first iteration) says 36.
    std::vector<uint32_t> words = description({1}, {2}, {good}).words();
    for (size_t i = 0; i + 2 < words.size(); i++)
      if (words[i] == 32u && words[i + 1] == LD_INPUT_NEURON && words[i + 2] == 24u) {
        words[i] = 36u;
        break;
      }
    Words bad;
    for (uint32_t x : words) bad.word(x);
    cases.push_back({"stage word byte count off by one word", bad, "check_framing",
                     "ctx->cur - item_start == skip_bytes", ""});
  }
  return cases;
}

TEST(FullnetApi, BadDescriptionsAnswer1009AndTheCardServesOn) {
  const std::vector<uint32_t> shape = {10, 3, 4, 5};
  const std::vector<float> in = ramp(10 * 3 * 4 * 5);
  std::vector<float> want(in.size());
  for (size_t i = 0; i < in.size(); i++) want[i] = in[i] * 1.5f;
  for (uint64_t seed : {1ull, 3ull}) {
    auto card = deferred_card(Backend::Native, seed);
    card->write(kIn, in.data(), in.size() * 4);
    for (const BadCase &c : bad_descriptions()) {
      SCOPED_TRACE(std::string(c.what) + ", seed " + std::to_string(seed));
      const size_t from = card->console().size();
      auto a = run(*card, c.desc, shape);
      ASSERT_TRUE(AnswerOk(*card, a, 1009u));
      EXPECT_TRUE(failed_on(card->console(), from, c.function, c.condition, c.logged));
    }
    auto good = run(*card, description({1}, {2}, {const_binary_group(4, 3)}), shape);
    ASSERT_TRUE(AnswerOk(*card, good));
    EXPECT_EQ(as_floats(card->read(kOut, want.size() * 4)), want);
  }
}

// A global group converting net input 1 (8-bit) into net output 2 (float):
// the converted copy is four times the input's bytes.
Words int8_to_float_net() {
  const Words refs = Words().append(net_io_ref(1)).append(net_io_ref(2));
  const Record to_float = record<dtype_convert_param_t>([](auto &r) { r.from_type = 2; r.to_type = 0; });
  return description({1}, {2}, {global_group({1}, {}, layer(DYNAMIC_LAYER_DTYPE_CONVERT, 2, to_float, refs))});
}

TEST(FullnetApi, BadMessagesAnswer1009) {
  const Words desc = description({1}, {2}, {const_binary_group(4, 3)});
  RunMessage m;
  m.description_addr = kDesc;
  m.description_words = uint32_t((desc.size_bytes() + 3) / 4);
  m.inputs.push_back(IoInput{kIn, 0, kFp32, {10, 3, 4, 5}, 0});
  m.outputs.push_back(IoOutput{kOut, 0, 0});
  m.return_shape = 1;
  m.shape_addr = kShapes;
  struct Case {
    const char *what;
    std::vector<uint32_t> payload;
    const char *function, *condition;
    Words net = {};           // the description at kDesc (the const-binary group when empty)
    size_t issued = 0;        // commands the message issues (1: the description's copy)
  };
  std::vector<Case> cases;
  RunMessage big = m;
  big.description_words = 0x20001;
  cases.push_back({"description one word past 512 KB", run_payload(big), "zv_api_dynamic_fullnet",
                   "(u64)rec.compiled_ir_length * sizeof(u32) <= DYNAMIC_IR_MAX_BYTES"});
  big.description_words = 0x40000001;  // 4 bytes when multiplied in 32 bits
  cases.push_back({"description length wrapping in 32 bits", run_payload(big), "zv_api_dynamic_fullnet",
                   "(u64)rec.compiled_ir_length * sizeof(u32) <= DYNAMIC_IR_MAX_BYTES"});
  RunMessage dims = m;
  dims.inputs[0].shape.assign(9, 1);
  cases.push_back({"input of 9 dims", run_payload(dims), "zv_api_dynamic_fullnet", "in->dims <= DYNAMIC_MAX_DIMS"});
  std::vector<uint32_t> short_payload = run_payload(m);
  short_payload.resize(short_payload.size() - 3);
  cases.push_back({"payload ending inside the trailer", short_payload, "take", "bytes <= r->size - r->at"});
  std::vector<uint32_t> many_inputs = run_payload(m);
  many_inputs[3] = 1000;  // input count past what the payload holds
  cases.push_back({"input count past the payload", many_inputs, "require_entries",
                   "(u64)count * bytes <= r->size - r->at"});
  RunMessage outs = m;
  outs.outputs.assign(103, IoOutput{kOut, 0, 0});
  cases.push_back({"103 shape records past their 4 KB", run_payload(outs), "zv_api_dynamic_fullnet",
                   "output_num * sizeof(dynamic_output_shape_t) <= DYNAMIC_SHAPE_OUT_BYTES"});
  // Tensors and copies past the end of device memory, or with extents whose
  // product wraps 64 bits.
  {
    RunMessage wrap = m;
    wrap.inputs[0].shape = {1, 0x10000, 0x10000, 0x10000, 0x10000};  // 2^64 floats an item
    cases.push_back({"input whose item count wraps 64 bits to 0", run_payload(wrap), "check_dynamic_tensors",
                     "api_global_fits(inputs[i].addr, api_dense(elem, items, (i64)per_item))"});
    RunMessage wrap4n = m;
    wrap4n.has_4n_addr = true;
    wrap4n.inputs[0] = IoInput{kIn, kIn + 0x100000, 2, {4, 0x10000, 0x10000, 0x10000, 0x10000}, 0};
    cases.push_back({"4N input whose item count wraps 64 bits to 0", run_payload(wrap4n), "check_dynamic_tensors",
                     "n <= 0x7fffffffu && per_item <= 0x7fffffffu / 4"});
    const Words to_float = int8_to_float_net();
    RunMessage huge = m;
    huge.description_words = uint32_t((to_float.size_bytes() + 3) / 4);
    huge.inputs[0] = IoInput{kIn, 0, 2, {0x7fffffff, 7}, 0};  // 15 GB: inside device memory
    cases.push_back({"8-bit input of 0x7fffffff x 7 converted into a float copy of 60 GB", run_payload(huge),
                     "ctrl_check_output", "bytes <= 0 || api_global_fits(addr, api_dense(1, bytes))", to_float, 1});
    huge.inputs[0].shape = {0x7ffffffc, 7};  // a batch of whole 4N groups: the conversion's loops start
    cases.push_back({"8-bit input of 0x7ffffffc x 7 converted into a float copy of 60 GB", run_payload(huge),
                     "ctrl_check_output", "bytes <= 0 || api_global_fits(addr, api_dense(1, bytes))", to_float, 1});
    RunMessage tail = huge;
    tail.inputs[0].shape = {4, 8};
    tail.outputs[0].addr = GLOBAL_MEM_END_ADDR - 124;  // 128 bytes of floats
    cases.push_back({"float copy of 4 x 8 bytes ending 4 bytes past the end", run_payload(tail),
                     "ctrl_check_output", "bytes <= 0 || api_global_fits(addr, api_dense(1, bytes))", to_float, 1});
    // Float layers of the same input (4 x 8 floats, 128 bytes) whose output
    // ends 4 bytes past the end.
    const Words refs = Words().append(net_io_ref(1)).append(net_io_ref(2));
    const Words scaled = description({1}, {2}, {global_group({1}, {}, layer(DYNAMIC_LAYER_CONST_BINARY, kFp32,
                                                                             const_binary(1.5f, 2), refs))});
    const Words reshaped = description(
        {1}, {2},
        {global_group({1}, {}, layer(DYNAMIC_LAYER_RESHAPE, kFp32, record<reshape_param_t>([](auto &r) {
            r.shape_num = 1; r.shape_spec[0] = -1; r.ref_id = -1;
          }), refs))});
    RunMessage floats = tail;
    floats.inputs[0].dtype = kFp32;
    for (const Words *net : {&scaled, &reshaped}) {
      floats.description_words = uint32_t((net->size_bytes() + 3) / 4);
      if (net == &scaled)
        cases.push_back({"constant times 4 x 8 floats ending 4 bytes past the end", run_payload(floats),
                         "ctrl_check_output", "bytes <= 0 || api_global_fits(addr, api_dense(1, bytes))", *net, 1});
      else
        cases.push_back({"reshape copying 4 x 8 floats to 4 bytes past the end", run_payload(floats),
                         "ctrl_check_output", "bytes <= 0 || api_global_fits(addr, api_dense(1, bytes))", *net, 1});
    }
  }
  for_each_api_card([&](host::Card &card) {
    for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      const Words &net = c.net.size_bytes() > 0 ? c.net : desc;
      card.write(kDesc, net.raw().data(), net.raw().size());
      const size_t from = card.console().size(), before = issued_commands(card);
      ASSERT_TRUE(AnswerOk(card, card.send(111, c.payload), 1009u));
      EXPECT_TRUE(failed_on(card.console(), from, c.function, c.condition));
      EXPECT_EQ(issued_commands(card) - before, c.issued);
    }
  });
}

TEST(FullnetApi, TensorsEndingAtTheEndOfDeviceMemoryRun) {
  // An 8-bit input of 4 x 8 (32 bytes, 4N) converted into 128 bytes of
  // floats: the input or the float copy ends exactly where device memory
  // ends. Every item of an element holds the same byte, so the float copy
  // is known whatever the batch layout.
  constexpr uint64_t kEnd = GLOBAL_MEM_END_ADDR;
  std::vector<int8_t> in(32);
  std::vector<float> want(32);
  for (uint32_t e = 0; e < 8; e++)
    for (uint32_t n = 0; n < 4; n++) {
      in[e * 4 + n] = int8_t(-100 + 27 * int(e));
      want[n * 8 + e] = float(-100 + 27 * int(e));
    }
  struct Case {
    const char *what;
    uint64_t in, out;
  };
  const Case cases[] = {{"the input at the end", kEnd - 32, kOut}, {"the float copy at the end", kIn, kEnd - 128}};
  const Words net = int8_to_float_net();
  for_each_api_card([&](host::Card &card) {
    card.write(kDesc, net.raw().data(), net.raw().size());
    for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      card.write(c.in, in.data(), in.size());
      RunMessage m;
      m.description_addr = kDesc;
      m.description_words = uint32_t((net.size_bytes() + 3) / 4);
      m.inputs.push_back(IoInput{c.in, 0, 2, {4, 8}, 0});
      m.outputs.push_back(IoOutput{c.out, 0, 0});
      m.return_shape = 1;
      use_card_areas(m);
      ASSERT_TRUE(AnswerOk(card, card.send(111, run_payload(m))));
      EXPECT_EQ(get<float>(card, c.out, want.size()), want);
      EXPECT_EQ(values_of<uint32_t>(card.read(kShapes, 12)), (std::vector<uint32_t>{2, 4, 8}));
    }
    // A float layer's output ending at the end.
    const std::vector<float> x = ramp(32);
    card.write(kIn, x.data(), x.size() * 4);
    const Words refs = Words().append(net_io_ref(1)).append(net_io_ref(2));
    const Words scaled = description(
        {1}, {2}, {global_group({1}, {}, layer(DYNAMIC_LAYER_CONST_BINARY, kFp32, const_binary(1.5f, 2), refs))});
    card.write(kDesc, scaled.raw().data(), scaled.raw().size());
    RunMessage m;
    m.description_addr = kDesc;
    m.description_words = uint32_t((scaled.size_bytes() + 3) / 4);
    m.inputs.push_back(IoInput{kIn, 0, kFp32, {4, 8}, 0});
    m.outputs.push_back(IoOutput{kEnd - 128, 0, 0});
    use_card_areas(m);
    ASSERT_TRUE(AnswerOk(card, card.send(111, run_payload(m))));
    std::vector<float> scaled_want(x.size());
    for (size_t i = 0; i < x.size(); i++) scaled_want[i] = x[i] * 1.5f;
    EXPECT_EQ(get<float>(card, kEnd - 128, x.size()), scaled_want);
  });
}

TEST(FullnetApi, HundredsOfFailedRunsLeaveTheHeapForAGoodOne) {
  // Each failed run has taken its context, tables, slot array and slice lists
  // from the 64 KB heap when it fails in the last group's store.
  const std::vector<uint32_t> shape = {10, 3, 4, 5};
  const std::vector<float> in = ramp(10 * 3 * 4 * 5);
  Group late = const_binary_group(4, 3);
  late.steps[0].moves[0].words = move(ST_OUTPUT_NEURON, st_output(kLocalOut, 5, kFp32));
  Group first = const_binary_group(10, 1);
  first.new_keys = {key(7, 1)};
  const Words bad = description({1}, {2}, {first, late});
  Card card;
  card.write(kIn, in.data(), in.size() * 4);
  for (int i = 0; i < 300; i++) {
    auto a = run(card, bad, shape);
    ASSERT_TRUE(AnswerOk(card, a, 1009u));
  }
  auto good = run(card, description({1}, {2}, {const_binary_group(4, 3)}), shape);
  ASSERT_TRUE(AnswerOk(card, good));
  std::vector<float> want(in.size());
  for (size_t i = 0; i < in.size(); i++) want[i] = in[i] * 1.5f;
  EXPECT_EQ(get<float>(card, kOut, want.size()), want);
}


// ---- API 110: replay of host-compiled command buffers ----

constexpr uint64_t kHostIn = 0x107000000ull, kHostOut = 0x107100000ull;
constexpr uint64_t kNetIn = 0x108000000ull, kNetMid = 0x108100000ull, kNetOut = 0x108200000ull;
constexpr uint64_t kBdBuf = 0x109000000ull, kGdmaBuf = 0x109100000ull;

uint32_t bits_of(float f) {
  uint32_t b;
  std::memcpy(&b, &f, 4);
  return b;
}

// One group of a compiled network, issued as a layer would issue it: load,
// result = input op constant on the tensor engine, store.
void const_op_group(uint64_t src, uint64_t dst, float constant, int op, cmd_id_node_t *node) {
  const dim4_t shape = {1, 2, 4, 8};
  tensor_align_move_gen_cmd(0, 0, src, 1, 2, 4, 8, GDMA_VALUE_FORMAT_FLOAT32, GDMA_VALUE_DIR_S2L, 0, node);
  nodechip_const_binary_local(0, &shape, bits_of(constant), 0x10000, op, 0, 0, 0, node);
  tensor_align_move_gen_cmd(0x10000, 0, dst, 1, 2, 4, 8, GDMA_VALUE_FORMAT_FLOAT32, GDMA_VALUE_DIR_L2S, 0, node);
}

// The buffer image of the descriptors an engine took: 128 bytes each.
std::vector<uint32_t> buffer_of(const std::deque<chip::CommandRecord> &log) {
  std::vector<uint32_t> words;
  for (const chip::CommandRecord &r : log) {
    std::vector<uint32_t> d = r.descriptor.words();
    d.resize(32, 0);
    words.insert(words.end(), d.begin(), d.end());
  }
  return words;
}

// Two groups as a host compiler writes them: each group's commands issued
// directly from an id restart and taken from the engines' logs (group 0: the
// network input x 1.5 into the middle tensor; group 1: the middle tensor - 4
// into the output), with the output of that direct run.
struct CompiledGroups {
  std::vector<uint32_t> bd[2], gdma[2];  // 32 words a command
  std::vector<float> in, direct_out;
  uint32_t bd_count(int g) const { return uint32_t(bd[g].size() / 32); }
  uint32_t gdma_count(int g) const { return uint32_t(gdma[g].size() / 32); }
};

// Made by the first call, which must come before any card of the test.
const CompiledGroups &compiled_groups() {
  static const CompiledGroups groups = [] {
    CompiledGroups c;
    c.in = ramp(64);
    c.direct_out.resize(64);
    FirmwareRig direct;
    direct.chip().device_memory().store(kNetIn, c.in.data(), c.in.size() * 4);
    const std::deque<chip::CommandRecord> &bd = direct.chip().engines.bd.commands();
    const std::deque<chip::CommandRecord> &gdma = direct.chip().engines.gdma.commands();
    EXPECT_TRUE(ran_clean(direct.run_layer([](cmd_id_node_t *n) { const_op_group(kNetIn, kNetMid, 1.5f, 2, n); })));
    const size_t bd0 = bd.size(), gdma0 = gdma.size();
    EXPECT_TRUE(ran_clean(direct.run_layer([](cmd_id_node_t *n) { const_op_group(kNetMid, kNetOut, -4.0f, 0, n); })));
    direct.chip().device_memory().load(kNetOut, c.direct_out.data(), c.direct_out.size() * 4);
    const std::vector<uint32_t> all_bd = buffer_of(bd), all_gdma = buffer_of(gdma);
    c.bd[0].assign(all_bd.begin(), all_bd.begin() + 32 * bd0);
    c.bd[1].assign(all_bd.begin() + 32 * bd0, all_bd.end());
    c.gdma[0].assign(all_gdma.begin(), all_gdma.begin() + 32 * gdma0);
    c.gdma[1].assign(all_gdma.begin() + 32 * gdma0, all_gdma.end());
    return c;
  }();
  return groups;
}

TEST(MultiFullnetApi, ReplaysBuffersAsTheCommandsIssuedDirectly) {
  const CompiledGroups &c = compiled_groups();
  const std::vector<float> &in = c.in, &want = c.direct_out;
  ASSERT_EQ(want[5], in[5] * 1.5f - 4.0f);
  const uint32_t bd_per_group = c.bd_count(0), gdma_per_group = c.gdma_count(0);
  ASSERT_EQ(c.bd_count(1), bd_per_group);
  ASSERT_EQ(c.gdma_count(1), gdma_per_group);
  std::vector<uint32_t> bd = c.bd[0], gdma = c.gdma[0];
  bd.insert(bd.end(), c.bd[1].begin(), c.bd[1].end());
  gdma.insert(gdma.end(), c.gdma[1].begin(), c.gdma[1].end());

  net::ReplayMessage m;
  m.inputs = {{kHostIn, kNetIn, 1, 64, 0, 0, 0}};
  m.outputs = {{kHostOut, kNetOut, 1, 64, 0, 0, 0}};
  m.bd_buffer = kBdBuf;
  m.gdma_buffer = kGdmaBuf;
  m.groups = {{bd_per_group, gdma_per_group}, {bd_per_group, gdma_per_group}};
  for_each_api_card([&](host::Card &card) {
    card.write(kHostIn, in.data(), in.size() * 4);
    card.write(kBdBuf, bd.data(), bd.size() * 4);
    card.write(kGdmaBuf, gdma.data(), gdma.size() * 4);
    ASSERT_TRUE(AnswerOk(card, card.send(110, replay_payload(m))));
    EXPECT_EQ(as_floats(card.read(kHostOut, 256)), want);
    EXPECT_EQ(card.chip().engines.bd.commands().size(), 2u * bd_per_group);
    EXPECT_EQ(card.chip().engines.gdma.commands().size(), 2u * gdma_per_group + 4)
        << "the buffers read in for their check, two copies and the buffers";
  });
}

TEST(MultiFullnetApi, StoreModeConversionsAroundTheRun) {
  // 8-bit data: a 1N host input becomes 4N on the network side; with no group,
  // the network's 4N data goes back to 1N, and a 1N network tensor to 4N.
  const uint32_t N = 5, L = 6;
  std::vector<uint8_t> in(N * L);
  for (size_t i = 0; i < in.size(); i++) in[i] = uint8_t(i * 7 + 1);
  net::ReplayMessage m;
  m.inputs = {{kHostIn, kNetIn, N, L, 2, 2, 0}};
  m.outputs = {{kHostOut, kNetIn, N, L, 3, 2, 0}, {kHostOut + 0x1000, kHostIn, N, L, 2, 0, 2}};
  m.bd_buffer = kBdBuf;
  m.gdma_buffer = kGdmaBuf;
  auto card = deferred_card(Backend::Native, 5);
  card->write(kHostIn, in.data(), in.size());
  auto a = card->send(110, replay_payload(m));
  ASSERT_TRUE(AnswerOk(*card, a));
  EXPECT_EQ(card->read(kHostOut, in.size()), in);
  // 4N: word e of item group g holds items 4g..4g+3 of element e, byte by byte.
  const std::vector<uint8_t> packed = card->read(kHostOut + 0x1000, 2 * L * 4);
  for (uint32_t g = 0; g < 2; g++)
    for (uint32_t e = 0; e < L; e++)
      for (uint32_t j = 0; j < 4 && 4 * g + j < N; j++)
        EXPECT_EQ(packed[(g * L + e) * 4 + j], in[(4 * g + j) * L + e]) << g << " " << e << " " << j;
}

// Store-mode pairs no copy or conversion serves are refused whole, before the
// inputs move or the buffers run: the host would otherwise read outputs
// nothing wrote.
TEST(MultiFullnetApi, StoreModePairsWithoutAConversionAreRefused) {
  struct Pair {
    const char *what;
    bool output;
    uint32_t type, net_mode, host_mode;
    const char *console;
  };
  const Pair pairs[] = {
      {"2N host input into a 1N network", false, 0, 0, 1, "from store mode 1 to 0\n"},
      {"2N host input into a 4N network", false, 2, 2, 1, "from store mode 1 to 2\n"},
      {"4N host input into a 1N network", false, 2, 0, 2, "from store mode 2 to 0\n"},
      {"host mode 3", false, 0, 0, 3, "from store mode 3 to 0\n"},
      {"4N network output into a 2N host tensor", true, 2, 2, 1, "from store mode 2 to 1\n"},
      {"1N network output into a 2N host tensor", true, 0, 0, 1, "from store mode 0 to 1\n"},
  };
  std::vector<RefusedCase> cases;
  for (const Pair &p : pairs) {
    net::ReplayMessage m;
    const net::BufferTensor good = {kHostIn, kNetIn, 1, 4, 0, 0, 0};
    const net::BufferTensor bad = {p.output ? kHostOut : kHostIn, p.output ? kNetOut : kNetIn, 1, 4, uint16_t(p.type),
                                   uint8_t(p.net_mode), uint8_t(p.host_mode)};
    m.inputs = {good};
    if (p.output) m.outputs = {bad};
    else m.inputs.push_back(bad);
    m.bd_buffer = kBdBuf, m.gdma_buffer = kGdmaBuf;
    cases.push_back({p.what, 110, replay_payload(m), p.console});
  }
  expect_refused_on_api_cards(cases);
}

TEST(MultiFullnetApi, BadBuffersAndCountsAnswer1009) {
  Card card;
  struct Case {
    const char *what;
    net::ReplayMessage m;
    const char *function, *condition;
  };
  std::vector<Case> cases;
  net::ReplayMessage aligned;
  aligned.bd_buffer = kBdBuf + 0x40, aligned.gdma_buffer = kGdmaBuf, aligned.groups = {{1, 0}};
  cases.push_back({"tensor-engine buffer not 128-byte aligned", aligned, "multi_fullnet_check",
                   "(bdc_cmd_offset & 0x7f) == 0x0"});
  net::ReplayMessage galigned;
  galigned.bd_buffer = kBdBuf + 0x40, galigned.gdma_buffer = kGdmaBuf + 4, galigned.groups = {{0, 1}};
  cases.push_back({"GDMA buffer not 128-byte aligned", galigned, "multi_fullnet_check",
                   "(gdma_cmd_offset & 0x7f) == 0x0"});
  net::ReplayMessage many;
  many.bd_buffer = kBdBuf, many.gdma_buffer = kGdmaBuf, many.groups = {{65536, 0}};
  cases.push_back({"a count past the 16-bit ids", many, "zv_api_multi_fullnet", "bd < 65536 && gdma < 65536"});
  net::ReplayMessage type;
  type.inputs = {{kHostIn, kNetIn, 1, 4, 9, 0, 0}};
  cases.push_back({"input of an unknown data type", type, "input_format", "0"});
  net::ReplayMessage mode;
  mode.inputs = {{kHostIn, kNetIn, 1, 4, 0, 1, 0}};
  cases.push_back({"network-side 2N input", mode, "zv_api_multi_fullnet", "st_mode != 1"});
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const size_t from = card.console().size();
    ASSERT_TRUE(AnswerOk(card, card.send(110, replay_payload(c.m)), 1009u));
    EXPECT_TRUE(failed_on(card.console(), from, c.function, c.condition));
  }
  // A payload whose group count runs past it.
  std::vector<uint32_t> p = replay_payload(net::ReplayMessage{{}, {}, kBdBuf, kGdmaBuf, {{0, 0}}});
  p.back() = 0, p[p.size() - 3] = 1000;
  const size_t from = card.console().size();
  ASSERT_TRUE(AnswerOk(card, card.send(110, p), 1009u));
  EXPECT_TRUE(failed_on(card.console(), from, "require_entries", "(u64)count * bytes <= r->size - r->at"));
  // Both counts 0: nothing reaches the engines.
  const size_t before = card.chip().engines.bd.commands().size() + card.chip().engines.gdma.commands().size();
  ASSERT_TRUE(AnswerOk(card, card.send(110, replay_payload(net::ReplayMessage{{}, {}, kBdBuf, kGdmaBuf, {{0, 0}}}))));
  EXPECT_EQ(card.chip().engines.bd.commands().size() + card.chip().engines.gdma.commands().size(), before);
}

// ---- API 110: the host's buffers checked whole before they run ----

// A replay of the first `groups` compiled groups: the buffers, where they lie,
// the groups' counts and the entries (the network input in, the last group's
// output out).
struct Replay {
  std::vector<uint32_t> bd, gdma;
  uint64_t bd_buf = kBdBuf, gdma_buf = kGdmaBuf;
  std::vector<std::pair<uint32_t, uint32_t>> counts;
  std::vector<net::BufferTensor> inputs = {{kHostIn, kNetIn, 1, 64, 0, 0, 0}};
  uint64_t out = kNetOut;
};

Replay replay_of(int groups) {
  const CompiledGroups &c = compiled_groups();
  Replay r;
  for (int g = 0; g < groups; g++) {
    r.bd.insert(r.bd.end(), c.bd[g].begin(), c.bd[g].end());
    r.gdma.insert(r.gdma.end(), c.gdma[g].begin(), c.gdma[g].end());
    r.counts.push_back({c.bd_count(g), c.gdma_count(g)});
  }
  r.out = groups == 1 ? kNetMid : kNetOut;
  return r;
}

std::optional<host::Answer> send_replay(host::Card &card, const Replay &r) {
  const std::vector<float> &in = compiled_groups().in;
  card.write(kHostIn, in.data(), in.size() * 4);
  card.write(r.bd_buf, r.bd.data(), r.bd.size() * 4);
  card.write(r.gdma_buf, r.gdma.data(), r.gdma.size() * 4);
  net::ReplayMessage m;
  m.inputs = r.inputs;
  m.outputs = {{kHostOut, r.out, 1, 64, 0, 0, 0}};
  m.bd_buffer = r.bd_buf;
  m.gdma_buffer = r.gdma_buf;
  m.groups = r.counts;
  return card.send(110, replay_payload(m));
}

// The plain reference of the first `groups` groups.
std::vector<float> replay_reference(int groups) {
  std::vector<float> out = compiled_groups().in;
  for (float &v : out) v = groups == 1 ? v * 1.5f : v * 1.5f - 4.0f;
  return out;
}

TEST(MultiFullnetApi, LegalBuffersComputeWhereverTheyLie) {
  constexpr uint64_t kEnd = GLOBAL_MEM_END_ADDR;
  compiled_groups();  // the direct run's own firmware first: one firmware at a time
  struct Case {
    const char *what;
    int groups;
    bool bd_at_end, gdma_at_end;  // the buffer ends at the end of device memory (GDMA's last when both)
  };
  const Case cases[] = {
      {"one group", 1, false, false},
      {"two groups", 2, false, false},
      {"GDMA buffer ending at the end of device memory", 2, false, true},
      {"tensor-engine buffer ending at the end of device memory", 2, true, false},
      {"one group, the tensor-engine buffer just below the GDMA buffer at the end", 1, true, true},
  };
  for_each_api_card([&](host::Card &card) {
    for (const Case &k : cases) {
      SCOPED_TRACE(k.what);
      Replay r = replay_of(k.groups);
      if (k.gdma_at_end) r.gdma_buf = kEnd - 4 * r.gdma.size();
      if (k.bd_at_end) r.bd_buf = (k.gdma_at_end ? r.gdma_buf : kEnd) - 4 * r.bd.size();
      fill_guarded(card, kHostOut, 256);
      ASSERT_TRUE(AnswerOk(card, send_replay(card, r)));
      EXPECT_EQ(as_floats(card.read(kHostOut, 256)), replay_reference(k.groups));
      EXPECT_TRUE(guard_intact(card, kHostOut, 256));
    }
  });
}

// Descriptor edits: a field of command k of a buffer (32 words a command).
void set_field(std::vector<uint32_t> &buf, size_t k, cmd_field_id_t f, uint32_t v) { cmd_desc_set(&buf[32 * k], f, v); }
void set_gdma_address(std::vector<uint32_t> &buf, size_t k, bool source, uint64_t addr) {
  set_field(buf, k, source ? GDMA_FIELD_SRC_ADDR_LO : GDMA_FIELD_DST_ADDR_LO, uint32_t(addr));
  set_field(buf, k, source ? GDMA_FIELD_SRC_ADDR_HI : GDMA_FIELD_DST_ADDR_HI, uint32_t(addr >> 32));
}

// Every refusal comes before anything runs: no tensor-engine command, GDMA
// only reading the buffers into DTCM for their check, the network's tensors
// and the output as they were; and the card computes the valid replay next.
// The GDMA commands issued since `gdma_before` are only the check's reads of
// the host's buffers into the DTCM scratch window.
void expect_only_staging_copies(host::Card &card, size_t gdma_before) {
  const std::deque<chip::CommandRecord> &gdma = card.chip().engines.gdma.commands();
  for (size_t i = gdma_before; i < gdma.size(); i++) {
    const std::vector<uint32_t> w = gdma[i].descriptor.words();
    const uint32_t dst = cmd_desc_get(w.data(), GDMA_FIELD_DST_ADDR_LO);
    EXPECT_EQ(cmd_desc_get(w.data(), GDMA_FIELD_DST_ADDR_HI), 0u) << "GDMA command " << i;
    EXPECT_TRUE(dst >= DTCM_SCRATCH_START && dst < DTCM_SCRATCH_START + DTCM_SCRATCH_SIZE) << "GDMA command " << i;
  }
}

TEST(MultiFullnetApi, BadBuffersAreRefusedBeforeAnythingRuns) {
  constexpr uint64_t kEnd = GLOBAL_MEM_END_ADDR;
  const CompiledGroups &c = compiled_groups();
  // Group 1's load (its first GDMA command), store (its last) and tensor-engine
  // command, in the two-group buffers.
  const size_t load = c.gdma_count(0), store = c.gdma_count(0) + c.gdma_count(1) - 1, op = c.bd_count(0);
  struct Case {
    std::string what;
    std::function<void(Replay &)> edit;
    const char *function, *condition;
  };
  std::vector<Case> cases;
  // The place's condition for a source and for a destination (null: it
  // computes, GdmaOperandsOfEveryKind).
  const struct {
    const char *what;
    uint64_t addr;
    const char *source, *destination;
  } places[] = {
      {"at the end of device memory", kEnd, "inside_the_memory_it_addresses", "inside_the_memory_it_addresses"},
      {"across the end of device memory", kEnd - 128, "inside_the_memory_it_addresses",
       "inside_the_memory_it_addresses"},
      {"past the end of device memory", kEnd + 0x1000000, "inside_the_memory_it_addresses",
       "inside_the_memory_it_addresses"},
      {"in the firmware's area", GLOBAL_MEM_START_ADDR + 0x800000, "inside_the_memory_messages_may_name",
       "inside_the_memory_messages_may_name"},
      {"across into the firmware's area", FW_USER_MEM_START - 128, "inside_the_memory_messages_may_name",
       "inside_the_memory_messages_may_name"},
      {"in L2 SRAM below the layer scratch", L2_SRAM_START_ADDR, nullptr, "l2_writes_keep_to_the_layer_scratch"},
      {"in DTCM", DTCM_BASE, "inside_the_memory_messages_may_name", "inside_the_memory_messages_may_name"},
  };
  for (const auto &p : places) {
    const uint64_t addr = p.addr;
    if (p.source)
      cases.push_back({std::string("GDMA source ") + p.what,
                       [=](Replay &r) { set_gdma_address(r.gdma, load, true, addr); }, "gdma_guard", p.source});
    cases.push_back({std::string("GDMA destination ") + p.what,
                     [=](Replay &r) { set_gdma_address(r.gdma, store, false, addr); }, "gdma_guard", p.destination});
  }
  const struct {
    const char *what;
    uint32_t addr;
    const char *condition;
  } lanes[] = {
      {"past local memory", LOCAL_ADDR_TAG + NPU_NUM * LOCAL_MEM_SIZE, "is_a_local_address"},
      {"across the end of its lanes", LOCAL_ADDR_TAG + LOCAL_MEM_SIZE - 64, "ends_inside_its_lanes"},
      {"in DTCM", DTCM_BASE, "is_a_local_address"},
  };
  for (const auto &l : lanes)
    for (uint32_t word : {uint32_t(BD_WORD_RES), uint32_t(BD_WORD_OPD0)}) {
      const uint32_t addr = l.addr;
      cases.push_back({std::string("tensor-engine ") + (word == BD_WORD_RES ? "result " : "operand ") + l.what,
                       [=](Replay &r) { r.bd[32 * op + word] = addr; }, "bd_guard", l.condition});
    }
  cases.push_back({"GDMA move mode the engine does not have",
                   [=](Replay &r) { set_field(r.gdma, load, GDMA_FIELD_MODE, 6); }, "gdma_guard",
                   "mode_is_a_move_the_engine_serves"});
  cases.push_back({"GDMA conversion between equal formats",
                   [=](Replay &r) { set_field(r.gdma, load, GDMA_FIELD_MODE, GDMA_MODE_CONVERT); }, "gdma_guard",
                   "formats_fit_the_mode"});
  cases.push_back({"GDMA add into bytes", [=](Replay &r) {
                     set_field(r.gdma, store, GDMA_FIELD_SRC_FORMAT, GDMA_VALUE_FORMAT_INT8);
                     set_field(r.gdma, store, GDMA_FIELD_RESULT_ADD, 1);
                   }, "gdma_guard", "adds_into_float32_only"});
  // Every form of a command the engines would report at decode or execute,
  // each made from a valid command by the fields named.
  using Edits = std::vector<std::pair<cmd_field_id_t, uint32_t>>;
  const cmd_field_id_t kFixShift0 = CMD_FIELD(374, 4);
  const char *const kForm = "the_engine_takes_the_form";
  const struct {
    const char *what;
    Edits edits;
    const char *condition;
  } te_forms[] = {
      {"tensor-engine task the engine does not have", {{BD_TASK, 15}}, kForm},
      {"arithmetic: a float32 sub-op it does not have", {{BD_SUBOP, 13}}, kForm},
      {"arithmetic: an int32 result from float32 operands", {{BD_RES_PREC, BD_PREC_INT32}}, kForm},
      {"arithmetic: a 16-bit result in float mode", {{BD_RES_PREC, BD_PREC_INT16}}, kForm},
      {"arithmetic: an add of three operands", {{BD_OPD_NUM, 3}}, kForm},
      {"arithmetic: a compare-assign reading its select value", {{BD_SUBOP, 10}, {BD_OPD_NUM, 3}, {BD_OPD2_CONST, 0}},
       kForm},
      {"fixed-point arithmetic on float32 data", {{BD_FLOAT_MODE, 0}}, kForm},
      {"fixed-point arithmetic with a 4-bit shift field",
       {{BD_FLOAT_MODE, 0}, {BD_RES_PREC, 0}, {BD_OPD0_PREC, 0}, {BD_OPD1_PREC, 0}, {kFixShift0, 1}}, kForm},
      {"fixed-point division", {{BD_FLOAT_MODE, 0}, {BD_RES_PREC, 0}, {BD_OPD0_PREC, 0}, {BD_OPD1_PREC, 0}, {BD_SUBOP, 12}},
       kForm},
      {"md_scalar: max", {{BD_TASK, BD_TASK_MD_SCALAR}, {BD_SUBOP, 4}}, kForm},
      {"md_scalar: an add into the result of a sum", {{BD_TASK, BD_TASK_MD_SCALAR}, {BD_SUBOP, 2}, {BD_RES_ADD, 1}},
       kForm},
      {"md_sfu: sub-op 18", {{BD_TASK, BD_TASK_MD_SFU}, {BD_SUBOP, 18}}, kForm},
      {"md_sfu: a Taylor polynomial without coefficients", {{BD_TASK, BD_TASK_MD_SFU}, {BD_SUBOP, 13}, {BD_OPD1_N, 0}},
       "taylor_has_coefficients"},
      {"md_linear: sub-op 0", {{BD_TASK, BD_TASK_MD_LINEAR}, {BD_SUBOP, 0}}, kForm},
      {"md_cmp: sub-op 21", {{BD_TASK, BD_TASK_MD_CMP}, {BD_SUBOP, 21}}, kForm},
      {"table lookup by 16-bit indices", {{BD_TASK, BD_TASK_TABLE_LOOKUP}, {BD_OPD0_PREC, BD_PREC_INT16}}, kForm},
      {"vector correlation: sub-op 1", {{BD_TASK, BD_TASK_VEC_CORR}, {BD_SUBOP, 1}}, kForm},
      {"vector correlation: a result that is not x by y", {{BD_TASK, BD_TASK_VEC_CORR}, {BD_SUBOP, 2}},
       "result_is_x_by_y"},
      {"convolution: a window stride of 0", {{BD_TASK, BD_TASK_CONV}, {CONV_STRIDE_H, 0}}, "window_strides_are_at_least_1"},
      {"pooling: a window stride of 0", {{BD_TASK, BD_TASK_POOL}, {BD_SUBOP, 4}, {CONV_STRIDE_W, 0}},
       "window_strides_are_at_least_1"},
      {"convolution: one operand", {{BD_TASK, BD_TASK_CONV}, {BD_OPD_NUM, 1}}, kForm},
      {"convolution: a float32 result from 8-bit input", {{BD_TASK, BD_TASK_CONV}, {BD_OPD0_PREC, 0}}, kForm},
      {"convolution: 8-bit with a float32 bias",
       {{BD_TASK, BD_TASK_CONV}, {BD_OPD_NUM, 3}, {BD_RES_PREC, 0}, {BD_OPD0_PREC, 0}, {BD_OPD1_PREC, 0}}, kForm},
      {"convolution: an int32 result from 8-bit data",
       {{BD_TASK, BD_TASK_CONV}, {BD_RES_PREC, BD_PREC_INT32}, {BD_OPD0_PREC, 0}, {BD_OPD1_PREC, 0}}, kForm},
      {"convolution: input stride mode 1",
       {{BD_TASK, BD_TASK_CONV}, {BD_OPD0_STRIDE_MODE, 1}, {BD_RES_STRIDE_MODE, 0}}, "stride_mode_is_one_the_engine_takes"},
      {"convolution: output stride mode 2",
       {{BD_TASK, BD_TASK_CONV}, {BD_OPD0_STRIDE_MODE, 0}, {BD_RES_STRIDE_MODE, 2}}, "stride_mode_is_one_the_engine_takes"},
      {"convolution: weight mode 0",
       {{BD_TASK, BD_TASK_CONV}, {BD_OPD0_STRIDE_MODE, 0}, {BD_RES_STRIDE_MODE, 0}, {BD_OPD1_CONST, 0},
        {BD_OPD1_STRIDE_MODE, 0}},
       "weight_mode_is_packed_or_given"},
      {"Winograd: a 3 x 3 kernel", {{BD_TASK, BD_TASK_CONV}, {CONV_WINOGRAD, 1}, {BD_OPD1_H, 3}, {BD_OPD1_W, 3}},
       "winograd_is_4x4_without_stride_or_dilation"},
      {"Winograd: a stride of 2",
       {{BD_TASK, BD_TASK_CONV}, {CONV_WINOGRAD, 1}, {BD_OPD1_H, 4}, {BD_OPD1_W, 4}, {CONV_STRIDE_W, 2}},
       "winograd_is_4x4_without_stride_or_dilation"},
      {"Winograd: a dilation of 2",
       {{BD_TASK, BD_TASK_CONV}, {CONV_WINOGRAD, 1}, {BD_OPD1_H, 4}, {BD_OPD1_W, 4}, {CONV_DH, 1}},
       "winograd_is_4x4_without_stride_or_dilation"},
      {"pooling: sub-op 2", {{BD_TASK, BD_TASK_POOL}, {BD_SUBOP, 2}}, kForm},
      {"pooling between float32 and 8-bit data", {{BD_TASK, BD_TASK_POOL}, {BD_SUBOP, 4}, {BD_OPD0_PREC, 0}}, kForm},
      {"8-bit max pooling to a 16-bit result",
       {{BD_TASK, BD_TASK_POOL}, {BD_SUBOP, 4}, {BD_RES_PREC, BD_PREC_INT16}, {BD_OPD0_PREC, 0}}, kForm},
      {"matrix product: one operand", {{BD_TASK, BD_TASK_FC}, {BD_OPD_NUM, 1}}, kForm},
      {"matrix product: a constant 8-bit L",
       {{BD_TASK, BD_TASK_FC}, {BD_RES_PREC, 0}, {BD_OPD0_PREC, 0}, {BD_OPD1_PREC, 0}, {BD_OPD0_CONST, 1}}, kForm},
      {"matrix product: a filled width past its section",
       {{BD_TASK, BD_TASK_FC}, {BD_OPD0_C, 1}, {BD_OPD0_W, 4}, {BD_OPD1_W, 5}}, "sections_are_filled"},
      {"matrix product: no section", {{BD_TASK, BD_TASK_FC}, {BD_OPD0_C, 0}}, "sections_are_filled"},
      {"convolution: a window of 65535 x 65535 taps",
       {{BD_TASK, BD_TASK_CONV}, {BD_OPD1_H, 65535}, {BD_OPD1_W, 65535}}, "extents_within_the_engine"},
      {"convolution: more products than the engine computes in one command",
       {{BD_TASK, BD_TASK_CONV}, {BD_OPD0_STRIDE_MODE, 0}, {BD_RES_STRIDE_MODE, 0}, {BD_OPD1_CONST, 1},
        {BD_OPD0_C, BD_MAX_C}, {BD_OPD1_H, 4096}, {BD_OPD1_W, 4096}},
       "work_within_the_engine"},
      {"arithmetic over more elements than local memory holds",
       {{BD_N, BD_MAX_N}, {BD_C, BD_MAX_C}, {BD_H, BD_MAX_H}, {BD_W, BD_MAX_W}}, "extents_within_the_engine"},
  };
  for (const auto &f : te_forms) {
    const Edits edits = f.edits;
    cases.push_back({std::string("tensor engine, ") + f.what,
                     [=](Replay &r) {
                       for (const auto &e : edits) set_field(r.bd, op, e.first, e.second);
                     },
                     "bd_form_guard", f.condition});
  }
  // GDMA moves the engine reports, made from group 1's load or store.
  const uint32_t f32 = GDMA_VALUE_FORMAT_FLOAT32;
  const struct {
    const char *what;
    bool on_store;
    Edits edits;
    const char *condition;
  } gdma_forms[] = {
      {"a move between two formats outside a conversion", false,
       {{GDMA_FIELD_LAYOUT, 0}, {GDMA_FIELD_STRIDE_EN, 1}, {GDMA_FIELD_DST_FORMAT, GDMA_VALUE_FORMAT_INT8}},
       "formats_fit_the_mode"},
      {"a move with two layouts and no strides", false, {{GDMA_FIELD_LAYOUT, 0}, {GDMA_FIELD_STRIDE_EN, 0}},
       "move_with_two_layouts_gives_its_strides"},
      {"a move whose sides differ in size", false,
       {{GDMA_FIELD_LAYOUT, 0}, {GDMA_FIELD_STRIDE_EN, 1}, {GDMA_FIELD_DST_FORMAT, f32}, {GDMA_FIELD_DST_N, 1},
        {GDMA_FIELD_DST_C, 2}, {GDMA_FIELD_DST_H, 4}, {GDMA_FIELD_DST_W, 9}},
       "source_and_destination_hold_as_many"},
      {"a move with an empty extent", false, {{GDMA_FIELD_SRC_N, 0}}, "extents_are_not_zero"},
      {"a move of a format with no size", false, {{GDMA_FIELD_SRC_FORMAT, 5}}, "element_size_is_known"},
      {"a conversion from 16-bit data", false,
       {{GDMA_FIELD_MODE, GDMA_MODE_CONVERT}, {GDMA_FIELD_LAYOUT, 0}, {GDMA_FIELD_STRIDE_EN, 1},
        {GDMA_FIELD_SRC_FORMAT, GDMA_VALUE_FORMAT_INT16}, {GDMA_FIELD_DST_FORMAT, f32}},
       "formats_fit_the_mode"},
      {"a flat copy across the end of a lane", false, {{GDMA_FIELD_FLAT_COPY, 1}, {GDMA_FIELD_COUNT, 0x20001}},
       "inside_one_lane"},
      {"a lane shift without strides", false, {{GDMA_FIELD_MODE, GDMA_MODE_LRN_SHIFT}, {GDMA_FIELD_STRIDE_EN, 0}},
       "command_gives_its_strides"},
      {"a fill without strides", false, {{GDMA_FIELD_MODE, GDMA_MODE_FILL}, {GDMA_FIELD_STRIDE_EN, 0}},
       "command_gives_its_strides"},
      {"a C/W transpose without strides", false, {{GDMA_FIELD_MODE, GDMA_MODE_TRANS_CW}, {GDMA_FIELD_STRIDE_EN, 0}},
       "command_gives_its_strides"},
      {"a C/W transpose of shapes that are not C x W and W x C", false,
       {{GDMA_FIELD_MODE, GDMA_MODE_TRANS_CW}, {GDMA_FIELD_STRIDE_EN, 1}}, "shapes_are_c_w_and_w_c"},
      {"a filter from device memory", false, {{GDMA_FIELD_MODE, GDMA_MODE_FILTER}}, "filter_moves_local_to_global"},
      {"a filter whose count is not its shape's", true, {{GDMA_FIELD_MODE, GDMA_MODE_FILTER}, {GDMA_FIELD_COUNT, 5}},
       "count_is_the_shapes"},
      {"a matrix move between two local sides", false, {{GDMA_FIELD_MATRIX, 1}, {GDMA_FIELD_DIRECTION, 3}},
       "matrix_moves_between_global_and_local"},
      {"a matrix move whose sections do not hold the matrix", false,
       {{GDMA_FIELD_MATRIX, 1}, {GDMA_FIELD_DST_N, 4}, {GDMA_FIELD_DST_C, 1}, {GDMA_FIELD_DST_H, 1},
        {GDMA_FIELD_DST_W, 8}},
       "matrix_shapes_agree"},
      {"a local side naming device memory", false,
       {{GDMA_FIELD_DST_ADDR_LO, uint32_t(kNetMid)}, {GDMA_FIELD_DST_ADDR_HI, uint32_t(kNetMid >> 32)}},
       "is_a_local_address"},
      {"a local side past the end of its lanes", false,
       {{GDMA_FIELD_DST_ADDR_LO, LOCAL_ADDR_TAG + NPU_NUM * LOCAL_MEM_SIZE - 64}, {GDMA_FIELD_DST_ADDR_HI, 0}},
       "ends_inside_its_lanes"},
      {"a fill of more elements than local memory holds", false,
       {{GDMA_FIELD_MODE, GDMA_MODE_FILL}, {GDMA_FIELD_STRIDE_EN, 1}, {GDMA_FIELD_DST_N, 0xffff},
        {GDMA_FIELD_DST_C, 0xffff}, {GDMA_FIELD_DST_H, 0xffff}, {GDMA_FIELD_DST_W, 0xffff},
        {GDMA_FIELD_DST_NSTRIDE, 0}, {GDMA_FIELD_DST_CSTRIDE, 0}, {GDMA_FIELD_DST_HSTRIDE, 0},
        {GDMA_FIELD_DST_WSTRIDE, 0}},
       "extents_within_the_engine"},
  };
  for (const auto &f : gdma_forms) {
    const Edits edits = f.edits;
    const size_t k = f.on_store ? store : load;
    cases.push_back({std::string("GDMA, ") + f.what,
                     [=](Replay &r) {
                       for (const auto &e : edits) set_field(r.gdma, k, e.first, e.second);
                     },
                     "gdma_guard", f.condition});
  }
  cases.push_back({"GDMA destination over the tensor-engine buffer",
                   [=](Replay &r) { set_gdma_address(r.gdma, store, false, r.bd_buf); }, "gdma_guard",
                   "writes_no_command_buffer"});
  cases.push_back({"GDMA destination over the slot that ends its own buffer",
                   [=](Replay &r) { set_gdma_address(r.gdma, store, false, r.gdma_buf + 4 * r.gdma.size()); },
                   "gdma_guard", "writes_no_command_buffer"});
  cases.push_back({"input copied over the GDMA buffer", [](Replay &r) { r.inputs[0].net_addr = r.gdma_buf; },
                   "input_apart_from_buffers", "api_apart(net_addr, extent, b.start, buffer)"});
  // Counts and ids.
  cases.push_back({"GDMA count one past its buffer", [](Replay &r) { r.counts[1].second++; }, "check_numbered",
                   "start == 1 && own == k + 1"});
  cases.push_back({"tensor-engine count one past its buffer", [](Replay &r) { r.counts[1].first++; },
                   "check_numbered", "start == 1 && own == k + 1"});
  cases.push_back({"GDMA ids out of order", [=](Replay &r) { set_field(r.gdma, store, GDMA_FIELD_OWN_ID, 7); },
                   "check_numbered", "start == 1 && own == k + 1"});
  cases.push_back({"tensor-engine wait past the group's GDMA commands",
                   [=](Replay &r) { set_field(r.bd, op, BD_FIELD_WAIT_GDMA_ID, 9); }, "multi_fullnet_check",
                   "waits_can_be_met"});
  cases.push_back({"GDMA count 0 under a tensor-engine wait", [](Replay &r) { r.counts[1].second = 0; },
                   "multi_fullnet_check", "waits_can_be_met"});
  cases.push_back({"GDMA and tensor engine waiting for each other",
                   [=](Replay &r) { set_field(r.gdma, load, GDMA_FIELD_WAIT_BD_ID, 1); }, "multi_fullnet_check",
                   "waits_can_be_met"});

  for_each_api_card([&](host::Card &card) {
    for (const Case &k : cases) {
      SCOPED_TRACE(k.what);
      Replay r = replay_of(2);
      k.edit(r);
      for (uint64_t area : {kNetIn, kNetMid, kNetOut, kHostOut}) fill_guarded(card, area, 256);
      const size_t from = card.console().size(), bd_before = card.chip().engines.bd.commands().size();
      const size_t gdma_before = card.chip().engines.gdma.commands().size();
      ASSERT_TRUE(AnswerOk(card, send_replay(card, r), 1009u));
      EXPECT_TRUE(failed_on(card.console(), from, k.function, k.condition));
      EXPECT_EQ(card.chip().engines.bd.commands().size(), bd_before);
      expect_only_staging_copies(card, gdma_before);
      for (uint64_t area : {kNetIn, kNetMid, kNetOut, kHostOut})
        EXPECT_EQ(card.read(area, 256), std::vector<uint8_t>(256, kGuardByte)) << std::hex << area;
      ASSERT_TRUE(AnswerOk(card, send_replay(card, replay_of(2))));
      EXPECT_EQ(as_floats(card.read(kHostOut, 256)), replay_reference(2));
    }
  });
}

// Results the data decides run to a defined value and the card serves on:
// group 1's operation, the middle tensor's words (the input x 1.1) as data,
// turned into an int32 division by a constant 0 and into a lookup of their
// low bytes in a table of 32 entries (the static floats 0 to 2047), which
// most run past.
TEST(MultiFullnetApi, ResultsTheDataDecidesAreDefined) {
  const CompiledGroups &c = compiled_groups();
  const size_t op = c.bd_count(0);
  for (size_t k : {size_t(0), op})
    ASSERT_EQ(cmd_desc_get(&replay_of(2).bd[32 * k], BD_OPD1_CONST), 1u) << "the constant is operand 1";
  auto words_of = [](const std::vector<float> &v) {
    std::vector<uint32_t> w(v.size());
    std::memcpy(w.data(), v.data(), 4 * v.size());
    return w;
  };
  // Group 0 multiplies by 1.1 instead, so that the words' low bytes vary.
  const float scale = 1.1f;
  std::vector<float> scaled = c.in;
  for (float &v : scaled) v *= scale;
  const std::vector<uint32_t> mid = words_of(scaled);
  const size_t past = size_t(std::count_if(mid.begin(), mid.end(), [](uint32_t x) { return (x & 0xffu) >= 32; }));
  const size_t signs = size_t(std::count_if(mid.begin(), mid.end(), [](uint32_t x) { return int32_t(x) < 0; }));
  ASSERT_TRUE(past > 0 && past < mid.size()) << "indices inside and past the table";
  ASSERT_TRUE(signs > 0 && signs < mid.size()) << "dividends of both signs";
  struct Case {
    const char *what;
    std::function<void(std::vector<uint32_t> &)> edit;
    std::function<uint32_t(uint32_t)> want;  // of a middle tensor word
  };
  const Case cases[] = {
      {"int32 division by zero: the quotient saturated toward the dividend's sign",
       [=](std::vector<uint32_t> &bd) {
         uint32_t *w = &bd[32 * op];
         for (cmd_field_id_t f : {BD_RES_PREC, BD_OPD0_PREC, BD_OPD1_PREC}) cmd_desc_set(w, f, BD_PREC_INT32);
         cmd_desc_set(w, BD_SUBOP, 12);
         w[BD_WORD_OPD1] = 0;
       },
       [](uint32_t x) { return int32_t(x) > 0 ? 0x7fffffffu : int32_t(x) < 0 ? 0x80000000u : 0u; }},
      {"table lookup past its 32 entries: the last entry",
       [=](std::vector<uint32_t> &bd) {
         uint32_t *w = &bd[32 * op];
         cmd_desc_set(w, BD_TASK, BD_TASK_TABLE_LOOKUP);
         cmd_desc_set(w, BD_OPD0_PREC, BD_PREC_FP32);
         cmd_desc_set(w, BD_OPD1_H, 1);
         w[BD_WORD_OPD1] = 0x301800;
       },
       [](uint32_t x) {
         const float v = float(std::min(x & 0xffu, 31u));
         uint32_t bits;
         std::memcpy(&bits, &v, 4);
         return bits;
       }},
  };
  for_each_api_card([&](host::Card &card) {
    for (const Case &k : cases) {
      SCOPED_TRACE(k.what);
      Replay r = replay_of(2);
      std::memcpy(&r.bd[BD_WORD_OPD1], &scale, 4);
      k.edit(r.bd);
      std::vector<uint32_t> want(mid.size());
      for (size_t i = 0; i < mid.size(); i++) want[i] = k.want(mid[i]);
      fill_guarded(card, kHostOut, 256);
      ASSERT_TRUE(AnswerOk(card, send_replay(card, r)));
      EXPECT_EQ(words_of(as_floats(card.read(kHostOut, 256))), want);
      ASSERT_TRUE(AnswerOk(card, send_replay(card, replay_of(2))));
      EXPECT_EQ(as_floats(card.read(kHostOut, 256)), replay_reference(2));
    }
  });
}


// ---- API 110: GDMA commands on every kind of operand ----

// A GDMA command of a host buffer, command k of its group: the default image,
// started, numbered k + 1, waiting for no tensor-engine command, with the
// fields given.
using GdmaFields = std::vector<std::pair<cmd_field_id_t, uint32_t>>;
std::vector<uint32_t> gdma_command(uint32_t k, uint64_t src, uint64_t dst, const GdmaFields &fields) {
  std::vector<uint32_t> w(32, 0);
  std::copy(std::begin(GDMA_DEFAULT_IMAGE), std::end(GDMA_DEFAULT_IMAGE), w.begin());
  const GdmaFields header = {{GDMA_FIELD_START, 1},
                             {GDMA_FIELD_FIXED2, 1},
                             {GDMA_FIELD_FIXED4, 1},
                             {GDMA_FIELD_OWN_ID, k + 1},
                             {GDMA_FIELD_DIRECTION, GDMA_VALUE_DIR_S2S},
                             {GDMA_FIELD_SRC_FORMAT, GDMA_VALUE_FORMAT_FLOAT32},
                             {GDMA_FIELD_SRC_ADDR_LO, uint32_t(src)},
                             {GDMA_FIELD_SRC_ADDR_HI, uint32_t(src >> 32)},
                             {GDMA_FIELD_DST_ADDR_LO, uint32_t(dst)},
                             {GDMA_FIELD_DST_ADDR_HI, uint32_t(dst >> 32)}};
  for (const auto &f : header) cmd_desc_set(w.data(), f.first, f.second);
  for (const auto &f : fields) cmd_desc_set(w.data(), f.first, f.second);
  return w;
}
// A flat copy of `count` elements (floats by default).
std::vector<uint32_t> flat_copy(uint32_t k, uint64_t src, uint64_t dst, uint32_t count,
                                uint32_t format = GDMA_VALUE_FORMAT_FLOAT32) {
  return gdma_command(k, src, dst, {{GDMA_FIELD_FLAT_COPY, 1}, {GDMA_FIELD_COUNT, count}, {GDMA_FIELD_SRC_FORMAT, format}});
}
// An N/C transpose of a dense N x C x H x W float tensor into a dense
// C x N x H x W one (the strides the engine derives).
std::vector<uint32_t> nc_transpose(uint32_t k, uint64_t src, uint64_t dst, std::array<uint32_t, 4> shape) {
  return gdma_command(k, src, dst,
                      {{GDMA_FIELD_MODE, GDMA_MODE_TRANS_NC},
                       {GDMA_FIELD_SRC_N, shape[0]},
                       {GDMA_FIELD_SRC_C, shape[1]},
                       {GDMA_FIELD_SRC_H, shape[2]},
                       {GDMA_FIELD_SRC_W, shape[3]}});
}
// A conversion of `count` dense floats into signed bytes.
std::vector<uint32_t> to_bytes(uint32_t k, uint64_t src, uint64_t dst, uint32_t count) {
  return gdma_command(k, src, dst,
                      {{GDMA_FIELD_MODE, GDMA_MODE_CONVERT},
                       {GDMA_FIELD_LAYOUT, 0},
                       {GDMA_FIELD_STRIDE_EN, 1},
                       {GDMA_FIELD_DST_FORMAT, GDMA_VALUE_FORMAT_INT8},
                       {GDMA_FIELD_SRC_N, 1},
                       {GDMA_FIELD_SRC_C, 1},
                       {GDMA_FIELD_SRC_H, 1},
                       {GDMA_FIELD_SRC_W, count},
                       {GDMA_FIELD_DST_N, 1},
                       {GDMA_FIELD_DST_C, 1},
                       {GDMA_FIELD_DST_H, 1},
                       {GDMA_FIELD_DST_W, count},
                       {GDMA_FIELD_SRC_WSTRIDE, 1},
                       {GDMA_FIELD_DST_WSTRIDE, 1}});
}
// A C/W transpose of a dense C x W float matrix into a dense W x C one.
std::vector<uint32_t> cw_transpose(uint32_t k, uint64_t src, uint64_t dst, uint32_t c, uint32_t w) {
  return gdma_command(k, src, dst,
                      {{GDMA_FIELD_MODE, GDMA_MODE_TRANS_CW},
                       {GDMA_FIELD_LAYOUT, 0},
                       {GDMA_FIELD_STRIDE_EN, 1},
                       {GDMA_FIELD_SRC_N, 1},
                       {GDMA_FIELD_SRC_C, c},
                       {GDMA_FIELD_SRC_H, 1},
                       {GDMA_FIELD_SRC_W, w},
                       {GDMA_FIELD_DST_N, 1},
                       {GDMA_FIELD_DST_C, w},
                       {GDMA_FIELD_DST_H, 1},
                       {GDMA_FIELD_DST_W, c},
                       {GDMA_FIELD_SRC_CSTRIDE, w},
                       {GDMA_FIELD_SRC_WSTRIDE, 1},
                       {GDMA_FIELD_DST_CSTRIDE, c},
                       {GDMA_FIELD_DST_WSTRIDE, 1}});
}
// A general move of N x C x H x W floats, dense on the source, with the
// destination's strides (dense when not given).
std::vector<uint32_t> general_move(uint32_t k, uint64_t src, uint64_t dst, std::array<uint32_t, 4> shape,
                                   std::array<uint32_t, 4> dst_strides = {}) {
  const std::array<uint32_t, 4> dense = {shape[1] * shape[2] * shape[3], shape[2] * shape[3], shape[3], 1};
  if (dst_strides == std::array<uint32_t, 4>{}) dst_strides = dense;
  GdmaFields f = {{GDMA_FIELD_LAYOUT, 0}, {GDMA_FIELD_STRIDE_EN, 1}, {GDMA_FIELD_DST_FORMAT, GDMA_VALUE_FORMAT_FLOAT32}};
  const cmd_field_id_t src_shape[4] = {GDMA_FIELD_SRC_N, GDMA_FIELD_SRC_C, GDMA_FIELD_SRC_H, GDMA_FIELD_SRC_W};
  const cmd_field_id_t dst_shape[4] = {GDMA_FIELD_DST_N, GDMA_FIELD_DST_C, GDMA_FIELD_DST_H, GDMA_FIELD_DST_W};
  const cmd_field_id_t src_stride[4] = {GDMA_FIELD_SRC_NSTRIDE, GDMA_FIELD_SRC_CSTRIDE, GDMA_FIELD_SRC_HSTRIDE,
                                        GDMA_FIELD_SRC_WSTRIDE};
  const cmd_field_id_t dst_stride[4] = {GDMA_FIELD_DST_NSTRIDE, GDMA_FIELD_DST_CSTRIDE, GDMA_FIELD_DST_HSTRIDE,
                                        GDMA_FIELD_DST_WSTRIDE};
  for (int i = 0; i < 4; i++) {
    f.push_back({src_shape[i], shape[i]});
    f.push_back({dst_shape[i], shape[i]});
    f.push_back({src_stride[i], dense[i]});
    f.push_back({dst_stride[i], dst_strides[i]});
  }
  return gdma_command(k, src, dst, f);
}
// A fill of N x C x H x W floats with `value`, at the strides given.
std::vector<uint32_t> fill_command(uint32_t k, uint64_t dst, std::array<uint32_t, 4> shape,
                                   std::array<uint32_t, 4> strides, float value) {
  return gdma_command(k, 0, dst,
                      {{GDMA_FIELD_MODE, GDMA_MODE_FILL},
                       {GDMA_FIELD_LAYOUT, 0},
                       {GDMA_FIELD_STRIDE_EN, 1},
                       {GDMA_FIELD_FILL_VALUE, bits_of(value)},
                       {GDMA_FIELD_DST_N, shape[0]},
                       {GDMA_FIELD_DST_C, shape[1]},
                       {GDMA_FIELD_DST_H, shape[2]},
                       {GDMA_FIELD_DST_W, shape[3]},
                       {GDMA_FIELD_DST_NSTRIDE, strides[0]},
                       {GDMA_FIELD_DST_CSTRIDE, strides[1]},
                       {GDMA_FIELD_DST_HSTRIDE, strides[2]},
                       {GDMA_FIELD_DST_WSTRIDE, strides[3]}});
}

// Sends one group of GDMA commands (and no tensor-engine command), written
// at kGdmaBuf with a slot behind them that ends the fetch.
std::optional<host::Answer> send_gdma_group(host::Card &card, const std::vector<std::vector<uint32_t>> &commands) {
  std::vector<uint32_t> buf;
  for (const std::vector<uint32_t> &c : commands) buf.insert(buf.end(), c.begin(), c.end());
  buf.resize(buf.size() + 32, 0);
  card.write(kGdmaBuf, buf.data(), buf.size() * 4);
  net::ReplayMessage m;
  m.bd_buffer = kBdBuf, m.gdma_buffer = kGdmaBuf;
  m.groups = {{0, uint32_t(commands.size())}};
  return card.send(110, replay_payload(m));
}

// The big operands: 2^25 + 16 floats, and a tensor of 65535 rows of 513.
constexpr uint64_t kBigSrc = 0x110000000ull, kBigDst = 0x120000000ull;
constexpr uint32_t kMany = (1u << 25) + 16, kRows = 65535, kRowLength = 513;

// A big source of `count` floats: 0 but in windows at its start, around
// element 2^25 and at its end, where element i holds i + `offset` (only the
// windows are written: the rest of device memory reads 0 as it is).
std::vector<std::pair<uint32_t, uint32_t>> big_windows(uint32_t count) {
  return {{0, 64}, {(1u << 24) + 5, 64}, {(1u << 25) - 48, 64}, {count - 64, 64}};
}
void put_big_source(host::Card &card, uint32_t count, float offset) {
  for (const auto &win : big_windows(count)) {
    std::vector<float> v(win.second);
    for (uint32_t i = 0; i < win.second; i++) v[i] = float(win.first + i) + offset;
    card.write(kBigSrc + 4ull * win.first, v.data(), v.size() * 4);
  }
}
// The destination against the plain reference of the copy: the source's
// windows where it has them and 0 everywhere else, element by element (read
// in place from the model's device memory, whose untouched pages cost
// nothing), and the float after the count untouched.
::testing::AssertionResult big_copy_matches(host::Card &card, uint32_t count, float offset) {
  const uint8_t *dst = card.chip().device_memory().ptr(kBigDst, 4ull * count + 4);
  uint32_t at = 0;
  std::vector<float> want;
  for (const auto &win : big_windows(count)) {
    for (; at < win.first; at++)
      if (reinterpret_cast<const uint32_t *>(dst)[at] != 0)
        return ::testing::AssertionFailure() << "element " << at << " is not 0";
    want.resize(win.second);
    for (uint32_t i = 0; i < win.second; i++) want[i] = float(win.first + i) + offset;
    if (std::memcmp(dst + 4ull * win.first, want.data(), 4ull * win.second) != 0)
      return ::testing::AssertionFailure() << "the window at element " << win.first << " differs";
    at = win.first + win.second;
  }
  if (reinterpret_cast<const uint32_t *>(dst)[count] != 0)
    return ::testing::AssertionFailure() << "the element after the count was written";
  return ::testing::AssertionSuccess();
}

// Every GDMA command form on every kind of global operand a host-compiled
// buffer may name: reads of L2 SRAM (its static tables too) and of the DTCM
// scratch window, writes of the L2 layer scratch and of the DTCM scratch
// window, and operands of any size inside device memory compute; writes of
// the static tables, of the firmware's data (L2 SRAM below the layer scratch,
// DTCM outside its scratch window, the firmware's device memory), a
// destination that names some element twice, and an operand leaving the
// memory are refused before anything runs, with nothing written. (Local
// sides: BadBuffersAreRefusedBeforeAnythingRuns.)
TEST(MultiFullnetApi, GdmaOperandsOfEveryKind) {
  constexpr uint64_t kSrc = 0x10a000000ull, kDst = 0x10b000000ull;
  constexpr uint64_t kTableBytes = 0x10300F00, kScratch = GUARD_L2_SCRATCH_START, kScratchEnd = GUARD_L2_SCRATCH_END;
  constexpr uint64_t kDtcmScratchEnd = uint64_t(DTCM_SCRATCH_START) + DTCM_SCRATCH_SIZE;
  const std::vector<float> data = ramp(300);
  std::vector<float> bytes_as_floats(256);
  for (int i = 0; i < 256; i++) bytes_as_floats[size_t(i)] = float(i);
  struct Case {
    std::string what;
    std::vector<std::vector<uint32_t>> commands;
    const char *refused;  // the failed condition, or null: the group computes
    std::function<void(host::Card &)> prepare;
    std::function<void(host::Card &)> check;  // the result (or that nothing was written)
    bool big = false;  // 128 MiB each way: run on one native card and on the ARM image
  };
  auto put_data = [&](host::Card &card) { card.write(kSrc, data.data(), data.size() * 4); };
  auto dst_is = [&](std::vector<float> want) {
    return [want](host::Card &card) {
      EXPECT_EQ(as_floats(card.read(kDst, want.size() * 4)), want);
      EXPECT_TRUE(guard_intact(card, kDst, want.size() * 4));
    };
  };
  auto guarded = [](uint64_t addr, size_t bytes = 256) {
    return [addr, bytes](host::Card &card) { fill_guarded(card, addr, bytes); };
  };
  auto unwritten = [](uint64_t addr) {
    return [addr](host::Card &card) {
      EXPECT_EQ(card.read(addr, 256 + kGuardBytes), std::vector<uint8_t>(256 + kGuardBytes, kGuardByte));
    };
  };
  // What a region held before the row, compared after it.
  auto snapshot = std::make_shared<std::vector<uint8_t>>();
  auto keep = [snapshot](uint64_t addr) {
    return [snapshot, addr](host::Card &card) { *snapshot = card.read(addr, 256); };
  };
  auto kept = [snapshot](uint64_t addr) {
    return [snapshot, addr](host::Card &card) { EXPECT_EQ(card.read(addr, 256), *snapshot); };
  };
  const uint32_t n = uint32_t(data.size());
  const std::vector<float> fives(64, 2.5f);
  // Plain references of the transposes and the conversion.
  std::vector<float> nc(24), cw(12);
  for (int b = 0; b < 2; b++)
    for (int c = 0; c < 3; c++)
      for (int x = 0; x < 4; x++) nc[size_t((c * 2 + b) * 4 + x)] = data[size_t((b * 3 + c) * 4 + x)];
  for (int c = 0; c < 3; c++)
    for (int x = 0; x < 4; x++) cw[size_t(x * 3 + c)] = data[size_t(c * 4 + x)];
  std::vector<uint8_t> saturated(256);
  for (int i = 0; i < 256; i++) saturated[size_t(i)] = uint8_t(std::min(i, 127));
  auto l2_start = std::make_shared<std::vector<uint8_t>>();
  const std::vector<Case> cases = {
      {"a static table flat-copied to device memory", {flat_copy(0, kTableBytes, kDst, 256)}, nullptr,
       guarded(kDst, 1024), dst_is(bytes_as_floats)},
      {"L2 SRAM below the layer scratch flat-copied to device memory",
       {flat_copy(0, L2_SRAM_START_ADDR, kDst, 64)}, nullptr,
       [=](host::Card &card) { *l2_start = card.read(L2_SRAM_START_ADDR, 256), fill_guarded(card, kDst, 256); },
       [=](host::Card &card) {
         EXPECT_EQ(card.read(kDst, 256), *l2_start);
         EXPECT_TRUE(guard_intact(card, kDst, 256));
       }},
      {"an N/C transpose into the L2 layer scratch, flat-copied back",
       {nc_transpose(0, kSrc, kScratch + 0x1000, {2, 3, 1, 4}), flat_copy(1, kScratch + 0x1000, kDst, 24)}, nullptr,
       [&](host::Card &card) { put_data(card), fill_guarded(card, kDst, 96); }, dst_is(nc)},
      {"a C/W transpose into the DTCM scratch window, flat-copied back",
       {cw_transpose(0, kSrc, DTCM_SCRATCH_START + 0x1000, 3, 4), flat_copy(1, DTCM_SCRATCH_START + 0x1000, kDst, 12)},
       nullptr, [&](host::Card &card) { put_data(card), fill_guarded(card, kDst, 48); }, dst_is(cw)},
      {"a static table converted to bytes in the L2 layer scratch, flat-copied back",
       {to_bytes(0, kTableBytes, kScratch + 0x2000, 256),
        flat_copy(1, kScratch + 0x2000, kDst, 256, GDMA_VALUE_FORMAT_INT8)},
       nullptr, guarded(kDst),
       [=](host::Card &card) {
         EXPECT_EQ(card.read(kDst, 256), saturated);
         EXPECT_TRUE(guard_intact(card, kDst, 256));
       }},
      {"a round trip through the L2 layer scratch, up to its end: flat copy in, general move out",
       {flat_copy(0, kSrc, kScratchEnd - 4 * n, n), general_move(1, kScratchEnd - 4 * n, kDst, {1, 3, 10, 10})},
       nullptr, [&](host::Card &card) { put_data(card), fill_guarded(card, kDst, 4 * n); }, dst_is(data)},
      {"a fill of the L2 layer scratch from its start, read back",
       {fill_command(0, kScratch, {1, 1, 8, 8}, {0, 0, 8, 1}, 2.5f), flat_copy(1, kScratch, kDst, 64)}, nullptr,
       guarded(kDst), dst_is(fives)},
      {"a round trip through the DTCM scratch window, up to its end",
       {flat_copy(0, kSrc, kDtcmScratchEnd - 4 * n, n), flat_copy(1, kDtcmScratchEnd - 4 * n, kDst, n)}, nullptr,
       [&](host::Card &card) { put_data(card), fill_guarded(card, kDst, 4 * n); }, dst_is(data)},
      {"a dense flat copy of 2^25 + 16 floats", {flat_copy(0, kBigSrc, kBigDst, kMany)}, nullptr,
       [](host::Card &card) { put_big_source(card, kMany, 0.5f); },
       [](host::Card &card) { EXPECT_TRUE(big_copy_matches(card, kMany, 0.5f)); }, true},
      {"a 65535 x 1 x 1 x 513 general move", {general_move(0, kBigSrc, kBigDst, {kRows, 1, 1, kRowLength})}, nullptr,
       [](host::Card &card) { put_big_source(card, kRows * kRowLength, -3.0f); },
       [](host::Card &card) { EXPECT_TRUE(big_copy_matches(card, kRows * kRowLength, -3.0f)); }, true},
      {"a flat copy into the static tables", {flat_copy(0, kSrc, kTableBytes, 16)},
       "l2_writes_keep_to_the_layer_scratch", keep(kTableBytes), kept(kTableBytes)},
      {"an N/C transpose into the static tables", {nc_transpose(0, kSrc, kTableBytes, {2, 3, 1, 4})},
       "l2_writes_keep_to_the_layer_scratch", keep(kTableBytes), kept(kTableBytes)},
      {"a C/W transpose into the static tables", {cw_transpose(0, kSrc, kTableBytes, 3, 4)},
       "l2_writes_keep_to_the_layer_scratch", keep(kTableBytes), kept(kTableBytes)},
      {"a conversion into DTCM below its scratch window", {to_bytes(0, kSrc, DTCM_SCRATCH_START - 256, 256)},
       "inside_the_memory_messages_may_name", keep(DTCM_SCRATCH_START - 256), kept(DTCM_SCRATCH_START - 256)},
      {"a fill of the firmware's L2 SRAM below the layer scratch",
       {fill_command(0, kScratch - 256, {1, 1, 1, 64}, {0, 0, 0, 1}, 1.0f)}, "l2_writes_keep_to_the_layer_scratch",
       keep(kScratch - 256), kept(kScratch - 256)},
      {"a general move across the end of the layer scratch", {general_move(0, kSrc, kScratchEnd - 128, {1, 1, 1, 64})},
       "l2_writes_keep_to_the_layer_scratch", keep(kScratchEnd - 128), kept(kScratchEnd - 128)},
      {"a flat copy into DTCM below its scratch window", {flat_copy(0, kSrc, DTCM_SCRATCH_START - 256, 64)},
       "inside_the_memory_messages_may_name", keep(DTCM_SCRATCH_START - 256), kept(DTCM_SCRATCH_START - 256)},
      {"a flat copy out of the firmware's device memory", {flat_copy(0, GLOBAL_MEM_START_ADDR + 0x800000, kDst, 64)},
       "inside_the_memory_messages_may_name", guarded(kDst), unwritten(kDst)},
      {"a fill of 65535^4 floats into one", {fill_command(0, kDst, {65535, 65535, 65535, 65535}, {0, 0, 0, 0}, 1.0f)},
       "no_more_elements_than_the_span_holds", guarded(kDst), unwritten(kDst)},
      {"a general move whose destination rows overlap", {general_move(0, kSrc, kDst, {1, 1, 8, 8}, {64, 64, 1, 1})},
       "no_more_elements_than_the_span_holds", guarded(kDst), unwritten(kDst)},
      {"a flat copy of 2^25 + 16 floats across the end of device memory",
       {flat_copy(0, kBigSrc, GLOBAL_MEM_END_ADDR - 4ull * kMany + 64, kMany)}, "inside_the_memory_it_addresses",
       keep(GLOBAL_MEM_END_ADDR - 4ull * kMany + 64), kept(GLOBAL_MEM_END_ADDR - 4ull * kMany + 64)},
  };
  for_each_api_card([&](host::Card &card, const CardConfig &config) {
    const bool all = config.backend == Backend::Emulated || config.seed == kApiCards[0].seed;
    for (const Case &k : cases) {
      if (k.big && !all) continue;
      SCOPED_TRACE(k.what);
      k.prepare(card);
      const size_t from = card.console().size(), bd_before = card.chip().engines.bd.commands().size();
      const size_t gdma_before = card.chip().engines.gdma.commands().size();
      ASSERT_TRUE(AnswerOk(card, send_gdma_group(card, k.commands), k.refused ? 1009u : 0u));
      if (k.refused) {
        EXPECT_TRUE(failed_on(card.console(), from, "gdma_guard", k.refused));
        // Only the check's reads of the buffer into DTCM ran.
        expect_only_staging_copies(card, gdma_before);
      } else {
        EXPECT_EQ(card.chip().engines.gdma.commands().size(), gdma_before + 1 + k.commands.size())
            << "the check's read of the buffer and the counted commands";
      }
      EXPECT_EQ(card.chip().engines.bd.commands().size(), bd_before);
      k.check(card);
    }
  });
}

// The counts decide what runs: a buffer whose slot after an engine's last
// counted command holds a descriptor that would continue the fetch (as where
// the host reuses the area of a longer buffer) runs its counted commands
// alone, from copies, and computes. The stale GDMA command would copy the
// input over a guarded area; the stale tensor-engine command would be one
// more on that engine. A last group longer than a copy area (32,767 commands)
// runs in rounds: its tensor-engine part repeats the group's operation (the
// store then waits for the last repeat, in the last round), its GDMA part
// copies the result float by float into a long output after the store; when
// both are long, the store waits across rounds of both engines. A command of
// the last group may write over the slot after it: no engine fetches that slot.
TEST(MultiFullnetApi, OnlyTheCountedCommandsRun) {
  const CompiledGroups &c = compiled_groups();
  constexpr uint64_t kStale = 0x10d000000ull, kLong = 0x10c000000ull;
  constexpr uint64_t kLongBdBuf = 0x10e000000ull, kLongGdmaBuf = 0x10f000000ull;
  constexpr uint32_t kLonger = MULTI_FULLNET_STAGE_SLOTS + 2;  // past a copy area and its slot that ends the fetch
  struct Case {
    const char *what;
    bool stale_bd, stale_gdma;
    int groups;
    uint32_t more_bd = 0, more_gdma = 0;  // commands added to the last group
    bool write_over_slot = false;  // a GDMA command of the last group writes the slot after it
  };
  const Case cases[] = {
      {"a GDMA command after the last group's", false, true, 2},
      {"a tensor-engine command after the last group's", true, false, 2},
      {"both, after a single group", true, true, 1},
      {"a GDMA command after a last group of more GDMA commands than a copy area holds", false, true, 2, 0, kLonger},
      {"a tensor-engine command after a last group of more tensor-engine commands than a copy area holds", true, false,
       2, kLonger, 0},
      {"both, after a single group longer than a copy area on both engines", true, true, 1, kLonger, kLonger},
      {"a GDMA command after the last group's, which one of the group's writes over", false, true, 2, 0, 0, true},
  };
  // A long row costs seconds a card: each runs on the ARM image, and the one
  // long on both engines on the first native card too.
  for_each_api_card([&](host::Card &card, const CardConfig &config) {
    for (const Case &k : cases) {
      const bool both_long = k.more_bd != 0 && k.more_gdma != 0;
      if (k.more_bd + k.more_gdma != 0 && config.backend != Backend::Emulated &&
          !(both_long && config.seed == kApiCards[0].seed))
        continue;
      SCOPED_TRACE(k.what);
      Replay r = replay_of(k.groups);
      const int last = k.groups - 1;
      const uint32_t bd_count = c.bd_count(last) + k.more_bd;
      uint32_t gdma_count = c.gdma_count(last) + k.more_gdma;
      if (k.more_bd + k.more_gdma != 0) r.bd_buf = kLongBdBuf, r.gdma_buf = kLongGdmaBuf;
      // The group's operation again and again; the store waits for the last.
      for (uint32_t i = 0; i < k.more_bd; i++) {
        std::vector<uint32_t> again(c.bd[last].end() - 32, c.bd[last].end());
        cmd_desc_set(again.data(), BD_FIELD_OWN_ID, c.bd_count(last) + 1 + i);
        r.bd.insert(r.bd.end(), again.begin(), again.end());
      }
      if (k.more_bd != 0) set_field(r.gdma, r.gdma.size() / 32 - 1, GDMA_FIELD_WAIT_BD_ID, bd_count);
      // Float i of the result into float i of the long output.
      for (uint32_t i = 0; i < k.more_gdma; i++) {
        const std::vector<uint32_t> one = flat_copy(c.gdma_count(last) + i, r.out + 4 * (i % 64), kLong + 4ull * i, 1);
        r.gdma.insert(r.gdma.end(), one.begin(), one.end());
      }
      if (k.write_over_slot) {
        // 32 floats of the input over the slot after this command.
        const std::vector<uint32_t> over = flat_copy(gdma_count, kHostIn, r.gdma_buf + 4 * (r.gdma.size() + 32), 32);
        r.gdma.insert(r.gdma.end(), over.begin(), over.end());
        gdma_count++;
      }
      r.counts[size_t(last)] = {bd_count, gdma_count};
      if (k.stale_gdma) {
        const std::vector<uint32_t> stale = flat_copy(gdma_count, kHostIn, kStale, 64);
        r.gdma.insert(r.gdma.end(), stale.begin(), stale.end());
      }
      if (k.stale_bd) {
        // The group's operation again, numbered as the next command.
        std::vector<uint32_t> stale(c.bd[last].end() - 32, c.bd[last].end());
        cmd_desc_set(stale.data(), BD_FIELD_OWN_ID, bd_count + 1);
        r.bd.insert(r.bd.end(), stale.begin(), stale.end());
      }
      fill_guarded(card, kStale, 256);
      fill_guarded(card, kHostOut, 256);
      if (k.more_gdma != 0) fill_guarded(card, kLong, 4ull * k.more_gdma);
      const size_t bd_before = card.chip().engines.bd.commands().size();
      ASSERT_TRUE(AnswerOk(card, send_replay(card, r)));
      const std::vector<float> want = replay_reference(k.groups);
      EXPECT_EQ(as_floats(card.read(kHostOut, 256)), want);
      EXPECT_TRUE(guard_intact(card, kHostOut, 256));
      EXPECT_EQ(card.read(kStale, 256 + kGuardBytes), std::vector<uint8_t>(256 + kGuardBytes, kGuardByte));
      if (k.more_gdma != 0) {
        const std::vector<float> got = as_floats(card.read(kLong, 4ull * k.more_gdma));
        size_t wrong = 0;
        for (uint32_t i = 0; i < k.more_gdma; i++) wrong += got[i] != want[i % 64];
        EXPECT_EQ(wrong, 0u) << "of " << k.more_gdma << " floats of the long output";
        EXPECT_TRUE(guard_intact(card, kLong, 4ull * k.more_gdma));
      }
      if (k.write_over_slot) {
        const std::vector<float> &in = compiled_groups().in;
        EXPECT_EQ(as_floats(card.read(r.gdma_buf + 4 * (r.gdma.size() - 32), 128)),
                  std::vector<float>(in.begin(), in.begin() + 32));
      }
      size_t counted = 0;
      for (const auto &g : r.counts) counted += g.first;
      EXPECT_EQ(card.chip().engines.bd.commands().size(), bd_before + counted);
    }
  });
}

}  // namespace
}  // namespace zv::test
