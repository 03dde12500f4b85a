// What the local controllers' family files share: the common pattern (the
// words after a layer's record read into one set of operands, the input's
// slice record taken, the output registered) and the rules that carry a
// slice's rows into its output record. The windows of convolution,
// deconvolution and pooling are in interp/local_ctrl.h; the controllers are
// in local_cnn_ctrl.cpp, local_eltwise_ctrl.cpp and local_shape_ctrl.cpp,
// the common pattern and the function map in local_ctrl.cpp.
#pragma once

#include "cmd/tensor_shape.h"
#include "interp/local_ctrl.h"

static inline dim4_t dim4_of(const int s[4]) {
  dim4_t d = {s[0], s[1], s[2], s[3]};
  return d;
}

// ---- Slice rules ----

// The whole tensor's extents (n, c, h, w) folded as the slice shape folds
// them: a slice may hold only part of the batch (a batch slice) or of the
// rows (under is_h_split); the record keeps the tensor's.
static inline void local_whole_extents(const local_tensor_info_t *record, const int slice[4], int whole[4]) {
  whole[0] = record->dims > 0 ? record->shape[0] : slice[0];
  whole[1] = slice[1];
  whole[2] = record->dims > 2 && record->dims <= DYNAMIC_MAX_DIMS ? record->shape[2] : slice[2];
  whole[3] = slice[3];
}

// Whether the slice holds only part of the tensor's rows.
static inline int rows_cut(const int slice[4], const int whole[4]) { return slice[2] < whole[2]; }

// Whether later layers of the slice still read the input whose record was
// just taken (the record as it was before this read): a kernel that would
// overwrite it must keep it.
static inline int has_readers_left(const local_tensor_info_t *input) { return input->consume_count > 1; }

// The output's window in the slice, as the geometry places it.
static inline void set_output_window(local_tensor_info_t *info, const dynamic_conv_geometry_t *g) {
  info->pad_top = (u32)g->out_pad_top;
  info->h_start = (u32)g->out_h_start;
  info->window_rows = (u32)g->out_window_rows;
}

// Refuses a slice of n items of c channels of h x w elements (the operand
// `what` of tensor `id`) that no lane's local memory could hold, or a
// negative extent: the kernels size planes and strides from these in int.
// (In line: the usual slice, every extent below 2^16, passes in 32-bit
// arithmetic without a call; the rest go to local_check_extents_wide.)
extern "C" void local_check_extents_wide(const char *what, i64 n, i64 c, i64 h, i64 w, u32 id);
static inline __attribute__((always_inline)) void local_check_extents(const char *what, i64 n, i64 c, i64 h, i64 w,
                                                                      u32 id) {
  if (g_local_group_checked) return;  // the same extents passed in the group's check
  // Items and rows below 2^15 each, the plane below 2^32: no product
  // overflows.
  if ((u64)n <= 0xffffu && (u64)c <= 0xffffu && (u64)h <= 0xffffu && (u64)w <= 0xffffu) {
    const u32 items = n > 4 ? ((u32)n + 3) / 4 : 1, rows = c > NPU_NUM ? ((u32)c + NPU_NUM - 1) / NPU_NUM : 1;
    const u32 plane = h > 0 && w > 0 ? (u32)h * (u32)w : 1;
    const u32 words = LOCAL_MEM_SIZE / 4;
    if (plane <= words && (u64)(items * rows) * ((plane + EU_NUM - 1) / EU_NUM * EU_NUM) <= words) return;
  }
  local_check_extents_wide(what, n, c, h, w, id);
}

// A layer of several inputs reads the slice of `id` too (its record is read
// for the last time by this layer as by any other; `taken_id`'s record is
// already taken): a slice the slot does not list is refused when `required`.
// Its kernel reads it in the slice shape `shape` of `taken_id` (n, c, h, w):
// a slice of another shape is refused, naming the `layer`.
extern "C" void local_take_other_input(dynamic_context_t *ctx, dynamic_pipe_info_t *slot, u32 id, u32 taken_id,
                                       int required, const int shape[4], const char *layer);

