// The command layer's last check: no command an engine starts names a byte
// outside the memory it addresses, whatever a layer or a compiled network
// computed. Each engine's issue checks the operands of the descriptor it is
// about to start, as the engine decodes them (the mode bits say which
// operands the command uses; the shapes, strides, element sizes and formats
// their extents), and refuses, by an assertion answered 1009, before the
// command is started.
//
// Memories an engine may name (engine addresses): device memory
// (GLOBAL_MEM_START_ADDR to GLOBAL_MEM_END_ADDR), L2 SRAM, DTCM, and local
// memory, where a tensor lies lane by lane (LOCAL_ADDR_TAG | lane << 19 |
// offset, every element inside its lane's 512 KB).
//
// The issue paths first try an inline bound, written for nonnegative strides
// without shifts, that settles the usual operand in a few instructions; when
// it does not, the exact decoding below decides (and refuses with the text).
#pragma once

#include "cmd/cmd_framework.h"
#include "cmd/cmd_observer.h"
#include "runtime/regs.h"
#include "runtime/types.h"

// One operand of a strided command: element (n, c, h, w) lies at
//   addr + (n * ns + c * cs + ((h * hs) >> hshift) + ((w * ws) >> wshift)) * size
// for a global operand; for a local one channel c lies in lane
// (start lane + c) % 64 at row (start lane + c) / 64, and the offset in its
// lane is offset + (n * ns + row * cs + ...) * size.
typedef struct {
  u64 addr;
  u32 shape[4];   // n, c, h, w
  i64 stride[4];  // in elements
  u32 hshift, wshift;
  u32 size;   // element bytes
  u32 local;  // 1: a local operand
} guard_operand_t;

#ifndef __arm__
// Host tests that only plan descriptors beyond the memories, or show the
// engine model's own reports, on engines that do not execute them, turn the
// exact checks off (the inline bounds then fall through to them). The
// delivered image has no such switch.
extern "C" int g_cmd_guard_off;
#define CMD_GUARD_OFF() (g_cmd_guard_off != 0)
#else
#define CMD_GUARD_OFF() 0
#endif

extern "C" {

// The exact checks, each on a descriptor's words as the engine will read
// them: GDMA's 23 words, the tensor engine's 32, CDMA's 128 and GDE's 10.
// Each refuses an operand that names a byte outside the memory it addresses
// and returns otherwise.
void gdma_guard(const u32 *w);
void bd_guard(const u32 *w);
// The tensor engine's convolution, pooling, matrix and decompression tasks
// (cmd_guard_te.cpp; bd_guard calls it for them).
void bd_guard_te(const u32 *w);
// The same for the firmware's own commands (host 0) or a host-compiled one
// (host 1: a task or form the engine does not take is refused too).
void bd_guard_te_of(const u32 *w, int host);
void cdma_guard(const u32 *w);
void gde_guard(const u32 *w);
// A span [start, end) of engine addresses.
typedef struct {
  u64 start, end;
} guard_span_t;
// Descriptors the host compiled and the engines fetch from device memory
// (128 bytes each, read by the engines after the firmware checked them) pass
// the same checks with more: every global operand lies in the device memory
// messages may name (FW_USER_MEM_START to GLOBAL_MEM_END_ADDR: not the
// firmware's area), in L2 SRAM or in the DTCM scratch window; one the command
// writes lies, in L2 SRAM, inside the layer scratch (GUARD_L2_SCRATCH_START
// to GUARD_L2_SCRATCH_END: not the static tables above it or the firmware's
// data below), holds no more elements than its span (more would name some
// element twice), and writes none of the buffers the engines fetch from
// (`fetched`, the slots up to the one that ends each fetch), which would
// replace checked descriptors with unchecked ones. A command kind or form the
// engine does not take, which the engine would report, is refused as well.
typedef struct {
  guard_span_t fetched[2];
} guard_buffers_t;
#define GUARD_L2_SCRATCH_START 0x100a2000u
#define GUARD_L2_SCRATCH_END 0x10300000u
void gdma_guard_host(const u32 *w, const guard_buffers_t *host);
void bd_guard_host(const u32 *w);
// Refuses a tensor-engine descriptor whose form the engine does not take: a
// task, sub-op, operand count or precision it does not compute, a window
// stride of 0, a stride mode or Winograd kernel it does not have, an operand,
// a window or a count of products past what one command may hold
// (cmd_guard_form.cpp). bd_guard_host checks it first.
void bd_form_guard(const u32 *w);
// The most elements one local operand of a host-compiled command may count:
// the bytes of local memory. An operand of more names some element twice (its
// strides overlap), and the engine's work on it is out of proportion to the
// memory it touches; the firmware's generators stay far below it.
#define GUARD_HOST_MOST_ELEMENTS ((u64)NPU_NUM * LOCAL_MEM_SIZE)
// Refuses `elements` above that bound (`func` and `what` name the operand).
void guard_host_extent(const char *func, const char *what, u64 elements);
// Refuses GDMA addresses beyond the descriptor's 40 bits. Never returns.
[[noreturn]] void gdma_addresses_refused(u64 src, u64 dst);

// Refuses an operand outside the memory it addresses (`func` and `what` name
// it in the refusal); returns when it is inside.
void guard_operand(const char *func, const char *what, const guard_operand_t *op);
// Not 0 while a command is decoded for the observer (cmd_observer.h): each
// exact check then notes every operand in local memory it bounds, `lo` to
// `hi` the bytes it touches from its address, `writes` 1 for one the command
// writes.
extern int g_guard_noting;
void guard_note(u64 addr, const u32 shape[4], const i64 stride[4], u32 size, u32 unit, u32 pack, i64 lo, i64 hi,
                int writes, const char *what);
// The command being decoded while g_guard_noting is set, and the refusal of
// an operand past the most it holds.
extern cmd_observed_t *g_observing;
void guard_note_past(const char *what);
// Whether [addr, addr + bytes) lies inside one memory an engine may name
// (local memory as a whole); bytes 0 is inside when addr is.
int guard_span_inside(u64 addr, u64 bytes);
}

