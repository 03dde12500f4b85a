// The run context of one network run: the bounded reader of the description,
// the group header, the tensor, extra and free-pool lists and the slices'
// local lists.
#include "interp/context.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "cmd/cmd_framework.h"
#include "cmd/cmd_guard.h"
#include "cmd/cmd_observer.h"
#include "cmd/local_mem.h"
#include "interp/device_check.h"
#include "interp/fullnet.h"
#include "interp/local_ctrl.h"
#include "runtime/api/dispatch.h"
#include "runtime/hw.h"
#include "runtime/services.h"

// ---- Reading the description ----

// Every read stays inside the copied description: a truncated stream or a
// misframed record fails here instead of reading what lies behind it.
// A word that may alias any record it is copied into or out of.
typedef u32 __attribute__((may_alias)) any_word_t;
// Four such words, copied by one load-multiple and one store-multiple.
typedef struct __attribute__((may_alias)) {
  u32 w[4];
} any_quad_t;

// Copies `bytes` description bytes from `src` to `dst`: word by word when both
// ends and the count are word-aligned (the description is a stream of words,
// so nearly always), through the library otherwise.
static inline void copy_description(void *dst, const void *src, u32 bytes) {
  if ((((uintptr_t)dst | (uintptr_t)src | bytes) & 3u) == 0) {
    any_quad_t *dq = (any_quad_t *)dst;
    const any_quad_t *sq = (const any_quad_t *)src;
    u32 i = 0;
    for (; i < bytes / 16; i++) dq[i] = sq[i];
    any_word_t *d = (any_word_t *)dst;
    const any_word_t *s = (const any_word_t *)src;
    for (i *= 4; i < bytes / 4; i++) d[i] = s[i];
  } else {
    memcpy(dst, src, bytes);
  }
}

// (Inline in each reader: records are read some 600 times a group's first run.)
static inline __attribute__((always_inline)) void take_bytes(dynamic_context_t *ctx, void *dst, u32 bytes) {
  ASSERT(bytes <= ctx->end - ctx->cur, "description read of %u bytes at 0x%x past its end 0x%x",
         (unsigned)bytes, (unsigned)ctx->cur, (unsigned)ctx->end);
  if (bytes > 0 && dst != nullptr) copy_description(dst, hw_ptr(ctx->cur, bytes), bytes);
  ctx->cur += bytes;
}

u32 dynamic_context_read_u32(dynamic_context_t *ctx) { return dynamic_context_read_u32_inline(ctx); }

// Anything but an aligned word inside the description goes through the
// bounded copy and its assertion.
u32 dynamic_context_read_u32_slow(dynamic_context_t *ctx) {
  u32 v;
  take_bytes(ctx, &v, 4);
  return v;
}

u64 dynamic_context_read_u64(dynamic_context_t *ctx) {
  u32 lo = dynamic_context_read_u32(ctx);
  u32 hi = dynamic_context_read_u32(ctx);
  return (u64)hi << 32 | lo;
}

void dynamic_context_read_bytes(dynamic_context_t *ctx, void *dst, u32 bytes) { take_bytes(ctx, dst, bytes); }

void dynamic_context_skip(dynamic_context_t *ctx, u32 bytes) { take_bytes(ctx, nullptr, bytes); }

void dynamic_context_require_words(const dynamic_context_t *ctx, u64 count, u32 words_each) {
  const u64 left = (ctx->end - ctx->cur) / 4;
  ASSERT(count * words_each <= left, "%llu items of %u words, %llu words left in the description",
         (unsigned long long)count, (unsigned)words_each, (unsigned long long)left);
}

u32 dynamic_context_word_at(const dynamic_context_t *ctx, u32 addr) {
  ASSERT(addr >= ctx->begin && addr < ctx->end && ctx->end - addr >= 4,
         "description word at 0x%x outside the description", (unsigned)addr);
  u32 v;
  memcpy(&v, hw_ptr(addr, 4), 4);
  return v;
}

// The bounded reads of a record: its length word, then that many bytes, the
// bytes past its length zeroed.
static __attribute__((noinline)) void read_record_bounded(dynamic_context_t *ctx, void *record, u32 size) {
  const u32 length = dynamic_context_read_u32(ctx);
  ASSERT_AS("dynamic_context_read_record", length <= size, "record of %u bytes, at most %u", (unsigned)length,
            (unsigned)size);
  take_bytes(ctx, record, length);
  // The bytes past the record's length read as zero.
  if ((((uintptr_t)record | length | size) & 3u) == 0) {
    any_word_t *w = (any_word_t *)record;
    for (u32 i = length / 4; i < size / 4; i++) w[i] = 0;
  } else {
    memset((u8 *)record + length, 0, size - length);
  }
}

void dynamic_context_read_record(dynamic_context_t *ctx, void *record, u32 size) {
  // (Nearly every record: whole words sent whole, its length its size, all
  // inside the description; its words copied at once, the length word and
  // the record bounded together. The rest take the bounded reads, which
  // refuse what this passes on.)
  const u32 at = ctx->cur;
  if ((((uintptr_t)record | at | size) & 3u) == 0 && size != 0 && ctx->end - at >= 4 &&
      *(const any_word_t *)hw_ptr(at, 4) == size && ctx->end - at - 4 >= size) {
    ctx->cur = at + 4 + size;
    any_word_t *d = (any_word_t *)record;
    const any_word_t *s = (const any_word_t *)hw_ptr(at + 4, size);
    const any_word_t *const quads_end = s + (size / 16) * 4, *const end = s + size / 4;
    for (; s != quads_end; s += 4, d += 4) *(any_quad_t *)d = *(const any_quad_t *)s;
    for (; s != end; s++, d++) *d = *s;
    return;
  }
  read_record_bounded(ctx, record, size);
}

void dynamic_context_group_slice(const dynamic_context_t *ctx, u32 i, dynamic_group_slice_t *out) {
  ASSERT(i < ctx->group_in_num);
  const u32 at = ctx->slice_records + i * (u32)sizeof(dynamic_group_slice_t);
  ASSERT(at >= ctx->begin && at < ctx->end && ctx->end - at >= sizeof(*out),
         "slice record at 0x%x outside the description", (unsigned)at);
  copy_description(out, hw_ptr(at, sizeof(*out)), sizeof(*out));
}

// ---- Global tensor records ----

global_tensor_head_t *global_tensor_head_create(void) {
  global_tensor_head_t *head = (global_tensor_head_t *)calloc(1, sizeof(global_tensor_head_t));
  ASSERT(head != nullptr);
  return head;
}

