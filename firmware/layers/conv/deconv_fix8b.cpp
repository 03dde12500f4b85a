// 8-bit deconvolution of 4N tensors.
#include "layers/conv/deconv_fix8b.h"
#include "cmd/conv_window.h"

#include "cmd/bd_conv.h"
#include "cmd/gdma.h"
#include "cmd/local_mem.h"
#include "cmd/tensor_view.h"
#include "layers/conv/conv_fix8b.h"
#include "local/resident.h"
#include "runtime/assert.h"

// The zero columns of a row's frame: its pads past the pad fields, and a
// stride past the insertion field as columns `stride` apart.
static void deconv_fix8b_frame_cols(conv_frame_t *z, const conv_window_t *w) {
  const int stride_w = w->ins_w + 1;
  z->xw = conv_explicit_step(stride_w);
  const int step_w = z->xw > 1 ? 1 : stride_w;
  z->zl = conv_zero_steps(w->pad_l, step_w);
  z->zr = conv_zero_steps(w->pad_r, step_w);
}

void deconv_fix8b_plan_of(deconv_fix8b_plan_t *p, int input_n, int input_c, int input_h, int input_w, int output_c,
                          int groups, const conv_window_t *w, int output_pad_h, int output_pad_w, int have_bias) {
  const int stride_h = w->ins_h + 1;
  p->icg = input_c / groups;
  p->ocg = output_c / groups;
  p->icg4 = (int)align_up(p->icg, 4);
  p->khe = conv_kernel_extent32(w->kh, w->dh);
  p->kwe = conv_kernel_extent32(w->kw, w->dw);
  const conv_extent_t ext = deconv_window_extent(w, input_h, input_w);
  p->oh = (int)ext.oh;
  p->ow = (int)ext.ow;
  p->pt = w->pad_t;
  p->pb = w->pad_b - output_pad_h;
  p->pl = w->pad_l;
  p->pr = w->pad_r - output_pad_w;
  const s64 bank = DECONV_FIX8B_BANK;
  const int ocn = (int)ceil_div(p->ocg, NPU_NUM);
  // Output channels whose weights fit one bank.
  p->oc_slice = p->ocg;
  p->k = conv_kernel_cmd_of(w->kh, w->kw, w->dh, w->dw);
  const s64 weights = (s64)p->k.taps * p->icg4 * ocn;
  if (weights > bank) {
    const int oc_secs = (int)ceil_div(weights, bank), oc_per_npu = ocn;
    ASSERT_FS(oc_secs <= oc_per_npu);
    p->oc_slice = NPU_NUM * (ocn / oc_secs);
  }
  // A command holds at most 4095 output channels: whole lane rows below that.
  if (p->oc_slice > BD_MAX_C) p->oc_slice = NPU_NUM * (BD_MAX_C / NPU_NUM);
  p->bias_area = have_bias ? (u32)align_up(2 * ceil_div(p->oc_slice, NPU_NUM), 128) : 0u;
  // The slabs' zero frame: pads past the command's fields.
  // Strides past the insertion fields: their zeros in the slabs too.
  p->z.xh = conv_explicit_step(stride_h);
  deconv_fix8b_frame_cols(&p->z, w);
  const int step_h = p->z.xh > 1 ? 1 : stride_h;
  p->z.zt = conv_zero_steps(w->pad_t > stride_h - 1 ? w->pad_t : stride_h - 1, step_h);
  p->z.zb = conv_zero_steps(w->pad_b > stride_h - 1 ? w->pad_b : stride_h - 1, step_h);
  // Input rows of one group of four that fit an input buffer, in its frame.
  const int zrows = p->z.zt + p->z.zb, frame_w = conv_frame_row(&p->z, input_w);
  const s64 room = bank - p->bias_area, lanes = ceil_div(p->icg, NPU_NUM);
  const s64 whole = 4 * align_up((s64)conv_frame_rows(&p->z, input_h) * frame_w, EU_NUM) * lanes;
  p->ih_slice = input_h;
  if (whole > room && zrows == 0 && !conv_frame_explicit(&p->z)) {
    p->ih_slice = (int)(input_h / ceil_div(whole, room));
  } else if (whole > room) {
    // The most rows whose slab, frame and inserted zeros included, fits.
    const s64 most = (room / (4 * lanes)) / EU_NUM * EU_NUM / frame_w - zrows;
    p->ih_slice = most > 0 ? (int)((most - 1) / p->z.xh + 1) : 0;
  }
  const int ih_slice = p->ih_slice;
  ASSERT_FS(ih_slice > 0);
  // Output rows those input rows serve.
  const int e = p->pt < p->pb ? p->pt : p->pb;  // the effective kernel less one less the larger pad
  int oh_slice = (p->ih_slice - 1) * stride_h + 2 * e - p->khe + 2;
  if (oh_slice < stride_h - 1) oh_slice = stride_h - 1;
  if (oh_slice > p->oh) oh_slice = p->oh;
  if (oh_slice < 1) oh_slice = 1;
  // Output of a slice within two banks.
  const s64 out = 4 * align_up((s64)oh_slice * p->ow, EU_NUM) * ceil_div(p->oc_slice, NPU_NUM);
  if (out > 2 * bank) {
    const int secs = (int)ceil_div(out, 2 * bank), lanes = (int)ceil_div(p->oc_slice, NPU_NUM);
    if (secs <= lanes) {
      p->oc_slice = NPU_NUM * (lanes / secs);
    } else {
      const int oh_slice_tmp = (int)(oh_slice / ceil_div(4 * align_up((s64)oh_slice * p->ow, EU_NUM), 2 * bank));
      ASSERT_FS(oh_slice_tmp > 0);
      oh_slice = oh_slice_tmp;
      p->oc_slice = NPU_NUM;
    }
  }
  p->oh_slice = oh_slice;
  const s64 out_lmem_size = 4 * align_up((s64)oh_slice * p->ow, EU_NUM) * ceil_div(p->oc_slice, NPU_NUM);
  const s64 weight_lmem_size = (s64)p->k.taps * p->icg4 * ceil_div(p->oc_slice, NPU_NUM);
  ASSERT_FS(out_lmem_size <= 2 * ((1<<19) / 8));
  ASSERT_FS(weight_lmem_size <= ((1<<19) / 8));
  p->input_n = input_n;
  p->input_h = input_h;
  p->ins_h = w->ins_h;
  p->item_groups = (int)ceil_div(input_n, 4);
  p->row_slices = (int)ceil_div(p->oh, p->oh_slice);
}

