// Local float convolution, Winograd and deconvolution kernels.
#include "local/conv.h"
#include "cmd/conv_window.h"

#include <string.h>

#include "cmd/bd_arith.h"
#include "cmd/bd_conv.h"
#include "cmd/bd_md.h"
#include "local/compare_select.h"
#include "local/resident.h"
#include "runtime/assert.h"

namespace {

// Both ways of issuing are sized from it: conv_plan_of issues the whole layer in one command only
// when both padded extents are at most this, and conv_piece_of fits each piece's windows into it.
constexpr int kMaxExtent = CONV_MAX_EXTENT;  // padded rows or columns of one command

// Builds a dim4_t in n, c, h, w order; it serves for both shapes and strides.
dim4_t d4(int n, int c, int h, int w) {
  const dim4_t d = {n, c, h, w};
  return d;
}

// relu_upper_limit arrives as the bit pattern of a float32 in an int. memcpy reinterprets those 4
// bytes without breaking strict aliasing.
float as_float(int bits) {
  float f;
  memcpy(&f, &bits, 4);
  return f;
}

// A single channel with groups 1 is not depthwise and goes down the ordinary groups == 1 path.
int is_depthwise(const dim4_t *ishape, const dim4_t *oshape, int groups) {
  return groups == ishape->c && groups == oshape->c && ishape->c > 1;
}

// Default float32 strides of an n x c x h x w tensor at `offset`.
dim4_t default_strides(u32 offset, int c, int h, int w) {
  // Strides are in elements. The batch stride is local_rows_at(offset, c) planes, the channel
  // stride one plane, rows are w elements apart and elements are adjacent.
  const int plane = local_plane(h, w);
  return d4(local_rows_at(offset, c) * plane, plane, w, 1);
}

}  // namespace

// Sets one piece of a cut convolution along the cut axis: outputs start .. start + len - 1, plus
// the input run and pads that those windows need. With kernel extent dk 3 and stride 2, a command
// extent E holds (E - 3) / 2 + 1 outputs. Their windows span 2 * ((E - 3) / 2) + 3 <= E positions.
void conv_piece_of(conv_piece_t *piece, int start, int remaining, int extent, int pad_lo,
                   int pad_hi, int dk, int stride) {
  (void)pad_hi;  // the far pad is what the piece's windows reach
  // As many outputs as one command's extent holds the windows of.
  const int most = dk < kMaxExtent ? (kMaxExtent - dk) / stride + 1 : 1;
  // Only the last piece comes out shorter, because every other piece takes the same `most`. That
  // makes the first piece the largest, which conv_plan_of relies on when it sizes the scratch.
  const int len = most < remaining ? most : remaining;
  // conv_run_of gives the first input index, the count of real inputs, the near and far pads those
  // windows reach, and whether the piece lies wholly in padding.
  const conv_run_t r = conv_run_of(start, len, stride, dk, pad_lo, extent);
  piece->start = start;
  piece->len = len;
  // in_start indexes the unpadded input along the cut axis; conv_piece turns it into a byte
  // offset.
  piece->in_start = r.first;
  // A piece wholly in a pad reads the input nearest to it, which none of its
  // windows (all in the lead pad before it) reaches: the padding's value.
  piece->in_len = r.padding_only ? 1 : r.count;
  // These pads replace the layer's pads on the cut axis only; the other axis keeps the layer's
  // own.
  piece->pad_lo = r.pad_lo;
  piece->pad_hi = r.pad_hi;
}

