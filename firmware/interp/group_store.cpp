// The record store (interp/group_store.h).
#include "interp/group_store.h"

#include <string.h>

#include "cmd/cmd_record.h"
#include "runtime/hw.h"
#include "runtime/regs.h"
#include "runtime/services.h"

// The store's words, the whole entries it holds from its start, and where
// the running run stands in it (words from its start).
static u32 *store(void) { return (u32 *)hw_own_ptr(FW_RECORD_STORE_START, FW_RECORD_STORE_SIZE); }
#define STORE_WORDS (FW_RECORD_STORE_SIZE / 4u)
static u32 g_store_words;
static u32 g_run_at;
// The most words a group's record may take (tests only; 0: the room there is).
static u32 g_room_most;

static const u32 kHeaderWords = sizeof(group_entry_t) / 4;
static_assert(sizeof(group_entry_t) % 4 == 0, "an entry's header is whole words");

void group_store_run_begin(void) { g_run_at = 0; }

void group_store_clear(void) { g_store_words = g_run_at = 0; }

// ---- The key: the run's context at a group's body ----

// A visit of the key's words, writing them (`out`) or comparing them with a
// key kept (`kept`): `left` words of room, or of the key.
typedef struct {
  u32 *out;
  const u32 *kept;
  u32 left;
  u32 count;
  u32 differ;
} key_visit_t;

static inline void key_put(key_visit_t *k, u32 v) {
  k->count++;
  if (k->left == 0) {
    k->differ = 1;
    return;
  }
  k->left--;
  if (k->out != nullptr)
    *k->out++ = v;
  else
    k->differ |= *k->kept++ != v;
}
static inline void key_put64(key_visit_t *k, u64 v) {
  key_put(k, (u32)v);
  key_put(k, (u32)(v >> 32));
}

static void key_put_io(key_visit_t *k, u32 id, const dynamic_io_tensor_t *t) {
  key_put(k, id);
  key_put64(k, t->addr);
  key_put(k, t->dims);
  for (u32 d = 0; d < DYNAMIC_MAX_DIMS; d++) key_put(k, t->shape[d]);
  key_put(k, t->dtype);
  key_put(k, t->elem_num);
}

// The most values of a shape tensor a local layer reads (a pad's eight
// paddings, a tile's four multiples), from the first.
#define LOCAL_SHAPE_VALUES_READ 8u

// A table's tensors in their order: what lookups of them give, and the first
// values of each shape tensor (which a layer before the group may have read
// from device memory, whose bytes may change between runs).
static void key_put_table(key_visit_t *k, const global_tensor_head_t *head) {
  u32 count = 0;
  for (const global_tensor_node_t *n = head != nullptr ? head->first : nullptr; n != nullptr; n = n->next) count++;
  key_put(k, count);
  for (const global_tensor_node_t *n = head != nullptr ? head->first : nullptr; n != nullptr; n = n->next) {
    key_put(k, n->key);
    key_put(k, n->dtype);
    key_put64(k, n->addr);
    key_put(k, n->dims);
    for (u32 d = 0; d < DYNAMIC_MAX_DIMS; d++) key_put(k, (u32)n->shape[d]);
    key_put(k, n->elem_num);
    key_put(k, (n->host_data != nullptr ? 1u : 0u) | (n->tensor_array_info != nullptr ? 2u : 0u));
    if (n->host_data == nullptr) continue;
    // (The block holds the product of the shape's sizes in values.)
    u64 values = 1;
    for (u32 d = 0; d < n->dims && d < DYNAMIC_MAX_DIMS; d++) values *= n->shape[d] > 0 ? (u64)n->shape[d] : 0u;
    const u32 read = values < LOCAL_SHAPE_VALUES_READ ? (u32)values : LOCAL_SHAPE_VALUES_READ;
    for (u32 i = 0; i < read; i++) key_put(k, ((const u32 *)n->host_data)[i]);
  }
}

