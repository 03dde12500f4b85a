// Compiled-network description and the run context of one network run.
//
// A compiled description is a stream of little-endian words in L2 SRAM (copied
// there by the network-run API): the net input and output ids, the group count,
// then the groups, each an extra list, a group header, the group inputs, the
// new-tensor keys, a split table and a body of layer and move records. The run
// context walks it with one read pointer; every read is bounded by the end of
// the copied description, so a truncated or misframed stream fails an
// assertion instead of reading past it.
//
// The context keeps three lists of global tensor records: the tensor table
// (tensors alive between groups, keyed `id << 16 | consumer count`), the extra
// table (shapes some layers look up by id, kept for the whole run) and the free
// pool (retired records kept for reuse). Each slice of a local group keeps a
// list of local records describing which part of which tensor sits in local
// memory.
//
// Ownership: the tensor table (and the free pool) own the host data of their
// records; the extra table only borrows it, and is cleared when the owner lets
// it go. Tensor-array headers belong to the context itself and are released
// once, when the run ends.
#pragma once

#include "cmd/cmd_framework.h"
#include "cmd/cmd_observer.h"
#include "cmd/tensor_shape.h"
#include "interp/record_fields.h"
#include "runtime/api/dispatch.h"
#include "runtime/hw.h"
#include "runtime/types.h"

#define DYNAMIC_IR_ADDR 0x10022000u
#define DYNAMIC_IR_MAX_BYTES 0x80000u
#define DYNAMIC_SHAPE_OUT_ADDR 0x100a1000u
#define DYNAMIC_MAX_DIMS 8
#define CONSUME_NET_INPUT 0xffffu
#define CONSUME_NET_OUTPUT 0xfffeu

// ---- Description records ----

#define DYNAMIC_LAYER_HEADER_BYTES 16u
#define DYNAMIC_GROUP_HEADER_BYTES 12u
#define DYNAMIC_GROUP_HEADER_LONG_BYTES 16u
#define DYNAMIC_GROUP_FLAG_H_SPLIT 0x1u
#define DYNAMIC_GROUP_FLAG_LONG_NSLICE 0x2u

// ---- API-side tensor records ----

// A net input or output as the network-run API hands it to the interpreter.
typedef struct {
  u64 addr;
  u32 dims;
  u32 shape[DYNAMIC_MAX_DIMS];
  u32 dtype;
  u32 elem_num;
  // Items of an 8-bit tensor a word holds: a net input's 4N copy 4; a net
  // output the network must write 4N (1N) for its conversion 4 (1); 0 where
  // the network takes or leaves it as it lies. A net input of a message that
  // carries 4N addresses, given none: DYNAMIC_INPUT_GIVEN_1N.
  u32 packing;
} dynamic_io_tensor_t;
// A net input the host gives one item an element at its address, where the
// message could have asked for a 4N copy: its readers take no byte past its
// items' own (its layout is not held against them: a move may take its
// bytes as they lie).
#define DYNAMIC_INPUT_GIVEN_1N 1u
static_assert(sizeof(dynamic_io_tensor_t) == 56, "dynamic_io_tensor_t is 56 bytes");

// ---- Tensor arrays (element data in one device buffer, bookkeeping here) ----

typedef struct {
  u32 read;
  u32 written;
  u32 cleared;
  u32 unused0;
  u64 addr;
  u32 dims;
  i32 shape[DYNAMIC_MAX_DIMS];
  u32 unused1;
} tensor_array_elem_t;
static_assert(sizeof(tensor_array_elem_t) == 64, "element record is 64 bytes");

typedef struct tensor_array_info {
  u32 capacity;
  u32 size;
  u32 dynamic_size;
  u32 clear_after_read;
  u32 same_shape;
  u32 global_buffer_size;
  u64 head_addr;
  tensor_array_elem_t *tensors;      // `capacity` element records (heap), or none
  struct tensor_array_info *owned_next;  // the context's list of headers it releases
} tensor_array_info_t;

// ---- Records the controllers exchange with the tables ----

