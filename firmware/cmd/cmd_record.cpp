// The record of a local group's commands and their issue from it
// (cmd_record.h).
#include "cmd/cmd_record.h"

#include "cmd/cmd_framework.h"
#include "runtime/engine_wait.h"
#include "runtime/hw.h"
#include "runtime/services.h"

u32 *g_cmd_record;
u32 *g_cmd_record_end;

// The open record: its first word, the own id each engine's next command
// must take, and how it ended (stopped: it misses a command; halted: it
// holds every command up to `g_record_halted_at`, those after it issued
// apart).
static u32 *g_record_start;
u32 g_cmd_record_next[2];
static u8 g_record_stopped, g_record_halted;
static u32 *g_record_halted_at;

FW_SLOW_PATH void cmd_record_stop(void) {
  g_cmd_record = nullptr;
  g_record_stopped = 1;
}

FW_SLOW_PATH void cmd_record_open(u32 *at, u32 words, const cmd_id_node_t *node) {
  g_record_start = at;
  g_cmd_record_next[CMD_RECORD_BD] = node->bd_cmd_id + 1;
  g_cmd_record_next[CMD_RECORD_GDMA] = node->gdma_cmd_id + 1;
  g_record_stopped = g_record_halted = 0;
  g_record_halted_at = nullptr;
  g_cmd_record = at;
  g_cmd_record_end = at + words;
}

FW_SLOW_PATH u32 cmd_record_room(void) {
  return g_cmd_record != nullptr ? (u32)(g_cmd_record_end - g_cmd_record) : 0u;
}

FW_SLOW_PATH u32 cmd_record_used(void) {
  return g_cmd_record != nullptr ? (u32)(g_cmd_record - g_record_start) : 0u;
}

// Whether every command composed since the record opened is in it, up to
// the ids of `node`.
static int record_holds_up_to(const cmd_id_node_t *node) {
  return g_cmd_record_next[CMD_RECORD_BD] == node->bd_cmd_id + 1 && g_cmd_record_next[CMD_RECORD_GDMA] == node->gdma_cmd_id + 1;
}

FW_SLOW_PATH int cmd_record_halt(const cmd_id_node_t *node) {
  if (g_cmd_record == nullptr) return 0;
  if (!record_holds_up_to(node)) {
    cmd_record_stop();
    return 0;
  }
  g_record_halted = 1;
  g_record_halted_at = g_cmd_record;
  g_cmd_record = nullptr;
  return 1;
}

FW_SLOW_PATH u32 cmd_record_close(const cmd_id_node_t *node, int *halted) {
  *halted = 0;
  if (g_record_stopped) return 0;
  if (g_record_halted) {
    *halted = 1;
    return (u32)(g_record_halted_at - g_record_start);
  }
  const int whole = g_cmd_record != nullptr && record_holds_up_to(node);
  const u32 words = whole ? (u32)(g_cmd_record - g_record_start) : 0u;
  g_cmd_record = nullptr;
  return words;
}

static inline __attribute__((always_inline)) cmd_record_sink_t record_command(void) {
  return cmd_record_sink_open();
}

FW_SLOW_PATH cmd_record_sink_t cmd_record_command(void) { return record_command(); }

static inline __attribute__((always_inline)) void record_command_end(u32 engine, const cmd_record_sink_t *s) {
  cmd_record_sink_close(engine, *s);
}

FW_SLOW_PATH void cmd_record_command_end(u32 engine, const cmd_record_sink_t *s) { record_command_end(engine, s); }

FW_SLOW_PATH void cmd_record_words(u32 engine, const u32 *w, u32 words, int start_twice) {
  cmd_record_sink_t s = record_command();
  if (s.at == nullptr) return;
  u32 *at = s.at;
  if ((words & (words + 2u)) == 0) {
    // Words 1..last all stored (the usual descriptor, a mask of ones from bit
    // 1; none: a mask of 0): copied as a block, four words to a load and a
    // store.
    typedef struct __attribute__((may_alias)) {
      u32 w[4];
    } quad_t;
    typedef u32 __attribute__((may_alias)) word_t;
    const u32 *from = w + 1;
    u32 n = words == 0 ? 0u : 31u - (u32)__builtin_clz(words);
    for (; n >= 4; n -= 4, at += 4, from += 4) *(quad_t *)at = *(const quad_t *)from;
    for (; n > 0; n--) *(word_t *)at++ = *(const word_t *)from++;
  } else {
    // Unrolled, a word costs a test and a conditional copy, noted or not.
#pragma GCC unroll 31
    for (u32 k = 1; k < 32; k++)
      if (words >> k & 1u) *at++ = w[k];
  }
  s.at = at;
  s.mask = words & ~1u;
  s.word0 = w[0] | 1u;
  s.starts = start_twice ? 2 : 1;
  record_command_end(engine, &s);
}

