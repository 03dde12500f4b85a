// 16-bit output convolution of 4N int8 tensors.
#include "layers/conv/conv_fix16b.h"
#include "cmd/conv_window.h"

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

#define FIX16B_BANK 0x10000u
#define FIX16B_ROW_BYTES 128u  // one output row of a piece: 16 columns of two words

namespace {

u32 banks(u64 bytes) { return (u32)ceil_div((s64)bytes, FIX16B_BANK) * FIX16B_BANK; }

}  // namespace

u32 conv_fix16b_plan_of(conv_fix16b_plan_t *p, int input_n, int input_c, int input_h, int input_w, int groups,
                        int output_c, const conv_window_t *w, int bias_mode, int weight_layout,
                        const conv_secs_info_t *secs) {
  const int kh = w->kh, kw = w->kw, stride_h = w->stride_h;
  const int hsecs = (int)secs->hsecs, nsecs = (int)secs->nsecs;
  // The width here counts no inserted columns (the layout does not depend on
  // it); the rows count the inserted zero rows.
  conv_window_t plain = *w;
  plain.ins_w = 0;
  const conv_extent_t e = conv_window_extent_truncated(&plain, input_h, input_w);
  p->icg = input_c / groups;
  p->ocg = output_c / groups;
  p->icg4 = (int)align_up(p->icg, 4);
  p->khe = (int)e.kh;
  p->kwe = (int)e.kw;
  p->oh = (int)e.oh;
  p->ow = (int)e.ow;
  p->nq = (int)ceil_div(input_n, 4);
  p->nsq = (int)ceil_div(p->nq, nsecs);
  p->ohs = (int)ceil_div(p->oh, hsecs);
  // The rows of a slice with its zero rows, inserted ones too: as far as its
  // last window reaches.
  p->ihs = conv_run_span_as<int>(p->ohs, stride_h, p->khe);
  const int g4 = p->icg4 / 4, taps = kh * kw;
  p->rec = conv_fix8b_record_bytes<u32>(w, (u32)p->icg, 0, bias_mode);
  const u32 K = p->rec - (bias_mode == 2 ? 4u : 0u);
  p->bias = bias_mode == 2 ? K : p->rec;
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
  const u32 wbytes = p->rec + (bias_mode == 1 ? 2u : 0u);
  const u32 wb = banks(wbytes);
  const u64 in_bytes = 4ull * align_up((s64)p->ihs * input_w, EU_NUM) * ceil_div(p->icg, NPU_NUM) * p->nsq;
  p->group_out = FIX16B_ROW_BYTES * (u32)p->ohs;
  const u64 out_bytes = (u64)p->group_out * p->nsq;
  const u32 ib = banks(in_bytes), ob = banks(out_bytes);
  p->in[0] = wb;
  p->in[1] = wb + ib;
  p->out[0] = wb + 2 * ib;
  p->out[1] = wb + 2 * ib + ob;
  p->areas[0] = {"weights", 0, wbytes};
  p->areas[1] = {"input 0", p->in[0], (u32)in_bytes};
  p->areas[2] = {"input 1", p->in[1], (u32)in_bytes};
  p->areas[3] = {"output 0", p->out[0], (u32)out_bytes};
  p->areas[4] = {"output 1", p->out[1], (u32)out_bytes};
  p->w = *w;
  p->h = input_h;
  p->nsecs = nsecs;
  p->hsecs = hsecs;
  p->n_cut = conv_cut_of(p->nq, nsecs);
  p->h_cut = conv_cut_of(p->oh, hsecs);
  const u64 end = (u64)p->out[1] + out_bytes;
  return end > 0xffffffffull ? 0xffffffffu : (u32)end;
}

