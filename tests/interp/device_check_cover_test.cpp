// What a local group's stores leave for the readers after it
// (firmware/interp/device_check.cpp, device_check_store_expect and
// device_check_global_read), through API 111 on the eager card, the deferred
// seeds with the race checker and the ARM image:
// - a global layer after the group reading the tensor the group stored one
//   item, one row or one byte away from where it lies (its reference's own
//   offset), or reading more than it stored, is refused before its first
//   command, the line naming the layer, the tensor and both extents; read
//   where it lies, the network is right;
// - a store of the net output at another address than the host reads it
//   back from is refused before the group's first command;
// - a store of channel groups that stores none of a tensor's channels (more
//   groups than channels) is refused, the line naming the item, channel, row
//   and column first left unwritten; groups of one channel each store the
//   plain layout (the fuzzer's reorg chain answers right against its
//   reference);
// - the stale-bytes oracle's device-memory findings (stores short of rows,
//   at shifted offsets, channel groups of one channel, net inputs of other
//   extents), float and 8-bit: each answers the same bytes on a fresh card
//   and on one an earlier message filled with a pattern, or is refused on
//   both.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <tuple>
#include <vector>

#include "api_checks.h"
#include "card.h"
#include "interp/fullnet.h"
#include "interp/layer_records.h"
#include "interp/record_fields.h"
#include "device_check_rig.h"
#include "local_group_rig.h"
#include "net_fuzz.h"
#include "net_stale.h"
#include "net_writer.h"
#include "net_writer_cnn.h"
#include "ref/conv_ref.h"

