// Float32 depthwise convolutions. Each form plans its slices once per call,
// takes each pipeline step's record (slice, rows against the input, buffer
// set, first/last/empty/border) from a pure step function, and issues the
// step as short load, compute and store calls.
#include "layers/conv/depthwise.h"

#include "cmd/bd_arith.h"
#include "cmd/bd_conv.h"
#include "cmd/c_piece.h"
#include "cmd/gdma.h"
#include "cmd/local_mem.h"
#include "cmd/tensor_view.h"
#include "local/compare_select.h"
#include "local/tensor_record.h"
#include "runtime/assert.h"

static u64 align_u64(u64 x, u64 a) { return (x + a - 1) / a * a; }

// Step records and issue helpers are inlined into the layers' loops: they
// cost the ARM core no more than the loops that decided inline.
#define DW_INLINE static inline __attribute__((always_inline))

// The depthwise command's pad fields hold 15 at most. A larger pad is given to
// the command as 15 and the rest lies in local memory as rows (columns) of
// zeros in front of (behind) the loaded input.
static int dw_zero_part(int pad) { return pad > DW_PAD_MAX ? pad - DW_PAD_MAX : 0; }

// Zeros over an n x c x h x w part of a float tensor with the local strides `st`.
static void dw_zero_fill(u32 at, int n, int c, int h, int w, const dim4_t *st, cmd_id_node_t *node) {
  if (n <= 0 || c <= 0 || h <= 0 || w <= 0) return;
  tensor_fill(local_f32(at, *st), 0, dim4(n, c, h, w), node);
}

// The zeros around the loaded rows of a slice: zt rows on top and zb below
// the `rows` loaded rows, zl and zr columns to their left and right, in a
// tensor of (zt + rows + zb) rows of zl + input_w + zr columns at `at`.
static void dw_zero_border(u32 at, int n, int c, int zt, int rows, int zb, int zl, int input_w, int zr,
                           const dim4_t *st, cmd_id_node_t *node) {
  const int W = zl + input_w + zr;
  dw_zero_fill(at, n, c, zt, W, st, node);
  dw_zero_fill(at + 4u * (u32)((zt + rows) * W), n, c, zb, W, st, node);
  dw_zero_fill(at + 4u * (u32)(zt * W), n, c, rows, zl, st, node);
  dw_zero_fill(at + 4u * (u32)(zt * W + zl + input_w), n, c, rows, zr, st, node);
}

// The bias of each channel (or zeros without one) over an output slice
// wholly in the padding, in its buffer at the tagged `out` (the default
// layout): what its windows compute.
static void dw_padding_value(u32 out, const dim4_t &shape, int have_bias, u32 bias, cmd_id_node_t *node) {
  const dim4_t dflt = default_stride(), bstride = {0, 1, 0, 0};
  tensor_arith_t a = tensor_arith_of(TENSOR_OP_ADD, operand_bits(0), dflt,
                                     have_bias ? operand_at(bias) : operand_bits(0), have_bias ? bstride : dflt, out,
                                     dflt, shape);
  a.B_bcast_n = a.B_bcast_h = a.B_bcast_w = 1;
  tensor_arith_issue(a, node);
}

DW_INLINE void dw_rows_at(int oh0, int rows, int stride_h, int kh_ext, int pad_top, int input_h, dw_rows_t &r) {
  const int win0 = oh0 * stride_h, win_end = win0 + (rows - 1) * stride_h + kh_ext;
  r.in0 = win0 > pad_top ? win0 - pad_top : 0;
  const int in_end = win_end - pad_top < input_h ? win_end - pad_top : input_h;
  r.in_rows = in_end - r.in0;
  r.top = pad_top - win0 > 0 ? pad_top - win0 : 0;
  r.bottom = win_end - input_h - pad_top > 0 ? win_end - input_h - pad_top : 0;
  r.zt = dw_zero_part(r.top);
  r.zb = dw_zero_part(r.bottom);
}

dw_rows_t dw_rows_of(int oh0, int rows, int stride_h, int kh_ext, int pad_top, int input_h) {
  dw_rows_t r;
  dw_rows_at(oh0, rows, stride_h, kh_ext, pad_top, input_h, r);
  return r;
}

// ---- The dilated form ----

