// Generators of the tensor engine's md_* commands, table lookup and vector
// correlation.
#include "cmd/bd_md.h"

#include <string.h>

#include "runtime/assert.h"
#include "runtime/regs.h"
#include "cmd/tensor_shape.h"
#include "cmd/bd_arith.h"
#include "cmd/local_mem.h"

static u32 plane32(int H, int W) { return eu_plane((u32)H * (u32)W); }

u32 bd_md_batch_bytes(u32 addr, int C, int H, int W) {
  const u32 rows = lane_rows(get_local_start_lane(addr), (u32)C);
  return rows * plane32(H, W) * 4u;
}

// The family's header (words 1 and 2: task, sub-op, operand count, shift type
// 1, result add; float32 precisions) and then each command's own fields,
// merged as one table in that order (a value that does not fit is refused by
// the same merge as field by field). The composers are inline in their
// generators, where the fixed fields are constants and their merges fold.
#define MD_HEADER_FIELDS BD_TASK, BD_SUBOP, BD_OPD_NUM, BD_SHIFT_TYPE, BD_RES_ADD
#define MD_HEADER_VALUES(task, subop, count, result_add) \
  (u32)(task), (u32)(subop), (u32)(count), 1u, (u32)((result_add) != 0)
#define MD_INLINE static inline __attribute__((always_inline))

// get_local_start_lane's value, inline for the composers.
MD_INLINE u32 md_start_lane(u32 addr) {
  const u32 tag_bit = LOCAL_ADDR_TAG >> 19;
  return ((addr >> 19) | tag_bit) - tag_bit;
}

// Words 1-20 and 22-29: the family's common form with operands 0 and 1.
MD_INLINE void md_init(bd_desc_t *d) {
  bd_desc_init(d, 1, 29);
  bd_desc_undefine(d, BD_WORD_OPD2);
}

// The operands' bound from the generator's values: every tensor operand in
// the engine's layout of the operation's shape shares one reach, the words it
// spans as if it started in lane 63 (the most lane rows its channels can
// take: any operand inside its lanes by this reach is inside by bd_quick's
// bound too). `fits` combines the operands it is asked about. When the shared
// bound does not settle them, bd_quick decides on the descriptor's words as
// before.
//
// md_limit is that reach as a limit on an operand's offset in its lane:
// (2^17 words - reach) << 15, the highest offset (in bytes, shifted left by
// 13) at which the operand still ends inside its lane; 0 when the shape
// leaves the operands to bd_quick (a zero extent, more than 128 batch lane
// rows, planes above 2^17 words, or a reach of a whole lane or more). The
// extents are at most 65535 (BD_ASSERT_FIELDS, checked before): no product
// below wraps.
MD_INLINE u32 md_limit(int N, int C, int H, int W) {
  const u32 n = (u32)N, c = (u32)C, plane = (u32)H * (u32)W;
  const u32 items = n * ((NPU_NUM - 1 + c + NPU_NUM - 1) / NPU_NUM);  // batch items times lane rows
  if ((((items - 1) >> 7) | ((plane - 1) >> 17) | ((c - 1) >> 12)) != 0) return 0;
  const u32 reach = (items - 1) * eu_plane(plane) + plane;  // below 2^24
  if (reach >= LOCAL_MEM_SIZE / 4) return 0;
  return (LOCAL_MEM_SIZE / 4 - reach) << 15;
}
// 1 when the operand at `addr`, unless unused, lies inside its lanes by the
// limit (md_limit, not 0): in local memory, its offset in the lane at most
// 4 * (2^17 - reach) bytes (compared shifted left by 13, the lane dropped).
MD_INLINE int md_fits(u32 limit, u32 addr, int used) {
  static_assert(LOCAL_MEM_SIZE == 1u << 19 && NPU_NUM * LOCAL_MEM_SIZE == 1u << 25, "lanes of 2^19 bytes");
  const u32 offset = addr - LOCAL_ADDR_TAG;
  return !used || (offset < NPU_NUM * LOCAL_MEM_SIZE && (u32)(offset << 13) <= limit);
}

// ---- Issue ----

// The words of the engine's default image that a command leaves as they are
// go to the window as blocks, loaded from the image and stored with one
// instruction each (a store of several registers writes them to ascending
// addresses, lowest first, as the word stores would), in place of a constant
// built and stored word by word.
template <u32 First, u32 Count>
MD_INLINE void md_store_image_block(void) {
  static_assert(Count >= 2 && Count <= 8 && First + Count <= BD_WORDS, "a block of 2 to 8 words");
#if defined(__arm__)
  const u32 *src = &g_bd_image.w[First];
  const u32 dst = BD_CMD_WINDOW + 4u * First;
#define MD_BLOCK(regs, ...) \
  __asm__ volatile("ldmia %0, {" regs "}\n\tstmia %1, {" regs "}" : : "r"(src), "r"(dst) : __VA_ARGS__, "memory")
  if constexpr (Count == 2) MD_BLOCK("r3-r4", "r3", "r4");
  if constexpr (Count == 3) MD_BLOCK("r3-r5", "r3", "r4", "r5");
  if constexpr (Count == 4) MD_BLOCK("r3-r6", "r3", "r4", "r5", "r6");
  if constexpr (Count == 5) MD_BLOCK("r3-r7", "r3", "r4", "r5", "r6", "r7");
  if constexpr (Count == 6) MD_BLOCK("r3-r8", "r3", "r4", "r5", "r6", "r7", "r8");
  if constexpr (Count == 7) MD_BLOCK("r3-r9", "r3", "r4", "r5", "r6", "r7", "r8", "r9");
  if constexpr (Count == 8) MD_BLOCK("r3-r10", "r3", "r4", "r5", "r6", "r7", "r8", "r9", "r10");
#undef MD_BLOCK
#else
  for (u32 k = First; k < First + Count; k++) hw_write32(BD_CMD_WINDOW + 4u * k, g_bd_image.w[k]);
#endif
}

// The length (at most 8) of the run of bits set in `mask` from bit k.
constexpr u32 md_run(u32 mask, u32 k) {
  u32 n = 0;
  while (k + n < BD_WORDS && n < 8 && (mask >> (k + n) & 1u)) n++;
  return n;
}

