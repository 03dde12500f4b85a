// The command layer's last check: each engine's operands, decoded from the
// descriptor about to be started, against the memory they address.
#include "cmd/cmd_guard.h"
#include "cmd/cmd_observer.h"

#include "cmd/bd_arith.h"
#include "cmd/bd_desc.h"
#include "cmd/cdma_sort.h"
#include "cmd/gde_gather.h"
#include "cmd/gdma.h"
#include "cmd/gdma_desc.h"
#include "cmd/local_mem.h"
#include "runtime/assert.h"
#include "runtime/regs.h"

#include <stdlib.h>

#ifndef __arm__
int g_cmd_guard_off;
#endif

#define GUARD_LOCAL_END (LOCAL_ADDR_TAG + NPU_NUM * LOCAL_MEM_SIZE)

// A field's value in a descriptor's words (constant fields fold to a shift and
// a mask).
static inline __attribute__((always_inline)) u32 field(const u32 *w, cmd_field_id_t f) {
  const u32 k = f.id / 32u, o = f.id % 32u, len = f.len;
  u32 v = w[k] >> o;
  if (o + len > 32u) v |= w[k + 1] << (32u - o);
  return len == 32 ? v : v & ((1u << len) - 1u);
}

// A refusal: the condition as the check wrote it, and what the command named.
#define GUARD(func, cond, ...)                                                      \
  do {                                                                             \
    if (__builtin_expect(!(cond), 0))                                              \
      fw_assert_fail("ASSERT", __FILE__, func, __LINE__, #cond, ##__VA_ARGS__);    \
  } while (0)

#define HI(a) (unsigned)((u64)(a) >> 32)
#define LO(a) (unsigned)(u32)(a)

// ---- The observer ----

cmd_observer_fn g_cmd_observer;
void *g_cmd_observer_arg;
// The command being decoded for the observer (in the frame of observe, while
// g_guard_noting is set).
cmd_observed_t *g_observing;
int g_guard_noting;

// Notes, while commands are kept, a global operand a decoding for the
// observer bounded (which it does not note): its bytes from its address,
// [first, end).
static void guard_note_global(i64 first, i64 end);

// More operands than a command holds (no decoding notes that many).
__attribute__((noinline, cold)) void guard_note_past(const char *what) {
  const int operands_within_the_observed_command = 0;
  GUARD("guard_note", operands_within_the_observed_command, "%s", what);
}

void guard_note(u64 addr, const u32 shape[4], const i64 stride[4], u32 size, u32 unit, u32 pack, i64 lo, i64 hi,
                int writes, const char *what) {
  guard_note_inline(addr, shape, stride, size, unit, pack, lo, hi, writes, what);
}

FW_SLOW_PATH void guard_note_rows(cmd_operand_t *o, u32 lane, const u32 shape[4], const i64 stride[4], u32 size,
                                  u32 unit, u32 pack, i64 lo, i64 hi) {
  if (lo != 0 || stride[0] < 0 || stride[1] < 0 || stride[2] < 0 || stride[3] < 0) return;
  // (In 32 bits: the exact check found every byte within the lane's 512 KB,
  // so each dimension that reaches past its first index spans less; one
  // that does not is multiplied by 0 or not used.)
  const u32 s0 = (u32)stride[0], s1 = (u32)stride[1], s2 = (u32)stride[2], s3 = (u32)stride[3];
  const u32 u = unit, pitch = s1 * u;
  // (Channels a stride of 0 apart, one value broadcast along c, lie at the
  // same bytes of every lane: one row.)
  const u32 rows = pitch == 0 ? 1 : (lane + shape[1] - 1) / NPU_NUM + 1;
  // (Items a word: 1, 2 or 4, by shifts.)
  const u32 word_shift = pack == 4 ? 2 : pack == 2 ? 1 : 0;
  const u32 words = s0 == 0 || shape[0] <= pack     ? 1
                    : (1u << word_shift) == pack ? (shape[0] + pack - 1) >> word_shift
                                                 : (shape[0] + pack - 1) / pack;
  const u32 step = words > 1 ? s0 * u : 0;
  // The bytes one row of one word-batch spans (an element's bytes: the word
  // of a packed one).
  const u32 hw_span = ((shape[2] - 1) * s2 + (shape[3] - 1) * s3) * u + (pack > 1 ? u : size);
  u32 items, item_bytes, span;
  if (words > 1 && (step > hw_span || (rows > 1 && step == hw_span && (words - 1) * step + hw_span > pitch))) {
    // Word-batches apart, each its own rows (the rows of one may lie between
    // another's, in other lanes: back to back, but past a lane row, a
    // word-batch's channels wrapping past the last lane lie in other lanes
    // than the next one's first row, never one span over every lane).
    items = words, item_bytes = step, span = hw_span;
  } else {
    // The word-batches of a row lie inside it, or back to back (one span).
    items = 1, item_bytes = 0, span = (words - 1) * step + hw_span;
  }
  // Told apart where that leaves bytes out: lanes of a first or last row,
  // or bytes between the items.
  const int gaps = rows > 1 || (items > 1 && step > span);
  // (The last word of packed items may hold fewer: its end within a word of
  // the operand's.)
  const i64 end = (i64)(items - 1) * item_bytes + (i64)(rows - 1) * pitch + span;
  if (!gaps || items > 0xffff || (rows > 1 && span > pitch) || end < hi || end >= hi + u) return;
  // (Whole: the layout check copies rows into its room.)
  o->rows = cmd_rows_t{o->bytes.at, pitch, span, item_bytes, (u16)items, (u16)shape[1], lane};
}

// Decodes one command for the observer (by `check`, the engine's exact
// check, which notes each operand it bounds) into `cmd`.
static FW_SLOW_PATH void decode(cmd_observed_t *cmd, u32 engine, u32 kind, u32 elementwise, u32 copies,
                                void (*check)(const u32 *), const u32 *w) {
  cmd->engine = engine;
  cmd->kind = kind;
  cmd->elementwise = elementwise;
  cmd->copies = copies;
  cmd->count = cmd->reads = cmd->writes = 0;
  g_observing = cmd;
  g_guard_noting = 1;
  check(w);
  g_guard_noting = 0;
}

// Decodes one command for the observer and hands it over.
static FW_SLOW_PATH void observe(u32 engine, u32 kind, u32 elementwise, u32 copies, void (*check)(const u32 *),
                                 const u32 *w) {
  cmd_observed_t cmd;
  decode(&cmd, engine, kind, elementwise, copies, check, w);
  g_cmd_observer(g_cmd_observer_arg, &cmd);
}


// ---- Memories ----

static inline int inside(u64 start, u64 end, u64 base, u64 size) { return start >= base && end <= base + size; }

int guard_span_inside(u64 addr, u64 bytes) {
  const u64 end = addr + bytes;
  if (end < addr) return 0;
  return inside(addr, end, GLOBAL_MEM_START_ADDR, GLOBAL_MEM_SIZE) ||
         inside(addr, end, L2_SRAM_START_ADDR, L2_SRAM_SIZE) || inside(addr, end, DTCM_BASE, DTCM_SIZE) ||
         inside(addr, end, LOCAL_ADDR_TAG, (u64)NPU_NUM * LOCAL_MEM_SIZE);
}

// ---- The write bound of a global layer ----

guard_write_bound_t g_guard_write_bound;

FW_SLOW_PATH void guard_write_bound_begin(void) {
  g_guard_write_bound.num = 0;
  g_guard_write_bound.last.start = g_guard_write_bound.last.end = 0;
  g_guard_write_bound.on = 1;
}

void guard_write_bound_end(void) { g_guard_write_bound.on = 0; }

FW_SLOW_PATH void guard_write_bound_set(u32 index, u64 addr, u64 bytes) {
  guard_write_bound_t *b = &g_guard_write_bound;
  // (The interpreter refuses a layer writing more operands than it keeps.)
  if (index >= GUARD_WRITE_REGIONS_MAX) return;
  b->region[index].start = addr;
  b->region[index].end = addr + bytes;
  if (b->num <= index) b->num = index + 1;
}

int guard_write_bound_find(u64 start, u64 stop) {
  guard_write_bound_t *b = &g_guard_write_bound;
  for (u32 i = 0; i < b->num; i++)
    if (start >= b->region[i].start && stop <= b->region[i].end) {
      b->last = b->region[i];
      return 1;
    }
  return 0;
}

void guard_write_bound_check(const char *func, const char *what, u64 start, u64 stop) {
  if (!g_guard_write_bound.on || stop <= FW_USER_MEM_START) return;
  const int inside_what_the_layer_writes = guard_write_bound_find(start, stop);
  GUARD(func, inside_what_the_layer_writes,
        "%s spans 0x%x%08x to 0x%x%08x, outside the %u outputs and scratch areas the layer writes", what, HI(start),
        LO(start), HI(stop), LO(stop), (unsigned)g_guard_write_bound.num);
}

// ---- Strided operands ----

// Adds one dimension's reach (its last index times its stride, in elements)
// to the lowest and highest element offsets.
static inline void reach(i64 v, i64 *lo, i64 *hi) {
  if (v < 0) *lo += v;
  else *hi += v;
}

// The lowest and highest element offsets of an operand (exact: the four
// dimensions are independent and each term is monotone in its index).
static void operand_range(const guard_operand_t *op, i64 *lo, i64 *hi) {
  *lo = 0, *hi = 0;
  reach((i64)(op->shape[0] - 1) * op->stride[0], lo, hi);
  const u32 lane = (u32)(op->addr >> 19) & (NPU_NUM - 1);
  const i64 rows = op->local ? (i64)((lane + op->shape[1] - 1) / NPU_NUM) : (i64)op->shape[1] - 1;
  reach(rows * op->stride[1], lo, hi);
  // A shift of 63 or more leaves the sign, as the engine's 64-bit shift does.
  const u32 hs = op->hshift < 63 ? op->hshift : 63, ws = op->wshift < 63 ? op->wshift : 63;
  reach(((i64)(op->shape[2] - 1) * op->stride[2]) >> hs, lo, hi);
  reach(((i64)(op->shape[3] - 1) * op->stride[3]) >> ws, lo, hi);
}

// A host-compiled command's global span [start, stop), already inside one
// memory: reads reach the device memory messages may name, L2 SRAM (its
// static tables too) and the DTCM scratch window; writes the same, except
// that in L2 SRAM they keep to the layer scratch (the static tables and the
// firmware's data below the scratch stay as they are), and none writes the
// buffers the engines fetch commands from.
static void guard_host_span(const char *func, const char *what, const guard_buffers_t *host, u64 start, u64 stop,
                            int writes) {
  const int in_l2_sram = start >= L2_SRAM_START_ADDR && stop <= (u64)L2_SRAM_START_ADDR + L2_SRAM_SIZE;
  const int inside_the_memory_messages_may_name =
      (start >= FW_USER_MEM_START && stop <= GLOBAL_MEM_END_ADDR) || in_l2_sram ||
      (start >= DTCM_SCRATCH_START && stop <= (u64)DTCM_SCRATCH_START + DTCM_SCRATCH_SIZE);
  GUARD(func, inside_the_memory_messages_may_name,
        "%s spans 0x%x%08x to 0x%x%08x (messages name 0x%x%08x to 0x%x%08x, L2 SRAM and the DTCM scratch window)",
        what, HI(start), LO(start), HI(stop), LO(stop), HI(FW_USER_MEM_START), LO(FW_USER_MEM_START),
        HI(GLOBAL_MEM_END_ADDR), LO(GLOBAL_MEM_END_ADDR));
  if (!writes) return;
  const int l2_writes_keep_to_the_layer_scratch =
      !in_l2_sram || (start >= GUARD_L2_SCRATCH_START && stop <= GUARD_L2_SCRATCH_END);
  GUARD(func, l2_writes_keep_to_the_layer_scratch, "%s spans 0x%x to 0x%x (the layer scratch is 0x%x to 0x%x)", what,
        LO(start), LO(stop), (unsigned)GUARD_L2_SCRATCH_START, (unsigned)GUARD_L2_SCRATCH_END);
  for (int k = 0; k < 2; k++) {
    const guard_span_t b = host->fetched[k];
    const int writes_no_command_buffer = stop <= b.start || start >= b.end;
    GUARD(func, writes_no_command_buffer, "%s spans 0x%x%08x to 0x%x%08x, over commands at 0x%x%08x to 0x%x%08x",
          what, HI(start), LO(start), HI(stop), LO(stop), HI(b.start), LO(b.start), HI(b.end), LO(b.end));
  }
}

// Refuses an operand whose elements from offset lo to hi (in elements) are
// not all inside the memory it addresses (for a host-compiled command, `host`:
// the memory messages may name; `writes`: the command writes it).
static void guard_range(const char *func, const char *what, const guard_operand_t *op, i64 lo, i64 hi,
                        const guard_buffers_t *host = nullptr, int writes = 0) {
  const i64 size = op->size, first = lo * size, end = hi * size + size;
  const unsigned n = op->shape[0], c = op->shape[1], h = op->shape[2], w = op->shape[3];
  if (op->local) {
    const int is_a_local_address = op->addr >= LOCAL_ADDR_TAG && op->addr < GUARD_LOCAL_END;
    GUARD(func, is_a_local_address, "%s of %ux%ux%ux%u at 0x%x%08x: not in local memory", what, n, c, h, w,
          HI(op->addr), LO(op->addr));
    const i64 offset = (i64)(op->addr & (LOCAL_MEM_SIZE - 1));
    const int starts_inside_its_lanes = offset + first >= 0;
    const int ends_inside_its_lanes = offset + end <= (i64)LOCAL_MEM_SIZE;
    GUARD(func, starts_inside_its_lanes, "%s of %ux%ux%ux%u, %u-byte elements, at lane offset 0x%x reaches %d bytes below it",
          what, n, c, h, w, (unsigned)size, (unsigned)offset, (int)-first);
    GUARD(func, ends_inside_its_lanes,
          "%s of %ux%ux%ux%u, %u-byte elements, at 0x%x%08x ends at lane offset 0x%x%08x, past the lane's 0x%x bytes",
          what, n, c, h, w, (unsigned)size, HI(op->addr), LO(op->addr), HI(offset + end), LO(offset + end),
          (unsigned)LOCAL_MEM_SIZE);
    if (g_guard_noting) guard_note(op->addr, op->shape, op->stride, op->size, op->size, 1, first, end, writes, what);
    return;
  }
  const i64 start = (i64)op->addr + first, stop = (i64)op->addr + end;
  if (g_guard_noting) guard_note_global(first, end);
  const int inside_the_memory_it_addresses = start >= 0 && guard_span_inside((u64)start, (u64)(stop - start));
  GUARD(func, inside_the_memory_it_addresses,
        "%s of %ux%ux%ux%u, %u-byte elements, at 0x%x%08x spans 0x%x%08x to 0x%x%08x, outside one memory "
        "(device memory ends at 0x%x%08x)",
        what, n, c, h, w, (unsigned)size, HI(op->addr), LO(op->addr), HI(start), LO(start), HI(stop), LO(stop),
        HI(GLOBAL_MEM_END_ADDR), LO(GLOBAL_MEM_END_ADDR));
  if (host) guard_host_span(func, what, host, (u64)start, (u64)stop, writes);
  else if (writes) guard_write_bound_check(func, what, (u64)start, (u64)stop);
}

void guard_host_extent(const char *func, const char *what, u64 elements) {
  const int extents_within_the_engine = elements <= GUARD_HOST_MOST_ELEMENTS;
  GUARD(func, extents_within_the_engine, "%s of 0x%x%08x elements (at most 0x%x)", what, HI(elements), LO(elements),
        (unsigned)GUARD_HOST_MOST_ELEMENTS);
}

static void guard_op(const char *func, const char *what, const guard_operand_t *op,
                     const guard_buffers_t *host = nullptr, int writes = 0) {
  const int extents_are_not_zero = op->shape[0] && op->shape[1] && op->shape[2] && op->shape[3];
  GUARD(func, extents_are_not_zero, "%s of %ux%ux%ux%u", what, (unsigned)op->shape[0], (unsigned)op->shape[1],
        (unsigned)op->shape[2], (unsigned)op->shape[3]);
  // Four 16-bit extents: the product fits 64 bits.
  const u64 elements = (u64)op->shape[0] * op->shape[1] * op->shape[2] * op->shape[3];
  if (host && op->local) guard_host_extent(func, what, elements);
  const int element_size_is_known = op->size != 0;
  GUARD(func, element_size_is_known, "%s", what);
  i64 lo, hi;
  operand_range(op, &lo, &hi);
  if (host && !op->local && writes) {
    // A global operand a command writes: more elements than its span holds
    // name some element twice (the engine's work then outgrows the memory
    // the command names). One it reads may repeat elements: it moves as many
    // as its destination holds.
    const int no_more_elements_than_the_span_holds = elements <= (u64)(hi - lo) + 1;
    GUARD(func, no_more_elements_than_the_span_holds, "%s of %ux%ux%ux%u over a span of 0x%x%08x elements", what,
          (unsigned)op->shape[0], (unsigned)op->shape[1], (unsigned)op->shape[2], (unsigned)op->shape[3],
          HI(hi - lo + 1), LO(hi - lo + 1));
  }
  guard_range(func, what, op, lo, hi, host, writes);
}

void guard_operand(const char *engine, const char *what, const guard_operand_t *op) {
  if (CMD_GUARD_OFF()) return;
  guard_op(engine, what, op);
}

// A flat run of bytes for the observer (one lane of local memory).
static void guard_note_flat(u64 addr, u64 bytes, int writes, const char *what) {
  const u32 shape[4] = {1, 1, 1, (u32)bytes};
  const i64 stride[4] = {0, 0, 0, 1};
  guard_note(addr, shape, stride, 1, 1, 1, 0, (i64)bytes, writes, what);
}

// A flat run of bytes; inside local memory it stays inside one lane.
static void guard_flat(const char *func, const char *what, u64 addr, u64 bytes, const guard_buffers_t *host = nullptr,
                       int writes = 0) {
  if (bytes == 0) return;
  if (addr >= LOCAL_ADDR_TAG && addr < GUARD_LOCAL_END) {
    const int inside_one_lane = (addr & (LOCAL_MEM_SIZE - 1)) + bytes <= LOCAL_MEM_SIZE;
    GUARD(func, inside_one_lane, "%s of %u bytes at 0x%x", what, (unsigned)bytes, LO(addr));
    if (g_guard_noting) guard_note_flat(addr, bytes, writes, what);
    return;
  }
  const int inside_the_memory_it_addresses = guard_span_inside(addr, bytes);
  GUARD(func, inside_the_memory_it_addresses,
        "%s of 0x%x%08x bytes at 0x%x%08x, outside one memory (device memory ends at 0x%x%08x)", what, HI(bytes),
        LO(bytes), HI(addr), LO(addr), HI(GLOBAL_MEM_END_ADDR), LO(GLOBAL_MEM_END_ADDR));
  if (host) guard_host_span(func, what, host, addr, addr + bytes, writes);
  else if (writes) guard_write_bound_check(func, what, addr, addr + bytes);
}

// guard_flat with the usual span (inside device memory, L2 SRAM or DTCM, and
// for a span the command writes inside the write bound) settled inline.
static inline __attribute__((always_inline)) void guard_flat_quick(const char *func, const char *what, u64 addr,
                                                                  u64 bytes, int writes = 0) {
  if (!(guard_quick_global(addr, bytes) && (!writes || guard_writes_quick(addr, bytes))))
    guard_flat(func, what, addr, bytes, nullptr, writes);
}

// ---- GDMA ----

// Bytes of an element of a GDMA format (0: a code with no size).
static inline u32 gdma_format_bytes(u32 format) {
  switch (format) {
    case 0:
    case 8: return 4;
    case 1:
    case 4: return 2;
    case 2:
    case 3: return 1;
    default: return 0;
  }
}

static void gdma_shape(const u32 *w, const cmd_field_id_t (&f)[4], guard_operand_t *op) {
  for (int i = 0; i < 4; i++) op->shape[i] = field(w, f[i]);
}
static void gdma_strides(const u32 *w, const cmd_field_id_t (&f)[4], guard_operand_t *op) {
  for (int i = 0; i < 4; i++) op->stride[i] = (s32)field(w, f[i]);
}
// The strides the engine derives when the descriptor gives none: dense for a
// global operand; for a local one EU-aligned planes, the batch stride covering
// the rows of lanes the channels occupy.
static void gdma_derived_strides(guard_operand_t *op) {
  const i64 plane = (i64)op->shape[2] * op->shape[3];
  op->stride[3] = 1;
  op->stride[2] = op->shape[3];
  if (op->local) {
    const u32 lane = (u32)(op->addr >> 19) & (NPU_NUM - 1);
    op->stride[1] = (plane + EU_NUM - 1) / EU_NUM * EU_NUM;
    op->stride[0] = op->stride[1] * (i64)((lane + op->shape[1] + NPU_NUM - 1) / NPU_NUM);
  } else {
    op->stride[1] = plane;
    op->stride[0] = plane * op->shape[1];
  }
}

static const cmd_field_id_t kGdmaSrcShape[4] = {GDMA_FIELD_SRC_N, GDMA_FIELD_SRC_C, GDMA_FIELD_SRC_H,
                                                GDMA_FIELD_SRC_W};
static const cmd_field_id_t kGdmaDstShape[4] = {GDMA_FIELD_DST_N, GDMA_FIELD_DST_C, GDMA_FIELD_DST_H,
                                                GDMA_FIELD_DST_W};
static const cmd_field_id_t kGdmaSrcStride[4] = {GDMA_FIELD_SRC_NSTRIDE, GDMA_FIELD_SRC_CSTRIDE,
                                                 GDMA_FIELD_SRC_HSTRIDE, GDMA_FIELD_SRC_WSTRIDE};
static const cmd_field_id_t kGdmaDstStride[4] = {GDMA_FIELD_DST_NSTRIDE, GDMA_FIELD_DST_CSTRIDE,
                                                 GDMA_FIELD_DST_HSTRIDE, GDMA_FIELD_DST_WSTRIDE};

// A host-compiled move's form beyond its operands, which the engine would
// report (the firmware's generators never issue such a move): an add into the
// destination adds float32 only.
static void gdma_host_result_add(const u32 *w, u32 dst_format) {
  const int adds_into_float32_only = field(w, GDMA_FIELD_RESULT_ADD) == 0 || dst_format == GDMA_VALUE_FORMAT_FLOAT32;
  GUARD("gdma_guard", adds_into_float32_only, "destination format %u", (unsigned)dst_format);
}

// Formats a conversion reads and writes: float32, unsigned and signed bytes.
static inline int gdma_converts(u32 format) {
  return format == GDMA_VALUE_FORMAT_FLOAT32 || format == GDMA_VALUE_FORMAT_UINT8 || format == GDMA_VALUE_FORMAT_INT8;
}

static inline u64 elements_of(const guard_operand_t &op) {
  return (u64)op.shape[0] * op.shape[1] * op.shape[2] * op.shape[3];
}

static void gdma_side(const u32 *w, guard_operand_t *op, u64 addr, int local, u32 format) {
  op->addr = addr;
  op->local = (u32)local;
  op->size = gdma_format_bytes(format);
  op->hshift = op->wshift = 0;
  op->stride[0] = op->stride[1] = op->stride[2] = 0;
  op->stride[3] = 1;
  (void)w;
}

// The matrix form: a global matrix (1, 1, rows, cols) and its sections of
// `width` columns (or rows, transposed) in consecutive lanes, local element
// (across, along / width, 0, along % width).
static void gdma_guard_matrix(const u32 *w, u64 src, u64 dst, u32 direction, u32 transpose, u32 strides,
                              const guard_buffers_t *host) {
  const char *fn = "gdma_guard";
  const int matrix_moves_between_global_and_local = direction <= 1;
  GUARD(fn, matrix_moves_between_global_and_local, "direction %u", (unsigned)direction);
  const int load = direction == 0;
  const u32 format = field(w, GDMA_FIELD_SRC_FORMAT);
  guard_operand_t g, l;
  gdma_side(w, &g, load ? src : dst, 0, format);
  gdma_side(w, &l, load ? dst : src, 1, format);
  gdma_shape(w, load ? kGdmaSrcShape : kGdmaDstShape, &g);
  gdma_shape(w, load ? kGdmaDstShape : kGdmaSrcShape, &l);
  const int extents_are_not_zero = g.shape[0] && g.shape[1] && g.shape[2] && g.shape[3] && l.shape[0] &&
                                   l.shape[1] && l.shape[2] && l.shape[3] && g.size;
  GUARD(fn, extents_are_not_zero, "matrix %ux%u, sections %ux%ux%ux%u, format %u", (unsigned)g.shape[2],
        (unsigned)g.shape[3], (unsigned)l.shape[0], (unsigned)l.shape[1], (unsigned)l.shape[2], (unsigned)l.shape[3],
        (unsigned)format);
  const u32 rows = g.shape[2], cols = g.shape[3], width = l.shape[3], sections = l.shape[1];
  const u32 cut = transpose ? rows : cols, across = transpose ? cols : rows;
  const int matrix_shapes_agree = g.shape[0] == 1 && g.shape[1] == 1 && l.shape[2] == 1 && l.shape[0] == across &&
                                  sections == (cut + width - 1) / width;
  GUARD(fn, matrix_shapes_agree, "matrix %ux%u, sections %ux%ux%ux%u", (unsigned)rows, (unsigned)cols,
        (unsigned)l.shape[0], (unsigned)l.shape[1], (unsigned)l.shape[2], (unsigned)l.shape[3]);
  if (strides) {
    gdma_strides(w, load ? kGdmaSrcStride : kGdmaDstStride, &g);
    gdma_strides(w, load ? kGdmaDstStride : kGdmaSrcStride, &l);
  } else {
    const u32 lane = (u32)(l.addr >> 19) & (NPU_NUM - 1);
    const i64 unit = 128 / l.size, row = ((i64)width + unit - 1) / unit * unit;
    l.stride[0] = row * (i64)((lane + sections + NPU_NUM - 1) / NPU_NUM);
    l.stride[1] = l.stride[2] = row;
    l.stride[3] = 1;
    g.stride[0] = g.stride[1] = 0;
    g.stride[2] = cols;
    g.stride[3] = 1;
  }
  if (host) gdma_host_result_add(w, format);
  guard_op(fn, "global matrix", &g, host, !load);
  // Sections 0 to S-2 hold `width` columns, the last one `last + 1`: the
  // extremes lie at the first and last index of each block.
  const u32 lane = (u32)(l.addr >> 19) & (NPU_NUM - 1);
  const u32 last = cut - 1 - (sections - 1) * width;
  i64 lo = 0, hi = 0;
  reach((i64)(across - 1) * l.stride[0], &lo, &hi);
  i64 clo = 0, chi = 0;  // section (0, 0) gives 0
  const u32 js[3] = {0, sections >= 2 ? sections - 2 : 0, sections - 1};
  for (int k = 0; k < 3; k++) {
    const u32 j = js[k];
    const u32 wmax = j + 1 < sections ? width - 1 : last;
    const i64 at = (i64)((lane + j) / NPU_NUM) * l.stride[1];
    const i64 a = at, b = at + (i64)wmax * l.stride[3];
    clo = a < clo ? a : clo, chi = a > chi ? a : chi;
    clo = b < clo ? b : clo, chi = b > chi ? b : chi;
  }
  guard_range(fn, "local sections", &l, lo + clo, hi + chi, nullptr, load);
}

// The addresses and sides every move names: its source and destination, and
// which of them lie in local memory.
typedef struct {
  u64 src, dst;
  int src_local, dst_local;
  u32 mode, strides, src_format;
  const guard_buffers_t *host;  // a host-compiled command: where it may reach
} gdma_sides_t;

// A flat copy of COUNT elements of the source format.
static void gdma_guard_flat_copy(const u32 *w, const gdma_sides_t *m) {
  const char *fn = "gdma_guard";
  const u32 size = gdma_format_bytes(m->src_format);
  const int element_size_is_known = size != 0;
  GUARD(fn, element_size_is_known, "flat copy of format %u", (unsigned)m->src_format);
  const u64 bytes = (u64)field(w, GDMA_FIELD_COUNT) * size;
  guard_flat(fn, "flat copy source", m->src, bytes, m->host, 0);
  guard_flat(fn, "flat copy destination", m->dst, bytes, m->host, 1);
}

// A move of a 4-D tensor (plain, N-C transposing or converting) between two
// layouts, or in the general layout with strides and shifts of each side.
static void gdma_guard_tensor_move(const u32 *w, const gdma_sides_t *m) {
  const char *fn = "gdma_guard";
  const u32 mode = m->mode;
  const int general = field(w, GDMA_FIELD_LAYOUT) == 0;
  const int transpose = mode == GDMA_MODE_TRANS_NC;
  const int move_with_two_layouts_gives_its_strides = !general || m->strides;
  GUARD(fn, move_with_two_layouts_gives_its_strides, "mode %u", (unsigned)mode);
  guard_operand_t s, d;
  gdma_side(w, &s, m->src, m->src_local, m->src_format);
  gdma_side(w, &d, m->dst, m->dst_local, general ? field(w, GDMA_FIELD_DST_FORMAT) : m->src_format);
  gdma_shape(w, kGdmaSrcShape, &s);
  if (general && !transpose) {
    gdma_shape(w, kGdmaDstShape, &d);
  } else {
    d.shape[0] = transpose ? s.shape[1] : s.shape[0];
    d.shape[1] = transpose ? s.shape[0] : s.shape[1];
    d.shape[2] = s.shape[2], d.shape[3] = s.shape[3];
  }
  if (general) {
    s.hshift = field(w, GDMA_FIELD_SRC_HSHIFT), s.wshift = field(w, GDMA_FIELD_SRC_WSHIFT);
    d.hshift = field(w, GDMA_FIELD_DST_HSHIFT), d.wshift = field(w, GDMA_FIELD_DST_WSHIFT);
  }
  if (m->strides) {
    gdma_strides(w, kGdmaSrcStride, &s);
    gdma_strides(w, kGdmaDstStride, &d);
  } else {
    gdma_derived_strides(&s);
    gdma_derived_strides(&d);
  }
  if (m->host) {
    // A conversion between two formats it converts; any other move keeps its
    // format; every element goes somewhere.
    const u32 sf = m->src_format, df = general ? field(w, GDMA_FIELD_DST_FORMAT) : sf;
    const int formats_fit_the_mode =
        mode == GDMA_MODE_CONVERT ? sf != df && gdma_converts(sf) && gdma_converts(df) : sf == df;
    GUARD(fn, formats_fit_the_mode, "mode %u, formats %u and %u", (unsigned)mode, (unsigned)sf, (unsigned)df);
    const int source_and_destination_hold_as_many = elements_of(s) == elements_of(d);
    GUARD(fn, source_and_destination_hold_as_many, "%ux%ux%ux%u and %ux%ux%ux%u", (unsigned)s.shape[0],
          (unsigned)s.shape[1], (unsigned)s.shape[2], (unsigned)s.shape[3], (unsigned)d.shape[0],
          (unsigned)d.shape[1], (unsigned)d.shape[2], (unsigned)d.shape[3]);
    gdma_host_result_add(w, df);
  }
  guard_op(fn, "source", &s, m->host, 0);
  guard_op(fn, "destination", &d, m->host, 1);
}

// The LRN shift, the fill (no source) and the C-W transpose: each names its
// strides.
static void gdma_guard_strided_move(const u32 *w, const gdma_sides_t *m) {
  const char *fn = "gdma_guard";
  const u32 mode = m->mode;
  const int command_gives_its_strides = m->strides != 0;
  GUARD(fn, command_gives_its_strides, "mode %u", (unsigned)mode);
  guard_operand_t s, d;
  if (mode != GDMA_MODE_FILL) {
    gdma_side(w, &s, m->src, m->src_local, m->src_format);
    gdma_shape(w, kGdmaSrcShape, &s);
    gdma_strides(w, kGdmaSrcStride, &s);
  }
  gdma_side(w, &d, m->dst, m->dst_local, m->src_format);
  gdma_shape(w, mode == GDMA_MODE_LRN_SHIFT ? kGdmaSrcShape : kGdmaDstShape, &d);
  gdma_strides(w, kGdmaDstStride, &d);
  if (mode == GDMA_MODE_TRANS_CW) {
    const int shapes_are_c_w_and_w_c = s.shape[0] == 1 && s.shape[2] == 1 && d.shape[0] == 1 &&
                                       d.shape[2] == 1 && d.shape[1] == s.shape[3] && d.shape[3] == s.shape[1];
    GUARD(fn, shapes_are_c_w_and_w_c, "%ux%ux%ux%u and %ux%ux%ux%u", (unsigned)s.shape[0],
          (unsigned)s.shape[1], (unsigned)s.shape[2], (unsigned)s.shape[3], (unsigned)d.shape[0],
          (unsigned)d.shape[1], (unsigned)d.shape[2], (unsigned)d.shape[3]);
    // N and H are 1: only the c and w strides take part.
    s.stride[0] = s.stride[2] = d.stride[0] = d.stride[2] = 0;
  }
  if (m->host && mode == GDMA_MODE_LRN_SHIFT) gdma_host_result_add(w, m->src_format);
  if (mode != GDMA_MODE_FILL) guard_op(fn, "source", &s, m->host, 0);
  guard_op(fn, "destination", &d, m->host, 1);
}

// The filter: the source's elements that the mask selects, packed into the
// destination.
static void gdma_guard_filter(const u32 *w, const gdma_sides_t *m) {
  const char *fn = "gdma_guard";
  const int filter_moves_local_to_global = field(w, GDMA_FIELD_DIRECTION) == 1;
  GUARD(fn, filter_moves_local_to_global, "direction %u", (unsigned)field(w, GDMA_FIELD_DIRECTION));
  guard_operand_t s, k;
  gdma_side(w, &s, m->src, 1, GDMA_VALUE_FORMAT_FLOAT32);
  gdma_side(w, &k, field(w, GDMA_FIELD_MASK_ADDR), 1, GDMA_VALUE_FORMAT_FLOAT32);
  gdma_shape(w, kGdmaSrcShape, &s);
  gdma_shape(w, kGdmaSrcShape, &k);
  gdma_derived_strides(&s);
  gdma_derived_strides(&k);
  const u64 count = field(w, GDMA_FIELD_COUNT);
  const int count_is_the_shapes = count == (u64)s.shape[0] * s.shape[1] * s.shape[2] * s.shape[3];
  GUARD(fn, count_is_the_shapes, "count %u, shape %ux%ux%ux%u", (unsigned)count, (unsigned)s.shape[0],
        (unsigned)s.shape[1], (unsigned)s.shape[2], (unsigned)s.shape[3]);
  guard_op(fn, "source", &s, m->host, 0);
  guard_op(fn, "mask", &k, m->host, 0);
  // The elements kept are as many as the mask selects: the caller, who
  // sized the destination by the selections it counted, answers for
  // them; the first lies inside a memory. A host-compiled filter is
  // checked at the most it can keep, every element.
  if (count != 0) guard_flat(fn, "filtered destination", m->dst, m->host ? 4 * count : 4, m->host, 1);
}

FW_SLOW_PATH static void gdma_guard_in(const u32 *w, const guard_buffers_t *host) {
  const u32 direction = field(w, GDMA_FIELD_DIRECTION);
  gdma_sides_t m;
  m.mode = field(w, GDMA_FIELD_MODE);
  m.strides = field(w, GDMA_FIELD_STRIDE_EN);
  m.src = (u64)field(w, GDMA_FIELD_SRC_ADDR_LO) | (u64)field(w, GDMA_FIELD_SRC_ADDR_HI) << 32;
  m.dst = (u64)field(w, GDMA_FIELD_DST_ADDR_LO) | (u64)field(w, GDMA_FIELD_DST_ADDR_HI) << 32;
  m.src_local = direction == 1 || direction == 3, m.dst_local = direction == 0 || direction == 3;
  m.src_format = field(w, GDMA_FIELD_SRC_FORMAT);
  m.host = host;
  switch (m.mode) {
    case GDMA_MODE_PLAIN:
    case GDMA_MODE_TRANS_NC:
    case GDMA_MODE_CONVERT:
      if (field(w, GDMA_FIELD_MATRIX))
        return gdma_guard_matrix(w, m.src, m.dst, direction, m.mode == 1, m.strides, host);
      if (field(w, GDMA_FIELD_FLAT_COPY)) return gdma_guard_flat_copy(w, &m);
      return gdma_guard_tensor_move(w, &m);
    case GDMA_MODE_LRN_SHIFT:
    case GDMA_MODE_FILL:
    case GDMA_MODE_TRANS_CW:
      return gdma_guard_strided_move(w, &m);
    case GDMA_MODE_FILTER:
      return gdma_guard_filter(w, &m);
    default: {
      // No generator issues another mode; the engine reports one as an
      // illegal command, naming no memory: a host-compiled one is refused.
      const int mode_is_a_move_the_engine_serves = host == nullptr;
      GUARD("gdma_guard", mode_is_a_move_the_engine_serves, "mode %u", (unsigned)m.mode);
      return;
    }
  }
}

static void gdma_guard_own(const u32 *w) { gdma_guard_in(w, nullptr); }
static void gdma_observe(const u32 *w);

void gdma_guard(const u32 *w) {
  if (CMD_GUARD_OFF()) return;
  if (cmd_observed()) return gdma_observe(w);
  gdma_guard_in(w, nullptr);
}

void gdma_guard_host(const u32 *w, const guard_buffers_t *host) { gdma_guard_in(w, host); }

// ---- CDMA ----

#define CDMA_SORT_FUNCTION 0x29u

// An address of the sort: the low word and address bits 32-35 of the high
// word, whose fixed bits 0x3f0 lie above them.
static inline __attribute__((always_inline)) u64 cdma_address(const u32 *w, cmd_field_id_t lo,
                                                              cmd_field_id_t hi) {
  const u32 high = field(w, hi);
  const int address_fits_its_field = (high & ~0xfu) == 0x3f0u;
  GUARD("cdma_guard", address_fits_its_field, "high word 0x%x", (unsigned)high);
  return (u64)field(w, lo) | (u64)(high & 0xfu) << 32;
}

void cdma_guard(const u32 *w) {
  const char *fn = "cdma_guard";
  if (CMD_GUARD_OFF()) return;
  static constexpr cmd_field_id_t kFunction = CMD_FIELD(960, 8);
  const u32 function = field(w, kFunction);
  // No generator issues another function; the engine reports one as an
  // illegal command.
  if (function != CDMA_SORT_FUNCTION) return;
  const u32 key_bytes = field(w, CDMA_FIELD_KEY_BYTES), out_bytes = field(w, CDMA_FIELD_OUT_BYTES);
  const int counts_are_whole_keys = key_bytes % 4 == 0 && out_bytes % 4 == 0 && out_bytes <= key_bytes;
  GUARD(fn, counts_are_whole_keys, "%u key bytes, %u result bytes", (unsigned)key_bytes, (unsigned)out_bytes);
  const u32 index = field(w, CDMA_FIELD_INDEX_ENABLE), automatic = field(w, CDMA_FIELD_AUTO_INDEX);
  guard_flat_quick(fn, "key source", cdma_address(w, CDMA_FIELD_SRC_KEY_LO, CDMA_FIELD_SRC_KEY_HI), key_bytes);
  guard_flat_quick(fn, "key destination", cdma_address(w, CDMA_FIELD_DST_KEY_LO, CDMA_FIELD_DST_KEY_HI), out_bytes,
                   1);
  if (index && !automatic)
    guard_flat_quick(fn, "index source", cdma_address(w, CDMA_FIELD_SRC_INDEX_LO, CDMA_FIELD_SRC_INDEX_HI),
                     key_bytes);
  if (index)
    guard_flat_quick(fn, "index destination", cdma_address(w, CDMA_FIELD_DST_INDEX_LO, CDMA_FIELD_DST_INDEX_HI),
                     out_bytes, 1);
}

// ---- GDE ----

// The gather works inside L2 SRAM: the index array, the output, and the item
// each index names.
// 1 when `count` items of 1 << shift bytes from `start` lie inside L2 SRAM,
// in 32 bits (start - base and the room left both below 2^32).
static inline int inside_l2(u32 start, u32 count, u32 shift) {
  const u32 at = start - (u32)L2_SRAM_START_ADDR;
  return at <= (u32)L2_SRAM_SIZE && count <= ((u32)L2_SRAM_SIZE - at) >> shift;
}

void gde_guard(const u32 *w) {
  const char *fn = "gde_guard";
  if (CMD_GUARD_OFF()) return;
  const u32 type = field(w, GDE_FIELD_TYPE);
  const u32 item = type == GDE_TYPE_BYTE ? 1u : type == GDE_TYPE_WORD ? 4u : type == GDE_TYPE_128BITS ? 16u : 0u;
  // No generator issues another item type; the engine reports one as an
  // illegal command.
  if (item == 0) return;
  const u32 shift = item == 1u ? 0u : item == 4u ? 2u : 4u;
  const int addresses_fit_32_bits = field(w, GDE_FIELD_IN_ADDR_HI) == 0 && field(w, GDE_FIELD_OUT_ADDR_HI) == 0 &&
                                    field(w, GDE_FIELD_INDEX_ADDR_HI) == 0;
  GUARD(fn, addresses_fit_32_bits, "high words 0x%x, 0x%x, 0x%x", (unsigned)field(w, GDE_FIELD_IN_ADDR_HI),
        (unsigned)field(w, GDE_FIELD_OUT_ADDR_HI), (unsigned)field(w, GDE_FIELD_INDEX_ADDR_HI));
  const u32 in = field(w, GDE_FIELD_IN_ADDR), out = field(w, GDE_FIELD_OUT_ADDR), idx = field(w, GDE_FIELD_INDEX_ADDR);
  const u32 len = field(w, GDE_FIELD_COUNT);
  const int index_array_inside_l2_sram = inside_l2(idx, len, 2);
  GUARD(fn, index_array_inside_l2_sram, "%u entries at 0x%x", (unsigned)len, (unsigned)idx);
  const int output_inside_l2_sram = inside_l2(out, len, shift);
  GUARD(fn, output_inside_l2_sram, "%u items of %u bytes at 0x%x", (unsigned)len, (unsigned)item, (unsigned)out);
  const int input_inside_l2_sram = inside_l2(in, 1, shift);
  GUARD(fn, input_inside_l2_sram, "input at 0x%x", (unsigned)in);
  // Each index names an item: the most any names must end inside L2 SRAM
  // (the indices are final: the caller waits for their producers first):
  // index k's item ends inside exactly when k < room / item. Their OR first
  // (no index exceeds it: under two instructions an index, eight at a time);
  // the largest is sought only when the OR does not settle it.
  const u32 items = ((u32)(L2_SRAM_START_ADDR + L2_SRAM_SIZE) - in) >> shift;
  const u32 *entries = (const u32 *)hw_ptr(idx, 4u * len);
  const u32 *e = entries, *const end8 = entries + (len & ~7u), *const end = entries + len;
  u32 any = 0;
#ifdef __arm__
  // Two loads of four words a step (the compiler's loop loads them one by one).
  if (e != end8)
    __asm__ volatile(
        "1: ldmia %[e]!, {r4, r5, r6, r7}\n"
        "   orr %[any], %[any], r4\n"
        "   orr %[any], %[any], r5\n"
        "   orr %[any], %[any], r6\n"
        "   orr %[any], %[any], r7\n"
        "   ldmia %[e]!, {r4, r5, r6, r7}\n"
        "   orr %[any], %[any], r4\n"
        "   orr %[any], %[any], r5\n"
        "   orr %[any], %[any], r6\n"
        "   orr %[any], %[any], r7\n"
        "   cmp %[e], %[end]\n"
        "   bne 1b\n"
        : [e] "+r"(e), [any] "+r"(any)
        : [end] "r"(end8)
        : "r4", "r5", "r6", "r7", "cc", "memory");
#else
  while (e != end8) {
    any |= e[0] | e[1] | e[2] | e[3] | e[4] | e[5] | e[6] | e[7];
    e += 8;
  }
#endif
  while (e != end) any |= *e++;
  if (any < items) return;
  u32 most = 0;
  for (u32 i = 0; i < len; i++) most = entries[i] > most ? entries[i] : most;
  const int every_indexed_item_inside_l2_sram = most < items;
  GUARD(fn, every_indexed_item_inside_l2_sram, "index %u of items of %u bytes from 0x%x", (unsigned)most,
        (unsigned)item, (unsigned)in);
}

// ---- Tensor engine ----

// A local operand of the tensor engine: element (n, c, h, w) lies in lane
// (start + c) % 64 at byte offset + ((n / pack) * ns + row * cs + h * hs +
// w * ws) * unit + (n % pack) * size, row = (start + c) / 64 (fixed-point data
// packs four or two batch items into each word; item0: every item reads item
// 0).
typedef struct {
  u32 addr;
  u32 shape[4];
  i64 stride[4];
  u32 size, pack, unit, item0;
} bd_operand_t;

static void bd_check(const char *what, const bd_operand_t *op, int writes = 0) {
  const char *fn = "bd_guard";
  const unsigned N = op->shape[0], C = op->shape[1], H = op->shape[2], W = op->shape[3];
  // An empty extent touches nothing.
  if (!(N && C && H && W)) return;
  const int is_a_local_address = op->addr >= LOCAL_ADDR_TAG && op->addr < GUARD_LOCAL_END;
  GUARD(fn, is_a_local_address, "%s of %ux%ux%ux%u at 0x%x", what, (unsigned)N, (unsigned)C, (unsigned)H,
        (unsigned)W, (unsigned)op->addr);
  const i64 size = op->size;
  i64 lo, hi;
  guard_local_reach((op->addr >> 19) & (NPU_NUM - 1), op->shape, op->stride, op->size, op->pack, op->unit,
                    op->item0, &lo, &hi);
  const i64 offset = op->addr & (LOCAL_MEM_SIZE - 1);
  const int starts_inside_its_lanes = offset + lo >= 0;
  GUARD(fn, starts_inside_its_lanes, "%s of %ux%ux%ux%u at 0x%x reaches %d bytes below its lane offset", what,
        (unsigned)N, (unsigned)C, (unsigned)H, (unsigned)W, (unsigned)op->addr, (int)-lo);
  const i64 end = offset + hi + size;
  const int ends_inside_its_lanes = end <= (i64)LOCAL_MEM_SIZE;
  GUARD(fn, ends_inside_its_lanes, "%s of %ux%ux%ux%u, %u-byte elements, at 0x%x ends at lane offset 0x%x%08x, past the lane's 0x%x bytes",
        what, (unsigned)N, (unsigned)C, (unsigned)H, (unsigned)W, (unsigned)size, (unsigned)op->addr, HI(end), LO(end),
        (unsigned)LOCAL_MEM_SIZE);
  if (g_guard_noting)
    guard_note_inline(op->addr, op->shape, op->stride, op->size, op->unit, op->pack, lo, hi + size, writes, what);
}

// A float32 (or int32) operand of `shape`, in the engine's default layout
// (planes aligned to `align` elements) or with the given strides.
static bd_operand_t bd_word_operand(u32 addr, const u32 shape[4], u32 align = EU_NUM) {
  bd_operand_t op;
  op.addr = addr;
  for (int i = 0; i < 4; i++) op.shape[i] = shape[i];
  const u32 lane = (addr >> 19) & (NPU_NUM - 1);
  op.stride[3] = 1;
  op.stride[2] = shape[3];
  // (align a power of two, as every caller's: a mask, not a 64-bit division)
  op.stride[1] = (i64)(((u64)shape[2] * shape[3] + align - 1) & ~(u64)(align - 1));
  op.stride[0] = op.stride[1] * (i64)((lane + shape[1] + NPU_NUM - 1) / NPU_NUM);
  op.size = op.unit = 4;
  op.pack = 1;
  op.item0 = 0;
  return op;
}

// One of the arithmetic's operand slots: its stride mode, n and c strides and
// the word of its h stride (the w stride follows).
typedef struct {
  cmd_field_id_t mode, nstride, cstride;
  u32 hw_word, addr_word;
} bd_slot_t;

static bd_operand_t bd_slot_operand(const u32 *w, const bd_slot_t &s, const u32 shape[4], u32 prec) {
  bd_operand_t op = bd_word_operand(w[s.addr_word], shape);
  const int given = field(w, s.mode) != 0;
  if (given) {
    op.stride[0] = field(w, s.nstride);
    op.stride[1] = field(w, s.cstride);
    op.stride[2] = (s32)w[s.hw_word];
    op.stride[3] = (s32)w[s.hw_word + 1];
  }
  if (prec == BD_PREC_INT8 || prec == BD_PREC_INT16) {
    op.size = prec == BD_PREC_INT8 ? 1 : 2;
    op.pack = 4 / op.size;
    op.item0 = given && op.stride[0] == 0;
  }
  return op;
}

// Whether two operand slots name one address and one layout (their
// precisions apart).
static inline int bd_slots_same(const u32 *w, const bd_slot_t &s, const bd_slot_t &t) {
  if (w[s.addr_word] != w[t.addr_word] || field(w, s.mode) != field(w, t.mode)) return 0;
  return field(w, s.mode) == 0 || (field(w, s.nstride) == field(w, t.nstride) &&
                                   field(w, s.cstride) == field(w, t.cstride) && w[s.hw_word] == w[t.hw_word] &&
                                   w[s.hw_word + 1] == w[t.hw_word + 1]);
}

// Set when a tensor-engine command's decoding notes an operand at an address
// other than one of its address words (a table's, whose lane bits it drops).
static u32 g_note_derived;

// A table the engine reads by index: in each lane's memory when its address
// is local, else in static memory (L2 SRAM from its start).
static void bd_table(const char *what, u32 table, u64 bytes) {
  const char *fn = "bd_guard";
  if (bytes == 0) return;
  if (table & LOCAL_ADDR_TAG) {
    const int table_inside_its_lane = (u64)(table & (LOCAL_MEM_SIZE - 1)) + bytes <= LOCAL_MEM_SIZE;
    GUARD(fn, table_inside_its_lane, "%s of %u bytes at 0x%x", what, (unsigned)bytes, (unsigned)table);
    if (g_guard_noting) {
      // The same bytes of every lane.
      const u32 shape[4] = {1, NPU_NUM, 1, (u32)bytes};
      const i64 stride[4] = {0, 0, 0, 1};
      g_note_derived = 1;
      guard_note(table & ~(u32)((NPU_NUM - 1) << 19), shape, stride, 1, 1, 1, 0, (i64)bytes, 0, what);
    }
    return;
  }
  const int table_inside_static_memory = (u64)table + bytes <= L2_SRAM_SIZE;
  GUARD(fn, table_inside_static_memory, "%s of %u bytes at static offset 0x%x", what, (unsigned)bytes,
        (unsigned)table);
}

// The fields every tensor-engine check reads: the task's sub-op, its shape and
// which operands are constants.
typedef struct {
  u32 op;
  u32 shape[4];
  u32 a_const, b_const, c_const;
} bd_fields_t;

// The arithmetic: float32 and int32, or 8-bit and 16-bit fixed point (float
// mode 0), each operand slot with strides of its own.
static void bd_guard_arith(const u32 *w, const bd_fields_t *f) {
  static constexpr bd_slot_t kRes = {BD_RES_STRIDE_MODE, BD_RES_NSTRIDE, BD_RES_CSTRIDE, BD_WORD_RES_HSTRIDE,
                                     BD_WORD_RES};
  static constexpr bd_slot_t kOpd0 = {BD_OPD0_STRIDE_MODE, BD_OPD0_NSTRIDE, BD_OPD0_CSTRIDE, BD_WORD_OPD0_HSTRIDE,
                                      BD_WORD_OPD0};
  static constexpr bd_slot_t kOpd1 = {BD_OPD1_STRIDE_MODE, BD_OPD1_NSTRIDE, BD_OPD1_CSTRIDE, BD_WORD_OPD1_HSTRIDE,
                                      BD_WORD_OPD1};
  const int fixed = field(w, BD_FLOAT_MODE) == 0;
  const u32 rp = fixed ? field(w, BD_RES_PREC) : BD_PREC_FP32;
  const u32 ap = fixed ? field(w, BD_OPD0_PREC) : BD_PREC_FP32;
  const u32 bp = fixed ? field(w, BD_OPD1_PREC) : BD_PREC_FP32;
  const bd_operand_t r = bd_slot_operand(w, kRes, f->shape, rp);
  bd_check("result", &r, 1);
  guard_note_result_added(f->op == TENSOR_OP_MAC, f->shape);
  if (!f->a_const) {
    if (bd_slots_same(w, kRes, kOpd0) && ap == rp) {
      // Operand 0 is the result's bytes (in place): the result's check.
      if (g_guard_noting && f->shape[0] && f->shape[1] && f->shape[2] && f->shape[3])
        guard_note_again_read("operand 0");
    } else {
      const bd_operand_t a = bd_slot_operand(w, kOpd0, f->shape, ap);
      bd_check("operand 0", &a);
    }
  }
  if (f->op != 19 && !f->b_const) {  // 19: the copy reads operand 0 alone
    bd_operand_t b = bd_slot_operand(w, kOpd1, f->shape, bp);
    if (fixed && field(w, BD_OPD1_BCAST_N)) b.item0 = 1;
    bd_check("operand 1", &b);
  }
}

// The element-wise tasks of the multi-dimensional unit: scalar, special
// function, linear and compare (which may select into a second result).
static void bd_guard_elementwise(const u32 *w, u32 task, const bd_fields_t *f) {
  const u32 op = f->op;
  const bd_operand_t r = bd_word_operand(w[BD_WORD_RES], f->shape);
  const bd_operand_t a = bd_word_operand(w[BD_WORD_OPD0], f->shape);
  const int cmp = task == BD_TASK_MD_CMP, select = cmp && op != 22, keeps_max = !cmp || op != 23;
  if (keeps_max) bd_check(cmp ? "result 0" : "result", &r, 1);
  if (keeps_max) guard_note_result_added(field(w, BD_RES_ADD) && !cmp, f->shape);
  if (select) {
    const bd_operand_t r1 = bd_word_operand(w[BD_WORD_RES1], f->shape);
    bd_check("result 1", &r1, 1);
  }
  if (!f->a_const || task == BD_TASK_MD_SFU || task == BD_TASK_MD_LINEAR) bd_check("operand 0", &a);
  if (task == BD_TASK_MD_SFU) {
    // The Taylor polynomial (sub-op 13) reads its coefficient table.
    if (op == 13) bd_table("coefficient table", w[BD_WORD_OPD1], 4ull * field(w, BD_OPD1_N));
    return;
  }
  if (task == BD_TASK_MD_LINEAR) {
    // Operands 1 and 2 are per-channel vectors (one element a lane row).
    const u32 vec[4] = {1, f->shape[1], 1, 1};
    bd_operand_t b = bd_word_operand(w[BD_WORD_OPD1], vec), c = bd_word_operand(w[BD_WORD_OPD2], vec);
    b.stride[1] = c.stride[1] = 1;
    if (!f->b_const) bd_check("operand 1", &b);
    if (!f->c_const) bd_check("operand 2", &c);
    return;
  }
  const bd_operand_t b = bd_word_operand(w[BD_WORD_OPD1], f->shape);
  if (!f->b_const) bd_check("operand 1", &b);
  if (select) {
    const bd_operand_t c = bd_word_operand(w[BD_WORD_OPD2], f->shape), d = bd_word_operand(w[BD_WORD_OPD3], f->shape);
    if (!f->c_const) bd_check("operand 2", &c);
    if (!field(w, BD_OPD3_CONST)) bd_check("operand 3", &d);
  }
}

// The reductions and lookups: the channel sum, the table lookup and the
// vector correlation, each with operands of shapes of their own.
static void bd_guard_reduction(const u32 *w, u32 task, const bd_fields_t *f) {
  const u32 *shape = f->shape;
  switch (task) {
    case BD_TASK_MD_SUM: {
      const u32 in[4] = {field(w, BD_OPD0_N), shape[1], field(w, BD_OPD0_H), field(w, BD_OPD0_W)};
      const u32 sums[4] = {1, shape[1], 1, 1};
      const bd_operand_t a = bd_word_operand(w[BD_WORD_OPD0], in), r = bd_word_operand(w[BD_WORD_RES], sums);
      bd_check("operand 0", &a);
      bd_check("result", &r, 1);
      guard_note_result_added(field(w, BD_RES_ADD), sums);
      return;
    }
    case BD_TASK_TABLE_LOOKUP: {
      const int bytes = field(w, BD_OPD0_PREC) == BD_PREC_INT8;
      bd_operand_t index = bd_word_operand(w[BD_WORD_OPD0], shape, bytes ? 128 : EU_NUM);
      if (bytes) index.size = index.unit = 1;
      const bd_operand_t r = bd_word_operand(w[BD_WORD_RES], shape);
      bd_check("index", &index);
      bd_check("result", &r, 1);
      bd_table("lookup table", w[BD_WORD_OPD1], 4ull * 32 * field(w, BD_OPD1_H));
      return;
    }
    default: {  // BD_TASK_VEC_CORR
      const u32 xs[4] = {1, field(w, BD_OPD0_C), 1, field(w, BD_OPD0_W)};
      const u32 ys[4] = {1, 1, 1, field(w, BD_OPD1_W)};
      const bd_operand_t x = bd_word_operand(w[BD_WORD_OPD0], xs), z = bd_word_operand(w[BD_WORD_RES], shape);
      bd_operand_t y = bd_word_operand(w[BD_WORD_OPD1], ys);
      y.stride[0] = y.stride[1] = y.stride[2] = 0;
      bd_check("x", &x);
      bd_check("y", &y);
      bd_check("result", &z);
      return;
    }
  }
}

static void bd_guard_in(const u32 *w, int host) {
  const u32 task = field(w, BD_TASK);
  const bd_fields_t f = {field(w, BD_SUBOP),
                         {field(w, BD_N), field(w, BD_C), field(w, BD_H), field(w, BD_W)},
                         field(w, BD_OPD0_CONST),
                         field(w, BD_OPD1_CONST),
                         field(w, BD_OPD2_CONST)};
  switch (task) {
    case BD_TASK_ARITH:
      return bd_guard_arith(w, &f);
    case BD_TASK_MD_SCALAR:
    case BD_TASK_MD_SFU:
    case BD_TASK_MD_LINEAR:
    case BD_TASK_MD_CMP:
      return bd_guard_elementwise(w, task, &f);
    case BD_TASK_MD_SUM:
    case BD_TASK_TABLE_LOOKUP:
    case BD_TASK_VEC_CORR:
      return bd_guard_reduction(w, task, &f);
    default:
      // The convolution, pooling, matrix and decompression tasks.
      bd_guard_te_of(w, host);
      return;
  }
}

static void bd_guard_own(const u32 *w) { bd_guard_in(w, 0); }

// The commands that compute element by element: each element written from
// the elements at its own position of the operands read (the arithmetic and
// the element-wise tasks; a pooling whose window is one element, unpadded, at
// strides of 1; such a convolution of one input channel, whose every output
// channel reads that channel at its own position).
static u32 bd_elementwise(const u32 *w, u32 task) {
  const int one_element_window =
      field(w, BD_OPD1_H) == 1 && field(w, BD_OPD1_W) == 1 && field(w, CONV_STRIDE_H) == 1 &&
      field(w, CONV_STRIDE_W) == 1 &&
      (field(w, CONV_PAD_TOP) | field(w, CONV_PAD_BOTTOM) | field(w, CONV_PAD_LEFT) | field(w, CONV_PAD_RIGHT) |
       field(w, CONV_INS_H) | field(w, CONV_INS_W)) == 0;
  if (task == BD_TASK_POOL) return one_element_window;
  if (task == BD_TASK_CONV) return one_element_window && !field(w, CONV_WINOGRAD) && field(w, BD_OPD0_C) == 1;
  return task == BD_TASK_ARITH || task == BD_TASK_MD_SCALAR || task == BD_TASK_MD_SFU || task == BD_TASK_MD_LINEAR ||
         task == BD_TASK_MD_CMP || task == BD_TASK_TABLE_LOOKUP;
}

// Element-wise commands that write the value they read: the copy (sub-op 19),
// and a float convolution of one channel by the constant weight 1.0, no
// bias, into several channels (the broadcast across lanes).
static u32 bd_copies(const u32 *w, u32 task) {
  if (task == BD_TASK_ARITH) return field(w, BD_SUBOP) == 19;
  return task == BD_TASK_CONV && field(w, BD_OPD1_CONST) && w[BD_WORD_OPD1] == 0x3f800000u &&
         field(w, BD_OPD_NUM) == 2 && field(w, BD_RES_PREC) == BD_PREC_FP32;
}

// The tensor engine's commands the check passes decoded last: one whose
// words repeat an earlier one's but for the ids (the same layer's command in
// another slice or pipeline slot, or in a later group of the same shapes)
// takes what was decoded then,
// its exact check being a function of those words alone. One that differs
// from a kept command only in the lane offsets of its address words (the
// same layer's command on another pipeline slot's bytes) takes it moved: the
// exact check bounds each operand by its reach from its address, which the
// rest of the words give, so each operand moves with the word that holds its
// address. Kept in the room the check pass gives (cmd_observed_keep_in; none
// given: every command is decoded), from one pass to the next until the room
// is dropped, as many as a slice's commands of a local group mostly are.
#define OBSERVED_KEPT 32
// The address words (18 to 21: the result and operands 0 to 2; the second
// result and operand 3 of a comparison are taken as they are).
#define ADDRESS_WORD0 BD_WORD_RES
#define ADDRESS_WORDS 4
static_assert(BD_WORD_OPD0 == ADDRESS_WORD0 + 1 && BD_WORD_OPD2 == ADDRESS_WORD0 + 3, "address words 18 to 21");
static_assert((OBSERVED_KEPT & (OBSERVED_KEPT - 1)) == 0, "the kept commands' count a power of two");
typedef struct {
  u32 whole;    // 1 once its decoding ended
  u32 derived;  // 1: some operand's address is not one of the address words
  u32 before;   // the kept before it in its bucket (OBSERVED_KEPT: none)
  u32 words[BD_CMD_WORDS];  // the ids cleared
  cmd_observed_t cmd;
} observed_kept_t;
#define OBSERVED_BUCKET_BITS 8
#define OBSERVED_CHAIN 4
// GDMA's moves between a local and a global tensor (plain, N-C transposing
// or converting; neither a matrix nor a flat copy) kept the same way: one
// whose words repeat a kept one's but for its addresses (words 16 to 18:
// the low words and the high bytes) takes it moved, its local operand by the
// distance of its local address within the same lane, as the tensor
// engine's are, and its global operand, which the decoding bounds but does
// not note, bounded again at its own address by the same span from it (and
// against the running global layer's write bound where it writes it): the
// decoding's bound of each is a function of the other words and its address
// alone. A global span outside its memory is decoded anew, which refuses it.
#define GDMA_KEPT 8
#define GDMA_ADDRESS_WORD0 16
static_assert(GDMA_FIELD_SRC_ADDR_LO.id == 32 * GDMA_ADDRESS_WORD0 &&
                  GDMA_FIELD_DST_ADDR_LO.id == 32 * (GDMA_ADDRESS_WORD0 + 1) &&
                  GDMA_FIELD_SRC_ADDR_HI.id == 32 * (GDMA_ADDRESS_WORD0 + 2) &&
                  GDMA_FIELD_DST_ADDR_HI.id == 32 * (GDMA_ADDRESS_WORD0 + 2) + 8 &&
                  GDMA_FIELD_DST_ADDR_HI.len == 8,
              "the addresses in words 16 to 18, the high bytes in word 18's low half");
typedef struct {
  u32 whole;        // 1 once its decoding ended
  u32 src_local;    // 1: the source is the local side
  i64 first, end;   // the global operand's bytes from its address
  u32 words[GDMA_CMD_WORDS];
  cmd_observed_t cmd;
} gdma_kept_t;
typedef struct {
  u32 key[OBSERVED_KEPT];  // each one's kept_key, compared first
  u8 bucket[1u << OBSERVED_BUCKET_BITS];  // the latest kept of each bucket of keys (OBSERVED_KEPT: none)
  observed_kept_t entry[OBSERVED_KEPT];
  u32 gdma_key[GDMA_KEPT];  // each one's gdma_key, compared first
  u32 gdma_next;            // the one decoded next goes there
  // The global operands the decoding in hand bounded: how many, the last
  // one's bytes from its address. (Here, not in the core's own memory,
  // which has no room left for them.)
  u32 globals;
  i64 first, end;
  gdma_kept_t gdma[GDMA_KEPT];
} observed_keep_t;
static_assert(sizeof(observed_keep_t) <= CMD_OBSERVED_KEEP_BYTES, "the kept commands inside the room given");
static observed_keep_t *g_observed_kept;
static u32 g_observed_kept_next;
// The room the kept commands lie in, while none was dropped (null: none).
static observed_keep_t *g_observed_room;

void cmd_observed_keep_in(void *room, u32 bytes) {
  if (room != nullptr && room == g_observed_room && bytes >= sizeof(observed_keep_t)) {
    g_observed_kept = g_observed_room;
    return;
  }
  g_observed_kept_next = 0;
  g_observed_kept = g_observed_room = bytes >= sizeof(observed_keep_t) ? (observed_keep_t *)room : nullptr;
  if (g_observed_kept == nullptr) return;
  // Every bucket empty (a word at a time): no entry is reached from them.
  static_assert(sizeof(g_observed_kept->bucket) % 4 == 0 && OBSERVED_KEPT < 256, "buckets emptied as words");
  u32 *b = (u32 *)g_observed_kept->bucket;
  for (u32 i = 0; i < sizeof(g_observed_kept->bucket) / 4; i++) b[i] = OBSERVED_KEPT * 0x01010101u;
  // No GDMA move kept (an entry is taken only once whole).
  g_observed_kept->gdma_next = 0;
  for (u32 k = 0; k < GDMA_KEPT; k++) g_observed_kept->gdma[k].whole = 0;
}

static void guard_note_global(i64 first, i64 end) {
  observed_keep_t *keep = g_observed_kept;
  if (keep == nullptr) return;
  keep->globals++;
  keep->first = first, keep->end = end;
}

void cmd_observed_forget(void) { g_observed_kept = nullptr; }

void cmd_observed_drop(void) { g_observed_kept = g_observed_room = nullptr; }

// The kept commands (null: none).
static inline observed_keep_t *observed_kept(void) { return g_observed_kept; }

// Decodes a tensor-engine command as it is, with what its kind is.
static void bd_decode(cmd_observed_t *cmd, const u32 *w) {
  const u32 task = field(w, BD_TASK);
  const u32 elementwise = bd_elementwise(w, task);
  decode(cmd, ENGINE_BD, task, elementwise, elementwise && bd_copies(w, task), bd_guard_own, w);
}

// Moves a kept operand `d` bytes on its lane (its bytes stay inside it).
static inline void operand_move(cmd_operand_t *o, u32 d) {
  o->addr += d;
  o->bytes.at += d;
  o->bytes.end += d;
  o->rows.origin += o->rows.items != 0 ? d : 0;
}

// Moves kept command `e` onto the words `w`, which repeat its words but for
// the address words: 1 where each changed address word keeps its memory and
// lane and holds the address of some operand, and every operand moves by one
// distance (that of each address word holding its address) to bytes still
// inside its lane; else 0, with `e` as it was.
static int kept_move(observed_kept_t *e, const u32 *w) {
  if (e->derived) return 0;
  const u32 *was = e->words + ADDRESS_WORD0, *now = w + ADDRESS_WORD0;
  u32 changed = 0;
#pragma GCC unroll 4
  for (u32 j = 0; j < ADDRESS_WORDS; j++) {
    if ((was[j] ^ now[j]) & ~(LOCAL_MEM_SIZE - 1)) return 0;
    changed |= (u32)(now[j] != was[j]) << j;
  }
  i32 moves[CMD_OPERANDS_MAX];
  cmd_observed_t *cmd = &e->cmd;
  const u32 count = cmd->count;
  for (u32 i = 0; i < count; i++) {
    const u32 addr = cmd->operand[i].addr;
    // The distance of each address word holding its address (none: -1).
    i32 d = -1;
    int agree = 1, held = 0;
#pragma GCC unroll 4
    for (u32 j = 0; j < ADDRESS_WORDS; j++) {
      if (was[j] != addr) continue;
      const i32 dj = (i32)(now[j] - addr);
      agree &= !held || dj == d;
      d = dj, held = 1;
      changed &= ~(1u << j);
    }
    const cmd_region_t *b = &cmd->operand[i].bytes;
    if (!held || !agree || (i32)b->at + d < 0 || (i32)b->end + d > (i32)LOCAL_MEM_SIZE) return 0;
    moves[i] = d;
  }
  if (changed != 0) return 0;
  e->whole = 0;
  for (u32 i = 0; i < count; i++) operand_move(&cmd->operand[i], (u32)moves[i]);
  for (u32 j = 0; j < ADDRESS_WORDS; j++) e->words[ADDRESS_WORD0 + j] = now[j];
  e->whole = 1;
  return 1;
}

// A quick first compare of two commands' words: word 1 (its task) and the
// shapes in words 6 and 7.
static inline u32 kept_key(u32 w1, const u32 *w) { return w1 ^ w[6] ^ (w[7] << 7 | w[7] >> 25); }

// Whether the words `w` (word 1 as `w1`) repeat kept command `e`'s but for
// the address words.
// (Words 2 to 17 and 22 to 31 by load-multiples, four a side a round, out
// of line: inline, the registers the rounds take push the search's own
// values to the stack.)
static_assert(ADDRESS_WORD0 == 18 && BD_CMD_WORDS == 32, "the words around the address words");
static __attribute__((noinline)) u32 kept_rest_differ(const u32 *a, const u32 *b) {
  const u32 after = ADDRESS_WORD0 + ADDRESS_WORDS;
  return cmd_words_differ(a + 2, b + 2, ADDRESS_WORD0 - 2) | cmd_words_differ(a + after, b + after, BD_CMD_WORDS - after);
}
static inline __attribute__((always_inline)) int kept_rest_equal(const observed_kept_t *e, const u32 *w, u32 w1) {
  return e->words[1] == w1 && kept_rest_differ(e->words, w) == 0;
}

// Decodes a tensor-engine command for the observer where nothing is kept.
static __attribute__((noinline)) void bd_observe_alone(const u32 *w) {
  cmd_observed_t cmd;
  bd_decode(&cmd, w);
  g_cmd_observer(g_cmd_observer_arg, &cmd);
}

// Decodes a tensor-engine command, or finds it decoded (or decoded on other
// bytes, and moves it), and hands it over. Looked for as the latest kept of its key's bucket.
static FW_SLOW_PATH void bd_observe(const u32 *w) {
  observed_keep_t *const keep = observed_kept();
  if (keep == nullptr) return bd_observe_alone(w);
  // The words the decoding reads: all but word 0 (start bits and ids) and
  // the GDMA id's top bits in word 1.
  const u32 w1 = w[1] & ~7u, key = kept_key(w1, w);
  // (The kept of the key's bucket, the latest first, each linked to the one
  // before it: the same command on each pipeline slot's bytes lies there
  // apart, and another command's where keys meet.)
  const u32 bucket = (key * 0x9e3779b1u) >> (32 - OBSERVED_BUCKET_BITS);
  observed_kept_t *moved = nullptr;
  u32 k = keep->bucket[bucket];
  for (u32 tried = 0; tried < OBSERVED_CHAIN && k < OBSERVED_KEPT; tried++, k = keep->entry[k].before) {
    observed_kept_t *e = &keep->entry[k];
    if (keep->key[k] != key || !e->whole || !kept_rest_equal(e, w, w1)) continue;
    const u32 *a = e->words + ADDRESS_WORD0, *b = w + ADDRESS_WORD0;
    if (((a[0] ^ b[0]) | (a[1] ^ b[1]) | (a[2] ^ b[2]) | (a[3] ^ b[3])) == 0)
      return g_cmd_observer(g_cmd_observer_arg, &e->cmd);
    if (moved == nullptr) moved = e;
  }
  if (moved != nullptr && kept_move(moved, w)) return g_cmd_observer(g_cmd_observer_arg, &moved->cmd);
  const u32 next = g_observed_kept_next;
  observed_kept_t *e = &keep->entry[next];
  g_observed_kept_next = (next + 1) & (OBSERVED_KEPT - 1);
  e->before = keep->bucket[bucket] != next ? keep->bucket[bucket] : (u8)OBSERVED_KEPT;
  keep->bucket[bucket] = (u8)next;
  e->whole = 0;
  g_note_derived = 0;
  bd_decode(&e->cmd, w);
  e->derived = g_note_derived;
  keep->key[next] = key;
  e->words[1] = w1;
  cmd_copy_words(e->words + 2, w + 2, BD_CMD_WORDS - 2);
  e->whole = 1;
  g_cmd_observer(g_cmd_observer_arg, &e->cmd);
}

// Whether a GDMA command is a move kept (a local-global tensor move).
static inline int gdma_keeps(const u32 *w) {
  const u32 mode = field(w, GDMA_FIELD_MODE), direction = field(w, GDMA_FIELD_DIRECTION);
  return (mode == GDMA_MODE_PLAIN || mode == GDMA_MODE_TRANS_NC || mode == GDMA_MODE_CONVERT) &&
         !field(w, GDMA_FIELD_MATRIX) && !field(w, GDMA_FIELD_FLAT_COPY) &&
         (direction == GDMA_VALUE_DIR_S2L || direction == GDMA_VALUE_DIR_L2S);
}

// The words the decoding reads of a move's words 0 and 1: all but the ids
// (its own and the tensor engine's it waits for, their high halves).
static_assert(GDMA_FIELD_OWN_ID.id == 16 && GDMA_FIELD_WAIT_BD_ID.id == 48 && GDMA_FIELD_OWN_ID.len == 16 &&
                  GDMA_FIELD_WAIT_BD_ID.len == 16,
              "the ids in the high halves of words 0 and 1");
#define GDMA_HEAD_READ 0xffffu

// A quick first compare: the header, the formats and the shapes.
static inline u32 gdma_key(const u32 *w) {
  return ((w[0] ^ w[1] << 3) & (GDMA_HEAD_READ << 3 | GDMA_HEAD_READ)) ^ w[12] ^ (w[13] << 7 | w[13] >> 25) ^ w[14];
}

// The words of two moves the decoding reads but for the addresses: 0 where
// they are the same.
static __attribute__((noinline)) u32 gdma_rest_differ(const u32 *a, const u32 *b) {
  const u32 after = GDMA_ADDRESS_WORD0 + 3;
  return (((a[0] ^ b[0]) | (a[1] ^ b[1])) & GDMA_HEAD_READ) | cmd_words_differ(a + 2, b + 2, GDMA_ADDRESS_WORD0 - 2) |
         ((a[after - 1] ^ b[after - 1]) & ~0xffffu) | cmd_words_differ(a + after, b + after, GDMA_CMD_WORDS - after);
}

// One side's address of a move's words: 0 the source, 1 the destination.
static inline u64 gdma_side_address(const u32 *w, u32 side) {
  return (u64)w[GDMA_ADDRESS_WORD0 + side] | (u64)(w[GDMA_ADDRESS_WORD0 + 2] >> (8 * side) & 0xffu) << 32;
}

// Moves kept move `e` onto the words `w`, which repeat its words but for the
// addresses: 1 where its local address keeps its lane and its bytes stay
// inside it, and its global operand at its own address lies inside its
// memory (and, written, inside the write bound, else refused as the decoding
// refuses it); else 0, with `e` as it was.
static int gdma_kept_move(gdma_kept_t *e, const u32 *w) {
  const u32 local = e->src_local ? 0 : 1;
  const u64 was = gdma_side_address(e->words, local), now = gdma_side_address(w, local);
  if ((was ^ now) & ~(u64)(LOCAL_MEM_SIZE - 1)) return 0;
  cmd_operand_t *o = &e->cmd.operand[0];
  const i32 d = (i32)((u32)now - (u32)was);
  if ((i32)o->bytes.at + d < 0 || (i32)o->bytes.end + d > (i32)LOCAL_MEM_SIZE) return 0;
  const i64 addr = (i64)gdma_side_address(w, 1 - local), start = addr + e->first, stop = addr + e->end;
  if (!(start >= 0 && guard_span_inside((u64)start, (u64)(stop - start)))) return 0;
  if (local == 0) guard_write_bound_check("gdma_guard", "destination", (u64)start, (u64)stop);
  e->whole = 0;
  operand_move(o, (u32)d);
  for (u32 j = 0; j < 3; j++) e->words[GDMA_ADDRESS_WORD0 + j] = w[GDMA_ADDRESS_WORD0 + j];
  e->whole = 1;
  return 1;
}

// Decodes a GDMA command, or finds it decoded on other addresses and moves
// it, and hands it over.
static FW_SLOW_PATH void gdma_observe(const u32 *w) {
  observed_keep_t *const keep = observed_kept();
  if (keep == nullptr || !gdma_keeps(w))
    return observe(ENGINE_GDMA, field(w, GDMA_FIELD_MODE), 0, 0, gdma_guard_own, w);
  const u32 key = gdma_key(w);
  for (u32 k = 0; k < GDMA_KEPT; k++) {
    gdma_kept_t *e = &keep->gdma[k];
    if (keep->gdma_key[k] != key || !e->whole || gdma_rest_differ(e->words, w) != 0) continue;
    if (gdma_kept_move(e, w)) return g_cmd_observer(g_cmd_observer_arg, &e->cmd);
    break;
  }
  const u32 next = keep->gdma_next;
  keep->gdma_next = (next + 1) % GDMA_KEPT;
  gdma_kept_t *e = &keep->gdma[next];
  e->whole = 0;
  keep->globals = 0;
  decode(&e->cmd, ENGINE_GDMA, field(w, GDMA_FIELD_MODE), 0, 0, gdma_guard_own, w);
  // (Kept where the decoding noted its one local operand and bounded its one
  // global one.)
  if (keep->globals == 1 && e->cmd.count == 1) {
    e->src_local = field(w, GDMA_FIELD_DIRECTION) == GDMA_VALUE_DIR_L2S;
    e->first = keep->first, e->end = keep->end;
    cmd_copy_words(e->words, w, GDMA_CMD_WORDS);
    keep->gdma_key[next] = key;
    e->whole = 1;
  }
  g_cmd_observer(g_cmd_observer_arg, &e->cmd);
}

void bd_guard(const u32 *w) {
  if (CMD_GUARD_OFF()) return;
  if (cmd_observed()) return bd_observe(w);
  bd_guard_in(w, 0);
}

void bd_guard_host(const u32 *w) {
  bd_form_guard(w);
  bd_guard_in(w, 1);
}

__attribute__((noinline, cold)) void gdma_addresses_refused(u64 src, u64 dst) {
  const int addresses_fit_40_bits = ((src | dst) >> 40) == 0;
  GUARD("gdma_store_addresses", addresses_fit_40_bits, "source 0x%x%08x, destination 0x%x%08x", HI(src), LO(src),
        HI(dst), LO(dst));
  // Only an address beyond 40 bits gets here.
  __builtin_unreachable();
}

void gdma_guard_move(const gdma_direct_move_t *m, u32 layout, u32 flat) {
  // The words the move writes, through the fields' declarations: each set in
  // the order of the fields below (copied and merged in registers, the
  // library copy and a call a field taking five times the instructions).
  u32 w[GDMA_CMD_WORDS];
  cmd_copy_words(w, GDMA_DEFAULT_IMAGE, GDMA_CMD_WORDS);
  static constexpr cmd_field_id_t head[5] = {GDMA_FIELD_LAYOUT, GDMA_FIELD_MODE, GDMA_FIELD_DST_FORMAT,
                                             GDMA_FIELD_SRC_FORMAT, GDMA_FIELD_MATRIX};
  cmd_desc_set_fields(w, head, {layout, m->mode & 7u, m->dst_format & 7u, m->src_format & 7u, m->matrix & 1u});
  cmd_copy_words(w + 4, m->stride, 8);
  static constexpr cmd_field_id_t shape[8] = {GDMA_FIELD_SRC_N, GDMA_FIELD_DST_N, GDMA_FIELD_SRC_C, GDMA_FIELD_DST_C,
                                               GDMA_FIELD_SRC_H, GDMA_FIELD_DST_H, GDMA_FIELD_SRC_W, GDMA_FIELD_DST_W};
  const u32 *s = m->src_shape, *d = m->dst_shape;
  cmd_desc_set_fields(w, shape,
                      {s[0] & 0xffffu, d[0] & 0xffffu, s[1] & 0xffffu, d[1] & 0xffffu, s[2] & 0xffffu,
                       d[2] & 0xffffu, s[3] & 0xffffu, d[3] & 0xffffu});
  if (((m->src_addr | m->dst_addr) >> 40) != 0) gdma_addresses_refused(m->src_addr, m->dst_addr);
  static constexpr cmd_field_id_t tail[11] = {
      GDMA_FIELD_SRC_ADDR_LO, GDMA_FIELD_DST_ADDR_LO, GDMA_FIELD_SRC_ADDR_HI, GDMA_FIELD_DST_ADDR_HI,
      GDMA_FIELD_SRC_HSHIFT,  GDMA_FIELD_SRC_WSHIFT,  GDMA_FIELD_DST_HSHIFT,  GDMA_FIELD_DST_WSHIFT,
      GDMA_FIELD_STRIDE_EN,   GDMA_FIELD_DIRECTION,   GDMA_FIELD_FLAT_COPY};
  cmd_desc_set_fields(w, tail,
                      {(u32)m->src_addr, (u32)m->dst_addr, (u32)(m->src_addr >> 32), (u32)(m->dst_addr >> 32),
                       m->shift[0] & 0xffu, m->shift[1] & 0xffu, m->shift[2] & 0xffu, m->shift[3] & 0xffu,
                       m->stride_en & 1u, m->direction & 3u, flat & 1u});
  gdma_guard(w);
}