// (The slot's words 1 to 31 lie at at[0] to at[30], inside the room
// record_command found for the most an entry takes.)
static_assert(CMD_RECORD_MOST_WORDS >= 2 + 31, "a slot's words inside the room");
FW_SLOW_PATH u32 *cmd_record_bd_slot(void) {
  if (g_cmd_record == nullptr) return nullptr;
  const cmd_record_sink_t s = record_command();
  return s.at != nullptr ? s.at - 1 : nullptr;
}

FW_SLOW_PATH void cmd_record_bd_placed(u32 *w, u32 last, u32 word0) {
  cmd_record_sink_t s;
  s.at = w + 1 + last;
  s.mask = (2u << last) - 2u;
  s.last = last;
  s.word0 = word0 | 1u;
  s.starts = 2;
  s.bad = 0;
  record_command_end(CMD_RECORD_BD, &s);
}

FW_SLOW_PATH void cmd_record_poll(const cmd_id_node_t *node) {
  u32 *at = g_cmd_record;
  if (g_cmd_record_end - at < 3) {
    cmd_record_stop();
    return;
  }
  at[0] = CMD_RECORD_POLL;
  at[1] = node->bd_cmd_id;
  at[2] = node->gdma_cmd_id;
  g_cmd_record = at + 3;
}

FW_SLOW_PATH void cmd_record_restart(void) {
  u32 *at = g_cmd_record;
  if (g_cmd_record_end - at < 1) {
    cmd_record_stop();
    return;
  }
  at[0] = CMD_RECORD_RESTART;
  g_cmd_record = at + 1;
  g_cmd_record_next[CMD_RECORD_BD] = g_cmd_record_next[CMD_RECORD_GDMA] = 1;
}

// The runs of consecutive words of a mask of words 1..31: where each starts
// and how many words it holds.
typedef struct {
  u32 count;
  u32 at[16], words[16];
} replay_runs_t;
static constexpr replay_runs_t replay_runs_of(u32 mask) {
  replay_runs_t r = {0, {}, {}};
  for (u32 k = 1; k < 32;) {
    if (!(mask >> k & 1u)) {
      k++;
      continue;
    }
    u32 n = 0;
    while (k + n < 32 && (mask >> (k + n) & 1u)) n++;
    r.at[r.count] = k, r.words[r.count] = n, r.count++;
    k += n;
  }
  return r;
}

// The words a strided move between a local and a global tensor stores
// (lg_strided_stores): 1, 4 to 13 (strides and source shape), 16 to 18
// (addresses) and 20 and 21 (the lanes); most of a local group's GDMA
// entries.
#define REPLAY_GDMA_STRIDED (1u << 1 | 0x3ffu << 4 | 7u << 16 | 3u << 20)

// The stores of one command, after the wait for its slot: words 1 to
// `Last` its mask names, in ascending order, then word 0 once with the start
// bit, or first without it. `Runs` (the tensor engine's descriptors, long
// runs of words stored, a few left out): run by run, each by
// store-multiples; else unrolled, a test and a conditional load and store a
// word (GDMA's, whose words stored lie in short runs).
// `Common`: a mask most of the engine's entries have (0: none), whose runs,
// known when compiled, are stored each by store-multiples with no test.
template <u32 Window, u32 Last, bool Runs, u32 Common = 0>
static inline __attribute__((always_inline)) const u32 *replay_stores(const u32 *p, u32 entry) {
  u32 win = Window;
#if defined(__arm__)
  __asm__("" : "+r"(win));  // one base register for every store
#endif
  const u32 mask = *p++;
  if (Common != 0 && mask == Common) {
    static constexpr replay_runs_t runs = replay_runs_of(Common);
#pragma GCC unroll 16
    for (u32 i = 0; i < runs.count; i++) {
      hw_write_words(win + 4u * runs.at[i], p, runs.words[i]);
      p += runs.words[i];
    }
  } else if (Runs && (mask >> Last >> 1) == 0 && (mask & 1u) == 0) {
    // (The lowest run cleared each round: adding its lowest bit carries
    // through it. Below bit 31 each run ends before bit 32.)
    for (u32 m = mask; m != 0; m &= m + (m & -m)) {
      const u32 k = (u32)__builtin_ctz(m), n = (u32)__builtin_ctz(~(m >> k));
      hw_write_words(win + 4u * k, p, n);
      p += n;
    }
  } else {
#pragma GCC unroll 31
    for (u32 k = 1; k <= Last; k++)
      if (mask >> k & 1u) hw_write32(win + 4u * k, *p++);
  }
  const u32 word0 = *p++;
  if (entry & CMD_RECORD_START_TWICE) hw_write32(win, word0);
  hw_write32(win, word0 | 1u);
  return p;
}

