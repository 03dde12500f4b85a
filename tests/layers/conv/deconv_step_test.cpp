// The float deconvolution's step plan by table: which output section each
// index names, the input rows it reads and their padding, and per step which
// loads run and whether it accumulates or adds the bias; first, last, empty
// and uneven sections. Also the window of a deconvolution and its extents,
// and the division by the stride the sections use. The 8-bit layer's slices
// by table: items, rows, buffers and input loads.
#include <gtest/gtest.h>

#include "layers/conv/deconv.h"
#include "layers/conv/deconv_fix8b.h"

namespace {

struct Call {
  int n, ic, h, w, oc, k, stride, pad;
  int bias, result_add;
  deconv_secs_info_t secs;  // ocsecs, icsecs, nsecs, hsecs
};

// 3x3 stride 2 pad 1 over 4 x 5, all resident in one section.
const Call kResident = {1, 3, 4, 5, 4, 3, 2, 1, 1, 0, {1, 1, 1, 1}};
// 2x2 stride 4 over 3 x 3 in five row sections of two output rows: the
// second and fourth fall between input rows.
const Call kSparse = {1, 3, 3, 3, 4, 2, 4, 0, 1, 0, {1, 1, 1, 5}};
// Three lane rows (130 channels) in sections of 2 + 1, items 2 + 1, seven
// input channels in steps of 4 and 3; accumulating into the output.
const Call kUneven = {3, 7, 3, 3, 130, 3, 1, 1, 1, 1, {2, 2, 2, 2}};
// 2x2 stride 4 over 3 x 3 with pads of -3 (16 output rows) in eight row
// sections: the first sees padding only. 130 channels in two sections, one
// input-channel step: each section's weights load with its first section
// that sees input rows, once.
const Call kHeld = {2, 3, 3, 3, 130, 2, 4, -3, 1, 0, {2, 1, 2, 8}};

deconv_plan_t plan_of(const Call &c) {
  const conv_window_t w = deconv_window_of(c.k, c.k, 1, 1, c.pad, c.pad, c.pad, c.pad, c.stride, c.stride, 0, 0);
  const conv_extent_t e = deconv_window_extent(&w, c.h, c.w);
  deconv_plan_t p;
  deconv_plan_of(&p, c.n, c.ic, c.h, c.w, 1, c.oc, (int)e.oh, (int)e.ow, &w, c.bias, c.result_add, &c.secs);
  return p;
}

TEST(DeconvStepPlan, Sections) {
  struct Case {
    const char *what;
    const Call *call;
    int oc_sec, n_sec, h_sec;
    int oc0, ch, lanes, lane_row, n0, nc, oh0, rows;
    int first, load_bias, empty, row0, in_rows, pad_t, pad_b;
  };
  const Case cases[] = {
      {"whole call: every input row, the pads of the turned kernel", &kResident, 0, 0, 0,  //
       0, 4, 1, 0, 0, 1, 0, 7, 1, 0, 0, 0, 4, 1, 1},
      {"first rows: one input row between the top pad and an inserted zero", &kSparse, 0, 0, 0,  //
       0, 4, 1, 0, 0, 1, 0, 2, 1, 0, 0, 0, 1, 1, 1},
      {"rows between input rows: empty", &kSparse, 0, 0, 1,  //
       0, 4, 1, 0, 0, 1, 2, 2, 0, 0, 1, 1, 0, 3, 1},
      {"rows over the second input row", &kSparse, 0, 0, 2,  //
       0, 4, 1, 0, 0, 1, 4, 2, 0, 0, 0, 1, 1, 1, 1},
      {"last rows: the last input row and the bottom pad", &kSparse, 0, 0, 4,  //
       0, 4, 1, 0, 0, 1, 8, 2, 0, 0, 0, 2, 1, 1, 1},
      {"first of uneven sections: two lane rows, two items, its biases", &kUneven, 0, 0, 0,  //
       0, 128, 2, 0, 0, 2, 0, 2, 1, 1, 0, 0, 3, 1, 0},
      {"second row section: no bias load, the bottom pad", &kUneven, 0, 0, 1,  //
       0, 128, 2, 0, 0, 2, 2, 1, 0, 0, 0, 1, 2, 0, 1},
      {"second lane section: the rest of the channels, its biases", &kUneven, 1, 0, 0,  //
       128, 2, 1, 2, 0, 2, 0, 2, 0, 1, 0, 0, 3, 1, 0},
      {"last section of the call", &kUneven, 1, 1, 1,  //
       128, 2, 1, 2, 2, 1, 2, 1, 0, 0, 0, 1, 2, 0, 1},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    const deconv_plan_t p = plan_of(*k.call);
    const deconv_section_plan_t s = deconv_section_of(&p, 0, k.oc_sec, k.n_sec, k.h_sec);
    EXPECT_EQ(s.at.oc0, k.oc0);
    EXPECT_EQ(s.at.ch, k.ch);
    EXPECT_EQ(s.at.lanes, k.lanes);
    EXPECT_EQ(s.lane_row, k.lane_row);
    EXPECT_EQ(s.at.n0, k.n0);
    EXPECT_EQ(s.at.nc, k.nc);
    EXPECT_EQ(s.at.oh0, k.oh0);
    EXPECT_EQ(s.at.rows, k.rows);
    EXPECT_EQ(s.first, k.first);
    EXPECT_EQ(s.load_bias, k.load_bias);
    EXPECT_EQ(s.empty, k.empty);
    if (k.empty) continue;  // an empty section reads no rows
    EXPECT_EQ(s.row0, k.row0);
    EXPECT_EQ(s.rows, k.in_rows);
    EXPECT_EQ(s.pad_t, k.pad_t);
    EXPECT_EQ(s.pad_b, k.pad_b);
  }
}

TEST(DeconvStepPlan, Steps) {
  struct Case {
    const char *what;
    const Call *call;
    int oc_sec, n_sec, h_sec, k;
    int ic0, ics, ic_even, first, load_weights, accumulate, bias_now;
  };
  const Case cases[] = {
      {"resident: one step, weights loaded with the group", &kResident, 0, 0, 0, 0,  //
       0, 3, 4, 1, 0, 0, 1},
      {"first step of uneven input channels: no bias yet, adds to the output", &kUneven, 0, 0, 0, 0,  //
       0, 4, 4, 1, 1, 1, 0},
      {"last step: the odd rest, bias added", &kUneven, 0, 0, 0, 1,  //
       4, 3, 4, 0, 1, 1, 1},
      {"a later section's first step", &kUneven, 1, 1, 1, 0,  //
       0, 4, 4, 0, 1, 1, 0},
      {"one step: the first rows that see input load the weights", &kHeld, 1, 0, 1, 0,  //
       0, 3, 4, 0, 1, 0, 1},
      {"later rows keep them", &kHeld, 1, 0, 2, 0,  //
       0, 3, 4, 0, 0, 0, 1},
      {"later items keep them", &kHeld, 1, 1, 1, 0,  //
       0, 3, 4, 0, 0, 0, 1},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    const deconv_plan_t p = plan_of(*k.call);
    const deconv_section_plan_t s = deconv_section_of(&p, 0, k.oc_sec, k.n_sec, k.h_sec);
    const deconv_step_t t = deconv_step_of(&p, &s, k.k);
    EXPECT_EQ(t.ic0, k.ic0);
    EXPECT_EQ(t.ics, k.ics);
    EXPECT_EQ(t.ic_even, k.ic_even);
    EXPECT_EQ(t.first, k.first);
    EXPECT_EQ(t.load_weights, k.load_weights);
    EXPECT_EQ(t.accumulate, k.accumulate);
    EXPECT_EQ(t.bias_now, k.bias_now);
  }
  EXPECT_EQ(plan_of(kUneven).ic_steps, 2);
  EXPECT_EQ(plan_of(kResident).ic_steps, 1);
  const deconv_plan_t held = plan_of(kHeld);
  EXPECT_EQ(held.first_rows, 1);
  EXPECT_TRUE(deconv_section_of(&held, 0, 0, 0, 0).empty);
  // Two input channels a section leave no even step: the layer refuses it.
  const Call odd = {1, 3, 3, 3, 4, 3, 2, 1, 0, 0, {1, 3, 1, 1}};
  EXPECT_EQ(plan_of(odd).ic_step, 0);
  EXPECT_EQ(plan_of(odd).ic_steps, 0);
}

deconv_fix8b_plan_t fix8b_plan_of(int n, int ic, int h, int w, int oc, int k, int stride, int pad, int out_pad) {
  const conv_window_t win = deconv_window_of(k, k, 1, 1, pad, pad, pad, pad, stride, stride, out_pad, out_pad);
  deconv_fix8b_plan_t p;
  deconv_fix8b_plan_of(&p, n, ic, h, w, oc, 1, &win, out_pad, out_pad, 1);
  return p;
}

TEST(DeconvFix8bSlices, Table) {
  // Six items (groups of 4 and 2) of 72 channels of 100 x 100: rows in two slices of 50.
  const deconv_fix8b_plan_t tall = fix8b_plan_of(6, 72, 100, 100, 200, 3, 1, 1, 0);
  // 6 x 6, stride 2, output padding: 12 rows, slices of 11 and 1.
  const deconv_fix8b_plan_t small = fix8b_plan_of(4, 8, 6, 6, 8, 3, 2, 1, 1);
  // 1088 output channels in slices of 512, 512 and 64, each one slice of rows and items.
  const deconv_fix8b_plan_t lone = fix8b_plan_of(4, 1, 16, 32, 1088, 2, 2, 0, 0);
  struct Case {
    const char *what;
    const deconv_fix8b_plan_t *p;
    int oc0, iq, r;
    int item0, items, oh0, rows, in_first, in_count, pad_t, pad_b, first, buf, load_input;
  };
  const Case cases[] = {
      {"first: the top pad, on the caller's node", &tall, 0, 0, 0,  //
       0, 4, 0, 50, 0, 51, 1, 0, 1, 0, 1},
      {"second row slice: the other buffers, the bottom pad", &tall, 0, 0, 1,  //
       0, 4, 50, 50, 49, 51, 0, 1, 0, 1, 1},
      {"last item group: two items, buffers alternate on", &tall, 0, 1, 0,  //
       4, 2, 0, 50, 0, 51, 1, 0, 0, 0, 1},
      {"later output channels load their slices' input again", &tall, 64, 1, 1,  //
       4, 2, 50, 50, 49, 51, 0, 1, 0, 1, 1},
      {"one output row past the input: an inserted zero and the output padding", &small, 0, 0, 1,  //
       0, 4, 11, 1, 5, 1, 0, 2, 0, 1, 1},
      {"a lone slice loads the input", &lone, 0, 0, 0,  //
       0, 4, 0, 32, 0, 16, 1, 1, 1, 0, 1},
      {"later output channels of a lone slice reuse it", &lone, 512, 0, 0,  //
       0, 4, 0, 32, 0, 16, 1, 1, 1, 0, 0},
  };
  EXPECT_EQ(tall.item_groups, 2);
  EXPECT_EQ(tall.row_slices, 2);
  EXPECT_EQ(small.row_slices, 2);
  EXPECT_EQ(lone.row_slices * lone.item_groups, 1);
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    const deconv_fix8b_slice_t s = deconv_fix8b_slice_of(k.p, k.oc0, k.iq, k.r);
    EXPECT_EQ(s.item0, k.item0);
    EXPECT_EQ(s.items, k.items);
    EXPECT_EQ(s.oh0, k.oh0);
    EXPECT_EQ(s.rows, k.rows);
    EXPECT_EQ(s.in.first, k.in_first);
    EXPECT_EQ(s.in.count, k.in_count);
    EXPECT_EQ(s.in.pad_t, k.pad_t);
    EXPECT_EQ(s.in.pad_b, k.pad_b);
    EXPECT_EQ(s.first, k.first);
    EXPECT_EQ(s.buf, k.buf);
    EXPECT_EQ(s.load_input, k.load_input);
  }
}

