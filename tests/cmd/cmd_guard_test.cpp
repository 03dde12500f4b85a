// The command layer's last check, engine by engine: a descriptor whose
// operand reaches one byte past the end of the memory it addresses (or below
// its start, or above its address field) is refused with nothing issued; one
// that ends exactly at the end is issued and computes.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "cmd/bd_arith.h"
#include "cmd/bd_conv.h"
#include "cmd/bd_fc.h"
#include "cmd/bd_pool.h"
#include "cmd/cdma_sort.h"
#include "cmd/cmd_guard.h"
#include "cmd/gde_gather.h"
#include "cmd/gdma.h"
#include "cmd/gdma_desc.h"
#include "api_fuzz.h"
#include "cmd/bd_desc.h"
#include "fw_test.h"
#include "net_fuzz.h"
#include "runtime/hw.h"
#include "runtime/regs.h"

namespace zv::test {
namespace {

// An address 0x2000000 bytes above the start of device memory. The CDMA refusal's info line prints
// it as 0x102000000, so device memory starts at 0x100000000.
constexpr u64 kDev = GLOBAL_MEM_START_ADDR + 0x2000000;  // a tensor in device memory
// Exclusive end of device memory: SpansInsideOneMemory holds the last four bytes below it as
// inside, and the byte at it as outside.
constexpr u64 kEnd = GLOBAL_MEM_END_ADDR;
// Exclusive end of L2 SRAM: `kL2End - 1` is its last byte.
constexpr u32 kL2End = L2_SRAM_START_ADDR + L2_SRAM_SIZE;
// The lane number sits in bits 19 and up, and the byte offset within the lane is ORed into the low
// bits; the cases OR in offsets below kLaneBytes.
constexpr u32 kLane63 = LOCAL_ADDR_TAG | 63u << 19;  // lane 63, offset 0
// Bytes in one lane of local memory; every "ends exactly at the lane's end" address is derived
// from it.
constexpr u32 kLaneBytes = LOCAL_MEM_SIZE;

using Issue = std::function<void(cmd_id_node_t *)>;

// What a case expects: refused by `function` on `condition` (its info line
// starting with `info`), or issued and computing (`check` on the chip).
struct Case {
  // The label SCOPED_TRACE prints when a case fails.
  const char *what;
  // Composes the descriptor(s) onto the rig's command node; the same callable serves both the
  // refusal and the issued path.
  Issue issue;
  const char *function;  // null: issued
  // Matched as ": <condition>" immediately followed by the "ASSERT info: " line, so the condition
  // must be the last thing on its line.
  const char *condition;
  // Optional; runs on the fresh chip before the issue to seed the operands, including for refused
  // cases whose guard reads memory, such as GDE indices.
  std::function<void(chip::Chip &)> prepare;
  // Runs only on the issued path, after the layer has run, to compare results.
  std::function<void(chip::Chip &)> check;
  // When null, the empty string is matched, so only the presence of an info line right after the
  // condition is checked.
  const char *info = nullptr;  // the refusal's info line starts with it
  // Refusals of the convolution unit's exact check report from kTe instead; see `refused`.
  const char *file = "firmware/cmd/cmd_guard.cpp";
};

// n consecutive floats counting up from `from`; for example, ramp(4, 17) is 17, 18, 19, 20. Small
// integers stay exact in float, so results compare with EXPECT_EQ.
std::vector<float> ramp(size_t n, float from = 1) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; i++) v[i] = from + float(i);
  return v;
}

// Picks the chip's memory by address range, which relies on device addresses lying above L2 SRAM
// and L2 SRAM above local memory. The byte count is four per float.
void store(chip::Chip &c, u64 addr, const std::vector<float> &v) {
  if (addr >= GLOBAL_MEM_START_ADDR)
    c.ddr.store(addr, v.data(), v.size() * 4);
  else if (addr >= L2_SRAM_START_ADDR)
    c.l2.store(addr, v.data(), v.size() * 4);
  else
    c.local.store(addr, v.data(), v.size() * 4);
}
// Mirror of `store`: reads n float32 values from whichever memory holds `addr`.
std::vector<float> load(chip::Chip &c, u64 addr, size_t n) {
  std::vector<float> v(n);
  if (addr >= GLOBAL_MEM_START_ADDR)
    c.ddr.load(addr, v.data(), n * 4);
  else if (addr >= L2_SRAM_START_ADDR)
    c.l2.load(addr, v.data(), n * 4);
  else
    c.local.load(addr, v.data(), n * 4);
  return v;
}

// For each case, either the command layer refuses it with the expected assert text and issues
// nothing, or it issues at least one command and the run ends clean.
void run_cases(const std::vector<Case> &cases) {
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    // A fresh rig per case, so no memory contents or issued commands carry over between cases.
    FirmwareRig rig;
    // Seed memory before the issue; a guard that reads data (GDE indices, decompress positions)
    // sees it.
    if (k.prepare) k.prepare(rig.chip());
    if (k.function) {
      // run_checks is expected to stop at the firmware assert rather than run the layer.
      const FwOutcome out = rig.run_checks(k.issue);
      EXPECT_TRUE(out.asserted) << out.uart << out.fault;
      // The assert's first line names the source file and the refusing function; the expected
      // prefix is built from `file` and `function`.
      const std::string line = std::string("ASSERT ") + k.file + ": " + k.function + ": ";
      EXPECT_NE(out.uart.find(line), std::string::npos) << out.uart;
      // The condition and the start of the info line are matched as one string, so a condition
      // reported by another check does not pass.
      EXPECT_NE(out.uart.find(std::string(": ") + k.condition + "\nASSERT info: " + (k.info ? k.info : "")),
                std::string::npos)
          << out.uart;
      // The refusal must come before anything reaches an engine: zero commands issued.
      EXPECT_EQ(rig.commands_issued(), 0u);
      // A refusal is an assert, not an engine fault; a fault here would mean something was issued
      // and went out of range.
      EXPECT_TRUE(out.fault.empty()) << out.fault;
    } else {
      // The issued path runs the whole layer, not just the checks, so the engines compute and
      // `check` can read results.
      EXPECT_TRUE(ran_clean(rig.run_layer(k.issue)));
      EXPECT_GT(rig.commands_issued(), 0u);
      if (k.check) k.check(rig.chip());
    }
  }
}

// ---- GDMA ----

// A general move (strides given) of float32 elements between two sides.
struct Side {
  // Byte address of the first element.
  u64 addr;
  // Element counts in n, c, h, w order.
  u32 shape[4];
  // Element (not byte) steps per dimension. They are signed so that a negative h stride can walk
  // backwards. For example, -16 from element 16 reaches element 0.
  s32 stride[4];
};
// Fills a strided direct move. Strides 0-3 belong to the source and 4-7 to the destination, each
// cast to u32, so a negative step is written as its two's complement. The cases pass direction 0
// for loads into local memory and 2 otherwise.
void gdma_move(cmd_id_node_t *node, const Side &s, const Side &d, u32 direction, u32 shift_w = 0) {
  gdma_direct_move_t m = {};
  m.src_addr = s.addr, m.dst_addr = d.addr;
  for (int i = 0; i < 4; i++) {
    m.stride[i] = (u32)s.stride[i], m.stride[4 + i] = (u32)d.stride[i];
    m.src_shape[i] = s.shape[i], m.dst_shape[i] = d.shape[i];
  }
  // Only the w shift is set; the "w shift" case below shows its effect on the reach of a wide
  // stride.
  m.shift[1] = shift_w;
  m.direction = direction;
  // Without stride_en the given strides would not be the ones the move uses, and the strided cases
  // would test nothing.
  m.stride_en = 1;
  gdma_direct_move_issue(&m, node);
}
// One dense row of n floats: shape 1 x 1 x 1 x n, each outer stride n elements and w stride 1.
Side row(u64 addr, u32 n) { return {addr, {1, 1, 1, n}, {(s32)n, (s32)n, (s32)n, 1}}; }

