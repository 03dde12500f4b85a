// The stale-bytes oracle of compiled networks: every byte a network reads
// was written in its own run, so it answers the same bytes on a fresh card
// as on a card whose local memory (every lane), L2 SRAM (the layer scratch
// and the description's room) and the device memory around its tensors
// earlier messages filled with a pattern. The fuzzer's networks and their
// mutants run under it (net_fuzz.h; interp/local_group_fuzz_test.cpp,
// interp/net_mutation_test.cpp); a difference names the memories whose
// pattern alone reaches the answer.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "chip/engines/scheduler.h"
#include "fw_test.h"
#include "net_fuzz.h"

namespace zv::test::netfuzz {

// The memories the earlier messages fill, as bits.
enum StaleMemory : unsigned { kStaleLocal = 1, kStaleL2 = 2, kStaleDevice = 4, kStaleEvery = 7 };
// "local memory", "L2 SRAM", "device memory", joined by " and ".
std::string stale_memory_names(unsigned memories);

// The fill: every word of it this value (as floats about 3.7e17; as 8-bit
// items -59, 58, -91 and 92).
constexpr uint32_t kStalePattern = 0x5ca53ac5u;

// Fills `memories` on the card through messages, as a host can: local memory
// by a network whose group loads a tensor of the pattern over every byte of
// every lane (and copies it into the L2 layer scratch with LD_G2L2), the
// description's room in L2 SRAM by a message whose description is the
// pattern (refused once it is copied there), device memory by API 1 over
// each of `areas` (the bytes past a net input too unless `inputs_given`: a
// mutant's own input shape may give them). Empty, or what went wrong.
std::string fill_with_pattern(host::Card &card, unsigned memories, const std::vector<DeviceArea> &areas,
                              bool inputs_given);

// The cards both runs boot: fresh ones of this backend and engine schedule
// (the race checker off: the suites' own cards run each network with it, and
// it costs the fill fourfold).
struct StaleCards {
  Backend backend = Backend::Native;
  chip::EngineConfig engines = {chip::Schedule::Deferred, 1, false};
};
std::string describe(const StaleCards &k);

// One network (the laid-out run, or a mutant of it) on a fresh card and on
// one filled with the pattern first: each answer, and what differs (empty:
// the same result, and on an answer of 0 the same output, side outputs and
// returned shape, the padding items of an 8-bit word-batch aside, and a
// mutant's side outputs where it never wrote them; a card that stopped
// serving, a checker finding of the valid network). On a difference,
// `reached`: the memories whose pattern alone makes the run differ (each
// filled alone on a card of its own), and of device memory the areas.
struct StaleVerdict {
  Outcome fresh, patterned;
  std::string differs;
  unsigned reached = 0;
  std::vector<std::string> areas;  // the device areas (device_areas' names) whose pattern alone reaches it
};
StaleVerdict stale_check(const StaleCards &k, const Chain &c, const Layout &l, const Mutant *mutant = nullptr);
// " [the pattern in ... alone reaches the answer; in device memory: ...]",
// or empty where nothing was found alone.
std::string reach_of(const StaleVerdict &v);

// Each run kept (net_fuzz.h, StaleRun) under the oracle, with no other
// native card alive: a finding ("<name>: stale bytes (<cards>): ...") for
// each that differs.
std::vector<std::string> stale_findings(const StaleCards &k, const std::vector<StaleRun> &runs);

// Runs kept by the oracle so far, for the suites' summaries.
struct StaleCounts {
  size_t served = 0, refused = 0, differing = 0;
};
StaleCounts &stale_counts();

}  // namespace zv::test::netfuzz
