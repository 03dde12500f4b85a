// APIs 91 and 92 (concat), 115 and 143 (slice, records of variable length) and
// 146 (8-bit split).
#include <stdlib.h>
#include <string.h>

#include "cmd/tensor_shape.h"
#include "layers/data/concat.h"
#include "runtime/api/dispatch.h"
#include "runtime/api/record_arrays.h"

// The checks of both concats: at most ten inputs (the record's arrays), the
// axis, every extent positive, every copied input and the output inside
// device memory. An 8-bit tensor's batch counts its 4N groups of four items,
// 4 bytes each. The layer copies an input as the output's rows (the extents
// before the axis), each of the input's extents from the axis on, placed after
// the inputs before it: the input must hold that many rows and each must land
// inside the output's row. Each copied input must have exactly the output's
// rows (fewer would read the tensor after it as rows), and the inputs, copied
// or not, must fill the output's row.
static void concat_checks(const zv_api_concat_t &rec, int groups) {
  ASSERT_FIELD(rec.input_num >= 0 && rec.input_num <= CONCAT_MAX_INPUTS, "input_num", rec.input_num, "0..%d",
               CONCAT_MAX_INPUTS);
  ASSERT_FIELD(rec.axis >= 0 && rec.axis < 4, "axis", rec.axis, "0..3");
  const int *out = API_ARRAY(const int, rec, output_shape);
  for (int i = 0; i < 4; i++) API_POSITIVE_AT(out, i, "output_shape");
  const i64 o[4] = {groups ? ((i64)out[0] + 3) / 4 : out[0], out[1], out[2], out[3]};
  i64 rows = 1, row = 1;
  for (int j = 0; j < 4; j++)
    if (j < rec.axis) rows = api_mul(rows, o[j]);
    else row = api_mul(row, o[j]);
  const int *shapes = API_ARRAY(const int, rec, input_shapes);
  const int *flags = API_ARRAY(const int, rec, flags);
  const u64 *inputs = API_ARRAY(const u64, rec, inputs);
  i64 offset = 0;
  for (int i = 0; i < rec.input_num; i++) {
    const int *s = &shapes[4 * i];
    for (int j = 0; j < 4; j++)
      ASSERT((s[j]) > 0, "input_shapes[%d][%d] = %d, must be at least 1", i, j, s[j]);
    const i64 d[4] = {groups ? ((i64)s[0] + 3) / 4 : s[0], s[1], s[2], s[3]};
    i64 len = 1, in_rows = 1;
    for (int j = 0; j < 4; j++)
      if (j < rec.axis) in_rows = api_mul(in_rows, d[j]);
      else len = api_mul(len, d[j]);
    if (flags[i] != 1) {
      API_GLOBAL(inputs[i], api_dense(4, d[0], d[1], d[2], d[3]));
      API_GLOBAL(inputs[i], api_dense(4, rows, len));
      ASSERT(offset + len <= row,
             "input_shapes of input %d: %lld elements from %lld of the output's row, must end within its %lld", i,
             (long long)len, (long long)offset, (long long)row);
      ASSERT(in_rows == rows, "input_shapes of input %d: %lld rows before the axis, must be the output's %lld", i,
             (long long)in_rows, (long long)rows);
    }
    offset += len;
  }
  ASSERT(offset == row, "input_shapes: the inputs fill %lld elements of the output's row, must fill its %lld",
         (long long)offset, (long long)row);
  API_GLOBAL(rec.output, api_dense(4, rows, row));
}

u32 zv_api_concat(u8 *param, u32 size) {
  API_TAKE_ALIGNED_RECORD(zv_api_concat_t, rec, param, size);
  concat_checks(rec, 0);
  return api_issue([&](cmd_id_node_t *node) {
    nodechip_concat(rec.axis, rec.input_num, API_ARRAY(u64, rec, inputs), rec.output, API_ARRAY(int, rec, input_shapes),
                    API_ARRAY(int, rec, output_shape), API_ARRAY(int, rec, flags), node);
  });
}

