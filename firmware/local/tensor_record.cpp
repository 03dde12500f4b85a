// Tensor records and binary operations on local memory.
#include "local/tensor_record.h"

#include <math.h>
#include <string.h>

#include "runtime/assert.h"
#include "runtime/regs.h"
#include "cmd/bd_arith.h"
#include "cmd/local_mem.h"
#include "cmd/bd_conv.h"
#include "cmd/bd_md.h"
#include "cmd/gdma.h"
#include "local/math.h"
#include "local/tagged_math.h"

// Every bank violation is an assertion.
static const int CONFILICT_IS_FATAL_FLAG = 1;

// Reads a bit pattern as a float without conversion, so the power steps can fold constants that
// are held as raw bits.
static float bits_f32(u32 u) {
  float f;
  memcpy(&f, &u, 4);
  return f;
}

// The record's lane-row count, taken from its channel count alone; next_bank_idx and
// fill_tensor_local_stride size an item from it.
static u32 lane_rows(const tensor_t *t) { return lane_rows(0, (u32)t->shape.c); }

// ---- Record helpers ----

void DEFAULT_DIM4(dim4_t *d) { d->n = d->c = d->h = d->w = 0; }

// Resets a record to an empty, non-constant tensor. Its four broadcast factors are 1 (no
// broadcast) and, with eu_align 1, its planes are rounded by eu_plane. Its strides stay zero until
// the fill_tensor_*_stride calls.
void DEFAULT_TENSOR(tensor_t *t) {
  t->global_addr = 0;
  t->local_offset = 0;
  DEFAULT_DIM4(&t->shape);
  DEFAULT_DIM4(&t->global_stride);
  DEFAULT_DIM4(&t->bcast_stride);
  DEFAULT_DIM4(&t->local_stride);
  for (int i = 0; i < 4; i++) t->bcast[i] = 1;
  t->constant = FALSE;
  t->value = 0;
  t->data_fmt = 0;
  t->eu_align = 1;
  t->transpose = 0;
}

// Builds the record in a local and copies it whole into `out`, then returns `out` so the call can
// stand as an operand, as in tensor_logical_and. A constant record has no local address (LADDR
// gives 0), and the stride fills and tensor_move skip it.
tensor_t *CONSTANT_TENSOR(tensor_t *out, float value) {
  tensor_t t;
  DEFAULT_TENSOR(&t);
  t.constant = TRUE;
  t.value = f32_bits(value);
  *out = t;
  return out;
}

// Words per lane row for one plane: 0 for a constant, h x w when unaligned, or eu_plane(h x w)
// when eu_align is 1. An empty plane stays 0 rather than going through eu_plane.
u32 feature_size(const tensor_t *t) {
  if (t->constant) return 0;
  const u32 hw = (u32)t->shape.h * (u32)t->shape.w;
  return t->eu_align == 1 && hw != 0 ? eu_plane(hw) : hw;
}

// A constant never counts as broadcast; otherwise any factor other than 1 makes the record
// broadcast.
int is_bcast(const tensor_t *t) {
  if (t->constant) return FALSE;
  for (int i = 0; i < 4; i++)
    if (t->bcast[i] != 1) return TRUE;
  return FALSE;
}

// Compares the four extents only; offsets, strides and broadcast factors play no part.
int same_shape(const tensor_t *a, const tensor_t *b) {
  return a->shape.n == b->shape.n && a->shape.c == b->shape.c && a->shape.h == b->shape.h &&
                 a->shape.w == b->shape.w
             ? TRUE
             : FALSE;
}

// The tagged local address the commands take; a constant gives 0 and travels as a flag and a value
// instead.
u32 LADDR(const tensor_t *t) { return t->constant ? 0 : (t->local_offset | LOCAL_ADDR_TAG); }

// Index of the first 64 KiB bank after the tensor's last byte, the size being feature_size x lane
// rows x n words of 4 bytes. Example: offset 0x8000 with 0x10000 bytes ends at 0x18000, so
// (0x17FFF >> 16) + 1 = 2. An end of 0 gives 0.
int next_bank_idx(const tensor_t *t) {
  ASSERT(t->constant == FALSE);
  const u32 end = t->local_offset + feature_size(t) * lane_rows(t) * (u32)t->shape.n * 4u;
  return end == 0 ? 0 : (int)(((end - 1) >> 16) + 1);
}

// Orders the two records by offset and reports a conflict when the earlier one runs into the bank
// where the later one starts. Example: if the earlier ends with bank index 2, a later tensor at
// 0x10000 (bank 1) conflicts and one at 0x20000 does not. A non-empty record compared with itself
// always conflicts; a constant never does.
int confilict(const tensor_t *a, const tensor_t *b) {
  if (a->constant || b->constant) return FALSE;
  const tensor_t *later = a->local_offset >= b->local_offset ? a : b;
  const tensor_t *earlier = later == a ? b : a;
  return next_bank_idx(earlier) > (int)later->local_offset / 65536 ? TRUE : FALSE;
}

// Strides are in words: c steps one lane row's plane, n steps all of an item's lane rows, and h
// steps a row of w. Each bcast_stride equals the local stride where the factor is 1 and is 0
// elsewhere, so a broadcast dimension rereads the same data.
void fill_tensor_local_stride(tensor_t *t) {
  if (t->constant) return;
  const i32 fs = (i32)feature_size(t);
  t->local_stride.n = fs * (i32)lane_rows(t);
  t->local_stride.c = fs;
  t->local_stride.h = t->shape.w;
  t->local_stride.w = 1;
  t->bcast_stride.n = t->bcast[0] == 1 ? t->local_stride.n : 0;
  t->bcast_stride.c = t->bcast[1] == 1 ? t->local_stride.c : 0;
  t->bcast_stride.h = t->bcast[2] == 1 ? t->local_stride.h : 0;
  t->bcast_stride.w = t->bcast[3] == 1 ? t->local_stride.w : 0;
}

