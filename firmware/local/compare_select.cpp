// Local compare-select, ReLU and reductions.
#include <string.h>

#include "runtime/assert.h"
#include "runtime/regs.h"
#include "local/compare_select.h"
#include "cmd/tensor_ops.h"
#include "cmd/bd_arith.h"
#include "cmd/bd_desc.h"
#include "cmd/bd_pool.h"


static u32 tag(u32 local) { return local | LOCAL_ADDR_TAG; }

// ---- Compare-select ----

// The EU-aligned float32 strides of an N x Cn x H x W tensor starting in the
// lane `addr` names.
static dim4_t cmp_strides(const dim4_t *shape, u32 addr) {
  dim4_t s;
  // The third argument 1 asks for EU-aligned strides; compact_strides below passes 0 for packed
  // ones.
  get_f32_tensor_local_stride(&s, shape, 1, addr);
  return s;
}

// A tensor-arithmetic command over the one shape and stride record; a constant
// operand passes its bits in place of its address.
static void cmp_arith(u32 A, int A_is_const, u32 B, int B_is_const, u32 R, tensor_op_t op,
                      const dim4_t *shape, const dim4_t *s, cmd_id_node_t *node) {
  // A constant operand gets address 0 and its bits in the matching value slot. A, B and R all use
  // the one stride record, so they must share one layout.
  atomic_tensor_arithmetic_gen_cmd(A_is_const ? 0 : A, B_is_const ? 0 : B, R, shape, 0, 0, 0, s,
                                   s, s, op, 0, A_is_const, A_is_const ? A : 0, B_is_const,
                                   B_is_const ? B : 0, 0, node);
}

// R = A > B ? C_value : 0 (bits).
static void cmp_select(u32 A, int A_is_const, u32 B, int B_is_const, u32 R, u32 C_value,
                       const dim4_t *shape, const dim4_t *s, cmd_id_node_t *node) {
  // Follows cmp_arith's operand convention and adds the selected bits. With C_value 0xFFFFFFFF the
  // result is a mask that is all ones where A > B and all zeros elsewhere.
  atomic_tensor_arithmetic_gen_cmd_all(A_is_const ? 0 : A, B_is_const ? 0 : B, R, shape, 0, 0, 0,
                                       s, s, s, TENSOR_OP_CMP_ASSIGN, 0, A_is_const,
                                       A_is_const ? A : 0, B_is_const, B_is_const ? B : 0,
                                       C_value, 0, 0, node);
}

// The info of an output of the selection on one of its inputs.
#define MD_CMP_APART_INFO(name, out)                                                                           \
  "%s = 0x%x, must differ from every input that is no constant: A 0x%x, B 0x%x, C 0x%x, D 0x%x", name,          \
      (unsigned)(out), (unsigned)A_addr, (unsigned)B_addr, (unsigned)C_addr, (unsigned)D_addr

