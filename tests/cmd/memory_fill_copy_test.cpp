// The memory fill and copy layers and the store-mode transfers, run as
// firmware code on the chip model: how long rows are cut, what lands in
// memory, and the checks.
#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <string>
#include <vector>

#include "runtime/engine_wait.h"
#include "fw_test.h"
#include "runtime/hw.h"
#include "ref/memory_ref.h"
#include "cmd/memory_fill_copy.h"
#include "cmd/memory_store_mode.h"

namespace zv::test {
namespace {

// Global base address for all test data. At 2^32 it needs more than 32 address bits, so fills()
// must join the low word with a separate high field to recover each destination.
constexpr u64 kDdr = 0x100000000ull;

// Deterministic bytes: i*7 + seed*13 + (i >> 8), truncated to 8 bits. The i >> 8 term keeps
// 256-byte blocks apart: byte 256 is one more than byte 0. So a copy shifted by a multiple of 256
// is caught, and different seeds keep source and destination contents distinct.
std::vector<u8> pattern(size_t n, unsigned seed) {
  std::vector<u8> v(n);
  for (size_t i = 0; i < n; i++) v[i] = static_cast<u8>(i * 7 + seed * 13 + (i >> 8));
  return v;
}

// Shape and destination of the GDMA commands issued, as "NxCxHxW@offset" from `base`.
std::vector<std::string> fills(chip::Chip &c, u64 base) {
  std::vector<std::string> out;
  for (const auto &r : c.engines.gdma.commands()) {
    const auto &d = r.descriptor;
    // The destination address is descriptor word 17 as the low 32 bits plus the 8-bit field at bit
    // 584 as bits 32 to 39. The shape is four 16-bit fields starting at bit 448.
    const u64 dst = d.word(17) | u64{d.field(584, 8)} << 32;
    out.push_back(std::to_string(d.field(448, 16)) + "x" + std::to_string(d.field(464, 16)) + "x" +
                  std::to_string(d.field(480, 16)) + "x" + std::to_string(d.field(496, 16)) + "@" +
                  std::to_string(dst - base));
  }
  return out;
}

// A row of up to 65535 words goes in one command, and a row of exactly 65536 goes as two pieces of
// 32768 in H. A longer row takes whole pieces plus a remainder command. For 3 x 70000, the pieces
// cover 3 x 65536 words and the remainder starts at 3 x 65536 x 4 = 786432 bytes. Its 3 x 4464
// words then end at word 210000 = 3 x 70000, so every word is filled once.
TEST(MemoryLayers, MemsetCutsLongRowsAndFillsEachWordOnce) {
  struct Case {
    int n, w;
    std::vector<std::string> commands;
  };
  const Case cases[] = {
      {2, 100, {"2x1x1x100@0"}},
      {1, 65536, {"1x1x2x32768@0"}},
      {1, 70000, {"1x1x2x32768@0", "1x1x1x4464@262144"}},
      {3, 40000, {"3x1x1x40000@0"}},
      // N rows of the whole pieces, then N rows of the rest after all of them.
      {3, 70000, {"3x1x2x32768@0", "3x1x1x4464@786432"}},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(std::to_string(k.n) + " x " + std::to_string(k.w));
    LayerRunner rig;
    const size_t words = static_cast<size_t>(k.n) * k.w;
    // The fill starts at kDdr + 4, leaving four bytes of 0x5a before it and four after its end.
    // The final compare covers both, so any write outside the region shows.
    put<u8>(rig.chip(), kDdr, std::vector<u8>(4 * words + 8, 0x5a));
    // C and H are 1 and all three strides equal W, as the density check in the next test requires.
    ASSERT_TRUE(rig.call(
        [&](cmd_id_node_t *node) { nodechip_memset(kDdr + 4, k.n, 1, 1, k.w, k.w, k.w, k.w, 0x04030201, node); }));
    EXPECT_EQ(fills(rig.chip(), kDdr + 4), k.commands);
    std::vector<u8> want(4 * words + 8, 0x5a);
    // The value 0x04030201 must appear in memory as bytes 01 02 03 04, that is, stored
    // little-endian in each 4-byte word.
    for (size_t i = 0; i < words; i++) std::memcpy(&want[4 + 4 * i], "\x01\x02\x03\x04", 4);
    EXPECT_TRUE(get<u8>(rig.chip(), kDdr, want.size()) == want);
  }
}

// Each case must stop the firmware on an ASSERT from a file under firmware/, naming the function,
// the failed condition and the info text. It must also leave the GDMA command list empty, so every
// check runs before anything is issued.
TEST(MemoryLayers, ChecksOfTheFillsAndCopies) {
  struct Case {
    const char *what;
    std::function<void(cmd_id_node_t *)> call;
    std::string function, condition, info;
  };
  const Case cases[] = {
      {"memset of a region that is not dense",
       [](cmd_id_node_t *n) { nodechip_memset(kDdr, 1, 2, 1, 8, 8, 8, 8, 0, n); }, "nodechip_memset",
       "input_c == 1 && input_h == 1 && stride_n == input_w && stride_c == input_w && stride_h == input_w", "none."},
      {"memset_byte of 65536 rows",
       [](cmd_id_node_t *n) { nodechip_memset_byte(kDdr, 65536, 1, 1, 1, 1, 1, 1, 1, 0, n); }, "nodechip_memset_byte",
       "input_n < (1 << 16) && input_w * input_h < (1 << 16)", "N = 65536, must be at most 65535"},
      {"memset_byte with C 2",
       [](cmd_id_node_t *n) { nodechip_memset_byte(kDdr, 1, 2, 1, 4, 4, 4, 4, 1, 0, n); }, "nodechip_memset_byte",
       "input_h == 1 && input_c == 1", "C = 2, must be 1"},
      {"memcpy_tensor with C 4096",
       [](cmd_id_node_t *n) {
         nodechip_memcpy_tensor(kDdr, kDdr + 0x100000, 1, 4096, 1, 1, 4096, 1, 1, 1, 4096, 1, 1, 1, 4, n);
       },
       "nodechip_memcpy_tensor", "n < (1 << 16) && c < (1 << 12) && h < (1 << 16) && w < (1 << 16)",
       "C = 4096, must be at most 4095"},
      // An element size without a format would issue nothing and report success.
      {"memcpy_tensor of 3-byte elements",
       [](cmd_id_node_t *n) { nodechip_memcpy_tensor(kDdr, kDdr + 0x100, 1, 1, 1, 4, 4, 4, 4, 1, 4, 4, 4, 1, 3, n); },
       "nodechip_memcpy_tensor", "format_of_type_size(type_size, &format)", "type_size = 3, must be 1, 2 or 4"},
      {"memcpy_wstride of 8-byte elements",
       [](cmd_id_node_t *n) { nodechip_memcpy_wstride(kDdr, kDdr + 0x100, 1, 1, 4, 8, n); },
       "nodechip_memcpy_wstride", "format_of_type_size(type_size, &format)", "type_size = 8, must be 1, 2 or 4"},
      {"1N and 4N at one address",
       [](cmd_id_node_t *n) { gdma_move_global_1N_and_4N(kDdr, kDdr, 4, 16, 1, n); }, "gdma_move_global_1N_and_4N",
       "global_1N_addr != global_4N_addr", "none."},
      {"local load wider than the tensor",
       [](cmd_id_node_t *n) { gdma_move_global1N_local2N4N(kDdr, 0, 0, 4, 2, 2, 2, 2, 2, 3, 0, 1, 0, n); },
       "gdma_move_global1N_local2N4N", "local_w <= global_w", "none."},
      {"DTCM copy of 65536 bytes",
       [](cmd_id_node_t *n) { pack_info_to_dtcm(kDdr, 0x02020000, 65536, n); }, "pack_info_to_dtcm",
       "len < (1 << 16)", "none."},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    FirmwareRig rig;
    EXPECT_TRUE(stopped_on(rig.run_layer(k.call), "ASSERT", "firmware/", k.function, k.condition, k.info));
    EXPECT_TRUE(rig.chip().engines.gdma.commands().empty());
  }
  // The same shapes with local width equal to global width pass the width check. These trailing
  // flag values then reach a path that stops through ASSERT_FS with the constant condition 0. It
  // is reported as a different kind from the ASSERT cases above, so it is run on its own.
  FirmwareRig rig;
  EXPECT_TRUE(stopped_on(rig.run_layer([](cmd_id_node_t *n) {
                  gdma_move_global1N_local2N4N(kDdr, 0, 0, 4, 2, 2, 2, 2, 2, 2, 1, 1, 0, n);
                }),
                "ASSERT_FS", "firmware/", "gdma_move_global1N_local2N4N", "0", "none."));
}

// count is in elements, and the byte copies use type_size 1 and strides of 1. commands is how many
// GDMA commands the copy must take: one while the elements fit a single move, two once a remainder
// is left over.
TEST(MemoryLayers, ByteAndStridedCopiesCutLongRows) {
  struct Case {
    const char *what;
    u64 src_stride, dst_stride, count;  // elements (w strides)
    u32 type_size;
    bool wstride;  // nodechip_memcpy_wstride, else nodechip_memcpy_byte
    size_t commands;
  };
  const Case cases[] = {
      {"65535 bytes: one move", 1, 1, 65535, 1, false, 1},
      {"65536 bytes: one move of two pieces", 1, 1, 65536, 1, false, 1},
      {"100000 bytes: pieces, then the rest", 1, 1, 100000, 1, false, 2},
      {"every third word", 3, 1, 5, 4, true, 1},
      {"70000 half-words, every other one", 2, 1, 70000, 2, true, 2},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    LayerRunner rig;
    // The destination lies 0x400000 bytes past the source. The largest source here is 70000 x 2 x
    // 2 = 280000 bytes and ends well before it, so the regions never overlap.
    const u64 src = kDdr + 0x10, dst = kDdr + 0x400010;
    const size_t src_bytes = k.count * k.src_stride * k.type_size, dst_bytes = k.count * k.dst_stride * k.type_size;
    // The destination starts with other contents plus 16 extra bytes. Bytes past the last element,
    // and any gap between strided elements, must keep their old value.
    const std::vector<u8> in = pattern(src_bytes, 1), old = pattern(dst_bytes + 16, 2);
    put<u8>(rig.chip(), src, in);
    put<u8>(rig.chip(), dst, old);
    ASSERT_TRUE(rig.call([&](cmd_id_node_t *node) {
      if (k.wstride)
        nodechip_memcpy_wstride(src, dst, (int)k.src_stride, (int)k.dst_stride, (int)k.count, k.type_size, node);
      else
        nodechip_memcpy_byte(src, dst, k.count, node);
    }));
    EXPECT_EQ(rig.chip().engines.gdma.commands().size(), k.commands);
    std::vector<u8> want = old;
    // Element i moves from byte i x src_stride x type_size to byte i x dst_stride x type_size. For
    // "every third word", element 2 comes from byte 24 and lands at byte 8.
    for (u64 i = 0; i < k.count; i++)
      std::memcpy(&want[i * k.dst_stride * k.type_size], &in[i * k.src_stride * k.type_size], k.type_size);
    EXPECT_TRUE(get<u8>(rig.chip(), dst, want.size()) == want);
  }
}

// Moves N items of len bytes from 1N layout to 4N and back. 4N groups items four at a time, so the
// 4N buffer holds ceil(N/4) x 4 items. For N 6 and len 10 that is 80 bytes; the 20 bytes of the
// two absent items must still hold 0xee, matching ref::to_4n given the same fill. An item longer
// than 65535 is shaped as c x w, as 196608 = 4 x 49152 shows.
TEST(MemoryLayers, OneNAndFourNAgainstAByteInterleave) {
  struct Case {
    const char *what;
    int n, len;
    std::string first;  // the first move's source shape
  };
  const Case cases[] = {
      {"N 6: lanes 0 and 1 carry two items, lanes 2 and 3 one", 6, 10, "2x1x1x10"},
      {"an item factored by 2: c 4, w 49152", 1, 196608, "1x4x1x49152"},
      {"an odd item: c 1, w 65535, rest 2", 6, 65537, "2x1x1x65535"},
      {"twice that: c 2, w 65535, rest 2", 3, 2 * 65537, "1x2x1x65535"},
      {"three items", 3, 7, "1x1x1x7"},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    LayerRunner rig;
    chip::Chip &c = rig.chip();
    const size_t one_bytes = static_cast<size_t>(k.n) * k.len, four_bytes = (k.n + 3) / 4 * 4 * static_cast<size_t>(k.len);
    const u64 one = kDdr, four = kDdr + 0x1000000, back = kDdr + 0x2000000;
    const std::vector<u8> items = pattern(one_bytes, 3);
    put<u8>(c, one, items);
    put<u8>(c, four, std::vector<u8>(four_bytes, 0xee));
    ASSERT_TRUE(rig.call([&](cmd_id_node_t *node) { gdma_move_global_1N_and_4N(one, four, k.n, k.len, 1, node); }));
    // Fields 384 to 432 hold the first command's source shape N, C, H and W, 16 bits each.
    const auto &d = c.engines.gdma.commands().front().descriptor;
    EXPECT_EQ(std::to_string(d.field(384, 16)) + "x" + std::to_string(d.field(400, 16)) + "x" +
                  std::to_string(d.field(416, 16)) + "x" + std::to_string(d.field(432, 16)),
              k.first);
    EXPECT_TRUE(get<u8>(c, four, four_bytes) == ref::to_4n(items, k.n, k.len, 0xee));
    // The argument before node picks the direction. 1 moved 1N to 4N above; 0 moves the 4N data
    // back into a separate buffer, which must then equal the original items.
    ASSERT_TRUE(rig.call([&](cmd_id_node_t *node) { gdma_move_global_1N_and_4N(back, four, k.n, k.len, 0, node); }));
    EXPECT_TRUE(get<u8>(c, back, one_bytes) == items) << "and back to 1N";
  }
}

// Loads 5 items of 4x3x5 bytes into a 3x2x3 window of local memory, starting at lane 62. In 4N
// layout each element position is a 4-byte word whose byte n % 4 holds item n. Each group of four
// items moves one 128-byte channel stride further on.
TEST(MemoryLayers, OneNLoadsIntoLocalMemoryAsFourN) {
  // N 5: a group of four items and a group of one; channels from lane 62 wrap
  // to lane 0 one channel stride further on.
  const int N = 5, gc = 4, gh = 3, gw = 5, lc = 3, lh = 2, lw = 3, lane0 = 62;
  const u32 offset = 0x100;
  const int m = 4 * 32;  // 4 items x the 6-element plane rounded up to 32
  LayerRunner rig;
  chip::Chip &c = rig.chip();
  const std::vector<u8> g = pattern(static_cast<size_t>(N) * gc * gh * gw, 4);
  put<u8>(c, kDdr, g);
  ASSERT_TRUE(rig.call([&](cmd_id_node_t *node) {
    gdma_move_global1N_local2N4N(kDdr, offset, lane0, N, gc, gh, gw, lc, lh, lw, 0, 1, 1, node);
  }));
  // One command per group of four items: items 0 to 3, then item 4.
  EXPECT_EQ(c.engines.gdma.commands().size(), 2u);
  for (int n = 0; n < N; n++)
    for (int ch = 0; ch < lc; ch++)
      for (int h = 0; h < lh; h++)
        for (int w = 0; w < lw; w++) {
          // Worked point: n 4, ch 2, h 1, w 2 goes to lane 0 with one wrap, at 0x100 + 128 + 128 +
          // (1 x 3 + 2) x 4 + 0 = 0x214. It comes from global byte ((4 x 4 + 2) x 3 + 1) x 5 + 2 =
          // 277.
          const int lane = (lane0 + ch) % 64, wraps = (lane0 + ch) / 64;
          const u32 at = offset + (n / 4) * m + wraps * m + (h * lw + w) * 4 + n % 4;
          // Each lane owns a 0x80000-byte window, starting from 0x08000000.
          const u8 got = c.local.ptr(0x08000000u + lane * 0x80000u + at, 1)[0];
          ASSERT_EQ(got, g[((n * gc + ch) * gh + h) * gw + w]) << n << " " << ch << " " << h << " " << w;
        }
}

// The same load for 16-bit items in 2N layout. Each element position is a word of two half-words,
// and N 5 takes three commands: two pairs and a single item. The whole check repeats for each seed
// from deferred_seeds(), and the layout must come out the same every time.
TEST(MemoryLayers, OneNLoadsIntoLocalMemoryAsTwoN) {
  // 16-bit items in pairs: item 2g + i in half-word i of each word of pair g.
  // N 5: two pairs and a last single item; channels from lane 63 wrap.
  const int N = 5, gc = 3, gh = 2, gw = 4, lc = 2, lh = 2, lw = 3, lane0 = 63;
  const u32 offset = 0x200;
  const u32 m = 2 * 32 * 2;  // channel stride: 2 items x the 6-element plane rounded up to 32, 2 bytes each
  for (u64 seed : deferred_seeds()) {
    LayerRunner rig(deferred(seed));
    chip::Chip &c = rig.chip();
    const std::vector<u8> g = pattern(static_cast<size_t>(N) * gc * gh * gw * 2, 6);
    put<u8>(c, kDdr, g);
    ASSERT_TRUE(rig.call([&](cmd_id_node_t *node) {
      gdma_move_global1N_local2N4N(kDdr, offset, lane0, N, gc, gh, gw, lc, lh, lw, 0, 0, 1, node);
    }));
    EXPECT_EQ(c.engines.gdma.commands().size(), 3u);
    for (int n = 0; n < N; n++)
      for (int ch = 0; ch < lc; ch++)
        for (int h = 0; h < lh; h++)
          for (int w = 0; w < lw; w++) {
            const int lane = (lane0 + ch) % 64, wraps = (lane0 + ch) / 64;
            // Worked point: n 3, ch 1, h 0, w 1 goes to lane 0 with one wrap, at 0x200 + 128 + 128
            // + ((0 x 3 + 1) x 2 + 1) x 2 = 774. It takes global bytes 162 and 163, which form
            // element 81.
            const u32 at = offset + (n / 2) * m + wraps * m + ((h * lw + w) * 2 + n % 2) * 2;
            const u8 *got = c.local.ptr(0x08000000u + lane * 0x80000u + at, 2);
            const size_t from = ((size_t(n) * gc + ch) * gh + h) * gw + w;
            ASSERT_EQ(got[0], g[2 * from]) << n << " " << ch << " " << h << " " << w;
            ASSERT_EQ(got[1], g[2 * from + 1]) << n << " " << ch << " " << h << " " << w;
          }
  }
}

// Copies 100 bytes from global memory to the DTCM window at 0x02020000, and the function must
// return 0.
TEST(MemoryLayers, PackInfoToDtcmCopiesAndWaits) {
  LayerRunner rig(deferred(3));
  const std::vector<u8> info = pattern(100, 5);
  put<u8>(rig.chip(), kDdr + 8, info);
  // seen is filled inside the layer, right after the call returns. It therefore holds what the
  // window held at that moment, not after the layer finished.
  std::vector<u8> seen(100);
  ASSERT_TRUE(rig.call([&](cmd_id_node_t *node) {
    EXPECT_EQ(pack_info_to_dtcm(kDdr + 8, 0x02020000, 100, node), 0u);
    // Waited: the ARM may read the window at once.
    std::memcpy(seen.data(), hw_ptr(0x02020000, 100), 100);
  }));
  EXPECT_EQ(seen, info);
}

}  // namespace
}  // namespace zv::test