// The step record, filled in place: the issue loop inlines it (no copy of the
// record on the ARM core); conv_fix16b_step_of is its exported form.
static inline __attribute__((always_inline)) void step_at(const conv_fix16b_plan_t *p, int n_sec, int h_sec,
                                                          conv_fix16b_step_t &s) {
  const conv_window_t &w = p->w;
  s.g0 = conv_cut_start(&p->n_cut, n_sec);
  s.gn = conv_cut_size(&p->n_cut, n_sec);
  s.oh0 = conv_cut_start(&p->h_cut, h_sec);
  s.rows = conv_cut_size(&p->h_cut, h_sec);
  conv_fix8b_rows_of(&s.in, s.oh0, s.rows, w.stride_h, p->khe, w.pad_t, w.ins_h, p->h);
  if (s.in.count <= 0) {
    // Rows whose windows lie in the padding (or between two real rows'
    // inserted zeros): all zero rows.
    s.in.first = 0;
    s.in.count = 0;
    s.in.pad_t = conv_padding_lead(s.rows, w.stride_h, p->khe);
    s.in.pad_b = 0;
  }
  // The real rows ins_h + 1 buffer rows apart, the inserted zero rows between.
  const int spread = s.in.count > 0 ? (s.in.count - 1) * (w.ins_h + 1) + 1 : 0;
  s.in_rows = s.in.pad_t + spread + s.in.pad_b;
  s.load_rows = s.in.count > 0;
}

conv_fix16b_step_t conv_fix16b_step_of(const conv_fix16b_plan_t *p, int n_sec, int h_sec) {
  conv_fix16b_step_t s;
  step_at(p, n_sec, h_sec, s);
  return s;
}

