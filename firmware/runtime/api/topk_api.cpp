// APIs 180 and 700: per-dimension sort and top-k.
#include "layers/data/topk.h"
#include "runtime/api/dispatch.h"
#include "runtime/engine_wait.h"

// type_size 4 sorts float32, any other value signed 8-bit data.
u32 zv_api_sort_per_dim(u8 *param, u32 size) {
  API_TAKE_RECORD(zv_api_sort_per_dim_t, rec, param, size);
  // The shape array holds 8 extents.
  ASSERT(rec.dims >= 1 && rec.dims <= 8, "dims=%d, 1 to 8", (int)rec.dims);
  int shape[8];
  memcpy(shape, rec.shape, sizeof(shape));
  i64 total = 1;
  for (int i = 0; i < rec.dims; i++) {
    API_POSITIVE_AT(shape, i, "shape");
    total = api_mul(total, shape[i]);
  }
  // Values (and the input) of the element size; indices and the float
  // buffers a word an element.
  const u32 ts = rec.type_size == 4 ? 4 : 1;
  const api_extent_t input = api_dense(ts, total), values = api_dense(ts, total);
  API_GLOBAL(rec.input_addr, input);
  // The float sort along the last dimension sorts straight from the input:
  // the first buffer is the transposes' alone, and the second is 8-bit only.
  const api_extent_t none = {0, 0}, t = api_dense(4, total), buffer2 = rec.type_size != 4 ? t : none;
  const api_extent_t buffer1 = rec.type_size == 4 && rec.dim == rec.dims - 1 ? none : t;
  API_GLOBAL(rec.value_out_addr, values);
  API_GLOBAL(rec.index_out_addr, t);
  API_GLOBAL(rec.buffer_addr, buffer1);
  API_GLOBAL(rec.buffer3_addr, t);
  API_GLOBAL(rec.buffer2_addr, buffer2);
  // The outputs and buffers the sort writes lie apart from each other, and
  // from the input what is written while it is read: the first transpose's
  // work buffer, and the rows' index scratch when the float rows are sorted
  // straight from the input (the other areas are written once the input has
  // been moved).
  API_APART(rec.value_out_addr, values, rec.index_out_addr, t);
  API_APART(rec.buffer_addr, buffer1, rec.value_out_addr, values);
  API_APART(rec.buffer_addr, buffer1, rec.index_out_addr, t);
  API_APART(rec.buffer3_addr, t, rec.value_out_addr, values);
  API_APART(rec.buffer3_addr, t, rec.index_out_addr, t);
  API_APART(rec.buffer_addr, buffer1, rec.buffer3_addr, t);
  API_APART(rec.buffer2_addr, buffer2, rec.value_out_addr, values);
  API_APART(rec.buffer2_addr, buffer2, rec.index_out_addr, t);
  API_APART(rec.buffer2_addr, buffer2, rec.buffer_addr, buffer1);
  API_APART(rec.buffer2_addr, buffer2, rec.buffer3_addr, t);
  API_APART(rec.buffer_addr, buffer1, rec.input_addr, input);
  if (rec.type_size == 4 && rec.dim == rec.dims - 1) API_APART(rec.buffer3_addr, t, rec.input_addr, input);
  return api_issue([&](cmd_id_node_t *node) {
    if (rec.type_size == 4)
      nodechip_sort_per_dim(rec.input_addr, rec.index_out_addr, rec.value_out_addr, rec.buffer_addr,
                            rec.buffer3_addr, shape, rec.dims, rec.dim, rec.unused0, rec.unused1, rec.descending,
                            node);
    else
      nodechip_sort_per_dim_fix8b(rec.input_addr, rec.index_out_addr, rec.value_out_addr, rec.buffer_addr,
                                  rec.buffer2_addr, rec.buffer3_addr, shape, rec.dims, rec.dim, rec.unused0,
                                  rec.unused1, rec.descending, node);
  });
}

u32 zv_api_topk(u8 *param, u32 size) {
  API_TAKE_RECORD(zv_api_topk_t, rec, param, size);
  // k is checked against the extent of the dimension it selects along.
  const int dims[4] = {rec.input_n, rec.input_c, rec.input_h, rec.input_w};
  const int axis = rec.dim >= 0 && rec.dim < 4;
  const int extent = axis ? dims[rec.dim] : 0;
  ASSERT(rec.k >= 1 && rec.k <= extent,
         axis ? "k=%d outside 1 to %d, the extent of dim %d" : "k=%d, dim %d: dim takes an axis 0 to %d", (int)rec.k,
         axis ? extent : (int)rec.dim, axis ? (int)rec.dim : 3);
  API_POSITIVE(rec.input_n);
  API_POSITIVE(rec.input_c);
  API_POSITIVE(rec.input_h);
  API_POSITIVE(rec.input_w);
  const api_extent_t in = api_dense(4, rec.input_n, rec.input_c, rec.input_h, rec.input_w);
  const api_extent_t out = api_dense(4, api_mul(in.hi / 4 / extent, rec.k));
  API_GLOBAL(rec.input_addr, in);
  API_GLOBAL(rec.value_out_addr, out);
  API_GLOBAL(rec.index_out_addr, out);
  return api_issue([&](cmd_id_node_t *node) {
    nodechip_topk(rec.input_addr, rec.value_out_addr, rec.index_out_addr, rec.k, rec.dim, rec.input_n, rec.input_c,
                  rec.input_h, rec.input_w, node);
  });
}
