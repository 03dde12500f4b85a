// Local controllers of the element-wise family: eltwise, the binary
// operations (element-wise, constant, broadcast), bias add, activation,
// PReLU, mulshift, arithmetic shift, select, lookup table and data-type
// conversion. They keep the slice geometry: the output slice is the input's.
#include "interp/local_ctrl.h"

#include <stdlib.h>
#include <string.h>

#include "cmd/local_mem.h"
#include "interp/layer_records.h"
#include "interp/local_ctrl_common.h"
#include "interp/local_overlap.h"
#include "interp/record_fields.h"
#include "local/compare_select.h"
#include "local/conv_fix.h"
#include "local/conversion.h"
#include "local/eltwise.h"
#include "local/eltwise_fix8b.h"
#include "runtime/services.h"

// ---- Element-wise and binary ----

// Whether the layer's data takes the float kernels (float data) or the 8-bit
// ones. Any other size (16-bit, int32) would be read by kernels of another
// element size: refused.
static int float_or_fix8b(const dynamic_context_t *ctx, const char *layer) {
  const u32 ds = ctx->middle_value->data_size;
  ASSERT(ds == DSIZE_FP32 || ds == DSIZE_8, "local %s of data size %u", layer, (unsigned)ds);
  return ds == DSIZE_FP32;
}

// Bytes per lane of one 16-bit intermediate of the slice shape (n items, two
// to a word), in the 8-bit kernels' layout (lane rows from lane 0).
static i64 bytes16_of(const int *s) {
  return dynamic_local_tensor_bytes(0, 1, ((i64)s[0] + 1) / 2, s[1], s[2], s[3]);
}

// The scratch of `k` 16-bit intermediates of the slice shape from `buffer`.
static void scratch16(dynamic_context_t *ctx, u32 buffer, const int *s, int k) {
  dynamic_context_local_scratch_place(ctx, buffer, k * bytes16_of(s), s[1]);
}

void dynamic_eltwise_layer_ctrl(dynamic_context_t *ctx, dynamic_pipe_info_t *slot, cmd_id_node_t *nodes) {
  eltwise_param_t rec;
  dynamic_context_read_record(ctx, &rec, sizeof(rec));
  const u32 op = rec.op, k = rec.input_num;
  // The per-input bytes of the record hold at most ten inputs.
  static_assert(ELTWISE_RECORD_INPUTS == 10, "the assertion names the count");
  ASSERT(k > 0 && k <= 10, "eltwise of %u inputs", (unsigned)k);
  u32 *addrs = (u32 *)malloc(k * sizeof(u32));
  float *coeffs = (float *)malloc(k * sizeof(float));
  ASSERT(addrs != nullptr && coeffs != nullptr);
  u32 last_id = 0;
  u32 ids[ELTWISE_RECORD_INPUTS];
  for (u32 i = 0; i < k; i++) {
    last_id = ids[i] = dynamic_context_read_u32(ctx) & 0xffff;
    coeffs[i] = 1.0f;
    if (op == 1) coeffs[i] = rec_bits_f32(dynamic_context_read_u32(ctx));
    addrs[i] = dynamic_context_read_u32(ctx);
    dynamic_context_local_input_word(ctx, slot, ids[i], addrs[i]);
  }
  const int fp32 = float_or_fix8b(ctx, "eltwise");
  WORDS_OF({LOCAL_WORD_OUTPUT_ID, 1, 0}, {LOCAL_WORD_OUTPUT, 1, 0}, {LOCAL_WORD_BUFFER, !fp32, 0});
  local_operands_t o;
  local_words_read(ctx, slot, words, word_count, &o);
  // The last input's slice record gives the shape; every input is read.
  local_get_input_info(ctx->is_h_split, slot, last_id, o.shape, &o.info);
  for (u32 i = 0; i + 1 < k; i++) {
    int again = 0;
    for (u32 j = 0; j < i; j++) again = again || ids[j] == ids[i];
    if (!again) local_take_other_input(ctx, slot, ids[i], last_id, 1, o.shape, "eltwise");
  }
  // The float sum writes the first input's terms before it reads the
  // others': only the first may lie under the output. The product and the
  // maximum compute the first two inputs in one command element by element,
  // each later input into the output: either of the first two may. Only an
  // input no later term reads again. The 8-bit kernel reads every input into
  // its buffer before it writes the output.
  if (fp32) {
    const u32 under = op == 1 ? 1 : 2;
    for (u32 i = 0; i < under && i < k; i++) {
      int again = 0;
      for (u32 j = under; j < k; j++) again = again || ids[j] == ids[i];
      if (!again)
        local_overlap_declare(ctx, op == 1 ? LOCAL_KERNEL_ELTWISE_F32 : LOCAL_KERNEL_ELTWISE_F32_PAIR,
                              i == 0 ? LOCAL_INPUT_FIRST : LOCAL_INPUT_OTHER, ids[i]);
    }
  } else {
    for (u32 i = 0; i < k; i++)
      local_overlap_declare(ctx, LOCAL_KERNEL_ELTWISE_FIX8B, i == 0 ? LOCAL_INPUT_FIRST : LOCAL_INPUT_OTHER, ids[i]);
  }
  if (!is_null_shape(o.shape, 4)) {
    const int *s = o.shape;
    if (fp32) {
      nodechip_eltwise_forward_local(addrs, o.output, s[0], s[1], s[2], s[3], nullptr, 0, (int)op, coeffs, (int)k,
                                     rec.eltwise_flag, nodes);
    } else {
      // As the global layer maps the record: the coefficient words are the
      // multipliers, the bytes from 7 the inputs' signs, from 17 their shifts.
      int mult[ELTWISE_RECORD_INPUTS], shifts[ELTWISE_RECORD_INPUTS], signs[ELTWISE_RECORD_INPUTS];
      for (u32 i = 0; i < k; i++) {
        mult[i] = 1;
        if (op == 1) memcpy(&mult[i], &coeffs[i], sizeof(mult[i]));
        signs[i] = rec.fix8b_in_a[i], shifts[i] = rec.fix8b_in_b[i];
      }
      scratch16(ctx, o.buffer, s, 1);
      nodechip_eltwise_fix8b_forward_local(addrs, o.output, o.buffer, s[0], s[1], s[2], s[3], nullptr, 0, (int)op,
                                           mult, shifts, signs, (int)k, rec.eltwise_flag, nodes);
    }
  }
  free(addrs);
  free(coeffs);
  local_operands_set_written_output(ctx, slot, &o);
}

