// Float32 3-D convolution by accumulated 2-D convolutions.
#include "layers/conv/conv3d.h"
#include "cmd/conv_window.h"

#include "cmd/bd_conv.h"
#include "cmd/c_piece.h"
#include "cmd/gdma.h"
#include "cmd/local_mem.h"
#include "cmd/tensor_view.h"
#include "runtime/assert.h"
#include "runtime/engine_wait.h"

static u64 c3_align(u64 x, u64 a) { return (x + a - 1) / a * a; }

int conv3d_layout_fits(conv3d_plan_t *p, int IH, int IW, int KH, int KW, int dh, int sh, int have_bias) {
  const s64 ih = (s64)(p->h_slice - 1) * sh + conv_kernel_extent(KH, dh);
  p->ih = (int)(ih < IH ? ih : IH);
  p->input_size = c3_align(4ull * (u64)p->n_slice * (u64)ceil_div(p->icg, NPU_NUM) *
                               c3_align((u64)IW * (u64)p->ih, 32),
                           0x10000);
  p->output = p->input_size;
  p->output_size = 4ull * (u64)p->n_slice * (u64)p->ocn * c3_align((u64)p->ow * (u64)p->h_slice, 32);
  p->weight = c3_align(p->output + p->output_size, 0x10000);
  p->weight_size = (u64)p->ic_even * 4ull * (u64)p->ocn * (u64)KH * (u64)KW;
  p->bias = p->weight + p->weight_size;
  p->bias_size = have_bias ? 4ull * (u64)p->ocn : 0;
  static const char *const names[CONV3D_AREA_COUNT] = {"input", "output", "weights", "bias"};
  const u64 offs[CONV3D_AREA_COUNT] = {0, p->output, p->weight, p->bias};
  const u64 sizes[CONV3D_AREA_COUNT] = {p->input_size, p->output_size, p->weight_size, p->bias_size};
  local_areas_of(p->areas, names, offs, sizes, CONV3D_AREA_COUNT);
  return p->input_size <= 0x60000 && p->weight <= 0x70000 && p->weight + p->weight_size <= 0x80000 &&
         p->bias + p->bias_size <= 0x80000;
}

int conv3d_adjust(conv3d_plan_t *p) {
  if (p->n_slice > 1) {
    p->n_slice--;
    return 1;
  }
  if (p->h_slice > 1) {
    p->h_slice--;
    return 1;
  }
  return 0;
}

