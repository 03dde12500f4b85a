// Replay of host-compiled command buffers.
#include "interp/multi_fullnet.h"

#include <string.h>

#include "cmd/cmd_framework.h"
#include "cmd/cmd_guard.h"
#include "cmd/gdma.h"
#include "runtime/assert.h"
#include "runtime/engine_wait.h"
#include "runtime/hw.h"
#include "runtime/regs.h"

void nodechip_multi_fullnet(u64 bdc_cmd_offset, u64 gdma_cmd_offset, u32 bd_count, u32 gdma_count) {
  cmd_id_node_t node = {};
  resync_cmd_id(&node);
  if (bd_count != 0) {
    ASSERT((bdc_cmd_offset & 0x7f) == 0x0);
    hw_write32(BD_CMD_BUF_ADDR_LO, (u32)bdc_cmd_offset);
    hw_write32(BD_CMD_BUF_ADDR_HI, (hw_read32(BD_CMD_BUF_CTRL_STATUS) & ~0xffu) | (u32)((bdc_cmd_offset >> 32) & 0xff));
    hw_write32(BD_CMD_BUF_CTRL, hw_read32(BD_CMD_BUF_CTRL_READ) | BD_CMD_BUF_FETCH_BIT);
  }
  if (gdma_count != 0) {
    ASSERT((gdma_cmd_offset & 0x7f) == 0x0);
    hw_write32(GDMA_CMD_BUF_ADDR, (u32)((gdma_cmd_offset & 0xffffffffffull) >> 7));
    hw_set_bits(GDMA_CMD_BUF_CTRL, GDMA_CMD_BUF_FETCH_BIT);
  }
  node.bd_cmd_id = bd_count;
  node.gdma_cmd_id = gdma_count;
  poll_all_engine_done(&node);
}

// ---- The check of the buffers before they run ----

// Slots from `buf` up to the end of device memory (the buffer lies inside it).
static u64 slots_to_end(u64 buf) {
  return buf < GLOBAL_MEM_END_ADDR ? (GLOBAL_MEM_END_ADDR - buf) / MULTI_FULLNET_CMD_BYTES : 0;
}

static guard_span_t fetched_span(u64 buf, u64 total) {
  guard_span_t s = {0, 0};
  if (total == 0) return s;
  const u64 room = slots_to_end(buf), slots = total + 1 < room ? total + 1 : room;
  s.start = buf;
  s.end = buf + slots * MULTI_FULLNET_CMD_BYTES;
  return s;
}

void multi_fullnet_fetched(u64 bdc_cmd_offset, u64 gdma_cmd_offset, u64 bd_total, u64 gdma_total,
                           guard_buffers_t *fetched) {
  fetched->fetched[0] = fetched_span(bdc_cmd_offset, bd_total);
  fetched->fetched[1] = fetched_span(gdma_cmd_offset, gdma_total);
}

// One engine's buffer read slot by slot through its half of the DTCM scratch:
// the core's window onto device memory shows only its first 2 GB, so GDMA
// copies the slots in, as many as the half holds at a time.
typedef struct {
  u64 buf;          // device address of slot 0
  u64 slots;        // slots that may be read: those the fetch can reach, inside device memory
  u64 from, count;  // the slots staged
  u32 stage;        // DTCM address of the staging half
  u32 capacity;     // slots it holds
} slot_reader_t;

#define STAGE_SLOTS (DTCM_SCRATCH_SIZE / 2 / MULTI_FULLNET_CMD_BYTES)

static void reader_init(slot_reader_t *r, u64 buf, const guard_span_t &span, int half) {
  r->buf = buf;
  r->slots = (span.end - span.start) / MULTI_FULLNET_CMD_BYTES;
  r->from = r->count = 0;
  r->stage = DTCM_SCRATCH_START + (u32)half * STAGE_SLOTS * MULTI_FULLNET_CMD_BYTES;
  r->capacity = STAGE_SLOTS;
}

// Stages the slots from `from` on (as many as the half holds).
static void reader_fill(slot_reader_t *r, u64 from, cmd_id_node_t *node) {
  const u64 left = r->slots - from;
  r->from = from;
  r->count = left < r->capacity ? left : r->capacity;
  general_gdma_gen_cmd(r->buf + from * MULTI_FULLNET_CMD_BYTES, r->stage, GDMA_VALUE_FORMAT_FLOAT32,
                       (int)(r->count * (MULTI_FULLNET_CMD_BYTES / 4)), GDMA_VALUE_DIR_S2S, node);
  poll_all_engine_done(node);
}