// Stores the words K..31 of `w` that `Defined` names, lowest first. Runs of
// the words `Image` names go as one block when they hold the default image's
// values (known where the generator is compiled: the test folds), else word
// by word.
template <u32 K, u32 Defined, u32 Image>
MD_INLINE void md_store_words(const u32 *w) {
  if constexpr (K < BD_WORDS) {
    constexpr u32 run = md_run(Defined & Image, K);
    if constexpr (!(Defined >> K & 1u)) {
      md_store_words<K + 1, Defined, Image>(w);
    } else if constexpr (run >= 2) {
      bool image = true;
#pragma GCC unroll 8
      for (u32 k = K; k < K + run; k++) image = image && w[k] == g_bd_image.w[k];
      if (image) {
        md_store_image_block<K, run>();
      } else {
#pragma GCC unroll 8
        for (u32 k = K; k < K + run; k++) hw_write32(BD_CMD_WINDOW + 4u * k, w[k]);
      }
      md_store_words<K + run, Defined, Image>(w);
    } else {
      hw_write32(BD_CMD_WINDOW + 4u * K, w[K]);
      md_store_words<K + 1, Defined, Image>(w);
    }
  }
}

// bd_desc_issue_bounded with the words stored by md_store_words: `Defined` is
// the descriptor's defined words (d->defined, known where it is compiled;
// should it differ, the words go as bd_desc_issue_bounded stores them),
// `Image` the words the command may leave as the default image has them.
template <u32 Defined, u32 Image>
MD_INLINE void md_issue(bd_desc_t *d, cmd_id_node_t *node, int inside) {
  const u32 defined = d->defined;
  if (__builtin_expect(!inside || cmd_observed(), 0)) {
    u32 copy[BD_WORDS];
#pragma GCC unroll 32
    for (int k = 0; k < BD_WORDS; k++) copy[k] = d->w[k];
    bd_guard(copy);
  }
  u32 own, wait;
  bd_direct_take(node, &own, &wait);
  // (bd_direct_take refuses an id beyond 16 bits: both fit their fields.)
  if (own > 0xffffu || wait > 0xffffu) __builtin_unreachable();
  bd_desc_set(d, BD_FIELD_WAIT_GDMA_ID, wait);
  bd_desc_set(d, BD_FIELD_OWN_ID, own);
  if (bd_issue_held()) {
    if (cmd_recording()) bd_desc_record(d, defined);
    return;
  }
  if (defined == (Defined & ~1u))
    md_store_words<1, Defined & ~1u, Image>(d->w);
  else
    cmd_store_words(BD_CMD_WINDOW, d->w, defined, 1, BD_WORDS - 1);
  bd_direct_start(d->w[0], node);
}

// The generators' defined words and the default image's words each may leave
// as they are (a word a command changes is stored word by word all the same).
constexpr u32 MD_WORDS_INIT = 0x3fdffffeu;   // md_init: words 1-20 and 22-29
constexpr u32 MD_IMAGE_SCALAR = 0x3fc3fe38u;  // 3-5, 9-17, 22-29
constexpr u32 MD_WORDS_SUM = 0x3fcffffeu;    // 1-19 and 22-29
constexpr u32 MD_IMAGE_SUM = 0x3fc3fc38u;     // 3-5, 10-17, 22-29
constexpr u32 MD_WORDS_CMP = 0xfffffffeu;    // 1-31
constexpr u32 MD_IMAGE_CMP = 0x3ec19e38u;     // 3-5, 9-12, 15, 16, 22, 23, 25-29
constexpr u32 MD_IMAGE_SFU = 0x3fc3f838u;     // 3-5, 11-17, 22-29
constexpr u32 MD_WORDS_LINEAR = 0x3ffffffeu; // 1-29
constexpr u32 MD_IMAGE_LINEAR = 0x3fc3fe38u;  // 3-5, 9-17, 22-29
constexpr u32 MD_IMAGE_LOOKUP = 0x3fc3f238u;  // 3-5, 9, 12-17, 22-29
constexpr u32 MD_IMAGE_VEC_CORR = 0x3fc3f438u;  // 3-5, 10, 12-17, 22-29

// ---- md_scalar ----

MD_INLINE void mdscalar_compose(bd_desc_t *d, u32 A_addr, u32 B_addr, u32 R_addr, int N, int C, int H, int W,
                                u32 subop, int result_add, int A_is_const, int B_is_const, u32 A_const,
                                u32 B_const) {
  md_init(d);
  static constexpr cmd_field_id_t fields[] = {MD_HEADER_FIELDS, BD_OPD0_CONST, BD_OPD1_CONST, BD_N, BD_C, BD_H, BD_W};
  const u32 values[] = {MD_HEADER_VALUES(BD_TASK_MD_SCALAR, subop, 2, result_add),
                        (u32)(A_is_const != 0),
                        (u32)(B_is_const != 0),
                        (u32)N,
                        (u32)C,
                        (u32)H,
                        (u32)W};
  cmd_desc_set_fields(d->w, fields, values);
  d->w[BD_WORD_RES] = R_addr;
  d->w[BD_WORD_OPD0] = A_is_const ? A_const : A_addr;
  d->w[BD_WORD_OPD1] = B_is_const ? B_const : B_addr;
}

void bd_mdscalar_compose(bd_desc_t *d, u32 A_addr, u32 B_addr, u32 R_addr, int N, int C, int H,
                          int W, u32 subop, int result_add, int A_is_const, int B_is_const,
                          u32 A_const, u32 B_const) {
  mdscalar_compose(d, A_addr, B_addr, R_addr, N, C, H, W, subop, result_add, A_is_const, B_is_const, A_const,
                   B_const);
}

// atomic_mdscalar_operation_gen_cmd's body (its checks reported under its
// name), inline in it and in atomic_mdscalar_operation_gen_cmd_'s one-piece
// path.
#define MDSCALAR_FN "atomic_mdscalar_operation_gen_cmd"
void atomic_mdscalar_check(int op, int result_add) {
  if (op < MD_SCALAR_ADD || op > MD_SCALAR_DIV)
    ASSERT_FS_FIELD_AS(MDSCALAR_FN, 0, "op", op, "0 (add), 1 (sub), 2 (mul) or 3 (div)");
  if (result_add && op != MD_SCALAR_MUL)
    ASSERT_FS_FIELD_AS(MDSCALAR_FN, 0, "result_add", result_add, "0 unless op is 2 (mul): op = %d", op);
}

