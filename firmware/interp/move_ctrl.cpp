// Tensor-move controllers of local groups.
#include "interp/move_ctrl.h"

#include <stdio.h>
#include <string.h>

#include "cmd/cmd_guard.h"
#include "cmd/gdma.h"
#include "cmd/local_mem.h"
#include "cmd/tensor_view.h"
#include "interp/device_check.h"
#include "interp/fullnet.h"
#include "interp/local_ctrl_common.h"
#include "runtime/api/dispatch.h"
#include "runtime/services.h"

#define GDMA_VALUE_FORMAT_2BYTE ((gdma_value_format_t)4)

void dynamic_row_window_of(dynamic_row_window_t *out, int is_h_split, const dynamic_group_slice_t *slice, i32 H,
                           u32 h_index) {
  if (!is_h_split) {
    out->pad_top = 0;
    out->h_start = 0;
    out->rows = H;
    out->window_rows = H;
    return;
  }
  const i64 R = slice->window_rows, a = slice->stride, b = slice->window;
  const i64 T = slice->pad_top;
  const i64 pos = (R + a - b) * (i64)h_index;
  i64 rows;
  if (T < pos) {
    out->pad_top = 0;
    out->h_start = (i32)(pos - T);
    rows = R;
    if (R + out->h_start > H) rows = H - out->h_start;
  } else {
    out->pad_top = (i32)(T - pos);
    out->h_start = 0;
    rows = R - (T - pos);
    if (rows >= H) rows = H;
  }
  out->rows = rows < 0 ? 0 : (i32)rows;
  out->window_rows = (i32)R;
}

void dynamic_batch_pack_of(dynamic_batch_pack_t *out, u32 data_size, u32 n_start, u32 nb) {
  if (data_size == DSIZE_16) {
    out->first = n_start >> 1;
    out->count = (nb + 1) / 2;
  } else if (data_size == DSIZE_8) {
    out->first = n_start >> 2;
    out->count = (nb + 3) / 4;
  } else {
    out->first = n_start;
    out->count = nb;
  }
}

// What a load, store or move takes of a tensor in device memory, along its
// items, channels, rows and columns: [first, first + count) of each axis,
// against the extents of the tensor (or of the container the tensor goes
// into). Every move checks its window so before its first command (the
// group's check runs every slot), whatever its kind and layout: the element
// positions of every move are the tensor's own positions, so a window inside
// the extents moves nothing outside the tensor.
typedef struct {
  i64 first[4], count[4], extent[4];
} move_window_t;

static const char *const kMoveAxis[4] = {"items", "channels", "rows", "columns"};

// The moves step from item to item (of the tensor or its container) by its
// channels x rows x columns elements, `pack` items to a word, in the
// descriptors' signed 32-bit strides: a larger item is refused with the
// window, before the group's first command.
static void check_move_window(const char *what, u32 id, u32 container, const move_window_t *m, i64 pack) {
  const i64 item = api_mul(pack, api_mul(api_mul(m->extent[1], m->extent[2]), m->extent[3]));
  ASSERT(item <= 0x7fffffff, "%s of tensor %u (in tensor %u): items of %lld elements, more than 2^31 - 1", what,
         (unsigned)id, (unsigned)container, (long long)item);
  for (int a = 0; a < 4; a++) {
    if (m->count[a] <= 0) continue;
    ASSERT(m->first[a] >= 0 && m->first[a] + m->count[a] <= m->extent[a],
           "%s of tensor %u (in tensor %u): %s [%lld, %lld) past its %lld", what, (unsigned)id, (unsigned)container,
           kMoveAxis[a], (long long)m->first[a], (long long)(m->first[a] + m->count[a]), (long long)m->extent[a]);
  }
}

static void move_window_set(move_window_t *m, int axis, i64 first, i64 count, i64 extent) {
  m->first[axis] = first;
  m->count[axis] = count;
  m->extent[axis] = extent;
}

// The items a tensor read from device memory holds: a net input's are the
// message's (a store of this group may register the same id with the items
// stored so far), another tensor's its table's.
static i64 items_held(const dynamic_context_t *ctx, u32 id, i32 table_n) {
  for (u32 i = 0; i < ctx->input_num; i++)
    if (ctx->input_ids[i] == id) return ctx->inputs[i].dims > 0 ? (i64)ctx->inputs[i].shape[0] : 1;
  return table_n;
}

// Index of `id` among the group inputs; a move of a tensor that is not one fails.
static u32 group_input_index(const dynamic_context_t *ctx, u32 id) {
  for (u32 i = 0; i < ctx->group_in_num; i++)
    if (ctx->group_in_ids[i] == id) return i;
  fw_log(0, "Cannot find group input tensor id %d.\n", (int)id);
  ASSERT(0);
  return 0;
}

static void slice_row_window(const dynamic_context_t *ctx, u32 group_input, i32 H, u32 h_index,
                             dynamic_row_window_t *w) {
  dynamic_group_slice_t s = {};
  if (ctx->is_h_split) dynamic_context_group_slice(ctx, group_input, &s);
  dynamic_row_window_of(w, ctx->is_h_split, &s, H, h_index);
}

// The tensor-table record of `id` (asserting; a tensor a load `reads`: one
// some writer registered), its shape folded to N, C, H, W.
static void table_info_nchw(dynamic_context_t *ctx, u32 id, dynamic_tensor_info_t *info, i32 nchw[4],
                            int reads = 0) {
  // Field by field: a clear of the record would be a library call per move.
  info->id = id;
  info->addr = 0;
  info->dtype = 0;
  info->dims = 0;
  info->shape = nullptr;
  info->host_data = nullptr;
  info->tensor_array_info = nullptr;
  info->elem_num = 0;
  if (reads)
    dynamic_context_tensor_find_read(ctx, info);
  else
    dynamic_context_tensor_find_info(ctx, info);
  ASSERT(info->dims <= DYNAMIC_MAX_DIMS);
  assign_shape_by_dim(info, nchw, 4);
}

// The bytes of an [n, c, h, w] tensor in device memory lying `p` items to a
// 4-byte word (p 2 or 4), or one item to an element of `esize` bytes (p 1).
static i64 laid_out_bytes(const i32 nchw[4], u32 p, u32 esize) {
  const u32 layout = p == 4 || (p == 1 && esize == 1) ? DSIZE_8 : p == 2 || esize == 2 ? DSIZE_16 : DSIZE_FP32;
  return ctrl_tensor_bytes(layout, nchw, 4, p);
}

// Moves one byte (half-word) position of `count` word-batches of C channel
// planes of `elems` words between local memory and device memory: element e
// of a plane lies p elements of the format after element e - 1 on both sides.
// The planes go as columns of one element (the engine moves no element
// strides on both sides at once), at most 65535 of them per move.
static void move_item_position(u32 local, i32 local_n, i32 local_c, u64 global, i32 global_n, i32 global_c,
                               u32 count, i32 C, u32 elems, u32 p, gdma_value_format_t format,
                               gdma_direction_t direction, cmd_id_node_t *node) {
  for (u32 done = 0; done < elems;) {
    const u32 chunk = elems - done < 65535 ? elems - done : 65535;
    if (direction == GDMA_VALUE_DIR_S2L)
      __tensor_general_move_gen_cmd(global + 4 * (u64)done, 0, (int)count, C, (int)chunk, 1, global_n, global_c,
                                    (int)p, 1, format, local + 4 * done, 0, (int)count, C, (int)chunk, 1, local_n,
                                    local_c, (int)p, 1, format, direction, 0, node);
    else
      __tensor_general_move_gen_cmd(local + 4 * done, 0, (int)count, C, (int)chunk, 1, local_n, local_c, (int)p, 1,
                                    format, global + 4 * (u64)done, 0, (int)count, C, (int)chunk, 1, global_n,
                                    global_c, (int)p, 1, format, direction, 0, node);
    done += chunk;
  }
}

// A move's items to a word in device memory, in words.
static const char *laid_words(u32 pack) {
  return pack == 4   ? "four 8-bit items to a 4-byte word (4N)"
         : pack == 2 ? "two 16-bit items to a 4-byte word (2N)"
                     : "one item to an element (1N)";
}

// A move takes a tensor as its own type: a move of another element size
// would take other bytes (and fewer or more word-batches) as its elements.
static void check_move_type(const char *what, u32 id, u32 data_size, u32 p, u32 dtype) {
  const u32 tensor_p = dtype == DSIZE_16 ? 2 : dtype == DSIZE_8 ? 4 : 1;
  ASSERT(p == tensor_p,
         "%s of tensor %u lays it as data size %u (%u items a word), where the tensor is of data size %u (%u items "
         "a word): its readers would take other bytes as its elements",
         what, (unsigned)id, (unsigned)data_size, (unsigned)p, (unsigned)dtype, (unsigned)tensor_p);
}

// A move without a pack flag (its data size or store mode alone lays it).
#define NO_PACK_FLAG 0xffffffffu

static void __attribute__((noinline))
refuse_laid_otherwise(const dynamic_context_t *ctx, u32 id, u32 pack_flag, u32 data_size, u32 moved, u32 laid,
                      u32 whose) {
  char flag[32] = "";
  if (pack_flag != NO_PACK_FLAG) snprintf(flag, sizeof(flag), "pack_flag %u and ", (unsigned)pack_flag);
  const char *by = whose == DYNAMIC_LAID_NET_INPUT
                       ? "the run's 4N copy of the net input (the message gives it a 4N address)"
                   : whose == DYNAMIC_LAID_NET_OUTPUT ? "the net output's conversion the message asks for (its code)"
                   : whose == DYNAMIC_LAID_GLOBAL     ? "the output store mode of the global layer that wrote it"
                   : whose == DYNAMIC_LAID_MOVED      ? "an earlier move of it"
                                                      : "an earlier group's store of it";
  ASSERT(0,
         "group %d: %s of tensor %u with %sdata size %u moves it %s in device memory, where %s lays it %s: "
         "the move would take or leave other bytes as its items; give the move the layout of the tensor",
         (int)ctx->group_index, dynamic_move_name(ctx->gdma_type), (unsigned)id, flag, (unsigned)data_size,
         laid_words(moved), by, laid_words(laid));
}