namespace {

// One 2-D convolution of a section: its buffers and window.
struct conv3d_cmd_t {
  u32 in, out, weight, bias;
  int n, ih, iw, rows, kh, kw, dh, dw, top, bottom, pad_l, pad_r, sh, sw, bias_flag, add;
};

// The section's convolution of all its input and output channels: one
// command below 4096 channels each way; otherwise, per batch item (the
// buffers' item strides are those of all the channels), one command per
// output-channel piece and input-channel piece, the later input pieces
// adding to the output and the bias with the first only.
void conv3d_issue(const conv3d_plan_t *p, const conv3d_cmd_t *c, cmd_id_node_t *node) {
  const int taps = c->kh * c->kw;
  const int ks1 = p->ic_even * taps / 2, ks2 = p->ic_even * c->kw / 2, ks3 = p->ic_even / 2;
  auto conv = [&](u32 in, u32 out, u32 weight, u32 bias, int n, int ic, int oc, int bias_flag, int add) {
    atomic_conv_neuron_kernel_stride_gen_cmd(LOCAL_ADDR_TAG | in, LOCAL_ADDR_TAG | out, LOCAL_ADDR_TAG | weight,
                                             LOCAL_ADDR_TAG | bias, n, ic, c->ih, c->iw, 0, 0, oc, c->rows, p->ow, 0,
                                             0, c->kh, c->kw, c->dh, c->dw, 1, ks1, ks2, ks3, c->top, c->bottom,
                                             c->pad_l, c->pad_r, c->sh, c->sw, bias_flag, 0, add, node);
  };
  if (p->icg <= BD_MAX_C && p->ocg <= BD_MAX_C) {
    conv(c->in, c->out, c->weight, c->bias, c->n, p->icg, p->ocg, c->bias_flag, c->add);
    return;
  }
  // Lane-row bytes: an input plane, an output plane, one output channel row
  // of weights (ic_even x taps floats a lane), one bias.
  const u32 in_row = 4u * (u32)align_up((s64)c->iw * c->ih, EU_NUM);
  const u32 out_row = 4u * (u32)align_up((s64)p->ow * c->rows, EU_NUM);
  const u32 w_row = 4u * (u32)p->ic_even * (u32)taps;
  const u32 in_item = in_row * (u32)ceil_div(p->icg, NPU_NUM), out_item = out_row * (u32)p->ocn;
  for (int b = 0; b < c->n; b++)
    for_each_c_piece(p->ocg, [&](int oc0, int ocp) {
      const u32 orow = bd_c_piece_rows(oc0);
      for_each_c_piece(p->icg, [&](int ic0, int icp) {
        // An input piece's weights start ic0 floats into each output row
        // (ic0 is even: whole pairs).
        conv(c->in + in_item * (u32)b + in_row * bd_c_piece_rows(ic0), c->out + out_item * (u32)b + out_row * orow,
             c->weight + w_row * orow + 4u * (u32)ic0, c->bias + 4u * orow, 1, icp, ocp, ic0 == 0 ? c->bias_flag : 0,
             ic0 == 0 ? c->add : 1);
      });
    });
}

// Each plane's command takes the window whole, and a slice's padded rows and
// the padded input row `padded_w`: slices keep their rows within the
// command's extent (the plan below), the columns are not cut.
void conv3d_fields_check(const conv_window_t *win, int KH, int dh, i64 padded_w) {
  conv_fields_t fields = conv_fields_of("nodechip_conv3d_parallel", win);
  fields.extent_h = conv_kernel_extent(KH, dh);
  fields.extent_w = padded_w;
  fields.extent_max = CONV_MAX_EXTENT;
  conv_fields_check(&fields);
}

// The input rows output rows [r0, r0 + rc) read: `ih` rows from `row0`, with
// `top` and `bottom` padded rows around them (`extent` the kernel's dilated
// rows).
typedef struct {
  int row0, ih, top, bottom;
} conv3d_rows_t;

conv3d_rows_t conv3d_rows_of(int r0, int rc, int sh, int extent, int PH0, int IH) {
  const int s = r0 * sh, e = (rc - 1) * sh + extent + s;
  conv3d_rows_t r;
  r.row0 = s - PH0 > 0 ? s - PH0 : 0;
  r.ih = (e < IH + PH0 ? e : IH + PH0) - (PH0 > s ? PH0 : s);
  r.top = PH0 - s > 0 ? PH0 - s : 0;
  r.bottom = e - IH - PH0 > 0 ? e - IH - PH0 : 0;
  if (r.ih <= 0) {
    // Rows wholly in the top or bottom pad: their windows in the command's
    // top pad, above one loaded row none of them reaches.
    r.row0 = 0, r.ih = 1, r.bottom = 0;
    r.top = conv_padding_lead(rc, sh, extent);
  }
  return r;
}

}  // namespace

