// Selection APIs: 19 (batch items by their flags), 181 (index select), 703
// (masked select), 702 (where), 151 (select by a condition) and 162 (FC weight
// decompression, selecting outliers into place).
#include "cmd/gdma.h"
#include "cmd/tensor_shape.h"
#include "layers/data/fc_decompress.h"
#include "layers/data/select.h"
#include "runtime/api/dispatch.h"
#include "runtime/engine_wait.h"
#include "runtime/regs.h"

// The product of a record's shape, every extent positive.
static i64 shape_total(const int *shape, int dims) {
  i64 t = 1;
  for (int i = 0; i < dims; i++) {
    API_POSITIVE_AT(shape, i, "shape");
    t = api_mul(t, shape[i]);
  }
  return t;
}

u32 zv_api_filter_forward(u8 *param, u32 size) {
  API_TAKE_RECORD(zv_api_filter_forward_t, rec, param, size);
  API_COUNT(rec.input_n);
  API_POSITIVE(rec.input_c);
  API_POSITIVE(rec.input_h);
  API_POSITIVE(rec.input_w);
  const api_extent_t t = api_dense(4, rec.input_n, rec.input_c, rec.input_h, rec.input_w);
  API_GLOBAL(rec.input_addr, t);
  API_GLOBAL(rec.output_addr, t);
  API_GLOBAL(rec.flag_addr, api_dense(4, rec.input_n));
  API_GLOBAL(rec.flag_buffer_addr, api_dense(4, rec.input_n));
  API_APART(rec.flag_buffer_addr, api_dense(4, rec.input_n), rec.output_addr, t);
  return api_issue([&](cmd_id_node_t *node) {
    nodechip_filter_forward(rec.input_addr, rec.flag_addr, rec.output_addr, rec.flag_buffer_addr, rec.input_n,
                            rec.input_c, rec.input_h, rec.input_w, node);
  });
}

// type_size 4 selects the float layer, any other value the 8-bit one. The
// record carries no index scratch: the indices are staged in the DTCM scratch
// window, which no operand of the call can name and which the layer reads a
// chunk (INDEX_SELECT_CHUNK int32, 256 KB) at a time.
static_assert(4u * INDEX_SELECT_CHUNK <= DTCM_SCRATCH_SIZE, "a chunk of indices fits the DTCM scratch window");

u32 zv_api_index_select(u8 *param, u32 size) {
  API_TAKE_RECORD(zv_api_index_select_t, rec, param, size);
  // The shape array holds 8 extents.
  ASSERT(rec.dims >= 1 && rec.dims <= 8, FW_FIELD_INFO_("dims", rec.dims, "1..8"));
  int shape[8];
  memcpy(shape, rec.shape, sizeof(shape));
  ASSERT(rec.axis >= -rec.dims && rec.axis < rec.dims && rec.index_num >= 0,
         FW_RANGES_INFO({"axis", rec.axis, -rec.dims, rec.dims - 1}, {"index_num", rec.index_num, 0, FW_ANY_HIGH}));
  const i64 total = shape_total(shape, rec.dims);
  const u32 ts = rec.type_size == 4 ? 4 : 1;
  const i64 out = api_mul(total / shape[rec.axis < 0 ? rec.axis + rec.dims : rec.axis], rec.index_num);
  const api_extent_t input = api_dense(ts, total), index = api_dense(4, rec.index_num);
  API_GLOBAL(rec.input_addr, input);
  API_GLOBAL(rec.index_addr, index);
  const api_extent_t output = api_dense(ts, out);
  API_GLOBAL(rec.output_addr, output);
  // The buffers serve only when the axis is not first (extents of 1 in front
  // of it aside): the input is turned into the buffer and the rows gathered
  // into buffer2, the turns' work areas inside the two.
  index_select_view_t v;
  index_select_view_of(&v, shape, rec.dims, rec.axis, (int)ts);
  u64 buffer_bytes = 0, buffer2_bytes = 0;
  index_select_work_of(&v, rec.index_num, (int)ts, &buffer_bytes, &buffer2_bytes);
  const api_extent_t work = api_dense(1, (i64)buffer_bytes), work2 = api_dense(1, (i64)buffer2_bytes);
  API_GLOBAL(rec.buffer_addr, work);
  API_GLOBAL(rec.buffer2_addr, work2);
  API_APART(rec.buffer_addr, work, rec.output_addr, output);
  API_APART(rec.buffer2_addr, work2, rec.output_addr, output);
  API_APART(rec.buffer_addr, work, rec.buffer2_addr, work2);
  // The input is turned into the buffers, and the selection into buffer2
  // reads the indices as it goes.
  API_APART(rec.buffer_addr, work, rec.input_addr, input);
  API_APART(rec.buffer2_addr, work2, rec.input_addr, input);
  API_APART(rec.buffer_addr, work, rec.index_addr, index);
  API_APART(rec.buffer2_addr, work2, rec.index_addr, index);
  return api_issue([&](cmd_id_node_t *node) {
    if (rec.type_size == 4)
      nodechip_index_select(rec.input_addr, rec.index_addr, rec.index_num, rec.output_addr, rec.buffer_addr,
                            rec.buffer2_addr, DTCM_SCRATCH_START, shape, rec.dims, rec.axis, node);
    else
      nodechip_index_select_fix8b(rec.input_addr, rec.index_addr, rec.index_num, rec.output_addr, rec.buffer_addr,
                                  rec.buffer2_addr, DTCM_SCRATCH_START, shape, rec.dims, rec.axis, node);
  });
}

