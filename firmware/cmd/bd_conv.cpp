// Convolution-family generators: float32 convolutions, the fixed-point
// convolutions, Winograd, depthwise and the channel sum. Each checks its
// arguments, composes the 32 words from the default image and issues them by
// the direct-write protocol (bd_desc.h).
#include "cmd/bd_conv.h"

#include <string.h>

#include "runtime/assert.h"

// Header fields of the forms (every field of words 1 and 2 each form defines;
// the operand count, flags, shifts and signs are filled in per command).
static constexpr conv_header_t FLOAT_HEADER = {0, 0, 2, 0, 0, 0, 1, 0, 0, {0, 1, 1}, {2, 2, 2, 2},
                                           0, 0, 0, 0, 1, 2};
// The fixed-point image. fix_conv_header overwrites operands, kernel_flag, the three signs,
// weight_const, rshift, out_mode, input_mode and weight_mode on every command, so only its other
// positions reach the descriptor as given here.
static const conv_header_t FIX_HEADER = {0, 0, 2, 0, 0, 0, 0, 0, 0, {0, 0, 0}, {0, 0, 0, 3},
                                         0, 0, 0, 0, 0, 1};
// The 8-bit Winograd generator overwrites operands, rshift, res_add, out_mode, sign[0], sign[2]
// and input_mode. sign[1], and any winograd setting, keep this image's values for that form.
static const conv_header_t WINOGRAD_FIX_HEADER = {0, 0, 2, 0, 0, 0, 0, 1, 0, {0, 1, 0}, {0, 0, 0, 3},
                                                  0, 0, 0, 0, 1, 2};
// The float depthwise image is tagged BD_TASK_POOL. atomic_depthwise_with_dilation_gen_cmd
// overwrites only its operand count.
static const conv_header_t DEPTHWISE_HEADER = {BD_TASK_POOL, 1, 2, 0, 0, 0, 1, 0, 0, {0, 1, 1}, {2, 2, 2, 2},
                                               0, 0, 0, 0, 0, 2};
// The 16-bit depthwise generator overwrites operands, rshift, out_mode and all three signs. Every
// other position stays as listed here.
static const conv_header_t DEPTHWISE_FIX_HEADER = {BD_TASK_POOL, 1, 2, 0, 0, 0, 0, 0, 0, {0, 0, 0},
                                                   {3, 0, 0, 3}, 0, 0, 0, 3, 0, 2};

// 3 operands with a bias, 2 without. Any non-zero bias flag counts as a bias
// (the bias-stride callers pass their bias mode, 2).
static u32 operands(int using_bias) { return using_bias != 0 ? 3u : 2u; }
// Folds any non-zero value to 1 for the single-bit header flags; for example, result_add 5 becomes
// res_add 1.
static u32 flag(int value) { return value != 0 ? 1u : 0u; }

// Operand 0's batch and channel strides go into their fields, and its row and column strides
// replace whole words. Each caller runs this after the descriptor is composed.
static inline __attribute__((always_inline)) void input_strides(bd_desc_t *d, int s0, int s1, int h, int w) {
  bd_desc_set(d, BD_OPD0_NSTRIDE, (u32)s0);
  bd_desc_set(d, BD_OPD0_CSTRIDE, (u32)s1);
  bd_desc_word(d, BD_WORD_OPD0_HSTRIDE, (u32)h);
  bd_desc_word(d, BD_WORD_OPD0_WSTRIDE, (u32)w);
}

// Operand 1's counterpart of input_strides. Only the unaligned kernel-stride float form calls it,
// after float_conv.
static inline __attribute__((always_inline)) void kernel_strides(bd_desc_t *d, int s0, int s1, int h, int w) {
  bd_desc_set(d, BD_OPD1_NSTRIDE, (u32)s0);
  bd_desc_set(d, BD_OPD1_CSTRIDE, (u32)s1);
  bd_desc_word(d, BD_WORD_OPD1_HSTRIDE, (u32)h);
  bd_desc_word(d, BD_WORD_OPD1_WSTRIDE, (u32)w);
}

// The bias operand's batch and channel strides and its words 28-29.
static inline __attribute__((always_inline)) void bias_strides(bd_desc_t *d, int s0, int s1, int h, int w) {
  // Called by the two bias-stride fixed-point forms after fix_conv_words. The bias's bound still
  // takes only the channel stride (bstride1).
  bd_desc_set(d, BD_OPD2_NSTRIDE, (u32)s0);
  bd_desc_set(d, BD_OPD2_CSTRIDE, (u32)s1);
  bd_desc_word(d, BD_WORD_OPD2_HSTRIDE, (u32)h);
  bd_desc_word(d, BD_WORD_OPD2_WSTRIDE, (u32)w);
}


// ---- The window's fields ----

static inline i64 field_max(cmd_field_id_t f) { return (1ll << f.len) - 1; }

// Zeroes the record first, so ic, oc, extent_h, extent_w and extent_max are all 0. The channel and
// extent checks then pass, and extent_max 0 makes each extent's upper bound the extent itself. The
// window's dh and dw are copied as dilations, not minus one, which is why the checks accept them
// from 1.
conv_fields_t conv_fields_of(const char *layer, const conv_window_t *w) {
  conv_fields_t f;
  memset(&f, 0, sizeof(f));
  f.layer = layer;
  f.pad[0] = w->pad_t, f.pad[1] = w->pad_b, f.pad[2] = w->pad_l, f.pad[3] = w->pad_r;
  f.stride_h = w->stride_h, f.stride_w = w->stride_w;
  f.ins_h = w->ins_h, f.ins_w = w->ins_w;
  f.dh = w->dh, f.dw = w->dw;
  return f;
}

// Whether every value lies in its field (the usual command): tested first,
// without the table the refusal names them from.
static inline int conv_fields_fit(const conv_fields_t *f) {
  // Bitwise & rather than && evaluates all the comparisons without branches; any single false term
  // makes the whole result 0.
  const auto in = [](i64 v, i64 lo, i64 hi) { return (int)(v >= lo) & (int)(v <= hi); };
  // A positive extent_max caps the command's rows and columns. Otherwise the cap is the value
  // itself, so only a negative extent is refused; for example, extent_h 7 with extent_max 0 tests
  // 7 against 0 to 7.
  const i64 extent_hi_h = f->extent_max > 0 ? f->extent_max : f->extent_h;
  const i64 extent_hi_w = f->extent_max > 0 ? f->extent_max : f->extent_w;
  // A field of len bits holds up to 2^len - 1, for example 15 for 4 bits. The dilations are tested
  // against 1 to max + 1 because their fields hold the dilation minus one (float_conv_words passes
  // dh - 1), so a 4-bit field allows dilations 1 to 16.
  return in(f->pad[0], 0, field_max(CONV_PAD_TOP)) & in(f->pad[1], 0, field_max(CONV_PAD_BOTTOM)) &
         in(f->pad[2], 0, field_max(CONV_PAD_LEFT)) & in(f->pad[3], 0, field_max(CONV_PAD_RIGHT)) &
         in(f->stride_h, 0, field_max(CONV_STRIDE_H)) & in(f->stride_w, 0, field_max(CONV_STRIDE_W)) &
         in(f->ins_h, 0, field_max(CONV_INS_H)) & in(f->ins_w, 0, field_max(CONV_INS_W)) &
         in(f->dh, 1, field_max(CONV_DH) + 1) & in(f->dw, 1, field_max(CONV_DW) + 1) &
         in(f->ic, 0, field_max(BD_OPD0_C)) & in(f->oc, 0, field_max(BD_C)) & in(f->extent_h, 0, extent_hi_h) &
         in(f->extent_w, 0, extent_hi_w);
}

