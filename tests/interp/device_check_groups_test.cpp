// The device-memory check across groups (firmware/interp/device_check.cpp),
// through API 111 on the eager card, the deferred seeds with the race
// checker and the ARM image:
// - a local group's store, or a global layer's output, over an intermediate
//   tensor a later group still reads is refused before that group's first
//   command (the earlier groups ran; nothing of the refused one is written);
//   over a tensor whose last reader ran, or apart, the network is right;
// - written over a net input, the bytes are kept: a later local group
//   loading the input, or a global layer reading it, is refused before its
//   first command; a network whose later groups read the tensor written
//   there instead is right;
// - a load that lays its tensor out wider than the layer before registered
//   it (a 1x1 convolution given kernel width 5, loaded as the net input it
//   came from), or reads it where nothing wrote it, is refused before the
//   group's first command, the line naming the load, the tensor, its
//   extent and the shape laid out; the convolution of width 1 is right.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "api_checks.h"
#include "card.h"
#include "interp/fullnet.h"
#include "interp/layer_records.h"
#include "interp/record_fields.h"
#include "device_check_rig.h"
#include "local_group_rig.h"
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
constexpr uint32_t kX = 1, kT = 3, kU = 4, kO = 9;
constexpr uint64_t kApartOff = kBoundary + 0x80000;

// ---- Groups ----

// A local group: `load` (LD_INPUT_NEURON of X, or LD_ITM_NEURON of tensor
// `in` at its offset), a 3x3 max pooling, a store of `out` (the net output,
// or an intermediate at `out_off`).
Group local_pool(uint32_t in, uint64_t in_off, uint32_t out, uint64_t out_off, std::vector<uint32_t> new_keys,
                 uint32_t reference = 0) {
  Group g;
  g.inputs = {reference ? reference : in};
  if (reference && reference != in) g.inputs.push_back(in);
  g.n_slice = N;
  g.new_keys = std::move(new_keys);
  const Words load = in == kX && in_off == 0 ? move(LD_INPUT_NEURON, ld_input(kLocalIn, kX, kFp32))
                                             : move(LD_ITM_NEURON, ld_itm(in_off, kLocalIn, in, 0, reference ? reference : in, kFp32));
  const Words store = out == kO ? move(ST_OUTPUT_NEURON, st_output(kLocalOut, kO, kFp32))
                                : move(ST_ITM_NEURON, st_itm(out_off, kLocalOut, out, kFp32, out));
  g.steps = {{{}, {{0, load}}}, {{{0, pool_layer(in, out)}}, {}}, {{}, {{0, store}}}};
  return g;
}
// A global 3x3 max pooling from `in` to `out` (net input and output by id,
// else at their offsets).
Group global_pool(uint32_t in, uint64_t in_off, uint32_t out, uint64_t out_off, std::vector<uint32_t> new_keys) {
  PoolParams p;
  p.c = C, p.kh = p.kw = 3, p.pad_h = p.pad_h_after = p.pad_w = p.pad_w_after = 1;
  const Words refs = Words()
                         .append(in == kX ? net_io_ref(kX) : neuron_ref(in, in_off))
                         .append(out == kO ? net_io_ref(kO) : neuron_ref(out, out_off));
  return global_group({in}, new_keys, layer(DYNAMIC_LAYER_POOLING, kFp32, pool_record(p), refs));
}

struct Net {
  std::string what;
  std::vector<Group> groups;
  bool refused = false;
  const char *function = nullptr;  // the refusal's
  int runs_before = 0;             // groups that ran before the refusal
  T4 out;                          // the net output (not refused)
  // What X's and T's places hold after the run (refused or not): empty where
  // nothing is looked at.
  Bytes x_after, t_after;
};

std::optional<host::Answer> send(Card &card, const Net &n) {
  const Bytes fill(0x100000, kFill);
  card.write(kNeuron + kBoundary, fill.data(), fill.size());
  card.write(kOutAddr, fill.data(), 4096);
  const Bytes x = bytes_of(x_values());
  card.write(kNeuron + kXOff, x.data(), x.size());
  RunMessage m;
  m.inputs = {IoInput{kNeuron + kXOff, 0, kFp32, {N, C, H, W}, 0}};
  m.outputs = {IoOutput{kOutAddr, 0, 0}};
  const Words desc = description({kX}, {kO}, n.groups);
  card.write(kDesc, desc.raw().data(), desc.raw().size());
  m.description_addr = kDesc;
  m.description_words = uint32_t((desc.size_bytes() + 3) / 4);
  use_card_areas(m);
  return card.send(111, run_payload(m));
}

