// The 8-bit element-wise and per-channel global layers whose kernels move 4N
// words (and the activation, which moves the bytes it is given), in every pair of store modes a compiled network can give them, at
// batches of 1 to 5 items (4: 1N items that fill whole words): through API
// 111 against the plain integer references, with a canary right after the
// output's own bytes (1N: the items' bytes; 4N: whole words of four items). A pair the layer cannot serve
// answers 1009 before the layer issues anything and leaves the output as it
// was. On the eager card, then on three deferred seeds with the race checker
// and the ARM image.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "api_checks.h"
#include "card.h"
#include "fw_test.h"
#include "interp/fullnet.h"
#include "interp/layer_records.h"
#include "interp/record_fields.h"
#include "net_writer_cnn.h"
#include "ref/arg_ref.h"
#include "ref/fix8b_act_ref.h"
#include "ref/fix8b_affine_ref.h"
#include "ref/fix8b_ref.h"
#include "ref/norm_ref.h"

namespace zv::test {
namespace {

using namespace net;
using namespace net::card_areas;
namespace fr = ref::fix8b;

constexpr uint64_t kIn2 = 0x102100000ull;
constexpr uint32_t kFp32 = 0, kInt8 = 2;
constexpr uint32_t k1N = 0, k4N = 2;
constexpr uint32_t kAdd = 0, kSub = 1;
constexpr size_t C = 5, H = 3, W = 4, HW = H * W, CHW = C * HW;
constexpr uint8_t kCanary = 0xee;
constexpr size_t kCanaryBytes = 64;

uint32_t bits(float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  return u;
}

// Bytes of an 8-bit tensor of `n` items of `chw` elements in a store mode.
size_t bytes_in(uint32_t mode, size_t n, size_t chw) { return mode == k4N ? (n + 3) / 4 * 4 * chw : n * chw; }
size_t place_of(uint32_t mode, size_t i, size_t e, size_t chw) { return mode == k4N ? fr::at_4n(i, e, chw) : i * chw + e; }
std::vector<uint8_t> lay_out(uint32_t mode, const std::vector<uint8_t> &items, size_t n, size_t chw) {
  std::vector<uint8_t> b(bytes_in(mode, n, chw), 0x5a);
  for (size_t i = 0; i < n; i++)
    for (size_t e = 0; e < chw; e++) b[place_of(mode, i, e, chw)] = items[i * chw + e];
  return b;
}

NetRun run_of(size_t inputs, const std::vector<uint32_t> &s) {
  NetRun r;
  const uint64_t addrs[2] = {kIn, kIn2};
  for (size_t i = 0; i < inputs; i++) r.inputs.push_back(IoInput{addrs[i], 0, kInt8, s, 0});
  r.outputs = {IoOutput{kOut, 0, 0}};
  r.desc_addr = kDesc, r.shape_addr = kShapes, r.addr_boundary = kBoundary, r.neuron_base = kNeuron,
  r.coeff_base = kCoeff;
  return r;
}

size_t all_commands(host::Card &card) {
  const auto &e = card.chip().engines;
  return e.gdma.commands().size() + e.bd.commands().size() + e.cdma.commands().size() + e.gde.commands().size();
}

// ---- The layers ----

// Coefficients in the layers' vector layouts (as the per-channel suite):
// 8-bit scales four to a channel, 16-bit biases and shifts two to a channel,
// a slope byte a channel, float normalize scales; B of the eltwise binary a
// byte an element stored 1N.
constexpr uint64_t kScaleAt = 0x1000, kBiasAt = 0x2000, kShiftAt = 0x3000, kSlopeAt = 0x4000, kBiasAddAt = 0x5000,
                   kNormAt = 0x6000, kBAt = 0x10000;

struct Coeffs {
  std::vector<int8_t> scale = std::vector<int8_t>(C * 4);
  std::vector<int16_t> bias = std::vector<int16_t>(C * 2), shift = std::vector<int16_t>(C * 2),
                       bias_add = std::vector<int16_t>(C * 2);
  std::vector<uint8_t> slopes = std::vector<uint8_t>(C);
  std::vector<float> norm = {20.0f, 45.5f, 70.0f, 95.25f, 120.0f};
  Coeffs() {
    for (size_t j = 0; j < C; j++) {
      for (size_t q = 0; q < 4; q++) scale[j * 4 + q] = int8_t(int(j * 37 % 256) - 100);
      bias[j * 2] = bias[j * 2 + 1] = int16_t(int(j * 911 % 4001) - 2000);
      shift[j * 2] = shift[j * 2 + 1] = int16_t(int(j % 5) - 3);
      bias_add[j * 2] = bias_add[j * 2 + 1] = int16_t(int(j * 613 % 3001) - 1500);
      slopes[j] = uint8_t(int(j * 29 % 256) - 128);
    }
  }
};

// One layer of the table. `ref` gives the byte of an element from A's and
// B's bytes there and its channel; normalize compares through `whole`.
struct Layer {
  const char *what;
  uint32_t type;
  Record rec;
  Words refs;  // between the record and the output reference
  size_t inputs = 1;
  // One tensor operand: an input in the other mode than the output is
  // loaded so by the kernel or moved into the output first.
  bool one_tensor = false;
  std::function<uint8_t(uint8_t, uint8_t, size_t)> ref = nullptr;
  bool normalize = false;
  // B's elements an item (C: a value a channel) and whether each item has
  // its own (else all share the first item's).
  size_t b_chw = CHW;
  bool b_per_item = true;
};

std::vector<Layer> layers(const Coeffs &k) {
  const Words in1 = net_io_ref(1), in3 = net_io_ref(3);
  const Words affine = Words().append(in1).append(coeff_ref(kScaleAt)).append(coeff_ref(kBiasAt)).append(coeff_ref(kShiftAt));
  auto bnscale = [&k](bool si, bool ss, bool sb, bool relu, int limit) {
    return [=](uint8_t x, uint8_t, size_t ch) {
      const int sc = ss ? int(k.scale[ch * 4]) : int(uint8_t(k.scale[ch * 4]));
      const int b = sb ? int(k.bias[ch * 2]) : int(uint16_t(k.bias[ch * 2]));
      return fr::bnscale(x, sc, b, k.shift[ch * 2], si, ss, sb, relu, limit);
    };
  };
  const fr::Binary add40{int(kAdd), 3, 0, 1, 0, true, true, true, true, 40, false, true};
  const fr::Binary sub{int(kSub), 3, 1, 2, 0, true, false, true, false, 0, false, false};
  const Record const_rec = record<const_binary_param_t>(const_binary_record(bits(40.0f), kAdd, 0, 1), [](auto &r) {
    r.fix8b_opt[0] = 3, r.fix8b_opt[2] = 0, r.fix8b_opt[4] = 1;
  });
  auto sub_fields = [](auto &r) {
    r.fix8b_opt[0] = 3, r.fix8b_opt[1] = 2, r.fix8b_opt[2] = 1, r.fix8b_opt[3] = 0;
    r.operand_type[0] = 1, r.operand_type[1] = 0;
  };
  auto elt_sub = [&](uint8_t b_is_coeff) {
    return record<eltwise_binary_param_t>(eltwise_binary_record(kSub, 0, b_is_coeff, 0), [&](auto &r) { sub_fields(r.u.glb); });
  };
  const auto binary = [](const fr::Binary &b) { return [=](uint8_t x, uint8_t y, size_t) { return fr::binary(b, x, y); }; };
  return {
      {"const binary", DYNAMIC_LAYER_CONST_BINARY, const_rec, in1, 1, true, binary(add40)},
      {"eltwise binary", DYNAMIC_LAYER_ELTWISE_BINARY, elt_sub(0), Words().append(in1).append(in3), 2, false, binary(sub)},
      {"eltwise binary, B a coefficient", DYNAMIC_LAYER_ELTWISE_BINARY, elt_sub(1),
       Words().append(in1).append(coeff_ref(kBAt)), 1, true, binary(sub)},
      {"broadcast binary of one shape", DYNAMIC_LAYER_BROADCAST_BINARY,
       record<broadcast_binary_param_t>(broadcast_binary_record(kSub, false, {}, false, {}, 0), sub_fields),
       Words().append(in1).append(in3), 2, false, binary(sub)},
      {"broadcast binary of a value a channel of each item", DYNAMIC_LAYER_BROADCAST_BINARY,
       record<broadcast_binary_param_t>(broadcast_binary_record(kSub, false, {}, false, {}, 0), sub_fields),
       Words().append(in1).append(in3), 2, false, binary(sub), false, C, true},
      {"broadcast binary of a coefficient value a channel", DYNAMIC_LAYER_BROADCAST_BINARY,
       record<broadcast_binary_param_t>(broadcast_binary_record(kSub, false, {}, true, {1, int32_t(C), 1, 1}, 0),
                                        sub_fields),
       Words().append(in1).append(coeff_ref(kBAt)), 1, true, binary(sub), false, C, false},
      {"eltwise residual sum", DYNAMIC_LAYER_ELTWISE,
       record<eltwise_param_t>([](auto &r) {
         r.op = 1, r.input_num = 2, r.eltwise_flag = 1, r.fix8b_in_a[0] = 1, r.fix8b_in_a[1] = 1;
         r.fix8b_in_b[0] = 6, r.fix8b_in_b[1] = 5;
       }),
       Words().word(1).word(1).word(100).word(1).word(3).word(57), 2, false,
       [](uint8_t a, uint8_t b, size_t) {
         auto rs = [](int64_t v, int s) { return (v + (int64_t{1} << (s - 1))) >> s; };
         auto sat = [](int64_t v, int64_t lo, int64_t hi) { return v < lo ? lo : v > hi ? hi : v; };
         int64_t t = sat(rs(int64_t(int8_t(a)) * 100, 6), -32768, 32767);
         t = sat(rs(t * 32 + int64_t(int8_t(b)) * 57, 5), -32768, 32767);
         return uint8_t(sat(std::max<int64_t>(t, 0), 0, 255));
       }},
      {"multiply-shift", DYNAMIC_LAYER_MULSHIFT,
       record<mulshift_param_t>([](auto &r) { r.multiplier = 77, r.shift = 5, r.fix8b_opt[0] = 1, r.fix8b_opt[1] = 1; }),
       in1, 1, true,
       [](uint8_t a, uint8_t, size_t) {
         return fr::byte_of(fr::sat(fr::rshift_round(fr::value8(a, true) * 77, 5), 8, true));
       }},
      {"batch normalisation", DYNAMIC_LAYER_BATCHNORM,
       record<batchnorm_param_t>([](auto &r) {
         r.bn_scale = 1.0f, r.fix8b_opt[0] = 1, r.fix8b_opt[1] = 1, r.fix8b_opt[2] = 1, r.if_relu = 1;
       }),
       affine, 1, true, bnscale(true, true, true, true, 0)},
      {"scale", DYNAMIC_LAYER_SCALE,
       record<scale_param_t>([](auto &r) {
         r.shape_axis = 1, r.shape_axis_num = 1, r.if_relu = 1, r.fix8b_f0 = 50.0f, r.fix8b_opt[0] = 1;
         r.fix8b_opt[1] = 1, r.fix8b_opt[2] = 1;
       }),
       affine, 1, true, bnscale(true, true, true, true, 50)},
      {"PReLU", DYNAMIC_LAYER_PRELU,
       record<prelu_param_t>([](auto &r) { r.fix8b_opt0 = 6, r.fix8b_opt[0] = 1, r.fix8b_opt[2] = 1; }),
       Words().append(in1).append(coeff_ref(kSlopeAt)), 1, true,
       [&k](uint8_t x, uint8_t, size_t ch) { return fr::prelu(x, int8_t(k.slopes[ch]), false, 6, true, true); }},
      {"bias add", DYNAMIC_LAYER_BIASADD,
       record<biasadd_param_t>([](auto &r) {
         r.if_relu = 1, r.relu_upper_limit = 100.7f, r.fix8b_w0 = 4, r.fix8b_w1 = 93, r.fix8b_opt[0] = 1;
         r.fix8b_opt[1] = 1;
       }),
       Words().append(in1).append(coeff_ref(kBiasAddAt)), 1, true,
       [&k](uint8_t x, uint8_t, size_t ch) { return fr::biasadd(x, k.bias_add[ch * 2], 93, 4, true, true, 100); }},
      {"ReLU activation", DYNAMIC_LAYER_ACTIVE,
       record<active_param_t>([](auto &r) {
         r.active_type = 2, r.fix8b_w0 = rec_f32_bits(0.5f), r.fix8b_w1 = rec_f32_bits(0.25f), r.fix8b_opt[0] = 1;
         r.fix8b_opt[1] = 1;
       }),
       in1, 1, true,
       [](uint8_t x, uint8_t, size_t) {
         return fr::activation(x, [](float v) { return v > 0 ? v : 0.0f; }, 0.5f, 0.25f, true, true);
       }},
      {"normalize over the channels", DYNAMIC_LAYER_NORMALIZE,
       record<normalize_param_t>([](auto &r) {
         r.norm_arg0 = 1e-6f, r.norm_arg1 = 0.0f, r.fix8b_opt[0] = 1, r.fix8b_opt[1] = 1;
       }),
       Words().append(in1).append(coeff_ref(kNormAt)), 1, true, nullptr, true},
  };
}

void write_coeffs(host::Card &card, const Coeffs &k) {
  card.write(kCoeff + kScaleAt, k.scale.data(), k.scale.size());
  card.write(kCoeff + kBiasAt, k.bias.data(), k.bias.size() * 2);
  card.write(kCoeff + kShiftAt, k.shift.data(), k.shift.size() * 2);
  card.write(kCoeff + kSlopeAt, k.slopes.data(), k.slopes.size());
  card.write(kCoeff + kBiasAddAt, k.bias_add.data(), k.bias_add.size() * 2);
  card.write(kCoeff + kNormAt, k.norm.data(), k.norm.size() * 4);
}

Words one_layer(uint32_t type, const Record &rec, const Words &refs, size_t inputs, uint32_t in_mode, uint32_t out_mode) {
  const std::vector<uint32_t> ins = inputs == 2 ? std::vector<uint32_t>{1, 3} : std::vector<uint32_t>{1};
  const Words stream = Words().append(refs).append(net_io_ref(2));
  return description(ins, {2}, {global_group(ins, {}, layer(type, kInt8, rec, stream.words(), in_mode, out_mode))});
}

// The commands a run issues before its layer: those of a layer type without
// a controller, refused before anything.
size_t setup_commands(host::Card &card) {
  const Words desc = description({1}, {2}, {global_group({1}, {}, layer(DYNAMIC_LAYER_UPSAMPLE, kFp32, Record(8),
                                                                         Words().append(net_io_ref(1)).append(net_io_ref(2)).words()))});
  const size_t before = all_commands(card);
  EXPECT_TRUE(AnswerOk(card, run_description(card, desc, run_of(1, {1, 1, 1, 4})), 1009u));
  return all_commands(card) - before;
}

// A pair of modes the layer serves: the kernels that know 4N words only run
// 1N data through a view of its own bytes; one tensor in the other mode than
// the output is loaded so or moved into the output first; two are refused.
bool serves(const Layer &l, uint32_t in_mode, uint32_t out_mode) { return in_mode == out_mode || l.one_tensor; }

const char *mode_name(uint32_t m) { return m == k4N ? "4N" : "1N"; }

// Refused: answered 1009 with no command of the layer, the output and the
// canary after it as they were, the card serving on.
void expect_refused(host::Card &card, const Words &desc, const NetRun &run, size_t setup, size_t region) {
  const std::vector<uint8_t> before = card.read(kOut, region);
  const size_t commands = all_commands(card);
  ASSERT_TRUE(AnswerOk(card, run_description(card, desc, run), 1009u));
  EXPECT_LE(all_commands(card) - commands, setup) << "the layer issued commands";
  EXPECT_EQ(card.read(kOut, region), before) << "the output or the canary was written";
}

// Served: answered 0 with the canary after the output's `own` bytes as it
// was; returns the output region as the layer left it.
std::vector<uint8_t> expect_served(host::Card &card, const Words &desc, const NetRun &run, size_t own,
                                   size_t region) {
  EXPECT_TRUE(AnswerOk(card, run_description(card, desc, run)));
  std::vector<uint8_t> got = card.read(kOut, region);
  EXPECT_EQ(std::vector<uint8_t>(got.begin() + long(own), got.begin() + long(own + kCanaryBytes)),
            std::vector<uint8_t>(kCanaryBytes, kCanary))
      << "bytes past the output were written";
  return got;
}

void run_table(host::Card &card) {
  const Coeffs k;
  write_coeffs(card, k);
  const size_t setup = setup_commands(card);
  for (const Layer &l : layers(k)) {
    for (const size_t n : {1, 2, 3, 4, 5}) {
      std::vector<uint8_t> a(n * CHW), b(n * CHW);
      for (size_t i = 0; i < a.size(); i++) a[i] = uint8_t(i * 71 + 5), b[i] = uint8_t(i * 43 + 200);
      card.write(kCoeff + kBAt, b.data(), b.size());  // a coefficient B lies 1N
      const std::vector<uint32_t> s = {uint32_t(n), uint32_t(C), uint32_t(H), uint32_t(W)};
      for (const uint32_t in_mode : {k1N, k4N})
        for (const uint32_t out_mode : {k1N, k4N}) {
          SCOPED_TRACE(std::string(l.what) + ", " + std::to_string(n) + " items, " + mode_name(in_mode) + " in, " +
                       mode_name(out_mode) + " out");
          const std::vector<uint8_t> ina = lay_out(in_mode, a, n, CHW), inb = lay_out(in_mode, b, n, l.b_chw);
          card.write(kIn, ina.data(), ina.size());
          card.write(kIn2, inb.data(), inb.size());
          const size_t own = bytes_in(out_mode, n, CHW), region = bytes_in(k4N, n, CHW) + kCanaryBytes;
          const std::vector<uint8_t> canary(region, kCanary);
          card.write(kOut, canary.data(), canary.size());
          const Words desc = one_layer(l.type, l.rec, l.refs, l.inputs, in_mode, out_mode);
          NetRun run = run_of(l.inputs, s);
          if (l.inputs == 2 && l.b_chw == C) run.inputs[1].shape = {uint32_t(n), uint32_t(C), 1, 1};
          if (!serves(l, in_mode, out_mode)) {
            expect_refused(card, desc, run, setup, region);
            if (::testing::Test::HasFatalFailure()) return;
            continue;
          }
          const std::vector<uint8_t> got = expect_served(card, desc, run, own, region);
          std::vector<uint32_t> shape(5);
          std::memcpy(shape.data(), card.read(kShapes, 20).data(), 20);
          EXPECT_EQ(shape, (std::vector<uint32_t>{4, uint32_t(n), uint32_t(C), uint32_t(H), uint32_t(W)}));
          size_t bad = 0;
          if (l.normalize) {
            ref::conv::T4 x{static_cast<int>(n), static_cast<int>(C), static_cast<int>(H), static_cast<int>(W)};
            for (size_t i = 0; i < x.v.size(); i++) x.v[i] = double(int8_t(a[i]));
            const ref::conv::T4 y = ref::norm::normalize(x, false, 1e-6f, std::vector<double>(k.norm.begin(), k.norm.end()), false);
            for (size_t i = 0; i < n; i++)
              for (size_t e = 0; e < CHW; e++) {
                const double v = y.v[i * CHW + e], want = ref::norm::to_8bit(v, true);
                const double g = double(int8_t(got[place_of(out_mode, i, e, CHW)]));
                // Exact but where single-precision rounding meets an integer.
                const bool near = std::fabs(v - std::round(v)) < 1e-3 * std::fmax(1.0, std::fabs(v));
                if ((g != want && !(near && std::fabs(g - want) <= 1.0)) && bad++ < 5)
                  ADD_FAILURE() << "item " << i << " element " << e << ": " << g << " want " << want;
              }
          } else {
            for (size_t i = 0; i < n; i++)
              for (size_t e = 0; e < CHW; e++) {
                const size_t at_b = (l.b_per_item ? i * l.b_chw : 0) + (l.b_chw == CHW ? e : e / HW);
                const uint8_t want = l.ref(a[i * CHW + e], b[at_b], e / HW);
                const uint8_t g = got[place_of(out_mode, i, e, CHW)];
                if (g != want && bad++ < 5)
                  ADD_FAILURE() << "item " << i << " element " << e << ": " << int(g) << " want " << int(want);
              }
          }
          EXPECT_EQ(bad, 0u);
        }
    }
  }
}

// What the 1N view cannot keep together, refused before anything: bytes
// that make no whole words, channels of an odd count of positions, a
// broadcast, a normalisation over whole items.
void run_refusals(host::Card &card) {
  const Coeffs k;
  write_coeffs(card, k);
  const size_t setup = setup_commands(card);
  const std::vector<Layer> all = layers(k);
  const std::vector<uint8_t> canary(4096, kCanary);
  std::vector<uint8_t> bytes(4096);
  for (size_t i = 0; i < bytes.size(); i++) bytes[i] = uint8_t(i * 71 + 5);
  card.write(kIn, bytes.data(), bytes.size());
  card.write(kIn2, bytes.data(), bytes.size());
  struct Case {
    std::string what;
    uint32_t type;
    Record rec;
    Words refs;
    size_t inputs;
    std::vector<std::vector<uint32_t>> shapes;
  };
  std::vector<Case> cases;
  for (const Layer &l : all) {
    if (l.type == DYNAMIC_LAYER_CONST_BINARY || l.type == DYNAMIC_LAYER_ELTWISE || l.type == DYNAMIC_LAYER_MULSHIFT)
      cases.push_back({std::string(l.what) + ": 27 bytes", l.type, l.rec, l.refs, l.inputs, {{1, 3, 3, 3}, {1, 3, 3, 3}}});
    if (l.type == DYNAMIC_LAYER_BATCHNORM || l.type == DYNAMIC_LAYER_PRELU || l.type == DYNAMIC_LAYER_BIASADD)
      cases.push_back({std::string(l.what) + ": channels of 3 x 3", l.type, l.rec, l.refs, l.inputs, {{2, 5, 3, 3}}});
  }
  cases.push_back({"broadcast binary of [2, 5, 3, 4] and [2, 1, 3, 1]", DYNAMIC_LAYER_BROADCAST_BINARY,
                   all[3].rec, all[3].refs, 2, {{2, 5, 3, 4}, {2, 1, 3, 1}}});
  cases.push_back({"normalize over whole items", DYNAMIC_LAYER_NORMALIZE, record<normalize_param_t>([](auto &r) {
                     r.norm_arg0 = 1e-6f, r.norm_arg1 = 100.0f, r.norm_flag = 1, r.channel_shared = 1;
                   }),
                   net_io_ref(1), 1, {{2, 5, 3, 4}}});
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    card.write(kOut, canary.data(), canary.size());
    NetRun run = run_of(c.inputs, c.shapes[0]);
    for (size_t i = 1; i < c.inputs; i++) run.inputs[i].shape = c.shapes[i];
    expect_refused(card, one_layer(c.type, c.rec, c.refs, c.inputs, k1N, k1N), run, setup, canary.size());
    if (::testing::Test::HasFatalFailure()) return;
    // The same layer in 4N computes.
    ASSERT_TRUE(AnswerOk(card, run_description(card, one_layer(c.type, c.rec, c.refs, c.inputs, k4N, k4N), run)));
  }
}

// The 8-bit arg (its output is 32-bit indices) reads 4N words whatever its
// input's mode says, and has no area for a 4N copy of 1N bytes: a 4N input
// computes, a 1N one is refused.
void run_arg(host::Card &card) {
  const size_t setup = setup_commands(card);
  for (const size_t n : {1, 2, 3, 4, 5}) {
    std::vector<uint8_t> a(n * CHW);
    for (size_t i = 0; i < a.size(); i++) a[i] = uint8_t((i * 11) % 17 * 13 - 100);
    std::vector<int> values(a.begin(), a.end());
    for (int &x : values) x = int(int8_t(uint8_t(x)));
    const std::vector<uint32_t> s = {uint32_t(n), uint32_t(C), uint32_t(H), uint32_t(W)};
    const int dims[4] = {int(n), int(C), int(H), int(W)};
    const Record rec = record<arg_param_t>([&](auto &r) {
      r.axis = 1, r.method = 0, r.arg_opt = 1, r.arg_addr0 = kNeuron + 0x100000, r.arg_addr1 = kNeuron + 0x200000;
    });
    const size_t out_bytes = n * HW * 4, region = out_bytes + kCanaryBytes;
    for (const uint32_t in_mode : {k1N, k4N}) {
      SCOPED_TRACE(std::to_string(n) + " items, " + mode_name(in_mode) + " in");
      const std::vector<uint8_t> in = lay_out(in_mode, a, n, CHW), canary(region, kCanary);
      card.write(kIn, in.data(), in.size());
      card.write(kOut, canary.data(), canary.size());
      const Words desc = description({1}, {2}, {global_group({1}, {}, layer(DYNAMIC_LAYER_ARG, kInt8, rec,
                                                                             Words().append(net_io_ref(1)).append(net_io_ref(2)).words(),
                                                                             in_mode, k1N))});
      if (in_mode == k1N) {
        expect_refused(card, desc, run_of(1, s), setup, region);
        if (::testing::Test::HasFatalFailure()) return;
        continue;
      }
      ASSERT_TRUE(AnswerOk(card, run_description(card, desc, run_of(1, s))));
      const std::vector<float> want = ref::arg_index(values, dims, 1, 0, true);
      const std::vector<uint8_t> got = card.read(kOut, region);
      std::vector<int32_t> idx(want.size());
      std::memcpy(idx.data(), got.data(), out_bytes);
      EXPECT_EQ(std::vector<float>(idx.begin(), idx.end()), want);
      EXPECT_EQ(std::vector<uint8_t>(got.begin() + long(out_bytes), got.end()), std::vector<uint8_t>(kCanaryBytes, kCanary))
          << "bytes past the output were written";
    }
  }
}

// Caps whose float has no int: the per-channel layers' limits (batch
// normalisation's and scale's fix8b_f0, bias add's relu_upper_limit) beyond
// the int range or infinite clamp nothing, at or below 0 there is none; a
// NaN cap is refused before anything, there and in the binary layers, the
// ReLU on or off. Three items 4N, and a 1N output. Before, the per-channel
// layers converted the float straight to an int (undefined: the sanitizer
// build stopped) and the binary layers took a NaN cap for none.
void run_caps(host::Card &card) {
  const Coeffs k;
  write_coeffs(card, k);
  const size_t setup = setup_commands(card);
  const Words in1 = net_io_ref(1);
  const Words affine =
      Words().append(in1).append(coeff_ref(kScaleAt)).append(coeff_ref(kBiasAt)).append(coeff_ref(kShiftAt));
  const size_t n = 3;
  std::vector<uint8_t> a(n * CHW), b(n * CHW);
  for (size_t i = 0; i < a.size(); i++) a[i] = uint8_t(i * 71 + 5), b[i] = uint8_t(i * 43 + 200);
  card.write(kCoeff + kBAt, b.data(), b.size());
  const float caps[] = {1e10f, -1e10f, 3e9f, INFINITY, -INFINITY, NAN};
  for (const uint8_t relu : {0, 1})
    for (const float cap : caps)
      for (const uint32_t out_mode : {k4N, k1N}) {
        struct Row {
          const char *what;
          uint32_t type;
          Record rec;
          Words refs;
          std::function<uint8_t(uint8_t, size_t)> ref;  // nullptr: a NaN cap only
        };
        auto bnscale = [&k, relu](uint8_t x, size_t ch) {
          return fr::bnscale(x, k.scale[ch * 4], k.bias[ch * 2], k.shift[ch * 2], true, true, true, relu != 0, 0);
        };
        const std::vector<Row> rows = {
            {"batch normalisation", DYNAMIC_LAYER_BATCHNORM, record<batchnorm_param_t>([&](auto &r) {
               r.bn_scale = 1.0f, r.fix8b_opt[0] = r.fix8b_opt[1] = r.fix8b_opt[2] = 1, r.if_relu = relu;
               r.fix8b_f0 = cap;
             }),
             affine, bnscale},
            {"scale", DYNAMIC_LAYER_SCALE, record<scale_param_t>([&](auto &r) {
               r.shape_axis = 1, r.shape_axis_num = 1, r.if_relu = relu, r.fix8b_f0 = cap;
               r.fix8b_opt[0] = r.fix8b_opt[1] = r.fix8b_opt[2] = 1;
             }),
             affine, bnscale},
            {"bias add", DYNAMIC_LAYER_BIASADD, record<biasadd_param_t>([&](auto &r) {
               r.if_relu = relu, r.relu_upper_limit = cap, r.fix8b_w0 = 4, r.fix8b_w1 = 93;
               r.fix8b_opt[0] = r.fix8b_opt[1] = 1;
             }),
             Words().append(in1).append(coeff_ref(kBiasAddAt)),
             [&k, relu](uint8_t x, size_t ch) { return fr::biasadd(x, k.bias_add[ch * 2], 93, 4, true, relu != 0, 0); }},
            {"const binary", DYNAMIC_LAYER_CONST_BINARY,
             record<const_binary_param_t>(const_binary_record(bits(40.0f), kAdd, 0, relu),
                                          [&](auto &r) { r.relu_upper_limit = bits(cap), r.fix8b_opt[0] = 1; }),
             in1, nullptr},
            {"eltwise binary, B a coefficient", DYNAMIC_LAYER_ELTWISE_BINARY,
             record<eltwise_binary_param_t>(eltwise_binary_record(kAdd, 0, 1, relu),
                                            [&](auto &r) { r.u.glb.relu_upper_limit = bits(cap); }),
             Words().append(in1).append(coeff_ref(kBAt)), nullptr},
            {"broadcast binary, B a coefficient value a channel", DYNAMIC_LAYER_BROADCAST_BINARY,
             record<broadcast_binary_param_t>(
                 broadcast_binary_record(kAdd, false, {}, true, {1, int32_t(C), 1, 1}, 0),
                 [&](auto &r) { r.if_relu = relu, r.relu_upper_limit = bits(cap); }),
             Words().append(in1).append(coeff_ref(kBAt)), nullptr},
        };
        for (const Row &row : rows) {
          if (cap == cap && !row.ref) continue;
          SCOPED_TRACE(std::string(row.what) + (relu ? ", ReLU" : ", no ReLU") + ", cap " + std::to_string(cap) +
                       ", " + mode_name(out_mode) + " out");
          const std::vector<uint8_t> in = lay_out(k4N, a, n, CHW);
          card.write(kIn, in.data(), in.size());
          const size_t own = bytes_in(out_mode, n, CHW), region = bytes_in(k4N, n, CHW) + kCanaryBytes;
          const std::vector<uint8_t> canary(region, kCanary);
          card.write(kOut, canary.data(), canary.size());
          const Words desc = one_layer(row.type, row.rec, row.refs, 1, k4N, out_mode);
          const NetRun run = run_of(1, {uint32_t(n), uint32_t(C), uint32_t(H), uint32_t(W)});
          if (cap != cap) {
            expect_refused(card, desc, run, setup, region);
            if (::testing::Test::HasFatalFailure()) return;
            continue;
          }
          const std::vector<uint8_t> got = expect_served(card, desc, run, own, region);
          size_t bad = 0;
          for (size_t i = 0; i < n; i++)
            for (size_t e = 0; e < CHW; e++) {
              const uint8_t want = row.ref(a[i * CHW + e], e / HW), g = got[place_of(out_mode, i, e, CHW)];
              if (g != want && bad++ < 5)
                ADD_FAILURE() << "item " << i << " element " << e << ": " << int(g) << " want " << int(want);
            }
          EXPECT_EQ(bad, 0u);
        }
      }
}

TEST(GlbEltwiseFix8bModes, CapsOutsideTheIntRangeClampNothingAndANaNCapIsRefused) {
  for_eager_and_api_cards([&](host::Card &card) { run_caps(card); });
}

TEST(GlbEltwiseFix8bModes, EightBitArgReads4NInputsAndRefuses1N) {
  for_eager_and_api_cards([&](host::Card &card) { run_arg(card); });
}

TEST(GlbEltwiseFix8bModes, EveryLayerInEveryPairOfModesAtBatchesOf1To5Items) {
  for_eager_and_api_cards([&](host::Card &card) { run_table(card); });
}

TEST(GlbEltwiseFix8bModes, WhatNoViewKeepsTogetherIsRefusedBeforeAnything) {
  for_eager_and_api_cards([&](host::Card &card) { run_refusals(card); });
}

}  // namespace
}  // namespace zv::test
