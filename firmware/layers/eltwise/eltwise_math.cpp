// Power, ELU, bias, threshold, log, exp and BNLL over flat runs of floats.
#include "layers/eltwise/eltwise_math.h"

#include <math.h>
#include <string.h>

#include "cmd/bd_md.h"
#include "cmd/gdma.h"
#include "cmd/local_mem.h"
#include "cmd/tensor_slice.h"
#include "cmd/tensor_view.h"
#include "local/compare_select.h"
#include "local/math.h"
#include "local/tagged_math.h"
#include "runtime/assert.h"
#include "runtime/engine_wait.h"

u32 eltwise_math_buffer_bytes(int L) { return (u32)ceil_div(ceil_div(L, EU_NUM), NPU_NUM) * 128u; }

// The element count of an entry: extents of 2^31 or more (negative here) and
// products beyond what one count holds are refused.
static int count_of(i64 a, i64 b, i64 c, i64 d) {
  ASSERT_FS(a >= 0 && b >= 0 && c >= 0 && d >= 0);
  const i64 count = a * b * c * d;
  ASSERT_FS(count <= 0x7fffffff, "count=%d x %d x %d x %d", (int)a, (int)b, (int)c, (int)d);
  return (int)count;
}

static void load_piece(u32 offset, u64 addr, int L, cmd_id_node_t *node) {
  matrix_move_gen_cmd(offset, 0, addr, EU_NUM, 1, L, GDMA_VALUE_FORMAT_FLOAT32, GDMA_VALUE_DIR_S2L, 0, node);
}
static void store_piece(u32 offset, u64 addr, int L, cmd_id_node_t *node) {
  matrix_move_gen_cmd(offset, 0, addr, EU_NUM, 1, L, GDMA_VALUE_FORMAT_FLOAT32, GDMA_VALUE_DIR_L2S, 0, node);
}

// R = A op constant on a piece of `rows` sections.
static void scalar_op(u32 A, u32 R, int rows, md_scalar_op_t op, float value, int result_add, cmd_id_node_t *node) {
  md_scalar_acc(op, operand_at(A), operand_f32(value), R, dim4(1, rows, 1, EU_NUM), result_add, node);
}
// R = constant - A.
static void negate(u32 A, u32 R, int rows, cmd_id_node_t *node) {
  md_scalar(MD_SCALAR_SUB, operand_bits(0), operand_at(A), R, dim4(1, rows, 1, EU_NUM), node);
}

// Runs `routine` on each of the t pieces of `total` elements (the first
// total mod t one longer), every address advanced by the piece. Counts of
// billions take more pieces than the node's ids count: they restart when
// they near their end.
template <class F>
static void for_each_piece(int k, int total, cmd_id_node_t *node, F routine) {
  if (total == 0) return;
  const int t = get_slice_num_elemwise_fixw(k, total);
  u64 done = 0;
  for (int i = 0; i < t; i++) {
    fix_cmd_node_overflow(node);
    const int L = total / t + (i < total % t ? 1 : 0);
    routine(4u * done, L);
    done += (u64)L;
  }
}

// The first ceil(total / t) elements: the one piece log, exp and BNLL reach.
static int first_piece(int k, int total) {
  if (total == 0) return 0;
  const int t = get_slice_num_elemwise_fixw(k, total);
  return (int)ceil_div(total, t);
}

// ---- Power ----

// Exponents of at most this magnitude take the chain of multiplies; larger
// ones (and the infinities) square and multiply over the exponent's bits.
#define POWER_CHAIN_MAX 32
// Squarings beyond this many change nothing: every |x| other than 1 (the
// closest floats are 1 +- 2^-24) has reached 0 or inf, 1 stays 1 and NaN NaN.
#define POWER_SQUARINGS_MAX 64

static const u32 F32_NAN_BITS = 0xffc00000u;
static const u32 F32_NEG_ZERO_BITS = 0x80000000u;

// An exponent with no fraction (the infinities count as even integers: x^inf
// is the limit of x^(2k)).
static int power_is_integer(float p) { return isinf(p) || (p == p && p == truncf(p)); }