global_tensor_node_t *global_tensor_node_find(u32 id, const global_tensor_head_t *head) {
  for (global_tensor_node_t *n = head->first; n != nullptr; n = n->next)
    if ((n->key >> 16) == id) return n;
  return nullptr;
}

global_tensor_node_t *global_tensor_node_pick(global_tensor_head_t *head, u32 id) {
  for (global_tensor_node_t **link = &head->first; *link != nullptr; link = &(*link)->next) {
    if (((*link)->key >> 16) == id) {
      global_tensor_node_t *n = *link;
      *link = n->next;
      n->next = nullptr;
      return n;
    }
  }
  return nullptr;
}

void assign_node_info(global_tensor_node_t *node, const dynamic_tensor_info_t *info, int owns_host_data) {
  if (info == nullptr) {
    node->dtype = 0;
    node->dims = 0;
    node->tensor_array_info = nullptr;
    node->elem_num = 0;
    node->laid = 0;
    node->written = 0;
    return;
  }
  // The shape arrays hold eight dims; more cannot be represented.
  ASSERT(info->dims <= DYNAMIC_MAX_DIMS, "tensor %u has %u dims", (unsigned)info->id, (unsigned)info->dims);
  node->dtype = info->dtype;
  node->dims = info->dims;
  node->elem_num = info->elem_num;
  node->laid = info->laid;
  node->written = 1;
  if ((i32)info->dims > 0 && info->shape != nullptr && info->shape != node->shape)
    memcpy(node->shape, info->shape, info->dims * sizeof(i32));
  if (info->addr != 0) node->addr = info->addr;
  if (node->host_data != info->host_data) {
    if (owns_host_data) free(node->host_data);
    node->host_data = info->host_data;
  }
  if (node->tensor_array_info == nullptr)
    node->tensor_array_info = info->tensor_array_info;
  else
    ASSERT_FS(node->tensor_array_info == info->tensor_array_info);
}

global_tensor_node_t *global_tensor_node_push_front_info(global_tensor_head_t *head, u32 key,
                                                         const dynamic_tensor_info_t *info,
                                                         global_tensor_head_t *pool, int owns_host_data) {
  global_tensor_node_t *node = global_tensor_node_pick(head, key >> 16);
  if (node == nullptr) {
    if (pool != nullptr && pool->first != nullptr) {
      node = pool->first;
      pool->first = node->next;
      // A pooled record's host data was released when it was retired.
    } else {
      node = (global_tensor_node_t *)malloc(sizeof(global_tensor_node_t));
      ASSERT(node != nullptr);
    }
    // Field by field: a clear of the record would be a library call per tensor.
    node->key = key;
    node->dtype = 0;
    node->addr = 0;
    node->dims = 0;
    for (u32 i = 0; i < DYNAMIC_MAX_DIMS; i += 2) node->shape[i] = node->shape[i + 1] = 0;
    node->host_data = nullptr;
    node->tensor_array_info = nullptr;
    node->elem_num = 0;
    node->next = nullptr;
  }
  assign_node_info(node, info, owns_host_data);
  node->next = head->first;
  head->first = node;
  return node;
}

static void info_of_node(global_tensor_node_t *n, dynamic_tensor_info_t *info) {
  info->dims = n->dims;
  info->dtype = n->dtype;
  info->elem_num = n->elem_num;
  info->laid = n->laid;
  info->tensor_array_info = n->tensor_array_info;
  info->shape = n->shape;
  info->host_data = n->host_data;
  if (n->addr != 0) info->addr = n->addr;
}

int global_tensor_node_find_info(const global_tensor_head_t *head, dynamic_tensor_info_t *info) {
  global_tensor_node_t *n = global_tensor_node_find(info->id, head);
  if (n == nullptr) return 0;
  info_of_node(n, info);
  return 1;
}

global_tensor_node_t *global_tensor_node_try_set_info(global_tensor_head_t *head,
                                                      const dynamic_tensor_info_t *info, int owns_host_data) {
  global_tensor_node_t *n = global_tensor_node_find(info->id, head);
  if (n != nullptr) assign_node_info(n, info, owns_host_data);
  return n;
}

global_tensor_node_t *global_tensor_node_set_info(global_tensor_head_t *head, const dynamic_tensor_info_t *info,
                                                  int owns_host_data) {
  global_tensor_node_t *n = global_tensor_node_find(info->id, head);
  if (n == nullptr) {
    fw_log(0, "Cannot find global tensor id %d when set global tensor shape\n", (int)info->id);
    ASSERT(0);
  }
  assign_node_info(n, info, owns_host_data);
  return n;
}

// The borrower's copy of a host-data pointer that its owner is releasing.
static void forget_borrowed(global_tensor_head_t *borrower, void *host_data) {
  if (borrower == nullptr || host_data == nullptr) return;
  for (global_tensor_node_t *n = borrower->first; n != nullptr; n = n->next)
    if (n->host_data == host_data) n->host_data = nullptr;
}

void global_tensor_list_recycle(global_tensor_head_t *head, const u32 *ids, u32 count,
                                global_tensor_head_t *pool, global_tensor_head_t *borrower) {
  global_tensor_node_t **link = &head->first;
  while (*link != nullptr) {
    global_tensor_node_t *n = *link;
    const u32 id = n->key >> 16;
    u32 consumers = n->key & 0xffff;
    if (consumers != CONSUME_NET_INPUT && consumers != CONSUME_NET_OUTPUT) {
      for (u32 i = 0; i < count; i++)
        if (ids[i] == id && consumers > 0) consumers--;
      n->key = id << 16 | consumers;
      if (consumers == 0) {
        *link = n->next;
        forget_borrowed(borrower, n->host_data);
        free(n->host_data);
        n->host_data = nullptr;
        n->addr = 0;
        n->next = pool->first;
        pool->first = n;
        continue;
      }
    }
    link = &n->next;
  }
}

void global_tensor_node_destroy(global_tensor_head_t *head, int free_host_data) {
  if (head == nullptr) return;
  global_tensor_node_t *n = head->first;
  while (n != nullptr) {
    global_tensor_node_t *next = n->next;
    if (free_host_data) free(n->host_data);
    free(n);
    n = next;
  }
  free(head);
}

// ---- Shape helpers ----

int is_null_tensor(const dynamic_tensor_info_t *info) {
  for (u32 i = 0; i < info->dims && i < DYNAMIC_MAX_DIMS; i++)
    if (info->shape[i] == 0) return 1;
  return 0;
}

