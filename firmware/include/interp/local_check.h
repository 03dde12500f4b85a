// The layout check of a local group (local_check.cpp): what the controllers,
// moves and the interpreter loop tell it, and the observer the command layer
// hands every command of the group's check pass (cmd_observer.h). The
// controllers reach it through interp/context.h, which includes this header.
#pragma once

#include "interp/context.h"

extern "C" {

// The layout check of a local group: one happens-before rule over every
// access the group's run makes to local memory, in every pipeline slot and
// iteration (each layer's reads, writes and kernel scratch, each load and
// store, each constant load). Time steps are barriers; inside a step the
// tensor engine runs the layers in order and GDMA the moves in order, and the
// two engines run beside each other (each waits only for what was issued
// before the step). The check pass meets the accesses in an order the engines
// may run them in (the steps in turn, in each the layers, then the moves), so
// a later access is either ordered after an earlier one or beside it. It
// refuses, before the group's first command:
// - a race: two accesses that meet, one of them a write, beside each other
//   (a write over a region a command of the other engine reads or writes in
//   the same step; a read of a slice written by the other engine in the same
//   step; constants loaded in the step of a layer that reads their address
//   where no earlier load laid them);
// - an overwrite: a read of a value (a listed slice record of any slot, the
//   same tensor's slice of another slot included, as every slot lays a tensor
//   at the same place; constants loaded for the slice) whose bytes a write
//   other than its own covered after it was written, or of constants loaded
//   once that any write meets.
// The invariant it keeps: every byte a command of the group reads was written
// in this run, in the engines' order, by the command the description means
// to have produced it (the load or layer whose slice the reader takes, the
// constants load it names) or by an earlier command of its own kernel; no
// byte an earlier message left in local memory reaches a stored result.
// What a command reads is taken from what the engine reads (its decoded
// operands: channels, groups, lanes and extents as computed, a result it
// adds to included), not from what the records name; a slice's bytes are its
// elements' (each row's span, on whole words from its start), as its load
// lays them (a load lays exactly the channels its record lists) or as its
// producer's commands wrote them (bytes of a layer's output no command of it
// wrote are marked unwritten); a command computing lane by lane may read
// bytes nothing laid into results that stay unreadable through every later
// command (the same kernel's included) until a write replaces them, and any
// other read of such bytes is refused.
// Inside one layer, its output and its scratch may take the place of an input
// it reads for the last time exactly where its kernel allows it (from the
// input's start: the table of local_overlap.h, declared by each controller
// through dynamic_context_local_in_place); nothing else of a layer meets its
// own operands. A value written over after its last read keeps nothing live.
// The check runs in the group's check pass alone (g_local_group_checked 0).
//
// The slice of `id` just registered in the slot lies at the local address
// `local_addr` (start lane in bits 19 and up), `item_words` word-batches of
// `c` channels of `plane` words (already aligned) each, of which the first
// `span_words` (rows times columns; 0: all) hold its elements: written by
// the item now running. A reader takes those words alone.
void dynamic_context_local_place(dynamic_context_t *ctx, dynamic_pipe_info_t *slot, u32 id, u32 local_addr,
                                 i64 item_words, i64 c, i64 plane, i64 span_words = 0);
// Not 0 while a local group's commands are issued after its check: from
// the check's record, or by a run composed again (fullnet.cpp), which takes
// the same slices of the same shapes: the layout checks and the slice-extent
// checks, which passed there, are not made again.
extern u8 g_local_group_checked;
// The check pass's observer of the commands (cmd_observer.h): logs each
// command's reads and writes of local memory, dated by time step, engine and
// item, and refuses a race, a read of bytes last written by another item than
// the producer of what the reading item takes, and a command writing over an
// operand it reads other than element by element at the same positions.
void dynamic_context_local_command(void *ctx, const cmd_observed_t *cmd);
// The running layer's kernel gave the slice at `local_addr` (start lane in
// bits 19 and up), which its commands wrote over, its values back (the
// minimum's negation negated back): its later readers take it again. What the
// commands cannot show, the kernel says.
void dynamic_context_local_restored(dynamic_context_t *ctx, u32 local_addr);
// Forgets every region the layout check follows (the context's end).
void dynamic_context_local_values_forget(dynamic_context_t *ctx);
// A local group's run begins (its pipeline slots set up) and ends.
void dynamic_context_local_group_begin(dynamic_context_t *ctx);
void dynamic_context_local_group_end(dynamic_context_t *ctx);
// A time step of a local group begins: the regions its items touch are dated
// from here on.
void dynamic_context_local_step_begin(void);
// The item now running: the `index`-th layer (`is_move` 0, the tensor engine's
// stream) or move (`is_move` 1, GDMA's) of the running time step.
void dynamic_context_local_item(int is_move, u32 index);
// The same from the slice's record, as a layer's kernels lay out its output
// (items packed as the data size packs them in a word).
void dynamic_context_local_place_record(dynamic_context_t *ctx, dynamic_pipe_info_t *slot, u32 local_addr,
                                        const local_tensor_info_t *record);
// A coefficient load of the slot just laid constants that layers read from
// their local addresses (weights, biases, 8-bit scale and shift tables,
// normalisation coefficients, slopes) at the local address `local_addr`
// (start lane in bits 19 and up): `lane_bytes` bytes from there in each lane
// of its `c` channels from the start lane (every lane when they wrap past the
// last, each row in the lanes its channels take: `items` items of rows
// `pitch` bytes apart, `item_bytes` from an item to the next; pitch 0 where
// the rows are not told apart). Loaded once (`once`), they are read by every
// slice to the group's end; loaded for each slice, by the layers that name
// their address.
void dynamic_context_local_coeff_place(dynamic_context_t *ctx, const dynamic_pipe_info_t *slot, u32 local_addr,
                                       i64 lane_bytes, i64 c, int once, i64 pitch = 0, i64 items = 1,
                                       i64 item_bytes = 0);
// The running layer reads its operand `operand` (the slot of its word) at
// the local address `local_addr` (constants, or a listed slice): the
// constants there are read now, and constants overwritten since their load
// are refused. Where no load laid anything there yet, a load of the same step
// that meets the address runs beside the read and is refused; where none
// does, the read meets bytes nothing in the group wrote (what an earlier
// group or run left there) and is refused when its time step ends, naming
// the layer and the operand.
// Returns the id of the listed slice the address names, -1 for constants.
i64 dynamic_context_local_operand_read(dynamic_context_t *ctx, u32 local_addr, u32 operand);
// The running layer names its input `id` at `local_addr`: the address lies in
// that input's slice of `slot` (where its place is known).
void dynamic_context_local_input_word(dynamic_context_t *ctx, const dynamic_pipe_info_t *slot, u32 id,
                                      u32 local_addr);
// The running layer's operand word `operand` names at `local_addr` the listed
// slice of tensor `taken`, where its words name tensor `named` there (-1:
// constants).
void dynamic_context_local_operand_names(dynamic_context_t *ctx, u32 operand, u32 local_addr, u32 taken, i64 named);
// The running layer's kernel copies its operand at `local_addr` (start lane
// in bits 19 and up, `own_bytes` bytes a lane in that lane) across `c` lanes
// from there, `lane_bytes` bytes a lane (the float broadcast kernel's copy of
// a channel-broadcast operand into its own place): a write of the layer over
// every byte it lays but the operand's own, which keep their values. The
// copy lives for the layer's own commands only, as its scratch does.
void dynamic_context_local_operand_copy(dynamic_context_t *ctx, u32 local_addr, i64 own_bytes, i64 lane_bytes,
                                        i64 c);
// The running layer's kernel lets `over` (LOCAL_OVER_OUTPUT,
// LOCAL_OVER_SCRATCH bits) take the place of its input `id` (just taken) from
// that input's start, where the layer reads it for the last time. Any other
// meeting of a layer's output or scratch with a region it reads is refused.
void dynamic_context_local_in_place(dynamic_context_t *ctx, u32 id, u32 over);
// A local layer's kernel writes scratch at the local address `local_addr`
// (start lane in bits 19 and up): `lane_bytes` bytes from there in each lane
// of its `c` channels from the start lane (every lane when they wrap past the
// last). The scratch lives for the layer's own commands only: it may meet
// neither the layer's inputs nor its output, nor any live region.
void dynamic_context_local_scratch_place(dynamic_context_t *ctx, u32 local_addr, i64 lane_bytes, i64 c);

// ---- Local lists ----
// The slices an iteration's slot lists: a layer or a move takes the record of
// its input (the check follows each read of one), and registers its output.
local_tensor_head_t *local_tensor_head_create(void);
void local_tensor_node_push_front(local_tensor_head_t *head, const local_tensor_info_t *info);
void local_tensor_node_find(local_tensor_head_t *head, u32 id, local_tensor_info_t *out);
void local_tensor_node_destroy(local_tensor_head_t *head);
// A list of the records `infos` (`count` of them, the first first), made
// again as a run composing a group from where its record stopped takes it.
local_tensor_head_t *local_tensor_list_of(const local_tensor_info_t *infos, u32 count);
}
