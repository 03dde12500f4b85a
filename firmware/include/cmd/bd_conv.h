// Convolution-family commands of the tensor engine: float32 convolution (plain,
// kernel strides, unaligned input), the 8-bit and 16-bit fixed-point
// convolutions with kernel and bias strides, the three Winograd forms, the
// depthwise convolutions and the channel sum built on the plain convolution.
//
// A convolution command names four operands: operand 0 the output, 1 the
// input, 2 the weights, 3 the bias; all are tagged local addresses
// (LOCAL_ADDR_TAG | start lane << 19 | offset). Each generator checks its
// arguments, then writes one descriptor directly into the tensor engine's
// window on the caller's node and returns without waiting.
//
// Weights: output channel o lies in lane (s + o) % 64 of the weight address's
// start lane s; input channels are grouped (two per 8-byte unit for float32,
// four per word for 8-bit data) and the four kernel strides count those units:
// kstride0 between input-channel groups, kstride1 between output channels 64
// apart (the same lane), then the row and column strides. 8-bit convolution
// inputs and outputs hold four batch items per word (4N), 16-bit outputs two
// (2N); their strides count words.
#pragma once

#include "cmd/cmd_framework.h"
#include "cmd/bd_desc.h"
#include "cmd/conv_window.h"
#include "cmd/cmd_record.h"

// Largest padded (and zero-inserted) extent of a float convolution command, and
// the bound on the width of the fixed-point and Winograd forms.
#define CONV_MAX_EXTENT 2047
#define CONV_FIX_MAX_W 4096

