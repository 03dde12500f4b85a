// Float32 math on local memory and the unary table.
#include "local/math.h"

#include <string.h>

#include "runtime/assert.h"
#include "runtime/regs.h"
#include "cmd/bd_arith.h"
#include "cmd/bd_md.h"
#include "cmd/tensor_ops.h"
#include "local/conversion.h"

#define F32_ZERO 0x00000000u
#define F32_ONE 0x3F800000u
#define F32_MINUS_ONE 0xBF800000u
#define F32_HALF 0x3F000000u
#define F32_MINUS_HALF 0xBF000000u
#define F32_TWO 0x40000000u
#define F32_MINUS_TWO 0xC0000000u
#define F32_EXP_HI 0x42B00000u    // 88.0
#define F32_EXP_LO 0xC2CE0000u    // -103.0
#define F32_PI 0x40490FDBu        // 3.1415927
#define F32_MINUS_PI 0xC0490FDBu  // -3.1415927
#define F32_HALF_PI 0x3FC90FDBu   // 1.5707964
#define F32_MINUS_HALF_PI 0xBFC90FDBu
#define F32_TAN_BOUND 0x461C4000u  // 1e4
#define F32_MINUS_TAN_BOUND 0xC61C4000u
#define F32_TWO_POW_24 0x4B800000u
#define F32_MAX 0x7F7FFFFFu
#define F32_MIN_NORMAL 0x00800000u
#define F32_MINUS_LEAST_SUBNORMAL 0x80000001u
#define F32_SMALL 0x3C000000u      // 2^-7: below it a routine's small-argument form holds
#define F32_MINUS_SMALL 0xBC000000u
#define F32_LOG_SPLIT 0x3F842108u  // 1 / (1 - 2^-5): the logarithm's mantissa lies in [1 - 2^-5, 2 - 2^-4)
#define SIGN_MASK 0x80000000u
#define ABS_MASK 0x7FFFFFFFu
#define ALL_ONES 0xFFFFFFFFu

#define NEED_BUFFERS(cond, k) ASSERT(cond, "%s requires %d buffers", __func__, k)

// R = A k + b, or R += A k + b where `accumulate` is set, for the constants k
// and b (bits): one command where the shape and addresses suit one md_linear
// descriptor, else the product (or product and sum) and the constant (within
// a rounding of the same value).
static void linear(u32 A, u32 k_bits, u32 b_bits, u32 R, int accumulate, const dim4_t *shape, const dim4_t *stride,
                   cmd_id_node_t *node) {
  if ((u32)shape->n <= BD_MAX_N && (u32)shape->c <= BD_MAX_C && (u32)shape->h <= BD_MAX_H &&
      (u32)shape->w <= BD_MAX_W && (A | R) % (EU_NUM * 4u) == 0) {
    atomic_md_linear_gen_cmd(A | LOCAL_ADDR_TAG, 0, 0, R | LOCAL_ADDR_TAG, shape->n, shape->c, shape->h, shape->w, 1,
                             1, b_bits, k_bits, accumulate, 0, node);
    return;
  }
  if (accumulate)
    tensor_f32_const_mac(A, k_bits, R, shape, stride, node);
  else
    tensor_f32_const_aligned_mul(A, k_bits, R, shape, stride, node);
  tensor_f32_const_aligned_add(R, b_bits, R, shape, stride, node);
}

static void affine(u32 A, u32 k_bits, u32 b_bits, u32 R, const dim4_t *shape, const dim4_t *stride,
                   cmd_id_node_t *node) {
  linear(A, k_bits, b_bits, R, 0, shape, stride, node);
}

static void affine_add(u32 A, u32 k_bits, u32 b_bits, u32 R, const dim4_t *shape, const dim4_t *stride,
                       cmd_id_node_t *node) {
  linear(A, k_bits, b_bits, R, 1, shape, stride, node);
}


// ---- Exponential and logarithm ----

// x = k + f with k = trunc(x) in [-103, 88], f in (-1, 1): leaves e^f - 1 (the
// series) in p and e^k (the table) in ek; x holds the clamped argument. The
// clamp keeps NaN, which then runs through to the result.
static void exp_parts(u32 x, u32 p, u32 ek, const dim4_t *shape, const dim4_t *stride, cmd_id_node_t *node) {
  tensor_f32_const_min_keep_nan(x, F32_EXP_HI, p, shape, stride, node);
  tensor_f32_const_max_keep_nan(p, F32_EXP_LO, x, shape, stride, node);
  tensor_f32_to_i32(x, p, shape, stride, node);
  tensor_u8_lookup(p, ek, EX_EXP_TABLE, EX_TABLE_LEN, shape, stride, node);
  tensor_i8_to_f32(p, p, shape, stride, node);
  tensor_f32_aligned_sub(x, p, p, shape, stride, node);
  tensor_f32_taylor(p, p, EX_EXPM1_COEFF, EX_COEFF_NUM, shape, stride, node);
}

// out = e^x - 1 = (e^f - 1) e^k + (e^k - 1) from exp_parts' p and ek, which it
// overwrites (p may be out). With k = 0 (|x| < 1) it is the series itself, so
// a small result keeps its digits; otherwise no term cancels.
static void expm1_of_parts(u32 p, u32 ek, u32 out, const dim4_t *shape, const dim4_t *stride,
                           cmd_id_node_t *node) {
  tensor_f32_aligned_mul(p, ek, p, shape, stride, node);
  tensor_f32_const_aligned_sub(ek, F32_ONE, ek, shape, stride, node);
  tensor_f32_aligned_add(p, ek, out, shape, stride, node);
}

void tensor_f32_exp(u32 x, u32 y, const u32 *bufs, int num_buffer, const dim4_t *shape,
                    const dim4_t *stride, cmd_id_node_t *node) {
  NEED_BUFFERS(num_buffer>=1, 1);
  const u32 b0 = bufs[0];
  // e^x = e^k (1 + (e^f - 1)).
  exp_parts(x, y, b0, shape, stride, node);
  tensor_f32_const_aligned_add(y, F32_ONE, y, shape, stride, node);
  tensor_f32_aligned_mul(y, b0, y, shape, stride, node);
}

// out = x where lo < x <= hi, else other, with two selects and no |x|: mid = x
// where x > lo, else other; then other where mid is above hi (only an x can
// be: other must lie at or below hi there), else mid. mid may be x or out.
static void within_or(u32 x, u32 lo, u32 hi, u32 other, u32 mid, u32 out, const dim4_t *shape, const dim4_t *stride,
                      cmd_id_node_t *node) {
  tensor_f32_const_greater_select(x, lo, x, other, mid, shape, stride, node);
  tensor_f32_const_greater_select(mid, hi, other, mid, out, shape, stride, node);
}

// out = ln 2^e (the table) + ln(1 + t) (the series) for the power of two 2^e
// in b and t in t, both overwritten (out may be either).
static void log_of_parts(u32 t, u32 b, u32 out, const dim4_t *shape, const dim4_t *stride, cmd_id_node_t *node) {
  tensor_f32_norm_b(b, b, shape, stride, node);
  tensor_u8_lookup(b, b, EX_LOG_TABLE, EX_TABLE_LEN, shape, stride, node);
  tensor_f32_taylor(t, t, EX_LOG1P_COEFF, EX_COEFF_NUM, shape, stride, node);
  tensor_f32_aligned_add(t, b, out, shape, stride, node);
}

