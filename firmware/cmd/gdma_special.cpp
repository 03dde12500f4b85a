// GDMA special moves: matrices spread over the lanes in column sections,
// channel shifts across lanes (the cross-channel window of LRN), constant
// fills, the C/W exchange and the filter move with its count.
#include <string.h>

#include "runtime/engine_wait.h"
#include "runtime/assert.h"
#include "cmd/gdma.h"
#include "cmd/gdma_desc.h"
#include "runtime/hw.h"
#include "runtime/profile.h"
#include "cmd/tensor_shape.h"
#include "cmd/local_mem.h"

#define GDMA_GLOBAL_ADDR_LIMIT (1ull << 40)

#define ASSERT_FS_DIM(label, value, limit)                                                       \
  FW_ASSERT_IMPL_("ASSERT_FS", #label ">0 && " #label "<=" #limit, (value) > 0 && (value) <= (limit), \
                  #label "=%d", (int)(value))

static u32 tag_local(u32 offset, int lane) { return offset | LOCAL_ADDR_TAG | (u32)lane << 19; }

// ---- Matrices ----

// How a row_num x col_num matrix lies in the lanes: S sections (one per lane,
// from the start lane) of N' rows of W' elements each.
typedef struct {
  int sections, rows, width;
} matrix_layout_t;

static matrix_layout_t matrix_layout(int sec_size, int row_num, int col_num, int transpose) {
  const int cut = transpose ? row_num : col_num;
  matrix_layout_t m;
  // (The usual section width is a power of two: a shift, not the core's
  // division routine.)
  m.sections = (sec_size & (sec_size - 1)) == 0 ? (int)(((u32)cut + (u32)sec_size - 1u) >> __builtin_ctz((u32)sec_size))
                                               : (cut + sec_size - 1) / sec_size;
  m.rows = transpose ? col_num : row_num;
  m.width = (transpose && m.sections == 1 && row_num < sec_size) ? row_num : sec_size;
  return m;
}

// The stores of a matrix move (after its slot): words 1 and 12 to 18, the
// lane mask's and word 0.
template <class Out>
static inline __attribute__((always_inline)) void matrix_move_stores(Out &o, u64 src, u64 dst, u32 src_n, u32 src_c,
                                                                    u32 src_h, u32 src_w, u32 dst_n, u32 dst_c,
                                                                    u32 dst_h, u32 dst_w, gdma_value_format_t data_format,
                                                                    u32 direction, int transpose, u32 bd, u32 own) {
  u32 w = GDMA_DEFAULT_IMAGE[1];
  GDMA_WORD_SET(1, w, GDMA_FIELD_SRC_FORMAT, (u32)data_format);
  GDMA_WORD_SET(1, w, GDMA_FIELD_LAYOUT, 0);
  GDMA_WORD_SET(1, w, GDMA_FIELD_MATRIX, 1);
  GDMA_WORD_SET(1, w, GDMA_FIELD_MODE, (u32)(transpose != 0));
  GDMA_WORD_SET(1, w, GDMA_FIELD_WAIT_BD_ID, bd);
  gdma_word_store<1>(o, w);
  gdma_store_src_shape(o, src_n, src_c, src_h, src_w);
  gdma_store_dst_shape(o, dst_n, dst_c, dst_h, dst_w);
  gdma_store_addresses(o, src, dst);
  w = GDMA_DEFAULT_IMAGE[0];
  GDMA_WORD_SET(0, w, GDMA_FIELD_DIRECTION, direction);
  gdma_composed_finish(o, w, own);
}
static FW_SLOW_PATH void matrix_move_record(u64 src, u64 dst, u32 src_n, u32 src_c, u32 src_h, u32 src_w, u32 dst_n,
                                            u32 dst_c, u32 dst_h, u32 dst_w, gdma_value_format_t data_format,
                                            u32 direction, int transpose, u32 bd, u32 own) {
  gdma_record([&](gdma_record_out &o) __attribute__((always_inline)) {
    matrix_move_stores(o, src, dst, src_n, src_c, src_h, src_w, dst_n, dst_c, dst_h, dst_w, data_format, direction,
                       transpose, bd, own);
  });
}

// The matrix move's descriptor with its direction known when compiled (LOAD:
// global to local), after matrix_move_gen_cmd's checks; `m` its layout.
template <int LOAD>
static inline __attribute__((always_inline)) void matrix_move_issue(u32 local_offset, u32 local_lane,
                                                                    u64 global_addr, matrix_layout_t m, int row_num,
                                                                    int col_num, gdma_value_format_t data_format,
                                                                    int transpose, cmd_id_node_t *node) {
  const u32 local = tag_local(local_offset, (int)local_lane);
  const u64 src = LOAD ? global_addr : (u64)local;
  const u64 dst = LOAD ? (u64)local : global_addr;
  // The local side is (N', S, 1, W'), the global side (1, 1, row_num, col_num).
  const u32 src_n = LOAD ? 1u : (u32)m.rows, src_c = LOAD ? 1u : (u32)m.sections,
            src_h = LOAD ? (u32)row_num : 1u, src_w = LOAD ? (u32)col_num : (u32)m.width;
  const u32 dst_n = LOAD ? (u32)m.rows : 1u, dst_c = LOAD ? (u32)m.sections : 1u,
            dst_h = LOAD ? 1u : (u32)row_num, dst_w = LOAD ? (u32)m.width : (u32)col_num;
  // Issued as the composed issue of its fields did (words 1, 12 to 18, the
  // lane mask's, then word 0), each word composed in a register. The format
  // is the one value its field may refuse: the extents are 16-bit, the
  // addresses and direction checked.
  // The operands as the descriptor below names them (strides the engine's):
  // the global matrix dense, the sections' rows padded to 128 bytes with the
  // lane rows they take; within those blocks at once, else the exact check.
  // (The shift is the format's for formats 0 to 3, the ones the bound takes.)
  const u32 shift = gdma_format_shift((u32)data_format);
  // In 32 bits: a section's row (at most 65535 elements of 4 bytes, padded)
  // takes from 128 bytes to below 2^19, so more than 4096 blocks cannot fit a
  // lane, and below that the product stays below 2^31. The global matrix's
  // elements (each extent below 2^16) below 2^30, so that its bytes stay
  // below 2^32.
  const u32 row_bytes = (((u32)m.width << shift) + 127u) & ~127u;
  const u32 blocks = (u32)m.rows * lane_rows(local_lane, (u32)m.sections);
  const u32 count = (u32)row_num * (u32)col_num;
  if (__builtin_expect(cmd_observed() ||
                           !((u32)data_format < 4u && local_offset < LOCAL_MEM_SIZE && blocks <= 4096u &&
                             blocks * row_bytes <= LOCAL_MEM_SIZE - local_offset && count < (1u << 30) &&
                             gdma_global_bytes_fit(global_addr, count << shift) &&
                             (LOAD || guard_writes_quick(global_addr, count << shift))),
                       0)) {
    const gdma_direct_move_t mv = {src, dst, {0, 0, 0, 0, 0, 0, 0, 0},
                                   {src_n, src_c, src_h, src_w}, {dst_n, dst_c, dst_h, dst_w}, {0, 0, 0, 0},
                                   LOAD ? (u32)GDMA_VALUE_DIR_S2L : (u32)GDMA_VALUE_DIR_L2S, (u32)(transpose != 0),
                                   (u32)data_format & 7u, (u32)data_format & 7u, 0, 1, 0};
    gdma_guard_move(&mv, 0, 0);
  }
  if (__builtin_expect((u32)data_format > 7u, 0)) cmd_desc_set_refused(GDMA_FIELD_SRC_FORMAT, (u32)data_format);
  u32 bd, own;
  gdma_composed_ids(node, &bd, &own);
  const u32 direction = LOAD ? (u32)GDMA_VALUE_DIR_S2L : (u32)GDMA_VALUE_DIR_L2S;
  if (gdma_issue_held()) {
    if (cmd_recording())
      matrix_move_record(src, dst, src_n, src_c, src_h, src_w, dst_n, dst_c, dst_h, dst_w, data_format, direction,
                         transpose, bd, own);
    return;
  }
  gdma_window_out o;
  matrix_move_stores(o, src, dst, src_n, src_c, src_h, src_w, dst_n, dst_c, dst_h, dst_w, data_format, direction,
                     transpose, bd, own);
  gdma_issue_end(node);
}


void matrix_move_gen_cmd(u32 local_offset, int local_lane, u64 global_addr, int sec_size, int row_num,
                         int col_num, gdma_value_format_t data_format, gdma_direction_t direction, int transpose,
                         cmd_id_node_t *node) {
  ASSERT_FS(direction == GDMA_VALUE_DIR_L2S || direction == GDMA_VALUE_DIR_S2L, "direction=%d", (int)direction);
  ASSERT_FS(sec_size > 0 && row_num >0 && col_num > 0, "row=%d, col=%d, sec=%d", row_num, col_num, sec_size);
  ASSERT(row_num<=65535 && col_num<=65535);
  // The section width is a 16-bit extent of the descriptor.
  ASSERT_FS(sec_size <= GDMA_MAX_W, "sec=%d", sec_size);
  ASSERT_FS(local_lane >= 0 && local_lane < NPU_NUM, "local lane %d", local_lane);
  ASSERT_FS(global_addr < GDMA_GLOBAL_ADDR_LIMIT, "global address beyond 40 bits");
  const matrix_layout_t m = matrix_layout(sec_size, row_num, col_num, transpose);
  if (direction == GDMA_VALUE_DIR_S2L)
    matrix_move_issue<1>(local_offset, (u32)local_lane, global_addr, m, row_num, col_num, data_format, transpose,
                         node);
  else
    matrix_move_issue<0>(local_offset, (u32)local_lane, global_addr, m, row_num, col_num, data_format, transpose,
                         node);
}

void general_matrix_move_gen_cmd(u32 local_offset, int local_lane, u64 global_addr, int sec_size, int row_num,
                                 int col_num, int global_row_stride, gdma_value_format_t data_format,
                                 gdma_direction_t direction, int transpose, int result_add,
                                 cmd_id_node_t *node) {
  ASSERT_FS(direction == GDMA_VALUE_DIR_L2S || direction == GDMA_VALUE_DIR_S2L, "direction=%d", (int)direction);
  ASSERT_FS(sec_size > 0 && row_num >0 && col_num > 0, "row=%d, col=%d, sec=%d", row_num, col_num, sec_size);
  ASSERT_FS(!result_add || (result_add && data_format == 0));
  ASSERT(row_num<=65535 && col_num<=65535);
  // Written directly: a section width beyond its 16-bit field, a format
  // without an element size (the row padding divides by it), a lane or an
  // address beyond their fields are refused before anything is written.
  ASSERT_FS(sec_size <= GDMA_MAX_W, "sec=%d", sec_size);
  const int size = get_type_len(data_format);
  ASSERT_FS(size == 1 || size == 2 || size == 4, "data_format=%d has no element size", (int)data_format);
  ASSERT_FS(local_lane >= 0 && local_lane < NPU_NUM, "local lane %d", local_lane);
  ASSERT_FS(global_addr < GDMA_GLOBAL_ADDR_LIMIT, "global address beyond 40 bits");
  const matrix_layout_t m = matrix_layout(sec_size, row_num, col_num, transpose);
  // Local rows padded to 128 bytes: 128 / size elements, a power of two (no
  // division on the core, which has no divider).
  const u32 pad = 128u >> (size >> 1);
  const int row = (int)(((u32)m.width + pad - 1) & ~(pad - 1));
  const u32 local_stride[4] = {(u32)row * lane_rows((u32)local_lane, (u32)m.sections), (u32)row, (u32)row, 1};
  const u32 global_stride[4] = {0, 0, (u32)global_row_stride, 1};
  const u32 local_shape[4] = {(u32)m.rows, (u32)m.sections, 1, (u32)m.width};
  const u32 global_shape[4] = {1, 1, (u32)row_num, (u32)col_num};
  const int load = direction == GDMA_VALUE_DIR_S2L;
  const u64 local = tag_local(local_offset, local_lane);
  const u64 src = load ? global_addr : local;
  const u64 dst = load ? local : global_addr;
  const u32 *src_stride = load ? global_stride : local_stride;
  const u32 *dst_stride = load ? local_stride : global_stride;
  const u32 *src_shape = load ? global_shape : local_shape;
  const u32 *dst_shape = load ? local_shape : global_shape;
  // The format is the one value no check above bounds to its field (code 8
  // has an element size): its field refuses it. The other values fit: the
  // extents are 16-bit, the addresses within their words.
  if (__builtin_expect((u32)data_format > 7u, 0)) cmd_desc_set_refused(GDMA_FIELD_DST_FORMAT, (u32)data_format);
  const gdma_direct_move_t move = {
      src,
      dst,
      {src_stride[0], src_stride[1], src_stride[2], src_stride[3], dst_stride[0], dst_stride[1], dst_stride[2],
       dst_stride[3]},
      {src_shape[0], src_shape[1], src_shape[2], src_shape[3]},
      {dst_shape[0], dst_shape[1], dst_shape[2], dst_shape[3]},
      {0, 0, 0, 0},
      (u32)direction,
      (u32)(transpose != 0),
      (u32)data_format,
      (u32)data_format,
      result_add ? 1u : 0u,
      1,
      1};
  gdma_direct_move_issue(&move, node);
}

// ---- Channel shifts across lanes ----

u32 get_addr_by_featuremap_shift(u32 local_addr, int shift, int lane_bytes) {
  u32 lane = (local_addr - LOCAL_ADDR_TAG) >> 19;
  const u32 offset = local_addr & 0x7ffffu;
  if (shift >= 0) {
    const u32 k = lane + (u32)shift;
    return LOCAL_ADDR_TAG + ((k % NPU_NUM) << 19) + offset + (u32)lane_bytes * (k / NPU_NUM);
  }
  const u32 t = (u32)(-(i64)shift);
  u32 q = t / NPU_NUM;
  const u32 r = t % NPU_NUM;
  if (r > lane) {
    q = q + 1;
    lane = lane + NPU_NUM;
  }
  return LOCAL_ADDR_TAG + ((lane - r) << 19) + offset - (u32)lane_bytes * q;
}

void lrn_shift_gen_cmd(u32 src_offset, int local_mem_idx, u32 dst_offset, int N, int C, int H, int W,
                       gdma_value_format_t data_format, int lrn_direction, int lrn_step, int result_add,
                       cmd_id_node_t *node) {
  ASSERT_FS_DIM(N, N, GDMA_MAX_N);
  ASSERT_FS_DIM(C, C, GDMA_MAX_C);
  ASSERT_FS_DIM(H, H, GDMA_MAX_H);
  ASSERT_FS_DIM(W, W, GDMA_MAX_W);
  ASSERT_FS(lrn_direction == GDMA_VALUE_LRN_SHIFT_LEFT || lrn_step + local_mem_idx < NPU_NUM,
            "when lrn shift right, lrn_step=%d + local_mem_idx=%d must be less than npu_num=%d", lrn_step,
            local_mem_idx, NPU_NUM);
  ASSERT_FS(C > lrn_step, "C=%d, lrn_step=%d", C, lrn_step);
  ASSERT_FS(!result_add || (result_add && data_format == GDMA_VALUE_FORMAT_FLOAT32), "result_add=%d, data_format=%d",
            result_add, (int)data_format);
  const int plane = (int)eu_plane((u32)H * (u32)W);
  const int slot = 4 * plane;
  const u32 nstride = (u32)plane * lane_rows((u32)local_mem_idx, (u32)C);
  const u32 a = src_offset + ((u32)local_mem_idx << 19) + LOCAL_ADDR_TAG;
  const u32 b = dst_offset + ((u32)local_mem_idx << 19) + LOCAL_ADDR_TAG;
  const int right = lrn_direction != GDMA_VALUE_LRN_SHIFT_LEFT;
  const u32 src = right ? a : get_addr_by_featuremap_shift(a, lrn_step, slot);
  const u32 dst = right ? get_addr_by_featuremap_shift(b, lrn_step, slot) : b;
  gdma_compose_t c;
  gdma_compose_begin(&c);
  gdma_compose_set(&c, GDMA_FIELD_SRC_ADDR_LO, src);
  gdma_compose_set(&c, GDMA_FIELD_SRC_ADDR_HI, 0);
  gdma_compose_set(&c, GDMA_FIELD_DST_ADDR_LO, dst);
  gdma_compose_set(&c, GDMA_FIELD_DST_ADDR_HI, 0);
  gdma_compose_set(&c, GDMA_FIELD_SRC_N, (u32)N);
  gdma_compose_set(&c, GDMA_FIELD_SRC_C, (u32)(C - lrn_step));
  gdma_compose_set(&c, GDMA_FIELD_SRC_H, (u32)H);
  gdma_compose_set(&c, GDMA_FIELD_SRC_W, (u32)W);
  gdma_compose_set(&c, GDMA_FIELD_SRC_FORMAT, (u32)data_format);
  gdma_compose_set(&c, GDMA_FIELD_SRC_NSTRIDE, nstride);
  gdma_compose_set(&c, GDMA_FIELD_SRC_CSTRIDE, (u32)plane);
  gdma_compose_set(&c, GDMA_FIELD_SRC_HSTRIDE, (u32)W);
  gdma_compose_set(&c, GDMA_FIELD_SRC_WSTRIDE, 1);
  gdma_compose_set(&c, GDMA_FIELD_DST_NSTRIDE, nstride);
  gdma_compose_set(&c, GDMA_FIELD_DST_CSTRIDE, (u32)plane);
  gdma_compose_set(&c, GDMA_FIELD_DST_HSTRIDE, (u32)W);
  gdma_compose_set(&c, GDMA_FIELD_DST_WSTRIDE, 1);
  gdma_compose_set(&c, GDMA_FIELD_STRIDE_EN, 1);
  gdma_compose_set(&c, GDMA_FIELD_MODE, GDMA_MODE_LRN_SHIFT);
  gdma_compose_set(&c, GDMA_FIELD_DIRECTION, GDMA_VALUE_DIR_L2L);
  gdma_compose_set(&c, GDMA_FIELD_LRN_DIR, (u32)right);
  gdma_compose_set(&c, GDMA_FIELD_LRN_STEP, (u32)lrn_step);
  gdma_compose_set(&c, GDMA_FIELD_RESULT_ADD, result_add ? 1u : 0u);
  gdma_compose_issue(&c, node);
}

// ---- Constant fills ----

// The stores of a constant fill (after its slot): words 1, 3, 8 to 11, 14,
// 15, 17, 18, the lane mask's and word 0.
template <class Out>
static inline __attribute__((always_inline)) void fill_stores(Out &o, u64 dst, u32 constant, gdma_value_format_t format,
                                                              int N, int C, int H, int W, int nstride, int cstride,
                                                              int hstride, int wstride, gdma_direction_t direction,
                                                              u32 bd, u32 own) {
  u32 w = GDMA_DEFAULT_IMAGE[1];
  GDMA_WORD_SET(1, w, GDMA_FIELD_SRC_FORMAT, (u32)format);
  GDMA_WORD_SET(1, w, GDMA_FIELD_LAYOUT, 0);
  GDMA_WORD_SET(1, w, GDMA_FIELD_MODE, GDMA_MODE_FILL);
  GDMA_WORD_SET(1, w, GDMA_FIELD_WAIT_BD_ID, bd);
  gdma_word_store<1>(o, w);
  w = GDMA_DEFAULT_IMAGE[3];
  GDMA_WORD_SET(3, w, GDMA_FIELD_FILL_VALUE, constant);
  gdma_word_store<3>(o, w);
  static_assert(GDMA_FIELD_DST_NSTRIDE.id == 8 * 32 && GDMA_FIELD_DST_WSTRIDE.id == 11 * 32 &&
                    GDMA_FIELD_DST_NSTRIDE.len == 32 && GDMA_FIELD_DST_WSTRIDE.len == 32,
                "the destination strides are words 8 to 11");
  gdma_word_store<8>(o, (u32)nstride);
  gdma_word_store<9>(o, (u32)cstride);
  gdma_word_store<10>(o, (u32)hstride);
  gdma_word_store<11>(o, (u32)wstride);
  gdma_store_dst_shape(o, (u32)N, (u32)C, (u32)H, (u32)W);
  w = GDMA_DEFAULT_IMAGE[17];
  GDMA_WORD_SET(17, w, GDMA_FIELD_DST_ADDR_LO, (u32)dst);
  gdma_word_store<17>(o, w);
  w = GDMA_DEFAULT_IMAGE[18];
  GDMA_WORD_SET(18, w, GDMA_FIELD_DST_ADDR_HI, (u32)(dst >> 32));
  gdma_word_store<18>(o, w);
  w = GDMA_DEFAULT_IMAGE[0];
  GDMA_WORD_SET(0, w, GDMA_FIELD_STRIDE_EN, 1);
  GDMA_WORD_SET(0, w, GDMA_FIELD_DIRECTION, (u32)direction);
  gdma_composed_finish(o, w, own);
}
static FW_SLOW_PATH void fill_record(u64 dst, u32 constant, gdma_value_format_t format, int N, int C, int H, int W,
                                     int nstride, int cstride, int hstride, int wstride, gdma_direction_t direction,
                                     u32 bd, u32 own) {
  gdma_record([&](gdma_record_out &o) __attribute__((always_inline)) {
    fill_stores(o, dst, constant, format, N, C, H, W, nstride, cstride, hstride, wstride, direction, bd, own);
  });
}

static inline __attribute__((always_inline)) void fill_issue(u64 dst, const void *value, gdma_value_format_t format,
                                                             int N, int C, int H, int W, int nstride, int cstride,
                                                             int hstride, int wstride, gdma_direction_t direction,
                                                             cmd_id_node_t *node) {
  // The constant's bytes in a zeroed word: 1- and 2-byte constants are zero-extended.
  // Assembled byte by byte (the word as memcpy would fill it on this
  // little-endian core, without a library call of a variable length).
  u32 constant = 0;
  const u8 *bytes = (const u8 *)value;
  switch (get_type_len(format)) {
    case 4:
      constant = (u32)bytes[3] << 24 | (u32)bytes[2] << 16;
      [[fallthrough]];
    case 2:
      constant |= (u32)bytes[1] << 8;
      [[fallthrough]];
    case 1:
      constant |= bytes[0];
      break;
    default:
      break;
  }
  // Issued as the composed issue of its fields did (words 1, 3, 8 to 11, 14,
  // 15, 17, 18, the lane mask's, then word 0), each word composed in a
  // register. The format is the one value its field may refuse: the callers
  // have checked the extents, the destination's address and the direction is
  // a constant.
  // The destination as the descriptor below names it.
  // The extents are from 1 to 65535 (checked by the callers).
  const int local = direction == GDMA_VALUE_DIR_S2L || direction == GDMA_VALUE_DIR_L2L;
  const u32 n1 = (u32)N - 1, c1 = (u32)C - 1, h1 = (u32)H - 1, w1 = (u32)W - 1, shift = gdma_format_shift((u32)format);
  if (__builtin_expect(
          cmd_observed() ||
              !((u32)format < 4u &&
                (local ? gdma_local_tagged_fits(dst, n1, c1, h1, w1, (u32)nstride, (u32)cstride, (u32)hstride,
                                                (u32)wstride, shift)
                       : gdma_global_side_fits<1>(dst, n1, c1, h1, w1, (u32)nstride, (u32)cstride, (u32)hstride,
                                                  (u32)wstride, shift))),
          0)) {
    const gdma_direct_move_t m = {0, dst, {0, 0, 0, 0, (u32)nstride, (u32)cstride, (u32)hstride, (u32)wstride},
                                  {0, 0, 0, 0}, {(u32)N, (u32)C, (u32)H, (u32)W}, {0, 0, 0, 0},
                                  (u32)direction & 3u, GDMA_MODE_FILL, (u32)format, (u32)format, 0, 0, 1};
    gdma_guard_move(&m, 0, 0);
  }
  if (__builtin_expect((u32)format > 7u, 0)) cmd_desc_set_refused(GDMA_FIELD_SRC_FORMAT, (u32)format);
  u32 bd, own;
  gdma_composed_ids(node, &bd, &own);
  if (gdma_issue_held()) {
    if (cmd_recording())
      fill_record(dst, constant, format, N, C, H, W, nstride, cstride, hstride, wstride, direction, bd, own);
    return;
  }
  gdma_window_out o;
  fill_stores(o, dst, constant, format, N, C, H, W, nstride, cstride, hstride, wstride, direction, bd, own);
  gdma_issue_end(node);
}

void fill_constant_gen_local_cmd_stride(u32 local_offset, int local_lane, const void *value,
                                        gdma_value_format_t format, int N, int C, int H, int W, int nstride,
                                        int cstride, int hstride, int wstride, cmd_id_node_t *node) {
  ASSERT_FS_DIM(N, N, GDMA_MAX_N);
  ASSERT_FS_DIM(C, C, GDMA_MAX_C);
  ASSERT_FS_DIM(H, H, GDMA_MAX_H);
  ASSERT_FS_DIM(W, W, GDMA_MAX_W);
  // A unit w stride is the check's first accepted case: only others call it.
  if (wstride != 1)
    CHECK_TENSOR_PARAM(1, 0, 0, 0, 0, 0, 0, 0, 0, 0, GDMA_VALUE_FORMAT_FLOAT32, N, C, H, W, hstride, wstride, 0, 0,
                       format);
  fill_issue(tag_local(local_offset, local_lane), value, format, N, C, H, W, nstride, cstride, hstride, wstride,
             GDMA_VALUE_DIR_L2L, node);
}

void fill_constant_gen_global_cmd_stride(u64 global_addr, const void *value, gdma_value_format_t format, int N,
                                         int C, int H, int W, int nstride, int cstride, int hstride,
                                         int wstride, cmd_id_node_t *node) {
  ASSERT_FS_DIM(N, N, GDMA_MAX_N);
  ASSERT_FS_DIM(C, C, GDMA_MAX_C);
  ASSERT_FS_DIM(H, H, GDMA_MAX_H);
  ASSERT_FS_DIM(W, W, GDMA_MAX_W);
  // A unit w stride is the check's first accepted case: only others call it.
  if (wstride != 1)
    CHECK_TENSOR_PARAM(1, 0, 0, 0, 0, 0, 0, 0, 0, 0, GDMA_VALUE_FORMAT_FLOAT32, N, C, H, W, hstride, wstride, 0, 0,
                       format);
  ASSERT_FS(global_addr < GDMA_GLOBAL_ADDR_LIMIT, "global address beyond 40 bits");
  fill_issue(global_addr, value, format, N, C, H, W, nstride, cstride, hstride, wstride, GDMA_VALUE_DIR_S2S, node);
}

// ---- C/W exchange ----

void cwtrans_gen_cmd(u64 src_addr, u64 dst_addr, int iC, int iW, gdma_value_format_t format, int src_cstride,
                     int dst_cstride, cmd_id_node_t *node) {
  ASSERT_FS(iC > 0 && iW > 0, "C=%d, W=%d", iC, iW);
  ASSERT_FS(src_addr < GDMA_GLOBAL_ADDR_LIMIT && dst_addr < GDMA_GLOBAL_ADDR_LIMIT,
            "address beyond 40 bits");
  gdma_compose_t c;
  gdma_compose_begin(&c);
  gdma_compose_addrs(&c, src_addr, dst_addr);
  gdma_compose_set(&c, GDMA_FIELD_SRC_FORMAT, (u32)format);
  gdma_compose_set(&c, GDMA_FIELD_SRC_N, 1);
  gdma_compose_set(&c, GDMA_FIELD_SRC_C, (u32)iC);
  gdma_compose_set(&c, GDMA_FIELD_SRC_H, 1);
  gdma_compose_set(&c, GDMA_FIELD_SRC_W, (u32)iW);
  gdma_compose_set(&c, GDMA_FIELD_DST_N, 1);
  gdma_compose_set(&c, GDMA_FIELD_DST_C, (u32)iW);
  gdma_compose_set(&c, GDMA_FIELD_DST_H, 1);
  gdma_compose_set(&c, GDMA_FIELD_DST_W, (u32)iC);
  gdma_compose_set(&c, GDMA_FIELD_LAYOUT, 0);
  gdma_compose_set(&c, GDMA_FIELD_SRC_WSTRIDE, 1);
  gdma_compose_set(&c, GDMA_FIELD_SRC_CSTRIDE, (u32)src_cstride);
  gdma_compose_set(&c, GDMA_FIELD_DST_WSTRIDE, 1);
  gdma_compose_set(&c, GDMA_FIELD_DST_CSTRIDE, (u32)dst_cstride);
  gdma_compose_set(&c, GDMA_FIELD_STRIDE_EN, 1);
  gdma_compose_set(&c, GDMA_FIELD_DIRECTION, GDMA_VALUE_DIR_L2L);
  gdma_compose_set(&c, GDMA_FIELD_MODE, GDMA_MODE_TRANS_CW);
  gdma_compose_issue(&c, node);
}

// ---- Filter ----

void tensor_general_move_with_mask_gen_cmd(u64 src_addr, int local_lane, u64 mask_addr, u64 dst_addr, int N,
                                           int C, int H, int W, gdma_direction_t direction,
                                           cmd_id_node_t *node) {
  ASSERT_FS_DIM(N, N, GDMA_MAX_N);
  ASSERT_FS_DIM(C, C, GDMA_MAX_C);
  ASSERT_FS_DIM(H, H, GDMA_MAX_H);
  ASSERT_FS_DIM(W, W, GDMA_MAX_W);
  ASSERT_FS(GDMA_VALUE_DIR_L2S == direction, "direction must be L2S");
  ASSERT_FS(0 == (src_addr & 0x7f), "src addr must alignment to 128 bytes");
  ASSERT_FS(0 == (mask_addr & 0x7f), "mask addr must alignment to 128 bytes");
  ASSERT_FS(0 == (dst_addr & 0x1ff), "dst addr must alignment to 512 bytes");
  // Written directly: the local addresses are 32-bit words and the destination
  // has 40 bits.
  ASSERT_FS((src_addr >> 32) == 0 && (mask_addr >> 32) == 0, "local addresses beyond 32 bits");
  ASSERT_FS(dst_addr < GDMA_GLOBAL_ADDR_LIMIT, "dst addr beyond 40 bits");
  ASSERT_FS(local_lane >= 0 && local_lane < NPU_NUM, "local lane %d", local_lane);
  const u32 tag = LOCAL_ADDR_TAG | (u32)local_lane << 19;
  // No strides: the engine lays out both local tensors; word 4 holds the
  // count and word 8 the mask's address. The formats are the default's.
  const u32 shape[4] = {(u32)N, (u32)C, (u32)H, (u32)W};
  const gdma_direct_move_t move = {(u64)((u32)src_addr | tag),
                                   dst_addr,
                                   {(u32)N * (u32)C * (u32)H * (u32)W, 0, 0, 0, (u32)mask_addr | tag, 0, 0, 0},
                                   {shape[0], shape[1], shape[2], shape[3]},
                                   {shape[0], shape[1], shape[2], shape[3]},
                                   {0, 0, 0, 0},
                                   GDMA_VALUE_DIR_L2S,
                                   GDMA_MODE_FILTER,
                                   GDMA_VALUE_FORMAT_FLOAT32,
                                   GDMA_VALUE_FORMAT_FLOAT32,
                                   0,
                                   0,
                                   0};
  static_assert(GDMA_FIELD_COUNT.id == GDMA_FIELD_SRC_NSTRIDE.id && GDMA_FIELD_MASK_ADDR.id == GDMA_FIELD_DST_NSTRIDE.id,
                "the count and the mask address in the n strides' words");
  // The source and the mask in the engine's layout from the same lane (each
  // offset within the lane: the tag keeps the lane), EU-aligned planes of at
  // most a lane's floats; the first element the move writes in global
  // memory. Else gdma_check_move's bound and the exact check.
  const u32 src_offset = (u32)src_addr, mask_offset = (u32)mask_addr, plane = (u32)H * (u32)W;
  int bounded = 0;
  if (src_offset < LOCAL_MEM_SIZE && mask_offset < LOCAL_MEM_SIZE && plane <= LOCAL_MEM_SIZE / 4u) {
    const u32 aligned = (plane + EU_NUM - 1) & ~(u32)(EU_NUM - 1);
    const u32 blocks = (u32)N * lane_rows((u32)local_lane, (u32)C);  // below 2^27
    const u64 end = (u64)(blocks - 1) * aligned + plane;
    const u32 last = src_offset > mask_offset ? src_offset : mask_offset;
    bounded = end <= (u64)((LOCAL_MEM_SIZE - last) >> 2) && gdma_global_bytes_fit(dst_addr, 4) &&
              guard_writes_quick(dst_addr, 4);
  }
  gdma_direct_move_issue(&move, node, bounded);
}

int get_gdma_filter_res_num_gen_cmd(cmd_id_node_t *node) {
  profile_time_data_t *record = profile_time_begin_wait_node(node);
  poll_all_engine_done_internal(node);
  profile_time_end(record);
  return (s32)hw_read32(GDMA_REG_FILTER_COUNT) >> 2;
}
