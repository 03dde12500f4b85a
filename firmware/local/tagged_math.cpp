// Exponential, logarithm, power and normalisation on tagged operands.
#include "local/tagged_math.h"

#include "runtime/assert.h"
#include "runtime/regs.h"
#include "cmd/bd_arith.h"
#include "cmd/local_mem.h"
#include "cmd/bd_conv.h"
#include "cmd/bd_md.h"
#include "cmd/tensor_ops.h"
#include "local/compare_select.h"
#include "local/math.h"

#define F32_ZERO 0x00000000u
#define F32_ONE 0x3F800000u
#define F32_MINUS_ONE 0xBF800000u
#define F32_TWO 0x40000000u
#define F32_NAN 0x7FC00000u
#define F32_MIN_NORMAL 0x00800000u
#define F32_MAX 0x7F7FFFFFu
#define F32_LOG_SPLIT 0x3F842108u         // 1 / (1 - 2^-5)
#define F32_MAX_BEFORE_SPLIT 0x7F700000u  // 1.875 x 2^127

static u32 tag(u32 local) { return local | LOCAL_ADDR_TAG; }

// R = A op K for the constant K (bits).
static void scalar_const(u32 A, u32 R, md_scalar_op_t op, u32 K, int N, int C, int H, int W,
                         cmd_id_node_t *node) {
  atomic_mdscalar_operation_gen_cmd(A, 0, R, N, C, H, W, op, 0, 0, 1, 0, K, node);
}
// R = K op A for the constant K (bits).
static void const_scalar(u32 K, u32 A, u32 R, md_scalar_op_t op, int N, int C, int H, int W,
                         cmd_id_node_t *node) {
  atomic_mdscalar_operation_gen_cmd(0, A, R, N, C, H, W, op, 0, 1, 0, K, 0, node);
}
static void scalar(u32 A, u32 B, u32 R, md_scalar_op_t op, int N, int C, int H, int W,
                   cmd_id_node_t *node) {
  atomic_mdscalar_operation_gen_cmd(A, B, R, N, C, H, W, op, 0, 0, 0, 0, 0, node);
}

// x = k + f: leaves e^f - 1 (the series) in x and e^k in w.
static void ex_parts(u32 x, u32 w, int table_len, u32 int_table, u32 exp_table, int n_coeff, u32 coeff_table, int N,
                     int C, int H, int W, cmd_id_node_t *node) {
  // Clamp to [-103, 88]: the upper bound as a lower bound of -x. The bound is
  // the compare's first operand, so that a NaN x (the comparison fails) is
  // kept and runs through to the result.
  md_cmp_gen_cmd(0, x, 0, 0, x, 0, N, C, H, W, 1, 0, 1, 1, -103.0f, 0.0f, 0.0f, 0.0f, 1, node);
  scalar_const(x, x, MD_SCALAR_MUL, F32_MINUS_ONE, N, C, H, W, node);
  md_cmp_gen_cmd(0, x, 0, 0, x, 0, N, C, H, W, 1, 0, 1, 1, -88.0f, 0.0f, 0.0f, 0.0f, 1, node);
  scalar_const(x, x, MD_SCALAR_MUL, F32_MINUS_ONE, N, C, H, W, node);
  // w = k = trunc(x) as a float; x = the fraction f.
  atomic_md_sfu_gen_cmd(x, w, N, C, H, W, 0, SFU_F2I, 0, node);
  atomic_table_lookup_gen_cmd(int_table, w, w, N, C, H, W, table_len, 1, node);
  scalar(x, w, x, MD_SCALAR_SUB, N, C, H, W, node);
  // w = e^k; x = e^f - 1.
  atomic_md_sfu_gen_cmd(w, w, N, C, H, W, 0, SFU_F2I, 0, node);
  atomic_table_lookup_gen_cmd(exp_table, w, w, N, C, H, W, table_len, 1, node);
  atomic_md_sfu_gen_cmd(x, x, N, C, H, W, n_coeff, SFU_TAILOR, coeff_table, node);
}