// The layout of slice (a0, a1, a2) from the window's extents e.
static void dwd_layout_at(dwd_layout_t *l, int a0, int a1, int a2, int input_w, const conv_window_t *w,
                          const conv_extent_t &e, int have_bias) {
  l->a0 = a0;
  l->a1 = a1;
  l->a2 = a2;
  l->kh_ext = (int)e.kh;
  l->kw_ext = (int)e.kw;
  l->oh = (int)e.oh;
  l->ow = (int)e.ow;
  l->in_rows = (a2 - 1) * w->stride_h + l->kh_ext;
  l->bs = have_bias ? 4ull * (u64)a1 : 0;
  l->ws = 4ull * (u64)a1 * (u64)w->kh * (u64)w->kw;
  l->is = (u64)a0 * (u64)a1 * align_u64((u64)l->in_rows * (u64)input_w, 32) * 4;
  l->os = (u64)a0 * (u64)a1 * align_u64((u64)a2 * (u64)l->ow, 32) * 4;
  l->bias[0] = 0;
  l->bias[1] = l->bs;
  l->weight[0] = 2 * l->bs;
  l->weight[1] = 2 * l->bs + l->ws;
  l->input[0] = align_u64(2 * l->bs + 2 * l->ws, 128);
  l->input[1] = l->input[0] + l->is;
  l->output[0] = l->input[0] + 2 * l->is;
  l->output[1] = l->output[0] + l->os;
  l->end = l->output[1] + l->os;
  static const char *const names[DWD_AREA_COUNT] = {"bias 0",  "bias 1",  "weight 0", "weight 1",
                                                    "input 0", "input 1", "output 0", "output 1"};
  const u64 offs[DWD_AREA_COUNT] = {l->bias[0],  l->bias[1],  l->weight[0], l->weight[1],
                                    l->input[0], l->input[1], l->output[0], l->output[1]};
  const u64 sizes[DWD_AREA_COUNT] = {l->bs, l->bs, l->ws, l->ws, l->is, l->is, l->os, l->os};
  local_areas_of(l->areas, names, offs, sizes, DWD_AREA_COUNT);
}

void dwd_layout_of(dwd_layout_t *l, int a0, int a1, int a2, int input_h, int input_w, const conv_window_t *w,
                   int have_bias) {
  dwd_layout_at(l, a0, a1, a2, input_w, w, conv_window_extent(w, input_h, input_w), have_bias);
}

int dwd_slice_search(dwd_layout_t *l, int input_n, int input_c, int input_h, int input_w, const conv_window_t *w,
                     int have_bias) {
  const conv_extent_t e = conv_window_extent(w, input_h, input_w);
  // A slice's channels are one command's: at most the first channel piece
  // (all of them below 4096).
  // And at most the output rows whose padded window fits the command's
  // 11-bit height field.
  const i64 rows_max = e.kh < (1 << 11) ? ((1 << 11) - 1 - e.kh) / w->stride_h + 1 : 1;
  int a[3] = {input_n, (int)ceil_div(bd_c_piece_of(input_c, 0), NPU_NUM), (int)(e.oh < rows_max ? e.oh : rows_max)};
  for (;;) {
    dwd_layout_at(l, a[0], a[1], a[2], input_w, w, e, have_bias);
    if (l->end <= DW_LANE_BYTES) return 1;
    if (a[0] == 1 && a[1] == 1 && a[2] == 1) return 0;
    for (int i = 0; i < 3; i++)
      if (a[i] > 1) {
        a[i]--;
        break;
      }
  }
}

void dwd_plan_of(dwd_plan_t *p, int input_n, int input_c, int input_h, int input_w, const conv_window_t *w,
                 int have_bias) {
  p->input_n = input_n;
  p->input_c = input_c;
  p->input_h = input_h;
  p->input_w = input_w;
  // Column pads beyond the command's field are zero columns of a wider input.
  p->zl = dw_zero_part(w->pad_l);
  p->zr = dw_zero_part(w->pad_r);
  p->W = p->zl + input_w + p->zr;
  p->w = *w;
  p->w.pad_l = w->pad_l - p->zl;
  p->w.pad_r = w->pad_r - p->zr;
  p->kh_ext = conv_kernel_extent32(w->kh, w->dh);
  p->have_bias = have_bias;
  p->found = dwd_slice_search(&p->l, input_n, input_c, input_h, p->W, &p->w, have_bias);
  p->gw_in = input_w;
  p->gw_out = p->l.ow;
  p->cstep = NPU_NUM * p->l.a1;
}

DW_INLINE void dwd_step_at(const dwd_plan_t *p, int k, int n0, int oh0, int c0, dwd_step_t &t) {
  const dwd_layout_t &l = p->l;
  t.n0 = n0;
  t.oh0 = oh0;
  t.c0 = c0;
  t.n = p->input_n - n0 < l.a0 ? p->input_n - n0 : l.a0;
  t.rows = l.oh - oh0 < l.a2 ? l.oh - oh0 : l.a2;
  t.ch = p->input_c - c0 < p->cstep ? p->input_c - c0 : p->cstep;
  t.lanes = (int)lane_rows(0, (u32)t.ch);
  dw_rows_at(oh0, t.rows, p->w.stride_h, p->kh_ext, p->w.pad_t, p->input_h, t.r);
  t.rows_all = t.r.zt + t.r.in_rows + t.r.zb;
  t.plane = (int)eu_plane((u32)(t.rows_all * p->W));
  t.set = k & 1;
  t.first = k == 0;
  t.last = n0 + l.a0 >= p->input_n && oh0 + l.a2 >= l.oh && c0 + p->cstep >= p->input_c;
  // Rows (or a column piece) wholly in the padding read no input.
  t.empty = t.r.in_rows <= 0 || p->input_w <= 0;
  t.border = !t.empty && (t.r.zt || t.r.zb || p->zl || p->zr);
}

