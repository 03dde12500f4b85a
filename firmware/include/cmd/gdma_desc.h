// Composing GDMA descriptors. Two issues: the direct one (general, shifted,
// matrix and filter moves, GEMM slices) writes words 1, 2 and 4 to 21 in
// ascending order, then word 0 twice (start bit clear, then set), leaving
// word 3 (the fill constant) and word 22 as the window holds them; the
// composed one (gdma_compose_t and the moves that write as it does) writes
// only the words its fields touch and the header's, then word 0 once with the
// start bit. Either way the words start from the default image and fields are
// set through their declarations: in the engine's cache (gdma_compose_t) or,
// in the moves, word by word in registers (below).
#pragma once

#include "cmd/cmd_guard.h"
#include "cmd/cmd_record.h"
#include "cmd/gdma.h"
#include "runtime/profile.h"

// A GDMA descriptor issued as gen issues packs, with its fields set one by one
// through their declarations (a declared field merges in a few instructions):
// composed in the engine's cache from the default image, then the header
// fields, and only the touched words stored, word 0 last with the start bit.
typedef struct {
  u32 *w;       // the engine's cache
  u32 touched;  // bit k: word k was set
} gdma_compose_t;

extern "C" {
// Waits for a free slot, starts the cache from the default image and returns it.
u32 *gdma_compose_start(void);
// Ends the issue and makes the profiling record.
void gdma_compose_end(cmd_id_node_t *node);
// Waits for a free slot and starts the cache from the default image.
inline void gdma_compose_begin(gdma_compose_t *c) {
  c->w = gdma_compose_start();
  c->touched = 0;
}
// Sets a field; the value must fit its width (else write_cmd's assertion).
inline void gdma_compose_set(gdma_compose_t *c, cmd_field_id_t field, u32 value) {
  cmd_desc_set(c->w, field, value);
  c->touched |= cmd_field_words(field);
}
// Both addresses, each as its low and high words.
inline void gdma_compose_addrs(gdma_compose_t *c, u64 src, u64 dst) {
  gdma_compose_set(c, GDMA_FIELD_SRC_ADDR_LO, (u32)src);
  gdma_compose_set(c, GDMA_FIELD_SRC_ADDR_HI, (u32)(src >> 32));
  gdma_compose_set(c, GDMA_FIELD_DST_ADDR_LO, (u32)dst);
  gdma_compose_set(c, GDMA_FIELD_DST_ADDR_HI, (u32)(dst >> 32));
}
// The source side's shape.
inline void gdma_compose_src_shape(gdma_compose_t *c, u32 N, u32 C, u32 H, u32 W) {
  gdma_compose_set(c, GDMA_FIELD_SRC_N, N);
  gdma_compose_set(c, GDMA_FIELD_SRC_C, C);
  gdma_compose_set(c, GDMA_FIELD_SRC_H, H);
  gdma_compose_set(c, GDMA_FIELD_SRC_W, W);
}
// Takes the ids from the node, stamps them with the fixed bits, the lane mask
// and the interrupt flag, stores the touched words 1..22 in ascending order,
// then word 0 with the start bit, and makes the profiling record. Inline: a
// generator's touched words are known when it is compiled, so each word is
// stored with no test, and the header's constant fields fold.
static inline __attribute__((always_inline)) void gdma_compose_issue(gdma_compose_t *c, cmd_id_node_t *node) {
  u32 *w = c->w;
  const u32 own = ++node->gdma_cmd_id;
  cmd_desc_set(w, GDMA_FIELD_WAIT_BD_ID, node->bd_cmd_id);
  cmd_desc_set(w, GDMA_FIELD_OWN_ID, own);
  cmd_desc_set(w, GDMA_FIELD_FIXED2, 1);
  cmd_desc_set(w, GDMA_FIELD_FIXED4, 1);
  cmd_desc_set(w, GDMA_FIELD_LANE_LO, GDMA_LANES_LO);
  cmd_desc_set(w, GDMA_FIELD_LANE_HI, GDMA_LANES_HI);
  cmd_desc_set(w, GDMA_FIELD_DES_INTR, GDMA_DES_INTR_FLAG);
  const u32 header = cmd_field_words(GDMA_FIELD_WAIT_BD_ID) | cmd_field_words(GDMA_FIELD_LANE_LO) |
                     cmd_field_words(GDMA_FIELD_LANE_HI);
  // The operands, as the descriptor names them, before any word is stored.
  gdma_guard(w);
  if (!cmd_held()) {
    cmd_store_words(GDMA_CMD_WINDOW, w, c->touched | header, 1, GDMA_CMD_WORDS - 1);
    hw_write32(GDMA_CMD_WINDOW, w[0] | 1u);
  } else if (cmd_recording()) {
    cmd_record_words(CMD_RECORD_GDMA, w, c->touched | header, 0);
  }
  w[0] &= ~1u;
  gdma_compose_end(node);
}
}