// Each case moves 16 floats (64 bytes). kEnd - 64 ends exactly at device memory's end and kEnd -
// 63 one byte past. The straddling destination's c stride of 1024 elements (4096 bytes) puts its
// second channel past kEnd. A broadcast of zero strides reads only its single element, 4 bytes
// below kL2End. A local address for lane 64, LOCAL_ADDR_TAG + 64 * kLaneBytes, is not local at
// all.
TEST(CmdGuard, GdmaOperandsInsideTheirMemories) {
  // 64 bytes (16 floats) before the end, so `tail + 1` leaves one byte too few.
  const u32 tail = kLaneBytes - 64;  // 16 floats before a lane's end
  const std::vector<Case> cases = {
      {"a copy ending exactly at the end of device memory", [](cmd_id_node_t *n) { gdma_move(n, row(kDev, 16), row(kEnd - 64, 16), 2); },
       nullptr, nullptr, [](chip::Chip &c) { store(c, kDev, ramp(16)); },
       [](chip::Chip &c) { EXPECT_EQ(load(c, kEnd - 64, 16), ramp(16)); }},
      {"a destination one byte past the end", [](cmd_id_node_t *n) { gdma_move(n, row(kDev, 16), row(kEnd - 63, 16), 2); },
       "gdma_guard", "inside_the_memory_it_addresses", nullptr, nullptr},
      {"a source wholly past the end", [](cmd_id_node_t *n) { gdma_move(n, row(kEnd, 16), row(kDev, 16), 2); },
       "gdma_guard", "inside_the_memory_it_addresses", nullptr, nullptr},
      {"a destination that starts in device memory and straddles its end",
       [](cmd_id_node_t *n) { gdma_move(n, row(kDev, 16), {kEnd - 32, {1, 2, 1, 4}, {8, 1024, 4, 1}}, 2); },
       "gdma_guard", "inside_the_memory_it_addresses", nullptr, nullptr},
      {"a negative h stride reaching below L2 SRAM",
       [](cmd_id_node_t *n) { gdma_move(n, {L2_SRAM_START_ADDR + 32, {1, 1, 2, 8}, {16, 16, -16, 1}}, row(kDev, 16), 2); },
       "gdma_guard", "inside_the_memory_it_addresses", nullptr, nullptr},
      {"a negative h stride that stays inside L2 SRAM",
       [](cmd_id_node_t *n) { gdma_move(n, {L2_SRAM_START_ADDR + 64, {1, 1, 2, 8}, {16, 16, -16, 1}}, row(kDev, 16), 2); },
       nullptr, nullptr, [](chip::Chip &c) { store(c, L2_SRAM_START_ADDR, ramp(24)); },
       [](chip::Chip &c) {
         // The source starts at L2 element 16 (byte 64): row 0 reads elements 16-23, holding
         // 17-24. Row 1 steps back 16 elements to elements 0-7, holding 1-8. With a start at byte
         // 32, row 1 would begin 8 elements below L2 SRAM, which is the refused case above.
         std::vector<float> want = ramp(8, 17);
         const std::vector<float> second = ramp(8, 1);
         want.insert(want.end(), second.begin(), second.end());
         EXPECT_EQ(load(c, kDev, 16), want);
       }},
      {"a broadcast source (zero strides) of one element at L2 SRAM's end",
       [](cmd_id_node_t *n) { gdma_move(n, {kL2End - 4, {1, 1, 4, 4}, {0, 0, 0, 0}}, row(kDev, 16), 2); },
       nullptr, nullptr, [](chip::Chip &c) { store(c, kL2End - 4, {7}); },
       [](chip::Chip &c) { EXPECT_EQ(load(c, kDev, 16), std::vector<float>(16, 7)); }},
      {"a load ending exactly at lane 63's end", [=](cmd_id_node_t *n) { gdma_move(n, row(kDev, 16), row(kLane63 | tail, 16), 0); },
       nullptr, nullptr, [](chip::Chip &c) { store(c, kDev, ramp(16)); },
       [=](chip::Chip &c) { EXPECT_EQ(load(c, kLane63 | tail, 16), ramp(16)); }},
      {"a load one byte past the lane's end", [=](cmd_id_node_t *n) { gdma_move(n, row(kDev, 16), row(kLane63 | (tail + 1), 16), 0); },
       "gdma_guard", "ends_inside_its_lanes", nullptr, nullptr},
      {"channels from lane 63 into the next row of lane 0, past its end",
       [=](cmd_id_node_t *n) { gdma_move(n, row(kDev, 16), {kLane63 | tail, {1, 2, 1, 8}, {16, 16, 8, 1}}, 0); },
       "gdma_guard", "ends_inside_its_lanes", nullptr, nullptr},
      {"a local destination that is no local address", [](cmd_id_node_t *n) { gdma_move(n, row(kDev, 16), row(LOCAL_ADDR_TAG + 64 * kLaneBytes, 16), 0); },
       "gdma_guard", "is_a_local_address", nullptr, nullptr},
      {"a w shift that keeps a wide stride inside", [](cmd_id_node_t *n) { gdma_move(n, {kEnd - 64, {1, 1, 1, 16}, {16, 16, 16, 2}}, row(kDev, 16), 2, 1); },
       nullptr, nullptr, [](chip::Chip &c) { store(c, kEnd - 64, ramp(16)); },
       [](chip::Chip &c) {
         // Expects source elements 0-15 in order although the w stride is 2. With a shift of 1 the
         // step is one element, so the reach is 64 bytes, ending exactly at kEnd; an unshifted
         // stride of 2 would reach 124 bytes past the start.
         std::vector<float> want;
         for (int i = 0; i < 16; i++) want.push_back(float(1 + i));
         EXPECT_EQ(load(c, kDev, 16), want);
       }},
      {"a flat copy one byte past the end",
       [](cmd_id_node_t *n) { general_gdma_gen_cmd(kDev, kEnd - 15, GDMA_VALUE_FORMAT_INT8, 16, GDMA_VALUE_DIR_S2S, n); },
       "gdma_guard", "inside_the_memory_it_addresses", nullptr, nullptr},
      {"a flat copy ending at the end",
       [](cmd_id_node_t *n) { general_gdma_gen_cmd(kDev, kEnd - 64, GDMA_VALUE_FORMAT_FLOAT32, 16, GDMA_VALUE_DIR_S2S, n); },
       nullptr, nullptr, [](chip::Chip &c) { store(c, kDev, ramp(16)); },
       [](chip::Chip &c) { EXPECT_EQ(load(c, kEnd - 64, 16), ramp(16)); }},
  };
  // The flat copies above count bytes by format: 16 int8 elements need 16 bytes but get 15 from
  // kEnd - 15, while 16 float32 elements fill the last 64 exactly.
  run_cases(cases);
}

// The destination is 2^40 + kDev (0x10102000000 in the info line). Keeping only bits 32-39 in the
// high byte would silently turn it into kDev, so the store of the addresses must refuse it
// instead.
TEST(CmdGuard, GdmaAddressesAboveTheirFieldAreRefusedNotCut) {
  // 2^40 + an address: the high byte would keep only bits 32-39.
  expect_assert([](cmd_id_node_t *n) { gdma_move(n, row(kDev, 16), row((1ull << 40) + kDev, 16), 2); }, "ASSERT",
                "firmware/cmd/", "gdma_store_addresses", "addresses_fit_40_bits",
                "source 0x102000000, destination 0x10102000000");
}

// ---- Tensor engine ----

void bd_copy(cmd_id_node_t *node, u32 src, u32 dst, dim4_t shape, dim4_t ss, dim4_t ds) {
  // Source and destination are 32-bit local addresses; shape and strides are passed by pointer,
  // with strides in elements.
  atomic_tensor_copy_gen_cmd(src, dst, &shape, &ss, &ds, node);
}

