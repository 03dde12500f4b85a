// The interpreter loop: groups in order, global groups through the global map,
// local groups as a software pipeline over slices.
#include "interp/fullnet.h"

#include <stdlib.h>
#include <string.h>

#include "cmd/cmd_framework.h"
#include "cmd/cmd_guard.h"
#include "cmd/cmd_record.h"
#include "interp/device_check.h"
#include "interp/group_store.h"
#include "interp/local_ctrl.h"
#include "interp/move_ctrl.h"
#include "runtime/engine_wait.h"
#include "runtime/profile.h"
#include "runtime/services.h"

dynamic_global_ctrl_t global_func_map[DYNAMIC_LAYER_TYPE_NUM];
dynamic_local_ctrl_t local_func_map[DYNAMIC_LAYER_TYPE_NUM];
dynamic_gdma_ctrl_t gdma_func_map[DYNAMIC_GDMA_TYPE_NUM];
int func_map_inited;

void dynamic_func_map_init(void) {
  if (func_map_inited) return;
  dynamic_global_func_map_fill(global_func_map);
  dynamic_local_func_map_fill(local_func_map);
  gdma_func_map[LD_INPUT_NEURON] = dynamic_load_neuron_ctrl;
  gdma_func_map[LD_ITM_NEURON] = dynamic_load_neuron_ctrl;
  gdma_func_map[ST_OUTPUT_NEURON] = dynamic_store_neuron_ctrl;
  gdma_func_map[ST_ITM_NEURON] = dynamic_store_neuron_ctrl;
  gdma_func_map[LD_COEFF] = dynamic_load_coeff_ctrl;
  gdma_func_map[LD_COEFF_NEURON] = dynamic_load_coeff_neuron_ctrl;
  gdma_func_map[LD_COEFF_WINOGRAD] = dynamic_load_coeff_winograd_ctrl;
  gdma_func_map[MV_ITM_NEURON] = dynamic_move_neuron_ctrl;
  gdma_func_map[MV_OUTPUT_NEURON] = dynamic_move_neuron_ctrl;
  gdma_func_map[MV_ITM_EXTEND_NEURON] = dynamic_move_extend_neuron_ctrl;
  gdma_func_map[ST_ITM_EXTEND_NEURON] = dynamic_store_extend_neuron_ctrl;
  gdma_func_map[LD_G2L2] = dynamic_load_g2l2_ctrl;
  func_map_inited = 1;
}

#if !defined(__arm__)
void dynamic_global_func_map_set_for_test(u32 layer_type, dynamic_global_ctrl_t ctrl) {
  dynamic_func_map_init();
  if (layer_type < DYNAMIC_LAYER_TYPE_NUM) global_func_map[layer_type] = ctrl;
}
void dynamic_local_func_map_set_for_test(u32 layer_type, dynamic_local_ctrl_t ctrl) {
  dynamic_func_map_init();
  if (layer_type < DYNAMIC_LAYER_TYPE_NUM) local_func_map[layer_type] = ctrl;
}
void dynamic_gdma_func_map_set_for_test(u32 gdma_type, dynamic_gdma_ctrl_t ctrl) {
  dynamic_func_map_init();
  if (gdma_type < DYNAMIC_GDMA_TYPE_NUM) gdma_func_map[gdma_type] = ctrl;
}
#endif

