// The pooling family's APIs (52, 73, 88, 95, 122, 163, 166, 167) end to end:
// messages through the host driver on three deferred seeds with the race
// checker and on the ARM image, each against the plain reference; zero
// counts, a zero stride and wrong record sizes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "api_checks.h"
#include "card.h"
#include "fw_test.h"
#include "layers/pool/adaptive_pooling.h"
#include "layers/pool/interp.h"
#include "layers/pool/pooling.h"
#include "layers/pool/pooling_fix8b.h"
#include "layers/pool/pooling_train.h"
#include "layers/pool/upsample.h"
#include "raw_record.h"
#include "ref/pool_ref.h"

namespace zv::test {
namespace {

using host::Card;
using ref::conv::T4;

// Device addresses for the input, the output and the mask of position outputs; each test writes
// and reads its buffers only at these three addresses.
constexpr uint64_t kIn = 0x101000000ull;
constexpr uint64_t kOut = 0x103000000ull;
constexpr uint64_t kMask = 0x105000000ull;

// Each element is ((i * 29 + salt * 7) % 83 - 41) / 8, a multiple of one eighth from -41/8 to
// 41/8. For example, element 0 with salt 1 is (7 - 41) / 8 = -4.25. Eighths in this range are
// exact in float, so narrowing them loses nothing. A different salt per message gives each API a
// different input.
T4 values(int n, int c, int h, int w, int salt) {
  T4 t(n, c, h, w);
  for (size_t i = 0; i < t.v.size(); i++) t.v[i] = double(int((i * 29 + salt * 7) % 83) - 41) / 8.0;
  return t;
}

// Narrows the reference's doubles to float32, the layout the float APIs read and write. Inputs
// from values() stay exact through this step.
std::vector<float> floats_of(const T4 &t) { return std::vector<float>(t.v.begin(), t.v.end()); }

// One message: its input bytes, and the bytes it must leave at each output.
struct Message {
  // Label used in SCOPED_TRACE to name the failing message.
  const char *what;
  uint32_t id;
  std::vector<uint32_t> payload;
  std::vector<uint8_t> input;
  // Pairs of device address and the exact bytes expected there. API 95 has two pairs, the maxima
  // at kOut and the positions at kMask; every other message has one.
  std::vector<std::pair<uint64_t, std::vector<uint8_t>>> outputs;
};

// Copies the elements' object bytes as they are in host memory, so the expected bytes use the
// host's byte order.
template <class T>
std::vector<uint8_t> bytes_of(const std::vector<T> &v) {
  std::vector<uint8_t> b(v.size() * sizeof(T));
  std::memcpy(b.data(), v.data(), b.size());
  return b;
}

// Builds one message per case. Each block computes its expected output from the same input it
// sends, so a block's record fields and reference parameters must be changed together.
std::vector<Message> messages() {
  std::vector<Message> m;
  {
    // 52: average of real elements, 3x3 stride 2, ceil rounding, host plan of
    // two output rows per slice.
    const int n = 2, c = 3, ih = 9, iw = 8, k = 3, s = 2, pad = 1;
    // The last argument requests ceil rounding, matching the record's ceil mode.
    const int oh = ref::pool::pool_extent(ih, k, pad, pad, s, true), ow = ref::pool::pool_extent(iw, k, pad, pad, s, true);
    ref::pool::Pool2d p;
    p.kh = p.kw = k, p.pad_t = p.pad_l = p.pad_b = p.pad_r = pad, p.stride_h = p.stride_w = s, p.avg = true;
    const T4 in = values(n, c, ih, iw, 1);
    const zv_api_pooling_forward_parallel_t r = {kIn, kOut, n, c, ih, iw, oh, ow, k, k, pad, pad, pad, pad, s, s, 1, 1,
                                                 4, 2 * s, 0.5f};
    m.push_back({"52 average", 52, payload_of(r), bytes_of(floats_of(in)),
                 {{kOut, bytes_of(floats_of(ref::pool::pool2d(in, p, oh, ow)))}}});
  }
  {
    // 52 with stride 20: the serial worker, which plans its own slices.
    const int n = 1, c = 2, ih = 45, iw = 41, k = 4, s = 20;
    // Floor extents with no pads: oh = (45 - 4) / 20 + 1 = 3 and ow = (41 - 4) / 20 + 1 = 2.
    const int oh = (ih - k) / s + 1, ow = (iw - k) / s + 1;
    ref::pool::Pool2d p;
    p.kh = p.kw = k, p.stride_h = p.stride_w = s;
    const T4 in = values(n, c, ih, iw, 2);
    const zv_api_pooling_forward_parallel_t r = {kIn, kOut, n, c, ih, iw, oh, ow, k, k, 0, 0, 0, 0, s, s, 0, 0, 0, 0, 0.0f};
    m.push_back({"52 max, stride 20", 52, payload_of(r), bytes_of(floats_of(in)),
                 {{kOut, bytes_of(floats_of(ref::pool::pool2d(in, p, oh, ow)))}}});
  }
  {
    // The reference repeats each input element size times, so a 4 x 5 plane becomes 12 x 15.
    const int n = 2, c = 3, ih = 4, iw = 5, size = 3;
    const T4 in = values(n, c, ih, iw, 3);
    const zv_api_upsample_forward_parallel_t r = {kIn, kOut, n, c, ih, iw, size, 4, 2, 0.5f};
    m.push_back({"73 upsample by 3", 73, payload_of(r), bytes_of(floats_of(in)),
                 {{kOut, bytes_of(floats_of(ref::pool::upsample(in, size)))}}});
  }
  {
    // 88: 6 rows, window 3, stride 2: the handler grows the bottom pad to 1,
    // so 3 output rows; 5 items in two 4N groups.
    const int n = 5, c = 2, ih = 6, iw = 7, groups = 2;
    // Five items round up to two 4N groups of four items per word, so the input is 2 * 2 * 6 * 7 *
    // 4 = 672 bytes. Each byte is (i * 71 + 5) truncated to 8 bits.
    std::vector<uint8_t> in(size_t(groups) * c * ih * iw * 4);
    for (size_t i = 0; i < in.size(); i++) in[i] = uint8_t(i * 71 + 5);
    ref::pool::PoolFix8b p;
    // The reference is given the bottom pad of 1 directly, while the record leaves it at 0. This
    // gives (6 + 1 - 3) / 2 + 1 = 3 output rows and (7 - 3) / 2 + 1 = 3 columns, the 3, 3 passed
    // below.
    p.kh = p.kw = 3, p.stride_h = p.stride_w = 2, p.pad_b = 1, p.pad_r = 0, p.in_sign = true;
    const std::vector<uint8_t> want = ref::pool::pool_fix8b(in, groups, c, ih, iw, p, 3, 3);
    // Zero-initialised, so every field not set below, such as the pads and the pooling mode, is 0.
    zv_api_pooling_fix8b_forward_parallel_t r = {};
    r.input_addr = kIn, r.output_addr = kOut, r.input_n = n, r.input_c = c, r.input_h = ih, r.input_w = iw;
    r.kh = r.kw = 3, r.stride_h = r.stride_w = 2, r.opd0_sign = 1, r.output_sign = 1;
    r.nc_slice = 4, r.oh_slice = 4, r.lmem_scale = 0.5f;
    m.push_back({"88 max with the grown pad", 88, payload_of(r), in, {{kOut, want}}});
  }
  {
    // 88: average 5x5 with pad 2 and the border rule: the border rows and
    // columns hold 3 or 4 input rows, constants 5 x 171 and 5 x 1.
    const int n = 4, c = 3, ih = 8, iw = 9;
    // Four items fill exactly one 4N group, so the input is c * ih * iw * 4 bytes and the
    // reference is called with one group.
    std::vector<uint8_t> in(size_t(c) * ih * iw * 4);
    for (size_t i = 0; i < in.size(); i++) in[i] = uint8_t(i * 37 + 11);
    ref::pool::PoolFix8b p;
    p.kh = p.kw = 5, p.pad_t = p.pad_b = p.pad_l = p.pad_r = 2, p.avg = p.border = true;
    // The output is requested at the input's own size, ih x iw.
    const std::vector<uint8_t> want = ref::pool::pool_fix8b(in, 1, c, ih, iw, p, ih, iw);
    // A 116-byte record filled field by field at byte offsets; its words are sent as the payload.
    RawRecord r(116);
    r.u64(0, kIn).u64(8, kOut).i32(16, n).i32(20, c).i32(24, ih).i32(28, iw).i32(32, 5).i32(36, 5);
    r.i32(40, 2).i32(44, 2).i32(48, 2).i32(52, 2).i32(56, 1).i32(60, 1).i32(64, 1).i32(68, 1);
    r.i32(104, 64).i32(108, ih).f32(112, 0.5f);
    m.push_back({"88 average 5x5 pad 2 with the border rule", 88, r.words, in, {{kOut, want}}});
  }
  {
    const int n = 2, c = 3, ih = 7, iw = 6, k = 3, s = 2, pad = 1;
    const T4 in = values(n, c, ih, iw, 4);
    pool_train_shape_t g;
    // The output extents come from the firmware's own shape helper, so the reference pools to the
    // same oh x ow that the handler computes.
    const conv_window_t w = conv_window_of(k, k, 1, 1, pad, pad, pad, pad, s, s);
    pool_train_shape_of(&g, ih, iw, &w, 0);
    // want holds both the maxima and their positions. APIs 95 and 122 are both checked against
    // want.pos, so their positions must agree with each other.
    const auto want = ref::pool::train_pool(in, k, k, pad, pad, s, s, g.oh, g.ow);
    const zv_api_pooling_train_forward_parallel_t r = {kIn, kOut, kMask, n, c, ih, iw, k, k, pad, pad, pad, pad, s, s, 0,
                                                       2, 0, 0.25f, 2};
    m.push_back({"95 maxima and positions, slices of 2 planes", 95, payload_of(r), bytes_of(floats_of(in)),
                 {{kOut, bytes_of(floats_of(want.max))}, {kMask, bytes_of(floats_of(want.pos))}}});
    // This record has no output address, only the mask address, because API 122 writes positions
    // only.
    const zv_api_pooling_train_index_forward_parallel_t r2 = {kIn, kMask, n, c, ih, iw, k, k, pad, pad, pad, pad, s, s, 0,
                                                              3, 1, 0.25f, 3};
    m.push_back({"122 positions, one row per slice", 122, payload_of(r2), bytes_of(floats_of(in)),
                 {{kMask, bytes_of(floats_of(want.pos))}}});
  }
  {
    const int n = 2, c = 3, ih = 5, iw = 7, oh = 3, ow = 4;
    const T4 in = values(n, c, ih, iw, 5);
    const zv_api_adaptive_pooling_forward_t r = {kIn, kOut, n, c, ih, iw, oh, ow, 1};
    m.push_back({"166 adaptive average", 166, payload_of(r), bytes_of(floats_of(in)),
                 {{kOut, bytes_of(floats_of(ref::pool::adaptive(in, oh, ow, true)))}}});
  }
  {
    // Four items form one 4N group.
    const int n = 4, c = 3, ih = 5, iw = 6, oh = 2, ow = 3, groups = 1;
    std::vector<uint8_t> in(size_t(groups) * c * ih * iw * 4);
    for (size_t i = 0; i < in.size(); i++) in[i] = uint8_t(i * 37 + 11);
    ref::pool::PoolFix8b p;
    // Only the input sign is set on the reference; the record's mode of 0 selects max pooling.
    p.in_sign = false;
    const zv_api_adaptive_pooling_fix8b_forward_t r = {kIn, kOut, n, c, ih, iw, oh, ow, 0, 0, 0, 0, 0, 0, 0, 0};
    m.push_back({"167 adaptive 8-bit max", 167, payload_of(r), in,
                 {{kOut, ref::pool::adaptive_fix8b(in, groups, c, ih, iw, oh, ow, p)}}});
  }
  {
    // 163: the flags are 0; mode 4 with crops.
    const int n = 2, c = 3, ih = 6, iw = 7, oh = 9, ow = 5;
    const T4 in = values(n, c, ih, iw, 6);
    ref::pool::Interp mode;
    mode.mode = 4;
    // The crops -1 and 0 and mode 4 are passed the same way to the reference interpolation.
    const zv_api_interp_forward_parallel_t r = {kIn, kOut, n, c, ih, iw, -1, 0, oh, ow, 4};
    m.push_back({"163 interpolation", 163, payload_of(r), bytes_of(floats_of(in)),
                 {{kOut, bytes_of(floats_of(ref::pool::interp(in, -1, 0, oh, ow, mode)))}}});
  }
  return m;
}

// Runs every message on each API card in order. The input is written at kIn, and each output is
// read back at the size of its expected bytes.
TEST(PoolApi, EachIdEndToEnd) {
  const std::vector<Message> ms = messages();
  for_each_api_card([&](host::Card &card) {
    for (const Message &k : ms) {
      SCOPED_TRACE(k.what);
      card.write(kIn, k.input.data(), k.input.size());
      ASSERT_TRUE(AnswerOk(card, card.send(k.id, k.payload)));
      for (const auto &o : k.outputs) {
        const std::vector<uint8_t> got = card.read(o.first, o.second.size());
        // 8-bit results must match byte for byte.
        if (k.id == 88 || k.id == 167) {
          EXPECT_EQ(got, o.second);  // 8-bit: exact
          continue;
        }
        // Float: within the rounding of float32 sums and scales.
        const std::vector<float> g = as_floats(got), w = values_of<float>(o.second);
        // The tolerance is 1e-6 relative to |w|, or absolute 1e-6 when |w| is below 1.
        for (size_t i = 0; i < w.size(); i++)
          ASSERT_NEAR(g[i], w[i], 1e-6 * std::fmax(1.0f, std::fabs(w[i]))) << "element " << i;
      }
    }
  });
}

// APIs 52 and 88 with windows, slices of one output row and column pieces
// wholly in the pads (pads 6 to 15 on every side, a 2 x 3 window): answered
// 0 with the reference's values, the 64 bytes either side of the output
// untouched.
TEST(PoolApi, WindowsWhollyInThePadsEndToEnd) {
  // Covers pads 6, 9, 12 and 15. The stride is 1 + pad % 2, which is 1 for pads 6 and 12 and 2 for
  // pads 9 and 15. Each pad adds four messages: 52 max, 52 average, 88 max and 88 average.
  std::vector<Message> ms;
  for (int pad = 6; pad <= 15; pad += 3) {
    const int n = 1, c = 3, ih = 3, iw = 4, kh = 2, kw = 3, s = 1 + pad % 2;
    // API 52 is given floor extents here; API 88's extents below use ceil.
    const int oh = ref::pool::pool_extent(ih, kh, pad, pad, s, false);
    const int ow = ref::pool::pool_extent(iw, kw, pad, pad, s, false);
    const T4 in = values(n, c, ih, iw, pad);
    for (const bool avg : {false, true}) {
      ref::pool::Pool2d p;
      p.kh = kh, p.kw = kw, p.pad_t = p.pad_l = p.pad_b = p.pad_r = pad, p.stride_h = p.stride_w = s, p.avg = avg;
      p.avg_mode = 0;
      const zv_api_pooling_forward_parallel_t r = {kIn, kOut, n, c, ih, iw, oh, ow, kh, kw, pad, pad, pad, pad, s, s,
                                                   avg, 0, c, s, 0.5f};
      ms.push_back({avg ? "52 average" : "52 max", 52, payload_of(r), bytes_of(floats_of(in)),
                    {{kOut, bytes_of(floats_of(ref::pool::pool2d(in, p, oh, ow)))}}});
    }
    std::vector<uint8_t> in8(size_t(c) * ih * iw * 4);
    for (size_t i = 0; i < in8.size(); i++) in8[i] = uint8_t(i * 71 + 5 + pad);
    for (const bool avg : {false, true}) {
      ref::pool::PoolFix8b p;
      p.kh = kh, p.kw = kw, p.pad_t = p.pad_b = p.pad_l = p.pad_r = pad, p.stride_h = p.stride_w = s;
      p.avg = avg, p.in_sign = p.out_sign = true;
      zv_api_pooling_fix8b_forward_parallel_t r = {};
      // input_n of 4 is a single 4N group, which is why the reference is called with one group.
      r.input_addr = kIn, r.output_addr = kOut, r.input_n = 4, r.input_c = c, r.input_h = ih, r.input_w = iw;
      r.kh = kh, r.kw = kw, r.pad_h_t = r.pad_h_b = r.pad_w_l = r.pad_w_r = pad, r.stride_h = r.stride_w = s;
      r.pool_mode = avg, r.opd0_sign = 1, r.output_sign = 1, r.nc_slice = c, r.oh_slice = s, r.lmem_scale = 0.5f;
      // API 88 rounds its extents up.
      const int oh8 = ref::pool::pool_extent(ih, kh, pad, pad, s, true);
      const int ow8 = ref::pool::pool_extent(iw, kw, pad, pad, s, true);
      ms.push_back({avg ? "88 average" : "88 max", 88, payload_of(r), in8,
                    {{kOut, ref::pool::pool_fix8b(in8, 1, c, ih, iw, p, oh8, ow8)}}});
    }
  }
  // Runs on the eager card as well as the API cards.
  for_eager_and_api_cards([&](host::Card &card) {
    for (size_t row = 0; row < ms.size(); row++) {
      const Message &k = ms[row];
      // Each pad adds four rows, so row / 4 recovers the pad. For example, row 5 gives 6 + 3 * 1 =
      // 9.
      SCOPED_TRACE(std::string(k.what) + ", pads " + std::to_string(6 + 3 * int(row / 4)));
      // Before the call, 0xa5 fills the output and 64 bytes on each side of it. Unchanged guards
      // after the call show that the API wrote nothing outside its output.
      constexpr size_t kGuard = 64;
      card.write(kIn, k.input.data(), k.input.size());
      const std::vector<uint8_t> &want = k.outputs[0].second;
      const std::vector<uint8_t> around(want.size() + 2 * kGuard, 0xa5);
      card.write(kOut - kGuard, around.data(), around.size());
      // The result is kept rather than asserted, so a refused message is recorded and the loop
      // moves on to the next one without reading its output.
      const ::testing::AssertionResult answered = AnswerOk(card, card.send(k.id, k.payload));
      EXPECT_TRUE(answered);
      if (!answered) continue;
      const std::vector<uint8_t> got = card.read(kOut - kGuard, around.size());
      EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.begin() + kGuard), std::vector<uint8_t>(kGuard, 0xa5));
      EXPECT_EQ(std::vector<uint8_t>(got.end() - kGuard, got.end()), std::vector<uint8_t>(kGuard, 0xa5));
      const std::vector<uint8_t> out(got.begin() + kGuard, got.end() - kGuard);
      if (k.id == 88) {
        EXPECT_EQ(out, want);
        continue;
      }
      const std::vector<float> g = as_floats(out), w = values_of<float>(want);
      for (size_t i = 0; i < w.size(); i++)
        ASSERT_NEAR(g[i], w[i], 1e-6 * std::fmax(1.0f, std::fabs(w[i]))) << "element " << i;
    }
  });
}

