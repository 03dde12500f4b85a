// Global controllers of the element-wise family. Each follows the common
// pattern of the global controllers: the record into a zeroed buffer of the
// layer's size, the tensor references in stream order, the output shape, the
// kernel picked by the layer's element type (skipped for an empty input), the
// registration. Words the description carries as f32 bit patterns (caps,
// slopes, scales) reach the float parameters of the kernels as those floats.
#include "interp/glb_eltwise_ctrl.h"

#include <stdlib.h>
#include <string.h>

#include "cmd/memory_store_mode.h"
#include "interp/device_check.h"
#include "interp/layer_records.h"
#include "interp/record_fields.h"
#include "layers/eltwise/batchnorm.h"
#include "layers/eltwise/binary.h"
#include "layers/eltwise/binary_fix8b.h"
#include "layers/eltwise/bnscale_fix8b.h"
#include "layers/eltwise/broadcast_binary.h"
#include "layers/eltwise/convert.h"
#include "layers/eltwise/eltwise.h"
#include "layers/eltwise/fix8b_arith.h"
#include "layers/eltwise/misc_math.h"
#include "layers/eltwise/normalize.h"
#include "layers/eltwise/prelu.h"
#include "layers/eltwise/scale.h"
#include "layers/eltwise/unary.h"
#include "layers/eltwise/unary_fix8b.h"
#include "local/compare_select.h"
#include "local/eltwise.h"
#include "runtime/services.h"

namespace {

u32 data_size(const dynamic_context_t *ctx) { return ctx->middle_value->data_size; }
int is_int32(const dynamic_context_t *ctx) { return data_size(ctx) == DSIZE_INT32 ? 1 : 0; }

// Comparison results are float 1.0 or 0.0 on the float and int32 paths; the
// 8-bit kernels write the integer 1 or 0 in the layer's own bytes, which the
// table then holds as 8-bit data (registered as floats, a later layer would
// read four of those bytes as one float).
const u32 kLogicalDtype = DSIZE_FP32;
static u32 comparison_dtype(const dynamic_context_t *ctx) {
  return data_size(ctx) == DSIZE_8 ? (u32)DSIZE_8 : kLogicalDtype;
}

// Extent i of a tensor record, 1 past its dims.
i32 extent_or_1(const dynamic_tensor_info_t *t, u32 i) { return i < t->dims ? t->shape[i] : 1; }

// The output takes the input's dims, shape and valid-element count, and the
// type the layer's kernels write: elements of its data size.
void same_as_input(const dynamic_context_t *ctx, dynamic_tensor_info_t *top, const dynamic_tensor_info_t *bottom) {
  top->dims = bottom->dims;
  top->shape = bottom->shape;
  top->dtype = data_size(ctx);
  top->elem_num = bottom->elem_num;
}

// An operand that is a coefficient: its address, described by the record's
// dims and shape.
void coeff_operand(dynamic_context_t *ctx, dynamic_tensor_info_t *t, u32 dims, i32 *shape) {
  ASSERT(dims <= DYNAMIC_MAX_DIMS, "coefficient operand of %u dims", (unsigned)dims);
  t->addr = dynamic_context_unpack_coeff_addr(ctx);
  t->dims = dims;
  t->shape = shape;
  t->elem_num = 0;
  t->dtype = 0;
  // The kernels read the whole coefficient, elements of the layer's size.
  ctrl_check_coeff(ctx, t->addr, ctrl_tensor_bytes(ctx->middle_value->data_size, shape, dims, 1));
}

// A shape as the kernels take it (int entries; ones past `dims`).
void int_shape(const i32 *src, u32 dims, int out[DYNAMIC_MAX_DIMS]) {
  for (u32 i = 0; i < DYNAMIC_MAX_DIMS; i++) out[i] = src != nullptr && i < dims ? (int)src[i] : 1;
}

// Operand type codes of the 8-bit binary kernels into their two flag arrays.
void fix8b_operand_flags(u8 a_code, u8 b_code, int first[3], int second[3]) {
  first[0] = a_code != 2;
  first[1] = b_code != 2;
  first[2] = 1;
  second[0] = a_code == 1 || a_code == 2;
  second[1] = b_code == 1 || b_code == 2;
  second[2] = second[0] || second[1];
}

// The 8-bit batch normalisation and scale: a scale word (four bytes), a bias
// word (two 16-bit values) and a shift word (two 16-bit values) a channel.
void bnscale_fix8b_check_coeffs(const dynamic_context_t *ctx, u64 scale, u64 bias, u64 shift, i32 c) {
  const i64 vector = ctrl_bytes(4, c);
  ctrl_check_coeff(ctx, scale, vector);
  ctrl_check_coeff(ctx, bias, vector);
  ctrl_check_coeff(ctx, shift, vector);
}


// ---- 8-bit data in the layer's store modes ----
//
// Those kernels know 4N words only (the batch normalisation, scale and PReLU
// ones also load a 1N input, writing 4N). A layer whose tensors lie 1N runs
// them on a view of its own bytes as 4N words: four consecutive bytes make a
// word, so the view covers exactly the tensor's bytes and each byte is
// computed where it lies. The one tensor a kernel reads, when its mode is not
// the output's, is moved into the output in the output's mode first (where
// the kernel does not load a 1N input itself), and the kernel runs there in
// place. What neither serves (two tensors of the other mode than the output,
// 1N bytes that make no whole words, broadcasts the view splits) is refused
// before anything is issued. The operands' checks still count the 4N words
// the kernels move in 4N, a bound on what the views and moves touch.

// The layer's input and output are 4N words (any other mode of 8-bit data
// is taken as 1N, one item after the other).
bool fix8b_in_4n(const dynamic_context_t *ctx) { return ctx->middle_value->intensor_store_mode == FW_STORE_MODE_4N; }
bool fix8b_out_4n(const dynamic_context_t *ctx) { return ctx->middle_value->outtensor_store_mode == FW_STORE_MODE_4N; }

// The bytes an 8-bit input or output of the layer spans in its store mode:
// a 4N tensor in whole groups of four items; a 1N one item after item, the
// bytes the kernels work on then.
i64 fix8b_in_bytes(const dynamic_context_t *ctx, const i32 *shape, u32 dims) {
  return ctrl_tensor_bytes(DSIZE_8, shape, dims, fix8b_in_4n(ctx) ? 4 : 1);
}
i64 fix8b_out_bytes(const dynamic_context_t *ctx, const i32 *shape, u32 dims) {
  return ctrl_tensor_bytes(DSIZE_8, shape, dims, fix8b_out_4n(ctx) ? 4 : 1);
}

const char *mode_name(bool is_4n) { return is_4n ? "4N" : "1N"; }

// The bytes of a 1N tensor: its elements.
i64 fix8b_items_bytes(const i32 *shape, u32 dims) {
  i64 n = 1;
  for (u32 i = 0; i < dims; i++) n = api_mul(n, shape[i] < 0 ? API_EXTENT_CAP : shape[i]);
  return n;
}

// The input of a one-tensor kernel in the other mode than its output: the
// input's items are moved into the output in the output's mode, and the
// kernel then reads and writes the output in place, in its mode. Returns
// the address the kernel reads: the input itself when both tensors lie in
// one mode. Every refusal comes before the move.
u64 fix8b_input_for(const dynamic_context_t *ctx, const char *layer, u64 in, u64 out, const i32 *shape, u32 dims,
                    cmd_id_node_t *node) {
  const bool in4 = fix8b_in_4n(ctx), out4 = fix8b_out_4n(ctx);
  if (in4 == out4) {
    // In place, or apart: an output over its input a few bytes on would
    // take bytes the kernel wrote (or an item's padding) as the input's.
    const i64 bytes = fix8b_in_bytes(ctx, shape, dims);
    ASSERT(in == out || bytes <= 0 || in + (u64)bytes <= out || out + (u64)bytes <= in,
           "8-bit %s: its output at 0x%x%08x over its input at 0x%x%08x (%lld bytes), must lie at it or apart", layer,
           (unsigned)(out >> 32), (unsigned)out, (unsigned)(in >> 32), (unsigned)in, (long long)bytes);
    return in;
  }
  const i64 n = dims > 0 ? shape[0] : 1;
  const i64 item = dims > 0 ? fix8b_items_bytes(shape + 1, dims - 1) : 1;
  ASSERT(n >= 0 && item > 0 && item <= 0x7fffffff / 4, "8-bit %s: items of %lld bytes", layer, (long long)item);
  const u64 bytes_1n = (u64)api_mul(n, item), bytes_4n = (u64)ctrl_tensor_bytes(DSIZE_8, shape, dims, 4);
  const u64 in_end = in + (in4 ? bytes_4n : bytes_1n), out_end = out + (out4 ? bytes_4n : bytes_1n);
  ASSERT(in_end <= out || out_end <= in, "8-bit %s: a %s input overlapping its %s output", layer, mode_name(in4),
         mode_name(out4));
  gdma_move_global_1N_and_4N(in4 ? out : in, in4 ? in : out, (int)n, (int)item, out4 ? 1 : 0, node);
  return out;
}

// The data the layers' kernels other than the 4-byte ones take: 8-bit data
// only. 16-bit data (and any other size a record names) would be read as
// bytes: refused before any command.
void fix8b_data_only(const dynamic_context_t *ctx, const char *layer) {
  ASSERT(data_size(ctx) == DSIZE_8, "%s of data size %u", layer, (unsigned)data_size(ctx));
}

// Both tensors in one mode: a kernel that writes what it reads serves them;
// a change of layout is refused.
void fix8b_same_modes(const dynamic_context_t *ctx, const char *layer) {
  ASSERT(fix8b_in_4n(ctx) == fix8b_out_4n(ctx), "8-bit %s: a %s input into a %s output is not supported", layer,
         mode_name(fix8b_in_4n(ctx)), mode_name(fix8b_out_4n(ctx)));
}

// The view of `bytes` 1N bytes as 4N words for kernels that compute each
// byte from the bytes at its place alone: four items (the four bytes of each
// word) of words / 4 elements, spread over channels and rows the kernels
// slice. False when the bytes make no whole words or no such shape.
bool fix8b_flat_view(i64 bytes, int view[4]) {
  if (bytes <= 0 || bytes % 4 != 0) return false;
  const i64 words = bytes / 4;
  i64 c = 1, w = 1;
  for (i64 d = 64; d >= 1; d--)
    if (words % d == 0) {
      c = d;
      break;
    }
  const i64 rest = words / c;
  for (i64 d = rest < 1024 ? rest : 1024; d >= 1; d--)
    if (rest % d == 0) {
      w = d;
      break;
    }
  if (rest / w > 65535) return false;
  view[0] = 4, view[1] = (int)c, view[2] = (int)(rest / w), view[3] = (int)w;
  return true;
}

// A 1N tensor of element-wise data for such a kernel: its own shape when the
// batch fills whole words (each word then holds four consecutive bytes of
// the items, as the kernel computes them), else the flat view. Refused when
// neither fits.
void fix8b_elementwise_1n_view(const char *layer, const i32 *shape, u32 dims, int view[DYNAMIC_MAX_DIMS],
                               u32 *view_dims) {
  const i64 bytes = fix8b_items_bytes(shape, dims);
  if (dims >= 1 && shape[0] % 4 == 0) {
    int_shape(shape, dims, view);
    *view_dims = dims;
    return;
  }
  for (u32 i = 0; i < DYNAMIC_MAX_DIMS; i++) view[i] = 1;
  ASSERT(fix8b_flat_view(bytes, view), "8-bit %s: %lld bytes stored 1N make no whole 4N words", layer,
         (long long)bytes);
  *view_dims = 4;
}

// A 4-D shape of 1N element-wise data for such a kernel, in place.
void fix8b_elementwise_1n_view4(const char *layer, int shape[4]) {
  if (shape[0] % 4 == 0) return;
  const i32 s[4] = {shape[0], shape[1], shape[2], shape[3]};
  int view[DYNAMIC_MAX_DIMS];
  u32 dims = 0;
  fix8b_elementwise_1n_view(layer, s, 4, view, &dims);
  for (int i = 0; i < 4; i++) shape[i] = view[i];
}

// The ReLU cap of an 8-bit binary layer, whose kernels take none: the
// output's view for the clamp after the kernel (its shape in 4N, the 1N view
// in 1N), taken before the kernel so that a refusal comes before any command.
// Returns the limit (0: no clamp).
static int fix8b_cap_view(const dynamic_context_t *ctx, const char *layer, int if_relu, i32 cap,
                          const dynamic_tensor_info_t *top, int view[DYNAMIC_MAX_DIMS], u32 *view_dims) {
  const int limit = local_fix8b_relu_cap(if_relu, cap);
  if (limit == 0) return 0;
  if (fix8b_out_4n(ctx)) {
    int_shape(top->shape, top->dims, view);
    *view_dims = top->dims;
  } else {
    fix8b_elementwise_1n_view(layer, top->shape, top->dims, view, view_dims);
  }
  return limit;
}

// The output's unsigned bytes clamped from above in place: the minimum with
// the limit through the 8-bit constant layer.
static void fix8b_clamp_output(u64 out, int limit, const int *view, u32 view_dims, cmd_id_node_t *node) {
  if (limit == 0) return;
  nodechip_const_binary_fix8b_forward_parallel(out, out, limit, view, (int)view_dims, BINARY_MIN, 1, 0, 0, 0, 0, 0, 0,
                                               0, 0, node);
}

// Per item of a 1N tensor of channels (the per-channel kernels): its c x h x w
// bytes as four items of c x h x (w / 4) words, the four bytes of a word
// consecutive positions of one channel. Refused when a channel's positions
// make no whole words.
void fix8b_item_view(const char *layer, const i32 s[4], int view[4]) {
  const i64 hw = (i64)s[2] * s[3];
  ASSERT(hw % 4 == 0, "8-bit %s: channels of %d x %d bytes stored 1N make no whole 4N words", layer, (int)s[2],
         (int)s[3]);
  view[0] = 4, view[1] = s[1];
  if (s[3] % 4 == 0)
    view[2] = s[2], view[3] = s[3] / 4;
  else
    view[2] = 1, view[3] = (int)(hw / 4);
}

u64 fix8b_item_bytes(const i32 s[4]) { return (u64)s[1] * (u64)s[2] * (u64)s[3]; }

// The 8-bit batch normalisation and scale: a 4N output from a 4N input or
// (loaded so by the kernel) a 1N one; a 1N output item by item through the
// view, a 4N input moved into it first.
void bnscale_fix8b_run(const dynamic_context_t *ctx, const char *layer, u64 in, u64 out, u64 c0, u64 c1, u64 c2,
                       const i32 s[4], const u8 opt[3], int if_relu, int f0, cmd_id_node_t *node) {
  if (fix8b_out_4n(ctx)) {
    nodechip_bnscale_forward_parallel_fix8b_with_src_storage_mode(in, out, c0, c1, c2, s[0], s[1], s[2], s[3], opt[0],
                                                                  opt[1], opt[2], (int)ctx->middle_value->intensor_store_mode,
                                                                  if_relu, f0, node);
    return;
  }
  const u32 in_mode = ctx->middle_value->intensor_store_mode;
  ASSERT(in_mode == FW_STORE_MODE_1N || in_mode == FW_STORE_MODE_4N, "src_storage_mode == 0");
  int v[4];
  fix8b_item_view(layer, s, v);
  const u64 item = fix8b_item_bytes(s);
  const u64 src = fix8b_input_for(ctx, layer, in, out, s, 4, node);
  for (i32 i = 0; i < s[0]; i++)
    nodechip_bnscale_forward_parallel_fix8b_with_src_storage_mode(src + (u64)i * item, out + (u64)i * item, c0, c1, c2,
                                                                  v[0], v[1], v[2], v[3], opt[0], opt[1], opt[2],
                                                                  FW_STORE_MODE_4N, if_relu, f0, node);
}

// The device-memory buffer the float broadcast takes for shapes that keep
// five or more dimensions after merging: both operands tiled over the
// cheapest window of j - 3 merged dimensions, A's tiled copy then B's, four
// bytes an element. 0 when at most four dimensions remain. The kernel's own
// merge and window choice, in 64 bits (extents below 0: a size no address
// fits).
i64 broadcast_buffer_bytes(const int *a, int a_dims, const int *b, int b_dims) {
  const int dim = a_dims > b_dims ? a_dims : b_dims;
  if (dim <= 4 || dim > DYNAMIC_MAX_DIMS) return 0;
  i64 A[DYNAMIC_MAX_DIMS], B[DYNAMIC_MAX_DIMS];
  int j = 0, last = -1;
  for (int i = 0; i < dim; i++) {
    const int ai = i - (dim - a_dims), bi = i - (dim - b_dims);
    const i64 x = ai >= 0 ? a[ai] : 1, y = bi >= 0 ? b[bi] : 1;
    if (x < 0 || y < 0) return API_EXTENT_CAP;
    if (x == 1 && y == 1) continue;
    const int pattern = (x == 1) * 2 + (y == 1);
    if (pattern == last) {
      A[j - 1] = api_mul(A[j - 1], x);
      B[j - 1] = api_mul(B[j - 1], y);
    } else {
      A[j] = x, B[j] = y, j++;
      last = pattern;
    }
  }
  if (j <= 4) return 0;
  const int len = j - 3;
  int k = 0;
  i64 best = 0;
  for (int s = 0; s <= 3 && s + len <= j; s++) {
    i64 cost = 1;
    for (int i = s; i < s + len; i++)
      if (A[i] != B[i]) cost = api_mul(cost, api_mul(A[i], B[i]));
    if (s == 0 || cost < best) k = s, best = cost;
  }
  i64 window = 1, outside_a = 1, outside_b = 1;
  for (int i = 0; i < j; i++) {
    if (i >= k && i < k + len) {
      window = api_mul(window, A[i] > B[i] ? A[i] : B[i]);
    } else {
      outside_a = api_mul(outside_a, A[i]);
      outside_b = api_mul(outside_b, B[i]);
    }
  }
  return ctrl_bytes(4, api_mul(window, outside_a) + api_mul(window, outside_b));
}

}  // namespace

