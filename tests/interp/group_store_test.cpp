// The record store (interp/group_store.h): a network run again with the
// same description and message issues each local group from its record,
// neither checked nor composed again, and the engines run the very commands
// (every field, byte for byte) the first run's check passed, with the same
// outputs; a description or message changed in any word between runs is
// checked anew (its commands and outputs those of a fresh card, its refusal
// too), a profiled run neither uses nor changes the store, API 110 empties
// it, and a group past its record's room is issued from the record and
// composed on from where the record stopped, on the first run and again; a
// group whose layer reads a shape tensor's values, copied from device memory
// by a layer before it, is checked anew when only those bytes changed.
// The store keeps several networks' and output places' records: networks
// and output places sent in turn are issued from their records from their
// second send on, the oldest given up first when the ring is full (against a
// plain model of a queue), and a record is used only where every word of its
// key is the same now, after a refused send too. No word of the store's
// memory is trusted: an index or entry header field past its bounds, at
// their edge or inconsistent with the others, makes its group checked again
// and answered right, on every card alike.
// On the eager card, each deferred seed with the race checker and the ARM
// image.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <deque>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cmd/memory_fill_copy.h"
#include "interp/group_store.h"
#include "interp/layer_records.h"
#include "local_rows_rig.h"
#include "net_writer_cnn.h"
#include "ref/conv_ref.h"
#include "ref/data_ref.h"

