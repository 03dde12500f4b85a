// Matrix generators: the fully connected command (float32, 8-bit and
// constant-left forms), the image sum and the parallel decompress command.
#include "cmd/bd_fc.h"

#include "runtime/assert.h"
#include "cmd/bd_conv.h"
#include "cmd/local_mem.h"

// Header fields of the float and 8-bit matrix products (task 2; the operand
// count, flags, shifts and signs are filled in per command).
static const conv_header_t FC_HEADER = {BD_TASK_FC, 0, 3, 0, 0, 0, 1, 0, 0, {0, 1, 1}, {2, 2, 2, 2},
                                        0, 0, 0, 0, 0, 2};
static const conv_header_t FC_FIX_HEADER = {BD_TASK_FC, 0, 3, 0, 0, 0, 0, 0, 0, {0, 0, 0}, {0, 0, 0, 3},
                                            0, 0, 0, 0, 0, 2};

// The window of a matrix product: stride 1, nothing else.
static const conv_cmd_geom_t UNIT_WINDOW = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, {0, 0, 0, 0}, 1, 1};

// The parameters of one matrix product.
typedef struct {
  int using_bias, L_trans, result_add;
  u32 L, R, Y, bias;
  int L_sec_w, L_sec_c, R_sec_w, R_sec_c, Y_rows, L_cols;
} fc_cmd_t;

// The words every matrix command shares: window of stride 1, the three shapes
// (Y: 1 x R_sec_c x 1 x R_sec_w; L: rows as stored x L_sec_c x 1 x L_sec_w; the
// second operand's width the filled part of L's last section) and addresses.
static void fc_compose(bd_desc_t *d, conv_header_t h, const fc_cmd_t *a) {
  bd_desc_init(d, 1, 29);
  h.operands = a->using_bias ? 3 : 2;
  h.res_add = a->result_add != 0;
  const u32 relu = h.out_mode;
  h.out_mode = 0;
  conv_desc_header(d, &h);
  bd_desc_set(d, FC_RELU, relu);
  bd_desc_set(d, FC_L_TRANS, a->L_trans != 0);
  conv_desc_window(d, &UNIT_WINDOW);
  const int k = a->L_trans ? a->Y_rows : a->L_cols;
  const int t = a->L_sec_w > 0 && k % a->L_sec_w != 0 ? k % a->L_sec_w : a->L_sec_w;
  bd_desc_shape(d, 1, (u32)a->R_sec_c, 1, (u32)a->R_sec_w);
  bd_desc_set(d, BD_OPD0_N, (u32)(a->L_trans ? a->L_cols : a->Y_rows));
  bd_desc_set(d, BD_OPD0_C, (u32)a->L_sec_c);
  bd_desc_set(d, BD_OPD0_H, 1);
  bd_desc_set(d, BD_OPD0_W, (u32)a->L_sec_w);
  bd_desc_set(d, BD_OPD1_N, 1);
  bd_desc_set(d, BD_OPD1_C, 1);
  bd_desc_set(d, BD_OPD1_H, 1);
  bd_desc_set(d, BD_OPD1_W, (u32)t);
  bd_desc_word(d, BD_WORD_RES, a->Y);
  bd_desc_word(d, BD_WORD_OPD0, a->L);
  bd_desc_word(d, BD_WORD_OPD1, a->R);
  bd_desc_word(d, BD_WORD_OPD2, a->using_bias ? a->bias : 0);
}

// The float and 8-bit products' descriptors as fc_compose leaves them with
// every field that differs between commands at 0: composed on first use, then
// each command starts from a copy and sets only those fields, in fc_compose's
// order (none of them overlaps a field set after it there, so the words come
// out the same, and a value that does not fit is refused by the same field).
static bd_desc_t g_fc_float_image, g_fc_fix_image;
static u8 g_fc_float_image_ready, g_fc_fix_image_ready;

static const bd_desc_t *fc_image(bd_desc_t *image, u8 *ready, const conv_header_t &h) {
  if (!*ready) {
    const fc_cmd_t none = {};
    fc_compose(image, h, &none);
    *ready = 1;
  }
  return image;
}

// A copy of the form's image.
static inline void fc_start(bd_desc_t *d, const bd_desc_t *image) {
  cmd_copy_words(d->w, image->w, BD_WORDS);
  d->defined = image->defined;
}