void get_shape_dim4(const dynamic_tensor_info_t *info, i32 *dst) {
  const u32 dims = info->dims > DYNAMIC_MAX_DIMS ? DYNAMIC_MAX_DIMS : info->dims;
  for (u32 i = 0; i < dims && i < 4; i++) dst[i] = info->shape[i];
  for (u32 i = 4; i < dims; i++) dst[3] *= info->shape[i];
}

void assign_shape_by_dim(const dynamic_tensor_info_t *info, i32 *dst, int n) {
  const int dims = info->dims > DYNAMIC_MAX_DIMS ? DYNAMIC_MAX_DIMS : (int)info->dims;
  if (dims <= n) {
    for (int i = 0; i < n; i++) dst[i] = i < dims ? info->shape[i] : 1;
    return;
  }
  for (int i = 0; i < n; i++) dst[i] = info->shape[i];
  for (int i = n; i < dims; i++) dst[n - 1] *= info->shape[i];
}

u64 get_tensor_element_num(const dynamic_tensor_info_t *info) {
  u64 count = 1;
  for (u32 i = 0; i < info->dims && i < DYNAMIC_MAX_DIMS; i++)
    if (info->shape[i] >= 0) count *= (u64)info->shape[i];
  return count;
}

// ---- Device-memory extents of global tensors ----

i64 dynamic_tensor_least_bytes(u32 dims, const i32 *shape, u32 dtype, u32 batch_align) {
  const u32 rank = dims < DYNAMIC_MAX_DIMS ? dims : DYNAMIC_MAX_DIMS;
  i64 rest = 1;
  for (u32 i = 0; i < rank; i++) {
    if (shape[i] <= 0) return 0;
    if (i > 0) rest = api_mul(rest, shape[i]);
  }
  // The batch in whole groups of its store mode, as every handler sizes it
  // (api_tensor's bytes, in line: every extent here is above 0, the batch
  // below 2^31, so its groups round up without a cap, and the product is
  // capped as there).
  const i64 mask = batch_align == 4 ? 3 : batch_align == 2 ? 1 : 0;
  const i64 items = ((rank > 0 ? (i64)shape[0] : 1) + mask) & ~mask;
  return api_mul(api_mul(rest, items), ctrl_elem_bytes(dtype));
}

void dynamic_tensor_check_global(const dynamic_tensor_info_t *info, u32 batch_align) {
  if (info->addr == 0 || info->tensor_array_info != nullptr || (info->shape == nullptr && info->dims > 0)) return;
  const i64 bytes = dynamic_tensor_least_bytes(info->dims, info->shape, info->dtype, batch_align);
  ASSERT(api_global_fits(info->addr, api_dense(1, bytes)), "tensor %u at 0x%x%08x, %u dims, type %u, bytes 0 to %d",
         (unsigned)info->id, (unsigned)(info->addr >> 32), (unsigned)info->addr, (unsigned)info->dims,
         (unsigned)info->dtype, (int)api_clamp_int(bytes));
}

void dynamic_context_check_output(const dynamic_context_t *ctx, const dynamic_tensor_info_t *out, const i32 *shape,
                                  u32 dims) {
  if (out->tensor_array_info != nullptr) return;
  ctrl_check_output(ctx, out->addr,
                    ctrl_tensor_bytes(ctx->middle_value->data_size, shape, dims, ctrl_out_batch_align(ctx)));
}

// ---- Operands of a global controller ----

u32 ctrl_elem_bytes(u32 dtype) { return dtype == DSIZE_FP32 || dtype == DSIZE_INT32 ? 4 : dtype == DSIZE_16 ? 2 : 1; }

i64 ctrl_bytes(u32 elem_bytes, i64 count) { return count < 0 ? API_EXTENT_CAP : api_mul(elem_bytes, count); }

i64 ctrl_tensor_bytes(u32 dtype, const i32 *shape, u32 dims, u32 batch_align) {
  if (shape == nullptr) return 0;
  for (u32 i = 0; i < dims && i < DYNAMIC_MAX_DIMS; i++)
    if (shape[i] < 0) return API_EXTENT_CAP;
  return dynamic_tensor_least_bytes(dims, shape, dtype, batch_align);
}

static u32 batch_align_of(u32 data_size, u32 store_mode) {
  if (data_size == DSIZE_8 && store_mode == FW_STORE_MODE_4N) return 4;
  if (data_size == DSIZE_16 && store_mode == FW_STORE_MODE_2N) return 2;
  return 1;
}

u32 ctrl_out_batch_align(const dynamic_context_t *ctx) {
  return batch_align_of(ctx->middle_value->data_size, ctx->middle_value->outtensor_store_mode);
}

u32 ctrl_in_batch_align(const dynamic_context_t *ctx) {
  return batch_align_of(ctx->middle_value->data_size, ctx->middle_value->intensor_store_mode);
}

// ---- Element types the tables hold ----
//
// The invariant: every byte a command writes lies in a region the
// description gives its layer, sized by the tensor's own type. A global
// layer's output type is its input's (a layer that moves elements as they
// lie), its header's when its kernel is picked by the header's data size
// (and then its inputs hold that size), or the one its record names for the
// layers that convert or mix types. An input whose type contradicts what
// the layer reads it as is refused before the layer's first command, the
// refusal naming the layer, the tensor and both types. 4-byte types agree
// with each other: float and int32 words move and are checked alike.

static int is_word_dtype(u32 dtype) { return dtype == DSIZE_FP32 || dtype == DSIZE_INT32; }

// Elements of `a` and `b` are read and moved alike.
static int same_elements(u32 a, u32 b) { return a == b || (is_word_dtype(a) && is_word_dtype(b)); }

u32 ctrl_layer_input_dtype(const dynamic_context_t *ctx, const dynamic_tensor_info_t *in) {
  const u32 data_size = ctx->middle_value->data_size;
  ASSERT(same_elements(in->dtype, data_size), "layer %u: tensor %u holds data type %u, the layer's data size is %u",
         (unsigned)ctx->layer_type, (unsigned)in->id, (unsigned)in->dtype, (unsigned)data_size);
  return in->dtype;
}

void ctrl_kernel_input(const dynamic_context_t *ctx, const dynamic_tensor_info_t *in) {
  if (in->addr != 0 && in->tensor_array_info == nullptr) ctrl_layer_input_dtype(ctx, in);
}

