// 8-bit batch normalisation with scale and 8-bit bias add on 4N tensors.
#include "layers/eltwise/bnscale_fix8b.h"

#include "cmd/bd_desc.h"
#include "cmd/gdma.h"
#include "cmd/local_mem.h"
#include "cmd/tensor_view.h"
#include "layers/eltwise/norm_common.h"
#include "local/eltwise_fix8b.h"
#include "runtime/assert.h"

#define LOCAL_BYTES 0x80000u

static u32 align128(u64 x) { return (u32)ALIGN(x, (u64)128); }
static i64 group_bytes(i64 cpl, i64 rows, i64 w) { return cpl * align_up(rows * w, EU_NUM) * 4; }

// Lays out local memory with the per-channel vectors at the bottom and the slices above them:
// buffer 0, then the int16 intermediate, then buffer 1. For example, with a scale and c = 2 x
// NPU_NUM, cpl is 2, so scale sits at 128 and shift at align128(136) = 256. That gives b0 =
// align128(272) = 384, which is raised to 0x10000, so buffer 0 is at 0x10000, the intermediate at
// 0x20000 and buffer 1 at 0x40000.
void fix8b_affine_plan_of(fix8b_affine_plan_t *plan, int c, int with_scale) {
  const u64 cpl = (u64)ceil_div(c, NPU_NUM);
  u64 b0;
  // The bias vector is at offset 0 in both layouts.
  plan->bias = 0;
  if (with_scale) {
    plan->scale = align128(4 * cpl);
    plan->shift = align128(4 * cpl + plan->scale);
    // The shift vector gets 8 bytes per lane row here, although its area entry records only 4 x
    // cpl.
    b0 = align128(plan->shift + 8 * cpl);
  } else {
    plan->scale = plan->shift = 0;
    b0 = align128(4 * cpl);
  }
  // The lower bound keeps the buffers at or above 0x10000; the upper bound keeps b0 + 0x30000 from
  // wrapping in the u32 casts below.
  if (b0 < 0x10000) b0 = 0x10000;
  if (b0 > 0xFFFFFFFFull - 0x40000) b0 = 0xFFFFFFFFull - 0x40000;
  plan->buffer[0] = (u32)b0;
  plan->intermediate = (u32)b0 + 0x10000;
  plan->buffer[1] = (u32)b0 + 0x30000;
  // There are four area entries without a scale and six with one.
  int k = 0;
  plan->areas[k++] = {"bias vector", 0, (u32)(4 * cpl)};
  if (with_scale) {
    plan->areas[k++] = {"scale vector", plan->scale, (u32)(4 * cpl)};
    plan->areas[k++] = {"shift vector", plan->shift, (u32)(4 * cpl)};
  }
  plan->areas[k++] = {"input buffer 0", plan->buffer[0], FIX8B_SLICE_BYTES};
  plan->areas[k++] = {"int16 intermediate", plan->intermediate, 2 * FIX8B_SLICE_BYTES};
  plan->areas[k++] = {"input buffer 1", plan->buffer[1], FIX8B_SLICE_BYTES};
  plan->area_count = k;
}

// Rows of one group that fit the capacity; a row must fit.
static int rows_that_fit(int capacity, int cpl, int w) {
  // Example: capacity 0x10000, cpl 2 and w 100 give 65536 / 8 = 8192, minus 31 is 8161, divided by
  // 100 is 81 rows.
  const int rows = (capacity / (4 * cpl) - 31) / w;
  // A result of zero would otherwise reach ceil_div(h, rows) as a divisor in the callers.
  ASSERT_FS(rows > 0, "one row of %d words in %d lane rows does not fit", w, cpl);
  return rows;
}

// Leaves nsecs and hsecs unchanged when the whole tensor fits. Otherwise it gives each section of
// n a single 4N group when there is more than one group. It then adds height sections until the
// tallest section's group_bytes fits.
void bn_split_nh_par_bnscale(int size, int capacity, int n, int cpl, int h, int w, int *nsecs, int *hsecs) {
  if (size <= capacity) return;
  const int rows = rows_that_fit(capacity, cpl, w);
  *hsecs = (int)ceil_div(h, rows);
  // r is the tallest section of an even split: h = 10 with hsecs = 3 gives r = 4.
  int r = (int)ceil_div(h, *hsecs);
  if ((n + 3) / 4 > 1) *nsecs = (n + 3) / 4;
  while (capacity < group_bytes(cpl, r, w)) {
    (*hsecs)++;
    r = (int)ceil_div(h, *hsecs);
  }
}

