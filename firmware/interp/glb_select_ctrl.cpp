// Global controllers of selection, reduction, arg, top-k and sort layers.
#include "interp/glb_select_ctrl.h"

#include <string.h>

#include "interp/glb_detect_seq_ctrl.h"
#include "interp/glb_shape_ctrl.h"
#include "interp/layer_records.h"
#include "interp/record_fields.h"
#include "interp/tensor_array.h"
#include "layers/data/arg.h"
#include "layers/data/reduce.h"
#include "layers/data/select.h"
#include "layers/data/topk.h"
#include "runtime/services.h"

#define ADDR_NONE 0x7fffffffffffffffull

// The input's extents as int (the kernels' shape arrays), at most 8.
static void shape_of(const dynamic_tensor_info_t *t, int *out) {
  for (u32 i = 0; i < DYNAMIC_MAX_DIMS; i++) out[i] = i < t->dims && t->shape != nullptr ? t->shape[i] : 1;
}

// ---- select ----

void dynamic_glb_select_layer_ctrl(dynamic_context_t *ctx, cmd_id_node_t *node) {
  select_param_t rec;
  dynamic_context_read_record(ctx, &rec, sizeof(rec));
  const u32 then_scalar = rec.then_scalar, else_scalar = rec.else_scalar;
  const u8 then_is_scalar = rec.then_is_scalar, else_is_scalar = rec.else_is_scalar, select_opt = rec.select_opt;
  // The kernel's upper limit is a float; the record holds its bits.
  const float select_arg = rec_bits_f32(rec.select_arg);
  dynamic_tensor_info_t cond, then_t = {}, else_t = {}, out;
  dynamic_context_unpack_neuron_tensor(ctx, &cond, 0);
  if (!then_is_scalar) dynamic_context_unpack_neuron_tensor(ctx, &then_t, 0);
  if (!else_is_scalar) dynamic_context_unpack_neuron_tensor(ctx, &else_t, 0);
  dynamic_context_unpack_neuron_tensor(ctx, &out, 1);
  out.dtype = !else_is_scalar ? else_t.dtype : !then_is_scalar ? then_t.dtype : cond.dtype;
  out.dims = cond.dims;
  out.shape = cond.shape;
  ctx->middle_value->data_size = out.dtype;
  const u64 n = get_tensor_element_num(&cond);
  if (!is_null_tensor(&cond)) {
    ASSERT(cond.dtype == DSIZE_FP32 || cond.dtype == DSIZE_INT32);
    // The kernel moves 4-byte values: packed narrower operands it cannot take.
    ASSERT(out.dtype == DSIZE_FP32 || out.dtype == DSIZE_INT32, "select of data type %u", (unsigned)out.dtype);
    const i64 bytes = ctrl_bytes(4, (i64)n);
    if (!then_is_scalar) ctrl_check_input(ctx, then_t.addr, bytes);
    if (!else_is_scalar) ctrl_check_input(ctx, else_t.addr, bytes);
    ctrl_check_input(ctx, cond.addr, bytes);
    ctrl_check_output(ctx, out.addr, bytes);
    nodechip_select(cond.addr, then_t.addr, then_is_scalar, then_scalar, else_t.addr, else_is_scalar, else_scalar,
                    out.addr, n, select_opt, select_arg, cond.dtype == DSIZE_INT32 ? 1 : 0, node);
  }
  dynamic_context_global_set_output_info(ctx, &out);
}

// ---- where ----

void dynamic_glb_where_layer_ctrl(dynamic_context_t *ctx, cmd_id_node_t *node) {
  where_param_t rec;
  dynamic_context_read_record(ctx, &rec, sizeof(rec));
  const u32 index_dims = rec.index_dims;
  const u64 scratch = rec.buffer_offset + ctx->neuron_base;
  dynamic_tensor_info_t in, out;
  dynamic_context_unpack_neuron_tensor(ctx, &in, 0);
  ctrl_float_kernel_input(ctx, &in);
  dynamic_context_unpack_neuron_tensor(ctx, &out, 1);
  // index_dims is the kernel's rank of the input: its shape array has 8 slots.
  ASSERT(index_dims <= DYNAMIC_MAX_DIMS, "index_dims %u", (unsigned)index_dims);
  int shape[DYNAMIC_MAX_DIMS];
  shape_of(&in, shape);
  // The kernel walks the first index_dims extents (1 past the input's own).
  i64 total = 1;
  for (u32 i = 0; i < index_dims; i++) total = shape[i] < 0 ? API_EXTENT_CAP : api_mul(total, shape[i]);
  ctrl_check_input(ctx, in.addr, ctrl_bytes(4, total));
  // Every element may be selected: the flat indices, then index_dims int32
  // coordinates each, in the output; the flat indices plus their 512-byte
  // alignment in the buffer.
  ctrl_check_output(ctx, out.addr, ctrl_bytes(4, api_mul(total, index_dims > 1 ? index_dims : 1)));
  if (total > 0) ctrl_check_scratch(ctx, scratch, ctrl_bytes(4, total + 128));
  const int count = nodechip_where_v2(in.addr, out.addr, ~0ull, scratch, 0, shape, (int)index_dims, node);
  i32 out_shape[2] = {count, (i32)index_dims};
  out.dims = 2;
  out.shape = out_shape;
  dynamic_context_global_set_output_info(ctx, &out);
}