// result_skip 0 writes both Y = max(A, B) and R = A > B ? C : D. A value of 1 writes only Y. A
// value of 2 writes only R, but Y is still overwritten as scratch.
void md_cmp_gen_cmd(u32 A_addr, u32 B_addr, u32 C_addr, u32 D_addr, u32 Y_addr, u32 R_addr, int N,
                    int Cn, int H, int W, int A_is_constant, int B_is_constant, int C_is_constant,
                    int D_is_constant, float A_value, float B_value, float C_value,
                    float D_value, int result_skip, cmd_id_node_t *node) {
  ASSERT_FS(result_skip == 0 || result_skip == 2 || result_skip == 1);
  const dim4_t shape = {N, Cn, H, W};
  // The strides follow A's start lane (B's, then Y's, when A is a constant).
  const u32 lane_ref = !A_is_constant ? A_addr : !B_is_constant ? B_addr : Y_addr;
  const dim4_t s = cmp_strides(&shape, lane_ref);
  // A constant is replaced by its float32 bit pattern, which the helpers pass in place of an
  // address.
  const u32 A = A_is_constant ? f32_bits(A_value) : A_addr;
  const u32 B = B_is_constant ? f32_bits(B_value) : B_addr;
  const u32 C = C_is_constant ? f32_bits(C_value) : C_addr;
  const u32 D = D_is_constant ? f32_bits(D_value) : D_addr;

  // Y is written before C is read, and R before D is read. Either one aliasing a tensor input
  // would corrupt the select, hence the checks below.
  if (result_skip != 1) {
    ASSERT_FS((A_is_constant || A_addr != Y_addr) && (B_is_constant || B_addr != Y_addr) &&
              (C_is_constant || C_addr != Y_addr) && (D_is_constant || D_addr != Y_addr),
              MD_CMP_APART_INFO("Y_addr", Y_addr));
    ASSERT_FS((A_is_constant || A_addr != R_addr) && (B_is_constant || B_addr != R_addr) &&
              (C_is_constant || C_addr != R_addr) && (D_is_constant || D_addr != R_addr),
              MD_CMP_APART_INFO("R_addr", R_addr));
    ASSERT_FS(Y_addr != R_addr, "Y_addr = R_addr = 0x%x, must differ", (unsigned)Y_addr);
    // One mask of A > B and its complement, so that every element selects
    // exactly one of C and D (also +0 against -0, and NaN, which select D).
    cmp_select(A, A_is_constant, B, B_is_constant, Y_addr, 0xFFFFFFFFu, &shape, &s, node);
    cmp_arith(Y_addr, 0, 0xFFFFFFFFu, 1, R_addr, TENSOR_OP_XOR, &shape, &s, node);
    cmp_arith(R_addr, 0, D, D_is_constant, R_addr, TENSOR_OP_AND, &shape, &s, node);
    cmp_arith(Y_addr, 0, C, C_is_constant, Y_addr, TENSOR_OP_AND, &shape, &s, node);
    // Trace: Y = M (the mask), R = ~M, R = ~M & D, Y = M & C, then R = (~M & D) | (M & C). For A =
    // 2, B = 1, M is all ones, so R takes C's bits.
    cmp_arith(R_addr, 0, Y_addr, 0, R_addr, TENSOR_OP_OR, &shape, &s, node);
  }
  if (result_skip != 2) cmp_arith(A, A_is_constant, B, B_is_constant, Y_addr, TENSOR_OP_MAX, &shape, &s, node);
}

void md_cmp_gen_cmd_lite(u32 A_addr, u32 B_addr, u32 Y_addr, u32 R_addr, int N, int Cn, int H,
                         int W, int A_is_constant, int B_is_constant, float A_value,
                         float B_value, float C_value, float D_value, int result_skip,
                         cmd_id_node_t *node) {
  const dim4_t shape = {N, Cn, H, W};
  const u32 lane_ref = !A_is_constant ? A_addr : !B_is_constant ? B_addr : Y_addr;
  const dim4_t s = cmp_strides(&shape, lane_ref);
  const u32 A = A_is_constant ? f32_bits(A_value) : A_addr;
  const u32 B = B_is_constant ? f32_bits(B_value) : B_addr;
  const int want_y = result_skip != 2;
  // If Y shares storage with a tensor input, writing the max first would destroy A or B before the
  // select reads them. In that case the max is issued last instead.
  const int y_aliases = (!A_is_constant && A_addr == Y_addr) || (!B_is_constant && B_addr == Y_addr);

  if (want_y && !y_aliases) cmp_arith(A, A_is_constant, B, B_is_constant, Y_addr, TENSOR_OP_MAX, &shape, &s, node);
  if (result_skip != 1) {
    // Select C ^ D where A > B, 0 elsewhere, then XOR D in: C and D come out
    // bit for bit (a float difference and sum would round).
    const u32 c = f32_bits(C_value), d = f32_bits(D_value);
    // Example: C = 1.0f, D = 0.5f. Where A > B, R = c ^ d, and after the XOR with d it becomes c.
    // Elsewhere R = 0 ^ d = d.
    cmp_select(A, A_is_constant, B, B_is_constant, R_addr, c ^ d, &shape, &s, node);
    // XOR with zero changes nothing, so when D's bits are zero the command is skipped.
    if (d != 0) cmp_arith(R_addr, 0, d, 1, R_addr, TENSOR_OP_XOR, &shape, &s, node);
  }
  if (want_y && y_aliases) cmp_arith(A, A_is_constant, B, B_is_constant, Y_addr, TENSOR_OP_MAX, &shape, &s, node);
}