void tensor_ex(u32 x, u32 w, int table_len, u32 int_table, u32 exp_table, int n_coeff,
               u32 coeff_table, int N, int C, int H, int W, cmd_id_node_t *node) {
  // x = e^k (1 + (e^f - 1)).
  ex_parts(x, w, table_len, int_table, exp_table, n_coeff, coeff_table, N, C, H, W, node);
  scalar_const(x, x, MD_SCALAR_ADD, F32_ONE, N, C, H, W, node);
  scalar(x, w, x, MD_SCALAR_MUL, N, C, H, W, node);
}

void tensor_exm1(u32 x, u32 w, int negate, int N, int C, int H, int W, cmd_id_node_t *node) {
  // (e^f - 1) e^k + (e^k - 1), or (1 - e^k) - (e^f - 1) e^k: the series alone
  // for |x| < 1, no term cancelling elsewhere.
  ex_parts(x, w, EX_TABLE_LEN, EX_INT_TABLE, EX_EXP_TABLE, EX_COEFF_NUM, EX_EXPM1_COEFF, N, C, H, W, node);
  scalar(x, w, x, MD_SCALAR_MUL, N, C, H, W, node);
  if (negate) {
    const_scalar(F32_ONE, w, w, MD_SCALAR_SUB, N, C, H, W, node);
    scalar(w, x, x, MD_SCALAR_SUB, N, C, H, W, node);
  } else {
    scalar_const(w, w, MD_SCALAR_SUB, F32_ONE, N, C, H, W, node);
    scalar(x, w, x, MD_SCALAR_ADD, N, C, H, W, node);
  }
}

void tensor_lnx(u32 x, u32 w, int table_len, u32 log_table, int n_coeff, u32 coeff_table, int N,
                int C, int H, int W, cmd_id_node_t *node) {
  // x = m 2^e with m in [1 - 2^-5, 2 - 2^-4): ln x = ln 2^e + ln(1 + (m - 1)).
  // The split below 1 makes e = 0 for x just under 1, where m - 1 = x - 1 is
  // exact and the table adds nothing, so a result near 0 keeps its digits.
  // From 1.875 x 2^127 up (x times the split would overflow) and for +inf, x's
  // own power of two serves.
  scalar_const(x, w, MD_SCALAR_MUL, F32_LOG_SPLIT, N, C, H, W, node);
  atomic_md_cmp_gen_cmd(x, F32_MAX_BEFORE_SPLIT, x, w, w, w, N, C, H, W, 0, 1, 0, 0, 0, 0, 0, 0, 2, node);
  atomic_md_sfu_gen_cmd(w, w, N, C, H, W, 0, SFU_NORMA, 0, node);
  scalar(x, w, x, MD_SCALAR_DIV, N, C, H, W, node);
  atomic_md_sfu_gen_cmd(w, w, N, C, H, W, 0, SFU_NORMB, 0, node);
  atomic_table_lookup_gen_cmd(log_table, w, w, N, C, H, W, table_len, 1, node);
  scalar_const(x, x, MD_SCALAR_SUB, F32_ONE, N, C, H, W, node);
  atomic_md_sfu_gen_cmd(x, x, N, C, H, W, n_coeff, SFU_TAILOR, coeff_table, node);
  scalar(x, w, x, MD_SCALAR_ADD, N, C, H, W, node);
}