// ---- masked select ----

// The kernel's operands: each operand as its element size and store mode say
// (8-bit 4N data packs the batch), a destination that may take every element
// of the broadcast shape, the buffer the 4N conversions and the tiled operand
// go to, and one piece's selection in the second buffer. Checks the source,
// the mask and the destination; adds what the two buffers need to *buffer_bytes
// and *buffer1_bytes (the larger of theirs and this selection's).
static void masked_select_check_one(const dynamic_context_t *ctx, u64 src, const int *in_shape, int in_dims,
                                    int in_size, int in_mode, u64 mask_addr, const int *mask_shape, int mask_dims,
                                    int mask_size, int mask_mode, int align_first, u64 dst, i64 *buffer_bytes,
                                    i64 *buffer1_bytes) {
  if (in_dims < 1 || in_dims > MASKED_MAX_DIMS || mask_dims < 1 || mask_dims > MASKED_MAX_DIMS) return;
  masked_shapes_t m;
  masked_shapes_of(&m, in_shape, in_dims, mask_shape, mask_dims, align_first != 0);
  if (!m.ok) return;  // the kernel refuses the shapes before it issues anything
  const int sizes[2] = {in_size, mask_size}, modes[2] = {in_mode, mask_mode};
  const int *shapes[2] = {m.src, m.mask};
  const int tiles[2] = {m.tile_src, m.tile_mask};
  const u64 addrs[2] = {src, mask_addr};
  i64 total = 1;
  for (int i = 0; i < m.rank; i++) total = api_mul(total, m.out[i] < 0 ? API_EXTENT_CAP : m.out[i]);
  i64 bytes = 0;
  for (int k = 0; k < 2; k++) {
    const u32 elem = sizes[k] == 1 ? 1 : 4;
    i64 len = 1;
    for (int i = 1; i < m.rank; i++) len = api_mul(len, shapes[k][i]);
    const int packed = modes[k] == FW_STORE_MODE_4N && elem == 1;
    ctrl_check_input(ctx, addrs[k],
                     api_tensor(elem, packed ? FW_STORE_MODE_4N : FW_STORE_MODE_1N, shapes[k][0], len).hi);
    // Offsets stay below 2^51: the sums cannot wrap.
    if (packed) bytes += api_mul(shapes[k][0], len);
    if (tiles[k]) bytes += ctrl_bytes(elem, total);
  }
  if (total <= 0) return;
  ctrl_check_output(ctx, dst, ctrl_bytes(sizes[0] == 1 ? 1 : 4, total));
  if (bytes > *buffer_bytes) *buffer_bytes = bytes;
  // Float data selected in one piece goes straight to the destination.
  const masked_piece_t first = masked_piece_of((u64)total);
  const i64 piece = (i64)first.lanes * first.h * first.w;
  if (!(sizes[0] == 4 && piece == total) && ctrl_bytes(4, piece) > *buffer1_bytes) *buffer1_bytes = ctrl_bytes(4, piece);
}

// The element size a masked select's record names for tensor `t` (1: 8-bit,
// 4: 4-byte words) is the one it holds, and its output holds the source's.
static void masked_select_check_size(const dynamic_tensor_info_t *t, int size) {
  const int own = t->dtype == DSIZE_8 ? 1 : t->dtype == DSIZE_FP32 || t->dtype == DSIZE_INT32 ? 4 : 0;
  ASSERT(t->addr == 0 || t->tensor_array_info != nullptr || size == own,
         "masked select of %d-byte elements of tensor %u of data type %u", size, (unsigned)t->id, (unsigned)t->dtype);
}

static void masked_select_check_operands(const dynamic_context_t *ctx, const dynamic_tensor_info_t *in,
                                         const int *in_shape, const dynamic_tensor_info_t *mask,
                                         const int *mask_shape, u64 dst, u64 buffer, u64 buffer1,
                                         const masked_select_param_t &rec) {
  i64 buffer_bytes = 0, buffer1_bytes = 0;
  masked_select_check_one(ctx, in->addr, in_shape, (int)in->dims, (int)rec.ms_arg0, (int)rec.ms_arg1, mask->addr,
                          mask_shape, (int)mask->dims, (int)rec.ms_arg2, (int)rec.ms_arg3, rec.ms_flag != 0, dst,
                          &buffer_bytes, &buffer1_bytes);
  ctrl_check_scratch(ctx, buffer, buffer_bytes);
  ctrl_check_scratch_field(ctx, buffer1, buffer1_bytes);
}

