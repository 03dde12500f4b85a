// The record of the commands a local group's check composes. While commands
// are only checked (cmd_held) and a record is open, each tensor-engine and
// GDMA command the check composes is written into it as the stores its issue
// would make, in their order ({word, value} pairs, the start last), with the
// waits for both engines and the id restarts between them; after the check,
// cmd_record_replay makes those very stores, waits and restarts. So the
// commands that run are the commands the check saw, composed once.
//
// The record lies in the DTCM scratch window, which nothing else uses while
// one group is checked and issued (no command of a group addresses DTCM).
// A record that runs out of room stops, and so does one whose commands'
// own ids do not follow one another (a command composed without being
// written): cmd_record_close then says the record is not whole, and the
// caller composes the group again to issue it.
#pragma once

#include "runtime/cmd_id.h"
#include "runtime/regs.h"
#include "runtime/types.h"

// Entry kinds: the first word of an entry, a command's with its pair count
// from bit 8.
enum { CMD_RECORD_BD = 0, CMD_RECORD_GDMA = 1, CMD_RECORD_POLL = 2, CMD_RECORD_RESTART = 3 };
#define CMD_RECORD_AT DTCM_SCRATCH_START
#define CMD_RECORD_BYTES DTCM_SCRATCH_SIZE
// Pairs one command's stores take at most: 31 words, and word 0 twice.
#define CMD_RECORD_MOST_PAIRS 33u

extern "C" {
// Where the next entry goes (null: no record is open), and the end of the
// room.
extern u32 *g_cmd_record;
extern u32 *g_cmd_record_end;

// Opens the record of a group's commands; `node` holds the ids before its
// first command.
void cmd_record_open(const cmd_id_node_t *node);
// Closes it: 1 when it holds every command composed since it was opened,
// whose ids end at `node`'s.
int cmd_record_close(const cmd_id_node_t *node);
// Makes the record's stores, waits and restarts (after cmd_check_end).
void cmd_record_replay(void);

// A command of `engine` (CMD_RECORD_BD or CMD_RECORD_GDMA): room for its
// pairs, or null when the record has none left (it stops).
u32 *cmd_record_command(u32 engine);
// The end of the command's pairs: the pair count into its entry, checked for
// its own id.
void cmd_record_command_end(u32 *end);
// A command composed in `w` whose stores are words 1..31 set in `words`,
// lowest first, then word 0 with the start bit (twice: clear, then set).
void cmd_record_words(u32 engine, const u32 *w, u32 words, int start_twice);
// A wait for both engines to reach the node's ids, and an id restart.
void cmd_record_poll(const cmd_id_node_t *node);
void cmd_record_restart(void);
}

// 1 while a record is open.
static inline __attribute__((always_inline)) int cmd_recording(void) {
  return __builtin_expect(g_cmd_record != nullptr, 0);
}

// The stores of a command into its entry: put(k, v) notes word k stored
// with v (a generator's store sequence written once for the window and
// for the record).
typedef struct {
  u32 *at;
  void put(u32 k, u32 v) {
    at[0] = k;
    at[1] = v;
    at += 2;
  }
} cmd_record_sink_t;

// A tensor-engine command of a check's record that the direct issue stores
// as `words(put)` hands its words 1..31 to put(k, v), then word 0 (`word0`)
// with the start bit clear and then set. Out of line: a generator keeps only
// the call.
template <class Words>
FW_SLOW_PATH __attribute__((cold)) void cmd_record_bd_puts(u32 word0, const Words &words) {
  u32 *at = cmd_record_command(CMD_RECORD_BD);
  if (at == nullptr) return;
  cmd_record_sink_t s = {at};
  words([&s](u32 k, u32 v) __attribute__((always_inline)) { s.put(4u * k, v); });
  s.put(0, word0 & ~1u);
  s.put(0, word0 | 1u);
  cmd_record_command_end(s.at);
}