typedef struct {
  u32 id;
  u64 addr;
  u32 dtype;
  u32 dims;
  i32 *shape;  // after a lookup: the table record's array (read only)
  void *host_data;
  tensor_array_info_t *tensor_array_info;
  u32 elem_num;
  u32 laid;  // as its table record holds it (dynamic_laid_items)
} dynamic_tensor_info_t;

typedef struct global_tensor_node {
  u32 key;  // id << 16 | consumer count
  u32 dtype;
  u64 addr;
  u32 dims;
  i32 shape[DYNAMIC_MAX_DIMS];
  void *host_data;
  tensor_array_info_t *tensor_array_info;
  u32 elem_num;
  // How the newest writer of the tensor laid its items in device memory, and
  // which writer that was: the run's one record of a tensor's layout (see
  // "Layouts in device memory" below).
  u32 laid;
  // 1 once a writer (the host, a layer, a group's store) registered the
  // tensor; a group's new-tensor key alone leaves it 0, and no layer reads
  // it then (it would read bytes no command of this run wrote).
  u32 written;
  struct global_tensor_node *next;
} global_tensor_node_t;

typedef struct {
  global_tensor_node_t *first;
} global_tensor_head_t;

// Which part of which tensor one slice holds in local memory.
typedef struct {
  u32 id;
  u32 pad_top;
  u32 h_start;
  u32 window_rows;
  u32 dims;
  i32 shape[DYNAMIC_MAX_DIMS];
  u8 consume_count;
  u8 spare;
  // Not 0: the slice holds this many groups of shape[1] / groups channels,
  // each group for every item of the slot before the next group (a space to
  // depth reorg's output), rather than each item's channels in turn.
  u16 groups_apart;
  u32 elem_num;
  u32 dtype;
} local_tensor_info_t;
static_assert(sizeof(local_tensor_info_t) == 64, "local_tensor_info_t is 64 bytes");

// When a local group's commands touched a region of local memory: the last
// time step (counted over the whole group run) in which they did, and in it
// the last item of the tensor engine's stream (layers) and of GDMA's (moves)
// that did, -1 for none. Time steps are barriers; inside one each engine runs
// its own items in order, and the two streams run beside each other.
typedef struct {
  u32 step;
  i32 bd, gdma;
} local_access_t;

typedef struct local_tensor_node {
  local_tensor_info_t info;
  struct local_tensor_node *next;
  // Where the slice lies in local memory, where its producer said so: bytes
  // [place_at, place_end) from lane-local offset 0 of lanes [lane_lo,
  // lane_hi); place_end 0 where it is not known.
  u32 place_at, place_end;
  u8 lane_lo, lane_hi;
  // The lanes its readers take: the record's channels. A load lays exactly
  // the channels its record lists (a channel override's too), so these are
  // its laid lanes; a slice placed with more channels than its record lists
  // holds bytes no reader takes past them, which a later write may lay over
  // once its producer ran.
  u8 read_lo, read_hi;
  // Where those channels wrap past the last lane, the lanes of each row
  // (items 0: not told apart).
  cmd_rows_t rows;
  // Written over since its reads so far ran: a later read of the record is
  // refused (a record no command reads again keeps no bytes live).
  u8 overwritten;
  // What wrote over it (its kind's name and region) and when, for the
  // refusal.
  const char *overwritten_by;
  u32 overwritten_at, overwritten_end;
  local_access_t overwritten_when;
  // The tensor the slice holds: its id, or the first id of a slice
  // registered under two (a second record of the same bytes).
  u32 place_id;
  // The commands that wrote and read the slice so far, and the one that
  // wrote it: a read the engines may run before that write is refused.
  local_access_t access;
  local_access_t written;
} local_tensor_node_t;

typedef struct {
  local_tensor_node_t *first;
  local_tensor_node_t *spare;  // a released record kept for the next push, or none
} local_tensor_head_t;

// One slot of a local group's pipeline: the slice now in that stage.
typedef struct {
  local_tensor_head_t *list;
  u32 n_start;
  u32 h_index;
  u32 n_slice;
} dynamic_pipe_info_t;

