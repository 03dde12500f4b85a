// Float32 2-D transposed convolution (deconvolution, API 50): the convolution
// of the input with stride - 1 zeros inserted between its rows and columns and
// the kernel turned by 180 degrees, in the overlapped slice pipeline of the
// convolution (groups, output-lane, batch and output-row sections, input
// channels in even steps; slices take the full width). A call is planned
// once (deconv_plan_of); each output section (deconv_section_of) and each of
// its input-channel steps (deconv_step_of) is a pure record the issue loop
// follows.
//
// Weights, per group of icg_even x ocg x kh x kw floats: layout 0
// [icg][ocg][kh][kw]; layout 1 [ocg][icg_even][kh x kw]. The engine reads
// float weights in pairs of input channels, so both are interleaved pairwise
// on their way into local memory.
#pragma once

#include "cmd/cmd_framework.h"
#include "cmd/data_split.h"
#include "cmd/local_areas.h"
#include "layers/conv/conv.h"
#include "layers/conv/conv_sections.h"
#include "layers/conv/deconv_window.h"
#include "runtime/types.h"

#define DECONV_AREA_COUNT 8

typedef struct {
  int khe, kwe, hi, pt, pb, pl, pr, rw;  // hi: inserted input height
  // Zero columns left and right of every input slab, the most zero rows above
  // and below one (pads past the command's fields).
  int zl, zr, zt, zb;
  int xh, xw;  // rows (columns) between input rows (columns) in a slab: 1, or the stride inserted in local memory
  conv_kernel_cmd_t k;  // the command's kernel (a dilation past its field inflated in local memory)
  int icg, ocg, ocn, icg_even, icmax, ocns, nmax, ohmax, ihmax;
  int resident;
  u64 bias_size, wsize, in_size, max_ofsize;
  u64 bias[2], weight[2], input[2], output[2];
  u64 top_local_offset1;
  local_area_t areas[DECONV_AREA_COUNT];
} deconv_layout_t;

// Division by a divisor fixed for a call, without the divider the core
// lacks: x / d == x * m >> shift for every 0 <= x < 2^31, with shift = 31 +
// ceil(log2 d) and m = ceil(2^shift / d) (below 2^32). Set up once per call.
typedef struct {
  u32 m;
  int shift;
} deconv_divisor_t;

// What every step of one call shares: the layout, the window of the
// convolution over the inserted input, the section counts and their cuts.
typedef struct {
  deconv_layout_t l;
  conv_window_t w;
  int input_n, input_c, input_h, input_w, groups, output_c, output_h, output_w;
  int have_bias, result_add;
  int icsecs, ocsecs, nsecs, hsecs;
  int ic_step;   // input channels a step: the group's, or the largest even count a section holds
  int ic_steps;  // steps of an output section that sees input rows
  conv_cut_t oc_cut, n_cut, h_cut;  // output-lane rows, batch items, output rows
  deconv_divisor_t by_stride_h;
  int first_rows;  // the first row section that sees input rows (its items load a section's weights)
  int no_input;    // a column piece whose windows read only padding: every section is empty
} deconv_plan_t;

// One output section of a group: its region (out set by the issue loop), the
// input rows it reads and the pads of its convolution.
typedef struct {
  conv_section_t at;
  int oc_sec, n_sec, h_sec;
  int first;       // the group's first section: its loads go on the caller's node
  int lane_row;    // lane rows of the group before it (where resident weights and biases start)
  int load_bias;   // its output channels' biases, before everything else (not resident)
  int empty;       // no input row: its values are the bias or zero
  int row0, rows;  // input rows [row0, row0 + rows) (empty: rows <= 0)
  int pad_t, pad_b;  // padding rows of the inserted input above and below those rows, less the frame's
  conv_frame_t z;    // the input slab's zero frame
} deconv_section_plan_t;