// A copy of 32 floats (128 bytes) in one row, placed against lane 63's end. Moving the result on
// by 4 bytes (one float) puts its last element past the end. The two-channel source's second
// channel lands in the next row of lane 0. An h stride of -32 floats (-128 bytes) from offset 64
// starts the second row 64 bytes below the lane. An L2 SRAM address given as a local operand is
// refused as not local.
TEST(CmdGuard, TensorEngineOperandsInsideTheirLanes) {
  // 128 bytes (32 floats) before a lane's end.
  const u32 tail = kLaneBytes - 128;  // 32 floats before a lane's end
  // One row of 32 floats with dense strides (32 elements for each outer dimension, 1 for w).
  const dim4_t one_row = {1, 1, 1, 32}, dense = {32, 32, 32, 1};
  const std::vector<Case> cases = {
      {"a copy ending exactly at lane 63's end", [=](cmd_id_node_t *n) { bd_copy(n, kLane63, kLane63 | tail, one_row, dense, dense); },
       nullptr, nullptr, [](chip::Chip &c) { store(c, kLane63, ramp(32)); },
       [=](chip::Chip &c) { EXPECT_EQ(load(c, kLane63 | tail, 32), ramp(32)); }},
      {"a result one element past the end", [=](cmd_id_node_t *n) { bd_copy(n, kLane63, kLane63 | (tail + 4), one_row, dense, dense); },
       "bd_guard", "ends_inside_its_lanes", nullptr, nullptr},
      {"a source whose second channel is in the next row of lane 0, past its end",
       [=](cmd_id_node_t *n) { bd_copy(n, kLane63 | tail, LOCAL_ADDR_TAG, {1, 2, 1, 32}, {64, 32, 32, 1}, dense); },
       "bd_guard", "ends_inside_its_lanes", nullptr, nullptr},
      {"a negative h stride below the lane's start",
       [=](cmd_id_node_t *n) { bd_copy(n, kLane63 | 64, LOCAL_ADDR_TAG, {1, 1, 2, 16}, {32, 32, -32, 1}, dense); },
       "bd_guard", "starts_inside_its_lanes", nullptr, nullptr},
      {"a source that is no local address", [=](cmd_id_node_t *n) { bd_copy(n, L2_SRAM_START_ADDR, LOCAL_ADDR_TAG, one_row, dense, dense); },
       "bd_guard", "is_a_local_address", nullptr, nullptr},
  };
  run_cases(cases);
}

// 8-bit fixed-point copies keep four batch items in a word: five items end one
// byte into their second word.
void fix8_copy(cmd_id_node_t *node, u32 src, u32 dst, int n) {
  // Operand slot 0 is the source and slot 3 the destination; the two middle slots are unused by a
  // copy and stay zero.
  const u32 addr[4] = {src, 0, 0, dst};
  // n batch items of 8 columns, with strides of 8 per outer dimension and 1 along w.
  const dim4_t shape = {n, 1, 1, 8}, stride = {8, 8, 8, 1};
  // The broadcast, sign and shift arrays are all zero, so only the shape and the packing decide
  // the operand's extent.
  const u32 bcast[4] = {0, 0, 0, 0}, sign[3] = {0, 0, 0}, int8[4] = {1, 1, 1, 1}, modes[4] = {3, 3, 3, 3};
  const u32 shifts[6] = {0, 0, 0, 0, 0, 0};
  atomic_tensor_arithmetic_fix8b_gen_cmd_(addr, &shape, bcast, &stride, &stride, &stride, TENSOR_OP_COPY, 0, 0, 0, 0,
                                          0, sign, int8, modes, shifts, 0, node);
}

// Each of the 8 columns holds ceil(n / 4) words of packed items. Eight items make 2 rows of 8
// words, 64 bytes. Five items take a full first row (32 bytes) plus one byte into each second-row
// word, and the last such byte is at 32 + 7 * 4 + 1 = 61. From `end_at + 4` only 60 bytes remain.
TEST(CmdGuard, TensorEngineCountsPackedBatchItems) {
  // Eight columns of words, two words of items a column: eight items take 64
  // bytes; five end one byte into their second row (61 bytes).
  const u32 end_at = kLaneBytes - 64;
  // The check stores and reads 16 floats, the same 64 bytes the eight packed items occupy, so a
  // byte-exact copy shows as equal floats.
  const std::vector<Case> cases = {
      {"eight 8-bit items ending exactly at the end", [=](cmd_id_node_t *n) { fix8_copy(n, kLane63, kLane63 | end_at, 8); },
       nullptr, nullptr, [](chip::Chip &c) { store(c, kLane63, ramp(16)); },
       [=](chip::Chip &c) { EXPECT_EQ(load(c, kLane63 | end_at, 16), ramp(16)); }},
      {"five items one byte past", [=](cmd_id_node_t *n) { fix8_copy(n, kLane63, kLane63 | (end_at + 4), 5); },
       "bd_guard", "ends_inside_its_lanes", nullptr, nullptr},
  };
  run_cases(cases);
}

// ---- The tensor engine's convolution unit ----

// An address `bytes` before the end of a lane, and one at an offset in it.
constexpr u32 lane_end(u32 lane, u32 bytes) { return LOCAL_ADDR_TAG + lane * kLaneBytes + kLaneBytes - bytes; }
// Byte `offset` into lane `lane`, counted from LOCAL_ADDR_TAG with lanes kLaneBytes apart.
constexpr u32 lane_at(u32 lane, u32 offset) { return LOCAL_ADDR_TAG + lane * kLaneBytes + offset; }
// The address where a 65th lane would start, one past the last local address.
constexpr u32 kPastLocal = LOCAL_ADDR_TAG + 64 * kLaneBytes;  // above local memory's addresses
// The source file that reports refusals of the convolution unit's exact decoding.
constexpr const char *kTe = "firmware/cmd/cmd_guard_te.cpp";

// A refusal of the convolution unit's exact check: the condition, and the
// operand its info line names.
Case refused(const char *what, Issue issue, const char *condition, const char *operand) {
  // These refusals come from `bd_guard` in kTe, and the info line must start with the operand's
  // name ("input", "weights", "bias", "output", "L", "R", "Y").
  return {what, std::move(issue), "bd_guard", condition, nullptr, nullptr, operand, kTe};
}

// A float32 1 x 1 convolution of `ic` channels of 4 x w into one: weights 2
// and 3, the bias 0.5 when one is given.
void conv1x1(cmd_id_node_t *n, u32 in, u32 out, u32 weight, u32 bias, int ic, int w, int weight_const = 0) {
  // A zero bias address means no bias: the has-bias argument is passed as `bias != 0`. The output
  // is 4 x w, so w alone sets the extent of both the input channels and the output.
  atomic_conv_neuron_gen_cmd(in, out, weight, bias, 1, ic, 4, w, 0, 0, 1, 4, w, weight_const, 0x3f800000u, 1, 1, 1,
                             1, 0, 0, 0, 0, 1, 1, bias != 0, 0, 0, n);
}
// The same by the kernel-stride form (one group of two input channels a step).
void conv1x1_kstride(cmd_id_node_t *n, u32 in, u32 out, u32 weight, u32 bias, int ic, int w) {
  // Same operands and sizes as conv1x1 through the kernel-stride generator, so both paths are held
  // to the same bounds.
  atomic_conv_neuron_kernel_stride_gen_cmd(in, out, weight, bias, 1, ic, 4, w, 0, 0, 1, 4, w, 0, 0, 1, 1, 1, 1, 1, 1,
                                           1, 1, 0, 0, 0, 0, 1, 1, bias != 0, 0, 0, n);
}
// Channel 0 at `in` holds 1-32, and channel 1 one lane on, at the same offset, holds 100-131. The
// weights 2 and 3 sit side by side at `weight` and the bias at `bias`. This matches a 4 x 8
// two-channel input.
std::function<void(chip::Chip &)> conv_inputs(u32 in, u32 weight, u32 bias) {
  return [=](chip::Chip &c) {
    store(c, in, ramp(32, 1));
    store(c, in + kLaneBytes, ramp(32, 100));
    store(c, weight, {2, 3});
    store(c, bias, {0.5f});
  };
}
// Expects out[i] = 2 * (1 + i) + 3 * (100 + i) + 0.5; for example, i = 0 gives 302.5. All values
// are exact in float, so EXPECT_EQ holds regardless of summation order.
std::function<void(chip::Chip &)> conv_output(u32 out) {
  return [=](chip::Chip &c) {
    std::vector<float> want;
    for (int i = 0; i < 32; i++) want.push_back(2 * float(1 + i) + 3 * float(100 + i) + 0.5f);
    EXPECT_EQ(load(c, out, 32), want);
  };
}