void tensor_ln(u32 x, u32 w, int table_len, u32 log_table, int n_coeff, u32 coeff_table, int N, int C,
               int H, int W, cmd_id_node_t *node) {
  const dim4_t shape = {N, C, H, W};
  // w = NaN where x < 0, 0 elsewhere; x = x OR w makes the negatives NaN.
  tensor_f32_const_less_assign(x, F32_ZERO, w, F32_NAN, &shape, NULL, node);
  tensor_i32_or(x, w, x, &shape, NULL, node);
  tensor_f32_const_max_keep_nan(x, F32_MIN_NORMAL, x, &shape, NULL, node);
  tensor_f32_const_min_keep_nan(x, F32_MAX, x, &shape, NULL, node);
  tensor_lnx(x, w, table_len, log_table, n_coeff, coeff_table, N, C, H, W, node);
}

void tensor_xn(u32 x, u32 y, int n, int N, int C, int H, int W, cmd_id_node_t *node) {
  if (x == y) {
    ASSERT_FS(n == 1 || n == 2, "in place only x^1 and x^2, n=%d", n);
    if (n == 2) scalar(x, x, x, MD_SCALAR_MUL, N, C, H, W, node);
    return;
  }
  // y starts as a copy of x (x times 1.0 keeps every value, whatever y held).
  scalar_const(x, y, MD_SCALAR_MUL, F32_ONE, N, C, H, W, node);
  if (n >= 2) {
    for (int i = 1; i < n; i++) scalar(y, x, y, MD_SCALAR_MUL, N, C, H, W, node);
  } else if (n == 0) {
    scalar(y, x, y, MD_SCALAR_DIV, N, C, H, W, node);
  } else if (n < 0) {
    for (int i = 1; i < -n; i++) scalar(y, x, y, MD_SCALAR_MUL, N, C, H, W, node);
    const_scalar(F32_ONE, y, y, MD_SCALAR_DIV, N, C, H, W, node);
  }
}

void tensor_sigmoid(u32 x, u32 y, u32 w, int N, int C, int H, int W, cmd_id_node_t *node) {
  const u32 X = tag(x), Y = tag(y), Wk = tag(w);
  atomic_md_scale_gen_cmd(X, Y, N, C, H, W, 0, F32_MINUS_ONE, node);
  tensor_ex(Y, Wk, EX_TABLE_LEN, EX_INT_TABLE, EX_EXP_TABLE, EX_COEFF_NUM, EX_EXPM1_COEFF, N, C,
            H, W, node);
  scalar_const(Y, Y, MD_SCALAR_ADD, F32_ONE, N, C, H, W, node);
  const_scalar(F32_ONE, Y, Y, MD_SCALAR_DIV, N, C, H, W, node);
}

void tensor_tanh(u32 x, u32 y, u32 w, int N, int C, int H, int W, cmd_id_node_t *node) {
  const u32 X = tag(x), Y = tag(y), Wk = tag(w);
  // q / (q + 2) with q = e^2x - 1: a small x keeps its digits.
  scalar_const(X, Y, MD_SCALAR_MUL, F32_TWO, N, C, H, W, node);
  tensor_exm1(Y, Wk, 0, N, C, H, W, node);
  scalar_const(Y, Wk, MD_SCALAR_ADD, F32_TWO, N, C, H, W, node);
  scalar(Y, Wk, Y, MD_SCALAR_DIV, N, C, H, W, node);
}

// 1 x 1 convolution of one item with the constant weight 1.0: c channels
// summed into one (added to it when `add`), or one channel copied into c.
static void conv_ones(u32 in, u32 out, int c, int oc, int H, int W, int add, cmd_id_node_t *node) {
  atomic_conv_neuron_gen_cmd(in, out, 0, 0, 1, c, H, W, 0, 0, oc, H, W, 1, F32_ONE, 1, 1, 1, 1, 0, 0, 0, 0, 1, 1, 0,
                             0, add, node);
}

// Rows or columns past the convolution engine's fields, which sum channels.
static int normalize_plane_is_wide(int H, int W) { return H > CONV_MAX_EXTENT || W > CONV_MAX_EXTENT; }

