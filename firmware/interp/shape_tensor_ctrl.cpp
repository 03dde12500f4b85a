// Shape-tensor controllers: shape tensors are created and transformed on the
// ARM; every output's value block goes to the tensor table with the output.
#include "interp/shape_tensor_ctrl.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include "cmd/gdma.h"
#include "interp/glb_shape_ctrl.h"
#include "interp/layer_records.h"
#include "interp/shape_arith.h"
#include "interp/tensor_array.h"
#include "layers/eltwise/binary.h"
#include "runtime/engine_wait.h"
#include "runtime/hw.h"
#include "runtime/services.h"

// Assertion conditions are written as the texts they print, some comparing a
// signed value with an unsigned count after checking it is not negative.
#pragma GCC diagnostic ignored "-Wsign-compare"

// ---- Helpers ----

// A layer type without a record: its length word must be 0.
static void read_no_record(dynamic_context_t *ctx) {
  // The stream still carries a length word for layers with no parameters, so it is read and must
  // be 0, keeping later reads aligned with the next field.
  const u32 length = dynamic_context_read_u32(ctx);
  ASSERT_FS(length == 0);
}

// A value block of `count` 32-bit values (at least one word), copied from
// `values` when given.
static void *new_values(const void *values, u64 count) {
  // The cap keeps count * 4 within 32 bits: 0x3fffffff * 4 = 0xfffffffc. The message clamps the
  // count before narrowing it for printing.
  ASSERT(count <= 0x3fffffffull, "%u values", (unsigned)(count > 0xffffffffull ? 0xffffffffu : count));
  // An empty block still gets one word, so a count of 0 yields a real pointer rather than whatever
  // malloc(0) returns, and the assertion below does not trip on empty tensors.
  void *p = malloc(count > 0 ? (size_t)count * 4 : 4);
  ASSERT(p != nullptr, "no heap for %u values", (unsigned)count);
  if (values != nullptr && count > 0) memcpy(p, values, (size_t)count * 4);
  return p;
}

// Element count of a shape as the product of its dims; any non-positive dim makes it 0. For
// example {2,3} gives 6 and {4,-1} gives 0. With no dims the loop is skipped and it returns 1, the
// count of a scalar.
static u64 count_of(const i32 *shape, u32 dims) {
  u64 n = 1;
  for (u32 i = 0; i < dims; i++) n *= shape[i] > 0 ? (u64)shape[i] : 0;
  return n;
}

// The values of an input shape tensor, which must hold `need` of them.
static const i32 *values_of(const dynamic_tensor_info_t *t, u64 need) {
  ASSERT(t->dims <= DYNAMIC_MAX_DIMS, "tensor %u has %u dims", (unsigned)t->id, (unsigned)t->dims);
  const u64 have = count_of(t->shape, t->dims);
  // Host data may be null only when the tensor holds no values. Callers pass the count they will
  // actually read, which can be less than the tensor holds.
  ASSERT(have >= need && (have == 0 || t->host_data != nullptr), "tensor %u holds %u values, %u needed",
         (unsigned)t->id, (unsigned)have, (unsigned)need);
  return (const i32 *)t->host_data;
}

// A scalar read from a shape tensor as an integer (float values truncated and
// saturated, NaN as 0).
static i32 first_int(const dynamic_tensor_info_t *t) {
  const i32 *v = values_of(t, 1);
  if (t->dtype == DSIZE_FP32) {
    float f;
    // The 32-bit word is reinterpreted as a float through memcpy, not converted, because FP32
    // shape tensors store raw float bits in the same i32 block.
    memcpy(&f, v, 4);
    return f32_to_i32_saturated(f);
  }
  return v[0];
}

// Registers a shape-tensor output with its values and shape.
static void set_shape_output(dynamic_context_t *ctx, dynamic_tensor_info_t *out, void *values, const i32 *shape,
                             u32 dims, u32 dtype) {
  // The output's fields point at the caller's buffers, and `shape` may be a local array, so the
  // registration call below must happen before the caller returns. elem_num is reset to 0 for
  // every output written here.
  out->host_data = values;
  out->shape = (i32 *)shape;
  out->dims = dims;
  out->dtype = dtype;
  out->elem_num = 0;
  dynamic_context_global_set_output_info(ctx, out);
}

static void unpack_in(dynamic_context_t *ctx, dynamic_tensor_info_t *t) {
  // The struct is zeroed first so that any field the unpacker leaves unset reads as 0. The last
  // argument selects input (0) or output (1).
  memset(t, 0, sizeof(*t));
  dynamic_context_unpack_shape_tensor(ctx, t, 0);
}
static void unpack_out(dynamic_context_t *ctx, dynamic_tensor_info_t *t) {
  memset(t, 0, sizeof(*t));
  dynamic_context_unpack_shape_tensor(ctx, t, 1);
}

// ---- Controllers ----

