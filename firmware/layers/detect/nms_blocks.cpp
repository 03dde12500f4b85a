// Engine NMS pieces shared by the detection layers that hold their candidates
// as field arrays.
#include "layers/detect/nms_blocks.h"

#include <string.h>

#include "cmd/bd_arith.h"
#include "cmd/bd_md.h"
#include "cmd/gdma.h"
#include "cmd/local_mem.h"
#include "cmd/tensor_view.h"
#include "local/math.h"
#include "local/tagged_math.h"
#include "runtime/engine_wait.h"
#include "runtime/hw.h"
#include "runtime/regs.h"

// Marks a local-memory offset with LOCAL_ADDR_TAG so command generators treat it as a local
// address.
static u32 LA(u32 offset) { return LOCAL_ADDR_TAG | offset; }

// Lays the areas out back to back from offset 0, each starting on a 128-byte boundary. Offsets and
// sizes saturate at 0xffffffff rather than wrap, and the aligned total is returned. For example,
// sizes {100, 300} give offsets 0 and 128 and a total of 512.
u64 place_local_areas(local_area_t *areas, const char *const *names, const u64 *bytes, int count) {
  u64 at = 0;
  for (int i = 0; i < count; i++) {
    areas[i].name = names[i];
    areas[i].offset = (u32)(at < 0xffffffffu ? at : 0xffffffffu);
    areas[i].bytes = (u32)(bytes[i] < 0xffffffffu ? bytes[i] : 0xffffffffu);
    at += ALIGN(bytes[i], (u64)128);
  }
  return at;
}

// Block b covers rows b0 to b0+rows-1 against columns 0 to cols-1, which is every candidate up to
// its own last row. An out-of-range block, or one starting at or past n, returns the zeroed step.
// For example, n=150 and block_rows=64 make block 2 b0=128, rows=22, cols=150, last=true.
nms_block_step_t nms_block_step_of(const nms_block_plan_t *p, int block) {
  nms_block_step_t s = {};
  if (block < 0 || block >= p->blocks || (i64)block * p->block_rows >= p->n) return s;
  s.b0 = block * p->block_rows;
  s.rows = p->n - s.b0 < p->block_rows ? p->n - s.b0 : p->block_rows;
  s.cols = s.b0 + s.rows;
  s.cs = eu_plane((u32)s.cols);
  // Uses 4 bytes per element and cs elements per lane row, times the lane rows that rows channels
  // take.
  s.mat_bytes = 4u * s.cs * lane_rows(0, (u32)s.rows);
  s.first = block == 0;
  s.last = s.cols == p->n;
  return s;
}

// Reads the CPU-visible word at the given offset of one lane's local memory. memcpy reinterprets
// its bits as a float.
float local_lane_float(int lane, u32 offset) {
  const u32 bits = hw_load_word(hw_ptr(LOCAL_ADDR_TAG + (u32)lane * LOCAL_MEM_SIZE + offset, 4));
  float v;
  memcpy(&v, &bits, 4);
  return v;
}

// Sizes the areas for one block. BOX holds box_vectors vectors of vec floats, and MATRIX holds
// four matrices of the block's lane rows. KEEP holds one EU_NUM-float row per lane row, and FIELDS
// and MASK each hold fields records of per_lane floats.
static u64 block_usage(nms_block_plan_t *p, int block_rows, int box_vectors, int fields, const char *const *names) {
  const u64 rows_of_lanes = (u64)ceil_div(block_rows, NPU_NUM);
  const u64 rec = 4u * (u64)eu_plane((u32)p->per_lane);
  u64 bytes[NMS_BLOCK_AREA_COUNT];
  bytes[NMS_BLOCK_AREA_BOX] = (u64)box_vectors * 4u * (u64)p->vec;
  bytes[NMS_BLOCK_AREA_MATRIX] = 4u * rows_of_lanes * 4u * (u64)p->vec;
  bytes[NMS_BLOCK_AREA_KEEP] = rows_of_lanes * 4u * EU_NUM;
  bytes[NMS_BLOCK_AREA_FIELDS] = (u64)fields * rec;
  bytes[NMS_BLOCK_AREA_MASK] = (u64)fields * rec;
  return place_local_areas(p->areas, names, bytes, NMS_BLOCK_AREA_COUNT);
}

