// One-command tensor operations on lane-local float32 and int32 tensors.
#include "cmd/tensor_ops.h"

#include <string.h>

#include "runtime/assert.h"
#include "runtime/regs.h"


// Every tensor operand address handed to a command generator passes through here to get
// LOCAL_ADDR_TAG set; a constant operand's address slot is given 0 instead.
static u32 tag(u32 local) { return local | LOCAL_ADDR_TAG; }

// One tensor-arithmetic command over three operands with the one stride record.
static void arith(u32 A, u32 B, u32 R, tensor_op_t op, int A_is_const, u32 A_const,
                  int B_is_const, u32 B_const, const dim4_t *shape, const dim4_t *stride,
                  cmd_id_node_t *node) {
  // One stride record is derived from the shape, the caller's stride and R, and is passed below
  // for all three operands, so A, B and R must share one layout.
  dim4_t s;
  get_default_local_stride(&s, shape, stride, R);
  // A constant operand takes 0 as its address and its raw 32 bits in the matching const field.
  atomic_tensor_arithmetic_gen_cmd(A_is_const ? 0 : tag(A), B_is_const ? 0 : tag(B), tag(R), shape,
                                   0, 0, 0, &s, &s, &s, op, 0, A_is_const, A_const, B_is_const,
                                   B_const, 0, node);
}

// ---- Tensor arithmetic family ----

void tensor_i32_logical(u32 A, u32 B, u32 R, int op, int B_is_const, u32 B_const,
                        const dim4_t *shape, const dim4_t *stride, cmd_id_node_t *node) {
  // An op of -1 means bitwise NOT: it is rewritten as XOR with the constant 0xffffffff, replacing
  // any B given, so 0x0000000f becomes 0xfffffff0.
  if (op == -1) {
    op = TENSOR_OP_XOR;
    B_is_const = 1;
    B_const = 0xffffffffu;
  }
  // A is always a tensor here; only B may be a constant.
  arith(A, B, R, (tensor_op_t)op, 0, 0, B_is_const, B_const, shape, stride, node);
}

void tensor_i32_not(u32 A, u32 R, const dim4_t *shape, const dim4_t *stride, cmd_id_node_t *node) {
  // B is passed as 0 because op -1 always replaces it with the all-ones constant.
  tensor_i32_logical(A, 0, R, -1, 0, 0, shape, stride, node);
}

// Defines an entry that combines two lane-local tensors with one op.
#define BINARY_OP(name, op)                                                                \
  void name(u32 A, u32 B, u32 R, const dim4_t *shape, const dim4_t *stride,              \
            cmd_id_node_t *node) {                                                       \
    arith(A, B, R, op, 0, 0, 0, 0, shape, stride, node);                                   \
  }
// Defines an entry whose second operand is the constant C in B's slot, passed as raw bits, so the
// f32 entries expect C as a float bit pattern.
#define CONST_OP(name, op)                                                                 \
  void name(u32 A, u32 C, u32 R, const dim4_t *shape, const dim4_t *stride,              \
            cmd_id_node_t *node) {                                                       \
    arith(A, 0, R, op, 0, 0, 1, C, shape, stride, node);                                   \
  }

// The i32 and f32 entries reach arith the same way and differ only in op.
BINARY_OP(tensor_i32_and, TENSOR_OP_AND)
BINARY_OP(tensor_i32_or, TENSOR_OP_OR)
BINARY_OP(tensor_i32_xor, TENSOR_OP_XOR)
BINARY_OP(tensor_i32_shift, TENSOR_OP_SHIFT)
CONST_OP(tensor_i32_const_and, TENSOR_OP_AND)
CONST_OP(tensor_i32_const_or, TENSOR_OP_OR)
CONST_OP(tensor_i32_const_xor, TENSOR_OP_XOR)
CONST_OP(tensor_i32_const_shift, TENSOR_OP_SHIFT)
BINARY_OP(tensor_f32_add, TENSOR_OP_ADD)
BINARY_OP(tensor_f32_prod, TENSOR_OP_MUL)
BINARY_OP(tensor_f32_max, TENSOR_OP_MAX)
BINARY_OP(tensor_f32_min, TENSOR_OP_MIN)
BINARY_OP(tensor_f32_mac, TENSOR_OP_MAC)
CONST_OP(tensor_f32_const_prod, TENSOR_OP_MUL)
CONST_OP(tensor_f32_const_max, TENSOR_OP_MAX)
CONST_OP(tensor_f32_const_min, TENSOR_OP_MIN)
CONST_OP(tensor_f32_const_mac, TENSOR_OP_MAC)

