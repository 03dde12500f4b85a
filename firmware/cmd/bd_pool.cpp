// Pooling generators: float32 max and average pooling (one command, and the
// wrappers that cut 4096 channels or more into groups of 4032 per batch item)
// and the 8-bit pooling command.
#include "cmd/bd_pool.h"

#include <math.h>

#include "runtime/assert.h"
#include "runtime/regs.h"
#include "cmd/bd_conv.h"
#include "cmd/local_mem.h"

// Header fields of the pooling commands (task 1; sub-operation 4 max, 1
// average and depthwise; the operand count is 1 for max, 2 for average).
static const conv_header_t MAX_POOL_HEADER = {BD_TASK_POOL, 4, 1, 0, 0, 0, 1, 0, 0, {0, 1, 1}, {2, 2, 2, 2},
                                              0, 0, 0, 0, 0, 2};
static const conv_header_t POOL_FIX_HEADER = {BD_TASK_POOL, 0, 0, 0, 0, 0, 0, 0, 0, {0, 0, 0}, {0, 0, 0, 3},
                                              0, 0, 0, 0, 0, 2};

// One float pooling command, or the whole work of a splitting wrapper.
typedef struct {
  int avg;
  u32 scale;  // f32 bits (average only)
  u32 ifmap, ofmap;
  int n, c, ih, iw, oh, ow, kh, kw, pad[4], stride_h, stride_w, ins0_w, ins0_h;
} pool_cmd_t;

#define POOL_CMD(avg, scale)                                                                          \
  {avg,      scale,    ifmap_addr, ofmap_addr, input_n, input_c,                                      \
   input_h,  input_w,  output_h,   output_w,   kh,      kw,                                           \
   {pad_h_top, pad_h_bottom, pad_w_left, pad_w_right}, stride_h, stride_w, ins0_w, ins0_h}

// The checks of one float pooling command, in the generator's own frame.
#define FLOAT_POOL_CHECKS()                                                                     \
  do {                                                                                          \
    ASSERT_FS(ifmap_addr % ((1<<(5)) * sizeof(float)) == 0);                                   \
    ASSERT_FS(ofmap_addr % ((1<<(5)) * sizeof(float)) == 0);                                   \
    ASSERT_FS((input_h - 1) * (ins0_h + 1) + 1 + pad_h_top + pad_h_bottom < (1 << 11));        \
    ASSERT_FS((input_w - 1) * (ins0_w + 1) + 1 + pad_w_left + pad_w_right < (1 << 11));        \
    ASSERT_FS(input_h < (1 << 11));                                                             \
    ASSERT_FS(input_w < (1 << 11));                                                             \
    ASSERT_FS(output_h < (1 << 11));                                                            \
    ASSERT_FS(output_w < (1 << 11));                                                            \
  } while (0)

// One float pooling command's header and window: operand 0 (n, c, oh, ow),
// operand 1 (1, 1, ih, iw), a window without dilation; an average's scale is
// operand 2, one constant.
static inline __attribute__((always_inline)) conv_header_t float_pool_header(const pool_cmd_t *p) {
  conv_header_t h;
  conv_header_set(&h, MAX_POOL_HEADER);
  if (p->avg) {
    h.subop = 1;
    h.operands = 2;
    h.weight_const = 1;
  }
  return h;
}

static inline __attribute__((always_inline)) conv_cmd_geom_t float_pool_geom(const pool_cmd_t *p) {
  return conv_cmd_geom_t{p->ifmap, p->ofmap, p->scale, 0, p->n, 1, p->ih, p->iw, p->c, p->oh, p->ow, p->kh,
                         p->kw, p->ins0_h, p->ins0_w, 0, 0, {p->pad[0], p->pad[1], p->pad[2], p->pad[3]},
                         p->stride_h, p->stride_w};
}

template <bool Fitted>
static inline __attribute__((always_inline)) void float_pool_words(bd_desc_t *d, const pool_cmd_t *p) {
  const conv_header_t h = float_pool_header(p);
  const conv_cmd_geom_t g = float_pool_geom(p);
  conv_desc_compose<Fitted>(d, &h, &g);
  if (!p->avg) bd_desc_undefine(d, BD_WORD_OPD1);
  bd_desc_undefine(d, BD_WORD_OPD2);
}

// The input and output in the default layout.
static inline __attribute__((always_inline)) int float_pool_inside(const pool_cmd_t *p) {
  conv_bound_t b = conv_bound_start();
  conv_bound_float_map(&b, p->ofmap, p->n, p->c, p->oh, p->ow, nullptr);
  conv_bound_float_map(&b, p->ifmap, p->n, p->c, p->ih, p->iw, nullptr);
  return conv_bound_inside(&b);
}

