// Seeded random local groups (tests/support/net_fuzz.h) run on the card one
// slice at a time, over several batch slices and over several row slices:
// the outputs and the returned shapes must agree, and a layer that cannot
// run over the slices (or in any local group) must answer 1009 there. Each
// run lays out the group's local memory roomily or as tightly as the
// regions' lifetimes allow, and a third of the chains run once more with one
// region moved onto another live at the same time, which must be refused
// before the group's first command. A fourth run once more in a drawn
// order of their items over one to three stages (a later slice's write of a
// tensor before or after this slice's read of it; a move in the step of its
// reader or producer): the fuzzer's model of the schedule says whether it
// must answer 0 and agree or be refused. A share of the runs goes once more
// under profiling, which must answer alike (served or refused) with the same
// bytes. Every disagreement is printed with the chain's seed and layers,
// which reproduce it.
//
// The rewired layouts change where the commands read and write, or leave a
// load one channel short in a lane row of the lanes its tensor fills (chains
// of 64 to 257 channels draw every row of up to five): each must be refused
// before the group's first command with nothing written, or answer 0 with
// the values of the run unchanged (or of the run its narrowed records
// describe).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "api_checks.h"
#include "net_fuzz.h"
#include "net_stale.h"

namespace zv::test {
namespace {

// Groups per card: natively on each deferred seed, fewer on the ARM image.
constexpr uint64_t kNativeGroups = 300, kEmulatedGroups = 20;
// One chain in this many runs each of its layouts under the stale-bytes
// oracle too (net_stale.h: on a fresh card and on one an earlier message
// filled with a pattern); ZV_FUZZ_STALE=<n> sets the share (1: every chain).
constexpr uint64_t kStaleShare = 100;

// ZV_FUZZ_CHAIN=<seed> runs that one chain on every card (to replay a
// disagreement); ZV_FUZZ_SEED=<seed> moves the first chain seed and
// ZV_FUZZ_GROUPS=<count> sets the chains of each native card (to widen a
// campaign).
std::optional<uint64_t> env_seed(const char *name) {
  const char *s = std::getenv(name);
  if (!s) return std::nullopt;
  return std::strtoull(s, nullptr, 0);
}

TEST(LocalGroupFuzz, SlicingsAgree) {
  size_t disagreements = 0, chains = 0, batch_runs = 0, row_runs = 0, refusals = 0, pack0 = 0, one_item = 0;
  size_t span_runs = 0, span_below_zero = 0, w_concats = 0, tails = 0, int8_tails = 0, part_c_reorgs = 0;
  size_t deconvs = 0, deconv_rows = 0, index_selects = 0, more_indices = 0, one_n_tails = 0, shape_after_one_n = 0;
  // Tail layers under a header of another data size than their input's, by
  // layer, header and input type, and what they must answer.
  std::map<std::string, size_t> retypes;
  // Global layers before the local group, by layer and data type.
  std::map<std::string, size_t> heads;
  // The local kernels' options drawn: kernel -> option -> value -> layers.
  std::map<std::string, std::map<std::string, std::map<std::string, size_t>>> drawn;
  // The runs each card keeps for the stale-bytes oracle, run once its card
  // is gone.
  std::vector<std::pair<CardConfig, std::vector<netfuzz::StaleRun>>> stale;
  for_each_api_card([&](host::Card &card, const CardConfig &cfg) {
    uint64_t groups = cfg.backend == Backend::Native ? env_seed("ZV_FUZZ_GROUPS").value_or(kNativeGroups) : kEmulatedGroups;
    // Each card runs its own chains, so the four cards cover more of them.
    uint64_t base = env_seed("ZV_FUZZ_SEED").value_or(1000) + 1000 * uint64_t(cfg.seed);
    if (const std::optional<uint64_t> one = env_seed("ZV_FUZZ_CHAIN")) base = *one, groups = 1;
    const uint64_t stale_share = std::max<uint64_t>(1, env_seed("ZV_FUZZ_STALE").value_or(kStaleShare));
    stale.push_back({cfg, {}});
    for (uint64_t i = 0; i < groups; i++) {
      const netfuzz::Chain c = netfuzz::draw(base + i);
      const netfuzz::Slicings sl = netfuzz::slicings_of(c);
      chains++, batch_runs += sl.batch.has_value(), row_runs += sl.rows.has_value();
      refusals += c.refused + (!c.refused && sl.rows && c.rows_refused);
      pack0 += c.pack0;
      if (sl.span) span_runs++, span_below_zero += netfuzz::slice_h_eff(c, *sl.span) < 0;
      w_concats += sl.rows && std::any_of(c.layers.begin(), c.layers.end(), [](const netfuzz::Layer &l) {
                     return l.op == netfuzz::Op::Concat && l.axis == 3;
                   });
      tails += !c.tail.empty(), int8_tails += c.int8 && !c.tail.empty();
      for (const netfuzz::Global &g : c.head) heads[std::string(c.int8 ? "8-bit " : "float ") + netfuzz::gop_name(g.op)]++;
      const bool deconv = std::any_of(c.layers.begin(), c.layers.end(),
                                      [](const netfuzz::Layer &l) { return l.op == netfuzz::Op::Deconv; });
      deconvs += deconv, deconv_rows += deconv && sl.rows;
      part_c_reorgs += std::any_of(c.tail.begin(), c.tail.end(),
                                   [](const netfuzz::Global &g) { return g.op == netfuzz::GOp::Reorg && g.in.c % 4; });
      for (size_t j = 0; j < c.tail.size(); j++) {
        const netfuzz::Global &g = c.tail[j];
        if (g.op == netfuzz::GOp::IndexSelect) {
          const uint32_t e[4] = {g.in.n, g.in.c, g.in.h, g.in.w};
          index_selects++, more_indices += g.index.size() > e[g.p[0]];
        }
        if (g.one_n) one_n_tails++, shape_after_one_n += j + 1 < c.tail.size() && c.tail[j + 1].op == netfuzz::GOp::Reshape;
        if (g.header >= 0)
          retypes[std::string(netfuzz::gop_name(g.op)) + " header " + std::to_string(g.header) + " over " +
                  (c.int8 ? "8-bit" : "float") + (netfuzz::tail_header_refused(c, g) ? " refused" : " right")]++;
      }
      one_item += c.pack0 && !c.refused && (c.in.n == 1 || (sl.batch && c.in.n % sl.batch->n_slice == 1));
      for (const netfuzz::Layer &l : c.layers)
        for (const netfuzz::DrawnOption &o : netfuzz::options_of(l, c.int8)) drawn[o.kernel][o.option][o.value]++;
      for (const std::string &d : netfuzz::check(card, c, i % stale_share == 0 ? &stale.back().second : nullptr)) {
        ADD_FAILURE() << d;
        disagreements++;
      }
      if (!no_findings(card.chip())) {
        ADD_FAILURE() << "checker findings after " << netfuzz::describe(c);
        return;
      }
    }
  });
  for (const auto &[cfg, runs] : stale) {
    netfuzz::StaleCards k;
    k.backend = cfg.backend;
    k.engines.seed = cfg.seed;
    SCOPED_TRACE(card_config_name(cfg));
    for (const std::string &d : netfuzz::stale_findings(k, runs)) {
      ADD_FAILURE() << d;
      disagreements++;
    }
  }
  std::printf("%zu chains: %zu run in batch slices, %zu in row slices, %zu of those runs expected to answer 1009; "
              "%zu 8-bit with pack_flag 0, %zu of them reading a slot of one item; %zu in one row slice spanning the "
              "padded input, %zu of them with a negative height bound; %zu concatenating along w under row slices; %zu "
              "with global groups after the local group, %zu of them 8-bit, %zu reorganising c not a multiple of 4; "
              "%zu with a deconvolution before a padded window, %zu of them in row slices; %zu global index "
              "selects, %zu of them of more indices than the extent; %zu 8-bit global reorgs or depth to space "
              "storing 1N, %zu of them with a reshape after them\n",
              chains, batch_runs, row_runs, refusals, pack0, one_item, span_runs, span_below_zero, w_concats, tails,
              int8_tails, part_c_reorgs, deconvs, deconv_rows, index_selects, more_indices, one_n_tails,
              shape_after_one_n);
  std::string retyped;
  for (const auto &[what, n] : retypes) retyped += "; " + what + " " + std::to_string(n);
  std::printf("tail layers under a header of another data size%s\n", retyped.c_str());
  std::string before;
  for (const auto &[what, n] : heads) before += "; " + what + " " + std::to_string(n);
  std::printf("global layers before the local group%s\n", before.c_str());
  const netfuzz::LayoutCounts &k = netfuzz::layout_counts();
  std::string items;
  for (const auto &[item, n] : k.overlaps_by_item) items += " " + item + " " + std::to_string(n);
  std::printf("local layouts: %zu tight, %zu over several steps, %zu with coefficients per slice; reused: %zu in place, "
              "%zu a slice over one read earlier in its step, %zu scratch over a dead slice, %zu a per-slice "
              "coefficient's room; %zu overlaps of live regions (by item:%s): %zu refused, %zu answered 0 and right, "
              "%zu answered 0 and wrong\n",
              k.tight, k.spread, k.per_slice, k.in_place, k.same_step, k.scratch_over_dead, k.per_slice_reused,
              k.overlaps, items.c_str(), k.refused, k.right_anyway, k.wrong);
  std::string pairs, kinds;
  for (const auto &[pair, n] : k.in_place_by_pair) pairs += "; " + pair + " " + std::to_string(n);
  for (const auto &[kind, n] : k.orders_by_kind) kinds += "; " + kind + " " + std::to_string(n);
  for (const auto &[kernel, options] : drawn) {
    std::string line;
    for (const auto &[option, values] : options) {
      line += "; " + option + ":";
      for (const auto &[value, n] : values) line += " " + value + " " + std::to_string(n) + ",";
      line.pop_back();
    }
    std::printf("drawn %s%s\n", kernel.c_str(), line.c_str());
  }
  std::printf("in place by kernel pair%s\n%zu drawn orders: %zu sound and right, %zu faulty and refused, %zu "
              "disagreeing with the model%s\n",
              pairs.c_str(), k.orders, k.sound_right, k.faulty_refused, k.order_failures, kinds.c_str());
  const netfuzz::ProfiledCounts &p = netfuzz::profiled_counts();
  std::printf("under profiling once more: %zu served runs, %zu refused, %zu answering otherwise than without it\n",
              p.served, p.refused, p.differing);
  const netfuzz::StaleCounts &st = netfuzz::stale_counts();
  std::printf("on a fresh card and one filled with a pattern: %zu served runs, %zu refused, %zu answering otherwise\n",
              st.served, st.refused, st.differing);
  EXPECT_EQ(disagreements, 0u);
  // The default seeds run served and refused networks under profiling.
  if (!env_seed("ZV_FUZZ_CHAIN") && !env_seed("ZV_FUZZ_GROUPS")) {
    EXPECT_GE(p.served, 20u);
    EXPECT_GE(p.refused, 20u);
  }
}

TEST(LocalGroupFuzz, TightLayoutsReuseWhatLifetimesAllow) {
  // The layouts alone (no card): every tight layout holds to the regions'
  // lifetimes (lay_out throws where two live regions would overlap), and the
  // reuses and overlaps the suite counts on each appear among drawn chains.
  using namespace netfuzz;
  std::map<std::string, size_t> reuses, overlaps;
  size_t tight = 0, smaller = 0;
  for (uint64_t seed = 1; seed <= 150; seed++) {
    const Chain c = draw(seed);
    const Slicings sl = slicings_of(c);
    std::vector<Slicing> all = {sl.one};
    for (const std::optional<Slicing> &s : {sl.batch, sl.rows, sl.span})
      if (s) all.push_back(*s);
    for (size_t k = 0; k < all.size(); k++) {
      LocalPlan plan = plan_of(seed * 7 + k, c, all[k]);
      plan.tight = true;
      try {
        const PlannedLayout roomy = lay_out(c, all[k], LocalPlan{}), t = lay_out(c, all[k], plan);
        tight++, smaller += t.layout.local_bytes < roomy.layout.local_bytes;
        for (const std::string &u : t.reuses) reuses[u]++;
        plan.overlap = true;
        const PlannedLayout o = lay_out(c, all[k], plan);
        if (!o.overlap.empty()) overlaps[o.overlap.substr(0, 2)]++;
      } catch (const std::length_error &) {
        // A chain too large for a lane: the suite does not run it.
      }
    }
  }
  for (const char *item : {"2a", "2b", "2c", "2e", "in-place", "output over input", "output over operand",
                           "scratch over input"})
    EXPECT_GT(reuses[item], 0u) << item;
  for (const char *item : {"1a", "1b", "1c"}) EXPECT_GT(overlaps[item], 0u) << item;
  EXPECT_GT(smaller, tight * 9 / 10);
  // Three element-wise layers over one slice of 8 channels of 4 x 4 (0x80
  // bytes a lane): two offsets serve them all, where the roomy layout gives
  // each slice and the shared scratch room of their own.
  auto add = [](int32_t k) {
    Layer l;
    l.op = Op::ConstBinary;
    l.p[1] = k;
    return l;
  };
  const Chain adds = chain_of(false, {1, 8, 4, 4}, {add(1), add(2), add(3)});
  LocalPlan plan;
  plan.tight = true;
  EXPECT_LE(lay_out(adds, slicings_of(adds).one, plan).layout.local_bytes, 0x200u);
  EXPECT_GE(lay_out(adds, slicings_of(adds).one, LocalPlan{}).layout.local_bytes, 0x8000u);
}

TEST(LocalGroupFuzz, DrawnOrdersAreJudgedByTheScheduleAlone) {
  // The model alone (no card): the drawn orders of the first chains cover
  // every kind, sound and faulty, and the model's verdict on the kinds whose
  // verdict the schedule settles is that verdict: a move beside its reader or
  // producer races it; a producer before the later stage's reader of the
  // slice before, in one step or a step earlier, writes over the unread
  // value; the reader first, alone, is sound.
  using namespace netfuzz;
  std::map<std::string, size_t> kinds;
  size_t sound = 0, faulty = 0;
  const char *const every[] = {"producer before its later-stage reader in one step",
                               "later-stage reader before the producer in one step",
                               "producer a step before its later-stage reader",
                               "producer a step after its later-stage reader", "load in its reader's step",
                               "store in its producer's step", "coefficient load in its reader's step",
                               "load a stage early", "store a stage late"};
  const auto drawn = [&](const char *k) {
    size_t n = 0;
    for (const auto &[kind, count] : kinds) n += kind.find(k) == 0 ? count : 0;
    return n;
  };
  // The first 200 chains, and on until every kind was drawn (a store a
  // stage late needs a side store of an earlier stage's layer, drawn in a
  // few chains of a thousand).
  const auto all_drawn = [&] { return std::all_of(std::begin(every), std::end(every), drawn); };
  for (uint64_t seed = 1; seed <= 200 || (seed <= 5000 && !all_drawn()); seed++) {
    const Chain c = draw(seed);
    const Slicings sl = slicings_of(c);
    if (!sl.batch) continue;
    Slicing s = *sl.batch;
    s.stages = 2 + uint32_t(seed % 2);
    LocalPlan plan;
    plan.order = true, plan.seed = seed;
    PlannedLayout l;
    try {
      l = lay_out(c, s, plan);
    } catch (const std::length_error &) {
      continue;
    }
    (l.fault.empty() ? sound : faulty)++;
    for (const std::string &k : l.order_kinds) kinds[k.substr(0, k.find(','))]++;
    std::string moved;
    for (const std::string &k : l.order_kinds) moved += "; " + k;
    SCOPED_TRACE(describe(c) + ", " + describe(s) + ", " + describe(plan) + moved + ": " + (l.fault.empty() ? "sound" : l.fault));
    const auto has = [&](const char *k) {
      return std::any_of(l.order_kinds.begin(), l.order_kinds.end(),
                         [&](const std::string &x) { return x.find(k) != std::string::npos; });
    };
    if (has("in its reader's step") || has("in its producer's step") || has("producer before its later-stage reader") ||
        has("producer a step before")) {
      EXPECT_FALSE(l.fault.empty());
    }
    if (l.order_kinds.size() == 1 && has("later-stage reader before the producer in one step") && !has("two stages")) {
      EXPECT_TRUE(l.fault.empty());
    }
  }
  EXPECT_GT(sound, 10u);
  EXPECT_GT(faulty, 10u);
  for (const char *k : every) EXPECT_GT(drawn(k), 0u) << k;
}

// The rewired layouts of net_fuzz.h on one card: each refused before the
// group's first command with nothing written, or answering 0 with the
// values the model gives; every card answers each as the first did (the
// ARM image the first of them). Returns the findings; counts each kind's
// answers in `by_kind` (kind -> answers of 0 and of 1009).
struct RewiredTally {
  std::map<std::string, std::pair<size_t, size_t>> by_kind;
  // Loads left a channel short, by kind and the lane row of the channel
  // left out ("row 1 of 3").
  std::map<std::string, std::map<std::string, size_t>> by_row;
  std::vector<int64_t> first;  // the first card's answers, case by case
  size_t findings = 0;
  size_t profiled = 0, profiled_refused = 0;  // runs once more under profiling
  void add(const std::string &kind, int64_t result) {
    auto &k = by_kind[kind];
    (result == 0 ? k.first : k.second) += result == 0 || result == 1009;
  }
  void add(const netfuzz::Rewired &w, int64_t result) {
    add(w.kind, result);
    if (w.row >= 0) by_row[w.kind][row_of(w.row, w.rows)]++;
  }
  static std::string row_of(int row, uint32_t rows) {
    return "row " + std::to_string(row) + " of " + std::to_string(rows);
  }
  size_t drawn(const std::string &kind) const {
    const auto k = by_kind.find(kind);
    return k == by_kind.end() ? 0 : k->second.first + k->second.second;
  }
  size_t drawn(const std::string &kind, int row, uint32_t rows) const {
    const auto k = by_row.find(kind);
    if (k == by_row.end()) return 0;
    const auto r = k->second.find(row_of(row, rows));
    return r == k->second.end() ? 0 : r->second;
  }
  // Checks one card's answers against the first card's.
  void agree(const std::vector<int64_t> &answers, const std::vector<std::string> &names) {
    if (first.empty()) {
      first = answers;
      return;
    }
    for (size_t i = 0; i < answers.size() && i < first.size(); i++)
      if (answers[i] != first[i]) {
        ADD_FAILURE() << names[i] << ": answered " << answers[i] << " where the first card answered " << first[i];
        findings++;
      }
  }
  void print(const char *what) const {
    std::printf("%s:", what);
    for (const auto &[kind, n] : by_kind)
      std::printf(" %s %zu answered 0, %zu refused;", kind.c_str(), n.first, n.second);
    std::printf("\n");
    for (const auto &[kind, rows] : by_row) {
      std::printf("%s, %s by the lane row of the channel left out:", what, kind.c_str());
      for (const auto &[row, n] : rows) std::printf(" %s %zu;", row.c_str(), n);
      std::printf("\n");
    }
    if (profiled) std::printf("%s: %zu run once more under profiling, %zu of them refused\n", what, profiled, profiled_refused);
  }
  // The rewired run `got` of `w` once more under profiling, where `k` (a
  // count of the card's cases) falls on the share: the same answer and bytes.
  void profile(host::Card &card, const netfuzz::Chain &c, const netfuzz::Rewired &w, const netfuzz::RewiredRun &got,
               size_t k) {
    if (got.result < 0 || k % kProfiledShare != 0) return;
    profiled++, profiled_refused += got.result == 1009;
    const std::string d = netfuzz::profiled_differs(card, c, w.layout, netfuzz::kRewiredFill, got.outcome);
    if (d.empty()) return;
    ADD_FAILURE() << "[" << w.kind << "] " << netfuzz::describe(c) << ": " << w.what << ": under profiling: " << d;
    findings++;
  }
  // One case in this many runs once more under profiling.
  static constexpr size_t kProfiledShare = 12;
};

// Chains of the fuzzer whose roomy run computes, from `first` on: the
// chain, one of its slicings (drawn from the seed) and the run.
template <class Body, class Chains = netfuzz::Chain (*)(uint64_t)>
void for_each_computing_chain(host::Card &card, uint64_t first, size_t chains, Body &&body,
                              Chains &&chain_of = netfuzz::draw) {
  for (uint64_t seed = first; chains > 0; seed++) {
    netfuzz::Chain c = chain_of(seed);
    if (c.refused || !c.tail.empty()) continue;
    c.head.clear();  // the chain's local group alone, as these cases rewire it
    // (Not the chains of thousands of channels: each run of them costs
    // tenfold; the slicings suite lays them out tightly.)
    if (c.in.c > 4032) continue;
    const netfuzz::Slicings sl = netfuzz::slicings_of(c);
    const netfuzz::Slicing s = sl.batch && seed % 2 ? *sl.batch : sl.one;
    netfuzz::Layout l;
    try {
      l = netfuzz::lay_out(c, s);
    } catch (const std::length_error &) {
      continue;
    }
    const netfuzz::Outcome good = netfuzz::run_laid_out(card, c, l, 0x11, nullptr);
    if (!good.answered || good.result != 0) continue;  // the slicings suite's to judge
    chains--;
    body(c, s, l, good);
  }
}

// Cases per native card (the ARM image runs the first few); ZV_REWIRE_CHAINS
// sets the chains of each native card, ZV_REWIRE_SEED the first chain seed.
constexpr size_t kRewiredChains = 200, kRewiredPerChain = 4, kEmulatedRewiredChains = 6;
// Chains of many lanes rows per native card, and on the ARM image.
constexpr size_t kLaneRowChains = 16, kEmulatedLaneRowChains = 3;

// The kinds of rewired words whose smallest cases ReducedRewiredFaults
// holds: a reader's word moved onto another tensor or constants, a
// coefficient load one channel short, a load listing one channel fewer.
const std::set<std::string> kReducedKinds = {"reader moved onto another region", "coefficient channels",
                                             "load channels fewer"};

// The kinds of loads left a channel short (netfuzz::shorten).
const char *const kShortKinds[] = {"coefficient load split by lane row", "coefficient channels short in a lane row",
                                   "coefficient channels", "load channels fewer"};

// The rewired layouts `cases_of(chain, slicing)` gives for the chains from
// `chain_of(seed)` whose roomy run computes, on the eager card and each API
// card, tallied as `what`; a case in kProfiledShare once more under
// profiling.
template <class Cases, class Chains>
RewiredTally run_rewired_chains(const char *what, Cases &&cases_of, size_t native_chains, size_t emulated_chains,
                                Chains &&chain_of) {
  RewiredTally tally;
  for_eager_and_api_cards([&](host::Card &card) {
    const size_t chains = card.emulator() ? emulated_chains : native_chains;
    std::vector<int64_t> answers;
    std::vector<std::string> names;
    size_t cases = 0;
    for_each_computing_chain(card, env_seed("ZV_REWIRE_SEED").value_or(1), chains,
                             [&](const netfuzz::Chain &c, const netfuzz::Slicing &s, const netfuzz::Layout &l,
                                 const netfuzz::Outcome &good) {
      const size_t outside = netfuzz::commands_outside(card, c, l);
      for (const netfuzz::Rewired &w : cases_of(c, s)) {
        const netfuzz::RewiredRun got = netfuzz::run_rewired(card, c, good, w, outside);
        for (const std::string &f : got.findings)
          ADD_FAILURE() << "[" << w.kind << "] " << f << " (" << netfuzz::describe(s) << ")";
        tally.findings += got.findings.size();
        tally.add(w, got.result);
        tally.profile(card, c, w, got, cases++);
        answers.push_back(got.result);
        names.push_back(netfuzz::describe(c) + ": " + w.what);
      }
    }, chain_of);
    tally.agree(answers, names);
  });
  tally.print(what);
  EXPECT_EQ(tally.findings, 0u);
  return tally;
}
template <class Cases>
RewiredTally run_rewired_chains(const char *what, Cases &&cases_of) {
  return run_rewired_chains(what, std::forward<Cases>(cases_of),
                            env_seed("ZV_REWIRE_CHAINS").value_or(kRewiredChains), kEmulatedRewiredChains,
                            netfuzz::draw);
}

TEST(LocalGroupFuzz, RewiredWordsAreRefusedOrRight) {
  // Four rewired words a chain, and in every other chain a load left a
  // channel short (or a coefficient load split by lane row).
  const RewiredTally tally = run_rewired_chains("rewired words", [](const netfuzz::Chain &c, const netfuzz::Slicing &s) {
    std::vector<netfuzz::Rewired> out;
    for (uint64_t k = 0; k < kRewiredPerChain; k++)
      if (std::optional<netfuzz::Rewired> w = netfuzz::rewire(c, s, c.seed * 100 + k)) {
        w->what += " (rewire seed " + std::to_string(c.seed * 100 + k) + ")";
        out.push_back(std::move(*w));
      }
    if (c.seed % 2 == 0)
      if (std::optional<netfuzz::Rewired> w = netfuzz::shorten(c, s, c.seed * 100 + 50)) {
        w->what += " (shorten seed " + std::to_string(c.seed * 100 + 50) + ")";
        out.push_back(std::move(*w));
      }
    return out;
  });
  if (env_seed("ZV_REWIRE_CHAINS") || env_seed("ZV_REWIRE_SEED")) return;
  // The default seeds draw loads left short in both lane rows of the few
  // tensors of more than 64 channels (LoadsShortInEveryLaneRow... draws
  // every row of up to five), and a coefficient load split by lane row.
  for (const char *kind : {"coefficient channels", "load channels fewer"}) EXPECT_GE(tally.drawn(kind), 100u) << kind;
  EXPECT_GE(tally.drawn("coefficient channels short in a lane row"), 4u);
  EXPECT_GE(tally.drawn("coefficient channels", 1, 2), 10u);
  EXPECT_GE(tally.drawn("load channels fewer", 1, 2), 10u);
  EXPECT_GE(tally.profiled, 50u);
}

// Chains of 64 to 257 channels (netfuzz::draw_lane_rows), each with every
// kind of short load once, the split coefficient load short in each of its
// lane rows in turn: refused before the group's first command with nothing
// written, or right. The default seeds leave a channel out in every lane row
// of tensors of two to five rows.
TEST(LocalGroupFuzz, LoadsShortInEveryLaneRowAreRefusedOrRight) {
  const RewiredTally tally = run_rewired_chains(
      "loads short in a lane row",
      [](const netfuzz::Chain &c, const netfuzz::Slicing &s) {
        std::vector<netfuzz::Rewired> out = netfuzz::shortened(c, s);
        for (netfuzz::Rewired &w : out) w.what += " (lane-row chain " + std::to_string(c.seed) + ")";
        return out;
      },
      env_seed("ZV_REWIRE_CHAINS").value_or(kLaneRowChains), kEmulatedLaneRowChains, netfuzz::draw_lane_rows);
  if (env_seed("ZV_REWIRE_CHAINS") || env_seed("ZV_REWIRE_SEED")) return;
  for (const char *kind : kShortKinds) EXPECT_GE(tally.drawn(kind), 10u) << kind;
  for (uint32_t rows = 2; rows <= 5; rows++)
    for (int row = 0; row < int(rows); row++)
      EXPECT_GE(tally.drawn("coefficient channels short in a lane row", row, rows), 1u) << "row " << row << " of " << rows;
  for (uint32_t rows = 2; rows <= 5; rows++) {
    EXPECT_GE(tally.drawn("load channels fewer", int(rows) - 1, rows), 1u) << "rows " << rows;
    EXPECT_GE(tally.drawn("coefficient channels", int(rows) - 1, rows), 1u) << "rows " << rows;
  }
  EXPECT_GE(tally.profiled, 5u);
}

// The smallest cases of the kinds above: for each, the first rewire seed of
// that kind on a float batch normalisation of one item (2 channels of 2 x 4)
// and of two items of 65 channels (a load of 64 lies in one row of lanes) and
// of 66 (coefficients of 65 leave one lane of their last row unlaid), an
// 8-bit constant add of four, a float strided slice of every other column of
// four items, an 8-bit sum of seven items with a loaded operand in slices of
// four over three stages; each is refused before the group's first command
// or right.
TEST(LocalGroupFuzz, ReducedRewiredFaults) {
  using namespace netfuzz;
  const Layer slice = layer_of(Op::StrideSlice, {1, 2}, 3);  // every other column from 1
  const Chain bn = chain_of(false, {1, 2, 2, 4}, {layer_of(Op::Batchnorm, {})}),
              wide = chain_of(false, {2, 65, 1, 4}, {layer_of(Op::Batchnorm, {})}),
              wider = chain_of(false, {2, 66, 1, 4}, {layer_of(Op::Batchnorm, {})}),
              add = chain_of(true, {4, 2, 2, 4}, {layer_of(Op::ConstBinary, {0, 0, 0})}),
              columns = chain_of(false, {4, 2, 2, 6}, {slice}),
              sum = chain_of(true, {7, 2, 1, 2}, {layer_of(Op::EltwiseBinary, {2})});
  // A convolution of 33 groups of two channels, a command a group: the
  // regions its commands write are all followed, so that the last group's
  // read of a coefficient channel a load left out is seen.
  Layer grouped = layer_of(Op::Conv, {33, 1, 1, 2});
  grouped.o.groups = 33;
  const Chain many_groups = chain_of(false, {2, 66, 2, 3}, {grouped});
  Slicing fours;
  fours.n_slice = 4, fours.stages = 3;
  const std::pair<Chain, Slicing> cases[] = {
      {bn, slicings_of(bn).one}, {wide, slicings_of(wide).one}, {wider, slicings_of(wider).one},
      {add, slicings_of(add).one},
      {columns, slicings_of(columns).one}, {sum, fours},
      {many_groups, slicings_of(many_groups).one}};
  for_each_api_card({kApiCards[0]}, [&](host::Card &card) {
    for (const auto &[c, s] : cases) {
      const Layout l = lay_out(c, s);
      const Outcome good = run_laid_out(card, c, l, 0x11, nullptr);
      ASSERT_TRUE(good.answered && good.result == 0);
      const size_t outside = commands_outside(card, c, l);
      std::set<std::string> seen;
      for (uint64_t seed = 0; seed < 400; seed++) {
        const std::optional<Rewired> w = rewire(c, s, seed);
        if (!w || !kReducedKinds.count(w->kind) || !seen.insert(w->kind).second) continue;
        SCOPED_TRACE(w->kind + ", rewire seed " + std::to_string(seed));
        for (const std::string &f : run_rewired(card, c, good, *w, outside).findings) ADD_FAILURE() << f;
      }
    }
  });
}

// The smallest cases of the loads left a channel short: float batch
// normalisations and 8-bit bias adds of 65 and 129 channels (their tables in
// two and three lane rows), float and 8-bit depthwise convolutions of 65 and
// 129 channels (a lane row of weights a channel), convolutions that read 65
// and 129 input channels by their own records, and concats along c whose
// operand lies in lanes 60 to 63 (its last channel a row's last lane) or 59
// to 66 (its last in row 1). Each coefficient load is split by lane row
// whole and with each row short in turn (row 0 and the last among them),
// each load is left one channel short (its last, in its last row); each
// refused before the group's first command with nothing written, or right
// (a split load whole, a batch normalisation taking the channels its
// input's load lists).
TEST(LocalGroupFuzz, ReducedLoadsShortInALaneRow) {
  using namespace netfuzz;
  const auto depthwise = [](int32_t c) {
    Layer l = layer_of(Op::Conv, {c, 1, 1, 1});
    l.o.groups = uint32_t(c);
    return l;
  };
  const Layer bias8 = layer_of(Op::BiasAdd, {1, 0, 1, 1});  // multiplier 1, no shift, signed input and bias
  // What a case must draw: a kind, and the lane row of the channel left out.
  const auto at = [](const char *kind, int row, uint32_t rows) {
    return std::string(kind) + " " + RewiredTally::row_of(row, rows);
  };
  const char *const kSplit = "coefficient load split by lane row", *const kRow = "coefficient channels short in a lane row",
                    *const kLast = "coefficient channels", *const kFewer = "load channels fewer";
  // A coefficient load of `rows` lane rows split and short in each, short
  // by its last channel; its chain's input load short by its last.
  const auto coefficients = [&](uint32_t rows) {
    std::vector<std::string> want = {kSplit, at(kLast, int(rows) - 1, rows), at(kFewer, int(rows) - 1, rows)};
    for (uint32_t r = 0; r < rows; r++) want.push_back(at(kRow, int(r), rows));
    return want;
  };
  struct Case {
    const char *what;
    Chain chain;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"float batch normalisation of 65 channels", chain_of(false, {2, 65, 1, 4}, {layer_of(Op::Batchnorm, {})}),
       coefficients(2)},
      {"float batch normalisation of 129 channels", chain_of(false, {1, 129, 2, 2}, {layer_of(Op::Batchnorm, {})}),
       coefficients(3)},
      {"8-bit bias add of 65 channels", chain_of(true, {4, 65, 1, 3}, {bias8}), coefficients(2)},
      {"8-bit bias add of 129 channels", chain_of(true, {4, 129, 2, 1}, {bias8}), coefficients(3)},
      {"float depthwise 3x3 convolution of 65 channels", chain_of(false, {2, 65, 3, 3}, {depthwise(65)}),
       coefficients(2)},
      {"8-bit depthwise 3x3 convolution of 129 channels", chain_of(true, {4, 129, 2, 3}, {depthwise(129)}),
       coefficients(3)},
      {"float 3x3 convolution of 65 channels to 3", chain_of(false, {2, 65, 2, 2}, {layer_of(Op::Conv, {3, 1, 1, 2})}),
       {at(kFewer, 1, 2)}},
      {"8-bit 3x3 convolution of 129 channels to 5", chain_of(true, {4, 129, 2, 2}, {layer_of(Op::Conv, {5, 1, 1, 1})}),
       {at(kFewer, 2, 3)}},
      {"float concat along c of 4 channels after 60", chain_of(false, {2, 60, 2, 2}, {layer_of(Op::Concat, {4}, 1)}),
       {at(kFewer, 0, 1)}},
      {"8-bit concat along c of 8 channels after 59", chain_of(true, {4, 59, 1, 2}, {layer_of(Op::Concat, {8}, 1)}),
       {at(kFewer, 0, 1), at(kFewer, 1, 2)}},
  };
  for_each_api_card({kApiCards[0], kApiCards[3]}, [&](host::Card &card) {
    for (const Case &k : cases) {
      SCOPED_TRACE(k.what);
      const Slicing s = slicings_of(k.chain).one;
      const Layout l = lay_out(k.chain, s);
      const Outcome good = run_laid_out(card, k.chain, l, 0x11, nullptr);
      ASSERT_TRUE(good.answered && good.result == 0);
      const size_t outside = commands_outside(card, k.chain, l);
      std::set<std::string> seen;
      for (const Rewired &w : shortened(k.chain, s)) {
        SCOPED_TRACE(w.what);
        const RewiredRun got = run_rewired(card, k.chain, good, w, outside);
        for (const std::string &f : got.findings) ADD_FAILURE() << f;
        seen.insert(w.row < 0 ? w.kind : at(w.kind.c_str(), w.row, w.rows));
      }
      for (const std::string &kind : k.want) EXPECT_TRUE(seen.count(kind)) << kind;
    }
    EXPECT_TRUE(no_findings(card.chip()));
  });
}

TEST(LocalGroupFuzz, OutputsOverTheirInputsAreRefusedOrRight) {
  run_rewired_chains("outputs over their inputs", netfuzz::in_place_layouts);
}

TEST(LocalGroupFuzz, InputsReadAgainAfterKernelsThatMayWriteThemAreRefusedOrRight) {
  RewiredTally tally;
  for_eager_and_api_cards([&](host::Card &card) {
    std::vector<int64_t> answers;
    std::vector<std::string> names;
    for (const bool int8 : {false, true})
      for (const netfuzz::Reread &x : netfuzz::rereads(int8)) {
        SCOPED_TRACE(x.what);
        ASSERT_NE(netfuzz::unchanged(x.reference).description, netfuzz::unchanged(x.reread).description);
        const netfuzz::Outcome good = netfuzz::run_laid_out(card, x.chain, x.reference, 0x11, nullptr);
        ASSERT_TRUE(good.answered) << card.trouble();
        const std::string &said = card.console();
        ASSERT_EQ(good.result, 0u) << "the reference: " << said.substr(said.size() > 400 ? said.size() - 400 : 0);
        std::optional<netfuzz::Outcome> side;
        if (!x.side_chain.layers.empty()) {
          side = netfuzz::run_laid_out(card, x.side_chain, x.side_reference, 0x11, nullptr);
          ASSERT_TRUE(side->answered && side->result == 0) << "the side store's reference";
        }
        netfuzz::Rewired w;
        w.layout = x.reread;
        w.kind = std::string(int8 ? "8-bit " : "float ") + x.what;
        w.what = x.what;
        const size_t outside = netfuzz::commands_outside(card, x.chain, x.reference);
        const netfuzz::RewiredRun got = netfuzz::run_rewired(card, x.chain, good, w, outside, side ? &*side : nullptr);
        for (const std::string &f : got.findings) ADD_FAILURE() << f;
        tally.findings += got.findings.size();
        tally.add(w.kind, got.result);
        answers.push_back(got.result);
        names.push_back(w.kind);
      }
    tally.agree(answers, names);
  });
  tally.print("inputs read again");
  EXPECT_EQ(tally.findings, 0u);
}

TEST(LocalGroupFuzz, ReducedChainsOfTheFaultsFound) {
  // The smallest chains of the disagreements the fuzzer found, each with the
  // slicing that shows it.
  using namespace netfuzz;
  auto layer = [](Op op, uint32_t axis, std::initializer_list<int32_t> p) {
    Layer l;
    l.op = op;
    l.axis = axis;
    std::copy(p.begin(), p.end(), l.p);
    return l;
  };
  const Layer add0 = layer(Op::ConstBinary, 0, {0, 0, 0}), pool3 = layer(Op::Pool, 0, {1});
  auto global = [](GOp op, int32_t p0, int32_t p1) {
    Global g;
    g.op = op;
    g.p[0] = p0, g.p[1] = p1;
    return g;
  };
  auto index_select = [](int32_t axis, std::vector<int32_t> index) {
    Global g;
    g.op = GOp::IndexSelect;
    g.p[0] = axis, g.p[1] = int32_t(index.size());
    g.index = std::move(index);
    return g;
  };
  auto one_n = [](Global g) {
    g.one_n = true;
    return g;
  };
  Layer stored = add0;
  stored.side_store = true;
  Slicing whole, batch, rows, words, fours;
  whole.n_slice = 2, batch.n_slice = 1, rows.n_slice = 1, rows.h_rows = 2, words.n_slice = 8, fours.n_slice = 4;
  Slicing span;
  span.h_rows = 4, span.span = true;
  Slicing span4 = span;
  span4.n_slice = 4;
  Slicing rows_of_two = rows;
  rows_of_two.n_slice = 2;
  Slicing rows_of_three = rows_of_two, rows_of_four = fours;
  rows_of_three.h_rows = 3;
  rows_of_four.h_rows = 4, rows_of_four.stages = 2;
  Slicing rows_of_three_1 = rows;
  rows_of_three_1.h_rows = 3;
  Slicing five, rows5 = rows, span5 = span;
  five.n_slice = rows5.n_slice = span5.n_slice = 5;
  rows5.h_rows = 1, span5.h_rows = 3;
  // Deconvolutions of stride 1 and padding 1 keeping 1, 2, 3 and 5 channels.
  const Layer deconv = layer(Op::Deconv, 0, {1, 1, 1, 0}), deconv2 = layer(Op::Deconv, 0, {2, 1, 1, 0}),
              deconv3 = layer(Op::Deconv, 0, {3, 1, 1, 0}), deconv5 = layer(Op::Deconv, 0, {5, 1, 1, 0});
  // Of stride 1 and padding 0 (two rows more than its input), keeping 1 and
  // 6 channels, before a 2x2 pooling by 2 without padding.
  const Layer deconv0 = layer(Op::Deconv, 0, {1, 0, 1, 0}), deconv0_6 = layer(Op::Deconv, 0, {6, 0, 1, 0}),
              pool2 = layer(Op::Pool, 0, {0});
  auto pack0 = [](Chain c) {
    c.pack0 = true;
    return c;
  };
  struct Case {
    const char *what;
    Chain chain;
    Slicings slicings;
    bool layouts = false;  // the tight and overlapping layouts too
  };
  const Case cases[] = {
      {"a pad along c, which the kernels do not write: refused in every group",
       chain_of(false, {2, 3, 2, 2}, {add0, layer(Op::Pad, 1, {1, 2, 2})}), {whole, batch, std::nullopt}},
      {"a sum over w before a padded 3x3 pooling, two rows a slice: the first slice loses its top padding row",
       chain_of(false, {1, 1, 3, 3}, {layer(Op::Reduce, 3, {1}), pool3}), {whole, std::nullopt, rows}},
      {"a strided slice along w before a padded 3x3 pooling, two rows a slice: the last row is never stored",
       chain_of(false, {1, 1, 4, 3}, {add0, layer(Op::StrideSlice, 3, {0, 2}), pool3}), {whole, std::nullopt, rows}},
      {"a 3x3 pooling by 2 in ceil mode, two output rows a slice: the last slice's extra row is never computed",
       chain_of(false, {1, 1, 6, 6}, {add0, layer(Op::Pool, 0, {2})}), {whole, std::nullopt, rows}},
      {"a side store before a padded 3x3 pooling, two rows and two items a slice: the first slice's store reads "
       "item 1 one row too far",
       chain_of(false, {2, 1, 6, 10}, {stored, pool3}), {whole, std::nullopt, rows_of_two}},
      {"a reorg of two items stored as channel groups: item 1's groups over item 0's",
       chain_of(false, {2, 64, 4, 2}, {add0, layer(Op::Reorg, 0, {1})}), {whole, batch, std::nullopt}},
      {"an 8-bit upsample of a batch of one loaded with pack_flag 0: bytes from the third word on were 0",
       pack0(chain_of(true, {1, 1, 2, 2}, {layer(Op::Upsample, 0, {2})})), {fours, std::nullopt, std::nullopt}},
      {"an 8-bit LRN of five items in slices of four, pack_flag 0: the last slice was refused",
       pack0(chain_of(true, {5, 6, 2, 3}, {layer(Op::Lrn, 0, {3, 1})})), {words, fours, std::nullopt}},
      {"a 5x5 pooling with padding 2 over 4 rows in one row slice spanning the padded input: about 2^32 slices",
       chain_of(false, {1, 2, 4, 4}, {layer(Op::Pool, 0, {3})}), {whole, std::nullopt, std::nullopt, span}},
      {"two 3x3 poolings with padding 1 over 4 rows, 8-bit, in one spanning row slice",
       chain_of(true, {4, 2, 4, 3}, {pool3, pool3}), {fours, std::nullopt, std::nullopt, span4}},
      {"a concat along w under row slices of two rows: refused",
       chain_of(false, {1, 2, 4, 3}, {add0, layer(Op::Concat, 3, {2})}), {whole, std::nullopt, rows}},
      {"an 8-bit global weighted sum before a depth to space: written as float, past the output's end",
       with_tail(chain_of(true, {5, 12, 1, 4}, {add0}), {global(GOp::Eltwise, 1, 0), global(GOp::Depth2Space, 0, 0)}),
       {fours, std::nullopt, std::nullopt}},
      {"an 8-bit global multiply-shift before a reorg and a depth to space: past the reorg's input",
       with_tail(chain_of(true, {4, 4, 2, 2}, {add0}),
                 {global(GOp::Mulshift, 3, 1), global(GOp::Reorg, 0, 0), global(GOp::Depth2Space, 0, 0)}),
       {fours, std::nullopt, std::nullopt}},
      {"a global weighted sum before a reorg of 19 channels: the channels past the last group of 4 never written",
       with_tail(chain_of(false, {2, 19, 4, 6}, {add0}), {global(GOp::Eltwise, 1, 0), global(GOp::Reorg, 0, 0)}),
       {whole, batch, std::nullopt}},
      {"an 8-bit global weighted sum before a reorg of 2 channels of 6 rows",
       with_tail(chain_of(true, {5, 2, 6, 4}, {add0}), {global(GOp::Eltwise, 1, 0), global(GOp::Reorg, 0, 0)}),
       {fours, std::nullopt, std::nullopt}},
      {"a reorg of 19 channels of 6 rows, whose rows fill no whole blocks: refused",
       with_tail(chain_of(false, {8, 19, 6, 12}, {add0}), {global(GOp::Eltwise, 1, 0), global(GOp::Reorg, 0, 0)}),
       {whole, batch, std::nullopt}},
      {"an 8-bit global PReLU before a 2x2 max pooling: its input read as float",
       with_tail(chain_of(true, {3, 5, 4, 4}, {add0}), {global(GOp::Prelu, 1, 0), global(GOp::Pool, 0, 0)}),
       {fours, std::nullopt, std::nullopt}},
      {"a deconvolution before a padded 3x3 pooling, two rows a slice: the pooling's last row never computed",
       chain_of(false, {1, 1, 6, 3}, {deconv, pool3}), {whole, std::nullopt, rows}},
      {"the same in 8-bit, four rows a slice in two stages",
       chain_of(true, {4, 1, 6, 3}, {deconv, pool3}), {fours, std::nullopt, rows_of_four}},
      {"a deconvolution whose slice window ended at the input's last row computed rows past it: over the "
       "buffers of the layers after it",
       chain_of(false, {2, 3, 8, 4},
                {deconv3, layer(Op::Conv, 0, {2, 1, 1, 0}), layer(Op::Tile, 3, {3}), layer(Op::StrideSlice, 3, {2, 1}),
                 layer(Op::Active, 0, {0})}),
       {whole, std::nullopt, rows_of_three}},
      {"the same before a concat along c: one row more than the loaded operand's, refused",
       chain_of(true, {4, 5, 8, 3},
                {deconv5, layer(Op::Conv, 0, {1, 1, 1, 1}), layer(Op::Concat, 1, {3}), layer(Op::Pool, 0, {3})}),
       {fours, std::nullopt, rows_of_four}},
      {"a deconvolution over 4 rows in slices of 3 whose first slice's window reaches past the input too: it "
       "handed on the row of padding it took itself, and the 5x5 pooling after it computed a row more than the "
       "loaded operand's",
       chain_of(false, {1, 2, 4, 3}, {deconv2, layer(Op::Pool, 0, {3}), layer(Op::Concat, 1, {1})}),
       {whole, std::nullopt, rows_of_three_1}},
      {"a deconvolution of padding 0 before a 2x2 pooling by 2 that leaves its last row, one row and five items a "
       "slice: the last slice's window reaches one row past the input, and the deconvolution computed every row "
       "to its output's end, a row more than its buffer holds",
       chain_of(false, {5, 1, 5, 10}, {deconv0, pool2}), {five, std::nullopt, rows5}},
      {"the same in one row slice spanning the padded input",
       chain_of(false, {5, 6, 5, 3}, {deconv0_6, pool2}), {five, std::nullopt, std::nullopt, span5}, true},
      {"a global index select of three 0s along an axis of 1: the transpose back to the output wrote over the "
       "gathered rows",
       with_tail(chain_of(false, {5, 1, 4, 64}, {add0}), {index_select(1, {0, 0, 0})}), {whole, std::nullopt, std::nullopt}},
      {"an 8-bit global reorg storing 1N through the message's scratch, a reshape and an index select of more "
       "indices than the extent: the select read its indices through the core's window before the reorg's "
       "commands writing there completed",
       with_tail(chain_of(true, {5, 4, 4, 6}, {add0}),
                 {one_n(global(GOp::Reorg, 0, 0)), global(GOp::Reshape, 0, 0),
                  index_select(1, {31, 0, 7, 7, 30, 2, 19, 31, 0, 5, 12, 26, 1, 8, 3, 3, 17, 22, 9, 29, 4, 11, 28, 6,
                                   15, 24, 10, 27, 13, 21, 18, 14, 25, 20, 16, 23, 31, 0, 2, 1, 30})}),
       {fours, std::nullopt, std::nullopt}},
      {"an index select of more indices than the extent as the tail's fifth layer: its scratch was laid out on its "
       "own input (and, with the weighted sum moved to the end, on its output, refused)",
       with_tail(chain_of(false, {3, 4, 8, 8}, {add0}),
                 {global(GOp::Eltwise, 1, 0), global(GOp::Pool, 0, 0), global(GOp::Pool, 0, 0),
                  global(GOp::Reshape, 0, 0), index_select(1, {7, 0, 3, 3, 5, 1, 2, 6, 4, 0})}),
       {whole, std::nullopt, std::nullopt}},
      {"a float broadcast binary of no broadcast whose loaded operand (constants, planes of 64 elements) lies as "
       "its output does, written over by it in the tight layout: refused though read element by element",
       draw(1101390), slicings_of(draw(1101390)), true},
  };
  for_each_api_card({kApiCards[0], kApiCards[3]}, [&](host::Card &card) {
    for (const Case &k : cases) {
      SCOPED_TRACE(k.what);
      for (const std::string &d : check(card, k.chain, k.slicings, k.layouts)) ADD_FAILURE() << d;
    }
    EXPECT_TRUE(no_findings(card.chip()));
  });
}

}  // namespace
}  // namespace zv::test
