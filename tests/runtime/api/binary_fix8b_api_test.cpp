// APIs 169, 170 and 171 (8-bit binary family) end to end: messages through the
// host driver under the deferred schedule with several seeds and the
// happens-before checker, and on the ARM image; the zero-count return, a
// dimension count beyond the record's eight extents and wrong sizes.
#include <gtest/gtest.h>

#include <array>

#include <cstring>
#include <vector>

#include "api_checks.h"
#include "card.h"
#include "fw_test.h"
#include "layers/eltwise/binary.h"
#include "layers/eltwise/binary_fix8b.h"
#include "ref/fix8b_ref.h"

namespace zv::test {
namespace {

namespace fr = ref::fix8b;
using host::Card;

constexpr uint64_t kA = 0x101000000ull;
constexpr uint64_t kB = 0x102000000ull;
constexpr uint64_t kR = 0x103000000ull;

// n x e samples in the 4N layout.
std::vector<uint8_t> pack(int n, int e, const std::vector<uint8_t> &v) {
  std::vector<uint8_t> out(4 * size_t((n + 3) / 4) * e);
  for (int b = 0; b < n; b++)
    for (int i = 0; i < e; i++) out[4 * (size_t(b / 4) * e + i) + b % 4] = v[size_t(b) * e + i];
  return out;
}
uint8_t at4n(const std::vector<uint8_t> &v, int e, int b, int i) { return v[4 * (size_t(b / 4) * e + i) + b % 4]; }

// One slice, and rows cut into several slices that the pipeline overlaps.
class Fix8bBinaryApiShapes : public ::testing::TestWithParam<std::array<int, 4>> {};

TEST_P(Fix8bBinaryApiShapes, EachIdEndToEnd) {
  const int n = GetParam()[0], c = GetParam()[1], h = GetParam()[2], w = GetParam()[3], e = c * h * w;
  std::vector<uint8_t> a(size_t(n) * e), b(size_t(n) * e), bb(static_cast<size_t>(e));
  for (size_t i = 0; i < a.size(); i++) a[i] = uint8_t(i * 37 + 3), b[i] = uint8_t(i * 53 + 1);
  for (size_t i = 0; i < bb.size(); i++) bb[i] = uint8_t(i * 29 + 7);
  zv_api_eltwise_binary_fix8b_forward_t e169 = {kA, kB, kR, {n, c, h, w}, 4, BINARY_SUB, 3, 5, 1, 2, 1, 0, 0};
  zv_api_const_binary_fix8b_forward_t e170 = {};
  e170.A_addr = kA, e170.R_addr = kR, e170.quantized_val_b = 25, e170.tensor_dim = 4, e170.op = BINARY_ADD;
  e170.shape[0] = n, e170.shape[1] = c, e170.shape[2] = h, e170.shape[3] = w;
  e170.scale_A = 4, e170.rshift = 1, e170.sign_A = 1, e170.inversed = 0, e170.if_relu = 1;
  zv_api_broadcast_binary_fix8b_forward_t e171 = {
      kA, kB, kR, {n, c, h, w}, {1, c, h, w}, 4, BINARY_MAX, 3, 2, 0, 1, 1, 1, 0};
  for_each_api_card([&](host::Card &card) {
    const std::vector<uint8_t> pa = pack(n, e, a), pb = pack(n, e, b), pbb = pack(1, e, bb);
    card.write(kA, pa.data(), pa.size());
    card.write(kB, pb.data(), pb.size());
    auto r = card.send(169, payload_of(e169));
    ASSERT_TRUE(AnswerOk(card, r));
    std::vector<uint8_t> out = card.read(kR, pa.size());
    // Unsigned operands subtracted: a signed result.
    const fr::Binary k169{BINARY_SUB, 3, 1, 5, 2, true, false, true, false, 0, false, false};
    for (int s = 0; s < n; s++)
      for (int i = 0; i < e; i++)
        ASSERT_EQ(at4n(out, e, s, i), fr::binary(k169, a[size_t(s) * e + i], b[size_t(s) * e + i]));
    r = card.send(170, payload_of(e170));
    ASSERT_TRUE(AnswerOk(card, r));
    out = card.read(kR, pa.size());
    const fr::Binary k170{BINARY_ADD, 4, 1, 1, 0, true, true, true, true, 25, false, true};
    for (int s = 0; s < n; s++)
      for (int i = 0; i < e; i++) ASSERT_EQ(at4n(out, e, s, i), fr::binary(k170, a[size_t(s) * e + i], 0));
    card.write(kB, pbb.data(), pbb.size());
    r = card.send(171, payload_of(e171));
    ASSERT_TRUE(AnswerOk(card, r));
    out = card.read(kR, pa.size());
    const fr::Binary k171{BINARY_MAX, 3, 0, 2, 1, true, true, true, false, 0, false, false};
    for (int s = 0; s < n; s++)
      for (int i = 0; i < e; i++) ASSERT_EQ(at4n(out, e, s, i), fr::binary(k171, a[size_t(s) * e + i], bb[size_t(i)]));
    EXPECT_TRUE(no_findings(card.chip()));
  });
}

INSTANTIATE_TEST_SUITE_P(Shapes, Fix8bBinaryApiShapes,
                         ::testing::Values(std::array<int, 4>{6, 3, 4, 5}, std::array<int, 4>{6, 2, 130, 130}));

// API 170 with a constant past the 16-bit operand field (which would keep its
// low 16 bits: 40000 as -25536). Saturated where every scaled input gives the
// same 16-bit result with it (comparisons, minima, sums of unsigned inputs),
// refused where it does not; guard words behind the output.
TEST(Fix8bBinaryApi, ConstantsPast16Bits) {
  const int n = 5, c = 2, h = 3, w = 5, e = c * h * w;
  std::vector<uint8_t> a(size_t(n) * e);
  for (size_t i = 0; i < a.size(); i++) a[i] = uint8_t(i * 37 + 3);
  struct Case {
    const char *what;
    int op, constant, scale, rshift, sign_A, relu;
  };
  const Case served[] = {
      {"add 40000 to unsigned inputs", BINARY_ADD, 40000, 3, 0, 0, 0},
      {"add 40000 to unsigned inputs, ReLU and a shift of 8", BINARY_ADD, 40000, 3, 8, 0, 1},
      {"subtract -40000 from unsigned inputs", BINARY_SUB, -40000, 100, 0, 0, 0},
      {"greater than 40000", BINARY_GT, 40000, 100, 0, 1, 0},
      {"at most -40000", BINARY_LE, -40000, 100, 0, 1, 0},
      {"not equal to 70000", BINARY_NE, 70000, 127, 0, 0, 0},
      {"minimum with -40000", BINARY_MIN, -40000, 50, 0, 1, 0},
  };
  const uint32_t guard = 0x5a5a5a5au;
  const std::vector<uint8_t> pa = pack(n, e, a);
  auto record = [&](const Case &k) {
    zv_api_const_binary_fix8b_forward_t r = {};
    r.A_addr = kA, r.R_addr = kR, r.quantized_val_b = k.constant, r.tensor_dim = 4, r.op = k.op;
    r.shape[0] = n, r.shape[1] = c, r.shape[2] = h, r.shape[3] = w;
    r.scale_A = k.scale, r.rshift = k.rshift, r.sign_A = k.sign_A, r.if_relu = k.relu;
    return r;
  };
  for_each_api_card([&](host::Card &card) {
    card.write(kA, pa.data(), pa.size());
    for (const Case &k : served) {
      SCOPED_TRACE(k.what);
      put(card, kR, std::vector<uint32_t>(pa.size() / 4 + 4, guard));
      ASSERT_TRUE(AnswerOk(card, card.send(170, payload_of(record(k)))));
      const std::vector<uint8_t> out = card.read(kR, pa.size());
      // The reference takes the constant whole; the results the engine
      // saturates to 16 bits come out the same.
      const fr::Binary ref{k.op, k.scale, k.rshift, 1, 0, k.sign_A != 0, true, true, true, k.constant, false,
                           k.relu != 0};
      for (int s = 0; s < n; s++)
        for (int i = 0; i < e; i++) ASSERT_EQ(at4n(out, e, s, i), fr::binary(ref, a[size_t(s) * e + i], 0)) << s << " " << i;
      EXPECT_EQ(get<uint32_t>(card, kR + pa.size(), 4), std::vector<uint32_t>(4, guard));
    }
    // A sum or difference the saturated constant would change: refused with
    // nothing issued.
    const Case refused[] = {
        {"add 40000 to signed inputs", BINARY_ADD, 40000, 3, 0, 1, 0},
        {"subtract 40000 from unsigned inputs", BINARY_SUB, 40000, 3, 0, 0, 0},
        {"add -40000 to unsigned inputs", BINARY_ADD, -40000, 3, 0, 0, 0},
    };
    for (const Case &k : refused) {
      SCOPED_TRACE(k.what);
      expect_refused(card, 170, payload_of(record(k)),
                     info_line(170, "constant " + std::to_string(k.constant) + " does not fit 16 bits\n"));
    }
  });
}

// APIs 169 and 171 with right shifts the engine's 5-bit shift field cannot
// hold. A product shifts once by the sum of both shifts, which may be large
// on its own as long as the sum fits; the other operations shift each operand
// by its own; comparisons shift nothing. Refused with nothing issued, the sum
// never formed in 32 bits.
TEST(Fix8bBinaryApi, ShiftsTheShiftFieldCannotHold) {
  const int n = 5, c = 2, h = 3, w = 4, e = c * h * w;
  std::vector<uint8_t> a(size_t(n) * e), b(size_t(n) * e);
  for (size_t i = 0; i < a.size(); i++) a[i] = uint8_t(i * 37 + 3), b[i] = uint8_t(i * 53 + 1);
  const std::vector<uint8_t> pa = pack(n, e, a), pb = pack(n, e, b);
  struct Case {
    const char *what;
    uint32_t id;
    int op, rshift_A, rshift_B;
    const char *refusal;  // nullptr: served
  };
  const char *sum = "rshift >= 0 && rshift <= FIX8B_RSHIFT_MAX";
  const Case cases[] = {
      {"product, shifts 2^31 - 1 and 1", 169, BINARY_MUL, 0x7fffffff, 1, sum},
      {"product, shifts -2^31 and -1", 169, BINARY_MUL, int(0x80000000u), -1, sum},
      {"product, shifts 20 and 12", 169, BINARY_MUL, 20, 12, sum},
      {"broadcast product, shifts 2^31 - 1 and 1", 171, BINARY_MUL, 0x7fffffff, 1, sum},
      {"sum, shift of A 32", 169, BINARY_ADD, 32, 0, "shift_A >= 0 && shift_A <= FIX8B_RSHIFT_MAX"},
      {"difference, shift of B -1", 169, BINARY_SUB, 0, -1, "shift_B >= 0 && shift_B <= FIX8B_RSHIFT_MAX"},
      {"broadcast maximum, shift of B 2^31 - 1", 171, BINARY_MAX, 0, 0x7fffffff,
       "shift_B >= 0 && shift_B <= FIX8B_RSHIFT_MAX"},
      {"product, shifts 2^31 - 1 and 1 - 2^31: no shift", 169, BINARY_MUL, 0x7fffffff, -0x7fffffff, nullptr},
      {"product, shifts -3 and 10", 169, BINARY_MUL, -3, 10, nullptr},
      {"product, shifts 20 and 11", 169, BINARY_MUL, 20, 11, nullptr},
      {"comparison, shifts 2^31 - 1", 169, BINARY_GT, 0x7fffffff, 0x7fffffff, nullptr},
  };
  for_each_api_card([&](host::Card &card) {
    card.write(kA, pa.data(), pa.size());
    card.write(kB, pb.data(), pb.size());
    for (const Case &k : cases) {
      SCOPED_TRACE(k.what);
      std::vector<uint32_t> payload;
      if (k.id == 169)
        payload = payload_of(zv_api_eltwise_binary_fix8b_forward_t{
            kA, kB, kR, {n, c, h, w}, 4, k.op, 1, 1, k.rshift_A, k.rshift_B, 0, 0, 0});
      else
        payload = payload_of(zv_api_broadcast_binary_fix8b_forward_t{
            kA, kB, kR, {n, c, h, w}, {n, c, h, w}, 4, k.op, 1, 1, k.rshift_A, k.rshift_B, 0, 0, 0});
      if (k.refusal) {
        expect_refused(card, k.id, payload, k.refusal);
        continue;
      }
      ASSERT_TRUE(AnswerOk(card, card.send(k.id, payload)));
      const std::vector<uint8_t> out = card.read(kR, pa.size());
      const bool cmp = k.op == BINARY_GT;  // the layer drops a comparison's shifts
      const fr::Binary ref{k.op, 1, cmp ? 0 : k.rshift_A, 1, cmp ? 0 : k.rshift_B, false, false, false, false, 0, false,
                           false};
      for (int s = 0; s < n; s++)
        for (int i = 0; i < e; i++)
          ASSERT_EQ(at4n(out, e, s, i), fr::binary(ref, a[size_t(s) * e + i], b[size_t(s) * e + i])) << s << " " << i;
    }
  });
}

TEST(Fix8bBinaryApi, ZeroCountsDimensionCountsAndWrongSizes) {
  Card card;
  zv_api_eltwise_binary_fix8b_forward_t e169 = {kA, kB, kR, {0, 3, 4, 5}, 4, BINARY_ADD, 1, 1, 0, 0, 1, 1, 0};
  zv_api_const_binary_fix8b_forward_t e170 = {};
  e170.A_addr = kA, e170.R_addr = kR, e170.tensor_dim = 4, e170.shape[1] = 3, e170.scale_A = 1;
  zv_api_broadcast_binary_fix8b_forward_t e171 = {kA, kB, kR, {0, 3, 4, 5}, {1, 3, 4, 5}, 4, BINARY_ADD, 1, 1,
                                                  0, 0, 1, 1, 0};
  const std::vector<std::pair<uint32_t, std::vector<uint32_t>>> empty = {
      {169, payload_of(e169)}, {170, payload_of(e170)}, {171, payload_of(e171)}};
  for (const auto &m : empty) {
    auto r = card.send(m.first, m.second);
    ASSERT_TRUE(AnswerOk(card, r)) << m.first;
    std::vector<uint32_t> short_payload = m.second;
    short_payload.pop_back();
    r = card.send(m.first, short_payload);
    ASSERT_TRUE(AnswerOk(card, r, 1009u)) << m.first;
  }
  // Found by the fuzz test: an empty plane beyond the first extent divided by
  // zero while the slices were planned; it computes nothing.
  zv_api_eltwise_binary_fix8b_forward_t flat = {kA, kB, kR, {4, 3, 0, 5}, 4, BINARY_ADD, 1, 1, 0, 0, 1, 1, 0};
  ASSERT_TRUE(AnswerOk(card, card.send(169, payload_of(flat))));
  // Nine dimensions would read past the record's eight extents.
  e169.shape[0] = 1, e169.tensor_dim = 9;
  auto r = card.send(169, payload_of(e169));
  ASSERT_TRUE(AnswerOk(card, r, 1009u));
  EXPECT_NE(card.console().find("tensor_dim=9"), std::string::npos) << card.console();
  // Found by the fuzz test: a negative extent followed by another one read as
  // an empty tensor, and extents whose product passes 2^31 overflowed while
  // they were merged into four dimensions.
  struct Bad {
    const char *what;
    int dims;
    std::vector<int> shape;
    const char *text;
  };
  const Bad bad[] = {
      {"negative extent in the middle", 5, {1, 2, -1, 5, 7}, "api_global_fits("},
      {"4 x 2^30 samples' elements", 5, {4, 32768, 32768, 1, 1}, "more than 2^31 - 1 elements"},
  };
  for (const Bad &b : bad) {
    SCOPED_TRACE(b.what);
    zv_api_eltwise_binary_fix8b_forward_t rec = {kA, kA, kA, {}, b.dims, BINARY_ADD, 1, 1, 0, 0, 1, 1, 0};
    for (size_t i = 0; i < b.shape.size(); i++) rec.shape[i] = b.shape[i];
    const size_t console = card.console().size();
    r = card.send(169, payload_of(rec));
    ASSERT_TRUE(AnswerOk(card, r, 1009u));
    EXPECT_NE(card.console().find(b.text, console), std::string::npos) << card.console().substr(console);
  }
  EXPECT_TRUE(card.chip().engines.gdma.commands().empty());
}

}  // namespace
}  // namespace zv::test