// Reads the 16-byte layer header into the context.
static void read_layer_header(dynamic_context_t *ctx) {
  static_assert(sizeof(dynamic_layer_header_t) == 16, "four words");
  // (Mostly four aligned words inside the description: read in place, as
  // dynamic_context_read_u32_inline reads one; the rest through the bounded
  // copy and its assertion.)
  typedef u32 __attribute__((may_alias)) word_t;
  const u32 at = ctx->cur;
  if ((at & 3u) == 0 && ctx->end - at >= 16) {
    const word_t *w = (const word_t *)hw_ptr(at, 16);
    ctx->layer_type = w[0];
    ctx->middle_value_copy.data_size = w[1];
    ctx->middle_value_copy.intensor_store_mode = w[2];
    ctx->middle_value_copy.outtensor_store_mode = w[3];
    ctx->cur = at + 16;
  } else {
    dynamic_layer_header_t header;
    dynamic_context_read_bytes(ctx, &header, sizeof(header));
    ctx->layer_type = header.layer_type;
    ctx->middle_value_copy = header.middle;
  }
  ctx->middle_value = &ctx->middle_value_copy;
  // A store mode names one of three layouts (1N, 2N, 4N): another would be
  // taken as 1N by some kernels and otherwise by the checks.
  ASSERT(ctx->middle_value_copy.intensor_store_mode <= FW_STORE_MODE_4N &&
             ctx->middle_value_copy.outtensor_store_mode <= FW_STORE_MODE_4N,
         "layer of type %u: store modes %u and %u, must each be 0, 1 or 2 (1N, 2N or 4N)", (unsigned)ctx->layer_type,
         (unsigned)ctx->middle_value_copy.intensor_store_mode, (unsigned)ctx->middle_value_copy.outtensor_store_mode);
  ctrl_written_clear(ctx);
}

// The prelude set for the next run, and the running run's (taken at its
// start: one an assertion left behind is never run again).
static dynamic_run_prelude_t g_next_prelude, g_prelude;
static void *g_next_prelude_arg, *g_prelude_arg;

void dynamic_fullnet_set_prelude(dynamic_run_prelude_t prelude, void *arg) {
  g_next_prelude = prelude;
  g_next_prelude_arg = arg;
}

// The caller's work before the run's first command, once.
static void run_prelude(cmd_id_node_t *node) {
  const dynamic_run_prelude_t prelude = g_prelude;
  if (prelude == nullptr) return;
  g_prelude = nullptr;
  prelude(g_prelude_arg, node);
}

void fw_call_global_layer(dynamic_context_t *ctx, cmd_id_node_t *node) {
  run_prelude(node);
  read_layer_header(ctx);
  // The type is checked against the map's size before it indexes the map.
  const u32 layer_type = ctx->layer_type;
  dynamic_global_ctrl_t ctrl = layer_type < DYNAMIC_LAYER_TYPE_NUM ? global_func_map[layer_type] : nullptr;
  if (ctrl == nullptr) {
    fw_log(0, "global layer_func for layer_type=%d should not be NULL!\n", (int)layer_type);
    ASSERT(0);
  }
  profile_time_data_t *record = nullptr;
  if (profile_time_enabled()) record = profile_time_begin_func((u64)layer_type | (u64)(u32)ctx->group_index << 48);
  ctx->profile = record;
  // Its commands write in device memory only what its checks met as its
  // outputs and scratch (an assertion ends the bound with the message).
  guard_write_bound_begin();
  ctrl(ctx, node);
  guard_write_bound_end();
  if (record != nullptr) profile_time_end(record);
  ctx->profile = nullptr;
  fix_cmd_node_overflow(node);
}

void dynamic_group_geometry_of(dynamic_group_geometry_t *g, u32 n_raw, u32 h, int is_h_split,
                               const dynamic_group_slice_t *first) {
  memset(g, 0, sizeof(*g));
  g->n_raw = n_raw;
  g->n = n_raw == 0 ? 1 : n_raw;
  // The height comes from a shape of the tables: a negative one has no rows.
  ASSERT((i32)h >= 0, "height %d", (int)(i32)h);
  const i64 H = (i32)h;
  if (!is_h_split) {
    g->h_step = H;
    g->pad_top = 0;
    g->h_eff = H;
    g->h_slices = 1;
    return;
  }
  // Every sum in i64: the fields are 16 bits (the bound window 32), and a
  // window spanning the padded input gives a bound below zero.
  const i64 R = first->window_rows, a = first->stride, b = first->window;
  const i64 T = first->pad_top, B = first->pad_bottom, W3 = first->bound_window;
  // A stride of 0 divides by zero and a step of 0 never ends the slices.
  ASSERT(a > 0, "h-split stride 0");
  ASSERT(R + a > b, "h step %d", (int)(R + a - b));
  // A window of fewer rows than the layers' window computes no output row.
  ASSERT(R >= b, "window rows %d below the window %d", (int)R, (int)b);
  // The exact-fit test on the padded rows past the window, which a window
  // spanning the padded input makes negative: its remainder taken in [0, a).
  const i64 rest = T + B + H - b;
  i64 h_eff;
  if ((rest % a + a) % a == 0 && b > B)
    h_eff = H + B + 1 - b;
  else if (B < W3)
    h_eff = H + B - W3 + 1;
  else
    // A bottom pad of a whole window or more: the slices run to the last
    // window, those wholly in the pad included (their rows are the pad's).
    h_eff = (rest > 0 ? rest / a * a : 0) + 1 - T;
  const i64 step = R + a - b, bound = T + h_eff;
  // Slice i runs while i x step < T + H_eff, and the first always runs: at
  // most T + H + B + 1 slices, as the step is at least 1.
  g->h_step = step;
  g->pad_top = T;
  g->h_eff = h_eff;
  g->h_slices = (u32)(bound <= step ? 1 : (bound + step - 1) / step);
}

