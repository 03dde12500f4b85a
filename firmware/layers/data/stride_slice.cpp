// Strided slice and unfold of tensors in device memory.
#include "layers/data/stride_slice.h"

#include "cmd/tensor_view.h"
#include "runtime/assert.h"
#include "runtime/engine_wait.h"
#include "cmd/local_mem.h"
#include "cmd/gdma.h"
#include "cmd/memory_store_mode.h"
#include "cmd/tensor_shape.h"
#include "cmd/tensor_ops.h"
#include "layers/data/transpose.h"
#include "runtime/api/dispatch.h"

// 4N groups of n items.
static inline int ceil4(int n) { return (int)ceil_div(n, 4); }

// The output extent of a range with a positive step, rounded up.
static int steps_in(int begin, int end, int stride) {
  // Takes the exact quotient and rounds it up when truncation drops a fraction. For example, begin
  // 1, end 8 and stride 3 give q = 2.33, so o = 3, the indices 1, 4 and 7; an empty range gives 0.
  const double q = (double)(end - begin) / (double)stride;
  int o = (int)q;
  if ((double)o < q) o++;
  return o;
}

// The strided moves of a slice of four axes (n, c, h, w) of `size`-byte
// elements; dims gives the number of axes sliced (the rest have one element
// each). Issues nothing when an output extent is 0. Strides and offsets are
// counted in 64 bits (a tensor may pass 2^31 elements; a step times an extent
// is capped, never wrapped, and moves nothing when its axis has one index).
static void slice_moves(u64 input, u64 output, int dims, const int *shape, const int *b, const int *o, const int *s,
                        int last_run, gdma_value_format_t format, cmd_id_node_t *node) {
  const u64 size = (u64)get_type_len(format);
  // The input's dense element strides over its first `dims` axes.
  i64 in_stride[4] = {1, 1, 1, 1};
  // Dense strides with the innermost sliced axis at 1: shape (2, 3, 4, 5) with dims 4 gives 60,
  // 20, 5, 1. Axes at or past dims keep 1.
  for (int i = dims - 2; i >= 0; i--) in_stride[i] = api_mul(in_stride[i + 1], shape[i + 1]);
  int move[4] = {1, 1, 1, 1};
  i64 src[4] = {1, 1, 1, 1}, base = 0;
  // base is the element offset of the begin corner, and src[i] is the element step along axis i.
  // Axes past dims keep a move of 1.
  for (int i = 0; i < dims; i++) {
    move[i] = o[i];
    base += api_mul(b[i], in_stride[i]);
    src[i] = api_mul(s[i], in_stride[i]);
  }
  // With a unit w step the run is end - begin, which steps_in also returns for a step of 1.
  if (dims == 4 && s[3] == 1) move[3] = last_run;
  // Any empty or negative extent returns before a move is issued.
  for (int i = 0; i < 4; i++)
    if (move[i] <= 0) return;
  // Each of the o[0] moves carries one n index, with the strided (c, h, w) in the move's n, c and
  // h places. The destination of item k lies k * o[1] * o[2] * o[3] elements in, scaled by size.
  if (dims == 4 && s[3] != 1) {
    // The strided w axis rides in the move's h position: one move per item.
    const int item[4] = {o[1], o[2], o[3], 1};
    const i64 ss[4] = {src[1], src[2], src[3], 1}, ds[4] = {api_mul(o[2], o[3]), o[3], 1, 1};
    const i64 item_bytes = api_mul(api_mul(o[1], o[2]), o[3]);
    for (int k = 0; k < o[0]; k++)
      move_g2g_wide(input + size * (u64)(base + api_mul(k, src[0])), ss, format,
                    output + size * (u64)api_mul(k, item_bytes), ds, format, item, node);
    return;
  }
  // The output is dense over the move's extents: a move of (2, 3, 4, 5) writes with strides 60,
  // 20, 5, 1. All four axes go in a single move.
  const i64 dst[4] = {api_mul(api_mul(move[1], move[2]), move[3]), api_mul(move[2], move[3]), move[3], 1};
  move_g2g_wide(input + size * (u64)base, src, format, output, dst, format, move, node);
}