extern "C" {

// What one command of a convolution-family layer (convolution, Winograd,
// deconvolution, depthwise, pooling) takes of the layer's window, each value
// to fit its command field.
typedef struct {
  const char *layer;          // the layer the refusal names
  i32 pad[4];                 // top, bottom, left, right as the command takes them
  i32 stride_h, stride_w;     // 1 when the command steps by one
  i32 ins_h, ins_w;           // zeros inserted between input rows and columns
  i32 dh, dw;                 // dilations (1: none)
  i64 ic, oc;                 // channels of one command (input, output)
  // The longest rows and columns of one command as its generator measures
  // them, and the most it takes (0: the layer cuts them).
  i64 extent_h, extent_w;
  i64 extent_max;
} conv_fields_t;

// The fields of `w` (pads, strides, insertions, dilations) for `layer`, with
// nothing else past a field's least.
conv_fields_t conv_fields_of(const char *layer, const conv_window_t *w);

// Refuses a window whose command fields cannot hold it, with one line naming
// the layer, the parameter, its value and the field's limit. Layers call it
// before their first command.
void conv_fields_check(const conv_fields_t *f);

// conv_fields_check of conv_fields_of(layer, w).
void conv_window_fields_check(const char *layer, const conv_window_t *w);

// One float32 convolution over the default (EU-aligned) input layout with the
// default weight layout. `weight_const` (f32 bits) stands for every weight when
// `weight_is_const` is set. dh, dw: dilations (1: none); ins_h, ins_w: zeros
// inserted between input rows and columns; kernel_flag: the kernel is rotated
// by 180 degrees (deconvolution); result_add: the result is added to the
// output's previous contents.
void atomic_conv_neuron_gen_cmd(u32 ifmap_addr, u32 ofmap_addr, u32 weight_addr, u32 bias_addr,
                                int input_n, int input_c, int input_h, int input_w, int ins_h,
                                int ins_w, int output_c, int output_h, int output_w,
                                int weight_is_const, u32 weight_const, int kh, int kw, int dh,
                                int dw, int pad_h_top, int pad_h_bottom, int pad_w_l, int pad_w_r,
                                int stride_h, int stride_w, int using_bias, int kernel_flag,
                                int result_add, cmd_id_node_t *node);

// The same with the four kernel strides (input-channel group, output channel,
// row, column).
void atomic_conv_neuron_kernel_stride_gen_cmd(
    u32 ifmap_addr, u32 ofmap_addr, u32 weight_addr, u32 bias_addr, int input_n, int input_c,
    int input_h, int input_w, int ins_h, int ins_w, int output_c, int output_h, int output_w,
    int weight_is_const, u32 weight_const, int kh, int kw, int dh, int dw, int kstride0,
    int kstride1, int opd_param24, int opd_param25, int pad_h_top, int pad_h_bottom, int pad_w_l,
    int pad_w_r, int stride_h, int stride_w, int using_bias, int kernel_flag, int result_add,
    cmd_id_node_t *node);

// atomic_conv_neuron_kernel_stride_gen_cmd's arguments as one record (same
// names, same order) and the generator taking it: a layer issuing many
// commands keeps one record and changes only the fields that differ. The
// checks and the descriptor are the generator's.
typedef struct {
  u32 ifmap_addr, ofmap_addr, weight_addr, bias_addr;
  int input_n, input_c, input_h, input_w, ins_h, ins_w, output_c, output_h, output_w, weight_is_const;
  u32 weight_const;
  int kh, kw, dh, dw, kstride0, kstride1, opd_param24, opd_param25;
  int pad_h_top, pad_h_bottom, pad_w_l, pad_w_r, stride_h, stride_w, using_bias, kernel_flag, result_add;
} conv_kstride_cmd_t;
void atomic_conv_kstride_cmd(const conv_kstride_cmd_t *cmd, cmd_id_node_t *node);

// The same with explicit input strides (n, c, h, w) for an input that is not
// EU-aligned.
void atomic_conv_neuron_unalign_kstride_gen_cmd(
    u32 ifmap_addr, u32 ofmap_addr, u32 weight_addr, u32 bias_addr, int input_n, int input_c,
    int input_h, int input_w, int istride0, int istride1, int opd_param24, int opd_param25,
    int ins_h, int ins_w, int output_c, int output_h, int output_w, int weight_is_const,
    u32 weight_const, int kh, int kw, int dh, int dw, int kstride0, int kstride1, int opd_param26,
    int opd_param27, int pad_h_top, int pad_h_bottom, int pad_w_l, int pad_w_r, int stride_h,
    int stride_w, int using_bias, int kernel_flag, int result_add, cmd_id_node_t *node);

// 8-bit convolution: 4N input (input_mode 0: default layout, 3: the strides
// given), 8-bit weights, 16-bit bias, 8-bit 4N output. dh and dw are passed
// minus one. out_mode: ReLU; rshift: right shift of the accumulated result;
// opd0_sign, opd1_sign, opd2_sign: the input, weights and bias are signed;
// weight_mode 1: default weight layout, 3: the kernel strides given. The word
// after kernel_flag is not read (these commands do not accumulate).
void atomic_conv_neuron_kernel_stride_fix8b_gen_cmd(
    u32 ifmap_addr, u32 ofmap_addr, u32 weight_addr, u32 bias_addr, int input_n, int input_c,
    int input_h, int input_w, int istride0, int istride1, int opd_param24, int opd_param25,
    int ins_h, int ins_w, int output_c, int output_h, int output_w, int weight_is_const,
    u32 weight_const, int kh, int kw, int dh_minus1, int dw_minus1, int kstride0, int kstride1,
    int opd_param26, int opd_param27, int pad_h_top, int pad_h_bottom, int pad_w_l, int pad_w_r,
    int stride_h, int stride_w, int using_bias, int kernel_flag, int unused, int out_mode,
    int rshift, int opd0_sign, int opd1_sign, int opd2_sign, int input_mode, int weight_mode,
    cmd_id_node_t *node);

// The 8-bit form with bias strides (bstride1: halfwords between the biases of
// output channels 64 apart, for a bias that follows each channel's weights) and
// a result precision code.
void atomic_conv_neuron_kernel_stride_bias_stride_fix8b_gen_cmd(
    u32 ifmap_addr, u32 ofmap_addr, u32 weight_addr, u32 bias_addr, int input_n, int input_c,
    int input_h, int input_w, int istride0, int istride1, int opd_param24, int opd_param25,
    int ins_h, int ins_w, int output_c, int output_h, int output_w, int weight_is_const,
    u32 weight_const, int kh, int kw, int dh_minus1, int dw_minus1, int kstride0, int kstride1,
    int opd_param26, int opd_param27, int bstride0, int bstride1, int opd_param28,
    int opd_param29, int pad_h_top, int pad_h_bottom, int pad_w_l, int pad_w_r, int stride_h,
    int stride_w, int using_bias, int kernel_flag, int unused, int out_mode, int rshift,
    int opd0_sign, int opd1_sign, int opd2_sign, int input_mode, int weight_mode, int prec,
    cmd_id_node_t *node);

// 16-bit output twins of the two 8-bit forms (2N output; ostride0: the output's
// batch-pair stride in words).
void atomic_conv_neuron_kernel_stride_fix16b_gen_cmd(
    u32 ifmap_addr, u32 ofmap_addr, u32 weight_addr, u32 bias_addr, int input_n, int input_c,
    int input_h, int input_w, int istride0, int istride1, int opd_param24, int opd_param25,
    int ins_h, int ins_w, int output_c, int output_h, int output_w, int weight_is_const,
    u32 weight_const, int kh, int kw, int dh_minus1, int dw_minus1, int kstride0, int kstride1,
    int opd_param26, int opd_param27, int ostride0, int pad_h_top, int pad_h_bottom, int pad_w_l,
    int pad_w_r, int stride_h, int stride_w, int using_bias, int kernel_flag, int unused,
    int out_mode, int rshift, int opd0_sign, int opd1_sign, int opd2_sign, int input_mode,
    int weight_mode, int prec, cmd_id_node_t *node);
void atomic_conv_neuron_kernel_stride_bias_stride_fix16b_gen_cmd(
    u32 ifmap_addr, u32 ofmap_addr, u32 weight_addr, u32 bias_addr, int input_n, int input_c,
    int input_h, int input_w, int istride0, int istride1, int opd_param24, int opd_param25,
    int ins_h, int ins_w, int output_c, int output_h, int output_w, int weight_is_const,
    u32 weight_const, int kh, int kw, int dh_minus1, int dw_minus1, int kstride0, int kstride1,
    int opd_param26, int opd_param27, int bstride0, int bstride1, int opd_param28,
    int opd_param29, int pad_h_top, int pad_h_bottom, int pad_w_l, int pad_w_r, int stride_h,
    int stride_w, int using_bias, int kernel_flag, int unused, int out_mode, int rshift,
    int opd0_sign, int opd1_sign, int opd2_sign, int input_mode, int weight_mode, int prec,
    cmd_id_node_t *node);

// Winograd F(2x2, 3x3), stride 1, on pre-transformed weights: 16 values per
// input and output channel (4 x 4, float32 or 8-bit).
void atomic_winograd_neuron_gen_cmd(u32 ifmap_addr, u32 ofmap_addr, u32 weight_addr,
                                    u32 bias_addr, int input_n, int input_c, int input_h,
                                    int input_w, int ins_h, int ins_w, int output_c, int output_h,
                                    int output_w, int pad_h_top, int pad_h_bottom, int pad_w_l,
                                    int pad_w_r, int using_bias, int result_add,
                                    cmd_id_node_t *node);
void atomic_winograd_neuron_unaligned_gen_cmd(
    u32 ifmap_addr, u32 ofmap_addr, u32 weight_addr, u32 bias_addr, int input_n, int input_c,
    int input_h, int input_w, int istride0, int istride1, int opd_param24, int opd_param25,
    int ins_h, int ins_w, int output_c, int output_h, int output_w, int pad_h_top,
    int pad_h_bottom, int pad_w_l, int pad_w_r, int using_bias, int result_add,
    cmd_id_node_t *node);
void atomic_winograd_neuron_fix8b_gen_cmd(
    u32 ifmap_addr, u32 ofmap_addr, u32 weight_addr, u32 bias_addr, int input_n, int input_c,
    int input_h, int input_w, int istride0, int istride1, int opd_param24, int opd_param25,
    int ins_h, int ins_w, int output_c, int output_h, int output_w, int pad_h_top,
    int pad_h_bottom, int pad_w_l, int pad_w_r, int using_bias, int result_add, int out_mode,
    int rshift, int opd0_sign, int opd2_sign, int input_mode, cmd_id_node_t *node);

// Depthwise convolution: channel c of the output from channel c of the input
// and its own kh x kw kernel (weights of a channel kh * kw elements apart per
// lane row), one bias value per channel.
void atomic_depthwise_gen_cmd(u32 ifmap_addr, u32 ofmap_addr, u32 weight_addr, u32 bias_addr,
                              int input_n, int input_c, int input_h, int input_w, int output_h,
                              int output_w, int kh, int kw, int pad_h_top, int pad_h_bottom,
                              int pad_w_left, int pad_w_right, int stride_h, int stride_w,
                              int ins0_w, int ins0_h, int using_bias, cmd_id_node_t *node);
void atomic_depthwise_with_dilation_gen_cmd(u32 ifmap_addr, u32 ofmap_addr, u32 weight_addr,
                                            u32 bias_addr, int input_n, int input_c, int input_h,
                                            int input_w, int output_h, int output_w, int kh,
                                            int kw, int pad_h_top, int pad_h_bottom,
                                            int pad_w_left, int pad_w_right, int dh, int dw,
                                            int stride_h, int stride_w, int ins0_w, int ins0_h,
                                            int using_bias, cmd_id_node_t *node);
// 8-bit 4N input and weights, 16-bit bias, 16-bit 2N output.
void atomic_depthwise_fix16b_gen_cmd(u32 ifmap_addr, u32 weight_addr, u32 ofmap_addr,
                                     u32 bias_addr, int input_n, int input_c, int input_h,
                                     int input_w, int output_h, int output_w, int kh, int kw,
                                     int pad_h_top, int pad_h_bottom, int pad_w_left,
                                     int pad_w_right, int stride_h, int stride_w, int ins0_w,
                                     int ins0_h, int is_avg_pooling, int rshift, int using_bias,
                                     int unused0, int opd0_sign, int opd1_sign, int opd2_sign,
                                     int unused1, int out_mode, cmd_id_node_t *node);

// Sums the c channels of a float32 tensor into each of them: a 1 x 1
// convolution with the constant weight 1.0 into one channel, then one back out
// to c channels, in place.
void tensor_sumc_gen_cmd(u32 ifmap_addr, u32 ofmap_addr, int n, int c, int h, int w,
                         cmd_id_node_t *node);
}

