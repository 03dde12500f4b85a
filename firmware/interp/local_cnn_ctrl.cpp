// Local controllers of the convolution family: convolution, deconvolution,
// pooling, upsample, and the normalisations (LRN, batch normalisation, scale,
// normalize). Convolution-like layers work out their output slice's rows from
// the window geometry (interp/local_ctrl.h).
#include "interp/local_ctrl.h"

#include <string.h>

#include "cmd/bd_conv.h"
#include "cmd/c_piece.h"
#include "cmd/conv_window.h"
#include "cmd/local_mem.h"
#include "interp/layer_records.h"
#include "interp/local_ctrl_common.h"
#include "interp/local_overlap.h"
#include "interp/record_fields.h"
#include "local/conv.h"
#include "local/conv_fix.h"
#include "local/eltwise.h"
#include "local/eltwise_fix8b.h"
#include "local/normalize.h"
#include "local/pool.h"
#include "local/resident.h"
#include "runtime/services.h"

// ---- Convolution and deconvolution ----

// The kernels read `ic` channels of the input in the lane rows those take
// from its start lane: a slice listing fewer channels (a load's channel
// count) holds nothing laid for the others, and one whose channels take
// another count of lane rows lays its items apart otherwise than the kernel
// reads them.
static void local_input_channels_check(const char *layer, u32 output_id, u32 input_id, u32 ic,
                                       const local_tensor_info_t *info, u32 input_addr) {
  const u32 c = info->dims > 1 ? (u32)info->shape[1] : 1, lane = (input_addr >> 19) & (NPU_NUM - 1);
  ASSERT(ic <= c && lane_rows(lane, ic) == lane_rows(lane, c),
         "local %s of output tensor %u reads %u channels of its input tensor %u, whose slice lists %u (a load's "
         "channel count, or its producer's): a layer reads at most its input's channels, in as many rows of lanes",
         layer, (unsigned)output_id, (unsigned)ic, (unsigned)input_id, (unsigned)c);
}

// The kernels compute `groups` groups of oc / groups output channels, each
// from ic / groups input channels: groups that do not divide both counts
// leave output channels no command computes (what an earlier run left
// there would be stored), or input channels unread.
static void local_groups_check(const char *layer, u32 output_id, u32 ic, u32 oc, u32 groups) {
  ASSERT(groups > 0, "groups 0");
  // (The usual groups, one, or one a channel, divide both counts: no
  // division, which the core makes a library call.)
  if (groups == 1 || (ic == groups && oc == groups)) return;
  ASSERT(ic % groups == 0 && oc % groups == 0,
         "local %s of output tensor %u: %u input and %u output channels in %u groups (%u and %u channels a group, "
         "%u and %u left over): the groups must divide both channel counts",
         layer, (unsigned)output_id, (unsigned)ic, (unsigned)oc, (unsigned)groups, (unsigned)(ic / groups),
         (unsigned)(oc / groups), (unsigned)(ic % groups), (unsigned)(oc % groups));
}

void dynamic_conv_step_of(local_conv_step_t *st, const conv_param_t *rec, u32 data_size, int is_h_split,
                          const local_tensor_info_t *info, const int shape[4], u32 weight, u32 bias, u32 output) {
  const u32 oc = rec->output_c, ic = rec->input_c, groups = rec->groups, lane = rec->start_lane;
  const u32 use_winograd = rec->use_winograd, bias_mode = rec->bias_mode;
  const i32 dh = rec->dh, dw = rec->dw;
  st->kh = use_winograd ? 3 : rec->kh;
  st->kw = use_winograd ? 3 : rec->kw;
  const dynamic_conv_geometry_in_t in = {(i32)info->pad_top, (i32)info->h_start, (i32)info->window_rows,
                                         info->shape[2], info->shape[3],
                                         conv_kernel_extent32(st->kh, dh > 0 ? dh : 1),
                                         conv_kernel_extent32(st->kw, dw > 0 ? dw : 1),
                                         rec->pad_h, rec->pad_h_after, rec->pad_w, rec->pad_w_after,
                                         rec->stride_h, rec->stride_w};
  dynamic_conv_geometry_of(&st->g, &in, is_h_split);
  const dynamic_conv_geometry_t *g = &st->g;
  // Weight, bias and output sit in the record's start lane; a bias behind the
  // weights follows their per-lane bytes (all output sections' for Winograd).
  // Float weights (not Winograd) take, in each lane, one row per output
  // channel the lane holds: kh x kw positions of the group's input channels
  // rounded up to even, or kh x kw floats for a depthwise layer.
  const u32 lane_bits = (lane & 0x3f) << 19;
  const int depthwise = groups > 1 && ic == groups && oc == groups;
  // Float Winograd weights take, per lane, each group's rows of 16 floats per
  // input channel (one group: the rows from the start lane).
  if (bias_mode == 2 && data_size == DSIZE_FP32 && !use_winograd) {
    const u64 row = 4ull * st->kh * st->kw * (depthwise ? 1u : ALIGN(ic / groups, 2u));
    bias = weight + (u32)(row * lane_rows(lane & 0x3f, oc));
  } else if (bias_mode == 2 && data_size == DSIZE_FP32) {
    const u64 rows = groups == 1 ? lane_rows(lane & 0x3f, oc) : (u64)groups * lane_rows(0, oc / groups);
    bias = weight + (u32)(64ull * rows * (ic / groups));
  } else if (bias_mode == 2) {
    u64 per_lane = (u64)st->kh * st->kw * ALIGN(ic / groups, 4u);
    if (use_winograd) per_lane *= ceil_div(oc / groups, NPU_NUM);
    bias = weight + (u32)per_lane;
  }
  st->weight = weight + lane_bits;
  st->bias = bias != 0 || bias_mode == 2 ? bias + lane_bits : bias;
  st->output = output + lane_bits + (lane / NPU_NUM) * eu_plane((u32)(g->oh * g->ow)) * 4;
  int *ishape = st->ishape, *oshape = st->oshape;
  ishape[0] = shape[0], ishape[1] = (i32)ic, ishape[2] = is_h_split ? g->r : shape[2], ishape[3] = shape[3];
  oshape[0] = shape[0], oshape[1] = (i32)oc, oshape[2] = g->oh, oshape[3] = g->ow;
  if (is_null_shape(ishape, 4) || is_null_shape(oshape, 4))
    st->kernel = LOCAL_CONV_NONE;
  else if (data_size == DSIZE_FP32)
    st->kernel = use_winograd ? LOCAL_CONV_WINOGRAD_FP32 : LOCAL_CONV_FP32;
  else if (data_size == DSIZE_8)
    st->kernel = use_winograd ? LOCAL_CONV_WINOGRAD_FIX8B : depthwise ? LOCAL_CONV_DEPTHWISE_FIX8B : LOCAL_CONV_FIX8B;
  else if (data_size == DSIZE_16)
    st->kernel = LOCAL_CONV_FIX16B;
  else
    st->kernel = LOCAL_CONV_UNSUPPORTED;
}