// ---- Batch normalisation, scale ----

void dynamic_glb_batchnorm_layer_ctrl(dynamic_context_t *ctx, cmd_id_node_t *node) {
  batchnorm_param_t rec;
  dynamic_context_read_record(ctx, &rec, sizeof(rec));
  const int if_relu = rec.if_relu != 0;
  dynamic_tensor_info_t bottom = {}, top = {};
  dynamic_context_unpack_neuron_tensor(ctx, &bottom, 0);
  ctrl_kernel_input(ctx, &bottom);
  ASSERT(bottom.dims <= 4);
  const u64 mean = dynamic_context_unpack_coeff_addr(ctx);
  const u64 variance = dynamic_context_unpack_coeff_addr(ctx);
  const u64 third = data_size(ctx) != DSIZE_FP32 ? dynamic_context_unpack_coeff_addr(ctx) : 0;
  dynamic_context_unpack_neuron_tensor(ctx, &top, 1);
  i32 s[4] = {1, 1, 1, 1};
  for (u32 i = 0; i < bottom.dims; i++) s[i] = bottom.shape[i];
  if (!is_null_tensor(&bottom)) {
    dynamic_context_check_output(ctx, &top, bottom.shape, bottom.dims);
    if (data_size(ctx) == DSIZE_FP32) {
      // A mean and a variance a channel.
      ctrl_check_coeff(ctx, mean, ctrl_bytes(4, s[1]));
      ctrl_check_coeff(ctx, variance, ctrl_bytes(4, s[1]));
      nodechip_batchnorm_forward_inference_parallel(bottom.addr, mean, variance, rec.bn_scale, 0, top.addr,
                                                    rec.eps, s[0], s[1], s[2], s[3], 0, 0, if_relu, node);
    } else {
      ASSERT(ctx->middle_value->data_size == DSIZE_8);
      bnscale_fix8b_check_coeffs(ctx, mean, variance, third, s[1]);
      ctrl_check_input(ctx, bottom.addr, fix8b_in_bytes(ctx, s, 4));
      ctrl_check_output(ctx, top.addr, fix8b_out_bytes(ctx, s, 4));
      bnscale_fix8b_run(ctx, "batch normalisation", bottom.addr, top.addr, mean, variance, third, s, rec.fix8b_opt,
                        if_relu, rec_relu_cap(__func__, rec.fix8b_f0), node);
    }
  } else if (data_size(ctx) != DSIZE_FP32) {
    ASSERT(ctx->middle_value->data_size == DSIZE_8);
  }
  same_as_input(ctx, &top, &bottom);
  dynamic_context_global_set_output_info(ctx, &top);
}

