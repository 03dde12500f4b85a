// A move's packing against the layout of the tensor it moves (the moves of
// firmware/interp/move_ctrl.cpp): a load, store or move lays a tensor's
// items in device memory as the run lays them there, where the run knows it,
// or is refused before the group's first command with a line naming the
// move, its flag and data size, and the tensor's layout.
//
// The layouts the run knows: a net input it reads from its own 4N copy, a
// net output it converts (code 1: from 4N words; 2: from one item to an
// element), a tensor an earlier group stored. A tensor the host gives or
// takes as the description lays it is moved as the flag says.
//
// One table: a load (LD_INPUT_NEURON, LD_ITM_NEURON) of net input 1, an
// identity pooling, a store (ST_OUTPUT_NEURON, ST_ITM_NEURON,
// ST_ITM_EXTEND_NEURON) into net output 9; or two groups, the first storing
// intermediate tensor 7 and the second loading it (or moving it into the
// output with MV_OUTPUT_NEURON). Float and 8-bit, one to five items in
// slices of four (4N's word-batch edges), pack_flag 0 and 1.
// Each row runs on a card whose local memory and device memory around the
// tensors hold zeros and on one where they hold a pattern (what an earlier
// message leaves): a served row answers its reference on both, a refused
// row is refused on both with nothing written. On the eager card, the three
// deferred seeds with the race checker and the ARM image.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "api_checks.h"
#include "card.h"
#include "interp/fullnet.h"
#include "interp/layer_records.h"
#include "interp/record_fields.h"
#include "net_writer.h"
#include "net_writer_cnn.h"