// API 167 serves max (0) and average (1) pooling; any other mode would run the
// depthwise convolution on weights nothing loaded: refused, nothing issued.
TEST(PoolApi, AdaptiveEightBitModesOutsideMaxAndAverage) {
  // Each mode outside 0 and 1 expects its own console line naming the mode's value.
  std::vector<RefusedCase> cases;
  for (int mode : {2, 3, -1})
    cases.push_back({"pooling mode", 167,
                     payload_of(zv_api_adaptive_pooling_fix8b_forward_t{kIn, kOut, 4, 3, 6, 6, 2, 2, mode, 0, 0, 0, 0,
                                                                         0, 0, 0}),
                     mode == 2 ? "ASSERT info: API 167: is_avg_pooling=2\n"
                     : mode == 3 ? "ASSERT info: API 167: is_avg_pooling=3\n"
                                 : "ASSERT info: API 167: is_avg_pooling=-1\n"});
  expect_refused_on_api_cards(cases);
}

// API 95 with buffer ratios no lane holds, up to ones past any int: refused
// with the ratio on the line (saturated in hundredths), nothing issued.
TEST(PoolApi, TrainingRatiosPastTheLane) {
  // This is the same record as the 95 message in messages(); only the buffer ratio changes.
  auto record = [](float ratio) {
    return payload_of(zv_api_pooling_train_forward_parallel_t{kIn, kOut, kMask, 2, 3, 7, 6, 3, 3, 1, 1, 1, 1, 2, 2, 0,
                                                                2, 0, ratio, 2});
  };
  // The ratio is printed in hundredths, so 8 appears as 800/100. 3e38 and infinity both saturate
  // to 2147483647.
  expect_refused_on_api_cards({
      {"ratio 8", 95, record(8.0f), "ASSERT info: API 95: input_ratio=800/100\n"},
      {"ratio 3e38", 95, record(3e38f), "ASSERT info: API 95: input_ratio=2147483647/100\n"},
      {"ratio infinite", 95, record(std::numeric_limits<float>::infinity()),
       "ASSERT info: API 95: input_ratio=2147483647/100\n"},
  });
}

