// The binary APIs on tensor records (148, 149) end to end: messages through
// the host driver under the deferred schedule with several seeds and the
// happens-before checker, and on the ARM image; empty requests and wrong
// record sizes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "api_checks.h"
#include "card.h"
#include "fw_test.h"
#include "layers/eltwise/binary.h"
#include "ref/binary_type_ref.h"
#include "ref/pow_ref.h"
#include "runtime/api/pow_table.h"

namespace zv::test {
namespace {

using host::Card;

constexpr uint64_t kA = 0x101000000ull;
constexpr uint64_t kB = 0x103000000ull;
constexpr uint64_t kR = 0x105000000ull;
constexpr uint64_t kBuf = 0x107000000ull;

std::vector<float> ramp(size_t n, float scale, float shift) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; i++) v[i] = float(int((i * 37 + 5) % 41) - 20) * scale + shift;
  return v;
}

TEST(BinaryApi, BroadcastAndStoredConstant) {
  const int n = 2, c = 70, h = 3, w = 5;
  const size_t total = size_t(n) * c * h * w;
  const std::vector<float> a = ramp(total, 0.25f, 0.0f);
  const std::vector<float> bias = ramp(c, 0.5f, 0.125f);
  const float stored = -3.5f;
  for_each_api_card([&](host::Card &card) {
    card.write(kA, a.data(), total * 4);
    card.write(kB, bias.data(), bias.size() * 4);
    // A x bias[c]: B broadcast along n, h and w.
    auto r = card.send(148, payload_of(zv_api_binary_t{
                                kA, kB, kR, kBuf, n, c, h, w, 1, 1, 1, 1, n, 1, h, w, 0, 0, 0, 0, BINARY_TYPE_MUL}));
    ASSERT_TRUE(AnswerOk(card, r));
    std::vector<float> got = get<float>(card, kR, total);
    for (size_t i = 0; i < total; i++) ASSERT_EQ(got[i], a[i] * bias[(i / size_t(h * w)) % size_t(c)]) << i;
    // max(A, stored constant) read on the ARM through the buffer.
    card.write(kB, &stored, 4);
    r = card.send(148, payload_of(zv_api_binary_t{kA,
                                                  kB,
                                                  kR,
                                                  kBuf,
                                                  n,
                                                  c,
                                                  h,
                                                  w,
                                                  1,
                                                  1,
                                                  1,
                                                  1,
                                                  1,
                                                  1,
                                                  1,
                                                  1,
                                                  0,
                                                  0,
                                                  BINARY_OPERAND_STORED,
                                                  0,
                                                  BINARY_TYPE_MAXIMUM}));
    ASSERT_TRUE(AnswerOk(card, r));
    got = get<float>(card, kR, total);
    for (size_t i = 0; i < total; i++) ASSERT_EQ(got[i], std::fmax(a[i], stored)) << i;
  });
}

// What type 4 keeps of its own: e^(B ln |A|) clamps its exponent to
// [-103, 88], so a finite nonzero base to a power whose powf is 0 or inf (the
// large integer powers of the table) gives the smallest denormal or e^88,
// with the sign of an odd power. Every other entry is powf's.
float binary_pow_want(float a, float b) {
  const float want = ref::pow_ref(a, b);
  const bool road = std::isfinite(a) && a != 0.0f && std::isfinite(b);
  if (road && (want == 0.0f || std::isinf(want))) {
    const float clamp = std::isinf(want) ? float(std::exp(88.0)) : 1.4e-45f;
    return std::signbit(want) ? -clamp : clamp;
  }
  return want;
}