// `in` is the last 128 bytes of lane 62, so channel 1 is the last 128 of lane 63. `b` is the last
// 4 bytes of lane 10. Refusals take one byte from each: a bias with 3 bytes for its 4, weights
// with 7 for 8. A third input channel wraps into lane 0's next row. A 4 x 9 output needs 144 bytes
// but has 128.
TEST(CmdGuard, ConvolutionOperandsInsideTheirLanes) {
  const u32 in = lane_end(62, 128), out = lane_end(63, 128), w = lane_at(63, 0x100), b = lane_end(10, 4);
  const std::vector<Case> cases = {
      {"input (lanes 62 and 63), output and bias ending exactly at their lanes' end",
       [=](cmd_id_node_t *n) { conv1x1(n, in, out, w, b, 2, 8); }, nullptr, nullptr, conv_inputs(in, w, b),
       conv_output(out)},
      {"weights ending exactly at the end",
       [=](cmd_id_node_t *n) { conv1x1(n, lane_at(0, 0), lane_at(63, 0), lane_end(63, 8), lane_at(10, 0), 2, 8); },
       nullptr, nullptr, conv_inputs(lane_at(0, 0), lane_end(63, 8), lane_at(10, 0)), conv_output(lane_at(63, 0))},
      refused("a bias one byte past", [=](cmd_id_node_t *n) { conv1x1(n, in, out, w, lane_end(10, 3), 2, 8); },
              "ends_inside_its_lanes", "bias"),
      refused("weights one byte past", [=](cmd_id_node_t *n) { conv1x1(n, in, out, lane_end(63, 7), b, 2, 8); },
              "ends_inside_its_lanes", "weights"),
      refused("an input whose third channel is in the next row of lane 0, past its end",
              [=](cmd_id_node_t *n) { conv1x1(n, in, lane_at(63, 0), w, b, 3, 8); }, "ends_inside_its_lanes",
              "input"),
      refused("an output one element past (4 x 9 from 128 bytes before the end)",
              [=](cmd_id_node_t *n) { conv1x1(n, lane_at(0, 0), out, w, b, 2, 9); }, "ends_inside_its_lanes",
              "output"),
      {"the kernel-stride form: input, output and bias ending exactly at their lanes' end",
       [=](cmd_id_node_t *n) { conv1x1_kstride(n, in, out, w, b, 2, 8); }, nullptr, nullptr, conv_inputs(in, w, b),
       conv_output(out)},
      refused("the kernel-stride form: weights one byte past",
              [=](cmd_id_node_t *n) { conv1x1_kstride(n, in, out, lane_end(63, 7), b, 2, 8); },
              "ends_inside_its_lanes", "weights"),
      refused("the kernel-stride form: an output one element past",
              [=](cmd_id_node_t *n) { conv1x1_kstride(n, lane_at(0, 0), out, w, b, 2, 9); }, "ends_inside_its_lanes",
              "output"),
      refused("an output above local memory",
              [=](cmd_id_node_t *n) { conv1x1(n, in, kPastLocal, 0, b, 2, 8, 1); }, "is_a_local_address", "output"),
      refused("a bias above local memory", [=](cmd_id_node_t *n) { conv1x1(n, in, out, w, kPastLocal + 0x100, 2, 8); },
              "is_a_local_address", "bias"),
  };
  // The kernel-stride cases reuse the same addresses, so a passing pair here means both generators
  // compute the same extents.
  run_cases(cases);
}

// A float32 max pooling of a 1 x 1 window (a copy) of c channels of 4 x w.
void max_pool(cmd_id_node_t *n, u32 in, u32 out, int c, int w) {
  // A 1 x 1 window with unit strides, so the pooled output is a copy of the input; c channels of 4
  // x w.
  __atomic_max_pooling_gen_cmd(in, out, 1, c, 4, w, 4, w, 1, 1, 0, 0, 0, 0, 1, 1, 0, 0, n);
}
// A float32 depthwise 1 x 1 convolution of one channel of 4 x 8 (weight 2,
// bias 0.5).
void depthwise(cmd_id_node_t *n, u32 in, u32 out, u32 weight, u32 bias) {
  // One channel of 4 x 8 with a 1 x 1 kernel: one float weight and one float bias, 4 bytes each.
  atomic_depthwise_gen_cmd(in, out, weight, bias, 1, 1, 4, 8, 4, 8, 1, 1, 0, 0, 0, 0, 1, 1, 0, 0, 1, n);
}
// An 8-bit depthwise 3 x 3 convolution of one channel of 4 x 8 into 2 x 6,
// with a bias.
void depthwise_fix8(cmd_id_node_t *n, u32 in, u32 out, u32 weight, u32 bias) {
  // A 3 x 3 kernel over 4 x 8 gives 2 x 6. The weights take one byte each (9 bytes) and the bias
  // two.
  atomic_pooling_fix8b_gen_cmd(in, weight, out, bias, 1, 1, 4, 8, 2, 6, 3, 3, 0, 0, 0, 0, 1, 1, 0, 0, 2, 0, 1, 0, 0,
                               0, 0, 0, 0, n);
}

