// The tensor moves and local layers of a local group that the other API 111
// suites leave out, each run through API 111 on the three deferred seeds
// with the race checker and on the ARM image, against tests/ref/.
//
// Every move type and local layer type beside the test that runs it through
// API 111 (F: tests/runtime/api/fullnet_api_test.cpp; L: this file):
//
//   move                      test
//   0  LD_INPUT_NEURON        F every local group
//   1  ST_OUTPUT_NEURON       F every local group
//   2  LD_ITM_NEURON          F GlobalGroupsFeedALocalGroupThroughIntermediateTensors
//   3  ST_ITM_NEURON          F TwoLocalGroupsThroughAnIntermediateTensor, EightBitSlicesLoadPacked...
//   4  LD_COEFF               F ConvolutionCutAlongH..., LocalLayersAgainstTheirReferences (scale)
//   5  LD_COEFF_NEURON        L CoefficientNeuronLoadsFloatAndPackedBytes
//   6  LD_COEFF_WINOGRAD      L WinogradCoefficientLoadFeedsTheEightBitConvolution, RecordChecksAnswer1009
//   7  MV_ITM_NEURON          F GlobalMovesOfALocalGroup
//   8  MV_OUTPUT_NEURON       F GlobalMovesOfALocalGroup
//   9  MV_ITM_EXTEND_NEURON   F GlobalMovesOfALocalGroup
//   10 ST_ITM_EXTEND_NEURON   L ExtendStoreIntoAChannelWindow
//   11 LD_G2L2                F GlobalMovesOfALocalGroup; L LocalLayers... (lut table)
//
//   local layer               test
//   0  conv                   F ConvolutionCutAlongHEqualsTheWholeHeightAndTheGlobalLayer
//   1  pooling                F PoolingCutAlongHEqualsTheWholeHeightAndTheGlobalLayer
//   2  lrn                    L LocalLayersAgainstTheirReferences (float, 8-bit signed and unsigned), EightBitLrnWindowsPastOneShift
//   7  concat                 F LocalLayersAgainstTheirReferences
//   8  batchnorm              F LocalLayersAgainstTheirReferences
//   9  scale                  F LocalLayersAgainstTheirReferences
//   10 eltwise                F LocalLayersAgainstTheirReferences; L the same (8-bit)
//   11 prelu                  F LocalLayersAgainstTheirReferences
//   14 normalize              L LocalLayersAgainstTheirReferences (float, 8-bit)
//   15 reorg                  F LocalLayersAgainstTheirReferences
//   22 deconv                 L LocalLayersAgainstTheirReferences (float, 8-bit)
//   24 mulshift               L LocalLayersAgainstTheirReferences (8-bit), RecordChecksAnswer1009
//   26 pad                    F LocalLayersAgainstTheirReferences
//   28 tile                   F LocalLayersAgainstTheirReferences
//   29 select                 F LocalLayersAgainstTheirReferences
//   31 broadcast_binary       F LocalLayersAgainstTheirReferences
//   32 const_binary           F LocalGroupPipelinesBatchSlicesThroughThreeStages
//   33 eltwise_binary         F TwoLocalGroupsThroughAnIntermediateTensor
//   34 biasadd                F TwoLocalGroupsThroughAnIntermediateTensor
//   35 active                 F LocalLayersAgainstTheirReferences
//   50 reduce_full            F LocalLayersAgainstTheirReferences
//   51 stride_slice           F LocalLayersAgainstTheirReferences; L LocalLayersAgainstTheirReferences (8-bit)
//   66 upsample               F TwoLocalGroupsThroughAnIntermediateTensor; L LocalLayersAgainstTheirReferences (float by 8, 9, 12)
//   74 dtype_convert          F LocalLayersAgainstTheirReferences
//   106 lut                   L LocalLayersAgainstTheirReferences (8-bit indices)
//   108 arith_shift           L LocalLayersAgainstTheirReferences (constant, per-channel, per-element), RecordChecksAnswer1009
//
// The same layers in groups of several slices, each layer's output read by a
// later layer of the slice (L: LocalLayersInSeveralBatchSlices and
// LocalLayersInSeveralRowSlices; F: LocalLayersInSeveralSlicesAgainstTheirReferences),
// in batch slices / in row slices:
//
//   0  conv                   L float, 8-bit, 8-bit depthwise / the same, float and 8-bit depthwise in slices wholly
//                             in the padding (RowSlicesWhollyInThePadding); L ConvolutionSecondOutputReadByALaterLayer
//   1  pooling                L float, 8-bit / float, 8-bit
//   2  lrn                    L float, 8-bit signed and unsigned / the same
//   7  concat                 L float, 8-bit; F float / L float, 8-bit, with a padded window before a pooling; F float
//   8  batchnorm              F float / F float
//   9  scale                  F float / F float
//   10 eltwise                F float; L 8-bit / F float; L 8-bit
//   11 prelu                  F float / F float
//   14 normalize              L float, 8-bit / L float per position, 8-bit
//   15 reorg                  F space to depth; L depth to space, float and 8-bit / L depth to space (space to depth refused)
//   22 deconv                 L float, 8-bit / L float, 8-bit, stride 2, transposed pads of 6, 9 and 15
//                             (DeconvolutionRowSlicesUnderTransposedPadsToTheField)
//   24 mulshift               L 8-bit / L 8-bit
//   26 pad                    L float, 8-bit; F float / L along h and w, float and 8-bit
//   28 tile                   L float, 8-bit; F float / L along c and w, float and 8-bit
//   29 select                 F float / F float
//   31 broadcast_binary       F float / -
//   32 const_binary           L float / L float (and the float reader of every case)
//   33 eltwise_binary         L float, the sum of a strided slice and an input / L float
//   34 biasadd                L float / L float
//   35 active                 L float; F float / L float; F float
//   50 reduce_full            L sum over w and over h; F float / L sum over w; F float
//   51 stride_slice           L float, 8-bit (n masked, n ended at N); F float / L float, 8-bit; F float
//   66 upsample               L float, 8-bit / L float, 8-bit
//   74 dtype_convert          L 8-bit to float; F float to 8-bit / the same
//   106 lut                   L 8-bit indices / the same
//   108 arith_shift           L constant, per-channel, per-element / the same
//
// Refused in slices (WhatSlicesCannotComputeIsRefused): a strided slice, pad
// or tile along n in batch slices; a tile along h, a sum over h and a space
// to depth reorg in row slices. Mirrored pads past the input
// (MirroredPadsPastTheInputAreRefused).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "api_checks.h"
#include "bd_rig.h"
#include "card.h"
#include "fw_test.h"
#include "interp/fullnet.h"
#include "local_group_rig.h"
#include "net_writer.h"
#include "ref/arrange_ref.h"
#include "ref/conv_ref.h"
#include "ref/deconv_ref.h"
#include "ref/fix8b_ref.h"
#include "ref/data_ref.h"
#include "ref/permute_ref.h"
#include "ref/norm_ref.h"
#include "ref/pool_ref.h"
#include "runtime/regs.h"

