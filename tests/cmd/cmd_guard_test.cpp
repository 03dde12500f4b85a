// The command layer's last check, engine by engine: a descriptor whose
// operand reaches one byte past the end of the memory it addresses (or below
// its start, or above its address field) is refused with nothing issued; one
// that ends exactly at the end is issued and computes.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "cmd/bd_arith.h"
#include "cmd/cdma_sort.h"
#include "cmd/cmd_guard.h"
#include "cmd/gde_gather.h"
#include "cmd/gdma.h"
#include "cmd/gdma_desc.h"
#include "fw_test.h"
#include "runtime/hw.h"
#include "runtime/regs.h"

namespace zv::test {
namespace {

constexpr u64 kDev = GLOBAL_MEM_START_ADDR + 0x2000000;  // a tensor in device memory
constexpr u64 kEnd = GLOBAL_MEM_END_ADDR;
constexpr u32 kL2End = L2_SRAM_START_ADDR + L2_SRAM_SIZE;
constexpr u32 kLane63 = LOCAL_ADDR_TAG | 63u << 19;  // lane 63, offset 0
constexpr u32 kLaneBytes = LOCAL_MEM_SIZE;

using Issue = std::function<void(cmd_id_node_t *)>;

// What a case expects: refused by `function` on `condition` (its info line
// starting with `info`), or issued and computing (`check` on the chip).
struct Case {
  const char *what;
  Issue issue;
  const char *function;  // null: issued
  const char *condition;
  std::function<void(chip::Chip &)> prepare;
  std::function<void(chip::Chip &)> check;
};

std::vector<float> ramp(size_t n, float from = 1) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; i++) v[i] = from + float(i);
  return v;
}

void store(chip::Chip &c, u64 addr, const std::vector<float> &v) {
  if (addr >= GLOBAL_MEM_START_ADDR)
    c.ddr.store(addr, v.data(), v.size() * 4);
  else if (addr >= L2_SRAM_START_ADDR)
    c.l2.store(addr, v.data(), v.size() * 4);
  else
    c.local.store(addr, v.data(), v.size() * 4);
}
std::vector<float> load(chip::Chip &c, u64 addr, size_t n) {
  std::vector<float> v(n);
  if (addr >= GLOBAL_MEM_START_ADDR)
    c.ddr.load(addr, v.data(), n * 4);
  else if (addr >= L2_SRAM_START_ADDR)
    c.l2.load(addr, v.data(), n * 4);
  else
    c.local.load(addr, v.data(), n * 4);
  return v;
}

void run_cases(const std::vector<Case> &cases) {
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    FirmwareRig rig;
    if (k.prepare) k.prepare(rig.chip());
    if (k.function) {
      const FwOutcome out = rig.run_checks(k.issue);
      EXPECT_TRUE(out.asserted) << out.uart << out.fault;
      const std::string line = std::string("ASSERT firmware/cmd/cmd_guard.cpp: ") + k.function + ": ";
      EXPECT_NE(out.uart.find(line), std::string::npos) << out.uart;
      EXPECT_NE(out.uart.find(std::string(": ") + k.condition + "\nASSERT info: "), std::string::npos) << out.uart;
      EXPECT_EQ(rig.commands_issued(), 0u);
      EXPECT_TRUE(out.fault.empty()) << out.fault;
    } else {
      EXPECT_TRUE(ran_clean(rig.run_layer(k.issue)));
      EXPECT_GT(rig.commands_issued(), 0u);
      if (k.check) k.check(rig.chip());
    }
  }
}

// ---- GDMA ----

// A general move (strides given) of float32 elements between two sides.
struct Side {
  u64 addr;
  u32 shape[4];
  s32 stride[4];
};
void gdma_move(cmd_id_node_t *node, const Side &s, const Side &d, u32 direction, u32 shift_w = 0) {
  gdma_direct_move_t m = {};
  m.src_addr = s.addr, m.dst_addr = d.addr;
  for (int i = 0; i < 4; i++) {
    m.stride[i] = (u32)s.stride[i], m.stride[4 + i] = (u32)d.stride[i];
    m.src_shape[i] = s.shape[i], m.dst_shape[i] = d.shape[i];
  }
  m.shift[1] = shift_w;
  m.direction = direction;
  m.stride_en = 1;
  gdma_direct_move_issue(&m, node);
}
Side row(u64 addr, u32 n) { return {addr, {1, 1, 1, n}, {(s32)n, (s32)n, (s32)n, 1}}; }