// Input against lane 63's end and output against lane 0's end, both 128 bytes (4 x 8 floats).
TEST(CmdGuard, PoolingOperandsInsideTheirLanes) {
  const u32 in = lane_end(63, 128), out = lane_end(0, 128);
  const std::vector<Case> cases = {
      {"input and output ending exactly at their lanes' end", [=](cmd_id_node_t *n) { max_pool(n, in, out, 1, 8); },
       nullptr, nullptr, [=](chip::Chip &c) { store(c, in, ramp(32)); },
       [=](chip::Chip &c) { EXPECT_EQ(load(c, out, 32), ramp(32)); }},
      refused("an input whose second channel is in the next row of lane 0, past its end",
              [=](cmd_id_node_t *n) { max_pool(n, in, lane_at(0, 0), 2, 8); }, "ends_inside_its_lanes", "input"),
      refused("an output one element past (4 x 9 from 128 bytes before the end)",
              [=](cmd_id_node_t *n) { max_pool(n, lane_at(0, 0), lane_end(63, 128), 1, 9); }, "ends_inside_its_lanes",
              "output"),
      refused("an output above local memory", [=](cmd_id_node_t *n) { max_pool(n, in, kPastLocal, 1, 8); },
              "is_a_local_address", "output"),
      {"depthwise weights and bias ending exactly at the end",
       [=](cmd_id_node_t *n) { depthwise(n, lane_at(0, 0), lane_at(1, 0), lane_end(5, 4), lane_end(6, 4)); }, nullptr,
       nullptr,
       [=](chip::Chip &c) {
         // The input fills lane 0 from offset 0, with the weight and bias in the last 4 bytes of
         // lanes 5 and 6.
         store(c, lane_at(0, 0), ramp(32));
         store(c, lane_end(5, 4), {2});
         store(c, lane_end(6, 4), {0.5f});
       },
       [=](chip::Chip &c) {
         // Each output is 2 * input + 0.5, exact in float.
         std::vector<float> want;
         for (float v : ramp(32)) want.push_back(2 * v + 0.5f);
         EXPECT_EQ(load(c, lane_at(1, 0), 32), want);
       }},
      refused("depthwise weights above local memory",
              [=](cmd_id_node_t *n) { depthwise(n, lane_at(0, 0), lane_at(1, 0), kPastLocal, lane_at(6, 0)); },
              "is_a_local_address", "weights"),
      {"8-bit depthwise weights (9 bytes) and bias (2) ending exactly at the end",
       [=](cmd_id_node_t *n) { depthwise_fix8(n, lane_at(0, 0), lane_at(1, 0), lane_end(5, 9), lane_end(6, 2)); },
       nullptr, nullptr,
       [=](chip::Chip &c) {
         // Item 0 of each word: every input 1, the weights 1 to 9, the bias 2.
         for (u32 i = 0; i < 32; i++) c.local.store(lane_at(0, 4 * i), std::vector<u8>{1}.data(), 1);
         // One byte per weight; the sum of 1 through 9 is 45.
         const std::vector<u8> weights = {1, 2, 3, 4, 5, 6, 7, 8, 9};
         c.local.store(lane_end(5, 9), weights.data(), 9);
         // The 16-bit bias fills the last two bytes of lane 6, so `lane_end(6, 1)` is the refused
         // one-byte-short case.
         const u16 bias = 2;
         c.local.store(lane_end(6, 2), &bias, 2);
       },
       [=](chip::Chip &c) {
         // 2 x 6 = 12 outputs, one per 4-byte word of lane 1. Every 3 x 3 window over inputs of 1
         // sums to 45, and the bias adds 2.
         for (u32 i = 0; i < 12; i++) {
           u16 v = 0;
           // Reads only the low two bytes of each output word, matching the 16-bit result this
           // case expects.
           c.local.load(lane_at(1, 4 * i), &v, 2);
           EXPECT_EQ(v, 45 + 2) << "output " << i;
         }
       }},
      refused("8-bit depthwise weights one byte past",
              [=](cmd_id_node_t *n) { depthwise_fix8(n, lane_at(0, 0), lane_at(1, 0), lane_end(5, 8), lane_at(6, 0)); },
              "ends_inside_its_lanes", "weights"),
      refused("an 8-bit depthwise bias one byte past",
              [=](cmd_id_node_t *n) { depthwise_fix8(n, lane_at(0, 0), lane_at(1, 0), lane_at(5, 0), lane_end(6, 1)); },
              "ends_inside_its_lanes", "bias"),
  };
  run_cases(cases);
}

// Y (1 x cols) = L (1 x k) x R (k x cols) + bias, float32; R's columns in
// `sections` lanes of cols each.
void fc(cmd_id_node_t *n, u32 L, u32 R, u32 Y, u32 bias, int k, int cols, int sections = 1) {
  // The has-bias argument is `bias != 0`, as in conv1x1; `sections` lanes each hold `cols` columns
  // of R.
  atomic_fc_gen_cmd(bias != 0, 0, 0, L, R, Y, bias, k, 1, cols, sections, 1, k, n);
}
// The same in 8 bits (Y 8-bit, the bias 16-bit).
void fc_fix8(cmd_id_node_t *n, u32 L, u32 R, u32 Y, u32 bias, int k, int cols) {
  // The same operand order in 8 bits; the extra trailing arguments are all zero.
  atomic_fc_fix8b_gen_cmd(bias != 0, 0, 0, L, R, Y, bias, k, 1, cols, 1, 1, k, 0, 0, 0, 0, 0, 0, 0, 0, n);
}

// The operands end at the ends of lanes 63, 62, 61 and 60. An 8-bit Y of 129 bytes from 128 before
// the end is one byte past. A 16-bit bias of 65 values (130 bytes) is two past. Two sections of R
// from 4096 before lane 63's end put the second in lane 0's next row. L at kPastLocal is not
// local.
TEST(CmdGuard, MatrixProductOperandsInsideTheirLanes) {
  // 32 x 32: L one row of 128 bytes, R 32 rows of 128, Y and the bias a row.
  const u32 L = lane_end(63, 128), R = lane_end(62, 4096), Y = lane_end(61, 128), B = lane_end(60, 128);
  const std::vector<Case> cases = {
      {"L, R, Y and the bias ending exactly at their lanes' end",
       [=](cmd_id_node_t *n) { fc(n, L, R, Y, B, 32, 32); }, nullptr, nullptr,
       [=](chip::Chip &c) {
         // Small integer data: every product and partial sum stays an integer well below 2^24, so
         // the float result is exact whatever order the engine sums in.
         std::vector<float> l(32), r(32 * 32), b(32);
         for (int k = 0; k < 32; k++) l[k] = float(k % 3);
         for (int k = 0; k < 32; k++)
           for (int j = 0; j < 32; j++) r[k * 32 + j] = float((k + j) % 5 - 2);
         for (int j = 0; j < 32; j++) b[j] = float(j);
         store(c, L, l);
         store(c, R, r);
         store(c, B, b);
       },
       [=](chip::Chip &c) {
         // Computes Y = L x R + bias on the host with the same formulas as the stored data.
         std::vector<float> want(32);
         for (int j = 0; j < 32; j++) {
           float sum = 0;
           for (int k = 0; k < 32; k++) sum += float(k % 3) * float((k + j) % 5 - 2);
           want[j] = sum + float(j);
         }
         EXPECT_EQ(load(c, Y, 32), want);
       }},
      refused("an 8-bit Y one byte past (129 bytes from 128 before the end)",
              [=](cmd_id_node_t *n) { fc_fix8(n, L, lane_at(62, 0), Y, 0, 32, 129); }, "ends_inside_its_lanes", "Y"),
      refused("a 16-bit bias two bytes past (65 values from 128 bytes before the end)",
              [=](cmd_id_node_t *n) { fc_fix8(n, L, R, lane_at(61, 0), B, 32, 65); }, "ends_inside_its_lanes", "bias"),
      refused("R's second section in the next row of lane 0, past its end",
              [=](cmd_id_node_t *n) { fc(n, L, lane_end(63, 4096), Y, B, 32, 32, 2); }, "ends_inside_its_lanes", "R"),
      refused("L above local memory", [=](cmd_id_node_t *n) { fc(n, kPastLocal, R, Y, B, 32, 32); },
              "is_a_local_address", "L"),
  };
  run_cases(cases);
}

// The parallel decompress of four bytes in every lane.
void decompress(cmd_id_node_t *n, u32 src, u32 table, u32 dst) { atomic_parallel_decompress_gen_cmd(src, table, dst, 4, 0, n); }
// Every lane gets the same four 16-bit positions (8 bytes) and its own four values: lane, lane +
// 64, lane + 128, lane + 192, the largest being 63 + 192 = 255 and still a byte.
std::function<void(chip::Chip &)> positions(u32 src, u32 table, std::vector<u16> pos) {
  return [=](chip::Chip &c) {
    for (u32 lane = 0; lane < 64; lane++) {
      c.local.store(src + lane * kLaneBytes, pos.data(), 8);
      const u8 values[4] = {u8(lane), u8(lane + 64), u8(lane + 128), u8(lane + 192)};
      c.local.store(table + lane * kLaneBytes, values, 4);
    }
  };
}

