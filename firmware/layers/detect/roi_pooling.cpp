// ROI max pooling on a resident feature map.
#include "layers/detect/roi_pooling.h"

#include <math.h>
#include <string.h>

#include "cmd/bd_pool.h"
#include "cmd/gdma.h"
#include "cmd/local_mem.h"
#include "cmd/tensor_view.h"
#include "layers/data/select.h"
#include "runtime/assert.h"
#include "runtime/engine_wait.h"
#include "runtime/regs.h"

// Byte staging of the 8-bit output: L2 SRAM scratch below the lookup tables.
#define L2_SCRATCH_START 0x100a2000u
#define L2_SCRATCH_END 0x10300000u

static int clampi(int v, int lo, int hi) { return v < lo ? lo : v > hi ? hi : v; }

// A coordinate as an integer: NaN as 0, magnitudes limited far beyond any map
// (so that no sum below can overflow).
static int coord_of(double v) {
  if (!(v == v)) return 0;
  if (v > 16777216.0) return 16777216;
  if (v < -16777216.0) return -16777216;
  return (int)v;
}

void roi_bin_plan_of(roi_bin_plan_t *p, const float *roi, float spatial_scale, int pooled_h, int pooled_w) {
  memset(p, 0, sizeof *p);
  p->start_w = coord_of(round((double)roi[1] * (double)spatial_scale));
  p->start_h = coord_of(round((double)roi[2] * (double)spatial_scale));
  const int end_w = coord_of(round((double)roi[3] * (double)spatial_scale));
  const int end_h = coord_of(round((double)roi[4] * (double)spatial_scale));
  p->roi_h = (end_h - p->start_h > 0 ? end_h - p->start_h : 0) + 1;
  p->roi_w = (end_w - p->start_w > 0 ? end_w - p->start_w : 0) + 1;
  p->uniform = p->roi_h % pooled_h == 0 && p->roi_w % pooled_w == 0;
  if (p->uniform) {
    p->kh = p->roi_h / pooled_h;
    p->kw = p->roi_w / pooled_w;
  } else {
    p->kh = (int)((float)p->roi_h / (float)pooled_h) + 2;
    p->kw = (int)((float)p->roi_w / (float)pooled_w) + 2;
  }
}

// A ROI that starts left of or above the map is clamped at 0: its bins see
// only the part inside the map, as they do at the right and bottom edges.
void roi_bin_extent(const roi_bin_plan_t *p, int ph, int pw, int pooled_h, int pooled_w, int input_h, int input_w,
                    int *h0, int *h1, int *w0, int *w1) {
  const float bin_h = (float)p->roi_h / (float)pooled_h, bin_w = (float)p->roi_w / (float)pooled_w;
  *h0 = clampi(coord_of(floorf((float)ph * bin_h)) + p->start_h, 0, input_h);
  *h1 = clampi(coord_of(ceilf((float)(ph + 1) * bin_h)) + p->start_h, 0, input_h);
  *w0 = clampi(coord_of(floorf((float)pw * bin_w)) + p->start_w, 0, input_w);
  *w1 = clampi(coord_of(ceilf((float)(pw + 1) * bin_w)) + p->start_w, 0, input_w);
}

// The pooling command's stride fields hold 4 bits. Along an axis whose kernel
// is 16 or more and which has more than one bin, every bin row (or column) of
// the buffer becomes a batch item of its own with one output along that axis;
// a stride that meets one output is 1.
void roi_pool_layout_of(roi_pool_layout_t *l, const roi_bin_plan_t *p, int pooled_h, int pooled_w) {
  l->split_h = p->kh >= 16 && pooled_h > 1;
  l->split_w = p->kw >= 16 && pooled_w > 1;
  l->ih = l->split_h ? p->kh : pooled_h * p->kh;
  l->iw = l->split_w ? p->kw : pooled_w * p->kw;
  l->oh = l->split_h ? 1 : pooled_h;
  l->ow = l->split_w ? 1 : pooled_w;
  l->items = (l->split_h ? pooled_h : 1) * (l->split_w ? pooled_w : 1);
  l->stride_h = p->kh < 16 ? p->kh : 1;
  l->stride_w = p->kw < 16 ? p->kw : 1;
}

