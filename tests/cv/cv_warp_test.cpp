// The warps through their dispatcher: nearest and bilinear, affine and
// perspective, 1N and 4N, against the plain references of tests/ref (odd
// rectangles, two rows per lane, sources clamped at their edges, bands cut
// into steps by L2 room), under every schedule with the checker on; the
// source of each output; the assertions.
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "cv/cv_warp.h"
#include "fw_test.h"
#include "ref/cv_warp_ref.h"

namespace zv::test {
namespace {

// Sources sit kSrcRoom (8 MiB) apart and outputs kDstRoom (1 MiB) apart. The largest source here
// is 3 channels of 600 x 3100 bytes, which is 5,580,000 bytes and fits its room.
constexpr u64 kSrc = kUserDdr + 0x10000, kDst = kUserDdr + 0x2000000, kTable = kUserDdr + 0x3000000;
constexpr u64 kSrcRoom = 0x800000, kDstRoom = 0x100000;

// Bytes vary with position and seed. The (i >> 8) * 5 term shifts each 256-byte block: with seed
// 0, i = 256 gives (1792 + 5) mod 256 = 5 rather than byte 0's value 0. So rows or lanes that
// start 256 bytes apart do not match by chance.
std::vector<u8> image_bytes(size_t n, unsigned seed) {
  std::vector<u8> v(n);
  for (size_t i = 0; i < n; i++) v[i] = u8(i * 7 + seed * 41 + (i >> 8) * 5);
  return v;
}

// mode picks the warp. Modes 1 and 3 are perspective (9 floats a matrix), 0 and 2 are affine (6
// floats), 2 and 3 are bilinear, and 0 and 1 are nearest. store_mode 4 packs four byte lanes per
// pixel (4N), and 1 is one byte per pixel. The matrices lie end to end in output order, sources
// taken in turn.
struct WarpCase {
  const char *what;
  u32 mode, store_mode, channels, src_h, src_w, roi_h, roi_w, dst_h, dst_w, roi_x, roi_y;
  std::vector<u32> counts;      // outputs per source image
  std::vector<float> matrices;  // one per output
};

// In the 4N row, counts {2, 0, 2, 1} make four sources, all lanes of the one source group. Its
// five outputs fill (5 + 3) / 4 = 2 output groups. The last two rows, 3 channels of 600 x 3100
// with x scaled by 1000, make the firmware cut its bands into steps.
const WarpCase kCases[] = {
    {"affine identity copies the rectangle", 0, 1, 1, 12, 14, 5, 7, 12, 14, 2, 3, {1},
     {1, 0, 0, 0, 1, 0}},
    {"affine rotation and scale, 3 channels, 70 rows (two per lane), edges clamped", 0, 1, 3, 40, 30, 70, 9, 80,
     12, 1, 4, {1}, {0.8f, -0.35f, 3.3f, 0.3f, 0.55f, -6.2f}},
    {"three sources with 2, 0, 3 outputs", 0, 1, 2, 9, 11, 4, 5, 6, 8, 1, 1, {2, 0, 3},
     {1, 0, 0, 0, 1, 0, 0.5f, 0.1f, 1, 0, 0.7f, 2, -1, 0, 9, 0, 1, 0, 1.5f, 0, -3, 0, 1.5f, -2, 0.9f, 0.9f, 0,
      -0.2f, 0.3f, 4}},
    {"perspective identity copies the rectangle", 1, 1, 1, 10, 9, 6, 5, 10, 9, 3, 2, {1},
     {1, 0, 0, 0, 1, 0, 0, 0, 1}},
    {"perspective, two channels", 1, 1, 2, 30, 25, 11, 13, 20, 20, 4, 5, {1},
     {0.9f, 0.1f, 2, -0.05f, 1.1f, 1, 0.002f, 0.003f, 1}},
    {"4N: five outputs of four byte lanes, outputs in two groups", 0, 4, 1, 8, 10, 3, 4, 5, 6, 1, 2, {2, 0, 2, 1},
     {1, 0, 0, 0, 1, 0, -1, 0, 9, 0, 1, 0, 0.5f, 0, 1, 0, 0.5f, 1, 1, 0.2f, 0, 0, 1, 0, 1, 0, 1, 0, -1, 7}},
    {"bilinear affine, scaled", 2, 1, 2, 20, 18, 6, 5, 10, 12, 2, 1, {1}, {0.7f, 0.1f, 1.3f, -0.05f, 0.8f, 2.6f}},
    {"bilinear with integral positions returns the pixels", 2, 1, 1, 8, 8, 4, 4, 8, 8, 1, 1, {1},
     {1, 0, 2, 0, 1, 1}},
    {"bilinear perspective, positions below 0 clamp", 3, 1, 1, 16, 16, 7, 9, 12, 12, 0, 0, {1},
     {1.1f, 0.05f, -1.5f, 0.02f, 0.9f, -0.7f, 0.001f, 0.002f, 1}},
    {"bilinear 1e7 rows above the source reads its top row", 2, 1, 1, 8, 8, 4, 8, 8, 8, 0, 2, {1},
     {1, 0, 0, 0, 1, -1e7f}},
    {"bilinear far left, and below past the floor's range", 2, 1, 2, 8, 8, 3, 5, 8, 8, 1, 1, {1},
     {1, 0.01f, -3e6f, 0.2f, 1, 4e6f}},
    {"bilinear perspective far right, rows through the source", 3, 1, 1, 8, 8, 5, 4, 8, 8, 0, 0, {1},
     {1, 0, 1e7f, 0, 1.3f, 0.4f, 0, 0, 1}},
    {"bands cut into steps by the L2 room", 0, 1, 3, 600, 3100, 256, 4, 256, 4, 0, 0, {1},
     {1000, 0, 0, 0, 2, 0}},
    {"perspective bands found by the search", 1, 1, 3, 600, 3100, 256, 4, 256, 4, 0, 0, {1},
     {1000, 0, 0, 0, 2, 0, 0, 0, 1}},
};

// Each case is worked out once with the reference warps, then run through nodechip_cv_warp under
// every schedule. Every byte of every output image must equal the reference, including bytes the
// warp leaves alone.
TEST(CvWarp, EqualsTheReference) {
  for (const WarpCase &k : kCases) {
    const bool perspective = k.mode == 1 || k.mode == 3, bilinear = k.mode >= 2, four_n = k.store_mode == 4;
    // e is the bytes per pixel. A 4N pixel holds one byte of each of four lanes, so strides and
    // image sizes are four times the 1N ones.
    const u32 msize = perspective ? 9 : 6, e = four_n ? 4 : 1;
    const u32 sources = (u32)k.counts.size();
    u32 outputs = 0;
    for (u32 c : k.counts) outputs += c;
    // E.g. the three-source row has 2 + 0 + 3 = 5 outputs, so 5 x 6 = 30 floats.
    ASSERT_EQ(k.matrices.size(), size_t(outputs) * msize) << k.what;
    const u32 src_stride = k.src_w * e;
    // E.g. the rotation row: 3 channels x 40 rows x 30 bytes = 3600 source bytes, and 3 x 80 x 12
    // = 2880 bytes per output.
    const size_t src_bytes = size_t(k.channels) * k.src_h * src_stride, dst_bytes = size_t(k.channels) * k.dst_h * k.dst_w * e;
    // Source images (4N: groups of four byte lanes) and the outputs' images.
    const u32 src_slots = four_n ? 1 : sources, out_slots = four_n ? (outputs + 3) / 4 : outputs;
    // Fixed arrays, as the firmware call takes them: at most four sources and up to 64 output
    // addresses. Counts stay zero past the last source.
    u64 input[4] = {}, table_outs[64] = {};
    u32 counts[4] = {}, strides[4] = {};
    std::vector<std::vector<u8>> src(src_slots);
    for (u32 i = 0; i < src_slots; i++) {
      input[i] = kSrc + i * kSrcRoom;
      strides[i] = src_stride;
      // Seeding with i + src_w makes each source slot differ.
      src[i] = image_bytes(src_bytes, i + k.src_w);
    }
    for (u32 i = 0; i < sources; i++) counts[i] = k.counts[i];
    // All outputs start as the same filler, which is also stored at each output address before the
    // run. Bytes the warp does not write must therefore stay the filler on both sides.
    std::vector<std::vector<u8>> want(out_slots, image_bytes(dst_bytes, 99));
    // Guarded because a row whose counts are all zero has no want[0].
    const std::vector<u8> old = want.empty() ? std::vector<u8>() : want[0];
    u32 out = 0;
    // out counts outputs in source order, so output out's matrix starts at out * msize, as it does
    // in the table.
    for (u32 s = 0; s < sources; s++)
      for (u32 j = 0; j < k.counts[s]; j++, out++) {
        ref::WarpGeometry g = {e, k.channels, k.src_h, k.src_w, k.roi_h, k.roi_w, k.dst_h, k.dst_w, k.roi_x, k.roi_y,
                               src_stride};
        // A 4N lane: source s reads byte lane s % 4 of group s / 4; output out writes lane out % 4.
        std::vector<u8> lane_src(src[four_n ? s / 4 : s].begin() + (four_n ? s % 4 : 0), src[four_n ? s / 4 : s].end());
        std::vector<u8> &d = want[four_n ? out / 4 : out];
        // lane_dst starts as a copy of d from the lane's offset. Copying it back below therefore
        // leaves whatever the reference did not write as it was, including earlier outputs' lanes.
        std::vector<u8> lane_dst(d.begin() + (four_n ? out % 4 : 0), d.end());
        if (bilinear)
          ref::warp_bilinear(lane_src, g, &k.matrices[out * msize], perspective, lane_dst);
        else
          ref::warp_nearest(lane_src, g, &k.matrices[out * msize], perspective, lane_dst);
        std::copy(lane_dst.begin(), lane_dst.end(), d.begin() + (four_n ? out % 4 : 0));
      }
    for (u32 i = 0; i < out_slots; i++) table_outs[i] = kDst + i * kDstRoom;
    // The table holds one 8-byte address per output slot, then the matrices as 4-byte floats. The
    // 4N row gives 2 x 8 + 30 x 4 = 136 bytes. Only kTable, its address, goes to the firmware.
    std::vector<u8> table(out_slots * 8 + k.matrices.size() * 4);
    std::memcpy(table.data(), table_outs, out_slots * 8);
    std::memcpy(table.data() + out_slots * 8, k.matrices.data(), k.matrices.size() * 4);
    // Each schedule gets a fresh runner, so sources, filler and table are stored again.
    for (const Sched &sched : all_schedules()) {
      SCOPED_TRACE(std::string(k.what) + ", " + sched_text(sched));
      LayerRunner rig(sched);
      chip::Memory &m = rig.chip().device_memory();
      for (u32 i = 0; i < src_slots; i++) m.store(input[i], src[i].data(), src[i].size());
      for (u32 i = 0; i < out_slots; i++) m.store(table_outs[i], old.data(), old.size());
      m.store(kTable, table.data(), table.size());
      ASSERT_TRUE(rig.call([&](cmd_id_node_t *node) {
        nodechip_cv_warp(input, kTable, counts, strides, k.store_mode, sources, k.channels, k.src_h, k.src_w, k.roi_h,
                         k.roi_w, k.dst_h, k.dst_w, k.roi_x, k.roi_y, k.mode, node);
      }));
      // Only the first four wrong bytes of an output are reported; bad still counts them all.
      for (u32 i = 0; i < out_slots; i++) {
        std::vector<u8> got(old.size());
        m.load(table_outs[i], got.data(), got.size());
        size_t bad = 0;
        for (size_t b = 0; b < got.size(); b++)
          if (got[b] != want[i][b] && bad++ < 4)
            ADD_FAILURE() << "output " << i << " byte " << b << ": " << int(got[b]) << " want " << int(want[i][b]);
        EXPECT_EQ(bad, 0u);
      }
    }
  }
}

// prefix holds running totals of outputs per source, for counts {2, 0, 3}. Outputs 0 and 1 belong
// to source 0, and outputs 2 to 4 belong to source 2, skipping source 1, which has none.
TEST(CvWarp, SourceOfEachOutput) {
  const u32 prefix[3] = {2, 2, 5};
  const u32 want[5] = {0, 0, 2, 2, 2};
  for (u32 k = 0; k < 5; k++) EXPECT_EQ(warp_get_idx(k, prefix, 3), want[k]) << "output " << k;
  // Output 5 equals the total, past every source, so it must stop the firmware on its assertion.
  FwOutcome out = run_firmware([&] { warp_get_idx(5, prefix, 3); });
  EXPECT_TRUE(stopped_on(out, "ASSERT_FS", "firmware/cv/", "warp_get_idx", "0", "warp index wrong.\n"));
}

// Each case gives one source and a one-output table. It must stop the firmware in the named
// function, with the named assertion kind, condition and message.
TEST(CvWarp, RefusesWhatItCannotHold) {
  const u64 input[4] = {kSrc, kSrc, kSrc, kSrc};
  const u32 strides[4] = {64, 64, 64, 64};
  struct Case {
    const char *what;
    u32 mode, channels, src_h, src_w, roi_h, roi_w;
    u32 count;
    float m[9];
    const char *function, *kind, *condition, *info;
    int gdma_commands;  // issued before the stop (no tensor-engine command then), or -1: not checked; a table
                        // in the core's window is read there, with nothing issued
  };
  const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
  const Case cases[] = {
      {"rectangle beyond the coordinate planes", 0, 1, 8, 8, 257, 4, 1, {1, 0, 0, 0, 1, 0}, "warp_init", "ASSERT_FS",
       "roi_h > 0 && roi_w > 0 && roi_h <= CV_COORD_PLANE_SIZE && roi_w <= CV_COORD_PLANE_SIZE && src_h > 0 && "
       "src_w > 0 && channels > 0",
       "roi 257 x 4, source 8 x 8, 1 channels", -1},
      {"table beyond the DTCM window", 1, 1, 8, 8, 4, 4, 20000, {1, 0, 0, 0, 1, 0, 0, 0, 1}, "nodechip_cv_warp",
       "ASSERT_FS", "table_bytes <= DTCM_SCRATCH_SIZE", "table of 20000 outputs", 0},
      {"bilinear planes of 20 channels beyond local memory", 2, 20, 8, 8, 256, 256, 1, {1, 0, 0, 0, 1, 0},
       "nodechip_cv_warp_bilinear", "ASSERT", "crop_mid_local + img_index_size <= (1<<19)", "none.", -1},
      {"affine crop rows beyond L2", 0, 1, 8, 3000000, 4, 256, 1, {10000, 0, 0, 0, 1, 0}, "fetch", "ASSERT",
       "step_h >= 1",
       "L2 memory too small to take the source image: 1 channels of source rows 2550001 pixels wide for a rectangle "
       "of 4 x 256, must fit 3145728 bytes",
       -1},
      {"perspective band of one row beyond L2", 1, 1, 200000, 100000, 4, 100, 1, {1000, 0, 0, 1000, 0, 0, 0, 0, 1},
       "fetch", "ASSERT_FS", "src_h <= src_h_max", "memory NOT enough to complete this transform: a band spans 99000 source rows, must be at most 30", -1},
      {"affine nearest with -inf: after the table's copy, before any warp", 0, 1, 8, 8, 4, 4, 1,
       {1, 0, 0, -inf, 1, 0}, "cv_warp_check_matrix", "ASSERT_FS", "coefficient_finite(m[i])",
       "matrix of output 0: m3 is not finite", 0},
      {"perspective bilinear with NaN in the denominator", 3, 1, 8, 8, 4, 4, 1, {1, 0, 0, 0, 1, 0, 0, 0, nan},
       "cv_warp_check_matrix", "ASSERT_FS", "coefficient_finite(m[i])", "matrix of output 0: m8 is not finite", 0},
      {"bilinear with +inf", 2, 1, 8, 8, 4, 4, 1, {1, 0, inf, 0, 1, 0}, "cv_warp_check_matrix", "ASSERT_FS",
       "coefficient_finite(m[i])", "matrix of output 0: m2 is not finite", 0},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    const bool perspective = k.mode == 1 || k.mode == 3;
    // Room for a perspective matrix is always made. Affine cases copy only 24 bytes and leave the
    // rest zero.
    std::vector<u8> table(8 + 36);
    const u64 out = kDst;
    std::memcpy(table.data(), &out, 8);
    std::memcpy(table.data() + 8, k.m, perspective ? 36 : 24);
    // Only the first source has outputs. k.count may exceed the one entry the table holds, as in
    // the 20000-output case, which must stop on the table's size with no GDMA command issued.
    const u32 counts[4] = {k.count};
    FirmwareRig rig;
    rig.chip().device_memory().store(kTable, table.data(), table.size());
    FwOutcome o = rig.run_checks([&](cmd_id_node_t *node) {
      // Every case uses store_mode 1 with one source, 8 x 64 outputs and the rectangle at 0, 0.
      nodechip_cv_warp(input, kTable, counts, strides, 1, 1, k.channels, k.src_h, k.src_w, k.roi_h, k.roi_w, 8, 64, 0,
                       0, k.mode, node);
    });
    EXPECT_TRUE(stopped_on(o, k.kind, "firmware/cv/", k.function, k.condition, k.info));
    // A gdma_commands of -1 skips the check of issued commands.
    if (k.gdma_commands >= 0) {
      EXPECT_EQ(rig.chip().engines.gdma.commands().size(), size_t(k.gdma_commands));
      EXPECT_TRUE(rig.chip().engines.bd.commands().empty());
    }
  }
  // A source address at or below the firmware's device memory start.
  const u64 low[4] = {0x100000000ull};
  const u32 one[4] = {1};
  std::vector<u8> table(8 + 24);
  const u64 out = kDst;
  const float id[6] = {1, 0, 0, 0, 1, 0};
  std::memcpy(table.data(), &out, 8);
  std::memcpy(table.data() + 8, id, 24);
  FirmwareRig rig;
  rig.chip().device_memory().store(kTable, table.data(), table.size());
  FwOutcome o = rig.run_checks([&](cmd_id_node_t *node) {
    nodechip_cv_warp(low, kTable, one, strides, 1, 1, 1, 4, 4, 2, 2, 4, 4, 0, 0, 0, node);
  });
  // The info text shows the address as hex digits without a prefix.
  EXPECT_TRUE(stopped_on(o, "ASSERT_FS", "firmware/cv/", "nodechip_cv_warp", "src_global_offset > GLOBAL_MEM_START_ADDR",
                         "src_global_offset = 100000000, s_idx = 0\n\n"));
}

}  // namespace
}  // namespace zv::test