// Reports only when conv_fields_fit fails. The same bounds are then listed with names, and each
// field out of range raises its ASSERT in the table's order, under the caller's layer name.
void conv_fields_check(const conv_fields_t *f) {
  // The common path: no table is built and nothing is formatted.
  if (conv_fields_fit(f)) return;
  const struct {
    const char *what;
    i64 value, lo, hi;
  } fields[] = {
      {"top pad", f->pad[0], 0, field_max(CONV_PAD_TOP)},
      {"bottom pad", f->pad[1], 0, field_max(CONV_PAD_BOTTOM)},
      {"left pad", f->pad[2], 0, field_max(CONV_PAD_LEFT)},
      {"right pad", f->pad[3], 0, field_max(CONV_PAD_RIGHT)},
      {"row stride", f->stride_h, 0, field_max(CONV_STRIDE_H)},
      {"column stride", f->stride_w, 0, field_max(CONV_STRIDE_W)},
      {"zeros inserted between rows", f->ins_h, 0, field_max(CONV_INS_H)},
      {"zeros inserted between columns", f->ins_w, 0, field_max(CONV_INS_W)},
      {"row dilation", f->dh, 1, field_max(CONV_DH) + 1},
      {"column dilation", f->dw, 1, field_max(CONV_DW) + 1},
      {"input channels of one command", f->ic, 0, field_max(BD_OPD0_C)},
      {"output channels of one command", f->oc, 0, field_max(BD_C)},
      {"rows of one command", f->extent_h, 0, f->extent_max > 0 ? f->extent_max : f->extent_h},
      {"columns of one command", f->extent_w, 0, f->extent_max > 0 ? f->extent_max : f->extent_w},
  };
  // These bounds repeat conv_fields_fit's one for one. A range changed in one place and not the
  // other would either let a misfit through the fast test or refuse with no field named.
  for (const auto &x : fields)
    ASSERT(x.value >= x.lo && x.value <= x.hi, "%s: %s %lld outside the command's %lld to %lld", f->layer, x.what,
           (long long)x.value, (long long)x.lo, (long long)x.hi);
}

// Checks only the window's values. conv_fields_of leaves the channel and extent fields 0, so those
// always pass here.
void conv_window_fields_check(const char *layer, const conv_window_t *w) {
  const conv_fields_t f = conv_fields_of(layer, w);
  conv_fields_check(&f);
}

// ---- Float32 convolution ----

// The parameters the float forms share; the checks are the callers'.
typedef struct {
  // Addresses of the input, output, weights and bias. bias is used only when using_bias is set;
  // weight is used only when weight_is_const is 0.
  u32 ifmap, ofmap, weight, bias;
  int n, ic, ih, iw, ins_h, ins_w, oc, oh, ow, weight_is_const;
  u32 weight_const;
  // dh and dw hold dilations of at least 1, turned into minus-one values only in float_conv_words.
  // pad is top, bottom, left, right.
  int kh, kw, dh, dw, pad[4], stride_h, stride_w, using_bias, kernel_flag, result_add;
} float_conv_t;

// The float forms' common words: conv_desc_compose from FLOAT_HEADER and the
// command's geometry. Inline, so the header's fixed fields stay constants and
// their merges fold into a few instructions.
static inline __attribute__((always_inline)) void float_conv_words(
    bd_desc_t *d, u32 ifmap, u32 ofmap, u32 weight, u32 bias, int n, int ic, int ih, int iw, int ins_h, int ins_w,
    int oc, int oh, int ow, int weight_is_const, u32 weight_const, int kh, int kw, int dh, int dw, int pad_t, int pad_b,
    int pad_l, int pad_r, int stride_h, int stride_w, int using_bias, int kernel_flag, int result_add, u32 input_mode,
    u32 weight_mode) {
  // The same header float_conv_header builds. It is rebuilt here so that the inlined constant
  // fields fold.
  conv_header_t h;
  conv_header_set(&h, FLOAT_HEADER);
  // 3 operands with a bias, 2 without.
  h.operands = operands(using_bias);
  h.res_add = flag(result_add);
  h.kernel_flag = flag(kernel_flag);
  h.weight_const = flag(weight_is_const);
  h.input_mode = input_mode;
  h.weight_mode = weight_mode;
  // A constant weight takes the weight address's place in the geometry.
  const u32 w = weight_is_const ? weight_const : weight;
  // Without a bias the bias address is composed as 0. The dilations go in minus one, so dh 1
  // composes as 0.
  const conv_cmd_geom_t g = {ifmap, ofmap, w, using_bias ? bias : 0, n, ic, ih, iw, oc, oh, ow, kh, kw, ins_h, ins_w,
                             dh - 1, dw - 1, {pad_t, pad_b, pad_l, pad_r}, stride_h, stride_w};
  conv_desc_compose(d, &h, &g);
}

// The float forms differ in their input and weight modes and in the strides
// their generators add.
static inline __attribute__((always_inline)) void float_conv(bd_desc_t *d, const float_conv_t *a, u32 input_mode,
                                                             u32 weight_mode) {
  // Unpacks the record so float_conv_words sees each field as a separate value.
  float_conv_words(d, a->ifmap, a->ofmap, a->weight, a->bias, a->n, a->ic, a->ih, a->iw, a->ins_h, a->ins_w, a->oc,
                   a->oh, a->ow, a->weight_is_const, a->weight_const, a->kh, a->kw, a->dh, a->dw, a->pad[0],
                   a->pad[1], a->pad[2], a->pad[3], a->stride_h, a->stride_w, a->using_bias, a->kernel_flag,
                   a->result_add, input_mode, weight_mode);
}

// The float forms' bound: the output in the default layout, the input in it
// or by its strides (null), the weights in the default layout or by the
// kernel strides (null: the default), the bias one word a lane row.
static inline __attribute__((always_inline)) int float_conv_inside(const float_conv_t *a, const int *istride,
                                                                   const int *kstride) {
  // A zero result leaves the decision to the exact check that bd_desc_issue_bounded runs.
  conv_bound_t b = conv_bound_start();
  // The output is always bounded in the default layout, whatever the input's mode.
  conv_bound_float_map(&b, a->ofmap, a->n, a->oc, a->oh, a->ow, nullptr);
  conv_bound_float_map(&b, a->ifmap, a->n, a->ic, a->ih, a->iw, istride);
  // Constant weights are not bounded, since their slot holds the constant itself rather than an
  // address.
  if (!a->weight_is_const) conv_bound_weights(&b, a->weight, a->ic, a->oc, a->kh, a->kw, 1, 3, kstride);
  // One 4-byte value per output channel.
  if (a->using_bias) conv_bound_per_channel(&b, a->bias, a->oc, 1, 1, 4);
  return conv_bound_inside(&b);
}

// Needs the generator's argument names in scope. Its order follows float_conv_t's fields, so a
// field added to the struct must be added here in the same place.
#define FLOAT_CONV_ARGS()                                                                            \
  const float_conv_t a = {ifmap_addr, ofmap_addr, weight_addr, bias_addr, input_n, input_c, input_h,  \
                          input_w, ins_h, ins_w, output_c, output_h, output_w, weight_is_const,        \
                          weight_const, kh, kw, dh, dw, {pad_h_top, pad_h_bottom, pad_w_l, pad_w_r},   \
                          stride_h, stride_w, using_bias, kernel_flag, result_add}

// The checks of the float forms, reported under `func`.
#define FLOAT_CONV_CHECKS_AS(func, check_ifmap)                                                   \
  do {                                                                                            \
    if (check_ifmap) ASSERT_FS_AS(func, ifmap_addr % ((1<<(5)) * sizeof(float)) == 0);           \
    ASSERT_FS_AS(func, ofmap_addr % ((1<<(5)) * sizeof(float)) == 0);                            \
    if (!weight_is_const) ASSERT_FS_AS(func, (ofmap_addr / (1<<19)) == (weight_addr / (1<<19))); \
    ASSERT_FS_AS(func, dh > 0);                                                                   \
    ASSERT_FS_AS(func, dw > 0);                                                                   \
    ASSERT_FS_AS(func, (input_h - 1) * (ins_h + 1) + 1 + pad_h_top + pad_h_bottom <= 2047);      \
    ASSERT_FS_AS(func, (input_w - 1) * (ins_w + 1) + 1 + pad_w_l + pad_w_r <= 2047);             \
    ASSERT_FS_AS(func, output_h <= 2047 && output_w <= 2047);                                    \
  } while (0)
// The macro reports under the calling generator. The input and output must sit on 128-byte
// boundaries (32 floats). The output and weights must share one 2^19-byte region. The padded,
// zero-inserted input must stay within 2047; for example, input_h 10, ins_h 1 and pads 1 and 1
// give 9 * 2 + 1 + 2 = 21.
#define FLOAT_CONV_CHECKS(check_ifmap) FLOAT_CONV_CHECKS_AS(__func__, check_ifmap)

