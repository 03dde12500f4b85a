// The tensor engine's 32-word descriptor as the element-wise commands fill it:
// the field table, the codes written into it, and the small builder every
// element-wise generator composes its words with before it writes the window.
//
// Descriptor bit p is bit (p % 32) of word (p / 32); a field is its lowest bit
// and its width, and may straddle two words. Words 18 to 21 (and 30, 31 for
// md_cmp) hold operand addresses or constant values; words 22 to 29 the h and w
// strides of the result and of operands 0 to 2.
#pragma once

#include "cmd/cmd_framework.h"
#include "cmd/cmd_guard.h"
#include "cmd/cmd_record.h"
#include "runtime/types.h"
#include "cmd/local_mem.h"
#include "runtime/profile.h"

// ---- Header ----
// (start, fixed bits, ids, lane mask: cmd_common.h)
static constexpr cmd_field_id_t BD_FLAG35 = CMD_FIELD(35, 1);
static constexpr cmd_field_id_t BD_TASK = CMD_FIELD(37, 4);
static constexpr cmd_field_id_t BD_SUBOP = CMD_FIELD(41, 5);
static constexpr cmd_field_id_t BD_OPD_NUM = CMD_FIELD(46, 2);
static constexpr cmd_field_id_t BD_RSHIFT = CMD_FIELD(48, 5);
static constexpr cmd_field_id_t BD_SHIFT2 = CMD_FIELD(53, 5);
static constexpr cmd_field_id_t BD_SHIFT_TYPE = CMD_FIELD(58, 1);
static constexpr cmd_field_id_t BD_RES_ADD = CMD_FIELD(59, 1);
static constexpr cmd_field_id_t BD_FLOAT_MODE = CMD_FIELD(60, 1);  // 1 except in fixed-point arithmetic
// ---- Operand kinds ----
static constexpr cmd_field_id_t BD_OPD0_SIGN = CMD_FIELD(64, 1);
static constexpr cmd_field_id_t BD_OPD1_SIGN = CMD_FIELD(65, 1);
static constexpr cmd_field_id_t BD_OPD2_SIGN = CMD_FIELD(66, 1);
static constexpr cmd_field_id_t BD_RES_PREC = CMD_FIELD(67, 3);
static constexpr cmd_field_id_t BD_OPD0_PREC = CMD_FIELD(70, 3);
static constexpr cmd_field_id_t BD_OPD1_PREC = CMD_FIELD(73, 3);
static constexpr cmd_field_id_t BD_OPD2_PREC = CMD_FIELD(76, 3);
static constexpr cmd_field_id_t BD_OPD0_CONST = CMD_FIELD(79, 1);
static constexpr cmd_field_id_t BD_OPD1_CONST = CMD_FIELD(80, 1);
static constexpr cmd_field_id_t BD_OPD2_CONST = CMD_FIELD(81, 1);
static constexpr cmd_field_id_t BD_RES_STRIDE_MODE = CMD_FIELD(82, 2);
static constexpr cmd_field_id_t BD_OPD0_STRIDE_MODE = CMD_FIELD(85, 2);
static constexpr cmd_field_id_t BD_OPD1_STRIDE_MODE = CMD_FIELD(88, 2);
// ---- Fields of the convolution engine (tasks 0-2 and 12) ----
static constexpr cmd_field_id_t CONV_OUT_MODE = CMD_FIELD(60, 2);     // float 1; fixed point: ReLU
static constexpr cmd_field_id_t FC_RELU = CMD_FIELD(60, 1);           // matrix product: float 1; ReLU
static constexpr cmd_field_id_t FC_L_TRANS = CMD_FIELD(61, 1);        // matrix product: L transposed
static constexpr cmd_field_id_t CONV_WINOGRAD = CMD_FIELD(62, 1);
static constexpr cmd_field_id_t CONV_KERNEL_FLAG = CMD_FIELD(63, 1);  // rotated kernel
static constexpr cmd_field_id_t CONV_RESULT_PREC = CMD_FIELD(91, 3);
static constexpr cmd_field_id_t CONV_INS_W = CMD_FIELD(94, 4);
static constexpr cmd_field_id_t CONV_INS_H = CMD_FIELD(98, 4);
static constexpr cmd_field_id_t CONV_DW = CMD_FIELD(102, 4);  // dilation minus one
static constexpr cmd_field_id_t CONV_DH = CMD_FIELD(106, 4);
static constexpr cmd_field_id_t CONV_PAD_TOP = CMD_FIELD(110, 4);
static constexpr cmd_field_id_t CONV_PAD_BOTTOM = CMD_FIELD(114, 4);
static constexpr cmd_field_id_t CONV_PAD_LEFT = CMD_FIELD(118, 4);
static constexpr cmd_field_id_t CONV_PAD_RIGHT = CMD_FIELD(122, 4);
static constexpr cmd_field_id_t CONV_STRIDE_W = CMD_FIELD(126, 4);
static constexpr cmd_field_id_t CONV_STRIDE_H = CMD_FIELD(130, 4);
// ---- Shapes: the operation's, then operand 0's and operand 1's fields ----
static constexpr cmd_field_id_t BD_N = CMD_FIELD(198, 16);
static constexpr cmd_field_id_t BD_C = CMD_FIELD(214, 12);
static constexpr cmd_field_id_t BD_H = CMD_FIELD(226, 16);
static constexpr cmd_field_id_t BD_W = CMD_FIELD(242, 16);
static constexpr cmd_field_id_t BD_OPD0_N = CMD_FIELD(258, 16);
static constexpr cmd_field_id_t BD_OPD0_C = CMD_FIELD(274, 12);
static constexpr cmd_field_id_t BD_OPD0_H = CMD_FIELD(286, 16);
static constexpr cmd_field_id_t BD_OPD0_W = CMD_FIELD(302, 16);
static constexpr cmd_field_id_t BD_OPD1_N = CMD_FIELD(318, 12);  // md_sfu: Taylor coefficient count
static constexpr cmd_field_id_t BD_OPD1_C = CMD_FIELD(330, 12);
static constexpr cmd_field_id_t BD_OPD1_H = CMD_FIELD(342, 16);  // table lookup: table length in 32-entry groups
static constexpr cmd_field_id_t BD_OPD1_W = CMD_FIELD(358, 16);  // vector correlation: y length
// Six 4-bit fixed-point shift fields from bit 374.
static inline cmd_field_id_t BD_FIX_SHIFT(int i) { return cmd_field_id_t{(u16)(374 + 4 * i), 4}; }
// ---- n and c strides (19 bits each) ----
static constexpr cmd_field_id_t BD_RES_NSTRIDE = CMD_FIELD(398, 19);
static constexpr cmd_field_id_t BD_RES_CSTRIDE = CMD_FIELD(417, 19);
static constexpr cmd_field_id_t BD_OPD0_NSTRIDE = CMD_FIELD(436, 19);
static constexpr cmd_field_id_t BD_OPD0_CSTRIDE = CMD_FIELD(455, 19);
static constexpr cmd_field_id_t BD_OPD1_NSTRIDE = CMD_FIELD(474, 19);
static constexpr cmd_field_id_t BD_OPD1_CSTRIDE = CMD_FIELD(493, 19);
static constexpr cmd_field_id_t BD_OPD2_NSTRIDE = CMD_FIELD(512, 19);
static constexpr cmd_field_id_t BD_OPD2_CSTRIDE = CMD_FIELD(531, 19);
static constexpr cmd_field_id_t BD_RES_SIGN = CMD_FIELD(550, 1);
static constexpr cmd_field_id_t BD_OPD1_BCAST_N = CMD_FIELD(552, 1);
static constexpr cmd_field_id_t BD_OPD3_CONST = CMD_FIELD(553, 1);
// ---- Whole words ----
#define BD_WORD_RES 18
#define BD_WORD_OPD0 19
#define BD_WORD_OPD1 20
#define BD_WORD_OPD2 21
#define BD_WORD_RES_HSTRIDE 22  // then w; operand 0 at 24, 25; 1 at 26, 27; 2 at 28, 29
#define BD_WORD_RES_WSTRIDE 23
#define BD_WORD_OPD0_HSTRIDE 24
#define BD_WORD_OPD0_WSTRIDE 25
#define BD_WORD_OPD1_HSTRIDE 26
#define BD_WORD_OPD1_WSTRIDE 27
#define BD_WORD_OPD2_HSTRIDE 28
#define BD_WORD_OPD2_WSTRIDE 29
#define BD_WORD_RES1 30         // md_cmp: second result
#define BD_WORD_OPD3 31         // md_cmp: operand 3
#define BD_WORDS 32
// A whole word as a field.
#define BD_WORD_FIELD(index) CMD_FIELD(32 * (index), 32)