// The map and the current ROI's bin buffer in local memory. Positions (y, x)
// name the whole buffer of pooled_h x kh rows by pooled_w x kw columns; its
// batch items follow one another, cg x buf_cstride words apart, each of
// lay.ih rows of BW (= lay.iw) words.
typedef struct {
  int C, H, W;
  u32 map_cstride;  // words
  u32 buf, buf_cstride, BW;
  int kh, kw, pooled_w;
  int rows, cols;  // of the whole buffer
  roi_pool_layout_t lay;
} roi_local_t;

// Local byte address of position (y, x) of the buffer, first lane.
static u32 buf_at(const roi_local_t *l, int y, int x) {
  const int row_item = l->lay.split_h ? y / l->kh : 0, col_item = l->lay.split_w ? x / l->kw : 0;
  const int item = row_item * (l->lay.split_w ? l->pooled_w : 1) + col_item;
  const u32 item_words = l->buf_cstride * ceil_div(l->C, NPU_NUM);
  if (l->lay.split_h) y %= l->kh;
  if (l->lay.split_w) x %= l->kw;
  return l->buf + 4u * ((u32)item * item_words + (u32)(y * (int)l->BW + x));
}

// Calls fn on every part of the rectangle (y, x, h, w) of the buffer that lies
// in one batch item: at is the part's local address, (dy, dx) its place in
// the rectangle. Without a split the rectangle is one part.
typedef void (*roi_part_fn)(const roi_local_t *l, u32 at, int dy, int dx, int h, int w, const void *arg,
                            cmd_id_node_t *node);

static void for_each_part(const roi_local_t *l, int y, int x, int h, int w, roi_part_fn fn, const void *arg,
                          cmd_id_node_t *node) {
  for (int y0 = y; y0 < y + h;) {
    int y1 = y + h;
    if (l->lay.split_h && (y0 / l->kh + 1) * l->kh < y1) y1 = (y0 / l->kh + 1) * l->kh;
    for (int x0 = x; x0 < x + w;) {
      int x1 = x + w;
      if (l->lay.split_w && (x0 / l->kw + 1) * l->kw < x1) x1 = (x0 / l->kw + 1) * l->kw;
      fn(l, buf_at(l, y0, x0), y0 - y, x0 - x, y1 - y0, x1 - x0, arg, node);
      x0 = x1;
    }
    y0 = y1;
  }
}

static void fill_part(const roi_local_t *l, u32 at, int dy, int dx, int h, int w, const void *value,
                      cmd_id_node_t *node) {
  (void)dy;
  (void)dx;
  fill_constant_gen_local_cmd_stride(at, 0, value, GDMA_VALUE_FORMAT_FLOAT32, 1, l->C, h, w,
                                     (int)l->buf_cstride * (int)ceil_div(l->C, NPU_NUM), (int)l->buf_cstride,
                                     (int)l->BW, 1, node);
}

static void fill_window(const roi_local_t *l, int y, int x, int h, int w, float value, cmd_id_node_t *node) {
  if (h <= 0 || w <= 0) return;
  if (l->lay.items > 1 && y == 0 && x == 0 && h == l->rows && w == l->cols) {
    // The whole buffer of several items: one fill.
    const int cs = (int)l->buf_cstride * (int)ceil_div(l->C, NPU_NUM);
    fill_constant_gen_local_cmd_stride(l->buf, 0, &value, GDMA_VALUE_FORMAT_FLOAT32, l->lay.items, l->C, l->lay.ih,
                                       l->lay.iw, cs, (int)l->buf_cstride, (int)l->BW, 1, node);
    return;
  }
  for_each_part(l, y, x, h, w, fill_part, &value, node);
}