// The plain float convolution: input in the default layout and weight mode 1, no strides written
// after composition.
void atomic_conv_neuron_gen_cmd(u32 ifmap_addr, u32 ofmap_addr, u32 weight_addr, u32 bias_addr,
                                int input_n, int input_c, int input_h, int input_w, int ins_h,
                                int ins_w, int output_c, int output_h, int output_w,
                                int weight_is_const, u32 weight_const, int kh, int kw, int dh,
                                int dw, int pad_h_top, int pad_h_bottom, int pad_w_l, int pad_w_r,
                                int stride_h, int stride_w, int using_bias, int kernel_flag,
                                int result_add, cmd_id_node_t *node) {
  // Here the input is aligned as well, so its alignment is checked.
  FLOAT_CONV_CHECKS(1);
  FLOAT_CONV_ARGS();
  bd_desc_t d;
  // Input in the default layout, weights in mode 1.
  float_conv(&d, &a, BD_STRIDE_DEFAULT, 1);
  // When conv_bound_unread() is non-zero, the bound is not computed and the command is issued as
  // inside.
  bd_desc_issue_bounded(&d, node, conv_bound_unread() || float_conv_inside(&a, nullptr, nullptr));
}

// The kernel-stride form's descriptor: the float words, then the kernel's
// strides (the aligned input needs no strides; its words 24-25 carry the
// kernel's row and column strides as well, and the kernel's own words 26-27
// hold them where every other form puts them). `Fitted`: every value was
// found to fit its field first (conv_kstride_issue).
static constexpr cmd_field_id_t kKernelStrideFields[] = {BD_OPD1_NSTRIDE, BD_OPD1_CSTRIDE};

// Builds the header once, so the kernel-stride form can test it for misfits and then compose from
// it.
static inline __attribute__((always_inline)) conv_header_t float_conv_header(int using_bias, int result_add,
                                                                             int kernel_flag, int weight_is_const,
                                                                             u32 input_mode, u32 weight_mode) {
  conv_header_t h;
  conv_header_set(&h, FLOAT_HEADER);
  h.operands = operands(using_bias);
  h.res_add = flag(result_add);
  h.kernel_flag = flag(kernel_flag);
  h.weight_const = flag(weight_is_const);
  h.input_mode = input_mode;
  h.weight_mode = weight_mode;
  return h;
}

// The same choices float_conv_words makes: a constant weight in the weight slot, a zero bias
// address without a bias, and the dilations minus one.
static inline __attribute__((always_inline)) conv_cmd_geom_t conv_kstride_geom(const conv_kstride_cmd_t *c) {
  return conv_cmd_geom_t{c->ifmap_addr, c->ofmap_addr, c->weight_is_const ? c->weight_const : c->weight_addr,
                         c->using_bias ? c->bias_addr : 0, c->input_n, c->input_c, c->input_h, c->input_w,
                         c->output_c, c->output_h, c->output_w, c->kh, c->kw, c->ins_h, c->ins_w, c->dh - 1,
                         c->dw - 1, {c->pad_h_top, c->pad_h_bottom, c->pad_w_l, c->pad_w_r}, c->stride_h,
                         c->stride_w};
}

// Composition comes first, then the stride fields and words, so these writes are the final values
// of those words. With Fitted false, each merged value is checked against its field.
template <bool Fitted>
static inline __attribute__((always_inline)) void conv_kstride_words(bd_desc_t *d, const conv_kstride_cmd_t *c) {
  const conv_header_t h =
      float_conv_header(c->using_bias, c->result_add, c->kernel_flag, c->weight_is_const, BD_STRIDE_DEFAULT,
                        BD_STRIDE_GIVEN);
  const conv_cmd_geom_t g = conv_kstride_geom(c);
  conv_desc_compose<Fitted>(d, &h, &g);
  const u32 strides[] = {(u32)c->kstride0, (u32)c->kstride1};
  // Only the kernel's batch and channel strides go in as fields. The row and column strides are
  // whole words.
  conv_set_fields<Fitted>(d->w, kKernelStrideFields, strides);
  bd_desc_word(d, BD_WORD_OPD1_HSTRIDE, (u32)c->opd_param24);
  bd_desc_word(d, BD_WORD_OPD1_WSTRIDE, (u32)c->opd_param25);
  bd_desc_word(d, BD_WORD_OPD0_HSTRIDE, (u32)c->opd_param24);
  bd_desc_word(d, BD_WORD_OPD0_WSTRIDE, (u32)c->opd_param25);
}

// The form whose bound does not settle it or whose values do not all fit:
// the words composed with each field's check (a misfit refused in the
// fields' order), then the exact check. Out of line, so that the common
// path keeps its values in registers.
static __attribute__((noinline, cold)) void conv_kstride_slow(const conv_kstride_cmd_t *c, cmd_id_node_t *node,
                                                              int inside) {
  // Recomposes with every field checked. The fast path passes inside in, so the bound is not
  // computed twice.
  bd_desc_t d;
  conv_kstride_words<false>(&d, c);
  bd_desc_issue_bounded(&d, node, inside);
}

// The kernel-stride form's checks and descriptor, shared by its generator and
// its record form (both report under the generator's name).
template <typename Slow>
static inline __attribute__((always_inline)) void conv_kstride_issue(const conv_kstride_cmd_t *c,
                                                                     cmd_id_node_t *node, Slow slow) {
  // Local copies under the generator's argument names, so that FLOAT_CONV_CHECKS_AS resolves its
  // names against the record.
  const u32 ifmap_addr = c->ifmap_addr, ofmap_addr = c->ofmap_addr, weight_addr = c->weight_addr;
  const int weight_is_const = c->weight_is_const, dh = c->dh, dw = c->dw, input_h = c->input_h,
            input_w = c->input_w, ins_h = c->ins_h, ins_w = c->ins_w, pad_h_top = c->pad_h_top,
            pad_h_bottom = c->pad_h_bottom, pad_w_l = c->pad_w_l, pad_w_r = c->pad_w_r, output_h = c->output_h,
            output_w = c->output_w;
  // Both the positional and the record form report under the positional generator's name.
  FLOAT_CONV_CHECKS_AS("atomic_conv_neuron_kernel_stride_gen_cmd", 1);
  const conv_header_t h =
      float_conv_header(c->using_bias, c->result_add, c->kernel_flag, c->weight_is_const, BD_STRIDE_DEFAULT,
                        BD_STRIDE_GIVEN);
  const conv_cmd_geom_t g = conv_kstride_geom(c);
  const u32 strides[] = {(u32)c->kstride0, (u32)c->kstride1};
  // Any bit set means some header, geometry or kernel-stride value would not fit its field, and
  // the cold path recomposes with each field checked.
  const u32 misfit = conv_compose_misfit(&h, &g) | conv_fields_misfit(kKernelStrideFields, strides);
  // The record re-expressed for float_conv_inside, which knows only float_conv_t.
  const float_conv_t a = {c->ifmap_addr, c->ofmap_addr, c->weight_addr, c->bias_addr, c->input_n, c->input_c,
                          c->input_h, c->input_w, c->ins_h, c->ins_w, c->output_c, c->output_h, c->output_w,
                          c->weight_is_const, c->weight_const, c->kh, c->kw, c->dh, c->dw,
                          {c->pad_h_top, c->pad_h_bottom, c->pad_w_l, c->pad_w_r}, c->stride_h, c->stride_w,
                          c->using_bias, c->kernel_flag, c->result_add};
  // The weights are bounded by the kernel strides (batch, channel, row, column). The input stays
  // in the default layout, so its stride pointer is null.
  const int ks[4] = {c->kstride0, c->kstride1, c->opd_param24, c->opd_param25};
  // The same short circuit as the plain form: conv_bound_unread() non-zero skips the bound.
  const int inside = conv_bound_unread() || float_conv_inside(&a, nullptr, ks);
  // The cold path gets inside as computed, so a command that only misfits still issues with inside
  // 1.
  if (__builtin_expect(misfit != 0 || !inside, 0)) {
    slow(inside);
    return;
  }
  // The words from the record read anew (nothing runs in between, so the
  // values are the ones just checked): the checks' values need not be kept.
  __asm__ volatile("" ::: "memory");
  bd_desc_t d;
  conv_kstride_words<true>(&d, c);
  // inside is 1 here because the bound has already settled it.
  bd_desc_issue_bounded(&d, node, 1);
}