dwd_step_t dwd_step_of(const dwd_plan_t *p, int k, int n0, int oh0, int c0) {
  dwd_step_t t;
  dwd_step_at(p, k, n0, oh0, c0, t);
  return t;
}

namespace {

// What the dilated form's issue loop shares.
struct dwd_call_t {
  u64 input, output, weight, bias;
  int if_relu;
  float relu_upper_limit;
  const dwd_plan_t *p;
};

// The step's biases, input rows (inside their zero border) and weights.
DW_INLINE void dwd_issue_loads(const dwd_call_t &c, const dwd_step_t &st, cmd_id_node_t *ld) {
  const dwd_plan_t &p = *c.p;
  const dwd_layout_t &l = p.l;
  if (p.have_bias)
    tensor_compact_move_gen_cmd((u32)l.bias[st.set], 0, c.bias + 4ull * (u64)st.c0, 1, st.ch, 1, 1,
                                GDMA_VALUE_FORMAT_FLOAT32, GDMA_VALUE_DIR_S2L, 0, ld);
  if (st.empty) return;
  const int C = p.input_c, H = p.input_h, W = p.gw_in;
  const u64 src = c.input + 4ull * ((u64)st.n0 * C * H * W + (u64)st.c0 * H * W + (u64)st.r.in0 * W);
  stride_load(global_view(src, dim4(st.n, st.ch, st.r.in_rows, p.input_w), dim4(C * H * W, H * W, W, 1),
                          GDMA_VALUE_FORMAT_FLOAT32),
              local_f32((u32)l.input[st.set] + 4u * (u32)(st.r.zt * p.W + p.zl),
                        dim4(st.lanes * st.plane, st.plane, p.W, 1)),
              ld);
  tensor_compact_move_gen_cmd((u32)l.weight[st.set], 0, c.weight + 4ull * (u64)st.c0 * p.w.kh * p.w.kw, 1, st.ch,
                              p.w.kh, p.w.kw, GDMA_VALUE_FORMAT_FLOAT32, GDMA_VALUE_DIR_S2L, 0, ld);
}

// The zero border and the convolution of the step's slice.
DW_INLINE void dwd_issue_conv(const dwd_call_t &c, const dwd_step_t &st, u32 in, u32 out, cmd_id_node_t *compute) {
  const dwd_plan_t &p = *c.p;
  const dwd_layout_t &l = p.l;
  const conv_window_t &w = p.w;
  if (st.border) {
    const dim4_t stride = {st.lanes * st.plane, st.plane, p.W, 1};
    dw_zero_border(in, st.n, st.ch, st.r.zt, st.r.in_rows, st.r.zb, p.zl, p.input_w, p.zr, &stride, compute);
  }
  atomic_depthwise_with_dilation_gen_cmd(LOCAL_ADDR_TAG | in, LOCAL_ADDR_TAG | out,
                                         LOCAL_ADDR_TAG | (u32)l.weight[st.set],
                                         p.have_bias ? LOCAL_ADDR_TAG | (u32)l.bias[st.set] : LOCAL_ADDR_TAG, st.n,
                                         st.ch, st.rows_all, p.W, st.rows, l.ow, w.kh, w.kw, st.r.top - st.r.zt,
                                         st.r.bottom - st.r.zb, w.pad_l, w.pad_r, w.dh, w.dw, w.stride_h, w.stride_w,
                                         0, 0, p.have_bias, compute);
}

// The step's slice (the padding's value when it reads no input), then the ReLU.
DW_INLINE void dwd_issue_compute(const dwd_call_t &c, const dwd_step_t &st, cmd_id_node_t *compute) {
  const dwd_plan_t &p = *c.p;
  const dwd_layout_t &l = p.l;
  const u32 in = (u32)l.input[st.set], out = (u32)l.output[st.set];
  if (st.empty)
    dw_padding_value(LOCAL_ADDR_TAG | out, dim4(st.n, st.ch, st.rows, l.ow), p.have_bias,
                     LOCAL_ADDR_TAG | (u32)l.bias[st.set], compute);
  else
    dwd_issue_conv(c, st, in, out, compute);
  if (c.if_relu) {
    const dim4_t shape = {st.n, st.ch, st.rows, l.ow};
    nodechip_relu_forward_local(LOCAL_ADDR_TAG | out, LOCAL_ADDR_TAG | out, &shape, c.relu_upper_limit, compute);
  }
}

// The step's output slice from its buffer to device memory.
DW_INLINE void dwd_issue_store(const dwd_call_t &c, const dwd_step_t &st, cmd_id_node_t *node) {
  const dwd_plan_t &p = *c.p;
  const int C = p.input_c, OH = p.l.oh, OW = p.l.ow, GW = p.gw_out;
  const int plane = (int)eu_plane((u32)(st.rows * OW));
  const u64 dst = c.output + 4ull * ((u64)st.n0 * C * OH * GW + (u64)st.c0 * OH * GW + (u64)st.oh0 * GW);
  stride_store(local_f32((u32)p.l.output[st.set], dim4(st.lanes * plane, plane, OW, 1)),
               global_view(dst, dim4(st.n, st.ch, st.rows, OW), dim4(C * OH * GW, OH * GW, GW, 1),
                           GDMA_VALUE_FORMAT_FLOAT32),
               node);
}

}  // namespace

