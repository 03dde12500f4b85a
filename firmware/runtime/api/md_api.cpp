// The md_* APIs: scalar arithmetic (3, 123), per-channel sums (4), linear
// maps (5), compare and select (6), special functions (7, 124) and the
// broadcast binary (129); the float class tests (139), the sum of powers
// (128), the sum over the batch (8) and the region activation of up to five
// detection heads (75).
#include "cmd/tensor_slice.h"
#include "layers/eltwise/md_ops.h"
#include "layers/eltwise/misc_math.h"
#include "layers/eltwise/multiregion.h"
#include "runtime/api/dispatch.h"

// The four checks expand to bare statements with no wrapper, and the use site supplies the final
// semicolon, so the macro must only be used as a whole statement in a braced block, never as the
// body of an unbraced if.
#define MD_SHAPE_CHECKS(rec) \
  API_COUNT(rec.input_n);    \
  API_POSITIVE(rec.input_c); \
  API_POSITIVE(rec.input_h); \
  API_POSITIVE(rec.input_w)

u32 zv_api_nodechip_md_scalar(u8 *param, u32 size) {
  API_TAKE_RECORD(zv_api_nodechip_md_scalar_t, rec, param, size);
  MD_SHAPE_CHECKS(rec);
  // One dense extent of 4-byte elements, n*c*h*w long, serves A, B and R alike, because the scalar
  // op maps element to element over one shape.
  const api_extent_t t = api_dense(4, rec.input_n, rec.input_c, rec.input_h, rec.input_w);
  // A constant operand travels as its value in A_const or B_const, so its address is not checked.
  if (!rec.A_is_const) API_GLOBAL(rec.A_addr, t);
  if (!rec.B_is_const) API_GLOBAL(rec.B_addr, t);
  API_GLOBAL(rec.R_addr, t);
  return api_issue([&](cmd_id_node_t *node) {
    nodechip_md_scalar(rec.A_addr, rec.B_addr, rec.R_addr, rec.input_n, rec.input_c, rec.input_h, rec.input_w, rec.op,
                       rec.result_add, rec.A_is_const ? 1 : 0, rec.B_is_const ? 1 : 0, rec.A_const, rec.B_const, node);
  });
}

u32 zv_api_nodechip_1d_scalar(u8 *param, u32 size) {
  API_TAKE_RECORD(zv_api_nodechip_1d_scalar_t, rec, param, size);
  // A zero length returns 0 before anything is checked or issued.
  if (rec.length == 0) return 0;
  // The checked extent clamps the length to API_EXTENT_CAP so that it fits the signed extent
  // count, while the call below still receives rec.length as given.
  const api_extent_t t = api_dense(4, rec.length > (u64)API_EXTENT_CAP ? API_EXTENT_CAP : (i64)rec.length);
  if (!rec.A_is_const) API_GLOBAL(rec.A_addr, t);
  if (!rec.B_is_const) API_GLOBAL(rec.B_addr, t);
  API_GLOBAL(rec.R_addr, t);
  return api_issue([&](cmd_id_node_t *node) {
    nodechip_1d_scalar(rec.A_addr, rec.B_addr, rec.R_addr, rec.length, rec.op, rec.result_add, rec.A_is_const ? 1 : 0,
                       rec.B_is_const ? 1 : 0, rec.A_const, rec.B_const, node);
  });
}

u32 zv_api_md_sum(u8 *param, u32 size) {
  API_TAKE_RECORD(zv_api_md_sum_t, rec, param, size);
  MD_SHAPE_CHECKS(rec);
  API_GLOBAL(rec.input_addr, api_dense(4, rec.input_n, rec.input_c, rec.input_h, rec.input_w));
  // The output holds one 4-byte value per channel, so its extent is only input_c elements long,
  // whatever n, h and w are.
  API_GLOBAL(rec.output_addr, api_dense(4, rec.input_c));
  return api_issue([&](cmd_id_node_t *node) {
    nodechip_md_sum(rec.input_addr, rec.output_addr, rec.input_n, rec.input_c, rec.input_h, rec.input_w, rec.accumulate,
                    node);
  });
}

