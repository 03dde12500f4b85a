// Tensor arithmetic generators: float32/int32 arithmetic, select and shift
// forms, the strided copy and the fixed-point form.
// The scheduling pass before register allocation lengthens the live ranges of
// the arithmetic generator's many values and its operands' bound: without it
// the generators spill less (measured on the control core's image).
#pragma GCC optimize("no-schedule-insns")
#include "cmd/bd_arith.h"

#include <string.h>

#include "runtime/assert.h"
#include "runtime/regs.h"
#include "cmd/local_mem.h"


static int is_select_op(u32 op) { return op == TENSOR_OP_CMP_ASSIGN || op == TENSOR_OP_EQ_ASSIGN; }
// Codes 13 to 18 and above 19 name no operation.
static int is_valid_op(u32 op) { return op <= TENSOR_OP_DIV || op == TENSOR_OP_COPY; }

// The engine's default layout as explicit strides (in 32-bit words): EU-aligned
// planes, the batch stride covering the lane rows from the address's lane.
static dim4_t default_word_strides(const dim4_t *shape, u32 addr) {
  dim4_t s;
  s.w = 1;
  s.h = shape->w;
  s.c = (i32)eu_plane((u32)shape->h * (u32)shape->w);
  s.n = s.c * (i32)lane_rows(get_local_start_lane(addr), (u32)shape->c);
  return s;
}

static int default_layout(const dim4_t *s) { return s == NULL || s->n == -1; }

// One operand's h and w strides: two whole words from `hword`.
static inline __attribute__((always_inline)) void set_hw_strides(bd_desc_t *d, int hword, const dim4_t *s) {
  bd_desc_word(d, hword, (u32)s->h);
  bd_desc_word(d, hword + 1, (u32)s->w);
}


// ---- Float32 and int32 arithmetic ----

// Words 1 to 29 of one piece over the default image. The header, shape, stride
// modes and n and c strides are one table in the order the fields were always
// set (a value that does not fit is refused by the same merge); inline, so
// that a generator's fixed fields are constants and their merges fold.
// Returns the operands' bound (bd_quick's for this float32 or int32 task,
// float mode 1) from the values the fields get.
static inline __attribute__((always_inline)) int arith_compose(bd_desc_t *d, const bd_arith_args_t *a) {
  const int all = a->all, A_is_const = a->A_is_const, B_is_const = a->B_is_const;
  const dim4_t *shape = a->shape, *A_stride = a->A_stride, *B_stride = a->B_stride, *R_stride = a->R_stride;
  u32 op = a->op;
  if (op == TENSOR_OP_MUL && a->result_add) op = TENSOR_OP_MAC;
  const u32 count = op == TENSOR_OP_COPY ? 1 : (all && is_select_op(op)) ? 3 : 2;
  const u32 prec = (op >= TENSOR_OP_SHIFT && op <= TENSOR_OP_XOR) ? BD_PREC_INT32 : BD_PREC_FP32;

  static const dim4_t zero = {0, 0, 0, 0};
  const int r_def = default_layout(R_stride), a_def = default_layout(A_stride), b_def = default_layout(B_stride);
  const dim4_t *rs = r_def ? &zero : R_stride, *as = a_def ? &zero : A_stride;
  // B: a broadcast dimension has stride 0; the default layout writes 1s.
  dim4_t bs;
  bs.n = a->B_bcast_n ? 0 : b_def ? 1 : B_stride->n;
  bs.c = b_def ? 1 : B_stride->c;
  bs.h = a->B_bcast_h ? 0 : b_def ? 1 : B_stride->h;
  bs.w = a->B_bcast_w ? 0 : b_def ? 1 : B_stride->w;

  // The bound first: its values are dead before the words are composed.
  const u32 n = (u32)shape->n, c = (u32)shape->c, h = (u32)shape->h, w = (u32)shape->w;
  // Operands of one layout share one reach (the usual piece: all three in
  // the engine's layout, or all with the same strides).
  const int a_uses = !A_is_const, b_uses = !B_is_const && op != TENSOR_OP_COPY;
  const int shared_layout =
      (!a_uses || (a_def == r_def && (r_def || (as->n == rs->n && as->c == rs->c && as->h == rs->h &&
                                                as->w == rs->w)))) &&
      (!b_uses || (b_def == r_def && (r_def || (bs.n == rs->n && bs.c == rs->c && bs.h == rs->h && bs.w == rs->w))));
  int inside = 0;
  if (shared_layout) {
    const u32 reach = bd_shared_reach(n, c, h, w, (u32)rs->n, (u32)rs->c, (u32)rs->h, (u32)rs->w, r_def);
    if (reach != 0 && bd_shared_fits(a->R_addr, reach) && (!a_uses || bd_shared_fits(a->A_addr, reach)) &&
        (!b_uses || bd_shared_fits(a->B_addr, reach)))
      inside = 1;
  }
  if (!inside)
    inside = bd_quick_operand(a->R_addr, n, c, h, w, (u32)rs->n, (u32)rs->c, (u32)rs->h, (u32)rs->w, 2, 0, r_def) &&
         (A_is_const ||
          bd_quick_operand(a->A_addr, n, c, h, w, (u32)as->n, (u32)as->c, (u32)as->h, (u32)as->w, 2, 0, a_def)) &&
         (B_is_const || op == TENSOR_OP_COPY ||
          bd_quick_operand(a->B_addr, n, c, h, w, (u32)bs.n, (u32)bs.c, (u32)bs.h, (u32)bs.w, 2, 0, b_def));

  bd_desc_init(d, 1, 29);
  static constexpr cmd_field_id_t fields[] = {
      BD_FLAG35,          BD_TASK,         BD_SUBOP,        BD_OPD_NUM,          BD_SHIFT_TYPE,
      BD_RES_PREC,        BD_OPD0_PREC,    BD_OPD1_PREC,    BD_OPD2_PREC,        BD_OPD0_CONST,
      BD_OPD1_CONST,      BD_OPD2_CONST,   BD_N,            BD_C,                BD_H,
      BD_W,               BD_RES_STRIDE_MODE, BD_OPD0_STRIDE_MODE, BD_RES_NSTRIDE, BD_RES_CSTRIDE,
      BD_OPD0_NSTRIDE,    BD_OPD0_CSTRIDE, BD_OPD1_STRIDE_MODE, BD_OPD1_NSTRIDE,  BD_OPD1_CSTRIDE};
  const u32 values[] = {(u32)(a->flag35 != 0),
                        BD_TASK_ARITH,
                        op,
                        count,
                        all ? (u32)(a->shift_type != 0) : 0u,
                        prec,
                        prec,
                        prec,
                        prec,
                        (u32)(A_is_const != 0),
                        (u32)(B_is_const != 0),
                        (u32)is_select_op(op),
                        (u32)shape->n,
                        (u32)shape->c,
                        (u32)shape->h,
                        (u32)shape->w,
                        r_def ? (u32)BD_STRIDE_DEFAULT : (u32)BD_STRIDE_GIVEN,
                        a_def ? (u32)BD_STRIDE_DEFAULT : (u32)BD_STRIDE_GIVEN,
                        (u32)rs->n,
                        (u32)rs->c,
                        (u32)as->n,
                        (u32)as->c,
                        b_def ? (u32)BD_STRIDE_DEFAULT : (u32)BD_STRIDE_GIVEN,
                        (u32)bs.n,
                        (u32)bs.c};
  cmd_desc_set_fields(d->w, fields, values);
  set_hw_strides(d, BD_WORD_RES_HSTRIDE, rs);
  set_hw_strides(d, BD_WORD_OPD0_HSTRIDE, as);
  set_hw_strides(d, BD_WORD_OPD1_HSTRIDE, &bs);
  bd_desc_word(d, BD_WORD_RES, a->R_addr);
  bd_desc_word(d, BD_WORD_OPD0, A_is_const ? a->A_const : a->A_addr);
  bd_desc_word(d, BD_WORD_OPD1, B_is_const ? a->B_const : a->B_addr);
  bd_desc_word(d, BD_WORD_OPD2, all ? a->C_value : 0);
  return inside;
}

