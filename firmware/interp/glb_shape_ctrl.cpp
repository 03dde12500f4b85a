// Global controllers that reshape, slice, pad, crop, tile, join, split and
// rearrange tensors in device memory, and the reshape helpers they share.
#include "interp/glb_shape_ctrl.h"

#include "interp/layer_records.h"
#include "interp/record_fields.h"

#include <stdlib.h>
#include <string.h>

#include "cmd/gdma.h"
#include "cmd/memory_fill_copy.h"
#include "cmd/memory_store_mode.h"
#include "interp/device_check.h"
#include "interp/shape_arith.h"
#include "interp/shape_tensor_ctrl.h"
#include "layers/data/concat.h"
#include "layers/data/copy.h"
#include "layers/data/pad.h"
#include "layers/data/rearrange.h"
#include "layers/data/stride_slice.h"
#include "layers/data/tile.h"
#include "layers/data/transpose.h"
#include "runtime/api/dispatch.h"
#include "runtime/services.h"

// Assertion conditions are written as the texts they print, some comparing a
// signed value with an unsigned count after checking it is not negative.
#pragma GCC diagnostic ignored "-Wsign-compare"

// ---- Helpers ----

static int is_4byte(u32 data_size) { return data_size == DSIZE_FP32 || data_size == DSIZE_INT32; }

static void unpack_in(dynamic_context_t *ctx, dynamic_tensor_info_t *t) {
  memset(t, 0, sizeof(*t));
  dynamic_context_unpack_neuron_tensor(ctx, t, 0);
  ASSERT(t->dims <= DYNAMIC_MAX_DIMS, "tensor %u has %u dims", (unsigned)t->id, (unsigned)t->dims);
}
static void unpack_out(dynamic_context_t *ctx, dynamic_tensor_info_t *t) {
  memset(t, 0, sizeof(*t));
  dynamic_context_unpack_neuron_tensor(ctx, t, 1);
}
static void unpack_shape_in(dynamic_context_t *ctx, dynamic_tensor_info_t *t) {
  memset(t, 0, sizeof(*t));
  dynamic_context_unpack_shape_tensor(ctx, t, 0);
}

// The values of a shape tensor, which must hold `need` of them.
static const i32 *shape_values(const dynamic_tensor_info_t *t, u64 need) {
  u64 have = 1;
  for (u32 i = 0; i < t->dims && i < DYNAMIC_MAX_DIMS; i++) have *= t->shape[i] > 0 ? (u64)t->shape[i] : 0;
  ASSERT(have >= need && (need == 0 || t->host_data != nullptr), "tensor %u holds %u values, %u needed",
         (unsigned)t->id, (unsigned)have, (unsigned)need);
  return (const i32 *)t->host_data;
}

// The kernels take int arrays (i32 is another type on the target).
static void to_int(const i32 *src, int n, int *dst) {
  for (int i = 0; i < n; i++) dst[i] = (int)src[i];
}

// The output shape in a local array; the table copies it.
static void set_output(dynamic_context_t *ctx, dynamic_tensor_info_t *out, const i32 *shape, u32 dims, u32 dtype) {
  out->shape = (i32 *)shape;
  out->dims = dims;
  out->dtype = dtype;
  out->elem_num = 0;
  dynamic_context_global_set_output_info(ctx, out);
}

// Bytes of an (n, c, h, w) block of `elem`-byte elements, the batch packed
// as `store_mode` packs 8-bit data (4N in whole groups of 4; the kernels
// here move any other mode as bytes).
static i64 block_bytes(u32 elem, int store_mode, i64 n, i64 c, i64 h, i64 w) {
  if (n < 0 || c < 0 || h < 0 || w < 0) return API_EXTENT_CAP;
  const int mode = elem == 1 && store_mode == FW_STORE_MODE_4N ? FW_STORE_MODE_4N : FW_STORE_MODE_1N;
  return api_tensor(elem, mode, n, api_mul(api_mul(c, h), w)).hi;
}

// Items of a batch of `n` in whole 4-item groups (a 4N tensor's batch).
static i64 batch_4n(i64 n) { return api_tensor(1, FW_STORE_MODE_4N, n, 1).hi; }

// A work area's bytes as the kernels count them, capped far past the end of
// device memory.
static i64 capped(u64 bytes) { return bytes > (u64)API_EXTENT_CAP ? API_EXTENT_CAP : (i64)bytes; }

// ---- Element sizes and store modes ----

int move_kind(const dynamic_context_t *ctx) {
  const u32 data_size = ctx->middle_value->data_size;
  const u32 in_mode = ctx->middle_value->intensor_store_mode, out_mode = ctx->middle_value->outtensor_store_mode;
  if (is_4byte(data_size)) return MOVE_WORDS;
  if (data_size == DSIZE_8) {
    ASSERT(in_mode != FW_STORE_MODE_2N && out_mode != FW_STORE_MODE_2N, "8-bit data in store modes %u to %u",
           (unsigned)in_mode, (unsigned)out_mode);
    return MOVE_FIX8B;
  }
  ASSERT(data_size == DSIZE_16, "not supported data_size=%d", (int)data_size);
  ASSERT(in_mode == out_mode && in_mode != FW_STORE_MODE_4N, "16-bit data in store modes %u to %u",
         (unsigned)in_mode, (unsigned)out_mode);
  return in_mode == FW_STORE_MODE_2N ? MOVE_HALF_2N : MOVE_HALF_1N;
}

// A 16-bit layout the layer cannot keep together: refused.
static void half_refused(int kind, const char *why) {
  ASSERT(0, "16-bit data in store mode %s: %s", kind == MOVE_HALF_2N ? "2N" : "1N", why);
}

// Pairs of 16-bit items as words: the batch extent in whole pairs.
static int pairs_of(i64 n) { return (int)((n + 1) / 2); }

void dynamic_glb_memcpy(u64 src, u64 dst, u64 count, u32 data_size, cmd_id_node_t *node) {
  if (src == dst || count == 0) return;
  const int format = data_size == DSIZE_16 ? 1 : data_size == DSIZE_8 ? 3 : 0;
  ASSERT(count <= 0x7fffffffull, "%u elements in one copy", (unsigned)(count >> 32));
  nodechip_tile_forward(src, dst, 1, 1, 1, (int)count, 3, 1, format, format, 0, node);
}

static i64 batch_of(const dynamic_tensor_info_t *t) { return t->dims > 0 ? t->shape[0] : 1; }

// Items packed to a word in a store mode: 8-bit data in 4N, 16-bit in 2N.
static u32 packed_group(u32 dtype, u32 store_mode) {
  if (dtype == DSIZE_8 && store_mode == FW_STORE_MODE_4N) return 4;
  if (dtype == DSIZE_16 && store_mode == FW_STORE_MODE_2N) return 2;
  return 1;
}

void reshape_output_check(const dynamic_context_t *ctx, const dynamic_tensor_info_t *in,
                          const dynamic_tensor_info_t *out, u32 in_store_mode, u32 out_store_mode) {
  if (out->addr == 0 || out->addr == in->addr || out->tensor_array_info != nullptr) return;
  i64 bytes;
  if (in_store_mode == out_store_mode) {
    // No more than the input holds, in whole groups where the mode packs them.
    const u32 align = packed_group(in->dtype, in_store_mode);
    const i64 o = ctrl_tensor_bytes(in->dtype, out->shape, out->dims, align);
    const i64 i = ctrl_tensor_bytes(in->dtype, in->shape, in->dims, align);
    bytes = o < i ? o : i;
  } else {
    // 4N to 1N: a byte an element of the output.
    bytes = ctrl_tensor_bytes(DSIZE_8, out->shape, out->dims, 1);
  }
  ctrl_check_output(ctx, out->addr, bytes);
}

void RESHAPE_ADDR_CHECK(dynamic_tensor_info_t *in, dynamic_tensor_info_t *out, u32 in_store_mode,
                        u32 out_store_mode, cmd_id_node_t *node) {
  if (out->addr == 0) out->addr = in->addr;
  if (out->addr == in->addr) {
    // In place the data stays as it lies: 8-bit and 16-bit data that changes
    // its store mode would need a conversion, which cannot run in place.
    ASSERT(is_4byte(in->dtype) || in_store_mode == out_store_mode, "data of size %u from store mode %u to %u in place",
           (unsigned)in->dtype, (unsigned)in_store_mode, (unsigned)out_store_mode);
    return;
  }
  // 8-bit data packs four items to a word (4N) or none, 16-bit data two (2N)
  // or none: another mode names no layout the copy could keep.
  ASSERT(!(in->dtype == DSIZE_8 && (in_store_mode == FW_STORE_MODE_2N || out_store_mode == FW_STORE_MODE_2N)) &&
             !(in->dtype == DSIZE_16 && (in_store_mode == FW_STORE_MODE_4N || out_store_mode == FW_STORE_MODE_4N)),
         "data of size %u in store modes %u to %u", (unsigned)in->dtype, (unsigned)in_store_mode,
         (unsigned)out_store_mode);
  out->dtype = in->dtype;
  if (in_store_mode == out_store_mode) {
    // A rounded-up inferred extent gives the output more elements than the
    // input holds: copy no more than the input has.
    const u64 in_count = get_tensor_element_num(in);
    // 8-bit data in 4N and 16-bit data in 2N pack their batch in words: the
    // copy takes the whole groups. Any other store mode of a type holds its
    // elements one after the other.
    const u32 align = packed_group(in->dtype, in_store_mode);
    // Another batch puts other items in each word: regrouped by the layers
    // (reshape_addr_move), refused here.
    ASSERT(align == 1 || batch_of(in) == batch_of(out), "a batch of %d in store mode %u regrouped as %d",
           (int)batch_of(in), (unsigned)in_store_mode, (int)batch_of(out));
    if (align > 1) {
      const i64 words = dynamic_tensor_least_bytes(out->dims, out->shape, in->dtype, align) / 4;
      const i64 in_words = dynamic_tensor_least_bytes(in->dims, in->shape, in->dtype, align) / 4;
      const u64 copied = (u64)(words < in_words ? words : in_words);
      // The copy's words lie in device memory at the output's address.
      if (copied <= 0x7fffffffull) API_GLOBAL(out->addr, api_dense(4, (i64)copied));
      dynamic_glb_memcpy(in->addr, out->addr, copied, DSIZE_INT32, node);
    } else {
      const u64 count = get_tensor_element_num(out);
      const u64 copied = count < in_count ? count : in_count;
      const u32 elem = in->dtype == DSIZE_16 ? 2 : in->dtype == DSIZE_8 ? 1 : 4;
      if (copied <= 0x7fffffffull) API_GLOBAL(out->addr, api_dense(elem, (i64)copied));
      dynamic_glb_memcpy(in->addr, out->addr, copied, in->dtype, node);
    }
    return;
  }
  // The conversion moves bytes: 16-bit items have none between modes.
  ASSERT(in->dtype != DSIZE_16, "16-bit data in store modes %u to %u", (unsigned)in_store_mode,
         (unsigned)out_store_mode);
  ASSERT(FW_STORE_MODE_4N == in_store_mode);
  ASSERT(FW_STORE_MODE_1N == out_store_mode);
  i32 is[4] = {1, 1, 1, 1}, os[4] = {1, 1, 1, 1};
  get_shape_dim4(in, is);
  get_shape_dim4(out, os);
  API_GLOBAL(out->addr, api_dense(1, os[0], os[1], os[2], os[3]));
  nodechip_reshape_fix8b(in->addr, out->addr, is[0], is[1], is[2], is[3], os[0], os[1], os[2], os[3],
                         (int)in_store_mode, (int)out_store_mode, node);
}

// RESHAPE_ADDR_CHECK for the layers: a reshape that changes the batch of a
// packed tensor (8-bit 4N, 16-bit 2N) into another place regroups its items;
// in place the words would hold other items than the new shape says, so it
// is refused.
static void reshape_addr_move(dynamic_context_t *ctx, dynamic_tensor_info_t *in, dynamic_tensor_info_t *out,
                              u32 in_store_mode, u32 out_store_mode, cmd_id_node_t *node) {
  // The store modes the shape layers move, as every other of them takes
  // them: 8-bit data in 2N, 16-bit data in 4N or between modes are refused
  // before anything is issued (the copy below would take them as 1N).
  move_kind(ctx);
  const u32 group = packed_group(in->dtype, in_store_mode);
  // An input of no element fills no element of the output: an output that
  // holds some would hold bytes no command of this run wrote, in every store
  // mode (its element count cannot say none are valid).
  ASSERT(!is_null_tensor(in) || get_tensor_element_num(out) == 0,
         "a reshape of no element into %llu: the output would hold bytes no command of this run wrote",
         (unsigned long long)get_tensor_element_num(out));
  // Packed items lie a word-batch of their elements apart: an output of
  // other elements an item (a reshape to a larger shape) would take each
  // word-batch past the first at another place, and words no command wrote.
  ASSERT(group == 1 || in_store_mode != out_store_mode || batch_of(in) != batch_of(out) ||
             get_tensor_element_num(in) == get_tensor_element_num(out) || is_null_tensor(in),
         "a reshape of %llu elements into %llu in store mode %u: packed items must keep their elements",
         (unsigned long long)get_tensor_element_num(in), (unsigned long long)get_tensor_element_num(out),
         (unsigned)in_store_mode);
  if (in_store_mode != out_store_mode || group == 1 || batch_of(in) == batch_of(out)) {
    reshape_output_check(ctx, in, out, in_store_mode, out_store_mode);
    RESHAPE_ADDR_CHECK(in, out, in_store_mode, out_store_mode, node);
    return;
  }
  if (out->addr == 0) out->addr = in->addr;
  out->dtype = in->dtype;
  const u64 in_count = get_tensor_element_num(in), out_count = get_tensor_element_num(out);
  const i64 in_n = batch_of(in), out_n = batch_of(out);
  if (in_n <= 0 || out_n <= 0 || in_count == 0 || out_count == 0) return;
  ASSERT(out->addr != in->addr, "a batch of %d in store mode %u regrouped as %d in place", (int)in_n,
         (unsigned)in_store_mode, (int)out_n);
  ASSERT(in_count <= 0x7fffffffull && out_count <= 0x7fffffffull, "regroup of %u x 2^32 elements",
         (unsigned)((in_count > out_count ? in_count : out_count) >> 32));
  ctrl_check_output(ctx, out->addr, dynamic_tensor_least_bytes(out->dims, out->shape, in->dtype, group));
  gdma_regroup_global_packed(in->addr, out->addr, (int)group, (int)ctrl_elem_bytes(in->dtype), (int)in_n,
                             (int)(in_count / (u64)in_n), (int)out_n, (int)(out_count / (u64)out_n), node);
}

