// Seeded random local groups (tests/support/net_fuzz.h) run on the card one
// slice at a time, over several batch slices and over several row slices:
// the outputs and the returned shapes must agree, and a layer that cannot
// run over the slices must answer 1009 there. Every disagreement is printed
// with the chain's seed and layers, which reproduce it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "api_checks.h"
#include "net_fuzz.h"

namespace zv::test {
namespace {

// Groups per card: natively on each deferred seed, fewer on the ARM image.
constexpr uint64_t kNativeGroups = 40, kEmulatedGroups = 6;

// The first chain seed, from ZV_FUZZ_SEED when set (to replay or widen a
// campaign), else a fixed one.
uint64_t first_seed() {
  const char *s = std::getenv("ZV_FUZZ_SEED");
  return s ? std::strtoull(s, nullptr, 0) : 1000;
}

TEST(LocalGroupFuzz, SlicingsAgree) {
  size_t disagreements = 0;
  for_each_api_card([&](host::Card &card, const CardConfig &cfg) {
    const uint64_t groups = cfg.backend == Backend::Native ? kNativeGroups : kEmulatedGroups;
    // Each card runs its own chains, so the four cards cover more of them.
    const uint64_t base = first_seed() + 1000 * uint64_t(cfg.seed) + (cfg.backend == Backend::Native ? 0 : 500);
    for (uint64_t i = 0; i < groups; i++) {
      const netfuzz::Chain c = netfuzz::draw(base + i);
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
  EXPECT_EQ(disagreements, 0u);
}

}  // namespace
}  // namespace zv::test
