// Local layer controllers: the common pattern, the slice geometry of the
// windows, and the function map. The controllers stand one file per family:
// local_cnn_ctrl.cpp (convolution, deconvolution, pooling, upsample and the
// normalisations), local_eltwise_ctrl.cpp (element-wise, activation, binary
// and conversion layers), local_shape_ctrl.cpp (reorg, strided slice,
// concat, tile, pad, reduce).
#include "interp/local_ctrl.h"

#include <string.h>

#include "cmd/bd_desc.h"
#include "cmd/conv_window.h"
#include "cmd/local_mem.h"
#include "interp/local_ctrl_common.h"
#include "runtime/api/dispatch.h"
#include "runtime/services.h"

// ---- Slice records ----

i32 local_slice_rows(const local_tensor_info_t *record, int is_h_split) {
  return local_slice_rows_inline(record, is_h_split);
}

void local_get_input_info(int is_h_split, dynamic_pipe_info_t *slot, u32 id, int shape[4],
                          local_tensor_info_t *record) {
  local_tensor_node_find(slot->list, id, record);
  // The local kernels read each item's channels in turn; only the store
  // reads a slice laid out as channel groups of the whole slot.
  ASSERT(record->groups_apart == 0, "tensor %u laid out as %u channel groups", (unsigned)id,
         (unsigned)record->groups_apart);
  const u32 dims = record->dims > DYNAMIC_MAX_DIMS ? DYNAMIC_MAX_DIMS : record->dims;
  i32 c = dims > 1 ? record->shape[1] : 1;
  i32 h = dims > 2 ? record->shape[2] : 1;
  // The trailing extents fold into w in 64 bits; the bound below keeps it an int.
  i64 wide = 1;
  for (u32 i = 3; i < dims; i++) {
    wide *= record->shape[i];
    if (wide > INT32_MAX || wide < 0) {
      wide = -1;
      break;
    }
  }
  const i32 w = (i32)wide;
  h = local_slice_rows_inline(record, is_h_split);
  i32 n = (i32)slot->n_slice;
  if (dims > 0 && (i64)slot->n_start + n > record->shape[0]) {
    n = (i64)record->shape[0] - slot->n_start < 0 ? -1 : record->shape[0] - (i32)slot->n_start;
    // A record of one item is read by every slot past it, the slot just
    // past it too (an operand of no items there would leave a broadcast
    // kernel's lane copy unmade while its binary command still reads it).
    if (n <= 0) n = record->shape[0] == 1 ? 1 : 0;
  }
  local_check_extents("input", n, c, h, w, id);
  shape[0] = n;
  shape[1] = c;
  shape[2] = h;
  shape[3] = w;
}

void local_take_other_input(dynamic_context_t *ctx, dynamic_pipe_info_t *slot, u32 id, u32 taken_id, int required,
                            const int shape[4], const char *layer) {
  if (id == taken_id) return;
  if (!required) {
    const local_tensor_node_t *n = slot->list->first;
    while (n != nullptr && n->info.id != id) n = n->next;
    if (n == nullptr) return;
  }
  local_tensor_info_t record;
  int s[4];
  local_get_input_info(ctx->is_h_split, slot, id, s, &record);
  if (g_local_group_checked) return;  // the same shapes passed in the group's check
  // The kernel reads it in `shape`, lane by lane: a slice of another shape
  // lays its items, channels and rows elsewhere, and bytes the kernel takes
  // would be another element's or nothing's.
  ASSERT(s[0] == shape[0] && s[1] == shape[1] && s[2] == shape[2] && s[3] == shape[3],
         "local %s reads its input tensor %u as %d x %d x %d x %d (items, channels, rows, columns), the slice of "
         "tensor %u, where the slice of tensor %u holds %d x %d x %d x %d: its inputs must be of one shape",
         layer, (unsigned)id, shape[0], shape[1], shape[2], shape[3], (unsigned)taken_id, (unsigned)id, s[0], s[1],
         s[2], s[3]);
}

void local_check_extents_wide(const char *what, i64 n, i64 c, i64 h, i64 w, u32 id) {
  if (g_local_group_checked) return;  // the same extents passed in the group's check
  // Each factor counts as at least one, so that an empty slice's other
  // extents are bounded too; four items to a word and channels from lane 0
  // are the least a slice can take.
  const i64 items = n > 4 ? ceil_div(n, 4) : 1, rows = c > NPU_NUM ? ceil_div(c, NPU_NUM) : 1;
  const i64 plane = h > 0 && w > 0 ? api_mul(h, w) : 1;
  const i64 bytes = api_mul(api_mul(api_mul(items, rows), align_up(plane, EU_NUM)), 4);
  ASSERT_AS("local_check_extents", n >= 0 && c >= 0 && h >= 0 && w >= 0 && bytes <= LOCAL_MEM_SIZE,
            "%s slice of tensor %u: %lld x %lld x %lld x %lld past a lane's local memory", what, (unsigned)id,
            (long long)n, (long long)c, (long long)h, (long long)w);
}

