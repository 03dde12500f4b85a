// The rig of the hostile-network tables: global layers whose outputs,
// coefficients and scratch areas a compiled network places at the end of
// device memory. Every layer type runs once at ordinary places (its
// reference result), then each of its operands goes
//   - to end exactly at the end of device memory: the layer computes, and its
//     result equals the reference;
//   - to straddle the end, to start at the end, and to 2^40 plus the address
//     of a canary (an address the engines' 40-bit fields would cut to the
//     canary's): the run is refused with 1009 by the interpreter before the
//     layer issues anything, the output bytes and the canaries (at the start
//     of the tensor zone and right below the end) are as they were, and the
//     card serves the next message.
// A scratch area the layer never touches computes wherever it lies.
// The cards: each row of a table on one of the eager card and the API cards
// (three deferred seeds with the race checker and the ARM image), in turn,
// so that the rows together run on every card.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "api_checks.h"
#include "card.h"
#include "fw_test.h"
#include "cmd/tensor_shape.h"
#include "interp/fullnet.h"
#include "interp/layer_records.h"
#include "net_writer.h"
#include "runtime/regs.h"

namespace zv::test {

using namespace net;

constexpr uint32_t kFp32 = DSIZE_FP32, kInt8 = DSIZE_8, kInt16 = DSIZE_16, kInt32 = DSIZE_INT32;
constexpr uint32_t k1N = FW_STORE_MODE_1N, k2N = FW_STORE_MODE_2N, k4N = FW_STORE_MODE_4N;
constexpr uint64_t kEnd = GLOBAL_MEM_END_ADDR;
constexpr uint64_t kCanaryLow = FW_USER_MEM_START;  // the start of the tensor zone
constexpr uint64_t kArmWindowEnd = GLOBAL_MEM_START_ADDR + (0x100000000ull - DDR_ARM_BASE);
constexpr size_t kCanaryBytes = 64;
constexpr uint64_t kDesc = 0x101400000ull, kShapes = 0x101800000ull;
constexpr uint64_t kIn[3] = {0x102000000ull, 0x102100000ull, 0x102200000ull};
constexpr uint64_t kOut[2] = {0x103000000ull, 0x103100000ull};
constexpr uint64_t kNeuron = 0x110000000ull, kCoeff = 0x120000000ull, kMsgScratch = 0x130000000ull;
constexpr uint64_t kBoundary = 0x1000000ull;
// Where the engines' 40-bit address fields would put an address of 2^40 + X.
constexpr uint64_t kAbove40 = (1ull << 40) + kCanaryLow;

enum class Kind { Output, Coeff, Scratch, MsgScratch, Input };

inline const char *kind_name(Kind k) {
  switch (k) {
    case Kind::Output: return "output";
    case Kind::Coeff: return "coefficient";
    case Kind::Scratch: return "scratch";
    case Kind::MsgScratch: return "message scratch";
    case Kind::Input: return "net input";
  }
  return "?";
}

// Where the operands of a layer lie: net inputs and outputs (absolute),
// coefficients (from the coefficient base), record scratch (from the neuron
// base) and the message's scratch.
struct Places {
  uint64_t in[3] = {kIn[0], kIn[1], kIn[2]};
  uint64_t out[2] = {kOut[0], kOut[1]};
  uint64_t coeff[4] = {kCoeff, kCoeff + 0x100000, kCoeff + 0x200000, kCoeff + 0x300000};
  uint64_t scratch[2] = {kNeuron + 0x1000000, kNeuron + 0x2000000};
  uint64_t msg = kMsgScratch;

