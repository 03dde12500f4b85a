// Local layers laid in place of an input they read for the last time, where
// their kernel's commands allow it (interp/local_overlap.h): the float LRN
// and normalize over their input (the output written by the commands that
// read the input last, element by element), the float broadcast binary's
// output over its operand of the output's extents and layout (the one binary
// command reads it at the output's places), the 8-bit one's over either
// operand without a channel broadcast (both go through the 16-bit buffer and
// the output is written last). Each row runs laid apart (answering 0 with the plain
// reference's values) and in place: served with the same values as apart,
// or, where the kernel writes its output while it still reads the input (the
// 8-bit LRN and normalize, item by item; a lane copy built in the output; a
// product of 8-bit words into 16-bit ones; an operand read for several
// places), refused before the group's first command with nothing written.
// Every row runs in batch slices, in row slices and in one slice, on the
// eager card and on each API card (deferred seeds with the race checker, the
// ARM image).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "api_checks.h"
#include "interp/fullnet.h"
#include "interp/layer_records.h"
#include "interp/record_fields.h"
#include "local_layout_rig.h"
#include "net_writer.h"
#include "ref/binary_ref.h"
#include "ref/fix8b_ref.h"
#include "ref/norm_ref.h"

namespace zv::test {
namespace {

using namespace layout_rig;
using ref::conv::T4;
namespace fr = ref::fix8b;

// The net input's items: float, one a batch slice; 8-bit, four to a word,
// a word a batch slice.
constexpr uint32_t kN32 = 4, kN8 = 8;
// Operand B, a coefficient neuron, at this offset of the coefficients.
constexpr uint64_t kBOffset = 0x400;

enum class Slicing { Batch, Rows, One };
const char *name_of(Slicing s) { return s == Slicing::Batch ? "batch slices" : s == Slicing::Rows ? "row slices" : "one slice"; }

uint32_t items_of(bool int8) { return int8 ? kN8 : kN32; }
// Items a slot holds: one float item or one word of 8-bit items in batch
// slices, all of them otherwise.
uint32_t slice_items(bool int8, Slicing s) { return s == Slicing::Batch ? (int8 ? 4 : 1) : items_of(int8); }

// B of (items, C, h, w) from the coefficients, registered as net input 3's
// id: its rows cut as A's where it has A's rows, whole where it has one;
// `single` a tensor of one item read by every slice.
Words b_load(bool int8, Slicing s, uint32_t h, uint32_t w, bool single, uint32_t channels = C) {
  const uint32_t rows = s == Slicing::Rows && h == H ? 2 : h;
  return move(LD_COEFF_NEURON, record<ld_coeff_neuron_rec_t>([&](auto &r) {
                r.offset = kBOffset, r.local_addr = kB;
                r.C = uint16_t(channels), r.H = uint16_t(h), r.W = uint16_t(w);
                r.row_step = uint16_t(rows), r.window_rows = uint16_t(rows);
                r.data_size = int8 ? kInt8 : kFp32;
                r.batch_to_register = single ? 1 : items_of(int8);
                r.single_batch = single ? 1 : 0;
                r.id = kInB;
              }));
}

// A row: the layer over net input 1 at kA (and B at kB) with its output at
// `out`, its reference, and whether it may lie over A (or B, `over_b`).
struct Row {
  const char *what;
  bool int8;
  std::function<Words(uint32_t out)> layer;
  std::function<Words(Slicing)> load_b;  // none: the layer reads A alone
  std::function<std::vector<double>()> want;  // none: a result this rig does not compare
  bool served;
  double tol = 0;         // float: relative; 8-bit: in units
  bool over_b = false;    // in place over B (at kB) rather than over A
  bool rows_too = true;   // run in row slices as well
};

const std::vector<float> kA32 = [] {
  std::vector<float> v(size_t(kN32) * C * H * W);
  for (size_t i = 0; i < v.size(); i++) v[i] = float(int(i % 29)) * 0.5f - 6.0f;
  return v;
}();
const std::vector<uint8_t> kA8 = [] {
  std::vector<uint8_t> v(size_t(kN8) * C * H * W);
  for (size_t i = 0; i < v.size(); i++) v[i] = uint8_t(i * 37 + 11);
  return v;
}();
// B's values: as many as the largest B takes.
const std::vector<float> kB32 = [] {
  std::vector<float> v(size_t(kN32) * C * H * W);
  for (size_t i = 0; i < v.size(); i++) v[i] = float(int(i % 13)) * -0.25f + 1.5f;
  return v;
}();
const std::vector<uint8_t> kB8 = {200, 7, 129, 90};

T4 a_t4() {
  T4 t{int(kN32), int(C), int(H), int(W)};
  for (size_t i = 0; i < kA32.size(); i++) t.v[i] = kA32[i];
  return t;
}

Group group_of(const Row &r, Slicing s, uint32_t out) {
  Group g;
  if (s == Slicing::Rows)
    g.slices = {SliceRecord{kInA, 2, 1, 1, 0, 0, 1}};
  else
    g.inputs = {kInA};
  g.new_keys = {key(kT4, 0)};
  g.n_slice = slice_items(r.int8, s);
  const uint32_t ds = r.int8 ? kInt8 : kFp32;
  std::vector<Item> loads = {{0, ld(kA, kInA, ds)}};
  if (r.load_b) loads.push_back({0, r.load_b(s)});
  g.steps = {{{}, loads}, {{{0, r.layer(out)}}, {}}, {{}, {{0, st(out, kT4, ds)}}}};
  return g;
}

std::optional<host::Answer> send(host::Card &card, const Row &r, const Group &g) {
  const Words desc = description({kInA}, {kT4}, {g});
  card.write(kDesc, desc.raw().data(), desc.raw().size());
  RunMessage m;
  use_one_output_run(m, desc);
  m.outputs = {IoOutput{kOut, 0, 0}};
  if (r.int8) {
    card.write(kIn, kA8.data(), kA8.size());
    card.write(kCoeff + kBOffset, kB8.data(), kB8.size());
    m.has_4n_addr = true;
    m.inputs = {IoInput{kIn, kIn + 0x80000, kInt8, {kN8, C, H, W}, 0}};
  } else {
    card.write(kIn, kA32.data(), kA32.size() * 4);
    card.write(kCoeff + kBOffset, kB32.data(), kB32.size() * 4);
    m.inputs = {IoInput{kIn, 0, kFp32, {kN32, C, H, W}, 0}};
  }
  return card.send(111, run_payload(m));
}

std::vector<double> output_of(host::Card &card, bool int8) {
  const size_t count = size_t(items_of(int8)) * C * H * W;
  std::vector<double> v(count);
  if (int8) {
    const std::vector<uint8_t> b = card.read(kOut, count);
    for (size_t i = 0; i < count; i++) v[i] = double(int8_t(b[i]));
    return v;
  }
  const std::vector<float> f = get<float>(card, kOut, count);
  for (size_t i = 0; i < count; i++) v[i] = f[i];
  return v;
}

void run_rows(const std::vector<Row> &rows) {
  for_eager_and_api_cards([&](host::Card &card) {
    for (const Row &r : rows)
      for (const Slicing s : {Slicing::Batch, Slicing::Rows, Slicing::One}) {
        if (s == Slicing::Rows && !r.rows_too) continue;
        SCOPED_TRACE(std::string(r.what) + ", " + name_of(s));
        const size_t bytes = size_t(items_of(r.int8)) * C * H * W * (r.int8 ? 1 : 4);
        const std::vector<uint8_t> canary(bytes + 64, 0xee);
        card.write(kOut, canary.data(), canary.size());
        ASSERT_TRUE(AnswerOk(card, send(card, r, group_of(r, s, kX)))) << "laid apart";
        const std::vector<double> apart = output_of(card, r.int8), want = r.want ? r.want() : apart;
        ASSERT_EQ(apart.size(), want.size());
        for (size_t i = 0; i < want.size(); i++)
          ASSERT_NEAR(apart[i], want[i], r.int8 ? r.tol : r.tol * std::fmax(1.0, std::fabs(want[i])))
              << "laid apart, element " << i;
        card.write(kOut, canary.data(), canary.size());
        const Group in_place = group_of(r, s, r.over_b ? kB : kA);
        if (r.served) {
          const ::testing::AssertionResult ok = AnswerOk(card, send(card, r, in_place));
          EXPECT_TRUE(ok) << "in place";
          if (!ok) continue;
          EXPECT_EQ(output_of(card, r.int8), apart) << "in place";
          continue;
        }
        expect_refused_before_group(card, in_place, [&](const Group &h) { return send(card, r, h); },
                                    {{kOut, canary}}, "where its kernel does not let it lie");
      }
  });
}

// ---- Layers ----

Words lrn(bool int8, uint32_t out) {
  return layer(DYNAMIC_LAYER_LRN, int8 ? kInt8 : kFp32, record<lrn_param_t>([&](auto &r) {
                 r.c = C, r.alpha = 1.0f, r.beta = 0.75f, r.k = 1.0f, r.lrn_size = 3;
                 r.fix8b_opt0 = 1, r.fix8b_f0 = 0.05f, r.fix8b_f1 = 20.0f;
               }),
               {kInA << 16 | kT4, kA, out, kS});
}
Words normalize(bool int8, bool across, uint32_t out) {
  return layer(DYNAMIC_LAYER_NORMALIZE, int8 ? kInt8 : kFp32, record<normalize_param_t>([&](auto &r) {
                 r.norm_arg0 = 1e-6f, r.norm_arg1 = int8 ? 100.0f : 2.0f;
                 r.norm_flag = across ? 1 : 0, r.channel_shared = 1;
                 r.fix8b_opt[0] = r.fix8b_opt[1] = 1;
               }),
               {kInA << 16 | kT4, kA, out, kS});
}
// A op B (float), B coefficient-like; `swapped` the operands' places
// (A the coefficient neuron at kB, B the input at kA).
Words bcast32(uint32_t op, bool swapped, uint32_t out) {
  const Record rec = record<broadcast_binary_param_t>([&](auto &r) {
    r.op = op;
    if (swapped)
      r.a_is_coeff = 1;
    else
      r.b_is_coeff = 1;
  });
  if (swapped) return layer(DYNAMIC_LAYER_BROADCAST_BINARY, kFp32, rec, {kInB, kB, kInA, kA, kT4, out});
  return layer(DYNAMIC_LAYER_BROADCAST_BINARY, kFp32, rec, {kInA, kA, kInB, kB, kT4, out});
}
// The 8-bit A op B of the parameters `k`, B coefficient-like; `wide` a
// 16-bit result.
Words bcast8(const fr::Binary &k, bool wide, uint32_t out) {
  const Record rec = record<broadcast_binary_param_t>([&](auto &r) {
    r.op = uint32_t(k.code);
    r.b_is_coeff = 1;
    r.fix8b_opt[0] = uint8_t(k.scale_A), r.fix8b_opt[1] = uint8_t(k.scale_B);
    r.fix8b_opt[2] = uint8_t(k.shift_A), r.fix8b_opt[3] = uint8_t(k.shift_B);
    r.operand_type[0] = wide ? 0 : 1, r.operand_type[1] = 1;
  });
  return layer(DYNAMIC_LAYER_BROADCAST_BINARY, kInt8, rec, {kInA, kA, kInB, kB, kT4, out, kS});
}

// ---- References ----

std::vector<double> lrn_want(bool int8) {
  if (!int8) return ref::norm::lrn(a_t4(), 1.0, 3, 0.75, 1.0).v;
  T4 x{int(kN8), int(C), int(H), int(W)};
  for (size_t i = 0; i < kA8.size(); i++) x.v[i] = double(int8_t(kA8[i])) * double(0.05f);
  T4 y = ref::norm::lrn(x, 1.0, 3, 0.75, 1.0);
  for (double &v : y.v) v = ref::norm::to_8bit(v * 20.0, true);
  return y.v;
}
std::vector<double> normalize_want(bool int8, bool across) {
  if (!int8) return ref::norm::normalize(a_t4(), across, double(1e-6f), {2.0}, false).v;
  T4 x{int(kN8), int(C), int(H), int(W)};
  for (size_t i = 0; i < kA8.size(); i++) x.v[i] = double(int8_t(kA8[i]));
  T4 y = ref::norm::normalize(x, across, double(1e-6f), {100.0}, false);
  for (double &v : y.v) v = ref::norm::to_8bit(v, true);
  return y.v;
}
// A op B in float, B's element for A's (n, c, y, x) at `b_at`; `swapped`:
// B op A.
std::vector<double> bcast32_want(uint32_t op, bool swapped, const std::function<size_t(size_t, size_t, size_t)> &b_at) {
  std::vector<double> v(kA32.size());
  for (size_t n = 0; n < kN32; n++)
    for (size_t c = 0; c < C; c++)
      for (size_t p = 0; p < kPlane; p++) {
        const size_t i = (n * C + c) * kPlane + p;
        const float a = kA32[i], b = kB32[b_at(n, c, p)];
        v[i] = swapped ? ref::binary::apply_f32(int(op), b, a) : ref::binary::apply_f32(int(op), a, b);
      }
  return v;
}
std::vector<double> bcast8_want(const fr::Binary &k) {
  std::vector<double> v(kA8.size());
  for (size_t i = 0; i < kA8.size(); i++) v[i] = double(int8_t(fr::binary(k, kA8[i], kB8[(i / kPlane) % C])));
  return v;
}

// ---- The rows ----

TEST(LocalInPlace, FloatNormalisationsOverTheirInputAgreeWithThemApart) {
  const std::vector<Row> rows = {
      {"float LRN", false, [](uint32_t out) { return lrn(false, out); }, nullptr, [] { return lrn_want(false); },
       true, 1e-5},
      {"float normalize over the channels", false, [](uint32_t out) { return normalize(false, false, out); },
       nullptr, [] { return normalize_want(false, false); }, true, 1e-5},
      {"float normalize across the spatial axes", false, [](uint32_t out) { return normalize(false, true, out); },
       nullptr, [] { return normalize_want(false, true); }, true, 1e-5, false, false},
      // Refused: each item's bytes packed into the output's words while the
      // later items of the same words are still read.
      {"8-bit LRN", true, [](uint32_t out) { return lrn(true, out); }, nullptr, [] { return lrn_want(true); }, false,
       1},
      {"8-bit normalize over the channels", true, [](uint32_t out) { return normalize(true, false, out); }, nullptr,
       [] { return normalize_want(true, false); }, false, 1},
  };
  run_rows(rows);
}

TEST(LocalInPlace, BroadcastBinaryOutputsOverTheirOperands) {
  const auto same = [](size_t n, size_t c, size_t p) { return (n * C + c) * kPlane + p; };
  const auto per_channel = [](size_t n, size_t c, size_t) { return n * C + c; };
  const auto one_channel = [](size_t n, size_t, size_t p) { return n * kPlane + p; };
  const auto one_row = [](size_t n, size_t, size_t p) { return n * W + p % W; };
  const fr::Binary add8{0, 3, 1, 5, 2, true, true, true, false, 0, false, false};
  const fr::Binary mul8{2, 3, 1, 1, 2, true, true, true, false, 0, false, false};
  const fr::Binary mul16{2, 1, 0, 1, 0, true, true, true, false, 0, false, false};
  const std::vector<Row> rows = {
      {"float A + B, B a coefficient neuron of A's extents", false,
       [](uint32_t out) { return bcast32(0, false, out); },
       [](Slicing s) { return b_load(false, s, H, W, false); }, [=] { return bcast32_want(0, false, same); }, true},
      {"float A - B, B of one element a channel and item", false, [](uint32_t out) { return bcast32(1, false, out); },
       [](Slicing s) { return b_load(false, s, 1, 1, false); }, [=] { return bcast32_want(1, false, per_channel); },
       true},
      {"float A >= B, B of one element a channel and item", false,
       [](uint32_t out) { return bcast32(10002, false, out); },
       [](Slicing s) { return b_load(false, s, 1, 1, false); },
       [=] { return bcast32_want(10002, false, per_channel); }, true},
      {"float A - B over B, A of one element a channel and item", false,
       [](uint32_t out) { return bcast32(1, true, out); }, [](Slicing s) { return b_load(false, s, 1, 1, false); },
       [=] { return bcast32_want(1, true, per_channel); }, true, 0, false},
      // (In row slices its plane of 16 elements lies compactly in another
      // layout than a lane row's: its copy is built in the output, as the
      // row below.)
      {"float A + B, B of one channel copied across the lanes in its own place", false,
       [](uint32_t out) { return bcast32(0, false, out); },
       [](Slicing s) { return b_load(false, s, H, W, false, 1); }, [=] { return bcast32_want(0, false, one_channel); },
       true, 0, false, false},
      {"8-bit A + B, B of one element a channel", true, [=](uint32_t out) { return bcast8(add8, false, out); },
       [](Slicing s) { return b_load(true, s, 1, 1, true); }, [=] { return bcast8_want(add8); }, true},
      {"8-bit A x B rescaled, B of one element a channel", true, [=](uint32_t out) { return bcast8(mul8, false, out); },
       [](Slicing s) { return b_load(true, s, 1, 1, true); }, [=] { return bcast8_want(mul8); }, true},
      {"8-bit A + B over B of one element a channel", true, [=](uint32_t out) { return bcast8(add8, false, out); },
       [](Slicing s) { return b_load(true, s, 1, 1, true); }, [=] { return bcast8_want(add8); }, true, 0, true},
      // Refused: B read for several places, the lane copy built in the
      // output, a product of 8-bit words into 16-bit ones.
      {"float A - B over B of one element a channel and item", false,
       [](uint32_t out) { return bcast32(1, false, out); }, [](Slicing s) { return b_load(false, s, 1, 1, false); },
       [=] { return bcast32_want(1, false, per_channel); }, false, 0, true},
      {"8-bit A x B into 16 bits, B of one element a channel", true,
       [=](uint32_t out) { return bcast8(mul16, true, out); }, [](Slicing s) { return b_load(true, s, 1, 1, true); },
       nullptr, false},
      {"float A + B, B of one row a channel, its lane copy built in the output", false,
       [](uint32_t out) { return bcast32(0, false, out); },
       [](Slicing s) { return b_load(false, s, 1, W, false, 1); }, [=] { return bcast32_want(0, false, one_row); },
       false},
  };
  run_rows(rows);
}

// The float eltwise layer of `op` (0 product, 1 sum, 2 maximum) over the
// inputs named (A at kA, B at kB), coefficients 1 for a sum.
Words eltwise32(uint32_t op, const std::vector<uint32_t> &ins, uint32_t out) {
  std::vector<uint32_t> words;
  for (const uint32_t in : ins) {
    words.push_back(in);
    if (op == 1) words.push_back(rec_f32_bits(1.0f));
    words.push_back(in == kInA ? kA : kB);
  }
  words.push_back(kT4), words.push_back(out);
  return layer(DYNAMIC_LAYER_ELTWISE, kFp32, record<eltwise_param_t>([&](auto &r) {
                 r.op = uint8_t(op), r.input_num = uint8_t(ins.size());
               }),
               words);
}
// A upsampled by 1: a copy.
Words upsample1(bool int8, uint32_t out) {
  return layer(DYNAMIC_LAYER_UPSAMPLE, int8 ? kInt8 : kFp32, record<upsample_param_t>([](auto &r) { r.factor = 1; }),
               {kInA, kA, kT4, out});
}
// The float terms of A and B (B of A's extents), each element.
std::vector<double> eltwise32_want(const std::function<float(float, float)> &f) {
  std::vector<double> v(kA32.size());
  for (size_t i = 0; i < v.size(); i++) v[i] = f(kA32[i], kB32[i]);
  return v;
}

TEST(LocalInPlace, ElementwiseKernelsOverAnInputTheyReadFirst) {
  // The float product and maximum compute their first two inputs in one
  // command element by element, each later one into the output: the output
  // over either of the first two, read by no later term, is served; the
  // sum writes its first term before it reads the second, and a later term
  // would read the output back. An upsample by 1 copies element by element.
  // (B a coefficient neuron of A's extents, its planes of 32 elements in the
  // layout of a lane row's in one slice and batch slices.)
  const auto product = [](float a, float b) { return a * b; };
  const auto maximum = [](float a, float b) { return std::fmax(a, b); };
  const auto b_full = [](Slicing s) { return b_load(false, s, H, W, false); };
  const auto a_only = [] {
    std::vector<double> v(kA32.begin(), kA32.end());
    return v;
  };
  const auto a8_only = [] {
    std::vector<double> v;
    for (const uint8_t x : kA8) v.push_back(double(int8_t(x)));
    return v;
  };
  const std::vector<Row> rows = {
      {"float product of A and B over B", false, [](uint32_t out) { return eltwise32(0, {kInA, kInB}, out); }, b_full,
       [=] { return eltwise32_want(product); }, true, 0, true, false},
      {"float maximum of A and B over B", false, [](uint32_t out) { return eltwise32(2, {kInA, kInB}, out); }, b_full,
       [=] { return eltwise32_want(maximum); }, true, 0, true, false},
      {"float product of A and B over A", false, [](uint32_t out) { return eltwise32(0, {kInA, kInB}, out); }, b_full,
       [=] { return eltwise32_want(product); }, true, 0, false, false},
      {"float upsample by 1 over its input", false, [](uint32_t out) { return upsample1(false, out); }, nullptr, a_only,
       true},
      {"8-bit upsample by 1 over its input", true, [](uint32_t out) { return upsample1(true, out); }, nullptr, a8_only,
       true},
      // Refused: the sum's first term written over B before B is read; B
      // read again by the third term after the first command wrote it.
      {"float sum of A and B over B", false, [](uint32_t out) { return eltwise32(1, {kInA, kInB}, out); }, b_full,
       nullptr, false, 0, true, false},
      {"float product of A, B and B over B", false, [](uint32_t out) { return eltwise32(0, {kInA, kInB, kInB}, out); },
       b_full, nullptr, false, 0, true, false},
  };
  run_rows(rows);
}

}  // namespace
}  // namespace zv::test