int __reshape_helper(const i32 *in_shape, int in_dims, const i32 *pattern, int pattern_len, i32 *out_shape,
                     u32 elem_num) {
  const int input_dim = in_dims, shape_dim = pattern_len;
  int shape_pos = 0, in_pos = 0, out_pos = 0, inferred = -1;
  ASSERT(input_dim >= 0 && input_dim <= DYNAMIC_MAX_DIMS && shape_dim >= 0 && shape_dim <= RESHAPE_PATTERN_MAX,
         "%d input dims, %d pattern entries", input_dim, shape_dim);
  for (; shape_pos < shape_dim; shape_pos++) {
    const i32 v = pattern[shape_pos];
    // Every entry adds output dims; the shape holds eight.
    ASSERT(out_pos < DYNAMIC_MAX_DIMS, "reshape to more than %d dims", DYNAMIC_MAX_DIMS);
    if (v > 0) {
      out_shape[out_pos++] = v;
      in_pos++;
    } else if (v == 0) {
      ASSERT(in_pos < input_dim);
      out_shape[out_pos++] = in_shape[in_pos++];
    } else if (v == -1) {
      inferred = out_pos;
      out_shape[out_pos++] = 1;
      in_pos++;
    } else if (v == -2) {
      for (; in_pos < input_dim; in_pos++) {
        ASSERT(out_pos < DYNAMIC_MAX_DIMS, "reshape to more than %d dims", DYNAMIC_MAX_DIMS);
        out_shape[out_pos++] = in_shape[in_pos];
      }
    } else if (v == -3) {
      ASSERT(in_pos + 1 < input_dim);
      out_shape[out_pos++] = (i32)((i64)in_shape[in_pos] * in_shape[in_pos + 1]);
      in_pos += 2;
    } else if (v == -4) {
      shape_pos++;  // at s0; s1 must follow it
      ASSERT(shape_pos + 1 < shape_dim);
      ASSERT(in_pos < input_dim, "split of input dim %d of %d", in_pos, input_dim);
      ASSERT(out_pos + 1 < DYNAMIC_MAX_DIMS, "reshape to more than %d dims", DYNAMIC_MAX_DIMS);
      i32 shape_val0 = pattern[shape_pos], shape_val1 = pattern[shape_pos + 1];
      const i32 in_val = in_shape[in_pos];
      // A zero part would divide by zero below.
      ASSERT(shape_val0 != 0 && shape_val1 != 0, "split into %d and %d", (int)shape_val0, (int)shape_val1);
      if (shape_val0 == -1) {
        ASSERT(in_val % shape_val1 == 0);
        shape_val0 = in_val / shape_val1;
      }
      if (shape_val1 == -1) {
        ASSERT(in_val % shape_val0 == 0);
        shape_val1 = in_val / shape_val0;
      }
      out_shape[out_pos++] = shape_val0;
      out_shape[out_pos++] = shape_val1;
      shape_pos++;  // the loop steps past s1
      in_pos++;
    } else {
      out_shape[out_pos++] = 1;
      in_pos++;
    }
  }
  if (inferred >= 0) {
    i64 total = 1, rest = 1;
    for (int i = 0; i < input_dim; i++) total *= in_shape[i];
    for (int i = 0; i < out_pos; i++) rest *= out_shape[i];
    if (rest == 1)
      out_shape[inferred] = elem_num != 0 ? (i32)elem_num : (i32)total;
    else if (rest == 0)
      out_shape[inferred] = 0;  // nothing to infer from: the output is empty anyway
    else
      out_shape[inferred] = (i32)((total + rest - 1) / rest);
  }
  return out_pos;
}

void dynamic_reshape_helper(dynamic_context_t *ctx, dynamic_tensor_info_t *in, dynamic_tensor_info_t *out,
                            const i32 *pattern, int pattern_len, u32 in_store_mode, u32 out_store_mode,
                            cmd_id_node_t *node) {
  i32 shape[DYNAMIC_MAX_DIMS];
  out->dtype = in->dtype;
  out->dims = (u32)__reshape_helper(in->shape, (int)in->dims, pattern, pattern_len, shape, in->elem_num);
  out->shape = shape;
  out->elem_num = 0;
  if (in->elem_num == 0 && get_tensor_element_num(in) != get_tensor_element_num(out))
    out->elem_num = (u32)get_tensor_element_num(in);
  reshape_addr_move(ctx, in, out, in_store_mode, out_store_mode, node);
  dynamic_context_global_set_output_info(ctx, out);
}

int squeeze_shape(const i32 *shape, int dims, const i8 *axes, int axis_num, i32 *out_shape) {
  const int src_dims = dims;
  int drop[DYNAMIC_MAX_DIMS] = {0};
  ASSERT(src_dims >= 0 && src_dims <= DYNAMIC_MAX_DIMS && axis_num <= 8, "%d dims, %d axes", src_dims, axis_num);
  if (axis_num > 0) {
    for (int k = 0; k < axis_num; k++) {
      int axis = axes[k];
      if (axis < 0) axis += src_dims;
      ASSERT(axis >= 0 && axis < src_dims);
      if (shape[axis] == 1) drop[axis] = 1;
    }
  } else {
    for (int i = 0; i < src_dims; i++) drop[i] = shape[i] <= 1;
  }
  int o = 0;
  for (int i = 0; i < src_dims; i++)
    if (!drop[i]) out_shape[o++] = shape[i];
  return o;
}

// ---- Reshaping ----

void dynamic_glb_reshape_layer_ctrl(dynamic_context_t *ctx, cmd_id_node_t *node) {
  reshape_param_t rec;
  dynamic_context_read_record(ctx, &rec, sizeof(rec));
  dynamic_tensor_info_t in, out;
  unpack_in(ctx, &in);
  unpack_out(ctx, &out);
  // The pattern holds ten entries.
  ASSERT(rec.shape_num <= RESHAPE_PATTERN_MAX, "shape_num %u", (unsigned)rec.shape_num);
  // The input is taken as the layer's data size: 4-byte types are retyped,
  // any other difference would move or register elements of another size.
  ctrl_moved_dtype(ctx, &in);
  in.dtype = ctx->middle_value->data_size;
  if (rec.ref_id >= 0 && (u32)rec.ref_id != in.id) {
    dynamic_tensor_info_t ref;
    memset(&ref, 0, sizeof(ref));
    ref.id = (u32)rec.ref_id;
    ASSERT_FS(dynamic_context_extra_find_info(ctx, &ref));
    // A reference no layer registered has no shape to give (its key alone).
    ASSERT(global_tensor_node_find(ref.id, ctx->extra_table)->written,
           "layer %u reshapes tensor %u by reference %d, which no layer of this run wrote", (unsigned)ctx->layer_type,
           (unsigned)in.id, (int)rec.ref_id);
    // The input read in the reference's shape holds no more than its writer
    // registered (beyond it lie bytes no command of this run wrote, where a
    // group stored fewer items, say), and lies within what the run wrote.
    const u32 group = packed_group(in.dtype, ctx->middle_value->intensor_store_mode);
    const u64 holds = in.elem_num != 0 ? in.elem_num : get_tensor_element_num(&in);
    const i64 bytes = dynamic_tensor_least_bytes(in.dims, in.shape, in.dtype, group);
    in.dims = ref.dims;
    in.shape = ref.shape;
    in.elem_num = ref.elem_num;
    const u64 reads = in.elem_num != 0 ? in.elem_num : get_tensor_element_num(&in);
    ASSERT(reads <= holds && dynamic_tensor_least_bytes(in.dims, in.shape, in.dtype, group) <= bytes,
           "layer %u reads tensor %u in the shape of tensor %d, %llu elements, where it holds %llu",
           (unsigned)ctx->layer_type, (unsigned)in.id, (int)rec.ref_id, (unsigned long long)reads,
           (unsigned long long)holds);
    device_check_global_read(ctx, &in, group);
  }
  dynamic_reshape_helper(ctx, &in, &out, rec.shape_spec, rec.shape_num, ctx->middle_value->intensor_store_mode,
                         ctx->middle_value->outtensor_store_mode, node);
}

void dynamic_glb_expand_dims_layer_ctrl(dynamic_context_t *ctx, cmd_id_node_t *node) {
  expand_dims_param_t rec;
  dynamic_context_read_record(ctx, &rec, sizeof(rec));
  dynamic_tensor_info_t in, out;
  memset(&in, 0, sizeof(in));
  i32 coeff_shape[DYNAMIC_MAX_DIMS];
  if (rec.input_is_coeff) {
    ASSERT(rec.coeff_dims <= DYNAMIC_MAX_DIMS, "%u dims", (unsigned)rec.coeff_dims);
    in.addr = dynamic_context_unpack_coeff_addr(ctx);
    in.dims = rec.coeff_dims;
    memcpy(coeff_shape, rec.coeff_shape, sizeof(coeff_shape));
    in.shape = coeff_shape;
    in.dtype = ctx->middle_value->data_size;
  } else {
    unpack_in(ctx, &in);
  }
  unpack_out(ctx, &out);
  const i32 num = rec.num < 1 ? 1 : rec.num;
  i32 axis = rec.axis;
  if (axis < 0) axis += (i32)in.dims + 1;
  ASSERT(axis >= 0 && axis <= (i32)in.dims && (i64)in.dims + num <= DYNAMIC_MAX_DIMS, "%d dims at %d of %u",
         (int)num, (int)rec.axis, (unsigned)in.dims);
  i32 shape[DYNAMIC_MAX_DIMS];
  u32 o = 0;
  for (i32 i = 0; i < axis; i++) shape[o++] = in.shape[i];
  for (i32 i = 0; i < num; i++) shape[o++] = 1;
  for (u32 i = (u32)axis; i < in.dims; i++) shape[o++] = in.shape[i];
  out.shape = shape;
  out.dims = o;
  out.dtype = in.dtype;
  out.elem_num = 0;
  // A coefficient input is copied whole (in the input's store mode) unless
  // the output aliases it.
  if (rec.input_is_coeff && out.addr != 0 && out.addr != in.addr)
    ctrl_check_coeff(ctx, in.addr, ctrl_tensor_bytes(in.dtype, in.shape, in.dims, ctrl_in_batch_align(ctx)));
  // A copy moves elements of the layer's size, and in place the output is
  // the input's elements: the table's type must be the layer's.
  if (!rec.input_is_coeff) ctrl_moved_dtype(ctx, &in);
  reshape_addr_move(ctx, &in, &out, ctx->middle_value->intensor_store_mode, ctx->middle_value->outtensor_store_mode,
                    node);
  dynamic_context_global_set_output_info(ctx, &out);
}

void dynamic_glb_squeeze_layer_ctrl(dynamic_context_t *ctx, cmd_id_node_t *node) {
  squeeze_param_t rec;
  dynamic_context_read_record(ctx, &rec, sizeof(rec));
  dynamic_tensor_info_t in, out;
  unpack_in(ctx, &in);
  unpack_out(ctx, &out);
  i32 shape[DYNAMIC_MAX_DIMS] = {1, 1, 1, 1, 1, 1, 1, 1};
  out.dims = (u32)squeeze_shape(in.shape, (int)in.dims, rec.axes, (int)rec.axis_num, shape);
  out.shape = shape;
  out.dtype = in.dtype;
  out.elem_num = 0;
  // A copy moves elements of the layer's size, and in place the output is
  // the input's elements: the table's type must be the layer's.
  ctrl_moved_dtype(ctx, &in);
  reshape_addr_move(ctx, &in, &out, ctx->middle_value->intensor_store_mode, ctx->middle_value->outtensor_store_mode,
                    node);
  dynamic_context_global_set_output_info(ctx, &out);
}

// ---- Slicing ----

// The work areas of the 8-bit strided slice of `shape` (padded to four dims)
// by begin, end and a positive step: a 4N input whose batch is sliced goes
// whole to `buffer` as 1N bytes, the 1N slice of a 4N output to `buffer2`;
// otherwise, when the store modes differ, the slice in the input's storage
// goes to `buffer`. `buffer2_field`: `buffer2` is a record field of its own,
// compared with `buffer` (else it is the part of one scratch behind it).
static void stride_slice_fix8b_check_scratch(const dynamic_context_t *ctx, const int *shape, int dims, const int *b,
                                             const int *e, const int *s, u64 buffer, u64 buffer2, int buffer2_field) {
  if (dims < 1 || dims > 4) return;  // the kernel refuses it first
  i64 n = 1, in_rest = 1, o[4] = {1, 1, 1, 1};
  for (int i = 0; i < dims; i++) {
    if (s[i] <= 0 || shape[i] < 0) return;  // refused by the kernel, or nothing to slice
    o[i] = e[i] > b[i] ? ((i64)e[i] - b[i] + s[i] - 1) / s[i] : 0;
    if (o[i] <= 0) return;  // nothing is issued
    if (i == 0) n = shape[0];
    else in_rest = api_mul(in_rest, shape[i]);
  }
  const i64 rest = api_mul(api_mul(o[1], o[2]), o[3]);
  const int in_4n = ctx->middle_value->intensor_store_mode == FW_STORE_MODE_4N;
  const int out_4n = ctx->middle_value->outtensor_store_mode == FW_STORE_MODE_4N;
  if (in_4n && o[0] != n) {
    ctrl_check_scratch(ctx, buffer, api_mul(n, in_rest));
    if (out_4n) {
      const i64 slice = api_mul(o[0], rest);
      if (buffer2_field)
        ctrl_check_scratch_field(ctx, buffer2, slice);
      else
        ctrl_check_scratch(ctx, buffer2, slice);
    }
  } else if (in_4n != out_4n) {
    ctrl_check_scratch(ctx, buffer, api_tensor(1, in_4n ? FW_STORE_MODE_4N : FW_STORE_MODE_1N, o[0], rest).hi);
  }
}

// The strided slice of 16-bit data: 2N items as words of two items (the
// batch taken whole), 1N items as byte pairs (a step of 1 along the last
// axis, counted in bytes).
static void stride_slice_half(u64 in, u64 out, const int *full, int dims, const int *b, const int *e, const int *s,
                              int kind, cmd_id_node_t *node) {
  int shape[8], begin[8], end[8];
  for (int i = 0; i < dims && i < 8; i++) shape[i] = full[i], begin[i] = b[i], end[i] = e[i];
  if (kind == MOVE_HALF_2N) {
    if (dims < 1 || b[0] != 0 || s[0] != 1 || e[0] != full[0]) half_refused(kind, "the slice cuts the batch");
    shape[0] = end[0] = pairs_of(full[0]);
    nodechip_stride_slice_md(in, out, shape, dims, 0, 0, begin, end, s, node);
    return;
  }
  if (dims < 1 || s[dims - 1] != 1) half_refused(kind, "the slice steps over single elements of the last axis");
  shape[dims - 1] = (int)api_clamp_int(api_mul(full[dims - 1], 2));
  begin[dims - 1] = (int)api_clamp_int(api_mul(b[dims - 1], 2));
  end[dims - 1] = (int)api_clamp_int(api_mul(e[dims - 1], 2));
  nodechip_stride_slice_fix8b(in, out, 0, 0, nullptr, shape, dims, FW_STORE_MODE_1N, FW_STORE_MODE_1N, 0, 0, begin, end,
                              s, node);
}

void dynamic_glb_slice_layer_ctrl(dynamic_context_t *ctx, cmd_id_node_t *node) {
  slice_param_t rec;
  dynamic_context_read_record(ctx, &rec, sizeof(rec));
  dynamic_tensor_info_t bottom, begin, size, out;
  memset(&bottom, 0, sizeof(bottom));
  dynamic_context_unpack_neuron_tensor(ctx, &bottom, 0);
  ASSERT_FS(bottom.dims <= 8);
  const u32 dtype = ctrl_moved_dtype(ctx, &bottom);
  unpack_shape_in(ctx, &begin);
  unpack_shape_in(ctx, &size);
  unpack_out(ctx, &out);
  ASSERT_FS(begin.dims == 1 && begin.shape[0] == bottom.dims);
  ASSERT_FS(size.dims == 1 && size.shape[0] == bottom.dims);
  const i32 *bv = shape_values(&begin, bottom.dims), *sv = shape_values(&size, bottom.dims);
  int b[DYNAMIC_MAX_DIMS], e[DYNAMIC_MAX_DIMS], s[DYNAMIC_MAX_DIMS];
  i32 shape[DYNAMIC_MAX_DIMS];
  for (u32 i = 0; i < bottom.dims; i++) {
    const i32 n = bottom.shape[i];
    s[i] = 1;
    b[i] = bv[i] < 0 ? bv[i] + n : bv[i];
    e[i] = sv[i] == -1 ? n : (int)((i64)b[i] + sv[i]);
    // A range outside the dim would read outside the tensor.
    ASSERT(b[i] >= 0 && b[i] <= e[i] && e[i] <= n, "dim %u: [%d, %d) of %d", (unsigned)i, b[i], e[i], (int)n);
    shape[i] = e[i] - b[i];
  }
  const u32 data_size = ctx->middle_value->data_size;
  int in_shape[DYNAMIC_MAX_DIMS];
  to_int(bottom.shape, (int)bottom.dims, in_shape);
  if (!is_null_tensor(&bottom)) dynamic_context_check_output(ctx, &out, shape, bottom.dims);
  if (is_4byte(data_size)) {
    if (!is_null_tensor(&bottom))
      nodechip_stride_slice_md(bottom.addr, out.addr, in_shape, (int)bottom.dims, 0, 0, b, e, s, node);
  } else if (data_size == DSIZE_8) {
    ASSERT(bottom.dims <= 4);
    const u64 scratch = rec.scratch + ctx->neuron_base;
    const u64 scratch2 = ctx->middle_value->intensor_store_mode == FW_STORE_MODE_4N && shape[0] != bottom.shape[0]
                             ? scratch + get_tensor_element_num(&bottom)
                             : 0;
    if (!is_null_tensor(&bottom)) stride_slice_fix8b_check_scratch(ctx, in_shape, (int)bottom.dims, b, e, s, scratch, scratch2, 0);
    if (!is_null_tensor(&bottom))
      nodechip_stride_slice_fix8b(bottom.addr, out.addr, scratch, scratch2, nullptr, in_shape, (int)bottom.dims,
                                  (int)ctx->middle_value->intensor_store_mode,
                                  (int)ctx->middle_value->outtensor_store_mode, 0, 0, b, e, s, node);
  } else if (data_size == DSIZE_16) {
    if (!is_null_tensor(&bottom)) stride_slice_half(bottom.addr, out.addr, in_shape, (int)bottom.dims, b, e, s, move_kind(ctx), node);
  } else {
    ASSERT(0, "not supported data_size=%d", (int)data_size);
  }
  set_output(ctx, &out, shape, bottom.dims, dtype);
}