namespace zv::test {
namespace {

using host::Card;
using namespace net;
using namespace net::card_areas;
using namespace local_rig;
using Bytes = std::vector<uint8_t>;
using ref::conv::T4;
namespace fr = ref::fix8b;

constexpr uint32_t kFp32 = 0, kInt8 = 2;
// Local addresses (lane 0 and up): inputs, a second input, coefficients,
// the output and a buffer.
constexpr uint32_t kLocalIn = 0, kLocalIn2 = 0x10000, kLocalCoeff = 0x30000, kLocalOut = 0x40000,
                   kLocalBuf = 0x50000;
constexpr uint32_t kOutId = 9;
constexpr uint32_t kLutL2 = 0x200000;  // the lookup table's L2 SRAM offset

// A net input: its id, shape, data size and 1N bytes.
struct NetInput {
  uint32_t id;
  std::vector<uint32_t> shape;
  uint32_t dsize;
  Bytes bytes;
};

enum class Compare { Exact, FloatNear, ByteWithinOne };

struct NetCase {
  std::string what;
  std::vector<NetInput> inputs;
  Bytes coeff;  // at the coefficient base
  Group group;  // one local group writing net output kOutId
  Bytes want;   // the output bytes (floats, or 1N bytes); 0xee where nothing is written
  Compare compare;
  std::vector<uint32_t> out_shape;
  double tol = 0;  // relative, for FloatNear
  // The output slice's bytes in each lane: when set, a guard behind it in
  // every lane must stay as it was.
  uint32_t out_lane_bytes = 0;
  uint32_t out_id = kOutId;  // the net output the store writes
};

constexpr size_t kLaneGuard = 64;
constexpr uint8_t kLaneGuardByte = 0x5a;

T4 tensor_of(const std::vector<float> &f, int n, int c, int h, int w) {
  T4 t(n, c, h, w);
  for (size_t i = 0; i < f.size(); i++) t.v[i] = f[i];
  return t;
}
// Values on a grid of quarters, spread over [lo, lo + 15).
std::vector<float> ramp(size_t count, float lo, unsigned seed = 0) {
  std::vector<float> v(count);
  for (size_t i = 0; i < count; i++) v[i] = lo + 0.25f * float((i * 7 + seed * 13) % 61);
  return v;
}

T4 bytes_as(const Bytes &b, int n, int c, int h, int w, bool is_signed) {
  T4 t(n, c, h, w);
  for (size_t i = 0; i < b.size(); i++) t.v[i] = double(fr::value8(b[i], is_signed));
  return t;
}

// A local group over the whole batch in one slot: loads, the layer, the store.
Group one_layer_group(const std::vector<uint32_t> &inputs, uint32_t n, const std::vector<Item> &loads, const Words &layer_words,
                      uint32_t out_dsize) {
  Group g;
  g.inputs = inputs;
  g.n_slice = n;
  g.steps = {{{}, loads}, {{{0, layer_words}}, {}}, {{}, {{0, move(ST_OUTPUT_NEURON, st_output(kLocalOut, kOutId, out_dsize))}}}};
  return g;
}

std::optional<host::Answer> send_case(Card &card, const NetCase &c) {
  RunMessage m;
  std::vector<uint32_t> ids;
  for (size_t i = 0; i < c.inputs.size(); i++) {
    const NetInput &in = c.inputs[i];
    const uint64_t addr = kIn + 0x100000 * i;
    card.write(addr, in.bytes.data(), in.bytes.size());
    m.inputs.push_back(IoInput{addr, in.dsize == kInt8 ? addr + 0x80000 : 0, in.dsize, in.shape, 0});
    m.has_4n_addr = m.has_4n_addr || in.dsize == kInt8;
    ids.push_back(in.id);
  }
  if (!c.coeff.empty()) card.write(kCoeff, c.coeff.data(), c.coeff.size());
  const Words desc = description(ids, {c.out_id}, {c.group});
  card.write(kDesc, desc.raw().data(), desc.raw().size());
  use_one_output_run(m, desc);
  const Bytes canary(c.want.size() + 16, 0xee);
  card.write(kOut, canary.data(), canary.size());
  if (c.out_lane_bytes != 0) {
    const Bytes guard(kLaneGuard, kLaneGuardByte);
    for (uint32_t l = 0; l < NPU_NUM; l++) card.write(lane(l, kLocalOut + c.out_lane_bytes), guard.data(), guard.size());
  }
  return card.send(111, run_payload(m));
}

void expect_output(Card &card, const NetCase &c) {
  const Bytes got = card.read(kOut, c.want.size());
  size_t bad = 0;
  if (c.compare == Compare::FloatNear) {
    const std::vector<float> g = values_of<float>(got), w = values_of<float>(c.want);
    for (size_t i = 0; i < w.size(); i++)
      if (!(std::fabs(g[i] - w[i]) <= c.tol * std::max(1.0f, std::fabs(w[i]))) && bad++ < 5)
        ADD_FAILURE() << "element " << i << ": " << g[i] << ", want " << w[i];
  } else {
    for (size_t i = 0; i < c.want.size(); i++) {
      const int diff = int(int8_t(got[i])) - int(int8_t(c.want[i]));
      const bool ok = c.compare == Compare::Exact ? got[i] == c.want[i]
                                                   : std::abs(diff) <= 1 || std::abs(int(got[i]) - int(c.want[i])) <= 1;
      if (!ok && bad++ < 5) ADD_FAILURE() << "byte " << i << ": " << int(got[i]) << ", want " << int(c.want[i]);
    }
  }
  EXPECT_EQ(bad, 0u);
  EXPECT_EQ(card.read(kOut + c.want.size(), 16), Bytes(16, 0xee)) << "written past the output";
  for (uint32_t l = 0; c.out_lane_bytes != 0 && l < NPU_NUM; l++)
    EXPECT_EQ(card.read(lane(l, kLocalOut + c.out_lane_bytes), kLaneGuard), Bytes(kLaneGuard, kLaneGuardByte))
        << "lane " << l << ": written past the output slice";
  std::vector<uint32_t> shape_rec = {uint32_t(c.out_shape.size())};
  shape_rec.insert(shape_rec.end(), c.out_shape.begin(), c.out_shape.end());
  EXPECT_EQ(values_of<uint32_t>(card.read(kShapes, 4 * shape_rec.size())), shape_rec);
}

void run_cases(const std::vector<NetCase> &cases) {
  for_each_api_card([&](host::Card &card) {
    for (const NetCase &c : cases) {
      SCOPED_TRACE(c.what);
      auto a = send_case(card, c);
      ASSERT_TRUE(a.has_value()) << "no answer";  // a card that stopped answering serves no further case
      const ::testing::AssertionResult ok = AnswerOk(card, a);
      EXPECT_TRUE(ok);
      if (ok) expect_output(card, c);
    }
  });
}

// ---- Moves ----

// The coefficient-neuron load record: a tensor of the coefficient region
// read whole-height into local memory and registered as `id`.
Record ld_coeff_neuron(uint64_t offset, uint32_t local, uint32_t C, uint32_t H, uint32_t W, uint32_t dsize,
                       uint32_t register_n, uint32_t id, uint8_t once = 0, uint8_t single_batch = 0) {
  return record<ld_coeff_neuron_rec_t>([&](auto &r) {
    r.offset = offset; r.local_addr = local; r.W = W; r.C = C; r.row_step = 0; r.pad_top = 0; r.H = H;
    r.window_rows = H; r.once = once; r.single_batch = single_batch; r.data_size = dsize;
    r.batch_to_register = register_n; r.id = id;
  });
}

// The extend store record: 32-bit channel fields.
Record st_extend(uint64_t offset, uint32_t local, uint32_t id, uint32_t dst_channels, uint32_t channel_offset,
                 uint32_t container, uint32_t dsize) {
  return record<st_itm_extend_neuron_rec_t>([&](auto &r) {
    r.offset = offset; r.local_addr = local; r.id = id; r.dst_channels = dst_channels;
    r.channel_offset = channel_offset; r.container_id = container; r.data_size = dsize;
  });
}

// Item n of an N x C x HW tensor widened into channels [off, off + C) of
// dst channels, the other channels left as `untouched`.
template <class T>
std::vector<T> in_channel_window(const std::vector<T> &in, uint32_t N, uint32_t C, uint32_t HW, uint32_t dst,
                                 uint32_t off, T untouched) {
  std::vector<T> out(size_t(N) * dst * HW, untouched);
  for (uint32_t n = 0; n < N; n++)
    for (uint32_t c = 0; c < C; c++)
      for (uint32_t i = 0; i < HW; i++) out[(size_t(n) * dst + off + c) * HW + i] = in[(size_t(n) * C + c) * HW + i];
  return out;
}

TEST(LocalPathsApi, CoefficientNeuronLoadsFloatAndPackedBytes) {
  // A tensor of the coefficient region loaded as a neuron slice and stored
  // into the net output: float in two slots of two items, and 8-bit bytes
  // packed four to a word (five items: a group of four and one of one). The
  // net input, a group input never loaded, gives the run its batch.
  std::vector<NetCase> cases;
  const uint32_t C = 3, H = 4, W = 8;  // planes of 32 elements: the local layouts agree
  {
    const uint32_t N = 4;
    const std::vector<float> v = ramp(N * C * H * W, -6.0f);
    NetCase c{"float, two slots", {{1, {N, 1, 1, 1}, kFp32, Bytes(N * 4, 0)}}, bytes_of(v), {}, bytes_of(v),
              Compare::Exact, {N, C, H, W}};
    c.group.inputs = {1};  // the batch of the run
    c.group.n_slice = 2;
    c.group.steps = {{{}, {{0, move(LD_COEFF_NEURON, ld_coeff_neuron(0, kLocalIn, C, H, W, kFp32, N, kOutId))}}},
                     {{}, {{0, move(ST_OUTPUT_NEURON, st_output(kLocalIn, kOutId, kFp32))}}}};
    cases.push_back(c);
  }
  {
    const uint32_t N = 5;
    const Bytes v = byte_ramp(N * C * H * W);
    NetCase c{"8-bit, five items: four packed and one", {{1, {N, 1, 1, 1}, kFp32, Bytes(N * 4, 0)}}, v, {}, v,
              Compare::Exact, {N, C, H, W}};
    c.group.inputs = {1};  // the batch of the run
    c.group.n_slice = N;
    c.group.steps = {{{}, {{0, move(LD_COEFF_NEURON, ld_coeff_neuron(0, kLocalIn, C, H, W, kInt8, N, kOutId))}}},
                     {{}, {{0, move(ST_OUTPUT_NEURON, st_output(kLocalIn, kOutId, kInt8))}}}};
    cases.push_back(c);
  }
  {
    // Item 0 alone for every slot (the single-batch flag): each slot stores
    // item 0 at its own position.
    const uint32_t N = 3;
    const std::vector<float> v = ramp(N * C * H * W, -2.0f, 5);
    std::vector<float> want;
    for (uint32_t n = 0; n < N; n++) want.insert(want.end(), v.begin(), v.begin() + C * H * W);
    NetCase c{"float, item 0 for each slot", {{1, {N, 1, 1, 1}, kFp32, Bytes(N * 4, 0)}}, bytes_of(v), {},
              bytes_of(want), Compare::Exact, {N, C, H, W}};
    c.group.inputs = {1};  // the batch of the run
    c.group.n_slice = 1;
    c.group.steps = {{{}, {{0, move(LD_COEFF_NEURON, ld_coeff_neuron(0, kLocalIn, C, H, W, kFp32, 1, kOutId, 0, 1))}}},
                     {{}, {{0, move(ST_OUTPUT_NEURON, st_output(kLocalIn, kOutId, kFp32))}}}};
    cases.push_back(c);
  }
  run_cases(cases);
}

TEST(LocalPathsApi, ExtendStoreIntoAChannelWindow) {
  // Net input 1 stored by the extend move into channels [2, 2 + C) of the
  // net output (the container, 32-bit channel fields) and net input 2 into
  // its channels [0, 2): float in two slots, 8-bit bytes unpacked from the
  // 4N words. (A window alone, the container's other channels unwritten, is
  // refused: DeviceCheckCover.)
  const uint32_t C = 3, C2 = 2, H = 2, W = 5, HW = H * W, dst = C + C2, off = C2;
  auto group_of = [&](uint32_t n_slice, uint32_t ds) {
    Group g;
    g.inputs = {1, 2};
    g.n_slice = n_slice;
    g.steps = {{{}, {{0, move(LD_INPUT_NEURON, ld_input(kLocalIn, 1, ds))},
                     {0, move(LD_INPUT_NEURON, ld_input(kLocalIn2, 2, ds))}}},
               {{}, {{0, move(ST_ITM_EXTEND_NEURON, st_extend(0, kLocalIn, 1, dst, off, kOutId, ds))},
                     {0, move(ST_ITM_EXTEND_NEURON, st_extend(0, kLocalIn2, 2, dst, 0, kOutId, ds))}}}};
    return g;
  };
  // The two windows of the container: input 2's channels, then input 1's.
  auto both = [&](const auto &a, const auto &b, uint32_t N) {
    auto out = in_channel_window(a, N, C, HW, dst, off, a[0]);
    const auto low = in_channel_window(b, N, C2, HW, dst, 0, b[0]);
    for (uint32_t n = 0; n < N; n++)
      for (uint32_t i = 0; i < C2 * HW; i++) out[size_t(n) * dst * HW + i] = low[size_t(n) * dst * HW + i];
    return out;
  };
  std::vector<NetCase> cases;
  {
    const uint32_t N = 4;
    const std::vector<float> v = ramp(N * C * HW, -3.0f), u = ramp(N * C2 * HW, 1.0f, 5);
    NetCase c{"float", {{1, {N, C, H, W}, kFp32, bytes_of(v)}, {2, {N, C2, H, W}, kFp32, bytes_of(u)}}, {}, {},
              bytes_of(both(v, u, N)), Compare::Exact, {N, dst, H, W}};
    c.group = group_of(2, kFp32);
    cases.push_back(c);
  }
  {
    const uint32_t N = 5;
    const Bytes v = byte_ramp(N * C * HW), u = byte_ramp(N * C2 * HW, 53, 9);
    NetCase c{"8-bit", {{1, {N, C, H, W}, kInt8, v}, {2, {N, C2, H, W}, kInt8, u}}, {}, {}, both(v, u, N),
              Compare::Exact, {N, dst, H, W}};
    c.group = group_of(N, kInt8);
    cases.push_back(c);
  }
  run_cases(cases);
}

// The Winograd coefficient load record.
Record ld_winograd(uint32_t local, uint32_t n, uint32_t C, uint32_t H, uint32_t W, uint8_t winograd_coeff,
                   uint8_t groups, uint32_t dsize) {
  return record<ld_coeff_winograd_rec_t>([&](auto &r) {
    r.offset = 0; r.local_addr = local; r.C = C; r.n = n; r.h_w = H << 24 | W; r.once = 0;
    r.winograd_coeff = winograd_coeff; r.groups = groups; r.data_size = dsize;
  });
}

TEST(LocalPathsApi, WinogradCoefficientLoadFeedsTheEightBitConvolution) {
  // Transformed 3x3 weights (16 bytes per group of four input channels, the
  // four channels innermost) loaded by the Winograd move, one lane per output
  // channel, and 16-bit biases by a coefficient load, into the 8-bit
  // Winograd convolution (padding 1, signed data, shift 4). Weights are
  // multiples of 4, so the transformed ones are integers.
  const int N = 5, IC = 3, OC = 2, H = 6, W = 6, shift = 4;
  const std::vector<uint32_t> s = {uint32_t(N), IC, H, W};
  Bytes q(count_of(s));
  for (size_t i = 0; i < q.size(); i++) q[i] = uint8_t(int8_t(int(i * 37 % 121) - 60));
  const T4 in = bytes_as(q, N, IC, H, W, true);
  T4 g(OC, IC, 3, 3);
  for (size_t i = 0; i < g.v.size(); i++) g.v[i] = 4.0 * double(int(i * 5 % 3) - 1);
  const std::vector<double> bias = {300.0, -451.0};
  const uint32_t per_lane = (IC + 3) / 4 * 64;
  Bytes coeff(0x1000 + 2 * OC, 0);
  for (int o = 0; o < OC; o++) {
    for (int i = 0; i < IC; i++) {
      double gk[3][3];
      for (int r = 0; r < 3; r++)
        for (int c = 0; c < 3; c++) gk[r][c] = g.at(o, i, r, c);
      const std::vector<double> u = ref::conv::winograd_weights(gk);
      for (int j = 0; j < 16; j++) coeff[o * per_lane + ((i / 4) * 16 + j) * 4 + i % 4] = uint8_t(int8_t(u[j]));
    }
    const int16_t b = int16_t(bias[o]);
    std::memcpy(&coeff[0x1000 + 2 * o], &b, 2);
  }
  ref::conv::Window p;
  p.kh = p.kw = 3;
  p.pad_t = p.pad_b = p.pad_l = p.pad_r = 1;
  T4 want = ref::conv::convolution(in, g, bias, 1, p);
  for (auto &v : want.v) v = double(ref::conv::finish(int64_t(v), shift, false, 8, true));
  const Record conv = record<conv_param_t>([&](auto &r) {
    r.output_c = OC; r.input_c = IC; r.groups = 1; r.kw = 3; r.kh = 3; r.dh = 1; r.dw = 1; r.pad_h = 1;
    r.pad_h_after = 1; r.pad_w = 1; r.pad_w_after = 1; r.stride_h = 1; r.stride_w = 1; r.bias_mode = 1;
    r.use_winograd = 1; r.second_output_id = kOutId; r.fix8b_opt[0] = shift; r.fix8b_opt[1] = 1; r.fix8b_opt[2] = 1;
    r.fix8b_opt[3] = 1;
  });
  const std::vector<Item> l = {
      {0, move(LD_INPUT_NEURON, ld_input(kLocalIn, 1, kInt8))},
      {0, move(LD_COEFF_WINOGRAD, ld_winograd(kLocalCoeff, 1, OC, 1, per_lane, 1, 1, kInt8))},
      {0, move(LD_COEFF, record<ld_coeff_rec_t>([&](auto &r) {
          r.offset = 0x1000; r.local_addr = kLocalCoeff + 0x1000; r.C = OC; r.N = 1u; r.W = 1; r.H = 1u; r.once = 1;
          r.shape_mode = 2; r.elem_selector = 1;
        }).resized(28))}};
  run_cases({{"8-bit Winograd 3x3, padding 1",
              {{1, s, kInt8, q}},
              coeff,
              one_layer_group({1}, N, l,
                              layer(DYNAMIC_LAYER_CONV, kInt8, conv,
                                    {1u << 16 | kOutId, kLocalIn, kLocalCoeff, kLocalCoeff + 0x1000, kLocalOut}),
                              kInt8),
              bytes_from(want),
              Compare::Exact,
              {uint32_t(N), OC, H, W}}});
}

// ---- Local layers ----

// Loads of net inputs 1 (and 3) at kLocalIn (kLocalIn2), per-channel float
// coefficients at kLocalCoeff + 0x1000 k.
std::vector<Item> loads(uint32_t dsize, bool second = false, std::vector<size_t> coeff_channels = {}) {
  std::vector<Item> l = {{0, move(LD_INPUT_NEURON, ld_input(kLocalIn, 1, dsize))}};
  if (second) l.push_back({0, move(LD_INPUT_NEURON, ld_input(kLocalIn2, 3, dsize))});
  for (size_t k = 0; k < coeff_channels.size(); k++)
    l.push_back({0, move(LD_COEFF, record<ld_coeff_rec_t>([&](auto &r) {
        r.offset = 0x1000 * k; r.local_addr = kLocalCoeff + 0x1000 * uint32_t(k); r.C = uint32_t(coeff_channels[k]);
        r.N = 1u; r.W = 1; r.H = 1u; r.once = 1; r.shape_mode = 2;
      }).resized(28))});
  return l;
}


NetCase lrn_case(bool fix8b, uint8_t is_signed, int N8 = 5, int size = 3, int C = 6) {
  const int N = fix8b ? N8 : 2, H = 2, W = 3;
  const float alpha = 0.25f, beta = 0.75f, k = 1.0f, in_scale = 0.125f, out_scale = 16.0f;
  const Record rec = record<lrn_param_t>([&](auto &r) {
    r.alpha = alpha; r.beta = beta; r.k = k; r.lrn_size = size; r.fix8b_opt0 = is_signed; r.fix8b_f0 = in_scale;
    r.fix8b_f1 = out_scale;
  });
  const Words l = layer(DYNAMIC_LAYER_LRN, fix8b ? kInt8 : kFp32, rec, {1u << 16 | kOutId, kLocalIn, kLocalOut, kLocalBuf});
  const std::vector<uint32_t> s = {uint32_t(N), uint32_t(C), H, W};
  if (!fix8b) {
    const std::vector<float> x = ramp(count_of(s), -4.0f);
    NetCase c{"lrn, float", {{1, s, kFp32, bytes_of(x)}}, {}, one_layer_group({1}, N, loads(kFp32), l, kFp32),
              floats_of(ref::norm::lrn(tensor_of(x, N, C, H, W), alpha, size, beta, k)), Compare::FloatNear, s, 1e-3};
    return c;
  }
  // Record byte 17: the data's sign.
  const Bytes q = byte_ramp(count_of(s), 53, 7);
  T4 x = bytes_as(q, N, C, H, W, is_signed);
  for (auto &v : x.v) v *= in_scale;
  T4 want = ref::norm::lrn(x, alpha, size, beta, k);
  for (auto &v : want.v) v = ref::norm::to_8bit(v * out_scale, is_signed);
  return {std::string("lrn, 8-bit, ") + (is_signed ? "signed" : "unsigned") + ", size " + std::to_string(size) + " over " +
              std::to_string(C) + " channels",
          {{1, s, kInt8, q}},
          {},
          one_layer_group({1}, N, loads(kInt8), l, kInt8), bytes_from(want), Compare::ByteWithinOne, s};
}

NetCase normalize_case(bool across, bool shared, bool relu) {
  const int N = 2, C = 5, H = 3, W = 3;
  const float eps = 1e-3f, shared_scale = 1.5f;
  const std::vector<uint32_t> s = {uint32_t(N), C, H, W};
  const std::vector<float> x = ramp(count_of(s), -7.0f, 3);
  const std::vector<float> scale = {0.5f, 2.0f, -1.0f, 1.25f, 3.0f};
  const Record rec = record<normalize_param_t>([&](auto &r) {
    r.norm_arg0 = eps; r.norm_arg1 = shared_scale; r.norm_flag = across; r.channel_shared = shared; r.norm_opt = relu;
  });
  std::vector<uint32_t> words = {1u << 16 | kOutId, kLocalIn};
  if (!shared) words.push_back(kLocalCoeff);
  words.insert(words.end(), {kLocalOut, kLocalBuf});
  std::vector<double> sc = shared ? std::vector<double>{shared_scale} : std::vector<double>(scale.begin(), scale.end());
  return {std::string("normalize, float") + (across ? ", across the item" : ", per position") +
              (shared ? ", shared scale" : ", per-channel scales") + (relu ? ", ReLU" : ""),
          {{1, s, kFp32, bytes_of(x)}},
          bytes_of(scale),
          one_layer_group({1}, N, loads(kFp32, false, shared ? std::vector<size_t>{} : std::vector<size_t>{C}),
                          layer(DYNAMIC_LAYER_NORMALIZE, kFp32, rec, words), kFp32),
          floats_of(ref::norm::normalize(tensor_of(x, N, C, H, W), across, eps, sc, relu)),
          Compare::FloatNear,
          s,
          1e-4};
}

NetCase normalize_fix8b_case(bool is_signed, int N = 5) {
  const int C = 4, H = 2, W = 3;
  const float eps = 1e-3f, shared = 100.0f;
  const std::vector<uint32_t> s = {uint32_t(N), C, H, W};
  const Bytes q = byte_ramp(count_of(s), 29, 5);
  // Per position, one shared scale; ReLU for unsigned data.
  const Record rec = record<normalize_param_t>([&](auto &r) {
    r.norm_arg0 = eps; r.norm_arg1 = shared; r.norm_flag = 0; r.channel_shared = 1; r.norm_opt = !is_signed;
    r.fix8b_opt[0] = is_signed; r.fix8b_opt[1] = is_signed;
  });
  T4 want = ref::norm::normalize(bytes_as(q, N, C, H, W, is_signed), false, eps, {shared}, !is_signed);
  for (auto &v : want.v) v = ref::norm::to_8bit(v, is_signed);
  return {std::string("normalize, 8-bit, ") + (is_signed ? "signed" : "unsigned with ReLU"),
          {{1, s, kInt8, q}},
          {},
          one_layer_group({1}, N, loads(kInt8),
                          layer(DYNAMIC_LAYER_NORMALIZE, kInt8, rec, {1u << 16 | kOutId, kLocalIn, kLocalOut, kLocalBuf}),
                          kInt8),
          bytes_from(want),
          Compare::ByteWithinOne,
          s};
}

NetCase mulshift_case(bool in_signed, bool out_signed, int multiplier, int rshift, int N = 6) {
  const int C = 3, H = 2, W = 4;
  const std::vector<uint32_t> s = {uint32_t(N), C, H, W};
  const Bytes q = byte_ramp(count_of(s), 41, 3);
  const Record rec = record<mulshift_param_t>([&](auto &r) {
    r.multiplier = uint32_t(multiplier); r.shift = uint32_t(rshift); r.fix8b_opt[0] = in_signed;
    r.fix8b_opt[1] = out_signed;
  });
  std::vector<uint32_t> words = {1u << 16 | kOutId, kLocalIn, kLocalOut};
  if (in_signed && !out_signed) words.push_back(kLocalBuf);
  Bytes want(q.size());
  for (size_t i = 0; i < q.size(); i++)
    want[i] = fr::byte_of(fr::sat(fr::rshift_round(fr::value8(q[i], in_signed) * multiplier, rshift), 8, out_signed));
  return {"mulshift, " + std::string(in_signed ? "signed" : "unsigned") + " to " + (out_signed ? "signed" : "unsigned") +
              ", x" + std::to_string(multiplier) + " >> " + std::to_string(rshift),
          {{1, s, kInt8, q}},
          {},
          one_layer_group({1}, N, loads(kInt8), layer(DYNAMIC_LAYER_MULSHIFT, kInt8, rec, words), kInt8),
          want,
          Compare::Exact,
          s};
}

NetCase arith_shift_case(int type, int kind, bool is_signed, int N = 5) {
  // kind 0: the record's count g; kind 1: one count per channel, loaded as
  // an 8-bit coefficient (the layer then declares 16-bit data); kind 2: one
  // count per element from net input 3.
  const int C = 3, H = 2, W = 4, g = 3;
  const std::vector<uint32_t> s = {uint32_t(N), C, H, W};
  const Bytes q = byte_ramp(count_of(s), 23, 9);
  Bytes counts(kind == 1 ? C : q.size());
  for (size_t i = 0; i < counts.size(); i++) counts[i] = uint8_t((i * 3 + 1) % 5);
  const Record rec = record<arith_shift_param_t>([&](auto &r) {
    r.shift_arg0 = is_signed; r.shift_arg1 = uint32_t(type); r.shift_arg2 = uint32_t(g); r.shift_mode = uint32_t(kind);
  });
  Bytes want(q.size());
  for (size_t i = 0; i < q.size(); i++) {
    const int gi = kind == 0 ? g : kind == 1 ? int(counts[(i / (H * W)) % C]) : int(counts[i]);
    const int count = type == 0 ? gi : type == 1 ? -gi : 1 - gi;
    fr::i64 v = fr::sat(fr::shift_by(fr::value8(q[i], is_signed), count), 16, true);
    v = fr::rshift_round(v, type == 2 ? 1 : 0);
    want[i] = fr::byte_of(fr::sat(v, 8, is_signed));
  }
  std::vector<NetInput> ins = {{1, s, kInt8, q}};
  std::vector<uint32_t> group_in = {1};
  std::vector<Item> l = loads(kInt8, kind == 2);
  Bytes coeff;
  if (kind == 2) {
    ins.push_back({3, s, kInt8, counts});
    group_in.push_back(3);
  } else if (kind == 1) {
    coeff = counts;
    l.push_back({0, move(LD_COEFF, record<ld_coeff_rec_t>([&](auto &r) {
        r.offset = 0; r.local_addr = kLocalIn2; r.C = C; r.N = 1u; r.W = 1; r.H = 1u; r.once = 1; r.shape_mode = 2;
        r.elem_selector = 2;
      }).resized(28))});
  }
  return {"arith_shift, type " + std::to_string(type) + ", kind " + std::to_string(kind) +
              (is_signed ? ", signed" : ", unsigned"),
          ins,
          coeff,
          one_layer_group(group_in, N, l,
                          layer(DYNAMIC_LAYER_ARITH_SHIFT, kind == 1 ? 1u : kInt8, rec,
                                {1, 0, kOutId, kLocalIn, kLocalIn2, kLocalOut, kLocalBuf}),
                          kInt8),
          want,
          Compare::Exact,
          s};
}

NetCase lut_case() {
  // 8-bit indices (4N words) into a table of 256 floats copied into L2 SRAM
  // by LD_G2L2; a float output.
  const int N = 6, C = 3, H = 2, W = 5;
  const std::vector<uint32_t> s = {uint32_t(N), C, H, W};
  const Bytes q = byte_ramp(count_of(s), 91, 17);
  std::vector<float> table(256);
  for (int i = 0; i < 256; i++) table[i] = float(i) * 0.5f - 17.0f;
  std::vector<float> want(q.size());
  for (size_t i = 0; i < q.size(); i++) want[i] = table[q[i]];
  const Record rec = record<lut_param_t>([&](auto &r) {
    r.in_dims = 4; r.input_is_coeff = 0; r.lut_opt = 0; r.out_dtype = kFp32;
  });
  std::vector<Item> l = loads(kInt8);
  l.push_back({0, move(LD_G2L2, record<ld_g2l2_rec_t>([&](auto &r) {
      r.offset = 0; r.l2_offset = kLutL2; r.id = 0; r.base_selector = 2; r.byte_count = 256 * 4;
    }).resized(24))});
  return {"lut of 8-bit indices into floats",
          {{1, s, kInt8, q}},
          bytes_of(table),
          one_layer_group({1}, N, l,
                          layer(DYNAMIC_LAYER_LUT, kInt8, rec, {1, 0, kOutId, kLocalIn, kLutL2, kLocalOut, kLocalBuf}),
                          kFp32),
          bytes_of(want),
          Compare::Exact,
          s};
}

// A square window: kernel, stride, pad on every side and dilation.
struct SquareWindow {
  int k, stride, pad, dilation;
  std::string text() const {
    return std::to_string(k) + "x" + std::to_string(k) + ", stride " + std::to_string(stride) + ", padding " +
           std::to_string(pad) + (dilation != 1 ? ", dilation " + std::to_string(dilation) : "");
  }
};
constexpr SquareWindow kDeconv3x3 = {3, 2, 1, 1}, kConv3x3 = {3, 1, 1, 1};

// Where the biases follow `weight_bytes` of weights in the coefficients: at
// 0x1000, or the next 4 KB boundary past more weights.
uint32_t bias_offset(uint64_t weight_bytes) { return std::max<uint32_t>(0x1000, uint32_t((weight_bytes + 0xfff) & ~0xfffull)); }

ref::deconv::Params deconv_params(const SquareWindow &win) {
  ref::deconv::Params p;
  p.kh = p.kw = win.k;
  p.stride_h = p.stride_w = win.stride;
  p.pad_t = p.pad_b = p.pad_l = p.pad_r = win.pad;
  return p;
}
// The deconvolution's output extent of `in` rows or columns.
int deconv_out(const SquareWindow &win, int in) {
  return win.stride * (in - 1) + win.dilation * (win.k - 1) + 1 - 2 * win.pad;
}

Record deconv_record(int IC, int OC, const SquareWindow &win, uint32_t bias_mode) {
  return record<deconv_param_t>([&](auto &r) {
    r.output_c = OC; r.input_c = IC; r.groups = 1; r.kw = win.k; r.kh = win.k; r.dh = win.dilation;
    r.dw = win.dilation; r.pad_h = win.pad; r.pad_h_after = win.pad; r.pad_w = win.pad; r.pad_w_after = win.pad;
    r.stride_h = win.stride; r.stride_w = win.stride; r.bias_mode = bias_mode;
  });
}

NetCase deconv_case(bool bias, int H = 3, const SquareWindow &win = kDeconv3x3, int OC = 3) {
  // 3x3, stride 2, padding 1 unless `win` says otherwise, 2 -> 3 channels.
  // Weights per output channel in its lane, input channels paired: float
  // (ky, kx, i) at ((ky * k + kx) * pairs + i / 2) * 2 + i % 2; loaded as a
  // coefficient, one lane per output channel, the bias likewise. Quarter
  // inputs and small integer weights: every sum is exact.
  const int N = 2, IC = 2, W = 4, K = win.k;
  const ref::deconv::Params p = deconv_params(win);
  const int OH = deconv_out(win, H), OW = deconv_out(win, W);
  const std::vector<uint32_t> s = {uint32_t(N), IC, uint32_t(H), W};
  const std::vector<float> x = ramp(count_of(s), -5.0f, 1);
  T4 w(OC, IC, K, K);
  for (size_t i = 0; i < w.v.size(); i++) w.v[i] = double(int(i % 5) - 2);
  std::vector<double> b;
  for (int o = 0; o < OC && bias; o++) b.push_back(o % 3 == 0 ? 0.5 : o % 3 == 1 ? -1.0 : 2.0);
  const uint32_t pairs = (IC + 1) / 2, lane_floats = K * K * pairs * 2;
  const uint32_t bias_at = bias_offset(4ull * OC * lane_floats);
  std::vector<float> coeff(bias_at / 4 + OC, 0.0f);
  for (int o = 0; o < OC; o++)
    for (int i = 0; i < IC; i++)
      for (int y = 0; y < K; y++)
        for (int xx = 0; xx < K; xx++) coeff[o * lane_floats + ((y * K + xx) * pairs + i / 2) * 2 + i % 2] = float(w.at(o, i, y, xx));
  for (int o = 0; o < OC && bias; o++) coeff[bias_at / 4 + o] = float(b[o]);
  const Record rec = deconv_record(IC, OC, win, bias);
  std::vector<uint32_t> words = {1u << 16 | kOutId, kLocalIn, kLocalCoeff};
  if (bias) words.push_back(kLocalCoeff + 0x1000);
  words.push_back(kLocalOut);
  std::vector<Item> l = {{0, move(LD_INPUT_NEURON, ld_input(kLocalIn, 1, kFp32))},
                         {0, move(LD_COEFF, record<ld_coeff_rec_t>([&](auto &r) {
                             r.offset = 0; r.local_addr = kLocalCoeff; r.C = OC; r.N = 1u; r.W = lane_floats; r.H = 1u;
                             r.once = 1; r.shape_mode = 2;
                           }).resized(28))}};
  if (bias)
    l.push_back({0, move(LD_COEFF, record<ld_coeff_rec_t>([&](auto &r) {
        r.offset = bias_at; r.local_addr = kLocalCoeff + 0x1000; r.C = OC; r.N = 1u; r.W = 1; r.H = 1u; r.once = 1;
        r.shape_mode = 2;
      }).resized(28))});
  return {"deconv " + win.text() + ", " + std::to_string(OC) + " outputs" + (bias ? ", bias" : ""),
          {{1, s, kFp32, bytes_of(x)}},
          bytes_of(coeff),
          one_layer_group({1}, N, l, layer(DYNAMIC_LAYER_DECONV, kFp32, rec, words), kFp32),
          floats_of(ref::deconv::deconvolution(tensor_of(x, N, IC, H, W), w, b, p, win.dilation, win.dilation, 1)),
          Compare::Exact,
          {uint32_t(N), uint32_t(OC), uint32_t(OH), uint32_t(OW)}};
}

NetCase deconv_fix8b_case(int H = 3, int N = 5, const SquareWindow &win = kDeconv3x3, int OC = 3) {
  // The interpreter's 8-bit deconvolution: unsigned data, weights and
  // biases, no shift. Weights per output channel in its lane, the kernel
  // plane innermost within groups of four input channels: byte (i, ky, kx)
  // at ((i / 4) * 9 + ky * 3 + kx) * 4 + i % 4; 16-bit biases. Small values
  // keep every sum inside a byte.
  const int IC = 2, W = 4, k = win.k, taps = k * k;
  const ref::deconv::Params p = deconv_params(win);
  const std::vector<uint32_t> s = {uint32_t(N), IC, uint32_t(H), W};
  Bytes q(count_of(s));
  for (size_t i = 0; i < q.size(); i++) q[i] = uint8_t(i * 7 % 4);
  T4 w(OC, IC, k, k);
  for (size_t i = 0; i < w.v.size(); i++) w.v[i] = double(i * 5 % 3);
  std::vector<double> b;
  for (int o = 0; o < OC; o++) b.push_back(o % 3 == 0 ? 5.0 : o % 3 == 1 ? 0.0 : 11.0);
  const uint32_t K = (IC + 3) / 4 * 4 * taps;
  const uint32_t bias_at = bias_offset(uint64_t(OC) * K);
  Bytes coeff(bias_at + 2 * OC, 0);
  for (int o = 0; o < OC; o++) {
    for (int i = 0; i < IC; i++)
      for (int y = 0; y < k; y++)
        for (int x = 0; x < k; x++) coeff[o * K + ((i / 4) * taps + y * k + x) * 4 + i % 4] = uint8_t(w.at(o, i, y, x));
    const uint16_t bo = uint16_t(b[o]);
    std::memcpy(&coeff[bias_at + 2 * o], &bo, 2);
  }
  const Record rec = deconv_record(IC, OC, win, 1);
  const std::vector<Item> l = {
      {0, move(LD_INPUT_NEURON, ld_input(kLocalIn, 1, kInt8))},
      {0, move(LD_COEFF, record<ld_coeff_rec_t>([&](auto &r) {
          r.offset = 0; r.local_addr = kLocalCoeff; r.C = OC; r.N = 1u; r.W = K; r.H = 1u; r.once = 1;
          r.shape_mode = 2; r.elem_selector = 2;
        }).resized(28))},
      {0, move(LD_COEFF, record<ld_coeff_rec_t>([&](auto &r) {
          r.offset = bias_at; r.local_addr = kLocalCoeff + 0x1000; r.C = OC; r.N = 1u; r.W = 1; r.H = 1u; r.once = 1;
          r.shape_mode = 2; r.elem_selector = 1;
        }).resized(28))}};
  return {"deconv " + win.text() + ", " + std::to_string(OC) + " outputs, 8-bit",
          {{1, s, kInt8, q}},
          coeff,
          one_layer_group({1}, N, l,
                          layer(DYNAMIC_LAYER_DECONV, kInt8, rec,
                                {1u << 16 | kOutId, kLocalIn, kLocalCoeff, kLocalCoeff + 0x1000, kLocalOut}),
                          kInt8),
          bytes_from(ref::deconv::deconvolution(bytes_as(q, N, IC, H, W, false), w, b, p, win.dilation,
                                                win.dilation, 1)),
          Compare::Exact,
          {uint32_t(N), uint32_t(OC), uint32_t(deconv_out(win, H)), uint32_t(deconv_out(win, W))}};
}

// Bytes of an output slice in one lane: n word rows (float items, or 8-bit
// groups of four items) of ceil(c / 64) EU-aligned planes.
uint32_t lane_bytes(uint32_t rows, uint32_t c, uint32_t h, uint32_t w) {
  return rows * (c + NPU_NUM - 1) / NPU_NUM * (h * w + EU_NUM - 1) / EU_NUM * EU_NUM * 4;
}

NetCase stride_slice_fix8b_case(uint32_t N) {
  // Rows from 1 by 2, columns from 0 by 2, every item and channel.
  const uint32_t C = 3, H = 6, W = 5, OH = 3, OW = 3;
  const std::vector<uint32_t> s = {N, C, H, W};
  const Bytes q = byte_ramp(count_of(s), 29, 3);
  const Record rec = record<stride_slice_param_t>([&](auto &r) {
    r.begin[2] = 1; r.end[0] = N; r.end[1] = C; r.end[2] = H; r.end[3] = W; r.stride[0] = 1; r.stride[1] = 1;
    r.stride[2] = 2; r.stride[3] = 2; r.shape_size = 4;
  });
  const ref::Shape in_shape = {int(N), int(C), int(H), int(W)}, out_shape = {int(N), int(C), int(OH), int(OW)};
  NetCase c{"strided slice, 8-bit, " + std::to_string(N) + " items",
            {{1, s, kInt8, q}},
            {},
            one_layer_group({1}, N, loads(kInt8),
                            layer(DYNAMIC_LAYER_STRIDE_SLICE, kInt8, rec, {1, kLocalIn, kOutId, kLocalOut}), kInt8),
            ref::stride_slice(q, in_shape, {0, 0, 1, 0}, {1, 1, 2, 2}, out_shape, 1),
            Compare::Exact,
            {N, C, OH, OW}};
  c.out_lane_bytes = lane_bytes((N + 3) / 4, C, OH, OW);
  return c;
}

NetCase upsample_case(uint32_t f, bool relu) {
  const uint32_t N = 2, C = 3, H = 2, W = 3;
  const std::vector<uint32_t> s = {N, C, H, W};
  const std::vector<float> x = ramp(count_of(s), -6.0f, 5);
  T4 want = ref::pool::upsample(tensor_of(x, N, C, H, W), int(f));
  if (relu)
    for (auto &v : want.v) v = std::max(v, 0.0);
  NetCase c{"upsample, float, by " + std::to_string(f) + (relu ? ", ReLU" : ""),
            {{1, s, kFp32, bytes_of(x)}},
            {},
            one_layer_group({1}, N, loads(kFp32),
                            layer(DYNAMIC_LAYER_UPSAMPLE, kFp32, record<upsample_param_t>([&](auto &r) {
                                r.factor = f; r.upsample_arg0 = relu;
                              }),
                                  {1, kLocalIn, kOutId, kLocalOut}),
                            kFp32),
            floats_of(want),
            Compare::Exact,
            {N, C, H * f, W * f}};
  c.out_lane_bytes = lane_bytes(N, C, H * f, W * f);
  return c;
}

NetCase eltwise_fix8b_case(bool global, bool relu, int N = 4) {
  // The weighted sum of two 8-bit inputs, the first signed (as a convolution
  // without ReLU leaves it): the coefficient words are the multipliers, record
  // bytes 7.. the signs and 17.. the shifts, in the local layer as in the
  // global one. The global layer writes its output in 4N words.
  const int C = 3, H = 2, W = 4;
  const std::vector<uint32_t> s = {uint32_t(N), C, H, W};
  const Bytes a = byte_ramp(count_of(s), 37, 11), b = byte_ramp(count_of(s), 53, 200);
  const int mult[2] = {77, 13}, sign[2] = {1, 0}, shift[2] = {3, 2};
  const Record rec = record<eltwise_param_t>([&](auto &r) {
    r.op = 1; r.input_num = 2; r.eltwise_flag = relu; r.fix8b_in_a[0] = 1; r.fix8b_in_a[1] = 0; r.fix8b_in_b[0] = 3;
    r.fix8b_in_b[1] = 2;
  });
  Bytes want(a.size());
  for (size_t i = 0; i < a.size(); i++) {
    fr::i64 t = 0;
    const uint8_t x[2] = {a[i], b[i]};
    for (int j = 0; j < 2; j++) t = fr::sat(t + fr::rshift_round(fr::value8(x[j], sign[j]) * mult[j], shift[j]), 16, true);
    if (relu && t < 0) t = 0;
    want[i] = fr::byte_of(fr::sat(t, 8, !relu));
  }
  const std::string what = std::string("eltwise sum, 8-bit, signed and unsigned inputs") + (relu ? ", ReLU" : "") +
                           (global ? ", global" : ", local");
  const std::vector<NetInput> ins = {{1, s, kInt8, a}, {3, s, kInt8, b}};
  if (global) {
    const Words refs = Words().append(net_io_ref(1)).word(uint32_t(mult[0])).append(net_io_ref(3))
                           .word(uint32_t(mult[1])).append(net_io_ref(kOutId));
    return {what, ins, {}, global_group({1, 3}, {}, layer(DYNAMIC_LAYER_ELTWISE, kInt8, rec, refs)),
            ref::to_4n(want, N, count_of(s) / N), Compare::Exact, s};
  }
  return {what,
          ins,
          {},
          one_layer_group({1, 3}, N, loads(kInt8, true),
                          layer(DYNAMIC_LAYER_ELTWISE, kInt8, rec,
                                {1, uint32_t(mult[0]), kLocalIn, 3, uint32_t(mult[1]), kLocalIn2, kOutId, kLocalOut,
                                 kLocalBuf}),
                          kInt8),
          want,
          Compare::Exact,
          s};
}

TEST(LocalPathsApi, LocalLayersAgainstTheirReferences) {
  run_cases({
      lrn_case(false, 0),
      lrn_case(true, 0),
      lrn_case(true, 1),
      normalize_case(false, false, false),
      normalize_case(true, true, true),
      normalize_fix8b_case(true),
      normalize_fix8b_case(false),
      mulshift_case(true, true, 3, 2),
      mulshift_case(false, false, 5, 3),
      mulshift_case(true, false, 7, 1),
      arith_shift_case(0, 0, true),
      arith_shift_case(2, 0, false),
      arith_shift_case(1, 2, true),
      arith_shift_case(0, 1, true),
      lut_case(),
      deconv_case(true),
      deconv_case(false),
      deconv_fix8b_case(),
      stride_slice_fix8b_case(4),
      stride_slice_fix8b_case(5),
      stride_slice_fix8b_case(8),
      upsample_case(8, false),
      upsample_case(9, false),
      upsample_case(12, true),
      eltwise_fix8b_case(false, false),
      eltwise_fix8b_case(false, true),
      eltwise_fix8b_case(true, false),
      eltwise_fix8b_case(true, true),
  });
}

// ---- A slice with readers left ----

// Items of a and b (n x c x hw each, element size e) side by side along the
// channels: a in the first c channels, b in the next c.
Bytes stacked(const Bytes &a, const Bytes &b, size_t n, size_t c, size_t hw, size_t e) {
  Bytes r;
  for (size_t i = 0; i < n; i++) {
    r.insert(r.end(), a.begin() + long(i * c * hw * e), a.begin() + long((i + 1) * c * hw * e));
    r.insert(r.end(), b.begin() + long(i * c * hw * e), b.begin() + long((i + 1) * c * hw * e));
  }
  return r;
}

// The extend stores of `first` (at kLocalOut) into channels [0, C) and of
// `second` (at `second_local`) into [C, 2C) of the net output.
TimeStep stores_side_by_side(uint32_t C, uint32_t first, uint32_t second, uint32_t second_local, uint32_t dsize) {
  return {{},
          {{0, move(ST_ITM_EXTEND_NEURON, st_extend(0, kLocalOut, first, 2 * C, 0, kOutId, dsize))},
           {0, move(ST_ITM_EXTEND_NEURON, st_extend(0, second_local, second, 2 * C, C, kOutId, dsize))}}};
}

// A one-layer case (input 1 at kLocalIn, output kOutId at kLocalOut, both of
// the input's size) whose input the split table gives a second reader: a
// store of it beside the layer's output.
NetCase read_again(NetCase c) {
  const NetInput &x = c.inputs[0];
  const uint32_t N = x.shape[0], C = x.shape[1], HW = uint32_t(count_of(x.shape) / (N * C));
  const size_t e = x.dsize == kInt8 ? 1 : 4;
  c.what += ", its input read again by a store";
  c.group.split = {key(1, 2)};
  c.group.steps.back() = stores_side_by_side(C, kOutId, 1, kLocalIn, x.dsize);
  c.want = stacked(c.want, x.bytes, N, C, HW, e);
  c.out_shape[1] *= 2;
  return c;
}

NetCase activation_case(uint32_t type, const char *name, float (*f)(float)) {
  const uint32_t N = 2, C = 3, H = 2, W = 5;
  const std::vector<uint32_t> s = {N, C, H, W};
  const std::vector<float> x = ramp(count_of(s), -6.0f, 2);
  std::vector<float> y(x.size());
  for (size_t i = 0; i < x.size(); i++) y[i] = f(x[i]);
  return {name,
          {{1, s, kFp32, bytes_of(x)}},
          {},
          one_layer_group({1}, N, loads(kFp32),
                          layer(DYNAMIC_LAYER_ACTIVE, kFp32, record<active_param_t>([&](auto &r) {
                              r.active_type = type;
                            }),
                                {1u << 16 | kOutId, kLocalIn, kLocalOut, kLocalBuf}),
                          kFp32),
          bytes_of(y),
          Compare::FloatNear,
          s,
          1e-5};
}

NetCase kept_int8_to_float_case() {
  // Two conversions of the same signed slice: the first must leave it as it is
  // for the second.
  const uint32_t N = 6, C = 3, H = 2, W = 4;
  const std::vector<uint32_t> s = {N, C, H, W};
  const Bytes q = byte_ramp(count_of(s), 41, 3);
  std::vector<float> f(q.size());
  for (size_t i = 0; i < q.size(); i++) f[i] = float(fr::value8(q[i], true));
  const Record rec = record<dtype_convert_param_t>([](auto &r) { r.from_type = 2; r.to_type = 0; });
  NetCase c{"8-bit to float, twice from one signed slice", {{1, s, kInt8, q}}, {}, {},
            stacked(bytes_of(f), bytes_of(f), N, C, H * W, 4), Compare::Exact, {N, 2 * C, H, W}};
  c.group.inputs = {1};
  c.group.n_slice = N;
  c.group.split = {key(1, 2)};
  c.group.steps = {{{}, loads(kInt8)},
                   {{{0, layer(DYNAMIC_LAYER_DTYPE_CONVERT, kInt8, rec, {1, kLocalIn, 4, kLocalOut, kLocalBuf})},
                     {0, layer(DYNAMIC_LAYER_DTYPE_CONVERT, kInt8, rec, {1, kLocalIn, 5, kLocalIn2, kLocalBuf})}},
                    {}},
                   stores_side_by_side(C, 4, 5, kLocalIn2, kFp32)};
  return c;
}

NetCase kept_reduce_min_case() {
  // x - min over w: the subtraction reads the slice after the minimum.
  const uint32_t N = 2, C = 3, H = 4, W = 5;
  const std::vector<uint32_t> s = {N, C, H, W};
  const std::vector<float> x = ramp(count_of(s), -7.0f, 5);
  std::vector<float> want(x.size());
  for (size_t row = 0; row < x.size() / W; row++) {
    float m = x[row * W];
    for (uint32_t j = 1; j < W; j++) m = std::min(m, x[row * W + j]);
    for (uint32_t j = 0; j < W; j++) want[row * W + j] = x[row * W + j] - m;
  }
  NetCase c{"x minus its minimum over w", {{1, s, kFp32, bytes_of(x)}}, {}, {}, bytes_of(want), Compare::Exact, s};
  c.group.inputs = {1};
  c.group.n_slice = N;
  c.group.split = {key(1, 2)};
  c.group.steps = {
      {{}, loads(kFp32)},
      {{{0, layer(DYNAMIC_LAYER_REDUCE_FULL, kFp32, record<reduce_full_param_t>([](auto &r) {
          r.keep_dims = 1; r.axis_num = 1; r.method = 3; r.axis_list[0] = 3;
        }),
                  {1, kLocalIn, 4, kLocalOut})},
        {0, layer(DYNAMIC_LAYER_BROADCAST_BINARY, kFp32, record<broadcast_binary_param_t>([](auto &r) {
            r.op = 1;
          }), {1, kLocalIn, 4, kLocalOut, kOutId, kLocalIn2})}},
       {}},
      {{}, {{0, move(ST_OUTPUT_NEURON, st_output(kLocalIn2, kOutId, kFp32))}}}};
  return c;
}

TEST(LocalPathsApi, ASliceWithReadersLeftIsKept) {
  run_cases({
      read_again(activation_case(1, "sigmoid", [](float v) { return float(1.0 / (1.0 + std::exp(-double(v)))); })),
      read_again(activation_case(0, "tanh", [](float v) { return float(std::tanh(double(v))); })),
      read_again(activation_case(10, "round", [](float v) { return std::round(v); })),
      read_again(lrn_case(true, 0)),
      read_again(lrn_case(true, 1)),
      read_again(normalize_fix8b_case(true)),
      kept_int8_to_float_case(),
      kept_reduce_min_case(),
  });
}

TEST(LocalPathsApi, EightBitLrnWindowsPastOneShift) {
  // Half-windows of 16 and more: past one lane shift's step (15).
  run_cases({
      lrn_case(true, 0, 5, 33, 40),
      lrn_case(true, 1, 5, 35, 40),
      lrn_case(true, 0, 5, 65, 70),
      lrn_case(true, 1, 5, 65, 40),
      lrn_case(true, 0, 5, 101, 40),
      read_again(lrn_case(true, 0, 5, 65, 40)),
  });
}

TEST(LocalPathsApi, RecordChecksAnswer1009) {
  // The Winograd load's three checks in their order, and the data sizes the
  // 8-bit-only layers require; each stops the run in its controller.
  const std::vector<uint32_t> s = {2, 3, 4, 4};
  const Bytes v = byte_ramp(count_of(s));
  auto winograd = [&](const Record &rec) {
    Group g;
    g.inputs = {1};
    g.n_slice = 2;
    g.steps = {{{}, {{0, move(LD_INPUT_NEURON, ld_input(kLocalIn, 1, kInt8))}, {0, move(LD_COEFF_WINOGRAD, rec)}}},
               {{}, {{0, move(ST_OUTPUT_NEURON, st_output(kLocalIn, kOutId, kInt8))}}}};
    return g;
  };
  auto one = [&](uint32_t type, uint32_t dsize, const Record &rec, const std::vector<uint32_t> &words) {
    return one_layer_group({1}, 2, loads(dsize), layer(type, dsize, rec, words), dsize);
  };
  struct Bad {
    const char *what, *function, *condition;
    Group group;
    uint32_t dsize = kInt8;  // the input the group loads as
  };
  const Record shift_rec = record<arith_shift_param_t>([](auto &r) { r.shift_arg2 = 1; });
  const std::vector<uint32_t> shift_words = {1, 0, kOutId, kLocalIn, kLocalIn2, kLocalOut, kLocalBuf};
  const Bad bad[] = {
      {"Winograd load: n differs from groups", "dynamic_load_coeff_winograd_ctrl", "n == groups",
       winograd(ld_winograd(kLocalCoeff, 2, 3, 4, 4, 1, 1, kInt8))},
      {"Winograd load: no Winograd coefficient", "dynamic_load_coeff_winograd_ctrl", "winograd_coeff > 0",
       winograd(ld_winograd(kLocalCoeff, 1, 3, 4, 4, 0, 1, kInt8))},
      {"Winograd load: float data", "dynamic_load_coeff_winograd_ctrl", "data_size == DSIZE_8",
       winograd(ld_winograd(kLocalCoeff, 1, 3, 4, 4, 1, 1, kFp32))},
      {"mulshift of float data", "dynamic_mulshift_layer_ctrl", "ctx->middle_value->data_size != DSIZE_FP32",
       one(DYNAMIC_LAYER_MULSHIFT, kFp32, record<mulshift_param_t>([](auto &r) {
           r.multiplier = 1;
         }), {1u << 16 | kOutId, kLocalIn, kLocalOut}), kFp32},
      {"arith_shift of float data", "dynamic_arith_shift_layer_ctrl", "ctx->middle_value->data_size == DSIZE_8",
       one(DYNAMIC_LAYER_ARITH_SHIFT, kFp32, shift_rec, shift_words), kFp32},
      {"arith_shift by channel of 8-bit data", "dynamic_arith_shift_layer_ctrl",
       "ctx->middle_value->data_size == DSIZE_16",
       one(DYNAMIC_LAYER_ARITH_SHIFT, kInt8, record<arith_shift_param_t>([](auto &r) {
           r.shift_arg2 = 1; r.shift_mode = 1;
         }), shift_words)},
  };
  for_each_api_card({kApiCards[0], kApiCards[3]}, [&](host::Card &card) {
    for (const Bad &b : bad) {
      SCOPED_TRACE(b.what);
      // (A float input loaded as floats: only the layer's data size is wrong.)
      const Bytes in = b.dsize == kInt8 ? v : Bytes(4 * v.size(), 0);
      NetCase c{b.what, {{1, s, b.dsize, in}}, Bytes(256, 1), b.group, v, Compare::Exact, s};
      const size_t seen = card.console().size();
      auto a = send_case(card, c);
      ASSERT_TRUE(AnswerOk(card, a, 1009u));
      const std::string said = card.console().substr(seen);
      EXPECT_NE(said.find(b.function), std::string::npos) << said;
      EXPECT_NE(said.find(b.condition), std::string::npos) << said;
    }
    // The card serves on.
    const NetCase good = mulshift_case(true, true, 3, 2);
    auto a = send_case(card, good);
    ASSERT_TRUE(AnswerOk(card, a));
    expect_output(card, good);
  });
}

// ---- Groups of several slices ----
//
// A later layer of the same slice derives its slice from the output record a
// layer registers; a store, or a group of one slice, does not show a record
// that describes the slice where it should describe the tensor. So the cases
// below run the one-layer cases above in several batch slices or row slices
// with an identity layer reading the layer's output and the store taking the
// reader's output; the expected output stays the whole tensor's reference.

constexpr uint32_t kReadId = 12;          // the reader's output
constexpr uint32_t kLocalRead = 0x60000;  // and its local address

bool float_output(const NetCase &c) { return c.want.size() == 4 * count_of(c.out_shape); }

// An identity layer from slice `id` at `local` to kReadId at kLocalRead:
// x * 1 for float, bytes times 1 shifted by 0 (signed to signed).
Words identity_reader(uint32_t id, uint32_t local, bool is_float) {
  if (is_float)
    return layer(DYNAMIC_LAYER_CONST_BINARY, kFp32, record<const_binary_param_t>([](auto &r) {
        r.const_value = rec_f32_bits(1.0f); r.op = 2;
      }), {id, local, kReadId, kLocalRead});
  return layer(DYNAMIC_LAYER_MULSHIFT, kInt8, record<mulshift_param_t>([](auto &r) {
      r.multiplier = 1; r.shift = 0; r.fix8b_opt[0] = 1; r.fix8b_opt[1] = 1;
    }),
               {id << 16 | kReadId, local, kLocalRead});
}

// A one-layer case whose output (`id`, at kLocalOut) the reader takes in a
// later time step; the store takes the reader's output.
NetCase read_later(NetCase c, uint32_t id = kOutId) {
  const bool f = float_output(c);
  c.group.steps.back() = {{{0, identity_reader(id, kLocalOut, f)}}, {}};
  c.group.steps.push_back({{}, {{0, move(ST_OUTPUT_NEURON, st_output(kLocalRead, kReadId, f ? kFp32 : kInt8))}}});
  c.out_id = kReadId;
  return c;
}

NetCase several_slices(NetCase c, uint32_t n_slice) {
  c = read_later(std::move(c));
  c.group.n_slice = n_slice;
  c.what += ", slices of " + std::to_string(n_slice) + " items read by a later layer";
  return c;
}

// Row slices of `rows` input rows for every group input; the window of a
// row-preserving layer unless given (id and rows are filled in).
NetCase row_slices(NetCase c, uint32_t rows, SliceRecord window = {0, 0, 1, 1, 0, 0, 1}) {
  c = read_later(std::move(c));
  for (uint32_t id : c.group.inputs) {
    window.id = id;
    window.window_rows = rows;
    c.group.slices.push_back(window);
  }
  c.group.inputs.clear();
  c.what += ", slices of " + std::to_string(rows) + " rows read by a later layer";
  return c;
}

// The window of a 3x3 kernel with padding 1 above and below: slices overlap
// by two rows.
constexpr SliceRecord kWindow3 = {0, 0, 1, 3, 1, 1, 3};


// Net input `id` of shape s: floats on a grid of quarters, or bytes.
NetInput data_input(uint32_t id, const std::vector<uint32_t> &s, bool fix8b, unsigned seed = 0) {
  const size_t n = count_of(s);
  return {id, s, fix8b ? kInt8 : kFp32, fix8b ? byte_ramp(n, 29 + 2 * seed, 3 + seed) : bytes_of(ramp(n, -6.0f, seed))};
}

// A layer over net input 1 in one slot, its output kOutId at kLocalOut.
NetCase data_case(const std::string &what, const NetInput &x, uint32_t type, const Record &rec,
                  const std::vector<uint32_t> &words, Bytes want, std::vector<uint32_t> out_shape) {
  return {what + (x.dsize == kInt8 ? ", 8-bit, " : ", float, ") + dims_text(x.shape),
          {x},
          {},
          one_layer_group({1}, x.shape[0], loads(x.dsize), layer(type, x.dsize, rec, words), x.dsize),
          std::move(want),
          Compare::Exact,
          std::move(out_shape)};
}

struct Pads {
  int p[4][2];
};

// The local pad (value 3, or a mirror mode); without `reference` the
// expected bytes are left empty (for pads the layer refuses).
NetCase pad_case(bool fix8b, const std::vector<uint32_t> &s, const Pads &pads, uint32_t mode = 0, bool reference = true) {
  const NetInput x = data_input(1, s, fix8b, 1);
  const float value = 3.0f;
  pad_param_t rec = {};
  rec.pad_value = value;
  rec.pad_mode = mode;
  std::vector<uint32_t> out = s;
  std::string what = "pad";
  for (int a = 0; a < 4; a++) {
    rec.pads[a][0] = pads.p[a][0];
    rec.pads[a][1] = pads.p[a][1];
    out[a] = uint32_t(int(s[a]) + pads.p[a][0] + pads.p[a][1]);
    if (pads.p[a][0] != 0 || pads.p[a][1] != 0)
      what += std::string(" ") + "nchw"[a] + " by " + std::to_string(pads.p[a][0]) + " and " + std::to_string(pads.p[a][1]);
  }
  what += mode == 0 ? " with 3" : mode == 1 ? ", reflect" : mode == 2 ? ", symmetric" : ", replicate";
  const Bytes v = fix8b ? Bytes{3} : bytes_of(std::vector<float>{value});
  return data_case(what, x, DYNAMIC_LAYER_PAD, record_of(rec), {1, kOutId, kLocalIn, kLocalOut},
                   reference ? ref::pad(x.bytes, ref_shape(s), pads.p, int(mode), v, fix8b ? 1 : 4) : Bytes{}, out);
}

// The local tile by the record's multiples (whole blocks).
NetCase tile_case(bool fix8b, const std::vector<uint32_t> &s, const std::vector<int> &mult) {
  const NetInput x = data_input(1, s, fix8b, 2);
  tile_param_t rec = {};
  rec.multiples_in_record = 1;
  rec.bottom_dims = 4;
  rec.coeff_dtype = fix8b ? kInt8 : kFp32;
  std::vector<uint32_t> out = s;
  std::string what = "tile";
  for (int a = 0; a < 4; a++) {
    rec.multiples[a] = mult[a];
    out[a] *= uint32_t(mult[a]);
    if (mult[a] != 1) what += std::string(" ") + "nchw"[a] + " by " + std::to_string(mult[a]);
  }
  return data_case(what, x, DYNAMIC_LAYER_TILE, record_of(rec), {1, kOutId, kLocalIn, kLocalOut, 0},
                   ref::tile(x.bytes, ref_shape(s), mult, 0, fix8b ? 1 : 4), out);
}

struct Slicing {
  std::vector<int> begin, end, stride;
  uint32_t begin_mask = 0, end_mask = 0;
};

// The local strided slice; output extents ceil((end - begin) / stride).
NetCase stride_slice_case(bool fix8b, const std::vector<uint32_t> &s, const Slicing &k, const std::string &what) {
  const NetInput x = data_input(1, s, fix8b, 3);
  stride_slice_param_t rec = {};
  rec.begin_mask = int32_t(k.begin_mask);
  rec.end_mask = int32_t(k.end_mask);
  rec.shape_size = 4;
  std::vector<uint32_t> out(4);
  std::vector<int> b(4);
  for (int i = 0; i < 4; i++) {
    rec.begin[i] = k.begin[i];
    rec.end[i] = k.end[i];
    rec.stride[i] = k.stride[i];
    b[i] = (k.begin_mask >> i & 1) ? 0 : k.begin[i];
    const int e = (k.end_mask >> i & 1) ? int(s[i]) : k.end[i];
    out[i] = uint32_t((e - b[i] + k.stride[i] - 1) / k.stride[i]);
  }
  return data_case("strided slice " + what, x, DYNAMIC_LAYER_STRIDE_SLICE, record_of(rec), {1, kLocalIn, kOutId, kLocalOut},
                   ref::stride_slice(x.bytes, ref_shape(s), b, k.stride, ref_shape(out), fix8b ? 1 : 4), out);
}

// The float sum over h (axis 2) or w (axis 3), dims kept.
NetCase reduce_case(const std::vector<uint32_t> &s, int axis) {
  const NetInput x = data_input(1, s, false, 4);
  const std::vector<float> v = values_of<float>(x.bytes);
  const uint32_t N = s[0], C = s[1], H = s[2], W = s[3];
  std::vector<uint32_t> out = s;
  out[size_t(axis)] = 1;
  std::vector<float> want(count_of(out), 0.0f);
  for (uint32_t n = 0; n < N; n++)
    for (uint32_t c = 0; c < C; c++)
      for (uint32_t y = 0; y < H; y++)
        for (uint32_t i = 0; i < W; i++)
          want[((n * C + c) * out[2] + (axis == 2 ? 0 : y)) * out[3] + (axis == 3 ? 0 : i)] += v[((n * C + c) * H + y) * W + i];
  return data_case(std::string("sum over ") + "nchw"[axis], x, DYNAMIC_LAYER_REDUCE_FULL,
                   record<reduce_full_param_t>([&](auto &r) {
                     r.keep_dims = 1; r.axis_num = 1; r.method = 1; r.axis_list[0] = uint8_t(axis);
                   }), {1, kLocalIn, kOutId, kLocalOut},
                   bytes_of(want), out);
}

// Concatenation along c of net inputs 1 (c0 channels) and 3 (c1 channels),
// the second loaded from the lane of its first output channel.
NetCase concat_case(bool fix8b, uint32_t N, uint32_t c0, uint32_t c1, uint32_t H, uint32_t W) {
  const uint32_t dsize = fix8b ? kInt8 : kFp32;
  const NetInput a = data_input(1, {N, c0, H, W}, fix8b, 5), b = data_input(3, {N, c1, H, W}, fix8b, 6);
  const std::vector<Item> l = {{0, move(LD_INPUT_NEURON, ld_input(kLocalIn, 1, dsize))},
                               {0, move(LD_ITM_NEURON, ld_itm(0, kLocalIn2, 3, c0, 3, dsize))}};
  const Words w = layer(DYNAMIC_LAYER_CONCAT, dsize, record<concat_local_param_t>([&](auto &r) {
      r.c = c0 + c1; r.h = H; r.w = W;
    }),
                        {kOutId << 16 | 2, 3u << 16 | 1, kLocalIn, kLocalIn2 | c0 << 19, kLocalOut});
  return {std::string("concat along c") + (fix8b ? ", 8-bit, " : ", float, ") + dims_text(a.shape) + " and " +
              std::to_string(c1) + " channels",
          {a, b},
          {},
          one_layer_group({1, 3}, N, l, w, dsize),
          ref::concat({a.bytes, b.bytes}, {ref_shape(a.shape), ref_shape(b.shape)}, 1, fix8b ? 1 : 4),
          Compare::Exact,
          {N, c0 + c1, H, W}};
}

// Concatenation along w of net input 1 with itself: one tensor named twice.
NetCase concat_twice_case(bool fix8b, uint32_t N, uint32_t C, uint32_t H, uint32_t W) {
  const uint32_t dsize = fix8b ? kInt8 : kFp32;
  const NetInput a = data_input(1, {N, C, H, W}, fix8b, 5);
  const std::vector<Item> l = {{0, move(LD_INPUT_NEURON, ld_input(kLocalIn, 1, dsize))}};
  const Words w = layer(DYNAMIC_LAYER_CONCAT, dsize, record<concat_local_param_t>([&](auto &r) {
      r.c = C; r.h = H; r.w = 2 * W;
    }),
                        {kOutId << 16 | 2, 1u << 16 | 1, kLocalIn, kLocalIn, kLocalOut});
  return {std::string("concat along w of one tensor twice") + (fix8b ? ", 8-bit, " : ", float, ") + dims_text(a.shape),
          {a},
          {},
          one_layer_group({1}, N, l, w, dsize),
          ref::concat({a.bytes, a.bytes}, {ref_shape(a.shape), ref_shape(a.shape)}, 3, fix8b ? 1 : 4),
          Compare::Exact,
          {N, C, H, 2 * W}};
}

// 8-bit to float of signed bytes.
NetCase int8_to_float_case(uint32_t N, uint32_t H) {
  const NetInput x = data_input(1, {N, 3, H, 4}, true, 7);
  std::vector<float> f(x.bytes.size());
  for (size_t i = 0; i < f.size(); i++) f[i] = float(fr::value8(x.bytes[i], true));
  NetCase c = data_case("signed bytes to float", x, DYNAMIC_LAYER_DTYPE_CONVERT, record<dtype_convert_param_t>([](auto &r) {
      r.from_type = 2; r.to_type = 0;
    }),
                        {1, kLocalIn, kOutId, kLocalOut, kLocalBuf}, bytes_of(f), x.shape);
  c.group.steps[2].moves[0].words = move(ST_OUTPUT_NEURON, st_output(kLocalOut, kOutId, kFp32));
  return c;
}


// A 3x3 convolution, stride 1, padding 1 unless `win` says otherwise, 3 -> 2 channels with bias: float
// (quarter inputs, small integer weights: exact sums, weights per output
// channel in its lane with the input channels paired), or 8-bit signed data
// and weights (per output channel, the kernel plane innermost in groups of
// four input channels) with 16-bit biases, shifted right by 3. `second` is
// record word 10: the id of a further record of the output.
NetCase conv_case(bool fix8b, uint32_t N, uint32_t H, uint32_t second = kOutId, const SquareWindow &win = kConv3x3,
                  int OC = 2) {
  const int IC = 3, W = 5, shift = 3, K = win.k, taps = K * K;
  const std::vector<uint32_t> s = {N, uint32_t(IC), H, uint32_t(W)};
  ref::conv::Window p;
  p.kh = p.kw = K;
  p.pad_t = p.pad_b = p.pad_l = p.pad_r = win.pad;
  p.stride_h = p.stride_w = win.stride;
  p.dh = p.dw = win.dilation;
  T4 w(OC, IC, K, K);
  for (size_t i = 0; i < w.v.size(); i++) w.v[i] = double(int(i * 7 % 9) - 4);
  std::vector<double> bias(OC);
  for (int o = 0; o < OC; o++) bias[o] = fix8b ? (o % 2 ? -90.0 : 37.0) : (o % 2 ? -1.0 : 0.5);
  conv_param_t rec = {};
  rec.output_c = OC;
  rec.input_c = IC;
  rec.output_n = N;
  rec.groups = 1;
  rec.kw = rec.kh = K;
  rec.dh = rec.dw = win.dilation;
  rec.pad_h = rec.pad_h_after = rec.pad_w = rec.pad_w_after = win.pad;
  rec.stride_h = rec.stride_w = win.stride;
  rec.bias_mode = 1;
  rec.second_output_id = second;
  NetInput x;
  Bytes coeff, want;
  uint32_t lane_elems, bias_at;  // the biases in the coefficients after every weight
  if (fix8b) {
    rec.fix8b_opt[0] = shift;
    rec.fix8b_opt[1] = rec.fix8b_opt[2] = rec.fix8b_opt[3] = 1;
    Bytes q(count_of(s));
    for (size_t i = 0; i < q.size(); i++) q[i] = uint8_t(int8_t(int(i * 37 % 121) - 60));
    x = {1, s, kInt8, q};
    lane_elems = (IC + 3) / 4 * 4 * taps;
    bias_at = bias_offset(uint64_t(OC) * lane_elems);
    coeff.assign(bias_at + 2 * OC, 0);
    for (int o = 0; o < OC; o++) {
      for (int i = 0; i < IC; i++)
        for (int y = 0; y < K; y++)
          for (int z = 0; z < K; z++)
            coeff[o * lane_elems + ((i / 4) * taps + y * K + z) * 4 + i % 4] = uint8_t(int8_t(w.at(o, i, y, z)));
      const int16_t b = int16_t(bias[o]);
      std::memcpy(&coeff[bias_at + 2 * o], &b, 2);
    }
    T4 r = ref::conv::convolution(bytes_as(q, int(N), IC, int(H), W, true), w, bias, 1, p);
    for (auto &v : r.v) v = double(ref::conv::finish(int64_t(v), shift, false, 8, true));
    want = bytes_from(r);
  } else {
    x = data_input(1, s, false, 9);
    const uint32_t pairs = (IC + 1) / 2;
    lane_elems = taps * pairs * 2;
    bias_at = bias_offset(4ull * OC * lane_elems);
    std::vector<float> c(bias_at / 4 + OC, 0.0f);
    for (int o = 0; o < OC; o++) {
      for (int i = 0; i < IC; i++)
        for (int y = 0; y < K; y++)
          for (int z = 0; z < K; z++) c[o * lane_elems + ((y * K + z) * pairs + i / 2) * 2 + i % 2] = float(w.at(o, i, y, z));
      c[bias_at / 4 + o] = float(bias[o]);
    }
    coeff = bytes_of(c);
    want = floats_of(ref::conv::convolution(tensor_of(values_of<float>(x.bytes), int(N), IC, int(H), W), w, bias, 1, p));
  }
  const std::vector<Item> l = {
      {0, move(LD_INPUT_NEURON, ld_input(kLocalIn, 1, x.dsize))},
      {0, move(LD_COEFF, record<ld_coeff_rec_t>([&](auto &r) {
          r.offset = 0; r.local_addr = kLocalCoeff; r.C = OC; r.N = 1u; r.W = lane_elems; r.H = 1u; r.once = 1;
          r.shape_mode = 2; r.elem_selector = fix8b ? 2 : 0;
        }).resized(28))},
      {0, move(LD_COEFF, record<ld_coeff_rec_t>([&](auto &r) {
          r.offset = bias_at; r.local_addr = kLocalCoeff + 0x1000; r.C = OC; r.N = 1u; r.W = 1; r.H = 1u; r.once = 1;
          r.shape_mode = 2; r.elem_selector = fix8b ? 1 : 0;
        }).resized(28))}};
  return {"conv " + win.text() + ", " + std::to_string(OC) + " outputs" + (fix8b ? ", 8-bit, " : ", float, ") + dims_text(s) +
              (second != kOutId ? ", a second output id" : ""),
          {x},
          coeff,
          one_layer_group({1}, N, l,
                          layer(DYNAMIC_LAYER_CONV, x.dsize, record_of(rec),
                                {1u << 16 | kOutId, kLocalIn, kLocalCoeff, kLocalCoeff + 0x1000, kLocalOut}),
                          x.dsize),
          want,
          Compare::Exact,
          {N, uint32_t(OC), uint32_t(p.out_h(int(H))), uint32_t(p.out_w(W))}};
}

// A depthwise 3x3 convolution (the pooling engine with weights for 8-bit),
// no padding unless `win` says otherwise: each channel's nine weights in its
// lane, 16-bit biases (8-bit: signed data and weights, shifted right by 2)
// or float ones.
NetCase depthwise_case(bool fix8b, uint32_t N, uint32_t H, const SquareWindow &win = {3, 1, 0, 1}) {
  const int C = 3, W = 5, shift = 2;
  const std::vector<uint32_t> s = {N, uint32_t(C), H, uint32_t(W)};
  ref::conv::Window p;
  p.kh = p.kw = 3;
  p.pad_t = p.pad_b = p.pad_l = p.pad_r = win.pad;
  p.stride_h = p.stride_w = win.stride;
  T4 w(C, 1, 3, 3);
  for (size_t i = 0; i < w.v.size(); i++) w.v[i] = double(int(i * 5 % 7) - 3);
  const std::vector<double> bias = fix8b ? std::vector<double>{100.0, -50.0, 20.0} : std::vector<double>{1.5, -2.0, 0.25};
  NetInput x;
  Bytes coeff, want;
  if (fix8b) {
    Bytes q(count_of(s));
    for (size_t i = 0; i < q.size(); i++) q[i] = uint8_t(int8_t(int(i * 53 % 201) - 100));
    x = {1, s, kInt8, q};
    coeff.assign(0x1000 + 2 * C, 0);
    for (int c = 0; c < C; c++) {
      for (int j = 0; j < 9; j++) coeff[c * 9 + j] = uint8_t(int8_t(w.v[c * 9 + j]));
      const int16_t b = int16_t(bias[c]);
      std::memcpy(&coeff[0x1000 + 2 * c], &b, 2);
    }
    T4 r = ref::conv::depthwise(bytes_as(q, int(N), C, int(H), W, true), w, bias, p);
    for (auto &v : r.v) v = double(ref::conv::finish(int64_t(v), shift, false, 8, true));
    want = bytes_from(r);
  } else {
    x = data_input(1, s, false, 17);
    std::vector<float> c(0x1000 / 4 + C, 0.0f);
    for (size_t i = 0; i < w.v.size(); i++) c[i] = float(w.v[i]);
    for (int o = 0; o < C; o++) c[0x1000 / 4 + o] = float(bias[o]);
    coeff = bytes_of(c);
    want = floats_of(ref::conv::depthwise(tensor_of(values_of<float>(x.bytes), int(N), C, int(H), W), w, bias, p));
  }
  const Record rec = record<conv_param_t>([&](auto &r) {
    r.output_c = C; r.input_c = C; r.output_n = N; r.groups = C; r.kw = 3; r.kh = 3; r.dh = 1; r.dw = 1;
    r.pad_h = r.pad_h_after = r.pad_w = r.pad_w_after = win.pad; r.stride_h = win.stride; r.stride_w = win.stride;
    r.bias_mode = 1; r.second_output_id = kOutId;
    if (fix8b) r.fix8b_opt[0] = shift, r.fix8b_opt[1] = 1, r.fix8b_opt[2] = 1, r.fix8b_opt[3] = 1;
  });
  const std::vector<Item> l = {
      {0, move(LD_INPUT_NEURON, ld_input(kLocalIn, 1, x.dsize))},
      {0, move(LD_COEFF, record<ld_coeff_rec_t>([&](auto &r) {
          r.offset = 0; r.local_addr = kLocalCoeff; r.C = C; r.N = 1u; r.W = 9; r.H = 1u; r.once = 1; r.shape_mode = 2;
          r.elem_selector = fix8b ? 2 : 0;
        }).resized(28))},
      {0, move(LD_COEFF, record<ld_coeff_rec_t>([&](auto &r) {
          r.offset = 0x1000; r.local_addr = kLocalCoeff + 0x1000; r.C = C; r.N = 1u; r.W = 1; r.H = 1u; r.once = 1;
          r.shape_mode = 2; r.elem_selector = fix8b ? 1 : 0;
        }).resized(28))}};
  return {std::string("depthwise conv ") + win.text() + (fix8b ? ", 8-bit, " : ", float, ") + dims_text(s),
          {x},
          coeff,
          one_layer_group({1}, N, l,
                          layer(DYNAMIC_LAYER_CONV, x.dsize, rec,
                                {1u << 16 | kOutId, kLocalIn, kLocalCoeff, kLocalCoeff + 0x1000, kLocalOut}),
                          x.dsize),
          want,
          Compare::Exact,
          {N, uint32_t(C), uint32_t(p.out_h(int(H))), uint32_t(p.out_w(W))}};
}
NetCase depthwise_fix8b_case(uint32_t N, uint32_t H) { return depthwise_case(true, N, H); }

// x * 1.5 (the constant-binary layer), float.
NetCase const_binary_case(uint32_t N, uint32_t H) {
  const NetInput x = data_input(1, {N, 3, H, 4}, false, 10);
  std::vector<float> want = values_of<float>(x.bytes);
  for (float &v : want) v *= 1.5f;
  return data_case("x times 1.5", x, DYNAMIC_LAYER_CONST_BINARY, record<const_binary_param_t>([](auto &r) {
      r.const_value = rec_f32_bits(1.5f); r.op = 2;
    }),
                   {1, kLocalIn, kOutId, kLocalOut}, bytes_of(want), x.shape);
}

// A + B of net inputs 1 and 3 (the element-wise binary layer), float.
NetCase eltwise_binary_case(uint32_t N, uint32_t H) {
  const std::vector<uint32_t> s = {N, 3, H, 4};
  const NetInput a = data_input(1, s, false, 11), b = data_input(3, s, false, 12);
  std::vector<float> want = values_of<float>(a.bytes);
  const std::vector<float> bv = values_of<float>(b.bytes);
  for (size_t i = 0; i < want.size(); i++) want[i] += bv[i];
  NetCase c = data_case("A plus B", a, DYNAMIC_LAYER_ELTWISE_BINARY, record<eltwise_binary_param_t>([](auto &r) {
      r.op = 0;
    }),
                        {1, kLocalIn, 3, kLocalIn2, kOutId, kLocalOut}, bytes_of(want), s);
  c.inputs.push_back(b);
  c.group.inputs = {1, 3};
  c.group.steps[0].moves = loads(kFp32, true);
  return c;
}

// x plus a per-channel bias loaded as a coefficient, float.
NetCase biasadd_case(uint32_t N, uint32_t H) {
  const uint32_t C = 3;
  const NetInput x = data_input(1, {N, C, H, 4}, false, 13);
  const std::vector<float> bias = {1.5f, -2.0f, 0.25f};
  std::vector<float> want = values_of<float>(x.bytes);
  for (size_t i = 0; i < want.size(); i++) want[i] += bias[i / (H * 4) % C];
  NetCase c = data_case("x plus a bias per channel", x, DYNAMIC_LAYER_BIASADD, record<biasadd_param_t>(),
                        {1, kLocalIn, kLocalCoeff, kOutId, kLocalOut}, bytes_of(want), x.shape);
  c.coeff = bytes_of(bias);
  c.group.steps[0].moves = loads(kFp32, false, {C});
  return c;
}

// 8-bit upsample by f (nearest), bytes.
NetCase upsample_fix8b_case(uint32_t N, uint32_t H, uint32_t f) {
  const uint32_t C = 3, W = 3;
  const NetInput x = data_input(1, {N, C, H, W}, true, 14);
  Bytes want(x.bytes.size() * f * f);
  for (uint32_t p = 0; p < N * C; p++)
    for (uint32_t y = 0; y < H * f; y++)
      for (uint32_t i = 0; i < W * f; i++) want[(p * H * f + y) * W * f + i] = x.bytes[(p * H + y / f) * W + i / f];
  return data_case("upsample by " + std::to_string(f), x, DYNAMIC_LAYER_UPSAMPLE, record<upsample_param_t>([&](auto &r) {
      r.factor = f;
    }),
                   {1, kLocalIn, kOutId, kLocalOut}, want, {N, C, H * f, W * f});
}

// Max pooling 3x3, stride 1, padding 1 unless `win` says otherwise, float
// or of unsigned bytes, over C channels of H x W.
NetCase pool_case(bool int8, uint32_t N, uint32_t H, const SquareWindow &win = kConv3x3, uint32_t C = 3,
                  uint32_t W = 5) {
  const NetInput x = data_input(1, {N, C, H, W}, int8, int8 ? 15 : 8);
  ref::conv::Window p;
  p.kh = p.kw = win.k;
  p.pad_t = p.pad_b = p.pad_l = p.pad_r = win.pad;
  p.stride_h = p.stride_w = win.stride;
  const Record rec = record<pool_param_t>([&](auto &r) {
    r.c = C; r.kw = win.k; r.kh = win.k; r.pad_h = win.pad; r.pad_h_after = win.pad; r.pad_w = win.pad;
    r.pad_w_after = win.pad; r.stride_h = win.stride; r.stride_w = win.stride;
  });
  const Bytes want =
      int8 ? bytes_from(ref::conv::pool(bytes_as(x.bytes, int(N), C, int(H), W, false), p, true))
           : floats_of(ref::conv::pool(tensor_of(values_of<float>(x.bytes), int(N), C, int(H), W), p, true));
  return data_case("max pooling " + win.text() + ", " + std::to_string(C) + " channels", x, DYNAMIC_LAYER_POOLING,
                   rec, {1u << 16 | kOutId, kLocalIn, kLocalOut}, want,
                   {N, C, uint32_t(p.out_h(int(H))), uint32_t(p.out_w(int(W)))});
}

// The reorg by 2: space to depth of 64 channels (the item read flat, as the
// detection networks' reorg: tests/ref; each group of 64 output channels a
// channel block), or depth to space of 8 channels (reverse: output channel k
// at (2y + a, 2x + b) is input channel (2a + b) * 2 + k at (y, x)).
NetCase reorg_case(bool fix8b, bool reverse, uint32_t N, uint32_t H, uint32_t W = 4) {
  const uint32_t C = reverse ? 8 : 64, s = 2;
  const NetInput x = data_input(1, {N, C, H, W}, fix8b, 16);
  const size_t e = fix8b ? 1 : 4, item = C * H * W;
  std::vector<uint32_t> out = reverse ? std::vector<uint32_t>{N, C / 4, H * s, W * s} : std::vector<uint32_t>{N, C * 4, H / s, W / s};
  Bytes want(x.bytes.size());
  for (uint32_t n = 0; n < N; n++) {
    if (reverse) {
      const uint32_t tc = C / 4;
      for (uint32_t k = 0; k < tc; k++)
        for (uint32_t y = 0; y < H * s; y++)
          for (uint32_t i = 0; i < W * s; i++) {
            const size_t from = n * item + (((y % s) * s + i % s) * tc + k) * H * W + (y / s) * W + i / s;
            const size_t to = n * item + (k * H * s + y) * W * s + i;
            std::memcpy(&want[to * e], &x.bytes[from * e], e);
          }
    } else if (W >= s) {  // narrower slices are refused: nothing to compare
      ref::arrange::W4 in(1, int(C), int(H), int(W));
      for (size_t i = 0; i < item; i++) std::memcpy(&in.v[i], &x.bytes[(n * item + i) * e], e);
      const ref::arrange::W4 o = ref::arrange::flat_reorg(in, int(s));
      for (size_t i = 0; i < item; i++) std::memcpy(&want[(n * item + i) * e], &o.v[i], e);
    }
  }
  return data_case(std::string("reorg by 2") + (reverse ? ", depth to space" : ", space to depth"), x, DYNAMIC_LAYER_REORG,
                   record<reorg_param_t>([&](auto &r) {
                     r.stride = s; r.reverse = reverse;
                   }), {1u << 16 | kOutId, kLocalIn, kLocalOut, kLocalBuf}, want, out);
}

// S = X[:, :, 1::2, ::2] (n begin- and end-masked) of X 4x3x6x5 in slices of
// two items, then S + Y by a later layer.
NetCase slice_then_sum_case() {
  const uint32_t N = 4, C = 3, H = 6, W = 5;
  const NetInput x = data_input(1, {N, C, H, W}, false, 8), y = data_input(3, {N, C, 3, 3}, false, 9);
  const Record rec = record<stride_slice_param_t>([&](auto &r) {
    r.begin_mask = 1; r.end_mask = 1; r.begin[2] = 1; r.end[1] = C; r.end[2] = H; r.end[3] = W; r.stride[0] = 1;
    r.stride[1] = 1; r.stride[2] = 2; r.stride[3] = 2; r.shape_size = 4;
  });
  const std::vector<float> s = values_of<float>(ref::stride_slice(x.bytes, {4, 3, 6, 5}, {0, 0, 1, 0}, {1, 1, 2, 2}, {4, 3, 3, 3}, 4));
  std::vector<float> want = values_of<float>(y.bytes);
  for (size_t i = 0; i < want.size(); i++) want[i] += s[i];
  NetCase c{"strided slice of rows and columns, every item, plus a second input", {x, y}, {}, {}, bytes_of(want),
            Compare::Exact, {N, C, 3, 3}};
  c.group.inputs = {1, 3};
  c.group.n_slice = 2;
  c.group.steps = {
      {{}, loads(kFp32, true)},
      {{{0, layer(DYNAMIC_LAYER_STRIDE_SLICE, kFp32, rec, {1, kLocalIn, kOutId, kLocalOut})}}, {}},
      {{{0, layer(DYNAMIC_LAYER_ELTWISE_BINARY, kFp32, record<eltwise_binary_param_t>([](auto &r) {
          r.op = 0;
        }), {kOutId, kLocalOut, 3, kLocalIn2, kReadId, kLocalRead})}},
       {}},
      {{}, {{0, move(ST_OUTPUT_NEURON, st_output(kLocalRead, kReadId, kFp32))}}}};
  c.out_id = kReadId;
  return c;
}

// Concatenation along c of inputs of 8 rows cut into slices of 6 rows with a
// top and a bottom pad of one row, read by a 3x3 max pooling with padding 1.
NetCase concat_then_pool_case() {
  const uint32_t N = 2, c0 = 2, c1 = 3, H = 8, W = 5;
  NetCase c = concat_case(false, N, c0, c1, H, W);
  ref::conv::Window p;
  p.kh = p.kw = 3;
  p.pad_t = p.pad_b = p.pad_l = p.pad_r = 1;
  c.want = floats_of(ref::conv::pool(tensor_of(values_of<float>(c.want), int(N), int(c0 + c1), int(H), int(W)), p, true));
  const Record pool = record<pool_param_t>([&](auto &r) {
    r.c = c0 + c1; r.kw = 3; r.kh = 3; r.pad_h = 1; r.pad_h_after = 1; r.pad_w = 1; r.pad_w_after = 1; r.stride_h = 1;
    r.stride_w = 1;
  });
  c.group.steps.back() = {{{0, layer(DYNAMIC_LAYER_POOLING, kFp32, pool, {kOutId << 16 | kReadId, kLocalOut, kLocalRead})}}, {}};
  c.group.steps.push_back({{}, {{0, move(ST_OUTPUT_NEURON, st_output(kLocalRead, kReadId, kFp32))}}});
  c.out_id = kReadId;
  for (uint32_t id : c.group.inputs) c.group.slices.push_back({id, 6, 1, 3, 1, 1, 3});
  c.group.inputs.clear();
  c.what += ", slices of 6 rows padded above and below, then max pooling 3x3 with padding 1";
  return c;
}

TEST(LocalPathsApi, DepthToSpaceReorgInOneSlice) {
  run_cases({reorg_case(false, true, 2, 2), reorg_case(true, true, 5, 2)});
}

TEST(LocalPathsApi, LocalLayersInSeveralBatchSlices) {
  // Float layers in slices of fewer items than the batch, the last slice
  // shorter; 8-bit layers in slices of four items (one packed word), the last
  // one of four or fewer.
  const Pads hw = {{{0, 0}, {0, 0}, {1, 1}, {2, 0}}};
  run_cases({
      several_slices(conv_case(false, 5, 6), 2),
      several_slices(conv_case(true, 6, 6), 4),
      several_slices(depthwise_fix8b_case(6, 6), 4),
      several_slices(pool_case(false, 5, 6), 2),
      several_slices(pool_case(true, 7, 6), 4),
      several_slices(reorg_case(false, false, 3, 4), 1),
      several_slices(reorg_case(false, true, 3, 2), 1),
      several_slices(reorg_case(true, true, 7, 2), 4),
      several_slices(const_binary_case(5, 2), 2),
      several_slices(eltwise_binary_case(5, 2), 2),
      several_slices(biasadd_case(5, 2), 2),
      several_slices(upsample_fix8b_case(6, 2, 2), 4),
      several_slices(lrn_case(false, 0), 1),
      several_slices(lrn_case(true, 0, 7), 4),
      several_slices(lrn_case(true, 1, 6), 4),
      several_slices(concat_case(false, 5, 2, 3, 3, 4), 2),
      several_slices(concat_case(true, 6, 2, 3, 3, 4), 4),
      several_slices(concat_twice_case(false, 5, 3, 3, 4), 2),
      several_slices(concat_twice_case(true, 6, 3, 3, 4), 4),
      several_slices(eltwise_fix8b_case(false, false, 6), 4),
      several_slices(eltwise_fix8b_case(false, true, 7), 4),
      several_slices(normalize_case(false, false, false), 1),
      several_slices(normalize_case(true, true, true), 1),
      several_slices(normalize_fix8b_case(true, 6), 4),
      several_slices(normalize_fix8b_case(false, 7), 4),
      several_slices(deconv_case(true), 1),
      several_slices(deconv_fix8b_case(3, 6), 4),
      several_slices(mulshift_case(true, true, 3, 2), 4),
      several_slices(mulshift_case(false, false, 5, 3), 4),
      several_slices(pad_case(false, {5, 3, 4, 5}, hw), 2),
      several_slices(pad_case(false, {8, 3, 4, 5}, hw), 4),
      several_slices(pad_case(true, {8, 3, 4, 5}, hw), 4),
      several_slices(pad_case(true, {6, 3, 4, 5}, hw), 4),
      several_slices(tile_case(false, {5, 3, 2, 3}, {1, 2, 2, 3}), 2),
      several_slices(tile_case(false, {8, 3, 2, 3}, {1, 1, 2, 3}), 4),
      several_slices(tile_case(true, {8, 3, 2, 3}, {1, 1, 2, 3}), 4),
      several_slices(tile_case(true, {7, 3, 2, 3}, {1, 2, 2, 3}), 4),
      several_slices(reduce_case({5, 3, 4, 5}, 3), 2),
      several_slices(reduce_case({8, 3, 4, 5}, 2), 4),
      several_slices(stride_slice_case(false, {5, 3, 6, 5}, {{0, 0, 1, 0}, {5, 3, 6, 5}, {1, 1, 2, 2}}, "of rows and columns, end 5 of 5 items"), 2),
      several_slices(stride_slice_case(false, {5, 3, 6, 5}, {{0, 0, 0, 1}, {0, 2, 5, 5}, {1, 1, 2, 3}, 1, 1}, "of channels, rows and columns, n masked"), 2),
      several_slices(stride_slice_fix8b_case(8), 4),
      several_slices(stride_slice_fix8b_case(7), 4),
      several_slices(stride_slice_case(true, {6, 3, 6, 5}, {{0, 0, 1, 1}, {0, 3, 6, 4}, {1, 1, 2, 2}, 1, 1}, "of rows and columns, n masked"), 4),
      slice_then_sum_case(),
      several_slices(upsample_case(9, false), 1),
      several_slices(int8_to_float_case(6, 2), 4),
      several_slices(lut_case(), 4),
      several_slices(arith_shift_case(0, 0, true, 6), 4),
      several_slices(arith_shift_case(1, 2, true, 7), 4),
      several_slices(arith_shift_case(0, 1, true, 6), 4),
      several_slices(activation_case(1, "sigmoid", [](float v) { return float(1.0 / (1.0 + std::exp(-double(v)))); }), 1),
  });
}

TEST(LocalPathsApi, ConvolutionSecondOutputReadByALaterLayer) {
  // Record word 10 names a further record of the convolution's output; a
  // later layer reads the output through it in every slice.
  NetCase c = read_later(conv_case(false, 5, 6, 7), 7);
  c.group.n_slice = 2;
  c.what += ", read through it in slices of 2 items";
  NetCase rows = read_later(conv_case(false, 2, 8, 7), 7);
  for (uint32_t id : rows.group.inputs) rows.group.slices.push_back({id, 6, 1, 3, 1, 1, 3});
  rows.group.inputs.clear();
  rows.what += ", read through it in slices of 6 rows";
  run_cases({c, rows});
}

TEST(LocalPathsApi, LocalLayersInSeveralRowSlices) {
  // Slices of rows: windows of 3x3 kernels overlap by two rows (one row of
  // padding above and below the tensor); row-preserving layers take slices
  // of `rows` rows, the last one shorter.
  const Pads w_only = {{{0, 0}, {0, 0}, {0, 0}, {2, 1}}}, hw = {{{0, 0}, {0, 0}, {1, 2}, {2, 0}}};
  run_cases({
      row_slices(conv_case(false, 2, 8), 6, kWindow3),
      row_slices(conv_case(true, 5, 8), 6, kWindow3),
      row_slices(depthwise_fix8b_case(5, 8), 5, {0, 0, 1, 3, 0, 0, 3}),
      row_slices(pool_case(false, 2, 8), 6, kWindow3),
      row_slices(pool_case(true, 5, 8), 6, kWindow3),
      row_slices(reorg_case(false, true, 2, 5), 2),
      row_slices(reorg_case(true, true, 5, 5), 2),
      row_slices(const_binary_case(2, 5), 2),
      row_slices(eltwise_binary_case(2, 5), 2),
      row_slices(biasadd_case(2, 5), 2),
      row_slices(upsample_fix8b_case(5, 3, 2), 2),
      row_slices(deconv_case(true, 8), 6, kWindow3),
      row_slices(deconv_case(false, 8), 6, kWindow3),
      row_slices(deconv_fix8b_case(8), 6, kWindow3),
      row_slices(lrn_case(false, 0), 1),
      row_slices(lrn_case(true, 0), 1),
      row_slices(concat_case(false, 2, 2, 3, 5, 4), 2),
      row_slices(concat_case(true, 5, 2, 3, 5, 4), 2),
      row_slices(concat_twice_case(false, 2, 3, 5, 4), 2),
      concat_then_pool_case(),
      row_slices(eltwise_fix8b_case(false, false, 6), 1),
      row_slices(normalize_case(false, false, true), 2),
      row_slices(normalize_fix8b_case(true), 1),
      row_slices(normalize_fix8b_case(false), 1),
      row_slices(mulshift_case(true, true, 3, 2), 1),
      row_slices(mulshift_case(true, false, 7, 1), 1),
      row_slices(pad_case(false, {2, 3, 5, 4}, w_only), 2),
      row_slices(pad_case(true, {5, 3, 5, 4}, w_only), 2),
      row_slices(pad_case(false, {2, 3, 5, 4}, hw), 2),
      row_slices(pad_case(true, {5, 3, 5, 4}, hw), 2),
      row_slices(tile_case(false, {2, 3, 8, 4}, {1, 2, 1, 2}), 4),
      row_slices(tile_case(true, {5, 3, 8, 4}, {1, 2, 1, 2}), 4),
      row_slices(reduce_case({2, 3, 5, 4}, 3), 2),
      row_slices(stride_slice_case(false, {2, 3, 6, 5}, {{0, 0, 1, 0}, {2, 3, 6, 5}, {1, 1, 2, 2}}, "of rows and columns"), 3),
      row_slices(stride_slice_fix8b_case(5), 3),
      row_slices(upsample_case(8, false), 1),
      row_slices(int8_to_float_case(5, 5), 2),
      row_slices(lut_case(), 1),
      row_slices(arith_shift_case(0, 0, true), 1),
      row_slices(arith_shift_case(2, 0, false), 1),
      row_slices(arith_shift_case(1, 2, true), 1),
      row_slices(arith_shift_case(0, 1, true), 1),
      row_slices(activation_case(0, "tanh", [](float v) { return float(std::tanh(double(v))); }), 1),
  });
}

// Cases the card must refuse in its layer's controller (answer 1009, the
// function on the console), nothing written to the output; the card serves on.
struct Refused {
  NetCase c;
  const char *function;
  bool before_any_store = true;  // false: earlier slices of the group may be stored
  const char *info = nullptr;    // a further text the refusal must hold
};
void expect_refused_cases(const std::vector<Refused> &cases) {
  for_each_api_card([&](host::Card &card) {
    for (const Refused &r : cases) {
      SCOPED_TRACE(r.c.what);
      const size_t seen = card.console().size();
      auto a = send_case(card, r.c);
      ASSERT_TRUE(a.has_value()) << "no answer";
      EXPECT_TRUE(AnswerOk(card, a, 1009u));
      const std::string said = card.console().substr(seen);
      EXPECT_NE(said.find(std::string(": ") + r.function + ": "), std::string::npos) << said;
      if (r.info != nullptr) {
        EXPECT_NE(said.find(r.info), std::string::npos) << said;
      }
      if (r.before_any_store) {
        EXPECT_EQ(card.read(kOut, 16), Bytes(16, 0xee)) << "the output was written";
      }
    }
    const NetCase good = mulshift_case(true, true, 3, 2);
    ASSERT_TRUE(AnswerOk(card, send_case(card, good)));
    expect_output(card, good);
  });
}

// A strided slice that cuts n, a pad along n and a tile along n: the store
// writes the slot's items where they came from, so no group can place them.
std::vector<NetCase> batch_changing_cases() {
  const std::vector<uint32_t> s = {4, 3, 6, 5};
  return {stride_slice_case(false, s, {{1, 0, 1, 0}, {4, 3, 6, 5}, {1, 1, 2, 2}}, "from item 1"),
          stride_slice_case(false, s, {{0, 0, 0, 0}, {4, 3, 6, 5}, {2, 1, 1, 2}}, "of every second item"),
          stride_slice_case(false, s, {{0, 0, 0, 0}, {3, 3, 6, 5}, {1, 1, 2, 1}}, "of the first 3 items"),
          pad_case(false, {4, 3, 2, 3}, {{{1, 0}, {0, 0}, {0, 0}, {0, 1}}}),
          tile_case(false, {4, 3, 2, 3}, {2, 1, 1, 1})};
}

TEST(LocalPathsApi, RowSlicesWhollyInThePadding) {
  // Pads of 6 to 15 above and below 3 rows, a slice for every output row:
  // the slices whose windows lie wholly in the padding hold its values (the
  // convolution's bias, requantised for 8-bit; 0 for max pooling), the
  // columns in the side pads likewise.
  std::vector<NetCase> cases;
  for (const int pad : {6, 9, 15})
    for (const bool fix8b : {false, true}) {
      const SquareWindow win = {3, 1, pad, 1};
      const SliceRecord cut = {0, 0, 1, 3, uint32_t(pad), uint32_t(pad), 3};
      NetCase c = row_slices(conv_case(fix8b, 2, 3, kOutId, win), 3, cut);
      c.what += ", " + win.text();
      cases.push_back(c);
      cases.push_back(row_slices(pool_case(fix8b, 2, 3, win), 3, cut));
      cases.push_back(row_slices(depthwise_case(fix8b, fix8b ? 5 : 2, 3, win), 3, cut));
    }
  run_cases(cases);
}

TEST(LocalPathsApi, DeconvolutionRowSlicesUnderTransposedPadsToTheField) {
  // A deconvolution's output row o reads the zero-inserted input from row o
  // - tp, tp = extent - 1 - pad: every window reaches row pad of it, so no
  // slice of a consistent cut lies wholly in its padding. Transposed pads
  // of 6, 9 and 15 (3x3 kernels dilated by 3, 5 and 8), a slice for every
  // output row, the first slices all padding but one input row, float with
  // and without bias and 8-bit.
  std::vector<NetCase> cases;
  for (const SquareWindow win : {SquareWindow{3, 1, 0, 3}, SquareWindow{3, 1, 1, 5}, SquareWindow{3, 1, 1, 8}}) {
    const uint32_t extent = uint32_t(2 * win.dilation + 1), tp = extent - 1 - uint32_t(win.pad);
    const SliceRecord cut = {0, 0, 1, extent, tp, tp, extent};
    cases.push_back(row_slices(deconv_case(true, 3, win), extent, cut));
    cases.push_back(row_slices(deconv_case(false, 3, win), extent, cut));
    cases.push_back(row_slices(deconv_fix8b_case(3, 5, win), extent, cut));
  }
  run_cases(cases);
}

TEST(LocalPathsApi, LayersChangingTheBatchAreRefusedInAGroupOfOneSlice) {
  const std::vector<NetCase> n = batch_changing_cases();
  expect_refused_cases({{n[0], "strideslice_check_items"},
                        {n[1], "strideslice_check_items"},
                        {n[2], "strideslice_check_items"},
                        {n[3], "dynamic_pad_layer_ctrl"},
                        {n[4], "dynamic_tile_layer_ctrl"}});
}

TEST(LocalPathsApi, WhatSlicesCannotComputeIsRefused) {
  // A strided slice that cuts n, a pad or tile along n in batch slices, and a
  // tile along h, a sum over h or a space-to-depth reorg (the item read flat)
  // in row slices would each need items or rows of other slices. In a group
  // of one slice the row layers compute.
  const std::vector<NetCase> n = batch_changing_cases();
  const NetCase tile_h = tile_case(false, {2, 3, 4, 3}, {1, 1, 2, 1});
  const NetCase sum_h = reduce_case({2, 3, 4, 5}, 2);
  const NetCase flat_reorg = reorg_case(false, false, 1, 4);
  run_cases({tile_h, sum_h, flat_reorg});
  expect_refused_cases({
      {several_slices(n[0], 2), "strideslice_check_items"},
      {several_slices(n[1], 2), "strideslice_check_items"},
      {several_slices(n[2], 2), "strideslice_check_items"},
      {several_slices(n[3], 2), "dynamic_pad_layer_ctrl"},
      {several_slices(n[4], 2), "dynamic_tile_layer_ctrl"},
      {row_slices(tile_h, 2), "dynamic_tile_layer_ctrl"},
      {row_slices(sum_h, 2), "dynamic_reduce_full_layer_ctrl"},
      {row_slices(flat_reorg, 2), "dynamic_reorg_layer_ctrl"},
  });
}

TEST(LocalPathsApi, SpaceToDepthOfASliceNarrowerThanTheBlockIsRefused) {
  // A slice of one column has no output column: refused by the controller
  // (the kernel divided by the output's width of 0), float and 8-bit, one
  // slice and several.
  expect_refused_cases({
      {reorg_case(false, false, 1, 4, 1), "dynamic_reorg_layer_ctrl", true, "space to depth by 2 of 1 columns"},
      {reorg_case(true, false, 4, 4, 1), "dynamic_reorg_layer_ctrl", true, "space to depth by 2 of 1 columns"},
      {several_slices(reorg_case(false, false, 3, 4, 1), 1), "dynamic_reorg_layer_ctrl", true,
       "space to depth by 2 of 1 columns"},
  });
}

// A strided slice whose elements lie outside its input (the kernel took the
// record's bounds as they were and read past the slice); nothing to compare.
NetCase stride_slice_outside(bool fix8b, const std::vector<uint32_t> &s, const Slicing &k, const std::vector<uint32_t> &out) {
  const NetInput x = data_input(1, s, fix8b, 3);
  stride_slice_param_t rec = {};
  rec.shape_size = 4;
  for (int i = 0; i < 4; i++) rec.begin[i] = k.begin[i], rec.end[i] = k.end[i], rec.stride[i] = k.stride[i];
  return data_case("strided slice outside its input", x, DYNAMIC_LAYER_STRIDE_SLICE, record_of(rec),
                   {1, kLocalIn, kOutId, kLocalOut}, Bytes(count_of(out) * (fix8b ? 1 : 4), 0), out);
}

TEST(LocalPathsApi, StridedSlicesOutsideTheirInputAreRefused) {
  // Columns 7 and 8 of 5, float and 8-bit; rows 3 down to -1 of 4 (the end
  // -6 counted from the end: -2); and columns from -2^31 + 8 (counted from
  // the end) by 2^31 - 1, whose element offsets overflowed an int.
  const std::vector<uint32_t> s = {2, 3, 4, 5}, s8 = {4, 3, 4, 5};
  const Slicing past_w = {{0, 0, 0, 7}, {2, 3, 4, 9}, {1, 1, 1, 1}};
  const Slicing past_w8 = {{0, 0, 0, 7}, {4, 3, 4, 9}, {1, 1, 1, 1}};
  const Slicing below_h = {{0, 0, 3, 0}, {2, 3, -6, 5}, {1, 1, -1, 1}};
  const Slicing far_w = {{0, 0, 0, INT32_MIN + 8}, {2, 3, 4, 9}, {1, 1, 1, INT32_MAX}};
  expect_refused_cases({
      {stride_slice_outside(false, s, past_w, {2, 3, 4, 2}), "nodechip_stride_slice_forward_local", true,
       "dimension 3: elements 7 to 8 of 5"},
      {stride_slice_outside(true, s8, past_w8, {4, 3, 4, 2}), "nodechip_stride_slice_forward_local_fix8b", true,
       "dimension 3: elements 7 to 8 of 5"},
      {stride_slice_outside(false, s, below_h, {2, 3, 5, 5}), "nodechip_stride_slice_forward_local", true,
       "dimension 2: elements 3 to -1 of 4"},
      {stride_slice_outside(false, s, far_w, {2, 3, 4, 2}), "nodechip_stride_slice_forward_local", true,
       "dimension 3: elements -2147483635 to -2147483635 of 5"},
  });
}

TEST(LocalPathsApi, MirroredPadsPastTheInputAreRefused) {
  // Reflect pads stay below the extent they mirror, symmetric ones at or
  // below it, and 8-bit pads are not negative; the pads at those limits
  // compute.
  const std::vector<uint32_t> s = {2, 3, 2, 3};
  const Pads w_by_3 = {{{0, 0}, {0, 0}, {0, 0}, {0, 3}}}, w_by_2 = {{{0, 0}, {0, 0}, {0, 0}, {2, 0}}},
             h_by_2 = {{{0, 0}, {0, 0}, {2, 0}, {0, 0}}}, h_by_1 = {{{0, 0}, {0, 0}, {1, 1}, {0, 0}}},
             w_by_4 = {{{0, 0}, {0, 0}, {0, 0}, {4, 0}}}, h_by_3 = {{{0, 0}, {0, 0}, {0, 3}, {0, 0}}},
             negative = {{{0, 0}, {0, 0}, {0, 0}, {0, -1}}};
  run_cases({pad_case(false, s, w_by_2, 1), pad_case(true, s, h_by_1, 1), pad_case(false, s, w_by_3, 2),
             pad_case(true, s, h_by_2, 2)});
  expect_refused_cases({
      {pad_case(false, s, w_by_3, 1, false), "dynamic_pad_layer_ctrl"},
      {pad_case(false, s, h_by_2, 1, false), "dynamic_pad_layer_ctrl"},
      {pad_case(false, s, w_by_4, 2, false), "dynamic_pad_layer_ctrl"},
      {pad_case(true, s, w_by_3, 1, false), "dynamic_pad_layer_ctrl"},
      {pad_case(true, s, h_by_3, 2, false), "dynamic_pad_layer_ctrl"},
      {pad_case(true, s, negative, 0, false), "dynamic_pad_layer_ctrl"},
  });
}

TEST(LocalPathsApi, WindowsPastTheCommandFieldsAreRefusedBeforeTheGroupRuns) {
  // The local kernels issue a layer's slice in one command per group on
  // tensors the network placed, so the command's 4-bit pad, stride,
  // insertion and dilation fields and its 12-bit channel field are the
  // layer's limits: each at its limit computes, float and 8-bit; one past
  // it is refused, naming the layer and the limit, before any command of
  // the group (the output untouched), and the card serves on.
  struct Row {
    const char *what;
    SquareWindow at, past;
    int H;
  };
  const Row conv[] = {{"pads", {3, 1, 15, 1}, {3, 1, 16, 1}, 5},
                      {"strides", {3, 15, 1, 1}, {3, 16, 1, 1}, 20},
                      {"dilations", {3, 1, 15, 16}, {3, 1, 15, 17}, 20}};
  // Deconvolution: stride - 1 zeros inserted, the transposed pads dilation x
  // (k - 1) - pad.
  const Row deconv[] = {{"insertions", {3, 16, 1, 1}, {3, 17, 1, 1}, 3},
                        {"dilations", {2, 1, 1, 16}, {2, 1, 2, 17}, 3},
                        {"transposed pads", {2, 1, 1, 16}, {2, 1, 0, 16}, 3}};
  const Row pool[] = {{"strides", {3, 15, 0, 1}, {3, 16, 0, 1}, 20},
                      {"pads", {16, 1, 15, 1}, {17, 1, 16, 1}, 5}};
  std::vector<NetCase> good;
  std::vector<Refused> refused;
  auto past = [&](NetCase c, const char *layer) {
    refused.push_back({std::move(c), "conv_fields_check", true, layer});
  };
  for (const bool fix8b : {false, true}) {
    for (const Row &r : conv) {
      good.push_back(conv_case(fix8b, 2, uint32_t(r.H), kOutId, r.at));
      past(conv_case(fix8b, 2, uint32_t(r.H), kOutId, r.past), "local convolution: ");
    }
    for (const Row &r : deconv) {
      good.push_back(fix8b ? deconv_fix8b_case(r.H, 5, r.at) : deconv_case(true, r.H, r.at));
      past(fix8b ? deconv_fix8b_case(r.H, 5, r.past) : deconv_case(true, r.H, r.past), "local deconvolution: ");
    }
    for (const Row &r : pool) {
      good.push_back(pool_case(fix8b, 2, uint32_t(r.H), r.at, 3, uint32_t(r.H)));
      past(pool_case(fix8b, 2, uint32_t(r.H), r.past, 3, uint32_t(r.H)), "local pooling: ");
    }
    // In slices of a few items each slice takes the same window: the first
    // slice's check refuses it.
    good.push_back(several_slices(conv_case(fix8b, 5, 20, kOutId, conv[1].at), 4));
    past(several_slices(conv_case(fix8b, 5, 20, kOutId, conv[1].past), 4), "local convolution: ");
    good.push_back(several_slices(fix8b ? deconv_fix8b_case(3, 5, deconv[0].at) : deconv_case(true, 3, deconv[0].at), 2));
    past(several_slices(fix8b ? deconv_fix8b_case(3, 5, deconv[0].past) : deconv_case(true, 3, deconv[0].past), 2),
         "local deconvolution: ");
    good.push_back(conv_case(fix8b, 2, 1, kOutId, {1, 1, 0, 1}, 4095));
    past(conv_case(fix8b, 2, 1, kOutId, {1, 1, 0, 1}, 4096), "local convolution: output channels of one command 4096");
    const SquareWindow one = {1, 1, 0, 1};
    good.push_back(fix8b ? deconv_fix8b_case(3, 5, one, 4095) : deconv_case(true, 3, one, 4095));
    past(fix8b ? deconv_fix8b_case(3, 5, one, 4096) : deconv_case(true, 3, one, 4096),
         "local deconvolution: output channels of one command 4096");
    good.push_back(pool_case(fix8b, 2, 1, {1, 1, 0, 1}, 4095, 1));
    // The float generators cut 4096 channels or more into commands of 4032;
    // the 8-bit command takes them whole.
    if (fix8b)
      past(pool_case(fix8b, 2, 1, {1, 1, 0, 1}, 4096, 1), "local pooling: output channels of one command 4096");
    else
      good.push_back(pool_case(fix8b, 2, 1, {1, 1, 0, 1}, 4096, 1));
  }
  run_cases(good);
  expect_refused_cases(refused);
}

TEST(LocalPathsApi, FloatLrnHalfWindowAtItsLimit) {
  // A half-window of 15 channels is one lane shift a distance; 16 passes the
  // shift's step field and is refused in the group's check (16 channels
  // reach 15 at most: computed).
  run_cases({lrn_case(false, 0, 5, 31, 40), lrn_case(false, 0, 5, 33, 16)});
  expect_refused_cases(
      {{lrn_case(false, 0, 5, 33, 40), "dynamic_lrn_layer_ctrl", true,
        "local LRN: half-window 16 outside the lane shift's 0 to 15\n"}});
}

}  // namespace
}  // namespace zv::test
