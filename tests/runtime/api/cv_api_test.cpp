// The vision APIs end to end: messages through the host driver, results read
// back from device memory and compared with tests/ref, on three deferred seeds
// with the checker on and on the ARM image; wrong sizes and the handlers'
// own limits answer 1009 with nothing issued.
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "api_checks.h"
#include "card.h"
#include "cv/cv_common.h"
#include "cv/cv_convert.h"
#include "cv/cv_sort_test.h"
#include "cv/cv_resize.h"
#include "cv/cv_storage_convert.h"
#include "cv/cv_warp.h"
#include "cv/cv_yuv2rgb.h"
#include "fw_test.h"
#include "ref/cv_color_ref.h"
#include "ref/cv_ref.h"
#include "ref/cv_resize_ref.h"
#include "ref/cv_warp_ref.h"

namespace zv::test {
namespace {

using host::Card;

// The three base addresses sit 4 MiB (0x400000) apart in user device memory, so inputs, outputs
// and tables stay apart while each stays under that size; tests reach further buffers by adding
// offsets such as 0x1000 or 0x10000.
constexpr uint64_t kIn = kUserDdr + 0x100, kOut = kUserDdr + 0x400000, kTable = kUserDdr + 0x800000;

// Deterministic test bytes: byte i is i * 11 + seed * 29 + (i >> 7), kept to 8 bits. For seed 1,
// bytes 0, 1 and 128 are 29, 40 and 158. The (i >> 7) term shifts each block of 128, so the
// sequence does not repeat every 256 bytes. Two seeds less than 256 apart differ by 29 times their
// gap modulo 256 at every byte, never by 0, so a byte left stale cannot match by chance.
std::vector<uint8_t> pattern(size_t n, unsigned seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; i++) v[i] = uint8_t(i * 11 + seed * 29 + (i >> 7));
  return v;
}

// The destination after an operator: `old` with the reference's bytes at its start.
std::vector<uint8_t> over(const std::vector<uint8_t> &old, const std::vector<uint8_t> &want) {
  // The copy keeps every byte past the reference, so those bytes act as a guard: any write beyond
  // the operator's output shows up as a mismatch.
  std::vector<uint8_t> v = old;
  // With an empty reference nothing is copied and the result is `old` itself, so the destination
  // must come back untouched.
  if (!want.empty()) std::memcpy(v.data(), want.data(), want.size());
  return v;
}

TEST(CvApi, ConvertToOneCallAndATableOfImages) {
  // API 500: three channels with their own pairs, bytes to float.
  const zv_api_cv_convert_to_t one = {kIn, 7, 8, 5, 0.5f, 1, 2, -3, -1, 255, 0, 2, 1, 5, kOut};
  // 239 source bytes, from (2 * 3 * 5 - 1) * 8 + 7.
  const std::vector<uint8_t> src = pattern((2 * 3 * 5 - 1) * 8 + 7, 1);
  // The record interleaves one (a, b) pair per channel after the three sizes: (0.5, 1), (2, -3)
  // and (-1, 255). These arrays split them out for the reference.
  const float a[3] = {0.5f, 2, -1}, b[3] = {1, -3, 255};
  std::vector<uint8_t> want;
  // The reference is computed once, outside the card loop, because the source and record are the
  // same on every card.
  ref::cv_convert_to(src, 7, 8, 5, a, b, 0, 2, 1, 5, want);
  // API 502: image 0 a 4N pair separated into bytes, image 1 one float channel scaled.
  const cv_convert_to_row_t rows[2] = {{6, 3, 0.25f, 2, 0.25f, 2, 0.25f, 2, 2, 1, 0, 0},
                                       {5, 4, -2, 0.5f, 0, 0, 0, 0, 0, 1, 4, 4}};
  const std::vector<uint8_t> src0 = pattern(3 * 24, 2);
  // Image 1 holds 20 floats. Sample i is i * 1.5 - 11, which runs from -11 at i = 0 to 17.5 at i =
  // 19, so the scale by -2 gives results of both signs.
  std::vector<uint8_t> src1(4 * 5 * 4);
  for (size_t i = 0; i < src1.size() / 4; i++) {
    const float f = float(i) * 1.5f - 11;
    std::memcpy(&src1[4 * i], &f, 4);
  }
  // The pairs mirror the table rows: row 0 gives all three channels (0.25, 2); row 1 fills only
  // the first pair (-2, 0.5) and leaves the other two zero.
  const float a0[3] = {0.25f, 0.25f, 0.25f}, b0[3] = {2, 2, 2}, a1[3] = {-2, 0, 0}, b1[3] = {0.5f, 0, 0};
  std::vector<uint8_t> want0, want1;
  // The reference takes each row's first field twice (6, 6 for row 0 and 5, 5 for row 1), followed
  // by the row's remaining values.
  ref::cv_convert_to(src0, 6, 6, 3, a0, b0, 2, 1, 0, 0, want0);
  ref::cv_convert_to(src1, 5, 5, 4, a1, b1, 0, 1, 4, 4, want1);
  // Each image's buffers lie 0x10000 or 0x20000 past the bases, clear of the API 500 buffers at
  // kIn and kOut.
  const uint64_t in0 = kIn + 0x10000, in1 = kIn + 0x20000, out0 = kOut + 0x10000, out1 = kOut + 0x20000;
  // Zero-initialising leaves the unused image slots empty; count limits the handler to the first
  // two.
  zv_api_cv_convert_to_inter_t inter = {};
  inter.image[0] = {in0, out0};
  inter.image[1] = {in1, out1};
  inter.table = kTable;
  inter.count = 2;
  // The body runs for each card that for_each_api_card supplies, so every buffer is rewritten
  // before each send rather than carried over from a previous card.
  for_each_api_card([&](host::Card &card) {
    // The guard is 16 bytes longer than the reference output, and its seed differs from the
    // source's.
    const std::vector<uint8_t> old = pattern(want.size() + 16, 9);
    card.write(kIn, src.data(), src.size());
    card.write(kOut, old.data(), old.size());
    send(card, 500, payload_of(one));
    EXPECT_TRUE(card.read(kOut, old.size()) == over(old, want));

    card.write(in0, src0.data(), src0.size());
    card.write(in1, src1.data(), src1.size());
    // The table is the raw bytes of the two rows; the handler finds it through inter.table.
    card.write(kTable, rows, sizeof rows);
    // Each output gets its own 8-byte guard with a different seed, so output 0's check cannot pass
    // on bytes meant for output 1.
    const std::vector<uint8_t> old0 = pattern(want0.size() + 8, 4), old1 = pattern(want1.size() + 8, 5);
    card.write(out0, old0.data(), old0.size());
    card.write(out1, old1.data(), old1.size());
    send(card, 502, payload_of(inter));
    EXPECT_TRUE(card.read(out0, old0.size()) == over(old0, want0));
    EXPECT_TRUE(card.read(out1, old1.size()) == over(old1, want1));
  });
}

TEST(CvApi, WidthAlignSplitAndTranspose) {
  // 506: 2-byte elements from rows of 9 to rows of 6.
  const zv_api_cv_width_align_t align = {kIn, kOut, 2, 3, 4, 5, 3 * 4 * 9 + 2, 4 * 9, 9, 3 * 4 * 6, 4 * 6, 6, 2};
  // Element strides for the 2 x 3 x 4 x 5 shape. The source runs 110, 36 and 9 (rows of 9, with 2
  // extra at the outermost level); the destination runs 72, 24 and 6 (rows of 6).
  const uint32_t shape[4] = {2, 3, 4, 5}, ss[3] = {3 * 4 * 9 + 2, 4 * 9, 9}, ds[3] = {3 * 4 * 6, 4 * 6, 6};
  // The source spans 2 outer blocks of 110 elements at 2 bytes each: 440 bytes.
  const std::vector<uint8_t> align_src = pattern(2 * ss[0] * 2, 6);
  // 512: two images of 4 rows of 3 segments of 5 bytes.
  const zv_api_cv_split_t split = {kIn + 0x10000, kOut + 0x10000, 15, 8, 5, 4, 1};
  // 120 source bytes: 15 * 8, the two fields the record and the reference start with.
  const std::vector<uint8_t> split_src = pattern(15 * 8, 7);
  // 513: 2 x (5 x 7) half-words to 2 x (7 x 5).
  const zv_api_cv_transpose_t transpose = {kIn + 0x20000, kOut + 0x20000, 2, 5, 7, 2};
  const std::vector<uint8_t> tr_src = pattern(2 * 5 * 7 * 2, 8);
  // The expected result of swapping the two inner axes of each outer block, two bytes per element.
  // For example, x = 0, y = 1, z = 2 comes from element (0 * 5 + 1) * 7 + 2 = 9 and goes to
  // element (0 * 7 + 2) * 5 + 1 = 11, that is from bytes 18..19 to 22..23.
  std::vector<uint8_t> tr_want(tr_src.size());
  for (int x = 0; x < 2; x++)
    for (int y = 0; y < 5; y++)
      for (int z = 0; z < 7; z++)
        std::memcpy(&tr_want[2 * ((x * 7 + z) * 5 + y)], &tr_src[2 * ((x * 5 + y) * 7 + z)], 2);
  for_each_api_card([&](host::Card &card) {
    // The destination covers 2 * 72 elements of 2 bytes, plus 8. The reference writes onto a copy
    // of it, so any byte the operator must leave alone keeps its old value in `want`.
    std::vector<uint8_t> old = pattern(2 * ds[0] * 2 + 8, 1), want = old;
    ref::cv_width_align(align_src, shape, ss, ds, 2, want);
    card.write(kIn, align_src.data(), align_src.size());
    card.write(kOut, old.data(), old.size());
    send(card, 506, payload_of(align));
    // The comparison covers the whole prefilled range, so a write into a row's gap or into the
    // trailing 8 bytes fails it.
    EXPECT_TRUE(card.read(kOut, want.size()) == want);

    // The destination is refilled with another seed: 120 split bytes plus an 8-byte guard.
    old = pattern(15 * 8 + 8, 2), want = old;
    ref::cv_split(split_src, 15, 8, 5, 4, 1, want);
    card.write(split.src, split_src.data(), split_src.size());
    card.write(split.dst, old.data(), old.size());
    send(card, 512, payload_of(split));
    EXPECT_TRUE(card.read(split.dst, want.size()) == want);

    // The transpose's destination is not prefilled, and only its 140 output bytes are read back.
    card.write(transpose.src, tr_src.data(), tr_src.size());
    send(card, 513, payload_of(transpose));
    EXPECT_TRUE(card.read(transpose.dst, tr_want.size()) == tr_want);
  });
}

// API 114: NV12 to 1N bytes for two images, then 4:2:2 planar to one 4N
// group of three, always with BT.601 limited range.
TEST(CvApi, Yuv2RgbWithTheLimitedRangeMatrix) {
  struct Case {
    uint32_t format, n, h, w, mode, output_format;
  };
  // NV12 with two 6 x 8 images, then 4:2:2 planar with three 4 x 10 images; the last two fields go
  // to the record's output_mode and output_format.
  const Case cases[] = {{CV_NV12, 2, 6, 8, 1, 8}, {CV_YUV422_PLANAR, 3, 4, 10, 2, 0}};
  for_each_api_card([&](host::Card &card) {
    for (const Case &k : cases) {
      // The record is rebuilt for each case, so no address or size carries over from the previous
      // one.
      zv_api_cv_yuv2rgb_t rec = {};
      std::vector<ref::YuvImage> images(k.n);
      for (uint32_t i = 0; i < k.n; i++) {
        // The Y plane has h * w bytes, and the reference sizes the chroma planes for the format.
        // Seeds i, i + 5 and i + 9 give each plane and each image its own bytes.
        images[i].y = pattern(size_t(k.h) * k.w, i);
        images[i].u = pattern(ref::yuv_chroma_bytes(k.format, k.h, k.w), i + 5);
        images[i].v = pattern(ref::yuv_chroma_bytes(k.format, k.h, k.w), i + 9);
        // Plane p of image i sits at kIn + (3 * i + p) * 0x1000, in the order Y, U, V; for
        // example, image 1's V plane is at kIn + 0x5000.
        for (uint32_t p = 0; p < 3; p++) rec.input[3 * i + p] = kIn + (3 * i + p) * 0x1000;
        rec.output[i] = kOut + i * 0x10000;
        card.write(rec.input[3 * i], images[i].y.data(), images[i].y.size());
        card.write(rec.input[3 * i + 1], images[i].u.data(), images[i].u.size());
        card.write(rec.input[3 * i + 2], images[i].v.data(), images[i].v.size());
      }
      // Byte samples. With src_type 0 the handler refuses the record with src_mode ==
      // DATA_TYPE_EXT_1N_BYTE, as the refused cases below show.
      rec.src_type = 1;
      rec.image_format = k.format;
      rec.input_n = k.n;
      rec.input_h = k.h;
      rec.input_w = k.w;
      rec.output_mode = k.mode;
      rec.output_format = k.output_format;
      std::vector<std::vector<uint8_t>> want;
      // The reference returns one vector per output, and its count decides how many outputs are
      // prefilled and checked.
      ref::yuv2rgb(images, k.format, k.h, k.w, k.mode, k.output_format, 1, want);
      // One guard pattern, sized from the first output plus 8 bytes, is written to every output.
      const std::vector<uint8_t> old = pattern(want[0].size() + 8, 3);
      for (size_t i = 0; i < want.size(); i++) card.write(rec.output[i], old.data(), old.size());
      send(card, 114, payload_of(rec));
      for (size_t i = 0; i < want.size(); i++)
        EXPECT_TRUE(card.read(rec.output[i], old.size()) == over(old, want[i])) << "image " << i;
    }
    // No images: nothing to do, and nothing issued.
    zv_api_cv_yuv2rgb_t none = {};
    // The 2 x 2 size passes the even-size check; the refused case with 481 rows shows that check
    // rejects a record even when it has no images.
    none.input_h = 2;
    none.input_w = 2;
    none.src_type = 1;
    // Commands on the gdma and bd engines are counted before and after; an unchanged total means
    // the empty record issued nothing.
    const size_t before = card.chip().engines.gdma.commands().size() + card.chip().engines.bd.commands().size();
    send(card, 114, payload_of(none));
    EXPECT_EQ(card.chip().engines.gdma.commands().size() + card.chip().engines.bd.commands().size(), before);
  });
}

// API 505: planar RGB to NV12 for two images, then a layout change of bytes
// and a 1N-to-4N change, each image's addresses from the record's tables.
TEST(CvApi, StorageConvertByOperation) {
  const uint32_t h = 4, w = 6, hw = h * w;
  zv_api_cv_storage_convert_t rec = {};
  // All four slots are filled, but count limits the handler to two images. Y outputs, U planes and
  // V planes sit 0x1000 apart in three separate regions.
  for (uint32_t i = 0; i < 4; i++) {
    rec.input[i] = kIn + i * 0x1000;
    rec.output[i] = kOut + i * 0x1000;
    rec.U[i] = kOut + 0x10000 + i * 0x1000;
    rec.V[i] = kOut + 0x20000 + i * 0x1000;
  }
  rec.count = 2;
  rec.h = h;
  rec.w = w;
  std::vector<std::vector<uint8_t>> src(2);
  // Each image is 3 * 24 = 72 bytes of planar RGB.
  for (uint32_t i = 0; i < 2; i++) src[i] = pattern(3 * hw, i + 1);
  for_each_api_card([&](host::Card &card) {
    for (uint32_t i = 0; i < 2; i++) card.write(rec.input[i], src[i].data(), src[i].size());
    // Each operation sends a copy of the shared record with only the operation's own fields
    // changed.
    zv_api_cv_storage_convert_t yuv = rec;
    yuv.op = 2;
    yuv.output_format = CV_NV12;
    yuv.colour_code = 3;
    send(card, 505, payload_of(yuv));
    for (uint32_t i = 0; i < 2; i++) {
      const ref::YuvImage want = ref::rgb_to_yuv(src[i], CV_NV12, h, w, 3);
      // Only the Y plane and the U address are read back for NV12.
      EXPECT_TRUE(card.read(rec.output[i], hw) == want.y) << "image " << i;
      EXPECT_TRUE(card.read(rec.U[i], want.u.size()) == want.u) << "image " << i;
    }
    // Op 0 rewrites the same outputs, as byte samples, changing planar RGB into packed BGR.
    zv_api_cv_storage_convert_t layout = rec;
    layout.op = 0;
    layout.input_format = CV_RGB_PLANAR;
    layout.output_format = CV_BGR_PACKED;
    layout.src_type = layout.dst_type = 1;
    send(card, 505, payload_of(layout));
    for (uint32_t i = 0; i < 2; i++)
      EXPECT_TRUE(card.read(rec.output[i], 3 * hw) == ref::rgb_relayout(src[i], CV_RGB_PLANAR, CV_BGR_PACKED, h, w, 1));
    // Op 1 changes bytes (type 1) into type 2, and both images land in output 0.
    zv_api_cv_storage_convert_t type = rec;
    type.op = 1;
    type.src_type = 1;
    type.dst_type = 2;
    // 288 bytes are prefilled: four bytes for each of the 72 sample positions.
    const std::vector<uint8_t> old = pattern(4 * 3 * hw, 7);
    card.write(rec.output[0], old.data(), old.size());
    send(card, 505, payload_of(type));
    std::vector<uint8_t> want = old;
    for (uint32_t i = 0; i < 2; i++)
      for (uint32_t p = 0; p < 3 * hw; p++) want[4 * p + i] = src[i][p];
    EXPECT_TRUE(card.read(rec.output[0], old.size()) == want);
  });
}

// API 505 op 2 where the layout pairs no columns (4:4:4) or pairs them within
// rows only (4:2:2): odd widths and odd heights; every plane has a guard
// behind it.
TEST(CvApi, RgbToYuvWithoutPairsOfTheOddSide) {
  struct Case {
    const char *what;
    uint32_t format, h, w;
  };
  // Odd widths for 4:4:4, odd heights for 4:2:2 planar, NV16 and NV61, and a single row; these are
  // sizes the 4:2:0 layout would refuse.
  const Case cases[] = {
      {"4:4:4, 2 x 3", CV_YUV444_PLANAR, 2, 3},
      {"4:4:4, 5 x 7", CV_YUV444_PLANAR, 5, 7},
      {"4:2:2 planar, 3 rows", CV_YUV422_PLANAR, 3, 4},
      {"NV16, 1 row", CV_NV16, 1, 6},
      {"NV61, 131 rows", CV_NV61, 131, 2},
  };
  for_each_api_card([&](host::Card &card) {
    for (const Case &k : cases) {
      SCOPED_TRACE(k.what);
      // With h = 131 and w = 2 (NV61), hw is 262, so each guard buffer is 278 bytes.
      const size_t hw = size_t(k.h) * k.w;
      // The record is rebuilt for each case so that no address or size carries over.
      zv_api_cv_storage_convert_t rec = {};
      rec.input[0] = kIn;
      rec.output[0] = kOut;
      rec.U[0] = kOut + 0x10000;
      rec.V[0] = kOut + 0x20000;
      rec.count = 1;
      rec.h = k.h;
      rec.w = k.w;
      rec.op = 2;
      rec.output_format = k.format;
      rec.colour_code = 2;
      // The source is seeded with the width, so cases of different widths get different bytes.
      const std::vector<uint8_t> src = pattern(3 * hw, k.w), old = pattern(hw + 16, 3);
      const ref::YuvImage want = ref::rgb_to_yuv(src, k.format, k.h, k.w, 2);
      card.write(kIn, src.data(), src.size());
      // The same guard goes behind all three planes. Each plane is at most hw bytes, so at least
      // 16 guard bytes follow it.
      for (uint64_t at : {rec.output[0], rec.U[0], rec.V[0]}) card.write(at, old.data(), old.size());
      send(card, 505, payload_of(rec));
      // Each plane is compared over the full guard length. If the reference gives an empty plane,
      // over() returns the guard unchanged, so that address must not be written.
      EXPECT_TRUE(card.read(rec.output[0], old.size()) == over(old, want.y));
      EXPECT_TRUE(card.read(rec.U[0], old.size()) == over(old, want.u));
      EXPECT_TRUE(card.read(rec.V[0], old.size()) == over(old, want.v));
    }
  });
}

// The records of the warp APIs with g's geometry: API 112's (sources, table,
// counts and mode left to the caller) and API 510's.
zv_api_cv_warp_t warp_record(const ref::WarpGeometry &g) {
  // Zero-initialising leaves the sources, table address, output counts, strides, input count and
  // mode at zero until the caller sets them. The per-source strides are not set here.
  zv_api_cv_warp_t rec = {};
  rec.store_mode = 1;
  rec.channels = g.channels;
  rec.src_h = g.src_h;
  rec.src_w = g.src_w;
  rec.roi_h = g.roi_h;
  rec.roi_w = g.roi_w;
  rec.dst_h = g.dst_h;
  rec.dst_w = g.dst_w;
  rec.roi_x = g.roi_x;
  rec.roi_y = g.roi_y;
  return rec;
}

// The matrix is copied as sizeof bil.matrix bytes from m, so m must hold at least that many bytes.
zv_api_cv_warp_bilinear_t bilinear_record(const ref::WarpGeometry &g, uint64_t src, uint64_t dst, const float *m) {
  zv_api_cv_warp_bilinear_t bil = {};
  bil.src = src;
  bil.dst = dst;
  std::memcpy(bil.matrix, m, sizeof bil.matrix);
  bil.channels = g.channels;
  bil.src_h = g.src_h;
  bil.src_w = g.src_w;
  bil.roi_h = g.roi_h;
  bil.roi_w = g.roi_w;
  bil.dst_h = g.dst_h;
  bil.dst_w = g.dst_w;
  bil.roi_x = g.roi_x;
  bil.roi_y = g.roi_y;
  // API 510 takes a single source stride, where API 112 takes one per input in src_strides.
  bil.src_stride = g.src_stride;
  return bil;
}

// API 112: two sources, three outputs (one perspective each) from a table in
// device memory; API 510: one bilinear warp with the matrix in the record.
TEST(CvApi, WarpsFromATableAndFromTheRecord) {
  const ref::WarpGeometry g = {1, 2, 9, 11, 5, 6, 8, 10, 2, 1, 12};
  // The source spans src_stride bytes per row for each channel's rows; the destination is packed
  // at dst_w per row.
  const size_t src_bytes = size_t(g.channels) * g.src_h * g.src_stride, dst_bytes = size_t(g.channels) * g.dst_h * g.dst_w;
  const std::vector<uint8_t> src0 = pattern(src_bytes, 1), src1 = pattern(src_bytes, 2), old = pattern(dst_bytes, 3);
  // Three row-major 3 x 3 matrices: the identity, a general perspective, and one with a negative
  // first coefficient and offsets in the third column.
  const float m[3][9] = {{1, 0, 0, 0, 1, 0, 0, 0, 1},
                         {0.9f, 0.1f, 1, -0.1f, 1.2f, 0.5f, 0.01f, 0.002f, 1},
                         {-1, 0, 10, 0, 1, 0.5f, 0, 0, 1}};
  zv_api_cv_warp_t rec = warp_record(g);
  rec.input[0] = kIn;
  rec.input[1] = kIn + 0x1000;
  rec.table_address = kTable;
  // Source 0 feeds one output and source 1 feeds two. The three table entries are taken in that
  // order, so m[0] applies to src0 and m[1] and m[2] to src1, matching the reference loop.
  rec.output_counts[0] = 1;
  rec.output_counts[1] = 2;
  rec.src_strides[0] = rec.src_strides[1] = g.src_stride;
  rec.input_count = 2;
  rec.mode = CV_WARP_PERSPECTIVE_NEAREST;
  // Table layout: three 8-byte output addresses at bytes 0, 8 and 16, then the three 9-float
  // matrices (108 bytes) from byte 24, for 132 bytes in all.
  std::vector<uint8_t> table(3 * 8 + sizeof m);
  for (uint64_t k = 0; k < 3; k++) {
    const uint64_t out = kOut + k * 0x1000;
    std::memcpy(&table[8 * k], &out, 8);
  }
  std::memcpy(&table[24], m, sizeof m);
  std::vector<std::vector<uint8_t>> want(3, old);
  // The fourth argument is true here for perspective, and false for the affine bilinear reference
  // below.
  for (int k = 0; k < 3; k++) ref::warp_nearest(k ? src1 : src0, g, m[k], true, want[k]);
  const float bm[6] = {0.8f, 0.05f, 1.2f, -0.1f, 0.9f, 1.7f};
  // The bilinear output sits at kOut + 0x10000, clear of the three table outputs at kOut, kOut +
  // 0x1000 and kOut + 0x2000.
  const zv_api_cv_warp_bilinear_t bil = bilinear_record(g, kIn, kOut + 0x10000, bm);
  std::vector<uint8_t> want_bil = old;
  ref::warp_bilinear(src0, g, bm, false, want_bil);
  for_each_api_card([&](host::Card &card) {
    card.write(kIn, src0.data(), src0.size());
    card.write(kIn + 0x1000, src1.data(), src1.size());
    card.write(kTable, table.data(), table.size());
    for (uint64_t k = 0; k < 3; k++) card.write(kOut + k * 0x1000, old.data(), old.size());
    card.write(bil.dst, old.data(), old.size());
    send(card, 112, payload_of(rec));
    for (uint64_t k = 0; k < 3; k++) EXPECT_TRUE(card.read(kOut + k * 0x1000, old.size()) == want[k]) << "output " << k;
    send(card, 510, payload_of(bil));
    EXPECT_TRUE(card.read(bil.dst, old.size()) == want_bil);
  });
}

// A warp message of one source and one output: API 510 (the matrix in the
// record, affine bilinear) or API 112 (the matrix in the table, any mode).
struct OneWarp {
  // id selects API 510 or 112, and mode is read only on the 112 path. m holds 6 coefficients for
  // affine and 9 for perspective; the unused tail is zero.
  uint32_t id, mode;
  float m[9];
};

std::vector<uint32_t> one_warp_payload(const OneWarp &k, const ref::WarpGeometry &g, uint64_t src, uint64_t dst,
                                       uint64_t table) {
  // API 510 carries its matrix in the record, so mode and table are ignored on that path.
  if (k.id == 510) return payload_of(bilinear_record(g, src, dst, k.m));
  zv_api_cv_warp_t rec = warp_record(g);
  rec.input[0] = src;
  rec.table_address = table;
  rec.output_counts[0] = 1;
  rec.src_strides[0] = g.src_stride;
  rec.input_count = 1;
  rec.mode = k.mode;
  return payload_of(rec);
}

// The table of API 112 for one output at dst.
std::vector<uint8_t> one_warp_table(const OneWarp &k, uint64_t dst) {
  // Table layout: the 8-byte output address, then 36 matrix bytes for the two perspective modes or
  // 24 bytes for the others, so 44 or 32 bytes in all.
  const bool perspective = k.mode == CV_WARP_PERSPECTIVE_NEAREST || k.mode == CV_WARP_PERSPECTIVE_BILINEAR;
  std::vector<uint8_t> table(8 + (perspective ? 36 : 24));
  std::memcpy(table.data(), &dst, 8);
  std::memcpy(table.data() + 8, k.m, table.size() - 8);
  return table;
}

// Bilinear warps whose positions lie far outside the 8 x 8 source read its
// border pixels, as the positions clamped into it; the image around the
// rectangle and a guard behind it are kept.
TEST(CvApi, BilinearWarpsFarOutsideTheSource) {
  const ref::WarpGeometry g = {1, 2, 8, 8, 4, 6, 7, 9, 2, 1, 8};
  struct Case {
    const char *what;
    OneWarp warp;
  };
  // Matrices whose third-column offsets lie millions of pixels away from the 8 x 8 source.
  const Case cases[] = {
      {"510: 1e7 rows above", {510, 2, {1, 0, 0, 0, 1, -1e7f}}},
      {"510: far left, rows inside", {510, 2, {1, 0, -3e6f, 0, 0.7f, 0.6f}}},
      {"510: below, past the floor's range", {510, 2, {0.9f, 0.1f, 0.3f, 0, 1, 5e6f}}},
      {"112 affine: far right and above", {112, CV_WARP_AFFINE_BILINEAR, {1, 0, 2e7f, 0.5f, 1, -5e6f}}},
      {"112 perspective: 1e7 rows above", {112, CV_WARP_PERSPECTIVE_BILINEAR, {1, 0, 0, 0, 1, -1e7f, 0, 0, 1}}},
  };
  const size_t dst_bytes = size_t(g.channels) * g.dst_h * g.dst_w;
  // The output is prefilled with 16 bytes past the destination image, as a guard.
  const std::vector<uint8_t> src = pattern(size_t(g.channels) * g.src_h * g.src_stride, 4), old = pattern(dst_bytes + 16, 5);
  for_each_api_card([&](host::Card &card) {
    // The source is written once per card; each case rewrites only the table and the output.
    card.write(kIn, src.data(), src.size());
    for (const Case &k : cases) {
      SCOPED_TRACE(k.what);
      // All cases are bilinear, so only the bilinear perspective mode selects the perspective
      // reference.
      const bool perspective = k.warp.mode == CV_WARP_PERSPECTIVE_BILINEAR;
      std::vector<uint8_t> want = old;
      ref::warp_bilinear(src, g, k.warp.m, perspective, want);
      // The table is written for API 510 cases too; their record carries no table address.
      const std::vector<uint8_t> table = one_warp_table(k.warp, kOut);
      card.write(kTable, table.data(), table.size());
      // The output is reset before each case, so a previous case's result cannot satisfy this one.
      card.write(kOut, old.data(), old.size());
      send(card, k.warp.id, one_warp_payload(k.warp, g, kIn, kOut, kTable));
      EXPECT_TRUE(card.read(kOut, old.size()) == want);
    }
  });
}

// A matrix with a coefficient that is not finite is refused before any
// command (API 112 reads its table where it lies, in the core's window),
// natively and on the ARM image alike.
TEST(CvApi, WarpsRefuseNonFiniteCoefficients) {
  const ref::WarpGeometry g = {1, 1, 8, 8, 4, 4, 8, 8, 0, 0, 8};
  const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char *what;
    OneWarp warp;
    const char *info;
  };
  // Each matrix has one non-finite coefficient, and the expected message names its position: in
  // the first case -inf is element 3, hence "m3".
  const Case cases[] = {
      {"510 with -inf", {510, 2, {1, 0, 0, -inf, 1, 0}}, "ASSERT info: API 510: matrix of output 0: m3 is not finite"},
      {"510 with NaN", {510, 2, {nan, 0, 0, 0, 1, 0}}, "ASSERT info: API 510: matrix of output 0: m0 is not finite"},
      {"112 affine nearest with +inf", {112, CV_WARP_AFFINE_NEAREST, {1, 0, inf, 0, 1, 0}},
       "ASSERT info: API 112: matrix of output 0: m2 is not finite"},
      {"112 perspective nearest with NaN", {112, CV_WARP_PERSPECTIVE_NEAREST, {1, 0, 0, 0, 1, 0, 0, nan, 1}},
       "ASSERT info: API 112: matrix of output 0: m7 is not finite"},
      {"112 affine bilinear with -inf", {112, CV_WARP_AFFINE_BILINEAR, {1, 0, 0, 0, -inf, 0}},
       "ASSERT info: API 112: matrix of output 0: m4 is not finite"},
  };
  for_each_api_card([&](host::Card &card) {
    for (const Case &k : cases) {
      SCOPED_TRACE(k.what);
      const std::vector<uint8_t> table = one_warp_table(k.warp, kOut), old = pattern(64 + 16, 6);
      card.write(kTable, table.data(), table.size());
      card.write(kOut, old.data(), old.size());
      // The console length and both engines' command counts are taken first. The search starts at
      // the old console length, so only this call's text can match.
      const size_t console = card.console().size(), gdma = card.chip().engines.gdma.commands().size(),
                   bd = card.chip().engines.bd.commands().size();
      // The final argument is the answer the test expects: 1009.
      send(card, k.warp.id, one_warp_payload(k.warp, g, kIn, kOut, kTable), 1009);
      EXPECT_NE(card.console().find(k.info, console), std::string::npos) << card.console().substr(console);
      EXPECT_EQ(card.chip().engines.gdma.commands().size(), gdma);
      EXPECT_EQ(card.chip().engines.bd.commands().size(), bd);
      // The output must keep its old bytes, as well as the engines issuing no commands.
      EXPECT_TRUE(card.read(kOut, old.size()) == old);
    }
  });
}