// The bytes a local operand of the tensor engine reaches from its offset:
// element (n, c, h, w) at ((n / pack) * ns + row * cs + h * hs + w * ws) *
// unit + (n % pack) * size, row = (lane + c) / 64 (`item0`: every item reads
// item 0); [lo, hi] the first and the last element's first byte, for extents
// of at least 1. The batch reaches farthest at the first and last item of
// the first word, the last item and the items around the last word's start.
static inline __attribute__((always_inline)) void guard_local_reach(u32 lane, const u32 shape[4],
                                                                    const i64 stride[4], u32 size, u32 pack,
                                                                    u32 unit, int item0, i64 *lo, i64 *hi) {
  const u32 N = shape[0], rows = (lane + shape[1] - 1) / NPU_NUM;
  const i64 u = unit;
  // (Packs of 1, 2 or 4 items divide by a shift: the core has no divider.)
  const u32 shift = pack == 4 ? 2 : pack == 2 ? 1 : 0, by_shift = shift != 0 || pack == 1;
  const auto word_of = [&](u32 item) { return by_shift ? item >> shift : item / pack; };
  const u32 last_word = item0 || N <= 1 ? 0 : word_of(N - 1);
  i64 l = 0, h = 0;
  if ((stride[0] | stride[1] | stride[2] | stride[3]) >= 0) {
    // No stride negative (the usual operand): the batch reaches farthest at
    // its last item or at the last item of the word before.
    if (!item0 && N > 1) {
      const i64 step = stride[0] * u, last = (i64)last_word * step;
      h = last + (i64)(N - 1 - last_word * pack) * size;
      if (last_word > 0) {
        const i64 before = last - step + (i64)(pack - 1) * size;
        h = before > h ? before : h;
      }
    }
    h += ((i64)rows * stride[1] + (i64)(shape[2] - 1) * stride[2] + (i64)(shape[3] - 1) * stride[3]) * u;
  } else {
    if (!item0 && N > 1) {
      const u32 items[5] = {0, N - 1 < pack - 1 ? N - 1 : pack - 1, N - 1, last_word * pack,
                            last_word > 0 ? last_word * pack - 1 : 0};
      for (u32 item : items) {
        const u32 word = word_of(item);
        const i64 at = (i64)word * stride[0] * u + (i64)(item - word * pack) * size;
        l = at < l ? at : l, h = at > h ? at : h;
      }
    }
    const i64 v[3] = {(i64)rows * stride[1] * u, (i64)(shape[2] - 1) * stride[2] * u,
                      (i64)(shape[3] - 1) * stride[3] * u};
    for (i64 x : v) (x < 0 ? l : h) += x;
  }
  *lo = l, *hi = h;
}

// The rows and items of an operand whose channels wrap past the last lane or
// whose word-batches lie apart (cmd_rows_t): told apart where every item's
// rows lie from its first byte, each row inside its pitch and each item's
// rows before the next item's.
void guard_note_rows(cmd_operand_t *o, u32 lane, const u32 shape[4], const i64 stride[4], u32 size, u32 unit,
                     u32 pack, i64 lo, i64 hi);

