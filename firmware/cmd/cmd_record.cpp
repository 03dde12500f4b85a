// The record of a local group's commands and their issue from it
// (cmd_record.h).
#include "cmd/cmd_record.h"

#include "cmd/cmd_framework.h"
#include "runtime/engine_wait.h"
#include "runtime/hw.h"
#include "runtime/services.h"

u32 *g_cmd_record;
u32 *g_cmd_record_end;

// The record's first words: the own id each engine's next command must
// take, and where the entries end once the record is closed; the entries
// follow.
enum { HEAD_NEXT_BD, HEAD_NEXT_GDMA, HEAD_END, HEAD_WORDS = 4 };

static u32 *record_words(void) { return (u32 *)hw_ptr(CMD_RECORD_AT, CMD_RECORD_BYTES); }

// Stops the record: it no longer holds every command.
static FW_SLOW_PATH void record_stop(void) { g_cmd_record = nullptr; }

FW_SLOW_PATH void cmd_record_open(const cmd_id_node_t *node) {
  u32 *r = record_words();
  r[HEAD_NEXT_BD] = node->bd_cmd_id + 1;
  r[HEAD_NEXT_GDMA] = node->gdma_cmd_id + 1;
  r[HEAD_END] = HEAD_WORDS;
  g_cmd_record = r + HEAD_WORDS;
  g_cmd_record_end = r + CMD_RECORD_BYTES / 4;
}

FW_SLOW_PATH int cmd_record_close(const cmd_id_node_t *node) {
  u32 *r = record_words();
  const int whole = g_cmd_record != nullptr && r[HEAD_NEXT_BD] == node->bd_cmd_id + 1 &&
                    r[HEAD_NEXT_GDMA] == node->gdma_cmd_id + 1;
  if (whole) r[HEAD_END] = (u32)(g_cmd_record - r);
  g_cmd_record = nullptr;
  return whole;
}

FW_SLOW_PATH cmd_record_sink_t cmd_record_command(void) {
  u32 *at = g_cmd_record;
  cmd_record_sink_t s = {nullptr, 0, 0, 0, 0, 0};
  if ((u32)(g_cmd_record_end - at) < CMD_RECORD_MOST_WORDS) {
    record_stop();
    return s;
  }
  // (The header and the mask first, written at the end.)
  s.at = at + 2;
  return s;
}

FW_SLOW_PATH void cmd_record_command_end(u32 engine, const cmd_record_sink_t *s) {
  u32 *entry = g_cmd_record, *r = record_words();
  // The last store is word 0 with the start bit, once or twice (cleared
  // first): its own id must be the one the engine's next command takes (else
  // a command went unrecorded).
  const u32 word0 = s->word0;
  const u32 own = engine == CMD_RECORD_BD ? word0 >> 3 & 0xffffu : word0 >> 16;
  u32 *next = &r[engine == CMD_RECORD_BD ? HEAD_NEXT_BD : HEAD_NEXT_GDMA];
  if (s->bad || s->starts == 0 || s->starts > 2 || !(word0 & 1u) || own != *next) {
    record_stop();
    return;
  }
  *next = own + 1;
  entry[0] = engine | (s->starts == 2 ? CMD_RECORD_START_TWICE : 0u);
  entry[1] = s->mask;
  s->at[0] = word0 & ~1u;
  g_cmd_record = s->at + 1;
}

FW_SLOW_PATH void cmd_record_words(u32 engine, const u32 *w, u32 words, int start_twice) {
  cmd_record_sink_t s = cmd_record_command();
  if (s.at == nullptr) return;
  // Unrolled, a word costs a test and a conditional copy, noted or not.
  u32 *at = s.at;
#pragma GCC unroll 31
  for (u32 k = 1; k < 32; k++)
    if (words >> k & 1u) *at++ = w[k];
  s.at = at;
  s.mask = words & ~1u;
  s.word0 = w[0] | 1u;
  s.starts = start_twice ? 2 : 1;
  cmd_record_command_end(engine, &s);
}

FW_SLOW_PATH void cmd_record_poll(const cmd_id_node_t *node) {
  u32 *at = g_cmd_record;
  if (g_cmd_record_end - at < 3) {
    record_stop();
    return;
  }
  at[0] = CMD_RECORD_POLL;
  at[1] = node->bd_cmd_id;
  at[2] = node->gdma_cmd_id;
  g_cmd_record = at + 3;
}

FW_SLOW_PATH void cmd_record_restart(void) {
  u32 *at = g_cmd_record, *r = record_words();
  if (g_cmd_record_end - at < 1) {
    record_stop();
    return;
  }
  at[0] = CMD_RECORD_RESTART;
  g_cmd_record = at + 1;
  r[HEAD_NEXT_BD] = r[HEAD_NEXT_GDMA] = 1;
}

// The stores of one command, after the wait for its slot: words 1 to
// `Last` its mask names, in ascending order (unrolled: a test and a
// conditional load and store a word), then word 0 once with the start bit,
// or first without it.
template <u32 Window, u32 Last>
static inline __attribute__((always_inline)) const u32 *replay_stores(const u32 *p, u32 entry) {
  u32 win = Window;
#if defined(__arm__)
  __asm__("" : "+r"(win));  // one base register for every store
#endif
  const u32 mask = *p++;
#pragma GCC unroll 31
  for (u32 k = 1; k <= Last; k++)
    if (mask >> k & 1u) hw_write32(win + 4u * k, *p++);
  const u32 word0 = *p++;
  if (entry & CMD_RECORD_START_TWICE) hw_write32(win, word0);
  hw_write32(win, word0 | 1u);
  return p;
}

FW_SLOW_PATH void cmd_record_replay(void) {
  const u32 *r = record_words();
  const u32 *p = r + HEAD_WORDS, *const end = r + r[HEAD_END];
  while (p < end) {
    const u32 entry = *p++;
    switch (entry & 0xffu) {
      case CMD_RECORD_BD:
        // More than 3 free slots, as every issue of the tensor engine waits for.
        while ((hw_read32(BD_REG_STATUS) & (0xcu << BD_STATUS_FREE_SHIFT)) == 0) hw_idle();
        p = replay_stores<BD_CMD_WINDOW, BD_CMD_WORDS - 1>(p, entry);
        break;
      case CMD_RECORD_GDMA:
        while (((hw_read32(GDMA_REG_SLOTS) >> GDMA_SLOTS_FREE_SHIFT) & GDMA_SLOTS_FREE_MASK) == 0) hw_idle();
        p = replay_stores<GDMA_CMD_WINDOW, GDMA_CMD_WORDS - 1>(p, entry);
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