// Dense strides of the global shape, not of the record's own shape. Only the c stride can drop to
// 0, when the channel factor is above 1.
void fill_tensor_global_stride(tensor_t *t, const dim4_t *global_shape) {
  if (t->constant) return;
  const i32 C = global_shape->c, H = global_shape->h, W = global_shape->w;
  t->global_stride.n = C * H * W;
  t->global_stride.c = t->bcast[1] <= 1 ? H * W : 0;
  t->global_stride.h = W;
  t->global_stride.w = 1;
}

// ---- Move ----

void tensor_move(const tensor_t *t, int direction, cmd_id_node_t *node) {
  // A constant has nothing in memory to move.
  if (t->constant) return;
  const dim4_t *s = &t->shape, *gs = &t->global_stride, *ls = &t->local_stride;
  // direction 0 loads (DIR_S2L) and 1 stores (DIR_L2S). data_fmt 0 is float32 on both sides;
  // data_fmt 1 is int8 in global memory and float32 locally, through the general move. Any other
  // pair asserts.
  if (t->data_fmt == 0 && direction == 0) {
    // On a load with transpose, the n and c counts are swapped; the store passes the counts
    // unswapped and hands the transpose flag on.
    const int tr = t->transpose != 0;
    tensor_stride_move_gen_cmd(t->local_offset, 0, t->global_addr, tr ? s->c : s->n,
                               tr ? s->n : s->c, s->h, s->w, gs->n, gs->c, gs->h, gs->w, ls->n,
                               ls->c, ls->h, ls->w, GDMA_VALUE_FORMAT_FLOAT32, GDMA_VALUE_DIR_S2L,
                               (int)t->transpose, node);
  } else if (t->data_fmt == 0 && direction == 1) {
    tensor_stride_move_gen_cmd(t->local_offset, 0, t->global_addr, s->n, s->c, s->h, s->w, ls->n,
                               ls->c, ls->h, ls->w, gs->n, gs->c, gs->h, gs->w,
                               GDMA_VALUE_FORMAT_FLOAT32, GDMA_VALUE_DIR_L2S, (int)t->transpose,
                               node);
  } else if (t->data_fmt == 1 && direction == 0) {
    tensor_general_move_gen_cmd(t->global_addr, 0, s->n, s->c, s->h, s->w, gs->n, gs->c, gs->h,
                                gs->w, GDMA_VALUE_FORMAT_INT8, t->local_offset, 0, s->n, s->c,
                                s->h, s->w, ls->n, ls->c, ls->h, ls->w, GDMA_VALUE_FORMAT_FLOAT32,
                                GDMA_VALUE_DIR_S2L, (int)t->transpose, node);
  } else if (t->data_fmt == 1 && direction == 1) {
    tensor_general_move_gen_cmd(t->local_offset, 0, s->n, s->c, s->h, s->w, ls->n, ls->c, ls->h,
                                ls->w, GDMA_VALUE_FORMAT_FLOAT32, t->global_addr, 0, s->n, s->c,
                                s->h, s->w, gs->n, gs->c, gs->h, gs->w, GDMA_VALUE_FORMAT_INT8,
                                GDMA_VALUE_DIR_L2S, (int)t->transpose, node);
  } else {
    ASSERT_FS(0);
  }
}

// ---- Command wrappers ----

void tensor_md_scalar(tensor_t *C, tensor_t *A, tensor_t *B, int md_scalar_op, int flag,
                      cmd_id_node_t *node) {
  // The md_scalar command takes no broadcast strides, so every operand must be unbroadcast and
  // aligned, and the result must be a real tensor.
  ASSERT_FS(is_bcast(A) == FALSE);
  ASSERT_FS(is_bcast(B) == FALSE);
  ASSERT_FS(is_bcast(C) == FALSE);
  ASSERT_FS(is_align(A) == TRUE);
  ASSERT_FS(is_align(B) == TRUE);
  ASSERT_FS(is_align(C) == TRUE);
  ASSERT_FS(C->constant == FALSE);
  // Every pair is checked for a shared bank, so on this road no operand may be the destination or
  // the same record as the other operand.
  ASSERT_FS(CONFILICT_IS_FATAL_FLAG == FALSE || confilict(A, B) == FALSE);
  ASSERT_FS(CONFILICT_IS_FATAL_FLAG == FALSE || confilict(A, C) == FALSE);
  ASSERT_FS(CONFILICT_IS_FATAL_FLAG == FALSE || confilict(B, C) == FALSE);
  // A constant operand has no shape to check; its value travels with the command.
  if (!A->constant) ASSERT_FS(same_shape(A, C) == TRUE);
  if (!B->constant) ASSERT_FS(same_shape(B, C) == TRUE);
  atomic_mdscalar_operation_gen_cmd(LADDR(A), LADDR(B), LADDR(C), C->shape.n, C->shape.c,
                                    C->shape.h, C->shape.w, (md_scalar_op_t)md_scalar_op, flag,
                                    (int)A->constant, (int)B->constant, A->value, B->value, node);
}