void ctrl_float_kernel_input(const dynamic_context_t *ctx, const dynamic_tensor_info_t *in) {
  ctrl_kernel_input(ctx, in);
  ASSERT(in->addr == 0 || in->tensor_array_info != nullptr || in->dtype == DSIZE_FP32,
         "layer %u reads tensor %u of data type %u as floats", (unsigned)ctx->layer_type, (unsigned)in->id,
         (unsigned)in->dtype);
}

void ctrl_typed_input(const dynamic_context_t *ctx, const dynamic_tensor_info_t *in, u32 dtype) {
  if (in->addr == 0 || in->tensor_array_info != nullptr) return;
  ASSERT(same_elements(in->dtype, dtype), "layer %u: tensor %u holds data type %u, the layer reads data type %u",
         (unsigned)ctx->layer_type, (unsigned)in->id, (unsigned)in->dtype, (unsigned)dtype);
}

u32 ctrl_moved_dtype(const dynamic_context_t *ctx, const dynamic_tensor_info_t *in) {
  const u32 data_size = ctx->middle_value->data_size;
  // A tensor array or a tensor placed nowhere moves nothing of its own.
  if (in->addr == 0 || in->tensor_array_info != nullptr)
    return is_word_dtype(data_size) && is_word_dtype(in->dtype) ? in->dtype : data_size;
  return ctrl_layer_input_dtype(ctx, in);
}

// The four checks differ only in their name, which the refusal shows.
#define CTRL_CHECK_OPERAND(what)                                                                                \
  ASSERT(bytes <= 0 || api_global_fits(addr, api_dense(1, bytes)), what " at 0x%x%08x, %d bytes",               \
         (unsigned)(addr >> 32), (unsigned)addr, (int)api_clamp_int(bytes))

// Record scratch areas are parts of one scratch the layer lays out: they are
// not compared with each other. A scratch field of its own and the message's
// scratch are compared with every other operand written.
enum { WRITTEN_OUTPUT, WRITTEN_SCRATCH, WRITTEN_SCRATCH_FIELD, WRITTEN_MESSAGE_SCRATCH };

// A written operand met by a check: compared with every one met before it
// in this layer (but a record scratch area with another), then kept. The
// list holds every operand a layer writes: a layer that met more would
// compare its later operands with none, so it is refused.
static void note_written(const dynamic_context_t *ctx, u64 addr, i64 bytes, u32 kind) {
  if (bytes <= 0) return;
  const api_extent_t e = api_dense(1, bytes);
  for (u32 i = 0; i < ctx->written_num; i++) {
    ctrl_written_t *w = &ctx->written[i];
    if (w->kind == kind && w->addr == addr) {
      if (bytes > w->bytes) w->bytes = bytes;
      guard_write_bound_set(i, addr, (u64)w->bytes);
      return;
    }
    if (w->kind == WRITTEN_SCRATCH && kind == WRITTEN_SCRATCH) continue;
    ASSERT(api_apart(w->addr, api_dense(1, w->bytes), addr, e), "layer %u writes 0x%x%08x (%d bytes) and 0x%x%08x (%d bytes)",
           (unsigned)ctx->layer_type, (unsigned)(w->addr >> 32), (unsigned)w->addr, (int)api_clamp_int(w->bytes),
           (unsigned)(addr >> 32), (unsigned)addr, (int)api_clamp_int(bytes));
  }
  ASSERT(ctx->written_num < CTRL_WRITTEN_MAX, "layer %u writes more than %u operands", (unsigned)ctx->layer_type,
         (unsigned)CTRL_WRITTEN_MAX);
  device_check_global_write(ctx, addr, bytes);
  guard_write_bound_set(ctx->written_num, addr, (u64)bytes);
  ctx->written[ctx->written_num++] = {addr, bytes, kind};
}

void ctrl_check_input(const dynamic_context_t *, u64 addr, i64 bytes) { CTRL_CHECK_OPERAND("input"); }
void ctrl_check_output(const dynamic_context_t *ctx, u64 addr, i64 bytes) {
  CTRL_CHECK_OPERAND("output");
  note_written(ctx, addr, bytes, WRITTEN_OUTPUT);
}
void ctrl_check_coeff(const dynamic_context_t *, u64 addr, i64 bytes) { CTRL_CHECK_OPERAND("coefficient"); }
void ctrl_check_scratch(const dynamic_context_t *ctx, u64 addr, i64 bytes) {
  CTRL_CHECK_OPERAND("scratch");
  note_written(ctx, addr, bytes, WRITTEN_SCRATCH);
}

void ctrl_check_scratch_field(const dynamic_context_t *ctx, u64 addr, i64 bytes) {
  CTRL_CHECK_OPERAND("scratch");
  note_written(ctx, addr, bytes, WRITTEN_SCRATCH_FIELD);
}

void ctrl_check_message_scratch(const dynamic_context_t *ctx, i64 bytes, int arm_reads) {
  const u64 addr = ctx->scratch_addr;
  if (addr >= DTCM_SCRATCH_START && addr < DTCM_SCRATCH_START + DTCM_SCRATCH_SIZE &&
      bytes <= (i64)(DTCM_SCRATCH_START + DTCM_SCRATCH_SIZE - addr))
    return;
  CTRL_CHECK_OPERAND("message scratch");
  ASSERT(!arm_reads || bytes <= 0 || (addr < CTRL_ARM_WINDOW_END && (u64)bytes <= CTRL_ARM_WINDOW_END - addr),
         "message scratch at 0x%x%08x, %d bytes, past the ARM's window", (unsigned)(addr >> 32), (unsigned)addr,
         (int)api_clamp_int(bytes));
  note_written(ctx, addr, bytes, WRITTEN_MESSAGE_SCRATCH);
}

// ---- Life of the context ----

void dynamic_context_init(dynamic_context_t *ctx, u32 description, u32 description_bytes, u64 addr_boundary,
                          u64 neuron_base, u64 coeff_base) {
  memset(ctx, 0, sizeof(*ctx));
  ctx->cur = description;
  ctx->begin = description;
  ctx->end = description + description_bytes;
  ctx->addr_boundary = addr_boundary;
  ctx->neuron_base = neuron_base;
  ctx->coeff_base = coeff_base;
  ctx->bridge_addr = DTCM_SCRATCH_START;
  ctx->dtcm_size = DTCM_SCRATCH_SIZE;
  ctx->tensor_table = global_tensor_head_create();
  ctx->extra_table = global_tensor_head_create();
  ctx->free_pool = global_tensor_head_create();
}