// Unlike the bnscale split, this keeps the whole height when one group's share of size fits, and
// lets nsecs_computing choose the sections of n.
void nodechip_split_nh(int size, int capacity, int n, int cpl, int h, int w, int *nsecs, int *hsecs) {
  if (size <= capacity) return;
  const int G = (n + 3) / 4;
  // With a single group, or when one group alone exceeds the capacity, the height is cut and each
  // section of n holds one group.
  if (G < 2 || size / G > capacity) {
    if (G >= 2) *nsecs = G;
    const int rows = rows_that_fit(capacity, cpl, w);
    *hsecs = (int)ceil_div(h, rows);
    while (group_bytes(cpl, ceil_div(h, *hsecs), w) > capacity) (*hsecs)++;
    return;
  }
  *nsecs = nsecs_computing(size / G, G, capacity);
  *hsecs = 1;
}

// The input address is passed as both source and destination, so the result replaces the slice in
// its buffer, where the pipeline's store reads it.
void bnscale_by_tensor_arith_int8(u32 input, u32 scale, u32 intermediate, u32 bias, u32 shift, int n, int c, int h,
                                  int w, int cpl, int sign_input, int sign_scale, int sign_bias, int if_relu,
                                  int relu_upper_limit, cmd_id_node_t *node) {
  (void)cpl;
  nodechip_bnscale_fix8b_forward_local(input, intermediate, scale, bias, shift, input, n, c, h, w, sign_input,
                                       sign_scale, sign_bias, 1, 1, 1, if_relu, relu_upper_limit, node);
}

// Rows of `cols` columns of the 1N items (at the row stride w) into 4N words.
static void load_1n_to_4n_cols(u64 src, u32 local, int n, int c, int h, int w, int groups, int rows, int cols,
                               cmd_id_node_t *node) {
  const int cpl = (int)ceil_div(c, NPU_NUM);
  // plane is the bytes of one lane row: eu_plane of rows x cols words, times 4.
  const int plane = (int)eu_plane((u32)rows * (u32)cols) * 4;
  const u64 item = (u64)c * h * w;
  // Item 4g + j into byte j of every word of group g.
  const dim4_t rows_of_item = dim4(1, c, rows, cols), gs = dim4(c * h * w, h * w, w, 1);
  // A local stride of 4 per column with a byte offset j interleaves the items. With n = 6, group 1
  // gets items 4 and 5 in bytes 0 and 1, and its bytes 2 and 3 are not written.
  const dim4_t ls = dim4(cpl * plane, plane, 4 * cols, 4);
  // The inner bound stops at n, so a short last group loads only the items it has.
  for (int g = 0; g < groups; g++)
    for (int j = 0; j < 4 && 4 * g + j < n; j++)
      move_g2l(global_view(src + (u64)(4 * g + j) * item, rows_of_item, gs, GDMA_VALUE_FORMAT_INT8),
               local_view(local + (u32)(g * cpl * plane) + (u32)j, 0, ls, GDMA_VALUE_FORMAT_INT8), node);
}

void load_G2L_src_1N_to_4N(u64 src, u32 local, int n, int c, int h, int w, int groups, int rows,
                           cmd_id_node_t *node) {
  // Whole rows: the column count is the full width.
  load_1n_to_4n_cols(src, local, n, c, h, w, groups, rows, w, node);
}

// Column sections of a row of one group that does not fit the capacity (or
// passes the width field): the fewest whose sections fit both; 1 when the
// row fits. A single column that does not fit fails an assertion.
static int fix8b_column_secs(int capacity, int cpl, int w) {
  // Fast path: the width fits the BD_MAX_W field and one row fits the same formula as
  // rows_that_fit.
  if (w <= BD_MAX_W && (i64)capacity / (4 * cpl) - 31 >= w) return 1;
  // If a 1 x 1 group does not fit, no column count can help.
  ASSERT_FS(group_bytes(cpl, 1, 1) <= capacity, "one column of %d lane rows fits", cpl);
  // Starts at the fewest sections the width field allows, then adds sections until the widest one
  // fits.
  i64 secs = ceil_div((i64)w, BD_MAX_W);
  while (group_bytes(cpl, 1, ceil_div((i64)w, secs)) > capacity) secs++;
  return (int)secs;
}