// ---- Descriptors composed in registers ----
// The hot moves compose each word as a value (the default image's word, a
// constant, with the word's fields merged by their declarations) and store it
// straight into the window: no image copied into memory, merged there and read
// back. The engine's cache is not used: only gdma_compose_t composes in it, and
// it starts every command from the default image.

// The default image's words (the packs of cmd_framework.cpp, rendered there
// when the firmware is built; a static_assert there keeps both equal).
static constexpr u32 GDMA_DEFAULT_IMAGE[GDMA_CMD_WORDS] = {
    0x400u, 0x840u, 0, 0, 0, 0, 0, 1u, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xffffffffu, 0xffffffffu, 0};

// Word K with one of its fields merged, for a value the generator has checked
// to fit (the mask still keeps it inside its field). The field must lie in
// word K: checked when the generator is compiled.
template <u32 K, u32 Pos, u32 Len>
static inline __attribute__((always_inline)) u32 gdma_word_merge(u32 word, u32 value) {
  static_assert(Len > 0 && Pos / 32u == K && Pos % 32u + Len <= 32u, "the field lies in word K");
  constexpr u32 mask = (Len == 32 ? 0xffffffffu : ((1u << Len) - 1u)) << (Pos % 32u);
  return (word & ~mask) | ((value << (Pos % 32u)) & mask);
}
#define GDMA_WORD_SET(K, word, field, value) \
  ((word) = gdma_word_merge<(K), (field).id, (field).len>((word), (u32)(value)))

// Where the words of a directly written GDMA command go: the window (`o`
// a gdma_window_out), or the record of a check (a gdma_record_out, the same
// stores noted; cmd_record.h). Each generator writes its store sequence
// once, for either.
struct gdma_window_out {
  // Stores word K.
  template <u32 K>
  __attribute__((always_inline)) void word(u32 v) {
    static_assert(K < GDMA_CMD_WORDS, "a descriptor word");
    hw_write32(GDMA_CMD_WINDOW + 4u * K, v);
  }
  // Stores words K to K + 3 in ascending order: on the core one
  // store-multiple (each word still one write to the window, in that order).
  template <u32 K>
  __attribute__((always_inline)) void words4(u32 a, u32 b, u32 c, u32 d) {
    static_assert(K + 3 < GDMA_CMD_WORDS, "descriptor words");
#if defined(__arm__)
    register u32 r0 __asm__("r0") = a;
    register u32 r1 __asm__("r1") = b;
    register u32 r2 __asm__("r2") = c;
    register u32 r3 __asm__("r3") = d;
    __asm__ volatile("stmia %[at], {%[r0], %[r1], %[r2], %[r3]}"
                     :
                     : [at] "r"(GDMA_CMD_WINDOW + 4u * K), [r0] "r"(r0), [r1] "r"(r1), [r2] "r"(r2), [r3] "r"(r3)
                     : "memory");
#else
    word<K>(a);
    word<K + 1>(b);
    word<K + 2>(c);
    word<K + 3>(d);
#endif
  }
};
struct gdma_record_out {
  cmd_record_sink_t s;
  template <u32 K>
  void word(u32 v) {
    s.put(K, v);
  }
  template <u32 K>
  void words4(u32 a, u32 b, u32 c, u32 d) {
    word<K>(a);
    word<K + 1>(b);
    word<K + 2>(c);
    word<K + 3>(d);
  }
};

// Stores word K.
template <u32 K, class Out>
static inline __attribute__((always_inline)) void gdma_word_store(Out &o, u32 word) {
  o.template word<K>(word);
}

