// Channel counts at the tensor engine's 12-bit channel field and past it
// (4,095 / 4,096 / 5,000 channels, one batch item and two), float and 8-bit,
// through the host driver: each API either cuts its commands into pieces that
// fit and answers 0 with the reference's values, or, where the layer itself
// sets the limit, refuses before any command with a console line naming the
// layer and the limit. No command field is ever passed (write_cmd's check
// would answer 1009), and every shape inside the field keeps its values.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "api_checks.h"
#include "card.h"
#include "fw_test.h"
#include "layers/eltwise/binary_fix8b.h"
#include "layers/eltwise/bnscale_fix8b.h"
#include "layers/eltwise/eltwise_math.h"
#include "layers/eltwise/convert.h"
#include "layers/eltwise/fix8b_arith.h"
#include "layers/eltwise/lrn.h"
#include "layers/eltwise/md_ops.h"
#include "layers/eltwise/misc_math.h"
#include "cmd/bd_pool.h"
#include "layers/conv/conv.h"
#include "layers/data/concat.h"
#include "layers/data/stride_slice.h"
#include "layers/conv/conv_fix16b.h"
#include "layers/conv/conv_fix8b.h"
#include "layers/conv/deconv.h"
#include "layers/conv/deconv_fix8b.h"
#include "layers/conv/fc.h"
#include "layers/detect/psroipooling.h"
#include "layers/pool/adaptive_pooling.h"
#include "layers/pool/pooling.h"
#include "layers/pool/pooling_fix8b.h"
#include "layers/pool/pooling_train.h"
#include "layers/pool/upsample.h"
#include "ref/conv_fix_ref.h"
#include "ref/conv_layer_ref.h"
#include "ref/conv_ref.h"
#include "ref/fix8b_affine_ref.h"
#include "ref/norm_ref.h"
#include "ref/pool_ref.h"
#include "ref/psroi_fix8b_ref.h"
#include "ref/select_ref.h"
#include "ref/sparse_ref.h"
#include "runtime/regs.h"

