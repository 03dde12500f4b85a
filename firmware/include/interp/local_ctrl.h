// Local layer controllers: one local kernel on a slice resident in local
// memory. A controller reads its record and fixed words (tensor ids and local
// addresses), takes its input slice's record out of the slot's list, calls the
// float or fixed-point kernel on the slice shape (skipped for an empty slice)
// and registers the output slice for the next reader. Controllers of
// convolution-like layers also work out the output slice's rows.
//
// The common pattern, the window geometry and the function map are in
// local_ctrl.cpp; the controllers stand one file per family, as declared
// below (local_cnn_ctrl.cpp, local_eltwise_ctrl.cpp, local_shape_ctrl.cpp).
#pragma once

#include "cmd/bd_conv.h"
#include "interp/fullnet.h"
#include "interp/layer_records.h"

// Rows of a convolution-like layer's output slice and the kernel's padding
// (pure). Input: the input slice's record fields and the layer's extents.
typedef struct {
  i32 pad_top;      // Pi
  i32 h_start;      // s
  i32 window_rows;  // R
  i32 H, W;         // the tensor's height and width
  i32 eh, ew;       // dilated kernel extents
  i32 pt, pb, pl, pr;
  i32 sh, sw;
} dynamic_conv_geometry_in_t;

typedef struct {
  i32 OH, ow;           // the whole tensor's output height, the output width
  i32 out_pad_top;      // output slice record
  i32 out_h_start;
  i32 out_window_rows;
  i32 kernel_pt, kernel_pb;  // paddings the kernel applies to this slice
  i32 r;                // real input rows of the slice
  i32 oh;               // output rows of the slice
  i32 kernel_pl, kernel_pr;  // deconvolution: the transposed left and right paddings
} dynamic_conv_geometry_t;

// The kernel a local convolution runs on one slice.
typedef enum {
  LOCAL_CONV_NONE,             // an empty input or output slice: no kernel runs
  LOCAL_CONV_FP32,
  LOCAL_CONV_WINOGRAD_FP32,
  LOCAL_CONV_FIX8B,
  LOCAL_CONV_WINOGRAD_FIX8B,
  LOCAL_CONV_DEPTHWISE_FIX8B,  // 8-bit, groups = input = output channels
  LOCAL_CONV_FIX16B,
  LOCAL_CONV_UNSUPPORTED,      // a data size without a kernel
} local_conv_kernel_t;

// One local convolution on one slice, planned before anything is issued.
typedef struct {
  local_conv_kernel_t kernel;
  i32 kh, kw;                // taps (3 x 3 for Winograd)
  u32 weight, bias, output;  // local addresses in the record's start lane
  int ishape[4], oshape[4];  // the kernel's input and output slices (n, c, h, w)
  dynamic_conv_geometry_t g;
} local_conv_step_t;

// The rows of an h-split slice of a tensor of H rows whose window is
// `window_rows` rows from row h_start behind pad_top rows of padding: the
// window's rows past its padding, at most to the tensor's last row.
static inline i32 local_h_split_rows(i64 H, u32 pad_top, u32 h_start, u32 window_rows) {
  if (H == 1) return (i32)H;
  i64 rows = (i64)window_rows - (i64)pad_top;
  const i64 left = H - (i64)h_start;
  if (rows > left) rows = left;
  return rows < 0 ? 0 : (i32)rows;
}

// local_slice_rows in line (every slice's placing and store ask it).
static inline i32 local_slice_rows_inline(const local_tensor_info_t *record, int is_h_split) {
  const u32 dims = record->dims > DYNAMIC_MAX_DIMS ? DYNAMIC_MAX_DIMS : record->dims;
  const i64 H = dims > 2 ? record->shape[2] : 1;
  if (!is_h_split) return (i32)H;
  return local_h_split_rows(H, record->pad_top, record->h_start, record->window_rows);
}

