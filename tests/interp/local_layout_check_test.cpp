// The local layout check: one happens-before rule over every access a local
// group's run makes to local memory, in every pipeline slot (time steps are
// barriers; inside a step the tensor engine runs the layers in order, GDMA
// the moves in order, the two beside each other). A race (two accesses that
// meet beside each other, one a write) or an overwrite (a read of bytes
// written over since the value it reads was written, by another slot's slice
// of the same tensor too) is refused before the group's first command with
// nothing written; inside a layer, exactly the overlaps its kernel allows
// (interp/local_overlap.h) run; every other layout runs and computes what the
// plain references give. Groups are written by hand, so that each row lays
// exactly the overlap it names.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "api_checks.h"
#include "interp/context.h"
#include "interp/fullnet.h"
#include "interp/layer_records.h"
#include "interp/local_overlap.h"
#include "interp/record_fields.h"
#include "local/eltwise.h"
#include "net_writer.h"
#include "net_writer_cnn.h"
#include "local_layout_rig.h"
#include "ref/layout_chain_ref.h"

// The firmware's heap (the test's own malloc is the host's).
extern "C" void *__wrap_malloc(size_t size);
extern "C" void __wrap_free(void *p);

namespace zv::test {
namespace {

using namespace layout_rig;
using V = ref::chain::V;

// Leaky ReLU of slope 0.25; its negative parts in `scratch`.
Words leaky(uint32_t in_id, uint32_t in, uint32_t out_id, uint32_t out, uint32_t scratch) {
  return layer(DYNAMIC_LAYER_PRELU, kFp32, record<prelu_param_t>([](auto &r) {
                 const float s = 0.25f;
                 std::memcpy(&r.shared_slope, &s, 4);
                 r.channel_shared = 1;
               }),
               {in_id << 16 | out_id, in, out, scratch});
}

// 1x1 max pooling (the identity).
Words pool1(uint32_t in_id, uint32_t in, uint32_t out_id, uint32_t out) {
  PoolParams p;
  p.c = C;
  return layer(DYNAMIC_LAYER_POOLING, kFp32, pool_record(p), {in_id << 16 | out_id, in, out});
}
// 1x1 convolution of C channels with the weights at `k`.
Words conv1(uint32_t in_id, uint32_t in, uint32_t k, uint32_t out_id, uint32_t out) {
  ConvParams p;
  p.output_c = p.input_c = C;
  return layer(DYNAMIC_LAYER_CONV, kFp32, conv_record(p), {in_id << 16 | out_id, in, k, out});
}
// Batch normalisation by the means at `mean` and the variances at `var`.
Words batchnorm(uint32_t in_id, uint32_t in, uint32_t mean, uint32_t var, uint32_t out_id, uint32_t out) {
  return layer(DYNAMIC_LAYER_BATCHNORM, kFp32, record<batchnorm_param_t>([](auto &r) { r.bn_scale = 1.0f; }),
               {in_id << 16 | out_id, in, mean, var, out});
}
// Local response normalisation over 3 channels; its squares and sums in `scratch`.
Words lrn(uint32_t in_id, uint32_t in, uint32_t out_id, uint32_t out, uint32_t scratch) {
  return layer(DYNAMIC_LAYER_LRN, kFp32, record<lrn_param_t>([](auto &r) {
                 r.c = C, r.alpha = 1.0f, r.beta = 0.75f, r.k = 1.0f, r.lrn_size = 3;
               }),
               {in_id << 16 | out_id, in, out, scratch});
}
// a and b concatenated along c (2C channels).
Words concat(uint32_t a_id, uint32_t a, uint32_t b_id, uint32_t b, uint32_t out_id, uint32_t out) {
  return layer(DYNAMIC_LAYER_CONCAT, kFp32,
               record<concat_local_param_t>([](auto &r) { r.c = 2 * C, r.h = H, r.w = W; }),
               {out_id << 16 | 2, b_id << 16 | a_id, a, b, out});
}

std::vector<float> ramp(size_t count, float scale, float offset) {
  std::vector<float> v(count);
  for (size_t i = 0; i < count; i++) v[i] = float(int(i % 29)) * scale + offset;
  return v;
}
const V kDataA = ramp(kCount, 0.5f, -6.0f), kDataB = ramp(kCount, -0.25f, 3.0f);
const V kSlopeData = {0.5f, -2.0f, 0.125f, 3.0f}, kBiasData = {1.0f, -4.0f, 0.75f, 16.0f};
const V kWeightData = ramp(C * C, 0.25f, -1.0f);

// A group of the steps given, over net inputs 1 and 3 into net output 2:
// slices of one item, one stage, the split table's reader
// counts as given.
struct Case {
  const char *what;
  std::vector<TimeStep> steps;
  std::vector<uint32_t> split = {};
  // The plain reference of the output; none: refused with the text `said`.
  std::function<V()> want = nullptr;
  const char *said = "the layout does not hold these shapes";
  uint32_t stored = kT5;  // the net output the reference gives
  uint32_t stages = 1;    // the pipeline's stages (items name theirs)
  bool one_slice = false;  // both items, all rows, in one slice
  std::function<V()> want4 = nullptr;  // net output kT4's reference as well
  uint32_t b_channels = C;  // net input 3's channels (its first ones of kDataB)
};

// Each case runs in slices of one item (two slices) and in slices of two
// rows of both items (two slices of the same bytes a lane); a case of one
// slice, in one slice of both items, and in one row slice of all rows.
Group group_of(const Case &c, bool rows) {
  Group g;
  g.inputs = {kInA, kInB};
  const uint32_t window = c.one_slice ? H : 2;
  if (rows) {
    g.inputs.clear();
    g.slices = {SliceRecord{kInA, window, 1, 1, 0, 0, 1}, SliceRecord{kInB, window, 1, 1, 0, 0, 1}};
  }
  g.new_keys = {key(kT4, 0), key(kT5, 0)};
  g.split = c.split;
  g.n_slice = rows || c.one_slice ? N : 1;
  g.stage_num = c.stages;
  g.steps = c.steps;
  return g;
}

RunMessage message_of(const Words &desc, uint32_t b_channels = C) {
  RunMessage m;
  use_one_output_run(m, desc);
  m.outputs = {IoOutput{kOut, 0, 0}, IoOutput{kOut + kOut5, 0, 0}};
  m.inputs = {IoInput{kIn, 0, kFp32, {N, C, H, W}, 0}, IoInput{kIn + 0x10000, 0, kFp32, {N, b_channels, H, W}, 0}};
  return m;
}

std::optional<host::Answer> send(host::Card &card, const Group &g, uint32_t b_channels = C) {
  const Words desc = description({kInA, kInB}, {kT4, kT5}, {g});
  card.write(kDesc, desc.raw().data(), desc.raw().size());
  card.write(kIn, kDataA.data(), kDataA.size() * 4);
  card.write(kIn + 0x10000, kDataB.data(), kDataB.size() * 4);
  card.write(kCoeff + kSlopes, kSlopeData.data(), kSlopeData.size() * 4);
  card.write(kCoeff + kBiases, kBiasData.data(), kBiasData.size() * 4);
  card.write(kCoeff + kWeights, kWeightData.data(), kWeightData.size() * 4);
  return card.send(111, run_payload(message_of(desc, b_channels)));
}

// Runs each case: a refused one answers 1009 with its text, no command of
// the group ran (only those the message costs before its group, as a group
// refused on its header costs) and the output holds what it held; any other
// answers 0 with its reference, the checker finding no race.
void run_cases(const std::vector<Case> &cases) {
  for_eager_and_api_cards([&](host::Card &card) {
    for (const Case &c : cases)
      for (const bool rows : {false, true}) {
        SCOPED_TRACE(std::string(c.what) + (rows ? ", row slices" : ", batch slices"));
        const std::vector<uint8_t> canary(kCount * 4 + 64, 0xee);
        card.write(kOut, canary.data(), canary.size());
        card.write(kOut + kOut5, canary.data(), canary.size());
        const uint64_t out = c.stored == kT4 ? kOut : kOut + kOut5;
        const Group g = group_of(c, rows);
        if (c.want) {
          ASSERT_TRUE(AnswerOk(card, send(card, g, c.b_channels)));
          const V want = c.want();
          EXPECT_EQ(get<float>(card, out, want.size()), want);
          if (c.want4) {
            const V want4 = c.want4();
            EXPECT_EQ(get<float>(card, kOut, want4.size()), want4) << "net output kT4";
          }
          continue;
        }
        expect_refused_before_group(card, g, [&](const Group &h) { return send(card, h, c.b_channels); },
                                    {{kOut, canary}, {kOut + kOut5, canary}}, c.said);
      }
  });
}

using ref::chain::absolute;
using ref::chain::biased;
using ref::chain::prelu;
using layout_rig::prelu;  // the layer beside the reference
using ref::chain::scaled;
const V kLeaky(2 * C, 0.25f);

// Overlaps of live regions: refused before the group's first command.
TEST(LocalLayoutCheck, OverlapsOfLiveRegionsAreRefusedBeforeTheGroup) {
  const std::vector<Case> cases = {
      // A slice over a live slice of its own slot.
      {"two inputs loaded in one step, the second 16 bytes into the first",
       {{{}, {{0, ld(kA, kInA)}, {0, ld(kA + 16, kInB)}}},
        {{{0, add(kInA, kA, kInB, kA + 16, kT4, kX)}}, {}},
        {{}, {{0, st(kX, kT4)}}}}},
      {"an output over part of a slice a later step reads",
       {{{}, {{0, ld(kA, kInA)}, {0, ld(kB, kInB)}}},
        {{{0, mul(kInA, kA, kT4, kB + 16)}}, {}},
        {{{0, add(kT4, kB + 16, kInB, kB, kT5, kY)}}, {}},
        {{}, {{0, st(kY, kT5)}}}}},
      {"an output over part of a slice a later step stores",
       {{{}, {{0, ld(kA, kInA)}}},
        {{{0, abs_of(kInA, kA, kT4, kX)}, {0, mul(kT4, kX, kT5, kX + 16)}}, {}},
        {{}, {{0, st(kX, kT4)}}}},
       {key(kT4, 2)}},
      {"an output over a slice the store of the same step reads",
       {{{}, {{0, ld(kA, kInA)}, {0, ld(kB, kInB)}}},
        {{{0, abs_of(kInA, kA, kT4, kX)}}, {}},
        {{{0, mul(kInB, kB, kT5, kX + 16)}}, {{0, st(kX, kT4)}}}}},
      {"a load over a slice a layer of the same step reads",
       {{{}, {{0, ld(kA, kInA)}}},
        {{{0, abs_of(kInA, kA, kT4, kX)}}, {{0, ld(kA + 64, kInB)}}},
        {{{0, add(kT4, kX, kInB, kA + 64, kT5, kY)}}, {}},
        {{}, {{0, st(kY, kT5)}}}}},
      // An output over part of its own input.
      {"an output over part of its own input",
       {{{}, {{0, ld(kA, kInA)}}}, {{{0, abs_of(kInA, kA, kT4, kA + 16)}}, {}}, {{}, {{0, st(kA + 16, kT4)}}}}},
      // Constants.
      {"biases loaded once onto slopes loaded once, both read later",
       {{{}, {{0, ld(kA, kInA)}, {0, coeff(kK, kSlopes, true)}, {0, coeff(kK, kBiases, true)}}},
        {{{0, prelu(kInA, kA, kK, kT4, kX, kS)}, {0, bias(kT4, kX, kK, kT5, kY)}}, {}},
        {{}, {{0, st(kY, kT5)}}}}},
      {"biases loaded for each slice onto slopes loaded once",
       {{{}, {{0, ld(kA, kInA)}, {0, coeff(kK, kSlopes, true)}, {0, coeff(kK, kBiases, false)}}},
        {{{0, prelu(kInA, kA, kK, kT4, kX, kS)}, {0, bias(kT4, kX, kK, kT5, kY)}}, {}},
        {{}, {{0, st(kY, kT5)}}}}},
      {"slopes loaded for the slice under a scratch before their reader, read "
       "later",
       {{{}, {{0, ld(kA, kInA)}, {0, coeff(kK, kSlopes, false)}}},
        {{{0, leaky(kInA, kA, kT4, kX, kK)}}, {}},
        {{{0, prelu(kT4, kX, kK, kT5, kY, kS)}}, {}},
        {{}, {{0, st(kY, kT5)}}}},
       {},
       nullptr,
       "loaded for the slice, which no layer read yet"},
      {"a slice over constants loaded once",
       {{{}, {{0, ld(kA, kInA)}, {0, coeff(kK, kBiases, true)}}},
        {{{0, abs_of(kInA, kA, kT4, kK)}}, {}},
        {{{0, bias(kT4, kK, kK, kT5, kY)}}, {}},
        {{}, {{0, st(kY, kT5)}}}}},
      {"constants loaded for each slice while a layer of the same step reads "
       "them",
       {{{}, {{0, ld(kA, kInA)}, {0, coeff(kK, kBiases, false)}}},
        {{{0, bias(kInA, kA, kK, kT4, kX)}}, {{0, coeff(kK, kBiases, false)}}},
        {{}, {{0, st(kX, kT4)}}}}},
      // Scratch.
      {"a leaky ReLU's scratch over its own output",
       {{{}, {{0, ld(kA, kInA)}}}, {{{0, leaky(kInA, kA, kT4, kX, kX)}}, {}}, {{}, {{0, st(kX, kT4)}}}}},
      {"a PReLU's scratch over its slopes loaded for the slice",
       {{{}, {{0, ld(kA, kInA)}, {0, coeff(kK, kSlopes, false)}}},
        {{{0, prelu(kInA, kA, kK, kT4, kX, kK)}}, {}},
        {{}, {{0, st(kX, kT4)}}}}},
      {"a leaky ReLU's scratch over a slice the store of the same step reads",
       {{{}, {{0, ld(kA, kInA)}, {0, ld(kB, kInB)}}},
        {{{0, abs_of(kInA, kA, kT4, kX)}}, {}},
        {{{0, leaky(kInB, kB, kT5, kY, kX)}}, {{0, st(kX, kT4)}}}}},
      // The other layer types.
      {"a pooling's output over a slice a later step reads",
       {{{}, {{0, ld(kA, kInA)}, {0, ld(kB, kInB)}}},
        {{{0, pool1(kInA, kA, kT4, kB)}}, {}},
        {{{0, add(kT4, kB, kInB, kB, kT5, kY)}}, {}},
        {{}, {{0, st(kY, kT5)}}}}},
      {"a convolution's weights loaded for the slice under a scratch before it reads them",
       {{{}, {{0, ld(kA, kInA)}, {0, conv_weights(kK, false)}}},
        {{{0, leaky(kInA, kA, kT4, kX, kK)}}, {}},
        {{{0, conv1(kT4, kX, kK, kT5, kY)}}, {}},
        {{}, {{0, st(kY, kT5)}}}},
       {},
       nullptr,
       "loaded for the slice, which no layer read yet"},
      {"a slice over a batch normalisation's variances loaded once",
       {{{}, {{0, ld(kA, kInA)}, {0, coeff(kK, kSlopes, true)}, {0, coeff(kK + 0x80, kBiases, true)}}},
        {{{0, abs_of(kInA, kA, kT4, kK + 0x40)}}, {}},
        {{{0, batchnorm(kT4, kK + 0x40, kK, kK + 0x80, kT5, kY)}}, {}},
        {{}, {{0, st(kY, kT5)}}}}},
      {"a scale's factors loaded for each slice while the scale of the same step reads them",
       {{{}, {{0, ld(kA, kInA)}, {0, coeff(kK, kSlopes, false)}}},
        {{{0, scale(kInA, kA, kK, kT4, kX)}}, {{0, coeff(kK, kSlopes, false)}}},
        {{}, {{0, st(kX, kT4)}}}}},
      {"an LRN's scratch over its own input",
       {{{}, {{0, ld(kA, kInA)}}}, {{{0, lrn(kInA, kA, kT4, kX, kA)}}, {}}, {{}, {{0, st(kX, kT4)}}}}},
      {"an LRN's scratch over a slice the store of the same step reads",
       {{{}, {{0, ld(kA, kInA)}, {0, ld(kB, kInB)}}},
        {{{0, abs_of(kInA, kA, kT4, kX)}}, {}},
        {{{0, lrn(kInB, kB, kT5, kY, kX)}}, {{0, st(kX, kT4)}}}}},
      // In place only over an input the layer computes element by element
      // from, each element read before the one at its place is written.
      {"a PReLU's output at its input's start (the negative parts read from the input after the positive "
       "ones are written)",
       {{{}, {{0, ld(kA, kInA)}, {0, coeff(kK, kSlopes, false)}}},
        {{{0, prelu(kInA, kA, kK, kT4, kA, kS)}}, {}},
        {{}, {{0, st(kA, kT4)}}}}},
      {"a weighted sum's output at its second input's start (written with the first input's terms)",
       {{{}, {{0, ld(kA, kInA)}, {0, ld(kB, kInB)}}},
        {{{0, sum(kInA, kA, kInB, kB, kT4, kB)}}, {}},
        {{}, {{0, st(kB, kT4)}}}}},
      {"a leaky ReLU's output at its input's start",
       {{{}, {{0, ld(kA, kInA)}}}, {{{0, leaky(kInA, kA, kT4, kA, kS)}}, {}}, {{}, {{0, st(kA, kT4)}}}}},
      // Constants loaded for the slice are loaded for a layer to read.
      {"a batch normalisation's variances loaded for the slice onto its means before it reads them",
       {{{}, {{0, ld(kA, kInA)}, {0, coeff(kK, kSlopes, false)}, {0, coeff(kK, kBiases, false)}}},
        {{{0, batchnorm(kInA, kA, kK, kK, kT4, kX)}}, {}},
        {{}, {{0, st(kX, kT4)}}}}},
      {"a concat's output over part of its second input",
       {{{}, {{0, ld(kA, kInA)}, {0, ld(kB, kInB)}}},
        {{{0, concat(kInA, kA, kInB, kB, kT4, kB + 16)}}, {}},
        {{}, {{0, st(kB + 16, kT4)}}}}},
  };
  run_cases(cases);
}

// A layer's output placed in a lane past the last (the engines take the
// lane modulo the lanes): refused before the group, whose check would leave
// it unplaced and its readers' reads uncompared.
TEST(LocalLayoutCheck, AnOutputPlacedPastTheLastLaneIsRefusedBeforeTheGroup) {
  std::vector<Case> cases;
  for (uint32_t lane : {64u, 127u, 0xfffu}) {
    const uint32_t at = kX | lane << 19;
    cases.push_back({"a concat's output past the last lane",
                     {{{}, {{0, ld(kA, kInA)}, {0, ld(kB, kInB)}}},
                      {{{0, concat(kInA, kA, kInB, kB, kT4, at)}}, {}},
                      {{{0, abs_of(kT4, kX, kT5, kY)}}, {}},
                      {{}, {{0, st(kY, kT5)}}}},
                     {},
                     nullptr,
                     "past the last lane 63"});
  }
  run_cases(cases);
}

// Layouts whose regions never meet while live: computed right.
TEST(LocalLayoutCheck, RegionsReusedAfterTheirLastReaderRunRight) {
  const std::vector<Case> cases = {
      {"a slice over part of a slice whose last reader ran earlier in the step",
       {{{}, {{0, ld(kA, kInA)}}},
        {{{0, abs_of(kInA, kA, kT4, kX)}, {0, mul(kT4, kX, kT5, kA + 16)}}, {}},
        {{}, {{0, st(kA + 16, kT5)}}}},
       {},
       [] { return scaled(absolute(kDataA), 1.5f); }},
      {"an output in place of its own input",
       {{{}, {{0, ld(kA, kInA)}}}, {{{0, abs_of(kInA, kA, kT4, kA)}}, {}}, {{}, {{0, st(kA, kT4)}}}},
       {},
       [] { return absolute(kDataA); },
       "",
       kT4},
      {"scratch over a slice whose only reader ran earlier in the step",
       {{{}, {{0, ld(kA, kInA)}}},
        {{{0, mul(kInA, kA, kT4, kX)}, {0, leaky(kT4, kX, kT5, kY, kA)}}, {}},
        {{}, {{0, st(kY, kT5)}}}},
       {},
       [] { return prelu(scaled(kDataA, 1.5f), kLeaky, C, kPlane); }},
      {"a slice over biases loaded for the slice after their reader, loaded "
       "again for the next",
       {{{}, {{0, ld(kA, kInA)}, {0, coeff(kK, kBiases, false)}}},
        {{{0, bias(kInA, kA, kK, kT4, kX)}}, {}},
        {{{0, mul(kT4, kX, kT5, kK)}}, {}},
        {{}, {{0, st(kK, kT5)}}}},
       {},
       [] { return scaled(biased(kDataA, kBiasData, C, kPlane), 1.5f); }},
      {"scratch over slopes loaded for the slice after their reader",
       {{{}, {{0, ld(kA, kInA)}, {0, coeff(kK, kSlopes, false)}}},
        {{{0, prelu(kInA, kA, kK, kT4, kX, kS)}, {0, leaky(kT4, kX, kT5, kY, kK)}}, {}},
        {{}, {{0, st(kY, kT5)}}}},
       {},
       [] { return prelu(prelu(kDataA, kSlopeData, C, kPlane), kLeaky, C, kPlane); }},
      {"scratch over a weighted sum's first input after the sum",
       {{{}, {{0, ld(kA, kInA)}, {0, ld(kB, kInB)}}},
        {{{0, sum(kInA, kA, kInB, kB, kT4, kX)}, {0, leaky(kT4, kX, kT5, kY, kA)}}, {}},
        {{}, {{0, st(kY, kT5)}}}},
       {},
       [] { return prelu(ref::chain::sum(kDataA, kDataB), kLeaky, C, kPlane); }},
      {"scratch over a binary layer's second input after it",
       {{{}, {{0, ld(kA, kInA)}, {0, ld(kB, kInB)}}},
        {{{0, add(kInA, kA, kInB, kB, kT4, kX)}, {0, leaky(kT4, kX, kT5, kY, kB)}}, {}},
        {{}, {{0, st(kY, kT5)}}}},
       {},
       [] { return prelu(ref::chain::sum(kDataA, kDataB), kLeaky, C, kPlane); }},
      {"a load over a slice whose last reader ran in an earlier step",
       {{{}, {{0, ld(kA, kInA)}}},
        {{{0, abs_of(kInA, kA, kT4, kX)}}, {}},
        {{}, {{0, ld(kA + 64, kInB)}}},
        {{{0, add(kT4, kX, kInB, kA + 64, kT5, kY)}}, {}},
        {{}, {{0, st(kY, kT5)}}}},
       {},
       [] { return ref::chain::sum(absolute(kDataA), kDataB); }},
      {"a pooling's output in place of its own input",
       {{{}, {{0, ld(kA, kInA)}}}, {{{0, pool1(kInA, kA, kT4, kA)}}, {}}, {{}, {{0, st(kA, kT4)}}}},
       {},
       [] { return kDataA; },
       "",
       kT4},
      {"a slice over part of an input whose record outlives its only reader (a count of readers no layer takes)",
       {{{}, {{0, ld(kA, kInA)}}},
        {{{0, abs_of(kInA, kA, kT4, kX)}, {0, mul(kT4, kX, kT5, kA + 16)}}, {}},
        {{}, {{0, st(kA + 16, kT5)}}}},
       {key(kInA, 2)},
       [] { return scaled(absolute(kDataA), 1.5f); }},
      {"scratch over a concat's first input after the concat",
       {{{}, {{0, ld(kA, kInA)}, {0, ld(kB, kInB)}}},
        {{{0, concat(kInA, kA, kInB, kB, kT4, kX)}, {0, leaky(kT4, kX, kT5, kY, kA)}}, {}},
        {{}, {{0, st(kY, kT5)}}}},
       {},
       [] { return prelu(ref::chain::concat_c(kDataA, kDataB, N, C * kPlane), kLeaky, 2 * C, kPlane); }},
  };
  run_cases(cases);
}

// A store of a tensor no layer produced is refused before the group's first
// command.
TEST(LocalLayoutCheck, AStoreOfATensorNoLayerProducedIsRefusedBeforeTheGroup) {
  run_cases({{"a store naming tensor 32767",
              {{{}, {{0, ld(kA, kInA)}}},
               {{{0, abs_of(kInA, kA, kT4, kX)}}, {}},
               {{}, {{0, move(ST_ITM_NEURON, st_itm(kBoundary + 0x4000, kX, 32767, kFp32, 32767))}}}},
              {},
              nullptr,
              "cannot find local tensor node"}});
}

// The same for a network whose 8-bit input the card copies into 4N words:
// the refusal costs the description's copy alone, and the valid network
// still reads the copy.
TEST(LocalLayoutCheck, ARefusedGroupCostsNoCopyOfTheInputs) {
  constexpr uint32_t kInt8 = 2, kN8 = 8;
  const size_t len = size_t(C) * H * W;
  std::vector<uint8_t> in(kN8 * len);
  for (size_t i = 0; i < in.size(); i++) in[i] = uint8_t(i * 37 + 11);
  const auto group = [&](uint32_t stored_id) {
    Group g;
    g.inputs = {kInA};
    g.new_keys = {key(kT4, 0)};
    g.n_slice = 4;
    g.steps = {{{}, {{0, move(LD_INPUT_NEURON, ld_input(kA, kInA, kInt8))}}},
               {{}, {{0, move(ST_ITM_NEURON, st_itm(0, kA, stored_id, kInt8, kT4))}}}};
    return g;
  };
  const auto send8 = [&](host::Card &card, const Group &g) {
    const Words desc = description({kInA}, {kT4}, {g});
    card.write(kDesc, desc.raw().data(), desc.raw().size());
    card.write(kIn, in.data(), in.size());
    RunMessage m;
    use_one_output_run(m, desc);
    m.has_4n_addr = true;
    m.inputs = {IoInput{kIn, kIn + 0x80000, kInt8, {kN8, C, H, W}, 0}};
    return card.send(111, run_payload(m));
  };
  for_eager_and_api_cards([&](host::Card &card) {
    // The valid network: the input's slices, loaded from the 4N copy, stored
    // back as they were given.
    const std::vector<uint8_t> zeros(in.size(), 0);
    card.write(kIn + 0x80000, zeros.data(), zeros.size());
    ASSERT_TRUE(AnswerOk(card, send8(card, group(kInA))));
    EXPECT_EQ(card.read(kOut, in.size()), in);
    const size_t before = commands_of(card), mark = card.console_mark();
    ASSERT_TRUE(AnswerOk(card, send8(card, group(32767)), 1009u));
    EXPECT_NE(card.console_since(mark).find("cannot find local tensor node"), std::string::npos);
    EXPECT_EQ(commands_of(card) - before, 1u) << "commands past the description's copy";
  });
}

// Under row slices of 7 rows 9 apart, a strided slice by 3 along h and a
// pooling of 3 rows by 3 after it: each slice's 7 rows give 3 selected rows
// and one pooled row, which is all the pooling writes. A slice laid right
// after that row runs (the check once sized the pooled slice by 2 rows and
// refused it); one laid inside it is refused.
TEST(LocalLayoutCheck, APooledSliceAfterAStridedSliceTakesTheRowsItsKernelWrites) {
  constexpr uint32_t kH = 18, kW = 32, kRow = kW * 4;  // one row of a channel: 128 bytes
  constexpr uint32_t kT6 = 6;
  const size_t count = size_t(C) * kH * kW;
  const V in = ramp(count, 0.5f, -6.0f);
  const Record by3 = record<stride_slice_param_t>([](auto &r) {
    r.end_mask = 0xf;
    r.stride[0] = r.stride[1] = r.stride[3] = 1, r.stride[2] = 3;
    r.shape_size = 4;
  });
  PoolParams p;
  p.c = C, p.kh = 3, p.stride_h = 3;
  const auto group = [&](uint32_t after) {
    Group g;
    g.slices = {SliceRecord{kInA, 7, 9, 7, 0, 0, 7}};
    g.new_keys = {key(kT4, 0), key(kT5, 0), key(kT6, 0)};
    g.n_slice = 1;
    g.steps = {{{}, {{0, ld(kA, kInA)}}},
               {{{0, layer(DYNAMIC_LAYER_STRIDE_SLICE, kFp32, by3, {kInA, kA, kT4, kX})},
                 {0, layer(DYNAMIC_LAYER_POOLING, kFp32, pool_record(p), {kT4 << 16 | kT5, kX, kY})},
                 {0, mul(kT5, kY, kT6, after)}},
                {}},
               {{}, {{0, st(after, kT6)}}}};
    return g;
  };
  const auto send_rows = [&](host::Card &card, const Group &g) {
    const Words desc = description({kInA}, {kT6}, {g});
    card.write(kDesc, desc.raw().data(), desc.raw().size());
    card.write(kIn, in.data(), in.size() * 4);
    RunMessage m;
    use_one_output_run(m, desc);
    m.inputs = {IoInput{kIn, 0, kFp32, {1, C, kH, kW}, 0}};
    return card.send(111, run_payload(m));
  };
  // Rows 0, 3, ..., 15 selected; pooled row r is the maximum of selected
  // rows 3r to 3r + 2, times 1.5.
  V want(size_t(C) * 2 * kW);
  for (uint32_t c = 0; c < C; c++)
    for (uint32_t r = 0; r < 2; r++)
      for (uint32_t w = 0; w < kW; w++) {
        float m = in[(c * kH + 9 * r) * kW + w];
        for (uint32_t h : {3u, 6u}) m = std::max(m, in[(c * kH + 9 * r + h) * kW + w]);
        want[(c * 2 + r) * kW + w] = 1.5f * m;
      }
  for_eager_and_api_cards([&](host::Card &card) {
    const std::vector<uint8_t> canary(want.size() * 4 + 64, 0xee);
    card.write(kOut, canary.data(), canary.size());
    ASSERT_TRUE(AnswerOk(card, send_rows(card, group(kY + kRow))));
    EXPECT_EQ(get<float>(card, kOut, want.size()), want);
    card.write(kOut, canary.data(), canary.size());
    const size_t mark = card.console_mark();
    ASSERT_TRUE(AnswerOk(card, send_rows(card, group(kY + kRow - 16)), 1009u));
    EXPECT_NE(card.console_since(mark).find("the layout does not hold these shapes"), std::string::npos);
    EXPECT_EQ(card.read(kOut, canary.size()), canary) << "the refused run wrote an output";
  });
}

// 8-bit slices: four items to a word, two slices of four items. The PReLU of
// slope 1 (its negative parts in 8-bit scratch) leaves signed data as it is.
TEST(LocalLayoutCheck, EightBitSlicesTheSameWay) {
  constexpr uint32_t kInt8 = 2, kN8 = 8;
  std::vector<uint8_t> in(kN8 * C * H * W);
  for (size_t i = 0; i < in.size(); i++) in[i] = uint8_t(i * 37 + 11);
  const auto prelu8 = [&](uint32_t in_id, uint32_t at, uint32_t out_id, uint32_t out, uint32_t scratch) {
    return layer(DYNAMIC_LAYER_PRELU, kInt8, record<prelu_param_t>([](auto &r) {
                   const float one = 1.0f;
                   std::memcpy(&r.shared_slope, &one, 4);
                   r.channel_shared = 1, r.fix8b_opt[0] = 1;
                 }),
                 {in_id << 16 | out_id, at, out, scratch});
  };
  const auto group = [&](std::vector<Item> layers, uint32_t stored, uint32_t at) {
    Group g;
    g.inputs = {kInA};
    g.new_keys = {key(kT4, 0), key(kT5, 0)};
    g.n_slice = 4;
    g.steps = {{{}, {{0, move(LD_INPUT_NEURON, ld_input(kA, kInA, kInt8))}}},
               {layers, {}},
               {{}, {{0, move(ST_OUTPUT_NEURON, st_output(at, stored, kInt8))}}}};
    return g;
  };
  const auto send8 = [&](host::Card &card, const Group &g) {
    const Words desc = description({kInA}, {kT4, kT5}, {g});
    card.write(kDesc, desc.raw().data(), desc.raw().size());
    card.write(kIn, in.data(), in.size());
    RunMessage m;
    use_one_output_run(m, desc);
    m.outputs = {IoOutput{kOut, 0, 0}, IoOutput{kOut + kOut5, 0, 0}};
    m.has_4n_addr = true;
    m.inputs = {IoInput{kIn, kIn + 0x80000, kInt8, {kN8, C, H, W}, 0}};
    return card.send(111, run_payload(m));
  };
  // A store of the 8-bit slice at kX (4 items packed in a word: 128 bytes a
  // lane) in the step whose layer writes the next slice at kX + 0x80: with
  // FP32 data its descriptor reads an element's 4 items as 4 words, 512
  // bytes a lane, across that layer's output.
  const auto store_beside = [&](uint32_t store_size) {
    Group g = group({{0, prelu8(kInA, kA, kT4, kX, kS)}}, kT5, kX + 0x80);
    g.steps.insert(g.steps.begin() + 2,
                   TimeStep{{{0, prelu8(kT4, kX, kT5, kX + 0x80, kS)}},
                            {{0, move(ST_OUTPUT_NEURON, st_output(kX, kT4, store_size))}}});
    g.split = {key(kT4, 2)};  // the layer and the store
    return g;
  };
  struct Row {
    const char *what;
    Group g;
    bool refused;
    const char *said = "the layout does not hold these shapes";
  };
  const std::vector<Row> rows = {
      // (Refused on its type first, which would read across the slice.)
      {"an FP32 store of an 8-bit slice reading across the slice a layer of its step writes", store_beside(kFp32),
       true, "as data size 0, which its producer wrote as 2"},
      {"the same store with the slice's 8-bit data size beside that layer", store_beside(kInt8), false},
      {"an 8-bit PReLU's scratch 36 bytes into its own output",
       group({{0, prelu8(kInA, kA, kT4, kX, kX + 36)}}, kT4, kX), true},
      {"an 8-bit PReLU's output over part of its own input",
       group({{0, prelu8(kInA, kA, kT4, kA + 32, kS)}}, kT4, kA + 32), true},
      {"an 8-bit slice over part of a slice whose last reader ran earlier in the step",
       group({{0, prelu8(kInA, kA, kT4, kX, kS)}, {0, prelu8(kT4, kX, kT5, kA + 32, kS)}}, kT5, kA + 32), false},
      {"8-bit scratch over a slice whose only reader ran earlier in the step",
       group({{0, prelu8(kInA, kA, kT4, kX, kS)}, {0, prelu8(kT4, kX, kT5, kY, kA)}}, kT5, kY), false},
  };
  for_eager_and_api_cards([&](host::Card &card) {
    for (const Row &r : rows) {
      SCOPED_TRACE(r.what);
      const std::vector<uint8_t> canary(in.size() + 64, 0xee);
      card.write(kOut, canary.data(), canary.size());
      card.write(kOut + kOut5, canary.data(), canary.size());
      if (!r.refused) {
        ASSERT_TRUE(AnswerOk(card, send8(card, r.g)));
        EXPECT_EQ(card.read(kOut + kOut5, in.size()), in);
        continue;
      }
      const size_t before = commands_of(card), mark = card.console_mark();
      ASSERT_TRUE(AnswerOk(card, send8(card, r.g), 1009u));
      EXPECT_NE(card.console_since(mark).find("the layout does not hold these shapes"), std::string::npos)
          << card.console_since(mark);
      EXPECT_NE(card.console_since(mark).find(r.said), std::string::npos) << card.console_since(mark);
      EXPECT_EQ(commands_of(card) - before, 1u) << "commands past the description's copy";
      EXPECT_EQ(card.read(kOut, canary.size()), canary) << "the refused run wrote an output";
    }
  });
}

// Every slot lays a tensor at the same place: slice j + 1's load or
// producer writing it before slice j's reader at a later stage reads it
// is an overwrite (or, in the reader's step on the other engine, a race),
// refused before the group's first command; the same pipelines with the
// reader ordered before the next slot's write run right.
TEST(LocalLayoutCheck, ASlotWritingTheSameTensorBeforeAnotherSlotReadsItIsRefused) {
  const std::vector<Case> cases = {
      {"a load at stage 0 over the input its reader at stage 1 reads a step later",
       {{{}, {{0, ld(kA, kInA)}}}, {{{1, abs_of(kInA, kA, kT4, kX)}}, {}}, {{}, {{1, st(kX, kT4)}}}},
       {}, nullptr, "written over since by local slice", kT4, 2},
      {"a load at stage 0 beside its reader at stage 1 in one step",
       {{{{1, abs_of(kInA, kA, kT4, kX)}}, {{0, ld(kA, kInA)}}}, {{}, {{1, st(kX, kT4)}}}},
       {}, nullptr, "which a layer reads beside it in this time step", kT4, 2},
      {"a producer at stage 0 before the reader of its output at stage 1 in one step",
       {{{}, {{0, ld(kA, kInA)}}},
        {{{0, abs_of(kInA, kA, kT4, kX)}, {1, mul(kT4, kX, kT5, kY)}}, {}},
        {{}, {{1, st(kY, kT5)}}}},
       {}, nullptr, "written over since by a layer's command", kT5, 2},
      {"a producer at stage 0 a step before the reader of its output at stage 1",
       {{{}, {{0, ld(kA, kInA)}}},
        {{{0, abs_of(kInA, kA, kT4, kX)}}, {}},
        {{{1, mul(kT4, kX, kT5, kY)}}, {}},
        {{}, {{1, st(kY, kT5)}}}},
       {}, nullptr, "written over since by a layer's command", kT5, 2},
      {"a producer at stage 0 a step before the store of its output at stage 1",
       {{{}, {{0, ld(kA, kInA)}}}, {{{0, abs_of(kInA, kA, kT4, kX)}}, {}}, {{}, {{1, st(kX, kT4)}}}},
       {}, nullptr, "written over since by a layer's command", kT4, 2},
      // Controls: each reader before the next slot's write.
      {"the reader at stage 1 a step before the load at stage 0",
       {{{{1, abs_of(kInA, kA, kT4, kX)}}, {}}, {{}, {{0, ld(kA, kInA)}}}, {{}, {{1, st(kX, kT4)}}}},
       {}, [] { return absolute(kDataA); }, "", kT4, 2},
      {"the reader at stage 1 before the producer at stage 0 in one step",
       {{{}, {{0, ld(kA, kInA)}}},
        {{{1, mul(kT4, kX, kT5, kY)}, {0, abs_of(kInA, kA, kT4, kX)}}, {}},
        {{}, {{1, st(kY, kT5)}}}},
       {}, [] { return scaled(absolute(kDataA), 1.5f); }, "", kT5, 2},
  };
  run_cases(cases);
}

// Constants loaded in the step of a layer that reads their address, where
// no earlier load laid them, race with the read (for a load once, in the
// first slice): refused before the group's first command, for every layer
// that reads constants; loaded a step earlier, they are read right.
TEST(LocalLayoutCheck, ConstantsLoadedBesideTheirFirstReaderAreRefused) {
  const std::vector<Case> cases = {
      {"biases loaded for the slice in the step of their reader",
       {{{}, {{0, ld(kA, kInA)}}},
        {{{0, bias(kInA, kA, kK, kT4, kX)}}, {{0, coeff(kK, kBiases, false)}}},
        {{}, {{0, st(kX, kT4)}}}},
       {}, nullptr, "which a layer reads beside it in this time step", kT5, 1, true},
      {"biases loaded once in the step of their reader",
       {{{}, {{0, ld(kA, kInA)}}},
        {{{0, bias(kInA, kA, kK, kT4, kX)}}, {{0, coeff(kK, kBiases, true)}}},
        {{}, {{0, st(kX, kT4)}}}},
       {}, nullptr, "which a layer reads beside it in this time step"},
      {"PReLU slopes loaded for the slice in the step of their reader",
       {{{}, {{0, ld(kA, kInA)}}},
        {{{0, prelu(kInA, kA, kK, kT4, kX, kS)}}, {{0, coeff(kK, kSlopes, false)}}},
        {{}, {{0, st(kX, kT4)}}}},
       {}, nullptr, "which a layer reads beside it in this time step", kT5, 1, true},
      {"convolution weights loaded once in the step of their reader",
       {{{}, {{0, ld(kA, kInA)}}},
        {{{0, conv1(kInA, kA, kK, kT4, kX)}}, {{0, conv_weights(kK, true)}}},
        {{}, {{0, st(kX, kT4)}}}},
       {}, nullptr, "which a layer reads beside it in this time step"},
      {"scale factors loaded for the slice in the step of their reader",
       {{{}, {{0, ld(kA, kInA)}}},
        {{{0, scale(kInA, kA, kK, kT4, kX)}}, {{0, coeff(kK, kSlopes, false)}}},
        {{}, {{0, st(kX, kT4)}}}},
       {}, nullptr, "which a layer reads beside it in this time step", kT5, 1, true},
      {"batch normalisation means loaded for the slice in the step of their reader",
       {{{}, {{0, ld(kA, kInA)}, {0, coeff(kK + 0x80, kBiases, true)}}},
        {{{0, batchnorm(kInA, kA, kK, kK + 0x80, kT4, kX)}}, {{0, coeff(kK, kSlopes, false)}}},
        {{}, {{0, st(kX, kT4)}}}},
       {}, nullptr, "which a layer reads beside it in this time step", kT5, 1, true},
      // Controls: loaded a step before.
      {"biases loaded for the slice a step before their reader",
       {{{}, {{0, ld(kA, kInA)}, {0, coeff(kK, kBiases, false)}}},
        {{{0, bias(kInA, kA, kK, kT4, kX)}}, {}},
        {{}, {{0, st(kX, kT4)}}}},
       {}, [] { return biased(kDataA, kBiasData, C, kPlane); }, "", kT4},
      {"PReLU slopes loaded once a step before their reader",
       {{{}, {{0, ld(kA, kInA)}, {0, coeff(kK, kSlopes, true)}}},
        {{{0, prelu(kInA, kA, kK, kT4, kX, kS)}}, {}},
        {{}, {{0, st(kX, kT4)}}}},
       {}, [] { return prelu(kDataA, kSlopeData, C, kPlane); }, "", kT4},
  };
  run_cases(cases);
}

// An operand (weights, biases, slopes, factors, means) read where nothing
// was loaded in the group reads what an earlier group left there: refused
// before the group's first command naming the layer and the operand, for
// every layer that reads constants; constants loaded once in the first slice
// and read by every slice run right (the controls above).
TEST(LocalLayoutCheck, AnOperandNothingLoadedIsRefused) {
  const char *said = "where nothing was loaded in the group";
  const std::vector<Case> cases = {
      {"a bias add's biases never loaded",
       {{{}, {{0, ld(kA, kInA)}}}, {{{0, bias(kInA, kA, kK, kT4, kX)}}, {}}, {{}, {{0, st(kX, kT4)}}}},
       {}, nullptr, said},
      {"a PReLU's slopes never loaded",
       {{{}, {{0, ld(kA, kInA)}}}, {{{0, prelu(kInA, kA, kK, kT4, kX, kS)}}, {}}, {{}, {{0, st(kX, kT4)}}}},
       {}, nullptr, said},
      {"a convolution's weights never loaded",
       {{{}, {{0, ld(kA, kInA)}}}, {{{0, conv1(kInA, kA, kK, kT4, kX)}}, {}}, {{}, {{0, st(kX, kT4)}}}},
       {}, nullptr, said},
      {"a scale's factors never loaded",
       {{{}, {{0, ld(kA, kInA)}}}, {{{0, scale(kInA, kA, kK, kT4, kX)}}, {}}, {{}, {{0, st(kX, kT4)}}}},
       {}, nullptr, said},
      {"a batch normalisation's variances never loaded, its means loaded",
       {{{}, {{0, ld(kA, kInA)}, {0, coeff(kK, kSlopes, true)}}},
        {{{0, batchnorm(kInA, kA, kK, kK + 0x80, kT4, kX)}}, {}},
        {{}, {{0, st(kX, kT4)}}}},
       {}, nullptr, said},
      {"biases loaded a step after their reader",
       {{{}, {{0, ld(kA, kInA)}}},
        {{{0, bias(kInA, kA, kK, kT4, kX)}}, {}},
        {{}, {{0, st(kX, kT4)}, {0, coeff(kK, kBiases, false)}}}},
       {}, nullptr, said},
  };
  run_cases(cases);
}

// A store (GDMA) in the time step of the layer that writes its slice (the
// tensor engine) races with it: refused before the group's first command,
// whatever layer writes the slice; a step later it stores the slice right.
// The native card's heap held but for blocks of at most `spare` bytes (the
// firmware's own heap: the card runs in this process and waits between
// messages), given back when it goes.
class HeapHeld {
 public:
  explicit HeapHeld(size_t spare) {
    for (size_t largest; (largest = largest_block()) > spare;) {
      // The first block is cut to leave `spare` behind it; the rest go whole.
      void *p = __wrap_malloc(held_.empty() && largest - spare >= 64 ? largest - spare : largest);
      if (p == nullptr) break;
      held_.push_back(p);
    }
  }
  ~HeapHeld() {
    for (void *p : held_) __wrap_free(p);
  }

