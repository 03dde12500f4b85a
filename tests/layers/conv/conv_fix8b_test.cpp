// 8-bit convolution of 4N tensors: the row and layout plans by tables, the
// general and three-channel workers bit-exact against the integer reference on
// every schedule with the race checker, the wrapper's own split, and the
// refusals.
#include "layers/conv/conv_fix8b.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmd/data_split.h"
#include "cmd/local_areas.h"
#include "conv_fix_rig.h"
#include "layers/conv/conv.h"

namespace zv::test::conv_fix {
namespace {

using ref::conv_fix::Conv;

TEST(ConvFix8bPlan, RowsOfSlices) {
  struct {
    const char *what;
    int oh0, rows, sh, khe, pad, ins, h;
    conv_fix8b_rows_t want;  // first, count, pad_t, pad_b
  } cases[] = {
      {"top slice takes the top pad", 0, 4, 1, 3, 1, 0, 10, {0, 5, 1, 0}},
      {"inner slice, no pads", 4, 3, 1, 3, 1, 0, 10, {3, 5, 0, 0}},
      {"bottom slice takes the bottom pad", 7, 3, 1, 3, 1, 0, 10, {6, 4, 0, 1}},
      {"stride 2, 7 taps, pad 3", 2, 2, 2, 7, 3, 0, 9, {1, 8, 0, 1}},
      // Inserted rows: row r sits at 2r; a slice starting at inserted row 3
      // skips one inserted zero (top pad 1) and starts at real row 2.
      {"starts between inserted rows", 3, 2, 1, 3, 0, 1, 4, {2, 2, 1, 0}},
      {"ends on an inserted row", 0, 2, 1, 3, 0, 1, 4, {0, 2, 0, 1}},
      {"ends past the inserted input", 5, 2, 1, 3, 1, 1, 4, {2, 2, 0, 1}},
  };
  for (const auto &k : cases) {
    conv_fix8b_rows_t r;
    conv_fix8b_rows_of(&r, k.oh0, k.rows, k.sh, k.khe, k.pad, k.ins, k.h);
    EXPECT_EQ(r.first, k.want.first) << k.what;
    EXPECT_EQ(r.count, k.want.count) << k.what;
    EXPECT_EQ(r.pad_t, k.want.pad_t) << k.what;
    EXPECT_EQ(r.pad_b, k.want.pad_b) << k.what;
  }
}

TEST(ConvFix8bPlan, LayoutsAndKernelStrides) {
  conv_fix8b_plan_t p;
  // 130 output channels in two sections of 65: two lane rows of records of
  // 72 words (ic 70 -> 72, 1x1), bias mode 1's halfwords right after them.
  const conv_window_t one = conv_window_of(1, 1, 1, 1, 0, 0, 0, 0, 1, 1);
  const conv_secs_info_t rows3_items2_oc2 = {2, 1, 2, 3, 1};
  u32 end = conv_fix8b_plan_of(&p, 8, 70, 9, 9, 1, 130, &one, 1, 0, &rows3_items2_oc2, 0);
  EXPECT_TRUE(local_areas_valid(p.areas, CONV_FIX8B_AREA_COUNT));
  EXPECT_EQ(p.ocs, 2);
  EXPECT_EQ(p.rec, 72u);
  EXPECT_EQ(p.bias, 144u);
  // Two sections and room: a second weight area, a bank on.
  EXPECT_EQ(p.wbufs, 2);
  EXPECT_EQ(p.wt[1], 0x10000u);
  EXPECT_EQ(p.in[0], 0x20000u);
  EXPECT_EQ(p.ks[0], 1);   // layout 0, 1x1: groups of four channels one word apart
  EXPECT_EQ(p.ks[1], 18);  // a record of 18 words between output channels 64 apart
  EXPECT_LE(end, 1u << 19);
  // Layout 1 with bias mode 2: the record carries 4 bias bytes (one word).
  const conv_window_t three = conv_window_of(3, 3, 1, 1, 1, 1, 1, 1, 1, 1);
  const conv_secs_info_t rows2 = {1, 1, 1, 2, 1};
  conv_fix8b_plan_of(&p, 4, 6, 8, 8, 1, 4, &three, 2, 1, &rows2, 0);
  EXPECT_EQ(p.rec, 8u * 9 + 4);
  EXPECT_EQ(p.bias, 72u);
  EXPECT_EQ(p.ks[0], 1);
  EXPECT_EQ(p.ks[1], 2 * 9 + 1);
  EXPECT_EQ(p.ks[2], 2 * 3);
  EXPECT_EQ(p.ks[3], 2);
  EXPECT_EQ(p.ohs, 4);
  EXPECT_EQ(p.ihs, 4 + 2);
  EXPECT_TRUE(local_areas_valid(p.areas, CONV_FIX8B_AREA_COUNT));
  // Three-channel form: 3 x 7 channels (24 with padding), a 1 x 7 kernel.
  const conv_window_t seven = conv_window_of(7, 7, 1, 1, 0, 0, 3, 3, 2, 2);
  conv_fix8b_plan_of(&p, 4, 3, 32, 32, 1, 16, &seven, 0, 0, &rows2, 1);
  EXPECT_EQ(p.ch, 21);
  EXPECT_EQ(p.ch4, 24);
  EXPECT_EQ(p.kh, 1);
  EXPECT_EQ(p.rec, 24u * 7);
  EXPECT_EQ(p.ks[0], 7);      // layout 0: groups of four folded channels 7 words apart
  EXPECT_EQ(p.ks[1], 6 * 7);  // one record per output channel
  EXPECT_EQ(p.oh, 13);
  EXPECT_EQ(p.ihs, p.ohs);
}

struct Case {
  const char *what;
  Conv p;
  int layout;
  int hsecs, nsecs, ocsecs;  // 0: the wrapper plans
  bool three_ic;
};

Conv C(int n, int ic, int h, int w, int oc, int k, int stride, int pad) {
  Conv p;
  p.n = n, p.ic = ic, p.h = h, p.w = w, p.oc = oc, p.kh = p.kw = k, p.stride_h = p.stride_w = stride;
  p.pad_t = p.pad_b = p.pad_l = p.pad_r = pad;
  return p;
}

void run_case(const Case &k, const std::vector<Sched> &scheds) {
  const Conv &p = k.p;
  const int icg = k.three_ic ? 3 : p.ic / p.groups;
  const std::vector<u8> in = pattern(size_t(p.groups4()) * p.ic * p.h * p.w * 4, p.ic + p.oc, p.in_sign ? 256 : 200);
  const std::vector<u8> wt = small_weights(size_t(p.oc) * icg * p.kh * p.kw, p.kh + p.oc);
  const std::vector<u16> bias = biases(p.oc, p.ic);
  const std::vector<u8> recs =
      k.three_ic ? ref::conv_fix::weight_records_3ic(p, wt, bias, k.layout) : ref::conv_fix::weight_records(p, wt, bias, k.layout);
  const std::vector<u8> want = ref::conv_fix::conv8(p, in, wt, bias);
  for (const Sched &s : scheds) {
    SCOPED_TRACE(std::string(k.what) + ", " + sched_text(s));
    LayerRunner rig(s);
    put<u8>(rig, kIn, in);
    put<u8>(rig, kWeight, recs);
    put<u8>(rig, kBias, bytes_of(bias));
    ASSERT_TRUE(rig.call([&](cmd_id_node_t *node) {
      if (k.hsecs == 0)
        nodechip_conv_forward_parallel_fix8b_with_data_split(
            kIn, kOut, kWeight, kBias, p.n, p.ic, p.h, p.w, p.groups, p.oc, p.kh, p.kw, p.dh, p.dw, p.pad_t, p.pad_b,
            p.pad_l, p.pad_r, p.stride_h, p.stride_w, p.bias_mode, 0, p.relu, p.upper, k.layout, p.ins_h, p.ins_w,
            p.rshift, p.in_sign, p.w_sign, p.b_sign, 0, 0, 0, 0, 0, k.three_ic, node);
      else if (k.three_ic)
        nodechip_conv_forward_parallel_fix8b_3ic(kIn, kOut, kWeight, kBias, p.n, p.ic, p.h, p.w, p.groups, p.oc, p.kh,
                                                 p.kw, p.dh, p.dw, p.pad_t, p.pad_b, p.pad_l, p.pad_r, p.stride_h,
                                                 p.stride_w, p.bias_mode, 0, k.hsecs, k.nsecs, 1, k.ocsecs, p.relu,
                                                 p.upper, k.layout, p.ins_h, p.ins_w, p.rshift, p.in_sign, p.w_sign,
                                                 p.b_sign, 3, 0, 0, 0, 0, node);
      else
        nodechip_conv_forward_parallel_fix8b(kIn, kOut, kWeight, kBias, p.n, p.ic, p.h, p.w, p.groups, p.oc, p.kh,
                                             p.kw, p.dh, p.dw, p.pad_t, p.pad_b, p.pad_l, p.pad_r, p.stride_h,
                                             p.stride_w, p.bias_mode, 0, k.hsecs, k.nsecs, 1, k.ocsecs, p.relu,
                                             p.upper, k.layout, p.ins_h, p.ins_w, p.rshift, p.in_sign, p.w_sign,
                                             p.b_sign, 0, 0, 0, 0, 0, node);
    }));
    const std::vector<u8> got = get<u8>(rig, kOut, want.size());
    size_t bad = 0;
    while (bad < got.size() && got[bad] == want[bad]) bad++;
    ASSERT_EQ(bad, got.size()) << "first difference at byte " << bad << ": " << int(got[bad]) << " want "
                               << int(want[bad]);
  }
}

std::vector<Case> worker_cases() {
  std::vector<Case> v;
  {
    Conv p = C(5, 6, 9, 11, 10, 3, 1, 1);  // 5 items: the second group carries 3 padding items
    p.bias_mode = 1, p.b_sign = true, p.in_sign = true, p.w_sign = true, p.rshift = 3;
    v.push_back({"3x3 pad 1, five items, signed bias, rows in 3 and batch in 2 sections", p, 1, 3, 2, 1, false});
  }
  {
    Conv p = C(4, 70, 5, 6, 130, 1, 1, 0);  // above 64 input channels; 65-channel sections span two lane rows
    p.bias_mode = 2, p.b_sign = true, p.w_sign = true, p.rshift = 6, p.relu = true, p.upper = 20;
    v.push_back({"1x1, 70 -> 130 in two sections, layout 0, bias behind the weights, ReLU clamped at 20", p, 0, 2, 1,
                 2, false});
  }
  {
    Conv p = C(3, 3, 17, 15, 8, 7, 2, 0);
    p.pad_t = 3, p.pad_b = 2, p.pad_l = 1, p.pad_r = 3, p.w_sign = true, p.rshift = 5, p.relu = true;
    v.push_back({"7x7 stride 2, asymmetric pads, ReLU without a clamp", p, 0, 2, 1, 1, false});
  }
  {
    Conv p = C(8, 8, 7, 6, 6, 3, 1, 1);
    p.groups = 2, p.dh = 2, p.dw = 2, p.pad_t = p.pad_b = p.pad_l = p.pad_r = 2, p.in_sign = true, p.w_sign = true;
    p.rshift = 4;
    v.push_back({"dilation 2, two groups, two batch groups in two sections", p, 1, 3, 2, 1, false});
  }
  {
    Conv p = C(4, 5, 4, 5, 4, 3, 1, 1);
    p.ins_h = p.ins_w = 1, p.in_sign = true, p.w_sign = true, p.bias_mode = 1, p.b_sign = true, p.rshift = 2;
    v.push_back({"zero insertion: slices that start between inserted rows", p, 0, 4, 1, 1, false});
  }
  {
    Conv p = C(6, 3, 23, 20, 12, 3, 2, 0);
    p.stride_w = 1, p.pad_l = 1, p.pad_r = 1, p.w_sign = true, p.bias_mode = 1, p.b_sign = true, p.rshift = 4;
    v.push_back({"three-channel form, layout 1, rows in 3 sections", p, 1, 3, 2, 1, true});
  }
  {
    Conv p = C(4, 3, 20, 18, 70, 5, 1, 0);
    p.stride_h = 2, p.stride_w = 2, p.pad_l = 2, p.pad_r = 1, p.w_sign = true, p.in_sign = true, p.bias_mode = 2;
    p.rshift = 6;
    v.push_back({"three-channel form, layout 0, bias behind the weights, 70 output channels", p, 0, 2, 1, 2, true});
  }
  {
    // 130 output channels (three lane rows) with 66 KB of weight records and
    // slices of 3 x 2^24 products: the first slice convolves two parts, each
    // after its records; the last stores three parts.
    Conv p = C(4, 344, 24, 24, 130, 1, 1, 0);
    p.bias_mode = 1, p.b_sign = true, p.w_sign = true, p.rshift = 7, p.relu = true, p.upper = 30;
    v.push_back({"first and last slices in lane-row parts, ReLU clamped", p, 1, 2, 1, 1, false});
  }
  {
    Conv p = C(4, 40, 16, 16, 150, 3, 1, 1);
    p.bias_mode = 2, p.b_sign = true, p.in_sign = true, p.w_sign = true, p.rshift = 8;
    v.push_back({"one slice in parts, bias behind the weights", p, 0, 1, 1, 1, false});
  }
  {
    // Pads of 4 over 5 rows with 11 row sections: the first and last
    // sections' windows lie in the padding and give the bias, requantised.
    Conv p = C(4, 3, 5, 5, 5, 3, 1, 4);
    p.bias_mode = 1, p.b_sign = true, p.in_sign = true, p.w_sign = true, p.rshift = 2;
    v.push_back({"row sections that see no input row, signed bias", p, 0, 11, 1, 1, false});
    p.bias_mode = 2, p.relu = true, p.rshift = 1;
    v.push_back({"row sections that see no input row, bias behind the weights, ReLU", p, 1, 11, 1, 1, false});
    p.bias_mode = 0;
    v.push_back({"row sections that see no input row, no bias", p, 0, 11, 1, 1, false});
  }
  {
    Conv p = C(4, 2, 3, 4, 3, 2, 1, 3);
    p.ins_h = 2, p.in_sign = true, p.w_sign = true, p.bias_mode = 1, p.b_sign = true, p.rshift = 1;
    v.push_back({"zero insertion: sections inside the padding and between inserted rows", p, 0, 9, 1, 1, false});
  }
  return v;
}

TEST(ConvFix8b, WorkersAgainstReference) {
  for (const Case &k : worker_cases()) run_case(k, all_schedules());
}

// Several output sections in one pipeline, each section's weights loaded in
// pieces into the other area while the section before convolves.
std::vector<Case> two_area_cases() {
  std::vector<Case> v;
  for (int n : {1, 4}) {
    // 200 channels: lane rows 2, 1, 1 (the last of 8 channels), 3 row
    // sections each; bias mode 1's halfwords come with the last piece.
    Conv p = C(n, 70, 9, 9, 200, 3, 1, 1);
    p.bias_mode = 1, p.b_sign = true, p.in_sign = true, p.w_sign = true, p.rshift = 7, p.relu = true;
    v.push_back({n == 1 ? "three sections x three row sections, one item" : "three sections x three row sections, "
                                                                            "four items",
                 p, 1, 3, 1, 3, false});
  }
  {
    Conv p = C(8, 36, 7, 6, 140, 3, 2, 1);  // two batch groups in two sections: 2 x 2 steps a section
    p.bias_mode = 2, p.b_sign = true, p.w_sign = true, p.rshift = 6, p.relu = true, p.upper = 25;
    v.push_back({"three sections x batch and row sections, bias behind the weights, layout 0", p, 0, 2, 2, 3, false});
  }
  {
    Conv p = C(1, 40, 6, 6, 160, 1, 1, 0);  // one step a section: each loads the next one's weights whole
    p.groups = 2, p.in_sign = true, p.w_sign = true, p.rshift = 5;
    v.push_back({"two groups of two sections, one step each", p, 1, 1, 1, 2, false});
  }
  {
    // 260 channels of 344-byte records: the first section's first slice
    // convolves in parts, each after its records; the last section's last
    // slice stores in parts.
    Conv p = C(4, 344, 24, 24, 260, 1, 1, 0);
    p.bias_mode = 1, p.b_sign = true, p.w_sign = true, p.rshift = 7, p.relu = true, p.upper = 30;
    v.push_back({"first section's first slice and last section's last slice in parts", p, 1, 2, 1, 2, false});
  }
  {
    // 7x7 stride 15 over 672 channels, 129 output channels in two sections
    // of up to two lane rows of 32.2 KB records, with 64.6 KB input slices:
    // one weight area fits, two do not.
    Conv p = C(4, 672, 7, 71, 129, 7, 15, 0);
    p.bias_mode = 1, p.w_sign = true, p.in_sign = true, p.rshift = 10;
    v.push_back({"two sections, room for one weight area only", p, 1, 1, 1, 2, false});
  }
  return v;
}

TEST(ConvFix8b, SectionsShareThePipeline) {
  for (const Case &k : two_area_cases()) run_case(k, all_schedules());
}

TEST(ConvFix8b, WrapperPlansItself) {
  // A plane too large for one slice: the split cuts output rows.
  Conv big = C(4, 4, 180, 180, 4, 3, 1, 1);
  big.w_sign = true, big.rshift = 4, big.bias_mode = 1;
  Conv three = C(2, 3, 30, 28, 16, 3, 2, 0);
  three.pad_l = three.pad_r = 1, three.w_sign = true, three.rshift = 3;
  // Fits one slice, but 151 M products run as three pipeline steps.
  Conv steps = C(4, 64, 32, 32, 64, 3, 1, 1);
  steps.w_sign = true, steps.rshift = 9, steps.bias_mode = 1;
  conv_secs_info_t secs = {};
  ASSERT_EQ(global_conv_data_split_fix8b(4, 64, 32, 32, 64, 32, 32, 1, 3, 3, 1, 1, 1, 1, 1, 0, 0, &secs), 1);
  EXPECT_EQ(secs.hsecs, 1u);
  secs.wsecs = 1;
  conv_pipeline_secs(&secs, CONV_FIX8B_PIPE_STEP_MACS, 4, 64, 1, 64, 3, 3, 32, 32);
  EXPECT_EQ(secs.hsecs, 3u);
  const Case cases[] = {
      {"3x3 over 180 x 180: cut into row sections", big, 1, 0, 0, 0, false},
      {"three-channel form through the wrapper", three, 1, 0, 0, 0, true},
      {"3x3 32x32x64->64 of 4 items in pipeline steps", steps, 1, 0, 0, 0, false},
  };
  for (const Case &k : cases) run_case(k, {deferred(5)});
}

TEST(ConvFix8bPlan, PipelineSections) {
  struct {
    const char *what;
    int n, ic, oc, k, hw;
    u32 hsecs;
  } cases[] = {
      {"batch 4: 151 M products in three steps", 4, 64, 64, 3, 32, 3},
      {"batch 1 costs whole words: as batch 4", 1, 64, 64, 3, 32, 3},
      {"batch 5: two words", 5, 64, 64, 3, 32, 5},
      {"1x1 56x56x256->64 of one item", 1, 256, 64, 1, 56, 4},
      {"weights outweigh the products: a step covers half their load", 1, 512, 512, 3, 7, 3},
      {"never fewer rows than the count of items", 4, 512, 512, 3, 7, 7},
      {"13x13x512->1024 of one item", 1, 512, 1024, 3, 13, 12},
  };
  for (const auto &k : cases) {
    SCOPED_TRACE(k.what);
    conv_secs_info_t secs = {1, 1, 1, 1, 1};
    conv_fix8b_pipeline_secs(&secs, k.n, k.ic, 1, k.oc, k.k, k.k, k.hw, k.hw);
    EXPECT_EQ(secs.hsecs, k.hsecs);
    EXPECT_EQ(secs.ocsecs, 1u);
    EXPECT_EQ(secs.nsecs, 1u);
  }
}

TEST(ConvFix8bPlan, WeightAreas) {
  // The wrapper's plan: sections of whole lane rows, two weight areas when
  // there is a next section and room, each section alternating and loaded
  // during the one before.
  struct {
    const char *what;
    int n, ic, oc, k, hw;
    u32 ocsecs;
    int wbufs;
    std::vector<int> lanes;
  } cases[] = {
      {"13x13x1024->1024 of one item: 7 sections of 3 or 2 lane rows", 1, 1024, 1024, 3, 13, 7, 2,
       {3, 3, 2, 2, 2, 2, 2}},
      {"the same of four items", 4, 1024, 1024, 3, 13, 7, 2, {3, 3, 2, 2, 2, 2, 2}},
      {"13x13x512->1024: one section, one area", 1, 512, 1024, 3, 13, 1, 1, {16}},
  };
  for (const auto &k : cases) {
    SCOPED_TRACE(k.what);
    conv_secs_info_t secs = {};
    ASSERT_EQ(global_conv_data_split_fix8b(k.n, k.ic, k.hw, k.hw, k.oc, k.hw, k.hw, 1, k.k, k.k, 1, 1, 1, 1, 1, 0, 0,
                                           &secs),
              1);
    secs.wsecs = 1;
    conv_fix8b_pipeline_secs(&secs, k.n, k.ic, 1, k.oc, k.k, k.k, k.hw, k.hw);
    EXPECT_EQ(secs.ocsecs, k.ocsecs);
    conv_fix8b_plan_t p;
    const conv_window_t w = conv_window_of(k.k, k.k, 1, 1, 1, 1, 1, 1, 1, 1);
    EXPECT_LE(conv_fix8b_plan_of(&p, k.n, k.ic, k.hw, k.hw, 1, k.oc, &w, 1, 1, &secs, 0), 1u << 19);
    EXPECT_TRUE(local_areas_valid(p.areas, CONV_FIX8B_AREA_COUNT));
    EXPECT_EQ(p.wbufs, k.wbufs);
    int oc0 = 0;
    for (int os = 0; os < int(secs.ocsecs); os++) {
      SCOPED_TRACE(os);
      const conv_fix8b_section_t sec = conv_fix8b_section_of(&p, 0, os);
      EXPECT_EQ(sec.oc0, oc0);
      EXPECT_EQ(sec.lanes, k.lanes[size_t(os)]);
      oc0 += sec.ch;
      EXPECT_EQ(sec.wt, p.wt[os & 1]);
      EXPECT_EQ(sec.prefetched, k.wbufs == 2 && os > 0);
      // Only the call's first and last slices go in parts.
      const conv_fix8b_step_t first = conv_fix8b_step_of(&p, &sec, 0, 0);
      const conv_fix8b_step_t last = conv_fix8b_step_of(&p, &sec, p.nsecs - 1, p.hsecs - 1);
      if (sec.prefetched) {
        EXPECT_EQ(first.weight_lanes, 0);
      }
      if (k.wbufs == 2 && os > 0) {
        EXPECT_EQ(first.head, 1);
      }
      if (k.wbufs == 2 && os + 1 < int(secs.ocsecs)) {
        EXPECT_EQ(last.tail, 1);
      }
    }
    EXPECT_EQ(oc0, k.oc);
  }
  // Two weight areas that do not fit with the slices: one, shared in turn
  // (two output rows 15 apart read 22 input rows, two banks a buffer).
  conv_fix8b_plan_t p;
  const conv_window_t seven = conv_window_of(7, 7, 1, 1, 0, 0, 0, 0, 15, 15);
  const conv_secs_info_t two = {2, 1, 1, 1, 1};
  EXPECT_LE(conv_fix8b_plan_of(&p, 4, 672, 22, 71, 1, 129, &seven, 1, 1, &two, 0), 1u << 19);
  EXPECT_EQ(p.ihs, 22);
  EXPECT_EQ(p.wbufs, 1);
  EXPECT_EQ(conv_fix8b_section_of(&p, 0, 1).prefetched, 0);
  EXPECT_EQ(conv_fix8b_section_of(&p, 0, 1).wt, 0u);
}

TEST(ConvFix8bPlan, WeightPiecesAhead) {
  struct {
    const char *what;
    int ch, steps, i;
    conv_fix8b_piece_t want;  // c0, count
  } cases[] = {
      {"147 channels over 12 of 13 steps: the first three take 13", 147, 13, 0, {0, 13}},
      {"the fourth takes 12", 147, 13, 3, {39, 12}},
      {"the twelfth ends the channels", 147, 13, 11, {135, 12}},
      {"none with the last step", 147, 13, 12, {0, 0}},
      {"one step: it loads the whole section", 64, 1, 0, {0, 64}},
      {"two steps: the first loads all", 130, 2, 0, {0, 130}},
      {"two steps: the last none", 130, 2, 1, {0, 0}},
      {"fewer channels than steps: one each", 3, 9, 2, {2, 1}},
      {"fewer channels than steps: then none", 3, 9, 3, {0, 0}},
      {"no such step", 64, 4, -1, {0, 0}},
  };
  for (const auto &k : cases) {
    const conv_fix8b_piece_t got = conv_fix8b_prefetch_of(k.ch, k.steps, k.i);
    EXPECT_EQ(got.c0, k.want.c0) << k.what;
    EXPECT_EQ(got.count, k.want.count) << k.what;
  }
}

TEST(ConvFix8b, WrapperCutsOneItemLikeFour) {
  // One item in a word of four: as many pipeline steps as a batch of four.
  Conv one = C(1, 64, 32, 32, 64, 3, 1, 1);
  one.w_sign = true, one.in_sign = true, one.rshift = 9, one.bias_mode = 1, one.relu = true;
  conv_secs_info_t secs = {};
  ASSERT_EQ(global_conv_data_split_fix8b(1, 64, 32, 32, 64, 32, 32, 1, 3, 3, 1, 1, 1, 1, 1, 0, 0, &secs), 1);
  secs.wsecs = 1;
  conv_fix8b_pipeline_secs(&secs, 1, 64, 1, 64, 3, 3, 32, 32);
  EXPECT_EQ(secs.hsecs, 3u);
  run_case({"3x3 32x32x64->64 of 1 item in pipeline steps", one, 1, 0, 0, 0, false}, all_schedules());
}

TEST(ConvFix8b, Refusals) {
  const char *where = "firmware/layers/conv/";
  // Input-channel sections do not exist in this layer.
  expect_assert([](cmd_id_node_t *n) {
    nodechip_conv_forward_parallel_fix8b(kIn, kOut, kWeight, kBias, 4, 8, 6, 6, 1, 4, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, 0,
                                         0, 1, 1, 2, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, n);
  }, "ASSERT_FS", where, "nodechip_conv_forward_parallel_fix8b", "1 == icsecs");
  // The three-channel form folds kernel rows: no vertical pad.
  expect_assert([](cmd_id_node_t *n) {
    nodechip_conv_forward_parallel_fix8b_with_data_split(kIn, kOut, kWeight, kBias, 4, 3, 8, 8, 1, 4, 3, 3, 1, 1, 1,
                                                         1, 0, 0, 1, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                                         1, n);
  }, "ASSERT_FS", where, "nodechip_conv_forward_parallel_fix8b_with_data_split",
                "(input_c == 3) && (ins_h == 0) && (dh == 1) && (pad_h == 0) && (pad_h_after == 0) && (groups == 1)");
  // No plan fits: the wrapper logs the split's verdict and stops instead of
  // running the worker on counts it never received.
  FirmwareRig rig;
  const FwOutcome out = rig.run_checks([](cmd_id_node_t *n) {
    nodechip_conv_forward_parallel_fix8b_with_data_split(kIn, kOut, kWeight, kBias, 4, 4000, 12, 12, 1, 64, 11, 11, 1,
                                                         1, 0, 0, 0, 0, 1, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                                         0, 0, 0, n);
  });
  const size_t logged = out.uart.find("The input size is too large, cannot split data\n");
  const size_t stopped = out.uart.find(
      "ASSERT_FS firmware/layers/conv/conv_fix8b.cpp: nodechip_conv_forward_parallel_fix8b_with_data_split: ");
  EXPECT_TRUE(out.asserted);
  ASSERT_NE(logged, std::string::npos) << out.uart;
  ASSERT_NE(stopped, std::string::npos) << out.uart;
  EXPECT_LT(logged, stopped);
  // What did not fit: the weights of one output lane row, 4000 input channels of 11 x 11, twice.
  EXPECT_NE(out.uart.find(": split != 0\nASSERT info: nodechip_conv_forward_parallel_fix8b: the weights of one "
                          "section, a kernel of 11 x 11 over 4000 input channels for 1 output lane rows, need 983040 "
                          "bytes a lane in their two buffers, past local memory's 524288\n",
                          stopped),
            std::string::npos)
      << out.uart;
  EXPECT_EQ(rig.commands_issued(), 0u);
}

}  // namespace
}  // namespace zv::test::conv_fix
