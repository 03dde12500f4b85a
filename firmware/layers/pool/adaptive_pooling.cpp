// Adaptive pooling, float32 and 8-bit 4N.
#include "layers/pool/adaptive_pooling.h"

#include <math.h>

#include "cmd/bd_pool.h"
#include "cmd/c_piece.h"
#include "cmd/gdma.h"
#include "cmd/local_mem.h"
#include "cmd/tensor_view.h"
#include "layers/pool/pooling.h"
#include "local/resident.h"
#include "runtime/assert.h"
#include "runtime/engine_wait.h"
#include "runtime/profile.h"

static const gdma_value_format_t kF32 = GDMA_VALUE_FORMAT_FLOAT32;

// The bins are computed from their index when needed: no arrays to keep.
void adaptive_bin_of(int i, int in, int out, int *start, int *size) {
  const int s = (int)floor((double)((float)((i64)i * in) / (float)out));
  const int e = (int)ceil((double)((float)((i64)(i + 1) * in) / (float)out));
  *start = s;
  *size = e - s;
}

int adaptive_bin_max(int in, int out) {
  int best = 0;
  for (int i = 0; i < out; i++) {
    int s, n;
    adaptive_bin_of(i, in, out, &s, &n);
    if (n > best) best = n;
  }
  return best;
}

// Per batch item and lane: a bin of `area` elements and its results.
static i64 bin_bytes(int input_c, i64 area) {
  return ceil_div(input_c, NPU_NUM) * (4 * align_up(area, EU_NUM) + 128);
}

static int batches_for_area(int input_n, int input_c, i64 area) {
  const i64 B1 = bin_bytes(input_c, area);
  int nb = input_n;
  while (nb > 0 && (i64)nb * B1 > (1 << 19)) nb--;
  return nb;
}

int adaptive_batches_per_chunk(int input_n, int input_c, int kh_max, int kw_max) {
  return batches_for_area(input_n, input_c, (i64)kh_max * kw_max);
}

// The rows and columns (vh x vw) one pooling command reads a bin of nh x nw
// elements as. The bin lies dense in each lane, so any shape of as many
// elements holds the same ones: the bin itself when it fits the command
// (rows below limit_h, columns below limit_w), else the most columns below
// limit_w that divide its count with rows below limit_h. A count with no such
// divisor is read as rows of limit_w - 1 columns, the last one filled past
// the bin (`filled`: the lanes are set beforehand to a value that leaves the
// pooling unchanged); vw 0 when even that passes the rows.
typedef struct {
  int vh, vw, filled;
} bin_view_t;

static bin_view_t bin_view_of(int nh, int nw, int limit_h, int limit_w) {
  bin_view_t v = {nh, nw, 0};
  if (nh < limit_h && nw < limit_w) return v;
  const i64 count = (i64)nh * nw;
  for (int w = limit_w - 1; w > 0 && count / w < limit_h; w--)
    if (count % w == 0) {
      v.vh = (int)(count / w), v.vw = w;
      return v;
    }
  const i64 rows = ceil_div(count, limit_w - 1);
  v.vh = rows < limit_h ? (int)rows : 0, v.vw = rows < limit_h ? limit_w - 1 : 0, v.filled = 1;
  return v;
}

// Every bin's view fits the command, before the first command; for the 8-bit
// layer (`fix8b`) unfilled (its rows' 16-bit field holds any bin a lane holds,
// as one column), and an average's bin holds at most 255 elements or a power
// of two (the command divides by its window's area through the reciprocal
// table or a shift). Returns the largest view: the lane area the plan must
// hold (the largest bin when none is filled). A refusal names `layer`.
static i64 check_bin_views(const char *layer, int input_h, int input_w, int output_h, int output_w, int limit_h,
                           int limit_w, int fix8b, int is_avg_pooling) {
  i64 most = 0;
  for (int i = 0; i < output_h; i++)
    for (int j = 0; j < output_w; j++) {
      int s, nh, nw;
      adaptive_bin_of(i, input_h, output_h, &s, &nh);
      adaptive_bin_of(j, input_w, output_w, &s, &nw);
      const bin_view_t v = bin_view_of(nh, nw, limit_h, limit_w);
      ASSERT_FS_AS(layer, v.vw > 0 && !(fix8b && v.filled),
                "a bin of %d x %d elements: a pooling command takes rows below %d and columns below %d", nh, nw, limit_h,
                limit_w);
      const i64 area = (i64)nh * nw;
      ASSERT_FS_AS(layer, !(fix8b && is_avg_pooling) || area <= 255 || (area & (area - 1)) == 0,
                "a bin of %d x %d elements: an 8-bit average takes at most 255 elements or a power of two", nh, nw);
      if ((i64)v.vh * v.vw > most) most = (i64)v.vh * v.vw;
    }
  return most;
}