// API 113: multi-ROI resize of two byte images (two and one regions), the
// counts and records copied from device memory; API 507: copy-to into a
// larger planar image filled with colour order 2 first.
TEST(CvApi, ResizeRegionsAndCopyTo) {
  const uint32_t ws = 9, hs = 7;
  const std::vector<uint8_t> src = pattern(2 * ws * hs, 5);
  // Records are taken in order per image: records 0 and 1 belong to image 0 and record 2 to image
  // 1.
  const uint32_t counts[2] = {2, 1};
  // Fields in order: start_x, start_y, in_width, in_height, out_width, out_height; the refusal
  // message below prints them back in that order.
  const img_para_t rows[3] = {{0, 0, 9, 7, 4, 3}, {2, 1, 5, 4, 6, 5}, {1, 2, 8, 5, 3, 3}};
  std::vector<uint8_t> want;
  for (int r = 0; r < 3; r++) {
    const img_para_t &p = rows[r];
    const int image = r < 2 ? 0 : 1;
    for (int y = 0; y < p.out_height; y++)
      for (int x = 0; x < p.out_width; x++) {
        int col, row;
        ref::resize_pick(false, p.in_width, p.in_height, p.out_width, p.out_height, x, y, col, row);
        // The source index is image * 63 + (start_y + row) * 9 + start_x + col, with col and row
        // being the picked position inside the region.
        want.push_back(src[image * ws * hs + (p.start_y + row) * ws + p.start_x + col]);
      }
  }
  zv_api_cv_resize_t rec = {};
  rec.input = kIn;
  rec.img_para = kTable;
  rec.channels = 1;
  rec.output = kOut;
  rec.input_data_type = rec.output_data_type = 1;
  rec.width_stride = ws;
  rec.height_stride = hs;
  rec.roi_counts = kTable + 0x100;
  rec.image_num = 2;
  rec.multi_roi = 1;
  // The strides equal the images' own 9 x 7 size, so the two images follow each other with no gap.
  rec.stretch_fit = 1;
  // copy-to: 2 planes of 3 x 2 into 5 x 4 at (1, 1), fill values 7, 8, 9.
  const std::vector<uint8_t> small = pattern(2 * 3 * 2, 6);
  zv_api_cv_copy_to_t copy = {};
  copy.src = kIn + 0x1000;
  copy.fill_base = kOut + 0x1000;
  // One destination row (stride 5) plus one column places the copy at (1, 1) inside the filled
  // image.
  copy.dst = copy.fill_base + 5 + 1;
  copy.channels = 2;
  copy.src_stride = 3;
  copy.src_width = 3;
  copy.src_height = 2;
  copy.dst_stride = 5;
  copy.dst_width = 5;
  copy.dst_height = 4;
  copy.data_type = 1;
  copy.colour_order = 2;
  copy.value0 = 7;
  copy.value1 = 8;
  copy.value2 = 9;
  copy.padding = 1;
  // Expected fill under colour order 2: plane 0 takes value2 (9) and plane 1 takes value1 (8);
  // then the 3 x 2 planes are placed at (1, 1).
  std::vector<uint8_t> want_copy(2 * 5 * 4);
  for (int c = 0; c < 2; c++)
    for (int i = 0; i < 20; i++) want_copy[c * 20 + i] = c == 0 ? 9 : 8;
  for (int c = 0; c < 2; c++)
    for (int y = 0; y < 2; y++)
      for (int x = 0; x < 3; x++) want_copy[c * 20 + (1 + y) * 5 + 1 + x] = small[c * 6 + y * 3 + x];
  for_each_api_card([&](host::Card &card) {
    card.write(kIn, src.data(), src.size());
    card.write(kTable, rows, sizeof rows);
    card.write(kTable + 0x100, counts, sizeof counts);
    send(card, 113, payload_of(rec));
    EXPECT_TRUE(card.read(kOut, want.size()) == want);
    card.write(copy.src, small.data(), small.size());
    send(card, 507, payload_of(copy));
    // All 40 bytes from fill_base are read back, so both the fill around the copy and the copy
    // itself are checked.
    EXPECT_TRUE(card.read(copy.fill_base, want_copy.size()) == want_copy);
    // ROI rows beyond the DTCM window are refused before they are copied.
    const uint32_t many[2] = {20000, 1};
    card.write(kTable + 0x100, many, sizeof many);
    const size_t console = card.console().size();
    send(card, 113, payload_of(rec), 1009);
    EXPECT_NE(card.console().find("roi_counts sum to 20001 ROI records of 24 bytes, must fit the 393208 bytes", console),
              std::string::npos)
        << card.console().substr(console);
    // A region one column past its image's rows is refused (its record read
    // where it lies, before anything is issued).
    card.write(kTable + 0x100, counts, sizeof counts);
    // Record 1 moved to start_x 5, with 5 columns, reaches column 10 of a 9-wide image: one past
    // its rows.
    img_para_t wide[3] = {rows[0], rows[1], rows[2]};
    wide[1].start_x = 5;
    card.write(kTable, wide, sizeof wide);
    const size_t at = card.console().size();
    send(card, 113, payload_of(rec), 1009);
    EXPECT_NE(card.console().find("record 1: 5 x 4 from (5, 1)", at), std::string::npos) << card.console().substr(at);
  });
}