deconv_fix8b_slice_t deconv_fix8b_slice_of(const deconv_fix8b_plan_t *p, int oc0, int iq, int r) {
  deconv_fix8b_slice_t s;
  s.iq = iq;
  s.item0 = 4 * iq;
  s.items = p->input_n - s.item0 < 4 ? p->input_n - s.item0 : 4;
  s.oh0 = r * p->oh_slice;
  s.rows = p->oh - s.oh0 < p->oh_slice ? p->oh - s.oh0 : p->oh_slice;
  // Rows of the inserted input; the bottom pad reaches output_pad's rows.
  conv_fix8b_rows_of(&s.in, s.oh0, s.rows, 1, p->khe, p->pt, p->ins_h, p->input_h);
  const int step = p->z.xh > 1 ? 1 : p->ins_h + 1;
  s.z = p->z;
  if (s.in.count <= 0) {
    // Rows whose windows see only padding (a kernel shorter than the stride,
    // the output padding): a slab of zero rows, whose values the command's
    // own bias, shift and ReLU give.
    const int padded = s.in.pad_t + s.in.pad_b;
    s.in.count = 0;
    s.z.zt = (padded - 1) / step + 1;
    s.z.zb = 0;
    s.in.pad_t = 0;
    s.in.pad_b = padded - ((s.z.zt - 1) * step + 1);
  } else {
    s.z.zt = conv_zero_steps(s.in.pad_t, step);
    s.z.zb = conv_zero_steps(s.in.pad_b, step);
    s.in.pad_t -= s.z.zt * step;
    s.in.pad_b -= s.z.zb * step;
  }
  s.first = iq == 0 && r == 0;
  s.buf = (iq * p->row_slices + r) & 1;
  s.load_input = p->item_groups * p->row_slices > 1 || oc0 == 0;
  return s;
}

