// Output sections and input slabs of the float deconvolution and Winograd
// layers; the refusal line of the convolution splits.
#include "layers/conv/conv_sections.h"

#include <stdio.h>

#include "cmd/bd_arith.h"
#include "cmd/local_mem.h"
#include "cmd/tensor_view.h"

// Moves one output section between device memory and local memory when each output row in device
// memory is exactly output_w words long; it is the row_len form below with row_len equal to
// output_w.
void conv_section_move_output(u64 output_addr, int output_c, int output_h, int output_w, int ocg,
                              const conv_section_t *s, gdma_direction_t dir, cmd_id_node_t *node) {
  conv_section_move_output_rows(output_addr, output_c, output_h, output_w, output_w, ocg, s, dir, node);
}

void conv_section_move_output_rows(u64 output_addr, int output_c, int output_h, int output_w, int row_len, int ocg,
                                   const conv_section_t *s, gdma_direction_t dir, cmd_id_node_t *node) {
  // Each channel's local plane holds the section's rows * output_w words, rounded up to EU_NUM so
  // that every channel plane starts aligned; a lane keeps `lanes` of these planes for each item.
  const int plane = (int)align_up((s64)s->rows * output_w, EU_NUM);
  // Device strides use row_len rather than output_w, so a column piece can be moved out of a wider
  // output row.
  const i64 gc = (i64)output_h * row_len, gn = (i64)output_c * gc;
  // Byte address of the section's first word: item n0, channel g * ocg + oc0, row oh0, with 4-byte
  // float words.
  const u64 at = output_addr + 4ull * (u64)((i64)s->n0 * gn + ((i64)s->g * ocg + s->oc0) * gc + (i64)s->oh0 * row_len);
  const int sn = view_stride(gn, s->nc), sc = view_stride(gc, s->ch);
  // The two branches pass the same two layouts and only swap which side is the source: local is
  // plane * lanes per item, plane per channel and output_w per row, while device is sn, sc and
  // row_len.
  if (dir == GDMA_VALUE_DIR_S2L)
    tensor_stride_move_gen_cmd(s->out, 0, at, s->nc, s->ch, s->rows, output_w, sn, sc, row_len, 1,
                               plane * s->lanes, plane, output_w, 1, GDMA_VALUE_FORMAT_FLOAT32, dir, 0, node);
  else
    tensor_stride_move_gen_cmd(s->out, 0, at, s->nc, s->ch, s->rows, output_w, plane * s->lanes, plane, output_w, 1,
                               sn, sc, row_len, 1, GDMA_VALUE_FORMAT_FLOAT32, dir, 0, node);
}

void conv_section_load_input(u32 buf, u64 input_addr, int input_c, int input_h, int input_w, int c0, int ic, int n0,
                             int nc, int row0, int rows, cmd_id_node_t *node) {
  conv_section_load_input_rows(buf, input_addr, input_c, input_h, input_w, input_w, c0, ic, n0, nc, row0, rows, node);
}

void conv_section_load_input_rows(u32 buf, u64 input_addr, int input_c, int input_h, int input_w, int row_len, int c0,
                                  int ic, int n0, int nc, int row0, int rows, cmd_id_node_t *node) {
  // The frame {0, 0, 0, 0, 1, 1} adds no zero border and uses a step of one in both directions, so
  // conv_slab_load needs no fill and issues a single move.
  const conv_slab_t s = {input_addr, input_c, input_h, row_len, c0,
                         ic,         n0,      nc,      row0,    rows, input_w, {0, 0, 0, 0, 1, 1}};
  conv_slab_load(buf, &s, node);
}

