// Local controllers of the shape family: reorg, strided slice, concat, tile,
// pad and reduce. They change the slice's extents, and under row slices
// carry its rows into the output record or refuse what a slice of rows
// cannot compute alone.
#include "interp/local_ctrl.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include "cmd/local_mem.h"
#include "cmd/tensor_ops.h"
#include "interp/layer_records.h"
#include "interp/local_ctrl_common.h"
#include "interp/record_fields.h"
#include "layers/data/pad.h"
#include "local/arrange.h"
#include "local/compare_select.h"
#include "runtime/services.h"

// Rows of words n items take: an item each, or the items packed in a word.
static int rows_of_words_of(const dynamic_context_t *ctx, int n) {
  const u32 ds = ctx->middle_value->data_size;
  ASSERT(ds == DSIZE_FP32 || ds == DSIZE_INT32 || ds == DSIZE_8 || ds == DSIZE_16, "data size %u", (unsigned)ds);
  const int per_word = ds == DSIZE_8 ? 4 : ds == DSIZE_16 ? 2 : 1;
  return (n + per_word - 1) / per_word;
}

// The shape the word kernels move for a slot of `shape[0]` items: 8-bit data
// goes to the 8-bit kernels, which count their words of four items
// themselves; 4-byte data and 16-bit data (two items to a word) go to the
// float kernels with the batch counted in words. Returns whether the data
// takes the 8-bit kernels.
static int word_view_of(const dynamic_context_t *ctx, const int *shape, int *view) {
  const int n = rows_of_words_of(ctx, shape[0]);
  for (int i = 0; i < 4; i++) view[i] = shape[i];
  if (ctx->middle_value->data_size == DSIZE_8) return 1;
  view[0] = n;
  return 0;
}

void dynamic_reorg_layer_ctrl(dynamic_context_t *ctx, dynamic_pipe_info_t *slot, cmd_id_node_t *nodes) {
  reorg_param_t rec;
  dynamic_context_read_record(ctx, &rec, sizeof(rec));
  WORDS_OF({LOCAL_WORD_IDS, 1, 0}, {LOCAL_WORD_INPUT, 1, 0}, {LOCAL_WORD_OUTPUT, 1, 0}, {LOCAL_WORD_BUFFER, 1, 0});
  local_operands_t op;
  local_words_read(ctx, slot, words, word_count, &op);
  const i32 st = rec.stride;
  const int reverse = rec.reverse != 0;
  ASSERT(st > 0, "reorg stride %d", (int)st);
  local_get_input_info(ctx->is_h_split, slot, op.input_id, op.shape, &op.info);
  // Depth to space spreads the channels over st x st times the rows and
  // columns, space to depth the other way: the larger side is a slice too.
  if (reverse)
    local_check_extents("output", op.shape[0], op.shape[1], (i64)op.shape[2] * st, (i64)op.shape[3] * st, op.output_id);
  else
    local_check_extents("output", op.shape[0], (i64)op.shape[1] * st * st, op.shape[2], op.shape[3], op.output_id);
  const int *shape = op.shape;
  int whole[4];
  local_whole_extents(&op.info, shape, whole);
  // Space to depth reads each item whole, flat: rows cut across slices cannot
  // be rearranged one slice at a time. Depth to space turns each row into st
  // rows, so a slice of rows gives st times its rows.
  ASSERT(reverse || !(ctx->is_h_split && rows_cut(shape, whole)), "rows %d of %d cut across row slices", shape[2],
         whole[2]);
  // Rows that are not whole groups of st x st run on into lane-shifted
  // copies of the input: no store reads that layout.
  ASSERT(reverse || shape[2] % (st * st) == 0, "space to depth by %d of %d rows", (int)st, shape[2]);
  // A slice narrower than the block has no output column to hold it.
  ASSERT(reverse || shape[3] == 0 || shape[3] >= st, "space to depth by %d of %d columns", (int)st, shape[3]);
  const int out[4] = {shape[0], reverse ? shape[1] / (st * st) : shape[1] * st * st,
                      reverse ? shape[2] * st : shape[2] / st, reverse ? shape[3] * st : shape[3] / st};
  if (!is_null_shape(shape, 4)) {
    // The kernel counts rows of words: an item each, or the items packed in
    // one word.
    const int rows_of_words = rows_of_words_of(ctx, shape[0]);
    // The lane-shifted copies of the input, each a tensor of its rows of
    // words, shifted across the lanes.
    if (!g_local_group_checked) {
      const int in[4] = {rows_of_words, shape[1], shape[2], shape[3]}, o[4] = {rows_of_words, out[1], out[2], out[3]};
      reorg_plan_t plan;
      reorg_plan_of(&plan, in, o, 0);
      dynamic_context_local_scratch_place(ctx, op.buffer & (LOCAL_MEM_SIZE - 1), plan.buffer_bytes, NPU_NUM);
    }
    if (reverse) {
      const int in[4] = {rows_of_words, shape[1], shape[2], shape[3]}, o[4] = {rows_of_words, out[1], out[2], out[3]};
      nodechip_reorg_forward_local(op.input, op.output, op.buffer, in, o, 0, &nodes[0], &nodes[1]);
    } else {
      // Space to depth lays group q (the output channels q c .. q c + c - 1,
      // in the lanes of the input's c channels) for every row of words of
      // the slot before group q + 1: what the store of channel groups reads.
      const int in[4] = {rows_of_words, shape[1], shape[2], shape[3]}, o[4] = {rows_of_words, out[1], out[2], out[3]};
      nodechip_reorg_forward_local(op.input, op.output, op.buffer, in, o, 0, &nodes[0], &nodes[1]);
    }
  }
  // Unless one row of words holds whole channel blocks per group, that is
  // not where the channels of a plain tensor lie: the record says so.
  if (!reverse && st > 1 && (rows_of_words_of(ctx, shape[0]) > 1 || shape[1] % NPU_NUM != 0))
    op.info.groups_apart = (u16)(st * st);
  op.info.id = op.output_id;
  for (int i = 1; i < 4 && i < (int)op.info.dims; i++)
    op.info.shape[i] = i == 2 ? (reverse ? whole[2] * st : whole[2] / st) : out[i];
  // The output's rows are the input's scaled: the window with them.
  if (reverse) {
    op.info.pad_top *= (u32)st;
    op.info.h_start *= (u32)st;
    op.info.window_rows *= (u32)st;
  } else {
    // The slice's rows by st, under the window's padding rows by st: a
    // later reader takes window_rows - pad_top rows, the slice's output.
    op.info.pad_top /= (u32)st;
    op.info.h_start /= (u32)st;
    op.info.window_rows = op.info.pad_top + (u32)out[2];
  }
  dynamic_context_local_set_output_info(ctx, slot, &op.info, op.output);
}