// out = ln x with x and b as work tensors (out may be either). Zero, negative
// and denormal inputs become the smallest normal float, +inf the largest; NaN
// stays NaN. x = m 2^e: ln x = ln 2^e (table) + ln(1 + (m - 1)) (series). With
// `split`, m lies in [1 - 2^-5, 2 - 2^-4) rather than [1, 2): e = 0 for x just
// under 1, so that m - 1 = x - 1 is exact there and the table adds nothing, and
// a result near 0 keeps its digits. Where x times the split overflows,
// FLT_MAX's power of two serves (m is then below 2 all the same).
static void log_into(u32 x, u32 b, u32 out, int split, const dim4_t *shape, const dim4_t *stride,
                     cmd_id_node_t *node) {
  tensor_f32_const_min_keep_nan(x, F32_MAX, b, shape, stride, node);
  tensor_f32_const_max_keep_nan(b, F32_MIN_NORMAL, x, shape, stride, node);
  if (split) {
    tensor_f32_const_aligned_mul(x, F32_LOG_SPLIT, b, shape, stride, node);
    tensor_f32_const_min(b, F32_MAX, b, shape, stride, node);
    tensor_f32_norm_a(b, b, shape, stride, node);
  } else {
    tensor_f32_norm_a(x, b, shape, stride, node);
  }
  tensor_f32_aligned_div(x, b, x, shape, stride, node);
  tensor_f32_const_aligned_sub(x, F32_ONE, x, shape, stride, node);
  log_of_parts(x, b, out, shape, stride, node);
}

void tensor_f32_log(u32 x, u32 y, const u32 *bufs, int num_buffer, const dim4_t *shape,
                    const dim4_t *stride, cmd_id_node_t *node) {
  NEED_BUFFERS(num_buffer>=1, 1);
  log_into(x, bufs[0], y, 1, shape, stride, node);
}

void tensor_f32_expm1(u32 bottom_lo, u32 top_lo, const u32 *bufs, int num_buffer,
                      const dim4_t *shape, const dim4_t *stride, cmd_id_node_t *node) {
  NEED_BUFFERS(num_buffer>=1, 1);
  ASSERT_FS(bottom_lo != top_lo);
  exp_parts(bottom_lo, top_lo, bufs[0], shape, stride, node);
  expm1_of_parts(top_lo, bufs[0], top_lo, shape, stride, node);
}

void tensor_f32_log1p(u32 bottom_lo, u32 top_lo, const u32 *bufs, int num_buffer,
                      const dim4_t *shape, const dim4_t *stride, cmd_id_node_t *node) {
  NEED_BUFFERS(num_buffer>=1, 1);
  ASSERT_FS(bottom_lo != top_lo);
  const u32 u = bottom_lo, y = top_lo, b = bufs[0];
  // ln(1 + u) = ln 2^e + ln(1 + t) with 2^e the power of two of about (1 + u) /
  // (1 - 2^-5), as in the logarithm, and t = (u + (1 - 2^e)) / 2^e taken from u
  // itself: with e = 0 (u from -2^-5 up to about 1) t is u exactly, so a small
  // result keeps its digits; elsewhere 1 - 2^e is exact and t within the
  // series' range. u is held to [-1, FLT_MAX] (NaN kept): -1 and below give ln
  // of the smallest normal float (t = 0), +inf ln of the largest, as the
  // logarithm of 1 + u would.
  tensor_f32_const_min_keep_nan(u, F32_MAX, y, shape, stride, node);
  tensor_f32_const_max_keep_nan(y, F32_MINUS_ONE, u, shape, stride, node);
  affine(u, F32_LOG_SPLIT, F32_LOG_SPLIT, b, shape, stride, node);
  tensor_f32_const_min(b, F32_MAX, b, shape, stride, node);
  tensor_f32_const_max(b, F32_MIN_NORMAL, b, shape, stride, node);
  tensor_f32_norm_a(b, b, shape, stride, node);
  tensor_f32_const_aligned_sub_inversed(b, F32_ONE, y, shape, stride, node);
  tensor_f32_aligned_add(u, y, y, shape, stride, node);
  tensor_f32_aligned_div(y, b, u, shape, stride, node);
  log_of_parts(u, b, y, shape, stride, node);
}

void tensor_f32_sigmoid(u32 bottom_lo, u32 top_lo, const u32 *bufs, int num_buffer,
                        const dim4_t *shape, const dim4_t *stride, cmd_id_node_t *node) {
  NEED_BUFFERS(num_buffer>=1, 1);
  ASSERT_FS(bottom_lo != top_lo);
  const u32 x = bottom_lo, y = top_lo, b0 = bufs[0];
  tensor_f32_const_aligned_mul(x, F32_MINUS_ONE, y, shape, stride, node);
  tensor_f32_exp(y, x, bufs, num_buffer, shape, stride, node);
  tensor_f32_const_aligned_add(x, F32_ONE, b0, shape, stride, node);
  tensor_f32_const_aligned_div_inversed(b0, F32_ONE, y, shape, stride, node);
}

void tensor_f32_tanh(u32 bottom_lo, u32 top_lo, const u32 *bufs, int num_buffer,
                     const dim4_t *shape, const dim4_t *stride, cmd_id_node_t *node) {
  NEED_BUFFERS(num_buffer>=1, 1);
  ASSERT_FS(bottom_lo != top_lo);
  const u32 x = bottom_lo, y = top_lo, b0 = bufs[0];
  // tanh x = q / (q + 2) with q = e^2x - 1, which keeps a small x's digits
  // (1 - 2 / (e^2x + 1) loses them). Beyond the clamps q / (q + 2) is 1 and -1.
  tensor_f32_const_aligned_mul(x, F32_TWO, y, shape, stride, node);
  exp_parts(y, x, b0, shape, stride, node);
  expm1_of_parts(x, b0, x, shape, stride, node);
  tensor_f32_const_aligned_add(x, F32_TWO, y, shape, stride, node);
  tensor_f32_aligned_div(x, y, y, shape, stride, node);
}

// (e^x -+ e^-x) / 2; x keeps its clamped value.
static void sinh_cosh(u32 x, u32 y, const u32 *bufs, int num_buffer, int cosh,
                      const dim4_t *shape, const dim4_t *stride, cmd_id_node_t *node) {
  const u32 b0 = bufs[0];
  tensor_f32_exp(x, y, bufs, num_buffer, shape, stride, node);
  tensor_f32_const_aligned_div_inversed(y, F32_ONE, b0, shape, stride, node);
  if (cosh)
    tensor_f32_aligned_add(y, b0, b0, shape, stride, node);
  else
    tensor_f32_aligned_sub(y, b0, b0, shape, stride, node);
  tensor_f32_const_aligned_mul(b0, F32_HALF, y, shape, stride, node);
}

