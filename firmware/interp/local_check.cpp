// The layout check of a local group (interp/local_check.h): the slices its
// items lay and take (the local lists), the regions and values the check
// follows through the group's time steps, and the commands' own accesses of
// local memory that the command layer's observer hands over in the check
// pass, with the rule that refuses a race or an overwrite before the group's
// first command.
#include "interp/local_check.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "cmd/cmd_framework.h"
#include "cmd/cmd_guard.h"
#include "cmd/cmd_observer.h"
#include "cmd/local_mem.h"
#include "interp/device_check.h"
#include "interp/fullnet.h"
#include "interp/group_store.h"
#include "interp/local_ctrl.h"
#include "runtime/api/dispatch.h"
#include "runtime/hw.h"
#include "runtime/services.h"

// ---- The layout check of a local group ----

u8 g_local_group_checked;

// The item running now, as the engines order it.
static local_access_t g_now = {0, -1, -1};
static int g_now_move;
static u32 g_now_index;
// The context whose group runs (for the records released by the list).
static dynamic_context_t *g_layout_ctx;

static inline int checking(void) { return !g_local_group_checked && g_layout_ctx != nullptr; }

// The log of the commands' own accesses (below).
static void command_log_item(void);
static void command_log_step(void);
static void command_log_begin(void);
static void command_log_takes(const local_tensor_node_t *n);
static void command_log_reads_constants(u32 at, u32 end, u8 lo, u8 hi, u8 laid = 1,
                                        const cmd_rows_t *rows = nullptr);
typedef cmd_region_t lane_region_t;
static void check_beside(const lane_region_t *r, int writes, const char *what);
static void check_room_clear(void);
static void poison_clear(const lane_region_t *r);
static void check_room_keep_observed(void);
static void output_unwritten(const local_tensor_node_t *n);

// A slice's elements are whole words from its start (a float, or the 8-bit
// and 16-bit items packed in one): a reader naming it `at` bytes into a word
// would take each element from the bytes of two, or the bytes of items the
// slot does not hold (which its load does not lay) as its own.
static void on_word_grid(const local_tensor_node_t *n, u32 at, const char *who, u32 type) {
  ASSERT(((at - n->place_at) & 3) == 0,
         "%s %u names tensor %u at lane offset 0x%x, %u bytes into a word of its slice at 0x%x (a slice's elements "
         "are whole words from its start): the layout does not hold these shapes",
         who, (unsigned)type, (unsigned)n->info.id, (unsigned)at, (unsigned)((at - n->place_at) & 3),
         (unsigned)n->place_at);
}

// Refuses a read of an operand that no load of its own time step met (a
// load there would have been refused as beside it) and that no earlier load
// laid: the bytes hold nothing the group wrote.
static void refuse_unladen_reads(const dynamic_context_t *ctx) {
  for (u32 k = 0; k < ctx->value_num; k++) {
    const local_value_t *v = &ctx->values[k];
    ASSERT(v->kind != LOCAL_VALUE_READ,
           "layer of type %u (item %d of time step %u) reads its operand %u at 0x%x in lane %u, where nothing was "
           "loaded in the group: the layout does not hold these shapes",
           (unsigned)v->id, (int)v->access.bd, (unsigned)v->access.step, (unsigned)v->record, (unsigned)v->at,
           (unsigned)v->lane_lo);
  }
}

void dynamic_context_local_step_begin(void) {
  dynamic_context_t *ctx = g_layout_ctx;
  if (ctx != nullptr && !g_local_group_checked) refuse_unladen_reads(ctx);
  g_now.step++;
  g_now.bd = g_now.gdma = -1;
  command_log_step();
  if (ctx == nullptr) return;
  // Slices, scratch areas and reads of unladen operands touched only before
  // this step are dead and no command of this step runs beside their
  // commands: forgotten.
  u32 kept = 0;
  for (u32 k = 0; k < ctx->value_num; k++) {
    const local_value_t *v = &ctx->values[k];
    if ((v->kind == LOCAL_VALUE_SLICE || v->kind == LOCAL_VALUE_SCRATCH || v->kind == LOCAL_VALUE_READ) &&
        v->access.step < g_now.step)
      continue;
    ctx->values[kept++] = *v;
  }
  ctx->value_num = kept;
}

void dynamic_context_local_item(int is_move, u32 index) {
  command_log_item();
  g_now_move = is_move;
  // Past 2^31 items a step the description could not hold them.
  g_now_index = index > 0x7fffffffu ? 0x7fffffffu : index;
}

// Forgets every region the layout check follows.
void dynamic_context_local_values_forget(dynamic_context_t *ctx) {
  ctx->value_num = ctx->once_num = 0;
  ctx->once_span = ctx->once_end = ctx->once_next = 0;
  if (g_layout_ctx == ctx || g_layout_ctx == nullptr) check_room_clear();
  if (g_layout_ctx != ctx) {
    ctx->values = nullptr;
    ctx->once = nullptr;
    ctx->value_capacity = ctx->once_capacity = 0;
  }
}

void dynamic_context_local_group_begin(dynamic_context_t *ctx) {
  device_check_group_begin(ctx);
  g_layout_ctx = ctx;
  dynamic_context_local_values_forget(ctx);
  check_room_keep_observed();
  command_log_begin();
  g_now.step = 0;
  g_now.bd = g_now.gdma = -1;
}

void dynamic_context_local_group_end(dynamic_context_t *ctx) {
  if (!g_local_group_checked && g_layout_ctx == ctx) refuse_unladen_reads(ctx);
  device_check_group_end(ctx);
  g_layout_ctx = nullptr;
  dynamic_context_local_values_forget(ctx);
  command_log_begin();
}

// Whether the running layer may read inputs of a type other than its
// header's: a type conversion, the arithmetic shift (8-bit data through a
// 16-bit result), the activations (rounding float to 8-bit).
static int ctx_layer_reads_any_type(const dynamic_context_t *ctx) {
  return ctx->layer_type == DYNAMIC_LAYER_DTYPE_CONVERT || ctx->layer_type == DYNAMIC_LAYER_ARITH_SHIFT ||
         ctx->layer_type == DYNAMIC_LAYER_ACTIVE;
}

// Notes that the item running now touched a region last touched at `a`.
static void touch(local_access_t *a) {
  if (a->step != g_now.step) {
    a->step = g_now.step;
    a->bd = a->gdma = -1;
  }
  if (g_now_move)
    a->gdma = (i32)g_now_index;
  else
    a->bd = (i32)g_now_index;
}

// The item running now, as one access.
static local_access_t now_access(void) {
  local_access_t a = {g_now.step, -1, -1};
  touch(&a);
  return a;
}

// Whether every command that touched a region (as `a` dates them) runs
// before the item running now.
static int ordered_before_now(const local_access_t *a) {
  if (a->step < g_now.step) return 1;
  if (g_now_move) return a->bd < 0 && a->gdma < (i32)g_now_index;
  return a->gdma < 0 && a->bd < (i32)g_now_index;
}

// Whether the item running now is the only one of this step that touched
// the region.
static int touched_by_now_alone(const local_access_t *a) {
  if (a->step != g_now.step) return 0;
  if (g_now_move) return a->bd < 0 && a->gdma == (i32)g_now_index;
  return a->gdma < 0 && a->bd == (i32)g_now_index;
}

// Whether the running layer touched the region (took the slice), whatever
// else of its step did.
static int taken_by_this_layer(const local_access_t *a) {
  return !g_now_move && a->step == g_now.step && a->bd == (i32)g_now_index;
}

// Whether the running layer is the one and only item of this step that
// touched the region (in place: the layer reads it and writes over it).
static int touched_by_this_layer_alone(const local_access_t *a) { return !g_now_move && touched_by_now_alone(a); }

// ---- The check's own memory ----
//
// Its room in the DTCM scratch window (LOCAL_CHECK_ROOM_START), which nothing
// else uses while a local group is checked, holds the rows regions the
// running item laid (below), then the check's lists one after another: the
// live regions, the constants
// loaded once, the log of a time step's command accesses and the regions
// the running item may read. A list grows in place, the lists above it
// moved up: no list is ever held twice. The entries hold offsets, lanes and
// counts, no pointer, so the room a group takes is the same on every build,
// and nothing else (the heap, profiling, an earlier run) takes any of it.
typedef struct {
  lane_region_t r;
  u32 writes;  // 1: the command wrote the region (else read it)
} command_access_t;
typedef struct {
  lane_region_t r;
  u32 kind;  // READABLE_*: what laid the bytes
} readable_t;
#define READABLE_OWN 0       // a command of the item
#define READABLE_INPUT 1     // the slice of an input the item takes
#define READABLE_CONSTANT 2  // constants the item names
// Bytes a layer's command computed, lane by lane, from bytes nothing laid
// (lanes past its operands' channels, which its results there leave unused)
// and no write replaced since: the layer, its step and its command's kind;
// or bytes of the elements of a layer's output that none of its commands
// wrote (POISON_UNWRITTEN and the tensor's id as the kind).
typedef struct {
  lane_region_t r;
  u32 step;
  u32 layer;
  u32 kind;
} poison_t;
#define POISON_UNWRITTEN 0x80000000u

enum { CHECK_VALUES, CHECK_ONCE, CHECK_LOG, CHECK_READABLE, CHECK_POISON, CHECK_LISTS };
typedef struct {
  u32 at;        // the list's first byte in the room
  u32 capacity;  // entries
} check_list_t;
static const u32 g_check_entry_bytes[CHECK_LISTS] = {sizeof(local_value_t), sizeof(local_once_t),
                                                     sizeof(command_access_t), sizeof(readable_t), sizeof(poison_t)};
// Entries a list takes at first (about what a network's group reaches).
static const u32 g_check_first[CHECK_LISTS] = {64, 64, 128, 16, 8};
static const char *const g_check_what[CHECK_LISTS] = {
    "live regions", "regions of constants loaded once", "command accesses of a time step",
    "regions one item may read", "regions computed from bytes nothing laid"};
static check_list_t g_check_lists[CHECK_LISTS];
static u8 *g_check_room;

static command_access_t *g_log;
static u32 g_log_num;
static readable_t *g_readable;
static u32 g_readable_num;
static poison_t *g_poison;
static u32 g_poison_num;
// The regions laid as rows (an operand's channels wrapping past the last
// lane, or its items apart) in the running item, whole: a read laid out as
// one of them, or within its span, reads only what it laid, lane row by lane
// row, without splitting either into the regions of each lane row. They are
// split into the readable regions (g_readable) only once something needs
// those (a read no whole one holds, a write met with the inputs), and from
// then on as they are laid; LAID_ROWS_MOST at most whole.
#define LAID_ROWS_MOST 16
typedef struct {
  lane_region_t r;
  cmd_rows_t rows;
  u32 kind;  // READABLE_*: what laid the bytes
} laid_rows_t;
// The check's entries are whole words, none of them padding: its room lies
// in the window the race checker holds and compares byte by byte, so every
// byte written there is a defined one.
static_assert(sizeof(readable_t) == 16 && sizeof(laid_rows_t) == 40 && sizeof(poison_t) == 24 &&
                  sizeof(command_access_t) == 16 && sizeof(local_value_t) == 56 && sizeof(local_once_t) == 36,
              "the check's entries of whole words");
static laid_rows_t *g_laid_rows;  // the room's first bytes
static u32 g_laid_rows_num;
static u8 g_laid_rows_split;  // 1: every one is in g_readable too

// Where each list lies now.
static void check_lists_placed(void) {
  dynamic_context_t *ctx = g_layout_ctx;
  u8 *room = g_check_room;
  if (ctx != nullptr) {
    ctx->values = (local_value_t *)(room + g_check_lists[CHECK_VALUES].at);
    ctx->value_capacity = g_check_lists[CHECK_VALUES].capacity;
    ctx->once = (local_once_t *)(room + g_check_lists[CHECK_ONCE].at);
    ctx->once_capacity = g_check_lists[CHECK_ONCE].capacity;
  }
  g_log = (command_access_t *)(room + g_check_lists[CHECK_LOG].at);
  g_readable = (readable_t *)(room + g_check_lists[CHECK_READABLE].at);
  g_poison = (poison_t *)(room + g_check_lists[CHECK_POISON].at);
}

// Empties every list and gives their room back, each list its first
// entries' room (no group moves a list to begin with).
static void check_room_clear(void) {
  g_check_room = (u8 *)hw_ptr(LOCAL_CHECK_ROOM_START, LOCAL_CHECK_ROOM_SIZE);
  g_laid_rows = (laid_rows_t *)g_check_room;
  u32 at = LAID_ROWS_MOST * sizeof(laid_rows_t);
  for (u32 k = 0; k < CHECK_LISTS; k++) {
    g_check_lists[k] = {at, g_check_first[k]};
    at += g_check_first[k] * g_check_entry_bytes[k];
  }
  g_log_num = g_readable_num = g_poison_num = g_laid_rows_num = g_laid_rows_split = 0;
  check_lists_placed();
}