namespace {
// One slice: groups [g0, g0 + groups), rows [y0, y0 + rows), items of the
// batch it holds.
struct fix8b_slice_t {
  // g0 and groups count 4N groups; items is the number of batch items covered, below 4 x groups
  // only in a short last group.
  int g0, groups, y0, rows, items, x0, cols;
};

// The 4N words of a slice between device memory (at the tensor's strides) and
// local memory (aligned layout).
void fix8b_move(u64 global, u32 local, const fix8b_slice_t &s, int c, int h, int w, gdma_direction_t dir,
                cmd_id_node_t *node) {
  const u64 chw = (u64)c * h * w;
  // Each 4N group packs four items into c x h x w four-byte words, so group g0 starts at g0 x chw
  // words.
  const u64 addr = global + 4 * ((u64)s.g0 * chw + (u64)s.y0 * w + (u64)s.x0);
  // Full-width slices use the aligned tensor moves; column sections use aligned_section_move at
  // the row stride w.
  if (s.cols == w) {
    if (dir == GDMA_VALUE_DIR_S2L)
      general_align_tensor_move_G2L_gen_cmd(addr, local, 0, s.groups, c, s.rows, w, (int)chw, h * w, node);
    else
      general_align_tensor_move_L2G_gen_cmd(local, 0, addr, s.groups, c, s.rows, w, (int)chw, h * w, node);
    return;
  }
  // A section of one row's columns: rows at the tensor's row stride.
  aligned_section_move(addr, local, dim4(s.groups, c, s.rows, s.cols), dim4((int)chw, h * w, w, 1), dir, node);
}

// The shared pipeline. load(slice, buffer, node) and compute(slice, buffer,
// intermediate, node) are the layer's own.
template <class Load, class Compute>
void fix8b_affine_pipeline(const fix8b_affine_plan_t &p, u64 output, int n, int c, int h, int w, int nsecs, int hsecs,
                           int wsecs, const Load &load, const Compute &compute_slice, cmd_id_node_t *node) {
  const int G = (n + 3) / 4;
  // Guards the int product of the section counts from overflow.
  ASSERT_FS((i64)nsecs * hsecs * wsecs <= 0x7fffffff);
  const int slices = nsecs * hsecs * wsecs;
  // Decodes k with the width section fastest. With hsecs 3 and wsecs 2, k = 7 gives group section
  // 1, height section 0 and width section 1.
  auto slice_of = [&](int k) {
    const norm_section_t sg = norm_section_of(G, nsecs, k / (hsecs * wsecs)),
                         sh = norm_section_of(h, hsecs, k / wsecs % hsecs), sw = norm_section_of(w, wsecs, k % wsecs);
    // Example: n = 6 and a section of one group starting at group 1: 8 > 6, so items = 6 - 4 = 2.
    const int items = 4 * (sg.offset + sg.len) <= n ? 4 * sg.len : n - 4 * sg.offset;
    return fix8b_slice_t{sg.offset, sg.len, sh.offset, sh.len, items, sw.offset, sw.len};
  };
  auto store = [&](const fix8b_slice_t &s, u32 buf, cmd_id_node_t *nd) {
    fix8b_move(output, buf, s, c, h, w, GDMA_VALUE_DIR_L2S, nd);
  };
  // The first slice is loaded and computed on node before the double buffering starts.
  fix8b_slice_t prev = slice_of(0);
  load(prev, p.buffer[0], node);
  compute_slice(prev, p.buffer[0], node);
  cmd_id_node_t move = *node, compute = *node;
  node->divided = 1;
  for (int k = 1; k < slices; k++) {
    const fix8b_slice_t cur = slice_of(k);
    // Even k uses buffer 0 and odd k buffer 1, so slice k - 1 is always in the other buffer.
    const u32 buf = p.buffer[k % 2];
    const u32 end_local_offset = buf + FIX8B_SLICE_BYTES;
    ASSERT_FS(end_local_offset <= (1<<19));
    load(cur, buf, &move);
    // Merging the load's ids with the previous compute's ids gives compute_slice(cur) both as
    // predecessors.
    cmd_id_merge(&move, &move, &compute);
    compute = move;
    move.divided = 1;
    // The previous slice is stored from its own buffer while the current one is computed in the
    // other.
    store(prev, p.buffer[(k - 1) % 2], &move);
    compute_slice(cur, buf, &compute);
    prev = cur;
  }
  // The last slice's buffer is (slices - 1) mod 2, stored on the merged ids.
  cmd_id_merge(node, &move, &compute);
  store(prev, p.buffer[(slices - 1) % 2], node);
}

void bnscale_run(u64 input, u64 output, u64 scale, u64 bias, u64 shift, int n, int c, int h, int w, int sign_input,
                 int sign_scale, int sign_bias, int src_1n, int if_relu, int relu_upper_limit, cmd_id_node_t *node) {
  ASSERT_FS(n > 0 && c > 0 && h > 0 && w > 0);
  fix8b_affine_plan_t p;
  fix8b_affine_plan_of(&p, c, 1);
  const int G = (n + 3) / 4, cpl = (int)ceil_div(c, NPU_NUM);
  // size is the whole tensor's aligned 4N footprint, each group's lane rows rounded to 128 bytes.
  const i64 size = (i64)G * cpl * align128((u64)h * w * 4);
  int nsecs = 1, hsecs = 1;
  // More than one column section means one row does not fit, so each slice also holds a single
  // group and a single row.
  const int wsecs = fix8b_column_secs(FIX8B_SLICE_BYTES, cpl, w);
  if (wsecs > 1)
    nsecs = G, hsecs = h;  // one group and one row a slice, the columns cut
  else
    bn_split_nh_par_bnscale(size > 0x7fffffff ? 0x7fffffff : (int)size, FIX8B_SLICE_BYTES, n, cpl, h, w, &nsecs,
                            &hsecs);
  // The layout's top is the end of buffer 1; it must stay within 1 << 19 bytes.
  const u32 end_local_offset = p.buffer[1] + FIX8B_SLICE_BYTES;
  ASSERT_FS(end_local_offset <= (1<<19));
  // The vectors are loaded once, before any slice: 1 x c x 1 x 4 int8 for the scale, and 1 x c x 1
  // x 2 int16 for the bias and the shift.
  tensor_compact_move_gen_cmd(p.scale, 0, scale, 1, c, 1, 4, GDMA_VALUE_FORMAT_INT8, GDMA_VALUE_DIR_S2L, 0, node);
  tensor_compact_move_gen_cmd(p.bias, 0, bias, 1, c, 1, 2, GDMA_VALUE_FORMAT_INT16, GDMA_VALUE_DIR_S2L, 0, node);
  tensor_compact_move_gen_cmd(p.shift, 0, shift, 1, c, 1, 2, GDMA_VALUE_FORMAT_INT16, GDMA_VALUE_DIR_S2L, 0, node);
  const u64 chw = (u64)c * h * w;
  auto load = [&](const fix8b_slice_t &s, u32 buf, cmd_id_node_t *nd) {
    // A 1N item is c x h x w bytes, so group g0 starts at item 4 x g0. The row and column offsets
    // have no factor 4, and s.items bounds the items loaded.
    if (src_1n) {
      load_1n_to_4n_cols(input + 4 * (u64)s.g0 * chw + (u64)s.y0 * w + (u64)s.x0, buf, s.items, c, h, w, s.groups,
                         s.rows, s.cols, nd);
    } else {
      fix8b_move(input, buf, s, c, h, w, GDMA_VALUE_DIR_S2L, nd);
    }
  };
  auto compute = [&](const fix8b_slice_t &s, u32 buf, cmd_id_node_t *nd) {
    // 4 x groups items are computed, so a short last group's unused bytes are computed too.
    bnscale_by_tensor_arith_int8(buf, p.scale, p.intermediate, p.bias, p.shift, 4 * s.groups, c, s.rows, s.cols, cpl,
                                 sign_input, sign_scale, sign_bias, if_relu, relu_upper_limit, nd);
  };
  fix8b_affine_pipeline(p, output, n, c, h, w, nsecs, hsecs, wsecs, load, compute, node);
}
}  // namespace