void tensor_f32_sinh(u32 bottom_lo, u32 top_lo, const u32 *bufs, int num_buffer,
                     const dim4_t *shape, const dim4_t *stride, cmd_id_node_t *node) {
  NEED_BUFFERS(num_buffer>=1, 1);
  ASSERT_FS(bottom_lo != top_lo);
  const u32 x = bottom_lo, y = top_lo, b0 = bufs[0];
  // b0 = e^x / 2 - (1 / e^x) / 2, the same value as (e^x - e^-x) / 2 (halving is
  // exact); x keeps its clamped value.
  tensor_f32_exp(x, y, bufs, num_buffer, shape, stride, node);
  tensor_f32_const_aligned_div_inversed(y, F32_MINUS_HALF, b0, shape, stride, node);
  tensor_f32_const_mac(y, F32_HALF, b0, shape, stride, node);
  // The difference cancels for a small x: sinh x = x (within x^2 / 6) where
  // |x| <= 2^-7 (-0 and NaN keep themselves).
  tensor_i32_const_and(x, ABS_MASK, y, shape, stride, node);
  tensor_f32_const_greater_select(y, F32_SMALL, b0, x, y, shape, stride, node);
}

void tensor_f32_cosh(u32 bottom_lo, u32 top_lo, const u32 *bufs, int num_buffer,
                     const dim4_t *shape, const dim4_t *stride, cmd_id_node_t *node) {
  NEED_BUFFERS(num_buffer>=1, 1);
  ASSERT_FS(bottom_lo != top_lo);
  sinh_cosh(bottom_lo, top_lo, bufs, num_buffer, 1, shape, stride, node);
}

// asinh and acosh split the argument at 2^60, where x^2 + 1 is still finite:
// with t = min(x, 2^60) and r = max(x, 2^60) / 2^60 (1 up to 2^60, exact),
// x + sqrt(x^2 + 1) = (t + sqrt(t^2 + 1)) r for every finite x >= 0 (above
// 2^60 both sides are 2x to float precision), so the result is
// ln(t + sqrt(t^2 + 1)) + ln r and nothing overflows. At +inf, r is infinite
// and its logarithm is the log's ceiling; t is then taken as the point where
// the first logarithm is 0, so that the sum is that ceiling too.
#define F32_SPLIT 0x5D800000u      // 2^60
#define F32_SPLIT_INV 0x21800000u  // 2^-60
#define F32_INF 0x7F800000u

// r = ln(r / 2^60) in place; b is the logarithm's scratch.
static void log_of_excess(u32 r, u32 b, const dim4_t *shape, const dim4_t *stride, cmd_id_node_t *node) {
  tensor_f32_const_aligned_mul(r, F32_SPLIT_INV, r, shape, stride, node);
  log_into(r, b, r, 1, shape, stride, node);
}

void tensor_f32_asinh(u32 bottom_lo, u32 top_lo, const u32 *bufs, int num_buffer,
                      const dim4_t *shape, const dim4_t *stride, cmd_id_node_t *node) {
  NEED_BUFFERS(num_buffer>=3, 3);
  ASSERT_FS(bottom_lo != top_lo);
  const u32 x = bottom_lo, y = top_lo, b0 = bufs[0], b1 = bufs[1], b2_buf[1] = {bufs[2]};
  // asinh is odd: the sum for |x|, with x's sign. b1 = ln r with x's sign (ln r
  // is 0 or more, its sign bit cleared first); NaN stays NaN.
  const u32 a = bufs[2];
  tensor_i32_const_and(x, ABS_MASK, a, shape, stride, node);
  tensor_f32_const_max_keep_nan(a, F32_SPLIT, b1, shape, stride, node);
  log_of_excess(b1, b0, shape, stride, node);
  tensor_i32_const_and(b1, ABS_MASK, y, shape, stride, node);
  tensor_i32_const_and(x, SIGN_MASK, b0, shape, stride, node);
  tensor_i32_or(y, b0, b1, shape, stride, node);
  // t = min(|x|, 2^60), 0 at +-inf (and NaN, whose ln r is NaN already).
  tensor_f32_const_less_assign(a, F32_INF, y, F32_SPLIT, shape, stride, node);
  tensor_f32_min(a, y, x, shape, stride, node);
  // b0 = t + sqrt(t^2 + 1) (the root as 1 / rsqrt, as tensor_f32_sqrt takes
  // it); y = its logarithm.
  tensor_f32_aligned_mul(x, x, y, shape, stride, node);
  tensor_f32_const_aligned_add(y, F32_ONE, b0, shape, stride, node);
  tensor_f32_rsqrt(b0, y, shape, stride, node);
  tensor_f32_const_aligned_div_inversed(y, F32_ONE, y, shape, stride, node);
  tensor_f32_aligned_add(x, y, b0, shape, stride, node);
  tensor_f32_log(b0, y, b2_buf, 1, shape, stride, node);
  // Rounding t + sqrt(t^2 + 1) costs a small t its digits: asinh t = t (within
  // t^2 / 6) where t <= 2^-7.
  tensor_f32_const_greater_select(x, F32_SMALL, y, x, y, shape, stride, node);
  // y = ln(t + sqrt(t^2 + 1)) with b1's sign (it is 0 or more), + b1.
  tensor_i32_const_and(b1, SIGN_MASK, x, shape, stride, node);
  tensor_i32_or(y, x, y, shape, stride, node);
  tensor_f32_aligned_add(y, b1, y, shape, stride, node);
}

void tensor_f32_acosh(u32 bottom_lo, u32 top_lo, const u32 *bufs, int num_buffer,
                      const dim4_t *shape, const dim4_t *stride, cmd_id_node_t *node) {
  NEED_BUFFERS(num_buffer>=2, 2);
  ASSERT_FS(bottom_lo != top_lo);
  const u32 x = bottom_lo, y = top_lo, b0 = bufs[0], b1 = bufs[1], b1_buf[1] = {b1};
  // b0 = ln r (0 below 2^60, NaN for NaN).
  tensor_f32_const_max_keep_nan(x, F32_SPLIT, b0, shape, stride, node);
  log_of_excess(b0, b1, shape, stride, node);
  // t = min(x, 2^60), 1 at +inf (2^60 + 1 rounds to 2^60).
  tensor_f32_const_less_assign(x, F32_INF, b1, F32_SPLIT, shape, stride, node);
  tensor_f32_const_aligned_add(b1, F32_ONE, b1, shape, stride, node);
  tensor_f32_min(x, b1, y, shape, stride, node);
  // ln(t + sqrt(t |t| - 1)): t |t| is t^2 where acosh is defined (t >= 1) and
  // negative elsewhere, so that every x below 1 (-inf too) takes the root of a
  // negative number, which is NaN (t^2 would leave t <= -1 a real root).
  tensor_i32_const_and(y, ABS_MASK, x, shape, stride, node);
  tensor_f32_aligned_mul(y, x, x, shape, stride, node);
  tensor_f32_const_aligned_add(x, F32_MINUS_ONE, x, shape, stride, node);
  tensor_f32_sqrt(x, b1, shape, stride, node);
  tensor_f32_aligned_add(y, b1, x, shape, stride, node);
  tensor_f32_log(x, y, b1_buf, 1, shape, stride, node);
  tensor_f32_aligned_add(y, b0, y, shape, stride, node);
}