namespace {

struct conv_fix16b_call_t {
  u64 input, output, weight, bias;
  int n, ic, h, w, groups, oc;
  conv_window_t win;
  int bias_mode, unused, if_relu, relu_upper_limit, rshift, input_sign, weight_sign, bias_sign;
};

// Output columns [16 k, 16 k + len) of the piece: with inserted columns, the
// real columns its windows cover and the zero columns left and right of them.
void piece_of(const conv_fix16b_call_t &a, const conv_fix16b_plan_t &p, int k, fix16_piece_t *pc) {
  const conv_window_t &w = a.win;
  fix16_piece_of(pc, k, p.ow, a.w, w.kw, w.dw, w.pad_l, w.pad_r, w.stride_w);
  if (w.ins_w == 0) return;
  conv_fix8b_rows_t c;
  conv_fix8b_rows_of(&c, pc->start, pc->len, w.stride_w, p.kwe, w.pad_l, w.ins_w, a.w);
  if (c.count <= 0) {
    // The windows read only padding or inserted zeros.
    fix16_padding_piece(pc, w.stride_w, p.kwe);
    return;
  }
  pc->x0 = c.first;
  pc->in_w = c.count;
  pc->pad_l = c.pad_t;
  pc->pad_r = c.pad_b;
}

// Zero rows above and below the slice's real rows, then the real rows. With
// ins_h the whole slice is zeroed first and the real rows land ins_h + 1
// rows apart, so that every output row's window starts a constant
// stride_h rows after the one before.
void load_slice(const conv_fix16b_call_t &a, const conv_fix16b_plan_t &p, int g, const conv_fix16b_step_t &s, u32 buf,
                cmd_id_node_t *node) {
  const int P = (int)eu_plane((u32)(s.in_rows * a.w));
  const int lanes = (int)ceil_div(p.icg, NPU_NUM);
  const dim4_t st = {lanes * P, P, a.w, 1};
  const u32 bcast[4] = {0, 0, 0, 0}, Sign[3] = {0, 0, 0}, Int8[4] = {1, 1, 1, 1};
  const u32 modes[4] = {3, 3, 3, 3}, shifts[6] = {0, 0, 0, 0, 0, 0};
  const int spread = s.in_rows - s.in.pad_t - s.in.pad_b, whole = p.w.ins_h > 0 && s.load_rows;
  const int zero_rows[2] = {whole ? s.in_rows : s.in.pad_t, whole ? 0 : s.in.pad_b};
  const u32 at[2] = {buf, buf + (u32)((s.in.pad_t + spread) * a.w) * 4u};
  for (int i = 0; i < 2; i++) {
    if (zero_rows[i] <= 0) continue;
    const dim4_t shape = {4 * s.gn, p.icg, zero_rows[i], a.w};
    const u32 fill[4] = {0, 0, 0, local_tag(at[i])};
    atomic_tensor_arithmetic_fix8b_gen_cmd(fill, &shape, bcast, &st, &st, &st, TENSOR_OP_COPY, 1, 0, 0, 0, 0, Sign,
                                           Int8, modes, shifts, 0, node);
  }
  if (!s.load_rows) return;
  const s64 plane_in = (s64)a.h * a.w, group_words = (s64)a.ic * plane_in;
  const u64 src = a.input + 4ull * (u64)(s.g0 * group_words + (s64)g * p.icg * plane_in + (s64)s.in.first * a.w);
  const dim4_t rows_st = {st.n, st.c, a.w * (p.w.ins_h + 1), 1};
  stride_load(global_view(src, dim4(s.gn, p.icg, s.in.count, a.w), dim4((int)group_words, (int)plane_in, a.w, 1),
                          GDMA_VALUE_FORMAT_FLOAT32),
              local_f32(buf + (u32)(s.in.pad_t * a.w) * 4u, rows_st), node);
}

// One piece of every batch group of the slice: one command per group, each
// output row an entry whose window starts stride_h rows further down.
void compute_piece(const conv_fix16b_call_t &a, const conv_fix16b_plan_t &p, const conv_fix16b_step_t &s,
                   const fix16_piece_t &pc, int ch, u32 in, u32 out, cmd_id_node_t *node) {
  const conv_window_t &w = a.win;
  const int P = (int)eu_plane((u32)(s.in_rows * a.w));
  const u32 in_group = (u32)(ceil_div(p.icg, NPU_NUM) * P) * 4u;
  for (int b = 0; b < s.gn; b++) {
    const u32 src = local_tag(in + (u32)b * in_group + (u32)pc.x0 * 4u), dst = local_tag(out + (u32)b * p.group_out);
    if (a.bias_mode == 2)
      atomic_conv_neuron_kernel_stride_bias_stride_fix16b_gen_cmd(
          src, dst, local_tag(0), local_tag(p.bias), 4 * s.rows, p.icg, p.khe, pc.in_w, a.w * w.stride_h, P, a.w, 1,
          0, w.ins_w, ch, 1, pc.len, 0, 0, w.kh, w.kw, w.dh - 1, w.dw - 1, p.ks[0], p.ks[1], p.ks[2], p.ks[3], 1,
          (int)(p.rec / 2), 1, 1, 0, 0, pc.pad_l, pc.pad_r, w.stride_h, w.stride_w, 2, 0, a.unused, a.if_relu,
          a.rshift, a.input_sign, a.weight_sign, a.bias_sign, 3, 3, 0, node);
    else
      atomic_conv_neuron_kernel_stride_fix16b_gen_cmd(
          src, dst, local_tag(0), local_tag(p.bias), 4 * s.rows, p.icg, p.khe, pc.in_w, a.w * w.stride_h, P, a.w, 1,
          0, w.ins_w, ch, 1, pc.len, 0, 0, w.kh, w.kw, w.dh - 1, w.dw - 1, p.ks[0], p.ks[1], p.ks[2], p.ks[3], 0, 0, 0,
          pc.pad_l, pc.pad_r, w.stride_h, w.stride_w, a.bias_mode, 0, a.unused, a.if_relu, a.rshift, a.input_sign,
          a.weight_sign, a.bias_sign, 3, 3, 0, node);
    // A cap at or above the largest 16-bit result clamps nothing.
    const int out_signed = !a.if_relu && (a.input_sign || a.weight_sign || (a.bias_mode != 0 && a.bias_sign));
    if (a.relu_upper_limit > 0 && a.relu_upper_limit < (out_signed ? 32767 : 65535)) {
      // The two words of an element as two 2N pairs one word apart.
      const u32 sg = out_signed ? 1u : 0u;
      const dim4_t shape = {4, ch, s.rows, pc.len}, st = {1, 32 * s.rows, 32, 2};
      const u32 addr[4] = {dst, (u32)a.relu_upper_limit, 0, dst};
      const u32 bcast[4] = {0, 0, 0, 0}, Sign[3] = {sg, sg, 0}, Int8[4] = {0, 0, 0, 0};
      const u32 modes[4] = {3, 0, 0, 3}, shifts[6] = {0, 0, 0, 0, 0, 0};
      atomic_tensor_arithmetic_fix8b_gen_cmd(addr, &shape, bcast, &st, &st, &st, TENSOR_OP_MIN, 0, 1, 0, 0, 0, Sign,
                                             Int8, modes, shifts, 0, node);
    }
  }
}

// The piece's results of every batch group: item pairs 2 (g0 + b) and
// 2 (g0 + b) + 1, each one pair block of the output apart.
void store_piece(const conv_fix16b_call_t &a, const conv_fix16b_plan_t &p, int g, int oc0, int ch,
                 const conv_fix16b_step_t &s, const fix16_piece_t &pc, u32 out, cmd_id_node_t *node) {
  const s64 plane = (s64)p.oh * p.ow, block = (s64)a.oc * plane;
  for (int b = 0; b < s.gn; b++) {
    const int group = s.g0 + b, pairs = a.n - 4 * group > 2 ? 2 : 1;
    const u64 dst = a.output + 4ull * (u64)(2 * group * block + ((s64)g * p.ocg + oc0) * plane + (s64)s.oh0 * p.ow +
                                            pc.start);
    // Group g's pairs are blocks 2g and 2g + 1: the second word of each
    // element goes one block after the first.
    for (int q = 0; q < pairs; q++)
      stride_store(local_f32(out + (u32)b * p.group_out + 4u * (u32)q, dim4(32, 32 * s.rows, 32, 2)),
                   global_view(dst + 4ull * (u64)(q * block), dim4(s.rows, ch, 1, pc.len),
                               dim4(p.ow, (int)plane, p.ow, 1), GDMA_VALUE_FORMAT_FLOAT32),
                   node);
  }
}

// A section's weight records, then its 16-bit biases (bias mode 1).
void issue_weights(const conv_fix16b_call_t &a, const conv_fix16b_plan_t &p, int g, int oc0, int ch,
                   cmd_id_node_t *node) {
  const u64 oc_first = (u64)g * (u64)p.ocg + (u64)oc0;
  tensor_compact_move_gen_cmd(0, 0, a.weight + oc_first * p.rec, 1, ch, (int)p.rec, 1, GDMA_VALUE_FORMAT_INT8,
                              GDMA_VALUE_DIR_S2L, 0, node);
  if (a.bias_mode == 1)
    tensor_compact_move_gen_cmd(p.bias, 0, a.bias + 2 * oc_first, 1, ch, 1, 1, GDMA_VALUE_FORMAT_INT16,
                                GDMA_VALUE_DIR_S2L, 0, node);
}

// The slice's pieces in a pipeline: each piece's convolution overlaps the
// store of the piece before; the last piece's store goes on the caller's node.
void issue_pieces(const conv_fix16b_call_t &a, const conv_fix16b_plan_t &p, int g, int oc0, int ch,
                  const conv_fix16b_step_t &s, u32 in, int pieces, cmd_id_node_t *node) {
  cmd_id_node_t move = *node, comp = *node;
  fix16_piece_t prev = {};
  for (int k = 0; k < pieces; k++) {
    fix16_piece_t pc;
    piece_of(a, p, k, &pc);
    if (k > 0) cmd_id_merge(node, &move, &comp);
    cmd_id_divide(node, &move, &comp);
    compute_piece(a, p, s, pc, ch, in, p.out[k & 1], &comp);
    if (k > 0) store_piece(a, p, g, oc0, ch, s, prev, p.out[(k - 1) & 1], &move);
    prev = pc;
  }
  cmd_id_merge(node, &move, &comp);
  store_piece(a, p, g, oc0, ch, s, prev, p.out[(pieces - 1) & 1], node);
}

// The layout fits the lane, checked before the first command: refused
// under the layer's own condition, its line naming hsecs as given, the
// section's output rows and the input rows (as far as their windows reach)
// and columns they read, against the elements the input buffers take beside
// the weights and outputs (32,768 with up to 64 input channels a group and
// four items a section).
void layout_check(const conv_fix16b_plan_t &p, u32 end, int hsecs, int input_w) {
  const u32 of_map_offset1 = p.out[1], ofmap_need_bank_for_buff0 = (end - p.out[1] + FIX16B_BANK - 1) / FIX16B_BANK,
            bank_size = FIX16B_BANK;
  if (of_map_offset1 + ofmap_need_bank_for_buff0 * bank_size <= (1 << 19)) return;
  const s64 outputs = (s64)p.out[1] - p.out[0], per_element = 4 * ceil_div(p.icg, NPU_NUM) * p.nsq;
  const s64 room = ((s64)(1 << 19) - p.in[0] - 2 * outputs) / 2 / FIX16B_BANK * FIX16B_BANK;
  const s64 most = room > 0 ? room / per_element / EU_NUM * EU_NUM : 0;
  ASSERT_FS(of_map_offset1 + ofmap_need_bank_for_buff0 * bank_size <= (1<<19),
            "nodechip_conv_forward_parallel_fix16b: a section's input, %d rows x %d columns (hsecs %d, %d output rows "
            "a section), holds %lld elements, past the %lld its input buffers take",
            p.ihs, input_w, hsecs, p.ohs, (long long)p.ihs * input_w, (long long)most);
}

}  // namespace

