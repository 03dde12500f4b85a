// The device-memory check of a network run (interp/device_check.h).
#include "interp/device_check.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "interp/fullnet.h"
#include "interp/group_store.h"
#include "runtime/services.h"

// ---- Spans ----

// Bytes from the first byte of one run of axis `axis` to the end of its last
// run below it (the extent of a sub-span from that axis on).
static i64 span_reach(const dev_span_t *s, int axis) {
  i64 e = s->run;
  for (int i = axis; i < 3; i++) e += (s->count[i] - 1) * s->stride[i];
  return e;
}

// Floor and ceiling of a / b for b > 0.
static i64 floor_div(i64 a, i64 b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }
static i64 ceil_div64(i64 a, i64 b) { return -floor_div(-a, b); }

// Whether bytes [x, y) meet the runs of `b` from axis `axis` on, the sub-span
// starting at `base`; a byte they share in `hit`.
static int interval_meets(const dev_span_t *b, int axis, u64 base, u64 x, u64 y, u64 *hit) {
  if (axis == 3) {
    const u64 lo = x > base ? x : base, end = base + (u64)b->run, hi = y < end ? y : end;
    if (lo >= hi) return 0;
    *hit = lo;
    return 1;
  }
  const i64 n = b->count[axis], s = b->stride[axis];
  if (n == 1 || s == 0) return interval_meets(b, axis + 1, base, x, y, hit);
  const i64 e = span_reach(b, axis + 1);
  // Sub-span i lies in [base + i s, base + i s + e): the ones meeting [x, y).
  const i64 rx = (i64)(x - base), ry = (i64)(y - base);  // |offsets| below 2^62
  i64 first = ceil_div64(rx - e + 1, s), last = floor_div(ry - 1, s);
  if (first < 0) first = 0;
  if (last > n - 1) last = n - 1;
  if (first > last) return 0;
  if (s >= e) {
    // Sub-spans apart: one starting inside [x, y) meets it at its first byte.
    i64 starts = ceil_div64(rx, s);
    if (starts < first) starts = first;
    if (starts <= last) {
      *hit = base + (u64)(starts * s);
      return 1;
    }
  }
  for (i64 i = first; i <= last; i++)
    if (interval_meets(b, axis + 1, base + (u64)(i * s), x, y, hit)) return 1;
  return 0;
}

// Whether the runs of `a` from axis `axis` on (the sub-span at `base`) meet
// `b`, whose bytes lie in [blo, bhi).
static int span_meets(const dev_span_t *a, int axis, u64 base, const dev_span_t *b, u64 blo, u64 bhi, u64 *hit) {
  if (axis == 3) return interval_meets(b, 0, b->at, base, base + (u64)a->run, hit);
  const i64 n = a->count[axis], s = a->stride[axis];
  if (n == 1 || s == 0) return span_meets(a, axis + 1, base, b, blo, bhi, hit);
  const i64 e = span_reach(a, axis + 1);
  // Only the sub-spans whose bytes reach into b's.
  const i64 rx = (i64)blo - (i64)base, ry = (i64)bhi - (i64)base;
  i64 first = ceil_div64(rx - e + 1, s), last = floor_div(ry - 1, s);
  if (first < 0) first = 0;
  if (last > n - 1) last = n - 1;
  for (i64 i = first; i <= last; i++)
    if (span_meets(a, axis + 1, base + (u64)(i * s), b, blo, bhi, hit)) return 1;
  return 0;
}

static i64 span_runs(const dev_span_t *s) { return s->count[0] * s->count[1] * s->count[2]; }

int dev_spans_meet(const dev_span_t *a, const dev_span_t *b, u64 *hit) {
  u64 ignored;
  if (hit == nullptr) hit = &ignored;
  const u64 alo = dev_span_lo(a), ahi = dev_span_hi(a), blo = dev_span_lo(b), bhi = dev_span_hi(b);
  if (alo >= bhi || blo >= ahi) return 0;
  // The runs of the span of fewer runs, each against the other.
  if (span_runs(a) > span_runs(b)) {
    const dev_span_t *t = a;
    a = b, b = t;
  }
  return span_meets(a, 0, a->at, b, dev_span_lo(b), dev_span_hi(b), hit);
}

// ---- The run's state ----

// A store or move of the group being checked: its bytes, the tensor it
// writes and the tensor that holds it, its kind, the slice that first wrote
// (items and row slice), and when (accesses met in the group) its first and
// last write came.
typedef struct {
  dev_span_t span;
  u64 lo, hi;
  u32 tensor, container, kind;
  u32 n_start, n_end, h_index;
  u32 first, last;
} dev_write_t;

// Where a tensor a local group stored lies: its bytes' bounds. (How its
// items lie there is the tensor's record's, context.h.)
typedef struct {
  u32 id;
  u32 spare;  // a group's place: the group that placed it last; in an effect: it wrote the tensor itself
  u64 lo, hi;
} dev_place_t;

// A channel window of a container a local group's store or move wrote: its
// channels [off, off + c) of `dst`, items (word-batches) [0, items), the
// container's first byte at `base`. A container written in windows holds
// bytes no command wrote wherever its windows leave a channel out.
typedef struct {
  u32 container, dst, off, c;
  u32 items, spare;
  u64 base;
} dev_window_t;

// Bytes of a net input a later tensor's store or a global layer wrote over:
// no later load of the input may read them.
typedef struct {
  u32 id;       // the net input
  u32 writer;   // the tensor written there (DEV_NO_TENSOR: a global layer's operand)
  u32 kind;     // the move's kind, or the layer type of a global layer
  i32 group;
  dev_span_t span;
} dev_mark_t;

// A tensor a store of the group writes, as every reader after the group
// takes it: `count` runs of `run` bytes `stride` apart from `base` (items, or
// word-batches of `p` items packed in 4-byte words), each the tensor's
// `channels` channels of `hw` elements (`w` to a row); of the last
// word-batch only its first `rem` items' bytes (the rest hold no item), of
// `esize` bytes each.
typedef struct {
  u32 id, container;
  u64 base;
  i64 count, run, stride;
  i64 channels, hw, w;
  u32 p, esize, rem, kind;
} dev_expect_t;

// Words [lo, hi) from an expected tensor's base, the bytes `mask` of each
// (bit j: byte j of the word) written; or with COV_BYTES, bytes [lo, hi).
typedef struct {
  i64 lo, hi;
  u32 mask;
} cov_seg_t;
// The most segments kept at once (the heap is small): past them they are
// sorted and joined in place.
#define COV_SEGS_MOST 256u
// A segment's mask for a run of bytes [lo, hi) from the base (not words).
#define COV_BYTES 0x10u

// Global layers' writes kept: the layers just before a group (older ones
// are not compared).
#define DEV_GLOBAL_WRITES 16u

#define DEV_INPUTS_MOST 4u
#define DEV_INPUTS_MANY 0xffu

struct dev_state {
  u32 checking;  // a local group's check pass is open
  u32 accesses;  // reads and writes met in it
  // The tensor the group's last read took and where it lies (slice after
  // slice reads the same tensors): read_known 1 where the run knows, 2 for a
  // tensor no command wrote, 3 for one whose place the run does not know, 0
  // for none kept.
  u32 read_id, read_known;
  u64 read_lo, read_hi;
  // Of that tensor, the bytes written that its first byte lies in
  // (written_reach; all bytes where none), for `reach_id`.
  u32 reach_id;
  u64 reach_lo, reach_hi;
  // Of every place a group stored so far: the bounds of them all, and their
  // ids' low 7 bits as bits (a global layer's read of no such tensor, apart
  // from them all, is passed at once).
  u64 places_lo, places_hi;
  u32 place_ids[4];
  u32 place_gen;  // the group whose writes are being placed (places_add)
  dev_write_t *writes;
  u32 write_num, write_cap;
  dev_place_t *places;
  u32 place_num, place_cap;
  dev_mark_t *marks;
  u32 mark_num, mark_cap;
  // The channel windows of containers the groups wrote, those of the group
  // being checked from `windows_from` on.
  dev_window_t *windows;
  u32 window_num, window_cap, windows_from;
  // The tensors groups stored that the group being checked reads.
  u32 *placed_reads;
  u32 placed_read_num, placed_read_cap;
  // The net inputs, where the message gives them (the fewest bytes of each),
  // once counted.
  dev_place_t *inputs;
  // What the group being checked leaves for the groups after it: marks from
  // `marks_from` on, and the net inputs it reads (DEV_INPUTS_MOST at most;
  // more: DEV_INPUTS_MANY). Once it has passed, its effect in words
  // (effect_write), for its entry in the record store.
  u32 marks_from;
  u32 inputs_read[DEV_INPUTS_MOST];
  u32 inputs_read_num;
  u32 *effect;
  u32 effect_words, effect_cap;
  // The tensors the group being checked stores, as their readers take them
  // (device_check_store_expect), and the coverage scratch of its end.
  dev_expect_t *expects;
  u32 expect_num, expect_cap;
  cov_seg_t *segs;
  u32 seg_num;
  u32 cover_lost;  // the expected tensor's writes took more segments than kept: not checked
  // The last DEV_GLOBAL_WRITES extents global layers wrote (outputs and
  // scratch, as their checks met them), the newest at `global_next - 1`.
  dev_place_t global_writes[DEV_GLOBAL_WRITES];
  u32 global_next, global_num;
};

static int written_reach(const dev_state *s, u64 at, int globals, u64 *lo, u64 *hi);
static i64 window_gap(const dev_state *s, u32 id, u32 upto, u32 *dst);
static void refuse_read_window_gap(const dynamic_context_t *ctx, const char *reader, u32 id, i64 gap, u32 dst);

static const char *const kMoveName[DYNAMIC_GDMA_TYPE_NUM] = {
    "LD_INPUT_NEURON", "ST_OUTPUT_NEURON",  "LD_ITM_NEURON",        "ST_ITM_NEURON",
    "LD_COEFF",        "LD_COEFF_NEURON",   "LD_COEFF_WINOGRAD",    "MV_ITM_NEURON",
    "MV_OUTPUT_NEURON", "MV_ITM_EXTEND_NEURON", "ST_ITM_EXTEND_NEURON", "LD_G2L2"};

static const char *move_name(u32 kind) { return kind < DYNAMIC_GDMA_TYPE_NUM ? kMoveName[kind] : "move"; }
const char *dynamic_move_name(u32 kind) { return move_name(kind); }

#define HI32(a) (unsigned)((u64)(a) >> 32)
#define LO32(a) (unsigned)(a)

static dev_state *state_of(const dynamic_context_t *ctx) {
  dev_state *s = ctx->device_check;
  if (s != nullptr) return s;
  s = (dev_state *)calloc(1, sizeof(dev_state));
  ASSERT(s != nullptr, "no heap for the device-memory check");
  const_cast<dynamic_context_t *>(ctx)->device_check = s;
  return s;
}