void tensor_f32_atanh(u32 bottom_lo, u32 top_lo, const u32 *bufs, int num_buffer,
                      const dim4_t *shape, const dim4_t *stride, cmd_id_node_t *node) {
  NEED_BUFFERS(num_buffer>=1, 1);
  ASSERT_FS(bottom_lo != top_lo);
  const u32 x = bottom_lo, y = top_lo, b0 = bufs[0];
  // ln((1 + x) / (1 - x)) / 2, x kept until the end: rounding the quotient
  // costs a small x its digits, so where |x| <= 2^-7 the result is x itself
  // (within x^3 / 3; -0 and NaN keep themselves). Beyond that the logarithm
  // needs no split below 1: its result is at least 2^-6 in size.
  tensor_f32_const_aligned_sub_inversed(x, F32_ONE, b0, shape, stride, node);
  tensor_f32_const_aligned_add(x, F32_ONE, y, shape, stride, node);
  tensor_f32_aligned_div(y, b0, y, shape, stride, node);
  log_into(y, b0, y, 0, shape, stride, node);
  tensor_f32_const_aligned_mul(y, F32_HALF, y, shape, stride, node);
  within_or(x, F32_MINUS_SMALL, F32_SMALL, y, x, y, shape, stride, node);
}

// ---- Floor division by a constant ----

void tensor_f32_const_floordiv(u32 A_addr, u32 k_bits, u32 B_addr, const u32 *bufs,
                               int num_buffer, const dim4_t *shape, const dim4_t *stride,
                               cmd_id_node_t *node) {
  NEED_BUFFERS(num_buffer>=3, 3);
  ASSERT_FS(A_addr != B_addr);
  const u32 b0 = bufs[0];
  tensor_f32_const_aligned_div(A_addr, k_bits, b0, shape, stride, node);
  tensor_f32_floor(b0, B_addr, bufs + 1, 2, shape, stride, node);
}

void tensor_f32_const_floormod(u32 x, u32 k_bits, u32 y, const u32 *bufs, int num_buffer,
                               const dim4_t *shape, const dim4_t *stride, cmd_id_node_t *node) {
  NEED_BUFFERS(num_buffer>=3, 3);
  const u32 b0 = bufs[0];
  tensor_f32_const_floordiv(x, k_bits, y, bufs, 3, shape, stride, node);
  tensor_f32_const_aligned_mul(y, k_bits, b0, shape, stride, node);
  tensor_f32_aligned_sub(x, b0, y, shape, stride, node);
}

// ---- Trigonometric functions ----

// pi in two parts: PI_HI, pi cut to 21 significant bits, so that k PI_HI is
// exact for |k| < 8 and (k - 1/2) PI_HI for -4 < k < 5; PI_LO = pi - PI_HI
// (positive, within 1.1e-14 of it as a float), so that k = 0 leaves x and
// its zero's sign as they are.
#define F32_INV_PI 0x3EA2F983u        // 1 / pi
#define F32_ROUNDER 0x4B400000u       // 1.5 * 2^23: t + it is an integer (t's nearest) for |t| < 2^22
#define F32_MINUS_TWO_ROUNDERS 0xCBC00000u  // -3 * 2^23
#define F32_MINUS_ROUNDER 0xCB400000u  // -1.5 * 2^23
#define F32_BELOW_MINUS_HALF 0xBF000001u  // the float below -1/2: k = -1 at x = 0
#define F32_MINUS_PI_HI 0xC0490FD8u   // -3.1415920
#define F32_MINUS_PI_LO 0xB528885Au   // -6.2783295e-7
#define F32_PI_HI 0x40490FD8u
#define F32_PI_LO 0x3528885Au
#define F32_HALF_PI_HI 0x3FC90FD8u
#define F32_MINUS_HALF_PI_HI 0xBFC90FD8u
#define F32_HALF_PI_LO 0x34A8885Au
#define F32_MINUS_HALF_PI_LO 0xB4A8885Au
#define F32_TWO_PI 0x40C90FDBu         // 6.2831855
#define F32_MINUS_TWO_PI 0xC0C90FDBu

void tensor_f32_sin_simple(u32 x, u32 y, const dim4_t *shape, const dim4_t *stride,
                           cmd_id_node_t *node) {
  tensor_f32_taylor(x, y, EX_SIN_COEFF, EX_TRIG_COEFF_NUM, shape, stride, node);
}

// R = A > C0 ? P : Q (C0 float bits), P and Q each a tensor or, where its
// flag is set, a constant (bits).
static void greater_select(u32 A, u32 C0, u32 P, int P_const, u32 Q, int Q_const, u32 R, const dim4_t *shape,
                           cmd_id_node_t *node) {
  atomic_md_cmp_gen_cmd(A | LOCAL_ADDR_TAG, C0, P_const ? 0 : P | LOCAL_ADDR_TAG, Q_const ? 0 : Q | LOCAL_ADDR_TAG,
                        R | LOCAL_ADDR_TAG, R | LOCAL_ADDR_TAG, shape->n, shape->c, shape->h, shape->w, 0, 1, P_const,
                        Q_const, 0, 0, P_const ? P : 0, Q_const ? Q : 0, 2, node);
}

// x becomes r = x - k pi + h pi/2 for an integer k near x / pi + h/2, h 1 or
// -1: the k of t = x / pi + h/2 rounded, r in [-pi/2, pi/2] but for the
// rounding of t. k + R is rounded in q, R = 1.5 * 2^23, which is t's nearest
// integer for |t| < 2^22; q becomes k - R through -2 R (exact where q is an
// integer: below t = -2^22 q is only a multiple of 1/2, and that rounding
// keeps k an integer), which has k's parity, and k = (k - R) + R is left in
// u. From |t| of 2^22 up k is even and within about 2 of t (the rounding to
// even and 1 / pi's float), so that r lies within about 2 pi. The half turn
// is added after k PI_HI (k -+ 1/2 is no float from 2^23 up); for x >= 0, h
// = -1 keeps k PI_HI at or below x, in x's binade, so that it is rounded to
// x's spacing. With pi in two parts, x less the multiple of PI_HI is exact
// near every multiple of pi/2 up to |x| of about 3.5 pi, 2 pi and its zeros
// within (the two are within a factor of two), so that r keeps its digits
// where it is small; beyond, the multiple is rounded to the spacing of its
// own binade: r is that of an angle within half of it of x. Where x's spacing
// exceeds pi the integer is any multiple of it near t, and an infinite one an
// infinite r: callers hold r; infinite x gives NaN (x - infinity), and NaN
// stays NaN. This part leaves x - k PI_HI + h PI_HI / 2 in x; add_pi_lo adds
// -k PI_LO + h PI_LO / 2 to a tensor.
static void sub_pi_hi(u32 x, int half, u32 q, u32 u, const dim4_t *shape, const dim4_t *stride,
                      cmd_id_node_t *node) {
  affine(x, F32_INV_PI, half > 0 ? F32_HALF : F32_BELOW_MINUS_HALF, q, shape, stride, node);
  tensor_f32_const_aligned_add(q, F32_ROUNDER, q, shape, stride, node);
  tensor_f32_const_aligned_add(q, F32_MINUS_TWO_ROUNDERS, q, shape, stride, node);
  tensor_f32_const_aligned_add(q, F32_ROUNDER, u, shape, stride, node);
  tensor_f32_const_mac(u, F32_MINUS_PI_HI, x, shape, stride, node);
  tensor_f32_const_aligned_add(x, half > 0 ? F32_HALF_PI_HI : F32_MINUS_HALF_PI_HI, x, shape, stride, node);
}

