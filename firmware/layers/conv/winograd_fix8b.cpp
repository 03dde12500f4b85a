// 8-bit Winograd convolution of 4N tensors.
#include "layers/conv/winograd_fix8b.h"

#include "cmd/bd_arith.h"
#include "cmd/bd_conv.h"
#include "cmd/data_split.h"
#include "cmd/gdma.h"
#include "cmd/local_mem.h"
#include "cmd/tensor_view.h"
#include "layers/conv/conv_fix8b.h"
#include "layers/conv/conv_sections.h"
#include "local/conv_fix.h"
#include "local/resident.h"
#include "runtime/assert.h"
#include "runtime/services.h"

#define WINO_BANK 0x10000u

int winograd_fix8b_row_chunk(int oh, int hsecs) {
  int hslice = (int)ceil_div(oh, hsecs);
  if (hsecs >= 2) {
    hslice = hslice / 4 * 4;
    // No chunk of 1 to 3 rows; a chunk that reaches 0 has no rows to give.
    while (hslice > 0 && oh % hslice >= 1 && oh % hslice <= 3) hslice -= 4;
  }
  return hslice > 0 ? hslice : 0;
}

namespace {

u32 a128(u64 x) { return (u32)align_up((s64)x, 128); }
u32 k64(u64 x) { return (u32)align_up((s64)x, WINO_BANK); }

}  // namespace

void winograd_fix8b_plan_of(winograd_fix8b_plan_t *p, int input_n, int input_c, int input_h, int input_w,
                            int groups, int output_c, const conv_window_t *w, int bias_mode, int use_winograd,
                            const conv_secs_info_t *secs) {
  const conv_extent_t e = wino_extent_of(w->pad_t, w->pad_b, w->pad_l, w->pad_r, input_h, input_w);
  conv_plan_set_call(p, w, input_n, input_c, input_h, input_w, groups, output_c);
  p->bias_mode = bias_mode;
  p->use_winograd = use_winograd;
  p->hsecs = (int)secs->hsecs;
  p->nsecs = (int)secs->nsecs;
  p->ocsecs = (int)secs->ocsecs;
  p->oh = (int)e.oh;
  p->ow = (int)e.ow;
  p->icg = input_c / groups;
  p->ocg = output_c / groups;
  p->icg4 = (int)align_up(p->icg, 4);
  p->g4 = p->icg4 / 4;
  p->ocn = (int)ceil_div(p->ocg, NPU_NUM);
  p->lanes = p->ocg < NPU_NUM ? p->ocg : NPU_NUM;
  p->nq = (int)ceil_div(input_n, 4);
  p->hslice = winograd_fix8b_row_chunk(p->oh, p->hsecs);
  p->ocn_sec = (int)ceil_div(p->ocn, p->ocsecs);
  p->nsq = (int)ceil_div(p->nq, p->nsecs);
  p->in_lanes = (int)ceil_div(p->icg, NPU_NUM);
  p->khe = conv_kernel_extent32(w->kh, w->dh);
  p->pad_r_cmd = w->pad_r + p->ow % 2;
  p->oc_cut = conv_cut_of(p->ocn, p->ocsecs);
  p->n_cut = conv_cut_of(p->nq, p->nsecs);
  // Resident weights (one section of each kind), then the input and output
  // slices, each in two buffers on 64 KB banks.
  p->wsec = 16u * (u32)p->icg4 * (u32)p->ocn_sec;  // bytes per lane: 16 words per four input channels
  p->bias_size = bias_mode != 0 ? 2u * (u32)p->ocn : 0u;
  p->weight = bias_mode == 2 ? 0u : a128(p->bias_size);
  p->bias = bias_mode == 2 ? p->wsec : 0u;
  p->input[0] = k64(a128((u64)(bias_mode == 2 ? p->bias_size + p->wsec : p->weight + p->wsec)));
  const int ihmax = p->hslice + p->khe - 1 < input_h ? p->hslice + p->khe - 1 : input_h;
  p->in_size = 4ull * align_up((s64)ihmax * input_w, EU_NUM) * p->in_lanes * p->nsq;
  p->out_size = 4ull * align_up((s64)p->hslice * p->ow, EU_NUM) * p->ocn_sec * p->nsq;
  p->input[1] = k64(p->input[0] + p->in_size);
  p->output[0] = k64(p->input[1] + p->in_size);
  p->output[1] = k64(p->output[0] + p->out_size);
  p->top_local_offset1 = p->output[1];
  p->max_ofsize = p->out_size;
  winograd_fix8b_plan_rows(p, input_w, p->ow);
}

