// The prior-box, YOLO region and NMS controllers through the network-run API:
// one-layer networks written by the test-side writer on deferred cards with
// the race checker (the ARM image for a sample), against the plain references
// of their layers; bad records answer 1009 and leave the card serving.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "api_checks.h"
#include "fw_test.h"
#include "interp/fullnet.h"
#include "net_writer_select.h"
#include "ref/detect_ref.h"

namespace zv::test {
namespace {

using namespace net;
using ref::Rect;

// kInt32 is the data size of the NMS index output and the shape tensor.
constexpr uint32_t kFp32 = 0, kInt32 = 3;
const uint64_t kSeeds[] = {1, 2, 3};

// ---- prior boxes ----

struct Prior {
  std::vector<float> min_sizes, max_sizes, ratios, variances;
  // `num_priors` is set separately from the size lists, so a test can make it disagree with them.
  int32_t num_priors;
  // Zero image sizes and steps mean "derive them", as prior_ref does.
  uint32_t img_w = 0, img_h = 0, layer_w = 0, layer_h = 0, net_w = 300, net_h = 300;
  float step_w = 0, step_h = 0, offset = 0.5f;
};

// Each count field is taken from its vector's size. `has_dim` and `dim` are used when the priors
// come in as the input.
Record prior_rec(const Prior &p, std::vector<int32_t> out_shape, bool has_dim = false, uint32_t dim = 0,
                 float scale = 1.0f) {
  priorbox_param_t r = {};
  r.out_dims = uint32_t(out_shape.size());
  for (size_t i = 0; i < out_shape.size(); i++) r.out_shape[i] = out_shape[i];
  for (size_t i = 0; i < p.min_sizes.size(); i++) r.min_sizes[i] = p.min_sizes[i];
  r.real_min_size = uint32_t(p.min_sizes.size());
  for (size_t i = 0; i < p.max_sizes.size(); i++) r.max_sizes[i] = p.max_sizes[i];
  r.max_size_num = uint32_t(p.max_sizes.size());
  for (size_t i = 0; i < p.ratios.size(); i++) r.aspect_ratios[i] = p.ratios[i];
  r.aspect_ratio_num = uint32_t(p.ratios.size());
  for (size_t i = 0; i < p.variances.size(); i++) r.variances[i] = p.variances[i];
  r.variance_num = uint32_t(p.variances.size());
  r.num_priors = p.num_priors;
  r.img_w = p.img_w;
  r.img_h = p.img_h;
  r.step_w = p.step_w;
  r.step_h = p.step_h;
  r.prior_offset = p.offset;
  r.prior_scale = scale;
  r.layer_w = p.layer_w;
  r.layer_h = p.layer_h;
  r.net_w = p.net_w;
  r.net_h = p.net_h;
  r.dim = dim;
  r.has_dim = has_dim;
  return record_of(r);
}

// The priors the layer must give: half extents in generation order (min, max,
// the ratios other than 1).
std::vector<float> prior_ref(const Prior &p) {
  // Only `img_w` decides whether the given image size or the net's is used. Case `one` gets 300 ×
  // 300.
  const uint32_t iw = p.img_w ? p.img_w : p.net_w, ih = p.img_w ? p.img_h : p.net_h;
  // Only `step_w` decides whether both given steps are used. Otherwise steps come from image /
  // layer size; for `one` that is 300 / 3 = 100 and 300 / 2 = 150.
  const float sw = p.step_w != 0 ? p.step_w : float(iw) / float(p.layer_w);
  const float sh = p.step_w != 0 ? p.step_h : float(ih) / float(p.layer_h);
  std::vector<float> hw, hh;
  // Half extents divide by twice the image size. For `one`, min 30 gives 30 / 600 = 0.05 both
  // ways.
  const float W2 = 2.0f * float(iw), H2 = 2.0f * float(ih);
  for (size_t i = 0; i < p.min_sizes.size(); i++) {
    const float m = p.min_sizes[i];
    hw.push_back(m / W2);
    hh.push_back(m / H2);
    if (!p.max_sizes.empty()) {
      // The max prior is sqrt(min × max). For 30 and 60 that is 42.43, giving a half extent of
      // 0.0707.
      const float s = std::sqrt(m * p.max_sizes[i]);
      hw.push_back(s / W2);
      hh.push_back(s / H2);
    }
    for (float r : p.ratios) {
      // Ratio 1 is skipped because the min prior already has that shape. Ratio 2 gives width m·√2
      // and height m/√2.
      if (std::fabs(double(r) - 1.0) < 1e-6) continue;
      hw.push_back(m * std::sqrt(r) / W2);
      hh.push_back(m / std::sqrt(r) / H2);
    }
  }
  return ref::prior_boxes(int(p.layer_w), int(p.layer_h), int(iw), int(ih), sw, sh, p.offset, hw, hh, false,
                          p.variances);
}

NetRun prior_net(const Record &r) {
  // The [1, 8, 2, 3] input is never filled in the generation cases; only the record shapes the
  // output.
  return one_layer({{kFp32, {1, 8, 2, 3}}}, 1,
                   glb_layer(DYNAMIC_LAYER_PRIORBOX, kFp32, r, Words().append(net_io_ref(1)).append(net_io_ref(10))));
}

TEST(GlbDetectCtrl, PriorBoxesFromSizesRatiosAndDerivedSteps) {
  struct Case {
    const char *what;
    Prior p;
  };
  // Four priors per position: min, sqrt(min × max), ratio 2 and ratio 0.5.
  Prior one{{30}, {60}, {1.0f, 2.0f, 0.5f}, {0.1f, 0.1f, 0.2f, 0.2f}, 4};
  one.layer_w = 3, one.layer_h = 2;  // image sizes 0: the net's; steps derived
  // Per min size, one min prior and one ratio-2 prior, giving 4 in all.
  Prior two{{20, 40}, {}, {2.0f}, {0.1f}, 4};
  two.layer_w = 4, two.layer_h = 3, two.img_w = 200, two.img_h = 100, two.step_w = 50, two.step_h = 40;
  const Case cases[] = {{"one min size with a max and three ratios", one}, {"two min sizes, one variance", two}};
  for_each_api_card([&](host::Card &card) {
    for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      // Floats per row. For `one`: 6 positions × 4 priors × 4 = 96. Row 0 holds boxes and row 1
      // holds variances.
      const int32_t count = int32_t(c.p.layer_w * c.p.layer_h) * c.p.num_priors * 4;
      run_ok(card, prior_net(prior_rec(c.p, {1, 2, count})));
      const std::vector<float> want = prior_ref(c.p);
      // The reference size is checked before it is used to index what the card returned.
      ASSERT_EQ(want.size(), size_t(2 * count));
      const std::vector<float> got = get<float>(card, kNetOut[0], want.size());
      for (size_t i = 0; i < want.size(); i++) EXPECT_NEAR(got[i], want[i], 1e-6f) << i;
      EXPECT_EQ(out_shape(card, 0).shape, (std::vector<uint32_t>{1, 2, uint32_t(count)}));
    }
  });
}

TEST(GlbDetectCtrl, PriorBoxesGivenAsTheInputAreCopied) {
  std::vector<float> priors(2 * 12);
  // 24 floats 0.00..0.23, declared as 12 per row through `dim`.
  for (size_t i = 0; i < priors.size(); i++) priors[i] = float(i) * 0.01f;
  for (uint64_t seed : kSeeds) {
    auto card = deferred_card(Backend::Native, seed);
    put(*card, kNetIn[0], priors);
    Prior p{{}, {}, {}, {}, 0};
    // Zero out-shape and num_priors 0 are accepted only because has_dim is set.
    run_ok(*card, prior_net(prior_rec(p, {0, 0, 0}, true, 12)));
    EXPECT_EQ(get<float>(*card, kNetOut[0], priors.size()), priors);
    EXPECT_EQ(out_shape(*card, 0).shape, (std::vector<uint32_t>{1, 2, 12}));
  }
}

// 8-bit priors: value x 128 / scale + 0.5, limited to [-128, 127], truncated;
// a 4N output holds byte k of the 1N bytes in byte 0 of word k. Priors given
// as the input (8-bit, has_dim) reach a 4N output the same way.
TEST(GlbDetectCtrl, EightBitPriorBoxesIn1NAnd4N) {
  constexpr uint32_t kFix8 = 2;
  Prior p{{30}, {60}, {1.0f, 2.0f, 0.5f}, {0.1f, 0.1f, 0.2f, 0.2f}, 4};
  p.layer_w = 3, p.layer_h = 2;
  const int32_t count = int32_t(p.layer_w * p.layer_h) * p.num_priors * 4;
  const std::vector<float> f = prior_ref(p);
  // The layer is always 8-bit. The input type and the output mode (0 for 1N, 2 for 4N) vary.
  auto net = [&](const Record &r, uint32_t out_mode, uint32_t in_dtype) {
    return one_layer({{in_dtype, {1, 8, 2, 3}}}, 1,
                     glb_layer(DYNAMIC_LAYER_PRIORBOX, kFix8, r, Words().append(net_io_ref(1)).append(net_io_ref(10)),
                               0, out_mode));
  };
  for_each_api_card([&](host::Card &card) {
    for (const auto &[scale, out_mode] : {std::pair<float, uint32_t>{1.0f, 0}, {0.37f, 2}}) {
      SCOPED_TRACE(out_mode == 2 ? "4N, scale 0.37 saturating" : "1N, scale 1");
      std::vector<int8_t> want;
      // At scale 0.37, k is about 345.9. So v = 0.5 gives 173.5, which is clipped to 127, while v
      // = -0.001 truncates to 0.
      const float k = 128.0f / scale;
      for (float v : f) want.push_back(int8_t(int(std::min(std::max(v * k + 0.5f, -128.0f), 127.0f))));
      run_ok(card, net(prior_rec(p, {1, 2, count}, false, 0, scale), out_mode, kFp32));
      EXPECT_EQ(out_shape(card, 0).shape, (std::vector<uint32_t>{1, 2, uint32_t(count)}));
      if (out_mode == 2) {
        const std::vector<int8_t> words = get<int8_t>(card, kNetOut[0], 4 * want.size());
        std::vector<int8_t> got;
        // A 4N read takes 4 × N bytes and keeps byte 0 of each word.
        for (size_t i = 0; i < want.size(); i++) got.push_back(words[4 * i]);
        EXPECT_EQ(got, want);
      } else {
        EXPECT_EQ(get<int8_t>(card, kNetOut[0], want.size()), want);
      }
    }
    std::vector<int8_t> given(size_t(2 * count));
    // The bytes cycle through (7i mod 256) - 128.
    for (size_t i = 0; i < given.size(); i++) given[i] = int8_t(int(i * 7 % 256) - 128);
    put(card, kNetIn[0], given);
    for (const uint32_t out_mode : {2u, 0u}) {
      SCOPED_TRACE(out_mode == 2 ? "8-bit priors given as the input into 4N" : "8-bit priors given as the input, 1N");
      // A 0x55 fill makes bytes left from the earlier 4N run distinguishable from freshly written
      // ones.
      put(card, kNetOut[0], std::vector<int8_t>(4 * given.size(), 0x55));
      run_ok(card, net(prior_rec(p, {0, 0, 0}, true, uint32_t(count)), out_mode, kFix8));
      EXPECT_EQ(out_shape(card, 0).shape, (std::vector<uint32_t>{1, 2, uint32_t(count)}));
      const std::vector<int8_t> words = get<int8_t>(card, kNetOut[0], 4 * given.size());
      std::vector<int8_t> got;
      for (size_t i = 0; i < given.size(); i++) got.push_back(words[out_mode == 2 ? 4 * i : i]);
      EXPECT_EQ(got, given);
    }
  });
}

// 96 = 6 positions × 4 priors × 4.
TEST(GlbDetectCtrl, PriorCountsThatDisagreeFail) {
  auto card = deferred_card(Backend::Native, 2);
  Prior p{{30}, {60}, {1.0f, 2.0f, 0.5f}, {0.1f}, 4};
  p.layer_w = 3, p.layer_h = 2;
  const NetRun good = prior_net(prior_rec(p, {1, 2, 96}));
  Prior three = p;
  // Three priors with a matching count of 72 (6 × 3 × 4) still disagree with the sizes and ratios.
  three.num_priors = 3;
  run_fails(*card, prior_net(prior_rec(three, {1, 2, 72})), "num_priors == (real_min_size * (1 + max_num + aspect_num))",
            good);
  Prior none = p;
  // Zero priors without has_dim are refused.
  none.num_priors = 0;
  run_fails(*card, prior_net(prior_rec(none, {1, 2, 0})), "num_priors > 0 || has_dim", good);
}

// ---- YOLO region ----

TEST(GlbDetectCtrl, YoloRegionRightAlignsTheExtents) {
  // num 2, classes 3, coords 4, no background, softmax: 16 channels.
  const Record r = record<yolo_param_t>([](auto &r) {
    r.region_arg[0] = 2; r.region_arg[1] = 3; r.region_arg[2] = 4; r.region_arg[3] = 0; r.region_arg[4] = 1;
  });
  struct Case {
    const char *what;
    std::vector<uint32_t> shape;
    int n;
  };
  const Case cases[] = {{"[2, 16, 3, 5]", {2, 16, 3, 5}, 2}, {"[16, 3, 5]", {16, 3, 5}, 1}};
  for (uint64_t seed : kSeeds) {
    auto card = deferred_card(Backend::Native, seed);
    for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      // There are 16 channels × 15 positions (3 × 5) per batch item.
      const size_t count = size_t(c.n) * 16 * 15;
      std::vector<float> in(count);
      // Inputs are multiples of 0.25 in [-3.5, 3.5].
      for (size_t i = 0; i < count; i++) in[i] = float(int(i * 13 % 29) - 14) * 0.25f;
      put(*card, kNetIn[0], in);
      run_ok(*card, one_layer({{kFp32, c.shape}}, 1,
                              glb_layer(DYNAMIC_LAYER_YOLO, kFp32, r, Words().append(net_io_ref(1)).append(net_io_ref(10)))));
      // The reference arguments repeat the record: num 2, classes 3, coords 4, no background,
      // softmax.
      const std::vector<float> want = ref::yolo_region(in, c.n, 16, 15, 2, 3, 4, false, true);
      const std::vector<float> got = get<float>(*card, kNetOut[0], count);
      for (size_t i = 0; i < count; i++) EXPECT_NEAR(got[i], want[i], 1e-5f) << i;
      // The output keeps the input's shape, 3-dim or 4-dim.
      EXPECT_EQ(out_shape(*card, 0).shape, c.shape);
    }
  }
  auto card = deferred_card(Backend::Native, 1);
  const Words refs = Words().append(net_io_ref(1)).append(net_io_ref(10));
  run_fails(*card, one_layer({{kFp32, {1, 1, 16, 3, 5}}}, 1, glb_layer(DYNAMIC_LAYER_YOLO, kFp32, r, refs)),
            "bottom.dims <= 4", one_layer({{kFp32, {1, 16, 3, 5}}}, 1, glb_layer(DYNAMIC_LAYER_YOLO, kFp32, r, refs)));
}