void run_nets(const std::vector<Net> &nets) {
  for_eager_and_api_cards([&](Card &card) {
    for (const Net &n : nets) {
      SCOPED_TRACE(n.what);
      const size_t seen = card.console().size();
      const auto a = send(card, n);
      ASSERT_TRUE(a.has_value()) << "no answer";
      const std::string said = card.console().substr(seen);
      if (n.refused) {
        EXPECT_TRUE(AnswerOk(card, a, 1009u)) << said;
        EXPECT_NE(said.find(std::string("device_check.cpp: ") + n.function), std::string::npos) << said;
        EXPECT_EQ(card.read(kOutAddr, 64), Bytes(64, kFill)) << "the net output was written";
      } else {
        ASSERT_TRUE(AnswerOk(card, a)) << said;
        EXPECT_EQ(card.read(kOutAddr, kBytes), bytes_of(n.out));
      }
      if (!n.x_after.empty()) {
        EXPECT_EQ(card.read(kNeuron + kXOff, n.x_after.size()), n.x_after) << "X";
      }
      if (!n.t_after.empty()) {
        EXPECT_EQ(card.read(kNeuron + kTOff, n.t_after.size()), n.t_after) << "T";
      }
    }
  });
}

// ---- Stores over tensors later groups read ----

TEST(DeviceCheckGroups, StoresOverATensorALaterGroupReadsAreRefusedBeforeTheirGroup) {
  const T4 x = x_values(), t = pool3(x);
  std::vector<Net> nets;
  // G0 stores T; G1 stores U at T + delta; G2 reads T.
  for (const auto &[where, delta] : std::vector<std::pair<const char *, uint64_t>>{
           {"exactly over T", 0}, {"one item into T", kItem}, {"one row into T", kRow}, {"one byte into T", 1}}) {
    for (bool global : {false, true}) {
      Net n;
      n.what = std::string(global ? "global layers" : "local groups") + ": U " + where + ", T read after it";
      const uint64_t u_off = kTOff + delta;
      if (global)
        n.groups = {global_pool(kX, 0, kT, kTOff, {key(kT, 1)}), global_pool(kX, 0, kU, u_off, {key(kU, 0)}),
                    global_pool(kT, kTOff, kO, 0, {})};
      else
        n.groups = {local_pool(kX, 0, kT, kTOff, {key(kT, 1)}), local_pool(kX, 0, kU, u_off, {key(kU, 0)}),
                    local_pool(kT, kTOff, kO, 0, {})};
      n.refused = true;
      n.function = global ? "refuse_layer_over_live" : "refuse_store_over_live";
      n.t_after = bytes_of(t);  // G0 ran, G1 wrote nothing
      nets.push_back(n);
    }
  }
  // Controls: U apart; U exactly over T once T's last reader ran.
  for (bool global : {false, true}) {
    Net apart;
    apart.what = std::string(global ? "global layers" : "local groups") + ": U apart from T";
    apart.groups = global ? std::vector<Group>{global_pool(kX, 0, kT, kTOff, {key(kT, 1)}),
                                               global_pool(kX, 0, kU, kApartOff, {key(kU, 0)}),
                                               global_pool(kT, kTOff, kO, 0, {})}
                          : std::vector<Group>{local_pool(kX, 0, kT, kTOff, {key(kT, 1)}),
                                               local_pool(kX, 0, kU, kApartOff, {key(kU, 0)}),
                                               local_pool(kT, kTOff, kO, 0, {})};
    apart.out = pool3(t);
    nets.push_back(apart);
  }
  // A local group whose slice reads T whole before its store writes U in
  // its place, T's last reader.
  Net in_place;
  in_place.what = "local groups: U exactly over T, T's last read before it";
  in_place.groups = {local_pool(kX, 0, kT, kTOff, {key(kT, 1)}), local_pool(kT, kTOff, kU, kTOff, {key(kU, 1)}),
                     local_pool(kU, kTOff, kO, 0, {})};
  in_place.out = pool3(pool3(t));
  in_place.t_after = bytes_of(pool3(t));
  nets.push_back(in_place);
  run_nets(nets);
}

// ---- Stores over a net input ----