// The one rule of every move's packing: a move lays a tensor's items in
// device memory as the run lays them there, where the run knows it (the
// tensor's record, context.h "Layouts in device memory": a net input read
// from its 4N copy, a net output the run converts, a global layer's output,
// a tensor an earlier store or move wrote): `moved` items to a word (1: one
// to an element). A 4N tensor read one item to an element takes the padding
// bytes of its words as items; a 1N tensor read as words takes other items'
// bytes (and the other way round for stores). Refused before the group's
// first command (in its check pass).
static void check_laid(const dynamic_context_t *ctx, u32 id, int writes, u32 pack_flag, u32 data_size, u32 moved) {
  if (!device_check_checking(ctx)) return;
  u32 whose;
  const u32 laid = dynamic_context_laid(ctx, id, writes, &whose);
  if (laid != 0 && laid != moved) refuse_laid_otherwise(ctx, id, pack_flag, data_size, moved, laid, whose);
}

// What a neuron load reads: from its record, the loaded tensor and the
// tensor whose geometry it takes, and where the loaded tensor lies.
typedef struct {
  u32 id, ref, lane, local, override_c, data_size, pack_flag;
  u64 addr;
} load_source_t;

static void load_source_of(dynamic_context_t *ctx, load_source_t *src) {
  if (ctx->gdma_type == LD_INPUT_NEURON) {
    ld_input_neuron_rec_t rec;
    dynamic_context_read_record(ctx, &rec, sizeof(rec));
    src->local = rec.local_addr;
    src->id = rec.id;
    src->ref = src->id;
    src->lane = 0;
    src->override_c = rec.channels;
    src->data_size = rec.data_size;
    src->pack_flag = rec.pack_flag;
    src->addr = dynamic_context_get_input_addr(ctx, src->id);
    return;
  }
  ld_itm_neuron_rec_t rec;
  dynamic_context_read_record(ctx, &rec, sizeof(rec));
  const u64 offset = rec.offset;
  src->local = rec.local_addr;
  src->id = rec.id;
  src->lane = rec.start_lane;
  src->ref = rec.reference_id;
  src->override_c = rec.channels;
  src->data_size = rec.data_size;
  src->pack_flag = rec.pack_flag;
  if (offset != 0) {
    src->addr = ctx->neuron_base + offset;
  } else {
    dynamic_tensor_info_t t = {};
    t.id = src->id;
    dynamic_context_tensor_find_info(ctx, &t);
    src->addr = t.addr;
  }
}

// The slice record a load adds to the slot's list (also when it moved
// nothing).
static void push_loaded_slice(dynamic_context_t *ctx, dynamic_pipe_info_t *slot, const load_source_t *src,
                              const dynamic_tensor_info_t *info, const dynamic_row_window_t *w, i32 H) {
  // Every field set in place (a clear of the record would be a library call).
  local_tensor_info_t out;
  out.id = src->id;
  out.pad_top = (u32)w->pad_top;
  out.h_start = (u32)w->h_start;
  out.window_rows = ctx->is_h_split ? (u32)w->window_rows : (u32)H;
  out.dims = info->dims;
  for (u32 i = 0; i < DYNAMIC_MAX_DIMS; i++) out.shape[i] = i < info->dims ? info->shape[i] : 0;
  out.spare = 0;
  out.groups_apart = 0;
  if (src->override_c != 0) out.shape[1] = (i32)src->override_c;
  out.elem_num = info->elem_num;
  out.dtype = info->dtype;
  out.consume_count = (u8)dynamic_context_find_split_consume(ctx, src->id);
  local_tensor_node_push_front(slot->list, &out);
}

void dynamic_load_neuron_ctrl(dynamic_context_t *ctx, dynamic_pipe_info_t *slot, u32 first_time,
                              cmd_id_node_t *node) {
  load_source_t src;
  load_source_of(ctx, &src);
  dynamic_tensor_info_t info;
  i32 s[4];
  table_info_nchw(ctx, src.ref, &info, s, 1);
  u64 addr = src.addr;
  if (src.ref == src.id && info.addr != 0) addr = info.addr;
  const i32 C = s[1], H = s[2], W = s[3];
  const u32 gi = group_input_index(ctx, src.ref);
  dynamic_row_window_t w;
  slice_row_window(ctx, gi, H, slot->h_index, &w);
  dynamic_batch_pack_t bp;
  dynamic_batch_pack_of(&bp, src.data_size, slot->n_start, slot->n_slice);
  // Every 8-bit kernel reads a slice four items to a word. A tensor of one
  // 8-bit item loaded with pack_flag 0 lies one byte to an element (1N): each
  // byte goes to byte 0 of its word (the 1N to 4N spread). A slot of one item
  // of a larger tensor (the last slice of five items in slices of four) lies
  // in the 4N words the group's other slots load, and loads its word-batch as
  // they do: reading it as bytes would take other items' bytes.
  const int spread = src.data_size == DSIZE_8 && src.pack_flag == 0 && slot->n_slice == 1 && s[0] <= 1;
  // The kernels read a slot's own items packed from byte 0 of its first word
  // (item n_start + i at byte i mod p of word-batch i / p), and the stores
  // write them back from there. A slot whose first item is not the first of
  // a word in device memory (slices of one to three 8-bit items) takes its
  // items byte by byte into that layout, one move per byte position.
  const u32 p = src.data_size == DSIZE_16 ? 2 : src.data_size == DSIZE_8 ? 4 : 1;
  // Its readers take the slice as the tensor's type: a load of another
  // element size would lay other bytes (and fewer or more word-batches) as
  // its elements than they read.
  check_move_type("load", src.id, src.data_size, p, info.dtype);
  const u32 shift = spread ? 0 : slot->n_start % p;
  // (Its packing is the same at every slot: checked at its first.)
  if (first_time) check_laid(ctx, src.id, 0, src.pack_flag, src.data_size, spread ? 1 : p);
  // The tensor lies as the load reads it, all its items (every slot of the
  // group reads it so): checked at each load, so that the first slot's load
  // refuses a tensor a later slot would read past the end of memory, before
  // any slot stores anything.
  ctrl_check_input(ctx, addr, spread ? laid_out_bytes(s, 1, 1) : laid_out_bytes(s, p, 4));
  // The slot's items (the one item a spread load reads), every channel and
  // column, the window's rows: inside the tensor.
  if (C > 0 && bp.count > 0 && w.rows > 0 && W > 0) {
    move_window_t m;
    move_window_set(&m, 0, spread ? 0 : slot->n_start, spread ? 1 : slot->n_slice, items_held(ctx, src.ref, s[0]));
    // The channels the slice record gives its readers were loaded.
    move_window_set(&m, 1, 0, src.override_c != 0 ? (i64)src.override_c : C, C);
    move_window_set(&m, 2, w.h_start, w.rows, H);
    move_window_set(&m, 3, 0, W, W);
    check_move_window("load", src.id, src.ref, &m, shift != 0 ? p : 1);
  }
  // The readers take the record's channels, each item in the rows of lanes
  // those take: a record listing fewer channels (the override) is loaded so,
  // those channels alone at every count (else an item's channels past the
  // first would lie a row further on than its readers look, and the lanes
  // past them would hold bytes no reader is meant to take). What it lays is
  // what the layout check counts as laid.
  const i32 LC = src.override_c != 0 && (i64)src.override_c < C ? (i32)src.override_c : C;
  if (C > 0 && bp.count > 0 && w.rows > 0 && W > 0) {
    const u32 plane = eu_plane((u32)w.rows * (u32)W);
    const u32 local_addr = src.local + ((src.lane % NPU_NUM) << 19) + (src.lane / NPU_NUM) * 4 * plane;
    const dim4_t shape = dim4((int)bp.count, LC, w.rows, W), src_stride = dim4(C * H * W, H * W, W, 1);
    const int blocks = (int)ceil_div(LC, NPU_NUM);
    // The start lane travels inside the offset.
    if (shift != 0) {
      const u32 esize = 4 / p;
      const gdma_value_format_t format = p == 2 ? GDMA_VALUE_FORMAT_2BYTE : GDMA_VALUE_FORMAT_UINT8;
      const int P = (int)p;
      for (u32 r = 0; r < p && r < slot->n_slice; r++) {
        const u32 item = slot->n_start + r, count = (slot->n_slice - r + p - 1) / p;
        const u64 from = addr + 4 * ((u64)(item / p) * C * H * W + (u64)W * w.h_start) + (item % p) * esize;
        move_item_position(local_addr + r * esize, P * blocks * (int)plane, P * (int)plane, from, P * C * H * W,
                           P * H * W, count, LC, (u32)(w.rows * W), p, format, GDMA_VALUE_DIR_S2L, node);
      }
    } else if (spread)
      move_g2l(global_view(addr + (u64)W * w.h_start, shape, src_stride, GDMA_VALUE_FORMAT_UINT8),
               local_view(local_addr, 0, dim4(blocks * (int)plane * 4, (int)plane * 4, W * 4, 4), GDMA_VALUE_FORMAT_UINT8),
               node);
    else
      stride_load(global_view(addr + 4 * ((u64)W * w.h_start + (u64)bp.first * C * H * W), shape, src_stride,
                              GDMA_VALUE_FORMAT_FLOAT32),
                  local_f32(local_addr, dim4(blocks * (int)plane, (int)plane, W, 1)), node);
  }
  push_loaded_slice(ctx, slot, &src, &info, &w, H);
  if (C > 0 && bp.count > 0 && w.rows > 0 && W > 0) {
    device_check_neuron_load(ctx, slot, src.id, s, addr, LC, w.h_start, w.rows, bp.first, bp.count, p, shift != 0,
                             spread);
    const u32 plane = eu_plane((u32)w.rows * (u32)W);
    dynamic_context_local_place(ctx, slot, src.id, src.local + ((src.lane % NPU_NUM) << 19) + (src.lane / NPU_NUM) * 4 * plane,
                                bp.count, LC, plane, (i64)w.rows * W);
  }
}

