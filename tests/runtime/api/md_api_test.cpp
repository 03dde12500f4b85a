// The md_* APIs (3, 4, 5, 6, 7, 123, 124, 129), the class test (139), the
// sum of powers (128), the batch sum (8) and the region activation (75) end
// to end: messages through
// the host driver on three deferred seeds with the happens-before checker and
// on the ARM image, results against plain loops; zero counts and wrong sizes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "api_checks.h"
#include "card.h"
#include "cmd/bd_arith.h"
#include "fw_test.h"
#include "layers/eltwise/md_ops.h"
#include "layers/eltwise/misc_math.h"
#include "layers/eltwise/multiregion.h"
#include "raw_record.h"
#include "ref/math_ref.h"
#include "ref/region_ref.h"

namespace zv::test {
namespace {

using host::Card;

// Device addresses for the inputs (A to D) and outputs (Y, R) are 0x1000000 bytes (16 MiB) apart.
// The largest tensor here is 1680 floats, 6720 bytes, so the areas never meet. The per-channel
// vectors sit at kC + 0x800000 and kD + 0x800000, 8 MiB into those areas, well past the 6720 bytes
// of cc and d.
constexpr uint64_t kA = 0x110000000ull;
constexpr uint64_t kB = 0x111000000ull;
constexpr uint64_t kC = 0x112000000ull;
constexpr uint64_t kD = 0x113000000ull;
constexpr uint64_t kY = 0x114000000ull;
constexpr uint64_t kR = 0x115000000ull;

// Gives the float's bit pattern as a word, copied with memcpy rather than a pointer cast, so a
// float constant can go into a uint32 record field such as A_const.
uint32_t bits(float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  return u;
}
// Fills n values in [lo, hi) from (i*613 + salt*97) mod 499, which gives 499 levels, so the top
// value is lo + (hi-lo)*498/499 and never reaches hi. Each salt shifts the sequence, so a, b, cc
// and d differ. For i = 0 and salt 1, a gets -2 + 4*97/499, about -1.222. b lies in [0.5, 3), so
// the cases that divide by b, take its log or its power -2 stay finite.
std::vector<float> values(size_t n, float lo, float hi, unsigned salt) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; i++) v[i] = lo + (hi - lo) * float((i * 613u + salt * 97u) % 499) / 499.0f;
  return v;
}