// ---- ReLU ----

void nodechip_relu_forward_local(u32 input, u32 output, const dim4_t *shape,
                                 float relu_upper_limit, cmd_id_node_t *node) {
  // ReLU is max(input, 0): B is the constant 0 and result_skip 1 writes only Y. The C, D and R
  // arguments are therefore never used.
  md_cmp_gen_cmd(tag(input), 0, 0, 0, tag(output), 0, shape->n, shape->c, shape->h, shape->w, 0,
                 1, 1, 1, 0.0f, 0.0f, 0.0f, 0.0f, 1, node);
  // The output is passed untagged here, because local_f32_clamp_above tags it itself.
  local_f32_clamp_above(output, shape, relu_upper_limit, node);
}

void local_f32_clamp_above(u32 output, const dim4_t *shape, float limit, cmd_id_node_t *node) {
  // A limit of zero or below means no upper clamp. The negated comparison also returns early when
  // the limit is NaN.
  if (!(limit > 0.0f)) return;
  const dim4_t s = cmp_strides(shape, output);
  // This clamps in place: output = min(output, limit) element by element.
  cmp_arith(tag(output), 0, f32_bits(limit), 1, tag(output), TENSOR_OP_MIN, shape, &s, node);
}

// ---- Element-wise reduction steps ----

void local_reduce_func(u32 A, u32 B, u32 R, int reduce_method, const dim4_t *shape,
                       const dim4_t *stride, cmd_id_node_t *node) {
  // MEAN shares SUM's path, so this step only accumulates. No division by a count happens here.
  switch (reduce_method) {
    case REDUCE_MEAN:
    case REDUCE_SUM: tensor_f32_add(A, B, R, shape, stride, node); break;
    case REDUCE_MAX: tensor_f32_max(A, B, R, shape, stride, node); break;
    case REDUCE_MIN: tensor_f32_min(A, B, R, shape, stride, node); break;
    case REDUCE_PROD: tensor_f32_prod(A, B, R, shape, stride, node); break;
    default: ASSERT_FS(0, "Not supported reduce_flag=%d", reduce_method);
  }
}

void local_reduce_func_fix8b(u32 A, u32 B, u32 R, int reduce_method, int is_signed,
                             const dim4_t *shape, const dim4_t *stride, cmd_id_node_t *node) {
  tensor_op_t op;
  switch (reduce_method) {
    case REDUCE_MAX: op = TENSOR_OP_MAX; break;
    case REDUCE_MIN: op = TENSOR_OP_MIN; break;
    default: ASSERT_FS(0, "Not supported reduce_flag=%d", reduce_method);
  }
  const u32 sg = is_signed ? 1u : 0u;
  // A, B and R take operand slots 0, 1 and 3. Slot 2 gets address 0 and an Int8 flag of 0, and all
  // three Sign flags follow is_signed.
  const u32 addr[4] = {tag(A), tag(B), 0, tag(R)}, bcast[4] = {0, 0, 0, 0};
  const u32 Sign[3] = {sg, sg, sg}, Int8[4] = {1, 1, 0, 1};
  const u32 modes[4] = {BD_STRIDE_GIVEN, BD_STRIDE_GIVEN, BD_STRIDE_GIVEN, BD_STRIDE_GIVEN};
  const u32 shifts[6] = {0, 0, 0, 0, 0, 0};
  atomic_tensor_arithmetic_fix8b_gen_cmd(addr, shape, bcast, stride, stride, stride, op, 0, 0, 0, 0,
                                         0, Sign, Int8, modes, shifts, 0, node);
}

// ---- Float32 trees ----

// Compact (unrounded) strides of a C x H x W tensor at `addr`, in words.
static dim4_t compact_strides(int C, int H, int W, u32 addr) {
  const dim4_t shape = {1, C, H, W};
  dim4_t s;
  // The batch count is fixed at 1 because only per-item strides are needed; passing 0 gives packed
  // strides.
  get_f32_tensor_local_stride(&s, &shape, 0, addr);
  return s;
}

