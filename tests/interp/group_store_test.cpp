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
// On the eager card, each deferred seed with the race checker and the ARM
// image.
#include <gtest/gtest.h>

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
Outcome run_sent(host::Card &card, const Send &send, size_t out_bytes, const std::function<void()> &during = {}) {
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
  r.output = card.read(kOut, out_bytes);
  r.shape = values_of<uint32_t>(card.read(kShapes, 4 * 5));
  return r;
}
Outcome run(host::Card &card, const NetCase &c, const std::function<void()> &during = {}) {
  return run_sent(card, [&] { return send_case(card, c); }, c.want.size(), during);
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
    auto card = card_of(cfg);
    for (size_t k = 0; k < std::size(rows); k++) {
      SCOPED_TRACE(rows[k].what);
      const Outcome first = run(*card, c);
      ASSERT_EQ(first.result, 0);
      const Outcome next = run(*card, *rows[k].next), &want = wants[k];
      EXPECT_EQ(next.result, want.result);
      EXPECT_TRUE(same_commands(next.commands, want.commands));
      if (want.result == 0) {
        EXPECT_EQ(next.output, want.output);
      }
      expect_checked(next, cfg, true, first, rows[k].what);
      // And the first description again: checked anew, as before.
      const Outcome back = run(*card, c);
      EXPECT_TRUE(same_commands(back.commands, first.commands));
      EXPECT_EQ(back.output, first.output);
      expect_checked(back, cfg, true, first, "the first description again");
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
    const uint64_t staged = 0x107000000ull;
    std::vector<uint32_t> none(64, 0);
    card.write(staged, none.data(), none.size() * 4);
    std::vector<uint32_t> payload = {0, 0, uint32_t(staged), uint32_t(staged >> 32), uint32_t(staged),
                                     uint32_t(staged >> 32), 0};
    send(card, 110, payload);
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
