// The 8-bit convolution's sections and pipeline steps by table: which
// channels, batch groups, output and input rows each names, and per step
// which weights and biases load, in how many parts it convolves and stores;
// first, last, part, zero-row (empty), zero-inserted and three-channel steps.
#include <gtest/gtest.h>

#include "layers/conv/conv_fix8b.h"

namespace {

struct Call {
  int n, ic, h, w, oc, k, stride, pad, ins_h, bias_mode, three_ic;
  conv_secs_info_t secs;  // ocsecs, icsecs, nsecs, hsecs, wsecs
};

// 130 channels of 344 inputs: 66 KB of weight records and 3 x 2^24 products
// a slice, so the first slice loads its weights in two parts and the last
// stores in three.
const Call kParts = {4, 344, 24, 24, 130, 1, 1, 0, 0, 1, 0, {1, 1, 1, 2, 1}};
// The same layer with two batch groups in its one batch section: no parts.
const Call kTwoGroups = {8, 344, 24, 24, 130, 1, 1, 0, 0, 1, 0, {1, 1, 1, 2, 1}};
// Pads of 4 over 5 rows, one output row a slice: the outer slices' windows
// lie in the padding.
const Call kPadded = {4, 3, 5, 5, 5, 3, 1, 4, 0, 2, 0, {1, 1, 1, 11, 1}};
// One zero row inserted between input rows: 7 output rows in 2 + 2 + 2 + 1;
// 140 output channels in sections of whole lane rows, 64, 64 and 12; 12
// items in batch sections of two groups and one.
const Call kInserted = {12, 5, 4, 5, 140, 3, 1, 1, 1, 0, 0, {3, 1, 2, 4, 1}};
// Three-channel images, 5x5 stride 2 over 20 rows: 8 output rows in 3 + 3 + 2.
const Call kThree = {4, 3, 20, 18, 70, 5, 2, 0, 0, 1, 1, {1, 1, 1, 3, 1}};

conv_fix8b_plan_t plan_of(const Call &c) {
  const int pad_h = c.three_ic ? 0 : c.pad;
  const conv_window_t w =
      conv_window_inserted(c.k, c.k, 1, 1, pad_h, pad_h, c.pad, c.pad, c.stride, c.stride, c.ins_h, 0);
  conv_fix8b_plan_t p;
  conv_fix8b_plan_of(&p, c.n, c.ic, c.h, c.w, 1, c.oc, &w, c.bias_mode, 1, &c.secs, c.three_ic);
  return p;
}

TEST(ConvFix8bStepPlan, Sections) {
  struct Case {
    const char *what;
    const Call *call;
    int os;
    int oc0, ch, lanes, head, tail;
  };
  const Case cases[] = {
      {"large section: weights in two parts, stores in three", &kParts, 0, 0, 130, 3, 2, 3},
      {"sections of whole lane rows: the first", &kInserted, 0, 0, 64, 1, 1, 1},
      {"sections of whole lane rows: the last takes the rest", &kInserted, 2, 128, 12, 1, 1, 1},
      {"two lane rows of 70 channels, small slices: whole", &kThree, 0, 0, 70, 2, 1, 1},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    const conv_fix8b_plan_t p = plan_of(*k.call);
    const conv_fix8b_section_t s = conv_fix8b_section_of(&p, 0, k.os);
    EXPECT_EQ(s.oc0, k.oc0);
    EXPECT_EQ(s.ch, k.ch);
    EXPECT_EQ(s.lanes, k.lanes);
    EXPECT_EQ(s.edge.head, k.head);
    EXPECT_EQ(s.edge.tail, k.tail);
  }
}

TEST(ConvFix8bStepPlan, Steps) {
  struct Case {
    const char *what;
    const Call *call;
    int os, n_sec, h_sec;
    int g0, gn, oh0, rows;
    conv_fix8b_rows_t in;  // first, count, pad_t, pad_b
    int zero, first, last, head, tail, parts, weight_lanes, load_bias, weights_in_parts, store_parts;
  };
  const Case cases[] = {
      {"first: two lane rows' weights, the biases, then the third row's", &kParts, 0, 0, 0,  //
       0, 1, 0, 12, {0, 12, 0, 0}, 0, 1, 0, 2, 1, 2, 2, 1, 1, 0},
      {"last: no loads, three parts stored as they finish", &kParts, 0, 0, 1,  //
       0, 1, 12, 12, {12, 12, 0, 0}, 0, 0, 1, 1, 3, 3, 0, 0, 0, 1},
      {"two batch groups in the slice: first step whole", &kTwoGroups, 0, 0, 0,  //
       0, 2, 0, 12, {0, 12, 0, 0}, 0, 1, 0, 1, 1, 1, 3, 1, 0, 0},
      {"two batch groups in the slice: last step whole", &kTwoGroups, 0, 0, 1,  //
       0, 2, 12, 12, {12, 12, 0, 0}, 0, 0, 1, 1, 1, 1, 0, 0, 0, 0},
      {"top row in the padding: zero rows, bias mode 2 loads none apart", &kPadded, 0, 0, 0,  //
       0, 1, 0, 1, {0, 3, 0, 0}, 1, 1, 0, 1, 1, 1, 1, 0, 0, 0},
      {"row over the input with the top pad", &kPadded, 0, 0, 3,  //
       0, 1, 3, 1, {0, 2, 1, 0}, 0, 0, 0, 1, 1, 1, 0, 0, 0, 0},
      {"row over the whole input", &kPadded, 0, 0, 5,  //
       0, 1, 5, 1, {1, 3, 0, 0}, 0, 0, 0, 1, 1, 1, 0, 0, 0, 0},
      {"last row in the padding: zero rows", &kPadded, 0, 0, 10,  //
       0, 1, 10, 1, {0, 3, 0, 0}, 1, 0, 1, 1, 1, 1, 0, 0, 0, 0},
      {"inserted rows: the slice starts on an inserted zero", &kInserted, 0, 0, 1,  //
       0, 2, 2, 2, {1, 2, 1, 0}, 0, 0, 0, 1, 1, 1, 0, 0, 0, 0},
      {"inserted rows: the last slice starts on an inserted zero, ends in the bottom pad", &kInserted, 1, 1, 3,  //
       2, 1, 6, 1, {3, 1, 1, 1}, 0, 0, 1, 1, 1, 1, 0, 0, 0, 0},
      {"second section's first step: its weights loaded during the first section", &kInserted, 1, 0, 0,  //
       0, 2, 0, 2, {0, 2, 1, 0}, 0, 1, 0, 1, 1, 1, 0, 0, 0, 0},
      {"three-channel slice reads its rows by folded channel: no row plan", &kThree, 0, 0, 1,  //
       0, 1, 3, 3, {0, 0, 0, 0}, 0, 0, 0, 1, 1, 1, 0, 0, 0, 0},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    const conv_fix8b_plan_t p = plan_of(*k.call);
    const conv_fix8b_section_t sec = conv_fix8b_section_of(&p, 0, k.os);
    const conv_fix8b_step_t t = conv_fix8b_step_of(&p, &sec, k.n_sec, k.h_sec);
    EXPECT_EQ(t.at.g0, k.g0);
    EXPECT_EQ(t.at.gn, k.gn);
    EXPECT_EQ(t.at.oh0, k.oh0);
    EXPECT_EQ(t.at.rows, k.rows);
    EXPECT_EQ(t.at.in.first, k.in.first);
    EXPECT_EQ(t.at.in.count, k.in.count);
    EXPECT_EQ(t.at.in.pad_t, k.in.pad_t);
    EXPECT_EQ(t.at.in.pad_b, k.in.pad_b);
    EXPECT_EQ(t.at.zero, k.zero);
    EXPECT_EQ(t.first, k.first);
    EXPECT_EQ(t.last, k.last);
    EXPECT_EQ(t.head, k.head);
    EXPECT_EQ(t.tail, k.tail);
    EXPECT_EQ(t.parts, k.parts);
    EXPECT_EQ(t.weight_lanes, k.weight_lanes);
    EXPECT_EQ(t.load_bias, k.load_bias);
    EXPECT_EQ(t.weights_in_parts, k.weights_in_parts);
    EXPECT_EQ(t.store_parts, k.store_parts);
  }
}

}  // namespace