void dynamic_eltwise_binary_layer_ctrl(dynamic_context_t *ctx, dynamic_pipe_info_t *slot, cmd_id_node_t *nodes) {
  eltwise_binary_param_t rec;
  dynamic_context_read_record(ctx, &rec, sizeof(rec));
  const int fp32 = float_or_fix8b(ctx, "eltwise binary");
  const int a_tensor = !rec.a_is_coeff, b_tensor = !rec.b_is_coeff;
  const int valid_num = a_tensor + b_tensor;
  // The slice record taken is the first tensor operand's.
  WORDS_OF({a_tensor ? LOCAL_WORD_INPUT_ID : LOCAL_WORD_UNUSED, a_tensor != 0, 0}, {LOCAL_WORD_OPERAND, 1, 0},
           {a_tensor ? LOCAL_WORD_OPERAND_ID : LOCAL_WORD_INPUT_ID, b_tensor != 0, 1}, {LOCAL_WORD_OPERAND, 1, 1},
           {LOCAL_WORD_OUTPUT_ID, 1, 0}, {LOCAL_WORD_OUTPUT, 1, 0}, {LOCAL_WORD_BUFFER, !fp32, 0});
  local_operands_t op;
  local_words_read(ctx, slot, words, word_count, &op);
  ASSERT(valid_num > 0);
  local_get_input_info(ctx->is_h_split, slot, op.input_id, op.shape, &op.info);
  // The second tensor operand is read too.
  if (a_tensor && b_tensor)
    local_take_other_input(ctx, slot, op.operand_id[1], op.input_id, 1, op.shape, "eltwise binary");
  // The 8-bit product of two tensors into a 16-bit output is one command
  // from 8-bit words into 16-bit ones; every other kernel computes element by
  // element or writes its output last.
  const local_kernel_t kernel = fp32 ? LOCAL_KERNEL_BINARY_F32
                                : a_tensor && b_tensor && rec.op == 2 && !rec.u.local8.width[2]
                                    ? LOCAL_KERNEL_BINARY_FIX8B_MUL16
                                    : LOCAL_KERNEL_BINARY_FIX8B;
  local_overlap_declare(ctx, kernel, a_tensor ? LOCAL_INPUT_FIRST : LOCAL_INPUT_OTHER, op.input_id);
  if (a_tensor && b_tensor) local_overlap_declare(ctx, kernel, LOCAL_INPUT_OTHER, op.operand_id[1]);
  if (!is_null_shape(op.shape, 4)) {
    const u32 a = op.operand[0], b = op.operand[1];
    if (fp32) {
      const dim4_t d = dim4_of(op.shape);
      nodechip_eltwise_binary_local(a, b, op.output, rec.a_is_coeff, rec.b_is_coeff, &d, (int)rec.op, rec.if_relu,
                                    rec.u.glb.relu_upper_limit, nodes);
    } else {
      const auto l = rec.u.local8;
      const int width[3] = {l.width[0], l.width[1], l.width[2]};
      const int sign[3] = {l.sign[0], l.sign[1], l.sign[2]};
      // The operands' 16-bit forms, and the result's unless it is the output.
      scratch16(ctx, op.buffer, op.shape, width[2] ? 3 : 2);
      nodechip_eltwise_binary_fix8b_forward_local(a, b, op.output, op.buffer, op.shape, (int)op.info.dims,
                                                  rec.a_is_coeff, rec.b_is_coeff, (int)rec.op, l.scale_a, l.scale_b,
                                                  l.shift_a, l.shift_b, width, sign, rec.if_relu, nodes);
    }
  }
  local_operands_set_written_output(ctx, slot, &op);
}