void dynamic_glb_scale_layer_ctrl(dynamic_context_t *ctx, cmd_id_node_t *node) {
  scale_param_t rec;
  dynamic_context_read_record(ctx, &rec, sizeof(rec));
  dynamic_tensor_info_t bottom = {}, top = {};
  dynamic_context_unpack_neuron_tensor(ctx, &bottom, 0);
  ctrl_kernel_input(ctx, &bottom);
  const u64 scale = dynamic_context_unpack_coeff_addr(ctx);
  const u64 bias = dynamic_context_unpack_coeff_addr(ctx);
  ASSERT(bottom.dims <= 4);
  const u64 third = data_size(ctx) != DSIZE_FP32 ? dynamic_context_unpack_coeff_addr(ctx) : 0;
  dynamic_context_unpack_neuron_tensor(ctx, &top, 1);
  const i32 n = extent_or_1(&bottom, 0), c = extent_or_1(&bottom, 1), h = extent_or_1(&bottom, 2),
            w = extent_or_1(&bottom, 3);
  if (!is_null_tensor(&bottom)) {
    dynamic_context_check_output(ctx, &top, bottom.shape, bottom.dims);
    if (data_size(ctx) == DSIZE_FP32) {
      // The scale (and the bias) span the input's extents on the scaled
      // axes, 1 on the others, one float each.
      const int axis = rec.shape_axis < 0 ? rec.shape_axis + 4 : rec.shape_axis;
      const i64 num = (i32)rec.shape_axis_num < 0 ? 4 : (i64)rec.shape_axis_num;
      const i32 in[4] = {n, c, h, w};
      i64 count = 1;
      for (int i = 0; i < 4; i++)
        if (i >= axis && i < axis + num) count = api_mul(count, in[i] < 0 ? API_EXTENT_CAP : in[i]);
      ctrl_check_coeff(ctx, scale, ctrl_bytes(4, count));
      if (rec.scale_flag != 0) ctrl_check_coeff(ctx, bias, ctrl_bytes(4, count));
    } else {
      fix8b_data_only(ctx, "scale");
      bnscale_fix8b_check_coeffs(ctx, scale, bias, third, c);
      const i32 s[4] = {n, c, h, w};
      ctrl_check_input(ctx, bottom.addr, fix8b_in_bytes(ctx, s, 4));
      ctrl_check_output(ctx, top.addr, fix8b_out_bytes(ctx, s, 4));
    }
    if (data_size(ctx) == DSIZE_FP32) {
      nodechip_scale_forward(bottom.addr, scale, bias, top.addr, n, c, h, w, rec.shape_axis, (i32)rec.shape_axis_num,
                             rec.scale_flag != 0, rec.if_relu != 0, node);
    } else {
      const i32 s[4] = {n, c, h, w};
      bnscale_fix8b_run(ctx, "scale", bottom.addr, top.addr, scale, bias, third, s, rec.fix8b_opt, rec.if_relu,
                        rec_relu_cap(__func__, rec.fix8b_f0), node);
    }
  }
  same_as_input(ctx, &top, &bottom);
  dynamic_context_global_set_output_info(ctx, &top);
}

// ---- Eltwise over several inputs ----

void dynamic_glb_eltwise_layer_ctrl(dynamic_context_t *ctx, cmd_id_node_t *node) {
  eltwise_param_t rec;
  dynamic_context_read_record(ctx, &rec, sizeof(rec));
  const u32 op = rec.op, input_num = rec.input_num, eltwise_flag = rec.eltwise_flag;
  // The shape and the output come from the last input; the 8-bit kernel
  // takes the first two.
  ASSERT(input_num >= 1, "eltwise without inputs");
  if (data_size(ctx) == DSIZE_8) ASSERT(input_num >= 2, "8-bit eltwise of %u input", (unsigned)input_num);
  // Each input's reference is at least two words (is_net_io and id).
  dynamic_context_require_words(ctx, input_num, 2);

  // The per-input bytes exist for ten inputs; further inputs get zeros.
  u8 *in_a = (u8 *)calloc(input_num, 1), *in_b = (u8 *)calloc(input_num, 1);
  float *coeffs = (float *)calloc(input_num, sizeof(float));
  u64 *addrs = (u64 *)calloc(input_num, sizeof(u64));
  ASSERT(in_a != nullptr && in_b != nullptr && coeffs != nullptr && addrs != nullptr);
  const u32 bytes = input_num < GLB_ELTWISE_FIX8B_INPUTS ? input_num : GLB_ELTWISE_FIX8B_INPUTS;
  memcpy(in_a, rec.fix8b_in_a, bytes);
  memcpy(in_b, rec.fix8b_in_b, bytes);

  dynamic_tensor_info_t last = {}, top = {};
  const u32 in_align = data_size(ctx) == DSIZE_8 && fix8b_in_4n(ctx) ? 4u : 1u;
  u32 inputs_laid = 0;
  for (u32 i = 0; i < input_num; i++) {
    const u32 is_net_io = dynamic_context_read_u32(ctx);
    last.id = dynamic_context_read_u32(ctx) & 0xffff;
    if (op == 1) {
      const u32 word = dynamic_context_read_u32(ctx);
      memcpy(&coeffs[i], &word, 4);
    }
    last.addr = is_net_io == 0 ? dynamic_context_read_u64(ctx) + ctx->neuron_base : 0;
    last.host_data = nullptr;
    last.tensor_array_info = nullptr;
    dynamic_context_tensor_find_read(ctx, &last);
    // Each input lies in device memory, as every input a layer reads, and
    // holds the bytes the kernel of the header's size reads where the run
    // wrote them: the 8-bit kernel's 4N words whole. (It takes its inputs'
    // items where they lie, writing the output's alike: they lie alike.)
    dynamic_tensor_check_global(&last, in_align);
    device_check_global_read(ctx, &last, in_align);
    const u32 laid = dynamic_laid_items(last.laid);
    ASSERT(laid == 0 || inputs_laid == 0 || laid == inputs_laid,
           "eltwise: input %u lies %u items a word, an earlier input %u: the kernel takes their items at the same "
           "places",
           (unsigned)last.id, (unsigned)laid, (unsigned)inputs_laid);
    if (laid != 0) inputs_laid = laid;
    ctrl_kernel_input(ctx, &last);
    addrs[i] = last.addr;
  }
  dynamic_context_unpack_neuron_tensor(ctx, &top, 1);

  int shape[4] = {1, 1, 1, 1};
  for (u32 i = 0; i < last.dims && i < DYNAMIC_MAX_DIMS; i++) {
    if (i < 4)
      shape[i] = last.shape[i];
    else
      shape[3] *= last.shape[i];
  }
  if (!is_null_tensor(&last)) {
    dynamic_context_check_output(ctx, &top, last.shape, last.dims);
    // Every input is read in the last input's shape: the float kernel reads
    // all of them, the 8-bit one the first two, in 4N words, and writes its
    // output so.
    if (data_size(ctx) == DSIZE_FP32) {
      for (u32 i = 0; i < input_num; i++) ctrl_check_input(ctx, addrs[i], ctrl_tensor_bytes(DSIZE_FP32, last.shape, last.dims, 1));
    } else if (data_size(ctx) == DSIZE_8) {
      ctrl_check_input(ctx, addrs[0], fix8b_in_bytes(ctx, last.shape, last.dims));
      ctrl_check_input(ctx, addrs[1], fix8b_in_bytes(ctx, last.shape, last.dims));
      ctrl_check_output(ctx, top.addr, fix8b_out_bytes(ctx, last.shape, last.dims));
    }
    if (data_size(ctx) == DSIZE_FP32) {
      float *index = (float *)malloc(input_num * sizeof(float));
      ASSERT(index != nullptr);
      for (u32 i = 0; i < input_num; i++) index[i] = (float)i;
      nodechip_eltwise_forward(addrs, top.addr, 0, 0, shape, shape, (int)input_num, 4, (int)op, coeffs, 0, index,
                               (int)eltwise_flag, node);
      free(index);
    } else {
      ASSERT(ctx->middle_value->data_size == DSIZE_8);
      i32 k0, k1;
      memcpy(&k0, &coeffs[0], 4);
      memcpy(&k1, &coeffs[1], 4);
      fix8b_same_modes(ctx, "eltwise");
      if (!fix8b_in_4n(ctx)) fix8b_elementwise_1n_view4("eltwise", shape);
      nodechip_eltwise_fix8b_forward_parallel(addrs[0], addrs[1], top.addr, shape[0], shape[1], shape[2], shape[3],
                                              (int)op, k0, k1, in_a[0], in_a[1], in_b[0], in_b[1], (int)eltwise_flag,
                                              node);
    }
  }
  free(in_a);
  free(in_b);
  free(coeffs);
  free(addrs);
  top.dims = last.dims;
  top.shape = last.shape;
  top.elem_num = last.elem_num;
  top.dtype = data_size(ctx);
  dynamic_context_global_set_output_info(ctx, &top);
}

// ---- PReLU, normalize, mulshift ----