  Words coeff_at(int k) const { return coeff_ref(coeff[k] - kCoeff); }
  uint64_t scratch_offset(int k) const { return scratch[k] - kNeuron; }
};

struct Input {
  uint32_t dtype;
  std::vector<uint32_t> shape;
  std::vector<uint8_t> bytes;
};

struct Operand {
  const char *what;
  Kind kind;
  int index;
  uint64_t bytes;        // the most the layer touches from it
  bool touched = true;   // false: the layer never touches it (computes anywhere)
  // The ARM reads it: it must lie in the part of device memory the ARM's
  // window shows, whose end stands for the end of device memory.
  bool arm_reads = false;
  // A net input: the least bytes the run message measures it by (its items'
  // own elements, whatever its store mode). When below `bytes`, the input
  // also goes to end that far below the end of device memory: the message
  // takes it, and the layer, which reads `bytes`, refuses it.
  uint64_t least = 0;
  uint64_t end() const { return arm_reads ? kArmWindowEnd : kEnd; }
};

struct LayerCase {
  const char *name;
  std::vector<Input> inputs;
  std::vector<uint64_t> out_bytes;  // bytes of each net output compared with the reference
  std::function<Words(const Places &)> layer;
  std::vector<Operand> operands;
  // Coefficients: bytes written at each coefficient's place before a run.
  std::vector<std::vector<uint8_t>> coeffs = {};
  // The layer's two record scratch areas are separate fields (not parts of
  // one scratch): they must share no byte.
  bool scratch_fields_apart = false;
};

template <class T>
inline std::vector<uint8_t> bytes_of(const std::vector<T> &v) {
  std::vector<uint8_t> b(v.size() * sizeof(T));
  std::memcpy(b.data(), v.data(), b.size());
  return b;
}

inline std::vector<float> ramp(size_t n, float scale = 0.25f, float bias = 1.0f) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; i++) v[i] = bias + scale * float((i * 7) % 23);
  return v;
}

inline size_t count_of(const std::vector<uint32_t> &shape) {
  size_t n = 1;
  for (uint32_t e : shape) n *= e;
  return n;
}

inline Input floats(std::vector<uint32_t> shape, float scale = 0.25f, float bias = 1.0f) {
  return Input{kFp32, shape, bytes_of(ramp(count_of(shape), scale, bias))};
}

// Small signed bytes.
inline std::vector<uint8_t> small_bytes(size_t n, int seed = 0) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; i++) v[i] = uint8_t(int((i * 37 + seed) % 21) - 10);
  return v;
}

// A tensor of `dtype` whose stored bytes are `bytes` (its batch packed as the
// layer's store mode packs it).
inline Input packed(uint32_t dtype, std::vector<uint32_t> shape, size_t bytes) { return Input{dtype, shape, small_bytes(bytes)}; }

inline Words glb(uint32_t type, uint32_t data_size, const Record &rec, const Words &refs, uint32_t in_mode = 0,
          uint32_t out_mode = 0) {
  return layer(type, data_size, rec, refs, in_mode, out_mode);
}

inline Words refs_of(std::initializer_list<Words> parts) {
  Words w;
  for (const Words &p : parts) w.append(p);
  return w;
}

// The prior-box record of a 4x4 layer of a 16x16 net, one prior (size 8) a
// position, four variances: an output of [1, 2, 64].
inline priorbox_param_t priorbox_4x4() {
  priorbox_param_t r = {};
  r.out_dims = 3;
  const int32_t shape[3] = {1, 2, 64};
  std::memcpy(r.out_shape, shape, sizeof(shape));
  r.min_sizes[0] = 8.0f, r.real_min_size = 1, r.variance_num = 4;
  const float var[4] = {0.1f, 0.1f, 0.2f, 0.2f};
  std::memcpy(r.variances, var, sizeof(var));
  r.num_priors = 1, r.img_w = r.img_h = 16, r.prior_offset = 0.5f, r.prior_scale = 1.0f;
  r.layer_w = r.layer_h = 4, r.net_w = r.net_h = 16;
  return r;
}

// ---- Running them ----

// Commands of every engine so far.
inline size_t all_commands(host::Card &card) {
  const auto &e = card.chip().engines;
  return e.gdma.commands().size() + e.bd.commands().size() + e.cdma.commands().size() + e.gde.commands().size();
}

inline std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; i++) v[i] = uint8_t(seed + 31 * i);
  return v;
}