// A device-memory operand a global layer writes, as its checks meet it.
typedef struct {
  u64 addr;
  i64 bytes;
  u32 kind;  // the check that met it: output, scratch, scratch field or message scratch
} ctrl_written_t;
// The most operands one layer writes: a split's 8 outputs and its scratch,
// with room to spare; a layer meeting more is refused.
#define CTRL_WRITTEN_MAX 16

// A region of local memory that a local group's layout check follows
// besides the listed slices: bytes [at, end) from lane-local offset 0 of
// lanes [lane_lo, lane_hi), what it holds and when commands touched it.
typedef enum {
  LOCAL_VALUE_SLICE,      // a slice whose record is gone (its last reader ran in this step)
  LOCAL_VALUE_ONCE,       // constants loaded once, read to the group's end
  LOCAL_VALUE_PER_SLICE,  // constants loaded for each slice, read by address
  LOCAL_VALUE_CLOBBERED,  // such constants, since overwritten: no layer may read them
  LOCAL_VALUE_SCRATCH,    // a kernel's scratch, live inside its own layer
  LOCAL_VALUE_READ,       // an operand a layer read by address where no load laid anything yet (this step):
                          // id the layer's type, record its operand's slot
} local_value_kind_t;

// What a layer's kernel lets take the place of an input it reads for the
// last time (local_overlap.h lists them per kernel): bits of a slice value's
// flag.
#define LOCAL_OVER_OUTPUT 0x1u   // its output, from the input's start
#define LOCAL_OVER_SCRATCH 0x2u  // its scratch, from the input's start

// A region the check follows: bytes [at, end) of lanes [lane_lo, lane_hi),
// and where its channels wrap past the last lane the lanes of each row
// (cmd_rows_t: a first row from the start lane, a last one of fewer lanes).
typedef struct {
  u32 at, end;
  u8 lane_lo, lane_hi;
  u8 kind;  // local_value_kind_t
  // A slice: what the running layer may write over it from the same start
  // (LOCAL_OVER_OUTPUT, LOCAL_OVER_SCRATCH). Constants: read since their
  // load.
  u8 flag;
  u32 id;      // the slice's tensor (messages)
  u32 record;  // the slice's record id as its reader took it
  local_access_t access;
  cmd_rows_t rows;  // constants
} local_value_t;

// Constants a local group loaded once: bytes [at, end) from lane-local
// offset 0 of lanes [lane_lo, lane_hi), their rows as laid.
typedef struct {
  u32 at, end;
  u16 lane_lo, lane_hi;  // (16 bits: the entry holds no padding, see local_check.cpp)
  cmd_rows_t rows;
} local_once_t;

