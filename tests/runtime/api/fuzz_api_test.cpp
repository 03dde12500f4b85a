// The seeded fuzz test of the message interface (support/api_fuzz.h): a bounded number
// of messages per card, on the eager schedule (under the sanitizers in their
// build) and on two deferred seeds with the race checker. Any finding fails
// the test and prints the batch that made it, as a zvcard script.
#include <gtest/gtest.h>

#include <algorithm>

#include "api_fuzz.h"
#include "fw_test.h"

namespace zv::test {
namespace {

struct FuzzCard {
  const char *name;
  chip::Schedule schedule;
  uint64_t schedule_seed;
  bool check_races;
  uint64_t fuzz_seed;
};

const FuzzCard kCards[] = {
    {"Eager", chip::Schedule::Eager, 0, false, 101},
    {"DeferredSeed1", chip::Schedule::Deferred, 1, true, 202},
    {"DeferredSeed2", chip::Schedule::Deferred, 2, true, 303},
};

class ApiFuzz : public ::testing::TestWithParam<FuzzCard> {};

TEST_P(ApiFuzz, EveryMessageIsAnsweredAndNothingElseChanges) {
  const FuzzCard &c = GetParam();
  host::CardOptions options;
  options.chip.engines = {c.schedule, c.schedule_seed, c.check_races};
  host::Card card(options);
  ASSERT_EQ(card.state(), host::Card::State::Running) << card.trouble();
  fuzz::Options o;
  o.seed = c.fuzz_seed;
  o.messages = 4000;
  const fuzz::Report r = fuzz::run(card, o);
  EXPECT_EQ(r.messages, o.messages);
  EXPECT_TRUE(r.clean()) << r.findings.front();
  // The run reached the handlers: most messages fail a check, some succeed.
  EXPECT_GT(r.results.count(0) ? r.results.at(0) : 0, 0u);
  EXPECT_GT(r.results.count(1009) ? r.results.at(1009) : 0, 0u);
}

INSTANTIATE_TEST_SUITE_P(Cards, ApiFuzz, ::testing::ValuesIn(kCards),
                         [](const ::testing::TestParamInfo<FuzzCard> &i) { return std::string(i.param.name); });

// The first line at which two texts differ, with both lines; empty if they agree.
std::string first_difference(const std::string &a, const std::string &b) {
  size_t at = 0, line = 1;
  while (at < a.size() && at < b.size() && a[at] == b[at]) line += a[at++] == '\n';
  if (at == a.size() && at == b.size()) return "";
  auto line_of = [at](const std::string &s) {
    const size_t from = s.rfind('\n', at == 0 ? 0 : at - 1), to = s.find('\n', at);
    return s.substr(from == std::string::npos ? 0 : from + 1, to == std::string::npos ? std::string::npos : to - (from == std::string::npos ? 0 : from + 1));
  };
  return "line " + std::to_string(line) + ": \"" + line_of(a) + "\" against \"" + line_of(b) + "\"";
}

TEST(ApiFuzzImage, AnswersAsTheNativeFirmwareAndLeavesTheImageAsLoaded) {
  // The fuzzer's set-up (its canaries, sandbox and networks) and its messages
  // leave the ITCM part of the ARM image (code, constants, the initial values
  // of its data) as loaded, and the image answers every message, console text
  // included, as the native firmware does.
  fuzz::Options o;
  o.seed = 404;
  o.messages = 600;
  host::Card native(card_options(Backend::Native)), image(card_options(Backend::Emulated));
  ASSERT_EQ(image.state(), host::Card::State::Running) << image.trouble();
  const fuzz::Report n = fuzz::run(native, o), a = fuzz::run(image, o);
  EXPECT_TRUE(a.clean()) << a.findings.front();
  for (const emu::ElfSegment &s : image.emulator()->image().segments) {
    if (s.load_address >= ITCM_SIZE) continue;
    const std::vector<uint8_t> now = image.read(s.load_address, s.bytes.size());
    const auto diff = std::mismatch(now.begin(), now.end(), s.bytes.begin());
    EXPECT_TRUE(diff.first == now.end()) << "the image's byte at ITCM " << std::hex << s.load_address + (diff.first - now.begin())
                                         << " changed from " << +*diff.second << " to " << +*diff.first;
  }
  ASSERT_EQ(n.answers.size(), a.answers.size());
  const std::vector<fuzz::Message> sent = fuzz::messages(o);
  for (size_t i = 0; i < n.answers.size(); i++)
    ASSERT_EQ(a.answers[i], n.answers[i]) << "message " << i << ": " << sent[i].script();
  EXPECT_EQ(first_difference(native.console(), image.console()), "");
}

}  // namespace
}  // namespace zv::test