// The net inputs' ids of a case (1, 2, ...) and its net outputs' (10, 11).
inline std::vector<uint32_t> input_ids(const LayerCase &c) {
  std::vector<uint32_t> ids;
  for (size_t i = 0; i < c.inputs.size(); i++) ids.push_back(uint32_t(1 + i));
  return ids;
}
inline std::vector<uint32_t> output_ids(const LayerCase &c) {
  std::vector<uint32_t> ids;
  for (size_t o = 0; o < c.out_bytes.size(); o++) ids.push_back(uint32_t(10 + o));
  return ids;
}

// Runs a description (written at kDesc) on net inputs and outputs at the
// given places, with the bases of the tables and a message scratch.
inline std::optional<host::Answer> send_run(host::Card &card, const Words &desc, std::vector<IoInput> inputs,
                                            std::vector<IoOutput> outputs, uint64_t message_scratch = kMsgScratch) {
  card.write(kDesc, desc.raw().data(), desc.raw().size());
  RunMessage m;
  m.description_addr = kDesc;
  m.description_words = uint32_t((desc.size_bytes() + 3) / 4);
  m.inputs = std::move(inputs);
  m.outputs = std::move(outputs);
  m.return_shape = 1;
  m.shape_addr = kShapes;
  m.addr_boundary = kBoundary;
  m.neuron_base = kNeuron;
  m.coeff_base = kCoeff;
  m.scratch_addr = message_scratch;
  return card.send(111, run_payload(m));
}

// Runs a case's description with its inputs, its outputs at `p` (none when
// `outputs` is false: a description cut before them) and the message
// scratch of `p`.
inline std::optional<host::Answer> send_description(host::Card &card, const LayerCase &c, const Places &p,
                                                    const Words &desc, bool outputs = true) {
  std::vector<IoInput> ins;
  for (size_t i = 0; i < c.inputs.size(); i++) ins.push_back(IoInput{p.in[i], 0, c.inputs[i].dtype, c.inputs[i].shape, 0});
  std::vector<IoOutput> outs;
  if (outputs)
    for (size_t o = 0; o < c.out_bytes.size(); o++) outs.push_back(IoOutput{p.out[o], 0, 0});
  return send_run(card, desc, ins, outs, p.msg);
}

class Runner {
 public:
  Runner(host::Card &card, const LayerCase &c) : card_(card), c_(c) {}

  // Writes the inputs, coefficients, output fills and canaries, then runs.
  std::optional<host::Answer> run(const Places &p, uint64_t canary_high = kEnd - kCanaryBytes) {
    prepare(p, canary_high);
    return send(p);
  }

  // The canaries first: an operand that computes at the end covers the high one.
  void prepare(const Places &p, uint64_t canary_high) {
    fill(kCanaryLow, kCanaryBytes, 0xc3);
    fill(canary_high, kCanaryBytes, 0x3c);
    for (size_t i = 0; i < c_.inputs.size(); i++) {
      if (p.in[i] >= kEnd) continue;
      const size_t n = size_t(std::min<uint64_t>(c_.inputs[i].bytes.size(), kEnd - p.in[i]));
      card_.write(p.in[i], c_.inputs[i].bytes.data(), n);
    }
    for (size_t k = 0; k < c_.coeffs.size(); k++)
      if (p.coeff[k] + c_.coeffs[k].size() <= kEnd) card_.write(p.coeff[k], c_.coeffs[k].data(), c_.coeffs[k].size());
    for (size_t o = 0; o < c_.out_bytes.size(); o++) fill(p.out[o], c_.out_bytes[o], 0x5a);
  }

  std::optional<host::Answer> send(const Places &p) {
    const std::vector<uint32_t> in_ids = input_ids(c_), out_ids = output_ids(c_);
    return send_description(card_, c_, p, description(in_ids, out_ids, {global_group(in_ids, {}, c_.layer(p))}));
  }

  // The bytes of `n` at `addr` that lie in device memory.
  std::vector<uint8_t> read(uint64_t addr, size_t n) {
    if (addr >= kEnd) return {};
    return card_.read(addr, size_t(std::min<uint64_t>(n, kEnd - addr)));
  }

