// What the GDMA generators refuse (each an assertion before anything reaches
// the window), the combinations the engine accepts, the words of a directly
// written descriptor, and the model's report of a move that leaves its lane.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "gdma_layout.h"
#include "cmd/cmd_guard.h"
#include "runtime/profile.h"

namespace zv::test {
namespace {

// Local addresses are built on this base with the lane number from bit 19 up and the byte offset
// below it. The compact-move check subtracts the same value and needs the rest to be under 1 <<
// 19. Lane 61 at offset 0x100, for example, is expected as kL | 61 << 19 | 0x100.
constexpr u32 kL = 0x08000000;
// A global address 4 KB past kDdr, used as the global side of most moves below.
constexpr u64 kG = kDdr + 0x1000;
const gdma_value_format_t F32 = GDMA_VALUE_FORMAT_FLOAT32, I16 = GDMA_VALUE_FORMAT_INT16,
                          I8 = GDMA_VALUE_FORMAT_INT8;

using Issue = std::function<void(cmd_id_node_t *)>;

// A general move of (n, c, h, w) elements global to local, with every other
// argument given by the case.
void general(cmd_id_node_t *node, int sn, int sc, int sh, int sw, int dn, int dc, int dh, int dw,
             gdma_value_format_t sf, gdma_value_format_t df, int transpose, int src_wstride = 1,
             u64 src = kG, int dst_lane = 0) {
  // The source strides are packed tightly for the given w stride, and the destination side is
  // contiguous in lane dst_lane at offset 0. For a source of (1, 1, 2, 4) with w stride 2, the n,
  // c, h and w strides come to 16, 16, 8 and 2. The refused "w stride 2 over two rows" case
  // reports exactly those as src_hstride=8 and src_wstride=2.
  tensor_general_move_gen_cmd(src, 0, sn, sc, sh, sw, sc * sh * sw * src_wstride, sh * sw * src_wstride,
                              sw * src_wstride, src_wstride, sf, 0, dst_lane, dn, dc, dh, dw, dh * dw, dh * dw, dw,
                              1, df, GDMA_VALUE_DIR_S2L, transpose, node);
}

std::string check_info(int fill, int tr, int c0, int c1, int c2, std::vector<int> src, std::vector<int> dst) {
  char buf[600];
  // The nine numbers of each side are, in order, the n, c, h and w sizes, the h and w strides, the
  // h and w shifts and the format, so both vectors must hold at least nine entries because they
  // are indexed without a check. The text must match the firmware's message character for
  // character, spaces before commas included.
  snprintf(buf, sizeof buf,
           "tensor param check failed:\nis_fill=%d, is_transpose=%d , case0=%d, case1=%d, case2=%d\n"
           "src_nsize=%d, src_csize=%d, src_hsize=%d, src_wsize=%d, src_hstride=%d, src_wstride=%d, "
           "src_hshift=%d, src_wshift=%d, src_format=%d\n"
           "dst_nsize=%d, dst_csize=%d, dst_hsize=%d, dst_wsize=%d, dst_hstride=%d, dst_wstride=%d, "
           "dst_hshift=%d, dst_wshift=%d, dst_format=%d",
           fill, tr, c0, c1, c2, src[0], src[1], src[2], src[3], src[4], src[5], src[6], src[7], src[8], dst[0],
           dst[1], dst[2], dst[3], dst[4], dst[5], dst[6], dst[7], dst[8]);
  return buf;
}

// Each case's generator must stop on the named assertion kind, function, condition and info text,
// all four compared by expect_gdma_assert.
TEST(GdmaCheck, GeneratorsRefuseWhatTheEngineCannotTake) {
  struct Case {
    const char *what;
    Issue issue;
    const char *kind, *function, *condition;
    std::string info;
  };
  // In "element counts differ" the source holds 1*2*2*2 = 8 elements and the destination 1*1*2*3 =
  // 6, which is where the info text "dst_count=6, src_count=8" comes from.
  const Case cases[] = {
      {"100000 x 1 x 1 x 1 transposed is not cut", [](cmd_id_node_t *n) { general(n, 100000, 1, 1, 1, 1, 100000, 1, 1, F32, F32, 1); },
       "ASSERT_FS", "__tensor_general_move_gen_cmd", "src_N>0 && src_N<=GDMA_MAX_N", "src_N=100000"},
      {"transposed with two formats", [](cmd_id_node_t *n) { general(n, 2, 3, 1, 1, 3, 2, 1, 1, F32, I8, 1); },
       "ASSERT_FS", "__tensor_general_move_gen_cmd", "!(dst_format != src_format && transpose)",
       "When transpose, dst_format must be the same as src_format"},
      {"equal extents with no channels", [](cmd_id_node_t *n) { general(n, 1, 0, 3, 4, 1, 0, 3, 4, F32, F32, 0); },
       "ASSERT_FS", "__tensor_general_move_gen_cmd", "src_C>0 && src_C<=GDMA_MAX_C", "src_C=0"},
      {"destination extent 0", [](cmd_id_node_t *n) { general(n, 1, 2, 3, 4, 1, 0, 3, 4, F32, F32, 0); },
       "ASSERT_FS", "__tensor_general_move_gen_cmd", "dst_C>0 && dst_C<=GDMA_MAX_C", "dst_C=0"},
      {"element counts differ", [](cmd_id_node_t *n) { general(n, 1, 2, 2, 2, 1, 1, 2, 3, F32, F32, 0); },
       "ASSERT_FS", "__tensor_general_move_gen_cmd",
       "(i64)dst_N * dst_C * dst_H * dst_W == (i64)src_N * src_C * src_H * src_W", "dst_count=6, src_count=8"},
      {"int16 does not convert", [](cmd_id_node_t *n) { general(n, 1, 1, 1, 8, 1, 1, 1, 8, I16, F32, 0); },
       "ASSERT_FS", "__tensor_general_move_gen_cmd", "src_format != GDMA_VALUE_FORMAT_INT16",
       "src_format=1 must not be INT16(1) for conversion"},
      {"nor into int16", [](cmd_id_node_t *n) { general(n, 1, 1, 1, 8, 1, 1, 1, 8, F32, I16, 0); },
       "ASSERT_FS", "__tensor_general_move_gen_cmd", "dst_format != GDMA_VALUE_FORMAT_INT16",
       "dst_format=1 must not be INT16(1) for conversion"},
      {"source w stride 2 over two rows", [](cmd_id_node_t *n) { general(n, 1, 1, 2, 4, 1, 1, 2, 4, F32, F32, 0, 2); },
       "ASSERT_FS", "CHECK_TENSOR_PARAM", "(case_fill || case0 || case1 || case2)",
       check_info(0, 0, 0, 0, 0, {1, 1, 2, 4, 8, 2, 0, 0, 0}, {1, 1, 2, 4, 4, 1, 0, 0, 0})},
      {"a global address beyond 40 bits", [](cmd_id_node_t *n) { general(n, 1, 1, 1, 4, 1, 1, 1, 4, F32, F32, 0, 1, 1ull << 40); },
       "ASSERT_FS", "__tensor_general_move_gen_cmd", "src_addr < GDMA_GLOBAL_ADDR_LIMIT",
       "global address 0x10000000000 is beyond 40 bits"},
      {"a local lane beyond the lanes", [](cmd_id_node_t *n) { general(n, 1, 1, 1, 4, 1, 1, 1, 4, F32, F32, 0, 1, kG, 64); },
       "ASSERT_FS", "__tensor_general_move_gen_cmd", "dst_lane >= 0 && dst_lane < NPU_NUM", "local lane 64"},
      {"a shift beyond its byte",
       [](cmd_id_node_t *n) {
         // The first shift is 256, one past what a byte holds, while the other three are 0. This
         // gives the info text "shifts 256 0 0 0".
         tensor_general_move_gen_cmd_with_shift_fast(kG, 0, 1, 1, 1, 4, 4, 4, 4, 1, 256, 0, F32, 0, 0, 1, 1, 1, 4, 4,
                                                     4, 4, 1, 0, 0, F32, GDMA_VALUE_DIR_S2L, 0, n);
       },
       "ASSERT_FS", "tensor_general_move_gen_cmd_with_shift_fast",
       "src_hshift >= 0 && src_hshift <= 255 && src_wshift >= 0 && src_wshift <= 255 && dst_hshift >= 0 && "
       "dst_hshift <= 255 && dst_wshift >= 0 && dst_wshift <= 255",
       "shifts 256 0 0 0 must each be 0 to 255"},
      {"a strided move global to global",
       [](cmd_id_node_t *n) {
         // The S2S direction is refused here; the condition accepts only L2S and S2L, and the
         // message shows S2S as code 2.
         tensor_stride_move_gen_cmd(0, 0, kG, 1, 1, 1, 4, 4, 4, 4, 1, 4, 4, 4, 1, F32, GDMA_VALUE_DIR_S2S, 0, n);
       },
       "ASSERT_FS", "__tensor_stride_move_gen_cmd",
       "direction == GDMA_VALUE_DIR_L2S || direction == GDMA_VALUE_DIR_S2L", "directin=2"},
      {"an aligned move without channels",
       [](cmd_id_node_t *n) { tensor_align_move_gen_cmd(0, 0, kG, 1, 0, 1, 1, F32, GDMA_VALUE_DIR_S2L, 0, n); },
       "ASSERT_FS", "tensor_align_move_gen_cmd", "src_C>0 && src_C<=GDMA_MAX_C", "src_C=0"},
      {"a compact move from an offset beyond the lane",
       [](cmd_id_node_t *n) { tensor_compact_move_gen_cmd(0x80000, 0, kG, 1, 1, 1, 1, F32, GDMA_VALUE_DIR_S2L, 0, n); },
       "ASSERT_FS", "tensor_compact_move_gen_cmd", "(local_mem_start_addr| 0x08000000) - 0x08000000 < (1<<19)",
       "none."},
      {"a compact move local to local",
       [](cmd_id_node_t *n) { tensor_compact_move_gen_cmd(0, 0, kG, 1, 1, 1, 1, F32, GDMA_VALUE_DIR_L2L, 0, n); },
       "ASSERT_FS", "tensor_compact_move_gen_cmd", "direction == 1 || direction == 0", "none."},
      {"a flat copy of nothing",
       [](cmd_id_node_t *n) { general_gdma_gen_cmd(kG, kG + 64, F32, 0, GDMA_VALUE_DIR_S2S, n); }, "ASSERT_FS",
       "general_gdma_gen_cmd", "src_count > 0", "src_count=0"},
      {"a matrix moved global to global",
       [](cmd_id_node_t *n) { matrix_move_gen_cmd(0, 0, kG, 4, 3, 4, F32, GDMA_VALUE_DIR_S2S, 0, n); }, "ASSERT_FS",
       "matrix_move_gen_cmd", "direction == GDMA_VALUE_DIR_L2S || direction == GDMA_VALUE_DIR_S2L", "direction=2"},
      {"a matrix with sections of 0",
       [](cmd_id_node_t *n) { matrix_move_gen_cmd(0, 0, kG, 0, 3, 4, F32, GDMA_VALUE_DIR_S2L, 0, n); }, "ASSERT_FS",
       "matrix_move_gen_cmd", "sec_size > 0 && row_num >0 && col_num > 0", "row=3, col=4, sec=0"},
      {"a matrix of 70000 rows",
       [](cmd_id_node_t *n) { matrix_move_gen_cmd(0, 0, kG, 4, 70000, 4, F32, GDMA_VALUE_DIR_S2L, 0, n); }, "ASSERT",
       "matrix_move_gen_cmd", "row_num<=65535 && col_num<=65535", "none."},
      {"a strided matrix adding int8",
       [](cmd_id_node_t *n) { general_matrix_move_gen_cmd(0, 0, kG, 4, 3, 4, 4, I8, GDMA_VALUE_DIR_S2L, 0, 1, n); },
       "ASSERT_FS", "general_matrix_move_gen_cmd", "!result_add || (result_add && data_format == 0)", "none."},
      {"a strided matrix with sections wider than their field",
       [](cmd_id_node_t *n) { general_matrix_move_gen_cmd(0, 0, kG, 65536, 1, 4, 4, F32, GDMA_VALUE_DIR_S2L, 0, 0, n); },
       "ASSERT_FS", "general_matrix_move_gen_cmd", "sec_size <= GDMA_MAX_W", "sec=65536"},
      {"a strided matrix of a format without size",
       [](cmd_id_node_t *n) {
         // A format code of 5 is cast in, and the generator finds no element size of 1, 2 or 4
         // bytes for it.
         general_matrix_move_gen_cmd(0, 0, kG, 4, 1, 4, 4, gdma_value_format_t(5), GDMA_VALUE_DIR_S2L, 0, 0, n);
       },
       "ASSERT_FS", "general_matrix_move_gen_cmd", "size == 1 || size == 2 || size == 4",
       "data_format=5 has no element size"},
      {"a right lane shift from lane 60 by 4",
       [](cmd_id_node_t *n) { lrn_shift_gen_cmd(0, 60, 0x1000, 1, 10, 1, 1, F32, GDMA_VALUE_LRN_SHIFT_RIGHT, 4, 0, n); },
       "ASSERT_FS", "lrn_shift_gen_cmd", "lrn_direction == GDMA_VALUE_LRN_SHIFT_LEFT || lrn_step + local_mem_idx < NPU_NUM",
       "when lrn shift right, lrn_step=4 + local_mem_idx=60 must be less than npu_num=64"},
      {"a lane shift of all channels",
       [](cmd_id_node_t *n) { lrn_shift_gen_cmd(0, 0, 0x1000, 1, 3, 1, 1, F32, GDMA_VALUE_LRN_SHIFT_LEFT, 3, 0, n); },
       "ASSERT_FS", "lrn_shift_gen_cmd", "C > lrn_step", "C=3, lrn_step=3"},
      {"a lane shift adding int8",
       [](cmd_id_node_t *n) { lrn_shift_gen_cmd(0, 0, 0x1000, 1, 3, 1, 1, I8, GDMA_VALUE_LRN_SHIFT_LEFT, 1, 1, n); },
       "ASSERT_FS", "lrn_shift_gen_cmd",
       "!result_add || (result_add && data_format == GDMA_VALUE_FORMAT_FLOAT32)", "result_add=1, data_format=3"},
      {"a fill with w stride 2",
       [](cmd_id_node_t *n) {
         const u32 v = 0;
         // The fill flag is set and the destination's w stride is 2. The expected info therefore
         // carries is_fill=1, all nine source fields as 0, and dst h stride 6 with w stride 2.
         fill_constant_gen_local_cmd_stride(0, 0, &v, F32, 1, 1, 2, 3, 12, 12, 6, 2, n);
       },
       "ASSERT_FS", "CHECK_TENSOR_PARAM", "(case_fill || case0 || case1 || case2)",
       check_info(1, 0, 0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0, 0}, {1, 1, 2, 3, 6, 2, 0, 0, 0})},
      {"a global fill without rows",
       [](cmd_id_node_t *n) {
         const u32 v = 0;
         // H is 0 while every other extent is 1 or more, so only the H range check can fire.
         fill_constant_gen_global_cmd_stride(kG, &v, F32, 1, 1, 0, 3, 3, 3, 3, 1, n);
       },
       "ASSERT_FS", "fill_constant_gen_global_cmd_stride", "H>0 && H<=GDMA_MAX_H", "H=0"},
      {"a C/W exchange without columns",
       [](cmd_id_node_t *n) { cwtrans_gen_cmd(kL, kL + 0x1000, 4, 0, F32, 32, 32, n); }, "ASSERT_FS",
       "cwtrans_gen_cmd", "iC > 0 && iW > 0", "C=4, W=0"},
      {"a filter without items",
       [](cmd_id_node_t *n) { tensor_general_move_with_mask_gen_cmd(0, 0, 0x1000, kDdr, 0, 1, 1, 1, GDMA_VALUE_DIR_L2S, n); },
       "ASSERT_FS", "tensor_general_move_with_mask_gen_cmd", "N>0 && N<=GDMA_MAX_N", "N=0"},
      {"a filter global to local",
       [](cmd_id_node_t *n) { tensor_general_move_with_mask_gen_cmd(0, 0, 0x1000, kDdr, 1, 1, 1, 1, GDMA_VALUE_DIR_S2L, n); },
       "ASSERT_FS", "tensor_general_move_with_mask_gen_cmd", "GDMA_VALUE_DIR_L2S == direction",
       "direction must be L2S"},
      {"a filter source off 128 bytes",
       [](cmd_id_node_t *n) { tensor_general_move_with_mask_gen_cmd(0x40, 0, 0x1000, kDdr, 1, 1, 1, 1, GDMA_VALUE_DIR_L2S, n); },
       "ASSERT_FS", "tensor_general_move_with_mask_gen_cmd", "0 == (src_addr & 0x7f)",
       "src addr must alignment to 128 bytes"},
      {"a filter mask off 128 bytes",
       [](cmd_id_node_t *n) { tensor_general_move_with_mask_gen_cmd(0, 0, 0x1010, kDdr, 1, 1, 1, 1, GDMA_VALUE_DIR_L2S, n); },
       "ASSERT_FS", "tensor_general_move_with_mask_gen_cmd", "0 == (mask_addr & 0x7f)",
       "mask addr must alignment to 128 bytes"},
      {"a filter destination off 512 bytes",
       [](cmd_id_node_t *n) {
         // Source 0 and mask 0x1000 both pass the 128-byte rule, so the destination's 0x100 offset
         // is what gets refused by the 512-byte rule.
         tensor_general_move_with_mask_gen_cmd(0, 0, 0x1000, kDdr + 0x100, 1, 1, 1, 1, GDMA_VALUE_DIR_L2S, n);
       },
       "ASSERT_FS", "tensor_general_move_with_mask_gen_cmd", "0 == (dst_addr & 0x1ff)",
       "dst addr must alignment to 512 bytes"},
  };
  // Every case runs in turn; SCOPED_TRACE tags any failure with the case's text so the failing
  // case can be identified.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    expect_gdma_assert(c.issue, c.kind, c.function, c.condition, c.info);
  }
}