// ---- The convolution engine's descriptor ----
// The shapes, strides, operand words and most header fields share the
// element-wise field table of bd_desc.h: operand 0 (the output) is the result
// (BD_N.., BD_RES_.., word BD_WORD_RES), operand 1 (the input, L of a matrix
// product) is BD_OPD0_.., operand 2 (the weights, R, a constant, the pooling
// scale or multiplier) is BD_OPD1_.., operand 3 (the bias) is BD_OPD2_..;
// BD_OPD_NUM holds 3 with a bias and 2 without (pooling: 1 max, 2 average),
// BD_SHIFT2 the fully connected command's shift of the old Y. The fields only
// the convolution engine has (CONV_.., FC_..) are in the same table.

// The header fields of one command (words 1 and 2), each written through its
// declaration; a value wider than its field fails the merge's check.
typedef struct {
  u32 task, subop, operands;
  u32 rshift, lshift, res_add, out_mode, winograd, kernel_flag;
  u32 sign[3];  // descriptor bits 64-66: opd0_sign, opd1_sign, opd2_sign
  u32 prec[4];  // precision codes of operands 0 to 3
  u32 input_const, weight_const;
  u32 output_mode, input_mode, weight_mode;  // stride modes
  u32 result_prec;
} conv_header_t;

// *h = v, field by field: with v a constant the compiler stores each field in
// place, where a copy of the mostly-zero record becomes a library clear.
static inline void conv_header_set(conv_header_t *h, const conv_header_t &v) {
  h->task = v.task;
  h->subop = v.subop;
  h->operands = v.operands;
  h->rshift = v.rshift;
  h->lshift = v.lshift;
  h->res_add = v.res_add;
  h->out_mode = v.out_mode;
  h->winograd = v.winograd;
  h->kernel_flag = v.kernel_flag;
  for (int i = 0; i < 3; i++) h->sign[i] = v.sign[i];
  for (int i = 0; i < 4; i++) h->prec[i] = v.prec[i];
  h->input_const = v.input_const;
  h->weight_const = v.weight_const;
  h->output_mode = v.output_mode;
  h->input_mode = v.input_mode;
  h->weight_mode = v.weight_mode;
  h->result_prec = v.result_prec;
}

