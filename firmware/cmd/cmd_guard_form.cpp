// The forms the tensor engine takes: for each task, the sub-ops, operand
// counts and precisions it computes, and the ranges of the fields that shape
// the work (window strides, stride modes, Winograd kernels, extents, the
// products one command computes). The engine reports any other form as a
// command it cannot run, naming no memory; the firmware's generators only
// compose forms listed here, and a command buffer the host compiled is
// checked against them before it runs.
#include "cmd/bd_desc.h"
#include "cmd/cmd_guard.h"
#include "runtime/assert.h"
#include "runtime/regs.h"

#define FORM_GUARD(cond, ...)                                                               \
  do {                                                                                     \
    if (__builtin_expect(!(cond), 0))                                                      \
      fw_assert_fail("ASSERT", __FILE__, "bd_form_guard", __LINE__, #cond, ##__VA_ARGS__); \
  } while (0)

namespace {

// Precision sets (bit p: precision code p) and their shorthands.
constexpr u32 P(u32 prec) { return 1u << prec; }
constexpr u32 kF32 = P(BD_PREC_FP32), kI32 = P(BD_PREC_INT32), kI8 = P(BD_PREC_INT8), kI16 = P(BD_PREC_INT16);
constexpr u32 kFix = kI8 | kI16, kAnyPrec = 0xffu;

// Sub-op and operand-count sets (bit k: value k).
constexpr u32 S(u32 k) { return 1u << k; }
constexpr u32 S_RANGE(u32 lo, u32 hi) { return (hi >= 31 ? ~0u : (1u << (hi + 1)) - 1u) & ~((1u << lo) - 1u); }
constexpr u32 kAnySub = ~0u, kAnyCount = 0xfu;

// Float-mode column (bit 60, meaningful to the arithmetic only).
enum : u8 { kFloatAny = 2 };

// Flags a row adds to its fields.
enum : u8 {
  kNeedsOpd0Var = 1,      // operand 0 is read (not a constant)
  kNeedsOpd1Var = 2,      // operand 1 is read
  kNeedsOpd2Const = 4,    // the select value is a constant
  kNoResultAdd = 8,       // no add into the old result
  kNoFixShifts = 16,      // the six 4-bit shift fields at bit 374 are 0
};

typedef struct {
  u8 task;
  u8 float_mode;  // 0, 1 or kFloatAny
  u32 subops, counts;
  u32 res, opd0, opd1, opd2;  // precision sets
  u8 flags;
} bd_form_t;

// Arithmetic sub-ops: 0 mul, 1 mac, 2 add, 3 sub, 4 max, 5 min, 6 shift,
// 7 and, 8 or, 9 xor, 10 compare-assign, 11 equal-assign, 12 div, 19 copy.
constexpr u32 kArithTwo = S_RANGE(0, 9) | S(12);
constexpr u32 kArithSelect = S(10) | S(11);

constexpr bd_form_t kForms[] = {
    // Convolution: float32 throughout, or 8-bit input and weights with a
    // 16-bit bias and an 8- or 16-bit result; the bias when the count is 3.
    {BD_TASK_CONV, kFloatAny, kAnySub, S(2), kF32, kF32, kF32, kAnyPrec, 0},
    {BD_TASK_CONV, kFloatAny, kAnySub, S(3), kF32, kF32, kF32, kF32, 0},
    {BD_TASK_CONV, kFloatAny, kAnySub, S(2), kFix, kI8, kI8, kAnyPrec, 0},
    {BD_TASK_CONV, kFloatAny, kAnySub, S(3), kFix, kI8, kI8, kI16, 0},
    // Pooling (max 4, average 1 with a constant) and depthwise (1 with
    // weights): float32, or 8-bit data; a 16-bit result only depthwise.
    {BD_TASK_POOL, kFloatAny, S(1) | S(4), kAnyCount, kF32, kF32, kAnyPrec, kAnyPrec, 0},
    {BD_TASK_POOL, kFloatAny, S(1) | S(4), kAnyCount, kI8, kI8, kAnyPrec, kAnyPrec, 0},
    {BD_TASK_POOL, kFloatAny, S(1), kAnyCount, kI16, kI8, kAnyPrec, kAnyPrec, kNeedsOpd1Var},
    // Matrix product: as the convolution; a fixed-point L is read.
    {BD_TASK_FC, kFloatAny, kAnySub, S(2), kF32, kF32, kF32, kAnyPrec, 0},
    {BD_TASK_FC, kFloatAny, kAnySub, S(3), kF32, kF32, kF32, kF32, 0},
    {BD_TASK_FC, kFloatAny, kAnySub, S(2), kFix, kI8, kI8, kAnyPrec, kNeedsOpd0Var},
    {BD_TASK_FC, kFloatAny, kAnySub, S(3), kFix, kI8, kI8, kI16, kNeedsOpd0Var},
    // Arithmetic on float32 or int32 (every operand of the result's
    // precision), the selects with a constant select value, the copy.
    {BD_TASK_ARITH, 1, kArithTwo, S(2), kF32, kF32, kF32, kAnyPrec, 0},
    {BD_TASK_ARITH, 1, kArithSelect, S(3), kF32, kF32, kF32, kAnyPrec, kNeedsOpd2Const},
    {BD_TASK_ARITH, 1, S(19), S(1), kF32, kF32, kAnyPrec, kAnyPrec, 0},
    {BD_TASK_ARITH, 1, kArithTwo, S(2), kI32, kI32, kI32, kAnyPrec, 0},
    {BD_TASK_ARITH, 1, kArithSelect, S(3), kI32, kI32, kI32, kAnyPrec, kNeedsOpd2Const},
    {BD_TASK_ARITH, 1, S(19), S(1), kI32, kI32, kAnyPrec, kAnyPrec, 0},
    // Fixed-point arithmetic on 8- and 16-bit operands (mul to xor, copy).
    {BD_TASK_ARITH, 0, S_RANGE(0, 9), S(0) | S(2) | S(3), kFix, kFix, kFix, kAnyPrec, kNoFixShifts},
    {BD_TASK_ARITH, 0, S(19), S(1), kFix, kFix, kFix, kAnyPrec, kNoFixShifts},
    // Table lookup by 8-bit or float32-word indices.
    {BD_TASK_TABLE_LOOKUP, kFloatAny, kAnySub, kAnyCount, kAnyPrec, kI8 | kF32, kAnyPrec, kAnyPrec, 0},
    {BD_TASK_MD_SUM, kFloatAny, kAnySub, kAnyCount, kAnyPrec, kAnyPrec, kAnyPrec, kAnyPrec, 0},
    // md_scalar: mul (with an add into the result), add, sub, div.
    {BD_TASK_MD_SCALAR, kFloatAny, S(0), kAnyCount, kAnyPrec, kAnyPrec, kAnyPrec, kAnyPrec, 0},
    {BD_TASK_MD_SCALAR, kFloatAny, S(2) | S(3) | S(12), kAnyCount, kAnyPrec, kAnyPrec, kAnyPrec, kAnyPrec,
     kNoResultAdd},
    // md_sfu: 13 Taylor, 14 float to int, 15 and 16 normalisation, 17 rsqrt.
    {BD_TASK_MD_SFU, kFloatAny, S_RANGE(13, 17), kAnyCount, kAnyPrec, kAnyPrec, kAnyPrec, kAnyPrec, 0},
    {BD_TASK_MD_LINEAR, kFloatAny, S(1) | S(20) | S(21), kAnyCount, kAnyPrec, kAnyPrec, kAnyPrec, kAnyPrec, 0},
    {BD_TASK_DECOMPRESS, kFloatAny, kAnySub, kAnyCount, kAnyPrec, kAnyPrec, kAnyPrec, kAnyPrec, 0},
    {BD_TASK_MD_CMP, kFloatAny, S_RANGE(22, 24), kAnyCount, kAnyPrec, kAnyPrec, kAnyPrec, kAnyPrec, 0},
    // Vector correlation: mul, add, sub, max, min, and, or, xor, div.
    {BD_TASK_VEC_CORR, kFloatAny, S(0) | S_RANGE(2, 5) | S_RANGE(7, 9) | S(12), kAnyCount, kAnyPrec, kAnyPrec,
     kAnyPrec, kAnyPrec, 0},
};

constexpr cmd_field_id_t kFixShift[6] = {CMD_FIELD(374, 4), CMD_FIELD(378, 4), CMD_FIELD(382, 4),
                                         CMD_FIELD(386, 4), CMD_FIELD(390, 4), CMD_FIELD(394, 4)};

inline u32 get(const u32 *w, cmd_field_id_t f) { return cmd_desc_get(w, f); }

int row_takes(const bd_form_t &f, const u32 *w) {
  const u32 count = get(w, BD_OPD_NUM);
  if (f.task != get(w, BD_TASK)) return 0;
  if (f.float_mode != kFloatAny && f.float_mode != get(w, BD_FLOAT_MODE)) return 0;
  if (!(f.subops >> get(w, BD_SUBOP) & 1) || !(f.counts >> count & 1)) return 0;
  if (!(f.res >> get(w, BD_RES_PREC) & 1) || !(f.opd0 >> get(w, BD_OPD0_PREC) & 1)) return 0;
  if (!(f.opd1 >> get(w, BD_OPD1_PREC) & 1) || !(f.opd2 >> get(w, BD_OPD2_PREC) & 1)) return 0;
  if ((f.flags & kNeedsOpd0Var) && get(w, BD_OPD0_CONST)) return 0;
  if ((f.flags & kNeedsOpd1Var) && get(w, BD_OPD1_CONST)) return 0;
  if ((f.flags & kNeedsOpd2Const) && !get(w, BD_OPD2_CONST)) return 0;
  if ((f.flags & kNoResultAdd) && get(w, BD_RES_ADD)) return 0;
  if (f.flags & kNoFixShifts)
    for (const cmd_field_id_t &s : kFixShift)
      if (get(w, s)) return 0;
  return 1;
}

// a x b x c x d, or ~0 when it does not fit 64 bits.
u64 product(u64 a, u64 b, u64 c, u64 d) {
  u64 ab, abc, all;
  if (__builtin_mul_overflow(a, b, &ab) || __builtin_mul_overflow(ab, c, &abc) ||
      __builtin_mul_overflow(abc, d, &all))
    return ~0ull;
  return all;
}

// An operand of a x b x c x d elements, at most GUARD_HOST_MOST_ELEMENTS.
void bounded(const char *what, u64 a, u64 b, u64 c, u64 d) {
  guard_host_extent("bd_form_guard", what, product(a, b, c, d));
}

// The products one command computes (2^36: some 80 ms of the whole engine),
// so that a message's time stays in proportion to the memory it names.
constexpr u64 kMostProducts = 1ull << 36;
void work_bounded(u64 products) {
  const int work_within_the_engine = products <= kMostProducts;
  FORM_GUARD(work_within_the_engine, "0x%x%08x products (at most 0x%x%08x)", (unsigned)(products >> 32),
             (unsigned)products, (unsigned)(kMostProducts >> 32), (unsigned)kMostProducts);
}

// The window of a convolution or pooling: strides of at least 1; a Winograd
// command has 4 x 4 transformed kernels and neither stride nor dilation.
// The engine walks the window's taps for each output row and column.
void window_fields(const u32 *w, int winograd) {
  const u32 sh = get(w, CONV_STRIDE_H), sw = get(w, CONV_STRIDE_W);
  const int window_strides_are_at_least_1 = sh >= 1 && sw >= 1;
  FORM_GUARD(window_strides_are_at_least_1, "strides %u, %u", (unsigned)sh, (unsigned)sw);
  bounded("window", 1, 1, get(w, BD_OPD1_H), get(w, BD_OPD1_W));
  bounded("window rows", 1, 1, get(w, BD_H), get(w, BD_OPD1_H));
  bounded("window columns", 1, 1, get(w, BD_W), get(w, BD_OPD1_W));
  if (!winograd) return;
  const u32 kh = get(w, BD_OPD1_H), kw = get(w, BD_OPD1_W), dh = get(w, CONV_DH), dw = get(w, CONV_DW);
  const int winograd_is_4x4_without_stride_or_dilation = kh == 4 && kw == 4 && sh == 1 && sw == 1 && dh == 0 &&
                                                         dw == 0;
  FORM_GUARD(winograd_is_4x4_without_stride_or_dilation, "kernel %ux%u, strides %u, %u, dilations %u, %u",
             (unsigned)kh, (unsigned)kw, (unsigned)sh, (unsigned)sw, (unsigned)dh + 1, (unsigned)dw + 1);
}

// A stride mode of an operand the engine lays out by default (0) or by the
// strides given (3); the weights also take their packed mode 1.
void stride_mode(const char *what, u32 mode, int packed_too) {
  const int stride_mode_is_one_the_engine_takes =
      mode == BD_STRIDE_DEFAULT || mode == BD_STRIDE_GIVEN || (packed_too && mode == 1);
  FORM_GUARD(stride_mode_is_one_the_engine_takes, "%s stride mode %u", what, (unsigned)mode);
}

// The fields of each task beyond the table: the ranges that shape its work.
void task_fields(const u32 *w, u32 task) {
  const u32 N = get(w, BD_N), C = get(w, BD_C), H = get(w, BD_H), W = get(w, BD_W);
  switch (task) {
    case BD_TASK_CONV: {
      const int winograd = get(w, CONV_WINOGRAD) != 0;
      window_fields(w, winograd);
      stride_mode("input", get(w, BD_OPD0_STRIDE_MODE), 0);
      stride_mode("output", get(w, BD_RES_STRIDE_MODE), 0);
      if (!winograd && !get(w, BD_OPD1_CONST)) {
        const u32 mode = get(w, BD_OPD1_STRIDE_MODE);
        const int weight_mode_is_packed_or_given = mode == 1 || mode == BD_STRIDE_GIVEN;
        FORM_GUARD(weight_mode_is_packed_or_given, "weight mode %u", (unsigned)mode);
      }
      const u32 ic = get(w, BD_OPD0_C);
      bounded("output", N, C, H, W);
      bounded("input", N, ic, get(w, BD_OPD0_H), get(w, BD_OPD0_W));
      if (winograd || !get(w, BD_OPD1_CONST)) bounded("weights", ic, C, get(w, BD_OPD1_H), get(w, BD_OPD1_W));
      // Winograd: 16 products for each 2 x 2 tile and input channel.
      if (winograd) work_bounded(product(N, C, (H + 1) / 2 * 16, ((u64)W + 1) / 2 * ic));
      else work_bounded(product(N, C, (u64)H * W, (u64)ic * get(w, BD_OPD1_H) * get(w, BD_OPD1_W)));
      return;
    }
    case BD_TASK_POOL:
      window_fields(w, 0);
      bounded("output", N, C, H, W);
      bounded("input", N, C, get(w, BD_OPD0_H), get(w, BD_OPD0_W));
      if (get(w, BD_SUBOP) == 1 && !get(w, BD_OPD1_CONST))  // depthwise weights
        bounded("weights", 1, C, get(w, BD_OPD1_H), get(w, BD_OPD1_W));
      work_bounded(product(N, C, (u64)H * W, (u64)get(w, BD_OPD1_H) * get(w, BD_OPD1_W)));
      return;
    case BD_TASK_FC: {
      const u32 rows = get(w, BD_OPD0_N), sections = get(w, BD_OPD0_C), width = get(w, BD_OPD0_W),
                filled = get(w, BD_OPD1_W);
      const int sections_are_filled = sections >= 1 && width >= 1 && filled >= 1 && filled <= width;
      FORM_GUARD(sections_are_filled, "L sections %u of %u, the last filled to %u", (unsigned)sections,
                 (unsigned)width, (unsigned)filled);
      // L holds `rows` rows of its sections; Y and R are operand 0's sections
      // and width, one of them over L's rows, the other over its columns.
      const u64 columns = (u64)(sections - 1) * width + filled;
      bounded("L", 1, rows, sections, width);
      bounded("Y", 1, get(w, FC_L_TRANS) ? columns : rows, C, W);
      bounded("R", 1, get(w, FC_L_TRANS) ? rows : columns, C, W);
      work_bounded(product(rows, columns, C, W));
      return;
    }
    case BD_TASK_MD_SUM:
      bounded("operand 0", get(w, BD_OPD0_N), C, get(w, BD_OPD0_H), get(w, BD_OPD0_W));
      return;
    case BD_TASK_MD_SFU: {
      const int taylor_has_coefficients = get(w, BD_SUBOP) != 13 || get(w, BD_OPD1_N) >= 1;
      FORM_GUARD(taylor_has_coefficients, "%u coefficients", (unsigned)get(w, BD_OPD1_N));
      bounded("result", N, C, H, W);
      return;
    }
    case BD_TASK_VEC_CORR: {
      const u32 xc = get(w, BD_OPD0_C), xw = get(w, BD_OPD0_W), yw = get(w, BD_OPD1_W);
      const int result_is_x_by_y = N == 1 && H == 1 && C == xc * xw && W == yw;
      FORM_GUARD(result_is_x_by_y, "result %ux%ux%ux%u, x %ux%u, y %u", (unsigned)N, (unsigned)C, (unsigned)H,
                 (unsigned)W, (unsigned)xc, (unsigned)xw, (unsigned)yw);
      bounded("result", N, C, H, W);
      return;
    }
    case BD_TASK_DECOMPRESS:
      return;
    default:
      bounded("result", N, C, H, W);
      return;
  }
}

}  // namespace

void bd_form_guard(const u32 *w) {
  int taken = 0;
  for (const bd_form_t &f : kForms) taken = taken || row_takes(f, w);
  const int the_engine_takes_the_form = taken;
  FORM_GUARD(the_engine_takes_the_form, "task %u, sub-op %u, %u operands, float mode %u, precisions %u %u %u %u",
             (unsigned)get(w, BD_TASK), (unsigned)get(w, BD_SUBOP), (unsigned)get(w, BD_OPD_NUM),
             (unsigned)get(w, BD_FLOAT_MODE), (unsigned)get(w, BD_RES_PREC), (unsigned)get(w, BD_OPD0_PREC),
             (unsigned)get(w, BD_OPD1_PREC), (unsigned)get(w, BD_OPD2_PREC));
  task_fields(w, get(w, BD_TASK));
}