// The engine's default packs (position, width, value), merged in table order,
// and the default image they render when the firmware is built: generators
// compose from its words as constants; the framework copies it into its
// cache on first use.
static constexpr cmd_pack_t g_bd_pack_defaults[] = {
    {BD_OPD_NUM, 2},          {BD_SHIFT_TYPE, 1},       {BD_FLOAT_MODE, 1},        {BD_OPD1_SIGN, 1},
    {BD_OPD2_SIGN, 1},        {BD_RES_PREC, 2},         {BD_OPD0_PREC, 2},         {BD_OPD1_PREC, 2},
    {BD_OPD2_PREC, 2},        {CONV_RESULT_PREC, 2},    {CONV_STRIDE_W, 1},        {CONV_STRIDE_H, 1},
    {BD_FIELD_LANE_LO, 0xffffffffu},                    {BD_FIELD_LANE_HI, 0xffffffffu},
    {BD_N, 1},                {BD_C, 1},                {BD_H, 1},                 {BD_W, 1},
    {BD_OPD0_N, 1},           {BD_OPD0_C, 1},           {BD_OPD0_H, 1},            {BD_OPD0_W, 1},
    {BD_OPD1_N, 1},           {BD_OPD1_C, 1},           {BD_OPD1_H, 1},            {BD_OPD1_W, 1},
    {BD_RES_NSTRIDE, 1},      {BD_RES_CSTRIDE, 1},      {BD_OPD0_NSTRIDE, 1},      {BD_OPD0_CSTRIDE, 1},
    {BD_OPD1_NSTRIDE, 1},     {BD_OPD1_CSTRIDE, 1},     {BD_OPD2_NSTRIDE, 1},      {BD_OPD2_CSTRIDE, 1},
    {BD_WORD_FIELD(22), 1},   {BD_WORD_FIELD(23), 1},   {BD_WORD_FIELD(24), 1},    {BD_WORD_FIELD(25), 1},
    {BD_WORD_FIELD(26), 1},   {BD_WORD_FIELD(27), 1},   {BD_WORD_FIELD(28), 1},    {BD_WORD_FIELD(29), 1},
};
static_assert(sizeof(g_bd_pack_defaults) / sizeof(cmd_pack_t) == 42, "42 BD default packs");