// Chooses how nodechip_conv_forward_local_planned will issue the layer, and how much scratch it
// needs at imm_local_offset. The tests run in a fixed order: depthwise, grouped, margins, then
// fit. So a depthwise layer never reaches the grouped test, and a layer with margins is never cut.
// The planned call must get the same shapes, kernel, pads and strides, because it recomputes the
// pieces with the same loop.
void conv_plan_of(conv_plan_t *plan, u32 imm_local_offset, const dim4_t *ishape,
                  const dim4_t *oshape, int groups, int kh, int kw, int dh, int dw, int pad_h_t,
                  int pad_h_b, int pad_w_l, int pad_w_r, int stride_h, int stride_w,
                  int result_add, int unused_ht, int unused_hb, int unused_wl, int unused_wr) {
  // (Field by field: a clear of the record would be a library call.)
  plan->issue = CONV_ISSUE_WHOLE;
  // Every issue except the two splits leaves one piece and a zeroed first piece. Only the
  // depthwise-taps and split issues set a scratch size.
  plan->pieces = 1;
  plan->first.start = plan->first.len = plan->first.in_start = plan->first.in_len = 0;
  plan->first.pad_lo = plan->first.pad_hi = 0;
  plan->scratch_bytes = 0;
  const int n = ishape->n, ih = ishape->h, iw = ishape->w;
  const int oc = oshape->c, oh = oshape->h, ow = oshape->w;
  // Depthwise layers also have groups > 1, so this test must come before the grouped one.
  if (is_depthwise(ishape, oshape, groups)) {
    // The native depthwise command is used only when nothing is accumulated and there is no
    // dilation; anything else goes tap by tap.
    if (result_add == 0 && dh == 1 && dw == 1) {
      plan->issue = CONV_ISSUE_DEPTHWISE;
    } else {
      plan->issue = CONV_ISSUE_DEPTHWISE_TAPS;
      // The taps need one output-sized float32 tensor. For n 2, local_rows_at 3 and local_plane
      // 64, that is 2 * 3 * 64 * 4 = 1536 bytes.
      plan->scratch_bytes = (u32)n * (u32)local_rows_at(imm_local_offset, oc) * (u32)local_plane(oh, ow) * 4u;
    }
    return;
  }
  if (groups != 1) {
    plan->issue = CONV_ISSUE_GROUPED;
    return;
  }
  // Any nonzero margin selects one command that starts inside the resident input.
  if (unused_ht > 0 || unused_hb > 0 || unused_wl > 0 || unused_wr > 0) {
    plan->issue = CONV_ISSUE_UNALIGNED;
    return;
  }
  // These are the padded extents the engine walks; they are compared with the one-command limit.
  const int padded_h = pad_h_t + ih + pad_h_b, padded_w = pad_w_l + iw + pad_w_r;
  if (padded_h <= kMaxExtent && padded_w <= kMaxExtent) {
    plan->issue = CONV_ISSUE_WHOLE;
    return;
  }
  // If the height fits, the width is what overflows and gets cut; otherwise the height is cut.
  const int cut_w = padded_h <= kMaxExtent;
  plan->issue = cut_w ? CONV_ISSUE_SPLIT_W : CONV_ISSUE_SPLIT_H;
  const int out_len = cut_w ? ow : oh;
  const int extent = cut_w ? iw : ih, lo = cut_w ? pad_w_l : pad_h_t, hi = cut_w ? pad_w_r : pad_h_b;
  const int dk = cut_w ? conv_kernel_extent32(kw, dw) : conv_kernel_extent32(kh, dh);
  const int stride = cut_w ? stride_w : stride_h;
  // Reset from the default 1 so that the loop counts the pieces.
  plan->pieces = 0;
  // This loop must stay identical to the one in nodechip_conv_forward_local_planned, so that the
  // count and first piece here match the pieces actually issued. Each len is at least 1, so the
  // loop ends.
  for (int start = 0; start < out_len;) {
    conv_piece_t p;
    conv_piece_of(&p, start, out_len - start, extent, lo, hi, dk, stride);
    // The first piece is kept because it is the largest, and the scratch is sized from it.
    if (plan->pieces == 0) plan->first = p;
    plan->pieces++;
    start += p.len;
  }
  // A width cut gives pieces of oh rows by first.len columns; a height cut gives first.len rows by
  // ow columns.
  const int plane = cut_w ? local_plane(oh, plan->first.len) : local_plane(plan->first.len, ow);
  // One piece's float32 result for every batch item, since each conv_piece writes all n items to
  // the scratch before copying them out.
  plan->scratch_bytes = (u32)n * (u32)local_rows_at(imm_local_offset, oc) * (u32)plane * 4u;
}

