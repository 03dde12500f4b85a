// Float32 deconvolution as a convolution of the zero-inserted input.
#include "layers/conv/deconv.h"

#include "cmd/bd_conv.h"
#include "cmd/data_split.h"
#include "cmd/gdma.h"
#include "cmd/local_mem.h"
#include "cmd/tensor_view.h"
#include "layers/conv/conv.h"
#include "layers/conv/conv_sections.h"
#include "local/compare_select.h"
#include "runtime/assert.h"
#include "runtime/engine_wait.h"
#include "runtime/services.h"

void deconv_layout_of(deconv_layout_t *l, int input_n, int input_c, int input_h, int input_w, int groups,
                      int output_c, int output_h, int output_w, const conv_window_t *w,
                      const deconv_secs_info_t *secs) {
  const int icsecs = (int)secs->icsecs, ocsecs = (int)secs->ocsecs, nsecs = (int)secs->nsecs;
  const int hsecs = (int)secs->hsecs, stride_h = w->ins_h + 1, stride_w = w->ins_w + 1;
  l->khe = conv_kernel_extent32(w->kh, w->dh);
  l->kwe = conv_kernel_extent32(w->kw, w->dw);
  l->hi = (input_h - 1) * stride_h + 1;
  l->pt = w->pad_t;
  l->pb = w->pad_b;
  l->pl = w->pad_l;
  l->pr = w->pad_r;
  // output_w + pad_w_l + pad_w_r - kwe, the deconvolution's pads being
  // kwe - 1 less the window's.
  const int span = output_w + l->kwe - 2 - l->pl - l->pr;
  l->rw = span >= 0 ? span % stride_w : 0;
  l->icg = input_c / groups;
  l->ocg = output_c / groups;
  l->ocn = (int)ceil_div(l->ocg, NPU_NUM);
  l->icg_even = (l->icg + 1) & ~1;
  l->icmax = (int)ceil_div(l->icg, icsecs);
  l->ocns = (int)ceil_div(l->ocn, ocsecs);
  l->nmax = (int)ceil_div(input_n, nsecs);
  l->ohmax = (int)ceil_div(output_h, hsecs);
  const int ih = (l->pt + l->pb + l->ohmax - l->khe) / stride_h + 2;
  l->ihmax = ih < input_h ? ih : input_h;
  // The frame: a section's top pad is pt at most, its bottom pad the last
  // section's (the caller's output rows may reach past the window's), or
  // the zeros inserted before (after) its first (last) input row.
  const int bottom = l->khe + output_h - 1 - l->hi - l->pt;
  l->xh = conv_explicit_step(stride_h);
  l->xw = conv_explicit_step(stride_w);
  const int step_h = l->xh > 1 ? 1 : stride_h, step_w = l->xw > 1 ? 1 : stride_w;
  l->zt = conv_zero_steps(l->pt > stride_h - 1 ? l->pt : stride_h - 1, step_h);
  const int pad_b = bottom > l->pb ? bottom : l->pb;
  l->zb = conv_zero_steps(pad_b > stride_h - 1 ? pad_b : stride_h - 1, step_h);
  l->zl = conv_zero_steps(l->pl, step_w);
  l->zr = conv_zero_steps(l->pr + l->rw, step_w);
  l->k = conv_kernel_cmd_of(w->kh, w->kw, w->dh, w->dw);
  l->resident = icsecs == 1 && ocsecs == 1;
  l->bias_size = 4ull * (u64)l->ocn;
  const u64 taps = (u64)l->k.taps;
  if (l->resident) {
    // Pairs of input channels: the odd count's padding slot is part of the area.
    l->wsize = 4ull * (u64)l->ocn * (u64)l->icg_even * taps;
    l->weight[0] = l->weight[1] = 0;
    l->bias[0] = l->bias[1] = l->wsize;
    l->input[0] = ALIGN(l->wsize + l->bias_size, 128);
  } else {
    l->wsize = 4ull * taps * (u64)ceil_div(ceil_div(l->ocg, ocsecs), NPU_NUM) * (u64)((l->icmax + 1) & ~1);
    l->weight[0] = 0;
    l->weight[1] = l->wsize;
    l->bias[0] = 2 * l->wsize;
    l->bias[1] = 2 * l->wsize + l->bias_size;
    l->input[0] = ALIGN(2 * l->wsize + 2 * l->bias_size, 128);
  }
  const conv_frame_t most = {l->zt, l->zb, l->zl, l->zr, l->xh, l->xw};
  l->in_size = 4ull * ALIGN((u64)(l->ihmax > 0 ? conv_frame_rows(&most, l->ihmax) : 0) *
                                (u64)conv_frame_row(&most, input_w), 32) *
               (u64)ceil_div(l->icmax, NPU_NUM) * (u64)l->nmax;
  l->input[1] = l->input[0] + l->in_size;
  l->output[0] = ALIGN(l->input[1] + l->in_size, 0x10000);
  l->max_ofsize = 4ull * ALIGN((u64)l->ohmax * (u64)output_w, 32) * (u64)l->ocns * (u64)l->nmax;
  l->output[1] = l->output[0] + l->max_ofsize;
  l->top_local_offset1 = l->output[1];
  static const char *const names[DECONV_AREA_COUNT] = {"weight 0", "weight 1", "bias 0",   "bias 1",
                                                       "input 0",  "input 1",  "output 0", "output 1"};
  const int two = l->resident ? 0 : 1;
  const u64 offs[DECONV_AREA_COUNT] = {l->weight[0], l->weight[1], l->bias[0],  l->bias[1],
                                       l->input[0],  l->input[1],  l->output[0], l->output[1]};
  const u64 sizes[DECONV_AREA_COUNT] = {l->wsize,  two ? l->wsize : 0, l->bias_size,  two ? l->bias_size : 0,
                                        l->in_size, l->in_size,         l->max_ofsize, l->max_ofsize};
  local_areas_of(l->areas, names, offs, sizes, DECONV_AREA_COUNT);
}

