// The device-memory extents of a local group's loads and stores, at the end
// of device memory, through API 111 on the eager card and the API cards
// (three deferred seeds with the race checker, and the ARM image):
// - an 8-bit store of one move per item (pack_flag 0) whose output ends at
//   the end computes; one that straddles it is refused before its first
//   move, with nothing written;
// - an 8-bit net input of one item lying 1N (no 4N copy) and loaded one
//   byte to an element computes when its bytes end at the end.
// - a store or a move whose last slot alone straddles the end is refused
//   at the first slot, with nothing written by any slot;
// - a move between packed tensors in device memory reads its whole 4N source
//   from the first slot on: a source whose words straddle the end is refused
//   before the first slot's move writes anything.
// The group loads net input 1 and stores it back as an intermediate tensor:
// the stored bytes are the input's items, each item's C x H x W bytes.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "api_checks.h"
#include "card.h"
#include "fw_test.h"
#include "interp/fullnet.h"
#include "interp/layer_records.h"
#include "interp/record_fields.h"
#include "local_group_rig.h"
#include "net_writer.h"
#include "runtime/regs.h"

namespace zv::test {
namespace {

using host::Card;
using namespace net;
using namespace net::card_areas;
using Bytes = std::vector<uint8_t>;

constexpr uint32_t kInt8 = DSIZE_8;
constexpr uint64_t kEnd = GLOBAL_MEM_END_ADDR;
constexpr uint32_t kLocal = 0;

struct Copy {
  uint32_t n, c, h, w;
  bool four_n;      // the card makes a 4N copy of the input (addr_4n)
  uint64_t input;   // where the input's 1N bytes lie
  uint64_t output;  // where the group stores the items, one byte an element
  uint32_t n_slice = 8;  // items a slot takes (8: all in one slot)
  size_t item_bytes() const { return size_t(c) * h * w; }
  size_t bytes() const { return n * item_bytes(); }
};

// The input's 1N bytes: every value of a byte, in no layout's order.
Bytes input_bytes(const Copy &k) {
  Bytes b(k.bytes());
  for (size_t i = 0; i < b.size(); i++) b[i] = uint8_t(i * 37 + 11);
  return b;
}

std::optional<host::Answer> send_copy(Card &card, const Copy &k, bool write_input = true) {
  if (write_input) {
    const Bytes x = input_bytes(k);
    card.write(k.input, x.data(), x.size());
  }
  Group g;
  g.inputs = {1};
  g.n_slice = k.n_slice;
  const Record store = record<st_itm_neuron_rec_t>(st_itm(k.output - kNeuron, kLocal, 1, kInt8, 1),
                                                   [](st_itm_neuron_rec_t &r) { r.f.pack_flag = 0; });
  g.steps = {{{}, {{0, move(LD_INPUT_NEURON, ld_input(kLocal, 1, kInt8, 0, 0))}}},
             {{}, {{0, move(ST_ITM_NEURON, store)}}}};
  const Words desc = description({1}, {}, {g});
  card.write(kDesc, desc.raw().data(), desc.raw().size());
  RunMessage m;
  m.description_addr = kDesc;
  m.description_words = uint32_t((desc.size_bytes() + 3) / 4);
  m.has_4n_addr = true;
  m.inputs = {IoInput{k.input, k.four_n ? k.input + 0x80000 : 0, kInt8, {k.n, k.c, k.h, k.w}, 0}};
  use_card_areas(m);
  return card.send(111, run_payload(m));
}

// The bytes of `n` at `addr` that lie in device memory.
Bytes read_below_end(Card &card, uint64_t addr, size_t n) {
  return addr >= kEnd ? Bytes() : card.read(addr, size_t(std::min<uint64_t>(n, kEnd - addr)));
}


// Five items of [3, 4, 5] stored one move per item (5 x 60 bytes): ending at
// the end of device memory they compute; with the last item 30 bytes past
// the end (the first four inside) the store is refused before it writes any
// item, and the card serves on.
void store_at_and_across_the_end(const Copy &base) {
  for_eager_and_api_cards([&](Card &card) {
    Copy at_end = base;
    at_end.output = kEnd - base.bytes();
    ASSERT_TRUE(AnswerOk(card, send_copy(card, at_end)));
    EXPECT_EQ(card.read(at_end.output, at_end.bytes()), input_bytes(at_end));

    Copy straddling = base;
    straddling.output = kEnd - base.bytes() + 30;
    const Bytes fill(base.bytes(), 0xa5);
    card.write(straddling.output, fill.data(), size_t(kEnd - straddling.output));
    const size_t console = card.console().size();
    ASSERT_TRUE(AnswerOk(card, send_copy(card, straddling), 1009u));
    EXPECT_NE(card.console().find("ASSERT firmware/interp/move_ctrl.cpp", console), std::string::npos)
        << card.console().substr(console);
    EXPECT_EQ(read_below_end(card, straddling.output, base.bytes()), Bytes(size_t(kEnd - straddling.output), 0xa5))
        << "items were stored before the refusal";
    ASSERT_TRUE(AnswerOk(card, send_copy(card, at_end)));
  });
}

TEST(MoveCtrlExtents, ByteStoreEndingAtTheEndComputesStraddlingItIsRefusedBeforeItsFirstMove) {
  // All five items in one slot, loaded from their 4N copy.
  store_at_and_across_the_end({5, 3, 4, 5, true, kIn, 0});
}

TEST(MoveCtrlExtents, StoreWhoseLastSlotAloneStraddlesTheEndIsRefusedWithNothingWritten) {
  // Slots of two: only the last slot's item lies past the end.
  Copy base = {5, 3, 4, 5, true, kIn, 0};
  base.n_slice = 2;
  store_at_and_across_the_end(base);
}

TEST(MoveCtrlExtents, OneItemInputLying1NEndingAtTheEndComputes) {
  // One item of [3, 4, 5] as the host placed it, one byte an element: its
  // own 60 bytes end at the end of device memory; the load spreads them to
  // byte 0 of local words, the store writes them back one to an element.
  Copy k = {1, 3, 4, 5, false, 0, kOut};
  k.input = kEnd - k.bytes();
  for_eager_and_api_cards([&](Card &card) {
    const Bytes fill(k.bytes() + 16, 0x5a);
    card.write(k.output, fill.data(), fill.size());
    ASSERT_TRUE(AnswerOk(card, send_copy(card, k)));
    EXPECT_EQ(card.read(k.output, k.bytes()), input_bytes(k));
    EXPECT_EQ(card.read(k.output + k.bytes(), 16), Bytes(16, 0x5a)) << "written past the output";
  });
}

// Five 8-bit items of [3, 4, 5] the host laid out 4N (two word-batches, 480
// bytes) moved in slots of four items into an intermediate tensor: the
// words are copied as they lie.
std::optional<host::Answer> send_packed_move(Card &card, uint64_t source, uint64_t dest) {
  Bytes words(480);
  for (size_t i = 0; i < words.size(); i++) words[i] = uint8_t(i * 37 + 11);
  if (source < kEnd) card.write(source, words.data(), size_t(std::min<uint64_t>(words.size(), kEnd - source)));
  Group g;
  g.inputs = {1};
  g.n_slice = 4;
  const Record mv = record<mv_itm_neuron_rec_t>([&](mv_itm_neuron_rec_t &r) {
    r.dst_offset = dest - kNeuron;
    r.f.source_id = 1, r.f.C = 3, r.f.dst_channels = 3, r.f.dst_id = 5, r.f.data_size = kInt8;
  }).resized(32);  // the record without its unused tail
  g.new_keys = {key(5, 0)};
  g.steps = {{{}, {{0, move(MV_ITM_NEURON, mv)}}}, {}};
  const Words desc = description({1}, {}, {g});
  card.write(kDesc, desc.raw().data(), desc.raw().size());
  RunMessage m;
  m.description_addr = kDesc;
  m.description_words = uint32_t((desc.size_bytes() + 3) / 4);
  m.inputs = {IoInput{source, 0, kInt8, {5, 3, 4, 5}, 0}};
  use_card_areas(m);
  return card.send(111, run_payload(m));
}

TEST(MoveCtrlExtents, PackedMoveReadsItsWholeSourceBeforeTheFirstSlot) {
  const uint64_t dest = kNeuron + 0x10000;
  for_eager_and_api_cards([&](Card &card) {
    ASSERT_TRUE(AnswerOk(card, send_packed_move(card, kEnd - 480, dest)));
    Bytes want(480);
    for (size_t i = 0; i < want.size(); i++) want[i] = uint8_t(i * 37 + 11);
    EXPECT_EQ(card.read(dest, 480), want);

    // The items' own 300 bytes end at the end; their second word-batch
    // does not.
    const Bytes fill(480, 0xa5);
    card.write(dest, fill.data(), fill.size());
    const size_t console = card.console().size();
    ASSERT_TRUE(AnswerOk(card, send_packed_move(card, kEnd - 300, dest), 1009u));
    const std::string said = card.console().substr(console);
    EXPECT_NE(said.find("ASSERT firmware/interp/context.cpp: ctrl_check_input"), std::string::npos) << said;
    EXPECT_NE(said.find("480 bytes"), std::string::npos) << said;
    EXPECT_EQ(card.read(dest, 480), fill) << "the first slot moved its words before the second was refused";
  });
}

TEST(MoveCtrlExtents, PackedMoveWritesNothingWhenItsLastSlotsDestinationStraddlesTheEnd) {
  // The two word-batches of the destination: the first slot's inside, the
  // second's ending 100 bytes past the end.
  for_eager_and_api_cards([&](Card &card) {
    ASSERT_TRUE(AnswerOk(card, send_packed_move(card, kIn, kEnd - 480)));
    const uint64_t dest = kEnd - 380;
    const Bytes fill(380, 0xa5);
    card.write(dest, fill.data(), fill.size());
    const size_t console = card.console().size();
    ASSERT_TRUE(AnswerOk(card, send_packed_move(card, kIn, dest), 1009u));
    EXPECT_NE(card.console().find("ASSERT firmware/interp/move_ctrl.cpp", console), std::string::npos)
        << card.console().substr(console);
    EXPECT_EQ(card.read(dest, 380), fill) << "the first slot moved its words before the second was refused";
  });
}


// ---- Windows against their containers ----
//
// Every load, store and move takes a window of a tensor in device memory
// (items, channels, rows, columns) and checks it against the tensor it reads
// or the container it writes, in the group's check, before the group's first
// command. A window past its container in any axis is refused with a line
// naming the tensor and nothing is written anywhere (the destination and the
// guard bytes after it keep their fill); the same network at exactly the
// container's extent answers 0 with the input's values in the window. Rows
// and columns are the tensor's own (a slice's rows are cut at its last row),
// so the windows that can pass are channels (the container's, or the
// source's) and items (a source that holds fewer than the group's).

namespace windows {

using local_rig::byte_ramp;

enum Kind { kStOutput, kStItm, kStExtend, kMvItm, kMvExtend, kLdBatch, kLdChannels };
const char *const kKindName[] = {"ST_OUTPUT_NEURON", "ST_ITM_NEURON",  "ST_ITM_EXTEND_NEURON", "MV_ITM_NEURON",
                                 "MV_ITM_EXTEND_NEURON", "LD_INPUT_NEURON batch", "LD_INPUT_NEURON channels"};

struct Case {
  Kind kind;
  bool int8;
  uint32_t C;          // the message's channels of net input 1
  uint32_t dst, off;   // the container's channels and the window's offset in them
  uint32_t rec_c = 0;  // a move's channels (0: C), a load's channel override
  uint32_t n2 = 0;     // items of net input 2 (the loaded one), 0: no second input
  std::string what() const {
    return std::string(kKindName[kind]) + (int8 ? ", 8-bit" : ", float") + ", C " + std::to_string(C) + " into " +
           std::to_string(dst) + " from " + std::to_string(off);
  }
};

constexpr uint32_t kN = 3, kH = 3, kW = 5, kSlots = 2, kStored = 5, kOutId = 9, kContainer = 12;
constexpr uint32_t kLocalCopy = 0x20000;
constexpr uint64_t kDst = kNeuron + 0x10000;  // every destination but the net output's
constexpr size_t kGuard = 64;

uint32_t esize(const Case &c) { return c.int8 ? 1 : 4; }
uint64_t dest_of(const Case &c) { return c.kind == kStOutput ? kOut : kDst; }
uint32_t moved_c(const Case &c) { return c.rec_c ? c.rec_c : c.C; }
size_t container_bytes(const Case &c) { return size_t(kN) * c.dst * kH * kW * esize(c); }

Bytes net_input(const Case &c, uint32_t n, unsigned seed) {
  return byte_ramp(size_t(n) * c.C * kH * kW * esize(c), 37 + 2 * seed, 11 + seed);
}

std::optional<host::Answer> send_window(Card &card, const Case &c) {
  const uint32_t ds = c.int8 ? kInt8 : uint32_t(DSIZE_FP32);
  const Bytes x = net_input(c, kN, 0);
  card.write(kIn, x.data(), x.size());
  RunMessage m;
  m.has_4n_addr = true;
  // Moves between tensors in device memory read the input as the host laid
  // it (1N); loads read 8-bit slices from its 4N copy.
  const bool moves = c.kind == kMvItm || c.kind == kMvExtend;
  m.inputs = {IoInput{kIn, c.int8 && !moves ? kIn + 0x80000 : 0, ds, {kN, c.C, kH, kW}, 0}};
  const bool two = c.kind == kLdBatch;
  if (two) {
    const Bytes y = net_input(c, c.n2, 1);
    card.write(kIn + 0x100000, y.data(), y.size());
    m.inputs.push_back(IoInput{kIn + 0x100000, c.int8 ? kIn + 0x180000 : 0, ds, {c.n2, c.C, kH, kW}, 0});
  }
  const Bytes fill(container_bytes(c) + kGuard, 0xee);
  card.write(dest_of(c), fill.data(), fill.size());
  Group g;
  g.inputs = two ? std::vector<uint32_t>{1, 2} : std::vector<uint32_t>{1};
  g.n_slice = kSlots;
  const uint32_t loaded = two ? 2 : 1;
  const uint64_t dst_offset = kDst - kNeuron;
  Record mv;
  switch (c.kind) {
    case kStOutput:
      mv = st_output(kLocalCopy, kOutId, ds, c.dst, c.off, kContainer);
      break;
    case kStItm:
    case kLdBatch:
    case kLdChannels:
      mv = record<st_itm_neuron_rec_t>(st_itm(dst_offset, kLocal, loaded, ds, kStored), [&](st_itm_neuron_rec_t &r) {
        r.f.dst_channels = uint16_t(c.dst), r.f.channel_offset = uint16_t(c.off), r.f.pack_flag = 0;
      });
      break;
    case kStExtend:
      mv = record<st_itm_extend_neuron_rec_t>([&](st_itm_extend_neuron_rec_t &r) {
        r.offset = dst_offset, r.local_addr = kLocal, r.id = loaded, r.dst_channels = c.dst, r.channel_offset = c.off;
        r.container_id = kStored, r.data_size = ds;
      });
      break;
    case kMvItm:
      mv = record<mv_itm_neuron_rec_t>([&](mv_itm_neuron_rec_t &r) {
        r.dst_offset = dst_offset;
        r.f.source_id = 1, r.f.C = uint16_t(moved_c(c)), r.f.dst_channels = uint16_t(c.dst);
        r.f.channel_offset = uint16_t(c.off), r.f.dst_id = kStored, r.f.data_size = ds;
      }).resized(32);
      break;
    case kMvExtend:
      mv = record<mv_itm_extend_neuron_rec_t>([&](mv_itm_extend_neuron_rec_t &r) {
        r.dst_offset = dst_offset, r.source_id = 1, r.channel_offset = c.off, r.dst_id = kStored;
        r.elem_type = ds, r.C = moved_c(c), r.dst_channels = c.dst, r.store_mode = FW_STORE_MODE_1N;
      });
      break;
  }
  const uint32_t mv_type = c.kind == kStOutput ? ST_OUTPUT_NEURON
                           : c.kind == kStExtend ? ST_ITM_EXTEND_NEURON
                           : c.kind == kMvItm    ? MV_ITM_NEURON
                           : c.kind == kMvExtend ? MV_ITM_EXTEND_NEURON
                                                 : ST_ITM_NEURON;
  if (moves) {
    g.new_keys = {key(kStored, 0)};
    g.steps = {{{}, {{0, move(mv_type, mv)}}}, {}};
  } else if (c.kind == kStOutput) {
    // The stored tensor is the net output's: a copy of the loaded slice (a
    // pooling of one element).
    pool_param_t p = {};
    p.c = uint16_t(c.C), p.kh = p.kw = 1, p.stride_h = p.stride_w = 1;
    g.steps = {{{}, {{0, move(LD_INPUT_NEURON, ld_input(kLocal, 1, ds))}}},
               {{{0, layer(DYNAMIC_LAYER_POOLING, ds, record_of(p), {1u << 16 | kOutId, kLocal, kLocalCopy})}}, {}},
               {{}, {{0, move(mv_type, mv)}}}};
  } else {
    if (c.kind != kStOutput) g.new_keys = {key(kStored, 0)};
    g.steps = {{{}, {{0, move(LD_INPUT_NEURON, ld_input(kLocal, loaded, ds, c.kind == kLdChannels ? c.rec_c : 0))}}},
               {{}, {{0, move(mv_type, mv)}}}};
  }
  const Words desc = c.kind == kStOutput ? description(g.inputs, {kOutId}, {g}) : description(g.inputs, {}, {g});
  card.write(kDesc, desc.raw().data(), desc.raw().size());
  if (c.kind == kStOutput) {
    use_one_output_run(m, desc);
  } else {
    m.description_addr = kDesc;
    m.description_words = uint32_t((desc.size_bytes() + 3) / 4);
    use_card_areas(m);
  }
  return card.send(111, run_payload(m));
}

// The container as a right run leaves it: the moved channels of each item at
// their offset, the other channels and the guard bytes as they were filled.
Bytes container_want(const Case &c) {
  Bytes want(container_bytes(c) + kGuard, 0xee);
  const uint32_t n = c.kind == kLdBatch ? c.n2 : kN;
  const Bytes x = net_input(c, n, c.kind == kLdBatch ? 1 : 0);
  const size_t plane = size_t(kH) * kW * esize(c);
  const uint32_t ch = c.kind == kLdChannels ? c.C : moved_c(c);
  for (uint32_t i = 0; i < n; i++)
    for (uint32_t k = 0; k < ch; k++)
      std::memcpy(&want[((size_t(i) * c.dst) + c.off + k) * plane], &x[(size_t(i) * c.C + k) * plane], plane);
  return want;
}

}  // namespace windows

TEST(MoveCtrlExtents, EveryMoveKindsWindowPastItsContainerIsRefusedAtItsExtentItComputes) {
  using namespace windows;
  struct Row {
    Case at, past;
    const char *names;  // the refusal's line
  };
  // Each pair: the control at exactly the container's extent, then the same
  // network one step past it.
  const Row rows[] = {
      // The finding: the message's input wider (36 channels) than the 24 the
      // network was compiled for, stored at channel 32 of a 56-channel container.
      {{kStOutput, false, 24, 56, 32}, {kStOutput, false, 36, 56, 32}, "store of tensor 9 (in tensor 12): channels [32, 68) past its 56"},
      {{kStOutput, true, 24, 56, 32}, {kStOutput, true, 36, 56, 32}, "channels [32, 68)"},
      {{kStItm, false, 3, 8, 5}, {kStItm, false, 3, 8, 6}, "store of tensor 1 (in tensor 5): channels [6, 9) past its 8"},
      {{kStItm, true, 3, 8, 5}, {kStItm, true, 4, 8, 5}, "channels [5, 9) past its 8"},
      {{kStExtend, false, 3, 7, 4}, {kStExtend, false, 3, 7, 5}, "channels [5, 8) past its 7"},
      {{kStExtend, true, 3, 7, 4}, {kStExtend, true, 3, 7, 5}, "channels [5, 8) past its 7"},
      // Moves: the destination's channels, and the source's.
      {{kMvItm, false, 3, 6, 3}, {kMvItm, false, 3, 6, 4}, "move of tensor 1 (in tensor 5): channels [4, 7) past its 6"},
      {{kMvItm, false, 4, 6, 2, 4}, {kMvItm, false, 4, 6, 1, 5}, "move of tensor 1 (in tensor 1): channels [0, 5) past its 4"},
      {{kMvExtend, false, 3, 6, 3}, {kMvExtend, false, 3, 6, 4}, "channels [4, 7) past its 6"},
      {{kMvExtend, true, 3, 6, 3}, {kMvExtend, true, 5, 6, 3}, "channels [3, 8) past its 6"},
      {{kMvExtend, false, 4, 4, 0, 4}, {kMvExtend, false, 4, 5, 0, 5}, "move of tensor 1 (in tensor 1): channels [0, 5) past its 4"},
      // Loads: a second net input holding fewer items than the group's
      // three (slots of two), and a slice record naming channels never loaded.
      {{kLdBatch, false, 3, 3, 0, 0, kN}, {kLdBatch, false, 3, 3, 0, 0, 2}, "load of tensor 2 (in tensor 2): items [2, 3) past its 2"},
      {{kLdBatch, true, 3, 3, 0, 0, kN}, {kLdBatch, true, 3, 3, 0, 0, 2}, "items [2, 3) past its 2"},
      {{kLdChannels, false, 3, 3, 0, 3}, {kLdChannels, false, 3, 3, 0, 4}, "load of tensor 1 (in tensor 1): channels [0, 4) past its 3"},
  };
  for_eager_and_api_cards([&](Card &card) {
    for (const Row &r : rows) {
      SCOPED_TRACE(r.past.what());
      ASSERT_TRUE(AnswerOk(card, send_window(card, r.at))) << r.at.what();
      EXPECT_EQ(card.read(dest_of(r.at), container_bytes(r.at) + kGuard), container_want(r.at)) << r.at.what();
      const size_t console = card.console().size();
      ASSERT_TRUE(AnswerOk(card, send_window(card, r.past), 1009u));
      const std::string said = card.console().substr(console);
      EXPECT_NE(said.find("ASSERT firmware/interp/move_ctrl.cpp: check_move_window"), std::string::npos) << said;
      EXPECT_NE(said.find(r.names), std::string::npos) << said;
      EXPECT_EQ(card.read(dest_of(r.past), container_bytes(r.past) + kGuard),
                Bytes(container_bytes(r.past) + kGuard, 0xee))
          << "written before the refusal";
    }
  });
}

}  // namespace
}  // namespace zv::test

namespace zv::test {
namespace {

TEST(MoveCtrlExtents, ItemsPastTheStrideFieldAreRefusedBeforeTheFirstMove) {
  // Two 8-bit items of 1 x 50000 x 50000 (5 GB, inside device memory): the
  // item stride of the group's loads, 2.5e9 bytes, passes the descriptors'
  // signed 32-bit field. Refused before the group's first command, nothing
  // stored.
  const Copy k = {2, 1, 50000, 50000, false, kIn, kIn + 0x180000000ull};
  for_eager_and_api_cards([&](Card &card) {
    const Bytes fill(4096, 0xa5);
    card.write(k.output, fill.data(), fill.size());
    const size_t console = card.console().size();
    ASSERT_TRUE(AnswerOk(card, send_copy(card, k, false), 1009u));
    EXPECT_NE(card.console().find("items of 2500000000 elements, more than 2^31 - 1", console), std::string::npos)
        << card.console().substr(console);
    EXPECT_EQ(card.read(k.output, fill.size()), fill) << "the group stored before the refusal";
  });
}

}  // namespace
}  // namespace zv::test
