// Float32 depthwise convolutions of NCHW tensors in device memory: the form on
// tensor records (API 152), every operand in its own 64 KB banks, and the
// dilated form with ReLU that the interpreter uses.
//
// Both cut the output by batch, output rows and channels (the width is never
// cut) and overlap the loads of one slice with the convolution of the one
// before on two copies of the caller's node. The command takes pads of at
// most 15: the rest of a larger pad lies in the input buffer as zero rows
// (columns) around the loaded input.
#pragma once

#include "cmd/cmd_framework.h"
#include "cmd/conv_window.h"
#include "cmd/local_areas.h"
#include "runtime/types.h"

#define DW_LANE_BYTES 0x80000u

// The lane layout of the dilated form for a slice of a0 batches, a1 lane rows
// of channels and a2 output rows.
#define DWD_AREA_COUNT 8
typedef struct {
  int a0, a1, a2;
  int oh, ow, kh_ext, kw_ext, in_rows;
  u64 bias[2], weight[2], input[2], output[2];
  u64 bs, ws, is, os, end;
  local_area_t areas[DWD_AREA_COUNT];
} dwd_layout_t;

// Pads beyond the command's 15 lie in local memory as zero rows (columns)
// around the loaded input.
#define DW_PAD_MAX 15

// The window rows of a slice of output rows against the input.
typedef struct {
  int in0, in_rows;  // input rows [in0, in0 + in_rows) the windows read; none when in_rows <= 0
  int top, bottom;   // window rows above and below the input (the slice's pads)
  int zt, zb;        // of them, zero rows in the input buffer (beyond the command's 15)
} dw_rows_t;

// The dilated form's call: the window with the column pads the command takes
// (the rest are zero columns of a W-column input buffer), the slice's layout
// and the extents of a slice's steps.
typedef struct {
  int input_n, input_c, input_h, input_w;
  conv_window_t w;  // column pads within the command's field; row pads whole
  int kh_ext;
  int zl, zr, W;  // zero columns left and right of the loaded input; W = zl + input_w + zr
  int gw_in, gw_out;  // row lengths of the whole input and output in device memory
  int cstep;      // channels of a slice: NPU_NUM x a1
  int have_bias;
  int found;  // a slice fits
  dwd_layout_t l;
} dwd_plan_t;

// One step of the dilated form: it loads slice k and convolves it, then
// stores slice k - 1.
typedef struct {
  int n0, oh0, c0;          // origin: batch, output row, channel
  int n, rows, ch, lanes;   // extents
  dw_rows_t r;
  int rows_all;  // rows of the input buffer: zt + in_rows + zb
  int plane;     // words of a channel's input plane, EU-aligned
  int set;       // buffers of this step (they alternate)
  int first;     // the loads go on the caller's node; no slice before to store
  int last;      // the call's last slice: stored at the end of the step
  int empty;     // wholly in the padding: no input or weights to load; the bias (or zeros) is the output
  int border;    // zero rows or columns to write around the loaded rows
} dwd_step_t;

// The form on tensor records: the window, the output, the column pads the
// command takes and the slice (n, c, h, w).
typedef struct {
  int input_n, input_c, input_h, input_w;
  conv_window_t w;  // as the caller gave it
  int oh, ow;
  int zl, zr, W;  // zero columns; W = zl + input_w + zr
  int pl, pr;     // column pads the command takes
  int gw_in, gw_out;  // row lengths of the whole input and output in device memory
  int slice[4];
  int have_bias;
} depthwise_plan_t;

// A column piece of a padded row wider than the depthwise command's fields:
// output columns [ow0, ow0 + ow) from input columns [x0, x0 + w) with the
// pads pl and pr around them (the window's overlap is read by both pieces).
// A piece wholly in a pad reads no column (w 0): its windows lie in pl.
typedef struct {
  int ow0, ow, x0, w, pl, pr;
} dw_cols_t;

// The output columns of a piece whose padded window fits the command's
// 11-bit width field (at least 1; 0 when the kernel alone passes it).
int dw_cols_max(int kw_ext, int stride_w);
// The piece of output columns [ow0, ow0 + ow) of a row of input_w columns
// (conv_run_of's run).
dw_cols_t dw_cols_of(int ow0, int ow, int stride_w, int kw_ext, int pad_l, int input_w);