static_assert(packs_fit(g_bd_pack_defaults, BD_CMD_WORDS), "BD default packs fit");
inline constexpr cmd_image_t<BD_CMD_WORDS> g_bd_image = render_image<BD_CMD_WORDS>(g_bd_pack_defaults);

// Task types (descriptor bits 37-40).
typedef enum {
  BD_TASK_CONV = 0,
  BD_TASK_POOL = 1,
  BD_TASK_FC = 2,
  BD_TASK_ARITH = 3,
  BD_TASK_TABLE_LOOKUP = 6,
  BD_TASK_MD_SUM = 7,
  BD_TASK_MD_SCALAR = 8,
  BD_TASK_MD_SFU = 9,
  BD_TASK_MD_LINEAR = 10,
  BD_TASK_DECOMPRESS = 12,
  BD_TASK_MD_CMP = 13,
  BD_TASK_VEC_CORR = 14,
} bd_task_type_t;

// Element precision codes (3-bit fields).
#define BD_PREC_INT8 0
#define BD_PREC_FP32 2
#define BD_PREC_INT16 3
#define BD_PREC_INT32 4

// Stride modes: 0 the engine's default (EU-aligned) layout, 3 strides given.
#define BD_STRIDE_DEFAULT 0
#define BD_STRIDE_GIVEN 3

