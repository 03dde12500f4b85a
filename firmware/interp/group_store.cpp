// The record store (interp/group_store.h).
#include "interp/group_store.h"

#include <stddef.h>
#include <string.h>

#include "cmd/cmd_observer.h"
#include "cmd/cmd_record.h"
#include "interp/device_check.h"
#include "runtime/hw.h"
#include "runtime/regs.h"
#include "runtime/services.h"

static const u32 kHeaderWords = sizeof(group_entry_t) / 4;
static_assert(sizeof(group_entry_t) % 4 == 0, "an entry's header is whole words");
static_assert((GROUP_STORE_SLOTS & (GROUP_STORE_SLOTS - 1)) == 0, "the index's slots are a power of two");
static_assert(sizeof(group_store_index_t) % 8 == 0 && sizeof(group_store_index_t) < FW_RECORD_STORE_SIZE / 64,
              "the index is a small part of the store");

// 1 once this boot set the index up (0 at every boot, as a reset leaves the
// firmware: the store's memory may hold an earlier boot's words).
static u32 g_store_live;

#if defined(__arm__)
static inline u32 ring_words(void) { return GROUP_STORE_RING_WORDS; }
#else
// The most words a group's record, and the ring, may take (tests only; 0:
// the room there is).
static u32 g_room_most, g_ring_most;
static inline u32 ring_words(void) {
  return g_ring_most != 0 && g_ring_most < GROUP_STORE_RING_WORDS ? g_ring_most : GROUP_STORE_RING_WORDS;
}
#endif

static inline group_store_index_t *index_memory(void) {
  return (group_store_index_t *)hw_own_ptr(FW_RECORD_STORE_START, FW_RECORD_STORE_SIZE);
}
static inline u32 *ring_of(group_store_index_t *x) { return (u32 *)(x + 1); }

// ---- The index ----

// The most a serial may reach: no serial is 0 (none).
#define STORE_SERIAL_MOST (0xffffffffu - 2 * GROUP_STORE_SLOTS)

// The index as this boot left it, or set up empty where it is not (a boot's
// first run, after API 110, or a field of it past its bounds; once in four
// billion entries, its serials).
static group_store_index_t *store_index(void) {
  group_store_index_t *x = index_memory();
  const u32 R = ring_words();
  if (g_store_live && x->head <= R && x->first < GROUP_STORE_SLOTS && x->count <= GROUP_STORE_SLOTS &&
      x->open_at <= x->open_end && x->open_end <= R && x->wrap_next <= 1 && x->first_serial != 0 &&
      x->first_serial <= STORE_SERIAL_MOST)
    return x;
  memset(x, 0, offsetof(group_store_index_t, slots));
  x->first_serial = 1;
  g_store_live = 1;
  return x;
}

// The slot `i` places after the oldest.
static inline group_store_slot_t *slot_at(group_store_index_t *x, u32 i) {
  return &x->slots[(x->first + i) & (GROUP_STORE_SLOTS - 1)];
}
// The slot of `serial`, null where the index holds none.
static inline group_store_slot_t *slot_of(group_store_index_t *x, u32 serial) {
  const u32 i = serial - x->first_serial;
  return serial != 0 && i < x->count ? slot_at(x, i) : nullptr;
}
// Whether the slot names an entry within the ring.
static inline int slot_live(const group_store_slot_t *s, u32 R) {
  return s->words >= kHeaderWords && (u64)s->at + s->words <= R;
}

// Gives up the oldest entry.
static void drop_oldest(group_store_index_t *x) {
  x->first = (x->first + 1) & (GROUP_STORE_SLOTS - 1);
  x->count--;
  x->first_serial++;
}

// Gives up every entry that [at, end) of the ring meets (words written past
// their entries').
static void drop_met(group_store_index_t *x, u32 at, u32 end) {
  const u32 R = ring_words();
  for (u32 i = 0; i < x->count; i++) {
    group_store_slot_t *s = slot_at(x, i);
    if (slot_live(s, R) && s->at < end && s->at + s->words > at) s->words = 0;
  }
}

// An entry left open by a run refused in the middle of its group: the words
// it may have written given up.
static void settle_open(group_store_index_t *x) {
  if (x->open_end == 0) return;
  drop_met(x, x->open_at, x->open_end);
  x->open_at = x->open_end = 0;
}