// API 113 resizing one row of 2^31 - 1 bytes to one column: the column step
// (2^31) is past what an int holds; the one column is the row's first byte.
TEST(CvApi, ResizeOfARowOfTwoGigabytesToOneColumn) {
  // The row's address is 8 MiB past the table. Only its first 4 bytes are written, and only byte 0
  // should be read.
  const uint64_t in = kTable + 0x800000;
  for_each_api_card([&](host::Card &card) {
    // One region from (0, 0), 0x7fffffff wide and 1 tall, to a 1 x 1 output.
    const img_para_t record = {0, 0, 0x7fffffff, 1, 1, 1};
    const uint32_t count = 1;
    card.write(kTable, &record, sizeof record);
    card.write(kTable + 0x100, &count, 4);
    put<uint8_t>(card, in, {0x5c, 0x11, 0x22, 0x33});
    // The 0xa5 bytes act as a guard: only the first may change.
    put<uint8_t>(card, kOut, {0xa5, 0xa5, 0xa5, 0xa5});
    zv_api_cv_resize_t rec = {};
    rec.input = in, rec.img_para = kTable, rec.channels = 1, rec.output = kOut;
    rec.input_data_type = rec.output_data_type = 1;
    rec.width_stride = 0x7fffffff, rec.height_stride = 1;
    // One image under the one-policy path, with its single count read from device memory.
    rec.roi_counts = kTable + 0x100, rec.image_num = 1, rec.one_policy_in_diff_images = 1, rec.stretch_fit = 1;
    send(card, 113, payload_of(rec));
    EXPECT_EQ(get<uint8_t>(card, kOut, 4), (std::vector<uint8_t>{0x5c, 0xa5, 0xa5, 0xa5}));
  });
}