// The rows of a strided slice along h that fall in a slice cut from the
// tensor's rows [h_start, h_start + rows): the selected rows B, B + st, ...
// below E that lie there, as kernel bounds in the slice and as the output's
// first row and count.
typedef struct {
  i32 begin, end;     // kernel bounds along h, in the slice's rows
  i32 first, count;   // the output rows the slice computes
  i32 rows;           // the whole output's rows
} strideslice_rows_t;

static strideslice_rows_t strideslice_rows_of(i32 B, i32 E, i32 st, i32 h_start, i32 rows) {
  strideslice_rows_t r;
  r.rows = E > B ? (i32)ceil_div(E - B, st) : 0;
  const i32 lo = B > h_start ? B : h_start, hi = E < h_start + rows ? E : h_start + rows;
  r.first = (i32)ceil_div(lo - B, st);
  const i32 g0 = B + r.first * st;
  r.count = g0 < hi ? (i32)ceil_div(hi - g0, st) : 0;
  r.begin = g0 - h_start;
  r.end = r.count > 0 ? hi - h_start : r.begin;
  return r;
}

// The store writes the slot's items, and a batch slice holds only some of
// them: the slice takes every item (the one item of a tensor of one).
static void strideslice_check_items(const stride_slice_param_t *rec, int items) {
  const u32 begin_mask = (u32)rec->begin_mask, end_mask = (u32)rec->end_mask, shrink_mask = (u32)rec->shrink_axis_mask;
  const int b = begin_mask & 1 ? 0 : rec->begin[0], e = end_mask & 1 ? items : rec->end[0];
  const int stride = rec->stride[0], one = items <= 1;
  const int takes_every_item = b == 0 && e >= items && ((stride == 1 && !(shrink_mask & 1)) || one);
  ASSERT(takes_every_item, "items [%d, %d) by %d of %d", b, e, stride, items);
}