// Room for one more entry of `size` bytes in `*list` of `num` entries.
static void grow(void **list, u32 *cap, u32 num, u32 size) {
  if (num < *cap) return;
  const u32 more = *cap == 0 ? 8 : 2 * *cap;
  void *p = realloc(*list, (size_t)more * size);
  ASSERT(p != nullptr, "no heap for the device-memory check (%u entries)", (unsigned)more);
  *list = p;
  *cap = more;
}

void device_check_run_end(dynamic_context_t *ctx) {
  dev_state *s = ctx->device_check;
  if (s == nullptr) return;
  free(s->writes);
  free(s->places);
  free(s->marks);
  free(s->inputs);
  free(s->effect);
  free(s->expects);
  free(s->segs);
  free(s->windows);
  free(s->placed_reads);
  free(s);
  ctx->device_check = nullptr;
}

// ---- Tensors and where they lie ----

static int net_input_index(const dynamic_context_t *ctx, u32 id) {
  for (u32 i = 0; i < ctx->input_num; i++)
    if (ctx->input_ids[i] == id) return (int)i;
  return -1;
}

// Items a word of the tensor's type packs at most (4N 8-bit, 2N 16-bit).
static u32 widest_align(u32 dtype) { return dtype == DSIZE_8 ? 4 : dtype == DSIZE_16 ? 2 : 1; }

// Bytes of a dense tensor of `dims` extents `shape` of type `dtype`, its
// items rounded up to `align` (a power of two); 0 for an extent below 1,
// capped far past device memory. (The sizes of ctrl_tensor_bytes, counted
// without its general arithmetic: the check counts them for every tensor a
// group leaves alive.)
static u64 dense_bytes(u32 dims, const i32 *shape, u32 dtype, u32 align) {
  const u32 rank = dims < DYNAMIC_MAX_DIMS ? dims : DYNAMIC_MAX_DIMS;
  u64 bytes = ctrl_elem_bytes(dtype);
  for (u32 i = 0; i < rank; i++) {
    if (shape[i] <= 0) return 0;
    u32 e = (u32)shape[i];
    if (i == 0) e = (e + align - 1) & ~(align - 1);
    // (Past 2^50 the tensor lies past device memory: the cap. Below it a
    // product of 32-bit halves needs no 64-bit multiply.)
    const u64 high = (bytes >> 32) * e;
    if (high >> 18) return 1ull << 50;
    bytes = (u64)(u32)bytes * e + (high << 32);
  }
  return bytes;
}

// Whether tensor `id` may have a place: the bit of its id's low 7 bits
// (none set: it has none).
static inline int may_be_placed(const dev_state *s, u32 id) { return s->place_ids[(id >> 5) & 3] >> (id & 31) & 1; }

static dev_place_t *place_find(dev_state *s, u32 id) {
  for (u32 i = 0; i < s->place_num; i++)
    if (s->places[i].id == id) return &s->places[i];
  return nullptr;
}

// The net input `id` where the message gives it, in the fewest bytes its
// store modes take (counted once a run).
static const dev_place_t *input_place(const dynamic_context_t *ctx, dev_state *s, u32 id) {
  if (s->inputs == nullptr && ctx->input_num > 0) {
    s->inputs = (dev_place_t *)malloc(ctx->input_num * sizeof(dev_place_t));
    ASSERT(s->inputs != nullptr, "no heap for the device-memory check");
    for (u32 i = 0; i < ctx->input_num; i++) {
      const dynamic_io_tensor_t *t = &ctx->inputs[i];
      s->inputs[i].id = ctx->input_ids[i];
      s->inputs[i].spare = 0;
      s->inputs[i].lo = t->addr;
      s->inputs[i].hi = t->addr + dense_bytes(t->dims, (const i32 *)t->shape, t->dtype, 1);
    }
  }
  for (u32 i = 0; i < ctx->input_num; i++)
    if (s->inputs[i].id == id) return &s->inputs[i];
  return nullptr;
}

// Where tensor `id` lies, as the run wrote it: a net input where the message
// gave it; a tensor a layer registered with its address; a tensor a local
// group stored, where it stored it. `widest`: the extent in the store mode
// that takes the most bytes (what a reader may take of it), else the fewest
// (what a writer may not meet). 0 where the run does not know where it lies.
// Places starting at or past `beyond` are not counted (0).
static inline __attribute__((always_inline)) int place_of(const dynamic_context_t *ctx, const dev_state *s, u32 id, const global_tensor_node_t *n,
                    int widest, u64 beyond, u64 *lo, u64 *hi) {
  const int in = n == nullptr || (n->key & 0xffffu) == CONSUME_NET_INPUT ? net_input_index(ctx, id) : -1;
  if (in >= 0) {
    // The run's 4N copy of a net input lies in whole words, an input given
    // as it lies in its widest layout; one given one item an element, in its
    // items' own bytes: the message vouches for no more (a reader taking 1
    // to 3 8-bit items in words whole would take bytes the host need not
    // have written).
    const dynamic_io_tensor_t *t = &ctx->inputs[in];
    if (t->addr >= beyond) return 0;
    *lo = t->addr;
    *hi = widest && t->packing != DYNAMIC_INPUT_GIVEN_1N
              ? t->addr + dense_bytes(t->dims, (const i32 *)t->shape, t->dtype, widest_align(t->dtype))
              : input_place(ctx, const_cast<dev_state *>(s), id)->hi;
    return 1;
  }
  if (n == nullptr || n->tensor_array_info != nullptr) return 0;
  if (n->addr != 0 && n->dims > 0) {
    if (n->addr >= beyond) return 0;
    *lo = n->addr;
    *hi = n->addr + dense_bytes(n->dims, n->shape, n->dtype, widest ? widest_align(n->dtype) : 1);
    return 1;
  }
  for (u32 i = 0; s != nullptr && i < s->place_num; i++)
    if (s->places[i].id == id) {
      *lo = s->places[i].lo;
      *hi = s->places[i].hi;
      // A reader of 8-bit (16-bit) items packed in words takes the words
      // whole, the bytes of items no store wrote (none lies there) with them.
      if (widest) *lo &= ~3ull, *hi = (*hi + 3) & ~3ull;
      return 1;
    }
  return 0;
}

// The tensors alive past the running group: its consumer count stays above
// 0 once the group's reads of it are counted, or it is a net input or output.
static int alive_past_group(const dynamic_context_t *ctx, const global_tensor_node_t *n) {
  const u32 count = n->key & 0xffffu, id = n->key >> 16;
  if (count == CONSUME_NET_INPUT || count == CONSUME_NET_OUTPUT) return 1;
  u32 reads = 0;
  for (u32 i = 0; i < ctx->group_in_num; i++) reads += ctx->group_in_ids[i] == id;
  return count > reads;
}

// ---- Refusals ----

static void __attribute__((noinline))
refuse_read_after_store(const dynamic_context_t *ctx, const dynamic_pipe_info_t *slot, u32 id,
                        const dev_span_t *span, const dev_write_t *w, u64 hit) {
  const u64 lo = dev_span_lo(span), hi = dev_span_hi(span);
  ASSERT(0,
         "group %d: %s of tensor %u (items %u to %u, row slice %u) reads device bytes 0x%x%08x to 0x%x%08x, "
         "which %s of tensor %u into tensor %u (items %u to %u, row slice %u) wrote before it at 0x%x%08x to "
         "0x%x%08x; both touch 0x%x%08x: a store over bytes a load still reads",
         (int)ctx->group_index, move_name(ctx->gdma_type), (unsigned)id, (unsigned)slot->n_start,
         (unsigned)(slot->n_start + slot->n_slice), (unsigned)slot->h_index, HI32(lo), LO32(lo), HI32(hi), LO32(hi),
         move_name(w->kind), (unsigned)w->tensor, (unsigned)w->container, (unsigned)w->n_start, (unsigned)w->n_end,
         (unsigned)w->h_index, HI32(w->lo), LO32(w->lo), HI32(w->hi), LO32(w->hi), HI32(hit), LO32(hit));
}

static void __attribute__((noinline))
refuse_read_past_extent(const dynamic_context_t *ctx, const dynamic_pipe_info_t *slot, u32 id, const i32 *laid,
                        const dev_span_t *span, u64 lo, u64 hi, const char *whose) {
  const u64 rlo = dev_span_lo(span), rhi = dev_span_hi(span);
  // The shape the group lays the tensor out in (a copy by bytes: none).
  char shape[64] = "as bytes";
  if (laid != nullptr)
    snprintf(shape, sizeof(shape), "laid out as %d x %d x %d x %d", (int)laid[0], (int)laid[1], (int)laid[2],
             (int)laid[3]);
  ASSERT(0,
         "group %d: %s of tensor %u (items %u to %u, row slice %u), %s, reads device bytes 0x%x%08x to 0x%x%08x, "
         "past the tensor's extent 0x%x%08x to 0x%x%08x (%s): bytes no command of this run wrote for it",
         (int)ctx->group_index, move_name(ctx->gdma_type), (unsigned)id, (unsigned)slot->n_start,
         (unsigned)(slot->n_start + slot->n_slice), (unsigned)slot->h_index, shape, HI32(rlo), LO32(rlo), HI32(rhi),
         LO32(rhi), HI32(lo), LO32(lo), HI32(hi), LO32(hi), whose);
}

static void __attribute__((noinline))
refuse_read_unwritten(const dynamic_context_t *ctx, const dynamic_pipe_info_t *slot, u32 id) {
  ASSERT(0, "group %d: %s of tensor %u (items %u to %u, row slice %u) reads a tensor no command of this run wrote",
         (int)ctx->group_index, move_name(ctx->gdma_type), (unsigned)id, (unsigned)slot->n_start,
         (unsigned)(slot->n_start + slot->n_slice), (unsigned)slot->h_index);
}

static void __attribute__((noinline))
refuse_read_overwritten(const dynamic_context_t *ctx, const dynamic_pipe_info_t *slot, u32 id, const dev_span_t *span,
                        const dev_mark_t *m, u64 hit) {
  const u64 lo = dev_span_lo(span), hi = dev_span_hi(span);
  ASSERT(0,
         "group %d: %s of net input %u (items %u to %u, row slice %u) reads device bytes 0x%x%08x to 0x%x%08x, "
         "which group %d wrote over (%s of tensor %u); both touch 0x%x%08x",
         (int)ctx->group_index, move_name(ctx->gdma_type), (unsigned)id, (unsigned)slot->n_start,
         (unsigned)(slot->n_start + slot->n_slice), (unsigned)slot->h_index, HI32(lo), LO32(lo), HI32(hi), LO32(hi),
         (int)m->group, m->writer == DEV_NO_TENSOR ? "a global layer's output or scratch" : move_name(m->kind),
         (unsigned)m->writer, HI32(hit), LO32(hit));
}