void bd_arith_compose(bd_desc_t *d, const bd_arith_args_t *a) { (void)arith_compose(d, a); }

// Checks one piece and issues it. Inline where the generator issues one
// piece, out of line for the pieces of a cut; either way its checks are
// reported under arith_piece.
static inline __attribute__((always_inline)) void arith_piece_inline(const bd_arith_args_t *a,
                                                                    cmd_id_node_t *node) {
  const u32 tensor_op_code = a->op;
  const dim4_t *shape = a->shape;
  ASSERT_FS_AS("arith_piece", tensor_op_code != 10 && tensor_op_code != 11);
  if (!is_valid_op((u32)tensor_op_code)) ASSERT_FS_AS("arith_piece", 0);
  BD_ASSERT_FIELDS_AS("arith_piece", shape->n, shape->c, shape->h, shape->w);
  bd_desc_t d;
  const int inside = arith_compose(&d, a);
  bd_desc_issue_bounded(&d, node, inside);
}

static __attribute__((noinline)) void arith_piece(const bd_arith_args_t *a, cmd_id_node_t *node) {
  arith_piece_inline(a, node);
}

// ---- Composed straight into the window ----
//
// The usual piece (extents of 1 to 4096, the operands' strides small and
// nonnegative, every operand inside its lanes) is bounded first, then its words
// are composed one by one and stored to the window in ascending order as soon
// as the slot is taken: no staged image, no copy. Anything else (a misfit, an
// operand the bound does not settle) takes the general path, which refuses and
// checks exactly as before.

// The bits a value of field `f` puts into word `k` (the value fits the field).
static inline __attribute__((always_inline)) constexpr u32 field_in_word(int k, cmd_field_id_t f, u32 v) {
  return (int)(f.id / 32u) == k ? v << (f.id % 32u)
         : ((int)(f.id / 32u) + 1 == k && f.id % 32u + f.len > 32u) ? v >> (32u - f.id % 32u)
                                                                     : 0u;
}
static constexpr u32 field_mask_in_word(int k, cmd_field_id_t f) {
  return field_in_word(k, f, f.len >= 32 ? 0xffffffffu : (1u << f.len) - 1u);
}
// The fields an arithmetic piece sets (and the wait id's top bits in word 1).
static constexpr cmd_field_id_t k_arith_fields[] = {
    BD_FLAG35,       BD_TASK,         BD_SUBOP,          BD_OPD_NUM,          BD_SHIFT_TYPE,       BD_RES_PREC,
    BD_OPD0_PREC,    BD_OPD1_PREC,    BD_OPD2_PREC,      BD_OPD0_CONST,       BD_OPD1_CONST,       BD_OPD2_CONST,
    BD_N,            BD_C,            BD_H,              BD_W,                BD_RES_STRIDE_MODE,  BD_OPD0_STRIDE_MODE,
    BD_RES_NSTRIDE,  BD_RES_CSTRIDE,  BD_OPD0_NSTRIDE,   BD_OPD0_CSTRIDE,     BD_OPD1_STRIDE_MODE, BD_OPD1_NSTRIDE,
    BD_OPD1_CSTRIDE, BD_FIELD_WAIT_GDMA_ID};
// Word k of the default image less the bits of those fields.
static constexpr u32 arith_kept(int k) {
  u32 m = 0;
  for (const cmd_field_id_t f : k_arith_fields) m |= field_mask_in_word(k, f);
  return g_bd_image.w[k] & ~m;
}

// The fields an op code sets in words 1 and 2 (sub-op, operand count,
// precisions), by code (a MAC already folded in), in the two-input form.
struct arith_op_bits_t {
  u32 w1[20], w2[20];
};
static constexpr arith_op_bits_t arith_op_bits() {
  arith_op_bits_t t = {};
  for (u32 op = 0; op < 20; op++) {
    const u32 count = op == TENSOR_OP_COPY ? 1u : 2u;
    const u32 prec = (op >= TENSOR_OP_SHIFT && op <= TENSOR_OP_XOR) ? (u32)BD_PREC_INT32 : (u32)BD_PREC_FP32;
    t.w1[op] = field_in_word(1, BD_SUBOP, op) | field_in_word(1, BD_OPD_NUM, count);
    t.w2[op] = field_in_word(2, BD_RES_PREC, prec) | field_in_word(2, BD_OPD0_PREC, prec) |
               field_in_word(2, BD_OPD1_PREC, prec) | field_in_word(2, BD_OPD2_PREC, prec);
  }
  return t;
}
static constexpr arith_op_bits_t k_arith_op_bits = arith_op_bits();

// 1 when an operand lies inside its lanes, reaching (in 32-bit words)
// n1 x ns + rows x cs + h1 x hs + w1 x ws + 1 from its address, where rows are
// the lane rows its c1 + 1 channels take past the first from its lane: the
// bound of bd_quick_operand, in 32-bit arithmetic for extents of 1 to 4096 and
// strides below 2^17 (every term below 2^29).
static inline __attribute__((always_inline)) int arith_fits(u32 addr, u32 n1, u32 c1, u32 h1, u32 w1, u32 ns,
                                                            u32 cs, u32 hs, u32 ws) {
  const u32 rows = (((addr >> 19) & (NPU_NUM - 1)) + c1) / NPU_NUM;
  const u32 reach = n1 * ns + rows * cs + h1 * hs + w1 * ws + 1u;
  return addr - LOCAL_ADDR_TAG < NPU_NUM * LOCAL_MEM_SIZE &&
         reach <= (LOCAL_MEM_SIZE - (addr & (LOCAL_MEM_SIZE - 1))) >> 2;
}
// The same for an operand in the engine's layout: planes of h x w elements
// aligned to EU_NUM, batch items of the lane rows from the operand's lane
// (bd_quick_operand's derived bound); 0 when the layout's batch stride reaches
// 2^17 words (the general path decides).
static inline __attribute__((always_inline)) int arith_fits_default(u32 addr, u32 n1, u32 c1, u32 h1, u32 w1,
                                                                    u32 w, u32 aligned) {
  const u32 rows = (((addr >> 19) & (NPU_NUM - 1)) + c1 + NPU_NUM) / NPU_NUM;
  const u32 ns = rows * aligned;  // aligned below 2^17, rows below 66
  if (ns >> 17) return 0;
  return arith_fits(addr, n1, c1, h1, w1, ns, aligned, w, 1);
}