// The shapes and addresses of fc_compose, as there.
static constexpr cmd_field_id_t kFcShapeFields[] = {BD_C, BD_W, BD_OPD0_N, BD_OPD0_C, BD_OPD0_W, BD_OPD1_W};

// The filled part of L's last section (a mask for a power-of-two width).
static inline u32 fc_last_section(const fc_cmd_t &a) {
  const int k = a.L_trans ? a.Y_rows : a.L_cols, w = a.L_sec_w;
  const int rem = k >= 0 && w > 0 && (w & (w - 1)) == 0 ? k & (w - 1) : w > 0 ? k % w : 0;
  return (u32)(w > 0 && rem != 0 ? rem : w);
}

// The shape fields (unless set with the header) and the addresses.
static inline void fc_shapes(bd_desc_t *d, const fc_cmd_t &a, bool set_fields) {
  if (set_fields) {
    const u32 values[] = {(u32)a.R_sec_c, (u32)a.R_sec_w, (u32)(a.L_trans ? a.L_cols : a.Y_rows), (u32)a.L_sec_c,
                          (u32)a.L_sec_w, fc_last_section(a)};
    cmd_desc_set_fields(d->w, kFcShapeFields, values);
  }
  bd_desc_word(d, BD_WORD_RES, a.Y);
  bd_desc_word(d, BD_WORD_OPD0, a.L);
  bd_desc_word(d, BD_WORD_OPD1, a.R);
  bd_desc_word(d, BD_WORD_OPD2, a.using_bias ? a.bias : 0);
}

// The bound of a product's operands (bd_conv.h): Y, L unless it is a
// constant, R and the bias, each rows pitched to 128 bytes over its
// sections' lane rows; Y rows and the sum's length as the engine derives them
// from L's sections (the exact check when the bound does not settle them).
static inline __attribute__((always_inline)) int fc_inside(const fc_cmd_t &a, int l_const, u32 esize, u32 ysize,
                                                           u32 bsize) {
  const u32 other = ((u32)a.L_sec_c - 1) * (u32)a.L_sec_w + fc_last_section(a);
  const u32 l_rows = (u32)(a.L_trans ? a.L_cols : a.Y_rows);
  const u32 y_rows = a.L_trans ? other : l_rows, k_len = a.L_trans ? l_rows : other;
  const u32 sections = (u32)a.R_sec_c, width = (u32)a.R_sec_w;
  conv_bound_t b = conv_bound_start();
  conv_bound_matrix(&b, a.Y, y_rows, sections, width, ysize);
  if (!l_const) conv_bound_matrix(&b, a.L, l_rows, (u32)a.L_sec_c, (u32)a.L_sec_w, esize);
  conv_bound_matrix(&b, a.R, k_len, sections, width, esize);
  if (a.using_bias) conv_bound_matrix(&b, a.bias, 1, sections, width, bsize);
  return conv_bound_inside(&b);
}

// The fields fc_compose merges after the header and the window: the output
// mode as ReLU, L's transposition, then the three shapes.
static constexpr cmd_field_id_t kFcTailFields[] = {FC_RELU,   FC_L_TRANS, BD_N,      BD_C,      BD_H,
                                                   BD_W,      BD_OPD0_N,  BD_OPD0_C, BD_OPD0_H, BD_OPD0_W,
                                                   BD_OPD1_N, BD_OPD1_C,  BD_OPD1_H, BD_OPD1_W};

// fc_compose's words for values the generator has found to fit, composed
// from the form's constant header (its fixed fields fold) rather than from
// the image: the image holds 0 in every field a command sets, so its merges
// give these very bits.
static inline __attribute__((always_inline)) void fc_fitted_words(bd_desc_t *d, const conv_header_t &h, u32 relu,
                                                                  const fc_cmd_t &a) {
  bd_desc_init(d, 1, 29);
  conv_desc_header<true>(d, &h);
  const u32 values[] = {relu, (u32)(a.L_trans != 0), 1u, (u32)a.R_sec_c, 1u, (u32)a.R_sec_w,
                        (u32)(a.L_trans ? a.L_cols : a.Y_rows), (u32)a.L_sec_c, 1u, (u32)a.L_sec_w, 1u, 1u, 1u,
                        fc_last_section(a)};
  conv_desc_window<true>(d, &UNIT_WINDOW);
  conv_set_fields<true>(d->w, kFcTailFields, values);
  fc_shapes(d, a, false);
}