deconv_divisor_t deconv_divisor_of(int d) {
  deconv_divisor_t v;
  const int l = d > 1 ? 32 - __builtin_clz((u32)d - 1) : 0;  // ceil(log2 d)
  v.shift = 31 + l;
  // m = 2^31 + ceil(2^31 * t / d), t = 2^l - d < d. A power of two has t = 0.
  const u32 t = (1u << l) - (u32)d;
  u32 frac = 0, rem = 0;
  if (t != 0 && d < (1 << 16)) {
    // Two 32-bit divisions in place of the core's slow 64-bit routine:
    // 2^31 * t = (t * 2^16) * 2^15, with t * 2^16 and rem * 2^15 below 2^31.
    const u32 hi = (t << 16) / (u32)d, r = (t << 16) % (u32)d;
    const u32 lo = (r << 15) / (u32)d;
    rem = (r << 15) % (u32)d;
    frac = (hi << 15) + lo;
  } else if (t != 0) {
    frac = (u32)(((u64)t << 31) / (u64)d);
    rem = (u32)(((u64)t << 31) % (u64)d);
  }
  v.m = (1u << 31) + frac + (rem != 0);
  return v;
}

static int deconv_first_rows(const deconv_plan_t *p);

void deconv_plan_of(deconv_plan_t *p, int input_n, int input_c, int input_h, int input_w, int groups, int output_c,
                    int output_h, int output_w, const conv_window_t *w, int have_bias, int result_add,
                    const deconv_secs_info_t *secs) {
  deconv_layout_of(&p->l, input_n, input_c, input_h, input_w, groups, output_c, output_h, output_w, w, secs);
  const deconv_layout_t &l = p->l;
  conv_plan_set_call(p, w, input_n, input_c, input_h, input_w, groups, output_c);
  p->output_h = output_h;
  p->output_w = output_w;
  p->have_bias = have_bias;
  p->result_add = result_add;
  p->icsecs = (int)secs->icsecs;
  p->ocsecs = (int)secs->ocsecs;
  p->nsecs = (int)secs->nsecs;
  p->hsecs = (int)secs->hsecs;
  // Input-channel steps of the largest even count a section holds: counts
  // that leave fewer than two channels a section have no step (the layer
  // refuses them).
  p->ic_step = p->icsecs == 1 ? l.icg : (l.icmax & ~1);
  p->ic_steps = p->icsecs == 1 ? 1 : p->ic_step > 0 ? (int)((u32)(l.icg - 1) / (u32)p->ic_step) + 1 : 0;
  p->oc_cut = conv_cut_of(l.ocn, p->ocsecs);
  p->n_cut = conv_cut_of(input_n, p->nsecs);
  p->h_cut = conv_cut_of(output_h, p->hsecs);
  p->by_stride_h = deconv_divisor_of(w->ins_h + 1);
  p->no_input = 0;
  p->first_rows = !l.resident && p->ic_steps == 1 ? deconv_first_rows(p) : 0;
}