typedef struct {
  u32 cur;    // read pointer (L2 SRAM address)
  u32 begin;  // first word of the copied description
  u32 end;    // end of the copied description
  u32 group_at;  // the running group's first word (its extra list)
  u64 addr_boundary;
  u64 neuron_base;
  u64 coeff_base;
  u64 scratch_addr;
  u32 extra_word;
  u64 bridge_addr;
  u32 dtcm_size;
  u32 input_num;
  u32 *input_ids;
  dynamic_io_tensor_t *inputs;
  u32 output_num;
  u32 *output_ids;
  dynamic_io_tensor_t *outputs;
  u32 group_num;
  i32 group_index;
  u32 layer_type;
  u32 gdma_type;
  u32 ts_num;
  u32 n_slice;
  // Batch items the current local group's slots cover together (from 0): a
  // store or move checks its whole destination for them before its first move.
  u32 group_items;
  // The running local group's pipeline slots (none between local groups).
  dynamic_pipe_info_t *pipe_slots;
  u32 new_tensor_num;
  u32 is_h_split;
  u32 stage_num;
  u32 group_in_num;
  const u32 *group_in_ids;
  u32 id_buffer_capacity;
  u32 *id_buffer;
  u32 slice_records;  // L2 SRAM address of the group's slice records (h-split)
  global_tensor_head_t *tensor_table;
  global_tensor_head_t *extra_table;
  global_tensor_head_t *free_pool;
  u32 split_num;
  u32 split_table;  // L2 SRAM address of the group's split table
  dynamic_middle_value_t *middle_value;
  dynamic_middle_value_t middle_value_copy;  // the current layer's header words
  void *profile;
  tensor_array_info_t *owned_arrays;
  // The operands the current global layer writes (outputs and scratch
  // areas), each compared with those met before it; cleared at each layer.
  mutable ctrl_written_t written[CTRL_WRITTEN_MAX];
  mutable u32 written_num;
  // The regions the running local group's layout check follows besides the
  // listed slices (in the check's own memory, local_check.cpp; none between
  // local groups).
  local_value_t *values;
  u32 value_num, value_capacity;
  // The constants loaded once of the running local group, kept apart from
  // the other regions (they only grow, and no write may meet them) in the
  // order of their offsets, the most bytes one of them spans, the end of the
  // last, and the one after the last a layer read (its next read mostly).
  local_once_t *once;
  u32 once_num, once_capacity;
  u32 once_span, once_end, once_next;
  // The device-memory check's state for the run (device_check.cpp; heap),
  // none until a group needs it.
  struct dev_state *device_check;
} dynamic_context_t;

