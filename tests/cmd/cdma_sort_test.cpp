// The CDMA sort and the GDE gather: the firmware's generators on the chip
// model, against a stable reference sort and plain indexing.
#include <gtest/gtest.h>

#include "cmd/cmd_guard.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "cmd/cdma_sort.h"
#include "engine_test_kinds.h"
#include "engine_issue.h"
#include "runtime/engine_wait.h"
#include "fw_test.h"
#include "cmd/gde_gather.h"
#include "ref/memory_ref.h"
#include "runtime/profile.h"

namespace zv::test {
namespace {

using chip::ChipConfig;
using chip::Schedule;

// The upper 32-bit word of this address is 1, so it tests the high-word fields of device-memory
// addresses.
constexpr u64 kDdr = 0x120000000ull;  // device memory, high word 1
constexpr u32 kL2 = 0x10000000u;
// L2 SRAM spans from `kL2` up to this value, 4 MB in all.
constexpr u32 kL2End = 0x10400000u;
// This is the host-visible word used as the CDMA semaphore: the tests expect 0 when it is free,
// and setting it to 1 holds it.
constexpr u32 kCdmaLockOffset = 0x40;

// The test's own accesses go to the memories directly, unseen by the checker.
chip::Memory &memory(chip::Chip &c, u64 addr) { return addr >= chip::Chip::kDeviceMemBase ? c.ddr : c.l2; }
template <class T>
void put(chip::Chip &c, u64 addr, const std::vector<T> &v) {
  // Writes to the memory that owns `addr`: device memory from `kDeviceMemBase` upward, and L2
  // below it.
  memory(c, addr).store(addr, v.data(), v.size() * sizeof(T));
}
template <class T>
std::vector<T> get(chip::Chip &c, u64 addr, size_t n) {
  std::vector<T> v(n);
  memory(c, addr).load(addr, v.data(), n * sizeof(T));
  return v;
}

// Copies the float bits into words so that vectors containing NaN or -0 can be compared exactly. A
// float comparison would treat NaN as unequal to itself and -0 as equal to 0.
std::vector<u32> bits(const std::vector<float> &f) {
  std::vector<u32> b(f.size());
  std::memcpy(b.data(), f.data(), f.size() * 4);
  return b;
}

// ---- CDMA sort ----

struct SortCase {
  const char *what;
  std::vector<float> keys;
  u32 order;
  u8 index_enable, auto_index;
  // This is the number of sorted results wanted, which can be fewer than the keys.
  u32 out_len;
  u64 base;  // keys at base, sorted keys at base + 0x1000, indices at + 0x2000 and + 0x3000
};

// Produces keys in steps of 0.5, centred on zero. With `distinct` = 7, the values are -1.5 to 1.5,
// so large key counts have many ties.
std::vector<float> random_keys(size_t n, int distinct, unsigned seed) {
  std::mt19937 gen(seed);
  std::vector<float> k(n);
  for (float &v : k) v = static_cast<float>(static_cast<int>(gen() % distinct) - distinct / 2) * 0.5f;
  return k;
}

TEST(CdmaSort, MatchesAStableReferenceSort) {
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  const std::vector<float> ties = {3, 1, 3, -2, 1, 3, 0, -0.0f, 7, 1};
  const SortCase cases[] = {
      {"descending keys only", ties, SORT_ORDER_DESCEND, 0, 0, 10, kDdr},
      {"ascending keys only", ties, SORT_ORDER_ASCEND, 0, 0, 10, kDdr},
      {"descending, automatic indices: ties keep index order", ties, SORT_ORDER_DESCEND, 1, 1, 10, kDdr},
      {"ascending, given indices", ties, SORT_ORDER_ASCEND, 1, 0, 10, kDdr},
      {"top 3 of many ties", random_keys(300, 7, 1), SORT_ORDER_DESCEND, 1, 1, 3, kDdr},
      {"in L2 SRAM, first 50 ascending", random_keys(257, 40, 2), SORT_ORDER_ASCEND, 1, 1, 50, kL2},
      {"NaN above every number, infinities", {1, nan, -inf, inf, nan, 0}, SORT_ORDER_DESCEND, 1, 1, 6, kDdr},
      {"NaN last when ascending", {1, nan, -inf, inf, nan, 0}, SORT_ORDER_ASCEND, 1, 1, 6, kDdr},
      {"one key", {42}, SORT_ORDER_ASCEND, 1, 1, 1, kDdr},
      {"no result wanted", {2, 1}, SORT_ORDER_ASCEND, 1, 1, 0, kDdr},
  };
  for (const SortCase &s : cases) {
    SCOPED_TRACE(s.what);
    FirmwareRig rig;
    chip::Chip &c = rig.chip();
    const u32 n = static_cast<u32>(s.keys.size());
    std::vector<u32> given(n);
    // Given indices start at 1000 and step by 7, so they cannot be mistaken for automatic
    // positions.
    for (u32 i = 0; i < n; i++) given[i] = 1000 + 7 * i;
    put(c, s.base, s.keys);
    put(c, s.base + 0x2000, given);
    // Sorted-key and index outputs are filled with sentinels one word beyond n. Any word the sort
    // should not write stays recognisable.
    put(c, s.base + 0x1000, std::vector<u32>(n + 1, 0xeeeeeeee));
    put(c, s.base + 0x3000, std::vector<u32>(n + 1, 0xdddddddd));
    ASSERT_TRUE(ran_clean(rig.run([&] {
      cdma_sort_move_cmd(s.base, s.base + 0x1000, n, s.order, s.index_enable, s.auto_index, s.base + 0x2000,
                         s.base + 0x3000, s.out_len);
    })));
    // The reference's stable order decides where tied keys go. Each expected index is the key's
    // position when `auto_index` is set, or the given index at that position otherwise.
    const std::vector<u32> order = ref::stable_sort_order(s.keys, s.order == SORT_ORDER_DESCEND);
    std::vector<float> want_keys;
    std::vector<u32> want_index;
    for (u32 k = 0; k < s.out_len; k++) {
      want_keys.push_back(s.keys[order[k]]);
      want_index.push_back(s.auto_index ? order[k] : given[order[k]]);
    }
    // The word after the `out_len` results must still hold its sentinel. For "no result wanted",
    // that is the very first word.
    want_keys.push_back(0);
    std::memset(&want_keys.back(), 0xee, 4);  // the word after the results stays
    want_index.push_back(0xdddddddd);
    EXPECT_EQ(bits(get<float>(c, s.base + 0x1000, s.out_len + 1)), bits(want_keys));
    // With indices off, all n + 1 words of the index output must keep their sentinel.
    if (s.index_enable)
      EXPECT_EQ(get<u32>(c, s.base + 0x3000, s.out_len + 1), want_index);
    else
      EXPECT_EQ(get<u32>(c, s.base + 0x3000, n + 1), std::vector<u32>(n + 1, 0xdddddddd));
    EXPECT_EQ(c.sys.host_peek(kCdmaLockOffset), 0u) << "the semaphore is released";
  }
}

// Pins exact descriptor words for a two-key ascending sort in device memory. Key and result byte
// counts are 2 keys × 4 bytes = 8. The semaphore must be free afterwards, and the engine's done
// bit must be clear.
TEST(CdmaSort, DescriptorFieldsAndTheSemaphore) {
  FirmwareRig rig;
  chip::Chip &c = rig.chip();
  put(c, 0x120000000ull, std::vector<float>{2, 1});
  // Index addresses given with indices off: the four index words are 0.
  ASSERT_TRUE(ran_clean(rig.run([&] {
    cdma_sort_move_cmd(0x120000000ull, 0x120000100ull, 2, SORT_ORDER_ASCEND, 0, 1, 0x120000200ull, 0x120000300ull, 2);
  })));
  ASSERT_EQ(c.engines.cdma.commands().size(), 1u);
  const chip::Descriptor &d = c.engines.cdma.commands()[0].descriptor;
  EXPECT_EQ(d.word(33), 0x20000000u);
  EXPECT_EQ(d.word(34), 0x3f1u);
  EXPECT_EQ(d.word(35), 0x20000100u);
  EXPECT_EQ(d.word(36), 0x3f1u);
  EXPECT_EQ(d.word(37), 8u) << "key bytes";
  EXPECT_EQ(d.word(44), 8u) << "result bytes";
  // Indices are off but addresses are passed, so all four index words must still be 0.
  for (int w : {40, 41, 42, 43}) EXPECT_EQ(d.word(w), 0u) << "index word " << w;
  EXPECT_EQ(d.word(2), 0x009u) << "bit 73 cleared over the default image";
  EXPECT_EQ(d.field(960, 8), 0x29u);
  EXPECT_EQ(d.field(976, 3), 0x4u) << "ascending, indices off, automatic";
  EXPECT_EQ(c.sys.host_peek(kCdmaLockOffset), 0u);
  EXPECT_EQ(c.engines.cdma.read32(0x5800380c) & (1u << 9), 0u) << "the done bit is cleared";
  EXPECT_EQ(get<float>(c, 0x120000100ull, 2), (std::vector<float>{1, 2}));

  // The host holds the semaphore: the firmware waits and issues nothing.
  c.sys.host_poke(kCdmaLockOffset, 1);
  // While the host holds the semaphore, the run hangs rather than faulting. The engine still has
  // only the first command.
  FwOutcome held = rig.run([&] {
    cdma_sort_move_cmd(0x120000000ull, 0x120000100ull, 2, SORT_ORDER_ASCEND, 0, 0, 0, 0, 2);
  });
  EXPECT_EQ(held.end, host::Core::End::Hung) << held.fault;
  EXPECT_EQ(c.engines.cdma.commands().size(), 1u);
}

// Each bad field stops on its assertion with its own message. Afterwards the semaphore must still
// be free, so a later sort can proceed.
TEST(CdmaSort, ARefusedFieldLeavesTheSemaphoreFree) {
  FirmwareRig rig;
  chip::Chip &c = rig.chip();
  put(c, kDdr, std::vector<float>{2, 1});
  // `order` 2 is outside the two allowed values.
  EXPECT_TRUE(stopped_on(rig.run([&] { cdma_sort_move_cmd(kDdr, kDdr + 0x100, 2, 2, 0, 0, 0, 0, 2); }), "ASSERT", "firmware/",
                "cdma_sort_move_cmd", "order == SORT_ORDER_ASCEND || order == SORT_ORDER_DESCEND", "order = 2, must be 0 (ascending) or 1 (descending)"));
  EXPECT_TRUE(stopped_on(rig.run([&] { cdma_sort_move_cmd(kDdr, kDdr + 0x100, 2, 1, 2, 0, 0, 0, 2); }), "ASSERT", "firmware/",
                "cdma_sort_move_cmd", "index_enable <= 1 && auto_index <= 1", "index_enable = 2, must be 0..1"));
  EXPECT_TRUE(c.engines.cdma.commands().empty());
  EXPECT_EQ(c.sys.host_peek(kCdmaLockOffset), 0u);
  // The next sort is not blocked.
  ASSERT_TRUE(ran_clean(rig.run([&] { cdma_sort_move_cmd(kDdr, kDdr + 0x100, 2, 0, 0, 0, 0, 0, 2); })));
  EXPECT_EQ(get<float>(c, kDdr + 0x100, 2), (std::vector<float>{1, 2}));
}

TEST(CdmaSort, MakesNoProfilingRecord) {
  // Sorts and gathers have no command-id node, and a record is made only for
  // a node: with profiling on, the list keeps just its start record.
  FirmwareRig rig;
  chip::Chip &c = rig.chip();
  put(c, kL2, std::vector<float>{2, 1});
  put(c, kL2 + 0x100, std::vector<u32>{1, 0});
  u32 len = 0;
  ASSERT_TRUE(ran_clean(rig.run([&] {
    set_profile_time_enabled(1);
    cdma_sort_move_cmd(kL2, kL2 + 0x40, 2, 0, 0, 0, 0, 0, 2);
    gde_gather_data_gen_cmd(1, kL2, kL2 + 0x100, 2, GDE_TYPE_WORD, kL2 + 0x200);
    len = get_profile_time_data_len();
    set_profile_time_enabled(0);
  })));
  // A length of 32 is the start record alone, so neither the sort nor the gather added a record.
  EXPECT_EQ(len, 32u);
}

TEST(CdmaSort, InputFromGdmaIsSortedOnlyAfterTheWait) {
  // GDMA copies the keys into place; the sort, which carries no ids, sees them
  // only when the firmware waited for the node first. Without the wait some
  // seed sorts stale keys, and the checker flags it under every seed.
  const std::vector<float> keys = {5, 3, 9, 1, 7, 2, 8, 6};
  const std::vector<float> sorted = {9, 8, 7, 6, 5, 3, 2, 1};
  bool some_seed_wrong = false;
  // Each seed gives a different deferred schedule. Each one runs with and without waiting for the
  // GDMA node before the sort.
  for (u64 seed = 0; seed < 6; seed++) {
    for (bool wait : {true, false}) {
      SCOPED_TRACE(std::to_string(seed) + (wait ? " with wait" : " without wait"));
      FirmwareRig rig(deferred(seed));
      chip::Chip &c = rig.chip();
      // Adds the test kinds to the chip. The GDMA copy issued below goes through
      // `issue_gdma_copy`.
      add_test_kinds(c);
      put(c, kDdr, keys);
      put(c, kDdr + 0x100, std::vector<float>(8, 0));
      ASSERT_TRUE(ran_clean(rig.run([&] {
        cmd_id_node_t node = {};
        resync_cmd_id(&node);
        issue_gdma_copy(&node, kDdr, kDdr + 0x100, 8);
        if (wait) poll_all_engine_done(&node);
        cdma_sort_move_cmd(kDdr + 0x100, kDdr + 0x200, 8, SORT_ORDER_DESCEND, 0, 0, 0, 0, 8);
        poll_all_engine_done(&node);
      }), wait ? Races::None : Races::Expected));
      const bool right = get<float>(c, kDdr + 0x200, 8) == sorted;
      if (wait) {
        EXPECT_TRUE(right);
        EXPECT_TRUE(c.engines.findings().empty());
      } else {
        // Without the wait, a single seed can still sort the right keys. Only the whole loop must
        // show at least one wrong result.
        some_seed_wrong |= !right;
        EXPECT_FALSE(c.engines.findings().empty());
      }
    }
  }
  // At least one of the six seeds must have sorted stale keys. Otherwise the race would never have
  // been seen in the data.
  EXPECT_TRUE(some_seed_wrong);
}

// ---- GDE gather ----

TEST(GdeGather, MatchesPlainIndexing) {
  struct Case {
    const char *what;
    u32 type, mode, items_in, len;
  };
  const Case cases[] = {
      {"bytes", GDE_TYPE_BYTE, 0, 300, 1000},
      {"words", GDE_TYPE_WORD, 1, 64, 77},
      {"16-byte items", GDE_TYPE_128BITS, 1, 20, 33},
      {"one item", GDE_TYPE_WORD, 1, 1, 1},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    FirmwareRig rig;
    chip::Chip &c = rig.chip();
    const size_t item = gde_type_bytes(k.type);
    // Seeded by the length, so each case gets its own fixed input and indices.
    std::mt19937 gen(k.len);
    std::vector<u8> in(k.items_in * item);
    for (u8 &b : in) b = static_cast<u8>(gen());
    std::vector<u32> index(k.len);
    for (u32 &i : index) i = gen() % k.items_in;
    // Forces a read of the last input item, so the gather reaches the very end of the input.
    index.back() = k.items_in - 1;  // the last input item
    const u32 in_addr = kL2 + 0x1000, index_addr = kL2 + 0x20000, out_addr = kL2 + 0x40000;
    put(c, in_addr, in);
    put(c, index_addr, index);
    // Puts 16 bytes of sentinel right after the output to catch a write past `len` items.
    put(c, out_addr + k.len * item, std::vector<u8>(16, 0xcc));
    ASSERT_TRUE(ran_clean(rig.run([&] { gde_gather_data_gen_cmd(k.mode, in_addr, index_addr, k.len, k.type, out_addr); })));
    EXPECT_EQ(get<u8>(c, out_addr, k.len * item), ref::gather(in, index, item));
    EXPECT_EQ(get<u8>(c, out_addr + k.len * item, 16), std::vector<u8>(16, 0xcc)) << "nothing written past the end";
    const chip::Descriptor &d = c.engines.gde.commands().back().descriptor;
    EXPECT_EQ(d.word(3), in_addr);
    EXPECT_EQ(d.word(5), out_addr);
    EXPECT_EQ(d.word(7), index_addr);
    // Word 9 holds the length in its low bits and the type from bit 28 upward.
    EXPECT_EQ(d.word(9), k.len | k.type << 28);
  }
}

TEST(GdeGather, ParametersAreCheckedBeforeAnythingIsIssued) {
  struct Case {
    const char *what;
    u32 in, index, len, type, out;
    std::string condition, info;
  };
  const std::string in_range = "(in_addr >= L2_SRAM_START_ADDR) && ((u64)in_addr + item_size <= "
                               "L2_SRAM_START_ADDR + L2_SRAM_SIZE)";
  const std::string out_range = "(out_addr >= L2_SRAM_START_ADDR) && ((u64)out_addr + len * item_size <= "
                                "L2_SRAM_START_ADDR + L2_SRAM_SIZE)";
  const std::string index_range = "(index_addr >= L2_SRAM_START_ADDR) && ((u64)index_addr + 4ull * len <= "
                                  "L2_SRAM_START_ADDR + L2_SRAM_SIZE)";
  const std::string type_check = "(type == GDE_TYPE_BYTE) || (type == GDE_TYPE_WORD) || (type == GDE_TYPE_128BITS)";
  // Each case breaks one check: an address range, the length, the type or 16-byte alignment. The
  // run must stop on that check's condition text and info, and no gather may be issued.
  const Case cases[] = {
      {"input below L2 SRAM", 0x0fff0000, kL2, 4, GDE_TYPE_WORD, kL2 + 0x100, in_range,
       "input address should be l2 sram"},
      // 100 words at 40 bytes before the end: the count alone would fit.
      {"output items past the end", kL2, kL2 + 0x1000, 100, GDE_TYPE_WORD, kL2End - 40, out_range,
       "output address should be l2 sram"},
      {"a 16-byte input item that ends past L2 SRAM", kL2End - 8, kL2 + 0x1000, 8, GDE_TYPE_128BITS, kL2,
       in_range, "input address should be l2 sram"},
      {"index entries past the end", kL2, kL2End - 8, 4, GDE_TYPE_BYTE, kL2 + 0x100, index_range,
       "index address should be l2 sram"},
      {"an address near 4 GB does not wrap", 0xfffffff0, kL2, 4, GDE_TYPE_WORD, kL2 + 0x100, in_range,
       "input address should be l2 sram"},
      {"length 0", kL2, kL2 + 0x1000, 0, GDE_TYPE_WORD, kL2 + 0x100, "(len > 0 && len < L2_SRAM_SIZE)",
       "gde length should be less than l2 sram size"},
      {"type 1", kL2, kL2 + 0x1000, 4, 1, kL2 + 0x100, type_check, "type should be byte or word."},
      {"type 3", kL2, kL2 + 0x1000, 4, 3, kL2 + 0x100, type_check, "type should be byte or word."},
      {"16-byte input not aligned", kL2 + 0x8, kL2 + 0x1000, 4, GDE_TYPE_128BITS, kL2 + 0x100,
       "(0 == (0x0f & in_addr))", "in addr should align to 128 bits"},
      {"16-byte output not aligned", kL2, kL2 + 0x1000, 4, GDE_TYPE_128BITS, kL2 + 0x104,
       "(0 == (0x0f & out_addr))", "out addr should align to 128 bits"},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    FirmwareRig rig;
    EXPECT_TRUE(stopped_on(rig.run([&] { gde_gather_data_gen_cmd(1, k.in, k.index, k.len, k.type, k.out); }), "ASSERT_FS", "firmware/",
                  "CHECK_PARAM", k.condition, k.info));
    EXPECT_TRUE(rig.chip().engines.gde.commands().empty());
  }
}

// The input's extent is set by the indices, not by the count: 100 items
// gathered from the last 16 items of L2 SRAM.
TEST(GdeGather, InputNearTheEndOfL2SramIsBoundedByItsIndicesNotItsCount) {
  // Only 16 items of 16 bytes fit in the last 256 bytes. A bound of 100 items × 16 bytes would
  // exceed L2 SRAM, yet every index is below 16.
  FirmwareRig rig;
  chip::Chip &c = rig.chip();
  const u32 in_addr = kL2End - 256, index_addr = kL2 + 0x1000, out_addr = kL2 + 0x2000;
  std::vector<u8> in(256);
  for (size_t i = 0; i < in.size(); i++) in[i] = static_cast<u8>(i * 7 + 1);
  std::vector<u32> index(100);
  // The indices `(i·5) % 16` cycle through all 16 items, so each of them, including the last, is
  // read.
  for (u32 i = 0; i < index.size(); i++) index[i] = (i * 5) % 16;
  put(c, in_addr, in);
  put(c, index_addr, index);
  ASSERT_TRUE(ran_clean(rig.run([&] {
    gde_gather_data_gen_cmd(1, in_addr, index_addr, 100, GDE_TYPE_128BITS, out_addr);
  })));
  EXPECT_EQ(get<u8>(c, out_addr, 100 * 16), ref::gather(in, index, 16));
}

TEST(GdeGather, AnIndexOutsideL2SramIsReportedByTheEngine) {
  FirmwareRig rig;
  chip::Chip &c = rig.chip();
  // Word item 0x100000 lies at byte offset 0x400000 from `kL2`, which is exactly `kL2End`, so it
  // is the first word past L2 SRAM.
  put(c, kL2 + 0x1000, std::vector<u32>{0, 1, 0x100000});  // item 0x100000 of words lies past L2 SRAM
  // (The firmware's operand check, off here, refuses it first: CmdGuard.)
  FwOutcome out = rig.run([&] {
    // Turns the firmware's operand check off inside the run, so the gather reaches the engine.
    // That way the engine's own report can be seen.
    g_cmd_guard_off = 1;
    gde_gather_data_gen_cmd(1, kL2, kL2 + 0x1000, 3, GDE_TYPE_WORD, kL2 + 0x2000);
  });
  // The flag is reset after the run, so later tests run with the check on again.
  g_cmd_guard_off = 0;
  EXPECT_EQ(out.end, host::Core::End::Faulted);
  // The engine's fault names the offending index entry and gives its value, 0x100000, in decimal.
  EXPECT_NE(out.fault.find("index[2] = 1048576"), std::string::npos) << out.fault;
}

}  // namespace
}  // namespace zv::test