// The checks of tensor_arithmetic and its select form.
#define CHECK_ARITHMETIC(C, A, B)                                                  \
  do {                                                                             \
    ASSERT_FS(is_bcast(C) == FALSE);                                               \
    ASSERT_FS(C->constant == FALSE);                                               \
    ASSERT_FS(CONFILICT_IS_FATAL_FLAG == FALSE || confilict(A, C) == FALSE);       \
    ASSERT_FS(CONFILICT_IS_FATAL_FLAG == FALSE || confilict(B, C) == FALSE);       \
    if (!is_bcast(A) && !A->constant) ASSERT_FS(same_shape(A, C) == TRUE);         \
    if (!is_bcast(B) && !B->constant) ASSERT_FS(same_shape(B, C) == TRUE);         \
  } while (0)

// Reads A and B through their bcast_stride, so either may be broadcast over C's shape. Only each
// input is checked against C for banks, not A against B.
void tensor_arithmetic(tensor_t *C, tensor_t *A, tensor_t *B, int op, cmd_id_node_t *node) {
  CHECK_ARITHMETIC(C, A, B);
  atomic_tensor_arithmetic_gen_cmd(LADDR(A), LADDR(B), LADDR(C), &C->shape, 0, 0, 0,
                                   &A->bcast_stride, &B->bcast_stride, &C->bcast_stride,
                                   (tensor_op_t)op, 0, (int)A->constant, A->value,
                                   (int)B->constant, B->value, 0, node);
}

// The select form writes 1.0 where op's condition holds between A and B and 0 elsewhere; the
// comparison wrappers below rely on this.
void tensor_arithmetic_select(tensor_t *C, tensor_t *A, tensor_t *B, int op, cmd_id_node_t *node) {
  CHECK_ARITHMETIC(C, A, B);
  atomic_tensor_arithmetic_issue_select_gen_cmd(
      LADDR(A), LADDR(B), LADDR(C), &C->shape, 0, 0, 0, &A->bcast_stride, &B->bcast_stride,
      &C->bcast_stride, (tensor_op_t)op, 0, (int)A->constant, A->value, (int)B->constant,
      B->value, f32_bits(1.0f), 0, node);
}

// The checks of the one-input wrappers.
#define CHECK_ONE_INPUT(C, A)                                                      \
  do {                                                                             \
    ASSERT_FS(is_bcast(A) == FALSE);                                               \
    ASSERT_FS(is_bcast(C) == FALSE);                                               \
    ASSERT_FS(A->constant == FALSE);                                               \
    ASSERT_FS(C->constant == FALSE);                                               \
    ASSERT_FS(is_align(A) == TRUE);                                                \
    ASSERT_FS(is_align(C) == TRUE);                                                \
    ASSERT_FS(CONFILICT_IS_FATAL_FLAG == FALSE || confilict(A, C) == FALSE);       \
    ASSERT_FS(same_shape(A, C) == TRUE);                                           \
  } while (0)

// count and table pass to the sfu command unchanged; the one-input checks forbid constants and
// broadcasts on either side.
void tensor_md_sfu(tensor_t *C, tensor_t *A, u32 table, int count, int sfu_op,
                   cmd_id_node_t *node) {
  CHECK_ONE_INPUT(C, A);
  atomic_md_sfu_gen_cmd(LADDR(A), LADDR(C), C->shape.n, C->shape.c, C->shape.h, C->shape.w,
                        count, (sfu_op_t)sfu_op, table, node);
}

// The lookup table is always read as 256 entries.
void tensor_table_lookup(tensor_t *C, tensor_t *A, u32 table, cmd_id_node_t *node) {
  CHECK_ONE_INPUT(C, A);
  atomic_table_lookup_gen_cmd(table, LADDR(A), LADDR(C), C->shape.n, C->shape.c, C->shape.h,
                              C->shape.w, 256, 1, node);
}

// ---- Binary operations ----

// The md_scalar road needs unbroadcast, aligned operands.
static int md_scalar_road(const tensor_t *C, const tensor_t *A, const tensor_t *B) {
  // Constants pass the broadcast test, since is_bcast is false for them.
  return !is_bcast(A) && !is_bcast(B) && is_align(A) && is_align(B) && is_align(C);
}

// The four arithmetic wrappers take the md_scalar command when the operands allow it, and the
// broadcasting tensor command otherwise.
static void basic(tensor_t *C, tensor_t *A, tensor_t *B, int md_op, int tensor_op,
                  cmd_id_node_t *node) {
  if (md_scalar_road(C, A, B))
    tensor_md_scalar(C, A, B, md_op, 0, node);
  else
    tensor_arithmetic(C, A, B, tensor_op, node);
}

void tensor_add(tensor_t *C, tensor_t *A, tensor_t *B, cmd_id_node_t *node) {
  basic(C, A, B, MD_SCALAR_ADD, TENSOR_OP_ADD, node);
}
void tensor_sub(tensor_t *C, tensor_t *A, tensor_t *B, cmd_id_node_t *node) {
  basic(C, A, B, MD_SCALAR_SUB, TENSOR_OP_SUB, node);
}
void tensor_mul(tensor_t *C, tensor_t *A, tensor_t *B, cmd_id_node_t *node) {
  basic(C, A, B, MD_SCALAR_MUL, TENSOR_OP_MUL, node);
}
void tensor_div(tensor_t *C, tensor_t *A, tensor_t *B, cmd_id_node_t *node) {
  basic(C, A, B, MD_SCALAR_DIV, TENSOR_OP_DIV, node);
}
// Max and min have no md_scalar form and always take the tensor command.
void tensor_maximum(tensor_t *C, tensor_t *A, tensor_t *B, cmd_id_node_t *node) {
  tensor_arithmetic(C, A, B, TENSOR_OP_MAX, node);
}
void tensor_minimum(tensor_t *C, tensor_t *A, tensor_t *B, cmd_id_node_t *node) {
  tensor_arithmetic(C, A, B, TENSOR_OP_MIN, node);
}