// Sets begin, step and extent for each of the first shape_size axes, reports the extents if asked,
// then moves 4-byte elements. Axes past shape_size stay at begin 0, extent 1 and step 1.
void nodechip_stride_slice_v2(u64 input, u64 output, int shape_size, int n, int c, int h, int w, int begin_mask,
                              int end_mask, const int *begin, const int *end, const int *stride, int *output_shape,
                              cmd_id_node_t *node) {
  // The step is checked on at most four axes, before shape_size itself is checked.
  for (int i = 0; i < shape_size && i < 4; i++) ASSERT_FS(stride[i] > 0, "stride[%d] = %d, must be at least 1", i, stride[i]);
  ASSERT_FS_FIELD(shape_size >=1 && shape_size <=4, "shape_size", shape_size, "1..4");
  const int shape[4] = {n, c, h, w};
  int b[4] = {0, 0, 0, 0}, o[4] = {1, 1, 1, 1}, s[4] = {1, 1, 1, 1};
  int last_run = 1;
  for (int i = 0; i < shape_size; i++) {
    const int d = shape[i];
    // A set mask bit i ignores the given index: begin becomes 0 and end becomes the extent. A
    // negative index counts from the extent: with d = 10, -3 becomes 7.
    int bi = (begin_mask >> i) & 1 ? 0 : begin[i];
    if (bi < 0) bi += d;
    int ei = (end_mask >> i) & 1 ? d : end[i];
    if (ei < 0) ei += d;
    {
      const int begin = bi, end = ei;
      // end equal to begin passes the check and gives extent 0, so slice_moves issues nothing.
      ASSERT_FS((end - begin) >= 0,
                "axis %d: end %d, must be at least begin %d (negative indices count from the extent %d)", i, end,
                begin, d);
    }
    b[i] = bi;
    s[i] = stride[i];
    o[i] = steps_in(bi, ei, stride[i]);
    if (i == 3) last_run = ei - bi;
  }
  // All four extents are written, so the trailing ones are 1 when shape_size < 4.
  if (output_shape) {
    for (int i = 0; i < 4; i++) output_shape[i] = o[i];
    if (shape_size == 4 && s[3] == 1) output_shape[3] = last_run;
  }
  slice_moves(input, output, shape_size, shape, b, o, s, last_run, GDMA_VALUE_FORMAT_FLOAT32, node);
}

void nodechip_stride_slice(u64 input, u64 output, int shape_size, int n, int c, int h, int w, int begin_mask,
                           int end_mask, const int *begin, const int *end, const int *stride, cmd_id_node_t *node) {
  nodechip_stride_slice_v2(input, output, shape_size, n, c, h, w, begin_mask, end_mask, begin, end, stride, nullptr,
                           node);
}

