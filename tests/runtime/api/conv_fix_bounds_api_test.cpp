// The 8-bit and 16-bit convolution handlers' bounds over edge windows: which
// windows run, which the layer refuses (no output row or column) and which
// the handler's output bound refuses (a negative count), along either axis;
// the output and weight bounds end exactly at the last byte the layer writes
// or reads; the Winograd form's output is its tiles' 3x3 window.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api_checks.h"
#include "card.h"
#include "fw_test.h"
#include "layers/conv/conv_fix16b.h"
#include "layers/conv/conv_fix8b.h"
#include "ref/conv_fix_ref.h"
#include "runtime/regs.h"

namespace zv::test {
namespace {

using ref::conv_fix::Conv;

constexpr uint64_t kIn = 0x101000000ull;
constexpr uint64_t kWeight = 0x102000000ull;
constexpr uint64_t kBias = 0x103000000ull;
constexpr uint64_t kOut = 0x104000000ull;

// 4 items, 4 -> 4 channels, a 3x3 window padded by 1 over 6 x 6: the axis
// under test is then set from the case.
Conv base() {
  Conv p;
  p.n = 4, p.ic = 4, p.oc = 4, p.h = p.w = 6, p.kh = p.kw = 3;
  p.pad_t = p.pad_b = p.pad_l = p.pad_r = 1, p.bias_mode = 1;
  return p;
}

// One axis of a window: `in` inputs, kernel k dilated by d, pads, stride,
// zeros inserted between inputs.
struct Axis {
  int in, k, d, pad_lo, pad_hi, stride, ins;
};

Conv along(Axis a, bool rows) {
  Conv p = base();
  if (rows)
    p.h = a.in, p.kh = a.k, p.dh = a.d, p.pad_t = a.pad_lo, p.pad_b = a.pad_hi, p.stride_h = a.stride, p.ins_h = a.ins;
  else
    p.w = a.in, p.kw = a.k, p.dw = a.d, p.pad_l = a.pad_lo, p.pad_r = a.pad_hi, p.stride_w = a.stride, p.ins_w = a.ins;
  return p;
}

zv_api_conv_forward_parallel_fix8b_t record83(const Conv &p, uint64_t out, uint64_t weight, int use_3ic = 0) {
  zv_api_conv_forward_parallel_fix8b_t r = {};
  r.input_addr = kIn, r.output_addr = out, r.weight_addr = weight, r.bias_addr = kBias;
  r.input_n = p.n, r.input_c = p.ic, r.input_h = p.h, r.input_w = p.w, r.groups = p.groups, r.output_c = p.oc;
  r.kh = p.kh, r.kw = p.kw, r.dh = p.dh, r.dw = p.dw;
  r.pad_h = p.pad_t, r.pad_h_after = p.pad_b, r.pad_w = p.pad_l, r.pad_w_after = p.pad_r;
  r.stride_h = p.stride_h, r.stride_w = p.stride_w, r.using_bias = p.bias_mode, r.weight_layout = 1;
  r.ins_h = p.ins_h, r.ins_w = p.ins_w, r.rshift = 3, r.use_3ic = use_3ic;
  return r;
}

zv_api_conv_forward_parallel_fix16b_t record983(const Conv &p, uint64_t out, uint64_t weight) {
  zv_api_conv_forward_parallel_fix16b_t r = {};
  r.input_addr = kIn, r.output_addr = out, r.weight_addr = weight, r.bias_addr = kBias;
  r.input_n = p.n, r.input_c = p.ic, r.input_h = p.h, r.input_w = p.w, r.groups = p.groups, r.output_c = p.oc;
  r.kh = p.kh, r.kw = p.kw, r.dh = p.dh, r.dw = p.dw;
  r.pad_h = p.pad_t, r.pad_h_after = p.pad_b, r.pad_w = p.pad_l, r.pad_w_after = p.pad_r;
  r.stride_h = p.stride_h, r.stride_w = p.stride_w, r.using_bias = p.bias_mode;
  // The counts the worker requires: row sections only where there are rows.
  const int oh = p.out_h() > 0 ? p.out_h() : 1, ow = p.out_w() > 0 ? p.out_w() : 1;
  r.hsecs = oh < 2 ? oh : 2, r.nsecs = 1, r.icsecs = 1, r.ocsecs = 1, r.wsecs = (ow + 15) / 16;
  r.weight_layout = 1, r.ins_h = p.ins_h, r.ins_w = p.ins_w, r.rshift = 3, r.input_mode = 3;
  return r;
}

// Output bytes the layer writes: 4N bytes (83) or 2N words (983).
uint64_t out_bytes(const Conv &p, uint32_t id) {
  const uint64_t plane = uint64_t(p.oc) * p.out_h() * p.out_w();
  return id == 83 ? uint64_t((p.n + 3) / 4) * 4 * plane : uint64_t((p.n + 1) / 2) * 4 * plane;
}

std::vector<uint32_t> payload(uint32_t id, const Conv &p, uint64_t out, uint64_t weight = kWeight) {
  return id == 83 ? payload_of(record83(p, out, weight)) : payload_of(record983(p, out, weight));
}

enum class Outcome { Runs, LayerRefuses, BoundRefuses };

// Refused with result 1009, nothing issued, and `function` then `condition`
// on the console since the message.
void expect_refused_by(host::Card &card, uint32_t id, const std::vector<uint32_t> &words, const std::string &function,
                       const std::string &condition) {
  const size_t from = card.console().size();
  const size_t issued = issued_commands(card);
  ASSERT_TRUE(AnswerOk(card, card.send(id, words), 1009u));
  const std::string said = card.console().substr(from);
  const size_t at = said.find(": " + function + ": ");
  ASSERT_NE(at, std::string::npos) << said;
  EXPECT_NE(said.find(": " + condition + "\n", at), std::string::npos) << said;
  EXPECT_EQ(issued_commands(card), issued);
}

TEST(ConvFixApiBounds, EdgeWindowsAlongEitherAxis) {
  struct Case {
    const char *what;
    Axis axis;
    Outcome outcome;
  };
  // The output count is the span past the first window divided by the
  // stride, truncated toward zero, plus one.
  const Case cases[] = {
      {"the window fills the input", {3, 3, 1, 0, 0, 1, 0}, Outcome::Runs},
      {"stride 3 over a single input", {1, 1, 1, 0, 0, 3, 0}, Outcome::Runs},
      {"dilation 2 fits through the pads", {3, 3, 2, 1, 1, 1, 0}, Outcome::Runs},
      {"zero insertion lengthens the input to fit the window", {2, 3, 1, 0, 0, 1, 1}, Outcome::Runs},
      {"kernel past the input by less than the stride (2): one output", {2, 3, 1, 0, 0, 2, 0}, Outcome::Runs},
      {"kernel past the input by less than the stride (3): one output", {2, 4, 1, 0, 0, 3, 0}, Outcome::Runs},
      {"kernel past the input by one stride: no output", {2, 3, 1, 0, 0, 1, 0}, Outcome::LayerRefuses},
      {"dilated kernel past the input by two strides of 1", {3, 3, 2, 0, 0, 1, 0}, Outcome::BoundRefuses},
      {"kernel past the input by three strides of 1", {2, 5, 1, 0, 0, 1, 0}, Outcome::BoundRefuses},
      {"kernel past the input by between two and three strides of 2", {2, 7, 1, 0, 0, 2, 0}, Outcome::BoundRefuses},
      {"zero insertion still one short of the window", {2, 4, 1, 0, 0, 1, 1}, Outcome::LayerRefuses},
  };
  const uint64_t end = GLOBAL_MEM_END_ADDR;
  for_each_api_card([&](host::Card &card) {
    for (const Case &k : cases) {
      for (const uint32_t id : {83u, 983u}) {
        for (const bool rows : {true, false}) {
          // The 16-bit layer inserts no zeros between rows.
          if (id == 983 && rows && k.axis.ins) continue;
          SCOPED_TRACE(std::string(k.what) + (rows ? ", rows" : ", columns") + ", API " + std::to_string(id));
          const Conv p = along(k.axis, rows);
          const std::string layer = id == 83 ? "nodechip_conv_forward_parallel_fix8b_with_data_split"
                                             : "nodechip_conv_forward_parallel_fix16b";
          const std::string api = id == 83 ? "zv_api_conv_forward_parallel_fix8b" : "zv_api_conv_forward_parallel_fix16b";
          switch (k.outcome) {
            case Outcome::Runs: {
              // Output at the very end of device memory: it fits; one word
              // later it does not.
              const uint64_t at = end - out_bytes(p, id);
              ASSERT_TRUE(AnswerOk(card, card.send(id, payload(id, p, at))));
              expect_refused_by(card, id, payload(id, p, at + 4), api,
                                id == 83 ? "api_global_fits(rec.output_addr, api_4n(rec.input_n, rec.output_c, oh, ow))"
                                         : "api_global_fits(rec.output_addr, api_dense(4, ((i64)rec.input_n + 1) / 2, "
                                           "rec.output_c, oh, ow))");
              break;
            }
            case Outcome::LayerRefuses:
              expect_refused_by(card, id, payload(id, p, kOut), layer,
                                id == 83 ? "oh > 0 && ow > 0"
                                         : "p.oh > 0 && p.ow > 0 && nsecs <= p.nq && hsecs <= p.oh");
              break;
            case Outcome::BoundRefuses:
              expect_refused_by(card, id, payload(id, p, kOut), api, "api_global_fits(rec.output_addr, " +
                                std::string(id == 83 ? "api_4n(rec.input_n, rec.output_c, oh, ow))"
                                                     : "api_dense(4, ((i64)rec.input_n + 1) / 2, rec.output_c, oh, ow))"));
              break;
          }
          if (::testing::Test::HasFatalFailure()) return;
        }
      }
    }
  });
}

TEST(ConvFixApiBounds, WeightRecordsEndAtTheirLastByte) {
  struct Case {
    const char *what;
    uint32_t id;
    int use_3ic, bias_mode, ic, kh, kw;
    uint64_t record;  // bytes per output channel
  };
  const Case cases[] = {
      {"8-bit, 5 channels rounded up to 8, 3x3", 83, 0, 1, 5, 3, 3, 8 * 9},
      {"8-bit, bias field behind each record", 83, 0, 2, 5, 3, 3, 8 * 9 + 4},
      {"8-bit three-channel form: 3 x 3 rows folded into 12 channels, 1 x 3 taps", 83, 1, 1, 3, 3, 3, 12 * 3},
      {"8-bit three-channel form, kernel 5 x 2: 15 channels rounded to 16, 2 taps", 83, 1, 2, 3, 5, 2, 16 * 2 + 4},
      {"16-bit, 5 channels rounded up to 8, 3 x 2", 983, 0, 1, 5, 3, 2, 8 * 6},
      {"16-bit, bias field behind each record", 983, 0, 2, 5, 3, 3, 8 * 9 + 4},
  };
  const uint64_t end = GLOBAL_MEM_END_ADDR;
  for_each_api_card([&](host::Card &card) {
    for (const Case &k : cases) {
      SCOPED_TRACE(k.what);
      Conv p = base();
      p.ic = k.ic, p.kh = k.kh, p.kw = k.kw, p.bias_mode = k.bias_mode, p.h = p.w = 8;
      if (k.use_3ic) p.pad_t = p.pad_b = 0;
      const uint64_t at = end - uint64_t(p.oc) * k.record;
      const auto words = [&](uint64_t weight) {
        return k.id == 83 ? payload_of(record83(p, kOut, weight, k.use_3ic)) : payload_of(record983(p, kOut, weight));
      };
      ASSERT_TRUE(AnswerOk(card, card.send(k.id, words(at))));
      expect_refused_by(card, k.id, words(at + 1),
                        k.id == 83 ? "zv_api_conv_forward_parallel_fix8b" : "zv_api_conv_forward_parallel_fix16b",
                        k.id == 83 ? "api_global_fits(rec.weight_addr, api_dense(1, rec.output_c, record))"
                                   : "api_global_fits(rec.weight_addr, api_dense(1, rec.output_c, record))");
      if (::testing::Test::HasFatalFailure()) return;
    }
  });
}

TEST(ConvFixApiBounds, WinogradOutputIsTheTilesWindow) {
  // API 83's Winograd form computes a 3x3 window of stride 1 from its 4 x 4
  // tiles: 5 x 7 inputs padded by 1 give 5 x 7 outputs.
  Conv p = base();
  p.ic = p.oc = 8, p.h = 5, p.w = 7, p.kh = p.kw = 4;
  const auto words = [&](const Conv &c, uint64_t out) {
    zv_api_conv_forward_parallel_fix8b_t r = record83(c, out, kWeight);
    r.use_winograd = 1, r.hsecs = r.nsecs = r.icsecs = r.ocsecs = 1;
    return payload_of(r);
  };
  const uint64_t at = GLOBAL_MEM_END_ADDR - uint64_t(p.oc) * 5 * 7 * 4;
  const std::string bound = "api_global_fits(rec.output_addr, api_4n(rec.input_n, rec.output_c, oh, ow))";
  for_each_api_card([&](host::Card &card) {
    ASSERT_TRUE(AnswerOk(card, card.send(83, words(p, at))));
    expect_refused_by(card, 83, words(p, at + 4), "zv_api_conv_forward_parallel_fix8b", bound);
    // One input row and no pad: a negative row count, refused by the bound.
    Conv one = p;
    one.h = 1, one.pad_t = one.pad_b = 0;
    expect_refused_by(card, 83, words(one, kOut), "zv_api_conv_forward_parallel_fix8b", bound);
  });
}

}  // namespace
}  // namespace zv::test