// ---- The key: the run's context at a group's body ----

// A visit of the key's words, writing them (`out`) or comparing them with a
// key kept (`kept`): `left` words of room, or of the key. A comparison stops
// at the first part that differs. `tables`: the tensor and extra tables'
// tensors.
typedef struct {
  u32 *out;
  const u32 *kept;
  u32 left;
  u32 count;
  u32 differ;
  u32 tables[2];
} key_visit_t;

// (The visit's functions are inlined into key_visit, which works on a copy
// of the visit in its frame: written through `out`, the key's words could
// alias the counts of a visit behind a pointer, which the core would then
// load and store again at every word.)
static inline __attribute__((always_inline)) void key_put(key_visit_t *k, u32 v) {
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
static inline __attribute__((always_inline)) void key_put64(key_visit_t *k, u64 v) {
  key_put(k, (u32)v);
  key_put(k, (u32)(v >> 32));
}

static inline __attribute__((always_inline)) void key_put_io(key_visit_t *k, u32 id, const dynamic_io_tensor_t *t) {
  key_put(k, id);
  key_put64(k, t->addr);
  key_put(k, t->dims);
  for (u32 d = 0; d < DYNAMIC_MAX_DIMS; d++) key_put(k, t->shape[d]);
  key_put(k, t->dtype);
  key_put(k, t->elem_num);
  key_put(k, t->packing);
}

// The most values of a shape tensor a local layer reads (a pad's eight
// paddings, a tile's four multiples), from the first.
#define LOCAL_SHAPE_VALUES_READ 8u

// A table's tensors in their order: what lookups of them give, and the first
// values of each shape tensor (which a layer before the group may have read
// from device memory, whose bytes may change between runs).
static inline __attribute__((always_inline)) void key_put_table(key_visit_t *k, const global_tensor_head_t *head,
                                                                   u32 *tensors) {
  u32 count = 0;
  for (const global_tensor_node_t *n = head != nullptr ? head->first : nullptr; n != nullptr; n = n->next) count++;
  *tensors = count;
  key_put(k, count);
  for (const global_tensor_node_t *n = head != nullptr ? head->first : nullptr; n != nullptr && !k->differ;
       n = n->next) {
    key_put(k, n->key);
    key_put(k, n->dtype);
    key_put64(k, n->addr);
    key_put(k, n->dims);
    for (u32 d = 0; d < DYNAMIC_MAX_DIMS; d++) key_put(k, (u32)n->shape[d]);
    key_put(k, n->elem_num);
    // (The layout record, below 2^16, beside the three flags: how the tensors
    // the group reads lie in device memory, which its loads are checked
    // against, and whether a writer registered each.)
    key_put(k, (n->host_data != nullptr ? 1u : 0u) | (n->tensor_array_info != nullptr ? 2u : 0u) | n->laid << 2 |
                   n->written << 18);
    if (n->host_data == nullptr) continue;
    // (The block holds the product of the shape's sizes in values.)
    u64 values = 1;
    for (u32 d = 0; d < n->dims && d < DYNAMIC_MAX_DIMS; d++) values *= n->shape[d] > 0 ? (u64)n->shape[d] : 0u;
    const u32 read = values < LOCAL_SHAPE_VALUES_READ ? (u32)values : LOCAL_SHAPE_VALUES_READ;
    for (u32 i = 0; i < read; i++) key_put(k, ((const u32 *)n->host_data)[i]);
  }
}

// The key: every word of the context a group's check and composition read
// besides its words of the description. (Its one place: a word added here is
// written and compared alike.) The message's words come first, so that the
// entries of another output place differ early.
static inline __attribute__((always_inline)) void key_visit_words(const dynamic_context_t *ctx, key_visit_t *k) {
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
  if (k->differ) return;
  key_put_table(k, ctx->tensor_table, &k->tables[0]);
  if (k->differ) return;
  key_put_table(k, ctx->extra_table, &k->tables[1]);
}
static void key_visit(const dynamic_context_t *ctx, key_visit_t *visit) {
  key_visit_t k = *visit;
  key_visit_words(ctx, &k);
  *visit = k;
}

// A digest of the message's words of the key (the description's length,
// the bases, the inputs and outputs), taken once a run, at its first local
// group: an entry whose slot holds another cannot hold for the run, and is
// passed over without reading its key. (Only a filter: an entry is used
// where its whole key holds.)
static u32 run_digest(const dynamic_context_t *ctx) {
  u32 h = 2166136261u;
  const auto mix = [&h](u32 v) { h = (h ^ v) * 16777619u; };
  const auto mix64 = [&mix](u64 v) { mix((u32)v), mix((u32)(v >> 32)); };
  mix(ctx->end - ctx->begin);
  mix64(ctx->addr_boundary), mix64(ctx->neuron_base), mix64(ctx->coeff_base), mix64(ctx->scratch_addr);
  for (u32 side = 0; side < 2; side++) {
    const u32 num = side ? ctx->output_num : ctx->input_num;
    const dynamic_io_tensor_t *t = side ? ctx->outputs : ctx->inputs;
    mix(num);
    for (u32 i = 0; i < num; i++) {
      mix64(t[i].addr);
      mix(t[i].dtype);
      for (u32 d = 0; d < t[i].dims && d < DYNAMIC_MAX_DIMS; d++) mix(t[i].shape[d]);
    }
  }
  return h;
}
static u32 digest_of_run(group_store_index_t *x, const dynamic_context_t *ctx) {
  if (!x->digested) x->digest = run_digest(ctx), x->digested = 1;
  return x->digest;
}

// ---- The tables after a group ----

// What a group's stores and layers register: each tensor's type, address,
// shape and packing, in the tables' order (each table's count first).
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
    // (Dims at most 8, whether written, the layout record below 2^16: one
    // word.)
    *out++ = n->dims | n->written << 8 | n->laid << 16;
    for (u32 d = 0; d < DYNAMIC_MAX_DIMS; d++) *out++ = (u32)n->shape[d];
    *out++ = n->elem_num;
  }
  return out;
}

