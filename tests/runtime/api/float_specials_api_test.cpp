// The element-wise math APIs at the edges of float32, end to end through the
// host driver under the deferred schedule with the race checker and on the ARM
// image: the unary table (147), the activations (174), sigmoid and tanh (901,
// 902) and the special-function layer's exponential and logarithm (7), each
// over the one table of special inputs, against float32 or the departure the
// routine keeps (named in the table).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "api_checks.h"
#include "card.h"
#include "fw_test.h"
#include "layers/eltwise/md_ops.h"
#include "layers/eltwise/unary.h"
#include "local/eltwise.h"
#include "local/float_specials_table.h"
#include "local/math.h"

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

}  // namespace
}  // namespace zv::test