namespace zv::test {
namespace {

// A one-item operand (B of one channel, loaded once a slice from its one
// item) read by the float broadcast binary in batch slices of one item: every
// slice copies B across the lanes before it reads it, the second slice too
// (once given no items, which left lanes 1..3 holding what another layer of
// the first slice had written there: wrong values answered 0).
TEST(LocalInPlace, AOneItemOperandIsReadWholeByEverySlice) {
  const std::vector<double> want = bcast32_want(0, false, [](size_t, size_t, size_t p) { return p; });
  for_eager_and_api_cards([&](host::Card &card) {
    Group g;
    g.inputs = {kInA};
    g.new_keys = {key(kT4, 0), key(kT5, 0)};
    g.split = {key(kInA, 2)};
    g.n_slice = 1;
    // After the broadcast, a product of A into lanes 1..3 at B's offset.
    g.steps = {{{}, {{0, ld(kA, kInA)}, {0, b_load(false, Slicing::Batch, H, W, true, 1)}}},
               {{{0, bcast32(0, false, kX)}, {0, mul(kInA, kA, kT5, in_lane(1, kB))}}, {}},
               {{}, {{0, st(kX, kT4)}, {0, st(in_lane(1, kB), kT5)}}}};
    const Words desc = description({kInA}, {kT4, kT5}, {g});
    card.write(kDesc, desc.raw().data(), desc.raw().size());
    card.write(kIn, kA32.data(), kA32.size() * 4);
    card.write(kCoeff + kBOffset, kB32.data(), kB32.size() * 4);
    RunMessage m;
    use_one_output_run(m, desc);
    m.outputs = {IoOutput{kOut, 0, 0}, IoOutput{kOut + kOut5, 0, 0}};
    m.inputs = {IoInput{kIn, 0, kFp32, {kN32, C, H, W}, 0}};
    ASSERT_TRUE(AnswerOk(card, card.send(111, run_payload(m))));
    EXPECT_EQ(output_of(card, false), want);
  });
}

}  // namespace
}  // namespace zv::test
