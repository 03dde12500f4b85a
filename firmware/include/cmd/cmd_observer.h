// The command layer's observer: a caller that wants to know what the engines
// will touch registers a function, and every command composed while it is
// set is handed to it before the command is started (or, while commands are
// only checked, in place of starting it), with each operand in local memory
// the command reads and each it writes (its global operands are left out),
// decoded from the descriptor's words by the same
// decoding that bounds them against their memories (cmd_guard.cpp,
// cmd_guard_te.cpp). The command layer knows nothing of who observes.
//
// While an observer is set, every issue takes the exact decoding (the inline
// bounds do not settle a command): set it only where that cost is meant to
// be paid, such as a local group's check pass, which issues nothing.
#pragma once

#include "runtime/types.h"

// Bytes [at, end) of lanes [lo, hi) of local memory. (Whole words, none
// of them padding: the layout check keeps regions in a room the race
// checker compares byte by byte, and a copy carries every byte.)
typedef struct {
  u32 at, end;
  u16 lo, hi;
} cmd_region_t;
static_assert(sizeof(cmd_region_t) == 12, "a region of three whole words");

// How a region's channels lie on the lanes' rows where they wrap past the
// last lane: channel c of an item in lane (lane + c) % 64, row (lane + c) /
// 64; item i's row r starts `origin` + i x `item_bytes` + r x `pitch` bytes
// into the lane and spans `span` bytes of it (at most `pitch`). `items`
// items are told apart so (0: the rows are not told apart, and the region's
// bytes count in every lane it names).
typedef struct {
  u32 origin;
  u32 pitch;
  u32 span;
  u32 item_bytes;
  u16 items;
  u16 channels;
  u32 lane;
} cmd_rows_t;
static_assert(sizeof(cmd_rows_t) == 24, "rows of six whole words");

// One operand in local memory of a command: element (n, c, h, w) lies at
//   addr + ((n / pack) * ns + row * cs + h * hs + w * ws) * unit + (n % pack) * size
// with channel c in lane (start lane + c) % 64 at row (start lane + c) / 64,
// the offset in that lane. The bytes it touches are `bytes` (the lanes its
// channels reach; every lane when they wrap), empty when at == end; where
// they wrap, `rows` tells the lanes of each row apart (a first row from the
// start lane, a last one of fewer lanes).
// Every operand has its addr; the rest of its position (shape to pack) is
// set for an element-wise command's operands alone, the ones compared with
// each other. (Its bytes lie inside one lane's memory, so each stride it
// steps by moves fewer than 2^20 bytes and is kept in 32 bits; one it does
// not step by places nothing.)
typedef struct {
  u32 addr;
  u32 shape[4];  // n, c, h, w
  i32 stride[4];
  u32 size;   // element bytes
  u32 unit;   // bytes a stride step
  u32 pack;   // batch items a word (1 for float data)
  cmd_region_t bytes;
  u32 writes;  // 1: the command writes it, 0: reads it
  cmd_rows_t rows;
  const char *what;  // the operand's name in the descriptor's check
} cmd_operand_t;

// Hands `part` the regions of `bytes` lane by lane as `rows` lays them, in
// order, each joined to the one before where it continues it over the same
// lanes: each item's first row in the lanes from the start lane, its whole
// rows in every lane, its last row in the lanes its channels reach, each cut
// to the bytes (`bytes` alone where the rows are not told apart). However
// many items, never more than the bytes their channels lie in.
template <class Part>
inline void cmd_rows_each(const cmd_region_t *bytes, const cmd_rows_t *rows, Part &&part) {
  if (rows->items == 0 || rows->channels == 0) {
    part(*bytes);
    return;
  }
  const u32 last = (u32)rows->lane + rows->channels - 1;
  const u32 row_count = last / NPU_NUM + 1, last_hi = last % NPU_NUM + 1;
  cmd_region_t held = {0, 0, 0, 0};
  // (Part by part, no array of them: an array's setting up costs more than
  // the part.)
  const auto add = [&](u32 at, u32 end, u8 lo, u8 hi) {
    at = at > bytes->at ? at : bytes->at;
    end = end < bytes->end ? end : bytes->end;
    if (at >= end || lo >= hi) return;
    if (held.at < held.end && held.lo == lo && held.hi == hi && held.end == at) {
      held.end = end;
      return;
    }
    if (held.at < held.end) part(held);
    held.at = at, held.end = end, held.lo = lo, held.hi = hi;
  };
  for (u32 i = 0; i < rows->items; i++) {
    const u32 at = rows->origin + i * rows->item_bytes;
    if (row_count == 1) {
      add(at, at + rows->span, rows->lane, (u8)(last + 1));
      continue;
    }
    // (Between the whole rows the bytes past a row's span lie in every lane
    // too: only the first and the last row tell lanes apart.)
    const u32 last_at = at + (row_count - 1) * rows->pitch;
    add(at, at + rows->span, rows->lane, NPU_NUM);
    add(at + rows->pitch, last_at - rows->pitch + rows->span, 0, NPU_NUM);
    add(last_at, last_at + rows->span, 0, (u8)last_hi);
  }
  if (held.at < held.end) part(held);
}

#define CMD_OPERANDS_MAX 8

// One command: its engine (engine_id_t), its kind (the tensor engine's task,
// GDMA's mode), whether it computes element by element (each element it
// writes from the elements at the same position of the operands it reads:
// the arithmetic, the element-wise tasks and the table lookup, a one-element
// window; a window, a reduction or a move is not), whether each element it
// writes is a copy of the one it reads at that position (a copy, or a
// convolution of one channel by a constant weight of 1 into several), and
// its operands.
typedef struct {
  u32 engine;
  u32 kind;
  u32 elementwise;
  u32 copies;
  u32 count;
  u32 reads, writes;  // the operands of some bytes it reads, and writes (bit i: operand i)
  cmd_operand_t operand[CMD_OPERANDS_MAX];
} cmd_observed_t;

typedef void (*cmd_observer_fn)(void *arg, const cmd_observed_t *cmd);

// The bytes a room must have to keep decoded commands (cmd_observed_keep_in).
#define CMD_OBSERVED_KEEP_BYTES 0xa000u

extern "C" {
// The observer and its argument (null: none), and whether a command is being
// decoded for it (cmd_guard.h).
extern cmd_observer_fn g_cmd_observer;
extern void *g_cmd_observer_arg;
extern int g_guard_noting;
// Keeps the commands the observing decodes in `room`, `bytes` long (the same
// on every build), from now until cmd_observed_forget; a room too small for
// them keeps none. The room given last, unless dropped since, still holds
// what was kept there, which is kept on (a command's decoding is a function
// of its words alone): a check pass finds decoded the commands of the one
// before it.
void cmd_observed_keep_in(void *room, u32 bytes);
// Stops keeping the commands the observing decodes (the end of a check
// pass, cmd_check_end); what was kept stays in its room for the next
// cmd_observed_keep_in of it.
void cmd_observed_forget(void);
// Forgets what was kept: from now on its room may be written by others.
void cmd_observed_drop(void);
}

// Sets the observer (null: none).
static inline void cmd_observer_set(cmd_observer_fn fn, void *arg) {
  g_cmd_observer = fn;
  g_cmd_observer_arg = arg;
  g_guard_noting = 0;
}

// 1 while an observer is set.
static inline __attribute__((always_inline)) int cmd_observed(void) {
  return __builtin_expect(g_cmd_observer != nullptr, 0);
}
