// API handlers: the table of API ids and the convention every handler follows.
//
// A handler `zv_api_<name>(param, size)` takes the message's parameter buffer
// (zeroed beyond the payload, word-aligned) and the payload size in bytes, and
// returns 0; a bad record fails an assertion (result 1009). A handler is its
// record, its checks and its layer call, written with the helpers below:
//
//   u32 zv_api_permute(u8 *param, u32 size) {
//     API_TAKE_RECORD(zv_api_permute_param_t, rec, param, size);   // size check
//     API_COUNT(rec.input_n);                    // 0: return 0; else positive
//     API_POSITIVE(rec.input_c); ...             // the other extents
//     const api_extent_t t = api_dense(4, rec.input_n, rec.input_c, ...);
//     API_GLOBAL(rec.input_addr, t);             // inside device memory
//     API_GLOBAL(rec.output_addr, t);
//     return api_issue([&](cmd_id_node_t *node) { nodechip_permute_by_gdma(..., node); });
//   }
//
// In order:
//   1. the size check, whose text names the record: "size == sizeof(<type>)",
//      its info the bytes sent and the bytes the record takes;
//   2. the zero-count return, where the record has a count field, and the
//      check that every count and extent the layer takes is positive;
//   3. for every global address the record names, the bytes the layer will
//      touch from it (api_dense, api_strided; products in 64 bits) must lie in
//      device memory. A message that fails any check has issued nothing;
//   4. api_issue: resync_cmd_id on the handler's own node, the layer call with
//      the node last, poll_all_engine_done;
//   5. return 0.
// A refused request has changed nothing: every field, table and window a
// layer checks is checked before its first command (a table in device memory
// is read where it lies when the core's window reaches it), and its refusal
// says in one line what to change: the API (the dispatcher's running id,
// fw_api_running, which the assertion's info line starts with), the field,
// its value and its limit (ASSERT_FIELD, FW_RANGES_INFO and the helpers
// below). Should a layer fail an assertion after it issued commands (data read
// only once a copy brought it within the core's reach), the dispatcher waits
// for the engines to finish them before it answers (engine_wait.h).
// Records are packed little-endian structs with a static_assert on their size,
// read with memcpy (never through a pointer into the buffer: the ARM faults on
// misaligned words).
//
// Adding an API: the record in its family's header, the handler in the
// family's file under runtime/api/, and one row in the table of dispatch.cpp
// with the record's size (ascending ids, checked at compile time). The
// firmware README's checklist says the same step by step.
#pragma once

#include <string.h>

#include "cmd/tensor_shape.h"
#include "runtime/assert.h"
#include "runtime/engine_wait.h"
#include "runtime/regs.h"
#include "runtime/types.h"

typedef u32 (*zv_api_handler_t)(u8 *param, u32 size);

// One row of the API table: the id, its handler and the size of its record
// (0 for a record of variable length). The size is what the handler checks;
// the table carries it so that tests and tools can build messages for every
// id from the table alone.
typedef struct {
  u32 id;
  zv_api_handler_t handler;
  u32 record_bytes;
} zv_api_entry_t;

// The info of a record-size refusal: the bytes sent and the bytes the API
// takes ("API 136: size = 36 bytes, must be 40, the size of
// zv_api_memcpy_byte_t"). `takes` names what it is the size of.
#define API_SIZE_INFO(sent, bytes, takes) \
  "size = %u bytes, must be %u, the size of %s", (unsigned)(sent), (unsigned)(bytes), takes

// The size check of a record of fixed size: its text reads
// "size == sizeof(<type>)", its info names the bytes sent and taken.
#define API_RECORD_SIZE(type, size) ASSERT(size == sizeof(type), API_SIZE_INFO(size, sizeof(type), #type))

// Declares `type rec` and fills it from the parameter buffer after the size
// check.
#define API_TAKE_RECORD(type, rec, param, size) \
  type rec;                                     \
  API_RECORD_SIZE(type, size);                  \
  memcpy(&rec, (param), sizeof(type))