void nms_block_plan_of(nms_block_plan_t *p, int n, int box_vectors, int fields, const char *const *names) {
  memset(p, 0, sizeof(*p));
  p->n = n;
  p->vec = (int)eu_plane((u32)n);
  p->lanes = n < NPU_NUM ? n : NPU_NUM;
  p->per_lane = (int)ceil_div(n, p->lanes > 0 ? p->lanes : 1);
  // More blocks until the matrices fit; a block's rows stay a multiple of 64
  // (vector operands start on 128 bytes) and within a command's channels.
  int blocks = 1, rows = n;
  // Grows the block count until the areas fit local memory, or until a block is no more than
  // NPU_NUM rows, which stops even if it still does not fit. For example, n=1000 that does not fit
  // as one block tries ceil(1000/2)=500, rounded up to a multiple of NPU_NUM.
  for (;;) {
    rows = (int)ceil_div(n, blocks);
    if (blocks > 1 || rows > 4032) rows = (int)align_up(rows, NPU_NUM);
    if (rows > 4032) rows = 4032;
    if (rows <= NPU_NUM || block_usage(p, rows, box_vectors, fields, names) <= LOCAL_MEM_SIZE) break;
    blocks++;
  }
  // Keeps block_rows at least 1 for n=0. The block count is then recomputed, because rounding up
  // can cover n in fewer blocks than the loop counted.
  p->block_rows = rows > 0 ? rows : 1;
  p->blocks = (int)ceil_div(n, p->block_rows);
  // Recomputed because the loop can exit on rows <= NPU_NUM without having measured the final
  // size.
  p->local_mem_usage = block_usage(p, p->block_rows, box_vectors, fields, names);
}

void nms_block_intersection(u32 box, u32 vec_bytes, u32 mat, u32 mat_bytes, int b0, int rows, int cols,
                            int inclusive, cmd_id_node_t *node) {
  // Matrix k holds op(box_k[b0+r], box_k[j]): MAX for vectors 0 and 1, MIN for 2 and 3.
  static const vec_corr_op_t ops[4] = {VEC_CORR_MAX, VEC_CORR_MAX, VEC_CORR_MIN, VEC_CORR_MIN};
  for (u32 k = 0; k < 4; k++)
    atomic_vec_correlation_gen_cmd(LA(box + k * vec_bytes + 4u * (u32)b0), LA(box + k * vec_bytes),
                                   LA(mat + k * mat_bytes), 1, rows, cols, rows, cols, ops[k], node);
  // Overlap widths and heights (matrices 2, 3), clamped at 0 into 0, 1.
  const dim4_t pair = dim4(2, rows, 1, cols), one = dim4(1, rows, 1, cols);
  md_scalar(MD_SCALAR_SUB, operand_at(LA(mat + 2 * mat_bytes)), operand_at(LA(mat)), LA(mat + 2 * mat_bytes), pair,
            node);
  if (inclusive)
    md_scalar(MD_SCALAR_ADD, operand_at(LA(mat + 2 * mat_bytes)), operand_f32(1.0f), LA(mat + 2 * mat_bytes), pair,
              node);
  // Writes the clamped widths and heights into matrices 0 and 1, so the product below leaves the
  // intersection in matrix 0.
  atomic_md_cmp_gen_cmd(LA(mat + 2 * mat_bytes), 0, 0, 0, LA(mat), 0, 2, rows, 1, cols, 0, 1, 1, 1, 0, 0, 0, 0, 1,
                        node);
  md_scalar(MD_SCALAR_MUL, operand_at(LA(mat)), operand_at(LA(mat + mat_bytes)), LA(mat), one, node);
}

// Expects the intersection in matrix 0 and uses matrix 1 as scratch for the union. area holds one
// float per candidate.
void nms_block_divide_by_union(u32 area, u32 mat, u32 mat_bytes, int b0, int rows, int cols, cmd_id_node_t *node) {
  // Union = area_r + area_j - intersection; IoU into matrix 0.
  atomic_vec_correlation_gen_cmd(LA(area + 4u * (u32)b0), LA(area), LA(mat + mat_bytes), 1, rows, cols, rows, cols,
                                 VEC_CORR_ADD, node);
  const dim4_t one = dim4(1, rows, 1, cols);
  md_scalar(MD_SCALAR_SUB, operand_at(LA(mat + mat_bytes)), operand_at(LA(mat)), LA(mat + mat_bytes), one, node);
  md_scalar(MD_SCALAR_DIV, operand_at(LA(mat)), operand_at(LA(mat + mat_bytes)), LA(mat), one, node);
}

