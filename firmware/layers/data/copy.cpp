// Row copies, crops and the embedding copy, as strided GDMA moves from device
// memory to device memory.
#include "layers/data/copy.h"

#include "cmd/tensor_view.h"
#include "runtime/assert.h"
#include "cmd/gdma.h"
#include "cmd/tensor_shape.h"
#include "cmd/tensor_ops.h"

static inline gdma_value_format_t fmt_of(int format) { return (gdma_value_format_t)format; }

// A general move between two global tensors of one shape.
static void move_s2s(u64 src, const int *shape, const int *src_stride, gdma_value_format_t src_format, u64 dst,
                     const int *dst_stride, gdma_value_format_t dst_format, cmd_id_node_t *node) {
  // Both views take the one shape, so the move pairs elements one for one; only the strides and
  // element formats of the two sides may differ.
  move_g2g(global_view(src, dim4_from(shape), dim4_from(src_stride), src_format),
           global_view(dst, dim4_from(shape), dim4_from(dst_stride), dst_format), node);
}

// Splits a run of `count` elements into at most two moves of h rows by w elements, starting at
// element first. With a piece of P and count = 2P + 5 (above ROW_COPY_MAX_ROWS), move 0 is 2 rows
// of P from element 0 and move 1 is 1 row of 5 from element 2P.
void row_copy_plan_of(int count, row_copy_plan_t *plan) {
  if (count <= ROW_COPY_MAX_ROWS) {
    plan->moves = 1;
    plan->h[0] = 1;
    plan->w[0] = count;
    plan->first[0] = 0;
    return;
  }
  // `count` rounded down to a whole number of pieces.
  const int whole = count / ROW_COPY_PIECE * ROW_COPY_PIECE;
  plan->moves = 1;
  plan->h[0] = whole / ROW_COPY_PIECE;
  plan->w[0] = ROW_COPY_PIECE;
  plan->first[0] = 0;
  // The tail move exists only when count is not a multiple of the piece.
  if (count > whole) {
    plan->moves = 2;
    plan->h[1] = 1;
    plan->w[1] = count - whole;
    plan->first[1] = whole;
  }
}

// Rows of at most ROW_COPY_MAX_ROWS, the strides and the row (at most an int
// of elements) in 64 bits.
static void memcpy_rows(u64 src, u64 dst, int input_n, i64 src_nstride, i64 dst_nstride, int src_format,
                        int dst_format, int count, cmd_id_node_t *node) {
  // first[i] counts elements, so each side turns it into a byte offset with its own element size;
  // the two formats may differ in size.
  const u64 src_size = (u64)get_type_len(src_format), dst_size = (u64)get_type_len(dst_format);
  row_copy_plan_t plan;
  row_copy_plan_of(count, &plan);
  for (int i = 0; i < plan.moves; i++) {
    const int shape[4] = {input_n, 1, plan.h[i], plan.w[i]};
    const i64 run = (i64)plan.h[i] * plan.w[i];
    // The n stride is the caller's row stride, and a piece's h rows lie back to back. The c extent
    // is 1, so its stride `run` only spans the piece.
    const i64 src_stride[4] = {src_nstride, run, plan.w[i], 1};
    const i64 dst_stride[4] = {dst_nstride, run, plan.w[i], 1};
    move_g2g_wide(src + (u64)plan.first[i] * src_size, src_stride, src_format, dst + (u64)plan.first[i] * dst_size,
                  dst_stride, dst_format, shape, node);
  }
}

void nodechip_global_memcpy_internal(u64 src, u64 dst, int input_n, int src_nstride, int dst_nstride,
                                     int src_format, int dst_format, int count, cmd_id_node_t *node) {
  memcpy_rows(src, dst, input_n, src_nstride, dst_nstride, src_format, dst_format, count, node);
}

void global_memcpy_wide(u64 src, u64 dst, i64 input_n, i64 src_nstride, i64 dst_nstride, int src_format,
                        int dst_format, i64 count, cmd_id_node_t *node) {
  // A non-positive batch or an empty row issues no command.
  if (input_n <= 0 || count == 0) return;
  // A negative length reaches the moves' checks as it is.
  if (count < 0) return memcpy_rows(src, dst, (int)input_n, src_nstride, dst_nstride, src_format, dst_format, -1, node);
  const u64 src_size = (u64)get_type_len(src_format), dst_size = (u64)get_type_len(dst_format);
  // A row longer than an int goes in pieces of 2^30 elements.
  const i64 piece = 1ll << 30;
  // Each outer step covers up to 2^30 elements of every row. For example, count = 2^31 + 3 gives
  // runs of 2^30, 2^30 and 3 elements.
  for (i64 first = 0; first < count; first += piece) {
    const int run = (int)(count - first < piece ? count - first : piece);
    for (i64 done = 0; done < input_n;) {
      // The batch goes in chunks of at most ROW_COPY_MAX_ROWS rows, so that each memcpy_rows call
      // keeps to its row limit.
      const int rows = (int)(input_n - done < ROW_COPY_MAX_ROWS ? input_n - done : ROW_COPY_MAX_ROWS);
      const u64 at = (u64)done;
      // The chunk starts `done` rows and `first` elements in; the offset is formed in u64 before
      // it is scaled by the element size.
      memcpy_rows(src + (at * (u64)src_nstride + (u64)first) * src_size,
                  dst + (at * (u64)dst_nstride + (u64)first) * dst_size, rows, src_nstride, dst_nstride, src_format,
                  dst_format, run, node);
      done += rows;
    }
  }
}