// Up to four axes go straight to the 4-axis slice. With more, the leading shape_size - 4 axes are
// walked index by index, and each index runs one 4-axis slice of the trailing axes into the next
// free part of output.
void nodechip_stride_slice_md(u64 input, u64 output, const int *shape, int shape_size, int begin_mask, int end_mask,
                              const int *begin, const int *end, const int *stride, cmd_id_node_t *node) {
  ASSERT_FS_FIELD(shape_size <= 8, "shape_size", shape_size, "at most 8");
  if (shape_size <= 4) {
    int s4[4] = {1, 1, 1, 1};
    for (int i = 0; i < shape_size; i++) s4[i] = shape[i];
    nodechip_stride_slice_v2(input, output, shape_size, s4[0], s4[1], s4[2], s4[3], begin_mask, end_mask, begin, end,
                             stride, nullptr, node);
    return;
  }
  const int lead = shape_size - 4;
  int b[4], o[4];
  for (int i = 0; i < lead; i++) {
    // The extent divides by the step.
    ASSERT_FS(stride[i] > 0, "stride[%d] = %d, must be at least 1", i, stride[i]);
    // The mask bit of leading axis i is shape_size - 1 - i. The trailing four axes are passed to
    // the 4-axis slice, which reads their bits as 0 to 3.
    b[i] = (begin_mask >> (shape_size - 1 - i)) & 1 ? 0 : begin[i];
    const int e = (end_mask >> (shape_size - 1 - i)) & 1 ? shape[i] : end[i];
    // A ceiling division: e = 7, b = 1 and stride 3 give 8 / 3 = 2, the indices 1 and 4.
    o[i] = (e - b[i] + stride[i] - 1) / stride[i];
    // An empty leading axis means nothing is moved.
    if (o[i] <= 0) return;
  }
  const int *in = shape + lead;
  // The byte size of one inner 4-axis block of 4-byte elements.
  const u64 inner_bytes = 4u * (u64)in[0] * (u64)in[1] * (u64)in[2] * (u64)in[3];
  int k[4] = {0, 0, 0, 0};
  u64 out = output;
  for (;;) {
    u64 block = 0;
    // The row-major block index of the current leading coordinates. For leading shape (3, 5), b =
    // (1, 0), stride (1, 2) and k = (0, 2), block = 1 * 5 + 4 = 9.
    for (int i = 0; i < lead; i++) block = block * (u64)shape[i] + (u64)(b[i] + k[i] * stride[i]);
    int got[4];
    nodechip_stride_slice_v2(input + inner_bytes * block, out, 4, in[0], in[1], in[2], in[3], begin_mask, end_mask,
                             begin + lead, end + lead, stride + lead, got, node);
    // The output advances by the bytes the slice just reported writing in got.
    out += 4u * (u64)got[0] * (u64)got[1] * (u64)got[2] * (u64)got[3];
    // An odometer over k with the last leading axis fastest. For o = (2, 3), after (1, 2) both
    // digits wrap, i reaches 0 and the walk ends.
    int i = lead;
    while (i > 0) {
      if (++k[i - 1] < o[i - 1]) break;
      k[--i] = 0;
    }
    if (i == 0) return;
  }
}

// The store-mode conversions of an 8-bit slice of `shape` to extents `o` take
// items of at most 2^31 / 4 - 1 bytes (gdma_move_global_1N_and_4N): a longer
// one is refused, before any move (the handler's query of the work bytes
// meets it first).
static void conversions_fit(const int *shape, const int *o, int in_store_mode, int out_store_mode) {
  // convert matches the 8-bit slice's choice: a 4N input whose batch is cut is first expanded
  // whole to 1N bytes.
  const int in_4n = in_store_mode == FW_STORE_MODE_4N, out_4n = out_store_mode == FW_STORE_MODE_4N;
  const int convert = in_4n && o[0] != shape[0];
  if (convert)
    ASSERT_FS(api_mul(api_mul(shape[1], shape[2]), shape[3]) <= 0x7fffffff / 4,
              "8-bit slice: a 4N item of %d x %d x %d bytes to 1N", shape[1], shape[2], shape[3]);
  // Reads as convert ? out_4n : (in_4n != out_4n). After an expansion, the output item is checked
  // only when it goes back to 4N; otherwise it is checked only when the modes differ.
  if (convert ? out_4n : in_4n != out_4n)
    ASSERT_FS(api_mul(api_mul(o[1], o[2]), o[3]) <= 0x7fffffff / 4,
              "8-bit slice: an output item of %d x %d x %d bytes to convert", o[1], o[2], o[3]);
}