void dynamic_const_binary_layer_ctrl(dynamic_context_t *ctx, dynamic_pipe_info_t *slot, cmd_id_node_t *nodes) {
  const_binary_param_t rec;
  dynamic_context_read_record(ctx, &rec, sizeof(rec));
  const int fp32 = float_or_fix8b(ctx, "constant binary");
  WORDS_OF({LOCAL_WORD_INPUT_ID, 1, 0}, {LOCAL_WORD_INPUT, 1, 0}, {LOCAL_WORD_OUTPUT_ID, 1, 0},
           {LOCAL_WORD_OUTPUT, 1, 0}, {LOCAL_WORD_BUFFER, !fp32, 0});
  local_operands_t op;
  const int runs = local_operands_read(ctx, slot, words, word_count, &op);
  local_overlap_declare(ctx, LOCAL_KERNEL_CONST_BINARY, LOCAL_INPUT_FIRST, op.input_id);
  if (runs) {
    if (fp32) {
      const dim4_t d = dim4_of(op.shape);
      nodechip_const_binary_local(op.input, &d, rec.const_value, op.output, (int)rec.op, rec.const_is_left,
                                  rec.if_relu, rec.relu_upper_limit, nodes);
    } else {
      // The constant as the engines convert it; NaN has no 8-bit meaning.
      const float value = rec_bits_f32(rec.const_value);
      ASSERT(value == value, "constant NaN");
      const i32 constant = f32_to_i32_saturated(value);
      const u8 *o = rec.fix8b_opt;
      const int flag = rec.op == 1 || o[4] != 0 || o[5] != 0;
      // The input's 16-bit form and the result's.
      scratch16(ctx, op.buffer, op.shape, 2);
      nodechip_const_binary_fix8b_forward_local(op.input, op.output, op.buffer, (int)constant,
                                                op.shape, (int)op.info.dims, (int)rec.op, o[0], o[1], o[2], o[3],
                                                o[4], o[5], flag, rec.const_is_left, rec.if_relu, nodes);
      // The kernel has no cap: its unsigned bytes clamped after it, as the
      // global layer clamps them.
      const int limit =
          local_fix8b_relu_cap(rec.if_relu, rec_relu_cap(__func__, rec_bits_f32(rec.relu_upper_limit)));
      dim4_t d;
      fix8b_dim4_of(op.shape, (int)op.info.dims, &d);
      if (limit > 0) local_fix8b_clamp_above(op.output, &d, limit, 0, nodes);
    }
  }
  local_operands_set_written_output(ctx, slot, &op);
}

static dim4_t bcast_stride(const int *own, const int *other, int compact) {
  const int plane = compact ? own[2] * own[3] : (int)eu_plane((u32)(own[2] * own[3]));
  i32 f[4] = {plane * (i32)ceil_div(own[1], NPU_NUM), plane, own[3], 1};
  for (int i = 0; i < 4; i++)
    if (own[i] == 1 && other[i] != 1) f[i] = 0;
  const dim4_t st = {f[0], f[1], f[2], f[3]};
  return st;
}

// Where the float broadcast kernel lays the lane copy of a one-channel
// operand: A's own place when A has the one channel, else B's.
static u32 broadcast_scratch_of(u32 a, const int *s0, u32 b, const int *out) {
  return s0[1] == 1 && out[1] != 1 ? a : b;
}

// Whether the float broadcast kernel builds the lane copy of operand `x`
// (one channel, its strides `st`) in the output: where the copy's place,
// the scratch, is the operand itself in another layout than one lane row.
static int lane_copy_in_output(u32 x, const int *xs, const dim4_t *st, u32 scratch) {
  return x == scratch && st->n != (i32)eu_plane((u32)(xs[2] * xs[3]));
}

// The kernel a broadcast binary runs, as its overlaps differ. Float: an
// operand of the output's extents and layout (not coefficient-like) is read
// element by element at the output's places by the one binary command, unless
// the other's lane copy is built in the output first; operands of equal
// extents and layouts go to the element-wise kernel. 8-bit: a channel
// broadcast copies the operand into the output before the operands are read;
// a product of two 8-bit operands into a 16-bit output writes 16-bit words
// over 8-bit ones; anything else reads both into the 16-bit buffer and writes
// the output last.
static local_kernel_t broadcast_kernel_of(const broadcast_binary_param_t *rec, int fp32, u32 a, const int *s0, u32 b,
                                          const int *s1, const int *out) {
  if (!fp32) {
    if (s0[1] != s1[1]) return LOCAL_KERNEL_BROADCAST_FIX8B;
    return rec->op == 2 && rec->operand_type[0] == 0 ? LOCAL_KERNEL_BINARY_FIX8B_MUL16
                                                     : LOCAL_KERNEL_BROADCAST_FIX8B_WIDENED;
  }
  // An operand of the output's extents lying in its layout: a tensor's
  // slice, or constants (laid compactly) whose planes fill whole blocks.
  const dim4_t ast = bcast_stride(s0, s1, rec->a_is_coeff), bst = bcast_stride(s1, s0, rec->b_is_coeff);
  const dim4_t ost = bcast_stride(out, out, 0);
  int a_full = ast.n == ost.n && ast.c == ost.c && ast.h == ost.h && ast.w == ost.w;
  int b_full = bst.n == ost.n && bst.c == ost.c && bst.h == ost.h && bst.w == ost.w;
  for (int i = 0; i < 4; i++) {
    a_full = a_full && s0[i] == out[i];
    b_full = b_full && s1[i] == out[i];
  }
  const u32 scratch = broadcast_scratch_of(a, s0, b, out);
  if (s1[1] < s0[1] && lane_copy_in_output(b, s1, &bst, scratch)) a_full = 0;
  if (s0[1] < s1[1] && lane_copy_in_output(a, s0, &ast, scratch)) b_full = 0;
  if (a_full && b_full) return LOCAL_KERNEL_BINARY_F32;
  return a_full ? LOCAL_KERNEL_BROADCAST_F32_FULL_A : b_full ? LOCAL_KERNEL_BROADCAST_F32_FULL_B
                                                             : LOCAL_KERNEL_BROADCAST_F32;
}