void tensor_f32_const_min_keep_nan(u32 A, u32 C, u32 R, const dim4_t *shape, const dim4_t *stride,
                                   cmd_id_node_t *node) {
  // Unlike tensor_f32_const_min, the constant sits in A's slot and the tensor in B's.
  arith(0, A, R, TENSOR_OP_MIN, 1, C, 0, 0, shape, stride, node);
}

void tensor_f32_const_max_keep_nan(u32 A, u32 C, u32 R, const dim4_t *shape, const dim4_t *stride,
                                   cmd_id_node_t *node) {
  // Same swapped operand order as the min variant above.
  arith(0, A, R, TENSOR_OP_MAX, 1, C, 0, 0, shape, stride, node);
}

void tensor_f32_eltwise_binary(u32 A, u32 B, u32 R, tensor_op_t op, const dim4_t *shape,
                               const dim4_t *stride, cmd_id_node_t *node) {
  arith(A, B, R, op, 0, 0, 0, 0, shape, stride, node);
}

void tensor_f32_const_eltwise_binary(u32 A, u32 R, tensor_op_t op, float C, const dim4_t *shape,
                                     const dim4_t *stride, cmd_id_node_t *node) {
  // f32_bits turns the float into the bit pattern the const field takes.
  arith(A, 0, R, op, 0, 0, 1, f32_bits(C), shape, stride, node);
}

void tensor_f32_const_assign(u32 R, u32 C, const dim4_t *shape, const dim4_t *stride,
                             cmd_id_node_t *node) {
  // Neither slot reads a tensor, so the result depends only on C and every element of R is set to
  // it.
  arith(0, 0, R, TENSOR_OP_AND, 1, C, 1, C, shape, stride, node);  // C AND C = C
}

void tensor_copy(u32 A, u32 R, const dim4_t *shape, const dim4_t *stride, cmd_id_node_t *node) {
  // Only an exact address match is skipped; nothing is issued then.
  if (A == R) return;
  arith(A, 0, R, TENSOR_OP_COPY, 0, 0, 0, 0, shape, stride, node);
}

// ---- Select family ----

static void select_cmd(u32 A, int A_is_const, u32 A_const, u32 B, int B_is_const, u32 B_const, u32 R,
                   tensor_op_t op, u32 C1, const dim4_t *shape, const dim4_t *stride,
                   cmd_id_node_t *node) {
  // Same stride handling as arith: one record serves all three operands.
  dim4_t s;
  get_default_local_stride(&s, shape, stride, R);
  // Like arith's command, with C1 as the select generator's extra value.
  atomic_tensor_arithmetic_issue_select_gen_cmd(A_is_const ? 0 : tag(A), B_is_const ? 0 : tag(B),
                                                tag(R), shape, 0, 0, 0, &s, &s, &s, op, 0,
                                                A_is_const, A_const, B_is_const, B_const, C1, 0,
                                                node);
}

void tensor_f32_const_equal_assign(u32 A, u32 C0, u32 R, u32 C1, const dim4_t *shape,
                                   const dim4_t *stride, cmd_id_node_t *node) {
  // A is compared with the constant C0 placed in B's slot.
  select_cmd(A, 0, 0, 0, 1, C0, R, TENSOR_OP_EQ_ASSIGN, C1, shape, stride, node);
}

void tensor_i32_const_equal_assign(u32 A, u32 C0, u32 R, u32 C1, const dim4_t *shape,
                                   const dim4_t *stride, cmd_id_node_t *node) {
  // The i32 form forwards its bit patterns unchanged to the f32 form.
  tensor_f32_const_equal_assign(A, C0, R, C1, shape, stride, node);
}

void tensor_i32_equal_assign(u32 A, u32 B, u32 R, u32 C1, const dim4_t *shape,
                             const dim4_t *stride, cmd_id_node_t *node) {
  // Both compared operands are tensors here; only C1 is a constant.
  select_cmd(A, 0, 0, B, 0, 0, R, TENSOR_OP_EQ_ASSIGN, C1, shape, stride, node);
}