namespace zv::test {
namespace {

using namespace rows_rig;

constexpr uint32_t kW = kLocalBuf, kB = kLocalBuf + 0x8000, kCoeffB = 0x100000;

// A 3x3 convolution with padding 1 of 2 items of 6 -> 8 channels over 12 x 5,
// with a ReLU (`relu`), in row slices of two output rows: six slices.
NetCase conv_rows(bool relu) {
  const int N = 2, IC = 6, OC = 8, H = 12, W = 5;
  NetCase c;
  c.shape = {uint32_t(N), uint32_t(IC), uint32_t(H), uint32_t(W)};
  c.input = input_of(c.shape, false, 7);
  T4 w(OC, IC, 3, 3);
  for (size_t i = 0; i < w.v.size(); i++) w.v[i] = double(int(i * 5 % 7) - 3) * 0.25;
  std::vector<double> b(static_cast<size_t>(OC));
  for (int o = 0; o < OC; o++) b[size_t(o)] = 0.5 * double(o % 3) - 0.5;
  const uint32_t lane = put_kernel(c.coeff, 0, kCoeffB, w, b, false);
  conv_param_t r = {};
  r.output_c = OC, r.input_c = IC, r.output_n = N, r.groups = 1, r.kw = r.kh = 3, r.dh = r.dw = 1;
  r.pad_h = r.pad_h_after = r.pad_w = r.pad_w_after = 1;
  r.stride_h = r.stride_w = 1, r.bias_mode = 1, r.second_output_id = kOutId, r.if_relu = relu ? 1 : 0;
  const Words conv = layer(DYNAMIC_LAYER_CONV, kFp32, record_of(r), {1u << 16 | kOutId, kLocalIn, kW, kB, kLocalOut});
  c.group.inputs = {1};
  c.group.n_slice = N;
  c.group.steps = {{{}, {load_input(kFp32), coeff_load(0, kW, OC, lane, 0), coeff_load(kCoeffB, kB, OC, 1, 0)}},
                   {{{0, conv}}, {}},
                   {{}, {{0, move(ST_OUTPUT_NEURON, st_output(kLocalOut, kOutId, kFp32))}}}};
  cut_rows(c.group, 2, 3, 1, 1, 1);
  cr::Window p;
  p.kh = p.kw = 3;
  p.pad_t = p.pad_b = p.pad_l = p.pad_r = 1;
  T4 want = cr::convolution(tensor_of(c.input, c.shape, false), w, b, 1, p);
  if (relu)
    for (double &v : want.v) v = v < 0 ? 0 : v;
  c.want = out_bytes(want, false);
  c.out_shape = {uint32_t(want.n), uint32_t(want.c), uint32_t(want.h), uint32_t(want.w)};
  c.what = std::string("a convolution in row slices") + (relu ? " with a ReLU" : "");
  return c;
}

// One run: its answer, the commands the engines ran (each with every field,
// as zvcard's trace shows them), the output and its returned shape record,
// the checks it made and, on the ARM image, its instructions.
struct Outcome {
  int64_t result = -1;
  std::vector<std::string> commands;
  Bytes output;
  std::vector<uint32_t> shape;
  uint32_t checks = 0;
  uint64_t instructions = 0;
};

using Send = std::function<std::optional<host::Answer>()>;

// A run `send` sends, its output of `out_bytes`; `during`, if given, runs
// once at the run's first tensor-engine command.
Outcome run_sent(host::Card &card, const Send &send, size_t out_bytes, const std::function<void()> &during = {},
                 uint64_t out_at = kOut) {
  Outcome r;
  bool met = false;
  card.chip().engines.scheduler.trace = [&](const std::string &line) {
    if (line.rfind("issue ", 0) != 0 && line.rfind("restart ", 0) != 0) return;
    if (during && !met && line.rfind("issue tensor engine", 0) == 0) met = true, during();
    // (Without the card's count of commands so far: "command #N (".)
    const size_t at = line.find(" #"), end = line.find(" (", at == std::string::npos ? 0 : at);
    r.commands.push_back(at == std::string::npos || end == std::string::npos ? line : line.substr(0, at) + line.substr(end));
  };
  const uint32_t checks = g_local_groups_checked;
  const uint64_t insns = card.emulator() != nullptr ? card.instructions() : 0;
  const auto a = send();
  card.chip().engines.scheduler.trace = nullptr;
  if (a) r.result = a->result;
  r.checks = g_local_groups_checked - checks;
  if (card.emulator() != nullptr) r.instructions = card.instructions() - insns;
  r.output = card.read(out_at, out_bytes);
  r.shape = values_of<uint32_t>(card.read(kShapes, 4 * 5));
  return r;
}
Outcome run(host::Card &card, const NetCase &c, const std::function<void()> &during = {}) {
  return run_sent(card, [&] { return send_case(card, c); }, c.want.size(), during);
}

// `c` sent with its output at `out_at` (its description, coefficients and
// input written again first).
std::optional<host::Answer> send_placed(host::Card &card, const NetCase &c, uint64_t out_at) {
  card.write(kIn, c.input.data(), c.input.size());
  if (!c.coeff.empty()) card.write(kCoeff, c.coeff.data(), c.coeff.size());
  const Words desc = description({1}, {kOutId}, {c.group});
  card.write(kDesc, desc.raw().data(), desc.raw().size());
  RunMessage m;
  m.inputs = {IoInput{kIn, 0, kFp32, c.shape, 0}};
  use_one_output_run(m, desc);
  m.outputs[0].addr = out_at;
  const Bytes canary(c.want.size() + 16, 0xee);
  card.write(out_at, canary.data(), canary.size());
  return card.send(111, run_payload(m));
}
Outcome run_placed(host::Card &card, const NetCase &c, uint64_t out_at) {
  return run_sent(card, [&] { return send_placed(card, c, out_at); }, c.want.size(), {}, out_at);
}

// Two runs' commands equal, or the first that differ. (From the run's
// second command on: its first, the handler's copy of the description, is
// shown with whatever words the previous message left in GDMA's window
// beside the ones a flat copy takes.)
::testing::AssertionResult same_commands(const std::vector<std::string> &a, const std::vector<std::string> &b) {
  const auto first_issue = [](const std::vector<std::string> &c) {
    size_t i = 0;
    while (i < c.size() && c[i].rfind("issue ", 0) != 0) i++;
    return i;
  };
  if (first_issue(a) != first_issue(b)) return ::testing::AssertionFailure() << "the runs start unlike";
  for (size_t i = first_issue(a) + 1; i < a.size() || i < b.size(); i++) {
    if (i < a.size() && i < b.size() && a[i] == b[i]) continue;
    return ::testing::AssertionFailure() << "command " << i << " of " << a.size() << " and " << b.size() << ":\n  "
                                         << (i < a.size() ? a[i] : "(none)") << "\n  "
                                         << (i < b.size() ? b[i] : "(none)");
  }
  return ::testing::AssertionSuccess();
}

// The eager card (null) and each API card.
std::vector<const CardConfig *> every_card() {
  std::vector<const CardConfig *> cards = {nullptr};
  for (const CardConfig &cfg : api_cards()) cards.push_back(&cfg);
  return cards;
}
std::string card_name(const CardConfig *cfg) { return cfg == nullptr ? "eager" : card_config_name(*cfg); }
std::unique_ptr<host::Card> card_of(const CardConfig *cfg) {
  return cfg == nullptr ? eager_card() : deferred_card(cfg->backend, cfg->seed);
}

// The same on a fresh card of the same kind.
Outcome fresh_run(const CardConfig *cfg, const NetCase &c) { return run(*card_of(cfg), c); }

// `body(card, cfg)` on a card of each kind (one card at a time: the native
// firmware runs one card in a process).
void on_every_card(const std::function<void(host::Card &, const CardConfig *)> &body) {
  for (const CardConfig *cfg : every_card()) {
    SCOPED_TRACE(card_name(cfg));
    auto card = card_of(cfg);
    body(*card, cfg);
  }
}

// The checks of a run a card made natively (the ARM image's firmware counts
// its own, out of the test's reach: its instructions tell).
void expect_checked(const Outcome &r, const CardConfig *cfg, bool checked, const Outcome &first, const char *what) {
  if (cfg == nullptr || cfg->backend == Backend::Native) {
    EXPECT_EQ(r.checks, checked ? 1u : 0u) << what;
  } else if (checked) {
    EXPECT_GT(r.instructions * 2, first.instructions) << what << ": the group checked again costs as the first run";
  } else {
    EXPECT_LT(r.instructions * 2, first.instructions) << what << ": a run again costs less than half the first";
  }
}

TEST(GroupStore, ARunAgainIssuesTheCommandsTheFirstRunsCheckPassed) {
  const NetCase c = conv_rows(true);
  on_every_card([&](host::Card &card, const CardConfig *cfg) {
    const Outcome first = run(card, c);
    ASSERT_EQ(first.result, 0);
    EXPECT_EQ(first.checks, cfg == nullptr || cfg->backend == Backend::Native ? 1u : 0u);
    EXPECT_EQ(first.output, c.want);
    // Again, twice: from the store.
    for (int k = 0; k < 2; k++) {
      const Outcome again = run(card, c);
      EXPECT_EQ(again.result, 0);
      EXPECT_TRUE(same_commands(again.commands, first.commands)) << "run again " << k;
      EXPECT_EQ(again.output, first.output);
      expect_checked(again, cfg, false, first, "run again");
    }
    // After other messages (other words left in the engines' windows, other
    // ids): the commands a composition there issues (a profiled run's, which
    // composes apart from the store, after the same messages), each with the
    // words the other messages left in the windows beside its own.
    const auto other_message = [&] { send(card, 1, payload_of(zv_api_memset_t{kNeuron, 4096, 3, 0x5a5a5a})); };
    other_message();
    const Outcome after = run(card, c);
    other_message();
    send(card, 986, {1});
    const Outcome composed = run(card, c);
    send(card, 986, {0});
    EXPECT_TRUE(same_commands(after.commands, composed.commands)) << "after other messages";
    EXPECT_EQ(after.output, first.output);
    expect_checked(after, cfg, false, first, "after other messages");
    EXPECT_TRUE(no_findings(card.chip()));
  });
}

TEST(GroupStore, AChangedDescriptionOrMessageIsCheckedAnew) {
  const NetCase c = conv_rows(false), relu = conv_rows(true);
  // A description whose layer names an output channel count its loads do not
  // hold: refused.
  NetCase bad = c;
  {
    conv_param_t r = {};
    r.output_c = 12, r.input_c = 6, r.output_n = 2, r.groups = 1, r.kw = r.kh = 3, r.dh = r.dw = 1;
    r.pad_h = r.pad_h_after = r.pad_w = r.pad_w_after = 1;
    r.stride_h = r.stride_w = 1, r.bias_mode = 1, r.second_output_id = kOutId;
    bad.group.steps[1].layers[0].words =
        layer(DYNAMIC_LAYER_CONV, kFp32, record_of(r), {1u << 16 | kOutId, kLocalIn, kW, kB, kLocalOut});
  }
  // The same description over another input (its batch of one item).
  NetCase one = c;
  one.shape[0] = 1;
  one.input.resize(one.input.size() / 2);
  const struct {
    const char *what;
    const NetCase *next;
  } rows[] = {{"a layer's record changed (a ReLU added)", &relu},
              {"a layer's record changed past what its loads hold", &bad},
              {"the message's input of another shape", &one}};
  for (const CardConfig *cfg : every_card()) {
    SCOPED_TRACE(card_name(cfg));
    std::vector<Outcome> wants;
    for (const auto &row : rows) wants.push_back(fresh_run(cfg, *row.next));
    for (size_t k = 0; k < std::size(rows); k++) {
      SCOPED_TRACE(rows[k].what);
      auto card = card_of(cfg);
      const Outcome first = run(*card, c);
      ASSERT_EQ(first.result, 0);
      const Outcome next = run(*card, *rows[k].next), &want = wants[k];
      EXPECT_EQ(next.result, want.result);
      EXPECT_TRUE(same_commands(next.commands, want.commands));
      if (want.result == 0) {
        EXPECT_EQ(next.output, want.output);
      }
      // (A refusal is checked again, as its answer shows: on the ARM image
      // it stops short of a first run's instructions.)
      const bool counted = want.result == 0 || cfg == nullptr || cfg->backend == Backend::Native;
      if (counted) expect_checked(next, cfg, true, first, rows[k].what);
      // And the first description again: issued from its record, which the
      // changed run left kept; the changed one again from its own (a refused
      // one refused again, as on a fresh card).
      const Outcome back = run(*card, c);
      EXPECT_TRUE(same_commands(back.commands, first.commands));
      EXPECT_EQ(back.output, first.output);
      expect_checked(back, cfg, false, first, "the first description again");
      const Outcome next_again = run(*card, *rows[k].next);
      EXPECT_EQ(next_again.result, want.result);
      EXPECT_TRUE(same_commands(next_again.commands, want.commands));
      if (want.result == 0) {
        EXPECT_EQ(next_again.output, want.output);
      }
      if (counted) expect_checked(next_again, cfg, want.result != 0, first, "the changed one again");
      EXPECT_TRUE(no_findings(card->chip()));
    }
  }
}

// The host writes another description over the one a run was sent while
// the run runs (the first, checked, and a run again): the run carries on with
// the description as it was sent, and the next run, sent no new words, is
// checked anew and runs as a fresh card runs the description written.
TEST(GroupStore, ADescriptionRewrittenDuringARunIsCheckedAnewNeverIssuedFromAStaleRecord) {
  const NetCase c = conv_rows(false), relu = conv_rows(true);
  const Words rewritten = description({1}, {kOutId}, {relu.group});
  for (const CardConfig *cfg : every_card()) {
    SCOPED_TRACE(card_name(cfg));
    const Outcome want = fresh_run(cfg, relu);
    ASSERT_EQ(want.result, 0);
    for (int runs_before : {0, 1}) {
      SCOPED_TRACE(runs_before ? "during a run again" : "during the first run");
      auto card = card_of(cfg);
      Outcome first;
      for (int k = 0; k <= runs_before; k++)
        first = run(*card, c, [&] {
          if (k == runs_before) card->write(kDesc, rewritten.raw().data(), rewritten.raw().size());
        });
      EXPECT_EQ(first.result, 0);
      EXPECT_EQ(first.output, c.want);
      // The next run, over the description the memory now holds.
      const Outcome next = run(*card, relu);
      EXPECT_EQ(next.result, 0);
      EXPECT_TRUE(same_commands(next.commands, want.commands));
      EXPECT_EQ(next.output, relu.want);
      expect_checked(next, cfg, true, first, "after the description was rewritten");
      EXPECT_TRUE(no_findings(card->chip()));
    }
  }
}

// An API 110 message of no group (it empties the store).
void send_api110(host::Card &card) {
  const uint64_t staged = 0x107000000ull;
  std::vector<uint32_t> none(64, 0);
  card.write(staged, none.data(), none.size() * 4);
  std::vector<uint32_t> payload = {0, 0, uint32_t(staged), uint32_t(staged >> 32), uint32_t(staged),
                                   uint32_t(staged >> 32), 0};
  send(card, 110, payload);
}

TEST(GroupStore, ProfilingAndApi110LeaveNoStaleRecord) {
  const NetCase c = conv_rows(true);
  on_every_card([&](host::Card &card, const CardConfig *cfg) {
    const Outcome first = run(card, c);
    ASSERT_EQ(first.result, 0);
    // Profiled, the group is checked and composed apart from the store,
    // which the next run still meets.
    send(card, 986, {1});
    const Outcome profiled = run(card, c);
    send(card, 986, {0});
    EXPECT_EQ(profiled.output, first.output);
    expect_checked(profiled, cfg, true, first, "profiled");
    const Outcome again = run(card, c);
    EXPECT_TRUE(same_commands(again.commands, first.commands));
    expect_checked(again, cfg, false, first, "after a profiled run");
    // API 110 stages commands in the store's memory: the next run checks.
    send_api110(card);
    const Outcome after = run(card, c);
    EXPECT_TRUE(same_commands(after.commands, first.commands));
    EXPECT_EQ(after.output, first.output);
    expect_checked(after, cfg, true, first, "after API 110");
  });
}

TEST(GroupStore, AGroupPastItsRecordsRoomGoesOnFromWhereTheRecordStopped) {
  const NetCase c = conv_rows(true);
  // (The room is the native firmware's to set: the ARM image keeps its own.)
  for (const CardConfig *cfg : every_card()) {
    if (cfg != nullptr && cfg->backend != Backend::Native) continue;
    SCOPED_TRACE(card_name(cfg));
    const Outcome whole = fresh_run(cfg, c);
    ASSERT_EQ(whole.result, 0);
    // Rooms from about one slice's commands to most of the group's.
    for (uint32_t room : {300u, 700u, 1500u}) {
      SCOPED_TRACE("a record of at most " + std::to_string(room) + " words");
      auto small = card_of(cfg);
      group_store_room_for_test(room);
      const Outcome first = run(*small, c), again = run(*small, c);
      group_store_room_for_test(0);
      EXPECT_EQ(first.result, 0);
      EXPECT_TRUE(same_commands(first.commands, whole.commands));
      EXPECT_EQ(first.output, c.want);
      EXPECT_EQ(again.checks, 0u);
      EXPECT_TRUE(same_commands(again.commands, whole.commands));
      EXPECT_EQ(again.output, c.want);
      EXPECT_TRUE(no_findings(small->chip()));
    }
  }
}

// ---- Several networks and output places ----

constexpr uint64_t kPlaces[4] = {kOut, kOut + 0x10000, kOut + 0x20000, kOut + 0x30000};

// Sends in turn, each a network and its output place: each checked at its
// first send only and from then on issued from its record, the very commands
// of its first send, its output right at every send.
TEST(GroupStore, NetworksAndOutputPlacesSentInTurnAreIssuedFromTheirRecords) {
  const NetCase a = conv_rows(false), b = conv_rows(true);
  struct Turn {
    const NetCase *net;
    int place;
  };
  const struct {
    const char *what;
    std::vector<Turn> turns;
  } rows[] = {
      {"two networks in turn", {{&a, 0}, {&b, 0}, {&a, 0}, {&b, 0}, {&a, 0}}},
      {"one network to two places in turn", {{&a, 0}, {&a, 1}, {&a, 0}, {&a, 1}, {&a, 0}}},
      {"two networks to two places each", {{&a, 0}, {&b, 1}, {&a, 1}, {&b, 0}, {&a, 0}, {&b, 1}, {&a, 1}, {&b, 0}}}};
  for (const CardConfig *cfg : every_card()) {
    SCOPED_TRACE(card_name(cfg));
    for (const auto &row : rows) {
      SCOPED_TRACE(row.what);
      auto card = card_of(cfg);
      std::vector<std::pair<std::pair<const NetCase *, int>, Outcome>> firsts;
      for (size_t k = 0; k < row.turns.size(); k++) {
        SCOPED_TRACE("send " + std::to_string(k + 1));
        const Turn &t = row.turns[k];
        const Outcome r = run_placed(*card, *t.net, kPlaces[t.place]);
        EXPECT_EQ(r.result, 0);
        EXPECT_EQ(r.output, t.net->want);
        const auto key = std::make_pair(t.net, t.place);
        const auto first = std::find_if(firsts.begin(), firsts.end(), [&](const auto &f) { return f.first == key; });
        if (first == firsts.end()) {
          expect_checked(r, cfg, true, r, "a first send");
          firsts.push_back({key, r});
          continue;
        }
        EXPECT_TRUE(same_commands(r.commands, first->second.commands));
        expect_checked(r, cfg, false, first->second, "sent again in turn");
      }
      EXPECT_TRUE(no_findings(card->chip()));
    }
  }
}

// The device address of the store's memory the core sees at `core`.
uint64_t store_device(uint32_t core) { return chip::Chip::kDeviceMemBase + (core - DDR_ARM_BASE); }

// The store's index as the card holds it.
group_store_index_t store_index_of(host::Card &card) {
  group_store_index_t x;
  const Bytes bytes = card.read(store_device(FW_RECORD_STORE_START), sizeof x);
  std::memcpy(&x, bytes.data(), sizeof x);
  return x;
}
// The slot of the entry the last run met (null where the index has none).
const group_store_slot_t *last_slot(const group_store_index_t &x) {
  const uint32_t i = x.last - x.first_serial;
  return x.last != 0 && i < x.count ? &x.slots[(x.first + i) % GROUP_STORE_SLOTS] : nullptr;
}

// The ring holding `fit` entries of one network (sent to four places, each
// entry alike) and half of another: each send is checked exactly where a plain
// queue of the last `fit` places checked, the oldest out first, does not hold
// its place, and runs as that place's first send did. (The ring's size is the
// native firmware's to set.)
TEST(GroupStore, TheOldestEntryIsGivenUpFirstWhenTheRingIsFull) {
  const NetCase a = conv_rows(false);
  const int order[] = {0, 1, 2, 2, 1, 0, 1, 0, 2, 3, 3, 0, 1, 2, 3};
  for (const CardConfig *cfg : every_card()) {
    if (cfg != nullptr && cfg->backend != Backend::Native) continue;
    SCOPED_TRACE(card_name(cfg));
    // One entry's words, and each place's first run, on fresh cards.
    uint32_t words = 0;
    {
      auto probe = card_of(cfg);
      ASSERT_EQ(run_placed(*probe, a, kPlaces[0]).result, 0);
      const group_store_index_t x = store_index_of(*probe);
      ASSERT_EQ(x.count, 1u);
      words = x.slots[x.first].words;
      ASSERT_GT(words, 0u);
    }
    std::vector<Outcome> fresh;
    for (uint64_t place : kPlaces) fresh.push_back(run_placed(*card_of(cfg), a, place));
    for (uint32_t fit : {1u, 2u, 3u}) {
      SCOPED_TRACE("a ring of " + std::to_string(fit) + " entries and a half");
      auto card = card_of(cfg);
      group_store_ring_for_test(fit * words + words / 2);
      std::deque<int> held;
      for (size_t k = 0; k < std::size(order); k++) {
        const int p = order[k];
        SCOPED_TRACE("send " + std::to_string(k + 1) + ", place " + std::to_string(p));
        const Outcome r = run_placed(*card, a, kPlaces[p]);
        const bool kept = std::find(held.begin(), held.end(), p) != held.end();
        if (!kept) {
          held.push_back(p);
          if (held.size() > fit) held.pop_front();
        }
        EXPECT_EQ(r.result, 0);
        EXPECT_EQ(r.output, a.want);
        EXPECT_EQ(r.checks, kept ? 0u : 1u);
        EXPECT_TRUE(same_commands(r.commands, fresh[size_t(p)].commands));
        EXPECT_LE(store_index_of(*card).count, fit);
      }
      group_store_ring_for_test(0);
      EXPECT_TRUE(no_findings(card->chip()));
    }
  }
}

// ---- The store's own words ----

// A field of the store's memory: of the index (`Index`), of the slot of the
// entry the last run met (`Slot`) or of that entry's header (`Entry`), at
// `offset` in its record.
enum class Part { Index, Slot, Entry };
struct StoreField {
  Part part;
  size_t offset;
};
#define INDEX_FIELD(f) StoreField{Part::Index, offsetof(group_store_index_t, f)}
#define SLOT_FIELD(f) StoreField{Part::Slot, offsetof(group_store_slot_t, f)}
#define ENTRY_FIELD(f) StoreField{Part::Entry, offsetof(group_entry_t, f)}

// What a row's values are made from: the index, the slot and the header as
// the card holds them, the ring's words and the description's bytes.
struct StoreNow {
  group_store_index_t x;
  group_store_slot_t slot;
  group_entry_t entry;
  uint32_t ring, desc_bytes;
};

uint64_t field_address(const StoreNow &now, StoreField f) {
  const uint64_t index = store_device(FW_RECORD_STORE_START);
  const uint32_t pos = (now.x.last - now.x.first_serial + now.x.first) % GROUP_STORE_SLOTS;
  switch (f.part) {
    case Part::Index: return index + f.offset;
    case Part::Slot: return index + offsetof(group_store_index_t, slots) + pos * sizeof(group_store_slot_t) + f.offset;
    case Part::Entry: break;
  }
  return store_device(GROUP_STORE_RING_START) + 4ull * now.slot.at + f.offset;
}

// Every field of the index, of an entry's slot and of its header past its
// bounds, at their edge, or inconsistent with the others (alone or two of
// them moved together, their sum kept), on a store holding one entry: the
// next send is checked again (or, where the field says nothing about the
// entry, issued from its record) and runs as the first did, and the send
// after it is issued from a record again. Each row on an emptied store, on
// every card: natively and on the ARM image alike.
TEST(GroupStore, NoFieldOfTheStoresMemoryIsTrusted) {
  using V = std::function<uint32_t(const StoreNow &)>;
  struct Change {
    StoreField field;
    V value;
  };
  const uint32_t caches = CMD_CACHE_WORDS;
  const struct Row {
    const char *what;
    std::vector<Change> changes;
    bool checked;
  } rows[] = {
      // Controls: a field written with its own value.
      {"the header's words as they are", {{ENTRY_FIELD(words), [](auto &n) { return n.entry.words; }}}, false},
      {"the slot's place as it is", {{SLOT_FIELD(at), [](auto &n) { return n.slot.at; }}}, false},
      // The header.
      {"words 0", {{ENTRY_FIELD(words), [](auto &) { return 0u; }}}, true},
      {"words one short", {{ENTRY_FIELD(words), [](auto &n) { return n.entry.words - 1; }}}, true},
      {"words one more", {{ENTRY_FIELD(words), [](auto &n) { return n.entry.words + 1; }}}, true},
      {"words to the ring's end", {{ENTRY_FIELD(words), [](auto &n) { return n.ring - n.slot.at; }}}, true},
      {"words past the ring's end", {{ENTRY_FIELD(words), [](auto &n) { return n.ring - n.slot.at + 1; }}}, true},
      {"words 0x80000000", {{ENTRY_FIELD(words), [](auto &) { return 0x80000000u; }}}, true},
      {"words 0xffffffff", {{ENTRY_FIELD(words), [](auto &) { return 0xffffffffu; }}}, true},
      {"whole 0", {{ENTRY_FIELD(whole), [](auto &) { return 0u; }}}, true},
      {"whole 2", {{ENTRY_FIELD(whole), [](auto &) { return 2u; }}}, true},
      {"group_index another", {{ENTRY_FIELD(group_index), [](auto &n) { return n.entry.group_index + 1; }}}, true},
      {"group_at a word on", {{ENTRY_FIELD(group_at), [](auto &n) { return n.entry.group_at + 4; }}}, true},
      {"group_at 0xffffffff", {{ENTRY_FIELD(group_at), [](auto &) { return 0xffffffffu; }}}, true},
      {"end_at before the group", {{ENTRY_FIELD(end_at), [](auto &n) { return n.entry.group_at - 4; }}}, true},
      {"end_at at the group (no words)", {{ENTRY_FIELD(end_at), [](auto &n) { return n.entry.group_at; }}}, true},
      {"end_at a byte on", {{ENTRY_FIELD(end_at), [](auto &n) { return n.entry.end_at + 1; }}}, true},
      {"end_at a word on", {{ENTRY_FIELD(end_at), [](auto &n) { return n.entry.end_at + 4; }}}, true},
      {"end_at a word short", {{ENTRY_FIELD(end_at), [](auto &n) { return n.entry.end_at - 4; }}}, true},
      {"end_at past the description", {{ENTRY_FIELD(end_at), [](auto &n) { return n.desc_bytes + 4; }}}, true},
      {"end_at 0xffffffff", {{ENTRY_FIELD(end_at), [](auto &) { return 0xffffffffu; }}}, true},
      {"key_words 0", {{ENTRY_FIELD(key_words), [](auto &) { return 0u; }}}, true},
      {"key_words one short", {{ENTRY_FIELD(key_words), [](auto &n) { return n.entry.key_words - 1; }}}, true},
      {"key_words one more", {{ENTRY_FIELD(key_words), [](auto &n) { return n.entry.key_words + 1; }}}, true},
      {"key_words the entry's words", {{ENTRY_FIELD(key_words), [](auto &n) { return n.entry.words; }}}, true},
      {"key_words 0xffffffff", {{ENTRY_FIELD(key_words), [](auto &) { return 0xffffffffu; }}}, true},
      {"prelude_words past the record", {{ENTRY_FIELD(prelude_words), [](auto &n) { return n.entry.record_words + 1; }}}, true},
      {"prelude_words 0xffffffff", {{ENTRY_FIELD(prelude_words), [](auto &) { return 0xffffffffu; }}}, true},
      {"record_words 0", {{ENTRY_FIELD(record_words), [](auto &) { return 0u; }}}, true},
      {"record_words one short", {{ENTRY_FIELD(record_words), [](auto &n) { return n.entry.record_words - 1; }}}, true},
      {"record_words one more", {{ENTRY_FIELD(record_words), [](auto &n) { return n.entry.record_words + 1; }}}, true},
      {"record_words to the ring's end", {{ENTRY_FIELD(record_words), [](auto &n) { return n.ring - n.slot.at; }}}, true},
      {"record_words 0x80000000", {{ENTRY_FIELD(record_words), [](auto &) { return 0x80000000u; }}}, true},
      {"record_words 0xffffffff", {{ENTRY_FIELD(record_words), [](auto &) { return 0xffffffffu; }}}, true},
      {"resume_words 1", {{ENTRY_FIELD(resume_words), [](auto &) { return 1u; }}}, true},
      {"resume_words 0xffffffff", {{ENTRY_FIELD(resume_words), [](auto &) { return 0xffffffffu; }}}, true},
      {"effect_words 0", {{ENTRY_FIELD(effect_words), [](auto &) { return 0u; }}}, true},
      {"effect_words one short", {{ENTRY_FIELD(effect_words), [](auto &n) { return n.entry.effect_words - 1; }}}, true},
      {"effect_words one more", {{ENTRY_FIELD(effect_words), [](auto &n) { return n.entry.effect_words + 1; }}}, true},
      {"effect_words 0xffffffff", {{ENTRY_FIELD(effect_words), [](auto &) { return 0xffffffffu; }}}, true},
      {"serial another", {{ENTRY_FIELD(serial), [](auto &n) { return n.entry.serial + 1; }}}, true},
      {"start_ids: the tensor engine's another", {{ENTRY_FIELD(start_ids[0]), [](auto &n) { return n.entry.start_ids[0] + 1; }}}, true},
      {"start_ids: GDMA's another", {{ENTRY_FIELD(start_ids[1]), [](auto &n) { return n.entry.start_ids[1] + 1; }}}, true},
      // Two fields moved together, their sum kept.
      {"a word from the tables to the record",
       {{ENTRY_FIELD(record_words), [](auto &n) { return n.entry.record_words + 1; }},
        {ENTRY_FIELD(effect_words), [](auto &n) { return n.entry.effect_words - 1; }}},
       true},
      {"a word from the record to the key",
       {{ENTRY_FIELD(key_words), [](auto &n) { return n.entry.key_words + 1; }},
        {ENTRY_FIELD(record_words), [](auto &n) { return n.entry.record_words - 1; }}},
       true},
      {"a state to go on from, out of the record's words",
       {{ENTRY_FIELD(resume_words), [=](auto &) { return 9 + caches; }},
        {ENTRY_FIELD(record_words), [=](auto &n) { return n.entry.record_words - 9 - caches; }}},
       true},
      // The entry's slot.
      {"the slot a word on", {{SLOT_FIELD(at), [](auto &n) { return n.slot.at + 1; }}}, true},
      {"the slot inside the ring, its end at the ring's",
       {{SLOT_FIELD(at), [](auto &n) { return n.ring - n.slot.words; }}}, true},
      {"the slot at the ring's end", {{SLOT_FIELD(at), [](auto &n) { return n.ring; }}}, true},
      {"the slot at 0xffffffff", {{SLOT_FIELD(at), [](auto &) { return 0xffffffffu; }}}, true},
      {"the slot's words 0", {{SLOT_FIELD(words), [](auto &) { return 0u; }}}, true},
      {"the slot's words one more", {{SLOT_FIELD(words), [](auto &n) { return n.slot.words + 1; }}}, true},
      {"the slot's words past the ring", {{SLOT_FIELD(words), [](auto &n) { return n.ring - n.slot.at + 1; }}}, true},
      {"the slot's words 0xffffffff", {{SLOT_FIELD(words), [](auto &) { return 0xffffffffu; }}}, true},
      {"the slot names another group", {{SLOT_FIELD(group_index), [](auto &n) { return n.slot.group_index + 1; }}}, true},
      {"the slot names another place", {{SLOT_FIELD(group_at), [](auto &n) { return n.slot.group_at + 4; }}}, true},
      {"the slot's next past the index", {{SLOT_FIELD(next), [](auto &) { return 0xffffffffu; }}}, false},
      {"the slot's digest another", {{SLOT_FIELD(digest), [](auto &n) { return n.slot.digest + 1; }}}, true},
      {"the run's digest another", {{INDEX_FIELD(digest), [](auto &n) { return n.x.digest + 1; }}}, false},
      // The index.
      {"head at the ring's end", {{INDEX_FIELD(head), [](auto &n) { return n.ring; }}}, false},
      {"head past the ring", {{INDEX_FIELD(head), [](auto &n) { return n.ring + 1; }}}, true},
      {"head 0xffffffff", {{INDEX_FIELD(head), [](auto &) { return 0xffffffffu; }}}, true},
      {"first a slot on", {{INDEX_FIELD(first), [](auto &n) { return n.x.first + 1; }}}, true},
      {"first past the slots", {{INDEX_FIELD(first), [](auto &) { return GROUP_STORE_SLOTS; }}}, true},
      {"first 0xffffffff", {{INDEX_FIELD(first), [](auto &) { return 0xffffffffu; }}}, true},
      {"count 0", {{INDEX_FIELD(count), [](auto &) { return 0u; }}}, true},
      {"count every slot", {{INDEX_FIELD(count), [](auto &) { return GROUP_STORE_SLOTS; }}}, false},
      {"count past the slots", {{INDEX_FIELD(count), [](auto &) { return GROUP_STORE_SLOTS + 1; }}}, true},
      {"count 0xffffffff", {{INDEX_FIELD(count), [](auto &) { return 0xffffffffu; }}}, true},
      {"first_serial another", {{INDEX_FIELD(first_serial), [](auto &n) { return n.x.first_serial + 1; }}}, true},
      {"first_serial 0", {{INDEX_FIELD(first_serial), [](auto &) { return 0u; }}}, true},
      {"first_serial 0xffffffff", {{INDEX_FIELD(first_serial), [](auto &) { return 0xffffffffu; }}}, true},
      {"an entry left open over the whole ring", {{INDEX_FIELD(open_end), [](auto &n) { return n.ring; }}}, true},
      {"an entry left open past the ring", {{INDEX_FIELD(open_end), [](auto &n) { return n.ring + 1; }}}, true},
      {"an entry left open, its end before its start",
       {{INDEX_FIELD(open_at), [](auto &) { return 8u; }}, {INDEX_FIELD(open_end), [](auto &) { return 4u; }}},
       true},
      {"wrap_next 1", {{INDEX_FIELD(wrap_next), [](auto &) { return 1u; }}}, false},
      {"wrap_next 2", {{INDEX_FIELD(wrap_next), [](auto &) { return 2u; }}}, true},
      {"last past the index", {{INDEX_FIELD(last), [](auto &) { return 0xffffffffu; }}}, false},
      {"estimate 0xffffffff", {{INDEX_FIELD(estimate), [](auto &) { return 0xffffffffu; }}}, false},
  };
  const NetCase c = conv_rows(true);
  const uint32_t desc_bytes = uint32_t(description({1}, {kOutId}, {c.group}).size_bytes());
  on_every_card([&](host::Card &card, const CardConfig *cfg) {
    for (const Row &row : rows) {
      SCOPED_TRACE(row.what);
      send_api110(card);
      const Outcome first = run(card, c);
      ASSERT_EQ(first.result, 0);
      StoreNow now;
      now.x = store_index_of(card);
      const group_store_slot_t *slot = last_slot(now.x);
      ASSERT_NE(slot, nullptr);
      now.slot = *slot;
      {
        const Bytes head = card.read(store_device(GROUP_STORE_RING_START) + 4ull * now.slot.at, sizeof now.entry);
        std::memcpy(&now.entry, head.data(), sizeof now.entry);
      }
      ASSERT_EQ(now.entry.words, now.slot.words);
      now.ring = GROUP_STORE_RING_WORDS, now.desc_bytes = desc_bytes;
      for (const Change &ch : row.changes) put(card, field_address(now, ch.field), std::vector<uint32_t>{ch.value(now)});
      const Outcome r = run(card, c);
      EXPECT_EQ(r.result, 0);
      EXPECT_EQ(r.output, c.want);
      EXPECT_TRUE(same_commands(r.commands, first.commands));
      expect_checked(r, cfg, row.checked, first, row.what);
      const Outcome again = run(card, c);
      EXPECT_EQ(again.result, 0);
      EXPECT_EQ(again.output, c.want);
      EXPECT_TRUE(same_commands(again.commands, first.commands));
      expect_checked(again, cfg, false, first, "the send after");
    }
    EXPECT_TRUE(no_findings(card.chip()));
  });
}

// ---- Shape values from device memory ----

// Net input 2, int32 values in device memory, becomes shape tensor 5
// through a global device-to-host layer before the local group, whose layer
// reads its values: a pad its paddings of h and w, a tile its multiples. The
// description and the message do not hold the values.
constexpr uint32_t kValuesId = 2, kShapeId = 5, kInt32 = 3;
constexpr uint64_t kValues = kIn + 0x100000;

struct Fed {
  NetCase net;  // net input 1, the local group and the output for `values`
  std::vector<int32_t> values;
};

// The layer `words` over four items of 3 x 4 x 5, a slice an item.
Fed fed(const Words &words, const std::vector<int32_t> &values, const std::function<Bytes(const Bytes &)> &want,
        const std::vector<uint32_t> &out_shape) {
  Fed f;
  f.values = values;
  NetCase &c = f.net;
  c.shape = {4, 3, 4, 5};
  c.input = input_of(c.shape, false, 3);
  c.group.inputs = {1, kShapeId};
  c.group.n_slice = 1;
  c.group.steps = {{{}, {load_input(kFp32)}},
                   {{{0, words}}, {}},
                   {{}, {{0, move(ST_OUTPUT_NEURON, st_output(kLocalOut, kOutId, kFp32))}}}};
  c.want = want(c.input);
  c.out_shape = out_shape;
  return f;
}

// The value 3 padded above, below, left and right by `p`.
Fed pad_fed(const std::vector<int32_t> &p) {
  const Words words = layer(DYNAMIC_LAYER_PAD, kFp32, record<pad_param_t>([](auto &r) {
                              r.pad_value = 3.0f; r.paddings_from_tensor = 1;
                            }),
                            {1, kOutId, kLocalIn, kLocalOut, kShapeId});
  const int pads[4][2] = {{0, 0}, {0, 0}, {p[0], p[1]}, {p[2], p[3]}};
  return fed(words, p,
             [&](const Bytes &in) { return ref::pad(in, {4, 3, 4, 5}, pads, 0, bytes_of(std::vector<float>{3.0f}), 4); },
             {4, 3, uint32_t(4 + p[0] + p[1]), uint32_t(5 + p[2] + p[3])});
}

// Tiled by the multiples `m` of n, c, h and w.
Fed tile_fed(const std::vector<int32_t> &m) {
  const Words words = layer(DYNAMIC_LAYER_TILE, kFp32, record<tile_param_t>([](auto &r) {
                              r.bottom_dims = 4; r.coeff_dtype = kFp32;
                            }),
                            {1, kOutId, kLocalIn, kLocalOut, kShapeId});
  return fed(words, m, [&](const Bytes &in) { return ref::tile(in, {4, 3, 4, 5}, {m[0], m[1], m[2], m[3]}, 0, 4); },
             {uint32_t(4 * m[0]), uint32_t(3 * m[1]), uint32_t(4 * m[2]), uint32_t(5 * m[3])});
}

Words fed_description(const Fed &f) {
  // Device to host, mode 0: an empty record, the mode block (its byte
  // length, the mode), the net input and the shape tensor.
  const Words copy_layer = layer(DYNAMIC_LAYER_DEVICE2HOST, 0, Record(),
                                 Words().word(4).word(0).append(net_io_ref(kValuesId)).append(shape_ref(kShapeId)));
  const Group copy = global_group({kValuesId}, {key(kShapeId, 1)}, copy_layer);
  return description({1, kValuesId}, {kOutId}, {copy, f.net.group});
}
std::vector<uint32_t> fed_payload(const Fed &f) {
  RunMessage m;
  m.inputs = {IoInput{kIn, 0, kFp32, f.net.shape, 0},
              IoInput{kValues, 0, kInt32, {uint32_t(f.values.size())}, 0}};
  use_one_output_run(m, fed_description(f));
  return run_payload(m);
}

std::optional<host::Answer> send_fed(host::Card &card, const Fed &f) {
  const Bytes fill(kLocalBuf + 0x10000, 0x5c);
  for (uint32_t l = 0; l < 64; l++) card.write(kLocalMemory | l << 19, fill.data(), fill.size());
  card.write(kIn, f.net.input.data(), f.net.input.size());
  put(card, kValues, f.values);
  const Words desc = fed_description(f);
  card.write(kDesc, desc.raw().data(), desc.raw().size());
  const Bytes canary(f.net.want.size() + 16, 0xee);
  card.write(kOut, canary.data(), canary.size());
  return card.send(111, fed_payload(f));
}
Outcome run(host::Card &card, const Fed &f) {
  return run_sent(card, [&] { return send_fed(card, f); }, f.net.want.size());
}

std::vector<uint32_t> shape_record(const std::vector<uint32_t> &shape) {
  std::vector<uint32_t> r = {uint32_t(shape.size())};
  r.insert(r.end(), shape.begin(), shape.end());
  return r;
}

// A global layer copies a shape tensor's values from device memory, and the
// local group's layer reads them: the same description and message over
// other bytes there are another group, checked anew and run as a fresh card
// runs them, never issued from the record the first values made.
TEST(GroupStore, ShapeValuesCopiedFromDeviceMemoryAreCheckedAnewWhenTheyChange) {
  const struct {
    const char *what;
    Fed first, changed;
  } rows[] = {{"a pad by paddings from a shape tensor", pad_fed({1, 0, 2, 1}), pad_fed({0, 2, 1, 3})},
              {"a tile by multiples from a shape tensor", tile_fed({1, 2, 1, 3}), tile_fed({1, 1, 3, 2})}};
  for (const auto &row : rows) {
    // Only the values in device memory differ.
    ASSERT_EQ(fed_description(row.first).raw(), fed_description(row.changed).raw()) << row.what;
    ASSERT_EQ(fed_payload(row.first), fed_payload(row.changed)) << row.what;
  }
  for (const CardConfig *cfg : every_card()) {
    SCOPED_TRACE(card_name(cfg));
    for (const auto &row : rows) {
      SCOPED_TRACE(row.what);
      const Outcome want = [&] {
        auto fresh = card_of(cfg);
        return run(*fresh, row.changed);
      }();
      ASSERT_EQ(want.result, 0);
      EXPECT_EQ(want.output, row.changed.net.want);
      EXPECT_EQ(want.shape, shape_record(row.changed.net.out_shape));
      auto card = card_of(cfg);
      const Outcome first = run(*card, row.first);
      ASSERT_EQ(first.result, 0);
      EXPECT_EQ(first.output, row.first.net.want);
      EXPECT_EQ(first.shape, shape_record(row.first.net.out_shape));
      const Outcome again = run(*card, row.first);
      EXPECT_EQ(again.result, 0);
      EXPECT_TRUE(same_commands(again.commands, first.commands));
      EXPECT_EQ(again.output, first.output);
      expect_checked(again, cfg, false, first, "run again");
      // Other values, the same description and message.
      const Outcome next = run(*card, row.changed);
      EXPECT_EQ(next.result, 0);
      EXPECT_TRUE(same_commands(next.commands, want.commands));
      EXPECT_EQ(next.output, want.output);
      EXPECT_EQ(next.shape, want.shape);
      expect_checked(next, cfg, true, first, "the values changed");
      const Outcome next_again = run(*card, row.changed);
      EXPECT_EQ(next_again.result, 0);
      EXPECT_TRUE(same_commands(next_again.commands, next.commands));
      EXPECT_EQ(next_again.output, want.output);
      EXPECT_EQ(next_again.shape, want.shape);
      expect_checked(next_again, cfg, false, next, "the changed values run again");
      EXPECT_TRUE(no_findings(card->chip()));
    }
  }
}

}  // namespace
}  // namespace zv::test