 private:
  static size_t largest_block() {
    size_t lo = 0, hi = 1 << 17;  // (the heap is 64 KB)
    while (lo + 8 < hi) {
      const size_t mid = (lo + hi) / 2;
      void *p = __wrap_malloc(mid);
      (p != nullptr ? lo : hi) = mid;
      __wrap_free(p);
    }
    return lo;
  }
  std::vector<void *> held_;
};

// A small group checked on a nearly full heap: the check's lists take none
// of it (they lie in a room of their own), so the group is served right with
// blocks of at most 6 KB (the message's 4 KB buffer, the run's tables and
// its pipeline's slots and lists); on still less it is refused before its
// first command, the card serving on.
TEST(LocalLayoutCheck, AGroupOnANearlyFullHeapIsCheckedInLessRoom) {
  Case c = {"the absolute value, then a product of it with the input",
            {{{}, {{0, ld(kA, kInA)}}},
             {{{0, abs_of(kInA, kA, kT4, kX)}, {0, mul(kT4, kX, kT5, kY)}}, {}},
             {{}, {{0, st(kY, kT5)}}}},
            {},
            [] { return scaled(absolute(kDataA), 1.5f); }};
  auto card = eager_card();
  ASSERT_EQ(card->state(), host::Card::State::Running) << card->trouble();
  const Group g = group_of(c, false);
  const V want = c.want();
  ASSERT_TRUE(AnswerOk(*card, send(*card, g)));
  // The least spare block it is served with, in steps of 128 bytes.
  size_t served = 0;
  for (size_t spare = 128; spare <= 12288 && served == 0; spare += 128) {
    std::optional<host::Answer> answer;
    {
      HeapHeld held(spare);
      answer = send(*card, g);
    }
    ASSERT_TRUE(answer.has_value()) << card->trouble();
    ASSERT_EQ(card->state(), host::Card::State::Running) << card->trouble();
    if (answer->result != 0) {
      EXPECT_EQ(answer->result, 1009u) << "with blocks of " << spare << " bytes";
      continue;
    }
    served = spare;
    EXPECT_EQ(get<float>(*card, kOut + kOut5, want.size()), want) << "with blocks of " << spare << " bytes";
  }
  EXPECT_GT(served, 0u);
  EXPECT_LE(served, 6144u) << "served only with blocks as large as a check's lists would ask";
  // And with the whole heap again.
  ASSERT_TRUE(AnswerOk(*card, send(*card, g)));
  EXPECT_EQ(get<float>(*card, kOut + kOut5, want.size()), want);
}

TEST(LocalLayoutCheck, AStoreInTheStepOfTheLayerWritingItsSliceIsRefused) {
  const std::vector<Case> cases = {
      {"a store beside the absolute value writing its slice",
       {{{}, {{0, ld(kA, kInA)}}}, {{{0, abs_of(kInA, kA, kT4, kX)}}, {{0, st(kX, kT4)}}}},
       {}, nullptr, "which the tensor engine writes beside it in this time step"},
      {"a store beside the pooling writing its slice",
       {{{}, {{0, ld(kA, kInA)}}}, {{{0, pool1(kInA, kA, kT4, kX)}}, {{0, st(kX, kT4)}}}},
       {}, nullptr, "which the tensor engine writes beside it in this time step"},
      {"a store beside the second of two layers of the step, which writes its slice",
       {{{}, {{0, ld(kA, kInA)}}},
        {{{0, abs_of(kInA, kA, kT4, kX)}, {0, mul(kT4, kX, kT5, kY)}}, {{0, st(kY, kT5)}}}},
       {}, nullptr, "which the tensor engine writes beside it in this time step"},
      {"a store beside the absolute value writing its slice in place of its input",
       {{{}, {{0, ld(kA, kInA)}}}, {{{0, abs_of(kInA, kA, kT4, kA)}}, {{0, st(kA, kT4)}}}},
       {}, nullptr, "which the tensor engine writes beside it in this time step"},
      {"a second load of a slice beside the layer reading the first",
       {{{}, {{0, ld(kA, kInA)}}},
        {{{0, abs_of(kInA, kA, kT4, kX)}}, {{0, ld(kA, kInA)}}},
        {{{0, mul(kInA, kA, kT5, kY)}}, {}},
        {{}, {{0, st(kY, kT5)}}}},
       {key(kInA, 2)}, nullptr, "which a layer reads beside it in this time step"},
      // Control: the store a step later.
      {"the store a step after the layer writing its slice",
       {{{}, {{0, ld(kA, kInA)}}}, {{{0, abs_of(kInA, kA, kT4, kX)}}, {}}, {{}, {{0, st(kX, kT4)}}}},
       {}, [] { return absolute(kDataA); }, "", kT4},
  };
  run_cases(cases);
}

// What a float kernel lets lie over an input it reads for the last time
// (interp/local_overlap.h), from the input's start: its output (bias add,
// binary on either tensor, constant binary, weighted sum on its first
// input) and a PReLU's scratch, which may be the input itself. Each runs
// right; the same region anywhere else over the input, or over an input read
// again later, is refused.
TEST(LocalLayoutCheck, EachFloatKernelsOverlapsRunAndNoOther) {
  const std::vector<Case> cases = {
      {"a bias add's output at its input's start",
       {{{}, {{0, ld(kA, kInA)}, {0, coeff(kK, kBiases, false)}}},
        {{{0, bias(kInA, kA, kK, kT4, kA)}}, {}},
        {{}, {{0, st(kA, kT4)}}}},
       {}, [] { return biased(kDataA, kBiasData, C, kPlane); }, "", kT4},
      {"a binary layer's output at its second tensor's start",
       {{{}, {{0, ld(kA, kInA)}, {0, ld(kB, kInB)}}},
        {{{0, add(kInA, kA, kInB, kB, kT4, kB)}}, {}},
        {{}, {{0, st(kB, kT4)}}}},
       {}, [] { return ref::chain::sum(kDataA, kDataB); }, "", kT4},
      {"a binary layer's output at its first tensor's start",
       {{{}, {{0, ld(kA, kInA)}, {0, ld(kB, kInB)}}},
        {{{0, add(kInA, kA, kInB, kB, kT4, kA)}}, {}},
        {{}, {{0, st(kA, kT4)}}}},
       {}, [] { return ref::chain::sum(kDataA, kDataB); }, "", kT4},
      {"a constant binary's output at its input's start",
       {{{}, {{0, ld(kA, kInA)}}}, {{{0, mul(kInA, kA, kT4, kA)}}, {}}, {{}, {{0, st(kA, kT4)}}}},
       {}, [] { return scaled(kDataA, 1.5f); }, "", kT4},
      {"a weighted sum's output at its first input's start",
       {{{}, {{0, ld(kA, kInA)}, {0, ld(kB, kInB)}}},
        {{{0, sum(kInA, kA, kInB, kB, kT4, kA)}}, {}},
        {{}, {{0, st(kA, kT4)}}}},
       {}, [] { return ref::chain::sum(kDataA, kDataB); }, "", kT4},
      {"a PReLU's scratch at its input's start",
       {{{}, {{0, ld(kA, kInA)}, {0, coeff(kK, kSlopes, false)}}},
        {{{0, prelu(kInA, kA, kK, kT4, kX, kA)}}, {}},
        {{}, {{0, st(kX, kT4)}}}},
       {}, [] { return prelu(kDataA, kSlopeData, C, kPlane); }, "", kT4},
      {"a leaky ReLU's scratch at its input's start",
       {{{}, {{0, ld(kA, kInA)}}}, {{{0, leaky(kInA, kA, kT4, kX, kA)}}, {}}, {{}, {{0, st(kX, kT4)}}}},
       {}, [] { return prelu(kDataA, kLeaky, C, kPlane); }, "", kT4},
      // Refused: another start, another pair, or an input read again.
      {"a bias add's output 16 bytes into its input",
       {{{}, {{0, ld(kA, kInA)}, {0, coeff(kK, kBiases, false)}}},
        {{{0, bias(kInA, kA, kK, kT4, kA + 16)}}, {}},
        {{}, {{0, st(kA + 16, kT4)}}}},
       {}, nullptr, "where its kernel does not let it lie"},
      {"a binary layer's output 16 bytes into its second tensor",
       {{{}, {{0, ld(kA, kInA)}, {0, ld(kB, kInB)}}},
        {{{0, add(kInA, kA, kInB, kB, kT4, kB + 16)}}, {}},
        {{}, {{0, st(kB + 16, kT4)}}}},
       {}, nullptr, "where its kernel does not let it lie"},
      {"a PReLU's scratch 16 bytes into its input",
       {{{}, {{0, ld(kA, kInA)}, {0, coeff(kK, kSlopes, false)}}},
        {{{0, prelu(kInA, kA, kK, kT4, kX, kA + 16)}}, {}},
        {{}, {{0, st(kX, kT4)}}}},
       {}, nullptr, "where its kernel does not let it lie"},
      {"a PReLU's scratch at the start of an input a later layer reads",
       {{{}, {{0, ld(kA, kInA)}, {0, coeff(kK, kSlopes, false)}}},
        {{{0, prelu(kInA, kA, kK, kT4, kX, kA)}, {0, add(kT4, kX, kInA, kA, kT5, kY)}}, {}},
        {{}, {{0, st(kY, kT5)}}}},
       {key(kInA, 2)}},
      {"a convolution's output at its input's start",
       {{{}, {{0, ld(kA, kInA)}, {0, conv_weights(kK, true)}}},
        {{{0, conv1(kInA, kA, kK, kT4, kA)}}, {}},
        {{}, {{0, st(kA, kT4)}}}},
       {}, nullptr, "where its kernel does not let it lie"},
      {"a PReLU's output at its input's start",
       {{{}, {{0, ld(kA, kInA)}, {0, coeff(kK, kSlopes, false)}}},
        {{{0, prelu(kInA, kA, kK, kT4, kA, kS)}}, {}},
        {{}, {{0, st(kA, kT4)}}}},
       {}, nullptr, "where its kernel does not let it lie"},
  };
  run_cases(cases);
}

// The float broadcast kernel copies its one-channel operand across the
// other's lanes (min(c, 64) of them) in the operand's own place before its
// binary command: a write of the layer over lanes 1..63 at the operand's
// offset. A live slice there (read later in the group) is refused before the
// group's first command, whichever operand has the one channel; the same
// slice elsewhere, or just past the copy, runs right; and the copy over the
// operand's own place alone runs right, the operand's own lane still
// holding it for a later reader.
TEST(LocalLayoutCheck, TheBroadcastKernelsLaneCopyIsAWriteOfTheLayer) {
  const auto a_plus_b0 = [] { return ref::chain::plus_plane(kDataA, kDataB, C, kPlane); };
  const auto a_times = [] { return scaled(kDataA, 1.5f); };
  // Net input 3 (one channel) at kB, net input 1 at `a`; net
  // output 4 (1.5 x) at `live`, read by its store at the end; the broadcast
  // sum (B's one channel given as operand `b_first` ? A : B) into kY.
  const auto steps = [](uint32_t a, uint32_t live, bool b_first) -> std::vector<TimeStep> {
    return {{{}, {{0, ld(a, kInA)}, {0, ld(kB, kInB)}}},
            {{{0, mul(kInA, a, kT4, live)},
              {0, b_first ? bcast_add(kInB, kB, kInA, a, kT5, kY) : bcast_add(kInA, a, kInB, kB, kT5, kY)}},
             {}},
            {{}, {{0, st(live, kT4)}, {0, st(kY, kT5)}}}};
  };
  const char *said = "the broadcast kernel's lane copy";
  const std::vector<uint32_t> twice = {key(kInA, 2)};
  std::vector<Case> cases = {
      // Refused: a live slice in lanes the copy lays.
      {"a live slice in lanes 1..4 at operand B's offset", steps(kA, in_lane(1, kB), false), twice, nullptr, said},
      {"a live slice in lanes 1..4 at operand A's offset", steps(kA, in_lane(1, kB), true), twice, nullptr, said},
      {"a live slice in lanes 3..6 from 64 bytes into the copy", steps(kA, in_lane(3, kB + 0x40), false), twice,
       nullptr, said},
      {"the other operand itself in lanes 1..4 at the one-channel operand's offset, read after the copy",
       {{{}, {{0, ld(in_lane(1, kB), kInA)}, {0, ld(kB, kInB)}}},
        {{{0, bcast_add(kInA, in_lane(1, kB), kInB, kB, kT5, kY)}}, {}},
        {{}, {{0, st(kY, kT5)}}}},
       {}, nullptr, nullptr},
      // Controls: the live slice elsewhere, or just past the copy's bytes.
      {"the live slice in lanes 1..4 elsewhere, operand B of one channel", steps(kA, in_lane(1, kS), false), twice,
       a_plus_b0, "", kT5, 1, false, a_times},
      {"the live slice in lanes 1..4 elsewhere, operand A of one channel", steps(kA, in_lane(1, kS), true), twice,
       a_plus_b0, "", kT5, 1, false, a_times},
      {"the live slice in lanes 1..4 just past the copy", steps(kA, in_lane(1, kB + 0x100), false), twice, a_plus_b0,
       "", kT5, 1, false, a_times},
      {"the live slice in lane 0 over nothing the copy lays", steps(kA, kB + 0x100, false), twice, a_plus_b0, "", kT5,
       1, false, a_times},
      // The kernel's own use: the copy over the operand's place alone, the
      // operand's own lane read again after it.
      {"the lane copy over the one-channel operand's own place",
       {{{}, {{0, ld(kA, kInA)}, {0, ld(kB, kInB)}}},
        {{{0, bcast_add(kInA, kA, kInB, kB, kT5, kY)}}, {}},
        {{}, {{0, st(kY, kT5)}}}},
       {}, a_plus_b0},
      {"the one-channel operand read again after its lane copy",
       {{{}, {{0, ld(kA, kInA)}, {0, ld(kB, kInB)}}},
        {{{0, bcast_add(kInA, kA, kInB, kB, kT5, kY)}, {0, mul(kInB, kB, kT4, kX)}}, {}},
        {{}, {{0, st(kY, kT5)}, {0, st(kX, kT4)}}}},
       {key(kInB, 2)}, a_plus_b0, "", kT5, 1, false,
       [] { return scaled(V(kDataB.begin(), kDataB.begin() + N * kPlane), 1.5f); }},
  };
  for (Case &c : cases) c.b_channels = 1;
  // Net input 3 of four channels loaded with a channel override of one: the
  // load lays all four channels, its record lists one, and only that lane is
  // read. The lane copy over the loaded-but-unread lanes 1..3 is the
  // kernel's own, the one-channel operand given as B or as A.
  const auto a_plus_b_first = [] {
    V b0;
    for (uint32_t n = 0; n < N; n++)
      b0.insert(b0.end(), kDataB.begin() + n * C * kPlane, kDataB.begin() + (n * C + 1) * kPlane);
    return ref::chain::plus_plane(kDataA, b0, C, kPlane);
  };
  const auto override_load = [](bool b_first) -> std::vector<TimeStep> {
    return {{{}, {{0, ld(kA, kInA)}, {0, move(LD_INPUT_NEURON, ld_input(kB, kInB, kFp32, 1))}}},
            {{{0, b_first ? bcast_add(kInB, kB, kInA, kA, kT5, kY) : bcast_add(kInA, kA, kInB, kB, kT5, kY)}}, {}},
            {{}, {{0, st(kY, kT5)}}}};
  };
  cases.push_back({"the lane copy over the unread lanes of a one-channel override load, operand B",
                   override_load(false), {}, a_plus_b_first});
  cases.push_back({"the lane copy over the unread lanes of a one-channel override load, operand A",
                   override_load(true), {}, a_plus_b_first});
  // The override load lays the one channel its record lists, no lane past
  // it: a layer writing a live slice in lanes 1..3 beside it meets nothing.
  cases.push_back({"an override load beside a layer writing a live slice in the lanes past its channel",
                   {{{}, {{0, ld(kA, kInA)}}},
                    {{{0, mul(kInA, kA, kT4, in_lane(1, kB))}},
                     {{0, move(LD_INPUT_NEURON, ld_input(kB, kInB, kFp32, 1))}}},
                    {{{0, mul(kInB, kB, kT5, kY)}}, {}},
                    {{}, {{0, st(in_lane(1, kB), kT4)}, {0, st(kY, kT5)}}}},
                   {},
                   [] {
                     V b0;
                     for (uint32_t n = 0; n < N; n++)
                       b0.insert(b0.end(), kDataB.begin() + n * C * kPlane, kDataB.begin() + (n * C + 1) * kPlane);
                     return scaled(b0, 1.5f);
                   },
                   "", kT5, 1, false, a_times});
  run_cases(cases);
}

// The table lists every kernel once, in order, with what it does.
TEST(LocalLayoutCheck, TheOverlapTableHasARowPerKernel) {
  for (int k = 0; k < LOCAL_KERNEL_NUM; k++) {
    SCOPED_TRACE(k);
    EXPECT_EQ(g_local_overlaps[k].kernel, k);
    EXPECT_NE(std::string(g_local_overlaps[k].name), "");
    EXPECT_NE(std::string(g_local_overlaps[k].why), "");
  }
}

}  // namespace
}  // namespace zv::test

