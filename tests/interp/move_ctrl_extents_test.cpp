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

std::optional<host::Answer> send_copy(Card &card, const Copy &k) {
  const Bytes x = input_bytes(k);
  card.write(k.input, x.data(), x.size());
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

}  // namespace
}  // namespace zv::test