void dynamic_glb_shape_const_layer_ctrl(dynamic_context_t *ctx, cmd_id_node_t *node) {
  (void)node;
  // The record is zeroed so that a shorter record leaves its missing trailing fields at 0.
  shape_const_param_t rec;
  memset(&rec, 0, sizeof(rec));
  const u32 length = dynamic_context_read_u32(ctx);
  ASSERT(length <= sizeof(rec), "record of %u bytes, at most %u", (unsigned)length, (unsigned)sizeof(rec));
  dynamic_context_read_bytes(ctx, &rec, length);
  i32 shape[DYNAMIC_MAX_DIMS] = {0};
  u32 dims;
  void *values;
  // There are two layouts. With values_follow, the record holds the shape and a separate block of
  // values follows in the stream. Otherwise the record itself holds up to 8 values, which form a
  // 1-D tensor.
  if (rec.values_follow) {
    dims = rec.count_or_dims;
    ASSERT(dims <= DYNAMIC_MAX_DIMS, "%u dims", (unsigned)dims);
    memcpy(shape, rec.shape_or_values, dims * 4);
    // Bits 2 to 23 of the next word give the value count in 32-bit words. For example, a word of
    // 0x40 gives 0x10, so 16 values are read.
    const u32 info_len = (dynamic_context_read_u32(ctx) >> 2) & 0x3fffff;
    ASSERT_FS(info_len > 0);
    // The block must cover the shape, or later readers would run past it.
    ASSERT(info_len >= count_of(shape, dims), "%u values for a shape of %u", (unsigned)info_len,
           (unsigned)count_of(shape, dims));
    values = new_values(nullptr, info_len);
    dynamic_context_read_bytes(ctx, values, info_len * 4);
  } else {
    // The inline values come from the record's shape_or_values field, so at most 8 fit.
    ASSERT(rec.count_or_dims <= 8, "%u values in the record", (unsigned)rec.count_or_dims);
    dims = 1;
    shape[0] = (i32)rec.count_or_dims;
    values = new_values(rec.shape_or_values, rec.count_or_dims);
  }
  // The word is consumed only to keep the stream aligned, so that the output tensor is unpacked
  // from the right position.
  dynamic_context_read_u32(ctx);  // a shape reference the layer does not use
  dynamic_tensor_info_t out;
  unpack_out(ctx, &out);
  // The record's dtype is used only when the full record was read. A shorter record falls back to
  // INT32 rather than trusting the zero-filled field.
  set_shape_output(ctx, &out, values, shape, dims, length == sizeof(rec) ? rec.dtype : (u32)DSIZE_INT32);
}

// The input of shape_ref and rank: a shape tensor or a neuron tensor.
static void unpack_any(dynamic_context_t *ctx, u32 input_is_shape, dynamic_tensor_info_t *t) {
  memset(t, 0, sizeof(*t));
  if (input_is_shape)
    dynamic_context_unpack_shape_tensor(ctx, t, 0);
  else
    dynamic_context_unpack_neuron_tensor(ctx, t, 0);
  // Neuron tensors are unpacked by a different routine, so the dims bound is checked here for both
  // kinds before `shape` is used.
  ASSERT(t->dims <= DYNAMIC_MAX_DIMS, "tensor %u has %u dims", (unsigned)t->id, (unsigned)t->dims);
}

void dynamic_glb_shape_ref_layer_ctrl(dynamic_context_t *ctx, cmd_id_node_t *node) {
  (void)node;
  shape_ref_param_t rec;
  dynamic_context_read_record(ctx, &rec, sizeof(rec));
  dynamic_tensor_info_t in, out;
  unpack_any(ctx, rec.input_is_shape, &in);
  unpack_out(ctx, &out);
  const i32 shape[1] = {(i32)in.dims};
  // The output is 1-D with one entry per input dim, and its values are the input's dims. For
  // example, an input of shape {2,3,4} gives values {2,3,4} with shape {3}. An input with no dims
  // gives a null block with shape {0}.
  set_shape_output(ctx, &out, in.dims > 0 ? new_values(in.shape, in.dims) : nullptr, shape, 1, DSIZE_INT32);
}

void dynamic_glb_rank_layer_ctrl(dynamic_context_t *ctx, cmd_id_node_t *node) {
  (void)node;
  shape_ref_param_t rec;
  dynamic_context_read_record(ctx, &rec, sizeof(rec));
  dynamic_tensor_info_t in, out;
  unpack_any(ctx, rec.input_is_shape, &in);
  unpack_out(ctx, &out);
  const i32 rank = (i32)in.dims;
  // The rank is a scalar output: it has no dims and no shape pointer, and a one-word block holds
  // the input's dim count.
  set_shape_output(ctx, &out, new_values(&rank, 1), nullptr, 0, DSIZE_INT32);
}

void dynamic_glb_shape_op_layer_ctrl(dynamic_context_t *ctx, cmd_id_node_t *node) {
  (void)node;
  shape_op_param_t rec;
  dynamic_context_read_record(ctx, &rec, sizeof(rec));
  dynamic_tensor_info_t a, b, out;
  unpack_in(ctx, &a);
  unpack_in(ctx, &b);
  unpack_out(ctx, &out);
  // Each operand must supply all of its values because broadcast_data reads whole tensors. The
  // output dims come from that call's return value and its values block is allocated by it.
  const i32 *av = values_of(&a, count_of(a.shape, a.dims));
  const i32 *bv = values_of(&b, count_of(b.shape, b.dims));
  void *values = nullptr;
  i32 shape[DYNAMIC_MAX_DIMS];
  const int dims = broadcast_data(av, a.shape, (int)a.dims, bv, b.shape, (int)b.dims, (int)a.dtype, rec.binary_op,
                                  &values, shape);
  set_shape_output(ctx, &out, values, shape, (u32)dims,
                   is_logical_binary_op(rec.binary_op) ? logical_dtype() : a.dtype);
}