// The stores of an engine's first command whose record was made while the
// window held `made_with` (its words 0..Last), where it now holds other
// words in `differ` (a mask of words 1..Last): the command's words (those it
// stored over `made_with`) stored where it stored or the window differs, in
// ascending order, then word 0 as recorded. The command the engine starts is
// the very one recorded.
template <u32 Window, u32 Last>
static const u32 *replay_reconciled(const u32 *p, u32 entry, const u32 *made_with, u32 differ) {
  const u32 mask = *p++;
  for (u32 k = 1; k <= Last; k++) {
    const u32 v = mask >> k & 1u ? *p++ : made_with[k];
    if ((mask | differ) >> k & 1u) hw_write32(Window + 4u * k, v);
  }
  const u32 word0 = *p++;
  if (entry & CMD_RECORD_START_TWICE) hw_write32(Window, word0);
  hw_write32(Window, word0 | 1u);
  return p;
}

// The words 1..`words` - 1 of two caches that differ, as a mask.
static u32 differing_words(const u32 *a, const u32 *b, u32 words) {
  u32 m = 0;
  for (u32 k = 1; k < words; k++) m |= (u32)(a[k] != b[k]) << k;
  return m;
}

FW_SLOW_PATH void cmd_record_replay(const u32 *p, const u32 *end, const u32 *made_with) {
  u32 differ[2] = {0, 0};
  if (made_with != nullptr && cmd_caches_differ(made_with)) {
    u32 now[CMD_CACHE_WORDS];
    cmd_caches_save(now);
    differ[CMD_RECORD_BD] = differing_words(now, made_with, BD_CMD_WORDS);
    differ[CMD_RECORD_GDMA] = differing_words(now + BD_CMD_WORDS, made_with + BD_CMD_WORDS, GDMA_CMD_WORDS);
  }
  while (p < end) {
    const u32 entry = *p++;
    switch (entry & 0xffu) {
      case CMD_RECORD_BD:
        // More than 3 free slots, as every issue of the tensor engine waits for.
        while ((hw_read32(BD_REG_STATUS) & (0xcu << BD_STATUS_FREE_SHIFT)) == 0) hw_idle();
        if (__builtin_expect(differ[CMD_RECORD_BD] != 0, 0)) {
          p = replay_reconciled<BD_CMD_WINDOW, BD_CMD_WORDS - 1>(p, entry, made_with, differ[CMD_RECORD_BD]);
          differ[CMD_RECORD_BD] = 0;
          break;
        }
        p = replay_stores<BD_CMD_WINDOW, BD_CMD_WORDS - 1, true>(p, entry);
        break;
      case CMD_RECORD_GDMA:
        while (((hw_read32(GDMA_REG_SLOTS) >> GDMA_SLOTS_FREE_SHIFT) & GDMA_SLOTS_FREE_MASK) == 0) hw_idle();
        if (__builtin_expect(differ[CMD_RECORD_GDMA] != 0, 0)) {
          p = replay_reconciled<GDMA_CMD_WINDOW, GDMA_CMD_WORDS - 1>(p, entry, made_with + BD_CMD_WORDS,
                                                                     differ[CMD_RECORD_GDMA]);
          differ[CMD_RECORD_GDMA] = 0;
          break;
        }
        p = replay_stores<GDMA_CMD_WINDOW, GDMA_CMD_WORDS - 1, false, REPLAY_GDMA_STRIDED>(p, entry);
        break;
      case CMD_RECORD_POLL: {
        cmd_id_node_t node = {p[0], p[1], 0};
        p += 2;
        poll_all_engine_done(&node);
        break;
      }
      default: {
        cmd_id_node_t node = CMD_ID_NODE_NONE;
        resync_cmd_id(&node);
        break;
      }
    }
  }
}