// ---- The running local group ----

static int checking(const dynamic_context_t *ctx) {
  return !g_local_group_checked && ctx->device_check != nullptr && ctx->device_check->checking;
}

void device_check_group_begin(dynamic_context_t *ctx) {
  dev_state *s = state_of(ctx);
  s->checking = 1;
  s->accesses = 0;
  s->write_num = 0;
  s->read_known = 0;
  s->reach_id = DEV_NO_TENSOR;
  s->marks_from = s->mark_num;
  s->windows_from = s->window_num;
  s->placed_read_num = 0;
  s->inputs_read_num = 0;
  s->effect_words = 0;
  s->expect_num = 0;
}

// Whether `add`, written after `w` by the same move, joins it into one span
// of exactly their bytes: the same span again, its runs continued (the next
// rows of the same items and channels), or its items continued.
static inline __attribute__((always_inline)) int span_join(dev_span_t *w, const dev_span_t *add) {
  const int same_outer = w->count[1] == add->count[1] && w->count[2] == add->count[2] &&
                         w->stride[0] == add->stride[0] && w->stride[1] == add->stride[1] &&
                         w->stride[2] == add->stride[2];
  if (!same_outer) return 0;
  if (w->count[0] == add->count[0] && w->run == add->run && w->at == add->at) return 1;
  if (w->count[0] == add->count[0] && add->at == w->at + (u64)w->run && (w->count[0] == 1 || w->stride[0] > 0)) {
    w->run += add->run;
    return 1;
  }
  if (w->run == add->run && w->stride[0] > 0 && add->at == w->at + (u64)(w->count[0] * w->stride[0])) {
    w->count[0] += add->count[0];
    return 1;
  }
  return 0;
}

void device_check_write(dynamic_context_t *ctx, const dynamic_pipe_info_t *slot, u32 id, u32 container,
                        const dev_span_t *span) {
  if (!checking(ctx)) return;
  dev_state *s = ctx->device_check;
  const u32 at = ++s->accesses;
  if (s->read_id == id || s->read_id == container) s->read_known = 0, s->reach_id = DEV_NO_TENSOR;
  // The same move's last write (among the last few), joined where the bytes
  // continue it.
  for (u32 k = s->write_num, seen = 0; k-- > 0 && seen++ < 4;) {
    dev_write_t *w = &s->writes[k];
    if (w->tensor != id || w->container != container || w->kind != ctx->gdma_type) continue;
    if (span_join(&w->span, span)) {
      // (A join keeps the first byte and ends where the bytes added end.)
      w->hi = dev_span_hi(span);
      w->last = at;
      return;
    }
    break;
  }
  grow((void **)&s->writes, &s->write_cap, s->write_num, sizeof(dev_write_t));
  dev_write_t *w = &s->writes[s->write_num++];
  w->span = *span;
  w->lo = dev_span_lo(span);
  w->hi = dev_span_hi(span);
  w->tensor = id;
  w->container = container;
  w->kind = ctx->gdma_type;
  w->n_start = slot->n_start;
  w->n_end = slot->n_start + slot->n_slice;
  w->h_index = slot->h_index;
  w->first = w->last = at;
}

// The group being checked reads net input `id`.
static void input_read(dev_state *s, u32 id) {
  if (s->inputs_read_num == DEV_INPUTS_MANY) return;
  for (u32 i = 0; i < s->inputs_read_num; i++)
    if (s->inputs_read[i] == id) return;
  if (s->inputs_read_num == DEV_INPUTS_MOST) {
    s->inputs_read_num = DEV_INPUTS_MANY;
    return;
  }
  s->inputs_read[s->inputs_read_num++] = id;
}

// Whether tensor `id` lies where a group stored it (its place).
static int read_placed(const dev_state *s, u32 id) {
  return may_be_placed(s, id) && place_find(const_cast<dev_state *>(s), id) != nullptr;
}

// The group being checked reads tensor `id`, which a group stored.
static void placed_read(dev_state *s, u32 id) {
  for (u32 i = 0; i < s->placed_read_num; i++)
    if (s->placed_reads[i] == id) return;
  grow((void **)&s->placed_reads, &s->placed_read_cap, s->placed_read_num, sizeof(u32));
  s->placed_reads[s->placed_read_num++] = id;
}

// A read of the group being checked (device_check_read).
static inline __attribute__((always_inline)) void read_checked(dynamic_context_t *ctx, dev_state *s,
                                                              const dynamic_pipe_info_t *slot, u32 id,
                                                              const i32 *laid, const dev_span_t *span) {
  s->accesses++;
  // (Constants loaded before the group's first store, the most, need no
  // bounds.)
  if (id == DEV_NO_TENSOR && s->write_num == 0) return;
  const u64 lo = dev_span_lo(span), hi = dev_span_hi(span);
  u64 hit;
  // Nothing the group stored before it.
  for (u32 k = 0; k < s->write_num; k++) {
    const dev_write_t *w = &s->writes[k];
    if (w->lo < hi && lo < w->hi && dev_spans_meet(span, &w->span, &hit))
      refuse_read_after_store(ctx, slot, id, span, w, hit);
  }
  if (id == DEV_NO_TENSOR) return;
  // Inside the tensor as the run wrote it.
  if (s->read_known == 0 || s->read_id != id) {
    const global_tensor_node_t *n = global_tensor_node_find(id, ctx->tensor_table);
    if (net_input_index(ctx, id) >= 0) input_read(s, id);
    s->read_id = id;
    s->read_known = place_of(ctx, s, id, n, 1, ~0ull, &s->read_lo, &s->read_hi) ? 1
                    : n != nullptr && n->addr == 0 && n->dims == 0 && n->tensor_array_info == nullptr &&
                            n->host_data == nullptr
                        ? 2
                        : 3;
    if (s->read_known == 1 && read_placed(s, id)) placed_read(s, id);
  }
  if (s->read_known == 2) refuse_read_unwritten(ctx, slot, id);
  if (s->read_known == 1 && (lo < s->read_lo || hi > s->read_hi)) {
    const global_tensor_node_t *n = global_tensor_node_find(id, ctx->tensor_table);
    const int in = net_input_index(ctx, id);
    const char *whose = in >= 0 && ctx->inputs[in].packing == DYNAMIC_INPUT_GIVEN_1N
                            ? "a net input the message gives one item an element (no 4N address): give it a 4N "
                              "address to read it in words"
                        : in >= 0                                     ? "a net input, as the message gives it"
                        : n != nullptr && n->addr != 0 && n->dims > 0 ? "as its layer registered it"
                                                                       : "where its group stored it";
    refuse_read_past_extent(ctx, slot, id, laid, span, s->read_lo, s->read_hi, whose);
  }
  // Bytes this run wrote that its first byte lies in: its last too (a layer
  // before the group that wrote fewer bytes, or another layout, than the
  // load takes).
  // (Found once a tensor: slice after slice reads from the same place.)
  if (s->read_known == 1 && s->reach_id != id) {
    u32 dst;
    const i64 gap = window_gap(s, id, s->windows_from, &dst);
    if (gap >= 0) refuse_read_window_gap(ctx, move_name(ctx->gdma_type), id, gap, dst);
    u64 wlo = 0, whi = ~0ull;
    if (written_reach(s, s->read_lo, 1, &wlo, &whi)) whi = wlo + ((whi - wlo + 3) & ~3ull);
    s->reach_id = id, s->reach_lo = wlo, s->reach_hi = whi;
  }
  if (s->read_known == 1 && lo >= s->reach_lo && lo < s->reach_hi && hi > s->reach_hi)
    refuse_read_past_extent(ctx, slot, id, laid, span, s->reach_lo, s->reach_hi, "the bytes this run wrote there");
  // Nothing a store wrote over it since (a net input).
  for (u32 k = 0; k < s->mark_num; k++) {
    const dev_mark_t *m = &s->marks[k];
    if (m->id == id && dev_spans_meet(span, &m->span, &hit)) refuse_read_overwritten(ctx, slot, id, span, m, hit);
  }
}

void device_check_read(dynamic_context_t *ctx, const dynamic_pipe_info_t *slot, u32 id, const i32 *laid,
                       const dev_span_t *span) {
  if (checking(ctx)) read_checked(ctx, ctx->device_check, slot, id, laid, span);
}

// ---- Tensors alive past a group ----

static void mark_add(dev_state *s, u32 id, u32 writer, u32 kind, i32 group, const dev_span_t *span) {
  grow((void **)&s->marks, &s->mark_cap, s->mark_num, sizeof(dev_mark_t));
  dev_mark_t *m = &s->marks[s->mark_num++];
  m->id = id;
  m->writer = writer;
  m->kind = kind;
  m->group = group;
  m->span = *span;
}

static const char *kept_for(const global_tensor_node_t *n) {
  return (n->key & 0xffffu) == CONSUME_NET_OUTPUT ? "a net output the run returns" : "a later group reads it";
}

static void __attribute__((noinline))
refuse_store_over_live(const dynamic_context_t *ctx, const dev_write_t *x, const global_tensor_node_t *n, u64 lo,
                       u64 hi, const char *where, u64 hit) {
  ASSERT(0,
         "group %d: %s of tensor %u into tensor %u (items %u to %u, row slice %u) writes device bytes 0x%x%08x to "
         "0x%x%08x over tensor %u at 0x%x%08x to 0x%x%08x (%s), which %s; both touch 0x%x%08x",
         (int)ctx->group_index, move_name(x->kind), (unsigned)x->tensor, (unsigned)x->container,
         (unsigned)x->n_start, (unsigned)x->n_end, (unsigned)x->h_index, HI32(x->lo), LO32(x->lo), HI32(x->hi),
         LO32(x->hi), (unsigned)(n->key >> 16), HI32(lo), LO32(lo), HI32(hi), LO32(hi), where, kept_for(n), HI32(hit),
         LO32(hit));
}

static void __attribute__((noinline))
refuse_layer_over_live(const dynamic_context_t *ctx, u64 addr, i64 bytes, const global_tensor_node_t *n, u64 lo,
                       u64 hi) {
  const u64 end = addr + (u64)bytes;
  ASSERT(0,
         "group %d: layer type %u writes device bytes 0x%x%08x to 0x%x%08x over tensor %u at 0x%x%08x to 0x%x%08x, "
         "which %s",
         (int)ctx->group_index, (unsigned)ctx->layer_type, HI32(addr), LO32(addr), HI32(end), LO32(end),
         (unsigned)(n->key >> 16), HI32(lo), LO32(lo), HI32(hi), LO32(hi), kept_for(n));
}