static void key_visit(const dynamic_context_t *ctx, key_visit_t *k) {
  const u32 begin = ctx->begin;
  key_put(k, ctx->end - begin);
  key_put(k, ctx->group_at - begin);
  key_put(k, ctx->cur - begin);
  key_put64(k, ctx->addr_boundary);
  key_put64(k, ctx->neuron_base);
  key_put64(k, ctx->coeff_base);
  key_put64(k, ctx->scratch_addr);
  key_put(k, ctx->group_num);
  key_put(k, (u32)ctx->group_index);
  key_put(k, ctx->ts_num);
  key_put(k, ctx->n_slice);
  key_put(k, ctx->new_tensor_num);
  key_put(k, ctx->is_h_split);
  key_put(k, ctx->stage_num);
  key_put(k, ctx->split_num);
  key_put(k, ctx->split_table != 0 ? ctx->split_table - begin : 0u);
  key_put(k, ctx->slice_records != 0 ? ctx->slice_records - begin : 0u);
  key_put(k, ctx->group_in_num);
  for (u32 i = 0; i < ctx->group_in_num; i++) key_put(k, ctx->group_in_ids[i]);
  key_put(k, ctx->input_num);
  for (u32 i = 0; i < ctx->input_num; i++) key_put_io(k, ctx->input_ids[i], &ctx->inputs[i]);
  key_put(k, ctx->output_num);
  for (u32 i = 0; i < ctx->output_num; i++) key_put_io(k, ctx->output_ids[i], &ctx->outputs[i]);
  key_put_table(k, ctx->tensor_table);
  key_put_table(k, ctx->extra_table);
}

// ---- The tables after a group ----

// What a group's stores and layers register: each tensor's type, address
// and shape, in the tables' order.
#define EFFECT_NODE_WORDS (4u + DYNAMIC_MAX_DIMS + 1u)

static u32 table_count(const global_tensor_head_t *head) {
  u32 count = 0;
  for (const global_tensor_node_t *n = head != nullptr ? head->first : nullptr; n != nullptr; n = n->next) count++;
  return count;
}

static u32 effect_words_of(const dynamic_context_t *ctx) {
  return 2 + EFFECT_NODE_WORDS * (table_count(ctx->tensor_table) + table_count(ctx->extra_table));
}

static u32 *effects_write(u32 *out, const global_tensor_head_t *head) {
  *out++ = table_count(head);
  for (const global_tensor_node_t *n = head != nullptr ? head->first : nullptr; n != nullptr; n = n->next) {
    *out++ = n->dtype;
    *out++ = (u32)n->addr;
    *out++ = (u32)(n->addr >> 32);
    *out++ = n->dims;
    for (u32 d = 0; d < DYNAMIC_MAX_DIMS; d++) *out++ = (u32)n->shape[d];
    *out++ = n->elem_num;
  }
  return out;
}

static const u32 *effects_apply(const u32 *in, global_tensor_head_t *head) {
  // (The entry's key held: the table lists the same tensors.)
  ASSERT(*in++ == table_count(head));
  for (global_tensor_node_t *n = head != nullptr ? head->first : nullptr; n != nullptr; n = n->next) {
    n->dtype = *in++;
    n->addr = (u64)in[0] | (u64)in[1] << 32;
    in += 2;
    n->dims = *in++;
    for (u32 d = 0; d < DYNAMIC_MAX_DIMS; d++) n->shape[d] = (i32)*in++;
    n->elem_num = *in++;
  }
  return in;
}

// ---- Entries ----

static inline u32 *entry_key(const group_entry_t *e) { return (u32 *)(e + 1); }
static inline u32 *entry_start_caches(const group_entry_t *e) { return entry_key(e) + e->key_words; }
static inline u32 *entry_record(const group_entry_t *e) { return entry_start_caches(e) + CMD_CACHE_WORDS; }
static inline u32 *entry_resume(const group_entry_t *e) { return entry_record(e) + e->record_words; }
static inline u32 *entry_end_caches(const group_entry_t *e) { return entry_resume(e) + e->resume_words; }
static inline u32 *entry_effects(const group_entry_t *e) { return entry_end_caches(e) + CMD_CACHE_WORDS; }
static inline u32 *entry_words(const group_entry_t *e) { return entry_effects(e) + e->effect_words; }

const u32 *group_entry_start_caches(const group_entry_t *e) { return entry_start_caches(e); }
const u32 *group_entry_record(const group_entry_t *e) { return entry_record(e); }
const u32 *group_entry_resume(const group_entry_t *e) { return e->resume_words != 0 ? entry_resume(e) : nullptr; }