// API 113 with a source width per output column past 128 bytes, in the
// one-policy, different-policy and multi-ROI paths, floats and bytes; the
// outputs follow one another, with a guard behind the last.
TEST(CvApi, ResizeColumnStepsPastTheStridedMove) {
  struct Case {
    const char *what;
    uint32_t type, width_stride, height_stride, image_num, one_policy, multi_roi;
    std::vector<uint32_t> counts;
    std::vector<img_para_t> records;
  };
  // Source width per output column, in bytes: 249 / 2 floats is about 498 bytes, 249 floats is 996
  // bytes, 258 / 2 bytes is 129, and 260 / 2 bytes is 130.
  const Case cases[] = {
      {"one policy, floats: 249 columns to 2", 0, 250, 3, 2, 1, 0, {1, 1}, {{1, 0, 249, 3, 2, 2}, {0, 0, 1, 1, 1, 1}}},
      {"different policies, floats: 249 to 1 and 100 to 4 columns", 0, 250, 3, 2, 0, 0, {1, 1},
       {{0, 0, 249, 3, 1, 2}, {0, 1, 100, 2, 4, 2}}},
      {"multi-ROI, bytes: 129:1, then 260 to 2 columns", 1, 300, 4, 2, 0, 1, {1, 1},
       {{0, 0, 258, 4, 2, 2}, {1, 1, 260, 3, 2, 1}}},
  };
  for_each_api_card([&](host::Card &card) {
    for (const Case &k : cases) {
      SCOPED_TRACE(k.what);
      // Element size: 1 for bytes (type 1), 4 for floats (type 0).
      const uint32_t e = k.type == 1 ? 1 : 4;
      // Elements per image; for the first case, 250 * 3 = 750, or 3000 bytes of floats.
      const size_t plane = size_t(k.width_stride) * k.height_stride;
      const std::vector<uint8_t> src = pattern(k.image_num * plane * e, 7);
      std::vector<uint8_t> want;
      uint32_t record = 0;
      for (uint32_t i = 0; i < k.image_num; i++)
        for (uint32_t r = 0; r < k.counts[i]; r++, record++) {
          // The record index advances across all images, but the one-policy path reuses record 0
          // for each image.
          const img_para_t &p = k.records[k.one_policy ? 0 : record];
          for (int y = 0; y < p.out_height; y++)
            for (int x = 0; x < p.out_width; x++) {
              int col, row;
              ref::resize_pick(false, p.in_width, p.in_height, p.out_width, p.out_height, x, y, col, row);
              // The offset is counted in elements, then multiplied by the element size.
              const uint8_t *s = &src[(i * plane + size_t(p.start_y + row) * k.width_stride + p.start_x + col) * e];
              want.insert(want.end(), s, s + e);
            }
        }
      // The outputs follow each other in order, with 16 guard bytes after the last.
      const std::vector<uint8_t> old = pattern(want.size() + 16, 8);
      zv_api_cv_resize_t rec = {};
      rec.input = kIn;
      rec.img_para = kTable;
      rec.channels = 1;
      rec.output = kOut;
      rec.input_data_type = rec.output_data_type = k.type;
      rec.width_stride = k.width_stride;
      rec.height_stride = k.height_stride;
      rec.roi_counts = kTable + 0x100;
      rec.image_num = k.image_num;
      rec.one_policy_in_diff_images = k.one_policy;
      rec.multi_roi = k.multi_roi;
      rec.stretch_fit = 1;
      card.write(kIn, src.data(), src.size());
      card.write(kTable, k.records.data(), sizeof(img_para_t) * k.records.size());
      card.write(kTable + 0x100, k.counts.data(), 4 * k.counts.size());
      card.write(kOut, old.data(), old.size());
      send(card, 113, payload_of(rec));
      EXPECT_TRUE(card.read(kOut, old.size()) == over(old, want));
    }
  });
}

