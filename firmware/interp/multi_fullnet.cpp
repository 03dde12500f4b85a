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

// Slot k's 32 words into w; 0 when the slot lies past the end of device memory
// (the fetch ends there, reading nothing).
static int read_slot(slot_reader_t *r, u64 k, u32 *w, cmd_id_node_t *node) {
  if (k >= r->slots) return 0;
  if (k < r->from || k >= r->from + r->count) {
    const u64 left = r->slots - k;
    r->from = k;
    r->count = left < r->capacity ? left : r->capacity;
    general_gdma_gen_cmd(r->buf + k * MULTI_FULLNET_CMD_BYTES, r->stage, GDMA_VALUE_FORMAT_FLOAT32,
                         (int)(r->count * (MULTI_FULLNET_CMD_BYTES / 4)), GDMA_VALUE_DIR_S2S, node);
    poll_all_engine_done(node);
  }
  const u32 at = r->stage + (u32)(k - r->from) * MULTI_FULLNET_CMD_BYTES;
  memcpy(w, hw_ptr(at, MULTI_FULLNET_CMD_BYTES), MULTI_FULLNET_CMD_BYTES);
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

void multi_fullnet_check(u64 bdc_cmd_offset, u64 gdma_cmd_offset, const u8 *groups, u32 group_num,
                         const guard_buffers_t *fetched, multi_fullnet_plan_t *plan, cmd_id_node_t *node) {
  if (fetched->fetched[0].end != 0) ASSERT((bdc_cmd_offset & 0x7f) == 0x0);
  if (fetched->fetched[1].end != 0) ASSERT((gdma_cmd_offset & 0x7f) == 0x0);
  slot_reader_t readers[2];
  reader_init(&readers[0], bdc_cmd_offset, fetched->fetched[0], 0);
  reader_init(&readers[1], gdma_cmd_offset, fetched->fetched[1], 1);
  u64 at[2] = {0, 0};
  u32 w[MULTI_FULLNET_CMD_BYTES / 4];
  for (int e = 0; e < 2; e++) {
    plan->last_group[e] = ~0u;
    plan->first[e] = 0;
    plan->count[e] = plan->staged[e] = 0;
  }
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
    // Whether the slot after a group's last command ends its fetch (past the
    // end of memory, no start bit, or an id that does not follow). Before a
    // later group of the engine it is that group's first command, id 1, which
    // ends it; after the engine's last group it may be anything.
    for (int e = 0; e < 2; e++) {
      if (counts[e] == 0) continue;
      plan->last_group[e] = j;
      plan->first[e] = at[e];
      plan->count[e] = counts[e];
      at[e] += counts[e];
      const int ends = !read_slot(&readers[e], at[e], w, node) || cmd_desc_get(w, kStart[e]) == 0 ||
                       cmd_desc_get(w, kOwnId[e]) != counts[e] + 1;
      plan->staged[e] = !ends;
    }
  }
  for (int e = 0; e < 2; e++) {
    const int fetch_ends_after_the_count = !plan->staged[e] || plan->count[e] < MULTI_FULLNET_STAGE_SLOTS;
    ASSERT(fetch_ends_after_the_count, "group %u: the %s command after its %u continues the buffer, too long to copy",
           (unsigned)plan->last_group[e], e == 0 ? "tensor-engine" : "GDMA", (unsigned)plan->count[e]);
  }
}

void multi_fullnet_stage(u64 bdc_cmd_offset, u64 gdma_cmd_offset, const multi_fullnet_plan_t *plan,
                         cmd_id_node_t *node) {
  for (int e = 0; e < 2; e++) {
    if (!plan->staged[e]) continue;
    const u64 from = (e == 0 ? bdc_cmd_offset : gdma_cmd_offset) + plan->first[e] * MULTI_FULLNET_CMD_BYTES;
    const u64 to = MULTI_FULLNET_STAGE_START + (u64)e * MULTI_FULLNET_STAGE_BYTES;
    general_gdma_gen_cmd(from, to, GDMA_VALUE_FORMAT_FLOAT32, (int)(plan->count[e] * (MULTI_FULLNET_CMD_BYTES / 4)),
                         GDMA_VALUE_DIR_S2S, node);
    // The slot behind the copy: no start bit (the core sees the firmware's
    // device memory from DDR_ARM_BASE).
    const u64 end = to + (u64)plan->count[e] * MULTI_FULLNET_CMD_BYTES;
    hw_write32(DDR_ARM_BASE + (u32)(end - GLOBAL_MEM_START_ADDR), 0);
  }
}
