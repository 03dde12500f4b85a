// Float32 Winograd convolution on pre-transformed weights.
#include "layers/conv/winograd.h"

#include "cmd/bd_conv.h"
#include "cmd/data_split.h"
#include "cmd/gdma.h"
#include "cmd/local_mem.h"
#include "cmd/tensor_view.h"
#include "layers/conv/conv.h"
#include "layers/conv/conv_fix8b.h"
#include "layers/conv/conv_sections.h"
#include "local/compare_select.h"
#include "runtime/assert.h"
#include "runtime/engine_wait.h"
#include "runtime/services.h"

// Forced inline into the worker, which leaves the area list out
// (`with_areas` 0): it reads no area, and the list's call would let the
// plan's address escape, so that every plan field were reloaded after each
// generator call.
static inline __attribute__((always_inline)) void wino_layout_in(wino_layout_t *l, int input_n, int input_c,
                                                                 int input_h, int input_w, int groups, int output_c,
                                                                 const conv_window_t *w, int have_bias,
                                                                 const conv_secs_info_t *secs, int with_areas) {
  const int hsecs = (int)secs->hsecs, nsecs = (int)secs->nsecs;
  const int icsecs = (int)secs->icsecs, ocsecs = (int)secs->ocsecs;
  const conv_extent_t e = wino_extent_of(w->pad_t, w->pad_b, w->pad_l, w->pad_r, input_h, input_w);
  l->oh = (int)e.oh;
  l->ow = (int)e.ow;
  l->icg = input_c / groups;
  l->ocg = output_c / groups;
  l->ocn = (int)ceil_div(l->ocg, NPU_NUM);
  l->ocns = (int)ceil_div(l->ocn, ocsecs);
  l->icmax = (int)ceil_div(l->icg, icsecs);
  l->nmax = (int)ceil_div(input_n, nsecs);
  l->ohc = (int)ceil_div(l->oh, hsecs);
  l->ihmax = l->ohc + 1 < input_h ? l->ohc + 2 : input_h;
  l->resident = icsecs == 1 && ocsecs == 1;
  l->wsize = 64ull * (u64)l->icmax * (u64)l->ocns;
  l->bias_size = have_bias ? 4ull * (u64)l->ocn : 0;
  if (l->resident) {
    l->bias[0] = l->bias[1] = 0;
    l->weight[0] = l->weight[1] = ALIGN(l->bias_size, 128);
    l->input[0] = ALIGN(l->weight[0] + l->wsize, 128);
  } else {
    l->bias[0] = 0;
    l->bias[1] = l->bias_size;
    l->weight[0] = ALIGN(2 * l->bias_size, 128);
    l->weight[1] = ALIGN(l->weight[0] + l->wsize, 128);
    l->input[0] = ALIGN(l->weight[1] + l->wsize, 128);
  }
  l->in_size = 4ull * ALIGN((u64)l->ihmax * (u64)input_w, 32) * (u64)ceil_div(l->icmax, NPU_NUM) * (u64)l->nmax;
  l->input[1] = l->input[0] + l->in_size;
  l->max_ofsize = 4ull * ALIGN((u64)l->ohc * (u64)(l->ow > 0 ? l->ow : 0), 32) * (u64)l->ocns * (u64)l->nmax;
  l->output[0] = ALIGN(l->input[1] + l->in_size, 0x10000);
  l->output[1] = l->output[0] + l->max_ofsize;
  l->top_local_offset1 = l->output[1];
  if (!with_areas) return;
  static const char *const names[WINO_AREA_COUNT] = {"bias 0",  "bias 1",  "weight 0", "weight 1",
                                                     "input 0", "input 1", "output 0", "output 1"};
  const int two = l->resident ? 0 : 1;
  const u64 offs[WINO_AREA_COUNT] = {l->bias[0],  l->bias[1],  l->weight[0], l->weight[1],
                                     l->input[0], l->input[1], l->output[0], l->output[1]};
  const u64 sizes[WINO_AREA_COUNT] = {l->bias_size, two ? l->bias_size : 0, l->wsize,      two ? l->wsize : 0,
                                      l->in_size,   l->in_size,             l->max_ofsize, l->max_ofsize};
  local_areas_of(l->areas, names, offs, sizes, WINO_AREA_COUNT);
}