TEST(DeconvWindow, ExtentsKeepTheirSign) {
  struct Case {
    const char *what;
    int in, k, d, stride, pad_lo, pad_hi, out_pad;
    int win_lo, win_hi;  // the window's pads
    long long extent;
  };
  const Case cases[] = {
      {"3x3 stride 2 pad 1", 4, 3, 1, 2, 1, 1, 0, 1, 1, 7},
      {"asymmetric pads, output padding", 4, 3, 2, 3, 2, 0, 1, 2, 5, 13},
      {"one row left", 1, 2, 1, 1, 0, 1, 0, 1, 0, 1},
      {"no row: zero", 1, 2, 1, 1, 1, 1, 0, 0, 0, 0},
      {"pads beyond the kernel: negative", 1, 2, 1, 1, 3, 1, 0, -2, 0, -2},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    const conv_window_t w =
        deconv_window_of(k.k, 1, k.d, 1, k.pad_lo, k.pad_hi, 0, 0, k.stride, 1, k.out_pad, 0);
    EXPECT_EQ(w.pad_t, k.win_lo);
    EXPECT_EQ(w.pad_b, k.win_hi);
    EXPECT_EQ(w.ins_h, k.stride - 1);
    EXPECT_EQ(w.stride_h, 1);
    EXPECT_EQ(deconv_window_extent(&w, k.in, 1).oh, k.extent);
  }
}

TEST(DeconvDivisor, ExactForEveryDividend) {
  const int divisors[] = {1, 2, 3, 4, 5, 7, 9, 31, 64, 100, 255, 256, 257, 4095, 65537, 1000003, 0x40000001,
                          0x7fffffff};
  for (int d : divisors) {
    SCOPED_TRACE(d);
    const deconv_divisor_t v = deconv_divisor_of(d);
    for (long long x = 0; x < 4096; x++) ASSERT_EQ(deconv_div(&v, (int)x), (int)(x / d)) << x;
    for (long long q = 1; q <= 0x7fffffff / d && q < (1 << 20); q = q * 3 + 1)
      for (long long x : {q * d - 1, q * d, q * d + 1, q * d + d - 1}) {
        if (x > 0x7fffffff) continue;
        ASSERT_EQ(deconv_div(&v, (int)x), (int)(x / d)) << x;
      }
    ASSERT_EQ(deconv_div(&v, 0x7fffffff), 0x7fffffff / d);
  }
}

}  // namespace