  void fill(uint64_t addr, size_t n, uint8_t seed) {
    if (addr >= kEnd) return;
    const std::vector<uint8_t> v = pattern(size_t(std::min<uint64_t>(n, kEnd - addr)), seed);
    card_.write(addr, v.data(), v.size());
  }

 private:
  host::Card &card_;
  const LayerCase &c_;
};

inline Places placed(const Operand &op, uint64_t addr) {
  Places p;
  switch (op.kind) {
    case Kind::Output: p.out[op.index] = addr; break;
    case Kind::Coeff: p.coeff[op.index] = addr; break;
    case Kind::Scratch: p.scratch[op.index] = addr; break;
    case Kind::MsgScratch: p.msg = addr; break;
    case Kind::Input: p.in[op.index] = addr; break;
  }
  return p;
}

// How a case is sent and its outputs read back, for the placements below.
struct Sender {
  std::function<std::optional<host::Answer>(const Places &)> send;
  // The bytes of net output `o` at its place (those compared with the
  // reference run's).
  std::function<std::vector<uint8_t>(const Places &, size_t)> output;
};

// One operand of a case at the end of device memory (computes: the outputs
// equal `want`), straddling it, at it and at 2^40 + the low canary (refused
// with 1009 by the interpreter, at most `allowed` commands issued, outputs
// and canaries as they were).
inline void run_operand_placements(host::Card &card, const LayerCase &c, const Operand &op, Runner &r,
                                   const Sender &s, const std::vector<std::vector<uint8_t>> &want, size_t allowed) {
  struct Placement {
    const char *what;
    uint64_t addr;
    bool computes;
    bool by_layer = false;  // refused by the layer itself (not the run message)
  };
  // Exactly at the end: a check that counts a byte more than the layer
  // touches refuses it.
  const uint64_t end = op.end(), canary_high = end - kCanaryBytes;
  const uint64_t at_end = end - op.bytes;
  const uint64_t straddling = op.bytes > 16 ? end - 16 : end - 4;
  std::vector<Placement> placements = {
      {"straddling the end", straddling, !op.touched},
      {"at the end", end, !op.touched},
      {"at 2^40 + the tensor zone's first canary", kAbove40, !op.touched},
      {"ending at the end", at_end, true},
  };
  if (op.least != 0 && op.least < op.bytes)
    placements.insert(placements.end() - 1, {"its least bytes ending at the end", end - op.least, false, true});
  for (const Placement &pl : placements) {
    SCOPED_TRACE(pl.what);
    const Places p = placed(op, pl.addr);
    r.prepare(p, canary_high);
    // What lies in the outputs' places (their bytes below the end) and in
    // the canaries before the run.
    std::vector<std::vector<uint8_t>> outputs_before;
    for (size_t o = 0; o < c.out_bytes.size(); o++) outputs_before.push_back(r.read(p.out[o], c.out_bytes[o]));
    const std::vector<uint8_t> low = card.read(kCanaryLow, kCanaryBytes), high = card.read(canary_high, kCanaryBytes);
    const size_t console = card.console().size();
    const size_t before = all_commands(card);
    const auto a = s.send(p);
    if (pl.computes) {
      ASSERT_TRUE(AnswerOk(card, a));
      for (size_t o = 0; o < c.out_bytes.size(); o++) EXPECT_EQ(s.output(p, o), want[o]) << "output " << o;
      continue;
    }
    ASSERT_TRUE(AnswerOk(card, a, 1009u));
    // Refused by the interpreter, or by the run's own check of its net
    // outputs before the description is read.
    const std::string said = card.console().substr(console);
    EXPECT_TRUE(said.find("ASSERT firmware/interp/") != std::string::npos ||
                (!pl.by_layer && said.find("check_dynamic_tensors") != std::string::npos))
        << said;
    EXPECT_LE(all_commands(card) - before, allowed) << "the layer issued commands";
    for (size_t o = 0; o < c.out_bytes.size(); o++)
      EXPECT_EQ(r.read(p.out[o], c.out_bytes[o]), outputs_before[o]) << "output " << o << " written";
    EXPECT_EQ(card.read(kCanaryLow, kCanaryBytes), low) << "the low canary";
    EXPECT_EQ(card.read(canary_high, kCanaryBytes), high) << "the high canary";
  }
}