// 1 when every operand of the piece lies inside its lanes, its strides as the
// direct form needs them: a given stride record below 2^17 words (its n and c
// then fit their 19-bit fields, and an operand read is bounded in 32 bits).
// Operand by operand, its values dead before the next.
static inline __attribute__((always_inline)) int arith_operands_fit(
    const int rd, const int ad, const int bd, const int a_uses, const int b_uses, u32 A_addr, u32 B_addr,
    u32 R_addr, const dim4_t *shape, int B_bcast_n, int B_bcast_h, int B_bcast_w, const dim4_t *A_stride,
    const dim4_t *B_stride, const dim4_t *R_stride) {
  const u32 n = (u32)shape->n, c = (u32)shape->c, h = (u32)shape->h, w = (u32)shape->w;
  const u32 n1 = n - 1u, c1 = c - 1u, h1 = h - 1u, w1 = w - 1u;
  const u32 aligned = (rd || ad || bd) ? (h * w + EU_NUM - 1u) & ~(u32)(EU_NUM - 1u) : 0u;  // below 2^24
  if (aligned >> 17) return 0;
  if (rd) {
    if (!arith_fits_default(R_addr, n1, c1, h1, w1, w, aligned)) return 0;
  } else {
    const u32 sn = (u32)R_stride->n, sc = (u32)R_stride->c, sh = (u32)R_stride->h, sw = (u32)R_stride->w;
    if ((sn | sc | sh | sw) >> 17 || !arith_fits(R_addr, n1, c1, h1, w1, sn, sc, sh, sw)) return 0;
  }
  if (ad) {
    if (a_uses && !arith_fits_default(A_addr, n1, c1, h1, w1, w, aligned)) return 0;
  } else if (a_uses) {
    const u32 sn = (u32)A_stride->n, sc = (u32)A_stride->c, sh = (u32)A_stride->h, sw = (u32)A_stride->w;
    if ((sn | sc | sh | sw) >> 17 || !arith_fits(A_addr, n1, c1, h1, w1, sn, sc, sh, sw)) return 0;
  } else if (((u32)A_stride->n | (u32)A_stride->c) >> 17) {
    return 0;
  }
  if (bd) {
    if (b_uses && !arith_fits_default(B_addr, n1, c1, h1, w1, w, aligned)) return 0;
  } else if (b_uses) {
    const u32 sn = B_bcast_n ? 0u : (u32)B_stride->n, sc = (u32)B_stride->c, sh = B_bcast_h ? 0u : (u32)B_stride->h,
              sw = B_bcast_w ? 0u : (u32)B_stride->w;
    if ((sn | sc | sh | sw) >> 17 || !arith_fits(B_addr, n1, c1, h1, w1, sn, sc, sh, sw)) return 0;
  } else if (((B_bcast_n ? 0u : (u32)B_stride->n) | (u32)B_stride->c) >> 17) {
    return 0;
  }
  return 1;
}

// Composes words 1 to 29 of the piece and hands them to `put(k, word)` in
// ascending order (the window's stores, or a copy an observer decodes). The
// fields' values are read again from the records: nothing but the node's ids
// and the engine's slot changes across the call.
template <class Put>
static inline __attribute__((always_inline)) void arith_put_words(
    const u32 ids[2], const int rd, const int ad, const int bd, u32 A_word, u32 B_word, u32 A_const_bit,
    u32 B_const_bit, u32 R_addr, const dim4_t *shape, int B_bcast_n, int B_bcast_h, int B_bcast_w,
    const dim4_t *A_stride, const dim4_t *B_stride, const dim4_t *R_stride, u32 op, int result_add, int flag35,
    Put put) {
  // (op is a valid code: below 20.)
  const u32 opc = (op == TENSOR_OP_MUL && result_add) ? (u32)TENSOR_OP_MAC : op;
  const arith_op_bits_t &ob = k_arith_op_bits;
#define ARITH_F(k, f, v) field_in_word(k, f, v)
  put(1, arith_kept(1) | ARITH_F(1, BD_TASK, BD_TASK_ARITH) | ob.w1[opc] |
                               ARITH_F(1, BD_FLAG35, flag35 != 0) | ARITH_F(1, BD_FIELD_WAIT_GDMA_ID, ids[1]));
  put(2,
             arith_kept(2) | ob.w2[opc] | ARITH_F(2, BD_OPD0_CONST, A_const_bit) |
                 ARITH_F(2, BD_OPD1_CONST, B_const_bit) |
                 ARITH_F(2, BD_RES_STRIDE_MODE, rd ? (u32)BD_STRIDE_DEFAULT : (u32)BD_STRIDE_GIVEN) |
                 ARITH_F(2, BD_OPD0_STRIDE_MODE, ad ? (u32)BD_STRIDE_DEFAULT : (u32)BD_STRIDE_GIVEN) |
                 ARITH_F(2, BD_OPD1_STRIDE_MODE, bd ? (u32)BD_STRIDE_DEFAULT : (u32)BD_STRIDE_GIVEN));
  put(3, arith_kept(3));
  put(4, arith_kept(4));
  put(5, arith_kept(5));
  {
    const u32 sn = (u32)shape->n, sc = (u32)shape->c, sh = (u32)shape->h, sw = (u32)shape->w;
    put(6, arith_kept(6) | ARITH_F(6, BD_N, sn) | ARITH_F(6, BD_C, sc));
    put(7, arith_kept(7) | ARITH_F(7, BD_C, sc) | ARITH_F(7, BD_H, sh) | ARITH_F(7, BD_W, sw));
    put(8, arith_kept(8) | ARITH_F(8, BD_W, sw));
  }
  put(9, arith_kept(9));
  put(10, arith_kept(10));
  put(11, arith_kept(11));
  {
    const u32 rn = rd ? 0u : (u32)R_stride->n, rc = rd ? 0u : (u32)R_stride->c;
    const u32 an = ad ? 0u : (u32)A_stride->n, ac = ad ? 0u : (u32)A_stride->c;
    const u32 bn = B_bcast_n ? 0u : bd ? 1u : (u32)B_stride->n, bc = bd ? 1u : (u32)B_stride->c;
    put(12, arith_kept(12) | ARITH_F(12, BD_RES_NSTRIDE, rn));
    put(13, arith_kept(13) | ARITH_F(13, BD_RES_NSTRIDE, rn) | ARITH_F(13, BD_RES_CSTRIDE, rc) |
                                  ARITH_F(13, BD_OPD0_NSTRIDE, an));
    put(14, arith_kept(14) | ARITH_F(14, BD_OPD0_NSTRIDE, an) |
                                  ARITH_F(14, BD_OPD0_CSTRIDE, ac) | ARITH_F(14, BD_OPD1_NSTRIDE, bn));
    put(15, arith_kept(15) | ARITH_F(15, BD_OPD1_NSTRIDE, bn) | ARITH_F(15, BD_OPD1_CSTRIDE, bc));
  }
#undef ARITH_F
  put(16, arith_kept(16));
  put(17, arith_kept(17));
  put(BD_WORD_RES, R_addr);
  put(BD_WORD_OPD0, A_word);
  put(BD_WORD_OPD1, B_word);
  put(BD_WORD_OPD2, 0u);
  put(BD_WORD_RES_HSTRIDE, rd ? 0u : (u32)R_stride->h);
  put(BD_WORD_RES_WSTRIDE, rd ? 0u : (u32)R_stride->w);
  put(BD_WORD_OPD0_HSTRIDE, ad ? 0u : (u32)A_stride->h);
  put(BD_WORD_OPD0_WSTRIDE, ad ? 0u : (u32)A_stride->w);
  put(BD_WORD_OPD1_HSTRIDE, B_bcast_h ? 0u : bd ? 1u : (u32)B_stride->h);
  put(BD_WORD_OPD1_WSTRIDE, B_bcast_w ? 0u : bd ? 1u : (u32)B_stride->w);
  put(BD_WORD_OPD2_HSTRIDE, g_bd_image.w[BD_WORD_OPD2_HSTRIDE]);
  put(BD_WORD_OPD2_WSTRIDE, g_bd_image.w[BD_WORD_OPD2_WSTRIDE]);
}

// The piece's descriptor for an observer, a record or both: composed into a
// copy, checked by the exact decoding, which notes its operands, and its
// stores (words 1 to 29, then word 0 twice) recorded.
static __attribute__((noinline)) void arith_held(const u32 ids[2], const int rd, const int ad, const int bd,
                                                    u32 A_word, u32 B_word, u32 A_const_bit, u32 B_const_bit,
                                                    u32 R_addr, const dim4_t *shape, int B_bcast_n, int B_bcast_h,
                                                    int B_bcast_w, const dim4_t *A_stride, const dim4_t *B_stride,
                                                    const dim4_t *R_stride, u32 op, int result_add, int flag35) {
  // (Words 1 to 29 are all put; 30 and 31 the arithmetic does not use.
  // Composed in the record where one is open: the copy checked is the one
  // recorded.)
  u32 copy[BD_WORDS];
  u32 *w = cmd_recording() ? cmd_record_bd_slot() : nullptr;
  const int placed = w != nullptr;
  if (!placed) w = copy;
  const u32 word0 = bd_direct_word0(ids);
  w[30] = w[31] = 0;
  arith_put_words(ids, rd, ad, bd, A_word, B_word, A_const_bit, B_const_bit, R_addr, shape, B_bcast_n, B_bcast_h,
                  B_bcast_w, A_stride, B_stride, R_stride, op, result_add, flag35,
                  [w](u32 k, u32 word) __attribute__((always_inline)) { w[k] = word; });
  if (cmd_observed()) bd_guard(w);
  if (placed) cmd_record_bd_placed(w, 29, word0);
}

