// Seeded random local groups (tests/support/net_fuzz.h) run on the card one
// slice at a time, over several batch slices and over several row slices:
// the outputs and the returned shapes must agree, and a layer that cannot
// run over the slices must answer 1009 there. Every disagreement is printed
// with the chain's seed and layers, which reproduce it.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "api_checks.h"
#include "net_fuzz.h"

namespace zv::test {
namespace {

// Groups per card: natively on each deferred seed, fewer on the ARM image.
constexpr uint64_t kNativeGroups = 300, kEmulatedGroups = 20;

// ZV_FUZZ_CHAIN=<seed> runs that one chain on every card (to replay a
// disagreement); ZV_FUZZ_SEED=<seed> moves the first chain seed (to widen a
// campaign).
std::optional<uint64_t> env_seed(const char *name) {
  const char *s = std::getenv(name);
  if (!s) return std::nullopt;
  return std::strtoull(s, nullptr, 0);
}

TEST(LocalGroupFuzz, SlicingsAgree) {
  size_t disagreements = 0, chains = 0, batch_runs = 0, row_runs = 0, refusals = 0;
  for_each_api_card([&](host::Card &card, const CardConfig &cfg) {
    uint64_t groups = cfg.backend == Backend::Native ? kNativeGroups : kEmulatedGroups;
    // Each card runs its own chains, so the four cards cover more of them.
    uint64_t base = env_seed("ZV_FUZZ_SEED").value_or(1000) + 1000 * uint64_t(cfg.seed);
    if (const std::optional<uint64_t> one = env_seed("ZV_FUZZ_CHAIN")) base = *one, groups = 1;
    for (uint64_t i = 0; i < groups; i++) {
      const netfuzz::Chain c = netfuzz::draw(base + i);
      const netfuzz::Slicings sl = netfuzz::slicings_of(c);
      chains++, batch_runs += sl.batch.has_value(), row_runs += sl.rows.has_value();
      refusals += (sl.batch && c.batch_refused) + (sl.rows && c.rows_refused);
      for (const std::string &d : netfuzz::check(card, c)) {
        ADD_FAILURE() << d;
        disagreements++;
      }
      if (!no_findings(card.chip())) {
        ADD_FAILURE() << "checker findings after " << netfuzz::describe(c);
        return;
      }
    }
  });
  std::printf("%zu chains: %zu run in batch slices, %zu in row slices, %zu of those runs expected to answer 1009\n",
              chains, batch_runs, row_runs, refusals);
  EXPECT_EQ(disagreements, 0u);
}

}  // namespace
}  // namespace zv::test