void dynamic_glb_shape_slice_layer_ctrl(dynamic_context_t *ctx, cmd_id_node_t *node) {
  (void)node;
  shape_slice_param_t param;
  dynamic_context_read_record(ctx, &param, sizeof(param));
  const shape_slice_param_t *layer_param = &param;
  dynamic_tensor_info_t bottom, out;
  unpack_in(ctx, &bottom);
  const i32 *begin = layer_param->begin, *end = layer_param->end, *stride = layer_param->stride;
  ASSERT(layer_param->shape_size >= 0 && layer_param->shape_size <= 8, "shape_size %d",
         (int)layer_param->shape_size);
  // When from_tensors is set, the begin, end and stride tensors follow the data input in that
  // order and come before the output. Their values replace the record's arrays, and each must hold
  // exactly shape_size entries.
  if (layer_param->from_tensors) {
    dynamic_tensor_info_t begin_tensor, end_tensor, stride_tensor;
    unpack_in(ctx, &begin_tensor);
    unpack_in(ctx, &end_tensor);
    unpack_in(ctx, &stride_tensor);
    ASSERT_FS(begin_tensor.shape[0] == layer_param->shape_size);
    ASSERT_FS(end_tensor.shape[0] == layer_param->shape_size);
    ASSERT_FS(stride_tensor.shape[0] == layer_param->shape_size);
    begin = values_of(&begin_tensor, (u64)layer_param->shape_size);
    end = values_of(&end_tensor, (u64)layer_param->shape_size);
    stride = values_of(&stride_tensor, (u64)layer_param->shape_size);
  }
  unpack_out(ctx, &out);
  const i32 *in_values = values_of(&bottom, count_of(bottom.shape, bottom.dims));
  void *values = nullptr;
  i32 shape[DYNAMIC_MAX_DIMS];
  int dims;
  // A nonzero stride_1d selects a plain 1-D slice that uses the scalar begin, end and stride from
  // the record and ignores all masks.
  if (layer_param->stride_1d != 0) {
    ASSERT_FS(bottom.dims == 1);
    const i32 b = layer_param->begin_1d, e = layer_param->end_1d, s = layer_param->stride_1d;
    dims = slice_data(in_values, bottom.shape, 1, &b, &s, &e, 1, 0, 0, 0, 0, 0, &values, shape);
  } else {
    dims = slice_data(in_values, bottom.shape, (int)bottom.dims, begin, stride, end, layer_param->shape_size,
                      layer_param->begin_mask, layer_param->end_mask, layer_param->ellipsis_mask,
                      layer_param->new_axis_mask, layer_param->shrink_axis_mask, &values, shape);
  }
  set_shape_output(ctx, &out, values, shape, (u32)dims, bottom.dtype);
}

void dynamic_glb_shape_pack_layer_ctrl(dynamic_context_t *ctx, cmd_id_node_t *node) {
  (void)node;
  shape_pack_param_t rec;
  dynamic_context_read_record(ctx, &rec, sizeof(rec));
  // Capping input_num at 0xffff bounds the three pointer and int arrays allocated below.
  ASSERT(rec.input_num > 0 && rec.input_num <= 0xffff, "%u inputs", (unsigned)rec.input_num);
  dynamic_context_require_words(ctx, rec.input_num, 1);
  const void **values = (const void **)malloc(rec.input_num * sizeof(void *));
  const i32 **shapes = (const i32 **)malloc(rec.input_num * sizeof(i32 *));
  int *dims = (int *)malloc(rec.input_num * sizeof(int));
  ASSERT(values != nullptr && shapes != nullptr && dims != nullptr);
  u32 dtype = DSIZE_INT32;
  // The inputs are unpacked in order before the output. Each entry points into that input's own
  // host data, so those blocks must stay alive until concat_data returns.
  for (u32 k = 0; k < rec.input_num; k++) {
    dynamic_tensor_info_t in;
    unpack_in(ctx, &in);
    values[k] = values_of(&in, count_of(in.shape, in.dims));
    shapes[k] = in.shape;
    dims[k] = (int)in.dims;
    // The output takes the dtype of the last input. Earlier inputs' dtypes are not compared with
    // it.
    dtype = in.dtype;
  }
  dynamic_tensor_info_t out;
  unpack_out(ctx, &out);
  void *result = nullptr;
  i32 shape[DYNAMIC_MAX_DIMS];
  const int out_dims = concat_data(values, shapes, dims, (int)rec.input_num, rec.axis, &result, shape);
  // The arrays hold only pointers and dims borrowed from the inputs, so they are freed once
  // concat_data has produced its own result block.
  free(values);
  free(shapes);
  free(dims);
  set_shape_output(ctx, &out, result, shape, (u32)out_dims, dtype);
}