void dynamic_glb_prelu_layer_ctrl(dynamic_context_t *ctx, cmd_id_node_t *node) {
  prelu_param_t rec;
  dynamic_context_read_record(ctx, &rec, sizeof(rec));
  const float shared_slope = rec_bits_f32(rec.shared_slope);
  const u32 channel_shared = rec.channel_shared;
  const float relu_upper_limit = rec.relu_upper_limit;
  ASSERT(relu_upper_limit <= 0 || channel_shared);
  dynamic_tensor_info_t bottom = {}, top = {};
  dynamic_context_unpack_neuron_tensor(ctx, &bottom, 0);
  const u64 slope = channel_shared ? 0 : dynamic_context_unpack_coeff_addr(ctx);
  dynamic_context_unpack_neuron_tensor(ctx, &top, 1);
  i32 s[4];
  assign_shape_by_dim(&bottom, s, 4);
  if (data_size(ctx) == DSIZE_8) ASSERT(relu_upper_limit <= 0);
  ctrl_kernel_input(ctx, &bottom);
  if (!is_null_tensor(&bottom)) {
    dynamic_context_check_output(ctx, &top, bottom.shape, bottom.dims);
    if (data_size(ctx) == DSIZE_FP32) {
      if (channel_shared)
        nodechip_relu_forward_32bit_parallel(bottom.addr, top.addr, shared_slope, relu_upper_limit, s[0], s[1], s[2],
                                             s[3], node);
      else {
        ctrl_check_coeff(ctx, slope, ctrl_bytes(4, s[1]));  // a slope a channel
        nodechip_prelu_forward(bottom.addr, slope, top.addr, shared_slope, 0, s[0], s[1], s[2], s[3], node);
      }
    } else if (data_size(ctx) == DSIZE_8) {
      ASSERT(relu_upper_limit <= 0);
      if (!channel_shared) ctrl_check_coeff(ctx, slope, ctrl_bytes(1, s[1]));  // a byte a channel
      ctrl_check_input(ctx, bottom.addr, fix8b_in_bytes(ctx, s, 4));
      ctrl_check_output(ctx, top.addr, fix8b_out_bytes(ctx, s, 4));
      // A 4N output from either input (the kernel loads a 1N one as 4N); a
      // 1N output item by item through the view, a 4N input moved into it
      // first.
      const bool in4 = fix8b_in_4n(ctx), out4 = fix8b_out_4n(ctx);
      int v[4] = {s[0], s[1], s[2], s[3]};
      u64 item = 0, src = bottom.addr;
      i32 runs = 1;
      if (!out4) {
        fix8b_item_view("PReLU", s, v);
        item = fix8b_item_bytes(s);
        runs = s[0];
        src = fix8b_input_for(ctx, "PReLU", bottom.addr, top.addr, s, 4, node);
      }
      for (i32 i = 0; i < runs; i++)
        nodechip_prelu_forward_fix8b(src + (u64)i * item, slope, top.addr + (u64)i * item, shared_slope,
                                     (int)channel_shared, v[0], v[1], v[2], v[3], rec.fix8b_opt[0], rec.fix8b_opt[1],
                                     rec.fix8b_opt[2], rec.fix8b_opt0, in4 || !out4, node);
    } else {
      fw_log(0, "Unsupported data size: %d", (int)data_size(ctx));
      ASSERT(0);
    }
  }
  top.dims = bottom.dims;
  top.shape = bottom.shape;
  top.elem_num = bottom.elem_num;
  top.dtype = data_size(ctx);
  dynamic_context_global_set_output_info(ctx, &top);
}

void dynamic_glb_normalize_layer_ctrl(dynamic_context_t *ctx, cmd_id_node_t *node) {
  normalize_param_t rec;
  dynamic_context_read_record(ctx, &rec, sizeof(rec));
  const u8 norm_flag = rec.norm_flag != 0, channel_shared = rec.channel_shared != 0;
  dynamic_tensor_info_t bottom = {}, top = {};
  dynamic_context_unpack_neuron_tensor(ctx, &bottom, 0);
  ctrl_kernel_input(ctx, &bottom);
  ASSERT(bottom.dims == 4);
  const u64 scale = channel_shared ? 0 : dynamic_context_unpack_coeff_addr(ctx);
  dynamic_context_unpack_neuron_tensor(ctx, &top, 1);
  const i32 n = bottom.shape[0], c = bottom.shape[1], h = bottom.shape[2], w = bottom.shape[3];
  if (!is_null_tensor(&bottom)) {
    dynamic_context_check_output(ctx, &top, bottom.shape, bottom.dims);
    // A float scale a channel, on either road.
    if (!channel_shared) ctrl_check_coeff(ctx, scale, ctrl_bytes(4, c));
    if (data_size(ctx) != DSIZE_FP32) {
      fix8b_data_only(ctx, "normalize");
      ctrl_check_input(ctx, bottom.addr, fix8b_in_bytes(ctx, bottom.shape, bottom.dims));
      ctrl_check_output(ctx, top.addr, fix8b_out_bytes(ctx, bottom.shape, bottom.dims));
    }
    if (data_size(ctx) == DSIZE_FP32)
      nodechip_normalize_forward(bottom.addr, top.addr, scale, norm_flag, channel_shared, n, c, h, w, rec.norm_arg0,
                                 rec.norm_arg1, rec.norm_opt, node);
    else {
      // A 1N output: item by item through the view, whose four items are
      // four positions of one item; across the channels each position is
      // normalised alone, across the whole item the view would split it. An
      // input in the other mode is moved into the output first.
      const i32 s[4] = {n, c, h, w};
      int v[4] = {n, c, h, w};
      u64 item = 0;
      i32 runs = 1;
      if (!fix8b_out_4n(ctx)) {
        ASSERT(!norm_flag, "8-bit normalize: across the whole item of 1N data is not supported");
        fix8b_item_view("normalize", s, v);
        item = fix8b_item_bytes(s);
        runs = n;
      }
      const u64 src = fix8b_input_for(ctx, "normalize", bottom.addr, top.addr, s, 4, node);
      for (i32 i = 0; i < runs; i++)
        nodechip_normalize_fix8b_forward(src + (u64)i * item, top.addr + (u64)i * item, scale, norm_flag,
                                         channel_shared, v[0], v[1], v[2], v[3], rec.norm_arg0, rec.norm_arg1,
                                         rec.norm_opt, rec.fix8b_opt[0], rec.fix8b_opt[1], node);
    }
  }
  same_as_input(ctx, &top, &bottom);
  dynamic_context_global_set_output_info(ctx, &top);
}

void dynamic_glb_mulshift_layer_ctrl(dynamic_context_t *ctx, cmd_id_node_t *node) {
  mulshift_param_t rec;
  dynamic_context_read_record(ctx, &rec, sizeof(rec));
  dynamic_tensor_info_t bottom = {}, top = {};
  dynamic_context_unpack_neuron_tensor(ctx, &bottom, 0);
  dynamic_context_unpack_neuron_tensor(ctx, &top, 1);
  const i32 n = extent_or_1(&bottom, 0), c = extent_or_1(&bottom, 1);
  i32 h = extent_or_1(&bottom, 2), w = extent_or_1(&bottom, 3);
  if (h == 0) h = 1;
  if (w == 0) w = 1;
  // Only the 8-bit kernel exists: another size would register an output
  // nothing wrote, refused before any command.
  fix8b_data_only(ctx, "multiply-shift");
  ctrl_kernel_input(ctx, &bottom);
  if (!is_null_tensor(&bottom)) {
    dynamic_context_check_output(ctx, &top, bottom.shape, bottom.dims);
    const i32 s[4] = {n, c, h, w};
    ctrl_check_input(ctx, bottom.addr, fix8b_in_bytes(ctx, s, 4));
    ctrl_check_output(ctx, top.addr, fix8b_out_bytes(ctx, s, 4));
    int v[4] = {n, c, h, w};
    if (!fix8b_out_4n(ctx)) fix8b_elementwise_1n_view4("multiply-shift", v);
    const u64 src = fix8b_input_for(ctx, "multiply-shift", bottom.addr, top.addr, s, 4, node);
    nodechip_mulshift_fix8b_forward(src, top.addr, v[0], v[1], v[2], v[3], (i32)rec.multiplier, (i32)rec.shift,
                                    rec.fix8b_opt[0], 0, rec.fix8b_opt[1], node);
  }
  top.dims = bottom.dims;
  top.shape = bottom.shape;
  top.elem_num = bottom.elem_num;
  top.dtype = data_size(ctx);
  dynamic_context_global_set_output_info(ctx, &top);
}

// ---- Binary operations ----