// The command composed field by field (a value that does not fit refused in
// the fields' order), then the exact check where the bound does not settle
// it: the common path's cold end, out of line.
static __attribute__((noinline, cold)) void float_pool_checked(const pool_cmd_t *p, cmd_id_node_t *node) {
  bd_desc_t d;
  float_pool_words<false>(&d, p);
  bd_desc_issue_bounded(&d, node, float_pool_inside(p));
}

// One float pooling command whose checks have passed; `checked()` issues it
// through float_pool_checked.
template <typename Checked>
static inline __attribute__((always_inline)) void float_pool(const pool_cmd_t *p, cmd_id_node_t *node,
                                                             Checked checked) {
  const conv_header_t h = float_pool_header(p);
  const conv_cmd_geom_t g = float_pool_geom(p);
  if (__builtin_expect(conv_compose_misfit(&h, &g) != 0 || !(conv_bound_unread() || float_pool_inside(p)), 0)) {
    checked();
    return;
  }
  conv_issue_composed(node, [&](bd_desc_t *d) { float_pool_words<true>(d, p); });
}

void __atomic_max_pooling_gen_cmd(u32 ifmap_addr, u32 ofmap_addr, int input_n, int input_c,
                                  int input_h, int input_w, int output_h, int output_w, int kh,
                                  int kw, int pad_h_top, int pad_h_bottom, int pad_w_left,
                                  int pad_w_right, int stride_h, int stride_w, int ins0_w,
                                  int ins0_h, cmd_id_node_t *node) {
  FLOAT_POOL_CHECKS();
  const pool_cmd_t p = POOL_CMD(0, 0);
  float_pool(&p, node, [&] {
    const pool_cmd_t q = POOL_CMD(0, 0);
    float_pool_checked(&q, node);
  });
}

void __atomic_avg_pooling_gen_cmd(u32 ifmap_addr, u32 ofmap_addr, int input_n, int input_c,
                                  int input_h, int input_w, int output_h, int output_w, int kh,
                                  int kw, int pad_h_top, int pad_h_bottom, int pad_w_left,
                                  int pad_w_right, int stride_h, int stride_w, int ins0_w,
                                  int ins0_h, u32 scale, cmd_id_node_t *node) {
  FLOAT_POOL_CHECKS();
  const pool_cmd_t p = POOL_CMD(1, scale);
  float_pool(&p, node, [&] {
    const pool_cmd_t q = POOL_CMD(1, scale);
    float_pool_checked(&q, node);
  });
}

// One command through its generator (which checks it).
static void pool_one(const pool_cmd_t *p, u32 ifmap, u32 ofmap, int n, int c, cmd_id_node_t *node) {
  if (p->avg)
    __atomic_avg_pooling_gen_cmd(ifmap, ofmap, n, c, p->ih, p->iw, p->oh, p->ow, p->kh, p->kw, p->pad[0], p->pad[1],
                                 p->pad[2], p->pad[3], p->stride_h, p->stride_w, p->ins0_w, p->ins0_h, p->scale,
                                 node);
  else
    __atomic_max_pooling_gen_cmd(ifmap, ofmap, n, c, p->ih, p->iw, p->oh, p->ow, p->kh, p->kw, p->pad[0], p->pad[1],
                                 p->pad[2], p->pad[3], p->stride_h, p->stride_w, p->ins0_w, p->ins0_h, node);
}

// Below 4096 channels one command; otherwise one command per batch item and
// group of 4032 channels, each group 63 lane rows of planes further on.
static void float_pool_split(const pool_cmd_t *p, cmd_id_node_t *node) {
  if (p->c < 4096) {
    pool_one(p, p->ifmap, p->ofmap, p->n, p->c, node);
    return;
  }
  const u32 rows = lane_rows(0, (u32)p->c);
  const u32 iplane = eu_plane((u32)p->ih * (u32)p->iw) * 4;
  const u32 oplane = eu_plane((u32)p->oh * (u32)p->ow) * 4;
  for (int n = 0; n < p->n; n++)
    for (int c0 = 0; c0 < p->c; c0 += POOL_C_PIECE) {
      const int c = p->c - c0 < POOL_C_PIECE ? p->c - c0 : POOL_C_PIECE;
      const u32 row = (u32)n * rows + (u32)c0 / NPU_NUM;
      pool_one(p, p->ifmap + row * iplane, p->ofmap + row * oplane, 1, c, node);
    }
}