// The same with the record 8-byte aligned.
#define API_TAKE_ALIGNED_RECORD(type, rec, param, size) \
  alignas(8) type rec;                                  \
  API_RECORD_SIZE(type, size);                          \
  memcpy(&rec, (param), sizeof(type))

// The Winograd form's window: a 4 x 4 transformed kernel, stride and
// dilation 1 (the checks' texts as the record's fields are named).
#define API_WINOGRAD_WINDOW(api)                                            \
  do {                                                                      \
    ASSERT_FIELD(api->kh == 4, "kh", api->kh, "4 in the Winograd form");     \
    ASSERT_FIELD(api->kw == 4, "kw", api->kw, "4 in the Winograd form");     \
    ASSERT_FIELD(api->stride_h == 1, "stride_h", api->stride_h, "1 in the Winograd form"); \
    ASSERT_FIELD(api->stride_w == 1, "stride_w", api->stride_w, "1 in the Winograd form"); \
    ASSERT_FIELD(api->dh == 1, "dh", api->dh, "1 in the Winograd form");     \
    ASSERT_FIELD(api->dw == 1, "dw", api->dw, "1 in the Winograd form");     \
  } while (0)

// The info of a groups check: groups must divide both channel counts.
#define API_GROUPS_INFO(rec)                                                                                  \
  "groups = %d, must divide input_c = %d and output_c = %d", (int)(rec).groups, (int)(rec).input_c,           \
      (int)(rec).output_c

