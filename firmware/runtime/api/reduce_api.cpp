// Reductions: APIs 200 (float32 over axes), 168 (8-bit over axes), 201 (segment
// reduce) and 701 (cumulative sum).
#include <stdint.h>
#include <stdio.h>

#include "layers/data/reduce.h"
#include "runtime/api/dispatch.h"
#include "runtime/engine_wait.h"

// The refusal of a segment reduce record's length: a negative row count, or
// the bytes sent against the head and its input_rows segment ids.
static const char *segment_size_text(char *buf, size_t bytes, u32 size, i32 input_rows) {
  if (input_rows < 0)
    snprintf(buf, bytes, "input_rows = %d, must be at least 0", (int)input_rows);
  else
    snprintf(buf, bytes, "size = %u bytes, must be %llu, the size of zv_api_segment_reduce_t and its %d segment ids",
             (unsigned)size, (unsigned long long)(sizeof(zv_api_segment_reduce_t) + (u64)input_rows * sizeof(int)),
             (int)input_rows);
  return buf;
}

u32 zv_api_segment_reduce(u8 *param, u32 size) {
  zv_api_segment_reduce_t rec;
  ASSERT(size >= sizeof(rec), API_SIZE_INFO(size, sizeof(rec), "zv_api_segment_reduce_t"));
  memcpy(&rec, param, sizeof(rec));
  // The record ends with input_rows segment ids; the length is checked in 64
  // bits so that no row count wraps around to a matching size.
  char why[128];
  ASSERT(rec.input_rows >= 0 && (u64)size == sizeof(zv_api_segment_reduce_t) + (u64)rec.input_rows * sizeof(int),
         "%s", segment_size_text(why, sizeof why, size, rec.input_rows));
  if (rec.input_rows == 0 || rec.segment_num == 0 || rec.row_len == 0) return 0;
  API_POSITIVE(rec.segment_num);
  API_POSITIVE(rec.row_len);
  API_GLOBAL(rec.input_addr, api_dense(4, rec.input_rows, rec.row_len));
  API_GLOBAL(rec.output_addr, api_dense(4, rec.segment_num, rec.row_len));
  // The ids are read in place, word by word (the parameter buffer is
  // word-aligned, so this holds for every message).
  ASSERT(((uintptr_t)(param + sizeof(rec)) & 3) == 0, "the segment ids at a word boundary");
  return api_issue([&](cmd_id_node_t *node) {
    nodechip_segment_reduce(rec.input_addr, rec.output_addr, (const int *)(param + sizeof(rec)), rec.input_rows,
                            rec.segment_num, (i64)rec.row_len, rec.segment_reduce_flag, node);
  });
}

u32 zv_api_cumsum(u8 *param, u32 size) {
  API_TAKE_RECORD(zv_api_cumsum_t, rec, param, size);
  API_POSITIVE(rec.N);
  API_POSITIVE(rec.C);
  API_POSITIVE(rec.H);
  API_POSITIVE(rec.W);
  const api_extent_t t = api_dense(4, rec.N, rec.C, rec.H, rec.W);
  API_GLOBAL(rec.input, t);
  API_GLOBAL(rec.output, t);
  return api_issue([&](cmd_id_node_t *node) {
    nodechip_cumsum(rec.input, rec.output, rec.dim, rec.N, rec.C, rec.H, rec.W, node);
  });
}

u32 zv_api_reduce(u8 *param, u32 size) {
  API_TAKE_RECORD(zv_api_reduce_t, rec, param, size);
  // The shape and axis arrays hold 8 entries.
  ASSERT(rec.dims >= 1 && rec.dims <= 8 && rec.axis_num >= 0 && rec.axis_num <= 8,
         FW_RANGES_INFO({"dims", rec.dims, 1, 8}, {"axis_num", rec.axis_num, 0, 8}));
  int shape[8], axes[8];
  memcpy(shape, rec.shape, sizeof(shape));
  memcpy(axes, rec.axes, sizeof(axes));
  // The output holds the extents of the axes not reduced (an axis outside the
  // shape reduces nothing here; the layer refuses it).
  i64 total = 1, kept = 1;
  for (int i = 0; i < rec.dims; i++) {
    API_POSITIVE_AT(shape, i, "shape");
    total = api_mul(total, shape[i]);
    int reduced = 0;
    for (int j = 0; j < rec.axis_num; j++) reduced |= axes[j] == i;
    if (!reduced) kept = api_mul(kept, shape[i]);
  }
  const api_extent_t output = api_dense(4, kept);
  const api_extent_t input = api_dense(4, total), buffer = api_dense(4, total, 2);
  API_GLOBAL(rec.input, input);
  API_GLOBAL(rec.output, output);
  API_GLOBAL(rec.buffer, buffer);
  // The buffer is written while the input is read, and the output after.
  API_APART(rec.buffer, buffer, rec.output, output);
  API_APART(rec.buffer, buffer, rec.input, input);
  return api_issue([&](cmd_id_node_t *node) {
    nodechip_reduce_full_v2(rec.input, rec.output, shape, rec.dims, axes, rec.axis_num, rec.reduce_method, rec.buffer,
                            node);
  });
}

u32 zv_api_reduce_fix8b(u8 *param, u32 size) {
  API_TAKE_RECORD(zv_api_reduce_fix8b_t, rec, param, size);
  // The shape and axis arrays hold 8 entries.
  ASSERT(rec.dims >= 1 && rec.dims <= 8 && rec.axis_num >= 0 && rec.axis_num <= 8,
         FW_RANGES_INFO({"dims", rec.dims, 1, 8}, {"axis_num", rec.axis_num, 0, 8}));
  int shape[8], axes[8];
  memcpy(shape, rec.shape, sizeof(shape));
  memcpy(axes, rec.axes, sizeof(axes));
  for (int i = 0; i < rec.dims; i++) API_POSITIVE_AT(shape, i, "shape");
  // The buffer's layout needs axes inside the shape; the layer names them.
  reduce_fix8b_plan_t p = {};
  int axes_inside = rec.axis_num <= rec.dims;
  for (int i = 0; i < rec.axis_num; i++) axes_inside &= axes[i] >= 0 && axes[i] < rec.dims;
  if (axes_inside) reduce_fix8b_plan_of(&p, shape, rec.dims, axes, rec.axis_num, rec.keep_dims);
  if (p.merge_dim == 4) {
    const api_extent_t input = api_tensor(1, FW_STORE_MODE_4N, p.shape[0], p.total / p.shape[0]);
    const api_extent_t output = api_tensor(1, FW_STORE_MODE_4N, p.out[0], p.kept / p.out[0]);
    const api_extent_t buffer = api_dense(1, (i64)p.buffer_bytes);
    API_GLOBAL(rec.input, input);
    API_GLOBAL(rec.output, output);
    API_GLOBAL(rec.buffer, buffer);
    // The buffer is written while the input is read, and the output after.
    API_APART(rec.buffer, buffer, rec.output, output);
    API_APART(rec.buffer, buffer, rec.input, input);
  }
  return api_issue([&](cmd_id_node_t *node) {
    nodechip_reduce_full_fix8b(rec.input, rec.output, rec.buffer, shape, rec.dims, axes, rec.axis_num,
                               rec.reduce_method, rec.keep_dims, rec.is_signed, rec.store_mode, rec.input_scale,
                               rec.output_scale, node);
  });
}