TEST(DeviceCheckGroups, ANetInputWrittenOverIsRefusedToItsLaterReaders) {
  const T4 x = x_values(), u = pool3(x);
  std::vector<Net> nets;
  for (bool global_writer : {false, true})
    for (bool global_reader : {false, true}) {
      const Group writer = global_writer ? global_pool(kX, 0, kU, kXOff, {key(kU, 1)})
                                         : local_pool(kX, 0, kU, kXOff, {key(kU, 1)});
      // The later reader of X, and then U's.
      Net n;
      n.what = std::string(global_writer ? "a global layer" : "a local group") + " writes U over X; " +
               (global_reader ? "a global layer" : "a local group") + " reads X after it";
      n.groups = {writer, global_reader ? global_pool(kX, 0, kT, kTOff, {key(kT, 0)})
                                        : local_pool(kX, 0, kT, kTOff, {key(kT, 0)}),
                  local_pool(kU, kXOff, kO, 0, {})};
      n.refused = true;
      n.function = global_reader ? "refuse_global_read_overwritten" : "refuse_read_overwritten";
      n.x_after = bytes_of(u);  // the writer ran
      nets.push_back(n);
      // Control: nothing reads X after it.
      Net ok;
      ok.what = std::string(global_writer ? "a global layer" : "a local group") + " writes U over X; " +
                (global_reader ? "a global layer" : "a local group") + " reads U";
      ok.groups = {writer, global_reader ? global_pool(kU, kXOff, kO, 0, {}) : local_pool(kU, kXOff, kO, 0, {})};
      ok.out = pool3(u);
      ok.x_after = bytes_of(u);
      nets.push_back(ok);
    }
  run_nets(nets);
}

// ---- Groups issued from their records ----

// A network sent again issues its local groups from their records, unchecked
// (group_store.h): the places their stores left and the net inputs written
// over are the same as on a fresh card. Each network below follows one whose
// first groups are the same words, issued from their records: the refusals
// and answers of a fresh card.
TEST(DeviceCheckGroups, GroupsIssuedFromTheirRecordsLeaveWhatTheirCheckLeft) {
  const T4 x = x_values(), t = pool3(x);
  // G0 stores T; sent again, it is issued from its record, and G1's store
  // over T (which G2 reads) is refused all the same.
  Net first;
  first.what = "G0 stores T, G1 apart, G2 reads T";
  first.groups = {local_pool(kX, 0, kT, kTOff, {key(kT, 1)}), local_pool(kX, 0, kU, kApartOff, {key(kU, 0)}),
                  local_pool(kT, kTOff, kO, 0, {})};
  first.out = pool3(t);
  Net over = first;
  over.what = "the same G0 from its record, G1 storing over T";
  over.groups[1] = local_pool(kX, 0, kU, kTOff + kRow, {key(kU, 0)});
  over.refused = true, over.function = "refuse_store_over_live", over.out = T4();
  // A global layer writing U (read by no one) apart from X, then a local
  // group reading X; sent again with U over X, the local group, whose key
  // holds, is checked again and refused.
  Net apart;
  apart.what = "a global layer writes U apart, a local group reads X";
  apart.groups = {global_pool(kX, 0, kU, kApartOff, {key(kU, 0)}), local_pool(kX, 0, kO, 0, {})};
  apart.out = x.v.empty() ? T4() : pool3(x);
  Net over_x = apart;
  over_x.what = "the same with U over X";
  over_x.groups[0] = global_pool(kX, 0, kU, kXOff, {key(kU, 0)});
  over_x.refused = true, over_x.function = "refuse_read_overwritten", over_x.out = T4();
  over_x.x_after = bytes_of(pool3(x));
  run_nets({first, first, over, first, apart, apart, over_x, apart});
}

// ---- Copies into L2 SRAM ----

// A copy into L2 SRAM reads device memory as a load does: a group storing U
// over X and copying X's bytes after its store (of the net input, or by
// address from the neuron base) is refused; copied before the store, or a
// copy of bytes apart, it is right; a copy of the net input past its
// extent is refused.
TEST(DeviceCheckGroups, CopiesIntoL2SramAreLoadsToo) {
  const T4 x = x_values(), u = pool3(x);
  auto copy = [](uint8_t selector, uint64_t offset, uint32_t bytes) {
    return move(LD_G2L2, record<ld_g2l2_rec_t>([&](ld_g2l2_rec_t &r) {
                  r.offset = offset, r.l2_offset = 0x200000, r.id = kX, r.base_selector = selector;
                  r.byte_count = bytes;
                }).resized(24));
  };
  // G0 loads X, pools it, stores U over X (the copy in the load's time step
  // or after the store's), G1 reads U.
  auto net = [&](const std::string &what, const Words &c, bool after_store, const char *refusal) {
    Net n;
    n.what = what;
    Group g0 = local_pool(kX, 0, kU, kXOff, {key(kU, 1)});
    g0.steps[after_store ? 2 : 0].moves.push_back({0, c});
    n.groups = {g0, local_pool(kU, kXOff, kO, 0, {})};
    n.refused = refusal != nullptr;
    n.function = refusal;
    if (n.refused)
      n.x_after = bytes_of(x);  // nothing of G0 ran
    else
      n.out = pool3(u), n.x_after = bytes_of(u);
    return n;
  };
  run_nets({
      net("the net input copied before the store over it", copy(0, 0, uint32_t(kBytes)), false, nullptr),
      net("the net input copied after the store over it", copy(0, 0, uint32_t(kBytes)), true,
          "refuse_read_after_store"),
      net("its bytes copied by address after the store over them", copy(1, kXOff + kRow, 64), true,
          "refuse_read_after_store"),
      net("bytes apart copied by address after the store", copy(1, kApartOff, 64), true, nullptr),
      net("the net input copied four bytes past its extent", copy(0, 0, uint32_t(kBytes) + 4), false,
          "refuse_read_past_extent"),
  });
}