static void add_pi_lo(u32 u, int half, u32 x, const dim4_t *shape, const dim4_t *stride, cmd_id_node_t *node) {
  affine_add(u, F32_MINUS_PI_LO, half > 0 ? F32_HALF_PI_LO : F32_MINUS_HALF_PI_LO, x, shape, stride, node);
}

// y = sin(x + pi/2) = (-1)^k sin r for sub_pi_hi's k and r (h = 1):
// r, with k's parity (bit 0 of k - R as an integer) in its sign bit, is the
// series' argument, so that wherever the result is near 0 the series sees a
// small argument. r is held to [-2 pi, 2 pi] (the series keeps to 1.2e-5
// there; r leaves [-pi, pi] only where x's spacing is 1 or more), and the
// result to [-1, 1] (the series' own error lifts its peaks one float past 1).
// Where x's spacing exceeds pi any integer k does; from 2^31 up its parity is
// the conversion's bound's, and the result only lies in [-1, 1].
static void sin_of_turns(u32 x, u32 y, int half, const u32 *bufs, const dim4_t *shape, const dim4_t *stride,
                         cmd_id_node_t *node) {
  const u32 q = bufs[0], s = bufs[1];
  sub_pi_hi(x, half, q, s, shape, stride, node);
  add_pi_lo(s, half, x, shape, stride, node);
  tensor_f32_to_i32(q, q, shape, stride, node);
  tensor_i32_const_shift(q, 31, s, shape, stride, node);
  tensor_f32_const_min_keep_nan(x, F32_TWO_PI, y, shape, stride, node);
  tensor_f32_const_max_keep_nan(y, F32_MINUS_TWO_PI, x, shape, stride, node);
  tensor_i32_xor(x, s, x, shape, stride, node);
  tensor_f32_sin_simple(x, y, shape, stride, node);
  tensor_f32_const_min_keep_nan(y, F32_ONE, x, shape, stride, node);
  tensor_f32_const_max_keep_nan(x, F32_MINUS_ONE, y, shape, stride, node);
}

// x = |x| (sign(x) left in sg) becomes r0 = |x| - k PI_HI for the integer k
// below |x| / pi (t - 1/2 rounded, t = |x| / pi; 0 at x = 0, where the tie
// goes to the even rounder), and u = k: k PI_HI stays at or below |x|, so
// that it is rounded to the spacing of its own binade, never to that of the
// binade above |x| (the nearest multiple can lie past a power of two that |x|
// lies under, where its rounding would be up to a whole spacing of x). q
// keeps k + 1.5 * 2^23, whose integer has k's parity. r0 lies in [0, pi] but
// for the rounding of t; from t of 2^22 up k is even and within about 2 of
// t. Infinite x gives NaN (x - infinity), and NaN stays NaN.
static void sub_pi_hi_below(u32 x, u32 sg, u32 q, u32 u, const dim4_t *shape, const dim4_t *stride,
                            cmd_id_node_t *node) {
  tensor_i32_const_and(x, SIGN_MASK, sg, shape, stride, node);
  tensor_i32_const_and(x, ABS_MASK, x, shape, stride, node);
  affine(x, F32_INV_PI, F32_MINUS_HALF, q, shape, stride, node);
  tensor_f32_const_aligned_add(q, F32_ROUNDER, q, shape, stride, node);
  tensor_f32_const_aligned_add(q, F32_MINUS_ROUNDER, u, shape, stride, node);
  tensor_f32_const_mac(u, F32_MINUS_PI_HI, x, shape, stride, node);
}

// sin x = sign(x) (-1)^k sin r0 for sub_pi_hi_below's k and r0 = |x| - k pi,
// with sin r0 = sin(pi - r0) where r0 lies past pi/2: the series' argument is
// r0 or pi - r0, whichever is nearer 0, each from its own exact difference
// with PI_HI before the PI_LO parts are added, so that wherever the result is
// near 0 the series sees a small argument that keeps its digits. sign(x) and
// k's parity (bit 0 of k + 1.5 * 2^23 as an integer) go into its sign bit.
// The argument is held to [-2 pi, 2 pi] (it leaves [-pi, pi] only where x's
// spacing is 1 or more), the result to [-1, 1] (the series' own error lifts
// its peaks one float past 1). Where x's spacing exceeds pi any integer k
// does; from 2^31 up its parity is the conversion's bound's.
void tensor_f32_sin(u32 A_addr, u32 B_addr, const u32 *bufs, int num_buffer, const dim4_t *shape,
                    const dim4_t *stride, cmd_id_node_t *node) {
  NEED_BUFFERS(num_buffer>=3, 3);
  ASSERT_FS(A_addr != B_addr);
  const u32 x = A_addr, y = B_addr, q = bufs[0], u = bufs[1], sg = bufs[2], s = bufs[1];
  sub_pi_hi_below(x, sg, q, u, shape, stride, node);
  tensor_f32_const_aligned_sub_inversed(x, F32_PI_HI, y, shape, stride, node);
  tensor_f32_const_mac(u, F32_MINUS_PI_LO, x, shape, stride, node);
  affine_add(u, F32_PI_LO, F32_PI_LO, y, shape, stride, node);
  greater_select(x, F32_HALF_PI, y, 0, x, 0, x, shape, node);
  tensor_f32_to_i32(q, q, shape, stride, node);
  tensor_i32_const_shift(q, 31, s, shape, stride, node);
  tensor_i32_xor(s, sg, s, shape, stride, node);
  tensor_f32_const_min_keep_nan(x, F32_TWO_PI, y, shape, stride, node);
  tensor_f32_const_max_keep_nan(y, F32_MINUS_TWO_PI, x, shape, stride, node);
  tensor_i32_xor(x, s, x, shape, stride, node);
  tensor_f32_sin_simple(x, y, shape, stride, node);
  tensor_f32_const_min_keep_nan(y, F32_ONE, x, shape, stride, node);
  tensor_f32_const_max_keep_nan(x, F32_MINUS_ONE, y, shape, stride, node);
}

// cos x = cos(-|x|) = sin(-|x| + pi/2): from -|x| the multiple k of pi that
// sin_of_turns takes off (k at or above -|x| / pi) keeps k PI_HI at or above
// -|x|, in its binade, so that it is rounded to x's spacing at most.
void tensor_f32_cos(u32 A_addr, u32 B_addr, const u32 *bufs, int num_buffer, const dim4_t *shape,
                    const dim4_t *stride, cmd_id_node_t *node) {
  NEED_BUFFERS(num_buffer>=3, 3);
  ASSERT_FS(A_addr != B_addr);
  tensor_i32_const_or(A_addr, SIGN_MASK, A_addr, shape, stride, node);
  sin_of_turns(A_addr, B_addr, 1, bufs, shape, stride, node);
}