void nodechip_stride_slice_fix8b(u64 input, u64 output, u64 buffer, u64 buffer2, u64 *buffer_size, const int *shape,
                                 int shape_size, int in_store_mode, int out_store_mode, int begin_mask, int end_mask,
                                 const int *begin, const int *end, const int *stride, cmd_id_node_t *node) {
  ASSERT_FIELD(in_store_mode != FW_STORE_MODE_2N, "in_store_mode", in_store_mode, "0 (1N) or 2 (4N)");
  ASSERT_FIELD(out_store_mode != FW_STORE_MODE_2N, "out_store_mode", out_store_mode, "0 (1N) or 2 (4N)");
  // The arrays are padded to four axes: more would be read past their end.
  ASSERT_FS_FIELD(shape_size >=1 && shape_size <=4, "shape_size", shape_size, "1..4");
  int s4[4] = {1, 1, 1, 1}, b4[4] = {0, 0, 0, 0}, e4[4] = {1, 1, 1, 1}, t4[4] = {1, 1, 1, 1};
  for (int i = 0; i < shape_size; i++) s4[i] = shape[i], b4[i] = begin[i], e4[i] = end[i], t4[i] = stride[i];
  // A non-null buffer_size asks only for the buffer bytes; nothing is moved.
  if (buffer_size) {
    int o[4];
    for (int i = 0; i < 4; i++) {
      // As the slice computes them: the step divides, so it must be positive.
      ASSERT_FS(t4[i] > 0, "stride[%d] = %d, must be at least 1", i, t4[i]);
      const int bi = (begin_mask >> i) & 1 ? 0 : b4[i];
      const int ei = (end_mask >> i) & 1 ? s4[i] : e4[i];
      o[i] = steps_in(bi, ei, t4[i]);
    }
    // An empty slice needs no buffer.
    for (int i = 0; i < 4; i++)
      if (o[i] <= 0) {
        *buffer_size = 0;
        return;
      }
    conversions_fit(s4, o, in_store_mode, out_store_mode);
    const int in_4n = in_store_mode == FW_STORE_MODE_4N, out_4n = out_store_mode == FW_STORE_MODE_4N;
    // The slice's bytes in a buffer. From a 4N input the batch rounds up to groups of four: o[0] =
    // 5 counts 8 items.
    const u64 out_bytes = (u64)(in_4n ? 4 * (i64)ceil4(o[0]) : o[0]) * (u64)o[1] * (u64)o[2] * (u64)o[3];
    // With an expansion, the buffer holds the whole 1N image of the input, plus the 1N slice
    // before its return to 4N when the output is 4N.
    if (in_4n && o[0] != s4[0])
      *buffer_size = 4u * (u64)ceil4(s4[0]) * (u64)s4[1] * (u64)s4[2] * (u64)s4[3] + (out_4n ? out_bytes : 0);
    else
      *buffer_size = in_store_mode != out_store_mode ? out_bytes : 0;
    return;
  }
  nodechip_stride_slice_v2_fix8b(input, output, buffer, buffer2, 4, in_store_mode, out_store_mode, s4[0], s4[1],
                                 s4[2], s4[3], begin_mask, end_mask, b4, e4, t4, node);
}

void nodechip_stride_slice_v2_fix8b(u64 input, u64 output, u64 buffer, u64 buffer2, int shape_size,
                                    int in_store_mode, int out_store_mode, int n, int c, int h, int w,
                                    int begin_mask, int end_mask, const int *begin, const int *end,
                                    const int *stride, cmd_id_node_t *node) {
  ASSERT_FS_FIELD(shape_size >=1 && shape_size <=4, "shape_size", shape_size, "1..4");
  // Only four axes pass; the line above only bounds the range.
  if (shape_size != 4) ASSERT_FS_FIELD(0, "shape_size", shape_size, "4");
  const int shape[4] = {n, c, h, w};
  int b[4], o[4], s[4];
  int last_run = 1;
  for (int i = 0; i < 4; i++) {
    // The step divides the range: a zero or negative one has no extent.
    ASSERT_FS(stride[i] > 0, "stride[%d] = %d, must be at least 1", i, stride[i]);
    b[i] = (begin_mask >> i) & 1 ? 0 : begin[i];
    const int e = (end_mask >> i) & 1 ? shape[i] : end[i];
    s[i] = stride[i];
    o[i] = steps_in(b[i], e, s[i]);
    if (i == 3) last_run = e - b[i];
    // An empty axis returns before any move.
    if (o[i] <= 0) return;
  }
  const int in_4n = in_store_mode == FW_STORE_MODE_4N, out_4n = out_store_mode == FW_STORE_MODE_4N;
  // Cutting the batch of a 4N input splits its groups of four, so the input goes to 1N first. A
  // whole batch can move as 4N words.
  const int convert = in_4n && o[0] != n;
  const int same = in_4n == out_4n;
  conversions_fit(shape, o, in_store_mode, out_store_mode);
  // Bytes per batch index of the output (one byte per element).
  const int rest = (int)api_mul(api_mul(o[1], o[2]), o[3]);
  if (convert) {
    // In each call in this document, the first address holds 1N bytes and the second 4N words. A
    // last argument of 0 fills the first from the second; 1 does the reverse.
    gdma_move_global_1N_and_4N(buffer, input, n, (int)api_mul(api_mul(c, h), w), 0, node);
    const u64 to = out_4n ? buffer2 : output;
    slice_moves(buffer, to, 4, shape, b, o, s, last_run, GDMA_VALUE_FORMAT_INT8, node);
    if (out_4n) gdma_move_global_1N_and_4N(buffer2, output, o[0], rest, 1, node);
    return;
  }
  // When the modes match, the slice lands in output; otherwise it lands in buffer and is converted
  // afterwards.
  const u64 to = same ? output : buffer;
  if (in_4n) {
    // The batch is whole: groups of four items move as words.
    const int groups[4] = {ceil4(n), c, h, w};
    int og[4] = {ceil4(o[0]), o[1], o[2], o[3]};
    int bg[4] = {b[0] / 4, b[1], b[2], b[3]};
    slice_moves(input, to, 4, groups, bg, og, s, last_run, GDMA_VALUE_FORMAT_FLOAT32, node);
  } else {
    slice_moves(input, to, 4, shape, b, o, s, last_run, GDMA_VALUE_FORMAT_INT8, node);
  }
  if (same) return;
  if (out_4n)
    gdma_move_global_1N_and_4N(buffer, output, o[0], rest, 1, node);
  else
    gdma_move_global_1N_and_4N(output, buffer, o[0], rest, 0, node);
}