MD_INLINE void mdscalar_one(u32 A_addr, u32 B_addr, u32 R_addr, int N, int C, int H, int W, md_scalar_op_t op,
                            int result_add, int A_is_const, int B_is_const, u32 A_const, u32 B_const,
                            cmd_id_node_t *node) {
  ASSERT_FS_AS(MDSCALAR_FN, A_addr % ((1<<(5)) * sizeof(float)) == 0);
  ASSERT_FS_AS(MDSCALAR_FN, B_addr % ((1<<(5)) * sizeof(float)) == 0);
  ASSERT_FS_AS(MDSCALAR_FN, R_addr % ((1<<(5)) * sizeof(float)) == 0);
  u32 subop = 0;
  switch (op) {
    case MD_SCALAR_ADD: subop = TENSOR_OP_ADD; break;
    case MD_SCALAR_SUB: subop = TENSOR_OP_SUB; break;
    case MD_SCALAR_MUL: subop = TENSOR_OP_MUL; break;
    case MD_SCALAR_DIV: subop = TENSOR_OP_DIV; break;
    default: atomic_mdscalar_check(op, result_add);
  }
  if (result_add && op != MD_SCALAR_MUL) atomic_mdscalar_check(op, result_add);
  BD_ASSERT_FIELDS_AS(MDSCALAR_FN, N, C, H, W);
  bd_desc_t d;
  mdscalar_compose(&d, A_addr, B_addr, R_addr, N, C, H, W, subop, result_add, A_is_const, B_is_const, A_const,
                   B_const);
  const u32 reach = md_limit(N, C, H, W);
  const int shared = reach != 0 && md_fits(reach, R_addr, 1) && md_fits(reach, A_addr, !A_is_const) &&
                     md_fits(reach, B_addr, !B_is_const);
  md_issue<MD_WORDS_INIT, MD_IMAGE_SCALAR>(&d, node, shared || bd_quick(d.w));
}

// More channels than the C field holds: for each batch item, pieces of
// md_c_piece_of channels (out of the one-piece path's way).
static __attribute__((noinline)) void mdscalar_channel_pieces(u32 A_addr, u32 B_addr, u32 R_addr, int N, int C,
                                                              int H, int W, md_scalar_op_t op, int result_add,
                                                              int A_is_const, int B_is_const, u32 A_const,
                                                              u32 B_const, cmd_id_node_t *node) {
  const u32 a_step = A_is_const ? 0 : bd_md_batch_bytes(A_addr, C, H, W);
  const u32 b_step = B_is_const ? 0 : bd_md_batch_bytes(B_addr, C, H, W);
  const u32 r_step = bd_md_batch_bytes(R_addr, C, H, W);
  const u32 row_bytes = plane32(H, W) * 4u;
  for (int n = 0; n < N; n++)
    for_each_c_piece(C, [&](int c0, int cp) {
      const u32 at = row_bytes * bd_c_piece_rows(c0);
      mdscalar_one(A_is_const ? A_addr : A_addr + a_step * (u32)n + at,
                   B_is_const ? B_addr : B_addr + b_step * (u32)n + at, R_addr + r_step * (u32)n + at, 1, cp, H, W,
                   op, result_add, A_is_const, B_is_const, A_const, B_const, node);
    });
}

void atomic_mdscalar_operation_gen_cmd(u32 A_addr, u32 B_addr, u32 R_addr, int N, int C, int H,
                                       int W, md_scalar_op_t op, int result_add, int A_is_const,
                                       int B_is_const, u32 A_const, u32 B_const,
                                       cmd_id_node_t *node) {
  if (C > BD_MAX_C && N > 0 && N <= MD_MAX_N)
    mdscalar_channel_pieces(A_addr, B_addr, R_addr, N, C, H, W, op, result_add, A_is_const, B_is_const, A_const,
                            B_const, node);
  else
    mdscalar_one(A_addr, B_addr, R_addr, N, C, H, W, op, result_add, A_is_const, B_is_const, A_const, B_const,
                 node);
}

// atomic_mdscalar_operation_gen_cmd_ in batch pieces of MD_MAX_N (out of the
// one-piece path's way).
static __attribute__((noinline)) void mdscalar_pieces(u32 A_addr, u32 B_addr, u32 R_addr, int N, int C, int H,
                                                      int W, md_scalar_op_t op, int result_add, int A_is_const,
                                                      int B_is_const, u32 A_const, u32 B_const,
                                                      cmd_id_node_t *node) {
  const u32 a_step = A_is_const ? 0 : bd_md_batch_bytes(A_addr, C, H, W);
  const u32 b_step = B_is_const ? 0 : bd_md_batch_bytes(B_addr, C, H, W);
  const u32 r_step = bd_md_batch_bytes(R_addr, C, H, W);
  for (int n0 = 0; n0 < N; n0 += MD_MAX_N) {
    const int np = N - n0 < MD_MAX_N ? N - n0 : MD_MAX_N;
    atomic_mdscalar_operation_gen_cmd(A_addr + a_step * (u32)n0, B_addr + b_step * (u32)n0,
                                      R_addr + r_step * (u32)n0, np, C, H, W, op, result_add,
                                      A_is_const, B_is_const, A_const, B_const, node);
  }
}

void atomic_mdscalar_operation_gen_cmd_(u32 A_addr, u32 B_addr, u32 R_addr, int N, int C, int H,
                                        int W, md_scalar_op_t op, int result_add, int A_is_const,
                                        int B_is_const, u32 A_const, u32 B_const,
                                        cmd_id_node_t *node) {
  if (N > 0 && N <= MD_MAX_N && C <= BD_MAX_C)  // one piece: no batch steps to work out
    mdscalar_one(A_addr, B_addr, R_addr, N, C, H, W, op, result_add, A_is_const, B_is_const, A_const, B_const, node);
  else if (N > 0 && N <= MD_MAX_N)
    mdscalar_channel_pieces(A_addr, B_addr, R_addr, N, C, H, W, op, result_add, A_is_const, B_is_const, A_const,
                            B_const, node);
  else
    mdscalar_pieces(A_addr, B_addr, R_addr, N, C, H, W, op, result_add, A_is_const, B_is_const, A_const, B_const,
                    node);
}

void atomic_md_add_gen_cmd(u32 A_addr, u32 B_addr, u32 R_addr, int N, int C, int H, int W,
                           int result_add, cmd_id_node_t *node) {
  atomic_mdscalar_operation_gen_cmd_(A_addr, B_addr, R_addr, N, C, H, W, MD_SCALAR_ADD, result_add,
                                     0, 0, 0, 0, node);
}

void atomic_md_mul_gen_cmd(u32 A_addr, u32 B_addr, u32 R_addr, int N, int C, int H, int W,
                           int result_add, cmd_id_node_t *node) {
  atomic_mdscalar_operation_gen_cmd_(A_addr, B_addr, R_addr, N, C, H, W, MD_SCALAR_MUL, result_add,
                                     0, 0, 0, 0, node);
}

