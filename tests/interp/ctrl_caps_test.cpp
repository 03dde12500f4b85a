// The ReLU caps (relu_upper_limit) of the element-wise layers of compiled
// networks, global (8-bit stored 4N and 1N) and local, float and 8-bit,
// without a cap and with one that bites: each layer's output against a plain reference, or the layer
// refused (1009) before any command with nothing written where its kernels
// have no cap and the global layer refuses one. Global layers on the eager
// card, three deferred seeds with the race checker and the ARM image; local
// ones in one slice and in row slices on the API cards. (The convolutions'
// caps are in local_cnn_ctrl_test.cpp.)
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "api_checks.h"
#include "card.h"
#include "interp/fullnet.h"
#include "interp/layer_records.h"
#include "local/eltwise.h"
#include "local_rows_rig.h"
#include "net_writer.h"
#include "net_writer_cnn.h"
#include "ref/fix8b_ref.h"

namespace zv::test {
namespace {

using namespace rows_rig;

constexpr uint32_t kAdd = 0;
constexpr uint32_t k4N = 2;
constexpr uint64_t kBAt = 0x10000;  // B, a coefficient, from the coefficient base
constexpr uint32_t N = 3, C = 5, H = 6, W = 4, CHW = C * H * W;
constexpr float kCapF = 2.5f, kCap8 = 100.7f;  // 8-bit: 100 after truncation
constexpr uint8_t kCanary = 0xee;

uint32_t bits(float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  return u;
}
float as_float(const Bytes &b, size_t i) {
  float f;
  std::memcpy(&f, &b[4 * i], 4);
  return f;
}

// x + b, rectified, then capped when `cap`: float, or the 8-bit binary of
// unsigned bytes without scales or shifts (a 16-bit sum narrowed to 255).
double add_relu(double x, double b, bool int8, bool cap) {
  double v = std::max(x + b, 0.0);
  if (int8) v = std::min(v, 255.0);
  if (cap) v = std::min(v, int8 ? 100.0 : double(kCapF));
  return v;
}

// ---- Global layers ----

// B: a value an element (eltwise binary) or a channel (broadcast binary).
enum class Layer { Const, Eltwise, Broadcast, BiasAdd };
const char *name_of(Layer l) {
  switch (l) {
    case Layer::Const: return "const binary";
    case Layer::Eltwise: return "eltwise binary, B a coefficient";
    case Layer::Broadcast: return "broadcast binary, B a coefficient value a channel";
    case Layer::BiasAdd: return "bias add of 30 or 1.5 a channel";
  }
  return "?";
}

struct GlobalCase {
  Layer layer;
  bool int8, cap;
  bool one_n = false;  // 8-bit input and output stored 1N (else 4N)
};

// The record: x + B (the constant 30 or 1.5), ReLU, the cap or none; 8-bit
// operands unsigned, scales 1, no shifts.
Record global_record(const GlobalCase &k) {
  const float limit = k.cap ? (k.int8 ? kCap8 : kCapF) : 0.0f;
  switch (k.layer) {
    case Layer::Const:
      return record<const_binary_param_t>(const_binary_record(k.int8 ? bits(30.0f) : bits(1.5f), kAdd, 0, 1),
                                          [&](auto &r) {
                                            r.relu_upper_limit = bits(limit);
                                            r.fix8b_opt[0] = 1;
                                          });
    case Layer::Eltwise:
      return record<eltwise_binary_param_t>(eltwise_binary_record(kAdd, 0, 1, 1), [&](auto &r) {
        r.u.glb.relu_upper_limit = bits(limit);
        r.u.glb.fix8b_opt[0] = r.u.glb.fix8b_opt[1] = 1;
      });
    case Layer::Broadcast:
      return record<broadcast_binary_param_t>(
          broadcast_binary_record(kAdd, false, {}, true, {1, int32_t(C), 1, 1}, 0), [&](auto &r) {
            r.if_relu = 1, r.relu_upper_limit = bits(limit);
            r.fix8b_opt[0] = r.fix8b_opt[1] = 1;
          });
    case Layer::BiasAdd:
      // 8-bit: the multiplier 1, no shift, unsigned input, signed bias.
      return record<biasadd_param_t>([&](auto &r) {
        r.if_relu = 1, r.relu_upper_limit = limit;
        r.fix8b_w1 = 1, r.fix8b_opt[1] = 1;
      });
  }
  return Record();
}

// The input: floats on a grid of quarters, or bytes; B likewise (a byte
// lies 1N, a value a channel for the broadcast).
std::vector<double> values(size_t n, bool int8, unsigned seed) {
  std::vector<double> v(n);
  for (size_t i = 0; i < n; i++)
    v[i] = int8 ? double((i * (29 + 2 * seed) + 3 + seed) % 256) : -4.0 + 0.25 * double((i * 7 + seed * 13) % 37);
  return v;
}
Bytes encode(const std::vector<double> &v, bool int8) {
  if (!int8) {
    std::vector<float> f(v.begin(), v.end());
    return bytes_of(f);
  }
  Bytes b(v.size());
  for (size_t i = 0; i < v.size(); i++) b[i] = uint8_t(v[i]);
  return b;
}
// 8-bit items laid out 4N: element e of item i at byte (i / 4) * 4 CHW + 4 e + i % 4.
Bytes to_4n(const Bytes &items) {
  Bytes b(size_t((N + 3) / 4) * 4 * CHW, 0);
  for (size_t i = 0; i < N; i++)
    for (size_t e = 0; e < CHW; e++) b[(i / 4) * 4 * CHW + 4 * e + i % 4] = items[i * CHW + e];
  return b;
}
Bytes from_4n(const Bytes &b4) {
  Bytes b(size_t(N) * CHW);
  for (size_t i = 0; i < N; i++)
    for (size_t e = 0; e < CHW; e++) b[i * CHW + e] = b4[(i / 4) * 4 * CHW + 4 * e + i % 4];
  return b;
}

void run_global(host::Card &card, const GlobalCase &k) {
  const uint32_t ds = k.int8 ? kInt8 : kFp32;
  const std::vector<double> x = values(size_t(N) * CHW, k.int8, 1);
  const bool per_channel = k.layer == Layer::Broadcast;
  const double constant = k.int8 ? 30.0 : 1.5;
  std::vector<double> b;
  if (k.layer == Layer::Eltwise || per_channel) b = values(per_channel ? C : size_t(N) * CHW, k.int8, 2);
  Bytes in = encode(x, k.int8);
  if (k.int8 && !k.one_n) in = to_4n(in);
  card.write(kIn, in.data(), in.size());
  if (!b.empty()) {
    const Bytes bb = encode(b, k.int8);
    card.write(kCoeff + kBAt, bb.data(), bb.size());
  }
  if (k.layer == Layer::BiasAdd) {
    // A float a channel, or a word of two 16-bit values a channel.
    Bytes bias;
    for (uint32_t ch = 0; ch < C; ch++) {
      if (k.int8)
        bias.insert(bias.end(), {30, 0, 30, 0});
      else
        bias.insert(bias.end(), {0, 0, 0xc0, 0x3f});  // 1.5
    }
    card.write(kCoeff + kBAt, bias.data(), bias.size());
  }
  const size_t out_bytes = in.size();
  const Bytes canary(out_bytes + 64, kCanary);
  card.write(kOut, canary.data(), canary.size());
  Words refs = net_io_ref(1);
  if (k.layer != Layer::Const) refs.append(coeff_ref(kBAt));
  refs.append(net_io_ref(2));
  const uint32_t mode = k.int8 && !k.one_n ? k4N : 0;
  uint32_t type = DYNAMIC_LAYER_CONST_BINARY;
  if (k.layer == Layer::Eltwise) type = DYNAMIC_LAYER_ELTWISE_BINARY;
  if (k.layer == Layer::Broadcast) type = DYNAMIC_LAYER_BROADCAST_BINARY;
  if (k.layer == Layer::BiasAdd) type = DYNAMIC_LAYER_BIASADD;
  const Words d = description({1}, {2}, {global_group({1}, {}, layer(type, ds, global_record(k), refs.words(), mode, mode))});
  NetRun run;
  run.inputs = {IoInput{kIn, 0, ds, {N, C, H, W}, 0}};
  run.outputs = {IoOutput{kOut, 0, 0}};
  run.desc_addr = kDesc, run.shape_addr = kShapes, run.addr_boundary = kBoundary, run.neuron_base = kNeuron,
  run.coeff_base = kCoeff;
  ASSERT_TRUE(AnswerOk(card, run_description(card, d, run)));
  const Bytes got = card.read(kOut, out_bytes + 64);
  EXPECT_EQ(Bytes(got.begin() + long(out_bytes), got.end()), Bytes(64, kCanary)) << "written past the output";
  const Bytes items = k.int8 && !k.one_n ? from_4n(Bytes(got.begin(), got.begin() + long(out_bytes))) : got;
  size_t bad = 0;
  for (size_t i = 0; i < x.size(); i++) {
    const double bv = b.empty() ? constant : b[per_channel ? (i / (H * W)) % C : i];
    const double want = add_relu(x[i], bv, k.int8, k.cap);
    const double g = k.int8 ? double(items[i]) : double(as_float(items, i));
    if (g != want && bad++ < 5) ADD_FAILURE() << "element " << i << ": " << g << ", want " << want;
  }
  EXPECT_EQ(bad, 0u);
}

TEST(GlobalCaps, BinaryLayersHonourTheirCapInFloatAnd8Bit) {
  // Before, the 8-bit kernels (which take no cap) left it out: the bytes
  // above it were answered 0.
  std::vector<GlobalCase> cases;
  for (Layer l : {Layer::Const, Layer::Eltwise, Layer::Broadcast, Layer::BiasAdd})
    for (bool int8 : {false, true})
      for (bool cap : {false, true}) {
        cases.push_back({l, int8, cap});
        if (int8) cases.push_back({l, int8, cap, true});
      }
  for_eager_and_api_cards([&](host::Card &card) {
    for (const GlobalCase &k : cases) {
      SCOPED_TRACE(std::string(name_of(k.layer)) + (k.int8 ? k.one_n ? ", 8-bit 1N" : ", 8-bit 4N" : ", float") +
                   (k.cap ? ", capped" : ""));
      run_global(card, k);
      if (::testing::Test::HasFatalFailure()) return;
    }
  });
}

// ---- Local layers ----

enum class Local { Const, Broadcast, BiasAdd };

// x + 30 (const), x + y (broadcast, y net input 2 of x's shape) or x + 30 a
// channel (bias add), ReLU, capped or not; in one slice or in row slices
// of two rows.
// `record_cap`, when not 0, is the record's cap instead (ReLU `relu`).
NetCase local_case(Local l, bool int8, bool cap, bool rows, uint8_t width = 1, float record_cap = 0.0f,
                   uint8_t relu = 1) {
  const uint32_t ds = int8 ? kInt8 : kFp32;
  NetCase c;
  c.int8 = int8;
  c.shape = {N, C, H, W};
  c.input = input_of(c.shape, int8, 3);
  const float limit = record_cap != 0.0f ? record_cap : cap ? (int8 ? kCap8 : kCapF) : 0.0f;
  const double constant = int8 ? 30.0 : 1.5;
  std::vector<uint32_t> words;
  Record rec;
  uint32_t type = 0;
  std::vector<Item> loads = {load_input(ds)};
  switch (l) {
    case Local::Const:
      type = DYNAMIC_LAYER_CONST_BINARY;
      rec = record<const_binary_param_t>(const_binary_record(bits(float(constant)), kAdd, 0, relu), [&](auto &r) {
        r.relu_upper_limit = bits(limit);
        r.fix8b_opt[0] = 1;
      });
      words = {1, kLocalIn, kOutId, kLocalOut};
      break;
    case Local::Broadcast:
      type = DYNAMIC_LAYER_BROADCAST_BINARY;
      rec = record<broadcast_binary_param_t>(broadcast_binary_record(kAdd, false, {}, false, {}, 0), [&](auto &r) {
        r.if_relu = relu, r.relu_upper_limit = bits(limit);
        r.fix8b_opt[0] = r.fix8b_opt[1] = 1;
        r.operand_type[0] = width;  // 1: 8-bit operands and result (0: 16-bit); unsigned
      });
      {
        // B: net input 2, of the same shape, at kLocalA.
        c.more_inputs = {{c.shape, input_of(c.shape, int8, 9)}};
        ld_itm_neuron_rec_t ld = {};
        const Record r = ld_itm(0, kLocalA, 2, 0, 2, ds);
        std::memcpy(&ld, r.bytes().data(), sizeof(ld));
        ld.pack_flag = int8 ? 1 : 0;
        loads.push_back({0, move(LD_ITM_NEURON, record_of(ld))});
      }
      words = {1, kLocalIn, 2, kLocalA, kOutId, kLocalOut};
      break;
    case Local::BiasAdd: {
      type = DYNAMIC_LAYER_BIASADD;
      rec = record<biasadd_param_t>([&](auto &r) {
        r.if_relu = relu, r.relu_upper_limit = limit;
        r.fix8b_w1 = 1;  // 8-bit: the multiplier 1, no shift, unsigned input, signed bias
        r.fix8b_opt[1] = 1;
      });
      // Float: a value a channel; 8-bit: a 16-bit value a channel.
      Bytes bias;
      if (int8) {
        for (uint32_t ch = 0; ch < C; ch++) bias.insert(bias.end(), {uint8_t(30), 0});
      } else {
        bias = bytes_of(std::vector<float>(C, float(constant)));
      }
      c.coeff = bias;
      loads.push_back({0, move(LD_COEFF, record<ld_coeff_rec_t>([&](auto &r) {
                                 r.offset = 0, r.local_addr = kLocalBuf, r.C = C, r.N = 1u, r.W = 1u, r.H = 1u;
                                 r.once = 1, r.shape_mode = 2, r.elem_selector = int8 ? 1 : 0;
                               }).resized(28))});
      words = {1, kLocalIn, kLocalBuf, kOutId, kLocalOut};
      break;
    }
  }
  if (int8) words.push_back(kLocalBuf + 0x8000);
  c.group.inputs = {1};
  if (l == Local::Broadcast) c.group.inputs = {1, 2};
  c.group.n_slice = N;
  c.group.steps = {{{}, loads},
                   {{{0, layer(type, ds, rec, words)}}, {}},
                   {{}, {{0, move(ST_OUTPUT_NEURON, st_output(kLocalOut, kOutId, ds))}}}};
  T4 want = tensor_of(c.input, c.shape, int8);
  const std::vector<double> b =
      l == Local::Broadcast ? tensor_of(c.more_inputs[0].second, c.shape, int8).v : std::vector<double>{};
  for (size_t i = 0; i < want.v.size(); i++) want.v[i] = add_relu(want.v[i], b.empty() ? constant : b[i], int8, cap);
  c.want = out_bytes(want, int8);
  c.out_shape = c.shape;
  c.what = std::string(l == Local::Const ? "const binary" : l == Local::Broadcast ? "broadcast binary" : "bias add") +
           (int8 ? ", 8-bit" : ", float") + (cap ? ", capped" : "");
  if (rows) {
    cut_rows(c.group, 2, 1, 1, 0, 0);
    if (l == Local::Broadcast) c.group.slices.push_back(SliceRecord{2, 2, 1, 1, 0, 0, 1});
    c.what += ", in row slices";
  }
  return c;
}

TEST(LocalCaps, BinaryLayersAndBiasAddHonourTheirCapInFloatAnd8Bit) {
  // Before, the 8-bit constant and broadcast layers left their cap out (their
  // kernels take none) and answered 0.
  std::vector<NetCase> cases;
  for (Local l : {Local::Const, Local::Broadcast, Local::BiasAdd})
    for (bool int8 : {false, true})
      for (bool cap : {false, true})
        for (bool rows : {false, true}) cases.push_back(local_case(l, int8, cap, rows));
  run_cases(cases);
}

TEST(LocalCaps, CapsTheKernelsCannotTakeAreRefused) {
  // The activation kernels have no cap (the global layer refuses one);
  // before, the local layer left it out and answered 0. A 16-bit result of
  // the 8-bit broadcast binary has no clamp.
  NetCase wide = local_case(Local::Broadcast, true, true, false, 0);
  wide.what = "8-bit broadcast binary of 16-bit operands and result, capped";
  NetCase c;
  c.what = "ReLU activation capped at 6";
  c.shape = {N, C, H, W};
  c.input = input_of(c.shape, false, 4);
  const Record rec = record<active_param_t>([](auto &r) {
    r.active_type = ACTIVE_PRELU;
    r.relu_upper_limit = 6.0f;
  });
  c.group.inputs = {1};
  c.group.n_slice = N;
  c.group.steps = {{{}, {load_input(kFp32)}},
                   {{{0, layer(DYNAMIC_LAYER_ACTIVE, kFp32, rec, {1u << 16 | kOutId, kLocalIn, kLocalOut, kLocalBuf})}},
                    {}},
                   {{}, {{0, move(ST_OUTPUT_NEURON, st_output(kLocalOut, kOutId, kFp32))}}}};
  c.want = Bytes(4 * count_of(c.shape));
  c.out_shape = c.shape;
  expect_refused({{c, "dynamic_active_layer_ctrl"}, {wide, "dynamic_broadcast_binary_layer_ctrl"}});
}

TEST(LocalCaps, ANaNCapOfThe8BitBinaryLayersIsRefused) {
  // Their caps (truncated to an int for the clamp after the kernel) took a
  // NaN for none; a NaN cap is no number and is refused as in every layer
  // whose cap becomes an int, the ReLU on or off. (Caps beyond the int
  // range: local_ctrl_fix8b_test.cpp.)
  std::vector<std::pair<NetCase, const char *>> cases;
  for (uint8_t relu : {0, 1}) {
    for (Local l : {Local::Const, Local::Broadcast, Local::BiasAdd}) {
      NetCase c = local_case(l, true, false, false, 1, NAN, relu);
      c.what += relu ? ", ReLU, cap NaN" : ", no ReLU, cap NaN";
      cases.push_back({c, l == Local::Const       ? "dynamic_const_binary_layer_ctrl"
                          : l == Local::Broadcast ? "dynamic_broadcast_binary_layer_ctrl"
                                                  : "dynamic_biasadd_layer_ctrl"});
    }
  }
  expect_refused(cases);
}

}  // namespace
}  // namespace zv::test