// The rows of the input window left past the last selected row, on the
// slice that holds it, counted in strides: a later windowed layer takes them
// as its bottom padding.
static i64 strideslice_rows_left(const strideslice_rows_t *rows, i32 begin, int stride,
                                 const local_tensor_info_t *info) {
  if (rows->count <= 0 || rows->first + rows->count != rows->rows) return 0;
  const i64 last = (i64)begin + (i64)(rows->rows - 1) * stride;
  const i64 window_end = (i64)info->h_start + (i64)info->window_rows - (i64)info->pad_top;
  return window_end > last + 1 ? (window_end - last - 1) / stride : 0;
}

void dynamic_strideslice_layer_ctrl(dynamic_context_t *ctx, dynamic_pipe_info_t *slot, cmd_id_node_t *nodes) {
  stride_slice_param_t rec;
  dynamic_context_read_record(ctx, &rec, sizeof(rec));
  WORDS_OF({LOCAL_WORD_INPUT_ID, 1, 0}, {LOCAL_WORD_INPUT, 1, 0}, {LOCAL_WORD_OUTPUT_ID, 1, 0},
           {LOCAL_WORD_OUTPUT, 1, 0});
  local_operands_t op;
  local_operands_read(ctx, slot, words, word_count, &op);
  const u32 input = op.input, output_id = op.output_id, output = op.output;
  const u32 begin_mask = (u32)rec.begin_mask, end_mask = (u32)rec.end_mask, shrink_mask = (u32)rec.shrink_axis_mask;
  local_tensor_info_t &info = op.info;
  int *shape = op.shape;
  int whole[4];
  local_whole_extents(&info, shape, whole);
  int begin[4], end[4], stride[4];
  i32 out[4];
  for (int i = 0; i < 4; i++) {
    stride[i] = rec.stride[i];
    // A stride of 0 would divide by zero below and never end in the kernel.
    ASSERT(stride[i] != 0, "stride %d of dimension %d", stride[i], i);
    const int b = (begin_mask >> i) & 1 ? 0 : rec.begin[i];
    const int e = (end_mask >> i) & 1 ? shape[i] : rec.end[i];
    // Extents and bounds from the record are counted in 64 bits, and must
    // come back within an int.
    const double q = ceil((double)((i64)e - b) / stride[i]);
    const i64 shrunk_end = (shrink_mask >> i) & 1 ? (i64)b + stride[i] : e;
    ASSERT(q >= INT32_MIN && q <= INT32_MAX && local_fits_int(shrunk_end), "dimension %d: [%d, %d) by %d", i, b, e,
           stride[i]);
    out[i] = (i32)q;
    begin[i] = b;
    end[i] = (i32)shrunk_end;
    if (i == 2 && info.h_start != 0) begin[i] = 0;
  }
  strideslice_check_items(&rec, whole[0]);
  end[0] = shape[0];
  out[0] = whole[0];
  // A slice of some of the rows selects the rows of the whole tensor's
  // selection that lie in it.
  // Every row selected leaves the rows and their window as they are.
  const i32 B2 = (begin_mask >> 2) & 1 ? 0 : rec.begin[2];
  const int every_row = B2 == 0 && stride[2] == 1 && !((shrink_mask >> 2) & 1) &&
                        ((end_mask >> 2) & 1 || rec.end[2] >= whole[2]);
  // A slice holding every row behind a window of padding rows selects as a
  // slice of some rows does: its output keeps the padding rows above it.
  const int selects_rows = stride[2] > 0 && !((shrink_mask >> 2) & 1);
  const int cut = ctx->is_h_split && !every_row && (rows_cut(shape, whole) || selects_rows);
  strideslice_rows_t rows = {0, 0, 0, 0, 0};
  if (cut) {
    const int shrinks_rows = (shrink_mask >> 2) & 1;
    ASSERT(stride[2] > 0 && !shrinks_rows, "rows by %d (shrink %d) cut across row slices", stride[2], shrinks_rows);
    const i32 E = (end_mask >> 2) & 1 || rec.end[2] > whole[2] ? whole[2] : rec.end[2];
    ASSERT(B2 >= 0, "rows from %d", (int)B2);
    rows = strideslice_rows_of(B2, E, stride[2], (i32)info.h_start, shape[2]);
    begin[2] = rows.begin;
    end[2] = rows.end;
    out[2] = rows.rows;
  }
  if (!is_null_shape(shape, 4) && (!cut || rows.count > 0)) {
    // 8-bit slices lie four items to a word: their kernel copies ceil(n / 4)
    // word rows, the float kernel one row per word of items.
    int view[4];
    if (word_view_of(ctx, shape, view)) {
      nodechip_stride_slice_forward_local_fix8b(input, output, shape, rec.shape_size, 0, 0, begin, end, stride, nodes);
    } else {
      end[0] = view[0];
      nodechip_stride_slice_forward_local(input, output, view, rec.shape_size, 0, 0, begin, end, stride, nodes);
    }
  }
  info.id = output_id;
  for (int i = 0; i < 4; i++) info.shape[i] = out[i];
  if (!ctx->is_h_split) {
    info.h_start = 0;
    info.window_rows = (u32)out[2];
  } else if (every_row) {
    info.shape[2] = whole[2];
  } else if (cut) {
    // On the slice holding the last selected row the window goes on past the
    // output's last row, as a strided convolution's does: a row for every
    // stride of the window's rows past that row, which a later windowed
    // layer takes as its bottom padding.
    const i64 left = strideslice_rows_left(&rows, B2, stride[2], &info);
    info.h_start = (u32)rows.first;
    info.window_rows = info.pad_top + (u32)rows.count + (u32)left;
    // A slice holding none of the selected rows computes no row. An output
    // of one row would still list it (a tensor of one row is every slice's
    // whole, local_slice_rows): it lists no rows, so that neither a later
    // layer nor the store takes a row no command wrote.
    if (rows.count == 0) info.shape[2] = 0;
  } else {
    // The one slice of every row, reversed or shrunk along h: its output
    // rows under its padding rows (the window scaled by the stride would
    // count the padding rows as selected, and go below zero reversed).
    info.h_start = 0;
    info.window_rows = info.pad_top + (u32)(out[2] > 0 ? out[2] : 0);
  }
  dynamic_context_local_set_output_info(ctx, slot, &info, output);
}