// The float form's: its header fields and the shapes, as one table.
static constexpr cmd_field_id_t kFcFloatFields[] = {BD_OPD_NUM, BD_RES_ADD, FC_L_TRANS, BD_C,     BD_W,
                                                    BD_OPD0_N,  BD_OPD0_C,  BD_OPD0_W,  BD_OPD1_W};

// The float product composed from its image with each field's check (a
// value that does not fit refused in the fields' order), then the exact check
// where the bound does not settle it: the common path's cold end.
// (The generator's own checks have passed.)
static __attribute__((noinline, cold)) void fc_float_checked(int using_bias, int L_trans, int result_add,
                                                             u32 L_start_addr, u32 R_start_addr, u32 Y_start_addr,
                                                             u32 bias_start_addr, int L_sec_w, int L_sec_c,
                                                             int R_sec_w, int R_sec_c, int Y_rows, int L_cols,
                                                             cmd_id_node_t *node) {
  const fc_cmd_t a = {using_bias, L_trans, result_add, L_start_addr, R_start_addr, Y_start_addr,
                      bias_start_addr, L_sec_w, L_sec_c, R_sec_w, R_sec_c, Y_rows, L_cols};
  bd_desc_t d;
  fc_start(&d, fc_image(&g_fc_float_image, &g_fc_float_image_ready, FC_HEADER));
  const u32 values[] = {using_bias ? 3u : 2u, (u32)(result_add != 0), (u32)(L_trans != 0), (u32)R_sec_c,
                        (u32)R_sec_w, (u32)(L_trans ? L_cols : Y_rows), (u32)L_sec_c, (u32)L_sec_w,
                        fc_last_section(a)};
  cmd_desc_set_fields(d.w, kFcFloatFields, values);
  fc_shapes(&d, a, false);
  bd_desc_issue_bounded(&d, node, fc_inside(a, 0, 4, 4, 4));
}

void atomic_fc_gen_cmd(int using_bias, int L_trans, int result_add, u32 L_start_addr,
                       u32 R_start_addr, u32 Y_start_addr, u32 bias_start_addr, int L_sec_w,
                       int L_sec_c, int R_sec_w, int R_sec_c, int Y_rows, int L_cols,
                       cmd_id_node_t *node) {
  ASSERT_FS(L_start_addr % ((1<<(5)) * sizeof(float)) == 0);
  ASSERT_FS(Y_start_addr % ((1<<(5)) * sizeof(float)) == 0);
  ASSERT_FS(R_start_addr % ((1<<(5)) * sizeof(float)) == 0);
  if (using_bias) ASSERT_FS(bias_start_addr % ((1<<(5)) * sizeof(float)) == 0);
  const fc_cmd_t a = {using_bias, L_trans, result_add, L_start_addr, R_start_addr, Y_start_addr,
                      bias_start_addr, L_sec_w, L_sec_c, R_sec_w, R_sec_c, Y_rows, L_cols};
  // (The flags, which always fit, left out of the fields' check.)
  const u32 values[] = {0, 0, 0, (u32)R_sec_c, (u32)R_sec_w, (u32)(L_trans ? L_cols : Y_rows), (u32)L_sec_c,
                        (u32)L_sec_w, fc_last_section(a)};
  if (__builtin_expect(conv_fields_misfit(kFcFloatFields, values) != 0 || !fc_inside(a, 0, 4, 4, 4), 0)) {
    fc_float_checked(using_bias, L_trans, result_add, L_start_addr, R_start_addr, Y_start_addr, bias_start_addr,
                     L_sec_w, L_sec_c, R_sec_w, R_sec_c, Y_rows, L_cols, node);
    __asm__ volatile("");  // (not a tail call: that would copy every argument on the common path as well)
    return;
  }
  conv_header_t h;
  conv_header_set(&h, FC_HEADER);
  h.operands = using_bias ? 3 : 2;
  h.res_add = result_add != 0;
  h.out_mode = 0;
  conv_issue_composed(node, [&](bd_desc_t *d) { fc_fitted_words(d, h, FC_HEADER.out_mode, a); });
}

// The 8-bit form's header fields that differ between commands, in
// conv_desc_header's order, then fc_compose's ReLU (the output mode) and
// transpose.
static constexpr cmd_field_id_t kFcFixFields[] = {BD_OPD_NUM,   BD_RSHIFT,    BD_SHIFT2,   BD_RES_ADD, BD_OPD0_SIGN,
                                                  BD_OPD1_SIGN, BD_OPD2_SIGN, BD_RES_PREC, FC_RELU,    FC_L_TRANS};

