// 8-bit convolution of 4N tensors: plan, the general and three-channel
// workers, and the wrapper that splits the work for them.
#include "layers/conv/conv_fix8b.h"

#include "cmd/bd_arith.h"
#include "cmd/bd_conv.h"
#include "cmd/data_split.h"
#include "cmd/gdma.h"
#include "cmd/local_mem.h"
#include "cmd/tensor_view.h"
#include "layers/conv/conv.h"
#include "layers/conv/conv_sections.h"
#include "layers/conv/depthwise.h"
#include "local/conv_fix.h"
#include "local/resident.h"
#include "runtime/assert.h"
#include "runtime/services.h"

#define CONV_FIX8B_BANK 0x10000u
#define CONV_FIX8B_LANE_BYTES (1u << 19)

void conv_fix8b_rows_of(conv_fix8b_rows_t *r, int oh0, int rows, int stride_h, int khe, int pad_h,
                        int ins_h, int h) {
  const conv_run_t run = conv_run_inserted_of(oh0, rows, stride_h, khe, pad_h, h, ins_h);
  r->first = run.first;
  r->count = run.count;
  r->pad_t = run.pad_lo;
  r->pad_b = run.pad_hi;
}

namespace {

u32 banks(u64 bytes) { return (u32)ceil_div((s64)bytes, CONV_FIX8B_BANK) * CONV_FIX8B_BANK; }

}  // namespace

u32 conv_fix8b_plan_of(conv_fix8b_plan_t *p, int input_n, int input_c, int input_h, int input_w, int groups,
                       int output_c, const conv_window_t *w, int bias_mode, int weight_layout,
                       const conv_secs_info_t *secs, int three_ic) {
  const int kh = w->kh, kw = w->kw, stride_h = w->stride_h, ins_h = w->ins_h;
  const int hsecs = (int)secs->hsecs, nsecs = (int)secs->nsecs, ocsecs = (int)secs->ocsecs;
  const conv_extent_t e = conv_window_extent_truncated(w, input_h, input_w);
  p->icg = input_c / groups;
  p->ocg = output_c / groups;
  p->khe = (int)e.kh;
  p->kwe = (int)e.kw;
  p->oh = (int)e.oh;
  p->ow = (int)e.ow;
  p->nq = (int)ceil_div(input_n, 4);
  p->ch = three_ic ? 3 * kh : p->icg;
  p->ch4 = (int)align_up(p->ch, 4);
  p->kh = three_ic ? 1 : kh;
  p->kw = kw;
  const int g4 = p->ch4 / 4, taps = p->kh * kw;
  p->rec = conv_fix8b_record_bytes<u32>(w, (u32)p->icg, three_ic, bias_mode);
  const u32 K = p->rec - (bias_mode == 2 ? 4u : 0u);
  p->ocr = (int)ceil_div(p->ocg, NPU_NUM);
  p->ocs = (int)ceil_div(p->ocr, ocsecs);
  p->oc_live = ocsecs < p->ocr ? ocsecs : p->ocr;
  p->nsq = (int)ceil_div(p->nq, nsecs);
  p->ohs = (int)ceil_div(p->oh, hsecs);
  // The real rows a slice's windows reach at most (its pads and inserted
  // zeros are the command's; a slice in a pad convolves as many zero rows).
  p->ihs = three_ic ? p->ohs : conv_run_inputs_as<int>(p->ohs, stride_h, p->khe, ins_h);
  // Kernel strides in words (four input channels each). Both layouts step
  // between output channels by a whole record: g4 x kh x kw words, one more
  // with the bias field behind each record.
  if (weight_layout == 0) {
    p->ks[0] = taps;
    p->ks[2] = kw;
    p->ks[3] = 1;
  } else {
    p->ks[0] = 1;
    p->ks[2] = g4 * kw;
    p->ks[3] = g4;
  }
  p->ks[1] = g4 * taps + (bias_mode == 2 ? 1 : 0);

  const u32 weights = (u32)p->ocs * p->rec;
  p->bias = bias_mode == 2 ? K : weights;
  const u32 bias_bytes = bias_mode == 1 ? 2u * (u32)p->ocs : 0u;
  const u32 wb = banks(weights + bias_bytes);
  const u64 in_bytes = 4ull * align_up((s64)p->ihs * input_w, EU_NUM) * ceil_div(p->ch, NPU_NUM) * p->nsq;
  const u64 out_bytes = 4ull * align_up((s64)p->ohs * p->ow, EU_NUM) * p->ocs * p->nsq;
  const u32 ib = banks(in_bytes), ob = banks(out_bytes);
  // A second weight area when there is a next section to load and room.
  const u64 two = 2ull * wb + 2ull * ib + 2ull * ob;
  p->sections = groups * p->oc_live;
  p->wbufs = p->sections > 1 && two <= CONV_FIX8B_LANE_BYTES ? 2 : 1;
  const u32 wa = p->wbufs * wb;
  p->wt[0] = 0;
  p->wt[1] = p->wbufs == 2 ? wb : 0;
  p->in[0] = wa;
  p->in[1] = wa + ib;
  p->out[0] = wa + 2 * ib;
  p->out[1] = wa + 2 * ib + ob;
  p->areas[0] = {"weights", 0, weights + bias_bytes};
  p->areas[1] = {"weights 1", p->wt[1], p->wbufs == 2 ? weights + bias_bytes : 0};
  p->areas[2] = {"input 0", p->in[0], (u32)in_bytes};
  p->areas[3] = {"input 1", p->in[1], (u32)in_bytes};
  p->areas[4] = {"output 0", p->out[0], (u32)out_bytes};
  p->areas[5] = {"output 1", p->out[1], (u32)out_bytes};
  p->w = *w;
  p->h = input_h;
  p->bias_mode = bias_mode;
  p->three_ic = three_ic;
  p->ocsecs = ocsecs;
  p->nsecs = nsecs;
  p->hsecs = hsecs;
  p->oc_cut = conv_cut_of(p->ocr, ocsecs);
  p->n_cut = conv_cut_of(p->nq, nsecs);
  p->h_cut = conv_cut_of(p->oh, hsecs);
  const u64 end = (u64)p->out[1] + out_bytes;
  return end > 0xffffffffull ? 0xffffffffu : (u32)end;
}