// The section and step plans, filled in place: the issue loop inlines them;
// deconv_section_of and deconv_step_of are their exported forms.
static inline __attribute__((always_inline)) void deconv_section_at(const deconv_plan_t *p, int g, int oc_sec,
                                                                    int n_sec, int h_sec,
                                                                    deconv_section_plan_t &sp) {
  const deconv_layout_t &l = p->l;
  conv_section_t &s = sp.at;
  sp.oc_sec = oc_sec;
  sp.n_sec = n_sec;
  sp.h_sec = h_sec;
  s.g = g;
  sp.lane_row = conv_cut_start(&p->oc_cut, oc_sec);
  s.oc0 = NPU_NUM * sp.lane_row;
  s.ch = oc_sec == p->ocsecs - 1 ? l.ocg - s.oc0 : NPU_NUM * conv_cut_size(&p->oc_cut, oc_sec);
  s.lanes = (int)ceil_div(s.ch, NPU_NUM);
  s.n0 = conv_cut_start(&p->n_cut, n_sec);
  s.nc = conv_cut_size(&p->n_cut, n_sec);
  s.oh0 = conv_cut_start(&p->h_cut, h_sec);
  s.rows = conv_cut_size(&p->h_cut, h_sec);
  s.out = 0;
  sp.first = oc_sec == 0 && n_sec == 0 && h_sec == 0;
  sp.load_bias = !l.resident && p->have_bias && n_sec == 0 && h_sec == 0;
  // Rows [a, b) of the inserted input under the section's windows, the rest
  // of them padding; the input rows among them, and the inserted zeros
  // between the first (last) of those and a (b), as more padding.
  const int stride = p->w.ins_h + 1, end = l.khe + s.oh0 + s.rows - 1;
  const int a = s.oh0 < l.pt ? 0 : s.oh0 - l.pt;
  const int top = s.oh0 < l.pt ? l.pt - s.oh0 : 0;
  int b = end - l.pt, bottom = 0;
  if (b >= l.hi) {
    bottom = end - l.hi - l.pt;
    b = l.hi;
  }
  const int qa = deconv_div(&p->by_stride_h, a), ra = a - qa * stride;
  sp.row0 = qa + (ra > 0);
  sp.pad_t = top + (ra > 0 ? stride - ra : 0);
  // Up to b: ceil(b / stride) rows, the last (b - 1) % stride above b.
  const int qb = b > 0 ? deconv_div(&p->by_stride_h, b - 1) : -1;
  sp.rows = qb + 1 - sp.row0;
  sp.pad_b = bottom + (b > 0 ? b - 1 - qb * stride : 0);
  sp.empty = sp.rows <= 0 || p->no_input;
  const int step = l.xh > 1 ? 1 : stride;
  sp.z.zt = conv_zero_steps(sp.pad_t, step);
  sp.z.zb = conv_zero_steps(sp.pad_b, step);
  sp.z.zl = l.zl;
  sp.z.zr = l.zr;
  sp.z.xh = l.xh;
  sp.z.xw = l.xw;
  sp.pad_t -= sp.z.zt * step;
  sp.pad_b -= sp.z.zb * step;
}

// Emptiness depends on the rows alone; the scan stops at the output's rows
// (counts beyond them are refused before anything is issued).
static int deconv_first_rows(const deconv_plan_t *p) {
  const int secs = p->hsecs < p->output_h ? p->hsecs : p->output_h;
  deconv_section_plan_t sp;
  for (int h = 0; h < secs; h++) {
    deconv_section_at(p, 0, 0, 0, h, sp);
    if (!sp.empty) return h;
  }
  return 0;
}

deconv_section_plan_t deconv_section_of(const deconv_plan_t *p, int g, int oc_sec, int n_sec, int h_sec) {
  deconv_section_plan_t s;
  deconv_section_at(p, g, oc_sec, n_sec, h_sec, s);
  return s;
}