void dynamic_glb_shape_assign_layer_ctrl(dynamic_context_t *ctx, cmd_id_node_t *node) {
  // The data input and the output are neuron tensors, and only the reshape pattern is a shape
  // tensor. Unlike most controllers here, `node` is passed on to the reshape helper.
  read_no_record(ctx);
  dynamic_tensor_info_t in, pattern, out;
  memset(&in, 0, sizeof(in));
  memset(&out, 0, sizeof(out));
  dynamic_context_unpack_neuron_tensor(ctx, &in, 0);
  unpack_in(ctx, &pattern);
  dynamic_context_unpack_neuron_tensor(ctx, &out, 1);
  // The pattern's first dim is the number of entries and must lie in 0..RESHAPE_PATTERN_MAX. When
  // there are no dims, -1 is printed instead of reading shape[0].
  ASSERT(pattern.dims >= 1 && pattern.shape[0] >= 0 && pattern.shape[0] <= RESHAPE_PATTERN_MAX, "pattern of %d entries",
         pattern.dims >= 1 ? (int)pattern.shape[0] : -1);
  const i32 *values = values_of(&pattern, (u64)pattern.shape[0]);
  dynamic_reshape_helper(ctx, &in, &out, values, pattern.shape[0], ctx->middle_value->intensor_store_mode,
                         ctx->middle_value->outtensor_store_mode, node);
}

void dynamic_glb_shape_reorder_layer_ctrl(dynamic_context_t *ctx, cmd_id_node_t *node) {
  (void)node;
  shape_reorder_param_t rec;
  dynamic_context_read_record(ctx, &rec, sizeof(rec));
  dynamic_tensor_info_t bottom, out;
  unpack_in(ctx, &bottom);
  unpack_out(ctx, &out);
  ASSERT_FS(bottom.dims == 1);
  // At most 8 values are reordered, and the output reuses the input's shape pointer. For example,
  // values {5,6,7} with order {2,0,1} give {7,5,6}.
  const i32 n = bottom.shape[0];
  ASSERT(n >= 0 && n <= 8, "%d values to reorder, at most 8", (int)n);
  const i32 *in = values_of(&bottom, (u64)n);
  i32 *values = (i32 *)new_values(nullptr, (u64)n);
  for (i32 i = 0; i < n; i++) {
    // An order entry past the values would read beyond them.
    ASSERT(rec.order[i] < n, "order[%d] = %u of %d values", (int)i, (unsigned)rec.order[i], (int)n);
    values[i] = in[rec.order[i]];
  }
  set_shape_output(ctx, &out, values, bottom.shape, 1, bottom.dtype);
}

void dynamic_glb_shape_range_layer_ctrl(dynamic_context_t *ctx, cmd_id_node_t *node) {
  (void)node;
  read_no_record(ctx);
  dynamic_tensor_info_t s, d, l, out;
  unpack_in(ctx, &s);
  unpack_in(ctx, &d);
  unpack_in(ctx, &l);
  unpack_out(ctx, &out);
  // Each of the three bounds is a scalar shape tensor. FP32 bounds are truncated to integers
  // before the count is computed.
  const i32 start = first_int(&s), delta = first_int(&d), limit = first_int(&l);
  // A step of 0 never reaches the limit.
  ASSERT(delta != 0, "range from %d to %d", (int)start, (int)limit);
  i64 count = 0;
  // This is ceiling division done in 64 bits so that limit - start cannot overflow. For example,
  // start 0, limit 10 and delta 3 give (10 + 2) / 3 = 4, producing 0, 3, 6, 9.
  if (delta > 0 && limit > start) count = ((i64)limit - start + delta - 1) / delta;
  // This mirrors the previous line for descending ranges. Start 10, limit 0 and delta -3 give (10
  // + 3 - 1) / 3 = 4, producing 10, 7, 4, 1. A range that points away from its limit keeps a count
  // of 0.
  if (delta < 0 && limit < start) count = ((i64)start - limit - delta - 1) / -(i64)delta;
  // An empty range gives a null block with shape {0}.
  i32 *values = count > 0 ? (i32 *)new_values(nullptr, (u64)count) : nullptr;
  for (i64 i = 0; i < count; i++) values[i] = (i32)(start + i * delta);
  const i32 shape[1] = {(i32)count};
  set_shape_output(ctx, &out, values, shape, 1, DSIZE_INT32);
}

void dynamic_glb_shape_tile_layer_ctrl(dynamic_context_t *ctx, cmd_id_node_t *node) {
  (void)node;
  shape_tile_param_t rec;
  dynamic_context_read_record(ctx, &rec, sizeof(rec));
  dynamic_tensor_info_t in, out;
  unpack_in(ctx, &in);
  const i32 *multiples = rec.multiples;
  // Multiples from a tensor need one entry per input dim. Otherwise the record's fixed array is
  // used.
  if (rec.multiples_from_tensor) {
    dynamic_tensor_info_t coeff;
    unpack_in(ctx, &coeff);
    ASSERT_FS(coeff.host_data);
    multiples = values_of(&coeff, in.dims);
  }
  unpack_out(ctx, &out);
  void *values = nullptr;
  i32 shape[DYNAMIC_MAX_DIMS];
  const int dims = tile_data(values_of(&in, count_of(in.shape, in.dims)), in.shape, (int)in.dims, multiples,
                             &values, shape);
  set_shape_output(ctx, &out, values, shape, (u32)dims, in.dtype);
}