static void __attribute__((noinline))
refuse_global_read_overwritten(const dynamic_context_t *ctx, u32 id, const dev_mark_t *m) {
  const u64 lo = dev_span_lo(&m->span), hi = dev_span_hi(&m->span);
  ASSERT(0, "group %d, a global layer, reads net input %u, which group %d wrote over at 0x%x%08x to 0x%x%08x (%s of tensor %u)",
         (int)ctx->group_index, (unsigned)id, (int)m->group, HI32(lo), LO32(lo), HI32(hi), LO32(hi),
         m->writer == DEV_NO_TENSOR ? "a global layer's output or scratch" : move_name(m->kind), (unsigned)m->writer);
}

static int writes_tensor(const dev_write_t *w, u32 id) { return w->container == id || w->tensor == id; }

// The group's writes over a tensor `n` alive past it, other than its own: a
// tensor it wrote itself, where another write came after a write of it; a
// tensor from before the group, anywhere in where it lies. Written over, a
// net input keeps the bytes (a later read of them is refused); any other is
// refused.
static void check_alive(dynamic_context_t *ctx, dev_state *s, const global_tensor_node_t *n, u64 wlo, u64 whi) {
  const u32 id = n->key >> 16, count = n->key & 0xffffu;
  u64 hit;
  int own = 0;
  for (u32 k = 0; k < s->write_num && !own; k++) own = writes_tensor(&s->writes[k], id);
  if (own) {
    for (u32 k = 0; k < s->write_num; k++) {
      const dev_write_t *o = &s->writes[k];
      if (!writes_tensor(o, id)) continue;
      for (u32 j = 0; j < s->write_num; j++) {
        const dev_write_t *x = &s->writes[j];
        if (writes_tensor(x, id) || x->last < o->first || x->lo >= o->hi || o->lo >= x->hi) continue;
        if (dev_spans_meet(&o->span, &x->span, &hit))
          refuse_store_over_live(ctx, x, n, o->lo, o->hi, "stored by this group before", hit);
      }
    }
    return;
  }
  if (count == CONSUME_NET_OUTPUT && n->dims == 0) return;  // not written yet
  u64 plo, phi;
  if (!place_of(ctx, s, id, n, 0, whi, &plo, &phi) || phi <= wlo || phi <= plo) return;
  const dev_span_t p = dev_span(plo, (i64)(phi - plo), 1, 0, 1, 0);
  for (u32 k = 0; k < s->write_num; k++) {
    const dev_write_t *x = &s->writes[k];
    if (x->lo >= phi || plo >= x->hi || !dev_spans_meet(&x->span, &p, &hit)) continue;
    if (count == CONSUME_NET_INPUT)
      mark_add(s, id, x->tensor, x->kind, ctx->group_index, &x->span);
    else
      refuse_store_over_live(ctx, x, n, plo, phi, "written before the group", hit);
  }
}

// Bytes [lo, hi) written in this run.
// The bytes this run wrote that `at` lies in, as far as they reach without
// a gap: where local groups stored tensors (their bounds) and, with
// `globals`, the last extents global layers wrote. 0 where `at` lies in
// none. (A reader that starts there may not read past them.)
static int written_reach(const dev_state *s, u64 at, int globals, u64 *lo, u64 *hi) {
  const u32 places = s->place_num, total = places + (globals ? s->global_num : 0);
  int found = 0;
  for (u32 i = 0; i < total && !found; i++) {
    const dev_place_t *p = i < places ? &s->places[i] : &s->global_writes[i - places];
    if (p->lo <= at && at < p->hi) *lo = p->lo, *hi = p->hi, found = 1;
  }
  if (!found) return 0;
  // Joined with what meets or touches them, until nothing more does.
  for (int more = 1; more;) {
    more = 0;
    for (u32 i = 0; i < total; i++) {
      const dev_place_t *p = i < places ? &s->places[i] : &s->global_writes[i - places];
      if (p->lo <= *hi && p->hi > *hi) *hi = p->hi, more = 1;
      if (p->hi >= *lo && p->lo < *lo) *lo = p->lo, more = 1;
    }
  }
  return 1;
}

// ---- Containers written in channel windows ----
//
// The invariant: a container a store or move registers with more channels
// than it writes itself (a tensor stored among a larger one's channels, a
// store naming more channels than its own) holds, for its readers after the
// group and for the host, only what the windows of its newest layout (its
// first byte and channel count) write; a reader or a net output taking it
// whole where they leave a channel out, for any of its items, would take
// bytes an earlier message left, and is refused. A group's windows count
// from its end (its own readers of them are refused as reads after its
// stores); groups issued from their records add theirs from their effect.

static inline int window_same_layout(const dev_window_t *a, const dev_window_t *b) {
  return a->container == b->container && a->base == b->base && a->dst == b->dst;
}

static u32 windows_drop(dev_state *s, u32 id);

// A window of every channel makes the container whole: the windows before
// it go, and it is kept only where there were some (a container never
// written in windows keeps none).
static void window_add(dev_state *s, const dev_window_t *w) {
  if (w->off == 0 && w->c >= w->dst && windows_drop(s, w->container) == 0) return;
  for (u32 i = s->windows_from; i < s->window_num; i++) {
    dev_window_t *o = &s->windows[i];
    if (window_same_layout(o, w) && o->off == w->off && o->c == w->c) {
      if (w->items > o->items) o->items = w->items;
      return;
    }
  }
  grow((void **)&s->windows, &s->window_cap, s->window_num, sizeof(dev_window_t));
  s->windows[s->window_num++] = *w;
}

void device_check_window(dynamic_context_t *ctx, u32 container, u64 base, u32 dst, u32 off, u32 c, u32 items) {
  if (!checking(ctx) || c == 0 || items == 0) return;
  dev_window_t w;
  w.container = container, w.dst = dst, w.off = off, w.c = c, w.items = items, w.spare = 0, w.base = base;
  window_add(ctx->device_check, &w);
}

// The group's windows now count: older windows of a container laid anew
// (another first byte or channel count) are dropped.
static void windows_commit(dev_state *s) {
  u32 kept = 0;
  for (u32 i = 0; i < s->window_num; i++) {
    int stale = 0;
    for (u32 k = s->windows_from; i < s->windows_from && k < s->window_num && !stale; k++)
      stale = s->windows[k].container == s->windows[i].container && !window_same_layout(&s->windows[k], &s->windows[i]);
    if (!stale) s->windows[kept++] = s->windows[i];
  }
  s->window_num = s->windows_from = kept;
}

// Drops the windows of container `id` (DEV_NO_TENSOR: of every container
// that lies nowhere the run knows any more); how many.
static u32 windows_drop(dev_state *s, u32 id) {
  if (s->window_num == 0) return 0;
  u32 kept = 0, from = 0;
  for (u32 i = 0; i < s->window_num; i++) {
    const u32 c = s->windows[i].container;
    if (id == DEV_NO_TENSOR ? place_find(s, c) != nullptr : c != id) {
      from += i < s->windows_from;
      s->windows[kept++] = s->windows[i];
    }
  }
  const u32 dropped = s->window_num - kept;
  s->windows_from = from;
  s->window_num = kept;
  return dropped;
}

// The first channel of container `id` that the windows before `upto` of its
// newest layout leave out for one of its items, or -1 (none left out, or no
// window kept); `*dst` its channel count.
static i64 window_gap(const dev_state *s, u32 id, u32 upto, u32 *dst) {
  if (upto == 0) return -1;
  const dev_window_t *last = nullptr;
  u32 items = 0;
  for (u32 i = upto; i-- > 0;)
    if (s->windows[i].container == id && (last == nullptr || window_same_layout(last, &s->windows[i]))) {
      if (last == nullptr) last = &s->windows[i];
      if (s->windows[i].items > items) items = s->windows[i].items;
    }
  if (last == nullptr) return -1;
  *dst = last->dst;
  // From channel 0: the farthest a window of every item reaching `at` goes.
  for (u64 at = 0; at < last->dst;) {
    u64 reach = at;
    for (u32 i = 0; i < upto; i++) {
      const dev_window_t *w = &s->windows[i];
      if (window_same_layout(last, w) && w->items >= items && w->off <= at && (u64)w->off + w->c > reach)
        reach = (u64)w->off + w->c;
    }
    if (reach == at) return (i64)at;
    at = reach;
  }
  return -1;
}

static void __attribute__((noinline))
refuse_read_window_gap(const dynamic_context_t *ctx, const char *reader, u32 id, i64 gap, u32 dst) {
  ASSERT(0,
         "group %d: %s reads tensor %u, whose channel %d of %u no store or move of this run wrote (they wrote "
         "channel windows of it): it would take bytes an earlier message left",
         (int)ctx->group_index, reader, (unsigned)id, (int)gap, (unsigned)dst);
}

// The tensors a group stored lie in its writes' bounds, with what earlier
// groups stored of the same container (its parts: channels at their offsets),
// but where a group writes the tensor itself (`whole`: a store or move of it,
// not of a part) apart from that: it stores it anew, and its readers take it
// there. Called for each write of the group, `place_gen` the group's.
static void places_add(dev_state *s, u32 id, u64 lo, u64 hi, u32 whole) {
  if (s->place_num == 0 && s->places_hi == 0) s->places_lo = lo;
  if (lo < s->places_lo) s->places_lo = lo;
  if (hi > s->places_hi) s->places_hi = hi;
  s->place_ids[(id >> 5) & 3] |= 1u << (id & 31);
  dev_place_t *p = place_find(s, id);
  if (p == nullptr) {
    grow((void **)&s->places, &s->place_cap, s->place_num, sizeof(dev_place_t));
    p = &s->places[s->place_num++];
    p->id = id;
    p->spare = s->place_gen;
    p->lo = lo;
    p->hi = hi;
    return;
  }
  if (whole && p->spare != s->place_gen && (hi < p->lo || lo > p->hi)) p->lo = lo, p->hi = hi;
  p->spare = s->place_gen;
  if (lo < p->lo) p->lo = lo;
  if (hi > p->hi) p->hi = hi;
}

// Where tensor `id` lay as a group read it: its place (none: lo = hi = 0)
// and, in `spare`, the first channel its windows before `upto` leave out,
// plus 1 (0: none). A group issued from its record reads the tensors it
// read, at their places: its record holds only where they lie alike. (Kept
// for the tensors groups stored, placed_read: the others lie where the
// tables say, which the record's key holds.)
static dev_place_t read_place(const dev_state *s, u32 id, u32 upto) {
  dev_place_t p;
  memset(&p, 0, sizeof(p));
  p.id = id;
  const dev_place_t *at = place_find(const_cast<dev_state *>(s), id);
  if (at != nullptr) p.lo = at->lo, p.hi = at->hi;
  u32 dst;
  p.spare = (u32)(window_gap(s, id, upto, &dst) + 1);
  return p;
}