void dynamic_glb_masked_select_ctrl(dynamic_context_t *ctx, cmd_id_node_t *node) {
  masked_select_param_t rec;
  dynamic_context_read_record(ctx, &rec, sizeof(rec));
  const u64 buffer = rec.buffer_offset + ctx->neuron_base, buffer1 = rec.buffer_offset1 + ctx->neuron_base;
  dynamic_tensor_info_t in, mask, out;
  dynamic_context_unpack_neuron_tensor(ctx, &in, 0);
  dynamic_context_unpack_neuron_tensor(ctx, &mask, 0);
  dynamic_context_unpack_neuron_tensor(ctx, &out, 1);
  i32 count = 0;
  if (!is_null_tensor(&in)) {
    int in_shape[DYNAMIC_MAX_DIMS], mask_shape[DYNAMIC_MAX_DIMS];
    shape_of(&in, in_shape);
    shape_of(&mask, mask_shape);
    masked_select_check_size(&in, (int)rec.ms_arg0);
    masked_select_check_size(&mask, (int)rec.ms_arg2);
    masked_select_check_operands(ctx, &in, in_shape, &mask, mask_shape, out.addr, buffer, buffer1, rec);
    count = nodechip_masked_select(in.addr, in_shape, (int)in.dims, mask.addr, mask_shape, (int)mask.dims, out.addr,
                                   rec.ms_arg0, rec.ms_arg2, rec.ms_arg1, rec.ms_arg3, buffer, buffer1,
                                   rec.ms_flag != 0, node);
  }
  out.dims = 1;
  out.shape = &count;
  out.dtype = in.dtype;
  dynamic_context_global_set_output_info(ctx, &out);
}

// ---- where, squeeze and gather ----

void dynamic_glb_where_squeeze_gather_ctrl(dynamic_context_t *ctx, cmd_id_node_t *node) {
  where_squeeze_gather_param_t rec;
  dynamic_context_read_record(ctx, &rec, sizeof(rec));
  int type_sizes[8], store_modes[8];
  for (int i = 0; i < 8; i++) type_sizes[i] = rec.gather_arr0[i], store_modes[i] = rec.gather_arr1[i];
  const u64 buffer = rec.buffer_offset + ctx->neuron_base, buffer1 = rec.buffer_offset1 + ctx->neuron_base;
  const u32 tensor_num = rec.tensor_num;
  ASSERT(tensor_num >= 1, "tensor_num %u", (unsigned)tensor_num);
  const u32 output_num = tensor_num - 1;
  ASSERT(output_num <= 8);
  // The working arrays are bounded by the 8 inputs, so they live here.
  dynamic_tensor_info_t in[8];
  u64 in_addrs[8], out_addrs[8];
  int shapes[8][4], dims_of[8];
  int any_null = 0;
  for (u32 i = 0; i < output_num; i++) {
    dynamic_context_unpack_neuron_tensor(ctx, &in[i], 0);
    in_addrs[i] = in[i].addr;
    const int dims = (int)in[i].dims;
    ASSERT(dims <= 4);
    dims_of[i] = dims;
    for (int d = 0; d < 4; d++) shapes[i][d] = d < dims ? in[i].shape[d] : 1;
    any_null |= is_null_tensor(&in[i]);
  }
  dynamic_tensor_info_t mask;
  dynamic_context_unpack_neuron_tensor(ctx, &mask, 0);
  dynamic_tensor_info_t out[8];
  for (u32 i = 0; i < output_num; i++) {
    dynamic_context_unpack_neuron_tensor(ctx, &out[i], 1);
    out_addrs[i] = out[i].addr;
  }
  int counts[8] = {0};
  if (!any_null) {
    int mask_shape[DYNAMIC_MAX_DIMS];
    shape_of(&mask, mask_shape);
    // Each input is selected on its own through the same two buffers: each
    // output may take every element of its broadcast shape, and the buffers
    // hold the most any one selection needs.
    i64 buffer_bytes = 0, buffer1_bytes = 0;
    masked_select_check_size(&mask, (int)rec.gather_arg0);
    for (u32 i = 0; i < output_num; i++) masked_select_check_size(&in[i], type_sizes[i]);
    for (u32 i = 0; i < output_num; i++)
      masked_select_check_one(ctx, in_addrs[i], shapes[i], dims_of[i], type_sizes[i], store_modes[i], mask.addr,
                              mask_shape, (int)mask.dims, (int)rec.gather_arg0, (int)rec.gather_arg1,
                              rec.gather_flag != 0, out_addrs[i], &buffer_bytes, &buffer1_bytes);
    ctrl_check_scratch(ctx, buffer, buffer_bytes);
    ctrl_check_scratch_field(ctx, buffer1, buffer1_bytes);
    nodechip_masked_select_multi_input(in_addrs, out_addrs, mask.addr, buffer, buffer1, (int)output_num, shapes, dims_of,
                                       mask_shape, (int)mask.dims, type_sizes, rec.gather_arg0, store_modes,
                                       rec.gather_arg1, rec.gather_flag != 0, node, counts);
  }
  for (u32 i = 0; i < output_num; i++) {
    i32 shape[4];
    for (int d = 0; d < 4; d++) shape[d] = shapes[i][d];
    if (!any_null) {
      const i32 axis = rec.squeeze_axis[i];
      // The squeezed axis indexes the output's shape: it must be one of its dims.
      ASSERT(axis >= 0 && axis < dims_of[i], "squeeze axis %d of output %u with %d dims", (int)axis, (unsigned)i,
             dims_of[i]);
      i32 rest = 1;
      for (int d = 0; d < dims_of[i]; d++)
        if (d != axis) rest *= shape[d];
      shape[axis] = counts[i] / rest;
    }
    out[i].dims = (u32)dims_of[i];
    out[i].shape = shape;
    out[i].dtype = in[i].dtype;
    dynamic_context_global_set_output_info(ctx, &out[i]);
  }
}