TEST(MdApi, EachIdEndToEnd) {
  // Seventy channels in a 4 x 70 x 2 x 3 tensor: hw = 6, item = 420 and count = 1680 floats.
  const int n = 4, c = 70, h = 2, w = 3;
  const size_t hw = size_t(h) * w, item = size_t(c) * hw, count = size_t(n) * item;
  const std::vector<float> a = values(count, -2, 2, 1), b = values(count, 0.5f, 3, 2), cc = values(count, 5, 6, 3),
                           d = values(count, 7, 8, 4), vb = values(size_t(c), -1, 1, 5), vs = values(size_t(c), 1, 2, 6);
  // One message to check: its id and payload words, the address and float count of its result, a
  // reference giving the wanted value at each index, and a relative tolerance. A tolerance of 0
  // asks for exact equality.
  struct Case {
    const char *what;
    uint32_t id;
    std::vector<uint32_t> payload;
    uint64_t out;
    size_t count;
    std::function<double(size_t)> ref;
    double tol;
  };
  std::vector<Case> cases;
  {
    // B_is_const 0 makes B come from kB, while A is the constant 6.0 stored as bits under flag 5.
    // The reference divides in float, as the device result is float, so tolerance 0 holds.
    zv_api_nodechip_md_scalar_t r = {};
    r.A_addr = kA, r.B_addr = kB, r.R_addr = kR, r.input_n = n, r.input_c = c, r.input_h = h, r.input_w = w, r.op = 3,
    r.B_is_const = 0, r.A_is_const = 5;
    r.A_const = bits(6.0f);
    cases.push_back({"3: constant A (flag 5) over B", 3, payload_of(r), kR, count,
                     [&](size_t i) { return double(6.0f / b[i]); }, 0});
  }
  {
    zv_api_nodechip_1d_scalar_t r = {};
    // Flat form of the add: one length of count elements instead of n, c, h and w.
    r.A_addr = kA, r.B_addr = kB, r.R_addr = kR, r.length = count, r.op = 0;
    cases.push_back({"123: flat add", 123, payload_of(r), kR, count, [&](size_t i) { return double(a[i] + b[i]); }, 0});
  }
  // Writes c floats at kY, one sum per channel over batch, rows and columns. Channel k adds n*hw =
  // 24 elements; for k = 1 these are offsets 6..11, 426..431, 846..851 and 1266..1271.
  cases.push_back({"4: sums", 4, payload_of(zv_api_md_sum_t{kA, kY, n, c, h, w, 0}), kY, size_t(c),
                   [&](size_t k) {
                     double s = 0;
                     for (size_t i = 0; i < size_t(n); i++)
                       for (size_t e = 0; e < hw; e++) s += a[i * item + k * hw + e];
                     return s;
                   },
                   1e-5});
  // The scale comes from kD + 0x800000 (vs) and the bias from kC + 0x800000 (vb). The channel of
  // index i is (i/hw) % c, so i = 425 gives 425/6 = 70 and 70 % 70 = 0, channel 0 of item 1.
  cases.push_back({"5: x s + b", 5,
                   payload_of(zv_api_md_linear_t{kA, kC + 0x800000, kD + 0x800000, kY, n, c, h, w, 0, 0, 0, 0, 0, 0}),
                   kY, count, [&](size_t i) { const size_t k = (i / hw) % size_t(c); return double(a[i] * vs[k] + vb[k]); },
                   1e-6});
  {
    // native = 1 with no reduction picks cc where a > b and d otherwise. The same record is sent a
    // second time with reduction set.
    zv_api_nodechip_md_cmp_t r = {};
    r.A = kA, r.B = kB, r.C = kC, r.D = kD, r.Y = kY, r.R = kR, r.input_n = n, r.input_c = c, r.input_h = h,
    r.input_w = w, r.native = 1;
    cases.push_back({"6: select", 6, payload_of(r), kR, count,
                     [&](size_t i) { return double(a[i] > b[i] ? cc[i] : d[i]); }, 0});
    r.reduction = 1;
    // With reduction the result has item floats: for each element, the batch index whose a is
    // largest. The strict > keeps the earliest index on ties, which the device must match exactly.
    cases.push_back({"6: batch maximum's index", 6, payload_of(r), kR, item, [&](size_t e) {
                       size_t best = 0;
                       for (size_t i = 1; i < size_t(n); i++)
                         if (a[i * item + e] > a[best * item + e]) best = i;
                       return double(best);
                     }, 0});
  }
  // The power -2 of b is checked against 1/b² in double. Since b ≥ 0.5, the values stay at most 4.
  cases.push_back({"7: x^-2", 7, payload_of(zv_api_nodechip_md_sfu_t{kB, kY, n, c, h, w, 0, -2, 0, 0, 0}), kY, count,
                   [&](size_t i) { return 1.0 / (double(b[i]) * b[i]); }, 1e-6});
  // The natural log of each b in a flat run of count elements, with tolerance 4e-6 relative.
  cases.push_back({"124: flat ln", 124, payload_of(zv_api_nodechip_1d_sfu_t{kB, kY, count, 0, 0, 2, 0, 0}), kY, count,
                   [&](size_t i) { return std::log(double(b[i])); }, 4e-6});
  // A has shape 1 x c x 1 x 1 (vb) and B the full n x c x h x w (a at kA). A is broadcast over
  // batch, rows and columns, so element i is multiplied by vb of its channel.
  cases.push_back({"129: A per channel times B, constant none", 129,
                   payload_of(zv_api_md_ops_t{kC + 0x800000, kA, kR, 1, c, 1, 1, n, c, h, w, TENSOR_OP_MUL, 0, 0, 0, 0}),
                   kR, count, [&](size_t i) { return double(vb[(i / hw) % size_t(c)] * a[i]); }, 0});
  // Both addresses are 0 and both constant flags are set, so no input is read. The 2 x 3 x 1 x 1
  // output gets 6 values of 3 - (-1) = 4.
  cases.push_back({"129: constants 3 and -1", 129,
                   payload_of(zv_api_md_ops_t{0, 0, kR, 1, 1, 1, 1, 2, 3, 1, 1, TENSOR_OP_SUB, 1, 1, 3, -1}), kR, 6,
                   [](size_t) { return 4.0; }, 0});
  // Writes one float at kY. The reference adds a² over all 1680 values in double and halves the
  // sum.
  cases.push_back({"128: 0.5 x sum of x^2", 128, payload_of(zv_api_sum_x2n_t{kA, kY, count, 1, 0.5f}), kY, 1,
                   [&](size_t) {
                     double s = 0;
                     for (float v : a) s += double(v) * v;
                     return 0.5 * s;
                   },
                   1e-5});
  // Writes item = 420 floats. Element e adds a[e], a[e+420], a[e+840] and a[e+1260].
  cases.push_back({"8: sum over the batch", 8, payload_of(zv_api_img_sum_t{kA, kY, 0, n, c, h, w}), kY, item,
                   [&](size_t e) {
                     double s = 0;
                     for (size_t i = 0; i < size_t(n); i++) s += a[i * item + e];
                     return s;
                   },
                   1e-6});
  {
    // Two anchors of 4 box channels, sigmoid on 0, 1 and 3, and 30 classes;
    // the second head (B into R) is checked by the layer's suite.
    zv_api_multiregion_forward_parallel_t r = {};
    r.input[0] = kA, r.output[0] = kY, r.input[1] = kB, r.output[1] = kR;
    for (int i = 0; i < 2; i++) r.n[i] = n, r.c[i] = c, r.h[i] = h, r.w[i] = w;
    r.heads = 2, r.classes = 30, r.coords = 4, r.nums = 2;
    r.activate[0] = 0, r.activate[1] = 2, r.activate[2] = 3, r.activate[3] = 1;
    // The region reference is computed once and held in a shared_ptr captured by value. The lambda
    // is copied into cases and runs after this block ends, so capturing a block-local vector by
    // reference would dangle.
    auto region = std::make_shared<std::vector<double>>(ref::region::forward(a, n, c, h, w, 30, 4, 2, {{0, 2}, {3, 1}}));
    cases.push_back({"75: region activation", 75, payload_of(r), kY, count, [region](size_t i) { return (*region)[i]; },
                     2e-6});
  }
  // For each card, the inputs are written once and every case runs in order on the same card.
  // Outputs go only to kY and kR, so a, b, cc, d and the vectors stay intact across cases. Each
  // result is read right after its own send, before the next case overwrites it.
  for_each_api_card([&](host::Card &card) {
    card.write(kA, a.data(), count * 4);
    card.write(kB, b.data(), count * 4);
    card.write(kC, cc.data(), count * 4);
    card.write(kD, d.data(), count * 4);
    // Seventy floats each: vb (the bias and the broadcast A) and vs (the scale).
    card.write(kC + 0x800000, vb.data(), vb.size() * 4);
    card.write(kD + 0x800000, vs.data(), vs.size() * 4);
    for (const Case &k : cases) {
      SCOPED_TRACE(k.what);
      // ASSERT ends the rest of this card's run at the first failed case, so later cases never run
      // on a card in an unknown state.
      ASSERT_TRUE(AnswerOk(card, card.send(k.id, k.payload)));
      const std::vector<float> out = get<float>(card, k.out, k.count);
      for (size_t i = 0; i < k.count; i++)
        ASSERT_NEAR(out[i], k.ref(i), k.tol * std::fmax(1.0, std::fabs(k.ref(i)))) << i;
    }
    SCOPED_TRACE(std::string("139 finite"));
    // 1, +infinity, NaN and -2 cover a finite value, an infinity and a NaN. They overwrite cc's
    // first four floats, which is safe only because every case reading kC has already run.
    const float special[4] = {1.0f, 1.0f / 0.0f, std::nanf(""), -2.0f};
    card.write(kC, special, sizeof special);
    ASSERT_TRUE(AnswerOk(card, card.send(139, payload_of(zv_api_f32_is_t{kC, kY, 4, 2}))));
    // One result byte per input float: 1 for the two finite values, 0 for infinity and NaN.
    EXPECT_EQ(card.read(kY, 4), (std::vector<uint8_t>{1, 0, 0, 1}));
  });
}