// The parameters of one fixed-point convolution command: the 8-bit and 16-bit
// generators and the power-test kernel compose their descriptors from it.
typedef struct {
  u32 ifmap, ofmap, weight, bias;
  int n, ic, ih, iw, istride[4], ins_h, ins_w, oc, oh, ow, weight_is_const;
  u32 weight_const;
  int kh, kw, dh_minus1, dw_minus1, kstride[4];
  int pad[4], stride_h, stride_w, using_bias, kernel_flag, out_mode, rshift, sign[3];
  int input_mode, weight_mode;
} fix_conv_t;

// The operands and window of one command as its descriptor holds them: the
// weight word already the constant where the weights are one, the bias word 0
// without a bias; dilations minus one. Operand 0 is n x oc x oh x ow, operand
// 1 is 1 x ic x ih x iw, operand 2 is 1 x 1 x kh x kw.
typedef struct {
  u32 ifmap, ofmap, weight, bias;
  int n, ic, ih, iw, oc, oh, ow, kh, kw, ins_h, ins_w, dh_minus1, dw_minus1, pad[4], stride_h, stride_w;
} conv_cmd_geom_t;

// Shared by the convolution, pooling and fully connected generators: the
// header fields (words 1-2), the window (words 2-4), and a whole command's
// words 1 to 29 over the default image (header, window, shapes, operands).
// Inline: a generator's header is mostly its form's constants, and their
// merges fold into a few instructions once they are known.
//
// Each part is a field table and its values. A generator that has checked
// every value against its field first (conv_compose_misfit 0: the refusals
// then belong to the generator's cold path, which composes as below with
// the checks) merges them `Fitted`: the same merges in the same order,
// with no refusal path and each value known to fit, so no field's bits are
// masked twice.
static constexpr cmd_field_id_t kConvHeaderFields[] = {
    BD_TASK,           BD_SUBOP,           BD_OPD_NUM,          BD_RSHIFT,           BD_SHIFT2,
    BD_RES_ADD,        CONV_OUT_MODE,      CONV_WINOGRAD,       CONV_KERNEL_FLAG,    BD_OPD0_SIGN,
    BD_OPD1_SIGN,      BD_OPD2_SIGN,       BD_RES_PREC,         BD_OPD0_PREC,        BD_OPD1_PREC,
    BD_OPD2_PREC,      BD_OPD0_CONST,      BD_OPD1_CONST,       BD_RES_STRIDE_MODE,  BD_OPD0_STRIDE_MODE,
    BD_OPD1_STRIDE_MODE, CONV_RESULT_PREC};