static float bits_f32(u32 u) {
  float f;
  memcpy(&f, &u, 4);
  return f;
}

// R = A > B ? C : D with C a constant, D the tensor at D; A or B a constant;
// Y is scratch.
static void select_over(u32 A, int A_const, float A_value, u32 B, int B_const, float B_value, float C_value, u32 D,
                        u32 Y, u32 R, int rows, cmd_id_node_t *node) {
  md_cmp_gen_cmd(A, B, 0, D, Y, R, 1, rows, 1, EU_NUM, A_const, B_const, 1, 0, A_value, B_value, C_value, 0.0f, 2,
                 node);
}
// R = A > 0 ? C : D for constants C and D.
static void select_consts(u32 A, float C_value, float D_value, u32 R, int rows, cmd_id_node_t *node) {
  md_cmp_gen_cmd_lite(A, 0, 0, R, 1, rows, 1, EU_NUM, 0, 1, 0.0f, 0.0f, C_value, D_value, 2, node);
}

// X = X^p for an integer |p| above the chain's reach, or p infinite: base
// 1/X for a negative p (so a result in the denormal range keeps its value),
// squared once per factor 2 of |p|, then square and multiply over its odd
// part (below 2^24). At most 2 + 64 + 2 x 24 commands.
static void power_by_squaring(u32 X, u32 acc, float p, int rows, cmd_id_node_t *node) {
  const dim4_t shape = dim4(1, rows, 1, EU_NUM);
  if (p < 0) md_scalar(MD_SCALAR_DIV, operand_f32(1.0f), operand_at(X), X, shape, node);
  float m = fabsf(p);
  int squarings = 0;
  if (isinf(m)) {
    squarings = POWER_SQUARINGS_MAX;
    m = 1.0f;
  } else {
    while (squarings < POWER_SQUARINGS_MAX && fmodf(m, 2.0f) == 0.0f) {
      m *= 0.5f;
      squarings++;
    }
    if (fmodf(m, 2.0f) == 0.0f) m = 1.0f;  // the squarings already decided every value
  }
  for (int i = 0; i < squarings; i++) md_scalar(MD_SCALAR_MUL, operand_at(X), operand_at(X), X, shape, node);
  u32 odd = (u32)m;  // below 2^24: a float's odd integer part
  md_scalar(MD_SCALAR_MUL, operand_at(X), operand_f32(1.0f), acc, shape, node);
  for (odd >>= 1; odd != 0; odd >>= 1) {
    md_scalar(MD_SCALAR_MUL, operand_at(X), operand_at(X), X, shape, node);
    if (odd & 1u) md_scalar(MD_SCALAR_MUL, operand_at(acc), operand_at(X), acc, shape, node);
  }
  md_scalar(MD_SCALAR_ADD, operand_at(acc), operand_bits(F32_NEG_ZERO_BITS), X, shape, node);
}

