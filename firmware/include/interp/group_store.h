// The record store: each local group's record of commands (cmd_record.h),
// kept in the firmware's own device memory (FW_RECORD_STORE_START) from one
// run of a network to the next.
//
// A network run again with the same description and message is the common
// case. A local group's check and composition read the group's words of
// the description and the run's context at its body: the message's bases,
// inputs and outputs, the tensor and extra tables, the command ids and what
// the engines' windows hold. The store keeps all of it beside the group's
// record, and the group is issued from its record, neither checked nor
// composed again, only where every word of it is the same now: a description
// or a message changed in any word between runs is checked anew. (The
// description is read from its copy in L2 SRAM, which no command of a
// network may write: it cannot change under a run.)
//
// Entries lie one after another in the order of the run's local groups; a
// run meets them in turn. A group whose entry does not hold drops it and
// every entry after it, and writes its own there once it has run whole. An
// entry is whole only once its group has been issued: a run refused or
// stopped in the middle of a group leaves no entry of it.
#pragma once

#include "cmd/cmd_framework.h"
#include "interp/context.h"

// An entry: this header, then its key (the context at the group's body), the
// windows its record starts from, the record (the run's prelude first, where
// the group ran it), the state to go on from where the record stops (none:
// it holds the group whole), the windows and the tables after the group, and
// the group's words of the description.
typedef struct {
  u32 words;  // the whole entry's
  u32 whole;  // 1 once the group ran whole
  u32 group_index;
  u32 group_at;  // the group's first word (its extra list), from the description's start
  u32 end_at;    // where the reading stands after the group
  u32 key_words;
  u32 prelude_words;
  u32 record_words;  // the prelude's included
  u32 resume_words;
  u32 effect_words;
  u32 start_ids[2];  // the tensor engine's and GDMA's before the group's first command
  u32 end_ids[2];    // and after its last
} group_entry_t;

// Where a group being checked writes its entry: the record's room.
typedef struct {
  group_entry_t *entry;  // null: the store has no room for it
  u32 *record;
  u32 room;  // words
} group_slot_t;

extern "C" {
// A run of a network begins: its local groups meet the store's entries from
// the first. Under profiling a run neither uses nor changes the store.
void group_store_run_begin(void);
// Empties the store (API 110 staged commands where it lies).
void group_store_clear(void);

// The entry of the local group about to run (its body at `ctx->cur`) whose
// key and words of the description hold now; null when there is none.
const group_entry_t *group_store_find(const dynamic_context_t *ctx);
// Whether the entry's record starts at the ids of `node`.
int group_store_starts_at(const group_entry_t *e, const cmd_id_node_t *node);
// The entry's parts.
const u32 *group_entry_start_caches(const group_entry_t *e);
const u32 *group_entry_record(const group_entry_t *e);
const u32 *group_entry_resume(const group_entry_t *e);
// The entry's group issued from it: the context, the ids and the windows as
// the group left them (after a resumed part was composed).
void group_store_finish_issued(const group_entry_t *e, dynamic_context_t *ctx, cmd_id_node_t *node);

// The local group about to be checked: its entry begun where the run stands
// (dropping the entries from there on), the record's room past its key.
group_slot_t group_store_open(const dynamic_context_t *ctx);
// The record's group part starts: after the run's prelude (`prelude_words`),
// before the group's first command (ids at `node`).
void group_store_mark_start(group_slot_t *slot, u32 prelude_words, const cmd_id_node_t *node);
// The group ran whole from a record of `record_words` words and, where it
// stopped, a state of `resume_words`: the entry made whole.
void group_store_close(group_slot_t *slot, const dynamic_context_t *ctx, const cmd_id_node_t *node, u32 record_words,
                       u32 resume_words);

// Local groups checked since the firmware started (a check pass each).
extern u32 g_local_groups_checked;

#if !defined(__arm__)
// The most words a group's record may take from now on (0: the room the
// store has), for tests of records near their room's end.
void group_store_room_for_test(u32 words);
#endif
}