// The section and step records, filled in place: the issue loop inlines them
// (no copies of the records on the ARM core); conv_fix8b_section_of and
// conv_fix8b_step_of are their exported forms.
static inline __attribute__((always_inline)) void section_at(const conv_fix8b_plan_t *p, int g, int os,
                                                             conv_fix8b_section_t &sec) {
  // Whole lane rows, as the float layer cuts: every lane convolves as many
  // channels of a section, the last one's remainder aside.
  sec.g = g;
  sec.oc0 = NPU_NUM * conv_cut_start(&p->oc_cut, os);
  const int rest = p->ocg - sec.oc0, ch = NPU_NUM * conv_cut_size(&p->oc_cut, os);
  sec.ch = ch < rest ? ch : rest > 0 ? rest : 0;
  sec.lanes = (int)ceil_div(sec.ch, NPU_NUM);
  sec.edge.head = sec.edge.tail = 1;
  sec.index = g * p->oc_live + os;
  sec.wt = p->wt[sec.index & 1];
  sec.prefetched = p->wbufs == 2 && sec.index > 0;
  if (sec.ch == 0) return;
  // The first slice may convolve its output-lane rows in parts, each after
  // its own weights; the last stores each part as it is done (one group of
  // four items per slice: the rows are then the output's planes).
  const i64 step_macs = (i64)sec.ch * 4 * p->nsq * p->ohs * p->ow * p->ch * p->kh * p->kw;
  conv_edge_parts_of(&sec.edge, sec.lanes, (u64)sec.lanes * NPU_NUM * p->rec, step_macs, CONV_FIX8B_PART_MACS);
  // Weights loaded during the section before are in whole at its first step;
  // a section followed by one whose weights load meanwhile stores its last
  // slice whole, after the next section's first convolution is issued.
  if (sec.prefetched) sec.edge.head = 1;
  if (p->wbufs == 2 && sec.index + 1 < p->sections) sec.edge.tail = 1;
}

conv_fix8b_piece_t conv_fix8b_prefetch_of(int ch, int steps, int i) {
  conv_fix8b_piece_t piece = {0, 0};
  // The last step carries none when there are several: the next section's
  // first input then follows that step's convolution directly.
  const int spread = steps > 1 ? steps - 1 : 1;
  const int pieces = ch < spread ? ch : spread;
  if (pieces <= 0 || i < 0 || i >= pieces) return piece;
  piece.c0 = conv_sec_start(ch, pieces, i);
  piece.count = conv_sec_size(ch, pieces, i);
  return piece;
}

conv_fix8b_section_t conv_fix8b_section_of(const conv_fix8b_plan_t *p, int g, int os) {
  conv_fix8b_section_t sec;
  section_at(p, g, os, sec);
  return sec;
}

static inline __attribute__((always_inline)) void step_at(const conv_fix8b_plan_t *p, const conv_fix8b_section_t *sec,
                                                          int n_sec, int h_sec, conv_fix8b_step_t &t) {
  conv_fix8b_slice_t &s = t.at;
  const conv_window_t &w = p->w;
  s.g0 = conv_cut_start(&p->n_cut, n_sec);
  s.gn = conv_cut_size(&p->n_cut, n_sec);
  s.oh0 = conv_cut_start(&p->h_cut, h_sec);
  s.rows = conv_cut_size(&p->h_cut, h_sec);
  s.in.first = s.in.count = s.in.pad_t = s.in.pad_b = 0;
  s.zero = 0;
  if (!p->three_ic) conv_fix8b_rows_of(&s.in, s.oh0, s.rows, w.stride_h, p->khe, w.pad_t, w.ins_h, p->h);
  if (!p->three_ic && s.in.count <= 0) {
    // Rows whose windows lie in the padding: convolve zero rows, so that the
    // command's own bias, shift and ReLU give their values.
    const int extent = (s.rows - 1) * w.stride_h + p->khe, step = w.ins_h + 1;
    s.zero = 1;
    s.in.first = 0;
    s.in.count = (extent + w.ins_h) / step;
    s.in.pad_t = 0;
    s.in.pad_b = extent - ((s.in.count - 1) * step + 1);
  }
  t.first = n_sec == 0 && h_sec == 0;
  t.last = n_sec == p->nsecs - 1 && h_sec == p->hsecs - 1;
  // Parts only for slices of one batch group.
  t.head = s.gn == 1 && t.first ? sec->edge.head : 1;
  t.tail = s.gn == 1 && t.last ? sec->edge.tail : 1;
  t.parts = t.head > t.tail ? t.head : t.tail;
  t.weight_lanes = !t.first || sec->prefetched ? 0 : t.head > 1 ? conv_sec_size(sec->lanes, t.head, 0) : sec->lanes;
  t.load_bias = t.first && p->bias_mode == 1 && !sec->prefetched;
  t.weights_in_parts = t.head > 1;
  t.store_parts = t.tail > 1;
}

