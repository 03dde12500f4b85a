// The float depthwise layers' step plans by table: the window rows a slice
// reads (zero rows beyond the command's pad field, slices wholly in the
// padding), and per step the slice, its buffers and its flags: first, last,
// cut channels and batches, empty slices and zero borders.
#include <gtest/gtest.h>

#include "layers/conv/depthwise.h"

namespace {

// Each row's expected fields follow from the window arithmetic: the first input row is oh0 ×
// stride_h − pad_top, and the span is (rows − 1) × stride_h + kh_ext. In the first case that is 2
// × 1 − 1 = 1 and (3 − 1) + 3 = 5 rows, all inside the 10-row input, so there is no pad at either
// end.
TEST(DepthwiseRows, WindowAgainstTheInput) {
  struct Case {
    const char *what;
    int oh0, rows, stride_h, kh_ext, pad_top, input_h;
    dw_rows_t want;  // in0, in_rows, top, bottom, zt, zb
  };
  // In the pad-20 row the span of 38 + 3 = 41 rows starts at −20, so 20 rows lie above the 4 input
  // rows and 41 − 20 − 4 = 17 below; zt and zb are what exceeds 15 on each side, 5 and 2. When a
  // slice never reaches the input, in_rows is the span less top and bottom and goes negative: 16 −
  // 40 = −24 at the top and 14 − 40 = −26 at the bottom.
  const Case cases[] = {
      {"inside the input", 2, 3, 1, 3, 1, 10, {1, 5, 0, 0, 0, 0}},
      {"the first rows: the top pad", 0, 4, 1, 3, 1, 10, {0, 5, 1, 0, 0, 0}},
      {"the last rows: the bottom pad", 8, 2, 1, 3, 1, 10, {7, 3, 0, 1, 0, 0}},
      {"stride 2, dilated kernel of extent 5", 1, 3, 2, 5, 2, 11, {0, 9, 0, 0, 0, 0}},
      {"a top pad of 20: 5 zero rows beyond the command's 15", 0, 39, 1, 3, 20, 4, {0, 4, 20, 17, 5, 2}},
      {"wholly in the top padding", 0, 14, 1, 3, 40, 4, {0, -24, 40, 0, 25, 0}},
      {"wholly in the bottom padding", 70, 12, 1, 3, 40, 4, {30, -26, 0, 40, 0, 25}},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    const dw_rows_t r = dw_rows_of(k.oh0, k.rows, k.stride_h, k.kh_ext, k.pad_top, k.input_h);
    EXPECT_EQ(r.in0, k.want.in0);
    EXPECT_EQ(r.in_rows, k.want.in_rows);
    EXPECT_EQ(r.top, k.want.top);
    EXPECT_EQ(r.bottom, k.want.bottom);
    EXPECT_EQ(r.zt, k.want.zt);
    EXPECT_EQ(r.zb, k.want.zb);
  }
}

// ---- The dilated form ----

struct DilatedCall {
  // The call's arguments in the order dilated_plan uses them: items, channels, height, width,
  // kernel size, dilation, the four pads, then the bias flag.
  int n, c, h, w, kh, dh, pt, pb, pl, pr, bias;
};

// Builds a square kernel of extent kh with dilation dh on both axes and stride 1. dwd_plan_of
// fills p in place, and the plan is returned by value, so each case starts from a fresh plan.
dwd_plan_t dilated_plan(const DilatedCall &k) {
  const conv_window_t w = conv_window_of(k.kh, k.kh, k.dh, k.dh, k.pt, k.pb, k.pl, k.pr, 1, 1);
  dwd_plan_t p;
  dwd_plan_of(&p, k.n, k.c, k.h, k.w, &w, k.bias);
  return p;
}

// 8 x 64 x 64 x 64: batches in slices of 7 (the eighth alone).
const DilatedCall kBatches = {8, 64, 64, 64, 3, 1, 1, 1, 1, 1, 0};
// 200 channels of 100 x 100: slices of three lane rows (192 channels, then 8).
const DilatedCall kChannels = {1, 200, 100, 100, 3, 1, 1, 1, 1, 1, 1};
// Pads beyond the command's 15 all round: zero rows and columns.
const DilatedCall kPads = {1, 3, 4, 5, 3, 1, 20, 17, 16, 20, 1};
// Dilation 2 over a small plane: one slice.
const DilatedCall kDilated = {2, 130, 11, 10, 3, 2, 2, 2, 2, 2, 1};

// For kPads the 16 left and 20 right pads exceed 15 by 1 and 5, so W is 5 input columns plus 6
// zero columns, 11, while both pads handed on are 15. The output is 4 + 20 + 17 − 3 + 1 = 39 rows
// and 5 + 16 + 20 − 3 + 1 = 39 columns. For kDilated the extent is (3 − 1) × 2 + 1 = 5, and 130
// channels take three lane rows, a cstep of 192.
TEST(DepthwiseDilatedPlan, ZeroColumnsAndSlices) {
  struct Case {
    const char *what;
    const DilatedCall *call;
    int W, pad_l, pad_r, kh_ext, a0, a1, a2, cstep, oh, ow;
  };
  const Case cases[] = {
      {"batches cut", &kBatches, 64, 1, 1, 3, 7, 1, 64, 64, 64, 64},
      {"channels cut", &kChannels, 100, 1, 1, 3, 1, 3, 100, 192, 100, 100},
      {"pads beyond 15: zero columns widen the input", &kPads, 11, 15, 15, 3, 1, 1, 39, 64, 39, 39},
      {"dilation 2: extent 5", &kDilated, 10, 2, 2, 5, 2, 3, 11, 192, 11, 10},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    const dwd_plan_t p = dilated_plan(*k.call);
    EXPECT_TRUE(p.found);
    EXPECT_EQ(p.W, k.W);
    EXPECT_EQ(p.w.pad_l, k.pad_l);
    EXPECT_EQ(p.w.pad_r, k.pad_r);
    EXPECT_EQ(p.w.pad_t, k.call->pt);  // rows: zero rows per slice
    EXPECT_EQ(p.kh_ext, k.kh_ext);
    EXPECT_EQ(p.l.a0, k.a0);
    EXPECT_EQ(p.l.a1, k.a1);
    EXPECT_EQ(p.l.a2, k.a2);
    EXPECT_EQ(p.cstep, k.cstep);
    EXPECT_EQ(p.l.oh, k.oh);
    EXPECT_EQ(p.l.ow, k.ow);
  }
}

// In every row set equals the step index k modulo 2, so consecutive steps use the two buffer sets
// in turn. rows_all is the loaded rows plus the zero rows, 4 + 5 + 2 = 11 for kPads. Each row's
// plane agrees with rows_all × W rounded up to a multiple of 32, e.g. 100 × 100 = 10000 → 10016.
// border is set only where zero rows or columns surround the loaded rows, and a one-slice call
// such as kDilated is both first and last.
TEST(DepthwiseDilatedPlan, Steps) {
  struct Case {
    const char *what;
    const DilatedCall *call;
    int k, n0, oh0, c0;
    int n, rows, ch, lanes, in0, in_rows, rows_all, plane, set, first, last, border;
  };
  const Case cases[] = {
      {"first: seven items, loads on the caller's node", &kBatches, 0, 0, 0, 0,  //
       7, 64, 64, 1, 0, 64, 64, 4096, 0, 1, 0, 0},
      {"last: the eighth item alone, second buffers", &kBatches, 1, 7, 0, 0,  //
       1, 64, 64, 1, 0, 64, 64, 4096, 1, 0, 1, 0},
      {"first of the channels: three lane rows", &kChannels, 0, 0, 0, 0,  //
       1, 100, 192, 3, 0, 100, 100, 10016, 0, 1, 0, 0},
      {"last: the 8 channels left, one lane row", &kChannels, 1, 0, 0, 192,  //
       1, 100, 8, 1, 0, 100, 100, 10016, 1, 0, 1, 0},
      {"zero rows and columns around the loaded rows", &kPads, 0, 0, 0, 0,  //
       1, 39, 3, 1, 0, 4, 11, 128, 0, 1, 1, 1},
      {"one slice of 130 channels, dilated", &kDilated, 0, 0, 0, 0,  //
       2, 11, 130, 3, 0, 11, 11, 128, 0, 1, 1, 0},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    const dwd_plan_t p = dilated_plan(*k.call);
    const dwd_step_t t = dwd_step_of(&p, k.k, k.n0, k.oh0, k.c0);
    EXPECT_EQ(t.n, k.n);
    EXPECT_EQ(t.rows, k.rows);
    EXPECT_EQ(t.ch, k.ch);
    EXPECT_EQ(t.lanes, k.lanes);
    EXPECT_EQ(t.r.in0, k.in0);
    EXPECT_EQ(t.r.in_rows, k.in_rows);
    EXPECT_EQ(t.rows_all, k.rows_all);
    EXPECT_EQ(t.plane, k.plane);
    EXPECT_EQ(t.set, k.set);
    EXPECT_EQ(t.first, k.first);
    EXPECT_EQ(t.last, k.last);
    EXPECT_EQ(t.border, k.border);
  }
}

// ---- The form on tensor records ----

struct RecordCall {
  int n, c, h, w, kh, kw, pt, pb, pl, pr, sh, sw, bias;
  int slice[4];  // as the layer's search would give it
};

// The slice sizes are not searched here. slice[] (items, channels, rows, columns) is overwritten
// with the call's own values after depthwise_plan_of, so a step case depends only on the plan
// arithmetic.
depthwise_plan_t record_plan(const RecordCall &k) {
  const conv_window_t w = conv_window_of(k.kh, k.kw, 1, 1, k.pt, k.pb, k.pl, k.pr, k.sh, k.sw);
  depthwise_plan_t p;
  depthwise_plan_of(&p, k.n, k.c, k.h, k.w, &w, k.bias);
  for (int i = 0; i < 4; i++) p.slice[i] = k.slice[i];
  return p;
}

// Rows of 14 over two input rows padded by 40: the outer slices see only padding.
const RecordCall kPadded = {1, 2, 4, 2000, 3, 1, 40, 40, 0, 0, 1, 1, 1, {1, 2, 14, 2000}};
// Pads of 70: slices partly in the zero rows beyond the command's 15.
const RecordCall kPads70 = {1, 2, 8, 500, 3, 1, 70, 70, 0, 0, 1, 1, 1, {1, 2, 25, 500}};
// Column pads of 16 and 20, stride 2 across: zero columns.
const RecordCall kColumns = {2, 3, 6, 9, 3, 3, 1, 2, 16, 20, 1, 2, 1, {2, 3, 7, 22}};
// Three items of 130 channels in slices of two items and 64 channels.
const RecordCall kCut = {3, 130, 6, 5, 3, 3, 1, 1, 1, 1, 1, 1, 0, {2, 64, 6, 5}};

// For kColumns the output width is (9 + 16 + 20 − 3) / 2 + 1 = 22 at stride 2. The pads beyond 15
// become zl = 1 and zr = 5 zero columns, so W = 9 + 1 + 5 = 15 and both pads passed on are 15.
// kPadded's row pads of 40 leave W and the columns alone; only oh grows, to 4 + 80 − 3 + 1 = 82.
TEST(DepthwisePlan, OutputAndZeroColumns) {
  struct Case {
    const char *what;
    const RecordCall *call;
    int oh, ow, zl, zr, W, pl, pr;
  };
  const Case cases[] = {
      {"rows padded by 40", &kPadded, 82, 2000, 0, 0, 2000, 0, 0},
      {"columns padded by 16 and 20, stride 2", &kColumns, 7, 22, 1, 5, 15, 15, 15},
      {"no pads beyond the field", &kCut, 6, 5, 0, 0, 5, 1, 1},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    const depthwise_plan_t p = record_plan(*k.call);
    EXPECT_EQ(p.oh, k.oh);
    EXPECT_EQ(p.ow, k.ow);
    EXPECT_EQ(p.zl, k.zl);
    EXPECT_EQ(p.zr, k.zr);
    EXPECT_EQ(p.W, k.W);
    EXPECT_EQ(p.pl, k.pl);
    EXPECT_EQ(p.pr, k.pr);
  }
}

// Step indices run over channel slices inside batch slices. kCut's 130 channels make three channel
// slices (64, 64, 2) and its 3 items make two batch slices (2, 1), so k = 2 is c0 128 of the first
// batch slice, k = 3 restarts channels at b0 2, and k = 5 is the last. In kPadded, slice k = 2 at
// oh0 28 starts its window at 28 − 40 = −12: 12 top pad rows, then input rows 0–3, in_rows 4.
// Slices that reach no input row have a negative in_rows and are marked empty.
TEST(DepthwisePlan, Steps) {
  struct Case {
    const char *what;
    const RecordCall *call;
    int k, b0, oh0, c0;
    int n, rows, ch, in0, in_rows, top, bottom, zt, zb, set, first, last, empty, border;
  };
  const Case cases[] = {
      {"first, wholly in the top padding: nothing but the bias to load", &kPadded, 0, 0, 0, 0,  //
       1, 14, 2, 0, -24, 40, 0, 25, 0, 0, 1, 0, 1, 0},
      {"the top pad within the command's field", &kPadded, 2, 0, 28, 0,  //
       1, 14, 2, 0, 4, 12, 0, 0, 0, 0, 0, 0, 0, 0},
      {"the bottom pad within the field", &kPadded, 3, 0, 42, 0,  //
       1, 14, 2, 2, 2, 0, 14, 0, 0, 1, 0, 0, 0, 0},
      {"last and short, wholly in the bottom padding", &kPadded, 5, 0, 70, 0,  //
       1, 12, 2, 30, -26, 0, 40, 0, 25, 1, 0, 1, 1, 0},
      {"zero rows on top of the loaded rows", &kPads70, 2, 0, 50, 0,  //
       1, 25, 2, 0, 7, 20, 0, 5, 0, 0, 0, 0, 0, 1},
      {"zero rows below the loaded rows", &kPads70, 3, 0, 75, 0,  //
       1, 25, 2, 5, 3, 0, 24, 0, 9, 1, 0, 0, 0, 1},
      {"zero columns only: one slice, first and last", &kColumns, 0, 0, 0, 0,  //
       2, 7, 3, 0, 6, 1, 2, 0, 0, 0, 1, 1, 0, 1},
      {"channels cut: the 2 channels left", &kCut, 2, 0, 0, 128,  //
       2, 6, 2, 0, 6, 1, 1, 0, 0, 0, 0, 0, 0, 0},
      {"batches cut: the last item, first channels", &kCut, 3, 2, 0, 0,  //
       1, 6, 64, 0, 6, 1, 1, 0, 0, 1, 0, 0, 0, 0},
      {"the call's last step", &kCut, 5, 2, 0, 128,  //
       1, 6, 2, 0, 6, 1, 1, 0, 0, 1, 0, 1, 0, 0},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    const depthwise_plan_t p = record_plan(*k.call);
    const depthwise_step_t t = depthwise_step_of(&p, k.k, k.b0, k.oh0, k.c0);
    EXPECT_EQ(t.n, k.n);
    EXPECT_EQ(t.rows, k.rows);
    EXPECT_EQ(t.ch, k.ch);
    EXPECT_EQ(t.r.in0, k.in0);
    EXPECT_EQ(t.r.in_rows, k.in_rows);
    EXPECT_EQ(t.r.top, k.top);
    EXPECT_EQ(t.r.bottom, k.bottom);
    EXPECT_EQ(t.r.zt, k.zt);
    EXPECT_EQ(t.r.zb, k.zb);
    EXPECT_EQ(t.set, k.set);
    EXPECT_EQ(t.first, k.first);
    EXPECT_EQ(t.last, k.last);
    EXPECT_EQ(t.empty, k.empty);
    EXPECT_EQ(t.border, k.border);
  }
}

}  // namespace