static u32 *read_ids(dynamic_context_t *ctx, u32 count) {
  if (count == 0) return nullptr;
  u32 *ids = (u32 *)malloc(count * sizeof(u32));
  ASSERT(ids != nullptr);
  for (u32 i = 0; i < count; i++) ids[i] = dynamic_context_read_u32(ctx) & 0xffff;
  return ids;
}

void dynamic_context_set_io_tensors(dynamic_context_t *ctx, u32 input_num, dynamic_io_tensor_t *inputs,
                                    u32 output_num, dynamic_io_tensor_t *outputs) {
  ctx->input_ids = read_ids(ctx, input_num);
  ctx->output_ids = read_ids(ctx, output_num);
  ctx->input_num = input_num;
  ctx->inputs = inputs;
  ctx->output_num = output_num;
  ctx->outputs = outputs;
  for (u32 i = 0; i < output_num; i++) {
    dynamic_tensor_info_t info = {};
    info.id = ctx->output_ids[i];
    info.addr = outputs[i].addr;
    info.dtype = outputs[i].dtype;
    dynamic_context_tensor_push_front(ctx, info.id << 16 | CONSUME_NET_OUTPUT, &info);
    // (What the message's conversion reads; 0 where it converts nothing.)
    dynamic_context_set_laid(ctx->tensor_table->first, outputs[i].packing, DYNAMIC_LAID_NET_OUTPUT);
  }
  for (u32 i = 0; i < input_num; i++) {
    i32 shape[DYNAMIC_MAX_DIMS];
    ASSERT(inputs[i].dims <= DYNAMIC_MAX_DIMS);
    memcpy(shape, inputs[i].shape, sizeof(shape));
    dynamic_tensor_info_t info = {};
    info.id = ctx->input_ids[i];
    info.addr = inputs[i].addr;
    info.dtype = inputs[i].dtype;
    info.dims = inputs[i].dims;
    info.shape = shape;
    info.elem_num = inputs[i].elem_num;
    dynamic_context_tensor_push_front(ctx, info.id << 16 | CONSUME_NET_INPUT, &info);
    // (The run's 4N copy packs its bytes four a word; an input read as it
    // lies is not known, nor held to 1N where given so.)
    dynamic_context_set_laid(ctx->tensor_table->first, inputs[i].packing == 4 ? 4u : 0u, DYNAMIC_LAID_NET_INPUT);
  }
}

void dynamic_context_group_begin(dynamic_context_t *ctx) {
  ctx->group_at = ctx->cur;
  // Extra list.
  const u32 extra_num = dynamic_context_read_u32(ctx);
  dynamic_context_require_words(ctx, extra_num, 1);
  for (u32 i = 0; i < extra_num; i++) dynamic_context_extra_push_front(ctx, dynamic_context_read_u32(ctx), nullptr);
  // Group header.
  dynamic_group_info_t header;
  dynamic_context_read_bytes(ctx, &header, sizeof(header));
  ctx->ts_num = header.ts_num;
  ctx->split_num = header.split_num;
  ctx->n_slice = header.n_slice;
  ctx->group_in_num = header.group_in_num;
  ctx->new_tensor_num = header.new_tensor_num;
  ctx->is_h_split = header.flags & DYNAMIC_GROUP_FLAG_H_SPLIT;
  ctx->stage_num = header.stage_num;
  if (header.flags & DYNAMIC_GROUP_FLAG_LONG_NSLICE) ctx->n_slice = dynamic_context_read_u32(ctx);
  // Group inputs.
  if (!ctx->is_h_split) {
    ctx->slice_records = 0;
    if (ctx->group_in_num > ctx->id_buffer_capacity) {
      free(ctx->id_buffer);
      ctx->id_buffer = (u32 *)malloc(ctx->group_in_num * sizeof(u32));
      ASSERT(ctx->id_buffer != nullptr);
      ctx->id_buffer_capacity = ctx->group_in_num;
    }
    // Ids are read into the buffer (not pointed at in L2 SRAM) so that their
    // reads stay bounded and aligned.
    for (u32 i = 0; i < ctx->group_in_num; i++) ctx->id_buffer[i] = dynamic_context_read_u32(ctx) & 0xffff;
  } else {
    ctx->slice_records = ctx->cur;
    dynamic_context_skip(ctx, ctx->group_in_num * (u32)sizeof(dynamic_group_slice_t));
    if (ctx->group_in_num > ctx->id_buffer_capacity) {
      free(ctx->id_buffer);
      ctx->id_buffer = (u32 *)malloc(ctx->group_in_num * sizeof(u32));
      ASSERT(ctx->id_buffer != nullptr);
      ctx->id_buffer_capacity = ctx->group_in_num;
    }
    for (u32 i = 0; i < ctx->group_in_num; i++) {
      dynamic_group_slice_t s;
      dynamic_context_group_slice(ctx, i, &s);
      ctx->id_buffer[i] = s.id;
    }
  }
  ctx->group_in_ids = ctx->id_buffer;
  // New-tensor keys.
  for (u32 i = 0; i < ctx->new_tensor_num; i++) dynamic_context_tensor_push_front(ctx, dynamic_context_read_u32(ctx), nullptr);
  // Split table.
  ctx->split_table = ctx->cur;
  dynamic_context_skip(ctx, ctx->split_num * 4);
  device_check_group_begun(ctx);
}

void dynamic_context_group_end(dynamic_context_t *ctx) {
  if ((i32)ctx->group_num >= 0 && ctx->group_index >= 0)
    global_tensor_list_recycle(ctx->tensor_table, ctx->group_in_ids, ctx->group_in_num, ctx->free_pool,
                               ctx->extra_table);
}

int dynamic_context_next_group(dynamic_context_t *ctx) {
  if (ctx->group_num == 0 && ctx->group_index == 0) {
    ctx->group_num = dynamic_context_read_u32(ctx);
    ctx->group_index = -1;
  }
  dynamic_context_group_end(ctx);
  ctx->group_in_num = 0;
  ctx->group_index++;
  if (ctx->group_index < (i32)ctx->group_num) {
    dynamic_context_group_begin(ctx);
    return 1;
  }
  device_check_outputs_returned(ctx);
  dynamic_context_destroy(ctx);
  return 0;
}

void dynamic_context_assign_final_outputs(dynamic_context_t *ctx) {
  for (u32 i = 0; i < ctx->output_num; i++) {
    dynamic_tensor_info_t info = {};
    info.id = ctx->output_ids[i];
    dynamic_context_tensor_find_info(ctx, &info);
    dynamic_io_tensor_t *out = &ctx->outputs[i];
    out->dims = info.dims;
    out->dtype = info.dtype;
    for (u32 d = 0; d < info.dims && d < DYNAMIC_MAX_DIMS; d++) out->shape[d] = (u32)info.shape[d];
    out->elem_num = info.elem_num;
  }
}