namespace {

// Where finished slices go: the 4N float-word output tensor.
struct deconv_fix8b_out_t {
  u64 addr;
  int output_c, ow;
  s64 plane;  // output rows x columns in device memory
  int row;    // output columns in device memory (a column piece's ow are among them)
};

// The weights of output channels [oc0, oc0 + ch) of group g, as [icg4 / 4]
// [kh x kw][4] per output channel (an inflated kernel: its taps tap_row and
// tap_col apart among zero taps).
void deconv_fix8b_load_weights(u64 weight_addr, const deconv_fix8b_plan_t &p, const conv_window_t &w, int layout,
                               int g, int oc0, int ch, cmd_id_node_t *node) {
  const int taps = w.kh * w.kw, g4 = p.icg4 / 4, T = p.k.taps;
  const int rec = 4 * g4 * taps, lrec = 4 * g4 * T;  // weight bytes per output channel, global and local
  if (T != taps) {
    const u32 zero = 0;
    fill_constant_gen_local_cmd_stride(DECONV_FIX8B_WEIGHT, 0, &zero, GDMA_VALUE_FORMAT_FLOAT32, 1, ch, 1, lrec / 4,
                                       lrec / 4 * (int)ceil_div(ch, NPU_NUM), lrec / 4, lrec / 4, 1, node);
  }
  if (layout == 1 && T == taps) {
    tensor_compact_move_gen_cmd(DECONV_FIX8B_WEIGHT, 0, weight_addr + ((u64)g * p.ocg + oc0) * (u64)rec, 1, ch, rec,
                                1, GDMA_VALUE_FORMAT_INT8, GDMA_VALUE_DIR_S2L, 0, node);
    return;
  }
  if (layout == 1) {
    // Words of four input channels: a move a group of four and kernel row.
    const u64 base = weight_addr + ((u64)g * p.ocg + oc0) * (u64)rec;
    for (int q = 0; q < g4; q++)
      for (int r = 0; r < w.kh; r++)
        stride_load(global_view(base + 4ull * (u64)(q * taps + r * w.kw), dim4(1, ch, w.kw, 1),
                                dim4(rec / 4, rec / 4, 1, 1), GDMA_VALUE_FORMAT_FLOAT32),
                    local_f32(DECONV_FIX8B_WEIGHT + 4u * (u32)(q * T + r * p.k.tap_row),
                              dim4(lrec / 4, lrec / 4, p.k.tap_col, 1)),
                    node);
    return;
  }
  // Input channels j, j + 4, ... spread to byte j of their words; inflated
  // along the rows, a load a kernel column.
  const int cols = p.k.tap_col > 1 ? w.kw : 1, kw = p.k.tap_col > 1 ? 1 : w.kw;
  for (int j = 0; j < 4 && j < p.icg; j++)
    for (int q = 0; q < cols; q++) {
      const int n = (p.icg - j + 3) / 4;
      const u64 src = weight_addr + ((u64)g * p.icg * p.ocg + (u64)j * p.ocg + (u64)oc0) * (u64)taps + (u64)q;
      const dim4_t src_stride = dim4(4 * p.ocg * taps, taps, w.kw, 1);
      stride_load(global_view(src, dim4(n, ch, w.kh, kw), src_stride, GDMA_VALUE_FORMAT_INT8),
                  local_view(DECONV_FIX8B_WEIGHT + (u32)j + 4u * (u32)(q * p.k.tap_col), 0,
                             dim4(4 * T, lrec, 4 * p.k.tap_row, 4), GDMA_VALUE_FORMAT_INT8),
                  node);
    }
}

// A finished slice from its output buffer into the output tensor.
// A finished slice of output channels [oc0, oc0 + ch) of group g from its
// output buffer into the output tensor.
void deconv_fix8b_store(const deconv_fix8b_out_t &o, const deconv_fix8b_plan_t &p, int g, int oc0, int ch,
                        const deconv_fix8b_slice_t &s, cmd_id_node_t *node) {
  const int P = (int)eu_plane((u32)(s.rows * o.ow));
  const u32 buf = s.buf ? DECONV_FIX8B_OUTPUT1 : DECONV_FIX8B_OUTPUT0;
  const u64 dst = o.addr + 4ull * (u64)((s64)s.iq * o.output_c * o.plane + ((s64)g * p.ocg + oc0) * o.plane +
                                        (s64)s.oh0 * o.row);
  stride_store(local_f32(buf, dim4((int)ceil_div(ch, NPU_NUM) * P, P, o.ow, 1)),
               global_view(dst, dim4(1, ch, s.rows, o.ow), dim4((int)(o.output_c * o.plane), (int)o.plane, o.row, 1),
                           GDMA_VALUE_FORMAT_FLOAT32),
               node);
}

// What the slices of one call (or column piece) share.
struct deconv_fix8b_call_t {
  u64 input, weight, bias;
  int input_c, input_h, input_w, row_in;  // input_w of the piece's columns, row_in in device memory
  int groups, have_bias, if_relu, rshift, weight_layout, input_sign, weight_sign, bias_sign;
  conv_window_t win;
};

// The input rows of slice s of group g into its buffer (items of four words:
// the slab of a float tensor of ceil(n / 4) items).
void deconv_fix8b_load_input(const deconv_fix8b_call_t &a, const deconv_fix8b_plan_t &p, int g,
                             const deconv_fix8b_slice_t &s, u32 in, cmd_id_node_t *node) {
  const conv_slab_t slab = {a.input, a.input_c,   a.input_h, a.row_in,  g * p.icg, p.icg,
                            s.iq,    1,           s.in.first, s.in.count, a.input_w, s.z};
  conv_slab_load(in, &slab, node);
}

// The convolution of slice s of ch output channels from its input slab at
// `in` (planes of P words), the slab's zero frame first.
void deconv_fix8b_compute(const deconv_fix8b_call_t &a, const deconv_fix8b_plan_t &p, const deconv_fix8b_slice_t &s,
                          int ch, u32 in, u32 P, cmd_id_node_t *comp) {
  const conv_window_t &win = a.win;
  const conv_frame_t &z = s.z;
  const int taps = p.k.taps, g4 = p.icg4 / 4;
  const int ins_h = z.xh > 1 ? 0 : win.ins_h, ins_w = z.xw > 1 ? 0 : win.ins_w;
  // A zero slab (no input row) or a frame without inserted zeros: zeros on
  // this engine; the inserted zeros came with the load.
  if ((s.in.count == 0 || !conv_frame_explicit(&z)) && z.zt + z.zb + z.zl + z.zr > 0)
    conv_frame_zero(in, 1, p.icg, (int)ceil_div(p.icg, NPU_NUM), P, s.in.count, a.input_w, &z, comp);
  atomic_conv_neuron_kernel_stride_fix8b_gen_cmd(
      local_tag(in), local_tag(s.buf ? DECONV_FIX8B_OUTPUT1 : DECONV_FIX8B_OUTPUT0), local_tag(DECONV_FIX8B_WEIGHT),
      local_tag(0), s.items, p.icg, conv_frame_rows(&z, s.in.count), conv_frame_row(&z, a.input_w), 0, 0, 0, 0, ins_h,
      ins_w, ch, s.rows, p.ow, 0, 0, p.k.kh, p.k.kw, p.k.dh - 1, p.k.dw - 1, taps, g4 * taps, p.k.kw, 1,
      s.in.pad_t, s.in.pad_b, win.pad_l - z.zl * (ins_w + 1), win.pad_r - z.zr * (ins_w + 1), 1, 1,
      a.have_bias, 1, 0, a.if_relu, a.rshift, a.input_sign, a.weight_sign, a.bias_sign, 0, 3, comp);
}

// The slices of one call or column piece, output-channel slices of each group
// in turn.
void deconv_fix8b_issue(const deconv_fix8b_call_t &a, const deconv_fix8b_plan_t &p, const deconv_fix8b_out_t &o,
                        cmd_id_node_t *node) {
  const conv_window_t &win = a.win;
  const int in_lanes = (int)ceil_div(p.icg, NPU_NUM);
  for (int g = 0; g < a.groups; g++) {
    for (int oc0 = 0; oc0 < p.ocg; oc0 += p.oc_slice) {
      const int ch = p.ocg - oc0 < p.oc_slice ? p.ocg - oc0 : p.oc_slice;
      deconv_fix8b_load_weights(a.weight, p, win, a.weight_layout, g, oc0, ch, node);
      if (a.have_bias)
        tensor_compact_move_gen_cmd(0, 0, a.bias + 2ull * ((u64)g * p.ocg + oc0), 1, ch, 1, 1,
                                    GDMA_VALUE_FORMAT_INT16, GDMA_VALUE_DIR_S2L, 0, node);
      cmd_id_node_t move = *node, comp = *node;
      deconv_fix8b_slice_t prev = {};
      for (int iq = 0; iq < p.item_groups; iq++)
        for (int r = 0; r < p.row_slices; r++) {
          const deconv_fix8b_slice_t s = deconv_fix8b_slice_of(&p, oc0, iq, r);
          const u32 P = conv_frame_plane(&s.z, s.in.count, a.input_w);
          const u32 in_lmem_size = 4u * P * (u32)in_lanes, bias_lmem_size = p.bias_area;
          ASSERT_FS(in_lmem_size + bias_lmem_size <= ((1<<19) / 8));
          const u32 in = (s.buf ? DECONV_FIX8B_INPUT1 : 0u) + p.bias_area;
          if (s.load_input && s.in.count > 0) deconv_fix8b_load_input(a, p, g, s, in, s.first ? node : &move);
          if (!s.first) cmd_id_merge(node, &move, &comp);
          cmd_id_divide(node, &move, &comp);
          deconv_fix8b_compute(a, p, s, ch, in, P, &comp);
          if (!s.first) deconv_fix8b_store(o, p, g, oc0, ch, prev, &move);
          prev = s;
        }
      cmd_id_merge(node, &move, &comp);
      deconv_fix8b_store(o, p, g, oc0, ch, prev, node);
    }
  }
}

// The column pieces of a call: 0 when its input row, framed in the zero
// columns of the pads past the pad fields (`framed_w`), and its output row fit
// the command's 12-bit width fields (the whole row), else the fewest whose
// pieces do (one, when its output row is that short).
int deconv_fix8b_pieces(i64 ow, int kwe, int framed_w, int stride_w) {
  const int field = 4095;
  if (framed_w <= field && ow <= field) return 0;
  // A piece of ow output columns reads at most (ow + kwe - 2) / stride + 1 input columns.
  const i64 by_input = (i64)field * stride_w + 1 - kwe, cmax = by_input < field ? by_input : field;
  ASSERT_FS(cmax > 0, "nodechip_deconv_fix8b_forward_parallel: a kernel of %d columns passes the %d-column field",
            kwe, field);
  return (int)((ow + cmax - 1) / cmax);
}

// Column piece k of a call whose rows are input_w and ow columns: its plan in
// place of p (a plan of the call, or one holding its items, input rows and
// kernel extent) and its window; its columns returned. A piece whose windows
// see only padding (the output padding past the input) is convolved over the
// column nearest to it, every window in the lead pad before it (zero columns
// of the frame past the pad field): the padding's value, as the command's
// bias, shift and ReLU give it; its output the piece's columns, one fewer
// than that padded row holds.
deconv_cols_t deconv_fix8b_piece(deconv_fix8b_plan_t *p, conv_window_t *pw, const conv_window_t &win, int k,
                                 int pieces, int input_c, int input_w, int ow, int output_c, int groups,
                                 int output_pad_h, int have_bias) {
  int ow0, n;
  deconv_piece_cols(ow, pieces, k, &ow0, &n);
  deconv_cols_t c = deconv_cols_of(ow0, n, win.ins_w + 1, p->kwe, win.pad_l, input_w);
  const int padding_only = c.w <= 0;
  if (padding_only) c.w = 1;
  *pw = win;
  pw->pad_l = c.pl;
  pw->pad_r = c.pr;
  deconv_fix8b_plan_of(p, p->input_n, input_c, p->input_h, c.w, output_c, groups, pw, output_pad_h, 0, have_bias);
  if (padding_only) p->ow = c.ow;
  return c;
}

// Every slice's input buffer of a planned piece fits, and its framed row the
// command's width field (checked before the first command).
void deconv_fix8b_check_slices(const deconv_fix8b_plan_t &p, int input_w) {
  const int in_lanes = (int)ceil_div(p.icg, NPU_NUM);
  ASSERT_FS(conv_frame_row(&p.z, input_w) < CONV_FIX_MAX_W,
            "nodechip_deconv_fix8b_forward_parallel: a row of %d columns in its zero frame passes the %d-column field",
            conv_frame_row(&p.z, input_w), CONV_FIX_MAX_W - 1);
  for (int iq = 0; iq < p.item_groups; iq++)
    for (int r = 0; r < p.row_slices; r++) {
      const deconv_fix8b_slice_t s = deconv_fix8b_slice_of(&p, 0, iq, r);
      const u32 P = conv_frame_plane(&s.z, s.in.count, input_w);
      ASSERT_FS(4u * P * (u32)in_lanes + p.bias_area <= ((1<<19) / 8));
    }
}

}  // namespace