// ---- NMS ----

TEST(GlbDetectCtrl, NmsKeepsAtMostTheShapeTensorsLimit) {
  std::vector<Rect> boxes;
  for (int i = 0; i < 12; i++) {
    // x is one of 0, 6, …, 24 and y one of 0, 5, 10, 15, so the 10 × 8 boxes overlap.
    const float x = float((i * 7) % 5) * 6.0f, y = float((i * 3) % 4) * 5.0f;
    // Because 5 is coprime to 12, (i × 5) % 12 covers 0..11 once, so all twelve scores differ and
    // the score order is unambiguous.
    boxes.push_back({x, y, x + 10.0f, y + 8.0f, float((i * 5) % 12) * 0.0625f + 0.01f});
  }
  std::vector<float> b4, sc;
  for (const Rect &b : boxes) {
    b4.insert(b4.end(), {b.x1, b.y1, b.x2, b.y2});
    sc.push_back(b.score);
  }
  const Record r = record<nms_param_t>([](auto &r) {
    // A threshold of -1 lets every score (all ≥ 0.01) through. Mode 3 takes its limit from a shape
    // tensor.
    r.iou_threshold = 0.3f; r.score_threshold = -1.0f; r.nms_mode = 3; r.buffer_offset = 0x2000000;
  });
  const Record all = record<nms_param_t>([](auto &r) {
    r.iou_threshold = 0.3f; r.score_threshold = -1.0f; r.nms_mode = 0; r.buffer_offset = 0x2000000;
  });
  for (uint64_t seed : kSeeds) {
    auto card = deferred_card(Backend::Native, seed);
    put(*card, kNetIn[0], b4);
    put(*card, kNetIn[1], sc);
    // Net input 3 holds the limit of 2 as int32.
    put(*card, kNetIn[2], std::vector<int32_t>{2});
    for (bool limited : {true, false}) {
      SCOPED_TRACE(limited ? "mode 3, limit 2 from the shape tensor" : "mode 0, limit the score count");
      NetRun n;
      n.inputs = {NetIo{1, kNetIn[0], kFp32, {12, 4}}, NetIo{2, kNetIn[1], kFp32, {12}},
                  NetIo{3, kNetIn[2], kInt32, {1}}};
      n.outputs = {NetIo{10, kNetOut[0]}};
      Words refs = Words().append(net_io_ref(1)).append(net_io_ref(2));
      if (limited) {
        // A device-to-host transfer copies input 3 into shape 5. The NMS layer then lists shape 5
        // before its output.
        n.groups.push_back(global_group({3}, {key(5, 1)},
                                        transfer_layer(DYNAMIC_LAYER_DEVICE2HOST, 0,
                                                       Words().append(net_io_ref(3)).append(shape_ref(5)))));
        refs.append(shape_ref(5));
      }
      refs.append(net_io_ref(10));
      n.groups.push_back(global_group(limited ? std::vector<uint32_t>{1, 2, 5} : std::vector<uint32_t>{1, 2}, {},
                                      glb_layer(DYNAMIC_LAYER_NMS, kInt32, limited ? r : all, refs)));
      run_ok(*card, n);
      const std::vector<int> want =
          ref::greedy_nms(boxes, ref::score_order(boxes), boxes.size(), 0.3f, false, limited ? 2 : ~size_t(0));
      // The output is 1-dim, one index per kept box.
      ASSERT_EQ(out_shape(*card, 0).shape, std::vector<uint32_t>{uint32_t(want.size())});
      EXPECT_EQ(get<int32_t>(*card, kNetOut[0], want.size()), std::vector<int32_t>(want.begin(), want.end()));
    }
    // A float output is refused.
    NetRun good;
    good.inputs = {NetIo{1, kNetIn[0], kFp32, {12, 4}}, NetIo{2, kNetIn[1], kFp32, {12}}};
    good.outputs = {NetIo{10, kNetOut[0]}};
    const Words refs = Words().append(net_io_ref(1)).append(net_io_ref(2)).append(net_io_ref(10));
    good.groups.push_back(global_group({1, 2}, {}, glb_layer(DYNAMIC_LAYER_NMS, kInt32, all, refs)));
    NetRun bad = good;
    // The bad network differs from the good one only in the f32 layer data size.
    bad.groups[0] = global_group({1, 2}, {}, glb_layer(DYNAMIC_LAYER_NMS, kFp32, all, refs));
    run_fails(*card, bad, "ctx->middle_value->data_size == DSIZE_INT32", good);
  }
}

}  // namespace
}  // namespace zv::test