// ---- Unfold ----

// Slices the K windows one after another into dst, with the input's shape
// folded to at most three axes around the unfold axis (the axis second, or
// first when it is axis 0).
static void s_slice_n_stack_v2(u64 input, int input_rank, const int *input_shape, int unfold_axis, int unfold_size,
                               int unfold_step, int windows, u64 dst, cmd_id_node_t *node) {
  // Folds the axes before and after the unfold axis into one each. Input (2, 3, 4, 5) with axis 2
  // becomes (6, 4, 5) with axis 1.
  int new_shape[3];
  int dims, axis;
  int before = 1, after = 1;
  for (int i = 0; i < unfold_axis; i++) before *= input_shape[i];
  for (int i = unfold_axis + 1; i < input_rank; i++) after *= input_shape[i];
  if (input_rank <= 2) {
    dims = input_rank;
    axis = unfold_axis;
    for (int i = 0; i < input_rank; i++) new_shape[i] = input_shape[i];
  } else if (unfold_axis == input_rank - 1) {
    dims = 2, axis = 1;
    new_shape[0] = before, new_shape[1] = input_shape[unfold_axis];
    ASSERT_FS(new_shape[0] <= 65535);
  } else if (unfold_axis == 0) {
    dims = 2, axis = 0;
    new_shape[0] = input_shape[0], new_shape[1] = after;
    ASSERT_FS(new_shape[1] <= 65535);
  } else {
    dims = 3, axis = 1;
    new_shape[0] = before, new_shape[1] = input_shape[unfold_axis], new_shape[2] = after;
    ASSERT_FS(new_shape[0] <= 65535);
    ASSERT_FS(new_shape[2] <= 65535);
  }
  int begin[3] = {0, 0, 0}, end[3] = {0, 0, 0};
  const int stride[3] = {1, 1, 1};
  // Every mask bit except the axis's is set, so the other axes keep their full range.
  const int mask = 0xff & ~(1 << axis);
  int window = 1;
  // The elements of one window: (6, 4, 5) with size 2 gives 6 * 2 * 5 = 60.
  for (int i = 0; i < dims; i++) window *= i == axis ? unfold_size : new_shape[i];
  for (int k = 0; k < windows; k++) {
    fix_cmd_node_overflow(node);
    // Window k covers [k * step, k * step + size): step 2 and size 3 give [2, 5) for k = 1.
    begin[axis] = k * unfold_step;
    end[axis] = k * unfold_step + unfold_size;
    // The windows are stored one after another, 4-byte elements each, so dst ends up laid out as
    // (K, before, size, after).
    nodechip_stride_slice_md(input, dst + 4u * (u64)k * (u64)window, new_shape, dims, mask, mask, begin, end, stride,
                             node);
  }
}

