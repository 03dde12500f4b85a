// The local layout check in the order the engines run a group's accesses:
// time steps are barriers; inside a step each engine runs its own commands
// in order; the tensor engine and GDMA are unordered within a step; and
// every slice places a tensor at the same address, so that under several
// pipeline stages the next slice's write of a tensor must come after this
// slice's last read of it. A layout in which a read may see anything but the
// write of the value it reads (another slice's, or one racing it) is refused
// before the group's first command with nothing written; a layout the
// kernels allow (an output or scratch over an input the kernel reads before
// writing there) runs and computes what the plain references give. Each
// faulty row has a control beside it: the same group with the region or
// the command elsewhere.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "api_checks.h"
#include "local_group_rig.h"
#include "local_layout_rig.h"
#include "ref/fix8b_act_ref.h"
#include "ref/fix8b_affine_ref.h"
#include "ref/fix8b_ref.h"
#include "ref/layout_chain_ref.h"

namespace zv::test {
namespace {

using namespace layout_rig;
using Bytes = std::vector<uint8_t>;
using V = ref::chain::V;
namespace fr = ref::fix8b;

// 8-bit runs: eight items, four to a word; a slice of four items takes a
// word a lane as a float item does.
constexpr uint32_t kN8 = 8, kCount8 = kN8 * C * H * W;

V ramp(size_t count, float scale, float offset) {
  V v(count);
  for (size_t i = 0; i < count; i++) v[i] = float(int(i % 29)) * scale + offset;
  return v;
}
const V kDataA = ramp(kCount, 0.5f, -6.0f), kDataB = ramp(kCount, -0.25f, 3.0f);
const V kSlopeData = {0.5f, -2.0f, 0.125f, 3.0f}, kBiasData = {1.0f, -4.0f, 0.75f, 16.0f};
const Bytes kBytesA = local_rig::byte_ramp(kCount8, 37, 11), kBytesB = local_rig::byte_ramp(kCount8, 53, 200);
const std::vector<int16_t> kBias16 = {100, -300, 7, 1000};

// ---- Plain references of the 8-bit layers (1N bytes, signed data) ----

Bytes each8(const Bytes &x, const std::function<uint8_t(uint8_t, size_t)> &f) {
  Bytes y(x.size());
  for (size_t i = 0; i < x.size(); i++) y[i] = f(x[i], i);
  return y;
}
Bytes biased8(const Bytes &x) {
  return each8(x, [](uint8_t v, size_t i) { return fr::biasadd(v, kBias16[i / kPlane % C], 3, 2, true, false, 0); });
}
Bytes prelu8_of(const Bytes &x) {
  return each8(x, [](uint8_t v, size_t) { return fr::prelu(v, -3, true, 1, true, true); });
}
Bytes shifted8(const Bytes &x) {
  return each8(x, [](uint8_t v, size_t) {
    return fr::byte_of(fr::sat(fr::sat(fr::shift_by(fr::value8(v, true), 3), 16, true), 8, true));
  });
}
Bytes sum8_of(const Bytes &a, const Bytes &b) {
  return each8(a, [&](uint8_t v, size_t i) {
    fr::i64 t = fr::sat(fr::rshift_round(fr::value8(v, true) * 77, 3), 16, true);
    t = fr::sat(t + fr::rshift_round(fr::value8(b[i], true) * 13, 2), 16, true);
    return fr::byte_of(fr::sat(t, 8, true));
  });
}

// ---- The rows ----

// A group over net inputs 1 and 3 into net outputs 4 and 5: `stages`
// pipeline stages, `n_slice` items a slice (float: 2 items; 8-bit: 8).
struct Row {
  const char *what;
  bool int8;
  uint32_t stages, n_slice;
  std::vector<TimeStep> steps;
  // The output's plain reference (1N bytes); none: refused before the group.
  std::function<Bytes()> want = nullptr;
  uint32_t stored = kT4;  // the net output the reference gives
  std::vector<uint32_t> split = {};  // the split table's reader counts
};

Bytes floats(const V &v) { return local_rig::bytes_of(v); }

Group group_of(const Row &r) {
  Group g;
  g.inputs = {kInA, kInB};
  g.new_keys = {key(kT4, 0), key(kT5, 0)};
  g.n_slice = r.n_slice;
  g.stage_num = r.stages;
  g.steps = r.steps;
  g.split = r.split;
  return g;
}

std::optional<host::Answer> send(host::Card &card, const Row &r, const Group &g) {
  const Words desc = description({kInA, kInB}, {kT4, kT5}, {g});
  card.write(kDesc, desc.raw().data(), desc.raw().size());
  RunMessage m;
  use_one_output_run(m, desc);
  m.outputs = {IoOutput{kOut, 0, 0}, IoOutput{kOut + kOut5, 0, 0}};
  if (r.int8) {
    card.write(kIn, kBytesA.data(), kBytesA.size());
    card.write(kIn + 0x10000, kBytesB.data(), kBytesB.size());
    card.write(kCoeff + kBiases16, kBias16.data(), kBias16.size() * 2);
    m.has_4n_addr = true;
    m.inputs = {IoInput{kIn, kIn + 0x80000, kInt8, {kN8, C, H, W}, 0},
                IoInput{kIn + 0x10000, kIn + 0x90000, kInt8, {kN8, C, H, W}, 0}};
  } else {
    card.write(kIn, kDataA.data(), kDataA.size() * 4);
    card.write(kIn + 0x10000, kDataB.data(), kDataB.size() * 4);
    card.write(kCoeff + kSlopes, kSlopeData.data(), kSlopeData.size() * 4);
    card.write(kCoeff + kBiases, kBiasData.data(), kBiasData.size() * 4);
    m.inputs = {IoInput{kIn, 0, kFp32, {N, C, H, W}, 0}, IoInput{kIn + 0x10000, 0, kFp32, {N, C, H, W}, 0}};
  }
  return card.send(111, run_payload(m));
}

// Each row on a fresh eager card, deferred cards (the race checker on) and
// the ARM image: a refused row answers 1009 before the group's first command
// with both outputs as they were; any other answers 0 with its reference and
// no race.
void run_rows(const std::vector<Row> &rows) {
  for (const Row &r : rows) {
    SCOPED_TRACE(r.what);
    for_eager_and_api_cards([&](host::Card &card) {
      const Bytes canary(kCount * 4 + 64, 0xee);
      card.write(kOut, canary.data(), canary.size());
      card.write(kOut + kOut5, canary.data(), canary.size());
      const Group g = group_of(r);
      if (!r.want) {
        expect_refused_before_group(card, g, [&](const Group &h) { return send(card, r, h); },
                                    {{kOut, canary}, {kOut + kOut5, canary}});
        return;
      }
      const ::testing::AssertionResult ran = AnswerOk(card, send(card, r, g));
      EXPECT_TRUE(ran);
      if (!ran) return;
      const Bytes want = r.want(), got = card.read(r.stored == kT4 ? kOut : kOut + kOut5, want.size());
      if (r.int8) {
        EXPECT_EQ(got, want);
      } else {
        EXPECT_EQ(values_of<float>(got), values_of<float>(want));  // as numbers: -0 is 0
      }
    });
  }
}

Item at(uint32_t stage, Words w) { return {stage, std::move(w)}; }

// Item 1: every slice places a tensor at the same address. Under two or
// three stages the next slice's load or producer of it must come after this
// slice's reader (a later step, or the same step after it); the controls
// run the steps from the last stage down.
TEST(LocalLayoutOrder, ANextSlicesWriteBeforeThisSlicesReaderIsRefused) {
  const auto abs_a = [] { return floats(ref::chain::absolute(kDataA)); };
  const auto abs_mul = [] { return floats(ref::chain::scaled(ref::chain::absolute(kDataA), 1.5f)); };
  run_rows({
      {"two stages: the input loaded at stage 0 in the step before its stage-1 reader",
       false, 2, 1,
       {{{}, {at(0, ld(kA, kInA))}}, {{at(1, abs_of(kInA, kA, kT4, kX))}, {}}, {{}, {at(1, st(kX, kT4))}}}},
      {"control: two stages, the stage-1 reader in the step before the next slice's load",
       false, 2, 1,
       {{{at(1, abs_of(kInA, kA, kT4, kX))}, {}}, {{}, {at(1, st(kX, kT4))}}, {{}, {at(0, ld(kA, kInA))}}},
       abs_a},
      {"two stages: a stage-0 producer before its stage-1 reader in one step",
       false, 2, 1,
       {{{}, {at(0, ld(kA, kInA))}},
        {{at(0, abs_of(kInA, kA, kT4, kX)), at(1, mul(kT4, kX, kT5, kY))}, {}},
        {{}, {at(1, st(kY, kT5))}}}},
      {"control: two stages, the stage-1 reader before the next slice's stage-0 producer in one step",
       false, 2, 1,
       {{{}, {at(0, ld(kA, kInA))}},
        {{at(1, mul(kT4, kX, kT5, kY)), at(0, abs_of(kInA, kA, kT4, kX))}, {}},
        {{}, {at(1, st(kY, kT5))}}},
       abs_mul, kT5},
      {"two stages: a stage-0 producer in the step before its stage-1 reader",
       false, 2, 1,
       {{{}, {at(0, ld(kA, kInA))}},
        {{at(0, abs_of(kInA, kA, kT4, kX))}, {}},
        {{at(1, mul(kT4, kX, kT5, kY))}, {}},
        {{}, {at(1, st(kY, kT5))}}}},
      {"control: two stages, the stage-1 reader in the step before the next slice's stage-0 producer",
       false, 2, 1,
       {{{}, {at(0, ld(kA, kInA))}},
        {{at(1, mul(kT4, kX, kT5, kY))}, {}},
        {{at(0, abs_of(kInA, kA, kT4, kX))}, {}},
        {{}, {at(1, st(kY, kT5))}}},
       abs_mul, kT5},
      {"three stages in rising order: each slice's load and output written before the slice before reads them",
       false, 3, 1,
       {{{}, {at(0, ld(kA, kInA))}}, {{at(1, abs_of(kInA, kA, kT4, kX))}, {}}, {{}, {at(2, st(kX, kT4))}}}},
      {"three stages: the input loaded at stage 0 and read at stage 2 (two loads of later slices before it)",
       false, 3, 1,
       {{{at(2, abs_of(kInA, kA, kT4, kX))}, {}}, {{}, {at(2, st(kX, kT4))}}, {{}, {at(0, ld(kA, kInA))}}}},
      {"control: three stages from the last down",
       false, 3, 1,
       {{{}, {at(2, st(kX, kT4))}}, {{at(1, abs_of(kInA, kA, kT4, kX))}, {}}, {{}, {at(0, ld(kA, kInA))}}},
       abs_a},
      {"two stages: biases loaded for the slice at stage 0 in the step before their stage-1 reader",
       false, 2, 1,
       {{{}, {at(1, ld(kA, kInA)), at(0, coeff(kK, kBiases, false))}},
        {{at(1, bias(kInA, kA, kK, kT4, kX))}, {}},
        {{}, {at(1, st(kX, kT4))}}}},
      {"control: two stages, biases loaded for the slice at stage 0 in the step after their stage-1 reader",
       false, 2, 1,
       {{{}, {at(1, ld(kA, kInA))}},
        {{at(1, bias(kInA, kA, kK, kT4, kX))}, {}},
        {{}, {at(1, st(kX, kT4)), at(0, coeff(kK, kBiases, false))}}},
       [] { return floats(ref::chain::biased(kDataA, kBiasData, C, kPlane)); }},
      {"8-bit, two stages: the input loaded at stage 0 in the step before its stage-1 reader",
       true, 2, 4,
       {{{}, {at(0, ld(kA, kInA, kInt8))}},
        {{at(1, prelu8(kInA, kA, kT4, kX, kS))}, {}},
        {{}, {at(1, st(kX, kT4, kInt8))}}}},
      {"control: 8-bit, two stages, the stage-1 reader in the step before the next slice's load",
       true, 2, 4,
       {{{at(1, prelu8(kInA, kA, kT4, kX, kS))}, {}},
        {{}, {at(1, st(kX, kT4, kInt8))}},
        {{}, {at(0, ld(kA, kInA, kInt8))}}},
       [] { return prelu8_of(kBytesA); }},
  });
}

// Item 2: the tensor engine and GDMA are unordered within a step, so a
// move in the step of the layer that reads what it loads, or writes what it
// stores, races it: constants with no earlier load covering them (one
// slice, or the first slice of a constant loaded once), a store beside its
// producer, a load beside its reader.
TEST(LocalLayoutOrder, AMoveInTheStepOfItsReaderOrProducerIsRefused) {
  const auto biased = [] { return floats(ref::chain::biased(kDataA, kBiasData, C, kPlane)); };
  const auto abs_a = [] { return floats(ref::chain::absolute(kDataA)); };
  run_rows({
      {"biases loaded for the slice in the step of their reader, one slice",
       false, 1, 2,
       {{{}, {at(0, ld(kA, kInA))}},
        {{at(0, bias(kInA, kA, kK, kT4, kX))}, {at(0, coeff(kK, kBiases, false))}},
        {{}, {at(0, st(kX, kT4))}}}},
      {"biases loaded once in the step of their reader: the first slice reads before the load",
       false, 1, 1,
       {{{}, {at(0, ld(kA, kInA))}},
        {{at(0, bias(kInA, kA, kK, kT4, kX))}, {at(0, coeff(kK, kBiases, true))}},
        {{}, {at(0, st(kX, kT4))}}}},
      {"control: biases loaded for the slice in the step before their reader, one slice",
       false, 1, 2,
       {{{}, {at(0, ld(kA, kInA)), at(0, coeff(kK, kBiases, false))}},
        {{at(0, bias(kInA, kA, kK, kT4, kX))}, {}},
        {{}, {at(0, st(kX, kT4))}}},
       biased},
      {"control: biases loaded once in the step before their reader",
       false, 1, 1,
       {{{}, {at(0, ld(kA, kInA)), at(0, coeff(kK, kBiases, true))}},
        {{at(0, bias(kInA, kA, kK, kT4, kX))}, {}},
        {{}, {at(0, st(kX, kT4))}}},
       biased},
      {"8-bit biases loaded once in the step of their reader",
       true, 1, 4,
       {{{}, {at(0, ld(kA, kInA, kInt8))}},
        {{at(0, bias8(kInA, kA, kK, kT4, kX, kS))}, {at(0, coeff(kK, kBiases16, true, 1))}},
        {{}, {at(0, st(kX, kT4, kInt8))}}}},
      {"control: 8-bit biases loaded once in the step before their reader",
       true, 1, 4,
       {{{}, {at(0, ld(kA, kInA, kInt8)), at(0, coeff(kK, kBiases16, true, 1))}},
        {{at(0, bias8(kInA, kA, kK, kT4, kX, kS))}, {}},
        {{}, {at(0, st(kX, kT4, kInt8))}}},
       [] { return biased8(kBytesA); }},
      {"a store in the step of the layer that writes its slice",
       false, 1, 1,
       {{{}, {at(0, ld(kA, kInA))}}, {{at(0, abs_of(kInA, kA, kT4, kX))}, {at(0, st(kX, kT4))}}}},
      {"an 8-bit store in the step of the layer that writes its slice",
       true, 1, 4,
       {{{}, {at(0, ld(kA, kInA, kInt8))}},
        {{at(0, prelu8(kInA, kA, kT4, kX, kS))}, {at(0, st(kX, kT4, kInt8))}}}},
      {"control: the store in the step after the layer",
       false, 1, 1,
       {{{}, {at(0, ld(kA, kInA))}}, {{at(0, abs_of(kInA, kA, kT4, kX))}, {}}, {{}, {at(0, st(kX, kT4))}}},
       abs_a},
      {"the input loaded in the step of its reader",
       false, 1, 1,
       {{{at(0, abs_of(kInA, kA, kT4, kX))}, {at(0, ld(kA, kInA))}}, {{}, {at(0, st(kX, kT4))}}}},
      {"a store of a slice in the step of a later slice's producer of it, two stages",
       false, 2, 1,
       {{{}, {at(0, ld(kA, kInA))}}, {{at(0, abs_of(kInA, kA, kT4, kX))}, {at(1, st(kX, kT4))}}}},
  });
}

// Item 3: in place where the kernel reads every element before it writes
// there (one command R = A op B, or a 16-bit buffer between the reads and
// the output's single write): computed right; each beside its control with
// the region elsewhere.
TEST(LocalLayoutOrder, InPlaceLayoutsTheKernelsAllowRunRight) {
  const auto biased = [] { return floats(ref::chain::biased(kDataA, kBiasData, C, kPlane)); };
  const auto added = [] { return floats(ref::chain::sum(kDataA, kDataB)); };
  const auto slopes = [] { return floats(ref::chain::prelu(kDataA, kSlopeData, C, kPlane)); };
  const auto ld_k = [](bool int8) {
    return int8 ? std::vector<Item>{at(0, ld(kA, kInA, kInt8)), at(0, coeff(kK, kBiases16, true, 1))}
                : std::vector<Item>{at(0, ld(kA, kInA)), at(0, coeff(kK, kBiases, true))};
  };
  const std::vector<Item> ld_ab = {at(0, ld(kA, kInA)), at(0, ld(kB, kInB))},
                          ld_ab8 = {at(0, ld(kA, kInA, kInt8)), at(0, ld(kB, kInB, kInt8))},
                          ld_slopes = {at(0, ld(kA, kInA)), at(0, coeff(kK, kSlopes, true))};
  run_rows({
      {"a float bias add in place", false, 1, 1,
       {{{}, ld_k(false)}, {{at(0, bias(kInA, kA, kK, kT4, kA))}, {}}, {{}, {at(0, st(kA, kT4))}}}, biased},
      {"control: a float bias add into another region", false, 1, 1,
       {{{}, ld_k(false)}, {{at(0, bias(kInA, kA, kK, kT4, kX))}, {}}, {{}, {at(0, st(kX, kT4))}}}, biased},
      {"an 8-bit bias add in place", true, 1, 4,
       {{{}, ld_k(true)}, {{at(0, bias8(kInA, kA, kK, kT4, kA, kS))}, {}}, {{}, {at(0, st(kA, kT4, kInt8))}}},
       [] { return biased8(kBytesA); }},
      {"control: an 8-bit bias add into another region", true, 1, 4,
       {{{}, ld_k(true)}, {{at(0, bias8(kInA, kA, kK, kT4, kX, kS))}, {}}, {{}, {at(0, st(kX, kT4, kInt8))}}},
       [] { return biased8(kBytesA); }},
      {"an 8-bit weighted sum in place on its last input", true, 1, 4,
       {{{}, ld_ab8}, {{at(0, sum8(kInA, kA, kInB, kB, kT4, kB, kS))}, {}}, {{}, {at(0, st(kB, kT4, kInt8))}}},
       [] { return sum8_of(kBytesA, kBytesB); }},
      {"an 8-bit weighted sum in place on its first input", true, 1, 4,
       {{{}, ld_ab8}, {{at(0, sum8(kInA, kA, kInB, kB, kT4, kA, kS))}, {}}, {{}, {at(0, st(kA, kT4, kInt8))}}},
       [] { return sum8_of(kBytesA, kBytesB); }},
      {"control: an 8-bit weighted sum into another region", true, 1, 4,
       {{{}, ld_ab8}, {{at(0, sum8(kInA, kA, kInB, kB, kT4, kX, kS))}, {}}, {{}, {at(0, st(kX, kT4, kInt8))}}},
       [] { return sum8_of(kBytesA, kBytesB); }},
      {"a float binary add in place on its second tensor", false, 1, 1,
       {{{}, ld_ab}, {{at(0, add(kInA, kA, kInB, kB, kT4, kB))}, {}}, {{}, {at(0, st(kB, kT4))}}}, added},
      {"a float binary add in place on its first tensor", false, 1, 1,
       {{{}, ld_ab}, {{at(0, add(kInA, kA, kInB, kB, kT4, kA))}, {}}, {{}, {at(0, st(kA, kT4))}}}, added},
      {"control: a float binary add into another region", false, 1, 1,
       {{{}, ld_ab}, {{at(0, add(kInA, kA, kInB, kB, kT4, kX))}, {}}, {{}, {at(0, st(kX, kT4))}}}, added},
      {"a float PReLU's scratch over its own input, dead after it", false, 1, 1,
       {{{}, ld_slopes}, {{at(0, prelu(kInA, kA, kK, kT4, kX, kA))}, {}}, {{}, {at(0, st(kX, kT4))}}}, slopes},
      {"control: a float PReLU's scratch elsewhere", false, 1, 1,
       {{{}, ld_slopes}, {{at(0, prelu(kInA, kA, kK, kT4, kX, kS))}, {}}, {{}, {at(0, st(kX, kT4))}}}, slopes},
      {"an 8-bit PReLU's scratch over its own input, dead after it", true, 1, 4,
       {{{}, {at(0, ld(kA, kInA, kInt8))}},
        {{at(0, prelu8(kInA, kA, kT4, kX, kA))}, {}},
        {{}, {at(0, st(kX, kT4, kInt8))}}},
       [] { return prelu8_of(kBytesA); }},
      {"control: an 8-bit PReLU's scratch elsewhere", true, 1, 4,
       {{{}, {at(0, ld(kA, kInA, kInt8))}},
        {{at(0, prelu8(kInA, kA, kT4, kX, kS))}, {}},
        {{}, {at(0, st(kX, kT4, kInt8))}}},
       [] { return prelu8_of(kBytesA); }},
      {"an 8-bit arithmetic shift in place", true, 1, 4,
       {{{}, {at(0, ld(kA, kInA, kInt8))}},
        {{at(0, shift8(kInA, kA, kT4, kA, kS))}, {}},
        {{}, {at(0, st(kA, kT4, kInt8))}}},
       [] { return shifted8(kBytesA); }},
      {"control: an 8-bit arithmetic shift into another region", true, 1, 4,
       {{{}, {at(0, ld(kA, kInA, kInt8))}},
        {{at(0, shift8(kInA, kA, kT4, kX, kS))}, {}},
        {{}, {at(0, st(kX, kT4, kInt8))}}},
       [] { return shifted8(kBytesA); }},
  });
}

// ---- Inputs named more than once ----

// The eltwise layer of `op` (0 product, 1 weighted sum, 2 maximum) over the
// inputs given (id, local address, multiplier), into `out`: float
// coefficients are the multipliers as floats; 8-bit ones multiply signed
// data shifted right by 3 for the first input and by 2 for the others, the
// 16-bit intermediates in `buf`.
struct Term {
  uint32_t id, at;
  int32_t mult;
};
Words eltwise_of(bool int8, uint32_t op, const std::vector<Term> &ins, uint32_t out_id, uint32_t out,
                 uint32_t buf = kS) {
  std::vector<uint32_t> words;
  for (const Term &t : ins) {
    words.push_back(t.id);
    if (op == 1) {
      uint32_t m = uint32_t(t.mult);
      if (!int8) {
        const float f = float(t.mult);
        std::memcpy(&m, &f, 4);
      }
      words.push_back(m);
    }
    words.push_back(t.at);
  }
  words.push_back(out_id);
  words.push_back(out);
  if (int8) words.push_back(buf);
  const uint32_t k = uint32_t(ins.size());
  return layer(DYNAMIC_LAYER_ELTWISE, int8 ? kInt8 : kFp32, record<eltwise_param_t>([&](auto &r) {
                 r.op = op, r.input_num = k;
                 for (uint32_t i = 0; i < k; i++) r.fix8b_in_a[i] = 1, r.fix8b_in_b[i] = i == 0 ? 3 : 2;
               }),
               words);
}

// Plain references: the float terms' sum, product or maximum element by
// element; the 8-bit weighted sum accumulated in 16 bits, saturated at each
// term, then to 8 bits.
V eltwise_ref(uint32_t op, const std::vector<std::pair<const V *, float>> &ins) {
  V r(ins[0].first->size());
  for (size_t i = 0; i < r.size(); i++) {
    float acc = op == 1 ? ins[0].second * (*ins[0].first)[i] : (*ins[0].first)[i];
    for (size_t j = 1; j < ins.size(); j++) {
      const float x = (*ins[j].first)[i];
      acc = op == 0 ? acc * x : op == 1 ? acc + ins[j].second * x : std::max(acc, x);
    }
    r[i] = acc;
  }
  return r;
}
Bytes sum8_ref(const std::vector<std::pair<const Bytes *, int32_t>> &ins) {
  Bytes r(ins[0].first->size());
  for (size_t i = 0; i < r.size(); i++) {
    fr::i64 t = 0;
    for (size_t j = 0; j < ins.size(); j++)
      t = fr::sat(t + fr::rshift_round(fr::value8((*ins[j].first)[i], true) * ins[j].second, j == 0 ? 3 : 2), 16,
                  true);
    r[i] = fr::byte_of(fr::sat(t, 8, true));
  }
  return r;
}

// A layer naming one input twice reads it for every term: its output laid
// over that input (counted as one reader, or as two, as a compiler counting
// names gives it) would be read back as the input by a later term, so it is
// refused before the group's first command, float and 8-bit, whichever term
// repeats; the float kernel lets only a first input read once lie under its
// output (every term after the first reads the output it accumulates into).
// The 8-bit kernel reads every input into its buffer before it writes the
// output: over an input named twice and read by no later layer it runs
// right. Controls: the output elsewhere, or over the input named once.
TEST(LocalLayoutOrder, AnOutputOverAnInputItsLayerNamesTwice) {
  const std::vector<Item> ld_ab = {at(0, ld(kA, kInA)), at(0, ld(kB, kInB))},
                          ld_ab8 = {at(0, ld(kA, kInA, kInt8)), at(0, ld(kB, kInB, kInt8))};
  // The layer over loaded A and B into `out`, stored from there.
  const auto f32 = [&](uint32_t op, std::vector<Term> ins, uint32_t out) -> std::vector<TimeStep> {
    return {{{}, ld_ab}, {{at(0, eltwise_of(false, op, ins, kT4, out))}, {}}, {{}, {at(0, st(out, kT4))}}};
  };
  const auto i8 = [&](std::vector<Term> ins, uint32_t out) -> std::vector<TimeStep> {
    return {{{}, ld_ab8}, {{at(0, eltwise_of(true, 1, ins, kT4, out))}, {}}, {{}, {at(0, st(out, kT4, kInt8))}}};
  };
  const Term a{kInA, kA, 1}, b{kInB, kB, 1}, b_neg{kInB, kB, -1}, a8{kInA, kA, 77}, b8{kInB, kB, 13};
  const auto a_plus_b_minus_b = [] {
    return floats(eltwise_ref(1, {{&kDataA, 1.0f}, {&kDataB, 1.0f}, {&kDataB, -1.0f}}));
  };
  const auto a_b_b = [](uint32_t op) {
    return [op] { return floats(eltwise_ref(op, {{&kDataA, 1.0f}, {&kDataB, 1.0f}, {&kDataB, 1.0f}})); };
  };
  const auto sum8_abb = [] { return sum8_ref({{&kBytesA, 77}, {&kBytesB, 13}, {&kBytesB, 13}}); };
  std::vector<Row> rows;
  for (const uint32_t count : {1u, 2u}) {
    const std::vector<uint32_t> twice_b = {key(kInB, count)}, twice_a = {key(kInA, count)};
    const std::string n = count == 1 ? " (one reader)" : " (two readers)";
    const auto row = [&](std::string what, bool int8, std::vector<TimeStep> steps, std::function<Bytes()> want,
                         std::vector<uint32_t> split) {
      static std::deque<std::string> names;  // the rows keep their names' text
      names.push_back(what + n);
      rows.push_back({names.back().c_str(), int8, 1, int8 ? 4u : 1u, std::move(steps), std::move(want), kT4,
                      std::move(split)});
    };
    row("a float sum of A, B, -B over B", false, f32(1, {a, b, b_neg}, kB), nullptr, twice_b);
    row("a float sum of A, B, B over B", false, f32(1, {a, b, b}, kB), nullptr, twice_b);
    row("a float sum of B, A, B over B", false, f32(1, {b, a, b}, kB), nullptr, twice_b);
    row("a float sum of A, A, B over A", false, f32(1, {a, a, b}, kA), nullptr, twice_a);
    row("a float product of A, B, B over B", false, f32(0, {a, b, b}, kB), nullptr, twice_b);
    row("a float maximum of B, A, B over B", false, f32(2, {b, a, b}, kB), nullptr, twice_b);
    row("control: a float sum of A, B, -B over A, named once", false, f32(1, {a, b, b_neg}, kA), a_plus_b_minus_b,
        twice_b);
    row("control: a float sum of A, B, -B into another region", false, f32(1, {a, b, b_neg}, kX), a_plus_b_minus_b,
        twice_b);
    row("control: a float product of A, B, B into another region", false, f32(0, {a, b, b}, kX), a_b_b(0), twice_b);
    row("control: an 8-bit sum of A, B, B into another region", true, i8({a8, b8, b8}, kX), sum8_abb, twice_b);
    row("control: an 8-bit sum of A, B, B over A, named once", true, i8({a8, b8, b8}, kA), sum8_abb, twice_b);
  }
  // The 8-bit kernel over the input it names twice, counted as its one reader.
  rows.push_back({"an 8-bit sum of A, B, B over B (one reader)", true, 1, 4, i8({a8, b8, b8}, kB), sum8_abb, kT4,
                  {key(kInB, 1)}});
  // Counted as two readers, a reader is still to come: refused.
  rows.push_back({"an 8-bit sum of A, B, B over B (two readers)", true, 1, 4, i8({a8, b8, b8}, kB), nullptr, kT4,
                  {key(kInB, 2)}});
  run_rows(rows);
}

}  // namespace
}  // namespace zv::test