// The store shared by the plain and the extend records.
typedef struct {
  u64 addr;
  u32 local;
  u32 id;
  u32 dst_channels;
  u32 channel_offset;
  u32 container;
  u32 group_a;  // byte 0 of the group word
  u32 group_b;  // byte 1
  u32 data_size;
  u32 pack_flag;
  // The group and slot whose store it is (the device-memory check).
  dynamic_context_t *ctx;
  const dynamic_pipe_info_t *slot;
} store_args_t;

// The bytes a store writes, to the device-memory check.
static void store_wrote(const store_args_t *a, const dev_span_t &span) {
  device_check_write(a->ctx, a->slot, a->id, a->container, &span);
}

static void register_stored(dynamic_context_t *ctx, u32 id, const local_tensor_info_t *rec, u32 n, u32 c, u32 h,
                            u32 data_size, u64 addr, u32 laid) {
  global_tensor_node_t *node = global_tensor_node_find(id, ctx->tensor_table);
  if (node == nullptr) return;
  i32 shape[DYNAMIC_MAX_DIMS];
  memcpy(shape, rec->shape, sizeof(shape));
  shape[0] = (i32)n;
  shape[1] = (i32)c;
  shape[2] = (i32)h;
  // (Field by field, every field set: a clear of the record would be a
  // library call per store.)
  dynamic_tensor_info_t info;
  info.id = id;
  info.addr = 0;
  info.dims = rec->dims;
  info.shape = shape;
  info.elem_num = rec->elem_num;
  info.dtype = data_size;
  info.laid = node->laid;
  info.host_data = node->host_data;
  info.tensor_array_info = node->tensor_array_info;
  assign_node_info(node, &info, 1);
  // (A tensor that lies elsewhere, a net input stored as a copy, keeps the
  // layout of its bytes there.)
  if (node->addr == 0 || node->addr == addr) dynamic_context_set_laid(node, laid, DYNAMIC_LAID_STORED);
}

// A store's geometry, planned before anything is issued: the slice record,
// its extents, the channel window and the packing of its data size.
typedef struct {
  local_tensor_info_t rec;
  i32 C, H, W, rows;
  int container_is_tensor;
  dynamic_batch_pack_t bp;
  u32 esize;  // bytes of an element in device memory
  u32 p;      // items a 4-byte word packs (1, 2 or 4)
  gdma_value_format_t format;
  u32 plane;  // local words of a channel's rows
  u64 HW;
  u32 g;       // channel groups of the record's group word
  u32 groups;  // channel groups of a slice laid out as the slot's groups
  i32 gc;      // channels of each of those groups
  u32 group_bytes;
  int straddles;
  i32 dst_n, dst_c;
} store_plan_t;

static void store_plan_of(const dynamic_context_t *ctx, dynamic_pipe_info_t *slot, store_args_t *a,
                          store_plan_t *s) {
  local_tensor_info_t &rec = s->rec;
  // The slice it names lies there, on its elements' words.
  dynamic_context_local_input_word(const_cast<dynamic_context_t *>(ctx), slot, a->id, a->local);
  local_tensor_node_find(slot->list, a->id, &rec);
  ASSERT(rec.dims <= DYNAMIC_MAX_DIMS);
  // The store moves the slice as the type its producer wrote it.
  ASSERT(a->data_size == rec.dtype,
         "store of tensor %u as data size %u, which its producer wrote as %u: the layout does not hold these shapes",
         (unsigned)a->id, (unsigned)a->data_size, (unsigned)rec.dtype);
  s->C = rec.dims > 1 ? rec.shape[1] : 1;
  s->H = rec.dims > 2 ? rec.shape[2] : 1;
  // The trailing extents and the rows in 64 bits: the slice is checked
  // against a lane before they size anything in int.
  i64 W = rec.dims > 3 ? rec.shape[3] : 1;
  for (u32 i = 4; i < rec.dims && local_fits_int(W); i++) W *= rec.shape[i];
  // The slice's rows (the rows its kernel wrote), from its first row at most
  // to the tensor's last.
  i64 rows = local_slice_rows_inline(&rec, (int)ctx->is_h_split);
  if (rows > (i64)s->H - rec.h_start) rows = (i64)s->H - rec.h_start;
  if (rows < 0) rows = 0;
  // The items are the slot's, bounded where they were loaded.
  local_check_extents("stored", 1, s->C, rows, W, a->id);
  s->W = (i32)W;
  s->rows = (i32)rows;
  s->container_is_tensor = 0;
  if (a->dst_channels <= (u32)s->C) {
    a->dst_channels = (u32)s->C;
    a->channel_offset = 0;
    a->container = a->id;
    s->container_is_tensor = 1;
  }
  dynamic_batch_pack_of(&s->bp, a->data_size, slot->n_start, slot->n_slice);
  s->esize = a->data_size == DSIZE_16 ? 2 : a->data_size == DSIZE_8 ? 1 : 4;
  s->p = a->data_size == DSIZE_16 ? 2 : a->data_size == DSIZE_8 ? 4 : 1;
  s->format = a->data_size == DSIZE_16  ? GDMA_VALUE_FORMAT_2BYTE
              : a->data_size == DSIZE_8 ? GDMA_VALUE_FORMAT_UINT8
                                        : GDMA_VALUE_FORMAT_FLOAT32;
  s->plane = eu_plane((u32)(s->rows * s->W));
  s->HW = (u64)s->H * s->W;
  s->g = a->group_b >= 2 ? a->group_b : a->group_a;
  s->dst_n = (i32)(a->dst_channels * s->HW), s->dst_c = (i32)s->HW;
  // A plain store of a slice laid out as channel groups of the whole slot
  // stores each group as a tensor of its channels.
  s->groups = s->g < 2 && rec.groups_apart > 1 ? rec.groups_apart : 1;
  s->gc = s->C / (i32)s->groups;
  s->group_bytes = (u32)ceil_div(s->gc, NPU_NUM) * s->plane * 4 * s->bp.count;
  // A slot holds its own items packed from byte 0 of its first word (the
  // load's layout). Device memory packs four 8-bit (two 16-bit) items to a
  // word from item 0: a slot that starts inside a word, or that ends inside
  // one a later slot fills, stores its items byte by byte at their places.
  const u32 p = s->p;
  const i64 whole = rec.dims > 0 ? rec.shape[0] : 1;
  s->straddles = p > 1 && (slot->n_start % p != 0 ||
                           (slot->n_slice % p != 0 && (i64)slot->n_start + slot->n_slice < whole));
  // The grouped store moves whole words: slices that cut the items' words
  // would lay one slot's items over another's.
  ASSERT(!(s->g >= 2 && p > 1 && ctx->n_slice % p != 0 && whole > (i64)ctx->n_slice),
         "%u-bit channel groups in slices of %u of %d items", (unsigned)(32 / p), (unsigned)ctx->n_slice, (int)whole);
}

// The bytes of device memory a store writes, from the container's address:
// `items` of `elem`-byte elements (items `item_stride` elements apart),
// `channels` channels from the channel offset, the slice's rows from its
// first row, starting `first` items into the container.
static api_extent_t store_window_extent(const store_args_t *a, const store_plan_t *s, u32 elem, i64 first, i64 items,
                                        i64 channels) {
  const i64 item_stride = api_mul(a->dst_channels, (i64)s->HW);
  const i64 rows = s->rows, W = s->W, HW = (i64)s->HW;
  api_extent_t e = {0, 0};
  if (HW < 0 || items < 0 || channels < 0 || rows < 0 || W < 0) {
    const i64 dims[4] = {items, channels, rows, W}, strides[4] = {item_stride, HW, W, 1};
    e = api_strided(elem, 4, dims, strides);
  } else if (items != 0 && channels != 0 && rows != 0 && W != 0) {
    // api_strided's extent in line where every extent and stride is at least
    // 0 (mostly): from 0 to the last element's reach, each term and the
    // whole capped as there.
    const i64 reach = api_mul(items - 1, item_stride) + api_mul(channels - 1, HW) + api_mul(rows - 1, W) + (W - 1);
    e.hi = api_mul(reach + 1, elem);
  }
  const i64 start = api_mul(elem, api_mul(first, item_stride) + api_mul(a->channel_offset, (i64)s->HW) +
                                      api_mul(s->rec.h_start, s->W));
  e.lo += start;
  e.hi += start;
  return e;
}

// A store writes nothing before its whole extent is known to lie in device
// memory: a store that straddles the end is refused before its first move.
static void check_store_extent(u64 addr, api_extent_t e) {
  ASSERT(api_global_fits(addr, e), "store at 0x%x%08x, bytes %d to %d from it", (unsigned)(addr >> 32),
         (unsigned)addr, (int)api_clamp_int(e.lo), (int)api_clamp_int(e.hi));
}