// One column piece of the dilated form: its input row of input_w columns
// and output row lie in rows of gw_in and gw_out columns in device memory
// (0: their own). With check_only, the piece's checks alone.
static void nodechip_depthwise_forward_parallel_with_dilation(int check_only, int gw_in, int gw_out, u64 input_addr, u64 output_addr, u64 weight_addr, u64 bias_addr, int input_n,
                              int input_c, int input_h, int input_w, int kh, int kw, int pad_h_top, int pad_h_bottom,
                              int pad_w_left, int pad_w_right, int stride_h, int stride_w, int dh, int dw,
                              int have_bias, int if_relu, float relu_upper_limit, cmd_id_node_t *node) {
  const conv_window_t win =
      conv_window_of(kh, kw, dh, dw, pad_h_top, pad_h_bottom, pad_w_left, pad_w_right, stride_h, stride_w);
  const int input_h_ext = input_h + pad_h_top + pad_h_bottom, input_w_ext = input_w + pad_w_left + pad_w_right;
  const int kh_ext = conv_kernel_extent32(kh, dh), kw_ext = conv_kernel_extent32(kw, dw);
  ASSERT_FS(input_h_ext >= kh_ext && input_w_ext >= kw_ext);
  dwd_plan_t p;
  dwd_plan_of(&p, input_n, input_c, input_h, input_w, &win, have_bias);
  if (gw_in) p.gw_in = gw_in;
  if (gw_out) p.gw_out = gw_out;
  const dwd_layout_t &l = p.l;
  const int opt_num_slice[3] = {l.a0, l.a1, l.a2};
  if (!p.found) ASSERT_FS(1 != opt_num_slice[(0)] || 1 != opt_num_slice[(1)] || 1 != opt_num_slice[(2)]);
  if (check_only) return;
  const dwd_call_t c = {input_addr, output_addr, weight_addr, bias_addr, if_relu, relu_upper_limit, &p};
  cmd_id_node_t move = CMD_ID_NODE_NONE, compute = CMD_ID_NODE_NONE;
  dwd_step_t slot[2];  // each step's record in the slot of its buffer set
  int k = 0;
  for (int n0 = 0; n0 < input_n; n0 += l.a0)
    for (int oh0 = 0; oh0 < l.oh; oh0 += l.a2)
      for (int c0 = 0; c0 < input_c; c0 += p.cstep, k++) {
        dwd_step_t &st = slot[k & 1];
        dwd_step_at(&p, k, n0, oh0, c0, st);
        dwd_issue_loads(c, st, st.first ? node : &move);
        if (!st.first) cmd_id_merge(node, &move, &compute);
        cmd_id_divide(node, &move, &compute);
        dwd_issue_compute(c, st, &compute);
        if (!st.first) dwd_issue_store(c, slot[st.set ^ 1], &move);
        if (st.last) {
          cmd_id_merge(node, &move, &compute);
          dwd_issue_store(c, st, node);
        }
      }
}

// ---- The form on tensor records ----

#define DW_OUTPUT_CAP 0x40000u

