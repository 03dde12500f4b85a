// The sort check against a plain stable sort, in place, in L2 SRAM, the DTCM
// window and device memory at 0x300000000 and 0x400000000, under every
// schedule with the checker on; and the calls whose work areas have no memory
// to lie in.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "cv/cv_sort_test.h"
#include "fw_test.h"
#include "ref/cv_ref.h"

namespace zv::test {
namespace {

// Runs nodechip_test_sort on a float key array and a u32 index array in device memory, with
// work-area space codes 0 to 4 on every schedule. It compares the first out_len keys and indices
// written with ref::cv_sort. Outside the in-place code, the input keys are reloaded afterwards and
// must be unchanged. The second test passes space codes and lengths whose work areas cannot be
// placed and matches the assertion raised in cv_sort_areas_of.
constexpr u64 kKeys = kUserDdr + 0x1000, kIndex = kUserDdr + 0x20000, kKeysOut = kUserDdr + 0x40000,
              kIndexOut = kUserDdr + 0x60000;

TEST(CvSortCheck, SortsInEveryMemory) {
  struct Case {
    const char *what;
    u32 space, order, len, out_len;
  };
  const Case cases[] = {
      {"in place, descending, ties in input order", 0, 1, 37, 37},
      {"L2 SRAM, ascending, first 5", 1, 0, 100, 5},
      {"DTCM window, descending, first 9 of 300", 2, 1, 300, 9},
      {"device memory at 0x300000000, descending, first 6 of 40", 3, 1, 40, 6},
      {"device memory at 0x400000000, ascending", 4, 0, 40, 40},
  };
  for (const Case &k : cases) {
    std::vector<float> keys(k.len);
    std::vector<u32> index(k.len);
    // There are only 23 distinct keys, from -5.5 to 5.5 in halves, so 37 or more keys must tie.
    // The index 1000 + 3i records input order, which a stable reference keeps for equal keys.
    for (u32 i = 0; i < k.len; i++) keys[i] = float(int(i * 7919 % 23) - 11) * 0.5f, index[i] = 1000 + 3 * i;
    std::vector<float> want_keys;
    std::vector<u32> want_index;
    // order 1 means descending, and the reference returns only the first out_len pairs.
    ref::cv_sort(keys, index, k.order == 1, k.out_len, want_keys, want_index);
    for (const Sched &sched : all_schedules()) {
      SCOPED_TRACE(std::string(k.what) + ", " + sched_text(sched));
      LayerRunner rig(sched);
      chip::Memory &ddr = rig.chip().device_memory();
      ddr.store(kKeys, keys.data(), 4 * k.len);
      ddr.store(kIndex, index.data(), 4 * k.len);
      ASSERT_TRUE(rig.call([&](cmd_id_node_t *node) {
        nodechip_test_sort(kIndex, kKeys, kIndexOut, kKeysOut, k.order, k.space, k.len, k.out_len, node);
      }));
      std::vector<float> got_keys(k.out_len);
      std::vector<u32> got_index(k.out_len);
      ddr.load(kKeysOut, got_keys.data(), 4 * k.out_len);
      ddr.load(kIndexOut, got_index.data(), 4 * k.out_len);
      EXPECT_EQ(got_keys, want_keys);
      EXPECT_EQ(got_index, want_index);
      // Space 0 sorts in the caller's arrays, so only the other codes check the input afterwards.
      if (k.space != 0) {
        // The caller's arrays are left as they were.
        std::vector<float> after(k.len);
        ddr.load(kKeys, after.data(), 4 * k.len);
        EXPECT_EQ(after, keys);
      }
    }
  }
}

TEST(CvSortCheck, RefusesAreasWithoutMemory) {
  struct Case {
    const char *what;
    u32 space, len, out_len;
    const char *condition, *info;
  };
  // Each case trips one condition. The info text gives the bad values, or the end of the work
  // areas against the limit for that space.
  const Case cases[] = {
      {"space 5", 5, 4, 4, "memory_space <= CV_SORT_SPACE_DDR4", "memory_space=5"},
      {"out_len above len", 1, 4, 5, "len > 0 && out_len > 0 && out_len <= len", "len=4, out_len=5"},
      {"DTCM window: 4 x (3 x 32768 + 1) bytes", 2, 32768, 1, "areas->end <= limit",
       "work areas of 32768 keys end at 0x002080004, past 0x002080000"},
      {"L2 SRAM past the layer scratch", 1, 200000, 200000, "areas->end <= limit",
       "work areas of 200000 keys end at 0x0103af400, past 0x010300000"},
      {"space 4 past the end of device memory", 4, 357913942, 1, "areas->end <= limit",
       "work areas of 357913942 keys end at 0x50000000c, past 0x500000000"},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    expect_assert(
        [&](cmd_id_node_t *node) {
          // The order is fixed at descending; only the space and the lengths vary.
          nodechip_test_sort(kIndex, kKeys, kIndexOut, kKeysOut, 1, k.space, k.len, k.out_len, node);
        },
        "ASSERT_FS", "firmware/cv/", "cv_sort_areas_of", k.condition, k.info);
  }
}

}  // namespace
}  // namespace zv::test