void atomic_max_pooling_gen_cmd(u32 ifmap_addr, u32 ofmap_addr, int input_n, int input_c,
                                int input_h, int input_w, int output_h, int output_w, int kh,
                                int kw, int pad_h_top, int pad_h_bottom, int pad_w_left,
                                int pad_w_right, int stride_h, int stride_w, int ins0_w,
                                int ins0_h, cmd_id_node_t *node) {
  const pool_cmd_t p = POOL_CMD(0, 0);
  float_pool_split(&p, node);
}

void atomic_avg_pooling_gen_cmd(u32 ifmap_addr, u32 ofmap_addr, int input_n, int input_c,
                                int input_h, int input_w, int output_h, int output_w, int kh,
                                int kw, int pad_h_top, int pad_h_bottom, int pad_w_left,
                                int pad_w_right, int stride_h, int stride_w, int ins0_w,
                                int ins0_h, u32 scale, cmd_id_node_t *node) {
  const pool_cmd_t p = POOL_CMD(1, scale);
  float_pool_split(&p, node);
}

// The 8-bit pooling command's mode: its sub-operation, operand count,
// constant flag, multiplier word and shift.
typedef struct {
  u32 subop, bias_mode, is_const, multiplier, shift;
} pool_fix8b_mode_t;

// An average over more than 255 elements: a power of two, a plain shift.
// Out of line: its floating point is no burden on the common path.
static __attribute__((noinline)) u32 pool_fix8b_area_shift(int area) {
  const double x = log((double)area) / log(2.0);
  ASSERT_FS_AS("atomic_pooling_fix8b_gen_cmd", abs(x - floor(x + 0.5)) < 0.1);
  // The tolerance above lets areas near a power of two through (270 is
  // within 0.08 of 2^8); only an exact power of two is a plain shift.
  ASSERT_FS_AS("atomic_pooling_fix8b_gen_cmd", (area & (area - 1)) == 0);
  return (u32)floor(x + 0.5);
}

static inline __attribute__((always_inline)) pool_fix8b_mode_t pool_fix8b_mode(u32 kernel_addr, int kh, int kw,
                                                                               int pool_mode, int rshift,
                                                                               int using_bias, int opd1_sign) {
  if (pool_mode == 0) return {4, 1, 0, kernel_addr, (u32)rshift};
  if (pool_mode == 1) {
    ASSERT_FS_AS("atomic_pooling_fix8b_gen_cmd", opd1_sign == 0, "opd1_sign = %d, must be 0 for an average (pool_mode 1)",
                 opd1_sign);
    const int area = kh * kw;
    if (area <= 255) return {1, 2, 1, dev_table_i[area], (u32)rshift + dev_table_e[area]};
    return {1, 2, 1, 1, (u32)rshift + pool_fix8b_area_shift(area)};
  }
  return {1, using_bias ? 3u : 2u, 0, kernel_addr, (u32)rshift};
}

// The command's header of its mode, signs and output mode.
static inline __attribute__((always_inline)) conv_header_t pool_fix8b_header(const pool_fix8b_mode_t *m, int opd0_sign,
                                                                            int opd1_sign, int opd2_sign,
                                                                            int out_mode) {
  conv_header_t h;
  conv_header_set(&h, POOL_FIX_HEADER);
  h.subop = m->subop;
  h.operands = m->bias_mode;
  h.rshift = m->shift;
  h.out_mode = (u32)out_mode;
  h.sign[0] = opd0_sign != 0;
  h.sign[1] = opd1_sign != 0;
  h.sign[2] = opd2_sign != 0;
  h.weight_const = m->is_const;
  return h;
}

void atomic_pooling_fix8b_header_check(int kh, int kw, int pool_mode, int rshift, int using_bias, int opd0_sign,
                                       int opd1_sign, int opd2_sign, int out_mode) {
  const pool_fix8b_mode_t m = pool_fix8b_mode(0, kh, kw, pool_mode, rshift, using_bias, opd1_sign);
  const conv_header_t h = pool_fix8b_header(&m, opd0_sign, opd1_sign, opd2_sign, out_mode);
  bd_desc_t d;
  bd_desc_init(&d, 1, 29);
  conv_desc_header(&d, &h);
}