// The record store's room for the commands the observing decodes, kept from
// the group checked before in this run (interp/group_store.h).
static void check_room_keep_observed(void) {
  cmd_observed_keep_in(hw_own_ptr(GROUP_STORE_KEPT_START, GROUP_STORE_KEPT_BYTES), GROUP_STORE_KEPT_BYTES);
}

// The list's end: the first byte past its entries' room.
static inline u32 check_list_end(u32 list) {
  return g_check_lists[list].at + g_check_lists[list].capacity * g_check_entry_bytes[list];
}

// The list `list` of `num` entries grown to hold one more: twice as many
// entries, or as many as the room still holds; a
// room that holds no more refuses the group, naming where the check stood.
static __attribute__((noinline)) void check_list_grow(u32 list, u32 num) {
  check_list_t *l = &g_check_lists[list];
  const u32 size = g_check_entry_bytes[list], top = check_list_end(CHECK_LISTS - 1);
  u32 grown = 2 * l->capacity;
  const u32 free_entries = (LOCAL_CHECK_ROOM_SIZE - top) / size;
  if (grown - l->capacity > free_entries) grown = l->capacity + free_entries;
  const dynamic_context_t *ctx = g_layout_ctx;
  ASSERT(grown > num,
         "group %d: the layout check follows %u %s at %s %u of time step %u (layer type %u), more than its room "
         "of %u bytes holds (%u bytes each): the group is too large to check",
         ctx != nullptr ? (int)ctx->group_index : -1, (unsigned)num + 1, g_check_what[list],
         g_now_move ? "move" : "layer", (unsigned)g_now_index, (unsigned)g_now.step,
         ctx != nullptr ? (unsigned)ctx->layer_type : 0u, (unsigned)LOCAL_CHECK_ROOM_SIZE, (unsigned)size);
  const u32 more = (grown - l->capacity) * size, above = check_list_end(list);
  memmove(g_check_room + above + more, g_check_room + above, top - above);
  for (u32 k = list + 1; k < CHECK_LISTS; k++) g_check_lists[k].at += more;
  l->capacity = grown;
  check_lists_placed();
}

// Room for one more entry in `list`, which holds `num`. Every live region
// and access is followed: one left out would let a write over it go unseen.
static inline void check_list_room(u32 list, u32 num) {
  if (num >= g_check_lists[list].capacity) check_list_grow(list, num);
}

static local_value_t *value_add(dynamic_context_t *ctx) {
  check_list_room(CHECK_VALUES, ctx->value_num);
  return &ctx->values[ctx->value_num++];
}

// ---- Local lists ----

// The lists' heads and records, reused within a message (heap_pool_t): a
// group's lists come and go slice by slice.
static heap_pool_t g_head_pool = {nullptr, nullptr, sizeof(local_tensor_head_t), 0};
static heap_pool_t g_node_pool = {nullptr, nullptr, sizeof(local_tensor_node_t), 0};

local_tensor_head_t *local_tensor_head_create(void) {
  local_tensor_head_t *head = (local_tensor_head_t *)heap_pool_take(&g_head_pool);
  ASSERT(head != nullptr);
  // (Field by field: the library's memset, a call away in ITCM, takes some
  // forty instructions for these two words.)
  static_assert(sizeof(local_tensor_head_t) == 2 * sizeof(void *), "a head of its two links");
  head->first = head->spare = nullptr;
  return head;
}

// A slice's list keeps the last record it let go as a spare for its next push:
// a slice's records come and go one layer at a time, so this saves nearly every
// heap call of the list.
void local_tensor_node_push_front(local_tensor_head_t *head, const local_tensor_info_t *info) {
  for (local_tensor_node_t *n = head->first; n != nullptr; n = n->next)
    if (n->info.id == info->id) return;
  local_tensor_node_t *new_node = head->spare;
  if (new_node != nullptr) {
    head->spare = nullptr;
  } else {
    new_node = (local_tensor_node_t *)heap_pool_take(&g_node_pool);
    ASSERT(new_node != ((void *)0));
  }
  new_node->info = *info;
  new_node->place_at = new_node->place_end = 0;
  new_node->lane_lo = new_node->lane_hi = 0;
  new_node->read_lo = new_node->read_hi = 0;
  new_node->rows.items = 0;
  new_node->overwritten = 0;
  new_node->place_id = info->id;
  new_node->access = now_access();
  new_node->written = new_node->access;
  new_node->next = head->first;
  head->first = new_node;
}

void local_tensor_node_find(local_tensor_head_t *head, u32 id, local_tensor_info_t *out) {
  for (local_tensor_node_t **link = &head->first; *link != nullptr; link = &(*link)->next) {
    local_tensor_node_t *n = *link;
    if (n->info.id != id) continue;
    *out = n->info;
    const int check = checking();
    if (check) {
      // The bytes hold what the record's own write laid there: no write
      // covered them since, before this read or beside it.
      ASSERT(!n->overwritten,
             "layer or store reads tensor %u at 0x%x..0x%x, written over %s by %s at 0x%x..0x%x: the layout does "
             "not hold these shapes",
             (unsigned)id, (unsigned)n->place_at, (unsigned)n->place_end,
             ordered_before_now(&n->overwritten_when) ? "since" : "beside the read in its time step",
             n->overwritten_by, (unsigned)n->overwritten_at, (unsigned)n->overwritten_end);
      // And that write runs before the read: not beside it on the other engine.
      ASSERT(ordered_before_now(&n->written),
             "%s reads tensor %u at 0x%x..0x%x, which the %s writes beside it in this time step: the layout does not "
             "hold these shapes",
             g_now_move ? "store or move" : "layer", (unsigned)id, (unsigned)n->place_at, (unsigned)n->place_end,
             g_now_move ? "tensor engine" : "GDMA");
      touch(&n->access);
      command_log_takes(n);
      // A layer's kernel reads its inputs as the type its header names:
      // the type the slice's producer wrote (a conversion alone reads
      // another).
      const dynamic_middle_value_t *layer = g_layout_ctx->middle_value;
      ASSERT(g_now_move || layer == nullptr || ctx_layer_reads_any_type(g_layout_ctx) ||
                 n->info.dtype == layer->data_size,
             "layer of type %u reads tensor %u as data size %u, which its producer wrote as %u: the layout does not "
             "hold these shapes",
             (unsigned)g_layout_ctx->layer_type, (unsigned)id, (unsigned)(layer ? layer->data_size : 0),
             (unsigned)n->info.dtype);
    }
    if (n->info.consume_count <= 1) {
      // Its last reader: the bytes stay live beside the commands of this
      // step until it ends.
      if (check && n->place_end != 0) {
        local_value_t *v = value_add(g_layout_ctx);
        v->at = n->place_at;
        v->end = n->place_end;
        v->lane_lo = n->read_lo;
        v->lane_hi = n->read_hi;
        v->kind = LOCAL_VALUE_SLICE;
        v->flag = 0;
        v->id = n->place_id;
        v->record = n->info.id;
        v->access = n->access;
        // The lanes laid past the record's channels: written by the load,
        // which a write beside it in this step races.
        if ((n->read_lo != n->lane_lo || n->read_hi != n->lane_hi) && n->written.step == g_now.step) {
          local_value_t *laid = value_add(g_layout_ctx);
          *laid = g_layout_ctx->values[g_layout_ctx->value_num - 2];
          laid->lane_lo = n->lane_lo;
          laid->lane_hi = n->lane_hi;
          laid->kind = LOCAL_VALUE_SCRATCH;
          laid->access = n->written;
        }
      }
      *link = n->next;
      if (head->spare == nullptr)
        head->spare = n;
      else
        heap_pool_give(&g_node_pool, n);
    } else {
      n->info.consume_count--;
    }
    return;
  }
  fw_log(0, "cannot find local tensor node, tensor_id=%d\n", (int)id);
  ASSERT(0);
}

local_tensor_head_t *local_tensor_list_of(const local_tensor_info_t *infos, u32 count) {
  local_tensor_head_t *head = local_tensor_head_create();
  // (Pushed to the front from the last: the list keeps their order.)
  for (u32 k = count; k-- > 0;) local_tensor_node_push_front(head, &infos[k]);
  return head;
}

void local_tensor_node_destroy(local_tensor_head_t *head) {
  if (head == nullptr) return;
  local_tensor_node_t *n = head->first;
  while (n != nullptr) {
    local_tensor_node_t *next = n->next;
    heap_pool_give(&g_node_pool, n);
    n = next;
  }
  heap_pool_give(&g_node_pool, head->spare);
  heap_pool_give(&g_head_pool, head);
}

// ---- Regions and values ----

// Bytes [at, end) of lanes [lo, hi) of local memory.
// (lane_region_t: bytes [at, end) of lanes [lo, hi), as the command layer
// hands over its operands.)
static inline int regions_meet(const lane_region_t *r, u32 at, u32 end, u8 lo, u8 hi) {
  return r->at < end && at < r->end && r->lo < hi && lo < r->hi;
}
static inline int region_covers(const lane_region_t *r, const local_value_t *v) {
  return r->lo <= v->lane_lo && v->lane_hi <= r->hi && r->at <= v->at && v->end <= r->end;
}

static const cmd_rows_t g_rows_none = {0, 0, 0, 0, 0, 0, 0};

// A count of bytes, items, words or channels saturated to [0, 2^20]: past a
// lane's 2^19 bytes, every placement below comes out the same (the bytes
// past a lane's end, rows not told apart), so they count in 32 bits.
static inline u32 sat20(i64 v) { return v <= 0 ? 0u : v >= (1 << 20) ? (1u << 20) : (u32)v; }

// The rows of `c` channels from `lane` laid from `at` as `items` items of
// rows `pitch` bytes apart, `item_bytes` from an item to the next, inside
// `r` (cmd_rows_t); not told apart where they do not wrap past the last lane
// or do not lie so inside the region. (Counts saturated by sat20, the item
// step in 64 bits: the region's bytes, below 2^20, bound the rest.)
// (Inline in its two callers: its eight arguments cost as much to pass as
// its body to run.)
static inline __attribute__((always_inline)) cmd_rows_t rows_laid(const lane_region_t *r, u32 lane, u32 c, u32 pitch,
                                                                 u32 items, u64 item_bytes, u32 span = 0) {
  cmd_rows_t rows = g_rows_none;
  const u32 bytes = r->end - r->at;
  if (pitch == 0 || pitch > bytes || items == 0 || items > 0xffff || c == 0 || c > 0xffff) return rows;
  const u32 row_count = (lane + c - 1) / NPU_NUM + 1;
  if (span == 0 || span > pitch) span = pitch;
  // (One row of one item, or rows back to back: nothing between them; one
  // region: its bytes cut to the span by the caller.)
  if (row_count < 2 && (span == pitch || items == 1)) return rows;
  u32 step = 0;
  if (items > 1) {
    if (item_bytes < pitch || item_bytes > bytes) return rows;
    step = (u32)item_bytes;
  }
  if ((u64)(items - 1) * step + row_count * pitch > bytes) return rows;
  rows = {r->at, pitch, span, step, (u16)items, (u16)c, (u8)lane};
  return rows;
}