void dynamic_glb_shape_reverse_layer_ctrl(dynamic_context_t *ctx, cmd_id_node_t *node) {
  (void)node;
  shape_reverse_param_t rec;
  dynamic_context_read_record(ctx, &rec, sizeof(rec));
  dynamic_tensor_info_t in, out;
  unpack_in(ctx, &in);
  unpack_out(ctx, &out);
  void *values = nullptr;
  reverse_data(values_of(&in, count_of(in.shape, in.dims)), in.shape, (int)in.dims, rec.axis, &values);
  // Reversing along an axis keeps the input's shape, so the output reuses the input's shape
  // pointer.
  set_shape_output(ctx, &out, values, in.shape, in.dims, in.dtype);
}

void dynamic_glb_shape_expand_ndims_layer_ctrl(dynamic_context_t *ctx, cmd_id_node_t *node) {
  (void)node;
  shape_expand_ndims_param_t rec;
  dynamic_context_read_record(ctx, &rec, sizeof(rec));
  dynamic_tensor_info_t in, out;
  unpack_in(ctx, &in);
  unpack_out(ctx, &out);
  // The new dims must go inside the shape and fit its eight slots.
  ASSERT(rec.axis >= 0 && rec.axis <= (i32)in.dims && rec.num >= 0 && (i64)in.dims + rec.num <= DYNAMIC_MAX_DIMS,
         "%d dims at %d of %u", (int)rec.num, (int)rec.axis, (unsigned)in.dims);
  i32 shape[DYNAMIC_MAX_DIMS];
  u32 o = 0;
  // The new unit dims go before position axis. For example, shape {2,3} with axis 1 and num 2
  // becomes {2,1,1,3}. The values are copied unchanged.
  for (i32 i = 0; i < rec.axis; i++) shape[o++] = in.shape[i];
  for (i32 i = 0; i < rec.num; i++) shape[o++] = 1;
  for (u32 i = (u32)rec.axis; i < in.dims; i++) shape[o++] = in.shape[i];
  const u64 count = count_of(in.shape, in.dims);
  set_shape_output(ctx, &out, count > 0 ? new_values(values_of(&in, count), count) : nullptr, shape, o, in.dtype);
}

void dynamic_glb_shape_cast_layer_ctrl(dynamic_context_t *ctx, cmd_id_node_t *node) {
  shape_cast_param_t param;
  dynamic_context_read_record(ctx, &param, sizeof(param));
  const shape_cast_param_t *layer_param = &param;
  dynamic_tensor_info_t in, out;
  unpack_in(ctx, &in);
  memset(&out, 0, sizeof(out));
  // host_output selects the output kind. When set, the result stays in a host block as a shape
  // tensor. Otherwise it is a neuron tensor in device memory.
  if (layer_param->host_output)
    dynamic_context_unpack_shape_tensor(ctx, &out, 1);
  else
    dynamic_context_unpack_neuron_tensor(ctx, &out, 1);
  const u64 count = get_tensor_element_num(&in);
  const i32 *src = values_of(&in, count);
  void *buffer;
  if (layer_param->host_output) {
    ASSERT_FS(layer_param->dst_type == DSIZE_FP32 || layer_param->dst_type == DSIZE_INT32);
    buffer = assign_host_mem(src, in.shape, in.dims, nullptr);
  } else {
    // The conversions below write 32-bit values into the bridge, so a device
    // output of narrower elements would take the bridge's bytes unconverted.
    ASSERT(count == 0 || layer_param->dst_type == DSIZE_FP32 || layer_param->dst_type == DSIZE_INT32,
           "dst_type %u", (unsigned)layer_param->dst_type);
    // The values reach device memory through the DTCM bridge.
    const u64 byte_len = get_byte_len(count, layer_param->dst_type);
    // The device range is checked with the full byte length before anything is written.
    if (count > 0) ctrl_check_output(ctx, out.addr, (i64)byte_len);
    // The bridge is requested with at least 4 bytes even for an empty tensor.
    buffer = hw_ptr((u32)__get_bridge_addr(ctx, byte_len), (u32)(byte_len > 0 ? byte_len : 4));
  }
  // Only INT32 to FP32 and FP32 to INT32 are converted element by element. For a device output
  // with the same dtype the word is passed through. Any other combination leaves the buffer word
  // unwritten by this loop.
  const int from_int = in.dtype == DSIZE_INT32, from_fp = in.dtype == DSIZE_FP32;
  for (u64 i = 0; i < count; i++) {
    i32 v;
    memcpy(&v, &src[i], 4);
    if (from_int && layer_param->dst_type == DSIZE_FP32) {
      // Large integers lose precision here. For example, 16777217 becomes 16777216.0f because a
      // float has a 24-bit mantissa.
      const float f = (float)v;
      memcpy((u8 *)buffer + 4 * i, &f, 4);
    } else if (from_fp && layer_param->dst_type == DSIZE_INT32) {
      float f;
      memcpy(&f, &v, 4);
      const i32 t = f32_to_i32_saturated(f);
      memcpy((u8 *)buffer + 4 * i, &t, 4);
    } else if (in.dtype == layer_param->dst_type && !layer_param->host_output) {
      memcpy((u8 *)buffer + 4 * i, &v, 4);
    }
  }
  // The output reuses the input's shape and dims. Only the dtype changes.
  out.shape = in.shape;
  out.dims = in.dims;
  out.dtype = layer_param->dst_type;
  out.elem_num = 0;
  if (layer_param->host_output)
    out.host_data = buffer;
  else if (count > 0)
    memcpy_host_global(ctx, buffer, out.addr, count, layer_param->dst_type, 1, node);
  dynamic_context_global_set_output_info(ctx, &out);
}