// Of x = |x| (sign(x) left in sg), the arguments of the sine series whose
// values are sin r0 and cos r0 for sub_pi_hi_below's r0 = |x| - k pi: s = r0,
// or pi - r0 where r0 lies past pi/2 (whichever is nearer 0), left in x, and
// c = pi/2 - r0 in c, each from its own difference with PI_HI (PI_HI / 2 for
// c), exact next to its zero, before the PI_LO parts are added. Wherever sin
// r0 or cos r0 is small the series therefore sees a small argument that keeps
// its digits, at the zeros and the poles of tan and cot alike, and the sign of
// c tells a pole's side even where r0 rounds to pi/2's float. Where k exceeds
// 2^24 (x's spacing is 4 or more, any angle does) c is 1: r0 can be of any
// size there, and two series of it could give 0 / 0 or infinity over
// infinity. An infinite x gives NaN in s (x - infinity), NaN stays NaN.
// Buffers: q, u, then c.
static void tan_cot_arguments(u32 x, u32 sg, const u32 *bufs, const dim4_t *shape, const dim4_t *stride,
                              cmd_id_node_t *node) {
  const u32 q = bufs[0], u = bufs[1], c = bufs[2], p = bufs[0];
  sub_pi_hi_below(x, sg, q, u, shape, stride, node);
  tensor_f32_const_aligned_sub_inversed(x, F32_PI_HI, p, shape, stride, node);
  tensor_f32_const_aligned_sub_inversed(x, F32_HALF_PI_HI, c, shape, stride, node);
  tensor_f32_const_mac(u, F32_MINUS_PI_LO, x, shape, stride, node);
  affine_add(u, F32_PI_LO, F32_PI_LO, p, shape, stride, node);
  affine_add(u, F32_PI_LO, F32_HALF_PI_LO, c, shape, stride, node);
  greater_select(x, F32_HALF_PI, p, 0, x, 0, x, shape, node);
  greater_select(u, F32_TWO_POW_24, F32_ONE, 1, c, 0, c, shape, node);
}

// y = sign(x) sin r0 / cos r0 (tan) or sign(x) cos r0 / sin r0 (cot) from
// tan_cot_arguments' s in x, c in bufs[2] and sign(x) in y, held to +-1e4
// (NaN kept): next to a pole the divisor is small. cot of a zero of either
// sign (s = +-0) is -1e4, the bound cot(x) = tan(-x - pi/2) takes there; the
// select on -|s| > -(the least subnormal) keeps every other s, subnormal ones
// included, and NaN.
static void tan_cot_quotient(int cot, u32 x, u32 y, const u32 *bufs, const dim4_t *shape, const dim4_t *stride,
                             cmd_id_node_t *node) {
  const u32 sin_r = bufs[1], cos_r = bufs[0], c = bufs[2];
  tensor_f32_sin_simple(x, sin_r, shape, stride, node);
  tensor_f32_sin_simple(c, cos_r, shape, stride, node);
  if (cot)
    tensor_f32_aligned_div(cos_r, sin_r, c, shape, stride, node);
  else
    tensor_f32_aligned_div(sin_r, cos_r, c, shape, stride, node);
  tensor_i32_xor(c, y, c, shape, stride, node);
  tensor_f32_const_min_keep_nan(c, F32_TAN_BOUND, cos_r, shape, stride, node);
  tensor_f32_const_max_keep_nan(cos_r, F32_MINUS_TAN_BOUND, y, shape, stride, node);
  if (!cot) return;
  tensor_i32_const_or(x, SIGN_MASK, c, shape, stride, node);
  greater_select(c, F32_MINUS_LEAST_SUBNORMAL, F32_MINUS_TAN_BOUND, 1, y, 0, y, shape, node);
}

// tan x = sign(x) tan |x|, from the sine and the cosine of the reduced angle
// (tan_cot_arguments): x itself for |x| < pi/2, so that a small tangent keeps
// its digits, and small wherever either is. At pi/2's float, which lies past
// the pole, it is the bound of the pole's far side, -1e4.
void tensor_f32_tan(u32 A_addr, u32 B_addr, const u32 *bufs, int num_buffer, const dim4_t *shape,
                    const dim4_t *stride, cmd_id_node_t *node) {
  NEED_BUFFERS(num_buffer>=3, 3);
  ASSERT_FS(A_addr != B_addr);
  tan_cot_arguments(A_addr, B_addr, bufs, shape, stride, node);
  tan_cot_quotient(0, A_addr, B_addr, bufs, shape, stride, node);
}

// cot x = sign(x) cot |x|, the same way: next to 0 (subnormals included) the
// sine is |x| itself, and the result the bound with x's sign; at +-0, -1e4.
void tensor_f32_cot(u32 x, u32 y, const u32 *bufs, int num_buffer, const dim4_t *shape,
                    const dim4_t *stride, cmd_id_node_t *node) {
  NEED_BUFFERS(num_buffer>=3, 3);
  tan_cot_arguments(x, y, bufs, shape, stride, node);
  tan_cot_quotient(1, x, y, bufs, shape, stride, node);
}

// The arcsin series is only accurate for |x| <= 1/2 (it drifts by 0.04 at the
// ends), so a = |x| above 1/2 goes through arcsin a = pi/2 - 2 arcsin s with
// s = sqrt((1 - a) / 2). u = min(a, s) is the argument the series needs in
// either case (s >= 1/2 >= a below 1/2, s < 1/2 < a above). Leaves
// t = arcsin u in `t` and arcsin x in `r`; `a` is scratch.
static void arcsin_parts(u32 x, u32 a, u32 t, u32 r, const dim4_t *shape, const dim4_t *stride,
                         cmd_id_node_t *node) {
  tensor_i32_const_and(x, ABS_MASK, a, shape, stride, node);
  tensor_f32_const_aligned_sub_inversed(a, F32_ONE, t, shape, stride, node);
  tensor_f32_const_aligned_mul(t, F32_HALF, r, shape, stride, node);
  tensor_f32_sqrt(r, t, shape, stride, node);
  tensor_f32_min(a, t, r, shape, stride, node);
  tensor_f32_taylor(r, t, EX_ARCSIN_COEFF, EX_TRIG_COEFF_NUM, shape, stride, node);
  tensor_f32_const_aligned_mul(t, F32_MINUS_TWO, r, shape, stride, node);
  tensor_f32_const_aligned_add(r, F32_HALF_PI, r, shape, stride, node);
  // |arcsin x|, then x's sign (the odd symmetry).
  tensor_f32_const_greater_select(a, F32_HALF, r, t, r, shape, stride, node);
  tensor_i32_const_and(x, SIGN_MASK, a, shape, stride, node);
  tensor_i32_or(r, a, r, shape, stride, node);
}

void tensor_f32_arcsin(u32 x, u32 y, const u32 *bufs, int num_buffer, const dim4_t *shape,
                       const dim4_t *stride, cmd_id_node_t *node) {
  NEED_BUFFERS(num_buffer>=2, 2);
  ASSERT_FS(x != y);
  arcsin_parts(x, bufs[0], bufs[1], y, shape, stride, node);
}