// The positions are 16-bit, so without a bound a position can name any of 0x10000 bytes. The
// region therefore starts 0x10000 bytes before the lane's end, and position 0xffff is the lane's
// last byte. Moved one byte on, it is refused even when the stored positions are small.
TEST(CmdGuard, DecompressOperandsInsideTheirLanes) {
  // The positions are data: the region is checked to the most one can name.
  const u32 src = lane_end(0, 12), table = lane_end(0, 4), dst = lane_at(0, kLaneBytes - 0x10000);
  const std::vector<Case> cases = {
      {"positions, values and the region ending exactly at each lane's end",
       [=](cmd_id_node_t *n) { decompress(n, src, table, dst); }, nullptr, nullptr,
       positions(src, table, {0, 7, 0xffff, 3}),
       [=](chip::Chip &c) {
         // Position i receives value i: 0 gets lane, 7 gets lane + 64, 0xffff gets lane + 128, and
         // 3 gets lane + 192. Lanes 0, 30 and 63 sample the first, a middle and the last lane.
         for (u32 lane : {0u, 30u, 63u}) {
           u8 got[4];
           const u32 at[4] = {0, 7, 0xffff, 3};
           for (int i = 0; i < 4; i++) c.local.load(dst + lane * kLaneBytes + at[i], &got[i], 1);
           EXPECT_EQ(got[0], u8(lane));
           EXPECT_EQ(got[1], u8(lane + 64));
           EXPECT_EQ(got[2], u8(lane + 128)) << "the last byte of lane " << lane;
           EXPECT_EQ(got[3], u8(lane + 192));
         }
       }},
      {"positions one byte past", [=](cmd_id_node_t *n) { decompress(n, lane_end(0, 7), lane_at(0, 0), dst); }, "bd_guard",
       "positions_inside_their_lanes", nullptr, nullptr, nullptr, kTe},
      {"values one byte past", [=](cmd_id_node_t *n) { decompress(n, src, lane_end(0, 3), dst); }, "bd_guard",
       "values_inside_their_lanes", nullptr, nullptr, nullptr, kTe},
      {"a region whose last position would pass the end, the positions given all small",
       [=](cmd_id_node_t *n) { decompress(n, src, table, dst + 1); }, "bd_guard", "every_position_inside_its_lane",
       positions(src, table, {0, 1, 2, 3}), nullptr, nullptr, kTe},
      // A caller that bounded its positions below 8 names a region of 8.
      {"positions bounded below 8, the region ending at the lane's end",
       [=](cmd_id_node_t *n) { atomic_parallel_decompress_below_gen_cmd(src, table, lane_end(0, 8), 4, 0, 8, n); },
       nullptr, nullptr, positions(src, table, {7, 0, 5, 1}),
       [=](chip::Chip &c) {
         // Read in lane 63, whose region is its last 8 bytes; positions {7, 0, 5, 1} place its
         // four values at those offsets.
         u8 got[8];
         c.local.load(lane_end(0, 8) + 63 * kLaneBytes, got, 8);
         EXPECT_EQ(got[7], u8(63));
         EXPECT_EQ(got[0], u8(63 + 64));
         EXPECT_EQ(got[5], u8(63 + 128));
         EXPECT_EQ(got[1], u8(63 + 192));
       }},
      {"positions bounded below 8, the region one byte past",
       [=](cmd_id_node_t *n) { atomic_parallel_decompress_below_gen_cmd(src, table, lane_end(0, 7), 4, 0, 8, n); },
       "bd_guard", "every_position_inside_its_lane", positions(src, table, {0, 1, 2, 3}), nullptr, nullptr, kTe},
  };
  run_cases(cases);
}

// Drawn commands of the convolution unit with operands near their lanes'
// ends: each is refused by the command layer exactly when the engine, given
// the same command with the check off, reaches outside a lane (the inline
// bounds pass nothing the engine faults on, and the exact decoding refuses
// nothing it computes).
TEST(CmdGuard, ConvolutionUnitRefusesExactlyWhatReachesOutside) {
  // A fixed seed makes the 400 draws, and so every failure's trace, reproducible.
  std::mt19937 rng(60);
  // Uniform over lo to hi inclusive; for example, pick(0, 7) == 0 is a one-in-eight chance.
  auto pick = [&](int lo, int hi) { return lo + int(rng() % u32(hi - lo + 1)); };
  // Somewhere in the last 4 KB of a lane near either side of lane 0, on an
  // `align`-byte boundary (or, one time in eight, at offset 0).
  auto near_end = [&](u32 align) {
    // Half the draws take lanes 58-63, so multi-channel operands can wrap past lane 63. The other
    // half take lanes 0-3.
    const u32 lane = u32(pick(0, 1) ? pick(58, 63) : pick(0, 3));
    // A distance back from the lane's end, in multiples of `align` up to 4096. For example, align
    // 128 gives 128 to 4096 in steps of 128. One draw in eight takes the whole lane, giving offset
    // 0.
    const u32 back = pick(0, 7) == 0 ? kLaneBytes : u32(pick(1, 4096 / int(align))) * align;
    return lane_at(lane, kLaneBytes - back);
  };
  using Draw = std::function<std::pair<std::string, Issue>()>;
  // Four generators, cycled by i % 4, so each kind gets 100 of the 400 draws.
  const std::vector<Draw> kinds = {
      [&] {  // float convolution, the kernel strides given (the weights' 8-byte steps)
        // g = (ic + 1) / 2 groups of two input channels; for example, ic = 5 gives 3. Output sizes
        // ih - kh + 1 and iw - kw + 1 assume no padding and unit stride.
        const int n = pick(1, 3), ic = pick(1, 5), oc = pick(1, 4), kh = pick(1, 3), kw = pick(1, 3);
        const int ih = pick(kh, 5), iw = pick(kw, 9), g = (ic + 1) / 2, bias = pick(0, 1);
        u32 out = near_end(128), weight = near_end(8);
        // Keeps the tag and lane bits of `out` and the in-lane offset of the drawn weight address,
        // which puts the weights in the output's lane.
        weight = (out & ~(kLaneBytes - 1)) | (weight & (kLaneBytes - 1));  // the output's lane
        // The kernel strides are kh * kw * g, kw * g and g, in 8-byte weight steps, so a larger
        // kernel or more groups pushes the weights further toward the lane's end.
        const conv_kstride_cmd_t c = {near_end(128), out, weight, near_end(4), n, ic, ih, iw, 0, 0, oc, ih - kh + 1,
                                      iw - kw + 1, 0, 0, kh, kw, 1, 1, 1, kh * kw * g, kw * g, g, 0, 0, 0, 0, 1, 1,
                                      bias, 0, 0};
        char text[200];
        std::snprintf(text, sizeof text, "conv %dx%dx%dx%d -> %d (%dx%d) in %x out %x w %x b %x bias %d", n, ic, ih, iw,
                      oc, kh, kw, c.ifmap_addr, c.ofmap_addr, c.weight_addr, c.bias_addr, bias);
        // `c` is captured by value, so the Issue stays valid after this lambda returns and can be
        // run a second time with the guard off.
        return std::make_pair(std::string(text), Issue([c](cmd_id_node_t *node) { atomic_conv_kstride_cmd(&c, node); }));
      },
      [&] {  // 8-bit convolution, default weights, a 16-bit bias
        const int n = pick(1, 6), ic = pick(1, 6), oc = pick(1, 4), kh = pick(1, 3), kw = pick(1, 3);
        const int ih = pick(kh, 5), iw = pick(kw, 9);
        u32 out = near_end(128), weight = near_end(4);
        // As above, the weights are moved into the output's lane at their drawn offset.
        weight = (out & ~(kLaneBytes - 1)) | (weight & (kLaneBytes - 1));
        // The bias is aligned to 2 bytes, the size of its 16-bit value.
        const u32 in = near_end(128), bias = near_end(2);
        char text[200];
        std::snprintf(text, sizeof text, "8-bit conv %dx%dx%dx%d -> %d (%dx%d) in %x out %x w %x b %x", n, ic, ih, iw,
                      oc, kh, kw, in, out, weight, bias);
        return std::make_pair(std::string(text), Issue([=](cmd_id_node_t *node) {
                                atomic_conv_neuron_kernel_stride_fix8b_gen_cmd(
                                    in, out, weight, bias, n, ic, ih, iw, 0, 0, 0, 0, 0, 0, oc, ih - kh + 1,
                                    iw - kw + 1, 0, 0, kh, kw, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 0, 0, 0, 0, 0,
                                    0, 0, 0, 1, node);
                              }));
      },
      [&] {  // float max pooling and depthwise convolution
        const int n = pick(1, 3), c = pick(1, 5), kh = pick(1, 3), kw = pick(1, 3), ih = pick(kh, 5), iw = pick(kw, 9);
        const u32 in = near_end(128), out = near_end(128), weight = near_end(4), bias = near_end(4);
        // One draw in two is depthwise; the others are max pooling of the same shapes.
        const int depthwise = pick(0, 1);
        char text[200];
        std::snprintf(text, sizeof text, "%s %dx%dx%dx%d (%dx%d) in %x out %x w %x b %x",
                      depthwise ? "depthwise" : "max pool", n, c, ih, iw, kh, kw, in, out, weight, bias);
        return std::make_pair(std::string(text), Issue([=](cmd_id_node_t *node) {
                                if (depthwise)
                                  atomic_depthwise_gen_cmd(in, out, weight, bias, n, c, ih, iw, ih - kh + 1, iw - kw + 1,
                                                           kh, kw, 0, 0, 0, 0, 1, 1, 0, 0, 1, node);
                                else
                                  __atomic_max_pooling_gen_cmd(in, out, n, c, ih, iw, ih - kh + 1, iw - kw + 1, kh, kw,
                                                               0, 0, 0, 0, 1, 1, 0, 0, node);
                              }));
      },
      [&] {  // float matrix product, L transposed or not, with a bias
        const int k = pick(1, 40), cols = pick(1, 40), rows = pick(1, 3), sections = pick(1, 3), trans = pick(0, 1);
        // L's channel count is the ceiling of (rows if transposed, else k) over l_w; for example,
        // k = 40 and l_w = 16 give 3.
        const int l_w = pick(1, 16), l_c = ((trans ? rows : k) + l_w - 1) / l_w;
        const u32 L = near_end(128), R = near_end(128), Y = near_end(128), B = near_end(128);
        char text[200];
        std::snprintf(text, sizeof text, "fc %d x %d x %d (%d sections of %d, L %d of %d%s) L %x R %x Y %x B %x", rows,
                      k, cols * sections, sections, cols, l_c, l_w, trans ? ", transposed" : "", L, R, Y, B);
        return std::make_pair(std::string(text), Issue([=](cmd_id_node_t *node) {
                                atomic_fc_gen_cmd(1, trans, 0, L, R, Y, B, l_w, l_c, cols, sections, rows, k, node);
                              }));
      },
  };
  // Both counts must pass 60 at the end, so the draws land near the boundary on both sides.
  int refusals = 0, issued = 0;
  for (int i = 0; i < 400; i++) {
    const auto drawn = kinds[size_t(i) % kinds.size()]();
    SCOPED_TRACE(drawn.first);
    FwOutcome out;
    size_t commands;
    {
      FirmwareRig rig;
      out = rig.run_layer(drawn.second);
      commands = rig.commands_issued();
    }
    // A refusal must come from the command guard and have issued nothing.
    if (out.asserted) {
      ASSERT_NE(out.uart.find("cmd_guard"), std::string::npos) << out.uart;
      EXPECT_EQ(commands, 0u);
      // The engine, given the command, reaches outside a lane.
      FirmwareRig rig;
      // The guard is switched off only for this rerun and back on straight after, so every later
      // draw is checked again.
      g_cmd_guard_off = 1;
      const FwOutcome unchecked = rig.run_layer(drawn.second);
      g_cmd_guard_off = 0;
      // The same command without the check must make the engine fault outside a lane; otherwise
      // the guard refused something the engine would compute.
      EXPECT_NE(unchecked.fault.find("outside lane"), std::string::npos) << unchecked.fault << unchecked.uart;
      refusals++;
    } else {
      // An issued draw must run clean, so the guard passed nothing the engine faults on.
      EXPECT_TRUE(ran_clean(out));
      issued++;
    }
  }
  EXPECT_GT(refusals, 60);
  EXPECT_GT(issued, 60);
}

