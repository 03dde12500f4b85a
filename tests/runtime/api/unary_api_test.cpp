// The unary and activation APIs (42, 65, 147, 174, 901, 902, and on 8-bit
// data 172, 173, 175) end to end:
// messages through the host driver under the deferred schedule with several
// seeds and the happens-before checker, and on the ARM image; zero counts,
// parameter blocks the firmware refuses, and wrong record sizes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "api_checks.h"
#include "card.h"
#include "fw_test.h"
#include "layers/eltwise/unary.h"
#include "layers/eltwise/unary_fix8b.h"
#include "local/math.h"

namespace zv::test {
namespace {

using host::Card;

// kParams sits 15 MiB above kIn, well clear of the 4620-byte float input and of kOut.
constexpr uint64_t kIn = 0x101000000ull;
constexpr uint64_t kOut = 0x103000000ull;
constexpr uint64_t kParams = 0x101f00000ull;
// kParams as the ARM sees it through its window on device memory.
constexpr uint32_t kParamsArm = 0x80000000u + uint32_t(kParams - 0x100000000ull);

// Gives a float's bit pattern for record fields declared as 32-bit words, such as the PReLU slope
// below.
uint32_t bits(float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  return u;
}

// The inputs are 3 x 5 x 7 x 11 = 1155 floats in eighths from -3.75 to 3.75. For example, i = 0
// gives (3 - 30) / 8 = -3.375.
TEST(UnaryApi, EachIdEndToEnd) {
  const uint32_t n = 3, c = 5, h = 7, w = 11;
  const size_t total = size_t(n) * c * h * w;
  std::vector<float> in(total);
  for (size_t i = 0; i < total; i++) in[i] = float(int((i * 37 + 3) % 61) - 30) / 8.0f;
  // API 174's PReLU reads its slope, 0.25, from the first word of this block through kParamsArm.
  const float block[2] = {0.25f, 0.0f};
  struct Case {
    const char *what;
    uint32_t id;
    std::vector<uint32_t> payload;
    std::function<double(double)> ref;
    double tol;
  };
  // tol is relative, scaled by max(1, |want|). A tol of 0 demands the exact value.
  const Case cases[] = {
      {"147 ipower 3, the exponent in the record", 147,
       payload_of(zv_api_unary_t{kIn, kOut, total, UNARY_IPOWER, {3u, 0u}}), [](double x) { return x * x * x; }, 1e-6},
      {"147 prelu", 147, payload_of(zv_api_unary_t{kIn, kOut, total, UNARY_PRELU, {bits(0.5f), 0u}}),
       [](double x) { return x > 0 ? x : 0.5 * x; }, 0},
      {"65 relu6", 65, payload_of(zv_api_relu_forward_parallel_t{kIn, kOut, 0.0f, 6.0f, n, c, h, w}),
       [](double x) { return std::fmin(std::fmax(x, 0.0), 6.0); }, 0},
      {"42 absolute value", 42, payload_of(zv_api_absval_forward_t{kIn, kOut, n, c, h, w}),
       [](double x) { return std::fabs(x); }, 0},
      {"174 sqrt", 174, payload_of(zv_api_active_forward_t{kIn, kOut, n, c * h * w, 5, 0}),
       [](double x) { return x < 0 ? NAN : std::sqrt(x); }, 1e-6},
      {"174 prelu, the slope in device memory", 174,
       payload_of(zv_api_active_forward_t{kIn, kOut, n, c * h * w, 2, kParamsArm}),
       [](double x) { return x > 0 ? x : 0.25 * x; }, 0},
      {"901 sigmoid", 901, payload_of(zv_api_sigmoid_forward_parallel_t{kIn, kOut, n, c * h * w}),
       [](double x) { return 1 / (1 + std::exp(-x)); }, 1e-6},
      {"902 tanh", 902, payload_of(zv_api_tanh_forward_parallel_t{kIn, kOut, n, c * h * w}),
       [](double x) { return std::tanh(x); }, 1e-6},
  };
  for_each_api_card([&](host::Card &card) {
    // The input and the parameter block are written once. Each case then rewrites all total
    // outputs at kOut before they are read.
    card.write(kIn, in.data(), total * 4);
    card.write(kParams, block, sizeof block);
    for (const Case &k : cases) {
      SCOPED_TRACE(k.what);
      ASSERT_TRUE(AnswerOk(card, card.send(k.id, k.payload)));
      const std::vector<float> out = get<float>(card, kOut, total);
      for (size_t i = 0; i < total; i++) {
        const double want = k.ref(in[i]);
        if (std::isnan(want)) continue;  // sqrt of negatives: left to the math library
        ASSERT_NEAR(out[i], want, k.tol * std::fmax(1.0, std::fabs(want))) << i << ": " << in[i];
      }
    }
  });
}

// Zero counts answer 0, even API 174's with a block address of 0x1234 outside the window. The same
// records one word short answer 1009.
TEST(UnaryApi, ZeroCountsRefusedBlocksAndWrongSizes) {
  Card card;
  const std::vector<std::pair<uint32_t, std::vector<uint32_t>>> empty = {
      {147, payload_of(zv_api_unary_t{kIn, kOut, 0, UNARY_EXP, {0, 0}})},
      {65, payload_of(zv_api_relu_forward_parallel_t{kIn, kOut, 0.0f, 0.0f, 0, 2, 2, 2})},
      {42, payload_of(zv_api_absval_forward_t{kIn, kOut, 0, 2, 2, 2})},
      {174, payload_of(zv_api_active_forward_t{kIn, kOut, 0, 8, 1, 0x1234})},
      {901, payload_of(zv_api_sigmoid_forward_parallel_t{kIn, kOut, 0, 8})},
      {902, payload_of(zv_api_tanh_forward_parallel_t{kIn, kOut, 0, 8})},
  };
  for (const auto &e : empty) {
    auto r = card.send(e.first, e.second);
    ASSERT_TRUE(AnswerOk(card, r)) << e.first;
    // Wrong sizes: one word short.
    std::vector<uint32_t> short_payload = e.second;
    short_payload.pop_back();
    r = card.send(e.first, short_payload);
    ASSERT_TRUE(AnswerOk(card, r, 1009u)) << e.first;
  }
  // Neither the zero counts nor the size refusals may have issued any GDMA command.
  EXPECT_TRUE(card.chip().engines.gdma.commands().empty());

  // Activations the layer does not serve are refused with their line, before
  // anything is issued.
  for (uint32_t type : {15u, 0xffffffffu}) {
    // Types are printed as int, so 0xffffffff appears as -1, matching the console text built
    // below.
    SCOPED_TRACE(int(type));
    expect_refused(card, 174, payload_of(zv_api_active_forward_t{kIn, kOut, 1, 8, type, 0}),
                   "ASSERT info: API 174: Not supported active_type=" + std::to_string(int(type)) + "\n");
  }
  // A parameter block outside the window on device memory is refused.
  auto r = card.send(174, payload_of(zv_api_active_forward_t{kIn, kOut, 1, 8, 2, 0x00001000u}));
  // 0x1000 lies below the 0x80000000 window, and the console names the address it refused.
  ASSERT_TRUE(AnswerOk(card, r, 1009u));
  EXPECT_NE(card.console().find("params_addr=0x00001000"), std::string::npos) << card.console();
  EXPECT_TRUE(card.chip().engines.gdma.commands().empty());
  // PReLU without a block ends in the routine's check.
  r = card.send(174, payload_of(zv_api_active_forward_t{kIn, kOut, 1, 8, 2, 0}));
  ASSERT_TRUE(AnswerOk(card, r, 1009u));
  EXPECT_NE(card.console().find("params != ((void *)0)"), std::string::npos) << card.console();
}

// The GDMA's float to byte: half away from zero, saturated.
int to_byte(double v, bool is_signed) {
  // std::round takes halves away from zero before saturating. For example, 127.5 gives 128,
  // saturated to 127, and -2.5 gives -3.
  const double r = std::round(v), lo = is_signed ? -128 : 0, hi = is_signed ? 127 : 255;
  return int(r < lo ? lo : r > hi ? hi : r);
}

// The 300 input bytes are read as signed and scaled by 0.04, giving -5.12 to 5.08. A byte of 0
// gives sigmoid 0.5 x 127 = 63.5, which rounds to 64. Sigmoid and tanh may differ by one step; the
// square (at most 5.12^2 x 4 ≈ 105) must match exactly.
TEST(UnaryApi, EightBitEachIdEndToEnd) {
  const uint32_t n = 3, inner = 100;
  const size_t total = size_t(n) * inner;
  std::vector<uint8_t> in(total);
  for (size_t i = 0; i < total; i++) in[i] = uint8_t((i * 97 + 5) % 256);
  struct Case {
    const char *what;
    uint32_t id;
    std::vector<uint32_t> payload;
    std::function<double(double)> f;
    float out_scale;
    int tol;
  };
  const Case cases[] = {
      {"172 sigmoid", 172,
       payload_of(zv_api_sigmoid_forward_parallel_fix8b_t{kIn, kOut, n, inner, 0.04f, 1.0f / 127, 1, 1}),
       [](double x) { return 1 / (1 + std::exp(-x)); }, 1.0f / 127, 1},
      {"173 tanh", 173, payload_of(zv_api_tanh_forward_parallel_fix8b_t{kIn, kOut, n, inner, 0.04f, 1.0f / 127, 1, 1}),
       [](double x) { return std::tanh(x); }, 1.0f / 127, 1},
      {"175 square", 175,
       payload_of(zv_api_active_forward_fix8b_t{kIn, kOut, n, inner, 6, 0.04f, 0.25f, 1, 1, 0}),
       [](double x) { return x * x; }, 0.25f, 0},
  };
  for_each_api_card([&](host::Card &card) {
    card.write(kIn, in.data(), total);
    for (const Case &k : cases) {
      SCOPED_TRACE(k.what);
      ASSERT_TRUE(AnswerOk(card, card.send(k.id, k.payload)));
      const std::vector<uint8_t> out = card.read(kOut, total);
      for (size_t i = 0; i < total; i++) {
        const float x = float(int8_t(in[i])) * 0.04f;
        const int want = to_byte(k.f(x) * double(1.0f / k.out_scale), true);
        ASSERT_NEAR(int(int8_t(out[i])), want, k.tol) << i << ": " << x;
      }
    }
  });
}

// As for the float APIs: zero counts answer 0 and records one word short answer 1009.
TEST(UnaryApi, EightBitZeroCountsWrongSizesAndPrelu) {
  Card card;
  const std::vector<std::pair<uint32_t, std::vector<uint32_t>>> empty = {
      {172, payload_of(zv_api_sigmoid_forward_parallel_fix8b_t{kIn, kOut, 0, 8, 1.0f, 1.0f, 1, 1})},
      {173, payload_of(zv_api_tanh_forward_parallel_fix8b_t{kIn, kOut, 0, 8, 1.0f, 1.0f, 1, 1})},
      {175, payload_of(zv_api_active_forward_fix8b_t{kIn, kOut, 0, 8, 1, 1.0f, 1.0f, 1, 1, 0})},
  };
  for (const auto &e : empty) {
    auto r = card.send(e.first, e.second);
    ASSERT_TRUE(AnswerOk(card, r)) << e.first;
    std::vector<uint32_t> short_payload = e.second;
    short_payload.pop_back();
    r = card.send(e.first, short_payload);
    ASSERT_TRUE(AnswerOk(card, r, 1009u)) << e.first;
  }
  // PReLU needs a parameter block, which this record has no room for: refused
  // before anything is issued.
  auto r = card.send(175, payload_of(zv_api_active_forward_fix8b_t{kIn, kOut, 1, 8, 2, 1.0f, 1.0f, 1, 1, 0}));
  ASSERT_TRUE(AnswerOk(card, r, 1009u));
  EXPECT_NE(card.console().find("params != ((void *)0)"), std::string::npos) << card.console();
  EXPECT_TRUE(card.chip().engines.gdma.commands().empty());
  // Exp (3) and codes past 7 or below 0 are not 8-bit activations: refused
  // with their line, before anything is issued.
  for (uint32_t type : {3u, 8u, 0xffffffffu}) {
    SCOPED_TRACE(int(type));
    expect_refused(card, 175, payload_of(zv_api_active_forward_fix8b_t{kIn, kOut, 1, 8, type, 1.0f, 1.0f, 1, 1, 0}),
                   "ASSERT info: API 175: Not supported active_type=" + std::to_string(int(type)) + "\n");
  }
}

// arcsin and arccos over [-1, 1] through API 147: a grid with the ends, the
// values next to 1 and 1/2, signed zeros and tiny values, within 1e-5 of the
// library's result (relative); guard words behind the output.
TEST(UnaryApi, ArcsinAndArccosOverTheirDomain) {
  std::vector<float> in;
  // A grid of 1025 points from -1 to 1 in steps of 1/512, followed below by 18 signed special
  // values.
  for (int i = -512; i <= 512; i++) in.push_back(float(i) / 512.0f);
  for (float x : {std::nextafter(1.0f, 0.0f), 0.99f, 0.999999f, std::nextafter(0.5f, 1.0f), std::nextafter(0.5f, 0.0f),
                  -0.0f, 1e-30f, 1e-45f, 0.70710677f})
    for (float sign : {1.0f, -1.0f}) in.push_back(sign * x);
  const size_t total = in.size();
  const uint32_t guard = 0xa5a5a5a5u;
  struct Case {
    const char *what;
    uint32_t type;
    double (*ref)(double);
  };
  const Case cases[] = {{"arcsin", UNARY_ARCSIN, [](double x) { return std::asin(x); }},
                        {"arccos", UNARY_ARCCOS, [](double x) { return std::acos(x); }}};
  for_each_api_card([&](host::Card &card) {
    put(card, kIn, in);
    for (const Case &k : cases) {
      SCOPED_TRACE(k.what);
      // total + 8 guard words are rewritten before each case. The 8 past the output show whether
      // anything was written beyond it.
      put(card, kOut, std::vector<uint32_t>(total + 8, guard));
      ASSERT_TRUE(AnswerOk(card, card.send(147, payload_of(zv_api_unary_t{kIn, kOut, total, k.type, {0, 0}}))));
      const std::vector<float> out = get<float>(card, kOut, total);
      for (size_t i = 0; i < total; i++) {
        const double want = k.ref(in[i]);
        // The 1e-38 term lets results that should be zero, such as asin(0) or acos(1), pass only
        // when they are essentially exact.
        ASSERT_LE(std::fabs(out[i] - want), 1e-5 * std::fabs(want) + 1e-38) << i << ": " << in[i];
        // asin(-0.0) is -0.0, so the sign of a zero must survive. arccos results are never
        // negative.
        ASSERT_EQ(std::signbit(out[i]), std::signbit(want)) << i << ": " << in[i];
      }
      EXPECT_EQ(get<uint32_t>(card, kOut + 4 * total, 8), std::vector<uint32_t>(8, guard));
    }
  });
}

}  // namespace
}  // namespace zv::test