void atomic_md_add_const_gen_cmd(u32 A_addr, u32 R_addr, int N, int C, int H, int W,
                                 int result_add, u32 B_const, cmd_id_node_t *node) {
  atomic_mdscalar_operation_gen_cmd_(A_addr, 0, R_addr, N, C, H, W, MD_SCALAR_ADD, result_add, 0,
                                     1, 0, B_const, node);
}

void atomic_md_scale_gen_cmd(u32 A_addr, u32 R_addr, int N, int C, int H, int W, int result_add,
                             u32 B_const, cmd_id_node_t *node) {
  atomic_mdscalar_operation_gen_cmd_(A_addr, 0, R_addr, N, C, H, W, MD_SCALAR_MUL, result_add, 0,
                                     1, 0, B_const, node);
}

void local_fill_const_gen_cmd(u32 R_addr, int N, int C, int H, int W, u32 value,
                              cmd_id_node_t *node) {
  atomic_mdscalar_operation_gen_cmd_(0, 0, R_addr, N, C, H, W, MD_SCALAR_MUL, 0, 1, 1, 0x3f800000,
                                     value, node);
}

// ---- md_sum ----

MD_INLINE void md_sum_compose(bd_desc_t *d, u32 A_addr, u32 Y_addr, int N, int C, int H, int W, int result_add) {
  bd_desc_init(d, 1, 29);
  bd_desc_undefine(d, BD_WORD_OPD1);
  bd_desc_undefine(d, BD_WORD_OPD2);
  static constexpr cmd_field_id_t fields[] = {MD_HEADER_FIELDS, BD_N, BD_C, BD_H, BD_W, BD_OPD0_N, BD_OPD0_H, BD_OPD0_W};
  const u32 values[] = {MD_HEADER_VALUES(BD_TASK_MD_SUM, 0, 2, result_add), 1u, (u32)C, 1u, 1u, (u32)N, (u32)H, (u32)W};
  cmd_desc_set_fields(d->w, fields, values);
  d->w[BD_WORD_RES] = Y_addr;
  d->w[BD_WORD_OPD0] = A_addr;
}

void bd_md_sum_compose(bd_desc_t *d, u32 A_addr, u32 Y_addr, int N, int C, int H, int W,
                        int result_add) {
  md_sum_compose(d, A_addr, Y_addr, N, C, H, W, result_add);
}

void atomic_md_sum_gen_cmd(u32 A_addr, u32 Y_addr, int N, int C, int H, int W, int result_add,
                           cmd_id_node_t *node) {
  ASSERT_FS(A_addr % ((1<<(5)) * sizeof(float)) == 0);
  BD_ASSERT_FIELDS(N, C, H, W);
  bd_desc_t d;
  md_sum_compose(&d, A_addr, Y_addr, N, C, H, W, result_add);
  md_issue<MD_WORDS_SUM, MD_IMAGE_SUM>(&d, node, bd_quick(d.w));
}

// ---- md_cmp ----

MD_INLINE void md_cmp_compose(bd_desc_t *d, u32 A, u32 B, u32 C_addr, u32 D, u32 R0, u32 R1, int N, int C, int H,
                              int W, int A_is_const, int B_is_const, int C_is_const, int D_is_const, u32 C_const,
                              u32 D_const, int mode) {
  const u32 subop = (mode & 3) == 1   ? MD_CMP_SUBOP_MAX_ONLY
                    : (mode & 3) == 2 ? MD_CMP_SUBOP_SELECT_ONLY
                                      : MD_CMP_SUBOP_BOTH;
  const u32 plane = plane32(H, W);
  // The operands share one layout; a constant A carries a value, not a lane,
  // so the first tensor operand gives the start lane.
  const u32 layout = !A_is_const ? A : !B_is_const ? B : R0;
  const u32 a_nstride = lane_rows(md_start_lane(layout), (u32)C) * plane;
  bd_desc_init(d, 1, 31);
  static constexpr cmd_field_id_t fields[] = {MD_HEADER_FIELDS, BD_OPD0_CONST, BD_OPD1_CONST, BD_OPD2_CONST,
                                              BD_OPD3_CONST,    BD_N,          BD_C,          BD_H,
                                              BD_W,             BD_OPD0_NSTRIDE, BD_OPD0_CSTRIDE};
  const u32 values[] = {MD_HEADER_VALUES(BD_TASK_MD_CMP, subop, 0, 0),
                        (u32)(A_is_const != 0),
                        (u32)(B_is_const != 0),
                        (u32)(C_is_const != 0),
                        (u32)(D_is_const != 0),
                        (u32)N,
                        (u32)C,
                        (u32)H,
                        (u32)W,
                        a_nstride,
                        plane};
  cmd_desc_set_fields(d->w, fields, values);
  d->w[BD_WORD_OPD0_HSTRIDE] = (u32)W;
  d->w[BD_WORD_RES] = R0;
  d->w[BD_WORD_OPD0] = A;
  d->w[BD_WORD_OPD1] = B;
  d->w[BD_WORD_OPD2] = C_is_const ? C_const : C_addr;
  d->w[BD_WORD_RES1] = R1;
  d->w[BD_WORD_OPD3] = D_is_const ? D_const : D;
}

void bd_md_cmp_compose(bd_desc_t *d, u32 A, u32 B, u32 C_addr, u32 D, u32 R0, u32 R1, int N,
                        int C, int H, int W, int A_is_const, int B_is_const, int C_is_const,
                        int D_is_const, u32 C_const, u32 D_const, int mode) {
  md_cmp_compose(d, A, B, C_addr, D, R0, R1, N, C, H, W, A_is_const, B_is_const, C_is_const, D_is_const, C_const,
                 D_const, mode);
}

// atomic_md_cmp_gen_cmd_'s body (its check reported under its name), inline
// in it and in the splitter's one-piece path.
MD_INLINE void md_cmp_one(u32 A, u32 B, u32 C_addr, u32 D, u32 R0, u32 R1, int N, int C, int H, int W,
                          int A_is_const, int B_is_const, int C_is_const, int D_is_const, u32 C_const, u32 D_const,
                          int mode, cmd_id_node_t *node) {
  BD_ASSERT_FIELDS_AS("atomic_md_cmp_gen_cmd_", N, C, H, W);
  bd_desc_t d;
  md_cmp_compose(&d, A, B, C_addr, D, R0, R1, N, C, H, W, A_is_const, B_is_const, C_is_const, D_is_const, C_const,
                 D_const, mode);
  // The maximum written unless the mode selects only; the selection's
  // result and operands unless it keeps the maximum only.
  const int keeps_max = (mode & 3) != 2, select = (mode & 3) != 1;
  const u32 reach = md_limit(N, C, H, W);
  const int shared = reach != 0 && md_fits(reach, R0, keeps_max) && md_fits(reach, R1, select) &&
                     md_fits(reach, A, !A_is_const) && md_fits(reach, B, !B_is_const) &&
                     md_fits(reach, C_addr, select && !C_is_const) && md_fits(reach, D, select && !D_is_const);
  md_issue<MD_WORDS_CMP, MD_IMAGE_CMP>(&d, node, shared || bd_quick(d.w));
}