// With 0/1 inputs, A + B is 2 only where both are 1, and the select sets 1.0 where the sum exceeds
// 1. Example: inputs 1 and 1 give 1; inputs 1 and 0 give 0. D holds the sum afterwards.
void tensor_logical_and(tensor_t *C, tensor_t *A, tensor_t *B, tensor_t *D, cmd_id_node_t *node) {
  tensor_t one;
  tensor_add(D, A, B, node);
  tensor_arithmetic_select(C, D, CONSTANT_TENSOR(&one, 1.0f), TENSOR_OP_CMP_ASSIGN, node);
}

// With 0/1 inputs, the sum exceeds 0 where either input is 1.
void tensor_logical_or(tensor_t *C, tensor_t *A, tensor_t *B, tensor_t *D, cmd_id_node_t *node) {
  tensor_t zero;
  tensor_add(D, A, B, node);
  tensor_arithmetic_select(C, D, CONSTANT_TENSOR(&zero, 0.0f), TENSOR_OP_CMP_ASSIGN, node);
}

void tensor_equal(tensor_t *C, tensor_t *A, tensor_t *B, cmd_id_node_t *node) {
  tensor_arithmetic_select(C, A, B, TENSOR_OP_EQ_ASSIGN, node);
}

// D is 1 where the bit patterns are equal, so 1 - D is 1 where they differ.
void tensor_not_equal(tensor_t *C, tensor_t *A, tensor_t *B, tensor_t *D, cmd_id_node_t *node) {
  tensor_t one;
  tensor_arithmetic_select(D, A, B, TENSOR_OP_EQ_ASSIGN, node);
  tensor_sub(C, CONSTANT_TENSOR(&one, 1.0f), D, node);
}

void tensor_greater(tensor_t *C, tensor_t *A, tensor_t *B, cmd_id_node_t *node) {
  tensor_arithmetic_select(C, A, B, TENSOR_OP_CMP_ASSIGN, node);
}

// A >= B is worked as B <= A.
void tensor_greater_equal(tensor_t *C, tensor_t *A, tensor_t *B, tensor_t *D,
                          cmd_id_node_t *node) {
  tensor_less_equal(C, B, A, D, node);
}

void tensor_less(tensor_t *C, tensor_t *A, tensor_t *B, cmd_id_node_t *node) {
  tensor_greater(C, B, A, node);
}

// 1 - (A > B): 1 wherever A > B fails.
void tensor_less_equal(tensor_t *C, tensor_t *A, tensor_t *B, tensor_t *D, cmd_id_node_t *node) {
  tensor_t one;
  tensor_arithmetic_select(D, A, B, TENSOR_OP_CMP_ASSIGN, node);
  tensor_sub(C, CONSTANT_TENSOR(&one, 1.0f), D, node);
}

// The difference is copied into E before squaring. On the md_scalar road, D as both operands would
// fail the bank check, since a non-empty tensor always conflicts with itself.
void tensor_squared_difference(tensor_t *C, tensor_t *A, tensor_t *B, tensor_t *D, tensor_t *E,
                               cmd_id_node_t *node) {
  tensor_sub(D, A, B, node);
  tensor_cpy(E, D, node);
  tensor_mul(C, E, D, node);
}

void tensor_sqrt_grad(tensor_t *C, tensor_t *A, tensor_t *B, tensor_t *D, cmd_id_node_t *node) {
  tensor_t half;
  tensor_div(D, B, A, node);
  tensor_mul(C, D, CONSTANT_TENSOR(&half, 0.5f), node);
}

// The results alternate between C and D so that no step reads the tensor it writes, which the bank
// checks would refuse. Example: A = 2, B = 1 gives D = -0.5, C = -1, D = -2, C = -4.
void tensor_rsqrt_grad(tensor_t *C, tensor_t *A, tensor_t *B, tensor_t *D, cmd_id_node_t *node) {
  tensor_t k;
  // -0.5 x B x A^3.
  tensor_mul(D, B, CONSTANT_TENSOR(&k, -0.5f), node);
  tensor_mul(C, A, D, node);
  tensor_mul(D, A, C, node);
  tensor_mul(C, A, D, node);
}

// Example: A = 0.5, B = 2 gives C = 1, D = 0.5, C = 1.5 = 2 x (1 - 0.25).
void tensor_tanh_grad(tensor_t *C, tensor_t *A, tensor_t *B, tensor_t *D, cmd_id_node_t *node) {
  // B x (1 - A^2).
  tensor_mul(C, A, B, node);
  tensor_mul(D, A, C, node);
  tensor_sub(C, B, D, node);
}

// Example: A = 0.25, B = 4 gives D = 1, E = 0.25, C = 0.75 = 4 x 0.25 x 0.75.
void tensor_sigmoid_grad(tensor_t *C, tensor_t *A, tensor_t *B, tensor_t *D, tensor_t *E,
                         cmd_id_node_t *node) {
  // B x A x (1 - A).
  tensor_mul(D, A, B, node);
  tensor_mul(E, A, D, node);
  tensor_sub(C, D, E, node);
}