// Issues one piece of the two-input float32/int32 arithmetic (extents of 1 to
// 4096, C to 4095, a valid op other than 10 and 11) straight into the window
// when it is the usual piece; 0 (nothing issued) leaves it to the general
// path. rd, ad, bd: R, A and B in the engine's layout (stride record null or
// n of -1); a_uses, b_uses: A and B read, as the caller found them.
static inline __attribute__((always_inline)) int arith_direct_form(
    const int rd, const int ad, const int bd, const int a_uses, const int b_uses, u32 A_addr, u32 B_addr,
    u32 R_addr, const dim4_t *shape, int B_bcast_n, int B_bcast_h, int B_bcast_w, const dim4_t *A_stride,
    const dim4_t *B_stride, const dim4_t *R_stride, u32 op, int result_add, int A_is_const, u32 A_const,
    int B_is_const, u32 B_const, int flag35, cmd_id_node_t *node) {
  if (!arith_operands_fit(rd, ad, bd, a_uses, b_uses, A_addr, B_addr, R_addr, shape, B_bcast_n, B_bcast_h,
                          B_bcast_w, A_stride, B_stride, R_stride))
    return 0;
  // (An operand read is not a constant.)
  const u32 A_word = a_uses || !A_is_const ? A_addr : A_const, B_word = b_uses || !B_is_const ? B_addr : B_const;
  const u32 A_const_bit = a_uses ? 0u : (u32)(A_is_const != 0), B_const_bit = b_uses ? 0u : (u32)(B_is_const != 0);

  // The ids, the slot, then words 1 to 29 in ascending order, each composed
  // as it is stored.
  u32 ids[2];
  bd_direct_begin(node, ids);
  if (ids[0] > 0xffffu || ids[1] > 0xffffu) __builtin_unreachable();
  if (bd_issue_held()) {
    // A checked command an observer sees: its words composed into a copy,
    // decoded by the exact check, which hands them to the observer; a record
    // takes the copy's stores.
    if (__builtin_expect(cmd_observed() || cmd_recording(), 0))
      arith_held(ids, rd, ad, bd, A_word, B_word, A_const_bit, B_const_bit, R_addr, shape, B_bcast_n, B_bcast_h,
                 B_bcast_w, A_stride, B_stride, R_stride, op, result_add, flag35);
    return 1;
  }
  u32 win = BD_CMD_WINDOW;
#if defined(__arm__)
  __asm__("" : "+r"(win));  // one base register for every store
#endif
  arith_put_words(ids, rd, ad, bd, A_word, B_word, A_const_bit, B_const_bit, R_addr, shape, B_bcast_n, B_bcast_h,
                  B_bcast_w, A_stride, B_stride, R_stride, op, result_add, flag35,
                  [win](u32 k, u32 word) __attribute__((always_inline)) { hw_write32(win + 4u * k, word); });
  bd_direct_end(bd_direct_word0(ids), node);
  return 1;
}

void __atomic_tensor_arithmetic_gen_cmd(u32 A_addr, u32 B_addr, u32 R_addr, const dim4_t *shape,
                                        float A_const, float B_const, int B_bcast_n, int B_bcast_h,
                                        int B_bcast_w, const dim4_t *A_stride,
                                        const dim4_t *B_stride, const dim4_t *R_stride,
                                        tensor_op_t tensor_op_code, int result_add,
                                        int A_is_const, int B_is_const, int flag35,
                                        cmd_id_node_t *node) {
  const bd_arith_args_t a = {A_addr,    B_addr,    R_addr,     shape,      f32_bits(A_const),
                             f32_bits(B_const), B_bcast_n, B_bcast_h, B_bcast_w, A_stride,
                             B_stride,  R_stride,  (u32)tensor_op_code,   result_add, A_is_const,
                             B_is_const, flag35,   0,          0,          0};
  arith_piece_inline(&a, node);
}

// The work of atomic_tensor_arithmetic_gen_cmd cut into pieces (kept apart
// from the one-piece path, which then keeps its values in registers).
static __attribute__((noinline)) void arith_split(u32 A_addr, u32 B_addr, u32 R_addr, const dim4_t *shape,
                                                  int B_bcast_n, int B_bcast_h, int B_bcast_w,
                                                  const dim4_t *A_stride, const dim4_t *B_stride,
                                                  const dim4_t *R_stride, tensor_op_t tensor_op_code,
                                                  int result_add, int A_is_const, u32 A_const, int B_is_const,
                                                  u32 B_const, int flag35, cmd_id_node_t *node, int recut_plane,
                                                  int split) {
  const int N = shape->n, C = shape->c, H = shape->h, W = shape->w;
  // A piece of a default-layout operand would lay itself out by the piece's own
  // extents; when the work is cut, such operands get the whole tensor's strides.
  dim4_t as, bs, rs;
  const dim4_t *A_s = A_stride, *B_s = B_stride, *R_s = R_stride;
  if (split && default_layout(A_stride) && !A_is_const) A_s = &(as = default_word_strides(shape, A_addr));
  if (split && default_layout(B_stride) && !B_is_const) B_s = &(bs = default_word_strides(shape, B_addr));
  if (split && default_layout(R_stride)) R_s = &(rs = default_word_strides(shape, R_addr));
  static const dim4_t none = {0, 0, 0, 0};
  const dim4_t *A_adv = A_is_const || default_layout(A_s) ? &none : A_s;
  const dim4_t *B_adv = B_is_const || default_layout(B_s) ? &none : B_s;
  const dim4_t *R_adv = default_layout(R_s) ? &none : R_s;

  for (int n0 = 0; n0 < N; n0 += TENSOR_ARITH_MAX_N) {
    const int np = N - n0 < TENSOR_ARITH_MAX_N ? N - n0 : TENSOR_ARITH_MAX_N;
    const u32 a_n = A_addr + (u32)A_adv->n * 4u * (u32)n0;
    const u32 b_n = B_addr + (B_bcast_n ? 0u : (u32)B_adv->n * 4u * (u32)n0);
    const u32 r_n = R_addr + (u32)R_adv->n * 4u * (u32)n0;
    int c0 = 0;
    do {
      const int cp = C - c0 >= 4096 ? TENSOR_ARITH_C_PIECE : C - c0;
      const int rows = c0 / NPU_NUM;  // c0 is a whole number of lane rows
      u32 a = a_n + (u32)A_adv->c * 4u * (u32)rows;
      u32 b = b_n + (u32)B_adv->c * 4u * (u32)rows;
      u32 r = r_n + (u32)R_adv->c * 4u * (u32)rows;
      if (!recut_plane) {
        const dim4_t piece = {np, cp, H, W};
        const bd_arith_args_t args = {a,        b,         r,          &piece,     A_const,
                                      B_const,  B_bcast_n, B_bcast_h,  B_bcast_w,  A_s,
                                      B_s,      R_s,       (u32)tensor_op_code,    result_add,
                                      A_is_const, B_is_const, flag35,  0,          0,
                                      0};
        arith_piece(&args, node);
      } else {
        // A dense plane beyond the field limits: rows of up to 65504 elements.
        u64 left = (u64)H * (u64)W;
        while (left > 0) {
          const int wp = left < TENSOR_ARITH_PLANE_PIECE ? (int)left : TENSOR_ARITH_PLANE_PIECE;
          const u64 hrows = left / (u64)wp;
          const int hp = hrows < TENSOR_ARITH_PLANE_PIECE ? (int)hrows : TENSOR_ARITH_PLANE_PIECE;
          const dim4_t piece = {np, cp, hp, wp};
          // A re-cut plane broadcasts along w exactly when it does along h.
          const bd_arith_args_t args = {a,        b,         r,          &piece,     A_const,
                                        B_const,  B_bcast_n, B_bcast_h,  B_bcast_h,  A_s,
                                        B_s,      R_s,       (u32)tensor_op_code,    result_add,
                                        A_is_const, B_is_const, flag35,  0,          0,
                                        0};
          arith_piece(&args, node);
          const u32 step = 4u * (u32)hp * (u32)wp;
          if (!A_is_const) a += step;
          if (!B_is_const && !B_bcast_h) b += step;
          r += step;
          left -= (u64)hp * (u64)wp;
        }
      }
      c0 += cp;
    } while (c0 < C);
  }
}