// The 8-bit product's cold end, as fc_float_checked.
static __attribute__((noinline, cold)) void fc_fix8b_checked(int using_bias, int L_trans, int result_add,
                                                             u32 L_start_addr, u32 R_start_addr, u32 Y_start_addr,
                                                             u32 bias_start_addr, int L_sec_w, int L_sec_c,
                                                             int R_sec_w, int R_sec_c, int Y_rows, int L_cols,
                                                             int bias_param, int mode21, int rshift, int out_mode,
                                                             int opd0_sign, int opd1_sign, int opd2_sign, int prec3,
                                                             cmd_id_node_t *node) {
  const fc_cmd_t a = {using_bias, L_trans, result_add, L_start_addr, R_start_addr, Y_start_addr,
                      bias_start_addr, L_sec_w, L_sec_c, R_sec_w, R_sec_c, Y_rows, L_cols};
  bd_desc_t d;
  fc_start(&d, fc_image(&g_fc_fix_image, &g_fc_fix_image_ready, FC_FIX_HEADER));
  const u32 header[] = {using_bias ? 3u : 2u, (u32)rshift,      (u32)mode21,       (u32)(result_add != 0),
                        (u32)(opd0_sign != 0), (u32)(opd1_sign != 0), (u32)(opd2_sign != 0), (u32)prec3,
                        (u32)out_mode,         (u32)(L_trans != 0)};
  cmd_desc_set_fields(d.w, kFcFixFields, header);
  fc_shapes(&d, a, true);
  bd_desc_set(&d, BD_RES_SIGN, bias_param != 0);
  bd_desc_issue_bounded(&d, node, fc_inside(a, 0, 1, prec3 == BD_PREC_INT16 ? 2 : 1, 2));
}

void atomic_fc_fix8b_gen_cmd(int using_bias, int L_trans, int result_add, u32 L_start_addr,
                             u32 R_start_addr, u32 Y_start_addr, u32 bias_start_addr, int L_sec_w,
                             int L_sec_c, int R_sec_w, int R_sec_c, int Y_rows, int L_cols,
                             int bias_param, int mode21, int rshift, int out_mode, int opd0_sign,
                             int opd1_sign, int opd2_sign, int prec3, cmd_id_node_t *node) {
  ASSERT_FS(L_start_addr % ((1<<(5)) * sizeof(float)) == 0);
  ASSERT_FS(Y_start_addr % ((1<<(5)) * sizeof(float)) == 0);
  ASSERT_FS(R_start_addr % ((1<<(5)) * sizeof(float)) == 0);
  if (using_bias) ASSERT_FS(bias_start_addr % ((1<<(5)) * sizeof(float)) == 0);
  const fc_cmd_t a = {using_bias, L_trans, result_add, L_start_addr, R_start_addr, Y_start_addr,
                      bias_start_addr, L_sec_w, L_sec_c, R_sec_w, R_sec_c, Y_rows, L_cols};
  // (The flags, which always fit, left out of the fields' check.)
  const u32 header[] = {0, (u32)rshift, (u32)mode21, 0, 0, 0, 0, (u32)prec3, (u32)out_mode, 0};
  const u32 shapes[] = {(u32)R_sec_c, (u32)R_sec_w, (u32)(L_trans ? L_cols : Y_rows), (u32)L_sec_c,
                        (u32)L_sec_w, fc_last_section(a)};
  const u32 misfit = conv_fields_misfit(kFcFixFields, header) | conv_fields_misfit(kFcShapeFields, shapes);
  if (__builtin_expect(misfit != 0 || !fc_inside(a, 0, 1, prec3 == BD_PREC_INT16 ? 2 : 1, 2), 0)) {
    fc_fix8b_checked(using_bias, L_trans, result_add, L_start_addr, R_start_addr, Y_start_addr, bias_start_addr,
                     L_sec_w, L_sec_c, R_sec_w, R_sec_c, Y_rows, L_cols, bias_param, mode21, rshift, out_mode,
                     opd0_sign, opd1_sign, opd2_sign, prec3, node);
    __asm__ volatile("");  // (not a tail call: that would copy every argument on the common path as well)
    return;
  }
  conv_header_t h;
  conv_header_set(&h, FC_FIX_HEADER);
  h.operands = using_bias ? 3 : 2;
  h.rshift = (u32)rshift;
  h.lshift = (u32)mode21;
  h.res_add = result_add != 0;
  h.out_mode = 0;
  h.sign[0] = opd0_sign != 0;
  h.sign[1] = opd1_sign != 0;
  h.sign[2] = opd2_sign != 0;
  h.prec[0] = (u32)prec3;
  conv_issue_composed(node, [&](bd_desc_t *d) {
    fc_fitted_words(d, h, (u32)out_mode, a);
    const u32 sign[] = {(u32)(bias_param != 0)};
    static constexpr cmd_field_id_t kSign[] = {BD_RES_SIGN};
    conv_set_fields<true>(d->w, kSign, sign);
  });
}