u32 zv_api_md_linear(u8 *param, u32 size) {
  API_TAKE_RECORD(zv_api_md_linear_t, rec, param, size);
  MD_SHAPE_CHECKS(rec);
  // v covers the per-channel operands B and C, which are c elements each, while t covers the full
  // A and Y tensors.
  const api_extent_t t = api_dense(4, rec.input_n, rec.input_c, rec.input_h, rec.input_w),
                     v = api_dense(4, rec.input_c);
  API_GLOBAL(rec.A_addr, t);
  API_GLOBAL(rec.Y_addr, t);
  if (!rec.B_is_const) API_GLOBAL(rec.B_addr, v);
  if (!rec.C_is_const) API_GLOBAL(rec.C_addr, v);
  return api_issue([&](cmd_id_node_t *node) {
    nodechip_md_linear(rec.A_addr, rec.B_addr, rec.C_addr, rec.Y_addr, rec.input_n, rec.input_c, rec.input_h,
                       rec.input_w, rec.result_add, rec.B_is_const, rec.C_is_const, rec.B_const, rec.C_const, rec.mode,
                       node);
  });
}

// The batch reduction reads A only and writes one item of Y and R.
u32 zv_api_nodechip_md_cmp(u8 *param, u32 size) {
  API_TAKE_RECORD(zv_api_nodechip_md_cmp_t, rec, param, size);
  MD_SHAPE_CHECKS(rec);
  const api_extent_t t = api_dense(4, rec.input_n, rec.input_c, rec.input_h, rec.input_w);
  // With reduction the batch dimension is dropped from the outputs; for example n=8, c=2, h=3, w=4
  // reads 192 elements of A and writes 24 each to Y and R.
  const api_extent_t out = rec.reduction ? api_dense(4, rec.input_c, rec.input_h, rec.input_w) : t;
  // Under reduction A is checked even when A_is_const is set, since the reduction reads A from
  // memory.
  if (rec.reduction || !rec.A_is_const) API_GLOBAL(rec.A, t);
  if (!rec.reduction) {
    if (!rec.B_is_const) API_GLOBAL(rec.B, t);
    if (!rec.C_is_const) API_GLOBAL(rec.C, t);
    if (!rec.D_is_const) API_GLOBAL(rec.D, t);
  }
  // Mode 2 writes no Y and mode 1 writes no R, so each skips that check; any other mode checks
  // both outputs.
  if (rec.mode != 2) API_GLOBAL(rec.Y, out);
  if (rec.mode != 1) API_GLOBAL(rec.R, out);
  return api_issue([&](cmd_id_node_t *node) {
    nodechip_md_cmp(rec.A, rec.B, rec.C, rec.D, rec.Y, rec.R, rec.input_n, rec.input_c, rec.input_h, rec.input_w,
                    rec.A_is_const, rec.B_is_const, rec.C_is_const, rec.D_is_const, rec.A_const, rec.B_const,
                    rec.C_const, rec.D_const, rec.mode, rec.reduction, rec.minimum, rec.native, node);
  });
}

u32 zv_api_nodechip_md_sfu(u8 *param, u32 size) {
  API_TAKE_RECORD(zv_api_nodechip_md_sfu_t, rec, param, size);
  MD_SHAPE_CHECKS(rec);
  const api_extent_t t = api_dense(4, rec.input_n, rec.input_c, rec.input_h, rec.input_w);
  API_GLOBAL(rec.input_addr, t);
  API_GLOBAL(rec.output_addr, t);
  return api_issue([&](cmd_id_node_t *node) {
    nodechip_md_sfu(rec.input_addr, rec.output_addr, rec.input_n, rec.input_c, rec.input_h, rec.input_w, rec.unused,
                    rec.exponent, rec.sfu_type, rec.f, node);
  });
}

