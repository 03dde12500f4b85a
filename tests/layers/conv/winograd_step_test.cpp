// The Winograd layers' step plans by table. Float: which output slice each
// index names, the input rows it reads and what it loads, and per step the
// input channels, weight loads, accumulation and bias; first, last, uneven,
// resident and empty slices. 8-bit: where each output-lane section's
// weights and biases come from in every arrangement and bias mode (empty
// sections skipped), and each step's items, rows and buffer.
#include <gtest/gtest.h>

#include "layers/conv/winograd.h"
#include "layers/conv/winograd_fix8b.h"

namespace {

// ---- Float ----

struct Call {
  int n, ic, h, w, oc, pt, pb, pl, pr, bias, result_add, arrangement;
  conv_secs_info_t secs;  // ocsecs, icsecs, nsecs, hsecs, wsecs
};

// Five lane rows in sections of 3 + 2, items 2 + 1, ten input channels in
// sections of 4 + 3 + 3, seven output rows in chunks of 3 + 3 + 1;
// accumulating into the output.
const Call kUneven = {3, 10, 7, 6, 300, 1, 1, 1, 1, 1, 1, 1, {2, 3, 2, 3, 1}};
// One section of each kind: weights and biases stay for the whole group.
const Call kResident = {1, 3, 6, 6, 4, 1, 1, 1, 1, 1, 0, 1, {1, 1, 1, 1, 1}};
// Two input rows under five rows of padding, one output row a chunk: the
// first chunks see only padding.
const Call kPadded = {1, 2, 2, 6, 4, 5, 0, 1, 1, 0, 0, 1, {1, 1, 1, 5, 1}};
// No bias, no accumulation, odd width, three input-channel sections.
const Call kPlain = {1, 6, 8, 6, 3, 0, 1, 1, 0, 0, 0, 1, {1, 3, 1, 2, 1}};
// Arrangement 2 with 130 output channels: 64 lanes, three slots each.
const Call kLanes = {1, 3, 6, 6, 130, 1, 1, 1, 1, 1, 0, 2, {1, 2, 1, 2, 1}};
// 130 output channels in two lane sections, one input-channel section, two
// items and two row chunks: each section's weights load once.
const Call kHeld = {2, 3, 6, 6, 130, 1, 1, 1, 1, 1, 0, 1, {2, 1, 2, 2, 1}};

wino_plan_t plan_of(const Call &c) {
  const conv_window_t w = wino_window_of(c.pt, c.pb, c.pl, c.pr);
  wino_plan_t p;
  wino_plan_of(&p, c.n, c.ic, c.h, c.w, 1, c.oc, &w, c.bias, c.result_add, c.arrangement, &c.secs);
  return p;
}

TEST(WinogradStepPlan, Plans) {
  struct Case {
    const char *what;
    const Call *call;
    int oh, ow, ohc, resident, lanes_used, pad_r_cmd;
  };
  const Case cases[] = {
      {"uneven sections", &kUneven, 7, 6, 3, 0, 64, 1},
      {"resident", &kResident, 6, 6, 6, 1, 4, 1},
      {"rows in the padding", &kPadded, 5, 6, 1, 1, 4, 1},
      {"odd width: one more right padding column", &kPlain, 7, 5, 4, 0, 3, 1},
      {"arrangement 2 takes every lane", &kLanes, 6, 6, 3, 0, 64, 1},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    const wino_plan_t p = plan_of(*k.call);
    EXPECT_EQ(p.l.oh, k.oh);
    EXPECT_EQ(p.l.ow, k.ow);
    EXPECT_EQ(p.l.ohc, k.ohc);
    EXPECT_EQ(p.l.resident, k.resident);
    EXPECT_EQ(p.lanes_used, k.lanes_used);
    EXPECT_EQ(p.pad_r_cmd, k.pad_r_cmd);
    EXPECT_TRUE(local_areas_valid(p.l.areas, WINO_AREA_COUNT));
  }
}

TEST(WinogradStepPlan, Slices) {
  struct Case {
    const char *what;
    const Call *call;
    int oc_sec, n_sec, h_sec;
    int oc0, ch, lanes, n0, nc, oh0, rows;
    int in_row0, in_rows, pad_top, pad_bottom, odd_row;
    int first, last, load_bias, load_output, empty;
  };
  const Case cases[] = {
      {"first: biases and the values to add to load, one top padding row", &kUneven, 0, 0, 0,  //
       0, 192, 3, 0, 2, 0, 3, 0, 4, 1, 0, 1, 1, 0, 1, 1, 0},
      {"middle chunk of the second item section", &kUneven, 0, 1, 1,  //
       0, 192, 3, 2, 1, 3, 3, 2, 5, 0, 0, 1, 0, 0, 0, 1, 0},
      {"second lane section: the rest of the channels, its own biases", &kUneven, 1, 0, 0,  //
       192, 108, 2, 0, 2, 0, 3, 0, 4, 1, 0, 1, 0, 0, 1, 1, 0},
      {"last: one row over the bottom padding", &kUneven, 1, 1, 2,  //
       192, 108, 2, 2, 1, 6, 1, 5, 2, 0, 1, 1, 0, 1, 0, 1, 0},
      {"resident: biases loaded with the weights, not per section", &kResident, 0, 0, 0,  //
       0, 4, 1, 0, 1, 0, 6, 0, 6, 1, 1, 0, 1, 1, 0, 0, 0},
      {"chunk wholly in the top padding: its windows in the command's top pad", &kPadded, 0, 0, 0,  //
       0, 4, 1, 0, 1, 0, 1, 0, 1, 3, 1, 1, 1, 0, 0, 0, 1},
      {"first chunk that reaches the input", &kPadded, 0, 0, 3,  //
       0, 4, 1, 0, 1, 3, 1, 0, 1, 2, 0, 1, 0, 0, 0, 0, 0},
      {"last chunk, shorter than the others", &kPlain, 0, 0, 1,  //
       0, 3, 1, 0, 1, 4, 3, 4, 4, 0, 1, 1, 0, 1, 0, 0, 0},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    const wino_plan_t p = plan_of(*k.call);
    const wino_slice_t s = wino_slice_of(&p, 0, k.oc_sec, k.n_sec, k.h_sec);
    EXPECT_EQ(s.at.oc0, k.oc0);
    EXPECT_EQ(s.at.ch, k.ch);
    EXPECT_EQ(s.at.lanes, k.lanes);
    EXPECT_EQ(s.at.n0, k.n0);
    EXPECT_EQ(s.at.nc, k.nc);
    EXPECT_EQ(s.at.oh0, k.oh0);
    EXPECT_EQ(s.at.rows, k.rows);
    EXPECT_EQ(s.in_row0, k.in_row0);
    EXPECT_EQ(s.in_rows, k.in_rows);
    EXPECT_EQ(s.pad_top, k.pad_top);
    EXPECT_EQ(s.pad_bottom, k.pad_bottom);
    EXPECT_EQ(s.odd_row, k.odd_row);
    EXPECT_EQ(s.first, k.first);
    EXPECT_EQ(s.last, k.last);
    EXPECT_EQ(s.load_bias, k.load_bias);
    EXPECT_EQ(s.load_output, k.load_output);
    EXPECT_EQ(s.empty, k.empty);
  }
}

TEST(WinogradStepPlan, Steps) {
  struct Case {
    const char *what;
    const Call *call;
    int oc_sec, n_sec, h_sec, k;
    int ic0, ic, first, load_weights, accumulate, bias_now;
  };
  const Case cases[] = {
      {"the group's first step: adds to the output, no bias yet", &kUneven, 0, 0, 0, 0,  //
       0, 4, 1, 1, 1, 0},
      {"last input-channel section adds the bias", &kUneven, 0, 0, 0, 2,  //
       7, 3, 0, 1, 1, 1},
      {"next lane section's first step is not the group's", &kUneven, 1, 0, 0, 0,  //
       0, 4, 0, 1, 1, 0},
      {"resident weights: nothing to load, bias at once", &kResident, 0, 0, 0, 0,  //
       0, 3, 1, 0, 0, 1},
      {"first section writes, later ones accumulate", &kPlain, 0, 0, 1, 0,  //
       0, 2, 0, 1, 0, 0},
      {"later section accumulates, no bias to add", &kPlain, 0, 0, 1, 2,  //
       4, 2, 0, 1, 1, 0},
      {"arrangement 2, second input-channel section", &kLanes, 0, 0, 1, 1,  //
       2, 1, 0, 1, 1, 1},
      {"one input section: the lane section's first slice loads its weights", &kHeld, 1, 0, 0, 0,  //
       0, 3, 0, 1, 0, 1},
      {"later row chunk keeps them", &kHeld, 1, 0, 1, 0,  //
       0, 3, 0, 0, 0, 1},
      {"later item keeps them", &kHeld, 0, 1, 0, 0,  //
       0, 3, 0, 0, 0, 1},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    const wino_plan_t p = plan_of(*k.call);
    const wino_slice_t s = wino_slice_of(&p, 0, k.oc_sec, k.n_sec, k.h_sec);
    const wino_step_t t = winograd_step_of(&p, &s, k.k);
    EXPECT_EQ(t.k, k.k);
    EXPECT_EQ(t.ic0, k.ic0);
    EXPECT_EQ(t.ic, k.ic);
    EXPECT_EQ(t.first, k.first);
    EXPECT_EQ(t.load_weights, k.load_weights);
    EXPECT_EQ(t.accumulate, k.accumulate);
    EXPECT_EQ(t.bias_now, k.bias_now);
  }
}

// ---- 8-bit ----

struct Call8 {
  int n, ic, h, w, oc, pad, bias_mode, arrangement, hsecs, nsecs, ocsecs;
};

// Row chunks of 4 (hsecs 3: 6 -> 4) over 16 rows, two groups of four items
// (five items) in two batch sections; 16-bit biases.
const Call8 kChunks = {5, 6, 16, 9, 10, 1, 1, 1, 3, 2, 1};
// Arrangement 2, biases behind the weights, one section: the whole block.
const Call8 kBlock = {4, 5, 9, 8, 70, 0, 2, 2, 1, 1, 1};
// The same in two sections: each takes its lane rows of the block.
const Call8 kRows = {4, 5, 9, 8, 70, 0, 2, 2, 1, 1, 2};
// Arrangement 1 with biases behind the weights, 130 channels in three sections.
const Call8 kThree = {4, 4, 8, 6, 130, 1, 2, 1, 2, 1, 3};
// Two lane rows in three sections: the last has no channel.
const Call8 kEmpty = {4, 4, 8, 6, 70, 1, 1, 1, 2, 1, 3};
// No bias.
const Call8 kNoBias = {4, 4, 20, 6, 4, 1, 0, 1, 2, 1, 1};
// Arrangement 2, 16-bit biases in their own array, two sections.
const Call8 kApart = {6, 7, 8, 9, 100, 1, 1, 2, 1, 2, 2};

winograd_fix8b_plan_t plan8_of(const Call8 &c) {
  const conv_window_t w = wino_window_of(c.pad, c.pad, c.pad, c.pad);
  const conv_secs_info_t secs = {(u32)c.ocsecs, 1, (u32)c.nsecs, (u32)c.hsecs, 1};
  winograd_fix8b_plan_t p;
  winograd_fix8b_plan_of(&p, c.n, c.ic, c.h, c.w, 1, c.oc, &w, c.bias_mode, c.arrangement, &secs);
  return p;
}

TEST(WinogradFix8bStepPlan, Sections) {
  struct Case {
    const char *what;
    const Call8 *call;
    int oc_sec;
    int r0, rn, oc0, ch, empty, weight_load, bias_apart;
    u32 w_at, b_at;
  };
  const Case cases[] = {
      {"arrangement 1: by channel, 16-bit biases first", &kChunks, 0,  //
       0, 1, 0, 10, 0, WINO8_WEIGHTS_BY_CHANNEL, 1, 128, 0},
      {"one section: the block, biases after each lane's weights", &kBlock, 0,  //
       0, 2, 0, 70, 0, WINO8_WEIGHTS_BLOCK, 0, 0, 256},
      {"first of two sections: its lane rows, biases apart", &kRows, 0,  //
       0, 1, 0, 64, 0, WINO8_WEIGHTS_LANE_ROWS, 1, 0, 128},
      {"second of two sections: the rest of the channels", &kRows, 1,  //
       1, 1, 64, 6, 0, WINO8_WEIGHTS_LANE_ROWS, 1, 0, 128},
      {"arrangement 1 with biases behind: by lane rows", &kThree, 2,  //
       2, 1, 128, 2, 0, WINO8_WEIGHTS_LANE_ROWS, 1, 0, 64},
      {"a section with no channel is skipped", &kEmpty, 2,  //
       2, 0, 128, -58, 1, WINO8_WEIGHTS_BY_CHANNEL, 1, 128, 0},
      {"no bias: the weights at the start", &kNoBias, 0,  //
       0, 1, 0, 4, 0, WINO8_WEIGHTS_BY_CHANNEL, 0, 0, 0},
      {"arrangement 2, 16-bit biases by lane rows", &kApart, 1,  //
       1, 1, 64, 36, 0, WINO8_WEIGHTS_LANE_ROWS, 1, 128, 0},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    const winograd_fix8b_plan_t p = plan8_of(*k.call);
    local_area_t areas[WINO8_AREA_COUNT];
    winograd_fix8b_areas_of(&p, areas);
    EXPECT_TRUE(local_areas_valid(areas, WINO8_AREA_COUNT));
    const winograd_fix8b_section_t s = winograd_fix8b_section_of(&p, 0, k.oc_sec);
    EXPECT_EQ(s.r0, k.r0);
    EXPECT_EQ(s.rn, k.rn);
    EXPECT_EQ(s.oc0, k.oc0);
    EXPECT_EQ(s.ch, k.ch);
    EXPECT_EQ(s.empty, k.empty);
    EXPECT_EQ(s.weight_load, k.weight_load);
    EXPECT_EQ(s.bias_apart, k.bias_apart);
    EXPECT_EQ(s.w_at, k.w_at);
    EXPECT_EQ(s.b_at, k.b_at);
  }
}

TEST(WinogradFix8bStepPlan, Steps) {
  struct Case {
    const char *what;
    const Call8 *call;
    int n_sec, h_sec;
    int j, first, last, buf, g0, gn, items, oh0, rows, in_row0, in_rows, pad_top, pad_bottom, odd_row;
  };
  const Case cases[] = {
      {"first: one top padding row", &kChunks, 0, 0,  //
       0, 1, 0, 0, 0, 1, 4, 0, 4, 0, 5, 1, 0, 0},
      {"second batch section's first chunk, other buffer", &kChunks, 1, 0,  //
       4, 0, 0, 0, 1, 1, 1, 0, 4, 0, 5, 1, 0, 0},
      {"last: one item left, one bottom padding row", &kChunks, 1, 3,  //
       7, 0, 1, 1, 1, 1, 1, 12, 4, 11, 5, 0, 1, 0},
      {"odd rows: one more bottom padding row for the command", &kBlock, 0, 0,  //
       0, 1, 1, 0, 0, 1, 4, 0, 7, 0, 9, 0, 0, 1},
      {"last chunk has the rest of the rows", &kNoBias, 0, 2,  //
       2, 0, 1, 0, 0, 1, 4, 16, 4, 15, 5, 0, 1, 0},
      {"two batch sections of one group each", &kApart, 1, 0,  //
       1, 0, 1, 1, 1, 1, 2, 0, 8, 0, 8, 1, 1, 0},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    const winograd_fix8b_plan_t p = plan8_of(*k.call);
    const winograd_fix8b_step_t t = winograd_fix8b_step_of(&p, k.n_sec, k.h_sec);
    EXPECT_EQ(t.j, k.j);
    EXPECT_EQ(t.first, k.first);
    EXPECT_EQ(t.last, k.last);
    EXPECT_EQ(t.buf, k.buf);
    EXPECT_EQ(t.g0, k.g0);
    EXPECT_EQ(t.gn, k.gn);
    EXPECT_EQ(t.items, k.items);
    EXPECT_EQ(t.oh0, k.oh0);
    EXPECT_EQ(t.rows, k.rows);
    EXPECT_EQ(t.in_row0, k.in_row0);
    EXPECT_EQ(t.in_rows, k.in_rows);
    EXPECT_EQ(t.pad_top, k.pad_top);
    EXPECT_EQ(t.pad_bottom, k.pad_bottom);
    EXPECT_EQ(t.odd_row, k.odd_row);
  }
}

}  // namespace