namespace {

// The kernel strides of float convolution weights for ic input channels.
struct KStride {
  // conv_kstride fills these with 1, kh * kw * g, kw * g and g, where g is half of ic rounded up.
  // They go to the command as its four kernel strides, in this order.
  int s0, s1, s2, s3;
};
// Example: ic 3 and a 3 x 3 kernel give g 2 and strides {1, 18, 6, 2}. The assert keeps kh * kw *
// g inside an int.
KStride conv_kstride(int ic, int kh, int kw) {
  const int g = (ic + 1) / 2;
  ASSERT_FS((i64)kh * kw * g <= INT32_MAX, "kernel %d x %d of %d input channels", kh, kw, ic);
  return KStride{1, kh * kw * g, kw * g, g};
}

// Depthwise convolution tap by tap: scratch = input window * weight tap, then
// output window += scratch. The output starts from zeros written by a fill,
// which reads nothing (a product of the old bytes by 0.0 would read bytes no
// command wrote, and keep a NaN or an infinity they held).
void depthwise_taps(u32 input, u32 weight, u32 bias, u32 output, u32 scratch, const dim4_t *is,
                    const dim4_t *os, int kh, int kw, int dh, int dw, int pt, int pb, int pl,
                    int pr, int sh, int sw, int using_bias, int result_add, cmd_id_node_t *node) {
  // scratch is the depthwise-taps area that conv_plan_of sized as one output tensor.
  const int n = is->n, c = is->c, ih = is->h, iw = is->w, oh = os->h, ow = os->w;
  // With result_add the output keeps its old values and the taps add onto them, so it is not
  // zeroed.
  if (!result_add) local_fill_const_gen_cmd(local_tag(output), n, c, oh, ow, f32_bits(0.0f), node);
  // The channel stride is the input plane. The row and element strides are sh * iw and sw, so a
  // rows x cols window advances one convolution stride per output.
  const dim4_t in_st = d4(default_strides(input, c, ih, iw).n, local_plane(ih, iw), sh * iw, sw);
  // The tap for each channel is kh * kw elements further on. Zero batch, row and element strides
  // broadcast that one value over the whole window and every item.
  const dim4_t w_st = d4(0, kh * kw, 0, 0);
  const dim4_t out_st = default_strides(output, c, oh, ow);
  const dim4_t tmp_st = default_strides(scratch, c, oh, ow);
  // Each tap (r, q) covers the outputs whose window puts that tap on a real input element, and
  // skips the outputs where it lands in padding.
  for (int r = 0; r < kh; r++) {
    // This is the first real input row the tap reads, stepped by whole strides so it stays on a
    // window. For pt 1, r 0, dh 1, sh 2: -1 becomes 1.
    int y0 = r * dh - pt;
    while (y0 < 0) y0 += sh;
    // The input row the tap reads for a window that starts dk before the end of the padded extent,
    // clamped below to the last real row.
    const int y_last = ih + pb - conv_kernel_extent32(kh, dh) + r * dh;
    const int y1 = ih - 1 < y_last ? ih - 1 : y_last;
    if (y1 < y0) continue;  // the tap sees only padding
    // oy is the output row whose window puts tap r on y0. This is exact because y0 differs from r
    // * dh - pt by whole strides: with pt 1, r 0, dh 1, sh 2, y0 1 gives oy (1 + 1 - 0) / 2 = 1.
    const int rows = (y1 - y0) / sh + 1, oy = (y0 + pt - r * dh) / sh;
    for (int q = 0; q < kw; q++) {
      int x0 = q * dw - pl;
      while (x0 < 0) x0 += sw;
      const int x_last = iw + pr - conv_kernel_extent32(kw, dw) + q * dw;
      const int x1 = iw - 1 < x_last ? iw - 1 : x_last;
      if (x1 < x0) continue;
      // The same derivation across columns as for rows; cols and ox play the parts of rows and oy.
      const int cols = (x1 - x0) / sw + 1, ox = (x0 + pl - q * dw) / sw;
      const dim4_t shape = d4(n, c, rows, cols);
      // Byte addresses of float32 data: `a` is item 0, channel 0 of the tap's first input, and `b`
      // is channel 0's weight for this tap. The strides carry the command to the other channels
      // and items.
      const u32 a = input + (u32)(y0 * iw + x0) * 4u, b = weight + (u32)(r * kw + q) * 4u;
      const u32 win = output + (u32)(oy * ow + ox) * 4u;
      // The product goes to the scratch first and is added in a second command. The scratch is
      // reused by every tap, so each multiply is issued before the add that consumes it.
      atomic_tensor_arithmetic_gen_cmd(local_tag(a), local_tag(b), local_tag(scratch), &shape, 0, 0,
                                       0, &in_st, &w_st, &tmp_st, TENSOR_OP_MUL, 0, 0, 0, 0, 0, 0,
                                       node);
      // The output window is both an operand and the result, so the taps accumulate in place.
      atomic_tensor_arithmetic_gen_cmd(local_tag(scratch), local_tag(win), local_tag(win), &shape, 0,
                                       0, 0, &tmp_st, &out_st, &out_st, TENSOR_OP_ADD, 0, 0, 0, 0, 0,
                                       0, node);
    }
  }
  // The bias enters once, after all taps have been issued, through one linear command over the
  // whole output that also takes a 1.0 constant.
  if (using_bias)
    atomic_md_linear_gen_cmd(local_tag(output), local_tag(bias), 0, local_tag(output), n, c, oh, ow,
                             0, 1, 0, f32_bits(1.0f), 0, 0, node);
}

// One piece of a cut convolution into the scratch, then copied (or added) to
// its place in the output.
void conv_piece(u32 input, u32 weight, u32 bias, u32 output, u32 scratch, const dim4_t *is,
                const dim4_t *os, int cut_w, const conv_piece_t &p, int kh, int kw, int dh, int dw,
                int pt, int pb, int pl, int pr, int sh, int sw, int using_bias, int result_add,
                cmd_id_node_t *node) {
  // Convolves one piece into the scratch at its origin, then places it in the output with the
  // output's strides.
  const int n = is->n, ic = is->c, ih = is->h, iw = is->w, oc = os->c, oh = os->h, ow = os->w;
  const KStride k = conv_kstride(ic, kh, kw);
  const dim4_t in_st = default_strides(input, ic, ih, iw);
  // The piece's output is the full height by p.len columns for a width cut, or p.len rows by the
  // full width for a height cut.
  const int ph = cut_w ? oh : p.len, pw = cut_w ? p.len : ow;
  // The piece starts p.in_start columns in, or p.in_start rows in, of the resident input. The
  // input's own strides keep rows iw long.
  const u32 src = input + (u32)(cut_w ? p.in_start : p.in_start * iw) * 4u;
  const int h = cut_w ? ih : p.in_len, w = cut_w ? p.in_len : iw;
  // The engine sees only the piece's input run. Its pads on the cut axis come from the piece, and
  // the other axis keeps the layer's pads.
  atomic_conv_neuron_unalign_kstride_gen_cmd(
      local_tag(src), local_tag(scratch), local_tag(weight), local_tag(bias), n, ic, h, w, in_st.n,
      in_st.c, in_st.h, in_st.w, 0, 0, oc, ph, pw, 0, 0, kh, kw, dh, dw, k.s0, k.s1, k.s2, k.s3,
      cut_w ? pt : p.pad_lo, cut_w ? pb : p.pad_hi, cut_w ? p.pad_lo : pl, cut_w ? p.pad_hi : pr,
      sh, sw, using_bias, 0, 0, node);
  const dim4_t shape = d4(n, oc, ph, pw);
  const dim4_t tmp_st = default_strides(scratch, oc, ph, pw);
  const dim4_t out_st = default_strides(output, oc, oh, ow);
  // The piece's first output column, or first output row, in the full output.
  const u32 dst = output + (u32)(cut_w ? p.start : p.start * ow) * 4u;
  // Without accumulation the piece overwrites its place; with result_add it is added to what the
  // output already holds.
  if (!result_add)
    atomic_tensor_copy_gen_cmd(local_tag(scratch), local_tag(dst), &shape, &tmp_st, &out_st, node);
  else
    atomic_tensor_arithmetic_gen_cmd(local_tag(scratch), local_tag(dst), local_tag(dst), &shape, 0, 0,
                                     0, &tmp_st, &out_st, &out_st, TENSOR_OP_ADD, 0, 0, 0, 0, 0, 0,
                                     node);
}

}  // namespace