// ---- index select ----

// How index select moves the layer's data (move_kind): the element size its
// kernel takes (4 or 1), with `shape` and `dims` turned into the kernel's
// view. 4-byte data and 8-bit 1N data as they lie; 8-bit 4N and 16-bit 2N
// data as words of packed items, the batch counted in words, which only a
// select along another axis keeps whole; 16-bit 1N data as byte pairs, a
// last axis of 2 after the others. 8-bit data from one store mode to the
// other is refused, as is a select along a packed batch.
static u32 index_select_view_shape(const dynamic_context_t *ctx, int axis, int *shape, int *dims) {
  const int kind = move_kind(ctx);
  const u32 in_mode = ctx->middle_value->intensor_store_mode, out_mode = ctx->middle_value->outtensor_store_mode;
  if (kind == MOVE_WORDS) return 4;
  if (kind == MOVE_HALF_1N) {
    ASSERT(*dims < DYNAMIC_MAX_DIMS, "16-bit index select of %d dims", *dims);
    shape[(*dims)++] = 2;
    return 1;
  }
  ASSERT(kind == MOVE_HALF_2N || in_mode == out_mode, "8-bit index select from store mode %u to %u",
         (unsigned)in_mode, (unsigned)out_mode);
  if (kind == MOVE_FIX8B && in_mode != FW_STORE_MODE_4N) return 1;
  const int per_word = kind == MOVE_HALF_2N ? 2 : 4;
  ASSERT(axis != 0, "index select along a batch of %d items packed %d to a word", shape[0], per_word);
  shape[0] = (int)(((i64)shape[0] + per_word - 1) / per_word);
  return 4;
}

void dynamic_glb_index_select_ctrl(dynamic_context_t *ctx, cmd_id_node_t *node) {
  index_select_param_t rec;
  dynamic_context_read_record(ctx, &rec, sizeof(rec));
  i32 axis = rec.axis;
  const u64 scratch = rec.buffer_offset + ctx->neuron_base;
  const u32 index_is_coeff = rec.index_is_coeff;
  dynamic_tensor_info_t in, index = {}, out;
  dynamic_context_unpack_neuron_tensor(ctx, &in, 0);
  // The header's size picks how the elements move; the output keeps the
  // input's type, so the two agree.
  ctrl_kernel_input(ctx, &in);
  u64 index_addr;
  i64 index_count;
  if (index_is_coeff) {
    index_addr = dynamic_context_unpack_coeff_addr(ctx);
    index_count = rec.index_num;
  } else {
    dynamic_context_unpack_neuron_tensor(ctx, &index, 0);
    index_addr = index.addr;
    index_count = (i64)get_tensor_element_num(&index);
  }
  dynamic_context_unpack_neuron_tensor(ctx, &out, 1);
  if (axis < 0) axis += (i32)in.dims;
  ASSERT(axis >= 0 && axis < (i32)in.dims, "axis %d of a %u-dimensional input", (int)axis, (unsigned)in.dims);
  const u32 index_dims = index_is_coeff ? 1 : index.dims;
  const u32 out_dims = in.dims - 1 + index_dims;
  ASSERT(out_dims <= DYNAMIC_MAX_DIMS, "index select gives %u dims", (unsigned)out_dims);
  int shape[DYNAMIC_MAX_DIMS + 1];
  shape_of(&in, shape);
  int view_dims = (int)in.dims;
  // The select reads its input's shape whole: an input naming fewer valid
  // elements (a reshape to a rounded-up shape) would give it elements no
  // command wrote.
  ASSERT(in.elem_num == 0 || (u64)in.elem_num >= get_tensor_element_num(&in),
         "index select of tensor %u, of %u valid elements of the %d its shape holds: the rest hold no data",
         (unsigned)in.id, (unsigned)in.elem_num, (int)api_clamp_int((i64)get_tensor_element_num(&in)));
  const u32 ts = index_select_view_shape(ctx, axis, shape, &view_dims);
  i64 total_view = 1;
  for (int i = 0; i < view_dims; i++) total_view = api_mul(total_view, shape[i]);
  const u64 total = (u64)total_view;
  if (index_count > 0 && !is_null_tensor(&in)) {
    index_select_view_t v;
    index_select_view_of(&v, shape, view_dims, axis, (int)ts);
    const i64 out_elems = v.rows > 0 ? api_mul((i64)(total / v.rows), index_count) : 0;
    ctrl_check_input(ctx, in.addr, ctrl_bytes(ts, (i64)total));
    if (index_is_coeff) ctrl_check_coeff(ctx, index_addr, ctrl_bytes(4, index_count));
    else ctrl_check_input(ctx, index_addr, ctrl_bytes(4, index_count));
    ctrl_check_output(ctx, out.addr, ctrl_bytes(ts, out_elems));
    // A gather along another axis than the first: the input turned into the
    // scratch, the rows gathered into the second buffer right behind the
    // input's bytes, and the work areas of the turns inside the two (a
    // larger output turns back through itself).
    const u64 second = scratch + ts * total;
    u64 buffer_bytes = 0, buffer2_bytes = 0;
    if (index_count <= INT32_MAX) index_select_work_of(&v, (int)index_count, (int)ts, &buffer_bytes, &buffer2_bytes);
    ctrl_check_scratch(ctx, scratch, (i64)buffer_bytes);
    ctrl_check_scratch(ctx, second, (i64)buffer2_bytes);
    if (v.gde_type < 0 && v.inner > 0)
      ctrl_check_message_scratch(ctx, ctrl_bytes(4, index_count < INDEX_SELECT_CHUNK ? index_count : INDEX_SELECT_CHUNK), 1);
    if (ts == 4)
      nodechip_index_select(in.addr, index_addr, (int)index_count, out.addr, scratch, second, ctx->scratch_addr, shape,
                            view_dims, axis, node);
    else
      nodechip_index_select_fix8b(in.addr, index_addr, (int)index_count, out.addr, scratch, second,
                                  ctx->scratch_addr, shape, view_dims, axis, node);
  }
  i32 out_shape[DYNAMIC_MAX_DIMS];
  u32 d = 0;
  for (i32 i = 0; i < axis; i++) out_shape[d++] = in.shape[i];
  if (index_is_coeff)
    out_shape[d++] = (i32)index_count;
  else
    for (u32 i = 0; i < index.dims; i++) out_shape[d++] = index.shape[i];
  for (u32 i = (u32)axis + 1; i < in.dims; i++) out_shape[d++] = in.shape[i];
  // Indices along an empty axis select nothing the input holds: an output
  // of elements no command writes (the reader would take what an earlier
  // message left there) is refused.
  if (is_null_tensor(&in)) {
    int empty = d == 0;
    for (u32 i = 0; i < d; i++) empty = empty || out_shape[i] <= 0;
    ASSERT(empty, "index select of %d indices along axis %d, of %d elements, of an empty input: its output holds no "
           "element of it", (int)api_clamp_int(index_count), (int)axis, (int)in.shape[axis]);
  }
  out.dims = d;
  out.shape = out_shape;
  out.dtype = in.dtype;
  dynamic_context_global_set_output_info(ctx, &out);
}