static void nodechip_power_forward_internal(cmd_id_node_t *node, u64 input, u64 output, float power, float scale,
                                            float shift, float power_scale, int L) {
  (void)power_scale;
  const u32 B = eltwise_math_buffer_bytes(L);
  const int rows = (int)ceil_div(L, EU_NUM);
  const dim4_t shape = dim4(1, rows, 1, EU_NUM);
  const u32 local_mem_usage = 5 * B;
  ASSERT_FS(local_mem_usage <= (1<<19));
  const u32 X = LOCAL_ADDR_TAG | 0, base = LOCAL_ADDR_TAG | B, scratch = LOCAL_ADDR_TAG | (2 * B),
            mask = LOCAL_ADDR_TAG | (3 * B), work = LOCAL_ADDR_TAG | (4 * B);
  load_piece(0, input, L, node);
  // The result does not depend on x: x^0 = 1 (a NaN x too), and with scale 0
  // the base is the shift.
  if (power == 0.0f || scale == 0.0f) {
    const float value = power == 0.0f ? 1.0f : (float)pow((double)shift, (double)power);
    md_scalar(MD_SCALAR_ADD, operand_bits(0), operand_f32(value), X, shape, node);
    store_piece(0, output, L, node);
    return;
  }
  if (fabsf(scale - 1.0f) > 1e-6f) scalar_op(X, X, rows, MD_SCALAR_MUL, scale, 0, node);
  if (fabsf(shift) > 1e-6f) scalar_op(X, X, rows, MD_SCALAR_ADD, shift, 0, node);
  if (power != power) {
    // x^NaN is NaN but for x = 1: mask = ((x - 1)^2 > 0 ? NaN : 1), plus
    // (x - 1) x 0, which is NaN for a NaN or infinite x.
    scalar_op(X, work, rows, MD_SCALAR_SUB, 1.0f, 0, node);
    md_scalar(MD_SCALAR_MUL, operand_at(work), operand_at(work), work, shape, node);
    select_consts(work, bits_f32(F32_NAN_BITS), 1.0f, mask, rows, node);
    scalar_op(work, work, rows, MD_SCALAR_MUL, 0.0f, 0, node);
    md_scalar(MD_SCALAR_ADD, operand_at(mask), operand_at(work), X, shape, node);
  } else if (power == 1.0f) {
  } else if (power_is_integer(power)) {
    const float n = fabsf(power);
    if (power == 2.0f) {
      md_scalar(MD_SCALAR_MUL, operand_at(X), operand_at(X), X, shape, node);
    } else if (n <= POWER_CHAIN_MAX) {
      tensor_xn(X, work, (int)power, 1, rows, 1, EU_NUM, node);
      // Adding -0 copies every value, -0 included.
      md_scalar(MD_SCALAR_ADD, operand_at(work), operand_bits(F32_NEG_ZERO_BITS), X, shape, node);
    } else {
      power_by_squaring(X, work, power, rows, node);
    }
  } else {
    // |x|^p = e^(p ln |x|) for normal x; NaN where x < 0 or x is NaN (the
    // zeros and infinities are set after). Denormal bases count as zeros.
    select_consts(X, 0.0f, bits_f32(F32_NAN_BITS), mask, rows, node);
    negate(X, scratch, rows, node);
    md_cmp_gen_cmd_lite(X, scratch, base, 0, 1, rows, 1, EU_NUM, 0, 0, 0.0f, 0.0f, 0.0f, 0.0f, 1, node);
    tensor_lnx(X, work, EX_TABLE_LEN, EX_LOG_TABLE, EX_COEFF_NUM, EX_LOG1P_COEFF, 1, rows, 1, EU_NUM, node);
    scalar_op(X, X, rows, MD_SCALAR_MUL, power, 0, node);
    tensor_ex(X, work, EX_TABLE_LEN, EX_INT_TABLE, EX_EXP_TABLE, EX_COEFF_NUM, EX_EXPM1_COEFF, 1, rows, 1, EU_NUM,
              node);
    md_scalar(MD_SCALAR_ADD, operand_at(X), operand_at(mask), X, shape, node);
    // |x| below the smallest normal: 0 to a positive power, inf to a negative
    // one; |x| infinite: the other way round.
    const float inf = bits_f32(0x7f800000u);
    select_over(0, 1, bits_f32(0x00800000u), base, 0, 0.0f, power > 0 ? 0.0f : inf, X, scratch, mask, rows, node);
    select_over(base, 0, 0.0f, 0, 1, bits_f32(0x7f7fffffu), power > 0 ? inf : 0.0f, mask, scratch, X, rows, node);
  }
  store_piece(0, output, L, node);
}

void nodechip_power_forward(u64 input, u64 output, float power, float scale, float shift, int n, int c, int h,
                            int w, cmd_id_node_t *node) {
  (void)h;
  (void)w;
  const float power_scale = power * scale;
  for_each_piece(POWER_BUFFERS, count_of(n, c, 1, 1), node, [&](u64 at, int L) {
    nodechip_power_forward_internal(node, input + at, output + at, power, scale, shift, power_scale, L);
  });
}

// ---- ELU ----