// Items whose words other slots share, each byte (half-word) position of the
// slot's items at its place in the container's words.
static void store_items_at_their_bytes(dynamic_pipe_info_t *slot, const store_args_t *a, const store_plan_t *s,
                                       cmd_id_node_t *node) {
  const u32 p = s->p, esize = s->esize;
  if (s->gc <= 0 || s->rows <= 0 || s->W <= 0 || slot->n_slice == 0) return;
  const u32 last = slot->n_start + slot->n_slice - 1;
  api_extent_t e = store_window_extent(a, s, 4, slot->n_start / p, last / p - slot->n_start / p + 1,
                                       (i64)s->groups * s->gc);
  // From the first item's byte of its word to the last item's.
  e.lo += (slot->n_start % p) * esize;
  e.hi -= 4 - (last % p + 1) * esize;
  check_store_extent(a->addr, e);
  const int P = (int)p;
  const u32 lane_words = (u32)ceil_div(s->gc, NPU_NUM) * s->plane;
  for (u32 q = 0; q < s->groups; q++) {
    for (u32 r = 0; r < p && r < slot->n_slice; r++) {
      const u32 item = slot->n_start + r, count = (slot->n_slice - r + p - 1) / p;
      const u32 local = a->local + q * s->group_bytes + r * esize;
      const u64 global = a->addr + 4 * ((u64)(item / p) * a->dst_channels * s->HW +
                                        (a->channel_offset + (u64)q * s->gc) * s->HW + (u64)s->rec.h_start * s->W) +
                         (item % p) * esize;
      move_item_position(local, (int)(p * lane_words), (int)(p * s->plane), global, P * s->dst_n, P * s->dst_c,
                         count, s->gc, (u32)(s->rows * s->W), p, s->format, GDMA_VALUE_DIR_L2S, node);
      store_wrote(a, dev_span3(global, esize, count, 4 * (i64)s->dst_n, s->gc, 4 * (i64)s->dst_c, s->rows * s->W, 4));
    }
  }
}

// Whole 4-byte words: float and int32 data, or packed items stored as the
// slice holds them.
static void store_packed_words(const store_args_t *a, const store_plan_t *s, cmd_id_node_t *node) {
  const dynamic_batch_pack_t &bp = s->bp;
  if (bp.count == 0 || s->gc <= 0 || s->rows <= 0 || s->W <= 0) return;
  check_store_extent(a->addr, store_window_extent(a, s, 4, bp.first, bp.count, (i64)s->groups * s->gc));
  for (u32 q = 0; q < s->groups; q++) {
    const u64 global = a->addr + 4 * ((u64)bp.first * a->dst_channels * s->HW +
                                      (a->channel_offset + (u64)q * s->gc) * s->HW + (u64)s->rec.h_start * s->W);
    stride_store(local_f32(a->local + q * s->group_bytes,
                           dim4((int)(ceil_div(s->gc, NPU_NUM) * s->plane), (int)s->plane, s->W, 1)),
                 global_view(global, dim4((int)bp.count, s->gc, s->rows, s->W), dim4(s->dst_n, s->dst_c, s->W, 1),
                             GDMA_VALUE_FORMAT_FLOAT32),
                 node);
    store_wrote(a, dev_span(global, 4 * (i64)s->rows * s->W, bp.count, 4 * (i64)s->dst_n, s->gc, 4 * (i64)s->dst_c));
  }
}

// The slice holds p items per word; device memory one item per element of
// 2 or 1 bytes: one move per item.
static void store_items_one_by_one(dynamic_pipe_info_t *slot, const store_args_t *a, const store_plan_t *s,
                                   cmd_id_node_t *node) {
  // Only 16- and 8-bit items lie one to an element: another data size names
  // no element to store them in.
  ASSERT(a->data_size == DSIZE_16 || a->data_size == DSIZE_8, "store of %u items of data size %u one by one",
         (unsigned)slot->n_slice, (unsigned)a->data_size);
  const u32 p = s->p, esize = s->esize;
  if (s->gc <= 0 || s->rows <= 0 || s->W <= 0 || s->bp.count == 0) return;
  check_store_extent(a->addr, store_window_extent(a, s, esize, slot->n_start, slot->n_slice, (i64)s->groups * s->gc));
  const u32 lane_words = (u32)ceil_div(s->gc, NPU_NUM) * s->plane;
  const i32 rows = s->rows, W = s->W;
  for (u32 q = 0; q < s->groups; q++) {
    // The slot's items one after another, one element each.
    store_wrote(a, dev_span(a->addr + esize * ((u64)slot->n_start * a->dst_channels * s->HW +
                                               (a->channel_offset + (u64)q * s->gc) * s->HW + (u64)s->rec.h_start * W),
                            (i64)esize * rows * W, slot->n_slice, (i64)esize * s->dst_n, s->gc, (i64)esize * s->dst_c));
    for (u32 wb = 0; wb < s->bp.count; wb++) {
      const u32 items = slot->n_slice - wb * p < p ? slot->n_slice - wb * p : p;
      for (u32 j = 0; j < items; j++) {
        const u32 local = a->local + q * s->group_bytes + wb * p * lane_words * esize + j * esize;
        const u64 global = a->addr + esize * ((u64)(slot->n_start + wb * p + j) * a->dst_channels * s->HW +
                                              (a->channel_offset + (u64)q * s->gc) * s->HW + (u64)s->rec.h_start * W);
        __tensor_general_move_gen_cmd(local, 0, 1, s->gc, 1, rows * W, (int)(p * lane_words), (int)(p * s->plane),
                                      (int)(p * W), (int)p, s->format, global, 0, 1, s->gc, 1, rows * W, s->dst_n,
                                      s->dst_c, s->dst_c, 1, s->format, GDMA_VALUE_DIR_L2S, 0, node);
      }
    }
  }
}

// The bytes the grouped store writes from its first group's address: B
// groups, each a compact block 4 x W x (C / B) x rows bytes after the last;
// with A of 2 or more each group as blocks of A channels' rows.
static i64 channel_groups_reach(const store_plan_t *s, u32 A, u32 B, i32 cg) {
  const i64 rows = s->rows, W = s->W, count = s->bp.count;
  i64 group_reach;
  if (A < 2) {
    const i64 dims[4] = {count, cg, rows, W}, strides[4] = {s->dst_n, s->dst_c, W, 1};
    group_reach = api_strided(4, 4, dims, strides).hi;
  } else {
    const i64 blocks = cg / (i64)A;
    if (blocks == 0) return 0;
    const i64 dims[4] = {count, 1, (i64)A * rows, W}, strides[4] = {s->dst_n, s->dst_c, W, 1};
    group_reach = api_mul(blocks - 1, api_mul(4 * W, api_mul(A, rows))) + api_strided(4, 4, dims, strides).hi;
  }
  return api_mul((i64)B - 1, api_mul(4 * W, api_mul(cg, rows))) + group_reach;
}

// B groups of C / B channels, each a compact block in device memory.
static void store_channel_groups(const store_args_t *a, const store_plan_t *s, cmd_id_node_t *node) {
  const u32 B = a->group_b, A = a->group_a;
  ASSERT(B > 0);
  const i32 cg = s->C / (i32)B, rows = s->rows, W = s->W;
  const dynamic_batch_pack_t &bp = s->bp;
  // Groups of one channel each are the plain layout, stored as any other
  // groups; more groups than channels store nothing, which the device check
  // refuses as a tensor its store leaves unwritten.
  if (cg <= 0 || bp.count == 0 || rows <= 0 || W <= 0) return;
  u64 global = a->addr + 4 * ((u64)bp.first * a->dst_channels * s->HW + a->channel_offset * s->HW +
                              (u64)s->rec.h_start * W);
  const api_extent_t e = {0, channel_groups_reach(s, A, B, cg)};
  check_store_extent(global, e);
  u32 local = a->local;
  for (u32 grp = 0; grp < B; grp++) {
    const u32 gplane = eu_plane((u32)(rows * W));
    const dim4_t ls = dim4((int)(ceil_div(cg, NPU_NUM) * gplane), (int)gplane, W, 1),
                 gs = dim4(s->dst_n, s->dst_c, W, 1);
    if (A < 2) {
      stride_store(local_f32(local, ls),
                   global_view(global, dim4((int)bp.count, cg, rows, W), gs, GDMA_VALUE_FORMAT_FLOAT32), node);
      store_wrote(a, dev_span(global, 4 * (i64)rows * W, bp.count, 4 * (i64)s->dst_n, cg, 4 * (i64)s->dst_c));
    } else {
      // The group's blocks of A channels' rows, one after another.
      if (cg >= (i32)A)
        store_wrote(a, dev_span(global, 4 * (i64)W * A * rows, bp.count, 4 * (i64)s->dst_n, cg / (i32)A,
                                4 * (i64)W * A * rows));
      u64 block_global = global;
      for (i32 ch = 0; ch + (i32)A <= cg; ch += (i32)A) {
        stride_store(local_f32(local + (u32)(ch / NPU_NUM) * gplane * 4, ls, ch % NPU_NUM),
                     global_view(block_global, dim4((int)bp.count, 1, (int)A * rows, W), gs, GDMA_VALUE_FORMAT_FLOAT32),
                     node);
        block_global += 4 * (u64)W * A * rows;
      }
    }
    global += 4 * (u64)W * cg * rows;
    local += (u32)ceil_div(cg, NPU_NUM) * gplane * 4 * bp.count;
  }
}