// Plans and issues with the same arguments, so that the plan always matches the layer it is issued
// for.
void nodechip_conv_forward_local(u32 input, u32 weight, u32 bias, u32 output,
                                 u32 imm_local_offset, const dim4_t *ishape, const dim4_t *oshape,
                                 int groups, int kh, int kw, int dh, int dw, int pad_h_t,
                                 int pad_h_b, int pad_w_l, int pad_w_r, int stride_h, int stride_w,
                                 int using_bias, int result_add, int if_relu,
                                 int relu_upper_limit, int unused_ht_for_input_tensor,
                                 int unused_hb_for_input_tensor, int unused_wl_for_input_tensor,
                                 int unused_wr_for_input_tensor, cmd_id_node_t *node) {
  conv_plan_t plan;
  conv_plan_of(&plan, imm_local_offset, ishape, oshape, groups, kh, kw, dh, dw, pad_h_t, pad_h_b,
               pad_w_l, pad_w_r, stride_h, stride_w, result_add, unused_ht_for_input_tensor,
               unused_hb_for_input_tensor, unused_wl_for_input_tensor, unused_wr_for_input_tensor);
  nodechip_conv_forward_local_planned(&plan, input, weight, bias, output, imm_local_offset, ishape, oshape, groups,
                                      kh, kw, dh, dw, pad_h_t, pad_h_b, pad_w_l, pad_w_r, stride_h, stride_w,
                                      using_bias, result_add, if_relu, relu_upper_limit,
                                      unused_ht_for_input_tensor, unused_hb_for_input_tensor,
                                      unused_wl_for_input_tensor, unused_wr_for_input_tensor, node);
}

