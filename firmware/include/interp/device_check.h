// The device-memory check of a network run: what the moves of a local group
// read and write in device memory, compared with what the run wrote there.
//
// The invariant, kept here: every byte a load reads from device memory is
// one this run wrote for the tensor it loads (a net input the host gave, or
// an output an earlier group or layer registered), within that tensor's
// extent, and nothing wrote over it since; no byte an earlier message left
// in device memory reaches a stored result through a load; and a group's
// stores never write device bytes that a load of the same or a later group
// still reads.
//
// Order. Every device access of a local group is a GDMA command (loads,
// stores, moves, copies into L2 SRAM), and GDMA runs its commands in issue
// order: a load issued before a store has read its bytes before the store
// writes. The check pass meets the moves in that very order (the pipeline's
// iterations, in each the time steps, in each the moves in turn), so a read
// meets every store issued before it, and only those:
// - a read of bytes a store of the same group wrote before it (a later slice
//   of the store's or of another stage, or a later time step) is refused
//   where the check meets it, before the group's first command;
// - at the group's end, its stores are compared with the tensors that stay
//   alive past it: an intermediate tensor a later group reads (its consumer
//   count stays above 0) or a net output already written is refused there,
//   before the group's first command; a net input (whose later readers the
//   run cannot know yet) keeps the bytes written over it, and a later load of
//   them, or a global layer reading it, is refused before its first command.
// An output exactly over an input the group reads is sound where each byte's
// last read came before its first write: the in-place layouts the pipeline's
// order allows run.
//
// Global layers (one a group): the outputs and scratch their checks meet
// (ctrl_check_output and its siblings) are compared with the tensors alive
// past the group as a local group's stores are, before the layer's first
// command (a net output written again is the run's to return, the last
// write's); a global group reading a net input written over is refused.
// Coefficients are the host's: a load of them is compared with the group's
// stores, not with a tensor's extent. A reader of items packed in words
// takes a stored tensor's words whole (the bytes of absent items, which hold
// no data, with them).
//
// The check runs in a local group's check pass alone (composed again or
// issued from its record, the group is not checked again; what it left for
// the groups after it is kept beside its record, device_check_replayed); its
// state lives on the heap for one run.
#pragma once

#include "interp/context.h"
#include "interp/group_store.h"

// Device bytes one move touches: count[0] x count[1] x count[2] runs of `run`
// bytes, run (i, j, k) from at + i x stride[0] + j x stride[1] + k x
// stride[2] (items, channels, elements: a run is a slice's rows of a channel
// plane, or one element where items lie apart inside words). Counts are at
// least 1 and strides at least 0.
typedef struct {
  u64 at;
  i64 run;
  i64 count[3];
  i64 stride[3];
} dev_span_t;

// A span of `n` x `c` runs (items, channels).
static inline dev_span_t dev_span(u64 at, i64 run, i64 n, i64 n_stride, i64 c, i64 c_stride) {
  dev_span_t s;
  s.at = at;
  s.run = run;
  s.count[0] = n, s.count[1] = c, s.count[2] = 1;
  s.stride[0] = n_stride, s.stride[1] = c_stride, s.stride[2] = 0;
  return s;
}
// The same with a third axis of `e` runs `e_stride` apart (elements).
static inline dev_span_t dev_span3(u64 at, i64 run, i64 n, i64 n_stride, i64 c, i64 c_stride, i64 e, i64 e_stride) {
  dev_span_t s = dev_span(at, run, n, n_stride, c, c_stride);
  s.count[2] = e, s.stride[2] = e_stride;
  return s;
}

// The first byte of `s` and the byte past its last.
static inline u64 dev_span_lo(const dev_span_t *s) { return s->at; }
static inline __attribute__((always_inline)) u64 dev_span_hi(const dev_span_t *s) {
  return s->at + (u64)(s->run + (s->count[0] - 1) * s->stride[0] + (s->count[1] - 1) * s->stride[1] +
                       (s->count[2] - 1) * s->stride[2]);
}

// No tensor of the tables: coefficients, bytes copied by address.
#define DEV_NO_TENSOR 0xffffffffu