void dynamic_glb_shape_reshape_layer_ctrl(dynamic_context_t *ctx, cmd_id_node_t *node) {
  (void)node;
  read_no_record(ctx);
  dynamic_tensor_info_t in, pattern, out;
  unpack_in(ctx, &in);
  unpack_in(ctx, &pattern);
  unpack_out(ctx, &out);
  ASSERT(pattern.dims >= 1 && pattern.shape[0] >= 0 && pattern.shape[0] <= RESHAPE_PATTERN_MAX, "pattern of %d entries",
         pattern.dims >= 1 ? (int)pattern.shape[0] : -1);
  i32 shape[DYNAMIC_MAX_DIMS];
  // __reshape_helper turns the pattern into the output shape. Its value count can differ from the
  // input's, which is handled below.
  const int dims = __reshape_helper(in.shape, (int)in.dims, values_of(&pattern, (u64)pattern.shape[0]), pattern.shape[0],
                                    shape, 0);
  // A rounded-up inferred dim holds more values than the input: the rest is 0.
  const u64 in_count = count_of(in.shape, in.dims), out_count = count_of(shape, (u32)dims);
  void *values = nullptr;
  if (out_count > 0) {
    values = new_values(nullptr, out_count);
    memset(values, 0, (size_t)out_count * 4);
    // At most the smaller count is copied, so extra input values are dropped and extra output
    // values remain 0.
    const u64 n = in_count < out_count ? in_count : out_count;
    if (n > 0) memcpy(values, values_of(&in, in_count), (size_t)n * 4);
  }
  set_shape_output(ctx, &out, values, shape, (u32)dims, in.dtype);
}

void dynamic_glb_shape_reduce_layer_ctrl(dynamic_context_t *ctx, cmd_id_node_t *node) {
  (void)node;
  shape_reduce_param_t rec;
  dynamic_context_read_record(ctx, &rec, sizeof(rec));
  dynamic_tensor_info_t in, out;
  unpack_in(ctx, &in);
  unpack_out(ctx, &out);
  // Capping axis_num at 8 keeps the axis list within the record's bound before reduce_data reads
  // it.
  ASSERT(rec.axis_num <= 8, "%d axes", (int)rec.axis_num);
  void *values = nullptr;
  i32 shape[DYNAMIC_MAX_DIMS];
  const int dims = reduce_data(values_of(&in, count_of(in.shape, in.dims)), in.shape, (int)in.dims, (int)in.dtype,
                               rec.axes, rec.axis_num, rec.method, rec.keep_dims, &values, shape);
  set_shape_output(ctx, &out, values, shape, (u32)dims, in.dtype);
}