static constexpr cmd_field_id_t kConvWindowFields[] = {CONV_INS_W,    CONV_INS_H,      CONV_DW,       CONV_DH,
                                                       CONV_PAD_TOP,  CONV_PAD_BOTTOM, CONV_PAD_LEFT, CONV_PAD_RIGHT,
                                                       CONV_STRIDE_W, CONV_STRIDE_H};
// The operation's shape (n x oc x oh x ow), the input's (1 x ic x ih x iw) and
// the kernel's (1 x 1 x kh x kw).
static constexpr cmd_field_id_t kConvShapeFields[] = {BD_N,      BD_C,      BD_H,      BD_W,
                                                      BD_OPD0_N, BD_OPD0_C, BD_OPD0_H, BD_OPD0_W,
                                                      BD_OPD1_N, BD_OPD1_C, BD_OPD1_H, BD_OPD1_W};

template <size_t N>
struct conv_values_t {
  u32 v[N];
};
static inline __attribute__((always_inline)) conv_values_t<22> conv_header_values(const conv_header_t *h) {
  return {{h->task,        h->subop,      h->operands,    h->rshift,     h->lshift,      h->res_add,
           h->out_mode,    h->winograd,   h->kernel_flag, h->sign[0],    h->sign[1],     h->sign[2],
           h->prec[0],     h->prec[1],    h->prec[2],     h->prec[3],    h->input_const, h->weight_const,
           h->output_mode, h->input_mode, h->weight_mode, h->result_prec}};
}
static inline __attribute__((always_inline)) conv_values_t<10> conv_window_values(const conv_cmd_geom_t *g) {
  return {{(u32)g->ins_w,  (u32)g->ins_h,  (u32)g->dw_minus1, (u32)g->dh_minus1, (u32)g->pad[0],
           (u32)g->pad[1], (u32)g->pad[2], (u32)g->pad[3],    (u32)g->stride_w,  (u32)g->stride_h}};
}
static inline __attribute__((always_inline)) conv_values_t<12> conv_shape_values(const conv_cmd_geom_t *g) {
  return {{(u32)g->n,  (u32)g->oc, (u32)g->oh, (u32)g->ow, 1u,         (u32)g->ic,
           (u32)g->ih, (u32)g->iw, 1u,         1u,         (u32)g->kh, (u32)g->kw}};
}

// The OR of every value's bits above its field's width: 0 when all fit.
template <size_t N>
static inline __attribute__((always_inline)) u32 conv_fields_misfit(const cmd_field_id_t (&fields)[N],
                                                                    const u32 (&values)[N]) {
  u32 misfit = 0;
#pragma GCC unroll 64
  for (size_t i = 0; i < N; i++)
    if (fields[i].len < 32) misfit |= values[i] >> fields[i].len;
  return misfit;
}