namespace {

// Per-lane bytes of an n x c x h x w EU-aligned float record.
u64 dw_record_bytes(int n, int c, int h, int w) {
  return (u64)ceil_div(c, NPU_NUM) * (u64)n * 4ull * align_u64((u64)h * (u64)w, 32);
}

int dw_fits(const int s[4]) { return dw_record_bytes(s[0], s[1], s[2], s[3]) <= DW_OUTPUT_CAP; }

// The first output slice: the whole output when it fits, else the first
// dimension (n, c, h, w) whose lower bound fits is searched up to its upper bound.
int tensor_slicing(int slice[4], const int lower[4], const int upper[4]) {
  ASSERT(lower[0] <= upper[0], "lower.n <= upper.n");
  ASSERT(lower[1] <= upper[1], "lower.c <= upper.c");
  ASSERT(lower[2] <= upper[2], "lower.h <= upper.h");
  ASSERT(lower[3] <= upper[3], "lower.w <= upper.w");
  for (int i = 0; i < 4; i++) slice[i] = upper[i];
  if (dw_fits(slice)) return TRUE;
  for (int d = 0; d < 4; d++) {
    slice[d] = lower[d];
    if (!dw_fits(slice)) continue;
    int lo = lower[d], hi = upper[d];
    while (hi - lo > 1) {
      const int mid = (lo + hi) / 2;
      slice[d] = mid;
      if (dw_fits(slice))
        lo = mid;
      else
        hi = mid;
    }
    slice[d] = lo;
    return TRUE;
  }
  return FALSE;
}

// The records of one ping-pong set and the output, placed by the bank rule.
struct dw_records_t {
  tensor_t out, in[2], w[2], b[2];
};

u32 end_of(const tensor_t *t) {
  return t->local_offset + feature_size(t) * (u32)ceil_div(t->shape.c, NPU_NUM) * (u32)t->shape.n * 4u;
}

void dw_set_shape(tensor_t *t, int n, int c, int h, int w) {
  t->shape.n = n;
  t->shape.c = c;
  t->shape.h = h;
  t->shape.w = w;
  fill_tensor_local_stride(t);
}

// Places the records for a slice; returns the end of the last input.
u64 dw_place(dw_records_t *r, const int s[4], int in_rows, int input_w, int kh, int kw, int have_bias) {
  dw_set_shape(&r->out, s[0], s[1], s[2], s[3]);
  r->out.local_offset = 0;
  u64 cursor_bank = (u64)next_bank_idx(&r->out) * LOCAL_MEM_BANK_SIZE;
  u64 end = 0;
  for (int k = 0; k < 2; k++) {
    dw_set_shape(&r->w[k], 1, s[1], kh, kw);
    dw_set_shape(&r->b[k], 1, s[1], 1, 1);
    dw_set_shape(&r->in[k], s[0], s[1], in_rows, input_w);
    if (cursor_bank >= DW_LANE_BYTES) return ~0ull;
    r->w[k].local_offset = (u32)cursor_bank;
    r->b[k].local_offset = end_of(&r->w[k]);
    const tensor_t *before_input = have_bias ? &r->b[k] : &r->w[k];
    const u64 in_at = (u64)((end_of(before_input) + LOCAL_MEM_BANK_SIZE - 1) / LOCAL_MEM_BANK_SIZE) * LOCAL_MEM_BANK_SIZE;
    if (in_at >= DW_LANE_BYTES) return ~0ull;
    r->in[k].local_offset = (u32)in_at;
    end = (u64)in_at + dw_record_bytes(s[0], s[1], in_rows, input_w);
    cursor_bank = align_u64(end, LOCAL_MEM_BANK_SIZE);
  }
  return end;
}

// Shrinks the slice by one in n (above 1), else c (above its floor), else h.
int tensor_shrinking(int (*s)[4], const int (*reserve)[4]) {
  for (int d = 0; d < 3; d++)
    if ((*s)[d] > (*reserve)[d]) {
      (*s)[d]--;
      return TRUE;
    }
  return FALSE;
}

// The buffers' records with their default layouts. Filters and biases lie
// channel after channel in each lane, as the depthwise command reads them.
void dw_records_init(dw_records_t *r) {
  DEFAULT_TENSOR(&r->out);
  for (int k = 0; k < 2; k++) {
    DEFAULT_TENSOR(&r->in[k]);
    DEFAULT_TENSOR(&r->w[k]);
    DEFAULT_TENSOR(&r->b[k]);
    r->w[k].eu_align = 0;
    r->b[k].eu_align = 0;
  }
}

// The records' global strides: those of the whole tensors in device memory.
void dw_records_global(dw_records_t *r, const depthwise_plan_t &p) {
  const dim4_t in_g = {p.input_n, p.input_c, p.input_h, p.gw_in}, out_g = {p.input_n, p.input_c, p.oh, p.gw_out};
  const dim4_t w_g = {1, p.input_c, p.w.kh, p.w.kw}, b_g = {1, p.input_c, 1, 1};
  fill_tensor_global_stride(&r->out, &out_g);
  for (int k = 0; k < 2; k++) {
    fill_tensor_global_stride(&r->in[k], &in_g);
    fill_tensor_global_stride(&r->w[k], &w_g);
    fill_tensor_global_stride(&r->b[k], &b_g);
  }
}

// What the issue loop of the form on tensor records shares.
struct dw_call_t {
  u64 input, output, weight, bias;
  const depthwise_plan_t *p;
  dw_records_t *r;
};

// The step's output record: its slice of the output in device memory.
DW_INLINE void dw_output_of(const dw_call_t &c, const depthwise_step_t &st, tensor_t *out) {
  const depthwise_plan_t &p = *c.p;
  *out = c.r->out;
  dw_set_shape(out, st.n, st.ch, st.rows, p.ow);
  out->global_addr = c.output + 4ull * ((u64)st.b0 * p.input_c * p.oh * p.gw_out +
                                        (u64)st.c0 * p.oh * p.gw_out + (u64)st.oh0 * p.gw_out);
}

// The step's biases; unless the slice lies wholly in the padding, its input
// rows (inside their zero border) and weights.
DW_INLINE void dw_issue_loads(const dw_call_t &c, const depthwise_step_t &st, cmd_id_node_t *ld) {
  const depthwise_plan_t &p = *c.p;
  dw_records_t &r = *c.r;
  if (p.have_bias) {
    dw_set_shape(&r.b[st.set], 1, st.ch, 1, 1);
    r.b[st.set].global_addr = c.bias + 4ull * (u64)st.c0;
    tensor_move(&r.b[st.set], 0, ld);
  }
  if (st.empty) return;
  dw_set_shape(&r.in[st.set], st.n, st.ch, st.r.zt + st.r.in_rows + st.r.zb, p.W);
  // The loaded rows within the zero border.
  tensor_t rows = r.in[st.set];
  rows.shape.h = st.r.in_rows;
  rows.shape.w = p.input_w;
  rows.local_offset += 4u * (u32)(st.r.zt * p.W + p.zl);
  rows.global_addr = c.input + 4ull * ((u64)st.b0 * p.input_c * p.input_h * p.gw_in +
                                       (u64)st.c0 * p.input_h * p.gw_in + (u64)st.r.in0 * p.gw_in);
  tensor_move(&rows, 0, ld);
  dw_set_shape(&r.w[st.set], 1, st.ch, p.w.kh, p.w.kw);
  r.w[st.set].global_addr = c.weight + 4ull * (u64)st.c0 * p.w.kh * p.w.kw;
  tensor_move(&r.w[st.set], 0, ld);
}

// The step's convolution into `out`: the zero border and the command, or for
// a slice wholly in the padding the bias over the slice (or zeros).
DW_INLINE void dw_issue_compute(const dw_call_t &c, const depthwise_step_t &st, tensor_t *out, cmd_id_node_t *on) {
  const depthwise_plan_t &p = *c.p;
  dw_records_t &r = *c.r;
  tensor_t *B = p.have_bias ? &r.b[st.set] : nullptr;
  if (!st.empty) {
    const tensor_t *in = &r.in[st.set];
    if (st.border)
      dw_zero_border(in->local_offset, in->shape.n, in->shape.c, st.r.zt, st.r.in_rows, st.r.zb, p.zl, p.input_w,
                     p.zr, &in->local_stride, on);
    const int param[9] = {st.r.top - st.r.zt, st.r.bottom - st.r.zb, p.pl, p.pr, p.w.stride_h, p.w.stride_w,
                          0, 0, p.have_bias ? 1 : 0};
    tensor_depthwise(out, &r.in[st.set], &r.w[st.set], B, param, on);
    return;
  }
  dw_padding_value(LADDR(out), out->shape, p.have_bias, p.have_bias ? LADDR(B) : 0, on);
}

}  // namespace

