// Store-mode transfers: 1N <-> 4N in device memory, and 1N loads into local
// memory in 2N or 4N layout.
#include "runtime/assert.h"
#include "cmd/gdma.h"
#include "cmd/memory_store_mode.h"
#include "cmd/local_mem.h"
#include "cmd/tensor_view.h"
#include "runtime/engine_wait.h"

#define GDMA_DIM_MAX 65535

// How one item of len bytes is viewed so that every extent fits a GDMA
// dimension: c rows of len / c bytes, each cut into h pieces of w bytes and a
// rest of `rest` bytes. Factors of 2 and 3 go to c first.
static void get_gdma_mode_trans_chw(int len, int *c_out, int *h_out, int *w_out, int *rest_out) {
  int c = 1, w = len;
  while (w > GDMA_DIM_MAX) {
    if (w % 2 == 0) {
      w /= 2;
      c *= 2;
    } else if (w % 3 == 0) {
      w /= 3;
      c *= 3;
    } else {
      break;
    }
  }
  int w_secs = 1, rest = 0;
  if (w > GDMA_DIM_MAX) {
    w_secs = w / GDMA_DIM_MAX;
    rest = w % GDMA_DIM_MAX;
    w = GDMA_DIM_MAX;
  }
  ASSERT(c * w_secs <= (65535));
  *c_out = c;
  *h_out = w_secs;
  *w_out = w;
  *rest_out = rest;
}

static void move_int8(u64 src, int n, int c, int h, int w, int sn, int sc, int sh, int sw, u64 dst, int dn, int dc,
                      int dh, int dw, cmd_id_node_t *node) {
  move_g2g(global_view(src, dim4(n, c, h, w), dim4(sn, sc, sh, sw), GDMA_VALUE_FORMAT_INT8),
           global_view(dst, dim4(n, c, h, w), dim4(dn, dc, dh, dw), GDMA_VALUE_FORMAT_INT8), node);
}

void gdma_move_global_1N_and_4N(u64 global_1N_addr, u64 global_4N_addr, int N, int len, int to_4N,
                                cmd_id_node_t *node) {
  ASSERT(global_1N_addr != global_4N_addr);
  // Four items' bytes must fit an int.
  ASSERT(N >= 0 && len > 0 && len <= 0x7fffffff / 4, "N=%d, len=%d", N, len);
  int c, h, w, rest;
  get_gdma_mode_trans_chw(len, &c, &h, &w, &rest);
  const int e = len / c;      // bytes of one row of an item
  const int group = 4 * len;  // bytes of four items, on both sides
  // Byte lane i carries items i, i + 4, i + 8, ...
  for (int i = 0; i < 4; i++) {
    const int n = N / 4 + (i < N % 4 ? 1 : 0);
    if (n == 0) break;
    const u64 one = global_1N_addr + (u64)i * (u64)len;
    const u64 four = global_4N_addr + (u64)i;
    if (to_4N) {
      move_int8(one, n, c, h, w, group, e, w, 1, four, group, 4 * e, 4 * w, 4, node);
    } else {
      // A 4N source is read with a w stride of 4, which the engine takes only
      // for rows of one piece: one move per piece.
      for (int j = 0; j < h; j++)
        move_int8(four + 4ull * (u64)j * (u64)w, n, c, 1, w, group, 4 * e, 4 * w, 4, one + (u64)j * (u64)w, group, e,
                  w, 1, node);
    }
    if (rest > 0) {
      const u64 at = (u64)h * (u64)w;
      if (to_4N)
        move_int8(one + at, n, c, 1, rest, group, e, rest, 1, four + 4 * at, group, 4 * e, 4 * rest, 4, node);
      else
        move_int8(four + 4 * at, n, c, 1, rest, group, 4 * e, 4 * rest, 4, one + at, group, e, rest, 1, node);
    }
  }
}

void gdma_move_global1N_local2N4N(u64 global_addr, u32 local_offset, u32 start_lane, int N, int global_c,
                                  int global_h, int global_w, int local_c, int local_h, int local_w, int direction,
                                  u8 store_4N, int eu_align, cmd_id_node_t *node) {
  ASSERT(local_c <= global_c);
  ASSERT(local_h <= global_h);
  ASSERT(local_w <= global_w);
  if (direction != 0) ASSERT_FS(0);
  const int k = store_4N ? 4 : 2;  // items per word
  const gdma_value_format_t format = store_4N ? GDMA_VALUE_FORMAT_INT8 : GDMA_VALUE_FORMAT_INT16;
  const int bytes = store_4N ? 1 : 2;
  const int plane = local_h * local_w;
  const int m = k * (eu_align ? (int)eu_plane((u32)plane) : plane);  // local channel stride
  const int item = global_c * global_h * global_w;
  u64 src = global_addr;
  u32 offset = local_offset;
  for (int first = 0; first < N; first += k) {
    const int n = N - first < k ? N - first : k;
    // Item j of the k into byte (or half-word) j of every local word.
    move_g2l(global_view(src, dim4(n, local_c, local_h, local_w), dim4(item, global_h * global_w, global_w, 1), format),
             local_view(offset, (int)start_lane, dim4(1, m, k * local_w, k), format), node);
    src += (u64)k * (u64)item * (u64)bytes;
    offset += lane_rows(0, (u32)local_c) * (u32)m * (u32)bytes;
  }
}