namespace {

// Operand type codes of the 8-bit binary kernels: 2 names a 16-bit blob
// (stored 2N, two items a word), which the kernels compute with the other,
// 8-bit, operand; 0 and 1 name 8-bit data in the layer's store modes.
constexpr u8 kBlobCode = 2;

// A tensor operand of a binary layer holds what its kernel reads: elements
// of the header's size, or, beside 8-bit data, the 16-bit blob or the 8-bit
// data its code names.
void binary_operand_input(const dynamic_context_t *ctx, const dynamic_tensor_info_t *t, u8 code) {
  if (data_size(ctx) == DSIZE_8)
    ctrl_typed_input(ctx, t, code == kBlobCode ? DSIZE_16 : DSIZE_8);
  else
    ctrl_kernel_input(ctx, t);
}

// The bytes of `shape` an 8-bit binary kernel reads from a tensor operand
// of type code `code`.
i64 fix8b_operand_bytes(const dynamic_context_t *ctx, u8 code, const i32 *shape, u32 dims) {
  return code == kBlobCode ? ctrl_tensor_bytes(DSIZE_16, shape, dims, 2) : fix8b_in_bytes(ctx, shape, dims);
}

// The kernels with a blob take one 8-bit tensor and one 16-bit tensor, both
// packed in words (they load no 1N coefficient, and a second blob would be
// read as bytes).
void fix8b_blob_operands(const dynamic_context_t *ctx, const char *layer, const u8 *codes, u32 a_is_coeff,
                         u32 b_is_coeff) {
  const bool a16 = codes[0] == kBlobCode, b16 = codes[1] == kBlobCode;
  if (!a16 && !b16) return;
  ASSERT(!(a16 && b16), "8-bit %s: two 16-bit operands", layer);
  ASSERT(!a_is_coeff && !b_is_coeff, "8-bit %s: a 16-bit operand beside a coefficient is not supported", layer);
  ASSERT(fix8b_in_4n(ctx) && fix8b_out_4n(ctx), "8-bit %s: a 16-bit operand in a 1N layer is not supported", layer);
}

// A broadcast-binary operand: a coefficient described by the record's dims
// and shape, or a tensor reference.
void broadcast_binary_operand(dynamic_context_t *ctx, dynamic_tensor_info_t *t, u32 is_coeff, u32 dims, i32 *shape) {
  if (is_coeff)
    coeff_operand(ctx, t, dims, shape);
  else
    dynamic_context_unpack_neuron_tensor(ctx, t, 0);
}

// The output's dims and shape by the broadcast rule (`r` and `shape` its
// extents, ones past its dims), its type and its valid-element count.
void broadcast_binary_output_of(const dynamic_context_t *ctx, int op, const dynamic_tensor_info_t *ina, u32 a_is_coeff,
                                const dynamic_tensor_info_t *inb, u32 b_is_coeff, const int *a, const int *b, int *r,
                                i32 *shape, dynamic_tensor_info_t *top) {
  for (u32 i = 0; i < DYNAMIC_MAX_DIMS; i++) r[i] = 1;
  top->dims = (u32)get_broadcast_binary_top_shape(a, (int)ina->dims, b, (int)inb->dims, r);
  ASSERT(top->dims <= DYNAMIC_MAX_DIMS);
  for (u32 i = 0; i < DYNAMIC_MAX_DIMS; i++) shape[i] = r[i];
  top->shape = shape;
  top->dtype = data_size(ctx);
  if (is_logical_binary_op(op)) top->dtype = comparison_dtype(ctx);
  if (get_tensor_element_num(ina) == 1 && !b_is_coeff)
    top->elem_num = inb->elem_num;
  else if (get_tensor_element_num(inb) == 1 && !a_is_coeff)
    top->elem_num = ina->elem_num;
  else
    top->elem_num = 0;
}

// How the 8-bit kernel runs: its operands' dims and coefficient flags, and
// `runs` calls whose operands step by the given bytes.
typedef struct {
  u32 dims;
  u8 a_coeff, b_coeff;
  i32 runs;
  u64 a_step, b_step, out_step;
} broadcast_fix8b_runs_t;

// A 1N output: the operands in the view of their bytes that the 4N kernel
// takes (`a` and `b` rewritten to it).
void broadcast_binary_fix8b_1n_runs(const dynamic_tensor_info_t *in_a, const dynamic_tensor_info_t *out, int *a, int *b,
                                    const int *r, broadcast_fix8b_runs_t *k) {
  const dynamic_tensor_info_t ina = *in_a, top = *out;  // the refusals name them so
  bool same = true, a_full = true, b_full = true;
  for (u32 i = 0; i < DYNAMIC_MAX_DIMS; i++) {
    same = same && a[i] == b[i];
    a_full = a_full && a[i] == r[i];
    b_full = b_full && b[i] == r[i];
  }
  if (same) {
    // 1N bytes of operands of one shape, element by element in the
    // view (a coefficient read in it as words, as it lies 1N).
    fix8b_elementwise_1n_view("broadcast binary", top.shape, top.dims, a, &k->dims);
    for (u32 i = 0; i < DYNAMIC_MAX_DIMS; i++) b[i] = a[i];
    k->a_coeff = k->b_coeff = 0;
    return;
  }
  // One operand of the output's shape and a value a channel (of
  // each item or of all): item by item, the item's bytes in the
  // view and the item's channel values loaded as a coefficient (the
  // kernel turns 1N bytes into words). Other broadcasts pair bytes
  // the view does not keep together.
  int *full = a_full ? a : b, *part = a_full ? b : a;
  ASSERT(ina.dims <= 4 && (a_full || b_full) && part[2] == 1 && part[3] == 1 &&
             (part[0] == 1 || part[0] == full[0]) && (part[1] == 1 || part[1] == full[1]),
         "8-bit broadcast binary: broadcasting 1N data other than a value a channel is not supported");
  const i32 s4[4] = {full[0], full[1], full[2], full[3]};
  int v[4];
  fix8b_item_view("broadcast binary", s4, v);
  const u64 item = fix8b_item_bytes(s4), part_step = part[0] == 1 ? 0 : (u64)part[1];
  k->runs = s4[0];
  k->out_step = item;
  k->a_step = a_full ? item : part_step;
  k->b_step = a_full ? part_step : item;
  for (int i = 0; i < 4; i++) full[i] = v[i];
  part[0] = 1;
  k->dims = 4;
  k->a_coeff = !a_full;
  k->b_coeff = a_full;
}

// The 8-bit kernel on operands of one rank: checked in their store modes,
// run in 4N words or item by item through the view of 1N bytes.
void broadcast_binary_fix8b(dynamic_context_t *ctx, const broadcast_binary_param_t *rec,
                            const dynamic_tensor_info_t *in_a, const dynamic_tensor_info_t *in_b,
                            const dynamic_tensor_info_t *out, int *a, int *b, const int *r, cmd_id_node_t *node) {
  const dynamic_tensor_info_t ina = *in_a, inb = *in_b, top = *out;  // the refusals name them so
  const u32 a_is_coeff = rec->a_is_coeff, b_is_coeff = rec->b_is_coeff;
  const int op = (int)rec->op, if_relu = rec->if_relu;
  fix8b_blob_operands(ctx, "broadcast binary", rec->operand_type, a_is_coeff, b_is_coeff);
  if (!a_is_coeff) ctrl_check_input(ctx, ina.addr, fix8b_operand_bytes(ctx, rec->operand_type[0], ina.shape, ina.dims));
  if (!b_is_coeff) ctrl_check_input(ctx, inb.addr, fix8b_operand_bytes(ctx, rec->operand_type[1], inb.shape, inb.dims));
  ctrl_check_output(ctx, top.addr, fix8b_out_bytes(ctx, top.shape, top.dims));
  int first[3], second[3];
  fix8b_operand_flags(rec->operand_type[0], rec->operand_type[1], first, second);
  const u8 *o = rec->fix8b_opt;
  const u8 one_coeff = (a_is_coeff != 0) != (b_is_coeff != 0);
  broadcast_fix8b_runs_t k = {ina.dims, (u8)(a_is_coeff != 0), (u8)(b_is_coeff != 0), 1, 0, 0, 0};
  u64 a_addr = ina.addr, b_addr = inb.addr;
  // Two tensors in one mode; a tensor of the output's shape and a
  // coefficient in either (the tensor moved into the output in its mode,
  // which the kernel reads in place).
  if (!one_coeff) fix8b_same_modes(ctx, "broadcast binary");
  int cap_view[DYNAMIC_MAX_DIMS];
  u32 cap_dims = 0;
  const int limit =
      fix8b_cap_view(ctx, "broadcast binary", if_relu,
                     rec_relu_cap("dynamic_glb_broadcast_binary_layer_ctrl", rec_bits_f32(rec->relu_upper_limit)), &top,
                     cap_view, &cap_dims);
  if (!fix8b_out_4n(ctx)) broadcast_binary_fix8b_1n_runs(&ina, &top, a, b, r, &k);
  if (one_coeff) {
    const dynamic_tensor_info_t *t = a_is_coeff ? &inb : &ina;
    if (fix8b_in_4n(ctx) != fix8b_out_4n(ctx))
      for (u32 i = 0; i < t->dims; i++)
        ASSERT(t->shape[i] == top.shape[i],
               "8-bit broadcast binary: a tensor broadcast into an output of the other mode is not supported");
    u64 *data = a_is_coeff ? &b_addr : &a_addr;
    *data = fix8b_input_for(ctx, "broadcast binary", *data, top.addr, t->shape, t->dims, node);
  }
  for (i32 i = 0; i < k.runs; i++)
    nodechip_broadcast_binary_fix8b_forward_parallel(a_addr + (u64)i * k.a_step, b_addr + (u64)i * k.b_step,
                                                     top.addr + (u64)i * k.out_step, a, b, (int)k.dims, k.a_coeff,
                                                     k.b_coeff, op, o[0], o[1], o[2], o[3], first, second, if_relu,
                                                     node);
  fix8b_clamp_output(top.addr, limit, cap_view, cap_dims, node);
}

}  // namespace

void dynamic_glb_broadcast_binary_layer_ctrl(dynamic_context_t *ctx, cmd_id_node_t *node) {
  broadcast_binary_param_t rec;
  dynamic_context_read_record(ctx, &rec, sizeof(rec));
  const u32 a_is_coeff = rec.a_is_coeff, b_is_coeff = rec.b_is_coeff;
  const int op = (int)rec.op, if_relu = rec.if_relu;
  i32 a_shape[DYNAMIC_MAX_DIMS], b_shape[DYNAMIC_MAX_DIMS];
  memcpy(a_shape, rec.a_shape, sizeof(a_shape));
  memcpy(b_shape, rec.b_shape, sizeof(b_shape));

  dynamic_tensor_info_t ina = {}, inb = {}, top = {};
  broadcast_binary_operand(ctx, &ina, a_is_coeff, rec.a_dims, a_shape);
  broadcast_binary_operand(ctx, &inb, b_is_coeff, rec.b_dims, b_shape);
  if (!a_is_coeff) binary_operand_input(ctx, &ina, rec.operand_type[0]);
  if (!b_is_coeff) binary_operand_input(ctx, &inb, rec.operand_type[1]);
  dynamic_context_unpack_neuron_tensor(ctx, &top, 1);
  ASSERT(ina.dims <= DYNAMIC_MAX_DIMS && inb.dims <= DYNAMIC_MAX_DIMS);

  int a[DYNAMIC_MAX_DIMS], b[DYNAMIC_MAX_DIMS], r[DYNAMIC_MAX_DIMS];
  int_shape(ina.shape, ina.dims, a);
  int_shape(inb.shape, inb.dims, b);
  i32 shape[DYNAMIC_MAX_DIMS];
  broadcast_binary_output_of(ctx, op, &ina, a_is_coeff, &inb, b_is_coeff, a, b, r, shape, &top);

  if (!is_null_tensor(&top)) {
    dynamic_context_check_output(ctx, &top, top.shape, top.dims);
    const u32 size = data_size(ctx);
    if (size == DSIZE_FP32 || size == DSIZE_INT32) {
      const u64 scratch = rec.buffer_offset + ctx->neuron_base;
      ctrl_check_scratch(ctx, scratch, broadcast_buffer_bytes(a, (int)ina.dims, b, (int)inb.dims));
      nodechip_broadcast_binary_full(ina.addr, a, (int)ina.dims, inb.addr, b, (int)inb.dims, top.addr,
                                     scratch, op, if_relu, rec_bits_f32(rec.relu_upper_limit), 0, node, is_int32(ctx));
    } else {
      fix8b_data_only(ctx, "broadcast binary");
      ASSERT(ina.dims == inb.dims);
      broadcast_binary_fix8b(ctx, &rec, &ina, &inb, &top, a, b, r, node);
    }
  }
  dynamic_context_global_set_output_info(ctx, &top);
}

