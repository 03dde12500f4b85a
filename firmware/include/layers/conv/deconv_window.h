// The geometry of a deconvolution as the convolution that computes it: the
// input with stride - 1 zeros inserted between its rows and columns, each side
// padded by the effective kernel less one less that side's pad (the bottom and
// right also by the output padding), stride 1.
#pragma once

#include "cmd/conv_window.h"

// The window of a deconvolution with a pad of its own on each side.
static inline conv_window_t deconv_window_of(int kh, int kw, int dh, int dw, int pad_h_t, int pad_h_b, int pad_w_l,
                                             int pad_w_r, int stride_h, int stride_w, int output_pad_h,
                                             int output_pad_w) {
  conv_window_t w = conv_window_of_deconv(kh, kw, dh, dw, pad_h_t, pad_w_l, 0, 0, stride_h, stride_w);
  // The bottom and right sides: those of the window with the far pads.
  const conv_window_t far =
      conv_window_of_deconv(kh, kw, dh, dw, pad_h_b, pad_w_r, output_pad_h, output_pad_w, stride_h, stride_w);
  w.pad_b = far.pad_b;
  w.pad_r = far.pad_r;
  return w;
}

// The window's extents with their sign: an axis without output has the
// extent (in - 1) * stride + k_eff - pads + output_pad gives it, zero or
// negative, where conv_window_extent gives 0 (callers refuse a negative
// extent apart from an empty one). The window's stride is 1: an extent is
// its span plus one, no division.
static inline conv_extent_t deconv_window_extent(const conv_window_t *w, i64 input_h, i64 input_w) {
  conv_extent_t e;
  e.kh = conv_kernel_extent(w->kh, w->dh);
  e.kw = conv_kernel_extent(w->kw, w->dw);
  e.oh = conv_axis_span_as<i64>(input_h, w->ins_h, w->pad_t, w->pad_b, e.kh) + 1;
  e.ow = conv_axis_span_as<i64>(input_w, w->ins_w, w->pad_l, w->pad_r, e.kw) + 1;
  return e;
}

// A piece of output columns [ow0, ow0 + ow) of a row whose window passes a
// command's width field: input columns [x0, x0 + w) and the pads around them
// in the inserted row (the zeros before the first and after the last of them
// within the piece's windows, with the row's own pads at its ends), the run
// helper's (conv_run_inserted_of). The piece is the convolution of those
// columns, pl + (w - 1) * stride_w + 1 + pr = ow - 1 + kw_ext columns wide.
// w 0: the piece's windows see only padding (past the input, the output
// padding or the caller's wider output); x0 the nearest column, pl its lead.
typedef struct {
  int ow0, ow, x0, w, pl, pr;
} deconv_cols_t;

static inline deconv_cols_t deconv_cols_of(int ow0, int ow, int stride_w, int kw_ext, int pad_l, int input_w) {
  const conv_run_t r = conv_run_inserted_of(ow0, ow, 1, kw_ext, pad_l, input_w, stride_w - 1);
  const deconv_cols_t c = {ow0, ow, r.first, r.count, r.pad_lo, r.pad_hi};
  return c;
}

// Piece k of `pieces` pieces of a row of output_w columns cut evenly (each at
// most ceil(output_w / pieces) columns).
static inline void deconv_piece_cols(int output_w, int pieces, int k, int *ow0, int *ow) {
  const int b0 = (int)((i64)output_w * k / pieces), b1 = (int)((i64)output_w * (k + 1) / pieces);
  *ow0 = b0;
  *ow = b1 - b0;
}