void nodechip_unfold(u64 input, int input_rank, const int *input_shape, int unfold_axis, int unfold_size,
                     int unfold_step, u64 buffer, u64 *buffer_size, u64 output, cmd_id_node_t *node) {
  ASSERT_FS_FIELD(input_rank > 0 && input_rank <= (8 - 1), "input_rank", input_rank, "1..7");
  ASSERT_FS_FIELD(unfold_axis >= 0 && unfold_axis < input_rank, "unfold_axis", unfold_axis, "0..%d (input_rank - 1)",
                  input_rank - 1);
  ASSERT_FS_FIELD(unfold_size <= input_shape[unfold_axis], "unfold_size", unfold_size,
                  "at most the unfolded axis's extent %d", input_shape[unfold_axis]);
  ASSERT_FS_FIELD(unfold_step > 0, "unfold_step", unfold_step, "at least 1");
  for (int i = 0; i < input_rank; i++)
    ASSERT_FS(input_shape[i] <= 65535, "input_shape[%d] = %d, must be at most 65535", i, input_shape[i]);
  // Extents are multiplied below: each positive, the products within an int.
  for (int i = 0; i < input_rank; i++)
    ASSERT_FS(input_shape[i] > 0, "input_shape[%d] = %d, must be at least 1", i, input_shape[i]);
  ASSERT_FS_FIELD(unfold_size > 0, "unfold_size", unfold_size, "at least 1");
  // The number of full windows: extent 10, size 3 and step 2 give 7 / 2 + 1 = 4, starting at 0, 2,
  // 4 and 6.
  const int windows = (input_shape[unfold_axis] - unfold_size) / unfold_step + 1;
  i64 before = 1, after = 1;
  for (int i = 0; i < unfold_axis; i++) {
    before *= input_shape[i];
    ASSERT_FS(before <= 0x7fffffff);
  }
  for (int i = unfold_axis + 1; i < input_rank; i++) {
    after *= input_shape[i];
    ASSERT_FS(after <= 0x7fffffff);
  }
  // The input's element count within an int bounds the output's below 2^47.
  ASSERT_FS(before * after <= 0x7fffffff / input_shape[unfold_axis]);
  const i64 output_elems = before * (i64)windows * after * (i64)unfold_size;
  if (buffer_size) {
    *buffer_size = input_rank == 1 ? 0 : 8u * (u64)output_elems;
    return;
  }
  // With one axis, the stacked windows already have the output's (K, size) order.
  if (input_rank == 1) {
    s_slice_n_stack_v2(input, input_rank, input_shape, unfold_axis, unfold_size, unfold_step, windows, output, node);
    return;
  }
  s_slice_n_stack_v2(input, input_rank, input_shape, unfold_axis, unfold_size, unfold_step, windows, buffer, node);
  // The windows lie as (K, P, size, Q); the output is (P, K, Q, size).
  int view[4] = {windows, (int)before, unfold_size, (int)after};
  // The order (1, 0, 3, 2) turns (K, P, size, Q) into (P, K, Q, size).
  int order[4] = {1, 0, 3, 2};
  int dims = 4;
  // Unfolding the last axis leaves Q = 1: the view (K, P, size) with order (1, 0, 2) gives (P, K,
  // size).
  if (unfold_axis == input_rank - 1) {
    view[3] = 1;
    order[0] = 1, order[1] = 0, order[2] = 2;
    dims = 3;
  } else if (unfold_axis == 0) {
    view[1] = unfold_size, view[2] = (int)after, view[3] = 1;
    order[0] = 0, order[1] = 2, order[2] = 1;
    dims = 3;
  }
  {
    const i64 new_shape[4] = {view[0], view[1], view[2], view[3]};
    ASSERT_FS(new_shape[0] * new_shape[1] * new_shape[2] * new_shape[3] == output_elems);
  }
  // The transpose's scratch starts right after the stacked windows in buffer.
  nodechip_transpose(buffer, output, view, order, dims, 4, FW_STORE_MODE_1N, buffer + 4u * (u64)output_elems, nullptr,
                     node);
}
