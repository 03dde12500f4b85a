// 8-bit convolution of 4N tensors in device memory (API 83): the general
// worker, the worker for three-channel images and the wrapper that plans both.
//
// Tensors hold four batch items per 32-bit word (item 4g + b in byte b of the
// words of group g); every move counts words and batch groups of four. Weights
// are int8, one record per output channel (icg rounded up to 4, times kh x kw
// bytes; bias mode 2 appends a 4-byte field whose first half is the 16-bit
// bias); bias mode 1 reads one 16-bit bias per output channel from its own
// array. weight_layout 0 keeps the kernel positions innermost within each group
// of four input channels ([icg/4][kh][kw][4]), 1 the input channels
// ([kh][kw][icg/4][4]).
//
// The work is cut into output-channel sections of whole lane rows (the
// section's weights loaded once), then batch sections and output-row sections
// of the full width; input and output slices are double-buffered so that the
// load of the next slice and the store of the previous one overlap the
// convolution of the current one. With several sections and room for two
// weight areas, the sections run as one pipeline: the next section's weights
// load into the other area, a piece with each of the current section's steps,
// while it convolves.
//
// The three-channel worker folds the kernel rows into the channels: local
// channel c x kh + r holds input rows r, r + stride_h, ... of channel c, so the
// command sees 3 kh channels, a 1 x kw kernel and row stride 1.
#pragma once

#include "cmd/cmd_framework.h"
#include "cmd/conv_window.h"
#include "cmd/data_split.h"
#include "cmd/local_areas.h"
#include "cmd/local_mem.h"
#include "layers/conv/conv.h"
#include "layers/conv/depthwise.h"
#include "runtime/assert.h"
#include "runtime/types.h"

#define CONV_FIX8B_AREA_COUNT 6

// The local layout of one call, from its largest slice. Offsets are per lane,
// untagged; each weight area holds a section's weight records (bias mode 1:
// then its 16-bit biases).
typedef struct {
  int icg, ocg;        // channels per group
  int ch;              // channels the command sees per group (3 kh for three-channel images)
  int ch4;             // ch rounded up to 4
  int kh, kw;          // the command's kernel (1 x kw for three-channel images)
  int khe, kwe;        // dilated extents of the layer's kernel
  int oh, ow, nq;      // output extent, batch groups of four
  int ocs, nsq, ohs, ihs;  // lane rows of output channels, batch groups, output and input rows per slice
  u32 rec;             // weight bytes per output channel
  u32 bias;            // offset of the bias within the weight area (bias modes 1 and 2)
  u32 in[2], out[2];   // double buffers
  u32 wt[2];           // weight areas (the second only when wbufs is 2)
  int wbufs;           // weight areas: 2 when the sections' weights alternate
  int ocr, oc_live;    // lane rows of a group's output channels, sections holding any
  int sections;        // sections holding channels, over all groups
  int ks[4];           // kernel strides (input group, output row, row, column) in words
  local_area_t areas[CONV_FIX8B_AREA_COUNT];
  // What the steps read: the call's geometry and counts, and the section
  // cuts (computed once: the issue loop divides no more).
  conv_window_t w;
  int h, bias_mode, three_ic, ocsecs, nsecs, hsecs;
  conv_cut_t oc_cut, n_cut, h_cut;  // output-lane rows of a group, batch groups, output rows
} conv_fix8b_plan_t;

// Input rows of one output-row slice of a (zero-inserted) input of h rows.
typedef struct {
  int first, count;  // real input rows
  int pad_t, pad_b;  // padding and inserted zeros above and below them
} conv_fix8b_rows_t;

// Bytes of one output channel's weight record: the command's channels per
// group rounded up to 4 (3 kh folded channels for three-channel images), times
// its taps (kw for three-channel images), plus the 4-byte bias field of bias
// mode 2. In the caller's width: 64 bits for records not checked yet.
template <typename T>
static inline T conv_fix8b_record_bytes(const conv_window_t *w, T icg, int three_ic, int bias_mode) {
  const T ch = three_ic ? 3 * (T)w->kh : icg, taps = three_ic ? (T)w->kw : (T)w->kh * w->kw;
  return (ch + 3) / 4 * 4 * taps + (bias_mode == 2 ? 4 : 0);
}

// An output-channel section of a group: one pipeline run, its weights loaded
// once (with the first slice).
typedef struct {
  int g, oc0, ch;          // output channels [oc0, oc0 + ch) of group g; ch 0: an empty section
  int lanes;               // lane rows they take
  conv_edge_parts_t edge;  // parts of the first and the last slice of one batch group
  int index;               // place among the call's sections holding channels
  u32 wt;                  // its weight area
  int prefetched;          // its weights load during the section before
} conv_fix8b_section_t;