static inline __attribute__((always_inline)) void deconv_step_at(const deconv_plan_t *p,
                                                                 const deconv_section_plan_t *s, int k,
                                                                 deconv_step_t &t) {
  const int icg = p->l.icg;
  t.k = k;
  t.ic0 = k * p->ic_step;
  t.ics = icg - t.ic0 < p->ic_step ? icg - t.ic0 : p->ic_step;
  t.ic_even = (t.ics + 1) & ~1;
  t.first = s->first && k == 0;
  // With one input-channel step the section's weights stay while its items
  // and rows go by: they load with its first slice that sees input rows.
  t.load_weights = !p->l.resident && (p->ic_steps != 1 || (s->n_sec == 0 && s->h_sec == p->first_rows));
  t.accumulate = p->result_add || k > 0;
  t.bias_now = p->have_bias && t.ic0 + t.ics >= icg;
}

deconv_step_t deconv_step_of(const deconv_plan_t *p, const deconv_section_plan_t *s, int k) {
  deconv_step_t t;
  deconv_step_at(p, s, k, t);
  return t;
}

// Row sections whose padded inserted rows (output rows + khe - 1) fit the
// convolution command's 11-bit row fields: the caller's count, or more.
void deconv_secs_fit_row_field(deconv_secs_info_t *secs, int khe, int output_h) {
  const int field = 2047;
  ASSERT_FS(khe <= field, "nodechip_deconv_forward_parallel: a kernel of %d rows passes the command's %d-row field",
            khe, field);
  const int rows = field + 1 - khe;
  if (ceil_div(output_h, (int)secs->hsecs) > rows) secs->hsecs = (u32)ceil_div(output_h, rows);
}