extern "C" {
// Whether spans `a` and `b` share a byte; `hit` (may be null) receives one
// they share. Pure.
int dev_spans_meet(const dev_span_t *a, const dev_span_t *b, u64 *hit);

// The run ends: the check's state is given back (the context's end).
void device_check_run_end(dynamic_context_t *ctx);
// The last group has run: each net output local groups stored last is
// returned within the bytes the run wrote of it, else refused.
void device_check_outputs_returned(const dynamic_context_t *ctx);
// A group begins (its header, inputs and keys read): the places of tensors
// the tables no longer hold are forgotten; a global group reading a net input
// written over is refused.
void device_check_group_begun(dynamic_context_t *ctx);
// A local group's check pass begins and ends (the layout check's hooks): at
// its end its stores are compared with the tensors alive past it, and the
// places of the tensors it stored are kept for later groups.
void device_check_group_begin(dynamic_context_t *ctx);
void device_check_group_end(dynamic_context_t *ctx);
// The running move of the slot reads `span` of tensor `id` (DEV_NO_TENSOR:
// coefficients, bytes by address), laid out as the n, c, h, w of `laid` (for
// the refusal; null: bytes).
void device_check_read(dynamic_context_t *ctx, const dynamic_pipe_info_t *slot, u32 id, const i32 *laid,
                       const dev_span_t *span);
// A neuron load of the slot: `channels` channels of the slice's `rows` rows
// from `h_start` of tensor `id` laid out as `laid` (n, c, h, w) from `addr`,
// `count` items (word-batches of `p` items) from `first`; with `shift`, the
// slot's items byte (half-word) position by position; with `spread`, one
// item lying one byte to an element.
void device_check_neuron_load(dynamic_context_t *ctx, const dynamic_pipe_info_t *slot, u32 id, const i32 laid[4],
                              u64 addr, i32 channels, i32 h_start, i32 rows, u32 first, u32 count, u32 p, int shift,
                              int spread);
// The running move of the slot writes `span` of tensor `id`, which lies in
// tensor `container` (the same where it fills it).
void device_check_write(dynamic_context_t *ctx, const dynamic_pipe_info_t *slot, u32 id, u32 container,
                        const dev_span_t *span);
// A local group issued from its entry in the record store is not checked
// again (group_store.h): what its check read besides the entry's key, and
// what it left for the groups after it (the places of the tensors it
// stored, the bytes of net inputs it wrote over), are kept by the entry's
// place from its check. Whether the entry may be issued (its record kept,
// and no net input it reads written over since); the entry `e` made whole
// after the group's check (null: none); the group issued from `e`.
int device_check_replay_holds(dynamic_context_t *ctx, const group_entry_t *e);
void device_check_recorded(dynamic_context_t *ctx, const group_entry_t *e);
void device_check_replayed(dynamic_context_t *ctx, const group_entry_t *e);
// A store of the running group writes tensor `id` into `container`
// (itself where it fills it) from `addr`, the container's first byte: its
// readers take `items` items of `channels` channels from `channel_offset`
// of the container's `dst_channels`, `h` rows of `w` elements each, of
// `esize` bytes, `p` items packed to a 4-byte word (1: one to an element).
// At the group's end every byte of them must have been written by its
// writes of the tensor; a net output must lie where the host reads it.
void device_check_store_expect(dynamic_context_t *ctx, u32 id, u32 container, u64 addr, i64 items, i64 dst_channels,
                               i64 channel_offset, i64 channels, i64 h, i64 w, u32 esize, u32 p);
// A store or move of the running group writes channels [off, off + c) of
// `dst` of container `container` (its first byte at `base`), for items
// [0, items): the container's readers after the group, and the host, take
// only channels the windows of its newest layout write.
void device_check_window(dynamic_context_t *ctx, u32 container, u64 base, u32 dst, u32 off, u32 c, u32 items);
// A global layer registered tensor `id` at an address of its own, which the
// tables now hold: where an earlier group stored it is forgotten (the
// newest write holds).
void device_check_global_placed(const dynamic_context_t *ctx, u32 id);
// Whether a local group's check pass is open (its moves are checked there,
// their layouts against the tensors' records, context.h).
int device_check_checking(const dynamic_context_t *ctx);
// A move kind's name ("LD_ITM_NEURON"), for refusals.
const char *dynamic_move_name(u32 kind);
// A global layer reads tensor `t` from t->addr, its batch in groups of
// `align` items: a tensor a local group stored is read within where it lies.
void device_check_global_read(const dynamic_context_t *ctx, const dynamic_tensor_info_t *t, u32 align);
// The running global layer writes [addr, addr + bytes) (an output or a
// scratch area its checks met).
void device_check_global_write(const dynamic_context_t *ctx, u64 addr, i64 bytes);
}