// Channels [c0, c0 + count) of the next section's weights that one step of a
// section loads (count 0: none).
typedef struct {
  int c0, count;
} conv_fix8b_piece_t;

// One slice of a section: batch groups [g0, g0 + gn), output rows [oh0, oh0 +
// rows) and the input rows they read.
typedef struct {
  int g0, gn;
  int oh0, rows;
  conv_fix8b_rows_t in;
  int zero;  // the rows see no input row: `in` counts zero rows to convolve
} conv_fix8b_slice_t;

// One pipeline step: a slice and what is issued for it.
typedef struct {
  conv_fix8b_slice_t at;
  int first, last;        // the section's first / last slice
  int head, tail;         // parts the first slice's weights load in / the last slice stores in (1: whole)
  int parts;              // lane-row parts convolved one by one: the larger of the two
  int weight_lanes;       // lane rows whose weights load before the first part (0: none this step)
  int load_bias;          // the section's 16-bit biases load with this step (bias mode 1)
  int weights_in_parts;   // each later part loads its own weights before its convolution
  int store_parts;        // each part stored as soon as it is done
} conv_fix8b_step_t;

extern "C" {

// Rows [oh0, oh0 + rows) of the output: the run helper's
// (conv_run_inserted_of), count 0 and pad_t the lead when the windows reach
// no real row. Pure.
void conv_fix8b_rows_of(conv_fix8b_rows_t *r, int oh0, int rows, int stride_h, int khe, int pad_h,
                        int ins_h, int h);

// The layout of a call with the given section counts (hsecs, nsecs and
// ocsecs of `secs`); three_ic selects the three-channel form. Pure. Returns
// the bytes per lane the layout ends at.
u32 conv_fix8b_plan_of(conv_fix8b_plan_t *plan, int input_n, int input_c, int input_h, int input_w, int groups,
                       int output_c, const conv_window_t *w, int bias_mode, int weight_layout,
                       const conv_secs_info_t *secs, int three_ic);
// Output-channel section os of group g. Pure.
conv_fix8b_section_t conv_fix8b_section_of(const conv_fix8b_plan_t *p, int g, int os);
// The piece of the next section's weights (of `ch` channels) loaded by step i
// of a section of `steps` steps: the channels in even pieces, one a step from
// the first, at least one channel each, none with the last of several steps.
// Pure.
conv_fix8b_piece_t conv_fix8b_prefetch_of(int ch, int steps, int i);
// The step of batch section n_sec and row section h_sec of a section. Pure.
conv_fix8b_step_t conv_fix8b_step_of(const conv_fix8b_plan_t *p, const conv_fix8b_section_t *sec, int n_sec,
                                     int h_sec);

// Raises the row sections of a split for the pipeline (conv_pipeline_secs at
// CONV_FIX8B_PIPE_STEP_MACS), counting the products of whole 4N words: the
// engine computes a word of four items at once, so a batch of one costs as
// much as four. Where the weights outweigh the products, the sections stop
// where a step's convolution no longer covers half the weights' load (the
// first step's parts convolve while the rest of the weights arrive), unless
// the count of items alone asked for more. Pure.
void conv_fix8b_pipeline_secs(conv_secs_info_t *secs, int input_n, int input_c, int groups, int output_c, int kh,
                              int kw, int output_h, int output_w);

void nodechip_conv_forward_parallel_fix8b_with_data_split(
    u64 input_addr, u64 output_addr, u64 weight_addr, u64 bias_addr, int input_n, int input_c,
    int input_h, int input_w, int groups, int output_c, int kh, int kw, int dh, int dw, int pad_h,
    int pad_h_after, int pad_w, int pad_w_after, int stride_h, int stride_w, int bias_mode,
    int unused, int if_relu, int relu_upper_limit, int weight_layout, int ins_h, int ins_w,
    int rshift, int input_sign, int weight_sign, int bias_sign, int output_mode, int rq0, int rq1,
    int rq2, int rq3, int use_3ic, cmd_id_node_t *node);

void nodechip_conv_forward_parallel_fix8b(
    u64 input_addr, u64 output_addr, u64 weight_addr, u64 bias_addr, int input_n, int input_c,
    int input_h, int input_w, int groups, int output_c, int kh, int kw, int dh, int dw, int pad_h,
    int pad_h_after, int pad_w, int pad_w_after, int stride_h, int stride_w, int bias_mode,
    int unused, int hsecs, int nsecs, int icsecs, int ocsecs, int if_relu, int relu_upper_limit,
    int weight_layout, int ins_h, int ins_w, int rshift, int input_sign, int weight_sign,
    int bias_sign, int output_mode, int rq0, int rq1, int rq2, int rq3, cmd_id_node_t *node);

void nodechip_conv_forward_parallel_fix8b_3ic(
    u64 input_addr, u64 output_addr, u64 weight_addr, u64 bias_addr, int input_n, int input_c,
    int input_h, int input_w, int groups, int output_c, int kh, int kw, int dh, int dw, int pad_h,
    int pad_h_after, int pad_w, int pad_w_after, int stride_h, int stride_w, int bias_mode,
    int unused, int hsecs, int nsecs, int icsecs, int ocsecs, int if_relu, int relu_upper_limit,
    int weight_layout, int ins_h, int ins_w, int rshift, int input_sign, int weight_sign,
    int bias_sign, int output_mode, int rq0, int rq1, int rq2, int rq3, cmd_id_node_t *node);
}