// The axis from the first input's whole extents against the record's: a
// slice of some of the rows is lower than the output whatever the axis.
static int concat_axis_of(const dynamic_context_t *ctx, u32 k, const int *first_whole, i32 oc, i32 oh, i32 ow) {
  int concat_axis;
  if (k == 1 || first_whole[1] < oc)
    concat_axis = 1;
  else if (first_whole[2] < oh)
    concat_axis = 2;
  else if (first_whole[3] < ow)
    concat_axis = 3;
  else
    concat_axis = 0;
  ASSERT(concat_axis == 1 || concat_axis == 3 || (concat_axis == 2 && !ctx->is_h_split));
  return concat_axis;
}

void dynamic_concat_layer_ctrl(dynamic_context_t *ctx, dynamic_pipe_info_t *slot, cmd_id_node_t *nodes) {
  concat_local_param_t rec;
  dynamic_context_read_record(ctx, &rec, sizeof(rec));
  const u32 head = dynamic_context_read_u32(ctx);
  const u32 output_id = head >> 16, k = head & 0xffff;
  ASSERT(k > 0, "concat of 0 inputs");
  // Half a word of id and a word of address per input, then the output's
  // address: a count the description cannot hold sizes nothing.
  dynamic_context_require_words(ctx, (u64)(k + 1) / 2 + k + 1, 1);
  u32 *ids = (u32 *)malloc(k * sizeof(u32));
  u32 *addrs = (u32 *)malloc(k * sizeof(u32));
  int *shapes = (int *)malloc(k * 4 * sizeof(int));
  const int **shape_ptrs = (const int **)malloc(k * sizeof(int *));
  ASSERT(ids != nullptr && addrs != nullptr && shapes != nullptr && shape_ptrs != nullptr);
  for (u32 i = 0; i < k; i += 2) {
    const u32 w = dynamic_context_read_u32(ctx);
    ids[i] = w & 0xffff;
    if (i + 1 < k) ids[i + 1] = w >> 16;
  }
  // Each address lies in its input's slice, on its elements' word grid (the
  // kernel reads each input from its address, not from where its slice lies).
  for (u32 i = 0; i < k; i++) {
    addrs[i] = dynamic_context_read_u32(ctx);
    dynamic_context_local_input_word(ctx, slot, ids[i], addrs[i]);
  }
  const u32 output = dynamic_context_read_u32(ctx);
  const i32 oc = rec.c, oh = rec.h, ow = rec.w;
  local_tensor_info_t info;
  int first_whole[4] = {0, 0, 0, 0};
  for (u32 i = 0; i < k; i++) {
    // An input named again is taken once (as the eltwise layer takes it):
    // its shape is its first name's.
    u32 first = i;
    for (u32 j = 0; j < i && first == i; j++)
      if (ids[j] == ids[i]) first = j;
    if (first != i)
      memcpy(&shapes[4 * i], &shapes[4 * first], 4 * sizeof(int));
    else
      local_get_input_info(ctx->is_h_split, slot, ids[i], &shapes[4 * i], &info);
    shape_ptrs[i] = &shapes[4 * i];
    if (i == 0) local_whole_extents(&info, &shapes[0], first_whole);
  }
  const int concat_axis = concat_axis_of(ctx, k, first_whole, oc, oh, ow);
  // Along c and w every input holds the slice's rows.
  if (concat_axis != 2)
    for (u32 i = 1; i < k; i++)
      ASSERT(shapes[4 * i + 2] == shapes[2], "input %u holds %d rows, input 0 %d", (unsigned)i, shapes[4 * i + 2],
             shapes[2]);
  // The items of the slice (the last batch slice may hold fewer than
  // n_slice), the rows of the slice along c and w.
  const int out[4] = {shapes[0], oc, concat_axis == 1 || concat_axis == 3 ? shapes[2] : oh, ow};
  local_check_extents("output", out[0], out[1], out[2], out[3], output_id);
  // The kernels copy each input into the output's planes: the inputs' extents
  // (the message's) must be the output's (the record's) but along the axis,
  // where they add up to it. Wider inputs would run into the next rows and
  // past the output's slice.
  i64 along = 0;
  for (u32 i = 0; i < k; i++) {
    for (int a = 1; a < 4; a++)
      ASSERT(a == concat_axis || a == 2 || shapes[4 * i + a] == out[a],
             "input %u of the concat has %d along axis %d, the output %d", (unsigned)i, shapes[4 * i + a], a,
             out[a]);
    along += shapes[4 * i + concat_axis];
  }
  ASSERT(concat_axis == 2 || along == out[concat_axis], "the concat's inputs add up to %lld along axis %d, the output %d",
         (long long)along, concat_axis, out[concat_axis]);
  // Along c and w the output's height is its inputs' (the record's own is
  // what its store and the layers after the group take).
  ASSERT(concat_axis == 2 || oh == first_whole[2], "concat along axis %d: the record's h = %d, must be %d (its inputs' rows)",
         concat_axis, (int)oh, first_whole[2]);
  if (!is_null_shape(out, 4)) {
    int view[4];
    if (word_view_of(ctx, out, view)) {
      nodechip_concat_fix8b_local(concat_axis, (int)k, addrs, output, shape_ptrs, out, nodes);
    } else {
      // The inputs hold the slot's items: their batch in words too.
      for (u32 i = 0; i < k; i++) shapes[4 * i] = view[0];
      nodechip_concat_local(addrs, output, shape_ptrs, (int)k, view, concat_axis, nodes);
    }
  }
  free(ids);
  free(addrs);
  free(shapes);
  free(shape_ptrs);
  info.id = output_id;
  // Cut along h, the output spans the inputs' window (padding rows included);
  // otherwise its rows are the whole height.
  if (!ctx->is_h_split) info.window_rows = (u32)out[2];
  info.shape[1] = oc;
  info.shape[2] = oh;
  info.shape[3] = ow;
  dynamic_context_local_set_output_info(ctx, slot, &info, output);
}