TEST(CmdGuard, GdmaOperandsInsideTheirMemories) {
  const u32 tail = kLaneBytes - 64;  // 16 floats before a lane's end
  const std::vector<Case> cases = {
      {"a copy ending exactly at the end of device memory", [](cmd_id_node_t *n) { gdma_move(n, row(kDev, 16), row(kEnd - 64, 16), 2); },
       nullptr, nullptr, [](chip::Chip &c) { store(c, kDev, ramp(16)); },
       [](chip::Chip &c) { EXPECT_EQ(load(c, kEnd - 64, 16), ramp(16)); }},
      {"a destination one byte past the end", [](cmd_id_node_t *n) { gdma_move(n, row(kDev, 16), row(kEnd - 63, 16), 2); },
       "gdma_guard", "inside_the_memory_it_addresses", nullptr, nullptr},
      {"a source wholly past the end", [](cmd_id_node_t *n) { gdma_move(n, row(kEnd, 16), row(kDev, 16), 2); },
       "gdma_guard", "inside_the_memory_it_addresses", nullptr, nullptr},
      {"a destination that starts in device memory and straddles its end",
       [](cmd_id_node_t *n) { gdma_move(n, row(kDev, 16), {kEnd - 32, {1, 2, 1, 4}, {8, 1024, 4, 1}}, 2); },
       "gdma_guard", "inside_the_memory_it_addresses", nullptr, nullptr},
      {"a negative h stride reaching below L2 SRAM",
       [](cmd_id_node_t *n) { gdma_move(n, {L2_SRAM_START_ADDR + 32, {1, 1, 2, 8}, {16, 16, -16, 1}}, row(kDev, 16), 2); },
       "gdma_guard", "inside_the_memory_it_addresses", nullptr, nullptr},
      {"a negative h stride that stays inside L2 SRAM",
       [](cmd_id_node_t *n) { gdma_move(n, {L2_SRAM_START_ADDR + 64, {1, 1, 2, 8}, {16, 16, -16, 1}}, row(kDev, 16), 2); },
       nullptr, nullptr, [](chip::Chip &c) { store(c, L2_SRAM_START_ADDR, ramp(24)); },
       [](chip::Chip &c) {
         std::vector<float> want = ramp(8, 17);
         const std::vector<float> second = ramp(8, 1);
         want.insert(want.end(), second.begin(), second.end());
         EXPECT_EQ(load(c, kDev, 16), want);
       }},
      {"a broadcast source (zero strides) of one element at L2 SRAM's end",
       [](cmd_id_node_t *n) { gdma_move(n, {kL2End - 4, {1, 1, 4, 4}, {0, 0, 0, 0}}, row(kDev, 16), 2); },
       nullptr, nullptr, [](chip::Chip &c) { store(c, kL2End - 4, {7}); },
       [](chip::Chip &c) { EXPECT_EQ(load(c, kDev, 16), std::vector<float>(16, 7)); }},
      {"a load ending exactly at lane 63's end", [=](cmd_id_node_t *n) { gdma_move(n, row(kDev, 16), row(kLane63 | tail, 16), 0); },
       nullptr, nullptr, [](chip::Chip &c) { store(c, kDev, ramp(16)); },
       [=](chip::Chip &c) { EXPECT_EQ(load(c, kLane63 | tail, 16), ramp(16)); }},
      {"a load one byte past the lane's end", [=](cmd_id_node_t *n) { gdma_move(n, row(kDev, 16), row(kLane63 | (tail + 1), 16), 0); },
       "gdma_guard", "ends_inside_its_lanes", nullptr, nullptr},
      {"channels from lane 63 into the next row of lane 0, past its end",
       [=](cmd_id_node_t *n) { gdma_move(n, row(kDev, 16), {kLane63 | tail, {1, 2, 1, 8}, {16, 16, 8, 1}}, 0); },
       "gdma_guard", "ends_inside_its_lanes", nullptr, nullptr},
      {"a local destination that is no local address", [](cmd_id_node_t *n) { gdma_move(n, row(kDev, 16), row(LOCAL_ADDR_TAG + 64 * kLaneBytes, 16), 0); },
       "gdma_guard", "is_a_local_address", nullptr, nullptr},
      {"a w shift that keeps a wide stride inside", [](cmd_id_node_t *n) { gdma_move(n, {kEnd - 64, {1, 1, 1, 16}, {16, 16, 16, 2}}, row(kDev, 16), 2, 1); },
       nullptr, nullptr, [](chip::Chip &c) { store(c, kEnd - 64, ramp(16)); },
       [](chip::Chip &c) {
         std::vector<float> want;
         for (int i = 0; i < 16; i++) want.push_back(float(1 + i));
         EXPECT_EQ(load(c, kDev, 16), want);
       }},
      {"a flat copy one byte past the end",
       [](cmd_id_node_t *n) { general_gdma_gen_cmd(kDev, kEnd - 15, GDMA_VALUE_FORMAT_INT8, 16, GDMA_VALUE_DIR_S2S, n); },
       "gdma_guard", "inside_the_memory_it_addresses", nullptr, nullptr},
      {"a flat copy ending at the end",
       [](cmd_id_node_t *n) { general_gdma_gen_cmd(kDev, kEnd - 64, GDMA_VALUE_FORMAT_FLOAT32, 16, GDMA_VALUE_DIR_S2S, n); },
       nullptr, nullptr, [](chip::Chip &c) { store(c, kDev, ramp(16)); },
       [](chip::Chip &c) { EXPECT_EQ(load(c, kEnd - 64, 16), ramp(16)); }},
  };
  run_cases(cases);
}