conv_fix8b_step_t conv_fix8b_step_of(const conv_fix8b_plan_t *p, const conv_fix8b_section_t *sec, int n_sec,
                                     int h_sec) {
  conv_fix8b_step_t t;
  step_at(p, sec, n_sec, h_sec, t);
  return t;
}

namespace {

// The layer's arguments, once.
struct conv_fix8b_call_t {
  u64 input, output, weight, bias;
  int n, ic, h, w, groups, oc;
  conv_window_t win;
  conv_secs_info_t secs;  // hsecs, nsecs and ocsecs
  int bias_mode, unused, if_relu, relu_upper_limit, rshift, input_sign, weight_sign, bias_sign, output_mode;
  int weight_layout, three_ic;
  int gw_in, gw_out;  // row lengths in device memory of a column piece's whole input and output (0: its own)
};

void clamp_above(u32 out, int items, int ch, int rows, int ow, int limit, int out_signed,
                 cmd_id_node_t *node) {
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

// Loads a slice's input rows into `buf`: the real rows of every channel of
// the group (general), or the rows each folded channel reads (three-channel);
// a column piece's rows lie gw_in apart in device memory.
void load_input(const conv_fix8b_call_t &a, const conv_fix8b_plan_t &p, int g, const conv_fix8b_slice_t &s, u32 buf,
                cmd_id_node_t *node) {
  if (s.zero) return;  // zero_rows fills the buffer on the compute stream
  const int GW = a.gw_in ? a.gw_in : a.w;
  const s64 gplane = (s64)a.h * GW, gwords = (s64)a.ic * gplane;
  if (!a.three_ic) {
    const int P = (int)eu_plane((u32)(s.in.count * a.w));
    const u64 src = a.input + 4ull * (u64)(s.g0 * gwords + (s64)g * p.icg * gplane + (s64)s.in.first * GW);
    stride_load(global_view(src, dim4(s.gn, p.icg, s.in.count, a.w), dim4((int)gwords, (int)gplane, GW, 1),
                            GDMA_VALUE_FORMAT_FLOAT32),
                local_f32(buf, dim4((int)ceil_div(p.icg, NPU_NUM) * P, P, a.w, 1)), node);
    return;
  }
  // Local channel c x kh + r, row j: input channel c, row (oh0 + j) x stride_h + r.
  const int P = (int)eu_plane((u32)(s.rows * a.w));
  const u32 group_bytes = (u32)(ceil_div(p.ch, NPU_NUM) * P) * 4u;
  for (int b = 0; b < s.gn; b++) {
    const u64 src = a.input + 4ull * (u64)((s.g0 + b) * gwords + (s64)s.oh0 * a.win.stride_h * GW);
    general_move_sides(src, 0, dim4(3, a.win.kh, s.rows, a.w), dim4((int)gplane, GW, a.win.stride_h * GW, 1),
                       GDMA_VALUE_FORMAT_FLOAT32, buf + (u32)b * group_bytes, 0, dim4(1, 3 * a.win.kh, s.rows, a.w),
                       dim4((int)ceil_div(p.ch, NPU_NUM) * P, P, a.w, 1), GDMA_VALUE_FORMAT_FLOAT32,
                       GDMA_VALUE_DIR_S2L, 0, node);
  }
}

// The zero rows of a slice that sees no input row (a tensor-engine copy of
// the constant 0, so on the compute stream).
void zero_rows(const conv_fix8b_call_t &a, const conv_fix8b_plan_t &p, const conv_fix8b_slice_t &s, u32 buf,
               cmd_id_node_t *node) {
  const int P = (int)eu_plane((u32)(s.in.count * a.w));
  const dim4_t shape = {4 * s.gn, p.icg, s.in.count, a.w}, st = {(int)ceil_div(p.icg, NPU_NUM) * P, P, a.w, 1};
  const u32 fill[4] = {0, 0, 0, local_tag(buf)};
  const u32 bcast[4] = {0, 0, 0, 0}, Sign[3] = {0, 0, 0}, Int8[4] = {1, 1, 1, 1};
  const u32 modes[4] = {3, 3, 3, 3}, shifts[6] = {0, 0, 0, 0, 0, 0};
  atomic_tensor_arithmetic_fix8b_gen_cmd(fill, &shape, bcast, &st, &st, &st, TENSOR_OP_COPY, 1, 0, 0, 0, 0, Sign,
                                         Int8, modes, shifts, 0, node);
}

// Lane row r0 on: the output channels from 64 x r0, their weight records and
// biases. Rows of a slice's output are planes of eu_plane(rows x ow) words.
u32 weight_row(const conv_fix8b_plan_t &p, u32 wt, int r0) { return wt + (u32)r0 * p.rec; }
u32 bias_row(const conv_fix8b_call_t &a, const conv_fix8b_plan_t &p, u32 wt, int r0) {
  return wt + p.bias + (u32)r0 * (a.bias_mode == 2 ? p.rec : 2u);
}
u32 out_row(const conv_fix8b_plan_t &p, const conv_fix8b_slice_t &s, int r0) {
  return 4u * (u32)r0 * eu_plane((u32)(s.rows * p.ow));
}

// The section's weight records (then its 16-bit biases) of lane rows
// [r0, r0 + ceil(ch / 64)), output channels oc0 + 64 x r0 on.
void load_weights(const conv_fix8b_call_t &a, const conv_fix8b_plan_t &p, const conv_fix8b_section_t &sec, int r0,
                  int ch, cmd_id_node_t *node, int lane = 0) {
  const int g = sec.g, oc0 = sec.oc0;
  const u64 oc_first = (u64)g * (u64)p.ocg + (u64)oc0 + (u64)NPU_NUM * (u64)r0 + (u64)lane;
  tensor_compact_move_gen_cmd(weight_row(p, sec.wt, r0), lane, a.weight + oc_first * p.rec, 1, ch, (int)p.rec, 1,
                              GDMA_VALUE_FORMAT_INT8, GDMA_VALUE_DIR_S2L, 0, node);
}

// Convolves output channels [64 x r0, 64 x r0 + ch) of the slice.
void compute(const conv_fix8b_call_t &a, const conv_fix8b_plan_t &p, const conv_fix8b_slice_t &s, u32 wt, int r0,
             int ch, u32 in, u32 out, cmd_id_node_t *node) {
  out += out_row(p, s, r0);
  const int ih = a.three_ic ? s.rows : s.in.count;
  const int P = (int)eu_plane((u32)(ih * a.w));
  const int nstride = (int)ceil_div(p.ch, NPU_NUM) * P;
  const int pt = a.three_ic ? 0 : s.in.pad_t, pb = a.three_ic ? 0 : s.in.pad_b;
  const conv_window_t &w = a.win;
  const int sh = a.three_ic ? 1 : w.stride_h, dh = a.three_ic ? 1 : w.dh, ins_h = a.three_ic ? 0 : w.ins_h;
  if (a.bias_mode == 2)
    atomic_conv_neuron_kernel_stride_bias_stride_fix8b_gen_cmd(
        local_tag(in), local_tag(out), local_tag(weight_row(p, wt, r0)), local_tag(bias_row(a, p, wt, r0)), 4 * s.gn, p.ch, ih, a.w, nstride, P, a.w, 1,
        ins_h, w.ins_w, ch, s.rows, p.ow, 0, 0, p.kh, p.kw, dh - 1, w.dw - 1, p.ks[0], p.ks[1], p.ks[2], p.ks[3], 1,
        (int)(p.rec / 2), 1, 1, pt, pb, w.pad_l, w.pad_r, sh, w.stride_w, 2, 0, a.unused, a.if_relu, a.rshift,
        a.input_sign, a.weight_sign, a.bias_sign, a.output_mode, 3, 3, node);
  else
    atomic_conv_neuron_kernel_stride_fix8b_gen_cmd(
        local_tag(in), local_tag(out), local_tag(weight_row(p, wt, r0)), local_tag(bias_row(a, p, wt, r0)), 4 * s.gn, p.ch, ih, a.w, nstride, P, a.w, 1,
        ins_h, w.ins_w, ch, s.rows, p.ow, 0, 0, p.kh, p.kw, dh - 1, w.dw - 1, p.ks[0], p.ks[1], p.ks[2], p.ks[3], pt,
        pb, w.pad_l, w.pad_r, sh, w.stride_w, a.bias_mode, 0, a.unused, a.if_relu, a.rshift, a.input_sign,
        a.weight_sign, a.bias_sign, a.output_mode, 3, node);
  if (a.relu_upper_limit > 0) {
    const int out_signed =
        !a.if_relu && (a.input_sign || a.weight_sign || (a.bias_mode != 0 && a.bias_sign));
    clamp_above(out, 4 * s.gn, ch, s.rows, p.ow, a.relu_upper_limit, out_signed, node);
  }
}

void store(const conv_fix8b_call_t &a, const conv_fix8b_plan_t &p, int g, int oc0, int ch, const conv_fix8b_slice_t &s,
           u32 out, cmd_id_node_t *node) {
  const int GW = a.gw_out ? a.gw_out : p.ow;
  const s64 plane_out = (s64)p.oh * GW;
  const int P = (int)eu_plane((u32)(s.rows * p.ow));
  const u64 dst = a.output + 4ull * (u64)(s.g0 * (s64)a.oc * plane_out + ((s64)g * p.ocg + oc0) * plane_out +
                                          (s64)s.oh0 * GW);
  stride_store(local_f32(out, dim4((int)ceil_div(ch, NPU_NUM) * P, P, p.ow, 1)),
               global_view(dst, dim4(s.gn, ch, s.rows, p.ow), dim4((int)(a.oc * plane_out), (int)plane_out, GW, 1),
                           GDMA_VALUE_FORMAT_FLOAT32),
               node);
}

// The move and compute copies of the caller's node, the pipeline's step
// count (the input and output buffers alternate with it), and the finished
// slice, with its section's channels, whose store waits for the next slice's
// work.
struct conv_fix8b_nodes_t {
  cmd_id_node_t move = CMD_ID_NODE_NONE, compute = CMD_ID_NODE_NONE;
  conv_fix8b_slice_t prev;
  int prev_g, prev_oc0, prev_ch;
  int have_prev;
  int j;
};

// The section's 16-bit biases into its weight area (bias mode 1).
void load_bias(const conv_fix8b_call_t &a, const conv_fix8b_plan_t &p, const conv_fix8b_section_t &sec,
               cmd_id_node_t *node) {
  const u64 oc_first = (u64)sec.g * (u64)p.ocg + (u64)sec.oc0;
  tensor_compact_move_gen_cmd(sec.wt + p.bias, 0, a.bias + 2 * oc_first, 1, sec.ch, 1, 1, GDMA_VALUE_FORMAT_INT16,
                              GDMA_VALUE_DIR_S2L, 0, node);
}

// The step's input rows, then with a pipeline's first step the section's
// weights (the first part's when in parts) and its 16-bit biases; the first
// step of a pipeline issues on the caller's node, after all before it.
static inline __attribute__((always_inline)) void issue_loads(const conv_fix8b_call_t &a, const conv_fix8b_plan_t &p,
                                                              const conv_fix8b_section_t &sec,
                                                              const conv_fix8b_step_t &st, u32 in,
                                                              cmd_id_node_t *ld) {
  load_input(a, p, sec.g, st.at, in, ld);
  if (!st.weight_lanes) return;
  load_weights(a, p, sec, 0, st.weight_lanes == sec.lanes ? sec.ch : NPU_NUM * st.weight_lanes, ld);
  if (st.load_bias) load_bias(a, p, sec, ld);
}

// A piece of a section's weights loaded ahead into its area (channel c0 in
// lane c0 mod 64 of lane row c0 / 64), with its biases after the last piece.
void issue_prefetch(const conv_fix8b_call_t &a, const conv_fix8b_plan_t &p, const conv_fix8b_section_t &sec,
                    conv_fix8b_piece_t piece, cmd_id_node_t *ld) {
  if (piece.count == 0) return;
  load_weights(a, p, sec, piece.c0 / NPU_NUM, piece.count, ld, piece.c0 % NPU_NUM);
  if (piece.c0 + piece.count == sec.ch && a.bias_mode == 1) load_bias(a, p, sec, ld);
}

// The slice before's output, once this slice's work is under way.
static inline __attribute__((always_inline)) void issue_store_prev(const conv_fix8b_call_t &a,
                                                                   const conv_fix8b_plan_t &p, u32 out,
                                                                   conv_fix8b_nodes_t &n, cmd_id_node_t *node) {
  if (n.have_prev) store(a, p, n.prev_g, n.prev_oc0, n.prev_ch, n.prev, out, node);
  n.have_prev = 0;
}

// The step's convolution, part by part: a later part of a first step after
// its own weights, each part of a last step stored as soon as it is done.
void issue_compute(const conv_fix8b_call_t &a, const conv_fix8b_plan_t &p, const conv_fix8b_section_t &sec,
                   const conv_fix8b_step_t &st, u32 in, u32 out, u32 out_prev, conv_fix8b_nodes_t &n) {
  const conv_fix8b_slice_t &s = st.at;
  if (s.zero) zero_rows(a, p, s, in, &n.compute);
  for (int pj = 0; pj < st.parts; pj++) {
    const int r0 = st.parts == 1 ? 0 : conv_sec_start(sec.lanes, st.parts, pj);
    const int rn = st.parts == 1 ? sec.lanes : conv_sec_size(sec.lanes, st.parts, pj);
    const int pch = sec.ch - NPU_NUM * r0 < NPU_NUM * rn ? sec.ch - NPU_NUM * r0 : NPU_NUM * rn;
    if (st.weights_in_parts && pj > 0) {
      load_weights(a, p, sec, r0, pch, &n.move);
      if (n.move.gdma_cmd_id > n.compute.gdma_cmd_id) n.compute.gdma_cmd_id = n.move.gdma_cmd_id;
    }
    compute(a, p, s, sec.wt, r0, pch, in, out, &n.compute);
    if (st.store_parts) {
      issue_store_prev(a, p, out_prev, n, &n.move);
      // The part's store waits for its own convolution only.
      n.move.bd_cmd_id = n.compute.bd_cmd_id;
      store(a, p, sec.g, sec.oc0 + NPU_NUM * r0, pch, s, out + out_row(p, s, r0), &n.move);
    }
  }
}

// The pipeline's end: the last slice's store after all its work.
void issue_flush(const conv_fix8b_call_t &a, const conv_fix8b_plan_t &p, conv_fix8b_nodes_t &n,
                 cmd_id_node_t *node) {
  if (n.j == 0) return;
  cmd_id_merge(node, &n.move, &n.compute);
  issue_store_prev(a, p, p.out[(n.j - 1) & 1], n, node);
}

// One output-channel section: its slices in the pipeline, the loads of each
// overlapping the convolution of the one before and the store of the one
// before that. A section whose weights were not loaded ahead begins a
// pipeline of its own after all before it; with a next section, each step
// loads a piece of that section's weights into the other area once its
// convolution is issued (so that this convolution does not wait for it: the
// next step's does), the area being free once the section before is done.
void issue_section(const conv_fix8b_call_t &a, const conv_fix8b_plan_t &p, const conv_fix8b_section_t &sec,
                   const conv_fix8b_section_t *next, conv_fix8b_nodes_t &n, cmd_id_node_t *node) {
  if (!sec.prefetched) {
    issue_flush(a, p, n, node);
    n.move = *node;
    n.compute = *node;
    n.have_prev = 0;
    n.j = 0;
  }
  const int steps = p.nsecs * p.hsecs;
  int i = 0;
  for (int n_sec = 0; n_sec < p.nsecs; n_sec++) {
    for (int h_sec = 0; h_sec < p.hsecs; h_sec++, i++, n.j++) {
      conv_fix8b_step_t st;
      step_at(&p, &sec, n_sec, h_sec, st);
      const int j = n.j;
      const u32 in = p.in[j & 1], out = p.out[j & 1], out_prev = p.out[(j - 1) & 1];
      issue_loads(a, p, sec, st, in, j == 0 ? node : &n.move);
      if (j > 0) cmd_id_merge(node, &n.move, &n.compute);
      cmd_id_divide(node, &n.move, &n.compute);
      issue_compute(a, p, sec, st, in, out, out_prev, n);
      if (!st.store_parts) issue_store_prev(a, p, out_prev, n, &n.move);
      if (next) issue_prefetch(a, p, *next, conv_fix8b_prefetch_of(next->ch, steps, i), &n.move);
      if (st.store_parts) continue;
      n.prev = st.at;
      n.prev_g = sec.g;
      n.prev_oc0 = sec.oc0;
      n.prev_ch = sec.ch;
      n.have_prev = 1;
    }
  }
}

// The explanations of a plan past local memory or past the tensor's groups
// and rows.
#define PLAN_END_INFO                                                                                          \
  "nodechip_conv_forward_parallel_fix8b: the buffers of %d batch and %d row sections end at byte %u of a lane, " \
  "past local memory's %d"
#define PLAN_SECS_INFO                                                                                         \
  "nodechip_conv_forward_parallel_fix8b: %d batch sections of %d batch groups, %d row sections of %d output rows"

void worker(const conv_fix8b_call_t &a, cmd_id_node_t *node) {
  conv_fix8b_plan_t p;
  const conv_window_t &w = a.win;
  const u32 end =
      conv_fix8b_plan_of(&p, a.n, a.ic, a.h, a.w, a.groups, a.oc, &w, a.bias_mode, a.weight_layout, &a.secs, a.three_ic);
  ASSERT_FS(end <= (1 << 19), PLAN_END_INFO, p.nsecs, p.hsecs, (unsigned)end, 1 << 19);
  const int nsecs = p.nsecs, hsecs = p.hsecs;
  ASSERT_FS(nsecs <= p.nq && hsecs <= p.oh, PLAN_SECS_INFO, nsecs, p.nq, hsecs, p.oh);
  conv_fix8b_nodes_t n;
  n.have_prev = 0;
  n.j = 0;
  // The sections holding channels, in order; each knows the next when their
  // weights alternate between two areas.
  for (int g = 0; g < a.groups; g++) {
    for (int os = 0; os < p.oc_live; os++) {
      conv_fix8b_section_t sec, next;
      section_at(&p, g, os, sec);
      const int more = os + 1 < p.oc_live || g + 1 < a.groups;
      if (p.wbufs == 2 && more) section_at(&p, os + 1 < p.oc_live ? g : g + 1, os + 1 < p.oc_live ? os + 1 : 0, next);
      issue_section(a, p, sec, p.wbufs == 2 && more ? &next : nullptr, n, node);
    }
  }
  issue_flush(a, p, n, node);
}

// The extents and counts every worker divides by or loops over.
void check_args(int input_n, int input_c, int input_h, int input_w, int groups, int output_c, const conv_window_t &w,
                int bias_mode) {
  const int kh = w.kh, kw = w.kw, dh = w.dh, dw = w.dw, stride_h = w.stride_h, stride_w = w.stride_w;
  const int ins_h = w.ins_h, ins_w = w.ins_w;
  ASSERT_FS(input_n > 0 && input_c > 0 && input_h > 0 && input_w > 0 && groups > 0 && output_c > 0);
  CONV_GROUPS_CHECK(input_c, output_c, groups);
  ASSERT_FS(kh > 0 && kw > 0 && dh > 0 && dw > 0 && stride_h > 0 && stride_w > 0 && ins_h >= 0 && ins_w >= 0);
  ASSERT_FS(bias_mode >= 0 && bias_mode <= 2);
  // Every command (and every column piece's) takes the window whole.
  conv_window_fields_check("nodechip_conv_forward_parallel_fix8b", &w);
}

// The checks of the section counts that nodechip_conv_forward_parallel_fix8b
// (or its three-channel form) makes past the layer's arguments, reported
// under its name, then its work: the wrapper, which checked the same
// arguments and made the split, enters here and checks them only once.
void run_sections(const conv_fix8b_call_t &a, cmd_id_node_t *node) {
  const char *fn = a.three_ic ? "nodechip_conv_forward_parallel_fix8b_3ic" : "nodechip_conv_forward_parallel_fix8b";
  const int hsecs = (int)a.secs.hsecs, nsecs = (int)a.secs.nsecs, icsecs = (int)a.secs.icsecs;
  const int ocsecs = (int)a.secs.ocsecs, input_c = a.ic, groups = a.groups, input_h = a.h, kh = a.win.kh;
  ASSERT_FS_AS(fn, hsecs > 0 && nsecs > 0 && ocsecs > 0);
  ASSERT_FS_AS(fn, 1 == icsecs);
  // A group's input channels are summed and shifted in one command (one
  // input section): they cannot be cut to its 12-bit channel field.
  if (!a.three_ic) ASSERT_FS_AS(fn, input_c / groups < 4096, "%d input channels a group", input_c / groups);
  if (a.three_ic)
    ASSERT_FS_AS(fn, input_h >= kh, "nodechip_conv_forward_parallel_fix8b_3ic: input_h=%d below kh=%d", input_h, kh);
  worker(a, node);
}

}  // namespace

void nodechip_conv_forward_parallel_fix8b(
    u64 input_addr, u64 output_addr, u64 weight_addr, u64 bias_addr, int input_n, int input_c,
    int input_h, int input_w, int groups, int output_c, int kh, int kw, int dh, int dw, int pad_h,
    int pad_h_after, int pad_w, int pad_w_after, int stride_h, int stride_w, int bias_mode,
    int unused, int hsecs, int nsecs, int icsecs, int ocsecs, int if_relu, int relu_upper_limit,
    int weight_layout, int ins_h, int ins_w, int rshift, int input_sign, int weight_sign,
    int bias_sign, int output_mode, int rq0, int rq1, int rq2, int rq3, cmd_id_node_t *node) {
  (void)rq0, (void)rq1, (void)rq2, (void)rq3;
  const conv_window_t win =
      conv_window_inserted(kh, kw, dh, dw, pad_h, pad_h_after, pad_w, pad_w_after, stride_h, stride_w, ins_h, ins_w);
  const conv_secs_info_t secs = {(u32)ocsecs, (u32)icsecs, (u32)nsecs, (u32)hsecs, 1};
  check_args(input_n, input_c, input_h, input_w, groups, output_c, win, bias_mode);
  const conv_fix8b_call_t a = {input_addr, output_addr, weight_addr, bias_addr, input_n, input_c, input_h, input_w,
                               groups,     output_c,    win,         secs,      bias_mode, unused, if_relu,
                               relu_upper_limit, rshift, input_sign, weight_sign, bias_sign, output_mode,
                               weight_layout, 0, 0, 0};
  run_sections(a, node);
}

void nodechip_conv_forward_parallel_fix8b_3ic(
    u64 input_addr, u64 output_addr, u64 weight_addr, u64 bias_addr, int input_n, int input_c,
    int input_h, int input_w, int groups, int output_c, int kh, int kw, int dh, int dw, int pad_h,
    int pad_h_after, int pad_w, int pad_w_after, int stride_h, int stride_w, int bias_mode,
    int unused, int hsecs, int nsecs, int icsecs, int ocsecs, int if_relu, int relu_upper_limit,
    int weight_layout, int ins_h, int ins_w, int rshift, int input_sign, int weight_sign,
    int bias_sign, int output_mode, int rq0, int rq1, int rq2, int rq3, cmd_id_node_t *node) {
  (void)rq0, (void)rq1, (void)rq2, (void)rq3;
  const conv_window_t win =
      conv_window_inserted(kh, kw, dh, dw, pad_h, pad_h_after, pad_w, pad_w_after, stride_h, stride_w, ins_h, ins_w);
  const conv_secs_info_t secs = {(u32)ocsecs, (u32)icsecs, (u32)nsecs, (u32)hsecs, 1};
  check_args(input_n, input_c, input_h, input_w, groups, output_c, win, bias_mode);
  ASSERT_FS((input_c == 3) && (ins_h == 0) && (dh == 1) && (pad_h == 0) && (pad_h_after == 0) && (groups == 1));
  const conv_fix8b_call_t a = {input_addr, output_addr, weight_addr, bias_addr, input_n, input_c, input_h, input_w,
                               groups,     output_c,    win,         secs,      bias_mode, unused, if_relu,
                               relu_upper_limit, rshift, input_sign, weight_sign, bias_sign, output_mode,
                               weight_layout, 1, 0, 0};
  run_sections(a, node);
}

void conv_fix8b_pipeline_secs(conv_secs_info_t *secs, int input_n, int input_c, int groups, int output_c, int kh,
                              int kw, int output_h, int output_w) {
  if (groups <= 0) return;
  conv_secs_info_t by_items = *secs;
  conv_pipeline_secs(&by_items, CONV_FIX8B_PIPE_STEP_MACS, input_n, input_c, groups, output_c, kh, kw, output_h,
                     output_w);
  const int words = 4 * (int)ceil_div(input_n, 4);
  conv_pipeline_secs(secs, CONV_FIX8B_PIPE_STEP_MACS, words, input_c, groups, output_c, kh, kw, output_h, output_w);
  // Products at 4096 a cycle against weight bytes at 32 a cycle: a step
  // covers half the weights' load while the row sections stay at most
  // 2 x (products' cycles) / (weights' cycles) = products / (64 x bytes).
  const i64 macs = (i64)words * output_h * output_w * output_c * (input_c / groups) * kh * kw;
  const i64 weight_bytes = (i64)output_c * (4 * ceil_div(input_c / groups, 4)) * kh * kw;
  const i64 cap = macs / (64 * weight_bytes);
  if ((i64)secs->hsecs > cap) secs->hsecs = (u32)(cap > (i64)by_items.hsecs ? cap : (i64)by_items.hsecs);
}

namespace {

// The split of a row of w input and ow output columns: the three-channel
// form's as a convolution of OH rows, 3 x kh channels and a 1 x kw kernel of
// one group; the general form's with the layer's own values and the
// pipeline's row sections. A failed split is logged, and what did not fit
// is in `why`; its verdict (0: no plan to run on) is the caller's to refuse.
int split_of(const conv_fix8b_call_t &a, int w, int oh, int ow, conv_secs_info_t *secs, conv_split_refusal_t *why) {
  const conv_window_t &k = a.win;
  *secs = {};
  const int ok = a.three_ic
                     ? global_conv_data_split_fix8b_why(a.n, 3 * k.kh, oh, w, a.oc, oh, ow, 1, 1, k.kw, 1, k.dw, 1,
                                                        k.stride_w, a.bias_mode, k.ins_h, k.ins_w, secs, why)
                     : global_conv_data_split_fix8b_why(a.n, a.ic, a.h, w, a.oc, oh, ow, a.groups, k.kh, k.kw, k.dh,
                                                        k.dw, k.stride_h, k.stride_w, a.bias_mode, k.ins_h, k.ins_w,
                                                        secs, why);
  if (!ok) {
    fw_log(0, "The input size is too large, cannot split data\n");
    return 0;
  }
  if (!a.three_ic) {
    // Row sections for the load/convolution/store overlap (the column count
    // is not used here).
    secs->wsecs = 1;
    conv_fix8b_pipeline_secs(secs, a.n, a.ic, a.groups, a.oc, k.kh, k.kw, oh, ow);
  }
  return ok;
}

// A row past the command's width fields, in column pieces (either form):
// every piece's split is planned and checked before the first command, then
// each piece is split again and convolved. `a` holds the whole row: its
// width, pads and addresses.
void column_pieces(conv_fix8b_call_t a, int oh, int ow, cmd_id_node_t *node) {
  const conv_window_t win = a.win;
  const u64 input = a.input, output = a.output;
  const int input_w = a.w;
  a.gw_in = input_w;
  a.gw_out = ow;
  conv_for_each_wide_row_piece(
      "nodechip_conv_forward_parallel_fix8b", input_w, ow, conv_kernel_extent32(win.kw, win.dw), win.stride_w,
      win.pad_l, win.ins_w, 1, [&](const dw_cols_t &c, int check_only) {
        a.input = input + 4ull * (u64)c.x0;
        a.output = output + 4ull * (u64)c.ow0;
        a.w = c.w;
        a.win = conv_window_inserted(win.kh, win.kw, win.dh, win.dw, win.pad_t, win.pad_b, c.pl, c.pr,
                                     win.stride_h, win.stride_w, win.ins_h, win.ins_w);
        conv_split_refusal_t why;
        const int ok = split_of(a, c.w, oh, c.ow, &a.secs, &why);
        if (!check_only) {
          worker(a, node);
          return;
        }
        char text[256];
        ASSERT_FS(ok != 0, "%s",
                  conv_split_refusal_text(text, sizeof text, "nodechip_conv_forward_parallel_fix8b", &why));
        ASSERT_FS(a.secs.hsecs > 0 && a.secs.nsecs > 0 && a.secs.ocsecs > 0 && a.secs.icsecs == 1);
        ASSERT_FS(a.ic / a.groups < 4096, "%d input channels a group", a.ic / a.groups);
        if (a.three_ic)
          ASSERT_FS(a.h >= a.win.kh, "nodechip_conv_forward_parallel_fix8b_3ic: input_h=%d below kh=%d", a.h, a.win.kh);
        conv_fix8b_plan_t p;
        const u32 end = conv_fix8b_plan_of(&p, a.n, a.ic, a.h, a.w, a.groups, a.oc, &a.win, a.bias_mode,
                                           a.weight_layout, &a.secs, a.three_ic);
        ASSERT_FS(end <= (1 << 19), PLAN_END_INFO, p.nsecs, p.hsecs, (unsigned)end, 1 << 19);
        ASSERT_FS(p.nsecs <= p.nq && p.hsecs <= p.oh, PLAN_SECS_INFO, p.nsecs, p.nq, p.hsecs, p.oh);
      });
}

}  // namespace

void nodechip_conv_forward_parallel_fix8b_with_data_split(
    u64 input_addr, u64 output_addr, u64 weight_addr, u64 bias_addr, int input_n, int input_c,
    int input_h, int input_w, int groups, int output_c, int kh, int kw, int dh, int dw, int pad_h,
    int pad_h_after, int pad_w, int pad_w_after, int stride_h, int stride_w, int bias_mode,
    int unused, int if_relu, int relu_upper_limit, int weight_layout, int ins_h, int ins_w,
    int rshift, int input_sign, int weight_sign, int bias_sign, int output_mode, int rq0, int rq1,
    int rq2, int rq3, int use_3ic, cmd_id_node_t *node) {
  const conv_window_t win =
      conv_window_inserted(kh, kw, dh, dw, pad_h, pad_h_after, pad_w, pad_w_after, stride_h, stride_w, ins_h, ins_w);
  check_args(input_n, input_c, input_h, input_w, groups, output_c, win, bias_mode);
  const conv_extent_t e = conv_window_extent_truncated(&win, input_h, input_w);
  const int oh = (int)e.oh, ow = (int)e.ow;
  ASSERT_FS(oh > 0 && ow > 0);
  if (use_3ic)
    ASSERT_FS((input_c == 3) && (ins_h == 0) && (dh == 1) && (pad_h == 0) && (pad_h_after == 0) && (groups == 1));
  (void)rq0, (void)rq1, (void)rq2, (void)rq3;
  conv_fix8b_call_t a = {input_addr, output_addr, weight_addr, bias_addr, input_n, input_c, input_h, input_w,
                         groups,     output_c,    win,         {},        bias_mode, unused, if_relu,
                         relu_upper_limit, rshift, input_sign, weight_sign, bias_sign, output_mode,
                         weight_layout, use_3ic ? 1 : 0, 0, 0};
  if (!conv_row_fits_width_fields(input_w, ow)) {
    column_pieces(a, oh, ow, node);
    return;
  }
  conv_secs_info_t secs;
  conv_split_refusal_t why;
  const int split = split_of(a, input_w, oh, ow, &secs, &why);
  char text[256];
  ASSERT_FS(split != 0, "%s",
            conv_split_refusal_text(text, sizeof text, "nodechip_conv_forward_parallel_fix8b", &why));
  // The layer's own entry with the split's counts, its arguments checked above.
  a.secs = {secs.ocsecs, secs.icsecs, secs.nsecs, secs.hsecs, 1};
  run_sections(a, node);
}