// Rows too wide for 128 KB of local memory (32769 floats and more) are cut
// into pieces of whole lines; the flat form reaches the same elements.
TEST(MdApi, SpecialFunctionsOfRowsPast128KB) {
  struct Case {
    const char *what;
    int n, c, h, w, type, e;
  };
  const Case cases[] = {
      {"exp of one row of 32769", 1, 1, 1, 32769, 1, 0},
      {"x^-2, 6 planes of 2 rows of 40000", 2, 3, 2, 40000, 0, -2},
      {"rsqrt of rows of 70000: three pieces", 1, 2, 1, 70000, 3, 0},
      {"ln over 66 planes: two plane slices", 1, 66, 1, 33000, 2, 0},
  };
  for_each_api_card([&](host::Card &card) {
    for (const Case &k : cases) {
      SCOPED_TRACE(k.what);
      const size_t count = size_t(k.n) * k.c * k.h * k.w;
      const std::vector<float> x = k.type == 1 ? values(count, -3, 3, 7) : values(count, 0.25f, 4, 8);
      card.write(kA, x.data(), count * 4);
      fill_guarded(card, kY, count * 4);
      RawRecord r(52);
      r.u64(0, kA).u64(8, kY).i32(16, k.n).i32(20, k.c).i32(24, k.h).i32(28, k.w).i32(36, k.e).i32(40, k.type);
      ASSERT_TRUE(AnswerOk(card, card.send(7, r.words)));
      const std::vector<float> y = get<float>(card, kY, count);
      for (size_t i = 0; i < count; i++) {
        const double v = x[i];
        const double want = k.type == 0   ? std::pow(v, k.e)
                            : k.type == 1 ? zv::ref::math::ref_exp(v)
                            : k.type == 2 ? zv::ref::math::ref_log(v)
                                          : zv::ref::math::ref_rsqrt(v);
        ASSERT_NEAR(y[i], want, 4e-6 * std::fmax(1.0, std::fabs(want))) << i;
      }
      EXPECT_TRUE(guard_intact(card, kY, count * 4));
    }
  });
}