// Argument order of conv_kstride_cmd_t: the kernel strides and opd_param24/25 sit between the
// dilations and the pads.
#define CONV_KSTRIDE_RECORD()                                                                                   \
  const conv_kstride_cmd_t c = {ifmap_addr, ofmap_addr, weight_addr, bias_addr, input_n, input_c, input_h,        \
                                input_w, ins_h, ins_w, output_c, output_h, output_w, weight_is_const,              \
                                weight_const, kh, kw, dh, dw, kstride0, kstride1, opd_param24, opd_param25,        \
                                pad_h_top, pad_h_bottom, pad_w_l, pad_w_r, stride_h, stride_w, using_bias,         \
                                kernel_flag, result_add}

// The positional form's cold path: its record built only here.
static __attribute__((noinline, cold)) void conv_kstride_args_slow(
    u32 ifmap_addr, u32 ofmap_addr, u32 weight_addr, u32 bias_addr, int input_n, int input_c, int input_h,
    int input_w, int ins_h, int ins_w, int output_c, int output_h, int output_w, int weight_is_const,
    u32 weight_const, int kh, int kw, int dh, int dw, int kstride0, int kstride1, int opd_param24, int opd_param25,
    int pad_h_top, int pad_h_bottom, int pad_w_l, int pad_w_r, int stride_h, int stride_w, int using_bias,
    int kernel_flag, int result_add, cmd_id_node_t *node, int inside) {
  // The record is rebuilt only on the cold path, so the common path's lambda merely forwards the
  // arguments.
  CONV_KSTRIDE_RECORD();
  // Shares the record form's cold path.
  conv_kstride_slow(&c, node, inside);
}

// The positional generator builds its record on its own frame. The cold lambda forwards the raw
// arguments rather than that record.
void atomic_conv_neuron_kernel_stride_gen_cmd(
    u32 ifmap_addr, u32 ofmap_addr, u32 weight_addr, u32 bias_addr, int input_n, int input_c,
    int input_h, int input_w, int ins_h, int ins_w, int output_c, int output_h, int output_w,
    int weight_is_const, u32 weight_const, int kh, int kw, int dh, int dw, int kstride0,
    int kstride1, int opd_param24, int opd_param25, int pad_h_top, int pad_h_bottom, int pad_w_l,
    int pad_w_r, int stride_h, int stride_w, int using_bias, int kernel_flag, int result_add,
    cmd_id_node_t *node) {
  CONV_KSTRIDE_RECORD();
  // The lambda captures by reference and runs only when a value misfits or the bound does not
  // settle the command.
  conv_kstride_issue(&c, node, [&](int inside) {
    conv_kstride_args_slow(ifmap_addr, ofmap_addr, weight_addr, bias_addr, input_n, input_c, input_h, input_w,
                           ins_h, ins_w, output_c, output_h, output_w, weight_is_const, weight_const, kh, kw, dh,
                           dw, kstride0, kstride1, opd_param24, opd_param25, pad_h_top, pad_h_bottom, pad_w_l,
                           pad_w_r, stride_h, stride_w, using_bias, kernel_flag, result_add, node, inside);
  });
}

// The record form: its cold path works on the caller's record directly.
void atomic_conv_kstride_cmd(const conv_kstride_cmd_t *c, cmd_id_node_t *node) {
  conv_kstride_issue(c, node, [&](int inside) { conv_kstride_slow(c, node, inside); });
}

// The float form with both the input and the kernel laid out by given strides.
void atomic_conv_neuron_unalign_kstride_gen_cmd(
    u32 ifmap_addr, u32 ofmap_addr, u32 weight_addr, u32 bias_addr, int input_n, int input_c,
    int input_h, int input_w, int istride0, int istride1, int opd_param24, int opd_param25,
    int ins_h, int ins_w, int output_c, int output_h, int output_w, int weight_is_const,
    u32 weight_const, int kh, int kw, int dh, int dw, int kstride0, int kstride1, int opd_param26,
    int opd_param27, int pad_h_top, int pad_h_bottom, int pad_w_l, int pad_w_r, int stride_h,
    int stride_w, int using_bias, int kernel_flag, int result_add, cmd_id_node_t *node) {
  // The input is read by its strides, so its alignment is not checked; the output and weights
  // still are.
  FLOAT_CONV_CHECKS(0);
  FLOAT_CONV_ARGS();
  bd_desc_t d;
  // Both the input and the weights are given by strides.
  float_conv(&d, &a, BD_STRIDE_GIVEN, BD_STRIDE_GIVEN);
  // Stride fields and words are written over the composed descriptor. These writes are not checked
  // against their fields.
  input_strides(&d, istride0, istride1, opd_param24, opd_param25);
  kernel_strides(&d, kstride0, kstride1, opd_param26, opd_param27);
  // The stride arrays in the batch, channel, row, column order that float_conv_inside reads.
  const int is[4] = {istride0, istride1, opd_param24, opd_param25}, ks[4] = {kstride0, kstride1, opd_param26, opd_param27};
  bd_desc_issue_bounded(&d, node, conv_bound_unread() || float_conv_inside(&a, is, ks));
}

// ---- Fixed-point convolution ----

// The input's and the kernel's batch and channel strides.
static constexpr cmd_field_id_t kInputStrideFields[] = {BD_OPD0_NSTRIDE, BD_OPD0_CSTRIDE};

// (`flags` 0: the flags, which always fit, left at 0, for the fields' check.)
static inline __attribute__((always_inline)) conv_header_t fix_conv_header(const fix_conv_t *a, bool flags = true) {
  // The default is the full header for composition. fix_conv_misfit passes false, because 0 or 1
  // always fits a one-bit flag.
  conv_header_t h;
  conv_header_set(&h, FIX_HEADER);
  if (flags) {
    h.operands = operands(a->using_bias);
    h.kernel_flag = flag(a->kernel_flag);
    // Each operand's sign bit is folded to 0 or 1 separately.
    for (int i = 0; i < 3; i++) h.sign[i] = flag(a->sign[i]);
    h.weight_const = flag(a->weight_is_const);
  }
  // These four values are not folded, so a value too wide for its field shows up in
  // fix_conv_misfit.
  h.rshift = (u32)a->rshift;
  h.out_mode = (u32)a->out_mode;
  h.input_mode = (u32)a->input_mode;
  h.weight_mode = (u32)a->weight_mode;
  return h;
}

// The fixed-point record already holds the dilations minus one. A constant weight keeps only its
// low byte, sign-extended; for example, weight_const 0x1ff becomes 0xff, which is -1, stored as
// 0xffffffff.
static inline __attribute__((always_inline)) conv_cmd_geom_t fix_conv_geom(const fix_conv_t *a) {
  // A constant weight is the 8-bit value sign-extended to the word.
  const u32 weight = a->weight_is_const ? (u32)(i32)(s8)(a->weight_const & 0xffu) : a->weight;
  return conv_cmd_geom_t{a->ifmap, a->ofmap, weight, a->using_bias ? a->bias : 0, a->n, a->ic, a->ih, a->iw,
                         a->oc, a->oh, a->ow, a->kh, a->kw, a->ins_h, a->ins_w, a->dh_minus1, a->dw_minus1,
                         {a->pad[0], a->pad[1], a->pad[2], a->pad[3]}, a->stride_h, a->stride_w};
}