void dynamic_glb_const_binary_layer_ctrl(dynamic_context_t *ctx, cmd_id_node_t *node) {
  const_binary_param_t rec;
  dynamic_context_read_record(ctx, &rec, sizeof(rec));
  const int op = (int)rec.op, const_is_left = rec.const_is_left, if_relu = rec.if_relu;
  dynamic_tensor_info_t bottom = {}, top = {};
  dynamic_context_unpack_neuron_tensor(ctx, &bottom, 0);
  ctrl_kernel_input(ctx, &bottom);
  dynamic_context_unpack_neuron_tensor(ctx, &top, 1);
  const u64 n = get_tensor_element_num(&bottom);
  if (n != 0 && !is_null_tensor(&bottom)) {
    dynamic_context_check_output(ctx, &top, bottom.shape, bottom.dims);
    const u32 size = data_size(ctx);
    if (size == DSIZE_FP32 || size == DSIZE_INT32)
      nodechip_const_binary(bottom.addr, n, rec.const_value, top.addr, op, const_is_left, if_relu,
                            rec_bits_f32(rec.relu_upper_limit),
                            node, is_int32(ctx));
    else {
      fix8b_data_only(ctx, "constant binary");
      // The 8-bit layer takes the constant as an integer: one past the int32
      // range saturates (the layer then saturates or refuses it by what it
      // gives with the input), NaN has no integer value.
      const float constant = rec_bits_f32(rec.const_value);
      ASSERT(constant == constant, "constant NaN");
      ctrl_check_input(ctx, bottom.addr, fix8b_in_bytes(ctx, bottom.shape, bottom.dims));
      ctrl_check_output(ctx, top.addr, fix8b_out_bytes(ctx, bottom.shape, bottom.dims));
      int shape[DYNAMIC_MAX_DIMS];
      u32 dims = bottom.dims;
      int_shape(bottom.shape, bottom.dims, shape);
      if (!fix8b_out_4n(ctx))
        fix8b_elementwise_1n_view("const binary", bottom.shape, bottom.dims, shape, &dims);
      const int limit = local_fix8b_relu_cap(if_relu, rec_relu_cap(__func__, rec_bits_f32(rec.relu_upper_limit)));
      const u64 src = fix8b_input_for(ctx, "const binary", bottom.addr, top.addr, bottom.shape, bottom.dims, node);
      nodechip_const_binary_fix8b_forward_parallel(src, top.addr, f32_to_i32_saturated(constant), shape,
                                                   (int)dims, op, rec.fix8b_opt[0], rec.fix8b_opt[1],
                                                   rec.fix8b_opt[2], rec.fix8b_opt[3], rec.fix8b_opt[4],
                                                   rec.fix8b_opt[4], 1, const_is_left, if_relu, node);
      fix8b_clamp_output(top.addr, limit, shape, dims, node);
    }
  }
  same_as_input(ctx, &top, &bottom);
  if (is_logical_binary_op(op)) top.dtype = comparison_dtype(ctx);
  dynamic_context_global_set_output_info(ctx, &top);
}

void dynamic_glb_eltwise_binary_layer_ctrl(dynamic_context_t *ctx, cmd_id_node_t *node) {
  eltwise_binary_param_t rec;
  dynamic_context_read_record(ctx, &rec, sizeof(rec));
  struct {
    u8 a_is_coeff, b_is_coeff;
  } param = {rec.a_is_coeff, rec.b_is_coeff};
  const auto *layer_param = &param;
  const int op = (int)rec.op, if_relu = rec.if_relu;
  dynamic_tensor_info_t ina = {}, inb = {}, top = {};
  if (layer_param->a_is_coeff)
    ina.addr = dynamic_context_unpack_coeff_addr(ctx);
  else
    dynamic_context_unpack_neuron_tensor(ctx, &ina, 0);
  if (layer_param->b_is_coeff)
    inb.addr = dynamic_context_unpack_coeff_addr(ctx);
  else
    dynamic_context_unpack_neuron_tensor(ctx, &inb, 0);
  if (!layer_param->a_is_coeff) binary_operand_input(ctx, &ina, rec.u.glb.operand_type[0]);
  if (!layer_param->b_is_coeff) binary_operand_input(ctx, &inb, rec.u.glb.operand_type[1]);
  ASSERT(!(layer_param->a_is_coeff && layer_param->b_is_coeff));
  dynamic_context_unpack_neuron_tensor(ctx, &top, 1);

  same_as_input(ctx, &top, layer_param->a_is_coeff ? &inb : &ina);
  if (is_logical_binary_op(op)) top.dtype = comparison_dtype(ctx);
  const u64 n = get_tensor_element_num(&top);
  if (!is_null_tensor(&top)) {
    dynamic_context_check_output(ctx, &top, top.shape, top.dims);
    const u32 size = data_size(ctx);
    // A coefficient operand has the other operand's shape: a float or int32
    // each, or a byte each stored 1N (the 8-bit kernel converts it to 4N on
    // the load).
    const i64 coeff_bytes =
        ctrl_tensor_bytes(size == DSIZE_FP32 || size == DSIZE_INT32 ? DSIZE_FP32 : DSIZE_8, top.shape, top.dims, 1);
    if (layer_param->a_is_coeff) ctrl_check_coeff(ctx, ina.addr, coeff_bytes);
    if (layer_param->b_is_coeff) ctrl_check_coeff(ctx, inb.addr, coeff_bytes);
    if (size == DSIZE_FP32 || size == DSIZE_INT32) {
      nodechip_eltwise_binary(ina.addr, inb.addr, top.addr, n, op, if_relu, rec_bits_f32(rec.u.glb.relu_upper_limit), node,
                              is_int32(ctx));
    } else {
      fix8b_data_only(ctx, "eltwise binary");
      const u8 *codes = rec.u.glb.operand_type;
      fix8b_blob_operands(ctx, "eltwise binary", codes, layer_param->a_is_coeff, layer_param->b_is_coeff);
      if (!layer_param->a_is_coeff) ctrl_check_input(ctx, ina.addr, fix8b_operand_bytes(ctx, codes[0], top.shape, top.dims));
      if (!layer_param->b_is_coeff) ctrl_check_input(ctx, inb.addr, fix8b_operand_bytes(ctx, codes[1], top.shape, top.dims));
      ctrl_check_output(ctx, top.addr, fix8b_out_bytes(ctx, top.shape, top.dims));
      int first[3], second[3], shape[DYNAMIC_MAX_DIMS];
      fix8b_operand_flags(rec.u.glb.operand_type[0], rec.u.glb.operand_type[1], first, second);
      int_shape(top.shape, top.dims, shape);
      u32 dims = top.dims;
      const u8 one_coeff = layer_param->a_is_coeff || layer_param->b_is_coeff;
      u8 a_coeff = layer_param->a_is_coeff != 0, b_coeff = layer_param->b_is_coeff != 0;
      u64 a_addr = ina.addr, b_addr = inb.addr;
      // Two tensors in one mode; a tensor and a coefficient in either (the
      // tensor moved into the output in its mode).
      if (!one_coeff) fix8b_same_modes(ctx, "eltwise binary");
      if (!fix8b_out_4n(ctx)) {
        // 1N bytes in the view; a coefficient lies 1N as well and is read
        // in the same view, as words.
        fix8b_elementwise_1n_view("eltwise binary", top.shape, top.dims, shape, &dims);
        a_coeff = b_coeff = 0;
      }
      const int limit =
          local_fix8b_relu_cap(if_relu, rec_relu_cap(__func__, rec_bits_f32(rec.u.glb.relu_upper_limit)));
      if (one_coeff) {
        u64 *data = layer_param->a_is_coeff ? &b_addr : &a_addr;
        *data = fix8b_input_for(ctx, "eltwise binary", *data, top.addr, top.shape, top.dims, node);
      }
      nodechip_eltwise_binary_fix8b_forward_parallel(a_addr, b_addr, top.addr, shape, (int)dims, a_coeff, b_coeff, op,
                                                     rec.u.glb.fix8b_opt[0], rec.u.glb.fix8b_opt[1], rec.u.glb.fix8b_opt[2],
                                                     rec.u.glb.fix8b_opt[3], first, second, if_relu, node);
      fix8b_clamp_output(top.addr, limit, shape, dims, node);
    }
  }
  dynamic_context_global_set_output_info(ctx, &top);
}

void dynamic_glb_biasadd_layer_ctrl(dynamic_context_t *ctx, cmd_id_node_t *node) {
  biasadd_param_t rec;
  dynamic_context_read_record(ctx, &rec, sizeof(rec));
  const int if_relu = rec.if_relu;
  const float relu_upper_limit = rec.relu_upper_limit;
  dynamic_tensor_info_t bottom = {}, top = {};
  dynamic_context_unpack_neuron_tensor(ctx, &bottom, 0);
  ctrl_kernel_input(ctx, &bottom);
  const u64 bias = dynamic_context_unpack_coeff_addr(ctx);
  dynamic_context_unpack_neuron_tensor(ctx, &top, 1);
  i32 d[4];
  assign_shape_by_dim(&bottom, d, 4);
  const int s[4] = {(int)d[0], (int)d[1], (int)d[2], (int)d[3]};
  const int bias_shape[4] = {1, s[1], 1, 1};
  if (!is_null_tensor(&bottom)) {
    dynamic_context_check_output(ctx, &top, bottom.shape, bottom.dims);
    const u32 size = data_size(ctx);
    // A channel's value (float or int32), or its word of two 16-bit values.
    ctrl_check_coeff(ctx, bias, ctrl_bytes(4, s[1]));
    if (size != DSIZE_FP32 && size != DSIZE_INT32) {
      fix8b_data_only(ctx, "bias add");
      ctrl_check_input(ctx, bottom.addr, fix8b_in_bytes(ctx, d, 4));
      ctrl_check_output(ctx, top.addr, fix8b_out_bytes(ctx, d, 4));
    }
    if (size == DSIZE_FP32 || size == DSIZE_INT32)
      nodechip_broadcast_binary(bottom.addr, s, bias, bias_shape, top.addr, 0, if_relu, relu_upper_limit, node,
                                is_int32(ctx));
    else {
      // A 1N output: item by item through the view. An input in the other
      // mode is moved into the output first.
      const i32 cap = rec_relu_cap(__func__, relu_upper_limit);
      int v[4] = {s[0], s[1], s[2], s[3]};
      u64 item = 0;
      i32 runs = 1;
      if (!fix8b_out_4n(ctx)) {
        fix8b_item_view("bias add", d, v);
        item = fix8b_item_bytes(d);
        runs = d[0];
      }
      const u64 src = fix8b_input_for(ctx, "bias add", bottom.addr, top.addr, d, 4, node);
      for (i32 i = 0; i < runs; i++)
        nodechip_biasadd_fix8b(src + (u64)i * item, v, bias, top.addr + (u64)i * item, rec.fix8b_opt[0],
                               rec.fix8b_opt[1], (i32)rec.fix8b_w1, (i32)rec.fix8b_w0, if_relu, cap,
                               node);
    }
  }
  same_as_input(ctx, &top, &bottom);
  dynamic_context_global_set_output_info(ctx, &top);
}