static const u32 *effects_apply(const u32 *in, global_tensor_head_t *head) {
  // (The entry's key held, and its counts: the table lists the same tensors.)
  ASSERT(*in++ == table_count(head));
  for (global_tensor_node_t *n = head != nullptr ? head->first : nullptr; n != nullptr; n = n->next) {
    n->dtype = *in++;
    n->addr = (u64)in[0] | (u64)in[1] << 32;
    in += 2;
    n->dims = *in & 0xffffu;
    n->dims = *in & 0xffu;
    n->written = *in >> 8 & 1u;
    n->laid = *in++ >> 16;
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

// The entry of slot `s` (serial `serial`) where it holds for the group about
// to run: every header field within the slot's words and the ring (the parts'
// sum in 64 bits) before any part is read, then its key, the counts of its
// tables and its words of the description the same now. Null otherwise.
static const group_entry_t *entry_holding(group_store_index_t *x, const group_store_slot_t *s, u32 serial,
                                          const dynamic_context_t *ctx) {
  const u32 begin = ctx->begin, group_at = ctx->group_at - begin;
  if (!slot_live(s, ring_words()) || s->group_index != (u32)ctx->group_index || s->group_at != group_at)
    return nullptr;
  const group_entry_t *e = (const group_entry_t *)(ring_of(x) + s->at);
  if (e->words != s->words || e->serial != serial || e->whole != 1 || e->group_index != s->group_index ||
      e->group_at != group_at || e->end_at < e->group_at || e->end_at > ctx->end - begin ||
      (e->end_at - e->group_at) % 4 != 0 || e->prelude_words > e->record_words)
    return nullptr;
  const u32 desc_words = (e->end_at - e->group_at) / 4;
  const u64 parts = (u64)kHeaderWords + e->key_words + 2 * CMD_CACHE_WORDS + e->record_words + e->resume_words +
                    e->effect_words + desc_words;
  if (parts != e->words) return nullptr;
  key_visit_t k = {nullptr, entry_key(e), e->key_words, 0, 0, {0, 0}};
  key_visit(ctx, &k);
  if (k.differ || k.count != e->key_words) return nullptr;
  const u32 *effects = entry_effects(e);
  if ((u64)e->effect_words != 2 + EFFECT_NODE_WORDS * ((u64)k.tables[0] + k.tables[1]) || effects[0] != k.tables[0] ||
      effects[1 + EFFECT_NODE_WORDS * k.tables[0]] != k.tables[1])
    return nullptr;
  // The group's words of the description, as they lie in L2 SRAM now.
  const u32 *desc = (const u32 *)hw_ptr(begin + e->group_at, desc_words * 4 + 4);
  if (cmd_words_differ(entry_words(e), desc, desc_words) != 0) return nullptr;
  return e;
}

// The run met the entry of `serial` after its last: the index learns the order.
static void met(group_store_index_t *x, u32 serial) {
  if (group_store_slot_t *last = slot_of(x, x->last))
    if (last->next != serial) last->next = serial;
  x->last = serial;
}

void group_store_run_begin(void) {
  group_store_index_t *x = store_index();
  settle_open(x);
  x->last = 0;
  x->digested = 0;
}

void group_store_clear(void) {
  g_store_live = 0;
  // (API 110 stages commands over the kept ones too.)
  cmd_observed_drop();
}

const group_entry_t *group_store_find(const dynamic_context_t *ctx) {
  group_store_index_t *x = store_index();
  settle_open(x);
  x->estimate = 0;
  // The entry the run met after its last one the last time: mostly this one.
  u32 hint = 0;
  if (const group_store_slot_t *last = slot_of(x, x->last)) {
    hint = last->next;
    if (const group_store_slot_t *s = slot_of(x, hint)) {
      if (const group_entry_t *e = entry_holding(x, s, hint, ctx)) {
        met(x, hint);
        return e;
      }
    }
  }
  // The group's entries, the newest first, of the run's message.
  const u32 R = ring_words(), group_index = (u32)ctx->group_index, group_at = ctx->group_at - ctx->begin;
  const u32 digest = digest_of_run(x, ctx);
  for (u32 i = x->count; i-- > 0;) {
    const group_store_slot_t *s = slot_at(x, i);
    if (s->group_at != group_at || s->group_index != group_index || !slot_live(s, R)) continue;
    if (s->words > x->estimate) x->estimate = s->words;
    const u32 serial = x->first_serial + i;
    if (serial == hint || s->digest != digest) continue;
    if (const group_entry_t *e = entry_holding(x, s, serial, ctx)) {
      met(x, serial);
      return e;
    }
  }
  return nullptr;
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
}

// ---- Writing an entry ----

group_slot_t group_store_open(const dynamic_context_t *ctx) {
  group_slot_t slot = {nullptr, nullptr, 0, 0, 0, 0};
  group_store_index_t *x = store_index();
  settle_open(x);
  const u32 R = ring_words();
  // Room kept past the record for the windows and the tables after the group
  // and the description's words to its end (the group's among them).
  const u32 after = CMD_CACHE_WORDS + effect_words_of(ctx) + (ctx->end - ctx->group_at) / 4;
  const u64 least = (u64)kHeaderWords + CMD_CACHE_WORDS + CMD_RECORD_MOST_WORDS + after;
  // Where the next goes, or the ring's start where the room before the ring's
  // end is short of the least an entry takes or of what the group's entries
  // took before (with the room kept for the description's words to its end),
  // or a record there stopped at the ring's end.
  u32 at = x->head;
  if (at != 0 && (x->wrap_next || R - at < least || R - at < (u64)x->estimate + (ctx->end - ctx->group_at) / 4))
    at = 0;
  x->wrap_next = 0;
  for (;;) {
    group_entry_t *e = (group_entry_t *)(ring_of(x) + at);
    u32 left = R - at >= kHeaderWords ? R - at - kHeaderWords : 0u, wrote = 0;
    if (R - at >= kHeaderWords) {
      x->open_at = at, x->open_end = R;
      memset(e, 0, sizeof(*e));
      e->group_index = (u32)ctx->group_index;
      e->group_at = ctx->group_at - ctx->begin;
      key_visit_t k = {entry_key(e), nullptr, left, 0, 0, {0, 0}};
      key_visit(ctx, &k);
      if (!k.differ && (u64)left - k.count >= (u64)CMD_CACHE_WORDS + CMD_RECORD_MOST_WORDS + after) {
        e->key_words = k.count;
        left -= k.count;
        slot.entry = e;
        slot.record = entry_record(e);
        slot.room = left - CMD_CACHE_WORDS - after;
        slot.at = at;
        slot.wrapped = at == 0 && x->head != 0;
        slot.cut = at != 0;
#if !defined(__arm__)
        if (g_room_most != 0 && slot.room > g_room_most) slot.room = g_room_most, slot.cut = 0;
#endif
        // (The record and the state it stops at are written within its room.)
        x->open_end = (u32)(slot.record + slot.room - ring_of(x));
        return slot;
      }
      wrote = kHeaderWords + (k.count < left ? k.count : left);
    }
    x->open_at = x->open_end = 0;
    drop_met(x, at, at + wrote);
    if (at == 0) break;
    at = 0;  // Too little room before the ring's end: from its start.
  }
  x->last = 0;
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

void group_store_abandon(group_slot_t *slot) {
  if (slot->entry == nullptr) return;
  slot->entry = nullptr;
  group_store_index_t *x = store_index();
  settle_open(x);
  x->last = 0;
}

// Makes room for the entry at [at, end) of the ring: gives up the entries it
// meets, the oldest first, where it was placed at the ring's start every
// entry past the head first (they are the oldest); then the oldest where the
// index is full.
static void make_room(group_store_index_t *x, u32 at, u32 end, int wrapped) {
  const u32 R = ring_words();
  if (wrapped)
    while (x->count != 0 && slot_at(x, 0)->at >= x->head) drop_oldest(x);
  while (x->count != 0) {
    const group_store_slot_t *s = slot_at(x, 0);
    if (slot_live(s, R) && (s->at < at || s->at >= end)) break;
    drop_oldest(x);
  }
  if (x->count == GROUP_STORE_SLOTS) drop_oldest(x);
  // (The oldest that remain lie past the entry, the newest before it; any
  // slot the index's order missed is given up all the same.)
  drop_met(x, at, end);
}

void group_store_close(group_slot_t *slot, const dynamic_context_t *ctx, const cmd_id_node_t *node, u32 record_words,
                       u32 resume_words) {
  group_entry_t *e = slot->entry;
  if (e == nullptr) return;
  group_store_index_t *x = store_index();
  e->record_words = record_words;
  e->resume_words = resume_words;
  e->end_at = ctx->cur - ctx->begin;
  e->end_ids[0] = node->bd_cmd_id;
  e->end_ids[1] = node->gdma_cmd_id;
  e->effect_words = effect_words_of(ctx);
  const u32 desc_words = (e->end_at - e->group_at) / 4;
  const u64 words = (u64)kHeaderWords + e->key_words + 2 * CMD_CACHE_WORDS + record_words + resume_words +
                    e->effect_words + desc_words;
  // A record stopped at the ring's end, where the ring's start has more room,
  // is not kept: the group's next entry goes there. (Nor is one of a group
  // that registered tensors its key did not list, past the room kept.)
  if (resume_words != 0 && slot->cut) x->wrap_next = 1;
  if ((resume_words != 0 && slot->cut) || slot->at + words > ring_words()) {
    group_store_abandon(slot);
    return;
  }
  cmd_caches_save(entry_end_caches(e));
  u32 *out = effects_write(entry_effects(e), ctx->tensor_table);
  effects_write(out, ctx->extra_table);
  memcpy(entry_words(e), hw_ptr(ctx->begin + e->group_at, desc_words * 4 + 4), desc_words * 4);
  const u32 end = slot->at + (u32)words;
  make_room(x, slot->at, end, slot->wrapped);
  const u32 serial = x->first_serial + x->count;
  group_store_slot_t *s = slot_at(x, x->count);
  s->at = slot->at;
  s->words = (u32)words;
  s->group_index = e->group_index;
  s->group_at = e->group_at;
  s->next = 0;
  s->digest = digest_of_run(x, ctx);
  x->count++;
  x->head = end;
  x->open_at = x->open_end = 0;
  e->words = (u32)words;
  e->serial = serial;
  e->whole = 1;
  met(x, serial);
  slot->entry = nullptr;
}

#if !defined(__arm__)
void group_store_room_for_test(u32 words) { g_room_most = words; }
void group_store_ring_for_test(u32 words) { g_ring_most = words; }
#endif
