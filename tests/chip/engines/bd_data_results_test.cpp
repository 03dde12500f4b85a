// Results the data decides, which no check of a command's fields can know
// before it runs: an int32 division by zero and a table-lookup index past the
// table. The engine computes a defined value for each and keeps running (the
// next command runs too); it never stops.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "arm_side.h"
#include "cmd/bd_desc.h"

namespace zv::test {
namespace {

constexpr u32 kA = LOCAL_ADDR_TAG, kB = LOCAL_ADDR_TAG + 0x1000, kR = LOCAL_ADDR_TAG + 0x2000;
constexpr u32 kFloats = 0x301800;  // the static table of the floats 0 to 2047, in L2 SRAM
constexpr int32_t kMax = std::numeric_limits<int32_t>::max(), kMin = std::numeric_limits<int32_t>::min();

// A command over a 1 x 2 x 1 x 4 tensor in the default layout: channel c in
// lane c, its four words from the address's offset.
std::array<u32, BD_WORDS> command(u32 task, u32 sub_op, u32 res, u32 opd0, u32 opd1) {
  std::array<u32, BD_WORDS> w;
  for (u32 i = 0; i < BD_WORDS; i++) w[i] = g_bd_image.w[i];
  cmd_desc_set(w.data(), BD_TASK, task);
  cmd_desc_set(w.data(), BD_SUBOP, sub_op);
  cmd_desc_set(w.data(), BD_N, 1);
  cmd_desc_set(w.data(), BD_C, 2);
  cmd_desc_set(w.data(), BD_H, 1);
  cmd_desc_set(w.data(), BD_W, 4);
  w[BD_WORD_RES] = res, w[BD_WORD_OPD0] = opd0, w[BD_WORD_OPD1] = opd1;
  return w;
}

void put(chip::Chip &c, u32 addr, const std::array<int32_t, 8> &v) {
  for (u32 ch = 0; ch < 2; ch++) c.local.store(addr + ch * LOCAL_MEM_SIZE, &v[4 * ch], 16);
}
std::array<int32_t, 8> got(chip::Chip &c, u32 addr) {
  std::array<int32_t, 8> v;
  for (u32 ch = 0; ch < 2; ch++) c.local.load(addr + ch * LOCAL_MEM_SIZE, &v[4 * ch], 16);
  return v;
}

// Issues `w` as command `own` and waits for it.
void run(chip::Chip &c, std::array<u32, BD_WORDS> w, u32 own) {
  ArmSide arm{c};
  cmd_desc_set(w.data(), BD_FIELD_OWN_ID, own);
  for (u32 i = 1; i < BD_WORDS; i++) c.arm_write32(0x02081000 + 4 * i, w[i]);
  arm.start(0x02081000, w[0] & ~1u);
  arm.wait(own, 0);
}

TEST(BdDataResults, Int32DivisionByZeroGivesTheSaturatedQuotient) {
  chip::Chip c;
  std::array<u32, BD_WORDS> w = command(BD_TASK_ARITH, 12, kR, kA, kB);
  for (cmd_field_id_t f : {BD_RES_PREC, BD_OPD0_PREC, BD_OPD1_PREC}) cmd_desc_set(w.data(), f, BD_PREC_INT32);
  put(c, kA, {7, -7, 0, kMin, 9, -9, kMax, kMin});
  put(c, kB, {0, 0, 0, -1, 2, 0, 0, 3});
  run(c, w, 1);
  // A zero divisor saturates toward the dividend's sign (0 / 0 is 0); the
  // others divide truncating, INT32_MIN / -1 keeping INT32_MIN.
  const std::array<int32_t, 8> want = {kMax, kMin, 0, kMin, 4, kMin, kMax, kMin / 3};
  EXPECT_EQ(got(c, kR), want);
  // The engine serves the next command.
  put(c, kB, {1, 1, 1, 1, 1, 1, 1, 1});
  run(c, w, 2);
  EXPECT_EQ(got(c, kR), (std::array<int32_t, 8>{7, -7, 0, kMin, 9, -9, kMax, kMin}));
}

TEST(BdDataResults, LookupIndexPastTheTableReadsItsLastEntry) {
  auto floats = [](std::array<float, 8> v) {
    std::array<int32_t, 8> bits;
    std::memcpy(bits.data(), v.data(), 32);
    return bits;
  };
  struct Case {
    const char *what;
    u32 groups;  // table entries in groups of 32
    std::array<int32_t, 8> want;
  };
  const Case cases[] = {
      {"32 entries: 32 and up read entry 31", 1, floats({0, 31, 31, 31, 1, 31, 5, 31})},
      {"256 entries: every byte an entry", 8, floats({0, 31, 32, 255, 1, 40, 5, 33})},
      {"no entries: 0", 0, {0, 0, 0, 0, 0, 0, 0, 0}},
  };
  chip::Chip c;
  u32 own = 0;
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    std::array<u32, BD_WORDS> w = command(BD_TASK_TABLE_LOOKUP, 0, kR, kA, kFloats);
    cmd_desc_set(w.data(), BD_OPD0_PREC, BD_PREC_FP32);  // one index a word, its low byte
    cmd_desc_set(w.data(), BD_OPD1_H, k.groups);
    put(c, kA, {0, 31, 32, 0x1ff, 1, 40, 5, 0x7fffff21});
    put(c, kR, {-1, -1, -1, -1, -1, -1, -1, -1});
    run(c, w, ++own);
    EXPECT_EQ(got(c, kR), k.want);
  }
}

}  // namespace
}  // namespace zv::test