// Whether a value computed in 64 bits from record fields fits an int.
static inline int local_fits_int(i64 v) { return v >= INT32_MIN && v <= INT32_MAX; }

// ---- The common pattern ----

// The words that follow a local layer's parameters, as one layer's
// description lists them in stream order.
typedef enum {
  LOCAL_WORD_IDS,        // input id << 16 | output id
  LOCAL_WORD_INPUT_ID,   // the input id, a whole word
  LOCAL_WORD_OUTPUT_ID,  // the output id, a whole word
  LOCAL_WORD_INPUT,      // the input's local address
  LOCAL_WORD_OUTPUT,     // the output's local address
  LOCAL_WORD_BUFFER,     // a scratch address for the kernel
  LOCAL_WORD_OPERAND,    // a further local address, into operand[index]
  LOCAL_WORD_OPERAND_ID, // a further input id, into operand_id[index]
  LOCAL_WORD_ADDRESS,    // a further local address into operand[index] that the
                         // kernel may leave unread (its scratch, or an operand
                         // its mode does not read): the controller notes its read
  LOCAL_WORD_UNUSED,     // a word read past
} local_word_kind_t;

// Bytes, so that a controller's list is built with a few word stores (a list
// of wider, mostly zero fields is cleared through a library call first).
typedef struct {
  u8 kind;     // local_word_kind_t
  u8 present;  // 0: the word is not in the stream for this layer
  u8 index;    // LOCAL_WORD_OPERAND: its slot
} local_word_t;

#define LOCAL_MAX_OPERANDS 4

typedef struct {
  u32 input_id, output_id;
  u32 input, output, buffer;
  u32 operand[LOCAL_MAX_OPERANDS];
  u32 operand_id[LOCAL_MAX_OPERANDS];
  local_tensor_info_t info;  // the input's slice record
  int shape[4];              // the input slice's (n, c, h, w)
} local_operands_t;

extern "C" {

// Reads the words `words` describes (those present) into `op`; in a local
// group's check, each address word naming an input by its id lies in that
// input's slice of `slot`.
void local_words_read(dynamic_context_t *ctx, dynamic_pipe_info_t *slot, const local_word_t *words, u32 count,
                      local_operands_t *op);
}

// The common pattern: reads the words `words` describes and takes the input's
// slice record; 1 when the slice is not null, so the kernel runs.
static inline int local_operands_read(dynamic_context_t *ctx, dynamic_pipe_info_t *slot, const local_word_t *words,
                                      u32 count, local_operands_t *op) {
  local_words_read(ctx, slot, words, count, op);
  local_get_input_info(ctx->is_h_split, slot, op->input_id, op->shape, &op->info);
  return !is_null_shape(op->shape, 4);
}

// Registers the output slice with the input's geometry (also when the kernel
// was skipped).
static inline void local_operands_set_output(dynamic_context_t *ctx, dynamic_pipe_info_t *slot,
                                             local_operands_t *op) {
  local_set_output(ctx, slot, op->output_id, op->output, &op->info, op->shape);
}

// The same for a layer whose kernels write elements of its data size: the
// output's record takes that type, whatever its input's record held.
static inline void local_operands_set_written_output(dynamic_context_t *ctx, dynamic_pipe_info_t *slot,
                                                     local_operands_t *op) {
  op->info.dtype = ctx->middle_value->data_size;
  local_operands_set_output(ctx, slot, op);
}

#define WORDS_OF(...) \
  const local_word_t words[] = {__VA_ARGS__}; \
  const u32 word_count = (u32)(sizeof(words) / sizeof(words[0]))

static inline int is_fp32(const dynamic_context_t *ctx) { return ctx->middle_value->data_size == DSIZE_FP32; }

// A layer over an input of no element (an extent 0: it issues no command)
// registers an output of some only with bytes no command of this run wrote
// (windows of padding alone, a bias over no channel, a reduction over an
// empty axis): refused before the group, naming both tensors.
void local_input_of_no_element_check(const char *layer, const int ishape[4], const int oshape[4], u32 input_id,
                                     u32 output_id);