void dynamic_context_destroy(dynamic_context_t *ctx) {
  dynamic_context_assign_final_outputs(ctx);
  free(ctx->input_ids);
  free(ctx->output_ids);
  ctx->input_ids = ctx->output_ids = nullptr;
  // The extra table borrows host data; the tensor table and the pool own theirs.
  global_tensor_node_destroy(ctx->extra_table, 0);
  global_tensor_node_destroy(ctx->tensor_table, 1);
  global_tensor_node_destroy(ctx->free_pool, 1);
  ctx->extra_table = ctx->tensor_table = ctx->free_pool = nullptr;
  free(ctx->id_buffer);
  ctx->id_buffer = nullptr;
  ctx->id_buffer_capacity = 0;
  tensor_array_info_t *ta = ctx->owned_arrays;
  while (ta != nullptr) {
    tensor_array_info_t *next = ta->owned_next;
    free(ta->tensors);
    free(ta);
    ta = next;
  }
  ctx->owned_arrays = nullptr;
  dynamic_context_local_values_forget(ctx);
  device_check_run_end(ctx);
}

int dynamic_context_is_global(const dynamic_context_t *ctx) { return ctx->ts_num == 1; }

// ---- Tensor references ----

// ---- Store modes between writers and readers ----
//
// The invariant: a tensor of 8-bit (16-bit) items is read in the layout its
// writer laid it, 4N (2N) or one item an element: a global layer reads each
// input in its header's store mode, a local load or move as its record takes
// it, the message's conversion of a net output 4N or 1N. The table record's
// `laid` keeps what the newest writer laid (context.h, "Layouts in device
// memory"); a reader of another layout is refused before its first command.
// 32-bit types have one layout: nothing to compare.

// What the message's conversion of net output `id` reads (0: none).
static u32 output_packing(const dynamic_context_t *ctx, u32 id) {
  for (u32 i = 0; i < ctx->output_num; i++)
    if (ctx->output_ids[i] == id) return ctx->outputs[i].packing;
  return 0;
}

void dynamic_context_set_laid(global_tensor_node_t *n, u32 items, u32 whose) {
  if (dynamic_laid_whose(n->laid) == DYNAMIC_LAID_NET_OUTPUT && dynamic_laid_items(n->laid) == items && items != 0)
    return;
  n->laid = items == 0 ? 0u : items | whose << 8;
}

u32 dynamic_context_laid(const dynamic_context_t *ctx, u32 id, int writes, u32 *whose) {
  *whose = DYNAMIC_LAID_UNKNOWN;
  const global_tensor_node_t *n = global_tensor_node_find(id, ctx->tensor_table);
  u32 laid = n != nullptr ? n->laid : 0u;
  if (writes) {
    // A writer is held to what the message's conversion reads, or else to
    // what an earlier local store laid: a later reader takes the tensor
    // whole, in one layout.
    const u32 want = output_packing(ctx, id);
    if (want != 0) laid = want | DYNAMIC_LAID_NET_OUTPUT << 8;
    if (dynamic_laid_whose(laid) != DYNAMIC_LAID_NET_OUTPUT && dynamic_laid_whose(laid) != DYNAMIC_LAID_STORED)
      return 0;
  }
  *whose = dynamic_laid_whose(laid);
  return dynamic_laid_items(laid);
}

static const char *packing_name(u32 packing) { return packing == 4 ? "4N" : packing == 2 ? "2N" : "1N"; }

static void __attribute__((noinline)) refuse_packing(const dynamic_context_t *ctx, const char *does, u32 id, u32 mode,
                                                     u32 packing, u32 laid, const char *how) {
  ASSERT(0, "group %d: layer %u %s tensor %u in store mode %u (%s), must be %s %s", (int)ctx->group_index,
         (unsigned)ctx->layer_type, does, (unsigned)id, (unsigned)mode, packing_name(packing), packing_name(laid), how);
}

// The layout a global layer's kernel takes 8-bit (16-bit) data in: its
// header's store mode, but a conversion between float and 8-bit runs kernels
// that write (read) the 8-bit side 4N whatever the header says.
static u32 global_packing(const dynamic_context_t *ctx, u32 dtype, u32 store_mode) {
  if (ctx->layer_type == DYNAMIC_LAYER_DTYPE_CONVERT && dtype == DSIZE_8) return 4u;
  return ctrl_packing_of(dtype, store_mode);
}

// Items packed in words (`packing` 2 or 4) lie in whole words: at an address
// off the word grid the engines would take other items' bytes (or a
// word-batch's padding items) as an item's.
static void packed_at_words(const dynamic_context_t *ctx, const char *does, u32 id, u64 addr, u32 packing) {
  ASSERT(packing < 2 || (addr & 3) == 0, "group %d: layer %u %s tensor %u of %u items a word at 0x%x%08x, must be a multiple of 4",
         (int)ctx->group_index, (unsigned)ctx->layer_type, does, (unsigned)id, (unsigned)packing,
         (unsigned)(addr >> 32), (unsigned)addr);
}

void ctrl_check_output_packing(const dynamic_context_t *ctx, u32 id, u32 packing) {
  const u32 want = output_packing(ctx, id);
  if (want != 0 && packing != want)
    refuse_packing(ctx, "writes", id, ctx->middle_value->outtensor_store_mode, packing, want,
                   "as the message's conversion of the net output reads it");
}