// ---- CDMA ----

void sort(cmd_id_node_t *, u64 keys, u64 out, u64 index_out, u32 len) {
  // The node is unused: the sort goes through cdma_sort_move_cmd with only its addresses and
  // length. `index_out` receives one 32-bit index per key.
  cdma_sort_move_cmd(keys, out, len, SORT_ORDER_DESCEND, 1, 1, 0, index_out, len);
}

// Eight float keys (32 bytes) and eight u32 indices (32 bytes). Placed at kEnd - 32 and kEnd - 64
// they fill the last 64 bytes. Keys from kEnd - 31 end one byte past. A source 16 bytes below
// kL2End holds half its 32 bytes.
TEST(CmdGuard, CdmaOperandsInsideTheirMemories) {
  const std::vector<Case> cases = {
      {"sorted keys and indices ending exactly at the end",
       [](cmd_id_node_t *n) { sort(n, kDev, kEnd - 32, kEnd - 64, 8); }, nullptr, nullptr,
       [](chip::Chip &c) { store(c, kDev, ramp(8)); },
       [](chip::Chip &c) {
         // Descending order of 1-8 is 8 down to 1.
         EXPECT_EQ(load(c, kEnd - 32, 8), (std::vector<float>{8, 7, 6, 5, 4, 3, 2, 1}));
         // Each index is the key's input position, so the largest key (position 7) comes first.
         std::vector<u32> idx(8);
         c.ddr.load(kEnd - 64, idx.data(), 32);
         EXPECT_EQ(idx, (std::vector<u32>{7, 6, 5, 4, 3, 2, 1, 0}));
       }},
      {"keys one byte past the end", [](cmd_id_node_t *n) { sort(n, kDev, kEnd - 31, kDev + 64, 8); }, "cdma_guard",
       "inside_the_memory_it_addresses", nullptr, nullptr},
      {"indices wholly past the end", [](cmd_id_node_t *n) { sort(n, kDev, kDev + 64, kEnd, 8); }, "cdma_guard",
       "inside_the_memory_it_addresses", nullptr, nullptr},
      {"a source straddling L2 SRAM's end", [](cmd_id_node_t *n) { sort(n, kL2End - 16, kDev, kDev + 64, 8); },
       "cdma_guard", "inside_the_memory_it_addresses", nullptr, nullptr},
  };
  run_cases(cases);
}

// The condition tests bits 36 and up, so the destination index 2^40 + kDev + 128 is refused. The
// info line lists all four addresses and says each must be below 2^36, a tighter bound than the
// 40-bit field GDMA checks.
TEST(CmdGuard, CdmaAddressesAboveTheirFieldAreRefusedNotCut) {
  // 2^40 + X would be written over X.
  expect_assert([](cmd_id_node_t *n) { sort(n, kDev, kDev + 64, (1ull << 40) + kDev + 128, 8); }, "ASSERT",
                "firmware/cmd/", "cdma_sort_move_cmd", "((src_key | dst_key | used_index) >> 36) == 0",
                "src_key 0x102000000, dst_key 0x102000040, src_index 0x0, dst_index 0x10102000080: each must be below "
                "2^36");
}

// ---- GDE ----

constexpr u32 kIdx = L2_SRAM_START_ADDR + 0x1000, kIn = L2_SRAM_START_ADDR + 0x2000;

// A gather issued through the engine's issue with no generator check before it.
void gather(cmd_id_node_t *, u32 in, u32 index, u32 len, u32 out) {
  // Field-value pairs: a mode bit in word 0, 32-bit input, index and output addresses with zero
  // high halves, an item count, and word-sized items.
  const cmd_pack_t packs[] = {
      {GDE_FIELD_WORD0, 1u << GDE_MODE_SHIFT}, {GDE_FIELD_IN_ADDR, in},   {GDE_FIELD_IN_ADDR_HI, 0},
      {GDE_FIELD_INDEX_ADDR, index},           {GDE_FIELD_INDEX_ADDR_HI, 0}, {GDE_FIELD_OUT_ADDR, out},
      {GDE_FIELD_OUT_ADDR_HI, 0},              {GDE_FIELD_COUNT, len},    {GDE_FIELD_TYPE, GDE_TYPE_WORD},
  };
  // Nine packs with no node, so it goes straight to the engine's issue. The loop after it idles
  // until the done bit is set, so the result is in memory before `check` reads it.
  gen(gde_gen_cmd(), packs, 9, NULL);
  while ((hw_read32(GDE_REG_STATUS) & GDE_STATUS_DONE) == 0) hw_idle();
}
// u32 indices written at kIdx in L2 SRAM, which the gather guard reads.
void indices(chip::Chip &c, std::vector<u32> v) { c.l2.store(kIdx, v.data(), v.size() * 4); }

