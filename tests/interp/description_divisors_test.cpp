// Sweeps of single words set to values that break divisions (0, 1, -1 and
// INT_MIN; 0 and 1 in messages, where larger counts ask for gigabytes of
// work), one word at a time, over descriptions and messages the card answers
// 0: every global layer type of the global-operand fuzzer's networks, local
// groups of the network fuzzer's chains, and one message of each API id the
// message fuzzer draws valid. Each run must be answered (0 or 1009) and the
// card must serve on: no value of a record, a shape or a message field stops
// it by a division by zero (natively a SIGFPE; the sanitizer build names it).
// The eager card, natively; ZV_DIVISOR_SWEEP=<n> widens the local and message
// sweeps to n chains and n message seeds.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <vector>

#include "api_checks.h"
#include "api_fuzz.h"
#include "fw_test.h"
#include "net_fuzz.h"

namespace zv::test {
namespace {

size_t sweep_size(size_t fallback) {
  const char *v = std::getenv("ZV_DIVISOR_SWEEP");
  return v != nullptr ? std::strtoull(v, nullptr, 0) : fallback;
}

std::unique_ptr<host::Card> eager_native_card() {
  host::CardOptions options = card_options(Backend::Native);
  options.chip.engines = {chip::Schedule::Eager, 0, false};
  return std::make_unique<host::Card>(options);
}

constexpr uint32_t kDescriptionValues[] = {0, 1, 0xffffffffu, 0x80000000u};
constexpr uint32_t kMessageValues[] = {0, 1};

// Runs `run(i, v)` for every word i < words and value v other than the
// word's own (`word(i)`); each run must be answered on a card still serving.
// Returns the answers by result.
template <class Values>
std::map<uint32_t, size_t> sweep_words(host::Card &card, size_t words, const Values &values,
                                       const std::function<uint32_t(size_t)> &word,
                                       const std::function<std::optional<uint32_t>(size_t, uint32_t)> &run,
                                       const std::string &what) {
  std::map<uint32_t, size_t> answers;
  for (size_t i = 0; i < words; i++)
    for (uint32_t v : values) {
      if (word(i) == v) continue;
      const std::optional<uint32_t> result = run(i, v);
      EXPECT_TRUE(result.has_value() && card.state() == host::Card::State::Running)
          << what << ": word " << i << " = " << v << ": no answer: " << card.trouble();
      if (!result || card.state() != host::Card::State::Running) return answers;
      EXPECT_TRUE(*result == 0 || *result == 1009) << what << ": word " << i << " = " << v << ": " << *result;
      answers[*result]++;
    }
  return answers;
}

TEST(DescriptionDivisors, EveryWordOfEveryGlobalLayerTypesNetwork) {
  auto card = eager_native_card();
  fuzz::write_global_operand_nets(*card);
  std::vector<uint32_t> sandbox(fuzz::kSandboxBytes / 4);
  for (size_t i = 0; i < sandbox.size(); i++) sandbox[i] = i % 7 == 0 ? 0x3f800000u : uint32_t(i % 5);
  card->write(fuzz::kSandbox, sandbox.data(), fuzz::kSandboxBytes);
  size_t computed = 0;
  for (size_t k = 0; k < fuzz::global_net_count() && !HasFailure(); k++) {
    const std::vector<uint32_t> desc = fuzz::global_net_description(k);
    const uint64_t at = fuzz::global_net_description_addr(k);
    const auto answers = sweep_words(
        *card, desc.size(), kDescriptionValues, [&](size_t i) { return desc[i]; },
        [&](size_t i, uint32_t v) -> std::optional<uint32_t> {
          card->write(at + 4 * i, &v, 4);
          auto a = card->send(111, fuzz::global_net_run(k, -1, 0).payload);
          card->write(at + 4 * i, &desc[i], 4);
          if (!a) return std::nullopt;
          return a->result;
        },
        "network " + std::to_string(k) + " (layer type " + std::to_string(fuzz::global_net_info(k).type) + ")");
    computed += answers.count(0) ? answers.at(0) : 0;
  }
  EXPECT_GT(computed, 0u) << "no altered network computed: the sweep reached no layer";
}

TEST(DescriptionDivisors, EveryWordOfTheFuzzersLocalGroups) {
  auto card = eager_native_card();
  size_t computed = 0;
  for (uint64_t seed = 0; seed < sweep_size(3) && !HasFailure(); seed++) {
    const netfuzz::Chain c = netfuzz::draw(seed);
    const netfuzz::Slicings s = netfuzz::slicings_of(c);
    const netfuzz::Layout l = netfuzz::lay_out(c, s.rows ? *s.rows : s.batch ? *s.batch : s.one);
    const netfuzz::Mutant base = netfuzz::unchanged(l);
    for (int in_message = 0; in_message < 2; in_message++) {
      const std::vector<uint32_t> &words = in_message ? base.payload : base.description;
      const auto answers = sweep_words(
          *card, words.size(), kDescriptionValues, [&](size_t i) { return words[i]; },
          [&](size_t i, uint32_t v) -> std::optional<uint32_t> {
            netfuzz::Mutant m = base;
            (in_message ? m.payload : m.description)[i] = v;
            const netfuzz::Outcome o = netfuzz::run_laid_out(*card, c, l, 0, &m);
            if (!o.answered) return std::nullopt;
            return o.result;
          },
          "chain " + std::to_string(seed) + (in_message ? " message" : " description"));
      computed += answers.count(0) ? answers.at(0) : 0;
    }
  }
  EXPECT_GT(computed, 0u);
}

TEST(DescriptionDivisors, EveryWordOfAMessageOfEachIdAnsweredZero) {
  auto card = eager_native_card();
  std::map<uint32_t, fuzz::Message> good;
  for (uint64_t seed = 1; seed <= sweep_size(3); seed++) {
    fuzz::Options o;
    o.seed = seed;
    for (const fuzz::Message &m : fuzz::messages(o)) {
      if (good.count(m.id) || m.lying_length || m.id == 111) continue;
      auto a = card->send(m.id, m.payload);
      ASSERT_TRUE(a.has_value()) << card->trouble();
      if (a->result == 0) good[m.id] = m;
    }
  }
  EXPECT_GT(good.size(), 20u);
  for (const auto &[id, base] : good) {
    if (HasFailure()) break;
    sweep_words(
        *card, base.payload.size(), kMessageValues, [&](size_t i) { return base.payload[i]; },
        [&](size_t i, uint32_t v) -> std::optional<uint32_t> {
          std::vector<uint32_t> p = base.payload;
          p[i] = v;
          auto a = card->send(id, p);
          if (!a) return std::nullopt;
          return a->result;
        },
        "message " + std::to_string(id));
  }
}

}  // namespace
}  // namespace zv::test