void nodechip_bnscale_forward_parallel_fix8b(u64 input_global_addr, u64 output_global_addr, u64 scale_global_addr,
                                             u64 bias_global_addr, u64 shift_global_addr, int input_n, int input_c,
                                             int input_h, int input_w, int sign_input, int sign_scale, int sign_bias,
                                             int if_relu, int relu_upper_limit, cmd_id_node_t *node) {
  // Source mode 0 is passed as not-1N: the input is already in 4N layout.
  bnscale_run(input_global_addr, output_global_addr, scale_global_addr, bias_global_addr, shift_global_addr, input_n,
              input_c, input_h, input_w, sign_input, sign_scale, sign_bias, 0, if_relu, relu_upper_limit, node);
}

void nodechip_bnscale_forward_parallel_fix8b_with_src_storage_mode(
    u64 input_global_addr, u64 output_global_addr, u64 scale_global_addr, u64 bias_global_addr,
    u64 shift_global_addr, int input_n, int input_c, int input_h, int input_w, int sign_input, int sign_scale,
    int sign_bias, int src_storage_mode, int if_relu, int relu_upper_limit, cmd_id_node_t *node) {
  // Mode 2 takes the 4N path and mode 0 the 1N conversion; any other mode fails the assertion.
  if (src_storage_mode == 2) {
    nodechip_bnscale_forward_parallel_fix8b(input_global_addr, output_global_addr, scale_global_addr,
                                            bias_global_addr, shift_global_addr, input_n, input_c, input_h, input_w,
                                            sign_input, sign_scale, sign_bias, if_relu, relu_upper_limit, node);
    return;
  }
  ASSERT_FS(src_storage_mode == 0);
  bnscale_run(input_global_addr, output_global_addr, scale_global_addr, bias_global_addr, shift_global_addr, input_n,
              input_c, input_h, input_w, sign_input, sign_scale, sign_bias, 1, if_relu, relu_upper_limit, node);
}