void dynamic_broadcast_binary_layer_ctrl(dynamic_context_t *ctx, dynamic_pipe_info_t *slot, cmd_id_node_t *nodes) {
  broadcast_binary_param_t rec;
  dynamic_context_read_record(ctx, &rec, sizeof(rec));
  const int fp32 = float_or_fix8b(ctx, "broadcast binary");
  // Operands: A (the input) and B.
  WORDS_OF({LOCAL_WORD_INPUT_ID, 1, 0}, {LOCAL_WORD_INPUT, 1, 0}, {LOCAL_WORD_OPERAND_ID, 1, 0},
           {LOCAL_WORD_OPERAND, 1, 0}, {LOCAL_WORD_OUTPUT_ID, 1, 0}, {LOCAL_WORD_OUTPUT, 1, 0},
           {LOCAL_WORD_BUFFER, !fp32, 0});
  local_operands_t w;
  local_words_read(ctx, slot, words, word_count, &w);
  const u32 a_id = w.input_id, a = w.input, b_id = w.operand_id[0], b = w.operand[0];
  const u32 output_id = w.output_id, output = w.output, buffer = w.buffer;
  local_tensor_info_t tensor0_info, tensor1_info;
  int s0[4], s1[4];
  local_get_input_info(ctx->is_h_split, slot, a_id, s0, &tensor0_info);
  local_get_input_info(ctx->is_h_split, slot, b_id, s1, &tensor1_info);
  ASSERT(tensor0_info.dims == tensor1_info.dims);
  ASSERT(tensor0_info.dims <= 4);
  int out[4], same = 1;
  for (int i = 0; i < 4; i++) {
    int slice0_shape_i = s0[i], slice1_shape_i = s1[i];
    if (slice0_shape_i != slice1_shape_i) {
      const int *slice0_shape = s0, *slice1_shape = s1;
      ASSERT((slice0_shape[i] == 1) || (slice1_shape[i] == 1));
      same = 0;
    }
    out[i] = slice0_shape_i > slice1_shape_i ? slice0_shape_i : slice1_shape_i;
  }
  const u32 op = rec.op;
  const local_kernel_t kernel = broadcast_kernel_of(&rec, fp32, a, s0, b, s1, out);
  local_overlap_declare(ctx, kernel, LOCAL_INPUT_FIRST, a_id);
  local_overlap_declare(ctx, kernel, LOCAL_INPUT_OTHER, b_id);
  // The 8-bit kernel has no cap: its bytes clamped after it, as the global
  // layer clamps them; a 16-bit result (operand type 0) has no such clamp.
  const int limit =
      fp32 ? 0 : local_fix8b_relu_cap(rec.if_relu, rec_relu_cap(__func__, rec_bits_f32(rec.relu_upper_limit)));
  if (limit > 0) ASSERT(rec.operand_type[0] != 0, "8-bit broadcast binary: a cap on a 16-bit result");
  if (!is_null_shape(out, 4)) {
    const dim4_t od = dim4_of(out);
    if (fp32 && same) {
      nodechip_eltwise_binary_local(a, b, output, rec.a_is_coeff, rec.b_is_coeff, &od, (int)op, rec.if_relu,
                                    rec.relu_upper_limit, nodes);
    } else if (fp32) {
      dim4_t as = dim4_of(s0), bs = dim4_of(s1);
      const dim4_t ast = bcast_stride(s0, s1, rec.a_is_coeff), bst = bcast_stride(s1, s0, rec.b_is_coeff);
      const dim4_t rst = bcast_stride(out, out, 0);
      const u32 scratch = broadcast_scratch_of(a, s0, b, out);
      // The operand of one channel is copied across the other's lanes (at
      // most a lane row) in its own place before the binary command.
      if (s0[1] != s1[1]) {
        const int *x = s0[1] < s1[1] ? s0 : s1;
        const i64 k = out[1] < NPU_NUM ? out[1] : NPU_NUM;
        dynamic_context_local_operand_copy(ctx, scratch, dynamic_local_tensor_bytes(scratch, 0, x[0], 1, x[2], x[3]),
                                           dynamic_local_tensor_bytes(scratch, 0, x[0], k, x[2], x[3]), k);
      }
      nodechip_broadcast_binary_local(a, &as, &ast, b, &bs, &bst, output, &rst, (int)op, rec.if_relu, rec.relu_upper_limit,
                                      scratch, nodes);
    } else {
      const u8 *o = rec.fix8b_opt, *t = rec.operand_type;
      const int width[3] = {t[0], t[0], t[0]};
      const int sign[3] = {t[1], t[1], t[1]};
      scratch16(ctx, buffer, out, width[2] ? 3 : 2);
      nodechip_broadcast_binary_fix8b_forward_local(a, b, output, buffer, s0, s1, (int)tensor0_info.dims,
                                                    rec.a_is_coeff, rec.b_is_coeff, (int)op, o[0], o[1], o[2], o[3],
                                                    width, sign, rec.if_relu, nodes);
      if (limit > 0) local_fix8b_clamp_above(output, &od, limit, 0, nodes);
    }
  }
  local_tensor_info_t o = tensor0_info;
  o.id = output_id;
  for (u32 i = 0; i < o.dims && i < DYNAMIC_MAX_DIMS; i++)
    if (o.shape[i] == 1) o.shape[i] = tensor1_info.shape[i];
  o.pad_top = (i32)tensor0_info.pad_top > (i32)tensor1_info.pad_top ? tensor0_info.pad_top : tensor1_info.pad_top;
  o.h_start = (i32)tensor0_info.h_start > (i32)tensor1_info.h_start ? tensor0_info.h_start : tensor1_info.h_start;
  o.window_rows = (i32)tensor0_info.window_rows > (i32)tensor1_info.window_rows ? tensor0_info.window_rows
                                                                                 : tensor1_info.window_rows;
  o.elem_num = (i32)tensor0_info.elem_num > (i32)tensor1_info.elem_num ? tensor0_info.elem_num : tensor1_info.elem_num;
  o.dtype = ctx->middle_value->data_size;  // the type its kernels wrote
  dynamic_context_local_set_output_info(ctx, slot, &o, output);
}