TEST(CmdGuard, GdmaAddressesAboveTheirFieldAreRefusedNotCut) {
  // 2^40 + an address: the high byte would keep only bits 32-39.
  expect_assert([](cmd_id_node_t *n) { gdma_move(n, row(kDev, 16), row((1ull << 40) + kDev, 16), 2); }, "ASSERT",
                "firmware/cmd/", "gdma_store_addresses", "addresses_fit_40_bits",
                "source 0x102000000, destination 0x10102000000");
}

// ---- Tensor engine ----

void bd_copy(cmd_id_node_t *node, u32 src, u32 dst, dim4_t shape, dim4_t ss, dim4_t ds) {
  atomic_tensor_copy_gen_cmd(src, dst, &shape, &ss, &ds, node);
}

TEST(CmdGuard, TensorEngineOperandsInsideTheirLanes) {
  const u32 tail = kLaneBytes - 128;  // 32 floats before a lane's end
  const dim4_t one_row = {1, 1, 1, 32}, dense = {32, 32, 32, 1};
  const std::vector<Case> cases = {
      {"a copy ending exactly at lane 63's end", [=](cmd_id_node_t *n) { bd_copy(n, kLane63, kLane63 | tail, one_row, dense, dense); },
       nullptr, nullptr, [](chip::Chip &c) { store(c, kLane63, ramp(32)); },
       [=](chip::Chip &c) { EXPECT_EQ(load(c, kLane63 | tail, 32), ramp(32)); }},
      {"a result one element past the end", [=](cmd_id_node_t *n) { bd_copy(n, kLane63, kLane63 | (tail + 4), one_row, dense, dense); },
       "bd_guard", "ends_inside_its_lanes", nullptr, nullptr},
      {"a source whose second channel is in the next row of lane 0, past its end",
       [=](cmd_id_node_t *n) { bd_copy(n, kLane63 | tail, LOCAL_ADDR_TAG, {1, 2, 1, 32}, {64, 32, 32, 1}, dense); },
       "bd_guard", "ends_inside_its_lanes", nullptr, nullptr},
      {"a negative h stride below the lane's start",
       [=](cmd_id_node_t *n) { bd_copy(n, kLane63 | 64, LOCAL_ADDR_TAG, {1, 1, 2, 16}, {32, 32, -32, 1}, dense); },
       "bd_guard", "starts_inside_its_lanes", nullptr, nullptr},
      {"a source that is no local address", [=](cmd_id_node_t *n) { bd_copy(n, L2_SRAM_START_ADDR, LOCAL_ADDR_TAG, one_row, dense, dense); },
       "bd_guard", "is_a_local_address", nullptr, nullptr},
  };
  run_cases(cases);
}