// Sends each of the eight APIs a record with no items: 52, 73, 166 and 163 with n = 0, and the
// others as all-zero records. Each must answer 0. The same payload with one extra word must answer
// 1009, so every record size has to match exactly.
TEST(PoolApi, ZeroCountsZeroStrideAndWrongSizes) {
  Card card;
  zv_api_pooling_forward_parallel_t p52 = {kIn, kOut, 0, 2, 4, 4, 2, 2, 2, 2, 0, 0, 0, 0, 2, 2, 0, 0, 1, 2, 0.5f};
  zv_api_pooling_fix8b_forward_parallel_t p88 = {};
  zv_api_pooling_train_forward_parallel_t p95 = {};
  zv_api_pooling_train_index_forward_parallel_t p122 = {};
  zv_api_adaptive_pooling_fix8b_forward_t p167 = {};
  const std::vector<std::pair<uint32_t, std::vector<uint32_t>>> empty = {
      {52, payload_of(p52)},
      {73, payload_of(zv_api_upsample_forward_parallel_t{kIn, kOut, 0, 2, 2, 2, 2, 1, 1, 0.5f})},
      {88, payload_of(p88)},
      {95, payload_of(p95)},
      {122, payload_of(p122)},
      {166, payload_of(zv_api_adaptive_pooling_forward_t{kIn, kOut, 0, 2, 4, 4, 2, 2, 1})},
      {167, payload_of(p167)},
      {163, payload_of(zv_api_interp_forward_parallel_t{kIn, kOut, 0, 3, 4, 4, 0, 0, 8, 8, 4})},
  };
  for (const auto &e : empty) {
    auto r = card.send(e.first, e.second);
    ASSERT_TRUE(AnswerOk(card, r));
    std::vector<uint32_t> longer = e.second;
    longer.push_back(0);
    r = card.send(e.first, longer);
    ASSERT_TRUE(AnswerOk(card, r, 1009u)) << e.first;
  }
  // Checked after all sixteen sends, so no message in the loop issued a command to either engine.
  EXPECT_TRUE(card.chip().engines.gdma.commands().empty());
  EXPECT_TRUE(card.chip().engines.bd.commands().empty());
  // A zero stride in API 88 is refused before the pads are rounded with it.
  p88.input_addr = kIn, p88.output_addr = kOut, p88.input_n = 4, p88.input_c = 1, p88.input_h = p88.input_w = 4;
  p88.kh = p88.kw = 2, p88.stride_h = 0, p88.stride_w = 2, p88.nc_slice = 1, p88.oh_slice = 2, p88.lmem_scale = 0.5f;
  ASSERT_TRUE(AnswerOk(card, card.send(88, payload_of(p88)), 1009u));
  // The refusal names the failed stride condition on the console.
  EXPECT_NE(card.console().find("(rec.stride_h) > 0"), std::string::npos) << card.console();
  EXPECT_TRUE(card.chip().engines.gdma.commands().empty());
}

}  // namespace
}  // namespace zv::test