// Inline in the fixed-point generators, whose records are built from their
// arguments: the record's fields go straight into the merges. `Fitted`:
// every value was found to fit its field (fix_conv_misfit 0).
template <bool Fitted = false>
static inline __attribute__((always_inline)) void fix_conv_words(bd_desc_t *d, const fix_conv_t *a) {
  // With Fitted false, as in fix_conv_compose and the slow paths, each merge checks its field;
  // with true, the checks are skipped.
  const conv_header_t h = fix_conv_header(a);
  const conv_cmd_geom_t g = fix_conv_geom(a);
  conv_desc_compose<Fitted>(d, &h, &g);
  // Only the batch and channel strides of the input and kernel are field merges. Their row and
  // column strides replace whole words.
  const u32 is[] = {(u32)a->istride[0], (u32)a->istride[1]}, ks[] = {(u32)a->kstride[0], (u32)a->kstride[1]};
  conv_set_fields<Fitted>(d->w, kInputStrideFields, is);
  bd_desc_word(d, BD_WORD_OPD0_HSTRIDE, (u32)a->istride[2]);
  bd_desc_word(d, BD_WORD_OPD0_WSTRIDE, (u32)a->istride[3]);
  conv_set_fields<Fitted>(d->w, kKernelStrideFields, ks);
  bd_desc_word(d, BD_WORD_OPD1_HSTRIDE, (u32)a->kstride[2]);
  bd_desc_word(d, BD_WORD_OPD1_WSTRIDE, (u32)a->kstride[3]);
}

// Nonzero when some value fix_conv_words merges does not fit its field.
static inline __attribute__((always_inline)) u32 fix_conv_misfit(const fix_conv_t *a) {
  // Leaves the flags 0 and tests the same geometry and stride fields that fix_conv_words merges.
  const conv_header_t h = fix_conv_header(a, false);
  const conv_cmd_geom_t g = fix_conv_geom(a);
  const u32 is[] = {(u32)a->istride[0], (u32)a->istride[1]}, ks[] = {(u32)a->kstride[0], (u32)a->kstride[1]};
  // Any set bit sends the command to the checked, cold path.
  return conv_compose_misfit(&h, &g) | conv_fields_misfit(kInputStrideFields, is) |
         conv_fields_misfit(kKernelStrideFields, ks);
}

// An out-of-line entry that always composes with each field checked.
void fix_conv_compose(bd_desc_t *d, const fix_conv_t *a) { fix_conv_words<false>(d, a); }


// The fixed-point forms' bound: the input by its mode, the weights in the
// default layout (mode 1) or by the kernel strides (mode 3), the 16-bit bias
// `bias_cs` halfwords a lane row, the output 8-bit (or, `out16`, 16-bit) in
// the default layout.
static inline __attribute__((always_inline)) int fix_conv_inside(const fix_conv_t *a, u32 bias_cs, u32 out16) {
  // A zero result leaves the decision to the exact check in bd_desc_issue_bounded.
  conv_bound_t b = conv_bound_start();
  // The output is always in the default layout; out16 selects its element width.
  conv_bound_fix_map(&b, a->ofmap, a->n, a->oc, a->oh, a->ow, BD_STRIDE_DEFAULT, nullptr, out16);
  // The input is bounded by its own mode, with the given strides used for a strided mode.
  conv_bound_fix_map(&b, a->ifmap, a->n, a->ic, a->ih, a->iw, a->input_mode, a->istride);
  if (!a->weight_is_const) {
    // Weights are bounded only in mode 1 or with given strides. Any other mode sets b.wide instead
    // of bounding them.
    if (a->weight_mode == 1 || a->weight_mode == BD_STRIDE_GIVEN)
      conv_bound_weights(&b, a->weight, a->ic, a->oc, a->kh, a->kw, 2, 2,
                         a->weight_mode == BD_STRIDE_GIVEN ? a->kstride : nullptr);
    else
      b.wide = 1;
  }
  // bias_cs is the bias's channel stride: 1 for the plain forms, bstride1 for the bias-stride
  // forms.
  if (a->using_bias) conv_bound_per_channel(&b, a->bias, a->oc, 1, bias_cs, 2);
  return conv_bound_inside(&b);
}

// The input and weights must be 4-byte aligned and the output 128-byte aligned (32 ints). The bias
// must be 2-byte aligned. The output and weights must share a 2^19-byte region, and the input and
// output widths must stay below 4096.
#define FIX_CONV_CHECKS()                                                                       \
  do {                                                                                          \
    ASSERT_FS(ifmap_addr % (sizeof(int)) == 0);                                                 \
    ASSERT_FS(ofmap_addr % ((1<<(5)) * sizeof(int)) == 0);                                     \
    ASSERT_FS((ofmap_addr / (1<<19)) == (weight_addr / (1<<19)));                              \
    ASSERT_FS(weight_addr % (sizeof(int)) == 0);                                                \
    ASSERT_FS(bias_addr % (sizeof(short)) == 0);                                                \
    ASSERT_FS(input_w < 4096 && output_w < 4096);                                              \
  } while (0)

// Its order follows fix_conv_t. The input and kernel strides each go in as four values: batch,
// channel, row, column.
#define FIX_CONV_ARGS()                                                                         \
  const fix_conv_t a = {ifmap_addr,  ofmap_addr,   weight_addr, bias_addr,  input_n,            \
                        input_c,     input_h,      input_w,     {istride0, istride1, opd_param24, \
                                                                 opd_param25},                  \
                        ins_h,       ins_w,        output_c,    output_h,   output_w,           \
                        weight_is_const, weight_const, kh,      kw,         dh_minus1,          \
                        dw_minus1,   {kstride0, kstride1, opd_param26, opd_param27},            \
                        {pad_h_top, pad_h_bottom, pad_w_l, pad_w_r},  stride_h,   stride_w,     \
                        using_bias,  kernel_flag,  out_mode,    rshift,     {opd0_sign, opd1_sign, \
                                                                             opd2_sign},        \
                        input_mode,  weight_mode}

// The 8-bit form whose values do not all fit or whose bound does not settle
// it: the words composed with each field's check, then the exact check.
static __attribute__((noinline, cold)) void fix8b_slow(
    u32 ifmap_addr, u32 ofmap_addr, u32 weight_addr, u32 bias_addr, int input_n, int input_c,
    int input_h, int input_w, int istride0, int istride1, int opd_param24, int opd_param25,
    int ins_h, int ins_w, int output_c, int output_h, int output_w, int weight_is_const,
    u32 weight_const, int kh, int kw, int dh_minus1, int dw_minus1, int kstride0, int kstride1,
    int opd_param26, int opd_param27, int pad_h_top, int pad_h_bottom, int pad_w_l, int pad_w_r,
    int stride_h, int stride_w, int using_bias, int kernel_flag, int unused, int out_mode,
    int rshift, int opd0_sign, int opd1_sign, int opd2_sign, int input_mode, int weight_mode,
    cmd_id_node_t *node) {
  (void)unused;
  // The record is rebuilt from the arguments here, so the caller's fast path never has to keep it
  // live across the call.
  FIX_CONV_ARGS();
  bd_desc_t d;
  // Composes with every field checked.
  fix_conv_words(&d, &a);
  // Here the bound is computed without the conv_bound_unread() short circuit the fast path
  // applies.
  bd_desc_issue_bounded(&d, node, fix_conv_inside(&a, 1, 0));
}

// The common path builds the record on the frame and composes without field checks once both tests
// pass.
void atomic_conv_neuron_kernel_stride_fix8b_gen_cmd(
    u32 ifmap_addr, u32 ofmap_addr, u32 weight_addr, u32 bias_addr, int input_n, int input_c,
    int input_h, int input_w, int istride0, int istride1, int opd_param24, int opd_param25,
    int ins_h, int ins_w, int output_c, int output_h, int output_w, int weight_is_const,
    u32 weight_const, int kh, int kw, int dh_minus1, int dw_minus1, int kstride0, int kstride1,
    int opd_param26, int opd_param27, int pad_h_top, int pad_h_bottom, int pad_w_l, int pad_w_r,
    int stride_h, int stride_w, int using_bias, int kernel_flag, int unused, int out_mode,
    int rshift, int opd0_sign, int opd1_sign, int opd2_sign, int input_mode, int weight_mode,
    cmd_id_node_t *node) {
  (void)unused;
  // These checks run before any misfit test, so an unaligned address is refused even on the cold
  // path.
  FIX_CONV_CHECKS();
  FIX_CONV_ARGS();
  // The cold path is taken when a value misfits or when the bound is computed and does not show
  // the command inside.
  if (__builtin_expect(fix_conv_misfit(&a) != 0 || !(conv_bound_unread() || fix_conv_inside(&a, 1, 0)), 0)) {
    fix8b_slow(ifmap_addr, ofmap_addr, weight_addr, bias_addr, input_n, input_c, input_h, input_w, istride0,
               istride1, opd_param24, opd_param25, ins_h, ins_w, output_c, output_h, output_w, weight_is_const,
               weight_const, kh, kw, dh_minus1, dw_minus1, kstride0, kstride1, opd_param26, opd_param27, pad_h_top,
               pad_h_bottom, pad_w_l, pad_w_r, stride_h, stride_w, using_bias, kernel_flag, unused, out_mode, rshift,
               opd0_sign, opd1_sign, opd2_sign, input_mode, weight_mode, node);
    __asm__ volatile("");  // (not a tail call: that would copy every argument on the common path as well)
    return;
  }
  // conv_issue_composed is handed a lambda that fills the descriptor it is given, unchecked, since
  // misfit was 0.
  conv_issue_composed(node, [&](bd_desc_t *d) { fix_conv_words<true>(d, &a); });
}