// The command's checks, its mode, header and window (operand 0 (n, c, oh,
// ow), operand 1 (1, 1, ih, iw)), and its operands' bound: 8-bit 4N input
// and output in the default layout; the depthwise form's weights and bias.
#define POOL_FIX8B_PLAN()                                                                                      \
  (void)unused0;                                                                                               \
  (void)unused1;                                                                                               \
  ASSERT_FS_AS("atomic_pooling_fix8b_gen_cmd", ifmap_addr % ((1<<(5)) * sizeof(int)) == 0);                   \
  ASSERT_FS_AS("atomic_pooling_fix8b_gen_cmd", ofmap_addr % ((1<<(5)) * sizeof(int)) == 0);                   \
  ASSERT_FS_AS("atomic_pooling_fix8b_gen_cmd", input_w < 4096 && output_w < 4096);                           \
  const pool_fix8b_mode_t m = pool_fix8b_mode(kernel_addr, kh, kw, pool_mode, rshift, using_bias, opd1_sign); \
  const conv_header_t h = pool_fix8b_header(&m, opd0_sign, opd1_sign, opd2_sign, out_mode);                   \
  const conv_cmd_geom_t g = {ifmap_addr, ofmap_addr, m.multiplier, bias_addr, input_n, 1, input_h, input_w,   \
                             input_c, output_h, output_w, kh, kw, ins0_h, ins0_w, 0, 0,                        \
                             {pad_h_top, pad_h_bottom, pad_w_left, pad_w_right}, stride_h, stride_w};          \
  conv_bound_t b = conv_bound_start();                                                                         \
  conv_bound_fix_map(&b, ofmap_addr, input_n, input_c, output_h, output_w, BD_STRIDE_DEFAULT, nullptr);        \
  conv_bound_fix_map(&b, ifmap_addr, input_n, input_c, input_h, input_w, BD_STRIDE_DEFAULT, nullptr);          \
  if (pool_mode != 0 && pool_mode != 1) {                                                                      \
    conv_bound_per_channel(&b, kernel_addr, input_c, (u32)kh * (u32)kw, 0, 1);                                 \
    if (using_bias) conv_bound_per_channel(&b, bias_addr, input_c, 1, 1, 2);                                   \
  }

// The command composed field by field (a value that does not fit refused in
// the fields' order), then the exact check where the bound does not settle
// it: the common path's cold end, out of line (its checks have passed there).
static __attribute__((noinline, cold)) void pooling_fix8b_checked(
    u32 ifmap_addr, u32 kernel_addr, u32 ofmap_addr, u32 bias_addr, int input_n, int input_c, int input_h,
    int input_w, int output_h, int output_w, int kh, int kw, int pad_h_top, int pad_h_bottom, int pad_w_left,
    int pad_w_right, int stride_h, int stride_w, int ins0_w, int ins0_h, int pool_mode, int rshift,
    int using_bias, int unused0, int opd0_sign, int opd1_sign, int opd2_sign, int unused1, int out_mode,
    cmd_id_node_t *node) {
  POOL_FIX8B_PLAN();
  bd_desc_t d;
  conv_desc_compose(&d, &h, &g);
  bd_desc_issue_bounded(&d, node, conv_bound_inside(&b));
}

void atomic_pooling_fix8b_gen_cmd(u32 ifmap_addr, u32 kernel_addr, u32 ofmap_addr, u32 bias_addr,
                                  int input_n, int input_c, int input_h, int input_w,
                                  int output_h, int output_w, int kh, int kw, int pad_h_top,
                                  int pad_h_bottom, int pad_w_left, int pad_w_right, int stride_h,
                                  int stride_w, int ins0_w, int ins0_h, int pool_mode, int rshift,
                                  int using_bias, int unused0, int opd0_sign, int opd1_sign,
                                  int opd2_sign, int unused1, int out_mode, cmd_id_node_t *node) {
  POOL_FIX8B_PLAN();
  if (__builtin_expect(conv_compose_misfit(&h, &g) != 0 || !(conv_bound_unread() || conv_bound_inside(&b)), 0)) {
    pooling_fix8b_checked(ifmap_addr, kernel_addr, ofmap_addr, bias_addr, input_n, input_c, input_h, input_w,
                          output_h, output_w, kh, kw, pad_h_top, pad_h_bottom, pad_w_left, pad_w_right, stride_h,
                          stride_w, ins0_w, ins0_h, pool_mode, rshift, using_bias, unused0, opd0_sign, opd1_sign,
                          opd2_sign, unused1, out_mode, node);
    __asm__ volatile("");  // (not a tail call: that would copy every argument on the common path as well)
    return;
  }
  conv_issue_composed(node, [&](bd_desc_t *d) { conv_desc_compose<true>(d, &h, &g); });
}