void dynamic_biasadd_layer_ctrl(dynamic_context_t *ctx, dynamic_pipe_info_t *slot, cmd_id_node_t *nodes) {
  biasadd_param_t rec;
  dynamic_context_read_record(ctx, &rec, sizeof(rec));
  const int fp32 = float_or_fix8b(ctx, "bias add");
  WORDS_OF({LOCAL_WORD_INPUT_ID, 1, 0}, {LOCAL_WORD_INPUT, 1, 0}, {LOCAL_WORD_OPERAND, 1, 0},
           {LOCAL_WORD_OUTPUT_ID, 1, 0}, {LOCAL_WORD_OUTPUT, 1, 0}, {LOCAL_WORD_BUFFER, !fp32, 0});
  local_operands_t op;
  const int runs = local_operands_read(ctx, slot, words, word_count, &op);
  local_overlap_declare(ctx, LOCAL_KERNEL_BIASADD, LOCAL_INPUT_FIRST, op.input_id);
  if (runs) {
    const dim4_t d = dim4_of(op.shape);
    const u32 bias = op.operand[0];
    if (fp32) {
      nodechip_biasadd_local(op.input, bias, op.output, &d, rec.if_relu, rec_f32_bits(rec.relu_upper_limit), nodes);
    } else {
      scratch16(ctx, op.buffer, op.shape, 1);
      nodechip_biasadd_local_fix8b(op.input, bias, op.output, op.buffer, &d, rec.fix8b_opt[0], rec.fix8b_opt[1],
                                   (int)rec.fix8b_w1, (int)rec.fix8b_w0, rec.if_relu,
                                   rec_relu_cap(__func__, rec.relu_upper_limit), nodes);
    }
  }
  local_operands_set_written_output(ctx, slot, &op);
}

// ---- Activation and fixed-point scaling ----

void dynamic_active_layer_ctrl(dynamic_context_t *ctx, dynamic_pipe_info_t *slot, cmd_id_node_t *nodes) {
  active_param_t rec;
  dynamic_context_read_record(ctx, &rec, sizeof(rec));
  const u32 type = rec.active_type;
  // The local activations compute on floats only.
  ASSERT(is_fp32(ctx), "local activation of data size %u", (unsigned)ctx->middle_value->data_size);
  // The kernels have no cap: refused, as the global layer refuses it.
  const float relu_upper_limit = rec.relu_upper_limit;
  ASSERT(relu_upper_limit == 0.0);
  WORDS_OF({LOCAL_WORD_IDS, 1, 0}, {LOCAL_WORD_INPUT, 1, 0}, {LOCAL_WORD_OUTPUT, 1, 0},
           {LOCAL_WORD_BUFFER, !(type == 5 || type == 7 || type == 8), 0});
  local_operands_t op;
  const int runs = local_operands_read(ctx, slot, words, word_count, &op);
  // The absolute value and the roots compute element by element; the other
  // activations read their input again after writing their output.
  local_overlap_declare(ctx,
                        type == ACTIVE_ABS                           ? LOCAL_KERNEL_ACTIVE_ABS
                        : type == ACTIVE_SQRT || type == ACTIVE_RSQRT ? LOCAL_KERNEL_ACTIVE_ROOT
                                                                     : LOCAL_KERNEL_ACTIVE,
                        LOCAL_INPUT_FIRST, op.input_id);
  if (runs) {
    float param[2] = {rec.active_arg, rec.relu_upper_limit};
    // These activations write their input (in place, or clamping it): a
    // slice a later reader takes is copied into the scratch first and they
    // work on the copy. (The square root, which takes no scratch, writes its
    // input, and a later reader of it is refused.)
    const int in_place = type == ACTIVE_TANH || type == ACTIVE_SIGMOID || type == ACTIVE_ROUND || type == ACTIVE_EXP ||
                         type == ACTIVE_LOG || type == ACTIVE_SIN || type == ACTIVE_COS || type == ACTIVE_ELU;
    const int keep = in_place && has_readers_left(&op.info);
    // The kernels' work tensors of the slice's shape (a copy of the input
    // first when it is kept).
    const int *s = op.shape;
    const i64 work = type == ACTIVE_SIN || type == ACTIVE_COS                                ? 3
                     : type == ACTIVE_ELU || type == ACTIVE_ROUND || type == ACTIVE_CEIL ||
                               type == ACTIVE_FLOOR                                        ? 2
                     : type == ACTIVE_SQRT || type == ACTIVE_RSQRT || type == ACTIVE_ABS ? 0
                                                                                           : 1;
    const i64 each = dynamic_local_tensor_bytes(0, 1, s[0], s[1], s[2], s[3]);
    dynamic_context_local_scratch_place(ctx, op.buffer, (work + keep) * each, s[1]);
    if (keep)
      nodechip_active_forward_local_keep_input(op.input, op.output, op.buffer, op.shape[0], op.shape[1], op.shape[2],
                                               op.shape[3], (int)type, param, nodes);
    else
      nodechip_active_forward_local(op.input, op.output, op.buffer, op.shape[0], op.shape[1], op.shape[2],
                                    op.shape[3], (int)type, param, nodes);
  }
  local_operands_set_written_output(ctx, slot, &op);
}