// The sort check in the DTCM window and in device memory at 0x300000000 and
// 0x400000000; the outputs' len words are followed by guard bytes.
TEST(CvApi, SortCheckInEveryMemory) {
  struct Case {
    const char *what;
    uint32_t space, order;
    std::vector<float> keys;
    std::vector<uint32_t> index;
    uint32_t out_len;
  };
  std::vector<float> keys50(50);
  std::vector<uint32_t> index50(50);
  // Keys are (i * 31) % 17, so they repeat; for example, i = 1 and i = 18 both give 14. Index i is
  // 7 * i, so the output shows which of the equal keys came first.
  for (uint32_t i = 0; i < 50; i++) keys50[i] = float((i * 31) % 17), index50[i] = 7 * i;
  // Order 0 is the ascending case. Cases with out_len 7 of 50 keys check only the first 7 results.
  const Case cases[] = {
      {"DTCM window, first 7 of 50", CV_SORT_SPACE_DTCM, 1, keys50, index50, 7},
      {"L2 SRAM, 3 keys", CV_SORT_SPACE_L2, 1, {3, 1, 2}, {0, 1, 2}, 3},
      {"space 3, 3 keys", CV_SORT_SPACE_DDR3, 1, {3, 1, 2}, {0, 1, 2}, 3},
      {"space 4, 3 keys", CV_SORT_SPACE_DDR4, 1, {3, 1, 2}, {0, 1, 2}, 3},
      {"space 3, ascending, first 7 of 50", CV_SORT_SPACE_DDR3, 0, keys50, index50, 7},
      {"space 4, first 7 of 50", CV_SORT_SPACE_DDR4, 1, keys50, index50, 7},
  };
  for_each_api_card([&](host::Card &card) {
    for (const Case &k : cases) {
      SCOPED_TRACE(k.what);
      const uint32_t len = uint32_t(k.keys.size());
      std::vector<float> want_keys;
      std::vector<uint32_t> want_index;
      ref::cv_sort(k.keys, k.index, k.order == 1, k.out_len, want_keys, want_index);
      // Keys and indices sit 0x1000 apart in the input region, and both outputs 0x1000 apart in
      // the output region; 50 four-byte values fit easily.
      const zv_api_cv_sort_test_t rec = {kIn, kIn + 0x1000, kOut, kOut + 0x1000, k.order, k.space, len, k.out_len};
      // The guard is seeded by the space, so it differs from case to case.
      const std::vector<uint8_t> guard = pattern(16, k.space);
      card.write(rec.key_array, k.keys.data(), 4 * len);
      card.write(rec.index_array, k.index.data(), 4 * len);
      // The guards start len words past each output, so the words between out_len and len are not
      // checked.
      card.write(rec.keys_out + 4 * len, guard.data(), guard.size());
      card.write(rec.indices_out + 4 * len, guard.data(), guard.size());
      send(card, 503, payload_of(rec));
      EXPECT_EQ(values_of<float>(card.read(rec.keys_out, 4 * k.out_len)), want_keys);
      EXPECT_EQ(values_of<uint32_t>(card.read(rec.indices_out, 4 * k.out_len)), want_index);
      EXPECT_TRUE(card.read(rec.keys_out + 4 * len, guard.size()) == guard);
      EXPECT_TRUE(card.read(rec.indices_out + 4 * len, guard.size()) == guard);
    }
  });
}