void wino_layout_of(wino_layout_t *l, int input_n, int input_c, int input_h, int input_w, int groups, int output_c,
                    const conv_window_t *w, int have_bias, const conv_secs_info_t *secs) {
  wino_layout_in(l, input_n, input_c, input_h, input_w, groups, output_c, w, have_bias, secs, 1);
}

// Forced inline into the worker: its fields stay in registers there.
static inline __attribute__((always_inline)) void wino_plan_in(wino_plan_t *p, int input_n, int input_c,
                                                               int input_h, int input_w, int groups, int output_c,
                                                               const conv_window_t *w, int have_bias, int result_add,
                                                               int use_winograd, const conv_secs_info_t *secs,
                                                               int with_areas) {
  wino_layout_in(&p->l, input_n, input_c, input_h, input_w, groups, output_c, w, have_bias, secs, with_areas);
  const wino_layout_t &l = p->l;
  conv_plan_set_call(p, w, input_n, input_c, input_h, input_w, groups, output_c);
  p->gw_in = p->gw_out = 0;
  p->khe = conv_kernel_extent32(w->kh, w->dh);
  p->have_bias = have_bias;
  p->result_add = result_add;
  p->use_winograd = use_winograd;
  p->ocsecs = (int)secs->ocsecs;
  p->icsecs = (int)secs->icsecs;
  p->nsecs = (int)secs->nsecs;
  p->hsecs = (int)secs->hsecs;
  p->lanes_used = l.ocg < NPU_NUM ? l.ocg : NPU_NUM;
  // An odd width is computed with one more right padding column.
  p->pad_r_cmd = w->pad_r + (l.ow % 2);
  p->oc_cut = conv_cut_of(l.ocn, p->ocsecs);
  p->n_cut = conv_cut_of(input_n, p->nsecs);
  p->ic_cut = conv_cut_of(l.icg, p->icsecs);
}

void wino_plan_of(wino_plan_t *p, int input_n, int input_c, int input_h, int input_w, int groups, int output_c,
                  const conv_window_t *w, int have_bias, int result_add, int use_winograd,
                  const conv_secs_info_t *secs) {
  wino_plan_in(p, input_n, input_c, input_h, input_w, groups, output_c, w, have_bias, result_add, use_winograd, secs,
               1);
}

// The slice and step plans, filled in place by parts: the issue loop inlines
// each part at its own loop level (no copies of the records on the ARM core);
// wino_slice_of and winograd_step_of are their exported forms.

// Output-lane section oc_sec of group g.
static inline __attribute__((always_inline)) void wino_section_at(const wino_plan_t *p, int g, int oc_sec,
                                                                  wino_slice_t &s) {
  conv_section_t &a = s.at;
  a.g = g;
  s.oc_sec = oc_sec;
  a.oc0 = NPU_NUM * conv_cut_start(&p->oc_cut, oc_sec);
  a.ch = oc_sec == p->ocsecs - 1 ? p->l.ocg - a.oc0 : NPU_NUM * conv_cut_size(&p->oc_cut, oc_sec);
  a.lanes = (int)ceil_div(a.ch, NPU_NUM);
}

// Batch section n_sec.
static inline __attribute__((always_inline)) void wino_batch_at(const wino_plan_t *p, int n_sec, wino_slice_t &s) {
  s.n_sec = n_sec;
  s.at.n0 = conv_cut_start(&p->n_cut, n_sec);
  s.at.nc = conv_cut_size(&p->n_cut, n_sec);
}

// Row chunk h_sec: its output rows and the input rows [oh0 - pad_t, oh0 +
// rows + khe - 1 - pad_t) they read, cut to the input.
static inline __attribute__((always_inline)) void wino_rows_at(const wino_plan_t *p, int h_sec, wino_slice_t &s) {
  const wino_layout_t &l = p->l;
  conv_section_t &a = s.at;
  s.h_sec = h_sec;
  a.oh0 = h_sec * l.ohc;
  a.rows = l.oh - a.oh0 < l.ohc ? l.oh - a.oh0 : l.ohc;
  const conv_run_t r = conv_run_of(a.oh0, a.rows, 1, p->khe, p->w.pad_t, p->input_h);
  s.odd_row = a.rows % 2;
  s.empty = r.padding_only;
  // A chunk wholly in the top or bottom pad (as many rows as its windows,
  // within that pad's field) has its windows in the command's top pad, above
  // one loaded row none of them reaches and one more zero row that keeps the
  // rows even.
  s.in_row0 = s.empty ? 0 : r.first;
  s.in_rows = s.empty ? 1 : r.count;
  s.pad_top = r.pad_lo;
  s.pad_bottom = s.empty ? 1 : r.pad_hi;
}