// No fast path: the bias strides and precision are written after composition.
void atomic_conv_neuron_kernel_stride_bias_stride_fix8b_gen_cmd(
    u32 ifmap_addr, u32 ofmap_addr, u32 weight_addr, u32 bias_addr, int input_n, int input_c,
    int input_h, int input_w, int istride0, int istride1, int opd_param24, int opd_param25,
    int ins_h, int ins_w, int output_c, int output_h, int output_w, int weight_is_const,
    u32 weight_const, int kh, int kw, int dh_minus1, int dw_minus1, int kstride0, int kstride1,
    int opd_param26, int opd_param27, int bstride0, int bstride1, int opd_param28,
    int opd_param29, int pad_h_top, int pad_h_bottom, int pad_w_l, int pad_w_r, int stride_h,
    int stride_w, int using_bias, int kernel_flag, int unused, int out_mode, int rshift,
    int opd0_sign, int opd1_sign, int opd2_sign, int input_mode, int weight_mode, int prec,
    cmd_id_node_t *node) {
  (void)unused;
  FIX_CONV_CHECKS();
  FIX_CONV_ARGS();
  bd_desc_t d;
  fix_conv_words(&d, &a);
  // Set after composition, so it replaces whatever the header image left in that field.
  bd_desc_set(&d, CONV_RESULT_PREC, (u32)prec);
  bias_strides(&d, bstride0, bstride1, opd_param28, opd_param29);
  // The bias is bounded with its channel stride, bstride1. The other bias strides do not enter the
  // bound.
  bd_desc_issue_bounded(&d, node, fix_conv_inside(&a, (u32)bstride1, 0));
}

// The 16-bit result: operand 0's precision code, its strides given.
static void fix16_output(bd_desc_t *d) {
  // The result becomes 16-bit, and its row and column stride words become 2.
  bd_desc_set(d, BD_RES_PREC, BD_PREC_INT16);
  bd_desc_word(d, BD_WORD_RES_HSTRIDE, 2);
  bd_desc_word(d, BD_WORD_RES_WSTRIDE, 2);
}

// The 16-bit output with its stride mode chosen by prec and its batch stride given.
void atomic_conv_neuron_kernel_stride_fix16b_gen_cmd(
    u32 ifmap_addr, u32 ofmap_addr, u32 weight_addr, u32 bias_addr, int input_n, int input_c,
    int input_h, int input_w, int istride0, int istride1, int opd_param24, int opd_param25,
    int ins_h, int ins_w, int output_c, int output_h, int output_w, int weight_is_const,
    u32 weight_const, int kh, int kw, int dh_minus1, int dw_minus1, int kstride0, int kstride1,
    int opd_param26, int opd_param27, int ostride0, int pad_h_top, int pad_h_bottom, int pad_w_l,
    int pad_w_r, int stride_h, int stride_w, int using_bias, int kernel_flag, int unused,
    int out_mode, int rshift, int opd0_sign, int opd1_sign, int opd2_sign, int input_mode,
    int weight_mode, int prec, cmd_id_node_t *node) {
  (void)unused;
  FIX_CONV_CHECKS();
  FIX_CONV_ARGS();
  bd_desc_t d;
  fix_conv_words(&d, &a);
  fix16_output(&d);
  // prec selects the result's stride mode. Only BD_STRIDE_DEFAULT keeps the output in the layout
  // fix_conv_inside bounds.
  bd_desc_set(&d, BD_RES_STRIDE_MODE, (u32)prec);
  // The output's batch stride. It is written as a field, so it overrides the composed value.
  bd_desc_set(&d, BD_RES_NSTRIDE, (u32)ostride0);
  // (An output by its strides, prec 3, the exact check decides.)
  bd_desc_issue_bounded(&d, node, prec == BD_STRIDE_DEFAULT && fix_conv_inside(&a, 1, 1));
}

// Combines the 16-bit output with the bias strides. Here prec goes to CONV_RESULT_PREC, not to the
// result's stride mode.
void atomic_conv_neuron_kernel_stride_bias_stride_fix16b_gen_cmd(
    u32 ifmap_addr, u32 ofmap_addr, u32 weight_addr, u32 bias_addr, int input_n, int input_c,
    int input_h, int input_w, int istride0, int istride1, int opd_param24, int opd_param25,
    int ins_h, int ins_w, int output_c, int output_h, int output_w, int weight_is_const,
    u32 weight_const, int kh, int kw, int dh_minus1, int dw_minus1, int kstride0, int kstride1,
    int opd_param26, int opd_param27, int bstride0, int bstride1, int opd_param28,
    int opd_param29, int pad_h_top, int pad_h_bottom, int pad_w_l, int pad_w_r, int stride_h,
    int stride_w, int using_bias, int kernel_flag, int unused, int out_mode, int rshift,
    int opd0_sign, int opd1_sign, int opd2_sign, int input_mode, int weight_mode, int prec,
    cmd_id_node_t *node) {
  (void)unused;
  FIX_CONV_CHECKS();
  FIX_CONV_ARGS();
  bd_desc_t d;
  fix_conv_words(&d, &a);
  fix16_output(&d);
  bd_desc_set(&d, CONV_RESULT_PREC, (u32)prec);
  bias_strides(&d, bstride0, bstride1, opd_param28, opd_param29);
  // Unlike the 16-bit form above, this one always computes the bound, with the output 16-bit and
  // the bias by bstride1.
  bd_desc_issue_bounded(&d, node, fix_conv_inside(&a, (u32)bstride1, 1));
}

// ---- Winograd ----

// Winograd F(2x2, 3x3): stride 1, no dilation, a 4 x 4 transformed kernel.
#define WINOGRAD_GEOM()                                                                                \
  {ifmap_addr, ofmap_addr, weight_addr, using_bias ? bias_addr : 0, input_n, input_c, input_h, input_w, \
   output_c,   output_h,   output_w,    4, 4, ins_h, ins_w, 0, 0, {pad_h_top, pad_h_bottom, pad_w_l, pad_w_r}, 1, 1}

// The Winograd forms' weights: 16 values per input and output channel (four
// 8-bit input channels to a word).
static inline __attribute__((always_inline)) int winograd_inside(u32 ifmap, u32 ofmap, u32 weight, u32 bias, int n,
                                                                 int ic, int ih, int iw, int oc, int oh, int ow,
                                                                 int using_bias, int fp, int input_mode,
                                                                 const int *istride) {
  // The weight bytes are conv_rows(weight, oc) times a per-row count times 64. For example, with
  // ic 8 that count is 8 for float and (8 + 3) >> 2 = 2 for 8-bit.
  conv_bound_t b = conv_bound_start();
  // Float maps take the input's strides only when they are given. The fixed-point maps always
  // receive the mode and strides, and their bound chooses by mode.
  if (fp) {
    conv_bound_float_map(&b, ofmap, n, oc, oh, ow, nullptr);
    conv_bound_float_map(&b, ifmap, n, ic, ih, iw, input_mode == BD_STRIDE_GIVEN ? istride : nullptr);
  } else {
    conv_bound_fix_map(&b, ofmap, n, oc, oh, ow, BD_STRIDE_DEFAULT, nullptr);
    conv_bound_fix_map(&b, ifmap, n, ic, ih, iw, input_mode, istride);
  }
  // (ic below 2^12: a lane row's weights below 2^18 bytes.)
  conv_bound_bytes(&b, weight, conv_rows(weight, (u32)oc) * (fp ? (u32)ic : ((u32)ic + 3) >> 2) * 64);
  // The bias is one value per output channel: 4 bytes for float, 2 for fixed point.
  if (using_bias) conv_bound_per_channel(&b, bias, oc, 1, 1, fp ? 4 : 2);
  return conv_bound_inside(&b);
}

