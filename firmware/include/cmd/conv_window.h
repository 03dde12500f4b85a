// The geometry of a windowed layer (convolution, deconvolution, pooling) in
// one record, and the one place its extents are derived.
//
// A window of kh x kw taps, dh/dw apart, slides stride_h/stride_w over an
// input that has ins_h/ins_w zeros inserted between neighbouring rows/columns
// (a deconvolution's stride; 0 for a plain convolution) and is padded by
// pad_t/pad_b rows above/below and pad_l/pad_r columns left/right. The
// section counts of a data split travel beside it as conv_secs_info_t.
#pragma once

#include "runtime/types.h"

typedef struct {
  int kh, kw;              // taps
  int dh, dw;              // dilation: distance between taps
  int pad_t, pad_b;        // rows above and below the input
  int pad_l, pad_r;        // columns left and right of the input
  int stride_h, stride_w;  // window step
  int ins_h, ins_w;        // zeros inserted between input rows / columns
} conv_window_t;

// Effective kernel (the input span one window covers) and output extents, in
// 64 bits so that hostile records cannot wrap. An axis whose padded input is
// shorter than its effective kernel has no output: its extent is 0.
typedef struct {
  i64 kh, kw;  // effective kernel: (k - 1) * d + 1
  i64 oh, ow;  // output rows and columns
} conv_extent_t;

// (k - 1) * d + 1: the one spelling of the effective kernel, in the width of
// the caller's arithmetic (one multiply on the ARM core either way).
template <typename T>
static inline T conv_kernel_extent_as(int k, int d) {
  return (T)(k - 1) * d + 1;
}
// In 64 bits, for extents of records not checked yet.
static inline i64 conv_kernel_extent(int k, int d) { return conv_kernel_extent_as<i64>(k, d); }
// In 32 bits, for layer geometry already checked.
static inline int conv_kernel_extent32(int k, int d) { return conv_kernel_extent_as<int>(k, d); }

// What a run of `outputs` outputs, `stride` apart, reads along an axis with
// windows of dk: from the first window's first input to the last window's
// last, pads and inserted zeros included. Not outputs x stride: the last
// window ends dk past its start, so one output under a stride of 9 reads dk
// inputs. Every layer that sizes a section's input rows (the data splits
// and the layers' own plans) counts them so.
template <typename T>
static inline T conv_run_span_as(T outputs, T stride, T dk) {
  return (outputs - 1) * stride + dk;
}
// The real inputs among that span at most, with ins zeros inserted between
// neighbouring inputs (a span of n holds ceil(n / (ins + 1)) of them).
template <typename T>
static inline T conv_run_inputs_as(T outputs, T stride, T dk, T ins) {
  return (conv_run_span_as<T>(outputs, stride, dk) + ins) / (ins + 1);
}

// A run of `outputs` outputs, `stride` apart, whose windows of `extent` read
// only padding (or inserted zeros): convolved over one real row (or column)
// with this leading pad, every window lies in the pad and none reaches the
// real row. As many as the padding the windows lie in, so within its field.
static inline int conv_padding_lead(int outputs, int stride, int extent) {
  return conv_run_span_as<int>(outputs, stride, extent);
}

// The inputs a run of `outputs` outputs from output o0 reads along one axis
// of `extent` inputs with `ins` zeros inserted between neighbours (windows
// of dk, `stride` apart, pad_lo before the input): `count` inputs from
// `first`, and the pads before and after them, the inserted zeros between
// the windows' ends and the nearest inputs included. The far pad goes only
// as far as the last window reaches, so a run's padded length is
// (outputs - 1) * stride + dk and its pads are at most the axis's own (or
// an insertion's). A run wholly in a pad or in the zeros between two inputs
// (no window reaches an input) reads no input: count 0, every window in the
// lead pad (conv_padding_lead, at most the padding it lies in), `first` the
// input nearest to it for a caller that must read one (none of the windows
// reaches it). The one piece helper of every layer that cuts an axis into
// runs.
typedef struct {
  int first, count, pad_lo, pad_hi;
  int padding_only;
} conv_run_t;

// a / b for the run helper: none when b is 1 (no insertions, the common
// case), in 32 bits when a is a non-negative value that fits (the core has
// no divide instruction: a 64-bit quotient is a library call of about a
// hundred instructions, a 32-bit one a few dozen), else as written. The same
// quotient in every case.
static inline i64 conv_run_div(i64 a, int b) {
  if (b == 1) return a;
  if (b > 1 && a >= 0 && a <= (i64)0xffffffffu) return (i64)((u32)a / (u32)b);
  return a / b;
}

static inline conv_run_t conv_run_inserted_of(int o0, int outputs, int stride, int dk, int pad_lo, int extent,
                                              int ins) {
  const int step = ins + 1;
  const i64 s = (i64)o0 * stride - pad_lo;                             // the first window's first position
  const i64 reach = ((i64)o0 + outputs - 1) * stride + dk - pad_lo;   // the last window's end
  const i64 axis = (i64)(extent - 1) * step + 1;                       // the inputs with their insertions
  const i64 lo = s > 0 ? s : 0, hi = reach < axis ? reach : axis;
  const i64 j0 = conv_run_div(lo + ins, step), jl = hi > 0 ? conv_run_div(hi - 1, step) : -1;  // the inputs reached
  conv_run_t r;
  r.padding_only = jl < j0;
  if (r.padding_only) {
    r.first = jl < 0 ? 0 : (int)jl;
    r.count = 0;
    r.pad_lo = conv_padding_lead(outputs, stride, dk);
    r.pad_hi = 0;
    return r;
  }
  r.first = (int)j0;
  r.count = (int)(jl - j0 + 1);
  r.pad_lo = (int)(j0 * step - s);
  r.pad_hi = (int)(reach - (jl * step + 1));
  return r;
}

