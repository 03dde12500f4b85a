// APIs 46 and 142: permute of a tensor (n, c, h, w) to (n, h, w, c), float32 or
// 8-bit in the 4N layout; 117 and 118: transposes of up to 8 axes.
#include "layers/data/transpose.h"
#include "runtime/api/dispatch.h"
#include "cmd/tensor_shape.h"
#include "runtime/api/record_arrays.h"
#include "runtime/engine_wait.h"

// The counts a permute takes, positive (after the zero-count return), and the
// bytes of the input and of the output, which are the same: float32 elements,
// or the 4N groups of four 8-bit items (one word per group and position).
#define PERMUTE_CHECKS(rec, groups)                                      \
  API_COUNT(rec.input_n);                                                \
  API_POSITIVE(rec.input_c);                                             \
  API_POSITIVE(rec.input_h);                                             \
  API_POSITIVE(rec.input_w);                                             \
  const api_extent_t bytes = api_dense(4, groups, rec.input_c, rec.input_h, rec.input_w); \
  API_GLOBAL(rec.input_addr, bytes);                                     \
  API_GLOBAL(rec.output_addr, bytes)

u32 zv_api_permute(u8 *param, u32 size) {
  API_TAKE_RECORD(zv_api_permute_param_t, rec, param, size);
  PERMUTE_CHECKS(rec, rec.input_n);
  return api_issue([&](cmd_id_node_t *node) {
    nodechip_permute_by_gdma(rec.input_addr, rec.output_addr, rec.input_n, rec.input_c, rec.input_h, rec.input_w,
                             node);
  });
}

u32 zv_api_permute_fix8b(u8 *param, u32 size) {
  API_TAKE_RECORD(zv_api_permute_fix8b_param_t, rec, param, size);
  PERMUTE_CHECKS(rec, ((i64)rec.input_n + 3) / 4);
  return api_issue([&](cmd_id_node_t *node) {
    nodechip_permute_fix8b_by_gdma(rec.input_addr, rec.output_addr, rec.input_n, rec.input_c, rec.input_h,
                                   rec.input_w, node);
  });
}

// The extents of a transpose's shape must be positive: the layer checks dims
// and the order first (through its size query, which also gives the
// work-buffer bytes). Returns the product of the extents but the one at
// `batch` (the batch axis of the input, or order[0] for the output).
static i64 transpose_rest(const int *shape, int dims, int batch) {
  i64 count = 1;
  for (int i = 0; i < dims; i++) {
    API_POSITIVE_AT(shape, i, "shape");
    if (i != batch) count = api_mul(count, shape[i]);
  }
  return count;
}

// The input and output of a transpose in their store modes (the output's
// batch is the input axis order[0]) and the work buffer of the query's bytes:
// the buffer lies apart from the output, and from the input, which the first
// step or conversion reads while it writes the buffer.
static void transpose_checks(u64 input, u64 output, u64 buffer, const int *shape, const int *order, int dims,
                             u32 elem_bytes, int in_mode, int out_mode, u64 buffer_bytes) {
  const api_extent_t in = api_tensor(elem_bytes, in_mode, shape[0], transpose_rest(shape, dims, 0));
  const api_extent_t out =
      api_tensor(elem_bytes, out_mode, shape[order[0]], transpose_rest(shape, dims, order[0]));
  const api_extent_t work = api_dense(1, (i64)buffer_bytes);
  API_GLOBAL(input, in);
  API_GLOBAL(output, out);
  API_GLOBAL(buffer, work);
  API_APART(buffer, work, output, out);
  API_APART(buffer, work, input, in);
}

u32 zv_api_transpose(u8 *param, u32 size) {
  API_TAKE_ALIGNED_RECORD(zv_api_transpose_t, rec, param, size);
  API_STORE_MODE(rec.store_mode);
  const int *shape = API_ARRAY(const int, rec, shape), *order = API_ARRAY(const int, rec, order);
  u64 bytes = 0;
  cmd_id_node_t query = {};
  nodechip_transpose(rec.input, rec.output, shape, order, rec.dims, rec.type_len, rec.store_mode, rec.buffer, &bytes,
                     &query);
  // 4N data (type_len 1) takes whole groups of four items on both sides.
  transpose_checks(rec.input, rec.output, rec.buffer, shape, order, rec.dims, (u32)rec.type_len, rec.store_mode,
                   rec.store_mode, bytes);
  return api_issue([&](cmd_id_node_t *node) {
    nodechip_transpose(rec.input, rec.output, shape, order, rec.dims, rec.type_len, rec.store_mode, rec.buffer,
                       nullptr, node);
  });
}

u32 zv_api_transpose_fix8b(u8 *param, u32 size) {
  API_TAKE_ALIGNED_RECORD(zv_api_transpose_fix8b_t, rec, param, size);
  API_STORE_MODE(rec.in_store_mode);
  API_STORE_MODE(rec.out_store_mode);
  const int *shape = API_ARRAY(const int, rec, shape), *order = API_ARRAY(const int, rec, order);
  u64 bytes = 0;
  cmd_id_node_t query = {};
  nodechip_transpose_fix8b(rec.input, rec.output, shape, order, rec.dims, rec.in_store_mode, rec.out_store_mode,
                           rec.buffer, &bytes, &query);
  transpose_checks(rec.input, rec.output, rec.buffer, shape, order, rec.dims, 1, rec.in_store_mode,
                   rec.out_store_mode, bytes);
  return api_issue([&](cmd_id_node_t *node) {
    nodechip_transpose_fix8b(rec.input, rec.output, shape, order, rec.dims, rec.in_store_mode, rec.out_store_mode,
                             rec.buffer, nullptr, node);
  });
}
