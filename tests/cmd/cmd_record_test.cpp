// The record of the commands a local group's check composes (cmd_record.h):
// composed while commands are only checked, a command is issued from the
// record with the very register writes its own issue makes, in their order,
// with the waits for the engines and the id restarts between commands. The
// chip's trace (every register write and every command with its fields) of
// generators run under a record and replayed equals the trace of the same
// generators issuing directly, for every way a generator stores its words; a
// record that runs out of room, or misses a command, is not whole.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "bd_rig.h"
#include "cmd/bd_arith.h"
#include "cmd/bd_conv.h"
#include "cmd/bd_fc.h"
#include "cmd/bd_md.h"
#include "cmd/bd_pool.h"
#include "cmd/cmd_framework.h"
#include "cmd/cmd_record.h"
#include "cmd/gdma.h"
#include "cmd/gdma_desc.h"
#include "runtime/engine_wait.h"

namespace zv::test {
namespace {

constexpr u64 kDev = 0x101000000ull;
constexpr auto F32 = GDMA_VALUE_FORMAT_FLOAT32;
constexpr auto S2L = GDMA_VALUE_DIR_S2L, L2S = GDMA_VALUE_DIR_L2S;

using Issue = std::function<void(cmd_id_node_t *)>;

// The trace of `issue` on a fresh chip: issued directly, or (`recorded`)
// composed under a record with commands held back, then replayed; `whole`:
// what closing the record said.
std::vector<std::string> trace_of(const Issue &issue, bool recorded, int *whole = nullptr) {
  FirmwareRig rig;
  std::vector<std::string> lines;
  // Register writes, and the commands issued and id restarts, as zvcard's
  // trace takes them.
  rig.chip().trace = [&](const std::string &line) { lines.push_back(line); };
  rig.chip().engines.scheduler.trace = [&](const std::string &line) {
    if (line.rfind("issue ", 0) == 0 || line.rfind("restart ", 0) == 0) lines.push_back(line);
  };
  const FwOutcome out = rig.run_layer([&](cmd_id_node_t *node) {
    if (!recorded) {
      issue(node);
      return;
    }
    const cmd_id_node_t before = *node;
    std::vector<u32> room(1u << 16);
    cmd_check_begin();
    cmd_record_open(room.data(), (u32)room.size(), node);
    issue(node);
    int halted = 0;
    const u32 w = cmd_record_close(node, &halted);
    cmd_check_end(w != 0);
    if (whole) *whole = w != 0;
    if (w)
      cmd_record_replay(room.data(), room.data() + w, nullptr);
    else
      *node = before;  // nothing was issued
  });
  EXPECT_TRUE(ran_clean(out)) << out.uart;
  rig.chip().trace = nullptr;
  rig.chip().engines.scheduler.trace = nullptr;
  return lines;
}

struct Case {
  const char *what;
  Issue issue;
};

// Each generator twice (the second command's ids follow the first's), by the
// way it stores its words.
std::vector<Case> cases() {
  static const dim4_t shape = {2, 70, 3, 5}, as = {96, 32, 5, 1}, rs = {192, 64, 5, 1};
  const auto twice = [](Issue i) { return [i](cmd_id_node_t *n) { i(n), i(n); }; };
  return {
      {"float arithmetic, its words composed as they are stored",
       twice([](cmd_id_node_t *n) {
         atomic_tensor_arithmetic_gen_cmd(lane(1, 0x100), 0, lane(1, 0x4000), &shape, 0, 0, 0, &as, &as, &rs,
                                          TENSOR_OP_MAX, 0, 0, 0, 1, 0, 0, n);
       })},
      {"a tensor copy, word by word",
       twice([](cmd_id_node_t *n) { atomic_tensor_copy_gen_cmd(lane(1, 0x100), lane(1, 0x4000), &shape, &as, &rs, n); })},
      {"a float convolution, its descriptor composed in registers",
       twice([](cmd_id_node_t *n) {
         atomic_conv_neuron_kernel_stride_gen_cmd(lane(62, 0x300), lane(0, 0x2000), lane(0, 0x6000), lane(0, 0x7000),
                                                  1, 3, 6, 6, 0, 0, 4, 6, 6, 0, 0, 3, 3, 1, 1, 1, 18, 6, 2, 1, 1, 1, 1,
                                                  1, 1, 1, 0, 0, n);
       })},
      {"a max pooling, its defined words", twice([](cmd_id_node_t *n) {
         atomic_max_pooling_gen_cmd(lane(3, 0x400), lane(3, 0x3000), 2, 64, 8, 8, 4, 4, 2, 2, 0, 0, 0, 0, 2, 2, 0, 0,
                                    n);
       })},
      {"a scalar operation, runs of the default image", twice([](cmd_id_node_t *n) {
         atomic_mdscalar_operation_gen_cmd(lane(0, 0x100), 0, lane(0, 0x800), 1, 8, 2, 16, MD_SCALAR_MUL, 0, 0, 1, 0,
                                           0x40000000u, n);
       })},
      {"a fully connected piece, composed in registers", twice([](cmd_id_node_t *n) {
         atomic_fc_gen_cmd(1, 0, 0, lane(0, 0x100), lane(0, 0x2000), lane(0, 0x4000), lane(0, 0x6000), 16, 1, 16, 1,
                           8, 16, n);
       })},
      {"a strided local-global move", twice([](cmd_id_node_t *n) {
         tensor_stride_move_gen_cmd(0x100, 2, kDev, 1, 4, 2, 16, 128, 32, 16, 1, 128, 32, 16, 1, F32, S2L, 0, n);
       })},
      {"a compact local-global move", twice([](cmd_id_node_t *n) {
         tensor_compact_move_gen_cmd(0x400, 0, kDev + 0x1000, 1, 4, 4, 4, F32, L2S, 0, n);
       })},
      {"a flat copy", twice([](cmd_id_node_t *n) {
         general_gdma_gen_cmd(kDev, kDev + 0x2000, GDMA_VALUE_FORMAT_INT8, 64, GDMA_VALUE_DIR_S2S, n);
       })},
      {"a general move, words 1 to 21 and word 0 twice", twice([](cmd_id_node_t *n) {
         tensor_general_move_gen_cmd(kDev, 0, 1, 1, 1, 16, 16, 16, 16, 1, F32, (u64)lane(0, 0x800), 0, 1, 1, 1, 16,
                                     16, 16, 16, 1, F32, S2L, 0, n);
       })},
      {"a matrix move", twice([](cmd_id_node_t *n) {
         matrix_move_gen_cmd(0x200, 1, kDev + 0x3000, 32, 4, 40, F32, S2L, 0, n);
       })},
      {"fills of global and local memory", [](cmd_id_node_t *n) {
         const float one = 1.0f;
         fill_constant_gen_global_cmd_stride(kDev + 0x4000, &one, F32, 1, 2, 3, 4, 24, 12, 4, 1, n);
         fill_constant_gen_local_cmd_stride(0x600, 1, &one, F32, 1, 4, 2, 8, 64, 16, 8, 1, n);
       }},
      {"a lane shift, composed in the engine's cache", twice([](cmd_id_node_t *n) {
         lrn_shift_gen_cmd(0x100, 0, 0x900, 1, 8, 2, 4, F32, GDMA_VALUE_LRN_SHIFT_RIGHT, 2, 0, n);
       })},
      {"packs through gen", twice([](cmd_id_node_t *n) {
         const cmd_pack_t packs[] = {{GDMA_FIELD_FLAT_COPY, 1},
                                     {GDMA_FIELD_DIRECTION, GDMA_VALUE_DIR_S2S},
                                     {GDMA_FIELD_COUNT, 16},
                                     {GDMA_FIELD_SRC_ADDR_LO, (u32)kDev},
                                     {GDMA_FIELD_SRC_ADDR_HI, (u32)(kDev >> 32)},
                                     {GDMA_FIELD_DST_ADDR_LO, (u32)(kDev + 0x5000)},
                                     {GDMA_FIELD_DST_ADDR_HI, (u32)(kDev >> 32)}};
         gen(gdma_gen_cmd(), packs, 7, n);
       })},
      {"waits for both engines and an id restart between commands", [](cmd_id_node_t *n) {
         general_gdma_gen_cmd(kDev, kDev + 0x2000, GDMA_VALUE_FORMAT_INT8, 64, GDMA_VALUE_DIR_S2S, n);
         atomic_tensor_copy_gen_cmd(lane(1, 0x100), lane(1, 0x4000), &shape, &as, &rs, n);
         poll_all_engine_done(n);
         resync_cmd_id(n);
         general_gdma_gen_cmd(kDev, kDev + 0x2000, GDMA_VALUE_FORMAT_INT8, 64, GDMA_VALUE_DIR_S2S, n);
         atomic_tensor_copy_gen_cmd(lane(1, 0x100), lane(1, 0x4000), &shape, &as, &rs, n);
       }},
  };
}

TEST(CommandRecord, ReplayMakesTheWritesOfTheDirectIssue) {
  for (const Case &c : cases()) {
    int whole = 0;
    const std::vector<std::string> direct = trace_of(c.issue, false), replayed = trace_of(c.issue, true, &whole);
    EXPECT_TRUE(whole) << c.what;
    size_t commands = 0;
    for (const std::string &l : direct) commands += l.compare(0, 6, "issue ") == 0;
    EXPECT_GE(commands, 2u) << c.what;
    EXPECT_EQ(replayed, direct) << c.what;
  }
}

TEST(CommandRecord, ARecordShortOfRoomOrOfACommandIsNotWhole) {
  const Issue copies = [](cmd_id_node_t *n) {
    for (int i = 0; i < 4; i++) general_gdma_gen_cmd(kDev, kDev + 0x2000, GDMA_VALUE_FORMAT_INT8, 64, GDMA_VALUE_DIR_S2S, n);
  };
  // Room for the longest command: the first takes some of it, and the
  // second stops the record.
  int whole = 1;
  trace_of([&](cmd_id_node_t *n) {
    g_cmd_record_end = g_cmd_record + CMD_RECORD_MOST_WORDS;
    copies(n);
  }, true, &whole);
  EXPECT_FALSE(whole);
  // An id taken by a command the record never saw.
  whole = 1;
  trace_of([&](cmd_id_node_t *n) {
    copies(n);
    n->gdma_cmd_id++;
  }, true, &whole);
  EXPECT_FALSE(whole);
  // Nothing of either reached an engine.
  whole = 1;
  const std::vector<std::string> lines = trace_of([&](cmd_id_node_t *n) {
    copies(n);
    n->bd_cmd_id++;
  }, true, &whole);
  for (const std::string &l : lines) EXPECT_NE(l.compare(0, 6, "issue "), 0) << l;
}


// A record halted between two commands holds every command up to there: the
// first issued from it, the second composed after it, the engines run the
// very commands and register writes of the direct issue.
TEST(CommandRecord, AHaltedRecordAndTheRestComposedAfterItIssueAsTheDirectIssue) {
  for (const Case &c : cases()) {
    const Issue both = [&](cmd_id_node_t *n) { c.issue(n), c.issue(n); };
    const std::vector<std::string> direct = trace_of(both, false);
    FirmwareRig rig;
    std::vector<std::string> lines;
    rig.chip().trace = [&](const std::string &line) { lines.push_back(line); };
    rig.chip().engines.scheduler.trace = [&](const std::string &line) {
      if (line.rfind("issue ", 0) == 0 || line.rfind("restart ", 0) == 0) lines.push_back(line);
    };
    int halted = 0;
    u32 words = 1;
    const FwOutcome out = rig.run_layer([&](cmd_id_node_t *node) {
      std::vector<u32> room(1u << 16);
      u32 windows[CMD_CACHE_WORDS];
      cmd_check_begin();
      cmd_record_open(room.data(), (u32)room.size(), node);
      c.issue(node);
      // (The first half recorded; the rest as a run composing after the
      // halt composes it: from the ids and windows at the halt.)
      const cmd_id_node_t at_halt = *node;
      cmd_caches_save(windows);
      EXPECT_TRUE(cmd_record_halt(node)) << c.what;
      c.issue(node);
      words = cmd_record_close(node, &halted);
      cmd_check_end(1);
      cmd_record_replay(room.data(), room.data() + words, nullptr);
      *node = at_halt;
      cmd_caches_set(windows);
      c.issue(node);
    });
    EXPECT_TRUE(ran_clean(out)) << out.uart;
    rig.chip().trace = nullptr;
    rig.chip().engines.scheduler.trace = nullptr;
    EXPECT_TRUE(halted) << c.what;
    EXPECT_GT(words, 0u) << c.what;
    EXPECT_EQ(lines, direct) << c.what;
  }
}

// A record made while the windows held one command's words, issued where
// they hold another's (a run again after other messages): the engines start
// the commands a direct issue would start there. Words no command stores may
// hold another command's fields on either path (the engine reads none of
// them for the command at hand), so the commands are compared by their
// headers and by what they leave in memory.
TEST(CommandRecord, ARecordIssuedOverOtherWindowsStartsTheCommandsRecorded) {
  static const dim4_t shape = {1, 8, 4, 4}, strides = {128, 16, 4, 1}, as = {16, 8, 4, 1};
  const Issue other = [](cmd_id_node_t *n) {
    atomic_tensor_copy_gen_cmd(lane(5, 0x2000), lane(5, 0x6000), &shape, &strides, &strides, n);
    tensor_compact_move_gen_cmd(0x800, 3, kDev + 0x8000, 2, 3, 5, 7, GDMA_VALUE_FORMAT_INT8, S2L, 0, n);
    // Composed in the engines' caches, which keep these commands' words.
    lrn_shift_gen_cmd(0x200, 1, 0xa00, 1, 16, 2, 2, F32, GDMA_VALUE_LRN_SHIFT_LEFT, 1, 0, n);
    atomic_tensor_arithmetic_gen_cmd(lane(2, 0x100), 0, lane(2, 0x4000), &shape, 0, 0, 0, &as, &as, &as,
                                     TENSOR_OP_ADD, 0, 0, 0, 1, 0, 0, n);
  };
  struct Run {
    std::vector<std::string> headers;  // each command's ids and kind
    std::vector<u8> local, dev;        // the memories after the commands
  };
  constexpr u64 kDevBytes = 0x20000;
  // `first` (which issues nothing), the other commands, then `issue` from the
  // ids the other commands started at.
  const auto run = [&](const Issue &first, const Issue &issue) {
    Run r;
    FirmwareRig rig;
    std::vector<u8> seed(rig.chip().local.size());
    for (size_t i = 0; i < seed.size(); i++) seed[i] = u8(i * 37 + (i >> 11));
    rig.chip().local.store(rig.chip().local.base(), seed.data(), seed.size());
    rig.chip().ddr.store(kDev, seed.data(), kDevBytes);
    bool issuing = false;
    rig.chip().engines.scheduler.trace = [&](const std::string &line) {
      if (issuing && line.rfind("issue ", 0) == 0) r.headers.push_back(line.substr(0, line.find(": ")));
    };
    const FwOutcome out = rig.run_layer([&](cmd_id_node_t *node) {
      first(node);
      const cmd_id_node_t start = *node;
      other(node);
      poll_all_engine_done(node);
      resync_cmd_id(node);
      *node = start;
      issuing = true;
      issue(node);
    });
    EXPECT_TRUE(ran_clean(out)) << out.uart;
    rig.chip().engines.scheduler.trace = nullptr;
    r.local.resize(seed.size());
    rig.chip().local.load(rig.chip().local.base(), r.local.data(), r.local.size());
    r.dev.resize(kDevBytes);
    rig.chip().ddr.load(kDev, r.dev.data(), kDevBytes);
    return r;
  };
  for (const Case &c : cases()) {
    const Run direct = run([](cmd_id_node_t *) {}, c.issue);
    std::vector<u32> room(1u << 16);
    u32 made_with[CMD_CACHE_WORDS], words = 0;
    const Issue record = [&](cmd_id_node_t *node) {
      const cmd_id_node_t start = *node;
      cmd_caches_save(made_with);
      cmd_check_begin();
      cmd_record_open(room.data(), (u32)room.size(), node);
      c.issue(node);
      int halted = 0;
      words = cmd_record_close(node, &halted);
      cmd_check_end(0);
      *node = start;
    };
    const Run replayed = run(record, [&](cmd_id_node_t *) {
      EXPECT_TRUE(cmd_caches_differ(made_with)) << "the other commands left the caches as the record found them";
      cmd_record_replay(room.data(), room.data() + words, made_with);
    });
    ASSERT_GT(words, 0u) << c.what;
    EXPECT_EQ(replayed.headers, direct.headers) << c.what;
    EXPECT_GE(direct.headers.size(), 1u) << c.what;
    EXPECT_TRUE(replayed.local == direct.local) << c.what << ": local memory";
    EXPECT_TRUE(replayed.dev == direct.dev) << c.what << ": device memory";
  }
}

}  // namespace
}  // namespace zv::test