void atomic_md_cmp_gen_cmd_(u32 A, u32 B, u32 C_addr, u32 D, u32 R0, u32 R1, int N, int C, int H,
                            int W, int A_is_const, int B_is_const, int C_is_const, int D_is_const,
                            u32 A_const, u32 B_const, u32 C_const, u32 D_const, int mode,
                            cmd_id_node_t *node) {
  (void)A_const;  // a constant A or B travels in its address argument
  (void)B_const;
  md_cmp_one(A, B, C_addr, D, R0, R1, N, C, H, W, A_is_const, B_is_const, C_is_const, D_is_const, C_const, D_const,
             mode, node);
}

// atomic_md_cmp_gen_cmd in pieces of MD_MAX_N batch items or of MD_C_PIECE
// channels (out of the one-piece path's way).
static __attribute__((noinline)) void md_cmp_pieces(u32 A, u32 B, u32 C_addr, u32 D, u32 R0, u32 R1, int N, int C, int H,
                           int W, int A_is_const, int B_is_const, int C_is_const, int D_is_const,
                           u32 A_const, u32 B_const, u32 C_const, u32 D_const, int mode,
                           cmd_id_node_t *node) {
  // Six operands; a constant one carries its value and never moves.
  u32 base[6] = {A, B, C_addr, D, R0, R1};
  const int is_const[6] = {A_is_const, B_is_const, C_is_const, D_is_const, 0, 0};
  u32 batch[6];
  for (int k = 0; k < 6; k++) batch[k] = is_const[k] ? 0 : bd_md_batch_bytes(base[k], C, H, W);
  if (C < 4096) {
    for (int n0 = 0; n0 < N; n0 += MD_MAX_N) {
      const int np = N - n0 < MD_MAX_N ? N - n0 : MD_MAX_N;
      u32 a[6];
      for (int k = 0; k < 6; k++) a[k] = base[k] + batch[k] * (u32)n0;
      atomic_md_cmp_gen_cmd_(a[0], a[1], a[2], a[3], a[4], a[5], np, C, H, W, A_is_const,
                             B_is_const, C_is_const, D_is_const, A_const, B_const, C_const,
                             D_const, mode, node);
    }
    return;
  }
  const u32 row_bytes = plane32(H, W) * 4u;
  for (int n = 0; n < N; n++) {
    for (int c0 = 0; c0 < C;) {
      const int cp = C - c0 >= 4096 ? MD_C_PIECE : C - c0;
      u32 a[6];
      for (int k = 0; k < 6; k++)
        a[k] = base[k] + (is_const[k] ? 0 : batch[k] * (u32)n + row_bytes * (u32)(c0 / NPU_NUM));
      atomic_md_cmp_gen_cmd_(a[0], a[1], a[2], a[3], a[4], a[5], 1, cp, H, W, A_is_const,
                             B_is_const, C_is_const, D_is_const, A_const, B_const, C_const,
                             D_const, mode, node);
      c0 += cp;
    }
  }
}

void atomic_md_cmp_gen_cmd(u32 A, u32 B, u32 C_addr, u32 D, u32 R0, u32 R1, int N, int C, int H,
                           int W, int A_is_const, int B_is_const, int C_is_const, int D_is_const,
                           u32 A_const, u32 B_const, u32 C_const, u32 D_const, int mode,
                           cmd_id_node_t *node) {
  if (C < 4096 && N < 65536) {
    md_cmp_one(A, B, C_addr, D, R0, R1, N, C, H, W, A_is_const, B_is_const, C_is_const, D_is_const, C_const,
               D_const, mode, node);
    return;
  }
  if (C >= 4096 && N >= 65536) ASSERT(0);
  md_cmp_pieces(A, B, C_addr, D, R0, R1, N, C, H, W, A_is_const, B_is_const, C_is_const, D_is_const, A_const, B_const,
                C_const, D_const, mode, node);
}

// ---- md_sfu ----

MD_INLINE void md_sfu_compose(bd_desc_t *d, u32 A_addr, u32 Y_addr, int N, int C, int H, int W, int coef_num,
                              u32 sfu_op, u32 coef_addr) {
  md_init(d);
  static constexpr cmd_field_id_t fields[] = {MD_HEADER_FIELDS, BD_N, BD_C, BD_H, BD_W};
  const u32 values[] = {MD_HEADER_VALUES(BD_TASK_MD_SFU, 20 - sfu_op, 2, 0), (u32)N, (u32)C, (u32)H, (u32)W};
  cmd_desc_set_fields(d->w, fields, values);
  // (A constant always fits: merged after the table as before it.)
  if (sfu_op == SFU_NORMB || sfu_op == SFU_F2I) bd_desc_set(d, BD_RES_PREC, BD_PREC_INT32);
  if (sfu_op == SFU_TAILOR) bd_desc_set(d, BD_OPD1_N, (u32)coef_num);
  d->w[BD_WORD_RES] = Y_addr;
  d->w[BD_WORD_OPD0] = A_addr;
  d->w[BD_WORD_OPD1] = sfu_op == SFU_TAILOR ? coef_addr : 0;
}

void bd_md_sfu_compose(bd_desc_t *d, u32 A_addr, u32 Y_addr, int N, int C, int H, int W,
                        int coef_num, u32 sfu_op, u32 coef_addr) {
  md_sfu_compose(d, A_addr, Y_addr, N, C, H, W, coef_num, sfu_op, coef_addr);
}

#define MDSFU_FN "atomic_md_sfu_gen_cmd"
static void md_sfu_one(u32 A_addr, u32 Y_addr, int N, int C, int H, int W, int coef_num, u32 sfu_op,
                       u32 coef_addr, cmd_id_node_t *node);