// ---- Activation ----

void dynamic_glb_active_layer_ctrl(dynamic_context_t *ctx, cmd_id_node_t *node) {
  active_param_t rec;
  dynamic_context_read_record(ctx, &rec, sizeof(rec));
  const int active_type = (int)rec.active_type;
  const float relu_upper_limit = rec.relu_upper_limit;
  dynamic_tensor_info_t bottom = {}, top = {};
  dynamic_context_unpack_neuron_tensor(ctx, &bottom, 0);
  ctrl_kernel_input(ctx, &bottom);
  dynamic_context_unpack_neuron_tensor(ctx, &top, 1);
  ASSERT(relu_upper_limit == 0.0);
  if (data_size(ctx) == DSIZE_FP32) {
    const u64 n = is_null_tensor(&bottom) ? 0 : get_tensor_element_num(&bottom);
    // ReLU runs as the parametric ReLU, which reads its slope from the
    // parameter block: a slope of 0.
    const float relu_slope = 0.0f;
    if (n != 0) dynamic_context_check_output(ctx, &top, bottom.shape, bottom.dims);
    if (n != 0)
      nodechip_active_forward_parallel(bottom.addr, top.addr, n, active_type,
                                       active_unary_type(active_type) == UNARY_PRELU ? &relu_slope : nullptr, node);
  } else {
    fix8b_data_only(ctx, "activation");
    // 4N data lies four batch items to a word: the batch counts whole words.
    // 1N data holds its items one after the other; counting whole words there
    // would write past the end of the output.
    const u32 in_mode = ctx->middle_value->intensor_store_mode, out_mode = ctx->middle_value->outtensor_store_mode;
    auto bytes_in = [&](u32 mode) {
      if (is_null_tensor(&bottom) || bottom.dims == 0 || bottom.shape[0] <= 0) return (u64)0;
      i64 rest = 1;
      for (u32 i = 1; i < bottom.dims && i < DYNAMIC_MAX_DIMS; i++) rest = api_mul(rest, bottom.shape[i] > 0 ? bottom.shape[i] : 1);
      return (u64)api_tensor(1, mode == FW_STORE_MODE_1N ? FW_STORE_MODE_1N : FW_STORE_MODE_4N, bottom.shape[0], rest).hi;
    };
    // The kernel reads and writes the n bytes it is given. An input of 1N
    // into a 4N output or the other way round is moved into the output in
    // its mode first, and the kernel runs there in place.
    const bool is_1n_4n = (in_mode == FW_STORE_MODE_1N || in_mode == FW_STORE_MODE_4N) &&
                          (out_mode == FW_STORE_MODE_1N || out_mode == FW_STORE_MODE_4N);
    const bool move = is_1n_4n && in_mode != out_mode && get_tensor_element_num(&bottom) > 0;
    const u64 n = bytes_in(in_mode), n_out = move ? bytes_in(out_mode) : n;
    const u32 zero = 0;
    if (n != 0) {
      ctrl_check_input(ctx, bottom.addr, (i64)n);
      ctrl_check_output(ctx, top.addr, (i64)n_out);
      const u64 src = move ? fix8b_input_for(ctx, "activation", bottom.addr, top.addr, bottom.shape, bottom.dims, node)
                           : bottom.addr;
      nodechip_active_forward_parallel_fix8b(src, top.addr, n_out, active_type, rec_bits_f32(rec.fix8b_w0),
                                             rec_bits_f32(rec.fix8b_w1), rec.fix8b_opt[0], rec.fix8b_opt[1], &zero,
                                             node);
    }
  }
  same_as_input(ctx, &top, &bottom);
  dynamic_context_global_set_output_info(ctx, &top);
}

// ---- Data-type conversion ----

namespace {

const i64 kFoldC = 4095, kFoldHW = 65535;

// Folding of the first kind: the extents as they stand, further extents
// multiplied into w and moving left when w would pass 65535. Returns 0 when
// the result breaks a limit of the engines.
int fold_in_place(const i32 *shape, u32 dims, i64 s[4]) {
  for (u32 i = 0; i < 4; i++) s[i] = i < dims ? shape[i] : 1;
  int slot = 3;
  for (u32 i = 4; i < dims; i++) {
    if (s[slot] * shape[i] > kFoldHW) {
      slot--;
      if (slot < 0) {
        fw_log(0, "TODO: not support data type convert for this shape now!\n");
        ASSERT(0);
      }
    }
    s[slot] *= shape[i];
  }
  return s[1] < kFoldC + 1 && s[2] <= kFoldHW && s[3] <= kFoldHW;
}

// Folding of the second kind: n stays, the rest is cut into c and h by
// divisors of its product, w takes what remains.
void fold_by_divisors(const i32 *shape, u32 dims, i64 s[4]) {
  s[0] = dims > 0 ? shape[0] : 1;
  s[1] = s[2] = s[3] = 1;
  i64 p = 1;
  for (u32 i = 1; i < dims; i++) p *= shape[i];
  const i64 limits[2] = {kFoldC, kFoldHW};
  for (u32 k = 0; k < 2; k++) {
    if (p <= limits[k]) {
      s[1 + k] = p;
      return;
    }
    for (i64 d = limits[k]; d >= 65; d--)
      if (p % d == 0) {
        s[1 + k] = d;
        break;
      }
    p /= s[1 + k];
  }
  s[3] = p;
}

}  // namespace

void glb_dtype_convert_fold(const i32 *shape, u32 dims, i32 out[4]) {
  ASSERT(dims <= DYNAMIC_MAX_DIMS, "conversion of %u dims", (unsigned)dims);
  const i64 c = dims > 1 ? shape[1] : 1, h = dims > 2 ? shape[2] : 1, w = dims > 3 ? shape[3] : 1;
  i64 bottom_shape[4];
  // The folding as the extents stand can still carry a channel count above
  // the engines' limit (extents multiplied into c without a check); such a
  // shape is cut by divisors instead.
  if (!(c < kFoldC + 1 && h <= kFoldHW && w <= kFoldHW && fold_in_place(shape, dims, bottom_shape)))
    fold_by_divisors(shape, dims, bottom_shape);
  ASSERT((4095) > bottom_shape[1]);
  ASSERT((65535) > bottom_shape[2]);
  ASSERT((65535) > bottom_shape[3]);
  for (u32 i = 0; i < 4; i++) out[i] = (i32)bottom_shape[i];
}

void dynamic_glb_dtype_convert_layer_ctrl_v2(dynamic_context_t *ctx, cmd_id_node_t *node) {
  dtype_convert_param_t rec;
  dynamic_context_read_record(ctx, &rec, sizeof(rec));
  const u32 from_type = rec.from_type, to_type = rec.to_type;
  dynamic_tensor_info_t bottom = {}, top = {};
  dynamic_context_unpack_neuron_tensor(ctx, &bottom, 0);
  dynamic_context_unpack_neuron_tensor(ctx, &top, 1);
  const int to_float = (from_type == 2 || from_type == 3) && to_type == 0;
  const int to_int8 = from_type == 0 && (to_type == 2 || to_type == 3);
  int unary = -1;
  if (!to_float && !to_int8) {
    if (from_type == 6 && to_type == 0)
      unary = 33;  // i32 to f32
    else if (from_type == 7 && to_type == 0)
      unary = 34;  // u32 to f32
    else if (from_type == 0 && to_type == 6)
      unary = 31;  // f32 to i32
    if (unary < 0) {
      fw_log(0, "TODO: not support data type convert (%d -> %d) now!\n", (int)from_type, (int)to_type);
      ASSERT(0);
    }
  }
  // The kernels read elements of the record's source type (8-bit data 4N),
  // whatever the header says.
  const u32 from = from_type == 2 || from_type == 3 ? DSIZE_8 : from_type == 0 ? DSIZE_FP32 : DSIZE_INT32;
  ctrl_typed_input(ctx, &bottom, from);
  if (!is_null_tensor(&bottom) && bottom.tensor_array_info == nullptr)
    ctrl_check_input(ctx, bottom.addr, ctrl_tensor_bytes(from, bottom.shape, bottom.dims, to_float ? 4 : 1));
  top.dims = bottom.dims;
  top.shape = bottom.shape;
  top.elem_num = bottom.elem_num;
  top.dtype = to_type == 2 || to_type == 3 ? DSIZE_8
              : to_type == 0              ? DSIZE_FP32
              : to_type == 6              ? DSIZE_INT32
              : to_type == 4              ? DSIZE_16
                                          : 0;
  // The converted copy (a float one four times its 8-bit input, an 8-bit one
  // 4N) lies in device memory before any of it is issued, and is what the
  // layer writes.
  if (top.addr != 0 && top.tensor_array_info == nullptr)
    ctrl_check_output(ctx, top.addr, ctrl_tensor_bytes(top.dtype, top.shape, top.dims, to_int8 ? 4 : 1));
  if (to_int8) ctrl_check_output_packing(ctx, top.id, 4);
  if (!is_null_tensor(&bottom)) {
    if (unary >= 0) {
      const u64 n = get_tensor_element_num(&bottom);
      if (n != 0) nodechip_unary(bottom.addr, top.addr, n, unary, nullptr, node);
    } else {
      i32 s[4];
      glb_dtype_convert_fold(bottom.shape, bottom.dims, s);
      if (to_float)
        nodechip_global_int2float(bottom.addr, top.addr, s[0], s[1], s[2], s[3], from_type == 2, STORAGE_MODE_4N_INT8,
                                  node);
      else
        nodechip_float2int8_v2(bottom.addr, top.addr, s[0], s[1], s[2], s[3], to_type == 2, node);
    }
  }
  dynamic_context_global_set_output_info(ctx, &top);
}