// The effect of the group just checked, in words: its places, its channel
// windows, its marks, the net inputs it reads, where the tensors it reads lay
// (each a count, then the entries).
static void effect_write(dev_state *s) {
  const u32 place_words = (u32)(sizeof(dev_place_t) / 4), mark_words = (u32)(sizeof(dev_mark_t) / 4);
  const u32 marks = s->mark_num - s->marks_from, inputs = s->inputs_read_num == DEV_INPUTS_MANY ? 0 : s->inputs_read_num;
  const u32 window_words = (u32)(sizeof(dev_window_t) / 4), windows = s->window_num - s->windows_from;
  const u32 reads = s->placed_read_num;
  const u32 words =
      5 + s->write_num * place_words + windows * window_words + marks * mark_words + inputs + reads * place_words;
  if (words > s->effect_cap) {
    u32 *p = (u32 *)realloc(s->effect, words * sizeof(u32));
    ASSERT(p != nullptr, "no heap for the device-memory check (%u words)", (unsigned)words);
    s->effect = p;
    s->effect_cap = words;
  }
  u32 *out = s->effect;
  *out++ = s->write_num;
  for (u32 k = 0; k < s->write_num; k++, out += place_words) {
    const dev_write_t *w = &s->writes[k];
    // (Whole words; the word after the id: whether it writes the tensor
    // itself, places_add.)
    dev_place_t p;
    memset(&p, 0, sizeof(p));
    p.id = w->container, p.lo = w->lo, p.hi = w->hi;
    p.spare = w->tensor == w->container;
    memcpy(out, &p, sizeof(p));
  }
  *out++ = windows;
  if (windows != 0) memcpy(out, &s->windows[s->windows_from], windows * sizeof(dev_window_t));
  out += windows * window_words;
  *out++ = marks;
  if (marks != 0) memcpy(out, &s->marks[s->marks_from], marks * sizeof(dev_mark_t));
  out += marks * mark_words;
  *out++ = s->inputs_read_num;
  for (u32 i = 0; i < inputs; i++) *out++ = s->inputs_read[i];
  *out++ = reads;
  for (u32 i = 0; i < reads; i++, out += place_words) {
    const dev_place_t p = read_place(s, s->placed_reads[i], s->windows_from);
    memcpy(out, &p, sizeof(p));
  }
  s->effect_words = words;
}

// Applies an effect written by effect_write: the places, windows and marks
// the group left.
static void effect_apply(dev_state *s, const u32 *in) {
  const u32 places = *in++;
  s->place_gen++;
  for (u32 i = 0; i < places; i++, in += sizeof(dev_place_t) / 4) {
    dev_place_t p;
    memcpy(&p, in, sizeof(p));
    places_add(s, p.id, p.lo, p.hi, p.spare);
  }
  const u32 windows = *in++;
  s->windows_from = s->window_num;
  for (u32 i = 0; i < windows; i++, in += sizeof(dev_window_t) / 4) {
    dev_window_t w;
    memcpy(&w, in, sizeof(w));
    window_add(s, &w);
  }
  windows_commit(s);
  const u32 marks = *in++;
  for (u32 i = 0; i < marks; i++, in += sizeof(dev_mark_t) / 4) {
    dev_mark_t m;
    memcpy(&m, in, sizeof(m));
    mark_add(s, m.id, m.writer, m.kind, m.group, &m.span);
  }
}

// ---- What the group's stores leave for the readers after it ----
//
// Every byte of a tensor a group stores is read after it: by a later group's
// load, a global layer, or the host (a net output). Each store record names
// its tensor (its items, channels, rows and columns at its place in its
// container): the group's writes of it must cover every byte of every item
// there (of a last word-batch of packed items only the items' own bytes),
// else a reader takes bytes an earlier message left. Checked at the group's
// end, before its first command; a property of its description, so a group
// issued from its record is not checked again.

static void __attribute__((noinline))
refuse_output_elsewhere(const dynamic_context_t *ctx, u32 id, u32 container, u64 addr, u64 out) {
  ASSERT(0,
         "group %d: %s of tensor %u stores net output %u at 0x%x%08x, where the host reads it back at 0x%x%08x: "
         "the output would hold bytes no command of this run wrote",
         (int)ctx->group_index, move_name(ctx->gdma_type), (unsigned)id, (unsigned)container, HI32(addr), LO32(addr),
         HI32(out), LO32(out));
}

void device_check_store_expect(dynamic_context_t *ctx, u32 id, u32 container, u64 addr, i64 items, i64 dst_channels,
                               i64 channel_offset, i64 channels, i64 h, i64 w, u32 esize, u32 p) {
  if (!checking(ctx)) return;
  u64 out = 0;
  dynamic_context_try_get_output_addr(ctx, container, &out);
  if (out != 0 && addr != out) refuse_output_elsewhere(ctx, id, container, addr, out);
  if (items <= 0 || channels <= 0 || h <= 0 || w <= 0) return;
  dev_state *s = ctx->device_check;
  const i64 hw = h * w;
  const u32 unit = p > 1 ? 4 : esize;
  const u64 base = addr + (u64)(unit * channel_offset * hw);
  for (u32 k = 0; k < s->expect_num; k++)
    if (s->expects[k].id == id && s->expects[k].container == container && s->expects[k].base == base) return;
  grow((void **)&s->expects, &s->expect_cap, s->expect_num, sizeof(dev_expect_t));
  dev_expect_t *e = &s->expects[s->expect_num++];
  e->id = id, e->container = container, e->base = base;
  e->count = p > 1 ? (items + p - 1) >> (p >> 1) : items;
  e->run = unit * channels * hw;
  e->stride = unit * dst_channels * hw;
  e->channels = channels, e->hw = hw, e->w = w;
  e->p = p > 1 ? p : 1;
  e->esize = esize;
  e->rem = p > 1 ? (u32)(items & (p - 1)) : 0u;
  e->kind = ctx->gdma_type;
}

// A segment's place in the order of every byte position: a run of bytes by
// its first byte, a run of words by its first word's.
static inline i64 cov_key(const cov_seg_t *g) { return g->mask == COV_BYTES ? g->lo : 4 * g->lo; }

static int cov_seg_order(const void *a, const void *b) {
  const cov_seg_t *x = (const cov_seg_t *)a, *y = (const cov_seg_t *)b;
  const i64 kx = cov_key(x), ky = cov_key(y);
  return kx != ky ? (kx < ky ? -1 : 1) : x->hi != y->hi ? (x->hi < y->hi ? -1 : 1) : 0;
}

// Whether `add` joins `o`, a segment before it in the order: bytes that meet
// or touch, words of the same bytes that meet or touch, the same words (of
// both their bytes), or words inside `o` of no byte it lacks.
static int cov_join(cov_seg_t *o, const cov_seg_t *g) {
  if ((o->mask == COV_BYTES) != (g->mask == COV_BYTES)) return 0;
  if (o->hi < g->lo) return 0;
  if (o->mask == g->mask) {
    if (g->hi > o->hi) o->hi = g->hi;
    return 1;
  }
  if (o->lo == g->lo && o->hi == g->hi) {
    o->mask |= g->mask;
    return 1;
  }
  return (o->mask & g->mask) == g->mask && o->lo <= g->lo && g->hi <= o->hi;
}

// The segments sorted (cov_seg_order) and joined where they join (until a
// pass joins few).
static void cov_compact(dev_state *s) {
  for (u32 pass = 0; pass < 4 && s->seg_num >= 2; pass++) {
    const u32 before = s->seg_num;
    qsort(s->segs, s->seg_num, sizeof(cov_seg_t), cov_seg_order);
    u32 out = 0;
    for (u32 i = 0; i < s->seg_num; i++) {
      const cov_seg_t g = s->segs[i];
      int kept = 0;
      // (The last few kept: segments of the other kind lie between.)
      for (u32 k = out, seen = 0; k-- > 0 && seen++ < 4 && !kept;) kept = cov_join(&s->segs[k], &g);
      if (!kept) s->segs[out++] = g;
    }
    s->seg_num = out;
    if (out > before - before / 8) break;
  }
}

// Adds a segment (clipped by the caller), joined to the last where it
// continues it.
static void cov_add(dev_state *s, i64 lo, i64 hi, u32 mask) {
  if (lo >= hi || mask == 0 || s->cover_lost) return;
  const cov_seg_t g = {lo, hi, mask};
  if (s->seg_num > 0 && cov_key(&s->segs[s->seg_num - 1]) <= cov_key(&g) && cov_join(&s->segs[s->seg_num - 1], &g))
    return;
  if (s->segs == nullptr) {
    s->segs = (cov_seg_t *)malloc(COV_SEGS_MOST * sizeof(cov_seg_t));
    ASSERT(s->segs != nullptr, "no heap for the device-memory check (%u segments)", (unsigned)COV_SEGS_MOST);
  }
  if (s->seg_num == COV_SEGS_MOST) {
    cov_compact(s);
    // Writes too scattered to follow in the room: the tensor is not checked
    // (never refused for it).
    if (s->seg_num > COV_SEGS_MOST * 3 / 4) {
      s->cover_lost = 1;
      return;
    }
  }
  s->segs[s->seg_num++] = g;
}

// Words [lo, hi) of the expected tensor, bytes `mask` of each, written
// (clipped to the window of words [from, to)).
static void cov_push(dev_state *s, i64 lo, i64 hi, u32 mask, i64 from, i64 to) {
  cov_add(s, lo > from ? lo : from, hi < to ? hi : to, mask);
}

// Bytes [a, b) from the base written (clipped to the window of words).
static void cov_push_bytes(dev_state *s, i64 a, i64 b, i64 from, i64 to) {
  cov_add(s, a > 4 * from ? a : 4 * from, b < 4 * to ? b : 4 * to, COV_BYTES);
}

// The indexes [*first, *last] of `n` sub-spans `stride` apart from byte `o`,
// each reaching `reach` bytes, that meet bytes [a, b); all of them where the
// stride or the reach is not known to be positive. (Sub-spans inside the
// window, the most, need no division.)
static void cov_range(i64 o, i64 n, i64 stride, i64 reach, i64 a, i64 b, i64 *first, i64 *last) {
  *first = 0, *last = n - 1;
  if (n <= 1 || stride <= 0 || reach <= 0 || (o >= a && o + (n - 1) * stride + reach <= b)) return;
  const i64 f = ceil_div64(a - o - reach + 1, stride), l = floor_div(b - 1 - o, stride);
  if (f > *first) *first = f;
  if (l < *last) *last = l;
}

// Bytes from the first byte of a sub-span of `x` from axis `axis` on to the
// end of its last run; 0 where a stride below it is negative (not bounded).
static i64 cov_reach(const dev_span_t *x, int axis) {
  for (int i = axis; i < 3; i++)
    if (x->stride[i] < 0) return 0;
  return span_reach(x, axis);
}

// The words a segment covers at byte position `bit`: [*lo, *hi).
static inline void cov_words_at(const cov_seg_t *g, u32 bit, i64 *lo, i64 *hi) {
  if (g->mask == COV_BYTES) {
    // (Ceilings of quarters by shifts: no 64-bit division on the ARM.)
    *lo = (g->lo - bit + 3) >> 2;
    *hi = (g->hi - bit + 3) >> 2;
  } else if (g->mask >> bit & 1) {
    *lo = g->lo, *hi = g->hi;
  } else {
    *lo = *hi = g->lo;
  }
}