u32 zv_api_concat_fix8b(u8 *param, u32 size) {
  API_TAKE_ALIGNED_RECORD(zv_api_concat_t, rec, param, size);
  concat_checks(rec, 1);
  return api_issue([&](cmd_id_node_t *node) {
    nodechip_concat_fix8b(rec.axis, rec.input_num, API_ARRAY(u64, rec, inputs), rec.output,
                          API_ARRAY(int, rec, input_shapes), API_ARRAY(int, rec, output_shape),
                          API_ARRAY(int, rec, flags), node);
  });
}

// Consecutive parts of an axis, taken from its start: their extents (each
// positive, checked by the caller) must not sum past the axis's extent.
static void parts_fit(const int *sizes, int count, int extent) {
  i64 sum = 0;
  for (int i = 0; i < count; i++) sum += sizes[i];
  ASSERT(sum <= extent, "sizes: the parts sum to %lld elements along the axis, must be at most its %d", (long long)sum,
         extent);
}

// Both slice records: the header, count output addresses, (n, c, h, w, axis)
// and count extents, unpacked into aligned heap arrays (addresses, extents and
// flags all 1) before the layer reads them.
static u32 slice_api(u8 *param, u32 size, int fix8b) {
  zv_api_slice_head_t head;
  ASSERT(size >= sizeof head, API_SIZE_INFO(size, sizeof head, "the slice record's head (input, count)"));
  memcpy(&head, param, sizeof head);
  // The arrays must lie inside the parameter buffer.
  ASSERT_FIELD(head.count <= SLICE_MAX_OUTPUTS, "count", head.count, "at most %u", (unsigned)SLICE_MAX_OUTPUTS);
  const u32 k = head.count;
  // The payload holds the record of k outputs, exactly: one cut short would
  // leave the shape and sizes read as the zeros past it.
  ASSERT(size == SLICE_RECORD_BYTES(k), API_SIZE_INFO(size, SLICE_RECORD_BYTES(k), "a slice record of count outputs"));
  u64 *outputs = (u64 *)malloc(8u * k + 1);
  int *sizes = (int *)malloc(4u * k + 1);
  int *flags = (int *)malloc(4u * k + 1);
  ASSERT(outputs && sizes && flags);
  i32 dims[5];
  memcpy(outputs, param + 12, 8u * k);
  memcpy(dims, param + 12 + 8u * k, sizeof dims);
  memcpy(sizes, param + 32 + 8u * k, 4u * k);
  for (u32 i = 0; i < k; i++) flags[i] = 1;
  const int shape[4] = {(int)dims[0], (int)dims[1], (int)dims[2], (int)dims[3]};
  const int axis = (int)dims[4];
  for (int i = 0; i < 4; i++) ASSERT((shape[i]) > 0, "%c = %d, must be at least 1", "nchw"[i], shape[i]);
  ASSERT_FIELD(axis >= 0 && axis < 4, "axis", axis, "0..3");
  const u32 elem = fix8b ? 1 : 4;
  API_GLOBAL(head.input, api_dense(elem, shape[0], shape[1], shape[2], shape[3]));
  for (u32 i = 0; i < k; i++) {
    i64 d[4] = {shape[0], shape[1], shape[2], shape[3]};
    d[axis] = sizes[i];
    API_POSITIVE_AT(sizes, i, "sizes");
    API_GLOBAL(outputs[i], api_dense(elem, d[0], d[1], d[2], d[3]));
  }
  parts_fit(sizes, (int)k, shape[axis]);
  api_issue([&](cmd_id_node_t *node) {
    if (fix8b)
      nodechip_slice_fix8b_forward(head.input, (int)k, outputs, shape[0], shape[1], shape[2], shape[3], axis, sizes,
                                   flags, node);
    else
      nodechip_slice_forward(head.input, (int)k, outputs, shape[0], shape[1], shape[2], shape[3], axis, sizes, flags,
                             node);
  });
  free(outputs);
  free(sizes);
  free(flags);
  return 0;
}

u32 zv_api_slice_forward(u8 *param, u32 size) { return slice_api(param, size, 0); }
u32 zv_api_slice_fix8b_forward(u8 *param, u32 size) { return slice_api(param, size, 1); }