TEST(MdApi, ZeroCountsAndWrongSizes) {
  // A single card, not the set of API cards, is enough here: every message either does nothing or
  // is refused.
  Card card;
  zv_api_nodechip_md_scalar_t s = {};
  // The zeroed record leaves input_n at 0, so no element is in range. All addresses point at kA.
  s.A_addr = s.B_addr = s.R_addr = kA, s.input_c = s.input_h = s.input_w = 1;
  zv_api_nodechip_1d_scalar_t f = {};
  f.A_addr = f.B_addr = f.R_addr = kA;
  zv_api_nodechip_md_cmp_t m = {};
  m.A = m.B = m.C = m.D = m.Y = m.R = kA, m.input_c = m.input_h = m.input_w = 1;
  // Zeroed, so heads is 0.
  const zv_api_multiregion_forward_parallel_t region_none = {};  // no heads, nothing else read
  const std::vector<std::pair<uint32_t, std::vector<uint32_t>>> empty = {
      {3, payload_of(s)},
      {123, payload_of(f)},
      {4, payload_of(zv_api_md_sum_t{kA, kY, 0, 1, 1, 1, 0})},
      {5, payload_of(zv_api_md_linear_t{kA, kB, kC, kY, 0, 1, 1, 1, 0, 0, 0, 0, 0, 0})},
      {6, payload_of(m)},
      {7, payload_of(zv_api_nodechip_md_sfu_t{kA, kY, 0, 1, 1, 1, 0, 2, 0, 0, 0})},
      {124, payload_of(zv_api_nodechip_1d_sfu_t{kA, kY, 0, 0, 2, 0, 0, 0})},
      {129, payload_of(zv_api_md_ops_t{kA, kB, kR, 0, 1, 1, 1, 1, 1, 1, 1, 2, 0, 0, 0, 0})},
      {139, payload_of(zv_api_f32_is_t{kA, kY, 0, 2})},
      {128, payload_of(zv_api_sum_x2n_t{kA, kY, 0, 1, 1.0f})},
      {8, payload_of(zv_api_img_sum_t{kA, kY, 0, 0, 1, 1, 1})},
      {75, payload_of(region_none)},
  };
  // Each message is sent twice. The exact record is answered OK with nothing to do, and the same
  // record with one extra word must answer 1009, because a payload whose size differs from the
  // record's is refused.
  for (const auto &e : empty) {
    SCOPED_TRACE(e.first);
    auto r = card.send(e.first, e.second);
    ASSERT_TRUE(AnswerOk(card, r));
    std::vector<uint32_t> longer = e.second;
    longer.push_back(0);
    r = card.send(e.first, longer);
    ASSERT_TRUE(AnswerOk(card, r, 1009u));
  }
  // Across all 24 messages no GDMA command was queued: zero counts move nothing, and the refusals
  // come before any command.
  EXPECT_TRUE(card.chip().engines.gdma.commands().empty());
}

