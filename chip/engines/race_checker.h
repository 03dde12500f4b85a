// The happens-before checker. Every actor of the chip that touches memory (the
// ARM core and each command of the four engines) carries a vector clock:
// - a command is ordered after what the ARM did before it wrote the start bit,
//   after the earlier commands of its own engine (each engine runs in issue
//   order) and, for the tensor engine and GDMA, after the other engine's command
//   whose id it waits for;
// - the ARM is ordered after a command once it has read a done register (or a
//   done bit) that shows the command finished.
// Per 4-byte granule of memory the checker keeps the last writer and the last
// reader of each actor; an access that is not ordered after a conflicting one is
// a race. Findings name both sides; each pair of actors is reported once.
//
// The ARM's accesses arrive one by one where the checker sees them (register
// words, the emulated core's loads and stores). Natively, firmware code reads
// and writes memory through host pointers it asked for: the pointer's bytes
// count as read when it is asked for and are then held; a write through it is
// found by comparing the held bytes with a copy before every step of the ARM's
// clock and before every command runs, so it takes the epoch it was made in.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "chip/types.h"

namespace zv::chip {

// `count` elements of `size` bytes, element i at addr + i * step.
struct ElementSpan {
  u64 addr;
  std::int64_t step;
  u64 size;
  u64 at(u64 i) const { return addr + static_cast<u64>(step * static_cast<std::int64_t>(i)); }
};

enum class Agent : u8 { Arm = 0, Bd = 1, Gdma = 2, Cdma = 3, Gde = 4 };
constexpr int kAgents = 5;
const char *agent_name(Agent a);

using Clock = std::array<u32, kAgents>;
Clock join(Clock a, const Clock &b);

class RaceChecker {
 public:
  void enable(bool on) { enabled_ = on; }
  bool enabled() const { return enabled_; }

  // ---- The ARM core ----
  // The clock a command takes when the ARM starts it; the ARM's later accesses
  // are not ordered before that command.
  Clock arm_release();
  // The ARM learnt that the command with this clock finished.
  void arm_acquire(const Clock &c);
  const Clock &arm_clock() const { return arm_; }
  // An ARM access at a canonical address (see Bus).
  void arm_access(u64 addr, u64 len, bool write);
  // The ARM holds a host pointer to `len` bytes at canonical `addr`: its
  // writes through it are recorded from now on (see above).
  void arm_hold(u64 addr, u8 *bytes, u64 len);
  // Records the writes made through held pointers so far and drops them all
  // (the firmware finished its request).
  void arm_drop_holds();
  // The chip serves one of the ARM's accesses: no ARM code runs until
  // arm_resumes(), so held bytes change only through accesses the checker
  // sees (commands, whose ends refresh the copies; the chip's own stores for
  // the ARM), and a look at them with none of those since the last look finds
  // nothing.
  void arm_waits() {
    arm_waiting_ = true;
    holds_seen_ = false;
  }
  void arm_resumes() { arm_waiting_ = false; }

  // ---- Engine commands ----
  // Makes a command of `agent` the running one: ordered after `after`, with a
  // tick of its own. `describe` names it in findings (called only when enabled).
  Clock begin(Agent agent, const Clock &after, const std::function<std::string()> &describe);
  // An access of the running command (ignored when no command runs).
  void access(u64 addr, u64 len, bool write) {
    if (enabled_ && running_ && len != 0) check_running(addr, len, write);
  }
  // `count` accesses of `size` bytes at addr + i * step, i = 0, 1, ..., in
  // that order: the same findings as that many calls of access().
  void access_span(u64 addr, std::int64_t step, u64 size, u64 count, bool write) {
    if (enabled_ && running_ && size != 0 && count != 0) check_span(addr, step, size, count, write);
  }
  // Accesses (all reads or all writes) of `k` spans of `count` elements each,
  // element-interleaved (element 0 of every span in turn, then element 1,
  // ...), as single accesses in that order.
  void access_spans(const ElementSpan *spans, int k, u64 count, bool write) {
    if (enabled_ && running_ && count != 0) check_spans(spans, k, count, write);
  }
  void read_spans(const ElementSpan *spans, int k, u64 count) { access_spans(spans, k, count, false); }
  void end();

  // A breach of the command-id protocol or another ordering finding.
  void flag(const std::string &text);
  std::vector<std::string> findings() const;
  bool clean() const { return flags_.empty() && races_.empty(); }