namespace zv::test {
namespace {

using host::Card;
using namespace net;
using namespace net::card_areas;
using Bytes = std::vector<uint8_t>;
namespace cr = ref::conv;
using cr::T4;

using namespace device_rig;
constexpr uint32_t kX = 1, kT = 3, kO = 9;

// A local group: the net input X loaded, a 3x3 max pooling, `store`.
Group local_pool(uint32_t out, const Words &store, std::vector<uint32_t> new_keys) {
  Group g;
  g.inputs = {kX};
  g.n_slice = N;
  g.new_keys = std::move(new_keys);
  g.steps = {{{}, {{0, move(LD_INPUT_NEURON, ld_input(kLocalIn, kX, kFp32))}}},
             {{{0, pool_layer(kX, out)}}, {}},
             {{}, {{0, store}}}};
  return g;
}
// A global 3x3 max pooling of T at `in_off` into the net output.
Group global_pool_of_t(uint64_t in_off) {
  PoolParams p;
  p.c = C, p.kh = p.kw = 3, p.pad_h = p.pad_h_after = p.pad_w = p.pad_w_after = 1;
  return global_group({kT}, {}, layer(DYNAMIC_LAYER_POOLING, kFp32, pool_record(p),
                                      Words().append(neuron_ref(kT, in_off)).append(net_io_ref(kO))));
}

struct Net {
  std::string what;
  std::vector<Group> groups;
  const char *refusal = nullptr;       // the refusing function (none: right)
  std::vector<std::string> says;       // what the refusal's line holds
  bool late = false;                   // refused once the last group ran (its stores wrote)
  T4 out;
};

void run_nets(const std::vector<Net> &nets) {
  const Bytes x = bytes_of(x_values());
  for_eager_and_api_cards([&](Card &card) {
    for (const Net &n : nets) {
      SCOPED_TRACE(n.what);
      const Bytes fill(0x100000, kFill);
      card.write(kNeuron + kBoundary, fill.data(), fill.size());
      card.write(kOutAddr, fill.data(), 4096);
      card.write(kNeuron + kXOff, x.data(), x.size());
      RunMessage m;
      m.inputs = {IoInput{kNeuron + kXOff, 0, kFp32, {N, C, H, W}, 0}};
      m.outputs = {IoOutput{kOutAddr, 0, 0}};
      const Words desc = description({kX}, {kO}, n.groups);
      card.write(kDesc, desc.raw().data(), desc.raw().size());
      m.description_addr = kDesc;
      m.description_words = uint32_t((desc.size_bytes() + 3) / 4);
      use_card_areas(m);
      const size_t seen = card.console().size();
      const auto a = card.send(111, run_payload(m));
      ASSERT_TRUE(a.has_value()) << "no answer";
      const std::string said = card.console().substr(seen);
      if (n.refusal) {
        EXPECT_TRUE(AnswerOk(card, a, 1009u)) << said;
        EXPECT_NE(said.find(std::string("device_check.cpp: ") + n.refusal), std::string::npos) << said;
        for (const std::string &s : n.says) EXPECT_NE(said.find(s), std::string::npos) << s << "\n" << said;
        if (!n.late) {
          EXPECT_EQ(card.read(kOutAddr, 64), Bytes(64, kFill)) << "the net output was written";
        }
      } else {
        ASSERT_TRUE(AnswerOk(card, a)) << said;
        const Bytes want = bytes_of(n.out);
        EXPECT_EQ(card.read(kOutAddr, want.size()), want);
      }
    }
  });
}

std::string hex(uint64_t v) {
  char b[32];
  std::snprintf(b, sizeof(b), "0x%x%08x", unsigned(v >> 32), unsigned(v));
  return b;
}

// ---- Global layers after the group ----

TEST(DeviceCheckCover, AGlobalLayerReadsTheTensorWhereTheGroupStoredIt) {
  const T4 t = pool3(x_values());
  const Words store_t = move(ST_ITM_NEURON, st_itm(kTOff, kLocalOut, kT, kFp32, kT));
  std::vector<Net> nets;
  for (const auto &[where, delta] : std::vector<std::pair<const char *, int64_t>>{
           {"one item past", int64_t(kItem)}, {"one row past", int64_t(kRow)}, {"one byte past", 1},
           {"one byte before", -1}, {"one row before", -int64_t(kRow)}}) {
    Net n;
    n.what = std::string("the global layer after the group reads T ") + where + " where it lies";
    n.groups = {local_pool(kT, store_t, {key(kT, 1)}), global_pool_of_t(uint64_t(int64_t(kTOff) + delta))};
    n.refusal = "refuse_read_elsewhere";
    const uint64_t at = kNeuron + uint64_t(int64_t(kTOff) + delta);
    n.says = {"group 1: a global layer (type " + std::to_string(DYNAMIC_LAYER_POOLING) + ") takes tensor 3 from " +
              hex(at) + ", where the run's stores of it begin at " + hex(kNeuron + kTOff)};
    nets.push_back(n);
  }
  Net there;
  there.what = "the global layer reads T where it lies";
  there.groups = {local_pool(kT, store_t, {key(kT, 1)}), global_pool_of_t(kTOff)};
  there.out = pool3(t);
  nets.push_back(there);
  run_nets(nets);
}

// ---- The net output where the host reads it ----

TEST(DeviceCheckCover, TheNetOutputIsStoredWhereTheHostReadsIt) {
  const T4 t = pool3(x_values());
  Net elsewhere;
  elsewhere.what = "ST_ITM_NEURON of the net output at an offset of its own";
  elsewhere.groups = {local_pool(kO, move(ST_ITM_NEURON, st_itm(kTOff, kLocalOut, kO, kFp32, kO)), {})};
  elsewhere.refusal = "refuse_output_elsewhere";
  elsewhere.says = {"ST_ITM_NEURON of tensor 9 stores net output 9 at " + hex(kNeuron + kTOff) +
                    ", where the host reads it back at " + hex(kOutAddr)};
  Net there;
  there.what = "ST_ITM_NEURON of the net output at offset 0 (the output's address)";
  there.groups = {local_pool(kO, move(ST_ITM_NEURON, st_itm(0, kLocalOut, kO, kFp32, kO)), {})};
  there.out = t;
  Net plain;
  plain.what = "ST_OUTPUT_NEURON of the net output";
  plain.groups = {local_pool(kO, move(ST_OUTPUT_NEURON, st_output(kLocalOut, kO, kFp32)), {})};
  plain.out = t;
  run_nets({elsewhere, there, plain});
}

// ---- The net output returned within what the run wrote ----

// The channels of `a`, then those of `b` (items alike).
T4 channels_of_both(const T4 &a, const T4 &b) {
  T4 t{a.n, a.c + b.c, a.h, a.w};
  const size_t plane = size_t(a.h) * a.w;
  for (int n = 0; n < a.n; n++) {
    std::copy_n(a.v.begin() + long(n * a.c * plane), a.c * plane, t.v.begin() + long(n * t.c * plane));
    std::copy_n(b.v.begin() + long(n * b.c * plane), b.c * plane, t.v.begin() + long((n * t.c + a.c) * plane));
  }
  return t;
}

// ST_ITM_NEURON of tensor `id` (at `local`) into channels [off, off + its
// own) of `dst` of `container`: the net output (at its address), or an
// intermediate at kTOff.
Words window_store(uint32_t id, uint32_t dst, uint32_t off, uint32_t container = kO, uint32_t local = kLocalOut) {
  const uint64_t at = container == kO ? 0 : kTOff;
  return move(ST_ITM_NEURON, record<st_itm_neuron_rec_t>(st_itm(at, local, id, kFp32, container), [&](auto &r) {
                r.f.dst_channels = uint16_t(dst), r.f.channel_offset = uint16_t(off);
              }));
}

TEST(DeviceCheckCover, TheNetOutputIsReturnedWithinWhatItsStoresWrote) {
  // A store registers its container with the channels its record names:
  // where they are more than the run's stores write, the host would read
  // the rest as an earlier message left them. Refused once the last group
  // has run (a later group may store the rest), sent again from the
  // groups' records too; two groups storing the two halves are right.
  constexpr uint32_t kU = 4;
  std::vector<Net> nets;
  for (const auto &[what, dst, off, id] : std::vector<std::tuple<const char *, uint32_t, uint32_t, uint32_t>>{
           {"the net output stored into itself as 3 channels (one more than it stores)", 3, 0, kO},
           {"the net output stored into itself as 16384 channels", 16384, 0, kO},
           {"tensor 3 stored as channels 1 and 2 of the net output of 3 (channel 0 unwritten)", 3, 1, kT},
           {"tensor 3 stored as the first half of the net output of 4, no group storing the second", 4, 0, kT}}) {
    Net n;
    n.what = what;
    n.groups = {local_pool(id, window_store(id, dst, off), {})};
    n.refusal = "refuse_output_unwritten";
    n.late = true;
    n.says = {"net output 9 is returned as 2 x " + std::to_string(dst) + " x 4 x 6",
              "the host would read bytes no command of this run wrote"};
    nets.push_back(n);
    n.what += ", sent again";
    nets.push_back(n);
  }
  Net halves;
  halves.what = "two groups storing the net output's two halves";
  halves.groups = {local_pool(kT, window_store(kT, 4, 0), {}), local_pool(kU, window_store(kU, 4, 2), {})};
  halves.out = channels_of_both(pool3(x_values()), pool3(x_values()));
  nets.push_back(halves);
  run_nets(nets);
}

// A global 3x3 max pooling of the 6 channels of container K at kTOff into
// the net output.
Group global_pool_of_k(uint32_t k) {
  PoolParams p;
  p.c = 6, p.kh = p.kw = 3, p.pad_h = p.pad_h_after = p.pad_w = p.pad_w_after = 1;
  return global_group({k}, {}, layer(DYNAMIC_LAYER_POOLING, kFp32, pool_record(p),
                                     Words().append(neuron_ref(k, kTOff)).append(net_io_ref(kO))));
}

// A local group loading container K (6 channels) and storing it whole into
// the net output.
Group local_copy_of_k(uint32_t k) {
  Group g;
  g.inputs = {k};
  g.n_slice = N;
  g.steps = {{{}, {{0, move(LD_ITM_NEURON, ld_itm(kTOff, kLocalIn, k, 0, k, kFp32))}}},
             {{}, {{0, window_store(k, 6, 0, kO, kLocalIn)}}}};
  return g;
}

TEST(DeviceCheckCover, ContainersWrittenInChannelWindowsAreReadOnlyWhereTheWindowsWrote) {
  // Three groups store tensors 3, 4 and 5 (the pooling of X, two channels
  // each) into channel windows of a container of 6: the net output, or
  // container K read by a global layer or a local group's load. Windows
  // [0, 2), [2, 4), [4, 6) fill it; [0, 2), [3, 5), [4, 6) leave channel 2
  // as an earlier message left it: refused to its reader, or once the last
  // group has run for the net output (a later group may write the rest;
  // sent again from the groups' records too). The loading group of the
  // second table is the first's word for word: its record, made where K was
  // whole, is not issued where K lies otherwise (checked anew, refused).
  constexpr uint32_t kK = 7;
  const T4 p = pool3(x_values());
  const T4 six = channels_of_both(channels_of_both(p, p), p);
  auto windows = [&](uint32_t container, uint32_t second, std::vector<uint32_t> keys) {
    return std::vector<Group>{local_pool(kT, window_store(kT, 6, 0, container), keys),
                              local_pool(4, window_store(4, 6, second, container), {}),
                              local_pool(5, window_store(5, 6, 4, container), {})};
  };
  std::vector<Net> nets;
  for (const uint32_t second : {2u, 3u}) {
    const bool gap = second == 3;
    const std::string which = gap ? "windows [0, 2), [3, 5), [4, 6)" : "windows [0, 2), [2, 4), [4, 6)";
    Net out;
    out.what = "the net output in " + which;
    out.groups = windows(kO, second, {});
    if (gap) {
      out.refusal = "refuse_output_window_gap", out.late = true;
      out.says = {"net output 9 is returned with 6 channels, of which channel 2 no store or move of this run wrote"};
    }
    out.out = six;
    nets.push_back(out);
    if (gap) {
      out.what += ", sent again";
      nets.push_back(out);
    }
    Net global;
    global.what = "container K in " + which + ", read by a global layer";
    global.groups = windows(kK, second, {key(kK, 1)});
    global.groups.push_back(global_pool_of_k(kK));
    if (gap) {
      global.refusal = "refuse_read_window_gap";
      global.says = {"group 3: a global layer reads tensor 7, whose channel 2 of 6 no store or move of this run wrote"};
    }
    global.out = pool3(six);
    nets.push_back(global);
    Net load = global;
    load.what = "container K in " + which + ", loaded by a local group";
    load.groups.back() = local_copy_of_k(kK);
    if (gap) load.says = {"group 3: LD_ITM_NEURON reads tensor 7, whose channel 2 of 6"};
    load.out = six;
    nets.push_back(load);
  }
  run_nets(nets);
}

// ---- Stores that leave their tensor unwritten ----

TEST(DeviceCheckCover, ChannelGroupStoresThatLeaveChannelsUnwrittenAreRefused) {
  // The group word of the output store: (group_a, group_b).
  auto grouped = [](uint8_t a, uint8_t b) {
    return move(ST_OUTPUT_NEURON, record<st_output_neuron_rec_t>(st_output(kLocalOut, kO, kFp32), [&](auto &r) {
                  r.group_a = a, r.group_b = b;
                }));
  };
  std::vector<Net> nets;
  for (const auto &[what, a, b] : std::vector<std::tuple<const char *, uint8_t, uint8_t>>{
           {"three groups of two channels' output (more groups than channels)", 0, 3},
           {"every byte of the group word set", 0xff, 0xff},
           {"one group of blocks of three channels (two in all)", 3, 1}}) {
    Net n;
    n.what = what;
    n.groups = {local_pool(kO, grouped(a, b), {})};
    n.refusal = "refuse_store_short";
    n.says = {"ST_OUTPUT_NEURON of tensor 9 into tensor 9 leaves item 0, channel 0, row 0, column 0 of it unwritten",
              "of its 2 items of 2 channels", "the host, reading the net output back,"};
    nets.push_back(n);
  }
  Net one;
  one.what = "one group (the plain layout)";
  one.groups = {local_pool(kO, grouped(0, 1), {})};
  one.out = pool3(x_values());
  nets.push_back(one);
  run_nets(nets);
}

// A local reorg whose output the group stores as its four channel groups
// of one channel each (the layout the reorg lays out): the fuzzer's chain,
// every slicing of it right against its reference.
TEST(DeviceCheckCover, AReorgStoredAsChannelGroupsOfOneChannelIsRight) {
  const netfuzz::Chain c = netfuzz::draw(201075);
  ASSERT_FALSE(c.refused) << netfuzz::describe(c);
  for_each_api_card([&](Card &card, const CardConfig &) {
    for (const std::string &d : netfuzz::check(card, c)) ADD_FAILURE() << d;
  });
}

// Row slices of 69 channels store each channel's rows of a slice as a run of
// their own, more runs than the check's coverage room holds at once: a slice
// record whose window leaves output row 2 of every item and channel unwritten
// (word 31 of the sweep's chain 680124, window rows 7 -> 8) is refused before
// the group's first command, the line naming the row, nothing of the output
// written; the chain itself right in every slicing against its reference.
TEST(DeviceCheckCover, RowSlicesOfManyChannelsLeavingARowUnwrittenAreRefused) {
  const std::optional<netfuzz::Swept> w = netfuzz::swept_chain(680124);
  ASSERT_TRUE(w.has_value());
  std::optional<netfuzz::Mutant> short_row;
  for (const netfuzz::Mutant &m : netfuzz::word_sweep(w->layout))
    if (m.changes.rfind("word 31 ", 0) == 0 && m.changes.find("0x320007 -> 0x320008") != std::string::npos) short_row = m;
  ASSERT_TRUE(short_row.has_value());
  for_each_api_card([&](Card &card, const CardConfig &) {
    const size_t seen = card.console().size();
    const netfuzz::Outcome o = netfuzz::run_laid_out(card, w->chain, w->layout, 0x11, &*short_row);
    ASSERT_TRUE(o.answered) << card.trouble();
    const std::string said = card.console().substr(seen);
    EXPECT_EQ(o.result, 1009u) << said;
    EXPECT_NE(said.find("device_check.cpp: refuse_store_short"), std::string::npos) << said;
    EXPECT_NE(said.find("row 2, column 0 of it unwritten"), std::string::npos) << said;
    EXPECT_EQ(o.out, Bytes(o.out.size(), 0xee)) << "the net output was written";
    for (const std::string &d : netfuzz::check(card, w->chain)) ADD_FAILURE() << d;
  });
}

// ---- The oracle's device-memory findings ----

// Each a word of the sweep's chain of `seed` changed (its five values), a
// random mutant, or a chain drawn, as the campaign on the network fuzzer
// found it reaching the answer through device memory: on a fresh card and
// on one filled with a pattern, refused alike or answered with the same
// bytes.
struct Finding {
  const char *what;
  uint64_t seed, word_or_mutant;  // a sweep's word; a mutant's seed; 0: the chain itself
  bool mutant;
};

TEST(DeviceCheckCover, TheOraclesDeviceMemoryFindingsAnswerAlikeAfterAPattern) {
  const std::vector<Finding> findings = {
      // Channel groups of one channel each (and every byte of the group word set).
      {"float ST_OUTPUT_NEURON group word", 480085, 94, false},
      {"float ST_ITM_NEURON group word", 480052, 70, false},
      // Stores at shifted offsets: by a byte, a word, far away.
      {"float ST_ITM_NEURON offset, low word", 480052, 64, false},
      {"float ST_ITM_NEURON offset, high word", 480052, 65, false},
      {"float ST_ITM_NEURON offset by one byte", 480167, 99, false},
      {"float ST_ITM_NEURON offset, high word", 480167, 100, false},
      // Fewer rows stored than the tensor holds (slice records, a window).
      {"8-bit slice record window rows", 480121, 29, false},
      {"float slice record window rows", 480167, 30, false},
      {"float slice record stride and window", 480167, 31, false},
      {"float pooling pads", 480167, 54, false},
      {"float slice record window rows, two stages", 480003, 54, false},
      {"float slice record 1", 480285, 59, false},
      {"8-bit slice record, the net output", 480364, 33, false},
      {"8-bit pooling pads, a reshape after the group", 480322, 143, false},
      {"float slice record, the net output", 480600, 55, false},
      {"float convolution window, the net output", 480600, 85, false},
      {"float ST_OUTPUT_NEURON group word, the net output", 480600, 120, false},
      // Random mutants: a net input of other extents, store modes, moves.
      {"float net input channels 44 -> 1", 452880, 452880004, true},
      {"float net input 5 -> 0", 452068, 452068004, true},
      {"float move field", 450253, 450253003, true},
      {"float slice window", 450134, 450134001, true},
      {"8-bit layer parameter", 452641, 452641005, true},
      {"float layer parameter and move field, the net output", 452521, 452521004, true},
      {"float item dropped, the net output", 452767, 452767005, true},
      {"float store mode and move field", 452653, 452653005, true},
      {"float description word", 452784, 452784003, true},
      // Stores at shifted offsets read by a global eltwise after the group.
      {"float ST_ITM_NEURON offset, an eltwise after the group", 480458, 158, false},
      {"float ST_ITM_NEURON offset, two stages", 480485, 95, false},
  };
  netfuzz::StaleCards stale;
  stale.backend = Backend::Native;
  stale.engines.seed = 1;
  size_t served = 0, refused = 0;
  for (const Finding &f : findings) {
    SCOPED_TRACE(f.what);
    if (f.mutant) {
      // The mutant as the campaign drew it, the valid run before and after it.
      netfuzz::MutationReport rep;
      std::vector<netfuzz::StaleRun> runs;
      {
        auto card = deferred_card(Backend::Native, 1);
        netfuzz::run_one_mutant(*card, f.seed, f.word_or_mutant, rep, &runs);
      }
      for (const std::string &d : rep.findings) ADD_FAILURE() << d;
      for (const netfuzz::StaleRun &r : runs)
        if (r.mutant) {
          const netfuzz::StaleVerdict v = netfuzz::stale_check(stale, r.chain, r.layout, &*r.mutant);
          (v.fresh.answered && v.fresh.result == 0 ? served : refused)++;
          EXPECT_EQ(v.differs, "") << r.name << netfuzz::reach_of(v);
        }
      continue;
    }
    const std::optional<netfuzz::Swept> w = netfuzz::swept_chain(f.seed);
    ASSERT_TRUE(w.has_value());
    const std::string prefix = "word " + std::to_string(f.word_or_mutant) + " ";
    size_t values = 0;
    for (const netfuzz::Mutant &m : netfuzz::word_sweep(w->layout)) {
      if (m.changes.rfind(prefix, 0) != 0) continue;
      values++;
      const netfuzz::StaleVerdict v = netfuzz::stale_check(stale, w->chain, w->layout, &m);
      (v.fresh.answered && v.fresh.result == 0 ? served : refused)++;
      EXPECT_EQ(v.differs, "") << m.changes << netfuzz::reach_of(v);
    }
    EXPECT_GT(values, 0u);
  }
  std::printf("%zu findings: %zu runs answered 0 alike, %zu refused\n", findings.size(), served, refused);
}

}  // namespace
}  // namespace zv::test
