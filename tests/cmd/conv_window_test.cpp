// The window record's extents: effective kernel and output rows and columns
// under strides, dilation, uneven pads and zero insertion, the empty output,
// the 32-bit form for checked geometry, a deconvolution packed as the
// convolution it is, and the run helper every layer cuts its axes with.
#include <gtest/gtest.h>

#include <algorithm>

#include "cmd/conv_window.h"

namespace {

TEST(ConvWindowExtent, Table) {
  struct Case {
    const char *what;
    conv_window_t w;
    int ih, iw;
    i64 khe, kwe, oh, ow;
  };
  // Fields: kh kw dh dw pad_t pad_b pad_l pad_r stride_h stride_w ins_h ins_w.
  const Case cases[] = {
      {"1x1, no pad: output is the input", {1, 1, 1, 1, 0, 0, 0, 0, 1, 1, 0, 0}, 5, 7, 1, 1, 5, 7},
      {"3x3 same padding", {3, 3, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0}, 6, 4, 3, 3, 6, 4},
      {"stride 2 rounds down", {3, 3, 1, 1, 0, 0, 0, 0, 2, 2, 0, 0}, 8, 7, 3, 3, 3, 3},
      {"dilation widens the kernel", {3, 2, 2, 3, 0, 0, 0, 0, 1, 1, 0, 0}, 9, 9, 5, 4, 5, 6},
      {"pads in their order: top, bottom, left, right", {3, 3, 1, 1, 2, 0, 0, 1, 1, 1, 0, 0}, 4, 4, 3, 3, 4, 3},
      {"rows and columns differ", {5, 1, 1, 1, 0, 0, 0, 0, 3, 1, 0, 0}, 11, 2, 5, 1, 3, 2},
      {"insertions spread the input", {3, 3, 1, 1, 0, 0, 0, 0, 1, 1, 1, 2}, 4, 3, 3, 3, 5, 5},
      {"kernel exactly the padded input", {4, 4, 1, 1, 1, 0, 0, 1, 1, 1, 0, 0}, 3, 3, 4, 4, 1, 1},
      // A span of -1 or -2 would truncate to 0 and give one row: it is empty.
      {"kernel one beyond the input: empty", {4, 3, 1, 1, 0, 0, 0, 0, 2, 2, 0, 0}, 3, 1, 4, 3, 0, 0},
      {"dilated kernel beyond the input: empty", {2, 2, 5, 1, 0, 0, 0, 0, 1, 1, 0, 0}, 4, 2, 6, 2, 0, 1},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    const conv_extent_t e = conv_window_extent(&k.w, k.ih, k.iw);
    EXPECT_EQ(e.kh, k.khe);
    EXPECT_EQ(e.kw, k.kwe);
    EXPECT_EQ(e.oh, k.oh);
    EXPECT_EQ(e.ow, k.ow);
    // The 32-bit form agrees wherever the window covers the padded input.
    if (k.oh > 0 && k.ow > 0) {
      const conv_extent32_t e32 = conv_window_extent32(&k.w, k.ih, k.iw);
      EXPECT_EQ(e32.kh, k.khe);
      EXPECT_EQ(e32.kw, k.kwe);
      EXPECT_EQ(e32.oh, k.oh);
      EXPECT_EQ(e32.ow, k.ow);
    }
  }
}

TEST(ConvWindowExtent, LargeValuesDoNotWrap) {
  const conv_window_t w = conv_window_of(70000, 1, 70000, 1, 0, 0, 0, 0, 1, 1);
  const conv_extent_t e = conv_window_extent(&w, 1 << 30, 1);
  EXPECT_EQ(e.kh, 69999ll * 70000 + 1);
  EXPECT_EQ(e.oh, 0);
  EXPECT_EQ(e.ow, 1);
}

TEST(ConvWindowExtent, DeconvolutionAsConvolution) {
  struct Case {
    const char *what;
    int ih, k, d, pad, opad, stride;
  };
  const Case cases[] = {
      {"stride 2, kernel 4, pad 1", 5, 4, 1, 1, 0, 2},
      {"stride 3 with output padding", 4, 3, 1, 0, 2, 3},
      {"dilated, pad beyond the kernel", 6, 2, 2, 3, 0, 1},
      {"stride 1 is a full convolution", 3, 3, 1, 0, 0, 1},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    const conv_window_t w = conv_window_of_deconv(k.k, 1, k.d, 1, k.pad, 0, k.opad, 0, k.stride, 1);
    const conv_extent_t e = conv_window_extent(&w, k.ih, 7);
    const i64 keff = (i64)(k.k - 1) * k.d + 1;
    EXPECT_EQ(e.oh, (i64)(k.ih - 1) * k.stride + keff - 2 * k.pad + k.opad);
    EXPECT_EQ(e.ow, 7);
    EXPECT_EQ(w.stride_h, 1);
    EXPECT_EQ(w.ins_h, k.stride - 1);
  }
}

// A run of outputs reads what the whole axis reads: every tap of every
// output falls on the same input in the run's own row (pad_lo zeros, its
// inputs ins + 1 apart, pad_hi zeros) or on a zero in both; the run's row is
// as long as its windows reach; a run no window of which reaches an input
// (wholly in a pad or between two inputs) reads none, its windows in a lead
// pad as long as they reach. At strides 1 to 4, 0 to 3 zeros inserted,
// pads 0 to 15, runs from every output.
TEST(ConvRun, RunsReadWhatTheWholeAxisReads) {
  int padding_runs = 0;
  for (int s = 1; s <= 4; s++)
    for (int ins = 0; ins <= 3; ins++)
      for (const int dk : {1, 3, 7})
        for (const int lo : {0, 2, 15})
          for (const int extent : {1, 2, 5}) {
            const int step = ins + 1, axis = (extent - 1) * step + 1, hi = 15;
            const int outputs = (axis + lo + hi - dk) / s + 1;
            for (int o0 = 0; o0 < outputs; o0++)
              for (int n = 1; o0 + n <= outputs && n <= 3; n++) {
                SCOPED_TRACE(testing::Message() << "stride " << s << ", " << ins << " inserted, kernel " << dk
                                                << ", pad " << lo << ", " << extent << " inputs, outputs " << o0
                                                << " to " << o0 + n - 1);
                const conv_run_t r = conv_run_inserted_of(o0, n, s, dk, lo, extent, ins);
                const int row = r.count > 0 ? r.pad_lo + (r.count - 1) * step + 1 + r.pad_hi : r.pad_lo;
                ASSERT_EQ(row, (n - 1) * s + dk);
                ASSERT_GE(r.pad_lo, 0);
                ASSERT_GE(r.pad_hi, 0);
                ASSERT_TRUE(r.first >= 0 && r.first < extent);
                ASSERT_EQ(r.padding_only, r.count == 0);
                padding_runs += r.padding_only;
                for (int o = o0; o < o0 + n; o++)
                  for (int t = 0; t < dk; t++) {
                    const int whole = o * s - lo + t, local = (o - o0) * s - r.pad_lo + t;
                    const bool real = whole >= 0 && whole < axis && whole % step == 0;
                    const bool read = r.count > 0 && local >= 0 && local % step == 0 && local / step < r.count;
                    ASSERT_EQ(read, real) << "output " << o << ", tap " << t;
                    if (real) {
                      ASSERT_EQ(r.first + local / step, whole / step) << "output " << o << ", tap " << t;
                    }
                  }
              }
          }
  EXPECT_GT(padding_runs, 100);
}

// The run helper's quotients (none for a divisor of 1, 32-bit ones where
// the dividend fits) are those of 64-bit division at every edge, and a run
// whose positions pass 32 bits reads the inputs the plain formula gives.
TEST(ConvRun, QuotientsAreThoseOfSixtyFourBitDivision) {
  const i64 dividends[] = {0, 1, 6, 7, 0x7fffffff, 0xfffffffell, 0xffffffffll, 0x100000000ll, 0x100000007ll,
                           1ll << 40, -1, -7, -(1ll << 40)};
  for (const i64 a : dividends)
    for (const int b : {1, 2, 3, 7, 16, 0x7fffffff, -1, -3}) EXPECT_EQ(conv_run_div(a, b), a / b) << a << " / " << b;

  // Its first window at about 6.4e9 of an axis of 8.6e9 positions (inputs and inserted zeros).
  const int o0 = 0x7ffffff0, outputs = 3, stride = 3, dk = 3, pad = 5, extent = 0x7fffffff, ins = 3;
  const i64 step = ins + 1, s = (i64)o0 * stride - pad, reach = ((i64)o0 + outputs - 1) * stride + dk - pad;
  const i64 axis = (i64)(extent - 1) * step + 1;
  const i64 j0 = (s + ins) / step, jl = (std::min(reach, axis) - 1) / step;
  const conv_run_t r = conv_run_inserted_of(o0, outputs, stride, dk, pad, extent, ins);
  ASSERT_GT(s, 0xffffffffll);
  ASSERT_FALSE(r.padding_only);
  EXPECT_EQ(r.first, j0);
  EXPECT_EQ(r.count, jl - j0 + 1);
  EXPECT_EQ(r.pad_lo, j0 * step - s);
  EXPECT_EQ(r.pad_hi, reach - (jl * step + 1));
}

}  // namespace