extern "C" {

// ---- Reading the description (bounded by ctx->end) ----
u32 dynamic_context_read_u32(dynamic_context_t *ctx);
// The same where the word is not an aligned one inside the description.
u32 dynamic_context_read_u32_slow(dynamic_context_t *ctx);
u64 dynamic_context_read_u64(dynamic_context_t *ctx);
void dynamic_context_read_bytes(dynamic_context_t *ctx, void *dst, u32 bytes);
void dynamic_context_skip(dynamic_context_t *ctx, u32 bytes);
// Refuses `count` items of `words_each` description words each when the rest
// of the description cannot hold them: a count the description gives is
// bounded by it before it sizes an allocation or a loop.
void dynamic_context_require_words(const dynamic_context_t *ctx, u64 count, u32 words_each);
// A word of the description at `addr` (bounded like the reads).
u32 dynamic_context_word_at(const dynamic_context_t *ctx, u32 addr);
// Reads a record's `length` word and copies that many bytes into the zeroed
// record of `size` bytes; the length must not exceed the size.
void dynamic_context_read_record(dynamic_context_t *ctx, void *record, u32 size);
// The group's i-th slice record (h-split groups).
void dynamic_context_group_slice(const dynamic_context_t *ctx, u32 i, dynamic_group_slice_t *out);

// ---- Life of the context ----
void dynamic_context_init(dynamic_context_t *ctx, u32 description, u32 description_bytes, u64 addr_boundary,
                          u64 neuron_base, u64 coeff_base);
void dynamic_context_set_io_tensors(dynamic_context_t *ctx, u32 input_num, dynamic_io_tensor_t *inputs,
                                    u32 output_num, dynamic_io_tensor_t *outputs);
int dynamic_context_next_group(dynamic_context_t *ctx);
void dynamic_context_group_begin(dynamic_context_t *ctx);
void dynamic_context_group_end(dynamic_context_t *ctx);
void dynamic_context_destroy(dynamic_context_t *ctx);
void dynamic_context_assign_final_outputs(dynamic_context_t *ctx);
int dynamic_context_is_global(const dynamic_context_t *ctx);

// ---- Tensor references of layer records ----
// is_output 0: an input (a tensor some writer of this run registered); 1:
// an output; 2: an output looked up in the tensor table as an input is.
void dynamic_context_unpack_neuron_tensor(dynamic_context_t *ctx, dynamic_tensor_info_t *info, int is_output);
void dynamic_context_unpack_shape_tensor(dynamic_context_t *ctx, dynamic_tensor_info_t *info, int is_output);
void dynamic_context_unpack_tensorarray_tensor(dynamic_context_t *ctx, dynamic_tensor_info_t *info,
                                               int is_output);
u64 dynamic_context_unpack_coeff_addr(dynamic_context_t *ctx);

// ---- Table access ----
void dynamic_context_tensor_push_front(dynamic_context_t *ctx, u32 key, const dynamic_tensor_info_t *info);
void dynamic_context_extra_push_front(dynamic_context_t *ctx, u32 key, const dynamic_tensor_info_t *info);
void dynamic_context_tensor_find_info(dynamic_context_t *ctx, dynamic_tensor_info_t *info);
// dynamic_context_tensor_find_info for an input a layer or load reads:
// refused where no writer of this run registered the tensor.
void dynamic_context_tensor_find_read(dynamic_context_t *ctx, dynamic_tensor_info_t *info);
int dynamic_context_extra_find_info(dynamic_context_t *ctx, dynamic_tensor_info_t *info);
global_tensor_node_t *dynamic_context_tensor_set_info(dynamic_context_t *ctx, const dynamic_tensor_info_t *info);
void dynamic_context_extra_set_info(dynamic_context_t *ctx, const dynamic_tensor_info_t *info);
void dynamic_context_global_set_output_info(dynamic_context_t *ctx, const dynamic_tensor_info_t *info);
// Registers a layer's output slice in the slot, written by its kernels at the
// local address `local_addr` (start lane in bits 19 and up), and records where
// it lies (dynamic_context_local_place_record): a slice the compiled layout
// cannot hold is refused here, whatever layer wrote it.
void dynamic_context_local_set_output_info(dynamic_context_t *ctx, dynamic_pipe_info_t *slot,
                                           local_tensor_info_t *output, u32 local_addr);
// Bytes per lane of `items` batches (items, or words of packed items) of `c`
// channels of `h` x `w` elements from the lane of `local_addr` (from lane 0
// with `from_lane_0`), each channel plane EU-aligned: the layout the local
// kernels give their scratch tensors. Saturates past a lane's memory.
i64 dynamic_local_tensor_bytes(u32 local_addr, int from_lane_0, i64 items, i64 c, i64 h, i64 w);
u32 dynamic_context_find_split_consume(const dynamic_context_t *ctx, u32 id);
u64 dynamic_context_get_input_addr(const dynamic_context_t *ctx, u32 id);
u64 dynamic_context_get_output_addr(const dynamic_context_t *ctx, u32 id);
void dynamic_context_try_get_input_addr(const dynamic_context_t *ctx, u32 id, u64 *addr);
void dynamic_context_try_get_output_addr(const dynamic_context_t *ctx, u32 id, u64 *addr);
// A zeroed tensor-array header that the context releases when the run ends.
tensor_array_info_t *dynamic_context_new_tensor_array(dynamic_context_t *ctx);

// ---- Global tensor records (tensor table, extra table, free pool) ----
global_tensor_head_t *global_tensor_head_create(void);
global_tensor_node_t *global_tensor_node_find(u32 id, const global_tensor_head_t *head);
global_tensor_node_t *global_tensor_node_pick(global_tensor_head_t *head, u32 id);
// `owns_host_data`: the list frees a record's replaced host data (the tensor
// table); the extra table only borrows it.
global_tensor_node_t *global_tensor_node_push_front_info(global_tensor_head_t *head, u32 key,
                                                         const dynamic_tensor_info_t *info,
                                                         global_tensor_head_t *pool, int owns_host_data);
void assign_node_info(global_tensor_node_t *node, const dynamic_tensor_info_t *info, int owns_host_data);
int global_tensor_node_find_info(const global_tensor_head_t *head, dynamic_tensor_info_t *info);
global_tensor_node_t *global_tensor_node_try_set_info(global_tensor_head_t *head,
                                                      const dynamic_tensor_info_t *info, int owns_host_data);
global_tensor_node_t *global_tensor_node_set_info(global_tensor_head_t *head, const dynamic_tensor_info_t *info,
                                                  int owns_host_data);
// Retires records whose consumer count reaches 0 into the pool; their host
// data is freed (and any borrowed copy of it in `borrower` cleared).
void global_tensor_list_recycle(global_tensor_head_t *head, const u32 *ids, u32 count,
                                global_tensor_head_t *pool, global_tensor_head_t *borrower);
void global_tensor_node_destroy(global_tensor_head_t *head, int free_host_data);

// ---- Shape helpers ----
int is_null_tensor(const dynamic_tensor_info_t *info);
void get_shape_dim4(const dynamic_tensor_info_t *info, i32 *dst);
void assign_shape_by_dim(const dynamic_tensor_info_t *info, i32 *dst, int n);
u64 get_tensor_element_num(const dynamic_tensor_info_t *info);

// ---- Device-memory extents of global tensors ----
// The fewest bytes a global tensor of `dims` extents and element type `dtype`
// (dsize_t) occupies: api_tensor of its batch and the product of its other
// extents in the store mode `batch_align` names (4: 4N, 2: 2N, else 1N),
// capped as api_dense caps. 0 for a tensor with an extent of 0 or below.
// The kernels walk the shape, so a smaller valid-element count bounds
// nothing here.
i64 dynamic_tensor_least_bytes(u32 dims, const i32 *shape, u32 dtype, u32 batch_align);
// A global tensor the description names lies in device memory from where
// messages may name tensors: its least bytes from its address. Tensors
// without an address (host data, records not yet placed) and tensor arrays
// have nothing to check here.
void dynamic_tensor_check_global(const dynamic_tensor_info_t *info, u32 batch_align);
// The output `out` of `dims` extents `shape` that a kernel of the current
// layer's element type writes (its batch packed as the layer's output store
// mode packs it) lies in device memory: ctrl_check_output on its bytes.
void dynamic_context_check_output(const dynamic_context_t *ctx, const dynamic_tensor_info_t *out, const i32 *shape,
                                  u32 dims);

// ---- Operands of a global controller ----
// A compiled network comes from a compiler the card does not trust. Before
// its kernel issues anything, a global controller checks every operand the
// kernel will touch, with the helper of the operand's kind: `bytes` is the
// most the kernel touches from `addr` (for an output whose size the kernel
// finds out, the most it can write). Nothing to touch (bytes 0 or below) is
// not checked; otherwise [addr, addr + bytes) must lie in device memory that
// messages may name. An operand the layer writes (an output, a scratch area
// of the record or of the message) must also share no byte with another it
// writes: an output checked twice from one address is one operand, and a
// scratch area's own parts are the layer's to lay out, so two scratch areas
// of the record are not compared with each other; the message's scratch is
// compared with them. An address at or past the end of device memory, 2^40
// and above included, is refused (never cut to the engines' 40 bits). Each
// kind fails in its own function, so the console names the kind.
void ctrl_check_input(const dynamic_context_t *ctx, u64 addr, i64 bytes);
void ctrl_check_output(const dynamic_context_t *ctx, u64 addr, i64 bytes);
void ctrl_check_coeff(const dynamic_context_t *ctx, u64 addr, i64 bytes);
// A scratch area of the record (an offset from the neuron base), or a part
// of one.
void ctrl_check_scratch(const dynamic_context_t *ctx, u64 addr, i64 bytes);
// A scratch field of the record that is no part of the layer's other scratch
// areas (a second buffer the layer writes beside the first): compared with
// every other operand the layer writes, those scratch areas included.
void ctrl_check_scratch_field(const dynamic_context_t *ctx, u64 addr, i64 bytes);
// The layer whose operands the checks above compare starts: none written.
// (In line: every layer of a group starts so.)
static inline void ctrl_written_clear(dynamic_context_t *ctx) { ctx->written_num = 0; }
// `bytes` of the run message's scratch (the context's scratch_addr): in the
// DTCM scratch window, or in device memory; where the ARM reads it
// (`arm_reads`), inside the part of device memory its window shows.
void ctrl_check_message_scratch(const dynamic_context_t *ctx, i64 bytes, int arm_reads);
// The end of the device memory the ARM's window shows.
#define CTRL_ARM_WINDOW_END (GLOBAL_MEM_START_ADDR + (0x100000000ull - DDR_ARM_BASE))
// Bytes of `count` elements of `elem_bytes` each, capped far past the end of
// device memory (a negative count gives that cap: no address fits it).
i64 ctrl_bytes(u32 elem_bytes, i64 count);
// Bytes of an element of dsize_t `dtype`.
u32 ctrl_elem_bytes(u32 dtype);
// Bytes of a dense tensor of `dims` extents `shape` of dsize_t `dtype`, its
// batch rounded up to `batch_align` items: dynamic_tensor_least_bytes, with
// an extent below 0 giving a size no address fits.
i64 ctrl_tensor_bytes(u32 dtype, const i32 *shape, u32 dims, u32 batch_align);
// The batch alignment of the current layer's output (4 for 8-bit data in 4N,
// 2 for 16-bit data in 2N, else 1) and of its input.
u32 ctrl_out_batch_align(const dynamic_context_t *ctx);
u32 ctrl_in_batch_align(const dynamic_context_t *ctx);
// A global layer about to write net output `id` in `packing` items a word:
// refused where the message's conversion of the output reads another layout.
void ctrl_check_output_packing(const dynamic_context_t *ctx, u32 id, u32 packing);
// Items a word of a tensor of `dtype` holds in `store_mode` (8-bit 4N 4, 16-bit
// 2N 2, else 1 item an element); 0 for 32-bit types, which pack nothing.
static inline u32 ctrl_packing_of(u32 dtype, u32 store_mode) {
  if (dtype == DSIZE_8) return store_mode == FW_STORE_MODE_4N ? 4u : 1u;
  if (dtype == DSIZE_16) return store_mode == FW_STORE_MODE_2N ? 2u : 1u;
  return 0u;
}

// ---- Layouts in device memory ----
//
// The invariant: each tensor's table record holds in `laid` how the newest
// write of the tensor laid its items in device memory, where the run knows
// it, and every reader that compares its own layout with the tensor's reads
// this one record: a global layer reading an input in its header's store
// mode (dynamic_context_unpack_neuron_tensor), a local load, a global move
// of a local group (move_ctrl.cpp, check_laid) and the record store's key
// (group_store.cpp, the tables' words). It is written where each write is
// registered, by dynamic_context_set_laid alone:
// - a net input read from the run's 4N copy: 4, whatever its type (the copy
//   moves its bytes as 8-bit items);
// - a net output the message converts: what its conversion reads, 4N or 1N
//   (its writers are held to it, and keep its name as the layout's cause);
// - a global layer's output: its header's store mode as its kernels lay it
//   (8-bit 4N 4, 16-bit 2N 2, else 1; a conversion's 8-bit side 4); a
//   32-bit output 0, nothing to compare;
// - a local group's store: its pack flag (channel groups and 32-bit items in
//   words: 4, 2 or 1; else 1);
// - a global move of a local group: whole words of its data size (its store
//   mode's, an extending move).
// The newest write holds: a tensor written twice in different layouts is
// read as the second write laid it. But a store or move elsewhere than where
// the record places the tensor (a global layer's output address) leaves the
// record: its readers read the bytes there. A store of a local group is held
// to the layout an earlier local store of the same tensor gave it (two
// groups storing parts of one tensor lay it alike), and to a net output's
// conversion. Moves compare in a local group's check pass.
// The record: items a word in its low byte (0: not known), the writer that
// fixed it (DYNAMIC_LAID_*) above.
#define DYNAMIC_LAID_UNKNOWN 0u
#define DYNAMIC_LAID_NET_INPUT 1u
#define DYNAMIC_LAID_NET_OUTPUT 2u
#define DYNAMIC_LAID_STORED 3u
#define DYNAMIC_LAID_GLOBAL 4u
#define DYNAMIC_LAID_MOVED 5u
static inline u32 dynamic_laid_items(u32 laid) { return laid & 0xffu; }
static inline u32 dynamic_laid_whose(u32 laid) { return laid >> 8; }
// Writes the record of table record `n`: `items` a word (0: not known),
// laid by `whose`. (A converted net output written as its conversion reads
// it keeps the conversion as the cause.)
void dynamic_context_set_laid(global_tensor_node_t *n, u32 items, u32 whose);
// The layout of tensor `id` (items a word, 0 where not known) as its record
// holds it, `whose` the writer that fixed it. With `writes`, what a store
// into it must lay instead: a net output's conversion, or what an earlier
// local group's store of it laid (0: any).
u32 dynamic_context_laid(const dynamic_context_t *ctx, u32 id, int writes, u32 *whose);

// ---- Element types the tables hold ----
// Each table entry holds the type its layer really wrote, and a command
// writes only inside regions sized by the tensors' own types: a layer's
// output takes its input's type (moves), its header's (kernels picked by the
// header, whose inputs hold that size) or its record's (conversions); an
// input that contradicts what the layer reads it as is refused before any
// command, naming the layer, the tensor and both types. 4-byte types agree
// with each other.
// The type of `in` that a layer choosing its kernel or sizes by the table's
// type reads: it must agree with the header's data size, else the layer is
// refused.
u32 ctrl_layer_input_dtype(const dynamic_context_t *ctx, const dynamic_tensor_info_t *in);
// A tensor input (in device memory) that a kernel chosen by the header's data
// size reads: ctrl_layer_input_dtype, else the kernel would read and write
// elements of another size than the tensors hold.
void ctrl_kernel_input(const dynamic_context_t *ctx, const dynamic_tensor_info_t *in);
// ctrl_kernel_input for a kernel that reads float32 elements whatever the
// header says: the input holds floats.
void ctrl_float_kernel_input(const dynamic_context_t *ctx, const dynamic_tensor_info_t *in);
// ctrl_kernel_input for an operand a kernel reads as elements of `dtype`
// whatever the header says (a conversion's source, a 16-bit blob beside
// 8-bit data).
void ctrl_typed_input(const dynamic_context_t *ctx, const dynamic_tensor_info_t *in, u32 dtype);
// The type a layer that moves its input's elements as they lie writes: the
// input's. The header's data size picks the kernel, which moves elements of
// that size: a header contradicting the input is refused (call it before the
// layer's first command). A tensor array or an input placed nowhere keeps
// the header's size.
u32 ctrl_moved_dtype(const dynamic_context_t *ctx, const dynamic_tensor_info_t *in);
}