// Before the GDMA id can pass 16 bits: wait for both engines, restart the ids.
static void restart_ids_when_high(cmd_id_node_t *node) {
  if (node->gdma_cmd_id <= 32767) return;
  profile_time_data_t *wait = profile_time_begin_wait_node(node);
  poll_all_engine_done_internal(node);
  profile_time_end(wait);
  resync_cmd_id(node);
}

void nodechip_adaptive_pooling_forward(u64 input_addr, u64 output_addr, int input_n, int input_c, int input_h,
                                       int input_w, int output_h, int output_w, int is_avg_pooling,
                                       cmd_id_node_t *node) {
  ASSERT(input_n >= 0 && input_c >= 0);
  if (input_n == 0 || input_c == 0) return;
  ASSERT(input_h > 0 && input_w > 0 && output_h > 0 && output_w > 0);
  const int kh_max = adaptive_bin_max(input_h, output_h), kw_max = adaptive_bin_max(input_w, output_w);
  if (adaptive_batches_per_chunk(input_n, input_c, kh_max, kw_max) < 1) ASSERT(0);
  // A filled view holds a little more than its bin: the chunk is planned for it.
  const i64 area = check_bin_views(__func__, input_h, input_w, output_h, output_w, POOL_CMD_EXTENT_F32,
                                  POOL_CMD_EXTENT_F32, 0, 0);
  const int nb = batches_for_area(input_n, input_c, area);
  if (nb < 1) ASSERT(0);
  const int rows = (int)ceil_div(input_c, NPU_NUM);
  for (int b0 = 0; b0 < input_n; b0 += nb) {
    const int count = input_n - b0 < nb ? input_n - b0 : nb;
    for (int i = 0; i < output_h; i++) {
      int sh, nh;
      adaptive_bin_of(i, input_h, output_h, &sh, &nh);
      for (int j = 0; j < output_w; j++) {
        int sw, nw;
        adaptive_bin_of(j, input_w, output_w, &sw, &nw);
        const bin_view_t v = bin_view_of(nh, nw, POOL_CMD_EXTENT_F32, POOL_CMD_EXTENT_F32);
        const int plane = (int)eu_plane((u32)(v.vh * v.vw));
        const u32 result = (u32)(rows * count * plane * 4);
        const u64 offset_local_end = (u64)result + (u64)count * rows * 128;
        ASSERT(offset_local_end <= (1<<19));
        restart_ids_when_high(node);
        // Past the bin, zeros add nothing to a sum and minus infinity nothing to a max.
        if (v.filled)
          local_fill_const_gen_cmd(local_tag(0), count, input_c, v.vh, v.vw, is_avg_pooling ? 0u : 0xff800000u,
                                   node);
        stride_load(global_view(input_addr + (((u64)b0 * input_c * input_h + sh) * input_w + sw) * 4u,
                                dim4(count, input_c, nh, nw),
                                dim4(input_c * input_h * input_w, input_h * input_w, input_w, 1), kF32),
                    local_f32(0, dim4(rows * plane, plane, nw, 1)), node);
        // The average's scale is the bin's own area, whatever the view.
        if (is_avg_pooling)
          atomic_avg_pooling_gen_cmd(local_tag(0), local_tag(result), count, input_c, v.vh, v.vw, 1, 1, v.vh, v.vw,
                                     0, 0, 0, 0, 1, 1, 0, 0, pool_f32_bits(1.0f / (float)(nh * nw)), node);
        else
          atomic_max_pooling_gen_cmd(local_tag(0), local_tag(result), count, input_c, v.vh, v.vw, 1, 1, v.vh, v.vw,
                                     0, 0, 0, 0, 1, 1, 0, 0, node);
        stride_store(local_f32(result, dim4(rows * 32, 32, 1, 1)),
                     global_view(output_addr + ((u64)b0 * input_c * output_h * output_w + (u64)i * output_w + j) * 4u,
                                 dim4(count, input_c, 1, 1),
                                 dim4(input_c * output_h * output_w, output_h * output_w, output_w, 1), kF32),
                     node);
      }
    }
  }
}

