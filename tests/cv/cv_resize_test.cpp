// The resize's fixed-point step by table; the resize against the plain
// reference of tests/ref in its three modes (one policy with and without kept
// aspect, different policies, multi-ROI), with type conversion, reversed
// planes and 4N byte lanes, under every schedule with the checker on; copy-to;
// the assertions.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "cv/cv_resize.h"
#include "fw_test.h"
#include "ref/cv_resize_ref.h"

namespace zv::test {
namespace {

// Checks the resize's fixed-point width step against a table, then runs nodechip_cv_resize on each
// entry of kCases and compares the whole output window byte for byte with expected(). expected()
// rebuilds the result, aspect bands included, from ref::resize_pick and ref::resize_convert. Each
// case's source comes from bytes_of, with floats written over it for float input. The output
// window is prefilled with a known pattern so that untouched bytes are checked too, and the
// reference is computed once and reused on every schedule. The refusal cases run one bad argument
// set each and match the stop that results, and the copy-to test builds its own fill-then-copy
// expectation.
constexpr u64 kIn = kUserDdr + 0x10000, kOut = kUserDdr + 0x800000;
// The records go 0x100 bytes past the ROI counts stored at DTCM_SCRATCH_START, which leaves room
// for 64 u32 counts before the two overlap.
constexpr u32 kRecords = DTCM_SCRATCH_START + 0x100;

TEST(CvResize, FixedPointStep) {
  struct Case {
    bool four_n;
    float scale;
    int multiplier, shift;
  };
  // Each pair encodes the scale as multiplier / 2^shift: 3072 / 2^11 = 1.5, 2048 / 2^12 = 0.5,
  // 3000 / 2^0 = 3000, and 32 / 2^15 ≈ 0.00098 for 0.001. The 4N entry for 1.5 keeps the same
  // ratio with both numbers four times smaller: 768 / 2^9.
  const Case cases[] = {{false, 1.5f, 3072, 11}, {true, 1.5f, 768, 9}, {false, 0.5f, 2048, 12},
                        {false, 1.0f, 2048, 11}, {false, 3000.0f, 3000, 0}, {false, 0.001f, 32, 15}};
  for (const Case &k : cases) {
    int m = 0, s = 0;
    // m and s start at zero, so a call that leaves them unwritten fails on the multiplier, since
    // no expected multiplier is zero.
    dynamic_get_w_info(k.four_n, &m, &s, k.scale);
    EXPECT_EQ(m, k.multiplier) << k.scale << (k.four_n ? " 4N" : "");
    EXPECT_EQ(s, k.shift) << k.scale << (k.four_n ? " 4N" : "");
  }
}

// This is a deterministic fill. The (i >> 5) term bumps the pattern every 32 bytes so it does not
// repeat with the 256-byte period of i * 19. For seed 3, byte 0 is 21 and byte 32 is (608 + 21 +
// 1) mod 256 = 118.
std::vector<u8> bytes_of(size_t n, unsigned seed) {
  std::vector<u8> v(n);
  for (size_t i = 0; i < n; i++) v[i] = u8(i * 19 + seed * 7 + (i >> 5));
  return v;
}

// Describes one resize call. Type 1 means bytes and type 0 means 4-byte floats. With need_switch
// set, the source is 4N words holding four images, one byte lane each. Each img_para_t record
// holds the region start, then the in width and height, then the out width and height.
struct ResizeCase {
  const char *what;
  u32 channels, in_type, out_type, width_stride, height_stride, image_num;
  u32 if_4N_to_1N, one_policy, need_switch, multi_roi, stretch_fit;
  // Under multi_roi, entry i is image i's ROI count. The records then run ROI after ROI across all
  // images, so there are as many as the counts' sum (2 + 1 = 3 in the multi-ROI case).
  std::vector<u32> roi_counts;
  std::vector<img_para_t> records;
  // These are the band values for kept-aspect mode. Channel c is filled with pad[2 - c], so
  // channel 0 takes pad[2].
  u8 pad[3];
};

// With one_policy set, a single record applies to every image; otherwise there is one record per
// image, or one per ROI under multi_roi. stretch_fit 0 appears only with one policy, where it
// selects kept aspect.
const ResizeCase kCases[] = {
    {"one policy, two images, bytes, a region scaled 7 x 5 to 4 x 6", 3, 1, 1, 10, 8, 2, 0, 1, 0, 0, 1, {},
     {{1, 2, 7, 5, 4, 6}}, {0, 0, 0}},
    {"one policy keeps the aspect: bands at top and bottom", 2, 1, 1, 8, 6, 1, 0, 1, 0, 0, 0, {},
     {{0, 0, 8, 6, 4, 4}}, {10, 20, 30}},
    {"one policy keeps the aspect: bands left and right, floats", 1, 0, 0, 4, 8, 2, 0, 1, 0, 0, 0, {},
     {{0, 0, 4, 8, 4, 4}}, {1, 2, 3}},
    {"equal sizes, floats to bytes in one move", 2, 0, 1, 6, 4, 1, 0, 1, 0, 0, 1, {}, {{0, 0, 6, 4, 6, 4}},
     {0, 0, 0}},
    {"three planes reversed, bytes to floats", 3, 1, 0, 9, 7, 1, 1, 1, 0, 0, 1, {}, {{2, 1, 6, 6, 3, 4}},
     {0, 0, 0}},
    {"different policies, each image its own record", 1, 1, 1, 12, 9, 2, 0, 0, 0, 0, 1, {},
     {{0, 0, 12, 9, 5, 3}, {3, 2, 8, 6, 9, 7}}, {0, 0, 0}},
    {"4N source split into three 1N images", 2, 4, 1, 10, 6, 3, 0, 0, 1, 0, 1, {},
     {{0, 0, 10, 6, 4, 3}, {1, 1, 6, 4, 6, 5}, {2, 0, 8, 6, 3, 3}}, {0, 0, 0}},
    {"multi-ROI: two and one regions", 1, 1, 1, 16, 10, 2, 0, 0, 0, 1, 1, {2, 1},
     {{0, 0, 16, 10, 4, 5}, {5, 3, 6, 6, 3, 2}, {2, 2, 10, 8, 7, 4}}, {0, 0, 0}},
    // Column steps past the 128 bytes of a shifted w stride.
    {"one policy, floats: 249 columns to 2", 2, 0, 0, 250, 3, 2, 0, 1, 0, 0, 1, {}, {{1, 0, 249, 3, 2, 2}},
     {0, 0, 0}},
    {"one policy, floats to bytes: 249 columns to 1", 1, 0, 1, 249, 2, 1, 0, 1, 0, 0, 1, {}, {{0, 0, 249, 2, 1, 3}},
     {0, 0, 0}},
    {"one policy keeps the aspect, bytes: 600 x 100 to 4 x 4", 1, 1, 1, 600, 100, 1, 0, 1, 0, 0, 0, {},
     {{0, 0, 600, 100, 4, 4}}, {5, 6, 7}},
    {"three planes reversed, bytes: 130 columns to 2", 3, 1, 1, 260, 2, 1, 1, 1, 0, 0, 1, {}, {{0, 0, 260, 2, 2, 2}},
     {0, 0, 0}},
    {"different policies, floats: 249 to 1 and 300 to 2 columns", 1, 0, 0, 300, 4, 2, 0, 0, 0, 0, 1, {},
     {{0, 0, 249, 4, 1, 2}, {0, 1, 300, 3, 2, 3}}, {0, 0, 0}},
    {"4N split, 40 words a column", 1, 4, 1, 200, 3, 2, 0, 0, 1, 0, 1, {}, {{0, 0, 200, 3, 5, 2}, {0, 0, 200, 3, 4, 3}},
     {0, 0, 0}},
    {"multi-ROI, bytes: 129:1 and 260 to 2 columns", 1, 1, 1, 300, 4, 1, 0, 0, 0, 1, 1, {2},
     {{0, 0, 258, 4, 2, 2}, {1, 1, 260, 3, 2, 1}}, {0, 0, 0}},
    {"multi-ROI, floats: 33 columns a step", 1, 0, 0, 100, 2, 1, 0, 0, 0, 1, 1, {1}, {{0, 0, 99, 2, 3, 2}}, {0, 0, 0}},
};

// What the resize writes, image after image (and ROI after ROI).
std::vector<u8> expected(const ResizeCase &k, const std::vector<u8> &src, std::vector<u8> out) {
  // A 4N source is read and written as single bytes: both element sizes become 1 and both types
  // are treated as 1, whatever the case holds.
  const bool four_n = k.need_switch == 1;
  const u32 e_in = four_n ? 1 : (k.in_type == 1 ? 1 : 4), e_out = four_n ? 1 : (k.out_type == 1 ? 1 : 4);
  const u32 out_type = four_n ? 1 : k.out_type, in_type = four_n ? 1 : k.in_type;
  // Counts the elements in one channel plane of one source image; the stride pair sets it, not the
  // region size.
  const size_t plane = size_t(k.width_stride) * k.height_stride;
  // at is the byte offset of the current output in out. Outputs are packed back to back with no
  // stride, each holding channels * oh * ow elements.
  size_t at = 0;
  u32 record = 0;
  for (u32 i = 0; i < k.image_num; i++) {
    const u32 rois = k.multi_roi ? k.roi_counts[i] : 1;
    for (u32 r = 0; r < rois; r++, record++) {
      // record counts across all ROIs of all images, so under different policies image 1's first
      // record comes after every record of image 0.
      const img_para_t p = k.one_policy ? k.records[0] : k.records[record];
      // cw x ch is the part filled from the source. It differs from ow x oh only in kept-aspect
      // mode, where the remainder is band.
      i32 ow = p.out_width, oh = p.out_height, cw = ow, ch = oh;
      size_t base = at;
      // Kept aspect applies only with one policy and stretch_fit clear; the refusal test expects
      // different policies without stretch_fit to stop.
      if (k.one_policy && !k.stretch_fit) {
        const float in_w = float(p.in_width), in_h = float(p.in_height);
        // If the height ratio is larger, the width limits the content: its height is rounded from
        // in_h * ow / in_w and bands go above and below. Otherwise, ties included, the width is
        // rounded and bands go left and right. For 8 x 6 to 4 x 4: 4/6 > 4/8, so ch = lrint(3.0) =
        // 3.
        if (float(oh) / in_h > float(ow) / in_w) {
          ch = i32(std::lrint(in_h * float(ow) / in_w));
          // G rounds up, so when oh - ch is odd the bottom band's first row is also the content's
          // last row. Content is written after the bands, so content wins there. In the 8 x 6
          // case, G = (4 - 3 + 1) / 2 = 1: the bands take rows 0 and 3 and the content takes rows
          // 1 to 3.
          const i32 G = (oh - ch + 1) / 2;
          // Content starts G full rows down in every plane. Each plane keeps all oh rows, since
          // the content loop still indexes with oh and ow.
          base += size_t(G) * ow * e_out;
          for (u32 c = 0; c < k.channels; c++)
            for (i32 y : {0, oh - G})
              for (i32 yy = y; yy < y + G; yy++)
                for (i32 x = 0; x < ow; x++) {
                  // Float outputs take the band byte's value as a float; for example, pad 10
                  // becomes 10.0f.
                  const u8 v = k.pad[2 - c];
                  u8 *d = &out[at + ((size_t(c) * oh + yy) * ow + x) * e_out];
                  if (e_out == 1) *d = v;
                  else { const float f = v; std::memcpy(d, &f, 4); }
                }
        } else {
          // For 4 x 8 to 4 x 4: cw = lrint(4 / 8 * 4) = 2 and F = (4 - 2 + 1) / 2 = 1, so columns
          // 0 and 3 are band and columns 1 to 2 are content.
          cw = i32(std::lrint(float(oh) / in_h * in_w));
          const i32 F = (ow - cw + 1) / 2;
          // Content starts F columns in. As with G, an odd ow - cw makes the right band's first
          // column one that the content later overwrites.
          base += size_t(F) * e_out;
          for (u32 c = 0; c < k.channels; c++)
            for (i32 y = 0; y < oh; y++)
              for (i32 x0 : {0, ow - F})
                for (i32 x = x0; x < x0 + F; x++) {
                  const u8 v = k.pad[2 - c];
                  u8 *d = &out[at + ((size_t(c) * oh + y) * ow + x) * e_out];
                  if (e_out == 1) *d = v;
                  else { const float f = v; std::memcpy(d, &f, 4); }
                }
        }
      }
      for (u32 c = 0; c < k.channels; c++) {
        // With if_4N_to_1N, output channel 0 reads source plane 2 and channel 2 reads plane 0;
        // channel 1 keeps its own plane.
        const u32 sp = k.if_4N_to_1N ? (c == 0 ? 2 : c == 2 ? 0 : 1) : c;
        for (i32 y = 0; y < ch; y++)
          for (i32 x = 0; x < cw; x++) {
            int col, row;
            // The pick scales over the content size cw x ch, not ow x oh, so in kept-aspect mode
            // the region maps onto the content area only. col and row come back relative to the
            // region start.
            ref::resize_pick(four_n, p.in_width, p.in_height, cw, ch, x, y, col, row);
            // Gives the element index within one image's source: plane sp, row start_y + row and
            // column start_x + col, in width_stride x height_stride planes.
            const size_t e = (size_t(sp) * k.height_stride + p.start_y + row) * k.width_stride + p.start_x + col;
            // In 4N data four images share one buffer: image i is byte lane i % 4 of each word in
            // group i / 4. 1N images follow one another, each channels planes long.
            const u8 *s = four_n ? &src[((i / 4) * k.channels * plane + e) * 4 + i % 4]
                                 : &src[(i * k.channels * plane + e) * e_in];
            ref::resize_convert(s, in_type, &out[base + ((size_t(c) * oh + y) * ow + x) * e_out], out_type);
          }
      }
      // Each image or ROI takes its full ow x oh planes, bands included.
      at += size_t(k.channels) * oh * ow * e_out;
    }
  }
  // Bytes of out that no output touched keep the prefilled pattern, so the comparison also shows
  // that the resize writes nothing else in the window.
  return out;
}

TEST(CvResize, EqualsTheReference) {
  for (const ResizeCase &k : kCases) {
    const bool four_n = k.need_switch == 1;
    const u32 e_in = k.in_type == 1 ? 1 : 4;
    // A 4N source holds whole groups of four images, rounded up; 3 images of 2 channels at 10 x 6
    // take one group, 480 bytes. Type 4 counts 4 bytes an element, since only type 1 is a single
    // byte.
    const size_t src_bytes = size_t(four_n ? (k.image_num + 3) / 4 : k.image_num) * k.channels * k.width_stride *
                             k.height_stride * e_in;
    std::vector<u8> src = bytes_of(src_bytes, k.channels + k.image_num);
    // Float input replaces the bytes with values from -15 to 274 with fractions of .25 or .5, so a
    // conversion to bytes meets negatives, values above 255 and half steps.
    if (k.in_type == 0)
      for (size_t i = 0; i < src_bytes / 4; i++) {
        const float f = float(int(i * 13 % 290) - 15) + (i % 3 ? 0.5f : 0.25f);
        std::memcpy(&src[4 * i], &f, 4);
      }
    // The 4096-byte window must hold every case's whole output. It serves both as the device
    // prefill and as the base that expected() edits.
    const std::vector<u8> old = bytes_of(4096, 3);
    const std::vector<u8> want = expected(k, src, old);
    for (const Sched &sched : all_schedules()) {
      SCOPED_TRACE(std::string(k.what) + ", " + sched_text(sched));
      LayerRunner rig(sched);
      rig.chip().device_memory().store(kIn, src.data(), src.size());
      rig.chip().device_memory().store(kOut, old.data(), old.size());
      // An empty roi_counts stores nothing here.
      rig.chip().dtcm.store(DTCM_SCRATCH_START, k.roi_counts.data(), 4 * k.roi_counts.size());
      rig.chip().dtcm.store(kRecords, k.records.data(), sizeof(img_para_t) * k.records.size());
      // A false result stops this case at once, before the output is loaded.
      ASSERT_TRUE(rig.call([&](cmd_id_node_t *node) {
        nodechip_cv_resize(kIn, kRecords, k.channels, kOut, DTCM_SCRATCH_START, k.in_type, k.out_type,
                           k.width_stride, k.height_stride, k.image_num, k.if_4N_to_1N, k.one_policy, k.need_switch,
                           k.multi_roi, (u8)k.stretch_fit, k.pad[0], k.pad[1], k.pad[2], node);
      }));
      std::vector<u8> got(old.size());
      rig.chip().device_memory().load(kOut, got.data(), got.size());
      size_t bad = 0;
      // Every differing byte is counted, but only the first four are reported, which keeps a
      // wholly wrong output to a short log.
      for (size_t b = 0; b < got.size(); b++)
        if (got[b] != want[b] && bad++ < 4) ADD_FAILURE() << "byte " << b << ": " << int(got[b]) << " want " << int(want[b]);
      EXPECT_EQ(bad, 0u);
    }
  }
}

TEST(CvResize, RefusesWhatItCannotDo) {
  struct Case {
    const char *what;
    u32 image_num, in_type, if_4N_to_1N, one_policy, need_switch, multi_roi, stretch_fit;
    img_para_t record;
    const char *kind, *function, *condition, *info;
  };
  // This is a valid 4 x 4 to 2 x 2 record inside the 8 x 4 strides used below, so each case breaks
  // only what it names.
  const img_para_t ok = {0, 0, 4, 4, 2, 2};
  const Case cases[] = {
      {"33 images", 33, 1, 0, 1, 0, 0, 1, ok, "ASSERT_FS", "nodechip_cv_resize", "image_num <= (32)", "none."},
      {"both plane reversal and the 4N split", 1, 1, 1, 0, 1, 0, 1, ok, "ASSERT_FS", "nodechip_cv_resize",
       "(0 == if_4N_to_1N) || (0 == need_switch)", "none."},
      {"one policy with multi-ROI", 1, 1, 0, 1, 0, 1, 1, ok, "ASSERT_FS", "nodechip_cv_resize",
       "1 != (one_policy_in_diff_images & multi_roi)", "none."},
      {"different policies without stretch_fit", 1, 1, 0, 0, 0, 0, 0, ok, "ASSERT", "nodechip_cv_resize",
       "stretch_fit", "stretch_fit must be set in diff policies mode\r\n"},
      {"multi-ROI of 4N data without the split", 1, 4, 0, 0, 0, 1, 1, ok, "ASSERT_FS", "nodechip_cv_resize", "0",
       "Not support data type\r\n"},
      {"region wider than the row stride", 1, 1, 0, 1, 0, 0, 1, {0, 0, 9, 4, 2, 2}, "ASSERT_FS",
       "nodechip_cv_resize", "width_stride >= img_para[0].in_width", "none."},
      {"empty output", 1, 1, 0, 0, 0, 0, 1, {0, 0, 4, 4, 0, 2}, "ASSERT_FS", "nodechip_cv_resize",
       "p.in_width > 0 && p.in_height > 0 && p.out_width > 0 && p.out_height > 0", "record 0: 4 x 4 to 0 x 2"},
      {"a staged row beyond L2", 32, 0, 0, 1, 0, 0, 1, {0, 0, 8, 4, 30000, 2}, "ASSERT_FS", "resize_rows",
       "(tmp_sram_addr + dst_single_move_size) < L2_SRAM_START_ADDR + EX_INT_TABLE_OFFSET", "data too large\r\n"},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    FirmwareRig rig;
    const u32 one = 1;
    // Stores one ROI count of 1.
    rig.chip().dtcm.store(DTCM_SCRATCH_START, &one, 4);
    rig.chip().dtcm.store(kRecords, &k.record, sizeof k.record);
    FwOutcome o = rig.run_checks([&](cmd_id_node_t *node) {
      // The output type follows input type 4, while channels, the 8 x 4 strides and the band
      // values stay fixed, so only the named case's fault differs.
      nodechip_cv_resize(kIn, kRecords, 1, kOut, DTCM_SCRATCH_START, k.in_type, k.in_type == 4 ? 4 : 1, 8, 4,
                         k.image_num, k.if_4N_to_1N, k.one_policy, k.need_switch, k.multi_roi, (u8)k.stretch_fit, 0, 0,
                         0, node);
    });
    // Matches the stop's kind, the firmware/cv/ path, the function that stopped, its condition
    // text and its message.
    EXPECT_TRUE(stopped_on(o, k.kind, "firmware/cv/", k.function, k.condition, k.info));
  }
}

TEST(CvCopyTo, FillsThenCopies) {
  struct Case {
    const char *what;
    u32 channels, data_type, colour_order, packed, padding;
  };
  const Case cases[] = {
      {"planar bytes, colour order 2 fills channel 0 with the third value", 3, 1, 2, 0, 1},
      {"packed bytes, colour order 1", 3, 1, 1, 1, 1},
      {"planar floats, no fill", 2, 0, 0, 0, 0},
      {"4N words, colour order 0 fills every lane", 1, 4, 0, 0, 1},
  };
  // A 3 x 2 source with row stride 5 goes into a 6 x 4 destination with row stride 7, at column 2,
  // row 1.
  const u32 sw = 3, sh = 2, ss = 5, dw = 6, dh = 4, ds = 7, ox = 2, oy = 1;
  for (const Case &k : cases) {
    // e is 1 only for bytes; floats and 4N words take 4. Packed data is one plane of 3 elements a
    // pixel, while planar data has one plane per channel.
    const u32 e = k.data_type == 1 ? 1 : 4, px = k.packed ? 3 : 1, planes = k.packed ? 1 : k.channels;
    const u32 R = ds * px;  // destination row stride in elements
    const std::vector<u8> src = bytes_of(size_t(planes) * sh * ss * e * px, 4);
    // 16 spare bytes past the destination catch writes beyond it, since the whole buffer is
    // compared.
    const std::vector<u8> old = bytes_of(size_t(planes) * dh * ds * e * px + 16, 8);
    std::vector<u8> want = old;
    const u8 values[3] = {11, 22, 33};
    // Colour order 0 gives every channel values[0], order 1 gives the values in order, and order 2
    // reverses them, so channel 0 gets 33.
    u8 ch[3] = {values[0], values[0], values[0]};
    if (k.colour_order == 1) ch[1] = values[1], ch[2] = values[2];
    if (k.colour_order == 2) ch[0] = values[2], ch[1] = values[1], ch[2] = values[0];
    // Writes one element: a byte, the byte in all four lanes of a 4N word, or its value as a
    // float.
    auto put = [&](size_t at, u8 v) {
      if (k.data_type == 1) want[at] = v;
      else if (k.data_type == 4) std::memset(&want[at], v, 4);
      else { const float f = v; std::memcpy(&want[at], &f, 4); }
    };
    // The fill covers the whole destination before the copy, so the copy's rectangle then
    // overwrites part of it. Packed layouts fill three channels whatever channels says.
    if (k.padding)
      for (u32 c = 0; c < (k.packed ? 3 : k.channels); c++)
        for (u32 y = 0; y < dh; y++)
          for (u32 x = 0; x < dw; x++)
            put(k.packed ? (size_t(y) * R + 3 * x + c) * e : ((size_t(c) * dh + y) * R + x) * e, ch[c]);
    // One source row is sw pixels of px elements. Source rows are ss * px elements apart and
    // destination rows are R apart.
    const size_t row = size_t(sw) * px * e;
    for (u32 p = 0; p < planes; p++)
      for (u32 y = 0; y < sh; y++)
        std::memcpy(&want[((size_t(p) * dh + oy + y) * R + ox * px) * e], &src[(size_t(p) * sh + y) * ss * px * e], row);
    // This is the address of the copy's top-left element; kOut goes separately as the destination
    // base for the fill. For planar bytes it is (1 * 7 + 2) * 1 = 9 bytes in; for packed bytes it
    // is 1 * 21 + 2 * 3 = 27.
    const u64 dst = kOut + (size_t(oy) * R + ox * px) * e;
    for (const Sched &sched : all_schedules()) {
      SCOPED_TRACE(std::string(k.what) + ", " + sched_text(sched));
      LayerRunner rig(sched);
      rig.chip().device_memory().store(kIn, src.data(), src.size());
      rig.chip().device_memory().store(kOut, old.data(), old.size());
      // Row strides count elements of the layout: packed rows hold 3 per pixel.
      ASSERT_TRUE(rig.call([&](cmd_id_node_t *node) {
        nodechip_copy_to(kIn, dst, kOut, k.channels, ss * px, sw, sh, R, dw, dh, k.data_type,
                         k.colour_order, k.packed, k.padding, values[0], values[1], values[2], node);
      }));
      std::vector<u8> got(old.size());
      rig.chip().device_memory().load(kOut, got.data(), got.size());
      // Whole-buffer equality, so a byte changed outside the fill and the copy fails the case as
      // well.
      EXPECT_TRUE(got == want);
    }
  }
}

}  // namespace
}  // namespace zv::test