u32 dynamic_group_h_slices(const dynamic_group_geometry_t *g) { return g->h_slices; }

// Reads an item's stage word (none below two stages): its stage and byte count.
static void read_stage(dynamic_context_t *ctx, u32 *stage, u32 *skip_bytes) {
  if (ctx->stage_num < 2) {
    *stage = 0;
    *skip_bytes = 0;
    return;
  }
  const u32 word = dynamic_context_read_u32_inline(ctx);
  dynamic_stage_word_t w;
  memcpy(&w, &word, sizeof(w));
  *stage = w.stage;
  *skip_bytes = w.skip_bytes;
  // A stage past the pipeline would name a slot outside the slot array.
  ASSERT(*stage < ctx->stage_num, "stage %u of %u", (unsigned)*stage, (unsigned)ctx->stage_num);
}

// An item that ran must have consumed exactly the bytes its stage word names.
static void check_framing(const dynamic_context_t *ctx, u32 item_start, u32 skip_bytes) {
  if (ctx->stage_num < 2) return;
  ASSERT(ctx->cur - item_start == skip_bytes, "item consumed %u bytes, its stage word says %u",
         (unsigned)(ctx->cur - item_start), (unsigned)skip_bytes);
}

// Whether the layers' times are profiled (profile_time_enabled, read in
// line: the local group's loop asks it for every layer and move).
static inline __attribute__((always_inline)) int layers_profiled(void) { return g_profile_context != nullptr; }

static void fw_local_only_layer_call(dynamic_context_t *ctx, dynamic_pipe_info_t *slot, cmd_id_node_t *nodes) {
  read_layer_header(ctx);
  const u32 layer_type = ctx->layer_type;
  dynamic_local_ctrl_t ctrl = layer_type < DYNAMIC_LAYER_TYPE_NUM ? local_func_map[layer_type] : nullptr;
  if (ctrl == nullptr) {
    fw_log(0, "local layer_func for layer_type=%d should not be NULL!\n", (int)layer_type);
    ASSERT(0);
  }
  profile_time_data_t *record = nullptr;
  if (layers_profiled())
    record = profile_time_begin_func((u64)layer_type | (u64)((u32)ctx->group_index << 16 | 1) << 32);
  ctx->profile = record;
  ctrl(ctx, slot, nodes);
  if (record != nullptr) profile_time_end(record);
  ctx->profile = nullptr;
}

// The loads: they write local memory (or L2 SRAM) and read device memory alone.
static int moves_into_local_memory_alone(u32 gdma_type) {
  return gdma_type == LD_INPUT_NEURON || gdma_type == LD_ITM_NEURON || gdma_type == LD_COEFF ||
         gdma_type == LD_COEFF_NEURON || gdma_type == LD_COEFF_WINOGRAD || gdma_type == LD_G2L2;
}