// One step of the form on tensor records: it loads slice k, then convolves
// slice k - 1 and stores it.
typedef struct {
  int b0, oh0, c0;     // origin: batch, output row, channel
  int n, rows, ch;     // extents
  dw_rows_t r;
  int set;     // buffers of this step (they alternate)
  int first;   // the loads go on the caller's node; no slice before
  int last;    // the call's last slice: convolved and stored at the end of the step
  int empty;   // wholly in the padding: no input or weights to load; the bias (or zeros) is the output
  int border;  // zero rows or columns to write around the loaded rows
} depthwise_step_t;

// API 152.
typedef struct {
  u64 input_addr;
  u64 output_addr;
  u64 weight_addr;
  u64 bias_addr;
  i32 input_n;
  i32 input_c;
  i32 input_h;
  i32 input_w;
  i32 kh;
  i32 kw;
  i32 pad_h_t;
  i32 pad_h_b;
  i32 pad_w_l;
  i32 pad_w_r;
  i32 stride_h;
  i32 stride_w;
  i32 using_bias;
} FW_PACKED zv_api_depthwise_forward_t;
static_assert(sizeof(zv_api_depthwise_forward_t) == 84, "zv_api_depthwise_forward_t is 84 bytes");

extern "C" {

u32 zv_api_depthwise_forward(u8 *param, u32 size);

// ---- Planning (pure) ----
// The layout of a slice (a0, a1, a2) of an input_h x input_w plane under the
// window w (its pads within what the command takes).
void dwd_layout_of(dwd_layout_t *l, int a0, int a1, int a2, int input_h, int input_w, const conv_window_t *w,
                   int have_bias);
// The largest slice that fits, shrinking a0, then a1, then a2; 0 when even
// (1, 1, 1) does not fit.
int dwd_slice_search(dwd_layout_t *l, int input_n, int input_c, int input_h, int input_w, const conv_window_t *w,
                     int have_bias);

// The window rows of `rows` output rows from oh0 against an input of input_h
// rows padded by pad_top above: the input rows they read and the padding rows
// above and below those.
dw_rows_t dw_rows_of(int oh0, int rows, int stride_h, int kh_ext, int pad_top, int input_h);

// The dilated form's plan: the slice search over the input widened by the
// zero columns.
void dwd_plan_of(dwd_plan_t *p, int input_n, int input_c, int input_h, int input_w, const conv_window_t *w,
                 int have_bias);
// The step of slice (batch n0, output row oh0, channel c0), the k-th the
// pipeline issues. Pure; divides nothing (the issue loop runs it every step).
dwd_step_t dwd_step_of(const dwd_plan_t *p, int k, int n0, int oh0, int c0);

// The form on tensor records: the plan but for the slice (searched by the
// layer, which reports its failures), and the step of slice (batch b0, output
// row oh0, channel c0), the k-th the pipeline issues. Pure; the step divides
// nothing.
void depthwise_plan_of(depthwise_plan_t *p, int input_n, int input_c, int input_h, int input_w,
                       const conv_window_t *w, int have_bias);
depthwise_step_t depthwise_step_of(const depthwise_plan_t *p, int k, int b0, int oh0, int c0);

// ---- Layers ----
void nodechip_depthwise_forward(u64 input_addr, u64 output_addr, u64 weight_addr, u64 bias_addr, int input_n,
                                int input_c, int input_h, int input_w, int kh, int kw, int pad_h_top,
                                int pad_h_bottom, int pad_w_left, int pad_w_right, int stride_h, int stride_w,
                                int have_bias, cmd_id_node_t *node);
void nodechip_depthwise_forward_parallel_with_dilation(u64 input_addr, u64 output_addr, u64 weight_addr,
                                                       u64 bias_addr, int input_n, int input_c, int input_h,
                                                       int input_w, int kh, int kw, int pad_h_top, int pad_h_bottom,
                                                       int pad_w_left, int pad_w_right, int stride_h, int stride_w,
                                                       int dh, int dw, int have_bias, int if_relu,
                                                       float relu_upper_limit, cmd_id_node_t *node);
}