// Word-batches of `items` items packed p to a word (p 1, 2 or 4).
static i64 word_batches(i64 items, u32 p) { return (items + p - 1) >> (p >> 1); }

// The bytes every slot of the group stores, all the group's items and all the
// tensor's rows in the store's layout, from the container's address: checked
// at the store's first slot, so that it refuses a destination a later slot
// would write past the end of memory before anything is written.
static void check_whole_store(const dynamic_context_t *ctx, const store_args_t *a, const store_plan_t *s) {
  store_plan_t w = *s;
  w.rows = s->H;
  w.rec.h_start = 0;
  const i64 items = ctx->group_items, words = word_batches(items, s->p);
  if (s->gc <= 0 || w.rows <= 0 || w.W <= 0 || items <= 0) return;
  if (s->g >= 2) {
    const u32 B = a->group_b, A = a->group_a;
    const i32 cg = B > 0 ? s->C / (i32)B : 0;
    if (cg <= 0) return;
    w.bp.count = (u32)words;
    const api_extent_t e = {0, channel_groups_reach(&w, A, B, cg)};
    check_store_extent(a->addr + 4 * (u64)a->channel_offset * s->HW, e);
    return;
  }
  const i64 channels = (i64)s->groups * s->gc;
  if (a->data_size != DSIZE_FP32 && a->data_size != DSIZE_INT32 && !a->pack_flag) {
    check_store_extent(a->addr, store_window_extent(a, &w, s->esize, 0, items, channels));
    return;
  }
  api_extent_t e = store_window_extent(a, &w, 4, 0, words, channels);
  // Slices that cut the items' words store the last word's items byte by
  // byte: up to the last item's bytes.
  if ((ctx->n_slice & (s->p - 1)) != 0) e.hi -= 4 - (((items - 1) & (s->p - 1)) + 1) * s->esize;
  check_store_extent(a->addr, e);
}

static void store_slice(dynamic_context_t *ctx, dynamic_pipe_info_t *slot, store_args_t *a, int register_id,
                        u32 first_time, cmd_id_node_t *node) {
  a->ctx = ctx;
  a->slot = slot;
  store_plan_t s;
  store_plan_of(ctx, slot, a, &s);
  // The slot's items of the tensor, its channels at their offset in the
  // container's, its rows from its first, every column.
  if (s.C > 0 && s.rows > 0 && s.W > 0 && slot->n_slice > 0) {
    move_window_t m;
    move_window_set(&m, 0, slot->n_start, slot->n_slice, ctx->group_items);
    move_window_set(&m, 1, a->channel_offset, s.C, a->dst_channels);
    move_window_set(&m, 2, s.rec.h_start, s.rows, s.H);
    move_window_set(&m, 3, 0, s.W, s.W);
    check_move_window("store", a->id, a->container, &m, s.g < 2 && a->pack_flag && s.straddles ? s.p : 1);
  }
  // The layout it writes: items packed in words where it packs them
  // (channel groups and 32-bit items always), else one to an element.
  const int words = s.g >= 2 || a->data_size == DSIZE_FP32 || a->data_size == DSIZE_INT32 || a->pack_flag;
  const u32 laid = words ? s.p : 1u;
  if (first_time) {
    // Into a tensor the run lays otherwise (a net output it converts, a
    // container an earlier store laid otherwise), refused.
    check_laid(ctx, a->container, 1, a->pack_flag, a->data_size, laid);
    check_whole_store(ctx, a, &s);
  }
  // What the readers after the group take of the tensor: its items, its
  // channels at their offset, every row and column, in the store's layout.
  // (Noted once, at the first slot whose record holds rows of it: a first
  // row slice may hold none of a tensor cut along h.)
  if (s.H > 0) {
    device_check_store_expect(ctx, a->id, a->container, a->addr, ctx->group_items, a->dst_channels,
                              a->channel_offset, s.C, s.H, s.W, s.esize, laid);
    device_check_window(ctx, a->container, a->addr, a->dst_channels, a->channel_offset, (u32)s.C, ctx->group_items);
  }
  if (s.g < 2 && a->pack_flag && s.straddles)
    store_items_at_their_bytes(slot, a, &s, node);
  else if (s.g < 2 && (a->data_size == DSIZE_FP32 || a->data_size == DSIZE_INT32 || a->pack_flag))
    store_packed_words(a, &s, node);
  else if (s.g < 2)
    store_items_one_by_one(slot, a, &s, node);
  else
    store_channel_groups(a, &s, node);
  const u32 n = slot->n_start + slot->n_slice;
  // (The layout it wrote, for the readers after it. A tensor stored among a
  // larger one's channels is a tensor of its own only where its items do not
  // lie apart, in one item or word-batch: else a reader taking it whole would
  // take the other channels' bytes, and no reader may.)
  const u32 batches = laid > 1 ? (ctx->group_items + laid - 1) / laid : ctx->group_items;
  if (!s.container_is_tensor && register_id && batches <= 1)
    register_stored(ctx, a->id, &s.rec, n, (u32)s.C, (u32)s.H, a->data_size, 0, laid);
  register_stored(ctx, a->container, &s.rec, n, a->dst_channels, (u32)s.H, a->data_size, a->addr, laid);
}

static void store_fields_of(const st_neuron_fields_t *r, store_args_t *a) {
  a->local = r->local_addr;
  a->id = r->id;
  a->dst_channels = r->dst_channels;
  a->channel_offset = r->channel_offset;
  a->container = r->container_id;
  a->group_a = r->group_a;
  a->group_b = r->group_b;
  a->data_size = r->data_size;
  a->pack_flag = r->pack_flag;
}

void dynamic_store_neuron_ctrl(dynamic_context_t *ctx, dynamic_pipe_info_t *slot, u32 first_time,
                               cmd_id_node_t *node) {
  // Field by field: a clear of the record would be a library call per store.
  store_args_t a;
  a.addr = 0;
  a.local = a.id = a.dst_channels = a.channel_offset = a.container = 0;
  a.group_a = a.group_b = a.data_size = a.pack_flag = 0;
  if (ctx->gdma_type == ST_OUTPUT_NEURON) {
    st_output_neuron_rec_t rec;
    dynamic_context_read_record(ctx, &rec, sizeof(rec));
    store_fields_of(&rec, &a);
    a.addr = dynamic_context_get_output_addr(ctx, a.id);
  } else {
    st_itm_neuron_rec_t rec;
    dynamic_context_read_record(ctx, &rec, sizeof(rec));
    const u64 offset = rec.offset;
    store_fields_of(&rec.f, &a);
    a.addr = offset != 0 ? ctx->neuron_base + offset : dynamic_context_get_output_addr(ctx, a.container);
  }
  store_slice(ctx, slot, &a, 1, first_time, node);
}

void dynamic_store_extend_neuron_ctrl(dynamic_context_t *ctx, dynamic_pipe_info_t *slot, u32 first_time,
                                      cmd_id_node_t *node) {
  ASSERT(ctx->gdma_type == ST_ITM_EXTEND_NEURON);
  st_itm_extend_neuron_rec_t rec;
  dynamic_context_read_record(ctx, &rec, sizeof(rec));
  store_args_t a = {};
  const u64 offset = rec.offset;
  a.local = rec.local_addr;
  a.id = rec.id;
  a.dst_channels = rec.dst_channels;
  a.channel_offset = rec.channel_offset;
  a.container = rec.container_id;
  a.data_size = rec.data_size;
  a.group_a = rec.group_a;
  a.group_b = rec.group_b;
  a.pack_flag = rec.pack_flag;
  a.addr = offset != 0 ? ctx->neuron_base + offset : dynamic_context_get_output_addr(ctx, a.container);
  // Only the tensor itself is registered when it fills its container.
  store_slice(ctx, slot, &a, 0, first_time, node);
}

void dynamic_load_coeff_ctrl(dynamic_context_t *ctx, dynamic_pipe_info_t *slot, u32 first_time,
                             cmd_id_node_t *node) {
  // Constants loaded once issue nothing past their first time: their
  // record, sent whole, passed over with its `once` byte read in place.
  if (first_time != 1) {
    const u8 *in_place = dynamic_context_record_in_place(ctx, sizeof(ld_coeff_rec_t));
    if (in_place != nullptr && in_place[offsetof(ld_coeff_rec_t, once)] != 0)
      return dynamic_context_record_pass(ctx, sizeof(ld_coeff_rec_t));
  }
  ld_coeff_rec_t rec;
  dynamic_context_read_record(ctx, &rec, sizeof(rec));
  const u32 once = rec.once, shape_mode = rec.shape_mode, factor = rec.factor;
  if (once != 0 && first_time != 1) return;
  const u64 offset = rec.offset;
  const u32 local = rec.local_addr;
  i64 N = rec.N, C = rec.C, H = rec.H, W = rec.W;
  i64 d[4];
  if (shape_mode == 1) {
    ASSERT(factor > 0);
    d[0] = N * factor, d[1] = C / factor, d[2] = H, d[3] = W;
  } else if (shape_mode == 2) {
    d[0] = N, d[1] = C, d[2] = H, d[3] = W;
  } else {
    d[0] = 1, d[1] = C, d[2] = H * W, d[3] = N;
  }
  const u32 sel = rec.elem_selector;
  const gdma_value_format_t format = sel == 1   ? GDMA_VALUE_FORMAT_INT16
                                     : sel == 2 ? GDMA_VALUE_FORMAT_INT8
                                                : GDMA_VALUE_FORMAT_FLOAT32;
  // The coefficients lie in the memory messages may name, as every operand
  // a move reads.
  const u32 elem = format == GDMA_VALUE_FORMAT_INT16 ? 2 : format == GDMA_VALUE_FORMAT_INT8 ? 1 : 4;
  if (d[0] > 0 && d[1] > 0 && d[2] > 0 && d[3] > 0) {
    // (The bytes read counted once: the check and the read's span take them.)
    const i64 bytes = api_dense(elem, d[0], d[1], d[2], d[3]).hi;
    ctrl_check_coeff(ctx, ctx->coeff_base + offset, bytes);
    tensor_compact_move_gen_cmd(local & 0x7ffff, (int)(local >> 19), ctx->coeff_base + offset, (int)d[0], (int)d[1],
                                (int)d[2], (int)d[3], format, GDMA_VALUE_DIR_S2L, 0, node);
    const dev_span_t read = dev_span(ctx->coeff_base + offset, bytes, 1, 0, 1, 0);
    device_check_read(ctx, slot, DEV_NO_TENSOR, nullptr, &read);
    // Compact in each lane: item after item, each the lane's rows of
    // channels of H x W elements.
    const i64 rows = ((i64)(local >> 19) + d[1] + NPU_NUM - 1) / NPU_NUM;
    const i64 plane = api_mul(d[2], d[3]);
    const i64 lane_bytes = api_mul(api_mul(api_mul(d[0], rows), plane), elem);
    const i64 pitch = api_mul(plane, elem);
    dynamic_context_local_coeff_place(ctx, slot, local, lane_bytes, d[1], once != 0, pitch, d[0],
                                      api_mul(rows, pitch));
  }
}