// ---- The command fields of the convolution family ----

// The window of the kernels' commands with nothing in it past a field's
// least: no pads, strides and dilations of one, no insertion, no extent.
static local_conv_fields_t conv_fields_none(const char *layer) {
  // (Field by field: a clear of the record would be a library call.)
  local_conv_fields_t f;
  f.layer = layer;
  f.pad[0] = f.pad[1] = f.pad[2] = f.pad[3] = 0;
  f.stride_h = f.stride_w = f.dh = f.dw = 1;
  f.ins_h = f.ins_w = 0;
  f.ic = f.oc = 0;
  f.extent_h = f.extent_w = f.extent_max = 0;
  return f;
}

static void conv_fields_window(local_conv_fields_t *f, i32 pt, i32 pb, i32 pl, i32 pr, i32 sh, i32 sw, i32 dh,
                               i32 dw) {
  f->pad[0] = pt, f->pad[1] = pb, f->pad[2] = pl, f->pad[3] = pr;
  f->stride_h = sh, f->stride_w = sw, f->dh = dh, f->dw = dw;
}

// The fixed-point and Winograd commands take rows below 4096 elements.
static void conv_fields_fix_rows(local_conv_fields_t *f, const dim4_t *is, const dim4_t *os) {
  f->extent_w = is->w > os->w ? is->w : os->w;
  f->extent_max = CONV_FIX_MAX_W - 1;
}

// The float commands take the padded, zero-inserted input whole.
static void conv_fields_float_extent(local_conv_fields_t *f, const dim4_t *is) {
  f->extent_h = ((i64)is->h - 1) * (f->ins_h + 1) + 1 + f->pad[0] + f->pad[1];
  f->extent_w = ((i64)is->w - 1) * (f->ins_w + 1) + 1 + f->pad[2] + f->pad[3];
  f->extent_max = CONV_MAX_EXTENT;
}

// What one command of the step's kernel takes: the float kernel's cut pieces
// take at most the layer's pads, a float depthwise layer with dilations runs
// tap by tap in element-wise commands, and the 16-bit kernel pads rows in
// local memory. The float kernel's plan goes to `plan` (1 returned; else 0).
static int local_conv_step_fields_check(const local_conv_step_t *st, const dim4_t &is, const dim4_t &os,
                                        const conv_param_t *rec, u32 buffer, conv_plan_t *plan) {
  if (st->kernel == LOCAL_CONV_NONE || st->kernel == LOCAL_CONV_UNSUPPORTED) return 0;
  const dynamic_conv_geometry_t *g = &st->g;
  const i32 groups = (i32)rec->groups, depthwise = groups > 1 && is.c == groups && os.c == groups;
  const i32 dh = rec->dh > 0 ? rec->dh : 1, dw = rec->dw > 0 ? rec->dw : 1;
  local_conv_fields_t f = conv_fields_none("local convolution");
  f.ic = depthwise || groups == 1 ? is.c : is.c / groups;
  f.oc = depthwise || groups == 1 ? os.c : os.c / groups;
  const int winograd = st->kernel == LOCAL_CONV_WINOGRAD_FP32 || st->kernel == LOCAL_CONV_WINOGRAD_FIX8B;
  conv_fields_window(&f, g->kernel_pt, g->kernel_pb, rec->pad_w, rec->pad_w_after, winograd ? 1 : rec->stride_h,
                     winograd ? 1 : rec->stride_w, winograd ? 1 : dh, winograd ? 1 : dw);
  const int planned = st->kernel == LOCAL_CONV_FP32;
  if (planned) {
    conv_plan_of(plan, buffer, &is, &os, groups, st->kh, st->kw, dh, dw, g->kernel_pt, g->kernel_pb, rec->pad_w,
                 rec->pad_w_after, rec->stride_h, rec->stride_w, 0, 0, 0, 0, 0);
    if (plan->issue == CONV_ISSUE_DEPTHWISE_TAPS) conv_fields_window(&f, 0, 0, 0, 0, 1, 1, 1, 1);
    if (plan->issue == CONV_ISSUE_DEPTHWISE || plan->issue == CONV_ISSUE_GROUPED) conv_fields_float_extent(&f, &is);
  } else if (st->kernel == LOCAL_CONV_FIX16B) {
    f.pad[0] = f.pad[1] = 0;
    f.ic = f.oc = 0;
  } else {
    conv_fields_fix_rows(&f, &is, &os);
  }
  local_conv_fields_check(&f);
  return planned;
}