void dynamic_prelu_layer_ctrl(dynamic_context_t *ctx, dynamic_pipe_info_t *slot, cmd_id_node_t *nodes) {
  prelu_param_t rec;
  dynamic_context_read_record(ctx, &rec, sizeof(rec));
  const u32 shared_slope = rec.shared_slope, channel_shared = rec.channel_shared;
  WORDS_OF({LOCAL_WORD_IDS, 1, 0}, {LOCAL_WORD_INPUT, 1, 0}, {LOCAL_WORD_OPERAND, channel_shared == 0, 0},
           {LOCAL_WORD_OUTPUT, 1, 0}, {LOCAL_WORD_BUFFER, channel_shared == 0 || shared_slope != 0, 0});
  // The 8-bit kernel has no cap: refused, as the global layer refuses it.
  const int fp32 = float_or_fix8b(ctx, "PReLU");
  const float cap = rec.relu_upper_limit;
  if (!fp32) ASSERT(cap <= 0);
  local_operands_t op;
  const int runs = local_operands_read(ctx, slot, words, word_count, &op);
  // The ReLU (a shared slope of 0) and the 8-bit copy compute element by
  // element; a slope's negative parts are taken from the input after the
  // positive ones are written, in a scratch that may be the input itself.
  const int relu = (channel_shared && (fp32 ? shared_slope == 0
                                            : f32_to_i32_saturated(rec_bits_f32(shared_slope)) == 0)) ||
                   (!fp32 && !rec.fix8b_opt[0] && !rec.fix8b_opt[2]);
  local_overlap_declare(ctx, relu ? LOCAL_KERNEL_RELU : LOCAL_KERNEL_PRELU, LOCAL_INPUT_FIRST, op.input_id);
  if (runs) {
    const dim4_t d = dim4_of(op.shape);
    const u32 slope = op.operand[0];
    if (fp32) {
      if (channel_shared && shared_slope == 0) {
        nodechip_relu_forward_local(op.input, op.output, &d, cap, nodes);
      } else {
        // The negative parts: a float tensor of the slice from its start
        // lane, unless a shared slope of -0 leaves the positive part alone.
        if (!(channel_shared && rec_bits_f32(shared_slope) == 0.0f))
          dynamic_context_local_scratch_place(
              ctx, op.buffer, dynamic_local_tensor_bytes(op.buffer, 0, d.n, d.c, d.h, d.w), d.c);
        nodechip_prelu_forward_local_v2(op.input, op.output, slope, op.buffer, channel_shared, shared_slope, &d, 0,
                                        nodes);
        // The cap over both sides, as the global layer caps a shared slope.
        local_f32_clamp_above(op.output, &d, cap, nodes);
      }
    } else {
      // The negative parts: an 8-bit tensor of the slice, unless nothing
      // but the positive part is taken.
      const int slope8 = f32_to_i32_saturated(rec_bits_f32(shared_slope));
      if ((rec.fix8b_opt[0] || rec.fix8b_opt[2]) && !(channel_shared && slope8 == 0))
        dynamic_context_local_scratch_place(
            ctx, op.buffer, dynamic_local_tensor_bytes(0, 1, ((i64)d.n + 3) / 4, d.c, d.h, d.w), d.c);
      nodechip_prelu_forward_local_fix8b_v2(op.input, op.output, slope, op.buffer, channel_shared,
                                            f32_to_i32_saturated(rec_bits_f32(shared_slope)), &d, 0, rec.fix8b_opt[0],
                                            rec.fix8b_opt[1], rec.fix8b_opt[2], rec.fix8b_opt0, nodes);
    }
  }
  local_operands_set_written_output(ctx, slot, &op);
}

void dynamic_mulshift_layer_ctrl(dynamic_context_t *ctx, dynamic_pipe_info_t *slot, cmd_id_node_t *nodes) {
  mulshift_param_t rec;
  dynamic_context_read_record(ctx, &rec, sizeof(rec));
  WORDS_OF({LOCAL_WORD_IDS, 1, 0}, {LOCAL_WORD_INPUT, 1, 0}, {LOCAL_WORD_OUTPUT, 1, 0},
           {LOCAL_WORD_BUFFER, rec.fix8b_opt[0] == 1 && rec.fix8b_opt[1] == 0, 0});
  local_operands_t op;
  local_words_read(ctx, slot, words, word_count, &op);
  ASSERT(ctx->middle_value->data_size != DSIZE_FP32);
  // The kernel reads bytes: 16-bit and int32 data are refused.
  ASSERT(ctx->middle_value->data_size == DSIZE_8, "local multiply-shift of data size %u",
         (unsigned)ctx->middle_value->data_size);
  local_get_input_info(ctx->is_h_split, slot, op.input_id, op.shape, &op.info);
  local_overlap_declare(ctx, LOCAL_KERNEL_MULSHIFT, LOCAL_INPUT_FIRST, op.input_id);
  // A signed input to an unsigned output goes through a 16-bit product.
  if (rec.fix8b_opt[0] && !rec.fix8b_opt[1] && !is_null_shape(op.shape, 4))
    dynamic_context_local_scratch_place(
        ctx, op.buffer,
        dynamic_local_tensor_bytes(op.buffer, 0, ((i64)op.shape[0] + 1) / 2, op.shape[1], op.shape[2], op.shape[3]),
        op.shape[1]);
  if (!is_null_shape(op.shape, 4))
    nodechip_mulshift_fix8b_forward_local(op.input, op.buffer, op.output, op.shape[0], op.shape[1], op.shape[2],
                                          op.shape[3], (int)rec.multiplier, (int)rec.shift, rec.fix8b_opt[0], 0,
                                          rec.fix8b_opt[1], nodes);
  local_operands_set_written_output(ctx, slot, &op);
}