static void fw_tensor_gdma_call(dynamic_context_t *ctx, dynamic_pipe_info_t *slot, u32 first_time, u32 index,
                                u32 step, cmd_id_node_t *node) {
  ctx->gdma_type = dynamic_context_read_u32_inline(ctx);
  const u32 gdma_type = ctx->gdma_type;
  dynamic_gdma_ctrl_t ctrl = gdma_type < DYNAMIC_GDMA_TYPE_NUM ? gdma_func_map[gdma_type] : nullptr;
  if (ctrl == nullptr) {
    fw_log(0, "Unknown gdma operation in dynamic compiler, %d.\n", (int)gdma_type);
    ASSERT(0);
  }
  profile_time_data_t *record = nullptr;
  if (layers_profiled())
    record = profile_time_begin_func((u64)(gdma_type | index << 16 | step << 24) |
                                     (u64)((u32)ctx->group_index << 16 | 2) << 32);
  ctx->profile = record;
  // The layout check places what a load writes in local memory from its
  // record, at the local address its words name: its commands are not
  // decoded for the check again (only moves reading local memory are).
  const int observed = cmd_observed() && moves_into_local_memory_alone(gdma_type);
  if (observed) cmd_observer_set(nullptr, nullptr);
  ctrl(ctx, slot, first_time, node);
  if (observed) cmd_observer_set(dynamic_context_local_command, ctx);
  if (record != nullptr) profile_time_end(record);
  ctx->profile = nullptr;
}

// Whether every group input holds no element (an extent past the batch of 0).
static int group_inputs_empty(dynamic_context_t *ctx) {
  for (u32 i = 0; i < ctx->group_in_num; i++) {
    dynamic_tensor_info_t t = {};
    t.id = ctx->group_in_ids[i];
    dynamic_context_tensor_find_info(ctx, &t);
    int empty = 0;
    for (u32 d = 1; d < t.dims && d < DYNAMIC_MAX_DIMS && t.shape != nullptr; d++) empty = empty || t.shape[d] == 0;
    if (!empty) return 0;
  }
  return 1;
}

// The group's slice geometry, from its first input and the description's
// slice counts, checked before the first command.
static void local_group_geometry(dynamic_context_t *ctx, dynamic_group_geometry_t *g) {
  // Batch and height of the first group input.
  u32 n_raw = 1, h = 1;
  if (ctx->group_in_num > 0) {
    dynamic_tensor_info_t first = {};
    first.id = ctx->group_in_ids[0];
    dynamic_context_tensor_find_info(ctx, &first);
    if ((i32)first.dims > 0) {
      n_raw = (u32)first.shape[0];
      h = first.dims > 2 ? (u32)first.shape[2] : 1;
    }
  }
  dynamic_group_slice_t first_slice = {};
  if (ctx->is_h_split) {
    ASSERT(ctx->group_in_num > 0);
    dynamic_context_group_slice(ctx, 0, &first_slice);
  }
  // Zero stages would leave no slot, zero items per slice no progress.
  ASSERT(ctx->stage_num > 0);
  ASSERT(ctx->n_slice > 0);
  // Items that hold no element in any group input compute nothing in any
  // slice: the group runs them as one slice, so that a batch of a billion
  // empty items does not take a billion passes over the body (a slice of
  // that many items is refused where it is read).
  if (n_raw > ctx->n_slice && group_inputs_empty(ctx)) ctx->n_slice = n_raw;
  dynamic_group_geometry_of(g, n_raw, h, ctx->is_h_split, &first_slice);
  ctx->group_items = g->n_raw == 0 ? 0 : g->n;
}

u32 g_local_groups_checked;

// Where a local group's pipeline stands between iterations: the next batch
// start and h slice, the iteration counter, whether it drains and its drain
// step, and the slots (the slice now in each stage).
typedef struct {
  u32 n_start, h_index, j, d;
  u32 draining;
  dynamic_pipe_info_t *slots;
} group_loop_t;

// ---- Where a check's record stops and the run goes on ----
//
// A record that would run out of room stops between two iterations, where
// it holds every command so far, and keeps there the state the run goes on
// from: the loop, each slot's slice and its records, the ids and what the
// engines' windows hold. After the check the record is issued and the rest
// of the group composed from that state, as it would have been recorded:
// a group one iteration longer than its record's room costs about one
// iteration more, never the whole group composed again.

