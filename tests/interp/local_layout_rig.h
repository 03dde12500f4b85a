// Hand-written local groups for the layout suites: two net inputs of
// (N, C, H, W) loaded into local memory, layers between them, two net
// outputs. A slice takes 128 bytes of each of lanes 0 to 3 (float: one item;
// 8-bit: one word of four items). The refusal check the suites share sits
// at the end.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api_checks.h"
#include "interp/fullnet.h"
#include "interp/layer_records.h"
#include "interp/record_fields.h"
#include "local/eltwise.h"
#include "net_writer.h"

namespace zv::test::layout_rig {

using namespace net;
using namespace net::card_areas;

constexpr uint32_t kFp32 = 0, kInt8 = 2;
constexpr uint32_t N = 2, C = 4, H = 4, W = 8, kPlane = H * W, kCount = N * C * H * W;
// Local addresses: the two inputs, two layer outputs, constants, scratch.
constexpr uint32_t kA = 0x0, kB = 0x1000, kX = 0x2000, kY = 0x3000, kK = 0x4000, kS = 0x5000;
// Tensor ids: net inputs 1 and 3; layer outputs 4 and 5, each a net output
// (at kOut and kOut + kOut5).
constexpr uint32_t kInA = 1, kInB = 3, kT4 = 4, kT5 = 5;
constexpr uint64_t kOut5 = 0x10000;
// Coefficients: the slopes and the biases of the four channels (floats),
// 16-bit biases for the 8-bit layers, and a 1x1 convolution's weights (four
// a channel).
constexpr uint64_t kSlopes = 0x0, kBiases = 0x100, kBiases16 = 0x200, kWeights = 0x300;

inline Words ld(uint32_t local, uint32_t id, uint32_t ds = kFp32) {
  return move(LD_INPUT_NEURON, ld_input(local, id, ds, 0, ds == kInt8 ? 1 : 0));
}
// Offset `at` of lane `l` of local memory (a slice there starts in lane l).
constexpr uint32_t in_lane(uint32_t l, uint32_t at) { return l << 19 | at; }
// The slice of tensor `id` at `local` stored into its net output.
inline Words st(uint32_t local, uint32_t id, uint32_t ds = kFp32) {
  return move(ST_OUTPUT_NEURON, st_output(local, id, ds));
}
// `elems` values a channel at `offset` of the coefficients (selector 1:
// 16-bit), once or for every slice.
inline Words coeff(uint32_t local, uint64_t offset, bool once, uint32_t selector = 0, uint32_t elems = 1) {
  return move(LD_COEFF, record<ld_coeff_rec_t>([&](auto &r) {
                          r.offset = offset, r.local_addr = local, r.C = C, r.N = 1, r.W = elems, r.H = 1;
                          r.once = once ? 1 : 0, r.shape_mode = 2, r.elem_selector = selector;
                        }).resized(28));
}
// A 1x1 convolution's weights: the C input channels' weights of each output
// channel in its lane.
inline Words conv_weights(uint32_t local, bool once) { return coeff(local, kWeights, once, 0, C); }
// x times 1.5.
inline Words mul(uint32_t in_id, uint32_t in, uint32_t out_id, uint32_t out) {
  return layer(DYNAMIC_LAYER_CONST_BINARY, kFp32, record<const_binary_param_t>([](auto &r) {
                 float k = 1.5f;
                 std::memcpy(&r.const_value, &k, 4);
                 r.op = 2;
               }),
               {in_id, in, out_id, out});
}
// |x| (no scratch).
inline Words abs_of(uint32_t in_id, uint32_t in, uint32_t out_id, uint32_t out) {
  return layer(DYNAMIC_LAYER_ACTIVE, kFp32, record<active_param_t>([](auto &r) { r.active_type = ACTIVE_ABS; }),
               {in_id << 16 | out_id, in, out});
}
// a + b, the element-wise binary layer.
inline Words add(uint32_t a_id, uint32_t a, uint32_t b_id, uint32_t b, uint32_t out_id, uint32_t out) {
  return layer(DYNAMIC_LAYER_ELTWISE_BINARY, kFp32, record<eltwise_binary_param_t>([](auto &r) { r.op = 0; }),
               {a_id, a, b_id, b, out_id, out});
}
// a + b where one of them has one channel, added to every channel of the
// other (the broadcast binary layer).
inline Words bcast_add(uint32_t a_id, uint32_t a, uint32_t b_id, uint32_t b, uint32_t out_id, uint32_t out) {
  return layer(DYNAMIC_LAYER_BROADCAST_BINARY, kFp32, record<broadcast_binary_param_t>([](auto &r) { r.op = 0; }),
               {a_id, a, b_id, b, out_id, out});
}
// a + b, the weighted sum of two inputs (coefficients 1).
inline Words sum(uint32_t a_id, uint32_t a, uint32_t b_id, uint32_t b, uint32_t out_id, uint32_t out) {
  uint32_t one = 0;
  const float f = 1.0f;
  std::memcpy(&one, &f, 4);
  return layer(DYNAMIC_LAYER_ELTWISE, kFp32, record<eltwise_param_t>([](auto &r) { r.op = 1, r.input_num = 2; }),
               {a_id, one, a, b_id, one, b, out_id, out});
}
// x plus its channel's bias at `k`.
inline Words bias(uint32_t in_id, uint32_t in, uint32_t k, uint32_t out_id, uint32_t out) {
  return layer(DYNAMIC_LAYER_BIASADD, kFp32, record<biasadd_param_t>(), {in_id, in, k, out_id, out});
}
// PReLU with its channel's slope at `k`; its negative parts in `scratch`.
inline Words prelu(uint32_t in_id, uint32_t in, uint32_t k, uint32_t out_id, uint32_t out, uint32_t scratch) {
  return layer(DYNAMIC_LAYER_PRELU, kFp32, record<prelu_param_t>([](auto &r) { r.channel_shared = 0; }),
               {in_id << 16 | out_id, in, k, out, scratch});
}
// x times its channel's scale at `k`.
inline Words scale(uint32_t in_id, uint32_t in, uint32_t k, uint32_t out_id, uint32_t out) {
  return layer(DYNAMIC_LAYER_SCALE, kFp32,
               record<scale_param_t>([](auto &r) { r.shape_axis = 1, r.shape_axis_num = 4; }),
               {in_id << 16 | out_id, in, k, out});
}

// ---- 8-bit layers (signed data), their 16-bit intermediates in `buf` ----

// (3 x + bias) >> 2 with its channel's 16-bit bias at `k`.
inline Words bias8(uint32_t in_id, uint32_t in, uint32_t k, uint32_t out_id, uint32_t out, uint32_t buf) {
  return layer(DYNAMIC_LAYER_BIASADD, kInt8, record<biasadd_param_t>([](auto &r) {
                 r.fix8b_w0 = 2, r.fix8b_w1 = 3;
                 r.fix8b_opt[0] = r.fix8b_opt[1] = 1;
               }),
               {in_id, in, k, out_id, out, buf});
}
// (77 a >> 3) + (13 b >> 2), both signed.
inline Words sum8(uint32_t a_id, uint32_t a, uint32_t b_id, uint32_t b, uint32_t out_id, uint32_t out, uint32_t buf) {
  return layer(DYNAMIC_LAYER_ELTWISE, kInt8, record<eltwise_param_t>([](auto &r) {
                 r.op = 1, r.input_num = 2;
                 r.fix8b_in_a[0] = r.fix8b_in_a[1] = 1;
                 r.fix8b_in_b[0] = 3, r.fix8b_in_b[1] = 2;
               }),
               {a_id, 77, a, b_id, 13, b, out_id, out, buf});
}
// PReLU of the shared slope -3, the product shifted right by 1; its
// negative parts in `scratch`.
inline Words prelu8(uint32_t in_id, uint32_t in, uint32_t out_id, uint32_t out, uint32_t scratch) {
  return layer(DYNAMIC_LAYER_PRELU, kInt8, record<prelu_param_t>([](auto &r) {
                 r.shared_slope = rec_f32_bits(-3.0f);
                 r.channel_shared = 1, r.fix8b_opt0 = 1;
                 r.fix8b_opt[0] = r.fix8b_opt[2] = 1;
               }),
               {in_id << 16 | out_id, in, out, scratch});
}
// x shifted left by the constant 3 (kind 0, type 0), signed.
inline Words shift8(uint32_t in_id, uint32_t in, uint32_t out_id, uint32_t out, uint32_t buf) {
  return layer(DYNAMIC_LAYER_ARITH_SHIFT, kInt8, record<arith_shift_param_t>([](auto &r) {
                 r.shift_arg0 = 1, r.shift_arg1 = 0, r.shift_arg2 = 3, r.shift_mode = 0;
               }),
               {in_id, 0, out_id, in, 0, out, buf});
}

// Tensor-engine, GDMA, CDMA and GDE commands the card has issued so far.
inline size_t commands_of(host::Card &card) {
  const auto &e = card.chip().engines;
  return e.bd.commands().size() + e.gdma.commands().size() + e.cdma.commands().size() + e.gde.commands().size();
}

// A group sent as `send` sends it must be refused before its first command:
// 1009 with `said` on the console (when given), no command beyond those the
// message costs outside the group (measured by the same group refused on its
// header, stage_num 0), and each area of `kept` (address, bytes) as it was.
inline void expect_refused_before_group(host::Card &card, const Group &g,
                                        const std::function<std::optional<host::Answer>(const Group &)> &send,
                                        const std::vector<std::pair<uint64_t, std::vector<uint8_t>>> &kept,
                                        const char *said = nullptr) {
  Group header = g;
  header.stage_num = 0;
  size_t before = commands_of(card);
  const ::testing::AssertionResult refused_header = AnswerOk(card, send(header), 1009u);
  EXPECT_TRUE(refused_header) << "the group refused on its header";
  if (!refused_header) return;
  const size_t outside = commands_of(card) - before;
  const size_t mark = card.console_mark();
  before = commands_of(card);
  const ::testing::AssertionResult refused = AnswerOk(card, send(g), 1009u);
  EXPECT_TRUE(refused);
  if (!refused) return;
  if (said) {
    EXPECT_NE(card.console_since(mark).find(said), std::string::npos) << card.console_since(mark);
  }
  EXPECT_EQ(commands_of(card) - before, outside) << "commands of the refused group ran";
  for (const auto &[addr, bytes] : kept)
    EXPECT_EQ(card.read(addr, bytes.size()), bytes) << "the refused run wrote at 0x" << std::hex << addr;
}

}  // namespace zv::test::layout_rig