// Runs the kernel the step names on the slice (`checked`: as in
// local_conv_scratch_place).
static void issue_local_conv(const local_conv_step_t *st, const dim4_t &is, const dim4_t &os, const conv_param_t *rec,
                             u32 input, u32 buffer, const conv_plan_t *checked, cmd_id_node_t *nodes) {
  const int cap = rec_relu_cap("dynamic_conv_layer_ctrl", rec->relu_upper_limit);
  if (st->kernel == LOCAL_CONV_NONE) return;
  const dynamic_conv_geometry_t *g = &st->g;
  const int groups = (int)rec->groups, kh = st->kh, kw = st->kw, dh = rec->dh, dw = rec->dw;
  const int pl = rec->pad_w, pr = rec->pad_w_after, sh = rec->stride_h, sw = rec->stride_w;
  const u32 relu = rec->if_relu & 0xf, bias_mode = rec->bias_mode, use_winograd = rec->use_winograd;
  const u32 cap_bits = rec_f32_bits((float)cap);
  const u8 *o = rec->fix8b_opt;
  const int w48 = rec->fix8b_w[0], w52 = rec->fix8b_w[1], w56 = rec->fix8b_w[2];
  switch (st->kernel) {
    case LOCAL_CONV_NONE:
      return;
    case LOCAL_CONV_WINOGRAD_FP32:
      nodechip_winograd_forward_local(input, st->weight, st->bias, st->output, buffer, &is, &os, groups, g->kernel_pt,
                                      g->kernel_pb, pl, pr, bias_mode != 0, 0, relu, (int)cap_bits, use_winograd, 0, 0,
                                      0, 0, nodes);
      return;
    case LOCAL_CONV_FP32:
      if (checked != nullptr && dh > 0 && dw > 0)
        nodechip_conv_forward_local_planned(checked, input, st->weight, st->bias, st->output, buffer, &is, &os,
                                            groups, kh, kw, dh, dw, g->kernel_pt, g->kernel_pb, pl, pr, sh, sw,
                                            bias_mode != 0, 0, relu, (int)cap_bits, 0, 0, 0, 0, nodes);
      else
        nodechip_conv_forward_local(input, st->weight, st->bias, st->output, buffer, &is, &os, groups, kh, kw, dh,
                                    dw, g->kernel_pt, g->kernel_pb, pl, pr, sh, sw, bias_mode != 0, 0, relu,
                                    (int)cap_bits, 0, 0, 0, 0, nodes);
      return;
    case LOCAL_CONV_WINOGRAD_FIX8B:
      nodechip_winograd_forward_local_fix8b(input, st->weight, st->bias, st->output, buffer, &is, &os, groups,
                                            g->kernel_pt, g->kernel_pb, pl, pr, (int)bias_mode, 0, relu, cap,
                                            use_winograd, 0, 0, 0, 0, o[0], o[1], o[2], o[3], 3, w48, w52, w56, 0, nodes);
      return;
    case LOCAL_CONV_DEPTHWISE_FIX8B:
      ASSERT(dh == 1 && dw == 1);
      nodechip_pooling_fix8b_forward_local(input, st->weight, st->bias, st->output, &is, &os, kh, kw, g->kernel_pt,
                                           g->kernel_pb, pl, pr, sh, sw, 0, 0, 2, 0, o[0], bias_mode != 0, 0, o[1],
                                           o[2], o[3], 0, relu, nodes);
      // The pooling engine has no cap: clamped after it, as the global layer does.
      if (cap > 0)
        local_fix8b_clamp_above(st->output, &os, cap, local_conv_fix8b_out_signed(relu, o[1], o[2], bias_mode, o[3]),
                                nodes);
      return;
    case LOCAL_CONV_FIX8B:
      nodechip_conv_forward_local_fix8b(input, st->weight, st->bias, st->output, buffer, &is, &os, groups, kh, kw,
                                        dh, dw, g->kernel_pt, g->kernel_pb, pl, pr, sh, sw, (int)bias_mode, 0, relu,
                                        cap, 0, 0, 0, 0, 0, 0, o[0], o[1], o[2], o[3], 3, w48, w52, w56, 0, nodes);
      return;
    case LOCAL_CONV_FIX16B:
      ASSERT(use_winograd == 0);
      nodechip_conv_forward_local_fix16b(input, st->weight, st->bias, st->output, buffer, &is, &os, groups, kh, kw,
                                         dh, dw, g->kernel_pt, g->kernel_pb, pl, pr, sh, sw, (int)bias_mode, 0, relu,
                                         cap, 0, 0, 0, 0, o[0], o[1], o[2], o[3], 3, nodes);
      return;
    case LOCAL_CONV_UNSUPPORTED:
      ASSERT(0 && "dynamic_conv_layer_ctrl(): unsupported conv data size!");
  }
}

// Notes the scratch the step's kernel writes at `buffer`, before it runs: a
// cut or tap-by-tap float convolution's piece results, the 8-bit kernels'
// 16-bit products when they requantize a signed result to unsigned bytes,
// and the 16-bit kernel's padded input and piece results. `checked`: the
// float kernel's plan the fields' check made (with dilations of 0 taken as
// 1), or null.
static void local_conv_scratch_place(dynamic_context_t *ctx, const local_conv_step_t *st, const dim4_t &is,
                                     const dim4_t &os, const conv_param_t *rec, u32 input, u32 buffer,
                                     const conv_plan_t *checked) {
  if (g_local_group_checked) return;  // placed in the group's check
  const dynamic_conv_geometry_t *g = &st->g;
  const u8 *o = rec->fix8b_opt;
  switch (st->kernel) {
    case LOCAL_CONV_FP32: {
      // (The kernel's own plan: the checked one where the dilations are given.)
      conv_plan_t plan;
      if (checked == nullptr || rec->dh <= 0 || rec->dw <= 0) {
        conv_plan_of(&plan, buffer, &is, &os, (int)rec->groups, st->kh, st->kw, rec->dh, rec->dw, g->kernel_pt,
                     g->kernel_pb, rec->pad_w, rec->pad_w_after, rec->stride_h, rec->stride_w, 0, 0, 0, 0, 0);
        checked = &plan;
      }
      dynamic_context_local_scratch_place(ctx, buffer, checked->scratch_bytes, os.c);
      return;
    }
    case LOCAL_CONV_FIX8B:
    case LOCAL_CONV_WINOGRAD_FIX8B:
      if (rec->fix8b_w[0] != 0 &&
          local_conv_fix8b_out_signed(rec->if_relu & 0xf, o[1], o[2], (int)rec->bias_mode, o[3]))
        dynamic_context_local_scratch_place(
            ctx, buffer, dynamic_local_tensor_bytes(buffer, 0, ((i64)os.n + 1) / 2, os.c, os.h, os.w), os.c);
      return;
    case LOCAL_CONV_FIX16B: {
      fix16_plan_t plan;
      fix16_plan_of(&plan, (st->output & ~LOCAL_OFFSET_MASK) | (buffer & LOCAL_OFFSET_MASK), &is, &os,
                    (int)rec->groups, g->kernel_pt, g->kernel_pb, 0, 0);
      dynamic_context_local_scratch_place(ctx, (input & ~LOCAL_OFFSET_MASK) | plan.areas[0].offset,
                                          plan.areas[0].bytes, is.c);
      dynamic_context_local_scratch_place(ctx, (st->output & ~LOCAL_OFFSET_MASK) | plan.areas[1].offset,
                                          plan.areas[1].bytes, os.c);
      return;
    }
    default:
      return;
  }
}