void dynamic_arith_shift_layer_ctrl(dynamic_context_t *ctx, dynamic_pipe_info_t *slot, cmd_id_node_t *nodes) {
  arith_shift_param_t rec;
  dynamic_context_read_record(ctx, &rec, sizeof(rec));
  if (rec.shift_mode == 1)
    ASSERT(ctx->middle_value->data_size == DSIZE_16);
  else
    ASSERT(ctx->middle_value->data_size == DSIZE_8);
  // Operand: the shift address. No null test: the kernel runs for every slice.
  WORDS_OF({LOCAL_WORD_INPUT_ID, 1, 0}, {LOCAL_WORD_UNUSED, 1, 0}, {LOCAL_WORD_OUTPUT_ID, 1, 0},
           {LOCAL_WORD_INPUT, 1, 0}, {LOCAL_WORD_ADDRESS, 1, 0}, {LOCAL_WORD_OUTPUT, 1, 0},
           {LOCAL_WORD_BUFFER, 1, 0});
  local_operands_t op;
  local_operands_read(ctx, slot, words, word_count, &op);
  // A constant shift (kind 0) leaves the shift operand unread.
  if (rec.shift_mode != 0) dynamic_context_local_operand_read(ctx, op.operand[0], 0);
  local_overlap_declare(ctx, LOCAL_KERNEL_ARITH_SHIFT, LOCAL_INPUT_FIRST, op.input_id);
  const u32 output_id = op.output_id, input = op.input, shift = op.operand[0], output = op.output;
  const u32 buffer = op.buffer;
  local_tensor_info_t &input0_tensor_info = op.info;
  const int *shape = op.shape;
  ASSERT(input0_tensor_info.dims <= 4);
  // The widened input, and the shift counts per channel or element after it.
  scratch16(ctx, buffer, shape, rec.shift_mode == 1 || rec.shift_mode == 2 ? 2 : 1);
  nodechip_arith_shift_fix8b_forward_local(input, shift, buffer, output, shape[0], shape[1], shape[2], shape[3],
                                           (int)rec.shift_arg1, (int)rec.shift_arg2, (int)rec.shift_mode,
                                           (int)rec.shift_arg0, nodes);
  input0_tensor_info.id = output_id;
  input0_tensor_info.dtype = DSIZE_8;
  dynamic_context_local_set_output_info(ctx, slot, &input0_tensor_info, output);
}

// ---- Select, lookup table and conversion ----

void dynamic_select_layer_ctrl(dynamic_context_t *ctx, dynamic_pipe_info_t *slot, cmd_id_node_t *nodes) {
  select_param_t rec;
  dynamic_context_read_record(ctx, &rec, sizeof(rec));
  const u32 then_const = rec.then_is_scalar, else_const = rec.else_is_scalar;
  const u32 ds = ctx->middle_value->data_size;
  const int floating = ds == DSIZE_FP32 || ds == DSIZE_INT32;
  // Each tensor operand: its id (not used) and its address.
  WORDS_OF({LOCAL_WORD_INPUT_ID, 1, 0}, {LOCAL_WORD_INPUT, 1, 0}, {LOCAL_WORD_OPERAND_ID, !then_const, 0},
           {LOCAL_WORD_OPERAND, !then_const, 0}, {LOCAL_WORD_OPERAND_ID, !else_const, 1},
           {LOCAL_WORD_OPERAND, !else_const, 1}, {LOCAL_WORD_OUTPUT_ID, 1, 0}, {LOCAL_WORD_OUTPUT, 1, 0},
           {LOCAL_WORD_BUFFER, ds != DSIZE_FP32, 0});
  local_operands_t op;
  const int runs = local_operands_read(ctx, slot, words, word_count, &op);
  // Tensor operands the slot lists are read too (a constant is not listed).
  if (!then_const) local_take_other_input(ctx, slot, op.operand_id[0], op.input_id, 0, op.shape, "select");
  if (!else_const && (then_const || op.operand_id[1] != op.operand_id[0]))
    local_take_other_input(ctx, slot, op.operand_id[1], op.input_id, 0, op.shape, "select");
  if (runs) {
    const dim4_t d = dim4_of(op.shape);
    const u32 then_addr = op.operand[0], else_addr = op.operand[1];
    if (floating) {
      nodechip_select_local(op.input, then_addr, then_const, rec.then_scalar, else_addr, else_const, rec.else_scalar,
                            op.output, &d, rec.select_opt, rec.select_arg, op.info.dtype == DSIZE_INT32, nodes);
    } else {
      scratch16(ctx, op.buffer, op.shape, 1);
      nodechip_select_fix8b_local(op.input, op.buffer, then_addr, then_const,
                                  f32_to_i32_saturated(rec_bits_f32(rec.then_scalar)), else_addr, else_const,
                                  f32_to_i32_saturated(rec_bits_f32(rec.else_scalar)), op.output, &d,
                                  rec.select_opt, 0, 0, 1, 0, 1, 0, 0, 0, nodes);
    }
  }
  local_operands_set_written_output(ctx, slot, &op);
}