// What the slice loads, from its indices.
static inline __attribute__((always_inline)) void wino_loads_at(const wino_plan_t *p, wino_slice_t &s) {
  const int section_start = s.n_sec == 0 && s.h_sec == 0;
  s.first = s.oc_sec == 0 && section_start;
  s.load_bias = !p->l.resident && p->have_bias && section_start;
  s.load_output = p->result_add;
}

wino_slice_t wino_slice_of(const wino_plan_t *p, int g, int oc_sec, int n_sec, int h_sec) {
  wino_slice_t s;
  wino_section_at(p, g, oc_sec, s);
  wino_batch_at(p, n_sec, s);
  wino_rows_at(p, h_sec, s);
  wino_loads_at(p, s);
  s.at.out = 0;
  s.last = oc_sec == p->ocsecs - 1 && n_sec == p->nsecs - 1 && s.at.oh0 + s.at.rows >= p->l.oh;
  return s;
}

static inline __attribute__((always_inline)) void wino_step_at(const wino_plan_t *p, const wino_slice_t *s, int k,
                                                               wino_step_t &t) {
  t.k = k;
  t.ic0 = conv_cut_start(&p->ic_cut, k);
  t.ic = conv_cut_size(&p->ic_cut, k);
  t.first = s->first && k == 0;
  // With one input-channel section the weights stay while the items and row
  // chunks of the output-lane section go by.
  t.load_weights = !p->l.resident && (p->icsecs != 1 || (s->n_sec == 0 && s->h_sec == 0));
  t.accumulate = p->result_add || k > 0;
  t.bias_now = p->have_bias && k == p->icsecs - 1;
}

wino_step_t winograd_step_of(const wino_plan_t *p, const wino_slice_t *s, int k) {
  wino_step_t t;
  wino_step_at(p, s, k, t);
  return t;
}