namespace zv::test {
namespace {

// An activation of `type` (sqrt, log, sin, cos, exp, abs) of x into `out`,
// its scratch at kS (sqrt, rsqrt and abs take none).
Words active_of(uint32_t type, uint32_t in_id, uint32_t in, uint32_t out_id, uint32_t out) {
  const auto rec = record<active_param_t>([&](auto &r) { r.active_type = type; });
  if (type == ACTIVE_SQRT || type == ACTIVE_RSQRT || type == ACTIVE_ABS)
    return layer(DYNAMIC_LAYER_ACTIVE, kFp32, rec, {in_id << 16 | out_id, in, out});
  return layer(DYNAMIC_LAYER_ACTIVE, kFp32, rec, {in_id << 16 | out_id, in, out, kS});
}

// The kernels that write their own input (sqrt's rsqrt copied into x, log,
// sin, cos, and exp's clamp of x): their writes are logged from their
// commands. Those with a scratch (log, sin, cos, exp, ELU) work on a copy of
// an input a later layer reads, which then reads x as loaded: the sum of x
// and the activation equals x plus the activation run alone, and a leaky
// ReLU after exp reads x; sqrt, which takes no scratch, writes x, and the
// later reader is refused before the group's first command with nothing
// written; after a kernel that leaves x alone (abs), it runs right.
TEST(LocalCommandLog, AKernelWritingItsInputIsAWriteOverTheInputsLaterReaders) {
  const auto alone = [](uint32_t type) -> std::vector<TimeStep> {
    return {{{}, {{0, ld(kA, kInA)}}}, {{{0, active_of(type, kInA, kA, kT4, kX)}}, {}}, {{}, {{0, st(kX, kT4)}}}};
  };
  const auto x_again = [](uint32_t type) -> std::vector<TimeStep> {
    return {{{}, {{0, ld(kA, kInA)}}},
            {{{0, active_of(type, kInA, kA, kT4, kX)}, {0, add(kInA, kA, kT4, kX, kT5, kY)}}, {}},
            {{}, {{0, st(kY, kT5)}}}};
  };
  const auto after = [](uint32_t type) -> std::vector<TimeStep> {
    return {{{}, {{0, ld(kA, kInA)}}},
            {{{0, active_of(type, kInA, kA, kT4, kX)}, {0, leaky(kInA, kA, kT5, kY, kS + 0x4000)}}, {}},
            {{}, {{0, st(kX, kT4)}, {0, st(kY, kT5)}}}};
  };
  const std::vector<uint32_t> twice = {key(kInA, 2)};
  // Refused: sqrt writes the x a sum reads again.
  run_cases({{"sqrt, then a sum reading x again", x_again(ACTIVE_SQRT), twice, nullptr,
              "written over since by a layer's command"},
             {"abs, then a sum reading x again", x_again(ACTIVE_ABS), twice,
              [] { return ref::chain::sum(kDataA, absolute(kDataA)); }}});
  // Served: the others keep x for its later reader.
  const uint32_t kept[] = {ACTIVE_LOG, ACTIVE_SIN, ACTIVE_COS, ACTIVE_EXP, ACTIVE_ELU};
  for_eager_and_api_cards([&](host::Card &card) {
    for (const uint32_t type : kept)
      for (const bool rows : {false, true}) {
        SCOPED_TRACE("activation " + std::to_string(type) + (rows ? ", row slices" : ", batch slices"));
        ASSERT_TRUE(AnswerOk(card, send(card, group_of(Case{"alone", alone(type)}, rows))));
        const V f = get<float>(card, kOut, kCount);
        ASSERT_TRUE(AnswerOk(card, send(card, group_of(Case{"x again", x_again(type), twice, nullptr, "", kT5}, rows))));
        EXPECT_EQ(get<float>(card, kOut + kOut5, kCount), ref::chain::sum(kDataA, f));
        if (type != ACTIVE_EXP) continue;
        Case leaky_after{"a leaky ReLU after exp", after(type), twice};
        ASSERT_TRUE(AnswerOk(card, send(card, group_of(leaky_after, rows))));
        EXPECT_EQ(get<float>(card, kOut, kCount), f);
        EXPECT_EQ(get<float>(card, kOut + kOut5, kCount), prelu(kDataA, kLeaky, C, kPlane));
      }
  });
}

// x converted to signed 8-bit (four items to a word), its rounding through
// work tensors at kS.
Words to_int8(uint32_t in_id, uint32_t in, uint32_t out_id, uint32_t out) {
  return layer(DYNAMIC_LAYER_DTYPE_CONVERT, kFp32,
               record<dtype_convert_param_t>([](auto &r) { r.from_type = 0, r.to_type = 2; }),
               {in_id, in, out_id, out, kS});
}

// Reads logged where the commands read (their address words), not where the
// records lie: a layer whose input word names lane 1 while its input's record
// lies at 0x200 reads bytes not its input's (those a load of its own time
// step writes), refused for that first; a store
// whose local word names the bytes a layer of its step writes; a store of
// data size FP32 over an 8-bit slice of two items (one word an element),
// which reads two words an element, across the slice the pooling of its step
// writes right after the 8-bit one; each refused before the group's first
// command as a race. Controls: the same words where the records lie, and the
// pooled slice past the FP32 store's reach, run right.
TEST(LocalCommandLog, AReadIsLoggedWhereItsCommandReads) {
  // The first layer (of kind `kind`) reads tensor 1, whose record lies at
  // 0x200, from its input word `word`; the load of tensor 2 at kA runs
  // beside it; a sum of both is stored.
  enum Kind { kAbs, kMul, kPool, kConv };
  const auto beside_load = [](Kind kind, uint32_t word) -> std::vector<TimeStep> {
    const Words first = kind == kAbs    ? abs_of(kInA, word, kT4, kX)
                        : kind == kMul  ? mul(kInA, word, kT4, kX)
                        : kind == kPool ? pool1(kInA, word, kT4, kX)
                                        : conv1(kInA, word, kK, kT4, kX);
    std::vector<Item> loads = {{0, ld(0x200, kInA)}};
    if (kind == kConv) loads.push_back({0, conv_weights(kK, true)});
    return {{{}, loads},
            {{{0, first}}, {{0, ld(kA, kInB)}}},
            {{{0, add(kT4, kX, kInB, kA, kT5, kY)}}, {}},
            {{}, {{0, st(kY, kT5)}}}};
  };
  // A convolution whose weights word names `weights` while its weights are
  // loaded at kK.
  const auto weights_at = [](uint32_t weights) -> std::vector<TimeStep> {
    return {{{}, {{0, ld(0x200, kInA)}, {0, conv_weights(kK, true)}}},
            {{{0, conv1(kInA, 0x200, weights, kT4, kX)}}, {{0, ld(kA, kInB)}}},
            {{{0, add(kT4, kX, kInB, kA, kT5, kY)}}, {}},
            {{}, {{0, st(kY, kT5)}}}};
  };
  // A binary layer (`broadcast`: the broadcast binary, whose A is its input
  // word) of A loaded at kA and B at kB, naming A at `a` and B at `b`.
  const auto binary_at = [](bool broadcast, uint32_t a, uint32_t b) -> std::vector<TimeStep> {
    const Words l = broadcast ? bcast_add(kInA, a, kInB, b, kT5, kY) : add(kInA, a, kInB, b, kT5, kY);
    return {{{}, {{0, ld(kA, kInA)}, {0, ld(kB, kInB)}}}, {{{0, l}}, {}}, {{}, {{0, st(kY, kT5)}}}};
  };
  const auto a_plus_b = [] { return ref::chain::sum(kDataA, kDataB); };
  const auto store_beside = [](uint32_t word) -> std::vector<TimeStep> {
    return {{{}, {{0, ld(kA, kInA)}}},
            {{{0, abs_of(kInA, kA, kT4, kX)}}, {}},
            {{{0, mul(kT4, kX, kT5, kY)}}, {{0, st(word, kT4)}}},
            {{}, {{0, st(kY, kT5)}}}};
  };
  const auto fp32_store_of_8bit = [](uint32_t pooled) -> std::vector<TimeStep> {
    return {{{}, {{0, ld(kA, kInA)}}},
            {{{0, to_int8(kInA, kA, kT4, kX)}}, {}},
            {{{0, pool1(kInA, kA, kT5, pooled)}}, {{0, st(kX, kT4, kFp32)}}},
            {{}, {{0, st(pooled, kT5)}}}};
  };
  const auto abs_plus_b = [] { return ref::chain::sum(absolute(kDataA), kDataB); };
  const auto scaled_plus_b = [] { return ref::chain::sum(scaled(kDataA, 1.5f), kDataB); };
  // (Its input word names lane 1, outside its input's slice: refused on that
  // first, before the race with the load.)
  const char *beside = "outside its slice";
  const std::vector<Case> cases = {
      {"abs whose input word names lane 1 beside the load there", beside_load(kAbs, in_lane(1, 0)), {}, nullptr,
       beside},
      {"a constant product whose input word names lane 1 beside the load there", beside_load(kMul, in_lane(1, 0)),
       {}, nullptr, beside},
      {"a pooling whose input word names lane 1 beside the load there", beside_load(kPool, in_lane(1, 0)), {},
       nullptr, beside},
      {"a convolution whose input word names lane 1 beside the load there", beside_load(kConv, in_lane(1, 0)), {},
       nullptr, beside},
      {"a convolution whose weights word names its input's slice", weights_at(0x200), {}, nullptr,
       "where it names constants"},
      // Each operand word of the binary layers on the other operand's slice.
      {"a binary layer whose B word names A's slice", binary_at(false, kA, kA), {}, nullptr,
       "the slice of tensor 1, where it names tensor 3"},
      {"a binary layer whose A word names B's slice", binary_at(false, kB, kB), {}, nullptr,
       "the slice of tensor 3, where it names tensor 1"},
      {"a broadcast binary layer whose B word names A's slice", binary_at(true, kA, kA), {}, nullptr,
       "the slice of tensor 1, where it names tensor 3"},
      {"a broadcast binary layer whose A word names B's slice", binary_at(true, kB, kB), {}, nullptr,
       "outside its slice"},
      {"a binary layer naming A and B where they lie", binary_at(false, kA, kB), {}, a_plus_b},
      {"a broadcast binary layer naming A and B where they lie", binary_at(true, kA, kB), {}, a_plus_b},
      {"a pooling whose input word names its record", beside_load(kPool, 0x200), {},
       [] { return ref::chain::sum(kDataA, kDataB); }},
      {"a store whose local word names the output a layer of its step writes", store_beside(kY), {key(kT4, 2)},
       nullptr, "outside its slice"},
      {"an FP32 store of a two-item 8-bit slice reading across the pooling's output of its step",
       fp32_store_of_8bit(kX + 0x80), {key(kInA, 2)}, nullptr, "as data size 0, which its producer wrote as 2", kT5,
       1, true},
      {"abs whose input word names its record", beside_load(kAbs, 0x200), {}, abs_plus_b},
      {"a constant product whose input word names its record", beside_load(kMul, 0x200), {}, scaled_plus_b},
      {"a store whose local word names its record", store_beside(kX), {key(kT4, 2)},
       [] { return scaled(absolute(kDataA), 1.5f); },
       "", kT5, 1, false, [] { return absolute(kDataA); }},
      // Apart from the pooling's output, the FP32 store of 8-bit data is
      // still the wrong type.
      {"the pooling's output past the FP32 store's reach", fp32_store_of_8bit(kX + 0x100), {key(kInA, 2)}, nullptr,
       "as data size 0, which its producer wrote as 2", kT5, 1, true},
  };
  run_cases(cases);
}

// Float sqrt and rsqrt compute element by element at the same positions in
// every command (rsqrt one command; sqrt rsqrt into the output, copied into
// the input, then its inverse): laid over their input they are served, with
// the values of the same layers laid apart.
TEST(LocalCommandLog, RootsInPlaceAgreeWithRootsApart) {
  const auto steps = [](uint32_t type, uint32_t out) -> std::vector<TimeStep> {
    return {{{}, {{0, ld(kA, kInA)}}},
            {{{0, abs_of(kInA, kA, kT4, kX)}, {0, active_of(type, kT4, kX, kT5, out)}}, {}},
            {{}, {{0, st(out, kT5)}}}};
  };
  for_eager_and_api_cards([&](host::Card &card) {
    for (const uint32_t type : {uint32_t(ACTIVE_SQRT), uint32_t(ACTIVE_RSQRT)})
      for (const bool rows : {false, true}) {
        SCOPED_TRACE(std::string(type == ACTIVE_SQRT ? "sqrt" : "rsqrt") + (rows ? ", row slices" : ", batch slices"));
        Case apart{"apart", steps(type, kY)}, over{"in place", steps(type, kX)};
        ASSERT_TRUE(AnswerOk(card, send(card, group_of(apart, rows))));
        const V want = get<float>(card, kOut + kOut5, kCount);
        const std::vector<uint8_t> canary(kCount * 4, 0xee);
        card.write(kOut + kOut5, canary.data(), canary.size());
        ASSERT_TRUE(AnswerOk(card, send(card, group_of(over, rows))));
        EXPECT_EQ(get<float>(card, kOut + kOut5, kCount), want);
        EXPECT_GT(want[5], 0.0f);
      }
  });
}

}  // namespace
}  // namespace zv::test