// ---- Items packed in words ----

// An 8-bit tensor of 3 items stored in slices of one item lies 4N, each
// item in its byte of the words: the stores write no byte of the absent
// fourth item. A later group loading it in slices of 3 takes its words whole,
// those bytes with them: no byte it uses lies past what was stored, and the
// network is right.
TEST(DeviceCheckGroups, WordsOfItemsStoredOneByOneAreLoadedWhole) {
  constexpr uint32_t n = 3, c = 2, h = 4, w = 6, plane = h * w;
  // X 4N as the host gives it, every byte of its word-batch set.
  Bytes x4(4 * size_t(c) * plane);
  for (size_t i = 0; i < x4.size(); i++) x4[i] = uint8_t(i * 37 + 11);
  T4 x{int(n), int(c), int(h), int(w)};
  for (uint32_t i = 0; i < n; i++)
    for (uint32_t e = 0; e < c * plane; e++) x.at(int(i), int(e / plane), int(e % plane / w), int(e % w)) = x4[4 * e + i];
  auto group = [&](uint32_t in, uint64_t in_off, uint32_t out, uint64_t out_off, uint32_t n_slice) {
    Group g;
    g.inputs = {in};
    g.n_slice = n_slice;
    if (out != kO) g.new_keys = {key(out, 1)};
    pool_param_t p = {};
    p.c = c, p.kh = p.kw = 3, p.pad_h = p.pad_h_after = p.pad_w = p.pad_w_after = 1, p.stride_h = p.stride_w = 1;
    const Words load = in == kX ? move(LD_INPUT_NEURON, ld_input(kLocalIn, kX, DSIZE_8, 0, 1))
                                : move(LD_ITM_NEURON, record<ld_itm_neuron_rec_t>(
                                                          ld_itm(in_off, kLocalIn, in, 0, in, DSIZE_8),
                                                          [](auto &r) { r.pack_flag = 1; }));
    const Words store = out == kO ? move(ST_OUTPUT_NEURON, st_output(kLocalOut, kO, DSIZE_8))
                                  : move(ST_ITM_NEURON, record<st_itm_neuron_rec_t>(
                                                            st_itm(out_off, kLocalOut, out, DSIZE_8, out),
                                                            [](auto &r) { r.f.pack_flag = 1; }));
    g.steps = {{{}, {{0, load}}},
               {{{0, layer(DYNAMIC_LAYER_POOLING, DSIZE_8, record_of(p), {in << 16 | out, kLocalIn, kLocalOut})}}, {}},
               {{}, {{0, store}}}};
    return g;
  };
  const Words desc = description({kX}, {kO}, {group(kX, 0, kT, kTOff, 1), group(kT, kTOff, kO, 0, n)});
  const T4 want = pool3(pool3(x));
  Bytes want1n(want.v.size());
  for (size_t i = 0; i < want1n.size(); i++) want1n[i] = uint8_t(want.v[i]);
  for_eager_and_api_cards([&](Card &card) {
    const Bytes fill(0x10000, kFill);
    card.write(kNeuron + kTOff, fill.data(), fill.size());
    card.write(kNeuron + kXOff, x4.data(), x4.size());
    card.write(kDesc, desc.raw().data(), desc.raw().size());
    RunMessage m;
    m.inputs = {IoInput{kNeuron + kXOff, 0, DSIZE_8, {n, c, h, w}, 0}};
    m.outputs = {IoOutput{kOutAddr, 0, 0}};
    m.description_addr = kDesc;
    m.description_words = uint32_t((desc.size_bytes() + 3) / 4);
    use_card_areas(m);
    ASSERT_TRUE(AnswerOk(card, card.send(111, run_payload(m))));
    EXPECT_EQ(card.read(kOutAddr, want1n.size()), want1n);
  });
}