// Example: A = 2, B = 3 gives C = -3, D = -6, C = -12.
void tensor_inverse_grad(tensor_t *C, tensor_t *A, tensor_t *B, tensor_t *D,
                         cmd_id_node_t *node) {
  tensor_t zero;
  // -B x A^2.
  tensor_sub(C, CONSTANT_TENSOR(&zero, 0.0f), B, node);
  tensor_mul(D, C, A, node);
  tensor_mul(C, D, A, node);
}

// A copy is worked as an add of the constant 0.
void tensor_cpy(tensor_t *C, tensor_t *A, cmd_id_node_t *node) {
  tensor_t zero;
  tensor_add(C, A, CONSTANT_TENSOR(&zero, 0.0f), node);
}

// A serves as scratch and is lost; B and C both carry partial results, and C holds the final one.
void tensor_exp(tensor_t *C, tensor_t *A, tensor_t *B, cmd_id_node_t *node) {
  tensor_t lo, hi;
  // C = x clamped to [-103, 88] = k + f; e^x = e^k (1 + (e^f - 1)). The bounds
  // go first: the engine then keeps a NaN x, which runs through to the result.
  tensor_maximum(B, CONSTANT_TENSOR(&lo, -103.0f), A, node);
  tensor_minimum(C, CONSTANT_TENSOR(&hi, 88.0f), B, node);
  // B = the integer part k as an int; A = k read back as a float through EX_INT_TABLE; then B = x
  // - k = f.
  tensor_md_sfu(B, C, 0, 0, SFU_F2I, node);
  tensor_table_lookup(A, B, EX_INT_TABLE, node);
  tensor_sub(B, C, A, node);
  // C = e^f - 1 from the series; then B = k again as an int, and A = e^k from EX_EXP_TABLE.
  tensor_md_sfu(C, B, EX_EXPM1_COEFF, EX_COEFF_NUM, SFU_TAILOR, node);
  tensor_md_sfu(B, A, 0, 0, SFU_F2I, node);
  tensor_table_lookup(A, B, EX_EXP_TABLE, node);
  tensor_mul(B, C, A, node);
  // e^k + (e^f - 1) e^k. Example: x = 1.5 gives k = 1 and f = 0.5, so e^k ≈ 2.718, e^f - 1 ≈
  // 0.649, and C ≈ 2.718 + 1.763 ≈ 4.482.
  tensor_add(C, A, B, node);
}

// A copy of `t` at the local offset of `at` with the broadcast factors of
// `factors`, its local strides filled again.
static tensor_t placed(const tensor_t *t, const tensor_t *at, const tensor_t *factors) {
  // The shape, constant flag and format stay those of `t`; only the offset and the broadcast
  // factors come from elsewhere.
  tensor_t r = *t;
  r.local_offset = at->local_offset;
  for (int i = 0; i < 4; i++) r.bcast[i] = factors->bcast[i];
  fill_tensor_local_stride(&r);
  return r;
}

// ---- Power ----

#define PW_ALL 0xffffffffu
// Bit patterns the power uses as float constants or as masks: AND with PW_ABS clears the sign to
// give |x|, and AND with PW_INF keeps only the exponent field.
#define PW_ABS 0x7fffffffu
#define PW_SIGN 0x80000000u
#define PW_INF 0x7f800000u
#define PW_NAN 0x7fc00000u
#define PW_ONE 0x3f800000u
#define PW_FLT_MAX 0x7f7fffffu
#define PW_2_23 0x4b000000u
#define PW_2_30 0x4e800000u
//
// The steps of the power work in place on full-shape records (an operand read
// through its broadcast strides); an operation on two constants is worked on
// the core with the engine's own rules, so that a constant base or exponent
// takes the same road as a tensor.

static tensor_t pw_const(u32 bits) {
  // A constant record holding `bits`, passed through bits_f32 so that CONSTANT_TENSOR stores it
  // again.
  tensor_t k;
  CONSTANT_TENSOR(&k, bits_f32(bits));
  return k;
}

// Folds a step on two constants. MAX and MIN return the second operand when their comparison
// fails, so with a NaN either side the result is b: min(NaN, 2^23) gives 2^23, and max(0, NaN)
// gives NaN.
static u32 pw_fold(tensor_op_t op, u32 a, u32 b) {
  const float x = bits_f32(a), y = bits_f32(b);
  switch (op) {
    case TENSOR_OP_ADD: return f32_bits(x + y);
    case TENSOR_OP_SUB: return f32_bits(x - y);
    case TENSOR_OP_MUL: return f32_bits(x * y);
    case TENSOR_OP_DIV: return f32_bits(x / y);
    case TENSOR_OP_MAX: return x > y ? a : b;
    case TENSOR_OP_MIN: return x < y ? a : b;
    case TENSOR_OP_AND: return a & b;
    case TENSOR_OP_OR: return a | b;
    case TENSOR_OP_XOR: return a ^ b;
    default: break;
  }
  ASSERT_FS(0, "op=%d", (int)op);
  return 0;
}

// R = A op B into `dst` (which may be A or B).
static tensor_t pw_op(const tensor_t *dst, const tensor_t *A, const tensor_t *B, tensor_op_t op,
                      cmd_id_node_t *node) {
  // Two constants issue no command and leave dst untouched. Callers must go on with the returned
  // record, which is either a constant or dst.
  if (A->constant && B->constant) return pw_const(pw_fold(op, A->value, B->value));
  atomic_tensor_arithmetic_gen_cmd(LADDR(A), LADDR(B), LADDR(dst), &dst->shape, 0, 0, 0, &A->bcast_stride,
                                   &B->bcast_stride, &dst->bcast_stride, op, 0, (int)A->constant, A->value,
                                   (int)B->constant, B->value, 0, node);
  return *dst;
}
static tensor_t pw_opk(const tensor_t *dst, const tensor_t *A, u32 k, tensor_op_t op, cmd_id_node_t *node) {
  const tensor_t K = pw_const(k);
  return pw_op(dst, A, &K, op, node);
}
static tensor_t pw_kop(const tensor_t *dst, u32 k, const tensor_t *B, tensor_op_t op, cmd_id_node_t *node) {
  const tensor_t K = pw_const(k);
  return pw_op(dst, &K, B, op, node);
}

