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