// cmd_desc_set_fields's merges, checked (Fitted false) or for values the
// caller has found to fit (true).
template <bool Fitted, size_t N>
static inline __attribute__((always_inline)) void conv_set_fields(u32 *words, const cmd_field_id_t (&fields)[N],
                                                                  const u32 (&values)[N]) {
  if (Fitted) {
#pragma GCC unroll 64
    for (size_t i = 0; i < N; i++)
      if (fields[i].len < 32 && (values[i] >> fields[i].len) != 0) __builtin_unreachable();
  }
  cmd_desc_set_fields(words, fields, values);
}

template <bool Fitted = false>
static inline __attribute__((always_inline)) void conv_desc_header(bd_desc_t *d, const conv_header_t *h) {
  conv_set_fields<Fitted>(d->w, kConvHeaderFields, conv_header_values(h).v);
}

template <bool Fitted = false>
static inline __attribute__((always_inline)) void conv_desc_window(bd_desc_t *d, const conv_cmd_geom_t *g) {
  conv_set_fields<Fitted>(d->w, kConvWindowFields, conv_window_values(g).v);
}

template <bool Fitted = false>
static inline __attribute__((always_inline)) void conv_desc_shapes(bd_desc_t *d, const conv_cmd_geom_t *g) {
  conv_set_fields<Fitted>(d->w, kConvShapeFields, conv_shape_values(g).v);
}

template <bool Fitted = false>
static inline __attribute__((always_inline)) void conv_desc_compose(bd_desc_t *d, const conv_header_t *h,
                                                                    const conv_cmd_geom_t *g) {
  bd_desc_init(d, 1, 29);
  conv_desc_header<Fitted>(d, h);
  conv_desc_window<Fitted>(d, g);
  conv_desc_shapes<Fitted>(d, g);
  bd_desc_word(d, BD_WORD_RES, g->ofmap);
  bd_desc_word(d, BD_WORD_OPD0, g->ifmap);
  bd_desc_word(d, BD_WORD_OPD1, g->weight);
  bd_desc_word(d, BD_WORD_OPD2, g->bias);
}

// Nonzero when some value conv_desc_compose merges does not fit its field.
static inline __attribute__((always_inline)) u32 conv_compose_misfit(const conv_header_t *h,
                                                                    const conv_cmd_geom_t *g) {
  return conv_fields_misfit(kConvHeaderFields, conv_header_values(h).v) |
         conv_fields_misfit(kConvWindowFields, conv_window_values(g).v) |
         conv_fields_misfit(kConvShapeFields, conv_shape_values(g).v);
}

// 1 while a check pass observes the commands it composes: each of them then
// takes the exact check (bd_guard, which notes its operands) whatever a
// generator's inline bound says, so the generators leave the bound
// uncomputed (`conv_bound_unread() || <bound>`).
static inline __attribute__((always_inline)) int conv_bound_unread(void) { return cmd_observed() && cmd_held(); }

// Issues a descriptor every value of which the generator has checked against
// its field and whose operands its bound has found inside (so neither a
// refusal nor the exact check can be due): takes the ids, then has
// `compose(d)` merge the words, `Fitted`, from the generator's own arguments
// (which nothing the slot wait runs can change), and waits for the slot and
// stores them as bd_desc_issue_bounded does. Composing after the call keeps
// the words in registers up to their stores rather than across it.
template <typename Compose>
static inline __attribute__((always_inline)) void conv_issue_composed(cmd_id_node_t *node, Compose compose) {
  u32 ids[2];
  bd_direct_begin(node, ids);
  // (bd_direct_begin refuses an id beyond 16 bits: both fit their fields.)
  if (ids[0] > 0xffffu || ids[1] > 0xffffu) __builtin_unreachable();
  bd_desc_t d;
  compose(&d);
  const u32 defined = d.defined;
  bd_desc_set(&d, BD_FIELD_WAIT_GDMA_ID, ids[1]);
  bd_desc_set(&d, BD_FIELD_OWN_ID, ids[0]);
  if (bd_issue_held()) {
    // A checked command an observer sees: its words stored word by word
    // into a copy (the descriptor stays in registers on the issue's path; a
    // block copy would be a library call) and decoded by the exact check. A
    // record takes the copy's stores.
    if (__builtin_expect(cmd_observed() || cmd_recording(), 0)) {
      // (Copied into the record where its words 1 to the last defined are
      // all stored: the copy checked is the one recorded.)
      u32 copy[BD_WORDS];
      const u32 last = defined == 0 ? 0u : 31u - (u32)__builtin_clz(defined);
      u32 *w = cmd_recording() && defined != 0 && (defined & (defined + 2u)) == 0 ? cmd_record_bd_slot() : nullptr;
      const int placed = w != nullptr;
      if (!placed) w = copy;
#pragma GCC unroll 32
      for (u32 k = 1; k < BD_WORDS; k++) w[k] = d.w[k];
      if (cmd_observed()) bd_guard(w);
      if (placed) cmd_record_bd_placed(w, last, d.w[0]);
      else if (cmd_recording()) {
        copy[0] = d.w[0];
        cmd_record_words(CMD_RECORD_BD, copy, defined, 1);
      }
    }
    return;
  }
  cmd_store_words(BD_CMD_WINDOW, d.w, defined, 1, BD_WORDS - 1);
  bd_direct_end(d.w[0] & ~1u, node);
}