// `planned` must come from conv_plan_of for this same layer. The split cases recompute the pieces
// and trust plan.scratch_bytes for them.
void nodechip_conv_forward_local_planned(const conv_plan_t *planned, u32 input, u32 weight, u32 bias, u32 output,
                                         u32 imm_local_offset, const dim4_t *ishape, const dim4_t *oshape,
                                         int groups, int kh, int kw, int dh, int dw, int pad_h_t, int pad_h_b,
                                         int pad_w_l, int pad_w_r, int stride_h, int stride_w, int using_bias,
                                         int result_add, int if_relu, int relu_upper_limit,
                                         int unused_ht_for_input_tensor, int unused_hb_for_input_tensor,
                                         int unused_wl_for_input_tensor, int unused_wr_for_input_tensor,
                                         cmd_id_node_t *node) {
  const conv_plan_t &plan = *planned;
  // The scratch holds the largest piece's result (bytes, every batch item);
  // checked before anything is issued.
  const u32 scratch_bytes = plan.scratch_bytes;
  // Only the offset bits of imm_local_offset count toward local memory. Issues without scratch add
  // 0 bytes.
  ASSERT_AS("nodechip_conv_forward_local", (imm_local_offset & LOCAL_OFFSET_MASK) + scratch_bytes <= LOCAL_MEM_SIZE,
            "scratch 0x%x + %u bytes", (unsigned)imm_local_offset, (unsigned)scratch_bytes);

  const int n = ishape->n, ic = ishape->c, ih = ishape->h, iw = ishape->w;
  const int oc = oshape->c, oh = oshape->h, ow = oshape->w;
  // The kernel strides for all input channels. The grouped case computes its own from icg.
  const KStride k = conv_kstride(ic, kh, kw);
  switch (plan.issue) {
    case CONV_ISSUE_DEPTHWISE:
      // The plan chose this only when dh and dw are 1 and nothing is accumulated, so no dilation
      // or result_add is passed.
      atomic_depthwise_gen_cmd(local_tag(input), local_tag(output), local_tag(weight), local_tag(bias),
                               n, ic, ih, iw, oh, ow, kh, kw, pad_h_t, pad_h_b, pad_w_l, pad_w_r,
                               stride_h, stride_w, 0, 0, using_bias, node);
      break;
    case CONV_ISSUE_DEPTHWISE_TAPS:
      // imm_local_offset is the scratch that the plan sized as one output tensor.
      depthwise_taps(input, weight, bias, output, imm_local_offset, ishape, oshape, kh, kw, dh, dw,
                     pad_h_t, pad_h_b, pad_w_l, pad_w_r, stride_h, stride_w, using_bias, result_add,
                     node);
      break;
    case CONV_ISSUE_UNALIGNED: {
      const int ht = unused_ht_for_input_tensor, hb = unused_hb_for_input_tensor;
      const int wl = unused_wl_for_input_tensor, wr = unused_wr_for_input_tensor;
      // Strides of the whole resident input: the trimmed view starts ht rows and wl columns in,
      // and its rows stay iw long.
      const dim4_t st = default_strides(input, ic, ih, iw);
      atomic_conv_neuron_unalign_kstride_gen_cmd(
          local_tag(input + (u32)(ht * iw + wl) * 4u), local_tag(output), local_tag(weight),
          local_tag(bias), n, ic, ih - ht - hb, iw - wl - wr, st.n, st.c, st.h, st.w, 0, 0, oc, oh,
          ow, 0, 0, kh, kw, dh, dw, k.s0, k.s1, k.s2, k.s3, pad_h_t, pad_h_b, pad_w_l, pad_w_r,
          stride_h, stride_w, using_bias, 0, result_add, node);
      break;
    }
    case CONV_ISSUE_WHOLE:
      atomic_conv_neuron_kernel_stride_gen_cmd(
          local_tag(input), local_tag(output), local_tag(weight), local_tag(bias), n, ic, ih, iw, 0,
          0, oc, oh, ow, 0, 0, kh, kw, dh, dw, k.s0, k.s1, k.s2, k.s3, pad_h_t, pad_h_b, pad_w_l,
          pad_w_r, stride_h, stride_w, using_bias, 0, result_add, node);
      break;
    case CONV_ISSUE_SPLIT_W:
    case CONV_ISSUE_SPLIT_H: {
      // Every piece writes the same scratch, and each piece's copy or add is issued before the
      // next piece's convolution.
      const int cut_w = plan.issue == CONV_ISSUE_SPLIT_W;
      const int out_len = cut_w ? ow : oh, extent = cut_w ? iw : ih;
      const int lo = cut_w ? pad_w_l : pad_h_t, hi = cut_w ? pad_w_r : pad_h_b;
      const int dk = cut_w ? conv_kernel_extent32(kw, dw) : conv_kernel_extent32(kh, dh);
      const int stride = cut_w ? stride_w : stride_h;
      // Must stay identical to the piece loop in conv_plan_of.
      for (int start = 0; start < out_len;) {
        conv_piece_t p;
        conv_piece_of(&p, start, out_len - start, extent, lo, hi, dk, stride);
        conv_piece(input, weight, bias, output, imm_local_offset, ishape, oshape, cut_w, p, kh, kw,
                   dh, dw, pad_h_t, pad_h_b, pad_w_l, pad_w_r, stride_h, stride_w, using_bias,
                   result_add, node);
        start += p.len;
      }
      break;
    }
    case CONV_ISSUE_GROUPED: {
      // Each group has icg input and ocg output channels.
      const int icg = ic / groups, ocg = oc / groups;
      const KStride kg = conv_kstride(icg, kh, kw);
      // Byte steps from one batch item to the next, in the input and in the output.
      const u32 in_item = (u32)local_rows_at(input, ic) * (u32)local_plane(ih, iw) * 4u;
      const u32 out_item = (u32)local_rows_at(output, oc) * (u32)local_plane(oh, ow) * 4u;
      // One output channel's weights: icg rounded up to even, times kh * kw float32 values.
      // Example: icg 3 with a 3 x 3 kernel gives 4 * 9 * 4 = 144 bytes.
      const u32 w_row = (u32)local_align(icg, 2) * (u32)(kh * kw) * 4u;
      for (int g = 0; g < groups; g++) {
        // Addresses of the group's first input and first output channel.
        u32 in_g = local_channel(input, g * icg, (u32)local_plane(ih, iw) * 4u);
        u32 out_g = local_channel(output, g * ocg, (u32)local_plane(oh, ow) * 4u);
        // Weights and biases lie in the lanes of their output channels.
        const u32 w_g = local_channel((output & ~LOCAL_OFFSET_MASK) | (weight & LOCAL_OFFSET_MASK),
                                      g * ocg, w_row);
        // The lane bits come from the output and the offset from the bias, one float32 per
        // channel.
        const u32 b_g = local_channel((output & ~LOCAL_OFFSET_MASK) | (bias & LOCAL_OFFSET_MASK), g * ocg, 4u);
        // One command per item and group, because a group's channels do not start at the lane its
        // command would assume for the whole tensor.
        for (int b = 0; b < n; b++) {
          atomic_conv_neuron_kernel_stride_gen_cmd(
              local_tag(in_g), local_tag(out_g), local_tag(w_g), local_tag(b_g), 1, icg, ih, iw, 0, 0,
              ocg, oh, ow, 0, 0, kh, kw, dh, dw, kg.s0, kg.s1, kg.s2, kg.s3, pad_h_t, pad_h_b,
              pad_w_l, pad_w_r, stride_h, stride_w, using_bias, 0, result_add, node);
          in_g += in_item;
          out_g += out_item;
        }
      }
      break;
    }
  }
  // Runs after every issue path, on the whole output; the cap comes from relu_upper_limit's
  // float32 bits.
  if (if_relu) nodechip_relu_forward_local(output, output, oshape, as_float(relu_upper_limit), node);
}

