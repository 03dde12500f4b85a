// The record of the commands a local group's check composes. While commands
// are only checked (cmd_held) and a record is open, each tensor-engine and
// GDMA command the check composes is written into it as the stores its issue
// would make (the words stored, in ascending order, and word 0 with the start
// bit last), with the waits for both engines and the id restarts between
// them; after the check, cmd_record_replay makes those very stores, waits and
// restarts. So the commands that run are the commands the check saw,
// composed once.
//
// The caller gives the record its room (interp/group_store.h keeps records
// from one run to the next). A record that runs out of room stops, and so
// does one whose commands' own ids do not follow one another (a command
// composed without being written): cmd_record_close then says the record is
// not whole, and the caller composes the group again to issue it. A record
// halted where the caller chooses (cmd_record_halt) holds every command up
// to there; the caller composes the rest itself.
#pragma once

#include "runtime/cmd_id.h"
#include "runtime/regs.h"
#include "runtime/types.h"

// Entries: a command's header (its engine, CMD_RECORD_BD or
// CMD_RECORD_GDMA, with CMD_RECORD_START_TWICE where word 0 is stored with the
// start bit clear and then set), the mask of its words 1..31 stored, their
// values in ascending order, then word 0 (its start bit clear); a wait for
// both engines (CMD_RECORD_POLL, the tensor engine's and GDMA's ids); an id
// restart (CMD_RECORD_RESTART).
enum { CMD_RECORD_BD = 0, CMD_RECORD_GDMA = 1, CMD_RECORD_POLL = 2, CMD_RECORD_RESTART = 3 };
#define CMD_RECORD_START_TWICE 0x100u
// Words one command's entry takes at most: header, mask, 31 words, word 0.
#define CMD_RECORD_MOST_WORDS 34u

extern "C" {
// Where the next entry goes (null: no record is open), and the end of the
// room.
extern u32 *g_cmd_record;
extern u32 *g_cmd_record_end;

// Opens the record of a group's commands at `at`, `words` words of room;
// `node` holds the ids before its first command.
void cmd_record_open(u32 *at, u32 words, const cmd_id_node_t *node);
// The words recorded so far, and the room left (both 0 once the record
// stopped or halted).
u32 cmd_record_used(void);
u32 cmd_record_room(void);
// Halts the record where it stands, its commands' ids ending at `node`'s:
// 1 when it holds every command so far (those to come are issued apart),
// else 0 (it stopped).
int cmd_record_halt(const cmd_id_node_t *node);
// Closes it: the words of a record that holds every command composed since
// it was opened, whose ids end at `node`'s, or every command up to its halt
// (`*halted` 1); 0 for a record that stopped.
u32 cmd_record_close(const cmd_id_node_t *node, int *halted);
// Makes the stores, waits and restarts of the record's entries [p, end)
// (after cmd_check_end), the first command of each engine reconciled with
// its window where the record was made while the windows held `made_with`
// (cmd_caches_save; null: they hold what they did then).
void cmd_record_replay(const u32 *p, const u32 *end, const u32 *made_with);

// The stores of one command into a record (cmd_record_command opens them):
// put(k, v) notes word k stored with v, words 1..31 in ascending order and
// then word 0 once, or twice (its start bit clear, then set). Stores in any
// other order stop the record (`bad`). A generator's store sequence is
// written once, for the window and for a sink.
typedef struct cmd_record_sink {
  u32 *at;    // the next value
  u32 mask;   // words 1..31 stored
  u32 last;   // the highest word stored
  u32 word0;  // word 0 as stored last
  u32 starts, bad;
  __attribute__((always_inline)) void put(u32 k, u32 v) {
    if (k == 0) {
      bad |= starts != 0 && word0 != (v & ~1u);
      word0 = v;
      starts++;
      return;
    }
    bad |= k <= last || starts != 0;
    last = k;
    mask |= 1u << k;
    *at++ = v;
  }
} cmd_record_sink_t;

// A command's stores into the record: a sink at its entry (its `at` null
// when the record has no room left: it stops).
cmd_record_sink_t cmd_record_command(void);
// The end of its stores: its entry written, its own id checked (a stop when
// its stores were not the or a command went unrecorded).
void cmd_record_command_end(u32 engine, const cmd_record_sink_t *s);
// A command composed in `w` whose stores are words 1..31 set in `words`,
// lowest first, then word 0 with the start bit (twice: clear, then set).
void cmd_record_words(u32 engine, const u32 *w, u32 words, int start_twice);
// A tensor-engine command composed in the record itself, where its words 1
// to `last` are all stored (the copy the exact check reads is the one
// recorded): cmd_record_bd_slot gives `w`, w[k] the place of word k (1 to 31;
// w[0] is no word of it and is written over), or null where the record has
// no room (it stops) or none is open; cmd_record_bd_placed ends the entry,
// its words 1 to `last` as placed and word 0 stored with the start bit clear,
// then set. Nothing else is recorded in between.
u32 *cmd_record_bd_slot(void);
void cmd_record_bd_placed(u32 *w, u32 last, u32 word0);
// A wait for both engines to reach the node's ids, and an id restart.
void cmd_record_poll(const cmd_id_node_t *node);
void cmd_record_restart(void);
}