// The flat form cut by the length split, one md_sfu call a piece.
u32 zv_api_nodechip_1d_sfu(u8 *param, u32 size) {
  API_TAKE_RECORD(zv_api_nodechip_1d_sfu_t, rec, param, size);
  // A zero length returns 0 before the split is set up.
  if (rec.length == 0) return 0;
  const api_extent_t t = api_dense(4, rec.length > (u64)API_EXTENT_CAP ? API_EXTENT_CAP : (i64)rec.length);
  API_GLOBAL(rec.input_addr, t);
  API_GLOBAL(rec.output_addr, t);
  return api_issue([&](cmd_id_node_t *node) {
    length_split_t split;
    // The split is created inside the issued callback, so all its pieces go out under the one
    // node.
    init_length_split(&split, rec.length, NULL);
    // Each pass yields the next piece's offset and its n, c, h, w shape until the length is used
    // up.
    while (update_length_split(&split)) {
      // The offset counts 4-byte elements, so it is scaled to bytes; for example, a piece at
      // element offset 1000 starts 4000 bytes into both input and output.
      const u64 at = 4 * split.offset;
      nodechip_md_sfu(rec.input_addr + at, rec.output_addr + at, split.n, split.c, split.h, split.w, rec.unused, rec.e,
                      rec.type, rec.f, node);
    }
  });
}

u32 zv_api_md_ops(u8 *param, u32 size) {
  API_TAKE_RECORD(zv_api_md_ops_t, rec, param, size);
  // Only A's batch count goes through API_COUNT; every other dimension of A and B must be
  // positive.
  API_COUNT(rec.in_a);
  API_POSITIVE(rec.ic_a);
  API_POSITIVE(rec.ih_a);
  API_POSITIVE(rec.iw_a);
  API_POSITIVE(rec.in_b);
  API_POSITIVE(rec.ic_b);
  API_POSITIVE(rec.ih_b);
  API_POSITIVE(rec.iw_b);
  // The helper widens the larger of the two dimensions to i64 for the extent arithmetic.
  auto larger = [](i32 a, i32 b) { return (i64)(a > b ? a : b); };
  if (!rec.A_is_const) API_GLOBAL(rec.A_addr, api_dense(4, rec.in_a, rec.ic_a, rec.ih_a, rec.iw_a));
  if (!rec.B_is_const) API_GLOBAL(rec.B_addr, api_dense(4, rec.in_b, rec.ic_b, rec.ih_b, rec.iw_b));
  // R takes the larger size in each dimension, so A 1x3x4x4 with B 1x3x1x1 checks R as 1x3x4x4.
  API_GLOBAL(rec.R_addr, api_dense(4, larger(rec.in_a, rec.in_b), larger(rec.ic_a, rec.ic_b),
                                   larger(rec.ih_a, rec.ih_b), larger(rec.iw_a, rec.iw_b)));
  return api_issue([&](cmd_id_node_t *node) {
    nodechip_md_ops_parallel(rec.A_addr, rec.B_addr, rec.R_addr, rec.in_a, rec.ic_a, rec.ih_a, rec.iw_a, rec.in_b,
                             rec.ic_b, rec.ih_b, rec.iw_b, rec.op, rec.A_is_const, rec.B_is_const, rec.A_const,
                             rec.B_const, node);
  });
}

// A flat element count as an extent of `bytes`-byte elements.
static api_extent_t api_flat(u32 bytes, u64 length) {
  // The length is clamped to API_EXTENT_CAP in the same way as in the flat scalar and flat
  // special-function handlers.
  return api_dense(bytes, length > (u64)API_EXTENT_CAP ? API_EXTENT_CAP : (i64)length);
}