void tensor_f32_const_cmp_assign(u32 A, u32 R, int greater, float C0, float C1,
                                 const dim4_t *shape, const dim4_t *stride, cmd_id_node_t *node) {
  dim4_t s;
  get_default_local_stride(&s, shape, stride, R);
  // Greater puts A in the first slot and C0 as the second constant; less swaps them, C0 first and
  // A second, so one CMP_ASSIGN op covers both directions, with C1 landing in a different argument
  // position in each call.
  if (greater)
    atomic_tensor_arithmetic_gen_cmd_all(tag(A), 0, tag(R), shape, 0, 0, 0, &s, &s, &s,
                                         TENSOR_OP_CMP_ASSIGN, 0, 0, 0, 1, f32_bits(C0),
                                         f32_bits(C1), 0, 0, node);
  else
    atomic_tensor_arithmetic_gen_cmd_all(0, tag(A), tag(R), shape, 0, 0, 0, &s, &s, &s,
                                         TENSOR_OP_CMP_ASSIGN, 0, 1, f32_bits(C0), 0, 0,
                                         f32_bits(C1), 0, 0, node);
}

// Reverses f32_bits by copying the four bytes, so a u32 constant can be passed to the float-taking
// tensor_f32_const_cmp_assign.
static float bits_f32(u32 u) {
  float f;
  memcpy(&f, &u, 4);
  return f;
}

void tensor_f32_const_greater_assign(u32 A, u32 C0, u32 R, u32 C1, const dim4_t *shape,
                                     const dim4_t *stride, cmd_id_node_t *node) {
  // C0 and C1 arrive as bit patterns, become floats here and are turned back into bits inside
  // tensor_f32_const_cmp_assign.
  tensor_f32_const_cmp_assign(A, R, 1, bits_f32(C0), bits_f32(C1), shape, stride, node);
}

void tensor_f32_const_less_assign(u32 A, u32 C0, u32 R, u32 C1, const dim4_t *shape,
                                  const dim4_t *stride, cmd_id_node_t *node) {
  tensor_f32_const_cmp_assign(A, R, 0, bits_f32(C0), bits_f32(C1), shape, stride, node);
}

// ---- Aligned family ----

// The aligned and special-function operations run in the engine's aligned
// layout; a stride record given with them must describe that layout.
#define CHECK_ALIGNED_STRIDE(stride, shape)                                                   \
  ASSERT(stride == NULL || shape->c == 1 || stride->c == 0 || stride->h == 0 ||              \
             stride->c == ALIGN(stride->h * shape->h, EU_NUM),                                \
         "stride is not aligned!")

void tensor_f32_aligned_binary(u32 A, u32 B, u32 R, md_scalar_op_t op, const dim4_t *shape,
                               const dim4_t *stride, cmd_id_node_t *node) {
  // The check passes when stride is NULL, C is 1, or the c or h stride is 0; otherwise the c
  // stride must equal the h stride times H rounded up to EU_NUM, so an h stride of 4 with H of 5
  // needs a c stride of ALIGN(20, EU_NUM).
  CHECK_ALIGNED_STRIDE(stride, shape);
  // The stride record goes no further than the check: this command takes only the four extents.
  atomic_mdscalar_operation_gen_cmd_(tag(A), tag(B), tag(R), shape->n, shape->c, shape->h,
                                     shape->w, op, 0, 0, 0, 0, 0, node);
}

// Each aligned entry is tensor_f32_aligned_binary with a fixed op.
#define ALIGNED_OP(name, op)                                                                   \
  void name(u32 A, u32 B, u32 R, const dim4_t *shape, const dim4_t *stride,                  \
            cmd_id_node_t *node) {                                                           \
    tensor_f32_aligned_binary(A, B, R, op, shape, stride, node);                               \
  }
ALIGNED_OP(tensor_f32_aligned_add, MD_SCALAR_ADD)
ALIGNED_OP(tensor_f32_aligned_sub, MD_SCALAR_SUB)
ALIGNED_OP(tensor_f32_aligned_mul, MD_SCALAR_MUL)
ALIGNED_OP(tensor_f32_aligned_div, MD_SCALAR_DIV)

void tensor_f32_const_aligned_binary(u32 A, u32 R, int inversed, md_scalar_op_t op, float C,
                                     const dim4_t *shape, const dim4_t *stride,
                                     cmd_id_node_t *node) {
  CHECK_ALIGNED_STRIDE(stride, shape);
  const u32 c = f32_bits(C);
  // A fills both tensor slots and c both constant fields; exactly one of the two flags is set,
  // chosen by inversed, and it decides which side the constant takes.
  atomic_mdscalar_operation_gen_cmd_(tag(A), tag(A), tag(R), shape->n, shape->c, shape->h,
                                     shape->w, op, 0, inversed != 0, inversed == 0, c, c, node);
}