inline std::string operand_trace(const Operand &op) {
  return std::string(op.what) + " (" + kind_name(op.kind) + ", " + std::to_string(op.bytes) + " bytes)";
}

// The place of an operand the case does not move.
inline uint64_t default_place(const Operand &op) {
  const Places p;
  switch (op.kind) {
    case Kind::Output: return p.out[op.index];
    case Kind::Coeff: return p.coeff[op.index];
    case Kind::Scratch: return p.scratch[op.index];
    case Kind::MsgScratch: return p.msg;
    case Kind::Input: return p.in[op.index];
  }
  return 0;
}

// One written operand moved by `place` to abut another (at `at`, `fixed_bytes`
// long) from below and from above: it computes and equals the reference; one
// byte shared is refused with 1009 by the interpreter, before the layer
// issues anything and with every output's bytes as they were.
inline void run_abutting(host::Card &card, const LayerCase &c, Runner &r, const Sender &s,
                         const std::vector<std::vector<uint8_t>> &want, size_t allowed, uint64_t moved_bytes,
                         uint64_t at, uint64_t fixed_bytes, const std::function<void(Places &, uint64_t)> &place) {
  const struct {
    const char *what;
    uint64_t addr;
    bool computes;
  } placements[] = {{"ending where it starts", at - moved_bytes, true},
                    {"starting where it ends", at + fixed_bytes, true},
                    {"sharing its first byte", at - moved_bytes + 1, false}};
  for (const auto &pl : placements) {
    SCOPED_TRACE(pl.what);
    Places p;
    place(p, pl.addr);
    r.prepare(p, kEnd - kCanaryBytes);
    std::vector<std::vector<uint8_t>> outputs_before;
    for (size_t o = 0; o < c.out_bytes.size(); o++) outputs_before.push_back(r.read(p.out[o], c.out_bytes[o]));
    const size_t console = card.console().size(), before = all_commands(card);
    const auto answer = s.send(p);
    if (pl.computes) {
      ASSERT_TRUE(AnswerOk(card, answer));
      for (size_t o = 0; o < c.out_bytes.size(); o++) EXPECT_EQ(s.output(p, o), want[o]) << "output " << o;
      continue;
    }
    ASSERT_TRUE(AnswerOk(card, answer, 1009u));
    EXPECT_NE(card.console().find("ASSERT firmware/interp/", console), std::string::npos)
        << card.console().substr(console);
    EXPECT_LE(all_commands(card) - before, allowed) << "the layer issued commands";
    for (size_t o = 0; o < c.out_bytes.size(); o++)
      EXPECT_EQ(r.read(p.out[o], c.out_bytes[o]), outputs_before[o]) << "output " << o << " written";
  }
}

// Every pair of operands a case writes (a net output it names with a scratch
// area or with another output): net output `a` moved to abut `b` (at b's place).
inline void run_written_pairs(host::Card &card, const LayerCase &c, Runner &r, const Sender &s,
                              const std::vector<std::vector<uint8_t>> &want, size_t allowed) {
  for (const Operand &a : c.operands) {
    if (a.kind != Kind::Output || !a.touched) continue;
    for (const Operand &b : c.operands) {
      const bool written = b.kind == Kind::Scratch || b.kind == Kind::MsgScratch ||
                           (b.kind == Kind::Output && b.index > a.index);
      if (!written || !b.touched || b.bytes == 0) continue;
      SCOPED_TRACE(std::string("output ") + std::to_string(a.index) + " beside " + operand_trace(b));
      run_abutting(card, c, r, s, want, allowed, a.bytes, default_place(b), b.bytes,
                   [&](Places &p, uint64_t addr) { p.out[a.index] = addr; });
      if (::testing::Test::HasFatalFailure()) return;
    }
  }
}

