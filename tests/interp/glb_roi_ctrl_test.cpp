// The ROI pooling and position-sensitive ROI pooling controllers through the
// network-run API: one-layer networks written by the test-side writer on
// deferred cards with the race checker (and the ARM image), float and 8-bit
// against the plain references of their layers; bad records answer 1009 and
// leave the card serving.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "api_checks.h"
#include "cmd/bd_pool.h"
#include "fw_test.h"
#include "interp/fullnet.h"
#include "net_writer_detect.h"
#include "net_writer_select.h"
#include "ref/detect_ref.h"
#include "ref/psroi_fix8b_ref.h"

namespace zv::test {
namespace {

using namespace net;

// Type codes used both as the dtype of the network's tensors and as the layer's data size; 1
// (16-bit) appears only in the cases the controllers must refuse.
constexpr uint32_t kFp32 = 0, kFix16 = 1, kFix8 = 2;

// Two ROIs in image 0, one partly outside the map, one scaled by half.
const std::vector<float> kRois = {0, 1, 2, 9, 8, 0, 5, 4, 14, 12, 0, -2, -1, 6, 5};

// Every ROI row holds five floats, so the second input is [num_rois, 5] float whatever the map's
// type; the layer's words name input 1 (map), input 2 (ROIs) and output 10, in that order.
NetRun roi_net(uint32_t type, uint32_t data_size, const Record &r, std::vector<uint32_t> map_shape,
               uint32_t map_dtype, uint32_t num_rois) {
  return one_layer({{map_dtype, map_shape}, {kFp32, {num_rois, 5}}}, 1,
                   glb_layer(type, data_size, r,
                             Words().append(net_io_ref(1)).append(net_io_ref(2)).append(net_io_ref(10))));
}

// An 8-bit map in 4N storage: byte 0 of each word is the map's, bytes 1 to 3
// belong to other images.
std::vector<uint8_t> words_4n(const std::vector<int> &bytes) {
  std::vector<uint8_t> w;
  // The three filler bytes differ from word to word (i * 7, i * 11, 3), so a controller reading
  // the wrong byte lane gives a wrong result; for bytes {5, -1} the words are 5 0 0 3 and 255 7 11
  // 3.
  for (size_t i = 0; i < bytes.size(); i++) w.insert(w.end(), {uint8_t(bytes[i]), uint8_t(i * 7), uint8_t(i * 11), 3});
  return w;
}

// Byte 0 of ROI r's block element e lies in byte r % 4 of group r / 4's words.
void expect_4n_rois(const std::vector<uint8_t> &got, const std::vector<int> &want, size_t rois, size_t block) {
  // Counts every mismatch but reports only the first five, so a wholly wrong output stays
  // readable; the final EXPECT_EQ still fails on any count above zero.
  size_t bad = 0;
  for (size_t r = 0; r < rois; r++)
    for (size_t e = 0; e < block; e++) {
      // Outputs are grouped four ROIs to a group, each group block words long; with block 18, ROI
      // 5's element 2 sits at 72 + 8 + 1 = 81.
      const uint8_t g = got[(r / 4) * 4 * block + 4 * e + r % 4];
      if (g != uint8_t(want[r * block + e]) && bad++ < 5)
        ADD_FAILURE() << "roi " << r << " element " << e << ": " << int(g) << " want " << want[r * block + e];
    }
  EXPECT_EQ(bad, 0u);
}

TEST(GlbRoiCtrl, RoiPoolingFloatAndEightBitAgainstTheReference) {
  // With 15 ROI values R is 3, and each ROI yields C * ph * pw = 18 values.
  const int C = 3, H = 10, W = 12, ph = 2, pw = 3;
  const uint32_t R = uint32_t(kRois.size() / 5);
  std::vector<float> map(size_t(C * H * W));
  // A deterministic mix of negative and positive halves (from -35 to 15) with no random source, so
  // runs on every card compare against the same reference.
  for (size_t i = 0; i < map.size(); i++) map[i] = float(int((i * 37) % 101) - 70) * 0.5f;
  std::vector<int> bytes(map.size());
  // Signed bytes from -127 to 127; byte_map is the same values as floats, so the float reference
  // serves the 8-bit run too.
  for (size_t i = 0; i < bytes.size(); i++) bytes[i] = int((i * 37) % 255) - 127;
  std::vector<float> byte_map(bytes.begin(), bytes.end());
  const size_t block = size_t(C * ph * pw);
  for_each_api_card([&](host::Card &card) {
    // The ROIs are written once per card and shared by both runs; only the map changes between
    // them.
    put(card, kNetIn[1], kRois);
    {
      SCOPED_TRACE("float, spatial scale 0.5");
      put(card, kNetIn[0], map);
      run_ok(card, roi_net(DYNAMIC_LAYER_ROIPOOLING, kFp32, roi_pooling_record(ph, pw, 0.5f), {1, C, H, W}, kFp32, R));
      const std::vector<float> want = ref::roi_pool(map, C, H, W, kRois, ph, pw, 0.5f);
      // Compared exactly, not within a tolerance: pooled values are taken from the map, so the
      // card must reproduce them bit for bit.
      EXPECT_EQ(get<float>(card, kNetOut[0], want.size()), want);
      EXPECT_EQ(out_shape(card, 0).shape, (std::vector<uint32_t>{R, C, ph, pw}));
    }
    {
      SCOPED_TRACE("signed 8-bit, 4N");
      put(card, kNetIn[0], words_4n(bytes));
      // The trailing 1 of the record marks the bytes signed, and the scale is 1.0 here against 0.5
      // in the float run.
      run_ok(card,
             roi_net(DYNAMIC_LAYER_ROIPOOLING, kFix8, roi_pooling_record(ph, pw, 1.0f, 1), {1, C, H, W}, kFix8, R));
      const std::vector<float> want = ref::roi_pool(byte_map, C, H, W, kRois, ph, pw, 1.0f);
      // Three ROIs fit in one group of four, so one group of 4 * block bytes holds the whole
      // output.
      expect_4n_rois(get<uint8_t>(card, kNetOut[0], 4 * block), std::vector<int>(want.begin(), want.end()), R, block);
      EXPECT_EQ(out_shape(card, 0).shape, (std::vector<uint32_t>{R, C, ph, pw}));
    }
  });
}

TEST(GlbRoiCtrl, PsRoiPoolingFloatAndEightBitAgainstTheReference) {
  // The map needs od * group * group channels (18 here), one per output channel and bin position.
  const int od = 2, group = 3, C = od * group * group, H = 9, W = 11;
  const uint32_t R = uint32_t(kRois.size() / 5);
  std::vector<float> map(size_t(C * H * W));
  for (size_t i = 0; i < map.size(); i++) map[i] = float(int((i * 29) % 97) - 40) * 0.25f;
  std::vector<int> bytes(map.size());
  // Bytes from 0 to 255, read as unsigned by this run's record.
  for (size_t i = 0; i < bytes.size(); i++) bytes[i] = int((i * 29) % 256);
  const size_t block = size_t(od * group * group);
  for_each_api_card([&](host::Card &card) {
    put(card, kNetIn[1], kRois);
    {
      SCOPED_TRACE("float, spatial scale 0.5");
      put(card, kNetIn[0], map);
      run_ok(card,
             roi_net(DYNAMIC_LAYER_PSROIPOOLING, kFp32, psroi_pooling_record(od, group, 0.5f), {1, C, H, W}, kFp32, R));
      const std::vector<float> want = ref::psroi_pool(map, H, W, kRois, od, group, 0.5f);
      const std::vector<float> got = get<float>(card, kNetOut[0], want.size());
      // Unlike ROI pooling this output is compared within 1e-5, as PS-ROI pooling averages over
      // each bin.
      for (size_t i = 0; i < want.size(); i++) EXPECT_NEAR(got[i], want[i], 1e-5f) << i;
      EXPECT_EQ(out_shape(card, 0).shape, (std::vector<uint32_t>{R, od, group, group}));
    }
    {
      SCOPED_TRACE("unsigned 8-bit, 4N: the sign option reaches input and output");
      put(card, kNetIn[0], words_4n(bytes));
      run_ok(card, roi_net(DYNAMIC_LAYER_PSROIPOOLING, kFix8, psroi_pooling_record(od, group, 1.0f, 0), {1, C, H, W},
                           kFix8, R));
      // The two false arguments tell the reference that both input and output are unsigned,
      // matching the record's sign option 0.
      const std::vector<int> want =
          ref::psroi_pool_fix8b(bytes, H, W, kRois, od, group, 1.0f, false, false, dev_table_i, dev_table_e);
      expect_4n_rois(get<uint8_t>(card, kNetOut[0], 4 * block), want, R, block);
    }
  });
}

// Kernels and bins of 16 rows or columns or more (past the pooling command's
// 4-bit strides), and 8-bit ROI outputs larger than the byte staging area,
// float and 8-bit, with 64 guard bytes behind every output.
TEST(GlbRoiCtrl, KernelsOf16OrMoreAndWideEightBitOutputs) {
  struct Case {
    const char *what;
    uint32_t type, dtype;
    int C, H, W, a, b;  // ROI pooling: pooled_h, pooled_w; PS-ROI: output_dim, group_size
    std::vector<float> rois;
  };
  // Four ROIs, the last partly outside the map at x = -1.
  const std::vector<float> four = {0, 0, 0, 3, 3, 0, 1, 0, 3, 2, 0, 2, 2, 2, 2, 0, -1, 1, 5, 3};
  const Case cases[] = {
      {"ROI pooling, float: 112 cells into 7 x 7, kernels of 16", DYNAMIC_LAYER_ROIPOOLING, kFp32, 3, 116, 118, 7, 7,
       {0, 2, 3, 113, 114, 0, 40, 30, 63, 53}},
      {"ROI pooling, 8-bit: kernels 22 x 18, partly outside the map", DYNAMIC_LAYER_ROIPOOLING, kFix8, 66, 40, 48, 2,
       3, {0, 3, 2, 52, 42, 0, -4, 0, 35, 2}},
      {"ROI pooling, 8-bit: 2048 channels of 20 x 20 bins, four ROIs", DYNAMIC_LAYER_ROIPOOLING, kFix8, 2048, 4, 4, 20,
       20, four},
      {"ROI pooling, 8-bit: 2048 channels of 20 x 20 bins, five ROIs", DYNAMIC_LAYER_ROIPOOLING, kFix8, 2048, 4, 4, 20,
       20, {0, 0, 0, 3, 3, 0, 1, 0, 3, 2, 0, 2, 2, 2, 2, 0, -1, 1, 5, 3, 0, 3, 1, 3, 3}},
      {"PS-ROI pooling, float: bins of 20 x 17", DYNAMIC_LAYER_PSROIPOOLING, kFp32, 12, 42, 36, 3, 2,
       {0, 1, 0, 34, 39}},
      {"PS-ROI pooling, 8-bit: a 1 x 20 row and bins of 16 x 16", DYNAMIC_LAYER_PSROIPOOLING, kFix8, 1, 34, 33, 1, 1,
       {0, 0, 0, 19, 0, 0, 1, 2, 16, 17}},
  };
  for_each_api_card([&](host::Card &card) {
    for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      const bool roi = c.type == DYNAMIC_LAYER_ROIPOOLING, fix8 = c.dtype == kFix8;
      const uint32_t R = uint32_t(c.rois.size() / 5);
      std::vector<float> map(size_t(c.C * c.H * c.W));
      for (size_t i = 0; i < map.size(); i++) map[i] = float(int((i * 37) % 101) - 70) * 0.5f;
      std::vector<int> bytes(map.size());
      for (size_t i = 0; i < bytes.size(); i++) bytes[i] = int((i * 37) % 255) - 127;
      // Per ROI, ROI pooling yields C * pooled_h * pooled_w values and PS-ROI pooling output_dim *
      // group * group; for 2048 channels of 20 x 20 bins that is 819200 bytes.
      const size_t block = roi ? size_t(c.C * c.a * c.b) : size_t(c.a * c.b * c.b);
      // 8-bit ROIs are rounded up to groups of four words: five ROIs take 4 * block * 2 bytes, as
      // many as eight would; float takes four bytes per value.
      const size_t out_bytes = fix8 ? 4 * block * ((R + 3) / 4) : 4 * block * R;
      put(card, kNetIn[1], c.rois);
      if (fix8) put(card, kNetIn[0], words_4n(bytes));
      else put(card, kNetIn[0], map);
      // The output is prefilled with 0xee so that the 64 bytes past its end show any write beyond
      // it.
      put(card, kNetOut[0], std::vector<uint8_t>(out_bytes + 64, 0xee));
      // Both records use scale 1.0 and the sign option 1, so the 8-bit references below take
      // signed bytes.
      const Record rec = roi ? roi_pooling_record(uint32_t(c.a), uint32_t(c.b), 1.0f, 1)
                             : psroi_pooling_record(uint32_t(c.a), uint32_t(c.b), 1.0f, 1);
      run_ok(card, roi_net(c.type, c.dtype, rec, {1, uint32_t(c.C), uint32_t(c.H), uint32_t(c.W)}, c.dtype, R));
      const std::vector<uint8_t> got = get<uint8_t>(card, kNetOut[0], out_bytes + 64);
      EXPECT_EQ(std::vector<uint8_t>(got.begin() + long(out_bytes), got.end()), std::vector<uint8_t>(64, 0xee))
          << "bytes past the output were written";
      if (fix8) {
        std::vector<int> want;
        if (roi) {
          const std::vector<float> pooled =
              ref::roi_pool(std::vector<float>(bytes.begin(), bytes.end()), c.C, c.H, c.W, c.rois, c.a, c.b, 1.0f);
          want.assign(pooled.begin(), pooled.end());
        } else {
          // Both true arguments make the reference treat input and output as signed, as the
          // record's option 1 asks.
          want = ref::psroi_pool_fix8b(bytes, c.H, c.W, c.rois, c.a, c.b, 1.0f, true, true, dev_table_i, dev_table_e);
        }
        expect_4n_rois(got, want, R, block);
        // The 8-bit case is fully checked here; the float comparison below applies only to float
        // cases.
        continue;
      }
      const std::vector<float> want = roi ? ref::roi_pool(map, c.C, c.H, c.W, c.rois, c.a, c.b, 1.0f)
                                          : ref::psroi_pool(map, c.H, c.W, c.rois, c.a, c.b, 1.0f);
      const std::vector<float> f = get<float>(card, kNetOut[0], want.size());
      // A tolerance relative to each value's size, as bins of 16 and more sum many terms.
      for (size_t i = 0; i < want.size(); i++) EXPECT_NEAR(f[i], want[i], 1e-5f * (1 + std::fabs(want[i]))) << i;
    }
  });
}

TEST(GlbRoiCtrl, EmptyInputsRegisterTheirShapeAndBadRecordsAnswer1009) {
  auto card = deferred_card(Backend::Native, 2);
  // The output is refilled with this canary before each empty run to prove that no command wrote
  // it.
  const std::vector<float> canary(64, -3.0f);
  put(*card, kNetIn[0], std::vector<float>(4 * 6 * 6, 1.0f));
  put(*card, kNetIn[1], kRois);
  struct Empty {
    const char *what;
    uint32_t type;
    Record r;
    std::vector<uint32_t> map;
    uint32_t rois;
    std::vector<uint32_t> shape;
  };
  // An empty input still registers its output shape: no ROIs give [0, 4, 2, 2], and an empty map
  // with three ROIs gives [3, output_dim, group, group].
  const Empty empties[] = {
      {"no ROIs", DYNAMIC_LAYER_ROIPOOLING, roi_pooling_record(2, 2, 1.0f), {1, 4, 6, 6}, 0, {0, 4, 2, 2}},
      {"an empty map", DYNAMIC_LAYER_PSROIPOOLING, psroi_pooling_record(1, 2, 1.0f), {1, 4, 0, 6}, 3, {3, 1, 2, 2}},
  };
  for (const Empty &e : empties) {
    SCOPED_TRACE(e.what);
    put(*card, kNetOut[0], canary);
    run_ok(*card, roi_net(e.type, kFp32, e.r, e.map, kFp32, e.rois));
    EXPECT_EQ(out_shape(*card, 0).shape, e.shape);
    EXPECT_EQ(get<float>(*card, kNetOut[0], canary.size()), canary) << "no command may write the output";
  }
  // Run after each refused network to show the card still serves; its three ROIs match the ROI
  // tensor written above.
  const NetRun good = roi_net(DYNAMIC_LAYER_ROIPOOLING, kFp32, roi_pooling_record(2, 2, 1.0f), {1, 4, 6, 6}, kFp32, 3);
  struct Bad {
    const char *what;
    NetRun net;
    const char *cond;
  };
  // Each entry is refused with the given text: maps must have four dimensions, and 16-bit data is
  // refused by each controller by name.
  const Bad bads[] = {
      {"ROI pooling of a 3-dim map", roi_net(DYNAMIC_LAYER_ROIPOOLING, kFp32, roi_pooling_record(2, 2, 1.0f),
                                              {4, 6, 6}, kFp32, 3), "bottom.dims == 4"},
      {"PS-ROI pooling of a 5-dim map", roi_net(DYNAMIC_LAYER_PSROIPOOLING, kFp32, psroi_pooling_record(1, 2, 1.0f),
                                                 {1, 1, 4, 6, 6}, kFp32, 3), "bottom.dims == 4"},
      {"16-bit ROI pooling", roi_net(DYNAMIC_LAYER_ROIPOOLING, kFix16, roi_pooling_record(2, 2, 1.0f), {1, 4, 6, 6},
                                     kFix16, 3), "dynamic_glb_roipooling_layer_ctrl: "},
      {"16-bit PS-ROI pooling", roi_net(DYNAMIC_LAYER_PSROIPOOLING, kFix16, psroi_pooling_record(1, 2, 1.0f),
                                        {1, 4, 6, 6}, kFix16, 3), "dynamic_glb_psroipooling_layer_ctrl: "},
  };
  for (const Bad &b : bads) {
    SCOPED_TRACE(b.what);
    // Every bad network runs on the same card in turn, so a refusal that left the card unusable
    // would fail the next entry as well as good.
    run_fails(*card, b.net, b.cond, good);
  }
}

}  // namespace
}  // namespace zv::test