// The first of the constants loaded once that starts at `at` or past it.
static u32 once_from(const dynamic_context_t *ctx, u32 at) {
  u32 lo = 0, hi = ctx->once_num;
  while (lo < hi) {
    const u32 mid = (lo + hi) / 2;
    if (ctx->once[mid].at < at)
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo;
}

// The first of them that may meet bytes from `at` on (none before it ends
// past `at`).
static u32 once_reaching(const dynamic_context_t *ctx, u32 at) {
  return once_from(ctx, at >= ctx->once_span ? at - ctx->once_span + 1 : 0);
}

// Constants loaded once at `r` (their check made), in the order of offsets.
static void once_add(dynamic_context_t *ctx, const lane_region_t *r, const cmd_rows_t *rows) {
  check_list_room(CHECK_ONCE, ctx->once_num);
  // (Loads mostly come in the order of their offsets: added at the end.)
  const u32 k = ctx->once_num == 0 || ctx->once[ctx->once_num - 1].at <= r->at ? ctx->once_num : once_from(ctx, r->at);
  if (k < ctx->once_num) memmove(&ctx->once[k + 1], &ctx->once[k], (ctx->once_num - k) * sizeof(local_once_t));
  ctx->once[k] = {r->at, r->end, r->lo, r->hi, *rows};
  ctx->once_num++;
  if (r->end - r->at > ctx->once_span) ctx->once_span = r->end - r->at;
  if (r->end > ctx->once_end) ctx->once_end = r->end;
}

// What a write is: its region, its kind (a slice, constants, scratch) and
// for a slice the listed record it writes.
typedef struct {
  lane_region_t r;
  u8 kind;  // local_value_kind_t: SLICE, ONCE, PER_SLICE or SCRATCH
  const local_tensor_node_t *node;
  const local_tensor_head_t *list;  // the slot's list that holds `node`
  u32 id;
  const char *what;
} local_write_t;

// Refuses the write `w` where it meets the region [at, end) of `other`
// (tensor `id`, when it names one), which `why` keeps live.
static void refuse_write(const local_write_t *w, const char *other, u32 id, u32 at, u32 end, const char *why) {
  char subject[40] = "";
  if (w->kind == LOCAL_VALUE_SLICE) snprintf(subject, sizeof(subject), " of tensor %u", (unsigned)w->id);
  char object[24] = "";
  if (id != 0) snprintf(object, sizeof(object), " %u", (unsigned)id);
  ASSERT(0, "%s%s at 0x%x..0x%x %s %s%s at 0x%x..0x%x, %s: the layout does not hold these shapes", w->what, subject,
         (unsigned)w->r.at, (unsigned)w->r.end, w->kind == LOCAL_VALUE_ONCE || w->kind == LOCAL_VALUE_PER_SLICE ? "meet" : "meets",
         other, object, (unsigned)at, (unsigned)end, why);
}

// Constants loaded once: no write may meet them. (Mostly the write lies
// wholly before the first or past the last.)
static void check_write_over_once(const dynamic_context_t *ctx, const local_write_t *w) {
  const lane_region_t *r = &w->r;
  if (ctx->once_num == 0 || ctx->once[0].at >= r->end || r->at >= ctx->once_end) return;
  for (u32 k = once_reaching(ctx, r->at); k < ctx->once_num && ctx->once[k].at < r->end; k++) {
    const local_once_t *v = &ctx->once[k];
    if (regions_meet(r, v->at, v->end, v->lane_lo, v->lane_hi))
      refuse_write(w, "coefficients", 0, v->at, v->end, "loaded once, which layers read to the group's end");
  }
}

// Compares the write now running with the listed slices of every slot:
// each may have readers to come. The same tensor's slice in another slot
// lies at the same place and is written over like any other; only a second
// record of the same bytes in the writer's own slot is the write's own value.
static void check_write_over_slices(dynamic_context_t *ctx, const local_write_t *w) {
  const lane_region_t *r = &w->r;
  for (u32 s = 0; s < ctx->stage_num; s++) {
    const dynamic_pipe_info_t *p = &ctx->pipe_slots[s];
    if (p->list == nullptr) continue;
    for (local_tensor_node_t *n = p->list->first; n != nullptr; n = n->next) {
      if (n == w->node || n->place_end == 0 || !regions_meet(r, n->place_at, n->place_end, n->lane_lo, n->lane_hi))
        continue;
      // A slice written over already: its next reader is refused. But the
      // running layer's own commands may have written over a slice it takes
      // and that stays listed (an input it names twice, counted as two
      // readers): its output or scratch there is checked as any other.
      const int taken_now = taken_by_this_layer(&n->access);
      if (n->overwritten && !taken_now) continue;
      if (w->node != nullptr && p->list == w->list && n->place_id == w->node->place_id) continue;
      // Lanes its load laid but no reader takes: only the load's own write
      // must run before this one.
      if (!regions_meet(r, n->place_at, n->place_end, n->read_lo, n->read_hi)) {
        if (!ordered_before_now(&n->written))
          refuse_write(w, "tensor", n->info.id, n->place_at, n->place_end, "which its load writes beside it");
        continue;
      }
      // Every access of it so far runs before the write: the record is dead
      // unless a later reader takes it, which is refused then.
      if (ordered_before_now(&n->access)) {
        n->overwritten = 1;
        n->overwritten_by = w->what;
        n->overwritten_at = r->at;
        n->overwritten_end = r->end;
        n->overwritten_when = now_access();
        continue;
      }
      refuse_write(w, "tensor", n->info.id, n->place_at, n->place_end,
                   taken_now ? "which the layer reads, with readers to come"
                   : p->list == w->list || w->list == nullptr
                       ? "which a layer or a store reads beside it"
                       : "the slice of another pipeline slot, which a layer or a store reads beside it");
    }
  }
}

// Compares the write now running with every region it meets (see the
// header), marks the per-slice constants it overwrites, and drops the
// constants and marks a constant load replaces whole.
static void check_write(dynamic_context_t *ctx, const local_write_t *w) {
  const lane_region_t *r = &w->r;
  // (A load's write replaces what lay there; a layer's regions are written
  // by its commands, which the observer meets.)
  if (g_poison_num != 0 && g_now_move) poison_clear(r);
  check_write_over_slices(ctx, w);
  check_write_over_once(ctx, w);
  // (Mostly the write meets none of them: the first it meets sought alone.)
  u32 k = 0;
  while (k < ctx->value_num &&
         !regions_meet(r, ctx->values[k].at, ctx->values[k].end, ctx->values[k].lane_lo, ctx->values[k].lane_hi))
    k++;
  u32 kept = k;
  for (; k < ctx->value_num; k++) {
    local_value_t *v = &ctx->values[k];
    if (!regions_meet(r, v->at, v->end, v->lane_lo, v->lane_hi)) {
      // (Copied down only once an earlier value was dropped.)
      if (kept != k) ctx->values[kept] = *v;
      kept++;
      continue;
    }
    const int before = ordered_before_now(&v->access);
    const int reload = w->kind == LOCAL_VALUE_ONCE || w->kind == LOCAL_VALUE_PER_SLICE;
    switch ((local_value_kind_t)v->kind) {
      case LOCAL_VALUE_SLICE: {
        // The output or the scratch over the slice its own layer read last,
        // from the same start, where the layer's kernel allows it.
        const u32 over = w->kind == LOCAL_VALUE_SLICE ? LOCAL_OVER_OUTPUT
                         : w->kind == LOCAL_VALUE_SCRATCH ? LOCAL_OVER_SCRATCH
                                                          : 0;
        if (!before && !((v->flag & over) != 0 && touched_by_this_layer_alone(&v->access) && v->at == r->at &&
                         v->lane_lo == r->lo))
          refuse_write(w, "tensor", v->id, v->at, v->end,
                       touched_by_this_layer_alone(&v->access) ? "which the layer reads, where its kernel does not "
                                                                 "let it lie"
                                                               : "read beside it in this time step");
        break;
      }
      case LOCAL_VALUE_READ:
        // An operand a layer reads by address, where this write (a load of
        // the other engine) lays it beside the read.
        if (!before && !touched_by_this_layer_alone(&v->access))
          refuse_write(w, "an operand", 0, v->at, v->end, "which a layer reads beside it in this time step");
        break;
      case LOCAL_VALUE_SCRATCH:
        // A layer's scratch areas are its kernel's own to lay out.
        if (!before && !(w->kind == LOCAL_VALUE_SCRATCH && touched_by_this_layer_alone(&v->access)))
          refuse_write(w, "local scratch", 0, v->at, v->end, "written beside it in this time step");
        break;
      case LOCAL_VALUE_ONCE:  // (kept apart, above)
        break;
      case LOCAL_VALUE_PER_SLICE:
        if (!before) refuse_write(w, "coefficients", 0, v->at, v->end, "which a layer reads beside it in this time step");
        // A slice's constants are loaded for a layer of the slice to read.
        if (!v->flag) refuse_write(w, "coefficients", 0, v->at, v->end, "loaded for the slice, which no layer read yet");
        if (reload && region_covers(r, v)) continue;  // replaced whole
        v->kind = LOCAL_VALUE_CLOBBERED;
        break;
      case LOCAL_VALUE_CLOBBERED:
        if (reload && region_covers(r, v)) continue;
        break;
    }
    if (kept != k) ctx->values[kept] = *v;
    kept++;
  }
  ctx->value_num = kept;
}

static int lane_region_of(u32 local_addr, i64 lane_bytes, i64 c, lane_region_t *r);

// Places the slice (dynamic_context_local_place) from its counts, each
// saturated (sat20: its bytes past 2^20 words lie past the lane's end, as
// they do at 2^20) and none 0, and the span of its elements in a plane (at
// most the plane).
static void place_slice(dynamic_context_t *ctx, dynamic_pipe_info_t *slot, u32 id, u32 local_addr, u32 item_words,
                        u32 c, u32 plane, u32 span) {
  if (ctx->pipe_slots == nullptr || slot->list == nullptr) return;
  local_tensor_node_t *placed = slot->list->first;
  while (placed != nullptr && placed->info.id != id) placed = placed->next;
  if (placed == nullptr) return;
  const u32 lane = local_addr >> 19;
  // A start lane past the last names no lane's bytes (an unplaced slice
  // would leave its readers' reads uncompared).
  ASSERT(lane < NPU_NUM,
         "%s of type %u places tensor %u at 0x%x, in lane %u past the last lane %u: the layout does not hold these "
         "shapes",
         g_now_move ? "load" : "layer", (unsigned)(g_now_move ? ctx->gdma_type : ctx->layer_type), (unsigned)id,
         (unsigned)local_addr, (unsigned)lane, (unsigned)(NPU_NUM - 1));
  const u32 blocks = (lane + c + NPU_NUM - 1) / NPU_NUM;
  const u32 at = local_addr & (LOCAL_MEM_SIZE - 1);
  const u64 words = item_words == 1 && blocks == 1 ? span : (u64)item_words * blocks * plane;
  const u32 end = words <= (LOCAL_MEM_SIZE - 1 - at) / 4 ? at + 4 * (u32)words : LOCAL_MEM_SIZE;
  // A load's write (its commands are not decoded: laid where its words say)
  // beside the layers' commands of its step.
  if (g_now_move) {
    const lane_region_t laid = {at, end, blocks > 1 ? (u8)0 : (u8)lane, blocks > 1 ? (u8)NPU_NUM : (u8)(lane + c)};
    check_beside(&laid, 1, "loaded slice");
  }
  // The slot's record written again (a second load of the same tensor):
  // the commands that touched it so far must run before this write.
  if (placed->place_end != 0 && !ordered_before_now(&placed->access) && !touched_by_now_alone(&placed->access)) {
    local_write_t again;
    again.r = {at, end, 0, 0};
    again.kind = LOCAL_VALUE_SLICE;
    again.node = placed;
    again.list = slot->list;
    again.id = id;
    again.what = "local slice";
    refuse_write(&again, "tensor", id, placed->place_at, placed->place_end, "which a layer or a store reads beside it");
  }
  placed->place_at = at;
  placed->place_end = end;
  placed->lane_lo = blocks > 1 ? 0 : (u8)lane;
  placed->lane_hi = blocks > 1 ? NPU_NUM : (u8)(lane + c);
  // The record's channels, where it lists fewer than were laid (a load lays
  // exactly those of its record, move_ctrl.cpp: what it lays is what is
  // counted laid).
  const u32 listed_c = placed->info.dims > 1 ? sat20(placed->info.shape[1]) : c;
  const u32 read_c = listed_c > 0 && listed_c < c ? listed_c : c;
  const int read_wraps = lane + read_c > NPU_NUM;
  placed->read_lo = read_wraps ? placed->lane_lo : (u8)lane;
  placed->read_hi = read_wraps ? placed->lane_hi : (u8)(lane + read_c);
  // (Items lie ceil(c / 64) planes apart whatever the start lane: the
  // rows of one from a start lane past 0 lie between the next one's, in
  // other lanes.)
  const lane_region_t read_place = {placed->place_at, placed->place_end, placed->read_lo, placed->read_hi};
  placed->rows = rows_laid(&read_place, lane, read_c, plane * 4, item_words,
                           (u64)((c + NPU_NUM - 1) / NPU_NUM) * plane * 4, span * 4);
  placed->overwritten = 0;
  touch(&placed->access);
  placed->written = now_access();
  local_write_t w;
  w.r = {placed->place_at, placed->place_end, placed->lane_lo, placed->lane_hi};
  w.kind = LOCAL_VALUE_SLICE;
  w.node = placed;
  w.list = slot->list;
  w.id = id;
  w.what = "local slice";
  check_write(ctx, &w);
  // (A load's bytes are placed from its record, as its commands lay them.)
  if (!g_now_move) output_unwritten(placed);
}

// Its elements: one item's one row of lanes ends with its span (the plane's
// alignment past it holds nothing laid), else each row's span is told apart
// (place_slice).
void dynamic_context_local_place(dynamic_context_t *ctx, dynamic_pipe_info_t *slot, u32 id, u32 local_addr,
                                 i64 item_words, i64 c, i64 plane, i64 span_words) {
  if (!checking() || item_words <= 0 || c <= 0 || plane <= 0) return;
  const u32 plane_laid = sat20(plane);
  place_slice(ctx, slot, id, local_addr, sat20(item_words), sat20(c), plane_laid,
              span_words > 0 && span_words < plane ? sat20(span_words) : plane_laid);
}

// Bytes [at, end) of lanes [lo, hi) of local memory: a load's or a
// kernel's region of `lane_bytes` bytes a lane over `c` channels from
// `local_addr`. False for a region the checks do not place (nothing, or a
// start lane past the first block).
static int lane_region_of(u32 local_addr, i64 lane_bytes, i64 c, lane_region_t *r) {
  if (lane_bytes <= 0 || c <= 0) return 0;
  const u32 lane = local_addr >> 19;
  if (lane >= NPU_NUM) return 0;
  const u32 at = local_addr & (LOCAL_MEM_SIZE - 1);
  *r = {at, lane_bytes < (i64)(LOCAL_MEM_SIZE - at) ? at + (u32)lane_bytes : LOCAL_MEM_SIZE,
        lane + c > NPU_NUM ? (u16)0 : (u16)lane, lane + c > NPU_NUM ? (u16)NPU_NUM : (u16)(lane + c)};
  return 1;
}

static void add_value(dynamic_context_t *ctx, const lane_region_t *r, u8 kind, const cmd_rows_t *rows = &g_rows_none);


// Writes a region the slot lists nothing for (constants, scratch), after
// its check, as a value of `kind` touched now.
static void write_value(dynamic_context_t *ctx, const lane_region_t *r, u8 kind, const char *what,
                        const cmd_rows_t *rows = &g_rows_none) {
  local_write_t w;
  w.r = *r;
  w.kind = kind;
  w.node = nullptr;
  w.list = nullptr;
  w.id = 0;
  w.what = what;
  check_write(ctx, &w);
  add_value(ctx, r, kind, rows);
}

// A value of `kind` at `r`, touched now.
static void add_value(dynamic_context_t *ctx, const lane_region_t *r, u8 kind, const cmd_rows_t *rows) {
  if (kind == LOCAL_VALUE_ONCE) return once_add(ctx, r, rows);
  local_value_t *v = value_add(ctx);
  v->at = r->at;
  v->end = r->end;
  v->lane_lo = r->lo;
  v->lane_hi = r->hi;
  v->kind = kind;
  v->flag = 0;
  v->id = 0;
  v->record = 0;
  v->rows = *rows;
  v->access.step = g_now.step;
  v->access.bd = v->access.gdma = -1;
  touch(&v->access);
}

void dynamic_context_local_coeff_place(dynamic_context_t *ctx, const dynamic_pipe_info_t *slot, u32 local_addr,
                                       i64 lane_bytes, i64 c, int once, i64 pitch, i64 items, i64 item_bytes) {
  (void)slot;
  if (!checking() || ctx->pipe_slots == nullptr) return;
  lane_region_t r;
  if (!lane_region_of(local_addr, lane_bytes, c, &r)) return;
  check_beside(&r, 1, "coefficients");
  // Channels wrapping past the last lane: the lanes of each row told apart,
  // so that a read of lanes no channel was laid in is seen.
  const cmd_rows_t rows = rows_laid(&r, local_addr >> 19, sat20(c), sat20(pitch), sat20(items), sat20(item_bytes));
  write_value(ctx, &r, once ? LOCAL_VALUE_ONCE : LOCAL_VALUE_PER_SLICE, "coefficients", &rows);
}

i64 dynamic_context_local_operand_read(dynamic_context_t *ctx, u32 local_addr, u32 operand) {
  if (!checking() || ctx->pipe_slots == nullptr) return -1;
  const u32 lane = local_addr >> 19, at = local_addr & (LOCAL_MEM_SIZE - 1);
  if (lane >= NPU_NUM) return -1;
  // A slice listed there is the operand (its record is taken by id).
  for (u32 s = 0; s < ctx->stage_num; s++) {
    const local_tensor_head_t *list = ctx->pipe_slots[s].list;
    if (list == nullptr) continue;
    for (const local_tensor_node_t *n = list->first; n != nullptr; n = n->next)
      if (n->place_at <= at && at < n->place_end && !n->overwritten && n->lane_lo <= lane && lane < n->lane_hi) {
        on_word_grid(n, at, "layer of type", ctx->layer_type);
        command_log_takes(n);
        return n->info.id;
      }
  }
  // Constants loaded once there are the last laid there (no load may meet
  // them after theirs, nor another such load: one holds the byte at most).
  const auto holds = [&](const local_once_t *v) {
    return v->at <= at && at < v->end && v->lane_lo <= lane && lane < v->lane_hi;
  };
  u32 k = ctx->once_next;
  if (k >= ctx->once_num || !holds(&ctx->once[k])) {
    k = once_reaching(ctx, at);
    while (k < ctx->once_num && ctx->once[k].at <= at && !holds(&ctx->once[k])) k++;
  }
  if (k < ctx->once_num && holds(&ctx->once[k])) {
    const local_once_t *v = &ctx->once[k];
    ctx->once_next = k + 1;
    command_log_reads_constants(v->at, v->end, v->lane_lo, v->lane_hi, 1, &v->rows);
    return -1;
  }
  // Else the constants loaded there last are the ones read (the list keeps
  // the order of the writes); older ones under them were replaced.
  for (u32 k = ctx->value_num; k-- > 0;) {
    local_value_t *v = &ctx->values[k];
    if (!(v->at <= at && at < v->end && v->lane_lo <= lane && lane < v->lane_hi)) continue;
    if (v->kind == LOCAL_VALUE_SLICE || v->kind == LOCAL_VALUE_SCRATCH || v->kind == LOCAL_VALUE_READ) continue;
    ASSERT(v->kind != LOCAL_VALUE_CLOBBERED,
           "layer reads coefficients at 0x%x in 0x%x..0x%x, overwritten since their load: the layout does not hold "
           "these shapes",
           (unsigned)at, (unsigned)v->at, (unsigned)v->end);
    touch(&v->access);
    v->flag = 1;
    command_log_reads_constants(v->at, v->end, v->lane_lo, v->lane_hi, 1, &v->rows);
    return -1;
  }
  // No load laid anything there yet: a load of this step that lays it runs
  // beside this read, and with none the read is refused at the step's end.
  lane_region_t r = {at, at + 1, (u8)lane, (u8)(lane + 1)};
  add_value(ctx, &r, LOCAL_VALUE_READ);
  command_log_reads_constants(at, at + 1, (u8)lane, (u8)(lane + 1), 0);
  local_value_t *v = &ctx->values[ctx->value_num - 1];
  v->id = ctx->layer_type;
  v->record = operand;
  return -1;
}

void dynamic_context_local_input_word(dynamic_context_t *ctx, const dynamic_pipe_info_t *slot, u32 id,
                                      u32 local_addr) {
  if (!checking() || ctx->pipe_slots == nullptr || slot->list == nullptr) return;
  const local_tensor_node_t *n = slot->list->first;
  while (n != nullptr && n->info.id != id) n = n->next;
  if (n == nullptr || n->place_end == 0 || n->place_at == n->place_end) return;
  const u32 lane = local_addr >> 19, at = local_addr & (LOCAL_MEM_SIZE - 1);
  const char *who = g_now_move ? "store of type" : "layer of type";
  const u32 type = g_now_move ? ctx->gdma_type : ctx->layer_type;
  ASSERT(lane < NPU_NUM && n->lane_lo <= lane && lane < n->lane_hi && n->place_at <= at && at < n->place_end,
         "%s %u names its input %u at 0x%x, outside its slice at 0x%x..0x%x in lanes %u..%u: the layout "
         "does not hold these shapes",
         who, (unsigned)type, (unsigned)id, (unsigned)local_addr, (unsigned)n->place_at, (unsigned)n->place_end,
         (unsigned)n->lane_lo, (unsigned)n->lane_hi);
  on_word_grid(n, at, who, type);
}

void dynamic_context_local_operand_names(dynamic_context_t *ctx, u32 operand, u32 local_addr, u32 taken, i64 named) {
  ASSERT(named >= 0,
         "layer of type %u names at its operand %u (0x%x) the slice of tensor %u, where it names constants: the layout "
         "does not hold these shapes",
         (unsigned)ctx->layer_type, (unsigned)operand, (unsigned)local_addr, (unsigned)taken);
  ASSERT((i64)taken == named,
         "layer of type %u names at its operand %u (0x%x) the slice of tensor %u, where it names tensor %u: the layout "
         "does not hold these shapes",
         (unsigned)ctx->layer_type, (unsigned)operand, (unsigned)local_addr, (unsigned)taken, (unsigned)named);
}

void dynamic_context_local_operand_copy(dynamic_context_t *ctx, u32 local_addr, i64 own_bytes, i64 lane_bytes,
                                        i64 c) {
  if (!checking() || ctx->pipe_slots == nullptr || c <= 1) return;
  lane_region_t all;
  if (!lane_region_of(local_addr, lane_bytes, c, &all)) return;
  const u32 lane = local_addr >> 19;
  // The operand's own lane past its own bytes (a copy whose channels wrap
  // past the last lane takes more rows a lane).
  lane_region_t own_lane = {all.at, all.end, (u8)lane, (u8)(lane + 1)};
  if (own_bytes > 0) own_lane.at = own_bytes < (i64)(all.end - all.at) ? all.at + (u32)own_bytes : all.end;
  // The other lanes it lays: after the operand's lane, and before it where
  // the channels wrap.
  const lane_region_t after = {all.at, all.end, (u8)(lane + 1), all.hi};
  const lane_region_t before = {all.at, all.end, 0, all.lo == 0 ? (u8)lane : (u8)0};
  const lane_region_t parts[3] = {own_lane, after, before};
  for (const lane_region_t &r : parts)
    if (r.at < r.end && r.lo < r.hi) write_value(ctx, &r, LOCAL_VALUE_SCRATCH, "the broadcast kernel's lane copy");
}

void dynamic_context_local_in_place(dynamic_context_t *ctx, u32 id, u32 over) {
  if (!checking() || ctx->pipe_slots == nullptr) return;
  for (u32 k = 0; k < ctx->value_num; k++) {
    local_value_t *v = &ctx->values[k];
    if (v->kind == LOCAL_VALUE_SLICE && v->record == id && touched_by_this_layer_alone(&v->access))
      v->flag = (u8)(v->flag | over);
  }
}

void dynamic_context_local_scratch_place(dynamic_context_t *ctx, u32 local_addr, i64 lane_bytes, i64 c) {
  if (!checking() || ctx->pipe_slots == nullptr) return;
  lane_region_t r;
  if (!lane_region_of(local_addr, lane_bytes, c, &r)) return;
  write_value(ctx, &r, LOCAL_VALUE_SCRATCH, "local scratch");
}

// The slice of tensor `id` in the slot holds nothing: placed past every
// lane's last byte, no read meets it, and an item taking it may read no byte
// for it (an unplaced slice would leave its readers' reads uncompared).
static void place_empty(dynamic_pipe_info_t *slot, u32 id) {
  if (slot->list == nullptr) return;
  local_tensor_node_t *n = slot->list->first;
  while (n != nullptr && n->info.id != id) n = n->next;
  if (n == nullptr) return;
  n->place_at = n->place_end = LOCAL_MEM_SIZE;
  n->lane_lo = n->lane_hi = n->read_lo = n->read_hi = 0;
  n->rows = g_rows_none;
  n->overwritten = 0;
  touch(&n->access);
  n->written = now_access();
}

void dynamic_context_local_place_record(dynamic_context_t *ctx, dynamic_pipe_info_t *slot, u32 local_addr,
                                        const local_tensor_info_t *r) {
  if (!checking()) return;
  const u32 dims = r->dims > DYNAMIC_MAX_DIMS ? DYNAMIC_MAX_DIMS : r->dims;
  // A slice of no items (but a record of one item, which every slot reads),
  // channels, rows or columns holds nothing: its readers may read none of it.
  i64 n = (i64)slot->n_slice;
  if (dims > 0 && (i64)slot->n_start + n > r->shape[0]) n = (i64)r->shape[0] - slot->n_start;
  if (n <= 0) {
    if (!(dims > 0 && r->shape[0] == 1)) place_empty(slot, r->id);
    return;
  }
  const i64 c = dims > 1 ? r->shape[1] : 1;
  // The rows its kernel wrote, as its readers and its store take them.
  const i64 rows = local_slice_rows_inline(r, (int)ctx->is_h_split);
  i64 w = 1;
  for (u32 i = 3; i < dims; i++) {
    w *= r->shape[i];
    if (w <= 0 || w > LOCAL_MEM_SIZE) return w == 0 ? place_empty(slot, r->id) : (void)0;
  }
  if (rows <= 0 || rows > LOCAL_MEM_SIZE || c <= 0) return rows == 0 || c == 0 ? place_empty(slot, r->id) : (void)0;
  // The fewest words the kernels can take: items packed as tightly as the
  // data size allows (1, 2 or 4 a word: a shift, the core has no divider).
  const u32 per_word_log2 = r->dtype == DSIZE_16 ? 1 : r->dtype == DSIZE_8 ? 2 : 0;
  const i64 words = (n + (1 << per_word_log2) - 1) >> per_word_log2;
  const i64 plane = ((rows * w + EU_NUM - 1) / EU_NUM) * EU_NUM;
  // Channel groups laid apart: each group's channels from the start lane,
  // the groups one after another.
  const i64 groups = r->groups_apart > 1 && c % r->groups_apart == 0 ? r->groups_apart : 1;
  // (Its counts above 0 here: placed without the public entry's checks.)
  const i64 span = rows * w;
  const u32 plane_laid = sat20(plane);
  place_slice(ctx, slot, r->id, local_addr, sat20(words * groups), sat20(groups > 1 ? c / groups : c), plane_laid,
              span < plane ? sat20(span) : plane_laid);
}

// ---- The commands' accesses ----
//
// In the check pass every command the group's items compose is handed here
// by the command layer's observer (cmd_observer.h), each operand it reads and
// writes at the addresses, extents and element sizes its descriptor names,
// not where the layer's records say. Dated by time step, engine and item,
// they keep the invariant: every byte a command reads was last written, in
// the engines' order, by the command the description means to have produced
// it. Refused, before the group's first command:
// - a race: a command's access that meets an access of the other engine's
//   stream in the same time step, one of them a write (time steps are
//   barriers; each engine runs its items, and their commands, in order);
// - a command that writes over an input slice its item takes (or reads by
//   address), other than element by element at the same positions in one
//   command that computes element by element (the same address, element size,
//   extents and strides): window commands (convolution, pooling, matrix,
//   reductions, lookups, moves) never;
// - a command's write over a listed slice another item produced (every slot's
//   records, read later by some layer or store): the slice is marked written
//   over, and its next reader is refused (a kernel writing its own input that
//   a later layer reads, as sqrt, log, sin, cos and exp do);
// - a command's read of bytes its item does not mean to read (check_readable):
//   another listed tensor's, none of its own, or lanes of its inputs and
//   constants that were not laid.
// A load's commands are not decoded again: what they write is placed from
// its record, at the local address its words name, and met with the layers'
// commands of its step there. What commands cannot show stays with the
// records and the kernels' table (local_overlap.h): which tensor a record
// means, and whether a later command of one layer means the bytes an earlier
// one wrote over its input.

#define COMMAND_LOG_MOST 256
#define COMMAND_LOG_WAYS 16
// The latest entry of each kind (reads, writes), and the latest of each way
// (log_way), -1 for none.
static i32 g_log_last[2] = {-1, -1};
static i32 g_log_ways[COMMAND_LOG_WAYS];
// The bytes the running item's commands may read (g_readable): the places of
// the slices it takes (its inputs), the constants it names, and what its own
// commands wrote so far, each lane row as it was laid. Every region is kept,
// however many the item's commands write (a command a group or a tap): one
// left out would let a read of bytes nothing laid go unseen.
static u8 g_readable_lost;


// The lanes the running item's commands wrote, and from which byte to which
// (the reach of its writes, for output_unwritten).
static u64 g_own_lanes;
static u32 g_own_first, g_own_last;

static void command_log_item(void) {
  g_readable_num = g_readable_lost = g_laid_rows_num = g_laid_rows_split = 0;
  g_own_lanes = 0;
  g_own_first = LOCAL_MEM_SIZE, g_own_last = 0;
}

// Whether readable entry `e` of `kind` and region `r` are one region: the
// same lanes meeting or touching, or the same bytes over lanes that meet or
// touch (a command a group writes the group's lanes of one row).
static inline int readable_joins(const readable_t *e, const lane_region_t *r, u8 kind) {
  if (e->kind != kind) return 0;
  if (e->r.lo == r->lo && e->r.hi == r->hi) return e->r.at <= r->end && r->at <= e->r.end;
  return e->r.at == r->at && e->r.end == r->end && e->r.lo <= r->hi && r->lo <= e->r.hi;
}

static void readable_add(const lane_region_t *r, u8 kind) {
  if (r->at >= r->end || r->lo >= r->hi) return;
  // (Joined to one it continues, mostly the latest: commands that write one
  // region again and again, or a row lane by lane, keep one entry.)
  for (u32 k = g_readable_num; k-- > 0;) {
    readable_t *e = &g_readable[k];
    if (!readable_joins(e, r, kind)) continue;
    e->r.at = e->r.at < r->at ? e->r.at : r->at;
    e->r.end = e->r.end > r->end ? e->r.end : r->end;
    e->r.lo = e->r.lo < r->lo ? e->r.lo : r->lo;
    e->r.hi = e->r.hi > r->hi ? e->r.hi : r->hi;
    return;
  }
  check_list_room(CHECK_READABLE, g_readable_num);
  g_readable[g_readable_num].r = *r;
  g_readable[g_readable_num++].kind = kind;
}

// Adds the regions `r` lays as `rows` lays them (each lane row apart).
static void readable_add_rows_split(const lane_region_t *r, const cmd_rows_t *rows, u8 kind) {
  cmd_rows_each(r, rows, [&](const lane_region_t &part) { readable_add(&part, kind); });
}

// Every rows region of the running item split into the readable regions,
// and from now on each as it is laid.
static void laid_rows_split(void) {
  if (g_laid_rows_split) return;
  g_laid_rows_split = 1;
  for (u32 k = 0; k < g_laid_rows_num; k++)
    readable_add_rows_split(&g_laid_rows[k].r, &g_laid_rows[k].rows, g_laid_rows[k].kind);
}

static inline int rows_same(const cmd_rows_t *a, const cmd_rows_t *b) {
  return a->origin == b->origin && a->pitch == b->pitch && a->span == b->span && a->item_bytes == b->item_bytes &&
         a->items == b->items && a->channels == b->channels && a->lane == b->lane;
}

// Adds the regions `r` lays as `rows` lays them: kept whole (readable_add_rows
// below), or split where the rows are not told apart or are split already.
static __attribute__((noinline)) void laid_rows_add(const lane_region_t *r, const cmd_rows_t *rows, u8 kind) {
  if (g_laid_rows_num == LAID_ROWS_MOST) laid_rows_split();
  if (g_laid_rows_split) readable_add_rows_split(r, rows, kind);
  if (g_laid_rows_num < LAID_ROWS_MOST) {
    laid_rows_t *e = &g_laid_rows[g_laid_rows_num++];
    e->r = *r, e->rows = *rows, e->kind = kind;
  }
}

static inline __attribute__((always_inline)) void readable_add_rows(const lane_region_t *r, const cmd_rows_t *rows,
                                                                    u8 kind) {
  if (rows->items == 0 || rows->channels == 0) return readable_add(r, kind);
  for (u32 k = g_laid_rows_num; k-- > 0;) {
    const laid_rows_t *e = &g_laid_rows[k];
    // (The same region again: a command a tap writing one output.)
    if (e->r.at == r->at && e->r.end == r->end && e->kind == kind && rows_same(&e->rows, rows)) return;
  }
  laid_rows_add(r, rows, kind);
}

// Whether the rows region `e` holds every byte the operand `o` (laid as
// rows) reads: the same lane, pitch and items, its channels no more, each
// row's span within e's, its bytes within e's. (Each region of o's rows,
// cmd_rows_each, then lies in one of e's: its first row in e's first, its
// whole rows and last row in e's rows of the same index.)
static inline int laid_rows_hold(const laid_rows_t *e, const lane_region_t *bytes, const cmd_rows_t *b) {
  const cmd_rows_t *a = &e->rows;
  // (Its bytes first: the regions an item laid mostly differ in them, and
  // mostly share their lane, pitch and items.)
  return e->r.at <= bytes->at && bytes->end <= e->r.end && a->lane == b->lane && a->pitch == b->pitch &&
         a->items == b->items && a->item_bytes == b->item_bytes && b->channels <= a->channels &&
         a->origin <= b->origin && b->origin + b->span <= a->origin + a->span;
}

// The regions of `r` that no readable region holds, handed to `gap` in turn
// (until it returns 0): over each run of lanes across which the readable
// regions meeting `r` do not change, each run of bytes none of them holds.
template <class Gap>
static void readable_gaps(const lane_region_t *r, Gap &&gap) {
  for (u32 lo = r->lo; lo < r->hi;) {
    u32 hi = r->hi;
    for (u32 k = 0; k < g_readable_num; k++) {
      const lane_region_t *e = &g_readable[k].r;
      if (!regions_meet(r, e->at, e->end, e->lo, e->hi)) continue;
      if (e->lo > lo && e->lo < hi) hi = e->lo;
      if (e->lo <= lo && e->hi > lo && e->hi < hi) hi = e->hi;
    }
    for (u32 at = r->at; at < r->end;) {
      // Past the bytes the regions over every lane of the run hold from
      // `at` on, then the run of bytes none of them holds.
      for (int progress = 1; at < r->end && progress;) {
        progress = 0;
        for (u32 k = 0; k < g_readable_num; k++) {
          const lane_region_t *e = &g_readable[k].r;
          if (e->lo <= lo && hi <= e->hi && e->at <= at && at < e->end) {
            at = e->end;
            progress = 1;
          }
        }
      }
      if (at >= r->end) break;
      u32 end = r->end;
      for (u32 k = 0; k < g_readable_num; k++) {
        const lane_region_t *e = &g_readable[k].r;
        if (e->lo <= lo && hi <= e->hi && e->at > at && e->at < end) end = e->at;
      }
      if (!gap(lane_region_t{at, end, (u8)lo, (u8)hi})) return;
      at = end;
    }
    lo = hi;
  }
}

static void command_log_begin(void) {
  command_log_step();
  command_log_item();
}

// The ways remember no entry (sixteen stores: a library call costs three
// times as many instructions).
static inline void log_ways_forget(void) {
#pragma GCC unroll 16
  for (u32 k = 0; k < COMMAND_LOG_WAYS; k++) g_log_ways[k] = -1;
}

// Accesses of earlier steps run before every command to come: forgotten.
static void command_log_step(void) {
  g_log_num = 0;
  g_log_last[0] = g_log_last[1] = -1;
  log_ways_forget();
}

static void command_log_takes(const local_tensor_node_t *n) {
  // (An input whose place is not known: the item's reads are not compared.)
  if (n->place_end == 0) {
    g_readable_lost = 1;
    return;
  }
  const lane_region_t place = {n->place_at, n->place_end, n->read_lo, n->read_hi};
  readable_add_rows(&place, &n->rows, READABLE_INPUT);
}

// The running item reads constants at `r` by an address it names, each lane
// row as it was laid. (`laid` 0: where no load laid any yet, which is refused
// beside a load of its step or at its step's end: the item's reads are not
// compared.)
static void command_log_reads_constants(u32 at, u32 end, u8 lo, u8 hi, u8 laid, const cmd_rows_t *rows) {
  if (!laid) {
    g_readable_lost = 1;
    return;
  }
  const lane_region_t r = {at, end, lo, hi};
  readable_add_rows(&r, rows != nullptr ? rows : &g_rows_none, READABLE_CONSTANT);
}

// Constants laid by loads the item did not name that a read of `r` meets:
// read now, as those it names are (a layer's weights laid by several loads,
// one a lane row, are read through the address of the first). Constants
// written over since their load are not readable.
static void readable_add_constants_met(const lane_region_t *r) {
  dynamic_context_t *ctx = g_layout_ctx;
  for (u32 k = once_reaching(ctx, r->at); k < ctx->once_num && ctx->once[k].at < r->end; k++) {
    const local_once_t *v = &ctx->once[k];
    if (!regions_meet(r, v->at, v->end, v->lane_lo, v->lane_hi)) continue;
    const lane_region_t laid = {v->at, v->end, v->lane_lo, v->lane_hi};
    readable_add_rows(&laid, &v->rows, READABLE_CONSTANT);
  }
  for (u32 k = 0; k < ctx->value_num; k++) {
    local_value_t *v = &ctx->values[k];
    if (v->kind != LOCAL_VALUE_PER_SLICE || !regions_meet(r, v->at, v->end, v->lane_lo, v->lane_hi)) continue;
    touch(&v->access);
    v->flag = 1;
    const lane_region_t laid = {v->at, v->end, v->lane_lo, v->lane_hi};
    readable_add_rows(&laid, &v->rows, READABLE_CONSTANT);
  }
}

// The lanes below k as a mask, k from 0 to 64 (a load each: a shift of 64
// bits takes the core a branch and several instructions).
struct lanes_below_t {
  u64 mask[65];
  constexpr lanes_below_t() : mask() {
    for (u32 k = 0; k <= 64; k++) mask[k] = k >= 64 ? ~0ull : (1ull << k) - 1;
  }
};
static constexpr lanes_below_t g_lanes_below;

// The lanes [lo, hi) as a mask.
static inline u64 lanes_of(u32 lo, u32 hi) {
  return g_lanes_below.mask[hi >= 64 ? 64 : hi] & ~g_lanes_below.mask[lo >= 64 ? 64 : lo];
}

// What a read operand takes that nothing laid: the regions no readable
// region holds and those it meets of bytes computed from such bytes (the
// first READ_BAD_MOST apart, the rest only by their lanes), their lanes,
// and the first such computed region met (for the refusal).
#define READ_BAD_MOST 16
typedef struct {
  u32 count;
  u32 whole;  // more than READ_BAD_MOST: told by their lanes alone
  lane_region_t gap[READ_BAD_MOST];
  u64 lanes;
  const poison_t *poison;
} read_bad_t;

static inline void read_bad_add(read_bad_t *b, const lane_region_t &g) {
  b->lanes |= lanes_of(g.lo, g.hi);
  if (b->count < READ_BAD_MOST)
    b->gap[b->count++] = g;
  else
    b->whole = 1;
}

// Refuses the read of `r` (the running item's operand `what`) at the byte
// `at` of lane `lane`, which no readable region holds, naming what lies
// there.
static void refuse_read_gap(const lane_region_t *r, const char *what, u32 lane, u32 at) {
  int meets_its_own = 0;
  for (u32 k = 0; k < g_readable_num && !meets_its_own; k++) {
    const lane_region_t *e = &g_readable[k].r;
    meets_its_own = regions_meet(r, e->at, e->end, e->lo, e->hi);
  }
  // Constants written over since their load, or a listed slice of another
  // tensor, holding that byte.
  const dynamic_context_t *ctx = g_layout_ctx;
  for (u32 k = 0; k < ctx->value_num; k++) {
    const local_value_t *v = &ctx->values[k];
    ASSERT(v->kind != LOCAL_VALUE_CLOBBERED || !(v->at <= at && at < v->end && v->lane_lo <= lane && lane < v->lane_hi),
           "layer reads coefficients at 0x%x..0x%x in 0x%x..0x%x, overwritten since their load: the layout does not "
           "hold these shapes",
           (unsigned)r->at, (unsigned)r->end, (unsigned)v->at, (unsigned)v->end);
  }
  const local_tensor_node_t *other = nullptr;
  for (u32 s = 0; s < ctx->stage_num && other == nullptr; s++) {
    const local_tensor_head_t *list = ctx->pipe_slots[s].list;
    if (list == nullptr) continue;
    for (const local_tensor_node_t *n = list->first; n != nullptr && other == nullptr; n = n->next)
      if (!n->overwritten && n->place_at <= at && at < n->place_end && n->read_lo <= lane && lane < n->read_hi)
        other = n;
  }
  const char *layer = g_now_move ? "move" : "layer";
  ASSERT(other == nullptr,
         "%s %u of time step %u reads its %s at 0x%x..0x%x in lanes %u..%u, bytes of tensor %u at 0x%x..0x%x, not "
         "its input: the layout does not hold these shapes",
         layer, (unsigned)g_now_index, (unsigned)g_now.step, what, (unsigned)r->at, (unsigned)r->end,
         (unsigned)r->lo, (unsigned)r->hi, other != nullptr ? (unsigned)other->info.id : 0u,
         other != nullptr ? (unsigned)other->place_at : 0u, other != nullptr ? (unsigned)other->place_end : 0u);
  ASSERT(meets_its_own,
         "%s %u of time step %u reads its %s at 0x%x..0x%x in lanes %u..%u, none of the bytes of its inputs, the "
         "constants it names or its own commands: the layout does not hold these shapes",
         layer, (unsigned)g_now_index, (unsigned)g_now.step, what, (unsigned)r->at, (unsigned)r->end,
         (unsigned)r->lo, (unsigned)r->hi);
  ASSERT(0,
         "%s %u of time step %u reads its %s at 0x%x..0x%x in lanes %u..%u, where lane %u from 0x%x holds nothing its "
         "inputs, the constants it names or its own commands laid: the layout does not hold these shapes",
         layer, (unsigned)g_now_index, (unsigned)g_now.step, what, (unsigned)r->at, (unsigned)r->end,
         (unsigned)r->lo, (unsigned)r->hi, (unsigned)lane, (unsigned)at);
}

// A read of `r` by the running item (its operand `what`) takes only bytes
// the item means to read, lane by lane: the bytes of the inputs it takes, of
// the constants it names and of what its own commands wrote, each lane row
// as it was laid. A byte past them holds what nothing of the item laid (an
// earlier group's or run's bytes, or another tensor's), and so do bytes a
// layer computed from such bytes. Adds to `bad` what of `r` reads such
// bytes, where the command may read them (`may`: a layer's command that
// computes lane by lane, whose results from them are then such bytes too);
// else refuses the read.
static void read_bad_slow(const lane_region_t *r, const char *what, int may, read_bad_t *bad,
                          const cmd_rows_t *rows);
// Whether a read of `r` is settled at once: the item's reads not compared,
// or the read lying whole in one readable region, mostly the latest, with
// no bytes computed from bytes nothing laid about.
static inline int read_settled(const lane_region_t *r) {
  if (g_readable_lost) return 1;
  if (g_poison_num == 0)
    for (u32 k = g_readable_num; k-- > 0;) {
      const lane_region_t *e = &g_readable[k].r;
      if (e->at <= r->at && r->end <= e->end && e->lo <= r->lo && r->hi <= e->hi) return 1;
    }
  return 0;
}
static inline void read_bad(const lane_region_t *r, const char *what, int may, read_bad_t *bad,
                            const cmd_rows_t *rows = nullptr) {
  if (!read_settled(r)) read_bad_slow(r, what, may, bad, rows);
}

// Whether the bytes [at, end) lie between two rows of `rows` (past a row's
// span, before the next row): bytes the operand does not read, which its
// region of whole rows names all the same.
static int between_rows(const cmd_rows_t *rows, u32 at, u32 end) {
  if (rows == nullptr || rows->items == 0 || rows->span >= rows->pitch || at < rows->origin) return 0;
  u32 rel = at - rows->origin;
  if (rows->items > 1 && rows->item_bytes > 0) rel %= rows->item_bytes;
  const u32 in_row = rel % rows->pitch;
  return in_row >= rows->span && in_row + (end - at) <= rows->pitch;
}

static void read_bad_slow(const lane_region_t *r, const char *what, int may, read_bad_t *bad,
                          const cmd_rows_t *rows) {
  laid_rows_split();
  // The gaps of the read: the bytes no readable region holds, but those
  // between its rows (which it does not read). Constants the item did not
  // name are taken as read only there: not over the read's whole region (a
  // dead slice's constants met there would be held live).
  lane_region_t gaps[READ_BAD_MOST];
  u32 gap_num = 0;
  readable_gaps(r, [&](const lane_region_t &g) {
    if (between_rows(rows, g.at, g.end)) return 1;
    if (gap_num == READ_BAD_MOST) {
      gaps[0] = *r;  // (more: the whole read)
      return 0;
    }
    gaps[gap_num++] = g;
    return 1;
  });
  if (gap_num > 0) {
    for (u32 k = 0; k < gap_num; k++) readable_add_constants_met(&gaps[k]);
    readable_gaps(r, [&](const lane_region_t &g) {
      if (between_rows(rows, g.at, g.end)) return 1;
      if (!may) refuse_read_gap(r, what, g.lo, g.at);
      read_bad_add(bad, g);
      return 1;
    });
  }
  for (u32 k = 0; k < g_poison_num; k++) {
    const poison_t *p = &g_poison[k];
    if (!regions_meet(r, p->r.at, p->r.end, p->r.lo, p->r.hi)) continue;
    const lane_region_t met = {r->at > p->r.at ? r->at : p->r.at, r->end < p->r.end ? r->end : p->r.end,
                               r->lo > p->r.lo ? r->lo : p->r.lo, r->hi < p->r.hi ? r->hi : p->r.hi};
    if (between_rows(rows, met.at, met.end)) continue;
    ASSERT(may || !(p->kind & POISON_UNWRITTEN),
           "%s %u of time step %u reads its %s at 0x%x..0x%x in lanes %u..%u, bytes of tensor %u at 0x%x..0x%x in "
           "lanes %u..%u that layer %u of time step %u lists in its output but none of its commands wrote (its kernel "
           "computes fewer channels, rows or columns than its record lists): the layout does not hold these shapes",
           g_now_move ? "move" : "layer", (unsigned)g_now_index, (unsigned)g_now.step, what, (unsigned)r->at,
           (unsigned)r->end, (unsigned)r->lo, (unsigned)r->hi, (unsigned)(p->kind & ~POISON_UNWRITTEN),
           (unsigned)p->r.at, (unsigned)p->r.end, (unsigned)p->r.lo, (unsigned)p->r.hi, (unsigned)p->layer,
           (unsigned)p->step);
    ASSERT(may,
           "%s %u of time step %u reads its %s at 0x%x..0x%x in lanes %u..%u, bytes layer %u of time step %u computed "
           "at 0x%x..0x%x in lanes %u..%u from bytes nothing laid (its command of kind %u, lane by lane): the layout "
           "does not hold these shapes",
           g_now_move ? "move" : "layer", (unsigned)g_now_index, (unsigned)g_now.step, what, (unsigned)r->at,
           (unsigned)r->end, (unsigned)r->lo, (unsigned)r->hi, (unsigned)p->layer, (unsigned)p->step,
           (unsigned)p->r.at, (unsigned)p->r.end, (unsigned)p->r.lo, (unsigned)p->r.hi, (unsigned)p->kind);
    read_bad_add(bad, met);
  }
}

// A write of `r` replaces what it covers: the bytes of `r` computed from
// bytes nothing laid are no longer such bytes. What of each such region lies
// outside `r` stays, in up to four pieces (the lanes below and above `r`,
// and within its lanes the bytes before and past it): a write into the middle
// of one (a load laying some lanes of it) leaves its other lanes as they were.
static void poison_clear(const lane_region_t *r) {
  for (u32 k = g_poison_num; k-- > 0;) {
    const poison_t p = g_poison[k];
    if (!regions_meet(r, p.r.at, p.r.end, p.r.lo, p.r.hi)) continue;
    g_poison[k] = g_poison[--g_poison_num];
    const u16 lo = r->lo > p.r.lo ? r->lo : p.r.lo, hi = r->hi < p.r.hi ? r->hi : p.r.hi;
    const lane_region_t left[4] = {{p.r.at, p.r.end, p.r.lo, lo},
                                   {p.r.at, p.r.end, hi, p.r.hi},
                                   {p.r.at, r->at < p.r.end ? r->at : p.r.end, lo, hi},
                                   {r->end > p.r.at ? r->end : p.r.at, p.r.end, lo, hi}};
    for (const lane_region_t &piece : left)
      if (piece.at < piece.end && piece.lo < piece.hi) {
        check_list_room(CHECK_POISON, g_poison_num);
        g_poison[g_poison_num++] = {piece, p.step, p.layer, p.kind};
      }
  }
}

// The running layer's command of kind `kind` computed `r` from bytes nothing
// laid.
static void poison_add_region(const lane_region_t &r, u32 kind) {
  if (r.at >= r.end || r.lo >= r.hi) return;
  check_list_room(CHECK_POISON, g_poison_num);
  g_poison[g_poison_num++] = {r, g_now.step, g_now_index, kind};
}

// The same for the lanes `lanes` of `r`: one region a run of lanes.
static void poison_add(const lane_region_t *r, u64 lanes, u32 kind) {
  lanes &= lanes_of(r->lo, r->hi);
  while (lanes != 0) {
    const u32 lo = (u32)__builtin_ctzll(lanes);
    const u64 above = ~lanes & ~((1ull << lo) - 1);
    const u32 hi = above == 0 ? 64 : (u32)__builtin_ctzll(above);
    poison_add_region({r->at, r->end, (u8)lo, (u8)hi}, kind);
    lanes &= ~lanes_of(lo, hi);
  }
}

// The running layer lists its output `n` where it lies: the bytes of its
// elements (each row's span) that none of its commands wrote, nor an input
// it took holds there (an output lying on its input's bytes), hold nothing
// this run laid for it (a kernel computing fewer channels, rows or columns
// than its record lists). They are marked so: a later read of them is
// refused as one of bytes computed from bytes nothing laid is.
static void output_unwritten(const local_tensor_node_t *n) {
  if (g_readable_lost || n->place_end == 0) return;
  const lane_region_t place = {n->place_at, n->place_end, n->read_lo, n->read_hi};
  // (Mostly its commands' writes reach every lane of it, from its first
  // byte to its last: no lane and no end of it is left. Holes between the
  // pieces of a lane are not sought then.)
  // (Its last byte: the last row's span, past which the plane's alignment
  // holds nothing.)
  const cmd_rows_t *rows = &n->rows;
  const u32 data_end =
      rows->items == 0 ? place.end
                       : rows->origin + (rows->items - 1u) * rows->item_bytes +
                             ((rows->lane + rows->channels - 1u) / NPU_NUM) * rows->pitch + rows->span;
  // Packed items (8-bit four, 16-bit two to a word): the bytes of items a
  // slot does not hold in its last word are no data, written or not; a word
  // no command wrote any byte of is.
  const u32 packed = n->info.dtype == DSIZE_8 || n->info.dtype == DSIZE_16 ? 3u : 0u;
  const u64 want = lanes_of(place.lo, place.hi);
  if ((g_own_lanes & want) == want && g_own_first <= place.at && g_own_last + packed >= data_end) return;
  laid_rows_split();
  cmd_rows_each(&place, &n->rows, [&](const lane_region_t &part) {
    readable_gaps(&part, [&](const lane_region_t &g) {
      const lane_region_t words = {(g.at + packed) & ~packed, g.end & ~packed, g.lo, g.hi};
      if (words.at < words.end) poison_add_region(words, POISON_UNWRITTEN | n->info.id);
      return 1;
    });
  });
}

// Whether a written operand `a` meets the operand `b` its command reads only
// at the elements it computes from them: the same address, element size and
// batch packing, n, h and w extents and strides, and the same channels (or
// `b` one channel, read by every channel of `a`, lying at `a`'s first).
static_assert(offsetof(cmd_operand_t, pack) == 11 * sizeof(u32), "an operand's position: its first twelve words");
static __attribute__((noinline)) int same_positions(const cmd_operand_t *a, const cmd_operand_t *b) {
  // (Mostly the whole position repeats: an in-place command's.)
  if (cmd_words_differ(&a->addr, &b->addr, 12) == 0) return 1;
  if (a->addr != b->addr || a->size != b->size || a->unit != b->unit || a->pack != b->pack) return 0;
  u32 differ = 0;
#pragma GCC unroll 4
  for (int i = 0; i < 4; i++) {
    if (i == 1 && b->shape[1] == 1) continue;
    // (The stride of an extent of 1 places nothing.)
    differ |= (a->shape[i] ^ b->shape[i]) | (a->shape[i] != 1 ? (u32)(a->stride[i] ^ b->stride[i]) : 0u);
  }
  return differ == 0;
}

// Whether the read operand `b` is the written `a` itself (a command adding
// to its result reads each element it writes, at its position).
static inline int reads_its_result(const cmd_operand_t *a, const cmd_operand_t *b) {
  return a->addr == b->addr && a->bytes.at == b->bytes.at && a->bytes.end == b->bytes.end &&
         a->bytes.lo == b->bytes.lo && a->bytes.hi == b->bytes.hi && a->rows.items == b->rows.items &&
         (a->rows.items == 0 || rows_same(&a->rows, &b->rows));
}

static inline int meet(const lane_region_t *a, const lane_region_t *b) {
  return regions_meet(a, b->at, b->end, b->lo, b->hi);
}

static int meets_an_input(const lane_region_t *r) {
  laid_rows_split();
  for (u32 k = 0; k < g_readable_num; k++)
    if (g_readable[k].kind == READABLE_INPUT && meet(r, &g_readable[k].r)) return 1;
  return 0;
}

static command_access_t *log_add(void) {
  check_list_room(CHECK_LOG, g_log_num);
  return &g_log[g_log_num++];
}

// Whether entry `k` of the log is of kind `writes` and one region with `r`:
// over the same lanes, meeting or touching it; or over the same bytes, in
// lanes that meet or touch (a command a group writes a row lane by lane).
static inline int log_joins(i32 k, const lane_region_t *r, u32 writes) {
  if (k < 0) return 0;
  const command_access_t *e = &g_log[k];
  if (e->writes != writes) return 0;
  if (e->r.lo == r->lo && e->r.hi == r->hi) return e->r.at <= r->end && r->at <= e->r.end;
  return e->r.at == r->at && e->r.end == r->end && e->r.lo <= r->hi && r->lo <= e->r.hi;
}

// Entry `k` widened to hold `r` too.
static inline void log_join(i32 k, const lane_region_t *r) {
  command_access_t *e = &g_log[k];
  e->r.at = e->r.at < r->at ? e->r.at : r->at;
  e->r.end = e->r.end > r->end ? e->r.end : r->end;
  e->r.lo = e->r.lo < r->lo ? e->r.lo : r->lo;
  e->r.hi = e->r.hi > r->hi ? e->r.hi : r->hi;
}

static inline u32 log_way(const lane_region_t *r, u32 writes) {
  return ((r->at >> 6) ^ (r->end >> 4) ^ writes) & (COMMAND_LOG_WAYS - 1);
}

// The log's order by kind, then by lanes and offset (`by_lanes`), or by
// bytes and lanes.
static int log_order_by_lanes(const void *x, const void *y) {
  const command_access_t *a = (const command_access_t *)x, *b = (const command_access_t *)y;
  if (a->writes != b->writes) return a->writes < b->writes ? -1 : 1;
  if (a->r.lo != b->r.lo) return a->r.lo < b->r.lo ? -1 : 1;
  if (a->r.hi != b->r.hi) return a->r.hi < b->r.hi ? -1 : 1;
  return a->r.at < b->r.at ? -1 : a->r.at > b->r.at ? 1 : 0;
}
static int log_order_by_bytes(const void *x, const void *y) {
  const command_access_t *a = (const command_access_t *)x, *b = (const command_access_t *)y;
  if (a->writes != b->writes) return a->writes < b->writes ? -1 : 1;
  if (a->r.at != b->r.at) return a->r.at < b->r.at ? -1 : 1;
  if (a->r.end != b->r.end) return a->r.end < b->r.end ? -1 : 1;
  return a->r.lo < b->r.lo ? -1 : a->r.lo > b->r.lo ? 1 : 0;
}

// The log sorted by `order`, each run of entries that are one region joined.
static void log_join_runs(int (*order)(const void *, const void *)) {
  qsort(g_log, g_log_num, sizeof(command_access_t), order);
  u32 kept = 0;
  for (u32 k = 0; k < g_log_num; k++) {
    if (kept > 0 && log_joins((i32)kept - 1, &g_log[k].r, g_log[k].writes))
      log_join((i32)kept - 1, &g_log[k].r);
    else
      g_log[kept++] = g_log[k];
  }
  g_log_num = kept;
}

// The log with every two entries that are one region joined (rows lane by
// lane, then the lanes' runs of bytes); the latest of each kind is then its
// last entry.
static void log_compact(void) {
  log_join_runs(log_order_by_bytes);
  log_join_runs(log_order_by_lanes);
  g_log_last[0] = g_log_last[1] = -1;
  for (u32 k = 0; k < g_log_num; k++) g_log_last[g_log[k].writes] = (i32)k;
  log_ways_forget();
}

// Notes an access of a layer's command in this step: joined to an entry of
// its kind (read or write) over the same lanes that it meets or touches, the
// latest of its kind or the one its way remembers (a command's operands
// mostly continue or repeat their layer's last), else added. A log grown to
// COMMAND_LOG_MOST is compacted; one that stays that long joins the access to
// the latest of its kind, widened (a wider region only meets more).
static inline __attribute__((always_inline)) void log_access_apart(const lane_region_t *r, u32 writes);
static inline void log_access(const lane_region_t *r, u32 writes) {
  const i32 last = g_log_last[writes];
  if (log_joins(last, r, writes)) return log_join(last, r);
  log_access_apart(r, writes);
}

// An access that does not continue the latest of its kind.
static void log_access_added(const lane_region_t *r, u32 writes, u32 way);
// (Inline: some 600 accesses a group's first run reach it, and mostly add
// an entry in a few instructions.)
static inline __attribute__((always_inline)) void log_access_apart(const lane_region_t *r, u32 writes) {
  const u32 way = log_way(r, writes);
  const i32 k = g_log_ways[way];
  if (log_joins(k, r, writes)) {
    log_join(k, r);
    g_log_last[writes] = k;
    return;
  }
  // (Mostly added in place: the log neither full nor to be grown.)
  if (__builtin_expect(g_log_num >= COMMAND_LOG_MOST || g_log_num >= g_check_lists[CHECK_LOG].capacity, 0))
    return log_access_added(r, writes, way);
  g_log_last[writes] = g_log_ways[way] = (i32)g_log_num;
  command_access_t *e = &g_log[g_log_num++];
  e->r = *r;
  e->writes = writes;
}

// An access added where the log is to be compacted or grown first.
static __attribute__((noinline)) void log_access_added(const lane_region_t *r, u32 writes, u32 way) {
  if (g_log_num >= COMMAND_LOG_MOST) log_compact();
  if (g_log_num >= COMMAND_LOG_MOST && g_log_last[writes] >= 0) {
    log_join(g_log_last[writes], r);
    return;
  }
  g_log_last[writes] = g_log_ways[way] = (i32)g_log_num;
  command_access_t *e = log_add();
  e->r = *r;
  e->writes = writes;
}

// An access of `r` by the running move (its `what`): no access of a layer's
// command beside it in this step where one of the two writes. (The check
// pass meets a step's layers before its moves: the log holds them all.)
static void check_beside(const lane_region_t *r, int writes, const char *what) {
  for (u32 k = 0; k < g_log_num; k++) {
    const command_access_t *e = &g_log[k];
    if (!(e->writes || writes) || !meet(r, &e->r)) continue;
    ASSERT(0,
           "move %u of time step %u %s its %s at 0x%x..0x%x in lanes %u..%u, which a layer %s beside it in this time "
           "step: the layout does not hold these shapes",
           (unsigned)g_now_index, (unsigned)g_now.step, writes ? "writes" : "reads", what, (unsigned)r->at,
           (unsigned)r->end, (unsigned)r->lo, (unsigned)r->hi, e->writes ? "writes" : "reads");
  }
}

static int region_inside(const lane_region_t *inner, const lane_region_t *outer) {
  return outer->lo <= inner->lo && inner->hi <= outer->hi && outer->at <= inner->at && inner->end <= outer->end;
}

// A write of `r` by the running item over listed slices another item
// produced: each is written over, and its next reader refused; but a copy
// rewrites the bytes of a slice it reads at the same positions (`kept`) with
// their own values.
static void mark_written_over(dynamic_context_t *ctx, const lane_region_t *r, const lane_region_t *kept) {
  for (u32 s = 0; s < ctx->stage_num; s++) {
    const dynamic_pipe_info_t *p = &ctx->pipe_slots[s];
    if (p->list == nullptr) continue;
    for (local_tensor_node_t *n = p->list->first; n != nullptr; n = n->next) {
      if (n->overwritten || n->place_end == 0 || !regions_meet(r, n->place_at, n->place_end, n->read_lo, n->read_hi))
        continue;
      // (Dated only for a slice it meets: mostly it meets none.)
      const local_access_t now = now_access();
      if (n->written.step == now.step && n->written.bd == now.bd && n->written.gdma == now.gdma) continue;
      const lane_region_t place = {n->place_at, n->place_end, n->read_lo, n->read_hi};
      // (The bytes of the slice it writes, all rewritten with their values.)
      const lane_region_t met = {place.at > r->at ? place.at : r->at, place.end < r->end ? place.end : r->end,
                                 place.lo > r->lo ? place.lo : r->lo, place.hi < r->hi ? place.hi : r->hi};
      if (kept != nullptr && region_inside(&met, kept)) continue;
      n->overwritten = 1;
      n->overwritten_by = "a layer's command";
      n->overwritten_at = r->at;
      n->overwritten_end = r->end;
      n->overwritten_when = now;
    }
  }
}


// What a read operand takes that nothing laid, region by region of its
// rows (cmd_rows_each), where the command may read it; else the read is
// refused.
static __attribute__((noinline)) void read_operand_rows_split(const cmd_operand_t *o, int may, read_bad_t *bad) {
  laid_rows_split();
  cmd_rows_each(&o->bytes, &o->rows, [&](const lane_region_t &part) { read_bad(&part, o->what, may, bad, &o->rows); });
}

// (`may` as read_operand's.)
template <class May>
static inline __attribute__((always_inline)) void read_operand_rows(const cmd_operand_t *o, May &&may,
                                                                     read_bad_t *bad) {
  // (Mostly a read of a region as it was laid: no poison about, one whole
  // rows region holds it.)
  if (g_poison_num == 0 && !g_readable_lost)
    for (u32 k = g_laid_rows_num; k-- > 0;)
      if (laid_rows_hold(&g_laid_rows[k], &o->bytes, &o->rows)) return;
  read_operand_rows_split(o, may(), bad);
}

// The read of operand `o` (read_bad), `may()` telling whether its command
// may read bytes nothing laid: asked only where the read is not settled at
// once (mostly it is).
template <class May>
static inline __attribute__((always_inline)) void read_operand(const cmd_operand_t *o, May &&may, read_bad_t *bad) {
  bad->count = bad->whole = 0;
  bad->lanes = 0;
  if (o->rows.items != 0) return read_operand_rows(o, may, bad);
  if (!read_settled(&o->bytes)) read_bad_slow(&o->bytes, o->what, may(), bad, nullptr);
}

static inline int operands_meet(const cmd_operand_t *a, const cmd_operand_t *b) {
  return meet(&a->bytes, &b->bytes);
}

// Whether the command computes lane by lane, each lane of what it writes
// from the same lane of what it reads (pooling, the arithmetic and md_*
// kinds, the table lookup's indices, a sum over a lane's elements).
static int computes_lane_by_lane(const cmd_observed_t *c) {
  if (c->engine != ENGINE_BD) return 0;
  switch (c->kind) {
    case BD_TASK_POOL:
    case BD_TASK_ARITH:
    case BD_TASK_TABLE_LOOKUP:
    case BD_TASK_MD_SUM:
    case BD_TASK_MD_SCALAR:
    case BD_TASK_MD_SFU:
    case BD_TASK_MD_LINEAR:
    case BD_TASK_MD_CMP:
      return 1;
    default:
      return 0;
  }
}

// Whether a read operand `o` and a written one `w` lie in the same lanes:
// each lane of `w` computed from that lane of `o` by a command computing
// lane by lane.
static inline int same_lanes(const cmd_operand_t *o, const cmd_operand_t *w) {
  return o->bytes.lo == w->bytes.lo && o->bytes.hi == w->bytes.hi;
}

// Whether the written operand `w` lies in the layout of the read operand
// `o` (an element-wise command's: the same start lane, extents, strides and
// element packing): each element of `w` computed from the one of `o` at the
// same position, a fixed number of bytes apart in the same lane.
static int same_layout(const cmd_observed_t *c, const cmd_operand_t *w, const cmd_operand_t *o) {
  if (!c->elementwise || ((w->addr ^ o->addr) >> 19 & (NPU_NUM - 1)) != 0) return 0;
  if (w->size != o->size || w->unit != o->unit || w->pack != o->pack) return 0;
  for (int i = 0; i < 4; i++)
    if (w->shape[i] != o->shape[i] || (w->shape[i] != 1 && w->stride[i] != o->stride[i])) return 0;
  return 1;
}

// The written operand `w`: what it covers replaced, then what it computed
// from what its read operands (those of `poisoned`) took that nothing laid:
// those very positions where it lies in the layout of that operand, else
// those lanes of every region of it.
// The regions an element-wise command's operand `w` lays its elements in,
// handed to `run` (each lane row's items' rows, joined where they continue
// each other): its region less the bytes between its rows. False where they
// are not known so (elements apart within a row): nothing handed.
template <class Run>
static int operand_runs(const cmd_operand_t *w, Run &&run) {
  const u32 N = w->shape[0], C = w->shape[1], H = w->shape[2], W = w->shape[3];
  if (N == 0 || C == 0 || H == 0 || W == 0) return 1;
  if (W > 1 && w->stride[3] != 1) return 0;
  const u32 pack = w->pack > 1 ? w->pack : 1, words = (N + pack - 1) / pack;
  const u32 lane = (w->addr >> 19) & (NPU_NUM - 1), rows = (lane + C - 1) / NPU_NUM + 1;
  // (Runs counted in 64 bits and bounded: more than a lane's words of them
  // are not walked; nothing is taken as replaced then.)
  if ((u64)rows * words * H > LOCAL_MEM_SIZE / 4) return 0;
  const i64 base = w->addr & (LOCAL_MEM_SIZE - 1), len = (i64)W * w->unit;
  for (u32 r = 0; r < rows; r++) {
    const u8 lo = r == 0 ? (u8)lane : (u8)0;
    const u8 hi = lane + C - r * NPU_NUM < NPU_NUM ? (u8)(lane + C - r * NPU_NUM) : (u8)NPU_NUM;
    i64 at = 0, end = 0;
    for (u32 n = 0; n < words; n++)
      for (u32 h = 0; h < H; h++) {
        const i64 a = base + ((i64)r * w->stride[1] + (i64)n * w->stride[0] + (i64)h * w->stride[2]) * w->unit;
        if (a == end && end > at && a + len <= (i64)LOCAL_MEM_SIZE) {
          end = a + len;
          continue;
        }
        if (end > at) run(lane_region_t{(u32)at, (u32)end, lo, hi});
        // (Clipped to a lane's bytes, as its region is.)
        at = a < 0 ? 0 : a < (i64)LOCAL_MEM_SIZE ? a : (i64)LOCAL_MEM_SIZE;
        end = a + len < at ? at : a + len < (i64)LOCAL_MEM_SIZE ? a + len : (i64)LOCAL_MEM_SIZE;
      }
    if (end > at) run(lane_region_t{(u32)at, (u32)end, lo, hi});
  }
  return 1;
}

static __attribute__((noinline)) void write_poisoned(const cmd_observed_t *c, const cmd_operand_t *w,
                                                     const read_bad_t *bad, u32 poisoned) {
  // What it writes replaced: an element-wise command's elements alone (a
  // write of some columns of each row, a pad's, leaves the bytes between
  // them as they were), else its region.
  // (Elements apart within a row: nothing is taken as replaced.)
  if (g_poison_num != 0 && c->elementwise)
    operand_runs(w, [](const lane_region_t &run) { poison_clear(&run); });
  else if (g_poison_num != 0)
    cmd_rows_each(&w->bytes, &w->rows, [](const lane_region_t &part) { poison_clear(&part); });
  for (u32 rm = poisoned; rm != 0; rm &= rm - 1) {
    const u32 i = (u32)__builtin_ctz(rm);
    const read_bad_t *b = &bad[i];
    const cmd_operand_t *o = &c->operand[i];
    if (!b->whole && same_layout(c, w, o)) {
      const i32 d = (i32)(w->addr & (LOCAL_MEM_SIZE - 1)) - (i32)(o->addr & (LOCAL_MEM_SIZE - 1));
      for (u32 g = 0; g < b->count; g++)
        poison_add_region({(u32)((i32)b->gap[g].at + d), (u32)((i32)b->gap[g].end + d), b->gap[g].lo, b->gap[g].hi},
                          c->kind);
    } else if (same_lanes(o, w)) {
      cmd_rows_each(&w->bytes, &w->rows, [&](const lane_region_t &part) { poison_add(&part, b->lanes, c->kind); });
    }
  }
}

void dynamic_context_local_command(void *arg, const cmd_observed_t *c) {
  (void)arg;
  dynamic_context_t *ctx = g_layout_ctx;
  if (!checking() || ctx->pipe_slots == nullptr) return;
  const cmd_operand_t *o = c->operand;
  // A move (a store: loads are placed from their records) only meets the
  // layers' commands of its step, and reads only bytes laid for it.
  const u32 writes = c->writes, reads = c->reads;
  read_bad_t bad[CMD_OPERANDS_MAX];
  if (g_now_move) {
    for (u32 m = reads | writes; m != 0; m &= m - 1) {
      const cmd_operand_t *a = &o[__builtin_ctz(m)];
      check_beside(&a->bytes, a->writes, a->what);
      if (!a->writes) read_operand(a, [] { return 0; }, &bad[0]);
    }
    return;
  }
  // A layer's command computing lane by lane may read lanes nothing laid
  // into the same lanes of what it writes: those results are then bytes
  // nothing laid too, which no other command may read.
  u32 poisoned = 0;
  for (u32 rm = reads; rm != 0; rm &= rm - 1) {
    const u32 i = (u32)__builtin_ctz(rm);
    const auto may = [&] {
      int m = 0;
      for (u32 wm = computes_lane_by_lane(c) ? writes : 0u; wm != 0 && !m; wm &= wm - 1)
        m = same_lanes(&o[i], &o[__builtin_ctz(wm)]);
      return m;
    };
    read_operand(&o[i], may, &bad[i]);
    poisoned |= bad[i].lanes != 0 ? 1u << i : 0u;
  }
  // The reads at the positions of a write: their bytes are the write's,
  // which the log holds (any access meeting them meets the write).
  u32 written_reads = 0;
  for (u32 wm = writes; wm != 0; wm &= wm - 1) {
    const cmd_operand_t *a = &o[__builtin_ctz(wm)];
    const lane_region_t *ra = &a->bytes;
    // A write over an input the same command reads: element by element at
    // the same positions alone (a copy keeps the values it writes over).
    const cmd_operand_t *kept = nullptr;
    for (u32 rm = reads; rm != 0; rm &= rm - 1) {
      const cmd_operand_t *b = &o[__builtin_ctz(rm)];
      if (!operands_meet(a, b)) continue;
      const int same = (c->elementwise && same_positions(a, b)) || reads_its_result(a, b);
      if (same && c->copies) kept = b;
      written_reads |= same ? rm & -rm : 0u;
      if (same || !meets_an_input(&b->bytes)) continue;
      ASSERT(0,
             "layer %u of time step %u writes its %s at 0x%x..0x%x in lanes %u..%u over its %s at 0x%x..0x%x, which "
             "the same command reads %s, where its kernel does not let it lie: the layout does not hold these shapes",
             (unsigned)g_now_index, (unsigned)g_now.step, a->what, (unsigned)ra->at, (unsigned)ra->end,
             (unsigned)ra->lo, (unsigned)ra->hi, b->what, (unsigned)b->bytes.at, (unsigned)b->bytes.end,
             c->elementwise ? "at other positions" : "through a window");
    }
    mark_written_over(ctx, ra, kept != nullptr ? &kept->bytes : nullptr);
    log_access(ra, 1);
    g_own_lanes |= lanes_of(ra->lo, ra->hi);
    g_own_first = ra->at < g_own_first ? ra->at : g_own_first;
    g_own_last = ra->end > g_own_last ? ra->end : g_own_last;
    if (a->rows.items != 0)
      readable_add_rows(ra, &a->rows, READABLE_OWN);
    else
      readable_add(ra, READABLE_OWN);
    if (g_poison_num != 0 || poisoned != 0) write_poisoned(c, a, bad, poisoned);
  }
  for (u32 rm = reads & ~written_reads; rm != 0; rm &= rm - 1) log_access(&o[__builtin_ctz(rm)].bytes, 0);
}

void dynamic_context_local_restored(dynamic_context_t *ctx, u32 local_addr) {
  if (!checking() || ctx->pipe_slots == nullptr) return;
  const u32 lane = local_addr >> 19, at = local_addr & (LOCAL_MEM_SIZE - 1);
  const local_access_t now = now_access();
  for (u32 s = 0; s < ctx->stage_num; s++) {
    const dynamic_pipe_info_t *p = &ctx->pipe_slots[s];
    if (p->list == nullptr) continue;
    for (local_tensor_node_t *n = p->list->first; n != nullptr; n = n->next)
      if (n->overwritten && n->place_at == at && n->lane_lo <= lane && lane < n->lane_hi &&
          n->overwritten_when.step == now.step && n->overwritten_when.bd == now.bd &&
          n->overwritten_when.gdma == now.gdma)
        n->overwritten = 0;
  }
}