// A write's span with the runs that continue one another made one.
static inline void span_collapse(dev_span_t *x) {
  if (x->count[2] > 1 && x->stride[2] == x->run) x->run *= x->count[2], x->count[2] = 1;
  if (x->count[2] == 1 && x->count[1] > 1 && x->stride[1] == x->run) x->run *= x->count[1], x->count[1] = 1;
  if (x->count[2] == 1 && x->count[1] == 1 && x->count[0] > 1 && x->stride[0] == x->run)
    x->run *= x->count[0], x->count[0] = 1;
}

// Whether one write of `e`'s tensor covers it alone (the most stores: one
// span the slices joined), at the cost of a few compares.
static int cover_at_once(const dev_state *s, const dev_expect_t *e, i64 reach) {
  for (u32 k = 0; k < s->write_num; k++) {
    const dev_write_t *w = &s->writes[k];
    if (w->tensor != e->id || w->container != e->container || w->lo > e->base) continue;
    dev_span_t x = w->span;
    span_collapse(&x);
    const i64 rel = (i64)(e->base - x.at);
    if (x.count[1] != 1 || x.count[2] != 1) continue;
    if (x.count[0] == 1 && x.run - rel >= reach) return 1;
    if (rel == 0 && x.count[0] >= e->count && x.stride[0] == e->stride && x.run >= e->run) return 1;
  }
  return 0;
}

// The group's writes of `e`'s tensor in its words [from, to), as words from
// its base: of each write only the runs that meet the window, found by their
// indexes (a window costs the runs in it, not the write's others).
static void cov_collect(dev_state *s, const dev_expect_t *e, i64 from, i64 to) {
  s->seg_num = 0;
  s->cover_lost = 0;
  const u64 lo = e->base + (u64)(4 * from), end = e->base + (u64)(4 * to);
  const i64 a = 4 * from, b = 4 * to;
  for (u32 k = 0; k < s->write_num; k++) {
    const dev_write_t *w = &s->writes[k];
    if (w->tensor != e->id || w->container != e->container || w->hi <= lo || w->lo >= end) continue;
    dev_span_t x = w->span;
    const i64 rel = (i64)(x.at - e->base);
    i64 i0, i1, j0, j1, l0, l1;
    if (x.count[2] > 1 && x.stride[2] == 4 && x.run < 4 && (rel & 3) + x.run <= 4) {
      // One byte (half-word) position of consecutive words: runs of words.
      i64 n = x.count[2];
      if (x.count[1] > 1 && x.stride[1] == 4 * n) n *= x.count[1], x.count[1] = 1;
      const u32 mask = ((1u << x.run) - 1) << (rel & 3);
      const i64 inner = x.stride[1] >= 0 ? (x.count[1] - 1) * x.stride[1] + 4 * n : 0;
      cov_range(rel, x.count[0], x.stride[0], inner, a, b, &i0, &i1);
      for (i64 i = i0; i <= i1; i++) {
        const i64 oi = rel + i * x.stride[0];
        cov_range(oi, x.count[1], x.stride[1], 4 * n, a, b, &j0, &j1);
        for (i64 j = j0; j <= j1; j++) {
          const i64 o = oi + j * x.stride[1], word = o >= 0 ? o >> 2 : -((-o + 3) >> 2);
          cov_push(s, word, word + n, mask, from, to);
        }
      }
      continue;
    }
    span_collapse(&x);
    cov_range(rel, x.count[0], x.stride[0], cov_reach(&x, 1), a, b, &i0, &i1);
    for (i64 i = i0; i <= i1; i++) {
      const i64 oi = rel + i * x.stride[0];
      cov_range(oi, x.count[1], x.stride[1], cov_reach(&x, 2), a, b, &j0, &j1);
      for (i64 j = j0; j <= j1; j++) {
        const i64 oj = oi + j * x.stride[1];
        cov_range(oj, x.count[2], x.stride[2], x.run, a, b, &l0, &l1);
        for (i64 l = l0; l <= l1; l++) {
          const i64 o = oj + l * x.stride[2];
          cov_push_bytes(s, o, o + x.run, from, to);
        }
      }
    }
  }
}

static void __attribute__((noinline))
refuse_store_short(const dynamic_context_t *ctx, const dev_expect_t *e, i64 miss, i64 gap_end) {
  // The item, channel, row and column of the first byte missing.
  const i64 b = miss / e->stride, within = miss - b * e->stride;
  const i64 elem = e->p > 1 ? within / 4 : within / e->esize;
  const i64 item = e->p > 1 ? b * e->p + (within & 3) / e->esize : b;
  const i64 c = elem / e->hw, at = elem % e->hw;
  const u64 lo = e->base + (u64)miss, hi = e->base + (u64)gap_end;
  u64 out = 0;
  dynamic_context_try_get_output_addr(ctx, e->container, &out);
  ASSERT(0,
         "group %d: %s of tensor %u into tensor %u leaves item %d, channel %d, row %d, column %d of it unwritten "
         "(device bytes 0x%x%08x to 0x%x%08x, of its %d items of %d channels): %s would read bytes no command of "
         "this run wrote",
         (int)ctx->group_index, move_name(e->kind), (unsigned)e->id, (unsigned)e->container, (int)item, (int)c,
         (int)(at / e->w), (int)(at % e->w), HI32(lo), LO32(lo), HI32(hi), LO32(hi),
         (int)(e->p > 1 ? (e->count - 1) * e->p + (e->rem ? e->rem : e->p) : e->count), (int)e->channels,
         out != 0 ? "the host, reading the net output back," : "the layers after the group");
}

// Every byte `e` names in its words [first, end) is written by the segments
// collected for them: each byte position of the words apart, a cursor over
// the segments (sorted by their first word) for each, as the needed words go
// up.
static void cover_window(const dynamic_context_t *ctx, dev_state *s, const dev_expect_t *e, i64 first, i64 end) {
  u32 k[4] = {0, 0, 0, 0};
  i64 covered[4] = {0, 0, 0, 0};  // for each byte position, the words written up to here
  // (The batches (items) whose bytes meet the window: a batch's run is no
  // longer than the stride.)
  for (i64 b = 4 * first / e->stride; b < e->count && b * e->stride < 4 * end; b++) {
    const i64 r0 = b * e->stride, r1 = r0 + e->run;
    // The words the batch (item) takes, and of each the bytes it needs.
    const u32 last = b == e->count - 1 && e->rem != 0 ? (1u << (e->rem * e->esize)) - 1 : 0xfu;
    struct {
      i64 lo, hi;
      u32 mask;
    } need[3];
    u32 nn = 0;
    if (e->p > 1) {
      need[nn++] = {r0 >> 2, r1 >> 2, last};
    } else {
      const i64 wa = r0 >> 2, wz = (r1 - 1) >> 2;
      if (wa == wz) {
        need[nn++] = {wa, wa + 1, (0xfu << (r0 & 3)) & (0xfu >> (3 - ((r1 - 1) & 3)))};
      } else {
        i64 from = wa, to = r1 >> 2;
        if (r0 & 3) need[nn++] = {wa, wa + 1, 0xfu << (r0 & 3) & 0xfu}, from++;
        if (from < to) need[nn++] = {from, to, 0xfu};
        if (r1 & 3) need[nn++] = {to, to + 1, 0xfu >> (4 - (r1 & 3))};
      }
    }
    for (u32 q = 0; q < nn; q++) {
      if (need[q].lo < first) need[q].lo = first;
      if (need[q].hi > end) need[q].hi = end;
    }
    for (u32 q = 0; q < nn; q++)
      for (u32 bit = 0; bit < 4; bit++) {
        if (!(need[q].mask >> bit & 1)) continue;
        i64 at = need[q].lo;
        while (at < need[q].hi) {
          i64 wlo, whi;
          for (; k[bit] < s->seg_num; k[bit]++) {
            cov_words_at(&s->segs[k[bit]], bit, &wlo, &whi);
            if (wlo > at) break;
            if (whi > covered[bit]) covered[bit] = whi;
          }
          if (covered[bit] <= at) {
            // The gap: up to the next segment of this byte.
            i64 gap = need[q].hi;
            for (u32 j = k[bit]; j < s->seg_num; j++) {
              cov_words_at(&s->segs[j], bit, &wlo, &whi);
              if (whi > wlo) {
                if (wlo < gap) gap = wlo;
                break;
              }
            }
            refuse_store_short(ctx, e, 4 * at + bit, 4 * gap);
            return;
          }
          at = covered[bit];
        }
      }
  }
}

// Every byte `e` names is written by the group's writes of its tensor. Its
// words are taken in windows whose segments fit the room: the whole tensor
// first (the most stores), a window too full halved until they fit (a word
// alone holds a few at most), so that writes of many small runs (row slices
// of many channels) are checked as fully as a few large ones.
static void cover_check(const dynamic_context_t *ctx, dev_state *s, const dev_expect_t *e) {
  const i64 reach = (e->count - 1) * e->stride + e->run, words = (reach + 3) >> 2;
  if (cover_at_once(s, e, reach)) return;
  i64 span = words;
  for (i64 from = 0; from < words;) {
    const i64 to = words - from > span ? from + span : words;
    cov_collect(s, e, from, to);
    if (s->cover_lost && span > 1) {
      span = (span + 1) / 2;
      continue;
    }
    ASSERT(!s->cover_lost, "group %d: the stores of tensor %u write word %lld of it in more than %u pieces",
           (int)ctx->group_index, (unsigned)e->id, (long long)from, (unsigned)COV_SEGS_MOST);
    cov_compact(s);
    cover_window(ctx, s, e, from, to);
    from = to;
  }
}

void device_check_group_end(dynamic_context_t *ctx) {
  dev_state *s = ctx->device_check;
  if (s == nullptr || !s->checking) return;
  s->checking = 0;
  for (u32 k = 0; k < s->expect_num; k++) cover_check(ctx, s, &s->expects[k]);
  if (s->write_num != 0) {
    u64 wlo = ~0ull, whi = 0;
    for (u32 k = 0; k < s->write_num; k++) {
      if (s->writes[k].lo < wlo) wlo = s->writes[k].lo;
      if (s->writes[k].hi > whi) whi = s->writes[k].hi;
    }
    for (const global_tensor_node_t *n = ctx->tensor_table->first; n != nullptr; n = n->next)
      if (n->tensor_array_info == nullptr && alive_past_group(ctx, n)) check_alive(ctx, s, n, wlo, whi);
  }
  // Where the tensors it stored lie, for the groups after it.
  effect_write(s);
  s->place_gen++;
  for (u32 k = 0; k < s->write_num; k++)
    places_add(s, s->writes[k].container, s->writes[k].lo, s->writes[k].hi,
               s->writes[k].tensor == s->writes[k].container);
  windows_commit(s);
}