// Largest values of the shape fields of one descriptor.
#define BD_MAX_N 65535
#define BD_MAX_C 4095
#define BD_MAX_H 65535
#define BD_MAX_W 65535
// Channels of one piece of a wider command (cmd/c_piece.h): 63 lane rows.
#define BD_C_PIECE 4032

// A descriptor being composed: its words and which of words 1..31 the command
// defines (only those are written to the window; the others keep what the
// window held).
typedef struct {
  u32 w[BD_WORDS];
  u32 defined;  // bit i: word i is written
} bd_desc_t;

extern "C" {
// Starts a descriptor from the engine's default image (with the fixed header
// bits) with words first..last defined. Inline: the image's words are
// constants where the generator is compiled, so the merges of its fixed
// fields fold, and with constant bounds the defined words are known too.
static inline __attribute__((always_inline)) void bd_desc_init(bd_desc_t *d, int first, int last) {
#pragma GCC unroll 32
  for (int k = 1; k < BD_WORDS; k++) d->w[k] = g_bd_image.w[k];
  d->w[0] = 6;  // the two fixed header bits
  // Bits first..last: all bits up to last, less those below first.
  d->defined = first > last ? 0u : (last >= 31 ? 0xffffffffu : (2u << last) - 1u) & ~((1u << first) - 1u);
}
// Merges `value` into the field as the framework merges packs (other bits of the
// touched words kept); the value must fit the field's width.
inline void bd_desc_set(bd_desc_t *d, cmd_field_id_t f, u32 value) { cmd_desc_set(d->w, f, value); }
// The field's value, assembled across two words where it straddles.
u32 bd_desc_get(const bd_desc_t *d, cmd_field_id_t f);
// Sets a whole word and marks it defined.
static inline void bd_desc_word(bd_desc_t *d, int index, u32 value) {
  d->w[index] = value;
  d->defined |= 1u << index;
}
static inline void bd_desc_undefine(bd_desc_t *d, int index) { d->defined &= ~(1u << index); }

// The shape fields of the operation (N, C, H, W), merged as one table (a
// value that does not fit is refused in that order).
static inline __attribute__((always_inline)) void bd_desc_shape(bd_desc_t *d, u32 n, u32 c, u32 h, u32 w) {
  static constexpr cmd_field_id_t fields[] = {BD_N, BD_C, BD_H, BD_W};
  const u32 values[] = {n, c, h, w};
  cmd_desc_set_fields(d->w, fields, values);
}

// ---- The operands' check (the exact one: bd_guard in cmd_guard.h) ----

// 1 when a local operand lies inside its lanes by a bound for nonnegative
// strides, in steps of 1 << unit_shift bytes, batch items packed 1 << pshift
// to a step (fixed point); 0 when the exact check must decide. `derived`: the
// engine's layout, planes aligned to `align` elements.
static inline __attribute__((always_inline)) int bd_quick_operand(u32 addr, u32 n, u32 c, u32 h, u32 w, u32 ns,
                                                                 u32 cs, u32 hs, u32 ws, u32 unit_shift,
                                                                 u32 pshift, int derived, u32 align = EU_NUM) {
  if (((n - 1) | (c - 1) | (h - 1) | (w - 1)) >= 0x10000u) return 0;
  const u32 lane = (addr >> 19) & (NPU_NUM - 1), words = (n - 1) >> pshift;
  u64 end;
  if (derived) {
    const u32 plane = h * w, aligned = (plane + align - 1) & ~(align - 1);
    if (aligned < plane) return 0;
    const u32 rows = (lane + c + NPU_NUM - 1) / NPU_NUM;
    end = (u64)((words + 1) * rows - 1) * aligned + plane;
  } else {
    end = (u64)words * ns + (u64)((lane + c - 1) / NPU_NUM) * cs + (u64)(h - 1) * hs + (u64)(w - 1) * ws + 1;
  }
  return addr - LOCAL_ADDR_TAG < NPU_NUM * LOCAL_MEM_SIZE && (addr & (LOCAL_MEM_SIZE - 1)) + (end << unit_shift) <= LOCAL_MEM_SIZE;
}

// The same bound shared by operands of one shape and one layout: the reach
// of the operand in 32-bit words as if it started in lane 63 (the most lane
// rows its channels can take), 0 when the extents or the strides leave it to
// the per-operand bound. Every operand that lies inside its lanes by
// bd_shared_fits with this reach passes bd_quick_operand too (its lane rows
// are at most these). `derived`: the engine's layout (the strides unused).
static inline __attribute__((always_inline)) u32 bd_shared_reach(u32 n, u32 c, u32 h, u32 w, u32 ns, u32 cs,
                                                                u32 hs, u32 ws, int derived) {
  // Extents of 1 to 4096 and strides below 2^17 words (one lane's): every
  // product below 2^29, their sum below 2^31.
  if ((((n - 1) | (c - 1) | (h - 1) | (w - 1)) >> 12) != 0) return 0;
  const u32 rows = (NPU_NUM - 1 + c + NPU_NUM - 1) / NPU_NUM;
  if (derived) {
    const u32 plane = h * w, aligned = (plane + EU_NUM - 1) & ~(u32)(EU_NUM - 1);  // below 2^24
    if ((n * rows) >> 7 != 0 || aligned >> 17 != 0) return 0;
    return (n * rows - 1) * aligned + plane;  // below 2^31
  }
  if (((ns | cs | hs | ws) >> 17) != 0) return 0;
  return (n - 1) * ns + (rows - 1) * cs + (h - 1) * hs + (w - 1) * ws + 1;
}
// 1 when a local operand at `addr` reaching `reach` words (bd_shared_reach,
// not 0) lies inside its lanes.
static inline __attribute__((always_inline)) int bd_shared_fits(u32 addr, u32 reach) {
  return addr - LOCAL_ADDR_TAG < NPU_NUM * LOCAL_MEM_SIZE &&
         reach <= (LOCAL_MEM_SIZE - (addr & (LOCAL_MEM_SIZE - 1))) >> 2;
}

// The batch packing of a fixed-point precision (items per word as a shift).
static inline u32 bd_pack_shift(u32 prec) { return prec == BD_PREC_INT8 ? 2u : prec == BD_PREC_INT16 ? 1u : 0u; }

// 1 when every operand the descriptor's task uses lies inside its lanes by
// the bounds above (task by task as the engine reads them); 0 when the exact
// check must decide. The convolution, pooling, matrix and decompression
// tasks are bounded by their generators (bd_conv.h): here they are left to
// the exact check.
static inline __attribute__((always_inline)) int bd_quick(const u32 *w) {
  const u32 task = (w[1] >> (BD_TASK.id - 32)) & 0xfu, op = (w[1] >> (BD_SUBOP.id - 32)) & 0x1fu;
  const u32 N = cmd_desc_get(w, BD_N), C = cmd_desc_get(w, BD_C), H = cmd_desc_get(w, BD_H), W = cmd_desc_get(w, BD_W);
  const u32 a_const = cmd_desc_get(w, BD_OPD0_CONST), b_const = cmd_desc_get(w, BD_OPD1_CONST);
  switch (task) {
    case BD_TASK_ARITH: {
      const int fixed = cmd_desc_get(w, BD_FLOAT_MODE) == 0;
      const u32 rp = fixed ? bd_pack_shift(cmd_desc_get(w, BD_RES_PREC)) : 0;
      const u32 ap = fixed ? bd_pack_shift(cmd_desc_get(w, BD_OPD0_PREC)) : 0;
      const u32 bp = fixed ? bd_pack_shift(cmd_desc_get(w, BD_OPD1_PREC)) : 0;
      const int r = bd_quick_operand(w[BD_WORD_RES], N, C, H, W, cmd_desc_get(w, BD_RES_NSTRIDE),
                                     cmd_desc_get(w, BD_RES_CSTRIDE), w[BD_WORD_RES_HSTRIDE], w[BD_WORD_RES_WSTRIDE],
                                     2, rp, cmd_desc_get(w, BD_RES_STRIDE_MODE) == 0);
      const int a = a_const || bd_quick_operand(w[BD_WORD_OPD0], N, C, H, W, cmd_desc_get(w, BD_OPD0_NSTRIDE),
                                                cmd_desc_get(w, BD_OPD0_CSTRIDE), w[BD_WORD_OPD0_HSTRIDE],
                                                w[BD_WORD_OPD0_WSTRIDE], 2, ap,
                                                cmd_desc_get(w, BD_OPD0_STRIDE_MODE) == 0);
      const int b = b_const || op == 19 ||
                    bd_quick_operand(w[BD_WORD_OPD1], N, C, H, W, cmd_desc_get(w, BD_OPD1_NSTRIDE),
                                     cmd_desc_get(w, BD_OPD1_CSTRIDE), w[BD_WORD_OPD1_HSTRIDE],
                                     w[BD_WORD_OPD1_WSTRIDE], 2, bp, cmd_desc_get(w, BD_OPD1_STRIDE_MODE) == 0);
      return r && a && b;
    }
    case BD_TASK_MD_SCALAR:
    case BD_TASK_MD_SFU:
    case BD_TASK_MD_LINEAR:
    case BD_TASK_MD_CMP: {
      if (task == BD_TASK_MD_SFU && op == 13) {  // the Taylor polynomial's coefficients
        const u32 table = w[BD_WORD_OPD1], bytes = 4u * cmd_desc_get(w, BD_OPD1_N);
        const int inside = (table & LOCAL_ADDR_TAG) ? (table & (LOCAL_MEM_SIZE - 1)) + bytes <= LOCAL_MEM_SIZE
                                                    : (u64)table + bytes <= L2_SRAM_SIZE;
        if (!inside) return 0;
      }
      const int cmp = task == BD_TASK_MD_CMP, select = cmp && op != 22, keeps_max = !cmp || op != 23;
      const int linear = task == BD_TASK_MD_LINEAR, sfu = task == BD_TASK_MD_SFU;
      const int r = !keeps_max || bd_quick_operand(w[BD_WORD_RES], N, C, H, W, 0, 0, 0, 0, 2, 0, 1);
      const int r1 = !select || bd_quick_operand(w[BD_WORD_RES1], N, C, H, W, 0, 0, 0, 0, 2, 0, 1);
      const int a = (a_const && !sfu && !linear) || bd_quick_operand(w[BD_WORD_OPD0], N, C, H, W, 0, 0, 0, 0, 2, 0, 1);
      if (sfu) return r && a;
      const u32 c_const = cmd_desc_get(w, BD_OPD2_CONST);
      if (linear)  // per-channel vectors, one element a lane row
        return r && a && (b_const || bd_quick_operand(w[BD_WORD_OPD1], 1, C, 1, 1, 0, 1, 0, 0, 2, 0, 0)) &&
               (c_const || bd_quick_operand(w[BD_WORD_OPD2], 1, C, 1, 1, 0, 1, 0, 0, 2, 0, 0));
      const int b = b_const || bd_quick_operand(w[BD_WORD_OPD1], N, C, H, W, 0, 0, 0, 0, 2, 0, 1);
      if (!select) return r && r1 && a && b;
      return r && r1 && a && b && (c_const || bd_quick_operand(w[BD_WORD_OPD2], N, C, H, W, 0, 0, 0, 0, 2, 0, 1)) &&
             (cmd_desc_get(w, BD_OPD3_CONST) || bd_quick_operand(w[BD_WORD_OPD3], N, C, H, W, 0, 0, 0, 0, 2, 0, 1));
    }
    case BD_TASK_MD_SUM:
      return bd_quick_operand(w[BD_WORD_OPD0], cmd_desc_get(w, BD_OPD0_N), C, cmd_desc_get(w, BD_OPD0_H),
                              cmd_desc_get(w, BD_OPD0_W), 0, 0, 0, 0, 2, 0, 1) &&
             bd_quick_operand(w[BD_WORD_RES], 1, C, 1, 1, 0, 0, 0, 0, 2, 0, 1);
    case BD_TASK_TABLE_LOOKUP: {
      const int bytes = cmd_desc_get(w, BD_OPD0_PREC) == BD_PREC_INT8;
      const u32 table = w[BD_WORD_OPD1], entries = 32u * cmd_desc_get(w, BD_OPD1_H);
      const int inside = (table & LOCAL_ADDR_TAG) ? (table & (LOCAL_MEM_SIZE - 1)) + 4u * entries <= LOCAL_MEM_SIZE
                                                  : (u64)table + 4u * entries <= L2_SRAM_SIZE;
      return inside && bd_quick_operand(w[BD_WORD_OPD0], N, C, H, W, 0, 0, 0, 0, bytes ? 0 : 2, 0, 1, bytes ? 128 : EU_NUM) &&
             bd_quick_operand(w[BD_WORD_RES], N, C, H, W, 0, 0, 0, 0, 2, 0, 1);
    }
    case BD_TASK_VEC_CORR:  // x (1, C, 1, W), y a row of its own, the result of the operation's shape
      return bd_quick_operand(w[BD_WORD_OPD0], 1, cmd_desc_get(w, BD_OPD0_C), 1, cmd_desc_get(w, BD_OPD0_W), 0, 0,
                              0, 0, 2, 0, 1) &&
             bd_quick_operand(w[BD_WORD_OPD1], 1, 1, 1, cmd_desc_get(w, BD_OPD1_W), 0, 0, 0, 1, 2, 0, 0) &&
             bd_quick_operand(w[BD_WORD_RES], N, C, H, W, 0, 0, 0, 0, 2, 0, 1);
    case BD_TASK_CONV:
    case BD_TASK_POOL:
    case BD_TASK_FC:
    case BD_TASK_DECOMPRESS:
      return 0;
    default:
      return 1;
  }
}

// The direct-write protocol's ends for the tensor engine, as cmd_direct_begin
// and cmd_direct_start do them with the engine's hooks called directly (in
// cmd_framework.cpp): takes the ids {own, GDMA id to wait for}, then word 0
// twice and the profiling record. Between them the issue waits for its slot
// by bd_issue_held, which stops a checked issue before any store.
void bd_direct_begin(cmd_id_node_t *node, u32 ids[2]);
void bd_direct_end(u32 word0, cmd_id_node_t *node);
// Their bodies, inline for generators that issue without a call (the ids stay
// in registers; in a generator with many values live, the call is cheaper).
// Take: the ids, refused beyond 16 bits as cmd_direct_begin refuses them.
static inline __attribute__((always_inline)) void bd_direct_take(cmd_id_node_t *node, u32 *own, u32 *wait) {
  const u32 o = node->bd_cmd_id + 1, w = node->gdma_cmd_id;
  node->bd_cmd_id = o;
  *own = o;
  *wait = w;
  if (__builtin_expect(!(o <= 0xffff && w <= 0xffff), 0)) cmd_direct_ids_refused(o, w);
}
// Before the first store of a taken command: 1 while commands are checked and
// not issued (cmd_held: nothing is stored and no slot waited for), else waits
// for a free slot and gives 0.
static inline __attribute__((always_inline)) int bd_issue_held(void) {
  if (cmd_held()) return 1;
  // More than 3 free slots: the 4-bit field's top two bits are not both clear.
  static_assert(BD_STATUS_FREE_MASK == 0xfu, "the free slots' field is 4 bits");
  while ((hw_read32(BD_REG_STATUS) & (0xcu << BD_STATUS_FREE_SHIFT)) == 0) hw_idle();
  return 0;
}
// Start: word 0 with the start bit clear, then set; the set-node record when
// profiling is on (profile_time_begin_set_node makes none otherwise). Only
// after bd_issue_held gave 0.
static inline __attribute__((always_inline)) void bd_direct_start(u32 word0, cmd_id_node_t *node) {
  word0 &= ~1u;
  hw_write32(BD_CMD_WINDOW, word0);
  hw_write32(BD_CMD_WINDOW, word0 + 1);
  if (__builtin_expect(g_profile_context != nullptr, 0)) profile_time_begin_set_node(node, ENGINE_BD);
}

// A checked command's stores for a check's record (cmd_record.h): the
// defined words 1..31 and word 0, from a copy of them word by word (the
// descriptor stays where the compiler keeps it).
static inline __attribute__((always_inline)) void bd_desc_record(const bd_desc_t *d, u32 defined) {
  u32 copy[BD_WORDS];
#pragma GCC unroll 32
  for (u32 k = 0; k < BD_WORDS; k++)
    if (k == 0 || (defined >> k & 1u)) copy[k] = d->w[k];
  cmd_record_words(CMD_RECORD_BD, copy, defined, 1);
}

// Issues the descriptor by the direct-write protocol: takes a new tensor-engine
// id from the node, stamps the own id and the GDMA id to wait for, waits for
// the slot (bd_issue_held; a checked command stops there), writes the defined
// words 1..31 in ascending order, then word 0 with the start bit clear and
// again with it set, and records the profiling entry. Inline: a
// generator whose defined words are known when it is compiled stores each
// with no test.
//
// bd_desc_issue_bounded takes the bound from the generator instead: `inside`
// is bd_quick's answer computed from the very values the generator wrote into
// the fields (shape, strides, stride modes, addresses, precisions: each field
// holds its value, a misfit being refused when it is written), while they are
// still in registers; 0 leaves it to the exact check as before.
static inline __attribute__((always_inline)) void bd_desc_issue_bounded(bd_desc_t *d, cmd_id_node_t *node,
                                                                        int inside) {
  const u32 defined = d->defined;  // (read before the call, so that a known mask stays known)
  // The operands against the memory they address, before any word is stored:
  // the bound, the exact check (on a copy word by word: the descriptor's
  // words stay where the compiler keeps them) when it does not settle them.
  // (Copied into the record, where one is open and the words 1 to the last
  // defined are all stored: the copy checked is the one recorded.)
  u32 copy[BD_WORDS];
  u32 *w = copy;
  const int copied = !inside || cmd_observed();
  int placed = 0;
  if (__builtin_expect(copied, 0)) {
    if (cmd_recording() && defined != 0 && (defined & (defined + 2u)) == 0)
      if (u32 *slot = cmd_record_bd_slot()) w = slot, placed = 1;
#pragma GCC unroll 32
    for (int k = 1; k < BD_WORDS; k++) w[k] = d->w[k];
    bd_guard(w);
  }
  u32 ids[2];
  bd_direct_begin(node, ids);
  // (bd_direct_begin refuses an id beyond 16 bits: both fit their fields.)
  if (ids[0] > 0xffffu || ids[1] > 0xffffu) __builtin_unreachable();
  bd_desc_set(d, BD_FIELD_WAIT_GDMA_ID, ids[1]);
  bd_desc_set(d, BD_FIELD_OWN_ID, ids[0]);
  if (bd_issue_held()) {
    if (cmd_recording()) {
      // (The checked copy, its ids' words 0 and 1 taken again, where there is
      // one: the check pass's commands are copied once.)
      static_assert(BD_FIELD_OWN_ID.id + BD_FIELD_OWN_ID.len <= 64 &&
                        BD_FIELD_WAIT_GDMA_ID.id + BD_FIELD_WAIT_GDMA_ID.len <= 64,
                    "the ids in words 0 and 1");
      if (placed) {
        w[1] = d->w[1];
        cmd_record_bd_placed(w, 31u - (u32)__builtin_clz(defined), d->w[0]);
      } else if (copied) {
        copy[0] = d->w[0], copy[1] = d->w[1];
        cmd_record_words(CMD_RECORD_BD, copy, defined, 1);
      } else {
        bd_desc_record(d, defined);
      }
    }
    return;
  }
  // The defined words 1..31, lowest first, straight into the window.
  cmd_store_words(BD_CMD_WINDOW, d->w, defined, 1, BD_WORDS - 1);
  bd_direct_end(d->w[0] & ~1u, node);
}

static inline __attribute__((always_inline)) void bd_desc_issue(bd_desc_t *d, cmd_id_node_t *node) {
  bd_desc_issue_bounded(d, node, bd_quick(d->w));
}
}