u32 zv_api_split_tf_fix8b(u8 *param, u32 size) {
  API_TAKE_ALIGNED_RECORD(zv_api_split_tf_fix8b_t, rec, param, size);
  API_STORE_MODE(rec.in_store_mode);
  API_STORE_MODE(rec.out_store_mode);
  // The record holds ten extents and ten output addresses.
  const int *split_sizes = API_ARRAY(const int, rec, split_sizes);
  const u64 *outputs = API_ARRAY(const u64, rec, outputs);
  const int count = rec.split_num == 1 ? split_sizes[0] : rec.split_num;
  ASSERT(count >= 0 && count <= SPLIT_MAX_OUTPUTS, "%s = %d outputs, must be 0..%d",
         rec.split_num == 1 ? "split_sizes[0] (split_num 1)" : "split_num", count, SPLIT_MAX_OUTPUTS);
  int shape[CORE_ARRAY_MAX] = {1, 1, 1, 1};
  api_core_array(rec.shape, rec.shape_size > 4 ? 4 : rec.shape_size < 0 ? 0 : rec.shape_size, shape);
  for (int i = 0; i < 4; i++) API_POSITIVE_AT(shape, i, "shape");
  ASSERT_FIELD(rec.axis >= 0 && rec.axis < 4, "axis", rec.axis, "0..3");
  // Work-area bytes as the layer counts them (its checks run first).
  u64 bytes = 0;
  cmd_id_node_t query = {};
  nodechip_split_tf_fix8b(rec.input, rec.buffer, rec.buffer2, &bytes, shape, rec.shape_size, rec.in_store_mode,
                          rec.out_store_mode, rec.axis, split_sizes, rec.split_num, outputs, &query);
  const int in_4n = rec.in_store_mode == FW_STORE_MODE_4N;
  const i64 n = shape[0], rest = (i64)shape[1] * shape[2] * shape[3];
  const api_extent_t input = api_tensor(1, rec.in_store_mode, n, rest);
  API_GLOBAL(rec.input, input);
  // The work bytes cover both areas: a 4N input cut along the batch puts its
  // 1N copy in buffer and the parts on their way to 4N in buffer2 (past the
  // copy); otherwise buffer alone holds the parts and buffer2 is untouched.
  const int to_1n = in_4n && rec.axis == 0;
  const i64 copy = to_1n ? input.hi : (i64)bytes;
  const api_extent_t work = api_dense(1, copy), work2 = api_dense(1, to_1n ? (i64)bytes - copy : 0);
  API_GLOBAL(rec.buffer, work);
  API_GLOBAL(rec.buffer2, work2);
  API_APART(rec.buffer, work, rec.buffer2, work2);
  // The conversion into the work areas reads the input.
  API_APART(rec.buffer, work, rec.input, input);
  API_APART(rec.buffer2, work2, rec.input, input);
  api_extent_t parts[SPLIT_MAX_OUTPUTS];
  for (int i = 0; i < count; i++) {
    i64 d[4] = {shape[0], shape[1], shape[2], shape[3]};
    d[rec.axis] = rec.split_num == 1 ? d[rec.axis] / split_sizes[0] : split_sizes[i];
    API_POSITIVE(d[rec.axis]);
    parts[i] = api_tensor(1, rec.out_store_mode, d[0], api_mul(api_mul(d[1], d[2]), d[3]));
    API_GLOBAL(outputs[i], parts[i]);
    // The work areas are written while earlier parts are stored, and every
    // part is written apart from the others.
    API_APART(rec.buffer, work, outputs[i], parts[i]);
    API_APART(rec.buffer2, work2, outputs[i], parts[i]);
    for (int j = 0; j < i; j++) API_APART(outputs[j], parts[j], outputs[i], parts[i]);
  }
  if (rec.split_num != 1) parts_fit(split_sizes, count, shape[rec.axis]);
  return api_issue([&](cmd_id_node_t *node) {
    nodechip_split_tf_fix8b(rec.input, rec.buffer, rec.buffer2, nullptr, shape, rec.shape_size, rec.in_store_mode,
                            rec.out_store_mode, rec.axis, split_sizes, rec.split_num, outputs, node);
  });
}