// The words of the state at `loop` (S slots).
static u32 resume_words_of(const group_loop_t *loop, u32 S) {
  u32 words = 7 + 2 + CMD_CACHE_WORDS;
  for (u32 s = 0; s < S; s++) {
    words += 4;
    const local_tensor_head_t *list = loop->slots[s].list;
    for (const local_tensor_node_t *n = list != nullptr ? list->first : nullptr; n != nullptr; n = n->next)
      words += sizeof(local_tensor_info_t) / 4;
  }
  return words;
}

static void resume_write(u32 *out, const group_loop_t *loop, u32 S, const cmd_id_node_t *node) {
  *out++ = resume_words_of(loop, S);
  *out++ = loop->n_start;
  *out++ = loop->h_index;
  *out++ = loop->j;
  *out++ = loop->d;
  *out++ = loop->draining;
  *out++ = S;
  *out++ = node->bd_cmd_id;
  *out++ = node->gdma_cmd_id;
  cmd_caches_save(out);
  out += CMD_CACHE_WORDS;
  for (u32 s = 0; s < S; s++) {
    const dynamic_pipe_info_t *p = &loop->slots[s];
    *out++ = p->n_start;
    *out++ = p->h_index;
    *out++ = p->n_slice;
    u32 *count = out++;
    *count = p->list == nullptr ? 0xffffffffu : 0u;
    for (const local_tensor_node_t *n = p->list != nullptr ? p->list->first : nullptr; n != nullptr; n = n->next) {
      memcpy(out, &n->info, sizeof(n->info));
      out += sizeof(n->info) / 4;
      (*count)++;
    }
  }
}

// The loop, slots, ids and windows of a state kept by resume_write.
static void resume_read(const u32 *in, group_loop_t *loop, u32 S, cmd_id_node_t *node) {
  in++;
  loop->n_start = *in++;
  loop->h_index = *in++;
  loop->j = *in++;
  loop->d = *in++;
  loop->draining = *in++;
  ASSERT(*in++ == S);
  node->bd_cmd_id = *in++;
  node->gdma_cmd_id = *in++;
  cmd_caches_set(in);
  in += CMD_CACHE_WORDS;
  for (u32 s = 0; s < S; s++) {
    dynamic_pipe_info_t *p = &loop->slots[s];
    p->n_start = *in++;
    p->h_index = *in++;
    p->n_slice = *in++;
    const u32 count = *in++;
    p->list = count == 0xffffffffu ? nullptr
                                   : local_tensor_list_of((const local_tensor_info_t *)in, count);
    if (count != 0xffffffffu) in += count * (sizeof(local_tensor_info_t) / 4);
  }
}

// Whether a state kept by resume_write, `words` long, holds S slots whose
// lists end where it ends (read before any of it is used: a state kept in the
// record store is not trusted).
static int resume_state_holds(const u32 *in, u32 words, u32 S) {
  const u32 head = 7 + 2 + CMD_CACHE_WORDS;
  if (words < head || in[0] != words || in[6] != S) return 0;
  u64 at = head;
  for (u32 s = 0; s < S; s++) {
    if (at + 4 > words) return 0;
    const u32 count = in[at + 3];
    at += 4;
    if (count != 0xffffffffu) at += (u64)count * (sizeof(local_tensor_info_t) / 4);
  }
  return at == words;
}

// How far a check's record has come: the words at the last iteration's
// start and the most one iteration took; where the record stopped to go on
// from a state, that state's words.
typedef struct {
  u32 at_iteration;
  u32 most;
  u32 resume_words;
} record_pace_t;

// At an iteration's start of a recorded check: the record stops here, its
// state kept past its commands, where the room left might not hold the next
// iteration.
static void record_pace(record_pace_t *pace, const group_loop_t *loop, u32 S, const cmd_id_node_t *node) {
  if (!cmd_recording() || pace->resume_words != 0) return;
  const u32 used = cmd_record_used();
  if (used - pace->at_iteration > pace->most) pace->most = used - pace->at_iteration;
  pace->at_iteration = used;
  const u32 room = cmd_record_room();
  // (Mostly the room holds many more iterations: the state's words are
  // counted only near its end.)
  if (room > 2 * pace->most + 1024) return;
  const u32 words = resume_words_of(loop, S);
  if (room > 2 * pace->most + words + 64) return;
  if (room < words) return;
  u32 *at = g_cmd_record;
  if (!cmd_record_halt(node)) return;
  resume_write(at, loop, S, node);
  pace->resume_words = words;
}