// guard_note in the line of the tensor engine's exact checks, which note
// most operands.
static inline __attribute__((always_inline)) void guard_note_inline(u64 addr, const u32 shape[4],
                                                                    const i64 stride[4], u32 size, u32 unit,
                                                                    u32 pack, i64 lo, i64 hi, int writes,
                                                                    const char *what) {
  cmd_observed_t *cmd = g_observing;
  if (__builtin_expect(cmd->count >= CMD_OPERANDS_MAX, 0)) guard_note_past(what);
  const u32 index = cmd->count++;
  cmd_operand_t *o = &cmd->operand[index];
  const u32 a = (u32)addr;
  o->addr = a;
  if (cmd->elementwise) {
    o->shape[0] = shape[0], o->shape[1] = shape[1], o->shape[2] = shape[2], o->shape[3] = shape[3];
    o->stride[0] = (i32)stride[0], o->stride[1] = (i32)stride[1], o->stride[2] = (i32)stride[2];
    o->stride[3] = (i32)stride[3];
    o->size = size, o->unit = unit, o->pack = pack;
  }
  o->writes = (u8)(writes != 0);
  o->what = what;
  // (The exact check found the bytes inside the lane: lo and hi lie within
  // its 512 KB of the offset.)
  const u32 offset = a & (LOCAL_MEM_SIZE - 1), at = offset + (u32)lo, end = offset + (u32)hi;
  if (end > at) (writes ? cmd->writes : cmd->reads) |= 1u << index;
  o->rows.items = 0;  // (the rest of the rows is read only where items is not 0)
  const u32 lane = (a >> 19) & (NPU_NUM - 1), lanes_end = lane + shape[1];
  const int wraps = lanes_end > NPU_NUM;
  // (Whole: the layout check copies regions into its room.)
  o->bytes = cmd_region_t{at, end > at ? end : at, wraps ? (u16)0 : (u16)lane, wraps ? (u16)NPU_NUM : (u16)lanes_end};
  // Lanes or bytes the region of its bytes names but the operand leaves out:
  // its rows and items told apart.
  if (wraps || (shape[0] > pack && stride[0] != 0)) guard_note_rows(o, lane, shape, stride, size, unit, pack, lo, hi);
}

// Notes again, as read operand `what`, the operand noted last: one the
// command reads at the address and in the layout of the one it writes (an
// in-place command), whose exact check is the same.
static inline void guard_note_again_read(const char *what) {
  cmd_observed_t *cmd = g_observing;
  if (__builtin_expect(cmd->count >= CMD_OPERANDS_MAX, 0)) guard_note_past(what);
  const u32 index = cmd->count++;
  cmd_operand_t *o = &cmd->operand[index];
#if defined(__arm__)
  // (By load- and store-multiples: the library copy takes six times the
  // instructions.)
  static_assert(sizeof(cmd_operand_t) % sizeof(u32) == 0, "an operand copied as words");
  cmd_copy_words((u32 *)o, (const u32 *)(o - 1), sizeof(cmd_operand_t) / sizeof(u32));
#else
  *o = o[-1];
#endif
  o->writes = 0;
  o->what = what;
  if (o->bytes.end > o->bytes.at) cmd->reads |= 1u << index;
}

// A command that adds to its result (the result-add flag, the
// multiply-accumulate) reads each element it writes: the result noted last
// (of `shape`, noted only when no extent is 0) noted again as read.
static inline void guard_note_result_added(int adds, const u32 shape[4]) {
  if (g_guard_noting && adds && shape[0] && shape[1] && shape[2] && shape[3]) guard_note_again_read("result");
}

// ---- The write bound of a global layer ----
// While a global layer of a compiled network runs, its commands may write in
// device memory only the regions its controller checked as the layer's
// outputs and scratch (record scratch, scratch fields, the message's
// scratch); any other write there is refused before its command starts. What
// lies below the device memory messages may name (the firmware's own area),
// L2 SRAM, DTCM and local memory are the firmware's: the layer's commands
// stage data there as the kernels need, and no net's tensor lies there.
// Outside a global layer there is no bound.
#define GUARD_WRITE_REGIONS_MAX 16
typedef struct {
  u32 on;
  u32 num;
  guard_span_t last;  // the region the last write found (a quick first compare)
  guard_span_t region[GUARD_WRITE_REGIONS_MAX];
} guard_write_bound_t;
extern "C" guard_write_bound_t g_guard_write_bound;