// One step of a section: input channels [ic0, ic0 + ics) of the group.
typedef struct {
  int k, ic0, ics, ic_even;
  int first;         // the group's first step: no move/compute pair to merge yet
  int load_weights;  // this step's weights into the other buffer (not resident)
  int accumulate;    // add to the section's values (the output's, or an earlier step's)
  int bias_now;      // add the bias: the section's last step
} deconv_step_t;

// API 50.
typedef struct {
  u64 input_addr;
  u64 weight_addr;
  u64 bias_addr;
  u64 output_addr;
  i32 input_n;
  i32 input_c;
  i32 input_h;
  i32 input_w;
  i32 groups;
  i32 output_c;
  i32 output_h;
  i32 output_w;
  i32 kh;
  i32 kw;
  i32 dh;
  i32 dw;
  i32 pad_h_t;
  i32 pad_h_b;
  i32 pad_w_l;
  i32 pad_w_r;
  i32 stride_h;
  i32 stride_w;
  i32 using_bias;
  i32 result_add;
  i32 if_relu;
  i32 icsecs;
  i32 ocsecs;
  i32 nsecs;
  i32 hsecs;
  i32 weight_layout;
} FW_PACKED zv_api_deconv_forward_parallel_t;
static_assert(sizeof(zv_api_deconv_forward_parallel_t) == 136, "zv_api_deconv_forward_parallel_t is 136 bytes");

extern "C" {

u32 zv_api_deconv_forward_parallel(u8 *param, u32 size);

// ---- Planning (pure) ----
// w: the window of the convolution over the inserted input (deconv_window_of).
void deconv_layout_of(deconv_layout_t *l, int input_n, int input_c, int input_h, int input_w, int groups,
                      int output_c, int output_h, int output_w, const conv_window_t *w,
                      const deconv_secs_info_t *secs);
deconv_divisor_t deconv_divisor_of(int d);
// Raises secs->hsecs so that every row section's padded inserted rows (its
// output rows + khe - 1) fit the command's row field; refuses a kernel taller
// than the field.
void deconv_secs_fit_row_field(deconv_secs_info_t *secs, int khe, int output_h);
static inline __attribute__((always_inline)) int deconv_div(const deconv_divisor_t *v, int x) {
  return (int)(((u64)(u32)x * v->m) >> v->shift);
}
// The plan of one call; the counts are positive and the step is (the layer
// checks both).
void deconv_plan_of(deconv_plan_t *p, int input_n, int input_c, int input_h, int input_w, int groups, int output_c,
                    int output_h, int output_w, const conv_window_t *w, int have_bias, int result_add,
                    const deconv_secs_info_t *secs);
// Section (oc_sec, n_sec, h_sec) of group g and step k of a section. Pure,
// and divide nothing.
deconv_section_plan_t deconv_section_of(const deconv_plan_t *p, int g, int oc_sec, int n_sec, int h_sec);
deconv_step_t deconv_step_of(const deconv_plan_t *p, const deconv_section_plan_t *s, int k);

// ---- Layers ----
void nodechip_deconv_forward_parallel(u64 input_addr, u64 weight_addr, u64 bias_addr, u64 output_addr, int input_n,
                                      int input_c, int input_h, int input_w, int groups, int output_c, int output_h,
                                      int output_w, int kh, int kw, int dh, int dw, int pad_h_t, int pad_h_b,
                                      int pad_w_l, int pad_w_r, int stride_h, int stride_w, int have_bias,
                                      int result_add, int if_relu, int icsecs, int ocsecs, int nsecs, int hsecs,
                                      int weight_layout, cmd_id_node_t *node);
void nodechip_deconv_forward_parallel_with_data_split(u64 input_addr, u64 output_addr, u64 weight_addr,
                                                      u64 bias_addr, int input_n, int input_c, int input_h,
                                                      int input_w, int groups, int output_c, int kh, int kw, int dh,
                                                      int dw, int pad_h_t, int pad_h_b, int pad_w_l, int pad_w_r,
                                                      int stride_h, int stride_w, int output_pad_h, int output_pad_w,
                                                      int have_bias, int result_add, int if_relu, int weight_layout,
                                                      cmd_id_node_t *node);
}