void dynamic_tile_layer_ctrl(dynamic_context_t *ctx, dynamic_pipe_info_t *slot, cmd_id_node_t *nodes) {
  tile_param_t rec;
  dynamic_context_read_record(ctx, &rec, sizeof(rec));
  if (rec.input_is_coeff) {
    fw_log(0, "input is coeff not support in local\n");
    ASSERT(0);
  }
  WORDS_OF({LOCAL_WORD_INPUT_ID, 1, 0}, {LOCAL_WORD_OUTPUT_ID, 1, 0}, {LOCAL_WORD_INPUT, 1, 0},
           {LOCAL_WORD_OUTPUT, 1, 0}, {LOCAL_WORD_UNUSED, rec.multiples_in_record != 0, 0});
  local_operands_t op;
  local_words_read(ctx, slot, words, word_count, &op);
  const u32 input_id = op.input_id, output_id = op.output_id, input = op.input, output = op.output;
  const int bottom_dims = rec.bottom_dims;
  ASSERT(bottom_dims <= 4, "tile of %d dims", bottom_dims);
  int multiples[4] = {1, 1, 1, 1};
  if (rec.multiples_in_record) {
    for (int i = 0; i < 4; i++) multiples[i] = rec.multiples[i];
  } else {
    dynamic_tensor_info_t coeff = {};
    dynamic_context_unpack_shape_tensor(ctx, &coeff, 0);
    ASSERT_FS(coeff.dims == 1 && coeff.shape[0] >= bottom_dims);
    ASSERT(coeff.host_data != nullptr, "multiples of tensor %u have no values", (unsigned)coeff.id);
    const i32 *v = (const i32 *)coeff.host_data;
    for (int i = 0; i < bottom_dims; i++) multiples[i] = (int)v[i];
  }
  local_tensor_info_t info;
  int shape[4], whole[4];
  local_get_input_info(ctx->is_h_split, slot, input_id, shape, &info);
  local_whole_extents(&info, shape, whole);
  // The store writes the slot's items where they came from: no item repeats.
  // Copies of a slice of some of the rows would interleave with the other
  // slices' copies.
  ASSERT(multiples[0] <= 1, "%d copies of %d items", multiples[0], whole[0]);
  // Under row slices the rows after the tile are cut as the group's slices
  // cut them, while copies of the input's rows are the tensor's whole height
  // or interleave with the other slices' copies.
  ASSERT(!(multiples[2] > 1 && ctx->is_h_split), "%d copies of %d of %d rows under row slices", multiples[2],
         shape[2], whole[2]);
  // The copies are counted in int; the slice's copies are a slice.
  for (int i = 0; i < 4; i++)
    ASSERT(multiples[i] >= 0 && local_fits_int((i64)whole[i] * multiples[i]), "dim %d: %d copies of %d", i,
           multiples[i], whole[i]);
  local_check_extents("output", (i64)shape[0] * multiples[0], (i64)shape[1] * multiples[1],
                      (i64)shape[2] * multiples[2], (i64)shape[3] * multiples[3], output_id);
  int out[4];
  for (int i = 0; i < 4; i++) out[i] = whole[i] * multiples[i];
  if (!is_null_shape(shape, 4)) {
    int view[4];
    if (word_view_of(ctx, shape, view))
      nodechip_tile_fix8b_local(input, output, shape, multiples, bottom_dims, 0, 0, 0, nodes);
    else
      nodechip_tile_local(input, output, view, multiples, bottom_dims, 0, 0, 0, nodes);
  }
  info.id = output_id;
  if (multiples[2] > 0) info.window_rows *= (u32)multiples[2];
  for (int i = 0; i < 4; i++) info.shape[i] = out[i];
  info.dtype = rec.coeff_dtype;
  dynamic_context_local_set_output_info(ctx, slot, &info, output);
}