extern "C" {
// A global layer starts (no region yet) or ends; the assertion path ends it too.
void guard_write_bound_begin(void);
void guard_write_bound_end(void);
// Region `index` (below GUARD_WRITE_REGIONS_MAX) the running layer may write
// (its controller checked it): [addr, addr + bytes).
void guard_write_bound_set(u32 index, u64 addr, u64 bytes);
// 1 when [start, stop) lies inside one region (it becomes the last found).
int guard_write_bound_find(u64 start, u64 stop);
// Refuses a span of device memory the running global layer may not write.
void guard_write_bound_check(const char *func, const char *what, u64 start, u64 stop);
}

// 1 when a command may write [addr, addr + bytes) under the bound (0: the
// exact check decides and refuses): no bound, the firmware's memories, or
// the region the last write found, else a search of the regions.
static inline __attribute__((always_inline)) int guard_writes_quick(u64 addr, u64 bytes) {
  const guard_write_bound_t *b = &g_guard_write_bound;
  if (__builtin_expect(!b->on, 1)) return 1;
  const u64 stop = addr + bytes;
  if (__builtin_expect(addr >= b->last.start && stop <= b->last.end, 1)) return 1;
  return stop <= FW_USER_MEM_START || guard_write_bound_find(addr, stop);
}

// 1 when [addr, addr + bytes) lies inside device memory, L2 SRAM or DTCM
// (bytes below 2^60).
static inline __attribute__((always_inline)) int guard_quick_global(u64 addr, u64 bytes) {
  if (addr >= GLOBAL_MEM_START_ADDR) return addr + bytes <= GLOBAL_MEM_END_ADDR;
  if (addr >= L2_SRAM_START_ADDR) return addr + bytes <= L2_SRAM_START_ADDR + L2_SRAM_SIZE;
  return addr >= DTCM_BASE && addr + bytes <= DTCM_BASE + DTCM_SIZE;
}

// 1 when every element of an operand lies inside its memory (device memory,
// L2 SRAM or DTCM for a global operand, its lanes for a local one) by a bound
// for nonnegative strides (a negative one, seen unsigned, fails it) and no
// shifts; 0 when the exact check must decide. Extents of 1 to 65536, `size`
// bytes an element (1, 2 or 4; 0: a format with no size, left to the exact
// check);
// `derived`: the engine's own strides (dense globally; locally planes aligned
// to 32 elements, the batch stride covering the lane rows).
// `Writes`: the command writes the operand (a global one also keeps to the
// write bound).
template <int Writes = 0>
static inline __attribute__((always_inline)) int guard_quick(u64 addr, int local, u32 n, u32 c, u32 h, u32 w,
                                                            u32 ns, u32 cs, u32 hs, u32 ws, u32 size, int derived) {
  if (((n - 1) | (c - 1) | (h - 1) | (w - 1)) >= 0x10000u || size == 0) return 0;
  u64 end;
  if (derived) {
    const u32 plane = h * w;  // below 2^32: each extent at most 2^16
    const u32 rows = local ? ((((u32)addr >> 19) & (NPU_NUM - 1)) + c + NPU_NUM - 1) / NPU_NUM : c;
    const u32 aligned = local ? (plane + EU_NUM - 1) & ~(u32)(EU_NUM - 1) : plane;
    if (aligned < plane) return 0;
    end = (u64)(n * rows - 1) * aligned + plane;
  } else {
    const u32 rows = local ? ((((u32)addr >> 19) & (NPU_NUM - 1)) + c - 1) / NPU_NUM : c - 1;
    end = (u64)(n - 1) * ns + (u64)rows * cs + (u64)(h - 1) * hs + (u64)(w - 1) * ws + 1;
  }
  if (local)
    return (addr >> 32) == 0 && (u32)addr - LOCAL_ADDR_TAG < NPU_NUM * LOCAL_MEM_SIZE &&
           end <= (LOCAL_MEM_SIZE - ((u32)addr & (LOCAL_MEM_SIZE - 1))) >> (size >> 1);
  return guard_quick_global(addr, end * size) && (!Writes || guard_writes_quick(addr, end * size));
}

// Bytes of an element of GDMA formats 0 to 3 (float32 4, int16 2, bytes 1);
// 0 for the others (left to the exact check).
static inline u32 gdma_format_size(u32 format) { return format < 4 ? (0x1124u >> (4 * format)) & 0xfu : 0; }