// Column j of K as a per-channel operand: entry (r, j) is in channel r.
static dim4_t column_stride(u32 cs, int rows) {
  // The c stride moves one matrix row per channel, so channel r reads entry (r, j).
  const dim4_t st = {(int)(cs * lane_rows(0, (u32)rows)), (int)cs, 1, 1};
  return st;
}

// Takes keep = min(keep, column j) for each already-kept index j, read as int32s from kept_list.
// Any row with 0 in such a column is cleared. With kept <= 0 nothing is issued.
void nms_block_apply_kept(u32 keep, u32 K, u32 cs, int rows, u64 kept_list, i64 kept, cmd_id_node_t *node) {
  const dim4_t col_st = column_stride(cs, rows), dflt = {-1, 0, 0, 0}, all = {1, rows, 1, 1};
  const u8 *kl = (const u8 *)hw_ptr((u32)kept_list, (u32)(4u * (u64)(kept > 0 ? kept : 1)));
  for (i64 t = 0; t < kept; t++) {
    i32 j;
    memcpy(&j, kl + 4 * t, 4);
    atomic_tensor_arithmetic_gen_cmd(LA(keep), LA(K + 4u * (u32)j), LA(keep), &all, 0, 0, 0, &dflt, &col_st, &dflt,
                                     TENSOR_OP_MIN, 0, 0, 0, 0, 0, 0, node);
  }
}

// Limits rows r+1 to rows-1 by column i, shifting both starts r+1 rows on. For the last row the
// shape has 0 rows.
void nms_block_suppress_later(u32 keep, u32 K, u32 cs, int rows, int r, int i, cmd_id_node_t *node) {
  const dim4_t col_st = column_stride(cs, rows), dflt = {-1, 0, 0, 0}, later = {1, rows - r - 1, 1, 1};
  const u32 k_at = get_addr_by_featuremap_shift(LA(keep), r + 1, 4 * EU_NUM);
  const u32 c_at = get_addr_by_featuremap_shift(LA(K + 4u * (u32)i), r + 1, (int)(4 * cs));
  atomic_tensor_arithmetic_gen_cmd(k_at, c_at, k_at, &later, 0, 0, 0, &dflt, &col_st, &dflt, TENSOR_OP_MIN, 0, 0, 0,
                                   0, 0, 0, node);
}

void nms_block_store_flags(u32 keep, u64 flags, int b0, int rows, cmd_id_node_t *node) {
  move_l2g(local_f32(keep, dim4(EU_NUM, EU_NUM, 1, 1)),
           global_dense(flags + 4u * (u64)b0, dim4(1, rows, 1, 1), GDMA_VALUE_FORMAT_FLOAT32), node);
}

// Candidate i sits in lane i / a at position i % a. Flags are loaded with a 0 field stride, so one
// mask serves every field. The filtered element count divided by F is the number of records kept.
i64 nms_block_compact(const nms_block_plan_t *p, u32 base, u64 rec, i64 S, u64 flags, int fields, u64 out,
                      cmd_id_node_t *node) {
  const u32 recs = base + p->areas[NMS_BLOCK_AREA_FIELDS].offset, mask = base + p->areas[NMS_BLOCK_AREA_MASK].offset;
  const int L = p->lanes, a = p->per_lane, RA = (int)eu_plane((u32)a), F = fields;
  const dim4_t shape = dim4(F, L, 1, a), lanes = dim4(RA, RA, a, 1);
  move_g2l(global_view(rec, shape, dim4((int)S, a, a, 1), GDMA_VALUE_FORMAT_FLOAT32), local_f32(recs, lanes), node);
  move_g2l(global_view(flags, shape, dim4(0, a, a, 1), GDMA_VALUE_FORMAT_FLOAT32), local_f32(mask, lanes), node);
  tensor_general_move_with_mask_gen_cmd(recs, 0, mask, out, F, L, 1, a, GDMA_VALUE_DIR_L2S, node);
  return get_gdma_filter_res_num_gen_cmd(node) / F;
}

// Waits for every engine before the CPU reads local memory. Row r is in lane r % NPU_NUM, at lane
// row r / NPU_NUM.
int nms_block_row_kept(u32 keep, int r, cmd_id_node_t *node) {
  poll_all_engine_done(node);
  return local_lane_float(r % NPU_NUM, keep + (u32)(r / NPU_NUM) * 4u * EU_NUM) != 0.0f;
}