static void nodechip_elu_forward_internal(cmd_id_node_t *node, u64 input, u64 output, float alpha, float multiplier,
                                          int L) {
  const u32 B = eltwise_math_buffer_bytes(L);
  const int rows = (int)ceil_div(L, EU_NUM);
  const u32 local_mem_usage = 3 * B;
  ASSERT_FS(local_mem_usage <= (1<<19));
  const u32 X = LOCAL_ADDR_TAG | 0, R = LOCAL_ADDR_TAG | B, work = LOCAL_ADDR_TAG | (2 * B);
  load_piece(0, input, L, node);
  md_cmp_gen_cmd_lite(X, 0, R, 0, 1, rows, 1, EU_NUM, 0, 1, 0.0f, 0.0f, 0.0f, 0.0f, 1, node);
  // 1 - e^x (keeping a small x's digits), then its positive part:
  // -min(e^x - 1, 0).
  tensor_exm1(X, work, 1, 1, rows, 1, EU_NUM, node);
  md_cmp_gen_cmd_lite(X, 0, X, 0, 1, rows, 1, EU_NUM, 0, 1, 0.0f, 0.0f, 0.0f, 0.0f, 1, node);
  scalar_op(X, R, rows, MD_SCALAR_MUL, -alpha, 1, node);
  if (multiplier != 1.0f) scalar_op(R, R, rows, MD_SCALAR_MUL, multiplier, 0, node);
  store_piece(B, output, L, node);
}

void nodechip_elu_forward(u64 input, u64 output, float alpha, float multiplier, int n, int c, int h, int w,
                          cmd_id_node_t *node) {
  for_each_piece(ELU_BUFFERS, count_of(n, c, h, w), node, [&](u64 at, int L) {
    nodechip_elu_forward_internal(node, input + at, output + at, alpha, multiplier, L);
  });
}

// ---- Bias ----

static void nodechip_bias_forward_internal(cmd_id_node_t *node, u64 input, u64 bias, u64 output, int L) {
  const u32 B = eltwise_math_buffer_bytes(L);
  const int rows = (int)ceil_div(L, EU_NUM);
  const u32 local_mem_usage = 2 * B;
  ASSERT_FS(local_mem_usage <= (1<<19));
  load_piece(0, input, L, node);
  load_piece(B, bias, L, node);
  md_scalar(MD_SCALAR_ADD, operand_at(LOCAL_ADDR_TAG | 0), operand_at(LOCAL_ADDR_TAG | B), LOCAL_ADDR_TAG | 0,
            dim4(1, rows, 1, EU_NUM), node);
  store_piece(0, output, L, node);
}

void nodechip_bias_forward(u64 input, u64 bias, u64 output, int n, int c, int h, int w, cmd_id_node_t *node) {
  (void)h;
  (void)w;
  for_each_piece(BIAS_BUFFERS, count_of(n, c, 1, 1), node, [&](u64 at, int L) {
    nodechip_bias_forward_internal(node, input + at, bias + at, output + at, L);
  });
}

// ---- Threshold ----

// The comparison's maximum goes to B and its selection to 2B: neither may
// share the piece's buffer.
static void nodechip_threshold_forward_internal(cmd_id_node_t *node, u64 input, u64 output, float threshold,
                                                int L) {
  const u32 B = eltwise_math_buffer_bytes(L);
  const int rows = (int)ceil_div(L, EU_NUM);
  const u32 local_mem_usage = 3 * B;
  ASSERT_FS(local_mem_usage <= (1<<19));
  load_piece(0, input, L, node);
  md_cmp_gen_cmd(LOCAL_ADDR_TAG | 0, 0, 0, 0, LOCAL_ADDR_TAG | B, LOCAL_ADDR_TAG | (2 * B), 1, rows, 1, EU_NUM, 0, 1, 1,
                 1, 0.0f, threshold, 1.0f, 0.0f, 0, node);
  store_piece(2 * B, output, L, node);
}