void dynamic_glb_shape_split_layer_ctrl(dynamic_context_t *ctx, cmd_id_node_t *node) {
  (void)node;
  shape_split_param_t param;
  dynamic_context_read_record(ctx, &param, sizeof(param));
  const i32 split_num = param.split_num;
  i32 split_axis = param.split_axis;
  dynamic_tensor_info_t in;
  unpack_in(ctx, &in);
  ASSERT_FS(split_num <= 8);
  // A negative axis counts from the end. For example, -1 on a 3-D input selects axis 2.
  if (split_axis < 0) split_axis += (i32)in.dims;
  ASSERT_FS(split_axis >= 0 && split_axis < in.dims);
  const i32 extent = in.shape[split_axis];
  i32 sizes[8];
  i32 parts = 0;
  // split_num selects the mode. A value of 1 means equal parts, with the count taken from
  // split_sizes[0]. A value above 1 means explicit sizes. A value of 0 or less leaves parts at 0,
  // so no outputs are unpacked.
  if (split_num == 1) {
    // Equal parts: the count of parts must be positive (it divides the extent).
    parts = param.split_sizes[0];
    ASSERT(parts > 0 && parts <= 0xffff, "%d equal parts", (int)parts);
  } else if (split_num > 1) {
    parts = split_num;
    i32 rest = extent, negative = -1;
    for (i32 i = 0; i < parts; i++) {
      sizes[i] = param.split_sizes[i];
      if (sizes[i] < 0)
        negative = i;
      else
        rest -= sizes[i];
    }
    // The negative entry with the highest index receives what remains of the extent. For example,
    // extent 10 with sizes {3,-1,2} gives rest = 10 - 3 - 2 = 5, so the result is {3,5,2}.
    if (negative >= 0) {
      for (i32 i = 0; i < parts; i++)
        if (sizes[i] < 0 && i != negative) rest -= sizes[i];
      sizes[negative] = rest;
    }
    // Sizes that do not fit the extent would slice past the values.
    i64 sum = 0;
    for (i32 i = 0; i < parts; i++) {
      ASSERT(sizes[i] >= 0, "part %d of size %d", (int)i, (int)sizes[i]);
      sum += sizes[i];
    }
    ASSERT(sum <= extent, "parts of %d along an extent of %d", (int)sum, (int)extent);
  }
  const i32 *values = values_of(&in, count_of(in.shape, in.dims));
  i32 start = 0;
  for (i32 i = 0; i < parts; i++) {
    // In the equal mode each part is extent / parts, rounded down. For example, extent 10 in 3
    // parts gives sizes of 3, and the last value along the axis is not emitted.
    const i32 size = split_num == 1 ? extent / parts : sizes[i];
    dynamic_tensor_info_t out;
    // Each part's output tensor is unpacked just before that part is sliced, so the outputs are
    // taken from the stream in part order.
    unpack_out(ctx, &out);
    void *part = nullptr;
    i32 shape[DYNAMIC_MAX_DIMS];
    const int dims = slice_data_by_axis(values, in.shape, (int)in.dims, split_axis, start, size, &part, shape);
    set_shape_output(ctx, &out, part, shape, (u32)dims, in.dtype);
    start += size;
  }
}

void dynamic_glb_shape_unary_layer_ctrl(dynamic_context_t *ctx, cmd_id_node_t *node) {
  (void)node;
  shape_unary_param_t rec;
  dynamic_context_read_record(ctx, &rec, sizeof(rec));
  dynamic_tensor_info_t in, out;
  unpack_in(ctx, &in);
  unpack_out(ctx, &out);
  ASSERT_FS(in.dtype == DSIZE_FP32);
  const u64 count = count_of(in.shape, in.dims);
  const i32 *src = values_of(&in, count);
  // The values are copied and then rounded in place, in double precision. An empty input gives a
  // null block and the loop does not run.
  float *values = count > 0 ? (float *)new_values(src, count) : nullptr;
  for (u64 i = 0; i < count; i++) {
    const double v = values[i];
    switch (rec.op) {
      // round() takes halves away from zero, so 2.5 becomes 3 and -2.5 becomes -3.
      case 10: values[i] = (float)round(v); break;
      case 11: values[i] = (float)ceil(v); break;
      case 12: values[i] = (float)floor(v); break;
      // The block is freed before the assertion for an unknown operation code.
      default: free(values); ASSERT_FS(0, "shape_unary operation %u", (unsigned)rec.op);
    }
  }
  set_shape_output(ctx, &out, values, in.shape, in.dims, in.dtype);
}

void dynamic_glb_shape_squeeze_layer_ctrl(dynamic_context_t *ctx, cmd_id_node_t *node) {
  (void)node;
  shape_squeeze_param_t rec;
  dynamic_context_read_record(ctx, &rec, sizeof(rec));
  dynamic_tensor_info_t in, out;
  unpack_in(ctx, &in);
  unpack_out(ctx, &out);
  i32 shape[DYNAMIC_MAX_DIMS];
  // squeeze_shape only rewrites the shape. The values are copied in their original order.
  const int dims = squeeze_shape(in.shape, (int)in.dims, rec.axes, (int)rec.axis_num, shape);
  const u64 count = count_of(in.shape, in.dims);
  set_shape_output(ctx, &out, count > 0 ? new_values(values_of(&in, count), count) : nullptr, shape, (u32)dims,
                   in.dtype);
}

void dynamic_glb_shape_sizeslice_layer_ctrl(dynamic_context_t *ctx, cmd_id_node_t *node) {
  (void)node;
  read_no_record(ctx);
  dynamic_tensor_info_t in, b, s, out;
  unpack_in(ctx, &in);
  unpack_in(ctx, &b);
  unpack_in(ctx, &s);
  unpack_out(ctx, &out);
  const i32 *bv = values_of(&b, in.dims), *sv = values_of(&s, in.dims);
  i32 begin[DYNAMIC_MAX_DIMS], end[DYNAMIC_MAX_DIMS], stride[DYNAMIC_MAX_DIMS];
  for (u32 i = 0; i < in.dims; i++) {
    const i32 n = in.shape[i];
    stride[i] = 1;
    // A negative begin counts from the end of its dim, and a negative size runs to the end. For
    // example, n = 10 with begin -3 gives 7, and size 4 gives end 11, which is clamped to 10.
    begin[i] = bv[i] < 0 ? bv[i] + n : bv[i];
    end[i] = sv[i] >= 0 ? begin[i] + sv[i] : n;
    if (end[i] > n) end[i] = n;
  }
  void *values = nullptr;
  i32 shape[DYNAMIC_MAX_DIMS];
  const int dims = slice_data(values_of(&in, count_of(in.shape, in.dims)), in.shape, (int)in.dims, begin, stride,
                              end, (int)in.dims, 0, 0, 0, 0, 0, &values, shape);
  set_shape_output(ctx, &out, values, shape, (u32)dims, in.dtype);
}