// ---- sort per dimension ----

void dynamic_glb_sort_per_dim_ctrl(dynamic_context_t *ctx, cmd_id_node_t *node) {
  sort_per_dim_param_t rec;
  dynamic_context_read_record(ctx, &rec, sizeof(rec));
  const u32 sort_dim = rec.sort_dim, index_to_scratch = rec.index_to_scratch;
  const u32 sort_arg0 = rec.sort_arg0, sort_arg1 = rec.sort_arg1;
  const u64 S = rec.buffer_offset + ctx->neuron_base;
  dynamic_tensor_info_t in, values, indices;
  dynamic_context_unpack_neuron_tensor(ctx, &in, 0);
  dynamic_context_unpack_neuron_tensor(ctx, &values, 1);
  dynamic_context_unpack_neuron_tensor(ctx, &indices, 1);
  const u64 T = get_tensor_element_num(&in);
  if (!is_null_tensor(&in)) {
    int shape[DYNAMIC_MAX_DIMS];
    shape_of(&in, shape);
    // The kernel follows the tensor's own type, not the layer's data size.
    // Its value and index outputs are passed by role. The float kernel reads
    // and writes 4 bytes an element, the 8-bit one a byte (its values area
    // holds the transposed bytes in between); the indices take 4 bytes an
    // element either way (they serve as scratch too). The float kernel's two
    // buffers and the 8-bit kernel's three lie one behind the other from S,
    // the indices behind them when they go to the scratch.
    ASSERT(in.dtype == DSIZE_FP32 || in.dtype == DSIZE_8, "sort of data type %u", (unsigned)in.dtype);
    const i64 size = ctrl_bytes(4, (i64)T);
    const i64 data = in.dtype == DSIZE_FP32 ? size : ctrl_bytes(1, (i64)T);
    const int areas = (in.dtype == DSIZE_FP32 ? 2 : 3) + (index_to_scratch ? 1 : 0);
    ctrl_check_input(ctx, in.addr, data);
    ctrl_check_output(ctx, values.addr, data);
    if (!index_to_scratch) ctrl_check_output(ctx, indices.addr, size);
    ctrl_check_scratch(ctx, S, api_mul(size, areas));
    if (in.dtype == DSIZE_FP32) {
      const u64 index_dst = index_to_scratch ? S + 8 * T : indices.addr;
      nodechip_sort_per_dim(in.addr, index_dst, values.addr, S + 4 * T, S, shape, (int)in.dims, (int)sort_dim,
                            (u8)index_to_scratch, (u8)sort_arg0, (u8)sort_arg1, node);
    } else {
      const u64 index_dst = index_to_scratch ? S + 12 * T : indices.addr;
      nodechip_sort_per_dim_fix8b(in.addr, index_dst, values.addr, S + 8 * T, S + 4 * T, S, shape, (int)in.dims,
                                  (int)sort_dim, (u8)index_to_scratch, (u8)sort_arg0, (u8)sort_arg1, node);
    }
  }
  values.dims = in.dims;
  values.shape = in.shape;
  values.dtype = in.dtype;  // the values keep the input's type
  dynamic_context_global_set_output_info(ctx, &values);
  ctx->middle_value->data_size = in.dtype;
  indices.dims = in.dims;
  indices.shape = in.shape;
  dynamic_context_global_set_output_info(ctx, &indices);
}