void depthwise_plan_of(depthwise_plan_t *p, int input_n, int input_c, int input_h, int input_w,
                       const conv_window_t *w, int have_bias) {
  p->input_n = input_n;
  p->input_c = input_c;
  p->input_h = input_h;
  p->input_w = input_w;
  p->w = *w;
  const conv_extent_t e = conv_window_extent(w, input_h, input_w);
  p->oh = (int)e.oh;
  p->ow = (int)e.ow;
  // Column pads beyond the command's field are zero columns of a wider input.
  p->zl = dw_zero_part(w->pad_l);
  p->zr = dw_zero_part(w->pad_r);
  p->W = p->zl + input_w + p->zr;
  p->pl = w->pad_l - p->zl;
  p->pr = w->pad_r - p->zr;
  p->gw_in = input_w;
  p->gw_out = p->ow;
  for (int i = 0; i < 4; i++) p->slice[i] = 0;
  p->have_bias = have_bias;
}

DW_INLINE void depthwise_step_at(const depthwise_plan_t *p, int k, int b0, int oh0, int c0, depthwise_step_t &t) {
  const int *C = p->slice;
  t.b0 = b0;
  t.oh0 = oh0;
  t.c0 = c0;
  t.n = p->input_n - b0 < C[0] ? p->input_n - b0 : C[0];
  t.rows = p->oh - oh0 < C[2] ? p->oh - oh0 : C[2];
  t.ch = p->input_c - c0 < C[1] ? p->input_c - c0 : C[1];
  dw_rows_at(oh0, t.rows, p->w.stride_h, p->w.kh, p->w.pad_t, p->input_h, t.r);
  t.set = k & 1;
  t.first = k == 0;
  t.last = b0 + C[0] >= p->input_n && oh0 + C[2] >= p->oh && c0 + C[1] >= p->input_c;
  // Rows (or a column piece) wholly in the padding read no input.
  t.empty = t.r.in_rows <= 0 || p->input_w <= 0;
  t.border = !t.empty && (t.r.zt || t.r.zb || p->zl || p->zr);
}