#define ARITH_PARAMS                                                                                           \
  u32 A_addr, u32 B_addr, u32 R_addr, const dim4_t *shape, int B_bcast_n, int B_bcast_h, int B_bcast_w,          \
      const dim4_t *A_stride, const dim4_t *B_stride, const dim4_t *R_stride, tensor_op_t tensor_op_code,        \
      int result_add, int A_is_const, u32 A_const, int B_is_const, u32 B_const, int flag35, cmd_id_node_t *node
#define ARITH_ARGS                                                                                             \
  A_addr, B_addr, R_addr, shape, B_bcast_n, B_bcast_h, B_bcast_w, A_stride, B_stride, R_stride, tensor_op_code, \
      result_add, A_is_const, A_const, B_is_const, B_const, flag35, node

// atomic_tensor_arithmetic_gen_cmd's general path: the work cut into pieces
// where it must be, each checked and issued through the staged descriptor.
static __attribute__((noinline)) void arith_general(ARITH_PARAMS) {
  const int N = shape->n, C = shape->c, H = shape->h, W = shape->w;
  const int recut_plane = !(H <= TENSOR_ARITH_MAX_PLANE && W <= TENSOR_ARITH_MAX_PLANE) &&
                          (B_bcast_h != 0) == (B_bcast_w != 0);
  const int split = N > TENSOR_ARITH_MAX_N || C >= 4096 || recut_plane;
  if (__builtin_expect(split || N <= 0, 0)) {
    arith_split(A_addr, B_addr, R_addr, shape, B_bcast_n, B_bcast_h, B_bcast_w, A_stride, B_stride, R_stride,
                tensor_op_code, result_add, A_is_const, A_const, B_is_const, B_const, flag35, node, recut_plane,
                split);
    return;
  }
  // The whole work is one piece at the operands' own addresses.
  const bd_arith_args_t args = {A_addr,   B_addr,    R_addr,    shape,      A_const,
                                B_const,  B_bcast_n, B_bcast_h, B_bcast_w,  A_stride,
                                B_stride, R_stride,  (u32)tensor_op_code,   result_add,
                                A_is_const, B_is_const, flag35, 0,          0,
                                0};
  arith_piece(&args, node);
}


// One of the usual forms (-1: found at run time), each a function of its own
// (with the generator's arguments, so that it is entered by a jump and its
// registers are its own); what the bound does not settle goes on to the
// general path.
template <int rd, int ad, int bd, int au, int bu>
static __attribute__((noinline)) void arith_form(ARITH_PARAMS) {
  if (__builtin_expect(
          arith_direct_form(rd >= 0 ? rd : default_layout(R_stride), ad >= 0 ? ad : default_layout(A_stride),
                               bd >= 0 ? bd : default_layout(B_stride), au >= 0 ? au : !A_is_const,
                               bu >= 0 ? bu : !B_is_const && tensor_op_code != TENSOR_OP_COPY, A_addr, B_addr,
                               R_addr, shape, B_bcast_n, B_bcast_h, B_bcast_w, A_stride, B_stride, R_stride,
                               (u32)tensor_op_code, result_add, A_is_const, A_const, B_is_const, B_const, flag35,
                               node),
          1))
    return;
  arith_general(ARITH_ARGS);
}

// A call left where it is rather than made the generator's last jump: the
// generator then reads its arguments where the caller left them, without
// copying them all on entry to pass them on.
#define arith_slow(...)    \
  do {                      \
    __VA_ARGS__;            \
    __asm__ volatile("");   \
  } while (0)

void atomic_tensor_arithmetic_gen_cmd(ARITH_PARAMS) {
  // The usual piece (extents of 1 to 4096, C to 4095: never cut; ops 10 and
  // 11 refused) straight into the window, by its form.
  const u32 n = (u32)shape->n, c = (u32)shape->c, h = (u32)shape->h, w = (u32)shape->w, op = (u32)tensor_op_code;
  if (__builtin_expect(((n - 1u) | (h - 1u) | (w - 1u)) >> 12 || c - 1u >= 4095u || !is_valid_op(op) ||
                           is_select_op(op),
                       0))
  {
    arith_slow(arith_general(ARITH_ARGS));
    return;
  }
  // The form: bit 0, 1, 2 R, A, B in the engine's layout; bit 3 A a
  // constant; bit 4 B read.
  const u32 form = (u32)default_layout(R_stride) | (u32)default_layout(A_stride) << 1 |
                   (u32)default_layout(B_stride) << 2 | (u32)(A_is_const != 0) << 3 |
                   (u32)(!B_is_const && op != TENSOR_OP_COPY) << 4;
#define ARITH_FORM(rd_, ad_, bd_, au_, bu_)                                                                          \
  if (__builtin_expect(arith_direct_form(rd_, ad_, bd_, au_, bu_, A_addr, B_addr, R_addr, shape, B_bcast_n,         \
                                         B_bcast_h, B_bcast_w, A_stride, B_stride, R_stride, op, result_add,       \
                                         A_is_const, A_const, B_is_const, B_const, flag35, node),                  \
                       1))                                                                                         \
    return;                                                                                                        \
  break;
  switch (form) {
    case 0:  // strides given, B not read
      ARITH_FORM(0, 0, 0, 1, 0)
    case 16:  // strides given
      ARITH_FORM(0, 0, 0, 1, 1)
    case 24:  // strides given, A a constant (the clamps that keep NaN)
      ARITH_FORM(0, 0, 0, 0, 1)
    case 23:  // the engine's layout
      ARITH_FORM(1, 1, 1, 1, 1)
    case 19:  // A and R in the engine's layout, B with strides
      ARITH_FORM(1, 1, 0, 1, 1)
    default:
      arith_slow(arith_form<-1, -1, -1, -1, -1>(ARITH_ARGS));
      return;
  }
#undef ARITH_FORM
  arith_slow(arith_general(ARITH_ARGS));
}
#undef ARITH_PARAMS
#undef ARITH_ARGS
#undef arith_slow