void winograd_fix8b_plan_rows(winograd_fix8b_plan_t *p, int gw_in, int gw_out) {
  p->gw_in = gw_in;
  p->gw_out = gw_out;
  p->plane_in = (s64)p->input_h * gw_in;
  p->plane_out = (s64)p->oh * gw_out;
}

void winograd_fix8b_areas_of(const winograd_fix8b_plan_t *p, local_area_t *areas) {
  static const char *const names[WINO8_AREA_COUNT] = {"bias", "weights", "input 0", "input 1", "output 0",
                                                      "output 1"};
  const u64 offs[WINO8_AREA_COUNT] = {p->bias, p->weight, p->input[0], p->input[1], p->output[0], p->output[1]};
  const u64 sizes[WINO8_AREA_COUNT] = {p->bias_size, p->wsec, p->in_size, p->in_size, p->out_size, p->out_size};
  local_areas_of(areas, names, offs, sizes, WINO8_AREA_COUNT);
}

// The section and step plans, filled in place: the issue loop inlines them;
// winograd_fix8b_section_of and winograd_fix8b_step_of are their exported
// forms.
static inline __attribute__((always_inline)) void wino8_section_at(const winograd_fix8b_plan_t *p, int g,
                                                                   int oc_sec, winograd_fix8b_section_t &s) {
  s.g = g;
  s.oc_sec = oc_sec;
  s.r0 = conv_cut_start(&p->oc_cut, oc_sec);
  s.rn = conv_cut_size(&p->oc_cut, oc_sec);
  s.oc0 = NPU_NUM * s.r0;
  s.ch = p->ocg - s.oc0 < NPU_NUM * s.rn ? p->ocg - s.oc0 : NPU_NUM * s.rn;
  s.empty = s.ch <= 0;
  s.weight_load = p->use_winograd == 1 && p->bias_mode != 2 ? WINO8_WEIGHTS_BY_CHANNEL
                  : p->ocsecs > 1                             ? WINO8_WEIGHTS_LANE_ROWS
                                                              : WINO8_WEIGHTS_BLOCK;
  s.bias_apart = p->bias_mode == 1 || (p->bias_mode == 2 && s.weight_load == WINO8_WEIGHTS_LANE_ROWS);
  s.w_at = p->weight;
  // One section holds the whole block: its biases follow the ocn rows.
  s.b_at = p->bias_mode == 2 && p->ocsecs == 1 ? (u32)p->ocn * (u32)p->icg4 * 16u : p->bias;
}

winograd_fix8b_section_t winograd_fix8b_section_of(const winograd_fix8b_plan_t *p, int g, int oc_sec) {
  winograd_fix8b_section_t s;
  wino8_section_at(p, g, oc_sec, s);
  return s;
}

// Batch section n_sec: its groups of four items.
static inline __attribute__((always_inline)) void wino8_batch_at(const winograd_fix8b_plan_t *p, int n_sec,
                                                                 winograd_fix8b_step_t &t) {
  t.n_sec = n_sec;
  t.g0 = conv_cut_start(&p->n_cut, n_sec);
  t.gn = conv_cut_size(&p->n_cut, n_sec);
  t.items = p->input_n - 4 * t.g0 < 4 * t.gn ? p->input_n - 4 * t.g0 : 4 * t.gn;
}