depthwise_step_t depthwise_step_of(const depthwise_plan_t *p, int k, int b0, int oh0, int c0) {
  depthwise_step_t t;
  depthwise_step_at(p, k, b0, oh0, c0, t);
  return t;
}

// One column piece of the form on tensor records (as the dilated form's).
static void nodechip_depthwise_forward(int check_only, int gw_in, int gw_out, u64 input_addr, u64 output_addr, u64 weight_addr, u64 bias_addr, int input_n,
                             int input_c, int input_h, int input_w, int kh, int kw, int pad_h_top, int pad_h_bottom,
                             int pad_w_left, int pad_w_right, int stride_h, int stride_w, int have_bias,
                             cmd_id_node_t *node) {
  const conv_window_t win =
      conv_window_of(kh, kw, 1, 1, pad_h_top, pad_h_bottom, pad_w_left, pad_w_right, stride_h, stride_w);
  const dim4_t feature_shape_ext = {input_n, input_c, input_h + pad_h_top + pad_h_bottom,
                                    input_w + pad_w_left + pad_w_right};
  const int filter_h = kh, filter_w = kw;
  ASSERT_FS(feature_shape_ext.h >= filter_h);
  ASSERT_FS(feature_shape_ext.w >= filter_w);
  depthwise_plan_t p;
  depthwise_plan_of(&p, input_n, input_c, input_h, input_w, &win, have_bias);
  if (gw_in) p.gw_in = gw_in;
  if (gw_out) p.gw_out = gw_out;
  const int c_floor = input_c < NPU_NUM ? input_c : NPU_NUM;
  // A slice's channels are one command's: at most the first channel piece
  // (all of them below 4096).
  // The depthwise command's height and width fields hold the padded window's
  // rows and columns below 2048: a slice takes at most the output rows whose
  // window fits them (a wider row comes here in column pieces).
  const int field = 1 << 11;
  ASSERT_FS(feature_shape_ext.w < field && kh < field,
            "nodechip_depthwise_forward: a kernel of %d rows passes the command's %d-row field", kh, field - 1);
  const int rows_max = (field - 1 - kh) / stride_h + 1;
  const int lower[4] = {1, c_floor, 1, p.ow},
            upper[4] = {input_n, bd_c_piece_of(input_c, 0), p.oh < rows_max ? p.oh : rows_max, p.ow};
  int C[4];
  const int res = tensor_slicing(C, lower, upper);
  ASSERT_FS(res == TRUE);
  dw_records_t r;
  dw_records_init(&r);
  const int reserve[4] = {1, c_floor, 1, p.ow};
  for (;;) {
    const u64 end = dw_place(&r, C, (C[2] - 1) * stride_h + kh, p.W, kh, kw, have_bias);
    if (end <= DW_LANE_BYTES) break;
    ASSERT_FS(tensor_shrinking(&C, &reserve) == TRUE);
  }
  if (check_only) return;
  for (int i = 0; i < 4; i++) p.slice[i] = C[i];
  dw_records_global(&r, p);
  const dw_call_t c = {input_addr, output_addr, weight_addr, bias_addr, &p, &r};
  cmd_id_node_t move = CMD_ID_NODE_NONE, compute = CMD_ID_NODE_NONE;
  // Each step's record and output in the slot of its buffer set: the slice
  // before stays where it is.
  depthwise_step_t slot[2];
  tensor_t out[2];
  int k = 0;
  for (int b0 = 0; b0 < input_n; b0 += C[0])
    for (int oh0 = 0; oh0 < p.oh; oh0 += C[2])
      for (int c0 = 0; c0 < input_c; c0 += C[1], k++) {
        depthwise_step_t &st = slot[k & 1];
        depthwise_step_at(&p, k, b0, oh0, c0, st);
        dw_output_of(c, st, &out[st.set]);
        dw_issue_loads(c, st, st.first ? node : &move);
        if (!st.first) {
          const int was = st.set ^ 1;
          dw_issue_compute(c, slot[was], &out[was], &compute);
          cmd_id_merge(node, &move, &compute);
          tensor_move(&out[was], 1, node);
        }
        cmd_id_divide(node, &move, &compute);
        if (st.last) {
          cmd_id_merge(node, &move, &compute);
          dw_issue_compute(c, st, &out[st.set], node);
          tensor_move(&out[st.set], 1, node);
        }
      }
}

// ---- Column pieces ----

int dw_cols_max(int kw_ext, int stride_w) {
  const int field = 1 << 11;
  return kw_ext < field ? (field - 1 - kw_ext) / stride_w + 1 : 0;
}

dw_cols_t dw_cols_of(int ow0, int ow, int stride_w, int kw_ext, int pad_l, int input_w) {
  const conv_run_t r = conv_run_of(ow0, ow, stride_w, kw_ext, pad_l, input_w);
  dw_cols_t c;
  c.ow0 = ow0;
  c.ow = ow;
  // A piece wholly in a pad reads no column: its windows lie in pl, its
  // output the padding's value.
  c.x0 = r.padding_only ? 0 : r.first;
  c.w = r.count;
  c.pl = r.pad_lo;
  c.pr = r.pad_hi;
  return c;
}