// tensor_normalize past the md commands' C field: item by item, the squares
// and the channel sums taken in channel pieces (the pieces' sums added into
// channel 0), the reciprocal root of the position's (or item's) sum spread
// back to every piece.
static void normalize_pieces(u32 X, u32 Y, u32 Wk, int N, int C, int H, int W, int across_spatial, u32 eps_bits,
                             cmd_id_node_t *node) {
  const u32 plane = eu_plane((u32)H * (u32)W) * 4u, item = lane_rows(0, (u32)C) * plane;
  const dim4_t xs = {0, (int)plane / 4, W, 1}, ss = {0, 0, 0, 0};
  for (int i = 0; i < N; i++) {
    const u32 x = X + (u32)i * item, y = Y + (u32)i * item, wk = Wk + (u32)i * item;
    for (int c0 = 0; c0 < C; c0 += md_c_piece_of(C, c0)) {
      const u32 at = (u32)(c0 / NPU_NUM) * plane;
      atomic_md_mul_gen_cmd(x + at, x + at, wk + at, 1, md_c_piece_of(C, c0), H, W, 0, node);
    }
    // Piece 0 first: its sum overwrites channel 0, which it has read.
    for (int c0 = 0; c0 < C; c0 += md_c_piece_of(C, c0))
      conv_ones(wk + (u32)(c0 / NPU_NUM) * plane, wk, md_c_piece_of(C, c0), 1, H, W, c0 > 0, node);
    if (!across_spatial) {
      atomic_md_add_const_gen_cmd(wk, wk, 1, 1, H, W, 0, eps_bits, node);
      atomic_md_sfu_gen_cmd(wk, wk, 1, 1, H, W, 0, SFU_RSQ, 0, node);
      // Spread to every channel, piece 0 last: it overwrites the source.
      for (int c0 = md_c_piece_of(C, 0); c0 < C; c0 += md_c_piece_of(C, c0))
        conv_ones(wk, wk + (u32)(c0 / NPU_NUM) * plane, 1, md_c_piece_of(C, c0), H, W, 0, node);
      conv_ones(wk, wk, 1, md_c_piece_of(C, 0), H, W, 0, node);
      for (int c0 = 0; c0 < C; c0 += md_c_piece_of(C, c0)) {
        const u32 at = (u32)(c0 / NPU_NUM) * plane;
        atomic_md_mul_gen_cmd(wk + at, x + at, y + at, 1, md_c_piece_of(C, c0), H, W, 0, node);
      }
      continue;
    }
    // The item's total in the first element of channel 0, then of every lane,
    // which each piece reads with strides 0.
    atomic_md_sum_gen_cmd(wk, wk, 1, 1, H, W, 0, node);
    atomic_md_add_const_gen_cmd(wk, wk, 1, 1, 1, 1, 0, eps_bits, node);
    atomic_md_sfu_gen_cmd(wk, wk, 1, 1, 1, 1, 0, SFU_RSQ, 0, node);
    conv_ones(wk, wk, 1, NPU_NUM, 1, 1, 0, node);
    for (int c0 = 0; c0 < C; c0 += md_c_piece_of(C, c0)) {
      const u32 at = (u32)(c0 / NPU_NUM) * plane;
      const dim4_t piece = {1, md_c_piece_of(C, c0), H, W};
      atomic_tensor_arithmetic_gen_cmd(x + at, wk, y + at, &piece, 0, 0, 0, &xs, &ss, &xs, TENSOR_OP_MUL, 0, 0, 0, 0,
                                       0, 0, node);
    }
  }
}