// One dense dim of the strided-slice layer, in integers: a positive step
// counts negative indices from the end (once), a negative one takes them as
// they are (-1 standing before the first element); both are clamped to the
// dim. Returns the output extent, which must be positive.
static int stride_slice_dim(int n, int begin, int end, int s, int begin_masked, int end_masked, int shrink, int *b,
                            int *e) {
  ASSERT(s != 0, "stride 0");
  if (s > 0) {
    *b = begin_masked ? 0 : begin < 0 ? begin + n : begin;
    *e = end_masked ? n : end < 0 ? end + n : end;
    *b = *b < 0 ? 0 : *b > n ? n : *b;
    *e = *e < 0 ? 0 : *e > n ? n : *e;
  } else {
    *b = begin_masked ? n - 1 : begin;
    *e = end_masked ? -1 : end;
    *b = *b < -1 ? -1 : *b > n - 1 ? n - 1 : *b;
    *e = *e < -1 ? -1 : *e > n - 1 ? n - 1 : *e;
  }
  if (shrink) {
    ASSERT(*b >= 0 && *b < n, "shrunk index %d of extent %d", begin, n);
    *e = *b + s;
    return 1;
  }
  const i64 span = (i64)*e - *b;
  const i64 extent = s > 0 ? (span + s - 1) / s : (span + s + 1) / s;
  ASSERT(extent > 0, "slice [%d, %d) step %d of extent %d selects nothing", *b, *e, s, n);
  return (int)extent;
}

void dynamic_glb_stride_slice_layer_ctrl(dynamic_context_t *ctx, cmd_id_node_t *node) {
  stride_slice_param_t rec;
  dynamic_context_read_record(ctx, &rec, sizeof(rec));
  dynamic_tensor_info_t bottom, out;
  memset(&bottom, 0, sizeof(bottom));
  dynamic_context_unpack_neuron_tensor(ctx, &bottom, 0);
  ASSERT_FS(bottom.dims <= 8);
  const u32 dtype = ctrl_moved_dtype(ctx, &bottom);
  const i32 *begin_index_ = rec.begin, *end_index_ = rec.end, *stride_index_ = rec.stride;
  int count = rec.shape_size;
  if (rec.from_tensors) {
    dynamic_tensor_info_t bt, et, st;
    unpack_shape_in(ctx, &bt);
    unpack_shape_in(ctx, &et);
    unpack_shape_in(ctx, &st);
    count = st.dims >= 1 ? st.shape[0] : 0;
    ASSERT(count >= 0 && count <= 8, "%d slice entries", count);
    begin_index_ = (const i32 *)bt.host_data;
    end_index_ = (const i32 *)et.host_data;
    stride_index_ = (const i32 *)st.host_data;
    ASSERT_FS(begin_index_ && end_index_ && stride_index_);
    shape_values(&bt, (u64)count);
    shape_values(&et, (u64)count);
    shape_values(&st, (u64)count);
  }
  unpack_out(ctx, &out);
  i32 dshape[8], dbegin[8], dend[8], dstride[8];
  int ddims = 0, bmask = 0, emask = 0, smask = 0;
  stride_slice_dense_spec(bottom.shape, (int)bottom.dims, begin_index_, end_index_, stride_index_, count,
                          rec.begin_mask, rec.end_mask, rec.ellipsis_mask, rec.new_axis_mask, rec.shrink_axis_mask,
                          dshape, &ddims, dbegin, dend, dstride, &bmask, &emask, &smask);
  i32 shape[8] = {1, 1, 1, 1, 0, 0, 0, 0};
  u32 out_dims = 0;
  int b[8], e[8], s[8], full[8];
  for (int i = 0; i < ddims; i++) {
    const int extent = stride_slice_dim(dshape[i], dbegin[i], dend[i], dstride[i], (bmask >> i) & 1, (emask >> i) & 1,
                                        (smask >> i) & 1, &b[i], &e[i]);
    s[i] = dstride[i];
    full[i] = dshape[i];
    if (!((smask >> i) & 1)) shape[out_dims++] = extent;
  }
  for (int i = ddims; i < 8; i++) {
    full[i] = 1;
    b[i] = 0;
    e[i] = 1;
    s[i] = 1;
  }
  const u32 data_size = ctx->middle_value->data_size;
  if (!is_null_tensor(&bottom)) dynamic_context_check_output(ctx, &out, shape, out_dims);
  if (is_4byte(data_size)) {
    if (!is_null_tensor(&bottom)) nodechip_stride_slice_md(bottom.addr, out.addr, full, ddims, 0, 0, b, e, s, node);
  } else {
    const int input_dim = ddims;
    ASSERT_FS(input_dim <= 4);
    const int kind = move_kind(ctx);
    if (kind == MOVE_HALF_2N || kind == MOVE_HALF_1N) {
      if (!is_null_tensor(&bottom)) stride_slice_half(bottom.addr, out.addr, full, ddims, b, e, s, kind, node);
      set_output(ctx, &out, shape, out_dims, dtype);
      return;
    }
    if (!is_null_tensor(&bottom))
      stride_slice_fix8b_check_scratch(ctx, full, ddims, b, e, s, rec.scratch + ctx->neuron_base,
                                       rec.scratch2 + ctx->neuron_base, 1);
    // The 8-bit slice neither counts negative indices from the end nor clamps
    // them to the extent: given the raw bounds, an end of -1 wrote nothing and
    // an end past the extent wrote past the output. It gets the resolved
    // indices, as the 4-byte slice does.
    nodechip_stride_slice_fix8b(bottom.addr, out.addr, rec.scratch + ctx->neuron_base, rec.scratch2 + ctx->neuron_base,
                                nullptr, full, ddims, (int)ctx->middle_value->intensor_store_mode,
                                (int)ctx->middle_value->outtensor_store_mode, 0, 0, b, e, s, node);
  }
  set_output(ctx, &out, shape, out_dims, dtype);
}

void dynamic_glb_slicelike_layer_ctrl(dynamic_context_t *ctx, cmd_id_node_t *node) {
  slicelike_param_t rec;
  dynamic_context_read_record(ctx, &rec, sizeof(rec));
  dynamic_tensor_info_t in, ref, out;
  memset(&in, 0, sizeof(in));
  i32 coeff_shape[DYNAMIC_MAX_DIMS];
  if (rec.input_is_coeff) {
    ASSERT(rec.coeff_dims >= 0 && rec.coeff_dims <= DYNAMIC_MAX_DIMS, "%d dims", (int)rec.coeff_dims);
    in.addr = dynamic_context_unpack_coeff_addr(ctx);
    in.dims = (u32)rec.coeff_dims;
    memcpy(coeff_shape, rec.coeff_shape, sizeof(coeff_shape));
    in.shape = coeff_shape;
    in.dtype = ctx->middle_value->data_size;
  } else {
    unpack_in(ctx, &in);
  }
  const u32 dtype = ctrl_moved_dtype(ctx, &in);
  unpack_in(ctx, &ref);
  unpack_out(ctx, &out);
  const int bottom_dims = (int)in.dims;
  int begin[8], end[8], stride[8];
  for (int i = 0; i < 8; i++) {
    begin[i] = 0;
    stride[i] = 1;
    end[i] = i < bottom_dims ? in.shape[i] : 1;
  }
  ASSERT(rec.axis_num <= 8, "%d axes", (int)rec.axis_num);
  for (int k = 0; k < rec.axis_num; k++) {
    int axis_pos = rec.axes[k];
    if (axis_pos < 0) axis_pos += (int)ref.dims;
    ASSERT_FS(axis_pos >= 0 && axis_pos < bottom_dims && axis_pos < ref.dims);
    // A reference extent above the input's would read past it.
    ASSERT(ref.shape[axis_pos] <= in.shape[axis_pos], "axis %d: %d of %d", axis_pos, (int)ref.shape[axis_pos],
           (int)in.shape[axis_pos]);
    end[axis_pos] = ref.shape[axis_pos];
  }
  const u32 data_size = ctx->middle_value->data_size;
  int in_shape[DYNAMIC_MAX_DIMS];
  to_int(in.shape, bottom_dims, in_shape);
  if (!is_null_tensor(&in)) {
    i32 out_shape[8];
    for (int i = 0; i < 8; i++) out_shape[i] = end[i];
    // A coefficient input is a tensor of the record's shape, in the input's
    // store mode.
    if (rec.input_is_coeff)
      ctrl_check_coeff(ctx, in.addr, ctrl_tensor_bytes(in.dtype, in.shape, in.dims, ctrl_in_batch_align(ctx)));
    dynamic_context_check_output(ctx, &out, out_shape, in.dims);
    if (is_4byte(data_size)) {
      nodechip_stride_slice_md(in.addr, out.addr, in_shape, bottom_dims, 0, 0, begin, end, stride, node);
    } else if (data_size == DSIZE_8) {
      ASSERT(bottom_dims <= 4);
      ASSERT(ctx->middle_value->intensor_store_mode == ctx->middle_value->outtensor_store_mode);
      // The kernel cuts a 4N batch through a 1N work area, which this record
      // does not give. The cut starts at item 0, so it keeps whole 4-item
      // words instead: the kernel sees a batch of whole groups and copies them
      // as they are (the last group's spare bytes carry the input's next items).
      int kernel_shape[DYNAMIC_MAX_DIMS], kernel_end[8];
      for (int i = 0; i < bottom_dims; i++) kernel_shape[i] = in_shape[i];
      memcpy(kernel_end, end, sizeof(kernel_end));
      if (ctx->middle_value->intensor_store_mode == FW_STORE_MODE_4N && bottom_dims >= 1 && end[0] < in_shape[0]) {
        const i64 whole = batch_4n(end[0]);
        kernel_shape[0] = kernel_end[0] = whole < in_shape[0] ? (int)whole : in_shape[0];
      }
      nodechip_stride_slice_fix8b(in.addr, out.addr, 0, 0, nullptr, kernel_shape, bottom_dims,
                                  (int)ctx->middle_value->intensor_store_mode,
                                  (int)ctx->middle_value->intensor_store_mode, 0, 0, begin, kernel_end, stride, node);
    } else if (data_size == DSIZE_16) {
      stride_slice_half(in.addr, out.addr, in_shape, bottom_dims, begin, end, stride, move_kind(ctx), node);
    } else {
      ASSERT_FS(0, "not support dtype=%d", (int)data_size);
    }
  }
  i32 shape[8];
  for (int i = 0; i < 8; i++) shape[i] = end[i];
  set_output(ctx, &out, shape, in.dims, dtype);
}

// ---- Padding ----

static void pad_issue(dynamic_context_t *ctx, u64 in, u64 out, const i32 *s, const int (*pads)[2], u32 pad_mode,
                      float pad_value, u64 scratch, u64 scratch2, cmd_id_node_t *node) {
  // Pads are written inside the output and mirrored pads read inside the
  // input: no negative pad, none wider than its mirror can take.
  for (int i = 0; i < 4; i++)
    for (int k = 0; k < 2; k++) {
      const int p = pads[i][k];
      ASSERT(p >= 0 && pad_mirror_inside((int)pad_mode, p, s[i]), "dim %d: pads %d, %d of %d in mode %u", i,
             pads[i][0], pads[i][1], (int)s[i], (unsigned)pad_mode);
    }
  const int kind = move_kind(ctx);
  if (kind == MOVE_WORDS) {
    nodechip_pad(in, out, s[0], s[1], s[2], s[3], pads, (int)pad_mode, pad_value, node);
  } else if (kind == MOVE_HALF_1N) {
    nodechip_pad_16bit_1N(in, out, s[0], s[1], s[2], s[3], pads, (int)pad_mode, pad_value_half(pad_value), node);
  } else if (kind == MOVE_HALF_2N) {
    // Words of two items: both halves take the value.
    if (pads[0][0] != 0 || pads[0][1] != 0) half_refused(kind, "the pad adds items to the batch");
    const u32 half = pad_value_half(pad_value), word = half | half << 16;
    float value;
    memcpy(&value, &word, 4);
    nodechip_pad(in, out, pairs_of(s[0]), s[1], s[2], s[3], pads, (int)pad_mode, value, node);
  } else {
    // 4N to 4N without a batch pad goes word by word; otherwise the 1N copy
    // of a 4N input goes to the first buffer, the 1N result for a 4N output
    // to the second.
    const int in4 = ctx->middle_value->intensor_store_mode == FW_STORE_MODE_4N;
    const int out4 = ctx->middle_value->outtensor_store_mode == FW_STORE_MODE_4N;
    if (!(in4 && out4 && pads[0][0] == 0 && pads[0][1] == 0)) {
      const i64 oh = (i64)s[2] + pads[2][0] + pads[2][1], ow = (i64)s[3] + pads[3][0] + pads[3][1];
      const i64 on = (i64)s[0] + pads[0][0] + pads[0][1], oc = (i64)s[1] + pads[1][0] + pads[1][1];
      if (in4) ctrl_check_scratch(ctx, scratch, block_bytes(1, FW_STORE_MODE_1N, s[0], s[1], s[2], s[3]));
      // The two buffers are separate record fields: both written, they
      // must share no byte.
      if (out4) ctrl_check_scratch_field(ctx, scratch2, block_bytes(1, FW_STORE_MODE_1N, on, oc, oh, ow));
    }
    nodechip_pad_fix8b(in, out, ctx->middle_value->intensor_store_mode == FW_STORE_MODE_4N, scratch,
                       ctx->middle_value->outtensor_store_mode == FW_STORE_MODE_4N, scratch2, s[0], s[1], s[2], s[3],
                       pads, (int)pad_mode, pad_value_byte(pad_value), node);
  }
}

