// The command layer's observer: every tensor-engine command is handed over
// with the operands its words give. A command whose words repeat an earlier
// one's but for its ids is handed what was decoded then, and one differing
// only in the lane offsets of its address words is handed that moved: each
// must be what decoding its own words gives, a command differing in any
// other word the engine reads must be decoded anew, and one moved past its
// lanes refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "bd_rig.h"
#include "cmd/bd_arith.h"
#include "cmd/bd_conv.h"
#include "cmd/bd_fc.h"
#include "cmd/bd_md.h"
#include "cmd/bd_pool.h"
#include "cmd/cmd_framework.h"
#include "cmd/cmd_guard.h"
#include "cmd/cmd_observer.h"
#include "cmd/gdma.h"

namespace zv::test {
namespace {

using Words = std::vector<u32>;

// Everything the observer is handed, as text (an operand's positions past
// its address where the command computes element by element, the only ones
// set).
std::string describe(const cmd_observed_t &c) {
  std::string s = "engine " + std::to_string(c.engine) + " kind " + std::to_string(c.kind) + " elementwise " +
                  std::to_string(c.elementwise) + " copies " + std::to_string(c.copies) + " reads " +
                  std::to_string(c.reads) + " writes " + std::to_string(c.writes) + "\n";
  for (u32 i = 0; i < c.count; i++) {
    const cmd_operand_t &o = c.operand[i];
    char line[320];
    std::snprintf(line, sizeof line, "  %s at 0x%x: bytes 0x%x..0x%x lanes %u..%u, %s", o.what, o.addr, o.bytes.at,
                  o.bytes.end, o.bytes.lo, o.bytes.hi, o.writes ? "written" : "read");
    s += line;
    if (o.rows.items != 0) {
      std::snprintf(line, sizeof line,
                    "; rows of %u items from 0x%x, %u apart, %u bytes each, items %u apart, %u channels from lane %u",
                    o.rows.items, o.rows.origin, o.rows.pitch, o.rows.span, o.rows.item_bytes, o.rows.channels,
                    o.rows.lane);
      s += line;
    }
    if (c.elementwise) {
      std::snprintf(line, sizeof line, "; shape %u %u %u %u stride %d %d %d %d size %u unit %u pack %u", o.shape[0],
                    o.shape[1], o.shape[2], o.shape[3], o.stride[0], o.stride[1], o.stride[2], o.stride[3], o.size,
                    o.unit, o.pack);
      s += line;
    }
    s += "\n";
  }
  return s;
}

std::vector<std::string> g_seen;
void note_seen(void *, const cmd_observed_t *c) { g_seen.push_back(describe(*c)); }

// The room the observing keeps decoded commands in (as the record store's).
std::vector<u32> g_room(0xa000 / 4);

// What the observer is handed for each of `commands`, in order, in one run:
// with what earlier commands left decoded in the room (`kept`; the check
// passes of `passes` of the commands each, one after another, the room kept
// from one to the next), or each decoded alone (nothing kept).
std::vector<std::string> observe(const std::vector<Words> &commands, bool kept, size_t passes = 0) {
  g_seen.clear();
  FirmwareRig rig;
  const FwOutcome out = rig.run_checks([&](cmd_id_node_t *) {
    cmd_observed_drop();
    cmd_observer_set(note_seen, nullptr);
    for (size_t i = 0; i < commands.size(); i++) {
      if (kept && (i == 0 || (passes != 0 && i % passes == 0))) {
        cmd_observed_forget();
        cmd_observed_keep_in(g_room.data(), (u32)(g_room.size() * 4));
      }
      bd_guard(commands[i].data());
    }
    cmd_observer_set(nullptr, nullptr);
    cmd_observed_forget();
  });
  EXPECT_FALSE(out.asserted) << out.uart;
  return g_seen;
}

Words words_of(const chip::Descriptor &d) {
  Words w(BD_CMD_WORDS);
  for (u32 k = 0; k < BD_CMD_WORDS; k++) w[k] = d.word(k);
  return w;
}

// The first command each generator composes: operands a few hundred bytes
// into their lanes, so that a word changed by one still names bytes inside
// them.
std::vector<Words> commands() {
  const dim4_t shape = {2, 70, 3, 5};
  const dim4_t as = {96, 32, 5, 1}, rs = {192, 64, 5, 1};
  const dim4_t packed = {5, 66, 3, 4}, none = {0, 0, 0, 0};
  std::vector<std::function<void(cmd_id_node_t *)>> generators = {
      // Float arithmetic with given strides, B a constant.
      [&](cmd_id_node_t *node) {
        atomic_tensor_arithmetic_gen_cmd(lane(1, 0x100), 0, lane(1, 0x4000), &shape, 0, 0, 0, &as, &as, &rs,
                                         TENSOR_OP_MAX, 0, 0, 0, 1, 0, 0, node);
      },
      // The same in place: the result over operand A.
      [&](cmd_id_node_t *node) {
        atomic_tensor_arithmetic_gen_cmd(lane(2, 0x200), lane(2, 0x200), lane(2, 0x200), &shape, 0, 0, 0, &as, &as,
                                         &as, TENSOR_OP_ADD, 0, 0, 0, 0, 0, 0, node);
      },
      // 8-bit arithmetic, five items four a word, channels wrapping onto a
      // last row of two lanes.
      [&](cmd_id_node_t *node) {
        const u32 addr[4] = {lane(0, 0x500), lane(0, 0x9000), 0, lane(0, 0x11000)}, bcast[4] = {};
        const u32 sign[3] = {1, 1, 1}, int8[4] = {1, 1, 0, 1}, modes[4] = {}, shifts[6] = {};
        atomic_tensor_arithmetic_fix8b_gen_cmd(addr, &packed, bcast, &none, &none, &none, TENSOR_OP_ADD, 0, 0, 0,
                                               0, 0, sign, int8, modes, shifts, 0, node);
      },
      // A float convolution with weights and bias, its input's channels
      // wrapping past lane 63.
      [&](cmd_id_node_t *node) {
        atomic_conv_neuron_kernel_stride_gen_cmd(lane(62, 0x300), lane(0, 0x2000), lane(0, 0x6000), lane(0, 0x7000),
                                                 1, 3, 6, 6, 0, 0, 4, 6, 6, 0, 0, 3, 3, 1, 1, 1, 18, 6, 2, 1, 1, 1,
                                                 1, 1, 1, 1, 0, 0, node);
      },
      // A max pooling of two items of 64 channels from lane 3.
      [&](cmd_id_node_t *node) {
        atomic_max_pooling_gen_cmd(lane(3, 0x400), lane(3, 0x3000), 2, 64, 8, 8, 4, 4, 2, 2, 0, 0, 0, 0, 2, 2, 0,
                                   0, node);
      },
      // A table lookup whose table (read in every lane at its offset) lies
      // at the offset of its indices, in lane 5.
      [&](cmd_id_node_t *node) {
        atomic_table_lookup_gen_cmd(lane(5, 0x6000), lane(0, 0x6000), lane(0, 0x700), 1, 4, 2, 8, 64, 1, node);
      },
      // A float 1x1 convolution of one channel by the constant weight 1.0
      // into eight (a copy, which the weight word's value makes).
      [&](cmd_id_node_t *node) {
        atomic_conv_neuron_kernel_stride_gen_cmd(lane(0, 0x800), lane(0, 0x5000), 0, 0, 1, 1, 4, 4, 0, 0, 8, 4, 4, 1,
                                                 0x3f800000u, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 1, 1, 0, 0, 0, node);
      },
      // A parallel decompress, which names no operand to the observer (its
      // addresses are bounded alone).
      [&](cmd_id_node_t *node) {
        atomic_parallel_decompress_gen_cmd(lane(0, 0x900), lane(0, 0x1000), lane(0, 0x2000), 16, 1, node);
      },
  };
  std::vector<Words> all;
  for (const auto &g : generators) {
    const auto d = issued(g);
    EXPECT_FALSE(d.empty());
    if (!d.empty()) all.push_back(words_of(d[0]));
  }
  return all;
}

// Whether the exact check refuses the last of `commands`, observed one after
// the other (an operand past its lanes).
bool refused(const std::vector<Words> &commands) {
  FirmwareRig rig;
  return rig
      .run_checks([&](cmd_id_node_t *) {
        cmd_observed_drop();
        cmd_observed_keep_in(g_room.data(), (u32)(g_room.size() * 4));
        cmd_observer_set(note_seen, nullptr);
        for (const Words &w : commands) bd_guard(w.data());
        cmd_observer_set(nullptr, nullptr);
        cmd_observed_forget();
      })
      .asserted;
}
bool refused(const Words &w) { return refused(std::vector<Words>{w}); }

// Each command, then again with its ids changed, then with one word the
// engine reads changed (its lowest bit flipped, where the check still takes
// it), word by word, each followed by the command unchanged.
struct Sequence {
  std::vector<Words> commands;
  std::vector<char> kind;  // 'c': a command, 'i': with other ids, 'w': a word changed, 'r': again
  void add(const Words &w, char k) { commands.push_back(w), kind.push_back(k); }
};

Sequence with_repeats_and_changes(const std::vector<Words> &base) {
  Sequence out;
  for (const Words &w : base) {
    out.add(w, 'c');
    Words ids = w;
    ids[0] ^= 0x7fffu << 3;  // the command's own id and the GDMA id it waits for
    ids[1] ^= 7u;
    out.add(ids, 'i');
    for (u32 k = 1; k < BD_CMD_WORDS; k++) {
      Words changed = w;
      changed[k] ^= k == 1 ? 8u : 1u;  // (word 1's lowest bits are the GDMA id's)
      if (refused(changed)) continue;
      out.add(changed, 'w');
      out.add(w, 'r');
    }
  }
  return out;
}

TEST(CmdObserver, ACommandFoundDecodedIsWhatItsOwnWordsGive) {
  const Sequence s = with_repeats_and_changes(commands());
  ASSERT_GT(s.commands.size(), 100u);
  const std::vector<std::string> kept = observe(s.commands, true), alone = observe(s.commands, false);
  ASSERT_EQ(kept.size(), s.commands.size());
  ASSERT_EQ(alone.size(), s.commands.size());
  for (size_t i = 0; i < kept.size(); i++) EXPECT_EQ(kept[i], alone[i]) << "command " << i << " (" << s.kind[i] << ")";
  // The ids name no operand: a command with other ids is handed what the
  // command gave; a changed word of a command with operands mostly changes
  // what it is handed.
  size_t changed = 0, differ = 0;
  for (size_t i = 1; i < kept.size(); i++) {
    if (s.kind[i] == 'i') {
      EXPECT_EQ(kept[i], kept[i - 1]) << "command " << i;
    }
    if (s.kind[i] != 'w' || kept[i - 1].find("\n  ") == std::string::npos) continue;
    changed++;
    differ += kept[i] != kept[i - 1];
  }
  EXPECT_GT(differ, changed / 4) << "of " << changed << " changed words";
}

// The commands kept by one check pass are found by the next (the room kept
// between them), each as its own words give it.
TEST(CmdObserver, CommandsKeptFromOnePassToTheNextAreWhatTheirWordsGive) {
  const Sequence s = with_repeats_and_changes(commands());
  ASSERT_GT(s.commands.size(), 100u);
  const std::vector<std::string> alone = observe(s.commands, false);
  for (size_t passes : {7u, 40u}) EXPECT_EQ(observe(s.commands, true, passes), alone) << passes;
}

TEST(CmdObserver, CommandsPastTheKeptOnesAreDecodedAgain) {
  // More different commands than are kept, then the first ones again.
  const std::vector<Words> base = commands();
  std::vector<Words> sequence;
  for (u32 round = 0; round < 2; round++)
    for (u32 shift = 0; shift < 12; shift++)
      for (const Words &w : base) {
        Words moved = w;
        moved[BD_WORD_RES] += 4 * shift;  // a result four bytes further per shift
        sequence.push_back(moved);
      }
  EXPECT_EQ(observe(sequence, true), observe(sequence, false));
}

// Each command moved on its lanes: each address word alone, and all
// together, by a few distances either way and to 64 bytes before its lane's
// end (a word that names no operand, a constant, a move into the next lane
// and one past the lane's end are among them), each after the command as it
// was.
TEST(CmdObserver, ACommandFoundOnOtherBytesIsWhatItsOwnWordsGive) {
  const std::vector<Words> base = commands();
  const i64 kToTheEnd = 0;  // offset LOCAL_MEM_SIZE - 0x40, the lane kept
  const i64 distances[] = {0x40, -0x40, 0x1000, -0x200, 0x7ff00, LOCAL_MEM_SIZE, kToTheEnd};
  std::vector<Words> sequence;
  size_t refusals = 0;
  for (const Words &w : base)
    for (i64 d : distances)
      for (u32 k = BD_WORD_RES; k <= BD_WORD_RES + 4; k++) {
        Words moved = w;
        // (k past the four address words: all of them at once)
        for (u32 j = BD_WORD_RES; j < BD_WORD_RES + 4; j++) {
          if (j != k && k != BD_WORD_RES + 4) continue;
          moved[j] = d == kToTheEnd ? (w[j] & ~(LOCAL_MEM_SIZE - 1)) | (LOCAL_MEM_SIZE - 0x40) : w[j] + (u32)d;
        }
        if (refused(moved)) {
          // Refused alone, so refused after the command it moves.
          EXPECT_TRUE(refused({w, moved})) << "word " << k << " moved by " << d;
          refusals++;
          continue;
        }
        sequence.push_back(w);
        sequence.push_back(moved);
      }
  EXPECT_GT(refusals, 0u);
  ASSERT_GT(sequence.size(), 100u);
  const std::vector<std::string> kept = observe(sequence, true), alone = observe(sequence, false);
  ASSERT_EQ(kept.size(), alone.size());
  for (size_t i = 0; i < kept.size(); i++) EXPECT_EQ(kept[i], alone[i]) << "command " << i;
  // (The copy among them, made by its weight word's value.)
  EXPECT_NE(std::count_if(alone.begin(), alone.end(),
                          [](const std::string &c) { return c.find("copies 1") != std::string::npos; }),
            0);
}

// An arithmetic command reading operand A at the address and in the layout
// of its result (in place) is handed operand A as the same command with its
// result moved apart gives it: each in-place form (float in the engine's
// layout and with given strides, batches of two, channels wrapping onto a
// last row of fewer lanes; 8-bit of one precision, and of two, which are
// not one layout) and the result moved by 0x8000 bytes in its lane.
TEST(CmdObserver, AnOperandReadInPlaceIsWhatItsOwnWordsGive) {
  const dim4_t wraps = {2, 70, 3, 5}, one = {1, 16, 4, 4}, packed = {5, 66, 3, 4}, none = {0, 0, 0, 0};
  const dim4_t given = {96, 32, 5, 1};
  const auto fix8b = [&](u32 at, u32 result_int8) {
    return [=, &packed, &none](cmd_id_node_t *node) {
      const u32 addr[4] = {at, lane(0, 0x9000), 0, at}, bcast[4] = {};
      const u32 sign[3] = {1, 1, 1}, int8[4] = {1, 1, 0, result_int8}, modes[4] = {}, shifts[6] = {};
      atomic_tensor_arithmetic_fix8b_gen_cmd(addr, &packed, bcast, &none, &none, &none, TENSOR_OP_ADD, 0, 1, 0, 0,
                                             0, sign, int8, modes, shifts, 0, node);
    };
  };
  const std::vector<std::pair<const char *, std::function<void(cmd_id_node_t *)>>> cases = {
      {"float, the engine's layout, B a constant (a ReLU)",
       [&](cmd_id_node_t *node) {
         atomic_tensor_arithmetic_gen_cmd(lane(2, 0x200), 0, lane(2, 0x200), &wraps, 0, 0, 0, nullptr, nullptr,
                                          nullptr, TENSOR_OP_MAX, 0, 0, 0, 1, 0, 0, node);
       }},
      {"float, the engine's layout, one item in lanes 60 to 75",
       [&](cmd_id_node_t *node) {
         atomic_tensor_arithmetic_gen_cmd(lane(60, 0x40), lane(60, 0x3000), lane(60, 0x40), &one, 0, 0, 0, nullptr,
                                          nullptr, nullptr, TENSOR_OP_MUL, 0, 0, 0, 0, 0, 0, node);
       }},
      {"float, given strides, B read too",
       [&](cmd_id_node_t *node) {
         atomic_tensor_arithmetic_gen_cmd(lane(1, 0x300), lane(1, 0x300), lane(1, 0x300), &wraps, 0, 0, 0, &given,
                                          &given, &given, TENSOR_OP_ADD, 0, 0, 0, 0, 0, 0, node);
       }},
      {"8-bit, one precision", fix8b(lane(0, 0x500), 1)},
      {"8-bit, a 16-bit result over an 8-bit A", fix8b(lane(0, 0x500), 0)},
  };
  for (const auto &[name, generate] : cases) {
    const auto d = issued(generate);
    ASSERT_FALSE(d.empty()) << name;
    const Words in_place = words_of(d[0]);
    ASSERT_EQ(in_place[BD_WORD_RES], in_place[BD_WORD_OPD0]) << name;
    Words apart = in_place;
    apart[BD_WORD_RES] += 0x8000;
    const std::vector<std::string> seen = observe({in_place, apart}, false);
    ASSERT_EQ(seen.size(), 2u) << name;
    // Every line but the result's.
    const auto without_result = [](const std::string &c) {
      std::string out;
      size_t at = 0;
      for (size_t end; (end = c.find('\n', at)) != std::string::npos; at = end + 1)
        if (c.compare(at, 9, "  result ") != 0) out += c.substr(at, end + 1 - at);
      return out;
    };
    EXPECT_NE(seen[0].find("operand 0"), std::string::npos) << name;
    EXPECT_EQ(without_result(seen[0]), without_result(seen[1])) << name;
  }
}

// ---- GDMA moves between a local and a global tensor ----
//
// A move whose words repeat a kept move's but for its addresses is handed
// that moved: each must be what decoding its own words gives, and one whose
// global operand lies outside its memory, or outside the write bound of a
// running global layer, refused as it alone is.

constexpr u64 kGlobal = GLOBAL_MEM_START_ADDR + 0x2000000;
// The write bound of the global layer some runs are inside: the first 512 KB
// from kGlobal.
constexpr u64 kBoundBytes = 0x80000;

// What the observer is handed for each of `commands` (GDMA's words), kept or
// each decoded alone, inside the write bound or with none; and the console's
// text where one was refused.
struct GdmaSeen {
  std::vector<std::string> seen;
  std::string refusal;
};
GdmaSeen observe_gdma(const std::vector<Words> &commands, bool kept, bool bound) {
  g_seen.clear();
  FirmwareRig rig;
  const FwOutcome out = rig.run_checks([&](cmd_id_node_t *) {
    cmd_observed_drop();
    if (kept) cmd_observed_keep_in(g_room.data(), (u32)(g_room.size() * 4));
    if (bound) {
      guard_write_bound_begin();
      guard_write_bound_set(0, kGlobal, kBoundBytes);
    }
    cmd_observer_set(note_seen, nullptr);
    for (const Words &w : commands) gdma_guard(w.data());
    cmd_observer_set(nullptr, nullptr);
    guard_write_bound_end();
    cmd_observed_forget();
  });
  return {g_seen, out.asserted ? out.uart : std::string()};
}

// The words of the first GDMA command `fn` issues.
Words gdma_words_of(const std::function<void(cmd_id_node_t *)> &fn) {
  FirmwareRig rig;
  const FwOutcome out = rig.run_checks(fn);
  EXPECT_FALSE(out.asserted) << out.uart;
  const auto &log = rig.chip().engines.gdma.commands();
  EXPECT_FALSE(log.empty());
  Words w(GDMA_CMD_WORDS);
  if (!log.empty())
    for (u32 k = 0; k < GDMA_CMD_WORDS; k++) w[k] = log.front().descriptor.word(k);
  return w;
}

// A move's words with the address of its side (0 the source, 1 the
// destination) set to `addr`.
Words with_address(Words w, u32 side, u64 addr) {
  w[16 + side] = (u32)addr;
  w[18] = (w[18] & ~(0xffu << (8 * side))) | (u32)(addr >> 32 & 0xff) << (8 * side);
  return w;
}

// Stores and loads of 70 channels from lane 60 (their rows wrapping past the
// last lane), plain and N-C transposing, each with the local address moved
// on its lane and to another lane, and the global one moved inside the write
// bound, past it, to the last bytes of device memory and past them, each
// after the move as it was.
TEST(CmdObserver, AMoveFoundOnOtherAddressesIsWhatItsOwnWordsGive) {
  const u32 local = 0x1000;
  const auto store = [&](int transpose) {
    return gdma_words_of([=](cmd_id_node_t *node) {
      tensor_stride_move_gen_cmd(local, 60, kGlobal, 2, 70, 3, 5, 32 * 2, 32, 5, 1, 70 * 16, 16, 5, 1,
                                 GDMA_VALUE_FORMAT_FLOAT32, GDMA_VALUE_DIR_L2S, transpose, node);
    });
  };
  const Words load = gdma_words_of([=](cmd_id_node_t *node) {
    tensor_stride_move_gen_cmd(local, 60, kGlobal, 2, 70, 3, 5, 70 * 16, 16, 5, 1, 32 * 2, 32, 5, 1,
                               GDMA_VALUE_FORMAT_FLOAT32, GDMA_VALUE_DIR_S2L, 0, node);
  });
  struct Base {
    const char *what;
    Words w;
    u32 local_side;
  };
  const std::vector<Base> bases = {{"a store", store(0), 0}, {"an N-C transposing store", store(1), 0},
                                   {"a load", load, 1}};
  const u64 lane_of = (u64)LOCAL_ADDR_TAG | 60u << 19;
  const u64 locals[] = {lane_of | (local + 0x40), lane_of | (local - 0x40), lane_of | 0x7f000,
                        (u64)LOCAL_ADDR_TAG | 3u << 19 | local};
  const u64 globals[] = {kGlobal + 0x400, kGlobal + kBoundBytes - 0x40, GLOBAL_MEM_END_ADDR - 0x100,
                         GLOBAL_MEM_END_ADDR, kGlobal + (1ull << 32)};
  size_t refusals = 0, moves = 0;
  for (const Base &b : bases)
    for (bool bound : {false, true}) {
      std::vector<Words> sequence;
      const auto add = [&](const Words &moved, const std::string &how) {
        const GdmaSeen alone = observe_gdma({moved}, false, bound);
        if (!alone.refusal.empty()) {
          // Refused alone: refused after the move it repeats, as alone.
          EXPECT_EQ(observe_gdma({b.w, moved}, true, bound).refusal, alone.refusal) << b.what << ", " << how;
          refusals++;
          return;
        }
        sequence.push_back(b.w), sequence.push_back(moved), moves++;
      };
      for (u64 l : locals) add(with_address(b.w, b.local_side, l), "local moved");
      for (u64 g : globals) add(with_address(b.w, 1 - b.local_side, g), "global moved");
      for (u64 g : globals)
        add(with_address(with_address(b.w, b.local_side, locals[0]), 1 - b.local_side, g), "both moved");
      const GdmaSeen kept = observe_gdma(sequence, true, bound), alone = observe_gdma(sequence, false, bound);
      EXPECT_EQ(kept.refusal, "") << b.what;
      EXPECT_EQ(kept.seen, alone.seen) << b.what << (bound ? ", inside the write bound" : "");
    }
  EXPECT_GT(moves, 20u);
  // (Past device memory's end for all, past the write bound for the stores.)
  EXPECT_GT(refusals, 10u);
}

// The regions a wrapping operand's rows split into hold the bytes its
// channels lie in, lane by lane: channel c of item i in lane (lane + c) % 64,
// row (lane + c) / 64, at origin + i x item_bytes + row x pitch for `span`
// bytes, cut to the operand's bytes; and, between two rows of every lane,
// the bytes past a row's span (which no lane row tells apart), however many
// items. Where the rows are not told apart, the bytes whole.
TEST(CmdObserver, RowsSplitIntoTheBytesEachLaneHolds) {
  struct Case {
    const char *what;
    cmd_region_t bytes;
    cmd_rows_t rows;
    bool whole;  // the bytes whole expected
  };
  // (rows: origin, pitch, span, item_bytes, items, channels, lane)
  const std::vector<Case> cases = {
      {"65 channels from lane 0, one item", {0x100, 0x100 + 2 * 64, 0, 64}, {0x100, 64, 64, 0, 1, 65, 0}, false},
      {"129 channels from lane 0, one item", {0, 3 * 32, 0, 64}, {0, 32, 32, 0, 1, 129, 0}, false},
      {"70 channels from lane 60, one item", {0x40, 0x40 + 2 * 16, 0, 64}, {0x40, 16, 16, 0, 1, 70, 60}, false},
      {"200 channels from lane 10, one item, the last row cut short", {0, 3 * 16 + 5, 0, 64},
       {0, 16, 16, 0, 1, 200, 10}, false},
      {"65 channels, three items apart", {0, 2 * 96 + 2 * 32, 0, 64}, {0, 32, 32, 96, 3, 65, 0}, false},
      {"96 channels from lane 40, two items back to back", {0x20, 0x20 + 6 * 8, 0, 64},
       {0x20, 8, 8, 24, 2, 96, 40}, false},
      {"65 channels, rows of 45 bytes a pitch of 128 from byte 1", {0x40001, 0x40001 + 128 + 45, 0, 64},
       {0x40001, 128, 45, 0, 1, 65, 0}, false},
      {"300 channels from lane 3, rows of 5 bytes a pitch of 8, two items", {0, 48 + 4 * 8 + 5, 0, 64},
       {0, 8, 5, 48, 2, 300, 3}, false},
      {"8 channels from lane 2, three items apart", {0, 2 * 64 + 20, 2, 10}, {0, 32, 20, 64, 3, 8, 2}, false},
      {"rows not told apart", {0, 0x100, 0, 64}, {0, 0, 0, 0, 0, 0, 0}, true},
      {"20 items of 65 channels apart", {0, 19 * 64 + 2 * 32, 0, 64}, {0, 32, 32, 64, 20, 65, 0}, false},
      {"12 items of 144 channels, a row's span apart", {0x2400, 0x2400 + 2 * 96 + 96, 0, 64},
       {0x2400, 96, 8, 8, 12, 144, 0}, false},
  };
  for (const Case &c : cases) {
    // The bytes each lane holds, from where each channel lies.
    std::vector<std::vector<bool>> want(64, std::vector<bool>(c.bytes.end, false));
    for (u32 l = c.bytes.lo; l < c.bytes.hi && c.whole; l++)
      for (u32 b = c.bytes.at; b < c.bytes.end; b++) want[l][b] = true;
    for (u32 i = 0; i < c.rows.items && !c.whole; i++)
      for (u32 ch = 0; ch < c.rows.channels; ch++) {
        const u32 lane = (c.rows.lane + ch) % 64, row = (c.rows.lane + ch) / 64;
        const u32 at = c.rows.origin + i * c.rows.item_bytes + row * c.rows.pitch;
        for (u32 b = std::max(at, c.bytes.at); b < std::min(at + c.rows.span, c.bytes.end); b++) want[lane][b] = true;
        // The bytes past the row's span up to the next row, where the lane
        // holds that row too (every lane between two whole rows).
        const u32 next = c.rows.lane + ch + 64;
        const bool whole_rows = row >= 1 && next < c.rows.lane + c.rows.channels && row + 1 < (c.rows.lane + c.rows.channels - 1u) / 64;
        if (whole_rows)
          for (u32 b = at + c.rows.span; b < std::min(at + c.rows.pitch, c.bytes.end); b++) want[lane][b] = true;
      }
    std::vector<std::vector<bool>> got(64, std::vector<bool>(c.bytes.end, false));
    cmd_rows_each(&c.bytes, &c.rows, [&](const cmd_region_t &part) {
      for (u32 l = part.lo; l < part.hi; l++)
        for (u32 b = part.at; b < part.end; b++) {
          ASSERT_LT(b, c.bytes.end) << c.what;
          got[l][b] = true;
        }
    });
    EXPECT_EQ(got, want) << c.what;
  }
}

}  // namespace
}  // namespace zv::test