// ---- arg max/min ----

// The 8-bit kernel's operands for the view v (n, c, h, w) along `axis`: the
// 4N input, the int32 indices (1N), the 1N copy of the input in the buffer
// along the batch, and the float indices of every byte slot in the index
// scratch along the other axes. An axis of extent 1 copies the indices of 0
// without either scratch.
static void arg_fix8b_check_operands(const dynamic_context_t *ctx, const dynamic_tensor_info_t *bottom, const int *v,
                                     int axis, u64 index_out, u64 buffer, u64 index_scratch) {
  const i64 plane = api_mul(api_mul(v[1], v[2]), v[3]);
  ctrl_check_input(ctx, bottom->addr, api_4n(v[0], v[1], v[2], v[3]).hi);
  i64 out[4] = {v[0], v[1], v[2], v[3]};
  out[axis] = 1;
  ctrl_check_output(ctx, index_out, ctrl_bytes(4, api_mul(api_mul(out[0], out[1]), api_mul(out[2], out[3]))));
  if (v[axis] == 1) return;
  if (axis == 0)
    ctrl_check_scratch(ctx, buffer, api_mul(v[0], plane));
  else
    ctrl_check_scratch(ctx, index_scratch, api_tensor(4, FW_STORE_MODE_4N, v[0], api_mul(out[1], api_mul(out[2], out[3]))).hi);
}

void dynamic_glb_arg_layer_ctrl(dynamic_context_t *ctx, cmd_id_node_t *node) {
  arg_param_t rec;
  dynamic_context_read_record(ctx, &rec, sizeof(rec));
  i32 axis = rec.axis;
  const int method = rec.method, arg_opt = rec.arg_opt;
  const u64 arg_addr0 = rec.arg_addr0, arg_addr1 = rec.arg_addr1;
  dynamic_tensor_info_t bottom, out;
  dynamic_context_unpack_neuron_tensor(ctx, &bottom, 0);
  ctrl_kernel_input(ctx, &bottom);
  dynamic_context_unpack_neuron_tensor(ctx, &out, 1);
  if (axis < 0) axis += (i32)bottom.dims;
  // The output's extent at the axis becomes 1: the axis must be one of its dims.
  ASSERT(axis >= 0 && axis < (i32)bottom.dims, "axis %d of a %u-dimensional input", (int)axis, (unsigned)bottom.dims);
  const i32 *e = bottom.shape;
  const i32 dims = (i32)bottom.dims;
  if (ctx->middle_value->data_size == DSIZE_FP32) {
    if (!is_null_tensor(&bottom)) {
      int v[4], view_axis = axis;
      if (dims > 4 && axis > 2) {
        v[0] = 1;
        for (i32 i = 0; i < axis - 1; i++) v[0] *= e[i];
        v[1] = e[axis - 1];
        v[2] = e[axis];
        v[3] = 1;
        for (i32 i = axis + 1; i < dims; i++) v[3] *= e[i];
        view_axis = 2;
      } else {
        v[0] = e[0];
        v[1] = dims > 1 ? e[1] : 1;
        v[2] = dims > 2 ? e[2] : 1;
        v[3] = 1;
        for (i32 i = 3; i < dims; i++) v[3] *= e[i];
      }
      // Float indices, one per element of the input with the axis reduced.
      const i64 total = ctrl_bytes(4, (i64)get_tensor_element_num(&bottom));
      ctrl_check_output(ctx, out.addr, e[axis] > 0 ? total / e[axis] : 0);
      nodechip_arg(bottom.addr, ADDR_NONE, out.addr, v[0], v[1], v[2], v[3], view_axis, method, node);
    }
  } else {
    ASSERT_FS(bottom.dims <= 4);
    if (!is_null_tensor(&bottom)) {
      int v[4] = {1, 1, 1, 1};
      for (i32 i = 0; i < dims; i++) v[4 - dims + i] = e[i];
      // The kernel reads 4N words whatever the mode says: 1N bytes would be
      // taken four items at a time, and no area of the layer holds a 4N
      // copy of them.
      ASSERT(ctx->middle_value->intensor_store_mode == FW_STORE_MODE_4N,
             "8-bit arg reads 4N words: a 1N input is not supported");
      arg_fix8b_check_operands(ctx, &bottom, v, axis + 4 - dims, out.addr, arg_addr0, arg_addr1);
      nodechip_arg_fix8b(bottom.addr, arg_addr0, ADDR_NONE, ADDR_NONE, out.addr, arg_addr1, arg_opt, v[0], v[1], v[2],
                         v[3], axis + 4 - dims, method, node);
    }
  }
  i32 out_shape[DYNAMIC_MAX_DIMS];
  for (i32 i = 0; i < dims; i++) out_shape[i] = i == axis ? 1 : e[i];
  out.dims = bottom.dims;
  out.shape = out_shape;
  dynamic_context_global_set_output_info(ctx, &out);
}

// ---- full reduction ----