void dynamic_glb_pad_layer_ctrl(dynamic_context_t *ctx, cmd_id_node_t *node) {
  pad_param_t rec;
  dynamic_context_read_record(ctx, &rec, sizeof(rec));
  dynamic_tensor_info_t in, out;
  unpack_in(ctx, &in);
  const u32 dtype = ctrl_moved_dtype(ctx, &in);
  // Four padded dims at most: more would pad outside the pairs.
  ASSERT(in.dims <= 4, "pad of %u dims", (unsigned)in.dims);
  int pads[4][2];
  memcpy(pads, rec.pads, sizeof(pads));
  if (rec.paddings_from_tensor) {
    dynamic_tensor_info_t paddings;
    unpack_shape_in(ctx, &paddings);
    ASSERT_FS(paddings.shape[0] <= 8);
    const i32 n = paddings.shape[0];
    const i32 first = (i32)in.dims - n / 2;
    ASSERT(n >= 0 && first >= 0, "%d padding values for %u dims", (int)n, (unsigned)in.dims);
    memset(pads, 0, sizeof(pads));
    const i32 *v = shape_values(&paddings, (u64)n);
    for (i32 i = 0; i < n; i++) pads[first + i / 2][i % 2] = v[i];
  }
  unpack_out(ctx, &out);
  i32 s[4], shape[4];
  for (u32 i = 0; i < 4; i++) {
    s[i] = i < in.dims ? in.shape[i] : 1;
    shape[i] = s[i] + pads[i][0] + pads[i][1];
  }
  out.dims = in.dims;
  out.shape = shape;
  dynamic_context_check_output(ctx, &out, shape, in.dims);
  if (!is_null_tensor(&out))
    pad_issue(ctx, in.addr, out.addr, s, pads, rec.pad_mode, rec.pad_value, rec.scratch + ctx->neuron_base,
              rec.scratch2 + ctx->neuron_base, node);
  set_output(ctx, &out, shape, in.dims, dtype);
}

void dynamic_glb_ref_pad_layer_ctrl(dynamic_context_t *ctx, cmd_id_node_t *node) {
  ref_pad_param_t rec;
  dynamic_context_read_record(ctx, &rec, sizeof(rec));
  dynamic_tensor_info_t bottom, paddings, out;
  unpack_in(ctx, &bottom);
  const u32 dtype = ctrl_moved_dtype(ctx, &bottom);
  unpack_shape_in(ctx, &paddings);
  unpack_out(ctx, &out);
  ASSERT(bottom.dims == 4);
  const i32 *v = shape_values(&paddings, 4);
  int pads[4][2] = {{0, 0}, {0, 0}, {v[0], v[1]}, {v[2], v[3]}};
  i32 shape[4];
  for (int i = 0; i < 4; i++) shape[i] = bottom.shape[i] + pads[i][0] + pads[i][1];
  const u64 scratch = rec.scratch + ctx->neuron_base;
  const int in4 = ctx->middle_value->intensor_store_mode == FW_STORE_MODE_4N;
  const int out4 = ctx->middle_value->outtensor_store_mode == FW_STORE_MODE_4N;
  const u64 s1 = !out4 ? scratch : 0, s2 = !in4 && out4 ? scratch : 0;
  dynamic_context_check_output(ctx, &out, shape, 4);
  pad_issue(ctx, bottom.addr, out.addr, bottom.shape, pads, rec.pad_mode, rec.pad_value, s1, s2, node);
  set_output(ctx, &out, shape, 4, dtype);
}

// ---- Cropping ----

// 8-bit data between 1N and 4N moves as boxes of items, each lane of four
// items on its own (gdma_copy_box_1N_and_4N), inside the operands: a tensor
// of up to four axes (padded with extents of 1), every extent within one
// GDMA dimension.
static void box_view(const i32 *shape, int dims, int *view) {
  ASSERT(dims >= 0 && dims <= 4, "8-bit data of %d axes between store modes", dims);
  for (int i = 0; i < 4; i++) {
    view[i] = i < dims ? (int)shape[i] : 1;
    ASSERT(view[i] >= 0 && view[i] <= 65535, "8-bit extent %d at axis %d between store modes", view[i], i);
  }
}

static void crop_issue(dynamic_context_t *ctx, u64 in, u64 out, const i32 *offsets_, const i32 *out_shape_,
                       const i32 *in_shape_, cmd_id_node_t *node) {
  int offsets[4], out_shape[4], in_shape[4];
  to_int(offsets_, 4, offsets);
  to_int(out_shape_, 4, out_shape);
  to_int(in_shape_, 4, in_shape);
  // The window must lie inside the input.
  for (int i = 0; i < 4; i++)
    ASSERT(offsets[i] >= 0 && out_shape[i] >= 0 && (i64)offsets[i] + out_shape[i] <= in_shape[i],
           "dim %d: %d + %d of %d", i, offsets[i], out_shape[i], in_shape[i]);
  const int kind = move_kind(ctx);
  const int in_mode = (int)ctx->middle_value->intensor_store_mode, out_mode = (int)ctx->middle_value->outtensor_store_mode;
  if (kind == MOVE_WORDS) {
    nodechip_crop(in, out, offsets, out_shape, in_shape, node);
  } else if (kind == MOVE_HALF_2N) {
    // Words of two items: the window starts at a whole pair.
    if (offsets[0] % 2 != 0) half_refused(kind, "the crop starts inside a pair of items");
    const int words_in[4] = {pairs_of(in_shape[0]), in_shape[1], in_shape[2], in_shape[3]};
    const int words_out[4] = {pairs_of(out_shape[0]), out_shape[1], out_shape[2], out_shape[3]};
    const int words_at[4] = {offsets[0] / 2, offsets[1], offsets[2], offsets[3]};
    nodechip_crop(in, out, words_at, words_out, words_in, node);
  } else if (kind == MOVE_HALF_1N) {
    // Pairs of bytes: w counted in bytes.
    const int bytes_in[4] = {in_shape[0], in_shape[1], in_shape[2], (int)api_clamp_int(api_mul(in_shape[3], 2))};
    const int bytes_out[4] = {out_shape[0], out_shape[1], out_shape[2], (int)api_clamp_int(api_mul(out_shape[3], 2))};
    const int bytes_at[4] = {offsets[0], offsets[1], offsets[2], (int)api_clamp_int(api_mul(offsets[3], 2))};
    nodechip_crop_forward_fix8b(in, out, bytes_at, bytes_out, bytes_in, FW_STORE_MODE_1N, node);
  } else {
    // 4N words of four items (the batch offset a multiple of 4), 1N bytes,
    // or a box of items from one mode to the other.
    const int in4 = in_mode == FW_STORE_MODE_4N;
    if (in4)
      ctrl_check_input(ctx, in, block_bytes(1, FW_STORE_MODE_4N, in_shape[0], in_shape[1], in_shape[2], in_shape[3]));
    if (in_mode != out_mode) {
      int in_view[4], box[4];
      const int at_out[4] = {0, 0, 0, 0};
      box_view(in_shape_, 4, in_view);
      box_view(out_shape_, 4, box);
      gdma_copy_box_1N_and_4N(in, in4, in_view, offsets, out, !in4, box, at_out, box, node);
    } else if (in4) {
      nodechip_crop_fix8b(in, out, offsets, out_shape, in_shape, node);
    } else {
      nodechip_crop_forward_fix8b(in, out, offsets, out_shape, in_shape, FW_STORE_MODE_1N, node);
    }
  }
}

void dynamic_glb_crop_layer_ctrl(dynamic_context_t *ctx, cmd_id_node_t *node) {
  crop_param_t rec;
  dynamic_context_read_record(ctx, &rec, sizeof(rec));
  dynamic_tensor_info_t bottom, out;
  unpack_in(ctx, &bottom);
  const u32 dtype = ctrl_moved_dtype(ctx, &bottom);
  unpack_out(ctx, &out);
  ASSERT(bottom.dims == 4);
  i32 h = rec.out_h, w = rec.out_w;
  if (rec.ref_id != -1) {
    dynamic_tensor_info_t ref;
    memset(&ref, 0, sizeof(ref));
    ref.id = (u32)rec.ref_id;
    ASSERT(dynamic_context_extra_find_info(ctx, &ref));
    ASSERT(ref.dims >= 2, "reference %d has %u dims", (int)rec.ref_id, (unsigned)ref.dims);
    h = ref.shape[ref.dims - 2];
    w = ref.shape[ref.dims - 1];
  }
  i32 shape[4] = {rec.out_n, rec.out_c, h, w};
  // The record's batch and channel extents describe the input tensor's
  // layout: none may pass the tensor.
  ASSERT(rec.in_n <= bottom.shape[0] && rec.in_c <= bottom.shape[1], "input %d x %d of a %d x %d tensor",
         (int)rec.in_n, (int)rec.in_c, (int)bottom.shape[0], (int)bottom.shape[1]);
  const i32 in_shape[4] = {rec.in_n, rec.in_c, bottom.shape[2], bottom.shape[3]};
  dynamic_context_check_output(ctx, &out, shape, 4);
  crop_issue(ctx, bottom.addr, out.addr, rec.offsets, shape, in_shape, node);
  set_output(ctx, &out, shape, 4, dtype);
}

// An extent less two crops, in 64 bits, held to an int (a negative one is
// refused by the caller; one past 2^31 - 1 by the output's checks).
static i32 cropped_extent(i64 extent, i64 before, i64 after) { return (i32)api_clamp_int(extent - before - after); }

void dynamic_glb_simple_crop_layer_ctrl(dynamic_context_t *ctx, cmd_id_node_t *node) {
  simple_crop_param_t rec;
  dynamic_context_read_record(ctx, &rec, sizeof(rec));
  dynamic_tensor_info_t bottom, out;
  unpack_in(ctx, &bottom);
  const u32 dtype = ctrl_moved_dtype(ctx, &bottom);
  unpack_out(ctx, &out);
  ASSERT(bottom.dims <= 4);
  i32 output_shape[4], in_shape[4], offsets[4];
  for (u32 i = 0; i < 4; i++) {
    if (i < bottom.dims) {
      in_shape[i] = bottom.shape[i];
      output_shape[i] = cropped_extent(bottom.shape[i], rec.crops[i][0], rec.crops[i][1]);
      ASSERT_FS(output_shape[i] >= 0);
      offsets[i] = rec.crops[i][0];
    } else {
      in_shape[i] = output_shape[i] = 1;
      offsets[i] = 0;
    }
  }
  dynamic_context_check_output(ctx, &out, output_shape, bottom.dims);
  crop_issue(ctx, bottom.addr, out.addr, offsets, output_shape, in_shape, node);
  set_output(ctx, &out, output_shape, bottom.dims, dtype);
}

void dynamic_glb_ref_crop_layer_ctrl(dynamic_context_t *ctx, cmd_id_node_t *node) {
  const u32 length = dynamic_context_read_u32(ctx);
  ASSERT_FS(length == 0);
  dynamic_tensor_info_t bottom, crop, out;
  unpack_in(ctx, &bottom);
  const u32 dtype = ctrl_moved_dtype(ctx, &bottom);
  unpack_shape_in(ctx, &crop);
  unpack_out(ctx, &out);
  ASSERT(bottom.dims == 4);
  const i32 *v = shape_values(&crop, 4);
  const i32 output_h = cropped_extent(bottom.shape[2], v[0], v[1]), output_w = cropped_extent(bottom.shape[3], v[2], v[3]);
  ASSERT_FS(output_h >= 0 && output_w >= 0);
  const i32 offsets[4] = {0, 0, v[0], v[2]};
  i32 shape[4] = {bottom.shape[0], bottom.shape[1], output_h, output_w};
  dynamic_context_check_output(ctx, &out, shape, 4);
  crop_issue(ctx, bottom.addr, out.addr, offsets, shape, bottom.shape, node);
  set_output(ctx, &out, shape, 4, dtype);
}

// ---- Tiling and broadcasting ----

// The input of tile and expand: a neuron tensor of `bottom_dims` dims, or a
// coefficient address with the record's shape.
static void unpack_tile_input(dynamic_context_t *ctx, int input_is_coeff, int bottom_dims, const i32 *coeff_shape,
                              u32 coeff_dtype, dynamic_tensor_info_t *bottom, i32 *shape_store) {
  memset(bottom, 0, sizeof(*bottom));
  ASSERT(bottom_dims >= 0 && bottom_dims <= DYNAMIC_MAX_DIMS, "%d dims", bottom_dims);
  if (input_is_coeff) {
    bottom->addr = dynamic_context_unpack_coeff_addr(ctx);
    for (int i = 0; i < DYNAMIC_MAX_DIMS; i++) shape_store[i] = coeff_shape[i];
    bottom->shape = shape_store;
    bottom->dims = (u32)bottom_dims;
    bottom->dtype = coeff_dtype;
    // In the input's store mode (an 8-bit kernel reads 4N words of a 4N input).
    ctrl_check_coeff(ctx, bottom->addr,
                     ctrl_tensor_bytes(coeff_dtype, shape_store, (u32)bottom_dims, ctrl_in_batch_align(ctx)));
  } else {
    unpack_in(ctx, bottom);
    ASSERT_FS(bottom->dims == bottom_dims);
  }
}

// The bytes of its buffer a float tile of `shape` by `coeff` writes: the
// steps alternate between the output and the buffer, the last one into the
// output, so the buffer takes every other intermediate result.
static i64 tile_buffer_bytes(const int *shape, const int *coeff, int dims) {
  if (dims < 0 || dims > DYNAMIC_MAX_DIMS) return 0;  // the kernel refuses it first
  tile_plan_t plan;
  tile_plan_of(coeff, dims, &plan);
  i64 cur = 1, most = 0;
  for (int i = 0; i < dims; i++) cur = api_mul(cur, shape[i] < 0 ? API_EXTENT_CAP : shape[i]);
  for (int k = 0; k < plan.steps; k++) {
    cur = api_mul(cur, plan.count[k] < 0 ? API_EXTENT_CAP : plan.count[k]);
    if ((plan.steps - k) % 2 == 0 && cur > most) most = cur;  // step k writes the buffer
  }
  return api_mul(most, 4);
}

// The tile by the layer's data: 16-bit 2N items as words of two items (the
// batch must not be tiled), 16-bit 1N items as byte pairs (the last extent
// doubled; an element repeated in place along it would be cut). With
// buffer_size not null, only stores the work buffer's bytes.
static void tile_issue(dynamic_context_t *ctx, u64 in, u64 out, u64 scratch, const int *shape, const int *mult,
                       int dims, int repeat_elements, u64 *buffer_size, cmd_id_node_t *node) {
  const int kind = move_kind(ctx);
  int view[DYNAMIC_MAX_DIMS];
  for (int i = 0; i < dims && i < DYNAMIC_MAX_DIMS; i++) view[i] = shape[i];
  if (kind == MOVE_HALF_2N) {
    if (dims < 1 || mult[0] != 1) half_refused(kind, "the tile repeats the batch");
    view[0] = pairs_of(shape[0]);
  }
  if (kind == MOVE_WORDS || kind == MOVE_HALF_2N) {
    if (buffer_size)
      *buffer_size = (u64)tile_buffer_bytes(view, mult, dims);
    else
      nodechip_tile_full(in, scratch, out, view, mult, dims, 0, 0, repeat_elements, node);
    return;
  }
  int in_mode = (int)ctx->middle_value->intensor_store_mode, out_mode = (int)ctx->middle_value->outtensor_store_mode;
  if (kind == MOVE_HALF_1N) {
    if (dims < 1 || (repeat_elements && mult[dims - 1] != 1))
      half_refused(kind, "the tile repeats single bytes of the last axis");
    view[dims - 1] = (int)api_clamp_int(api_mul(shape[dims - 1], 2));
    in_mode = out_mode = FW_STORE_MODE_1N;
  }
  nodechip_tile_full_fix8b(in, out, scratch, buffer_size, view, mult, dims, in_mode, out_mode, repeat_elements, node);
}