// Source and mask share the record's shape; the number of selected elements
// is written to count_addr, also when it is 0.
u32 zv_api_masked_select(u8 *param, u32 size) {
  zv_api_masked_select_t rec;
  ASSERT_FS(size == sizeof(zv_api_masked_select_t), API_SIZE_INFO(size, sizeof(zv_api_masked_select_t),
                                                                   "zv_api_masked_select_t"));
  memcpy(&rec, param, sizeof(rec));
  // The shape array holds 8 extents.
  ASSERT(rec.dims >= 1 && rec.dims <= 8, FW_FIELD_INFO_("dims", rec.dims, "1..8"));
  int shape[8];
  memcpy(shape, rec.shape, sizeof(shape));
  const i64 total = shape_total(shape, rec.dims);
  const u32 ts = rec.src_type_size == 1 ? 1 : 4, ms = rec.mask_type_size == 1 ? 1 : 4;
  const api_extent_t src = api_dense(ts, total), mask = api_dense(ms, total);
  API_GLOBAL(rec.src_addr, src);
  API_GLOBAL(rec.mask_addr, mask);
  const api_extent_t dst = api_dense(ts, total), count_word = api_dense(4, 1);
  API_GLOBAL(rec.dst_addr, dst);
  API_GLOBAL(rec.count_addr, count_word);
  // One piece's selection, 4 bytes an element.
  const api_extent_t piece = api_dense(4, total < NPU_NUM * MASKED_LANE_ELEMS ? total : NPU_NUM * MASKED_LANE_ELEMS);
  API_GLOBAL(rec.buffer_addr, piece);
  API_APART(rec.buffer_addr, piece, rec.dst_addr, dst);
  API_APART(rec.buffer_addr, piece, rec.count_addr, count_word);
  API_APART(rec.dst_addr, dst, rec.count_addr, count_word);
  // Each piece's selection is written while the later pieces are read.
  API_APART(rec.buffer_addr, piece, rec.src_addr, src);
  API_APART(rec.buffer_addr, piece, rec.mask_addr, mask);
  return api_issue([&](cmd_id_node_t *node) {
    const int count = nodechip_masked_select(rec.src_addr, shape, rec.dims, rec.mask_addr, shape, rec.dims,
                                             rec.dst_addr, rec.src_type_size, rec.mask_type_size, FW_STORE_MODE_1N,
                                             FW_STORE_MODE_1N, 0, rec.buffer_addr, 0, node);
    fill_constant_gen_global_cmd_stride(rec.count_addr, &count, GDMA_VALUE_FORMAT_FLOAT32, 1, 1, 1, 1, 1, 1, 1, 1,
                                        node);
  });
}

// The index buffer of where over `total` elements: each chunk's flat indices
// (at most one chunk of 64 rows of WHERE_FLAT_COLS, and at most all the
// elements) are stored from the buffer's next 512-byte boundary, then all
// the selected ones (at most every element) from the buffer itself.
static api_extent_t where_index_extent(u64 index_buffer, i64 total) {
  const i64 chunk = total < 64 * (i64)WHERE_FLAT_COLS ? total : 64 * (i64)WHERE_FLAT_COLS;
  const i64 skip = (i64)((512 - (index_buffer & 511)) & 511);
  const i64 flat = total > 0 ? skip + 4 * chunk : 0;
  return api_dense(1, flat > 4 * total ? flat : 4 * total);
}

