// What the float deconvolution and Winograd layers share: both cut their
// output into sections of output channels, batch items and rows, keep each
// section's output in a local slot, and load slabs of input rows per step of
// input channels. And the line every convolution layer refuses a failed data
// split with.
#pragma once

#include <stddef.h>

#include "cmd/cmd_framework.h"
#include "cmd/conv_window.h"
#include "cmd/data_split.h"
#include "cmd/gdma.h"
#include "cmd/local_areas.h"
#include "cmd/local_mem.h"
#include "runtime/types.h"

// One output section: group g, output channels [oc0, oc0 + ch) of the group
// (lanes lane rows), items [n0, n0 + nc), output rows [oh0, oh0 + rows), held
// at local offset out.
typedef struct {
  int g, oc0, ch, lanes, n0, nc, oh0, rows;
  u32 out;
} conv_section_t;

// Moves a section between the float32 output tensor [n][output_c][output_h]
// [output_w] (ocg output channels a group) and its slot, whose planes are
// EU-aligned: S2L loads the values to add to, L2S stores the result.
void conv_section_move_output(u64 output_addr, int output_c, int output_h, int output_w, int ocg,
                              const conv_section_t *s, gdma_direction_t dir, cmd_id_node_t *node);
// The same for a section of a column piece: its rows output_w floats long, the
// tensor's row_len in device memory (output_addr at the piece's first column).
void conv_section_move_output_rows(u64 output_addr, int output_c, int output_h, int output_w, int row_len, int ocg,
                                   const conv_section_t *s, gdma_direction_t dir, cmd_id_node_t *node);

// The convolution command's pad fields hold CONV_PAD_FIELD_MAX at most. A
// larger pad of the inserted input lies in local memory as a frame of zero
// rows (columns) around a slab; each is an input row (column) of its own, so
// the command inserts stride - 1 zeros after it: it stands for `stride` pad
// rows, and the command is given what is left of the pad.
#define CONV_PAD_FIELD_MAX 15
static inline int conv_zero_steps(int pad, int stride) {
  return pad > CONV_PAD_FIELD_MAX ? (pad - CONV_PAD_FIELD_MAX + stride - 1) / stride : 0;
}

// The command's insertion fields hold CONV_INS_FIELD_MAX zeros at most. A
// larger stride's zeros lie in local memory: its input rows (columns) land
// `stride` rows (columns) apart in a zeroed slab and the command inserts none.
#define CONV_INS_FIELD_MAX 15
static inline int conv_explicit_step(int stride) { return stride - 1 > CONV_INS_FIELD_MAX ? stride : 1; }

// The command's dilation fields hold CONV_DIL_FIELD_MAX + 1 at most. A larger
// dilation's kernel is inflated in local memory: its taps `dilation` apart
// among zero taps, the command's kernel the whole extent at dilation 1.
#define CONV_DIL_FIELD_MAX 15
static inline int conv_inflated(int dilation) { return dilation - 1 > CONV_DIL_FIELD_MAX; }

// The kernel the command is given: kh x kw at dilations dh, dw, or, along an
// axis whose dilation passes its field, the inflated extent at dilation 1;
// its taps in local memory, and the local tap strides of the kernel's own
// rows and columns (kw and 1 when nothing is inflated).
typedef struct {
  int kh, kw, dh, dw, taps, tap_row, tap_col;
} conv_kernel_cmd_t;
static inline conv_kernel_cmd_t conv_kernel_cmd_of(int kh, int kw, int dh, int dw) {
  conv_kernel_cmd_t k;
  k.kh = conv_inflated(dh) ? conv_kernel_extent32(kh, dh) : kh;
  k.kw = conv_inflated(dw) ? conv_kernel_extent32(kw, dw) : kw;
  k.dh = conv_inflated(dh) ? 1 : dh;
  k.dw = conv_inflated(dw) ? 1 : dw;
  k.taps = k.kh * k.kw;
  k.tap_row = (conv_inflated(dh) ? dh : 1) * k.kw;
  k.tap_col = conv_inflated(dw) ? dw : 1;
  return k;
}

// Zero rows above (zt) and below (zb), zero columns left (zl) and right (zr)
// of a slab in local memory; xh (xw): the rows (columns) from one input row
// (column) to the next in it, 1 unless its zeros are inserted in local memory.
typedef struct {
  int zt, zb, zl, zr;
  int xh, xw;
} conv_frame_t;

// A slab of a float32 input tensor [n][c][h][row_len] (addr at the slab's
// first column): rows [row0, row0 + rows) of w columns, channels [c0, c0 +
// ic), items [n0, n0 + nc), in local memory inside its zero frame z, each
// plane of (zt + rows + zb) rows of zl + w + zr columns EU-aligned.
typedef struct {
  u64 addr;
  int c, h;
  i64 row_len;
  int c0, ic, n0, nc, row0, rows, w;
  conv_frame_t z;
} conv_slab_t;

// Rows (columns) of n input rows (columns) x apart in a slab.
static inline int conv_frame_span(int n, int x) { return n > 0 ? (n - 1) * x + 1 : 0; }
static inline int conv_frame_row(const conv_frame_t *z, int w) { return z->zl + conv_frame_span(w, z->xw) + z->zr; }
static inline int conv_frame_rows(const conv_frame_t *z, int rows) {
  return z->zt + conv_frame_span(rows, z->xh) + z->zb;
}
static inline u32 conv_frame_plane(const conv_frame_t *z, int rows, int w) {
  return (u32)align_up((s64)conv_frame_rows(z, rows) * conv_frame_row(z, w), EU_NUM);
}
static inline int conv_frame_explicit(const conv_frame_t *z) { return z->xh > 1 || z->xw > 1; }
// Loads the slab into buf: its frame's place left as it was, or, with zeros
// inserted in local memory, the whole slab zeroed first (on the same engine).
void conv_slab_load(u32 buf, const conv_slab_t *s, cmd_id_node_t *node);
// Zeros over the frame of n x c planes of `plane` elements (lanes lane rows
// an item) holding rows x w input elements inside it, at buf: a
// tensor-engine command each side that has one.
void conv_frame_zero(u32 buf, int n, int c, int lanes, u32 plane, int rows, int w, const conv_frame_t *z,
                     cmd_id_node_t *node);

// Loads input rows [row0, row0 + rows) of channels [c0, c0 + ic) and items
// [n0, n0 + nc) of the float32 input tensor into buf, EU-aligned planes.
void conv_section_load_input(u32 buf, u64 input_addr, int input_c, int input_h, int input_w, int c0, int ic, int n0,
                             int nc, int row0, int rows, cmd_id_node_t *node);
// The same for a column piece: input_w floats of rows row_len long in device
// memory (input_addr at the piece's first column).
void conv_section_load_input_rows(u32 buf, u64 input_addr, int input_c, int input_h, int input_w, int row_len, int c0,
                                  int ic, int n0, int nc, int row0, int rows, cmd_id_node_t *node);

// A section whose rows see no input row: its values are the bias (bias_buf,
// one float per output channel) or zero, added to the values in the slot when
// `accumulate`.
void conv_section_fill(const conv_section_t *s, int output_w, int accumulate, int have_bias, u32 bias_buf,
                       cmd_id_node_t *node);

// The assertion's explanation of a data split that found no plan, naming the
// layer: what did not fit (the weights of one section, or the smallest
// section's input rows x columns), the bytes a lane it needs and local
// memory's size. Written into buf; returns buf.
const char *conv_split_refusal_text(char *buf, size_t size, const char *layer, const conv_split_refusal_t *why);