extern "C" {
// The 8-bit kernel-stride convolution's descriptor (words 1-29 defined), with
// the bias-stride and 16-bit forms' differences left to their generators.
void fix_conv_compose(bd_desc_t *d, const fix_conv_t *a);
}

// ---- The operands' bound ----
// The convolution unit's generators bound their operands from their own
// values (already merged into the descriptor's fields, so each within its
// field's width) before the words are issued, in 32-bit arithmetic: each
// operand adds the last byte it can reach (for nonnegative strides) to a
// bound, by OR, so that one compare settles every operand: each ends inside
// its lane exactly when the OR of their last lane offsets is below the lane's
// bytes, and each address is a local one when the OR of their offsets from
// the tag is below local memory's bytes. Extents or strides so large that the
// arithmetic could wrap (none a lane can hold) mark the bound `wide`. An
// empty extent touches nothing, whatever it adds. A bound that does not
// settle the command leaves it to the exact decoding (bd_guard_te, in
// cmd_guard_te.cpp).
typedef struct {
  u32 ends;  // OR of each operand's lane offset of its last byte
  u32 tags;  // OR of each address less the local tag
  u32 wide;  // nonzero: some operand's arithmetic could wrap
} conv_bound_t;

static inline __attribute__((always_inline)) conv_bound_t conv_bound_start() { return conv_bound_t{0, 0, 0}; }
// Lane rows the c channels of an operand at a local address take.
static inline __attribute__((always_inline)) u32 conv_rows(u32 addr, u32 c) {
  return (((addr >> 19) & (NPU_NUM - 1)) + c + NPU_NUM - 1) / NPU_NUM;
}
// An operand of `bytes` (1 to 2^20) from its address.
static inline __attribute__((always_inline)) void conv_bound_bytes(conv_bound_t *b, u32 addr, u32 bytes) {
  b->tags |= addr - LOCAL_ADDR_TAG;
  b->ends |= (addr & (LOCAL_MEM_SIZE - 1)) + bytes - 1;
}
// 1 when every operand added lies inside its lanes.
static inline __attribute__((always_inline)) int conv_bound_inside(const conv_bound_t *b) {
  static_assert(NPU_NUM * LOCAL_MEM_SIZE == LOCAL_MEM_SIZE << 6, "64 lanes");
  return ((((b->tags >> 6) | b->ends) >> 19) | b->wide) == 0;
}
static_assert(LOCAL_MEM_SIZE == 1u << 19, "512 KB lanes");