// The same without insertions.
static inline conv_run_t conv_run_of(int o0, int outputs, int stride, int dk, int pad_lo, int extent) {
  return conv_run_inserted_of(o0, outputs, stride, dk, pad_lo, extent, 0);
}

// What one axis of `in` inputs leaves past its first window: negative when
// the padded (zero-inserted) input is shorter than the effective kernel.
template <typename T>
static inline T conv_axis_span_as(T in, T ins, T pad_lo, T pad_hi, T keff) {
  return (in - 1) * (ins + 1) + 1 + pad_lo + pad_hi - keff;
}

// Output extent of one axis of `in` inputs; strides are positive (callers
// check them first). Spans that fit 32 bits divide in 32 bits: the ARM core
// has no divider and the 64-bit routine costs several times more.
static inline i64 conv_axis_extent(i64 in, i64 ins, i64 pad_lo, i64 pad_hi, i64 keff, int stride) {
  const i64 span = conv_axis_span_as<i64>(in, ins, pad_lo, pad_hi, keff);
  if (span < 0) return 0;
  return (span <= 0x7fffffff ? (i64)((s32)span / stride) : span / stride) + 1;
}

static inline conv_extent_t conv_window_extent(const conv_window_t *w, i64 input_h, i64 input_w) {
  conv_extent_t e;
  e.kh = conv_kernel_extent(w->kh, w->dh);
  e.kw = conv_kernel_extent(w->kw, w->dw);
  e.oh = conv_axis_extent(input_h, w->ins_h, w->pad_t, w->pad_b, e.kh, w->stride_h);
  e.ow = conv_axis_extent(input_w, w->ins_w, w->pad_l, w->pad_r, e.kw, w->stride_w);
  return e;
}

// The same in 32 bits, for geometry already checked (a layer's own asserts
// or a handler's bounds come first): every span fits an int. A negative span
// divides toward zero, as the fixed-point convolutions count (below).
typedef struct {
  int kh, kw, oh, ow;
} conv_extent32_t;
static inline conv_extent32_t conv_window_extent32(const conv_window_t *w, int input_h, int input_w) {
  conv_extent32_t e;
  e.kh = conv_kernel_extent32(w->kh, w->dh);
  e.kw = conv_kernel_extent32(w->kw, w->dw);
  e.oh = conv_axis_span_as<int>(input_h, w->ins_h, w->pad_t, w->pad_b, e.kh) / w->stride_h + 1;
  e.ow = conv_axis_span_as<int>(input_w, w->ins_w, w->pad_l, w->pad_r, e.kw) / w->stride_w + 1;
  return e;
}

// Output extents as the fixed-point convolutions count them, the span's
// quotient truncated toward zero: a padded input short of the window by less
// than a stride still gives one output, by one stride and less than two none,
// by two strides or more a negative count (their handlers refuse a negative
// count, their layers a zero one). For geometry inside the handlers' bounds
// (extents below 2^16, the rest below 2^12).
static inline conv_extent_t conv_window_extent_truncated(const conv_window_t *w, int input_h, int input_w) {
  const conv_extent32_t t = conv_window_extent32(w, input_h, input_w);
  conv_extent_t e;
  e.kh = t.kh;
  e.kw = t.kw;
  e.oh = t.oh;
  e.ow = t.ow;
  return e;
}

// A window with no insertions.
static inline conv_window_t conv_window_of(int kh, int kw, int dh, int dw, int pad_t, int pad_b, int pad_l,
                                           int pad_r, int stride_h, int stride_w) {
  conv_window_t w = {kh, kw, dh, dw, pad_t, pad_b, pad_l, pad_r, stride_h, stride_w, 0, 0};
  return w;
}

// A window with ins_h / ins_w zeros inserted between input rows / columns.
static inline conv_window_t conv_window_inserted(int kh, int kw, int dh, int dw, int pad_t, int pad_b, int pad_l,
                                                 int pad_r, int stride_h, int stride_w, int ins_h, int ins_w) {
  conv_window_t w = {kh, kw, dh, dw, pad_t, pad_b, pad_l, pad_r, stride_h, stride_w, ins_h, ins_w};
  return w;
}

// A deconvolution of stride s, padding p and output padding op per axis, as
// the convolution it is: s - 1 zeros inserted between inputs, k_eff - 1 - p
// pad on each side (plus op after), stride 1. Its output extent is
// (in - 1) * s + k_eff - 2 * p + op.
static inline conv_window_t conv_window_of_deconv(int kh, int kw, int dh, int dw, int pad_h, int pad_w,
                                                  int output_pad_h, int output_pad_w, int stride_h, int stride_w) {
  const int pth = conv_kernel_extent32(kh, dh) - 1 - pad_h, ptw = conv_kernel_extent32(kw, dw) - 1 - pad_w;
  conv_window_t w = {kh, kw, dh, dw, pth, pth + output_pad_h, ptw, ptw + output_pad_w, 1, 1, stride_h - 1,
                     stride_w - 1};
  return w;
}