void dynamic_pad_layer_ctrl(dynamic_context_t *ctx, dynamic_pipe_info_t *slot, cmd_id_node_t *nodes) {
  pad_param_t rec;
  dynamic_context_read_record(ctx, &rec, sizeof(rec));
  WORDS_OF({LOCAL_WORD_INPUT_ID, 1, 0}, {LOCAL_WORD_OUTPUT_ID, 1, 0}, {LOCAL_WORD_INPUT, 1, 0},
           {LOCAL_WORD_OUTPUT, 1, 0});
  local_operands_t op;
  local_words_read(ctx, slot, words, word_count, &op);
  const u32 input_id = op.input_id, output_id = op.output_id, input = op.input, output = op.output;
  int paddings[8];
  for (int i = 0; i < 8; i++) paddings[i] = rec.pads[i / 2][i % 2];
  local_tensor_info_t info;
  int shape[4];
  if (rec.paddings_from_tensor) {
    dynamic_tensor_info_t pads = {};
    dynamic_context_unpack_shape_tensor(ctx, &pads, 0);
    ASSERT_FS(pads.shape[0] <= 8);
    ASSERT(pads.host_data != nullptr, "paddings of tensor %u have no values", (unsigned)pads.id);
    local_get_input_info(ctx->is_h_split, slot, input_id, shape, &info);
    // The given pairs pad the last dimensions; they must fit the eight words.
    const i32 first = 2 * ((i32)info.dims - pads.shape[0] / 2);
    ASSERT(first >= 0 && first + pads.shape[0] <= 8, "paddings from word %d, %d of them", (int)first,
           (int)pads.shape[0]);
    memset(paddings, 0, sizeof(paddings));
    memcpy(&paddings[first], pads.host_data, (size_t)pads.shape[0] * sizeof(i32));
  } else {
    local_get_input_info(ctx->is_h_split, slot, input_id, shape, &info);
  }
  int whole[4];
  local_whole_extents(&info, shape, whole);
  // As the global pad: pads are written inside the output, and mirrored pads
  // read inside the tensor.
  const int mode = (int)rec.pad_mode;
  for (int i = 0; i < 8; i++)
    ASSERT(paddings[i] >= 0 && pad_mirror_inside(mode, paddings[i], whole[i / 2]), "dim %d: pads %d, %d of %d in mode %d",
           i / 2, paddings[i & ~1], paddings[i | 1], whole[i / 2], mode);
  // The store writes the slot's items where they came from: no item can be
  // added before or after them. The kernels pad rows and columns only.
  ASSERT(paddings[0] == 0 && paddings[1] == 0, "items padded by %d, %d", paddings[0], paddings[1]);
  ASSERT(paddings[2] == 0 && paddings[3] == 0, "channels padded by %d, %d", paddings[2], paddings[3]);
  // A slice of some of the rows takes the top pad if it holds the first row,
  // the bottom pad if it holds the last; a mirrored pad reads the slice's own
  // rows.
  int kernel_pads[8];
  memcpy(kernel_pads, paddings, sizeof(kernel_pads));
  const int cut = ctx->is_h_split && rows_cut(shape, whole);
  if (cut) {
    if (info.h_start != 0) kernel_pads[4] = 0;
    if ((i64)info.h_start + shape[2] < whole[2]) kernel_pads[5] = 0;
    if (!is_null_shape(shape, 4))
      ASSERT(pad_mirror_inside(mode, kernel_pads[4], shape[2]) && pad_mirror_inside(mode, kernel_pads[5], shape[2]),
             "rows padded by %d, %d from a slice of %d rows in mode %d", kernel_pads[4], kernel_pads[5], shape[2], mode);
  }
  // The padded extents are counted in int; the slice's padded output is a slice.
  for (int i = 0; i < 4; i++)
    ASSERT(local_fits_int((i64)whole[i] + paddings[2 * i] + paddings[2 * i + 1]), "dim %d: %d padded by %d, %d", i,
           whole[i], paddings[2 * i], paddings[2 * i + 1]);
  local_check_extents("output", (i64)shape[0] + kernel_pads[0] + kernel_pads[1],
                      (i64)shape[1] + kernel_pads[2] + kernel_pads[3], (i64)shape[2] + kernel_pads[4] + kernel_pads[5],
                      (i64)shape[3] + kernel_pads[6] + kernel_pads[7], output_id);
  int out[4];
  for (int i = 0; i < 4; i++) out[i] = whole[i] + paddings[2 * i] + paddings[2 * i + 1];
  const int padded[4] = {shape[0] + kernel_pads[0] + kernel_pads[1], shape[1] + kernel_pads[2] + kernel_pads[3],
                         shape[2] + kernel_pads[4] + kernel_pads[5], shape[3] + kernel_pads[6] + kernel_pads[7]};
  local_input_of_no_element_check("pad", shape, padded, input_id, output_id);
  const float value = rec.pad_value;
  const u32 ds = ctx->middle_value->data_size;
  if (!is_null_shape(shape, 4)) {
    if (ds == DSIZE_FP32 || ds == DSIZE_INT32)
      nodechip_pad_local(input, output, shape[0], shape[1], shape[2], shape[3], kernel_pads, mode, value, nodes);
    else if (ds == DSIZE_8)
      nodechip_pad_fix8b_local(input, output, shape[0], shape[1], shape[2], shape[3], kernel_pads, mode,
                               pad_value_byte(value), nodes);
    else
      ASSERT(0);
  }
  info.id = output_id;
  for (int i = 0; i < 4; i++) info.shape[i] = out[i];
  // The top pad moves every later slice down; the window grows by the rows
  // the slice's kernel added.
  if (cut && info.h_start != 0) info.h_start += (u32)paddings[4];
  info.window_rows += (u32)(kernel_pads[4] + kernel_pads[5]);
  dynamic_context_local_set_output_info(ctx, slot, &info, output);
}