// Only the operand count, the winograd bit, res_add and the input mode are set. kernel_flag,
// weight_const and weight_mode keep FLOAT_HEADER's values.
static conv_header_t winograd_float_header(int using_bias, int result_add, u32 input_mode) {
  conv_header_t h;
  conv_header_set(&h, FLOAT_HEADER);
  h.operands = operands(using_bias);
  h.winograd = 1;
  h.res_add = flag(result_add);
  h.input_mode = input_mode;
  return h;
}

// The float Winograd command with every operand in the default layout.
void atomic_winograd_neuron_gen_cmd(u32 ifmap_addr, u32 ofmap_addr, u32 weight_addr,
                                    u32 bias_addr, int input_n, int input_c, int input_h,
                                    int input_w, int ins_h, int ins_w, int output_c, int output_h,
                                    int output_w, int pad_h_top, int pad_h_bottom, int pad_w_l,
                                    int pad_w_r, int using_bias, int result_add,
                                    cmd_id_node_t *node) {
  // The input, output and weights each sit on a 128-byte boundary (32 floats).
  ASSERT_FS(ifmap_addr % ((1<<(5)) * sizeof(float)) == 0);
  ASSERT_FS(ofmap_addr % ((1<<(5)) * sizeof(float)) == 0);
  ASSERT_FS(weight_addr % ((1<<(5)) * sizeof(float)) == 0);
  // The output and weights must share a 2^19-byte region.
  ASSERT_FS((ofmap_addr / (1<<19)) == (weight_addr / (1<<19)));
  ASSERT_FS(input_w < 4096 && output_w < 4096);
  // Only the output width has a lower limit of 4 in this form.
  ASSERT_FS(output_w >= 4);
  bd_desc_t d;
  const conv_header_t h = winograd_float_header(using_bias, result_add, BD_STRIDE_DEFAULT);
  const conv_cmd_geom_t g = WINOGRAD_GEOM();
  // The geometry fixes a 4 x 4 kernel, stride 1 and dilation minus one 0, whatever the caller's
  // window.
  conv_desc_compose(&d, &h, &g);
  // No conv_bound_unread() short circuit: the bound is always computed for the Winograd forms.
  bd_desc_issue_bounded(&d, node,
                        winograd_inside(ifmap_addr, ofmap_addr, weight_addr, bias_addr, input_n, input_c, input_h,
                                        input_w, output_c, output_h, output_w, using_bias, 1, BD_STRIDE_DEFAULT,
                                        nullptr));
}

// The input is laid out by given strides. Neither the input's nor the output's alignment is
// checked here.
void atomic_winograd_neuron_unaligned_gen_cmd(
    u32 ifmap_addr, u32 ofmap_addr, u32 weight_addr, u32 bias_addr, int input_n, int input_c,
    int input_h, int input_w, int istride0, int istride1, int opd_param24, int opd_param25,
    int ins_h, int ins_w, int output_c, int output_h, int output_w, int pad_h_top,
    int pad_h_bottom, int pad_w_l, int pad_w_r, int using_bias, int result_add,
    cmd_id_node_t *node) {
  ASSERT_FS(weight_addr % ((1<<(5)) * sizeof(float)) == 0);
  ASSERT_FS((ofmap_addr / (1<<19)) == (weight_addr / (1<<19)));
  ASSERT_FS(input_w < 4096 && output_w < 4096);
  bd_desc_t d;
  const conv_header_t h = winograd_float_header(using_bias, result_add, BD_STRIDE_GIVEN);
  const conv_cmd_geom_t g = WINOGRAD_GEOM();
  conv_desc_compose(&d, &h, &g);
  // Written after composition; these values are not checked against their fields.
  input_strides(&d, istride0, istride1, opd_param24, opd_param25);
  const int is[4] = {istride0, istride1, opd_param24, opd_param25};
  bd_desc_issue_bounded(&d, node,
                        winograd_inside(ifmap_addr, ofmap_addr, weight_addr, bias_addr, input_n, input_c, input_h,
                                        input_w, output_c, output_h, output_w, using_bias, 1, BD_STRIDE_GIVEN, is));
}

// The 8-bit Winograd command. The input's layout follows input_mode, and its strides are always
// written.
void atomic_winograd_neuron_fix8b_gen_cmd(
    u32 ifmap_addr, u32 ofmap_addr, u32 weight_addr, u32 bias_addr, int input_n, int input_c,
    int input_h, int input_w, int istride0, int istride1, int opd_param24, int opd_param25,
    int ins_h, int ins_w, int output_c, int output_h, int output_w, int pad_h_top,
    int pad_h_bottom, int pad_w_l, int pad_w_r, int using_bias, int result_add, int out_mode,
    int rshift, int opd0_sign, int opd2_sign, int input_mode, cmd_id_node_t *node) {
  // A non-zero input_mode needs only 4-byte alignment; mode 0 needs 128 bytes.
  if (input_mode)
    ASSERT_FS(ifmap_addr%4 == 0);
  else
    ASSERT_FS(ifmap_addr%((1<<(5)) * 4) == 0);
  ASSERT_FS(ofmap_addr % ((1<<(5)) * 4) == 0);
  ASSERT_FS(weight_addr % ((1<<(5)) * 4) == 0);
  ASSERT_FS(input_w < 4096 && output_w < 4096);
  // Both output extents must be at least 4 here, where the float form checks only the width.
  ASSERT_FS(output_h >= 4);
  ASSERT_FS(output_w >= 4);
  bd_desc_t d;
  conv_header_t h;
  conv_header_set(&h, WINOGRAD_FIX_HEADER);
  h.operands = operands(using_bias);
  h.rshift = (u32)rshift;
  h.res_add = flag(result_add);
  h.out_mode = (u32)out_mode;
  // Operand 1's sign is not set per command; it comes from WINOGRAD_FIX_HEADER.
  h.sign[0] = flag(opd0_sign);
  h.sign[2] = flag(opd2_sign);
  h.input_mode = (u32)input_mode;
  const conv_cmd_geom_t g = WINOGRAD_GEOM();
  conv_desc_compose(&d, &h, &g);
  // The strides are written even when input_mode is the default layout.
  input_strides(&d, istride0, istride1, opd_param24, opd_param25);
  const int is[4] = {istride0, istride1, opd_param24, opd_param25};
  // fp 0 selects the 8-bit maps and the packed weight size, with the input bounded by input_mode.
  bd_desc_issue_bounded(&d, node,
                        winograd_inside(ifmap_addr, ofmap_addr, weight_addr, bias_addr, input_n, input_c, input_h,
                                        input_w, output_c, output_h, output_w, using_bias, 0, input_mode, is));
}

// ---- Depthwise ----

// Channel c of the output from channel c of the input: operand 0 (n, c, oh,
// ow), operand 1 (1, 1, ih, iw).
#define DEPTHWISE_GEOM(bias, dh, dw)                                                                        \
  {ifmap_addr, ofmap_addr, weight_addr, bias, input_n, 1, input_h, input_w, input_c, output_h, output_w, kh, kw, \
   ins0_h,     ins0_w,     (dh) - 1,    (dw) - 1, {pad_h_top, pad_h_bottom, pad_w_left, pad_w_right},           \
   stride_h,   stride_w}