// A call that fails after it took DTCM leaves the cursor where it was; the
// next vision call starts from the window's start all the same.
TEST(CvApi, StaleCursorOfAFailedCallDoesNotReachTheNext) {
  // The handler runs directly on a rig with deferred seed 2, not through a card, so the test can
  // read and set the DTCM cursor.
  FirmwareRig rig(deferred(2));
  chip::Memory &ddr = rig.chip().device_memory();
  // The same row serves both images: 5 by 2 bytes, each scaled by 3 with -1 added.
  const cv_convert_to_row_t row = {5, 2, 3, -1, 3, -1, 3, -1, 0, 1, 0, 0};
  const std::vector<uint8_t> src = pattern(10, 4), old = pattern(16, 6);
  const float a[3] = {3, 3, 3}, b[3] = {-1, -1, -1};
  std::vector<uint8_t> want;
  ref::cv_convert_to(src, 5, 5, 2, a, b, 0, 1, 0, 0, want);
  // Two copies of the row, one per image, so that a count of 2 finds a record for each.
  ddr.store(kTable, &row, sizeof row);
  ddr.store(kTable + sizeof row, &row, sizeof row);
  ddr.store(kIn, src.data(), src.size());
  ddr.store(kOut, old.data(), old.size());
  // An 8-byte-aligned raw buffer handed to the handler as its parameter block.
  alignas(8) uint8_t param[sizeof(zv_api_cv_convert_to_inter_t)];
  zv_api_cv_convert_to_inter_t rec = {};
  rec.image[0] = {kIn, kOut};
  // Image 1's source lies in the firmware's part of device memory, so the call fails its
  // api_global_fits check after the table was taken.
  rec.image[1] = {0x100000000ull, kOut};  // the firmware's part of device memory
  rec.table = kTable;
  rec.count = 2;
  std::memcpy(param, &rec, sizeof rec);
  const FwOutcome failed = rig.run([&] { zv_api_cv_convert_to_intergrated(param, sizeof rec); });
  ASSERT_TRUE(failed.asserted) << failed.uart;
  EXPECT_NE(failed.uart.find("api_global_fits"), std::string::npos) << failed.uart;
  // The cursor stays two rows past the window's start, showing that the failed call took DTCM and
  // did not give it back.
  EXPECT_EQ(cv_cur_dtcm_addr, DTCM_SCRATCH_START + 2 * sizeof row);
  // As a longer failed call could have left it: next to the window's end.
  cv_cur_dtcm_addr = DTCM_SCRATCH_START + DTCM_SCRATCH_SIZE - 4;
  // With count 1 only image 0, which is valid, is converted.
  rec.count = 1;
  std::memcpy(param, &rec, sizeof rec);
  ASSERT_TRUE(ran_clean(rig.run([&] { zv_api_cv_convert_to_intergrated(param, sizeof rec); })));
  // After a successful call the cursor is back at the window's start.
  EXPECT_EQ(cv_cur_dtcm_addr, DTCM_SCRATCH_START);
  std::vector<uint8_t> got(old.size());
  ddr.load(kOut, got.data(), got.size());
  EXPECT_TRUE(got == over(old, want));
}