// Stores words K to K + 3, in ascending order.
template <u32 K, class Out>
static inline __attribute__((always_inline)) void gdma_words_store4(Out &o, u32 a, u32 b, u32 c, u32 d) {
  o.template words4<K>(a, b, c, d);
}

// Words 12 and 13: the source shape; 14 and 15: the destination's.
template <class Out>
static inline __attribute__((always_inline)) void gdma_store_src_shape(Out &o, u32 n, u32 c, u32 h, u32 w) {
  u32 v = GDMA_DEFAULT_IMAGE[12];
  GDMA_WORD_SET(12, v, GDMA_FIELD_SRC_N, n);
  GDMA_WORD_SET(12, v, GDMA_FIELD_SRC_C, c);
  gdma_word_store<12>(o, v);
  v = GDMA_DEFAULT_IMAGE[13];
  GDMA_WORD_SET(13, v, GDMA_FIELD_SRC_H, h);
  GDMA_WORD_SET(13, v, GDMA_FIELD_SRC_W, w);
  gdma_word_store<13>(o, v);
}
template <class Out>
static inline __attribute__((always_inline)) void gdma_store_dst_shape(Out &o, u32 n, u32 c, u32 h, u32 w) {
  u32 v = GDMA_DEFAULT_IMAGE[14];
  GDMA_WORD_SET(14, v, GDMA_FIELD_DST_N, n);
  GDMA_WORD_SET(14, v, GDMA_FIELD_DST_C, c);
  gdma_word_store<14>(o, v);
  v = GDMA_DEFAULT_IMAGE[15];
  GDMA_WORD_SET(15, v, GDMA_FIELD_DST_H, h);
  GDMA_WORD_SET(15, v, GDMA_FIELD_DST_W, w);
  gdma_word_store<15>(o, v);
}
// Words 16 to 18: the source and destination addresses, their low words and
// then both high parts.
template <class Out>
static inline __attribute__((always_inline)) void gdma_store_addresses(Out &o, u64 src, u64 dst) {
  // Each keeps 40 bits: an address above them is refused, never cut.
  if (__builtin_expect((((u32)(src >> 32) | (u32)(dst >> 32)) >> 8) != 0, 0)) gdma_addresses_refused(src, dst);
  u32 v = GDMA_DEFAULT_IMAGE[16];
  GDMA_WORD_SET(16, v, GDMA_FIELD_SRC_ADDR_LO, (u32)src);
  gdma_word_store<16>(o, v);
  v = GDMA_DEFAULT_IMAGE[17];
  GDMA_WORD_SET(17, v, GDMA_FIELD_DST_ADDR_LO, (u32)dst);
  gdma_word_store<17>(o, v);
  v = GDMA_DEFAULT_IMAGE[18];
  GDMA_WORD_SET(18, v, GDMA_FIELD_SRC_ADDR_HI, (u32)(src >> 32));
  GDMA_WORD_SET(18, v, GDMA_FIELD_DST_ADDR_HI, (u32)(dst >> 32));
  gdma_word_store<18>(o, v);
}
// Words 20 and 21: the lane mask.
template <class Out>
static inline __attribute__((always_inline)) void gdma_store_lanes(Out &o) {
  u32 v = GDMA_DEFAULT_IMAGE[20];
  GDMA_WORD_SET(20, v, GDMA_FIELD_LANE_LO, GDMA_LANES_LO);
  gdma_word_store<20>(o, v);
  v = GDMA_DEFAULT_IMAGE[21];
  GDMA_WORD_SET(21, v, GDMA_FIELD_LANE_HI, GDMA_LANES_HI);
  gdma_word_store<21>(o, v);
}

// Ends a directly written issue with its profiling record, never by a tail
// call: a function that may tail-call can have its incoming stack arguments
// overwritten, so the compiler copies every stack argument of a generator to
// its frame on entry (some 40 instructions for the general move's 25).
static inline __attribute__((always_inline)) void gdma_issue_end(cmd_id_node_t *node) {
  profile_time_begin_set_node(node, ENGINE_GDMA);
  __asm__ volatile("");
}