// ---- Lookup table, matrix band part, arithmetic shift ----

void dynamic_glb_lut_layer_ctrl(dynamic_context_t *ctx, cmd_id_node_t *node) {
  lut_param_t rec;
  dynamic_context_read_record(ctx, &rec, sizeof(rec));
  const u32 in_dims = rec.in_dims, input_is_coeff = rec.input_is_coeff, table_is_coeff = rec.table_is_coeff;
  const u32 lut_opt = rec.lut_opt;
  i32 in_shape[DYNAMIC_MAX_DIMS];
  memcpy(in_shape, rec.in_shape, sizeof(in_shape));
  dynamic_tensor_info_t bottom = {}, table = {}, top = {};
  if (input_is_coeff)
    coeff_operand(ctx, &bottom, in_dims, in_shape);
  else
    dynamic_context_unpack_neuron_tensor(ctx, &bottom, 0);
  if (table_is_coeff)
    table.addr = dynamic_context_unpack_coeff_addr(ctx);
  else
    dynamic_context_unpack_neuron_tensor(ctx, &table, 0);
  dynamic_context_unpack_neuron_tensor(ctx, &top, 1);
  // The kernel reads 8-bit indices and writes a table word for each: a
  // tensor of other indices would be misread, an output registered narrower
  // written past.
  ASSERT(input_is_coeff || bottom.addr == 0 || bottom.tensor_array_info != nullptr || bottom.dtype == DSIZE_8,
         "lookup table indices of data type %u", (unsigned)bottom.dtype);
  ASSERT(rec.out_dtype == DSIZE_FP32 || rec.out_dtype == DSIZE_INT32, "lookup table output of data type %u",
         (unsigned)rec.out_dtype);
  i32 s[4];
  assign_shape_by_dim(&bottom, s, 4);
  // An empty input issues nothing, as in every other controller; a table
  // that is itself an empty tensor has nothing to look up.
  if (!is_null_tensor(&bottom)) {
    ASSERT(table_is_coeff || !is_null_tensor(&table), "lookup table tensor %u is empty", (unsigned)table.id);
    // 8-bit indices (4N: whole groups of four items), a table of 256 words,
    // a word out for every index of the items there are (a 4N input's unused
    // slots are not looked up).
    const int negative = s[0] < 0 || s[1] < 0 || s[2] < 0 || s[3] < 0;
    const i64 plane = api_mul(s[1], api_mul(s[2], s[3]));
    const i64 stored =
        negative ? API_EXTENT_CAP : api_tensor(1, lut_opt ? FW_STORE_MODE_1N : FW_STORE_MODE_4N, s[0], plane).hi;
    const i64 looked_up = negative ? API_EXTENT_CAP : api_mul(s[0], plane);
    if (input_is_coeff) ctrl_check_coeff(ctx, bottom.addr, stored);
    else ctrl_check_input(ctx, bottom.addr, stored);
    if (table_is_coeff) ctrl_check_coeff(ctx, table.addr, 256 * 4);
    else ctrl_check_input(ctx, table.addr, 256 * 4);
    ctrl_check_output(ctx, top.addr, ctrl_bytes(4, looked_up));
    nodechip_lut(bottom.addr, top.addr, table.addr, s[0], s[1], s[2], s[3], (int)lut_opt, node);
  }
  top.dims = bottom.dims;
  top.shape = bottom.shape;
  top.elem_num = bottom.elem_num;
  top.dtype = rec.out_dtype;
  dynamic_context_global_set_output_info(ctx, &top);
}

void dynamic_glb_matrix_band_part_layer_ctrl(dynamic_context_t *ctx, cmd_id_node_t *node) {
  matrix_band_part_param_t rec;
  dynamic_context_read_record(ctx, &rec, sizeof(rec));
  dynamic_tensor_info_t bottom = {}, top = {};
  dynamic_context_unpack_neuron_tensor(ctx, &bottom, 0);
  ctrl_kernel_input(ctx, &bottom);
  dynamic_context_unpack_neuron_tensor(ctx, &top, 1);
  if (data_size(ctx) != DSIZE_FP32) ASSERT(0);
  ASSERT(bottom.dims <= DYNAMIC_MAX_DIMS);
  int shape[DYNAMIC_MAX_DIMS];
  int_shape(bottom.shape, bottom.dims, shape);
  dynamic_context_check_output(ctx, &top, bottom.shape, bottom.dims);
  nodechip_matrix_band_part(bottom.addr, top.addr, shape, (int)bottom.dims, rec.band_lower, rec.band_upper,
                            node);
  same_as_input(ctx, &top, &bottom);
  dynamic_context_global_set_output_info(ctx, &top);
}

void dynamic_glb_arith_shift_layer_ctrl(dynamic_context_t *ctx, cmd_id_node_t *node) {
  arith_shift_param_t rec;
  dynamic_context_read_record(ctx, &rec, sizeof(rec));
  const u32 shift_mode = rec.shift_mode;
  if (shift_mode == 1) {
    ASSERT(ctx->middle_value->data_size == DSIZE_16, "shift_mode 1 requires input is int16");
    ASSERT(ctx->middle_value->intensor_store_mode == FW_STORE_MODE_2N, "shift_mode 1 requires input is 2N store mode");
  } else {
    ASSERT(ctx->middle_value->data_size == DSIZE_8, "shift_mode 0/2 requires input is int8");
    ASSERT(ctx->middle_value->intensor_store_mode == FW_STORE_MODE_4N, "shift_mode 0/2 requires input is 4N store mode");
  }
  ASSERT(ctx->middle_value->outtensor_store_mode == FW_STORE_MODE_4N, "arith_shift requires output is 4N store mode");
  dynamic_tensor_info_t bottom0 = {}, top = {};
  dynamic_context_unpack_neuron_tensor(ctx, &bottom0, 0);
  // The kernel reads elements of the header's size (asserted above).
  ctrl_kernel_input(ctx, &bottom0);
  ASSERT(bottom0.dims <= 4);
  i32 s[4] = {1, 1, 1, 1};
  for (u32 i = 0; i < bottom0.dims; i++) s[i] = bottom0.shape[i];
  const u64 shift = dynamic_context_unpack_coeff_addr(ctx);
  dynamic_context_unpack_neuron_tensor(ctx, &top, 1);
  dynamic_tensor_info_t out = top;
  out.dims = bottom0.dims;
  out.shape = bottom0.shape;
  out.elem_num = bottom0.elem_num;
  out.dtype = DSIZE_8;
  if (out.addr != 0 && out.tensor_array_info == nullptr)
    ctrl_check_output(ctx, out.addr, ctrl_tensor_bytes(DSIZE_8, out.shape, out.dims, 4));
  // The input in whole words: 16-bit items in pairs, 8-bit items in fours.
  ctrl_check_input(ctx, bottom0.addr,
                   shift_mode == 1 ? ctrl_tensor_bytes(DSIZE_16, s, 4, 2) : ctrl_tensor_bytes(DSIZE_8, s, 4, 4));
  // The amounts: a word a channel, or a byte an element in 4N storage.
  if (shift_mode == 1)
    ctrl_check_coeff(ctx, shift, ctrl_bytes(4, s[1]));
  else if (shift_mode == 2)
    ctrl_check_coeff(ctx, shift, ctrl_tensor_bytes(DSIZE_8, s, 4, 4));
  nodechip_arith_shift_fix8b_forward(bottom0.addr, top.addr, shift, s[0], s[1], s[2], s[3], (i32)rec.shift_arg1,
                                     (i32)rec.shift_arg2, (int)shift_mode, (i32)rec.shift_arg0, node);
  top.dims = bottom0.dims;
  top.shape = bottom0.shape;
  top.elem_num = bottom0.elem_num;
  top.dtype = DSIZE_8;
  dynamic_context_global_set_output_info(ctx, &top);
}

void dynamic_glb_eltwise_map_fill(dynamic_global_ctrl_t *map) {
  map[DYNAMIC_LAYER_BATCHNORM] = dynamic_glb_batchnorm_layer_ctrl;
  map[DYNAMIC_LAYER_SCALE] = dynamic_glb_scale_layer_ctrl;
  map[DYNAMIC_LAYER_ELTWISE] = dynamic_glb_eltwise_layer_ctrl;
  map[DYNAMIC_LAYER_PRELU] = dynamic_glb_prelu_layer_ctrl;
  map[DYNAMIC_LAYER_NORMALIZE] = dynamic_glb_normalize_layer_ctrl;
  map[DYNAMIC_LAYER_MULSHIFT] = dynamic_glb_mulshift_layer_ctrl;
  map[DYNAMIC_LAYER_BROADCAST_BINARY] = dynamic_glb_broadcast_binary_layer_ctrl;
  map[DYNAMIC_LAYER_CONST_BINARY] = dynamic_glb_const_binary_layer_ctrl;
  map[DYNAMIC_LAYER_ELTWISE_BINARY] = dynamic_glb_eltwise_binary_layer_ctrl;
  map[DYNAMIC_LAYER_BIASADD] = dynamic_glb_biasadd_layer_ctrl;
  map[DYNAMIC_LAYER_ACTIVE] = dynamic_glb_active_layer_ctrl;
  map[DYNAMIC_LAYER_DTYPE_CONVERT] = dynamic_glb_dtype_convert_layer_ctrl_v2;
  map[DYNAMIC_LAYER_LUT] = dynamic_glb_lut_layer_ctrl;
  map[DYNAMIC_LAYER_MATRIX_BAND_PART] = dynamic_glb_matrix_band_part_layer_ctrl;
  map[DYNAMIC_LAYER_ARITH_SHIFT] = dynamic_glb_arith_shift_layer_ctrl;
}
