// Tile and broadcast_like as firmware code on the chip model, against plain
// references.
#include <string>
#include <vector>

#include "cmd/tensor_shape.h"
#include "layers/data/data_rig.h"
#include "layers/data/tile.h"
#include "ref/data_ref.h"
#include "ref/permute_ref.h"

namespace zv::test {
namespace {

using ref::Bytes;
using ref::Shape;

// Renders tile_plan_of's steps as "{axis x count}" in plan order, so that whole plans can be
// compared as strings.
std::string plan_text(const std::vector<int> &coeff) {
  tile_plan_t p;
  tile_plan_of(coeff.data(), int(coeff.size()), &p);
  std::string s;
  for (int i = 0; i < p.steps; i++) s += "{" + std::to_string(p.axis[i]) + "x" + std::to_string(p.count[i]) + "}";
  return s;
}

// Axes with count 1 get no step, and steps are ordered by ascending count. In the second case,
// counts 2, 4 and 5 on axes 2, 7 and 0 give that order. All ones gives an empty plan.
TEST(TilePlan, SmallestCountFirst) {
  EXPECT_EQ(plan_text({1, 2, 1, 3}), "{1x2}{3x3}");
  EXPECT_EQ(plan_text({5, 1, 2, 1, 1, 1, 1, 4}), "{2x2}{7x4}{0x5}");
  EXPECT_EQ(plan_text({1, 1, 1}), "");
}

// This is the four-axis entry with one tiled axis and one count. flag selects block repetition (0)
// or repetition of each element (1), as the reference does. Command counts are pinned exactly.
TEST(Tile, OneAxis) {
  struct Case {
    const char *what;
    Shape shape;
    int dim, num, flag;
    size_t commands;
  };
  // Rows or counts above 65535 split the work into row copies, so those cases expect 2*2 commands
  // instead of one.
  const Case cases[] = {
      {"channels 3 times, block", {2, 3, 4, 5}, 1, 3, 0, 1},
      {"channels 3 times, each element", {2, 3, 4, 5}, 1, 3, 1, 1},
      {"axis -1 is w", {2, 2, 1, 3}, -1, 2, 0, 1},
      {"batch, count 1", {3, 1, 2, 2}, 0, 1, 0, 1},
      {"rows above 65535: row copies", {2, 1, 1, 70000}, 2, 2, 0, 2 * 2},
      {"a count above 65535: row copies", {1, 2, 1, 1}, 3, 70000, 1, 2 * 2},
  };
  // Every case runs through both the float and the 8-bit entry with the same shape and count.
  for (int fix8b = 0; fix8b < 2; fix8b++)
    for (const Case &k : cases) {
      SCOPED_TRACE(std::string(k.what) + (fix8b ? ", 8-bit entry" : ""));
      // Only the reference needs the wrapped axis. -1 becomes 3, the w axis, while the firmware
      // gets k.dim as given.
      const int dim = k.dim < 0 ? k.dim + 4 : k.dim;
      std::vector<int> coeff = {1, 1, 1, 1};
      // The reference takes a count for every axis: num on the tiled axis and 1 on all others.
      coeff[dim] = k.num;
      const size_t size = fix8b ? 1 : 4;
      // The same format value is passed for both the input and the output.
      const int format = fix8b ? 3 : 0;
      const Bytes in = pattern_bytes(ref::count_of(k.shape) * size, 1);
      const Bytes want = ref::tile(in, k.shape, coeff, k.flag, size);
      on_each_seed([&](FirmwareRig &rig) { put<u8>(rig, kDataIn, in); },
                   [&](cmd_id_node_t *node) {
                     (fix8b ? nodechip_tile_forward_fix8b : nodechip_tile_forward)(
                         kDataIn, kDataOut, k.shape[0], k.shape[1], k.shape[2], k.shape[3], k.dim, k.num, format,
                         format, k.flag, node);
                   },
                   [&](FirmwareRig &rig) {
                     EXPECT_EQ(rig.chip().engines.gdma.commands().size(), k.commands);
                     EXPECT_TRUE(get<u8>(rig, kDataOut, want.size()) == want);
                   });
    }
}

// This is the general float entry, which uses kDataBuf as scratch between steps. The first case's
// label says its first step goes into the buffer.
TEST(Tile, FloatOfUpToEightAxes) {
  struct Case {
    const char *what;
    Shape shape;
    std::vector<int> coeff;
    int flag;
  };
  const Case cases[] = {
      {"(1, 2, 1, 3): two steps, the first into the buffer", {2, 3, 2, 2}, {1, 2, 1, 3}, 0},
      {"three steps, each element", {2, 1, 3, 2}, {2, 3, 1, 2}, 1},
      {"no count above 1: one copy", {2, 3, 4}, {1, 1, 1}, 0},
      {"8 axes", {1, 2, 1, 2, 1, 1, 2, 1}, {2, 1, 1, 1, 3, 1, 1, 2}, 0},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    const Bytes in = pattern_bytes(ref::count_of(k.shape) * 4, 2);
    const Bytes want = ref::tile(in, k.shape, k.coeff, k.flag, 4);
    on_each_seed([&](FirmwareRig &rig) { put<u8>(rig, kDataIn, in); },
                 [&](cmd_id_node_t *node) {
                   nodechip_tile_full(kDataIn, kDataBuf, kDataOut, k.shape.data(), k.coeff.data(),
                                      int(k.shape.size()), 0, 0, k.flag, node);
                 },
                 [&](FirmwareRig &rig) { EXPECT_TRUE(get<u8>(rig, kDataOut, want.size()) == want); });
  }
}

// These are 8-bit tiles across 1N and 4N store modes, using the same query pass and real pass as
// the slice test.
TEST(Tile, EightBitBetweenStoreModes) {
  const int k1N = FW_STORE_MODE_1N, k4N = FW_STORE_MODE_4N;
  struct Case {
    const char *what;
    Shape shape;
    std::vector<int> coeff;
    int in_mode, out_mode, flag;
    u64 buffer;
  };
  // Expected scratch sizes are written as products of the case's extents, and 0 means the path
  // needs none.
  const Case cases[] = {
      {"1N, one axis", {3, 2, 2, 2}, {1, 2, 1, 1}, k1N, k1N, 0, 0},
      {"1N, two axes", {3, 2, 2, 2}, {1, 2, 1, 3}, k1N, k1N, 1, 3 * 4 * 2 * 6 / 3},
      {"4N kept: words", {6, 2, 1, 3}, {1, 1, 2, 2}, k4N, k4N, 0, 8 * 2 * 2 * 6 / 2},
      {"4N batch tiled: through 1N and back", {3, 2, 2, 1}, {2, 1, 1, 1}, k4N, k4N, 0, 8 * 4},
      {"4N batch tiled into 1N", {5, 1, 2, 2}, {3, 1, 2, 1}, k4N, k1N, 1, 15 * 8 / 3},
      {"1N into 4N without a count", {5, 2, 3, 1}, {1, 1, 1, 1}, k1N, k4N, 0, 8 * 6},
      {"4N into 1N: the 1N image of the whole groups in the buffer", {5, 2, 1, 1}, {1, 1, 2, 1}, k4N, k1N, 0, 8 * 2},
      {"6 axes, the tail folded", {2, 1, 2, 1, 2, 3}, {1, 2, 1, 1, 1, 2}, k1N, k1N, 1, 96 / 2},
      {"6 axes, axis 2 folded with the middle", {2, 1, 2, 2, 1, 3}, {1, 1, 2, 1, 1, 1}, k1N, k1N, 0, 0},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    const int n = k.shape[0];
    const size_t len = ref::count_of(k.shape) / size_t(n);
    const Bytes plain = pattern_bytes(ref::count_of(k.shape), 3);
    // The reference tiles the plain bytes. Only the firmware's input is packed to 4N when asked.
    const Bytes in = k.in_mode == k4N ? ref::to_4n(plain, n, len, 0x33) : plain;
    const Bytes want = ref::tile(plain, k.shape, k.coeff, k.flag, 1);
    // Tiling the batch axis multiplies the batch count. "4N batch tiled into 1N" gives 5*3 = 15
    // output batches.
    const int on = n * k.coeff[0];
    const size_t out_len = want.size() / size_t(on);
    for (uint64_t seed : deferred_seeds()) {
      SCOPED_TRACE("seed " + std::to_string(seed));
      LayerRunner rig(deferred(seed));
      put<u8>(rig, kDataIn, in);
      u64 bytes = ~0ull;
      auto call = [&](cmd_id_node_t *node, u64 *query) {
        nodechip_tile_full_fix8b(kDataIn, kDataOut, kDataBuf, query, k.shape.data(), k.coeff.data(),
                                 int(k.shape.size()), k.in_mode, k.out_mode, k.flag, node);
      };
      // The query pass must report the expected size and issue no GDMA command.
      ASSERT_TRUE(rig.call([&](cmd_id_node_t *node) { call(node, &bytes); }));
      EXPECT_EQ(bytes, k.buffer);
      EXPECT_TRUE(rig.chip().engines.gdma.commands().empty());
      ASSERT_TRUE(rig.call([&](cmd_id_node_t *node) { call(node, nullptr); }));
      // Rounding works as in the slice test. For 15 batches, (15+3)/4*4 = 16 batches are read
      // before unpacking.
      const Bytes got = k.out_mode == k4N
                            ? ref::from_4n(get<u8>(rig, kDataOut, (size_t(on) + 3) / 4 * 4 * out_len), on, out_len)
                            : get<u8>(rig, kDataOut, want.size());
      EXPECT_TRUE(got == want);
    }
  }
}

// For shape (1, 3, 1) against target (2, 3, 4), the counts are the target extents on each axis of
// extent 1, giving {2, 1, 4}. The call returns 3 here.
TEST(BroadcastLike, TilesUpToTheTarget) {
  const Shape shape = {1, 3, 1}, target = {2, 3, 4};
  std::vector<int> coeff(3);
  EXPECT_EQ(get_broadcast_like_tile_coeff(shape.data(), 3, target.data(), 3, nullptr, nullptr, 0, coeff.data()), 3);
  EXPECT_EQ(coeff, (std::vector<int>{2, 1, 4}));
  // With the axis pair given, the result {1, 1, 2} puts the target's axis-0 extent of 2 on the
  // input's last axis (-1). Every other count stays 1.
  const int axes[1] = {-1}, target_axes[1] = {0};
  get_broadcast_like_tile_coeff(shape.data(), 3, target.data(), 3, axes, target_axes, 1, coeff.data());
  EXPECT_EQ(coeff, (std::vector<int>{1, 1, 2}));
  // The firmware derives the counts itself from the two shapes. Its output is checked against a
  // tile by {2, 1, 4} for both 8-bit and float elements.
  for (int is_8bit = 0; is_8bit < 2; is_8bit++) {
    SCOPED_TRACE(is_8bit ? "8-bit" : "float");
    const size_t size = is_8bit ? 1 : 4;
    const Bytes in = pattern_bytes(3 * size, 4);
    const Bytes want = ref::tile(in, shape, {2, 1, 4}, 0, size);
    on_each_seed([&](FirmwareRig &rig) { put<u8>(rig, kDataIn, in); },
                 [&](cmd_id_node_t *node) {
                   nodechip_broadcast_like(kDataIn, kDataBuf, kDataOut, shape.data(), 3, target.data(), 3, nullptr,
                                           nullptr, 0, is_8bit, 0, 0, node);
                 },
                 [&](FirmwareRig &rig) { EXPECT_TRUE(get<u8>(rig, kDataOut, want.size()) == want); });
  }
}

TEST(Tile, BadArgumentsFailTheirChecks) {
  // coeff tiles axes 3 and 5 by 2. nine has nine entries of 1 to exceed the eight-axis limit.
  const int shape[6] = {2, 2, 2, 2, 2, 2}, coeff[6] = {1, 1, 1, 2, 1, 2}, nine[9] = {1, 1, 1, 1, 1, 1, 1, 1, 1};
  struct Bad {
    const char *kind, *function, *condition, *info;
    std::function<void(cmd_id_node_t *)> call;
  };
  // For the 8-bit one-axis entry, -5 is reported as -1, which matches adding 4 before the range
  // check.
  const Bad cases[] = {
      {"ASSERT_FS", "nodechip_tile_forward", "input_n > 0 && input_c > 0 && input_h > 0 && input_w > 0", "none.",
       [](cmd_id_node_t *n) { nodechip_tile_forward(kDataIn, kDataOut, 1, 0, 1, 1, 1, 2, 0, 0, 0, n); }},
      {"ASSERT_FS", "nodechip_tile_forward", "tile_dim >= 0 && tile_dim < TENSOR_DIM_NUM",
       "tile_dim=4 must in range [0, 4)",
       [](cmd_id_node_t *n) { nodechip_tile_forward(kDataIn, kDataOut, 1, 1, 1, 1, 4, 2, 0, 0, 0, n); }},
      {"ASSERT", "nodechip_tile_forward_fix8b", "tile_dim >= 0 && tile_dim < TENSOR_DIM_NUM",
       "tile_dim=-1 must in range [0, 4)",
       [](cmd_id_node_t *n) { nodechip_tile_forward_fix8b(kDataIn, kDataOut, 1, 1, 1, 1, -5, 2, 3, 3, 0, n); }},
      {"ASSERT_FS", "nodechip_tile_full", "input_dim <= 8", "none.",
       [&](cmd_id_node_t *n) { nodechip_tile_full(kDataIn, kDataBuf, kDataOut, nine, nine, 9, 0, 0, 0, n); }},
      {"ASSERT", "nodechip_tile_full_fix8b", "0", "none.",
       [&](cmd_id_node_t *n) {
         // Six axes with these counts reach a branch whose check is the constant 0.
         nodechip_tile_full_fix8b(kDataIn, kDataOut, kDataBuf, nullptr, shape, coeff, 6, 0, 0, 0, n);
       }},
      {"ASSERT", "nodechip_tile_dim4_fix8b", "input_dim == 4", "none.",
       [&](cmd_id_node_t *n) {
         // The four-axis 8-bit helper is given three axes.
         nodechip_tile_dim4_fix8b(kDataIn, kDataOut, kDataBuf, nullptr, shape, coeff, 3, 0, 0, 0, n);
       }},
      {"ASSERT", "nodechip_tile_dim4_fix8b", "in_store_mode != FW_STORE_MODE_2N", "none.",
       [&](cmd_id_node_t *n) {
         // Input store mode 1 is rejected. The output mode is 0.
         nodechip_tile_dim4_fix8b(kDataIn, kDataOut, kDataBuf, nullptr, shape, coeff, 4, 1, 0, 0, n);
       }},
      {"ASSERT", "nodechip_tile_dim4_fix8b", "out_store_mode != FW_STORE_MODE_2N", "none.",
       [&](cmd_id_node_t *n) {
         // Output store mode 1 is rejected. The input mode is 0.
         nodechip_tile_dim4_fix8b(kDataIn, kDataOut, kDataBuf, nullptr, shape, coeff, 4, 0, 1, 0, n);
       }},
  };
  for (const Bad &b : cases) {
    SCOPED_TRACE(b.condition);
    expect_assert(b.call, b.kind, "firmware/layers/", b.function, b.condition, b.info);
  }
}

}  // namespace
}  // namespace zv::test