void nodechip_conv_forward_parallel_fix16b(
    u64 input_addr, u64 output_addr, u64 weight_addr, u64 bias_addr, int input_n, int input_c, int input_h,
    int input_w, int groups, int output_c, int kh, int kw, int dh, int dw, int pad_h, int pad_h_after, int pad_w,
    int pad_w_after, int stride_h, int stride_w, int bias_mode, int unused, int hsecs, int nsecs, int icsecs,
    int ocsecs, int wsecs, int if_relu, int relu_upper_limit, int weight_layout, int ins_h, int ins_w, int rshift,
    int input_sign, int weight_sign, int bias_sign, int output_mode, cmd_id_node_t *node) {
  (void)output_mode;
  const conv_window_t win =
      conv_window_inserted(kh, kw, dh, dw, pad_h, pad_h_after, pad_w, pad_w_after, stride_h, stride_w, ins_h, ins_w);
  const conv_secs_info_t secs = {(u32)ocsecs, (u32)icsecs, (u32)nsecs, (u32)hsecs, (u32)wsecs};
  ASSERT_FS(input_n > 0 && input_c > 0 && input_h > 0 && input_w > 0 && groups > 0 && output_c > 0);
  CONV_GROUPS_CHECK(input_c, output_c, groups);
  ASSERT_FS(kh > 0 && kw > 0 && dh > 0 && dw > 0 && stride_h > 0 && stride_w > 0 && bias_mode >= 0 && bias_mode <= 2);
  ASSERT_FS(pad_h >= 0 && pad_h_after >= 0 && pad_w >= 0 && pad_w_after >= 0);
  // Rows are entries of one-row convolutions over zero-padded windows, the
  // inserted zero rows written into the slice; columns take the command's
  // own insertion.
  ASSERT_FS(ins_h >= 0 && ins_w >= 0);
  ASSERT_FS(hsecs > 0 && nsecs > 0 && ocsecs > 0);
  const int oc_per_NPU = (int)ceil_div(ceil_div(output_c / groups, ocsecs), NPU_NUM);
  ASSERT_FS(oc_per_NPU == 1);
  conv_fix16b_plan_t p;
  const u32 end = conv_fix16b_plan_of(&p, input_n, input_c, input_h, input_w, groups, output_c, &win, bias_mode,
                                      weight_layout, &secs);
  layout_check(p, end, hsecs, input_w);
  // The width with the inserted columns (the layout does not depend on it).
  p.ow = (int)conv_window_extent_truncated(&win, input_h, input_w).ow;
  ASSERT_FS(p.oh > 0 && p.ow > 0 && nsecs <= p.nq && hsecs <= p.oh);
  // Every output column comes from one of the pieces.
  ASSERT_FS(wsecs == (int)ceil_div(p.ow, FIX16_PIECE_W));
  ASSERT_FS(1 == icsecs);
  // A group's input channels are summed and shifted in one command (one
  // input section): they cannot be cut to its 12-bit channel field.
  ASSERT_FS(input_c / groups < 4096, "%d input channels a group", input_c / groups);

  conv_fix16b_call_t a = {input_addr, output_addr, weight_addr, bias_addr, input_n, input_c, input_h, input_w,
                          groups,     output_c,    win,         bias_mode, unused,  if_relu, relu_upper_limit,
                          rshift,     input_sign,  weight_sign, bias_sign};
  int sl = 0;
  for (int g = 0; g < groups; g++) {
    for (int oc0 = 0; oc0 < p.ocg; oc0 += NPU_NUM) {
      const int ch = p.ocg - oc0 < NPU_NUM ? p.ocg - oc0 : NPU_NUM;
      issue_weights(a, p, g, oc0, ch, node);
      for (int n_sec = 0; n_sec < nsecs; n_sec++) {
        for (int h_sec = 0; h_sec < hsecs; h_sec++, sl++) {
          conv_fix16b_step_t s;
          step_at(&p, n_sec, h_sec, s);
          const u32 in = p.in[sl & 1];
          load_slice(a, p, g, s, in, node);
          issue_pieces(a, p, g, oc0, ch, s, in, wsecs, node);
        }
      }
    }
  }
}