// The kernels' operands: the float road reads the input, writes the extents
// of the axes not reduced and holds twice the input in its buffer; the 8-bit
// road takes its plan's 4N input, output and buffer.
static void reduce_check_operands(const dynamic_context_t *ctx, const dynamic_tensor_info_t *in, u64 output,
                                  u64 buffer, const int *shape, const int *axes, int axis_num, int keep_dims) {
  if (ctx->middle_value->data_size == DSIZE_FP32) {
    const i64 bytes = ctrl_bytes(4, (i64)get_tensor_element_num(in));
    i64 kept = 1;
    for (u32 i = 0; i < in->dims && i < DYNAMIC_MAX_DIMS; i++) {
      int reduced = 0;
      for (int j = 0; j < axis_num; j++) reduced |= axes[j] == (int)i;
      if (!reduced) kept = api_mul(kept, shape[i] < 0 ? API_EXTENT_CAP : shape[i]);
    }
    ctrl_check_input(ctx, in->addr, bytes);
    ctrl_check_output(ctx, output, ctrl_bytes(4, kept));
    ctrl_check_scratch(ctx, buffer, api_mul(bytes, 2));
    return;
  }
  if (in->dims < 1 || in->dims > 8) return;  // the kernel refuses such a shape first
  for (u32 i = 0; i < in->dims; i++)
    if (shape[i] <= 0) return;
  reduce_fix8b_plan_t p = {};
  reduce_fix8b_plan_of(&p, shape, (int)in->dims, axes, axis_num, keep_dims);
  if (p.merge_dim != 4 || p.shape[0] <= 0 || p.out[0] <= 0) return;  // refused by the kernel before it issues
  ctrl_check_input(ctx, in->addr, api_tensor(1, FW_STORE_MODE_4N, p.shape[0], p.total / p.shape[0]).hi);
  ctrl_check_output(ctx, output, api_tensor(1, FW_STORE_MODE_4N, p.out[0], p.kept / p.out[0]).hi);
  ctrl_check_scratch(ctx, buffer, (i64)p.buffer_bytes);
}

void dynamic_glb_reduce_full_layer_ctrl(dynamic_context_t *ctx, cmd_id_node_t *node) {
  reduce_full_param_t rec;
  dynamic_context_read_record(ctx, &rec, sizeof(rec));
  const i16 keep_dims = rec.keep_dims, axis_num = rec.axis_num;
  const int method = (int)rec.method;
  const u64 scratch = rec.buffer_offset + ctx->neuron_base;
  dynamic_tensor_info_t in, out;
  dynamic_context_unpack_neuron_tensor(ctx, &in, 0);
  // The header's size picks the kernel; the output keeps the input's type.
  ctrl_kernel_input(ctx, &in);
  dynamic_context_unpack_neuron_tensor(ctx, &out, 1);
  // The axis list holds 8 bytes, and each axis names one of the input's dims.
  ASSERT(axis_num >= 0 && axis_num <= 8, "axis_num %d", (int)axis_num);
  int axes[8];
  u8 reduced[DYNAMIC_MAX_DIMS] = {0};
  for (int i = 0; i < axis_num; i++) {
    axes[i] = rec.axis_list[i];
    ASSERT(axes[i] < (int)in.dims, "reduce axis %d of a %u-dimensional input", axes[i], (unsigned)in.dims);
    reduced[axes[i]] = 1;
  }
  if (!is_null_tensor(&in)) {
    int shape[DYNAMIC_MAX_DIMS];
    shape_of(&in, shape);
    reduce_check_operands(ctx, &in, out.addr, scratch, shape, axes, axis_num, keep_dims);
    if (ctx->middle_value->data_size == DSIZE_FP32)
      nodechip_reduce_full_v2(in.addr, out.addr, shape, (int)in.dims, axes, axis_num, method, scratch, node);
    else
      nodechip_reduce_full_fix8b(in.addr, out.addr, scratch, shape, (int)in.dims, axes, axis_num, method, keep_dims,
                                 (i32)rec.reduce_arg0, (int)ctx->middle_value->intensor_store_mode,
                                 rec.reduce_arg1, rec.reduce_arg2, node);
  }
  // Reduced dims become 1 with keep_dims and are dropped without; an extent
  // that really is 0 stays, so an empty input gives an empty output.
  i32 out_shape[DYNAMIC_MAX_DIMS];
  u32 d = 0;
  for (u32 i = 0; i < in.dims; i++) {
    if (!reduced[i])
      out_shape[d++] = in.shape[i];
    else if (keep_dims)
      out_shape[d++] = 1;
  }
  out.dims = d;
  out.shape = out_shape;
  out.dtype = in.dtype;
  dynamic_context_global_set_output_info(ctx, &out);
}

// ---- top-k ----