void dynamic_glb_tile_layer_ctrl(dynamic_context_t *ctx, cmd_id_node_t *node) {
  tile_param_t rec;
  dynamic_context_read_record(ctx, &rec, sizeof(rec));
  const int bottom_dims = rec.bottom_dims;
  dynamic_tensor_info_t bottom, out;
  i32 coeff_shape[DYNAMIC_MAX_DIMS];
  unpack_tile_input(ctx, rec.input_is_coeff, bottom_dims, rec.coeff_shape, rec.coeff_dtype, &bottom, coeff_shape);
  // A coefficient input carries the record's type.
  const u32 dtype = ctrl_moved_dtype(ctx, &bottom);
  i32 multiples[DYNAMIC_MAX_DIMS];
  memcpy(multiples, rec.multiples, sizeof(multiples));
  if (!rec.multiples_in_record) {
    dynamic_tensor_info_t coeff;
    unpack_shape_in(ctx, &coeff);
    ASSERT_FS(coeff.dims == 1 && coeff.shape[0] >= bottom_dims);
    const i32 *v = shape_values(&coeff, (u64)bottom_dims);
    for (int i = 0; i < bottom_dims; i++) multiples[i] = v[i];
  }
  unpack_out(ctx, &out);
  i32 shape[DYNAMIC_MAX_DIMS];
  int in_shape[DYNAMIC_MAX_DIMS], mult[DYNAMIC_MAX_DIMS];
  for (int i = 0; i < bottom_dims; i++) {
    ASSERT(multiples[i] >= 0, "multiple %d at dim %d", (int)multiples[i], i);
    shape[i] = bottom.shape[i] * multiples[i];
    in_shape[i] = (int)bottom.shape[i];
    mult[i] = (int)multiples[i];
  }
  if (!is_null_tensor(&bottom)) {
    dynamic_context_check_output(ctx, &out, shape, (u32)bottom_dims);
    const u64 scratch = rec.scratch + ctx->neuron_base;
    u64 bytes = 0;
    tile_issue(ctx, bottom.addr, out.addr, scratch, in_shape, mult, bottom_dims, rec.repeat_elements, &bytes, node);
    ctrl_check_scratch(ctx, scratch, capped(bytes));
    tile_issue(ctx, bottom.addr, out.addr, scratch, in_shape, mult, bottom_dims, rec.repeat_elements, nullptr, node);
  }
  set_output(ctx, &out, shape, (u32)bottom_dims, dtype);
}

void dynamic_glb_expand_layer_ctrl(dynamic_context_t *ctx, cmd_id_node_t *node) {
  expand_param_t rec;
  dynamic_context_read_record(ctx, &rec, sizeof(rec));
  const int bottom_dims = rec.bottom_dims;
  dynamic_tensor_info_t bottom, out;
  i32 coeff_shape[DYNAMIC_MAX_DIMS];
  unpack_tile_input(ctx, rec.input_is_coeff, bottom_dims, rec.coeff_shape, ctx->middle_value->data_size, &bottom,
                    coeff_shape);
  const u32 dtype = ctrl_moved_dtype(ctx, &bottom);
  i32 target[DYNAMIC_MAX_DIMS];
  int target_dims = (int)rec.out_dims;
  if (rec.shape_in_record) {
    ASSERT(target_dims >= 0 && target_dims <= DYNAMIC_MAX_DIMS, "%d target dims", target_dims);
    memcpy(target, rec.out_shape, sizeof(target));
  } else {
    dynamic_tensor_info_t coeff;
    unpack_shape_in(ctx, &coeff);
    ASSERT_FS(coeff.dims == 1 && coeff.shape[0] >= bottom_dims);
    target_dims = coeff.shape[0];
    ASSERT(target_dims <= DYNAMIC_MAX_DIMS, "%d target dims", target_dims);
    const i32 *v = shape_values(&coeff, (u64)target_dims);
    for (int i = 0; i < target_dims; i++) target[i] = v[i];
  }
  unpack_out(ctx, &out);
  ASSERT(target_dims >= bottom_dims, "target of %d dims for %d", target_dims, bottom_dims);
  const int d = target_dims - bottom_dims;
  i32 output_shape[DYNAMIC_MAX_DIMS];
  int expanded[DYNAMIC_MAX_DIMS], multiples[DYNAMIC_MAX_DIMS];
  for (int i = 0; i < target_dims; i++) {
    output_shape[i] = target[i];
    if (i < d) {
      ASSERT_FS(output_shape[i] > 0);
      multiples[i] = (int)target[i];
      expanded[i] = 1;
      continue;
    }
    const i32 e = bottom.shape[i - d];
    expanded[i] = (int)e;
    if (target[i] < 0) {
      multiples[i] = 1;
      output_shape[i] = e;
    } else {
      // Only an extent of 1 stretches; anything else must already match.
      ASSERT(e == target[i] || e == 1, "extent %d to %d at dim %d", (int)e, (int)target[i], i);
      multiples[i] = (int)(target[i] / e);
    }
  }
  if (!is_null_tensor(&bottom)) {
    dynamic_context_check_output(ctx, &out, output_shape, (u32)target_dims);
    // The float tile moves 4-byte elements: data of other sizes is tiled as
    // tile tiles it, in the layer's store modes (the float one read and
    // wrote four times the tensors' bytes).
    const u64 scratch = rec.scratch + ctx->neuron_base;
    u64 bytes = 0;
    tile_issue(ctx, bottom.addr, out.addr, scratch, expanded, multiples, target_dims, 0, &bytes, node);
    ctrl_check_scratch(ctx, scratch, capped(bytes));
    tile_issue(ctx, bottom.addr, out.addr, scratch, expanded, multiples, target_dims, 0, nullptr, node);
  }
  set_output(ctx, &out, output_shape, (u32)target_dims, dtype);
}

void dynamic_glb_broadcast_like_layer_ctrl(dynamic_context_t *ctx, cmd_id_node_t *node) {
  broadcast_like_param_t rec;
  dynamic_context_read_record(ctx, &rec, sizeof(rec));
  dynamic_tensor_info_t bottom, like, out;
  unpack_in(ctx, &bottom);
  const u32 dtype = ctrl_moved_dtype(ctx, &bottom);
  unpack_in(ctx, &like);
  unpack_out(ctx, &out);
  ASSERT(rec.axis_num >= 0 && rec.axis_num <= 8, "%d axes", (int)rec.axis_num);
  int lhs[8], rhs[8], in_shape[8], like_shape[8], repeats[8] = {1, 1, 1, 1, 1, 1, 1, 1};
  for (int i = 0; i < 8; i++) {
    lhs[i] = rec.lhs_axes[i];
    rhs[i] = rec.rhs_axes[i];
  }
  to_int(bottom.shape, (int)bottom.dims, in_shape);
  to_int(like.shape, (int)like.dims, like_shape);
  const int dims = get_broadcast_like_tile_coeff(in_shape, (int)bottom.dims, like_shape, (int)like.dims, lhs, rhs,
                                                 rec.axis_num, repeats);
  ASSERT(dims >= 0 && dims <= DYNAMIC_MAX_DIMS, "%d dims", dims);
  i32 shape[DYNAMIC_MAX_DIMS];
  for (int i = 0; i < dims; i++) shape[i] = repeats[i] * (i < (int)bottom.dims ? bottom.shape[i] : 1);
  if (!is_null_tensor(&bottom)) {
    dynamic_context_check_output(ctx, &out, shape, (u32)dims);
    // The tile of the input by the repeats, as tile tiles its data: the
    // buffer takes every other intermediate of the float tile, or what the
    // 8-bit tile says it uses.
    const u64 scratch = rec.scratch + ctx->neuron_base;
    u64 bytes = 0;
    tile_issue(ctx, bottom.addr, out.addr, scratch, in_shape, repeats, (int)bottom.dims, 0, &bytes, node);
    ctrl_check_scratch(ctx, scratch, capped(bytes));
    tile_issue(ctx, bottom.addr, out.addr, scratch, in_shape, repeats, (int)bottom.dims, 0, nullptr, node);
  }
  set_output(ctx, &out, shape, (u32)dims, dtype);
}

// ---- Joining and splitting ----

// The concat of 1N tensors of `elem`-byte elements (8-bit, or 16-bit as byte
// pairs): each input's rows (its extents from the axis on) go to their place
// in the output's rows, byte for byte. The 4N kernel would take four bytes of
// one item for four items.
static void concat_fix8b_1n(int axis, int dims, int input_num, const u64 *inputs, u64 output, const int *shapes,
                            const int *out_shape, const int *in_place, int elem, cmd_id_node_t *node) {
  i64 outer = 1, inner = elem;
  for (int i = 0; i < axis; i++) outer = api_mul(outer, out_shape[i]);
  for (int i = axis + 1; i < dims; i++) inner = api_mul(inner, out_shape[i]);
  const i64 out_row = api_mul(out_shape[axis], inner);
  ASSERT(outer <= 0x7fffffff && out_row <= 0x7fffffff, "concat of %d rows of %d bytes", (int)api_clamp_int(outer),
         (int)api_clamp_int(out_row));
  i64 at = 0;
  for (int k = 0; k < input_num; k++) {
    const i64 row = (i64)shapes[k * DYNAMIC_MAX_DIMS + axis] * inner;
    if (!in_place[k] && row > 0 && outer > 0)
      nodechip_global_fix8b_memcpy(inputs[k], output + (u64)at, (int)outer, (int)row, (int)out_row, (int)row, node);
    at += row;
  }
}

// The 8-bit concat from one store mode into the other: each input a box at
// its place along the axis (the callers have checked the extents).
static void concat_between_modes(int axis, int dims, int input_num, const u64 *inputs, int in_4n, u64 output,
                                 const int *shapes, const int *out_shape, const int *in_place, cmd_id_node_t *node) {
  int out_view[4], at = 0;
  for (int i = 0; i < 4; i++) out_view[i] = i < dims ? out_shape[i] : 1;
  for (int k = 0; k < input_num; k++) {
    int view[4], src_at[4] = {0, 0, 0, 0}, dst_at[4] = {0, 0, 0, 0};
    for (int i = 0; i < 4; i++) view[i] = i < dims ? shapes[k * DYNAMIC_MAX_DIMS + i] : 1;
    dst_at[axis] = at;
    if (!in_place[k]) gdma_copy_box_1N_and_4N(inputs[k], in_4n, view, src_at, output, !in_4n, out_view, dst_at, view, node);
    at += view[axis];
  }
}

// Input k's extents: a coefficient's from the record, a neuron's from its
// table entry; 1 past the dims.
static void concat_input_shape(const fw_concat_input_info_t *info, const concat_param_t *rec,
                               const dynamic_tensor_info_t *in, int dims, int axis, int *s) {
  for (int i = 0; i < DYNAMIC_MAX_DIMS; i++) {
    if (i >= dims)
      s[i] = 1;
    else if (i == axis)
      s[i] = info->is_coeff ? (int)info->extent : (int)in->shape[i];
    else
      s[i] = info->is_coeff ? (int)rec->shape[i] : (int)in->shape[i];
  }
}

// Input k's extents added to the output's along the axis; elsewhere they must
// agree, or the copies overrun.
static void concat_add_input(u32 k, const int *s, int dims, int axis, int *out_shape) {
  for (int i = 0; i < dims; i++) {
    if (i == axis) {
      out_shape[i] += s[i];
    } else {
      ASSERT(k == 0 || s[i] == out_shape[i], "input %u extent %d at dim %d, others %d", (unsigned)k, s[i], i,
             out_shape[i]);
      out_shape[i] = s[i];
    }
  }
}

// Every input's box between the store modes, checked before the first move.
static void concat_check_boxes(int dims, u32 input_num, const int *shapes, const int *out_shape) {
  int view[4];
  i64 item = 1;
  for (int i = 1; i < dims; i++) item = api_mul(item, out_shape[i]);
  ASSERT(item <= 0x7fffffff / 4, "8-bit items of %d bytes between store modes", (int)api_clamp_int(item));
  for (u32 k = 0; k < input_num; k++) {
    i32 extents[DYNAMIC_MAX_DIMS];
    for (int i = 0; i < dims; i++) extents[i] = shapes[k * DYNAMIC_MAX_DIMS + i];
    box_view(extents, dims, view);
  }
}

void dynamic_glb_concat_layer_ctrl(dynamic_context_t *ctx, cmd_id_node_t *node) {
  concat_param_t rec;
  dynamic_context_read_record(ctx, &rec, sizeof(rec));
  const u32 input_num = rec.input_num;
  const u32 info_len = dynamic_context_read_u32(ctx) & 0xffffff;
  ASSERT_FS((unsigned int)info_len == input_num * sizeof(fw_concat_input_info_t));
  ASSERT(input_num > 0, "concat of no input");
  // The product above may wrap: the count is bounded by the description.
  dynamic_context_require_words(ctx, input_num, (u32)sizeof(fw_concat_input_info_t) / 4);
  // 16-bit items in pairs keep their words only when the batch is not joined.
  const int kind = move_kind(ctx);
  if (kind == MOVE_HALF_2N && rec.axis == 0) half_refused(kind, "the concat joins along the batch");
  fw_concat_input_info_t *infos = (fw_concat_input_info_t *)malloc(info_len);
  int *in_place = (int *)malloc(input_num * sizeof(int));
  u64 *addrs = (u64 *)malloc(input_num * sizeof(u64));
  int *shapes = (int *)malloc(input_num * DYNAMIC_MAX_DIMS * sizeof(int));
  ASSERT(infos != nullptr && in_place != nullptr && addrs != nullptr && shapes != nullptr);
  dynamic_context_read_bytes(ctx, infos, info_len);
  const int axis = rec.axis;
  int dims = 0, out_shape[DYNAMIC_MAX_DIMS] = {0};
  // The last neuron input's type; coefficients are read in the layer's size.
  u32 dtype = ctx->middle_value->data_size;
  // 4N inputs move as words through the 8-bit kernel; 1N bytes (and 16-bit
  // 1N byte pairs) move as they are; 16-bit 2N pairs as words.
  const u32 data_size = ctx->middle_value->data_size;
  const int in_mode = (int)ctx->middle_value->intensor_store_mode;
  const int bytes_1n = (kind == MOVE_FIX8B && in_mode == FW_STORE_MODE_1N) || kind == MOVE_HALF_1N;
  const int words_4n = kind == MOVE_FIX8B && !bytes_1n;
  for (u32 k = 0; k < input_num; k++) {
    int *s = &shapes[k * DYNAMIC_MAX_DIMS];
    dynamic_tensor_info_t in;
    memset(&in, 0, sizeof(in));
    in_place[k] = infos[k].in_place;
    if (infos[k].is_coeff) {
      addrs[k] = dynamic_context_unpack_coeff_addr(ctx);
      if (k == 0) dims = rec.dims;
    } else {
      unpack_in(ctx, &in);
      addrs[k] = in.addr;
      dtype = ctrl_moved_dtype(ctx, &in);
      if (k == 0) dims = (int)in.dims;
      // Every neuron input must have the output's dims.
      ASSERT(in.dims == (u32)dims, "input %u has %u dims, input 0 %d", (unsigned)k, (unsigned)in.dims, dims);
    }
    ASSERT(dims >= 1 && dims <= DYNAMIC_MAX_DIMS && axis < dims, "axis %d of %d dims", axis, dims);
    concat_input_shape(&infos[k], &rec, &in, dims, axis, s);
    if (!infos[k].in_place) {
      // An input is read whole, elements of the layer's size (4N words for
      // the 8-bit kernel).
      i32 extents[DYNAMIC_MAX_DIMS];
      for (int i = 0; i < dims; i++) extents[i] = s[i];
      if (infos[k].is_coeff)
        ctrl_check_coeff(ctx, addrs[k], ctrl_tensor_bytes(data_size, extents, (u32)dims, ctrl_in_batch_align(ctx)));
      else if (words_4n)
        ctrl_check_input(ctx, addrs[k], ctrl_tensor_bytes(DSIZE_8, extents, (u32)dims, 4));
    }
    concat_add_input(k, s, dims, axis, out_shape);
  }
  dynamic_tensor_info_t out;
  unpack_out(ctx, &out);
  {
    i32 extents[DYNAMIC_MAX_DIMS];
    for (int i = 0; i < dims; i++) extents[i] = out_shape[i];
    dynamic_context_check_output(ctx, &out, extents, (u32)dims);
  }
  // 8-bit inputs into an output of the other store mode: a box each, in its
  // place along the axis (every extent checked before the first).
  const int between = kind == MOVE_FIX8B && in_mode != (int)ctx->middle_value->outtensor_store_mode;
  if (between) concat_check_boxes(dims, input_num, shapes, out_shape);
  const int out_n = out_shape[0];
  if (kind == MOVE_HALF_2N) {
    // Words of two items: every batch extent in pairs.
    for (u32 k = 0; k < input_num; k++) shapes[k * DYNAMIC_MAX_DIMS] = pairs_of(shapes[k * DYNAMIC_MAX_DIMS]);
    out_shape[0] = pairs_of(out_shape[0]);
  }
  if (between)
    concat_between_modes(axis, dims, (int)input_num, addrs, in_mode == FW_STORE_MODE_4N, out.addr, shapes, out_shape,
                         in_place, node);
  else if (kind == MOVE_WORDS || kind == MOVE_HALF_2N)
    nodechip_concat_md(axis, dims, (int)input_num, addrs, out.addr, shapes, out_shape, in_place, node);
  else if (bytes_1n)
    concat_fix8b_1n(axis, dims, (int)input_num, addrs, out.addr, shapes, out_shape, in_place,
                    kind == MOVE_HALF_1N ? 2 : 1, node);
  else
    nodechip_concat_md_fix8b(axis, dims, (int)input_num, addrs, out.addr, shapes, out_shape, in_place, node);
  out_shape[0] = out_n;
  free(infos);
  free(in_place);
  free(addrs);
  free(shapes);
  i32 shape[DYNAMIC_MAX_DIMS];
  for (int i = 0; i < dims; i++) shape[i] = out_shape[i];
  set_output(ctx, &out, shape, (u32)dims, dtype);
}