void dynamic_context_unpack_neuron_tensor(dynamic_context_t *ctx, dynamic_tensor_info_t *info, int is_output) {
  dynamic_neuron_ref_t ref;
  dynamic_context_read_bytes(ctx, &ref, sizeof(ref));
  const u32 is_net_io = ref.is_net_io;
  info->id = ref.id & 0xffff;
  info->addr = 0;
  info->host_data = nullptr;
  info->tensor_array_info = nullptr;
  if (is_net_io == 0) {
    const u64 offset = dynamic_context_read_u64(ctx);
    if (offset != 0) info->addr = (offset >= ctx->addr_boundary ? ctx->neuron_base : ctx->coeff_base) + offset;
  } else if (is_output == 1) {
    info->addr = dynamic_context_get_output_addr(ctx, info->id);
  }
  if (is_output != 1) {
    // (An output looked up as an input is, 2, need not be written yet.)
    if (is_output == 2)
      dynamic_context_tensor_find_info(ctx, info);
    else
      dynamic_context_tensor_find_read(ctx, info);
    // An input a layer reads lies in device memory, however an earlier layer
    // or the host placed and shaped it; a global layer reading 8-bit data as
    // 4N (16-bit as 2N) words reads its batch in whole groups.
    const u32 align = dynamic_context_is_global(ctx) && info->dtype == ctx->middle_value->data_size
                          ? ctrl_in_batch_align(ctx)
                          : 1;
    dynamic_tensor_check_global(info, align);
    if (dynamic_context_is_global(ctx)) {
      packed_at_words(ctx, "reads", info->id, info->addr, align);
      // It reads the input laid as its writer laid it.
      const u32 reads = ctx->layer_type == DYNAMIC_LAYER_DTYPE_CONVERT && info->dtype == DSIZE_8 ? 4u
                        : info->dtype == ctx->middle_value->data_size                          ? align
                                                                                                : 0u;
      const u32 laid = dynamic_laid_items(info->laid);
      if (laid != 0 && reads != 0 && laid != reads)
        refuse_packing(ctx, "reads", info->id, ctx->middle_value->intensor_store_mode, reads, laid,
                       "as its writer laid it");
      device_check_global_read(ctx, info, align);
    }
  } else {
    if (dynamic_context_is_global(ctx)) packed_at_words(ctx, "writes", info->id, info->addr, ctrl_out_batch_align(ctx));
    // A net output the message converts is written in the layout its
    // conversion reads.
    // (A conversion to 8-bit is met where it registers its output's type.)
    const u32 want = ctx->middle_value->data_size == DSIZE_8 && ctx->layer_type != DYNAMIC_LAYER_DTYPE_CONVERT
                         ? output_packing(ctx, info->id)
                         : 0u;
    if (want != 0 && dynamic_context_is_global(ctx) && ctrl_out_batch_align(ctx) != want)
      refuse_packing(ctx, "writes", info->id, ctx->middle_value->outtensor_store_mode, ctrl_out_batch_align(ctx),
                     want, "as the message's conversion of the net output reads it");
    info->dtype = 0;
    info->dims = 0;
    info->shape = nullptr;
    info->elem_num = 0;
  }
}

void dynamic_context_unpack_shape_tensor(dynamic_context_t *ctx, dynamic_tensor_info_t *info, int is_output) {
  info->id = dynamic_context_read_u32(ctx) & 0xffff;
  if (!is_output) {
    info->addr = 0;
    info->host_data = nullptr;
    info->tensor_array_info = nullptr;
    dynamic_context_tensor_find_read(ctx, info);
  } else {
    info->dtype = DSIZE_INT32;
    info->dims = 0;
    info->addr = 0;
    info->shape = nullptr;
    info->host_data = nullptr;
    info->tensor_array_info = nullptr;
    info->elem_num = 0;
  }
}

tensor_array_info_t *dynamic_context_new_tensor_array(dynamic_context_t *ctx) {
  tensor_array_info_t *ta = (tensor_array_info_t *)calloc(1, sizeof(tensor_array_info_t));
  ASSERT(ta != nullptr);
  ta->owned_next = ctx->owned_arrays;
  ctx->owned_arrays = ta;
  return ta;
}

void dynamic_context_unpack_tensorarray_tensor(dynamic_context_t *ctx, dynamic_tensor_info_t *info,
                                               int is_output) {
  dynamic_tensorarray_ref_t ref;
  dynamic_context_read_bytes(ctx, &ref, sizeof(ref));
  info->id = ref.id & 0xffff;
  const u64 offset = ref.offset;
  info->addr = offset != 0 ? ctx->neuron_base + offset : 0;
  info->host_data = nullptr;
  info->tensor_array_info = nullptr;
  if (!is_output) {
    dynamic_context_tensor_find_info(ctx, info);
  } else {
    info->dtype = 0;
    info->dims = 0;
    info->shape = nullptr;
    info->elem_num = 0;
  }
  info->host_data = nullptr;
  if (info->tensor_array_info == nullptr) info->tensor_array_info = dynamic_context_new_tensor_array(ctx);
}

u64 dynamic_context_unpack_coeff_addr(dynamic_context_t *ctx) { return ctx->coeff_base + dynamic_context_read_u64(ctx); }

// ---- Table access ----

void dynamic_context_tensor_push_front(dynamic_context_t *ctx, u32 key, const dynamic_tensor_info_t *info) {
  global_tensor_node_t *n = global_tensor_node_find(key >> 16, ctx->tensor_table);
  if (n != nullptr && info != nullptr && n->host_data != info->host_data) forget_borrowed(ctx->extra_table, n->host_data);
  global_tensor_node_push_front_info(ctx->tensor_table, key, info, ctx->free_pool, 1);
}

void dynamic_context_extra_push_front(dynamic_context_t *ctx, u32 key, const dynamic_tensor_info_t *info) {
  global_tensor_node_push_front_info(ctx->extra_table, key, info, ctx->free_pool, 0);
}

static void tensor_find_info_named(dynamic_context_t *ctx, dynamic_tensor_info_t *info, const char *caller) {
  if (!global_tensor_node_find_info(ctx->tensor_table, info)) {
    fw_log(0, "%s: cannot find global info for tensor_id=%d\n", caller, (int)info->id);
    ASSERT(0);
  }
}

void dynamic_context_tensor_find_info(dynamic_context_t *ctx, dynamic_tensor_info_t *info) {
  tensor_find_info_named(ctx, info, __func__);
}

void dynamic_context_tensor_find_read(dynamic_context_t *ctx, dynamic_tensor_info_t *info) {
  global_tensor_node_t *n = global_tensor_node_find(info->id, ctx->tensor_table);
  if (n == nullptr) {
    fw_log(0, "%s: cannot find global info for tensor_id=%d\n", __func__, (int)info->id);
    ASSERT(0);
  }
  // A tensor no writer registered (a group's new-tensor key alone: its
  // store dropped, say) holds what an earlier message left.
  ASSERT(n->written, "group %d: layer %u reads tensor %u, which no layer, group store or net input of this run wrote",
         (int)ctx->group_index, (unsigned)ctx->layer_type, (unsigned)info->id);
  info_of_node(n, info);
}

int dynamic_context_extra_find_info(dynamic_context_t *ctx, dynamic_tensor_info_t *info) {
  return global_tensor_node_find_info(ctx->extra_table, info);
}