// ---- The net outputs the run returns ----
//
// The host reads each net output back in the shape the run returns for it
// (its table record). Where local groups stored it last (a global layer
// writing it registers what it writes), every byte of that shape lies among
// the bytes the run wrote there: a store registering its container with
// channels or items no store writes would return bytes an earlier message
// left. Checked once the last group has run, the groups issued from their
// records too (their places are kept by their entries).

static void __attribute__((noinline))
refuse_output_unwritten(const global_tensor_node_t *n, u64 addr, u64 bytes, u64 lo, u64 hi) {
  const u64 end = addr + bytes;
  ASSERT(0,
         "net output %u is returned as %d x %d x %d x %d (device bytes 0x%x%08x to 0x%x%08x), where the run's "
         "stores of it wrote 0x%x%08x to 0x%x%08x: the host would read bytes no command of this run wrote; "
         "store every channel and item of the shape its stores register",
         (unsigned)(n->key >> 16), (int)n->shape[0], (int)(n->dims > 1 ? n->shape[1] : 1),
         (int)(n->dims > 2 ? n->shape[2] : 1), (int)(n->dims > 3 ? n->shape[3] : 1), HI32(addr), LO32(addr),
         HI32(end), LO32(end), HI32(lo), LO32(lo), HI32(hi), LO32(hi));
}

static void __attribute__((noinline)) refuse_output_window_gap(u32 id, i64 gap, u32 dst) {
  ASSERT(0,
         "net output %u is returned with %u channels, of which channel %d no store or move of this run wrote (they "
         "wrote channel windows of it): the host would read bytes no command of this run wrote",
         (unsigned)id, (unsigned)dst, (int)gap);
}

void device_check_outputs_returned(const dynamic_context_t *ctx) {
  const dev_state *s = ctx->device_check;
  if (s == nullptr || s->place_num == 0) return;
  for (u32 i = 0; i < ctx->output_num; i++) {
    const u32 id = ctx->output_ids[i];
    const dev_place_t *at =
        may_be_placed(s, id) ? place_find(const_cast<dev_state *>(s), id) : nullptr;
    if (at == nullptr) continue;
    const global_tensor_node_t *n = global_tensor_node_find(id, ctx->tensor_table);
    if (n == nullptr || n->dims == 0 || n->tensor_array_info != nullptr) continue;
    const u32 p = dynamic_laid_items(n->laid);
    u64 bytes = dense_bytes(n->dims, n->shape, n->dtype, p > 1 ? p : 1);
    if (n->elem_num != 0 && p <= 1 && (u64)n->elem_num * ctrl_elem_bytes(n->dtype) < bytes)
      bytes = (u64)n->elem_num * ctrl_elem_bytes(n->dtype);
    const u64 addr = ctx->outputs[i].addr;
    // (A tensor of the output's id written wholly elsewhere, a move's
    // destination by its own offset, is that move's: not the output's.)
    if (at->hi <= addr || at->lo >= addr + bytes) continue;
    // (Joined with the writes that meet it; the last word of packed items
    // whole: its absent items' bytes hold no data.)
    u64 lo = at->lo, hi = at->hi;
    if (written_reach(s, addr, 1, &lo, &hi)) hi = lo + ((hi - lo + 3) & ~3ull);
    if (bytes != 0 && (addr < lo || addr + bytes > hi)) refuse_output_unwritten(n, addr, bytes, lo, hi);
    u32 dst;
    const i64 gap = window_gap(s, id, s->window_num, &dst);
    if (gap >= 0) refuse_output_window_gap(id, gap, dst);
  }
}

// ---- Groups issued from their records ----
//
// A group issued from its entry in the record store (group_store.h) is not
// checked again: its entry's key holds every word of the description and
// the context its check read. What the check read besides, and what the
// group leaves for the groups after it here (the places of the tensors it
// stored, the bytes of net inputs it wrote over), are kept beside its entry,
// by the entry's place in the store, from its check to its next: restored
// as the group is issued from its record, so that a group checked after it
// meets the same state as on a run that checked every group. A group that
// reads a net input written over since its check (by a global layer before
// it) is checked again.

// The records: a head (words used, words of room, where the last record
// found starts and where it ends), then each record (its words, the entry's
// place, index, first word and words, then its effect), in the order they
// were made (a run meets its entries in turn). The block outlives the
// messages (heap_keep); DEV_RECORDS_MOST words at most, the oldest records
// given up first (an entry without a record is checked again).
#define DEV_RECORDS_MOST 2048u
#define DEV_RECORDS_HEAD 4u
#define DEV_RECORD_HEAD 6u
static u32 *g_dev_records;

static inline u64 record_place(const u32 *r) { return (u64)r[1] | (u64)r[2] << 32; }

// The record of entry `e`: kept for its place, of its group, first word and
// words (a record of an entry since written over there is none).
static const u32 *record_of_entry(const group_entry_t *e) {
  u32 *b = g_dev_records;
  if (b == nullptr) return nullptr;
  const u64 at = (u64)(uintptr_t)e;
  u32 i = b[2];
  // The last one found (device_check_replayed after device_check_replay_holds),
  // else from where it ends, then from the first.
  if (!(i < b[0] && record_place(&b[i]) == at)) {
    i = b[0];
    for (u32 pass = 0, k = b[3] < b[0] ? b[3] : DEV_RECORDS_HEAD; pass < 2 && i == b[0];
         pass++, k = DEV_RECORDS_HEAD)
      for (; k < b[0]; k += b[k])
        if (record_place(&b[k]) == at) {
          i = k;
          break;
        }
    if (i == b[0]) return nullptr;
    b[2] = i, b[3] = i + b[i];
  }
  const u32 *r = &b[i];
  return r[3] == e->group_index && r[4] == e->group_at && r[5] == e->words ? r : nullptr;
}

// Gives up the records of entries whose places lie in [lo, hi) (written over
// by a new entry), and the oldest records until `room` words are free.
static void records_give_up(u64 lo, u64 hi, u32 room) {
  u32 *b = g_dev_records;
  if (b == nullptr) return;
  u32 kept = DEV_RECORDS_HEAD, i = DEV_RECORDS_HEAD;
  // The oldest first, while the rest leaves too little room.
  while (i < b[0] && b[0] - i + DEV_RECORDS_HEAD + room > DEV_RECORDS_MOST) i += b[i];
  for (; i < b[0];) {
    const u32 words = b[i];
    const u64 at = record_place(&b[i]);
    if (at < lo || at >= hi) {
      if (kept != i) memmove(&b[kept], &b[i], words * sizeof(u32));
      kept += words;
    }
    i += words;
  }
  b[0] = kept;
  b[2] = b[3] = DEV_RECORDS_HEAD;
}

void device_check_recorded(dynamic_context_t *ctx, const group_entry_t *e) {
  if (e == nullptr) return;
  // The entry lies where older ones may have lain: their records go.
  const u64 at = (u64)(uintptr_t)e;
  const dev_state *s = ctx->device_check;
  const u32 words = s != nullptr ? DEV_RECORD_HEAD + s->effect_words : 0;
  records_give_up(at, at + 4 * (u64)(e->words > 0 ? e->words : 1), words <= DEV_RECORDS_MOST ? words : 0);
  if (!e->whole || s == nullptr || s->effect_words == 0 || DEV_RECORDS_HEAD + words > DEV_RECORDS_MOST) return;
  u32 *b = g_dev_records;
  const u32 used = b != nullptr ? b[0] : DEV_RECORDS_HEAD;
  if (b == nullptr || used + words > b[1]) {
    u32 room = b != nullptr ? 2 * b[1] : 256;
    while (room < used + words) room *= 2;
    if (room > DEV_RECORDS_MOST) room = DEV_RECORDS_MOST;
    if (used + words > room) return;
    u32 *grown = (u32 *)realloc(b, room * sizeof(u32));
    if (grown == nullptr) return;
    if (b == nullptr) {
      heap_keep(grown);
      grown[2] = grown[3] = DEV_RECORDS_HEAD;
    }
    b = g_dev_records = grown;
    b[0] = used;
    b[1] = room;
  }
  u32 *r = &b[used];
  r[0] = words, r[1] = (u32)at, r[2] = (u32)(at >> 32), r[3] = e->group_index, r[4] = e->group_at, r[5] = e->words;
  memcpy(r + DEV_RECORD_HEAD, s->effect, s->effect_words * sizeof(u32));
  b[0] = used + words;
}

// The effect's net inputs read (after its places and marks).
static const u32 *effect_inputs(const u32 *in) {
  in += 1 + in[0] * (u32)(sizeof(dev_place_t) / 4);
  in += 1 + in[0] * (u32)(sizeof(dev_window_t) / 4);
  return in + 1 + in[0] * (u32)(sizeof(dev_mark_t) / 4);
}

int device_check_replay_holds(dynamic_context_t *ctx, const group_entry_t *e) {
  const u32 *r = record_of_entry(e);
  if (r == nullptr) return 0;
  const u32 *inputs = effect_inputs(r + DEV_RECORD_HEAD);
  if (inputs[0] == DEV_INPUTS_MANY) return 0;
  const dev_state *s = ctx->device_check;
  for (u32 i = 0; s != nullptr && i < inputs[0]; i++)
    for (u32 k = 0; k < s->mark_num; k++)
      if (s->marks[k].id == inputs[1 + i]) return 0;
  // The tensors groups stored that it reads lie where they lay when it was
  // checked (a tensor that lay where no group stored it then lies where the
  // tables say, which the entry's key holds).
  const u32 *reads = inputs + 1 + inputs[0];
  for (u32 k = 0; k < reads[0]; k++) {
    dev_place_t then;
    memcpy(&then, reads + 1 + k * (sizeof(dev_place_t) / 4), sizeof(then));
    if (s == nullptr) return 0;
    const dev_place_t now = read_place(s, then.id, s->window_num);
    if (now.lo != then.lo || now.hi != then.hi || now.spare != then.spare) return 0;
  }
  return 1;
}

void device_check_replayed(dynamic_context_t *ctx, const group_entry_t *e) {
  const u32 *r = record_of_entry(e);
  if (r != nullptr) effect_apply(state_of(ctx), r + DEV_RECORD_HEAD);
}

// ---- Every group ----