// dynamic_context_read_u32 in line: an aligned word inside the description
// (nearly every word) read in place.
static inline u32 dynamic_context_read_u32_inline(dynamic_context_t *ctx) {
  typedef u32 __attribute__((may_alias)) word_t;
  const u32 at = ctx->cur;
  if (__builtin_expect((at & 3u) == 0 && ctx->end - at >= 4, 1)) {
    ctx->cur = at + 4;
    return *(const word_t *)hw_ptr(at, 4);
  }
  return dynamic_context_read_u32_slow(ctx);
}

// The bytes of the record at the read pointer where it is sent whole (its
// length word `size`, aligned, inside the description: as
// dynamic_context_read_record copies it at once), read in place; else null.
static inline const u8 *dynamic_context_record_in_place(const dynamic_context_t *ctx, u32 size) {
  typedef u32 __attribute__((may_alias)) word_t;
  const u32 at = ctx->cur;
  if (((at | size) & 3u) != 0 || size == 0 || ctx->end - at < 4 || *(const word_t *)hw_ptr(at, 4) != size ||
      ctx->end - at - 4 < size)
    return nullptr;
  return (const u8 *)hw_ptr(at + 4, size);
}

// Passes over that record unread (one the above gives).
static inline void dynamic_context_record_pass(dynamic_context_t *ctx, u32 size) {
  ASSERT(dynamic_context_record_in_place(ctx, size) != nullptr, "record of %u bytes passed over", (unsigned)size);
  ctx->cur += 4 + size;
}

// The layout check of a local group and the slices it follows.
#include "interp/local_check.h"