void nodechip_global_memcpy_ex(u64 src, u64 dst, int input_n, int src_nstride, int dst_nstride, int src_format,
                               int dst_format, int count, cmd_id_node_t *node) {
  global_memcpy_wide(src, dst, input_n, src_nstride, dst_nstride, src_format, dst_format, count, node);
}

void nodechip_global_memcpy(u64 src, u64 dst, int input_n, int src_nstride, int dst_nstride, int count,
                            cmd_id_node_t *node) {
  // Unlike the 8-bit form, this one lets a zero count or a non-positive batch through, and
  // global_memcpy_wide then returns without a move.
  ASSERT_FS(src_nstride >= 0 && dst_nstride >= 0);
  nodechip_global_memcpy_ex(src, dst, input_n, src_nstride, dst_nstride, GDMA_VALUE_FORMAT_FLOAT32,
                            GDMA_VALUE_FORMAT_FLOAT32, count, node);
}

void nodechip_global_fix8b_memcpy(u64 src, u64 dst, int input_n, int src_nstride, int dst_nstride, int count,
                                  cmd_id_node_t *node) {
  // The 8-bit form refuses an empty batch or row outright, where the float32 form returns quietly.
  ASSERT_FS(input_n > 0);
  ASSERT_FS(count > 0);
  ASSERT_FS(src_nstride >= 0 && dst_nstride >= 0);
  nodechip_global_memcpy_ex(src, dst, input_n, src_nstride, dst_nstride, GDMA_VALUE_FORMAT_INT8,
                            GDMA_VALUE_FORMAT_INT8, count, node);
}

// The output_shape window at element `first` of a dense tensor whose inner
// extents are (c, h, w), in elements of `format`.
static void crop_window(u64 input, u64 output, u64 first, int batch, const int *output_shape, const int *input_shape,
                        gdma_value_format_t format, cmd_id_node_t *node) {
  const u64 size = (u64)get_type_len(format);
  const int shape[4] = {batch, output_shape[1], output_shape[2], output_shape[3]};
  // Both sides are dense. Each stride comes from its own tensor's (c, h, w), and the batch extent
  // is passed apart from them so a 4N crop can count groups.
  const int src_stride[4] = {input_shape[1] * input_shape[2] * input_shape[3], input_shape[2] * input_shape[3],
                             input_shape[3], 1};
  const int dst_stride[4] = {output_shape[1] * output_shape[2] * output_shape[3], output_shape[2] * output_shape[3],
                             output_shape[3], 1};
  move_s2s(input + first * size, shape, src_stride, format, output, dst_stride, format, node);
}

static u64 window_start(int n_offset, const int *offset, const int *input_shape) {
  // Row-major element offset of the window's corner. For input (2, 3, 4, 5) and offset (1, 2, 3,
  // 4), the offset is ((1*3 + 2)*4 + 3)*5 + 4 = 119.
  return (((u64)n_offset * (u64)input_shape[1] + (u64)offset[1]) * (u64)input_shape[2] + (u64)offset[2]) *
             (u64)input_shape[3] +
         (u64)offset[3];
}

void nodechip_crop(u64 input, u64 output, const int *offset, const int *output_shape, const int *input_shape,
                   cmd_id_node_t *node) {
  crop_window(input, output, window_start(offset[0], offset, input_shape), output_shape[0], output_shape,
              input_shape, GDMA_VALUE_FORMAT_FLOAT32, node);
}

// A 4N crop moves whole groups of four items as words.
static void crop_4n(u64 input, u64 output, int n_offset, const int *offset, const int *output_shape,
                    const int *input_shape, cmd_id_node_t *node) {
  // The batch is counted in groups of four, rounded up: an output batch of 5 moves 2 groups,
  // starting at group n_offset / 4. Each float32 word carries one element of the group's four
  // items.
  crop_window(input, output, window_start(n_offset / 4, offset, input_shape), (output_shape[0] + 3) / 4,
              output_shape, input_shape, GDMA_VALUE_FORMAT_FLOAT32, node);
}

void nodechip_crop_fix8b(u64 input, u64 output, const int *offset, const int *output_shape, const int *input_shape,
                         cmd_id_node_t *node) {
  const int n_offset = offset[0];
  // The window must start on a group boundary, or the words would mix items from two groups.
  ASSERT(n_offset % 4 == 0);
  crop_4n(input, output, n_offset, offset, output_shape, input_shape, node);
}

void nodechip_crop_forward_fix8b(u64 input, u64 output, const int *offset, const int *output_shape,
                                 const int *input_shape, int store_mode, cmd_id_node_t *node) {
  // A 4N tensor is cropped as words. Any other store mode is cropped as single bytes, with the
  // batch as it stands.
  if (store_mode == FW_STORE_MODE_4N) {
    const int n_offset = offset[0];
    ASSERT(n_offset % 4 == 0);
    crop_4n(input, output, n_offset, offset, output_shape, input_shape, node);
    return;
  }
  crop_window(input, output, window_start(offset[0], offset, input_shape), output_shape[0], output_shape,
              input_shape, GDMA_VALUE_FORMAT_INT8, node);
}

void nodechip_embedding(u64 src, u64 dst, int count, int unused, cmd_id_node_t *node) {
  (void)unused;
  // A single contiguous run of `count` float32 elements. The outer extents are 1, so their strides
  // never step.
  const int shape[4] = {1, 1, 1, count};
  const int stride[4] = {count, count, count, 1};
  move_s2s(src, shape, stride, GDMA_VALUE_FORMAT_FLOAT32, dst, stride, GDMA_VALUE_FORMAT_FLOAT32, node);
}