void nodechip_conv3d_parallel(u64 input_addr, u64 output_addr, u64 weight_addr, u64 bias_addr, int N, int IC_ALL,
                              int IT, int IH, int IW, int groups, int OC_ALL, int KT, int KH, int KW, int dt, int dh,
                              int dw, int PT0, int PT1, int PH0, int PH1, int PW0, int PW1, int st, int sh, int sw,
                              int have_bias, cmd_id_node_t *node) {
  // No batch: nothing to compute (the slice plan would divide by zero).
  if (N == 0) return;
  ASSERT(N > 0 && IC_ALL > 0 && IT > 0 && IH > 0 && IW > 0 && groups > 0 && OC_ALL > 0);
  ASSERT(KT > 0 && KH > 0 && KW > 0 && dt > 0 && dh > 0 && dw > 0 && st > 0 && sh > 0 && sw > 0);
  ASSERT(PT0 >= 0 && PT1 >= 0 && PH0 >= 0 && PH1 >= 0 && PW0 >= 0 && PW1 >= 0);
  ASSERT_FS(IC_ALL % groups == 0);
  ASSERT_FS(OC_ALL % groups == 0);
  conv3d_plan_t p;
  p.icg = IC_ALL / groups;
  p.ocg = OC_ALL / groups;
  p.ic_even = (p.icg + 1) & ~1;
  p.ocn = (int)ceil_div(p.ocg, NPU_NUM);
  // The plane's window; the time axis is one more axis of the same bound.
  const conv_window_t win = conv_window_of(KH, KW, dh, dw, PH0, PH1, PW0, PW1, sh, sw);
  conv3d_fields_check(&win, KH, dh, (i64)IW + PW0 + PW1);
  const conv_extent_t ext = conv_window_extent(&win, IH, IW);
  p.ot = (int)conv_axis_extent(IT, 0, PT0, PT1, conv_kernel_extent(KT, dt), st);
  p.oh = (int)ext.oh;
  p.ow = (int)ext.ow;
  ASSERT(p.ot > 0 && p.oh > 0 && p.ow > 0);
  p.n_slice = N;
  p.ic_slice = p.icg;
  p.oc_slice = p.ocg;
  const i64 rows_most = (CONV_MAX_EXTENT - conv_kernel_extent(KH, dh)) / sh + 1;
  p.h_slice = p.oh < rows_most ? p.oh : (int)rows_most;
  for (;;) {
    if (conv3d_layout_fits(&p, IH, IW, KH, KW, dh, sh, have_bias)) break;
    if (!conv3d_adjust(&p)) ASSERT_FS(0);
  }
  // Every output frame's depth window must reach a real frame; checked for all
  // frames before anything is issued.
  for (int t = 0; t < p.ot; t++) {
    // The kernel's depth window in padded frames, its end exclusive.
    const int it_ext_0 = t * st, it_ext_1 = t * st + conv_kernel_extent32(KT, dt);
    ASSERT_FS(it_ext_0 < IT + PT0 && it_ext_1 > PT0);
    int first = 1;
    for (int k = 0; k < KT; k++) {
      const int f = t * st - PT0 + k * dt;
      if (f >= 0 && f < IT) first = 0;
    }
    ASSERT_FS(!first);
  }
  const u32 in_buf = 0, out_buf = (u32)p.output, w_buf = (u32)p.weight, b_buf = (u32)p.bias;
  // Item and channel strides of the input and output in device memory, in
  // 64 bits: an item of one float tensor may pass 2^31 elements.
  const i64 in_frames = (i64)IT * IH * IW, in_item = (i64)IC_ALL * in_frames;
  const i64 out_frames = (i64)p.ot * p.oh * p.ow, out_item = (i64)OC_ALL * out_frames;
  const int taps = KH * KW;
  for (int t = 0; t < p.ot; t++) {
    for (int g = 0; g < groups; g++)
      for (int n0 = 0; n0 < N; n0 += p.n_slice)
        for (int r0 = 0; r0 < p.oh; r0 += p.h_slice) {
          const int n = N - n0 < p.n_slice ? N - n0 : p.n_slice;
          const int rc = p.oh - r0 < p.h_slice ? p.oh - r0 : p.h_slice;
          const conv3d_rows_t rows = conv3d_rows_of(r0, rc, sh, conv_kernel_extent32(KH, dh), PH0, IH);
          const int row0 = rows.row0, ih = rows.ih, top = rows.top, bottom = rows.bottom;
          if (have_bias)
            tensor_compact_move_gen_cmd(b_buf, 0, bias_addr + 4ull * (u64)g * p.ocg, 1, p.ocg, 1, 1,
                                        GDMA_VALUE_FORMAT_FLOAT32, GDMA_VALUE_DIR_S2L, 0, node);
          int first = 1;
          for (int k = 0; k < KT; k++) {
            const int f = t * st - PT0 + k * dt;
            if (f < 0 || f >= IT) continue;
            const int plane = (int)align_up((s64)IW * ih, EU_NUM);
            tensor_stride_move_gen_cmd(
                in_buf, 0,
                input_addr + 4ull * ((((u64)n0 * IC_ALL + (u64)g * p.icg) * IT + f) * IH * IW + (u64)row0 * IW), n,
                p.icg, ih, IW, view_stride(in_item, n), view_stride(in_frames, p.icg), IW, 1,
                plane * (int)ceil_div(p.icg, NPU_NUM), plane, IW, 1, GDMA_VALUE_FORMAT_FLOAT32, GDMA_VALUE_DIR_S2L, 0,
                node);
            tensor_stride_move_gen_cmd(
                w_buf, 0, weight_addr + 4ull * (((u64)k * OC_ALL + (u64)g * p.ocg) * taps * p.ic_even), 1, p.ocg,
                taps, p.ic_even, 0, taps * p.ic_even, p.ic_even, 1, 0, p.ic_even * taps, p.ic_even, 1,
                GDMA_VALUE_FORMAT_FLOAT32, GDMA_VALUE_DIR_S2L, 0, node);
            const conv3d_cmd_t cmd = {in_buf, out_buf, w_buf, b_buf, n, ih, IW, rc, KH, KW, dh, dw, top, bottom,
                                      PW0, PW1, sh, sw, first ? have_bias : 0, !first};
            conv3d_issue(&p, &cmd, node);
            first = 0;
          }
          const int oplane = (int)align_up((s64)p.ow * rc, EU_NUM);
          tensor_stride_move_gen_cmd(
              out_buf, 0,
              output_addr + 4ull * ((((u64)n0 * OC_ALL + (u64)g * p.ocg) * p.ot + t) * p.oh * p.ow + (u64)r0 * p.ow),
              n, p.ocg, rc, p.ow, oplane * p.ocn, oplane, p.ow, 1, view_stride(out_item, n), view_stride(out_frames, p.ocg),
              p.ow, 1, GDMA_VALUE_FORMAT_FLOAT32, GDMA_VALUE_DIR_L2S, 0, node);
          fix_cmd_node_overflow(node);
        }
  }
}