void dynamic_glb_shape_select_layer_ctrl(dynamic_context_t *ctx, cmd_id_node_t *node) {
  (void)node;
  shape_select_param_t rec;
  dynamic_context_read_record(ctx, &rec, sizeof(rec));
  dynamic_tensor_info_t cond, then_t, else_t, out;
  unpack_in(ctx, &cond);
  const u64 count = count_of(cond.shape, cond.dims);
  const i32 *cv = values_of(&cond, count);
  const u32 *tv = nullptr, *ev = nullptr;
  u32 dtype = DSIZE_INT32;
  // A branch that is not scalar is unpacked as a tensor with as many values as the condition. The
  // tensors are unpacked in the order condition, then, else, output. When both are tensors, the
  // else tensor's dtype wins.
  if (!rec.then_is_scalar) {
    unpack_in(ctx, &then_t);
    tv = (const u32 *)values_of(&then_t, count);
    dtype = then_t.dtype;
  }
  if (!rec.else_is_scalar) {
    unpack_in(ctx, &else_t);
    ev = (const u32 *)values_of(&else_t, count);
    dtype = else_t.dtype;
  }
  unpack_out(ctx, &out);
  // When both branches are scalars the output keeps the INT32 default, and the dtype check is
  // skipped.
  if (!(rec.then_is_scalar && rec.else_is_scalar)) ASSERT_FS(dtype == DSIZE_FP32 || dtype == DSIZE_INT32);
  u32 *values = count > 0 ? (u32 *)new_values(nullptr, count) : nullptr;
  for (u64 i = 0; i < count; i++) {
    // Scalar branch values are taken as raw 32-bit words from the record, so FP32 scalars keep
    // their bit pattern.
    const u32 t = tv != nullptr ? tv[i] : rec.then_value, e = ev != nullptr ? ev[i] : rec.else_value;
    values[i] = cv[i] != 0 ? t : e;
  }
  set_shape_output(ctx, &out, values, cond.shape, cond.dims, dtype);
}

// Registers the twenty shape-tensor controllers in the dispatch table, each at its layer-type
// index.
void dynamic_glb_shape_tensor_map_fill(dynamic_global_ctrl_t *map) {
  map[DYNAMIC_LAYER_SHAPE_REF] = dynamic_glb_shape_ref_layer_ctrl;
  map[DYNAMIC_LAYER_SHAPE_CONST] = dynamic_glb_shape_const_layer_ctrl;
  map[DYNAMIC_LAYER_SHAPE_OP] = dynamic_glb_shape_op_layer_ctrl;
  map[DYNAMIC_LAYER_SHAPE_SLICE] = dynamic_glb_shape_slice_layer_ctrl;
  map[DYNAMIC_LAYER_SHAPE_PACK] = dynamic_glb_shape_pack_layer_ctrl;
  map[DYNAMIC_LAYER_SHAPE_ASSIGN] = dynamic_glb_shape_assign_layer_ctrl;
  map[DYNAMIC_LAYER_SHAPE_REORDER] = dynamic_glb_shape_reorder_layer_ctrl;
  map[DYNAMIC_LAYER_SHAPE_RANGE] = dynamic_glb_shape_range_layer_ctrl;
  map[DYNAMIC_LAYER_SHAPE_TILE] = dynamic_glb_shape_tile_layer_ctrl;
  map[DYNAMIC_LAYER_SHAPE_REVERSE] = dynamic_glb_shape_reverse_layer_ctrl;
  map[DYNAMIC_LAYER_SHAPE_EXPAND_NDIMS] = dynamic_glb_shape_expand_ndims_layer_ctrl;
  map[DYNAMIC_LAYER_SHAPE_CAST] = dynamic_glb_shape_cast_layer_ctrl;
  map[DYNAMIC_LAYER_SHAPE_RESHAPE] = dynamic_glb_shape_reshape_layer_ctrl;
  map[DYNAMIC_LAYER_SHAPE_REDUCE] = dynamic_glb_shape_reduce_layer_ctrl;
  map[DYNAMIC_LAYER_SHAPE_UNARY] = dynamic_glb_shape_unary_layer_ctrl;
  map[DYNAMIC_LAYER_SHAPE_SPLIT] = dynamic_glb_shape_split_layer_ctrl;
  map[DYNAMIC_LAYER_SHAPE_SQUEEZE] = dynamic_glb_shape_squeeze_layer_ctrl;
  map[DYNAMIC_LAYER_RANK] = dynamic_glb_rank_layer_ctrl;
  map[DYNAMIC_LAYER_SHAPE_SIZESLICE] = dynamic_glb_shape_sizeslice_layer_ctrl;
  map[DYNAMIC_LAYER_SHAPE_SELECT] = dynamic_glb_shape_select_layer_ctrl;
}
