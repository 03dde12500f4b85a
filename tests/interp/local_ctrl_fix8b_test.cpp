// 8-bit layers of a local group through API 111 on the API cards (three
// deferred seeds with the race checker, and the ARM image), against
// tests/ref/:
// - every 8-bit local layer type reading slots of one item: a batch of one
//   and the last slice of five items in slices of four, loaded with
//   pack_flag 0 (a batch of one then lies one byte to an element in device
//   memory) and 1, beside the same layer over five items in one slice;
// - slices of one to three items that start or end inside a word of four
//   items, loaded and stored with pack_flag 0 and 1, moved between packed
//   tensors, and stored as channel groups (refused);
// - the local 8-bit LRN of signed and of unsigned data;
// - coefficient neurons (LD_COEFF_NEURON) in groups cut along h.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "api_checks.h"
#include "bd_rig.h"
#include "card.h"
#include "fw_test.h"
#include "interp/fullnet.h"
#include "local_group_rig.h"
#include "net_writer.h"
#include "ref/conv_ref.h"
#include "ref/data_ref.h"
#include "ref/deconv_ref.h"
#include "ref/fix8b_affine_ref.h"
#include "ref/fix8b_ref.h"
#include "ref/norm_ref.h"
#include "ref/pool_ref.h"

namespace zv::test {
namespace {

using host::Card;
using namespace net;
using namespace net::card_areas;
using namespace local_rig;
using Bytes = std::vector<uint8_t>;
using ref::conv::T4;
namespace fr = ref::fix8b;

constexpr uint32_t kFp32 = 0, kInt8 = 2;
// Local addresses (lane 0 and up): net input 1, net input 3, coefficients,
// the output and the kernels' scratch.
constexpr uint32_t kLocalIn = 0, kLocalIn2 = 0x10000, kLocalCoeff = 0x30000, kLocalOut = 0x40000,
                   kLocalBuf = 0x50000;
constexpr uint32_t kOutId = 9;
constexpr uint32_t kLutL2 = 0x200000;

T4 bytes_as(const Bytes &b, const std::vector<uint32_t> &s, bool is_signed) {
  T4 t(static_cast<int>(s[0]), static_cast<int>(s[1]), static_cast<int>(s[2]), static_cast<int>(s[3]));
  for (size_t i = 0; i < b.size(); i++) t.v[i] = double(fr::value8(b[i], is_signed));
  return t;
}

// ---- One 8-bit layer in a local group ----

// An 8-bit net input: its id and 1N bytes. Input 1 is loaded at kLocalIn,
// input 3 at kLocalIn2 (from lane `lane` through LD_ITM_NEURON when set).
struct Input {
  uint32_t id;
  std::vector<uint32_t> shape;
  Bytes bytes;
  uint32_t dsize = kInt8;
};

// A layer over net input 1 (and 3), its output kOutId at kLocalOut.
struct Layer8 {
  std::string what;
  std::vector<Input> inputs;
  Bytes coeff;                   // at the coefficient base
  std::vector<Item> coeff_loads;  // LD_COEFF / LD_G2L2 moves
  Words layer;
  uint32_t out_dsize = kInt8;
  Bytes want;  // 1N bytes, or floats
  std::vector<uint32_t> out_shape;
  bool within_one = false;  // float math quantised: a byte may be one off
  int itm_lane = -1;        // input 3 loaded by LD_ITM_NEURON from this lane
  uint32_t out_local = kLocalOut;  // where the layer writes its output
};

// How the group slices the batch and loads its inputs.
struct Slots {
  const char *what;
  uint32_t n, n_slice;
  uint8_t pack_flag;
  bool four_n;  // the input lies in device memory four items to a word
  uint8_t store_pack = 0;  // the output stored four items to a word
};

// The slots that read one item, each with its twins: the same layer with
// pack_flag 1, and over five items in one slice.
const Slots kOneItemSlots[] = {
    {"batch 1, pack_flag 0 (bytes one to an element)", 1, 1, 0, false},
    {"batch 1, pack_flag 1", 1, 1, 1, true},
    {"5 items in slices of 4, pack_flag 0", 5, 4, 0, true},
    {"5 items in slices of 4, pack_flag 1", 5, 4, 1, true},
    {"5 items in one slice", 5, 8, 0, true},
};

Group group_of(const Layer8 &l, const Slots &s) {
  Group g;
  std::vector<Item> loads;
  for (const Input &in : l.inputs) {
    g.inputs.push_back(in.id);
    const uint32_t local = in.id == 1 ? kLocalIn : kLocalIn2;
    if (in.id != 1 && l.itm_lane >= 0) {
      const Record r = record<ld_itm_neuron_rec_t>(ld_itm(0, local, in.id, uint32_t(l.itm_lane), in.id, kInt8),
                                                   [&](ld_itm_neuron_rec_t &m) { m.pack_flag = s.pack_flag; });
      loads.push_back({0, move(LD_ITM_NEURON, r)});
    } else {
      loads.push_back({0, move(LD_INPUT_NEURON, ld_input(local, in.id, kInt8, 0, s.pack_flag))});
    }
  }
  loads.insert(loads.end(), l.coeff_loads.begin(), l.coeff_loads.end());
  g.n_slice = s.n_slice;
  g.steps = {{{}, loads},
             {{{0, l.layer}}, {}},
             {{}, {{0, move(ST_OUTPUT_NEURON, record<st_output_neuron_rec_t>(st_output(l.out_local, kOutId, l.out_dsize),
                                                          [&](st_output_neuron_rec_t &m) { m.pack_flag = s.store_pack; }))}}}};
  return g;
}

// Runs a local group over the inputs (4N copies of the 8-bit ones made by
// the card when `four_n`); the output at kOut, canaries behind it.
std::optional<host::Answer> send_group(Card &card, const std::vector<Input> &inputs, bool four_n, const Bytes &coeff,
                                       const Group &g, size_t out_bytes) {
  RunMessage m;
  std::vector<uint32_t> ids;
  for (size_t i = 0; i < inputs.size(); i++) {
    const uint64_t addr = kIn + 0x100000 * i;
    card.write(addr, inputs[i].bytes.data(), inputs[i].bytes.size());
    const bool is8 = inputs[i].dsize == kInt8;
    m.inputs.push_back(IoInput{addr, four_n && is8 ? addr + 0x80000 : 0, inputs[i].dsize, inputs[i].shape, 0});
    ids.push_back(inputs[i].id);
  }
  m.has_4n_addr = four_n;
  if (!coeff.empty()) card.write(kCoeff, coeff.data(), coeff.size());
  const Words desc = description(ids, {kOutId}, {g});
  card.write(kDesc, desc.raw().data(), desc.raw().size());
  use_one_output_run(m, desc);
  const Bytes canary(out_bytes + 16, 0xee);
  card.write(kOut, canary.data(), canary.size());
  return card.send(111, run_payload(m));
}

// The 1N bytes of an output of `n` items that lies four items to a word.
Bytes from_four_n(const Bytes &four_n, size_t n) {
  const size_t per = four_n.size() / ((n + 3) / 4 * 4);
  Bytes b(n * per);
  for (size_t i = 0; i < n; i++)
    for (size_t k = 0; k < per; k++) b[i * per + k] = four_n[(i / 4 * per + k) * 4 + i % 4];
  return b;
}

// The output (laid out four items to a word when `four_n_of` holds its item
// count) against the 1N bytes `want`, and the canary behind it.
void expect_bytes(Card &card, const Bytes &want, bool within_one, uint32_t four_n_of = 0) {
  const size_t size = four_n_of ? want.size() / four_n_of * ((four_n_of + 3) / 4 * 4) : want.size();
  const Bytes got = four_n_of ? from_four_n(card.read(kOut, size), four_n_of) : card.read(kOut, want.size());
  size_t bad = 0;
  for (size_t i = 0; i < want.size(); i++) {
    const bool ok = within_one ? std::abs(int(got[i]) - int(want[i])) <= 1 ||
                                     std::abs(int(int8_t(got[i])) - int(int8_t(want[i]))) <= 1
                               : got[i] == want[i];
    if (!ok && bad++ < 5) ADD_FAILURE() << "byte " << i << ": " << int(got[i]) << ", want " << int(want[i]);
  }
  EXPECT_EQ(bad, 0u);
  EXPECT_EQ(card.read(kOut + size, 16), Bytes(16, 0xee)) << "written past the output";
}

// Each layer (built for a batch) in each of `slots`, on the API cards.
void run_layers(const std::vector<std::function<Layer8(uint32_t n)>> &layers, const std::vector<Slots> &slots) {
  for_each_api_card([&](Card &card) {
    for (const auto &make : layers) {
      for (const Slots &s : slots) {
        const Layer8 l = make(s.n);
        SCOPED_TRACE(l.what + ", " + s.what);
        const uint32_t four_n_of = s.store_pack ? s.n : 0;
        const size_t out_bytes = four_n_of ? l.want.size() / s.n * ((s.n + 3) / 4 * 4) : l.want.size();
        auto a = send_group(card, l.inputs, s.four_n, l.coeff, group_of(l, s), out_bytes);
        ASSERT_TRUE(a.has_value()) << "no answer";
        const ::testing::AssertionResult ok = AnswerOk(card, a);
        EXPECT_TRUE(ok);
        if (!ok) continue;
        expect_bytes(card, l.want, l.within_one, four_n_of);
        std::vector<uint32_t> shape_rec = {uint32_t(l.out_shape.size())};
        shape_rec.insert(shape_rec.end(), l.out_shape.begin(), l.out_shape.end());
        EXPECT_EQ(values_of<uint32_t>(card.read(kShapes, 4 * shape_rec.size())), shape_rec);
      }
    }
  });
}

Layer8 one_input(std::string what, const std::vector<uint32_t> &s, const Bytes &x, uint32_t type, const Record &rec,
                 const std::vector<uint32_t> &words, Bytes want, std::vector<uint32_t> out_shape) {
  Layer8 l;
  l.what = std::move(what) + ", " + dims_text(s);
  l.inputs = {{1, s, x}};
  l.layer = layer(type, kInt8, rec, words);
  l.want = std::move(want);
  l.out_shape = std::move(out_shape);
  return l;
}

Item coeff_rows(uint64_t offset, uint32_t local, uint32_t channels, uint32_t width, uint32_t selector) {
  Record r = record<ld_coeff_rec_t>([&](ld_coeff_rec_t &m) {
    m.offset = offset;
    m.local_addr = local;
    m.C = uint16_t(channels);
    m.N = 1;
    m.W = uint16_t(width);
    m.H = 1;
    m.once = 1;
    m.shape_mode = 2;
    m.elem_selector = selector;
  });
  return {0, move(LD_COEFF, r.resized(28))};  // without the trailing unused word
}

// ---- The layers ----

// 3x3 convolution, padding 1, 3 -> 2 channels, signed data and weights,
// 16-bit biases, shifted right by 3; with `relu`, rectified (unsigned
// results). The record's cap `cap` is one that clamps nothing.
Layer8 conv8_capped(uint32_t N, bool relu, float cap) {
  const int IC = 3, OC = 2, H = 4, W = 5, shift = 3;
  const std::vector<uint32_t> s = {N, uint32_t(IC), H, W};
  ref::conv::Window p;
  p.kh = p.kw = 3;
  p.pad_t = p.pad_b = p.pad_l = p.pad_r = 1;
  T4 w(OC, IC, 3, 3);
  for (size_t i = 0; i < w.v.size(); i++) w.v[i] = double(int(i * 7 % 9) - 4);
  const std::vector<double> bias = {37.0, -90.0};
  const Bytes q = byte_ramp(count_of(s), 37, 200);
  const uint32_t lane_elems = (IC + 3) / 4 * 4 * 9;
  Bytes coeff(0x1000 + 2 * OC, 0);
  for (int o = 0; o < OC; o++) {
    for (int i = 0; i < IC; i++)
      for (int t = 0; t < 9; t++) coeff[o * lane_elems + ((i / 4) * 9 + t) * 4 + i % 4] = uint8_t(int8_t(w.v[(o * IC + i) * 9 + t]));
    const int16_t b = int16_t(bias[o]);
    std::memcpy(&coeff[0x1000 + 2 * o], &b, 2);
  }
  T4 r = ref::conv::convolution(bytes_as(q, s, true), w, bias, 1, p);
  for (auto &v : r.v) v = double(ref::conv::finish(int64_t(v), shift, relu, 8, !relu));
  const Record rec = record<conv_param_t>([&](conv_param_t &r) {
    r.if_relu = relu, r.relu_upper_limit = cap;
    r.output_c = OC;
    r.input_c = IC;
    r.output_n = N;
    r.groups = 1;
    r.kw = r.kh = 3;
    r.dh = r.dw = 1;
    r.pad_h = r.pad_h_after = r.pad_w = r.pad_w_after = 1;
    r.stride_h = r.stride_w = 1;
    r.bias_mode = 1;
    r.second_output_id = kOutId;
    r.fix8b_opt[0] = uint8_t(shift);
    r.fix8b_opt[1] = r.fix8b_opt[2] = r.fix8b_opt[3] = 1;
  });
  Layer8 l = one_input("conv 3x3", s, q, DYNAMIC_LAYER_CONV, rec,
                       {1u << 16 | kOutId, kLocalIn, kLocalCoeff, kLocalCoeff + 0x1000, kLocalOut}, bytes_from(r),
                       {N, uint32_t(OC), H, W});
  l.coeff = coeff;
  l.coeff_loads = {coeff_rows(0, kLocalCoeff, OC, lane_elems, 2), coeff_rows(0x1000, kLocalCoeff + 0x1000, OC, 1, 1)};
  return l;
}
Layer8 conv8(uint32_t N) { return conv8_capped(N, false, 0.0f); }

// Depthwise 3x3 without padding (the pooling engine with weights), signed,
// shifted right by 2.
Layer8 depthwise8(uint32_t N) {
  const int C = 3, H = 4, W = 5, shift = 2;
  const std::vector<uint32_t> s = {N, uint32_t(C), H, W};
  ref::conv::Window p;
  p.kh = p.kw = 3;
  T4 w(C, 1, 3, 3);
  for (size_t i = 0; i < w.v.size(); i++) w.v[i] = double(int(i * 5 % 7) - 3);
  const std::vector<double> bias = {100.0, -50.0, 20.0};
  const Bytes q = byte_ramp(count_of(s), 53, 9);
  Bytes coeff(0x1000 + 2 * C, 0);
  for (int c = 0; c < C; c++) {
    for (int j = 0; j < 9; j++) coeff[c * 9 + j] = uint8_t(int8_t(w.v[c * 9 + j]));
    const int16_t b = int16_t(bias[c]);
    std::memcpy(&coeff[0x1000 + 2 * c], &b, 2);
  }
  T4 r = ref::conv::depthwise(bytes_as(q, s, true), w, bias, p);
  for (auto &v : r.v) v = double(ref::conv::finish(int64_t(v), shift, false, 8, true));
  const Record rec = record<conv_param_t>([&](conv_param_t &r) {
    r.output_c = r.input_c = C;
    r.output_n = N;
    r.groups = C;
    r.kw = r.kh = 3;
    r.dh = r.dw = 1;
    r.stride_h = r.stride_w = 1;
    r.bias_mode = 1;
    r.second_output_id = kOutId;
    r.fix8b_opt[0] = uint8_t(shift);
    r.fix8b_opt[1] = r.fix8b_opt[2] = r.fix8b_opt[3] = 1;
  });
  Layer8 l = one_input("depthwise conv 3x3", s, q, DYNAMIC_LAYER_CONV, rec,
                       {1u << 16 | kOutId, kLocalIn, kLocalCoeff, kLocalCoeff + 0x1000, kLocalOut}, bytes_from(r),
                       {N, uint32_t(C), H - 2, W - 2});
  l.coeff = coeff;
  l.coeff_loads = {coeff_rows(0, kLocalCoeff, C, 9, 2), coeff_rows(0x1000, kLocalCoeff + 0x1000, C, 1, 1)};
  return l;
}

// Max pooling 3x3, stride 1, padding 1, of unsigned bytes.
Layer8 max_pool8(uint32_t N) {
  const uint32_t C = 3, H = 4, W = 5;
  const std::vector<uint32_t> s = {N, C, H, W};
  const Bytes q = byte_ramp(count_of(s), 29, 130);
  ref::conv::Window p;
  p.kh = p.kw = 3;
  p.pad_t = p.pad_b = p.pad_l = p.pad_r = 1;
  pool_param_t r = {};
  r.c = C;
  r.kh = r.kw = 3;
  r.pad_h = r.pad_h_after = r.pad_w = r.pad_w_after = 1;
  r.stride_h = r.stride_w = 1;
  return one_input("max pooling 3x3", s, q, DYNAMIC_LAYER_POOLING, record_of(r), {1u << 16 | kOutId, kLocalIn, kLocalOut},
                   bytes_from(ref::conv::pool(bytes_as(q, s, false), p, true)), s);
}

// Nearest upsample by 2.
Layer8 upsample8(uint32_t N) {
  const uint32_t C = 3, H = 2, W = 3, f = 2;
  const std::vector<uint32_t> s = {N, C, H, W};
  const Bytes q = byte_ramp(count_of(s), 11, 11);
  Bytes want(q.size() * f * f);
  for (uint32_t p = 0; p < N * C; p++)
    for (uint32_t y = 0; y < H * f; y++)
      for (uint32_t i = 0; i < W * f; i++) want[(p * H * f + y) * W * f + i] = q[(p * H + y / f) * W + i / f];
  return one_input("upsample by 2", s, q, DYNAMIC_LAYER_UPSAMPLE, record<upsample_param_t>([&](upsample_param_t &r) { r.factor = f; }), {1, kLocalIn, kOutId, kLocalOut},
                   want, {N, C, H * f, W * f});
}

// LRN over `size` channels; byte 17 of the record is the data's sign.
Layer8 lrn8(uint32_t N, bool is_signed, int size, int C = 6) {
  const uint32_t H = 2, W = 3;
  const std::vector<uint32_t> s = {N, uint32_t(C), H, W};
  const float alpha = 0.25f, beta = 0.75f, k = 1.0f, in_scale = 0.125f, out_scale = 16.0f;
  const Bytes q = byte_ramp(count_of(s), 53, 7);
  T4 x = bytes_as(q, s, is_signed);
  for (auto &v : x.v) v *= in_scale;
  T4 want = ref::norm::lrn(x, alpha, size, beta, k);
  for (auto &v : want.v) v = ref::norm::to_8bit(v * out_scale, is_signed);
  const Record rec = record<lrn_param_t>([&](lrn_param_t &r) {
    r.alpha = alpha;
    r.beta = beta;
    r.k = k;
    r.lrn_size = uint8_t(size);
    r.fix8b_opt0 = uint8_t(is_signed);
    r.fix8b_f0 = in_scale;
    r.fix8b_f1 = out_scale;
  });
  Layer8 l = one_input(std::string("lrn of ") + (is_signed ? "signed" : "unsigned") + " data, size " + std::to_string(size),
                       s, q, DYNAMIC_LAYER_LRN, rec, {1u << 16 | kOutId, kLocalIn, kLocalOut, kLocalBuf}, bytes_from(want), s);
  l.within_one = true;
  return l;
}

// L2 normalize per position, one shared scale; ReLU for unsigned data.
Layer8 normalize8(uint32_t N, bool is_signed) {
  const uint32_t C = 4, H = 2, W = 3;
  const std::vector<uint32_t> s = {N, C, H, W};
  const float eps = 1e-3f, shared = 100.0f;
  const Bytes q = byte_ramp(count_of(s), 29, 5);
  const Record rec = record<normalize_param_t>([&](normalize_param_t &r) {
    r.norm_arg0 = eps;
    r.norm_arg1 = shared;
    r.norm_flag = 0;
    r.channel_shared = 1;
    r.norm_opt = uint8_t(!is_signed);
    r.fix8b_opt[0] = r.fix8b_opt[1] = uint8_t(is_signed);
  });
  T4 want = ref::norm::normalize(bytes_as(q, s, is_signed), false, eps, {shared}, !is_signed);
  for (auto &v : want.v) v = ref::norm::to_8bit(v, is_signed);
  Layer8 l = one_input(std::string("normalize, ") + (is_signed ? "signed" : "unsigned with ReLU"), s, q,
                       DYNAMIC_LAYER_NORMALIZE, rec, {1u << 16 | kOutId, kLocalIn, kLocalOut, kLocalBuf}, bytes_from(want), s);
  l.within_one = true;
  return l;
}

// x * 7 >> 1, signed to unsigned; 70 channels take two channel blocks.
Layer8 mulshift8(uint32_t N, uint32_t C = 3) {
  const uint32_t H = 2, W = 4;
  const std::vector<uint32_t> s = {N, C, H, W};
  const Bytes q = byte_ramp(count_of(s), 41, 3);
  Bytes want(q.size());
  for (size_t i = 0; i < q.size(); i++) want[i] = fr::byte_of(fr::sat(fr::rshift_round(fr::value8(q[i], true) * 7, 1), 8, false));
  return one_input("mulshift, signed to unsigned", s, q, DYNAMIC_LAYER_MULSHIFT,
                   record<mulshift_param_t>([](mulshift_param_t &r) {
                     r.multiplier = 7;
                     r.shift = 1;
                     r.fix8b_opt[0] = 1;
                   }), {1u << 16 | kOutId, kLocalIn, kLocalOut, kLocalBuf},
                   want, s);
}

// Arithmetic shift left by the record's 3 (kind 0), or right by 1 - g for
// g per element from net input 3 (type 2, kind 2).
Layer8 arith_shift8_at(uint32_t N, int kind, uint32_t out) {
  const int type = kind == 0 ? 0 : 2, g = 3;
  const uint32_t C = 3, H = 2, W = 4;
  const std::vector<uint32_t> s = {N, C, H, W};
  const Bytes q = byte_ramp(count_of(s), 23, 9);
  Bytes counts(q.size());
  for (size_t i = 0; i < counts.size(); i++) counts[i] = uint8_t((i * 3 + 1) % 5);
  Bytes want(q.size());
  for (size_t i = 0; i < q.size(); i++) {
    const int gi = kind == 0 ? g : int(counts[i]);
    const int by = type == 0 ? gi : 1 - gi;
    fr::i64 v = fr::sat(fr::shift_by(fr::value8(q[i], true), by), 16, true);
    v = fr::rshift_round(v, type == 2 ? 1 : 0);
    want[i] = fr::byte_of(fr::sat(v, 8, true));
  }
  Layer8 l = one_input(kind == 0 ? "arith_shift by a constant" : "arith_shift by counts of a second input", s, q,
                       DYNAMIC_LAYER_ARITH_SHIFT,
                       record<arith_shift_param_t>([&](arith_shift_param_t &r) {
                         r.shift_arg0 = 1;
                         r.shift_arg1 = uint32_t(type);
                         r.shift_arg2 = uint32_t(g);
                         r.shift_mode = uint32_t(kind);
                       }),
                       {1, 0, kOutId, kLocalIn, kLocalIn2, out, kLocalBuf}, want, s);
  if (kind == 2) l.inputs.push_back({3, s, counts});
  l.out_local = out;
  return l;
}
Layer8 arith_shift8(uint32_t N, int kind) { return arith_shift8_at(N, kind, kLocalOut); }

// The weighted sum of two inputs, the first signed: (77 a >> 3) + (13 b >> 2).
Layer8 eltwise8_at(uint32_t N, uint32_t out) {
  const uint32_t C = 3, H = 2, W = 4;
  const std::vector<uint32_t> s = {N, C, H, W};
  const Bytes a = byte_ramp(count_of(s), 37, 11), b = byte_ramp(count_of(s), 53, 200);
  const int mult[2] = {77, 13}, sign[2] = {1, 0}, shift[2] = {3, 2};
  Bytes want(a.size());
  for (size_t i = 0; i < a.size(); i++) {
    fr::i64 t = 0;
    const uint8_t x[2] = {a[i], b[i]};
    for (int j = 0; j < 2; j++) t = fr::sat(t + fr::rshift_round(fr::value8(x[j], sign[j]) * mult[j], shift[j]), 16, true);
    want[i] = fr::byte_of(fr::sat(t, 8, true));
  }
  Layer8 l = one_input("eltwise sum of two inputs", s, a, DYNAMIC_LAYER_ELTWISE,
                       record<eltwise_param_t>([](eltwise_param_t &r) {
                         r.op = 1;
                         r.input_num = 2;
                         r.fix8b_in_a[0] = 1;
                         r.fix8b_in_a[1] = 0;
                         r.fix8b_in_b[0] = 3;
                         r.fix8b_in_b[1] = 2;
                       }),
                       {1, uint32_t(mult[0]), kLocalIn, 3, uint32_t(mult[1]), kLocalIn2, kOutId, out, kLocalBuf},
                       want, s);
  l.inputs.push_back({3, s, b});
  l.out_local = out;
  return l;
}
Layer8 eltwise8(uint32_t N) { return eltwise8_at(N, kLocalOut); }

// A op B of two inputs through the element-wise binary layer (subtraction,
// signed, B scaled by 3 >> 1) or the broadcast one (addition, same shapes).
Layer8 binary8(uint32_t N, bool broadcast) {
  const uint32_t C = 3, H = 2, W = 4;
  const std::vector<uint32_t> s = {N, C, H, W};
  const Bytes a = byte_ramp(count_of(s), 37, 11), b = byte_ramp(count_of(s), 19, 150);
  const int code = broadcast ? 0 : 1;
  const fr::Binary k{code, 1, 0, broadcast ? 1 : 3, broadcast ? 0 : 1, true, true, true, false, 0, false, false};
  Bytes want(a.size());
  for (size_t i = 0; i < a.size(); i++) want[i] = fr::binary(k, a[i], b[i]);
  Layer8 l;
  if (broadcast) {
    // Operand types: 8-bit, signed (A, B and the result alike).
    l = one_input("broadcast add of two inputs", s, a, DYNAMIC_LAYER_BROADCAST_BINARY,
                  record<broadcast_binary_param_t>([&](broadcast_binary_param_t &r) {
                    r.op = uint32_t(code);
                    r.fix8b_opt[0] = r.fix8b_opt[1] = 1;
                    r.fix8b_opt[2] = r.fix8b_opt[3] = 0;
                    r.operand_type[0] = r.operand_type[1] = 1;
                  }),
                  {1, kLocalIn, 3, kLocalIn2, kOutId, kLocalOut, kLocalBuf}, want, s);
  } else {
    // Scales and shifts of A and B, then the widths and signs of A, B and the result.
    l = one_input("element-wise subtraction of two inputs", s, a, DYNAMIC_LAYER_ELTWISE_BINARY,
                  record<eltwise_binary_param_t>([&](eltwise_binary_param_t &r) {
                    r.op = uint32_t(code);
                    r.u.local8.scale_a = 1;
                    r.u.local8.scale_b = 3;
                    r.u.local8.shift_a = 0;
                    r.u.local8.shift_b = 1;
                    for (int i = 0; i < 3; i++) r.u.local8.width[i] = r.u.local8.sign[i] = 1;
                  }),
                  {1, kLocalIn, 3, kLocalIn2, kOutId, kLocalOut, kLocalBuf}, want, s);
  }
  l.inputs.push_back({3, s, b});
  return l;
}

// Signed x plus the constant -5 (the constant-binary layer), scale 2.
Layer8 const_binary8(uint32_t N) {
  const uint32_t C = 3, H = 2, W = 4;
  const std::vector<uint32_t> s = {N, C, H, W};
  const Bytes q = byte_ramp(count_of(s), 31, 17);
  const fr::Binary k{0, 2, 0, 0, 0, true, false, true, true, -5, false, false};
  Bytes want(q.size());
  for (size_t i = 0; i < q.size(); i++) want[i] = fr::binary(k, q[i], 0);
  return one_input("x times 2 plus -5", s, q, DYNAMIC_LAYER_CONST_BINARY,
                   record<const_binary_param_t>([](const_binary_param_t &r) {
                     r.const_value = rec_f32_bits(-5.0f);
                     r.fix8b_opt[0] = 2;
                     r.fix8b_opt[4] = 1;
                   }), {1, kLocalIn, kOutId, kLocalOut, kLocalBuf},
                   want, s);
}

// (3 x + bias) >> 2 per channel, signed input, 16-bit signed biases.
Layer8 biasadd8_at(uint32_t N, bool relu, float cap, uint32_t out) {
  const uint32_t C = 3, H = 2, W = 4;
  const std::vector<uint32_t> s = {N, C, H, W};
  const Bytes q = byte_ramp(count_of(s), 43, 5);
  const std::vector<int16_t> bias = {100, -300, 7};
  Bytes want(q.size());
  for (size_t i = 0; i < q.size(); i++) want[i] = fr::biasadd(q[i], bias[i / (H * W) % C], 3, 2, true, relu, 0);
  Layer8 l = one_input("bias add", s, q, DYNAMIC_LAYER_BIASADD,
                       record<biasadd_param_t>([&](biasadd_param_t &r) {
                         r.if_relu = relu, r.relu_upper_limit = cap;
                         r.fix8b_w0 = 2;
                         r.fix8b_w1 = 3;
                         r.fix8b_opt[0] = r.fix8b_opt[1] = 1;
                       }),
                       {1, kLocalIn, kLocalCoeff, kOutId, out, kLocalBuf}, want, s);
  l.coeff = bytes_of(bias);
  l.coeff_loads = {coeff_rows(0, kLocalCoeff, C, 1, 1)};
  l.out_local = out;
  return l;
}
Layer8 biasadd8_capped(uint32_t N, bool relu, float cap) { return biasadd8_at(N, relu, cap, kLocalOut); }
Layer8 biasadd8(uint32_t N) { return biasadd8_capped(N, false, 0.0f); }

// Concatenation along c with 3 channels of net input 3, loaded from the
// lane of its first output channel.
Layer8 concat8(uint32_t N) {
  const uint32_t c0 = 2, c1 = 3, H = 3, W = 4;
  const std::vector<uint32_t> sa = {N, c0, H, W}, sb = {N, c1, H, W};
  const Bytes a = byte_ramp(count_of(sa), 29, 3), b = byte_ramp(count_of(sb), 31, 8);
  Layer8 l = one_input("concat along c", sa, a, DYNAMIC_LAYER_CONCAT, record<concat_local_param_t>([&](concat_local_param_t &r) {
                               r.c = int32_t(c0 + c1);
                               r.h = int32_t(H);
                               r.w = int32_t(W);
                             }),
                       {kOutId << 16 | 2, 3u << 16 | 1, kLocalIn, kLocalIn2 | c0 << 19, kLocalOut},
                       ref::concat({a, b}, {ref_shape(sa), ref_shape(sb)}, 1, 1), {N, c0 + c1, H, W});
  l.inputs.push_back({3, sb, b});
  l.itm_lane = int(c0);
  return l;
}

// Rows from 1 by 2, columns from 0 by 2.
Layer8 stride_slice8(uint32_t N) {
  const uint32_t C = 3, H = 6, W = 5, OH = 3, OW = 3;
  const std::vector<uint32_t> s = {N, C, H, W};
  const Bytes q = byte_ramp(count_of(s), 29, 3);
  const Record rec = record<stride_slice_param_t>([&](stride_slice_param_t &r) {
    r.begin[2] = 1;
    r.end[0] = int32_t(N);
    r.end[1] = int32_t(C);
    r.end[2] = int32_t(H);
    r.end[3] = int32_t(W);
    r.stride[0] = r.stride[1] = 1;
    r.stride[2] = r.stride[3] = 2;
    r.shape_size = 4;
  });
  return one_input("strided slice of rows and columns", s, q, DYNAMIC_LAYER_STRIDE_SLICE, rec,
                   {1, kLocalIn, kOutId, kLocalOut},
                   ref::stride_slice(q, ref_shape(s), {0, 0, 1, 0}, {1, 1, 2, 2}, {int(N), int(C), int(OH), int(OW)}, 1),
                   {N, C, OH, OW});
}

// Pad h by 1 and 2, w by 2 and 0, with 3.
Layer8 pad8(uint32_t N) {
  const uint32_t C = 3, H = 4, W = 5;
  const std::vector<uint32_t> s = {N, C, H, W};
  const Bytes q = byte_ramp(count_of(s), 17, 1);
  const int pads[4][2] = {{0, 0}, {0, 0}, {1, 2}, {2, 0}};
  const Record rec = record<pad_param_t>([&](pad_param_t &r) {
    r.pad_value = 3.0f;
    r.pad_mode = 0;
    for (int a = 0; a < 4; a++) r.pads[a][0] = pads[a][0], r.pads[a][1] = pads[a][1];
  });
  return one_input("pad h and w with 3", s, q, DYNAMIC_LAYER_PAD, rec, {1, kOutId, kLocalIn, kLocalOut},
                   ref::pad(q, ref_shape(s), pads, 0, Bytes{3}, 1), {N, C, H + 3, W + 2});
}

// Tile c by 2, h by 2 and w by 3.
Layer8 tile8(uint32_t N) {
  const uint32_t C = 3, H = 2, W = 3;
  const std::vector<uint32_t> s = {N, C, H, W};
  const Bytes q = byte_ramp(count_of(s), 13, 2);
  const std::vector<int> mult = {1, 2, 2, 3};
  const Record rec = record<tile_param_t>([&](tile_param_t &r) {
    r.multiples_in_record = 1;
    r.bottom_dims = 4;
    for (int a = 0; a < 4; a++) r.multiples[a] = mult[a];
    r.coeff_dtype = kInt8;
  });
  return one_input("tile c, h and w", s, q, DYNAMIC_LAYER_TILE, rec, {1, kOutId, kLocalIn, kLocalOut, 0},
                   ref::tile(q, ref_shape(s), mult, 0, 1), {N, 2 * C, 2 * H, 3 * W});
}

// Deconvolution 3x3, stride 2, padding 1, 2 -> 3 channels, unsigned data,
// weights and biases, no shift.
Layer8 deconv8(uint32_t N) {
  const int IC = 2, OC = 3, H = 3, W = 4;
  ref::deconv::Params p;
  p.kh = p.kw = 3;
  p.stride_h = p.stride_w = 2;
  p.pad_t = p.pad_b = p.pad_l = p.pad_r = 1;
  const std::vector<uint32_t> s = {N, uint32_t(IC), uint32_t(H), uint32_t(W)};
  Bytes q(count_of(s));
  for (size_t i = 0; i < q.size(); i++) q[i] = uint8_t(i * 7 % 4);
  T4 w(OC, IC, 3, 3);
  for (size_t i = 0; i < w.v.size(); i++) w.v[i] = double(i * 5 % 3);
  const std::vector<double> b = {5.0, 0.0, 11.0};
  const uint32_t K = (IC + 3) / 4 * 4 * 9;
  Bytes coeff(0x1000 + 2 * OC, 0);
  for (int o = 0; o < OC; o++) {
    for (int i = 0; i < IC; i++)
      for (int t = 0; t < 9; t++) coeff[o * K + ((i / 4) * 9 + t) * 4 + i % 4] = uint8_t(w.v[(o * IC + i) * 9 + t]);
    const uint16_t bo = uint16_t(b[o]);
    std::memcpy(&coeff[0x1000 + 2 * o], &bo, 2);
  }
  const Record rec = record<deconv_param_t>([&](deconv_param_t &r) {
    r.output_c = OC;
    r.input_c = IC;
    r.groups = 1;
    r.kw = r.kh = 3;
    r.dh = r.dw = 1;
    r.pad_h = r.pad_h_after = r.pad_w = r.pad_w_after = 1;
    r.stride_h = r.stride_w = 2;
    r.bias_mode = 1;
  });
  Layer8 l = one_input("deconv 3x3, stride 2", s, q, DYNAMIC_LAYER_DECONV, rec,
                       {1u << 16 | kOutId, kLocalIn, kLocalCoeff, kLocalCoeff + 0x1000, kLocalOut},
                       bytes_from(ref::deconv::deconvolution(bytes_as(q, s, false), w, b, p)),
                       {N, uint32_t(OC), uint32_t(p.out_h(H)), uint32_t(p.out_w(W))});
  l.coeff = coeff;
  l.coeff_loads = {coeff_rows(0, kLocalCoeff, OC, K, 2), coeff_rows(0x1000, kLocalCoeff + 0x1000, OC, 1, 1)};
  return l;
}

// Signed bytes to float.
Layer8 to_float8(uint32_t N) {
  const std::vector<uint32_t> s = {N, 3, 2, 4};
  const Bytes q = byte_ramp(count_of(s), 41, 3);
  std::vector<float> f(q.size());
  for (size_t i = 0; i < q.size(); i++) f[i] = float(fr::value8(q[i], true));
  Layer8 l = one_input("signed bytes to float", s, q, DYNAMIC_LAYER_DTYPE_CONVERT, record<dtype_convert_param_t>([](dtype_convert_param_t &r) { r.from_type = 2; }),
                       {1, kLocalIn, kOutId, kLocalOut, kLocalBuf}, bytes_of(f), s);
  l.out_dsize = kFp32;
  return l;
}

// 8-bit indices into a table of 256 floats in L2 SRAM.
Layer8 lut8(uint32_t N) {
  const std::vector<uint32_t> s = {N, 3, 2, 5};
  const Bytes q = byte_ramp(count_of(s), 91, 17);
  std::vector<float> table(256);
  for (int i = 0; i < 256; i++) table[i] = float(i) * 0.5f - 17.0f;
  std::vector<float> want(q.size());
  for (size_t i = 0; i < q.size(); i++) want[i] = table[q[i]];
  Layer8 l = one_input("lookup of 8-bit indices", s, q, DYNAMIC_LAYER_LUT, record<lut_param_t>([](lut_param_t &r) {
                         r.in_dims = 4;
                         r.out_dtype = kFp32;
                       }),
                       {1, 0, kOutId, kLocalIn, kLutL2, kLocalOut, kLocalBuf}, bytes_of(want), s);
  l.coeff = bytes_of(table);
  // Without the record's trailing unused bytes.
  const Record load = record<ld_g2l2_rec_t>([](ld_g2l2_rec_t &r) {
                        r.offset = 0;
                        r.l2_offset = kLutL2;
                        r.id = 0;
                        r.base_selector = 2;
                        r.byte_count = 256 * 4;
                      }).resized(24);
  l.coeff_loads = {{0, move(LD_G2L2, load)}};
  l.out_dsize = kFp32;
  return l;
}

// Average pooling 2x2, stride 2, of unsigned bytes: the sum times the
// 8-bit reciprocal of 4.
Layer8 avg_pool8(uint32_t N) {
  const uint32_t C = 3, H = 4, W = 6;
  const std::vector<uint32_t> s = {N, C, H, W};
  const Bytes q = byte_ramp(count_of(s), 29, 130);
  ref::conv::Window p;
  p.kh = p.kw = p.stride_h = p.stride_w = 2;
  int m = 1, e = 0;
  ref::conv::reciprocal(4, &m, &e);
  T4 sum = ref::conv::pool(bytes_as(q, s, false), p, false);
  for (auto &v : sum.v) v = double(ref::conv::finish(int64_t(v) * m, e, false, 8, false));
  pool_param_t r = {};
  r.c = C;
  r.kh = r.kw = 2;
  r.stride_h = r.stride_w = 2;
  r.is_avg_pooling = 1;
  return one_input("average pooling 2x2, stride 2", s, q, DYNAMIC_LAYER_POOLING, record_of(r),
                   {1u << 16 | kOutId, kLocalIn, kLocalOut}, bytes_from(sum), {N, C, H / 2, W / 2});
}

// x * scale + bias, shifted per channel (one value per lane row), through
// the scale or the batchnorm layer; signed data, scales, biases and shifts;
// rectified with `relu`, and the record's limit `cap` one that clamps nothing.
Layer8 scale8(uint32_t N, bool batchnorm, bool relu = false, float cap = 0.0f) {
  const uint32_t C = 3, H = 2, W = 4;
  const std::vector<uint32_t> s = {N, C, H, W};
  const Bytes q = byte_ramp(count_of(s), 43, 5);
  const int scale[C] = {7, -3, 12}, bias[C] = {100, -300, 7}, shift[C] = {-2, -1, -3};
  Bytes want(q.size());
  for (size_t i = 0; i < q.size(); i++) {
    const size_t c = i / (H * W) % C;
    want[i] = fr::bnscale(q[i], scale[c], bias[c], shift[c], true, true, true, relu, 0);
  }
  // Per channel: the scale in byte 0 of a word, the bias and the shift 16-bit.
  Bytes coeff(0x300, 0);
  for (uint32_t c = 0; c < C; c++) {
    coeff[4 * c] = uint8_t(int8_t(scale[c]));
    const int16_t b = int16_t(bias[c]), f = int16_t(shift[c]);
    std::memcpy(&coeff[0x100 + 2 * c], &b, 2);
    std::memcpy(&coeff[0x200 + 2 * c], &f, 2);
  }
  const uint32_t sc = kLocalCoeff, bi = kLocalCoeff + 0x1000, sh = kLocalCoeff + 0x2000;
  Layer8 l = batchnorm ? one_input("batchnorm", s, q, DYNAMIC_LAYER_BATCHNORM, record<batchnorm_param_t>([&](batchnorm_param_t &r) {
                                     r.fix8b_opt[0] = r.fix8b_opt[1] = r.fix8b_opt[2] = 1;
                                     r.if_relu = relu, r.fix8b_f0 = cap;
                                   }),
                                   {1u << 16 | kOutId, kLocalIn, sc, bi, kLocalOut, kLocalBuf, sh}, want, s)
                       : one_input("scale with bias", s, q, DYNAMIC_LAYER_SCALE,
                                   record<scale_param_t>([&](scale_param_t &r) {
                                     r.if_relu = relu, r.fix8b_f0 = cap;
                                     r.shape_axis = 1;
                                     r.shape_axis_num = 4;
                                     r.scale_flag = 1;
                                     r.fix8b_opt[0] = r.fix8b_opt[1] = r.fix8b_opt[2] = 1;
                                   }),
                                   {1u << 16 | kOutId, kLocalIn, sc, bi, kLocalOut, kLocalBuf, sh}, want, s);
  l.coeff = coeff;
  l.coeff_loads = {coeff_rows(0, sc, C, 1, 0), coeff_rows(0x100, bi, C, 1, 1), coeff_rows(0x200, sh, C, 1, 1)};
  return l;
}

// PReLU with the shared slope -3, the product shifted right by 1.
Layer8 prelu8_at(uint32_t N, uint32_t out, uint32_t buffer) {
  const uint32_t C = 3, H = 2, W = 4;
  const std::vector<uint32_t> s = {N, C, H, W};
  const Bytes q = byte_ramp(count_of(s), 37, 90);
  Bytes want(q.size());
  for (size_t i = 0; i < q.size(); i++) {
    const fr::i64 v = fr::value8(q[i], true), pos = std::max<fr::i64>(v, 0), neg = v - pos;
    want[i] = fr::byte_of(fr::sat(pos + fr::sat(fr::rshift_round(neg * -3, 1), 8, true), 8, true));
  }
  Layer8 l = one_input("prelu, shared slope", s, q, DYNAMIC_LAYER_PRELU,
                       record<prelu_param_t>([](prelu_param_t &r) {
                         r.shared_slope = rec_f32_bits(-3.0f);
                         r.channel_shared = 1;
                         r.fix8b_opt0 = 1;
                         r.fix8b_opt[0] = r.fix8b_opt[2] = 1;
                       }),
                       {1u << 16 | kOutId, kLocalIn, out, buffer}, want, s);
  l.out_local = out;
  return l;
}
Layer8 prelu8(uint32_t N) { return prelu8_at(N, kLocalOut, kLocalBuf); }

// cond ? then : 7, the condition (0 or 1) from net input 1, then from 3.
Layer8 select8(uint32_t N) {
  const uint32_t C = 3, H = 2, W = 4;
  const std::vector<uint32_t> s = {N, C, H, W};
  Bytes cond(count_of(s)), then(count_of(s)), want(count_of(s));
  for (size_t i = 0; i < cond.size(); i++) {
    cond[i] = uint8_t(i * 7 % 3 == 1);
    then[i] = uint8_t(i * 13 % 101);
    want[i] = cond[i] ? then[i] : 7;
  }
  Layer8 l = one_input("select of a tensor and a constant", s, cond, DYNAMIC_LAYER_SELECT,
                       record<select_param_t>([](select_param_t &r) {
                         r.else_scalar = rec_f32_bits(7.0f);
                         r.else_is_scalar = 1;
                       }), {1, kLocalIn, 3, kLocalIn2, kOutId, kLocalOut, kLocalBuf}, want, s);
  l.inputs.push_back({3, s, then});
  return l;
}

// Depth to space by 2 of 8 channels: output channel k at (2y + a, 2x + b)
// is input channel (2a + b) * 2 + k at (y, x).
Layer8 depth_to_space8(uint32_t N) {
  const uint32_t C = 8, H = 2, W = 3, st = 2, tc = C / 4;
  const std::vector<uint32_t> s = {N, C, H, W};
  const Bytes q = byte_ramp(count_of(s), 23, 1);
  Bytes want(q.size());
  const size_t item = size_t(C) * H * W;
  for (uint32_t n = 0; n < N; n++)
    for (uint32_t k = 0; k < tc; k++)
      for (uint32_t y = 0; y < H * st; y++)
        for (uint32_t i = 0; i < W * st; i++)
          want[n * item + (k * H * st + y) * W * st + i] =
              q[n * item + (((y % st) * st + i % st) * tc + k) * H * W + (y / st) * W + i / st];
  return one_input("depth to space by 2", s, q, DYNAMIC_LAYER_REORG, record<reorg_param_t>([&](reorg_param_t &r) {
                    r.stride = int32_t(st);
                    r.reverse = 1;
                  }),
                   {1u << 16 | kOutId, kLocalIn, kLocalOut, kLocalBuf}, want, {N, tc, H * st, W * st});
}

// Arithmetic shift left by a count per channel, loaded as an 8-bit
// coefficient (the layer then declares 16-bit data).
Layer8 channel_shift8(uint32_t N) {
  const uint32_t C = 3, H = 2, W = 4;
  const std::vector<uint32_t> s = {N, C, H, W};
  const Bytes q = byte_ramp(count_of(s), 23, 9), counts = {1, 4, 2};
  Bytes want(q.size());
  for (size_t i = 0; i < q.size(); i++)
    want[i] = fr::byte_of(fr::sat(fr::sat(fr::shift_by(fr::value8(q[i], true), counts[i / (H * W) % C]), 16, true), 8, true));
  Layer8 l;
  l.what = "arith_shift by a count per channel, " + dims_text(s);
  l.inputs = {{1, s, q}};
  l.layer = layer(DYNAMIC_LAYER_ARITH_SHIFT, 1, record<arith_shift_param_t>([](arith_shift_param_t &r) {
                  r.shift_arg0 = 1;
                  r.shift_arg2 = 3;
                  r.shift_mode = 1;
                }),
                  {1, 0, kOutId, kLocalIn, kLocalIn2, kLocalOut, kLocalBuf});
  l.want = want;
  l.out_shape = s;
  l.coeff = counts;
  l.coeff_loads = {coeff_rows(0, kLocalIn2, C, 1, 2)};
  return l;
}

TEST(LocalCtrlFix8b, EveryEightBitLayerReadsASlotOfOneItem) {
  // Every 8-bit local layer type over a slot of one item, as the first layer
  // after the loads (the second operands of the binary layers, of the
  // weighted sum, of the shift and of the concatenation loaded alike).
  run_layers(
      {
          conv8,
          depthwise8,
          max_pool8,
          upsample8,
          [](uint32_t n) { return lrn8(n, false, 3); },
          [](uint32_t n) { return lrn8(n, true, 3); },
          [](uint32_t n) { return normalize8(n, true); },
          [](uint32_t n) { return normalize8(n, false); },
          [](uint32_t n) { return mulshift8(n); },
          [](uint32_t n) { return mulshift8(n, 70); },
          [](uint32_t n) { return arith_shift8(n, 0); },
          [](uint32_t n) { return arith_shift8(n, 2); },
          eltwise8,
          [](uint32_t n) { return binary8(n, false); },
          [](uint32_t n) { return binary8(n, true); },
          const_binary8,
          biasadd8,
          concat8,
          stride_slice8,
          pad8,
          tile8,
          deconv8,
          to_float8,
          lut8,
          avg_pool8,
          [](uint32_t n) { return scale8(n, false); },
          [](uint32_t n) { return scale8(n, true); },
          prelu8,
          select8,
          depth_to_space8,
          channel_shift8,
      },
      std::vector<Slots>(std::begin(kOneItemSlots), std::end(kOneItemSlots)));
}

TEST(LocalCtrlFix8b, CapsOutsideTheIntRangeClampNothingAndANaNCapIsRefused) {
  // The layers whose record's float cap becomes an int: the convolution's
  // relu_upper_limit, the batchnorm's and scale's limit, the bias add's. A
  // cap beyond the int range or infinite clamps nothing, one at or below 0
  // is none; a NaN cap is refused (1009) before the layer writes anything.
  // The ReLU on and off. Before, the float went straight to an int:
  // undefined, and the sanitizer build stopped at every row.
  const float caps[] = {1e10f, -1e10f, 3e9f, INFINITY, -INFINITY};
  struct Maker {
    const char *function;
    std::function<Layer8(uint32_t, bool, float)> make;
  };
  const Maker makers[] = {
      {"dynamic_conv_layer_ctrl", [](uint32_t n, bool r, float c) { return conv8_capped(n, r, c); }},
      {"dynamic_batchnorm_layer_ctrl", [](uint32_t n, bool r, float c) { return scale8(n, true, r, c); }},
      {"dynamic_scale_layer_ctrl", [](uint32_t n, bool r, float c) { return scale8(n, false, r, c); }},
      {"dynamic_biasadd_layer_ctrl", [](uint32_t n, bool r, float c) { return biasadd8_capped(n, r, c); }},
  };
  std::vector<std::function<Layer8(uint32_t)>> computed;
  for (const Maker &m : makers)
    for (const bool relu : {false, true})
      for (const float cap : caps)
        computed.push_back([&m, relu, cap](uint32_t n) {
          Layer8 l = m.make(n, relu, cap);
          l.what += std::string(relu ? ", ReLU" : ", no ReLU") + ", cap " + std::to_string(cap);
          return l;
        });
  run_layers(computed, {{"5 items in slices of 4, pack_flag 1", 5, 4, 1, true}});
  const Slots slot = {"5 items in one slice", 5, 8, 0, true};
  for_eager_and_api_cards([&](Card &card) {
    for (const Maker &m : makers)
      for (const bool relu : {false, true}) {
        const Layer8 l = m.make(slot.n, relu, NAN);
        SCOPED_TRACE(l.what + (relu ? ", ReLU" : ", no ReLU") + ", cap NaN");
        const size_t seen = card.console().size();
        auto a = send_group(card, l.inputs, slot.four_n, l.coeff, group_of(l, slot), l.want.size());
        ASSERT_TRUE(a.has_value()) << "no answer";
        EXPECT_TRUE(AnswerOk(card, a, 1009));
        EXPECT_NE(card.console().find(std::string(": ") + m.function + ": ", seen), std::string::npos)
            << card.console().substr(seen);
        EXPECT_EQ(card.read(kOut, l.want.size()), Bytes(l.want.size(), 0xee)) << "the output was written";
      }
  });
}

TEST(LocalCtrlFix8b, LrnOfSignedAndUnsignedData) {
  // The record's data sign reaches the kernel: signed data is not read as
  // unsigned, at windows within one lane shift and past it.
  const Slots five = {"5 items in one slice", 5, 8, 1, true};
  const Slots sliced = {"7 items in slices of 4", 7, 4, 1, true};
  std::vector<std::function<Layer8(uint32_t)>> layers;
  for (const bool is_signed : {true, false})
    for (const int size : {1, 3, 5, 33})
      layers.push_back([=](uint32_t n) { return lrn8(n, is_signed, size, size > 16 ? 40 : 6); });
  run_layers(layers, {five, sliced});
}

TEST(LocalCtrlFix8b, SlicesStartingInsideAWordOfItems) {
  // Slices of one to three items cut the words that hold four items each:
  // a slot starting at item 1, 2 or 3, or ending inside a word a later slot
  // fills, loads and stores its own items at their bytes, with pack_flag 0
  // (stored one item to an element) and 1 (stored four items to a word),
  // beside the same layer over all the items in one slice.
  std::vector<Slots> cuts;
  for (const uint8_t pack : {0, 1}) {
    const bool p = pack != 0;
    cuts.push_back({p ? "5 items in slices of 1, pack_flag 1" : "5 items in slices of 1, pack_flag 0", 5, 1, pack, true, pack});
    cuts.push_back({p ? "5 items in slices of 2, pack_flag 1" : "5 items in slices of 2, pack_flag 0", 5, 2, pack, true, pack});
    cuts.push_back({p ? "5 items in slices of 3, pack_flag 1" : "5 items in slices of 3, pack_flag 0", 5, 3, pack, true, pack});
    cuts.push_back({p ? "5 items in one slice, pack_flag 1" : "5 items in one slice, pack_flag 0", 5, 8, pack, true, pack});
    cuts.push_back({p ? "6 items in slices of 3, pack_flag 1" : "6 items in slices of 3, pack_flag 0", 6, 3, pack, true, pack});
    cuts.push_back({p ? "6 items in one slice, pack_flag 1" : "6 items in one slice, pack_flag 0", 6, 8, pack, true, pack});
  }
  cuts.push_back({"5 items in slices of 3, loaded with pack_flag 1, stored with 0", 5, 3, 1, true, 0});
  cuts.push_back({"5 items in slices of 2, loaded with pack_flag 0, stored with 1", 5, 2, 0, true, 1});
  run_layers(
      {
          conv8,
          max_pool8,
          upsample8,
          [](uint32_t n) { return lrn8(n, true, 3); },
          [](uint32_t n) { return mulshift8(n, 70); },
          [](uint32_t n) { return arith_shift8(n, 2); },
          eltwise8,
          [](uint32_t n) { return binary8(n, true); },
          biasadd8,
          concat8,
      },
      cuts);
}

TEST(LocalCtrlFix8b, MovesAndGroupedStoresOfSlicesInsideAWord) {
  // A move of a tensor four items to a word to the net output (MV_OUTPUT_NEURON)
  // in slices that start inside a word takes every item, beside its
  // single-slice twin; a store as channel groups in such slices answers 1009
  // before it writes anything.
  const uint32_t C = 3, H = 2, W = 3;
  struct Cut {
    uint32_t n, n_slice;
  };
  for_each_api_card([&](Card &card) {
    for (const Cut cut : {Cut{5, 1}, Cut{5, 2}, Cut{5, 3}, Cut{6, 3}, Cut{5, 8}, Cut{6, 8}}) {
      SCOPED_TRACE(std::to_string(cut.n) + " items in slices of " + std::to_string(cut.n_slice));
      const std::vector<uint32_t> s = {cut.n, C, H, W};
      const Input in{1, s, byte_ramp(count_of(s), 37, 5)};
      Group g;
      g.inputs = {1};
      g.new_keys = {key(kOutId, 0)};
      g.n_slice = cut.n_slice;
      // Without the record's trailing unused bytes.
      const Record mv = record<mv_output_neuron_rec_t>([&](mv_output_neuron_rec_t &r) {
                          r.f.source_id = 1;
                          r.f.C = uint16_t(C);
                          r.f.channel_offset = 0;
                          r.f.dst_channels = uint16_t(C);
                          r.f.dst_id = kOutId;
                          r.f.data_size = kInt8;
                        }).resized(24);
      g.steps = {{{}, {{0, move(MV_OUTPUT_NEURON, mv)}}}, {}};
      const size_t out_bytes = in.bytes.size() / cut.n * ((cut.n + 3) / 4 * 4);
      auto a = send_group(card, {in}, true, {}, g, out_bytes);
      ASSERT_TRUE(a.has_value()) << "no answer";
      const ::testing::AssertionResult ok = AnswerOk(card, a);
      EXPECT_TRUE(ok);
      if (ok) expect_bytes(card, in.bytes, false, cut.n);
    }
    for (const Cut cut : {Cut{5, 3}, Cut{6, 2}}) {
      SCOPED_TRACE("grouped store, " + std::to_string(cut.n) + " items in slices of " + std::to_string(cut.n_slice));
      Layer8 l = upsample8(cut.n);
      Group g = group_of(l, {"", cut.n, cut.n_slice, 1, true, 1});
      g.steps[2].moves[0] = {0, move(ST_OUTPUT_NEURON, record<st_output_neuron_rec_t>(st_output(kLocalOut, kOutId, kInt8), [](st_output_neuron_rec_t &m) {
                                          m.group_b = 3;
                                          m.pack_flag = 1;
                                        }))};
      const size_t console = card.console().size();
      auto a = send_group(card, l.inputs, true, {}, g, l.want.size());
      EXPECT_TRUE(AnswerOk(card, a, 1009));
      EXPECT_NE(card.console().find("channel groups in slices of", console), std::string::npos);
      EXPECT_EQ(card.read(kOut, l.want.size()), Bytes(l.want.size(), 0xee)) << "stored before the refusal";
    }
  });
}

// ---- Coefficient neurons in row slices ----

// The coefficient-neuron load record: rows of a tensor of the coefficient
// region, the slice's window from the record's own step and rows.
Record ld_coeff_neuron(uint32_t local, uint32_t C, uint32_t H, uint32_t W, uint32_t rows, uint32_t dsize, uint32_t N,
                       uint32_t id, uint32_t pad_top = 0, uint32_t step = 0) {
  ld_coeff_neuron_rec_t r = {};
  r.local_addr = local;
  r.C = uint16_t(C), r.W = uint16_t(W), r.H = uint16_t(H);
  r.row_step = uint16_t(step ? step : rows), r.window_rows = uint16_t(rows), r.pad_top = uint16_t(pad_top);
  r.data_size = dsize;
  r.batch_to_register = N;
  r.id = id;
  return record_of(r);
}

// Runs A + B on the card and checks the output: A net input 1 (`g`'s
// slicing), B the coefficient neuron `b_load` lays, read compactly by the
// broadcast binary layer.
void expect_broadcast_sum(Card &card, const Input &a, bool int8, const Bytes &b, const Bytes &want, Group g,
                          const Record &b_load) {
  const uint32_t ds = int8 ? kInt8 : kFp32;
  // B marked coefficient-like: its local channels lie compactly.
  const Record rec = record<broadcast_binary_param_t>([&](broadcast_binary_param_t &r) {
    r.b_is_coeff = 1;
    if (int8) {
      r.fix8b_opt[0] = r.fix8b_opt[1] = 1;
      r.operand_type[0] = r.operand_type[1] = 1;
    }
  });
  g.steps = {{{},
              {{0, move(LD_INPUT_NEURON, ld_input(kLocalIn, 1, ds, 0, int8 ? 1 : 0))},
               {0, move(LD_COEFF_NEURON, b_load)}}},
             {{{0, layer(DYNAMIC_LAYER_BROADCAST_BINARY, ds, rec,
                         int8 ? std::vector<uint32_t>{1, kLocalIn, 3, kLocalIn2, kOutId, kLocalOut, kLocalBuf}
                              : std::vector<uint32_t>{1, kLocalIn, 3, kLocalIn2, kOutId, kLocalOut})}},
              {}},
             {{}, {{0, move(ST_OUTPUT_NEURON, st_output(kLocalOut, kOutId, ds))}}}};
  auto answer = send_group(card, {a}, int8, b, g, want.size());
  ASSERT_TRUE(answer.has_value()) << "no answer";
  ASSERT_TRUE(AnswerOk(card, answer));
  expect_bytes(card, want, false);
}

// A + B, A a net input, B (of the same shape) a coefficient neuron read
// compactly by the broadcast binary layer; in row slices of `rows` rows
// (0: one slice).
void expect_sum_with_coefficient_neuron(Card &card, bool int8, uint32_t N, uint32_t rows) {
  const uint32_t C = 3, H = 6, W = 4;
  const std::vector<uint32_t> s = {N, C, H, W};
  const size_t n = count_of(s);
  const uint32_t ds = int8 ? kInt8 : kFp32;
  Input a{1, s, {}, ds};
  Bytes b, want;
  if (int8) {
    a.bytes = byte_ramp(n, 37, 11);
    b = byte_ramp(n, 19, 150);
    const fr::Binary k{0, 1, 0, 1, 0, true, true, true, false, 0, false, false};
    for (size_t i = 0; i < n; i++) want.push_back(fr::binary(k, a.bytes[i], b[i]));
  } else {
    std::vector<float> x(n), y(n), z(n);
    for (size_t i = 0; i < n; i++) x[i] = float(int(i % 23) - 11) * 0.5f, y[i] = float(i), z[i] = x[i] + y[i];
    a.bytes = bytes_of(x), b = bytes_of(y), want = bytes_of(z);
  }
  Group g;
  g.n_slice = N;
  if (rows)
    g.slices = {{1, rows, 1, 1, 0, 0, 1}};
  else
    g.inputs = {1};
  expect_broadcast_sum(card, a, int8, b, want, g, ld_coeff_neuron(kLocalIn2, C, H, W, rows ? rows : H, ds, N, 3));
}

// A + B, A a net input of C channels, B a coefficient neuron of one channel
// (of `nb` items: one for every item, or the batch's), read compactly and
// broadcast across A's channels, in one slice: every lane row of A adds the
// one channel B holds.
void expect_channel_broadcast_sum(Card &card, bool int8, uint32_t N, uint32_t nb, uint32_t C) {
  const uint32_t H = 3, W = 5;
  const std::vector<uint32_t> s = {N, C, H, W};
  const size_t n = count_of(s), plane = size_t(H) * W;
  const uint32_t ds = int8 ? kInt8 : kFp32;
  Input a{1, s, {}, ds};
  Bytes b, want;
  const fr::Binary k{0, 1, 0, 1, 0, true, true, true, false, 0, false, false};
  if (int8) {
    a.bytes = byte_ramp(n, 37, 11);
    b = byte_ramp(nb * plane, 19, 150);
    for (size_t i = 0; i < n; i++)
      want.push_back(fr::binary(k, a.bytes[i], b[(nb == 1 ? 0 : i / (C * plane)) * plane + i % plane]));
  } else {
    std::vector<float> x(n), y(nb * plane), z(n);
    for (size_t i = 0; i < n; i++) x[i] = float(int(i % 23) - 11) * 0.5f;
    for (size_t i = 0; i < y.size(); i++) y[i] = float(i + 1);
    for (size_t i = 0; i < n; i++) z[i] = x[i] + y[(nb == 1 ? 0 : i / (C * plane)) * plane + i % plane];
    a.bytes = bytes_of(x), b = bytes_of(y), want = bytes_of(z);
  }
  Group g;
  g.n_slice = N;
  g.inputs = {1};
  ld_coeff_neuron_rec_t ld;
  std::memcpy(&ld, ld_coeff_neuron(kLocalIn2, 1, H, W, H, ds, nb, 3).bytes().data(), sizeof(ld));
  ld.single_batch = nb == 1 && N > 1;
  expect_broadcast_sum(card, a, int8, b, want, g, record_of(ld));
}

// A + B as above, read by a 3x3 convolution with padding 1 (C -> 1, every
// weight 1): the slices' windows overlap by two rows and the first one
// starts with a row of padding, A's and B's alike.
void expect_sum_then_conv(Card &card, bool int8, uint32_t N, bool cut) {
  const uint32_t C = 3, H = 8, W = 4, R = 4, shift = 5;
  const std::vector<uint32_t> s = {N, C, H, W};
  const size_t n = count_of(s);
  const uint32_t ds = int8 ? kInt8 : kFp32;
  Input a{1, s, {}, ds};
  Bytes b, want;
  T4 sum(static_cast<int>(N), static_cast<int>(C), static_cast<int>(H), static_cast<int>(W));
  if (int8) {
    a.bytes = byte_ramp(n, 37, 11);
    b = byte_ramp(n, 19, 150);
    const fr::Binary k{0, 1, 0, 1, 0, true, true, true, false, 0, false, false};
    for (size_t i = 0; i < n; i++) sum.v[i] = double(fr::value8(fr::binary(k, a.bytes[i], b[i]), true));
  } else {
    std::vector<float> x(n), y(n);
    for (size_t i = 0; i < n; i++) x[i] = float(int(i % 23) - 11) * 0.5f, y[i] = float(i % 7), sum.v[i] = x[i] + y[i];
    a.bytes = bytes_of(x), b = bytes_of(y);
  }
  ref::conv::Window p;
  p.kh = p.kw = 3;
  p.pad_t = p.pad_b = p.pad_l = p.pad_r = 1;
  T4 w(1, int(C), 3, 3);
  for (double &v : w.v) v = 1;
  T4 y = ref::conv::convolution(sum, w, {}, 1, p);
  Bytes coeff(0x100, 0);
  uint32_t lane_elems;
  if (int8) {
    for (auto &v : y.v) v = double(ref::conv::finish(int64_t(v), int(shift), false, 8, true));
    want = bytes_from(y);
    lane_elems = 4 * 9;  // four input channels a word, the kernel plane innermost
    for (uint32_t i = 0; i < C; i++)
      for (uint32_t t = 0; t < 9; t++) coeff[t * 4 + i] = 1;
  } else {
    std::vector<float> f(y.v.begin(), y.v.end());
    want = bytes_of(f);
    lane_elems = 9 * 2 * ((C + 1) / 2);  // taps outermost, input channels in pairs
    for (uint32_t t = 0; t < 9; t++)
      for (uint32_t i = 0; i < C; i++) {
        const float one = 1.0f;
        std::memcpy(&coeff[4 * ((t * ((C + 1) / 2) + i / 2) * 2 + i % 2)], &one, 4);
      }
  }
  Group g;
  g.n_slice = N;
  const uint32_t rows = cut ? R : H;
  if (cut)
    g.slices = {{1, R, 1, 3, 1, 1, 3}};
  else
    g.inputs = {1};
  const Record add = record<broadcast_binary_param_t>([&](broadcast_binary_param_t &r) {
    r.b_is_coeff = 1;
    if (int8) {
      r.fix8b_opt[0] = r.fix8b_opt[1] = 1;
      r.operand_type[0] = r.operand_type[1] = 1;
    }
  });
  const Record conv = record<conv_param_t>([&](conv_param_t &r) {
    r.output_c = 1;
    r.input_c = uint16_t(C);
    r.output_n = N;
    r.groups = 1;
    r.kw = r.kh = 3;
    r.dh = r.dw = 1;
    r.pad_h = r.pad_h_after = r.pad_w = r.pad_w_after = 1;
    r.stride_h = r.stride_w = 1;
    r.second_output_id = kOutId;
    r.fix8b_opt[0] = uint8_t(int8 ? shift : 0);
    r.fix8b_opt[1] = r.fix8b_opt[2] = r.fix8b_opt[3] = uint8_t(int8);
  });
  std::vector<uint32_t> add_words = {1, kLocalIn, 3, kLocalIn2, 5, kLocalBuf + 0x8000};
  if (int8) add_words.push_back(kLocalBuf);
  g.steps = {{{},
              {{0, move(LD_INPUT_NEURON, ld_input(kLocalIn, 1, ds, 0, int8 ? 1 : 0))},
               {0, move(LD_COEFF_NEURON,
                        ld_coeff_neuron(kLocalIn2, C, H, W, rows, ds, N, 3, cut ? 1 : 0, cut ? R + 1 - 3 : 0))},
               coeff_rows(0x1000, kLocalCoeff, 1, lane_elems, int8 ? 2 : 0)}},
             {{{0, layer(DYNAMIC_LAYER_BROADCAST_BINARY, ds, add, add_words)},
               {0, layer(DYNAMIC_LAYER_CONV, ds, conv, {5u << 16 | kOutId, kLocalBuf + 0x8000, kLocalCoeff, kLocalOut})}},
              {}},
             {{}, {{0, move(ST_OUTPUT_NEURON, st_output(kLocalOut, kOutId, ds))}}}};
  // B, then the weights at 0x1000.
  b.resize(0x1000, 0);
  b.insert(b.end(), coeff.begin(), coeff.end());
  auto answer = send_group(card, {a}, int8, b, g, want.size());
  ASSERT_TRUE(answer.has_value()) << "no answer";
  ASSERT_TRUE(AnswerOk(card, answer));
  expect_bytes(card, want, false);
}

TEST(LocalCtrlFix8b, CoefficientNeuronsInRowSlices) {
  // Each slice's rows of every channel come from the tensor's plane of that
  // channel: 8-bit and float, in one slice and in row slices (the last one
  // shorter), batches of two and five.
  struct Case {
    bool int8;
    uint32_t n, rows;
  };
  const Case cases[] = {{true, 2, 0}, {true, 2, 2}, {true, 5, 4}, {true, 1, 3}, {false, 2, 0}, {false, 2, 2}, {false, 3, 4}};
  for_each_api_card([&](Card &card) {
    for (const Case &k : cases) {
      SCOPED_TRACE(std::string(k.int8 ? "8-bit" : "float") + ", " + std::to_string(k.n) + " items, " +
                   (k.rows ? "slices of " + std::to_string(k.rows) + " rows" : std::string("one slice")));
      expect_sum_with_coefficient_neuron(card, k.int8, k.n, k.rows);
    }
    // Windows padded above: a later slice's coefficient rows start at its
    // window, without the first slice's padding row.
    for (const bool int8 : {true, false})
      for (const bool cut : {false, true}) {
        SCOPED_TRACE(std::string(int8 ? "8-bit" : "float") + ", then a 3x3 convolution, " +
                     (cut ? "slices of 4 rows padded above" : "one slice"));
        expect_sum_then_conv(card, int8, 2, cut);
      }
  });
}

TEST(LocalCtrlFix8b, OneChannelBroadcastPastOneLaneRow) {
  // B of one channel, laid compactly (coefficient-like) or of one item for
  // a slot of several, added to every channel of A: the float kernel builds
  // B's lane copies in the output and moves them back into B's place, from
  // which every lane row of A reads them (past 64 channels too); the 8-bit
  // kernel copies them into the output.
  struct Case {
    bool int8;
    uint32_t n, nb, c;
  };
  const Case cases[] = {{false, 1, 1, 68}, {false, 3, 3, 68}, {false, 3, 1, 68}, {false, 2, 1, 130},
                        {false, 3, 1, 40}, {true, 4, 4, 68}, {true, 5, 1, 68}};
  for_each_api_card([&](Card &card) {
    for (const Case &k : cases) {
      SCOPED_TRACE(std::string(k.int8 ? "8-bit" : "float") + ", " + std::to_string(k.n) + " items of " +
                   std::to_string(k.c) + " channels, B of " + std::to_string(k.nb) + " item(s)");
      expect_channel_broadcast_sum(card, k.int8, k.n, k.nb, k.c);
    }
  });
}

// What an 8-bit kernel lets lie over an input it reads for the last time,
// from the input's start (interp/local_overlap.h): the weighted sum's,
// the bias add's and the arithmetic shift's output (each reads its inputs
// into its 16-bit buffer and writes the output last), the PReLU's scratch
// (its input may be the scratch). Each runs right, natively under the eager
// and deferred schedules and on the ARM image; the PReLU's output there is
// refused before the group's first command.
TEST(LocalCtrlFix8b, EachKernelsOverlapsRunRight) {
  struct Row {
    std::function<Layer8(uint32_t)> make;
    const char *what;
    bool refused;
  };
  const std::vector<Row> rows = {
      {[](uint32_t n) { return eltwise8_at(n, kLocalIn2); }, "weighted sum's output at its last input's start", false},
      {[](uint32_t n) { return eltwise8_at(n, kLocalIn); }, "weighted sum's output at its first input's start", false},
      {[](uint32_t n) { return biasadd8_at(n, false, 0.0f, kLocalIn); }, "bias add's output at its input's start",
       false},
      {[](uint32_t n) { return arith_shift8_at(n, 0, kLocalIn); }, "shift's output at its input's start", false},
      {[](uint32_t n) { return arith_shift8_at(n, 2, kLocalIn); },
       "shift by counts of a second input, its output at the first input's start", false},
      {[](uint32_t n) { return prelu8_at(n, kLocalOut, kLocalIn); }, "PReLU's scratch at its input's start", false},
      {[](uint32_t n) { return prelu8_at(n, kLocalIn, kLocalBuf); }, "PReLU's output at its input's start", true},
  };
  const Slots slots[] = {kOneItemSlots[1], kOneItemSlots[3], kOneItemSlots[4]};
  for_eager_and_api_cards([&](Card &card) {
    for (const Row &r : rows)
      for (const Slots &s : slots) {
        const Layer8 l = r.make(s.n);
        SCOPED_TRACE(std::string(r.what) + ", " + l.what + ", " + s.what);
        const auto a = send_group(card, l.inputs, s.four_n, l.coeff, group_of(l, s), l.want.size());
        if (r.refused) {
          ASSERT_TRUE(AnswerOk(card, a, 1009u));
          EXPECT_EQ(card.read(kOut, l.want.size() + 16), Bytes(l.want.size() + 16, 0xee))
              << "the refused run wrote an output";
          continue;
        }
        ASSERT_TRUE(AnswerOk(card, a));
        expect_bytes(card, l.want, l.within_one);
      }
  });
}

}  // namespace
}  // namespace zv::test
