// The record store: local groups' records of commands (cmd_record.h), kept
// in the firmware's own device memory (FW_RECORD_STORE_START) from one run of
// a network to the next, for several networks and output places at once.
//
// A network run again with the same description and message is the common
// case, and so are two networks sent in turn, or one network whose output
// goes to two places in turn. A local group's check and composition read the
// group's words of the description and the run's context at its body: the
// message's bases, inputs and outputs, the tensor and extra tables, the
// command ids and what the engines' windows hold. The store keeps all of it
// beside the group's record (the key: key_visit in group_store.cpp is the one
// place that says what it holds), and the group is issued from its record,
// neither checked nor composed again, only where every word of it is the same
// now: a description or a message changed in any word is checked anew. (The
// description is read from its copy in L2 SRAM, which no command of a network
// may write: it cannot change under a run.)
//
// The store's memory holds an index (group_store_index_t), then a ring of
// entries in the order they were made, each where the one before ends, or
// at the ring's start where it would not fit before the ring's end. An entry
// is written where the next goes and given up, with those it overlaps, the
// oldest first, only once its group has been issued whole: a run refused or
// stopped in the middle of a group leaves no entry of it, and gives up every
// entry the words it wrote may have met. A group is found by its group's
// place in the description first among the index's entries, then by its whole
// key; the entry met after the run's last one the last time is tried first.
//
// No word of the store's memory is trusted: the index's fields are bounded by
// its slots and the ring, each entry's header by its slot and the ring, every
// part by the entry's words (sums in 64 bits), before any is used; an entry
// that fails is absent (its group checked again) and an index that fails is
// emptied, alike on every build.
#pragma once

#include "cmd/cmd_framework.h"
#include "interp/context.h"
#include "runtime/regs.h"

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
  u32 serial;        // its slot's in the index
} group_entry_t;

// The index's slot of an entry.
typedef struct {
  u32 at;     // the entry's first word, from the ring's start
  u32 words;  // its words (0: given up)
  u32 group_index;
  u32 group_at;
  u32 next;  // the serial of the entry the run met next the last time (0: none)
  u32 digest;  // of the message's words of its key (run_digest in group_store.cpp)
} group_store_slot_t;

// Entries the index holds at most (a power of two).
#define GROUP_STORE_SLOTS 256u

// The store's first bytes. The slots form a ring too: the oldest entry's at
// `first`, the others after it in the order they were made, `count` in all,
// each with a serial one past the one before's (`first_serial` the oldest's).
typedef struct {
  u32 head;   // where the newest entry ends (the next goes there)
  u32 first;  // the oldest entry's slot
  u32 count;
  u32 first_serial;
  // The words an entry being written may write (open_end 0: none is).
  u32 open_at, open_end;
  u32 wrap_next;  // 1: the next entry goes at the ring's start
  u32 last;       // the serial of the entry the running run met last (0: none)
  u32 estimate;   // the words of the largest entry of the group about to be checked
  u32 digested;   // 1 once the running run's digest is taken
  u32 digest;     // the running run's
  u32 spare[5];
  group_store_slot_t slots[GROUP_STORE_SLOTS];
} group_store_index_t;

// The store's last bytes: the room where the local groups' check passes keep
// the commands they decoded, from one group of a run to the next
// (cmd_observed_keep_in). It is the firmware's own memory, which nothing of
// a run but the interpreter writes (no network names it, and no global
// layer's commands write there).
#define GROUP_STORE_KEPT_BYTES 0xa000u
#define GROUP_STORE_KEPT_START (FW_RECORD_STORE_START + FW_RECORD_STORE_SIZE - GROUP_STORE_KEPT_BYTES)

// The ring of entries, after the index (and before the kept commands).
#define GROUP_STORE_RING_START (FW_RECORD_STORE_START + (u32)sizeof(group_store_index_t))
#define GROUP_STORE_RING_WORDS \
  ((FW_RECORD_STORE_SIZE - (u32)sizeof(group_store_index_t) - GROUP_STORE_KEPT_BYTES) / 4u)

// Where a group being checked writes its entry: the record's room.
typedef struct {
  group_entry_t *entry;  // null: the store has no room for it
  u32 *record;
  u32 room;     // words
  u32 at;       // the entry's first word in the ring
  u8 wrapped;   // placed at the ring's start, the entries past the head given up
  u8 cut;       // the record's room ends at the ring's end, not at the whole ring's
} group_slot_t;

extern "C" {
// A run of a network begins: no entry met yet. Under profiling a run neither
// uses nor changes the store.
void group_store_run_begin(void);
// Empties the store (API 110 stages commands where it lies).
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

// The local group about to be checked (after group_store_find found none):
// its entry begun where the next goes, the record's room past its key.
group_slot_t group_store_open(const dynamic_context_t *ctx);
// The record's group part starts: after the run's prelude (`prelude_words`),
// before the group's first command (ids at `node`).
void group_store_mark_start(group_slot_t *slot, u32 prelude_words, const cmd_id_node_t *node);
// The group ran whole from a record of `record_words` words and, where it
// stopped, a state of `resume_words`: the entry made whole and kept.
void group_store_close(group_slot_t *slot, const dynamic_context_t *ctx, const cmd_id_node_t *node, u32 record_words,
                       u32 resume_words);
// The record did not hold the group (the group was composed again): no entry,
// and the entries its words may have met given up.
void group_store_abandon(group_slot_t *slot);

// Local groups checked since the firmware started (a check pass each).
extern u32 g_local_groups_checked;

#if !defined(__arm__)
// The most words a group's record may take from now on (0: the room the
// store has), for tests of records near their room's end.
void group_store_room_for_test(u32 words);
// The most words of the ring the store uses from now on (0: all of it), for
// tests of entries given up at the ring's end.
void group_store_ring_for_test(u32 words);
#endif
}
