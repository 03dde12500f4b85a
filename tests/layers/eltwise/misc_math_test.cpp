// The float class tests as byte masks and the scaled sum of powers against
// plain loops, over lengths that take several pieces (the sum of powers past
// 49 x 65536 elements, where pieces must stay within their buffers), the
// table lookup of 1N and 4N indices (rows cut at the element count, row
// sections, groups of fewer than four items), under every schedule with the
// happens-before checker.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "cmd/local_mem.h"
#include "fw_test.h"
#include "layers/eltwise/misc_math.h"
#include "norm_rig.h"

namespace zv::test {
namespace {

using namespace norm;

// Runs the class tests, the sum of powers, the batch sum, the band part and the table lookup on
// device memory at kIn and kOut, checking each against host loops. The planners for the batch sum
// and the table lookup run inside run_firmware against tables of expected counts. Where a layer
// writes bytes or words, the output area extends past the expected length and is prefilled with a
// sentinel, so a write past the end is caught. The final test also checks that a refused class
// test issued no command on either engine.
constexpr u64 kIn = 0x100000000ull;
constexpr u64 kOut = 0x108000000ull;

class MiscMath : public ::testing::TestWithParam<Sched> {};

TEST_P(MiscMath, ClassTests) {
  LayerRunner rig(GetParam());
  const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
  // Lengths 3, 1000 and 200001, so the longer inputs take several pieces.
  for (size_t len : {size_t(3), size_t(1000), size_t(200001)}) {
    std::vector<float> x = spread(len, -5, 5, 1);
    // Every third element is an infinity and every fifth, from index 1, a NaN; the NaN is written
    // second, so an index such as 6 that falls in both holds a NaN.
    for (size_t i = 0; i < len; i += 3) x[i] = i % 2 ? inf : -inf;
    for (size_t i = 1; i < len; i += 5) x[i] = nan;
    if (len == 3) x = {1.0f, inf, nan};
    put<float>(rig, kIn, x);
    for (int what : {0, 1, 2}) {
      SCOPED_TRACE("length " + std::to_string(len) + " what " + std::to_string(what));
      // The sentinel is rewritten for each what, so a byte left by an earlier run cannot hide one
      // this run failed to write.
      std::vector<uint8_t> sentinel(len + 4, 0x77);
      put(rig, kOut, sentinel.data(), sentinel.size());
      ASSERT_TRUE(rig.call([&](cmd_id_node_t *node) { nodechip_f32_is(kIn, kOut, len, what, node); }));
      const std::vector<uint8_t> out = get<uint8_t>(rig, kOut, len + 4);
      for (size_t i = 0; i < len; i++) {
        // what 0 tests infinite, 1 NaN and 2 finite, and each element's result is one byte, 1 or
        // 0.
        const bool want = what == 0 ? std::isinf(x[i]) : what == 1 ? std::isnan(x[i]) : std::isfinite(x[i]);
        ASSERT_EQ(out[i], want ? 1 : 0) << i;
      }
      for (size_t i = len; i < len + 4; i++) ASSERT_EQ(out[i], 0x77) << "past the end " << i;
    }
  }
}

TEST_P(MiscMath, SumOfPowers) {
  LayerRunner rig(GetParam());
  struct Case {
    const char *what;
    size_t len;
    int count;
    float scale;
  };
  const Case cases[] = {
      {"plain sum", 1000, 0, 1.0f},
      {"sum of x^4, scaled", 70001, 2, 0.5f},
      {"50 x 65536 elements: pieces of 48 rows", 50 * 65536 + 7, 1, 1.0f},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    const std::vector<float> x = spread(k.len, -1.0f, 1.0f, 2);
    put<float>(rig, kIn, x);
    ASSERT_TRUE(rig.call([&](cmd_id_node_t *node) { nodechip_sum_x2n(kIn, kOut, k.len, k.count, k.scale, node); }));
    double want = 0;
    // The power is 2 to the count: count 0 sums x itself and count 2 sums x^4, before the whole
    // sum is scaled.
    for (float v : x) want += std::pow(double(v), 1 << k.count);
    want *= k.scale;
    // The tolerance scales with the square root of the length, since the layer's sum order is free
    // to differ from this loop's.
    EXPECT_NEAR(get<float>(rig, kOut, 1)[0], want, 1e-5 * std::fmax(1.0, std::fabs(want)) * std::sqrt(double(k.len)));
  }
}

TEST(MiscMathPlan, BatchSumSections) {
  struct Case {
    const char *what;
    int n, c, h, w, ns, cs, hs;
  };
  const Case cases[] = {
      {"fits", 4, 70, 3, 5, 1, 1, 1},
      {"items", 40, 64, 100, 100, 4, 1, 1},
      // One image has no half: channels first (which gain nothing within one
      // lane row), then rows.
      {"one image", 1, 64, 300, 300, 1, 64, 2},
      {"channels", 2, 1280, 64, 64, 1, 3, 1},
      // A row section's plane is the sum command's width (65504 words at
      // most), though two planes of 65536 words fit a lane.
      {"one image of 256 x 256: row sections within the width", 1, 1, 256, 256, 1, 1, 2},
      {"one image of 2 x 32760: a row a section", 1, 1, 2, 32760, 1, 1, 2},
      {"one image of 1 x 65504: the widest row", 1, 1, 1, 65504, 1, 1, 1},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    FwOutcome o = run_firmware([&] {
      // The counts start at 0, so one the planner leaves unwritten fails its check.
      int ns = 0, cs = 0, hs = 0;
      get_slice_num_img_sum(k.n, k.c, k.h, k.w, &ns, &cs, &hs);
      EXPECT_EQ(ns, k.ns);
      EXPECT_EQ(cs, k.cs);
      EXPECT_EQ(hs, k.hs);
    });
    // The width cases follow from 65504: 256 x 256 = 65536 words is too wide for one section, 2 x
    // 32760 = 65520 also exceeds it and gets one row a section, and 1 x 65504 fits exactly.
    EXPECT_TRUE(ran_clean(o));
  }
}

TEST_P(MiscMath, BatchSumAndBand) {
  LayerRunner rig(GetParam());
  struct Sum {
    const char *what;
    int n, c, h, w, acc;
  };
  const Sum sums[] = {
      {"small", 4, 70, 3, 5, 0}, {"accumulate", 3, 9, 2, 2, 1}, {"item sections, accumulate", 12, 16, 100, 100, 1},
      {"one image, row sections", 1, 2, 300, 300, 0},
  };
  for (const Sum &k : sums) {
    SCOPED_TRACE(k.what);
    const size_t item = size_t(k.c) * k.h * k.w;
    const std::vector<float> x = spread(size_t(k.n) * item, -1, 1, 3), old = spread(item, -2, 2, 4);
    put<float>(rig, kIn, x);
    // The old item-sized result is written first because the acc cases add the batch sum to it.
    put<float>(rig, kOut, old);
    ASSERT_TRUE(rig.call([&](cmd_id_node_t *node) { nodechip_img_sum(kIn, kOut, k.acc, k.n, k.c, k.h, k.w, node); }));
    const std::vector<float> got = get<float>(rig, kOut, item);
    for (size_t e = 0; e < item; e++) {
      double s = k.acc ? old[e] : 0.0;
      for (size_t i = 0; i < size_t(k.n); i++) s += x[i * item + e];
      // Each output element sums the same element of every item, so the bound is a fixed 1e-5
      // rather than one scaled by the count.
      ASSERT_NEAR(got[e], s, 1e-5) << e;
    }
  }
  struct Band {
    const char *what;
    std::vector<int> shape;
    int lower, upper;
  };
  const Band bands[] = {
      {"upper triangle", {5, 7}, 0, -1}, {"tridiagonal of 3 x 2 matrices", {3, 2, 6, 6}, 1, 1},
      {"lower triangle, wide", {2, 4, 9}, -1, 0},
      {"70000 rows, one move each: the ids restart", {70000, 2}, -1, 0},
  };
  for (const Band &k : bands) {
    SCOPED_TRACE(k.what);
    size_t count = 1;
    for (int d : k.shape) count *= size_t(d);
    const std::vector<float> x = spread(count, 1, 2, 5);
    put<float>(rig, kIn, x);
    // The output is prefilled with -9, so each element outside the band must be written as 0 by
    // the layer, and the inputs, drawn from 1 to 2, cannot be mistaken for those zeros.
    put<float>(rig, kOut, std::vector<float>(count, -9.0f));
    ASSERT_TRUE(rig.call([&](cmd_id_node_t *node) {
      nodechip_matrix_band_part(kIn, kOut, k.shape.data(), int(k.shape.size()), k.lower, k.upper, node);
    }));
    const int rows = k.shape[k.shape.size() - 2], cols = k.shape.back();
    // A negative bound keeps that whole side: for the 5 x 7 upper triangle, lower becomes 4 and
    // upper 6, so only j >= m is kept.
    const int lower = k.lower < 0 ? rows - 1 : k.lower, upper = k.upper < 0 ? cols - 1 : k.upper;
    const std::vector<float> got = get<float>(rig, kOut, count);
    for (size_t i = 0; i < count; i++) {
      // m is the row inside the current matrix of the last two dimensions and j its column.
      const int m = int(i / size_t(cols)) % rows, j = int(i % size_t(cols));
      ASSERT_EQ(got[i], j >= m - lower && j <= m + upper ? x[i] : 0.0f) << i;
    }
  }
}

TEST_P(MiscMath, TableLookup) {
  LayerRunner rig(GetParam());
  constexpr u64 kTable = 0x10f000000ull;
  std::vector<uint32_t> table(256);
  // Every bit pattern class: NaNs, infinities and denormals come back as sent.
  for (uint32_t i = 0; i < 256; i++) table[i] = i * 2654435761u ^ (i << 23);
  // The results are compared as uint32_t, so these patterns must come back unchanged, bit for bit.
  table[7] = 0x7fc00001u, table[8] = 0xff800000u, table[9] = 0x00000001u;
  // 256 entries of 4 bytes: the whole table is 1024 bytes.
  put(rig, kTable, table.data(), 1024);
  struct Case {
    const char *what;
    int n, c, h, w, is_1n;
  };
  const Case cases[] = {
      {"1N, 5 indices: one row", 1, 1, 1, 5, 1},
      {"1N, 100 indices: rows of 32, the last cut", 2, 5, 2, 5, 1},
      {"1N, 2049 indices: 64 rows of 33, the last two cut or empty", 1, 1, 1, 2049, 1},
      {"1N, 300001 indices", 1, 3, 100001, 1, 1},
      {"4N, 5 items: the second group of one", 5, 70, 3, 5, 0},
      {"4N, 69000 words a channel: two row sections", 3, 1, 300, 230, 0},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    const size_t item = size_t(k.c) * k.h * k.w, t = size_t(k.n) * item;
    // 1N indices take one byte each. 4N indices sit four items to a group in ceil(n / 4) groups of
    // item four-byte slots: n = 5 gives 2 groups, 8 slots, three of them unused.
    const size_t in_bytes = k.is_1n ? t : size_t((k.n + 3) / 4) * item * 4;
    const std::vector<uint8_t> idx = spread_bytes(in_bytes, 3);
    put(rig, kIn, idx.data(), idx.size());
    // The output is 1N words, one per element, with 8 sentinel words past the end.
    const std::vector<uint32_t> sentinel(t + 8, 0x5a5a5a5au);
    put(rig, kOut, sentinel.data(), sentinel.size() * 4);
    ASSERT_TRUE(
        rig.call([&](cmd_id_node_t *node) { nodechip_lut(kIn, kOut, kTable, k.n, k.c, k.h, k.w, k.is_1n, node); }));
    std::vector<uint32_t> got(t + 8);
    rig.chip().ddr.load(kOut, reinterpret_cast<u8 *>(got.data()), got.size() * 4);
    for (size_t b = 0; b < size_t(k.n); b++)
      for (size_t e = 0; e < item; e++) {
        const size_t i = b * item + e;
        // In 4N, item b's byte for element e sits in group b / 4 at offset b % 4; item 4 element 0
        // is byte item x 4 of the buffer.
        const uint8_t index = k.is_1n ? idx[i] : idx[((b / 4) * item + e) * 4 + b % 4];
        ASSERT_EQ(got[i], table[index]) << "item " << b << " element " << e;
      }
    for (size_t i = t; i < t + 8; i++) ASSERT_EQ(got[i], 0x5a5a5a5au) << "past the end " << i;
  }
}

TEST(MiscMathPlan, TableLookup) {
  struct Case {
    const char *what;
    int n, c, h, w, is_1n;
    int groups, channels, rows, hsecs;
  };
  const Case cases[] = {
      {"1N below 2048: rows of 32", 1, 1, 7, 10, 1, 1, 3, 32, 1},
      {"1N from 2048: 64 rows", 2, 1, 1, 1024, 1, 1, 64, 32, 1},
      {"1N of 64 x 65537 results: two sections", 1, 64, 65537, 1, 1, 1, 64, 65537, 2},
      {"1N of 64 x 65536: 256 KB of results, the row cap", 1, 1, 65536, 64, 1, 1, 64, 65536, 2},
      {"4N, 7 items", 7, 3, 4, 5, 0, 2, 3, 4, 1},
      {"4N, 130 channels of 400 x 100: three channel rows a lane", 4, 130, 400, 100, 0, 1, 130, 400, 2},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    FwOutcome o = run_firmware([&] {
      lut_global_plan_t p;
      lut_global_plan_of(&p, k.n, k.c, k.h, k.w, k.is_1n);
      EXPECT_EQ(p.groups, k.groups);
      EXPECT_EQ(p.channels, k.channels);
      EXPECT_EQ(p.rows, k.rows);
      EXPECT_EQ(p.hsecs, k.hsecs);
      EXPECT_TRUE(local_areas_valid(p.areas, p.area_count));
      // Rows per section stay at 65534 or below: 65537 rows in two sections give 32769 each.
      EXPECT_LE(ceil_div(p.rows, p.hsecs), 65534);
    });
    EXPECT_TRUE(ran_clean(o));
  }
}

INSTANTIATE_TEST_SUITE_P(All, MiscMath, ::testing::ValuesIn(all_schedules()), sched_name);

TEST(MiscMath, Assertions) {
  // A one-dimensional shape has no matrix to band.
  expect_assert([](cmd_id_node_t *node) { const int s[1] = {4}; nodechip_matrix_band_part(kIn, kOut, s, 1, 0, 0, node); },
                "ASSERT", "firmware/layers/", "nodechip_matrix_band_part", "dims >= 2");
  // The power count must not be negative.
  expect_assert([](cmd_id_node_t *node) { nodechip_sum_x2n(kIn, kOut, 8, -1, 1.0f, node); }, "ASSERT_FS",
                "firmware/layers/", "nodechip_sum_x2n", "count >= 0");
  // A zero channel count is refused by the planner that nodechip_lut calls.
  expect_assert([](cmd_id_node_t *node) { nodechip_lut(kIn, kOut, kIn, 2, 0, 3, 4, 1, node); }, "ASSERT_FS",
                "firmware/layers/", "lut_global_plan_of", "n > 0 && c > 0 && h > 0 && w > 0", "n=2 c=0 h=3 w=4");
  // 1024 x 1024 x 1024 x 2 is 2^31 elements, one more than 0x7fffffff.
  expect_assert([](cmd_id_node_t *node) { nodechip_lut(kIn, kOut, kIn, 1024, 1024, 1024, 2, 0, node); }, "ASSERT_FS",
                "firmware/layers/", "lut_global_plan_of", "t <= 0x7fffffff", "1024 x 1024 x 1024 x 2 elements");
  // The batch sum's moves take the item and channel strides in int.
  expect_assert([](cmd_id_node_t *node) { nodechip_img_sum(kIn, kOut, 0, 2, 32768, 65536, 1, node); }, "ASSERT_FS",
                "firmware/layers/", "nodechip_img_sum", "(n > 1 ? chw : 0) <= 0x7fffffff",
                "img_sum: an item of 2147483648, more than 2^31 - 1");
  // With n 1 and c 2, a channel of 65536 x 32768 = 2^31 words trips the channel-stride check
  // instead.
  expect_assert([](cmd_id_node_t *node) { nodechip_img_sum(kIn, kOut, 0, 1, 2, 65536, 32768, node); }, "ASSERT_FS",
                "firmware/layers/", "nodechip_img_sum", "(c > 1 ? hw : 0) <= 0x7fffffff",
                "img_sum: a channel of 2147483648, more than 2^31 - 1");
  // A FirmwareRig is used directly so that its engines' command lists can be inspected after the
  // stop.
  FirmwareRig rig;
  const FwOutcome o = rig.run_layer([](cmd_id_node_t *node) { nodechip_f32_is(kIn, kOut, 8, 3, node); });
  EXPECT_TRUE(stopped_on(o, "ASSERT_FS", "firmware/local/", "tensor_f32_is", "0",
                         "what = 3, must be 0 (infinite), 1 (NaN) or 2 (finite)"));
  // Refused before the first load.
  EXPECT_TRUE(rig.chip().engines.gdma.commands().empty());
  EXPECT_TRUE(rig.chip().engines.bd.commands().empty());
}

}  // namespace
}  // namespace zv::test