// Registers the output slice, and its second record when the layer names one:
// the same slice under a second id, so a later reader derives the same items
// and rows from it.
static void register_conv_output(dynamic_context_t *ctx, dynamic_pipe_info_t *slot, const local_conv_step_t *st,
                                 const conv_param_t *rec, u32 output_id, u32 dtype) {
  local_tensor_info_t out;
  memset(&out, 0, sizeof(out));
  out.id = output_id;
  set_output_window(&out, &st->g);
  out.dims = 4;
  out.shape[0] = (i32)rec->output_n;
  out.shape[1] = (i32)rec->output_c;
  out.shape[2] = st->g.OH;
  out.shape[3] = st->g.ow;
  out.elem_num = 0;
  out.dtype = dtype;
  dynamic_context_local_set_output_info(ctx, slot, &out, st->output);
  // The kernel writes the slice's items whatever batch the record names:
  // where the record places none of them, its bytes are placed from the
  // kernel's output.
  local_tensor_node_t *first = slot->list->first;
  const int *os = st->oshape;
  if (first != nullptr && first->info.id == out.id && (first->place_end == 0 || first->place_at == first->place_end) &&
      !is_null_shape(os, 4)) {
    const i64 per_word = dtype == DSIZE_16 ? 2 : dtype == DSIZE_8 ? 4 : 1;
    dynamic_context_local_place(ctx, slot, out.id, st->output, (os[0] + per_word - 1) / per_word, os[1],
                                align_up((i64)os[2] * os[3], EU_NUM), (i64)os[2] * os[3]);
  }
  const u32 second_id = rec->second_output_id;
  if (second_id != out.id) {
    local_tensor_info_t second = out;
    second.id = second_id;
    second.consume_count = (u8)dynamic_context_find_split_consume(ctx, second_id);
    local_tensor_node_push_front(slot->list, &second);
    // The same bytes as the first record's.
    local_tensor_node_t *n = slot->list->first;
    n->place_at = n->next->place_at;
    n->place_end = n->next->place_end;
    n->lane_lo = n->next->lane_lo;
    n->lane_hi = n->next->lane_hi;
    n->read_lo = n->next->read_lo;
    n->read_hi = n->next->read_hi;
    n->place_id = n->next->place_id;
  }
}

void dynamic_conv_layer_ctrl(dynamic_context_t *ctx, dynamic_pipe_info_t *slot, cmd_id_node_t *nodes) {
  conv_param_t rec;
  dynamic_context_read_record(ctx, &rec, sizeof(rec));
  const u32 groups = rec.groups, oc = rec.output_c, ic = rec.input_c;
  const int depthwise = groups > 1 && ic == groups && oc == groups;
  // Operands: weight, bias.
  WORDS_OF({LOCAL_WORD_IDS, 1, 0}, {LOCAL_WORD_INPUT, 1, 0}, {LOCAL_WORD_OPERAND, 1, 0},
           {LOCAL_WORD_OPERAND, rec.bias_mode == 1, 1}, {LOCAL_WORD_OUTPUT, 1, 0},
           {LOCAL_WORD_BUFFER, (rec.if_relu >> 4) != 0 || (depthwise && (rec.dh != 1 || rec.dw != 1)), 0});
  local_operands_t op;
  local_words_read(ctx, slot, words, word_count, &op);
  local_groups_check("convolution", op.output_id, ic, oc, groups);
  local_get_input_info(ctx->is_h_split, slot, op.input_id, op.shape, &op.info);
  const local_tensor_info_t &info = op.info;
  ASSERT(info.dims == 4);
  local_input_channels_check("convolution", op.output_id, op.input_id, ic, &info, op.input);
  // The kernel computes every item of the slice: an output listing fewer
  // (but none, where the kernel's own output places it) would leave its
  // readers the rest, which an 8-bit word holds beside the items they take.
  ASSERT(g_local_group_checked || rec.output_n == 0 || (i64)rec.output_n == (i64)info.shape[0],
         "local convolution of output tensor %u lists %u items, where its input tensor %u holds %d (a convolution "
         "computes every item of its input)",
         (unsigned)op.output_id, (unsigned)rec.output_n, (unsigned)op.input_id, (int)info.shape[0]);
  const u32 ds = ctx->middle_value->data_size;
  local_conv_step_t st;
  dynamic_conv_step_of(&st, &rec, ds, ctx->is_h_split, &info, op.shape, op.operand[0], op.operand[1], op.output);
  // A bias behind the weights is read there, whichever load laid it.
  if (rec.bias_mode == 2) dynamic_context_local_operand_read(ctx, st.bias, 1);
  local_check_extents("output", st.oshape[0], st.oshape[1], st.oshape[2], st.oshape[3], op.output_id);
  local_input_of_no_element_check("convolution", st.ishape, st.oshape, op.input_id, op.output_id);
  const dim4_t is = dim4_of(st.ishape), os = dim4_of(st.oshape);
  conv_plan_t plan;
  const int planned = local_conv_step_fields_check(&st, is, os, &rec, op.buffer, &plan);
  local_conv_scratch_place(ctx, &st, is, os, &rec, op.input, op.buffer, planned ? &plan : nullptr);
  issue_local_conv(&st, is, os, &rec, op.input, op.buffer, planned ? &plan : nullptr, nodes);
  register_conv_output(ctx, slot, &st, &rec, op.output_id, ds);
}

// What one command of the deconvolution kernels takes: the input with stride
// - 1 zeros inserted, the transposed pads, steps of one.
static void local_deconv_fields_check(const int ishape[4], const int oshape[4], const dynamic_conv_geometry_t *g,
                                      i32 groups, i32 sh, i32 sw, i32 dh, i32 dw, int fp32) {
  if (is_null_shape(ishape, 4) || is_null_shape(oshape, 4)) return;
  const dim4_t is = dim4_of(ishape), os = dim4_of(oshape);
  const int depthwise = groups > 1 && is.c == groups && os.c == groups;
  local_conv_fields_t f = conv_fields_none("local deconvolution");
  f.ic = depthwise || groups == 1 ? is.c : is.c / groups;
  f.oc = depthwise || groups == 1 ? os.c : os.c / groups;
  conv_fields_window(&f, g->kernel_pt, g->kernel_pb, g->kernel_pl, g->kernel_pr, 1, 1, dh, dw);
  f.ins_h = sh - 1, f.ins_w = sw - 1;
  if (fp32)
    conv_fields_float_extent(&f, &is);
  else
    conv_fields_fix_rows(&f, &is, &os);
  local_conv_fields_check(&f);
}