namespace {

// What the issue loop of one call shares.
struct deconv_call_t {
  u64 input, weight, bias, output;
  int if_relu, weight_layout;
  const deconv_plan_t *p;
  int row_in, row_out;  // row lengths of the input and output in device memory (a column piece's are its own)
};

// The move and compute copies of the caller's node, and the finished section
// whose store waits for the next section's work. Sections live in two slots
// that alternate with the output buffers, so the finished one stays put.
struct deconv_nodes_t {
  cmd_id_node_t move = CMD_ID_NODE_NONE, compute = CMD_ID_NODE_NONE;
  deconv_section_plan_t slot[2];
  const conv_section_t *prev;
  int have_prev;
};

// Weights of input channels [ic0, ic0 + ic) and output channels [oc0, oc0 +
// ch) of group g into buf, even input channels in the first word of each
// 8-byte unit and odd ones in the second. Layout 0: [pair][lane row][taps][2];
// layout 1: [lane row][pair][taps][2] with ic_even / 2 pairs per lane row.
void deconv_load_weights(const deconv_call_t &c, int g, int ic0, int ic, int oc0, int ch, u32 buf,
                         cmd_id_node_t *node) {
  const deconv_layout_t &l = c.p->l;
  const int taps = c.p->w.kh * c.p->w.kw, kw = c.p->w.kw, T = l.k.taps;
  const u64 group = (u64)g * l.icg_even * l.ocg * taps;
  const int lanes = (int)ceil_div(ch, NPU_NUM), ic_even = (ic + 1) & ~1;
  // An inflated kernel: its zero taps first, on the loads' engine.
  if (T != taps) {
    const u32 zero = 0;
    if (c.weight_layout == 1)
      fill_constant_gen_local_cmd_stride(buf, 0, &zero, GDMA_VALUE_FORMAT_FLOAT32, 1, ch, 1, ic_even * T,
                                         ic_even * T * lanes, ic_even * T, ic_even * T, 1, node);
    else
      fill_constant_gen_local_cmd_stride(buf, 0, &zero, GDMA_VALUE_FORMAT_FLOAT32, ic_even / 2, ch, 1, 2 * T,
                                         2 * lanes * T, 2 * T, 2 * T, 1, node);
  }
  // Taps as one axis; inflated, a load a kernel row, its taps tap_col apart.
  const int rows = T != taps ? c.p->w.kh : 1, row_taps = T != taps ? kw : taps;
  const int step = T != taps ? l.k.tap_col : 1;
  for (int t = 0; t < 2; t++) {
    const int pairs = (ic + 1 - t) / 2;
    if (pairs == 0) continue;
    const dim4_t shape = dim4(pairs, ch, row_taps, 1);
    for (int r = 0; r < rows; r++) {
      const u32 at = buf + 4u * (u32)(t + 2 * r * l.k.tap_row);
      if (c.weight_layout == 1) {
        const u64 src = c.weight + 4ull * (group + ((u64)oc0 * l.icg_even + ic0 + t) * taps + (u64)r * kw);
        stride_load(global_view(src, shape, dim4(2 * taps, l.icg_even * taps, 1, 1), GDMA_VALUE_FORMAT_FLOAT32),
                    local_f32(at, dim4(2 * T, ic_even * T, 2 * step, 1)), node);
      } else {
        const u64 src = c.weight + 4ull * (group + ((u64)(ic0 + t) * l.ocg + oc0) * taps + (u64)r * kw);
        stride_load(global_view(src, shape, dim4(2 * l.ocg * taps, taps, 1, 1), GDMA_VALUE_FORMAT_FLOAT32),
                    local_f32(at, dim4(2 * lanes * T, 2 * T, 2 * step, 1)), node);
      }
    }
  }
}

// Biases of output channels [oc0, oc0 + ch) of group g into buf.
void deconv_load_bias(const deconv_call_t &c, int g, int oc0, int ch, u32 buf, cmd_id_node_t *node) {
  tensor_compact_move_gen_cmd(buf, 0, c.bias + 4ull * ((u64)g * c.p->l.ocg + oc0), 1, ch, 1, 1,
                              GDMA_VALUE_FORMAT_FLOAT32, GDMA_VALUE_DIR_S2L, 0, node);
}

// Where the section's weights and biases start: resident ones hold the whole
// group, the section lane_row lane rows in.
u32 deconv_bias_buf(const deconv_plan_t &p, const deconv_section_plan_t &sp, const conv_bufs_t &b) {
  return (u32)(p.l.resident ? p.l.bias[0] + 4u * (u32)sp.lane_row : p.l.bias[b.bias]);
}

// The step's convolution of its input slab into the section.
void deconv_issue_compute(const deconv_call_t &c, const deconv_section_plan_t &sp, const deconv_step_t &st,
                          const conv_bufs_t &b, u32 in_buf, cmd_id_node_t *compute) {
  const deconv_plan_t &p = *c.p;
  const deconv_layout_t &l = p.l;
  const conv_window_t &w = p.w;
  const conv_section_t &sl = sp.at;
  const int taps = l.k.taps;
  const int row_in = l.resident ? sp.lane_row : 0;
  const int ic_pairs_even = l.resident ? l.icg_even : st.ic_even;
  const u32 wbuf = (u32)l.weight[b.weight];
  int ks[4];
  u32 waddr;
  if (c.weight_layout == 1) {
    ks[0] = taps;
    ks[1] = ic_pairs_even * taps / 2;
    ks[2] = l.k.kw;
    ks[3] = 1;
    waddr = wbuf + (u32)(4 * row_in * ic_pairs_even * taps);
  } else {
    ks[0] = taps * (l.resident ? l.ocn : sl.lanes);
    ks[1] = taps;
    ks[2] = l.k.kw;
    ks[3] = 1;
    waddr = wbuf + (u32)(8 * row_in * taps);
  }
  // The slab's frame: zeros the pad fields cannot hold.
  const conv_frame_t &z = sp.z;
  const int ins_h = z.xh > 1 ? 0 : w.ins_h, ins_w = z.xw > 1 ? 0 : w.ins_w;
  if (!conv_frame_explicit(&z) && z.zt + z.zb + z.zl + z.zr > 0)
    conv_frame_zero(in_buf, sl.nc, st.ics, (int)ceil_div(st.ics, NPU_NUM), conv_frame_plane(&z, sp.rows, p.input_w),
                    sp.rows, p.input_w, &z, compute);
  atomic_conv_neuron_kernel_stride_gen_cmd(
      LOCAL_ADDR_TAG | in_buf, LOCAL_ADDR_TAG | sl.out, LOCAL_ADDR_TAG | waddr,
      LOCAL_ADDR_TAG | deconv_bias_buf(p, sp, b), sl.nc, st.ics, conv_frame_rows(&z, sp.rows),
      conv_frame_row(&z, p.input_w), ins_h, ins_w, sl.ch, sl.rows, p.output_w, 0, 0, l.k.kh, l.k.kw, l.k.dh, l.k.dw,
      ks[0], ks[1], ks[2], ks[3], sp.pad_t, sp.pad_b, l.pl - z.zl * (ins_w + 1), l.pr + l.rw - z.zr * (ins_w + 1), 1,
      1, st.bias_now, 1, st.accumulate, compute);
}

// One step: its loads on the move copy (the caller's node for the group's
// first), then its convolution on the compute copy once the copies are
// re-divided.
void deconv_issue_step(const deconv_call_t &c, const deconv_section_plan_t &sp, const deconv_step_t &st,
                       conv_bufs_t &b, deconv_nodes_t &pp, cmd_id_node_t *node) {
  const deconv_plan_t &p = *c.p;
  const conv_section_t &sl = sp.at;
  cmd_id_node_t *ld = st.first ? node : &pp.move;
  if (st.load_weights) {
    b.weight ^= 1;
    deconv_load_weights(c, sl.g, st.ic0, st.ics, sl.oc0, sl.ch, (u32)p.l.weight[b.weight], ld);
  }
  b.input ^= 1;
  const u32 in_buf = (u32)p.l.input[b.input];
  const conv_slab_t slab = {c.input, p.input_c,  p.input_h, c.row_in, sl.g * p.l.icg + st.ic0, st.ics, sl.n0,
                            sl.nc,   sp.row0,    sp.rows,   p.input_w, sp.z};
  conv_slab_load(in_buf, &slab, ld);
  if (!st.first) cmd_id_merge(node, &pp.move, &pp.compute);
  cmd_id_divide(node, &pp.move, &pp.compute);
  deconv_issue_compute(c, sp, st, b, in_buf, &pp.compute);
}

// A finished section: its store waits until the next section's work is
// issued, the previous one's is issued now.
void deconv_issue_store(const deconv_call_t &c, const conv_section_t &sl, deconv_nodes_t &pp) {
  const deconv_plan_t &p = *c.p;
  if (c.if_relu) {
    const dim4_t shape = {sl.nc, sl.ch, sl.rows, p.output_w};
    nodechip_relu_forward_local(LOCAL_ADDR_TAG | sl.out, LOCAL_ADDR_TAG | sl.out, &shape, 0.0f, &pp.compute);
  }
  if (pp.have_prev)
    conv_section_move_output_rows(c.output, p.output_c, p.output_h, p.output_w, c.row_out, p.l.ocg, pp.prev,
                                  GDMA_VALUE_DIR_L2S, &pp.move);
  pp.prev = &sl;
  pp.have_prev = 1;
}

// One output section: its biases and the values it adds to, then its steps
// (or, seeing no input row, the bias or zero), then the store of the one before.
void deconv_issue_section(const deconv_call_t &c, const deconv_section_plan_t &sp, conv_bufs_t &b,
                          deconv_nodes_t &pp, cmd_id_node_t *node) {
  const deconv_plan_t &p = *c.p;
  const conv_section_t &sl = sp.at;
  cmd_id_node_t *ld = sp.first ? node : &pp.move;
  if (sp.load_bias) {
    b.bias ^= 1;
    deconv_load_bias(c, sl.g, sl.oc0, sl.ch, (u32)p.l.bias[b.bias], ld);
  }
  if (p.result_add)
    conv_section_move_output_rows(c.output, p.output_c, p.output_h, p.output_w, c.row_out, p.l.ocg, &sl,
                                  GDMA_VALUE_DIR_S2L, ld);
  if (sp.empty) {
    if (!sp.first) cmd_id_merge(node, &pp.move, &pp.compute);
    cmd_id_divide(node, &pp.move, &pp.compute);
    conv_section_fill(&sl, p.output_w, p.result_add, p.have_bias, deconv_bias_buf(p, sp, b), &pp.compute);
  }
  for (int k = 0; !sp.empty && k < p.ic_steps; k++) {
    deconv_step_t st;
    deconv_step_at(&p, &sp, k, st);
    deconv_issue_step(c, sp, st, b, pp, node);
  }
  deconv_issue_store(c, sl, pp);
}

// The sections of group g in order, output-lane sections, items, rows;
// resident weights and biases load first, for the whole group.
void deconv_issue_group(const deconv_call_t &c, int g, conv_bufs_t &b, cmd_id_node_t *node) {
  const deconv_plan_t &p = *c.p;
  if (p.l.resident) {
    if (p.have_bias) deconv_load_bias(c, g, 0, p.l.ocg, (u32)p.l.bias[0], node);
    if (!p.no_input) deconv_load_weights(c, g, 0, p.l.icg, 0, p.l.ocg, (u32)p.l.weight[0], node);
  }
  deconv_nodes_t pp;
  pp.have_prev = 0;
  for (int s = 0; s < p.ocsecs; s++)
    for (int ni = 0; ni < p.nsecs; ni++)
      for (int hi = 0; hi < p.hsecs; hi++) {
        b.output ^= 1;
        deconv_section_plan_t &sp = pp.slot[b.output];
        deconv_section_at(&p, g, s, ni, hi, sp);
        sp.at.out = (u32)p.l.output[b.output];
        deconv_issue_section(c, sp, b, pp, node);
      }
  cmd_id_merge(node, &pp.move, &pp.compute);
  if (pp.have_prev)
    conv_section_move_output_rows(c.output, p.output_c, p.output_h, p.output_w, c.row_out, p.l.ocg, pp.prev,
                                  GDMA_VALUE_DIR_L2S, node);
  fix_cmd_node_overflow(node);
}

// The column pieces of a call: 0 when the padded inserted row and the output
// row fit the convolution command's 11-bit width fields (the whole row), else
// the fewest of at most 2048 - kw_ext output columns (one, when the caller's
// output row is that short).
int deconv_col_pieces(const deconv_plan_t *p) {
  const int field = 2047, kwe = p->l.kwe;
  const i64 padded = (i64)(p->input_w - 1) * (p->w.ins_w + 1) + 1 + p->l.pl + p->l.pr + p->l.rw;
  if (padded <= field && p->output_w <= field) return 0;
  ASSERT_FS(kwe <= field,
            "nodechip_deconv_forward_parallel: a kernel of %d columns passes the command's %d-column field", kwe,
            field);
  const int cmax = field + 1 - kwe;
  return (int)(((i64)p->output_w + cmax - 1) / cmax);
}

// The plan of column piece k of a call's rows of input_w and output_w
// columns, in place of p, a plan of the same call (its other extents kept);
// its columns returned. A piece whose windows see only padding (past the
// input, up to the caller's output width) holds the padding's value: planned
// over the column nearest to it, no pads, every section empty (the bias or
// zero, added to the output's values with result_add).
deconv_cols_t deconv_piece_plan(deconv_plan_t *p, const conv_window_t *w, const deconv_secs_info_t *secs, int k,
                                int pieces, int input_w, int output_w) {
  int ow0, ow;
  deconv_piece_cols(output_w, pieces, k, &ow0, &ow);
  deconv_cols_t c = deconv_cols_of(ow0, ow, w->ins_w + 1, p->l.kwe, w->pad_l, input_w);
  const int no_input = c.w <= 0;
  if (no_input) c.w = 1, c.pl = c.pr = 0;
  conv_window_t pw = *w;
  pw.pad_l = c.pl;
  pw.pad_r = c.pr;
  const int have_bias = p->have_bias, result_add = p->result_add;
  deconv_plan_of(p, p->input_n, p->input_c, p->input_h, c.w, p->groups, p->output_c, p->output_h, c.ow, &pw,
                 have_bias, result_add, secs);
  p->no_input = no_input;
  return c;
}

}  // namespace