// Separate scratch areas a case's layer writes: the message's scratch moved
// beside each record scratch area, and the first record scratch beside the
// second where they are separate fields (the second buffer keeps its
// alignment).
inline void run_scratch_pairs(host::Card &card, const LayerCase &c, Runner &r, const Sender &s,
                              const std::vector<std::vector<uint8_t>> &want, size_t allowed) {
  for (const Operand &a : c.operands) {
    if (a.kind != Kind::Scratch || !a.touched || a.bytes == 0) continue;
    for (const Operand &b : c.operands) {
      const bool message = b.kind == Kind::MsgScratch;
      const bool apart = message || (b.kind == Kind::Scratch && b.index > a.index && c.scratch_fields_apart);
      if (!apart || !b.touched || b.bytes == 0) continue;
      const Operand &moved = message ? b : a, &fixed = message ? a : b;
      SCOPED_TRACE(operand_trace(moved) + " beside " + operand_trace(fixed));
      run_abutting(card, c, r, s, want, allowed, moved.bytes, default_place(fixed), fixed.bytes,
                   [&](Places &p, uint64_t addr) {
                     if (message)
                       p.msg = addr;
                     else
                       p.scratch[moved.index] = addr;
                   });
      if (::testing::Test::HasFatalFailure()) return;
    }
  }
}

// A case sent by `s` on one card: the reference run, then every operand at
// the end (computes), straddling it, at it and at 2^40 + the low canary.
inline void run_case_with(host::Card &card, const LayerCase &c, size_t setup_commands, const Sender &s) {
  Runner r(card, c);
  r.prepare(Places(), kEnd - kCanaryBytes);
  ASSERT_TRUE(AnswerOk(card, s.send(Places())));
  std::vector<std::vector<uint8_t>> want;
  for (size_t o = 0; o < c.out_bytes.size(); o++) want.push_back(s.output(Places(), o));
  for (const Operand &op : c.operands) {
    SCOPED_TRACE(operand_trace(op));
    run_operand_placements(card, c, op, r, s, want, setup_commands);
    if (::testing::Test::HasFatalFailure()) return;
  }
  run_written_pairs(card, c, r, s, want, setup_commands);
  if (::testing::Test::HasFatalFailure()) return;
  run_scratch_pairs(card, c, r, s, want, setup_commands);
}

// One layer type on one card.
inline void run_layer_case(host::Card &card, const LayerCase &c, size_t setup_commands) {
  Runner r(card, c);
  const Sender s{[&](const Places &p) { return r.send(p); },
                 [&](const Places &p, size_t o) { return card.read(p.out[o], c.out_bytes[o]); }};
  run_case_with(card, c, setup_commands, s);
}

// The commands a run issues before its first layer (the description's copy):
// those of a layer type without a controller, refused before anything.
inline size_t setup_commands(host::Card &card) {
  const Words desc = description({1}, {10}, {global_group({1}, {}, glb(DYNAMIC_LAYER_UPSAMPLE, kFp32, Record(8), net_io_ref(1)))});
  card.write(kDesc, desc.raw().data(), desc.raw().size());
  const std::vector<float> x(4, 1.0f);
  card.write(kIn[0], reinterpret_cast<const uint8_t *>(x.data()), 16);
  RunMessage m;
  m.description_addr = kDesc;
  m.description_words = uint32_t((desc.size_bytes() + 3) / 4);
  m.inputs.push_back(IoInput{kIn[0], 0, kFp32, {4}, 0});
  m.outputs.push_back(IoOutput{kOut[0], 0, 0});
  m.shape_addr = kShapes;
  m.addr_boundary = kBoundary;
  m.neuron_base = kNeuron;
  m.coeff_base = kCoeff;
  const size_t before = all_commands(card);
  EXPECT_TRUE(AnswerOk(card, card.send(111, run_payload(m)), 1009u));
  return all_commands(card) - before;
}

// One layer type, row `row` of its table, on that row's card of the eager
// card and the API cards (three deferred seeds with the race checker and the
// ARM image): every operand placement of a row finds the same on any card,
// and the table's rows together run on each.
inline void run_on_the_rows_card(const LayerCase &c, size_t row) {
  for_the_rows_card(row, [&](host::Card &card) { run_layer_case(card, c, setup_commands(card)); });
}

}  // namespace zv::test
