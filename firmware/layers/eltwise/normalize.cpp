// L2 normalisation with a scale, float and 8-bit.
#include "layers/eltwise/normalize.h"

#include "cmd/bd_conv.h"
#include "cmd/gdma.h"
#include "cmd/local_mem.h"
#include "cmd/tensor_slice.h"
#include "cmd/tensor_view.h"
#include "layers/eltwise/norm_common.h"
#include "local/normalize.h"
#include "local/tagged_math.h"
#include "runtime/assert.h"

void nodechip_normalize_forward(u64 input_global_addr, u64 output_global_addr, u64 scale_global_addr,
                                u8 across_spatial, u8 channel_shared, int input_n, int input_c, int input_h,
                                int input_w, float eps, float scale_val, int if_relu, cmd_id_node_t *node) {
  const int n = input_n, c = input_c, h = input_h, w = input_w;
  ASSERT_FS(n > 0 && c > 0 && h > 0 && w > 0);
  const int cpl = (c + 63) / 64, a = (int)eu_plane((u32)h * (u32)w);
  nh_secs_t nh_secs = {1, 1};
  if ((i64)3 * n * cpl * a * 4 > 0x80000) {
    // One item that does not fit whole needs its rows cut, which this layer
    // never does: it is refused by the check below, before the split could
    // stop on a single row too long to fit.
    const i64 item = (i64)3 * cpl * a * 4;
    if (item > 0x80000)
      nh_secs.hsecs = (u32)ceil_div(item, 0x80000);
    else
      same_tensor_split_nh(&nh_secs, 3, 0x80000, n, cpl, h, w);
  }
  ASSERT_FS(nh_secs.nsecs <= (u32)n && nh_secs.hsecs == 1);
  const u64 chw = (u64)c * h * w;
  // The channel sums run on the convolution engine, whose height and width
  // fields hold CONV_MAX_EXTENT: past those, the norm of each position takes
  // an item's positions as one row, in sections of at most that many.
  const i64 positions = (i64)h * w;
  const int psecs = !across_spatial && (h > CONV_MAX_EXTENT || w > CONV_MAX_EXTENT)
                        ? (int)ceil_div(positions, CONV_MAX_EXTENT) : 1;
  for (int i = 0; i < (int)nh_secs.nsecs; i++)
    for (int k = 0; k < psecs; k++) {
      const norm_section_t s = norm_section_of(n, (int)nh_secs.nsecs, i);
      const norm_section_t p = norm_section_of((int)positions, psecs, k);
      const int ph = psecs == 1 ? h : 1, pw = psecs == 1 ? w : p.len, pa = (int)eu_plane((u32)ph * (u32)pw);
      const u32 S = (u32)s.len * (u32)cpl * (u32)pa * 4;
      const u64 at = 4 * ((u64)s.offset * chw + (u64)p.offset);
      const dim4_t shape = dim4(s.len, c, ph, pw), gs = dim4((int)chw, h * w, pw, 1), ls = dim4(cpl * pa, pa, pw, 1);
      stride_load(global_view(input_global_addr + at, shape, gs, GDMA_VALUE_FORMAT_FLOAT32), local_f32(0, ls), node);
      tensor_normalize(0, 2 * S, S, s.len, c, ph, pw, across_spatial, norm_f32_bits(eps), node);
      if (!channel_shared)
        tensor_compact_move_gen_cmd(0, 0, scale_global_addr, 1, c, 1, 1, GDMA_VALUE_FORMAT_FLOAT32,
                                    GDMA_VALUE_DIR_S2L, 0, node);
      tensor_scale(2 * S, 2 * S, 0, s.len, c, ph, pw, channel_shared, norm_f32_bits(scale_val), if_relu, node);
      stride_store(local_f32(2 * S, ls), global_view(output_global_addr + at, shape, gs, GDMA_VALUE_FORMAT_FLOAT32),
                   node);
    }
}