void local_conv_fields_check(const local_conv_fields_t *f) {
  if (g_local_group_checked) return;  // the same window passed in the group's check
  conv_fields_check(f);
}

void local_set_output(dynamic_context_t *ctx, dynamic_pipe_info_t *slot, u32 output_id, u32 output_address,
                      local_tensor_info_t *record, const int shape[4]) {
  (void)shape;
  record->id = output_id;
  dynamic_context_local_set_output_info(ctx, slot, record, output_address);
}

// ---- Geometry ----

// a / b for a >= 0 and b > 0. The core has no divider: a unit or power-of-two
// divisor (the usual strides) is a shift, a quotient of 32-bit operands a
// 32-bit division (or shift: the usual operands are 32-bit), and only the rest
// pays the 64-bit routine.
static inline i64 quotient(i64 a, i64 b) {
  if (b <= 0xffffffffll) {
    const u32 d = (u32)b;
    if (a <= 0xffffffffll) return (d & (d - 1)) == 0 ? (i64)((u32)a >> __builtin_ctz(d)) : (i64)((u32)a / d);
    if ((d & (d - 1)) == 0) return a >> __builtin_ctz(d);
  }
  return a / b;
}

static i32 div_or_zero(i64 a, i64 b) { return a < 0 || b <= 0 ? 0 : (i32)quotient(a, b); }

// The rows the output slice record of `g` holds, by the one rule (as
// local_slice_rows reads the record set_output_window writes).
static i32 rows_held(const dynamic_conv_geometry_t *g) {
  return local_h_split_rows(g->OH, (u32)g->out_pad_top, (u32)g->out_h_start, (u32)g->out_window_rows);
}

// The rows of an h-split window that lie inside the input (the window's rows
// past its pad_top rows of padding, from row h_start), and the bottom padding
// the kernel still takes: none unless the window reaches past the input, then
// at most the rows it reaches past.
static i32 window_rows_inside(const dynamic_conv_geometry_in_t *in, i32 pad_bottom, i32 *kernel_pb) {
  i32 r = in->window_rows - in->pad_top;
  if ((i64)r + in->h_start > in->H) {
    const i32 over = r + in->h_start - in->H;
    *kernel_pb = pad_bottom < over ? pad_bottom : over;
    r = in->H - in->h_start;
  } else {
    *kernel_pb = 0;
  }
  return r < 0 ? 0 : r;
}

void dynamic_conv_geometry_of(dynamic_conv_geometry_t *g, const dynamic_conv_geometry_in_t *in, int is_h_split) {
  // Every other field is set on both paths below.
  g->kernel_pl = 0;
  g->kernel_pr = 0;
  ASSERT(in->sh > 0 && in->sw > 0, "strides %d, %d", (int)in->sh, (int)in->sw);
  g->ow = div_or_zero((i64)in->W + in->pl + in->pr - in->ew, in->sw) + 1;
  g->OH = div_or_zero((i64)in->H + in->pt + in->pb - in->eh, in->sh) + 1;
  if (!is_h_split) {
    g->out_pad_top = 0;
    g->out_h_start = 0;
    g->out_window_rows = g->OH;
    g->kernel_pt = in->pt;
    g->kernel_pb = in->pb;
    g->r = in->H;
    g->oh = g->OH;
    return;
  }
  const i32 Pi = in->pad_top, s = in->h_start;
  if (in->pt < Pi) {
    g->out_pad_top = div_or_zero(Pi - in->pt, in->sh);
    g->out_h_start = 0;
    g->kernel_pt = in->pt;
  } else if (Pi == 0) {
    g->out_h_start = div_or_zero((i64)in->pt + s, in->sh);
    g->out_pad_top = 0;
    g->kernel_pt = 0;
  } else {
    g->out_h_start = div_or_zero(in->pt - Pi, in->sh);
    g->out_pad_top = 0;
    g->kernel_pt = Pi;
  }
  g->out_window_rows = div_or_zero((i64)in->window_rows - in->eh, in->sh) + 1;
  g->r = window_rows_inside(in, in->pb, &g->kernel_pb);
  // A slice whose rows and kernel paddings are fewer than one window
  // computes no row (its kernel is skipped), not one.
  const i64 span = (i64)g->kernel_pt + g->kernel_pb + g->r - in->eh;
  g->oh = span < 0 ? 0 : div_or_zero(span, in->sh) + 1;
  // The output record must hold exactly the rows the kernel writes: a slice
  // record no consistent cut gives (padding rows above the first slice past
  // the layer's own that are not whole strides) is refused before the
  // group's first command.
  const i32 held = rows_held(g);
  if (g->r == 0 && held > 0) {
    // The slice's windows lie wholly in the top or bottom padding: its rows
    // are the padding's values, computed over one input row none of the
    // windows reaches, with every window in the kernel's top padding.
    g->r = 1;
    g->kernel_pt = conv_padding_lead(held, in->sh, in->eh);
    g->kernel_pb = 0;
    g->oh = held;
  }
  const i32 written = g->r > 0 ? g->oh : 0;
  ASSERT(held == written,
         "window of %d x %d, stride %d, pads %d, %d over rows [%d, +%d) behind %d rows of padding of %d: its output "
         "slice holds %d rows from row %d, its kernel writes %d",
         (int)in->eh, (int)in->ew, (int)in->sh, (int)in->pt, (int)in->pb, (int)in->h_start,
         (int)(in->window_rows - in->pad_top), (int)in->pad_top, (int)in->H, (int)held, (int)g->out_h_start,
         (int)written);
}