// R = `value` where A > B (TENSOR_OP_CMP_ASSIGN, as floats) or A = B
// (TENSOR_OP_EQ_ASSIGN, bit patterns), 0 elsewhere.
static tensor_t pw_sel(const tensor_t *dst, const tensor_t *A, const tensor_t *B, tensor_op_t op, u32 value,
                       cmd_id_node_t *node) {
  if (A->constant && B->constant) {
    // CMP_ASSIGN compares as floats; EQ_ASSIGN compares bits, so +0 and -0 differ.
    const int hit = op == TENSOR_OP_CMP_ASSIGN ? bits_f32(A->value) > bits_f32(B->value) : A->value == B->value;
    return pw_const(hit ? value : 0u);
  }
  atomic_tensor_arithmetic_issue_select_gen_cmd(LADDR(A), LADDR(B), LADDR(dst), &dst->shape, 0, 0, 0,
                                                &A->bcast_stride, &B->bcast_stride, &dst->bcast_stride, op, 0,
                                                (int)A->constant, A->value, (int)B->constant, B->value, value, 0,
                                                node);
  return *dst;
}
static tensor_t pw_selk(const tensor_t *dst, const tensor_t *A, u32 k, tensor_op_t op, u32 value,
                        cmd_id_node_t *node) {
  const tensor_t K = pw_const(k);
  return pw_sel(dst, A, &K, op, value, node);
}
static tensor_t pw_ksel(const tensor_t *dst, u32 k, const tensor_t *B, tensor_op_t op, u32 value,
                        cmd_id_node_t *node) {
  const tensor_t K = pw_const(k);
  return pw_sel(dst, &K, B, op, value, node);
}

// Float to int32 toward zero, saturating, NaN to 0 (SFU_F2I).
static tensor_t pw_f2i(const tensor_t *dst, const tensor_t *A, cmd_id_node_t *node) {
  // In the constant case, NaN gives 0, values from 2^31 up give 0x7fffffff, values below -2^31
  // give the most negative int, and others are truncated. The record holds the int's bits, not a
  // float.
  if (A->constant) {
    const float x = bits_f32(A->value);
    const i32 k = x != x ? 0 : x >= 2147483648.0f ? 0x7fffffff : x < -2147483648.0f ? (i32)0x80000000 : (i32)x;
    return pw_const((u32)k);
  }
  atomic_md_sfu_gen_cmd(LADDR(A), LADDR(dst), dst->shape.n, dst->shape.c, dst->shape.h, dst->shape.w, 0, SFU_F2I, 0,
                        node);
  return *dst;
}

// `t` into `dst` when it was folded into a constant.
static tensor_t pw_full(const tensor_t *dst, const tensor_t *t, cmd_id_node_t *node) {
  // A tensor record is returned as it is. A constant is written over the whole of dst, so later
  // steps can use dst as a destination.
  if (!t->constant) return *t;
  local_fill_const_gen_cmd(LADDR(dst), dst->shape.n, dst->shape.c, dst->shape.h, dst->shape.w, t->value, node);
  return *dst;
}

// R = M ? V : R bit for bit, M a mask of all ones or zeros in `m`, V the
// values in `v` (both scratch, lost).
static void pw_replace(tensor_t *R, const tensor_t *m, const tensor_t *v, cmd_id_node_t *node) {
  // picked = V & M is left in v, and m becomes NOT M, which clears R where M is set before picked
  // is ORed in. Example: M all ones gives R = V; M zero leaves R unchanged. R is written in place,
  // so it must be a tensor.
  const tensor_t picked = pw_op(v, v, m, TENSOR_OP_AND, node);
  const tensor_t kept = pw_opk(m, m, PW_ALL, TENSOR_OP_XOR, node);
  pw_op(R, R, &kept, TENSOR_OP_AND, node);
  pw_op(R, R, &picked, TENSOR_OP_OR, node);
}


// All ones where B is an integer (the infinities and NaN count as integers:
// they take other steps), in `t2`; `t1` is scratch.
static tensor_t pw_integer_mask(tensor_t *t1, tensor_t *t2, const tensor_t *B, cmd_id_node_t *node) {
  // |B| is capped at 2^23, then added to and taken from 2^23, which rounds it to an integer; equal
  // bits mean B was one. Example: B = 3 gives r = 3 (ones) and B = 2.5 gives r ≠ 2.5 (zeros). An
  // infinite B is capped at 2^23 and counts as an integer.
  tensor_t v = pw_opk(t1, B, PW_ABS, TENSOR_OP_AND, node);
  v = pw_opk(t1, &v, PW_2_23, TENSOR_OP_MIN, node);  // from 2^23 on every float is an integer
  tensor_t r = pw_opk(t2, &v, PW_2_23, TENSOR_OP_ADD, node);
  r = pw_opk(t2, &r, PW_2_23, TENSOR_OP_SUB, node);  // v rounded to an integer
  return pw_sel(t2, &r, &v, TENSOR_OP_EQ_ASSIGN, PW_ALL, node);
}