// Runs the iterations of a local group's pipeline from `loop` on, from the
// body at `body` (a recorded check: `pace`).
static void run_local_group_from(dynamic_context_t *ctx, const dynamic_group_geometry_t &g, u32 body,
                                 cmd_id_node_t *node, group_loop_t *loop, record_pace_t *pace) {
  const u32 S = ctx->stage_num;
  dynamic_pipe_info_t *pipe_info = loop->slots;
  ctx->pipe_slots = pipe_info;
  ctx->cur = body;
  u32 n_start = loop->n_start, h_index = loop->h_index, j = loop->j, d = loop->d, nb = 0;
  int draining = (int)loop->draining;
  while (n_start < g.n || draining) {
    if (pace != nullptr) {
      *loop = {n_start, h_index, j, d, (u32)draining, pipe_info};
      record_pace(pace, loop, S, node);
    }
    if (!draining) nb = g.n - n_start < ctx->n_slice ? g.n - n_start : ctx->n_slice;
    for (i32 s = (i32)S - 2; s >= 0; s--) pipe_info[s + 1] = pipe_info[s];
    // (Field by field: a clear of the slot would be a library call.)
    pipe_info[0].list = nullptr;
    pipe_info[0].n_start = pipe_info[0].h_index = pipe_info[0].n_slice = 0;
    if (!draining) {
      pipe_info[0].list = local_tensor_head_create();
      pipe_info[0].n_start = n_start;
      pipe_info[0].h_index = h_index;
      pipe_info[0].n_slice = g.n_raw == 0 ? 0 : nb;
    }
    ctx->cur = body;
    for (u32 k = 0; k < ctx->ts_num; k++) {
      cmd_id_node_t nodes[2] = {};
      nodes[0].bd_cmd_id = nodes[1].bd_cmd_id = node->bd_cmd_id;
      nodes[0].gdma_cmd_id = nodes[1].gdma_cmd_id = node->gdma_cmd_id;
      node->divided = 1;
      dynamic_context_local_step_begin();

      const u32 layer_num = dynamic_context_read_u32(ctx);
      for (u32 i = 0; i < layer_num; i++) {
        u32 s, skip;
        read_stage(ctx, &s, &skip);
        const u32 item = ctx->cur;
        if (s > j || (draining && s < d)) {
          dynamic_context_skip(ctx, skip);
          continue;
        }
        dynamic_context_local_item(0, i);
        fw_local_only_layer_call(ctx, &pipe_info[s], nodes);
        check_framing(ctx, item, skip);
      }
      const u32 move_num = dynamic_context_read_u32(ctx);
      for (u32 i = 0; i < move_num; i++) {
        u32 s, skip;
        read_stage(ctx, &s, &skip);
        const u32 item = ctx->cur;
        if (s > j || (draining && s < d)) {
          dynamic_context_skip(ctx, skip);
          continue;
        }
        dynamic_context_local_item(1, i);
        fw_tensor_gdma_call(ctx, &pipe_info[s], j == s ? 1 : 0, i, k, &nodes[1]);
        check_framing(ctx, item, skip);
      }
      node->bd_cmd_id = nodes[0].bd_cmd_id > nodes[1].bd_cmd_id ? nodes[0].bd_cmd_id : nodes[1].bd_cmd_id;
      node->gdma_cmd_id =
          nodes[0].gdma_cmd_id > nodes[1].gdma_cmd_id ? nodes[0].gdma_cmd_id : nodes[1].gdma_cmd_id;
      node->divided = 0;
      fix_cmd_node_overflow(node);
    }
    if (j >= S - 1) {
      local_tensor_node_destroy(pipe_info[S - 1].list);
      pipe_info[S - 1].list = nullptr;
    }
    j++;
    if (draining) {
      d++;
      draining = S > d;
    } else {
      // The h slices of this batch slice, counted before the first command.
      if (++h_index < g.h_slices) continue;
      n_start = (u64)n_start + ctx->n_slice >= g.n ? g.n : n_start + ctx->n_slice;
      h_index = 0;
      if (n_start >= g.n && S > 1) {
        draining = 1;
        d = 1;
      }
    }
  }
  ctx->pipe_slots = nullptr;
}