// The zero-count return, then the count must be positive.
#define API_COUNT(count)                                                                              \
  do {                                                                                                \
    if ((count) == 0) return 0;                                                                       \
    ASSERT((count) > 0, FW_FIELD_INFO_(fw_field_name(#count), count, "at least 0"));                  \
  } while (0)

// An extent or count the layer takes must be positive.
#define API_POSITIVE(value) ASSERT((value) > 0, FW_FIELD_INFO_(fw_field_name(#value), value, "at least 1"))
// The same of an array's element i, the info naming the record's `field`
// and the index ("shape[2] = 0, must be at least 1").
#define API_POSITIVE_AT(array, i, field) \
  ASSERT((array[i]) > 0, "%s[%d] = %lld, must be at least 1", field, (int)(i), (long long)(array[i]))

// The bytes a layer touches from one global address: [addr + lo, addr + hi).
// Empty when hi <= lo. Offsets are capped at +-API_EXTENT_CAP, far past the
// end of device memory, so that no product or sum can wrap.
typedef struct {
  i64 lo, hi;
} api_extent_t;
#define API_EXTENT_CAP (1ll << 50)

// The global address with its extent lies inside device memory.
#define API_GLOBAL(addr, extent)                                                                       \
  ASSERT(api_global_fits(addr, extent),                                                               \
         "%s = 0x%llx with bytes %lld to %lld from it, must lie in device memory from 0x%llx to 0x%llx", \
         fw_field_name(#addr), (unsigned long long)(addr), (long long)(extent).lo, (long long)(extent).hi, \
         (unsigned long long)FW_USER_MEM_START, (unsigned long long)GLOBAL_MEM_END_ADDR)

// Two operands of the record share no byte. A scratch or buffer the layer
// writes that overlaps an output (or another operand it writes), or two
// outputs that overlap where the engines and the core write them in no fixed
// order, would make the answer depend on which of them gets there last: such
// a record is refused before anything is issued. The condition text names the
// two operands.
#define API_APART(a, extent_a, b, extent_b)                                                             \
  ASSERT(api_apart(a, extent_a, b, extent_b),                                                           \
         "%s = 0x%llx (%lld bytes) and %s = 0x%llx (%lld bytes) overlap, must lie apart", fw_field_name(#a), \
         (unsigned long long)(a), (long long)((extent_a).hi - (extent_a).lo), fw_field_name(#b),             \
         (unsigned long long)(b), (long long)((extent_b).hi - (extent_b).lo))

extern "C" {
// Runs the handler of `id` on the message's parameter buffer; returns the
// message's result code (handlers return 0 or fail through an assertion).
// Ids without a handler answer 1008 (API_ERR_NOT_SUPPORTED).
u32 zv_api_dispatch(u32 id, u8 *param, u32 size);

// The handler of `id`, or null (a binary search of the table).
zv_api_handler_t zv_api_find(u32 id);

// The table, in ascending id order.
extern const zv_api_entry_t zv_api_table[];
extern const u32 zv_api_table_size;

// 1 when [addr + lo, addr + hi) lies inside the device memory host messages
// may name (FW_USER_MEM_START to GLOBAL_MEM_END_ADDR: not the firmware's code
// or log ring) or the extent is empty.
static inline int api_global_fits(u64 addr, api_extent_t extent) {
  if (extent.hi <= extent.lo) return 1;
  // Both bounds are below 2^51 in magnitude, so nothing wraps.
  if (addr >= GLOBAL_MEM_END_ADDR) return 0;
  const i64 first = (i64)addr + extent.lo;
  const i64 end = (i64)addr + extent.hi;
  return first >= (i64)FW_USER_MEM_START && end <= (i64)GLOBAL_MEM_END_ADDR;
}

// 1 when [a + ea.lo, a + ea.hi) and [b + eb.lo, b + eb.hi) share no byte
// (an empty extent shares none; nor does an address from 2^62 on, which names
// no memory).
int api_apart(u64 a, api_extent_t ea, u64 b, api_extent_t eb);

// a * b for non-negative a and b, capped at API_EXTENT_CAP.
i64 api_mul_wide(i64 a, i64 b);
static inline i64 api_mul(i64 a, i64 b) {
  // Both factors in [0, 2^31) (the usual case, zeros included): one 32 x 32 ->
  // 64 multiply that cannot wrap, then the cap, inline; api_mul_wide for the
  // others.
  if ((((u64)a | (u64)b) >> 31) == 0) {
    const u64 product = (u64)(u32)a * (u32)b;
    return product > (u64)API_EXTENT_CAP ? API_EXTENT_CAP : (i64)product;
  }
  return api_mul_wide(a, b);
}

// A count that a layer's moves, fills or store-mode conversions take in int
// (elements, bytes or a stride, computed with api_mul): past 2^31 - 1, or past
// 2^29 - 1 for the bytes of one item a conversion moves four at a time, the
// request is refused before any work, the console line naming the layer, what
// was counted and the limit.
#define API_INT_COUNT(layer, what, count)                                                                    \
  ASSERT_FS((count) <= 0x7fffffff, "%s: %s of %lld, more than 2^31 - 1", layer, what, (long long)(count))
#define API_4N_ITEM(layer, what, count)                                                                      \
  ASSERT_FS((count) <= 0x7fffffff / 4, "%s: %s of %lld bytes, more than 2^29 - 1", layer, what, (long long)(count))

// `elem_bytes`-byte elements of a dense block of a x b x c x d elements: from
// 0 to the product's bytes. A negative factor gives an extent no address fits.
api_extent_t api_dense_wide(u32 elem_bytes, i64 a, i64 b, i64 c, i64 d);
// One factor below 2^31 and the others and the element below 2^8 (the usual
// wide block, a run of bytes): the others' product is below 2^32, the whole
// below 2^63, one 32 x 32 -> 64 multiply and the cap.
static inline int api_dense_one_wide(u32 elem_bytes, i64 a, i64 b, i64 c, i64 d) {
  return (((u64)a >> 31) | (((u64)b | (u64)c | (u64)d | elem_bytes) >> 8)) == 0;
}
static inline api_extent_t api_dense_one_wide_extent(u32 elem_bytes, i64 a, i64 b, i64 c, i64 d) {
  const u64 bytes = (u64)(u32)a * ((u32)b * (u32)c * (u32)d * elem_bytes);
  const api_extent_t e = {0, bytes > (u64)API_EXTENT_CAP ? API_EXTENT_CAP : (i64)bytes};
  return e;
}
static inline api_extent_t api_dense(u32 elem_bytes, i64 a, i64 b = 1, i64 c = 1, i64 d = 1) {
  // Every factor below 2^12 and the element below 2^8 (the usual block): the
  // product is below 2^56, one compare from the cap, and no step wraps;
  // inline. api_dense_wide for the others.
  if (((((u64)a | (u64)b | (u64)c | (u64)d) >> 12) | (elem_bytes >> 8)) == 0) {
    const u64 bytes = (u64)((u32)a * (u32)b) * ((u32)c * (u32)d) * elem_bytes;  // pairs below 2^24
    const api_extent_t e = {0, bytes > (u64)API_EXTENT_CAP ? API_EXTENT_CAP : (i64)bytes};
    return e;
  }
  // Inline too where the other factors are constants (a run of bytes,
  // api_dense(1, bytes)): the test folds to one of `a`.
  if (__builtin_constant_p(b) && __builtin_constant_p(c) && __builtin_constant_p(d) &&
      __builtin_constant_p(elem_bytes) && api_dense_one_wide(elem_bytes, a, b, c, d))
    return api_dense_one_wide_extent(elem_bytes, a, b, c, d);
  return api_dense_wide(elem_bytes, a, b, c, d);
}

// A tensor of n batch items of `rest` elements of `elem_bytes` bytes each in
// its store mode: 1N is n x rest elements; 2N and 4N pack 2 or 4 items into
// every 32-bit word, so the batch takes whole groups (ceil(n / 2) x 2 or
// ceil(n / 4) x 4 items). Every handler sizes a tensor in a store mode here.
api_extent_t api_tensor(u32 elem_bytes, int store_mode, i64 n, i64 rest);

// An (n, c, h, w) tensor of 8-bit data stored 4N.
static inline api_extent_t api_4n(i64 n, i64 c, i64 h, i64 w) {
  return api_tensor(1, FW_STORE_MODE_4N, n, api_mul(api_mul(c, h), w));
}

// A record's store mode names 1N, 2N or 4N (the layer refuses the ones it
// does not serve); any other value is refused before anything is issued.
#define API_STORE_MODE(mode) \
  ASSERT((u32)(mode) <= FW_STORE_MODE_4N, FW_FIELD_INFO_(fw_field_name(#mode), mode, "0, 1 or 2 (1N, 2N or 4N)"))

// `elem_bytes`-byte elements at offsets sum(i_k * stride_k) elements, i_k from 0
// to dims[k] - 1, for k below rank (at most 4): from the lowest to past the
// highest element. Strides may be negative; a zero dimension touches nothing;
// a negative one gives an extent no address fits.
api_extent_t api_strided(u32 elem_bytes, int rank, const i64 *dims, const i64 *strides);

#if !defined(__arm__)
// Host build only: a test may claim API ids before the table sees them (to
// drive the dispatcher's recovery paths with handlers of its own). Returns 1
// and sets *result when it handled the id.
typedef int (*zv_api_test_hook_t)(u32 id, u8 *param, u32 size, u32 *result);
extern zv_api_test_hook_t zv_api_test_hook;
#endif
}

// A value for an assertion's info line.
static inline i64 api_clamp_int(i64 v) { return v > 0x7fffffff ? 0x7fffffff : v < -0x7fffffff ? -0x7fffffff : v; }

// Steps 4 and 5: the handler's own node, restarted, the layer (a callable
// taking the node), and the wait for the engines.
template <typename Layer>
static inline u32 api_issue(const Layer &layer) {
  cmd_id_node_t node = {};
  resync_cmd_id(&node);
  layer(&node);
  poll_all_engine_done(&node);
  return 0;
}