void dynamic_lut_layer_ctrl(dynamic_context_t *ctx, dynamic_pipe_info_t *slot, cmd_id_node_t *nodes) {
  lut_param_t rec;
  dynamic_context_read_record(ctx, &rec, sizeof(rec));
  // Operands: addresses A, B and C (B the table in L2 SRAM, C the kernel's
  // scratch: neither read from local memory).
  WORDS_OF({LOCAL_WORD_INPUT_ID, 1, 0}, {LOCAL_WORD_UNUSED, 1, 0}, {LOCAL_WORD_OUTPUT_ID, 1, 0},
           {LOCAL_WORD_OPERAND, 1, 0}, {LOCAL_WORD_ADDRESS, 1, 1}, {LOCAL_WORD_OUTPUT, 1, 0},
           {LOCAL_WORD_ADDRESS, 1, 2});
  local_operands_t op;
  local_words_read(ctx, slot, words, word_count, &op);
  const u32 dims = rec.in_dims;
  ASSERT(dims <= 4, "lut of %u dims", (unsigned)dims);
  for (int i = 0; i < 4; i++) op.shape[i] = 1;
  if (rec.input_is_coeff) {
    // The slice shape is the record's; no input record is read, and the
    // output record carries only its id, type and count.
    op.info = {};
    for (u32 i = 0; i < dims; i++) op.shape[i] = (int)rec.in_shape[i];
    local_check_extents("input", op.shape[0], op.shape[1], op.shape[2], op.shape[3], op.input_id);
  } else {
    local_get_input_info(ctx->is_h_split, slot, op.input_id, op.shape, &op.info);
  }
  if (!is_null_shape(op.shape, (int)dims)) {
    // Packed items after the first are shifted down into the scratch, and
    // past four items each one's lookups go there after them: twice the
    // first item's words of the shape at most.
    if (!rec.lut_opt) {
      i64 d[4] = {1, 1, 1, 1};
      for (u32 i = 0; i < dims; i++) d[i] = op.shape[i];
      const i64 words = d[0] / 4 + (d[0] % 4 != 0 ? 1 : 0);
      const i64 k = d[0] > 4 ? 2 : d[0] > 1 ? 1 : 0;
      const i64 each = dynamic_local_tensor_bytes(0, 1, words, d[1], d[2], d[3]);
      dynamic_context_local_scratch_place(ctx, op.operand[2], k * each, d[1]);
    }
    nodechip_lut_local(op.operand[0], op.operand[1], op.operand[2], op.output, op.shape, (int)dims, rec.lut_opt,
                       nodes);
  }
  op.info.dtype = rec.out_dtype;
  local_operands_set_output(ctx, slot, &op);
}

void dynamic_dtype_convert_layer_ctrl(dynamic_context_t *ctx, dynamic_pipe_info_t *slot, cmd_id_node_t *nodes) {
  dtype_convert_param_t rec;
  dynamic_context_read_record(ctx, &rec, sizeof(rec));
  WORDS_OF({LOCAL_WORD_INPUT_ID, 1, 0}, {LOCAL_WORD_INPUT, 1, 0}, {LOCAL_WORD_OUTPUT_ID, 1, 0},
           {LOCAL_WORD_OUTPUT, 1, 0}, {LOCAL_WORD_BUFFER, 1, 0});
  const u32 from = rec.from_type, to = rec.to_type;
  local_operands_t op;
  if (local_operands_read(ctx, slot, words, word_count, &op)) {
    const int *s = op.shape;
    // A kept 8-bit input is converted from its copy; the float one is
    // rounded through two work tensors of the slice.
    if ((from == 2 || from == 3) && to == 0 && has_readers_left(&op.info))
      dynamic_context_local_scratch_place(
          ctx, op.buffer, dynamic_local_tensor_bytes(op.input, 0, ((i64)s[0] + 3) / 4, s[1], s[2], s[3]), s[1]);
    else if (from == 0 && (to == 2 || to == 3))
      dynamic_context_local_scratch_place(
          ctx, op.buffer, dynamic_local_tensor_bytes(op.buffer, 0, 2 * (i64)s[0], s[1], s[2], s[3]), s[1]);
    if ((from == 2 || from == 3) && to == 0)
      tensor_int8_to_float_local_v2(op.input, op.output, op.buffer, s[0], s[1], s[2], s[3],
                                    (u8)has_readers_left(&op.info), from == 2, STORAGE_MODE_4N_INT8, nodes);
    else if (from == 0 && (to == 2 || to == 3))
      nodechip_float2int8_local_keep_input(op.input, op.output, op.buffer, s[0], s[1], s[2], s[3], to == 2, nodes);
    else
      ASSERT(0);
  }
  if (to == 0)
    op.info.dtype = DSIZE_FP32;
  else if (to == 4)
    op.info.dtype = DSIZE_16;
  else if (to == 2 || to == 3)
    op.info.dtype = DSIZE_8;
  else if (to == 6)
    op.info.dtype = DSIZE_INT32;
  local_operands_set_output(ctx, slot, &op);
}