// The slots of a local group's pipeline, zeroed.
static dynamic_pipe_info_t *pipe_slots_new(u32 S) {
  dynamic_pipe_info_t *slots = (dynamic_pipe_info_t *)malloc(S * sizeof(dynamic_pipe_info_t));
  ASSERT(slots != ((void *)0));
  memset(slots, 0, S * sizeof(dynamic_pipe_info_t));
  return slots;
}

// Every iteration of a local group's pipeline, from the body at `body`.
static void run_local_group(dynamic_context_t *ctx, const dynamic_group_geometry_t &g, u32 body,
                            cmd_id_node_t *node, record_pace_t *pace = nullptr) {
  group_loop_t loop = {0, 0, 0, 0, 0, pipe_slots_new(ctx->stage_num)};
  run_local_group_from(ctx, g, body, node, &loop, pace);
  free(loop.slots);
}

// The rest of a local group composed from the state its record stopped at
// (`resume`), after the record was issued.
static void run_local_group_resumed(dynamic_context_t *ctx, const dynamic_group_geometry_t &g, u32 body,
                                    cmd_id_node_t *node, const u32 *resume) {
  group_loop_t loop = {0, 0, 0, 0, 0, pipe_slots_new(ctx->stage_num)};
  resume_read(resume, &loop, ctx->stage_num, node);
  run_local_group_from(ctx, g, body, node, &loop, nullptr);
  for (u32 s = 0; s < ctx->stage_num; s++) local_tensor_node_destroy(loop.slots[s].list);
  free(loop.slots);
}

// A local group issued from its entry of the record store: its record (the
// prelude ran apart), and where the record stopped, the rest composed from
// the state kept there; the context, ids and windows as the group left them.
static void issue_stored_group(dynamic_context_t *ctx, const dynamic_group_geometry_t &g, u32 body,
                               cmd_id_node_t *node, const group_entry_t *e) {
  device_check_replayed(ctx, e);
  const u32 *record = group_entry_record(e);
  cmd_record_replay(record + e->prelude_words, record + e->record_words, group_entry_start_caches(e));
  if (const u32 *resume = group_entry_resume(e)) {
    // The tables as the group leaves them, as its check left them for the
    // composition of its rest the first time.
    group_store_finish_issued(e, ctx, node);
    g_local_group_checked = 1;
    run_local_group_resumed(ctx, g, body, node, resume);
    g_local_group_checked = 0;
    ctx->cur = ctx->begin + e->end_at;
    return;
  }
  group_store_finish_issued(e, ctx, node);
}

