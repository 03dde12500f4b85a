// Valid networks of the local-group fuzzer (tests/support/net_fuzz.h) with
// one to three fields of their descriptions and messages changed, each
// followed by the valid network again: the card answers every mutant, writes
// nothing where no description can name it, and computes the valid network
// as before. The rows that once stopped the card or read the firmware's
// memory are fixed cases.
//
// ZV_MUTATION_CHAIN=<chain seed> with ZV_MUTATION_MUTANT=<mutant seed>
// replays one mutant; ZV_MUTATION_SEED and ZV_MUTATION_COUNT move and widen
// the native run (bench/fuzz/net_mutation_campaign runs thousands).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "api_checks.h"
#include "interp/fullnet.h"
#include "net_fuzz.h"
#include "net_stale.h"
#include "net_writer.h"

namespace zv::test {
namespace {

using namespace netfuzz;
using namespace net::card_areas;
using Bytes = std::vector<uint8_t>;

std::optional<uint64_t> env_u64(const char *name) {
  const char *s = std::getenv(name);
  if (!s) return std::nullopt;
  return std::strtoull(s, nullptr, 0);
}

::testing::AssertionResult clean(const MutationReport &rep) {
  if (rep.findings.empty()) return ::testing::AssertionSuccess();
  auto f = ::testing::AssertionFailure();
  for (size_t i = 0; i < rep.findings.size() && i < 10; i++) f << "\n" << rep.findings[i];
  return f;
}

// Mutants per native card; the ARM image runs the first of them and must
// answer them as the native card did.
constexpr size_t kNativeMutants = 240, kEmulatedMutants = 24, kPerChain = 6;
// One mutant in this many (those the card answers 0) and the valid run of
// one chain in this many run under the stale-bytes oracle too (net_stale.h);
// ZV_MUTATION_STALE=<n> sets the share (1: every one).
constexpr size_t kStaleShare = 4;

// ZV_STALE_SEED=<n> sets the deferred schedule's seed of the oracle's cards
// and of a replayed mutant's card (to replay a campaign's finding under the
// seed it names).
netfuzz::StaleCards stale_cards(const CardConfig &cfg) {
  netfuzz::StaleCards k;
  k.backend = cfg.backend;
  k.engines.seed = env_u64("ZV_STALE_SEED").value_or(cfg.seed);
  return k;
}

// The runs kept for the oracle on `cfg`'s cards, once the suite's card is
// gone: their findings fail the test.
void expect_alike_after_a_pattern(const CardConfig &cfg, const std::vector<StaleRun> &runs) {
  SCOPED_TRACE(card_config_name(cfg));
  for (const std::string &d : netfuzz::stale_findings(stale_cards(cfg), runs)) ADD_FAILURE() << d;
}

TEST(NetMutation, MutantsNeverStopTheCardAndTheValidRunFollows) {
  if (const auto chain = env_u64("ZV_MUTATION_CHAIN")) {
    auto card = deferred_card(Backend::Native, env_u64("ZV_STALE_SEED").value_or(1));
    MutationReport rep;
    std::vector<StaleRun> stale;
    // ZV_MUTATION_JOB=<n>: a campaign's job, n mutants from the chain on one
    // card (a finding that needs the runs before it on the card).
    if (const auto job = env_u64("ZV_MUTATION_JOB"))
      rep = run_mutants(*card, *chain, *job, kPerChain, &stale, 1);
    else
      run_one_mutant(*card, *chain, env_u64("ZV_MUTATION_MUTANT").value_or(*chain * 1000), rep, &stale);
    for (size_t i = 0; i < rep.names.size(); i++)
      std::printf("%s: answered %lld\n", rep.names[i].c_str(), i < rep.answers.size() ? (long long)rep.answers[i] : -1);
    std::printf("%zu runs kept for the oracle\n", stale.size());
    EXPECT_TRUE(clean(rep));
    card.reset();
    expect_alike_after_a_pattern(kApiCards[0], stale);
    return;
  }
  const uint64_t first = env_u64("ZV_MUTATION_SEED").value_or(1);
  const size_t count = env_u64("ZV_MUTATION_COUNT").value_or(kNativeMutants);
  const size_t share = std::max<size_t>(1, env_u64("ZV_MUTATION_STALE").value_or(kStaleShare));
  std::vector<int64_t> native;
  std::vector<std::pair<CardConfig, std::vector<StaleRun>>> stale;
  for_each_api_card({kApiCards[0], kApiCards[3]}, [&](host::Card &card, const CardConfig &cfg) {
    const bool arm = cfg.backend == Backend::Emulated;
    stale.push_back({cfg, {}});
    const MutationReport rep =
        run_mutants(card, first, arm ? kEmulatedMutants : count, kPerChain, &stale.back().second, share);
    EXPECT_TRUE(clean(rep));
    std::printf("%s: %zu mutants of %zu chains:", card_config_name(cfg).c_str(), rep.mutants, rep.chains);
    for (const auto &[result, n] : rep.results) std::printf(" %zu answered %u;", n, result);
    std::printf(" %zu runs kept for a fresh card and one filled with a pattern\n", stale.back().second.size());
    if (!arm) {
      native = rep.answers;
      return;
    }
    // The ARM image answers each mutant as the native firmware did.
    for (size_t i = 0; i < rep.answers.size() && i < native.size(); i++)
      EXPECT_EQ(rep.answers[i], native[i]) << rep.names[i];
  });
  for (const auto &[cfg, runs] : stale) expect_alike_after_a_pattern(cfg, runs);
  const netfuzz::StaleCounts &k = netfuzz::stale_counts();
  std::printf("on a fresh card and one filled with a pattern: %zu served, %zu refused, %zu answering otherwise\n",
              k.served, k.refused, k.differing);
}

// Findings of the stale-bytes oracle, each once answered 0 with bytes an
// earlier message left: a global layer writing its output 1N where the
// global layer after it reads 4N (a store-mode word of the header); a global
// convolution over a net input of no channel registering an output of 58;
// a local concat's record height all ones; an 8-bit global PReLU before the
// group writing 1N (or reading the net input's 4N copy 1N) where the group
// loads 4N (the header's output and input store modes); a local load reading
// a net input's 4N copy one item an element (its pack flag 1 -> 0); an 8-bit
// 4N reshape after the group into a shape of more elements an item than the
// group stored (a load's channel override, a pooling's window); a global
// multiply-shift writing its 4N output off the word grid. Each is refused,
// alike on a fresh card and on one filled with a pattern. And a local store
// of an 8-bit output of one item given the pack flag: served, the output
// laid four items a word, whose padding items hold no data. Row slices of
// many channels storing one row short (a slice record's window rows or
// stride, a slice window's field): refused before the group, float and
// 8-bit. A tile of multiple 0 before a global reshape into a shape of some
// elements: refused. Mutants that add description words (a stage word, a
// key, a split entry): served, their 8-bit output laid as the chain lays it.
// A group's store dropped, the global reshape after it reading the tensor
// its key alone registered: refused. Mutants whose 8-bit 4N output is
// shaped otherwise than the chain's (an index select of fewer indices, a
// pad, tile or pooling of other extents): served, their padding items aside
// as the card returns the shape. A local pooling over a net input of no
// column (its windows of padding alone), a local reduction over a net input
// of no column (the axis it reduces): refused. A store of more channel
// groups than channels, cut along h, whose first row slice holds no row of
// the tensor: refused as the store leaving it unwritten.
TEST(NetMutation, StaleBytesFindingsAnswerAlikeAfterAPattern) {
  const std::pair<uint64_t, uint64_t> mutants[] = {{452280, 452280005}, {451942, 451942002}, {650021, 650021004},
                                                   {651097, 651097005}, {652184, 652184001}, {650252, 650252001},
                                                   {650859, 650859001}, {652660, 652660002}, {852184, 852184003},
                                                   {851087, 851087005}, {750018, 750018002},
                                                   {952655, 952655000}, {951924, 951924002},
                                                   {1251687, 1251687000}, {1351817, 1351817003},
                                                   {1351941, 1351941001}, {1350731, 1350731003},
                                                   {1352654, 1352654005}, {1850023, 1850023001}};
  std::vector<StaleRun> stale;
  {
    auto card = deferred_card(Backend::Native, 1);
    for (const auto &[chain, mutant] : mutants) {
      MutationReport rep;
      run_one_mutant(*card, chain, mutant, rep, &stale);
      EXPECT_TRUE(clean(rep)) << "chain " << chain << " mutant " << mutant;
    }
  }
  expect_alike_after_a_pattern(kApiCards[0], stale);
  const std::pair<uint64_t, uint32_t> words[] = {{480401, 156}, {280400, 13}, {280400, 12}, {480401, 49},
                                                  {580081, 42},  {580081, 52},  {580164, 22}, {480401, 186},
                                                  {380932, 106}, {380932, 128}, {680124, 31},
                                                  {680124, 32},  {680244, 33},  {680401, 52}, {680363, 97},
                                                  {680363, 98},  {680363, 99},  {880003, 15}, {880003, 53},
                                                  {880003, 98},  {880003, 137}, {780561, 164}, {980002, 104},
                                                  {980363, 93},  {980363, 101}, {980055, 60}};
  const netfuzz::StaleCards cards = stale_cards(kApiCards[0]);
  for (const auto &[seed, word] : words) {
    const std::optional<Swept> w = swept_chain(seed);
    ASSERT_TRUE(w.has_value()) << seed;
    size_t swept = 0;
    for (const Mutant &m : word_sweep(w->layout)) {
      if (m.changes.rfind("word " + std::to_string(word) + " ", 0) != 0) continue;
      swept++;
      const netfuzz::StaleVerdict v = netfuzz::stale_check(cards, w->chain, w->layout, &m);
      EXPECT_EQ(v.differs, "") << "chain " << seed << ", " << m.changes << netfuzz::reach_of(v);
    }
    EXPECT_GT(swept, 0u) << "chain " << seed << " word " << word;
  }
}

// ---- Every word of a group and of the global layers before it ----

// Chains swept per run (the first from ZV_SWEEP_SEED with a global layer
// before the local group); ZV_SWEEP_CHAINS widens it, ZV_SWEEP_EVERY=<n>
// sweeps every n-th word alone (1: all of them), ZV_SWEEP_WORD=<i> the
// description's word i alone (to replay a finding).
constexpr size_t kSweptChains = 1, kSweptEvery = 16;

TEST(NetMutation, EveryWordOfAGroupAndTheLayersBeforeItAnswersAlikeAfterAPattern) {
  // Each word of the local group and of the global group before it changed
  // alone (word_sweep), on a fresh card and on one an earlier message filled
  // with a pattern: refused on both, or answered 0 on both with the same
  // bytes; no mutant stops a card.
  const uint64_t first = env_u64("ZV_SWEEP_SEED").value_or(1);
  const size_t chains = env_u64("ZV_SWEEP_CHAINS").value_or(kSweptChains);
  const size_t every = std::max<size_t>(1, env_u64("ZV_SWEEP_EVERY").value_or(kSweptEvery));
  const std::optional<uint64_t> word = env_u64("ZV_SWEEP_WORD");
  const netfuzz::StaleCards stale = stale_cards(kApiCards[0]);
  size_t swept = 0, mutants = 0, served = 0, refused = 0, differing = 0;
  std::map<std::string, size_t> reached;
  for (uint64_t seed = first; swept < chains; seed++) {
    const std::optional<Swept> w = swept_chain(seed);
    if (!w) continue;
    const Chain &c = w->chain;
    const Slicing &s = w->slicing;
    const Layout &l = w->layout;
    const netfuzz::StaleVerdict valid = netfuzz::stale_check(stale, c, l);
    if (!valid.fresh.answered || valid.fresh.result != 0) continue;  // the slicings suite's to judge
    EXPECT_EQ(valid.differs, "") << describe(c);
    swept++;
    const std::vector<Mutant> all = word_sweep(l);
    for (size_t i = 0; i < all.size(); i++) {
      const Mutant &m = all[i];
      if (word ? m.changes.rfind("word " + std::to_string(*word) + " ", 0) != 0 : i % every != 0) continue;
      mutants++;
      const netfuzz::StaleVerdict v = netfuzz::stale_check(stale, c, l, &m);
      (v.fresh.answered && v.fresh.result == 0 ? served : refused)++;
      if (v.differs.empty()) continue;
      differing++;
      reached[netfuzz::stale_memory_names(v.reached)]++;
      ADD_FAILURE() << "chain " << seed << " (" << describe(c) << ", " << describe(s) << "), " << m.changes << ": "
                    << v.differs << netfuzz::reach_of(v);
    }
  }
  std::printf("%zu chains swept: %zu one-word mutants, %zu answered 0, %zu refused, %zu answering otherwise after the "
              "pattern",
              swept, mutants, served, refused, differing);
  for (const auto &[what, n] : reached) std::printf("; %s %zu", what.c_str(), n);
  std::printf("\n");
}

TEST(NetMutation, ThePatternFillsEveryLaneTheL2ScratchAndTheRunsDeviceAreas) {
  // What the oracle compares against: on a fresh card every byte of local
  // memory, of the L2 layer scratch and the description's room, and of a
  // run's device areas reads 0; after fill_with_pattern's messages (all
  // answered as the oracle expects) every word holds the pattern.
  const Chain c = draw(3);
  const Layout l = lay_out(c, slicings_of(c).one);
  const std::vector<DeviceArea> areas = device_areas(c, l);
  struct Span {
    const char *what;
    uint64_t at;
    size_t bytes;
  };
  std::vector<Span> spans = {{"L2 layer scratch", 0x100a2000u, 0x10300000u - 0x100a2000u},
                             {"the description's room", 0x10022000u, 0x80000u}};
  for (uint32_t lane = 0; lane < 64; lane++) spans.push_back({"a lane", 0x08000000u | lane << 19, 0x80000u});
  for (const DeviceArea &a : areas) spans.push_back({a.what.c_str(), a.at, a.bytes & ~size_t(3)});
  const auto words_of = [](host::Card &card, const Span &s, uint32_t want) {
    const Bytes b = card.read(s.at, s.bytes);
    size_t n = 0;
    for (size_t i = 0; i + 4 <= b.size(); i += 4) {
      uint32_t w = 0;
      std::memcpy(&w, b.data() + i, 4);
      n += w == want;
    }
    return n;
  };
  auto card = deferred_card(Backend::Native, 1);
  for (const Span &s : spans) EXPECT_EQ(words_of(*card, s, 0), s.bytes / 4) << s.what << " on a fresh card";
  ASSERT_EQ(netfuzz::fill_with_pattern(*card, netfuzz::kStaleEvery, areas, false), "");
  for (const Span &s : spans) EXPECT_EQ(words_of(*card, s, netfuzz::kStalePattern), s.bytes / 4) << s.what;
  EXPECT_TRUE(no_findings(card->chip()));
}

// ---- The rows that once stopped the card ----

// A float chain: a net input concatenated along c with a loaded operand.
Layout concat_layout() {
  Layer concat;
  concat.op = Op::Concat;
  concat.axis = 1;
  concat.p[0] = 2;
  const Chain c = chain_of(false, Shape{2, 3, 4, 5}, {concat});
  return lay_out(c, slicings_of(c).one);
}

// The first layer item of type `type` in the layout's local group, for `edit`
// to change its bytes (the 16-byte header, the length word, the record, the
// words after it).
void edit_layer(Layout &l, uint32_t type, const std::function<void(Bytes &)> &edit) {
  for (net::TimeStep &t : l.groups[0].steps)
    for (net::Item &it : t.layers) {
      Bytes b = it.words.raw();
      uint32_t t0 = 0;
      std::memcpy(&t0, b.data(), 4);
      if (t0 != type) continue;
      edit(b);
      it.words = net::Words().raw(b);
      return;
    }
  ADD_FAILURE() << "no layer of type " << type;
}

void put32(Bytes &b, size_t at, uint32_t v) { std::memcpy(b.data() + at, &v, 4); }
uint32_t f32_word(float f) {
  uint32_t w = 0;
  std::memcpy(&w, &f, 4);
  return w;
}

// Sends the layout on the card; the answer.
std::optional<host::Answer> send_layout(host::Card &card, const Layout &l) {
  for (const auto &[addr, bytes] : l.memory) card.write(addr, bytes.data(), bytes.size());
  const net::Words d = net::description(l.input_ids, {9}, l.groups);
  card.write(kDesc, d.raw().data(), d.raw().size());
  net::RunMessage m = l.message;
  m.description_words = uint32_t(d.size_bytes() / 4);
  return card.send(111, net::run_payload(m));
}

TEST(NetMutation, RowsThatStoppedTheCardAreRefusedAndTheCardServesOn) {
  // The concat layer's words: header (16), length (4), record c, h, w (12),
  // then output id << 16 | input count.
  constexpr size_t kRecord = 20, kHead = 32;
  struct Row {
    const char *what, *said;
    std::function<void(Layout &)> edit;
  };
  const Row rows[] = {
      {"a local concat of 0x4002 inputs", "items of 1 words",
       [](Layout &l) {
         edit_layer(l, DYNAMIC_LAYER_CONCAT, [](Bytes &b) {
           uint32_t head = 0;
           std::memcpy(&head, b.data() + kHead, 4);
           put32(b, kHead, (head & 0xffff0000u) | 0x4002u);
         });
       }},
      {"a local concat whose output is 0x4000000e columns wide", "past a lane's local memory",
       [](Layout &l) { edit_layer(l, DYNAMIC_LAYER_CONCAT, [](Bytes &b) { put32(b, kRecord + 8, 0x4000000eu); }); }},
      {"a coefficient-neuron load from the firmware's memory", "coefficient at 0x1",
       [](Layout &l) {
         // 0x10000e000, below the memory messages may name, as the
         // coefficient base plus a (wrapping) offset.
         const net::Record r = net::record<ld_coeff_neuron_rec_t>([](auto &x) {
           x.offset = 0x10000e000ull - kCoeff;
           x.local_addr = 0x70000;
           x.C = 3, x.W = 5, x.H = 4, x.window_rows = 4, x.data_size = 0;
         });
         l.groups[0].steps.back().moves.push_back({0, net::move(LD_COEFF_NEURON, r)});
       }},
      {"a billion items of no rows (once a billion passes over the body)", "past a lane's local memory",
       [](Layout &l) {
         for (net::IoInput &in : l.message.inputs) in.shape[0] = 0x40000001u, in.shape[2] = 0;
       }},
  };
  for_each_api_card({kApiCards[0], kApiCards[3]}, [&](host::Card &card) {
    const Layout valid = concat_layout();
    auto a = send_layout(card, valid);
    ASSERT_TRUE(AnswerOk(card, a));
    const Bytes want = card.read(kOut, 2 * 5 * 4 * 5 * 4);
    for (const Row &r : rows) {
      SCOPED_TRACE(r.what);
      Layout bad = valid;
      r.edit(bad);
      const size_t mark = card.console_mark();
      ASSERT_TRUE(AnswerOk(card, send_layout(card, bad), 1009u));
      EXPECT_NE(card.console_since(mark).find(r.said), std::string::npos) << card.console_since(mark);
      // The card serves the valid network again, as before.
      ASSERT_TRUE(AnswerOk(card, send_layout(card, valid)));
      EXPECT_EQ(card.read(kOut, want.size()), want);
    }
  });
}

// Commands the card's engines have received since it booted.
size_t commands_of(host::Card &card) {
  const auto &e = card.chip().engines;
  return e.bd.commands().size() + e.gdma.commands().size() + e.cdma.commands().size() + e.gde.commands().size();
}

TEST(NetMutation, DescriptionsRefusedBeforeAnyCommandOfTheirGroup) {
  // The concat layer's words after its record: output id << 16 | inputs,
  // the two input ids, the chain's local address, the operand's, the output's.
  constexpr size_t kIds = 36, kOperandLocal = 44, kRecordC = 20;
  struct Row {
    const char *what, *said;
    std::function<void(Layout &)> edit;
  };
  const Row rows[] = {
      {"the concat's operand id and local address changed: no slice of that id is loaded",
       "cannot find local tensor node",
       [](Layout &l) {
         edit_layer(l, DYNAMIC_LAYER_CONCAT, [](Bytes &b) {
           uint32_t ids = 0, at = 0;
           std::memcpy(&ids, b.data() + kIds, 4);
           std::memcpy(&at, b.data() + kOperandLocal, 4);
           put32(b, kIds, 0x77u << 16 | (ids & 0xffffu));
           put32(b, kOperandLocal, at + 0x1000u);
         });
       }},
      {"the concat's output width and local address changed: a slice past a lane's local memory",
       "past a lane's local memory",
       [](Layout &l) {
         edit_layer(l, DYNAMIC_LAYER_CONCAT, [](Bytes &b) {
           put32(b, kRecordC + 8, 0x4000000eu);
           put32(b, kOperandLocal + 4, 0x7f000u);
         });
       }},
  };
  for_each_api_card({kApiCards[0], kApiCards[3]}, [&](host::Card &card) {
    const Layout valid = concat_layout();
    ASSERT_TRUE(AnswerOk(card, send_layout(card, valid)));
    const Bytes want = card.read(kOut, 2 * 5 * 4 * 5 * 4);
    // What a message costs before its group: a group refused on its header,
    // before it reads any item.
    Layout header = valid;
    header.groups[0].stage_num = 0;
    size_t before = commands_of(card);
    ASSERT_TRUE(AnswerOk(card, send_layout(card, header), 1009u));
    const size_t outside = commands_of(card) - before;
    for (const Row &r : rows) {
      SCOPED_TRACE(r.what);
      Layout bad = valid;
      r.edit(bad);
      const size_t mark = card.console_mark();
      before = commands_of(card);
      ASSERT_TRUE(AnswerOk(card, send_layout(card, bad), 1009u));
      EXPECT_NE(card.console_since(mark).find(r.said), std::string::npos) << card.console_since(mark);
      EXPECT_EQ(commands_of(card) - before, outside) << "commands of the refused group ran";
      ASSERT_TRUE(AnswerOk(card, send_layout(card, valid)));
      EXPECT_EQ(card.read(kOut, want.size()), want);
    }
  });
}

// A net input wider than the shapes the group's local memory was laid out
// for: each layer's output slice then reaches into the next buffer, which a
// layer of the same slice or a slice in another stage still reads. One row per
// layer type whose output grows with the input, in float and 8 bits: the layer
// is followed by an element-wise one whose output lies right after its own, so
// only where the layer itself says where its slice lies is the overlap seen.
// Further rows reach only a layer's constants (weights, biases, tables,
// slopes), laid by each kind of coefficient load, once or for each slice,
// or have the constants loaded over the wider input slice.
// The card refuses the message before any command of the group, writes
// nothing, and serves the valid one after.

// The coefficient loads (LD_COEFF) of the layout's local group, in order.
std::vector<net::Item *> coeff_loads(Layout &l) {
  std::vector<net::Item *> out;
  for (net::TimeStep &t : l.groups[0].steps)
    for (net::Item &it : t.moves) {
      uint32_t type = 0;
      std::memcpy(&type, it.words.raw().data(), 4);
      if (type == LD_COEFF) out.push_back(&it);
    }
  return out;
}

// A move item's record (after its type and length words).
template <class T>
T move_record(const net::Item &it) {
  T r = {};
  std::memcpy(&r, it.words.raw().data() + 8, std::min(sizeof(T), it.words.raw().size() - 8));
  return r;
}

// In the words after the record of the first layer of type `type`, the
// local addresses `a` and `b` exchanged.
void swap_layer_words(Layout &l, uint32_t type, uint32_t a, uint32_t b) {
  edit_layer(l, type, [&](Bytes &bytes) {
    uint32_t length = 0;
    std::memcpy(&length, bytes.data() + 16, 4);
    for (size_t at = 20 + length; at + 4 <= bytes.size(); at += 4) {
      uint32_t w = 0;
      std::memcpy(&w, bytes.data() + at, 4);
      if (w == a) put32(bytes, at, b);
      if (w == b) put32(bytes, at, a);
    }
  });
}

// The layer's two coefficient tables (weights and bias, mean and variance,
// scale and bias) laid in each other's place: the second right after the
// layer's output slice.
std::function<void(Layout &)> second_table_first(uint32_t type) {
  return [type](Layout &l) {
    const std::vector<net::Item *> loads = coeff_loads(l);
    ASSERT_GE(loads.size(), 2u);
    ld_coeff_rec_t a = move_record<ld_coeff_rec_t>(*loads[0]), b = move_record<ld_coeff_rec_t>(*loads[1]);
    const uint32_t first = a.local_addr;
    a.local_addr = b.local_addr;
    b.local_addr = first;
    loads[0]->words = net::move(LD_COEFF, net::record_of(a));
    loads[1]->words = net::move(LD_COEFF, net::record_of(b));
    swap_layer_words(l, type, a.local_addr, b.local_addr);
  };
}

// The layer's weights (its first coefficient load) as `load` gives the
// record again.
std::function<void(Layout &)> weights_load(const std::function<net::Words(const ld_coeff_rec_t &)> &load) {
  return [load](Layout &l) {
    const std::vector<net::Item *> loads = coeff_loads(l);
    ASSERT_GE(loads.size(), 1u);
    loads[0]->words = load(move_record<ld_coeff_rec_t>(*loads[0]));
  };
}

// A convolution's weights (and its words) moved right after the group's
// input slice of `slice_bytes`, in the kernels' scratch buffer, which the
// layers of the row do not use.
std::function<void(Layout &)> weights_after_input(uint32_t slice_bytes) {
  return [slice_bytes](Layout &l) {
    const std::vector<net::Item *> loads = coeff_loads(l);
    ASSERT_GE(loads.size(), 1u);
    ld_coeff_rec_t w = move_record<ld_coeff_rec_t>(*loads[0]);
    uint32_t input = ~0u;
    for (net::TimeStep &t : l.groups[0].steps)
      for (net::Item &it : t.moves) {
        uint32_t type = 0;
        std::memcpy(&type, it.words.raw().data(), 4);
        if (type == LD_INPUT_NEURON) input = std::min(input, move_record<ld_input_neuron_rec_t>(it).local_addr);
      }
    ASSERT_NE(input, ~0u);
    const uint32_t from = w.local_addr;
    w.local_addr = input + slice_bytes;
    loads[0]->words = net::move(LD_COEFF, net::record_of(w));
    swap_layer_words(l, DYNAMIC_LAYER_CONV, from, w.local_addr);
  };
}

// A layer of another type in place of one the fuzzer lays out, with its
// record and its words from the replaced layer's words (its scratch, the
// last, moved), the scratch's local address and the constants' (which it may
// read as its tables).
struct Swap {
  uint32_t type;
  net::Record record;
  std::function<std::vector<uint32_t>(const std::vector<uint32_t> &, uint32_t scratch, uint32_t constants)> words;
};

// The layer's scratch moved past every buffer the layout takes, and, when
// `bytes` is not 0, constants loaded once right after its first `bytes` (what
// the kernel writes on the laid-out slice), in every lane: layers read
// nothing there unless `swap` puts a layer reading them in the layer's place.
std::function<void(Layout &)> scratch_at_end(uint32_t type, uint32_t bytes = 0,
                                             const std::optional<Swap> &swap = std::nullopt) {
  return [type, bytes, swap](Layout &l) {
    const uint32_t at = l.local_bytes;
    edit_layer(l, type, [&](Bytes &b) {
      if (!swap) {
        put32(b, b.size() - 4, at);  // the scratch is the layer's last word
        return;
      }
      uint32_t length = 0;
      std::memcpy(&length, b.data() + 16, 4);
      std::vector<uint32_t> words((b.size() - 20 - length) / 4);
      std::memcpy(words.data(), b.data() + 20 + length, words.size() * 4);
      words.back() = at;  // the replaced layer's scratch
      const Bytes &r = swap->record.bytes();
      Bytes out(b.begin(), b.begin() + 16);
      put32(out, 0, swap->type);
      out.resize(20);
      put32(out, 16, uint32_t(r.size()));
      out.insert(out.end(), r.begin(), r.end());
      for (uint32_t w : swap->words(words, at, at + bytes)) {
        out.resize(out.size() + 4);
        put32(out, out.size() - 4, w);
      }
      b = out;
    });
    if (bytes == 0) return;
    constexpr uint64_t kFar = 0x80000;  // past the chain's own coefficients
    l.memory.push_back({kCoeff + kFar, Bytes(64 * 32 * 4, 0)});
    for (net::TimeStep &t : l.groups[0].steps)
      for (net::Item &it : t.moves) {
        uint32_t type_of = 0;
        std::memcpy(&type_of, it.words.raw().data(), 4);
        if (type_of != LD_INPUT_NEURON) continue;
        t.moves.push_back({0, net::move(LD_COEFF, net::ld_coeff_rows(kFar, at + bytes, 64, 32, 0))});
        return;
      }
    ADD_FAILURE() << "no input load";
  };
}

// The layer's scratch right after the group's input slice of `slice_bytes`,
// in the bytes the compiler left free up to the next buffer.
std::function<void(Layout &)> scratch_after_input(uint32_t type, uint32_t slice_bytes) {
  return [type, slice_bytes](Layout &l) {
    uint32_t input = ~0u;
    for (net::TimeStep &t : l.groups[0].steps)
      for (net::Item &it : t.moves) {
        uint32_t type_of = 0;
        std::memcpy(&type_of, it.words.raw().data(), 4);
        if (type_of == LD_INPUT_NEURON) input = std::min(input, move_record<ld_input_neuron_rec_t>(it).local_addr);
      }
    ASSERT_NE(input, ~0u);
    edit_layer(l, type, [&](Bytes &b) { put32(b, b.size() - 4, input + slice_bytes); });
  };
}

TEST(NetMutation, WiderInputThanTheLaidOutSlicesIsRefusedBeforeTheGroup) {
  struct Row {
    const char *what;
    bool int8;
    Layer layer;
    uint32_t wide = 54;  // the columns the message gives
    // A concat's operand keeps its columns: the concat takes inputs of
    // different widths along c (its output was once the record's width).
    bool first_only = false;
    const char *said = "the layout does not hold these shapes";
    // The layout changed as a compiler could lay it out (computing the
    // same), before the valid and the wide runs.
    std::function<void(Layout &)> edit = nullptr;
    uint32_t cols = 27;  // the columns laid out
    // The edited layout computes what the laid-out one does (else its own
    // output is the one the valid runs give).
    bool same = true;
  };
  // The slices of 3 x 6 x 27 take 0x300 bytes of each lane; the layer's
  // coefficients follow its output slice. At 40 columns (0x400 bytes) the
  // wider output slice reaches into the first table only, short of every
  // other slice.
  constexpr uint32_t kReach = 40, kSlice = 0x300;
  const char *const kMeets = "meets coefficients";
  constexpr uint32_t kCols = 22, kItem22 = 0x280;
  const char *const kScratchMeets = "local scratch at";
  // Layers the fuzzer does not lay out, in the place of one it does whose
  // words they share: an 8-bit select of two constants, arithmetic shift,
  // bias add, broadcast binary of same shapes, batch normalisation and
  // scale, and normalize in float and 8 bits.
  using W = std::vector<uint32_t>;
  const auto same_words = [](const W &w, uint32_t, uint32_t) { return w; };
  const Swap select = {DYNAMIC_LAYER_SELECT, net::record<select_param_t>([](select_param_t &r) {
                         r.then_scalar = f32_word(1.0f), r.else_scalar = f32_word(-2.0f);
                         r.then_is_scalar = r.else_is_scalar = 1;
                       }),
                       same_words};
  // (input id, input, output id, output, scratch) as the constant binary's.
  const Swap shift = {DYNAMIC_LAYER_ARITH_SHIFT, net::record<arith_shift_param_t>([](arith_shift_param_t &r) {
                        r.shift_arg0 = 1, r.shift_arg1 = 2, r.shift_arg2 = 1;
                      }),
                      [](const W &w, uint32_t, uint32_t k) { return W{w[0], 0, w[2], w[1], k, w[3], w[4]}; }};
  const Swap biasadd = {DYNAMIC_LAYER_BIASADD, net::record<biasadd_param_t>([](biasadd_param_t &r) {
                          r.fix8b_w1 = 3, r.fix8b_w0 = 1, r.fix8b_opt[0] = 1, r.fix8b_opt[1] = 1;
                        }),
                        [](const W &w, uint32_t, uint32_t k) { return W{w[0], w[1], k, w[2], w[3], w[4]}; }};
  const Swap broadcast = {DYNAMIC_LAYER_BROADCAST_BINARY,
                          net::record<broadcast_binary_param_t>([](broadcast_binary_param_t &r) {
                            r.fix8b_opt[0] = r.fix8b_opt[1] = 1;
                            r.operand_type[0] = r.operand_type[1] = 1;
                          }),
                          same_words};
  // (ids, input, output, scratch) as the multiply-shift's; the tables at
  // the constants.
  const Swap batchnorm = {DYNAMIC_LAYER_BATCHNORM, net::record<batchnorm_param_t>([](batchnorm_param_t &r) {
                            r.fix8b_opt[0] = 1;
                          }),
                          [](const W &w, uint32_t s, uint32_t k) { return W{w[0], w[1], k, k, w[2], s, k}; }};
  const Swap scale = {DYNAMIC_LAYER_SCALE, net::record<scale_param_t>([](scale_param_t &r) {
                        r.shape_axis = 1, r.shape_axis_num = 4, r.fix8b_opt[0] = 1;
                      }),
                      [](const W &w, uint32_t s, uint32_t k) { return W{w[0], w[1], k, w[2], s, k}; }};
  const Swap normalize = {DYNAMIC_LAYER_NORMALIZE, net::record<normalize_param_t>([](normalize_param_t &r) {
                            r.channel_shared = 1, r.norm_arg0 = 1e-6f, r.norm_arg1 = 1.0f;
                            r.fix8b_opt[0] = r.fix8b_opt[1] = 1;
                          }),
                          same_words};
  // Float to signed 8-bit conversion, (ids, input, output, scratch) as the
  // activation's.
  const Swap to_int8 = {DYNAMIC_LAYER_DTYPE_CONVERT, net::record<dtype_convert_param_t>([](dtype_convert_param_t &r) {
                          r.from_type = 0, r.to_type = 2;
                        }),
                        [](const W &w, uint32_t, uint32_t) { return W{w[0] >> 16, w[1], w[0] & 0xffff, w[2], w[3]}; }};
  // 8-bit PReLU computing its negative side (slope 1, no shift).
  const Swap prelu8 = {DYNAMIC_LAYER_PRELU, net::record<prelu_param_t>([](prelu_param_t &r) {
                         r.shared_slope = f32_word(1.0f), r.channel_shared = 1, r.fix8b_opt[0] = 1;
                       }),
                       same_words};
  const auto coeff_neuron = [](const ld_coeff_rec_t &w) {
    return net::move(LD_COEFF_NEURON, net::record<ld_coeff_neuron_rec_t>([&](ld_coeff_neuron_rec_t &r) {
                       r.offset = w.offset, r.local_addr = w.local_addr;
                       r.C = w.C, r.W = w.W, r.H = 1, r.window_rows = 1;
                       r.once = 1, r.single_batch = 1, r.data_size = DSIZE_FP32;
                     }));
  };
  const auto winograd_blocks = [](const ld_coeff_rec_t &w) {
    return net::move(LD_COEFF_WINOGRAD, net::record<ld_coeff_winograd_rec_t>([&](ld_coeff_winograd_rec_t &r) {
                       r.offset = w.offset, r.local_addr = w.local_addr;
                       r.C = w.C, r.n = 1, r.groups = 1, r.h_w = 1u << 24 | w.W * 4u;
                       r.once = 1, r.winograd_coeff = 1, r.data_size = DSIZE_8;
                     }));
  };
  // Shape mode 0 takes (1, C, H x W, N): each channel's row of W in its lane
  // as mode 2 lays it.
  const auto mode_0 = [](const ld_coeff_rec_t &w) {
    ld_coeff_rec_t r = w;
    r.shape_mode = 0;
    return net::move(LD_COEFF, net::record_of(r));
  };
  const auto for_each_slice = [](const ld_coeff_rec_t &w) {
    ld_coeff_rec_t r = w;
    r.once = 0;
    return net::move(LD_COEFF, net::record_of(r));
  };
  const Row rows[] = {
      {"float convolution", false, layer_of(Op::Conv, {3, 1, 1, 1})},
      {"float pooling", false, layer_of(Op::Pool, {1})},
      {"8-bit convolution", true, layer_of(Op::Conv, {3, 1, 1, 0})},
      {"float deconvolution", false, layer_of(Op::Deconv, {3, 1, 1, 1})},
      {"8-bit deconvolution", true, layer_of(Op::Deconv, {3, 1, 1, 0})},
      {"float upsample", false, layer_of(Op::Upsample, {2})},
      {"8-bit upsample", true, layer_of(Op::Upsample, {2})},
      {"float strided slice along w", false, layer_of(Op::StrideSlice, {1, 1}, 3)},
      {"8-bit strided slice along w", true, layer_of(Op::StrideSlice, {1, 1}, 3)},
      {"float pad along w", false, layer_of(Op::Pad, {1, 2, 4}, 3)},
      {"8-bit pad along w", true, layer_of(Op::Pad, {1, 2, 4}, 3)},
      {"float tile along w", false, layer_of(Op::Tile, {2}, 3)},
      {"8-bit tile along c", true, layer_of(Op::Tile, {2}, 1)},
      {"float reduce along h", false, layer_of(Op::Reduce, {1}, 2), 100},
      {"float concat along c of inputs of other widths", false, layer_of(Op::Concat, {2}, 1), 54, true,
       "input 0 of the concat has 54 along axis 3, the output 27"},
      // The wider slice reaches a layer's constants only.
      {"float convolution into its weights", false, layer_of(Op::Conv, {3, 1, 1, 0}), kReach, false, kMeets},
      {"8-bit convolution into its weights", true, layer_of(Op::Conv, {3, 1, 1, 0}), kReach, false, kMeets},
      {"float convolution into its bias", false, layer_of(Op::Conv, {3, 1, 1, 1}), kReach, false, kMeets,
       second_table_first(DYNAMIC_LAYER_CONV)},
      {"8-bit convolution into its 16-bit bias", true, layer_of(Op::Conv, {3, 1, 1, 1}), kReach, false, kMeets,
       second_table_first(DYNAMIC_LAYER_CONV)},
      {"float deconvolution into its weights", false, layer_of(Op::Deconv, {3, 1, 1, 0}), kReach, false, kMeets},
      {"8-bit deconvolution into its weights", true, layer_of(Op::Deconv, {3, 1, 1, 0}), kReach, false, kMeets},
      {"float deconvolution into its bias", false, layer_of(Op::Deconv, {3, 1, 1, 1}), kReach, false, kMeets,
       second_table_first(DYNAMIC_LAYER_DECONV)},
      {"8-bit deconvolution into its 16-bit bias", true, layer_of(Op::Deconv, {3, 1, 1, 1}), kReach, false, kMeets,
       second_table_first(DYNAMIC_LAYER_DECONV)},
      {"float batchnorm into its means", false, layer_of(Op::Batchnorm, {}), kReach, false, kMeets},
      {"float batchnorm into its variances", false, layer_of(Op::Batchnorm, {}), kReach, false, kMeets,
       second_table_first(DYNAMIC_LAYER_BATCHNORM)},
      {"float scale into its scales", false, layer_of(Op::Scale, {1}), kReach, false, kMeets},
      {"float scale into its bias", false, layer_of(Op::Scale, {1}), kReach, false, kMeets,
       second_table_first(DYNAMIC_LAYER_SCALE)},
      // Its scratch out of the wider input slice's way.
      {"float PReLU into its slopes", false, layer_of(Op::Prelu, {1, 1}), kReach, false, kMeets,
       scratch_at_end(DYNAMIC_LAYER_PRELU)},
      {"float convolution into weights loaded for each slice", false, layer_of(Op::Conv, {3, 1, 1, 0}), kReach,
       false, kMeets, weights_load(for_each_slice)},
      {"float convolution into weights loaded in shape mode 0", false, layer_of(Op::Conv, {3, 1, 1, 0}), kReach,
       false, kMeets, weights_load(mode_0)},
      {"float convolution into weights of a coefficient-neuron load", false, layer_of(Op::Conv, {3, 1, 1, 0}),
       kReach, false, kMeets, weights_load(coeff_neuron)},
      {"8-bit convolution into weights of a Winograd-block load", true, layer_of(Op::Conv, {3, 1, 1, 0}), kReach,
       false, kMeets, weights_load(winograd_blocks)},
      {"the weights' load over the wider input slice", false, layer_of(Op::Conv, {3, 1, 1, 0}), kReach, false,
       "coefficients at", weights_after_input(kSlice)},
      // A kernel's scratch sized for the laid-out slice, followed by
      // constants: 22 columns laid out (0x280 bytes a float item or a word
      // of four 8-bit items, in buffers of 0x300), 27 given, so that only
      // the scratch grows past what was laid out. 16-bit intermediates take
      // two words of items.
      {"float tanh's work tensor", false, layer_of(Op::Active, {0}), 27, false, kScratchMeets,
       scratch_at_end(DYNAMIC_LAYER_ACTIVE, kItem22), kCols},
      {"float exponential's work tensor", false, layer_of(Op::Active, {3}), 27, false, kScratchMeets,
       scratch_at_end(DYNAMIC_LAYER_ACTIVE, kItem22), kCols},
      {"float ELU's two work tensors", false, layer_of(Op::Active, {4}), 27, false, kScratchMeets,
       scratch_at_end(DYNAMIC_LAYER_ACTIVE, 2 * kItem22), kCols},
      {"float sine's three work tensors", false, layer_of(Op::Active, {13}), 27, false, kScratchMeets,
       scratch_at_end(DYNAMIC_LAYER_ACTIVE, 3 * kItem22), kCols},
      {"float PReLU's negative parts, shared slope", false, layer_of(Op::Prelu, {1, 0}), 27, false, kScratchMeets,
       scratch_at_end(DYNAMIC_LAYER_PRELU, kItem22), kCols},
      {"float PReLU's negative parts, slope per channel", false, layer_of(Op::Prelu, {1, 1}), 27, false,
       kScratchMeets, scratch_at_end(DYNAMIC_LAYER_PRELU, kItem22), kCols},
      {"float LRN's squares and sums", false, layer_of(Op::Lrn, {3, 0}), 27, false, kScratchMeets,
       scratch_at_end(DYNAMIC_LAYER_LRN, 2 * kItem22), kCols},
      {"8-bit LRN's float item and its squares and sums", true, layer_of(Op::Lrn, {3, 1}), 27, false,
       kScratchMeets, scratch_at_end(DYNAMIC_LAYER_LRN, 3 * kItem22), kCols},
      {"8-bit constant binary's 16-bit input and result", true, layer_of(Op::ConstBinary, {0, 3, 0}), 27, false,
       kScratchMeets, scratch_at_end(DYNAMIC_LAYER_CONST_BINARY, 2 * 2 * kItem22), kCols},
      {"8-bit element-wise binary's 16-bit operands and result", true, layer_of(Op::EltwiseBinary, {0}), 27, false,
       kScratchMeets, scratch_at_end(DYNAMIC_LAYER_ELTWISE_BINARY, 3 * 2 * kItem22), kCols},
      {"8-bit weighted sum's 16-bit sum", true, layer_of(Op::Eltwise, {1, 1}), 27, false, kScratchMeets,
       scratch_at_end(DYNAMIC_LAYER_ELTWISE, 2 * kItem22), kCols},
      {"8-bit multiply-shift's 16-bit product", true, layer_of(Op::Mulshift, {3, 1, 1, 0}), 27, false,
       kScratchMeets, scratch_at_end(DYNAMIC_LAYER_MULSHIFT, 2 * kItem22), kCols},
      {"8-bit select's 16-bit result", true, layer_of(Op::ConstBinary, {0, 3, 0}), 27, false, kScratchMeets,
       scratch_at_end(DYNAMIC_LAYER_CONST_BINARY, 2 * kItem22, select), kCols, false},
      {"8-bit arithmetic shift's 16-bit input", true, layer_of(Op::ConstBinary, {0, 3, 0}), 27, false,
       kScratchMeets, scratch_at_end(DYNAMIC_LAYER_CONST_BINARY, 2 * kItem22, shift), kCols, false},
      {"8-bit bias add's 16-bit sum", true, layer_of(Op::ConstBinary, {0, 3, 0}), 27, false, kScratchMeets,
       scratch_at_end(DYNAMIC_LAYER_CONST_BINARY, 2 * kItem22, biasadd), kCols, false},
      {"8-bit broadcast binary's 16-bit operands and result", true, layer_of(Op::EltwiseBinary, {0}), 27, false,
       kScratchMeets, scratch_at_end(DYNAMIC_LAYER_ELTWISE_BINARY, 3 * 2 * kItem22, broadcast), kCols, false},
      {"8-bit batch normalisation's 16-bit result", true, layer_of(Op::Mulshift, {3, 1, 1, 0}), 27, false,
       kScratchMeets, scratch_at_end(DYNAMIC_LAYER_MULSHIFT, 2 * kItem22, batchnorm), kCols, false},
      {"8-bit scale's 16-bit result", true, layer_of(Op::Mulshift, {3, 1, 1, 0}), 27, false, kScratchMeets,
       scratch_at_end(DYNAMIC_LAYER_MULSHIFT, 2 * kItem22, scale), kCols, false},
      {"float normalize's sums of squares", false, layer_of(Op::Active, {0}), 27, false, kScratchMeets,
       scratch_at_end(DYNAMIC_LAYER_ACTIVE, kItem22, normalize), kCols, false},
      {"8-bit normalize's float item and sums", true, layer_of(Op::Mulshift, {3, 1, 1, 0}), 27, false,
       kScratchMeets, scratch_at_end(DYNAMIC_LAYER_MULSHIFT, 2 * kItem22, normalize), kCols, false},
      {"float to 8-bit conversion's two rounding tensors", false, layer_of(Op::Active, {0}), 27, false,
       kScratchMeets, scratch_at_end(DYNAMIC_LAYER_ACTIVE, 2 * kItem22, to_int8), kCols, false},
      {"8-bit PReLU's negative parts", true, layer_of(Op::Mulshift, {3, 1, 1, 0}), 27, false, kScratchMeets,
       scratch_at_end(DYNAMIC_LAYER_MULSHIFT, kItem22, prelu8), kCols, false},
      // The scratch in the input slice's spare bytes: the wider slice, read
      // by the layer, reaches it.
      {"8-bit constant binary's scratch under the wider input slice", true, layer_of(Op::ConstBinary, {0, 3, 0}),
       27, false, "local scratch at 0x280..0xe80 meets tensor",
       scratch_after_input(DYNAMIC_LAYER_CONST_BINARY, kItem22), kCols},
      {"float tanh's scratch under the wider input slice", false, layer_of(Op::Active, {0}), 27, false,
       "local scratch at 0x280..0x580 meets tensor", scratch_after_input(DYNAMIC_LAYER_ACTIVE, kItem22), kCols},
  };
  // The ARM image runs the first rows, the first into a layer's constants
  // and the first whose scratch meets constants.
  constexpr size_t kEmulatedRows = 2;
  const auto first_saying = [&](const char *said) {
    return size_t(std::find_if(std::begin(rows), std::end(rows), [&](const Row &r) { return r.said == said; }) - rows);
  };
  const size_t first_into_constants = first_saying(kMeets), first_into_scratch = first_saying(kScratchMeets);
  for_each_api_card({kApiCards[0], kApiCards[3]}, [&](host::Card &card, const CardConfig &cfg) {
    const bool arm = cfg.backend == Backend::Emulated;
    for (size_t k = 0; k < std::size(rows); k++) {
      if (arm && k >= kEmulatedRows && k != first_into_constants && k != first_into_scratch) continue;
      const Row &row = rows[k];
      SCOPED_TRACE(row.what);
      // After it, an element-wise layer of the common pattern.
      const Layer after = row.int8 ? layer_of(Op::ConstBinary, {0, 3, 0}) : layer_of(Op::Active, {8});
      const Chain c = chain_of(row.int8, Shape{4, 3, 6, row.cols}, {row.layer, after});
      Slicing s;
      s.n_slice = row.int8 ? 4 : 1;
      s.stages = 2;
      const Layout laid = lay_out(c, s);
      ASSERT_TRUE(AnswerOk(card, send_layout(card, laid)));
      Bytes want = card.read(kOut, size_t(c.layers.back().out.n) * c.layers.back().out.c * c.layers.back().out.h * c.layers.back().out.w * (row.int8 ? 1 : 4));
      // The row's layout computes what the fuzzer's does.
      Layout valid = laid;
      if (row.edit) {
        row.edit(valid);
        if (HasFatalFailure()) return;
        card.write(kOut, Bytes(want.size(), 0).data(), want.size());
        ASSERT_TRUE(AnswerOk(card, send_layout(card, valid)));
        if (row.same)
          ASSERT_EQ(card.read(kOut, want.size()), want) << "the row's layout computes otherwise";
        else
          want = card.read(kOut, want.size());
      }
      Layout header = valid;
      header.groups[0].stage_num = 0;
      size_t before = commands_of(card);
      ASSERT_TRUE(AnswerOk(card, send_layout(card, header), 1009u));
      const size_t outside = commands_of(card) - before;
      // The inputs wider than the columns laid out (a concat's operand as
      // wide as the chain's input, or its own columns more).
      Layout wide = valid;
      for (net::IoInput &in : wide.message.inputs) {
        if (row.first_only && &in != &wide.message.inputs[0]) continue;
        const uint32_t w = in.shape[3] + row.wide - row.cols;
        in.elem_num = in.elem_num / in.shape[3] * w;
        in.shape[3] = w;
        const Bytes data(4 * 4 * 3 * 6 * w, 0x3f);
        card.write(in.addr, data.data(), data.size());
        if (in.addr_4n != 0) card.write(in.addr_4n, data.data(), data.size());
      }
      const size_t mark = card.console_mark();
      before = commands_of(card);
      EXPECT_TRUE(AnswerOk(card, send_layout(card, wide), 1009u));
      EXPECT_NE(card.console_since(mark).find(row.said), std::string::npos) << card.console_since(mark);
      EXPECT_EQ(commands_of(card) - before, outside) << "commands of the refused group ran";
      EXPECT_EQ(card.read(kOut, want.size()), want) << "the refused run wrote its output";
      ASSERT_TRUE(AnswerOk(card, send_layout(card, valid)));
      EXPECT_EQ(card.read(kOut, want.size()), want);
    }
  });
}

}  // namespace
}  // namespace zv::test