extern "C" {

// ---- Window geometry (local_ctrl.cpp) ----

void dynamic_conv_geometry_of(dynamic_conv_geometry_t *g, const dynamic_conv_geometry_in_t *in, int is_h_split);
// The deconvolution's: full output OH x ow, the transposed paddings, and the
// slice's rows of the zero-inserted input (pure).
void dynamic_deconv_geometry_of(dynamic_conv_geometry_t *g, const dynamic_conv_geometry_in_t *in, i32 oph, i32 opw,
                                int is_h_split, int fp32);
// Output extent of a pooling window over `extent` + paddings (pure); `pad_lo`
// enters ceil mode 2.
i32 dynamic_pool_output_extent(i32 extent, i32 pad_lo, i32 pad_hi, i32 kernel, i32 stride, u32 ceil_mode);

// What one engine command of a local convolution-family kernel takes of the
// layer's window: the kernels issue the slice in one command per group and
// item block, on tensors the network placed, so each value must fit its
// command field (the layer named "local convolution" and so on).
typedef conv_fields_t local_conv_fields_t;

// Refuses, in the group's check, a window whose command fields cannot hold
// it, with one line naming the layer, the value and the field's limit.
void local_conv_fields_check(const local_conv_fields_t *f);

// ---- Slice records (local_ctrl.cpp) ----

// The rows of the tensor a slice record holds: its window's rows past its
// rows of padding, from row h_start, cut at the tensor's last row (every row
// without is_h_split). The one rule for every slice: what its kernel wrote,
// what its readers and its store take, and what the layout check reserves
// for it (pure).
i32 local_slice_rows(const local_tensor_info_t *record, int is_h_split);
// Takes the slice record of `id` out of the slot's list and derives the slice
// shape (n, c, h, w).
void local_get_input_info(int is_h_split, dynamic_pipe_info_t *slot, u32 id, int shape[4],
                          local_tensor_info_t *record);
// 1 when any of the `count` extents is 0. Inline: every layer of a slice
// asks it, most with a count of 4.
static inline int is_null_shape(const int *shape, int count) {
  for (int i = 0; i < count; i++)
    if (shape[i] == 0) return 1;
  return 0;
}
void local_set_output(dynamic_context_t *ctx, dynamic_pipe_info_t *slot, u32 output_id, u32 output_address,
                      local_tensor_info_t *record, const int shape[4]);

void dynamic_local_func_map_fill(dynamic_local_ctrl_t *map);

// ---- Convolution family (local_cnn_ctrl.cpp) ----

// The step of a local convolution (pure): the slice geometry, the kernel the
// data size and record pick, and the lane-placed addresses. `info` and `shape`
// are the input slice's record and shape, `weight`, `bias` and `output` the
// layer's local addresses as read; the record's groups must be positive.
void dynamic_conv_step_of(local_conv_step_t *st, const conv_param_t *rec, u32 data_size, int is_h_split,
                          const local_tensor_info_t *info, const int shape[4], u32 weight, u32 bias, u32 output);
void dynamic_conv_layer_ctrl(dynamic_context_t *ctx, dynamic_pipe_info_t *slot, cmd_id_node_t *nodes);
void dynamic_deconv_layer_ctrl(dynamic_context_t *ctx, dynamic_pipe_info_t *slot, cmd_id_node_t *nodes);
void dynamic_pool_layer_ctrl(dynamic_context_t *ctx, dynamic_pipe_info_t *slot, cmd_id_node_t *nodes);
void dynamic_upsample_layer_ctrl(dynamic_context_t *ctx, dynamic_pipe_info_t *slot, cmd_id_node_t *nodes);
void dynamic_lrn_layer_ctrl(dynamic_context_t *ctx, dynamic_pipe_info_t *slot, cmd_id_node_t *nodes);
void dynamic_batchnorm_layer_ctrl(dynamic_context_t *ctx, dynamic_pipe_info_t *slot, cmd_id_node_t *nodes);
void dynamic_scale_layer_ctrl(dynamic_context_t *ctx, dynamic_pipe_info_t *slot, cmd_id_node_t *nodes);
void dynamic_normalize_layer_ctrl(dynamic_context_t *ctx, dynamic_pipe_info_t *slot, cmd_id_node_t *nodes);

// ---- Element-wise family (local_eltwise_ctrl.cpp) ----

void dynamic_eltwise_layer_ctrl(dynamic_context_t *ctx, dynamic_pipe_info_t *slot, cmd_id_node_t *nodes);
void dynamic_eltwise_binary_layer_ctrl(dynamic_context_t *ctx, dynamic_pipe_info_t *slot, cmd_id_node_t *nodes);
void dynamic_const_binary_layer_ctrl(dynamic_context_t *ctx, dynamic_pipe_info_t *slot, cmd_id_node_t *nodes);
void dynamic_broadcast_binary_layer_ctrl(dynamic_context_t *ctx, dynamic_pipe_info_t *slot, cmd_id_node_t *nodes);
void dynamic_biasadd_layer_ctrl(dynamic_context_t *ctx, dynamic_pipe_info_t *slot, cmd_id_node_t *nodes);
void dynamic_active_layer_ctrl(dynamic_context_t *ctx, dynamic_pipe_info_t *slot, cmd_id_node_t *nodes);
void dynamic_prelu_layer_ctrl(dynamic_context_t *ctx, dynamic_pipe_info_t *slot, cmd_id_node_t *nodes);
void dynamic_mulshift_layer_ctrl(dynamic_context_t *ctx, dynamic_pipe_info_t *slot, cmd_id_node_t *nodes);
void dynamic_arith_shift_layer_ctrl(dynamic_context_t *ctx, dynamic_pipe_info_t *slot, cmd_id_node_t *nodes);
void dynamic_select_layer_ctrl(dynamic_context_t *ctx, dynamic_pipe_info_t *slot, cmd_id_node_t *nodes);
void dynamic_lut_layer_ctrl(dynamic_context_t *ctx, dynamic_pipe_info_t *slot, cmd_id_node_t *nodes);
void dynamic_dtype_convert_layer_ctrl(dynamic_context_t *ctx, dynamic_pipe_info_t *slot, cmd_id_node_t *nodes);

// ---- Shape family (local_shape_ctrl.cpp) ----

void dynamic_reorg_layer_ctrl(dynamic_context_t *ctx, dynamic_pipe_info_t *slot, cmd_id_node_t *nodes);
void dynamic_strideslice_layer_ctrl(dynamic_context_t *ctx, dynamic_pipe_info_t *slot, cmd_id_node_t *nodes);
void dynamic_concat_layer_ctrl(dynamic_context_t *ctx, dynamic_pipe_info_t *slot, cmd_id_node_t *nodes);
void dynamic_tile_layer_ctrl(dynamic_context_t *ctx, dynamic_pipe_info_t *slot, cmd_id_node_t *nodes);
void dynamic_pad_layer_ctrl(dynamic_context_t *ctx, dynamic_pipe_info_t *slot, cmd_id_node_t *nodes);
void dynamic_reduce_full_layer_ctrl(dynamic_context_t *ctx, dynamic_pipe_info_t *slot, cmd_id_node_t *nodes);
}