const group_entry_t *group_store_find(const dynamic_context_t *ctx) {
  if (g_run_at + kHeaderWords > g_store_words) return nullptr;
  const group_entry_t *e = (const group_entry_t *)(store() + g_run_at);
  const u32 begin = ctx->begin;
  if (!e->whole || e->group_index != (u32)ctx->group_index || e->group_at != ctx->group_at - begin ||
      e->end_at > ctx->end - begin || e->end_at < e->group_at)
    return nullptr;
  // The group's words of the description, as they lie in L2 SRAM now.
  const u32 desc_words = (e->end_at - e->group_at) / 4;
  const u32 *desc = (const u32 *)hw_ptr(begin + e->group_at, desc_words * 4 + 4);
  if (cmd_words_differ(entry_words(e), desc, desc_words) != 0) return nullptr;
  key_visit_t k = {nullptr, entry_key(e), e->key_words, 0, 0};
  key_visit(ctx, &k);
  if (k.differ || k.count != e->key_words) return nullptr;
  return e;
}

int group_store_starts_at(const group_entry_t *e, const cmd_id_node_t *node) {
  return e->start_ids[0] == node->bd_cmd_id && e->start_ids[1] == node->gdma_cmd_id;
}

void group_store_finish_issued(const group_entry_t *e, dynamic_context_t *ctx, cmd_id_node_t *node) {
  const u32 *in = effects_apply(entry_effects(e), ctx->tensor_table);
  effects_apply(in, ctx->extra_table);
  ctx->cur = ctx->begin + e->end_at;
  node->bd_cmd_id = e->end_ids[0];
  node->gdma_cmd_id = e->end_ids[1];
  cmd_caches_set(entry_end_caches(e));
  g_run_at += e->words;
}

group_slot_t group_store_open(const dynamic_context_t *ctx) {
  group_slot_t slot = {nullptr, nullptr, 0};
  // The entries from here on no longer hold.
  g_store_words = g_run_at;
  group_entry_t *e = (group_entry_t *)(store() + g_run_at);
  u32 left = STORE_WORDS - g_run_at;
  if (left < kHeaderWords) return slot;
  left -= kHeaderWords;
  memset(e, 0, sizeof(*e));
  e->group_index = (u32)ctx->group_index;
  e->group_at = ctx->group_at - ctx->begin;
  key_visit_t k = {entry_key(e), nullptr, left, 0, 0};
  key_visit(ctx, &k);
  if (k.differ) return slot;
  e->key_words = k.count;
  left -= k.count;
  // Room kept past the record for the windows and the tables after the group
  // and the description's words to its end (the group's among them).
  const u32 after = CMD_CACHE_WORDS + effect_words_of(ctx) + (ctx->end - ctx->group_at) / 4;
  if (left < CMD_CACHE_WORDS + after + CMD_RECORD_MOST_WORDS) return slot;
  slot.entry = e;
  slot.record = entry_record(e);
  slot.room = left - CMD_CACHE_WORDS - after;
  if (g_room_most != 0 && slot.room > g_room_most) slot.room = g_room_most;
  return slot;
}

void group_store_mark_start(group_slot_t *slot, u32 prelude_words, const cmd_id_node_t *node) {
  group_entry_t *e = slot->entry;
  if (e == nullptr) return;
  e->prelude_words = prelude_words;
  e->start_ids[0] = node->bd_cmd_id;
  e->start_ids[1] = node->gdma_cmd_id;
  cmd_caches_save(entry_start_caches(e));
}

void group_store_close(group_slot_t *slot, const dynamic_context_t *ctx, const cmd_id_node_t *node, u32 record_words,
                       u32 resume_words) {
  group_entry_t *e = slot->entry;
  if (e == nullptr) return;
  e->record_words = record_words;
  e->resume_words = resume_words;
  e->end_at = ctx->cur - ctx->begin;
  e->end_ids[0] = node->bd_cmd_id;
  e->end_ids[1] = node->gdma_cmd_id;
  e->effect_words = effect_words_of(ctx);
  const u32 desc_words = (e->end_at - e->group_at) / 4;
  const u32 words = kHeaderWords + e->key_words + 2 * CMD_CACHE_WORDS + record_words + resume_words +
                    e->effect_words + desc_words;
  // (A group that registered tensors its key did not list, past the room
  // kept for them, leaves no entry.)
  if ((u64)g_run_at + words > STORE_WORDS) return;
  cmd_caches_save(entry_end_caches(e));
  u32 *out = effects_write(entry_effects(e), ctx->tensor_table);
  effects_write(out, ctx->extra_table);
  memcpy(entry_words(e), hw_ptr(ctx->begin + e->group_at, desc_words * 4 + 4), desc_words * 4);
  e->words = words;
  e->whole = 1;
  g_run_at += words;
  g_store_words = g_run_at;
}

#if !defined(__arm__)
void group_store_room_for_test(u32 words) { g_room_most = words; }
#endif
