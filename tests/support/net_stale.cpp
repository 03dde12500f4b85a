#include "net_stale.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "cmd/cmd_guard.h"
#include "cmd/memory_fill_copy.h"
#include "interp/context.h"
#include "interp/fullnet.h"
#include "runtime/regs.h"

namespace zv::test::netfuzz {

namespace {

using namespace net;
using Bytes = std::vector<uint8_t>;

constexpr uint32_t kFp32 = 0;

// The pattern network's tensors, far above every area the fuzzer's runs lay
// out (the fuzzer's lie below 0x120000000).
constexpr uint64_t kArea = 0x300000000ull;
constexpr uint64_t kPatternIn = kArea, kPatternDesc = kArea + 0x4000000, kPatternOut = kArea + 0x5000000;
constexpr uint64_t kPatternShapes = kArea + 0x6000000, kPatternNeuron = kArea + 0x7000000;
constexpr uint64_t kPatternL2 = kArea + 0x8000000, kZeroIn = kArea + 0x9000000;
// Its input: 64 channels (one a lane) of a row of 64 floats at a lane's
// offset 0, padded along h to 2,046 rows of the pattern from 0x100 on; a
// strided slice keeps a row of that (256 bytes of the pattern) in the lane's
// last 0x100 bytes: every byte of every lane.
constexpr uint32_t kLanes = 64, kCols = 64, kRowBytes = kCols * 4, kLaneBytes = 0x80000;
constexpr uint32_t kPadAt = 0x100, kPadRows = (kLaneBytes - kPadAt - kRowBytes) / kRowBytes;
constexpr uint32_t kSliceAt = kPadAt + kPadRows * kRowBytes;
static_assert(kSliceAt + kRowBytes == kLaneBytes, "the input, its padding and its slice fill each lane");
constexpr uint32_t kPatternInId = 1, kPaddedId = 2, kPatternOutId = 9;
constexpr uint32_t kL2Bytes = GUARD_L2_SCRATCH_END - GUARD_L2_SCRATCH_START;

std::optional<host::Answer> sent(host::Card &card, uint32_t id, const std::vector<uint32_t> &payload) {
  return card.send(id, payload);
}

std::vector<uint32_t> memset_payload(uint64_t at, uint32_t bytes) {
  zv_api_memset_t r = {};
  r.global_addr = at, r.byte_count = bytes, r.mode = 4, r.value = kStalePattern;
  std::vector<uint32_t> w(sizeof r / 4);
  std::memcpy(w.data(), &r, sizeof r);
  return w;
}

// API 1 over [at, at + bytes), in whole words; empty or what went wrong.
std::string memset_words(host::Card &card, uint64_t at, uint64_t bytes) {
  const uint64_t from = at & ~3ull, to = (at + bytes + 3) & ~3ull;
  const auto a = sent(card, 1, memset_payload(from, uint32_t(to - from)));
  if (!a) return "no answer to the fill of device memory: " + card.trouble();
  if (a->result != 0) return "the fill of device memory at " + std::to_string(from) + " answered " + std::to_string(a->result);
  return "";
}

// The network that lays the pattern over every byte of every lane's local
// memory (`local`; else it loads a row of zeros, which a fresh card's local
// memory holds, and pads it with zeros) and copies it into the L2 layer
// scratch (`l2`).
RunMessage pattern_network(Words &desc, bool local, bool l2) {
  Group g;
  g.inputs = {kPatternInId};
  TimeStep load, layers, store;
  load.moves.push_back({0, move(LD_INPUT_NEURON, ld_input(0, kPatternInId, kFp32))});
  if (l2)
    load.moves.push_back({0, move(LD_G2L2, record<ld_g2l2_rec_t>([](ld_g2l2_rec_t &r) {
                                    r.offset = 0;
                                    r.l2_offset = GUARD_L2_SCRATCH_START - L2_SRAM_START_ADDR;
                                    r.base_selector = 2;  // from the coefficient base
                                    r.byte_count = kL2Bytes;
                                  }))});
  pad_param_t pad = {};
  if (local) std::memcpy(&pad.pad_value, &kStalePattern, 4);
  pad.pads[2][1] = int32_t(kPadRows - 1);
  layers.layers.push_back({0, layer(DYNAMIC_LAYER_PAD, kFp32, record_of(pad),
                                    std::vector<uint32_t>{kPatternInId, kPaddedId, 0, kPadAt})});
  stride_slice_param_t r = {};
  r.begin_mask = int32_t(0xfu & ~(1u << 2));
  r.end_mask = 0xf;
  r.shape_size = 4;
  for (int d = 0; d < 4; d++) r.stride[d] = 1;
  r.stride[2] = int32_t(kPadRows);
  layers.layers.push_back({0, layer(DYNAMIC_LAYER_STRIDE_SLICE, kFp32, record_of(r),
                                    std::vector<uint32_t>{kPaddedId, kPadAt, kPatternOutId, kSliceAt})});
  store.moves.push_back({0, move(ST_OUTPUT_NEURON, st_output(kSliceAt, kPatternOutId, kFp32))});
  g.steps = {load, layers, store};
  desc = description({kPatternInId}, {kPatternOutId}, {g});
  RunMessage m;
  m.description_addr = kPatternDesc;
  m.description_words = uint32_t(desc.size_bytes() / 4);
  m.inputs = {IoInput{local ? kPatternIn : kZeroIn, 0, kFp32, {1, kLanes, 1, kCols}, 0}};
  m.outputs = {IoOutput{kPatternOut, 0, 0}};
  m.return_shape = 1;
  m.shape_addr = kPatternShapes;
  m.addr_boundary = card_areas::kBoundary;
  m.neuron_base = kPatternNeuron;
  m.coeff_base = kPatternL2;
  return m;
}

bool lays_input(const Mutant *m) {
  return m && std::any_of(m->fields.begin(), m->fields.end(),
                          [](Field f) { return f == Field::InputShape || f == Field::MessageLength; });
}

std::unique_ptr<host::Card> boot(const StaleCards &k) {
  host::CardOptions o = card_options(k.backend);
  o.chip.engines = k.engines;
  return std::make_unique<host::Card>(o);
}

// Whether a byte read back is one the fill left there (the fresh card's 0
// and the pattern's byte): the run never wrote it.
bool left(uint8_t fresh, uint8_t filled) {
  if (fresh != 0) return false;
  for (int k = 0; k < 4; k++)
    if (filled == uint8_t(kStalePattern >> (8 * k))) return true;
  return false;
}

// What differs between the fresh card's run and the filled card's. A
// mutant may store no side output (its description need not): bytes of
// them it left are not compared.
std::string compared(const Chain &c, const Outcome &fresh, const Outcome &filled, bool mutant) {
  if (fresh.result != filled.result)
    return "answered " + std::to_string(fresh.result) + " on a fresh card, " + std::to_string(filled.result) +
           " after the pattern";
  if (fresh.result != 0) return "";
  std::string d;
  const auto also = [&](const std::string &what) { d += (d.empty() ? "" : "; ") + what; };
  const auto bytes = [&](const char *what, const Bytes &a, const Bytes &b, bool skip_left) {
    size_t diffs = 0, first = 0, kept = 0;
    for (size_t i = 0; i < a.size() && i < b.size(); i++) {
      if (a[i] == b[i] || (skip_left && left(a[i], b[i]))) continue;
      if (diffs++ == 0) first = i;
      kept += left(a[i], b[i]);
    }
    if (diffs)
      also(std::to_string(diffs) + " of " + std::to_string(a.size()) + " " + what + " bytes differ, the first at byte " +
           std::to_string(first) +
           (kept ? " (" + std::to_string(kept) + " of them never written: as the earlier message left them)" : ""));
  };
  // The output as far as its returned shape reaches (a mutant's may be
  // smaller than the valid network's).
  const size_t out = std::min(fresh.out.size(), returned_bytes(c, fresh));
  const size_t before = d.size();
  bytes("output", Bytes(fresh.out.begin(), fresh.out.begin() + std::ptrdiff_t(out)),
        Bytes(filled.out.begin(), filled.out.begin() + std::ptrdiff_t(std::min(out, filled.out.size()))), false);
  if (d.size() != before) {
    std::string shape;
    for (size_t i = 1; i < fresh.shape.size(); i++) shape += (i > 1 ? "x" : "") + std::to_string(fresh.shape[i]);
    d += " (its returned shape " + shape +
         (fresh.elem_num ? ", " + std::to_string(fresh.elem_num) + " elements" : std::string()) + ")";
  }
  bytes("side output", fresh.side, filled.side, mutant);
  if (fresh.shape != filled.shape || fresh.elem_num != filled.elem_num) also("the returned shapes differ");
  return d;
}

}  // namespace

std::string stale_memory_names(unsigned memories) {
  std::string s;
  const auto add = [&](unsigned bit, const char *name) {
    if (memories & bit) s += (s.empty() ? "" : " and ") + std::string(name);
  };
  add(kStaleLocal, "local memory");
  add(kStaleL2, "L2 SRAM");
  add(kStaleDevice, "device memory");
  return s.empty() ? "none" : s;
}

std::string describe(const StaleCards &k) {
  return std::string(backend_name(k.backend)) +
         (k.engines.schedule == chip::Schedule::Eager ? ", eager" : ", deferred seed " + std::to_string(k.engines.seed));
}

std::string fill_with_pattern(host::Card &card, unsigned memories, const std::vector<DeviceArea> &areas,
                              bool inputs_given) {
  // The pattern network's input and the source of its L2 copy, filled by
  // the card itself.
  if (memories & kStaleLocal)
    if (std::string e = memset_words(card, kPatternIn, uint64_t(kLanes) * kRowBytes); !e.empty()) return e;
  if (memories & kStaleL2)
    if (std::string e = memset_words(card, kPatternL2, kL2Bytes); !e.empty()) return e;
  if (memories & (kStaleLocal | kStaleL2)) {
    Words desc;
    const RunMessage m = pattern_network(desc, memories & kStaleLocal, memories & kStaleL2);
    card.write(kPatternDesc, desc.raw().data(), desc.raw().size());
    const auto a = sent(card, 111, run_payload(m));
    if (!a) return "no answer to the network filling the pattern: " + card.trouble();
    if (a->result != 0)
      return "the network filling the pattern answered " + std::to_string(a->result) + ": " + card.console();
  }
  if (memories & kStaleL2) {
    // A description as long as its room, every word the pattern: copied
    // into L2 SRAM whole, then refused at its first word.
    RunMessage m;
    m.description_addr = kPatternL2;
    m.description_words = DYNAMIC_IR_MAX_BYTES / 4;
    m.outputs = {IoOutput{kPatternOut, 0, 0}};
    m.addr_boundary = card_areas::kBoundary;
    m.neuron_base = kPatternNeuron;
    m.coeff_base = kPatternL2;
    const auto a = sent(card, 111, run_payload(m));
    if (!a) return "no answer to the description filling L2 SRAM: " + card.trouble();
    if (a->result != 1009) return "the description filling L2 SRAM answered " + std::to_string(a->result);
  }
  if (memories & kStaleDevice)
    for (const DeviceArea &d : areas) {
      if (d.past_input && inputs_given) continue;
      if (std::string e = memset_words(card, d.at, d.bytes); !e.empty()) return e + " (" + d.what + ")";
    }
  return "";
}

StaleCounts &stale_counts() {
  static StaleCounts counts;
  return counts;
}

StaleVerdict stale_check(const StaleCards &k, const Chain &c, const Layout &l, const Mutant *mutant) {
  StaleVerdict v;
  const std::vector<DeviceArea> areas = device_areas(c, l);
  const bool given = lays_input(mutant);
  // The valid network must not race on either card; a mutant's own order may.
  const auto raced = [&](host::Card &card) {
    const auto &f = card.chip().engines.findings();
    return mutant || f.empty() ? std::string() : "checker: " + f.front();
  };
  const auto run_filled = [&](unsigned memories, const std::vector<DeviceArea> &filled, Outcome &out) -> std::string {
    auto card = boot(k);
    if (card->state() != host::Card::State::Running) return "the card did not boot: " + card->trouble();
    if (std::string e = fill_with_pattern(*card, memories, filled, given); !e.empty()) return e;
    out = send_given(*card, c, l, mutant);
    if (!out.answered) return "no answer after the pattern: " + card->trouble();
    return raced(*card);
  };
  {
    auto card = boot(k);
    if (card->state() != host::Card::State::Running) {
      v.differs = "the card did not boot: " + card->trouble();
      return v;
    }
    v.fresh = send_given(*card, c, l, mutant);
    if (!v.fresh.answered) {
      v.differs = "no answer on a fresh card: " + card->trouble();
      return v;
    }
    v.differs = raced(*card);
    if (!v.differs.empty()) return v;
  }
  StaleCounts &counts = stale_counts();
  (v.fresh.result == 0 ? counts.served : counts.refused)++;
  if (std::string e = run_filled(kStaleEvery, areas, v.patterned); !e.empty()) {
    counts.differing++;
    v.differs = e;
    return v;
  }
  v.differs = compared(c, v.fresh, v.patterned, mutant);
  if (v.differs.empty()) return v;
  counts.differing++;
  // Which memories, and which device areas, reach the answer alone.
  const auto reaches = [&](unsigned memories, const std::vector<DeviceArea> &filled) {
    Outcome alone;
    return !run_filled(memories, filled, alone).empty() || !compared(c, v.fresh, alone, mutant).empty();
  };
  for (unsigned m : {kStaleLocal, kStaleL2, kStaleDevice})
    if (reaches(m, areas)) v.reached |= m;
  if (v.reached & kStaleDevice)
    for (const DeviceArea &a : areas)
      if (!(a.past_input && given) && reaches(kStaleDevice, {a})) v.areas.push_back(a.what);
  return v;
}

std::string reach_of(const StaleVerdict &v) {
  if (!v.reached) return "";
  std::string s = " [the pattern in " + stale_memory_names(v.reached) + " alone reaches the answer";
  for (size_t i = 0; i < v.areas.size(); i++) s += (i ? ", " : "; in device memory: ") + v.areas[i];
  return s + "]";
}

std::vector<std::string> stale_findings(const StaleCards &k, const std::vector<StaleRun> &runs) {
  std::vector<std::string> out;
  for (const StaleRun &r : runs) {
    const StaleVerdict v = stale_check(k, r.chain, r.layout, r.mutant ? &*r.mutant : nullptr);
    if (v.differs.empty()) continue;
    out.push_back(r.name + ": stale bytes (" + describe(k) + "): " + v.differs + reach_of(v));
  }
  return out;
}

}  // namespace zv::test::netfuzz