// C = A ^ B with the C library's powf semantics; D and E are scratch with C's
// shape; A and B are kept. The magnitude |A|^B = e^(B ln |A|) (the logarithm
// in A's own extents, the exponential with its clamp to [-103, 88]); then,
// in this order: NaN for a negative base to a non-integer power; 0 or inf
// for a zero (or denormal) or infinite base and for an infinite power, by
// the sign of (|A| - 1) x B; NaN for a NaN operand; 1 for a zero power, a
// base of 1 and |A| = 1 to an infinite power; last the sign of the base
// where the power is an odd integer.
void tensor_pow(tensor_t *C, tensor_t *A, tensor_t *B, tensor_t *D, tensor_t *E, cmd_id_node_t *node) {
  // Two constant operands are worked on the core with double-precision pow and copied into C.
  if (A->constant && B->constant) {
    tensor_t k;
    tensor_cpy(C, CONSTANT_TENSOR(&k, (float)pow((double)bits_f32(A->value), (double)bits_f32(B->value))), node);
    return;
  }
  tensor_t *t1 = D, *t2 = E;
  // C = e^(B ln |A|).
  tensor_t L;
  // A constant base gives a constant ln|A|, which the multiply below broadcasts.
  if (A->constant) {
    CONSTANT_TENSOR(&L, (float)log(fabs((double)bits_f32(A->value))));
  } else {
    // own is A with C's broadcast factors, W is lnx's scratch at C's offset, and L is the copy at
    // t1's offset; all three keep A's shape.
    const tensor_t own = placed(A, A, C), W = placed(A, C, C);
    L = placed(A, t1, C);
    const dim4_t *s = &A->shape;
    // A x 1.0 copies A into t1, since tensor_lnx overwrites its input and A must be kept.
    atomic_mdscalar_operation_gen_cmd(LADDR(&own), 0, LADDR(&L), s->n, s->c, s->h, s->w, MD_SCALAR_MUL, 0, 0, 1, 0,
                                      PW_ONE, node);
    tensor_lnx(LADDR(&L), LADDR(&W), EX_TABLE_LEN, EX_LOG_TABLE, EX_COEFF_NUM, EX_LOG1P_COEFF, s->n, s->c, s->h,
               s->w, node);
    // L takes A's broadcast factors back, so the multiply reads it through A's broadcast strides
    // over C's shape.
    L = placed(&L, &L, A);
  }
  // Example: A = -2, B = 3 gives ln 2 x 3 ≈ 2.079 and C = e^2.079 = 8; the sign is set at the end.
  pw_op(C, &L, B, TENSOR_OP_MUL, node);
  tensor_ex(LADDR(C), LADDR(t1), EX_TABLE_LEN, EX_INT_TABLE, EX_EXP_TABLE, EX_COEFF_NUM, EX_EXPM1_COEFF, C->shape.n,
            C->shape.c, C->shape.h, C->shape.w, node);
  // NaN where A < 0 and B is no integer.
  tensor_t m = pw_integer_mask(t1, t2, B, node);
  // m = ones where B is no integer; n = ones where A < 0.
  m = pw_opk(t2, &m, PW_ALL, TENSOR_OP_XOR, node);
  tensor_t n = pw_ksel(t1, 0u, A, TENSOR_OP_CMP_ASSIGN, PW_ALL, node);
  m = pw_op(t2, &m, &n, TENSOR_OP_AND, node);
  // ORing the NaN pattern into a non-negative C sets the exponent field to all ones and the quiet
  // bit, so the value is NaN whatever C held. Example: A = -2, B = 0.5.
  m = pw_opk(t2, &m, PW_NAN, TENSOR_OP_AND, node);
  pw_op(C, C, &m, TENSOR_OP_OR, node);
  // 0 or inf where A's exponent field is all zeros or all ones (x + 1/x is
  // inf exactly there) or B is infinite.
  tensor_t e = pw_opk(t1, A, PW_INF, TENSOR_OP_AND, node);
  // 1/e + e exceeds FLT_MAX only when e is zero (a zero or denormal A) or infinite (an infinite or
  // NaN A). For every normal exponent, 2^k + 2^-k stays finite.
  m = pw_kop(t2, PW_ONE, &e, TENSOR_OP_DIV, node);
  m = pw_op(t2, &m, &e, TENSOR_OP_ADD, node);
  m = pw_selk(t2, &m, PW_FLT_MAX, TENSOR_OP_CMP_ASSIGN, PW_ALL, node);
  n = pw_opk(t1, B, PW_ABS, TENSOR_OP_AND, node);
  // n = ones where |B| > FLT_MAX, that is where B is infinite; a NaN B fails the comparison.
  n = pw_selk(t1, &n, PW_FLT_MAX, TENSOR_OP_CMP_ASSIGN, PW_ALL, node);
  m = pw_op(t2, &m, &n, TENSOR_OP_OR, node);
  tensor_t v = pw_opk(t1, A, PW_ABS, TENSOR_OP_AND, node);
  v = pw_opk(t1, &v, PW_ONE, TENSOR_OP_SUB, node);
  v = pw_op(t1, &v, B, TENSOR_OP_MUL, node);
  // inf where (|A| - 1) x B > 0, else 0. Examples: A = 0, B = 2 gives -2, so 0; A = 0, B = -1
  // gives 1, so inf; A = 0.5, B = +inf gives -inf, so 0.
  v = pw_selk(t1, &v, 0u, TENSOR_OP_CMP_ASSIGN, PW_INF, node);
  // pw_replace writes into m and v, so folded constants are filled into t2 and t1 first.
  m = pw_full(t2, &m, node);
  v = pw_full(t1, &v, node);
  pw_replace(C, &m, &v, node);
  // NaN where A or B is NaN: min(0, max(0, x)) is 0, or NaN for a NaN x.
  const tensor_t *operands[2] = {A, B};
  for (const tensor_t *x : operands) {
    // max(0, x) then min(0, ...): x = 5 gives 5 then 0, x = -3 gives 0 then 0, and a NaN x stays
    // NaN, so adding it makes C NaN.
    n = pw_kop(t1, 0u, x, TENSOR_OP_MAX, node);
    n = pw_kop(t1, 0u, &n, TENSOR_OP_MIN, node);
    pw_op(C, C, &n, TENSOR_OP_ADD, node);
  }
  // 1 where B = +-0, A = 1, or |A| = 1 and B is infinite.
  m = pw_opk(t1, B, PW_ABS, TENSOR_OP_AND, node);
  // m = ones where B is +0 or -0 (|B| has every bit clear); n = ones where A's bits are those of
  // 1.0.
  m = pw_selk(t1, &m, 0u, TENSOR_OP_EQ_ASSIGN, PW_ALL, node);
  n = pw_selk(t2, A, PW_ONE, TENSOR_OP_EQ_ASSIGN, PW_ALL, node);
  m = pw_op(t1, &m, &n, TENSOR_OP_OR, node);
  n = pw_opk(t2, A, PW_ABS, TENSOR_OP_AND, node);
  // n is PW_ABS where |A| = 1, so ANDing with B gives |B|, which equals inf only for an infinite
  // B. Example: A = -1, B = -inf gives 1.
  n = pw_selk(t2, &n, PW_ONE, TENSOR_OP_EQ_ASSIGN, PW_ABS, node);
  n = pw_op(t2, &n, B, TENSOR_OP_AND, node);
  n = pw_selk(t2, &n, PW_INF, TENSOR_OP_EQ_ASSIGN, PW_ALL, node);
  m = pw_op(t1, &m, &n, TENSOR_OP_OR, node);
  m = pw_full(t1, &m, node);
  // v = 1.0 where m is set and 0 elsewhere. This step runs after the NaN step, so A = NaN with B =
  // 0 gives 1.
  v = pw_opk(t2, &m, PW_ONE, TENSOR_OP_AND, node);
  pw_replace(C, &m, &v, node);
  // The sign of A where B is an odd integer: trunc(min(|B|, 2^30)) odd.
  m = pw_integer_mask(t1, t2, B, node);
  n = pw_opk(t1, B, PW_ABS, TENSOR_OP_AND, node);
  // Every float from 2^24 up is even. Capping at 2^30, which is even and within int range for
  // SFU_F2I, keeps the parity right and makes an infinite or huge B count as even.
  n = pw_opk(t1, &n, PW_2_30, TENSOR_OP_MIN, node);
  n = pw_f2i(t1, &n, node);
  n = pw_opk(t1, &n, 1u, TENSOR_OP_AND, node);
  n = pw_selk(t1, &n, 1u, TENSOR_OP_EQ_ASSIGN, PW_SIGN, node);
  n = pw_op(t1, &n, &m, TENSOR_OP_AND, node);
  // n holds A's sign bit where B is an odd integer, so the XOR flips C there. Example: A = -2, B =
  // 3 turns 8 into -8, and A = -0, B = 3 gives -0.
  n = pw_op(t1, &n, A, TENSOR_OP_AND, node);
  pw_op(C, C, &n, TENSOR_OP_XOR, node);
}