// The slot's row window of a coefficient-neuron load, from the record's own
// fields: pos = row_step x h_index.
static dynamic_row_window_t coeff_neuron_window(const dynamic_context_t *ctx, const dynamic_pipe_info_t *slot,
                                                const ld_coeff_neuron_rec_t *rec) {
  const i32 H = rec->H;
  const u32 pad_top = rec->pad_top, window_rows = rec->window_rows;
  dynamic_row_window_t w;
  if (!ctx->is_h_split || H == 1) {
    w.pad_top = 0;
    w.h_start = 0;
    w.rows = H;
    return w;
  }
  const i64 pos = (i64)rec->row_step * slot->h_index;
  if ((i64)pad_top < pos) {
    w.pad_top = 0;
    w.h_start = (i32)(pos - pad_top);
    w.rows = (i32)window_rows;
    if ((i64)window_rows + w.h_start > H) w.rows = H - w.h_start;
  } else {
    w.pad_top = (i32)(pad_top - pos);
    w.h_start = 0;
    w.rows = (i32)(window_rows - (pad_top - pos));
    if (w.rows >= H) w.rows = H;
  }
  if (w.rows < 0) w.rows = 0;
  return w;
}

// A coefficient-neuron load that registers its items as a slice of tensor
// `rec->id`.
static void coeff_neuron_register(dynamic_context_t *ctx, dynamic_pipe_info_t *slot, const ld_coeff_neuron_rec_t *rec,
                                  const dynamic_row_window_t *w) {
  const i32 C = rec->C, H = rec->H, W = rec->W;
  const u32 id = rec->id, data_size = rec->data_size;
  local_tensor_info_t out;
  memset(&out, 0, sizeof(out));
  out.id = id;
  // The slice's own top padding, as a neuron load registers it: a later
  // slice has none, and its rows are the window's.
  out.pad_top = (u32)w->pad_top;
  out.h_start = (u32)w->h_start;
  out.window_rows = rec->window_rows;
  out.dims = 4;
  out.shape[0] = (i32)rec->batch_to_register;
  out.shape[1] = C;
  out.shape[2] = H;
  out.shape[3] = W;
  out.dtype = data_size;
  out.consume_count = (u8)dynamic_context_find_split_consume(ctx, id);
  local_tensor_node_push_front(slot->list, &out);
  // Where the loads lay it (planes of the window's rows, 8-bit items four
  // to a word): a later slice reaching into it is refused.
  const u32 nb = rec->single_batch ? 1 : slot->n_slice;
  if (C > 0 && w->rows > 0 && W > 0 && nb > 0)
    dynamic_context_local_place(ctx, slot, id, rec->local_addr, data_size == DSIZE_8 ? (nb + 3) / 4 : nb, C,
                                (i64)w->rows * W);
}

void dynamic_load_coeff_neuron_ctrl(dynamic_context_t *ctx, dynamic_pipe_info_t *slot, u32 first_time,
                                    cmd_id_node_t *node) {
  ld_coeff_neuron_rec_t rec;
  dynamic_context_read_record(ctx, &rec, sizeof(rec));
  const u64 addr = ctx->coeff_base + rec.offset;
  const u32 local = rec.local_addr;
  const i32 C = rec.C, W = rec.W;
  const i32 H = rec.H;
  const u32 once = rec.once, single_batch = rec.single_batch;
  const u32 data_size = rec.data_size, batch_to_register = rec.batch_to_register;
  const dynamic_row_window_t w = coeff_neuron_window(ctx, slot, &rec);
  if (once == 0 || first_time == 1) {
    const u32 n_start = single_batch ? 0 : slot->n_start;
    const u32 nb = single_batch ? 1 : slot->n_slice;
    // Every item up to the slot's last, whole, from the coefficient address:
    // the same check as the other moves' device operands.
    const u32 elem = data_size == DSIZE_8 ? 1 : 4;
    if (nb > 0 && C > 0 && w.rows > 0 && W > 0)
      ctrl_check_coeff(ctx, addr, api_dense(elem, (i64)n_start + nb, C, H, W).hi);
    if (data_size == DSIZE_FP32 || data_size == DSIZE_INT32) {
      if (nb > 0 && C > 0 && w.rows > 0 && W > 0)
        stride_load(global_view(addr + 4 * ((u64)W * w.h_start + (u64)n_start * C * H * W), dim4((int)nb, C, w.rows, W),
                                dim4(C * H * W, H * W, W, 1), GDMA_VALUE_FORMAT_FLOAT32),
                    local_f32(local, dim4((int)(ceil_div(C, NPU_NUM) * W * w.rows), W * w.rows, W, 1)), node);
    } else if (data_size == DSIZE_8) {
      // The source strides count the tensor's rows, the local ones the
      // slice's (as the 32-bit path): a slice cut along h is a window of
      // each channel's plane.
      const i32 plane = w.rows * W;
      const u32 lane_bytes = (u32)ceil_div(C, NPU_NUM) * (u32)plane * 4;
      if (C > 0 && w.rows > 0 && W > 0) {
        for (u32 grp = 0; grp * 4 < nb; grp++) {
          const u32 items = nb - grp * 4 < 4 ? nb - grp * 4 : 4;
          for (u32 j = 0; j < items; j++) {
            const u64 src = addr + (u64)W * w.h_start + (u64)(n_start + grp * 4 + j) * C * H * W;
            __tensor_general_move_gen_cmd(src, 0, 1, C, w.rows, W, C * H * W, H * W, W, 1, GDMA_VALUE_FORMAT_INT8,
                                          local + j + grp * lane_bytes, 0, 1, C, w.rows, W, (int)lane_bytes,
                                          plane * 4, W * 4, 4, GDMA_VALUE_FORMAT_INT8, GDMA_VALUE_DIR_S2L, 0, node);
          }
        }
      }
    } else {
      ASSERT(0);
    }
    if (nb > 0 && C > 0 && w.rows > 0 && W > 0) {
      // The slot's items one after another, the window's rows of each channel.
      const i64 e = data_size == DSIZE_8 ? 1 : 4;
      const dev_span_t read = dev_span(addr + (u64)e * ((u64)W * w.h_start + (u64)n_start * C * H * W),
                                       e * w.rows * W, nb, e * C * H * W, C, e * H * W);
      device_check_read(ctx, slot, DEV_NO_TENSOR, nullptr, &read);
    }
    // Not registered as a slice: constants a layer reads from this address,
    // laid out as the slice would be (planes of the window's rows, 8-bit
    // items four to a word).
    if (batch_to_register == 0 && nb > 0 && C > 0 && w.rows > 0 && W > 0) {
      const i64 items = data_size == DSIZE_8 ? (nb + 3) / 4 : nb, pitch = (i64)w.rows * W * 4;
      const i64 item_bytes = lane_rows((local >> 19) % NPU_NUM, (u32)C) * pitch;
      dynamic_context_local_coeff_place(ctx, slot, local, items * item_bytes, C, once != 0, pitch, items, item_bytes);
    }
  }
  if (batch_to_register != 0) coeff_neuron_register(ctx, slot, &rec, &w);
}