void tensor_f32_arccos(u32 x, u32 y, const u32 *bufs, int num_buffer, const dim4_t *shape,
                       const dim4_t *stride, cmd_id_node_t *node) {
  NEED_BUFFERS(num_buffer>=2, 2);
  ASSERT_FS(x != y);
  const u32 r = bufs[1];
  arcsin_parts(x, bufs[0], y, r, shape, stride, node);
  // pi/2 - arcsin x, except above 1/2, where it is 2t itself: pi/2 less a
  // value near pi/2 would lose the small result's digits.
  tensor_f32_const_aligned_sub_inversed(r, F32_HALF_PI, r, shape, stride, node);
  tensor_f32_const_aligned_mul(y, F32_TWO, y, shape, stride, node);
  tensor_f32_const_greater_select(x, F32_HALF, y, r, y, shape, stride, node);
}

// ---- Powers and roots ----

void tensor_f32_sqrt(u32 x, u32 y, const dim4_t *shape, const dim4_t *stride,
                     cmd_id_node_t *node) {
  tensor_f32_rsqrt(x, y, shape, stride, node);
  tensor_copy(y, x, shape, stride, node);
  tensor_f32_const_aligned_div_inversed(x, F32_ONE, y, shape, stride, node);
}

void tensor_f32_ipower(u32 A_addr, u32 B_addr, int n, const u32 *bufs, int num_buffer,
                       const dim4_t *shape, const dim4_t *stride, cmd_id_node_t *node) {
  ASSERT_FS(A_addr != B_addr);
  if (n == 0) {
    tensor_f32_const_assign(B_addr, F32_ONE, shape, stride, node);
    return;
  }
  NEED_BUFFERS(num_buffer>=1, 1);
  const u32 x = A_addr;
  u32 cur = B_addr, other = bufs[0];
  tensor_copy(x, cur, shape, stride, node);
  const int m = n < 0 ? -n : n;
  for (int i = 1; i < m; i++) {
    tensor_f32_aligned_mul(x, cur, other, shape, stride, node);
    const u32 t = cur;
    cur = other;
    other = t;
  }
  if (n < 0) {
    tensor_f32_const_aligned_div_inversed(cur, F32_ONE, other, shape, stride, node);
    const u32 t = cur;
    cur = other;
    other = t;
  }
  tensor_copy(cur, B_addr, shape, stride, node);
}

void tensor_f32_ipower_wrap(u32 x, u32 y, const void *params, const u32 *bufs, int num_buffer,
                            const dim4_t *shape, const dim4_t *stride, cmd_id_node_t *node) {
  ASSERT_FS(params != ((void *)0));
  i32 n;
  memcpy(&n, params, 4);
  tensor_f32_ipower(x, y, n, bufs, num_buffer, shape, stride, node);
}

void tensor_f32_square_wrap(u32 x, u32 y, const u32 *bufs, int num_buffer, const dim4_t *shape,
                            const dim4_t *stride, cmd_id_node_t *node) {
  tensor_f32_ipower(x, y, 2, bufs, num_buffer, shape, stride, node);
}

// ---- Activations ----

void tensor_f32_relu(u32 x, u32 y, const dim4_t *shape, const dim4_t *stride,
                     cmd_id_node_t *node) {
  tensor_f32_const_eltwise_binary(x, y, TENSOR_OP_MAX, 0.0f, shape, stride, node);
}

void tensor_f32_relu_n(u32 x, u32 y, u32 limit_bits, const dim4_t *shape, const dim4_t *stride,
                       cmd_id_node_t *node) {
  tensor_f32_const_eltwise_binary(x, y, TENSOR_OP_MAX, 0.0f, shape, stride, node);
  tensor_f32_const_min(y, limit_bits, x, shape, stride, node);
  tensor_copy(x, y, shape, stride, node);
}

void tensor_f32_relu_n_wrap(u32 x, u32 y, const void *params, const dim4_t *shape,
                            const dim4_t *stride, cmd_id_node_t *node) {
  ASSERT_FS(params != ((void *)0));
  u32 limit;
  memcpy(&limit, params, 4);
  tensor_f32_relu_n(x, y, limit, shape, stride, node);
}

void tensor_f32_abs(u32 x, u32 y, const dim4_t *shape, const dim4_t *stride, cmd_id_node_t *node) {
  tensor_i32_const_and(x, ABS_MASK, y, shape, stride, node);
}

// factor = slope where the sign bit of x is set, 1.0 elsewhere, built in
// `factor` with `scratch`; then out = x x factor.
static void prelu_general(u32 x, u32 factor, u32 scratch, u32 out, float slope,
                          const dim4_t *shape, const dim4_t *stride, cmd_id_node_t *node) {
  tensor_i32_const_and(x, SIGN_MASK, scratch, shape, stride, node);
  tensor_f32_const_equal_assign(scratch, SIGN_MASK, factor, f32_bits(slope - 1.0f), shape, stride,
                                node);
  tensor_f32_const_aligned_add(factor, F32_ONE, scratch, shape, stride, node);
  tensor_f32_aligned_mul(x, scratch, out, shape, stride, node);
}

void tensor_f32_prelu(u32 bottom_lo, u32 top_lo, float slope, const u32 *bufs, int num_buffer,
                      const dim4_t *shape, const dim4_t *stride, cmd_id_node_t *node) {
  ASSERT_FS(bottom_lo != top_lo);
  if (slope == 1.0f) {
    tensor_copy(bottom_lo, top_lo, shape, stride, node);
    return;
  }
  if (slope == 0.0f) {
    tensor_f32_relu(bottom_lo, top_lo, shape, stride, node);
    return;
  }
  NEED_BUFFERS(num_buffer>=1, 1);
  prelu_general(bottom_lo, top_lo, bufs[0], top_lo, slope, shape, stride, node);
}

void tensor_f32_prelu_wrap(u32 x, u32 y, const void *params, const u32 *bufs, int num_buffer,
                           const dim4_t *shape, const dim4_t *stride, cmd_id_node_t *node) {
  ASSERT_FS(params != ((void *)0));
  float slope;
  memcpy(&slope, params, 4);
  tensor_f32_prelu(x, y, slope, bufs, num_buffer, shape, stride, node);
}

void tensor_f32_prelu_n(u32 bottom_lo, u32 top_lo, float slope, float limit, const u32 *bufs,
                        int num_buffer, const dim4_t *shape, const dim4_t *stride,
                        cmd_id_node_t *node) {
  if (slope == 1.0f) {
    tensor_copy(bottom_lo, top_lo, shape, stride, node);
    return;
  }
  if (slope == 0.0f) {
    if (limit > 0.0f)
      tensor_f32_relu_n(bottom_lo, top_lo, f32_bits(limit), shape, stride, node);
    else
      tensor_f32_relu(bottom_lo, top_lo, shape, stride, node);
    return;
  }
  NEED_BUFFERS(num_buffer>=1, 1);
  ASSERT_FS(bottom_lo != top_lo);
  const u32 b0 = bufs[0];
  prelu_general(bottom_lo, top_lo, b0, b0, slope, shape, stride, node);
  if (limit > 0.0f)
    tensor_f32_const_min(b0, f32_bits(limit), top_lo, shape, stride, node);
  else
    tensor_copy(b0, top_lo, shape, stride, node);
}