// Slot k's 32 words into w; 0 when the slot lies past the end of device memory
// (the fetch ends there, reading nothing).
static int read_slot(slot_reader_t *r, u64 k, u32 *w, cmd_id_node_t *node) {
  if (k >= r->slots) return 0;
  if (k < r->from || k >= r->from + r->count) reader_fill(r, k, node);
  // Word by word, as registers are read: no pointer into the staging
  // outlives the read.
  const u32 at = r->stage + (u32)(k - r->from) * MULTI_FULLNET_CMD_BYTES;
  for (u32 i = 0; i < MULTI_FULLNET_CMD_BYTES / 4; i++) w[i] = hw_read32(at + 4 * i);
  return 1;
}

// The ids of the tensor engine's and GDMA's descriptors: their own and the one
// they wait for on the other engine.
static const cmd_field_id_t kStart[2] = {BD_FIELD_START, GDMA_FIELD_START};
static const cmd_field_id_t kOwnId[2] = {BD_FIELD_OWN_ID, GDMA_FIELD_OWN_ID};
static const cmd_field_id_t kWaitId[2] = {BD_FIELD_WAIT_GDMA_ID, GDMA_FIELD_WAIT_BD_ID};

// `w` is the group's command `k` (from 0) of `engine` (0 the tensor engine, 1
// GDMA): its start bit set and its own id k + 1, as the engine numbers a
// buffer's commands after the restart.
static void check_numbered(const u32 *w, int engine, u32 group, u32 k) {
  const u32 start = cmd_desc_get(w, kStart[engine]), own = cmd_desc_get(w, kOwnId[engine]);
  ASSERT(start == 1 && own == k + 1, "group %u: %s command %u has start bit %u and id %u",
         (unsigned)group, engine == 0 ? "tensor-engine" : "GDMA", (unsigned)k, (unsigned)start, (unsigned)own);
}

// Whether the slot after an engine's last group (of `count` commands), as
// read into w, continues the fetch: its start bit set and the id that follows.
static int continues(const u32 *w, int engine, u32 count) {
  return cmd_desc_get(w, kStart[engine]) == 1 && cmd_desc_get(w, kOwnId[engine]) == count + 1;
}

void multi_fullnet_check(u64 bdc_cmd_offset, u64 gdma_cmd_offset, const u8 *groups, u32 group_num,
                         guard_buffers_t *fetched, multi_fullnet_plan_t *plan, cmd_id_node_t *node) {
  if (fetched->fetched[0].end != 0) ASSERT((bdc_cmd_offset & 0x7f) == 0x0);
  if (fetched->fetched[1].end != 0) ASSERT((gdma_cmd_offset & 0x7f) == 0x0);
  slot_reader_t readers[2];
  reader_init(&readers[0], bdc_cmd_offset, fetched->fetched[0], 0);
  reader_init(&readers[1], gdma_cmd_offset, fetched->fetched[1], 1);
  u32 w[MULTI_FULLNET_CMD_BYTES / 4];
  // Each engine's last group, and whether the slot after it continues the
  // fetch (past the end of memory, no start bit, or an id that does not
  // follow end it). Before a later group of the engine that slot is that
  // group's first command, id 1, which ends the fetch; after the last group it
  // may be anything. Read first (through the staging of the buffer's end, so
  // that a short buffer is read in once), so that a group run from copies
  // takes that slot out of what the engines fetch before any command is
  // checked against it.
  u64 total[2] = {0, 0};
  u32 last_count[2] = {0, 0};
  for (int e = 0; e < 2; e++) plan->last_group[e] = ~0u, plan->staged[e] = 0;
  for (u32 j = 0; j < group_num; j++) {
    u32 counts[2];
    memcpy(counts, groups + 8 * j, 8);
    for (int e = 0; e < 2; e++) {
      if (counts[e] == 0) continue;
      plan->last_group[e] = j;
      last_count[e] = counts[e];
      total[e] += counts[e];
    }
  }
  for (int e = 0; e < 2; e++) {
    if (total[e] == 0 || total[e] >= readers[e].slots) continue;  // past the end of memory: the fetch ends
    reader_fill(&readers[e], readers[e].slots > readers[e].capacity ? readers[e].slots - readers[e].capacity : 0,
                node);
    read_slot(&readers[e], total[e], w, node);
    plan->staged[e] = continues(w, e, last_count[e]);
    if (plan->staged[e]) fetched->fetched[e].end -= MULTI_FULLNET_CMD_BYTES;
  }
  u64 at[2] = {0, 0};
  for (u32 j = 0; j < group_num; j++) {
    u32 counts[2];
    memcpy(counts, groups + 8 * j, 8);
    // The engines run as the waits let them: greedily, which finishes
    // whenever any order does (running a command only ever frees a wait).
    u32 done[2] = {0, 0};
    while (done[0] < counts[0] || done[1] < counts[1]) {
      int ran = 0;
      for (int e = 0; e < 2; e++) {
        if (done[e] == counts[e]) continue;
        const int counted_slot_inside_device_memory = read_slot(&readers[e], at[e] + done[e], w, node);
        ASSERT(counted_slot_inside_device_memory);
        check_numbered(w, e, j, done[e]);
        if (cmd_desc_get(w, kWaitId[e]) > done[1 - e]) continue;
        if (e == 0) bd_guard_host(w);
        else gdma_guard_host(w, fetched);
        done[e]++;
        ran = 1;
      }
      const int waits_can_be_met = ran;
      ASSERT(waits_can_be_met, "group %u: after %u tensor-engine and %u GDMA commands, each waits for the other",
             (unsigned)j, (unsigned)done[0], (unsigned)done[1]);
    }
    at[0] += counts[0];
    at[1] += counts[1];
  }
}