global_tensor_node_t *dynamic_context_tensor_set_info(dynamic_context_t *ctx, const dynamic_tensor_info_t *info) {
  global_tensor_node_t *n = global_tensor_node_find(info->id, ctx->tensor_table);
  // Host data the tensor table lets go of is no longer the extra table's either.
  if (n != nullptr && n->host_data != info->host_data) forget_borrowed(ctx->extra_table, n->host_data);
  return global_tensor_node_set_info(ctx->tensor_table, info, 1);
}

void dynamic_context_extra_set_info(dynamic_context_t *ctx, const dynamic_tensor_info_t *info) {
  global_tensor_node_try_set_info(ctx->extra_table, info, 0);
}

void dynamic_context_global_set_output_info(dynamic_context_t *ctx, const dynamic_tensor_info_t *info) {
  global_tensor_node_t *n = dynamic_context_tensor_set_info(ctx, info);
  // A global layer wrote its output in its header's store mode (32-bit
  // items: nothing to compare, so that an earlier layout of the tensor does
  // not outlive the write); a move of a local group registers its layout
  // itself (register_moved).
  const u32 items = dynamic_context_is_global(ctx) && n->tensor_array_info == nullptr
                        ? global_packing(ctx, n->dtype, ctx->middle_value->outtensor_store_mode)
                        : 0u;
  // (A layer that takes its output's reference as an input's is met here,
  // after its commands, yet before the conversion writes the host's bytes.)
  if (items != 0 && (n->key & 0xffffu) == CONSUME_NET_OUTPUT) {
    const u32 want = output_packing(ctx, info->id);
    if (want != 0 && n->dtype == DSIZE_8 && items != want)
      refuse_packing(ctx, "writes", info->id, ctx->middle_value->outtensor_store_mode, items, want,
                     "as the message's conversion of the net output reads it");
  }
  dynamic_context_set_laid(n, items, DYNAMIC_LAID_GLOBAL);
  if (dynamic_context_is_global(ctx) && n->addr != 0) device_check_global_placed(ctx, info->id);
  dynamic_context_extra_set_info(ctx, info);
}

i64 dynamic_local_tensor_bytes(u32 local_addr, int from_lane_0, i64 items, i64 c, i64 h, i64 w) {
  if (items <= 0 || c <= 0 || h <= 0 || w <= 0) return 0;
  const i64 lane = from_lane_0 ? 0 : (local_addr >> 19) & (NPU_NUM - 1);
  const i64 rows = (lane + c + NPU_NUM - 1) / NPU_NUM;
  if (h > LOCAL_MEM_SIZE || w > LOCAL_MEM_SIZE || h * w > LOCAL_MEM_SIZE || rows > LOCAL_MEM_SIZE)
    return LOCAL_MEM_SIZE;
  if (items > LOCAL_MEM_SIZE) return LOCAL_MEM_SIZE;
  const i64 bytes = items * rows * (((h * w + EU_NUM - 1) / EU_NUM) * EU_NUM) * 4;
  return bytes < LOCAL_MEM_SIZE ? bytes : LOCAL_MEM_SIZE;
}

u32 dynamic_context_find_split_consume(const dynamic_context_t *ctx, u32 id) {
  for (u32 i = 0; i < ctx->split_num; i++) {
    const u32 w = dynamic_context_word_at(ctx, ctx->split_table + 4 * i);
    if ((w >> 16) == id) return w & 0xffff;
  }
  return 1;
}

void dynamic_context_local_set_output_info(dynamic_context_t *ctx, dynamic_pipe_info_t *slot,
                                           local_tensor_info_t *output, u32 local_addr) {
  ASSERT(output->dims <= DYNAMIC_MAX_DIMS, "tensor %u has %u dims", (unsigned)output->id, (unsigned)output->dims);
  // An extent below 0 holds no element its kernel wrote, yet its store and
  // the readers after the group would take the shape (a net output's is
  // returned to the host): refused in the group's check.
  if (!g_local_group_checked)
    for (u32 d = 0; d < output->dims; d++)
      ASSERT(output->shape[d] >= 0, "layer %u gives tensor %u the extent %d along axis %u, must be at least 0",
             (unsigned)ctx->layer_type, (unsigned)output->id, (int)output->shape[d], (unsigned)d);
  output->consume_count = (u8)dynamic_context_find_split_consume(ctx, output->id);
  local_tensor_node_push_front(slot->list, output);
  if (global_tensor_node_t *n = global_tensor_node_find(output->id, ctx->extra_table)) {
    dynamic_tensor_info_t info = {};
    info.id = output->id;
    info.dtype = output->dtype;
    info.dims = output->dims;
    info.shape = output->shape;
    info.elem_num = output->elem_num;
    info.host_data = n->host_data;
    info.tensor_array_info = n->tensor_array_info;
    assign_node_info(n, &info, 0);
  }
  dynamic_context_local_place_record(ctx, slot, local_addr, output);
}

static int find_addr_by_id(const dynamic_io_tensor_t *records, const u32 *ids, u32 count, u32 id, u64 *addr) {
  for (u32 i = 0; i < count; i++) {
    if (ids[i] == id) {
      *addr = records[i].addr;
      return 1;
    }
  }
  return 0;
}

u64 dynamic_context_get_input_addr(const dynamic_context_t *ctx, u32 id) {
  u64 addr = 0;
  if (!find_addr_by_id(ctx->inputs, ctx->input_ids, ctx->input_num, id, &addr)) {
    fw_log(0, "Cannot find the %s tensor id %d\n", "input", (int)id);
    ASSERT(0);
  }
  return addr;
}

u64 dynamic_context_get_output_addr(const dynamic_context_t *ctx, u32 id) {
  u64 addr = 0;
  if (!find_addr_by_id(ctx->outputs, ctx->output_ids, ctx->output_num, id, &addr)) {
    fw_log(0, "Cannot find the %s tensor id %d\n", "output", (int)id);
    ASSERT(0);
  }
  return addr;
}

void dynamic_context_try_get_input_addr(const dynamic_context_t *ctx, u32 id, u64 *addr) {
  for (u32 i = 0; i < ctx->input_num; i++)
    if (ctx->input_ids[i] == id) *addr = ctx->inputs[i].addr;
}

void dynamic_context_try_get_output_addr(const dynamic_context_t *ctx, u32 id, u64 *addr) {
  for (u32 i = 0; i < ctx->output_num; i++)
    if (ctx->output_ids[i] == id) *addr = ctx->outputs[i].addr;
}