u32 zv_api_f32_is(u8 *param, u32 size) {
  API_TAKE_RECORD(zv_api_f32_is_t, rec, param, size);
  // A zero length returns 0 with nothing issued.
  if (rec.length == 0) return 0;
  API_GLOBAL(rec.input_addr, api_flat(4, rec.length));
  // The class test writes one byte per input element, so the output extent uses 1-byte elements
  // over the same count.
  API_GLOBAL(rec.output_addr, api_flat(1, rec.length));
  return api_issue(
      [&](cmd_id_node_t *node) { nodechip_f32_is(rec.input_addr, rec.output_addr, rec.length, rec.what, node); });
}

u32 zv_api_sum_x2n(u8 *param, u32 size) {
  API_TAKE_RECORD(zv_api_sum_x2n_t, rec, param, size);
  if (rec.length == 0) return 0;
  API_GLOBAL(rec.input, api_flat(4, rec.length));
  // The sum of powers writes a single 4-byte result, however long the input is.
  API_GLOBAL(rec.output, api_dense(4, 1));
  return api_issue([&](cmd_id_node_t *node) {
    nodechip_sum_x2n(rec.input, rec.output, rec.length, rec.count, rec.scale, node);
  });
}

u32 zv_api_img_sum(u8 *param, u32 size) {
  API_TAKE_RECORD(zv_api_img_sum_t, rec, param, size);
  API_COUNT(rec.input_n);
  API_POSITIVE(rec.input_c);
  API_POSITIVE(rec.input_h);
  API_POSITIVE(rec.input_w);
  API_GLOBAL(rec.input_addr, api_dense(4, rec.input_n, rec.input_c, rec.input_h, rec.input_w));
  // The output is one c*h*w image because the batch is summed into it.
  API_GLOBAL(rec.output_addr, api_dense(4, rec.input_c, rec.input_h, rec.input_w));
  return api_issue([&](cmd_id_node_t *node) {
    nodechip_img_sum(rec.input_addr, rec.output_addr, rec.accumulate, rec.input_n, rec.input_c, rec.input_h,
                     rec.input_w, node);
  });
}

u32 zv_api_multiregion_forward_parallel(u8 *param, u32 size) {
  API_TAKE_RECORD(zv_api_multiregion_forward_parallel_t, rec, param, size);
  // The embedded arrays, copied out aligned (the record is packed).
  u64 input[MULTIREGION_MAX_HEADS], output[MULTIREGION_MAX_HEADS];
  int n[MULTIREGION_MAX_HEADS], c[MULTIREGION_MAX_HEADS], h[MULTIREGION_MAX_HEADS], w[MULTIREGION_MAX_HEADS];
  // activate is a fixed array of four ints and is not indexed per head.
  int activate[4];
  // Each copy takes its size from the local array, so exactly MULTIREGION_MAX_HEADS entries are
  // read, or four for activate.
  memcpy(input, rec.input, sizeof(input));
  memcpy(output, rec.output, sizeof(output));
  memcpy(n, rec.n, sizeof(n));
  memcpy(c, rec.c, sizeof(c));
  memcpy(h, rec.h, sizeof(h));
  memcpy(w, rec.w, sizeof(w));
  memcpy(activate, rec.activate, sizeof(activate));
  // The layer bounds the head count; only the heads it will read are checked.
  for (int i = 0; i < rec.heads && i < MULTIREGION_MAX_HEADS; i++) {
    API_POSITIVE_AT(n, i, "n");
    API_POSITIVE_AT(c, i, "c");
    API_POSITIVE_AT(h, i, "h");
    API_POSITIVE_AT(w, i, "w");
    // Each head has its own dense extent of 4-byte elements, shared by its input and its output.
    const api_extent_t t = api_dense(4, n[i], c[i], h[i], w[i]);
    API_GLOBAL(input[i], t);
    API_GLOBAL(output[i], t);
  }
  return api_issue([&](cmd_id_node_t *node) {
    // The aligned local copies are passed to the layer, not the packed record's fields.
    nodechip_multiregion_forward_parallel(input, output, n, c, h, w, rec.heads, rec.classes, rec.coords, rec.nums,
                                          activate, node);
  });
}