// Four words (16 bytes) out. The output at kL2End - 16 ends exactly; at kL2End - 15 it is one byte
// past. From an input base of kL2End - 16, index 3 is the last word inside and index 4 falls at
// kL2End. An index array at kL2End - 12 has 12 bytes for 16.
TEST(CmdGuard, GdeOperandsInsideL2Sram) {
  const std::vector<Case> cases = {
      {"an output ending exactly at L2 SRAM's end", [](cmd_id_node_t *n) { gather(n, kIn, kIdx, 4, kL2End - 16); },
       nullptr, nullptr,
       [](chip::Chip &c) {
         // With input 1-4, indices {3, 0, 2, 1} gather 4, 1, 3, 2.
         indices(c, {3, 0, 2, 1});
         store(c, kIn, ramp(4));
       },
       [](chip::Chip &c) { EXPECT_EQ(load(c, kL2End - 16, 4), (std::vector<float>{4, 1, 3, 2})); }},
      {"an output one byte past", [](cmd_id_node_t *n) { gather(n, kIn, kIdx, 4, kL2End - 15); }, "gde_guard",
       "output_inside_l2_sram", [](chip::Chip &c) { indices(c, {0, 0, 0, 0}); }, nullptr},
      {"an index whose item lies past the end", [](cmd_id_node_t *n) { gather(n, kL2End - 16, kIdx, 4, kIn); },
       "gde_guard", "every_indexed_item_inside_l2_sram", [](chip::Chip &c) { indices(c, {0, 4, 1, 2}); }, nullptr},
      {"the last item an index can name", [](cmd_id_node_t *n) { gather(n, kL2End - 16, kIdx, 4, kIn); }, nullptr,
       nullptr,
       [](chip::Chip &c) {
         // Indices {3, 3, 0, 1} read the last word twice: 4, 4, 1, 2.
         indices(c, {3, 3, 0, 1});
         store(c, kL2End - 16, ramp(4));
       },
       [](chip::Chip &c) { EXPECT_EQ(load(c, kIn, 4), (std::vector<float>{4, 4, 1, 2})); }},
      {"an index array past the end", [](cmd_id_node_t *n) { gather(n, kIn, kL2End - 12, 4, kIn + 64); }, "gde_guard",
       "index_array_inside_l2_sram", nullptr, nullptr},
  };
  run_cases(cases);
}

// ---- The extents of one operand ----

TEST(CmdGuard, SpansInsideOneMemory) {
  // (address, length): the last four bytes of device memory are inside.
  EXPECT_TRUE(guard_span_inside(kEnd - 4, 4));
  // Five bytes from kEnd - 4 reach one past.
  EXPECT_FALSE(guard_span_inside(kEnd - 4, 5));
  // A span that starts at the end is outside, even with length 1.
  EXPECT_FALSE(guard_span_inside(kEnd, 1));
  EXPECT_TRUE(guard_span_inside(GLOBAL_MEM_START_ADDR, 1));
  // A span that begins one byte below device memory is refused though its second byte is inside.
  EXPECT_FALSE(guard_span_inside(GLOBAL_MEM_START_ADDR - 1, 2));
  EXPECT_TRUE(guard_span_inside(kL2End - 1, 1));
  EXPECT_FALSE(guard_span_inside(kL2End - 1, 2));  // L2 SRAM and the next byte are not one memory
  // The end address wraps past 2^64, so a plain start-plus-length comparison could pass it.
  EXPECT_FALSE(guard_span_inside(~0ull - 2, 8));   // wraps
}

// ---- The tensor engine's forms ----

// Every tensor-engine command the firmware composes is a form the engine
// takes, by the table host-compiled buffers are held to: the commands of a
// campaign of the message interface (near-valid records of every API, networks
// of one global layer of every type) and of local groups of every local layer,
// float and 8-bit, each passed whole through the host's check (forms, then
// operands).
TEST(CmdGuard, FirmwareTensorEngineCommandsAreFormsTheEngineTakes) {
  // Distinct descriptors, so repeated commands are checked once.
  std::set<std::vector<u32>> commands;
  auto take = [&](host::Card &card) {
    // Reads the tensor engine's issued command records from the card's chip.
    for (const chip::CommandRecord &r : card.chip().engines.bd.commands()) {
      std::vector<u32> w = r.descriptor.words();
      // Padding to BD_WORDS gives every descriptor the full length bd_guard_host reads and
      // compares.
      w.resize(BD_WORDS, 0);
      w[0] &= ~1u;  // the start bit and ids are the issue's, not the form's
      commands.insert(w);
    }
  };
  {
    host::Card card;
    fuzz::Options o;
    o.seed = 76;
    o.messages = 1200;
    // A message-interface campaign of 1200 messages from seed 76; it must run clean and process
    // every message.
    const fuzz::Report r = fuzz::run(card, o);
    ASSERT_TRUE(r.clean()) << r.findings.front();
    ASSERT_EQ(r.messages, o.messages);
    take(card);
  }
  {
    host::Card card;
    // 48 seeded one-layer networks run on one card, so their commands accumulate before `take`.
    for (uint64_t seed = 1; seed <= 48; seed++) {
      const netfuzz::Chain c = netfuzz::draw(seed);
      EXPECT_TRUE(netfuzz::run(card, c, netfuzz::slicings_of(c).one).answered) << netfuzz::describe(c);
    }
    take(card);
  }
  {
    // The decompression, which no message issues alone.
    FirmwareRig rig;
    // Decompression operands at offsets 0, 0x1000 and 0x2000 of the local base.
    ASSERT_TRUE(ran_clean(rig.run_layer([](cmd_id_node_t *n) { decompress(n, LOCAL_ADDR_TAG, LOCAL_ADDR_TAG + 0x1000, LOCAL_ADDR_TAG + 0x2000); })));
    for (const chip::CommandRecord &r : rig.chip().engines.bd.commands()) {
      std::vector<u32> w = r.descriptor.words();
      w.resize(BD_WORDS, 0);
      commands.insert(w);
    }
  }
  std::set<std::pair<u32, u32>> forms;
  // The (task, sub-op) pair read from each descriptor is its form.
  for (const std::vector<u32> &w : commands) forms.insert({cmd_desc_get(w.data(), BD_TASK), cmd_desc_get(w.data(), BD_SUBOP)});
  std::set<u32> tasks;
  for (const auto &f : forms) tasks.insert(f.first);
  // Twelve distinct tasks must appear among the commands gathered.
  EXPECT_EQ(tasks.size(), 12u) << "every task the engine has";
  FirmwareRig rig;
  // Every gathered descriptor is passed to bd_guard_host in one run of the checks; a single
  // refusal would show as an assert.
  const FwOutcome out = rig.run_checks([&](cmd_id_node_t *) {
    for (const std::vector<u32> &w : commands) bd_guard_host(w.data());
  });
  EXPECT_FALSE(out.asserted) << out.uart;
  EXPECT_TRUE(out.fault.empty()) << out.fault;
  // Prints the sizes of the three sets.
  std::printf("%zu distinct tensor-engine commands, %zu (task, sub-op) forms, %zu tasks\n", commands.size(),
              forms.size(), tasks.size());
}

}  // namespace
}  // namespace zv::test
