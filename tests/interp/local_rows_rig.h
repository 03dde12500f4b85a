// The card runner of the local-group suites that cut groups into row
// slices: a one-group network from net input 1 (and 2, 3, ...) to net output
// kOutId, with an optional side output stored at kSide, sent as API 111 on
// every API card and compared with the reference bytes, or expected refused.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api_checks.h"
#include "card.h"
#include "interp/fullnet.h"
#include "local_group_rig.h"
#include "net_writer.h"
#include "ref/conv_ref.h"
#include "ref/fix8b_ref.h"

namespace zv::test::rows_rig {

using host::Card;
using namespace net;
using namespace net::card_areas;
using namespace local_rig;
using Bytes = std::vector<uint8_t>;
using ref::conv::T4;
namespace fr = ref::fix8b;
namespace cr = ref::conv;

constexpr uint32_t kFp32 = 0, kInt8 = 2;
constexpr uint32_t kLocalIn = 0, kLocalA = 0x20000, kLocalOut = 0x40000, kLocalBuf = 0x60000;
constexpr uint32_t kOutId = 9, kSideId = 7;
constexpr uint64_t kSide = kBoundary + 0x4000;  // the side output's offset from the neuron base

struct NetCase {
  std::string what;
  std::vector<uint32_t> shape;  // net input 1
  bool int8 = false;
  Bytes input;  // 1N
  Group group;
  Bytes want;  // the net output's bytes
  std::vector<uint32_t> out_shape;
  Bytes side_want;  // the side output's bytes at kNeuron + kSide, when stored
  Bytes coeff;      // at the coefficient base
  double tol = 0;   // float outputs: relative
  std::vector<bool> unset;  // output bytes no item sets (absent items of a 4N word)
  std::optional<bool> int8_out;  // the output's type, where it is not the input's
  // Net inputs 2, 3, ...: their shapes and 1N bytes.
  std::vector<std::pair<std::vector<uint32_t>, Bytes>> more_inputs;
};

// Floats on a grid of quarters, or bytes, spread over the tensor.
inline Bytes input_of(const std::vector<uint32_t> &s, bool int8, unsigned seed) {
  const size_t n = count_of(s);
  if (int8) {
    Bytes b(n);
    for (size_t i = 0; i < n; i++) b[i] = uint8_t(i * (29 + 2 * seed) + 3 + seed + (i / 61) * 7);
    return b;
  }
  std::vector<float> v(n);
  for (size_t i = 0; i < n; i++) v[i] = -6.0f + 0.25f * float((i * 7 + seed * 13 + (i / 59) * 5) % 61);
  return bytes_of(v);
}
inline T4 tensor_of(const Bytes &b, const std::vector<uint32_t> &s, bool int8, bool is_signed = false) {
  T4 t{int(s[0]), int(s[1]), int(s[2]), int(s[3])};
  for (size_t i = 0; i < t.v.size(); i++) {
    if (int8) {
      t.v[i] = double(fr::value8(b[i], is_signed));
    } else {
      float f;
      std::memcpy(&f, &b[4 * i], 4);
      t.v[i] = f;
    }
  }
  return t;
}
inline Bytes out_bytes(const T4 &t, bool int8) {
  if (!int8) return floats_of(t);
  Bytes b(t.v.size());
  for (size_t i = 0; i < b.size(); i++) b[i] = fr::byte_of(fr::i64(t.v[i]));
  return b;
}

// 8-bit slices load four items to a word (pack_flag 1) from the input's 4N
// copy.
inline Item load_input(uint32_t dsize) {
  return {0, move(LD_INPUT_NEURON, ld_input(kLocalIn, 1, dsize, 0, dsize == kInt8 ? 1 : 0))};
}

// The slice records of net input 1 for row slices of `h_rows` output rows
// behind windows of combined extent E, stride S and paddings T, B.
inline void cut_rows(Group &g, uint32_t h_rows, uint32_t E, uint32_t S, uint32_t T, uint32_t B) {
  g.inputs.clear();
  g.slices = {SliceRecord{1, (h_rows - 1) * S + E, S, E, T, B, E}};
}

// A coefficient load of `lanes` lanes of `elems` elements each, once.
inline Item coeff_load(uint32_t offset, uint32_t local, uint32_t lanes, uint32_t elems, uint8_t selector) {
  return {0, move(LD_COEFF, record<ld_coeff_rec_t>([&](auto &r) {
                    r.offset = offset; r.local_addr = local; r.C = lanes; r.N = 1u; r.W = elems; r.H = 1u;
                    r.once = 1; r.shape_mode = 2; r.elem_selector = selector;
                  }).resized(28))};
}

inline void put_bytes(Bytes &area, size_t at, const Bytes &b) {
  if (area.size() < at + b.size()) area.resize(at + b.size(), 0);
  std::copy(b.begin(), b.end(), area.begin() + at);
}
inline void put_floats(Bytes &area, size_t at, const std::vector<float> &f) { put_bytes(area, at, bytes_of(f)); }

// A kernel's weights w (oc x ic x kh x kw) at `w_at`, an output channel's in
// its lane, tap t of the kh x kw plane outermost: float input channels
// paired, (t, i) at (t * pairs + i / 2) * 2 + i % 2; 8-bit in groups of four,
// (t, i) at (t * groups + i / 4) * 4 + i % 4. Its biases at `b_at`, float or
// 16-bit.
// Returns the elements of a lane (floats, or bytes).
inline uint32_t put_kernel(Bytes &area, uint32_t w_at, uint32_t b_at, const T4 &w, const std::vector<double> &b, bool int8) {
  const uint32_t pairs = uint32_t(w.c + 1) / 2, groups = uint32_t(w.c + 3) / 4, taps = uint32_t(w.h * w.w);
  const uint32_t lane = int8 ? 4 * taps * groups : taps * pairs * 2;
  for (int o = 0; o < w.n; o++) {
    for (int i = 0; i < w.c; i++)
      for (int t = 0; t < int(taps); t++) {
        const double v = w.at(o, i, t / w.w, t % w.w);
        if (int8)
          put_bytes(area, w_at + o * lane + (t * groups + i / 4) * 4 + i % 4, {uint8_t(int8_t(v))});
        else
          put_floats(area, w_at + 4 * (o * lane + (t * pairs + i / 2) * 2 + i % 2), {float(v)});
      }
    if (int8) {
      const int16_t v = int16_t(b[o]);
      Bytes le(2);
      std::memcpy(le.data(), &v, 2);
      put_bytes(area, b_at + 2 * o, le);
    } else {
      put_floats(area, b_at + 4 * o, {float(b[o])});
    }
  }
  return lane;
}

// Local memory as the core sees it: lane l's byte 0 at kLocalMemory | l << 19.
constexpr uint64_t kLocalMemory = 0x08000000;

// `pattern`: what local memory holds before the message (what an earlier
// message would have left there).
inline std::optional<host::Answer> send_case(Card &card, const NetCase &c, uint8_t pattern = 0x5c) {
  // What an earlier case left in local memory must not pass for a slice.
  const Bytes fill(kLocalBuf + 0x10000, pattern);
  for (uint32_t l = 0; l < 64; l++) card.write(kLocalMemory | l << 19, fill.data(), fill.size());
  RunMessage m;
  card.write(kIn, c.input.data(), c.input.size());
  m.inputs.push_back(IoInput{kIn, c.int8 ? kIn + 0x800000 : 0, c.int8 ? kInt8 : kFp32, c.shape, 0});
  std::vector<uint32_t> ids = {1};
  for (size_t i = 0; i < c.more_inputs.size(); i++) {
    const uint64_t at = kIn + 0x100000 * (i + 1);
    card.write(at, c.more_inputs[i].second.data(), c.more_inputs[i].second.size());
    m.inputs.push_back(IoInput{at, c.int8 ? at + 0x800000 : 0, c.int8 ? kInt8 : kFp32, c.more_inputs[i].first, 0});
    ids.push_back(uint32_t(i + 2));
  }
  m.has_4n_addr = c.int8;
  if (!c.coeff.empty()) card.write(kCoeff, c.coeff.data(), c.coeff.size());
  const Words desc = description(ids, {kOutId}, {c.group});
  card.write(kDesc, desc.raw().data(), desc.raw().size());
  use_one_output_run(m, desc);
  const Bytes canary(c.want.size() + 16, 0xee);
  card.write(kOut, canary.data(), canary.size());
  if (!c.side_want.empty()) {
    const Bytes side(c.side_want.size() + 16, 0xee);
    card.write(kNeuron + kSide, side.data(), side.size());
  }
  return card.send(111, run_payload(m));
}

inline void expect_bytes(const Bytes &got, const Bytes &want, bool is_float, double tol, const char *what,
                  const std::vector<bool> &unset = {}) {
  size_t bad = 0;
  for (size_t i = 0; i < want.size(); i += is_float ? 4 : 1) {
    if (i < unset.size() && unset[i]) continue;
    bool ok;
    if (is_float) {
      float g, w;
      std::memcpy(&g, &got[i], 4);
      std::memcpy(&w, &want[i], 4);
      ok = std::fabs(g - w) <= tol * std::max(1.0f, std::fabs(w));
      if (!ok && bad++ < 5) ADD_FAILURE() << what << " element " << i / 4 << ": " << g << ", want " << w;
    } else {
      ok = got[i] == want[i];
      if (!ok && bad++ < 5) ADD_FAILURE() << what << " byte " << i << ": " << int(got[i]) << ", want " << int(want[i]);
    }
  }
  EXPECT_EQ(bad, 0u) << what;
  EXPECT_EQ(Bytes(got.begin() + want.size(), got.end()), Bytes(16, 0xee)) << what << ": written past its end";
}

inline void expect_output(Card &card, const NetCase &c) {
  const bool is_float = !c.int8_out.value_or(c.int8);
  expect_bytes(card.read(kOut, c.want.size() + 16), c.want, is_float, c.tol, "output", c.unset);
  if (!c.side_want.empty())
    expect_bytes(card.read(kNeuron + kSide, c.side_want.size() + 16), c.side_want, is_float, c.tol, "side output");
  std::vector<uint32_t> shape_rec = {uint32_t(c.out_shape.size())};
  shape_rec.insert(shape_rec.end(), c.out_shape.begin(), c.out_shape.end());
  EXPECT_EQ(values_of<uint32_t>(card.read(kShapes, 4 * shape_rec.size())), shape_rec);
}

// On the eager card, each deferred seed and the ARM image.
inline void run_cases(const std::vector<NetCase> &cases) {
  for_eager_and_api_cards([&](host::Card &card) {
    for (const NetCase &c : cases) {
      SCOPED_TRACE(c.what);
      auto a = send_case(card, c);
      ASSERT_TRUE(a.has_value()) << "no answer";
      const ::testing::AssertionResult ok = AnswerOk(card, a);
      EXPECT_TRUE(ok);
      if (ok) expect_output(card, c);
    }
  });
}

// Cases answered 1009 by `function` before anything is stored; the card
// serves on.
inline void expect_refused(const std::vector<std::pair<NetCase, const char *>> &cases) {
  for_each_api_card([&](host::Card &card) {
    for (const auto &[c, function] : cases) {
      SCOPED_TRACE(c.what);
      const size_t seen = card.console().size();
      auto a = send_case(card, c);
      ASSERT_TRUE(a.has_value()) << "no answer";
      EXPECT_TRUE(AnswerOk(card, a, 1009u));
      const std::string said = card.console().substr(seen);
      EXPECT_NE(said.find(std::string(": ") + function + ": "), std::string::npos) << said;
      EXPECT_EQ(card.read(kOut, 16), Bytes(16, 0xee)) << "the output was written";
    }
  });
}

}  // namespace zv::test::rows_rig
