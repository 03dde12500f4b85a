// GDMA tensor moves: the general move (cut to the engine's limits) and its
// shifted form, the strided, aligned and compact moves between global and
// local memory, the flat copy, and the check of the shape and stride
// combinations the engine accepts.
#include <stddef.h>
#include <string.h>

#include "runtime/assert.h"
#include "runtime/hw.h"
#include "cmd/gdma.h"
#include "cmd/gdma_desc.h"
#include "runtime/profile.h"
#include "cmd/tensor_shape.h"
#include "cmd/local_mem.h"

// Global addresses are 40 bits wide: bits 32-39 go into one byte of word 18.
#define GDMA_GLOBAL_ADDR_LIMIT (1ull << 40)

// "<label>>0 && <label><=<limit>", explained by "<label>=<value>".
// (The texts are made here, in each macro, so that the limit's name shows.)
#define ASSERT_FS_DIM_AS(func, label, value, limit)                                              \
  do {                                                                                          \
    if (__builtin_expect(!((value) > 0 && (value) <= (limit)), 0))                              \
      fw_assert_fail("ASSERT_FS", __FILE__, func, __LINE__, #label ">0 && " #label "<=" #limit, \
                     #label "=%d", (int)(value));                                               \
  } while (0)
#define ASSERT_FS_DIM(label, value, limit)                                                       \
  FW_ASSERT_IMPL_("ASSERT_FS", #label ">0 && " #label "<=" #limit, (value) > 0 && (value) <= (limit), \
                  #label "=%d", (int)(value))

static int side_is_local(int direction, int is_src) {
  return is_src ? (direction == GDMA_VALUE_DIR_L2S || direction == GDMA_VALUE_DIR_L2L)
                : (direction == GDMA_VALUE_DIR_S2L || direction == GDMA_VALUE_DIR_L2L);
}

static u64 tag_local(u64 offset, int lane) { return offset | LOCAL_ADDR_TAG | (u64)(u32)lane << 19; }

// ---- Acceptance check ----

// The 1N load of 16-bit data into the 2N layout (gdma_move_global1N_local2N4N
// with store_4N 0): two items share each 32-bit word, so the destination's w
// stride is 2 half-words. The engine spreads half-words as it spreads the bytes
// of the 4N load, and takes exactly this: equal shapes, 16-bit elements on both
// sides, source w stride 1, destination w stride 2, no shifts.
static int case_2n_spread(int same_nchw, int src_wstride, int src_wshift, gdma_value_format_t src_format,
                          int dst_wstride, int dst_wshift, gdma_value_format_t dst_format) {
  return same_nchw && src_wstride == 1 && dst_wstride == 2 && src_wshift == 0 && dst_wshift == 0 &&
         src_format == GDMA_VALUE_FORMAT_INT16 && dst_format == GDMA_VALUE_FORMAT_INT16;
}

// The engine check's answer for a move without shifts, as a test inline in the
// generator (where the compiler folds what it knows, such as equal shapes):
// unit w strides; a single row of one shape and format whose source w stride
// spans at most 128 bytes, into a unit one; or a batch spread of one shape,
// bytes to every fourth or half-words to every second. A move it does not
// accept calls CHECK_TENSOR_PARAM, which refuses it with its text. (The
// check itself takes its answer from here for a move without shifts, and
// works out its cases only to report a refusal.)
static inline __attribute__((always_inline)) int move_accepted(int src_N, int src_C, int src_H, int src_W,
                                                              int src_wstride, gdma_value_format_t src_format,
                                                              int dst_N, int dst_C, int dst_H, int dst_W,
                                                              int dst_wstride, gdma_value_format_t dst_format) {
  if (src_wstride == 1 && dst_wstride == 1) return 1;
  const int same = src_N == dst_N && src_C == dst_C && src_H == dst_H && src_W == dst_W;
  if (dst_wstride == 1)
    return same && src_H == 1 && src_format == dst_format && (i64)src_wstride * get_type_len(src_format) <= 128;
  if (src_wstride != 1 || !same) return 0;
  return (dst_wstride == 4 && get_type_len(src_format) == 1 && get_type_len(dst_format) == 1) ||
         (dst_wstride == 2 && src_format == GDMA_VALUE_FORMAT_INT16 && dst_format == GDMA_VALUE_FORMAT_INT16);
}

void CHECK_TENSOR_PARAM(int is_fill, int is_transpose, int src_nsize, int src_csize, int src_hsize,
                        int src_wsize, int src_hstride, int src_wstride, int src_hshift, int src_wshift,
                        gdma_value_format_t src_format, int dst_nsize, int dst_csize, int dst_hsize,
                        int dst_wsize, int dst_hstride, int dst_wstride, int dst_hshift, int dst_wshift,
                        gdma_value_format_t dst_format) {
  // The common cases first: a fill or a move with unit w strides and no shifts
  // (case_fill and case0 below) is accepted before the rest is worked out.
  if (dst_wstride == 1 && dst_wshift == 0 && (is_fill || (src_wstride == 1 && src_wshift == 0))) return;
  if (!is_fill && src_wshift == 0 && dst_wshift == 0 &&
      move_accepted(src_nsize, src_csize, src_hsize, src_wsize, src_wstride, src_format, dst_nsize, dst_csize,
                    dst_hsize, dst_wsize, dst_wstride, dst_format))
    return;
  const int src_size = get_type_len(src_format), dst_size = get_type_len(dst_format);
  const int same_nchw = src_nsize == dst_nsize && src_csize == dst_csize && src_hsize == dst_hsize &&
                        src_wsize == dst_wsize;
  // The w stride seen through the shift, in bytes (a shift of 63 or more leaves the sign).
  const i64 shifted = (i64)src_wstride >> (src_wshift < 0 ? 0 : src_wshift > 63 ? 63 : src_wshift);
  const int case_fill = is_fill && dst_wstride == 1 && dst_wshift == 0;
  const int case0 = !is_fill && src_wstride == 1 && src_wshift == 0 && dst_wstride == 1 && dst_wshift == 0;
  const int case1 = !is_fill && src_hsize == 1 && dst_hsize == 1 && src_nsize == dst_nsize &&
                    src_csize == dst_csize && src_wsize == dst_wsize && shifted * src_size <= 128 &&
                    src_format == dst_format && dst_wstride == 1 && dst_wshift == 0;
  // The batch spreads: bytes to every fourth (4N) or half-words to every second (2N).
  const int case2 = !is_fill && ((same_nchw && src_wstride == 1 && dst_wstride == 4 && src_wshift == 0 &&
                                  dst_wshift == 0 && src_size == 1 && dst_size == 1) ||
                                 case_2n_spread(same_nchw, src_wstride, src_wshift, src_format, dst_wstride,
                                                dst_wshift, dst_format));
  ASSERT_FS((case_fill || case0 || case1 || case2),
            "tensor param check failed:\nis_fill=%d, is_transpose=%d , case0=%d, case1=%d, case2=%d\n"
            "src_nsize=%d, src_csize=%d, src_hsize=%d, src_wsize=%d, src_hstride=%d, src_wstride=%d, "
            "src_hshift=%d, src_wshift=%d, src_format=%d\n"
            "dst_nsize=%d, dst_csize=%d, dst_hsize=%d, dst_wsize=%d, dst_hstride=%d, dst_wstride=%d, "
            "dst_hshift=%d, dst_wshift=%d, dst_format=%d",
            is_fill, is_transpose, case0, case1, case2, src_nsize, src_csize, src_hsize, src_wsize, src_hstride,
            src_wstride, src_hshift, src_wshift, (int)src_format, dst_nsize, dst_csize, dst_hsize, dst_wsize,
            dst_hstride, dst_wstride, dst_hshift, dst_wshift, (int)dst_format);
}

// The common cases' test of CHECK_TENSOR_PARAM in the caller, so that an
// accepted move makes no call with twenty arguments.
static inline __attribute__((always_inline)) void check_tensor_param(
    int is_fill, int is_transpose, int src_nsize, int src_csize, int src_hsize, int src_wsize, int src_hstride,
    int src_wstride, int src_hshift, int src_wshift, gdma_value_format_t src_format, int dst_nsize, int dst_csize,
    int dst_hsize, int dst_wsize, int dst_hstride, int dst_wstride, int dst_hshift, int dst_wshift,
    gdma_value_format_t dst_format) {
  if (dst_wstride == 1 && dst_wshift == 0 && (is_fill || (src_wstride == 1 && src_wshift == 0))) return;
  CHECK_TENSOR_PARAM(is_fill, is_transpose, src_nsize, src_csize, src_hsize, src_wsize, src_hstride, src_wstride,
                     src_hshift, src_wshift, src_format, dst_nsize, dst_csize, dst_hsize, dst_wsize, dst_hstride,
                     dst_wstride, dst_hshift, dst_wshift, dst_format);
}

// ---- General moves ----

// The engine converts between float32, uint8 and int8 only: the 2-byte code 4
// and the 4-byte code 8 (whose sizes get_type_len knows) move only unconverted,
// and code 8 has no descriptor code at all (the format fields are 3 bits).
static int gdma_format_converts(gdma_value_format_t f) {
  return f == GDMA_VALUE_FORMAT_FLOAT32 || f == GDMA_VALUE_FORMAT_UINT8 || f == GDMA_VALUE_FORMAT_INT8;
}
#define GDMA_CHECK_CONVERSION(src_format, dst_format)                                                   \
  ASSERT_FS(gdma_format_converts(src_format) && gdma_format_converts(dst_format),                     \
            "the engine converts only between float32, uint8 and int8: src_format=%d, dst_format=%d", \
            (int)(src_format), (int)(dst_format))
#define GDMA_CHECK_CODE(format) \
  ASSERT_FS((u32)(format) < 8, "format %d has no descriptor code", (int)(format))
#define GDMA_CHECK_CONVERSION_AS(func, src_format, dst_format)                                          \
  ASSERT_FS_AS(func, gdma_format_converts(src_format) && gdma_format_converts(dst_format),              \
               "the engine converts only between float32, uint8 and int8: src_format=%d, dst_format=%d", \
               (int)(src_format), (int)(dst_format))
#define GDMA_CHECK_CODE_AS(func, format) \
  ASSERT_FS_AS(func, (u32)(format) < 8, "format %d has no descriptor code", (int)(format))


// The address checks every general move makes before anything is written: a
// local side needs a lane and an offset that the tagged 32-bit address can
// hold, a global side 40 bits.
#define ASSERT_FS_SIDE_ADDR_AS(func, addr, lane, local)                                                     \
  do {                                                                                                      \
    if (local) {                                                                                            \
      ASSERT_FS_AS(func, lane >= 0 && lane < NPU_NUM, "local lane %d", lane);                                \
      ASSERT_FS_AS(func, (addr >> 32) == 0, "local address 0x%x%08x does not fit 32 bits",                   \
                   (unsigned)(addr >> 32), (unsigned)addr);                                                 \
    } else {                                                                                                \
      ASSERT_FS_AS(func, addr < GDMA_GLOBAL_ADDR_LIMIT, "global address 0x%x%08x is beyond 40 bits",       \
                   (unsigned)(addr >> 32), (unsigned)addr);                                                 \
    }                                                                                                       \
  } while (0)
#define ASSERT_FS_SIDE_ADDR(addr, lane, local) ASSERT_FS_SIDE_ADDR_AS(__func__, addr, lane, local)

// One side of a general move as the composer takes it: a global address, or
// a local offset with its start lane; extents and strides N, C, H, W; the
// sub-element shifts (0-255 each).
typedef struct {
  u64 addr;
  int lane;
  int shape[4];
  int stride[4];
  int hshift, wshift;
  u32 format;  // the descriptor's code (callers pass codes beyond the enum's, e.g. 4 for 2-byte data)
} move_side_t;

#define MOVE_SIDE(p, hshift, wshift)                                                                        \
  {p##_addr, p##_lane, {p##_N, p##_C, p##_H, p##_W}, {p##_nstride, p##_cstride, p##_hstride, p##_wstride}, \
   hshift, wshift, (u32)p##_format}

// Composes and issues one general move whose parameters have been checked:
// words 1, 2 and 4 to 21 in ascending order, then word 0 with the start bit
// clear and then set. Inline in both general generators: each word is
// composed in a register from the arguments and stored.
static inline __attribute__((always_inline)) void general_move_issue(const move_side_t *src, const move_side_t *dst,
                                                                    gdma_direction_t direction, u32 mode,
                                                                    cmd_id_node_t *node) {
  // The direction is the one value no check above bounds: its field refuses
  // a code past 3. Every other value has been checked to fit: the mode is a
  // constant, the format codes below 8, the source extents and the shifts in
  // range, both addresses within their widths; the destination extents are
  // cut to their 16-bit fields (under transpose they are not checked, and are
  // written so).
  if (__builtin_expect((u32)direction > 3u, 0)) cmd_desc_set_refused(GDMA_FIELD_DIRECTION, (u32)direction);
  // A local side's tagged address in 32 bits (its offset and lane checked to
  // fit them).
  const u64 src_addr =
      side_is_local(direction, 1) ? (u64)((u32)src->addr | LOCAL_ADDR_TAG | (u32)src->lane << 19) : src->addr;
  const u64 dst_addr =
      side_is_local(direction, 0) ? (u64)((u32)dst->addr | LOCAL_ADDR_TAG | (u32)dst->lane << 19) : dst->addr;
  const gdma_direct_move_t m = {
      src_addr,
      dst_addr,
      {(u32)src->stride[0], (u32)src->stride[1], (u32)src->stride[2], (u32)src->stride[3], (u32)dst->stride[0],
       (u32)dst->stride[1], (u32)dst->stride[2], (u32)dst->stride[3]},
      {(u32)src->shape[0], (u32)src->shape[1], (u32)src->shape[2], (u32)src->shape[3]},
      {(u32)dst->shape[0], (u32)dst->shape[1], (u32)dst->shape[2], (u32)dst->shape[3]},
      {(u32)src->hshift, (u32)src->wshift, (u32)dst->hshift, (u32)dst->wshift},
      (u32)direction,
      mode,
      src->format,
      dst->format,
      0,
      0,
      1};
  // The operands' bound with each side's memory known when compiled (no
  // shifts, sizes known), else gdma_check_move's.
  int bounded = 0;
  if (((u32)src->hshift | (u32)src->wshift | (u32)dst->hshift | (u32)dst->wshift) == 0 && src->format < 4u &&
      dst->format < 4u) {
    const u32 n1 = (u32)src->shape[0] - 1, c1 = (u32)src->shape[1] - 1, h1 = (u32)src->shape[2] - 1,
              w1 = (u32)src->shape[3] - 1;
    const int swap = mode == GDMA_MODE_TRANS_NC;
    const u32 dn1 = swap ? c1 : (u32)dst->shape[0] - 1, dc1 = swap ? n1 : (u32)dst->shape[1] - 1,
              dh1 = swap ? h1 : (u32)dst->shape[2] - 1, dw1 = swap ? w1 : (u32)dst->shape[3] - 1;
    const u32 ss = gdma_format_shift(src->format), ds = gdma_format_shift(dst->format);
    const u32 *a = m.stride;
    switch (direction) {
      case GDMA_VALUE_DIR_S2L:
        bounded = gdma_global_side_fits(src->addr, n1, c1, h1, w1, a[0], a[1], a[2], a[3], ss) &&
                  gdma_local_side_fits((u32)dst->addr, (u32)dst->lane, dn1, dc1, dh1, dw1, a[4], a[5], a[6], a[7], ds);
        break;
      case GDMA_VALUE_DIR_L2S:
        bounded = gdma_local_side_fits((u32)src->addr, (u32)src->lane, n1, c1, h1, w1, a[0], a[1], a[2], a[3], ss) &&
                  gdma_global_side_fits<1>(dst->addr, dn1, dc1, dh1, dw1, a[4], a[5], a[6], a[7], ds);
        break;
      case GDMA_VALUE_DIR_S2S:
        bounded = gdma_global_side_fits(src->addr, n1, c1, h1, w1, a[0], a[1], a[2], a[3], ss) &&
                  gdma_global_side_fits<1>(dst->addr, dn1, dc1, dh1, dw1, a[4], a[5], a[6], a[7], ds);
        break;
      default:
        bounded = gdma_local_side_fits((u32)src->addr, (u32)src->lane, n1, c1, h1, w1, a[0], a[1], a[2], a[3], ss) &&
                  gdma_local_side_fits((u32)dst->addr, (u32)dst->lane, dn1, dc1, dh1, dw1, a[4], a[5], a[6], a[7], ds);
        break;
    }
  }
  gdma_direct_move_issue(&m, node, bounded);
}

// One general move within the engine's limits: its checks (reported under
// `__tensor_general_move_gen_cmd`, whose body this is) and its descriptor.
// Inline in both generators: a move the cutter would give whole costs no
// cutter and no second call.
#define GENERAL_PIECE "__tensor_general_move_gen_cmd"
static inline __attribute__((always_inline)) void general_move_piece(
    u64 src_addr, int src_lane, int src_N, int src_C, int src_H, int src_W, int src_nstride, int src_cstride,
    int src_hstride, int src_wstride, gdma_value_format_t src_format, u64 dst_addr, int dst_lane, int dst_N,
    int dst_C, int dst_H, int dst_W, int dst_nstride, int dst_cstride, int dst_hstride, int dst_wstride,
    gdma_value_format_t dst_format, gdma_direction_t direction, int transpose, cmd_id_node_t *node,
    int extents_checked = 0) {
  // `extents_checked` (a constant): the caller has found the extents equal on
  // both sides, each within its limit, and no transpose; the checks below
  // that this answers pass, and are left out.
  if (extents_checked) {
    transpose = 0;
    dst_N = src_N, dst_C = src_C, dst_H = src_H, dst_W = src_W;
  } else {
    ASSERT_FS_DIM_AS(GENERAL_PIECE, src_N, src_N, GDMA_MAX_N);
    ASSERT_FS_DIM_AS(GENERAL_PIECE, src_C, src_C, GDMA_MAX_C);
    ASSERT_FS_DIM_AS(GENERAL_PIECE, src_H, src_H, GDMA_MAX_H);
    ASSERT_FS_DIM_AS(GENERAL_PIECE, src_W, src_W, GDMA_MAX_W);
  }
  GDMA_CHECK_CODE_AS(GENERAL_PIECE, src_format);
  GDMA_CHECK_CODE_AS(GENERAL_PIECE, dst_format);
  ASSERT_FS_AS(GENERAL_PIECE, !(dst_format != src_format && transpose),
               "When transpose, dst_format must be the same as src_format");
  // Extents equal to the source's pass the destination's checks as the
  // source's did (and have equal counts): only unequal ones are checked.
  const int same_extents = src_N == dst_N && src_C == dst_C && src_H == dst_H && src_W == dst_W;
  if (!transpose && !same_extents) {
    ASSERT_FS_DIM_AS(GENERAL_PIECE, dst_N, dst_N, GDMA_MAX_N);
    ASSERT_FS_DIM_AS(GENERAL_PIECE, dst_C, dst_C, GDMA_MAX_C);
    ASSERT_FS_DIM_AS(GENERAL_PIECE, dst_H, dst_H, GDMA_MAX_H);
    ASSERT_FS_DIM_AS(GENERAL_PIECE, dst_W, dst_W, GDMA_MAX_W);
    // Counted in 64 bits: 32-bit products of extents up to 65535 overflow.
    ASSERT_FS_AS(GENERAL_PIECE, (i64)dst_N * dst_C * dst_H * dst_W == (i64)src_N * src_C * src_H * src_W,
                 "dst_count=%d, src_count=%d", (int)((u32)dst_N * (u32)dst_C * (u32)dst_H * (u32)dst_W),
                 (int)((u32)src_N * (u32)src_C * (u32)src_H * (u32)src_W));
  }
  // The engine's check accepts at once a unit w stride on both sides, and a
  // single row of equal shapes and formats whose source w stride spans at most
  // 128 bytes (at most 32 elements of at most 4 bytes): only the others call it.
  const int row_of_equal_shapes =
      !transpose && same_extents && src_H == 1 && src_format == dst_format && src_wstride <= 32;
  if (dst_wstride != 1 || (src_wstride != 1 && !row_of_equal_shapes))
    CHECK_TENSOR_PARAM(0, transpose, src_N, src_C, src_H, src_W, src_hstride, src_wstride, 0, 0, src_format,
                       transpose ? dst_C : dst_N, transpose ? dst_N : dst_C, dst_H, dst_W, dst_hstride, dst_wstride,
                       0, 0, dst_format);
  u32 mode = transpose ? GDMA_MODE_TRANS_NC : GDMA_MODE_PLAIN;
  if (src_format != dst_format) {
    ASSERT_FS_AS(GENERAL_PIECE, src_format != GDMA_VALUE_FORMAT_INT16,
                 "src_format=%d must not be INT16(%d) for conversion", (int)src_format, (int)src_format);
    ASSERT_FS_AS(GENERAL_PIECE, dst_format != GDMA_VALUE_FORMAT_INT16,
                 "dst_format=%d must not be INT16(%d) for conversion", (int)dst_format, (int)dst_format);
    GDMA_CHECK_CONVERSION_AS(GENERAL_PIECE, src_format, dst_format);
    mode = GDMA_MODE_CONVERT;
  }
  ASSERT_FS_SIDE_ADDR_AS(GENERAL_PIECE, src_addr, src_lane, side_is_local(direction, 1));
  ASSERT_FS_SIDE_ADDR_AS(GENERAL_PIECE, dst_addr, dst_lane, side_is_local(direction, 0));
  const move_side_t src = MOVE_SIDE(src, 0, 0), dst = MOVE_SIDE(dst, 0, 0);
  general_move_issue(&src, &dst, direction, mode, node);
}

void __tensor_general_move_gen_cmd(u64 src_addr, int src_lane, int src_N, int src_C, int src_H, int src_W,
                                   int src_nstride, int src_cstride, int src_hstride, int src_wstride,
                                   gdma_value_format_t src_format, u64 dst_addr, int dst_lane, int dst_N,
                                   int dst_C, int dst_H, int dst_W, int dst_nstride, int dst_cstride,
                                   int dst_hstride, int dst_wstride, gdma_value_format_t dst_format,
                                   gdma_direction_t direction, int transpose, cmd_id_node_t *node) {
  general_move_piece(src_addr, src_lane, src_N, src_C, src_H, src_W, src_nstride, src_cstride, src_hstride,
                     src_wstride, src_format, dst_addr, dst_lane, dst_N, dst_C, dst_H, dst_W, dst_nstride,
                     dst_cstride, dst_hstride, dst_wstride, dst_format, direction, transpose, node);
}

void tensor_general_move_gen_cmd_with_shift_fast(
    u64 src_addr, int src_lane, int src_N, int src_C, int src_H, int src_W, int src_nstride, int src_cstride,
    int src_hstride, int src_wstride, int src_hshift, int src_wshift, gdma_value_format_t src_format,
    u64 dst_addr, int dst_lane, int dst_N, int dst_C, int dst_H, int dst_W, int dst_nstride, int dst_cstride,
    int dst_hstride, int dst_wstride, int dst_hshift, int dst_wshift, gdma_value_format_t dst_format,
    gdma_direction_t direction, int transpose, cmd_id_node_t *node) {
  ASSERT_FS_DIM(src_N, src_N, GDMA_MAX_N);
  ASSERT_FS_DIM(src_C, src_C, GDMA_MAX_C);
  ASSERT_FS_DIM(src_H, src_H, GDMA_MAX_H);
  ASSERT_FS_DIM(src_W, src_W, GDMA_MAX_W);
  GDMA_CHECK_CODE(src_format);
  GDMA_CHECK_CODE(dst_format);
  ASSERT_FS(!(dst_format != src_format && transpose),
            "when using transpose, src_format=%d must be the same as dst_format=%d", (int)src_format,
            (int)dst_format);
  if (!transpose) {
    ASSERT_FS_DIM(dst_N, dst_N, GDMA_MAX_N);
    ASSERT_FS_DIM(dst_C, dst_C, GDMA_MAX_C);
    ASSERT_FS_DIM(dst_H, dst_H, GDMA_MAX_H);
    ASSERT_FS_DIM(dst_W, dst_W, GDMA_MAX_W);
    ASSERT_FS((i64)dst_N * dst_C * dst_H * dst_W == (i64)src_N * src_C * src_H * src_W);
  }
  // Each shift has one byte of word 19: a larger one would spill into its neighbour.
  ASSERT_FS(src_hshift >= 0 && src_hshift <= 255 && src_wshift >= 0 && src_wshift <= 255 && dst_hshift >= 0 &&
                dst_hshift <= 255 && dst_wshift >= 0 && dst_wshift <= 255,
            "shifts %d %d %d %d must each be 0 to 255", src_hshift, src_wshift, dst_hshift, dst_wshift);
  check_tensor_param(0, transpose, src_N, src_C, src_H, src_W, src_hstride, src_wstride, src_hshift, src_wshift,
                     src_format, transpose ? dst_C : dst_N, transpose ? dst_N : dst_C, dst_H, dst_W,
                     dst_hstride, dst_wstride, dst_hshift, dst_wshift, dst_format);
  u32 mode = transpose ? GDMA_MODE_TRANS_NC : GDMA_MODE_PLAIN;
  if (src_format != dst_format) {
    ASSERT_FS(src_format != GDMA_VALUE_FORMAT_INT16, "src_format=%d must not be INT16(%d) for conversion",
              (int)src_format, (int)src_format);
    ASSERT_FS(dst_format != GDMA_VALUE_FORMAT_INT16, "dst_format=%d must not be INT16(%d) for conversion",
              (int)dst_format, (int)dst_format);
    GDMA_CHECK_CONVERSION(src_format, dst_format);
    mode = GDMA_MODE_CONVERT;
  }
  ASSERT_FS_SIDE_ADDR(src_addr, src_lane, side_is_local(direction, 1));
  ASSERT_FS_SIDE_ADDR(dst_addr, dst_lane, side_is_local(direction, 0));
  const move_side_t src = MOVE_SIDE(src, src_hshift, src_wshift), dst = MOVE_SIDE(dst, dst_hshift, dst_wshift);
  general_move_issue(&src, &dst, direction, mode, node);
}

static void general_move_cut(u64 src_addr, int src_lane, int src_N, int src_C, int src_H, int src_W,
                             int src_nstride, int src_cstride, int src_hstride, int src_wstride,
                             gdma_value_format_t src_format, u64 dst_addr, int dst_lane, int dst_nstride,
                             int dst_cstride, int dst_hstride, int dst_wstride, gdma_value_format_t dst_format,
                             gdma_direction_t direction, cmd_id_node_t *node);

void tensor_general_move_gen_cmd(u64 src_addr, int src_lane, int src_N, int src_C, int src_H, int src_W,
                                 int src_nstride, int src_cstride, int src_hstride, int src_wstride,
                                 gdma_value_format_t src_format, u64 dst_addr, int dst_lane, int dst_N,
                                 int dst_C, int dst_H, int dst_W, int dst_nstride, int dst_cstride,
                                 int dst_hstride, int dst_wstride, gdma_value_format_t dst_format,
                                 gdma_direction_t direction, int transpose, cmd_id_node_t *node) {
  // Within every limit the cutter gives the whole move as its one piece, at
  // offset 0 on both sides: issue it so, with no cutter. The common move (no
  // transpose, equal extents, each from 1 to its limit) is found so at once,
  // and its piece skips the checks this answers.
  const int equal =
      ((u32)transpose | ((u32)src_N ^ (u32)dst_N) | ((u32)src_C ^ (u32)dst_C) | ((u32)src_H ^ (u32)dst_H) |
       ((u32)src_W ^ (u32)dst_W)) == 0;
  // Within the limits of every direction (C up to the local one), its piece
  // with the direction known when compiled: each side's memory, tag and
  // bound fold.
#define GENERAL_WHOLE(dir)                                                                                         \
  general_move_piece(src_addr, src_lane, src_N, src_C, src_H, src_W, src_nstride, src_cstride, src_hstride,        \
                     src_wstride, src_format, dst_addr, dst_lane, src_N, src_C, src_H, src_W, dst_nstride,         \
                     dst_cstride, dst_hstride, dst_wstride, dst_format, dir, 0, node, 1)
  if (equal && (u32)(src_N - 1) < (u32)GDMA_MAX_N && (u32)(src_C - 1) < (u32)GDMA_LOCAL_MAX_C &&
      (u32)(src_H - 1) < (u32)GDMA_MAX_H && (u32)(src_W - 1) < (u32)GDMA_MAX_W) {
    switch (direction) {
      case GDMA_VALUE_DIR_S2L: GENERAL_WHOLE(GDMA_VALUE_DIR_S2L); return;
      case GDMA_VALUE_DIR_L2S: GENERAL_WHOLE(GDMA_VALUE_DIR_L2S); return;
      case GDMA_VALUE_DIR_S2S: GENERAL_WHOLE(GDMA_VALUE_DIR_S2S); return;
      case GDMA_VALUE_DIR_L2L: GENERAL_WHOLE(GDMA_VALUE_DIR_L2L); return;
      default: break;
    }
  }
  const int cmax = side_is_local(direction, 1) || side_is_local(direction, 0) ? GDMA_LOCAL_MAX_C : GDMA_MAX_C;
  if (equal && (u32)(src_N - 1) < (u32)GDMA_MAX_N && (u32)(src_C - 1) < (u32)cmax &&
      (u32)(src_H - 1) < (u32)GDMA_MAX_H && (u32)(src_W - 1) < (u32)GDMA_MAX_W) {
    GENERAL_WHOLE(direction);
    return;
  }
#undef GENERAL_WHOLE
  if (!equal || (src_N <= GDMA_MAX_N && src_C <= cmax && src_H <= GDMA_MAX_H && src_W <= GDMA_MAX_W)) {
    general_move_piece(src_addr, src_lane, src_N, src_C, src_H, src_W, src_nstride, src_cstride, src_hstride,
                       src_wstride, src_format, dst_addr, dst_lane, dst_N, dst_C, dst_H, dst_W, dst_nstride,
                       dst_cstride, dst_hstride, dst_wstride, dst_format, direction, transpose, node);
    return;
  }
  general_move_cut(src_addr, src_lane, src_N, src_C, src_H, src_W, src_nstride, src_cstride, src_hstride,
                   src_wstride, src_format, dst_addr, dst_lane, dst_nstride, dst_cstride, dst_hstride, dst_wstride,
                   dst_format, direction, node);
  __asm__ volatile("");  // not a tail call (see gdma_issue_end)
}

// A move past the engine's limits, cut into pieces. Out of line, so that its
// cutter's record and spills stay off the whole move's frame.
static __attribute__((noinline)) void general_move_cut(u64 src_addr, int src_lane, int src_N, int src_C, int src_H,
                                                       int src_W, int src_nstride, int src_cstride,
                                                       int src_hstride, int src_wstride,
                                                       gdma_value_format_t src_format, u64 dst_addr, int dst_lane,
                                                       int dst_nstride, int dst_cstride, int dst_hstride,
                                                       int dst_wstride, gdma_value_format_t dst_format,
                                                       gdma_direction_t direction, cmd_id_node_t *node) {
  const dim4_t shape = {src_N, src_C, src_H, src_W};
  const gdma_side_t src = {{src_nstride, src_cstride, src_hstride, src_wstride},
                           get_type_len(src_format),
                           side_is_local(direction, 1)};
  const gdma_side_t dst = {{dst_nstride, dst_cstride, dst_hstride, dst_wstride},
                           get_type_len(dst_format),
                           side_is_local(direction, 0)};
  gdma_general_split_t split;
  gdma_piece_t p;
  gdma_general_split_init(&split, &shape, &src, &dst);
  while (gdma_general_split_next(&split, &p))
    __tensor_general_move_gen_cmd(src_addr + (u64)p.src_offset, src_lane, p.n, p.c, p.h, p.w, src_nstride,
                                  src_cstride, src_hstride, src_wstride, src_format, dst_addr + (u64)p.dst_offset,
                                  dst_lane, p.n, p.c, p.h, p.w, dst_nstride, dst_cstride, dst_hstride, dst_wstride,
                                  dst_format, direction, 0, node);
}

// The stores of a move written directly, for a check's record (gdma_desc.h).
FW_SLOW_PATH void gdma_direct_move_record(const gdma_direct_move_t *m, u32 bd, u32 own) {
  gdma_record([&](gdma_record_out &o) __attribute__((always_inline)) { gdma_direct_move_stores(o, m, bd, own); });
}

// ---- Moves between global and local memory ----

// The stores of a move between a local and a global tensor (after its
// slot): words 1, [4 to 11], 12, 13 and 16 to 18 in ascending order, the
// lane mask's and word 0 (gdma_composed_finish).
template <class Out>
static inline __attribute__((always_inline)) void local_global_move_stores(Out &o, u64 src, u64 dst, int N, int C,
                                                                          int H, int W,
                                                                          gdma_value_format_t format,
                                                                          gdma_direction_t direction, int transpose,
                                                                          const u32 *strides, u32 bd, u32 own) {
  u32 w = GDMA_DEFAULT_IMAGE[1];
  GDMA_WORD_SET(1, w, GDMA_FIELD_MODE, transpose != 0);
  GDMA_WORD_SET(1, w, GDMA_FIELD_SRC_FORMAT, (u32)format);
  GDMA_WORD_SET(1, w, GDMA_FIELD_WAIT_BD_ID, bd);
  gdma_word_store<1>(o, w);
  if (strides) {
    static_assert(GDMA_FIELD_SRC_NSTRIDE.id == 4 * 32 && GDMA_FIELD_DST_WSTRIDE.id == 11 * 32 &&
                      GDMA_FIELD_SRC_NSTRIDE.len == 32 && GDMA_FIELD_DST_WSTRIDE.len == 32,
                  "strides in words 4 to 11");
    gdma_word_store<4>(o, strides[0]);
    gdma_word_store<5>(o, strides[1]);
    gdma_word_store<6>(o, strides[2]);
    gdma_word_store<7>(o, strides[3]);
    gdma_word_store<8>(o, strides[4]);
    gdma_word_store<9>(o, strides[5]);
    gdma_word_store<10>(o, strides[6]);
    gdma_word_store<11>(o, strides[7]);
  }
  gdma_store_src_shape(o, (u32)N, (u32)C, (u32)H, (u32)W);
  gdma_store_addresses(o, src, dst);
  w = GDMA_DEFAULT_IMAGE[0];
  GDMA_WORD_SET(0, w, GDMA_FIELD_DIRECTION, (u32)direction);
  if (strides) GDMA_WORD_SET(0, w, GDMA_FIELD_STRIDE_EN, 1);
  gdma_composed_finish(o, w, own);
}
static FW_SLOW_PATH void local_global_move_record(u64 src, u64 dst, int N, int C, int H, int W,
                                                  gdma_value_format_t format, gdma_direction_t direction,
                                                  int transpose, const u32 *strides, u32 bd, u32 own) {
  gdma_record([&](gdma_record_out &o) __attribute__((always_inline)) {
    local_global_move_stores(o, src, dst, N, C, H, W, format, direction, transpose, strides, bd, own);
  });
}

// Issues a move between a local and a global tensor whose parameters have
// been checked, as the composed issue (gdma_compose_t) of its fields did: both
// addresses by direction, the mode, format, shape and direction, and, when
// `strides` is given, its eight strides (source n, c, h, w, then the
// destination's) with their enable bit. After the wait for a free slot, the
// format (the one value its field may refuse), then the ids (a new GDMA id,
// each refused by its field beyond 16 bits); the touched words and the
// header's stored 1..21 in ascending order, then word 0 with the start bit.
// Inline in each generator: each word is composed in a register and stored.
static inline __attribute__((always_inline)) void local_global_move_issue(u32 local_offset, int local_lane,
                                                                         u64 global_addr, int N, int C, int H,
                                                                         int W, gdma_value_format_t format,
                                                                         gdma_direction_t direction, int transpose,
                                                                         const u32 *strides, cmd_id_node_t *node) {
  const u64 local = tag_local(local_offset, local_lane);
  const u64 src = direction == GDMA_VALUE_DIR_S2L ? global_addr : local;
  const u64 dst = direction == GDMA_VALUE_DIR_S2L ? local : global_addr;
  // The operands as the descriptor below names them (one format and shape,
  // N and C exchanged on the destination under the transpose).
  const u32 size = gdma_format_size((u32)format);
  const u32 dn = transpose ? (u32)C : (u32)N, dc = transpose ? (u32)N : (u32)C;
  const int src_local = direction != GDMA_VALUE_DIR_S2L, derived = strides == 0;
  const u32 z = 0;
  gdma_check_sides(src, src_local, (u32)N, (u32)C, (u32)H, (u32)W, derived ? z : strides[0], derived ? z : strides[1],
                   derived ? z : strides[2], derived ? z : strides[3], size, dst, !src_local, dn, dc, (u32)H, (u32)W,
                   derived ? z : strides[4], derived ? z : strides[5], derived ? z : strides[6],
                   derived ? z : strides[7], size, derived, [=]() __attribute__((always_inline)) {
                     gdma_direct_move_t m = {src, dst, {0, 0, 0, 0, 0, 0, 0, 0}, {(u32)N, (u32)C, (u32)H, (u32)W},
                                             {(u32)N, (u32)C, (u32)H, (u32)W}, {0, 0, 0, 0}, (u32)direction & 3u,
                                             (u32)(transpose != 0), (u32)format & 7u, (u32)format & 7u, 0, 0,
                                             derived ? 0u : 1u};
                     if (!derived) {
#pragma GCC unroll 8
                       for (int k = 0; k < 8; k++) m.stride[k] = strides[k];
                     }
                     gdma_guard_move(&m, 1, 0);
                   });
  if (__builtin_expect((u32)format > 7u, 0)) cmd_desc_set_refused(GDMA_FIELD_SRC_FORMAT, (u32)format);
  u32 bd, own;
  gdma_composed_ids(node, &bd, &own);
  if (gdma_issue_held(src, dst)) {
    if (cmd_recording()) local_global_move_record(src, dst, N, C, H, W, format, direction, transpose, strides, bd, own);
    return;
  }
  gdma_window_out o;
  local_global_move_stores(o, src, dst, N, C, H, W, format, direction, transpose, strides, bd, own);
  gdma_issue_end(node);
}

// The operands of a strided move between a local tensor and a global one,
// with the local side known when compiled (S2L: the global side is the
// source), by the sides' bounds (gdma_local_side_fits, gdma_global_side_fits).
// Extents as their values less 1, the destination's N and C exchanged under
// the transpose; `shift`: log2 of the element's bytes.
template <int S2L>
static inline __attribute__((always_inline)) int lg_strided_fits(u32 local_offset, u32 lane, u64 global, u32 n1,
                                                                 u32 c1, u32 h1, u32 w1, u32 dn1, u32 dc1, u32 s0,
                                                                 u32 s1, u32 s2, u32 s3, u32 d0, u32 d1, u32 d2,
                                                                 u32 d3, u32 shift) {
  return S2L ? gdma_local_side_fits(local_offset, lane, dn1, dc1, h1, w1, d0, d1, d2, d3, shift) &&
                   gdma_global_side_fits(global, n1, c1, h1, w1, s0, s1, s2, s3, shift)
             : gdma_local_side_fits(local_offset, lane, n1, c1, h1, w1, s0, s1, s2, s3, shift) &&
                   gdma_global_side_fits<1>(global, dn1, dc1, h1, w1, d0, d1, d2, d3, shift);
}

// The exact check of a local-global move the bound above leaves open: the
// operands by guard_quick (L2 SRAM and DTCM too), else by the descriptor's
// decoding (gdma_guard_move), which refuses. An observed command goes to the
// exact check whatever the bound says, so the bound is not computed for it.
static __attribute__((noinline)) void lg_check_slow(const gdma_direct_move_t *m) {
  const u32 size = gdma_format_size(m->src_format);
  const int src_local = m->direction != GDMA_VALUE_DIR_S2L, derived = !m->stride_en;
  const u32 *s = m->src_shape;
  const u32 dn = m->mode ? s[1] : s[0], dc = m->mode ? s[0] : s[1];
  if (cmd_observed() ||
      !(guard_quick(m->src_addr, src_local, s[0], s[1], s[2], s[3], m->stride[0], m->stride[1], m->stride[2],
                    m->stride[3], size, derived) &&
        guard_quick<1>(m->dst_addr, !src_local, dn, dc, s[2], s[3], m->stride[4], m->stride[5], m->stride[6],
                       m->stride[7], size, derived)))
    gdma_guard_move(m, 1, 0);
}

// The stores of a strided move between a local and a global tensor (after
// its slot): words 1 and 4 to 13, 16 to 18, the lane mask's and word 0.
template <class Out>
static inline __attribute__((always_inline)) void lg_strided_stores(Out &o, u64 src, u64 dst, u32 n1, u32 c1, u32 h1,
                                                                   u32 w1, u32 s0, u32 s1, u32 s2, u32 s3, u32 d0,
                                                                   u32 d1, u32 d2, u32 d3, u32 f, u32 direction,
                                                                   int transpose, u32 bd, u32 own) {
  u32 w = GDMA_DEFAULT_IMAGE[1];
  GDMA_WORD_SET(1, w, GDMA_FIELD_MODE, transpose != 0);
  GDMA_WORD_SET(1, w, GDMA_FIELD_SRC_FORMAT, f);
  GDMA_WORD_SET(1, w, GDMA_FIELD_WAIT_BD_ID, bd);
  gdma_word_store<1>(o, w);
  static_assert(GDMA_FIELD_SRC_NSTRIDE.id == 4 * 32 && GDMA_FIELD_DST_WSTRIDE.id == 11 * 32 &&
                    GDMA_FIELD_SRC_NSTRIDE.len == 32 && GDMA_FIELD_DST_WSTRIDE.len == 32,
                "strides in words 4 to 11");
  gdma_words_store4<4>(o, s0, s1, s2, s3);
  gdma_words_store4<8>(o, d0, d1, d2, d3);
  gdma_store_src_shape(o, n1 + 1, c1 + 1, h1 + 1, w1 + 1);
  gdma_store_addresses(o, src, dst);
  w = GDMA_DEFAULT_IMAGE[0];
  GDMA_WORD_SET(0, w, GDMA_FIELD_DIRECTION, direction);
  GDMA_WORD_SET(0, w, GDMA_FIELD_STRIDE_EN, 1);
  gdma_composed_finish(o, w, own);
}
static FW_SLOW_PATH void lg_strided_record(u64 src, u64 dst, u32 n1, u32 c1, u32 h1, u32 w1, u32 s0, u32 s1, u32 s2,
                                           u32 s3, u32 d0, u32 d1, u32 d2, u32 d3, u32 f, u32 direction,
                                           int transpose, u32 bd, u32 own) {
  gdma_record([&](gdma_record_out &o) __attribute__((always_inline)) {
    lg_strided_stores(o, src, dst, n1, c1, h1, w1, s0, s1, s2, s3, d0, d1, d2, d3, f, direction, transpose, bd, own);
  });
}

// Issues a strided move between a local and a global tensor whose parameters
// have been checked, with its direction known when compiled, as
// local_global_move_issue issues it (the same words, in the same order, after
// the same refusals); its operands bounded by lg_strided_fits, else checked
// exactly. Extents as their values less 1.
template <int S2L>
static inline __attribute__((always_inline)) void lg_strided_issue(u32 local_offset, u32 lane, u64 global_addr,
                                                                   u32 n1, u32 c1, u32 h1, u32 w1, u32 s0, u32 s1,
                                                                   u32 s2, u32 s3, u32 d0, u32 d1, u32 d2, u32 d3,
                                                                   gdma_value_format_t format, int transpose,
                                                                   cmd_id_node_t *node) {
  const u32 local = local_offset | LOCAL_ADDR_TAG | lane << 19;
  const u64 src = S2L ? global_addr : (u64)local;
  const u64 dst = S2L ? (u64)local : global_addr;
  const u32 f = (u32)format;
  const u32 dn1 = transpose ? c1 : n1, dc1 = transpose ? n1 : c1;
  if (__builtin_expect(cmd_observed() ||
                           !(f < 4u && lg_strided_fits<S2L>(local_offset, lane, global_addr, n1, c1, h1, w1, dn1,
                                                            dc1, s0, s1, s2, s3, d0, d1, d2, d3, gdma_format_shift(f))),
                       0)) {
    // (Field by field: built whole, the record's padding past its last
    // field had it cleared by a library call first.)
    gdma_direct_move_t m;
    m.src_addr = src, m.dst_addr = dst;
    m.stride[0] = s0, m.stride[1] = s1, m.stride[2] = s2, m.stride[3] = s3;
    m.stride[4] = d0, m.stride[5] = d1, m.stride[6] = d2, m.stride[7] = d3;
    m.src_shape[0] = m.dst_shape[0] = n1 + 1, m.src_shape[1] = m.dst_shape[1] = c1 + 1;
    m.src_shape[2] = m.dst_shape[2] = h1 + 1, m.src_shape[3] = m.dst_shape[3] = w1 + 1;
    m.shift[0] = m.shift[1] = m.shift[2] = m.shift[3] = 0;
    m.direction = S2L ? (u32)GDMA_VALUE_DIR_S2L : (u32)GDMA_VALUE_DIR_L2S;
    m.mode = (u32)(transpose != 0);
    m.src_format = m.dst_format = f & 7u;
    m.result_add = m.matrix = 0;
    m.stride_en = 1u;
    static_assert(offsetof(gdma_direct_move_t, stride_en) == 2 * sizeof(u64) + 26 * sizeof(u32),
                  "every field set above");
    lg_check_slow(&m);
  }
  if (__builtin_expect(f > 7u, 0)) cmd_desc_set_refused(GDMA_FIELD_SRC_FORMAT, f);
  u32 bd, own;
  gdma_composed_ids(node, &bd, &own);
  const u32 direction = S2L ? (u32)GDMA_VALUE_DIR_S2L : (u32)GDMA_VALUE_DIR_L2S;
  if (gdma_issue_held(src, dst)) {
    if (cmd_recording())
      lg_strided_record(src, dst, n1, c1, h1, w1, s0, s1, s2, s3, d0, d1, d2, d3, f, direction, transpose, bd, own);
    return;
  }
  gdma_window_out o;
  lg_strided_stores(o, src, dst, n1, c1, h1, w1, s0, s1, s2, s3, d0, d1, d2, d3, f, direction, transpose, bd, own);
  gdma_issue_end(node);
}

// One descriptor of a strided move: its checks (reported under
// `__tensor_stride_move_gen_cmd`, whose body this is) and its fields. Inline in
// both generators: a move that needs no cutting costs no split and no second
// call.
#define STRIDE_PIECE "__tensor_stride_move_gen_cmd"
static inline __attribute__((always_inline)) void stride_move_piece(
    u32 local_offset, int local_lane, u64 global_addr, int N, int C, int H, int W, int src_nstride, int src_cstride,
    int src_hstride, int src_wstride, int dst_nstride, int dst_cstride, int dst_hstride, int dst_wstride,
    gdma_value_format_t format, gdma_direction_t direction, int transpose, cmd_id_node_t *node) {
  ASSERT_FS_DIM_AS(STRIDE_PIECE, src_N, N, GDMA_MAX_N);
  ASSERT_FS_DIM_AS(STRIDE_PIECE, src_C, C, GDMA_MAX_C);
  ASSERT_FS_DIM_AS(STRIDE_PIECE, src_H, H, GDMA_MAX_H);
  ASSERT_FS_DIM_AS(STRIDE_PIECE, src_W, W, GDMA_MAX_W);
  ASSERT_FS_AS(STRIDE_PIECE, direction == GDMA_VALUE_DIR_L2S || direction == GDMA_VALUE_DIR_S2L, "directin=%d",
               (int)direction);
  // Only a combination the engine's check would refuse calls it (which then
  // refuses it with its text).
  if (!move_accepted(N, C, H, W, src_wstride, format, N, C, H, W, dst_wstride, format))
    CHECK_TENSOR_PARAM(0, transpose, N, C, H, W, src_hstride, src_wstride, 0, 0, format, N, C, H, W, dst_hstride,
                       dst_wstride, 0, 0, format);
  ASSERT_FS_SIDE_ADDR_AS(STRIDE_PIECE, global_addr, local_lane, 0);
  ASSERT_FS_SIDE_ADDR_AS(STRIDE_PIECE, (u64)local_offset, local_lane, 1);
  if (direction == GDMA_VALUE_DIR_S2L)
    lg_strided_issue<1>(local_offset, (u32)local_lane, global_addr, (u32)N - 1, (u32)C - 1, (u32)H - 1,
                        (u32)W - 1, (u32)src_nstride, (u32)src_cstride, (u32)src_hstride, (u32)src_wstride,
                        (u32)dst_nstride, (u32)dst_cstride, (u32)dst_hstride, (u32)dst_wstride, format, transpose,
                        node);
  else
    lg_strided_issue<0>(local_offset, (u32)local_lane, global_addr, (u32)N - 1, (u32)C - 1, (u32)H - 1,
                        (u32)W - 1, (u32)src_nstride, (u32)src_cstride, (u32)src_hstride, (u32)src_wstride,
                        (u32)dst_nstride, (u32)dst_cstride, (u32)dst_hstride, (u32)dst_wstride, format, transpose,
                        node);
}

void __tensor_stride_move_gen_cmd(u32 local_offset, int local_lane, u64 global_addr, int N, int C, int H, int W,
                                  int src_nstride, int src_cstride, int src_hstride, int src_wstride,
                                  int dst_nstride, int dst_cstride, int dst_hstride, int dst_wstride,
                                  gdma_value_format_t format, gdma_direction_t direction, int transpose,
                                  cmd_id_node_t *node) {
  stride_move_piece(local_offset, local_lane, global_addr, N, C, H, W, src_nstride, src_cstride, src_hstride,
                    src_wstride, dst_nstride, dst_cstride, dst_hstride, dst_wstride, format, direction, transpose,
                    node);
}

static void stride_move_cut(u32 local_offset, int local_lane, u64 global_addr, int N, int C, int H, int W,
                            int src_nstride, int src_cstride, int src_hstride, int src_wstride, int dst_nstride,
                            int dst_cstride, int dst_hstride, int dst_wstride, gdma_value_format_t format,
                            gdma_direction_t direction, int transpose, cmd_id_node_t *node);

void tensor_stride_move_gen_cmd(u32 local_offset, int local_lane, u64 global_addr, int N, int C, int H, int W,
                                int src_nstride, int src_cstride, int src_hstride, int src_wstride,
                                int dst_nstride, int dst_cstride, int dst_hstride, int dst_wstride,
                                gdma_value_format_t format, gdma_direction_t direction, int transpose,
                                cmd_id_node_t *node) {
  // Within every limit the cutter gives the whole move as its one piece (N
  // and C below both cuts, H and W below the plane's re-cut): issue it so,
  // each extent from 1 (the piece's extent checks then pass, and fold).
  static_assert(GDMA_LOCAL_MAX_C <= GDMA_MAX_N && GDMA_LOCAL_MAX_C <= GDMA_MAX_C, "the piece's limits");
  if ((u32)(N - 1) < (u32)GDMA_LOCAL_MAX_C && (u32)(C - 1) < (u32)GDMA_LOCAL_MAX_C && (u32)(H - 1) < (u32)GDMA_MAX_H &&
      (u32)(W - 1) < (u32)GDMA_MAX_W) {
    stride_move_piece(local_offset, local_lane, global_addr, N, C, H, W, src_nstride, src_cstride, src_hstride,
                      src_wstride, dst_nstride, dst_cstride, dst_hstride, dst_wstride, format, direction, transpose,
                      node);
    return;
  }
  // An extent below 1 within those limits: the piece, which refuses it.
  if (N <= GDMA_LOCAL_MAX_C && C <= GDMA_LOCAL_MAX_C && H <= GDMA_MAX_H && W <= GDMA_MAX_W) {
    __tensor_stride_move_gen_cmd(local_offset, local_lane, global_addr, N, C, H, W, src_nstride, src_cstride,
                                 src_hstride, src_wstride, dst_nstride, dst_cstride, dst_hstride, dst_wstride, format,
                                 direction, transpose, node);
    __asm__ volatile("");  // not a tail call (see gdma_issue_end)
    return;
  }
  stride_move_cut(local_offset, local_lane, global_addr, N, C, H, W, src_nstride, src_cstride, src_hstride,
                  src_wstride, dst_nstride, dst_cstride, dst_hstride, dst_wstride, format, direction, transpose, node);
  __asm__ volatile("");  // not a tail call (see gdma_issue_end)
}

// A strided move past the engine's limits, cut into pieces. Out of line, so
// that its cutter's record and spills stay off the whole move's frame.
static __attribute__((noinline)) void stride_move_cut(u32 local_offset, int local_lane, u64 global_addr, int N,
                                                      int C, int H, int W, int src_nstride, int src_cstride,
                                                      int src_hstride, int src_wstride, int dst_nstride,
                                                      int dst_cstride, int dst_hstride, int dst_wstride,
                                                      gdma_value_format_t format, gdma_direction_t direction,
                                                      int transpose, cmd_id_node_t *node) {
  const dim4_t shape = {N, C, H, W};
  const int size = get_type_len(format);
  const gdma_side_t src = {{src_nstride, src_cstride, src_hstride, src_wstride}, size,
                           direction == GDMA_VALUE_DIR_L2S};
  const gdma_side_t dst = {{dst_nstride, dst_cstride, dst_hstride, dst_wstride}, size,
                           direction == GDMA_VALUE_DIR_S2L};
  gdma_stride_split_t split;
  gdma_piece_t p;
  gdma_stride_split_init(&split, &shape, &src, &dst, transpose);
  while (gdma_stride_split_next(&split, &p)) {
    const i64 local_step = direction == GDMA_VALUE_DIR_S2L ? p.dst_offset : p.src_offset;
    const i64 global_step = direction == GDMA_VALUE_DIR_S2L ? p.src_offset : p.dst_offset;
    __tensor_stride_move_gen_cmd(local_offset + (u32)local_step, local_lane, global_addr + (u64)global_step, p.n,
                                 p.c, p.h, p.w, src_nstride, src_cstride, p.src_hstride, src_wstride, dst_nstride,
                                 dst_cstride, p.dst_hstride, dst_wstride, format, direction, transpose, node);
  }
}

void general_align_tensor_move_L2G_gen_cmd(u32 local_offset, int local_lane, u64 global_addr, int N, int C,
                                           int H, int W, int global_nstride, int global_cstride,
                                           cmd_id_node_t *node) {
  const int plane = (int)eu_plane((u32)H * (u32)W);
  tensor_stride_move_gen_cmd(local_offset, local_lane, global_addr, N, C, H, W,
                             plane * (int)lane_rows((u32)local_lane, (u32)C), plane, W, 1, global_nstride, global_cstride, W,
                             1, GDMA_VALUE_FORMAT_FLOAT32, GDMA_VALUE_DIR_L2S, 0, node);
}

void general_align_tensor_move_G2L_gen_cmd(u64 global_addr, u32 local_offset, int local_lane, int N, int C,
                                           int H, int W, int global_nstride, int global_cstride,
                                           cmd_id_node_t *node) {
  const int plane = (int)eu_plane((u32)H * (u32)W);
  tensor_stride_move_gen_cmd(local_offset, local_lane, global_addr, N, C, H, W, global_nstride, global_cstride, W,
                             1, plane * (int)lane_rows((u32)local_lane, (u32)C), plane, W, 1, GDMA_VALUE_FORMAT_FLOAT32,
                             GDMA_VALUE_DIR_S2L, 0, node);
}

void tensor_align_move_gen_cmd(u32 local_offset, int local_lane, u64 global_addr, int N, int C, int H, int W,
                               gdma_value_format_t format, gdma_direction_t direction, int transpose,
                               cmd_id_node_t *node) {
  ASSERT_FS_DIM(src_N, N, GDMA_MAX_N);
  ASSERT_FS_DIM(src_C, C, GDMA_MAX_C);
  ASSERT_FS_DIM(src_H, H, GDMA_MAX_H);
  ASSERT_FS_DIM(src_W, W, GDMA_MAX_W);
  ASSERT_FS(direction == GDMA_VALUE_DIR_L2S || direction == GDMA_VALUE_DIR_S2L, "directin=%d", (int)direction);
  ASSERT_FS_SIDE_ADDR(global_addr, local_lane, 0);
  ASSERT_FS_SIDE_ADDR((u64)local_offset, local_lane, 1);
  local_global_move_issue(local_offset, local_lane, global_addr, N, C, H, W, format, direction, transpose, nullptr,
                          node);
}

void tensor_compact_move_gen_cmd(u32 local_mem_start_addr, int local_lane, u64 global_addr, int N, int C, int H,
                                 int W, gdma_value_format_t format, gdma_direction_t direction, int transpose,
                                 cmd_id_node_t *node) {
  ASSERT_FS((local_mem_start_addr| 0x08000000) - 0x08000000 < (1<<19));
  ASSERT_FS_DIM(N, N, GDMA_MAX_N);
  ASSERT_FS_DIM(C, C, GDMA_MAX_C);
  ASSERT_FS_DIM(H, H, GDMA_MAX_H);
  ASSERT_FS_DIM(W, W, GDMA_MAX_W);
  ASSERT_FS(direction == 1 || direction == 0);
  check_tensor_param(0, transpose, N, C, H, W, W, 1, 0, 0, format, N, C, H, W, W, 1, 0, 0, format);
  ASSERT_FS_SIDE_ADDR(global_addr, local_lane, 0);
  ASSERT_FS(local_lane >= 0 && local_lane < NPU_NUM, "local lane %d", local_lane);
  // The strides in 32 bits (as the words hold them), each side's n stride by
  // the direction: the local side's covers its lane rows.
  const u32 plane = (u32)H * (u32)W;
  const u32 channels_out = transpose ? (u32)N : (u32)C;  // the destination's channels
  // The offset within the lane (the tag, which the check above allows, is
  // put back with the lane).
  const u32 offset = local_mem_start_addr & ~LOCAL_ADDR_TAG;
  if (direction == GDMA_VALUE_DIR_S2L)
    lg_strided_issue<1>(offset, (u32)local_lane, global_addr, (u32)N - 1, (u32)C - 1, (u32)H - 1, (u32)W - 1,
                        plane * (u32)C, plane, (u32)W, 1, plane * lane_rows((u32)local_lane, channels_out), plane,
                        (u32)W, 1, format, transpose, node);
  else
    lg_strided_issue<0>(offset, (u32)local_lane, global_addr, (u32)N - 1, (u32)C - 1, (u32)H - 1, (u32)W - 1,
                        plane * lane_rows((u32)local_lane, (u32)C), plane, (u32)W, 1, plane * channels_out, plane,
                        (u32)W, 1, format, transpose, node);
}

// The stores of a flat copy (after its slot): words 1, 4 and 16 to 18, the
// lane mask's and word 0.
template <class Out>
static inline __attribute__((always_inline)) void general_copy_stores(Out &o, u64 src_addr, u64 dst_addr,
                                                                     gdma_value_format_t format, int src_count,
                                                                     gdma_direction_t direction, u32 bd, u32 own) {
  u32 w = GDMA_DEFAULT_IMAGE[1];
  GDMA_WORD_SET(1, w, GDMA_FIELD_SRC_FORMAT, (u32)format);
  GDMA_WORD_SET(1, w, GDMA_FIELD_WAIT_BD_ID, bd);
  gdma_word_store<1>(o, w);
  w = GDMA_DEFAULT_IMAGE[4];
  GDMA_WORD_SET(4, w, GDMA_FIELD_COUNT, (u32)src_count);
  gdma_word_store<4>(o, w);
  gdma_store_addresses(o, src_addr, dst_addr);
  w = GDMA_DEFAULT_IMAGE[0];
  GDMA_WORD_SET(0, w, GDMA_FIELD_FLAT_COPY, 1);
  GDMA_WORD_SET(0, w, GDMA_FIELD_DIRECTION, (u32)direction);
  gdma_composed_finish(o, w, own);
}
static FW_SLOW_PATH void general_copy_record(u64 src_addr, u64 dst_addr, gdma_value_format_t format, int src_count,
                                             gdma_direction_t direction, u32 bd, u32 own) {
  gdma_record([&](gdma_record_out &o) __attribute__((always_inline)) {
    general_copy_stores(o, src_addr, dst_addr, format, src_count, direction, bd, own);
  });
}

void general_gdma_gen_cmd(u64 src_addr, u64 dst_addr, gdma_value_format_t format, int src_count,
                          gdma_direction_t direction, cmd_id_node_t *node) {
  ASSERT_FS(src_count > 0, "src_count=%d", src_count);
  ASSERT_FS_SIDE_ADDR(src_addr, 0, 0);
  ASSERT_FS_SIDE_ADDR(dst_addr, 0, 0);
  // Issued as the composed issue of its fields did (words 1, 4, 16 to 18, the
  // lane mask's, then word 0), each word composed in a register. The format
  // and the direction are the values their fields may refuse.
  // The two runs of bytes, inside device memory, L2 SRAM or DTCM at once,
  // else as the descriptor's exact check finds them.
  const u64 bytes = (u64)(u32)src_count * gdma_format_size((u32)format);
  if (cmd_observed() || !(bytes != 0 && guard_quick_global(src_addr, bytes) &&
                           guard_quick_global(dst_addr, bytes) && guard_writes_quick(dst_addr, bytes))) {
    const gdma_direct_move_t m = {src_addr, dst_addr, {(u32)src_count, 0, 0, 0, 0, 0, 0, 0}, {0, 0, 0, 0},
                                  {0, 0, 0, 0}, {0, 0, 0, 0}, (u32)direction & 3u, 0, (u32)format,
                                  (u32)format, 0, 0, 0};
    gdma_guard_move(&m, 0, 1);
  }
  if (__builtin_expect((u32)format > 7u, 0)) cmd_desc_set_refused(GDMA_FIELD_SRC_FORMAT, (u32)format);
  if (__builtin_expect((u32)direction > 3u, 0)) cmd_desc_set_refused(GDMA_FIELD_DIRECTION, (u32)direction);
  u32 bd, own;
  gdma_composed_ids(node, &bd, &own);
  if (gdma_issue_held(src_addr, dst_addr)) {
    if (cmd_recording()) general_copy_record(src_addr, dst_addr, format, src_count, direction, bd, own);
    return;
  }
  gdma_window_out o;
  general_copy_stores(o, src_addr, dst_addr, format, src_count, direction, bd, own);
  gdma_issue_end(node);
}