// Map rows from[0] + dy on, columns from[1] + dx on, to the part at `at`.
static void copy_part(const roi_local_t *l, u32 at, int dy, int dx, int h, int w, const void *arg,
                      cmd_id_node_t *node) {
  const int *from = (const int *)arg;
  const int cg = (int)ceil_div(l->C, NPU_NUM);
  move_l2l(local_f32((u32)(4u * (u64)((from[0] + dy) * l->W + from[1] + dx)),
                     dim4((int)l->map_cstride * cg, (int)l->map_cstride, l->W, 1)),
           local_f32(at, dim4((int)l->buf_cstride * cg, (int)l->buf_cstride, (int)l->BW, 1)), dim4(1, l->C, h, w),
           node);
}

// Map rows [h0, h1) x columns [w0, w1) to the buffer at (y, x).
static void copy_region(const roi_local_t *l, int h0, int h1, int w0, int w1, int y, int x, cmd_id_node_t *node) {
  const int from[2] = {h0, w0};
  for_each_part(l, y, x, h1 - h0, w1 - w0, copy_part, from, node);
}

// Byte 0 of every word of the ROI blocks (local, from word map_words on, one
// block of out_words per ROI) to the 4N output: per group of four ROIs the
// blocks' bytes are gathered into an L2 staging area, then spread so that ROI
// 4g + k lands in byte k of the group's words. A group larger than the
// staging area goes by as many channels as it holds.
static void write_fix8b_blocks(u64 map_words, u64 out_words, u64 output, int C, int plane, int num_rois, int dtype,
                               cmd_id_node_t *node) {
  const gdma_value_format_t f = dtype == 1 ? GDMA_VALUE_FORMAT_INT8 : GDMA_VALUE_FORMAT_UINT8;
  const u64 group_bytes = 4u * (u64)C * (u64)plane;
  // Channels of a group the staging area holds: a ROI block fits in local
  // memory, so four of its channels always do.
  const u64 fit = (u64)(L2_SCRATCH_END - L2_SCRATCH_START) / (4u * (u64)plane);
  const int chunk = fit < (u64)C ? (int)fit : C;
  const int cstride = 4 * ALIGN(plane, 32);
  for (int g = 0; 4 * g < num_rois; g++) {
    const int n = num_rois - 4 * g < 4 ? num_rois - 4 * g : 4;
    for (int c0 = 0; c0 < C; c0 += chunk) {
      const int cc = C - c0 < chunk ? C - c0 : chunk;
      const u32 at = (u32)(4u * (map_words + 4u * (u64)g * out_words)) + (u32)(c0 / NPU_NUM) * (u32)cstride;
      move_l2g(local_view(at, c0 % NPU_NUM, dim4(4 * (int)out_words, cstride, 4 * plane, 4), f),
               global_view(L2_SCRATCH_START, dim4(n, cc, 1, plane), dim4(cc * plane, plane, plane, 1), f), node);
      move_g2g(global_view(L2_SCRATCH_START, dim4(n, cc, 1, plane), dim4(cc * plane, plane, plane, 1), f),
               global_view(output + (u64)g * group_bytes + 4u * (u64)c0 * (u64)plane, dim4(n, cc, 1, plane),
                           dim4(1, 4 * plane, 4 * plane, 4), f),
               node);
      fix_cmd_node_overflow(node);
    }
  }
}