// A depthwise command's bound: the input and output (float32, or 8-bit in
// and 16-bit out) in the default layout, each channel's kh x kw weights of
// 4 or 1 bytes in its lane one lane row after another, one bias a channel.
static inline __attribute__((always_inline)) int depthwise_inside(u32 ifmap, u32 ofmap, u32 weight, u32 bias, int n,
                                                                  int c, int ih, int iw, int oh, int ow, int kh,
                                                                  int kw, int using_bias, int fp) {
  // Weights are per channel, so there is no ic-by-oc weight block as in the full convolutions.
  conv_bound_t b = conv_bound_start();
  if (fp) {
    conv_bound_float_map(&b, ofmap, n, c, oh, ow, nullptr);
    conv_bound_float_map(&b, ifmap, n, c, ih, iw, nullptr);
  } else {
    // The 8-bit form's output is 16-bit (the trailing 1), and its input is 8-bit, both in the
    // default layout.
    conv_bound_fix_map(&b, ofmap, n, c, oh, ow, BD_STRIDE_DEFAULT, nullptr, 1);
    conv_bound_fix_map(&b, ifmap, n, c, ih, iw, BD_STRIDE_DEFAULT, nullptr);
  }
  // kh * kw values per channel; for example, a 3 x 3 kernel gives 9 weights per channel, of 4
  // bytes in float and 1 byte in fixed point.
  conv_bound_per_channel(&b, weight, c, (u32)kh * (u32)kw, 0, fp ? 4 : 1);
  if (using_bias) conv_bound_per_channel(&b, bias, c, 1, 1, fp ? 4 : 2);
  return conv_bound_inside(&b);
}

// Each limit is below 2^11, so at most 2047. The input and output must be 128-byte aligned, and
// the weights and any bias 4-byte aligned.
#define DEPTHWISE_CHECKS()                                                                      \
  do {                                                                                          \
    ASSERT_FS(ifmap_addr % ((1<<(5)) * sizeof(float)) == 0);                                   \
    ASSERT_FS(ofmap_addr % ((1<<(5)) * sizeof(float)) == 0);                                   \
    ASSERT_FS(weight_addr % (sizeof(float)) == 0);                                              \
    if (using_bias) ASSERT_FS(bias_addr % (sizeof(float)) == 0);                               \
    ASSERT_FS((input_h - 1) * (ins0_h + 1) + 1 + pad_h_top + pad_h_bottom < (1 << 11));        \
    ASSERT_FS((input_w - 1) * (ins0_w + 1) + 1 + pad_w_left + pad_w_right < (1 << 11));        \
    ASSERT_FS(input_h < (1 << 11));                                                             \
    ASSERT_FS(input_w < (1 << 11));                                                             \
    ASSERT_FS(output_h < (1 << 11));                                                            \
    ASSERT_FS(output_w < (1 << 11));                                                            \
  } while (0)

// Runs the checks, then delegates with dilation 1 in both directions. The callee runs the same
// checks again.
void atomic_depthwise_gen_cmd(u32 ifmap_addr, u32 ofmap_addr, u32 weight_addr, u32 bias_addr,
                              int input_n, int input_c, int input_h, int input_w, int output_h,
                              int output_w, int kh, int kw, int pad_h_top, int pad_h_bottom,
                              int pad_w_left, int pad_w_right, int stride_h, int stride_w,
                              int ins0_w, int ins0_h, int using_bias, cmd_id_node_t *node) {
  DEPTHWISE_CHECKS();
  atomic_depthwise_with_dilation_gen_cmd(ifmap_addr, ofmap_addr, weight_addr, bias_addr, input_n,
                                         input_c, input_h, input_w, output_h, output_w, kh, kw,
                                         pad_h_top, pad_h_bottom, pad_w_left, pad_w_right, 1, 1,
                                         stride_h, stride_w, ins0_w, ins0_h, using_bias, node);
}

void atomic_depthwise_with_dilation_gen_cmd(u32 ifmap_addr, u32 ofmap_addr, u32 weight_addr,
                                            u32 bias_addr, int input_n, int input_c, int input_h,
                                            int input_w, int output_h, int output_w, int kh,
                                            int kw, int pad_h_top, int pad_h_bottom,
                                            int pad_w_left, int pad_w_right, int dh, int dw,
                                            int stride_h, int stride_w, int ins0_w, int ins0_h,
                                            int using_bias, cmd_id_node_t *node) {
  // The dilations are checked only through the composed fields, not by these checks.
  DEPTHWISE_CHECKS();
  bd_desc_t d;
  conv_header_t h;
  // Only the operand count is set per command.
  conv_header_set(&h, DEPTHWISE_HEADER);
  h.operands = operands(using_bias);
  // Without a bias the bias address goes in as 0. The channel count input_c takes the
  // output-channel slot, and the input-channel slot is 1.
  const conv_cmd_geom_t g = DEPTHWISE_GEOM(using_bias ? bias_addr : 0, dh, dw);
  conv_desc_compose(&d, &h, &g);
  bd_desc_issue_bounded(&d, node,
                        conv_bound_unread() ||
                            depthwise_inside(ifmap_addr, ofmap_addr, weight_addr, bias_addr, input_n, input_c, input_h,
                                         input_w, output_h, output_w, kh, kw, using_bias, 1));
}

// Its parameter order is input, weights, output, unlike the other depthwise generators.
void atomic_depthwise_fix16b_gen_cmd(u32 ifmap_addr, u32 weight_addr, u32 ofmap_addr,
                                     u32 bias_addr, int input_n, int input_c, int input_h,
                                     int input_w, int output_h, int output_w, int kh, int kw,
                                     int pad_h_top, int pad_h_bottom, int pad_w_left,
                                     int pad_w_right, int stride_h, int stride_w, int ins0_w,
                                     int ins0_h, int is_avg_pooling, int rshift, int using_bias,
                                     int unused0, int opd0_sign, int opd1_sign, int opd2_sign,
                                     int unused1, int out_mode, cmd_id_node_t *node) {
  (void)unused0;
  (void)unused1;
  // Only the output's alignment is checked here; the input, weights and bias are not.
  ASSERT_FS(ofmap_addr % ((1<<(5)) * sizeof(int)) == 0);
  ASSERT_FS(input_w < 4096 && output_w < 4096);
  // Any is_avg_pooling other than 2 is refused.
  ASSERT_FS(is_avg_pooling == 2);
  bd_desc_t d;
  conv_header_t h;
  conv_header_set(&h, DEPTHWISE_FIX_HEADER);
  h.operands = operands(using_bias);
  h.rshift = (u32)rshift;
  h.out_mode = (u32)out_mode;
  h.sign[0] = flag(opd0_sign);
  h.sign[1] = flag(opd1_sign);
  h.sign[2] = flag(opd2_sign);
  // bias_addr goes into the geometry whether or not using_bias is set. The dilation is always 1.
  const conv_cmd_geom_t g = DEPTHWISE_GEOM(bias_addr, 1, 1);
  conv_desc_compose(&d, &h, &g);
  // fp 0 bounds an 8-bit input, a 16-bit output, 1-byte weights and a 2-byte bias.
  bd_desc_issue_bounded(&d, node,
                        conv_bound_unread() ||
                            depthwise_inside(ifmap_addr, ofmap_addr, weight_addr, bias_addr, input_n, input_c, input_h,
                                         input_w, output_h, output_w, kh, kw, using_bias, 0));
}

// ---- Channel sum ----

void tensor_sumc_gen_cmd(u32 ifmap_addr, u32 ofmap_addr, int n, int c, int h, int w,
                         cmd_id_node_t *node) {
  // The bit pattern passed as the constant weight, under the name `one`.
  const u32 one = 0x3f800000u;
  // A 1 x 1 convolution with stride 1, no pads and no bias. It reads c input channels and writes
  // output_c 1 at ofmap_addr, using the constant `one` for every tap.
  atomic_conv_neuron_gen_cmd(ifmap_addr, ofmap_addr, 0, 0, n, c, h, w, 0, 0, 1, h, w, 1, one, 1,
                             1, 1, 1, 0, 0, 0, 0, 1, 1, 0, 0, 0, node);
  // Then a 1 x 1 convolution that reads a single channel at ifmap_addr and writes c output
  // channels at ofmap_addr with the same constant. Both commands are issued on the same node, in
  // this order.
  atomic_conv_neuron_gen_cmd(ifmap_addr, ofmap_addr, 0, 0, n, 1, h, w, 0, 0, c, h, w, 1, one, 1,
                             1, 1, 1, 0, 0, 0, 0, 1, 1, 0, 0, 0, node);
}
