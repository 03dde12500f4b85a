// Global 8-bit layers record the type they wrote, and a later layer that
// chooses its kernel or sizes its operands by the table's type reads it: an
// 8-bit eltwise, PReLU or multiply-shift followed by a reorg (both ways), a
// depth to space or a squeeze or expand-dims copy, through API 111 against
// the plain 8-bit references, with a canary right after the output. A layer
// handed a type other than its header's is refused (1009) before it issues
// anything, and so is one reading its input in another store mode than the
// layer before it wrote it in. On the eager card, then on three deferred seeds with the race
// checker and the ARM image.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "api_checks.h"
#include "card.h"
#include "fw_test.h"
#include "interp/fullnet.h"
#include "interp/layer_records.h"
#include "interp/record_fields.h"
#include "local/eltwise.h"
#include "net_writer_cnn.h"
#include "ref/arrange_ref.h"
#include "ref/fix8b_act_ref.h"
#include "ref/fix8b_affine_ref.h"
#include "ref/fix8b_ref.h"

namespace zv::test {
namespace {

using namespace net;
using namespace net::card_areas;
namespace fr = ref::fix8b;
namespace ar = ref::arrange;

constexpr uint64_t kIn2 = 0x102100000ull, kSlopeAt = 0x4000;
constexpr uint64_t kMid = kBoundary + 0x100000;  // the first layer's output, an offset from the neuron base
constexpr uint32_t kFp32 = 0, kInt8 = 2;
constexpr uint32_t k1N = 0, k4N = 2;
constexpr uint32_t kMidId = 5;
constexpr int N = 5, C = 8, H = 4, W = 4, CHW = C * H * W;
constexpr uint8_t kCanary = 0xee;
constexpr size_t kCanaryBytes = 256;

size_t bytes_in(uint32_t mode, size_t n, size_t chw) { return mode == k4N ? (n + 3) / 4 * 4 * chw : n * chw; }
size_t place_of(uint32_t mode, size_t i, size_t e, size_t chw) { return mode == k4N ? fr::at_4n(i, e, chw) : i * chw + e; }
std::vector<uint8_t> lay_out(uint32_t mode, const std::vector<uint8_t> &items, size_t n, size_t chw) {
  std::vector<uint8_t> b(bytes_in(mode, n, chw), 0x5a);
  for (size_t i = 0; i < n; i++)
    for (size_t e = 0; e < chw; e++) b[place_of(mode, i, e, chw)] = items[i * chw + e];
  return b;
}

size_t all_commands(host::Card &card) {
  const auto &e = card.chip().engines;
  return e.gdma.commands().size() + e.bd.commands().size() + e.cdma.commands().size() + e.gde.commands().size();
}

NetRun run_of(size_t inputs, uint32_t dtype) {
  NetRun r;
  const uint64_t addrs[2] = {kIn, kIn2};
  for (size_t i = 0; i < inputs; i++) r.inputs.push_back(IoInput{addrs[i], 0, dtype, {N, C, H, W}, 0});
  r.outputs = {IoOutput{kOut, 0, 0}};
  r.desc_addr = kDesc, r.shape_addr = kShapes, r.addr_boundary = kBoundary, r.neuron_base = kNeuron,
  r.coeff_base = kCoeff;
  return r;
}

// ---- The 8-bit layers whose output the table must record as 8-bit ----

struct First {
  const char *what;
  uint32_t type;
  Record rec;
  Words refs;  // the input references, before the output's
  size_t inputs;
  std::function<uint8_t(uint8_t, uint8_t, size_t)> ref;  // A's and B's bytes, the channel
};

std::vector<uint8_t> slopes() {
  std::vector<uint8_t> s(C);
  for (int j = 0; j < C; j++) s[j] = uint8_t(int(j * 29 % 256) - 128);
  return s;
}

std::vector<First> firsts() {
  const Words in1 = net_io_ref(1), in3 = net_io_ref(3);
  const std::vector<uint8_t> slope = slopes();
  return {
      {"eltwise sum", DYNAMIC_LAYER_ELTWISE,
       record<eltwise_param_t>([](auto &r) {
         r.op = 1, r.input_num = 2, r.eltwise_flag = 1, r.fix8b_in_a[0] = 1, r.fix8b_in_a[1] = 1;
         r.fix8b_in_b[0] = 6, r.fix8b_in_b[1] = 5;
       }),
       Words().word(1).word(1).word(100).word(1).word(3).word(57), 2,
       [](uint8_t a, uint8_t b, size_t) {
         auto rs = [](int64_t v, int s) { return (v + (int64_t{1} << (s - 1))) >> s; };
         auto sat = [](int64_t v, int64_t lo, int64_t hi) { return v < lo ? lo : v > hi ? hi : v; };
         int64_t t = sat(rs(int64_t(int8_t(a)) * 100, 6), -32768, 32767);
         t = sat(rs(t * 32 + int64_t(int8_t(b)) * 57, 5), -32768, 32767);
         return uint8_t(sat(std::max<int64_t>(t, 0), 0, 255));
       }},
      {"PReLU", DYNAMIC_LAYER_PRELU,
       record<prelu_param_t>([](auto &r) { r.fix8b_opt0 = 6, r.fix8b_opt[0] = 1, r.fix8b_opt[2] = 1; }),
       Words().append(in1).append(coeff_ref(kSlopeAt)), 1,
       [slope](uint8_t x, uint8_t, size_t ch) { return fr::prelu(x, int8_t(slope[ch]), false, 6, true, true); }},
      // A comparison writes the integer 1 or 0 in 8 bits: the table holds
      // 8-bit data, which the layer after it reads.
      {"eltwise comparison A >= B", DYNAMIC_LAYER_ELTWISE_BINARY,
       record<eltwise_binary_param_t>(eltwise_binary_record(BINARY_GE), [](auto &r) {
         r.u.glb.fix8b_opt[0] = r.u.glb.fix8b_opt[1] = 1;
         r.u.glb.operand_type[0] = r.u.glb.operand_type[1] = 1;
       }),
       Words().append(in1).append(in3), 2,
       [](uint8_t a, uint8_t b, size_t) {
         return fr::binary(fr::Binary{BINARY_GE, 1, 0, 1, 0, true, true, true, false, 0, false, false}, a, b);
       }},
      {"multiply-shift", DYNAMIC_LAYER_MULSHIFT,
       record<mulshift_param_t>([](auto &r) { r.multiplier = 77, r.shift = 5, r.fix8b_opt[0] = 1, r.fix8b_opt[1] = 1; }),
       in1, 1,
       [](uint8_t a, uint8_t, size_t) {
         return fr::byte_of(fr::sat(fr::rshift_round(fr::value8(a, true) * 77, 5), 8, true));
       }},
  };
}

// ---- The layers that choose their kernel or sizes by the table's type ----

struct Second {
  const char *what;
  uint32_t type;
  Record rec;
  uint32_t mode;               // both sides' store mode
  std::vector<uint32_t> out;   // the output's shape
  std::function<ar::W4(const ar::W4 &)> item;  // one item's rearrangement (bytes held in words)
};

ar::W4 same(const ar::W4 &x) { return x; }

std::vector<Second> seconds() {
  return {
      {"reorg into depth", DYNAMIC_LAYER_REORG, record<reorg_param_t>([](auto &r) { r.stride = 2; }), k4N,
       {N, C * 4, H / 2, W / 2}, [](const ar::W4 &x) { return ar::flat_reorg(x, 2); }},
      {"reorg into space", DYNAMIC_LAYER_REORG, record<reorg_param_t>([](auto &r) { r.stride = 2, r.reverse = 1; }),
       k4N, {N, C / 4, H * 2, W * 2}, [](const ar::W4 &x) { return ar::depth_to_space(x, 2); }},
      {"depth to space", DYNAMIC_LAYER_DEPTH2SPACE, record<depth2space_param_t>([](auto &r) {
         r.block_shape[0] = 2, r.block_shape[1] = 2, r.in_channel_first = 1, r.out_channel_first = 1;
       }),
       k4N, {N, C / 4, H * 2, W * 2}, [](const ar::W4 &x) { return ar::depth_to_space(x, 2); }},
      {"squeeze into a copy, 1N", DYNAMIC_LAYER_SQUEEZE, record<squeeze_param_t>([](auto &r) {
         r.axes[0] = 0, r.axis_num = 0;
       }),
       k1N, {N, C, H, W}, same},
      {"expand dims into a copy, 1N", DYNAMIC_LAYER_EXPAND_DIMS, record<expand_dims_param_t>([](auto &r) {
         r.axis = 4, r.num = 1;
       }),
       k1N, {N, C, H, W, 1}, same},
  };
}

// Two global groups: the first layer from the net inputs into tensor 5 at
// kMid (in `first_mode`, by default the second's), the second from tensor 5
// into the net output.
Words chain(const First &f, const Second &s, uint32_t first_mode = ~0u) {
  const std::vector<uint32_t> ins = f.inputs == 2 ? std::vector<uint32_t>{1, 3} : std::vector<uint32_t>{1};
  const uint32_t m = first_mode == ~0u ? s.mode : first_mode;
  const Words first = layer(f.type, kInt8, f.rec, Words().append(f.refs).append(neuron_ref(kMidId, kMid)).words(),
                            m, m);
  const Words second = layer(s.type, kInt8, s.rec,
                             Words().append(neuron_ref(kMidId, kMid)).append(net_io_ref(2)).words(), s.mode, s.mode);
  return description(ins, {2}, {global_group(ins, {key(kMidId, 1)}, first), global_group({kMidId}, {}, second)});
}

// Each output item's bytes: the item through the first layer, then
// rearranged.
std::vector<uint8_t> expected(const First &f, const Second &s, const std::vector<uint8_t> &a,
                              const std::vector<uint8_t> &b, size_t out_chw) {
  std::vector<uint8_t> items(N * out_chw);
  for (int i = 0; i < N; i++) {
    ar::W4 x(1, C, H, W);
    for (int e = 0; e < CHW; e++) x.v[e] = f.ref(a[i * CHW + e], b[i * CHW + e], size_t(e / (H * W)));
    const ar::W4 y = s.item(x);
    for (size_t e = 0; e < out_chw; e++) items[i * out_chw + e] = uint8_t(y.v[e]);
  }
  return items;
}

void run_chains(host::Card &card) {
  const std::vector<uint8_t> slope = slopes();
  card.write(kCoeff + kSlopeAt, slope.data(), slope.size());
  std::vector<uint8_t> a(N * CHW), b(N * CHW);
  for (size_t i = 0; i < a.size(); i++) a[i] = uint8_t(i * 71 + 5), b[i] = uint8_t(i * 43 + 200);
  for (const First &f : firsts())
    for (const Second &s : seconds()) {
      SCOPED_TRACE(std::string(f.what) + ", then " + s.what);
      const std::vector<uint8_t> ina = lay_out(s.mode, a, N, CHW), inb = lay_out(s.mode, b, N, CHW);
      card.write(kIn, ina.data(), ina.size());
      card.write(kIn2, inb.data(), inb.size());
      size_t out_chw = 1;
      for (size_t d = 1; d < s.out.size(); d++) out_chw *= s.out[d];
      const std::vector<uint8_t> want = expected(f, s, a, b, out_chw);
      // The output's own bytes: the items' (1N) or whole words of four (4N).
      const size_t own = bytes_in(s.mode, N, out_chw);
      const std::vector<uint8_t> canary(own + kCanaryBytes, kCanary);
      card.write(kOut, canary.data(), canary.size());
      ASSERT_TRUE(AnswerOk(card, run_description(card, chain(f, s), run_of(f.inputs, kInt8))));
      const std::vector<uint8_t> got = card.read(kOut, canary.size());
      size_t bad = 0;
      for (size_t i = 0; i < size_t(N); i++)
        for (size_t e = 0; e < out_chw; e++) {
          const uint8_t g = got[place_of(s.mode, i, e, out_chw)], w = want[i * out_chw + e];
          if (g != w && bad++ < 5) ADD_FAILURE() << "item " << i << " element " << e << ": " << int(g) << " want " << int(w);
        }
      EXPECT_EQ(bad, 0u);
      EXPECT_EQ(std::vector<uint8_t>(got.begin() + long(own), got.end()), std::vector<uint8_t>(kCanaryBytes, kCanary))
          << "bytes past the output were written";
      std::vector<uint32_t> shape(1 + s.out.size());
      std::memcpy(shape.data(), card.read(kShapes, shape.size() * 4).data(), shape.size() * 4);
      std::vector<uint32_t> want_shape = {uint32_t(s.out.size())};
      want_shape.insert(want_shape.end(), s.out.begin(), s.out.end());
      EXPECT_EQ(shape, want_shape);
      if (::testing::Test::HasFatalFailure()) return;
    }
}

// A layer whose header's data size is not its input's type: an 8-bit layer
// handed a float net input, a float layer handed an 8-bit one; a 16-bit depth
// to space; a select (whose kernel moves 4-byte values) of an 8-bit tensor.
// Refused with no command of the layer, the output and its canary as they
// were; the same layer handed its own type then runs.
void run_refusals(host::Card &card) {
  const std::vector<uint8_t> bytes(N * CHW * 4, 0x11), canary(N * CHW * 4 + kCanaryBytes, kCanary);
  card.write(kIn, bytes.data(), bytes.size());
  card.write(kIn2, bytes.data(), bytes.size());
  auto one_layer = [](uint32_t type, uint32_t data_size, const Record &rec, uint32_t mode) {
    return description({1}, {2}, {global_group({1}, {}, layer(type, data_size, rec,
                                                              Words().append(net_io_ref(1)).append(net_io_ref(2)).words(),
                                                              mode, mode))});
  };
  // The commands of a run that issues nothing of its layer: the description's
  // copy and the waits.
  const size_t before_setup = all_commands(card);
  ASSERT_TRUE(AnswerOk(card, run_description(card, one_layer(DYNAMIC_LAYER_UPSAMPLE, kFp32, Record(8), k1N),
                                             run_of(1, kFp32)),
                       1009u));
  const size_t setup = all_commands(card) - before_setup;
  struct Case {
    std::string what;
    Words desc;
    NetRun refused;
    bool has_served;
    NetRun served;  // the same layer's run with its own type
  };
  std::vector<Case> cases;
  for (const Second &s : seconds())
    if (s.type != DYNAMIC_LAYER_EXPAND_DIMS) {
      cases.push_back({std::string("8-bit ") + s.what + " of a float input", one_layer(s.type, kInt8, s.rec, s.mode),
                       run_of(1, kFp32), true, run_of(1, kInt8)});
      cases.push_back({std::string("float ") + s.what + " of an 8-bit input", one_layer(s.type, kFp32, s.rec, k1N),
                       run_of(1, kInt8), true, run_of(1, kFp32)});
    }
  cases.push_back({"16-bit depth to space", one_layer(DYNAMIC_LAYER_DEPTH2SPACE, 1, seconds()[2].rec, k1N),
                   run_of(1, 1), false, {}});
  {
    const Record select = record<select_param_t>([](auto &r) { r.else_is_scalar = 1; });
    const Words refs = Words().append(net_io_ref(1)).append(net_io_ref(3)).append(net_io_ref(2));
    NetRun refused = run_of(2, kFp32), served = run_of(2, kFp32);
    refused.inputs[1].dtype = kInt8;
    cases.push_back({"select of an 8-bit tensor",
                     description({1, 3}, {2}, {global_group({1, 3}, {}, layer(DYNAMIC_LAYER_SELECT, kFp32, select, refs.words()))}),
                     refused, true, served});
  }
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    card.write(kOut, canary.data(), canary.size());
    const size_t commands = all_commands(card);
    ASSERT_TRUE(AnswerOk(card, run_description(card, c.desc, c.refused), 1009u));
    EXPECT_LE(all_commands(card) - commands, setup) << "the layer issued commands";
    EXPECT_EQ(card.read(kOut, canary.size()), canary) << "the output or the canary was written";
    if (c.has_served) {
      ASSERT_TRUE(AnswerOk(card, run_description(card, c.desc, c.served)));
    }
  }
}

// The first layer writes tensor 5 in the other store mode than the second
// reads it (4N words where 1N bytes are read, or the other way): the second
// would take padding items, or other items' bytes, as its elements. Refused
// (1009) before the second layer writes anything, the line naming the layer,
// the tensor and both layouts; the output and its canary as they were.
void run_mode_mismatches(host::Card &card) {
  const std::vector<uint8_t> slope = slopes();
  card.write(kCoeff + kSlopeAt, slope.data(), slope.size());
  std::vector<uint8_t> a(N * CHW, 0x21);
  const std::vector<uint8_t> canary(N * CHW * 4 + kCanaryBytes, kCanary);
  for (const First &f : firsts())
    for (const Second &s : seconds()) {
      const uint32_t written = s.mode == k4N ? k1N : k4N;
      SCOPED_TRACE(std::string(f.what) + " written " + (written == k4N ? "4N" : "1N") + ", then " + s.what);
      const std::vector<uint8_t> in = lay_out(written, a, N, CHW);
      card.write(kIn, in.data(), in.size());
      card.write(kIn2, in.data(), in.size());
      card.write(kOut, canary.data(), canary.size());
      const size_t seen = card.console().size();
      ASSERT_TRUE(AnswerOk(card, run_description(card, chain(f, s, written), run_of(f.inputs, kInt8)), 1009u));
      const std::string said = card.console().substr(seen);
      const std::string line = "reads tensor " + std::to_string(kMidId) + " in store mode " + std::to_string(s.mode) +
                               (s.mode == k4N ? " (4N), must be 1N" : " (1N), must be 4N") + " as its writer laid it";
      EXPECT_NE(said.find("refuse_packing"), std::string::npos) << said;
      EXPECT_NE(said.find("group 1: layer " + std::to_string(s.type) + " " + line), std::string::npos) << said;
      EXPECT_EQ(card.read(kOut, canary.size()), canary) << "the output or the canary was written";
    }
}

// The message converts the net output for the host: from the network's 4N
// into the host's 1N (code 1), or from 1N into 4N (code 2). The second layer
// writes it in its store mode: in the layout the conversion reads, the host
// gets the items right in its own layout; in the other, the run is refused
// before the conversion writes anything (the host's output and its canary as
// they were), most layers before they write their own output.
void run_conversions(host::Card &card) {
  const std::vector<First> all = firsts();
  const First &f = all[3];  // multiply-shift: one input
  std::vector<uint8_t> a(N * CHW), none(N * CHW);
  for (size_t i = 0; i < a.size(); i++) a[i] = uint8_t(i * 71 + 5);
  const std::vector<uint8_t> canary(N * CHW * 4 + kCanaryBytes, kCanary);
  constexpr uint64_t kWork = kOut + 0x100000;
  for (const Second &s : seconds())
    for (uint32_t code : {1u, 2u}) {
      const uint32_t host_mode = code == 1 ? k1N : k4N, reads = code == 1 ? k4N : k1N;
      SCOPED_TRACE(std::string(s.what) + (s.mode == k4N ? " written 4N" : " written 1N") + ", conversion code " +
                   std::to_string(code));
      const std::vector<uint8_t> in = lay_out(s.mode, a, N, CHW);
      card.write(kIn, in.data(), in.size());
      card.write(kOut, canary.data(), canary.size());
      NetRun r = run_of(1, kInt8);
      r.outputs = {IoOutput{kOut, kWork, code}};
      const size_t seen = card.console().size();
      const auto answer = run_description(card, chain(f, s), r);
      if (s.mode != reads) {
        ASSERT_TRUE(AnswerOk(card, answer, 1009u));
        const std::string said = card.console().substr(seen);
        EXPECT_NE(said.find(std::string("group 1: layer ") + std::to_string(s.type) + " writes tensor 2 in store mode " +
                            std::to_string(s.mode) + (s.mode == k4N ? " (4N), must be 1N" : " (1N), must be 4N") +
                            " as the message's conversion of the net output reads it"),
                  std::string::npos)
            << said;
        EXPECT_EQ(card.read(kOut, canary.size()), canary) << "the host's output or the canary was written";
        continue;
      }
      ASSERT_TRUE(AnswerOk(card, answer));
      size_t out_chw = 1;
      for (size_t d = 1; d < s.out.size(); d++) out_chw *= s.out[d];
      const std::vector<uint8_t> want = expected(f, s, a, none, out_chw);
      const std::vector<uint8_t> got = card.read(kOut, bytes_in(host_mode, N, out_chw));
      size_t bad = 0;
      for (size_t i = 0; i < size_t(N); i++)
        for (size_t e = 0; e < out_chw; e++) {
          const uint8_t g = got[place_of(host_mode, i, e, out_chw)], w = want[i * out_chw + e];
          if (g != w && bad++ < 5) ADD_FAILURE() << "item " << i << " element " << e << ": " << int(g) << " want " << int(w);
        }
      EXPECT_EQ(bad, 0u);
    }
}

TEST(GlbFix8bDtypeChain, TheNetOutputIsWrittenInTheLayoutItsConversionReads) {
  for_eager_and_api_cards([&](host::Card &card) { run_conversions(card); });
}

TEST(GlbFix8bDtypeChain, EightBitLayersThenEveryTypeReadingLayer) {
  for_eager_and_api_cards([&](host::Card &card) { run_chains(card); });
}

TEST(GlbFix8bDtypeChain, AnInputWrittenInAnotherStoreModeIsRefusedBeforeItsReaderWrites) {
  for_eager_and_api_cards([&](host::Card &card) { run_mode_mismatches(card); });
}

TEST(GlbFix8bDtypeChain, AnInputOfAnotherTypeIsRefusedBeforeAnything) {
  for_eager_and_api_cards([&](host::Card &card) { run_refusals(card); });
}

}  // namespace
}  // namespace zv::test