void fw_call_local_layer(dynamic_context_t *ctx, cmd_id_node_t *node) {
  dynamic_group_geometry_t g;
  local_group_geometry(ctx, &g);
  const u32 body = ctx->cur;
  const int profiled = profile_time_enabled();
  // A group the record store holds for these very words and context is
  // issued from its record, neither checked nor composed again (the run's
  // prelude first, as the record's own part would have run it).
  if (!profiled) {
    const group_entry_t *e = group_store_find(ctx);
    if (e != nullptr && e->resume_words != 0 && !resume_state_holds(group_entry_resume(e), e->resume_words, ctx->stage_num))
      e = nullptr;
    if (e != nullptr && device_check_replay_holds(ctx, e)) {
      run_prelude(node);
      if (group_store_starts_at(e, node)) {
        issue_stored_group(ctx, g, body, node, e);
        return;
      }
    }
  }
  // The group is checked whole before its first command: every iteration runs
  // once with its commands held back, no word of them written to an engine
  // (each controller reads its records, takes its slices and checks them,
  // each generator composes and checks its commands), so that a description
  // the controllers refuse in any slice is refused before any engine works on
  // the group. The layout and extent checks, which only refuse, are made in
  // the check alone.
  //
  // The commands are composed once: the check records each command it
  // composes as the stores its issue makes (cmd_record.h), the run's prelude
  // (the caller's commands before the run's first) first, into the group's
  // entry of the record store, and once the group has passed, the record is
  // issued: the commands that run are the very commands the check saw. A
  // record near the end of its room stops between two iterations, keeping
  // the state to go on from (record_pace), and the rest is composed from
  // there. Where the record cannot hold the group (profiling, whose records
  // time each layer's own issue, or no room), the group is composed again
  // after the check, from the same records and tables, to run.
  const cmd_id_node_t ids = *node;
  profile_pause();
  g_local_group_checked = 0;
  g_local_groups_checked++;
  cmd_check_begin();
  group_slot_t slot = {nullptr, nullptr, 0, 0, 0, 0};
  if (!profiled) {
    slot = group_store_open(ctx);
    if (slot.entry != nullptr) {
      cmd_record_open(slot.record, slot.room, node);
      if (g_prelude != nullptr) g_prelude(g_prelude_arg, node);
      group_store_mark_start(&slot, cmd_record_used(), node);
    }
  }
  dynamic_context_local_group_begin(ctx);
  // Every command the check composes is logged by what its descriptor
  // reads and writes (a run composed again has no observer).
  cmd_observer_set(dynamic_context_local_command, ctx);
  record_pace_t pace = {0, 0, 0};
  run_local_group(ctx, g, body, node, slot.entry != nullptr ? &pace : nullptr);
  cmd_observer_set(nullptr, nullptr);
  dynamic_context_local_group_end(ctx);
  int halted = 0;
  const u32 recorded = slot.entry != nullptr ? cmd_record_close(node, &halted) : 0u;
  cmd_check_end(recorded != 0);
  profile_resume();
  g_local_group_checked = 1;
  if (recorded != 0) {
    g_prelude = nullptr;
    const u32 end = ctx->cur;
    cmd_record_replay(slot.record, slot.record + recorded, nullptr);
    if (halted) run_local_group_resumed(ctx, g, body, node, slot.record + recorded);
    ctx->cur = end;
    // The store lets go of the slot as it closes the entry; the entry's
    // device-memory effect is kept for it (nothing where it was abandoned).
    const group_entry_t *const entry = slot.entry;
    group_store_close(&slot, ctx, node, recorded, halted ? pace.resume_words : 0u);
    device_check_recorded(ctx, entry);
  } else {
    group_store_abandon(&slot);
    *node = ids;
    run_prelude(node);
    run_local_group(ctx, g, body, node);
  }
  g_local_group_checked = 0;
}

u32 nodechip_dynamic_fullnet_compile_v2(u32 description, u32 description_bytes, u64 addr_boundary,
                                        u64 neuron_base, u64 coeff_base, u32 input_num,
                                        dynamic_io_tensor_t *inputs, u32 output_num,
                                        dynamic_io_tensor_t *outputs, cmd_id_node_t *node, u64 scratch_addr,
                                        u32 extra_word) {
  dynamic_func_map_init();
  g_cmd_dry_run = 0;
  g_local_group_checked = 0;
  // The commands the check passes keep decoded are kept from one local group
  // to the next of this run alone.
  cmd_observed_drop();
  g_prelude = g_next_prelude;
  g_prelude_arg = g_next_prelude_arg;
  g_next_prelude = nullptr;
  dynamic_context_t ctx;
  dynamic_context_init(&ctx, description, description_bytes, addr_boundary, neuron_base, coeff_base);
  group_store_run_begin();
  // No group of an earlier message (one an assertion ended) is checked now.
  dynamic_context_local_group_end(&ctx);
  ctx.scratch_addr = scratch_addr;
  ctx.extra_word = extra_word;
  dynamic_context_set_io_tensors(&ctx, input_num, inputs, output_num, outputs);
  while (dynamic_context_next_group(&ctx)) {
    if (dynamic_context_is_global(&ctx))
      fw_call_global_layer(&ctx, node);
    else
      fw_call_local_layer(&ctx, node);
  }
  run_prelude(node);
  return 0;
}