namespace zv::test {
namespace {

using namespace layout_rig;
using V = ref::chain::V;

// A chain of `layers` absolute values in one time step, each over the
// previous one's output (alternating between two regions), stored last.
Group abs_chain(uint32_t layers) {
  std::vector<Item> items;
  uint32_t in_id = kInA, in = kA;
  for (uint32_t i = 0; i < layers; i++) {
    const uint32_t out_id = i + 1 == layers ? kT5 : 100 + i, out = i % 2 == 0 ? kX : kY;
    items.push_back({0, abs_of(in_id, in, out_id, out)});
    in_id = out_id, in = out;
  }
  Group g;
  g.inputs = {kInA, kInB};
  g.new_keys = {key(kT4, 0), key(kT5, 0)};
  g.n_slice = 1;
  g.steps = {{{}, {{0, ld(kA, kInA)}}}, {items, {}}, {{}, {{0, st(in, kT5)}}}};
  return g;
}

void set_profile(host::Card &card, uint32_t enable) {
  ASSERT_TRUE(AnswerOk(card, card.send(986, {enable}))) << "profiling " << enable;
}

// The check follows a group in a room of its own, the same on every build
// and untouched by the heap or profiling: chains of 150 to 300 layers (every
// layer's input, read last in the one time step, live beside the step's
// moves) are served right on the native cards and the ARM image, with
// profiling on and off, after served and refused runs; a chain past the room
// is refused before its first command on every card with the same line,
// naming the group, the layer it reached, the count and the room's size.
TEST(LocalLayoutCheck, TheCheckAnswersAlikeOnEveryBuildWithProfilingAndAfterAnyRun) {
  const V want = absolute(kDataA);
  const uint32_t past_room = 8000;
  std::vector<std::string> refusals;
  for_eager_and_api_cards([&](host::Card &card) {
    const std::vector<uint8_t> canary(kCount * 4 + 64, 0xee);
    const auto served = [&](uint32_t layers, const char *when) {
      card.write(kOut + kOut5, canary.data(), canary.size());
      ASSERT_TRUE(AnswerOk(card, send(card, abs_chain(layers)))) << layers << " layers " << when;
      EXPECT_EQ(get<float>(card, kOut + kOut5, want.size()), want) << layers << " layers " << when;
    };
    const auto refused = [&](const char *when) {
      SCOPED_TRACE(when);
      card.write(kOut + kOut5, canary.data(), canary.size());
      const size_t mark = card.console_mark();
      expect_refused_before_group(card, abs_chain(past_room), [&](const Group &h) { return send(card, h); },
                                  {{kOut + kOut5, canary}}, "the group is too large to check");
      const std::string said = card.console_since(mark);
      const size_t at = said.find("group 0: the layout check follows ");
      ASSERT_NE(at, std::string::npos) << said;
      const std::string line = said.substr(at, said.find('\n', at) - at);
      EXPECT_NE(line.find(" live regions at layer "), std::string::npos) << line;
      EXPECT_NE(line.find(" of time step 2 (layer type 35), more than its room of 393216 bytes holds (56 bytes each)"),
                std::string::npos)
          << line;
      refusals.push_back(line);
    };
    for (uint32_t layers : {150u, 200u, 240u, 280u, 300u}) served(layers, "on a fresh card");
    refused("on a card that served");
    served(200, "after a refused run");
    served(170, "after a refused run");
    set_profile(card, 1);
    for (uint32_t layers : {170u, 200u, 300u}) served(layers, "under profiling");
    refused("under profiling");
    served(200, "under profiling, after a refused run");
    set_profile(card, 0);
    served(280, "with profiling off again");
  });
  // The same line on every card, and for every refusal.
  ASSERT_FALSE(refusals.empty());
  for (const std::string &line : refusals) EXPECT_EQ(line, refusals.front());
}

}  // namespace
}  // namespace zv::test