// Waits for a free command slot, as the engine's record does before an issue.
static inline __attribute__((always_inline)) void gdma_slot_wait(void) {
  while (((hw_read32(GDMA_REG_SLOTS) >> GDMA_SLOTS_FREE_SHIFT) & GDMA_SLOTS_FREE_MASK) == 0) hw_idle();
}

// Before the first store of a command whose ids are taken: 1 while commands
// are checked and not issued (cmd_held: nothing is stored and no slot waited
// for), else waits for a free slot and gives 0. `src` and `dst`: the
// addresses the stores will refuse beyond 40 bits (gdma_store_addresses),
// refused here alike when the command is only checked.
static inline __attribute__((always_inline)) int gdma_issue_held(u64 src = 0, u64 dst = 0) {
  if (cmd_held()) {
    if ((((u32)(src >> 32) | (u32)(dst >> 32)) >> 8) != 0) gdma_addresses_refused(src, dst);
    return 1;
  }
  gdma_slot_wait();
  return 0;
}

// A command of a check's record whose stores `stores(o)` makes for a
// gdma_record_out: the body of the record functions of the directly written
// issues, each out of line in slow memory, so that a generator keeps only
// the call with its values.
template <class Stores>
static inline __attribute__((always_inline)) void gdma_record(Stores stores) {
  gdma_record_out o = {cmd_record_sink_open()};
  if (o.s.at == nullptr) return;
  stores(o);
  cmd_record_sink_close(CMD_RECORD_GDMA, o.s);
}

// The start of a directly written descriptor, as cmd_direct_begin makes it for
// GDMA: takes a new GDMA id from the node and the node's tensor-engine id to
// wait for, and refuses either beyond 16 bits (the slot wait follows, by
// gdma_issue_held). No call: a generator keeps its checked values in
// registers across it.
static inline __attribute__((always_inline)) void gdma_direct_ids(cmd_id_node_t *node, u32 *bd_id, u32 *gdma_id) {
  const u32 own = ++node->gdma_cmd_id, bd = node->bd_cmd_id;
  if (__builtin_expect((bd | own) > 0xffffu, 0)) cmd_direct_ids_refused(bd, own);
  *bd_id = bd;
  *gdma_id = own;
}

// The fields of a move written directly (the general, shifted, matrix and
// filter moves), every value checked by its generator to fit its field (or
// cut to it: the merge's mask keeps each value inside its field).
typedef struct {
  u64 src_addr, dst_addr;  // at most 40 bits each
  u32 stride[8];           // words 4 to 11: source n, c, h, w strides, then the destination's
  u32 src_shape[4], dst_shape[4];
  u32 shift[4];  // source h, w, destination h, w
  u32 direction, mode, src_format, dst_format, result_add, matrix;
  u32 stride_en;  // 0 for the filter move, whose words 4 and 8 hold a count and an address
} gdma_direct_move_t;

// ---- The operands' check ----
// Every move checks the operands it is about to write against the memory
// they address, before it waits for a slot or takes an id: a bound for
// nonnegative strides without shifts inline (an element count and four
// products a side), and the exact decoding of the descriptor these fields
// make (gdma_guard) whenever the bound does not settle it, which refuses.

extern "C" {
// The descriptor that a move of these fields writes (`layout` 1: one format
// and shape; `flat`: a flat copy of m->stride[0] elements), checked by
// gdma_guard. Refuses; returns when every operand is inside its memory.
void gdma_guard_move(const gdma_direct_move_t *m, u32 layout, u32 flat);
}

// ---- The sides' bounds with extents and strides given ----
// A side of a move inside its memory by a bound for nonnegative strides
// without shifts, the side's locality known when compiled: the same bound as
// guard_quick's, stricter where that keeps it in 32 bits (0: the exact check
// decides). Extents as their values less 1 (each below 2^16); `shift`: log2
// of the element's bytes (gdma_format_shift).

// log2 of the bytes of an element of GDMA formats 0 to 3 (float32 2, int16 1,
// bytes 0).
static inline __attribute__((always_inline)) u32 gdma_format_shift(u32 format) {
  static constexpr u8 shift[4] = {2, 1, 0, 0};
  return shift[format & 3u];
}