TEST(CvApi, BadRecordsAnswer1009WithNothingIssued) {
  // Count 4 against the record's three image slots; the other fields stay zero.
  zv_api_cv_convert_to_inter_t four = {};
  four.table = kTable;
  four.count = 4;
  // The last field, 3, is the element size. A 3-byte element reaches a branch that asserts 0.
  const zv_api_cv_transpose_t three_bytes = {kIn, kOut, 2, 5, 7, 3};
  const zv_api_cv_split_t no_rows = {kIn, kOut, 15, 8, 5, 0, 1};
  const zv_api_cv_convert_to_t firmware_part = {0x100000000ull, 7, 8, 5, 1, 0, 1, 0, 1, 0, 0, 1, 1, 1, kOut};
  zv_api_cv_yuv2rgb_t yuv = {};
  yuv.input[0] = yuv.input[1] = kIn;
  yuv.output[0] = kOut;
  yuv.src_type = 1;
  yuv.image_format = CV_NV12;
  yuv.input_n = 1;
  yuv.input_h = 4;
  yuv.input_w = 8;
  yuv.output_mode = 1;
  // Each variant differs from the valid NV12 record in one field, except yuv_odd, which also has
  // no images.
  zv_api_cv_yuv2rgb_t yuv_odd = yuv, yuv_w6 = yuv, yuv_float = yuv, yuv_five = yuv, yuv_fw = yuv;
  yuv_odd.input_h = 481;
  yuv_odd.input_n = 0;
  // A width of 6 is even but not a multiple of 4, which the byte output requires.
  yuv_w6.input_w = 6;
  yuv_float.src_type = 0;
  yuv_five.input_n = 5;
  yuv_fw.output[0] = 0x100000000ull;
  zv_api_cv_storage_convert_t storage = {};
  // Every address points at kIn and count stays 0 in the base; each variant changes only what its
  // case names.
  for (uint32_t i = 0; i < 4; i++) storage.input[i] = storage.output[i] = storage.U[i] = storage.V[i] = kIn;
  storage.h = 2;
  storage.w = 4;
  storage.op = 2;
  zv_api_cv_storage_convert_t storage_five = storage, storage_fw = storage;
  storage_five.count = 5;
  storage_fw.count = 1;
  storage_fw.U[0] = 0x100000000ull;
  // A width of 3 for 4:2:2 and a height of 3 for NV12; the message prints both sizes.
  zv_api_cv_storage_convert_t storage_422_w3 = storage, storage_nv12_h3 = storage;
  storage_422_w3.count = storage_nv12_h3.count = 1;
  storage_422_w3.output_format = CV_YUV422_PLANAR;
  storage_422_w3.w = 3;
  storage_nv12_h3.output_format = CV_NV12;
  storage_nv12_h3.h = 3;
  zv_api_cv_resize_t resize = {};
  resize.roi_counts = kTable;
  resize.image_num = 33;
  zv_api_cv_copy_to_t copy_fw = {};
  copy_fw.src = kIn;
  copy_fw.dst = 0x100000000ull;
  copy_fw.channels = copy_fw.src_stride = copy_fw.src_width = copy_fw.src_height = 1;
  copy_fw.dst_stride = copy_fw.dst_width = copy_fw.dst_height = copy_fw.data_type = 1;
  // A 3 x 2 image into a 5 x 4 one: too wide, too tall, rows too close, and
  // its corner where it leaves no room.
  zv_api_cv_copy_to_t copy_in = {};
  // A valid base: two 3 x 2 planes of bytes into a 5 x 4 destination at its start.
  copy_in.src = kIn, copy_in.dst = copy_in.fill_base = kOut, copy_in.channels = 2, copy_in.data_type = 1;
  copy_in.src_stride = 3, copy_in.src_width = 3, copy_in.src_height = 2;
  copy_in.dst_stride = 5, copy_in.dst_width = 5, copy_in.dst_height = 4;
  zv_api_cv_copy_to_t copy_wide = copy_in, copy_tall = copy_in, copy_rows = copy_in, copy_corner = copy_in;
  copy_wide.dst_width = copy_wide.dst_stride = 2;
  copy_tall.dst_height = 1;
  copy_rows.dst_stride = 2, copy_rows.packed = 1;
  // The corner (3, 3) is kOut + 3 * 5 + 3; a 3-wide row from column 3 reaches column 6 of a 5-wide
  // row.
  copy_corner.padding = 1, copy_corner.dst = kOut + 3 * 5 + 3;
  zv_api_cv_warp_t warp = {};
  warp.input[0] = 0x100000000ull;
  warp.table_address = kTable;
  warp.output_counts[0] = 1;
  warp.src_strides[0] = 8;
  warp.store_mode = 1;
  warp.input_count = 1;
  // Every size is 1, so only the source address in the firmware's part can be refused.
  warp.channels = warp.src_h = warp.src_w = warp.roi_h = warp.roi_w = warp.dst_h = warp.dst_w = 1;
  zv_api_cv_warp_bilinear_t bil = {};
  bil.src = kIn;
  bil.dst = 0x100000000ull;
  bil.channels = bil.src_h = bil.src_w = bil.roi_h = bil.roi_w = bil.dst_h = bil.dst_w = bil.src_stride = 1;
  // Each case holds a name, an API id, a payload and a text the console must show. Wrong sizes are
  // word vectors of the lengths the names describe.
  const std::vector<RefusedCase> cases = {
      {"500 one word short", 500, std::vector<uint32_t>(16), ": size == sizeof(zv_api_cv_convert_to_t)\n"},
      {"502 one word long", 502, std::vector<uint32_t>(16), ": size == sizeof(zv_api_cv_convert_to_inter_t)\n"},
      {"503 short", 503, std::vector<uint32_t>(11), ": size == sizeof(zv_api_cv_sort_test_t)\n"},
      {"506 empty", 506, {}, ": size == sizeof(zv_api_cv_width_align_t)\n"},
      {"512 short", 512, std::vector<uint32_t>(8), ": size == sizeof(zv_api_cv_split_t)\n"},
      {"513 long", 513, std::vector<uint32_t>(9), ": size == sizeof(zv_api_cv_transpose_t)\n"},
      {"502 with four images: the record holds three", 502, payload_of(four),
       ": rec.count <= CV_CONVERT_INTER_MAX_IMAGES\n"},
      {"513 with 3-byte elements", 513, payload_of(three_bytes), ": 0\n"},
      {"512 with images of 0 rows", 512, payload_of(no_rows), ": (rec.rows) > 0\n"},
      {"500 reading the firmware's part of device memory", 500, payload_of(firmware_part), "api_global_fits"},
      {"114 short", 114, std::vector<uint32_t>(38), ": size == sizeof(zv_api_cv_yuv2rgb_t)\n"},
      {"114 with 481 rows, even with no images", 114, payload_of(yuv_odd),
       ": api->input_h % 2 == 0 && api->input_w % 2 == 0\n"},
      {"114 to bytes with rows of 6", 114, payload_of(yuv_w6), ": api->input_w % 4 == 0\n"},
      {"114 from float samples", 114, payload_of(yuv_float), ": src_mode == DATA_TYPE_EXT_1N_BYTE\n"},
      {"114 with five images", 114, payload_of(yuv_five), ": input_n > 0 && input_n <= 4\n"},
      {"114 writing the firmware's part of device memory", 114, payload_of(yuv_fw), "api_global_fits"},
      {"113 short", 113, std::vector<uint32_t>(25), ": size == sizeof(zv_api_cv_resize_t)\n"},
      {"113 with 33 images", 113, payload_of(resize), ": rec.image_num <= CV_RESIZE_MAX_IMAGES\n"},
      {"507 long", 507, std::vector<uint32_t>(21), ": size == sizeof(zv_api_cv_copy_to_t)\n"},
      {"507 writing the firmware's part of device memory", 507, payload_of(copy_fw), "api_global_fits"},
      {"507 of an image wider than its destination", 507, payload_of(copy_wide), "rec.src_width <= rec.dst_width"},
      {"507 of an image taller than its destination", 507, payload_of(copy_tall), "rec.src_width <= rec.dst_width"},
      {"507 of pixel rows longer than the destination's stride", 507, payload_of(copy_rows),
       "row_elems <= rec.dst_stride"},
      {"507 placed where the image has no room for it", 507, payload_of(copy_corner),
       "x + row_elems <= (u64)dst_row"},
      {"112 short", 112, std::vector<uint32_t>(29), ": size == sizeof(zv_api_cv_warp_t)\n"},
      {"112 reading the firmware's part of device memory", 112, payload_of(warp), "api_global_fits"},
      {"510 long", 510, std::vector<uint32_t>(21), ": size == sizeof(zv_api_cv_warp_bilinear_t)\n"},
      {"510 writing the firmware's part of device memory", 510, payload_of(bil), "api_global_fits"},
      {"505 long", 505, std::vector<uint32_t>(42), ": size == sizeof(zv_api_cv_storage_convert_t)\n"},
      {"505 with five images", 505, payload_of(storage_five), ": count <= CV_STORAGE_MAX_IMAGES\n"},
      {"505 writing chroma into the firmware's part", 505, payload_of(storage_fw), "api_global_fits"},
      {"505 to 4:2:2 with an odd width", 505, payload_of(storage_422_w3), "ASSERT info: API 505: h=2, w=3"},
      {"505 to NV12 with an odd height", 505, payload_of(storage_nv12_h3), "ASSERT info: API 505: h=3, w=4"},
  };
  // Each case runs on the API cards; the helper checks the 1009 answer and the console text for
  // each.
  expect_refused_on_api_cards(cases);
}

}  // namespace
}  // namespace zv::test