#define CONST_ALIGNED_OP(name, inversed, op)                                                   \
  void name(u32 A, u32 C, u32 R, const dim4_t *shape, const dim4_t *stride,                  \
            cmd_id_node_t *node) {                                                           \
    tensor_f32_const_aligned_binary(A, R, inversed, op, bits_f32(C), shape, stride, node);    \
  }
// The _inversed entries differ from their plain forms only in passing inversed as 1.
CONST_ALIGNED_OP(tensor_f32_const_aligned_add, 0, MD_SCALAR_ADD)
CONST_ALIGNED_OP(tensor_f32_const_aligned_sub, 0, MD_SCALAR_SUB)
CONST_ALIGNED_OP(tensor_f32_const_aligned_mul, 0, MD_SCALAR_MUL)
CONST_ALIGNED_OP(tensor_f32_const_aligned_div, 0, MD_SCALAR_DIV)
CONST_ALIGNED_OP(tensor_f32_const_aligned_sub_inversed, 1, MD_SCALAR_SUB)
CONST_ALIGNED_OP(tensor_f32_const_aligned_div_inversed, 1, MD_SCALAR_DIV)

void tensor_f32_const_greater_select(u32 A, u32 C0, u32 P, u32 Q, u32 R, const dim4_t *shape,
                                     const dim4_t *stride, cmd_id_node_t *node) {
  CHECK_ALIGNED_STRIDE(stride, shape);
  // C0 goes in untagged, as a value rather than an address, and R is given for both output slots.
  atomic_md_cmp_gen_cmd(tag(A), C0, tag(P), tag(Q), tag(R), tag(R), shape->n, shape->c, shape->h, shape->w, 0, 1, 0,
                        0, 0, 0, 0, 0, 2, node);
}

// ---- Special-function family ----

void tensor_f32_rsqrt(u32 A, u32 Y, const dim4_t *shape, const dim4_t *stride,
                      cmd_id_node_t *node) {
  (void)stride;
  // The stride is ignored and, unlike the other special-function entries, never checked.
  atomic_md_sfu_gen_cmd(tag(A), tag(Y), shape->n, shape->c, shape->h, shape->w, 0, SFU_RSQ, 0,
                        node);
}

void tensor_f32_norm_a(u32 A, u32 Y, const dim4_t *shape, const dim4_t *stride,
                       cmd_id_node_t *node) {
  CHECK_ALIGNED_STRIDE(stride, shape);
  // Same call as norm_b except for the function code.
  atomic_md_sfu_gen_cmd(tag(A), tag(Y), shape->n, shape->c, shape->h, shape->w, 0, SFU_NORMA, 0,
                        node);
}

void tensor_f32_norm_b(u32 A, u32 Y, const dim4_t *shape, const dim4_t *stride,
                       cmd_id_node_t *node) {
  CHECK_ALIGNED_STRIDE(stride, shape);
  atomic_md_sfu_gen_cmd(tag(A), tag(Y), shape->n, shape->c, shape->h, shape->w, 0, SFU_NORMB, 0,
                        node);
}

void tensor_f32_taylor(u32 A, u32 Y, u64 table, int coef_num, const dim4_t *shape,
                       const dim4_t *stride, cmd_id_node_t *node) {
  CHECK_ALIGNED_STRIDE(stride, shape);
  // The table address is cut to its low 32 bits, and coef_num goes in the count field.
  atomic_md_sfu_gen_cmd_(tag(A), tag(Y), shape->n, shape->c, shape->h, shape->w, coef_num,
                         SFU_TAILOR, (u32)table, node);
}

void tensor_u8_lookup(u32 index, u32 result, u64 table, int entries, const dim4_t *shape,
                      const dim4_t *stride, cmd_id_node_t *node) {
  CHECK_ALIGNED_STRIDE(stride, shape);
  // The table address, cut to 32 bits, comes first; only the index and result tensors are tagged.
  atomic_table_lookup_gen_cmd_((u32)table, tag(index), tag(result), shape->n, shape->c, shape->h,
                               shape->w, entries, 1, node);
}