// A local side at `offset` (below the lane's size, else 0) from lane `lane`
// (below 64): channel c in lane (lane + c) % 64, row (lane + c) / 64; the last
// element's index below the elements left in the lane.
static inline __attribute__((always_inline)) int gdma_local_side_fits(u32 offset, u32 lane, u32 n1, u32 c1, u32 h1,
                                                                      u32 w1, u32 ns, u32 cs, u32 hs, u32 ws,
                                                                      u32 shift) {
  if (offset >= LOCAL_MEM_SIZE) return 0;
  const u32 rows = (lane + c1) / NPU_NUM;
  const u64 last = (u64)n1 * ns + (u64)rows * cs + (u64)h1 * hs + (u64)w1 * ws;
  return last < (u64)((LOCAL_MEM_SIZE - offset) >> shift);
}

// `bytes` (1 to 2^32 - 1) from `addr` (below 2^40) inside device memory, L2
// SRAM or DTCM.
static inline __attribute__((always_inline)) int gdma_global_bytes_fit(u64 addr, u32 bytes) {
  static_assert((GLOBAL_MEM_START_ADDR & 0xffffffffu) == 0 && (GLOBAL_MEM_END_ADDR & 0xffffffffu) == 0,
                "device memory starts and ends at multiples of 2^32");
  static_assert(DTCM_BASE + DTCM_SIZE <= L2_SRAM_START_ADDR && L2_SRAM_START_ADDR < 0xffffffffu - L2_SRAM_SIZE,
                "DTCM below L2 SRAM, both below 2^32");
  constexpr u32 start = (u32)(GLOBAL_MEM_START_ADDR >> 32), last = (u32)(GLOBAL_MEM_END_ADDR >> 32) - 1;
  constexpr u32 l2_end = L2_SRAM_START_ADDR + L2_SRAM_SIZE, dtcm_end = DTCM_BASE + DTCM_SIZE;
  const u32 hi = (u32)(addr >> 32), lo = (u32)addr;
  // Below the last 2^32 bytes of device memory, any run below 2^32 bytes fits.
  if (hi - start < last - start) return 1;
  // Below device memory: L2 SRAM or DTCM, in 32 bits.
  if (hi == 0) {
    if (lo >= L2_SRAM_START_ADDR) return lo <= l2_end && bytes <= l2_end - lo;
    return lo >= DTCM_BASE && lo <= dtcm_end && bytes <= dtcm_end - lo;
  }
  // In device memory's last 2^32 bytes, a run that does not pass their end
  // (above device memory: none).
  return hi == last && bytes - 1u <= ~lo;
}

// A local side at a tagged local address (LOCAL_ADDR_TAG | lane << 19 |
// offset).
static inline __attribute__((always_inline)) int gdma_local_tagged_fits(u64 addr, u32 n1, u32 c1, u32 h1, u32 w1,
                                                                        u32 ns, u32 cs, u32 hs, u32 ws, u32 shift) {
  const u32 t = (u32)addr - LOCAL_ADDR_TAG;
  if ((u32)(addr >> 32) != 0 || t >= NPU_NUM * LOCAL_MEM_SIZE) return 0;
  return gdma_local_side_fits(t & (LOCAL_MEM_SIZE - 1), t / LOCAL_MEM_SIZE, n1, c1, h1, w1, ns, cs, hs, ws, shift);
}

// A global side at `addr` (below 2^40): the last element's index below
// 2^30 - 1 and the bytes from the first to the last inside device memory,
// L2 SRAM or DTCM (`Writes`: a side the move writes, inside the write bound
// too).
template <int Writes = 0>
static inline __attribute__((always_inline)) int gdma_global_side_fits(u64 addr, u32 n1, u32 c1, u32 h1, u32 w1,
                                                                       u32 ns, u32 cs, u32 hs, u32 ws, u32 shift) {
  const u64 last = (u64)n1 * ns + (u64)c1 * cs + (u64)h1 * hs + (u64)w1 * ws;
  // (Its bytes then below 2^32.)
  if (last >= (1u << 30) - 1u) return 0;
  return gdma_global_bytes_fit(addr, ((u32)last + 1u) << shift) &&
         (!Writes || guard_writes_quick(addr, ((u32)last + 1u) << shift));
}