// The ROI's window in the bin buffer: every bin kh x kw, holding the map's
// values where the bin reaches into the map, the type's minimum over the rest
// of a bin that does, and zero in an empty bin. A uniform ROI (bins of one
// size, one step apart) copies its whole map region at once.
static void gather_roi_window(const roi_local_t *l, const roi_bin_plan_t *p, int pooled_h, int pooled_w, float minv,
                              cmd_id_node_t *node) {
  const int input_h = l->H, input_w = l->W;
  if (p->uniform) {
    fill_window(l, 0, 0, l->rows, l->cols, 0.0f, node);
    const int h0 = clampi(p->start_h, 0, input_h), h1 = clampi(p->start_h + p->roi_h, 0, input_h);
    const int w0 = clampi(p->start_w, 0, input_w), w1 = clampi(p->start_w + p->roi_w, 0, input_w);
    if (h1 > h0 && w1 > w0) {
      const int y = h0 - p->start_h, x = w0 - p->start_w;
      const int fy = y / p->kh * p->kh, fx = x / p->kw * p->kw;
      const int fy1 = (int)ceil_div(y + h1 - h0, p->kh) * p->kh, fx1 = (int)ceil_div(x + w1 - w0, p->kw) * p->kw;
      fill_window(l, fy, fx, fy1 - fy, fx1 - fx, minv, node);
      copy_region(l, h0, h1, w0, w1, y, x, node);
    }
    return;
  }
  fill_window(l, 0, 0, l->rows, l->cols, minv, node);
  for (int ph = 0; ph < pooled_h; ph++)
    for (int pw = 0; pw < pooled_w; pw++) {
      int h0, h1, w0, w1;
      roi_bin_extent(p, ph, pw, pooled_h, pooled_w, input_h, input_w, &h0, &h1, &w0, &w1);
      if (h1 <= h0 || w1 <= w0) fill_window(l, ph * p->kh, pw * p->kw, p->kh, p->kw, 0.0f, node);
      else copy_region(l, h0, h1, w0, w1, ph * p->kh, pw * p->kw, node);
    }
}

// Pools the window's bins into the ROI's block: straight into it, or (when the
// window went in batch items) into `res` and then to the items' bins.
static void pool_roi_window(const roi_local_t *l, const roi_bin_plan_t *p, u32 res, u32 block, u64 res_cstride,
                            u64 cg, int pooled_h, int pooled_w, int dtype, cmd_id_node_t *node) {
  const roi_pool_layout_t *lay = &l->lay;
  const int input_c = l->C, plane = pooled_h * pooled_w;
  // 8-bit data: a word holds four batch items (4N), so an item of words
  // counts as four.
  if (dtype == 2)
    atomic_max_pooling_gen_cmd(LOCAL_ADDR_TAG | l->buf, LOCAL_ADDR_TAG | res, lay->items, input_c, lay->ih, lay->iw,
                               lay->oh, lay->ow, p->kh, p->kw, 0, 0, 0, 0, lay->stride_h, lay->stride_w, 0, 0, node);
  else
    atomic_pooling_fix8b_gen_cmd(LOCAL_ADDR_TAG | l->buf, 0, LOCAL_ADDR_TAG | res, 0,
                                 lay->items > 1 ? 4 * lay->items : 1, input_c, lay->ih,
                                 lay->iw, lay->oh, lay->ow, p->kh, p->kw, 0, 0, 0, 0, lay->stride_h, lay->stride_w, 0,
                                 0, 0, 0, 0, 0, dtype == 1, 0, 0, 0, 0, node);
  if (lay->items > 1) {
    // The items' results to their bins of the block: items that are rows
    // of bins lie pooled_w bins apart, single bins or columns one apart.
    const int item_step = lay->split_h && !lay->split_w ? pooled_w : 1;
    move_l2l(local_f32(res, dim4((int)(res_cstride * cg), (int)res_cstride, lay->ow, 1)),
             local_f32(block, dim4(item_step, (int)ALIGN(plane, 32), pooled_w, 1)),
             dim4(lay->items, input_c, lay->oh, lay->ow), node);
  }
}