void dynamic_reduce_full_layer_ctrl(dynamic_context_t *ctx, dynamic_pipe_info_t *slot, cmd_id_node_t *nodes) {
  ASSERT(ctx->middle_value->data_size == DSIZE_FP32, "dynamic local reduce full only support fp32 now");
  reduce_full_param_t rec;
  dynamic_context_read_record(ctx, &rec, sizeof(rec));
  WORDS_OF({LOCAL_WORD_INPUT_ID, 1, 0}, {LOCAL_WORD_INPUT, 1, 0}, {LOCAL_WORD_OUTPUT_ID, 1, 0},
           {LOCAL_WORD_OUTPUT, 1, 0});
  local_operands_t op;
  local_operands_read(ctx, slot, words, word_count, &op);
  const u32 input = op.input, output_id = op.output_id, output = op.output;
  const u32 keep_dims = (u16)rec.keep_dims, axis_num = (u16)rec.axis_num, method = rec.method;
  local_tensor_info_t &tensor_info = op.info;
  const int *shape = op.shape;
  ASSERT(tensor_info.dims <= 4);
  ASSERT(axis_num <= sizeof(rec.axis_list), "%u axes", (unsigned)axis_num);
  int reduce_axis[4] = {0, 0, 0, 0};
  for (u32 i = 0; i < axis_num; i++) {
    const u32 axis = rec.axis_list[i];
    // An axis past the slice would mark outside the flags.
    ASSERT(axis < 4, "reduce axis %u", (unsigned)axis);
    reduce_axis[axis] = 1;
  }
  ASSERT(!reduce_axis[0] && !reduce_axis[1]);
  int kshape[4] = {1, 1, 1, 1};
  for (u32 i = 0; i < tensor_info.dims; i++) kshape[i] = shape[i];
  // The output keeps the tensor's batch and rows; a slice of some of the rows
  // cannot reduce over all of them.
  int whole[4];
  local_whole_extents(&tensor_info, shape, whole);
  const int cut = ctx->is_h_split && rows_cut(shape, whole);
  ASSERT(!(reduce_axis[2] && cut), "rows %d of %d: a reduction over h cut across row slices", shape[2], whole[2]);
  if (!is_null_shape(kshape, 4)) {
    const dim4_t d = dim4_of(kshape);
    nodechip_reduce_local_onedim(input, output, &d, (int)method, (u8)reduce_axis[3], (u8)reduce_axis[2], nodes);
    // The minimum negates its input in place: negated back (exactly) for the
    // slice's later readers.
    if (method == REDUCE_MIN && has_readers_left(&tensor_info)) {
      tensor_f32_const_prod(input, f32_bits(-1.0f), input, &d, NULL, nodes);
      dynamic_context_local_restored(ctx, input);
    }
  }
  int out[4], dims = 0;
  for (u32 i = 0; i < tensor_info.dims; i++) {
    if (reduce_axis[i] && !keep_dims) continue;
    out[dims++] = reduce_axis[i] ? 1 : i < 3 ? whole[i] : kshape[i];
  }
  for (int i = dims; i < 4; i++) out[i] = 1;
  local_input_of_no_element_check("reduction", kshape, out, op.input_id, output_id);
  tensor_info.id = output_id;
  tensor_info.dims = (u32)dims;
  for (int i = 0; i < dims; i++) tensor_info.shape[i] = out[i];
  // Cut along h, rows that are not reduced keep the slice's window (its
  // padding rows included); otherwise the rows are the third extent.
  if (!ctx->is_h_split) {
    tensor_info.window_rows = (u32)out[2];
  } else if (reduce_axis[2]) {
    tensor_info.pad_top = 0;
    tensor_info.h_start = 0;
    tensor_info.window_rows = (u32)out[2];
  }
  dynamic_context_local_set_output_info(ctx, slot, &tensor_info, output);
}