// The operands of a move of one or two layouts as the engine reads them:
// the inline bound on both sides, else `slow` (the exact check of the
// descriptor, which refuses). Values, not the move's record: the generator's
// fields stay in its registers. An observed command is always checked
// exactly (the observer sees it there): the observer is tested first and the
// bound, which decides nothing the exact check does not, is skipped for it.
template <class Slow>
static inline __attribute__((always_inline)) void gdma_check_sides(
    u64 sa, int sl, u32 sn, u32 sc, u32 sh, u32 sw, u32 sns, u32 scs, u32 shs, u32 sws, u32 ssize, u64 da, int dl,
    u32 dn, u32 dc, u32 dh, u32 dw, u32 dns, u32 dcs, u32 dhs, u32 dws, u32 dsize, int derived, Slow slow) {
  if (__builtin_expect(cmd_observed() ||
                           !(guard_quick(sa, sl, sn, sc, sh, sw, sns, scs, shs, sws, ssize, derived) &&
                             guard_quick<1>(da, dl, dn, dc, dh, dw, dns, dcs, dhs, dws, dsize, derived)),
                       0))
    slow();
}

// A copy of a move made field by field (an aggregate copy would keep the
// move's record in memory, zeroed and stored, on every issue): the move's own
// fields stay where the compiler keeps them, and only the copy's address is
// handed out.
static inline __attribute__((always_inline)) void gdma_move_copy(gdma_direct_move_t *copy,
                                                                 const gdma_direct_move_t *m) {
  copy->src_addr = m->src_addr, copy->dst_addr = m->dst_addr;
#pragma GCC unroll 8
  for (int k = 0; k < 8; k++) copy->stride[k] = m->stride[k];
#pragma GCC unroll 4
  for (int k = 0; k < 4; k++)
    copy->src_shape[k] = m->src_shape[k], copy->dst_shape[k] = m->dst_shape[k], copy->shift[k] = m->shift[k];
  copy->direction = m->direction, copy->mode = m->mode, copy->src_format = m->src_format;
  copy->dst_format = m->dst_format, copy->result_add = m->result_add, copy->matrix = m->matrix;
  copy->stride_en = m->stride_en;
}

// A directly written move (layout 0: two formats and shapes; the matrix form
// bounded as its sections' whole blocks; the filter's source, its mask and
// the first element it writes: how many follow is the mask's, which the
// caller counted).
static inline __attribute__((always_inline)) void gdma_check_move(const gdma_direct_move_t *m) {
  const u32 d = m->direction, mode = m->mode;
  const int src_local = d == 1 || d == 3, dst_local = d == 0 || d == 3;
  const auto slow = [m]() __attribute__((always_inline)) {
    gdma_direct_move_t copy;
    gdma_move_copy(&copy, m);
    gdma_guard_move(&copy, 0, 0);
  };
  if (cmd_observed()) return slow();
  if (mode == 7) {
    const u32 n = m->src_shape[0], c = m->src_shape[1], h = m->src_shape[2], w = m->src_shape[3];
    const u32 count = m->stride[0];
    if (!(d == 1 && !m->matrix && !m->stride_en && count == n * c * h * w &&
          guard_quick(m->src_addr, 1, n, c, h, w, 0, 0, 0, 0, 4, 1) &&
          guard_quick(m->stride[4], 1, n, c, h, w, 0, 0, 0, 0, 4, 1) &&
          guard_quick_global(m->dst_addr, 4) && guard_writes_quick(m->dst_addr, 4)))
      slow();
    return;
  }
  // Under the N/C transpose (not the matrix form's) the destination is the
  // source with N and C exchanged.
  const int swap = mode == 1 && !m->matrix;
  const int plain = (mode == 0 || mode == 1 || mode == 3) && m->stride_en && d < 4 &&
                    (m->shift[0] | m->shift[1] | m->shift[2] | m->shift[3]) == 0;
  if (!plain) return slow();
  gdma_check_sides(m->src_addr, src_local, m->src_shape[0], m->src_shape[1], m->src_shape[2], m->src_shape[3],
                   m->stride[0], m->stride[1], m->stride[2], m->stride[3], gdma_format_size(m->src_format),
                   m->dst_addr, dst_local, swap ? m->src_shape[1] : m->dst_shape[0],
                   swap ? m->src_shape[0] : m->dst_shape[1], swap ? m->src_shape[2] : m->dst_shape[2],
                   swap ? m->src_shape[3] : m->dst_shape[3], m->stride[4], m->stride[5], m->stride[6], m->stride[7],
                   gdma_format_size(m->dst_format), 0, slow);
}