// The parts' sizes along an extent: a negative size takes what the others
// leave; every part is checked before the first move.
static void split_sizes_of(int *sizes, i32 split_num, i32 extent) {
  int negative = -1;
  i64 known = 0;
  for (int i = 0; i < split_num; i++) {
    if (sizes[i] < 0) negative = i;
  }
  for (int i = 0; i < split_num; i++)
    if (i != negative) known += sizes[i];
  if (negative >= 0) sizes[negative] = (int)(extent - known);
  i64 sum = 0;
  for (int i = 0; i < split_num; i++) {
    ASSERT(sizes[i] >= 0, "part %d of size %d", i, sizes[i]);
    sum += sizes[i];
  }
  ASSERT(sum <= extent, "parts of %d along an extent of %d", (int)sum, (int)extent);
}

void dynamic_glb_split_tf_layer_ctrl(dynamic_context_t *ctx, cmd_id_node_t *node) {
  split_tf_param_t rec;
  dynamic_context_read_record(ctx, &rec, sizeof(rec));
  dynamic_tensor_info_t bottom;
  unpack_in(ctx, &bottom);
  const u32 dtype = ctrl_moved_dtype(ctx, &bottom);
  const i32 split_num = rec.split_num;
  ASSERT_FS(split_num <= 8);
  // Equal parts need a positive count (it divides the extent); sizes need at
  // least one part.
  ASSERT(split_num >= 1 && (split_num > 1 || (rec.split_sizes[0] > 0 && rec.split_sizes[0] <= 0xffff)),
         "split_num %d, first size %d", (int)split_num, (int)rec.split_sizes[0]);
  const i32 parts = split_num == 1 ? rec.split_sizes[0] : split_num;
  // Each part's output reference is at least two words.
  dynamic_context_require_words(ctx, (u32)parts, 2);
  u64 *addrs = (u64 *)malloc((u32)parts * sizeof(u64));
  dynamic_tensor_info_t *outs = (dynamic_tensor_info_t *)malloc((u32)parts * sizeof(dynamic_tensor_info_t));
  ASSERT(addrs != nullptr && outs != nullptr);
  for (i32 i = 0; i < parts; i++) {
    unpack_out(ctx, &outs[i]);
    addrs[i] = outs[i].addr;
  }
  i32 split_axis = rec.split_axis;
  if (split_axis < 0) split_axis += (i32)bottom.dims;
  ASSERT_FS(split_axis >= 0 && split_axis < bottom.dims);
  const i32 extent = bottom.shape[split_axis];
  int sizes[8];
  for (int i = 0; i < 8; i++) sizes[i] = (int)rec.split_sizes[i];
  if (split_num > 1) split_sizes_of(sizes, split_num, extent);
  int in_shape[DYNAMIC_MAX_DIMS];
  to_int(bottom.shape, (int)bottom.dims, in_shape);
  const u32 data_size = ctx->middle_value->data_size;
  if (!is_null_tensor(&bottom)) {
    // Every part as it is registered below.
    for (i32 i = 0; i < parts; i++) {
      i32 shape[DYNAMIC_MAX_DIMS];
      for (u32 d = 0; d < bottom.dims; d++) shape[d] = bottom.shape[d];
      shape[split_axis] = split_num == 1 ? extent / parts : sizes[i];
      dynamic_context_check_output(ctx, &outs[i], shape, bottom.dims);
    }
  }
  if (!is_null_tensor(&bottom)) {
    const int kind = is_4byte(data_size) || data_size == DSIZE_8 || data_size == DSIZE_16 ? move_kind(ctx) : -1;
    if (kind == MOVE_WORDS || kind == MOVE_HALF_2N) {
      // 16-bit items in pairs: words of two items, the batch left whole.
      if (kind == MOVE_HALF_2N && split_axis == 0) half_refused(kind, "the split cuts the batch");
      if (kind == MOVE_HALF_2N) in_shape[0] = pairs_of(in_shape[0]);
      nodechip_split_tf_md(bottom.addr, addrs, (int)bottom.dims, in_shape, split_axis, sizes, split_num, node);
    } else if (kind == MOVE_HALF_1N) {
      // Pairs of bytes: the last extent doubled, or a last axis of 2 when the
      // split cuts the last extent.
      const int dims = (int)bottom.dims;
      int view_dims = dims;
      if (split_axis < dims - 1) {
        in_shape[dims - 1] = (int)api_clamp_int(api_mul(in_shape[dims - 1], 2));
      } else {
        if (dims >= 4) half_refused(kind, "no axis left for the element's bytes");
        in_shape[view_dims++] = 2;
      }
      if (view_dims > 4) half_refused(kind, "more than four axes");
      nodechip_split_tf_fix8b(bottom.addr, 0, 0, nullptr, in_shape, view_dims, FW_STORE_MODE_1N, FW_STORE_MODE_1N,
                              split_axis, sizes, split_num, addrs, node);
    } else if (kind == MOVE_FIX8B) {
      ASSERT_FS(bottom.dims <= 4);
      const u64 scratch = rec.scratch + ctx->neuron_base;
      // The second buffer lies behind the input's bytes in its store mode.
      const u64 n_rest = (u64)block_bytes(1, (int)ctx->middle_value->intensor_store_mode, bottom.shape[0],
                                          bottom.dims > 1 ? bottom.shape[1] : 1, bottom.dims > 2 ? bottom.shape[2] : 1,
                                          bottom.dims > 3 ? bottom.shape[3] : 1);
      // The kernel says how much of its work area (both buffers) it uses.
      u64 bytes = 0;
      nodechip_split_tf_fix8b(bottom.addr, scratch, scratch + n_rest, &bytes, in_shape, (int)bottom.dims,
                              (int)ctx->middle_value->intensor_store_mode,
                              (int)ctx->middle_value->outtensor_store_mode, split_axis, sizes, split_num, addrs, node);
      ctrl_check_scratch(ctx, scratch, capped(bytes));
      nodechip_split_tf_fix8b(bottom.addr, scratch, scratch + n_rest, nullptr, in_shape, (int)bottom.dims,
                              (int)ctx->middle_value->intensor_store_mode,
                              (int)ctx->middle_value->outtensor_store_mode, split_axis, sizes, split_num, addrs, node);
    } else {
      ASSERT_FS(0, "not support dtype=%d", (int)data_size);
    }
  }
  for (i32 i = 0; i < parts; i++) {
    i32 shape[DYNAMIC_MAX_DIMS];
    for (u32 d = 0; d < bottom.dims; d++) shape[d] = bottom.shape[d];
    shape[split_axis] = split_num == 1 ? extent / parts : sizes[i];
    outs[i].shape = shape;
    outs[i].dims = bottom.dims;
    outs[i].dtype = dtype;
    outs[i].elem_num = 0;
    dynamic_context_global_set_output_info(ctx, &outs[i]);
  }
  free(addrs);
  free(outs);
}

// ---- Rearranging ----

// The transpose by the layer's data: 16-bit 2N items as words of two items
// (the batch must stay first), 16-bit 1N items as byte pairs with a last axis
// of 2 that stays last. With buffer_size not null, only stores the work
// buffer's bytes.
static void transpose_issue(dynamic_context_t *ctx, u64 in, u64 out, const int *shape, const int *order, int dims,
                            u64 scratch, u64 *buffer_size, cmd_id_node_t *node) {
  const int in_mode = (int)ctx->middle_value->intensor_store_mode, out_mode = (int)ctx->middle_value->outtensor_store_mode;
  const int kind = move_kind(ctx);
  if (kind == MOVE_WORDS) {
    nodechip_transpose(in, out, shape, order, dims, 4, in_mode, scratch, buffer_size, node);
  } else if (kind == MOVE_FIX8B) {
    nodechip_transpose_fix8b(in, out, shape, order, dims, in_mode, out_mode, scratch, buffer_size, node);
  } else if (kind == MOVE_HALF_2N) {
    if (dims < 1 || order[0] != 0) half_refused(kind, "the transpose moves the batch");
    int view[DYNAMIC_MAX_DIMS];
    for (int i = 0; i < dims; i++) view[i] = shape[i];
    view[0] = pairs_of(shape[0]);
    nodechip_transpose(in, out, view, order, dims, 4, FW_STORE_MODE_1N, scratch, buffer_size, node);
  } else {
    if (dims >= DYNAMIC_MAX_DIMS) half_refused(kind, "no axis left for the element's bytes");
    int view[DYNAMIC_MAX_DIMS], pair_order[DYNAMIC_MAX_DIMS];
    for (int i = 0; i < dims; i++) view[i] = shape[i], pair_order[i] = order[i];
    view[dims] = 2;
    pair_order[dims] = dims;
    nodechip_transpose_fix8b(in, out, view, pair_order, dims + 1, FW_STORE_MODE_1N, FW_STORE_MODE_1N, scratch,
                             buffer_size, node);
  }
}

void dynamic_glb_transpose_layer_ctrl(dynamic_context_t *ctx, cmd_id_node_t *node) {
  transpose_param_t rec;
  dynamic_context_read_record(ctx, &rec, sizeof(rec));
  dynamic_tensor_info_t bottom, out;
  unpack_in(ctx, &bottom);
  const u32 dtype = ctrl_moved_dtype(ctx, &bottom);
  const int dims = (int)bottom.dims;
  int order[DYNAMIC_MAX_DIMS];
  if (rec.order_from_tensor) {
    dynamic_tensor_info_t t;
    unpack_shape_in(ctx, &t);
    const i32 *v = shape_values(&t, (u64)dims);
    for (int i = 0; i < dims; i++) order[i] = (int)v[i];
  } else {
    for (int i = 0; i < dims; i++) order[i] = rec.order[i];
  }
  unpack_out(ctx, &out);
  // The order must be a permutation of the input's dims.
  int used = 0;
  for (int i = 0; i < dims; i++) {
    ASSERT(order[i] >= 0 && order[i] < dims && !(used >> order[i] & 1), "order[%d] = %d of %d dims", i, order[i],
           dims);
    used |= 1 << order[i];
  }
  i32 shape[DYNAMIC_MAX_DIMS];
  int in_shape[DYNAMIC_MAX_DIMS];
  to_int(bottom.shape, dims, in_shape);
  for (int i = 0; i < dims; i++) shape[i] = bottom.shape[order[i]];
  if (!is_null_tensor(&bottom)) {
    dynamic_context_check_output(ctx, &out, shape, (u32)dims);
    const u64 scratch = rec.scratch + ctx->neuron_base;
    // The kernels say how much of the work buffer they use, issuing nothing.
    u64 buffer_bytes = 0;
    transpose_issue(ctx, bottom.addr, out.addr, in_shape, order, dims, scratch, &buffer_bytes, node);
    ctrl_check_scratch(ctx, scratch, capped(buffer_bytes));
    transpose_issue(ctx, bottom.addr, out.addr, in_shape, order, dims, scratch, nullptr, node);
  }
  set_output(ctx, &out, shape, (u32)dims, dtype);
}

void dynamic_glb_permute_layer_ctrl(dynamic_context_t *ctx, cmd_id_node_t *node) {
  dynamic_glb_transpose_layer_ctrl(ctx, node);
}

// Block and pads (crops) of space2batch / batch2space: from the record or
// from shape tensors, block first.
// The items of a bh x bw block, which the block layers' shapes divide and
// multiply by: an int.
static int block_items(int bh, int bw) {
  ASSERT(bh > 0 && bw > 0 && (i64)bh * bw <= INT32_MAX, "block %d x %d", bh, bw);
  return bh * bw;
}

// An output extent of the block layers, worked out in 64 bits: an int.
static int block_extent(int axis, i64 e) {
  ASSERT(e >= INT32_MIN && e <= INT32_MAX, "output extent %d is %lld", axis, (long long)e);
  return (int)e;
}

static void space_batch_args(dynamic_context_t *ctx, const space_batch_param_t *rec, int block[2], int pads[4]) {
  for (int i = 0; i < 2; i++) block[i] = (int)rec->block_shape[i];
  for (int i = 0; i < 4; i++) pads[i] = (int)rec->pads[i];
  if (rec->block_from_tensor) {
    dynamic_tensor_info_t t;
    unpack_shape_in(ctx, &t);
    const i32 *v = shape_values(&t, 2);
    for (int i = 0; i < 2; i++) block[i] = (int)v[i];
  }
  if (rec->pads_from_tensor) {
    dynamic_tensor_info_t t;
    unpack_shape_in(ctx, &t);
    const i32 *v = shape_values(&t, 4);
    for (int i = 0; i < 4; i++) pads[i] = (int)v[i];
  }
  block_items(block[0], block[1]);
}

// Space to batch: the float kernel pads into its buffer when a pad is not 0;
// the 8-bit one says how much of its buffer it uses.
static void space2batch_check_operands(const dynamic_context_t *ctx, const dynamic_tensor_info_t *bottom,
                                       const int *in_shape, const int *block, const int *pads, const int *out_shape,
                                       u64 output, u64 scratch) {
  const int ph = in_shape[2] + pads[0] + pads[1], pw = in_shape[3] + pads[2] + pads[3];
  if (ph < block[0] || pw < block[1] || pads[0] < 0 || pads[1] < 0 || pads[2] < 0 || pads[3] < 0) return;
  const u32 in_mode = ctx->middle_value->intensor_store_mode, out_mode = ctx->middle_value->outtensor_store_mode;
  if (is_4byte(ctx->middle_value->data_size)) {
    ctrl_check_input(ctx, bottom->addr, block_bytes(4, 0, in_shape[0], in_shape[1], in_shape[2], in_shape[3]));
    ctrl_check_output(ctx, output, block_bytes(4, 0, out_shape[0], out_shape[1], out_shape[2], out_shape[3]));
    if (ph != in_shape[2] || pw != in_shape[3])
      ctrl_check_scratch(ctx, scratch, block_bytes(4, 0, in_shape[0], in_shape[1], ph, pw));
    return;
  }
  ctrl_check_input(ctx, bottom->addr, block_bytes(1, (int)in_mode, in_shape[0], in_shape[1], in_shape[2], in_shape[3]));
  ctrl_check_output(ctx, output, block_bytes(1, (int)out_mode, out_shape[0], out_shape[1], out_shape[2], out_shape[3]));
  u64 bytes = 0;
  nodechip_space2batch_fix8b(bottom->addr, output, scratch, &bytes, in_shape, 4, (int)in_mode, (int)out_mode, block, pads,
                             nullptr, nullptr);
  ctrl_check_scratch(ctx, scratch, capped(bytes));
}