namespace {

// The issue helpers' checks are the layer's own: they report under its name.
#define WINO_CHECK(kind, cond)                                                                               \
  do {                                                                                                       \
    if (__builtin_expect(!(cond), 0))                                                                        \
      fw_assert_fail(kind, __FILE__, "nodechip_winograd_forward_parallel", __LINE__, #cond);                 \
  } while (0)
#define WINO_ASSERT_FS(cond) WINO_CHECK("ASSERT_FS", cond)

// What the issue loop of one call shares.
struct wino_call_t {
  u64 input, output, weight, bias;
  int if_relu;
  float relu_upper_limit;
  const wino_plan_t *p;
};

// The buffer of each kind in use: each flips to the other before a load.
struct wino_bufs_t {
  int bias, weight, input, output;
};

// The move and compute copies of the caller's node, and the finished slice
// whose store waits for the next slice's work.
struct wino_nodes_t {
  cmd_id_node_t move = CMD_ID_NODE_NONE, compute = CMD_ID_NODE_NONE;
  conv_section_t prev;
  int have_prev;
};

// Weights of input channels [ic0, ic0 + ic) and output channels [oc0, oc0 +
// ch) into `buf`, laid out per lane as the command reads them: for each of the
// lane's output channels, the step's input channels' 16 values one after another.
inline __attribute__((always_inline)) void wino_load_weights(const wino_call_t &c, int g, int ic0, int ic, int oc0, int ch, u32 buf, cmd_id_node_t *node) {
  const wino_plan_t &p = *c.p;
  const wino_layout_t &l = p.l;
  if (p.use_winograd == 2) {
    const int lanes_used = p.lanes_used;
    const u64 src = c.weight + 4ull * ((u64)g * lanes_used * l.ocn * l.icg * 16 + (u64)ic0 * l.ocn * 16);
    stride_load(global_view(src, dim4(ic, lanes_used, l.ocn, 16), dim4(l.ocn * 16, l.icg * l.ocn * 16, 16, 1),
                            GDMA_VALUE_FORMAT_FLOAT32),
                local_f32(buf, dim4(16, l.ocn * ic * 16, ic * 16, 1)), node);
  } else {
    const u64 src = c.weight + 4ull * ((u64)g * l.ocg * l.icg * 16 + ((u64)ic0 * l.ocg + oc0) * 16);
    stride_load(global_view(src, dim4(ic, ch, 1, 16), dim4(l.ocg * 16, 16, 16, 1), GDMA_VALUE_FORMAT_FLOAT32),
                local_f32(buf, dim4(16, ic * 16, 16, 1)), node);
  }
}

inline __attribute__((always_inline)) void wino_load_bias(const wino_call_t &c, int g, int oc0, int ch, u32 buf, cmd_id_node_t *node) {
  const wino_plan_t &p = *c.p;
  const int ocn = p.l.ocn;
  if (p.use_winograd == 2) {
    const int lanes_used = p.lanes_used;
    stride_load(global_view(c.bias + 4ull * (u64)g * lanes_used * ocn, dim4(1, lanes_used, 1, ocn),
                            dim4(0, ocn, ocn, 1), GDMA_VALUE_FORMAT_FLOAT32),
                local_f32(buf, dim4(0, ocn, ocn, 1)), node);
  } else {
    tensor_compact_move_gen_cmd(buf, 0, c.bias + 4ull * ((u64)g * p.l.ocg + oc0), 1, ch, 1, 1,
                                GDMA_VALUE_FORMAT_FLOAT32, GDMA_VALUE_DIR_S2L, 0, node);
  }
}

void wino_move_output(const wino_call_t &c, const conv_section_t &s, gdma_direction_t dir, cmd_id_node_t *node) {
  const wino_layout_t &l = c.p->l;
  if (c.p->gw_out)
    conv_section_move_output_rows(c.output, c.p->output_c, l.oh, l.ow, c.p->gw_out, l.ocg, &s, dir, node);
  else
    conv_section_move_output(c.output, c.p->output_c, l.oh, l.ow, l.ocg, &s, dir, node);
}

// What a slice loads before its steps: its output-lane section's biases (at
// the section's first slice), then the values it adds to.
void wino_issue_slice_loads(const wino_call_t &c, const wino_slice_t &s, wino_bufs_t &b, cmd_id_node_t *ld) {
  if (s.load_bias) {
    b.bias ^= 1;
    wino_load_bias(c, s.at.g, s.at.oc0, s.at.ch, (u32)c.p->l.bias[b.bias], ld);
  }
  if (s.load_output) wino_move_output(c, s.at, GDMA_VALUE_DIR_S2L, ld);
  {
    // The slice's own pads.
    const int i_h = s.in_rows, pad_h_t = s.pad_top, pad_h_b = s.pad_bottom, input_pad_hb = s.odd_row;
    WINO_ASSERT_FS((i_h + pad_h_t + pad_h_b + input_pad_hb) > 2 && ((i_h + pad_h_t + pad_h_b + input_pad_hb) % 2 == 0));
  }
}

// The step's loads on ld: its weights (unless resident), then its input
// slab. Returns the input buffer.
u32 wino_issue_loads(const wino_call_t &c, const wino_slice_t &s, const wino_step_t &st, wino_bufs_t &b,
                     cmd_id_node_t *ld) {
  const wino_plan_t &p = *c.p;
  const wino_layout_t &l = p.l;
  if (st.load_weights) {
    b.weight ^= 1;
    wino_load_weights(c, s.at.g, st.ic0, st.ic, s.at.oc0, s.at.ch, (u32)l.weight[b.weight], ld);
  }
  b.input ^= 1;
  const u32 in_buf = (u32)l.input[b.input];
  if (p.gw_in)
    conv_section_load_input_rows(in_buf, c.input, p.input_c, p.input_h, p.input_w, p.gw_in, s.at.g * l.icg + st.ic0,
                                 st.ic, s.at.n0, s.at.nc, s.in_row0, s.in_rows, ld);
  else
    conv_section_load_input(in_buf, c.input, p.input_c, p.input_h, p.input_w, s.at.g * l.icg + st.ic0, st.ic,
                            s.at.n0, s.at.nc, s.in_row0, s.in_rows, ld);
  return in_buf;
}

// The step's Winograd convolution into the slice's output buffer.
void wino_issue_compute(const wino_call_t &c, const wino_slice_t &s, const wino_step_t &st, const wino_bufs_t &b,
                        u32 in_buf, cmd_id_node_t *compute) {
  const wino_plan_t &p = *c.p;
  const wino_layout_t &l = p.l;
  const u32 wbuf = (u32)l.weight[l.resident ? 0 : b.weight], bbuf = (u32)l.bias[l.resident ? 0 : b.bias];
  atomic_winograd_neuron_gen_cmd(LOCAL_ADDR_TAG | in_buf, LOCAL_ADDR_TAG | s.at.out, LOCAL_ADDR_TAG | wbuf,
                                 LOCAL_ADDR_TAG | bbuf, s.at.nc, st.ic, s.in_rows, p.input_w, 0, 0, s.at.ch,
                                 s.at.rows, l.ow, s.pad_top, s.pad_bottom + s.odd_row, p.w.pad_l, p.pad_r_cmd,
                                 st.bias_now, st.accumulate, compute);
}

// A finished slice: ReLU in its buffer; the previous slice's store is issued
// now, this one's once the next slice's work is.
void wino_issue_store(const wino_call_t &c, const wino_slice_t &s, wino_nodes_t &pp) {
  if (c.if_relu) {
    const dim4_t shape = {s.at.nc, s.at.ch, s.at.rows, c.p->l.ow};
    nodechip_relu_forward_local(LOCAL_ADDR_TAG | s.at.out, LOCAL_ADDR_TAG | s.at.out, &shape, c.relu_upper_limit,
                                &pp.compute);
  }
  if (pp.have_prev) wino_move_output(c, pp.prev, GDMA_VALUE_DIR_L2S, &pp.move);
  pp.prev = s.at;
  pp.have_prev = 1;
}

// The slices of group g, in order: output-lane sections, items, row chunks;
// each slice's input-channel sections accumulate in its buffer. A step's
// loads go on the move copy (the caller's node for the group's first), its
// convolution on the compute copy once the copies are re-divided.
void wino_issue_group(const wino_call_t &c, int g, wino_bufs_t &b, cmd_id_node_t *node) {
  const wino_plan_t &p = *c.p;
  wino_nodes_t pp;
  pp.have_prev = 0;
  if (p.l.resident) {
    if (p.have_bias) wino_load_bias(c, g, 0, p.l.ocg, (u32)p.l.bias[0], node);
    wino_load_weights(c, g, 0, p.l.icg, 0, p.l.ocg, (u32)p.l.weight[0], node);
  }
  wino_slice_t sl;
  for (int s = 0; s < p.ocsecs; s++) {
    wino_section_at(&p, g, s, sl);
    for (int ni = 0; ni < p.nsecs; ni++) {
      wino_batch_at(&p, ni, sl);
      for (int hi = 0, oh0 = 0; oh0 < p.l.oh; hi++, oh0 += p.l.ohc) {
        wino_rows_at(&p, hi, sl);
        wino_loads_at(&p, sl);
        b.output ^= 1;
        sl.at.out = (u32)p.l.output[b.output];
        wino_issue_slice_loads(c, sl, b, sl.first ? node : &pp.move);
        for (int k = 0; k < p.icsecs; k++) {
          wino_step_t st;
          wino_step_at(&p, &sl, k, st);
          const u32 in_buf = wino_issue_loads(c, sl, st, b, st.first ? node : &pp.move);
          if (!st.first) cmd_id_merge(node, &pp.move, &pp.compute);
          cmd_id_divide(node, &pp.move, &pp.compute);
          wino_issue_compute(c, sl, st, b, in_buf, &pp.compute);
        }
        wino_issue_store(c, sl, pp);
      }
    }
  }
  cmd_id_merge(node, &pp.move, &pp.compute);
  if (pp.have_prev) wino_move_output(c, pp.prev, GDMA_VALUE_DIR_L2S, node);
  fix_cmd_node_overflow(node);
}

}  // namespace

void wino_pads_check(const char *layer, const conv_window_t *w, int bottom_cmd, int right_cmd) {
  const int field = (1 << CONV_PAD_RIGHT.len) - 1;
  const int pad_r = w->pad_r, limit_r = field - (right_cmd > pad_r ? right_cmd - pad_r : 0);
  ASSERT_AS(layer, pad_r <= limit_r, "%s: right pad %d outside 0 to %d (an odd output width takes one more column)",
            layer, pad_r, limit_r);
  const int pad_b = w->pad_b, limit_b = field - (bottom_cmd > pad_b ? bottom_cmd - pad_b : 0);
  ASSERT_AS(layer, pad_b <= limit_b, "%s: bottom pad %d outside 0 to %d (an odd row chunk takes one more row)", layer,
            pad_b, limit_b);
}

namespace {

// The plan's checks, the layer's own (it names them), before any command.
void wino_check_plan(const wino_plan_t &plan) {
  const wino_layout_t &l = plan.l;
  const int output_h = l.oh, output_w = l.ow, nsecs = plan.nsecs, hsecs = plan.hsecs, input_n = plan.input_n;
  const int ocsecs = plan.ocsecs, icsecs = plan.icsecs, use_winograd = plan.use_winograd;
  WINO_CHECK("ASSERT", output_h > 0 && output_w > 0);
  const u64 top_local_offset1 = l.top_local_offset1, max_ofsize = l.max_ofsize;
  WINO_ASSERT_FS(top_local_offset1 + max_ofsize <= (1<<19));
  WINO_ASSERT_FS(nsecs <= input_n);
  WINO_ASSERT_FS(hsecs <= output_h);
  if (use_winograd == 2) WINO_ASSERT_FS(ocsecs == 1);
  // Sections the caller must keep non-empty.
  WINO_CHECK("ASSERT", ocsecs <= l.ocn && icsecs <= l.icg);
  // The pads the commands take: an odd row chunk and an odd width one more
  // below and right of the input; a chunk wholly in a pad takes its windows
  // in the top pad.
  conv_fields_t f = conv_fields_of("nodechip_winograd_forward_parallel", &plan.w);
  f.pad[1] = 0;
  for (int h = 0; l.ohc > 0 && h * l.ohc < output_h; h++) {
    wino_slice_t s;
    wino_rows_at(&plan, h, s);
    if (s.pad_top > f.pad[0]) f.pad[0] = s.pad_top;
    if (s.pad_bottom + s.odd_row > f.pad[1]) f.pad[1] = s.pad_bottom + s.odd_row;
  }
  f.pad[3] = plan.pad_r_cmd;
  wino_pads_check("nodechip_winograd_forward_parallel", &plan.w, f.pad[1], f.pad[3]);
  conv_fields_check(&f);
}

void wino_issue(wino_call_t c, const wino_plan_t &plan, cmd_id_node_t *node) {
  c.p = &plan;
  wino_bufs_t b = {0, 0, 0, 0};
  for (int g = 0; g < plan.groups; g++) wino_issue_group(c, g, b, node);
}

// The call's tensors and options (what a column piece keeps of it).
struct wino_args_t {
  int input_n, input_c, input_h, input_w, groups, output_c, have_bias, result_add, use_winograd;
};

// A row past the command's width fields, in column pieces on the caller's
// sections (each starting at a tile's first column): every piece planned and
// checked before the first command.
void wino_column_pieces(wino_call_t c, const wino_args_t &a, const conv_window_t &win, const conv_secs_info_t *secs,
                        int ow, cmd_id_node_t *node) {
  const u64 input = c.input, output = c.output;
  conv_for_each_wide_row_piece(
      "nodechip_winograd_forward_parallel", a.input_w, ow, conv_kernel_extent32(win.kw, win.dw), win.stride_w,
      win.pad_l, 0, 2, [&](const dw_cols_t &k, int check_only) {
        const conv_window_t pw = wino_window_of(win.pad_t, win.pad_b, k.pl, k.pr);
        wino_plan_t plan;
        wino_plan_in(&plan, a.input_n, a.input_c, a.input_h, k.w, a.groups, a.output_c, &pw, a.have_bias,
                     a.result_add, a.use_winograd, secs, 0);
        plan.gw_in = a.input_w;
        plan.gw_out = ow;
        if (check_only) {
          wino_check_plan(plan);
          return;
        }
        c.input = input + 4ull * (u64)k.x0;
        c.output = output + 4ull * (u64)k.ow0;
        wino_issue(c, plan, node);
      });
}

}  // namespace

void nodechip_winograd_forward_parallel(u64 input_addr, u64 output_addr, u64 weight_addr, u64 bias_addr,
                                        int input_n, int input_c, int input_h, int input_w, int groups, int output_c,
                                        int pad_h_t, int pad_h_b, int pad_w_l, int pad_w_r, int have_bias,
                                        int result_add, int hsecs, int nsecs, int icsecs, int ocsecs, int if_relu,
                                        float relu_upper_limit, int use_winograd, cmd_id_node_t *node) {
  const conv_window_t win = wino_window_of(pad_h_t, pad_h_b, pad_w_l, pad_w_r);
  ASSERT(input_n > 0 && input_c > 0 && input_h > 0 && input_w > 0 && output_c > 0);
  CONV_GROUPS_CHECK(input_c, output_c, groups);
  ASSERT(pad_h_t >= 0 && pad_h_b >= 0 && pad_w_l >= 0 && pad_w_r >= 0);
  ASSERT(hsecs > 0 && nsecs > 0 && icsecs > 0 && ocsecs > 0);
  ASSERT(use_winograd == 1 || use_winograd == 2);
  conv_window_fields_check("nodechip_winograd_forward_parallel", &win);
  const conv_secs_info_t secs = {(u32)ocsecs, (u32)icsecs, (u32)nsecs, (u32)hsecs, 1u};
  const wino_call_t c = {input_addr, output_addr, weight_addr, bias_addr, if_relu, relu_upper_limit, nullptr};
  const wino_args_t a = {input_n, input_c, input_h, input_w, groups, output_c, have_bias, result_add, use_winograd};
  const conv_extent_t e = wino_extent_of(pad_h_t, pad_h_b, pad_w_l, pad_w_r, input_h, input_w);
  if (e.ow > 0 && !conv_row_fits_width_fields(input_w, e.ow)) {
    wino_column_pieces(c, a, win, &secs, (int)e.ow, node);
    return;
  }
  wino_plan_t plan;
  wino_plan_in(&plan, input_n, input_c, input_h, input_w, groups, output_c, &win, have_bias, result_add,
               use_winograd, &secs, 0);
  wino_check_plan(plan);
  wino_issue(c, plan, node);
}

void nodechip_winograd_forward_parallel_with_data_split(u64 input_addr, u64 output_addr, u64 weight_addr,
                                                        u64 bias_addr, int input_n, int input_c, int input_h,
                                                        int input_w, int groups, int output_c, int pad_h_t,
                                                        int pad_h_b, int pad_w_l, int pad_w_r, int have_bias,
                                                        int result_add, int if_relu, float relu_upper_limit,
                                                        int use_winograd, cmd_id_node_t *node) {
  CONV_GROUPS_CHECK(input_c, output_c, groups);
  const conv_extent_t e = wino_extent_of(pad_h_t, pad_h_b, pad_w_l, pad_w_r, input_h, input_w);
  const int oh = (int)e.oh, ow = (int)e.ow;
  conv_secs_info_t secs;
  conv_split_refusal_t why;
  const int split = global_conv_data_split_why(input_n, input_c, input_h, input_w, output_c, oh, ow, groups, 4, 4, 1,
                                               1, 1, 1, pad_h_t, pad_h_b, pad_w_l, pad_w_r, have_bias, &secs, &why);
  if (!split) fw_log(0, "The input size is too large, cannot split data\n");
  // Without a plan the counts are undefined: stop rather than compute on them.
  char text[256];
  ASSERT_FS(split, "%s", conv_split_refusal_text(text, sizeof text, "nodechip_winograd_forward_parallel", &why));
  nodechip_winograd_forward_parallel(input_addr, output_addr, weight_addr, bias_addr, input_n, input_c, input_h,
                                     input_w, groups, output_c, pad_h_t, pad_h_b, pad_w_l, pad_w_r, have_bias,
                                     result_add, (int)secs.hsecs, (int)secs.nsecs, (int)secs.icsecs,
                                     (int)secs.ocsecs, if_relu, relu_upper_limit, use_winograd, node);
}
