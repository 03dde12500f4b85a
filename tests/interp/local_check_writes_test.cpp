// A local group is checked whole before its first command (every iteration
// run once with its commands composed and checked but not issued): that
// check writes no device register. Seeded random local groups of every layer
// family (tests/support/net_fuzz.h), each run over its slicings, on the eager
// card, the deferred ones and the ARM image, the race checker on:
// - natively, no register write is made while the check runs (but the
//   report of a refusal the check found: the console's and the log ring's
//   offset), and the runs after it write (the counts are printed);
// - on every card, each word stored into the tensor engine's or GDMA's
//   descriptor window belongs to a command the engine then starts: a word
//   stored twice before the engine's next start, or left with no start after
//   it, is a command composed and never issued (what a check that stored its
//   words would leave), or a stale word the run leaves behind.
// The runs' outputs agree across slicings as in the fuzz suite, so a word the
// run leaves out of a window (trusting what the check would have stored)
// shows as a wrong result or an illegal command there.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "api_checks.h"
#include "cmd/cmd_framework.h"
#include "interp/context.h"
#include "net_fuzz.h"

namespace zv::test {
namespace {

// The descriptor-window writes of the chip's trace ("write tensor engine
// word 7 0x...", "write GDMA word 0 0x..."), followed per engine.
class WindowWrites {
 public:
  void take(const std::string &line) {
    static const std::string te = "write tensor engine word ", gdma = "write GDMA word ";
    if (line.compare(0, te.size(), te) == 0) take(te_, "tensor engine", line.substr(te.size()));
    if (line.compare(0, gdma.size(), gdma) == 0) take(gdma_, "GDMA", line.substr(gdma.size()));
  }
  // After every message has been answered: words stored with no start after them.
  void settle(const std::string &where) {
    for (Engine *e : {&te_, &gdma_}) {
      if (!e->pending.empty())
        strays_.push_back(where + ": " + std::to_string(e->pending.size()) + " words stored with no start after them");
      e->pending.clear();
    }
  }
  const std::vector<std::string> &strays() const { return strays_; }
  size_t starts() const { return te_.starts + gdma_.starts; }

 private:
  struct Engine {
    std::set<unsigned long> pending;  // words stored since the last start
    size_t starts = 0;
  };
  void take(Engine &e, const char *name, const std::string &rest) {
    size_t at = 0;
    const unsigned long word = std::stoul(rest, &at);
    const unsigned long value = std::stoul(rest.substr(at), nullptr, 16);
    if (word == 0) {
      // Word 0 with the start bit starts the command; without it, it is
      // stored again with it at once.
      if (value & 1u) e.pending.clear(), e.starts++;
      return;
    }
    if (!e.pending.insert(word).second && strays_.size() < 8)
      strays_.push_back(std::string(name) + " word " + std::to_string(word) + " stored twice before a start");
  }
  Engine te_, gdma_;
  std::vector<std::string> strays_;
};

TEST(LocalGroupCheck, WritesNoDeviceRegisterAndLeavesNoWordInAWindow) {
  constexpr uint64_t kFirstChain = 7000, kNativeChains = 40, kEmulatedChains = 6;
  std::set<int> ops;
  size_t chains = 0, checked_writes = 0, report_writes = 0, run_writes = 0, starts = 0;
  std::vector<std::string> checked_lines;  // the first writes of a check
  for_eager_and_api_cards([&](host::Card &card) {
    const bool native = card.emulator() == nullptr;
    WindowWrites windows;
    card.chip().trace = [&](const std::string &line) {
      windows.take(line);
      // The native firmware's own state, read as it writes: the check runs
      // with its commands held back, the group's run after it with the
      // group marked checked. A refusal the check finds writes its report
      // to the console and the log ring.
      if (native && g_cmd_dry_run) {
        if (line.compare(0, 11, "write uart ") == 0 || line.compare(0, 17, "write log offset ") == 0) {
          report_writes++;
        } else if (checked_writes++ < 8) {
          checked_lines.push_back(line);
        }
      }
      if (native && g_local_group_checked) run_writes++;
    };
    const uint64_t count = native ? kNativeChains : kEmulatedChains;
    for (uint64_t i = 0; i < count; i++) {
      const netfuzz::Chain c = netfuzz::draw(kFirstChain + i);
      for (const netfuzz::Layer &l : c.layers) ops.insert(int(l.op));
      chains++;
      for (const std::string &d : netfuzz::check(card, c)) ADD_FAILURE() << d;
      windows.settle(netfuzz::describe(c));
      ASSERT_TRUE(no_findings(card.chip())) << netfuzz::describe(c);
    }
    for (const std::string &s : windows.strays()) ADD_FAILURE() << s;
    starts += windows.starts();
    card.chip().trace = nullptr;
  });
  std::printf("%zu chains, %zu layer kinds; natively %zu register writes in the groups' checks (and %zu writes of "
              "the reports of refusals they found: console and log offset), %zu in their runs; %zu commands started\n",
              chains, ops.size(), checked_writes, report_writes, run_writes, starts);
  EXPECT_EQ(checked_writes, 0u) << ::testing::PrintToString(checked_lines);
  // The groups ran after their checks, and the chains drew the families.
  EXPECT_GT(run_writes, 0u);
  EXPECT_GE(ops.size(), 15u);
}

}  // namespace
}  // namespace zv::test