// The 8-bit convolution commands and the Winograd commands (float and
// 8-bit) hold a row's input and output widths in 12-bit fields. A wider row is convolved in column
// pieces: near-equal runs of output columns, each reading its window's
// overlap with its neighbours and taking its own share of the row's pads.
#define CONV_WIDTH_FIELD (1 << 12)

static inline int conv_row_fits_width_fields(i64 input_w, i64 ow) {
  return input_w < CONV_WIDTH_FIELD && ow < CONV_WIDTH_FIELD;
}

// The column piece of output columns [ow0, ow0 + ow) of a row of input_w
// columns with ins zeros inserted between neighbours: the real columns its
// windows read and the pads (and inserted zeros) around them (the run
// helper's).
static inline dw_cols_t conv_cols_of(int ow0, int ow, int stride_w, int kw_ext, int pad_l, int ins, int input_w) {
  const conv_run_t r = conv_run_inserted_of(ow0, ow, stride_w, kw_ext, pad_l, input_w, ins);
  const dw_cols_t c = {ow0, ow, r.first, r.count, r.pad_lo, r.pad_hi};
  return c;
}

// Calls piece(c, check_only) for every column piece of a row of input_w
// input and ow output columns (window of kw_ext columns, stride_w apart,
// pad_l before the row, ins zeros inserted between input columns), first
// each with check_only 1 (the caller plans and checks it: nothing is
// issued), then each with 0 (the caller issues it). Every piece's input and
// output fit the width fields, and every piece starts at a multiple of
// `align` output columns (the Winograd command's tiles are two columns
// wide: a piece keeps the row's tiles).
template <typename F>
static inline void conv_for_each_wide_row_piece(const char *layer, int input_w, int ow, int kw_ext, int stride_w,
                                                int pad_l, int ins, int align, F piece) {
  const int field = CONV_WIDTH_FIELD;
  ASSERT_FS_AS(layer, kw_ext < field, "%s: a kernel of %d columns passes the %d-column field", layer, kw_ext,
               field - 1);
  // Pieces of at most `per` units of `align` columns.
  const int per = ((field - 1 - kw_ext) / stride_w + 1) / align, units = (int)ceil_div(ow, align);
  ASSERT_FS_AS(layer, per > 0, "%s: a kernel of %d columns passes the %d-column field", layer, kw_ext, field - 1);
  const int count = (int)ceil_div(units, per);
  for (int check = 1; check >= 0; check--)
    for (int k = 0; k < count; k++) {
      const int ow0 = align * conv_sec_start(units, count, k), end = align * conv_sec_start(units, count, k + 1);
      const dw_cols_t c = conv_cols_of(ow0, (end < ow ? end : ow) - ow0, stride_w, kw_ext, pad_l, ins, input_w);
      if (check)
        ASSERT_FS_AS(layer, c.w > 0, "%s: output columns %d.. read only padding", layer, c.ow0);
      piece(c, check);
    }
}

// API 83.
typedef struct {
  u64 input_addr;
  u64 output_addr;
  u64 weight_addr;
  u64 bias_addr;
  i32 input_n;
  i32 input_c;
  i32 input_h;
  i32 input_w;
  i32 groups;
  i32 output_c;
  i32 kh;
  i32 kw;
  i32 dh;
  i32 dw;
  i32 pad_h;
  i32 pad_h_after;
  i32 pad_w;
  i32 pad_w_after;
  i32 stride_h;
  i32 stride_w;
  i32 using_bias;
  i32 unused;
  u32 use_winograd;
  i32 hsecs;
  i32 nsecs;
  i32 icsecs;
  i32 ocsecs;
  i32 if_relu;
  i32 relu_upper_limit;
  i32 weight_layout;
  i32 ins_h;
  i32 ins_w;
  i32 rshift;
  i32 opd0_sign;
  i32 opd1_sign;
  i32 opd2_sign;
  i32 input_mode;
  i32 use_3ic;
} FW_PACKED zv_api_conv_forward_parallel_fix8b_t;
static_assert(sizeof(zv_api_conv_forward_parallel_fix8b_t) == 168,
              "zv_api_conv_forward_parallel_fix8b_t is 168 bytes");

extern "C" u32 zv_api_conv_forward_parallel_fix8b(u8 *param, u32 size);