void nodechip_threshold_forward(u64 input, u64 output, float threshold, int n, int c, int h, int w,
                                cmd_id_node_t *node) {
  (void)h;
  (void)w;
  for_each_piece(THRESHOLD_BUFFERS, count_of(n, c, 1, 1), node, [&](u64 at, int L) {
    nodechip_threshold_forward_internal(node, input + at, output + at, threshold, L);
  });
}

// ---- Log, exp and BNLL: no computing path ----
//
// Each refuses every request with elements, with the refusal its routine
// reaches after its loads; that refusal comes first, so that nothing is
// issued for a request it refuses.

static void nodechip_log_forward_internal(cmd_id_node_t *node, u64 input, u64 output, float scale, float shift,
                                          float inv_log_base, int L) {
  (void)input;
  (void)output;
  (void)scale;
  (void)shift;
  (void)inv_log_base;
  const u32 B = eltwise_math_buffer_bytes(L);
  const int rows = (int)ceil_div(L, EU_NUM);
  const u32 local_mem_usage = 3 * B;
  ASSERT_FS(local_mem_usage <= (1<<19));
  const u32 X = LOCAL_ADDR_TAG | 0, zeros = LOCAL_ADDR_TAG | B, nans = LOCAL_ADDR_TAG | (2 * B);
  // The selection names the zero buffer as its D and as both outputs: the
  // compare refuses it before its first command.
  md_cmp_gen_cmd(X, 0, nans, zeros, zeros, zeros, 1, rows, 1, EU_NUM, 0, 1, 0, 0, 0.0f, 0.0f, 0.0f, 0.0f, 0, node);
}

void nodechip_log_forward(u64 input, u64 output, float scale, float shift, float base, int n, int c, int h, int w,
                          cmd_id_node_t *node) {
  const float log_base = base <= 0.0f ? 1.0f : (float)log((double)base);
  ASSERT_FS(fabs(log_base) > (1e-6));
  const int L = first_piece(LOG_BUFFERS, count_of(n, c, h, w));
  if (L > 0) nodechip_log_forward_internal(node, input, output, scale, shift, 1.0f / log_base, L);
}

static void nodechip_exp_forward_internal(cmd_id_node_t *node, u64 input, u64 output, float inner_scale,
                                          float outer, int L) {
  (void)node;
  (void)input;
  (void)output;
  (void)inner_scale;
  (void)outer;
  const u32 B = eltwise_math_buffer_bytes(L);
  const u32 local_mem_usage = B;
  ASSERT_FS(local_mem_usage <= (1<<19));
  ASSERT_FS(0, "n x c must be 0: the layer computes no element (%d in its first piece)", L);
}

void nodechip_exp_forward(u64 input, u64 output, float base, float scale, float shift, int n, int c, int h, int w,
                          cmd_id_node_t *node) {
  (void)h;
  (void)w;
  const int natural = fabsf(base + 1.0f) < 1e-6f;
  const float log_base = natural ? 1.0f : (float)log((double)base);
  const float inner = log_base * scale;
  const float outer = fabsf(shift) < 1e-6f ? 1.0f
                      : natural           ? (float)exp((double)shift)
                                          : (float)pow((double)base, (double)shift);
  const int L = first_piece(EXP_BUFFERS, count_of(n, c, 1, 1));
  if (L > 0) nodechip_exp_forward_internal(node, input, output, inner, outer, L);
}

static void nodechip_bnll_forward_internal(cmd_id_node_t *node, u64 input, u64 output, int L) {
  (void)node;
  (void)input;
  (void)output;
  const u32 B = eltwise_math_buffer_bytes(L);
  const u32 local_mem_usage = 3 * B;
  ASSERT_FS(local_mem_usage <= (1<<19));
  ASSERT_FS(0, "n x c must be 0: the layer computes no element (%d in its first piece)", L);
}

void nodechip_bnll_forward(u64 input, u64 output, int n, int c, int h, int w, cmd_id_node_t *node) {
  (void)h;
  (void)w;
  const int L = first_piece(BNLL_BUFFERS, count_of(n, c, 1, 1));
  if (L > 0) nodechip_bnll_forward_internal(node, input, output, L);
}