u32 zv_api_where(u8 *param, u32 size) {
  API_TAKE_RECORD(zv_api_where_t, rec, param, size);
  // The shape array holds 8 extents.
  ASSERT(rec.dims >= 1 && rec.dims <= 8, FW_FIELD_INFO_("dims", rec.dims, "1..8"));
  int shape[8];
  memcpy(shape, rec.shape, sizeof(shape));
  const i64 total = shape_total(shape, rec.dims);
  const api_extent_t input = api_dense(4, total), output = api_dense(4, total, rec.dims);
  const api_extent_t index = where_index_extent(rec.index_buffer_addr, total), count_word = api_dense(4, 1);
  const int counted = rec.count_addr != 0xffffffffffffffffull;
  API_GLOBAL(rec.input, input);
  API_GLOBAL(rec.output, output);
  API_GLOBAL(rec.index_buffer_addr, index);
  if (counted) API_GLOBAL(rec.count_addr, count_word);
  API_GLOBAL(rec.count_scratch_addr, count_word);
  // The flat indices are written into the index buffer while the input is
  // read, then moved through the output and back; the count is stored among
  // those moves. Every area written lies apart from the others, and the index
  // buffer from the input.
  API_APART(rec.index_buffer_addr, index, rec.output, output);
  API_APART(rec.index_buffer_addr, index, rec.input, input);
  if (counted) {
    // The core writes the count into its scratch while the last moves into
    // the output (and out of the index buffer) may still be running.
    API_APART(rec.count_scratch_addr, count_word, rec.output, output);
    API_APART(rec.count_scratch_addr, count_word, rec.index_buffer_addr, index);
    API_APART(rec.count_addr, count_word, rec.output, output);
    API_APART(rec.count_addr, count_word, rec.index_buffer_addr, index);
  }
  return api_issue([&](cmd_id_node_t *node) {
    nodechip_where_v2(rec.input, rec.output, rec.count_addr, rec.index_buffer_addr, rec.count_scratch_addr, shape,
                      rec.dims, node);
  });
}

u32 zv_api_simple_select(u8 *param, u32 size) {
  API_TAKE_RECORD(zv_api_simple_select_t, rec, param, size);
  const zv_api_simple_select_t *api = &rec;
  ASSERT_FIELD(api->cond_is_constant == 0, "cond_is_constant", api->cond_is_constant, "0");
  if (rec.length == 0) return 0;
  const api_extent_t t = api_dense(4, rec.length > (u64)API_EXTENT_CAP ? API_EXTENT_CAP : (i64)rec.length);
  API_GLOBAL(rec.cond_addr, t);
  if (!rec.a_is_const) API_GLOBAL(rec.a_addr, t);
  if (!rec.b_is_const) API_GLOBAL(rec.b_addr, t);
  API_GLOBAL(rec.output_addr, t);
  return api_issue([&](cmd_id_node_t *node) {
    nodechip_select(rec.cond_addr, rec.a_addr, rec.a_is_const, rec.a_const, rec.b_addr, rec.b_is_const, rec.b_const,
                    rec.output_addr, rec.length, 0, 0.0f, 0, node);
  });
}

// The extents come from the layer's plan of the record's counts; a negative
// count gives an extent no address fits.
u32 zv_api_fc_weight_decompress(u8 *param, u32 size) {
  API_TAKE_RECORD(zv_api_fc_weight_decompress_t, rec, param, size);
  API_POSITIVE(rec.input_len);
  API_POSITIVE(rec.output_num);
  const fc_decompress_plan_t p = fc_decompress_plan_of(rec.local_offset, rec.outlier_num, rec.input_len,
                                                       rec.output_num);
  API_GLOBAL(rec.src, api_dense(1, NPU_NUM, rec.outlier_num < 0 ? -1 : (i64)p.S));
  API_GLOBAL(rec.dst, api_dense(1, NPU_NUM, (i64)p.L));
  return api_issue([&](cmd_id_node_t *node) {
    nodechip_fc_weight_decompress(rec.src, rec.dst, rec.local_offset, rec.outlier_num, rec.input_len, rec.output_num,
                                  node);
  });
}