// ---- The run of a group from copies ----

// The copy area of an engine, and its slot k as the core sees it (the
// firmware's device memory from DDR_ARM_BASE).
static u64 area_of(int engine) { return MULTI_FULLNET_STAGE_START + (u64)engine * MULTI_FULLNET_STAGE_BYTES; }
static u32 area_slot(int engine, u32 k) {
  return DDR_ARM_BASE + (u32)(area_of(engine) - GLOBAL_MEM_START_ADDR) + k * MULTI_FULLNET_CMD_BYTES;
}

// The first two words of copied command k, which hold its start bit and ids.
static void read_head(int engine, u32 k, u32 head[2]) {
  head[0] = hw_read32(area_slot(engine, k));
  head[1] = hw_read32(area_slot(engine, k) + 4);
}

// How far each engine gets through the `took` commands copied of each, from
// `from` on in the group: every command runs once the other engine has
// finished the id it waits for (in the group's numbering).
static void round_end(const u32 took[2], const u32 from[2], u32 n[2]) {
  n[0] = n[1] = 0;
  u32 head[2];
  for (int ran = 1; ran;) {
    ran = 0;
    for (int e = 0; e < 2; e++)
      for (; n[e] < took[e]; n[e]++, ran = 1) {
        read_head(e, n[e], head);
        if (cmd_desc_get(head, kWaitId[e]) > from[1 - e] + n[1 - e]) break;
      }
  }
}

// Copied commands 0 to n - 1 of `engine` numbered from the round's start: own
// ids from 1, waits less the other engine's commands before the round (a
// wait for one of those is met already: 0).
static void renumber(int engine, u32 n, u32 other_from) {
  u32 head[2];
  for (u32 k = 0; k < n; k++) {
    read_head(engine, k, head);
    const u32 wait = cmd_desc_get(head, kWaitId[engine]);
    cmd_desc_set(head, kOwnId[engine], k + 1);
    cmd_desc_set(head, kWaitId[engine], wait > other_from ? wait - other_from : 0);
    hw_write32(area_slot(engine, k), head[0]);
    hw_write32(area_slot(engine, k) + 4, head[1]);
  }
}

#define ROUND_SLOTS (MULTI_FULLNET_STAGE_SLOTS - 1)  // the last slot of an area ends the fetch

void multi_fullnet_run_copied(u64 bd_first, u64 gdma_first, u32 bd_count, u32 gdma_count) {
  const u64 first[2] = {bd_first, gdma_first};
  const u32 count[2] = {bd_count, gdma_count};
  u32 from[2] = {0, 0};
  while (from[0] < count[0] || from[1] < count[1]) {
    // Each engine has finished its previous buffer; one more read of both done
    // ids lets a fetch that has still to read the slot ending that buffer read
    // it (the engines have free slots now) before the ids restart and the
    // copies change.
    cmd_id_node_t node = {};
    poll_all_engine_done_internal(&node);
    resync_cmd_id(&node);
    u32 took[2];
    for (int e = 0; e < 2; e++) {
      const u32 left = count[e] - from[e];
      took[e] = left < ROUND_SLOTS ? left : ROUND_SLOTS;
      if (took[e] != 0)
        general_gdma_gen_cmd(first[e] + (u64)from[e] * MULTI_FULLNET_CMD_BYTES, area_of(e), GDMA_VALUE_FORMAT_FLOAT32,
                             (int)(took[e] * (MULTI_FULLNET_CMD_BYTES / 4)), GDMA_VALUE_DIR_S2S, &node);
    }
    poll_all_engine_done(&node);
    // The rest of the group copied whole runs to its end (the check ran it).
    u32 n[2] = {took[0], took[1]};
    if (took[0] < count[0] - from[0] || took[1] < count[1] - from[1]) round_end(took, from, n);
    const int round_makes_progress = n[0] + n[1] > 0;
    ASSERT(round_makes_progress, "after %u tensor-engine and %u GDMA commands", (unsigned)from[0], (unsigned)from[1]);
    for (int e = 0; e < 2; e++) {
      if (from[0] + from[1] != 0) renumber(e, n[e], from[1 - e]);
      hw_write32(area_slot(e, n[e]), 0);  // no start bit: the fetch ends there
    }
    nodechip_multi_fullnet(area_of(0), area_of(1), n[0], n[1]);
    from[0] += n[0];
    from[1] += n[1];
  }
}
