// Replay of command buffers the host compiled in advance: the tensor engine
// and GDMA fetch their descriptors (128 bytes each) from device memory, and
// the ARM waits until both have executed the given counts.
#pragma once

#include "cmd/cmd_guard.h"
#include "runtime/regs.h"
#include "runtime/types.h"

#define MULTI_FULLNET_CMD_BYTES 128u

// Registers of the descriptor-buffer fetch.
#define BD_CMD_BUF_ADDR_LO 0x02081104u
#define BD_CMD_BUF_ADDR_HI 0x02081108u
#define BD_CMD_BUF_CTRL 0x02081100u
#define BD_CMD_BUF_CTRL_STATUS 0x58001108u
#define BD_CMD_BUF_CTRL_READ 0x58001100u
#define BD_CMD_BUF_FETCH_BIT (1u << 30)
#define GDMA_CMD_BUF_ADDR 0x0208000cu
#define GDMA_CMD_BUF_CTRL 0x02080000u
#define GDMA_CMD_BUF_FETCH_BIT (1u << 0)

// Where a group runs from when an engine's buffer goes on past its count (a
// slot after its last group that continues the fetch, as where the host reuses
// a longer buffer's area): copies of the group's commands, a round at a time,
// each with a slot that ends the fetch behind it, in the firmware's own device
// memory (above the code the core runs from it, below the log ring), one area
// per engine.
#define MULTI_FULLNET_STAGE_START (GLOBAL_MEM_START_ADDR + 0x00400000ull)
#define MULTI_FULLNET_STAGE_BYTES 0x00400000u
// GDMA's area is the record store's (interp/group_store.h), which a run of
// copies empties.
static_assert(MULTI_FULLNET_STAGE_START + MULTI_FULLNET_STAGE_BYTES - GLOBAL_MEM_START_ADDR ==
                  FW_RECORD_STORE_START - DDR_ARM_BASE && FW_RECORD_STORE_SIZE == MULTI_FULLNET_STAGE_BYTES,
              "GDMA's staging area is the record store");
#define MULTI_FULLNET_STAGE_SLOTS (MULTI_FULLNET_STAGE_BYTES / MULTI_FULLNET_CMD_BYTES)

// What the check found about each engine's buffer (0 the tensor engine, 1
// GDMA): its last group with commands (~0u: none), and whether the slot after
// that group continues the fetch, so that the group runs from copies.
typedef struct {
  u32 last_group[2];
  u32 staged[2];
} multi_fullnet_plan_t;

extern "C" {
void nodechip_multi_fullnet(u64 bdc_cmd_offset, u64 gdma_cmd_offset, u32 bd_count, u32 gdma_count);

// The bytes the engines fetch from for buffers of `bd_total` and `gdma_total`
// commands: the counted slots and the slot after them that ends the fetch
// (inside device memory); an empty span for an engine with no command.
void multi_fullnet_fetched(u64 bdc_cmd_offset, u64 gdma_cmd_offset, u64 bd_total, u64 gdma_total,
                           guard_buffers_t *fetched);

// Checks the host's command buffers whole before any engine starts on them:
// `groups` holds `group_num` pairs {tensor-engine count, GDMA count} (read
// with memcpy), the buffers lie inside the device memory messages may name,
// `fetched` as multi_fullnet_fetched gave it. Refused, by an assertion: a
// buffer not 128-byte aligned; a counted slot without its start bit or whose
// own id is not its place in the group; a group whose waits between the two
// engines can never all be met; and a command that fails the command layer's
// check of host-compiled commands (cmd_guard.h). Only the counted commands
// run: an engine's last group whose next slot continues the fetch is marked
// in `plan` to run from copies, and that slot, which no engine then fetches,
// leaves `fetched` first (commands and inputs may write it). The descriptors
// are read through DTCM scratch by GDMA copies on `node`.
void multi_fullnet_check(u64 bdc_cmd_offset, u64 gdma_cmd_offset, const u8 *groups, u32 group_num,
                         guard_buffers_t *fetched, multi_fullnet_plan_t *plan, cmd_id_node_t *node);

// Runs one group from copies of its commands (the group's first commands at
// `bd_first` and `gdma_first`, `bd_count` and `gdma_count` of them), in rounds:
// each round copies as many of each engine's commands as its area holds,
// finds how far both engines get through them (every command runs once the
// other engine has finished the id it waits for), ends each copy there with a
// slot that ends the fetch, renumbers the commands from the round's start and
// runs them with nodechip_multi_fullnet. A group of any length that the check
// passed runs to its end, whatever the slots after it hold.
void multi_fullnet_run_copied(u64 bd_first, u64 gdma_first, u32 bd_count, u32 gdma_count);
}