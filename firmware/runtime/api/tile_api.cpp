// APIs 116 (tile) and 119 (8-bit tile).
#include "cmd/tensor_shape.h"
#include "layers/data/tile.h"
#include "runtime/api/dispatch.h"
#include "runtime/api/record_arrays.h"

// Elements of the input and of the tiled output, the largest count and (when
// asked) how many axes are tiled; every extent and count positive, at most 8
// axes (the record's arrays).
static void tile_counts(const zv_api_tile_forward_t &rec, i64 *in, i64 *out, i64 *largest, int *tiled) {
  ASSERT_FIELD(rec.input_dim >= 1 && rec.input_dim <= TILE_MAX_DIMS, "input_dim", rec.input_dim, "1..%d",
               TILE_MAX_DIMS);
  const int *shape = API_ARRAY(const int, rec, shape), *coeff = API_ARRAY(const int, rec, tile_coeff);
  *in = 1, *out = 1, *largest = 1;
  if (tiled != nullptr) *tiled = 0;
  for (int i = 0; i < rec.input_dim; i++) {
    API_POSITIVE_AT(shape, i, "shape");
    API_POSITIVE_AT(coeff, i, "tile_coeff");
    *in = api_mul(*in, shape[i]);
    *out = api_mul(*out, api_mul(shape[i], coeff[i]));
    if (coeff[i] > *largest) *largest = coeff[i];
    if (coeff[i] > 1 && tiled != nullptr) (*tiled)++;
  }
}

u32 zv_api_tile_forward(u8 *param, u32 size) {
  API_TAKE_ALIGNED_RECORD(zv_api_tile_forward_t, rec, param, size);
  i64 in, out, largest;
  int tiled;
  tile_counts(rec, &in, &out, &largest, &tiled);
  const int src_size = get_type_len(rec.src_format), dst_size = get_type_len(rec.dst_format);
  ASSERT(src_size > 0 && dst_size > 0, "%s = %d, must be a format of 1, 2 or 4 bytes: 0 to 4 or 8",
         src_size > 0 ? "dst_format" : "src_format", (int)(src_size > 0 ? rec.dst_format : rec.src_format));
  const api_extent_t input = api_dense(src_size, in);
  API_GLOBAL(rec.input, input);
  // The tile steps alternate between the buffer and the output, the last
  // writing the output: the buffer holds every result but the last (at most
  // out / largest), and nothing when one axis or none is tiled.
  const api_extent_t output = api_dense(dst_size, out), buffer = api_dense(dst_size, tiled > 1 ? out / largest : 0);
  API_GLOBAL(rec.output, output);
  API_GLOBAL(rec.buffer, buffer);
  API_APART(rec.buffer, buffer, rec.output, output);
  API_APART(rec.buffer, buffer, rec.input, input);
  return api_issue([&](cmd_id_node_t *node) {
    nodechip_tile_full(rec.input, rec.buffer, rec.output, API_ARRAY(int, rec, shape), API_ARRAY(int, rec, tile_coeff),
                       rec.input_dim, rec.src_format, rec.dst_format, rec.flag, node);
  });
}

u32 zv_api_tile_fix8b_forward(u8 *param, u32 size) {
  API_TAKE_ALIGNED_RECORD(zv_api_tile_fix8b_forward_t, rec, param, size);
  i64 in, out, largest;
  API_STORE_MODE(rec.src_format);
  API_STORE_MODE(rec.dst_format);
  tile_counts(rec, &in, &out, &largest, nullptr);
  const int *shape = API_ARRAY(const int, rec, shape), *coeff = API_ARRAY(const int, rec, tile_coeff);
  u64 bytes = 0;
  cmd_id_node_t query = {};
  nodechip_tile_full_fix8b(rec.input, rec.output, rec.buffer, &bytes, shape, coeff, rec.input_dim, rec.src_format,
                           rec.dst_format, rec.flag, &query);
  const i64 n = shape[0], on = api_mul(shape[0], coeff[0]);
  const api_extent_t input = api_tensor(1, rec.src_format, n, in / n);
  const api_extent_t output = api_tensor(1, rec.dst_format, on, out / on), buffer = api_dense(1, (i64)bytes);
  API_GLOBAL(rec.input, input);
  API_GLOBAL(rec.output, output);
  API_GLOBAL(rec.buffer, buffer);
  // The first step (or conversion) reads the input while it writes the buffer.
  API_APART(rec.buffer, buffer, rec.output, output);
  API_APART(rec.buffer, buffer, rec.input, input);
  return api_issue([&](cmd_id_node_t *node) {
    nodechip_tile_full_fix8b(rec.input, rec.output, rec.buffer, nullptr, API_ARRAY(int, rec, shape),
                             API_ARRAY(int, rec, tile_coeff), rec.input_dim, rec.src_format, rec.dst_format, rec.flag,
                             node);
  });
}