void atomic_tensor_arithmetic_gen_cmd_all(u32 A_addr, u32 B_addr, u32 R_addr, const dim4_t *shape,
                                          int B_bcast_n, int B_bcast_h, int B_bcast_w,
                                          const dim4_t *A_stride, const dim4_t *B_stride,
                                          const dim4_t *R_stride, tensor_op_t tensor_op_code,
                                          int result_add, int A_is_const, u32 A_const,
                                          int B_is_const, u32 B_const, u32 C_value, int shift_type,
                                          int flag35, cmd_id_node_t *node) {
  if (!is_valid_op((u32)tensor_op_code)) ASSERT_FS(0);
  if (shape->c > BD_MAX_C && shape->n > 0 && (u32)shape->n <= BD_MAX_N) {
    // More channels than the C field holds: pieces of whole lane rows, each
    // operand (a default-layout one with the whole tensor's strides) advanced
    // by its channel stride; a constant stays.
    dim4_t as, bs, rs;
    const dim4_t *A_s = A_stride, *B_s = B_stride, *R_s = R_stride;
    if (default_layout(A_stride) && !A_is_const) A_s = &(as = default_word_strides(shape, A_addr));
    if (default_layout(B_stride) && !B_is_const) B_s = &(bs = default_word_strides(shape, B_addr));
    if (default_layout(R_stride)) R_s = &(rs = default_word_strides(shape, R_addr));
    const int C = shape->c;
    for (int c0 = 0; c0 < C;) {
      const int cp = C - c0 >= 4096 ? TENSOR_ARITH_C_PIECE : C - c0;
      const u32 rows = (u32)(c0 / NPU_NUM);  // c0 is a whole number of lane rows
      const dim4_t piece = {shape->n, cp, shape->h, shape->w};
      atomic_tensor_arithmetic_gen_cmd_all(
          A_is_const ? A_addr : A_addr + (u32)A_s->c * 4u * rows, B_is_const ? B_addr : B_addr + (u32)B_s->c * 4u * rows,
          R_addr + (u32)R_s->c * 4u * rows, &piece, B_bcast_n, B_bcast_h, B_bcast_w, A_s, B_s, R_s, tensor_op_code,
          result_add, A_is_const, A_const, B_is_const, B_const, C_value, shift_type, flag35, node);
      c0 += cp;
    }
    return;
  }
  BD_ASSERT_FIELDS(shape->n, shape->c, shape->h, shape->w);
  const bd_arith_args_t a = {A_addr,   B_addr,    R_addr,    shape,      A_const,
                             B_const,  B_bcast_n, B_bcast_h, B_bcast_w,  A_stride,
                             B_stride, R_stride,  (u32)tensor_op_code,   result_add,
                             A_is_const, B_is_const, flag35, 1,          C_value,
                             shift_type};
  bd_desc_t d;
  const int inside = arith_compose(&d, &a);
  bd_desc_issue_bounded(&d, node, inside);
}

void atomic_tensor_arithmetic_issue_shift_gen_cmd(
    u32 A_addr, u32 B_addr, u32 R_addr, const dim4_t *shape, int B_bcast_n, int B_bcast_h,
    int B_bcast_w, const dim4_t *A_stride, const dim4_t *B_stride, const dim4_t *R_stride,
    tensor_op_t tensor_op_code, int result_add, int A_is_const, u32 A_const, int B_is_const,
    u32 B_const, int shift_type, int flag35, cmd_id_node_t *node) {
  ASSERT_FS(tensor_op_code == 6);
  atomic_tensor_arithmetic_gen_cmd_all(A_addr, B_addr, R_addr, shape, B_bcast_n, B_bcast_h,
                                       B_bcast_w, A_stride, B_stride, R_stride, tensor_op_code,
                                       result_add, A_is_const, A_const, B_is_const, B_const, 0,
                                       shift_type, flag35, node);
}

void atomic_tensor_arithmetic_issue_select_gen_cmd(
    u32 A_addr, u32 B_addr, u32 R_addr, const dim4_t *shape, int B_bcast_n, int B_bcast_h,
    int B_bcast_w, const dim4_t *A_stride, const dim4_t *B_stride, const dim4_t *R_stride,
    tensor_op_t tensor_op_code, int result_add, int A_is_const, u32 A_const, int B_is_const,
    u32 B_const, u32 C_value, int flag35, cmd_id_node_t *node) {
  ASSERT_FS(tensor_op_code == 10 || tensor_op_code == 11);
  atomic_tensor_arithmetic_gen_cmd_all(A_addr, B_addr, R_addr, shape, B_bcast_n, B_bcast_h,
                                       B_bcast_w, A_stride, B_stride, R_stride, tensor_op_code,
                                       result_add, A_is_const, A_const, B_is_const, B_const,
                                       C_value, 0, flag35, node);
}

// ---- Strided copy ----

// The copy op over one float32 operand, both strides given: one table of
// fields in the order they were always set, inline in the generator.
static inline __attribute__((always_inline)) void copy_compose(bd_desc_t *d, u32 src_addr, u32 dst_addr,
                                                               const dim4_t *shape, const dim4_t *src_stride,
                                                               const dim4_t *dst_stride) {
  bd_desc_init(d, 1, 29);
  bd_desc_undefine(d, BD_WORD_OPD1);
  bd_desc_undefine(d, BD_WORD_OPD2);
  static constexpr cmd_field_id_t fields[] = {
      BD_TASK, BD_SUBOP, BD_OPD_NUM,     BD_SHIFT_TYPE,  BD_RES_STRIDE_MODE, BD_OPD0_STRIDE_MODE, BD_N,
      BD_C,    BD_H,     BD_W,           BD_RES_NSTRIDE, BD_RES_CSTRIDE,     BD_OPD0_NSTRIDE,     BD_OPD0_CSTRIDE};
  const u32 values[] = {BD_TASK_ARITH,       TENSOR_OP_COPY,      1u,
                        1u,                  BD_STRIDE_GIVEN,     BD_STRIDE_GIVEN,
                        (u32)shape->n,       (u32)shape->c,       (u32)shape->h,
                        (u32)shape->w,       (u32)dst_stride->n,  (u32)dst_stride->c,
                        (u32)src_stride->n,  (u32)src_stride->c};
  cmd_desc_set_fields(d->w, fields, values);
  set_hw_strides(d, BD_WORD_RES_HSTRIDE, dst_stride);
  set_hw_strides(d, BD_WORD_OPD0_HSTRIDE, src_stride);
  bd_desc_word(d, BD_WORD_RES, dst_addr);
  bd_desc_word(d, BD_WORD_OPD0, src_addr);
}

void bd_copy_compose(bd_desc_t *d, u32 src_addr, u32 dst_addr, const dim4_t *shape,
                      const dim4_t *src_stride, const dim4_t *dst_stride) {
  copy_compose(d, src_addr, dst_addr, shape, src_stride, dst_stride);
}

static int piece_of(int left, int limit) { return left < limit ? left : limit; }

// The fields the copy sets (and the wait id's top bits in word 1).
static constexpr cmd_field_id_t k_copy_fields[] = {
    BD_TASK, BD_SUBOP, BD_OPD_NUM,     BD_SHIFT_TYPE,  BD_RES_STRIDE_MODE, BD_OPD0_STRIDE_MODE, BD_N,
    BD_C,    BD_H,     BD_W,           BD_RES_NSTRIDE, BD_RES_CSTRIDE,     BD_OPD0_NSTRIDE,     BD_OPD0_CSTRIDE,
    BD_FIELD_WAIT_GDMA_ID};
// Word k of the default image less the bits of those fields.
static constexpr u32 copy_kept(int k) {
  u32 m = 0;
  for (const cmd_field_id_t f : k_copy_fields) m |= field_mask_in_word(k, f);
  return g_bd_image.w[k] & ~m;
}