namespace zv::test {
namespace {

using host::Card;
using namespace net;
using namespace net::card_areas;
using Bytes = std::vector<uint8_t>;

constexpr uint32_t kFp32 = DSIZE_FP32, kInt8 = DSIZE_8;
constexpr uint32_t kLocalIn = 0, kLocalOut = 0x1000, kLocalUsed = 0x2000;
constexpr uint32_t kInId = 1, kMidId = 7, kOutId = 9;
constexpr uint32_t C = 3, H = 2, W = 5, kPlane = C * H * W;
constexpr uint64_t kCopy = kIn + 0x800000;       // net input 1's 4N copy
constexpr uint64_t kMidOff = kBoundary + 0x10000;  // tensor 7, from the neuron base
constexpr uint64_t kWork = kOut + 0x100000;       // the network's output before its conversion
constexpr uint64_t kRoom = 0x1000;                // bytes filled around each tensor

enum class Ld { Input, Itm };
enum class St { Output, Itm, Extend };
// How net input 1 reaches the card: the host's bytes with a 4N copy the run
// makes, the host's bytes one item to an element, or the host's 4N words.
enum class In { Copy, Host1N, Host4N };

struct Row {
  const char *what;
  bool int8;
  uint32_t n;
  In in;
  Ld ld;
  uint8_t ld_pack;
  St st;
  uint8_t st_pack;
  uint32_t code = 0;  // the output's conversion
  bool two_groups = false;  // stored as tensor 7 (st_pack) by one group, loaded (ld_pack) by another
  const char *refusal = nullptr;  // text of the refusal; none: served
  bool moved = false;  // of two groups, the second moves tensor 7 into the output (MV_OUTPUT_NEURON)
};

uint32_t elem(bool int8) { return int8 ? 1 : 4; }

// The input's items one to an element: bytes, or floats on a grid.
Bytes input_of(const Row &r) {
  Bytes b(size_t(r.n) * kPlane * elem(r.int8));
  for (size_t i = 0; i < b.size(); i++) b[i] = uint8_t(i * 29 + 7 + i / 61);
  if (!r.int8)
    for (size_t i = 0; i < b.size(); i += 4) b[i + 3] = uint8_t(0x3c + i / 4 % 5);  // finite floats
  return b;
}

// 8-bit items of n items one to an element, four to a word (the padding
// items' bytes `pad`).
Bytes four_n(const Bytes &one, uint32_t n, uint8_t pad) {
  Bytes b(size_t(n + 3) / 4 * 4 * kPlane, pad);
  for (uint32_t i = 0; i < n; i++)
    for (uint32_t k = 0; k < kPlane; k++) b[(i / 4 * kPlane + k) * 4 + i % 4] = one[i * kPlane + k];
  return b;
}

// A 1x1 max pooling of stride 1: the identity of every element.
Words identity(bool int8, uint32_t in, uint32_t out) {
  pool_param_t p = {};
  p.c = C, p.kh = p.kw = 1, p.stride_h = p.stride_w = 1;
  return layer(DYNAMIC_LAYER_POOLING, int8 ? kInt8 : kFp32, record_of(p), {in << 16 | out, kLocalIn, kLocalOut});
}

Words load(const Row &r, uint32_t id, uint64_t offset) {
  const uint32_t ds = r.int8 ? kInt8 : kFp32;
  if (r.ld == Ld::Input && !r.two_groups) return move(LD_INPUT_NEURON, ld_input(kLocalIn, id, ds, 0, r.ld_pack));
  return move(LD_ITM_NEURON, record<ld_itm_neuron_rec_t>(ld_itm(offset, kLocalIn, id, 0, id, ds),
                                                          [&](ld_itm_neuron_rec_t &m) { m.pack_flag = r.ld_pack; }));
}

Words store(const Row &r, St st, uint8_t pack, uint32_t id, uint64_t offset) {
  const uint32_t ds = r.int8 ? kInt8 : kFp32;
  if (st == St::Output)
    return move(ST_OUTPUT_NEURON, record<st_output_neuron_rec_t>(st_output(kLocalOut, id, ds),
                                                                 [&](st_output_neuron_rec_t &m) { m.pack_flag = pack; }));
  if (st == St::Itm) {
    st_itm_neuron_rec_t m = {};
    m.offset = offset;
    m.f.local_addr = kLocalOut;
    m.f.id = uint16_t(id);
    m.f.container_id = uint16_t(id);
    m.f.data_size = ds;
    m.f.pack_flag = pack;
    return move(ST_ITM_NEURON, record_of(m));
  }
  st_itm_extend_neuron_rec_t m = {};
  m.offset = offset;
  m.local_addr = kLocalOut;
  m.id = id;
  m.container_id = id;
  m.data_size = ds;
  m.pack_flag = pack;
  return move(ST_ITM_EXTEND_NEURON, record_of(m));
}

Group group(uint32_t in, uint32_t out, const Words &ld, const Words &st, bool int8, uint32_t n_slice) {
  Group g;
  g.inputs = {in};
  g.n_slice = n_slice;
  g.steps = {{{}, {{0, ld}}}, {{{0, identity(int8, in, out)}}, {}}, {{}, {{0, st}}}};
  return g;
}

// The output as the host reads it at kOut, and its bytes (the items' own:
// `unset` marks the padding bytes of 4N words).
struct Want {
  Bytes bytes;
  std::vector<bool> unset;
};
Want want_laid(bool packed, const Bytes &one, uint32_t n) {
  if (!packed) return {one, std::vector<bool>(one.size(), false)};
  Want w{four_n(one, n, 0), {}};
  const Bytes marks = four_n(Bytes(one.size(), 1), n, 0);
  for (uint8_t m : marks) w.unset.push_back(m == 0);
  return w;
}
Want want_of(const Row &r, const Bytes &one) {
  // 8-bit: the host's layout is 4N where the output is stored packed and
  // not converted, or converted to 4N (code 2).
  return want_laid(r.int8 && (r.code == 2 || (r.code == 0 && (r.moved || (!r.two_groups && r.st_pack != 0)))), one,
                   r.n);
}

// Local memory and device memory around the tensors hold `fill` (0 as on a
// fresh card, a pattern as an earlier message leaves); the outputs a canary.
void fill_around(Card &card, size_t in_bytes, size_t out_bytes, uint8_t fill) {
  const Bytes lane(kLocalUsed, fill);
  for (uint32_t l = 0; l < 64; l++) card.write(0x08000000ull | l << 19, lane.data(), lane.size());
  const Bytes around(4 * in_bytes + kRoom, fill);
  card.write(kCopy, around.data(), around.size());
  card.write(kNeuron + kMidOff, around.data(), around.size());
  card.write(kWork, around.data(), around.size());
  card.write(kIn, around.data(), around.size());
  const Bytes canary(out_bytes + 16, 0xee);
  card.write(kOut, canary.data(), canary.size());
}

std::optional<host::Answer> send_row(Card &card, const Row &r, const Bytes &one, size_t out_bytes, uint8_t fill) {
  fill_around(card, one.size(), out_bytes, fill);
  const Bytes host = r.in == In::Host4N ? four_n(one, r.n, fill) : one;
  card.write(kIn, host.data(), host.size());

  const uint32_t ds = r.int8 ? kInt8 : kFp32;
  std::vector<Group> groups;
  if (r.two_groups) {
    Group a = group(kInId, kMidId, move(LD_INPUT_NEURON, ld_input(kLocalIn, kInId, ds, 0, r.int8 ? 1 : 0)),
                    store(r, St::Itm, r.st_pack, kMidId, kMidOff), r.int8, 4);
    a.new_keys = {key(kMidId, 1)};
    groups.push_back(a);
    if (r.moved) {
      // (Two time steps: a group of one is a global layer.)
      Group b;
      b.inputs = {kMidId};
      b.n_slice = 4;
      b.steps = {{{}, {{0, move(MV_OUTPUT_NEURON, record<mv_output_neuron_rec_t>([&](auto &m) {
                                   m.src_offset = kMidOff, m.f.source_id = kMidId, m.f.C = C, m.f.dst_channels = C;
                                   m.f.dst_id = kOutId, m.f.data_size = ds;
                                 }))}}},
                 {{}, {}}};
      groups.push_back(b);
    } else {
      groups.push_back(group(kMidId, kOutId, load(r, kMidId, kMidOff), store(r, St::Output, 0, kOutId, 0), r.int8, 4));
    }
  } else {
    groups.push_back(group(kInId, kOutId, load(r, kInId, 0), store(r, r.st, r.st_pack, kOutId, 0), r.int8, 4));
  }
  const Words desc = description({kInId}, {kOutId}, groups);
  card.write(kDesc, desc.raw().data(), desc.raw().size());
  RunMessage m;
  use_one_output_run(m, desc);
  m.has_4n_addr = r.in == In::Copy;
  m.inputs = {IoInput{kIn, r.in == In::Copy ? kCopy : 0, ds, {r.n, C, H, W}, 0}};
  m.outputs = {IoOutput{kOut, r.code != 0 ? kWork : 0, r.code}};
  return card.send(111, run_payload(m));
}

// The answer to a row: refused with a line holding `refusal` and the output
// as it was, or served with the output's items `w` (padding items aside).
void check_answer(Card &card, const std::optional<host::Answer> &a, size_t seen, const Want &w, const char *refusal);

void run_row(Card &card, const Row &r, uint8_t fill) {
  SCOPED_TRACE(std::string(r.what) + ", " + std::to_string(r.n) + (r.int8 ? " 8-bit items" : " float items") +
               (fill ? ", after a pattern" : ", after zeros"));
  const Bytes one = input_of(r);
  const Want w = want_of(r, one);
  const size_t seen = card.console().size();
  check_answer(card, send_row(card, r, one, w.bytes.size(), fill), seen, w, r.refusal);
}

void check_answer(Card &card, const std::optional<host::Answer> &a, size_t seen, const Want &w, const char *refusal) {
  ASSERT_TRUE(a.has_value()) << "no answer";
  if (refusal != nullptr) {
    EXPECT_TRUE(AnswerOk(card, a, 1009u));
    const std::string said = card.console().substr(seen);
    EXPECT_NE(said.find(refusal), std::string::npos) << said;
    EXPECT_EQ(card.read(kOut, w.bytes.size() + 16), Bytes(w.bytes.size() + 16, 0xee)) << "the output was written";
    return;
  }
  if (!AnswerOk(card, a)) return ADD_FAILURE() << "not served: " << card.console().substr(seen);
  const Bytes got = card.read(kOut, w.bytes.size() + 16);
  size_t bad = 0;
  for (size_t i = 0; i < w.bytes.size(); i++)
    if (!w.unset[i] && got[i] != w.bytes[i] && bad++ < 4)
      ADD_FAILURE() << "output byte " << i << ": " << int(got[i]) << ", want " << int(w.bytes[i]);
  EXPECT_EQ(bad, 0u);
  EXPECT_EQ(Bytes(got.begin() + long(w.bytes.size()), got.end()), Bytes(16, 0xee)) << "written past the output";
}

// The rows: for each item count, the flags that agree with the tensor's
// layout (served) and those that do not (refused).
std::vector<Row> rows() {
  std::vector<Row> t;
  const char *copy_1n = "with pack_flag 0 and data size 2 moves it one item to an element (1N) in device memory, "
                        "where the run's 4N copy of the net input";
  const char *to_4n = "moves it one item to an element (1N) in device memory, where the net output's conversion";
  const char *to_1n = "moves it four 8-bit items to a 4-byte word (4N) in device memory, where the net output's conversion";
  const char *stored_4n = "moves it one item to an element (1N) in device memory, where an earlier group's store";
  const char *stored_1n = "moves it four 8-bit items to a 4-byte word (4N) in device memory, where an earlier group's store";
  for (uint32_t n : {1u, 3u, 4u, 5u}) {
    const bool one = n == 1;
    // Float: the flags lay nothing otherwise.
    for (uint8_t f : {0, 1}) {
      t.push_back({"float loaded and stored with the flags", false, n, In::Host1N, Ld::Input, f, St::Output, f});
      t.push_back({"float by LD_ITM_NEURON and ST_ITM_NEURON", false, n, In::Host1N, Ld::Itm, f, St::Itm, f});
    }
    // Loads of net input 1 stored 4N by the run: one item read one to an
    // element takes its words' padding bytes as items.
    for (Ld ld : {Ld::Input, Ld::Itm}) {
      t.push_back({"8-bit input's 4N copy, pack_flag 1", true, n, In::Copy, ld, 1, St::Output, 0});
      t.push_back({"8-bit input's 4N copy, pack_flag 0", true, n, In::Copy, ld, 0, St::Output, 0, 0, false,
                   one ? copy_1n : nullptr});
    }
    // The host's own layout: one item one to an element, or 4N words.
    if (one) t.push_back({"the host's 8-bit bytes, pack_flag 0", true, n, In::Host1N, Ld::Input, 0, St::Output, 0});
    t.push_back({"the host's 8-bit 4N words, pack_flag 1", true, n, In::Host4N, Ld::Itm, 1, St::Itm, 1});
    // Stores into a net output the run converts, or the host takes as laid.
    for (St st : {St::Output, St::Itm, St::Extend})
      for (uint8_t f : {0, 1}) {
        t.push_back({"8-bit output taken as stored", true, n, In::Copy, Ld::Input, 1, st, f});
        t.push_back({"8-bit output converted from 4N", true, n, In::Copy, Ld::Input, 1, st, f, 1, false,
                     f ? nullptr : to_4n});
        t.push_back({"8-bit output converted from 1N", true, n, In::Copy, Ld::Input, 1, st, f, 2, false,
                     f ? to_1n : nullptr});
      }
    // A tensor an earlier group stored: loaded as it lies. One item loads
    // with pack_flag 0 one to an element, else in 4N words.
    for (uint8_t s : {0, 1})
      for (uint8_t l : {0, 1}) {
        const bool spread = l == 0 && one;
        const char *refusal = s && spread ? stored_4n : !s && !spread ? stored_1n : nullptr;
        t.push_back({"8-bit tensor stored by an earlier group", true, n, In::Copy, Ld::Itm, l, St::Output, s, 0, true,
                     refusal});
      }
    // Moved whole words into the output (MV_OUTPUT_NEURON): from a tensor
    // stored so, into an output taken as laid or converted from 4N.
    t.push_back({"float tensor moved", false, n, In::Host1N, Ld::Itm, 0, St::Output, 0, 0, true, nullptr, true});
    for (uint32_t code : {0u, 1u, 2u})
      for (uint8_t s : {0, 1})
        t.push_back({"8-bit tensor moved", true, n, In::Copy, Ld::Itm, 0, St::Output, s, code, true,
                     !s ? stored_1n : code == 2 ? to_1n : nullptr, true});
  }
  return t;
}

// Tensor 7 written 4N by a conversion to 8 bits, then written again as floats
// elsewhere by the conversion back: a float load of it is served (the newest
// writer's layout holds, not the first's), and answers the input's values.
TEST(MoveCtrlPack, TheNewestGlobalWriterOfATensorSetsItsLayout) {
  constexpr uint32_t n = 5;
  constexpr uint64_t kFloatOff = kMidOff + 0x10000;
  std::vector<float> in(size_t(n) * kPlane);
  for (size_t i = 0; i < in.size(); i++) in[i] = float(int(i % 37)) - 18.0f;  // integers: the round trip keeps them
  const Row r{"float load of a tensor written again as floats", false, n, In::Host1N, Ld::Itm, 0, St::Output, 0, 0, true};
  const std::vector<Group> groups = {
      global_group({kInId}, {key(kMidId, 2)},
                   layer(DYNAMIC_LAYER_DTYPE_CONVERT, kFp32, dtype_convert_record(0, 2),
                         Words().append(net_io_ref(kInId)).append(neuron_ref(kMidId, kMidOff)))),
      global_group({kMidId}, {},
                   layer(DYNAMIC_LAYER_DTYPE_CONVERT, kInt8, dtype_convert_record(2, 0),
                         Words().append(neuron_ref(kMidId, 0)).append(neuron_ref(kMidId, kFloatOff)))),
      group(kMidId, kOutId, load(r, kMidId, kFloatOff), store(r, St::Output, 0, kOutId, 0), false, 4)};
  const Words desc = description({kInId}, {kOutId}, groups);
  for_eager_and_api_cards([&](Card &card) {
    card.write(kIn, in.data(), in.size() * 4);
    card.write(kDesc, desc.raw().data(), desc.raw().size());
    RunMessage m;
    use_one_output_run(m, desc);
    m.inputs = {IoInput{kIn, 0, kFp32, {n, C, H, W}, 0}};
    m.outputs = {IoOutput{kOut, 0, 0}};
    auto a = card.send(111, run_payload(m));
    ASSERT_TRUE(AnswerOk(card, a)) << card.console();
    EXPECT_EQ(values_of<float>(card.read(kOut, in.size() * 4)), in);
  });
}

TEST(MoveCtrlPack, EveryMoveLaysItsTensorAsTheRunLaysIt) {
  const std::vector<Row> table = rows();
  for_eager_and_api_cards([&](Card &card) {
    for (const Row &r : table)
      for (uint8_t fill : {uint8_t(0), uint8_t(0x5c)}) {
        run_row(card, r, fill);
        if (::testing::Test::HasFatalFailure()) return;
      }
  });
}


// ---- One record of a tensor's layout, every reader alike ----
//
// Tensor 7 is written by a writer, or by two in turn (the second at another
// place, from the input again, as a later layer writes a tensor anew), then
// read by a reader into net output 9; or net input 1, read from the run's 4N
// copy, is read so. The model, from what each writes and reads (not from the
// firmware's record): 8-bit items lie as the newest write laid them (4N: the
// 4N copy, a global layer in store mode 4N, a store with pack_flag 1, a move
// of whole words; 1N: a global layer in store mode 1N, a store with
// pack_flag 0), and a reader of another layout (a global layer's input store
// mode; a load with pack_flag 1, or 0 of more than one item: 4N words; a load
// of one item with pack_flag 0: 1N; a move: 4N words) is refused before its
// first command, naming the writer that laid it. A store or move is also
// held to what an earlier group's store of the tensor laid. (A store or move
// elsewhere than where a global layer placed the tensor writes no second
// copy its readers read: left out.) Float items have one
// layout but for the 4N copy, which lays their bytes as 8-bit items: every
// other float row served. Each row on zeroed and on pattern-filled memory.

enum class Wr { None, InputCopy, Global1N, Global4N, Store1N, Store4N, Move };
enum class Rd { Global1N, Global4N, Load0, Load1, Move };

constexpr uint64_t kMid2Off = kMidOff + 0x800;  // where a second writer writes tensor 7
constexpr uint32_t k1N = 0, k4N = 2;            // store modes

struct LayoutRow {
  bool int8;
  uint32_t n;
  Wr first, second;
  Rd reader;
};

const char *wr_name(Wr w) {
  static const char *const names[] = {"none",         "4N copy",      "global 1N", "global 4N",
                                      "store flag 0", "store flag 1", "move"};
  return names[int(w)];
}
const char *rd_name(Rd r) {
  static const char *const names[] = {"global 1N", "global 4N", "load flag 0", "load flag 1", "move"};
  return names[int(r)];
}

uint32_t laid_by(Wr w) { return w == Wr::Global1N || w == Wr::Store1N ? 1 : 4; }
bool is_store(Wr w) { return w == Wr::Store1N || w == Wr::Store4N; }
bool is_global(Wr w) { return w == Wr::Global1N || w == Wr::Global4N; }
// Whether the second writer writes elsewhere than where the first placed it.
bool elsewhere(Wr first, Wr second) { return (is_store(second) || second == Wr::Move) && is_global(first); }
const char *cause(Wr w) {
  return w == Wr::InputCopy ? "the run's 4N copy of the net input (the message gives it a 4N address)"
         : is_global(w)     ? "the output store mode of the global layer that wrote it"
         : is_store(w)      ? "an earlier group's store of it"
                            : "an earlier move of it";
}
std::string words(uint32_t p) {
  return p == 4 ? "four 8-bit items to a 4-byte word (4N)" : "one item to an element (1N)";
}
std::string moved_otherwise(uint32_t reads, Wr by, uint32_t laid) {
  return "moves it " + words(reads) + " in device memory, where " + cause(by) + " lays it " + words(laid);
}

// A global layer copying `src` into `dst` in store mode `mode`: a squeeze
// (float, 8-bit 1N), an 8-bit multiply by 1 (4N).
Words global_copy(bool int8, const Words &src, const Words &dst, uint32_t mode) {
  const Words refs = Words().append(src).append(dst);
  if (!int8 || mode == k1N)
    return layer(DYNAMIC_LAYER_SQUEEZE, int8 ? kInt8 : kFp32,
                 record<squeeze_param_t>([](auto &r) { r.axis_num = 0; }), refs.words(), mode, mode);
  const Record times_one = record<mulshift_param_t>([](auto &r) {
    r.multiplier = 1, r.shift = 0;
    r.fix8b_opt[0] = r.fix8b_opt[1] = 1;
  });
  return layer(DYNAMIC_LAYER_MULSHIFT, kInt8, times_one, refs.words(), mode, mode);
}

// Net input 3: the same items as net input 1, one to an element (what a
// global layer in store mode 1N reads).
constexpr uint32_t kIn1NId = 3;
constexpr uint64_t kIn1N = kIn + 0x10000;

Words ref_of(uint32_t id, uint64_t off) { return id == kMidId ? neuron_ref(id, off) : net_io_ref(id); }

// A group of two time steps moving whole words of `src` into `dst`.
Group move_group(bool int8, uint32_t src, uint64_t src_off, uint32_t dst, uint64_t dst_off) {
  const uint32_t ds = int8 ? kInt8 : kFp32;
  Group g;
  g.inputs = {src};
  g.n_slice = 4;
  const Words mv = dst == kOutId ? move(MV_OUTPUT_NEURON, record<mv_output_neuron_rec_t>([&](auto &m) {
                                     m.src_offset = src_off, m.f.source_id = uint16_t(src), m.f.C = C;
                                     m.f.dst_channels = C, m.f.dst_id = dst, m.f.data_size = ds;
                                   }))
                                 : move(MV_ITM_NEURON, record<mv_itm_neuron_rec_t>([&](auto &m) {
                                     m.src_offset = src_off, m.dst_offset = dst_off, m.f.source_id = uint16_t(src);
                                     m.f.C = C, m.f.dst_channels = C, m.f.dst_id = dst, m.f.data_size = ds;
                                   }));
  g.steps = {{{}, {{0, mv}}}, {{}, {}}};
  return g;
}

// A local group loading `src` with `ld_pack`, storing it into `dst` with
// `st_pack`.
Group local_copy(const LayoutRow &lr, uint32_t src, uint64_t src_off, uint8_t ld_pack, uint32_t dst,
                 uint64_t dst_off, uint8_t st_pack) {
  const Row r{"", lr.int8, lr.n, In::Host1N, src == kInId ? Ld::Input : Ld::Itm, ld_pack, St::Itm, st_pack};
  return group(src, dst, load(r, src, src_off), store(r, dst == kOutId ? St::Output : St::Itm, st_pack, dst, dst_off),
               lr.int8, 4);
}

// A writer of tensor 7 at `off` from the net inputs (8-bit: input 1 in 4N
// words, input 3 one item to an element).
Group writer(const LayoutRow &r, Wr w, uint64_t off) {
  if (is_global(w)) {
    const uint32_t src = w == Wr::Global4N ? kInId : kIn1NId;
    return global_group({src}, {}, global_copy(r.int8, net_io_ref(src), neuron_ref(kMidId, off),
                                               w == Wr::Global4N ? k4N : k1N));
  }
  if (w == Wr::Move) return move_group(r.int8, kInId, 0, kMidId, off);
  return local_copy(r, kInId, 0, r.int8 ? 1 : 0, kMidId, off, w == Wr::Store4N ? 1 : 0);
}

Group reader(const LayoutRow &r, uint32_t src, uint64_t src_off) {
  switch (r.reader) {
    case Rd::Global1N:
    case Rd::Global4N: {
      const uint32_t m = r.reader == Rd::Global4N ? k4N : k1N;
      return global_group({src}, {}, global_copy(r.int8, ref_of(src, src_off), net_io_ref(kOutId), m));
    }
    case Rd::Move:
      return move_group(r.int8, src, src_off, kOutId, 0);
    default: {
      const uint8_t f = r.reader == Rd::Load1 ? 1 : 0;
      return local_copy(r, src, src_off, f, kOutId, 0, f);
    }
  }
}

// The model's answer: the refusal's text (empty: served) and whether the
// output lies in 4N words.
struct Expect {
  std::string refusal;
  bool packed;
};
Expect expect_of(const LayoutRow &r) {
  const bool packed = r.int8 && (r.reader == Rd::Global4N || r.reader == Rd::Load1 || r.reader == Rd::Move);
  uint32_t laid = r.int8 || r.first == Wr::InputCopy ? laid_by(r.first) : 1;
  Wr by = r.first;
  if (r.second != Wr::None) {
    // The second writer reads the input again: a store or move is held
    // only by an earlier store's layout.
    if ((is_store(r.second) || r.second == Wr::Move) && is_store(r.first) && laid_by(r.second) != laid)
      return {moved_otherwise(laid_by(r.second), r.first, laid), packed};
    laid = laid_by(r.second), by = r.second;
  }
  const uint32_t reads = !r.int8 || r.reader == Rd::Global1N || (r.reader == Rd::Load0 && r.n == 1) ? 1 : 4;
  if (reads == laid) return {"", packed};
  const uint32_t id = r.first == Wr::InputCopy ? kInId : kMidId;
  if (r.reader == Rd::Global1N || r.reader == Rd::Global4N)
    return {"reads tensor " + std::to_string(id) + " in store mode " + std::to_string(reads == 4 ? k4N : k1N) + " (" +
                (reads == 4 ? "4N" : "1N") + "), must be " + (laid == 4 ? "4N" : "1N") + " as its writer laid it",
            packed};
  return {moved_otherwise(reads, by, laid), packed};
}

std::optional<host::Answer> send_layout_row(Card &card, const LayoutRow &r, const Bytes &one, size_t out_bytes,
                                            uint8_t fill) {
  fill_around(card, one.size(), out_bytes, fill);
  // The host's input: one item to an element where the run copies it 4N,
  // else (8-bit) in 4N words, which every writer reads.
  const Bytes host = r.int8 && r.first != Wr::InputCopy ? four_n(one, r.n, fill) : one;
  card.write(kIn, host.data(), host.size());
  card.write(kIn1N, one.data(), one.size());
  std::vector<Group> groups;
  uint32_t t = kInId;
  uint64_t at = 0;
  if (r.first != Wr::InputCopy) {
    t = kMidId, at = kMidOff;
    groups.push_back(writer(r, r.first, kMidOff));
    groups.back().new_keys = {key(kMidId, 1)};
    if (r.second != Wr::None) {
      groups.push_back(writer(r, r.second, kMid2Off));
      at = kMid2Off;
    }
  }
  groups.push_back(reader(r, t, at));
  const Words desc = description({kInId, kIn1NId}, {kOutId}, groups);
  card.write(kDesc, desc.raw().data(), desc.raw().size());
  RunMessage m;
  use_one_output_run(m, desc);
  m.has_4n_addr = r.first == Wr::InputCopy;
  const uint32_t ds = r.int8 ? kInt8 : kFp32;
  m.inputs = {IoInput{kIn, r.first == Wr::InputCopy ? kCopy : 0, ds, {r.n, C, H, W}, 0},
              IoInput{kIn1N, 0, ds, {r.n, C, H, W}, 0}};
  m.outputs = {IoOutput{kOut, 0, 0}};
  return card.send(111, run_payload(m));
}

std::vector<LayoutRow> layout_rows() {
  std::vector<LayoutRow> t;
  const Wr writers[] = {Wr::Global1N, Wr::Global4N, Wr::Store1N, Wr::Store4N, Wr::Move};
  const Rd readers[] = {Rd::Global1N, Rd::Global4N, Rd::Load0, Rd::Load1, Rd::Move};
  for (bool int8 : {true, false})
    for (uint32_t n : {1u, 5u})
      for (Rd rd : readers) {
        // (Float: one layout, whatever the modes and flags say.)
        if (!int8 && (rd == Rd::Global4N || rd == Rd::Load1)) continue;
        t.push_back({int8, n, Wr::InputCopy, Wr::None, rd});
        for (Wr a : writers) {
          if (!int8 && (a == Wr::Global4N || a == Wr::Store4N)) continue;
          // (The 1N global copy, a squeeze, drops the batch of one item.)
          if (n == 1 && a == Wr::Global1N) continue;
          t.push_back({int8, n, a, Wr::None, rd});
          for (Wr b : writers)
            if (int8 && laid_by(a) != laid_by(b) && !elsewhere(a, b) && !(n == 1 && b == Wr::Global1N))
              t.push_back({int8, n, a, b, rd});
        }
      }
  return t;
}

TEST(MoveCtrlPack, OneRecordAnswersEveryReaderOfATensorAlike) {
  const std::vector<LayoutRow> table = layout_rows();
  const size_t cards = 1 + api_cards().size();
  for (size_t k = 0; k < cards; k++)
    for_the_rows_card(k, [&](Card &card) {
      for (size_t i = k; i < table.size(); i += cards)
        for (uint8_t fill : {uint8_t(0), uint8_t(0x5c)}) {
          const LayoutRow &r = table[i];
          SCOPED_TRACE(std::string(r.int8 ? "8-bit" : "float") + ", " + std::to_string(r.n) + " items, " +
                       wr_name(r.first) + (r.second != Wr::None ? std::string(" then ") + wr_name(r.second) : "") +
                       ", read by " + rd_name(r.reader) + (fill ? ", after a pattern" : ", after zeros"));
          Row basis{"", r.int8, r.n, In::Host1N, Ld::Itm, 0, St::Output, 0};
          const Bytes one = input_of(basis);
          const Expect e = expect_of(r);
          const Want w = want_laid(e.packed, one, r.n);
          const size_t seen = card.console().size();
          check_answer(card, send_layout_row(card, r, one, w.bytes.size(), fill), seen, w,
                       e.refusal.empty() ? nullptr : e.refusal.c_str());
          if (::testing::Test::HasFatalFailure()) return;
        }
    });
}

// ---- A net input given one item an element ----
//
// A message that carries 4N addresses and gives an 8-bit input none gives
// its items one to an element, in their own bytes. A reader taking them in
// 4N words (a load with pack_flag 1, or 0 of more than one item; a global
// layer in store mode 4N; a move of whole words) would take, where the
// batch does not fill its last word, bytes past them that the host need not
// have written: refused before the group's first command. Where the batch
// fills its words (4 items) the words lie within the bytes given and the
// reader is served (their bytes copied as they lie); 1N readers are served.
// Each row after zeros and after a pattern around the input.
TEST(MoveCtrlPack, ANetInputGivenOneItemAnElementIsReadWithinItsOwnBytes) {
  const char *load_past = "a net input the message gives one item an element (no 4N address): give it a 4N address";
  const char *global_past = "the message gives it one item an element (no 4N address); give it a 4N address";
  std::vector<LayoutRow> table;
  for (uint32_t n : {1u, 3u, 4u, 5u})
    for (Rd rd : {Rd::Global1N, Rd::Global4N, Rd::Load0, Rd::Load1, Rd::Move})
      // (The 1N global copy, a squeeze, drops the batch of one item.)
      if (!(n == 1 && rd == Rd::Global1N)) table.push_back({true, n, Wr::None, Wr::None, rd});
  for_eager_and_api_cards([&](Card &card) {
    for (const LayoutRow &r : table)
      for (uint8_t fill : {uint8_t(0), uint8_t(0x5c)}) {
        SCOPED_TRACE(std::to_string(r.n) + " items, read by " + rd_name(r.reader) +
                     (fill ? ", after a pattern" : ", after zeros"));
        Row basis{"", true, r.n, In::Host1N, Ld::Itm, 0, St::Output, 0};
        const Bytes one = input_of(basis);
        const bool words = r.reader != Rd::Global1N && !(r.reader == Rd::Load0 && r.n == 1);
        const char *refusal = !words || r.n % 4 == 0 ? nullptr : r.reader == Rd::Global4N ? global_past : load_past;
        // Served in words: the input's bytes taken as they lie, item i's
        // element k at byte (i / 4 * plane + k) * 4 + i % 4, and stored so
        // (a store with pack_flag 0: one item to an element).
        Want w{one, std::vector<bool>(one.size(), false)};
        if (words && r.reader == Rd::Load0)
          for (uint32_t i = 0; i < r.n; i++)
            for (uint32_t k = 0; k < kPlane; k++) w.bytes[i * kPlane + k] = one[(i / 4 * kPlane + k) * 4 + i % 4];
        fill_around(card, one.size(), one.size(), fill);
        card.write(kIn, one.data(), one.size());
        const Words desc = description({kInId}, {kOutId}, {reader(r, kInId, 0)});
        card.write(kDesc, desc.raw().data(), desc.raw().size());
        RunMessage m;
        use_one_output_run(m, desc);
        m.has_4n_addr = true;
        m.inputs = {IoInput{kIn, 0, kInt8, {r.n, C, H, W}, 0}};
        m.outputs = {IoOutput{kOut, 0, 0}};
        const size_t seen = card.console().size();
        check_answer(card, card.send(111, run_payload(m)), seen, w, refusal);
        if (::testing::Test::HasFatalFailure()) return;
      }
  });
}

}  // namespace
}  // namespace zv::test