namespace zv::test {
namespace {

using host::Card;
namespace fr = ref::fix8b;

constexpr uint64_t kIn = 0x110000000ull, kIn2 = 0x110400000ull, kOut = 0x111000000ull, kOut2 = 0x111400000ull, kVec = 0x112000000ull,
                   kVec2 = 0x112100000ull;

struct Shape {
  int n, c, h, w;
  size_t count() const { return size_t(n) * size_t(c) * size_t(h) * size_t(w); }
  std::string text() const {
    return std::to_string(n) + "x" + std::to_string(c) + "x" + std::to_string(h) + "x" + std::to_string(w);
  }
};

// At the field's limit, one past it and well past it; one item and two (a
// piece never spans items).
const Shape kShapes[] = {{1, 4095, 1, 1}, {2, 4095, 1, 2}, {1, 4096, 1, 1}, {2, 4096, 1, 1}, {1, 5000, 1, 3},
                         {2, 5000, 1, 1}};

// Distinct values in [lo, hi) on a grid of 1/64, so that sums and products
// are exact in float.
std::vector<float> grid(size_t count, float lo, float hi, unsigned salt) {
  std::vector<float> v(count);
  const int steps = int((hi - lo) * 64);
  for (size_t i = 0; i < count; i++) v[i] = lo + float(int((i * 613u + salt * 97u) % unsigned(steps))) / 64.0f;
  return v;
}

// A float API over N x C x H x W: its record for a shape, and the reference
// of its output from the input, the second input and the per-channel vector.
struct FloatRow {
  const char *what;
  uint32_t id;
  std::function<std::vector<uint32_t>(const Shape &)> record;
  std::function<std::vector<double>(const Shape &, const std::vector<float> &x, const std::vector<float> &y,
                                    const std::vector<float> &vec)>  // vec: B[5000] then C[5000]
      ref;
  double tol;
};

std::vector<double> each(const Shape &s, const std::function<double(size_t i, size_t c)> &f) {
  std::vector<double> out(s.count());
  const size_t plane = size_t(s.h) * size_t(s.w);
  for (size_t i = 0; i < out.size(); i++) out[i] = f(i, (i / plane) % size_t(s.c));
  return out;
}

// R = x > y ? y : x (C = y, D = x), Y = max(x, y) beside it; by the engine's
// compare-select command or the composite of tensor arithmetic.
std::vector<uint32_t> md_cmp(const Shape &s, int native) {
  zv_api_nodechip_md_cmp_t r = {};
  r.A = kIn, r.B = kIn2, r.C = kIn2, r.D = kIn, r.Y = kOut2, r.R = kOut, r.input_n = s.n, r.input_c = s.c,
  r.input_h = s.h, r.input_w = s.w, r.native = native;
  return payload_of(r);
}
std::vector<double> select_ref(const Shape &s, const std::vector<float> &x, const std::vector<float> &y,
                               const std::vector<float> &) {
  return each(s, [&](size_t i, size_t) { return double(x[i] > y[i] ? y[i] : x[i]); });
}

const std::vector<FloatRow> &float_rows() {
  static const std::vector<FloatRow> rows = {
      {"3 md_scalar x * y (cut before)", 3,
       [](const Shape &s) {
         return payload_of(zv_api_nodechip_md_scalar_t{kIn, kIn2, kOut, s.n, s.c, s.h, s.w, 2, 0, 0, 0, 0, 0, {}});
       },
       [](const Shape &s, const std::vector<float> &x, const std::vector<float> &y, const std::vector<float> &) {
         return each(s, [&](size_t i, size_t) { return double(x[i] * y[i]); });
       },
       0},
      {"3 md_scalar x + constant (cut before)", 3,
       [](const Shape &s) {
         return payload_of(
             zv_api_nodechip_md_scalar_t{kIn, 0, kOut, s.n, s.c, s.h, s.w, 0, 0, 0, 1, 0, 0x3fc00000u, {}});
       },
       [](const Shape &s, const std::vector<float> &x, const std::vector<float> &, const std::vector<float> &) {
         return each(s, [&](size_t i, size_t) { return double(x[i] + 1.5f); });
       },
       0},
      {"6 md_cmp composite select (cut before)", 6, [](const Shape &s) { return md_cmp(s, 0); }, select_ref, 0},
      {"6 md_cmp command select (a control: cut already)", 6, [](const Shape &s) { return md_cmp(s, 1); },
       select_ref, 0},
      {"56 LRN (cut before)", 56,
       [](const Shape &s) {
         return payload_of(zv_api_lrn_forward_parallel_t{kIn, kOut, s.n, s.c, s.h, s.w, 0.02f, 5, 0.75f, 1.0f});
       },
       [](const Shape &s, const std::vector<float> &x, const std::vector<float> &, const std::vector<float> &) {
         ref::conv::T4 t(s.n, s.c, s.h, s.w);
         for (size_t i = 0; i < s.count(); i++) t.v[i] = x[i];
         return ref::norm::lrn(t, 0.02, 5, 0.75, 1.0).v;
       },
       4e-6},
      {"5 md_linear x * C[c] + B[c] (a control: cut already)", 5,
       [](const Shape &s) {
         return payload_of(zv_api_md_linear_t{kIn, kVec, kVec2, kOut, s.n, s.c, s.h, s.w, 0, 0, 0, 0, 0, 0});
       },
       [](const Shape &s, const std::vector<float> &x, const std::vector<float> &, const std::vector<float> &vec) {
         return each(s, [&](size_t i, size_t c) { return double(x[i] * vec[c + 5000] + vec[c]); });
       },
       1e-6},
  };
  return rows;
}

class FloatExtentFields : public ::testing::TestWithParam<size_t> {};

// Each shape of `shapes` through the row's API, against its reference.
template <size_t K>
void run_float_row(const FloatRow &row, const Shape (&shapes)[K], size_t most) {
  SCOPED_TRACE(row.what);
  const std::vector<float> x = grid(most, -4.0f, 4.0f, 1), y = grid(most, -2.0f, 2.0f, 2),
                           vec = grid(2 * 5000, -1.0f, 1.0f, 3);
  for_eager_and_api_cards([&](Card &card) {
    card.write(kIn, x.data(), most * 4);
    card.write(kIn2, y.data(), most * 4);
    card.write(kVec, vec.data(), 5000 * 4);
    card.write(kVec2, vec.data() + 5000, 5000 * 4);
    for (const Shape &s : shapes) {
      SCOPED_TRACE(s.text());
      ASSERT_TRUE(AnswerOk(card, card.send(row.id, row.record(s))));
      const std::vector<float> got = get<float>(card, kOut, s.count());
      const std::vector<double> want = row.ref(s, x, y, vec);
      for (size_t i = 0; i < got.size(); i++)
        ASSERT_NEAR(got[i], want[i], row.tol * std::fmax(1.0, std::fabs(want[i]))) << i;
    }
  });
}

TEST_P(FloatExtentFields, ChannelsCutToTheField) { run_float_row(float_rows()[GetParam()], kShapes, 2 * 5000 * 3); }

// Rows and columns at the engines' 16-bit fields and past them, and rows
// longer than a slice of local memory (from 21,856 columns the six slots of
// compare-select pass it): each row is cut into columns or flat lengths that
// fit; rows at the limit keep their values.
const Shape kWideShapes[] = {{1, 2, 1, 21824}, {1, 2, 1, 21856}, {1, 2, 65535, 1}, {1, 2, 65536, 1},
                             {1, 2, 1, 65535}, {1, 2, 1, 65536}, {2, 1, 3, 65536}, {1, 3, 1, 65521}};

TEST_P(FloatExtentFields, RowsAndColumnsCutToTheField) {
  run_float_row(float_rows()[GetParam()], kWideShapes, 2 * 3 * 65536);
}

// The batch reduction of compare-select (API 6, reduction=1) over item planes
// at the six slots' limit (21,824 elements of one lane row), one past it
// (21,856) and well past it: the plane is cut into pieces that fit, each
// reduced across the batch at the same positions. Maximum and minimum, the
// engine's command and the composite, with the first index and value only.
TEST(ExtentFields, BatchReductionPlanesCutToTheField) {
  const Shape shapes[] = {{2, 1, 1, 21824}, {3, 2, 1, 21856}, {2, 1, 1, 65536}, {3, 70, 1, 937}, {3, 64, 1, 1024}};
  struct Mode {
    int minimum, native, skip;
  };
  const Mode modes[] = {{0, 1, 0}, {1, 0, 0}, {1, 1, 0}, {0, 0, 1}};
  std::vector<float> x(3 * 70 * 937);
  for_eager_and_api_cards([&](Card &card) {
    for (const Shape &s : shapes) {
      SCOPED_TRACE(s.text());
      const size_t item = s.count() / size_t(s.n);
      // Ties across items at many positions: the first occurrence must win.
      for (size_t i = 0; i < s.count(); i++) x[i] = float(int((i % item * 37 + i / item * 11) % 9) - 4);
      card.write(kIn, x.data(), s.count() * 4);
      for (const Mode &m : modes) {
        SCOPED_TRACE(std::to_string(m.minimum) + " " + std::to_string(m.native) + " " + std::to_string(m.skip));
        const std::vector<float> stale(item, -99.0f);
        card.write(kOut, stale.data(), item * 4);
        zv_api_nodechip_md_cmp_t r = {};
        r.A = kIn, r.Y = kOut2, r.R = kOut, r.input_n = s.n, r.input_c = s.c, r.input_h = s.h, r.input_w = s.w,
        r.mode = m.skip, r.reduction = 1, r.minimum = m.minimum, r.native = m.native;
        ASSERT_TRUE(AnswerOk(card, card.send(6, payload_of(r))));
        const ref::select::BatchBest want = ref::select::batch_best(x, size_t(s.n), item, m.minimum);
        const std::vector<float> y = get<float>(card, kOut2, item), idx = get<float>(card, kOut, item);
        for (size_t e = 0; e < item; e++) {
          ASSERT_EQ(y[e], want.value[e]) << e;
          ASSERT_EQ(idx[e], m.skip == 1 ? -99.0f : want.index[e]) << e;
        }
      }
    }
  });
}

INSTANTIATE_TEST_SUITE_P(ExtentFields, FloatExtentFields, ::testing::Range(size_t{0}, float_rows().size()));

// Float to 8-bit (API 9, cut before) and the 8-bit bias add (API 164, a
// control), in the 4N layout: integer-valued floats convert exactly; the bias
// add against its plain reference.
TEST(ExtentFields, EightBitChannelsCutToTheField) {
  const size_t most = 2 * 5000 * 3;
  std::vector<float> ints(most);
  for (size_t i = 0; i < most; i++) ints[i] = float(int((i * 131 + i / 97) % 256) - 128);
  std::vector<uint8_t> bytes(4 * most);
  for (size_t i = 0; i < bytes.size(); i++) bytes[i] = uint8_t((i * 131 + i / 97) & 0xff);
  std::vector<int16_t> bias(2 * 5000);
  for (size_t k = 0; k < 5000; k++) bias[2 * k] = bias[2 * k + 1] = int16_t(int(k * 911 % 4001) - 2000);
  for_eager_and_api_cards([&](Card &card) {
    card.write(kIn, ints.data(), most * 4);
    card.write(kIn2, bytes.data(), bytes.size());
    card.write(kVec, bias.data(), bias.size() * 2);
    for (const Shape &s : kShapes) {
      const size_t chw = size_t(s.c) * s.h * s.w, plane = size_t(s.h) * s.w;
      {
        SCOPED_TRACE("9 float to 8-bit (cut before) " + s.text());
        ASSERT_TRUE(AnswerOk(card, card.send(9, payload_of(zv_api_nodechip_float2int8_t{kIn, kOut, s.n, s.c, s.h,
                                                                                         s.w, 1}))));
        const std::vector<uint8_t> out = card.read(kOut, 4 * chw);
        for (size_t i = 0; i < size_t(s.n); i++)
          for (size_t e = 0; e < chw; e++)
            ASSERT_EQ(int(int8_t(out[fr::at_4n(i, e, chw)])), int(ints[i * chw + e])) << i << " " << e;
      }
      {
        SCOPED_TRACE("164 8-bit bias (a control: cut already) " + s.text());
        ASSERT_TRUE(AnswerOk(card, card.send(164, payload_of(zv_api_bias_fix8b_forward_t{
                                                      kIn2, s.n, s.c, s.h, s.w, kVec, kOut, 1, 1, 93, 4, 1, 100}))));
        const std::vector<uint8_t> out = card.read(kOut, 4 * chw);
        for (size_t i = 0; i < size_t(s.n); i++)
          for (size_t e = 0; e < chw; e++) {
            const size_t at = fr::at_4n(i, e, chw);
            ASSERT_EQ(int(out[at]), int(fr::biasadd(bytes[at], bias[2 * (e / plane)], 93, 4, true, true, 100)))
                << i << " " << e;
          }
      }
    }
  });
}

// Position-sensitive ROI pooling (API 155) over 4,095 to 5,000 output
// channels, one ROI and two, float (cut already) and 8-bit (cut before):
// against the plain references.
void psroi_rows(int sign) {
  const int H = 2, W = 3;
  const std::vector<float> rois = {0, 0, 0, 2, 1, 0, 1, 0, 2, 1};
  for (int od : {4095, 4096, 5000})
    for (int n : {1, 2})
      {
        const bool fix8 = sign == 1;
        SCOPED_TRACE(std::string(fix8 ? "8-bit" : "float") + " od=" + std::to_string(od) + " rois=" + std::to_string(n));
        std::vector<float> map(size_t(od) * H * W);
        std::vector<int> bytes(map.size());
        std::vector<uint8_t> words;
        for (size_t i = 0; i < map.size(); i++) {
          map[i] = float(int((i * 23) % 61) - 30);
          bytes[i] = int((i * 31) % 255) - 127;
          words.insert(words.end(), {uint8_t(bytes[i]), uint8_t(i), uint8_t(i * 3), uint8_t(i * 9)});
        }
        const std::vector<float> these(rois.begin(), rois.begin() + 5 * n);
        const size_t block = size_t(od);
        const size_t out_bytes = fix8 ? 4 * block : 4 * block * size_t(n);
        for_eager_and_api_cards([&](Card &card) {
          if (fix8) card.write(kIn, words.data(), words.size());
          else put(card, kIn, map);
          put(card, kVec, these);
          ASSERT_TRUE(AnswerOk(card, card.send(155, payload_of(zv_api_psroipooling_forward_t{
                                                       kIn, kOut, kVec, kVec2, 1, od, H, W, od, 1, n, 1.0f,
                                                       uint32_t(sign), uint32_t(sign)}))));
          const std::vector<uint8_t> got = card.read(kOut, out_bytes);
          if (fix8) {
            const std::vector<int> want = ref::psroi_pool_fix8b(bytes, H, W, these, od, 1, 1.0f, true, true,
                                                                dev_table_i, dev_table_e);
            for (size_t r = 0; r < size_t(n); r++)
              for (size_t e = 0; e < block; e++)
                ASSERT_EQ(got[4 * e + r % 4], uint8_t(want[r * block + e])) << r << "," << e;
            return;
          }
          const std::vector<float> want = ref::psroi_pool(map, H, W, these, od, 1, 1.0f);
          const std::vector<float> f = as_floats(got);
          for (size_t i = 0; i < want.size(); i++) ASSERT_NEAR(f[i], want[i], 1e-5f * (1 + std::fabs(want[i]))) << i;
        });
        if (::testing::Test::HasFatalFailure()) return;
      }
}

TEST(ExtentFields, PsRoiPoolingFloatChannels) { psroi_rows(2); }
TEST(ExtentFields, PsRoiPoolingEightBitChannels) { psroi_rows(1); }

// The float fully connected layer (API 900) with sections of one column:
// 4,095 columns and more count past the product's 12-bit section fields
// unless the plan cuts the columns (before, 4,096 did not). Plain and
// transposed weights, with bias, one row and two.
TEST(ExtentFields, FullyConnectedColumnSectionsCutToTheField) {
  const int K = 3;
  std::vector<float> X(2 * K), W(size_t(K) * 5000), bias(5000);
  for (size_t i = 0; i < X.size(); i++) X[i] = float(int(i % 7) - 3) / 4.0f;
  for (size_t i = 0; i < W.size(); i++) W[i] = float(int((i * 37) % 19) - 9) / 8.0f;
  for (size_t i = 0; i < bias.size(); i++) bias[i] = float(int((i * 11) % 13) - 6) / 16.0f;
  for_eager_and_api_cards([&](Card &card) {
    card.write(kIn, X.data(), X.size() * 4);
    card.write(kIn2, W.data(), W.size() * 4);
    card.write(kVec, bias.data(), bias.size() * 4);
    for (int N : {4095, 4096, 5000})
      for (int M : {1, 2})
        for (int transpose : {0, 1}) {
          SCOPED_TRACE("N=" + std::to_string(N) + " M=" + std::to_string(M) + " transpose=" +
                       std::to_string(transpose));
          const std::vector<float> w(W.begin(), W.begin() + K * N), b(bias.begin(), bias.begin() + N),
              x(X.begin(), X.begin() + M * K);
          const std::vector<double> want = ref::conv::fully_connected(x, w, b, M, K, N, transpose != 0);
          ASSERT_TRUE(AnswerOk(card, card.send(900, payload_of(zv_api_fc_forward_parallel_t{
                                                       kIn, kIn2, kVec, kOut, 0, M, K, N, transpose, 1, 0, 0, 0, 0,
                                                       0.0f, 1}))));
          const std::vector<float> got = get<float>(card, kOut, want.size());
          for (size_t i = 0; i < got.size(); i++) ASSERT_NEAR(got[i], want[i], 1e-6) << i;
        }
  });
}

// The 8-bit deconvolution (API 130) over 4,095 to 5,000 output channels in
// one group (before, more than 4,095 passed the command's field): against the
// plain reference, one item and two, with bias.
TEST(ExtentFields, EightBitDeconvolutionOutputChannelsCutToTheField) {
  for (int oc : {4095, 4096, 5000})
    for (int n : {1, 2}) {
      SCOPED_TRACE("oc=" + std::to_string(oc) + " n=" + std::to_string(n));
      ref::conv_fix::Conv p;
      p.n = n, p.ic = 2, p.h = 1, p.w = 2, p.oc = oc, p.bias_mode = 1, p.rshift = 2, p.in_sign = true,
      p.w_sign = true, p.b_sign = true;
      std::vector<uint8_t> in(size_t(p.groups4()) * p.ic * p.h * p.w * 4), wt(size_t(p.ic) * oc);
      std::vector<uint16_t> bias(static_cast<size_t>(oc));
      for (size_t i = 0; i < in.size(); i++) in[i] = uint8_t((i * 37 + 11) % 251);
      for (size_t i = 0; i < wt.size(); i++) wt[i] = uint8_t(int((i * 13) % 31) - 15);
      for (size_t i = 0; i < bias.size(); i++) bias[i] = uint16_t(int((i * 7) % 101) - 50);
      const std::vector<uint8_t> want = ref::conv_fix::deconv8(p, 0, 0, in, wt, bias);
      zv_api_deconv_fix8b_forward_parallel_t r = {};
      r.input_addr = kIn, r.output_addr = kOut, r.weight_addr = kIn2, r.bias_addr = kVec;
      r.input_n = n, r.input_c = p.ic, r.input_h = p.h, r.input_w = p.w, r.output_c = oc, r.groups = 1;
      r.kh = r.kw = r.dh = r.dw = r.stride_h = r.stride_w = 1;
      r.using_bias = 1, r.rshift = p.rshift, r.opd0_sign = r.opd1_sign = r.opd2_sign = 1;
      for_eager_and_api_cards([&](Card &card) {
        card.write(kIn, in.data(), in.size());
        card.write(kIn2, wt.data(), wt.size());
        card.write(kVec, bias.data(), bias.size() * 2);
        ASSERT_TRUE(AnswerOk(card, card.send(130, payload_of(r))));
        const std::vector<uint8_t> got = card.read(kOut, want.size());
        for (size_t i = 0; i < got.size(); i++) {
          if (int(i % 4) >= n) continue;  // the bytes of items past n are not results
          ASSERT_EQ(int(got[i]), int(want[i])) << i;
        }
      });
      if (::testing::Test::HasFatalFailure()) return;
    }
}

// Float convolution (API 49) and deconvolution (API 50), 1 x 1 kernels with
// bias, with the section counts of a host plan that does not cut channels
// (before: 4,096 input or output channels in one command): the layer cuts
// them. Values on a grid of 1/64 keep every sum exact.
void float_conv_rows(int id) {
  struct Case {
    int n, ic, oc;
  };
  const Case cases[] = {{1, 4095, 2}, {2, 4096, 2}, {1, 5000, 3}, {1, 8191, 2}, {2, 2, 4096}, {1, 3, 5000}};
  const int H = 1, W = 2;
  {
    for (const Case &k : cases) {
      SCOPED_TRACE("api " + std::to_string(id) + " n=" + std::to_string(k.n) + " ic=" + std::to_string(k.ic) +
                   " oc=" + std::to_string(k.oc));
      ref::conv::T4 in(k.n, k.ic, H, W), wt(k.oc, k.ic, 1, 1);
      const std::vector<float> xs = grid(in.v.size(), -1.0f, 1.0f, 5), ws = grid(wt.v.size(), -0.25f, 0.25f, 6);
      for (size_t i = 0; i < xs.size(); i++) in.v[i] = xs[i];
      for (size_t i = 0; i < ws.size(); i++) wt.v[i] = ws[i];
      const std::vector<float> bs = grid(size_t(k.oc), -1.0f, 1.0f, 7);
      const std::vector<double> bias(bs.begin(), bs.end());
      const ref::conv::T4 want = ref::conv::convolution(in, wt, bias, 1, ref::conv::Window{});
      std::vector<uint32_t> payload;
      if (id == 49) {
        zv_api_conv_forward_parallel_t r = {};
        r.input_addr = kIn, r.output_addr = kOut, r.weight_addr = kIn2, r.bias_addr = kVec, r.input_n = k.n,
        r.input_c = k.ic, r.input_h = H, r.input_w = W, r.groups = 1, r.output_c = k.oc, r.kh = r.kw = 1,
        r.dh = r.dw = 1, r.stride_h = r.stride_w = 1, r.using_bias = 1, r.hsecs = r.nsecs = r.icsecs = r.ocsecs = 1;
        payload = payload_of(r);
      } else {
        zv_api_deconv_forward_parallel_t r = {};
        r.input_addr = kIn, r.weight_addr = kIn2, r.bias_addr = kVec, r.output_addr = kOut, r.input_n = k.n,
        r.input_c = k.ic, r.input_h = H, r.input_w = W, r.groups = 1, r.output_c = k.oc, r.output_h = H,
        r.output_w = W, r.kh = r.kw = 1, r.dh = r.dw = 1, r.stride_h = r.stride_w = 1, r.using_bias = 1,
        r.icsecs = r.ocsecs = r.nsecs = r.hsecs = 1, r.weight_layout = 1;
        payload = payload_of(r);
      }
      // The global weights: per output channel, the input channels rounded
      // up to an even count (layout 0 of API 49, layout 1 of API 50 alike).
      const int ic_even = (k.ic + 1) & ~1;
      std::vector<float> packed(size_t(k.oc) * ic_even, 77.0f);
      for (int o = 0; o < k.oc; o++)
        for (int i = 0; i < k.ic; i++) packed[size_t(o) * ic_even + i] = ws[size_t(o) * k.ic + i];
      for_eager_and_api_cards([&](Card &card) {
        card.write(kIn, xs.data(), xs.size() * 4);
        card.write(kIn2, packed.data(), packed.size() * 4);
        card.write(kVec, bs.data(), bs.size() * 4);
        ASSERT_TRUE(AnswerOk(card, card.send(uint32_t(id), payload)));
        const std::vector<float> got = get<float>(card, kOut, want.v.size());
        for (size_t i = 0; i < got.size(); i++) ASSERT_NEAR(got[i], want.v[i], 1e-6 * std::fmax(1.0, std::fabs(want.v[i]))) << i;
      });
      if (::testing::Test::HasFatalFailure()) return;
    }
  }
}

TEST(ExtentFields, FloatConvolutionChannelsCutToTheField) { float_conv_rows(49); }
TEST(ExtentFields, FloatDeconvolutionChannelsCutToTheField) { float_conv_rows(50); }

// Layers whose own definition limits the channel count refuse 4,096 and
// 5,000 channels before any command, naming the layer and the limit.
TEST(ExtentFields, LayerLimitsRefusedBeforeAnyCommand) {
  std::vector<RefusedCase> cases;
  for (int c : {4096, 5000}) {
    zv_api_pooling_forward_parallel_t pool{};
    pool.input_addr = kIn, pool.output_addr = kOut, pool.input_n = 1, pool.input_c = c, pool.input_h = 2,
    pool.input_w = 2, pool.output_h = 1, pool.output_w = 1, pool.kh = 2, pool.kw = 2, pool.stride_h = 2,
    pool.stride_w = 2, pool.nc_slice = 1, pool.oh_slice = 1;
    cases.push_back({"52 pooling", 52, payload_of(pool),
                     "nodechip_pooling_forward_parallel: "});
    zv_api_pooling_fix8b_forward_parallel_t pool8{};
    pool8.input_addr = kIn, pool8.output_addr = kOut, pool8.input_n = 1, pool8.input_c = c, pool8.input_h = 2,
    pool8.input_w = 2, pool8.kh = 2, pool8.kw = 2, pool8.stride_h = 2, pool8.stride_w = 2, pool8.nc_slice = 1,
    pool8.oh_slice = 1;
    cases.push_back({"88 8-bit pooling", 88, payload_of(pool8), "nodechip_pooling_fix8b_forward_parallel: "});
    zv_api_pooling_train_forward_parallel_t train{};
    train.input_addr = kIn, train.output_addr = kOut, train.index_addr = kIn2, train.input_n = 1,
    train.input_c = c, train.input_h = 2, train.input_w = 2, train.kh = 2, train.kw = 2, train.stride_h = 2,
    train.stride_w = 2, train.nc_slice = 1, train.oh_slice = 1;
    cases.push_back({"95 training pooling", 95, payload_of(train), "nodechip_pooling_train_forward_parallel: "});
    zv_api_eltwise_binary_fix8b_forward_t bin{};
    bin.A_addr = kIn, bin.B_addr = kIn2, bin.R_addr = kOut, bin.shape[0] = 1, bin.shape[1] = c, bin.shape[2] = 1,
    bin.shape[3] = 1, bin.tensor_dim = 4, bin.scale_A = 1, bin.scale_B = 1;
    cases.push_back({"169 8-bit binary", 169, payload_of(bin), "nodechip_eltwise_binary_fix8b_dim4_forward_parallel: "});
    zv_api_const_binary_fix8b_forward_t cbin{};
    cbin.A_addr = kIn, cbin.R_addr = kOut, cbin.quantized_val_b = 1, cbin.shape[0] = 1, cbin.shape[1] = c,
    cbin.shape[2] = 1, cbin.shape[3] = 1, cbin.tensor_dim = 4, cbin.scale_A = 1;
    cases.push_back({"170 8-bit constant binary", 170, payload_of(cbin),
                     "nodechip_const_binary_fix8b_dim4_forward_parallel: "});
    // 8-bit convolutions sum a group's input channels and shift them in one
    // command (refused before: write_cmd).
    zv_api_conv_forward_parallel_fix8b_t conv{};
    conv.input_addr = kIn, conv.output_addr = kOut, conv.weight_addr = kIn2, conv.bias_addr = kVec,
    conv.input_n = 1, conv.input_c = c, conv.input_h = 1, conv.input_w = 1, conv.groups = 1, conv.output_c = 2,
    conv.kh = conv.kw = conv.dh = conv.dw = conv.stride_h = conv.stride_w = 1;
    cases.push_back({"83 8-bit convolution", 83, payload_of(conv), "nodechip_conv_forward_parallel_fix8b: "});
    zv_api_deconv_fix8b_forward_parallel_t deconv{};
    deconv.input_addr = kIn, deconv.weight_addr = kIn2, deconv.bias_addr = kVec, deconv.output_addr = kOut,
    deconv.input_n = 1, deconv.input_c = c, deconv.input_h = 1, deconv.input_w = 1, deconv.output_c = 2,
    deconv.groups = 1, deconv.kh = deconv.kw = deconv.dh = deconv.dw = deconv.stride_h = deconv.stride_w = 1;
    cases.push_back({"130 8-bit deconvolution", 130, payload_of(deconv), "nodechip_deconv_fix8b_forward_parallel: "});
    zv_api_conv_forward_parallel_fix16b_t conv16{};
    conv16.input_addr = kIn, conv16.output_addr = kOut, conv16.weight_addr = kIn2, conv16.bias_addr = kVec,
    conv16.input_n = 1, conv16.input_c = c, conv16.input_h = 1, conv16.input_w = 1, conv16.groups = 1,
    conv16.output_c = 2, conv16.kh = conv16.kw = conv16.dh = conv16.dw = conv16.stride_h = conv16.stride_w = 1,
    conv16.hsecs = conv16.nsecs = conv16.icsecs = conv16.ocsecs = conv16.wsecs = 1;
    cases.push_back({"983 16-bit convolution", 983, payload_of(conv16), "nodechip_conv_forward_parallel_fix16b: "});
  }
  for_eager_and_api_cards([&](Card &card) {
    for (const RefusedCase &k : cases) {
      SCOPED_TRACE(k.what);
      const size_t seen = card.console().size();
      expect_refused(card, k.id, k.payload, k.console);
      const std::string text = card.console().substr(seen);
      EXPECT_TRUE(text.find("input_c < 4096") != std::string::npos ||
                  text.find("tensor_c < 4096") != std::string::npos ||
                  text.find("input_c / groups < 4096") != std::string::npos)
          << "the limit is named: " << text;
    }
  });
}

// The variable-length 8-bit slice along c (API 143), split (API 146) and
// strided slice (API 165) over 4,095 to 5,000 channels, two 1N items of 1 x 3:
// each part against the plain window of the input.
TEST(ExtentFields, EightBitSliceAndSplitChannels) {
  constexpr uint64_t kArrays = 0x113000000ull, kBuf = 0x113400000ull, kBuf2 = 0x113800000ull;
  const auto core = [](uint64_t device) { return uint32_t(DDR_ARM_BASE + (device - GLOBAL_MEM_START_ADDR)); };
  for (const int64_t C : {4095, 4096, 5000}) {
    const ref::Dims64 shape = {2, C, 1, 3};
    std::vector<uint8_t> in(size_t(2 * C * 3));
    for (size_t i = 0; i < in.size(); i++) in[i] = uint8_t((i * 131 + i / 251) & 0xff);
    const auto window = [&](const ref::Dims64 &sh, const ref::Dims64 &begin, const ref::Dims64 &count) {
      const auto idx = ref::window_indices(sh, begin, count, ref::Dims64(sh.size(), 1));
      std::vector<uint8_t> v(idx.size());
      for (size_t i = 0; i < idx.size(); i++) v[i] = in[size_t(idx[i])];
      return v;
    };
    const std::vector<uint8_t> head = window(shape, {0, 0, 0, 0}, {2, 1, 1, 3}),
                               tail = window(shape, {0, 1, 0, 0}, {2, C - 1, 1, 3});
    for_eager_and_api_cards([&](Card &card) {
      card.write(kIn, in.data(), in.size());
      {
        SCOPED_TRACE("143 8-bit slice along c, c=" + std::to_string(C));
        std::vector<uint32_t> rec;
        for (uint64_t a : {kIn}) rec.push_back(uint32_t(a)), rec.push_back(uint32_t(a >> 32));
        rec.push_back(2);
        for (uint64_t a : {kOut, kOut2}) rec.push_back(uint32_t(a)), rec.push_back(uint32_t(a >> 32));
        for (int64_t v : {int64_t(2), C, int64_t(1), int64_t(3), int64_t(1), int64_t(1), C - 1}) rec.push_back(uint32_t(v));
        ASSERT_TRUE(AnswerOk(card, card.send(143, rec)));
        ASSERT_EQ(card.read(kOut, head.size()), head);
        ASSERT_EQ(card.read(kOut2, tail.size()), tail);
      }
      {
        SCOPED_TRACE("146 8-bit split along c, c=" + std::to_string(C));
        const int32_t arrays[3] = {2, int32_t(C), 3};
        card.write(kArrays, arrays, sizeof arrays);
        zv_api_split_tf_fix8b_t rec = {};
        rec.input = kIn, rec.buffer = kBuf, rec.buffer2 = kBuf2, rec.shape = core(kArrays);
        rec.shape_size = 3, rec.in_store_mode = FW_STORE_MODE_1N, rec.out_store_mode = FW_STORE_MODE_1N, rec.axis = 1;
        rec.split_sizes[0] = 1, rec.split_sizes[1] = int32_t(C - 1), rec.split_num = 2;
        rec.outputs[0] = kOut, rec.outputs[1] = kOut2;
        ASSERT_TRUE(AnswerOk(card, card.send(146, payload_of(rec))));
        ASSERT_EQ(card.read(kOut, head.size()), head);
        ASSERT_EQ(card.read(kOut2, tail.size()), tail);
      }
      {
        SCOPED_TRACE("165 8-bit strided slice, c=" + std::to_string(C));
        const int32_t arrays[16] = {2, int32_t(C), 1, 3, 0, 1, 0, 0, 2, int32_t(C), 1, 3, 1, 1, 1, 1};
        card.write(kArrays, arrays, sizeof arrays);
        zv_api_stride_slice_fix8b_t rec = {};
        rec.input = kIn, rec.buffer = kBuf, rec.buffer2 = kBuf2, rec.output = kOut;
        rec.shape = core(kArrays), rec.begin = core(kArrays + 16), rec.end = core(kArrays + 32);
        rec.stride = core(kArrays + 48);
        rec.shape_size = 4, rec.in_store_mode = FW_STORE_MODE_1N, rec.out_store_mode = FW_STORE_MODE_1N;
        ASSERT_TRUE(AnswerOk(card, card.send(165, payload_of(rec))));
        ASSERT_EQ(card.read(kOut, tail.size()), tail);
      }
    });
    if (::testing::Test::HasFatalFailure()) return;
  }
}


// Float pooling (API 52) over rows of 65,535 columns and more: a row that
// (with its windows) passes the input buffer or the 16-bit width field is cut
// into pieces of output columns, each pooled on its own; max and average,
// kernels 1 and 2 (stride = kernel), with and without padding.
TEST(ExtentFields, FloatPoolingRowsCutIntoColumns) {
  struct Case {
    int h, w, k, pad, avg, mode;
  };
  std::vector<Case> cases;
  for (int w : {65535, 65536, 70000})
    for (int k : {1, 2})
      for (int avg : {0, 1}) cases.push_back({1, w, k, 0, avg, 1});
  cases.push_back({2, 65536, 2, 1, 1, 0});
  cases.push_back({2, 65536, 2, 1, 0, 1});
  cases.push_back({3, 70000, 2, 1, 1, 1});
  const int C = 2;
  const size_t most = size_t(C) * 3 * 70000;
  const std::vector<float> x = grid(most, -4.0f, 4.0f, 1);
  for_eager_and_api_cards([&](Card &card) {
    card.write(kIn, x.data(), most * 4);
    for (const Case &t : cases) {
      SCOPED_TRACE(testing::Message() << t.h << "x" << t.w << " k" << t.k << " pad" << t.pad << " avg" << t.avg
                                      << " mode" << t.mode);
      ref::pool::Pool2d p;
      p.kh = p.kw = p.stride_h = p.stride_w = t.k;
      p.pad_t = p.pad_l = p.pad_b = p.pad_r = t.pad;
      p.avg = t.avg, p.avg_mode = t.mode;
      const int oh = (t.h + 2 * t.pad - t.k) / t.k + 1, ow = (t.w + 2 * t.pad - t.k) / t.k + 1;
      zv_api_pooling_forward_parallel_t a{};
      a.input_addr = kIn, a.output_addr = kOut, a.input_n = 1, a.input_c = C, a.input_h = t.h, a.input_w = t.w;
      a.output_h = oh, a.output_w = ow, a.kh = a.kw = a.stride_h = a.stride_w = t.k;
      a.pad_h_t = a.pad_w_l = a.pad_h_b = a.pad_w_r = t.pad;
      a.is_avg_pooling = t.avg, a.avg_pooling_mode = t.mode, a.nc_slice = 2;
      a.oh_slice = std::max(std::min(t.h, 256) / t.k * t.k, t.k), a.lmem_scale = 0.5f;
      ASSERT_TRUE(AnswerOk(card, card.send(52, payload_of(a))));
      ref::conv::T4 in(1, C, t.h, t.w);
      std::copy(x.begin(), x.begin() + in.v.size(), in.v.begin());
      const ref::conv::T4 want = ref::pool::pool2d(in, p, oh, ow);
      const std::vector<float> got = get<float>(card, kOut, want.v.size());
      for (size_t i = 0; i < got.size(); i++) ASSERT_NEAR(got[i], want.v[i], 1e-5 * std::fmax(1.0, std::fabs(want.v[i]))) << i;
    }
  });
}

// The pooling commands' columns and rows at their limits and one past: float
// (API 52: rows and columns with their pads below 2,048; strides of 16 and
// more through the any-stride worker), 8-bit (API 88: columns below 4,096),
// the upsample on the average pooling (API 73: the rows and columns it sees
// below 2,048), adaptive pooling (APIs 166 and 167: a bin past the command
// read as rows and columns of as many elements) and the training max pooling (API 95, its commands' 16-bit
// fields); max and
// average, pads and strides, one slice and several. A row past the command
// is cut into pieces of output columns, slices past its rows into fewer
// rows; the values are the reference's either way, and every shape inside
// the fields keeps its one piece (one load and one store where the plan
// makes one slice; a row one past takes two).
TEST(ExtentFields, PoolingRowsAndColumnsAtTheCommandLimits) {
  enum Kind { F32, FIX8B, TRAIN, UP, ADAPT, ADAPT8 };
  struct Case {
    const char *what;
    Kind kind;
    int n, c, h, w, k, s, pad;
    bool avg;
    int mode;               // float: average rule; 8-bit: the border rule; train: split mode
    int nc_slice, oh_slice;  // 0: the whole tensor in one slice
    int gdma;                // GDMA commands of the message (0: not counted): 2 for one piece of one slice
  };
  const Case cases[] = {
      {"float max 1x2047 (at the columns)", F32, 1, 2, 1, 2047, 1, 1, 0, false, 1, 0, 0, 2},
      {"float max 1x2048 (one past)", F32, 1, 2, 1, 2048, 1, 1, 0, false, 1, 0, 0, 4},
      {"float avg 3x2045 k3 pad 1 (2,047 with pads)", F32, 1, 2, 3, 2045, 3, 1, 1, true, 1, 0, 0, 2},
      {"float avg 3x2046 k3 pad 1 (2,048 with pads)", F32, 1, 2, 3, 2046, 3, 1, 1, true, 1, 0, 0, 4},
      {"float avg mode 0 3x4100 k3 s2 pad 1, a plane a slice", F32, 1, 3, 3, 4100, 3, 2, 1, true, 0, 1, 0, 0},
      {"float max 2 items 5x9000 k2 s2, two rows a slice", F32, 2, 1, 5, 9000, 2, 2, 0, false, 1, 0, 2, 0},
      {"float avg 2047x1 (at the rows)", F32, 1, 2, 2047, 1, 1, 1, 0, true, 1, 0, 0, 2},
      {"float max 2048x1 (one past)", F32, 1, 2, 2048, 1, 1, 1, 0, false, 1, 0, 0, 4},
      {"float avg 4100x2 k3 s2 pad 1 rows", F32, 1, 2, 4100, 2, 3, 2, 1, true, 1, 0, 0, 0},
      {"float max 2x4096 k16 s16 (any stride)", F32, 1, 2, 2, 4096, 16, 16, 0, false, 1, 0, 0, 0},
      {"float avg 32x2048 k16 s16 (any stride)", F32, 1, 2, 32, 2048, 16, 16, 0, true, 1, 0, 0, 0},
      {"8-bit max 1x4095 (at the columns)", FIX8B, 4, 2, 1, 4095, 1, 1, 0, false, 0, 0, 0, 2},
      {"8-bit max 1x4096 (one past)", FIX8B, 4, 2, 1, 4096, 1, 1, 0, false, 0, 0, 0, 4},
      {"8-bit avg 3x4096 k3 pad 1 with the border rule", FIX8B, 4, 1, 3, 4096, 3, 1, 1, true, 1, 0, 0, 0},
      {"8-bit avg 3x9000 k3 s2 pad 1, a plane a slice", FIX8B, 4, 2, 3, 9000, 3, 2, 1, true, 0, 1, 0, 0},
      {"8-bit max 5 items 4x8193 k2 s2, two rows a slice", FIX8B, 5, 1, 4, 8193, 2, 2, 0, false, 0, 0, 2, 0},
      {"8-bit avg 4100x1 (tall)", FIX8B, 4, 1, 4100, 1, 1, 1, 0, true, 0, 0, 0, 0},
      {"upsample 1x1023 by 2 (2,047 with pads)", UP, 1, 2, 1, 1023, 2, 1, 0, false, 0, 0, 0, 2},
      {"upsample 1x1024 by 2 (one past)", UP, 1, 2, 1, 1024, 2, 1, 0, false, 0, 0, 0, 4},
      {"upsample 700x2 by 3, all rows a slice", UP, 1, 2, 700, 2, 3, 1, 0, false, 0, 0, 0, 4},
      {"upsample 2x3000 by 5, a plane a slice", UP, 1, 2, 2, 3000, 5, 1, 0, false, 0, 1, 0, 0},
      {"adaptive avg 1x2047 to 1x1 (at the columns)", ADAPT, 1, 2, 1, 2047, 1, 1, 0, true, 0, 0, 0, 2},
      {"adaptive avg 1x4100 to 1x1 (past: 4 x 1,025)", ADAPT, 1, 2, 1, 4100, 1, 1, 0, true, 0, 0, 0, 2},
      {"adaptive max 2048x1 to 1x1 (rows past)", ADAPT, 1, 2, 2048, 1, 1, 1, 0, false, 0, 0, 0, 2},
      {"adaptive max 2 items 1x5000 to 1x2", ADAPT, 2, 2, 1, 5000, 2, 1, 0, false, 0, 0, 0, 0},
      {"8-bit adaptive max 1x4095 to 1x1 (at the columns)", ADAPT8, 4, 2, 1, 4095, 1, 1, 0, false, 0, 0, 0, 2},
      {"8-bit adaptive avg 1x4096 to 1x1 (one past)", ADAPT8, 4, 2, 1, 4096, 1, 1, 0, true, 0, 0, 0, 2},
      {"8-bit adaptive max 5 items 1x9000 to 1x2", ADAPT8, 5, 2, 1, 9000, 2, 1, 0, false, 0, 0, 0, 0},
      // Bins of a count no shape within the fields holds (a prime, or twice
      // one): rows of the widest columns, the last one filled past the bin
      // with what leaves the pooling unchanged; still one load and one store.
      {"adaptive avg 1x2053 to 1x1 (prime past the columns)", ADAPT, 1, 2, 1, 2053, 1, 1, 0, true, 0, 0, 0, 2},
      {"adaptive max 1x4099 to 1x1 (prime)", ADAPT, 1, 2, 1, 4099, 1, 1, 0, false, 0, 0, 0, 2},
      {"adaptive max 4099x1 to 1x1 (prime rows)", ADAPT, 1, 2, 4099, 1, 1, 1, 0, false, 0, 0, 0, 2},
      {"adaptive avg 2x2053 to 1x1 (twice a prime)", ADAPT, 1, 2, 2, 2053, 1, 1, 0, true, 0, 0, 0, 2},
      {"adaptive avg 2 items 1x8198 to 1x2 (two prime bins)", ADAPT, 2, 3, 1, 8198, 2, 1, 0, true, 0, 0, 0, 4},
      {"adaptive max 2 items 1x8198 to 1x2 (two prime bins)", ADAPT, 2, 3, 1, 8198, 2, 1, 0, false, 0, 0, 0, 4},
      {"adaptive avg 3 items 641 channels 1x2053, chunks of 2 and 1", ADAPT, 3, 641, 1, 2053, 1, 1, 0, true, 0, 0, 0,
       4},
      // 8-bit: the rows' 16-bit field takes any bin a lane holds as one column.
      {"8-bit adaptive max 1x4099 to 1x1 (prime: 4,099 x 1)", ADAPT8, 4, 2, 1, 4099, 1, 1, 0, false, 0, 0, 0, 2},
      {"8-bit adaptive max 5 items 1x8198 to 1x2 (two prime bins)", ADAPT8, 5, 2, 1, 8198, 2, 1, 0, false, 0, 0, 0,
       8},
      {"train 3x2048 k3 s2 pad 1, all at once", TRAIN, 1, 2, 3, 2048, 3, 2, 1, false, 1, 0, 0, 0},
      {"train 2x5000 k2 s2, a plane a slice", TRAIN, 1, 2, 2, 5000, 2, 2, 0, false, 2, 1, 0, 0},
      {"train 4100x1 k3 s1 pad 1, 2,100 rows a slice", TRAIN, 1, 2, 4100, 1, 3, 1, 1, false, 3, 2, 2100, 0},
  };
  // Each case's message, input and wanted outputs, computed once for every card.
  struct Run {
    const char *what;
    uint32_t id;
    int gdma;
    std::vector<uint32_t> payload;
    std::vector<uint8_t> in;
    std::vector<uint8_t> want8;                             // 8-bit: the output's bytes
    std::vector<std::pair<uint64_t, std::vector<double>>> want;  // float: outputs
  };
  std::vector<Run> runs;
  for (const Case &t : cases) {
    Run run{t.what, 0, t.gdma, {}, {}, {}, {}};
    const int oh_f = (t.h + 2 * t.pad - t.k) / t.s + 1, ow_f = (t.w + 2 * t.pad - t.k) / t.s + 1;
    if (t.kind == ADAPT8) {
      const int groups = (t.n + 3) / 4;
      run.in.resize(size_t(groups) * t.c * t.h * t.w * 4);
      for (size_t i = 0; i < run.in.size(); i++) run.in[i] = uint8_t(i * 37 + (i >> 9) * 11 + 5);
      ref::pool::PoolFix8b p;
      p.avg = t.avg, p.in_sign = !t.avg;
      run.want8 = ref::pool::adaptive_fix8b(run.in, groups, t.c, t.h, t.w, 1, t.k, p);
      zv_api_adaptive_pooling_fix8b_forward_t r{};
      r.input_addr = kIn, r.output_addr = kOut, r.input_n = t.n, r.input_c = t.c, r.input_h = t.h, r.input_w = t.w;
      r.output_h = 1, r.output_w = t.k, r.pool_mode = t.avg, r.opd0_sign = p.in_sign;
      run.id = 167, run.payload = payload_of(r);
      runs.push_back(run);
      continue;
    }
    if (t.kind == FIX8B) {
      const int groups = (t.n + 3) / 4;
      run.in.resize(size_t(groups) * t.c * t.h * t.w * 4);
      for (size_t i = 0; i < run.in.size(); i++) run.in[i] = uint8_t(i * 37 + (i >> 9) * 11 + 5);
      const int oh = ref::pool::pool_extent(t.h, t.k, t.pad, t.pad, t.s, true);
      const int ow = ref::pool::pool_extent(t.w, t.k, t.pad, t.pad, t.s, true);
      ref::pool::PoolFix8b p;
      p.kh = p.kw = t.k, p.stride_h = p.stride_w = t.s, p.pad_t = p.pad_b = p.pad_l = p.pad_r = t.pad;
      p.avg = t.avg, p.border = t.avg && t.mode, p.in_sign = p.out_sign = !t.avg, p.rshift = t.avg ? 1 : 0;
      run.want8 = ref::pool::pool_fix8b(run.in, groups, t.c, t.h, t.w, p, oh, ow);
      zv_api_pooling_fix8b_forward_parallel_t r = {};
      r.input_addr = kIn, r.output_addr = kOut, r.input_n = t.n, r.input_c = t.c, r.input_h = t.h, r.input_w = t.w;
      r.kh = r.kw = t.k, r.stride_h = r.stride_w = t.s, r.pad_h_t = r.pad_h_b = r.pad_w_l = r.pad_w_r = t.pad;
      r.pool_mode = t.avg, r.avg_pooling_mode = t.mode, r.rshift = p.rshift;
      r.opd0_sign = r.output_sign = p.in_sign;
      r.nc_slice = t.nc_slice ? t.nc_slice : groups * t.c, r.oh_slice = t.oh_slice ? t.oh_slice : oh * t.s;
      r.lmem_scale = 0.5f;
      run.id = 88, run.payload = payload_of(r);
      runs.push_back(run);
      continue;
    }
    ref::conv::T4 in(t.n, t.c, t.h, t.w);
    // An adaptive max over negative values: a bin's fill that could win shows
    // (the averages before it leave zeros past their bins).
    const std::vector<float> x = t.kind == ADAPT && !t.avg ? grid(in.v.size(), -8.0f, -0.5f, 3)
                                                           : grid(in.v.size(), -4.0f, 4.0f, 3);
    std::copy(x.begin(), x.end(), in.v.begin());
    run.in.resize(x.size() * 4);
    memcpy(run.in.data(), x.data(), run.in.size());
    if (t.kind == ADAPT) {
      run.id = 166, run.payload = payload_of(zv_api_adaptive_pooling_forward_t{kIn, kOut, t.n, t.c, t.h, t.w, 1, t.k, t.avg});
      run.want = {{kOut, ref::pool::adaptive(in, 1, t.k, t.avg).v}};
      runs.push_back(run);
      continue;
    }
    if (t.kind == UP) {
      const zv_api_upsample_forward_parallel_t r = {kIn, kOut, t.n, t.c, t.h, t.w, t.k,
                                                    t.nc_slice ? t.nc_slice : t.n * t.c, t.h, 0.5f};
      run.id = 73, run.payload = payload_of(r);
      run.want = {{kOut, ref::pool::upsample(in, t.k).v}};
      runs.push_back(run);
      continue;
    }
    if (t.kind == TRAIN) {
      pool_train_shape_t g;
      const conv_window_t w = conv_window_of(t.k, t.k, 1, 1, t.pad, t.pad, t.pad, t.pad, t.s, t.s);
      pool_train_shape_of(&g, t.h, t.w, &w, 1);
      const auto want = ref::pool::train_pool(in, t.k, t.k, t.pad, t.pad, t.s, t.s, g.oh, g.ow);
      const zv_api_pooling_train_forward_parallel_t r = {
          kIn, kOut, kOut2, t.n, t.c, t.h, t.w, t.k, t.k, t.pad, t.pad, t.pad, t.pad, t.s, t.s, 1,
          t.nc_slice, t.oh_slice, 0.25f, t.mode};
      run.id = 95, run.payload = payload_of(r);
      run.want = {{kOut, want.max.v}, {kOut2, want.pos.v}};
      runs.push_back(run);
      continue;
    }
    ref::pool::Pool2d p;
    p.kh = p.kw = t.k, p.stride_h = p.stride_w = t.s, p.pad_t = p.pad_l = p.pad_b = p.pad_r = t.pad;
    p.avg = t.avg, p.avg_mode = t.mode;
    zv_api_pooling_forward_parallel_t a{};
    a.input_addr = kIn, a.output_addr = kOut, a.input_n = t.n, a.input_c = t.c, a.input_h = t.h, a.input_w = t.w;
    a.output_h = oh_f, a.output_w = ow_f, a.kh = a.kw = t.k, a.stride_h = a.stride_w = t.s;
    a.pad_h_t = a.pad_w_l = a.pad_h_b = a.pad_w_r = t.pad;
    a.is_avg_pooling = t.avg, a.avg_pooling_mode = t.mode;
    a.nc_slice = t.nc_slice ? t.nc_slice : t.n * t.c, a.oh_slice = t.oh_slice ? t.oh_slice : oh_f * t.s;
    a.lmem_scale = 0.5f;
    run.id = 52, run.payload = payload_of(a);
    run.want = {{kOut, ref::pool::pool2d(in, p, oh_f, ow_f).v}};
    runs.push_back(run);
  }
  for_eager_and_api_cards([&](Card &card) {
    for (const Run &r : runs) {
      SCOPED_TRACE(r.what);
      card.write(kIn, r.in.data(), r.in.size());
      const size_t gdma = card.chip().engines.gdma.commands().size();
      ASSERT_TRUE(AnswerOk(card, card.send(r.id, r.payload)));
      if (r.gdma) EXPECT_EQ(card.chip().engines.gdma.commands().size() - gdma, size_t(r.gdma));
      if (!r.want8.empty()) ASSERT_EQ(card.read(kOut, r.want8.size()), r.want8);
      for (const auto &[addr, want] : r.want) {
        const std::vector<float> got = get<float>(card, addr, want.size());
        for (size_t i = 0; i < got.size(); i++)
          ASSERT_NEAR(got[i], want[i], 1e-5 * std::fmax(1.0, std::fabs(want[i]))) << i;
      }
    }
  });
}

// A pooling refused for a later piece of its row, or for a window no piece
// can take, is refused before its first command: nothing is written.
TEST(ExtentFields, PoolingPiecesRefusedBeforeAnyCommand) {
  zv_api_pooling_forward_parallel_t a{};
  a.input_addr = kIn, a.output_addr = kOut, a.input_n = 1, a.input_c = 2, a.input_h = 1, a.input_w = 4100;
  a.output_h = 1, a.output_w = 4100, a.kh = 1, a.kw = 17, a.stride_h = a.stride_w = 1, a.pad_w_r = 16;
  a.nc_slice = 2, a.oh_slice = 1, a.lmem_scale = 0.5f;
  zv_api_pooling_forward_parallel_t wide = a;
  wide.input_w = 3000, wide.output_w = 901, wide.kw = 2100, wide.pad_w_r = 0;
  zv_api_pooling_fix8b_forward_parallel_t b = {};
  b.input_addr = kIn, b.output_addr = kOut, b.input_n = 4, b.input_c = 2, b.input_h = 1, b.input_w = 5000;
  b.kh = 1, b.kw = 17, b.stride_h = b.stride_w = 1, b.pad_w_r = 16, b.nc_slice = 2, b.oh_slice = 1;
  b.lmem_scale = 0.5f;
  zv_api_adaptive_pooling_fix8b_forward_t avg8{};
  avg8.input_addr = kIn, avg8.output_addr = kOut, avg8.input_n = 4, avg8.input_c = 2, avg8.input_h = 1;
  avg8.input_w = 4099, avg8.output_h = 1, avg8.output_w = 1, avg8.pool_mode = 1;
  zv_api_adaptive_pooling_fix8b_forward_t mixed8 = avg8;
  mixed8.input_w = 1023, mixed8.output_w = 4;  // bins of 256, 257, 257 and 256 columns
  expect_refused_on_api_cards({
      {"float: the last piece's right pad of 16", 52, payload_of(a),
       "nodechip_pooling_forward_parallel: right pad 16 outside the command's 0 to 15\n"},
      {"float: a window of 2,100 columns", 52, payload_of(wide),
       "a pooling command takes rows and columns with their pads below 2048"},
      {"8-bit adaptive average: a bin of 4,099 columns (the command divides by a power of two)", 167, payload_of(avg8),
       "a bin of 1 x 4099 elements: an 8-bit average takes at most 255 elements or a power of two"},
      {"8-bit adaptive average: the refusal names the layer", 167, payload_of(avg8),
       "nodechip_adaptive_pooling_fix8b_forward: "},
      {"8-bit adaptive average: bins of 256 and 257 columns (the second refused before the first runs)", 167,
       payload_of(mixed8), "a bin of 1 x 257 elements: an 8-bit average takes at most 255 elements or a power of two"},
      {"8-bit: the last piece's right pad of 16", 88, payload_of(b),
       "nodechip_pooling_fix8b_forward_parallel: right pad 16 outside the command's 0 to 15\n"},
  });
}

// The column pieces of a pooling (10 columns, windows of 3 at stride 2, pads
// of 1: 5 output columns): each piece's input columns and pads, and the
// widest equal pieces that all fit.
TEST(ExtentFields, PoolingColumnPieces) {
  const conv_window_t w = conv_window_of(3, 3, 1, 1, 1, 1, 1, 1, 2, 2);
  struct {
    int j0, j1, in0, iw, pl, pr;
  } want[] = {{0, 2, 0, 4, 1, 0}, {2, 4, 3, 5, 0, 0}, {4, 5, 7, 3, 0, 1}, {0, 5, 0, 10, 1, 1}};
  for (const auto &k : want) {
    pool_cols_t c;
    ASSERT_TRUE(pool_cols_of(k.j0, k.j1, 10, 5, &w, &c)) << k.j0;
    EXPECT_EQ(c.in0, k.in0) << k.j0;
    EXPECT_EQ(c.iw, k.iw) << k.j0;
    EXPECT_EQ(c.pl, k.pl) << k.j0;
    EXPECT_EQ(c.pr, k.pr) << k.j0;
  }
  const auto at_most = [](const void *ctx, const pool_cols_t *c) { return int(c->iw <= *(const int *)ctx); };
  for (const auto &[most, q] : std::vector<std::pair<int, int>>{{10, 5}, {6, 3}, {4, 1}, {2, 5}}) {
    SCOPED_TRACE(most);
    EXPECT_EQ(pool_cols_step(10, 5, &w, at_most, &most), q);  // {2, 5}: none fits, the whole row is refused
  }
}

}  // namespace
}  // namespace zv::test