// The checks of the layer's fields, reported under roi_pooling_forward_core's
// name: the public entries make them before they stage the ROI list, so that
// a record they refuse has issued nothing. Returns the local bytes of the map
// and every ROI's block.
static u64 roi_pooling_checks(u64 rois_staging, int input_n, int input_c, int input_h, int input_w, int pooled_h,
                              int pooled_w, int num_rois, int dtype) {
  const char *const fn = "roi_pooling_forward_core";
  ASSERT_FIELD_AS(fn, input_n == 1, "input_n", input_n, "1");
  ASSERT_AS(fn, dtype >= 0 && dtype <= 2, "dtype = %d, must be 0..2", dtype);
  ASSERT_AS(fn, input_c > 0 && input_h > 0 && input_w > 0 && pooled_h > 0 && pooled_w > 0 && num_rois >= 0,
            FW_RANGES_INFO({"input_c", input_c, 1, FW_ANY_HIGH}, {"input_h", input_h, 1, FW_ANY_HIGH},
                           {"input_w", input_w, 1, FW_ANY_HIGH}, {"pooled_h", pooled_h, 1, FW_ANY_HIGH},
                           {"pooled_w", pooled_w, 1, FW_ANY_HIGH}, {"num_rois", num_rois, 0, FW_ANY_HIGH}));
  const u64 cg = ceil_div_u64((u64)input_c, NPU_NUM);
  const u64 map_words = ALIGN((u64)input_h * (u64)input_w, (u64)32) * cg;
  const u64 out_words = ALIGN((u64)pooled_h * (u64)pooled_w, (u64)32) * cg;
  const u64 roi_lmem = 4u * (map_words + (u64)num_rois * out_words);
  ASSERT_AS(fn, roi_lmem < (1<<19),
            "the map and num_rois = %d blocks take %llu bytes a lane, must be below local memory's %d", num_rois,
            (unsigned long long)roi_lmem, 1 << 19);
  // The core reads the staged list through its window.
  if (num_rois > 0) arm_window_check("rois_staging_addr", rois_staging, 20u * (u64)num_rois, 0);
  return roi_lmem;
}

