// The GDMA generators' own bounds of their operands, at the edges they draw:
// an operand that ends exactly at the end of device memory, of L2 SRAM or of
// its lane is issued and computes; one that reaches a byte (or an element)
// further is refused by the command layer's check with nothing issued. The
// strided, compact, general, matrix, fill and filter moves each bound their
// sides by the direction; the exact check decides what their bound leaves
// open (a matrix's last row short of its padding).
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "cmd/gdma.h"
#include "fw_test.h"
#include "runtime/regs.h"

namespace zv::test {
namespace {

// A global address 0x2000000 bytes above the start of device memory. The cases use it as the side
// they do not test, so any refusal comes from the side they do.
constexpr u64 kDev = GLOBAL_MEM_START_ADDR + 0x2000000;
// Exclusive end: an operand whose last byte is kEnd - 1 is issued. For example, 16 floats (64
// bytes) from kEnd - 64 pass, while the same from kEnd - 63 reach one byte further and are
// refused.
constexpr u64 kEnd = GLOBAL_MEM_END_ADDR;
constexpr u64 kL2End = L2_SRAM_START_ADDR + L2_SRAM_SIZE;
// Local addresses are offsets within a lane. An operand starting at kLane - 64 with 64 bytes ends
// exactly at the lane's end.
constexpr u32 kLane = LOCAL_MEM_SIZE;  // bytes of a lane
constexpr auto F32 = GDMA_VALUE_FORMAT_FLOAT32;
constexpr auto S2L = GDMA_VALUE_DIR_S2L, L2S = GDMA_VALUE_DIR_L2S, S2S = GDMA_VALUE_DIR_S2S, L2L = GDMA_VALUE_DIR_L2L;
// The refusal's condition text as the check prints it. run_cases expects it after ": " on the
// assert line.
constexpr const char *kGlobal = "inside_the_memory_it_addresses";
constexpr const char *kLocal = "ends_inside_its_lanes";

// One scenario. A null refused means the command must be issued and run. Otherwise the check must
// fire with this condition and side.
struct Case {
  const char *what;
  std::function<void(cmd_id_node_t *)> issue;
  const char *refused;    // the check's condition, or null: issued
  const char *side = "";  // the refusal's info line starts with it
};

// Each case gets a fresh FirmwareRig, so commands_issued counts only that case's commands. A
// refused case runs only the checks and must assert from gdma_guard with nothing issued. An
// accepted case runs the layer and must issue exactly one command.
void run_cases(const std::vector<Case> &cases) {
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    FirmwareRig rig;
    if (k.refused) {
      const FwOutcome out = rig.run_checks(k.issue);
      EXPECT_TRUE(out.asserted) << out.uart << out.fault;
      EXPECT_NE(out.uart.find(std::string("ASSERT firmware/cmd/cmd_guard.cpp: gdma_guard: ")), std::string::npos)
          << out.uart;
      // Both the condition and the start of the info line must match. An empty side (the default)
      // matches any info line.
      EXPECT_NE(out.uart.find(std::string(": ") + k.refused + "\nASSERT info: " + k.side), std::string::npos)
          << out.uart;
      EXPECT_EQ(rig.commands_issued(), 0u);
    } else {
      EXPECT_TRUE(ran_clean(rig.run_layer(k.issue)));
      EXPECT_EQ(rig.commands_issued(), 1u);
    }
  }
}

// A strided move of 1 x C x 1 x 16 floats, channels 16 elements apart on both sides.
std::function<void(cmd_id_node_t *)> stride(u32 local, int lane, u64 global, int C, gdma_direction_t d,
                                            int transpose = 0) {
  // The shape is 1 x C x 1 x 16 with strides 16 * C, 16, 16, 1, so one channel is 64 bytes. With C
  // = 2 from lane 63, the cases place the second channel in lane 0, 64 bytes on. From kLane - 128
  // it therefore ends exactly at kLane.
  return [=](cmd_id_node_t *n) {
    tensor_stride_move_gen_cmd(local, lane, global, 1, C, 1, 16, 16 * C, 16, 16, 1, 16 * C, 16, 16, 1, F32, d,
                               transpose, n);
  };
}
// A general move of 16 floats in a row between two sides.
std::function<void(cmd_id_node_t *)> general(u64 src, int src_lane, u64 dst, int dst_lane, gdma_direction_t d) {
  // 1 x 1 x 1 x 16 floats with strides 16, 16, 16, 1 on both sides: 64 bytes each. Each case puts
  // only one side at an edge.
  return [=](cmd_id_node_t *n) {
    tensor_general_move_gen_cmd(src, src_lane, 1, 1, 1, 16, 16, 16, 16, 1, F32, dst, dst_lane, 1, 1, 1, 16, 16, 16, 16,
                                1, F32, d, 0, n);
  };
}

// Strided and compact moves, with one side at an edge and its direction deciding which side the
// check names.
TEST(GdmaMoveBounds, StridedAndCompactMoves) {
  run_cases({
      {"a load from the last bytes of device memory", stride(0, 0, kEnd - 64, 1, S2L), nullptr},
      {"a load one byte past device memory", stride(0, 0, kEnd - 63, 1, S2L), kGlobal, "source of"},
      {"a store ending at L2 SRAM's end", stride(0, 0, kL2End - 64, 1, L2S), nullptr},
      {"a store one byte past L2 SRAM", stride(0, 0, kL2End - 60, 1, L2S), kGlobal, "destination of"},
      {"a load from DTCM's last bytes", stride(0, 0, DTCM_BASE + DTCM_SIZE - 64, 1, S2L), nullptr},
      {"a load one byte past DTCM", stride(0, 0, DTCM_BASE + DTCM_SIZE - 63, 1, S2L), kGlobal, "source of"},
      {"a load whose second row lies 2^30 - 1 floats on from L2 SRAM (4 GB: no 32-bit byte count)",
       [](cmd_id_node_t *n) {
         // The shape is 1 x 1 x 2 x 1. One side's row stride is (2^30 - 1) floats, so the second
         // row is (2^30 - 1) * 4 = 2^32 - 4 bytes on from L2 SRAM. The check must see that extent
         // whole, not wrapped in 32 bits.
         tensor_stride_move_gen_cmd(0, 0, L2_SRAM_START_ADDR, 1, 1, 2, 1, 2, 2, (1 << 30) - 1, 1, 2, 2, 1, 1, F32, S2L,
                                    0, n);
       },
       kGlobal, "source of"},
      {"a load from above device memory", stride(0, 0, kEnd + 0x100000000ull, 1, S2L), kGlobal, "source of"},
      {"a store to the last bytes of device memory", stride(0, 0, kEnd - 64, 1, L2S), nullptr},
      {"a store straddling the end of device memory", stride(0, 0, kEnd - 32, 1, L2S), kGlobal, "destination of"},
      {"a load ending at lane 63's end", stride(kLane - 64, 63, kDev, 1, S2L), nullptr},
      {"a load one element past the lane", stride(kLane - 60, 63, kDev, 1, S2L), kLocal, "destination of"},
      {"two channels from lane 63, the second in lane 0's next row at its end", stride(kLane - 128, 63, kDev, 2, S2L),
       nullptr},
      {"two channels from lane 63 one element past", stride(kLane - 124, 63, kDev, 2, L2S), kLocal, "source of"},
      {"a transposed load: 2 x 1 into 1 x 2 channels from lane 63, at the row's end",
       [](cmd_id_node_t *n) {
         // Two batches of one channel on the global side become one batch of two channels locally.
         // The bound uses the transposed local shape, which the refused case names as 1x2x1x16.
         // From kLane - 128, the second channel ends at kLane.
         tensor_stride_move_gen_cmd(kLane - 128, 63, kDev, 2, 1, 1, 16, 16, 16, 16, 1, 16, 16, 16, 1, F32, S2L, 1, n);
       },
       nullptr},
      {"the same one element past",
       [](cmd_id_node_t *n) {
         // Four bytes further on, the second channel ends one float past the lane.
         tensor_stride_move_gen_cmd(kLane - 124, 63, kDev, 2, 1, 1, 16, 16, 16, 16, 1, 16, 16, 16, 1, F32, S2L, 1, n);
       },
       kLocal, "destination of 1x2x1x16"},
      {"a compact load from the last bytes of device memory",
       [](cmd_id_node_t *n) { tensor_compact_move_gen_cmd(0, 0, kEnd - 256, 1, 4, 4, 4, F32, S2L, 0, n); }, nullptr},
      {"a compact load one byte past",
       [](cmd_id_node_t *n) { tensor_compact_move_gen_cmd(0, 0, kEnd - 255, 1, 4, 4, 4, F32, S2L, 0, n); }, kGlobal,
       "source of 1x4x4x4"},
      {"a compact store from a tagged start at the lane's end",
       [](cmd_id_node_t *n) {
         // The address carries LOCAL_ADDR_TAG and is still accepted: 1 x 1 x 4 x 4 floats (64
         // bytes) from kLane - 64 end at the lane's end. The bound therefore applies to the
         // offset, not to the tagged value.
         tensor_compact_move_gen_cmd(LOCAL_ADDR_TAG | (kLane - 64), 63, kDev, 1, 1, 4, 4, F32, L2S, 0, n);
       },
       nullptr},
      {"a compact store one element past the lane",
       [](cmd_id_node_t *n) { tensor_compact_move_gen_cmd(kLane - 60, 63, kDev, 1, 1, 4, 4, F32, L2S, 0, n); }, kLocal,
       "source of 1x1x4x4"},
  });
}

// General moves, with each direction bounding its global side by memory and its local side by the
// lane.
TEST(GdmaMoveBounds, GeneralMovesInEachDirection) {
  run_cases({
      {"global to global, ending at the end", general(kDev, 0, kEnd - 64, 0, S2S), nullptr},
      {"global to global, one byte past", general(kDev, 0, kEnd - 63, 0, S2S), kGlobal, "destination of"},
      {"global to global from below device memory", general(GLOBAL_MEM_START_ADDR - 32, 0, kDev, 0, S2S), kGlobal,
       "source of"},
      {"global to local, at the lane's end", general(kEnd - 64, 0, kLane - 64, 5, S2L), nullptr},
      {"global to local, one element past the lane", general(kDev, 0, kLane - 60, 5, S2L), kLocal, "destination of"},
      {"local to global, at L2 SRAM's end", general(kLane - 64, 7, kL2End - 64, 0, L2S), nullptr},
      {"local to global, one byte past L2 SRAM", general(0, 7, kL2End - 63, 0, L2S), kGlobal, "destination of"},
      {"local to local, both at their lanes' ends", general(kLane - 64, 1, kLane - 64, 2, L2L), nullptr},
      {"local to local, the source past its lane", general(kLane - 60, 1, 0, 2, L2L), kLocal, "source of"},
      {"a conversion to bytes ending at the end",
       [](cmd_id_node_t *n) {
         // Float32 in, INT8 out. The destination holds 16 one-byte elements, 16 bytes, so kEnd -
         // 16 ends exactly at the end while the 64-byte float source stays at kDev.
         tensor_general_move_gen_cmd(kDev, 0, 1, 1, 1, 16, 16, 16, 16, 1, F32, kEnd - 16, 0, 1, 1, 1, 16, 16, 16, 16, 1,
                                     GDMA_VALUE_FORMAT_INT8, S2S, 0, n);
       },
       nullptr},
      {"the conversion one byte past",
       [](cmd_id_node_t *n) {
         // One byte later, the destination reaches kEnd. The info line names the 1-byte element
         // size the bound was computed with.
         tensor_general_move_gen_cmd(kDev, 0, 1, 1, 1, 16, 16, 16, 16, 1, F32, kEnd - 15, 0, 1, 1, 1, 16, 16, 16, 16, 1,
                                     GDMA_VALUE_FORMAT_INT8, S2S, 0, n);
       },
       kGlobal, "destination of 1x1x1x16, 1-byte"},
  });
}

// The matrix cases move 2 rows of 8 floats: 64 bytes globally. Locally, two padded rows fit from
// kLane - 256, which puts the second row's slot 128 bytes on. From kLane - 160, that row's 8
// floats (32 bytes) end exactly at kLane even though its padding would not. The exact check
// accepts this; from kLane - 156 it is refused.
TEST(GdmaMoveBounds, MatrixFillAndFilterMoves) {
  // Static, so the captureless lambdas below can name it. The fill commands take the value by its
  // address.
  static const float one = 1;
  run_cases({
      {"a 2 x 8 matrix loaded from the last bytes of device memory",
       [](cmd_id_node_t *n) { matrix_move_gen_cmd(0, 0, kEnd - 64, 8, 2, 8, F32, S2L, 0, n); }, nullptr},
      {"the matrix one byte past",
       [](cmd_id_node_t *n) { matrix_move_gen_cmd(0, 0, kEnd - 60, 8, 2, 8, F32, S2L, 0, n); }, kGlobal,
       "global matrix of"},
      {"its two padded rows at the lane's end",
       [](cmd_id_node_t *n) { matrix_move_gen_cmd(kLane - 256, 9, kDev, 8, 2, 8, F32, L2S, 0, n); }, nullptr},
      {"the last row short of its padding at the lane's end (past the bound, inside the lane)",
       [](cmd_id_node_t *n) { matrix_move_gen_cmd(kLane - 160, 9, kDev, 8, 2, 8, F32, L2S, 0, n); }, nullptr},
      {"the last row one element past the lane",
       [](cmd_id_node_t *n) { matrix_move_gen_cmd(kLane - 156, 9, kDev, 8, 2, 8, F32, L2S, 0, n); }, kLocal,
       "local sections of"},
      {"a global fill ending at the end",
       [](cmd_id_node_t *n) { fill_constant_gen_global_cmd_stride(kEnd - 64, &one, F32, 1, 1, 4, 4, 16, 16, 4, 1, n); },
       nullptr},
      {"a global fill one byte past",
       [](cmd_id_node_t *n) { fill_constant_gen_global_cmd_stride(kEnd - 60, &one, F32, 1, 1, 4, 4, 16, 16, 4, 1, n); },
       kGlobal, "destination of 1x1x4x4"},
      {"a local fill at lane 63's end",
       [](cmd_id_node_t *n) {
         // A 1 x 1 x 4 x 4 fill with strides 16, 16, 4, 1 is 16 floats, 64 bytes. From kLane - 64
         // in lane 63 it ends at the lane's end.
         fill_constant_gen_local_cmd_stride(kLane - 64, 63, &one, F32, 1, 1, 4, 4, 16, 16, 4, 1, n);
       },
       nullptr},
      {"a local fill one element past",
       [](cmd_id_node_t *n) {
         // Four bytes later, the last float lies past the lane.
         fill_constant_gen_local_cmd_stride(kLane - 60, 63, &one, F32, 1, 1, 4, 4, 16, 16, 4, 1, n);
       },
       kLocal, "destination of 1x1x4x4"},
      {"a filter move whose source and mask end at the lane's end",
       [](cmd_id_node_t *n) {
         // The source holds 32 floats, 128 bytes, from kLane - 128, so it ends at kLane. The case
         // after the next puts the global destination's first element at kEnd, so the destination
         // is refused before any data fits.
         tensor_general_move_with_mask_gen_cmd(kLane - 128, 3, kLane - 256, kDev, 1, 1, 1, 32, L2S, n);
       },
       nullptr},
      {"its mask one plane past the lane",
       [](cmd_id_node_t *n) { tensor_general_move_with_mask_gen_cmd(0, 3, kLane - 128, kDev, 1, 1, 1, 33, L2S, n); },
       kLocal, "mask of"},
      {"its first element at the end of device memory",
       [](cmd_id_node_t *n) { tensor_general_move_with_mask_gen_cmd(0, 3, 128, kEnd, 1, 1, 1, 32, L2S, n); }, kGlobal,
       "filtered destination of"},
  });
}

}  // namespace
}  // namespace zv::test