void tensor_reduce_n(u32 addr, int type_len, int N, int C, int H, int W, int reduce_method,
                     cmd_id_node_t *node) {
  dim4_t shape = {N, C, H, W};
  const dim4_t s = compact_strides(C, H, W, addr);
  // The tree folds the upper items onto the lower ones until one remains, leaving the result in
  // item 0. Trace for N = 5: h = 1 folds item 4 into 0, h = 2 folds items 2 and 3 into 0 and 1,
  // then h = 1 folds item 1 into 0. That makes three commands.
  while (N > 1) {
    const int h = (N & 1) ? 1 : N / 2;
    N -= h;
    shape.n = h;
    // Items 0 to h-1 take in items N to N+h-1. The batch step follows the
    // start lane (a tensor that starts late in the lanes takes more rows).
    local_reduce_func(addr, addr + (u32)type_len * (u32)s.n * (u32)N, addr, reduce_method, &shape,
                      &s, node);
  }
}

void tensor_reduce_hw(u32 addr, int type_len, int C, int H, int W, int reduce_method,
                      cmd_id_node_t *node) {
  int E = H * W;
  dim4_t shape = {1, C, 1, E};
  const dim4_t s = compact_strides(C, 1, E, addr);
  // H and W are flattened into one width E, folding the upper half onto the lower with the odd
  // middle element kept. Trace for E = 7: elements 4 to 6 go into 0 to 2, then 2 and 3 into 0 and
  // 1, then 1 into 0.
  while (E > 1) {
    const int h = E / 2;
    E -= h;
    shape.w = h;
    local_reduce_func(addr, addr + (u32)E * (u32)type_len, addr, reduce_method, &shape, &s, node);
  }
}

void tensor_reduce_nhw(u32 src, u32 dst, int type_len, int N, int C, int H, int W,
                       int reduce_method, int copy, cmd_id_node_t *node) {
  if (C == 1) {  // the items of a single channel lie one after another
    H *= N;
    N = 1;
  }
  // Batch items are reduced first, then each channel's plane, leaving one value per channel at the
  // start of src.
  tensor_reduce_n(src, type_len, N, C, H, W, reduce_method, node);
  tensor_reduce_hw(src, type_len, C, H, W, reduce_method, node);
  const dim4_t shape = {1, C, 1, 1};
  const dim4_t s = compact_strides(C, H, W, src);
  // With copy, the per-channel results overwrite dst. Otherwise they are combined with it (dst =
  // dst op src), so repeated calls accumulate.
  if (copy)
    tensor_copy(src, dst, &shape, &s, node);
  else
    local_reduce_func(src, dst, dst, reduce_method, &shape, &s, node);
}

// ---- 8-bit trees on 4N words ----

void tensor_reduce_n_fix8b(u32 addr, int N, int C, int H, int W, int reduce_method,
                           int is_signed, cmd_id_node_t *node) {
  // Four 8-bit items share a word, so the shape counts 4 * N items while the fold offset is N
  // batch strides of 4 bytes. Trace for N = 3: group 2 folds into 0, then group 1 folds into 0.
  dim4_t shape = {4 * N, C, H, W};
  const dim4_t s = compact_strides(C, H, W, addr);
  while (N > 1) {
    const int h = N / 2;
    N -= h;
    shape.n = 4 * h;
    local_reduce_func_fix8b(addr, addr + (u32)N * (u32)s.n * 4u, addr, reduce_method, is_signed,
                            &shape, &s, node);
  }
}

void tensor_reduce_hw_fix8b(u32 addr, int C, int H, int W, int reduce_method, int is_signed,
                            cmd_id_node_t *node) {
  int E = H * W;
  // Each position is one word of four bytes, so the element offset is E * 4 and n spans those four
  // bytes.
  dim4_t shape = {4, C, 1, E};
  const dim4_t s = compact_strides(C, 1, E, addr);
  while (E > 1) {
    const int h = E / 2;
    E -= h;
    shape.w = h;
    local_reduce_func_fix8b(addr, addr + (u32)E * 4u, addr, reduce_method, is_signed, &shape, &s,
                            node);
  }
}