// The float kernel's operands: k entries of every row in each output, and
// its buffer: a single long row's pre-selection, the index scratch of the
// rows along the last dimension, or four areas of the tensor's size along
// another (the upper two when k is the whole extent).
static void topk_check_operands(const dynamic_context_t *ctx, const dynamic_tensor_info_t *in, const int *shape,
                                int k, int dim, u64 values, u64 indices, u64 buffer) {
  int dims = (int)in->dims;
  if (dims < 1 || dims > DYNAMIC_MAX_DIMS) return;
  while (dims - 1 > dim && shape[dims - 1] == 1) dims--;
  const int len = shape[dim];
  if (k <= 0 || k > len) return;  // the kernel refuses it before it issues anything
  i64 total = 1;
  for (int i = 0; i < dims; i++) total = api_mul(total, shape[i]);
  ctrl_check_input(ctx, in->addr, ctrl_bytes(4, total));
  const i64 out = ctrl_bytes(4, api_mul(total / len, k));
  ctrl_check_output(ctx, values, out);
  ctrl_check_output(ctx, indices, out);
  if (total == 0) return;
  if (dim == dims - 1 && total == len && len > TOPK_SORT_WHOLE) {
    topk_pre_plan_t p;
    topk_pre_plan_of(&p, (u64)len, k);
    ctrl_check_scratch(ctx, buffer, (i64)p.buffer_bytes);
    // The core reads the lanes' counts back from the buffer's last words
    // through its window on device memory: they lie inside it.
    const u64 readback = buffer + p.readback, readback_bytes = p.buffer_bytes - p.readback;
    ASSERT(readback < CTRL_ARM_WINDOW_END && readback_bytes <= CTRL_ARM_WINDOW_END - readback,
           "top-k read-back words at 0x%x%08x, %u bytes, past the core's window", (unsigned)(readback >> 32),
           (unsigned)readback, (unsigned)readback_bytes);
  } else if (dim == dims - 1) {
    ctrl_check_scratch(ctx, buffer, ctrl_bytes(4, total));
  } else {
    ctrl_check_scratch(ctx, buffer, api_mul(ctrl_bytes(4, total), 4));
  }
}

void dynamic_glb_topk_layer_ctrl(dynamic_context_t *ctx, cmd_id_node_t *node) {
  topk_param_t rec;
  dynamic_context_read_record(ctx, &rec, sizeof(rec));
  i32 k = rec.k;
  const u32 axis = rec.axis;
  const u8 k_from_tensor = rec.k_from_tensor, topk_flag = rec.topk_flag;
  const u64 scratch = rec.buffer_offset + ctx->neuron_base;
  dynamic_tensor_info_t in, values, indices;
  dynamic_context_unpack_neuron_tensor(ctx, &in, 0);
  if (k_from_tensor) {
    dynamic_tensor_info_t kt;
    dynamic_context_unpack_shape_tensor(ctx, &kt, 0);
    k = shape_tensor_value(&kt, 0);
  }
  dynamic_context_unpack_neuron_tensor(ctx, &values, 1);
  dynamic_context_unpack_neuron_tensor(ctx, &indices, 1);
  ASSERT(axis < in.dims, "top-k axis %u of a %u-dimensional input", (unsigned)axis, (unsigned)in.dims);
  // The kernel reads and writes 4-byte values, and the values keep the
  // input's type: a narrower input would be written past.
  ASSERT(in.addr == 0 || in.tensor_array_info != nullptr || in.dtype == DSIZE_FP32 || in.dtype == DSIZE_INT32,
         "top-k of data type %u", (unsigned)in.dtype);
  i32 out_shape[DYNAMIC_MAX_DIMS];
  for (u32 i = 0; i < in.dims; i++) out_shape[i] = in.shape[i];
  if (k > 0) out_shape[axis] = k;
  if (!is_null_tensor(&in)) {
    int shape[DYNAMIC_MAX_DIMS];
    shape_of(&in, shape);
    topk_check_operands(ctx, &in, shape, out_shape[axis], (int)axis, values.addr, indices.addr, scratch);
    // A k of 0 or less keeps the whole extent: the kernel is asked for all of it.
    nodechip_topk_v2(in.addr, values.addr, indices.addr, scratch, out_shape[axis], (int)axis, topk_flag, shape,
                     (int)in.dims, node);
  }
  values.dims = indices.dims = in.dims;
  values.shape = indices.shape = out_shape;
  values.dtype = in.dtype;
  indices.dtype = DSIZE_INT32;
  dynamic_context_global_set_output_info(ctx, &values);
  dynamic_context_global_set_output_info(ctx, &indices);
}

void dynamic_glb_select_map_fill(dynamic_global_ctrl_t *map) {
  map[DYNAMIC_LAYER_ARG] = dynamic_glb_arg_layer_ctrl;
  map[DYNAMIC_LAYER_SELECT] = dynamic_glb_select_layer_ctrl;
  map[DYNAMIC_LAYER_REDUCE_FULL] = dynamic_glb_reduce_full_layer_ctrl;
  map[DYNAMIC_LAYER_TOPK] = dynamic_glb_topk_layer_ctrl;
  map[DYNAMIC_LAYER_WHERE] = dynamic_glb_where_layer_ctrl;
  map[DYNAMIC_LAYER_MASKED_SELECT] = dynamic_glb_masked_select_ctrl;
  map[DYNAMIC_LAYER_SORT_PER_DIM] = dynamic_glb_sort_per_dim_ctrl;
  map[DYNAMIC_LAYER_INDEX_SELECT] = dynamic_glb_index_select_ctrl;
  map[DYNAMIC_LAYER_WHERE_SQUEEZE_GATHER] = dynamic_glb_where_squeeze_gather_ctrl;
  dynamic_glb_detect_seq_map_fill(map);
  dynamic_tensor_array_map_fill(map);
}