void tensor_depthwise(tensor_t *C, tensor_t *A, tensor_t *F, tensor_t *B, const int param[9],
                      cmd_id_node_t *node) {
  ASSERT_FS(is_bcast(A) == FALSE);
  ASSERT_FS(is_bcast(C) == FALSE);
  ASSERT_FS(is_bcast(F) == FALSE);
  ASSERT_FS(A->constant == FALSE);
  ASSERT_FS(C->constant == FALSE);
  ASSERT_FS(F->constant == FALSE);
  ASSERT_FS(is_align(A) == TRUE);
  ASSERT_FS(is_align(C) == TRUE);
  ASSERT_FS(CONFILICT_IS_FATAL_FLAG == FALSE || confilict(A, C) == FALSE);
  ASSERT_FS(CONFILICT_IS_FATAL_FLAG == FALSE || confilict(A, F) == FALSE);
  ASSERT_FS(CONFILICT_IS_FATAL_FLAG == FALSE || confilict(C, F) == FALSE);
  // param[8] turns the bias on; the bias checks apply only then, and the bias address is passed
  // only when the flag is exactly 1.
  const int has_bias = param[8];
  if (has_bias) {
    ASSERT_FS(is_bcast(B) == FALSE);
    ASSERT_FS(B->constant == FALSE);
    ASSERT_FS(CONFILICT_IS_FATAL_FLAG == FALSE || confilict(A, B) == FALSE);
    ASSERT_FS(CONFILICT_IS_FATAL_FLAG == FALSE || confilict(C, B) == FALSE);
  }
  // param[0] to param[5] go to the command in order, then param[7] before param[6].
  atomic_depthwise_gen_cmd(LADDR(A), LADDR(C), LADDR(F), has_bias == 1 ? LADDR(B) : 0, A->shape.n,
                           A->shape.c, A->shape.h, A->shape.w, C->shape.h, C->shape.w, F->shape.h,
                           F->shape.w, param[0], param[1], param[2], param[3], param[4], param[5],
                           param[7], param[6], has_bias, node);
}