void atomic_md_sfu_gen_cmd(u32 A_addr, u32 Y_addr, int N, int C, int H, int W, int coef_num,
                           sfu_op_t sfu_op_in, u32 coef_addr, cmd_id_node_t *node) {
  // The operation's word as the caller wrote it: a value outside the enum is
  // refused by the checks, never loaded as an enum.
  u32 sfu_op = 0;
  memcpy(&sfu_op, &sfu_op_in, sizeof sfu_op_in);
  if (!(C > BD_MAX_C && N > 0 && N <= MD_MAX_N)) {
    md_sfu_one(A_addr, Y_addr, N, C, H, W, coef_num, sfu_op, coef_addr, node);
    return;
  }
  // More channels than the C field holds: for each batch item, pieces of
  // md_c_piece_of channels (the coefficients are shared).
  const u32 a_step = bd_md_batch_bytes(A_addr, C, H, W), y_step = bd_md_batch_bytes(Y_addr, C, H, W);
  const u32 row_bytes = plane32(H, W) * 4u;
  for (int n = 0; n < N; n++)
    for_each_c_piece(C, [&](int c0, int cp) {
      const u32 at = row_bytes * bd_c_piece_rows(c0);
      md_sfu_one(A_addr + a_step * (u32)n + at, Y_addr + y_step * (u32)n + at, 1, cp, H, W, coef_num, sfu_op,
                 coef_addr, node);
    });
}

// atomic_md_sfu_gen_cmd's one command (its checks reported under its name).
static void md_sfu_one(u32 A_addr, u32 Y_addr, int N, int C, int H, int W, int coef_num, u32 sfu_op,
                       u32 coef_addr, cmd_id_node_t *node) {
  ASSERT_FS_AS(MDSFU_FN, A_addr % ((1<<(5)) * sizeof(float)) == 0);
  ASSERT_FS_AS(MDSFU_FN, Y_addr % ((1<<(5)) * sizeof(float)) == 0);
  ASSERT_FS_AS(MDSFU_FN, sfu_op == SFU_RSQ || sfu_op == SFU_NORMA || sfu_op == SFU_NORMB || sfu_op == SFU_F2I ||
                             sfu_op == SFU_TAILOR);
  BD_ASSERT_FIELDS_AS(MDSFU_FN, N, C, H, W);
  if (sfu_op == SFU_TAILOR)
    ASSERT_FS_AS(MDSFU_FN, coef_num > 0 && coef_num <= 4095, "coef_num=%d", coef_num);
  bd_desc_t d;
  md_sfu_compose(&d, A_addr, Y_addr, N, C, H, W, coef_num, (u32)sfu_op, coef_addr);
  // The polynomial's coefficients, coef_num words in each lane or in static
  // memory, bounded as bd_quick bounds them.
  const int coefficients_inside =
      sfu_op != SFU_TAILOR || ((coef_addr & LOCAL_ADDR_TAG)
                                   ? (coef_addr & (LOCAL_MEM_SIZE - 1)) + 4u * (u32)coef_num <= LOCAL_MEM_SIZE
                                   : (u64)coef_addr + 4u * (u32)coef_num <= L2_SRAM_SIZE);
  const u32 reach = md_limit(N, C, H, W);
  const int shared = reach != 0 && coefficients_inside && md_fits(reach, Y_addr, 1) && md_fits(reach, A_addr, 1);
  md_issue<MD_WORDS_INIT, MD_IMAGE_SFU>(&d, node, shared || bd_quick(d.w));
}

void atomic_md_sfu_gen_cmd_(u32 A_addr, u32 Y_addr, int N, int C, int H, int W, int coef_num,
                            sfu_op_t sfu_op, u32 coef_addr, cmd_id_node_t *node) {
  if (N > 0 && N <= MD_MAX_N) {  // one piece: no batch steps to work out
    atomic_md_sfu_gen_cmd(A_addr, Y_addr, N, C, H, W, coef_num, sfu_op, coef_addr, node);
    return;
  }
  const u32 a_step = bd_md_batch_bytes(A_addr, C, H, W);
  const u32 y_step = bd_md_batch_bytes(Y_addr, C, H, W);
  for (int n0 = 0; n0 < N; n0 += MD_MAX_N) {
    const int np = N - n0 < MD_MAX_N ? N - n0 : MD_MAX_N;
    atomic_md_sfu_gen_cmd(A_addr + a_step * (u32)n0, Y_addr + y_step * (u32)n0, np, C, H, W,
                          coef_num, sfu_op, coef_addr, node);
  }
}

// ---- md_linear ----

MD_INLINE void md_linear_compose(bd_desc_t *d, u32 A_addr, u32 B_addr, u32 C_addr, u32 Y_addr, int N, int C,
                                 int H, int W, int B_is_const, int C_is_const, u32 B_const, u32 C_const,
                                 int result_add, int mode) {
  static const u32 subop[3] = {1, 20, 21};
  bd_desc_init(d, 1, 29);
  static constexpr cmd_field_id_t fields[] = {MD_HEADER_FIELDS, BD_OPD1_CONST, BD_OPD2_CONST, BD_N, BD_C, BD_H, BD_W};
  const u32 values[] = {MD_HEADER_VALUES(BD_TASK_MD_LINEAR, subop[mode], mode == 0 ? 3 : 2, result_add == 1),
                        (u32)(B_is_const != 0),
                        (u32)(C_is_const != 0),
                        (u32)N,
                        (u32)C,
                        (u32)H,
                        (u32)W};
  cmd_desc_set_fields(d->w, fields, values);
  d->w[BD_WORD_RES] = Y_addr;
  d->w[BD_WORD_OPD0] = A_addr;
  d->w[BD_WORD_OPD1] = B_is_const ? B_const : B_addr;
  d->w[BD_WORD_OPD2] = C_is_const ? C_const : C_addr;
}

void bd_md_linear_compose(bd_desc_t *d, u32 A_addr, u32 B_addr, u32 C_addr, u32 Y_addr, int N,
                           int C, int H, int W, int B_is_const, int C_is_const, u32 B_const,
                           u32 C_const, int result_add, int mode) {
  md_linear_compose(d, A_addr, B_addr, C_addr, Y_addr, N, C, H, W, B_is_const, C_is_const, B_const, C_const,
                    result_add, mode);
}

#define MDLINEAR_FN "atomic_md_linear_gen_cmd"
static void md_linear_one(u32 A_addr, u32 B_addr, u32 C_addr, u32 Y_addr, int N, int C, int H, int W,
                          int B_is_const, int C_is_const, u32 B_const, u32 C_const, int result_add, int mode,
                          cmd_id_node_t *node);

