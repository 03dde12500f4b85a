/*
 * Builds the schedule list, runs closures as firmware code on a chip model and judges what they
 * leave behind. The list is eager, then deferred seeds 1 to 3, optionally cut short by
 * ZV_SCHEDULES, and both the parameterised suites and api_cards derive from it. FirmwareRig::run
 * is the one entry point that arms the recovery point and gathers console text, fault text and
 * checker findings into an FwOutcome. run_layer and run_checks wrap it with a fresh node, and
 * ran_clean, stopped_on and expect_assert read the outcome. The card helpers make host cards on
 * the same schedules, checker on.
 */
#include "fw_test.h"

#include <setjmp.h>
#include <stdlib.h>

#include <algorithm>
#include <fstream>
#include <map>

#include "runtime/assert.h"
#include "runtime/engine_wait.h"

namespace zv::test {

// ---- Schedules ----

std::vector<Sched> schedules_limited_to(const char *limit) {
  std::vector<Sched> list = {{chip::Schedule::Eager, 0},
                             {chip::Schedule::Deferred, 1},
                             {chip::Schedule::Deferred, 2},
                             {chip::Schedule::Deferred, 3}};
  // A null limit reads as 0, and any value outside [2, 4) keeps all four entries: "3" keeps Eager,
  // Deferred 1 and Deferred 2, while "1", "4" or text that is not a number keep everything.
  const long n = limit ? strtol(limit, nullptr, 10) : 0;
  if (n >= 2 && n < (long)list.size()) list.resize((size_t)n);
  return list;
}

const std::vector<Sched> &all_schedules() {
  // Static, so the environment is read once per process and later changes to ZV_SCHEDULES have no
  // effect.
  static const std::vector<Sched> list = schedules_limited_to(getenv("ZV_SCHEDULES"));
  return list;
}

std::vector<Sched> deferred_schedules() {
  std::vector<Sched> out;
  for (const Sched &s : all_schedules())
    if (s.schedule == chip::Schedule::Deferred) out.push_back(s);
  return out;
}

std::vector<u64> deferred_seeds() {
  std::vector<u64> out;
  for (const Sched &s : deferred_schedules()) out.push_back(s.seed);
  return out;
}

std::string sched_text(const Sched &s) {
  return std::string(chip::schedule_name(s.schedule)) + " seed " + std::to_string(s.seed);
}

std::string sched_name(const ::testing::TestParamInfo<Sched> &info) {
  const Sched &s = info.param;
  // gtest parameter names must be identifiers, so the seed is glued on ("Deferred2") rather than
  // spaced as in sched_text.
  return s.schedule == chip::Schedule::Eager ? "Eager" : "Deferred" + std::to_string(s.seed);
}

chip::ChipConfig chip_config(const Sched &s) {
  chip::ChipConfig c;
  // The third field turns the happens-before checker on, so every rig built from a Sched reports
  // findings.
  c.engines = {s.schedule, s.seed, true};
  return c;
}

// ---- Running firmware code ----

std::string console_text(const std::string &raw) {
  std::string out;
  for (size_t i = 0; i < raw.size(); i++) {
    // Only a CR directly followed by LF is dropped; "a\r\nb\r" becomes "a\nb\r", keeping the lone
    // trailing CR.
    if (raw[i] == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n') continue;
    out.push_back(raw[i]);
  }
  return out;
}

// core_ is given *chip_, so chip_ must be built first; the declaration order does that, and
// destruction runs in reverse, dropping the core before the chip.
FirmwareRig::FirmwareRig(const chip::ChipConfig &config)
    : chip_(std::make_unique<chip::Chip>(config)), core_(std::make_unique<host::Core>(*chip_)) {}

FirmwareRig::FirmwareRig(const Sched &s) : FirmwareRig(chip_config(s)) {}

FirmwareRig::~FirmwareRig() = default;

FwOutcome FirmwareRig::run(const std::function<void()> &fn) {
  FwOutcome out;
  // The chip's console text accumulates over all runs of this rig; remembering its length here
  // lets the outcome hold only what this run printed.
  size_t printed_before = chip_->uart.text().size();
  bool asserted = false;
  out.end = core_->call([&] {
    // Armed only for the length of fn: a failing assertion longjmps back to this setjmp, which
    // then returns nonzero and marks the run as asserted.
    error_stat_armed = 1;
    if (setjmp(error_stat) == 0)
      fn();
    else
      asserted = true;
    // Disarmed before returning because the frame that called setjmp is gone once this lambda
    // ends, and a later jump into it would be undefined.
    error_stat_armed = 0;
  });
  out.asserted = asserted;
  out.uart = console_text(chip_->uart.text().substr(printed_before));
  out.fault = core_->fault_text();
  // Findings are the chip's since it was made, not only this run's.
  out.findings = chip_->engines.findings();
  return out;
}

FwOutcome FirmwareRig::run_layer(const std::function<void(cmd_id_node_t *)> &fn, cmd_id_node_t *after) {
  return run([&] {
    cmd_id_node_t node = {0, 0, 0};
    // The node is resynchronised before fn so its ids start level with the engines; the wait after
    // fn covers everything fn issued.
    resync_cmd_id(&node);
    fn(&node);
    poll_all_engine_done(&node);
    // Reached only when fn returned normally; after an assertion the jump skips this, leaving
    // *after unchanged.
    if (after != nullptr) *after = node;
  });
}

FwOutcome FirmwareRig::run_checks(const std::function<void(cmd_id_node_t *)> &fn) {
  return run([&] {
    cmd_id_node_t node = {0, 0, 0};
    // No resync and no wait, so nothing is issued unless fn itself issues it, which lets
    // expect_assert count commands afterwards.
    fn(&node);
  });
}

size_t FirmwareRig::commands_issued() {
  const auto &e = chip_->engines;
  return e.bd.commands().size() + e.gdma.commands().size() + e.cdma.commands().size() + e.gde.commands().size();
}

FwOutcome run_firmware(const std::function<void()> &fn) {
  // A fresh rig on all_schedules().front(), the eager schedule, for each call.
  FirmwareRig rig;
  return rig.run(fn);
}

namespace {

::testing::AssertionResult with_findings(::testing::AssertionResult r, const std::vector<std::string> &findings) {
  // Appends a header and then one indented line per finding to the failure message.
  r << "checker findings:";
  for (const auto &line : findings) r << "\n  " << line;
  return r;
}

}  // namespace

::testing::AssertionResult ran_clean(const FwOutcome &o, Races races) {
  // Checked before the race rule, so a run that asserted, hung or faulted never passes, even with
  // Races::Expected.
  if (o.asserted || o.end != host::Core::End::Returned || !o.fault.empty())
    return ::testing::AssertionFailure() << (o.asserted ? "asserted: " : "stopped: ") << o.uart << o.fault;
  if (races == Races::Expected) {
    // With Races::Expected the run must leave at least one finding; an empty list is itself the
    // failure.
    if (o.findings.empty()) return ::testing::AssertionFailure() << "the checker found no race";
    return ::testing::AssertionSuccess();
  }
  if (!o.findings.empty()) return with_findings(::testing::AssertionFailure(), o.findings);
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult no_findings(const chip::Chip &c) {
  const auto findings = c.engines.findings();
  if (!findings.empty()) return with_findings(::testing::AssertionFailure(), findings);
  return ::testing::AssertionSuccess();
}

// ---- Expected assertions ----

::testing::AssertionResult stopped_on(const FwOutcome &out, const std::string &kind, const std::string &where,
                                      const std::string &function, const std::string &condition,
                                      const std::string &info) {
  if (!out.asserted) return ::testing::AssertionFailure() << "no assertion: " << out.uart << out.fault;
  const size_t first_end = out.uart.find('\n');
  // The assertion line must be ended by a line end; text without any newline cannot hold both the
  // line and the info line.
  if (first_end == std::string::npos) return ::testing::AssertionFailure() << "no assertion line: " << out.uart;
  const std::string first = out.uart.substr(0, first_end);
  const std::string rest = out.uart.substr(first_end + 1);
  const std::string tail = ": " + condition;
  // Three tests on the first line: it starts with "<kind> <where>", contains ": <function>: ", and
  // ends with ": <condition>". For example "ASSERT firmware/cmd/x.c: f: 42: n > 0" matches kind
  // ASSERT, where "firmware/cmd/", function f and condition "n > 0".
  if (first.rfind(kind + " " + where, 0) != 0)
    return ::testing::AssertionFailure() << "not " << kind << " in " << where << ": " << first;
  if (first.find(": " + function + ": ") == std::string::npos)
    return ::testing::AssertionFailure() << "not in " << function << ": " << first;
  // The size test comes first so the compare offset cannot wrap below zero.
  if (first.size() < tail.size() || first.compare(first.size() - tail.size(), tail.size(), tail) != 0)
    return ::testing::AssertionFailure() << "not the condition " << condition << ": " << first;
  // Only the start of the rest is matched, so info may span lines as long as the expected text is
  // followed by a line end.
  if (rest.rfind("ASSERT info: " + info + "\n", 0) != 0)
    return ::testing::AssertionFailure() << "after the assertion line \"" << rest << "\", want \"ASSERT info: " << info
                                         << "\" and a line end";
  return ::testing::AssertionSuccess();
}

void expect_assert(const std::function<void(cmd_id_node_t *)> &fn, const std::string &kind,
                   const std::string &where, const std::string &function, const std::string &condition,
                   const std::string &info) {
  FirmwareRig rig;
  const FwOutcome out = rig.run_checks(fn);
  EXPECT_TRUE(stopped_on(out, kind, where, function, condition, info));
  // Both expectations run even when the first fails, and any command on any of the four engines
  // counts against the check.
  EXPECT_EQ(rig.commands_issued(), 0u) << "a command was issued before the check failed";
}

void expect_assert(const std::function<void()> &fn, const std::string &kind, const std::string &where,
                   const std::string &function, const std::string &condition, const std::string &info) {
  // Adapts a closure without a node by ignoring the node run_checks passes.
  expect_assert([&](cmd_id_node_t *) { fn(); }, kind, where, function, condition, info);
}

// ---- Cards for API suites ----

const char *backend_name(Backend b) { return b == Backend::Native ? "Native" : "Emulated"; }

host::CardOptions card_options(Backend b) {
  host::CardOptions options;
  // Only the emulated backend gets an image path; the native one keeps the default options.
  if (b == Backend::Emulated) options.elf = ZV_ARM_ELF;
  return options;
}

// With ZV_TRACE_DIR set, the native cards of seed 1 write their traces there,
// one file per card: `<suite>.<test>.<n>.trace`. Traces do not depend on the
// schedule, so two builds' directories compare with `diff -r`, and a change
// that must not alter any command shows it across every API suite.
static std::function<void(const std::string &)> trace_file_of_current_test() {
  const char *dir = getenv("ZV_TRACE_DIR");
  const ::testing::TestInfo *info = ::testing::UnitTest::GetInstance()->current_test_info();
  // No trace when the variable is unset or empty, or when no test is running; the empty function
  // leaves the card untraced.
  if (!dir || !*dir || !info) return {};
  static std::map<std::string, int> cards_of_test;
  std::string name = std::string(info->test_suite_name()) + "." + info->name();
  // Parameterised test names contain '/', which would otherwise be read as a directory in the
  // path.
  for (char &ch : name)
    if (ch == '/') ch = '_';
  // Counted per test name across the process, so the first card of a test writes ".0", the second
  // ".1".
  const int n = cards_of_test[name]++;
  // Held by a shared pointer so every copy of the returned function writes to one stream, which
  // closes when the last copy is dropped.
  auto out = std::make_shared<std::ofstream>(std::string(dir) + "/" + name + "." + std::to_string(n) + ".trace");
  return [out](const std::string &line) { *out << line << '\n'; };
}

std::unique_ptr<host::Card> deferred_card(Backend backend, uint64_t seed) {
  host::CardOptions options = card_options(backend);
  options.chip.engines = {chip::Schedule::Deferred, seed, true};
  // Only the native seed-1 card traces, one seed being enough because traces do not depend on the
  // schedule.
  if (backend == Backend::Native && seed == 1) options.trace = trace_file_of_current_test();
  auto card = std::make_unique<host::Card>(options);
  // EXPECT rather than ASSERT, so a card that did not boot is still returned and the test goes on
  // to report more.
  EXPECT_EQ(card->state(), host::Card::State::Running) << card->trouble();
  return card;
}

std::unique_ptr<host::Card> eager_card() {
  host::CardOptions options = card_options(Backend::Native);
  options.chip.engines = {chip::Schedule::Eager, 0, true};
  auto card = std::make_unique<host::Card>(options);
  EXPECT_EQ(card->state(), host::Card::State::Running) << card->trouble();
  return card;
}

const CardConfig kApiCards[4] = {
    {Backend::Native, 1}, {Backend::Native, 2}, {Backend::Native, 3}, {Backend::Emulated, 4}};

const std::vector<CardConfig> &api_cards() {
  static const std::vector<CardConfig> cards = [] {
    const std::vector<u64> seeds = deferred_seeds();
    std::vector<CardConfig> kept;
    // The emulated card is always kept; a native one only if its seed is among the deferred seeds
    // the limit keeps. With ZV_SCHEDULES=2 the seeds are {1}, leaving Native seed 1 and Emulated
    // seed 4.
    for (const CardConfig &c : kApiCards)
      if (c.backend == Backend::Emulated || std::find(seeds.begin(), seeds.end(), c.seed) != seeds.end())
        kept.push_back(c);
    return kept;
  }();
  return cards;
}

std::string card_config_name(const CardConfig &c) {
  return std::string(backend_name(c.backend)) + " seed " + std::to_string(c.seed);
}

}  // namespace zv::test