void dynamic_deconv_layer_ctrl(dynamic_context_t *ctx, dynamic_pipe_info_t *slot, cmd_id_node_t *nodes) {
  deconv_param_t rec;
  dynamic_context_read_record(ctx, &rec, sizeof(rec));
  const u32 oc = rec.output_c, ic = rec.input_c, groups = rec.groups;
  const i32 kw = rec.kw, kh = rec.kh, dh = rec.dh ? rec.dh : 1, dw = rec.dw ? rec.dw : 1;
  const u32 has_bias = rec.bias_mode, if_relu = rec.if_relu & 0xf;
  const i32 sh = rec.stride_h, sw = rec.stride_w;
  // Operands: weight, bias.
  WORDS_OF({LOCAL_WORD_IDS, 1, 0}, {LOCAL_WORD_INPUT, 1, 0}, {LOCAL_WORD_OPERAND, 1, 0},
           {LOCAL_WORD_OPERAND, has_bias != 0, 1}, {LOCAL_WORD_OUTPUT, 1, 0});
  local_operands_t op;
  local_words_read(ctx, slot, words, word_count, &op);
  const u32 input = op.input, weight = op.operand[0], bias = op.operand[1], output = op.output;
  local_groups_check("deconvolution", op.output_id, ic, oc, groups);
  local_tensor_info_t &info = op.info;
  const int *shape = op.shape;
  local_get_input_info(ctx->is_h_split, slot, op.input_id, op.shape, &op.info);
  ASSERT(info.dims == 4);
  local_input_channels_check("deconvolution", op.output_id, op.input_id, ic, &info, input);
  const int fp32 = ctx->middle_value->data_size == DSIZE_FP32;
  const int khe = conv_kernel_extent32(kh, dh), kwe = conv_kernel_extent32(kw, dw);
  // The whole output's rows and columns (the input's times the strides) are
  // counted in int.
  ASSERT((i64)sh * info.shape[2] + khe + rec.output_pad_h <= INT32_MAX &&
             (i64)sw * info.shape[3] + kwe + rec.output_pad_w <= INT32_MAX,
         "deconvolution of %d x %d by strides %d, %d", (int)info.shape[2], (int)info.shape[3], (int)sh, (int)sw);
  dynamic_conv_geometry_in_t in = {(i32)info.pad_top, (i32)info.h_start, (i32)info.window_rows, info.shape[2],
                                   info.shape[3], khe, kwe, rec.pad_h, rec.pad_h_after, rec.pad_w, rec.pad_w_after,
                                   sh, sw};
  dynamic_conv_geometry_t g;
  dynamic_deconv_geometry_of(&g, &in, rec.output_pad_h, rec.output_pad_w, ctx->is_h_split, fp32);
  const int ishape[4] = {shape[0], (int)ic, ctx->is_h_split ? g.r : shape[2], shape[3]};
  const int oshape[4] = {shape[0], (int)oc, g.oh, g.ow};
  local_check_extents("output", oshape[0], oshape[1], oshape[2], oshape[3], op.output_id);
  local_input_of_no_element_check("deconvolution", ishape, oshape, op.input_id, op.output_id);
  local_deconv_fields_check(ishape, oshape, &g, (i32)groups, sh, sw, dh, dw, fp32);
  if (!is_null_shape(ishape, 4) && !is_null_shape(oshape, 4)) {
    const dim4_t is = dim4_of(ishape), os = dim4_of(oshape);
    if (fp32) {
      nodechip_deconv_forward_local(input, weight, bias, output, &is, &os, (int)groups, kh, kw, dh, dw, g.kernel_pt,
                                    g.kernel_pb, g.kernel_pl, g.kernel_pr, sh - 1, sw - 1, has_bias != 0, 0,
                                    if_relu, nodes);
    } else if (groups > 1 && ic == groups && oc == groups) {
      ASSERT(dh == 1 && dw == 1);
      nodechip_pooling_fix8b_forward_local(input, weight, bias, output, &is, &os, kh, kw, g.kernel_pt, g.kernel_pb,
                                           g.kernel_pl, g.kernel_pr, 1, 1, sh - 1, sw - 1, 2, 0, 0,
                                           has_bias != 0, 0, 0, 0, 0, 0, if_relu, nodes);
    } else {
      nodechip_deconv_fix8b_forward_local(input, weight, bias, output, &is, &os, (int)groups, kh, kw, dh, dw,
                                          g.kernel_pt, g.kernel_pb, g.kernel_pl, g.kernel_pr, sh - 1,
                                          sw - 1, (int)has_bias, if_relu, 0, 0, 0, 0, nodes);
    }
  }
  info.id = op.output_id;
  set_output_window(&info, &g);
  info.shape[1] = (i32)oc;
  info.shape[2] = g.OH;
  info.shape[3] = g.ow;
  info.dtype = ctx->middle_value->data_size;  // the type its kernels wrote
  dynamic_context_local_set_output_info(ctx, slot, &info, output);
}

// ---- Pooling and upsample ----

// What the pooling kernels' one command takes: the float kernel covers the
// windows with its own bottom and right pads.
static void local_pool_fields_check(const int ishape[4], const int oshape[4], const dynamic_conv_geometry_t *g,
                                    i32 kh, i32 kw, i32 pl, i32 pr, i32 sh, i32 sw, int fp32) {
  if (is_null_shape(ishape, 4) || is_null_shape(oshape, 4)) return;
  const dim4_t is = dim4_of(ishape), os = dim4_of(oshape);
  local_conv_fields_t f = conv_fields_none("local pooling");
  // The float generators cut 4096 channels or more into pieces of 4032 (one
  // command each); the 8-bit command takes them all.
  f.oc = fp32 ? bd_c_piece_of(is.c, 0) : is.c;
  f.ic = 1;
  if (fp32) {
    conv_fields_window(&f, g->kernel_pt, pool_cover_pad(os.h, kh, sh, is.h, g->kernel_pt), pl,
                       pool_cover_pad(os.w, kw, sw, is.w, pl), sh, sw, 1, 1);
    conv_fields_float_extent(&f, &is);
  } else {
    conv_fields_window(&f, g->kernel_pt, g->kernel_pb, pl, pr, sh, sw, 1, 1);
    conv_fields_fix_rows(&f, &is, &os);
  }
  local_conv_fields_check(&f);
}