// Type 4 over the table of bases x powers against powf: the 4-D form with A
// broadcast along w and B along c, the flat form, and each operand a constant
// of the record in turn (a stored constant takes the same road).
TEST(BinaryApi, PowerTableAgainstPowf) {
  const std::vector<float> bases = pow_table_bases(), powers = pow_table_powers();
  const int c = int(bases.size()), w = int(powers.size());
  std::vector<float> flat_a, flat_b;
  for (float a : bases)
    for (float b : powers) {
      flat_a.push_back(a);
      flat_b.push_back(b);
    }
  auto check = [](const std::vector<float> &got, const std::vector<float> &a, const std::vector<float> &b) {
    for (size_t i = 0; i < got.size(); i++)
      EXPECT_TRUE(pow_agrees(got[i], binary_pow_want(a[i], b[i]))) << a[i] << "^" << b[i] << " gave " << got[i];
  };
  auto bits = [](float f) {
    uint32_t u;
    std::memcpy(&u, &f, 4);
    return u;
  };
  for_each_api_card([&](host::Card &card) {
    put(card, kA, bases);
    put(card, kB, powers);
    ASSERT_TRUE(AnswerOk(card, card.send(148, payload_of(zv_api_binary_t{kA, kB, kR, kBuf, 1, c, 1, w, 1, 1, 1, w, 1, c,
                                                                         1, 1, 0, 0, 0, 0, BINARY_TYPE_POW}))));
    {
      SCOPED_TRACE("148, broadcast");
      check(get<float>(card, kR, flat_a.size()), flat_a, flat_b);
    }
    put(card, kA, flat_a);
    put(card, kB, flat_b);
    const uint64_t length = flat_a.size();
    ASSERT_TRUE(AnswerOk(card, card.send(149, payload_of(zv_api_simple_binary_t{kA, kB, kR, kBuf, length, 0, 0, 0, 0,
                                                                                BINARY_TYPE_POW}))));
    {
      SCOPED_TRACE("149, flat");
      check(get<float>(card, kR, length), flat_a, flat_b);
    }
    // A constant base, the powers a tensor; then the bases a tensor, a constant power.
    put(card, kB, powers);
    for (float a : bases) {
      SCOPED_TRACE("149, constant base " + std::to_string(a));
      ASSERT_TRUE(AnswerOk(card, card.send(149, payload_of(zv_api_simple_binary_t{
                                                    kA, kB, kR, kBuf, uint64_t(w), BINARY_OPERAND_CONST, bits(a), 0,
                                                    0, BINARY_TYPE_POW}))));
      check(get<float>(card, kR, size_t(w)), std::vector<float>(size_t(w), a), powers);
    }
    put(card, kA, bases);
    for (float b : powers) {
      SCOPED_TRACE("148, constant power " + std::to_string(b));
      ASSERT_TRUE(AnswerOk(card, card.send(148, payload_of(zv_api_binary_t{kA, kB, kR, kBuf, 1, c, 1, 1, 1, 1, 1, 1, 1,
                                                                           1, 1, 1, 0, 0, BINARY_OPERAND_CONST, b,
                                                                           BINARY_TYPE_POW}))));
      check(get<float>(card, kR, size_t(c)), bases, std::vector<float>(size_t(c), b));
    }
  });
}

TEST(SimpleBinaryApi, FlatTypes) {
  const size_t length = 4100;
  const std::vector<float> a = ramp(length, 0.125f, 0.0625f);
  const std::vector<float> b = ramp(length, 0.25f, 3.0625f);
  for_each_api_card([&](host::Card &card) {
    card.write(kA, a.data(), length * 4);
    card.write(kB, b.data(), length * 4);
    for (int type : {BINARY_TYPE_SUB, BINARY_TYPE_DIV, BINARY_TYPE_LESS_EQUAL, BINARY_TYPE_SIGMOID_GRAD}) {
      SCOPED_TRACE("type " + std::to_string(type));
      auto r = card.send(149, payload_of(zv_api_simple_binary_t{kA, kB, kR, kBuf, length, 0, 0, 0, 0, type}));
      ASSERT_TRUE(AnswerOk(card, r));
      const bool bytes = ref::binary_type::bytes_out(type);
      const std::vector<uint8_t> raw = card.read(kR, length * (bytes ? 1 : 4));
      const std::vector<float> got = bytes ? std::vector<float>() : as_floats(raw);
      for (size_t i = 0; i < length; i++) {
        const double want = ref::binary_type::apply(type, a[i], b[i]);
        const double v = bytes ? double(raw[i]) : double(got[i]);
        ASSERT_NEAR(v, want, 2e-7 * std::fmax(1.0, std::fabs(want))) << i;
      }
    }
  });
}

TEST(BinaryApi, EmptyRequestsAndWrongSizes) {
  Card card;
  auto r = card.send(149, payload_of(zv_api_simple_binary_t{kA, kB, kR, kBuf, 0, 0, 0, 0, 0, BINARY_TYPE_ADD}));
  ASSERT_TRUE(AnswerOk(card, r));
  r = card.send(148, payload_of(zv_api_binary_t{kA, kB, kR, kBuf, 0, 3, 4, 5, 1, 3, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0,
                                                BINARY_TYPE_ADD}));
  ASSERT_TRUE(AnswerOk(card, r));
  EXPECT_TRUE(card.chip().engines.gdma.commands().empty());
  EXPECT_TRUE(card.chip().engines.bd.commands().empty());

  std::vector<uint32_t> words = payload_of(zv_api_binary_t{});
  words.pop_back();
  r = card.send(148, words);
  ASSERT_TRUE(AnswerOk(card, r, 1009u));
  EXPECT_NE(card.console().find("size == sizeof(zv_api_binary_t)"), std::string::npos) << card.console();
  words = payload_of(zv_api_simple_binary_t{});
  words.push_back(0);
  r = card.send(149, words);
  ASSERT_TRUE(AnswerOk(card, r, 1009u));
  EXPECT_NE(card.console().find("size == sizeof(zv_api_simple_binary_t)"), std::string::npos) << card.console();
  // A bad broadcast factor stops before anything is issued.
  r = card.send(148, payload_of(zv_api_binary_t{kA, kB, kR, kBuf, 6, 3, 4, 5, 3, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0,
                                                BINARY_TYPE_ADD}));
  ASSERT_TRUE(AnswerOk(card, r, 1009u));
  EXPECT_NE(card.console().find(": A_bcast_n == 1 || A_bcast_n == n\n"), std::string::npos) << card.console();
  EXPECT_TRUE(card.chip().engines.gdma.commands().empty());
}

}  // namespace
}  // namespace zv::test