void tensor_f32_prelu_n_wrap(u32 x, u32 y, const void *params, const u32 *bufs, int num_buffer,
                             const dim4_t *shape, const dim4_t *stride, cmd_id_node_t *node) {
  ASSERT_FS(params != ((void *)0));
  float p[2];
  memcpy(p, params, 8);
  tensor_f32_prelu_n(x, y, p[0], p[1], bufs, num_buffer, shape, stride, node);
}

void tensor_f32_elu(u32 bottom_lo, u32 top_lo, const u32 *bufs, int num_buffer,
                    const dim4_t *shape, const dim4_t *stride, cmd_id_node_t *node) {
  NEED_BUFFERS(num_buffer>=2, 2);
  ASSERT_FS(bottom_lo != top_lo);
  const u32 y = top_lo, b0 = bufs[0], b1 = bufs[1];
  // max(x, 0) + min(e^x - 1, 0), both bounds keeping NaN; e^x - 1 from the
  // exponential's parts, so that a small negative x keeps its digits.
  tensor_f32_const_max_keep_nan(bottom_lo, F32_ZERO, y, shape, stride, node);
  exp_parts(bottom_lo, b1, b0, shape, stride, node);
  expm1_of_parts(b1, b0, b0, shape, stride, node);
  tensor_f32_const_min_keep_nan(b0, F32_ZERO, b1, shape, stride, node);
  tensor_f32_add(b1, y, y, shape, stride, node);
}

void tensor_f32_sign(u32 bottom_lo, u32 top_lo, const u32 *bufs, int num_buffer,
                     const dim4_t *shape, const dim4_t *stride, cmd_id_node_t *node) {
  NEED_BUFFERS(num_buffer>=1, 1);
  ASSERT_FS(bottom_lo != top_lo);
  const u32 x = bottom_lo, y = top_lo, b0 = bufs[0];
  tensor_f32_const_greater_assign(x, F32_ZERO, y, F32_ONE, shape, stride, node);
  tensor_f32_const_less_assign(x, F32_ZERO, b0, F32_MINUS_ONE, shape, stride, node);
  tensor_f32_add(b0, y, x, shape, stride, node);
  tensor_copy(x, y, shape, stride, node);
}

// ---- The unary table ----

#define UNARY(type, fn, buffers, param) \
  { (u32)(type), 0, 1, (buffers), (param), reinterpret_cast<unary_func_t>(fn) }

const unary_context_t unary_list[UNARY_TYPE_NUM] = {
    UNARY(UNARY_ABS, tensor_f32_abs, 0, 0),
    UNARY(UNARY_ACOSH, tensor_f32_acosh, 2, 0),
    UNARY(UNARY_ARCCOS, tensor_f32_arccos, 2, 0),
    UNARY(UNARY_ARCSIN, tensor_f32_arcsin, 2, 0),
    UNARY(UNARY_ASINH, tensor_f32_asinh, 3, 0),
    UNARY(UNARY_ATANH, tensor_f32_atanh, 1, 0),
    UNARY(UNARY_CEIL, tensor_f32_ceil, 2, 0),
    UNARY(UNARY_COS, tensor_f32_cos, 3, 0),
    UNARY(UNARY_COSH, tensor_f32_cosh, 1, 0),
    UNARY(UNARY_COT, tensor_f32_cot, 3, 0),
    UNARY(UNARY_EXP, tensor_f32_exp, 1, 0),
    UNARY(UNARY_EXPM1, tensor_f32_expm1, 1, 0),
    UNARY(UNARY_FLOOR, tensor_f32_floor, 2, 0),
    UNARY(UNARY_IPOWER, tensor_f32_ipower_wrap, 1, 1),
    UNARY(UNARY_SQUARE, tensor_f32_square_wrap, 1, 0),
    UNARY(UNARY_LOG, tensor_f32_log, 1, 0),
    UNARY(UNARY_LOG1P, tensor_f32_log1p, 1, 0),
    UNARY(UNARY_PRELU, tensor_f32_prelu_wrap, 1, 1),
    UNARY(UNARY_PRELU_N, tensor_f32_prelu_n_wrap, 1, 1),
    UNARY(UNARY_RELU, tensor_f32_relu, 0, 0),
    UNARY(UNARY_RELU_N, tensor_f32_relu_n_wrap, 0, 1),
    UNARY(UNARY_ELU, tensor_f32_elu, 2, 0),
    UNARY(UNARY_ROUND, tensor_f32_round, 2, 0),
    UNARY(UNARY_RSQRT, tensor_f32_rsqrt, 0, 0),
    UNARY(UNARY_SIGMOID, tensor_f32_sigmoid, 1, 0),
    UNARY(UNARY_SIGN, tensor_f32_sign, 1, 0),
    UNARY(UNARY_SIN, tensor_f32_sin, 3, 0),
    UNARY(UNARY_SINH, tensor_f32_sinh, 1, 0),
    UNARY(UNARY_SQRT, tensor_f32_sqrt, 0, 0),
    UNARY(UNARY_TAN, tensor_f32_tan, 3, 0),
    UNARY(UNARY_TANH, tensor_f32_tanh, 1, 0),
    UNARY(UNARY_F32_TO_I32, tensor_f32_to_i32, 0, 0),
    UNARY(UNARY_TRIM, tensor_f32_trim, 2, 0),
    UNARY(UNARY_I32_TO_F32, tensor_i32_to_f32, 2, 0),
    UNARY(UNARY_U32_TO_F32, tensor_u32_to_f32, 1, 0),
    UNARY(UNARY_U8_TO_F32, tensor_u8_to_f32, 0, 0),
};

const unary_context_t *find_unary_context(int unary_type) {
  for (int i = 0; i < UNARY_TYPE_NUM; i++)
    if ((int)unary_list[i].unary_type == unary_type) return &unary_list[i];
  return NULL;
}

typedef void (*unary_plain_t)(u32, u32, const dim4_t *, const dim4_t *, cmd_id_node_t *);
typedef void (*unary_bufs_t)(u32, u32, const u32 *, int, const dim4_t *, const dim4_t *,
                             cmd_id_node_t *);
typedef void (*unary_param_t)(u32, u32, const void *, const dim4_t *, const dim4_t *,
                              cmd_id_node_t *);
typedef void (*unary_param_bufs_t)(u32, u32, const void *, const u32 *, int, const dim4_t *,
                                   const dim4_t *, cmd_id_node_t *);

void nodechip_unary_local(u32 x, u32 y, const u32 *bufs, const unary_context_t *ctx,
                          const void *param, const dim4_t *shape, const dim4_t *stride,
                          cmd_id_node_t *node) {
  const int nb = ctx->num_buffer;
  if (nb < 0) return;
  if (ctx->has_param) {
    if (nb == 0)
      reinterpret_cast<unary_param_t>(ctx->func)(x, y, param, shape, stride, node);
    else
      reinterpret_cast<unary_param_bufs_t>(ctx->func)(x, y, param, bufs, nb, shape, stride, node);
  } else {
    if (nb == 0)
      reinterpret_cast<unary_plain_t>(ctx->func)(x, y, shape, stride, node);
    else
      reinterpret_cast<unary_bufs_t>(ctx->func)(x, y, bufs, nb, shape, stride, node);
  }
}
