// Where a compiled network may write L2 SRAM: its LD_G2L2 moves copy into the
// layer scratch (offsets 0x0a2000 to 0x300000) alone. A copy onto the
// engines' static tables, the firmware's own data below the description, the
// description itself (its first word, the group's own store, the move's own
// record, a later group's words), the returned shape records, or a span
// crossing either edge of the scratch by one byte is refused with 1009 before
// the group's first command, plainly and under profiling: no command of the
// group issued, its output and the aimed-at bytes as they were, and the next
// message (the index sequence's reader, API 702, among them) answers as on a
// fresh card. Copies into the scratch compute. Every other move and every
// global operand a description places is kept out of L2 SRAM as well (the
// siblings' table).
//
// The cards: the eager card and the API cards (three deferred seeds with the
// race checker, and the ARM image).
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "api_checks.h"
#include "card.h"
#include "chip/static_tables.h"
#include "cmd/cmd_guard.h"
#include "fw_test.h"
#include "interp/context.h"
#include "interp/fullnet.h"
#include "interp/layer_records.h"
#include "interp/record_fields.h"
#include "layers/data/select.h"
#include "net_writer.h"
#include "net_writer_select.h"
#include "runtime/api/profile_api.h"
#include "runtime/regs.h"

namespace zv::test {
namespace {

using host::Card;
using namespace net;
using namespace net::card_areas;
using Bytes = std::vector<uint8_t>;

constexpr uint32_t kFp32 = DSIZE_FP32;
constexpr uint32_t kLocalIn = 0, kLocalOut = 0x20000;
constexpr uint32_t kN = 2, kC = 3, kH = 4, kW = 5, kInBytes = kN * kC * kH * kW * 4;
// Offsets from the start of L2 SRAM.
constexpr uint32_t kScratchLo = GUARD_L2_SCRATCH_START - L2_SRAM_START_ADDR;
constexpr uint32_t kScratchHi = GUARD_L2_SCRATCH_END - L2_SRAM_START_ADDR;
constexpr uint32_t kIr = DYNAMIC_IR_ADDR - L2_SRAM_START_ADDR;
constexpr uint32_t kShapeRecords = DYNAMIC_SHAPE_OUT_ADDR - L2_SRAM_START_ADDR;
constexpr uint32_t kIndexSequence = 0x301800;
// The copies' sources: the net input (selector 0), bytes behind the neuron
// base (1) and behind the coefficient base (2), as many as the scratch holds.
constexpr uint64_t kSourceOffset = 0x1000;
constexpr size_t kSourceBytes = kScratchHi - kScratchLo;

std::vector<float> input_values() {
  std::vector<float> v(kInBytes / 4);
  for (size_t i = 0; i < v.size(); i++) v[i] = float(int(i % 23)) * 0.5f - 3.0f;
  return v;
}

Bytes source_pattern(uint8_t seed) {
  Bytes b(kSourceBytes);
  for (size_t i = 0; i < b.size(); i++) b[i] = uint8_t(i * 29 + seed);
  return b;
}

uint64_t source_addr(uint8_t selector) {
  return selector == 0 ? kIn : selector == 1 ? kNeuron + kSourceOffset : kCoeff + kSourceOffset;
}

// The first `bytes` of what a copy of `selector` reads.
Bytes source_bytes(uint8_t selector, uint32_t bytes) {
  Bytes all;
  if (selector == 0) {
    const std::vector<float> in = input_values();
    all.resize(kInBytes);
    std::memcpy(all.data(), in.data(), kInBytes);
  } else {
    all = source_pattern(selector == 1 ? 7 : 101);
  }
  all.resize(bytes);
  return all;
}

Record const_binary(float value, uint32_t op) {
  return record<const_binary_param_t>([&](auto &r) { r.const_value = rec_f32_bits(value), r.op = op; });
}

Words g2l2(uint32_t l2_offset, uint32_t bytes, uint8_t selector) {
  return move(LD_G2L2, record<ld_g2l2_rec_t>([&](ld_g2l2_rec_t &r) {
                         r.offset = selector == 0 ? 0 : kSourceOffset;
                         r.l2_offset = l2_offset;
                         r.id = 1;
                         r.base_selector = selector;
                         r.byte_count = bytes;
                       }).resized(24));
}

// A local group of two slices (one item each): load net input 1, multiply it
// by 1.5, store net output 2, and copy into L2 SRAM last, after the store of
// each slice (the second slice's copy comes after the first slice's store).
Group copy_group(uint32_t l2_offset, uint32_t bytes, uint8_t selector) {
  Group g;
  g.inputs = {1};
  g.new_keys = {key(2, 0)};
  g.n_slice = 1;
  g.steps.push_back({{}, {{0, move(LD_INPUT_NEURON, ld_input(kLocalIn, 1, kFp32))}}});
  g.steps.push_back(
      {{{0, layer(DYNAMIC_LAYER_CONST_BINARY, kFp32, const_binary(1.5f, 2), {1, kLocalIn, 2, kLocalOut})}}, {}});
  g.steps.push_back({{},
                     {{0, move(ST_OUTPUT_NEURON, st_output(kLocalOut, 2, kFp32))},
                      {0, g2l2(l2_offset, bytes, selector)}}});
  return g;
}

// A second group of moves only: the net input's bytes into the scratch.
Group later_group() {
  Group g;
  g.inputs = {1};
  g.steps.push_back({{}, {{0, g2l2(0x200000, kInBytes, 0)}}});
  return g;
}

// The byte offset in `desc` of the first run of `pattern`'s words.
uint32_t byte_of(const Words &desc, const std::vector<uint32_t> &pattern) {
  const std::vector<uint32_t> w = desc.words();
  for (size_t i = 0; i + pattern.size() <= w.size(); i++)
    if (std::equal(pattern.begin(), pattern.end(), w.begin() + long(i))) return uint32_t(4 * i);
  ADD_FAILURE() << "pattern not in the description";
  return 0;
}

// One row: a network, the span of L2 SRAM its copy writes, whether it is
// served, the byte of the description where the copy's move lies.
struct Row {
  std::string what;
  Words desc;
  uint32_t l2_offset, bytes;
  uint8_t selector;
  bool served;
  uint32_t move_byte = 0;  // the LD_G2L2 item's type word in the description
};

// The network of one copy, and where its move lies.
Row one_copy(const std::string &what, uint32_t l2_offset, uint32_t bytes, uint8_t selector, bool served) {
  Row r{what, description({1}, {2}, {copy_group(l2_offset, bytes, selector)}), l2_offset, bytes, selector, served};
  r.move_byte = byte_of(r.desc, {LD_G2L2, 24, uint32_t(selector == 0 ? 0 : kSourceOffset)});
  return r;
}

// A copy aimed at bytes of its own description: the description is built
// once with a placeholder to find `where` (fields that do not move the words).
template <class Where>
Row onto_description(const std::string &what, uint32_t bytes, bool two_groups, Where where) {
  auto build = [&](uint32_t offset) {
    std::vector<Group> groups = {copy_group(offset, bytes, 1)};
    if (two_groups) groups.push_back(later_group());
    return description({1}, {2}, groups);
  };
  const uint32_t at = kIr + where(build(kScratchLo));
  Row r{what, build(at), at, bytes, 1, false};
  r.move_byte = byte_of(r.desc, {LD_G2L2, 24, uint32_t(kSourceOffset)});
  return r;
}

std::vector<Row> rows() {
  std::vector<Row> rows;
  // Each static table the chip loads, and the coordinate planes.
  for (const chip::StaticTable &t : chip::static_tables()) {
    char name[64];
    std::snprintf(name, sizeof(name), "onto the static table at 0x%x", unsigned(t.offset));
    rows.push_back(one_copy(name, t.offset, 64, 1, false));
  }
  rows.push_back(one_copy("onto the index sequence, from the net input", kIndexSequence, 64, 0, false));
  rows.push_back(one_copy("onto the index sequence, from the coefficients", kIndexSequence, 64, 2, false));
  rows.push_back(one_copy("the whole index sequence", kIndexSequence, 2048 * 4, 2, false));
  rows.push_back(one_copy("onto the column plane", chip::kCoordColumnPlane, 64, 1, false));
  rows.push_back(one_copy("onto the row plane", chip::kCoordRowPlane, 64, 1, false));
  // The firmware's own L2 SRAM below the description.
  rows.push_back(one_copy("the first bytes of L2 SRAM", 0, 64, 1, false));
  rows.push_back(one_copy("the firmware's last bytes below the description", kIr - 64, 64, 1, false));
  rows.push_back(one_copy("from the firmware's data into the description", kIr - 32, 64, 1, false));
  // The description while the run reads it, and the returned shapes.
  rows.push_back(onto_description("onto the description's first words", 64, false, [](const Words &) { return 0u; }));
  rows.push_back(onto_description("onto the group's own store", 8, false, [](const Words &d) {
    return byte_of(d, {ST_OUTPUT_NEURON, uint32_t(st_output(kLocalOut, 2, kFp32).bytes().size()), kLocalOut});
  }));
  rows.push_back(onto_description("onto the move's own record", 24, false, [](const Words &d) {
    return byte_of(d, {LD_G2L2, 24, uint32_t(kSourceOffset)}) + 8;
  }));
  rows.push_back(onto_description("onto a later group's words", 64, true, [](const Words &d) {
    return uint32_t(d.size_bytes() - group_words(later_group()).size_bytes());
  }));
  rows.push_back(one_copy("onto the shape records", kShapeRecords, 64, 1, false));
  // The layer scratch's edges: one byte past each refused, the spans up to
  // them computed.
  rows.push_back(one_copy("from one byte below the scratch", kScratchLo - 1, 64, 1, false));
  rows.push_back(one_copy("into one byte of the static tables", kScratchHi - 63, 64, 1, false));
  rows.push_back(one_copy("the scratch's first bytes (control)", kScratchLo, 64, 1, true));
  rows.push_back(one_copy("the scratch's last bytes (control)", kScratchHi - 64, 64, 2, true));
  rows.push_back(one_copy("a lookup table's place (control)", 0x200000, 1024, 2, true));
  rows.push_back(one_copy("the net input into the scratch (control)", 0x200000, kInBytes, 0, true));
  rows.push_back(one_copy("the scratch whole (control)", kScratchLo, kScratchHi - kScratchLo, 2, true));
  return rows;
}

void set_profile(Card &card, uint32_t enable) { send(card, 986, payload_of(zv_api_set_profile_t{enable})); }

std::optional<host::Answer> run(Card &card, const Words &desc) {
  card.write(kDesc, desc.raw().data(), desc.raw().size());
  RunMessage m;
  m.description_addr = kDesc;
  m.description_words = uint32_t((desc.size_bytes() + 3) / 4);
  m.inputs.push_back(IoInput{kIn, 0, kFp32, {kN, kC, kH, kW}, 0});
  m.outputs.push_back(IoOutput{kOut, 0, 0});
  use_card_areas(m);
  return card.send(111, run_payload(m));
}

Bytes l2_bytes(Card &card, uint32_t offset, size_t bytes) {
  Bytes b(bytes);
  card.chip().l2.load(L2_SRAM_START_ADDR + offset, b.data(), b.size());
  return b;
}

void put_sources(Card &card) {
  const std::vector<float> in = input_values();
  card.write(kIn, in.data(), kInBytes);
  const Bytes neuron = source_pattern(7), coeff = source_pattern(101);
  card.write(source_addr(1), neuron.data(), neuron.size());
  card.write(source_addr(2), coeff.data(), coeff.size());
}

constexpr uint8_t kUntouched = 0xa5;

// Sends the row's network and checks what it must find.
void check_row(Card &card, const Row &r) {
  SCOPED_TRACE(r.what);
  const Bytes blank(kInBytes, kUntouched);
  card.write(kOut, blank.data(), blank.size());
  // The copy's span, and one byte each side (inside L2 SRAM), as they were.
  const uint32_t lo = r.l2_offset > 0 ? r.l2_offset - 1 : 0;
  const uint32_t hi = std::min<uint32_t>(L2_SRAM_SIZE, r.l2_offset + r.bytes + 1);
  Bytes around = l2_bytes(card, lo, hi - lo);
  const size_t console = card.console().size(), before = issued_commands(card);
  auto a = run(card, r.desc);
  if (r.served) {
    const ::testing::AssertionResult ok = AnswerOk(card, a);
    if (!ok) {
      ADD_FAILURE() << ok.message();
      return;
    }
    const std::vector<float> in = input_values();
    std::vector<float> want(in.size());
    for (size_t i = 0; i < in.size(); i++) want[i] = in[i] * 1.5f;
    EXPECT_EQ(get<float>(card, kOut, want.size()), want);
    EXPECT_TRUE(l2_bytes(card, r.l2_offset, r.bytes) == source_bytes(r.selector, r.bytes)) << "the copy is wrong";
    return;
  }
  // Each row reports on its own: one answered 0 leaves the rows after it to
  // find what they find.
  const ::testing::AssertionResult refused = AnswerOk(card, a, 1009u);
  if (!refused) {
    ADD_FAILURE() << refused.message();
    return;
  }
  const std::string said = card.console().substr(console);
  EXPECT_NE(said.find("ASSERT firmware/interp/move_ctrl.cpp: dynamic_load_g2l2_ctrl"), std::string::npos) << said;
  char line[200];
  std::snprintf(line, sizeof(line),
                "LD_G2L2 move at byte %u of the description (group 0): %u bytes to L2 SRAM offset 0x%x; a network's "
                "moves write only the layer scratch, L2 SRAM offsets 0x%x to 0x%x",
                unsigned(r.move_byte), unsigned(r.bytes), unsigned(r.l2_offset), unsigned(kScratchLo),
                unsigned(kScratchHi));
  EXPECT_NE(said.find(line), std::string::npos) << said;
  // The description's copy into L2 SRAM alone was issued.
  EXPECT_EQ(issued_commands(card) - before, 1u) << "commands of the group were issued";
  EXPECT_EQ(card.read(kOut, blank.size()), blank) << "the group stored its output";
  // What the span held, with this run's description copied over its window.
  const Bytes &d = r.desc.raw();
  for (uint32_t i = 0; i < d.size(); i++)
    if (kIr + i >= lo && kIr + i < hi) around[kIr + i - lo] = d[i];
  EXPECT_TRUE(l2_bytes(card, lo, hi - lo) == around) << "the copy wrote L2 SRAM";
}

TEST(MoveCtrlL2, CopiesOutsideTheLayerScratchAreRefusedBeforeTheGroupsFirstCommand) {
  const std::vector<Row> table = rows();
  for_eager_and_api_cards([&](Card &card) {
    put_sources(card);
    for (const char *pass : {"plain", "profiled"}) {
      SCOPED_TRACE(pass);
      if (std::string(pass) == "profiled") set_profile(card, 1);
      for (const Row &r : table) check_row(card, r);
      // The static tables as the chip loaded them.
      for (const chip::StaticTable &t : chip::static_tables()) {
        std::vector<float> now(t.values.size());
        card.chip().l2.load(L2_SRAM_START_ADDR + t.offset, now.data(), now.size() * 4);
        EXPECT_EQ(now, t.values) << "table at 0x" << std::hex << t.offset;
      }
    }
    set_profile(card, 0);
  });
}

// API 702's coordinates of eight non-zero values of one dimension.
std::vector<int32_t> where_of_eight(Card &card) {
  constexpr uint64_t kWhereIn = 0x108000000ull, kWhereOut = 0x108100000ull, kCount = 0x108200000ull;
  constexpr uint64_t kIndexBuffer = 0x108300000ull, kCountScratch = 0x108400000ull;
  const std::vector<float> in = {1, 2, 3, 4, 5, 6, 7, 8};
  card.write(kWhereIn, in.data(), in.size() * 4);
  zv_api_where_t r = {kWhereIn, kWhereOut, kCount, kIndexBuffer, kCountScratch, 1, {8, 0, 0, 0, 0, 0, 0, 0}};
  if (!AnswerOk(card, card.send(702, payload_of(r)))) {
    ADD_FAILURE() << "API 702 failed";
    return {};
  }
  return get<int32_t>(card, kWhereOut, 8);
}

TEST(MoveCtrlL2, TheIndexSequencesReaderAnswersAsBeforeAfterTheRefusedNetwork) {
  const std::vector<int32_t> want = {0, 1, 2, 3, 4, 5, 6, 7};
  const Row onto = one_copy("onto the index sequence", kIndexSequence, 64, 1, false);
  for_eager_and_api_cards([&](Card &card) {
    put_sources(card);
    EXPECT_EQ(where_of_eight(card), want);
    check_row(card, onto);
    EXPECT_EQ(where_of_eight(card), want);
    set_profile(card, 1);
    check_row(card, onto);
    set_profile(card, 0);
    EXPECT_EQ(where_of_eight(card), want);
  });
}

// ---- The siblings: every move and every global operand a description
// places, aimed at the index sequence ----

constexpr uint64_t kTarget = L2_SRAM_START_ADDR + kIndexSequence;
// An offset from the neuron base that lands on the index sequence.
constexpr uint64_t kOntoTarget = kTarget - kNeuron;
constexpr uint64_t kSpareOffset = kBoundary + 0x100000, kSpareOffset2 = kBoundary + 0x200000;
constexpr uint64_t kIndices = kCoeff + 0x400000;  // past the copies' sources

struct Sibling {
  std::string what;
  Words desc;
  std::vector<IoInput> inputs;
  std::vector<uint64_t> outputs;  // the message's net output addresses
  uint64_t message_scratch = 0;
  std::string refusal;  // the start of the refusal's line (kind, file, function)
  size_t issued = 1;    // commands the refused run issues (1: the description's copy)
};

IoInput float_input() { return IoInput{kIn, 0, kFp32, {kN, kC, kH, kW}, 0}; }

// Load, multiply, and the store or move `last` in the third time step.
Group local_group(const Words &load, const std::vector<Item> &last) {
  Group g;
  g.inputs = {1};
  g.new_keys = {key(2, 0)};
  g.n_slice = 1;
  g.steps.push_back({{}, {{0, load}}});
  g.steps.push_back(
      {{{0, layer(DYNAMIC_LAYER_CONST_BINARY, kFp32, const_binary(1.5f, 2), {1, kLocalIn, 2, kLocalOut})}}, {}});
  g.steps.push_back({{}, last});
  return g;
}

Words load_input_at(uint32_t local) { return move(LD_INPUT_NEURON, ld_input(local, 1, kFp32)); }
Words store_output() { return move(ST_OUTPUT_NEURON, st_output(kLocalOut, 2, kFp32)); }

// A group of one move (and a second, empty time step).
Group moves_group(const Words &mv, std::vector<uint32_t> new_keys) {
  Group g;
  g.inputs = {1};
  g.new_keys = std::move(new_keys);
  g.n_slice = 1;
  g.steps = {{{}, {{0, mv}}}, {}};
  return g;
}

std::vector<Sibling> siblings() {
  std::vector<Sibling> rows;
  const std::string moves = "ASSERT firmware/interp/move_ctrl.cpp: ";
  const std::string context = "ASSERT firmware/interp/context.cpp: ";
  auto local = [&](const std::string &what, const Group &g, const std::string &refusal) {
    rows.push_back({what, description({1}, {2}, {g}), {float_input()}, {kOut}, 0, refusal});
  };
  // Copies into L2 SRAM, from each base.
  for (uint8_t selector : {0, 1, 2})
    local("LD_G2L2 from base " + std::to_string(selector), copy_group(kIndexSequence, 64, selector),
          moves + "dynamic_load_g2l2_ctrl");
  // Stores and moves into device memory: their offsets from the neuron base
  // wrapped onto L2 SRAM.
  local("ST_ITM_NEURON's offset", local_group(load_input_at(kLocalIn), {{0, move(ST_ITM_NEURON, st_itm(kOntoTarget, kLocalOut, 2, kFp32, 2))}}),
        moves + "check_store_extent");
  local("ST_ITM_EXTEND_NEURON's offset",
        local_group(load_input_at(kLocalIn), {{0, move(ST_ITM_EXTEND_NEURON, record<st_itm_extend_neuron_rec_t>([](auto &r) {
                                                 r.offset = kOntoTarget, r.local_addr = kLocalOut, r.id = 2;
                                                 r.dst_channels = kC, r.container_id = 2, r.data_size = kFp32;
                                               }))}}),
        moves + "check_store_extent");
  rows.push_back({"MV_ITM_NEURON's destination offset",
                  description({1}, {}, {moves_group(move(MV_ITM_NEURON, record<mv_itm_neuron_rec_t>([](auto &r) {
                                                          r.dst_offset = kOntoTarget, r.f.source_id = 1, r.f.C = kC;
                                                          r.f.dst_channels = kC, r.f.dst_id = 8, r.f.data_size = kFp32;
                                                        }).resized(32)),
                                                   {key(8, 0)})}),
                  {float_input()}, {}, 0, moves + "check_store_extent"});
  rows.push_back({"MV_ITM_EXTEND_NEURON's destination offset",
                  description({1}, {}, {moves_group(move(MV_ITM_EXTEND_NEURON, record<mv_itm_extend_neuron_rec_t>([](auto &r) {
                                                          r.dst_offset = kOntoTarget, r.source_id = 1, r.dst_id = 9;
                                                          r.elem_type = kFp32, r.C = kC, r.dst_channels = kC;
                                                        }).resized(41)),
                                                   {key(9, 0)})}),
                  {float_input()}, {}, 0, moves + "check_store_extent"});
  // The net output a store or a move writes: the message's address.
  rows.push_back({"ST_OUTPUT_NEURON's net output", description({1}, {2}, {local_group(load_input_at(kLocalIn), {{0, store_output()}})}),
                  {float_input()}, {kTarget}, 0, "ASSERT firmware/runtime/api/fullnet_api.cpp: check_dynamic_tensors", 0});
  rows.push_back({"MV_OUTPUT_NEURON's net output",
                  description({1}, {2}, {moves_group(move(MV_OUTPUT_NEURON, record<mv_output_neuron_rec_t>([](auto &r) {
                                                           r.f.source_id = 1, r.f.C = kC, r.f.dst_channels = kC;
                                                           r.f.dst_id = 2, r.f.data_size = kFp32;
                                                         }).resized(24)),
                                                    {})}),
                  {float_input()}, {kTarget}, 0, "ASSERT firmware/runtime/api/fullnet_api.cpp: check_dynamic_tensors", 0});
  // Loads write local memory: an address word of the index sequence's
  // engine address names no local byte (a lane past the last, or a tagged
  // address past local memory), refused as its command is composed in the
  // group's check.
  const std::string guard = "ASSERT firmware/cmd/cmd_guard.cpp: gdma_guard";
  const std::string lane = "ASSERT_FS firmware/cmd/gdma_move.cpp: ";
  local("LD_INPUT_NEURON's local address", local_group(load_input_at(uint32_t(kTarget)), {{0, store_output()}}), guard);
  local("LD_ITM_NEURON's local address",
        local_group(move(LD_ITM_NEURON, ld_itm(0, uint32_t(kTarget), 1, 0, 1, kFp32)), {{0, store_output()}}), guard);
  {
    Group g = local_group(load_input_at(kLocalIn), {{0, store_output()}});
    g.steps[0].moves.push_back({0, move(LD_COEFF, ld_coeff_rows(kSourceOffset, uint32_t(kTarget), 4, 8, 0))});
    local("LD_COEFF's local address", g, lane + "tensor_compact_move_gen_cmd");
  }
  {
    Group g = local_group(load_input_at(kLocalIn), {{0, store_output()}});
    g.steps[0].moves.push_back({0, move(LD_COEFF_NEURON, record<ld_coeff_neuron_rec_t>([](auto &r) {
                                          r.offset = kSourceOffset, r.local_addr = uint32_t(kTarget);
                                          r.C = 4, r.W = 8, r.H = 1, r.window_rows = 1, r.data_size = kFp32;
                                        }))});
    local("LD_COEFF_NEURON's local address", g, guard);
  }
  {
    Group g = local_group(load_input_at(kLocalIn), {{0, store_output()}});
    g.steps[0].moves.push_back({0, move(LD_COEFF_WINOGRAD, record<ld_coeff_winograd_rec_t>([](auto &r) {
                                          r.offset = kSourceOffset, r.local_addr = uint32_t(kTarget);
                                          r.C = 4, r.n = 1, r.groups = 1, r.h_w = 4u << 24 | 4u;
                                          r.winograd_coeff = 1, r.data_size = DSIZE_8;
                                        }))});
    local("LD_COEFF_WINOGRAD's local address", g, lane + "__tensor_stride_move_gen_cmd");
  }
  // A global layer's operands: its output, its record's scratch, the
  // message's scratch, a tensor array's buffer.
  auto where = [](uint64_t out, uint64_t buffer) {
    const Record rec = record<where_param_t>([&](auto &r) { r.index_dims = 4, r.buffer_offset = buffer; });
    return description({1}, {}, {global_group({1}, {key(10, 0)}, layer(DYNAMIC_LAYER_WHERE, kFp32, rec,
                                                                         Words().append(net_io_ref(1)).append(neuron_ref(10, out))))});
  };
  rows.push_back({"a global layer's output", where(kOntoTarget, kSpareOffset2), {float_input()}, {}, 0, context + "ctrl_check_output"});
  rows.push_back({"a global layer's record scratch", where(kSpareOffset, kOntoTarget), {float_input()}, {}, 0, context + "ctrl_check_scratch"});
  {
    const Record rec = record<index_select_param_t>([](auto &r) {
      r.axis = 1, r.buffer_offset = kSpareOffset2, r.index_is_coeff = 1, r.index_num = 4;
    });
    const Words refs = Words().append(net_io_ref(1)).append(coeff_ref(kIndices - kCoeff)).append(neuron_ref(10, kSpareOffset));
    rows.push_back({"the message's scratch",
                    description({1}, {}, {global_group({1}, {key(10, 0)}, layer(DYNAMIC_LAYER_INDEX_SELECT, kFp32, rec, refs))}),
                    {float_input()}, {}, kTarget, context + "ctrl_check_message_scratch"});
  }
  {
    tensorarray_param_t r = {};
    r.elem_shape[0] = 2, r.elem_shape[1] = 4, r.elem_dims = 2, r.global_buffer_size = 0x3000 + 32;
    const Group size = global_group({1}, {key(101, 1)}, transfer_layer(DYNAMIC_LAYER_DEVICE2HOST, 0,
                                                                       Words().append(net_io_ref(1)).append(shape_ref(101))));
    const Group array = global_group({101}, {key(7, 0)}, layer(DYNAMIC_LAYER_TENSORARRAY, kFp32, record_of(r),
                                                               Words().append(shape_ref(101)).append(ta_ref(7, kOntoTarget))));
    // The array's group refuses it; the size's group before it has run.
    rows.push_back({"a tensor array's buffer", description({1}, {}, {size, array}), {IoInput{kIn, 0, DSIZE_INT32, {1}, 0}}, {}, 0,
                    context + "ctrl_check_output", 2});
  }
  return rows;
}

TEST(MoveCtrlL2, NoMoveAndNoGlobalOperandOfADescriptionWritesL2Sram) {
  const std::vector<Sibling> table = siblings();
  for_eager_and_api_cards([&](Card &card) {
    put_sources(card);
    const std::vector<int32_t> indices = {2, 0, 1, 1};
    card.write(kIndices, indices.data(), indices.size() * 4);
    for (const Sibling &r : table) {
      SCOPED_TRACE(r.what);
      if (r.inputs[0].dtype == DSIZE_INT32) {
        const int32_t size = 2;
        card.write(kIn, &size, 4);
      } else {
        const std::vector<float> in = input_values();
        card.write(kIn, in.data(), kInBytes);
      }
      card.write(kDesc, r.desc.raw().data(), r.desc.raw().size());
      RunMessage m;
      m.description_addr = kDesc;
      m.description_words = uint32_t((r.desc.size_bytes() + 3) / 4);
      m.inputs = r.inputs;
      for (uint64_t out : r.outputs) m.outputs.push_back(IoOutput{out, 0, 0});
      use_card_areas(m);
      m.scratch_addr = r.message_scratch;
      const size_t console = card.console().size(), before = issued_commands(card);
      const ::testing::AssertionResult refused = AnswerOk(card, card.send(111, run_payload(m)), 1009u);
      EXPECT_TRUE(refused);
      if (!refused) continue;
      const std::string said = card.console().substr(console);
      EXPECT_NE(said.find(r.refusal), std::string::npos) << said;
      EXPECT_EQ(issued_commands(card) - before, r.issued) << said;
      for (const chip::StaticTable &t : chip::static_tables()) {
        std::vector<float> now(t.values.size());
        card.chip().l2.load(L2_SRAM_START_ADDR + t.offset, now.data(), now.size() * 4);
        EXPECT_EQ(now, t.values) << "table at 0x" << std::hex << t.offset;
      }
    }
  });
}

}  // namespace
}  // namespace zv::test