// Row chunk h_sec, step j of its section: its output rows and the input rows
// [oh0 - pad_t, oh0 + rows + khe - 1 - pad_t) they read, cut to the input.
static inline __attribute__((always_inline)) void wino8_rows_at(const winograd_fix8b_plan_t *p, int h_sec, int j,
                                                                winograd_fix8b_step_t &t) {
  t.j = j;
  t.h_sec = h_sec;
  t.first = j == 0;
  t.buf = j & 1;
  t.oh0 = h_sec * p->hslice;
  t.rows = p->oh - t.oh0 < p->hslice ? p->oh - t.oh0 : p->hslice;
  const conv_run_t r = conv_run_of(t.oh0, t.rows, 1, p->khe, p->w.pad_t, p->input_h);
  t.odd_row = t.rows % 2;
  // A chunk wholly in the top or bottom pad (as many rows as its windows,
  // within that pad's field) has its windows in the command's top pad, above
  // one loaded row none of them reaches and one more zero row that keeps the
  // rows even.
  t.in_row0 = r.padding_only ? 0 : r.first;
  t.in_rows = r.padding_only ? 1 : r.count;
  t.pad_top = r.pad_lo;
  t.pad_bottom = r.padding_only ? 1 : r.pad_hi;
}

winograd_fix8b_step_t winograd_fix8b_step_of(const winograd_fix8b_plan_t *p, int n_sec, int h_sec) {
  winograd_fix8b_step_t t;
  const int row_chunks = (int)ceil_div(p->oh, p->hslice);
  wino8_batch_at(p, n_sec, t);
  wino8_rows_at(p, h_sec, n_sec * row_chunks + h_sec, t);
  t.last = n_sec == p->nsecs - 1 && h_sec == row_chunks - 1;
  return t;
}