void dynamic_pool_layer_ctrl(dynamic_context_t *ctx, dynamic_pipe_info_t *slot, cmd_id_node_t *nodes) {
  pool_param_t rec;
  dynamic_context_read_record(ctx, &rec, sizeof(rec));
  WORDS_OF({LOCAL_WORD_IDS, 1, 0}, {LOCAL_WORD_INPUT, 1, 0}, {LOCAL_WORD_OUTPUT, 1, 0});
  local_operands_t op;
  local_operands_read(ctx, slot, words, word_count, &op);
  const u32 input = op.input, output = op.output;
  local_tensor_info_t &info = op.info;
  const int *shape = op.shape;
  ASSERT(info.dims == 4);
  const i32 H = info.shape[2], W = info.shape[3];
  i32 kh = rec.kh, kw = rec.kw;
  if (rec.global_pooling) {
    kh = H;
    kw = W;
  }
  const i32 pt = rec.pad_h, pl = rec.pad_w, sh = rec.stride_h, sw = rec.stride_w;
  i32 pb = rec.pad_h_after, pr = rec.pad_w_after;
  const int fp32 = ctx->middle_value->data_size == DSIZE_FP32;
  ASSERT(H >= 0 && W >= 0 && pt >= 0 && pb >= 0 && pl >= 0 && pr >= 0 && sh <= 65535 && sw <= 65535, "pooling of %d x %d, pads %d, %d, %d, %d, strides %d, %d", (int)H, (int)W, (int)pt, (int)pb, (int)pl, (int)pr, (int)sh, (int)sw);
  // The windows' reach (strides times outputs, kernel and pads) is counted in int.
  ASSERT((i64)H + pt + pb + kh + 2 * sh <= INT32_MAX && (i64)W + pl + pr + kw + 2 * sw <= INT32_MAX,
         "pooling of %d x %d", (int)H, (int)W);
  const i32 OH = dynamic_pool_output_extent(H, pt, pb, kh, sh, rec.ceil_mode);
  const i32 ow = dynamic_pool_output_extent(W, pl, pr, kw, sw, rec.ceil_mode);
  // The bottom and right pads that cover the OH x ow windows (a ceil mode's
  // extra row and column reach past the declared pads). The 8-bit kernel
  // takes them; the float kernel covers the windows itself and takes the
  // declared pads, which its border averages divide by, so for float they
  // only place the slice's windows.
  const i32 rec_pb = pb, rec_pr = pr;
  {
    const i32 b = kh + sh * (OH - 1) - H - pt, r = kw + sw * (ow - 1) - W - pl;
    if (!fp32 || b > pb) pb = b > 0 ? b : 0;
    if (!fp32 || r > pr) pr = r > 0 ? r : 0;
  }
  // A window of the whole input (global pooling) needs every row of it.
  ASSERT(!(rec.global_pooling && ctx->is_h_split && shape[2] < H), "global pooling over rows %d of %d",
         shape[2], (int)H);
  dynamic_conv_geometry_in_t in = {(i32)info.pad_top, (i32)info.h_start, (i32)info.window_rows, H, W, kh, kw,
                                   pt, pb, pl, pr, sh, sw};
  dynamic_conv_geometry_t g;
  dynamic_conv_geometry_of(&g, &in, ctx->is_h_split);
  const int ishape[4] = {shape[0], shape[1], ctx->is_h_split ? g.r : shape[2], shape[3]};
  const int oshape[4] = {shape[0], shape[1], ctx->is_h_split ? g.oh : OH, ow};
  // A window of one element, unpadded, with strides 1 copies element by
  // element: it may write over its input in place.
  const int one = kh == 1 && kw == 1 && sh == 1 && sw == 1 && pt == 0 && pb == 0 && pl == 0 && pr == 0;
  local_overlap_declare(ctx, one ? LOCAL_KERNEL_POOL_1X1 : LOCAL_KERNEL_POOL, LOCAL_INPUT_FIRST, op.input_id);
  local_check_extents("output", oshape[0], oshape[1], oshape[2], oshape[3], op.output_id);
  local_input_of_no_element_check("pooling", ishape, oshape, op.input_id, op.output_id);
  local_pool_fields_check(ishape, oshape, &g, kh, kw, pl, pr, sh, sw, fp32);
  if (!is_null_shape(ishape, 4) && !is_null_shape(oshape, 4)) {
    const dim4_t is = dim4_of(ishape), os = dim4_of(oshape);
    if (fp32)
      nodechip_pooling_forward_local(input, output, &is, &os, kh, kw, g.kernel_pt,
                                     g.kernel_pb < rec_pb ? g.kernel_pb : rec_pb, pl, rec_pr, sh, sw,
                                     rec.is_avg_pooling, rec.avg_pooling_mode, nodes, rec.if_relu);
    else
      nodechip_pooling_fix8b_forward_local(input, 0, 0, output, &is, &os, kh, kw, g.kernel_pt, g.kernel_pb, pl, pr,
                                           sh, sw, 0, 0, rec.is_avg_pooling ? 1 : 0, rec.avg_pooling_mode, 0, 0, 0,
                                           rec.fix8b_opt0, 0, 0, rec.fix8b_opt1, rec.if_relu, nodes);
  }
  info.id = op.output_id;
  set_output_window(&info, &g);
  info.shape[2] = OH;
  info.shape[3] = ow;
  info.dtype = ctx->middle_value->data_size;  // the type its kernels wrote
  dynamic_context_local_set_output_info(ctx, slot, &info, output);
}

