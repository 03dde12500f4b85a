// Pad as firmware code on the chip model, against a plain reference.
#include <cstring>
#include <string>
#include <vector>

#include "layers/data/data_rig.h"
#include "layers/data/pad.h"
#include "ref/data_ref.h"
#include "ref/permute_ref.h"

namespace zv::test {
namespace {

using ref::Bytes;
using ref::Shape;

// One float case: the input shape as n, c, h, w and, for each of those four axes, the number of
// elements added before and after it.
struct PadCase {
  const char *what;
  Shape shape;
  int pads[4][2];
};

// Only the fourth case is skipped below, and only for reflect: its n extent of 1 takes a pad of 1,
// and reflect needs every pad to stay below its extent. Symmetric still runs it, because 1 does
// not exceed 1.
const PadCase kPadCases[] = {
    {"one on every side of h and w", {1, 1, 3, 3}, {{0, 0}, {0, 0}, {1, 1}, {1, 1}}},
    {"every axis, uneven", {2, 3, 4, 5}, {{1, 0}, {0, 2}, {2, 1}, {1, 3}}},
    {"w of several items with c padded", {3, 2, 2, 4}, {{0, 0}, {1, 1}, {0, 0}, {2, 1}}},
    {"extents of 1 padded by 0 on one side", {1, 2, 1, 3}, {{0, 1}, {1, 0}, {0, 0}, {0, 2}}},
};

// Each extent grows by both of its pads. For example, (1, 1, 3, 3) padded by one on both sides of
// h and w becomes (1, 1, 5, 5).
Shape out_shape(const Shape &in, const int (*pads)[2]) {
  Shape o = in;
  for (int i = 0; i < 4; i++) o[i] += pads[i][0] + pads[i][1];
  return o;
}

// The expected offsets are bytes for 4-byte elements of the 5 x 5 output, so one row is 5 * 4 = 20
// bytes.
TEST(PadRegions, BordersStartPastThePaddedAxesBefore) {
  const int in[4] = {1, 1, 3, 3}, pads[4][2] = {{0, 0}, {0, 0}, {1, 1}, {1, 1}};
  pad_regions_t r;
  pad_regions_of(in, pads, 4, &r);
  // Output 5 x 5: h's before border at 0, after at row 4; w's at row 1.
  EXPECT_EQ(r.before[2], 0u);
  // h's after border is row 4, which starts at 4 * 4 * 5 = 80 bytes.
  EXPECT_EQ(r.after[2], 4u * 4 * 5);
  EXPECT_EQ(r.before[3], 4u * 5);
  // w's after border is the last column of row 1, at 20 + 4 * 4 = 36 bytes.
  EXPECT_EQ(r.after[3], 4u * 5 + 4 * 4);
}

TEST(Pad, FloatInEveryMode) {
  const float value = -2.5f;
  Bytes value_bytes(4);
  // The fill's raw bytes let the byte-level reference pad with exactly the float that the firmware
  // call receives.
  std::memcpy(value_bytes.data(), &value, 4);
  for (int mode = 0; mode < 4; mode++)
    for (const PadCase &k : kPadCases) {
      SCOPED_TRACE(std::string(k.what) + ", mode " + std::to_string(mode));
      // Mirrors reach at most the extent (reflect: below it).
      bool fits = true;
      // Each pad must fit its extent. Reflect (mode 1) needs it below the extent, symmetric (mode
      // 2) at most the extent. Constant and replicate take any pad.
      for (int a = 0; a < 4; a++)
        for (int s = 0; s < 2; s++)
          if (k.pads[a][s] > k.shape[a] - (mode == 1 ? 1 : 0)) fits = false;
      // Only the mirror modes drop a case that does not fit; constant and replicate run every
      // case.
      if ((mode == 1 || mode == 2) && !fits) continue;
      const Bytes in = pattern_bytes(ref::count_of(k.shape) * 4, 1);
      // The reference pads the same bytes as 4-byte elements and yields the whole expected output
      // image.
      const Bytes want = ref::pad(in, k.shape, k.pads, mode, value_bytes, 4);
      // For each seed the input is stored, the firmware call issues its commands on the node, and
      // the output bytes are compared with the reference afterwards.
      on_each_seed([&](FirmwareRig &rig) { put<u8>(rig, kDataIn, in); },
                   [&](cmd_id_node_t *node) {
                     nodechip_pad(kDataIn, kDataOut, k.shape[0], k.shape[1], k.shape[2], k.shape[3], k.pads, mode,
                                  value, node);
                   },
                   [&](FirmwareRig &rig) { EXPECT_TRUE(get<u8>(rig, kDataOut, want.size()) == want); });
    }
}

TEST(Pad, RowOrderOfTheMirrorModes) {
  // A (1, 1, 3, 3) tensor padded by one on every side of h and w: the rows
  // of the output come from input rows 1 0 1 2 1 (reflect), 0 0 1 2 2
  // (symmetric and replicate).
  const Shape shape = {1, 1, 3, 3};
  const int pads[4][2] = {{0, 0}, {0, 0}, {1, 1}, {1, 1}};
  std::vector<float> in(9);
  // Each element holds 10 * row + column, so an output value divided by 10 gives the input row it
  // came from. For example, in[7] = 21 comes from row 2.
  for (int i = 0; i < 9; i++) in[i] = float(10 * (i / 3) + i % 3);
  const int rows[3][5] = {{1, 0, 1, 2, 1}, {0, 0, 1, 2, 2}, {0, 0, 1, 2, 2}};
  for (int mode = 1; mode < 4; mode++) {
    LayerRunner rig;
    rig.chip().ddr.store(kDataIn, in.data(), 36);
    ASSERT_TRUE(
        rig.call([&](cmd_id_node_t *node) { nodechip_pad(kDataIn, kDataOut, 1, 1, 3, 3, pads, mode, 0.0f, node); }));
    std::vector<float> out(25);
    rig.chip().ddr.load(kDataOut, out.data(), 100);
    // Output column 2 is input column 1 because of the one-column before pad. Its value over 10 is
    // therefore the source row, checked against this mode's row of the table.
    for (int r = 0; r < 5; r++) EXPECT_EQ(int(out[r * 5 + 2]) / 10, rows[mode - 1][r]) << "mode " << mode << " row " << r;
  }
}

// With c = 0 the input has no elements, yet c grows by 1 + 1, h by 2 and w by 1. That gives a (2,
// 2, 3, 2) output of 24 floats, which every mode must fill with the constant because nothing
// exists to mirror.
TEST(Pad, EmptyInputFillsTheOutputWithTheConstant) {
  const int pads[4][2] = {{0, 0}, {1, 1}, {0, 2}, {1, 0}};
  const float value = 7.0f;
  for (int mode = 0; mode < 4; mode++) {
    LayerRunner rig;
    ASSERT_TRUE(
        rig.call([&](cmd_id_node_t *node) { nodechip_pad(kDataIn, kDataOut, 2, 0, 1, 1, pads, mode, value, node); }));
    std::vector<float> out(2 * 2 * 3 * 2);
    rig.chip().ddr.load(kDataOut, out.data(), out.size() * 4);
    for (float v : out) EXPECT_EQ(v, value);
  }
  // An empty output: nothing at all.
  const int none[4][2] = {};
  LayerRunner rig;
  ASSERT_TRUE(
      rig.call([&](cmd_id_node_t *node) { nodechip_pad(kDataIn, kDataOut, 2, 0, 1, 1, none, 0, value, node); }));
  // An empty output must leave the GDMA engine with no commands at all.
  EXPECT_TRUE(rig.chip().engines.gdma.commands().empty());
}

TEST(Pad, EightBitBetweenStoreModes) {
  struct Case {
    const char *what;
    Shape shape;
    int pads[4][2];
    int in_4n, out_4n, mode;
  };
  const Case cases[] = {
      {"1N to 1N, reflect", {2, 2, 3, 4}, {{1, 0}, {0, 1}, {1, 1}, {2, 1}}, 0, 0, 1},
      {"4N to 4N without batch padding: words", {6, 2, 3, 3}, {{0, 0}, {1, 0}, {1, 1}, {2, 2}}, 1, 1, 0},
      {"4N to 4N, replicate on words", {5, 3, 2, 2}, {{0, 0}, {1, 1}, {1, 0}, {1, 2}}, 1, 1, 3},
      {"4N to 4N with batch padding: through 1N", {3, 1, 2, 2}, {{1, 2}, {0, 0}, {1, 0}, {0, 1}}, 1, 1, 2},
      {"4N to 1N", {5, 2, 2, 3}, {{0, 1}, {1, 0}, {0, 0}, {1, 1}}, 1, 0, 3},
      {"1N to 4N", {3, 2, 2, 2}, {{0, 0}, {0, 0}, {1, 1}, {1, 1}}, 0, 1, 2},
  };
  // Only 0xa5 may reach the output, matching the one-byte fill given to the reference.
  const int value = 0x1a5;  // the low byte is used
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    const int n = k.shape[0];
    // Bytes per item, since each element here is one byte.
    const size_t len = ref::count_of(k.shape) / size_t(n);
    const Bytes plain = pattern_bytes(ref::count_of(k.shape), 2);
    // A 4N input is the plain image rearranged by ref::to_4n. The reference still pads the plain
    // image, so both store modes share one expected result.
    const Bytes in = k.in_4n ? ref::to_4n(plain, n, len, 0x44) : plain;
    const Bytes want = ref::pad(plain, k.shape, k.pads, k.mode, Bytes{0xa5}, 1);
    const Shape os = out_shape(k.shape, k.pads);
    const size_t out_len = ref::count_of(os) / size_t(os[0]);
    on_each_seed([&](FirmwareRig &rig) { put<u8>(rig, kDataIn, in); },
                 [&](cmd_id_node_t *node) {
                   nodechip_pad_fix8b(kDataIn, kDataOut, u8(k.in_4n), kDataBuf, u8(k.out_4n), kDataBuf2, n,
                                      k.shape[1], k.shape[2], k.shape[3], k.pads, k.mode, value, node);
                 },
                 [&](FirmwareRig &rig) {
                   // A 4N output spans the item count rounded up to four. For example, the 5 items
                   // of the replicate case read 8 * out_len bytes, which ref::from_4n turns back
                   // to plain order before the comparison.
                   const Bytes got =
                       k.out_4n
                           ? ref::from_4n(get<u8>(rig, kDataOut, (size_t(os[0]) + 3) / 4 * 4 * out_len), os[0], out_len)
                           : get<u8>(rig, kDataOut, want.size());
                   EXPECT_TRUE(got == want);
                 });
  }
}

// An unknown mode is refused before any command (no half-padded output),
// naming the mode and the four the pads take.
TEST(Pad, UnknownModeRefusedBeforeAnyCommand) {
  const int pads[4][2] = {{0, 0}, {0, 0}, {1, 1}, {1, 1}};
  struct Bad {
    const char *function;
    std::function<void(cmd_id_node_t *)> call;
  };
  const Bad cases[] = {
      {"nodechip_pad", [&](cmd_id_node_t *n) { nodechip_pad(kDataIn, kDataOut, 1, 1, 3, 3, pads, 4, 0.0f, n); }},
      {"nodechip_pad_fix8b_1N",
       [&](cmd_id_node_t *n) { nodechip_pad_fix8b_1N(kDataIn, kDataOut, 1, 1, 3, 3, pads, 4, 0, n); }},
      {"nodechip_pad_fix8b_4N",
       [&](cmd_id_node_t *n) { nodechip_pad_fix8b_4N(kDataIn, kDataOut, 1, 1, 3, 3, pads, 5, 0, n); }},
      // The 8-bit pad of a 4N input, before its 1N copy; of 4N to 4N words.
      {"nodechip_pad_fix8b_1N",
       [&](cmd_id_node_t *n) {
         // A 4N input padded into a 1N output goes through the 1N pad, so the refusal names
         // nodechip_pad_fix8b_1N.
         nodechip_pad_fix8b(kDataIn, kDataOut, 1, kDataBuf, 0, kDataBuf2, 4, 1, 3, 3, pads, 4, 0, n);
       }},
      {"nodechip_pad_fix8b_4N",
       [&](cmd_id_node_t *n) {
         // 4N to 4N without batch padding is padded as words, so mode -1 is refused by
         // nodechip_pad_fix8b_4N.
         nodechip_pad_fix8b(kDataIn, kDataOut, 1, kDataBuf, 1, kDataBuf2, 4, 1, 3, 3, pads, -1, 0, n);
       }},
  };
  for (const Bad &b : cases) {
    SCOPED_TRACE(b.function);
    FirmwareRig rig;
    FwOutcome out = rig.run_layer(b.call);
    // The 8-bit pad's line of its parameters comes first.
    if (out.uart.rfind("N = ", 0) == 0) out.uart = out.uart.substr(out.uart.find('\n') + 1);
    // Finds which rejected mode this call printed. The texts for -1 and 5 are searched first, and
    // 4 is what remains.
    const std::string mode = out.uart.find("pad_mode = -1") != std::string::npos ? "-1"
                             : out.uart.find("pad_mode = 5") != std::string::npos ? "5" : "4";
    EXPECT_TRUE(stopped_on(out, "ASSERT_FS", "firmware/layers/", b.function, "0",
                           "pad_mode = " + mode + ", must be 0 (constant), 1 (reflect), 2 (symmetric) or 3 (replicate)"));
    // The refusal must come before any GDMA command is issued.
    EXPECT_TRUE(rig.chip().engines.gdma.commands().empty()) << "a command was issued";
  }
  // The 8-bit pad prints its parameters on every call.
  FirmwareRig rig;
  // A valid call with mode 0 must finish clean and still print its parameter line.
  const FwOutcome out = rig.run_layer([&](cmd_id_node_t *n) {
    nodechip_pad_fix8b(kDataIn, kDataOut, 0, kDataBuf, 0, kDataBuf2, 1, 1, 3, 3, pads, 0, 0, n);
  });
  ASSERT_TRUE(ran_clean(out));
  EXPECT_NE(out.uart.find("N = 1    C = 1    H = 3    W = 3    type = 0    pad N = (0 0)    pad C = (0 0)    "
                          "pad H = (1 1)    pad W = (1 1)    \n"),
            std::string::npos)
      << out.uart;
}

}  // namespace
}  // namespace zv::test