// The usual copy (extents of 1 to 4096, C to 4095, both stride records below
// 2^17 words, both operands inside their lanes) bounded, then composed word by
// word straight into the window: the words copy_compose gives, 1 to 29 less
// 20 and 21. 0: nothing issued (the staged path decides).
static inline __attribute__((always_inline)) int copy_direct(u32 src_addr, u32 dst_addr, const dim4_t *shape,
                                                             const dim4_t *src_stride, const dim4_t *dst_stride,
                                                             cmd_id_node_t *node) {
  const u32 n1 = (u32)shape->n - 1u, c1 = (u32)shape->c - 1u, h1 = (u32)shape->h - 1u, w1 = (u32)shape->w - 1u;
  // An observed command takes the staged path, whose issue decodes it.
  if ((n1 | h1 | w1) >> 12 || c1 >= 4095u || cmd_observed()) return 0;
  {
    const u32 sn = (u32)dst_stride->n, sc = (u32)dst_stride->c, sh = (u32)dst_stride->h, sw = (u32)dst_stride->w;
    if ((sn | sc | sh | sw) >> 17 || !arith_fits(dst_addr, n1, c1, h1, w1, sn, sc, sh, sw)) return 0;
  }
  {
    const u32 sn = (u32)src_stride->n, sc = (u32)src_stride->c, sh = (u32)src_stride->h, sw = (u32)src_stride->w;
    if ((sn | sc | sh | sw) >> 17 || !arith_fits(src_addr, n1, c1, h1, w1, sn, sc, sh, sw)) return 0;
  }
  u32 ids[2];
  bd_direct_begin(node, ids);
  if (ids[0] > 0xffffu || ids[1] > 0xffffu) __builtin_unreachable();
  // Words 1 to 29 less 20 and 21, in ascending order.
  const auto words = [=](auto put) __attribute__((always_inline)) {
#define COPY_F(k, f, v) field_in_word(k, f, v)
    put(1, copy_kept(1) | COPY_F(1, BD_TASK, BD_TASK_ARITH) | COPY_F(1, BD_SUBOP, TENSOR_OP_COPY) |
           COPY_F(1, BD_OPD_NUM, 1) | COPY_F(1, BD_SHIFT_TYPE, 1) |
           COPY_F(1, BD_FIELD_WAIT_GDMA_ID, ids[1]));
    put(2, copy_kept(2) | COPY_F(2, BD_RES_STRIDE_MODE, BD_STRIDE_GIVEN) |
           COPY_F(2, BD_OPD0_STRIDE_MODE, BD_STRIDE_GIVEN));
    put(3, copy_kept(3));
    put(4, copy_kept(4));
    put(5, copy_kept(5));
    {
      const u32 sn = (u32)shape->n, sc = (u32)shape->c, sh = (u32)shape->h, sw = (u32)shape->w;
      put(6, copy_kept(6) | COPY_F(6, BD_N, sn) | COPY_F(6, BD_C, sc));
      put(7, copy_kept(7) | COPY_F(7, BD_C, sc) | COPY_F(7, BD_H, sh) | COPY_F(7, BD_W, sw));
      put(8, copy_kept(8) | COPY_F(8, BD_W, sw));
    }
    put(9, copy_kept(9));
    put(10, copy_kept(10));
    put(11, copy_kept(11));
    {
      const u32 rn = (u32)dst_stride->n, rc = (u32)dst_stride->c, an = (u32)src_stride->n, ac = (u32)src_stride->c;
      put(12, copy_kept(12) | COPY_F(12, BD_RES_NSTRIDE, rn));
      put(13, copy_kept(13) | COPY_F(13, BD_RES_NSTRIDE, rn) | COPY_F(13, BD_RES_CSTRIDE, rc) |
              COPY_F(13, BD_OPD0_NSTRIDE, an));
      put(14, copy_kept(14) | COPY_F(14, BD_OPD0_NSTRIDE, an) | COPY_F(14, BD_OPD0_CSTRIDE, ac));
      put(15, copy_kept(15));
    }
#undef COPY_F
    put(16, copy_kept(16));
    put(17, copy_kept(17));
    put(BD_WORD_RES, dst_addr);
    put(BD_WORD_OPD0, src_addr);
    put(BD_WORD_RES_HSTRIDE, (u32)dst_stride->h);
    put(BD_WORD_RES_WSTRIDE, (u32)dst_stride->w);
    put(BD_WORD_OPD0_HSTRIDE, (u32)src_stride->h);
    put(BD_WORD_OPD0_WSTRIDE, (u32)src_stride->w);
    put(BD_WORD_OPD1_HSTRIDE, g_bd_image.w[BD_WORD_OPD1_HSTRIDE]);
    put(BD_WORD_OPD1_WSTRIDE, g_bd_image.w[BD_WORD_OPD1_WSTRIDE]);
    put(BD_WORD_OPD2_HSTRIDE, g_bd_image.w[BD_WORD_OPD2_HSTRIDE]);
    put(BD_WORD_OPD2_WSTRIDE, g_bd_image.w[BD_WORD_OPD2_WSTRIDE]);
  };
  if (bd_issue_held()) {
    if (cmd_recording()) {
      const auto copy = words;
      cmd_record_bd_puts(bd_direct_word0(ids), copy);
    }
    return 1;
  }
  u32 win = BD_CMD_WINDOW;
#if defined(__arm__)
  __asm__("" : "+r"(win));  // one base register for every store
#endif
  words([win](u32 k, u32 word) __attribute__((always_inline)) { hw_write32(win + 4u * k, word); });
  bd_direct_end(bd_direct_word0(ids), node);
  return 1;
}

void atomic_tensor_copy_gen_cmd(u32 src_addr, u32 dst_addr, const dim4_t *shape,
                                const dim4_t *src_stride, const dim4_t *dst_stride,
                                cmd_id_node_t *node) {
  if (__builtin_expect(copy_direct(src_addr, dst_addr, shape, src_stride, dst_stride, node), 1)) return;
  const int N = shape->n, C = shape->c, H = shape->h, W = shape->w;
  const dim4_t *s = src_stride, *t = dst_stride;
  if (N > 0 && N <= TENSOR_ARITH_MAX_N && C > 0 && C < 4096 && H > 0 && H <= TENSOR_ARITH_MAX_N && W > 0 &&
      W <= TENSOR_ARITH_MAX_N) {
    // One piece at the operands' own addresses.
    bd_desc_t d;
    copy_compose(&d, src_addr, dst_addr, shape, src_stride, dst_stride);
    bd_desc_issue(&d, node);
    return;
  }
  for (int n0 = 0; n0 < N; n0 += TENSOR_ARITH_MAX_N) {
    const int np = piece_of(N - n0, TENSOR_ARITH_MAX_N);
    for (int c0 = 0; c0 < C;) {
      const int cp = C - c0 >= 4096 ? TENSOR_ARITH_C_PIECE : C - c0;
      for (int h0 = 0; h0 < H; h0 += TENSOR_ARITH_MAX_N) {
        const int hp = piece_of(H - h0, TENSOR_ARITH_MAX_N);
        for (int w0 = 0; w0 < W; w0 += TENSOR_ARITH_MAX_N) {
          const int wp = piece_of(W - w0, TENSOR_ARITH_MAX_N);
          const int rows = c0 / NPU_NUM;
          const u32 src = src_addr + 4u * ((u32)s->n * (u32)n0 + (u32)s->c * (u32)rows + (u32)s->h * (u32)h0 + (u32)s->w * (u32)w0);
          const u32 dst = dst_addr + 4u * ((u32)t->n * (u32)n0 + (u32)t->c * (u32)rows + (u32)t->h * (u32)h0 + (u32)t->w * (u32)w0);
          const dim4_t piece = {np, cp, hp, wp};
          bd_desc_t d;
          copy_compose(&d, src, dst, &piece, src_stride, dst_stride);
          bd_desc_issue(&d, node);
        }
      }
      c0 += cp;
    }
  }
}

// ---- Fixed point ----