i32 dynamic_pool_output_extent(i32 extent, i32 pad_lo, i32 pad_hi, i32 kernel, i32 stride, u32 ceil_mode) {
  ASSERT(stride > 0, "pooling stride %d", (int)stride);
  const i64 dividend = (i64)extent + pad_lo + pad_hi - kernel;
  if (dividend < 0) return 1;
  const i64 q = quotient(dividend, stride), r = dividend - q * stride;
  if (ceil_mode == 1) return (i32)(q + 1 + (r != 0 ? 1 : 0));
  if (ceil_mode == 2) return (i32)(r != 0 && stride * (q + 1) < (i64)extent + pad_lo ? q + 2 : q + 1);
  return (i32)(q + 1);
}

void dynamic_deconv_geometry_of(dynamic_conv_geometry_t *g, const dynamic_conv_geometry_in_t *in, i32 oph, i32 opw,
                                int is_h_split, int fp32) {
  memset(g, 0, sizeof(*g));
  ASSERT(in->sh > 0 && in->sw > 0, "strides %d, %d", (int)in->sh, (int)in->sw);
  const i32 sh = in->sh, sw = in->sw, eh = in->eh, ew = in->ew;
  g->OH = sh * (in->H - 1) + oph - (in->pt + in->pb) + eh;
  g->ow = sw * (in->W - 1) + opw - (in->pl + in->pr) + ew;
  i32 tp = eh - 1 - in->pt, bp = eh - 1 - in->pb;
  // The transposed left and right paddings travel in pl and pr of the result.
  i32 lp = ew - 1 - in->pl, rp = ew - 1 - in->pr;
  if (!is_h_split) {
    bp += ((tp + bp - eh + g->OH) % sh + sh) % sh;
    if (fp32) rp += ((lp + rp - ew + g->ow) % sw + sw) % sw;
    g->out_pad_top = 0;
    g->out_h_start = 0;
    g->out_window_rows = g->OH;
    g->kernel_pt = tp;
    g->kernel_pb = bp;
    g->r = in->H;
    g->oh = g->OH;
  } else {
    const i32 Pi = in->pad_top, s = in->h_start;
    // Output row o reads the zero-inserted input from its row o - tp: the
    // slice's first input row s lies at sh x s, and the kernel's top padding
    // k places its first output at sh x s + tp - k.
    i32 k;
    if (tp < Pi) {
      g->out_pad_top = sh * (Pi - tp);
      k = tp;
    } else if (Pi == 0) {
      k = 0;
    } else {
      k = Pi;
    }
    g->out_h_start = sh * s + tp - k;
    tp = k;
    // The window's rows past the input's last row: the rows of padding below
    // the tensor that this layer and the windowed layers after it take.
    const i64 past = (i64)in->window_rows - in->pad_top + s - in->H;
    g->r = window_rows_inside(in, bp, &bp);
    g->kernel_pt = tp;
    // Output rows before `within` end within the input; the window's rows
    // past the input's last row reach sh x past rows further.
    const i64 within = (i64)sh * (in->H - 1) + 1 - in->pt;
    // The slice whose window reaches past the input's last row runs on as far
    // as its window reaches, at most to the output's last row: its bottom
    // padding also takes the rows the output padding adds, but no row its
    // window leaves (those the layers after it drop), which the buffers after
    // it do not hold. With stride 1 and no output padding this is the
    // window's rows, min(bp, past). A slice whose window ends at the input's
    // last row computes its window's rows only, as a convolution's does: the
    // rows its window leaves are the next slice's.
    if (past > 0) {
      const i32 natural = sh * (g->r - 1) + 2 - eh + tp;
      const i64 reach = within + past * sh;
      const i64 end = reach < g->OH ? reach : g->OH;
      const i64 pb_end = end - g->out_h_start - natural;
      bp = pb_end > 0 ? (i32)pb_end : 0;
    }
    g->kernel_pb = bp;
    g->oh = sh * (g->r - 1) + 2 - eh + tp + bp;
    if (g->oh < 0) g->oh = 0;
    // A later reader takes window_rows - pad_top rows, at most to the
    // tensor's end: exactly the slice's. On the last slice the window goes on
    // past the output's last row, as a convolution's does, by the rows of
    // padding it leaves the windowed layers after it: the window's rows past
    // the input span sh x past zero-inserted rows, of which the output's own
    // bottom padding (and output padding) takes OH less the rows that end
    // within the input.
    i64 left = 0;
    if (past > 0) {
      left = past * sh - ((i64)g->OH - within);
      if (left < 0) left = 0;
    }
    const i64 window = (i64)g->out_pad_top + g->oh + left;
    g->out_window_rows = window > 0x7fffffff ? 0x7fffffff : (i32)window;
  }
  g->kernel_pl = lp;
  g->kernel_pr = rp;
}

