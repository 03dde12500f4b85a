// The 16-bit convolution's pipeline steps by table: which batch groups and
// output rows each names, the input rows it loads and the zero rows filled
// around them for the vertical pads; first, last, batch-cut, dilated and
// empty (all-padding) steps.
#include <gtest/gtest.h>

#include "layers/conv/conv_fix16b.h"

namespace {

struct Call {
  int n, ic, h, w, oc, k, d, stride, pad;
  conv_secs_info_t secs;  // ocsecs, icsecs, nsecs, hsecs, wsecs
};

// Pads of 4 over 5 rows, one output row a step: the outer steps see only
// padding.
const Call kPadded = {4, 3, 5, 5, 5, 3, 1, 1, 4, {1, 1, 1, 11, 1}};
// Stride 2 over 11 rows: 6 output rows in 2 + 2 + 2; 12 items in batch
// sections of two groups and one.
const Call kStrided = {12, 8, 11, 10, 70, 3, 1, 2, 1, {2, 1, 2, 3, 1}};
// Dilation 2 (5 rows a window) over 6 rows padded by 2: 6 output rows in 3 + 3.
const Call kDilated = {4, 4, 6, 6, 4, 3, 2, 1, 2, {1, 1, 1, 2, 1}};

TEST(ConvFix16bStepPlan, Steps) {
  struct Case {
    const char *what;
    const Call *call;
    int n_sec, h_sec;
    int g0, gn, oh0, rows;
    conv_fix8b_rows_t in;  // first, count, zero rows above, zero rows below
    int in_rows, load_rows;
  };
  const Case cases[] = {
      {"first row in the padding: only zero rows, nothing loaded", &kPadded, 0, 0,  //
       0, 1, 0, 1, {0, 0, 3, 0}, 3, 0},
      {"a row under the top pad", &kPadded, 0, 3, 0, 1, 3, 1, {0, 2, 1, 0}, 3, 1},
      {"a row over the bottom pad", &kPadded, 0, 7, 0, 1, 7, 1, {3, 2, 0, 1}, 3, 1},
      {"last row in the padding", &kPadded, 0, 10, 0, 1, 10, 1, {0, 0, 3, 0}, 3, 0},
      {"second batch section, first rows: one group under the top pad", &kStrided, 1, 0,  //
       2, 1, 0, 2, {0, 4, 1, 0}, 5, 1},
      {"inner rows of two groups, stride 2", &kStrided, 0, 1, 0, 2, 2, 2, {3, 5, 0, 0}, 5, 1},
      {"last rows over the bottom pad", &kStrided, 0, 2, 0, 2, 4, 2, {7, 4, 0, 1}, 5, 1},
      {"dilated windows: two zero rows above", &kDilated, 0, 0, 0, 1, 0, 3, {0, 5, 2, 0}, 7, 1},
      {"dilated windows: two zero rows below", &kDilated, 0, 1, 0, 1, 3, 3, {1, 5, 0, 2}, 7, 1},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    const Call &c = *k.call;
    const conv_window_t w = conv_window_of(c.k, c.k, c.d, c.d, c.pad, c.pad, c.pad, c.pad, c.stride, c.stride);
    conv_fix16b_plan_t p;
    conv_fix16b_plan_of(&p, c.n, c.ic, c.h, c.w, 1, c.oc, &w, 1, 1, &c.secs);
    const conv_fix16b_step_t s = conv_fix16b_step_of(&p, k.n_sec, k.h_sec);
    EXPECT_EQ(s.g0, k.g0);
    EXPECT_EQ(s.gn, k.gn);
    EXPECT_EQ(s.oh0, k.oh0);
    EXPECT_EQ(s.rows, k.rows);
    EXPECT_EQ(s.in.first, k.in.first);
    EXPECT_EQ(s.in.count, k.in.count);
    EXPECT_EQ(s.in.pad_t, k.in.pad_t);
    EXPECT_EQ(s.in.pad_b, k.in.pad_b);
    EXPECT_EQ(s.in_rows, k.in_rows);
    EXPECT_EQ(s.load_rows, k.load_rows);
    // The buffer the plan lays out holds every step's rows.
    EXPECT_LE(s.in_rows, p.ihs);
  }
}

}  // namespace