void dynamic_upsample_layer_ctrl(dynamic_context_t *ctx, dynamic_pipe_info_t *slot, cmd_id_node_t *nodes) {
  upsample_param_t rec;
  dynamic_context_read_record(ctx, &rec, sizeof(rec));
  WORDS_OF({LOCAL_WORD_INPUT_ID, 1, 0}, {LOCAL_WORD_INPUT, 1, 0}, {LOCAL_WORD_OUTPUT_ID, 1, 0},
           {LOCAL_WORD_OUTPUT, 1, 0});
  local_operands_t op;
  local_words_read(ctx, slot, words, word_count, &op);
  const u32 input = op.input, output = op.output;
  const i32 f = (i32)rec.factor;
  ASSERT(f > 0, "upsample factor %d", (int)f);
  local_tensor_info_t &info = op.info;
  const int *shape = op.shape;
  local_get_input_info(ctx->is_h_split, slot, op.input_id, op.shape, &op.info);
  // By 1 the kernels copy element by element: the output may lie over the input.
  local_overlap_declare(ctx, f == 1 ? LOCAL_KERNEL_UPSAMPLE_1 : LOCAL_KERNEL_UPSAMPLE, LOCAL_INPUT_FIRST, op.input_id);
  // The slice's output, and the record's window and extents times f, in int.
  local_check_extents("output", shape[0], shape[1], (i64)shape[2] * f, (i64)shape[3] * f, op.output_id);
  ASSERT((i64)info.window_rows * f <= INT32_MAX && (info.dims <= 2 || local_fits_int((i64)info.shape[2] * f)) &&
             (info.dims <= 3 || local_fits_int((i64)info.shape[3] * f)),
         "upsample by %d of %u rows", (int)f, (unsigned)info.window_rows);
  const int out[4] = {shape[0], shape[1], shape[2] * f, shape[3] * f};
  if (!is_null_shape(shape, 4)) {
    const dim4_t is = dim4_of(shape), os = dim4_of(out);
    if (ctx->middle_value->data_size == DSIZE_FP32)
      nodechip_upsample_forward_local(input, output, &is, &os, f, nodes, (int)rec.upsample_arg0);
    else if (ctx->middle_value->data_size == DSIZE_8)
      nodechip_upsample_fix8b_forward_local(input, output, &is, &os, f, (int)rec.upsample_arg0, (int)rec.upsample_arg1,
                                            0, 0, 0, nodes);
    else
      ASSERT(0);
  }
  info.id = op.output_id;
  info.pad_top *= (u32)f;
  info.h_start *= (u32)f;
  info.window_rows *= (u32)f;
  if (info.dims > 2) info.shape[2] *= f;
  if (info.dims > 3) info.shape[3] *= f;
  info.dtype = ctx->middle_value->data_size;  // the type its kernels wrote
  dynamic_context_local_set_output_info(ctx, slot, &info, output);
}

// ---- Normalisation ----

void dynamic_lrn_layer_ctrl(dynamic_context_t *ctx, dynamic_pipe_info_t *slot, cmd_id_node_t *nodes) {
  lrn_param_t rec;
  dynamic_context_read_record(ctx, &rec, sizeof(rec));
  WORDS_OF({LOCAL_WORD_IDS, 1, 0}, {LOCAL_WORD_INPUT, 1, 0}, {LOCAL_WORD_OUTPUT, 1, 0}, {LOCAL_WORD_BUFFER, 1, 0});
  local_operands_t op;
  const int run = local_operands_read(ctx, slot, words, word_count, &op);
  local_overlap_declare(ctx, is_fp32(ctx) ? LOCAL_KERNEL_LRN_F32 : LOCAL_KERNEL_LRN_FIX8B, LOCAL_INPUT_FIRST,
                        op.input_id);
  if (run) {
    const dim4_t d = dim4_of(op.shape);
    // Float: the squares and their sums, each a tensor of the slice; 8-bit:
    // one item at a time, as float, with the float kernel's two tensors.
    const int fp32 = is_fp32(ctx);
    // The float kernel shifts the squares across lanes by each distance the
    // half-window reaches in one step; the step field holds 15 (the 8-bit
    // kernel sums further distances in steps).
    const int half = ((int)rec.lrn_size - 1) / 2, reach = half < (int)d.c - 1 ? half : (int)d.c - 1;
    if (fp32 && !g_local_group_checked)
      ASSERT(reach <= 15, "local LRN: half-window %d outside the lane shift's 0 to 15", reach);
    dynamic_context_local_scratch_place(
        ctx, op.buffer, dynamic_local_tensor_bytes(op.buffer, 0, fp32 ? 2 * (i64)d.n : 3, d.c, d.h, d.w), d.c);
    if (fp32)
      nodechip_lrn_forward_local(op.input, op.output, op.buffer, &d, rec.alpha, rec.lrn_size, rec.beta, rec.k, 0,
                                 &nodes[0], &nodes[1]);
    // fix8b_opt0 is the data's sign, as for the global layer; the kernel
    // works one item at a time (mode 0, the smaller scratch).
    else if (has_readers_left(&op.info))
      nodechip_lrn_fix8b_forward_local_keep_input(op.input, op.output, op.buffer, &d, rec.alpha, rec.lrn_size,
                                                  rec.beta, rec.k, 0, 0, &nodes[0], &nodes[1], rec.fix8b_opt0 != 0,
                                                  rec.fix8b_f0, rec.fix8b_f1);
    else
      nodechip_lrn_fix8b_forward_local(op.input, op.output, op.buffer, &d, rec.alpha, rec.lrn_size, rec.beta, rec.k,
                                       0, 0, &nodes[0], &nodes[1], rec.fix8b_opt0 != 0, rec.fix8b_f0, rec.fix8b_f1);
  }
  local_operands_set_written_output(ctx, slot, &op);
}

// The 8-bit batch normalisation and scale compute in one 16-bit tensor of
// the slice.
static void local_bnscale_scratch_place(dynamic_context_t *ctx, u32 buffer, const int *s) {
  const i64 bytes = dynamic_local_tensor_bytes(0, 1, ((i64)s[0] + 1) / 2, s[1], s[2], s[3]);
  dynamic_context_local_scratch_place(ctx, buffer, bytes, s[1]);
}