void nodechip_deconv_forward_parallel(u64 input_addr, u64 weight_addr, u64 bias_addr, u64 output_addr, int input_n,
                                      int input_c, int input_h, int input_w, int groups, int output_c, int output_h,
                                      int output_w, int kh, int kw, int dh, int dw, int pad_h_t, int pad_h_b,
                                      int pad_w_l, int pad_w_r, int stride_h, int stride_w, int have_bias,
                                      int result_add, int if_relu, int icsecs, int ocsecs, int nsecs, int hsecs,
                                      int weight_layout, cmd_id_node_t *node) {
  ASSERT(input_n > 0 && input_c > 0 && input_h > 0 && input_w > 0 && output_c > 0 && output_h > 0 && output_w > 0);
  CONV_GROUPS_CHECK(input_c, output_c, groups);
  ASSERT(kh > 0 && kw > 0 && dh > 0 && dw > 0 && stride_h > 0 && stride_w > 0);
  ASSERT(icsecs > 0 && ocsecs > 0 && nsecs > 0 && hsecs > 0);
  const conv_window_t win =
      deconv_window_of(kh, kw, dh, dw, pad_h_t, pad_h_b, pad_w_l, pad_w_r, stride_h, stride_w, 0, 0);
  {
    // The pads of the convolution that computes the deconvolution.
    const int pad_h_t = win.pad_t, pad_h_b = win.pad_b, pad_w_l = win.pad_l, pad_w_r = win.pad_r;
    ASSERT_FS(pad_h_t >= 0 && pad_h_b >= 0 && pad_w_l >= 0 && pad_w_r >= 0);
  }
  deconv_secs_info_t secs = {(u32)ocsecs, (u32)icsecs, (u32)nsecs, (u32)hsecs};
  conv_secs_fit_channel_fields(&secs.icsecs, &secs.ocsecs, input_c / groups, output_c / groups);
  icsecs = (int)secs.icsecs, ocsecs = (int)secs.ocsecs;
  deconv_secs_fit_row_field(&secs, conv_kernel_extent32(kh, dh), output_h);
  hsecs = (int)secs.hsecs;
  deconv_plan_t plan;
  deconv_plan_of(&plan, input_n, input_c, input_h, input_w, groups, output_c, output_h, output_w, &win, have_bias,
                 result_add, &secs);
  const int cut = deconv_col_pieces(&plan), pieces = cut ? cut : 1;
  // Every piece planned and checked before the first command.
  for (int k = 0; k < pieces; k++) {
    if (cut) deconv_piece_plan(&plan, &win, &secs, k, pieces, input_w, output_w);
    const deconv_layout_t &l = plan.l;
    const u64 top_local_offset1 = l.top_local_offset1, max_ofsize = l.max_ofsize;
    ASSERT_FS(top_local_offset1 + max_ofsize <= (1<<19));
    const int n = input_n, top_h = output_h;
    ASSERT_FS(nsecs <= n);
    ASSERT_FS(hsecs <= top_h);
    ASSERT(ocsecs <= l.ocn);
    // Counts that leave fewer than two input channels a section would never advance.
    const int step = plan.ic_step;
    ASSERT(step > 0, "icsecs %d leaves sections of %d input channels", icsecs, l.icmax);
  }
  conv_bufs_t b = {0, 0, 0, 0};
  for (int k = 0; k < pieces; k++) {
    deconv_cols_t cols = {0, output_w, 0, input_w, win.pad_l, win.pad_r};
    if (cut) cols = deconv_piece_plan(&plan, &win, &secs, k, pieces, input_w, output_w);
    const deconv_call_t c = {input_addr + 4ull * (u64)cols.x0,
                             weight_addr,
                             bias_addr,
                             output_addr + 4ull * (u64)cols.ow0,
                             if_relu,
                             weight_layout,
                             &plan,
                             input_w,
                             output_w};
    for (int g = 0; g < groups; g++) deconv_issue_group(c, g, b, node);
  }
}

