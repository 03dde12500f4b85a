// The element-wise math APIs at the edges of float32, end to end through the
// host driver under the deferred schedule with the race checker and on the ARM
// image: the unary table (147), the activations (174), sigmoid and tanh (901,
// 902) and the special-function layer's exponential and logarithm (7), each
// over the one table of special inputs, against float32 or the departure the
// routine keeps (named in the table); and the same APIs with the 1-D
// special-function layer (124) and ELU (40) where their answers are small,
// by relative error (the trigonometric functions next to their zeros within
// 2 pi too, and tan and cot next to their poles on the true value's side)
// and sin, cos, tan and cot of large inputs and within pi below the powers
// of two as the function of an angle within half of x's spacing of x, with
// the same bits on every card.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <iomanip>
#include <map>
#include <string>
#include <vector>

#include "api_checks.h"
#include "card.h"
#include "fw_test.h"
#include "layers/eltwise/eltwise_math.h"
#include "layers/eltwise/md_ops.h"
#include "layers/eltwise/unary.h"
#include "local/eltwise.h"
#include "local/float_specials_table.h"
#include "local/math.h"
#include "ref/math_ref.h"

namespace zv::test {
namespace {

namespace sp = specials;

constexpr uint64_t kIn = 0x101000000ull;
constexpr uint64_t kOut = 0x103000000ull;

struct Message {
  sp::Fn fn;
  uint32_t id;
  std::vector<uint32_t> payload;
  std::string what;
};

std::vector<Message> messages(uint32_t count) {
  std::vector<Message> m;
  const struct {
    sp::Fn fn;
    uint32_t type;
  } unary[] = {{sp::Fn::Exp, UNARY_EXP},     {sp::Fn::Expm1, UNARY_EXPM1}, {sp::Fn::Log, UNARY_LOG},
               {sp::Fn::Log1p, UNARY_LOG1P}, {sp::Fn::Asinh, UNARY_ASINH}, {sp::Fn::Acosh, UNARY_ACOSH},
               {sp::Fn::Atanh, UNARY_ATANH}, {sp::Fn::Sinh, UNARY_SINH},   {sp::Fn::Cosh, UNARY_COSH},
               {sp::Fn::Sigmoid, UNARY_SIGMOID}, {sp::Fn::Tanh, UNARY_TANH}, {sp::Fn::Sin, UNARY_SIN},
               {sp::Fn::Cos, UNARY_COS},     {sp::Fn::Elu, UNARY_ELU}};
  for (const auto &u : unary)
    m.push_back({u.fn, 147, payload_of(zv_api_unary_t{kIn, kOut, count, u.type, {0u, 0u}}),
                 std::string("147 ") + sp::fn_name(u.fn)});
  const struct {
    sp::Fn fn;
    uint32_t type;
  } active[] = {{sp::Fn::Tanh, ACTIVE_TANH}, {sp::Fn::Sigmoid, ACTIVE_SIGMOID}, {sp::Fn::Exp, ACTIVE_EXP},
                {sp::Fn::Log, ACTIVE_LOG},   {sp::Fn::Sin, ACTIVE_SIN},         {sp::Fn::Cos, ACTIVE_COS}};
  for (const auto &a : active)
    m.push_back({a.fn, 174, payload_of(zv_api_active_forward_t{kIn, kOut, 1, count, a.type, 0}),
                 std::string("174 ") + sp::fn_name(a.fn)});
  m.push_back({sp::Fn::Sigmoid, 901, payload_of(zv_api_sigmoid_forward_parallel_t{kIn, kOut, 1, count}), "901 sigmoid"});
  m.push_back({sp::Fn::Tanh, 902, payload_of(zv_api_tanh_forward_parallel_t{kIn, kOut, 1, count}), "902 tanh"});
  const int w = int(count);
  m.push_back({sp::Fn::Exp, 7, payload_of(zv_api_nodechip_md_sfu_t{kIn, kOut, 1, 1, 1, w, 0, 0, 1, 0, 0}), "7 exp"});
  m.push_back({sp::Fn::SfuLn, 7, payload_of(zv_api_nodechip_md_sfu_t{kIn, kOut, 1, 1, 1, w, 0, 0, 2, 0, 0}), "7 ln"});
  return m;
}

TEST(FloatSpecialsApi, EveryRoutineGivesFloat32OrItsKeptDeparture) {
  const std::vector<float> &in = sp::special_inputs();
  const uint32_t count = uint32_t(in.size());
  const std::vector<Message> all = messages(count);
  const std::vector<float> stale(count, 12345.0f);
  for_each_api_card([&](host::Card &card) {
    for (const Message &m : all) {
      SCOPED_TRACE(m.what);
      card.write(kIn, in.data(), count * 4);
      card.write(kOut, stale.data(), count * 4);
      ASSERT_TRUE(AnswerOk(card, card.send(m.id, m.payload)));
      const std::vector<float> out = get<float>(card, kOut, count);
      for (size_t i = 0; i < count; i++) EXPECT_TRUE(sp::matches(m.fn, in[i], out[i]));
    }
  });
}

namespace mr = zv::ref::math;

// A message over a grid of n inputs, and what its outputs are held to: the
// small-result goal against `ref`, or (ref null) tan's and cot's bound; with
// `pole`, the bound and ref's sign next to a pole; with `past_a_pole`, the
// bound and an angle within half of x's spacing of ref's; with `large`, the
// function `trig` of an angle within half of x's spacing of x.
struct SmallMessage {
  std::string what;
  uint32_t id;
  std::vector<uint32_t> (*payload)(uint32_t n);
  double (*ref)(double);
  std::vector<float> (*grid)();
  bool pole = false, past_a_pole = false, large = false;
  mr::Trig trig = mr::Trig::Sin;
};

template <uint32_t kType>
std::vector<uint32_t> unary_of(uint32_t n) {
  return payload_of(zv_api_unary_t{kIn, kOut, n, kType, {0u, 0u}});
}
template <uint32_t kType>
std::vector<uint32_t> active_of(uint32_t n) {
  return payload_of(zv_api_active_forward_t{kIn, kOut, 1, n, kType, 0});
}

std::vector<SmallMessage> small_messages() {
  std::vector<SmallMessage> m;
  // Every unary routine of the table through 147, then tan and cot of large
  // inputs.
  static const std::map<int, std::vector<uint32_t> (*)(uint32_t)> by_type = {
      {UNARY_EXP, unary_of<UNARY_EXP>},       {UNARY_EXPM1, unary_of<UNARY_EXPM1>},   {UNARY_LOG, unary_of<UNARY_LOG>},
      {UNARY_LOG1P, unary_of<UNARY_LOG1P>},   {UNARY_SIGMOID, unary_of<UNARY_SIGMOID>}, {UNARY_TANH, unary_of<UNARY_TANH>},
      {UNARY_SINH, unary_of<UNARY_SINH>},     {UNARY_COSH, unary_of<UNARY_COSH>},     {UNARY_ASINH, unary_of<UNARY_ASINH>},
      {UNARY_ATANH, unary_of<UNARY_ATANH>},   {UNARY_SIN, unary_of<UNARY_SIN>},       {UNARY_COS, unary_of<UNARY_COS>},
      {UNARY_TAN, unary_of<UNARY_TAN>},       {UNARY_ARCSIN, unary_of<UNARY_ARCSIN>}, {UNARY_ARCCOS, unary_of<UNARY_ARCCOS>},
      {UNARY_SQRT, unary_of<UNARY_SQRT>},     {UNARY_ELU, unary_of<UNARY_ELU>},       {UNARY_COT, unary_of<UNARY_COT>}};
  for (const mr::SmallCase &c : mr::small_cases())
    m.push_back({std::string("147 ") + c.name, 147, by_type.at(c.unary_type), c.ref, c.grid});
  m.push_back({"147 tan of large inputs", 147, unary_of<UNARY_TAN>, nullptr, mr::large_arguments});
  m.push_back({"147 cot of large inputs", 147, unary_of<UNARY_COT>, nullptr, mr::large_arguments});
  for (const mr::PoleCase &c : mr::pole_cases())
    m.push_back({std::string("147 ") + c.name, 147, by_type.at(c.unary_type), c.ref, c.grid, true});
  m.push_back({"147 tan a little past a pole", 147, unary_of<UNARY_TAN>, mr::ref_tan, mr::tan_past_a_pole, false, true});
  m.push_back({"147 cot a little past a pole", 147, unary_of<UNARY_COT>, mr::ref_cot, mr::cot_past_a_pole, false, true});
  m.push_back({"147 sin of large inputs", 147, unary_of<UNARY_SIN>, nullptr, mr::large_trig_arguments, false, false, true,
               mr::Trig::Sin});
  m.push_back({"147 cos of large inputs", 147, unary_of<UNARY_COS>, nullptr, mr::large_trig_arguments, false, false, true,
               mr::Trig::Cos});
  m.push_back({"147 tan of large inputs, backward", 147, unary_of<UNARY_TAN>, nullptr, mr::large_trig_arguments, false,
               false, true, mr::Trig::Tan});
  m.push_back({"147 cot of large inputs, backward", 147, unary_of<UNARY_COT>, nullptr, mr::large_trig_arguments, false,
               false, true, mr::Trig::Cot});
  m.push_back({"147 sin within pi below the powers of two", 147, unary_of<UNARY_SIN>, nullptr, mr::below_powers_of_two,
               false, false, true, mr::Trig::Sin});
  m.push_back({"147 cos within pi below the powers of two", 147, unary_of<UNARY_COS>, nullptr, mr::below_powers_of_two,
               false, false, true, mr::Trig::Cos});
  m.push_back({"147 tan within pi below the powers of two", 147, unary_of<UNARY_TAN>, nullptr, mr::below_powers_of_two,
               false, false, true, mr::Trig::Tan});
  m.push_back({"147 cot within pi below the powers of two", 147, unary_of<UNARY_COT>, nullptr, mr::below_powers_of_two,
               false, false, true, mr::Trig::Cot});
  const struct {
    const char *name;
    std::vector<float> (*grid)();
  } sweeps[] = {{"around the multiples of pi/2", mr::near_multiples_of_half_pi}, {"near 0, subnormals included", mr::near_zero}};
  const struct {
    mr::Trig f;
    std::vector<uint32_t> (*payload)(uint32_t n);
  } trig[] = {{mr::Trig::Sin, unary_of<UNARY_SIN>}, {mr::Trig::Cos, unary_of<UNARY_COS>},
              {mr::Trig::Tan, unary_of<UNARY_TAN>}, {mr::Trig::Cot, unary_of<UNARY_COT>}};
  for (const auto &w : sweeps)
    for (const auto &t : trig)
      m.push_back({std::string("147 ") + mr::trig_name(t.f) + " " + w.name, 147, t.payload, nullptr, w.grid, false,
                   false, true, t.f});
  // The activations, the sigmoid and tanh layers, the special-function layers'
  // exponential and logarithm, and the ELU layer.
  m.push_back({"174 tanh", 174, active_of<ACTIVE_TANH>, mr::ref_tanh, mr::small_arguments});
  m.push_back({"174 sigmoid", 174, active_of<ACTIVE_SIGMOID>, mr::ref_sigmoid, mr::small_arguments});
  m.push_back({"174 exp", 174, active_of<ACTIVE_EXP>, mr::ref_exp, mr::small_arguments});
  m.push_back({"174 elu", 174, active_of<ACTIVE_ELU>, mr::ref_elu, mr::small_arguments});
  m.push_back({"174 log near 1", 174, active_of<ACTIVE_LOG>, mr::ref_log, mr::near_one});
  m.push_back({"174 sin", 174, active_of<ACTIVE_SIN>, mr::ref_sin, mr::small_arguments});
  m.push_back({"174 cos", 174, active_of<ACTIVE_COS>, mr::ref_cos, mr::small_arguments});
  m.push_back({"174 sin next to +-pi and +-2 pi", 174, active_of<ACTIVE_SIN>, mr::ref_sin, mr::near_whole_turns});
  m.push_back({"174 cos next to +-pi/2 and +-3 pi/2", 174, active_of<ACTIVE_COS>, mr::ref_cos, mr::near_odd_half_turns});
  m.push_back({"901 sigmoid", 901,
               [](uint32_t n) { return payload_of(zv_api_sigmoid_forward_parallel_t{kIn, kOut, 1, n}); },
               mr::ref_sigmoid, mr::small_arguments});
  m.push_back({"902 tanh", 902, [](uint32_t n) { return payload_of(zv_api_tanh_forward_parallel_t{kIn, kOut, 1, n}); },
               mr::ref_tanh, mr::small_arguments});
  m.push_back({"7 exp", 7,
               [](uint32_t n) { return payload_of(zv_api_nodechip_md_sfu_t{kIn, kOut, 1, 1, 1, int(n), 0, 0, 1, 0, 0}); },
               mr::ref_exp, mr::small_arguments});
  m.push_back({"7 ln near 1", 7,
               [](uint32_t n) { return payload_of(zv_api_nodechip_md_sfu_t{kIn, kOut, 1, 1, 1, int(n), 0, 0, 2, 0, 0}); },
               mr::ref_log, mr::near_one});
  m.push_back({"124 ln near 1", 124,
               [](uint32_t n) { return payload_of(zv_api_nodechip_1d_sfu_t{kIn, kOut, n, 0, 0, 2, 0, 0}); }, mr::ref_log,
               mr::near_one});
  m.push_back({"40 ELU", 40,
               [](uint32_t n) { return payload_of(zv_api_elu_forward_t{kIn, kOut, 1.0f, 1.0f, 1, 1, 1, n}); },
               mr::ref_elu, mr::small_arguments});
  return m;
}

TEST(FloatSpecialsApi, SmallResultsKeepTheirDigitsWithTheSameBitsOnEveryCard) {
  const std::vector<SmallMessage> all = small_messages();
  std::map<std::string, std::vector<float>> first;  // each message's outputs on the first card
  for_each_api_card([&](host::Card &card) {
    for (const SmallMessage &m : all) {
      SCOPED_TRACE(m.what);
      const std::vector<float> in = m.grid();
      const uint32_t n = uint32_t(in.size());
      const std::vector<float> stale(n, 12345.0f);
      card.write(kIn, in.data(), n * 4);
      card.write(kOut, stale.data(), n * 4);
      ASSERT_TRUE(AnswerOk(card, card.send(m.id, m.payload(n))));
      const std::vector<float> out = get<float>(card, kOut, n);
      if (m.large) {
        for (size_t i = 0; i < n; i++)
          EXPECT_TRUE(mr::backward_ok(m.trig, in[i], out[i])) << std::setprecision(9) << in[i] << " gave " << out[i];
      } else if (m.past_a_pole) {
        for (size_t i = 0; i < n; i++) {
          EXPECT_LE(std::fabs(out[i]), mr::kTanBound) << in[i];
          EXPECT_LE(mr::angle_apart(out[i], m.ref(double(in[i]))), mr::spacing_of(in[i]) / 2 + 1e-6)
              << in[i] << " gave " << out[i];
        }
      } else if (m.pole) {
        for (size_t i = 0; i < n; i++) EXPECT_TRUE(mr::at_pole(out[i], m.ref(double(in[i])))) << in[i] << " gave " << out[i];
      } else if (m.ref) {
        const mr::Worst w = mr::worst_relative(m.ref, in, out);
        EXPECT_LE(w.error, mr::kSmallGoal) << "at " << w.at << ": " << w.got;
      } else {
        for (size_t i = 0; i < n; i++)
          EXPECT_TRUE(std::isnan(in[i]) ? std::isnan(out[i]) : std::fabs(out[i]) <= mr::kTanBound)
              << in[i] << " gave " << out[i];
      }
      const auto [at, fresh] = first.emplace(m.what, out);
      if (!fresh) {
        EXPECT_EQ(0, std::memcmp(at->second.data(), out.data(), n * 4)) << "bits differ between cards";
      }
    }
  });
}

}  // namespace
}  // namespace zv::test