void nodechip_deconv_fix8b_forward_parallel(u64 input_addr, u64 output_addr, u64 weight_addr, u64 bias_addr,
                                            int input_n, int input_c, int input_h, int input_w, int output_c,
                                            int groups, int kh, int kw, int dh, int dw, int pad_h_t, int pad_h_b,
                                            int pad_w_l, int pad_w_r, int stride_h, int stride_w, int output_pad_h,
                                            int output_pad_w, int have_bias, int if_relu, int rshift,
                                            int weight_layout, int input_sign, int weight_sign, int bias_sign,
                                            cmd_id_node_t *node) {
  ASSERT_FS(input_n > 0 && input_c > 0 && input_h > 0 && input_w > 0 && output_c > 0 && groups > 0);
  CONV_GROUPS_CHECK(input_c, output_c, groups);
  // A group's input channels are summed and shifted in one command: they
  // cannot be cut to its 12-bit channel field.
  ASSERT_FS(input_c / groups < 4096, "%d input channels a group", input_c / groups);
  // A zero step would never advance the rows.
  ASSERT_FS(kh > 0 && kw > 0 && dh > 0 && dw > 0 && stride_h > 0 && stride_w > 0);
  ASSERT_FS(pad_h_t >= 0 && pad_h_b >= 0 && pad_w_l >= 0 && pad_w_r >= 0 && output_pad_h >= 0 && output_pad_w >= 0);
  const conv_window_t win = deconv_window_of(kh, kw, dh, dw, pad_h_t, pad_h_b, pad_w_l, pad_w_r, stride_h, stride_w,
                                             output_pad_h, output_pad_w);
  deconv_fix8b_call_t a = {input_addr, weight_addr, bias_addr, input_c,     input_h,    input_w,     input_w,
                           groups,     have_bias,   if_relu,   rshift,      weight_layout, input_sign, weight_sign,
                           bias_sign,  win};
  deconv_fix8b_plan_t p;
  const conv_extent_t e = deconv_window_extent(&win, input_h, input_w);
  // The whole row's frame: its pads past the pad fields are zero columns of
  // the row the command reads.
  conv_frame_t z;
  deconv_fix8b_frame_cols(&z, &win);
  const i64 framed = (i64)z.zl + conv_frame_span(input_w, z.xw) + z.zr;
  const int pieces =
      deconv_fix8b_pieces(e.ow, conv_kernel_extent32(kw, dw), framed < 0x7fffffff ? (int)framed : 0x7fffffff, stride_w);
  if (pieces == 0) {
    deconv_fix8b_plan_of(&p, input_n, input_c, input_h, input_w, output_c, groups, &win, output_pad_h, output_pad_w,
                         have_bias);
    ASSERT_FS(p.pt >= 0 && p.pb >= 0 && p.pl >= 0 && p.pr >= 0 && p.oh > 0 && p.ow > 0);
    deconv_fix8b_check_slices(p, input_w);
    deconv_fix8b_issue(a, p, {output_addr, output_c, p.ow, (s64)p.oh * p.ow, p.ow}, node);
    return;
  }
  // The row's own pads and extents (its pieces' plans come from these).
  ASSERT_FS(win.pad_t >= 0 && win.pad_b - output_pad_h >= 0 && win.pad_l >= 0 && win.pad_r - output_pad_w >= 0 &&
            e.oh > 0 && e.oh <= 0x7fffffff && e.ow > 0 && e.ow <= 0x7fffffff);
  const int ow = (int)e.ow;
  p.input_n = input_n, p.input_h = input_h, p.kwe = conv_kernel_extent32(kw, dw), p.oh = (int)e.oh;
  // A row past the command's width fields: column pieces, each with the
  // window's overlap, every one planned and checked before the first command.
  conv_window_t pw;
  for (int k = 0; k < pieces; k++) {
    const deconv_cols_t c =
        deconv_fix8b_piece(&p, &pw, win, k, pieces, input_c, input_w, ow, output_c, groups, output_pad_h, have_bias);
    deconv_fix8b_check_slices(p, c.w);
  }
  for (int k = 0; k < pieces; k++) {
    const deconv_cols_t c =
        deconv_fix8b_piece(&p, &pw, win, k, pieces, input_c, input_w, ow, output_c, groups, output_pad_h, have_bias);
    a.input = input_addr + 4ull * (u64)c.x0;
    a.input_w = c.w;
    a.win = pw;
    deconv_fix8b_issue(a, p, {output_addr + 4ull * (u64)c.ow0, output_c, c.ow, (s64)p.oh * ow, ow}, node);
  }
}