void atomic_md_linear_gen_cmd(u32 A_addr, u32 B_addr, u32 C_addr, u32 Y_addr, int N, int C, int H,
                              int W, int B_is_const, int C_is_const, u32 B_const, u32 C_const,
                              int result_add, int mode, cmd_id_node_t *node) {
  if (!(C > BD_MAX_C && N > 0 && N <= MD_MAX_N)) {
    md_linear_one(A_addr, B_addr, C_addr, Y_addr, N, C, H, W, B_is_const, C_is_const, B_const, C_const, result_add,
                  mode, node);
    return;
  }
  // More channels than the C field holds: for each batch item, pieces of
  // md_c_piece_of channels. A and Y advance by whole lane rows of their
  // planes, the per-channel vectors B and C by one word a lane row.
  const u32 a_step = bd_md_batch_bytes(A_addr, C, H, W), y_step = bd_md_batch_bytes(Y_addr, C, H, W);
  const u32 row_bytes = plane32(H, W) * 4u;
  for (int n = 0; n < N; n++)
    for_each_c_piece(C, [&](int c0, int cp) {
      const u32 rows = bd_c_piece_rows(c0);
      md_linear_one(A_addr + a_step * (u32)n + row_bytes * rows, B_is_const ? B_addr : B_addr + 4u * rows,
                    C_is_const ? C_addr : C_addr + 4u * rows, Y_addr + y_step * (u32)n + row_bytes * rows, 1, cp, H,
                    W, B_is_const, C_is_const, B_const, C_const, result_add, mode, node);
    });
}

void atomic_md_linear_check_mode(int mode) {
  if (mode < 0 || mode > 2)
    ASSERT_FS_FIELD_AS(MDLINEAR_FN, 0, "mode", mode, "0 (A C + B), 1 ((A + B) C) or 2 ((A - B) C)");
}

// atomic_md_linear_gen_cmd's one command (its checks reported under its name).
static void md_linear_one(u32 A_addr, u32 B_addr, u32 C_addr, u32 Y_addr, int N, int C, int H, int W,
                          int B_is_const, int C_is_const, u32 B_const, u32 C_const, int result_add, int mode,
                          cmd_id_node_t *node) {
  ASSERT_FS_AS(MDLINEAR_FN, A_addr % ((1<<(5)) * sizeof(float)) == 0);
  ASSERT_FS_AS(MDLINEAR_FN, Y_addr % ((1<<(5)) * sizeof(float)) == 0);
  atomic_md_linear_check_mode(mode);
  BD_ASSERT_FIELDS_AS(MDLINEAR_FN, N, C, H, W);
  bd_desc_t d;
  md_linear_compose(&d, A_addr, B_addr, C_addr, Y_addr, N, C, H, W, B_is_const, C_is_const, B_const, C_const,
                    result_add, mode);
  md_issue<MD_WORDS_LINEAR, MD_IMAGE_LINEAR>(&d, node, bd_quick(d.w));
}

// ---- Table lookup ----

MD_INLINE void table_lookup_compose(bd_desc_t *d, u32 table_addr, u32 B_addr, u32 C_addr, int N, int C, int H,
                                    int W, int table_len, int prec) {
  md_init(d);
  static constexpr cmd_field_id_t fields[] = {MD_HEADER_FIELDS, BD_N, BD_C, BD_H, BD_W, BD_OPD1_H};
  const u32 values[] = {MD_HEADER_VALUES(BD_TASK_TABLE_LOOKUP, 0, 2, 0), (u32)N, (u32)C, (u32)H, (u32)W,
                        (u32)ceil_div(table_len, 32)};
  cmd_desc_set_fields(d->w, fields, values);
  // (A constant always fits: merged after the table as before it.)
  if (prec == 0) bd_desc_set(d, BD_OPD0_PREC, BD_PREC_INT8);
  d->w[BD_WORD_RES] = C_addr;
  d->w[BD_WORD_OPD0] = B_addr;
  d->w[BD_WORD_OPD1] = table_addr;
}

void bd_table_lookup_compose(bd_desc_t *d, u32 table_addr, u32 B_addr, u32 C_addr, int N, int C,
                              int H, int W, int table_len, int prec) {
  table_lookup_compose(d, table_addr, B_addr, C_addr, N, C, H, W, table_len, prec);
}

#define LOOKUP_FN "atomic_table_lookup_gen_cmd"
static void table_lookup_one(u32 table_addr, u32 B_addr, u32 C_addr, int N, int C, int H, int W, int table_len,
                             int prec, cmd_id_node_t *node);

void atomic_table_lookup_gen_cmd(u32 table_addr, u32 B_addr, u32 C_addr, int N, int C, int H, int W,
                                 int table_len, int prec, cmd_id_node_t *node) {
  if (!(C > BD_MAX_C && N > 0 && N <= MD_MAX_N)) {
    table_lookup_one(table_addr, B_addr, C_addr, N, C, H, W, table_len, prec, node);
    return;
  }
  // Past the C field: for each batch item, pieces of md_c_piece_of channels
  // (the table is shared). Float indices and the result advance by lane rows
  // of float planes; 8-bit indices by lane rows of their own planes of 128
  // bytes (the layout atomic_table_lookup_gen_cmd_ steps through).
  const u32 P = (u32)H * (u32)W, res_row = plane32(H, W) * 4u;
  const u32 idx_row = prec == 0 ? ALIGN(P, 128u) : res_row;
  const u32 b_step = prec == 0 ? idx_row * lane_rows(get_local_start_lane(B_addr), (u32)C)
                               : bd_md_batch_bytes(B_addr, C, H, W);
  const u32 c_step = bd_md_batch_bytes(C_addr, C, H, W);
  for (int n = 0; n < N; n++)
    for_each_c_piece(C, [&](int c0, int cp) {
      const u32 rows = bd_c_piece_rows(c0);
      table_lookup_one(table_addr, B_addr + b_step * (u32)n + idx_row * rows, C_addr + c_step * (u32)n + res_row * rows,
                       1, cp, H, W, table_len, prec, node);
    });
}

// atomic_table_lookup_gen_cmd's one command (its checks reported under its name).
static void table_lookup_one(u32 table_addr, u32 B_addr, u32 C_addr, int N, int C, int H, int W, int table_len,
                             int prec, cmd_id_node_t *node) {
  ASSERT_FS_AS(LOOKUP_FN, B_addr % ((1<<(5)) * sizeof(float)) == 0);
  ASSERT_FS_AS(LOOKUP_FN, C_addr % ((1<<(5)) * sizeof(float)) == 0);
  ASSERT_FS_AS(LOOKUP_FN, (prec == 0) || (prec == 1));
  BD_ASSERT_FIELDS_AS(LOOKUP_FN, N, C, H, W);
  ASSERT_FS_AS(LOOKUP_FN, table_len > 0 && table_len <= 32 * 65535, "table_len=%d", table_len);
  bd_desc_t d;
  table_lookup_compose(&d, table_addr, B_addr, C_addr, N, C, H, W, table_len, prec);
  // Float indices (8-bit ones, in their own layout, are left to bd_quick):
  // the indices and the result share one reach; the table, whole rows of 32
  // entries, lies in each lane or in static memory.
  const u32 table_bytes = 4u * (((u32)table_len + 31u) & ~31u);
  const int table_inside = (table_addr & LOCAL_ADDR_TAG)
                               ? table_bytes <= LOCAL_MEM_SIZE - (table_addr & (LOCAL_MEM_SIZE - 1))
                               : (u64)table_addr + table_bytes <= L2_SRAM_SIZE;
  const u32 reach = md_limit(N, C, H, W);
  const int shared = prec == 1 && reach != 0 && table_inside && md_fits(reach, B_addr, 1) && md_fits(reach, C_addr, 1);
  md_issue<MD_WORDS_INIT, MD_IMAGE_LOOKUP>(&d, node, shared || bd_quick(d.w));
}