void nodechip_deconv_forward_parallel_with_data_split(u64 input_addr, u64 output_addr, u64 weight_addr,
                                                      u64 bias_addr, int input_n, int input_c, int input_h,
                                                      int input_w, int groups, int output_c, int kh, int kw, int dh,
                                                      int dw, int pad_h_t, int pad_h_b, int pad_w_l, int pad_w_r,
                                                      int stride_h, int stride_w, int output_pad_h, int output_pad_w,
                                                      int have_bias, int result_add, int if_relu, int weight_layout,
                                                      cmd_id_node_t *node) {
  CONV_GROUPS_CHECK(input_c, output_c, groups);
  const conv_window_t win = deconv_window_of(kh, kw, dh, dw, pad_h_t, pad_h_b, pad_w_l, pad_w_r, stride_h, stride_w,
                                             output_pad_h, output_pad_w);
  const conv_extent_t e = deconv_window_extent(&win, input_h, input_w);
  const int oh = (int)e.oh, ow = (int)e.ow;
  deconv_secs_info_t secs;
  conv_split_refusal_t why;
  if (!get_deconv_secs_info_why(input_n, input_h, input_w, input_c, output_c, kh, kw, oh, ow, stride_h, dh, pad_h_t,
                                groups, &secs, &why)) {
    fw_log(0, "The input size is too large, cannot split data\n");
    char text[256];
    ASSERT_FS(0, "%s", conv_split_refusal_text(text, sizeof text, "nodechip_deconv_forward_parallel", &why));
  }
  nodechip_deconv_forward_parallel(input_addr, weight_addr, bias_addr, output_addr, input_n, input_c, input_h,
                                   input_w, groups, output_c, oh, ow, kh, kw, dh, dw, pad_h_t, pad_h_b, pad_w_l,
                                   pad_w_r, stride_h, stride_w, have_bias, result_add, if_relu, (int)secs.icsecs,
                                   (int)secs.ocsecs, (int)secs.nsecs, (int)secs.hsecs, weight_layout, node);
}