void nodechip_biasadd_fix8b(u64 input_global_addr, const int *shape, u64 bias_global_addr, u64 output_global_addr,
                            int sign_input, int sign_bias, int scale, int rshift, int if_relu, int relu_upper_limit,
                            cmd_id_node_t *node) {
  const int n = shape[0], c = shape[1], h = shape[2], w = shape[3];
  // An empty batch has nothing to add to.
  if (n == 0) return;
  ASSERT_FS(n > 0 && c > 0 && h > 0 && w > 0);
  // The scale travels as a signed 8-bit constant.
  ASSERT_FS(scale >= -128 && scale <= 127, "scale=%d\n", scale);
  fix8b_affine_plan_t p;
  // Without a scale only the bias vector precedes the buffers.
  fix8b_affine_plan_of(&p, c, 0);
  const int G = (n + 3) / 4, cpl = (int)ceil_div(c, NPU_NUM);
  const i64 size = (i64)cpl * G * align128((u64)h * w * 4);
  int nsecs = 1, hsecs = 1;
  const int wsecs = fix8b_column_secs(FIX8B_SLICE_BYTES, cpl, w);
  if (wsecs > 1)
    nsecs = G, hsecs = h;  // one group and one row a slice, the columns cut
  else
    nodechip_split_nh(size > 0x7fffffff ? 0x7fffffff : (int)size, FIX8B_SLICE_BYTES, n, cpl, h, w, &nsecs, &hsecs);
  const u32 end_local_offset = p.buffer[1] + FIX8B_SLICE_BYTES;
  ASSERT_FS(end_local_offset <= (1<<19));
  // Only the bias is loaded; the scale is an argument and is not read from device memory.
  tensor_compact_move_gen_cmd(p.bias, 0, bias_global_addr, 1, c, 1, 2, GDMA_VALUE_FORMAT_INT16, GDMA_VALUE_DIR_S2L, 0,
                              node);
  auto load = [&](const fix8b_slice_t &s, u32 buf, cmd_id_node_t *nd) {
    fix8b_move(input_global_addr, buf, s, c, h, w, GDMA_VALUE_DIR_S2L, nd);
  };
  auto compute = [&](const fix8b_slice_t &s, u32 buf, cmd_id_node_t *nd) {
    // Unlike bnscale, the shape counts only the items the slice holds.
    const dim4_t sh = {s.items, c, s.rows, s.cols};
    // The output is the slice buffer itself, and the intermediate serves as scratch.
    nodechip_biasadd_local_fix8b(buf, p.bias, buf, p.intermediate, &sh, sign_input, sign_bias, scale, rshift, if_relu,
                                 relu_upper_limit, nd);
  };
  fix8b_affine_pipeline(p, output_global_addr, n, c, h, w, nsecs, hsecs, wsecs, load, compute, node);
}