extern "C" {
// The own id each engine's next recorded command must take (CMD_RECORD_BD,
// CMD_RECORD_GDMA).
extern u32 g_cmd_record_next[2];
// Stops the open record: it no longer holds every command.
void cmd_record_stop(void);
}

// A sink as cmd_record_command opens it, its bookkeeping (mask, last word,
// starts) known where it is inlined, and its close: with a store sequence
// known when compiled, the sink's checks and mask fold away and each store
// is one copy into the record. Inline, with no call but where the record
// stops: a command's entry is opened and ended in a few instructions.
static inline __attribute__((always_inline)) cmd_record_sink_t cmd_record_sink_open(void) {
  u32 *at = g_cmd_record;
  cmd_record_sink_t s = {nullptr, 0, 0, 0, 0, 0};
  if (__builtin_expect((u32)(g_cmd_record_end - at) < CMD_RECORD_MOST_WORDS, 0)) {
    cmd_record_stop();
    return s;
  }
  // (The header and the mask first, written at the end.)
  s.at = at + 2;
  return s;
}
// Ends a command's entry: 1 with it written, where its stores were the
// issue's (the last word 0 with the start bit, once or twice, cleared
// first) and its own id the one the engine's next command takes (else a
// command went unrecorded); 0, nothing written, where not (the record must
// stop).
static inline __attribute__((always_inline)) int cmd_record_entry_end(u32 engine, const cmd_record_sink_t &s) {
  const u32 word0 = s.word0;
  const u32 own = engine == CMD_RECORD_BD ? word0 >> 3 & 0xffffu : word0 >> 16;
  if (s.bad || s.starts == 0 || s.starts > 2 || !(word0 & 1u) || own != g_cmd_record_next[engine]) return 0;
  g_cmd_record_next[engine] = own + 1;
  u32 *entry = g_cmd_record;
  entry[0] = engine | (s.starts == 2 ? CMD_RECORD_START_TWICE : 0u);
  entry[1] = s.mask;
  s.at[0] = word0 & ~1u;
  g_cmd_record = s.at + 1;
  return 1;
}
static inline __attribute__((always_inline)) void cmd_record_sink_close(u32 engine, const cmd_record_sink_t &s) {
  if (__builtin_expect(!cmd_record_entry_end(engine, s), 0)) cmd_record_stop();
}

// 1 while a record is open.
static inline __attribute__((always_inline)) int cmd_recording(void) {
  return __builtin_expect(g_cmd_record != nullptr, 0);
}

// A tensor-engine command of a check's record that the direct issue stores
// as `words(put)` hands its words 1..31 to put(k, v), then word 0 (`word0`)
// with the start bit clear and then set. Out of line (in slow memory, by its
// section's name: the section attribute does not place a template): a
// generator keeps only the call.
template <class Words>
FW_SLOW_PATH void cmd_record_bd_puts(u32 word0, const Words &words) {
  cmd_record_sink_t s = cmd_record_sink_open();
  if (s.at == nullptr) return;
  words([&s](u32 k, u32 v) __attribute__((always_inline)) { s.put(k, v); });
  s.put(0, word0 & ~1u);
  s.put(0, word0 | 1u);
  cmd_record_sink_close(CMD_RECORD_BD, s);
}