 private:
  enum class Conflict { ReadAfterWrite, WriteAfterWrite, WriteAfterRead };
  // The shadow of 256 granules, one array per field: a read touches the
  // writers and its own agent's readers only, and a write the readers of the
  // agents that read somewhere in the page. An agent's readers are made when
  // it first reads in the page (most pages are read by one or two agents).
  // Pages and readers come from arenas of many at a time (an engine's bulk
  // move shadows thousands of pages at once).
  static constexpr u64 kPageGranules = 256;
  struct Page {
    u32 write[kPageGranules];
    u32 *read[kAgents];
  };
  struct Readers {
    u32 read[kPageGranules];
  };
  template <class T>
  struct Arena {
    static constexpr size_t kBlock = 256;
    std::vector<std::unique_ptr<T[]>> blocks;
    size_t left = 0;
    // A zeroed T.
    T *take() {
      if (left == 0) {
        blocks.push_back(std::make_unique<T[]>(kBlock));
        left = kBlock;
      }
      return &blocks.back()[kBlock - left--];
    }
  };
  // Agent a's readers of a page, made zeroed at its first read.
  u32 *readers(Page &page, int a) {
    if (!page.read[a]) page.read[a] = reader_arena_.take()->read;
    return page.read[a];
  }
  // A page with its summary, kept apart from the page's arrays so that the
  // summaries of neighbouring pages share cache lines.
  struct Shadow {
    // The latest tick of each agent stored anywhere in the page: a page whose
    // ticks a command's clock covers holds nothing that command can race with.
    u32 seen[kAgents] = {};
    bool has_read[kAgents] = {};
    // Made when an access needs the granules' records one by one; until then
    // every granule's writer is `uniform_write` and its reader of agent b
    // `uniform_read[b]` (a fresh page, or one read or written whole at once:
    // the host filling memory).
    Page *page = nullptr;  // from page_arena_
    u32 uniform_write = 0;
    u32 uniform_read[kAgents] = {};
  };
  struct Race {
    u32 first, second;
    Conflict conflict;
    u64 addr;
    u64 granules;
  };

  void check_running(u64 addr, u64 len, bool write);
  // Writes through held pointers since the last look, as ARM writes now.
  void flush_holds();
  // The held bytes as they are now (after a command ran).
  void refresh_holds();
  // The running command wrote [lo, hi): noted where it may meet a hold.
  void note_write(u64 lo, u64 hi);
  // The bytes a span's elements lie in, first to last.
  static std::pair<u64, u64> span_range(u64 addr, std::int64_t step, u64 size, u64 count);
  void check_span(u64 addr, std::int64_t step, u64 size, u64 count, bool write);
  void check_spans(const ElementSpan *spans, int k, u64 count, bool write);
  void check(u64 addr, u64 len, bool write, u32 epoch, const Clock &clock);
  void check_granule(Shadow &shadow, u64 slot, u64 at, bool write, u32 e, int self, const Clock &clock);
  struct SpanCursor;
  void enter(SpanCursor &cur, u64 granule, const Clock &clock);
  void record_covered(Shadow &shadow, u64 slot, u64 n, bool write, u32 e, int self);
  void check_at(SpanCursor &cur, u64 addr, u64 len, bool write, u32 e, int self, const Clock &clock);
  static u64 elements_in_page(u64 addr, std::int64_t step, u64 size, u64 page_index);
  void record_covered_run(SpanCursor &cur, u64 addr, std::int64_t step, u64 size, u64 n, bool write, u32 e, int self);
  u64 check_element(SpanCursor &cur, u64 addr, std::int64_t step, u64 size, u64 left, bool write, u32 e, int self,
                    const Clock &clock);
  Shadow &page_of(u64 granule);
  Page &records_of(Shadow &shadow);
  void report(u32 first, u32 second, Conflict conflict, u64 addr);
  std::string describe(u32 epoch) const;

  bool enabled_ = false;
  Clock arm_{1, 0, 0, 0, 0};
  Clock counters_{};
  bool running_ = false;
  Agent running_agent_ = Agent::Arm;
  Clock running_clock_{};
  std::vector<std::string> descriptions_[kAgents];
  std::unordered_map<u64, std::unique_ptr<Shadow>> pages_;
  // Local memory's pages, indexed directly (the engines' busiest memory), the
  // same page of every lane side by side: rows of successive channels lie in
  // successive lanes.
  std::vector<Shadow> local_pages_;
  // Recently used shadow pages, direct-mapped by page index: engines touch
  // memory element by element, alternating between a few pages (source,
  // destination, scratch), so most lookups hit here and skip the hash map.
  struct CachedPage {
    u64 index = ~u64{0};
    Shadow *shadow = nullptr;
  };
  std::array<CachedPage, 4096> page_cache_{};
  // Held ranges by first canonical address: end, the host bytes, the copy.
  struct Hold {
    u64 end;
    u8 *bytes;
    std::vector<u8> copy;
  };
  std::map<u64, Hold> holds_;
  // The end of the last held byte (0 with no holds).
  u64 held_end_ = 0;
  // Byte ranges [first, second) the running command wrote where holds lie,
  // joined where they touch. Between begin() (which leaves every copy equal
  // to its held bytes) and end() no ARM code runs, so only these bytes of the
  // holds can change; end() copies them alone.
  std::vector<std::pair<u64, u64>> written_;
  bool arm_waiting_ = false;
  // While the ARM waits: every copy matched its held bytes at the last look.
  bool holds_seen_ = false;
  Arena<Page> page_arena_;
  Arena<Readers> reader_arena_;
  std::vector<std::string> flags_;
  std::vector<Race> races_;
  std::map<std::tuple<u32, u32, int>, size_t> race_index_;
};

}  // namespace zv::chip