// A map in the engine's default layout: `words` batch words (items; 8-bit
// and 16-bit data: items / 4 rounded up) of c channels of `plane` words
// (16-bit data: twice the plane), planes aligned to 32 words.
static inline __attribute__((always_inline)) void conv_bound_map(conv_bound_t *b, u32 addr, u32 words, u32 c,
                                                                 u32 plane) {
  const u32 x = words * conv_rows(addr, c), aligned = (plane + EU_NUM - 1) & ~(u32)(EU_NUM - 1);
  b->wide |= (x >> 11) | (aligned >> 17);  // below: (x - 1) * aligned + plane < 2^28 + 2^17
  conv_bound_bytes(b, addr, ((x - 1) * aligned + plane) * 4);
}
// An operand with strides given, in steps of 1 << step_shift bytes (an
// element's bytes and its batch items fit one step; c strides below 2^19,
// the fields' width).
static inline __attribute__((always_inline)) void conv_bound_strided(conv_bound_t *b, u32 addr, u32 n, u32 c, u32 h,
                                                                     u32 w, u32 ns, u32 cs, u32 hs, u32 ws,
                                                                     u32 step_shift) {
  const u32 steps = (n - 1) * ns + (conv_rows(addr, c) - 1) * cs + (h - 1) * hs + (w - 1) * ws + 1;
  // Each product below 2^29 (the c term below 2^25): no wrap; a lane holds
  // fewer than 2^(19 - step_shift) steps.
  b->wide |= ((n | h | w) >> 12) | ((ns | hs | ws) >> 17) | (steps >> (19 - step_shift));
  conv_bound_bytes(b, addr, steps << step_shift);
}
// A float32 feature map in the default layout, or by the strides given
// (null: the default).
static inline __attribute__((always_inline)) void conv_bound_float_map(conv_bound_t *b, u32 addr, int n, int c, int h,
                                                                       int w, const int *st) {
  if (st)
    conv_bound_strided(b, addr, (u32)n, (u32)c, (u32)h, (u32)w, (u32)st[0], (u32)st[1], (u32)st[2], (u32)st[3], 2);
  else
    conv_bound_map(b, addr, (u32)n, (u32)c, (u32)h * (u32)w);
}
// An 8-bit 4N map (four batch items a word) in the default layout (mode 0) or
// by its strides (mode 3; others the exact check decides); `plane_shift` 1
// for 16-bit data (two words a column; widths below 4096).
static inline __attribute__((always_inline)) void conv_bound_fix_map(conv_bound_t *b, u32 addr, int n, int c, int h,
                                                                     int w, int mode, const int *st,
                                                                     u32 plane_shift = 0) {
  const u32 words = ((u32)n + 3) >> 2;
  if (mode == BD_STRIDE_DEFAULT)
    conv_bound_map(b, addr, words, (u32)c, ((u32)h * (u32)w) << plane_shift);
  else if (mode == BD_STRIDE_GIVEN)
    conv_bound_strided(b, addr, words, (u32)c, (u32)h, (u32)w, (u32)st[0], (u32)st[1], (u32)st[2], (u32)st[3], 2);
  else
    b->wide = 1;
}
// Weights of ic input channels (groups of 1 << group_shift a step of
// 1 << step_shift bytes) for oc output channels, in the default layout or by
// the kernel strides (null: the default).
static inline __attribute__((always_inline)) void conv_bound_weights(conv_bound_t *b, u32 addr, int ic, int oc, int kh,
                                                                     int kw, u32 group_shift, u32 step_shift,
                                                                     const int *ks) {
  const u32 groups = ((u32)ic + (1u << group_shift) - 1) >> group_shift;  // below 2^12
  if (ks) {
    conv_bound_strided(b, addr, groups, (u32)oc, (u32)kh, (u32)kw, (u32)ks[0], (u32)ks[1], (u32)ks[2], (u32)ks[3],
                       step_shift);
    return;
  }
  const u32 taps = (u32)kh * (u32)kw, per_row = (taps & 0xffffu) * groups;
  b->wide |= (taps >> 16) | (per_row >> 16);
  conv_bound_bytes(b, addr, (per_row * conv_rows(addr, (u32)oc)) << step_shift);
}
// Values of `size` bytes a channel in its lane, `per_channel` of them, lane
// rows `cs` values apart (cs 0: right after each other); the bias of a
// convolution (one value), the weights of a depthwise one (kh x kw).
static inline __attribute__((always_inline)) void conv_bound_per_channel(conv_bound_t *b, u32 addr, int c,
                                                                         u32 per_channel, u32 cs, u32 size) {
  const u32 rows = conv_rows(addr, (u32)c), step = cs ? cs : per_channel;
  b->wide |= (per_channel >> 17) | (step >> 19);  // below: (rows - 1) * step + per_channel < 2^26
  conv_bound_bytes(b, addr, ((rows - 1) * step + per_channel) * size);
}
// A matrix of `rows` rows over `sections` lanes of `width` elements of
// `size` bytes, rows pitched to 128 bytes (over the sections' lane rows).
static inline __attribute__((always_inline)) void conv_bound_matrix(conv_bound_t *b, u32 addr, u32 rows,
                                                                    u32 sections, u32 width, u32 size) {
  const u32 span = conv_rows(addr, sections) * ((width * size + 127) & ~127u);  // below 2^25
  b->wide |= (rows >> 13) | (span >> 18);
  conv_bound_bytes(b, addr, rows * span);
}