void dynamic_glb_space2batch_layer_ctrl(dynamic_context_t *ctx, cmd_id_node_t *node) {
  space_batch_param_t rec;
  dynamic_context_read_record(ctx, &rec, sizeof(rec));
  dynamic_tensor_info_t bottom, out;
  unpack_in(ctx, &bottom);
  const u32 dtype = ctrl_moved_dtype(ctx, &bottom);
  ASSERT(bottom.dims == 4);
  int block[2], pads[4];
  space_batch_args(ctx, &rec, block, pads);
  unpack_out(ctx, &out);
  int in_shape[4], out_shape[4];
  to_int(bottom.shape, 4, in_shape);
  // The shape the kernel writes, worked out here too for a null input: rows
  // and columns past the last whole block are left out.
  out_shape[0] = block_extent(0, (i64)in_shape[0] * block_items(block[0], block[1]));
  out_shape[1] = in_shape[1];
  out_shape[2] = block_extent(2, ((i64)in_shape[2] + pads[0] + pads[1]) / block[0]);
  out_shape[3] = block_extent(3, ((i64)in_shape[3] + pads[2] + pads[3]) / block[1]);
  if (!is_null_tensor(&bottom)) {
    // The 8-bit kernel moves bytes: 16-bit items have no kernel here.
    const int kind = move_kind(ctx);
    if (kind == MOVE_HALF_2N || kind == MOVE_HALF_1N) half_refused(kind, "no space2batch kernel");
    const u64 scratch = rec.scratch + ctx->neuron_base;
    space2batch_check_operands(ctx, &bottom, in_shape, block, pads, out_shape, out.addr, scratch);
    if (is_4byte(ctx->middle_value->data_size))
      nodechip_space2batch(bottom.addr, out.addr, scratch, in_shape, 4, block, pads, out_shape, node);
    else
      nodechip_space2batch_fix8b(bottom.addr, out.addr, scratch, nullptr, in_shape, 4,
                                 (int)ctx->middle_value->intensor_store_mode,
                                 (int)ctx->middle_value->outtensor_store_mode, block, pads, out_shape, node);
  }
  i32 shape[4];
  for (int i = 0; i < 4; i++) shape[i] = out_shape[i];
  set_output(ctx, &out, shape, 4, dtype);
}

// Batch to space: the float kernel moves through its buffer, the uncropped
// image, when it crops; the 8-bit one says how much of its buffers it uses
// (the second lies behind the first).
static void batch2space_check_operands(const dynamic_context_t *ctx, const dynamic_tensor_info_t *bottom,
                                       const int *in_shape, const int *block, const int *crops, const int *out_shape,
                                       u64 output, u64 scratch) {
  const u32 in_mode = ctx->middle_value->intensor_store_mode, out_mode = ctx->middle_value->outtensor_store_mode;
  const int cropped = crops[0] || crops[1] || crops[2] || crops[3];
  const i64 items = in_shape[0] / block_items(block[0], block[1]);
  if (is_4byte(ctx->middle_value->data_size)) {
    ctrl_check_input(ctx, bottom->addr, block_bytes(4, 0, in_shape[0], in_shape[1], in_shape[2], in_shape[3]));
    ctrl_check_output(ctx, output, block_bytes(4, 0, out_shape[0], out_shape[1], out_shape[2], out_shape[3]));
    if (cropped)
      ctrl_check_scratch(ctx, scratch,
                         block_bytes(4, 0, items, in_shape[1], (i64)in_shape[2] * block[0], (i64)in_shape[3] * block[1]));
    return;
  }
  if (in_mode == FW_STORE_MODE_2N || out_mode == FW_STORE_MODE_2N) return;  // refused before anything is issued
  ctrl_check_input(ctx, bottom->addr, block_bytes(1, (int)in_mode, in_shape[0], in_shape[1], in_shape[2], in_shape[3]));
  ctrl_check_output(ctx, output, block_bytes(1, (int)out_mode, out_shape[0], out_shape[1], out_shape[2], out_shape[3]));
  u64 bytes = 0;
  nodechip_batch2space_fix8b(bottom->addr, output, scratch, 0, &bytes, in_shape, 4, (int)in_mode, (int)out_mode, block,
                             crops, nullptr, nullptr);
  ctrl_check_scratch(ctx, scratch, capped(bytes));
}

void dynamic_glb_batch2space_layer_ctrl(dynamic_context_t *ctx, cmd_id_node_t *node) {
  space_batch_param_t rec;
  dynamic_context_read_record(ctx, &rec, sizeof(rec));
  dynamic_tensor_info_t bottom, out;
  unpack_in(ctx, &bottom);
  const u32 dtype = ctrl_moved_dtype(ctx, &bottom);
  ASSERT(bottom.dims == 4);
  int block[2], crops[4];
  space_batch_args(ctx, &rec, block, crops);
  unpack_out(ctx, &out);
  int in_shape[4], out_shape[4];
  to_int(bottom.shape, 4, in_shape);
  const int bh = block[0], bw = block[1];
  out_shape[0] = in_shape[0] / block_items(bh, bw);
  out_shape[1] = in_shape[1];
  out_shape[2] = block_extent(2, (i64)in_shape[2] * bh - crops[0] - crops[1]);
  out_shape[3] = block_extent(3, (i64)in_shape[3] * bw - crops[2] - crops[3]);
  if (!is_null_tensor(&bottom)) {
    // The 8-bit kernel moves bytes: 16-bit items have no kernel here.
    const int kind = move_kind(ctx);
    if (kind == MOVE_HALF_2N || kind == MOVE_HALF_1N) half_refused(kind, "no batch2space kernel");
    const u64 scratch = rec.scratch + ctx->neuron_base;
    batch2space_check_operands(ctx, &bottom, in_shape, block, crops, out_shape, out.addr, scratch);
    if (is_4byte(ctx->middle_value->data_size)) {
      nodechip_batch2space(bottom.addr, out.addr, scratch, in_shape, 4, block, crops, out_shape, node);
    } else {
      const u32 in_mode = ctx->middle_value->intensor_store_mode, out_mode = ctx->middle_value->outtensor_store_mode;
      // The second buffer lies behind the larger of the input and the
      // uncropped image, each in its store mode (the kernel refuses 2N).
      const u64 size_in = (u64)block_bytes(1, (int)in_mode, in_shape[0], in_shape[1], in_shape[2], in_shape[3]);
      const u64 size_out = (u64)block_bytes(1, (int)out_mode, in_shape[0] / block_items(bh, bw), in_shape[1],
                                            (i64)in_shape[2] * bh, (i64)in_shape[3] * bw);
      const int cropped = crops[0] + crops[1] != 0 || crops[2] + crops[3] != 0;
      const int out4 = out_mode == FW_STORE_MODE_4N;
      int second = 0;
      if (in_mode == FW_STORE_MODE_4N) second = cropped || out4;
      if (in_mode == FW_STORE_MODE_1N) second = cropped && out4;
      const u64 scratch2 = second ? scratch + (size_in > size_out ? size_in : size_out) : 0;
      nodechip_batch2space_fix8b(bottom.addr, out.addr, scratch, scratch2, nullptr, in_shape, 4, (int)in_mode,
                                 (int)out_mode, block, crops, out_shape, node);
    }
  }
  i32 shape[4];
  for (int i = 0; i < 4; i++) shape[i] = out_shape[i];
  set_output(ctx, &out, shape, 4, dtype);
}

void dynamic_glb_depth2space_layer_ctrl(dynamic_context_t *ctx, cmd_id_node_t *node) {
  depth2space_param_t rec;
  memset(&rec, 0, sizeof(rec));
  const u32 length = dynamic_context_read_u32(ctx);
  ASSERT(length <= sizeof(rec), "record of %u bytes, at most %u", (unsigned)length, (unsigned)sizeof(rec));
  dynamic_context_read_bytes(ctx, &rec, length);
  if (length <= 23) rec.out_channel_first = rec.in_channel_first;
  dynamic_tensor_info_t bottom, out;
  unpack_in(ctx, &bottom);
  // The kernel and the operands' sizes follow the table's type.
  const u32 dtype = ctrl_moved_dtype(ctx, &bottom);
  memset(&out, 0, sizeof(out));
  dynamic_context_unpack_neuron_tensor(ctx, &out, 2);
  ASSERT(bottom.dims == 4, "depth2space of %u dims", (unsigned)bottom.dims);
  const int bh = (int)rec.block_shape[0], bw = (int)rec.block_shape[1];
  const int items = block_items(bh, bw);
  const int N = (int)bottom.shape[0];
  const int C = (int)(rec.in_channel_first ? bottom.shape[1] : bottom.shape[3]);
  const int H = (int)(rec.in_channel_first ? bottom.shape[2] : bottom.shape[1]);
  const int W = (int)(rec.in_channel_first ? bottom.shape[3] : bottom.shape[2]);
  int C2, H2, W2;
  if (!rec.is_inversed) {
    C2 = C / items;
    H2 = block_extent(2, (i64)H * bh);
    W2 = block_extent(3, (i64)W * bw);
  } else {
    C2 = block_extent(1, (i64)C * items);
    H2 = H / bh;
    W2 = W / bw;
  }
  i32 shape[4];
  shape[0] = N;
  if (rec.out_channel_first) {
    shape[1] = C2;
    shape[2] = H2;
    shape[3] = W2;
  } else {
    shape[1] = H2;
    shape[2] = W2;
    shape[3] = C2;
  }
  if (!is_null_tensor(&bottom)) {
    int in_shape[4];
    to_int(bottom.shape, 4, in_shape);
    // 16-bit items packed two to a word have no kernel here.
    ASSERT(dtype != DSIZE_16, "16-bit depth2space is not supported");
    const int is8 = dtype == DSIZE_8;
    // 8-bit data in 4N or 1N only (2N would be moved as 4N words).
    if (is8) move_kind(ctx);
    const int one_n = ctx->middle_value->intensor_store_mode == FW_STORE_MODE_1N;
    const int out_one_n = ctx->middle_value->outtensor_store_mode == FW_STORE_MODE_1N;
    // 8-bit data moves as bytes (1N) or as 4-item words (4N), the output in
    // the input's store mode; into the other mode it goes through the host's
    // scratch buffer and one transfer.
    const int convert = is8 && one_n != out_one_n;
    const u64 target = convert ? ctx->scratch_addr : out.addr;
    if (convert)
      ASSERT(ctx->scratch_addr != 0, "8-bit depth2space from store mode %u to %u needs the scratch buffer",
             (unsigned)ctx->middle_value->intensor_store_mode, (unsigned)ctx->middle_value->outtensor_store_mode);
    // The output was looked up like an input: its bytes are checked here,
    // and those of the image that goes through the scratch buffer.
    const u32 elem = ctrl_elem_bytes(dtype);
    const int in_mode = is8 && !one_n ? FW_STORE_MODE_4N : FW_STORE_MODE_1N;
    const int out_mode = is8 && !out_one_n ? FW_STORE_MODE_4N : FW_STORE_MODE_1N;
    ctrl_check_input(ctx, bottom.addr, block_bytes(elem, in_mode, N, C, H, W));
    ctrl_check_output(ctx, out.addr, block_bytes(elem, out_mode, N, C2, H2, W2));
    if (convert) ctrl_check_message_scratch(ctx, block_bytes(elem, in_mode, N, C2, H2, W2), 0);
    if (is8 && !one_n) in_shape[0] = (int)(batch_4n(in_shape[0]) / 4);
    const int block[2] = {bh, bw};
    nodechip_depth2space(bottom.addr, target, in_shape, 4, block, rec.in_channel_first, rec.out_channel_first,
                         rec.is_inversed, is8 && one_n ? 2 : 0, node);
    if (convert) {
      const int item = shape[1] * shape[2] * shape[3];
      if (one_n)
        gdma_move_global_1N_and_4N(target, out.addr, N, item, 1, node);
      else
        gdma_move_global_1N_and_4N(out.addr, target, N, item, 0, node);
    }
  }
  set_output(ctx, &out, shape, 4, dtype);
}

// The 8-bit reorg's operands: each side in its store mode, and the 4N copies
// of the 1N sides one behind the other in the message's scratch.
static void reorg_fix8b_check_operands(const dynamic_context_t *ctx, u64 input, u64 output, const int *in_shape,
                                       const int *out_shape) {
  const int in_mode = (int)ctx->middle_value->intensor_store_mode, out_mode = (int)ctx->middle_value->outtensor_store_mode;
  ctrl_check_input(ctx, input, block_bytes(1, in_mode == FW_STORE_MODE_1N ? FW_STORE_MODE_1N : FW_STORE_MODE_4N,
                                           in_shape[0], in_shape[1], in_shape[2], in_shape[3]));
  ctrl_check_output(ctx, output, block_bytes(1, out_mode == FW_STORE_MODE_1N ? FW_STORE_MODE_1N : FW_STORE_MODE_4N,
                                             out_shape[0], out_shape[1], out_shape[2], out_shape[3]));
  i64 staged = 0;
  if (in_mode == FW_STORE_MODE_1N)
    staged += block_bytes(1, FW_STORE_MODE_4N, in_shape[0], in_shape[1], in_shape[2], in_shape[3]);
  if (out_mode == FW_STORE_MODE_1N)
    staged += block_bytes(1, FW_STORE_MODE_4N, in_shape[0], out_shape[1], out_shape[2], out_shape[3]);
  // No scratch at all is refused by the kernel's own first check, which says so.
  if (staged > 0 && ctx->scratch_addr != 0) ctrl_check_message_scratch(ctx, staged, 0);
}

// The 8-bit reorg kernel reads and writes 4N words only: a 1N side goes
// through the host's scratch buffer, converted by one transfer (the input
// before the kernel, the output after it).
static void reorg_fix8b_any_store_mode(dynamic_context_t *ctx, u64 input, u64 output, const int *in_shape,
                                       const int *out_shape, cmd_id_node_t *node) {
  const int in_one_n = ctx->middle_value->intensor_store_mode == FW_STORE_MODE_1N;
  const int out_one_n = ctx->middle_value->outtensor_store_mode == FW_STORE_MODE_1N;
  const int N = in_shape[0];
  const int in_item = in_shape[1] * in_shape[2] * in_shape[3];
  const int out_item = out_shape[1] * out_shape[2] * out_shape[3];
  if (in_one_n || out_one_n)
    ASSERT(ctx->scratch_addr != 0, "8-bit reorg from store mode %u to %u needs the scratch buffer",
           (unsigned)ctx->middle_value->intensor_store_mode, (unsigned)ctx->middle_value->outtensor_store_mode);
  u64 src = input, dst = output;
  if (in_one_n) {
    src = ctx->scratch_addr;
    gdma_move_global_1N_and_4N(input, src, N, in_item, 1, node);
  }
  if (out_one_n) dst = ctx->scratch_addr + (in_one_n ? (u64)block_bytes(1, FW_STORE_MODE_4N, N, in_item, 1, 1) : 0);
  nodechip_reorg_forward_fix8b(src, dst, in_shape, out_shape, 0, node);
  if (out_one_n) gdma_move_global_1N_and_4N(output, dst, N, out_item, 0, node);
}