void tensor_normalize(u32 x, u32 y, u32 w, int N, int C, int H, int W, int across_spatial,
                      u32 eps_bits, cmd_id_node_t *node) {
  const u32 X = tag(x), Y = tag(y), Wk = tag(w);
  if (C >= 4096) {
    normalize_pieces(X, Y, Wk, N, C, H, W, across_spatial, eps_bits, node);
    return;
  }
  // w = x^2, then in every channel the sum over the channels at its position;
  // over the item, with a plane past the convolution's fields, each channel's
  // total first and the sum over the channels of those.
  const int wide = across_spatial && normalize_plane_is_wide(H, W);
  atomic_md_mul_gen_cmd(X, X, Wk, N, C, H, W, 0, node);
  if (!wide) tensor_sumc_gen_cmd(Wk, Wk, N, C, H, W, node);
  if (!across_spatial) {
    atomic_md_add_const_gen_cmd(Wk, Wk, N, C, H, W, 0, eps_bits, node);
    atomic_md_sfu_gen_cmd(Wk, Wk, N, C, H, W, 0, SFU_RSQ, 0, node);
    atomic_md_mul_gen_cmd(Wk, X, Y, N, C, H, W, 0, node);
    return;
  }
  const int plane = (int)eu_plane((u32)H * (u32)W), rows = (int)lane_rows(0, (u32)C);
  const dim4_t item = {1, C, H, W};
  const dim4_t xs = {0, plane, W, 1};
  // Every channel holds the same sum over the channels, so the first element of
  // each lane holds the item's total: every lane row reads that one (c stride
  // 0), which stays right whatever the sums' row spacing.
  const dim4_t ss = {0, 0, 0, 0};
  for (int i = 0; i < N; i++) {
    const u32 off = (u32)i * (u32)plane * (u32)rows * 4u;
    atomic_md_sum_gen_cmd(Wk + off, Wk + off, 1, C, H, W, 0, node);
    if (wide) tensor_sumc_gen_cmd(Wk + off, Wk + off, 1, C, 1, 1, node);
    atomic_md_add_const_gen_cmd(Wk + off, Wk + off, 1, NPU_NUM, 1, rows, 0, eps_bits, node);
    atomic_md_sfu_gen_cmd(Wk + off, Wk + off, 1, NPU_NUM, 1, rows, 0, SFU_RSQ, 0, node);
    atomic_tensor_arithmetic_gen_cmd(X + off, Wk + off, Y + off, &item, 0, 0, 0, &xs, &ss, &xs,
                                     TENSOR_OP_MUL, 0, 0, 0, 0, 0, 0, node);
  }
}

void tensor_scale(u32 x, u32 y, u32 scale, int N, int C, int H, int W, int channel_shared,
                  u32 scale_bits, int relu, cmd_id_node_t *node) {
  const u32 X = tag(x), Y = tag(y);
  if (C >= 4096) {
    // Item by item in channel pieces; a piece's scales lie one word a lane row
    // further on.
    const u32 plane = eu_plane((u32)H * (u32)W) * 4u, item = lane_rows(0, (u32)C) * plane;
    for (int i = 0; i < N; i++)
      for (int c0 = 0; c0 < C; c0 += md_c_piece_of(C, c0)) {
        const u32 at = (u32)i * item + (u32)(c0 / NPU_NUM) * plane;
        const int cp = md_c_piece_of(C, c0);
        if (channel_shared)
          atomic_md_scale_gen_cmd(X + at, Y + at, 1, cp, H, W, 0, scale_bits, node);
        else
          atomic_md_linear_gen_cmd(X + at, 0, tag(scale) + 4u * (u32)(c0 / NPU_NUM), Y + at, 1, cp, H, W, 1, 0,
                                   F32_ZERO, 0, 0, 0, node);
      }
  } else if (channel_shared) {
    atomic_md_scale_gen_cmd(X, Y, N, C, H, W, 0, scale_bits, node);
  } else {
    atomic_md_linear_gen_cmd(X, 0, tag(scale), Y, N, C, H, W, 1, 0, F32_ZERO, 0, 0, 0, node);
  }
  if (relu)
    md_cmp_gen_cmd(Y, 0, 0, 0, Y, 0, N, C, H, W, 0, 1, 1, 1, 0.0f, 0.0f, 0.0f, 0.0f, 1, node);
}