void atomic_fc_const_L_gen_cmd(int using_bias, int L_trans, int result_add, u32 R_start_addr,
                               u32 Y_start_addr, u32 bias_start_addr, int L_sec_w, int L_sec_c,
                               int R_sec_w, int R_sec_c, int Y_rows, int L_cols, u32 L_const,
                               cmd_id_node_t *node) {
  ASSERT_FS(Y_start_addr % ((1<<(5)) * sizeof(float)) == 0);
  ASSERT_FS(R_start_addr % ((1<<(5)) * sizeof(float)) == 0);
  if (using_bias) ASSERT_FS(bias_start_addr % ((1<<(5)) * sizeof(float)) == 0);
  const fc_cmd_t a = {using_bias, L_trans, result_add, L_const, R_start_addr, Y_start_addr,
                      bias_start_addr, L_sec_w, L_sec_c, R_sec_w, R_sec_c, Y_rows, L_cols};
  conv_header_t h;
  conv_header_set(&h, FC_HEADER);
  h.input_const = 1;
  bd_desc_t d;
  fc_compose(&d, h, &a);
  bd_desc_issue_bounded(&d, node, fc_inside(a, 1, 4, 4, 4));
}

void atomic_img_sum_gen_cmd(u32 input_addr, u32 output_addr, int c, int lanes, int h, int w,
                            int result_add, cmd_id_node_t *node) {
  atomic_fc_const_L_gen_cmd(0, 0, result_add, input_addr, output_addr, 0, 1, c,
                            (int)eu_plane((u32)h * (u32)w), lanes, 1, c, 0x3f800000u, node);
}

void atomic_parallel_decompress_gen_cmd(u32 src_addr, u32 table_addr, u32 dst_addr, int len,
                                        int mode, cmd_id_node_t *node) {
  atomic_parallel_decompress_below_gen_cmd(src_addr, table_addr, dst_addr, len, mode, 0x10000, node);
}

void atomic_parallel_decompress_below_gen_cmd(u32 src_addr, u32 table_addr, u32 dst_addr, int len, int mode,
                                              u32 positions, cmd_id_node_t *node) {
  // Task 12 over float or integer codes; operand 1 of width len, operand 2 the
  // table.
  conv_header_t h = {BD_TASK_DECOMPRESS, 0, 2, 0, 0, 0, 1, 0, 0, {0, 1, 1}, {2, 2, 2, 2},
                     0, 0, 0, 0, 0, 2};
  if (mode != 1) h.prec[0] = h.prec[1] = BD_PREC_INT8;
  bd_desc_t d;
  bd_desc_init(&d, 1, 29);
  bd_desc_undefine(&d, BD_WORD_OPD2);
  conv_desc_header(&d, &h);
  conv_desc_window(&d, &UNIT_WINDOW);
  bd_desc_shape(&d, 1, 1, 1, 1);
  bd_desc_set(&d, BD_OPD0_W, (u32)len);
  bd_desc_word(&d, BD_WORD_RES, dst_addr);
  bd_desc_word(&d, BD_WORD_OPD0, src_addr);
  bd_desc_word(&d, BD_WORD_OPD1, table_addr);
  // In every lane: the positions, the values, and the region to the most a
  // position can name (the positions are data; without the caller's bound the
  // exact check takes every 16-bit position and refuses with the text).
  const u32 size = mode == 1 ? 4 : 1, lane_mask = LOCAL_MEM_SIZE - 1;
  bd_desc_issue_bounded(&d, node,
                        positions <= 0x10000 && (src_addr & lane_mask) + 2 * (u32)len <= LOCAL_MEM_SIZE &&
                            (table_addr & lane_mask) + size * (u32)len <= LOCAL_MEM_SIZE &&
                            (dst_addr & lane_mask) + positions * size <= LOCAL_MEM_SIZE);
}