void conv_slab_load(u32 buf, const conv_slab_t *s, cmd_id_node_t *node) {
  // row and plane give the framed slab's row length and per-channel area in local memory, which
  // include the zeros around the input and between its spread rows and columns.
  const int row = conv_frame_row(&s->z, s->w), plane = (int)conv_frame_plane(&s->z, s->rows, s->w);
  const i64 gc = (i64)s->h * s->row_len, gn = (i64)s->c * gc;
  const u64 at = s->addr + 4ull * (u64)((i64)s->n0 * gn + (i64)s->c0 * gc + (i64)s->row0 * s->row_len);
  // Each lane holds ceil(ic / NPU_NUM) channel planes.
  const int lanes = (int)ceil_div(s->ic, NPU_NUM);
  // An explicit frame is zero-filled whole before the moves, so the moves write only input words
  // and every slot between and around them stays zero.
  if (conv_frame_explicit(&s->z)) {
    const u32 zero = 0;
    fill_constant_gen_local_cmd_stride(buf, 0, &zero, GDMA_VALUE_FORMAT_FLOAT32, s->nc, s->ic,
                                       conv_frame_rows(&s->z, s->rows), row, plane * lanes, plane, row, 1, node);
  }
  // The input starts zt framed rows down and zl columns in.
  const u32 dst = buf + 4u * (u32)(s->z.zt * row + s->z.zl);
  // With xw of 1 the columns are contiguous, so one move covers every row, each placed xh framed
  // rows after the previous one.
  if (s->z.xw == 1) {
    tensor_stride_move_gen_cmd(dst, 0, at, s->nc, s->ic, s->rows, s->w, view_stride(gn, s->nc),
                               view_stride(gc, s->ic), view_stride(s->row_len, s->rows), 1, plane * lanes, plane,
                               s->z.xh * row, 1, GDMA_VALUE_FORMAT_FLOAT32, GDMA_VALUE_DIR_S2L, 0, node);
    return;
  }
  // Columns xw apart: a move a row, its columns as the move's rows (a move
  // writes its elements' words side by side).
  for (int r = 0; r < s->rows; r++)
    tensor_stride_move_gen_cmd(dst + 4u * (u32)(r * s->z.xh * row), 0, at + 4ull * (u64)((i64)r * s->row_len), s->nc,
                               s->ic, s->w, 1, view_stride(gn, s->nc), view_stride(gc, s->ic), 1, 1, plane * lanes,
                               plane, s->z.xw, 1, GDMA_VALUE_FORMAT_FLOAT32, GDMA_VALUE_DIR_S2L, 0, node);
}

void conv_frame_zero(u32 buf, int n, int c, int lanes, u32 plane, int rows, int w, const conv_frame_t *z,
                     cmd_id_node_t *node) {
  // h and in_w are the input's row and column spans once spread by the steps xh and xw.
  const int row = conv_frame_row(z, w), h = conv_frame_span(rows, z->xh), in_w = conv_frame_span(w, z->xw);
  const dim4_t st = dim4((int)plane * lanes, (int)plane, row, 1);
  // Rows and columns of each side: above, below, left, right.
  const int side[4][4] = {{0, z->zt, 0, row}, {z->zt + h, z->zb, 0, row}, {z->zt, h, 0, z->zl},
                          {z->zt, h, z->zl + in_w, z->zr}};
  // A side with no rows or no columns is skipped, so tensor_fill never receives an empty shape.
  for (int k = 0; k < 4; k++)
    if (side[k][1] > 0 && side[k][3] > 0)
      tensor_fill(local_f32(buf + 4u * (u32)(side[k][0] * row + side[k][2]), st), 0,
                  dim4(n, c, side[k][1], side[k][3]), node);
}

void conv_section_fill(const conv_section_t *s, int output_w, int accumulate, int have_bias, u32 bias_buf,
                       cmd_id_node_t *node) {
  // When accumulating without a bias there is nothing to add, so the section is left as it is.
  if (accumulate && !have_bias) return;
  const dim4_t shape = {s->nc, s->ch, s->rows, output_w};
  const dim4_t dflt = {-1, 0, 0, 0}, bstride = {0, 1, 0, 0};
  const u32 out = LOCAL_ADDR_TAG | s->out, zero = 0;  // the bits of 0.0f
  // Adds the section's own values (when accumulating) or the constant 0 to the bias (broadcast
  // over items, rows and columns by stride {0, 1, 0, 0}) or to the constant 0. A section that does
  // not accumulate therefore becomes its bias or zero.
  atomic_tensor_arithmetic_gen_cmd(accumulate ? out : 0, have_bias ? (LOCAL_ADDR_TAG | bias_buf) : 0, out, &shape, 1,
                                   1, 1, &dflt, have_bias ? &bstride : &dflt, &dflt, TENSOR_OP_ADD, 0, !accumulate,
                                   zero, !have_bias, zero, 0, node);
}

const char *conv_split_refusal_text(char *buf, size_t size, const char *layer, const conv_split_refusal_t *why) {
  // Two refusals are reported: one section's double-buffered weights alone exceed local memory, or
  // the input rows that one output row reads, together with its weights and outputs, do.
  if (why->weights)
    snprintf(buf, size,
             "%s: the weights of one section, a kernel of %lld x %lld over %lld input channels for %lld output lane "
             "rows, need %lld bytes a lane in their two buffers, past local memory's %d",
             layer, (long long)why->kh, (long long)why->kw, (long long)why->ic, (long long)why->lanes,
             (long long)why->bytes, LOCAL_MEM_SIZE);
  else
    snprintf(buf, size,
             "%s: one output row of %lld columns (kernel %lld x %lld) reads %lld input rows x %lld columns: "
             "%lld bytes a lane with its weights and outputs, past local memory's %d",
             layer, (long long)why->out_cols, (long long)why->kh, (long long)why->kw, (long long)why->rows,
             (long long)why->cols, (long long)why->bytes, LOCAL_MEM_SIZE);
  // Returns buf so the caller can pass the text straight to a format argument.
  return buf;
}