void dynamic_load_coeff_winograd_ctrl(dynamic_context_t *ctx, dynamic_pipe_info_t *slot, u32 first_time,
                                      cmd_id_node_t *node) {
  ld_coeff_winograd_rec_t rec;
  dynamic_context_read_record(ctx, &rec, sizeof(rec));
  const u32 once = rec.once;
  if (once != 0 && first_time != 1) return;
  const u32 n = rec.n, C = rec.C;
  const u32 H = ld_coeff_winograd_H(&rec), W = ld_coeff_winograd_W(&rec);
  const u32 winograd_coeff = rec.winograd_coeff, groups = rec.groups, data_size = rec.data_size;
  ASSERT(n == groups);
  ASSERT(winograd_coeff > 0);
  ASSERT(data_size == DSIZE_8);
  const u32 local = rec.local_addr;
  if (groups == 0 || C == 0 || H == 0 || W == 0) return;
  // The block's lanes hold W x H x ceil(C / 64) bytes, and the source lies in
  // the memory messages may name; then its strides fit an int.
  ASSERT((u64)W * H * ceil_div(C, NPU_NUM) <= LOCAL_MEM_SIZE && (u64)W * H * C <= INT32_MAX,
         "winograd block %u x %u x %u in a lane", (unsigned)W, (unsigned)H, (unsigned)C);
  ctrl_check_coeff(ctx, ctx->coeff_base + rec.offset, api_dense(1, groups, C, H, W).hi);
  stride_load(global_view(ctx->coeff_base + rec.offset, dim4((int)groups, (int)C, (int)H, (int)W),
                          dim4((int)(W * H * C), (int)(W * H), (int)W, 1), GDMA_VALUE_FORMAT_INT8),
              local_view(local & 0x7ffff, (int)(local >> 19),
                         dim4((int)ALIGN(W * H * ceil_div(C, NPU_NUM), 128), (int)(W * H), (int)W, 1),
                         GDMA_VALUE_FORMAT_INT8),
              node);
  const dev_span_t read = dev_span(ctx->coeff_base + rec.offset, (i64)groups * C * H * W, 1, 0, 1, 0);
  device_check_read(ctx, slot, DEV_NO_TENSOR, nullptr, &read);
  // Each group's block at its aligned stride, the last one's channels on
  // the rows they take from the start lane.
  const u64 block = ALIGN(W * H * ceil_div(C, NPU_NUM), 128);
  dynamic_context_local_coeff_place(ctx, slot, local,
                                    (i64)((groups - 1) * block + (u64)lane_rows((local >> 19) % NPU_NUM, C) * W * H), C,
                                    once != 0, (i64)W * H, groups, (i64)block);
}

// A move between two packed tensors in device memory copies whole words: it
// takes every word holding one of the slot's items, the last one too when the
// slot starts inside a word (the other items of those words are copied to
// their own places, as their slots copy them).
static void words_of_items(dynamic_batch_pack_t *bp, u32 data_size, u32 n_start, u32 nb) {
  const u32 p = data_size == DSIZE_16 ? 2 : data_size == DSIZE_8 ? 4 : 1;
  if (p > 1 && nb > 0) bp->count = (n_start + nb - 1) / p - n_start / p + 1;
}

// Registers a moved global tensor: the source's geometry, batch n_start + nb
// and `channels` channels, `p` items a word as the move laid them from `at`.
static void register_moved(dynamic_context_t *ctx, u32 dst_id, const dynamic_tensor_info_t *src, u32 n,
                           u32 channels, u32 dtype, u32 p, u64 at) {
  i32 shape[DYNAMIC_MAX_DIMS] = {};
  if ((i32)src->dims > 0) memcpy(shape, src->shape, src->dims * sizeof(i32));
  shape[0] = (i32)n;
  shape[1] = (i32)channels;
  dynamic_tensor_info_t info = {};
  info.id = dst_id;
  info.dims = src->dims;
  info.shape = shape;
  info.elem_num = src->elem_num;
  info.dtype = dtype;
  dynamic_context_global_set_output_info(ctx, &info);
  // (As a store: a tensor that lies elsewhere keeps the layout of its bytes
  // there.)
  global_tensor_node_t *node = global_tensor_node_find(dst_id, ctx->tensor_table);
  if (node != nullptr && node->tensor_array_info == nullptr && (node->addr == 0 || node->addr == at))
    dynamic_context_set_laid(node, p, DYNAMIC_LAID_MOVED);
}

// The bytes every slot of the group's move writes, all the group's items
// (`batches` of `elem`-byte elements) and all rows, from the destination's
// address: checked at the move's first slot, before it moves anything.
static void check_whole_move(u64 dst, u32 elem, i64 batches, i64 C, i64 H, i64 W, u32 dst_channels,
                             u32 channel_offset) {
  if (batches <= 0 || C <= 0 || H <= 0 || W <= 0) return;
  const i64 HW = api_mul(H, W);
  const i64 dims[4] = {batches, C, H, W}, strides[4] = {api_mul(dst_channels, HW), HW, W, 1};
  api_extent_t e = api_strided(elem, 4, dims, strides);
  const i64 start = api_mul(elem, api_mul(channel_offset, HW));
  e.lo += start;
  e.hi += start;
  check_store_extent(dst, e);
}

// A move between two tensors in device memory reads the slot's items, C
// channels and its rows of the source (of s[1] channels) and writes them to
// channels [offset, offset + C) of the destination's.
static void check_neuron_move_window(const dynamic_context_t *ctx, const dynamic_pipe_info_t *slot, u32 src_id,
                                     u32 dst_id, const i32 s[4], u32 C, i32 h_start, i32 rows, u32 dst_channels,
                                     u32 channel_offset) {
  if (slot->n_slice == 0 || C == 0 || rows <= 0 || s[3] <= 0) return;
  move_window_t m;
  move_window_set(&m, 0, slot->n_start, slot->n_slice, items_held(ctx, src_id, s[0]));
  move_window_set(&m, 1, 0, C, s[1]);
  move_window_set(&m, 2, h_start, rows, s[2]);
  move_window_set(&m, 3, 0, s[3], s[3]);
  check_move_window("move", src_id, src_id, &m, 1);
  move_window_set(&m, 1, channel_offset, C, dst_channels);
  check_move_window("move", src_id, dst_id, &m, 1);
}

void dynamic_move_neuron_ctrl(dynamic_context_t *ctx, dynamic_pipe_info_t *slot, u32 first_time,
                              cmd_id_node_t *node) {
  const int itm = ctx->gdma_type == MV_ITM_NEURON;
  // Both records hold the same fields behind their offsets: the source's, and
  // in the intermediate move's record the destination's.
  u64 src_offset, dst_offset = 0;
  mv_neuron_fields_t f;
  if (itm) {
    mv_itm_neuron_rec_t rec;
    dynamic_context_read_record(ctx, &rec, sizeof(rec));
    src_offset = rec.src_offset;
    dst_offset = rec.dst_offset;
    f = rec.f;
  } else {
    mv_output_neuron_rec_t rec;
    dynamic_context_read_record(ctx, &rec, sizeof(rec));
    src_offset = rec.src_offset;
    f = rec.f;
  }
  u64 src = ctx->neuron_base + src_offset;
  const u32 C = f.C, src_id = f.source_id;
  const u32 dst_channels = f.dst_channels, channel_offset = f.channel_offset;
  const u32 dst_id = f.dst_id, data_size = f.data_size;
  u64 dst = itm ? ctx->neuron_base + dst_offset : dynamic_context_get_output_addr(ctx, dst_id);
  dynamic_context_try_get_input_addr(ctx, src_id, &src);
  dynamic_context_try_get_output_addr(ctx, dst_id, &dst);
  const u64 dst_at = dst;
  dynamic_tensor_info_t info;
  i32 s[4];
  table_info_nchw(ctx, src_id, &info, s);
  const i32 H = s[2], W = s[3];
  const u32 gi = group_input_index(ctx, src_id);
  dynamic_row_window_t w;
  slice_row_window(ctx, gi, H, slot->h_index, &w);
  dynamic_batch_pack_t bp;
  dynamic_batch_pack_of(&bp, data_size, slot->n_start, slot->n_slice);
  words_of_items(&bp, data_size, slot->n_start, slot->n_slice);
  // The source lies as the move reads it, all its items (as the loads
  // check theirs): the first slot's move refuses a source a later one would
  // read past the end of memory.
  const i32 src_nchw[4] = {s[0], (i32)C, H, W};
  const u32 p = data_size == DSIZE_16 ? 2 : data_size == DSIZE_8 ? 4 : 1;
  // Whole words of the source's type, from and into tensors laid so.
  check_move_type("move", src_id, data_size, p, info.dtype);
  if (first_time) {
    check_laid(ctx, src_id, 0, NO_PACK_FLAG, data_size, p);
    check_laid(ctx, dst_id, 1, NO_PACK_FLAG, data_size, p);
  }
  ctrl_check_input(ctx, src, laid_out_bytes(src_nchw, p, 4));
  check_neuron_move_window(ctx, slot, src_id, dst_id, s, C, w.h_start, w.rows, dst_channels, channel_offset);
  if (first_time) {
    check_whole_move(dst, 4, word_batches(ctx->group_items, p), C, H, W, dst_channels, channel_offset);
    device_check_window(ctx, dst_id, dst_at, dst_channels, channel_offset, C, ctx->group_items);
  }
  src += 4 * (u64)W * ((u64)H * C * bp.first + w.h_start);
  dst += 4 * (u64)W * ((u64)H * ((u64)dst_channels * bp.first + channel_offset) + w.h_start);
  if (bp.count > 0 && C > 0 && w.rows > 0 && W > 0)
    move_g2g(global_view(src, dim4((int)bp.count, (int)C, w.rows, W), dim4((int)C * H * W, H * W, W, 1),
                         GDMA_VALUE_FORMAT_FLOAT32),
             global_view(dst, dim4((int)bp.count, (int)C, w.rows, W), dim4((int)dst_channels * H * W, H * W, W, 1),
                         GDMA_VALUE_FORMAT_FLOAT32),
             node);
  if (bp.count > 0 && C > 0 && w.rows > 0 && W > 0) {
    const i32 laid[4] = {s[0], (i32)C, H, W};
    const dev_span_t read = dev_span(src, 4 * (i64)w.rows * W, bp.count, 4 * (i64)C * H * W, C, 4 * (i64)H * W);
    const dev_span_t wrote =
        dev_span(dst, 4 * (i64)w.rows * W, bp.count, 4 * (i64)dst_channels * H * W, C, 4 * (i64)H * W);
    device_check_read(ctx, slot, src_id, laid, &read);
    device_check_write(ctx, slot, dst_id, dst_id, &wrote);
  }
  register_moved(ctx, dst_id, &info, slot->n_start + slot->n_slice, dst_channels, data_size, p, dst_at);
}