// Words 1 to 29 (not 21) of one fixed-point piece: one table of fields in the
// order they were always set (a value that does not fit is refused by the same
// merge), inline in the generator.
static inline __attribute__((always_inline)) void fix8b_compose(bd_desc_t *d, const bd_fix8b_args_t *a) {
  const u32 op = a->op, *Sign = a->Sign, *Int8 = a->Int8, *modes = a->modes, *bcast = a->bcast;
  const dim4_t *shape = a->shape;
  // Each broadcast flag zeroes B's stride along its own dimension.
  dim4_t bs = *a->B_stride;
  if (bcast[0]) bs.n = 0;
  if (bcast[1]) bs.c = 0;
  if (bcast[2]) bs.h = 0;
  if (bcast[3]) bs.w = 0;
  bd_desc_init(d, 1, 29);
  bd_desc_undefine(d, BD_WORD_OPD2);
  // a->shifts[i] lands in shift field slot {2, 3, 4, 5, 0, 1}[i].
  static constexpr cmd_field_id_t fields[] = {
      BD_FLAG35,         BD_TASK,          BD_SUBOP,        BD_OPD_NUM,      BD_RSHIFT,       BD_SHIFT2,
      BD_SHIFT_TYPE,     BD_FLOAT_MODE,    BD_OPD0_SIGN,    BD_OPD1_SIGN,    BD_RES_PREC,     BD_OPD0_PREC,
      BD_OPD1_PREC,      BD_OPD0_CONST,    BD_OPD1_CONST,   BD_OPD2_CONST,   BD_RES_STRIDE_MODE, BD_OPD0_STRIDE_MODE,
      BD_OPD1_STRIDE_MODE, BD_N,           BD_C,            BD_H,            BD_W,            CMD_FIELD(374 + 4 * 2, 4),
      CMD_FIELD(374 + 4 * 3, 4), CMD_FIELD(374 + 4 * 4, 4), CMD_FIELD(374 + 4 * 5, 4), CMD_FIELD(374, 4),
      CMD_FIELD(374 + 4 * 1, 4), BD_RES_NSTRIDE, BD_RES_CSTRIDE, BD_OPD0_NSTRIDE, BD_OPD0_CSTRIDE,
      BD_OPD1_NSTRIDE,   BD_OPD1_CSTRIDE,  BD_OPD1_BCAST_N, BD_RES_SIGN};
  const u32 values[] = {(u32)(a->flag35 != 0),
                        BD_TASK_ARITH,
                        op,
                        op == TENSOR_OP_COPY ? 1u : 2u,
                        (u32)a->rshift,
                        (u32)a->shift2,
                        (u32)a->shift_type,
                        0u,
                        Sign[0],
                        Sign[1],
                        Int8[3] ? (u32)BD_PREC_INT8 : (u32)BD_PREC_INT16,
                        Int8[0] ? (u32)BD_PREC_INT8 : (u32)BD_PREC_INT16,
                        Int8[1] ? (u32)BD_PREC_INT8 : (u32)BD_PREC_INT16,
                        (u32)(a->A_is_const != 0),
                        (u32)(a->B_is_const != 0),
                        (u32)is_select_op(op),
                        modes[3],
                        modes[0],
                        modes[1],
                        (u32)shape->n,
                        (u32)shape->c,
                        (u32)shape->h,
                        (u32)shape->w,
                        a->shifts[0],
                        a->shifts[1],
                        a->shifts[2],
                        a->shifts[3],
                        a->shifts[4],
                        a->shifts[5],
                        (u32)a->R_stride->n,
                        (u32)a->R_stride->c,
                        (u32)a->A_stride->n,
                        (u32)a->A_stride->c,
                        (u32)bs.n,
                        (u32)bs.c,
                        (u32)(bcast[0] != 0),
                        Sign[2]};
  cmd_desc_set_fields(d->w, fields, values);
  set_hw_strides(d, BD_WORD_RES_HSTRIDE, a->R_stride);
  set_hw_strides(d, BD_WORD_OPD0_HSTRIDE, a->A_stride);
  set_hw_strides(d, BD_WORD_OPD1_HSTRIDE, &bs);
  bd_desc_word(d, BD_WORD_RES, a->addr[3]);
  bd_desc_word(d, BD_WORD_OPD0, a->addr[0]);
  bd_desc_word(d, BD_WORD_OPD1, a->addr[1]);
}

void bd_fix8b_compose(bd_desc_t *d, const bd_fix8b_args_t *a) { fix8b_compose(d, a); }

void atomic_tensor_arithmetic_fix8b_gen_cmd_(const u32 addr[4], const dim4_t *shape,
                                             const u32 bcast[4], const dim4_t *A_stride,
                                             const dim4_t *B_stride, const dim4_t *R_stride,
                                             tensor_op_t op, int A_is_const, int B_is_const,
                                             int rshift, int shift2, int shift_type,
                                             const u32 Sign[3], const u32 Int8[4],
                                             const u32 modes[4], const u32 shifts[6], int flag35,
                                             cmd_id_node_t *node) {
  switch (op) {
    case TENSOR_OP_MUL:
      ASSERT_FS(Int8[0]==1 && Int8[1]==1);
      break;
    case TENSOR_OP_MAC:
      ASSERT_FS(Int8[0]==1 && Int8[1]==1);
      ASSERT_FS(Int8[3]==0);
      break;
    case TENSOR_OP_ADD:
    case TENSOR_OP_SUB:
      ASSERT_FS(Int8[0]==Int8[1]);
      break;
    case TENSOR_OP_MAX:
    case TENSOR_OP_MIN:
      ASSERT_FS(Int8[0]==Int8[1]);
      ASSERT_FS(Sign[0]==Sign[1]);
      break;
    case TENSOR_OP_SHIFT:
      ASSERT_FS((u32)shift_type==Sign[0] && Sign[1]==1);
      ASSERT_FS(Int8[0]==0 && Int8[1]==0 && Int8[3]==0);
      break;
    case TENSOR_OP_AND:
    case TENSOR_OP_OR:
    case TENSOR_OP_XOR:
      ASSERT_FS(Int8[0]==Int8[1] && Int8[0]==Int8[3]);
      break;
    case TENSOR_OP_COPY:
      break;
    default:
      ASSERT_FS(0);
  }
  BD_ASSERT_FIELDS(shape->n, shape->c, shape->h, shape->w);
  bd_desc_t d;
  const bd_fix8b_args_t a = {addr,       shape,  bcast, A_stride, B_stride, R_stride, (u32)op,
                             A_is_const, B_is_const, rshift, shift2, shift_type, Sign, Int8,
                             modes,      shifts, flag35};
  fix8b_compose(&d, &a);
  bd_desc_issue(&d, node);
}

void atomic_tensor_arithmetic_fix8b_gen_cmd(const u32 addr[4], const dim4_t *shape,
                                            const u32 bcast[4], const dim4_t *A_stride,
                                            const dim4_t *B_stride, const dim4_t *R_stride,
                                            tensor_op_t op, int A_is_const, int B_is_const,
                                            int rshift, int shift2, int shift_type,
                                            const u32 Sign[3], const u32 Int8[4],
                                            const u32 modes[4], const u32 shifts[6], int flag35,
                                            cmd_id_node_t *node) {
  if (shape->c < 4096) {
    atomic_tensor_arithmetic_fix8b_gen_cmd_(addr, shape, bcast, A_stride, B_stride, R_stride, op,
                                            A_is_const, B_is_const, rshift, shift2, shift_type,
                                            Sign, Int8, modes, shifts, flag35, node);
    return;
  }
  // Every piece carries strides (mode 3); an operand the caller left in the
  // default layout gets the whole tensor's default strides, so that a piece
  // still steps over the real channel rows and batch items.
  const dim4_t *given[4] = {A_stride, B_stride, NULL, R_stride};
  dim4_t st[4];
  for (int k = 0; k < 4; k++) {
    if (k == 2) continue;
    st[k] = modes[k] == BD_STRIDE_GIVEN ? *given[k] : default_word_strides(shape, addr[k]);
  }
  const u32 all_given[4] = {BD_STRIDE_GIVEN, BD_STRIDE_GIVEN, BD_STRIDE_GIVEN, BD_STRIDE_GIVEN};
  for (int i = 0, c0 = 0; c0 < shape->c; i++, c0 += TENSOR_FIX8B_C_PIECE) {
    const int cp = piece_of(shape->c - c0, TENSOR_FIX8B_C_PIECE);
    const dim4_t piece = {shape->n, cp, shape->h, shape->w};
    u32 a[4] = {addr[0], addr[1], addr[2], addr[3]};
    if (!A_is_const) a[0] += (u32)i * 128u * (u32)st[0].c;
    if (!B_is_const) a[1] += (u32)i * 128u * (u32)st[1].c;
    a[3] += (u32)i * 128u * (u32)st[3].c;
    atomic_tensor_arithmetic_fix8b_gen_cmd_(a, &piece, bcast, &st[0], &st[1], &st[3], op,
                                            A_is_const, B_is_const, rshift, shift2, shift_type,
                                            Sign, Int8, all_given, shifts, flag35, node);
  }
}