void device_check_group_begun(dynamic_context_t *ctx) {
  dev_state *s = ctx->device_check;
  if (s == nullptr) return;
  // A tensor the tables no longer hold, or whose producer has not written it
  // yet (a key entered again), lies nowhere the run knows: each place kept
  // is marked by its tensor's record (one walk of the table), the rest
  // dropped.
  if (s->place_num != 0) {
    for (u32 i = 0; i < s->place_num; i++) s->places[i].id |= 0x80000000u;
    for (const global_tensor_node_t *n = ctx->tensor_table->first; n != nullptr; n = n->next) {
      if (n->dims == 0) continue;
      const u32 marked = n->key >> 16 | 0x80000000u;
      for (u32 i = 0; i < s->place_num; i++)
        if (s->places[i].id == marked) s->places[i].id = n->key >> 16;
    }
    u32 kept = 0;
    for (u32 i = 0; i < s->place_num; i++)
      if (!(s->places[i].id & 0x80000000u)) s->places[kept++] = s->places[i];
    s->place_num = kept;
    if (s->window_num != 0) windows_drop(s, DEV_NO_TENSOR);
  }
  if (ctx->ts_num != 1) return;
  // A global layer reads its inputs whole.
  for (u32 i = 0; i < ctx->group_in_num; i++)
    for (u32 k = 0; k < s->mark_num; k++)
      if (s->marks[k].id == ctx->group_in_ids[i]) refuse_global_read_overwritten(ctx, ctx->group_in_ids[i], &s->marks[k]);
}

void device_check_global_write(const dynamic_context_t *ctx, u64 addr, i64 bytes) {
  if (bytes <= 0 || ctx->ts_num != 1 || ctx->tensor_table == nullptr) return;
  dev_state *s = state_of(ctx);
  const u64 end = addr + (u64)bytes;
  dev_place_t *g = &s->global_writes[s->global_next];
  g->id = 0, g->spare = 0, g->lo = addr, g->hi = end;
  s->global_next = (s->global_next + 1) % DEV_GLOBAL_WRITES;
  if (s->global_num < DEV_GLOBAL_WRITES) s->global_num++;
  for (const global_tensor_node_t *n = ctx->tensor_table->first; n != nullptr; n = n->next) {
    const u32 id = n->key >> 16, count = n->key & 0xffffu;
    // A net output a layer writes again: the run returns the last.
    if (count == CONSUME_NET_OUTPUT || n->tensor_array_info != nullptr) continue;
    u64 lo, hi;
    if (count == CONSUME_NET_INPUT) {
      const dev_place_t *p = input_place(ctx, s, id);
      if (p == nullptr) continue;
      lo = p->lo, hi = p->hi;
    } else {
      // A tensor not written yet holds nothing.
      if (n->dims == 0 || !alive_past_group(ctx, n)) continue;
      if (n->addr != 0) {
        if (n->addr >= end) continue;
        lo = n->addr, hi = lo + dense_bytes(n->dims, n->shape, n->dtype, 1);
      } else {
        const dev_place_t *p = place_find(s, id);
        if (p == nullptr) continue;
        lo = p->lo, hi = p->hi;
      }
    }
    if (lo >= end || addr >= hi) continue;
    if (count == CONSUME_NET_INPUT) {
      const dev_span_t w = dev_span(addr, bytes, 1, 0, 1, 0);
      mark_add(s, id, DEV_NO_TENSOR, ctx->layer_type, ctx->group_index, &w);
    } else {
      refuse_layer_over_live(ctx, addr, bytes, n, lo, hi);
    }
  }
}

static void __attribute__((noinline))
refuse_global_read_elsewhere(const dynamic_context_t *ctx, const dynamic_tensor_info_t *t, u64 bytes, u64 lo, u64 hi,
                             const char *what) {
  const u64 end = t->addr + bytes;
  ASSERT(0,
         "group %d: a global layer (type %u) reads tensor %u at 0x%x%08x to 0x%x%08x, past 0x%x%08x to 0x%x%08x (%s): "
         "bytes no command of this run wrote for it",
         (int)ctx->group_index, (unsigned)ctx->layer_type, (unsigned)t->id, HI32(t->addr), LO32(t->addr), HI32(end),
         LO32(end), HI32(lo), LO32(lo), HI32(hi), LO32(hi), what);
}

// A reader of a tensor local groups stored takes it from where they stored
// it (the lowest byte they wrote of it): a reader placed elsewhere takes its
// items at other bytes, some of them padding no store wrote.
static void __attribute__((noinline))
refuse_read_elsewhere(const dynamic_context_t *ctx, const char *reader, u32 type, u32 id, u64 addr, u64 lo) {
  ASSERT(0,
         "group %d: %s (type %u) takes tensor %u from 0x%x%08x, where the run's stores of it begin at 0x%x%08x: "
         "its items lie at other bytes than it takes them",
         (int)ctx->group_index, reader, (unsigned)type, (unsigned)id, HI32(addr), LO32(addr), HI32(lo), LO32(lo));
}

// A global layer reading a net input the message gives one item an element
// (no 4N copy) in words of `align` items takes bytes past its items' own
// where its batch does not fill the last word.
static void __attribute__((noinline)) global_read_input_words(const dynamic_context_t *ctx,
                                                              const dynamic_tensor_info_t *t, u32 align) {
  const int in = net_input_index(ctx, t->id);
  if (in < 0 || ctx->inputs[in].packing != DYNAMIC_INPUT_GIVEN_1N || ctx->inputs[in].addr != t->addr) return;
  const dynamic_io_tensor_t *given = &ctx->inputs[in];
  const u64 reads = dense_bytes(t->dims, t->shape, t->dtype, align),
            has = dense_bytes(given->dims, (const i32 *)given->shape, given->dtype, 1);
  ASSERT(reads <= has,
         "group %d: a global layer (type %u) reads net input %u in words of %u items, 0x%x%08x to 0x%x%08x, past "
         "its items' own bytes, which end at 0x%x%08x: the message gives it one item an element (no 4N address); "
         "give it a 4N address, or read it one item an element",
         (int)ctx->group_index, (unsigned)ctx->layer_type, (unsigned)t->id, (unsigned)align, HI32(t->addr),
         LO32(t->addr), HI32(t->addr + reads), LO32(t->addr + reads), HI32(t->addr + has), LO32(t->addr + has));
}

void device_check_global_read(const dynamic_context_t *ctx, const dynamic_tensor_info_t *t, u32 align) {
  if (align > 1 && t->shape != nullptr) global_read_input_words(ctx, t, align);
  // (Only where local groups stored tensors: a network of global layers
  // alone pays nothing here.)
  const dev_state *s = ctx->device_check;
  if (s == nullptr || s->place_num == 0 || t->addr == 0 || t->tensor_array_info != nullptr || t->shape == nullptr)
    return;
  if (!may_be_placed(s, t->id) && (t->addr < s->places_lo || t->addr >= s->places_hi))
    return;
  // The tensor's own place, or one its first byte lies in (a reshape's
  // output is its input's bytes under another id).
  u64 lo = 0, hi = 0;
  int found = 0, within = 0;
  for (u32 i = 0; i < s->place_num; i++) {
    const dev_place_t *p = &s->places[i];
    if (p->id == t->id) {
      lo = p->lo, hi = p->hi, found = 1;
      break;
    }
    if (!within && p->lo <= t->addr && t->addr < p->hi) lo = p->lo, hi = p->hi, within = 1;
  }
  if (!found && !within) return;
  if (found && t->addr != lo && net_input_index(ctx, t->id) < 0)
    refuse_read_elsewhere(ctx, "a global layer", ctx->layer_type, t->id, t->addr, lo);
  u32 dst;
  const i64 gap = found ? window_gap(s, t->id, s->window_num, &dst) : -1;
  if (gap >= 0) refuse_read_window_gap(ctx, "a global layer", t->id, gap, dst);
  u64 bytes = dense_bytes(t->dims, t->shape, t->dtype, align);
  // (Past the place its first byte lies in: as far as the places that meet
  // it reach, found only then.)
  if (!found && t->addr + bytes > hi) written_reach(s, t->addr, 0, &lo, &hi);
  // A tensor naming fewer valid elements than its shape holds (a reshape to
  // a rounded-up shape) is read up to them (items packed in words: not
  // counted).
  if (t->elem_num != 0) {
    if (align > 1) return;
    const u64 valid = (u64)t->elem_num * ctrl_elem_bytes(t->dtype);
    if (valid < bytes) bytes = valid;
  }
  // (The last word of packed items whole: its absent items' bytes hold no
  // data.)
  hi = lo + ((hi - lo + 3) & ~3ull);
  if (bytes != 0 && (t->addr < lo || t->addr + bytes > hi))
    refuse_global_read_elsewhere(ctx, t, bytes, lo, hi, found ? "where its group stored it" : "where a group stored a tensor");
}

void device_check_neuron_load(dynamic_context_t *ctx, const dynamic_pipe_info_t *slot, u32 id, const i32 laid[4],
                              u64 addr, i32 channels, i32 h_start, i32 rows, u32 first, u32 count, u32 p, int shift,
                              int spread) {
  if (!checking(ctx)) return;
  dev_state *st = ctx->device_check;
  if (may_be_placed(st, id)) {
    const dev_place_t *at = place_find(st, id);
    if (at != nullptr && addr != at->lo && net_input_index(ctx, id) < 0)
      refuse_read_elsewhere(ctx, move_name(ctx->gdma_type), ctx->gdma_type, id, addr, at->lo);
  }
  const i64 C = laid[1], H = laid[2], W = laid[3], CHW = C * H * W, HW = H * W;
  if (spread) {
    const dev_span_t s = dev_span(addr + (u64)(W * h_start), rows * W, count, CHW, channels, HW);
    read_checked(ctx, st, slot, id, laid, &s);
  } else if (!shift) {
    const dev_span_t s =
        dev_span(addr + 4 * (u64)(W * h_start + (i64)first * CHW), 4 * rows * W, count, 4 * CHW, channels, 4 * HW);
    read_checked(ctx, st, slot, id, laid, &s);
  } else {
    // Each byte (half-word) position of the slot's items: one element of
    // each word, the words of a plane 4 bytes apart.
    const u32 esize = 4 / p;
    for (u32 r = 0; r < p && r < slot->n_slice; r++) {
      const u32 item = slot->n_start + r, words = (slot->n_slice - r + p - 1) / p;
      const u64 at = addr + 4 * ((u64)(item / p) * (u64)CHW + (u64)(W * h_start)) + (item % p) * esize;
      const dev_span_t s = dev_span3(at, esize, words, 4 * CHW, channels, 4 * HW, rows * W, 4);
      read_checked(ctx, st, slot, id, laid, &s);
    }
  }
}

int device_check_checking(const dynamic_context_t *ctx) { return checking(ctx); }

void device_check_global_placed(const dynamic_context_t *ctx, u32 id) {
  dev_state *s = ctx->device_check;
  // (Only for an id a group stored: its bit among the places' ids.)
  if (s == nullptr || !may_be_placed(s, id)) return;
  for (u32 i = 0; i < s->place_num; i++)
    if (s->places[i].id == id) {
      s->places[i] = s->places[--s->place_num];
      break;
    }
  if (s->window_num != 0) windows_drop(s, id);
}