// The stores of a move written directly (after its slot): words 1, 2 and 4
// to 21 in ascending order, then word 0 with the start bit clear and then
// set.
template <class Out>
static inline __attribute__((always_inline)) void gdma_direct_move_stores(Out &o, const gdma_direct_move_t *m, u32 bd,
                                                                         u32 own) {
  u32 w = GDMA_DEFAULT_IMAGE[1];
  GDMA_WORD_SET(1, w, GDMA_FIELD_LAYOUT, 0);
  GDMA_WORD_SET(1, w, GDMA_FIELD_MODE, m->mode);
  GDMA_WORD_SET(1, w, GDMA_FIELD_DST_FORMAT, m->dst_format);
  GDMA_WORD_SET(1, w, GDMA_FIELD_SRC_FORMAT, m->src_format);
  GDMA_WORD_SET(1, w, GDMA_FIELD_MATRIX, m->matrix);
  GDMA_WORD_SET(1, w, GDMA_FIELD_WAIT_BD_ID, bd);
  gdma_word_store<1>(o, w);
  w = GDMA_DEFAULT_IMAGE[2];
  GDMA_WORD_SET(2, w, GDMA_FIELD_WORD2, 0);
  gdma_word_store<2>(o, w);
  gdma_words_store4<4>(o, m->stride[0], m->stride[1], m->stride[2], m->stride[3]);
  gdma_words_store4<8>(o, m->stride[4], m->stride[5], m->stride[6], m->stride[7]);
  gdma_store_src_shape(o, m->src_shape[0], m->src_shape[1], m->src_shape[2], m->src_shape[3]);
  gdma_store_dst_shape(o, m->dst_shape[0], m->dst_shape[1], m->dst_shape[2], m->dst_shape[3]);
  // Words 16 to 19: the addresses (as gdma_store_addresses composes
  // them), then the shifts.
  if (__builtin_expect((((u32)(m->src_addr >> 32) | (u32)(m->dst_addr >> 32)) >> 8) != 0, 0))
    gdma_addresses_refused(m->src_addr, m->dst_addr);
  u32 a16 = GDMA_DEFAULT_IMAGE[16], a17 = GDMA_DEFAULT_IMAGE[17], a18 = GDMA_DEFAULT_IMAGE[18];
  GDMA_WORD_SET(16, a16, GDMA_FIELD_SRC_ADDR_LO, (u32)m->src_addr);
  GDMA_WORD_SET(17, a17, GDMA_FIELD_DST_ADDR_LO, (u32)m->dst_addr);
  GDMA_WORD_SET(18, a18, GDMA_FIELD_SRC_ADDR_HI, (u32)(m->src_addr >> 32));
  GDMA_WORD_SET(18, a18, GDMA_FIELD_DST_ADDR_HI, (u32)(m->dst_addr >> 32));
  w = GDMA_DEFAULT_IMAGE[19];
  GDMA_WORD_SET(19, w, GDMA_FIELD_SRC_HSHIFT, m->shift[0]);
  GDMA_WORD_SET(19, w, GDMA_FIELD_SRC_WSHIFT, m->shift[1]);
  GDMA_WORD_SET(19, w, GDMA_FIELD_DST_HSHIFT, m->shift[2]);
  GDMA_WORD_SET(19, w, GDMA_FIELD_DST_WSHIFT, m->shift[3]);
  gdma_words_store4<16>(o, a16, a17, a18, w);
  gdma_store_lanes(o);
  w = GDMA_DEFAULT_IMAGE[0];
  GDMA_WORD_SET(0, w, GDMA_FIELD_FIXED2, 1);
  GDMA_WORD_SET(0, w, GDMA_FIELD_FIXED4, 1);
  GDMA_WORD_SET(0, w, GDMA_FIELD_DES_INTR, GDMA_DES_INTR_FLAG);
  GDMA_WORD_SET(0, w, GDMA_FIELD_STRIDE_EN, m->stride_en);
  GDMA_WORD_SET(0, w, GDMA_FIELD_DIRECTION, m->direction);
  GDMA_WORD_SET(0, w, GDMA_FIELD_RESULT_ADD, m->result_add);
  GDMA_WORD_SET(0, w, GDMA_FIELD_OWN_ID, own);
  GDMA_WORD_SET(0, w, GDMA_FIELD_START, 0);
  gdma_word_store<0>(o, w);
  GDMA_WORD_SET(0, w, GDMA_FIELD_START, 1);
  gdma_word_store<0>(o, w);
}
extern "C" {
// The same stores for a check's record (gdma_move.cpp).
void gdma_direct_move_record(const gdma_direct_move_t *m, u32 bd, u32 own);
}

