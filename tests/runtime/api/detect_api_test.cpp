// The detection APIs end to end: messages through the host driver on three
// deferred seeds with the happens-before checker and on the ARM image.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "api_checks.h"
#include "card.h"
#include "fw_test.h"
#include "layers/detect/nms.h"
#include "layers/detect/psroipooling.h"
#include "layers/detect/roi_pooling.h"
#include "layers/detect/ssd_detect_out.h"
#include "layers/detect/yolo.h"
#include "layers/detect/yolov3_detect_out.h"
#include "cmd/bd_pool.h"
#include "ref/detect_ref.h"
#include "ref/psroi_fix8b_ref.h"
#include "ref/ssd_ref.h"
#include "ref/yolov3_ref.h"

namespace zv::test {
namespace {

using host::Card;
using ref::Rect;

// Fixed device addresses, 32 MiB apart. kIn holds each test's input and kOut its result. kWeights
// holds the second input or second output: the ROIs for the pooling tests and the weighting matrix
// for soft-NMS.
constexpr uint64_t kIn = 0x101000000ull;
constexpr uint64_t kOut = 0x103000000ull;
constexpr uint64_t kWeights = 0x105000000ull;

// Builds n repeatable boxes: corner (i*7 % 23, i*5 % 17), width i % 9, height i % 6 and score
// (i*13 % 5) / 4. Scores repeat and every ninth box has zero width. For i = 3 the box is {21, 15,
// 24, 18, 1.0}.
std::vector<Rect> crowd(size_t n) {
  std::vector<Rect> v(n);
  for (size_t i = 0; i < n; i++) {
    const float x = float((i * 7) % 23), y = float((i * 5) % 17);
    v[i] = {x, y, x + float(i % 9), y + float(i % 6), float((i * 13) % 5) * 0.25f};
  }
  return v;
}

// Packs the boxes as five floats each (x1, y1, x2, y2, score). This is the layout written to
// device memory for the NMS inputs and compared against the NMS output rows.
std::vector<float> flat(const std::vector<Rect> &v) {
  std::vector<float> f;
  for (const Rect &r : v) f.insert(f.end(), {r.x1, r.y1, r.x2, r.y2, r.score});
  return f;
}

// The device's NMS (API 131) must keep exactly the rows that the reference greedy suppression
// keeps at IoU 0.35, in the same order. The expected set is built once, outside the per-card loop.
TEST(DetectApi, NmsKeepsTheGreedySet) {
  const std::vector<Rect> boxes = crowd(70);
  const std::vector<int> kept = ref::greedy_nms(boxes, ref::score_order(boxes), boxes.size(), 0.35f, true);
  std::vector<Rect> want_rows;
  for (int k : kept) want_rows.push_back(boxes[size_t(k)]);
  for_each_api_card([&](host::Card &card) {
    const std::vector<float> in = flat(boxes);
    card.write(kIn, in.data(), in.size() * 4);
    // The record holds the input address, the box count, the IoU threshold and the output address.
    // With no result argument, AnswerOk expects success.
    ASSERT_TRUE(AnswerOk(card, card.send(131, payload_of(zv_api_cv_nms_t{kIn, u32(boxes.size()), 0.35f, kOut}))));
    // The output is a header of two 32-bit words followed by five-float rows, and reading the
    // whole nms_proposal_t covers the header and the kept rows.
    const std::vector<uint8_t> raw = card.read(kOut, sizeof(nms_proposal_t));
    i32 head[2];
    std::memcpy(head, raw.data(), 8);
    // head[0] is the number of kept boxes. head[1] is 1024, the same bound the handler places on
    // the box count in the 1025-box case below.
    EXPECT_EQ(head[0], i32(kept.size()));
    EXPECT_EQ(head[1], 1024);
    std::vector<float> rows(5 * kept.size());
    std::memcpy(rows.data(), raw.data() + 8, rows.size() * 4);
    // Kept rows are copied, not computed, so they must match bit for bit.
    EXPECT_EQ(rows, flat(want_rows));
  });
}

// Soft-NMS (API 511) writes two P x P matrices. Element (i, j) of the first is the IoU of boxes i
// and j; element (i, j) of the second is the weight from that IoU with method 0 and threshold 0.5.
// With P = 45 each matrix is 2025 floats, and both are compared exactly.
TEST(DetectApi, SoftNmsMatrices) {
  const std::vector<Rect> boxes = crowd(45);
  const size_t P = boxes.size();
  for_each_api_card([&](host::Card &card) {
    const std::vector<float> in = flat(boxes);
    card.write(kIn, in.data(), in.size() * 4);
    ASSERT_TRUE(AnswerOk(card, card.send(511, payload_of(zv_api_cv_soft_nms_t{kIn, u32(P), 0, 0.5f, kOut, kWeights}))));
    const std::vector<float> ov = get<float>(card, kOut, P * P), wt = get<float>(card, kWeights, P * P);
    std::vector<float> want_ov, want_wt;
    for (size_t i = 0; i < P; i++)
      for (size_t j = 0; j < P; j++) {
        want_ov.push_back(ref::box_iou(boxes[i], boxes[j], true));
        want_wt.push_back(ref::soft_weight(want_ov.back(), 0, 0.5f));
      }
    EXPECT_EQ(ov, want_ov);
    EXPECT_EQ(wt, want_wt);
  });
}

// Runs validation on one card. Each row gives the API, the payload, the expected answer (0, or
// 1009 for a refusal) and a console fragment the refusal must print. The 0xab-filled output lets
// the final check see that nothing was written.
TEST(DetectApi, CountsSizesAndAddresses) {
  Card card;
  const std::vector<float> in = flat(crowd(4));
  card.write(kIn, in.data(), in.size() * 4);
  card.write(kOut, std::vector<uint8_t>(64, 0xab).data(), 64);
  struct Case {
    const char *what;
    uint32_t id;
    std::vector<uint32_t> payload;
    uint32_t result;
    const char *text;
  };
  // One trailing word makes the NMS record longer than zv_api_cv_nms_t. Dropping the last word
  // below makes the soft-NMS record one word short.
  std::vector<uint32_t> nms_long = payload_of(zv_api_cv_nms_t{kIn, 4, 0.5f, kOut});
  nms_long.push_back(0);
  std::vector<uint32_t> soft_short = payload_of(zv_api_cv_soft_nms_t{kIn, 4, 0, 0.5f, kOut, kWeights});
  soft_short.pop_back();
  // The count-0 rows expect success and no text. 0x100000000 is the address the row labels as the
  // firmware's memory, and the global-fits check refuses it.
  const Case cases[] = {
      {"NMS of no boxes", 131, payload_of(zv_api_cv_nms_t{kIn, 0, 0.5f, kOut}), 0, nullptr},
      {"soft-NMS of no boxes", 511, payload_of(zv_api_cv_soft_nms_t{kIn, 0, 0, 0.5f, kOut, kWeights}), 0, nullptr},
      {"NMS record too long", 131, nms_long, 1009, ": size == sizeof(zv_api_cv_nms_t)\n"},
      {"soft-NMS record too short", 511, soft_short, 1009, ": size == sizeof(zv_api_cv_soft_nms_t)\n"},
      {"NMS of 1025 boxes", 131, payload_of(zv_api_cv_nms_t{kIn, 1025, 0.5f, kOut}), 1009,
       ": proposal_size <= (1024)\nASSERT info: API 131: proposal_size = 1025, must be at most 1024\n"},
      {"NMS output in the firmware's memory", 131, payload_of(zv_api_cv_nms_t{kIn, 4, 0.5f, 0x100000000ull}), 1009,
       ": api_global_fits(rec.output_addr"},
      {"soft-NMS method 2", 511, payload_of(zv_api_cv_soft_nms_t{kIn, 4, 2, 0.5f, kOut, kWeights}), 1009,
       "ASSERT info: API 511: weighting_method = 2, must be 0 (linear) or 1 (Gaussian)\n"},
  };
  // The console accumulates across the rows, so each search also covers earlier rows' output.
  // ASSERT_TRUE stops at the first row whose answer differs.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(AnswerOk(card, card.send(c.id, c.payload), c.result));
    if (c.text) {
      EXPECT_NE(card.console().find(c.text), std::string::npos) << card.console();
    }
  }
  // The count-0 messages and the refused ones left the output alone.
  EXPECT_EQ(card.read(kOut, 8), std::vector<uint8_t>(8, 0xab));
}

// ROI pooling (API 47) of 66 channels of 9 x 11 into 3 x 2 bins. The map values (i*29 % 97) - 50
// lie in [-50, 46].
TEST(DetectApi, RoiPooling) {
  const int C = 66, H = 9, W = 11, ph = 3, pw = 2;
  std::vector<float> map(size_t(C * H * W));
  for (size_t i = 0; i < map.size(); i++) map[i] = float(int((i * 29) % 97) - 50);
  // Three ROIs of five floats, each starting with 0. The first lies inside the map. The second
  // runs from x = -2 to 12 and down to y = 12, past the left, right and bottom edges. The third is
  // the single point (4, 4).
  const std::vector<float> rois = {0, 1, 1, 8, 7, 0, -2, 3, 12, 12, 0, 4, 4, 4, 4};
  const int n = int(rois.size() / 5);
  const std::vector<float> want = ref::roi_pool(map, C, H, W, rois, ph, pw, 1.0f);
  for_each_api_card([&](host::Card &card) {
    card.write(kIn, map.data(), map.size() * 4);
    card.write(kWeights, rois.data(), rois.size() * 4);
    // The fourth address, kWeights + 0x10000, is a work area beside the ROIs. The 1 that follows
    // is the batch count, which must be 1; the second refusal below sends 2.
    auto a = card.send(47, payload_of(zv_api_roi_pooling_forward_t{kIn, kOut, kWeights, kWeights + 0x10000, 1, C, H, W,
                                                                   ph, pw, n, 1.0f}));
    ASSERT_TRUE(AnswerOk(card, a));
    EXPECT_EQ(get<float>(card, kOut, want.size()), want);
  });
  // The refusals run once on a default card: first a record one word short, then a batch count of
  // 2.
  Card card;
  std::vector<uint32_t> words = payload_of(zv_api_roi_pooling_forward_t{kIn, kOut, kWeights, kWeights + 0x10000, 1, C,
                                                                         H, W, ph, pw, n, 1.0f});
  words.pop_back();
  auto a = card.send(47, words);
  ASSERT_TRUE(AnswerOk(card, a, 1009u));
  EXPECT_NE(card.console().find(": size == sizeof(zv_api_roi_pooling_forward_t)\n"), std::string::npos);
  a = card.send(47, payload_of(zv_api_roi_pooling_forward_t{kIn, kOut, kWeights, kWeights + 0x10000, 2, C, H, W, ph,
                                                             pw, n, 1.0f}));
  ASSERT_TRUE(AnswerOk(card, a, 1009u));
  EXPECT_NE(card.console().find(": input_n == 1\n"), std::string::npos);
}

// Position-sensitive pooling with 3 output channels over 2 x 2 groups needs 3 * 2 * 2 = 12 input
// channels. The map values (i*23 % 61) - 30 lie in [-30, 30].
TEST(DetectApi, PsRoiPooling) {
  const int od = 3, group = 2, C = od * group * group, H = 7, W = 8;
  std::vector<float> map(size_t(C * H * W));
  for (size_t i = 0; i < map.size(); i++) map[i] = float(int((i * 23) % 61) - 30);
  const std::vector<float> rois = {0, 1, 0, 6, 5, 0, 5, 4, 12, 9};
  const int n = int(rois.size() / 5);
  const std::vector<float> want = ref::psroi_pool(map, H, W, rois, od, group, 1.0f);
  // Builds the API 155 record for the given input and output sign flags. Passing 2 and 2 selects
  // the float layer, as the later tests show.
  auto rec = [&](u32 in_sign, u32 out_sign) {
    return zv_api_psroipooling_forward_t{kIn, kOut, kWeights, kWeights + 0x10000, 1, C, H, W, od, group, n, 1.0f,
                                         in_sign, out_sign};
  };
  for_each_api_card([&](host::Card &card) {
    card.write(kIn, map.data(), map.size() * 4);
    card.write(kWeights, rois.data(), rois.size() * 4);
    ASSERT_TRUE(AnswerOk(card, card.send(155, payload_of(rec(2, 2)))));
    const std::vector<float> got = get<float>(card, kOut, want.size());
    ASSERT_EQ(got.size(), want.size());
    // Float results are averages, so they are compared within a relative 1e-5 rather than exactly.
    for (size_t i = 0; i < want.size(); i++) EXPECT_NEAR(got[i], want[i], 1e-5f * (1 + std::fabs(want[i]))) << i;
  });
  Card card;
  std::vector<uint32_t> words = payload_of(rec(2, 2));
  words.push_back(0);
  ASSERT_TRUE(AnswerOk(card, card.send(155, words), 1009u));
  EXPECT_NE(card.console().find(": size == sizeof(zv_api_psroipooling_forward_t)\n"), std::string::npos);
}

// The output's bytes, once the guard behind it (`fill_guarded` before the
// message) is checked untouched.
std::vector<uint8_t> guarded_output(Card &card, size_t bytes) {
  // Uses EXPECT rather than ASSERT, so the bytes still come back and the value check still runs
  // when the guard was overwritten.
  EXPECT_TRUE(guard_intact(card, kOut, bytes));
  return card.read(kOut, bytes);
}

// Kernels of 16 rows or columns or more, past the pooling command's 4-bit
// stride fields: each such bin row or column is pooled as a batch item.
TEST(DetectApi, RoiPoolingKernelsOf16OrMore) {
  struct Case {
    const char *what;
    int C, H, W, ph, pw;
    std::vector<float> rois;
  };
  // In the second row the ROI spans columns 2 to 113 and rows 3 to 114, 112 cells each way, so 7
  // bins give kernels of exactly 16.
  const Case cases[] = {
      {"a 1 x 20 row into one bin: kernel 20 wide", 1, 1, 20, 1, 1, {0, 0, 0, 19, 0}},
      {"112 cells into 7 x 7: kernels of 16", 3, 116, 118, 7, 7, {0, 2, 3, 113, 114}},
      {"uneven 50 x 41 into 2 x 3: kernels 22 x 18 over 66 channels", 66, 48, 56, 2, 3, {0, 3, 2, 52, 42}},
      {"bin rows of 16, partly below and right of the map", 2, 40, 20, 3, 5, {0, 8, 10, 22, 57}},
      {"bin columns of 20, starting left of the map", 2, 5, 36, 3, 2, {0, -4, 1, 35, 3}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<float> map(size_t(c.C * c.H * c.W));
    // The one-channel map is the ramp 0 to 19, so max pooling its whole row must give 19. The
    // reference is checked against that value first.
    for (size_t i = 0; i < map.size(); i++) map[i] = c.C == 1 ? float(i) : float(int((i * 29) % 97) - 50);
    const int n = int(c.rois.size() / 5);
    const std::vector<float> want = ref::roi_pool(map, c.C, c.H, c.W, c.rois, c.ph, c.pw, 1.0f);
    if (c.C == 1) {
      EXPECT_EQ(want, std::vector<float>{19});
    }
    for_each_api_card([&](Card &card) {
      put(card, kIn, map);
      put(card, kWeights, c.rois);
      // Guards the bytes past the expected output before sending, so guarded_output can show
      // whether the layer wrote beyond its result.
      fill_guarded(card, kOut, 4 * want.size());
      ASSERT_TRUE(AnswerOk(card, card.send(47, payload_of(zv_api_roi_pooling_forward_t{
                                                  kIn, kOut, kWeights, kWeights + 0x10000, 1, c.C, c.H, c.W, c.ph,
                                                  c.pw, n, 1.0f}))));
      EXPECT_EQ(as_floats(guarded_output(card, 4 * want.size())), want);
    });
  }
}

// Bins of 16 rows or columns or more: one output per command, so the stride
// past the 4-bit field is 1. Float (sign flags above 1) and 8-bit.
TEST(DetectApi, PsRoiPoolingBinsOf16OrMore) {
  struct Case {
    const char *what;
    u32 in_sign, out_sign;
    int od, group, H, W;
    std::vector<float> rois;
  };
  const Case cases[] = {
      {"float, a 1 x 20 row in one bin", 2, 2, 1, 1, 1, 20, {0, 0, 0, 19, 0}},
      {"float, bins of 20 x 17 over 66 output channels", 2, 2, 66, 2, 42, 36, {0, 1, 0, 34, 39}},
      {"float, bins of 16 partly below the map", 2, 2, 2, 3, 40, 30, {0, 0, 0, 47, 47}},
      {"signed 8-bit, a 1 x 20 row in one bin", 1, 1, 1, 1, 1, 20, {0, 0, 0, 19, 0}},
      {"unsigned 8-bit, bins of 16 x 16 (area 256)", 0, 0, 3, 2, 34, 33, {0, 1, 2, 32, 33}},
      {"signed into unsigned 8-bit, bins of 17 x 15", 1, 0, 2, 2, 36, 32, {0, 0, 1, 29, 34}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const int C = c.od * c.group * c.group, n = int(c.rois.size() / 5);
    // Both sign flags at 0 or 1 select the 8-bit layer; anything above 1 selects the float layer.
    const bool fix8 = c.in_sign <= 1 && c.out_sign <= 1;
    const size_t block = size_t(c.od * c.group * c.group);
    std::vector<float> map(size_t(C * c.H * c.W));
    std::vector<int> bytes(map.size());
    std::vector<uint8_t> words;
    for (size_t i = 0; i < map.size(); i++) {
      map[i] = C == 1 ? float(i) : float(int((i * 23) % 61) - 30);
      // Signed input bytes lie in [-127, 127] and unsigned ones in [0, 255].
      bytes[i] = c.in_sign ? int((i * 31) % 255) - 127 : int((i * 31) % 256);
      // Each element takes a 4-byte group: its byte first, then three filler bytes. The expected
      // result never reads the filler, so a layer that read it would show.
      words.insert(words.end(), {uint8_t(bytes[i]), uint8_t(i), uint8_t(i * 3), uint8_t(i * 9)});
    }
    const std::vector<float> want = ref::psroi_pool(map, c.H, c.W, c.rois, c.od, c.group, 1.0f);
    const std::vector<int> want8 = ref::psroi_pool_fix8b(bytes, c.H, c.W, c.rois, c.od, c.group, 1.0f,
                                                         c.in_sign != 0, c.out_sign != 0, dev_table_i, dev_table_e);
    if (C == 1) {
      EXPECT_EQ(want, std::vector<float>{9.5f});
    }
    // The 8-bit output packs four ROIs per group of block words, with ROI r in byte r % 4 of group
    // r / 4, so the size rounds up to whole groups. For example, n = 1 and block = 1 give 4 bytes.
    // The float output is one word per value.
    const size_t out_bytes = fix8 ? 4 * block * size_t((n + 3) / 4) : 4 * want.size();
    for_each_api_card([&](Card &card) {
      if (fix8) card.write(kIn, words.data(), words.size());
      else put(card, kIn, map);
      put(card, kWeights, c.rois);
      fill_guarded(card, kOut, out_bytes);
      ASSERT_TRUE(AnswerOk(card, card.send(155, payload_of(zv_api_psroipooling_forward_t{
                                                   kIn, kOut, kWeights, kWeights + 0x10000, 1, C, c.H, c.W, c.od,
                                                   c.group, n, 1.0f, c.in_sign, c.out_sign}))));
      const std::vector<uint8_t> got = guarded_output(card, out_bytes);
      if (fix8) {
        for (size_t r = 0; r < size_t(n); r++)
          for (size_t e = 0; e < block; e++)
            EXPECT_EQ(got[(r / 4) * 4 * block + 4 * e + r % 4], uint8_t(want8[r * block + e])) << r << "," << e;
        // Ends this card's check for the 8-bit rows; the float comparison below runs only for the
        // float rows.
        return;
      }
      const std::vector<float> f = as_floats(got);
      for (size_t i = 0; i < want.size(); i++) EXPECT_NEAR(f[i], want[i], 1e-5f * (1 + std::fabs(want[i]))) << i;
    });
  }
}

// Sign flags 0 and 1 select the 8-bit layer: 4N map, ROI n in byte n % 4.
TEST(DetectApi, PsRoiPoolingEightBit) {
  // Signed input (in_sign 1) into unsigned output (out_sign 0), with 2 output channels over 2 x 2
  // groups, so C = 8 and block = 8.
  const int od = 2, group = 2, C = od * group * group, H = 6, W = 7;
  std::vector<int> map;
  std::vector<uint8_t> words;
  for (int i = 0; i < C * H * W; i++) {
    // (i*31 % 255) - 127 keeps every input byte in the signed range [-127, 127].
    map.push_back((i * 31) % 255 - 127);
    words.insert(words.end(), {uint8_t(map.back()), uint8_t(i), uint8_t(i * 3), uint8_t(i * 9)});
  }
  const std::vector<float> rois = {0, 1, 0, 5, 4, 0, 0, 2, 6, 5};
  const std::vector<int> want =
      ref::psroi_pool_fix8b(map, H, W, rois, od, group, 1.0f, true, false, dev_table_i, dev_table_e);
  const size_t block = size_t(od * group * group);
  const zv_api_psroipooling_forward_t rec = {kIn, kOut, kWeights, kWeights + 0x10000, 1, C, H, W, od, group, 2, 1.0f,
                                             1, 0};
  for_each_api_card([&](host::Card &card) {
    card.write(kIn, words.data(), words.size());
    card.write(kWeights, rois.data(), rois.size() * 4);
    ASSERT_TRUE(AnswerOk(card, card.send(155, payload_of(rec))));
    // Both ROIs fall in the first group, so 4 * block bytes hold the whole result, with ROI r at
    // byte 4e + r.
    const std::vector<uint8_t> got = card.read(kOut, 4 * block);
    for (size_t r = 0; r < 2; r++)
      for (size_t e = 0; e < block; e++) EXPECT_EQ(got[4 * e + r], uint8_t(want[r * block + e])) << r << "," << e;
  });
}

// YOLO region (API 800) over 2 items of 25 channels on a 3 x 2 grid of 6 cells. The inputs are
// quarters in [-4.5, 4.5].
TEST(DetectApi, YoloRegion) {
  const u32 n = 2, C = 25, h = 3, w = 2, S = h * w;
  std::vector<float> in(size_t(n * C * S));
  for (size_t i = 0; i < in.size(); i++) in[i] = float(int((i * 31) % 37) - 18) * 0.25f;
  const std::vector<float> want = ref::yolo_region(in, int(n), int(C), int(S), 2, 7, 4, false, true);
  for_each_api_card([&](host::Card &card) {
    card.write(kIn, in.data(), in.size() * 4);
    card.write(kOut, in.data(), in.size() * 4);
    ASSERT_TRUE(AnswerOk(card, card.send(800, payload_of(zv_api_yolo_t{kIn, kOut, n, C, h, w, 2, 7, 4, 0, 1}))));
    const std::vector<float> got = get<float>(card, kOut, want.size());
    ASSERT_EQ(got.size(), want.size());
    // The tolerance is 2e-6 absolute plus 2e-6 relative, allowing small rounding differences from
    // the reference.
    for (size_t i = 0; i < want.size(); i++) EXPECT_NEAR(got[i], want[i], 2e-6f + 2e-6f * std::fabs(want[i])) << i;
  });
  Card card;
  // With an item count of 0 the answer is success, and the 0xcd bytes at the output must stay as
  // written.
  card.write(kOut, std::vector<uint8_t>(16, 0xcd).data(), 16);
  auto a = card.send(800, payload_of(zv_api_yolo_t{kIn, kOut, 0, C, h, w, 2, 7, 4, 0, 1}));
  ASSERT_TRUE(AnswerOk(card, a));
  EXPECT_EQ(card.read(kOut, 16), std::vector<uint8_t>(16, 0xcd));
  std::vector<uint32_t> words = payload_of(zv_api_yolo_t{kIn, kOut, n, C, h, w, 2, 7, 4, 0, 1});
  words.pop_back();
  a = card.send(800, words);
  ASSERT_TRUE(AnswerOk(card, a, 1009u));
  EXPECT_NE(card.console().find(": size == sizeof(zv_api_yolo_t)\n"), std::string::npos);
}

// Two images of 70 priors and 3 classes. The reference yields 12 records of 7 floats.
TEST(DetectApi, SsdDetectOut) {
  const ref::SsdParams p = {2, 70, 3, 1, true, 0, -1, 6, false, 0.45f, 0.4f, 1.0f};
  std::vector<float> prior, loc(size_t(2 * 70 * 4)), conf(size_t(2 * 70 * 3));
  for (int j = 0; j < 70; j++) {
    const float x = float(j % 9) * 0.1f, y = float(j / 9) * 0.1f;
    prior.insert(prior.end(), {x, y, x + 0.15f, y + 0.12f});
  }
  // A second block of 70 equal quadruples follows the 70 prior boxes in the same buffer, which the
  // device reads at kIn + 0x200000.
  for (int j = 0; j < 70; j++) prior.insert(prior.end(), {0.1f, 0.1f, 0.2f, 0.2f});
  // Loc values are tenths in [-1.0, 1.0]; conf values are sixteenths in [0, 1].
  for (size_t i = 0; i < loc.size(); i++) loc[i] = float(int((i * 37) % 21) - 10) * 0.1f;
  for (size_t i = 0; i < conf.size(); i++) conf[i] = float((i * 53) % 17) / 16.0f;
  // Every IoU the suppression compares lies well away from its threshold, so
  // the engine's decoded boxes (within a few millionths) keep the same set.
  float margin = 0;
  const std::vector<ref::DetRecord> want = ref::ssd_detect_out(loc, conf, prior, p, &margin);
  ASSERT_EQ(want.size(), 12u);
  // The reference's smallest gap between a compared IoU and its threshold must be at least 2e-4.
  ASSERT_GE(margin, 2e-4f);
  // Loc, conf and priors sit 1 MiB apart, starting at kIn.
  const zv_api_ssd_detect_out_t rec = {kIn, kIn + 0x100000, kIn + 0x200000, kOut, 2, 70, 3, 1, 1, 0, -1, 2, 6, 0,
                                       0.45f, 0.4f, 1.0f};
  for_each_api_card([&](host::Card &card) {
    card.write(kIn, loc.data(), loc.size() * 4);
    card.write(kIn + 0x100000, conf.data(), conf.size() * 4);
    card.write(kIn + 0x200000, prior.data(), prior.size() * 4);
    ASSERT_TRUE(AnswerOk(card, card.send(176, payload_of(rec))));
    EXPECT_NE(card.console().find("\nzv_api_ssd_detect_out time: "), std::string::npos) << card.console();
    EXPECT_NE(card.console().find("zv_api_ssd_detect_out cycle: "), std::string::npos);
    // The count line must report the same 12 records the reference gives.
    EXPECT_NE(card.console().find("TPU Detected output box num: 12\n:"), std::string::npos);
    const std::vector<float> got = as_floats(card.read(kOut, want.size() * 28));
    for (size_t k = 0; k < want.size(); k++)
      for (size_t f = 0; f < 7; f++)
        EXPECT_NEAR(got[7 * k + f], want[k][f], f < 3 ? 0.0f : 2e-6f * (1.0f + std::fabs(want[k][f])))
            << "record " << k << " field " << f;
  });
  // Wrong size, the per-image record room past device memory, a layer check.
  Card card;
  std::vector<uint32_t> words = payload_of(rec);
  words.pop_back();
  struct Case {
    const char *what;
    std::vector<uint32_t> payload;
    const char *text;
  };
  // Copies of the good record with one field changed each: an output address past device memory,
  // and top_k one above the 700 limit.
  zv_api_ssd_detect_out_t far = rec, top_k = rec;
  far.output_addr = 0x1fffffff00ull;
  top_k.top_k = 701;
  const Case cases[] = {
      {"record too short", words, ": size == sizeof(zv_api_ssd_detect_out_t)\n"},
      {"output past device memory", payload_of(far), ": api_global_fits(rec.output_addr"},
      {"top_k 701", payload_of(top_k), ": top_k <= 700\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(AnswerOk(card, card.send(176, c.payload), 1009u));
    EXPECT_NE(card.console().find(c.text), std::string::npos) << card.console();
  }
  // This fresh card saw only refused messages, so the box-count line must be absent from its whole
  // console.
  EXPECT_EQ(card.console().find("TPU Detected output box num"), std::string::npos) << "no count after a failure";
}

// Two heads, 3 images, 3 classes and 2 boxes per cell. The 18 biases run 12, 17, …, 97, and only
// the first four mask entries are set.
TEST(DetectApi, Yolov3DetectOut) {
  ref::YoloParams p{3, 3, 2, 2, 4, 0.5f, 0.3f, {}, {32.0f, 16.0f, 8.0f}, {}};
  for (int i = 0; i < 18; i++) p.biases[size_t(i)] = 12.0f + 5.0f * float(i);
  p.mask = {3, 4, 1, 2, 0, 0, 0, 0, 0};
  std::vector<ref::YoloHead> heads = {{3, 4, {}}, {6, 5, {}}};
  for (size_t k = 0; k < heads.size(); k++) {
    // Each head holds 3 images x 2 boxes x 8 values per cell. The values are halves in [-3, 3].
    heads[k].data.resize(size_t(3 * 2 * 8 * heads[k].h * heads[k].w));
    for (size_t i = 0; i < heads[k].data.size(); i++)
      heads[k].data[i] = float(int((i * 29 + k * 7) % 13) - 6) * 0.5f;
  }
  const std::vector<ref::DetRecord> want = ref::yolov3_detect_out(heads, p);
  ASSERT_EQ(want.size(), 12u);
  zv_api_yolov3_detect_out_t rec = {};
  rec.input_addr[0] = kIn;
  rec.input_addr[1] = kIn + 0x100000;
  rec.input_addr[2] = 0x1fffffff00ull;  // a third head the count leaves unread
  rec.output_addr = kOut;
  rec.input_num = 2;
  rec.num = 3;
  rec.head_shape[0][0] = 3, rec.head_shape[0][1] = 4, rec.head_shape[1][0] = 6, rec.head_shape[1][1] = 5;
  rec.num_classes = 3, rec.num_boxes = 2, rec.mask_group = 2, rec.keep_top_k = 4;
  rec.nms_threshold = 0.5f, rec.confidence_threshold = 0.3f;
  // Biases, strides and mask are copied from the reference parameters, so both sides use the same
  // tables.
  std::memcpy(rec.biases, p.biases.data(), sizeof rec.biases);
  std::memcpy(rec.strides, p.strides.data(), sizeof rec.strides);
  std::memcpy(rec.mask, p.mask.data(), sizeof rec.mask);
  // Every one of the 84 cells of an image passes a threshold of 0: its NMS
  // runs on the engine (above 80 boxes), reading keep flags from local memory.
  zv_api_yolov3_detect_out_t many = rec;
  // The reference runs with the same changed thresholds. The 84 comes from 3 x 4 + 6 x 5 = 42
  // cells times 2 boxes.
  ref::YoloParams pm = p;
  many.confidence_threshold = pm.confidence_threshold = 0.0f;
  many.nms_threshold = pm.nms_threshold = 0.3f;
  many.keep_top_k = pm.keep_top_k = -1;
  const std::vector<ref::DetRecord> want_many = ref::yolov3_detect_out(heads, pm);
  const ref::YoloMargins margins = ref::yolov3_margins(heads, pm);
  // The gaps to both thresholds must be wide enough that the engine's error cannot change the kept
  // set.
  ASSERT_GT(margins.score_gap, 1e-5f);
  ASSERT_GT(margins.iou, 1e-5f);
  for_each_api_card([&](host::Card &card) {
    card.write(kIn, heads[0].data.data(), heads[0].data.size() * 4);
    card.write(kIn + 0x100000, heads[1].data.data(), heads[1].data.size() * 4);
    auto a = card.send(178, payload_of(rec));
    ASSERT_TRUE(AnswerOk(card, a));
    EXPECT_NE(card.console().find("\nzv_api_yolov3_detect_out time: "), std::string::npos) << card.console();
    EXPECT_NE(card.console().find("zv_api_yolov3_detect_out cycle: "), std::string::npos);
    EXPECT_NE(card.console().find("TPU Detected output box num: 12\n:"), std::string::npos);
    const std::vector<float> got = as_floats(card.read(kOut, want.size() * 28));
    for (size_t k = 0; k < want.size(); k++)
      for (size_t f = 0; f < 7; f++)
        EXPECT_NEAR(got[7 * k + f], want[k][f], f < 2 ? 0.0f : 1e-5f) << "record " << k << " field " << f;
    // On the same card the second message overwrites the output, and the count line is searched
    // for the reference's total.
    a = card.send(178, payload_of(many));
    ASSERT_TRUE(AnswerOk(card, a));
    EXPECT_NE(card.console().find("TPU Detected output box num: " + std::to_string(want_many.size()) + "\n:"),
              std::string::npos);
    const std::vector<float> got_many = as_floats(card.read(kOut, want_many.size() * 28));
    for (size_t k = 0; k < want_many.size(); k++)
      for (size_t f = 0; f < 7; f++)
        EXPECT_NEAR(got_many[7 * k + f], want_many[k][f], f < 2 ? 0.0f : 1e-5f) << "record " << k << " field " << f;
  });
  Card card;
  // No head: every image gives its [image, -1 x 6] record.
  zv_api_yolov3_detect_out_t none = rec;
  none.input_num = 0;
  auto a = card.send(178, payload_of(none));
  ASSERT_TRUE(AnswerOk(card, a));
  EXPECT_NE(card.console().find("TPU Detected output box num: 3\n:"), std::string::npos) << card.console();
  // Only the first image's record is read: image 0 followed by six -1s.
  EXPECT_EQ(as_floats(card.read(kOut, 28)), std::vector<float>({0, -1, -1, -1, -1, -1, -1}));
  std::vector<uint32_t> words = payload_of(rec);
  words.push_back(0);
  zv_api_yolov3_detect_out_t four = rec, mask = rec;
  four.input_num = 4;
  // mask[3] = 9 names an anchor past the table of 18 biases, so the handler refuses it.
  mask.mask[3] = 9.0f;
  struct Case {
    const char *what;
    std::vector<uint32_t> payload;
    const char *text;
  };
  const Case cases[] = {
      {"record too long", words, ": size == sizeof(zv_api_yolov3_detect_out_t)\n"},
      {"four heads", payload_of(four), ": rec.input_num >= 0 && rec.input_num <= YOLOV3_MAX_HEADS\n"},
      {"an anchor number past the table", payload_of(mask), "ASSERT info: API 178: mask[3]"},
  };
  // The refusals run on the card that just answered the no-head message.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    a = card.send(178, c.payload);
    ASSERT_TRUE(AnswerOk(card, a, 1009u));
    EXPECT_NE(card.console().find(c.text), std::string::npos) << card.console();
  }
}

}  // namespace
}  // namespace zv::test
