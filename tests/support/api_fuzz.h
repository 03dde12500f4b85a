// Seeded fuzzing of the card's message interface, as a hostile host would try
// it: for every id of the API table (read from the table, so a new row is
// covered at once), records of the right size with random and extreme fields
// (addresses inside and far outside device memory, counts at the edges of
// their types), near-valid records (small aligned tensors in the sandbox) with
// one to three adversarial fields (misaligned addresses, addresses at the end
// of device memory or in the ARM's memories, modes one past their range, a
// count above its whole, denormal, NaN and infinite operands), tensor entries
// of the two variable-length records, records a word short or long, random
// ids and lengths, lying length words and tag 0; every eighth message instead
// a slice, pad, crop, concat or copy-to whose part sizes, window or pads are
// drawn apart from the operand they fall in (that operand flush against the
// end of device memory, where a read past it stops the card), or a
// power-test kernel message with small fields; every eighth (another slot)
// a near-valid record of a layer with float parameters, some of them
// infinite, NaN, huge (+-3e38, +-1e38, +-2^31 and beyond) or denormal; one
// in sixteen a near-valid record whose scratch or buffer is placed at, inside
// or just before one of its outputs, and one in sixteen (another slot) a
// network run whose tensors, converted copies or shape records lie at or
// past the end of device memory, and one in sixteen (a third slot) a network
// of one global layer (any type the interpreter serves) whose outputs,
// coefficients or scratch lie near, at or past the end of device memory or
// at 2^40 plus the address of a canary in device memory (ZV_FUZZ_GLOBALS=1
// makes every message one of these). The sandbox holds random words, so that
// index data read from it names items outside any input. After each batch a
// known-good fill and copy are
// checked by reading device memory back, and canary regions of the ARM's own
// memories and of device memory (which no message may reach) are compared with
// what the host wrote.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "runtime/regs.h"

#include "card.h"

namespace zv::test::fuzz {

struct Options {
  uint64_t seed = 1;
  size_t messages = 200;
  size_t batch = 5;
};

// One message as a zvcard script line (for reproducing a finding).
struct Message {
  uint32_t id = 0;
  std::vector<uint32_t> payload;
  uint64_t tag = 1;
  bool lying_length = false;
  uint32_t param_len = 0;
  std::string script() const;
};

struct Report {
  size_t messages = 0;               // messages sent
  size_t refused = 0;                // messages the host driver refused to place
  std::map<uint32_t, size_t> results;  // answers by result code
  std::vector<int64_t> answers;      // each message's result, -1 where the host refused it
  size_t stops = 0;                  // the card stopped serving (fault, halt, hang)
  size_t known_good_failures = 0;    // the known-good fill or copy read back wrong
  size_t canary_changes = 0;         // a canary region changed
  size_t race_findings = 0;          // happens-before checker findings
  std::vector<std::string> findings;  // what went wrong, with the batch that did it
  // Refusals by the assertion that made them ("function: condition").
  std::map<std::string, size_t> assertions;
  double slowest_seconds = 0;        // the longest a message took to be answered
  std::string slowest;               // that message
  bool clean() const {
    return stops == 0 && known_good_failures == 0 && canary_changes == 0 && race_findings == 0;
  }
};

// The messages of one seed, in order (the same on every host).
std::vector<Message> messages(const Options &options);

// Sends the seed's messages to `card`, checking after each batch; stops at the
// first batch after which the card no longer serves.
Report run(host::Card &card, const Options &options);

// The global layers' slot: its compiled networks of one global layer each
// (written to the card by run(), or by write_global_operand_nets), their
// layer type and data size and their operands (kind: 0 output, 1
// coefficient, 2 record scratch, 3 message scratch; the index of the output
// or of the offset's slot; the most the layer touches), and a run of network
// `k` with every operand in the sandbox but `operand` (-1: none), placed at
// `addr`.
struct GlobalNetInfo {
  uint32_t type = 0, data_size = 0;
  struct Operand {
    uint32_t kind, index;
    uint64_t bytes;
  };
  std::vector<Operand> operands;
};
size_t global_net_count();
GlobalNetInfo global_net_info(size_t k);
Message global_net_run(size_t k, int operand, uint64_t addr);
void write_global_operand_nets(host::Card &card);
// Where network `k`'s description lies on the card, and its words.
uint64_t global_net_description_addr(size_t k);
std::vector<uint32_t> global_net_description(size_t k);

// Where the fuzzer aims: in-range addresses fall in the last 4 MB of device
// memory but one (so that no record that passes the checks can name more than
// a few MB), the known-good area lies far below, and the canaries are in ITCM
// above the ARM image (from kCanaryItcm to the end of ITCM, or from the
// image's end if it reaches past kCanaryItcm) and in the unused half of the
// ring's DTCM area.
constexpr uint64_t kSandbox = GLOBAL_MEM_END_ADDR - (4u << 20);
constexpr uint64_t kSandboxBytes = 2u << 20;
constexpr uint64_t kKnownGood = 0x140000000ull;
constexpr uint32_t kCanaryItcm = 0x00078000u;
constexpr uint32_t kCanaryDtcm = 0x0201e000u, kCanaryDtcmBytes = 0x2000u;

}  // namespace zv::test::fuzz
