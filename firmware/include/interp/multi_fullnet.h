// Replay of command buffers the host compiled in advance: the tensor engine
// and GDMA fetch their descriptors (128 bytes each) from device memory, and
// the ARM waits until both have executed the given counts.
#pragma once

#include "cmd/cmd_guard.h"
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

extern "C" {
void nodechip_multi_fullnet(u64 bdc_cmd_offset, u64 gdma_cmd_offset, u32 bd_count, u32 gdma_count);

// The bytes the engines fetch from for buffers of `bd_total` and `gdma_total`
// commands: the counted slots and the slot after them that ends the fetch
// (inside device memory); an empty span for an engine with no command.
void multi_fullnet_fetched(u64 bdc_cmd_offset, u64 gdma_cmd_offset, u64 bd_total, u64 gdma_total,
                           guard_buffers_t *fetched);

// Checks the host's command buffers whole before any engine starts on them:
// `groups` holds `group_num` pairs {tensor-engine count, GDMA count} (read
// with memcpy), the buffers lie inside the device memory messages may name.
// Refused, by an assertion: a buffer not 128-byte aligned; a counted slot
// without its start bit or whose own id is not its place in the group; a
// group whose waits between the two engines can never all be met; a slot after
// a group's last command that would continue the fetch; and a command that
// fails the command layer's check of host-compiled commands (cmd_guard.h).
// The descriptors are read through DTCM scratch by GDMA copies on `node`.
void multi_fullnet_check(u64 bdc_cmd_offset, u64 gdma_cmd_offset, const u8 *groups, u32 group_num,
                         const guard_buffers_t *fetched, cmd_id_node_t *node);
}