// 8-bit fixed-point copies keep four batch items in a word: five items end one
// byte into their second word.
void fix8_copy(cmd_id_node_t *node, u32 src, u32 dst, int n) {
  const u32 addr[4] = {src, 0, 0, dst};
  const dim4_t shape = {n, 1, 1, 8}, stride = {8, 8, 8, 1};
  const u32 bcast[4] = {0, 0, 0, 0}, sign[3] = {0, 0, 0}, int8[4] = {1, 1, 1, 1}, modes[4] = {3, 3, 3, 3};
  const u32 shifts[6] = {0, 0, 0, 0, 0, 0};
  atomic_tensor_arithmetic_fix8b_gen_cmd_(addr, &shape, bcast, &stride, &stride, &stride, TENSOR_OP_COPY, 0, 0, 0, 0,
                                          0, sign, int8, modes, shifts, 0, node);
}

TEST(CmdGuard, TensorEngineCountsPackedBatchItems) {
  // Eight columns of words, two words of items a column: eight items take 64
  // bytes; five end one byte into their second row (61 bytes).
  const u32 end_at = kLaneBytes - 64;
  const std::vector<Case> cases = {
      {"eight 8-bit items ending exactly at the end", [=](cmd_id_node_t *n) { fix8_copy(n, kLane63, kLane63 | end_at, 8); },
       nullptr, nullptr, [](chip::Chip &c) { store(c, kLane63, ramp(16)); },
       [=](chip::Chip &c) { EXPECT_EQ(load(c, kLane63 | end_at, 16), ramp(16)); }},
      {"five items one byte past", [=](cmd_id_node_t *n) { fix8_copy(n, kLane63, kLane63 | (end_at + 4), 5); },
       "bd_guard", "ends_inside_its_lanes", nullptr, nullptr},
  };
  run_cases(cases);
}

// ---- CDMA ----

void sort(cmd_id_node_t *, u64 keys, u64 out, u64 index_out, u32 len) {
  cdma_sort_move_cmd(keys, out, len, SORT_ORDER_DESCEND, 1, 1, 0, index_out, len);
}

TEST(CmdGuard, CdmaOperandsInsideTheirMemories) {
  const std::vector<Case> cases = {
      {"sorted keys and indices ending exactly at the end",
       [](cmd_id_node_t *n) { sort(n, kDev, kEnd - 32, kEnd - 64, 8); }, nullptr, nullptr,
       [](chip::Chip &c) { store(c, kDev, ramp(8)); },
       [](chip::Chip &c) {
         EXPECT_EQ(load(c, kEnd - 32, 8), (std::vector<float>{8, 7, 6, 5, 4, 3, 2, 1}));
         std::vector<u32> idx(8);
         c.ddr.load(kEnd - 64, idx.data(), 32);
         EXPECT_EQ(idx, (std::vector<u32>{7, 6, 5, 4, 3, 2, 1, 0}));
       }},
      {"keys one byte past the end", [](cmd_id_node_t *n) { sort(n, kDev, kEnd - 31, kDev + 64, 8); }, "cdma_guard",
       "inside_the_memory_it_addresses", nullptr, nullptr},
      {"indices wholly past the end", [](cmd_id_node_t *n) { sort(n, kDev, kDev + 64, kEnd, 8); }, "cdma_guard",
       "inside_the_memory_it_addresses", nullptr, nullptr},
      {"a source straddling L2 SRAM's end", [](cmd_id_node_t *n) { sort(n, kL2End - 16, kDev, kDev + 64, 8); },
       "cdma_guard", "inside_the_memory_it_addresses", nullptr, nullptr},
  };
  run_cases(cases);
}

TEST(CmdGuard, CdmaAddressesAboveTheirFieldAreRefusedNotCut) {
  // 2^40 + X would be written over X.
  expect_assert([](cmd_id_node_t *n) { sort(n, kDev, kDev + 64, (1ull << 40) + kDev + 128, 8); }, "ASSERT",
                "firmware/cmd/", "cdma_sort_move_cmd", "((src_key | dst_key | used_index) >> 36) == 0",
                "src_key=0x102000000, dst_key=0x102000040, src_index=0x000000000, dst_index=0x10102000080");
}