// ---- Loads past their tensor's extent ----

// A global 1x1 convolution of weight 1 (kernel width `kw`: each output
// element the sum of kw columns) from X to T, then a local group loading T
// as `reference` lays it out, at `load_off`.
Net narrower_upstream(uint16_t kw, uint32_t reference, uint64_t load_off, const char *what) {
  ConvParams p;
  p.input_c = C, p.output_c = C, p.groups = C, p.kh = 1, p.kw = kw;
  const Words refs =
      Words().append(net_io_ref(kX)).append(coeff_ref(0)).append(neuron_ref(kT, kTOff));
  Net n;
  n.what = what;
  n.groups = {global_group({kX}, {key(kT, 1)}, layer(DYNAMIC_LAYER_CONV, kFp32, conv_record(p), refs)),
              local_pool(kT, load_off, kO, 0, {}, reference)};
  return n;
}

TEST(DeviceCheckGroups, LoadsPastTheirTensorsExtentAreRefusedBeforeTheGroup) {
  // Depthwise weights of 1 per tap: T = X (width 1), or T's column j the sum
  // of X's columns j to j + 4 (width 5, W - 4 columns).
  const Bytes ones = local_rig::bytes_of(std::vector<float>(64, 1.0f));
  const T4 x = x_values();
  std::vector<Net> nets;
  Net ok = narrower_upstream(1, kX, kTOff, "a 1x1 convolution, its output loaded as the net input it came from");
  ok.out = pool3(x);
  nets.push_back(ok);
  Net wide = narrower_upstream(5, kX, kTOff,
                               "the convolution given kernel width 5: its output loaded as the net input's shape");
  wide.refused = true, wide.function = "refuse_read_past_extent";
  nets.push_back(wide);
  // (A load of a tensor a layer registered with its address reads it there,
  // whatever its offset: the load's own rule. A tensor a local group
  // stored has none: the load reads where its offset says.)
  Net elsewhere;
  elsewhere.what = "a tensor a local group stored, loaded one row past where it lies";
  elsewhere.groups = {local_pool(kX, 0, kT, kTOff, {key(kT, 1)}), local_pool(kT, kTOff + kRow, kO, 0, {})};
  elsewhere.refused = true, elsewhere.function = "refuse_read_elsewhere";
  nets.push_back(elsewhere);
  Net there;
  there.what = "the same tensor loaded where it lies";
  there.groups = {local_pool(kX, 0, kT, kTOff, {key(kT, 1)}), local_pool(kT, kTOff, kO, 0, {})};
  there.out = pool3(pool3(x));
  nets.push_back(there);
  for_eager_and_api_cards([&](Card &card) {
    for (const Net &n : nets) {
      SCOPED_TRACE(n.what);
      card.write(kCoeff, ones.data(), ones.size());
      const size_t seen = card.console().size();
      const auto a = send(card, n);
      ASSERT_TRUE(a.has_value());
      const std::string said = card.console().substr(seen);
      if (n.refused) {
        EXPECT_TRUE(AnswerOk(card, a, 1009u)) << said;
        EXPECT_NE(said.find(std::string("device_check.cpp: ") + n.function), std::string::npos) << said;
        // The line names the load, the tensor, its extent and the shape
        // laid out; or where the load takes it and where it lies.
        if (std::string(n.function) == "refuse_read_elsewhere") {
          EXPECT_NE(said.find("LD_ITM_NEURON (type 2) takes tensor 3 from 0x"), std::string::npos) << said;
          EXPECT_NE(said.find("where the run's stores of it begin at 0x"), std::string::npos) << said;
        } else {
          EXPECT_NE(said.find("LD_ITM_NEURON of tensor 3"), std::string::npos) << said;
          EXPECT_NE(said.find("laid out as 2 x 2 x 4 x 6"), std::string::npos) << said;
          EXPECT_NE(said.find("past the tensor's extent"), std::string::npos) << said;
        }
        EXPECT_EQ(card.read(kOutAddr, 64), Bytes(64, kFill)) << "the net output was written";
      } else {
        ASSERT_TRUE(AnswerOk(card, a)) << said;
        EXPECT_EQ(card.read(kOutAddr, kBytes), bytes_of(n.out));
      }
    }
  });
}

}  // namespace
}  // namespace zv::test