void dynamic_batchnorm_layer_ctrl(dynamic_context_t *ctx, dynamic_pipe_info_t *slot, cmd_id_node_t *nodes) {
  batchnorm_param_t rec;
  dynamic_context_read_record(ctx, &rec, sizeof(rec));
  const int fp32 = is_fp32(ctx);
  // Operands: mean, variance, and for fixed point the shifts.
  WORDS_OF({LOCAL_WORD_IDS, 1, 0}, {LOCAL_WORD_INPUT, 1, 0}, {LOCAL_WORD_OPERAND, 1, 0}, {LOCAL_WORD_OPERAND, 1, 1},
           {LOCAL_WORD_OUTPUT, 1, 0}, {LOCAL_WORD_BUFFER, !fp32, 0}, {LOCAL_WORD_OPERAND, !fp32, 2});
  local_operands_t op;
  const int runs = local_operands_read(ctx, slot, words, word_count, &op);
  local_overlap_declare(ctx, LOCAL_KERNEL_BATCHNORM, LOCAL_INPUT_FIRST, op.input_id);
  if (runs) {
    const int *s = op.shape;
    const u32 mean = op.operand[0], variance = op.operand[1], shift = op.operand[2];
    if (fp32) {
      nodechip_batchnorm_layer_local(op.input, op.output, mean, variance, s[0], s[1], s[2], s[3], 0, 0,
                                     rec.if_relu != 0, 0, nodes);
    } else {
      local_bnscale_scratch_place(ctx, op.buffer, s);
      nodechip_bnscale_fix8b_forward_local(op.input, op.buffer, mean, variance, shift, op.output, s[0], s[1], s[2],
                                           s[3], rec.fix8b_opt[0], rec.fix8b_opt[1], rec.fix8b_opt[2], 3, 3, 3,
                                           rec.if_relu, rec_relu_cap(__func__, rec.fix8b_f0), nodes);
    }
  }
  local_operands_set_written_output(ctx, slot, &op);
}

void dynamic_scale_layer_ctrl(dynamic_context_t *ctx, dynamic_pipe_info_t *slot, cmd_id_node_t *nodes) {
  scale_param_t rec;
  dynamic_context_read_record(ctx, &rec, sizeof(rec));
  const int fp32 = is_fp32(ctx);
  // Operands: scale, bias (with scale_flag), and for fixed point the shifts.
  WORDS_OF({LOCAL_WORD_IDS, 1, 0}, {LOCAL_WORD_INPUT, 1, 0}, {LOCAL_WORD_OPERAND, 1, 0},
           {LOCAL_WORD_OPERAND, rec.scale_flag != 0, 1}, {LOCAL_WORD_OUTPUT, 1, 0}, {LOCAL_WORD_BUFFER, !fp32, 0},
           {LOCAL_WORD_OPERAND, !fp32, 2});
  local_operands_t op;
  local_words_read(ctx, slot, words, word_count, &op);
  i32 shape_axis = rec.shape_axis;
  if (shape_axis < 0) shape_axis += (i32)rec.shape_axis_num;
  ASSERT(shape_axis >= 0 && shape_axis < 4);
  local_get_input_info(ctx->is_h_split, slot, op.input_id, op.shape, &op.info);
  local_overlap_declare(ctx, LOCAL_KERNEL_SCALE, LOCAL_INPUT_FIRST, op.input_id);
  if (!is_null_shape(op.shape, 4)) {
    const int *s = op.shape;
    const u32 scale = op.operand[0], bias = op.operand[1], shift = op.operand[2];
    const dim4_t d = dim4_of(s);
    int sshape[4] = {1, 1, 1, 1};
    sshape[shape_axis] = s[shape_axis];
    const dim4_t sd = dim4_of(sshape);
    if (fp32) {
      nodechip_scale_forward_local(op.input, scale, bias, op.output, &d, &sd, rec.scale_flag != 0, rec.if_relu, 0, 1,
                                   1, nodes);
    } else {
      local_bnscale_scratch_place(ctx, op.buffer, s);
      nodechip_bnscale_fix8b_forward_local(op.input, op.buffer, scale, bias, shift, op.output, s[0], s[1], s[2], s[3],
                                           rec.fix8b_opt[0], rec.fix8b_opt[1], rec.fix8b_opt[2], 1, 1, 1,
                                           rec.if_relu, rec_relu_cap(__func__, rec.fix8b_f0), nodes);
    }
  }
  local_operands_set_written_output(ctx, slot, &op);
}

void dynamic_normalize_layer_ctrl(dynamic_context_t *ctx, dynamic_pipe_info_t *slot, cmd_id_node_t *nodes) {
  normalize_param_t rec;
  dynamic_context_read_record(ctx, &rec, sizeof(rec));
  WORDS_OF({LOCAL_WORD_IDS, 1, 0}, {LOCAL_WORD_INPUT, 1, 0}, {LOCAL_WORD_OPERAND, rec.channel_shared == 0, 0},
           {LOCAL_WORD_OUTPUT, 1, 0}, {LOCAL_WORD_BUFFER, 1, 0});
  local_operands_t op;
  const int run = local_operands_read(ctx, slot, words, word_count, &op);
  local_overlap_declare(ctx, is_fp32(ctx) ? LOCAL_KERNEL_NORMALIZE_F32 : LOCAL_KERNEL_NORMALIZE_FIX8B,
                        LOCAL_INPUT_FIRST, op.input_id);
  if (run) {
    // Across the spatial axes the sum of squares takes every row of the
    // item: rows cut across row slices cannot be normalized slice by slice.
    if (rec.norm_flag && ctx->is_h_split) {
      int whole[4];
      local_whole_extents(&op.info, op.shape, whole);
      ASSERT(!rows_cut(op.shape, whole), "across the spatial axes over rows %d of %d", op.shape[2], whole[2]);
    }
    const dim4_t d = dim4_of(op.shape);
    const u32 scale = op.operand[0];
    // Float: the sums of squares, a tensor of the slice; 8-bit: one item at
    // a time, as float, with the float kernel's tensor after it.
    dynamic_context_local_scratch_place(
        ctx, op.buffer, dynamic_local_tensor_bytes(op.buffer, is_fp32(ctx), is_fp32(ctx) ? d.n : 2, d.c, d.h, d.w),
        d.c);
    if (is_fp32(ctx))
      nodechip_normalize_forward_local(op.input, op.output, op.buffer, scale, &d, rec.norm_flag, rec.channel_shared,
                                       rec.norm_arg0, rec.norm_arg1, rec.norm_opt, nodes);
    else if (has_readers_left(&op.info))
      nodechip_normalize_fix8b_forward_local_keep_input(op.input, op.output, op.buffer, scale, &d, rec.norm_flag,
                                                        rec.channel_shared, rec.norm_arg0, rec.norm_arg1,
                                                        rec.norm_opt, rec.fix8b_opt[0], rec.fix8b_opt[1], nodes);
    else
      nodechip_normalize_fix8b_forward_local(op.input, op.output, op.buffer, scale, &d, rec.norm_flag,
                                             rec.channel_shared, rec.norm_arg0, rec.norm_arg1, rec.norm_opt,
                                             rec.fix8b_opt[0], rec.fix8b_opt[1], nodes);
  }
  local_operands_set_written_output(ctx, slot, &op);
}
