// The race checker's span entry points against the single accesses they stand
// for: random command histories (ordered and unordered, several agents, local
// and device memory) give the same findings, in the same order, whether each
// access arrives as a span, as interleaved spans of reads or of writes, or one
// element at a time.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "chip/engines/race_checker.h"
#include "engine_issue.h"
#include "runtime/engine_wait.h"
#include "runtime/hw.h"

namespace zv::test {
namespace {

using chip::Agent;
using chip::Clock;
using chip::ElementSpan;
using chip::RaceChecker;
using chip::u64;
using chip::u8;

std::string joined(const std::vector<std::string> &findings) {
  std::string out;
  for (const std::string &f : findings) out += f + "\n";
  return out;
}

// Drives two checkers with one history: `spans` through the span calls,
// `single` through access() an element (or a 4-byte piece) at a time.
struct Pair {
  RaceChecker spans, single;
  Pair() {
    spans.enable(true);
    single.enable(true);
  }

  void span(u64 addr, std::int64_t step, u64 size, u64 count, bool write) {
    spans.access_span(addr, step, size, count, write);
    for (u64 i = 0; i < count; i++) single.access(addr + static_cast<u64>(step * std::int64_t(i)), size, write);
  }
  void interleaved(const std::vector<ElementSpan> &s, u64 count, bool write) {
    spans.access_spans(s.data(), static_cast<int>(s.size()), count, write);
    for (u64 i = 0; i < count; i++)
      for (const ElementSpan &e : s) single.access(e.at(i), e.size, write);
  }
  // A long access (a run of a move, or of the ARM's) against its 4-byte
  // pieces.
  void range(u64 addr, u64 len, bool write, bool arm = false) {
    if (arm) spans.arm_access(addr, len, write);
    else spans.access(addr, len, write);
    for (u64 at = addr; at < addr + len;) {
      const u64 next = std::min(addr + len, (at & ~u64{3}) + 4);
      if (arm) single.arm_access(at, next - at, write);
      else single.access(at, next - at, write);
      at = next;
    }
  }
  // The running command ends (clock `mine`); the ARM waits for it where
  // `acquired`.
  void end(const Clock &mine, bool acquired) {
    spans.end();
    single.end();
    if (acquired) {
      spans.arm_acquire(mine);
      single.arm_acquire(mine);
    }
  }
};

TEST(RaceChecker, SpansFindWhatTheirSingleAccessesFind) {
  std::mt19937_64 rng(7);
  auto pick = [&](u64 n) { return static_cast<u64>(rng() % n); };
  // Addresses near a few bases, so that commands overlap: two lanes of local
  // memory (one at a shadow page's edge) and device memory.
  const u64 bases[] = {0x08000000, 0x08080000 + 0x3f0, 0x100001000};
  int with_findings = 0;
  for (int history = 0; history < 300; history++) {
    SCOPED_TRACE(history);
    Pair p;
    std::vector<Clock> done;
    const int commands = 2 + static_cast<int>(pick(7));
    for (int cmd = 0; cmd < commands; cmd++) {
      const Agent agent = static_cast<Agent>(1 + pick(4));
      // Ordered after the ARM's issue and, often, after some earlier commands.
      Clock after = p.spans.arm_release();
      p.single.arm_release();
      for (const Clock &c : done)
        if (pick(3) != 0) after = chip::join(after, c);
      auto name = [cmd] { return "command " + std::to_string(cmd); };
      const Clock mine = p.spans.begin(agent, after, name);
      p.single.begin(agent, after, name);
      for (int a = 0, accesses = 1 + static_cast<int>(pick(4)); a < accesses; a++) {
        const u64 base = bases[pick(3)] + pick(96);
        const u64 size = 1 + pick(4);
        const std::int64_t steps[] = {4, std::int64_t(size), 0, -4, 8, 3, 1024, -8, 128};
        const std::int64_t step = steps[pick(9)];
        const u64 count = 1 + pick(300);
        const u64 addr = step < 0 ? base + static_cast<u64>(-step) * count : base;
        switch (pick(3)) {
          case 0: p.span(addr, step, size, count, pick(2) == 0); break;
          case 1: {
            std::vector<ElementSpan> s;
            for (int j = 0, k = 1 + static_cast<int>(pick(4)); j < k; j++)
              s.push_back(ElementSpan{bases[pick(3)] + pick(64) + 0x400 * pick(3), steps[pick(9)] >= 0 ? 4 : 0,
                                      1 + pick(4)});
            p.interleaved(s, count, pick(2) == 0);
            break;
          }
          default: p.range(addr, 1 + pick(2500), pick(2) == 0);
        }
      }
      p.end(mine, pick(2) == 0);
      done.push_back(mine);
      if (pick(3) == 0) p.range(bases[pick(3)] + pick(256), 1 + pick(64), pick(2) == 0, true);  // the ARM
    }
    const std::vector<std::string> f = p.spans.findings();
    EXPECT_EQ(joined(f), joined(p.single.findings()));
    with_findings += !f.empty();
  }
  // The histories exercise both outcomes.
  EXPECT_GT(with_findings, 30);
  EXPECT_LT(with_findings, 270);
}

// A shadow page the ARM reads or writes whole (the host filling memory
// between messages) keeps one record for all its words until an access needs
// them one by one: random histories of such accesses, some not ordered before
// the commands after them, and commands reading and writing parts of the
// pages find the same as the same histories taken 4 bytes at a time.
TEST(RaceChecker, PagesWrittenWholeFindWhatTheirWordsFind) {
  std::mt19937_64 rng(11);
  auto pick = [&](u64 n) { return static_cast<u64>(rng() % n); };
  const u64 bases[] = {0x08000000, 0x08080000, 0x100001000};  // two lanes, device memory
  int with_findings = 0;
  for (int history = 0; history < 200; history++) {
    SCOPED_TRACE(history);
    Pair p;
    std::vector<Clock> done;
    for (int cmd = 0; cmd < 2 + static_cast<int>(pick(5)); cmd++) {
      // The ARM writes or reads one to three whole pages (1 KB each), or a
      // part of one.
      const u64 fill = bases[pick(3)] + 0x400 * pick(4);
      p.range(fill, pick(4) == 0 ? 1 + pick(0x400) : 0x400 * (1 + pick(3)), pick(3) != 0, true);
      // A command ordered after that fill, or only after earlier commands.
      Clock after{};
      if (pick(2) == 0) {
        after = p.spans.arm_release();
        p.single.arm_release();
      }
      for (const Clock &c : done)
        if (pick(2) == 0) after = chip::join(after, c);
      const Agent agent = static_cast<Agent>(1 + pick(4));
      auto name = [cmd] { return "command " + std::to_string(cmd); };
      const Clock mine = p.spans.begin(agent, after, name);
      p.single.begin(agent, after, name);
      for (int a = 0, accesses = 1 + static_cast<int>(pick(3)); a < accesses; a++)
        p.range(bases[pick(3)] + pick(0x1000), 1 + pick(0x600), pick(2) == 0);
      p.end(mine, pick(2) == 0);
      done.push_back(mine);
    }
    const std::vector<std::string> f = p.spans.findings();
    EXPECT_EQ(joined(f), joined(p.single.findings()));
    with_findings += !f.empty();
  }
  EXPECT_GT(with_findings, 20);
  EXPECT_LT(with_findings, 180);
}

// Held bytes while the ARM waits on the chip: the checker looks at them once
// per wait, then again only after something it sees could have changed them.
// Random histories of held ranges, core writes through them between waits,
// and waits that issue and run commands writing into them (and the chip's own
// stores for the core) find the same as the same histories with every look
// taken.
TEST(RaceChecker, HeldBytesSeenOnceAWaitFindWhatEveryLookFinds) {
  constexpr u64 kBase = 0x100000000ull, kBytes = 48;
  std::mt19937_64 rng(11);
  auto pick = [&](u64 n) { return static_cast<u64>(rng() % n); };
  int with_findings = 0;
  for (int history = 0; history < 200; history++) {
    SCOPED_TRACE(history);
    RaceChecker checker[2];  // [0] told of the waits, [1] not
    std::vector<u8> bytes[2] = {std::vector<u8>(kBytes), std::vector<u8>(kBytes)};
    std::vector<Clock> done;
    for (RaceChecker &c : checker) c.enable(true);
    for (int step = 0; step < 12; step++) {
      switch (pick(3)) {
        case 0: {  // the core holds a range
          const u64 at = pick(kBytes - 16), len = 1 + pick(kBytes - at);
          for (int k = 0; k < 2; k++) checker[k].arm_hold(kBase + at, bytes[k].data() + at, len);
          break;
        }
        case 1: {  // the core writes through its pointers
          const u64 at = pick(kBytes - 8);
          const u8 v = static_cast<u8>(rng());
          for (int k = 0; k < 2; k++) bytes[k][at] = bytes[k][at + 1] = v;
          break;
        }
        default: {  // a wait: commands issued and run, a poll seeing some
          const u64 seed = rng();
          for (int k = 0; k < 2; k++) {
            std::mt19937_64 wait_rng(seed);
            auto wpick = [&](u64 n) { return static_cast<u64>(wait_rng() % n); };
            if (k == 0) checker[k].arm_waits();
            std::vector<Clock> ran;
            for (int cmd = 0, n = 1 + static_cast<int>(wpick(3)); cmd < n; cmd++) {
              Clock after = checker[k].arm_release();
              for (const Clock &c : done)
                if (wpick(2) == 0) after = chip::join(after, c);
              auto name = [cmd] { return "command " + std::to_string(cmd); };
              const Clock mine = checker[k].begin(static_cast<Agent>(1 + wpick(4)), after, name);
              for (int a = 0, m = 1 + static_cast<int>(wpick(3)); a < m; a++) {
                const u64 at = wpick(kBytes - 4), len = 1 + wpick(4);
                const bool write = wpick(2) == 0;
                if (write) bytes[k][at] = static_cast<u8>(wait_rng());
                checker[k].access(kBase + at, len, write);
              }
              checker[k].end();
              ran.push_back(mine);
            }
            if (wpick(3) == 0) {  // the chip stores a word for the core
              const u64 at = wpick(kBytes - 4);
              bytes[k][at] ^= 0x5a;
              checker[k].arm_access(kBase + at, 4, true);
            }
            if (wpick(3) != 0)
              for (const Clock &c : ran) checker[k].arm_acquire(c);
            if (k == 0) checker[k].arm_resumes();
            if (k == 1) done.insert(done.end(), ran.begin(), ran.end());
          }
          break;
        }
      }
    }
    for (RaceChecker &c : checker) c.arm_drop_holds();
    const std::vector<std::string> f = checker[0].findings();
    EXPECT_EQ(joined(f), joined(checker[1].findings()));
    with_findings += !f.empty();
  }
  // Both outcomes occur.
  EXPECT_GT(with_findings, 50);
  EXPECT_LT(with_findings, 200);
}

// The core and a GDMA move on the same device-memory words. The move copies
// four words into kDst; the core reaches kDst through a pointer it asked for
// before the move was issued (as firmware keeps a pointer to its scratch) or
// after it, and touches it before or after polling the move. Touching it
// before the poll leaves the pair unordered whichever runs first: under the
// deferred schedule the move is still pending then, under the eager one it
// has run but the core has not seen it finish.
TEST(RaceChecker, CoreAccessesToAPendingMovesBytes) {
  constexpr u64 kSrc = 0x100000000ull, kDst = 0x100001000ull;
  constexpr u32 kDstWindow = 0x80001000u;  // kDst through the core's window
  enum Access { Write, Read };
  struct Case {
    const char *what;
    bool pointer_first;  // asked for before the move was issued
    Access access;
    bool before_poll;
    bool race;
  };
  const Case cases[] = {
      {"a kept pointer written before the poll", true, Write, true, true},
      {"a fresh pointer written before the poll", false, Write, true, true},
      {"a fresh pointer read before the poll", false, Read, true, true},
      {"a kept pointer written after the poll", true, Write, false, false},
      {"a kept pointer read after the poll", true, Read, false, false},
  };
  for (const Sched &s : all_schedules())
    for (const Case &k : cases) {
      SCOPED_TRACE(std::string(k.what) + ", " + sched_text(s));
      FirmwareRig rig(s);
      add_test_kinds(rig.chip());
      put<u32>(rig, kSrc, {1, 2, 3, 4});
      u32 seen = 0;
      const FwOutcome out = rig.run_layer([&](cmd_id_node_t *node) {
        u32 *dst = k.pointer_first ? static_cast<u32 *>(hw_ptr(kDstWindow, 16)) : nullptr;
        issue_gdma_copy(node, kSrc, kDst, 4);
        auto touch = [&] {
          u32 *p = dst != nullptr ? dst : static_cast<u32 *>(hw_ptr(kDstWindow, 16));
          if (k.access == Write) p[2] = 99;
          else seen = p[2];
        };
        if (k.before_poll) touch();
        poll_all_engine_done(node);
        if (!k.before_poll) touch();
      });
      EXPECT_TRUE(ran_clean(out, k.race ? Races::Expected : Races::None));
      if (k.race) {
        const std::string all = joined(out.findings);
        EXPECT_NE(all.find("the ARM"), std::string::npos) << all;
      } else if (k.access == Write) {
        EXPECT_EQ(get<u32>(rig, kDst, 4), (std::vector<u32>{1, 2, 99, 4}));
      } else {
        EXPECT_EQ(seen, 3u);
      }
    }
}

// A command's writes into bytes the core holds are the command's alone: as
// single accesses, spans either way, interleaved spans or writes made while
// the checker is off, inside one hold, across two and over a hold's ends, the
// next look at the held bytes finds no write of the core's; a write the core
// then makes through its pointer to one of those bytes is still found.
TEST(RaceChecker, CommandWritesIntoHeldBytesAreNotTheCores) {
  constexpr u64 kBase = 0x100000000ull;
  // Unseen: the checker is off while the command runs.
  enum Kind { Single, OneSpan, Interleaved, Unseen };
  struct Case {
    const char *what;
    Kind kind;
    std::vector<ElementSpan> spans;  // addresses from kBase
    u64 count;
    u64 held;  // a byte the command writes in a hold
  };
  const Case cases[] = {
      {"a write inside a hold", Single, {{20, 0, 8}}, 1, 23},
      {"a write over a hold's start", Single, {{10, 0, 10}}, 1, 19},
      {"a write over a hold's end", Single, {{155, 0, 15}}, 1, 155},
      {"a span across both holds", OneSpan, {{8, 8, 4}}, 20, 24},
      {"a span walking backwards", OneSpan, {{150, -12, 2}}, 12, 151},
      {"interleaved spans", Interleaved, {{30, 4, 4}, {140, -4, 4}}, 6, 141},
      {"writes the checker does not see", Unseen, {{8, 8, 4}}, 20, 24},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    RaceChecker checker;
    checker.enable(true);
    std::vector<u8> bytes(256);
    checker.arm_hold(kBase + 16, bytes.data() + 16, 64);
    checker.arm_hold(kBase + 96, bytes.data() + 96, 64);
    const Clock early = checker.arm_release();  // issued before the move, run after it
    checker.begin(Agent::Gdma, checker.arm_release(), [] { return std::string("the move"); });
    checker.enable(c.kind != Unseen);
    std::vector<ElementSpan> spans = c.spans;
    for (ElementSpan &e : spans) {
      for (u64 i = 0; i < c.count; i++)
        for (u64 b = 0; b < e.size; b++) bytes[e.at(i) + b] = static_cast<u8>(0x40 + i + b);
      e.addr += kBase;
    }
    if (c.kind == Single) checker.access(spans[0].addr, spans[0].size, true);
    if (c.kind == OneSpan) checker.access_span(spans[0].addr, spans[0].step, spans[0].size, c.count, true);
    if (c.kind == Interleaved) checker.access_spans(spans.data(), static_cast<int>(spans.size()), c.count, true);
    checker.end();
    checker.enable(true);
    checker.arm_release();  // a look at the held bytes
    if (c.kind == Unseen) {
      // The checker holds no record of the move: a write of the core's found
      // in its bytes would race with a read of a command issued before it.
      checker.begin(Agent::Bd, early, [] { return std::string("the early read"); });
      checker.access(kBase, bytes.size(), false);
      checker.end();
      EXPECT_TRUE(checker.clean()) << joined(checker.findings());
      continue;
    }
    EXPECT_TRUE(checker.clean()) << joined(checker.findings());
    bytes[c.held] ^= 0xff;  // the core writes through its pointer
    checker.arm_release();
    const std::vector<std::string> f = checker.findings();
    ASSERT_EQ(f.size(), 1u) << joined(f);
    EXPECT_NE(f[0].find("the ARM writes"), std::string::npos) << f[0];
  }
}

}  // namespace
}  // namespace zv::test
