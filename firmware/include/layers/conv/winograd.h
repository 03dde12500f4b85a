// Float32 3x3 convolution, stride 1, on the tensor engine's Winograd command
// from weights the host has already transformed into 4 x 4 tiles (API 49 with
// use_winograd 1 or 2), in the overlapped slice pipeline of the convolution.
//
// use_winograd 1: weights [icg][ocg][16] per group, bias [ocg];
// use_winograd 2: weights per lane [L][icg][ocn][16] (local channel j of lane L
// is output channel 64 j + L), bias [L][ocn]; one output-lane section only.
// Slices take the full width; an odd row count or width is computed with one
// extra bottom row or right column of padding.
//
// The plan (wino_plan_of: layout, window, cuts) is computed once per call;
// each slice (wino_slice_of: output-lane section, batch section, row chunk)
// and each of its steps (winograd_step_of: input-channel section) say what
// they load and how they convolve, and the layer issues from them.
#pragma once

#include "cmd/cmd_framework.h"
#include "cmd/conv_window.h"
#include "cmd/data_split.h"
#include "cmd/local_areas.h"
#include "layers/conv/conv.h"
#include "layers/conv/conv_sections.h"
#include "runtime/types.h"

#define WINO_AREA_COUNT 8

typedef struct {
  int icg, ocg, ocn, ocns, icmax, nmax, ohc, ihmax, oh, ow;
  int resident;
  u64 bias_size, wsize, in_size, max_ofsize;
  u64 bias[2], weight[2], input[2], output[2];
  u64 top_local_offset1;
  local_area_t areas[WINO_AREA_COUNT];
} wino_layout_t;

// The window of the transformed 3 x 3 kernel: stride 1, no dilation, the
// call's pads.
static inline conv_window_t wino_window_of(int pad_t, int pad_b, int pad_l, int pad_r) {
  return conv_window_of(3, 3, 1, 1, pad_t, pad_b, pad_l, pad_r, 1, 1);
}

// The output extents of the window over input_h x input_w:
// conv_window_extent's where the window fits the padded input; where it does
// not, by how much it falls short (0, or negative), which the callers' checks
// refuse and report as the count it is. Built from the pads, so that the
// window's constant kernel and stride fold away (no division on the core).
static inline conv_extent_t wino_extent_of(int pad_t, int pad_b, int pad_l, int pad_r, i64 input_h, i64 input_w) {
  const conv_window_t w = wino_window_of(pad_t, pad_b, pad_l, pad_r);
  conv_extent_t e = conv_window_extent(&w, input_h, input_w);
  if (e.oh == 0) e.oh = input_h + pad_t + pad_b + 1 - e.kh;
  if (e.ow == 0) e.ow = input_w + pad_l + pad_r + 1 - e.kw;
  return e;
}

// What every step of one call shares.
typedef struct {
  wino_layout_t l;
  conv_window_t w;
  int khe;        // effective kernel rows
  int pad_r_cmd;  // right padding of the command: one more column for an odd width
  int input_n, input_c, input_h, input_w, groups, output_c;
  int gw_in, gw_out;  // a column piece's whole row lengths in device memory (0: its own rows)
  int have_bias, result_add, use_winograd;
  int ocsecs, icsecs, nsecs, hsecs;
  int lanes_used;                    // lanes a group's output channels take
  conv_cut_t oc_cut, n_cut, ic_cut;  // output-lane rows, batch, input channels
} wino_plan_t;

// One output slice: output-lane section oc_sec, batch section n_sec, row
// chunk h_sec (output rows from h_sec * l.ohc, l.ohc of them or the rest) of
// group g, and the input rows it reads.
typedef struct {
  conv_section_t at;  // the region; `out` is set by the issue loop (the buffers alternate)
  int oc_sec, n_sec, h_sec;
  int first, last;            // the group's first / last slice
  int load_bias;              // the output-lane section's biases load before it (sections not resident)
  int load_output;            // the values to add to load before it
  int in_row0, in_rows;       // input rows [in_row0, in_row0 + in_rows)
  int pad_top, pad_bottom;    // padding rows above and below them
  int odd_row;                // an odd row count: one more bottom padding row for the command
  int empty;                  // no input row: the layer refuses the call
} wino_slice_t;

// One step of a slice: input-channel section k.
typedef struct {
  int k, ic0, ic;      // input channels [ic0, ic0 + ic) of the group
  int first;           // the group's first step: loads on the caller's node, no copies to merge yet
  int load_weights;    // this section's weights (into the other buffer; not when resident)
  int accumulate;      // add to the output buffer's values
  int bias_now;        // add the bias in this step's convolution
} wino_step_t;

extern "C" {

// ---- Planning (pure) ----
void wino_layout_of(wino_layout_t *l, int input_n, int input_c, int input_h, int input_w, int groups, int output_c,
                    const conv_window_t *w, int have_bias, const conv_secs_info_t *secs);
// The plan of one call; the counts are positive.
void wino_plan_of(wino_plan_t *p, int input_n, int input_c, int input_h, int input_w, int groups, int output_c,
                  const conv_window_t *w, int have_bias, int result_add, int use_winograd,
                  const conv_secs_info_t *secs);
wino_slice_t wino_slice_of(const wino_plan_t *p, int g, int oc_sec, int n_sec, int h_sec);
wino_step_t winograd_step_of(const wino_plan_t *p, const wino_slice_t *s, int k);
// The bottom and right pads of w as the caller gave them, against what this
// shape leaves of the commands' 4-bit pad fields: the commands take an odd
// output width with one more column on the right and an odd row chunk with
// one more row below (at most right_cmd and bottom_cmd in all). Refused
// before any command, under `layer`, naming the pad and its limit here.
void wino_pads_check(const char *layer, const conv_window_t *w, int bottom_cmd, int right_cmd);

// ---- Layers ----
void nodechip_winograd_forward_parallel(u64 input_addr, u64 output_addr, u64 weight_addr, u64 bias_addr,
                                        int input_n, int input_c, int input_h, int input_w, int groups, int output_c,
                                        int pad_h_t, int pad_h_b, int pad_w_l, int pad_w_r, int have_bias,
                                        int result_add, int hsecs, int nsecs, int icsecs, int ocsecs, int if_relu,
                                        float relu_upper_limit, int use_winograd, cmd_id_node_t *node);
void nodechip_winograd_forward_parallel_with_data_split(u64 input_addr, u64 output_addr, u64 weight_addr,
                                                        u64 bias_addr, int input_n, int input_c, int input_h,
                                                        int input_w, int groups, int output_c, int pad_h_t,
                                                        int pad_h_b, int pad_w_l, int pad_w_r, int have_bias,
                                                        int result_add, int if_relu, float relu_upper_limit,
                                                        int use_winograd, cmd_id_node_t *node);
}