void dynamic_extend_fold_of(u32 C, u32 H, u32 W, u32 *k, u32 *mode) {
  *k = 1;
  *mode = 0;
  // A channel count without a divisor that brings it under the limit (1 or a
  // large prime) is left unchanged: the search stops at C.
  for (u32 f = 2; f <= C; f++) {
    if (C % f == 0 && C / f <= 65532) {
      *k = f;
      break;
    }
  }
  if (*k == 1) return;
  if ((u64)*k * W <= 65532)
    *mode = 1;
  else if ((u64)*k * H <= 65532)
    *mode = 2;
  else
    *k = 1;
}

void dynamic_move_extend_neuron_ctrl(dynamic_context_t *ctx, dynamic_pipe_info_t *slot, u32 first_time,
                                     cmd_id_node_t *node) {
  mv_itm_extend_neuron_rec_t rec;
  dynamic_context_read_record(ctx, &rec, sizeof(rec));
  u64 src = ctx->neuron_base + rec.src_offset;
  u64 dst = ctx->neuron_base + rec.dst_offset;
  const u64 dst_at = dst;
  const u32 src_id = rec.source_id, channel_offset = rec.channel_offset, dst_id = rec.dst_id;
  const u32 elem_type = rec.elem_type, C = rec.C, dst_channels = rec.dst_channels;
  const u32 store_mode = rec.store_mode;
  dynamic_context_try_get_input_addr(ctx, src_id, &src);
  dynamic_tensor_info_t info;
  i32 s[4];
  table_info_nchw(ctx, src_id, &info, s);
  const i64 H = s[2], W = s[3];
  dynamic_batch_pack_t bp;
  u32 size;
  gdma_value_format_t format;
  if (store_mode == FW_STORE_MODE_2N || store_mode == FW_STORE_MODE_4N) {
    const u32 packed = store_mode == FW_STORE_MODE_2N ? DSIZE_16 : DSIZE_8;
    // Words of packed items: 16-bit items two to a word, 8-bit four; other
    // elements in a packed mode would move as items of another size.
    ASSERT(elem_type == packed, "elements of type %u in store mode %u", (unsigned)elem_type, (unsigned)store_mode);
    dynamic_batch_pack_of(&bp, packed, slot->n_start, slot->n_slice);
    words_of_items(&bp, packed, slot->n_start, slot->n_slice);
    size = 4;
    format = GDMA_VALUE_FORMAT_FLOAT32;
  } else if (store_mode == FW_STORE_MODE_1N) {
    bp.first = slot->n_start;
    bp.count = slot->n_slice;
    size = elem_type == DSIZE_16 ? 2 : elem_type == DSIZE_8 ? 1 : 4;
    format = elem_type == DSIZE_16  ? GDMA_VALUE_FORMAT_INT16
             : elem_type == DSIZE_8 ? GDMA_VALUE_FORMAT_INT8
                                    : GDMA_VALUE_FORMAT_FLOAT32;
  } else {
    ASSERT(0, "Invalid store mode: %d", (int)store_mode);
  }
  // The source lies as the move reads it, all its items.
  const i32 src_nchw[4] = {s[0], (i32)C, s[2], s[3]};
  const u32 p = store_mode == FW_STORE_MODE_2N ? 2 : store_mode == FW_STORE_MODE_4N ? 4 : 1;
  // Elements of the source's type, in the layout the source lies in.
  check_move_type("move", src_id, elem_type, elem_type == DSIZE_16 ? 2 : elem_type == DSIZE_8 ? 4 : 1, info.dtype);
  if (first_time) {
    check_laid(ctx, src_id, 0, NO_PACK_FLAG, elem_type, p);
    check_laid(ctx, dst_id, 1, NO_PACK_FLAG, elem_type, p);
  }
  ctrl_check_input(ctx, src, laid_out_bytes(src_nchw, p, size));
  check_neuron_move_window(ctx, slot, src_id, dst_id, s, C, 0, (i32)H, dst_channels, channel_offset);
  if (first_time) {
    check_whole_move(dst, size, word_batches(ctx->group_items, p), C, H, W, dst_channels, channel_offset);
    device_check_window(ctx, dst_id, dst_at, dst_channels, channel_offset, C, ctx->group_items);
  }
  src += (u64)bp.first * size * H * W * C;
  dst += (u64)size * H * W * ((u64)bp.first * dst_channels + channel_offset);
  if (bp.count > 0 && C > 0 && H > 0 && W > 0) {
    // Each item's C channels whole, one after another.
    const i32 laid[4] = {s[0], (i32)C, s[2], s[3]};
    const dev_span_t read = dev_span(src, (i64)size * C * H * W, bp.count, (i64)size * C * H * W, 1, 0);
    const dev_span_t wrote = dev_span(dst, (i64)size * C * H * W, bp.count, (i64)size * dst_channels * H * W, 1, 0);
    device_check_read(ctx, slot, src_id, laid, &read);
    device_check_write(ctx, slot, dst_id, dst_id, &wrote);
  }
  u32 k, mode;
  dynamic_extend_fold_of(C, (u32)H, (u32)W, &k, &mode);
  const i64 c2 = C / k, h2 = mode == 2 ? H * k : H, w2 = mode == 1 ? W * k : W;
  for (i64 done = 0; done < c2;) {
    const i64 chunk = c2 - done < 65532 ? c2 - done : 65532;
    if (bp.count > 0 && chunk > 0 && h2 > 0 && w2 > 0)
      move_g2g(global_view(src, dim4((int)bp.count, (int)chunk, (int)h2, (int)w2),
                           dim4((int)(C * H * W), (int)(h2 * w2), (int)w2, 1), format),
               global_view(dst, dim4((int)bp.count, (int)chunk, (int)h2, (int)w2),
                           dim4((int)(dst_channels * H * W), (int)(h2 * w2), (int)w2, 1), format),
               node);
    src += (u64)chunk * h2 * w2 * size;
    dst += (u64)chunk * h2 * w2 * size;
    done += chunk;
  }
  register_moved(ctx, dst_id, &info, slot->n_start + slot->n_slice, dst_channels, elem_type, p, dst_at);
}

// L2 SRAM a network's copies may write: the layer scratch alone. Below it
// lie the firmware's own data, the description the run is reading (every
// later group's words with it) and the shape records the run returns; above
// it the engines' static tables, which the platform loads and nothing in the
// firmware writes. A copy anywhere else is refused in the controller, which
// the group's check runs before the group's first command: nothing of the
// group has run when it is. The refusal names the move (its byte in the
// description and its group), its offset and bytes, and the region.
#define G2L2_REFUSAL                                                                                           \
  "LD_G2L2 move at byte %u of the description (group %d): %u bytes to L2 SRAM offset 0x%x; a network's moves " \
  "write only the layer scratch, L2 SRAM offsets 0x%x to 0x%x"
#define G2L2_REFUSAL_ARGS                                                                             \
  (unsigned)(item - ctx->begin), (int)ctx->group_index, (unsigned)count, (unsigned)l2_offset,         \
      (unsigned)(GUARD_L2_SCRATCH_START - L2_SRAM_START_ADDR), (unsigned)(GUARD_L2_SCRATCH_END - L2_SRAM_START_ADDR)

void dynamic_load_g2l2_ctrl(dynamic_context_t *ctx, dynamic_pipe_info_t *slot, u32 first_time,
                            cmd_id_node_t *node) {
  (void)first_time;
  // The move's type word, before its record.
  const u32 item = ctx->cur - 4;
  ld_g2l2_rec_t rec;
  dynamic_context_read_record(ctx, &rec, sizeof(rec));
  const u64 offset = rec.offset;
  const u32 l2_offset = rec.l2_offset, id = rec.id, selector = rec.base_selector, count = rec.byte_count;
  u64 src;
  if (selector == 0)
    src = dynamic_context_get_input_addr(ctx, id);
  else if (selector == 1)
    src = ctx->neuron_base + offset;
  else
    src = ctx->coeff_base + offset;
  // The copy must land inside L2 SRAM, and there in the layer scratch (a copy
  // of no bytes writes nothing).
  ASSERT(l2_offset < L2_SRAM_SIZE && count <= L2_SRAM_SIZE - l2_offset, G2L2_REFUSAL, G2L2_REFUSAL_ARGS);
  if (count == 0) return;
  const u64 at = (u64)L2_SRAM_START_ADDR + l2_offset, end = at + count;
  ASSERT(at >= GUARD_L2_SCRATCH_START && end <= GUARD_L2_SCRATCH_END, G2L2_REFUSAL, G2L2_REFUSAL_ARGS);
  ctrl_check_input(ctx, src, count);
  const dev_span_t read = dev_span(src, count, 1, 0, 1, 0);
  device_check_read(ctx, slot, selector == 0 ? id : DEV_NO_TENSOR, nullptr, &read);
  const dim4_t bytes = dim4(1, 1, 1, (int)count), st = dim4(1, 1, 1, 1);
  move_g2g(global_view(src, bytes, st, GDMA_VALUE_FORMAT_INT8),
           global_view((u64)L2_SRAM_START_ADDR + l2_offset, bytes, st, GDMA_VALUE_FORMAT_INT8), node);
}