// A broadcast whose extents differ where neither is 1 is refused before any
// command, naming the axis and both extents (before: only "in_b == 1").
TEST(MdApi, BroadcastRefusalsNameTheAxisAndBothExtents) {
  // Builds a 129 multiply with the full shapes of A and B and no constants, so only the extents
  // decide refusal.
  auto ops = [](int n_a, int c_a, int h_a, int w_a, int n_b, int c_b, int h_b, int w_b) {
    return payload_of(zv_api_md_ops_t{kA, kB, kR, n_a, c_a, h_a, w_a, n_b, c_b, h_b, w_b, TENSOR_OP_MUL, 0, 0, 0, 0});
  };
  // fn is the function named in each assertion line, and layer starts the explanation line that
  // follows it. The last row is refused by the record check itself, on in_a = -1, before the layer
  // sees it.
  const std::string fn = "nodechip_md_ops_parallel", layer = "nodechip_md_ops_parallel: the ";
  expect_explained_refusals_on_api_cards({
      {"batches 3 and 2", 129, ops(3, 4, 5, 6, 2, 4, 5, 6), fn, "in_b == 1",
       layer + "batch extents of A and B, 3 and 2, differ and neither is 1"},
      {"batches 2 and 3", 129, ops(2, 4, 5, 6, 3, 4, 5, 6), fn, "in_a == 1",
       layer + "batch extents of A and B, 2 and 3, differ and neither is 1"},
      {"channels 4 and 2", 129, ops(1, 4, 5, 6, 1, 2, 5, 6), fn, "ic_b == 1",
       layer + "channel extents of A and B, 4 and 2, differ and neither is 1"},
      {"rows 3 and 5", 129, ops(1, 4, 3, 6, 1, 4, 5, 6), fn, "ih_a == 1",
       layer + "row extents of A and B, 3 and 5, differ and neither is 1"},
      {"columns 6 and 7", 129, ops(1, 4, 5, 6, 1, 4, 5, 7), fn, "iw_a == 1",
       layer + "column extents of A and B, 6 and 7, differ and neither is 1"},
      {"a negative batch", 129, ops(-1, 4, 5, 6, 1, 4, 5, 6), "zv_api_md_ops", "(rec.in_a) > 0",
       "in_a = -1, must be at least 0"},
  });
}

}  // namespace
}  // namespace zv::test