void tensor_reduce_4n_fix8b(u32 addr, int C, int H, int W, int reduce_method, int is_signed,
                            cmd_id_node_t *node) {
  dim4_t shape = {4, C, 1, 1};
  // An n stride of 1 makes the four items the adjacent bytes of one word, and channels are H * W
  // words apart.
  const dim4_t s = {1, H * W, 1, 1};
  int k = 4;
  // Trace: k = 4 folds bytes 2 and 3 into 0 and 1, then k = 2 folds byte 1 into 0, leaving the
  // word's result in byte 0.
  while (k > 1) {
    const int h = k / 2;
    k -= h;
    shape.n = h;
    // Bytes 0 to h-1 of each word take in bytes k to k+h-1.
    local_reduce_func_fix8b(addr, addr + (u32)k, addr, reduce_method, is_signed, &shape, &s, node);
  }
}

void tensor_reduce_nhw_fix8b(u32 src, u32 dst, int N, int C, int H, int W, int reduce_4n,
                             int reduce_method, int is_signed, int copy, cmd_id_node_t *node) {
  tensor_reduce_n_fix8b(src, N, C, H, W, reduce_method, is_signed, node);
  tensor_reduce_hw_fix8b(src, C, H, W, reduce_method, is_signed, node);
  // Without reduce_4n the four byte lanes stay separate. The non-copy step then combines all four
  // into dst, while copy moves only the first.
  if (reduce_4n) tensor_reduce_4n_fix8b(src, C, H, W, reduce_method, is_signed, node);
  const dim4_t s = compact_strides(C, H, W, src);
  if (copy) {
    const dim4_t shape = {1, C, 1, 1};
    tensor_copy(src, dst, &shape, &s, node);
  } else {
    const dim4_t shape = {4, C, 1, 1};
    local_reduce_func_fix8b(src, dst, dst, reduce_method, is_signed, &shape, &s, node);
  }
}

// ---- H and W by one pooling command ----

void nodechip_reduce_local_onedim(u32 input, u32 output, const dim4_t *shape, int reduce_method,
                                  u8 reduce_w, u8 reduce_h, cmd_id_node_t *node) {
  const int method = reduce_method;
  // This value is rejected outright; a method not handled in the switch emits no command.
  ASSERT_FS(method != 4);
  const int N = shape->n, C = shape->c, H = shape->h, W = shape->w;
  // The kernel spans each reduced dimension whole, so that dimension's output size is 1. Example:
  // H = 3, W = 5 with only reduce_w gives a 1 x 5 kernel and a 3 x 1 output.
  const int kh = reduce_h ? H : 1, kw = reduce_w ? W : 1;
  const int oh = reduce_h ? 1 : H, ow = reduce_w ? 1 : W;
  switch (method) {
    case REDUCE_MEAN:
    case REDUCE_SUM: {
      // For MEAN the pooled sum is scaled by 1 / (kh * kw), for example 1 / 5 in the case above.
      const float scale = method == REDUCE_MEAN ? 1.0f / (float)(kh * kw) : 1.0f;
      atomic_avg_pooling_gen_cmd(tag(input), tag(output), N, C, H, W, oh, ow, kh, kw, 0, 0, 0, 0,
                                 1, 1, 0, 0, f32_bits(scale), node);
      break;
    }
    case REDUCE_MAX:
      atomic_max_pooling_gen_cmd(tag(input), tag(output), N, C, H, W, oh, ow, kh, kw, 0, 0, 0, 0,
                                 1, 1, 0, 0, node);
      break;
    case REDUCE_MIN: {  // min(x) = -max(-x)
      const dim4_t oshape = {N, C, oh, ow};
      // The input is negated in place, so after this call the input tensor holds -x rather than x.
      tensor_f32_const_prod(input, f32_bits(-1.0f), input, shape, NULL, node);
      atomic_max_pooling_gen_cmd(tag(input), tag(output), N, C, H, W, oh, ow, kh, kw, 0, 0, 0, 0,
                                 1, 1, 0, 0, node);
      // Only the pooled output shape is negated back, giving min(x) = -max(-x).
      tensor_f32_const_prod(output, f32_bits(-1.0f), output, &oshape, NULL, node);
      break;
    }
    default: break;
  }
}