// A value past its field that no generator check bounds (a direction or
// format code, a command id past 16 bits) is refused by the field itself, or,
// for a directly written move's ids, when they are taken; either way before
// the window is written.
TEST(GdmaCheck, ValuesPastTheirFieldsAreRefusedBeforeAnyWrite) {
  // Format code 8 is one past the largest value a 3-bit field holds, which is 7.
  const gdma_value_format_t code8 = gdma_value_format_t(8);
  // The node's GDMA id is set to 0xffff, so the id the next command takes is 65536 and does not
  // fit 16 bits. The compact move fails when writing the field, while the general move fails
  // earlier, when cmd_direct_begin takes its ids.
  const auto at_last_id = [](cmd_id_node_t *n, const Issue &issue) {
    n->gdma_cmd_id = 0xffff;
    issue(n);
  };
  // A one-row move of four floats that is otherwise accepted, so only the id can be what gets
  // refused.
  const Issue general_move = [](cmd_id_node_t *n) { general(n, 1, 1, 1, 4, 1, 1, 1, 4, F32, F32, 0); };
  const Issue compact_move = [](cmd_id_node_t *n) {
    tensor_compact_move_gen_cmd(0, 0, kG, 1, 1, 1, 4, F32, GDMA_VALUE_DIR_S2L, 0, n);
  };
  struct Case {
    const char *what;
    Issue issue;
    const char *function, *condition, *info;
  };
  const Case cases[] = {
      {"a general move of direction code 4",
       [](cmd_id_node_t *n) {
         // Every shape and stride is valid; only the direction code 4 overflows its 2-bit field.
         tensor_general_move_gen_cmd(kG, 0, 1, 1, 1, 4, 4, 4, 4, 1, F32, kG + 64, 0, 1, 1, 1, 4, 4, 4, 4, 1, F32,
                                     gdma_direction_t(4), 0, n);
       },
       "write_cmd", "0", "the 2-bit field at bits 6..7 cannot hold 4 (at most 3)"},
      {"a strided move of format code 8",
       [code8](cmd_id_node_t *n) {
         tensor_stride_move_gen_cmd(0, 0, kG, 1, 1, 1, 4, 4, 4, 4, 1, 4, 4, 4, 1, code8, GDMA_VALUE_DIR_S2L, 0, n);
       },
       "write_cmd", "0", "the 3-bit field at bits 40..42 cannot hold 8 (at most 7)"},
      {"an aligned move of format code 8",
       [code8](cmd_id_node_t *n) { tensor_align_move_gen_cmd(0, 0, kG, 1, 1, 1, 4, code8, GDMA_VALUE_DIR_L2S, 0, n); },
       "write_cmd", "0", "the 3-bit field at bits 40..42 cannot hold 8 (at most 7)"},
      {"a compact move past the last GDMA id",
       [&](cmd_id_node_t *n) { at_last_id(n, compact_move); }, "write_cmd", "0", "the 16-bit field at bits 16..31 cannot hold 65536 (at most 65535)"},
      {"a general move past the last GDMA id",
       [&](cmd_id_node_t *n) { at_last_id(n, general_move); }, "cmd_direct_begin",
       "ids[0] <= 0xffff && ids[1] <= 0xffff", "command id 0 or 65536 does not fit 16 bits"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh rig is used for each case and the window is copied before the run. After the stop,
    // the test checks that no command was issued and that not one word of the window changed.
    GdmaRig rig;
    const std::vector<u32> window = rig.window_words();
    EXPECT_TRUE(stopped_on(rig.run_checks(c.issue), "ASSERT", "firmware/cmd/cmd_framework", c.function,
                           c.condition, c.info));
    EXPECT_EQ(rig.commands_issued(), 0u);
    EXPECT_EQ(rig.window_words(), window);
  }
}

// Each combination goes first to CHECK_TENSOR_PARAM on its own, then, where the arguments allow
// it, through the general move and the strided move. All three must accept or refuse alike.
TEST(GdmaCheck, AcceptedSizeAndStrideCombinations) {
  struct Case {
    const char *what;
    // sws_shift is passed as the source w shift. With a shift of 1, a w stride of 64 is accepted,
    // while 33 without a shift is refused; 32 floats, or 128 bytes, is the largest unshifted
    // stride accepted.
    int fill, sn, sc, sh, sw, shs, sws, sws_shift;
    gdma_value_format_t sf;
    int dn, dc, dh, dw, dhs, dws;
    gdma_value_format_t df;
    bool accepted;
  };
  const gdma_value_format_t U8 = GDMA_VALUE_FORMAT_UINT8;
  const Case cases[] = {
      {"unit w strides (any h strides)", 0, 1, 2, 3, 4, 7, 1, 0, F32, 2, 1, 3, 4, 9, 1, I8, true},
      {"w stride 2 into 1, one row each", 0, 1, 2, 1, 4, 8, 2, 0, F32, 1, 2, 1, 4, 4, 1, F32, true},
      {"w stride 32 floats is 128 bytes", 0, 1, 2, 1, 4, 8, 32, 0, F32, 1, 2, 1, 4, 4, 1, F32, true},
      {"w stride 33 floats is more", 0, 1, 2, 1, 4, 8, 33, 0, F32, 1, 2, 1, 4, 4, 1, F32, false},
      {"a w stride of 64 seen through a shift of 1", 0, 1, 2, 1, 4, 8, 64, 1, F32, 1, 2, 1, 4, 4, 1, F32, true},
      {"w stride 2 with two formats", 0, 1, 2, 1, 4, 8, 2, 0, F32, 1, 2, 1, 4, 4, 1, I8, false},
      {"w stride 2 with different channels", 0, 1, 2, 1, 4, 8, 2, 0, F32, 1, 1, 1, 8, 4, 1, F32, false},
      {"bytes spread to every fourth (1N to 4N)", 0, 1, 2, 3, 4, 4, 1, 0, U8, 1, 2, 3, 4, 16, 4, I8, true},
      {"bytes spread in one format", 0, 2, 3, 2, 5, 5, 1, 0, I8, 2, 3, 2, 5, 20, 4, I8, true},
      {"bytes gathered from every fourth is not a spread", 0, 2, 3, 2, 5, 20, 4, 0, I8, 2, 3, 2, 5, 5, 1, I8, false},
      {"a single row of bytes gathered from every fourth", 0, 2, 3, 1, 5, 20, 4, 0, I8, 2, 3, 1, 5, 5, 1, I8, true},
      {"a negative w stride over one row", 0, 1, 2, 1, 4, 8, -3, 0, F32, 1, 2, 1, 4, 4, 1, F32, true},
      {"floats are not spread", 0, 1, 2, 3, 4, 4, 1, 0, F32, 1, 2, 3, 4, 16, 4, F32, false},
      {"16-bit halves spread to every second (1N to 2N)", 0, 2, 3, 2, 5, 5, 1, 0, I16, 2, 3, 2, 5, 20, 2, I16, true},
      {"bytes are not spread by 2", 0, 2, 3, 2, 5, 5, 1, 0, I8, 2, 3, 2, 5, 20, 2, I8, false},
      {"floats are not spread by 2", 0, 2, 3, 2, 5, 5, 1, 0, F32, 2, 3, 2, 5, 20, 2, F32, false},
      {"16-bit halves not by 3", 0, 2, 3, 2, 5, 5, 1, 0, I16, 2, 3, 2, 5, 20, 3, I16, false},
      {"16-bit halves spread with other shapes", 0, 2, 3, 2, 5, 5, 1, 0, I16, 2, 3, 5, 2, 20, 2, I16, false},
      {"16-bit halves from a strided source", 0, 2, 3, 1, 5, 5, 2, 0, I16, 2, 3, 1, 5, 20, 2, I16, false},
      {"a fill with w stride 1", 1, 0, 0, 0, 0, 0, 0, 0, F32, 1, 2, 3, 4, 9, 1, F32, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    FwOutcome out = run_firmware([&] {
      // The transpose flag, the source h shift and both destination shifts are 0 here. Only the h
      // and w strides are given, because the check takes no n or c strides.
      CHECK_TENSOR_PARAM(c.fill, 0, c.sn, c.sc, c.sh, c.sw, c.shs, c.sws, 0, c.sws_shift, c.sf, c.dn, c.dc, c.dh, c.dw,
                         c.dhs, c.dws, 0, 0, c.df);
    });
    // Refusal shows up as an assertion, so asserted must equal the inverse of accepted. The UART
    // text is printed to explain any mismatch.
    EXPECT_EQ(out.asserted, !c.accepted) << out.uart;
    // The general move accepts and refuses the same (it calls the check only
    // where the check's answer is not already known).
    if (c.fill || c.sws_shift) continue;
    FwOutcome move = run_firmware([&] {
      cmd_id_node_t node = {0, 0, 0};
      // The n and c strides 4096 and 1024 are fixed values that the check never sees, so only the
      // case's h and w strides decide the outcome. The destination is offset 0 in lane 0.
      tensor_general_move_gen_cmd(kG, 0, c.sn, c.sc, c.sh, c.sw, 4096, 1024, c.shs, c.sws, c.sf, 0, 0, c.dn, c.dc,
                                  c.dh, c.dw, 4096, 1024, c.dhs, c.dws, c.df, GDMA_VALUE_DIR_S2L, 0, &node);
    });
    EXPECT_EQ(move.asserted, !c.accepted) << move.uart;
    if (!c.accepted) {
      // A refused move must fail in the same check, not in some other assertion; the message
      // prefix proves this.
      EXPECT_NE(move.uart.find("tensor param check failed"), std::string::npos) << move.uart;
    }
    // So does the strided move, whose sides have one shape and one format.
    if (c.sn != c.dn || c.sc != c.dc || c.sh != c.dh || c.sw != c.dw || c.sf != c.df) continue;
    FwOutcome strided = run_firmware([&] {
      cmd_id_node_t node = {0, 0, 0};
      // The source's shape and format stand for both sides, and the h and w strides of each side
      // come from the case.
      tensor_stride_move_gen_cmd(0, 0, kG, c.sn, c.sc, c.sh, c.sw, 4096, 1024, c.shs, c.sws, 4096, 1024, c.dhs, c.dws,
                                 c.sf, GDMA_VALUE_DIR_S2L, 0, &node);
    });
    EXPECT_EQ(strided.asserted, !c.accepted) << strided.uart;
    if (!c.accepted) {
      EXPECT_NE(strided.uart.find("tensor param check failed"), std::string::npos) << strided.uart;
    }
  }
}

// The general move writes words 1, 2 and 4-21 in full (word 3 keeps what the
// window held), then word 0; the ids come from the node.
TEST(GdmaCheck, GeneralMoveDescriptorWords) {
  GdmaRig rig;
  const u32 stale = 0x0badf00d;
  rig.run_raw([&] {
    cmd_id_node_t node = {0, 0, 0};
    // The fill comes first so that word 3 holds the stale value. The move never writes word 3, so
    // that value must still be there afterwards. It also makes the move the second command, index
    // 1.
    fill_constant_gen_global_cmd_stride(kG, &stale, F32, 1, 1, 1, 1, 1, 1, 1, 1, &node);  // word 3 = stale
    // The tensor-engine id 7 and the GDMA id 3 go in. The move takes GDMA id 4, which shows up in
    // word 0 and back in the node.
    node = {7, 3, 0};
    __tensor_general_move_gen_cmd(kDdr + 0x20000, 0, 2, 3, 4, 5, 60, 20, 5, 1, F32, 0x100, 61, 2, 3, 4, 5, 3000, 100,
                                  5, 1, I8, GDMA_VALUE_DIR_S2L, 0, &node);
    // The tensor-engine id is only read into word 1 as the id to wait for; it stays at 7.
    EXPECT_EQ(node.bd_cmd_id, 7u);
    EXPECT_EQ(node.gdma_cmd_id, 4u);
  });
  ASSERT_EQ(rig.gdma_commands(), 2u);
  const chip::Descriptor &d = rig.gdma_command(1).descriptor;
  // The global source address is split in the descriptor. Word 16 holds its low 32 bits, 0x20000
  // for kDdr + 0x20000, and word 18 holds the byte above, 1. The sizes are packed as n | c << 16
  // and h | w << 16 for each side, so (2, 3, 4, 5) becomes 0x30002 and 0x50004.
  const std::vector<u32> want = {
      0x14 | 1 << 5 | 0 << 6 | 1 << 10 | 4u << 16 | 1,  // strides given, global to local, own id 4, started
      3 | 3 << 3 | 0 << 8 | 1 << 11 | 7u << 16,         // conversion float32 to int8, waits for tensor-engine id 7
      0,
      stale,
      60, 20, 5, 1,
      3000, 100, 5, 1,
      2 | 3 << 16, 4 | 5 << 16,
      2 | 3 << 16, 4 | 5 << 16,
      0x20000,
      kL | 61u << 19 | 0x100,
      1,  // source high byte; the local destination's is 0
      0,
      0xffffffff, 0xffffffff,
  };
  for (size_t i = 0; i < want.size(); i++) EXPECT_EQ(d.word(i), want[i]) << "word " << i;
  // The source is float32 and the destination int8, and the model names this command a conversion.
  EXPECT_EQ(rig.gdma_command(1).kind_name, "conversion");
}

// Moves issued through the packs write only the words they touch: the
// destination shape of a strided move stays what the window held.
TEST(GdmaCheck, StridedMoveLeavesTheDestinationShapeUnwritten) {
  GdmaRig rig;
  rig.window(kG, 4096);
  rig.run_raw([&] {
    cmd_id_node_t node = {0, 0, 0};
    // This move is issued first so that words 14 and 15 hold a destination shape different from
    // the strided move's own shape of 1 x 2 x 3 x 4.
    general(&node, 1, 2, 3, 4, 2, 1, 4, 3, F32, F32, 0);  // destination shape 2 x 1 x 4 x 3
    tensor_stride_move_gen_cmd(0x400, 3, kG, 1, 2, 3, 4, 24, 12, 4, 1, 24, 12, 4, 1, F32, GDMA_VALUE_DIR_S2L, 0, &node);
  });
  ASSERT_EQ(rig.gdma_commands(), 2u);
  const chip::Descriptor &d = rig.gdma_command(1).descriptor;
  // The values 2 | 1 << 16 and 4 | 3 << 16 are the general move's shape 2 x 1 x 4 x 3, not the
  // strided move's 1 | 2 << 16 and 3 | 4 << 16.
  EXPECT_EQ(d.word(14), 2u | 1u << 16);
  EXPECT_EQ(d.word(15), 4u | 3u << 16);
  EXPECT_EQ(d.word(1) & 0xffffu, 0x840u) << "layout bit and LRN step of the default image, format 0";
  EXPECT_EQ(d.word(16), u32(kG));
  // Lane 3 at offset 0x400: the lane sits at bit 19 and up, the offset below it.
  EXPECT_EQ(d.word(17), kL | 3u << 19 | 0x400);
}

TEST(GdmaCheck, ModelReportsAMovePastTheEndOfALane) {
  GdmaRig rig;
  rig.window(kG, 4096);
  // (The firmware's operand check, off here, refuses it first: CmdGuard.)
  FwOutcome out = rig.run([&](cmd_id_node_t *node) {
    // With the guard off, the move reaches the model, which then has to catch the overrun on its
    // own.
    g_cmd_guard_off = 1;
    // Eight floats start 16 bytes before the end of lane 5 at 0x7fff0. Elements 0 to 3 fit, and
    // element 4 falls at 0x7fff0 + 16 = 0x80000 = 524288, the first byte past 512 KB.
    tensor_compact_move_gen_cmd(0x7fff0, 5, kG, 1, 1, 1, 8, F32, GDMA_VALUE_DIR_S2L, 0, node);
  });
  // The guard is switched back on outside the run so that later tests find it on even though this
  // run faulted.
  g_cmd_guard_off = 0;
  EXPECT_NE(out.end, host::Core::End::Returned);
  EXPECT_NE(out.fault.find("GDMA move: destination element (0,0,0,4) lies at byte 524288 of lane 5, outside its 512 KB"),
            std::string::npos)
      << out.fault;
  // The fault must stop the move before element 4 is written at the start of lane 6.
  EXPECT_EQ(rig.chip().local.load32(ref::lane_addr(6, 0)), 0u) << "nothing spills into the next lane";
}

// Every descriptor leaves a profiling record of the GDMA engine with the node's
// ids after the issue; the filter count's wait leaves a wait record.
TEST(GdmaCheck, EveryDescriptorLeavesAProfilingRecord) {
  GdmaRig rig;
  // There is room for 64 records, well over the five this run leaves.
  std::vector<u8> records(64 * sizeof(profile_time_data_t));
  u32 copied = 0;
  ASSERT_TRUE(ran_clean(rig.run_raw([&] {
                          set_profile_time_enabled(1);
                          cmd_id_node_t node = {0, 0, 0};
                          // A move of 100000 n goes out as two pieces that take GDMA ids 1 and 2.
                          // The fill then takes id 3, and the filter-count read waits on that id.
                          general(&node, 100000, 1, 1, 1, 100000, 1, 1, 1, F32, F32, 0);  // two pieces
                          const u32 v = 5;
                          fill_constant_gen_global_cmd_stride(kG, &v, F32, 1, 1, 1, 4, 4, 4, 4, 1, &node);
                          get_gdma_filter_res_num_gen_cmd(&node);
                          // The count that comes back is in bytes, which is why the loop below
                          // steps through it by record size.
                          copied = get_profile_time_data(records.data(), u32(records.size()), 0);
                          set_profile_time_enabled(0);
                        })));
  struct Record {
    s32 type;
    u64 data;
  };
  std::vector<Record> got;
  for (u32 off = 0; off < copied; off += sizeof(profile_time_data_t)) {
    profile_time_data_t r;
    // The records are copied out of the byte buffer rather than cast, because that buffer gives no
    // alignment for the structure.
    std::memcpy(&r, records.data() + off, sizeof r);
    got.push_back({r.type, r.data});
  }
  // Each issue record carries the engine in bits 48 and up and the command id from bit 16. For the
  // second piece, for example, the data is ENGINE_GDMA << 48 | 2 << 16.
  const u64 gdma = u64(ENGINE_GDMA) << 48;
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0].type, PROFILE_TYPE_START);
  for (u32 i = 1; i <= 3; i++) {
    EXPECT_EQ(got[i].type, PROFILE_TYPE_SET_NODE) << i;
    EXPECT_EQ(got[i].data, gdma | u64(i) << 16) << i;
  }
  EXPECT_EQ(got[4].type, PROFILE_TYPE_WAIT_NODE);
  // The wait record carries only the id it waited on, 3, with no engine bits.
  EXPECT_EQ(got[4].data, u64(3) << 16);
}

}  // namespace
}  // namespace zv::test