// Calls `piece(c, gw_in, gw_out, check_only)` for each column piece of a row
// whose padded window passes the command's width field; a row that fits is
// one piece with the caller's own pads (and the commands it always had).
// Every piece is planned and checked before the first command.
template <typename F>
static void dw_for_each_cols(const char *layer, int input_w, int pad_l, int pad_r, int kw_ext, int stride_w,
                             F piece) {
  const i64 padded = (i64)input_w + pad_l + pad_r;
  const int field = 1 << 11;
  if (padded < field) {
    dw_cols_t c = {0, 0, 0, input_w, pad_l, pad_r};
    piece(c, 0, 0, 0);
    return;
  }
  const int cmax = dw_cols_max(kw_ext, stride_w);
  ASSERT_FS(cmax > 0, "%s: a kernel of %d columns passes the command's %d-column field", layer, kw_ext, field - 1);
  const int ow = (int)((padded - kw_ext) / stride_w + 1);
  for (int ow0 = 0; ow0 < ow; ow0 += cmax) {
    piece(dw_cols_of(ow0, ow - ow0 < cmax ? ow - ow0 : cmax, stride_w, kw_ext, pad_l, input_w), input_w, ow, 1);
  }
  for (int ow0 = 0; ow0 < ow; ow0 += cmax)
    piece(dw_cols_of(ow0, ow - ow0 < cmax ? ow - ow0 : cmax, stride_w, kw_ext, pad_l, input_w), input_w, ow, 0);
}

void nodechip_depthwise_forward(u64 input_addr, u64 output_addr, u64 weight_addr, u64 bias_addr, int input_n,
                                int input_c, int input_h, int input_w, int kh, int kw, int pad_h_top,
                                int pad_h_bottom, int pad_w_left, int pad_w_right, int stride_h, int stride_w,
                                int have_bias, cmd_id_node_t *node) {
  ASSERT(input_n > 0 && input_c > 0 && input_h > 0 && input_w > 0 && kh > 0 && kw > 0);
  ASSERT(stride_h > 0 && stride_w > 0 && pad_h_top >= 0 && pad_h_bottom >= 0 && pad_w_left >= 0 &&
         pad_w_right >= 0);
  // Pads past the fields go into zeros in local memory; the command steps by the strides.
  const conv_window_t steps = conv_window_of(kh, kw, 1, 1, 0, 0, 0, 0, stride_h, stride_w);
  conv_window_fields_check("nodechip_depthwise_forward", &steps);
  dw_for_each_cols("nodechip_depthwise_forward", input_w, pad_w_left, pad_w_right, kw, stride_w,
                   [&](const dw_cols_t &c, int gw_in, int gw_out, int check_only) {
                     nodechip_depthwise_forward(check_only, gw_in, gw_out, input_addr + 4ull * (u64)c.x0, output_addr + 4ull * (u64)c.ow0, weight_addr,
                                      bias_addr, input_n, input_c, input_h, c.w, kh, kw, pad_h_top, pad_h_bottom,
                                      c.pl, c.pr, stride_h, stride_w, have_bias, node);
                   });
}

void nodechip_depthwise_forward_parallel_with_dilation(u64 input_addr, u64 output_addr, u64 weight_addr,
                                                       u64 bias_addr, int input_n, int input_c, int input_h,
                                                       int input_w, int kh, int kw, int pad_h_top, int pad_h_bottom,
                                                       int pad_w_left, int pad_w_right, int stride_h, int stride_w,
                                                       int dh, int dw, int have_bias, int if_relu,
                                                       float relu_upper_limit, cmd_id_node_t *node) {
  ASSERT(input_n > 0 && input_c > 0 && input_h > 0 && input_w > 0 && kh > 0 && kw > 0 && dh > 0 && dw > 0);
  ASSERT(stride_h > 0 && stride_w > 0 && pad_h_top >= 0 && pad_h_bottom >= 0 && pad_w_left >= 0 &&
         pad_w_right >= 0);
  dw_for_each_cols("nodechip_depthwise_forward_parallel_with_dilation", input_w, pad_w_left, pad_w_right,
                   conv_kernel_extent32(kw, dw), stride_w,
                   [&](const dw_cols_t &c, int gw_in, int gw_out, int check_only) {
                     nodechip_depthwise_forward_parallel_with_dilation(check_only, gw_in, gw_out, input_addr + 4ull * (u64)c.x0, output_addr + 4ull * (u64)c.ow0, weight_addr,
                                       bias_addr, input_n, input_c, input_h, c.w, kh, kw, pad_h_top, pad_h_bottom,
                                       c.pl, c.pr, stride_h, stride_w, dh, dw, have_bias, if_relu, relu_upper_limit,
                                       node);
                   });
}