void gdma_regroup_global_packed(u64 src, u64 dst, int group, int elem_bytes, int in_n, int in_len, int out_n,
                                int out_len, cmd_id_node_t *node) {
  ASSERT((group == 2 && elem_bytes == 2) || (group == 4 && elem_bytes == 1), "%d items of %d bytes to a word", group,
         elem_bytes);
  ASSERT(in_n >= 0 && out_n >= 0 && in_len > 0 && out_len > 0, "%d x %d to %d x %d", in_n, in_len, out_n, out_len);
  const gdma_value_format_t format = elem_bytes == 2 ? GDMA_VALUE_FORMAT_INT16 : GDMA_VALUE_FORMAT_INT8;
  const i64 in_total = (i64)in_n * in_len, out_total = (i64)out_n * out_len;
  const i64 total = in_total < out_total ? in_total : out_total;
  const u64 g = (u64)group, e = (u64)elem_bytes;
  // The engine reads a packed side with a w stride only into dense rows and
  // writes one only from dense rows: each run of elements that stays in one
  // item on both sides goes through lane 0 of local memory. Element p lies in
  // input item p / in_len and output item p / out_len.
  for (i64 p = 0; p < total;) {
    const i64 i = p / in_len, a = p % in_len, j = p / out_len, b = p % out_len;
    i64 run = in_len - a < out_len - b ? in_len - a : out_len - b;
    if (run > total - p) run = total - p;
    if (run > GDMA_DIM_MAX) run = GDMA_DIM_MAX;
    const int w = (int)run;
    const dim4_t shape = dim4(1, 1, 1, w), packed = dim4(group * w, group * w, group * w, group);
    const local_view_t dense = local_view(0, 0, dim4(w, w, w, 1), format);
    fix_cmd_node_overflow(node);
    move_g2l(global_view(src + (((u64)(i / group) * (u64)in_len + (u64)a) * g + (u64)(i % group)) * e, shape, packed,
                         format),
             dense, node);
    move_l2g(dense,
             global_view(dst + (((u64)(j / group) * (u64)out_len + (u64)b) * g + (u64)(j % group)) * e, shape, packed,
                         format),
             node);
    p += run;
  }
}

void gdma_copy_box_1N_and_4N(u64 src, int src_4N, const int *src_shape, const int *src_at, u64 dst, int dst_4N,
                             const int *dst_shape, const int *dst_at, const int *box, cmd_id_node_t *node) {
  ASSERT(src_4N != dst_4N, "a box from store mode %d to %d", src_4N, dst_4N);
  for (int d = 0; d < 4; d++) {
    // The box lies inside both tensors, and each extent fits a GDMA dimension.
    ASSERT(box[d] >= 0 && box[d] <= GDMA_DIM_MAX && src_at[d] >= 0 && dst_at[d] >= 0 &&
               (i64)src_at[d] + box[d] <= src_shape[d] && (i64)dst_at[d] + box[d] <= dst_shape[d],
           "dim %d: %d at %d of %d into %d of %d", d, box[d], src_at[d], src_shape[d], dst_at[d], dst_shape[d]);
    if (box[d] == 0) return;
  }
  // Item strides in bytes: four items are one 4N group, as large as four 1N
  // items. Elements lie a byte (1N) or a word (4N) apart.
  const u64 s_item = (u64)src_shape[1] * (u64)src_shape[2] * (u64)src_shape[3];
  const u64 d_item = (u64)dst_shape[1] * (u64)dst_shape[2] * (u64)dst_shape[3];
  ASSERT(4 * s_item <= 0x7fffffffu && 4 * d_item <= 0x7fffffffu, "items of %u and %u bytes", (unsigned)s_item,
         (unsigned)d_item);
  const int se = src_4N ? 4 : 1, de = dst_4N ? 4 : 1;
  // The engine spreads dense rows to a w stride in one move, but gathers a
  // strided source only a row at a time.
  const int rows = src_4N ? box[2] : 1, h = src_4N ? 1 : box[2];
  // Items r, r + 4, ... of the box share their byte lane on both sides.
  for (int r = 0; r < 4 && r < box[0]; r++) {
    const int count = (box[0] - r + 3) / 4;
    const u64 si = (u64)src_at[0] + (u64)r, di = (u64)dst_at[0] + (u64)r;
    const u64 s_base = src + (src_4N ? (si / 4) * 4 * s_item + si % 4 : si * s_item);
    const u64 d_base = dst + (dst_4N ? (di / 4) * 4 * d_item + di % 4 : di * d_item);
    for (int y = 0; y < rows; y++) {
      const u64 s_el = (((u64)src_at[1] * (u64)src_shape[2] + (u64)src_at[2] + (u64)y) * (u64)src_shape[3] + (u64)src_at[3]);
      const u64 d_el = (((u64)dst_at[1] * (u64)dst_shape[2] + (u64)dst_at[2] + (u64)y) * (u64)dst_shape[3] + (u64)dst_at[3]);
      const dim4_t shape = dim4(count, box[1], h, box[3]);
      fix_cmd_node_overflow(node);
      move_g2g(global_view(s_base + s_el * (u64)se, shape,
                           dim4((int)(4 * s_item), se * src_shape[2] * src_shape[3], se * src_shape[3], se),
                           GDMA_VALUE_FORMAT_INT8),
               global_view(d_base + d_el * (u64)de, shape,
                           dim4((int)(4 * d_item), de * dst_shape[2] * dst_shape[3], de * dst_shape[3], de),
                           GDMA_VALUE_FORMAT_INT8),
               node);
    }
  }
}
