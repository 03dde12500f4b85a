// The unary frame and the float activation entries over it.
#include "layers/eltwise/unary.h"

#include "cmd/tensor_ops.h"
#include "runtime/assert.h"
#include "runtime/services.h"

void unary_plan_of(unary_plan_t *plan, int num_buffer) {
  // Each area is b banks of 0x10000 bytes, with b set so that all num_buffer + 3 areas fit in 8
  // banks. For example, num_buffer 1 gives 8/4 = 2 banks, so share is 0x20000, output sits at
  // 0x40000 and scratch 0 at 0x60000. Past 5 buffers b would be 0.
  const int b = 8 / (num_buffer + 3);
  const u32 share = (u32)b * 0x10000u;
  plan->banks = b;
  plan->input[0] = 0;
  plan->input[1] = share;
  plan->output = 2 * share;
  // Every scratch slot gets an address, even those beyond num_buffer; only the first num_buffer
  // are listed in the areas below.
  for (int k = 0; k < UNARY_MAX_BUFFERS; k++) plan->scratch[k] = (u32)(3 + k) * share;
  // The length split is hinted from one area's byte size, so a slice is bounded by what one input
  // or output area holds.
  split_info_hint_by_localmem(&plan->hint, (int)share, 4);
  static const char *const names[3 + UNARY_MAX_BUFFERS] = {"input 0",   "input 1",   "output",   "scratch 0",
                                                           "scratch 1", "scratch 2", "scratch 3", "scratch 4"};
  plan->area_count = 0;
  // Lists the areas in use (two inputs, output, then num_buffer scratches) with name, offset and
  // size, capped at the names table's length.
  for (int i = 0; i < 3 + num_buffer && i < 3 + UNARY_MAX_BUFFERS; i++)
    plan->areas[plan->area_count++] = {names[i], (u32)i * share, share};
}

int active_unary_type(int active_type) {
  static const int types[15] = {UNARY_TANH,  UNARY_SIGMOID, UNARY_PRELU, UNARY_EXP,   UNARY_ELU,
                                UNARY_SQRT,  UNARY_SQUARE,  UNARY_RSQRT, UNARY_ABS,   UNARY_LOG,
                                UNARY_ROUND, UNARY_CEIL,    UNARY_FLOOR, UNARY_SIN,   UNARY_COS};
  // An index outside 0..14 gives -1, which nodechip_active_forward_parallel refuses.
  return active_type >= 0 && active_type < 15 ? types[active_type] : -1;
}

void unary_merge_copies(cmd_id_node_t *node, cmd_id_node_t *move, cmd_id_node_t *compute) {
  // Merging comes first and both copies are then reset to the merged node, so the next command on
  // either engine starts after all earlier ones.
  cmd_id_merge(node, move, compute);
  node->divided = 1;
  *move = *node;
  *compute = *node;
}

void nodechip_unary(u64 input, u64 output, u64 length, int unary_type, const void *params, cmd_id_node_t *node) {
  const unary_context_t *ctx = find_unary_context(unary_type);
  ASSERT_FS(ctx != NULL, "unary_type=%d is not supported!\n", unary_type);
  const int tensor_num = ctx->num_buffer + 3;
  // More than 8 areas would make unary_plan_of's bank count 0, stacking every area at offset 0.
  ASSERT_FS(tensor_num <= 8);
  unary_plan_t plan;
  unary_plan_of(&plan, ctx->num_buffer);
  length_split_t split;
  init_length_split(&split, length, &plan.hint);
  pipeline_info_t pipe;
  // Stage 0 loads a slice, and stage 1 computes and saves it. Slot s picks one of two input areas,
  // so the next load can overlap the current compute.
  pipeline_info_init(&pipe, 2);
  // The offset, shape and strides are kept per slot, so stage 1 uses the values recorded when its
  // slot was loaded.
  u64 offset[2] = {0, 0};
  dim4_t shape[2], lstride[2], gstride[2];
  cmd_id_node_t move = CMD_ID_NODE_NONE, compute = CMD_ID_NODE_NONE;
  cmd_id_divide(node, &move, &compute);
  while (pipeline_info_update(&pipe, update_length_split(&split))) {
    int s;
    if (pipeline_should_work(&pipe, 0, &s)) {
      // The byte offset is 4 bytes per float element, so element offset 1000 gives 4000.
      offset[s] = 4u * split.offset;
      shape[s] = {split.n, split.c, split.h, split.w};
      get_tensor_stride_by_shape(&lstride[s], &shape[s], 1, (int)ctx->eu_align, 4, 0);
      get_tensor_stride_by_shape(&gstride[s], &shape[s], 0, (int)ctx->eu_align, 4, 0);
      tensor_general_load(plan.input[s], input + offset[s], (int)ctx->data_fmt, (int)ctx->eu_align, &shape[s],
                          &lstride[s], &gstride[s], &move);
    }
    if (pipeline_should_work(&pipe, 1, &s)) {
      nodechip_unary_local(plan.input[s], plan.output, plan.scratch, ctx, params, &shape[s], &lstride[s], &compute);
      // Merging before the save makes the save, issued on the move track, follow the compute that
      // fills the output area.
      unary_merge_copies(node, &move, &compute);
      tensor_general_save(plan.output, output + offset[s], (int)ctx->data_fmt, (int)ctx->eu_align, &shape[s],
                          &lstride[s], &gstride[s], &move);
    }
    // The merge at the end of every pass orders the next pass's load after this pass's commands.
    unary_merge_copies(node, &move, &compute);
  }
  node->divided = 1;
}

// Element counts of the n/c/h/w entries, in 64 bits; negative extents (API
// fields of 2^31 or more) are refused.
static u64 count_of(int n, int c, int h, int w) {
  ASSERT_FS(n >= 0 && c >= 0 && h >= 0 && w >= 0);
  return (u64)(u32)n * (u64)(u32)c * (u64)(u32)h * (u64)(u32)w;
}

void nodechip_relu_forward_32bit_parallel(u64 input, u64 output, float negative_slope, float upper_limit, int n,
                                          int c, int h, int w, cmd_id_node_t *node) {
  const float params[2] = {negative_slope, upper_limit};
  // The slope and upper limit are passed in that order as PRELU_N's parameter block.
  nodechip_unary(input, output, count_of(n, c, h, w), UNARY_PRELU_N, params, node);
}

void nodechip_sigmoid_forward_parallel(u64 input, u64 output, int n, int inner, cmd_id_node_t *node) {
  // Sigmoid and tanh take n x inner elements as a flat length, with h and w both 1.
  nodechip_unary(input, output, count_of(n, inner, 1, 1), UNARY_SIGMOID, NULL, node);
}

void nodechip_tanh_forward_parallel(u64 input, u64 output, int n, int inner, cmd_id_node_t *node) {
  nodechip_unary(input, output, count_of(n, inner, 1, 1), UNARY_TANH, NULL, node);
}

void nodechip_absval_forward(u64 input, u64 output, int n, int c, int h, int w, cmd_id_node_t *node) {
  // A slope of -1 turns each negative x into -x, so PRELU yields |x|.
  const float slope = -1.0f;
  nodechip_unary(input, output, count_of(n, c, h, w), UNARY_PRELU, &slope, node);
}

void nodechip_active_forward_parallel(u64 input, u64 output, u64 length, int active_type, const void *params,
                                      cmd_id_node_t *node) {
  const int type = active_unary_type(active_type);
  ASSERT_FS(type >= 0, "Not supported active_type=%d\n", active_type);
  nodechip_unary(input, output, length, type, params, node);
}