void nodechip_winograd_forward_local(u32 input, u32 weight, u32 bias, u32 output,
                                     u32 imm_local_offset, const dim4_t *ishape,
                                     const dim4_t *oshape, int groups, int pad_h_t, int pad_h_b,
                                     int pad_w_l, int pad_w_r, int using_bias, int result_add,
                                     int if_relu, int relu_upper_limit, int use_winograd,
                                     int unused_ht_for_input_tensor,
                                     int unused_hb_for_input_tensor,
                                     int unused_wl_for_input_tensor,
                                     int unused_wr_for_input_tensor, cmd_id_node_t *node) {
  (void)imm_local_offset;
  const int n = ishape->n, ic = ishape->c, ih = ishape->h, iw = ishape->w;
  const int oc = oshape->c, oh = oshape->h, ow = oshape->w;
  if (groups == 1) {
    const int ht = unused_ht_for_input_tensor, hb = unused_hb_for_input_tensor;
    const int wl = unused_wl_for_input_tensor, wr = unused_wr_for_input_tensor;
    // The rows and columns left after trimming the unused margins.
    const int h = ih - ht - hb, w = iw - wl - wr;
    // One extra pad row or column makes an odd padded extent even. For example, 1 + 5 + 1 = 7
    // gives a bottom pad of 2.
    const int p_h = (pad_h_t + h + pad_h_b) % 2, p_w = (pad_w_l + w + pad_w_r) % 2;
    // Only a top or left margin moves the start address; otherwise the aligned command reads from
    // the input's start.
    if (wl > 0 || ht > 0) {
      // The margins lie inside the resident input, whose rows stay iw long.
      const dim4_t st = default_strides(input, ic, ih, iw);
      atomic_winograd_neuron_unaligned_gen_cmd(
          local_tag(input + (u32)(ht * iw + wl) * 4u), local_tag(output), local_tag(weight),
          local_tag(bias), n, ic, h, w, st.n, st.c, st.h, st.w, 0, 0, oc, oh, ow, pad_h_t,
          pad_h_b + p_h, pad_w_l, pad_w_r + p_w, using_bias, result_add, node);
    } else {
      atomic_winograd_neuron_gen_cmd(local_tag(input), local_tag(output), local_tag(weight),
                                     local_tag(bias), n, ic, ih, iw, 0, 0, oc, oh, ow, pad_h_t,
                                     pad_h_b + p_h, pad_w_l, pad_w_r + p_w, using_bias, result_add,
                                     node);
    }
  } else {
    // One command per group and item, using the same per-group addressing as the float grouped
    // convolution.
    const int icg = ic / groups, ocg = oc / groups;
    const u32 in_item = (u32)local_rows_at(input, ic) * (u32)local_plane(ih, iw) * 4u;
    const u32 out_item = (u32)local_rows_at(output, oc) * (u32)local_plane(oh, ow) * 4u;
    for (int g = 0; g < groups; g++) {
      u32 in_g = local_channel(input, g * icg, (u32)local_plane(ih, iw) * 4u);
      u32 out_g = local_channel(output, g * ocg, (u32)local_plane(oh, ow) * 4u);
      // The groups' transformed weights follow each other from the weight
      // offset, each group's block from the lane of its first output channel
      // (the engine reads weights in the lanes of their outputs).
      const u32 lane_g = out_g & ~LOCAL_OFFSET_MASK;
      // The group's transformed weights: local_rows(ocg) * icg * 64 bytes per group. For g 2,
      // local_rows 1 and icg 8, that is weight offset + 1024.
      const u32 w_g = lane_g | ((weight & LOCAL_OFFSET_MASK) + (u32)g * (u32)local_rows(ocg) * (u32)icg * 64u);
      // With use_winograd 1 the bias lies one float32 per channel in the output channels' lanes.
      // Otherwise each group's local_rows(ocg) * 4 bytes follow each other in lane_g.
      const u32 b_g = use_winograd == 1
                          ? local_channel((output & ~LOCAL_OFFSET_MASK) | (bias & LOCAL_OFFSET_MASK), g * ocg, 4u)
                          : lane_g | ((bias & LOCAL_OFFSET_MASK) + (u32)g * (u32)local_rows(ocg) * 4u);
      for (int b = 0; b < n; b++) {
        // The bottom and right pads grow by one when the output height or width is odd.
        atomic_winograd_neuron_gen_cmd(local_tag(in_g), local_tag(out_g), local_tag(w_g), local_tag(b_g),
                                       1, icg, ih, iw, 0, 0, ocg, oh, ow, pad_h_t, pad_h_b + oh % 2,
                                       pad_w_l, pad_w_r + ow % 2, using_bias, result_add, node);
        in_g += in_item;
        out_g += out_item;
      }
    }
  }
  // The output shape is rebuilt from its parts and capped at relu_upper_limit's float32 value.
  if (if_relu) {
    const dim4_t shape = d4(n, oc, oh, ow);
    nodechip_relu_forward_local(output, output, &shape, as_float(relu_upper_limit), node);
  }
}