// The 8-bit reorg where the block does not divide c: the local kernel's lane
// copies would reach past the channels, so the data moves by GDMA as the
// float reorg's, in the input's store mode (4N as 4-item words, 1N as
// bytes), and into the other mode through the host's scratch buffer.
static void reorg_fix8b_by_moves(dynamic_context_t *ctx, u64 input, u64 output, const int *in_shape,
                                 const int *out_shape, int s, int reverse, cmd_id_node_t *node) {
  const int one_n = ctx->middle_value->intensor_store_mode == FW_STORE_MODE_1N;
  const int out_one_n = ctx->middle_value->outtensor_store_mode == FW_STORE_MODE_1N;
  const int convert = one_n != out_one_n;
  const int N = in_shape[0];
  const int in_mode = one_n ? FW_STORE_MODE_1N : FW_STORE_MODE_4N, out_mode = out_one_n ? FW_STORE_MODE_1N : FW_STORE_MODE_4N;
  ctrl_check_input(ctx, input, block_bytes(1, in_mode, N, in_shape[1], in_shape[2], in_shape[3]));
  ctrl_check_output(ctx, output, block_bytes(1, out_mode, N, out_shape[1], out_shape[2], out_shape[3]));
  if (convert) {
    ASSERT(ctx->scratch_addr != 0, "8-bit reorg from store mode %u to %u needs the scratch buffer",
           (unsigned)ctx->middle_value->intensor_store_mode, (unsigned)ctx->middle_value->outtensor_store_mode);
    ctrl_check_message_scratch(ctx, block_bytes(1, in_mode, N, out_shape[1], out_shape[2], out_shape[3]), 0);
  }
  const u64 target = convert ? ctx->scratch_addr : output;
  int shape[4] = {one_n ? N : (int)(batch_4n(N) / 4), in_shape[1], in_shape[2], in_shape[3]};
  const int format = one_n ? GDMA_VALUE_FORMAT_INT8 : GDMA_VALUE_FORMAT_FLOAT32;
  const int block[2] = {s, s};
  if (reverse) {
    nodechip_depth2space(input, target, shape, 4, block, 1, 1, 0, format, node);
  } else {
    int view[4];
    reorg_flat_view(shape, s, s, view);
    nodechip_depth2space(input, target, view, 4, block, 1, 1, 1, format, node);
  }
  if (!convert) return;
  const int item = out_shape[1] * out_shape[2] * out_shape[3];
  if (one_n)
    gdma_move_global_1N_and_4N(target, output, N, item, 1, node);
  else
    gdma_move_global_1N_and_4N(output, target, N, item, 0, node);
}

// The reorg's output shape: (n, c / s^2, h s, w s) back to space, else
// (n, c s^2, h / s, w / s); every extent checked to fit an i32.
static void reorg_out_shape(const int *in_shape, int s, int reverse, int *out_shape) {
  ASSERT(s <= 65535, "reorg stride %d past any extent", s);
  const i64 blocks = (i64)s * s;
  i64 o[4] = {in_shape[0], 0, 0, 0};
  if (reverse) {
    o[1] = in_shape[1] / blocks;
    o[2] = (i64)in_shape[2] * s;
    o[3] = (i64)in_shape[3] * s;
  } else {
    o[1] = in_shape[1] * blocks;
    o[2] = in_shape[2] / s;
    o[3] = in_shape[3] / s;
  }
  for (int i = 0; i < 4; i++) {
    ASSERT(o[i] <= INT32_MAX, "reorg by %d: output extent %d is %lld", s, i, (long long)o[i]);
    out_shape[i] = (int)o[i];
  }
}

void dynamic_glb_reorg_layer_ctrl(dynamic_context_t *ctx, cmd_id_node_t *node) {
  reorg_param_t rec;
  dynamic_context_read_record(ctx, &rec, sizeof(rec));
  dynamic_tensor_info_t bottom, out;
  unpack_in(ctx, &bottom);
  // The kernel and the operands' sizes follow the table's type.
  const u32 dtype = ctrl_moved_dtype(ctx, &bottom);
  unpack_out(ctx, &out);
  const int s = (int)rec.stride;
  ASSERT(s > 0 && bottom.dims == 4, "reorg stride %d of %u dims", s, (unsigned)bottom.dims);
  int in_shape[4], out_shape[4];
  to_int(bottom.shape, 4, in_shape);
  reorg_out_shape(in_shape, s, rec.reverse, out_shape);
  if (!is_null_tensor(&bottom)) {
    // Into depth the output's shape holds every input value, in whole blocks.
    int view[4];
    ASSERT(rec.reverse ||
               (in_shape[2] % s == 0 && in_shape[3] % s == 0 && reorg_flat_view(in_shape, s, s, view)),
           "reorg of c %d, h %d, w %d into depth by %d leaves values out", in_shape[1], in_shape[2], in_shape[3], s);
    // The 8-bit kernel takes whole groups of s^2 channels.
    // 8-bit data in 4N or 1N only (2N would be moved as 4N words).
    if (dtype == DSIZE_8) move_kind(ctx);
    const int whole_groups = in_shape[1] % ((i64)s * s) == 0;
    if (is_4byte(dtype)) {
      ctrl_check_input(ctx, bottom.addr, block_bytes(4, 0, in_shape[0], in_shape[1], in_shape[2], in_shape[3]));
      ctrl_check_output(ctx, out.addr, block_bytes(4, 0, out_shape[0], out_shape[1], out_shape[2], out_shape[3]));
    } else if (dtype == DSIZE_8 && whole_groups) {
      reorg_fix8b_check_operands(ctx, bottom.addr, out.addr, in_shape, out_shape);
    }
    if (is_4byte(dtype))
      nodechip_reorg_forward_v2(bottom.addr, out.addr, rec.scratch + ctx->neuron_base, in_shape, 4, s, s, rec.reverse,
                                node);
    else if (dtype == DSIZE_8 && whole_groups)
      reorg_fix8b_any_store_mode(ctx, bottom.addr, out.addr, in_shape, out_shape, node);
    else if (dtype == DSIZE_8)
      reorg_fix8b_by_moves(ctx, bottom.addr, out.addr, in_shape, out_shape, s, rec.reverse, node);
    else
      ASSERT_FS(0, "not supported dtype=%d", (int)dtype);
  }
  i32 shape[4];
  for (int i = 0; i < 4; i++) shape[i] = out_shape[i];
  set_output(ctx, &out, shape, 4, dtype);
}

void dynamic_glb_reverse_layer_ctrl(dynamic_context_t *ctx, cmd_id_node_t *node) {
  reverse_param_t rec;
  dynamic_context_read_record(ctx, &rec, sizeof(rec));
  dynamic_tensor_info_t bottom, out;
  unpack_in(ctx, &bottom);
  const u32 dtype = ctrl_moved_dtype(ctx, &bottom);
  unpack_out(ctx, &out);
  const int dims = (int)bottom.dims;
  ASSERT(rec.axis >= -dims && rec.axis < dims, "axis %d of %d dims", (int)rec.axis, dims);
  if (!is_null_tensor(&bottom)) {
    int in_shape[DYNAMIC_MAX_DIMS];
    to_int(bottom.shape, dims, in_shape);
    // Elements of the layer's size: 4N and 2N words of four and two items
    // along any axis but the batch; 8-bit data into the other store mode
    // through the message's scratch.
    const int kind = move_kind(ctx);
    const int axis = rec.axis < 0 ? (int)rec.axis + dims : (int)rec.axis;
    const int in_mode = (int)ctx->middle_value->intensor_store_mode;
    const int between = kind == MOVE_FIX8B && in_mode != (int)ctx->middle_value->outtensor_store_mode;
    const int group = kind == MOVE_HALF_2N ? 2 : kind == MOVE_FIX8B && !between && in_mode == FW_STORE_MODE_4N ? 4 : 1;
    const int elem = group > 1 || kind == MOVE_WORDS ? 4 : kind == MOVE_HALF_1N ? 2 : 1;
    ASSERT(group == 1 || axis != 0, "the reverse of a batch of %d items stored %d to a word", in_shape[0], group);
    if (group > 1 && dims > 0) in_shape[0] = (int)((in_shape[0] + group - 1) / group);
    i64 count = 1;
    for (int i = 0; i < dims; i++) count = api_mul(count, in_shape[i] < 0 ? API_EXTENT_CAP : in_shape[i]);
    ctrl_check_input(ctx, bottom.addr, ctrl_bytes((u32)elem, count));
    if (between) ctrl_check_input(ctx, bottom.addr, ctrl_tensor_bytes(DSIZE_8, bottom.shape, bottom.dims, ctrl_in_batch_align(ctx)));
    dynamic_context_check_output(ctx, &out, bottom.shape, bottom.dims);
    if (between) {
      // From one store mode into the other: a box of one index along the
      // axis at a time, to its mirrored place.
      int view[4], box[4];
      box_view(bottom.shape, dims, view);
      for (int i = 0; i < 4; i++) box[i] = view[i];
      box[axis] = 1;
      for (int k = 0; k < view[axis]; k++) {
        int from[4] = {0, 0, 0, 0}, to[4] = {0, 0, 0, 0};
        from[axis] = k;
        to[axis] = view[axis] - 1 - k;
        gdma_copy_box_1N_and_4N(bottom.addr, in_mode == FW_STORE_MODE_4N, view, from, out.addr,
                                in_mode != FW_STORE_MODE_4N, view, to, box, node);
      }
    } else {
      nodechip_reverse_forward_elems(bottom.addr, out.addr, in_shape, dims, axis, elem, node);
    }
  }
  set_output(ctx, &out, bottom.shape, bottom.dims, dtype);
}

// ---- Data without an input tensor ----

void dynamic_glb_embedding_layer_ctrl(dynamic_context_t *ctx, cmd_id_node_t *node) {
  embedding_param_t rec;
  dynamic_context_read_record(ctx, &rec, sizeof(rec));
  dynamic_tensor_info_t count_t, out;
  unpack_shape_in(ctx, &count_t);
  const u64 table = dynamic_context_unpack_coeff_addr(ctx);
  unpack_out(ctx, &out);
  const i32 count = shape_values(&count_t, 1)[0];
  ASSERT(count >= 0, "embedding of %d values", (int)count);
  ctrl_check_coeff(ctx, table, ctrl_bytes(4, count));
  ctrl_check_output(ctx, out.addr, ctrl_bytes(4, count));
  nodechip_embedding(table, out.addr, (int)count, (int)rec.word, node);
  const i32 shape[1] = {count};
  set_output(ctx, &out, shape, 1, DSIZE_FP32);
}

void dynamic_glb_coeff2neuron_layer_ctrl(dynamic_context_t *ctx, cmd_id_node_t *node) {
  (void)node;
  coeff2neuron_param_t rec;
  dynamic_context_read_record(ctx, &rec, sizeof(rec));
  const u64 addr = dynamic_context_unpack_coeff_addr(ctx);
  dynamic_tensor_info_t out;
  unpack_out(ctx, &out);
  ASSERT(rec.dims <= DYNAMIC_MAX_DIMS, "%u dims", (unsigned)rec.dims);
  out.addr = addr;
  set_output(ctx, &out, rec.shape, rec.dims, rec.dtype);
}


void dynamic_glb_constant_fill_layer_ctrl(dynamic_context_t *ctx, cmd_id_node_t *node) {
  constant_fill_param_t rec;
  dynamic_context_read_record(ctx, &rec, sizeof(rec));
  const u32 type_len = rec.type_len;
  dynamic_tensor_info_t shape_t, out;
  unpack_shape_in(ctx, &shape_t);
  unpack_out(ctx, &out);
  const i32 dims = shape_t.dims >= 1 ? shape_t.shape[0] : 0;
  ASSERT(dims >= 0 && dims <= DYNAMIC_MAX_DIMS, "a shape of %d dims", (int)dims);
  const i32 *v = shape_values(&shape_t, (u64)dims);
  i32 shape[DYNAMIC_MAX_DIMS];
  u64 count = 1;
  for (i32 i = 0; i < dims; i++) {
    // A negative extent has no element count.
    ASSERT(v[i] >= 0, "extent %d at dim %d", (int)v[i], (int)i);
    shape[i] = v[i];
    count *= (u64)v[i];
  }
  ASSERT_FS(type_len == 4);
  // The fill writes a word an element: an output registered narrower would
  // be written past.
  ASSERT(rec.dtype == DSIZE_FP32 || rec.dtype == DSIZE_INT32, "fill of words registered as data type %u",
         (unsigned)rec.dtype);
  if (count != 0) {
    ASSERT(count <= 0x7fffffffull, "fill of %u x 2^32 words", (unsigned)(count >> 32));
    ctrl_check_output(ctx, out.addr, ctrl_bytes(4, (i64)count));
    nodechip_memset(out.addr, 1, 1, 1, (int)count, (int)count, (int)count, (int)count, rec.value, node);
  }
  set_output(ctx, &out, shape, (u32)dims, rec.dtype);
}

void dynamic_glb_shape_map_fill(dynamic_global_ctrl_t *map) {
  dynamic_glb_shape_tensor_map_fill(map);
  map[DYNAMIC_LAYER_RESHAPE] = dynamic_glb_reshape_layer_ctrl;
  map[DYNAMIC_LAYER_CROP] = dynamic_glb_crop_layer_ctrl;
  map[DYNAMIC_LAYER_PAD] = dynamic_glb_pad_layer_ctrl;
  map[DYNAMIC_LAYER_EXPAND_DIMS] = dynamic_glb_expand_dims_layer_ctrl;
  map[DYNAMIC_LAYER_SQUEEZE] = dynamic_glb_squeeze_layer_ctrl;
  map[DYNAMIC_LAYER_REF_PAD] = dynamic_glb_ref_pad_layer_ctrl;
  map[DYNAMIC_LAYER_REF_CROP] = dynamic_glb_ref_crop_layer_ctrl;
  map[DYNAMIC_LAYER_STRIDE_SLICE] = dynamic_glb_stride_slice_layer_ctrl;
  map[DYNAMIC_LAYER_CONSTANT_FILL] = dynamic_glb_constant_fill_layer_ctrl;
  map[DYNAMIC_LAYER_SIMPLE_CROP] = dynamic_glb_simple_crop_layer_ctrl;
  map[DYNAMIC_LAYER_SLICELIKE] = dynamic_glb_slicelike_layer_ctrl;
  map[DYNAMIC_LAYER_SLICE] = dynamic_glb_slice_layer_ctrl;
  map[DYNAMIC_LAYER_CONCAT] = dynamic_glb_concat_layer_ctrl;
  map[DYNAMIC_LAYER_PERMUTE] = dynamic_glb_permute_layer_ctrl;
  map[DYNAMIC_LAYER_REORG] = dynamic_glb_reorg_layer_ctrl;
  map[DYNAMIC_LAYER_TILE] = dynamic_glb_tile_layer_ctrl;
  map[DYNAMIC_LAYER_SPLIT_TF] = dynamic_glb_split_tf_layer_ctrl;
  map[DYNAMIC_LAYER_TRANSPOSE] = dynamic_glb_transpose_layer_ctrl;
  map[DYNAMIC_LAYER_SPACE2BATCH] = dynamic_glb_space2batch_layer_ctrl;
  map[DYNAMIC_LAYER_BATCH2SPACE] = dynamic_glb_batch2space_layer_ctrl;
  map[DYNAMIC_LAYER_EXPAND] = dynamic_glb_expand_layer_ctrl;
  map[DYNAMIC_LAYER_EMBEDDING] = dynamic_glb_embedding_layer_ctrl;
  map[DYNAMIC_LAYER_COEFF2NEURON] = dynamic_glb_coeff2neuron_layer_ctrl;
  map[DYNAMIC_LAYER_DEPTH2SPACE] = dynamic_glb_depth2space_layer_ctrl;
  map[DYNAMIC_LAYER_REVERSE] = dynamic_glb_reverse_layer_ctrl;
  map[DYNAMIC_LAYER_BROADCAST_LIKE] = dynamic_glb_broadcast_like_layer_ctrl;
}