void roi_pooling_forward_core(u64 input, u64 output, u64 rois_staging, int input_n, int input_c, int input_h,
                              int input_w, int pooled_h, int pooled_w, int num_rois, float spatial_scale, int dtype,
                              cmd_id_node_t *node) {
  const u64 roi_lmem =
      roi_pooling_checks(rois_staging, input_n, input_c, input_h, input_w, pooled_h, pooled_w, num_rois, dtype);
  const u64 cg = ceil_div_u64((u64)input_c, NPU_NUM);
  const u64 map_words = ALIGN((u64)input_h * (u64)input_w, (u64)32) * cg;
  const u64 out_words = ALIGN((u64)pooled_h * (u64)pooled_w, (u64)32) * cg;
  if (num_rois == 0) return;
  tensor_align_move_gen_cmd(0, 0, input, 1, input_c, input_h, input_w, GDMA_VALUE_FORMAT_FLOAT32, GDMA_VALUE_DIR_S2L,
                            0, node);
  const u8 *list = (const u8 *)arm_window_ptr(rois_staging, 20u * (u64)num_rois);
  // The type's minimum as the word the fills write.
  const u32 min_bits = dtype == 2 ? 0xff7fffffu : dtype == 1 ? 0x80808080u : 0u;
  float minv;
  memcpy(&minv, &min_bits, 4);
  roi_local_t l;
  memset(&l, 0, sizeof l);
  l.C = input_c, l.H = input_h, l.W = input_w;
  l.map_cstride = (u32)ALIGN((u64)input_h * (u64)input_w, (u64)32);
  l.buf = (u32)roi_lmem;
  l.pooled_w = pooled_w;
  const int plane = pooled_h * pooled_w;
  for (int r = 0; r < num_rois; r++) {
    float roi[5];
    memcpy(roi, list + 20 * r, 20);
    roi_bin_plan_t p;
    roi_bin_plan_of(&p, roi, spatial_scale, pooled_h, pooled_w);
    const u64 BH = (u64)pooled_h * (u64)p.kh, BW = (u64)pooled_w * (u64)p.kw;
    u64 roi_nstride = ALIGN(BH * BW, (u64)32) * cg;
    ASSERT(roi_lmem + roi_nstride * 4 < (1<<19));
    roi_pool_layout_of(&l.lay, &p, pooled_h, pooled_w);
    // Batch items take as many words as their rows need, and their results
    // wait behind them before they move into the ROI's block.
    const u64 item_cstride = ALIGN((u64)l.lay.ih * (u64)l.lay.iw, (u64)32);
    const u64 res_cstride = ALIGN((u64)l.lay.oh * (u64)l.lay.ow, (u64)32);
    const u64 buf_words = (u64)l.lay.items * item_cstride * cg;
    if (l.lay.items > 1) {
      roi_nstride = buf_words + (u64)l.lay.items * res_cstride * cg;
      ASSERT(roi_lmem + roi_nstride * 4 < (1<<19));
    }
    l.buf_cstride = (u32)item_cstride;
    l.BW = (u32)l.lay.iw;
    l.kh = p.kh, l.kw = p.kw;
    l.rows = (int)BH, l.cols = (int)BW;
    gather_roi_window(&l, &p, pooled_h, pooled_w, minv, node);
    const u32 block = (u32)(4u * (map_words + (u64)r * out_words));
    const u32 res = l.lay.items > 1 ? (u32)(roi_lmem + 4u * buf_words) : block;
    pool_roi_window(&l, &p, res, block, res_cstride, cg, pooled_h, pooled_w, dtype, node);
    fix_cmd_node_overflow(node);
  }
  if (dtype != 2) {
    write_fix8b_blocks(map_words, out_words, output, input_c, plane, num_rois, dtype, node);
    return;
  }
  move_l2g(local_f32((u32)(4u * map_words), dim4((int)out_words, (int)ALIGN(plane, 32), pooled_w, 1)),
           global_view(output, dim4(num_rois, input_c, pooled_h, pooled_w), dim4(input_c * plane, plane, pooled_w, 1),
                       GDMA_VALUE_FORMAT_FLOAT32),
           node);
}

void nodechip_roi_pooling_forward(u64 input, u64 output, u64 rois, u64 rois_staging, int input_n, int input_c,
                                  int input_h, int input_w, int pooled_h, int pooled_w, int num_rois,
                                  float spatial_scale, cmd_id_node_t *node) {
  roi_pooling_checks(rois_staging, input_n, input_c, input_h, input_w, pooled_h, pooled_w, num_rois, 2);
  if (num_rois > 0) {
    general_gdma_gen_cmd(rois, rois_staging, GDMA_VALUE_FORMAT_FLOAT32, 5 * num_rois, GDMA_VALUE_DIR_S2S, node);
    poll_all_engine_done(node);
  }
  roi_pooling_forward_core(input, output, rois_staging, input_n, input_c, input_h, input_w, pooled_h, pooled_w,
                           num_rois, spatial_scale, 2, node);
}

void nodechip_roi_pooling_fix8b_forward(u64 input, u64 output, u64 rois, u64 rois_staging, int input_n, int input_c,
                                        int input_h, int input_w, int pooled_h, int pooled_w, int num_rois,
                                        float spatial_scale, int sign, cmd_id_node_t *node) {
  roi_pooling_checks(rois_staging, input_n, input_c, input_h, input_w, pooled_h, pooled_w, num_rois, sign ? 1 : 0);
  if (num_rois > 0) {
    general_gdma_gen_cmd(rois, rois_staging, GDMA_VALUE_FORMAT_FLOAT32, 5 * num_rois, GDMA_VALUE_DIR_S2S, node);
    poll_all_engine_done(node);
  }
  roi_pooling_forward_core(input, output, rois_staging, input_n, input_c, input_h, input_w, pooled_h, pooled_w,
                           num_rois, spatial_scale, sign ? 1 : 0, node);
}