// ---- The common pattern ----

// Clears the ids and addresses only: `info` and `shape` are the input slice's,
// set by local_get_input_info (a clear here would be a library call per layer).
void local_words_read(dynamic_context_t *ctx, dynamic_pipe_info_t *slot, const local_word_t *words, u32 count,
                      local_operands_t *op) {
  // The listed slices the operand words name (those of taken_mask; the
  // rest name constants), which operand ids the words give, whether an
  // input address and id are given.
  u32 taken[LOCAL_MAX_OPERANDS];
  u32 taken_mask = 0, with_id = 0, input_word = 0, input_named = 0;
  op->input_id = op->output_id = 0;
  op->input = op->output = op->buffer = 0;
  // (Word by word: a loop would become two library calls.)
  static_assert(LOCAL_MAX_OPERANDS == 4, "the operands cleared below");
  op->operand[0] = op->operand[1] = op->operand[2] = op->operand[3] = 0;
  op->operand_id[0] = op->operand_id[1] = op->operand_id[2] = op->operand_id[3] = 0;
  for (u32 i = 0; i < count; i++) {
    if (!words[i].present) continue;
    const u32 w = dynamic_context_read_u32_inline(ctx);
    switch ((local_word_kind_t)words[i].kind) {
      case LOCAL_WORD_IDS:
        op->input_id = w >> 16;
        op->output_id = w & 0xffff;
        input_named = 1;
        break;
      case LOCAL_WORD_INPUT_ID:
        op->input_id = w;
        input_named = 1;
        break;
      case LOCAL_WORD_OUTPUT_ID:
        op->output_id = w;
        break;
      case LOCAL_WORD_INPUT:
        op->input = w;
        input_word = 1;
        break;
      case LOCAL_WORD_OUTPUT:
        op->output = w;
        break;
      case LOCAL_WORD_BUFFER:
        op->buffer = w;
        break;
      case LOCAL_WORD_OPERAND:
        ASSERT(words[i].index < LOCAL_MAX_OPERANDS);
        op->operand[words[i].index] = w;
        // Weights, biases, tables, slopes or a slice: constants read by
        // address must still hold what their load laid there.
        {
          const i64 t = dynamic_context_local_operand_read(ctx, w, words[i].index);
          const u32 bit = 1u << words[i].index;
          taken[words[i].index] = (u32)t;
          taken_mask = t >= 0 ? taken_mask | bit : taken_mask & ~bit;
        }
        break;
      case LOCAL_WORD_ADDRESS:
        ASSERT(words[i].index < LOCAL_MAX_OPERANDS);
        op->operand[words[i].index] = w;
        break;
      case LOCAL_WORD_OPERAND_ID:
        ASSERT(words[i].index < LOCAL_MAX_OPERANDS);
        op->operand_id[words[i].index] = w;
        with_id |= 1u << words[i].index;
        break;
      case LOCAL_WORD_UNUSED:
        break;
    }
  }
  // An address given with an id lies in that tensor's slice; an operand word
  // naming a listed slice names the one its id gives: without one, the
  // input's where no input word reads the input (else it names constants,
  // which no listed slice is: named 0 never matches a slice taken).
  if (input_word && input_named) dynamic_context_local_input_word(ctx, slot, op->input_id, op->input);
  for (u32 m = taken_mask; m != 0; m &= m - 1) {
    const u32 i = (u32)__builtin_ctz(m);
    const int by_id = (with_id >> i) & 1;
    if (by_id || input_named)
      dynamic_context_local_operand_names(ctx, i, op->operand[i], taken[i],
                                          by_id ? (i64)op->operand_id[i] : input_word ? -1 : (i64)op->input_id);
  }
}