void atomic_table_lookup_gen_cmd_(u32 table_addr, u32 B_addr, u32 C_addr, int N, int C, int H,
                                  int W, int table_len, int prec, cmd_id_node_t *node) {
  if (H <= 65535 && W <= 65535 && N > 0 && N <= MD_MAX_N) {  // one piece: no batch steps to work out
    atomic_table_lookup_gen_cmd(table_addr, B_addr, C_addr, N, C, H, W, table_len, prec, node);
    return;
  }
  const u32 P = (u32)H * (u32)W, PA = eu_plane(P);
  const u32 G = lane_rows(0, (u32)C);
  // 8-bit indices keep the 8-bit EU-aligned layout: planes of 128 bytes.
  const u32 idx_plane = prec == 0 ? ALIGN(P, 128u) : 4u * PA;
  const u32 T = idx_plane * G, out_batch = 4u * PA * G;
  if (H <= 65535 && W <= 65535) {
    for (int n0 = 0; n0 < N; n0 += MD_MAX_N) {
      const int np = N - n0 < MD_MAX_N ? N - n0 : MD_MAX_N;
      atomic_table_lookup_gen_cmd(table_addr, B_addr + T * (u32)n0, C_addr + out_batch * (u32)n0,
                                  np, C, H, W, table_len, prec, node);
    }
    return;
  }
  const u32 elem = prec == 0 ? 1u : 4u;
  for (int n = 0; n < N; n++) {
    for (u32 g = 0; g < G; g++) {
      const int cg = C - (int)g * NPU_NUM < NPU_NUM ? C - (int)g * NPU_NUM : NPU_NUM;
      u32 idx = B_addr + T * (u32)n + idx_plane * g;
      u32 out = C_addr + out_batch * (u32)n + 4u * PA * g;
      for (u32 left = P; left > 0;) {
        const u32 wp = left < TABLE_LOOKUP_PLANE_PIECE ? left : TABLE_LOOKUP_PLANE_PIECE;
        const u32 hrows = left / wp;
        const u32 hp = hrows < TABLE_LOOKUP_PLANE_PIECE ? hrows : TABLE_LOOKUP_PLANE_PIECE;
        atomic_table_lookup_gen_cmd(table_addr, idx, out, 1, cg, (int)hp, (int)wp, table_len, prec,
                                    node);
        idx += elem * hp * wp;
        out += 4u * hp * wp;
        left -= hp * wp;
      }
    }
  }
}

// ---- Vector correlation ----

MD_INLINE void vec_corr_compose(bd_desc_t *d, u32 in_x_addr, u32 in_y_addr, u32 out_z_addr, int x_c, int x_w,
                                int y_w, int z_c, int z_w, u32 op) {
  md_init(d);
  static constexpr cmd_field_id_t fields[] = {MD_HEADER_FIELDS, BD_N, BD_C, BD_H, BD_W, BD_OPD0_C, BD_OPD0_W, BD_OPD1_W};
  const u32 values[] = {MD_HEADER_VALUES(BD_TASK_VEC_CORR, op, 2, 0), 1u, (u32)z_c, 1u, (u32)z_w, (u32)x_c,
                        (u32)x_w, (u32)y_w};
  cmd_desc_set_fields(d->w, fields, values);
  // (Constants always fit: merged after the table as before it.)
  if (op >= VEC_CORR_AND && op <= VEC_CORR_XOR) {
    bd_desc_set(d, BD_RES_PREC, BD_PREC_INT32);
    bd_desc_set(d, BD_OPD0_PREC, BD_PREC_INT32);
    bd_desc_set(d, BD_OPD1_PREC, BD_PREC_INT32);
  }
  d->w[BD_WORD_RES] = out_z_addr;
  d->w[BD_WORD_OPD0] = in_x_addr;
  d->w[BD_WORD_OPD1] = in_y_addr;
}

void bd_vec_corr_compose(bd_desc_t *d, u32 in_x_addr, u32 in_y_addr, u32 out_z_addr, int x_c,
                          int x_w, int y_w, int z_c, int z_w, u32 op) {
  vec_corr_compose(d, in_x_addr, in_y_addr, out_z_addr, x_c, x_w, y_w, z_c, z_w, op);
}

void atomic_vec_correlation_gen_cmd(u32 in_x_addr, u32 in_y_addr, u32 out_z_addr, int x_c, int x_w,
                                    int y_w, int z_c, int z_w, vec_corr_op_t vec_corr_op,
                                    cmd_id_node_t *node) {
  ASSERT_FS(in_x_addr % ((1<<(5)) * sizeof(float)) == 0);
  ASSERT_FS(in_y_addr % ((1<<(5)) * sizeof(float)) == 0);
  ASSERT_FS(out_z_addr % ((1<<(5)) * sizeof(float)) == 0);
  ASSERT_FS(vec_corr_op == VEC_CORR_ADD || vec_corr_op == VEC_CORR_SUB || vec_corr_op == VEC_CORR_MUL || vec_corr_op == VEC_CORR_DIV || vec_corr_op == VEC_CORR_MIN || vec_corr_op == VEC_CORR_MAX || vec_corr_op == VEC_CORR_AND || vec_corr_op == VEC_CORR_OR || vec_corr_op == VEC_CORR_XOR);
  BD_ASSERT_FIELDS(1, z_c, 1, z_w);
  BD_ASSERT_FIELDS(1, x_c, y_w, x_w);
  bd_desc_t d;
  vec_corr_compose(&d, in_x_addr, in_y_addr, out_z_addr, x_c, x_w, y_w, z_c, z_w, (u32)vec_corr_op);
  md_issue<MD_WORDS_INIT, MD_IMAGE_VEC_CORR>(&d, node, bd_quick(d.w));
}