// ---- GDE ----

constexpr u32 kIdx = L2_SRAM_START_ADDR + 0x1000, kIn = L2_SRAM_START_ADDR + 0x2000;

// A gather issued through the engine's issue with no generator check before it.
void gather(cmd_id_node_t *, u32 in, u32 index, u32 len, u32 out) {
  const cmd_pack_t packs[] = {
      {GDE_FIELD_WORD0, 1u << GDE_MODE_SHIFT}, {GDE_FIELD_IN_ADDR, in},   {GDE_FIELD_IN_ADDR_HI, 0},
      {GDE_FIELD_INDEX_ADDR, index},           {GDE_FIELD_INDEX_ADDR_HI, 0}, {GDE_FIELD_OUT_ADDR, out},
      {GDE_FIELD_OUT_ADDR_HI, 0},              {GDE_FIELD_COUNT, len},    {GDE_FIELD_TYPE, GDE_TYPE_WORD},
  };
  gen(gde_gen_cmd(), packs, 9, NULL);
  while ((hw_read32(GDE_REG_STATUS) & GDE_STATUS_DONE) == 0) hw_idle();
}
void indices(chip::Chip &c, std::vector<u32> v) { c.l2.store(kIdx, v.data(), v.size() * 4); }

TEST(CmdGuard, GdeOperandsInsideL2Sram) {
  const std::vector<Case> cases = {
      {"an output ending exactly at L2 SRAM's end", [](cmd_id_node_t *n) { gather(n, kIn, kIdx, 4, kL2End - 16); },
       nullptr, nullptr,
       [](chip::Chip &c) {
         indices(c, {3, 0, 2, 1});
         store(c, kIn, ramp(4));
       },
       [](chip::Chip &c) { EXPECT_EQ(load(c, kL2End - 16, 4), (std::vector<float>{4, 1, 3, 2})); }},
      {"an output one byte past", [](cmd_id_node_t *n) { gather(n, kIn, kIdx, 4, kL2End - 15); }, "gde_guard",
       "output_inside_l2_sram", [](chip::Chip &c) { indices(c, {0, 0, 0, 0}); }, nullptr},
      {"an index whose item lies past the end", [](cmd_id_node_t *n) { gather(n, kL2End - 16, kIdx, 4, kIn); },
       "gde_guard", "every_indexed_item_inside_l2_sram", [](chip::Chip &c) { indices(c, {0, 4, 1, 2}); }, nullptr},
      {"the last item an index can name", [](cmd_id_node_t *n) { gather(n, kL2End - 16, kIdx, 4, kIn); }, nullptr,
       nullptr,
       [](chip::Chip &c) {
         indices(c, {3, 3, 0, 1});
         store(c, kL2End - 16, ramp(4));
       },
       [](chip::Chip &c) { EXPECT_EQ(load(c, kIn, 4), (std::vector<float>{4, 4, 1, 2})); }},
      {"an index array past the end", [](cmd_id_node_t *n) { gather(n, kIn, kL2End - 12, 4, kIn + 64); }, "gde_guard",
       "index_array_inside_l2_sram", nullptr, nullptr},
  };
  run_cases(cases);
}

// ---- The extents of one operand ----

TEST(CmdGuard, SpansInsideOneMemory) {
  EXPECT_TRUE(guard_span_inside(kEnd - 4, 4));
  EXPECT_FALSE(guard_span_inside(kEnd - 4, 5));
  EXPECT_FALSE(guard_span_inside(kEnd, 1));
  EXPECT_TRUE(guard_span_inside(GLOBAL_MEM_START_ADDR, 1));
  EXPECT_FALSE(guard_span_inside(GLOBAL_MEM_START_ADDR - 1, 2));
  EXPECT_TRUE(guard_span_inside(kL2End - 1, 1));
  EXPECT_FALSE(guard_span_inside(kL2End - 1, 2));  // L2 SRAM and the next byte are not one memory
  EXPECT_FALSE(guard_span_inside(~0ull - 2, 8));   // wraps
}

}  // namespace
}  // namespace zv::test