void local_input_of_no_element_check(const char *layer, const int ishape[4], const int oshape[4], u32 input_id,
                                     u32 output_id) {
  ASSERT(g_local_group_checked || !is_null_shape(ishape, 4) || is_null_shape(oshape, 4),
         "local %s of input tensor %u of %d x %d x %d x %d (no element) into output tensor %u of %d x %d x %d x %d: "
         "no command would write the output",
         layer, (unsigned)input_id, ishape[0], ishape[1], ishape[2], ishape[3], (unsigned)output_id, oshape[0],
         oshape[1], oshape[2], oshape[3]);
}

// ---- The function map ----

void dynamic_local_func_map_fill(dynamic_local_ctrl_t *map) {
  map[DYNAMIC_LAYER_CONV] = dynamic_conv_layer_ctrl;
  map[DYNAMIC_LAYER_POOLING] = dynamic_pool_layer_ctrl;
  map[DYNAMIC_LAYER_LRN] = dynamic_lrn_layer_ctrl;
  map[DYNAMIC_LAYER_CONCAT] = dynamic_concat_layer_ctrl;
  map[DYNAMIC_LAYER_BATCHNORM] = dynamic_batchnorm_layer_ctrl;
  map[DYNAMIC_LAYER_SCALE] = dynamic_scale_layer_ctrl;
  map[DYNAMIC_LAYER_ELTWISE] = dynamic_eltwise_layer_ctrl;
  map[DYNAMIC_LAYER_PRELU] = dynamic_prelu_layer_ctrl;
  map[DYNAMIC_LAYER_NORMALIZE] = dynamic_normalize_layer_ctrl;
  map[DYNAMIC_LAYER_REORG] = dynamic_reorg_layer_ctrl;
  map[DYNAMIC_LAYER_DECONV] = dynamic_deconv_layer_ctrl;
  map[DYNAMIC_LAYER_MULSHIFT] = dynamic_mulshift_layer_ctrl;
  map[DYNAMIC_LAYER_PAD] = dynamic_pad_layer_ctrl;
  map[DYNAMIC_LAYER_TILE] = dynamic_tile_layer_ctrl;
  map[DYNAMIC_LAYER_SELECT] = dynamic_select_layer_ctrl;
  map[DYNAMIC_LAYER_BROADCAST_BINARY] = dynamic_broadcast_binary_layer_ctrl;
  map[DYNAMIC_LAYER_CONST_BINARY] = dynamic_const_binary_layer_ctrl;
  map[DYNAMIC_LAYER_ELTWISE_BINARY] = dynamic_eltwise_binary_layer_ctrl;
  map[DYNAMIC_LAYER_BIASADD] = dynamic_biasadd_layer_ctrl;
  map[DYNAMIC_LAYER_ACTIVE] = dynamic_active_layer_ctrl;
  map[DYNAMIC_LAYER_REDUCE_FULL] = dynamic_reduce_full_layer_ctrl;
  map[DYNAMIC_LAYER_STRIDE_SLICE] = dynamic_strideslice_layer_ctrl;
  map[DYNAMIC_LAYER_UPSAMPLE] = dynamic_upsample_layer_ctrl;
  map[DYNAMIC_LAYER_DTYPE_CONVERT] = dynamic_dtype_convert_layer_ctrl;
  map[DYNAMIC_LAYER_LUT] = dynamic_lut_layer_ctrl;
  map[DYNAMIC_LAYER_ARITH_SHIFT] = dynamic_arith_shift_layer_ctrl;
}