// Issues a move written directly: the ids as cmd_direct_begin takes them
// (gdma_direct_ids), the slot (gdma_issue_held: a move only checked stops
// there), words 1, 2 and 4 to 21 stored in ascending order, then word 0 with
// the start bit clear and then set, and the profiling record. Inline in each generator: each word is
// composed in a register (over the default image's constant word) and stored.
// `bounded`: the generator has found the operands inside their memories by
// the sides' bounds (gdma_local_side_fits, gdma_global_side_fits); else they
// are checked here.
static inline __attribute__((always_inline)) void gdma_direct_move_issue(const gdma_direct_move_t *m,
                                                                        cmd_id_node_t *node, int bounded = 0) {
  static_assert(GDMA_FIELD_SRC_NSTRIDE.id == 4 * 32 && GDMA_FIELD_DST_WSTRIDE.id == 11 * 32 &&
                    GDMA_FIELD_SRC_NSTRIDE.len == 32 && GDMA_FIELD_DST_WSTRIDE.len == 32,
                "the strides are words 4 to 11");
  if (__builtin_expect(!bounded || cmd_observed(), 0)) gdma_check_move(m);
  u32 bd, own;
  gdma_direct_ids(node, &bd, &own);
  if (gdma_issue_held(m->src_addr, m->dst_addr)) {
    if (cmd_recording()) {
      gdma_direct_move_t copy;
      gdma_move_copy(&copy, m);
      gdma_direct_move_record(&copy, bd, own);
    }
    return;
  }
  gdma_window_out o;
  gdma_direct_move_stores(o, m, bd, own);
  gdma_issue_end(node);
}

// The ids of a descriptor issued as gdma_compose_issue issues one, composed in
// registers (refuse the fields' misfits before, and call gdma_issue_held
// after, before the first store): a new GDMA id from the node and the node's
// tensor-engine id, each refused by its field beyond 16 bits.
static inline __attribute__((always_inline)) void gdma_composed_ids(cmd_id_node_t *node, u32 *bd_id, u32 *gdma_id) {
  const u32 own = ++node->gdma_cmd_id, bd = node->bd_cmd_id;
  if (__builtin_expect(bd > 0xffffu, 0)) cmd_desc_set_refused(GDMA_FIELD_WAIT_BD_ID, bd);
  if (__builtin_expect(own > 0xffffu, 0)) cmd_desc_set_refused(GDMA_FIELD_OWN_ID, own);
  *bd_id = bd;
  *gdma_id = own;
}

// The end of such an issue's stores, after the generator has stored its
// touched words below 20 in ascending order (word 1 with the tensor-engine
// id): the lane mask's words 20 and 21, then word 0 (`word0`: the default
// image's word 0 with the generator's fields) with the header's fields, the
// own id and the start bit.
template <class Out>
static inline __attribute__((always_inline)) void gdma_composed_finish(Out &o, u32 word0, u32 own) {
  gdma_store_lanes(o);
  GDMA_WORD_SET(0, word0, GDMA_FIELD_OWN_ID, own);
  GDMA_WORD_SET(0, word0, GDMA_FIELD_FIXED2, 1);
  GDMA_WORD_SET(0, word0, GDMA_FIELD_FIXED4, 1);
  GDMA_WORD_SET(0, word0, GDMA_FIELD_DES_INTR, GDMA_DES_INTR_FLAG);
  GDMA_WORD_SET(0, word0, GDMA_FIELD_START, 1);
  gdma_word_store<0>(o, word0);
}