void nodechip_deconv_forward_local(u32 input, u32 weight, u32 bias, u32 output,
                                   const dim4_t *ishape, const dim4_t *oshape, int groups, int kh,
                                   int kw, int dh, int dw, int pad_h_t, int pad_h_b, int pad_w_l,
                                   int pad_w_r, int ins_h, int ins_w, int using_bias,
                                   int result_add, int if_relu, cmd_id_node_t *node) {
  const int n = ishape->n, ic = ishape->c, ih = ishape->h, iw = ishape->w;
  const int oc = oshape->c, oh = oshape->h, ow = oshape->w;
  // Deconvolution is the engine's convolution at stride 1, with ins_h and ins_w inserting zeros
  // between inputs. The kernel strides are written inline, for example {9, 18, 3, 1} for ic 3 and
  // a 3 x 3 kernel.
  if (groups == 1) {
    atomic_conv_neuron_kernel_stride_gen_cmd(
        local_tag(input), local_tag(output), local_tag(weight), local_tag(bias), n, ic, ih, iw, ins_h,
        ins_w, oc, oh, ow, 0, 0, kh, kw, dh, dw, kh * kw, kh * kw * ((ic + 1) / 2), kw, 1, pad_h_t,
        pad_h_b, pad_w_l, pad_w_r, 1, 1, using_bias, 1, result_add, node);
  } else {
    const int icg = ic / groups, ocg = oc / groups;
    const u32 in_item = (u32)local_rows_at(input, ic) * (u32)local_plane(ih, iw) * 4u;
    const u32 out_item = (u32)local_rows_at(output, oc) * (u32)local_plane(oh, ow) * 4u;
    // One output channel's weights: kh * kw times icg rounded up to even, in float32.
    const u32 w_row = (u32)(kh * kw) * (u32)local_align(icg, 2) * 4u;
    for (int g = 0; g < groups; g++) {
      u32 in_g = local_channel(input, g * icg, (u32)local_plane(ih, iw) * 4u);
      u32 out_g = local_channel(output, g * ocg, (u32)local_plane(oh, ow) * 4u);
      // Weights and biases lie in the lanes of the group's output channels, as in the float
      // grouped convolution.
      const u32 w_g = local_channel((output & ~LOCAL_OFFSET_MASK) | (weight & LOCAL_OFFSET_MASK), g * ocg, w_row);
      const u32 b_g = local_channel((output & ~LOCAL_OFFSET_MASK) | (bias & LOCAL_OFFSET_MASK), g * ocg, 4u);
      for (int b = 0; b < n; b++) {
        atomic_conv_neuron_kernel_stride_gen_cmd(
            local_tag(in_g), local_tag(out_g), local_tag(w_g), local_tag(b_g), 1, icg, ih, iw, ins_h,
            ins_w, ocg, oh, ow, 0, 0, kh, kw, dh, dw, kh * kw, kh * kw * ((icg + 1) / 2), kw, 1,
            pad_h_t, pad_h_b, pad_w_l, pad_w_r, 1, 1, using_bias, 1, result_add, node);
        in_g += in_item;
        out_g += out_item;
      }
    }
  }
  if (if_relu) {
    const dim4_t shape = d4(n, oc, oh, ow);
    // The relu is given 0.0f, not a cap from the caller.
    nodechip_relu_forward_local(output, output, &shape, 0.0f, node);
  }
}