void nodechip_conv_forward_parallel_fix16b_with_data_split(
    u64 input_addr, u64 output_addr, u64 weight_addr, u64 bias_addr, int input_n, int input_c, int input_h,
    int input_w, int groups, int output_c, int kh, int kw, int dh, int dw, int pad_h, int pad_h_after, int pad_w,
    int pad_w_after, int stride_h, int stride_w, int bias_mode, int unused, int if_relu, int relu_upper_limit,
    int weight_layout, int ins_h, int ins_w, int rshift, int input_sign, int weight_sign, int bias_sign,
    int output_mode, cmd_id_node_t *node) {
  CONV_GROUPS_CHECK(input_c, output_c, groups);
  const conv_window_t win =
      conv_window_inserted(kh, kw, dh, dw, pad_h, pad_h_after, pad_w, pad_w_after, stride_h, stride_w, ins_h, ins_w);
  ASSERT_FS(kh > 0 && kw > 0 && dh > 0 && dw > 0 && stride_h > 0 && stride_w > 0);
  const conv_extent_t e = conv_window_extent_truncated(&win, input_h, input_w);
  const int oh = (int)e.oh, ow = (int)e.ow;
  ASSERT_FS(oh > 0 && ow > 0);
  conv_secs_info_t secs = {};
  conv_split_refusal_t why;
  const int split = global_conv_data_split_fix16b_why(input_n, input_c, input_h, input_w, output_c, oh, ow, groups,
                                                      kh, kw, dh, dw, stride_h, stride_w, bias_mode, ins_h, ins_w,
                                                      &secs, &why);
  if (!split) fw_log(0, "The input size is too large, cannot split data\n");
  // A failed split leaves no plan to run on.
  char text[256];
  ASSERT_FS(split != 0, "%s",
            conv_split_refusal_text(text, sizeof text, "nodechip_conv_forward_parallel_fix16b", &why));
  nodechip_conv_forward_parallel_fix16b(input_addr, output_addr, weight_addr, bias_addr, input_n, input_c, input_h,
                                        input_w, groups, output_c, kh, kw, dh, dw, pad_h, pad_h_after, pad_w,
                                        pad_w_after, stride_h, stride_w, bias_mode, unused, (int)secs.hsecs,
                                        (int)secs.nsecs, (int)secs.icsecs, (int)secs.ocsecs, (int)secs.wsecs, if_relu,
                                        relu_upper_limit, weight_layout, ins_h, ins_w, rshift, input_sign,
                                        weight_sign, bias_sign, output_mode, node);
}