void nodechip_adaptive_pooling_fix8b_forward(u64 input_addr, u64 output_addr, int input_n, int input_c, int input_h,
                                             int input_w, int output_h, int output_w, int is_avg_pooling, int rshift,
                                             int reserved, int opd0_sign, int opd1_sign, int opd2_sign, int reserved2,
                                             int if_relu, cmd_id_node_t *node) {
  ASSERT(input_n >= 0 && input_c >= 0);
  if (input_n == 0 || input_c == 0) return;
  ASSERT(input_h > 0 && input_w > 0 && output_h > 0 && output_w > 0);
  // Max (0) or average (1) pooling; another mode would run the depthwise
  // convolution on weights nothing loaded.
  ASSERT(is_avg_pooling == 0 || is_avg_pooling == 1, "is_avg_pooling=%d\n", is_avg_pooling);
  const int kh_max = adaptive_bin_max(input_h, output_h), kw_max = adaptive_bin_max(input_w, output_w);
  if (bin_bytes(input_c, (i64)kh_max * kw_max) > (1 << 19)) ASSERT(0);
  const i64 area = check_bin_views(__func__, input_h, input_w, output_h, output_w, 1 << 16, POOL_CMD_WIDTH_FIX8B, 1,
                                   is_avg_pooling);
  const int rows = (int)ceil_div(input_c, NPU_NUM);
  const int groups = (int)ceil_div(input_n, 4);
  // The results' offset starts at 256 KB and only grows with the bins (with
  // their views' areas): the largest it reaches must leave room for the
  // results, before any bin runs.
  {
    u64 e_max = (u64)rows * 4 * align_up(4 * area, EU_NUM);
    if (e_max < 0x40000) e_max = 0x40000;
    const u64 offset_local_end = e_max + (u64)rows * 128;
    ASSERT(offset_local_end <= (1<<19));
  }
  u32 e = 0x40000;
  for (int g = 0; g < groups; g++) {
    const int count = g < groups - 1 || input_n % 4 == 0 ? 4 : input_n % 4;
    for (int i = 0; i < output_h; i++) {
      int sh, nh;
      adaptive_bin_of(i, input_h, output_h, &sh, &nh);
      for (int j = 0; j < output_w; j++) {
        int sw, nw;
        adaptive_bin_of(j, input_w, output_w, &sw, &nw);
        const bin_view_t v = bin_view_of(nh, nw, 1 << 16, POOL_CMD_WIDTH_FIX8B);
        const u32 need = (u32)(rows * 4 * eu_plane((u32)(4 * v.vh * v.vw)));
        if (need > e) e = need;
        const u64 offset_local_end = (u64)e + (u64)rows * 128;
        ASSERT(offset_local_end <= (1<<19));
        restart_ids_when_high(node);
        const int plane = (int)eu_plane((u32)(v.vh * v.vw));
        stride_load(global_view(input_addr + ((u64)g * input_c * input_h * input_w + (u64)sh * input_w + sw) * 4u,
                                dim4(1, input_c, nh, nw),
                                dim4(input_c * input_h * input_w, input_h * input_w, input_w, 1), kF32),
                    local_f32(0, dim4(rows * plane, plane, nw, 1)), node);
        // One command per channel piece (one below 4096 channels): the group's
        // items share each word, so a piece's input and result lie its lane
        // rows further on.
        for_each_c_piece(input_c, [&](int c0, int cp) {
          const u32 row = bd_c_piece_rows(c0);
          atomic_pooling_fix8b_gen_cmd(local_tag(row * (u32)plane * 4u), local_tag(0x60000), local_tag(e + row * 128u),
                                       local_tag(0x70000), count, cp, v.vh, v.vw, 1, 1, v.vh, v.vw, 0, 0, 0, 0, 1, 1, 0, 0,
                                       is_avg_pooling, rshift, 0, reserved, opd0_sign, opd1_sign, opd2_sign, reserved2,
                                       if_relu, node);
        });
        stride_store(local_f32(e, dim4(rows * 32, 32, 1, 1)),
                     global_view(output_addr + ((u64)g * input_c * output_h * output_w + (u64)i * output_w + j) * 4u,
                                 dim4(1, input_c, 1, 1),
                                 dim4(input_c * output_h * output_w, output_h * output_w, output_w, 1), kF32),
                     node);
      }
    }
  }
}
