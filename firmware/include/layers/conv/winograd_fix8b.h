// 8-bit Winograd F(2x2, 3x3) convolution of 4N tensors (API 83 with
// use_winograd 1): stride 1, no dilation, weights the host transformed into
// 4 x 4 tiles of int8 (16 words per group of four input channels).
//
// Weights: use_winograd 1 as [icg4 / 4][ocg][16 words] per group; 2 as
// [lane][ocn][icg4 / 4][16 words]; bias_mode 2 as arrangement 2 with each
// lane's 16-bit biases after its weights; bias_mode 1 a separate 16-bit array
// ([ocg], or [lane][ocn] for arrangement 2). In local memory every lane holds
// its output channels' tiles as [lane row][icg4 / 4][16 words].
//
// Output rows are cut into chunks of a multiple of four rows (no chunk of 1
// to 3 rows), batch into groups of four; input and output slices are
// double-buffered around the convolution of each slice.
//
// The plan (winograd_fix8b_plan_of) places the buffers; each output-lane
// section (winograd_fix8b_section_of) loads its weights and biases in one of
// three forms, then its steps (winograd_fix8b_step_of: one batch section's
// row chunk each) load their input slice, convolve, and store the step
// before.
#pragma once

#include "cmd/cmd_framework.h"
#include "cmd/conv_window.h"
#include "cmd/local_areas.h"
#include "layers/conv/winograd.h"
#include "runtime/types.h"

#define WINO8_AREA_COUNT 6

// How a section's weights (and biases) reach local memory.
#define WINO8_WEIGHTS_BY_CHANNEL 0  // arrangement 1: each output channel's tiles to its lane
#define WINO8_WEIGHTS_LANE_ROWS 1   // the section's lane rows of each lane's block (several sections)
#define WINO8_WEIGHTS_BLOCK 2       // each lane's whole block at once (one section)

// What every section and step of one call shares.
typedef struct {
  conv_window_t w;
  int input_n, input_c, input_h, input_w, groups, output_c;
  int bias_mode, use_winograd, hsecs, nsecs, ocsecs;
  int oh, ow;                       // output extent (may be 0 or negative: the layer refuses)
  int icg, ocg, icg4, g4;           // channels a group; input channels rounded up to fours, and the fours
  int ocn, lanes, nq;               // lane rows and lanes of a group's output channels; groups of four items
  int hslice;                       // output rows of a chunk (0: none); the last chunk has the rest
  int khe;                          // effective kernel rows
  int ocn_sec, nsq;                 // the largest section's lane rows and groups of four items
  int in_lanes;                     // lane rows of a group's input channels
  int pad_r_cmd;                    // right padding of the command: one more column for an odd width
  conv_cut_t oc_cut, n_cut;         // lane rows into output-lane sections, groups of four into batch sections
  u32 wsec, bias_size;              // bytes per lane of a section's weights, of a group's biases
  u32 weight, bias;                 // where the weights and the biases load
  u32 input[2], output[2];
  u64 in_size, out_size;
  u64 top_local_offset1, max_ofsize;
  int gw_in, gw_out;                // row lengths of the input and output in device memory
  s64 plane_in, plane_out;          // elements of one input / output plane there
} winograd_fix8b_plan_t;

// One output-lane section of group g.
typedef struct {
  int g, oc_sec;
  int r0, rn;        // lane rows [r0, r0 + rn) of the group's output channels
  int oc0, ch;       // output channels [oc0, oc0 + ch) of the group
  int empty;         // no output channel (more sections than lane rows): skipped
  int weight_load;   // WINO8_WEIGHTS_*
  int bias_apart;    // the biases load by themselves: bias_mode 1 from their array, or 2 by lane rows
                     // from behind the weights (bias_mode 2 in one section loads them with the block)
  u32 w_at, b_at;    // the weights and the biases as the command reads them
} winograd_fix8b_section_t;

// One step: row chunk h_sec of batch section n_sec (step j of a section).
typedef struct {
  int j, n_sec, h_sec;
  int first, last;              // the section's first / last step (last: the exported form only)
  int buf;                      // input and output buffer (they alternate)
  int g0, gn, items;            // groups of four [g0, g0 + gn): items of them
  int oh0, rows;                // output rows [oh0, oh0 + rows)
  int in_row0, in_rows;         // input rows [in_row0, in_row0 + in_rows)
  int pad_top, pad_bottom;      // padding rows above and below them
  int odd_row;                  // an odd row count: one more bottom padding row for the command
} winograd_fix8b_step_t;

extern "C" {

// The row chunk for hsecs sections of oh rows; 0 when none exists.
int winograd_fix8b_row_chunk(int oh, int hsecs);

// ---- Planning (pure) ----
// The plan of one call; the section counts are positive.
void winograd_fix8b_plan_of(winograd_fix8b_plan_t *p, int input_n, int input_c, int input_h, int input_w,
                            int groups, int output_c, const conv_window_t *w, int bias_mode, int use_winograd,
                            const conv_secs_info_t *secs);
// The row lengths in device memory a plan's loads and stores step by (the
// whole row's when the plan is one column piece of it): plan_of sets its own.
void winograd_fix8b_plan_rows(winograd_fix8b_plan_t *p, int gw_in, int gw_out);
// The plan's areas of local memory (WINO8_AREA_COUNT of them).
void winograd_fix8b_areas_of(const winograd_fix8b_plan_t *p, local_area_t *areas);
winograd_fix8b_section_t winograd_fix8b_section_of(const winograd_fix8b_plan_t *p, int g, int oc_sec);
winograd_fix8b_step_t winograd_fix8b_step_of(const winograd_fix8b_plan_t *p, int n_sec, int h_sec);

void nodechip_winograd_forward_parallel_fix8b(u64 input_addr, u64 output_addr, u64 weight_addr, u64 bias_addr,
                                              int input_n, int input_c, int input_h, int input_w, int groups,
                                              int output_c, int pad_h, int pad_h_after, int pad_w, int pad_w_after,
                                              int bias_mode, int hsecs, int nsecs, int icsecs, int ocsecs, int if_relu,
                                              int relu_upper_limit, int use_winograd, int ins_h, int ins_w,
                                              int rshift, int input_sign, int weight_sign, int bias_sign,
                                              int output_mode, int rq0, int rq1, int rq2, int rq3,
                                              cmd_id_node_t *node);

void nodechip_winograd_forward_parallel_fix8b_with_data_split(
    u64 input_addr, u64 output_addr, u64 weight_addr, u64 bias_addr, int input_n, int input_c, int input_h,
    int input_w, int groups, int output_c, int pad_h, int pad_h_after, int pad_w, int pad_w_after, int bias_mode,
    int if_relu, int relu_upper_limit, int use_winograd, int ins_h, int ins_w, int rshift, int input_sign,
    int weight_sign, int bias_sign, int output_mode, int rq0, int rq1, int rq2, int rq3, cmd_id_node_t *node);
}