void nodechip_normalize_fix8b_forward(u64 input_global_addr, u64 output_global_addr, u64 scale_global_addr,
                                      u8 across_spatial, u8 channel_shared, int input_n, int input_c, int input_h,
                                      int input_w, float eps, float scale_val, int if_relu, int sign_input,
                                      int sign_output, cmd_id_node_t *node) {
  const int n = input_n, c = input_c, h = input_h, w = input_w;
  ASSERT_FS(n > 0 && c > 0 && h > 0 && w > 0);
  const int cpl = (c + 63) / 64, G = (n + 3) / 4;
  const u32 V = channel_shared ? 0 : (u32)ALIGN(4 * (u32)cpl, 128u);
  nh_secs_t nh_secs = {1, 1};
  int wsecs = 1;
  const u32 budget = 0x80000 - V;
  // One group's input, result and float work with its whole plane.
  const i64 whole = (i64)16 * cpl * ceil_div((i64)h * w, EU_NUM) * EU_NUM;
  if (across_spatial && (h > CONV_MAX_EXTENT || w > CONV_MAX_EXTENT) && whole <= (i64)budget) {
    // A norm over the item whose rows or columns pass the convolution
    // engine's fields: the local kernel sums such a plane in pieces within
    // them; one group a slice, its plane whole.
    nh_secs.nsecs = (u32)G;
  } else if (h > CONV_MAX_EXTENT || w > CONV_MAX_EXTENT || (u64)16 * (u32)cpl * eu_plane((u32)w) > budget) {
    // The channel sums run on the convolution engine, whose height and width
    // fields hold CONV_MAX_EXTENT; past those, or when not even one row of
    // one group fits, the norm of each position takes one group and the rows
    // and columns that fit a slice. A norm over the item cannot be cut so.
    ASSERT_FS(!across_spatial, "one item of %d x %d x %d does not fit whole", c, h, w);
    const i64 fit = (i64)(budget / (16u * (u32)cpl)) / EU_NUM * EU_NUM;  // elements of a slice's plane
    ASSERT_FS(fit > 0, "8-bit normalize: %d channels leave no room for a column", c);
    i64 cols = fit < CONV_MAX_EXTENT ? fit : CONV_MAX_EXTENT;
    if (cols > w) cols = w;
    i64 rows = fit / cols < CONV_MAX_EXTENT ? fit / cols : CONV_MAX_EXTENT;
    if (rows > h) rows = h;
    nh_secs.nsecs = (u32)G;
    nh_secs.hsecs = (u32)ceil_div(h, rows);
    wsecs = (int)ceil_div(w, cols);
  } else if ((i64)2 * (G + 1) * cpl * eu_plane((u32)h * (u32)w) * 4 + V > 0x80000) {
    same_tensor_split_nh(&nh_secs, 4, budget, G, cpl, h, w);
  }
  ASSERT_FS((int)(nh_secs.nsecs) <= n);
  // A norm over a whole item cannot be taken from a piece of its rows.
  ASSERT_FS(!across_spatial || nh_secs.hsecs == 1, "one item of %d x %d x %d does not fit whole", c, h, w);
  if (!channel_shared)
    tensor_compact_move_gen_cmd(0, 0, scale_global_addr, 1, c, 1, 1, GDMA_VALUE_FORMAT_FLOAT32, GDMA_VALUE_DIR_S2L, 0,
                                node);
  const u64 chw = (u64)c * h * w;
  for (int i = 0; i < (int)nh_secs.nsecs; i++) {
    const norm_section_t sg = norm_section_of(G, (int)nh_secs.nsecs, i);
    const int items = 4 * (sg.offset + sg.len) <= n ? 4 * sg.len : n - 4 * sg.offset;
    for (int j = 0; j < (int)nh_secs.hsecs; j++)
      for (int k = 0; k < wsecs; k++) {
        const norm_section_t sh = norm_section_of(h, (int)nh_secs.hsecs, j), sw = norm_section_of(w, wsecs, k);
        const int a = (int)eu_plane((u32)sh.len * (u32)sw.len);
        const u32 H = (u32)sg.len * (u32)cpl * (u32)a * 4;
        const u64 at = 4 * ((u64)sg.offset * chw + (u64)sh.offset * w + (u64)sw.offset);
        const dim4_t part = dim4(sg.len, c, sh.len, sw.len), gs = dim4((int)chw, h * w, w, 1),
                     ls = dim4(cpl * a, a, sw.len, 1);
        stride_load(global_view(input_global_addr + at, part, gs, GDMA_VALUE_FORMAT_FLOAT32), local_f32(V, ls), node);
        const dim4_t shape = {items, c, sh.len, sw.len};
        nodechip_normalize_fix8b_forward_local(V, V + H, V + 2 * H, 0, &shape, across_spatial, channel_shared, eps,
                                               scale_val, if_relu, sign_input, sign_output, node);
        stride_store(local_f32(V + H, ls), global_view(output_global_addr + at, part, gs, GDMA_VALUE_FORMAT_FLOAT32),
                     node);
      }
  }
}