namespace {

// The issue helpers' checks are the layer's own: they report under its name.
#define WINO8_ASSERT_FS(cond)                                                                                \
  do {                                                                                                       \
    if (__builtin_expect(!(cond), 0))                                                                        \
      fw_assert_fail("ASSERT_FS", __FILE__, "nodechip_winograd_forward_parallel_fix8b", __LINE__, #cond);    \
  } while (0)

// What the issue loop of one call shares.
struct wino8_call_t {
  u64 input, output, weight, bias;
  int if_relu, relu_upper_limit, rshift, input_sign, bias_sign, output_mode;
  const winograd_fix8b_plan_t *p;
};

void clamp_above(u32 out, int items, int ch, int rows, int ow, int limit, int out_signed, cmd_id_node_t *node) {
  if (!fix8b_cap_clamps(limit, out_signed)) return;
  const int plane = (int)eu_plane((u32)(rows * ow));
  const dim4_t shape = {items, ch, rows, ow};
  const dim4_t st = {(int)ceil_div(ch, NPU_NUM) * plane, plane, ow, 1};
  const u32 s = out_signed ? 1u : 0u;
  const u32 addr[4] = {local_tag(out), (u32)limit, 0, local_tag(out)};
  const u32 bcast[4] = {0, 0, 0, 0}, Sign[3] = {s, s, 0}, Int8[4] = {1, 1, 1, 1};
  const u32 modes[4] = {3, 0, 0, 3}, shifts[6] = {0, 0, 0, 0, 0, 0};
  atomic_tensor_arithmetic_fix8b_gen_cmd(addr, &shape, bcast, &st, &st, &st, TENSOR_OP_MIN, 0, 1, 0, 0, 0, Sign,
                                         Int8, modes, shifts, 0, node);
}

// Arrangement 1: the section's output channels' tiles, [icg4 / 4][ch][16
// words], each channel's to its lane; 16-bit biases from their array.
void wino8_load_by_channel(const wino8_call_t &c, const winograd_fix8b_section_t &s, cmd_id_node_t *node) {
  const winograd_fix8b_plan_t &p = *c.p;
  const u64 src = c.weight + (u64)s.g * (u64)p.icg4 * (u64)p.ocg * 16u + (u64)s.oc0 * 64u;
  stride_load(global_view(src, dim4(p.g4, s.ch, 1, 16), dim4(p.ocg * 16, 16, 16, 1), GDMA_VALUE_FORMAT_FLOAT32),
              local_f32(p.weight, dim4(16, p.g4 * 16, 16, 1)), node);
  if (s.bias_apart)
    tensor_compact_move_gen_cmd(p.bias, 0, c.bias + 2ull * ((u64)s.g * p.ocg + s.oc0), 1, s.ch, 1, 1,
                                GDMA_VALUE_FORMAT_INT16, GDMA_VALUE_DIR_S2L, 0, node);
}

// Per lane the block holds ocn lane rows of weights (then, with bias_mode 2,
// their ocn 16-bit biases): the section takes lane rows [r0, r0 + rn) of
// each, weights to w_at and biases to the bias area.
void wino8_load_lane_rows(const wino8_call_t &c, const winograd_fix8b_section_t &s, cmd_id_node_t *node) {
  const winograd_fix8b_plan_t &p = *c.p;
  const u64 wrow = (u64)p.icg4 * 16u;
  const u64 per_lane = (u64)p.ocn * wrow + (p.bias_mode == 2 ? 2u * (u64)p.ocn : 0u);
  const u64 block = c.weight + (u64)s.g * per_lane * (u64)p.lanes;
  const int len = (int)((u64)s.rn * wrow), blen = 2 * s.rn;
  stride_load(global_view(block + (u64)s.r0 * wrow, dim4(1, p.lanes, 1, len), dim4(0, (int)per_lane, len, 1),
                          GDMA_VALUE_FORMAT_INT8),
              local_view(s.w_at, 0, dim4(0, len, len, 1), GDMA_VALUE_FORMAT_INT8), node);
  if (s.bias_apart && p.bias_mode == 2)
    stride_load(global_view(block + (u64)p.ocn * wrow + 2ull * (u64)s.r0, dim4(1, p.lanes, 1, blen),
                            dim4(0, (int)per_lane, blen, 1), GDMA_VALUE_FORMAT_INT8),
                local_view(p.bias, 0, dim4(0, blen, blen, 1), GDMA_VALUE_FORMAT_INT8), node);
  else if (s.bias_apart)
    stride_load(global_view(c.bias + 2ull * ((u64)s.g * (u64)p.ocn * (u64)p.lanes + (u64)s.r0),
                            dim4(1, p.lanes, 1, s.rn), dim4(0, p.ocn, s.rn, 1), GDMA_VALUE_FORMAT_INT16),
                local_view(p.bias, 0, dim4(0, s.rn, s.rn, 1), GDMA_VALUE_FORMAT_INT16), node);
}

// One section: each lane's whole block (its biases behind the weights with
// bias_mode 2); 16-bit biases from their array.
void wino8_load_block(const wino8_call_t &c, const winograd_fix8b_section_t &s, cmd_id_node_t *node) {
  const winograd_fix8b_plan_t &p = *c.p;
  const u64 per_lane = (u64)p.ocn * (u64)p.icg4 * 16u + (p.bias_mode == 2 ? 2u * (u64)p.ocn : 0u);
  tensor_compact_move_gen_cmd(s.w_at, 0, c.weight + (u64)s.g * per_lane * (u64)p.lanes, 1, p.lanes, (int)(per_lane),
                              1, GDMA_VALUE_FORMAT_INT8, GDMA_VALUE_DIR_S2L, 0, node);
  if (s.bias_apart)
    tensor_compact_move_gen_cmd(p.bias, 0, c.bias + 2ull * (u64)s.g * (u64)p.ocn * (u64)p.lanes, 1, p.lanes, 1,
                                p.ocn, GDMA_VALUE_FORMAT_INT16, GDMA_VALUE_DIR_S2L, 0, node);
}

// The step's input slice of groups of four items, all the group's input
// channels.
void wino8_issue_load(const wino8_call_t &c, const winograd_fix8b_section_t &s, const winograd_fix8b_step_t &t,
                      cmd_id_node_t *node) {
  const winograd_fix8b_plan_t &p = *c.p;
  {
    // The slice's own pads.
    const int i_h = t.in_rows, pad_h_t = t.pad_top, pad_h_b = t.pad_bottom, input_pad_hb = t.odd_row;
    WINO8_ASSERT_FS((i_h + pad_h_t + pad_h_b + input_pad_hb) > 2 && ((i_h + pad_h_t + pad_h_b + input_pad_hb) % 2 == 0));
  }
  const int P = (int)eu_plane((u32)(t.in_rows * p.input_w));
  const u64 src = c.input + 4ull * (u64)((s64)t.g0 * p.input_c * p.plane_in + (s64)s.g * p.icg * p.plane_in +
                                         (s64)t.in_row0 * p.gw_in);
  stride_load(global_view(src, dim4(t.gn, p.icg, t.in_rows, p.input_w),
                          dim4((int)(p.input_c * p.plane_in), (int)p.plane_in, p.gw_in, 1),
                          GDMA_VALUE_FORMAT_FLOAT32),
              local_f32(p.input[t.buf], dim4(p.in_lanes * P, P, p.input_w, 1)), node);
}

// The step's convolution, then the clamp of a ReLU with an upper limit.
void wino8_issue_compute(const wino8_call_t &c, const winograd_fix8b_section_t &s, const winograd_fix8b_step_t &t,
                         cmd_id_node_t *comp) {
  const winograd_fix8b_plan_t &p = *c.p;
  const int P = (int)eu_plane((u32)(t.in_rows * p.input_w));
  atomic_winograd_neuron_fix8b_gen_cmd(local_tag(p.input[t.buf]), local_tag(p.output[t.buf]), local_tag(s.w_at),
                                       local_tag(s.b_at), t.items, p.icg, t.in_rows, p.input_w, p.in_lanes * P, P,
                                       p.input_w, 1, 0, 0, s.ch, t.rows, p.ow, t.pad_top, t.pad_bottom + t.odd_row,
                                       p.w.pad_l, p.pad_r_cmd, p.bias_mode, 0, c.if_relu, c.rshift, c.input_sign,
                                       c.bias_sign, c.output_mode, comp);
  const int out_signed = !c.if_relu;  // the transformed weights are signed
  if (c.if_relu && c.relu_upper_limit > 0)
    clamp_above(p.output[t.buf], t.items, s.ch, t.rows, p.ow, c.relu_upper_limit, out_signed, comp);
}

// What the store of a finished step needs (kept while the next one runs).
struct wino8_done_t {
  int buf, g0, gn, oh0, rows;
};

// A finished step's output slice to the output tensor.
void wino8_issue_store(const wino8_call_t &c, const winograd_fix8b_section_t &s, const wino8_done_t &t,
                       cmd_id_node_t *node) {
  const winograd_fix8b_plan_t &p = *c.p;
  const int Po = (int)eu_plane((u32)(t.rows * p.ow));
  const u64 dst = c.output + 4ull * (u64)((s64)t.g0 * p.output_c * p.plane_out +
                                          ((s64)s.g * p.ocg + s.oc0) * p.plane_out + (s64)t.oh0 * p.gw_out);
  stride_store(local_f32(p.output[t.buf], dim4((int)ceil_div(s.ch, NPU_NUM) * Po, Po, p.ow, 1)),
               global_view(dst, dim4(t.gn, s.ch, t.rows, p.ow),
                           dim4((int)(p.output_c * p.plane_out), (int)p.plane_out, p.gw_out, 1),
                           GDMA_VALUE_FORMAT_FLOAT32),
               node);
}

// One output-lane section: its weights on the caller's node, then its steps
// (batch sections, row chunks), each loading its input slice while the step
// before convolves and storing that step's output while it convolves itself.
void wino8_issue_section(const wino8_call_t &c, const winograd_fix8b_section_t &s, cmd_id_node_t *node) {
  const winograd_fix8b_plan_t &p = *c.p;
  if (s.weight_load == WINO8_WEIGHTS_BY_CHANNEL)
    wino8_load_by_channel(c, s, node);
  else if (s.weight_load == WINO8_WEIGHTS_LANE_ROWS)
    wino8_load_lane_rows(c, s, node);
  else
    wino8_load_block(c, s, node);
  cmd_id_node_t move = *node, comp = *node;
  winograd_fix8b_step_t t;
  wino8_done_t prev = {0, 0, 0, 0, 0};  // the step before, whose store waits
  int j = 0;
  for (int ni = 0; ni < p.nsecs; ni++) {
    wino8_batch_at(&p, ni, t);
    for (int hi = 0, oh0 = 0; oh0 < p.oh; hi++, oh0 += p.hslice, j++) {
      wino8_rows_at(&p, hi, j, t);
      wino8_issue_load(c, s, t, t.first ? node : &move);
      if (!t.first) cmd_id_merge(node, &move, &comp);
      cmd_id_divide(node, &move, &comp);
      wino8_issue_compute(c, s, t, &comp);
      if (!t.first) wino8_issue_store(c, s, prev, &move);
      prev.buf = t.buf, prev.g0 = t.g0, prev.gn = t.gn, prev.oh0 = t.oh0, prev.rows = t.rows;
    }
  }
  cmd_id_merge(node, &move, &comp);
  wino8_issue_store(c, s, prev, node);
}

// The plan's checks, the layer's own (it names them).
void wino8_check_plan(const winograd_fix8b_plan_t &plan, int nsecs, int input_n, int hsecs, int icsecs) {
  const int oh = plan.oh;
  // The command's own limit: four output rows and columns at least.
  WINO8_ASSERT_FS(oh >= 4 && plan.ow >= 4);
  WINO8_ASSERT_FS(nsecs <= input_n);
  WINO8_ASSERT_FS(hsecs <= oh);
  // One input-channel section: an 8-bit result cannot carry partial sums.
  WINO8_ASSERT_FS(icsecs == 1);
  const int hslice = plan.hslice;
  WINO8_ASSERT_FS(hslice > 0);
  const u64 top_local_offset1 = plan.top_local_offset1, max_ofsize = plan.max_ofsize;
  WINO8_ASSERT_FS(top_local_offset1 + max_ofsize <= (1<<19));
  // The pads the commands take: an odd row chunk and an odd width one more
  // below and right of the input; a chunk wholly in a pad takes its windows
  // in the top pad.
  conv_fields_t f = conv_fields_of("nodechip_winograd_forward_parallel_fix8b", &plan.w);
  f.pad[1] = 0;
  for (int h = 0; h * hslice < oh; h++) {
    winograd_fix8b_step_t t;
    wino8_rows_at(&plan, h, 0, t);
    if (t.pad_top > f.pad[0]) f.pad[0] = t.pad_top;
    if (t.pad_bottom + t.odd_row > f.pad[1]) f.pad[1] = t.pad_bottom + t.odd_row;
  }
  f.pad[3] = plan.pad_r_cmd;
  wino_pads_check("nodechip_winograd_forward_parallel_fix8b", &plan.w, f.pad[1], f.pad[3]);
  conv_fields_check(&f);
}

// Every output-lane section of every group.
void wino8_issue(wino8_call_t c, const winograd_fix8b_plan_t &plan, cmd_id_node_t *node) {
  c.p = &plan;
  for (int g = 0; g < plan.groups; g++)
    for (int os = 0; os < plan.ocsecs; os++) {
      winograd_fix8b_section_t s;
      wino8_section_at(&plan, g, os, s);
      if (!s.empty) wino8_issue_section(c, s, node);
    }
}

// The call's tensors and options (what a column piece keeps of it).
struct wino8_shape_t {
  int input_n, input_c, input_h, input_w, groups, output_c, bias_mode, use_winograd;
};

// The layer's own split of a row of w input and ow output columns (4 x 4
// transformed windows). A failed split is logged, and what did not fit is in
// `why`; its verdict (0: no plan to run on) is the caller's to refuse.
int wino8_split_of(const wino8_shape_t &sh, int w, int oh, int ow, conv_secs_info_t *secs,
                   conv_split_refusal_t *why) {
  *secs = {};
  const int ok = global_conv_data_split_fix8b_why(sh.input_n, sh.input_c, sh.input_h, w, sh.output_c, oh, ow,
                                                  sh.groups, 4, 4, 1, 1, 1, 1, sh.bias_mode, 0, 0, secs, why);
  if (!ok) fw_log(0, "The input size is too large, cannot split data\n");
  return ok;
}

// A row past the command's width fields, in column pieces (each starting at
// a tile's first column) on the caller's sections, or with `secs` null on
// each piece's own split: every piece planned and checked before the first
// command.
void wino8_column_pieces(wino8_call_t c, const wino8_shape_t &sh, const conv_window_t &win,
                         const conv_secs_info_t *secs, int ow, cmd_id_node_t *node) {
  const u64 input = c.input, output = c.output;
  conv_for_each_wide_row_piece(
      "nodechip_winograd_forward_parallel_fix8b", sh.input_w, ow, conv_kernel_extent32(win.kw, win.dw),
      win.stride_w, win.pad_l, 0, 2, [&](const dw_cols_t &k, int check_only) {
        const conv_window_t pw = wino_window_of(win.pad_t, win.pad_b, k.pl, k.pr);
        conv_secs_info_t own = {};
        if (!secs) {
          const conv_extent_t pe = wino_extent_of(win.pad_t, win.pad_b, k.pl, k.pr, sh.input_h, k.w);
          conv_split_refusal_t why;
          const int ok = wino8_split_of(sh, k.w, (int)pe.oh, (int)pe.ow, &own, &why);
          char text[256];
          if (check_only)
            ASSERT_FS(ok != 0, "%s",
                      conv_split_refusal_text(text, sizeof text, "nodechip_winograd_forward_parallel_fix8b", &why));
        }
        const conv_secs_info_t *ps = secs ? secs : &own;
        winograd_fix8b_plan_t plan;
        winograd_fix8b_plan_of(&plan, sh.input_n, sh.input_c, sh.input_h, k.w, sh.groups, sh.output_c, &pw,
                               sh.bias_mode, sh.use_winograd, ps);
        winograd_fix8b_plan_rows(&plan, sh.input_w, ow);
        if (check_only) {
          wino8_check_plan(plan, (int)ps->nsecs, sh.input_n, (int)ps->hsecs, (int)ps->icsecs);
          return;
        }
        c.input = input + 4ull * (u64)k.x0;
        c.output = output + 4ull * (u64)k.ow0;
        wino8_issue(c, plan, node);
      });
}

// The call's checks, then the whole row on `secs`, or a row past the width
// fields in column pieces (on `secs`, or with `secs` null on each piece's
// own split).
void wino8_forward(const wino8_call_t &c, const wino8_shape_t &sh, int pad_h, int pad_h_after, int pad_w,
                   int pad_w_after, const conv_secs_info_t *secs, cmd_id_node_t *node) {
  const int input_n = sh.input_n, input_c = sh.input_c, input_h = sh.input_h, input_w = sh.input_w;
  const int groups = sh.groups, output_c = sh.output_c, bias_mode = sh.bias_mode, use_winograd = sh.use_winograd;
  const conv_window_t win = wino_window_of(pad_h, pad_h_after, pad_w, pad_w_after);
  ASSERT_FS(input_n > 0 && input_c > 0 && input_h > 0 && input_w > 0 && groups > 0 && output_c > 0);
  CONV_GROUPS_CHECK(input_c, output_c, groups);
  ASSERT_FS(pad_h >= 0 && pad_h_after >= 0 && pad_w >= 0 && pad_w_after >= 0);
  ASSERT_FS(bias_mode >= 0 && bias_mode <= 2 && (use_winograd == 1 || use_winograd == 2));
  const conv_extent_t e = wino_extent_of(pad_h, pad_h_after, pad_w, pad_w_after, input_h, input_w);
  if (e.ow > 0 && !conv_row_fits_width_fields(input_w, e.ow)) {
    wino8_column_pieces(c, sh, win, secs, (int)e.ow, node);
    return;
  }
  ASSERT_FS(secs != nullptr);
  winograd_fix8b_plan_t plan;
  winograd_fix8b_plan_of(&plan, input_n, input_c, input_h, input_w, groups, output_c, &win, bias_mode, use_winograd,
                         secs);
  wino8_check_plan(plan, (int)secs->nsecs, input_n, (int)secs->hsecs, (int)secs->icsecs);
  wino8_issue(c, plan, node);
}

}  // namespace

void nodechip_winograd_forward_parallel_fix8b(u64 input_addr, u64 output_addr, u64 weight_addr, u64 bias_addr,
                                              int input_n, int input_c, int input_h, int input_w, int groups,
                                              int output_c, int pad_h, int pad_h_after, int pad_w, int pad_w_after,
                                              int bias_mode, int hsecs, int nsecs, int icsecs, int ocsecs, int if_relu,
                                              int relu_upper_limit, int use_winograd, int ins_h, int ins_w,
                                              int rshift, int input_sign, int weight_sign, int bias_sign,
                                              int output_mode, int rq0, int rq1, int rq2, int rq3,
                                              cmd_id_node_t *node) {
  (void)ins_h, (void)ins_w, (void)weight_sign, (void)rq0, (void)rq1, (void)rq2, (void)rq3;
  ASSERT_FS(hsecs > 0 && nsecs > 0 && icsecs > 0 && ocsecs > 0);
  const conv_window_t tile = conv_window_of(3, 3, 1, 1, pad_h, pad_h_after, pad_w, pad_w_after, 1, 1);
  conv_window_fields_check("nodechip_winograd_forward_parallel_fix8b", &tile);
  const conv_secs_info_t secs = {(u32)ocsecs, (u32)icsecs, (u32)nsecs, (u32)hsecs, 1u};
  const wino8_call_t c = {input_addr, output_addr, weight_addr, bias_addr, if_relu,     relu_upper_limit,
                          rshift,     input_sign,  bias_sign,   output_mode, nullptr};
  const wino8_shape_t sh = {input_n, input_c, input_h, input_w, groups, output_c, bias_mode, use_winograd};
  wino8_forward(c, sh, pad_h, pad_h_after, pad_w, pad_w_after, &secs, node);
}

void nodechip_winograd_forward_parallel_fix8b_with_data_split(
    u64 input_addr, u64 output_addr, u64 weight_addr, u64 bias_addr, int input_n, int input_c, int input_h,
    int input_w, int groups, int output_c, int pad_h, int pad_h_after, int pad_w, int pad_w_after, int bias_mode,
    int if_relu, int relu_upper_limit, int use_winograd, int ins_h, int ins_w, int rshift, int input_sign,
    int weight_sign, int bias_sign, int output_mode, int rq0, int rq1, int rq2, int rq3, cmd_id_node_t *node) {
  CONV_GROUPS_CHECK(input_c, output_c, groups);
  const conv_extent_t e = wino_extent_of(pad_h, pad_h_after, pad_w, pad_w_after, input_h, input_w);
  const int oh = (int)e.oh, ow = (int)e.ow;
  ASSERT_FS(oh > 0 && ow > 0);
  if (!conv_row_fits_width_fields(input_w, ow)) {
    // The commands take the row in column pieces: each piece is split on
    // its own (the whole row's split may leave a piece no chunk of rows).
    (void)ins_h, (void)ins_w, (void)weight_sign, (void)rq0, (void)rq1, (void)rq2, (void)rq3;
    const wino8_call_t c = {input_addr, output_addr, weight_addr, bias_addr, if_relu,     relu_upper_limit,
                            rshift,     input_sign,  bias_sign,   output_mode, nullptr};
    const wino8_shape_t sh = {input_n, input_c, input_h, input_w, groups, output_c, bias_mode, use_winograd};
    wino8_forward(c, sh, pad_h, pad_h_after, pad_w, pad_w_after, nullptr, node);
    return;
  }
  conv_secs_info_t secs = {};
  conv_split_refusal_t why;
  const int split = global_conv_data_split_fix8b_why(input_n, input_c, input_h, input_w, output_c, oh, ow, groups, 4,
                                                     4, 1, 1, 1, 1, bias_mode, ins_h, ins_w, &secs, &why);
  if (!split) fw_log(0, "The input size is too large, cannot split data\n");
  // A failed split leaves no plan to run on.
  char text[256];
  ASSERT_FS(split != 0, "%s",
            conv_split_refusal_text(text, sizeof text, "nodechip_winograd_forward_parallel_fix8b", &why));
  nodechip_winograd_forward_parallel_fix8b(input_addr, output_addr, weight_addr, bias_addr, input_n, input_c, input_h,
                                           input_w, groups, output_c, pad_h, pad_h_after, pad_w, pad_w_after,
                                           bias_mode, (int)secs.hsecs, (int)secs.nsecs, (int)secs.icsecs,
                                           (int)secs.ocsecs, if_relu, relu_upper_limit, use_winograd, ins_h, ins_w,
                                           rshift, input_sign, weight_sign, bias_sign, output_mode, rq0, rq1, rq2, rq3,
                                           node);
}
