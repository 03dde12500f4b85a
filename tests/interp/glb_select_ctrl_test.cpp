// The selection, reduction, arg, top-k and sort controllers through the
// network-run API: one-layer networks written by the test-side writer, run on
// deferred cards with the race checker (and the ARM image for a sample),
// against the plain references of their layers; bad records answer 1009 and
// leave the card serving.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "api_checks.h"
#include "fw_test.h"
#include "interp/fullnet.h"
#include "net_writer_select.h"
#include "ref/arg_ref.h"
#include "ref/index_select_ref.h"
#include "ref/masked_select_ref.h"
#include "ref/reduce_fix8b_ref.h"
#include "ref/reduce_ref.h"
#include "ref/topk_ref.h"
#include "ref/where_ref.h"

namespace zv::test {
namespace {

using namespace net;

// Short names for the network's tensor addresses, shared by every test in this file.
constexpr uint64_t kIn0 = kNetIn[0], kIn1 = kNetIn[1], kIn2 = kNetIn[2];
constexpr uint64_t kOut0 = kNetOut[0], kOut1 = kNetOut[1];
// Here code 2 is the 8-bit type and 3 is int32; the controllers below refuse 2 where they require
// 0 or 3.
constexpr uint32_t kFp32 = 0, kInt32 = 3, kInt8 = 2;
// Scratch offsets of the records (added to the neuron base).
constexpr uint64_t kBuf0 = 0x2000000ull, kBuf1 = 0x3000000ull;

// Most tests repeat on a native deferred card for each seed, so the race checker sees different
// schedules.
const uint64_t kSeeds[] = {1, 2, 3};

std::vector<float> wave(size_t n, int period = 13, float scale = 0.5f) {
  std::vector<float> v(n);
  // Values repeat with the given period and are centred on zero, so they hold zeros and both
  // signs; period 13, scale 0.5 gives -3, 0.5, -2.5 for i = 0, 1, 2.
  for (size_t i = 0; i < n; i++) v[i] = float(int((i * 7) % size_t(period)) - period / 2) * scale;
  return v;
}

// ---- select ----

Record select_rec(uint32_t then_scalar, uint32_t else_scalar, bool then_is_scalar, bool else_is_scalar) {
  // The scalars are raw 32-bit words, so a float scalar must be passed as its bit pattern.
  return record<select_param_t>([&](auto &r) {
    r.then_scalar = then_scalar; r.else_scalar = else_scalar; r.then_is_scalar = then_is_scalar;
    r.else_is_scalar = else_is_scalar;
  });
}

TEST(GlbSelectCtrl, SelectTakesThenWhereTheConditionHoldsElseTheScalar) {
  const std::vector<uint32_t> shape = {2, 3, 4};
  // wave(24, 5) is zero wherever i * 7 % 5 is 2, so the condition holds at only some positions;
  // icond cycles -1, 0, 1.
  std::vector<float> cond = wave(24, 5), then_v = wave(24, 17, 1.25f);
  std::vector<int32_t> icond(24);
  for (size_t i = 0; i < 24; i++) icond[i] = int32_t(i % 3) - 1;
  float three = 3.0f;
  uint32_t three_bits;
  // The else value 3.0 reaches the record as its float bit pattern, not as the integer 3.
  std::memcpy(&three_bits, &three, 4);
  for_each_api_card([&](host::Card &card) {
    for (uint32_t cond_type : {kFp32, kInt32}) {
      SCOPED_TRACE(cond_type == kFp32 ? "float condition" : "int32 condition");
      if (cond_type == kFp32) put(card, kIn0, cond);
      else put(card, kIn0, icond);
      put(card, kIn1, then_v);
      const Words refs = Words().append(net_io_ref(1)).append(net_io_ref(2)).append(net_io_ref(10));
      run_ok(card, one_layer({{cond_type, shape}, {kFp32, shape}}, 1,
                             glb_layer(DYNAMIC_LAYER_SELECT, kFp32, select_rec(0, three_bits, false, true), refs)));
      std::vector<float> want(24);
      for (size_t i = 0; i < 24; i++) {
        // A condition holds when it is non-zero, whatever its sign, for float and int32 alike.
        const bool c = cond_type == kFp32 ? std::fabs(cond[i]) > 0.0f : icond[i] != 0;
        want[i] = c ? then_v[i] : 3.0f;
      }
      EXPECT_EQ(get<float>(card, kOut0, 24), want);
      EXPECT_EQ(out_shape(card, 0).shape, shape);
    }
  });
}

TEST(GlbSelectCtrl, SelectOnAnEightBitConditionFailsAndTheCardServesOn) {
  auto card = deferred_card(Backend::Native, 1);
  put(*card, kIn0, wave(6));
  const Words refs = Words().append(net_io_ref(1)).append(net_io_ref(10));
  const Record both_scalar = select_rec(0, 0, true, true);
  // With both sides scalar the layer reads only the condition, so one input suffices; the good run
  // differs only in the condition's type.
  run_fails(*card, one_layer({{kInt8, {6}}}, 1, glb_layer(DYNAMIC_LAYER_SELECT, kFp32, both_scalar, refs)),
            "cond.dtype == DSIZE_FP32 || cond.dtype == DSIZE_INT32",
            one_layer({{kFp32, {6}}}, 1, glb_layer(DYNAMIC_LAYER_SELECT, kFp32, both_scalar, refs)));
}

// ---- where and masked select ----

TEST(GlbSelectCtrl, WhereRegistersTheCountOfCoordinates) {
  struct Case {
    const char *what;
    std::vector<float> in;
  };
  std::vector<float> some(12, 0.0f);
  // Non-zero at flat positions 1, 6 and 11 of [3, 4], i.e. coordinates (0, 1), (1, 2) and (2, 3),
  // so the output is [3, 2].
  some[1] = 2.0f, some[6] = -1.0f, some[11] = 0.5f;
  const Case cases[] = {{"three non-zero", some}, {"none", std::vector<float>(12, 0.0f)}};
  for (uint64_t seed : kSeeds) {
    auto card = deferred_card(Backend::Native, seed);
    for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      put(*card, kIn0, c.in);
      const Words refs = Words().append(net_io_ref(1)).append(net_io_ref(10));
      run_ok(*card, one_layer({{kFp32, {3, 4}}}, 1,
                              glb_layer(DYNAMIC_LAYER_WHERE, kFp32, record<where_param_t>([&](auto &r) {
                                  r.index_dims = 2; r.buffer_offset = kBuf0;
                                }), refs)));
      // The reference yields two int32 coordinates per non-zero element, so its size halved is the
      // count; the all-zero case must register [0, 2].
      const std::vector<int32_t> want = ref::where(c.in, {3, 4});
      const uint32_t count = uint32_t(want.size() / 2);
      EXPECT_EQ(out_shape(*card, 0).shape, (std::vector<uint32_t>{count, 2}));
      EXPECT_EQ(get<int32_t>(*card, kOut0, want.size()), want);
    }
  }
}

Record masked_rec() {
  // Element sizes 4 and 4, store modes 1N and 1N.
  return record<masked_select_param_t>([&](auto &r) {
    r.ms_arg0 = 4; r.ms_arg1 = 0; r.ms_arg2 = 4; r.ms_arg3 = 0; r.buffer_offset = kBuf0; r.buffer_offset1 = kBuf1;
  });
}

TEST(GlbSelectCtrl, MaskedSelectCountsTheSelectedAndANullInputSelectsNothing) {
  // The mask is zero wherever i * 7 % 4 is 2, so only some elements are selected.
  const std::vector<float> in = wave(24, 11), mask = wave(24, 4);
  for (uint64_t seed : kSeeds) {
    auto card = deferred_card(Backend::Native, seed);
    put(*card, kIn0, in);
    put(*card, kIn1, mask);
    const Words refs = Words().append(net_io_ref(1)).append(net_io_ref(2)).append(net_io_ref(10));
    run_ok(*card, one_layer({{kFp32, {2, 3, 4}}, {kFp32, {2, 3, 4}}}, 1,
                            glb_layer(DYNAMIC_LAYER_MASKED_SELECT, kFp32, masked_rec(), refs)));
    // The output is one-dimensional, its extent the number of selected elements.
    const std::vector<float> want = ref::masked_select(in, {2, 3, 4}, mask, {2, 3, 4});
    EXPECT_EQ(out_shape(*card, 0).shape, (std::vector<uint32_t>{uint32_t(want.size())}));
    EXPECT_EQ(get<float>(*card, kOut0, want.size()), want);
    // A null input: a 1-dimensional output of extent 0.
    run_ok(*card, one_layer({{kFp32, {2, 0, 4}}, {kFp32, {2, 3, 4}}}, 1,
                            glb_layer(DYNAMIC_LAYER_MASKED_SELECT, kFp32, masked_rec(), refs)));
    EXPECT_EQ(out_shape(*card, 0).shape, (std::vector<uint32_t>{0}));
    // A float source [2, 3] under a byte mask [1, 3] stored 4N: the record's
    // words reach the layer as source size, mask size, source mode, mask mode.
    put(*card, kIn0, std::vector<float>{1, 2, 3, 4, 5, 6});
    // A 4N byte mask of one item: its elements sit in byte 0 of three words, giving the mask 0, 9,
    // 0, which broadcast over both rows of [2, 3] selects 2 and 5.
    put(*card, kIn1, std::vector<int8_t>{0, 0, 0, 0, 9, 0, 0, 0, 0, 0, 0, 0});
    const Record mixed = record<masked_select_param_t>([&](auto &r) {
      // The mask's element size is 1 and its store mode 2 (4N), against 4 and 0 for the float
      // source.
      r.ms_arg0 = 4; r.ms_arg1 = 0; r.ms_arg2 = 1; r.ms_arg3 = 2; r.buffer_offset = kBuf0; r.buffer_offset1 = kBuf1;
    });
    run_ok(*card, one_layer({{kFp32, {2, 3}}, {kInt8, {1, 3}}}, 1,
                            glb_layer(DYNAMIC_LAYER_MASKED_SELECT, kFp32, mixed, refs)));
    EXPECT_EQ(out_shape(*card, 0).shape, (std::vector<uint32_t>{2}));
    EXPECT_EQ(get<float>(*card, kOut0, 2), (std::vector<float>{2, 5}));
  }
}

TEST(GlbSelectCtrl, WhereSqueezeGatherSelectsEveryInputUnderOneMask) {
  // Inputs [6, 2] and [6, 1] under a mask [6, 1]: each output keeps the
  // selected rows, its axis 0 the count over the other extents.
  const std::vector<float> a = wave(12, 9), b = wave(6, 7, 2.0f);
  // Rows 0, 2, 3 and 5 are set, so each output keeps four rows.
  const std::vector<float> mask = {1, 0, 1, 1, 0, 1};
  const Record r = record<where_squeeze_gather_param_t>([](auto &g) {
    // Per source: element size 4, store mode 0 (1N), squeezed along axis 0.
    for (int i = 0; i < 2; i++) g.gather_arr0[i] = 4, g.gather_arr1[i] = 0, g.squeeze_axis[i] = 0;
    g.gather_arg0 = 4;
    g.gather_arg1 = 0;
    g.buffer_offset = kBuf0;
    g.buffer_offset1 = kBuf1;
    // The count covers the two sources and the mask, which comes last among the inputs.
    g.tensor_num = 3;
  });
  for (uint64_t seed : kSeeds) {
    auto card = deferred_card(Backend::Native, seed);
    put(*card, kIn0, a);
    put(*card, kIn1, b);
    put(*card, kIn2, mask);
    const Words refs = Words()
                           .append(net_io_ref(1))
                           .append(net_io_ref(2))
                           .append(net_io_ref(3))
                           .append(net_io_ref(10))
                           .append(net_io_ref(11));
    // Two outputs, one per source, named 10 and 11 after the three inputs.
    run_ok(*card, one_layer({{kFp32, {6, 2}}, {kFp32, {6, 1}}, {kFp32, {6, 1}}}, 2,
                            glb_layer(DYNAMIC_LAYER_WHERE_SQUEEZE_GATHER, kFp32, r, refs)));
    const std::vector<float> wa = ref::masked_select(a, {6, 2}, mask, {6, 1});
    const std::vector<float> wb = ref::masked_select(b, {6, 1}, mask, {6, 1});
    EXPECT_EQ(out_shape(*card, 0).shape, (std::vector<uint32_t>{4, 2}));
    EXPECT_EQ(out_shape(*card, 1).shape, (std::vector<uint32_t>{4, 1}));
    EXPECT_EQ(get<float>(*card, kOut0, wa.size()), wa);
    EXPECT_EQ(get<float>(*card, kOut1, wb.size()), wb);
  }
}

// 1N bytes of `items` items into 4N words (the padding bytes 0xee).
std::vector<uint8_t> four_n(const std::vector<uint8_t> &v, size_t items) {
  // Each item holds per bytes; the output is rounded up to whole groups of four items, so 6 items
  // of 2 bytes take 16 bytes, 0xee wherever no item lands.
  const size_t per = v.size() / items;
  std::vector<uint8_t> out((items + 3) / 4 * 4 * per, 0xee);
  for (size_t n = 0; n < items; n++)
    for (size_t j = 0; j < per; j++) out[ref::offset_4n(n, j, per)] = v[n * per + j];
  return out;
}

TEST(GlbSelectCtrl, EightBitWhereSqueezeGatherIn1NAnd4NUnderByteAndFloatMasks) {
  // Signed-byte sources in 1N or 4N under one mask (float, or bytes in 1N or
  // 4N): each output holds its selected bytes in order, its squeezed axis the
  // count over the other extents. The record's arrays are per-source element
  // sizes and store modes, its two words the mask's.
  struct Src {
    std::vector<uint32_t> shape;
    uint32_t mode;  // 0 1N, 2 4N
    int32_t squeeze_axis;
  };
  struct Case {
    const char *what;
    std::vector<Src> srcs;
    std::vector<uint32_t> mask_shape;
    uint32_t mask_size, mask_mode;
    bool empty = false;  // a mask of zeros
  };
  const Case cases[] = {
      {"1N and 4N sources, float mask", {{{6, 2}, 0, 0}, {{6, 1}, 2, 0}}, {6, 1}, 4, 0},
      {"4N and 1N sources, 4N byte mask", {{{6, 2}, 2, 0}, {{6, 1}, 0, 0}}, {6, 1}, 1, 2},
      {"a [2, 6] source under a [1, 6] 1N byte mask, squeezed along 1", {{{2, 6}, 0, 1}}, {1, 6}, 1, 0},
      {"a 3-D 4N source and a 2-D one (run first), 1N byte mask", {{{5, 2, 3}, 2, 1}, {{2, 1}, 0, 0}}, {2, 1}, 1, 0},
      {"nothing selected: every output empty", {{{6, 2}, 2, 0}, {{6, 1}, 0, 0}}, {6, 1}, 1, 2, true},
  };
  for_each_api_card([&](host::Card &card) {
    for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      const size_t n_src = c.srcs.size();
      // Zeroed so that the array slots past the sources in use stay 0.
      where_squeeze_gather_param_t r = {};
      r.gather_arg0 = int32_t(c.mask_size);
      r.gather_arg1 = int32_t(c.mask_mode);
      r.buffer_offset = kBuf0;
      r.buffer_offset1 = kBuf1;
      // The mask counts as the last tensor, after every source.
      r.tensor_num = uint32_t(n_src + 1);
      std::vector<std::pair<uint32_t, std::vector<uint32_t>>> ins;
      std::vector<std::vector<uint8_t>> data;
      Words refs;
      for (size_t i = 0; i < n_src; i++) {
        const Src &s = c.srcs[i];
        // Every source is bytes (element size 1); only its store mode and squeezed axis differ.
        r.gather_arr0[i] = 1;
        r.gather_arr1[i] = int32_t(s.mode);
        r.squeeze_axis[i] = s.squeeze_axis;
        size_t count = 1;
        for (uint32_t e : s.shape) count *= e;
        std::vector<uint8_t> v(count);
        // The pattern depends on the source index too, so mixing up the outputs of two sources
        // would show.
        for (size_t k = 0; k < count; k++) v[k] = uint8_t(k * 29 + 7 * i + 3);
        // A 4N source groups its items along axis 0, so the first extent sets the item count.
        const std::vector<uint8_t> stored = s.mode == 2 ? four_n(v, s.shape[0]) : v;
        card.write(kNetIn[i], stored.data(), stored.size());
        data.push_back(v);
        ins.push_back({kInt8, s.shape});
        refs.append(net_io_ref(uint32_t(1 + i)));
      }
      // Mask: every second and third element set (for a row count of 6: 1, 0, 1, 1, 0, 1).
      size_t mask_count = 1;
      for (uint32_t e : c.mask_shape) mask_count *= e;
      std::vector<float> mask(mask_count);
      // float(k % 5) - 2.5 is never zero, so only k % 3 == 1 (or an empty case) clears an element.
      for (size_t k = 0; k < mask_count; k++) mask[k] = c.empty || k % 3 == 1 ? 0.0f : float(k % 5) - 2.5f;
      if (c.mask_size == 4) {
        put(card, kNetIn[n_src], mask);
      } else {
        std::vector<uint8_t> bytes(mask_count);
        // The byte mask keeps the float mask's zeros: set elements become odd bytes such as -5 or
        // 3, never 0.
        for (size_t k = 0; k < mask_count; k++) bytes[k] = mask[k] == 0.0f ? 0 : uint8_t(int8_t(mask[k] * 2));
        const std::vector<uint8_t> stored = c.mask_mode == 2 ? four_n(bytes, c.mask_shape[0]) : bytes;
        card.write(kNetIn[n_src], stored.data(), stored.size());
      }
      ins.push_back({c.mask_size == 4 ? kFp32 : kInt8, c.mask_shape});
      refs.append(net_io_ref(uint32_t(1 + n_src)));
      for (size_t i = 0; i < n_src; i++) refs.append(net_io_ref(uint32_t(10 + i)));
      // Canaries behind every output.
      for (size_t i = 0; i < n_src; i++) card.write(kNetOut[i], std::vector<uint8_t>(64, 0xee).data(), 64);
      // The layer's size is 8-bit while the mask may still be float, its type set by mask_size.
      run_ok(card, one_layer(ins, uint32_t(n_src), glb_layer(DYNAMIC_LAYER_WHERE_SQUEEZE_GATHER, kInt8, record_of(r), refs)));
      const std::vector<int> ms(c.mask_shape.begin(), c.mask_shape.end());
      for (size_t i = 0; i < n_src; i++) {
        SCOPED_TRACE("output " + std::to_string(i));
        const Src &s = c.srcs[i];
        // The mask's extents right-aligned to the source's rank.
        std::vector<int> ss(s.shape.begin(), s.shape.end()), m(ss.size(), 1);
        // For a [5, 2, 3] source under a [2, 1] mask this gives [1, 2, 1], which the reference
        // broadcasts over axes 0 and 2.
        for (size_t d = 0; d < ms.size(); d++) m[ss.size() - ms.size() + d] = ms[d];
        const std::vector<uint8_t> want = ref::masked_select(data[i], ss, mask, m);
        EXPECT_EQ(card.read(kNetOut[i], want.size()), want);
        // Checks the rest of the 64 canary bytes, so an output written past its selected bytes
        // fails.
        EXPECT_EQ(card.read(kNetOut[i] + want.size(), 64 - want.size()), std::vector<uint8_t>(64 - want.size(), 0xee));
        std::vector<uint32_t> out = s.shape;
        size_t rest = 1;
        for (size_t d = 0; d < out.size(); d++)
          if (int32_t(d) != s.squeeze_axis) rest *= out[d];
        // The squeezed axis takes the selected count over the other extents: a [5, 2, 3] source
        // whose mask keeps one of two rows selects 15 bytes, giving [5, 1, 3].
        out[size_t(s.squeeze_axis)] = uint32_t(want.size() / rest);
        EXPECT_EQ(out_shape(card, i).shape, out);
      }
    }
  });
}

// ---- index select ----

TEST(GlbSelectCtrl, IndexSelectTakesTheIndexTensorsShapeOrTheCoefficientCount) {
  const std::vector<float> in = wave(30, 23);
  const std::vector<int32_t> index = {4, 0, 2, 2, 1, 3, 0, 4};
  for (uint64_t seed : kSeeds) {
    auto card = deferred_card(Backend::Native, seed);
    put(*card, kIn0, in);
    put(*card, kIn1, index);
    // Only the first four indices (16 bytes) go to the coefficients, for the record that reads
    // four.
    card->write(kRunCoeff + 0x100, index.data(), 16);
    // Axis -1 with an index tensor [4, 2]: [2, 3, 4, 2].
    Record tensor_rec = record<index_select_param_t>([&](auto &r) {
      // Axis -1 of a 3-dimensional input is axis 2, so the index tensor [4, 2] replaces the extent
      // 5; the reference takes all eight indices along axis 2.
      r.axis = -1; r.buffer_offset = kBuf0; r.index_is_coeff = 0;
    });
    run_ok(*card, one_layer({{kFp32, {2, 3, 5}}, {kInt32, {4, 2}}}, 1,
                            glb_layer(DYNAMIC_LAYER_INDEX_SELECT, kFp32, tensor_rec,
                                      Words().append(net_io_ref(1)).append(net_io_ref(2)).append(net_io_ref(10)))));
    EXPECT_EQ(out_shape(*card, 0).shape, (std::vector<uint32_t>{2, 3, 4, 2}));
    const std::vector<float> want = ref::index_select(in, {2, 3, 5}, 2, std::vector<int>(index.begin(), index.end()));
    EXPECT_EQ(get<float>(*card, kOut0, want.size()), want);
    // Coefficient indices, index_num 4: [2, 3, 4].
    Record coeff_rec = record<index_select_param_t>([&](auto &r) {
      // With indices from the coefficients, index_num sets how many are read and thus the new
      // extent 4.
      r.axis = 2; r.buffer_offset = kBuf0; r.index_is_coeff = 1; r.index_num = 4;
    });
    run_ok(*card, one_layer({{kFp32, {2, 3, 5}}}, 1,
                            glb_layer(DYNAMIC_LAYER_INDEX_SELECT, kFp32, coeff_rec,
                                      Words().append(net_io_ref(1)).append(coeff_ref(0x100)).append(net_io_ref(10)))));
    EXPECT_EQ(out_shape(*card, 0).shape, (std::vector<uint32_t>{2, 3, 4}));
    const std::vector<float> want4 = ref::index_select(in, {2, 3, 5}, 2, {4, 0, 2, 2});
    EXPECT_EQ(get<float>(*card, kOut0, want4.size()), want4);
    // An 8-bit layer over bytes: the second scratch area lies one byte per
    // element on.
    std::vector<uint8_t> bytes(30);
    for (size_t i = 0; i < 30; i++) bytes[i] = uint8_t(i * 29 + 7);
    put(*card, kIn0, bytes);
    // The same coefficient record serves the 8-bit layer; only the layer's size and the input type
    // change.
    run_ok(*card, one_layer({{kInt8, {2, 3, 5}}}, 1,
                            glb_layer(DYNAMIC_LAYER_INDEX_SELECT, kInt8, coeff_rec,
                                      Words().append(net_io_ref(1)).append(coeff_ref(0x100)).append(net_io_ref(10)))));
    const std::vector<uint8_t> want8 = ref::index_select(bytes, {2, 3, 5}, 2, {4, 0, 2, 2});
    EXPECT_EQ(get<uint8_t>(*card, kOut0, want8.size()), want8);
  }
}

// The network layer reaches the same check: an index continuing a run past
// its axis is refused (1009) with nothing written to the output, float and
// 8-bit, along several axes, the run first, in the middle and last; the card
// then runs the same layer with good indices.
TEST(GlbSelectCtrl, IndexSelectRefusesAnIndexPastTheAxisInARun) {
  struct Row {
    const char *what;
    uint32_t dtype;
    std::vector<uint32_t> shape;
    int32_t axis;
    std::vector<int32_t> index;
    int bad_at;  // where the index 4 lies (every axis has extent 4)
  };
  const Row rows[] = {
      {"float along axis 1: [3, 4]", kFp32, {2, 4, 5}, 1, {3, 4}, 1},
      {"float along axis 0, the run first", kFp32, {4, 6}, 0, {3, 4, 1}, 1},
      {"8-bit along axis 0, the run last", kInt8, {4, 6}, 0, {0, 3, 4}, 2},
      {"8-bit along axis 2, the run in the middle", kInt8, {3, 5, 4}, 2, {1, 2, 3, 4, 0}, 3},
  };
  // The canary is written before each refused run and read back after it, so any output write
  // shows.
  const std::vector<uint8_t> canary(512, 0x5a);
  // One byte pattern large enough for every row's input shape.
  std::vector<uint8_t> in(480);
  for (size_t i = 0; i < in.size(); i++) in[i] = uint8_t(i * 29 + 7);
  for (const CardConfig &cfg : api_cards()) {
    SCOPED_TRACE(card_config_name(cfg));
    auto card = deferred_card(cfg.backend, cfg.seed);
    for (const Row &r : rows) {
      SCOPED_TRACE(r.what);
      put(*card, kIn0, in);
      card->write(kRunCoeff + 0x100, r.index.data(), r.index.size() * 4);
      // Valid for every row: each selected axis has extent 4, so 3 and 0 lie inside it.
      const std::vector<int32_t> good = {3, 0};
      card->write(kRunCoeff + 0x200, good.data(), good.size() * 4);
      // Builds the layer reading count indices from the coefficients at offset at, so the failing
      // and the good runs differ only in their indices.
      auto layer = [&](uint32_t at, uint32_t count) {
        Record rec = record<index_select_param_t>([&](auto &p) {
          p.axis = r.axis; p.buffer_offset = kBuf0; p.index_is_coeff = 1; p.index_num = count;
        });
        return one_layer({{r.dtype, r.shape}}, 1,
                         glb_layer(DYNAMIC_LAYER_INDEX_SELECT, r.dtype, rec,
                                   Words().append(net_io_ref(1)).append(coeff_ref(at)).append(net_io_ref(10))));
      };
      card->write(kOut0, canary.data(), canary.size());
      // The refusal must cite the index 4 and its position in the list, and the output must equal
      // the canary before the good run follows.
      run_fails(*card, layer(0x100, uint32_t(r.index.size())),
                "ASSERT info: API 111: index 4 at " + std::to_string(r.bad_at) + ", must be 0..3 (the axis's extent 4)", layer(0x200, 2),
                [&] { EXPECT_EQ(card->read(kOut0, canary.size()), canary); });
    }
  }
}

// ---- sort per dimension ----

TEST(GlbSelectCtrl, SortPerDimFollowsTheTensorsTypeNotTheLayers) {
  const std::vector<float> in = wave(15, 11, 0.75f);
  std::vector<float> values;
  std::vector<int32_t> positions;
  // The reference sorts along axis 1 with k 5, the full extent, so values and positions cover all
  // 15 elements.
  ref::sort_along(in, {3, 5}, 1, true, 5, &values, &positions);
  std::vector<int8_t> bytes(15);
  for (size_t i = 0; i < 15; i++) bytes[i] = int8_t(int((i * 73 + 5) % 256) - 128);
  std::vector<int8_t> byte_values;
  std::vector<int32_t> byte_positions;
  ref::sort_along(bytes, {3, 5}, 1, true, 5, &byte_values, &byte_positions);
  struct Case {
    const char *what;
    uint32_t layer_size, input_type, index_to_scratch;
  };
  // The value output follows the input tensor's type even where the layer's size says otherwise.
  const Case cases[] = {{"float tensor, float layer", kFp32, kFp32, 0},
                        {"float tensor, 8-bit layer", kInt8, kFp32, 0},
                        {"8-bit tensor", kInt8, kInt8, 0},
                        {"indices to the scratch", kFp32, kFp32, 1}};
  for (uint64_t seed : kSeeds) {
    auto card = deferred_card(Backend::Native, seed);
    for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      if (c.input_type == kFp32)
        put(*card, kIn0, in);
      else
        put(*card, kIn0, bytes);
      // The positions output is prefilled with -7; when indices go to the scratch it must stay
      // unchanged.
      put(*card, kOut1, std::vector<int32_t>(15, -7));
      const Record r = record<sort_per_dim_param_t>([&](auto &r) {
        r.sort_dim = 1; r.index_to_scratch = c.index_to_scratch; r.sort_arg0 = 0; r.sort_arg1 = 1;
        r.buffer_offset = kBuf0;
      });
      run_ok(*card, one_layer({{c.input_type, {3, 5}}}, 2,
                              glb_layer(DYNAMIC_LAYER_SORT_PER_DIM, c.layer_size, r,
                                        Words().append(net_io_ref(1)).append(net_io_ref(10)).append(net_io_ref(11)))));
      if (c.input_type == kFp32)
        EXPECT_EQ(get<float>(*card, kOut0, 15), values);
      else
        EXPECT_EQ(get<int8_t>(*card, kOut0, 15), byte_values);
      const std::vector<int32_t> want_positions =
          c.index_to_scratch ? std::vector<int32_t>(15, -7) : c.input_type == kFp32 ? positions : byte_positions;
      EXPECT_EQ(get<int32_t>(*card, kOut1, 15), want_positions);
      EXPECT_EQ(out_shape(*card, 0).shape, (std::vector<uint32_t>{3, 5}));
      EXPECT_EQ(out_shape(*card, 1).shape, (std::vector<uint32_t>{3, 5}));
    }
  }
}

// ---- arg ----

TEST(GlbSelectCtrl, ArgReducesTheAxisToOneAndViewsFiveDimensions) {
  struct Case {
    const char *what;
    std::vector<uint32_t> shape;
    int32_t axis;
    int view[4], view_axis;
    std::vector<uint32_t> out;
  };
  // Each case gives the 4-dimensional view the reference uses: [2, 2, 3, 4, 2] reduced along axis
  // 3 becomes [12, 4, 1, 2] along axis 1.
  const Case cases[] = {
      {"axis 1 of [2, 3, 4]", {2, 3, 4}, 1, {2, 3, 4, 1}, 1, {2, 1, 4}},
      {"axis -1 of [2, 3, 4]", {2, 3, 4}, -1, {2, 3, 4, 1}, 2, {2, 3, 1}},
      {"axis 3 of [2, 2, 3, 4, 2]", {2, 2, 3, 4, 2}, 3, {12, 4, 1, 2}, 1, {2, 2, 3, 1, 2}},
  };
  for (uint64_t seed : kSeeds) {
    auto card = deferred_card(Backend::Native, seed);
    for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      size_t n = 1;
      for (uint32_t e : c.shape) n *= e;
      // Distinct values: no ties.
      std::vector<float> in(n);
      // 37 shares no factor with 24 or 96, so (i * 37) % n is a permutation and every value
      // distinct.
      for (size_t i = 0; i < n; i++) in[i] = float((i * 37) % n) - 20.0f;
      put(*card, kIn0, in);
      run_ok(*card, one_layer({{kFp32, c.shape}}, 1,
                              glb_layer(DYNAMIC_LAYER_ARG, kFp32, record<arg_param_t>([&](auto &r) {
                                  r.axis = c.axis; r.method = 0;
                                }),
                                        Words().append(net_io_ref(1)).append(net_io_ref(10)))));
      EXPECT_EQ(out_shape(*card, 0).shape, c.out);
      const std::vector<float> want = ref::arg_index(in, c.view, c.view_axis, 0);
      // The indices are compared as floats, as the layer writes them.
      EXPECT_EQ(get<float>(*card, kOut0, want.size()), want);
    }
  }
}

TEST(GlbSelectCtrl, EightBitArgRunsRightAlignedWithTheAxisMoved) {
  // An 8-bit [5, 6] input runs as [1, 1, 5, 6]: axis 1 becomes axis 3, axis -2
  // becomes 2. Signed bytes, stored 4N; equal extremes give the lowest index.
  std::vector<uint8_t> plain(30);
  // Unsigned bytes whose signed reading, taken below, is what the 8-bit layer compares.
  for (size_t i = 0; i < 30; i++) plain[i] = uint8_t((i * 11) % 17 * 13 - 100);
  // One item stored 4N: byte 0 of each word, the other three padding.
  std::vector<uint8_t> four(4 * 30, 0xee);
  // A single item stored 4N: each element in byte 0 of a word, the other three 0xee, so reading
  // them would change the result.
  for (size_t i = 0; i < 30; i++) four[4 * i] = plain[i];
  std::vector<int> values(plain.begin(), plain.end());
  for (int &x : values) x = int(int8_t(uint8_t(x)));
  struct Case {
    int32_t axis;
    int moved;
    std::vector<uint32_t> out;
  };
  // Axis 1 of [5, 6] is axis 3 of [1, 1, 5, 6] and axis -2 is axis 2; the reduced axis shrinks to
  // 1.
  const Case cases[] = {{1, 3, {5, 1}}, {-2, 2, {1, 6}}};
  const int dims[4] = {1, 1, 5, 6};
  for (uint64_t seed : kSeeds) {
    auto card = deferred_card(Backend::Native, seed);
    card->write(kIn0, four.data(), four.size());
    for (const Case &c : cases) {
      SCOPED_TRACE(c.axis);
      const Record r = record<arg_param_t>([&](auto &r) {
        // Unlike the other records, the scratch addresses here are absolute: the neuron base plus
        // each offset.
        r.axis = c.axis; r.method = 0; r.arg_opt = 1; r.arg_addr0 = kRunNeuron + kBuf0;
        r.arg_addr1 = kRunNeuron + kBuf1;
      });
      run_ok(*card, one_layer({{kInt8, {5, 6}}}, 1,
                              glb_layer(DYNAMIC_LAYER_ARG, kInt8, r, Words().append(net_io_ref(1)).append(net_io_ref(10)), 2)));
      EXPECT_EQ(out_shape(*card, 0).shape, c.out);
      const std::vector<float> want = ref::arg_index(values, dims, c.moved, 0, true);
      const std::vector<int32_t> got = get<int32_t>(*card, kOut0, want.size());
      EXPECT_EQ(std::vector<float>(got.begin(), got.end()), want);
    }
  }
}

TEST(GlbSelectCtrl, ArgChecksItsAxisAndTheEightBitRank) {
  auto card = deferred_card(Backend::Native, 2);
  put(*card, kIn0, wave(64));
  auto arg = [](uint32_t size, int32_t axis) {
    return glb_layer(DYNAMIC_LAYER_ARG, size, record<arg_param_t>([&](auto &r) {
        r.axis = axis;
      }), Words().append(net_io_ref(1)).append(net_io_ref(10)));
  };
  const NetRun good = one_layer({{kFp32, {4, 16}}}, 1, arg(kFp32, 1));
  // Axis 2 and axis -3 both fall outside a rank of 2 and are refused with the same text.
  run_fails(*card, one_layer({{kFp32, {4, 16}}}, 1, arg(kFp32, 2)), "axis >= 0 && axis < (i32)bottom.dims", good);
  run_fails(*card, one_layer({{kFp32, {4, 16}}}, 1, arg(kFp32, -3)), "axis >= 0 && axis < (i32)bottom.dims", good);
  // A 5-dimensional 8-bit input is refused; the refusal text is ASSERT_FS, and the rank condition
  // is sought in the console instead.
  run_fails(*card, one_layer({{kInt8, {1, 1, 2, 2, 16}}}, 1, arg(kInt8, 1)), "ASSERT_FS", good);
  EXPECT_NE(card->console().find("bottom.dims <= 4"), std::string::npos);
}

// ---- full reduction ----

Record reduce_rec(int16_t keep, std::vector<uint8_t> axes, uint32_t method) {
  return record<reduce_full_param_t>([&](auto &r) {
    // Axes reach the record as an explicit list with its length; keep_dims decides whether they
    // stay as extents of 1.
    r.keep_dims = keep;
    r.axis_num = int16_t(axes.size());
    r.method = method;
    for (size_t i = 0; i < axes.size(); i++) r.axis_list[i] = axes[i];
    r.buffer_offset = kBuf0;
  });
}

TEST(GlbSelectCtrl, ReduceFullKeepsOrDropsTheReducedAxesAndKeepsRealZeroExtents) {
  const std::vector<float> in = wave(24, 9, 0.5f);
  struct Case {
    const char *what;
    std::vector<uint32_t> shape;
    int16_t keep;
    std::vector<uint8_t> axes;
    uint32_t method;
    std::vector<uint32_t> out;
  };
  // Method 1 sums, 2 takes the maximum and 0 the mean, going by the case names; reducing every
  // axis with keep 0 leaves an empty shape.
  const Case cases[] = {
      {"sum over 1 and 2, kept", {2, 3, 4}, 1, {1, 2}, 1, {2, 1, 1}},
      {"max over 1 and 2, dropped", {2, 3, 4}, 0, {1, 2}, 2, {2}},
      {"mean over all, dropped", {2, 3, 4}, 0, {0, 1, 2}, 0, {}},
      {"an empty input over axis 2", {2, 0, 4}, 0, {2}, 1, {2, 0}},
  };
  for (uint64_t seed : kSeeds) {
    auto card = deferred_card(Backend::Native, seed);
    // Written once: no case reads more than these 24 values.
    put(*card, kIn0, in);
    for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      run_ok(*card, one_layer({{kFp32, c.shape}}, 1,
                              glb_layer(DYNAMIC_LAYER_REDUCE_FULL, kFp32, reduce_rec(c.keep, c.axes, c.method),
                                        Words().append(net_io_ref(1)).append(net_io_ref(10)))));
      EXPECT_EQ(out_shape(*card, 0).shape, c.out);
      // The empty input is checked by its shape only, [2, 0] once axis 2 is dropped; there are no
      // values to compare.
      if (c.shape[1] == 0) continue;
      const std::vector<float> want = ref::reduce(in, std::vector<int>(c.shape.begin(), c.shape.end()),
                                                  std::vector<int>(c.axes.begin(), c.axes.end()), int(c.method));
      const std::vector<float> got = get<float>(*card, kOut0, want.size());
      for (size_t i = 0; i < want.size(); i++) EXPECT_NEAR(got[i], want[i], 1e-5f * (1.0f + std::fabs(want[i]))) << i;
    }
  }
}

TEST(GlbSelectCtrl, EightBitReduceFullTakesItsSignScalesAndStoreMode) {
  // Signed bytes [5, 3, 4] stored 4N, summed over axis 2 (kept) with input
  // scale 0.5 and output scale 0.25; and the maximum over axes 1 and 2.
  const std::vector<int> shape = {5, 3, 4};
  std::vector<uint8_t> in(60);
  for (size_t i = 0; i < 60; i++) in[i] = uint8_t((i * 37 + 11) % 251);
  // Five items of 12 bytes stored 4N take two groups of four items, 96 bytes, padded with 0xee.
  std::vector<uint8_t> four(2 * 4 * 12, 0xee);
  for (size_t n = 0; n < 5; n++)
    for (size_t j = 0; j < 12; j++) four[ref::offset_4n(n, j, 12)] = in[n * 12 + j];
  struct Case {
    const char *what;
    int16_t keep;
    std::vector<uint8_t> axes;
    uint32_t method;
    std::vector<uint32_t> out;
  };
  const Case cases[] = {{"sum over axis 2, kept", 1, {2}, 1, {5, 3, 1}}, {"max over 1 and 2", 0, {1, 2}, 2, {5}}};
  const float in_scale = 0.5f, out_scale = 0.25f;
  uint32_t in_bits, out_bits;
  std::memcpy(&in_bits, &in_scale, 4);
  std::memcpy(&out_bits, &out_scale, 4);
  for (uint64_t seed : kSeeds) {
    auto card = deferred_card(Backend::Native, seed);
    card->write(kIn0, four.data(), four.size());
    for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      // Starts from the float record and adds the sign option 1 and both scales as float bit
      // patterns.
      const Record r = record<reduce_full_param_t>(reduce_rec(c.keep, c.axes, c.method), [&](auto &f) {
        f.reduce_arg0 = 1;
        f.reduce_arg1 = in_bits;
        f.reduce_arg2 = out_bits;
      });
      run_ok(*card, one_layer({{kInt8, {5, 3, 4}}}, 1,
                              glb_layer(DYNAMIC_LAYER_REDUCE_FULL, kInt8, r,
                                        Words().append(net_io_ref(1)).append(net_io_ref(10)), 2, 2)));
      EXPECT_EQ(out_shape(*card, 0).shape, c.out);
      const std::vector<uint8_t> want = ref::reduce_fix8b(in, shape, std::vector<int>(c.axes.begin(), c.axes.end()),
                                                          int(c.method), true, in_scale, out_scale);
      // The bytes per item of the output: 3 for the kept sum ([5, 3, 1]), 1 for the maximum ([5]).
      const size_t per = want.size() / 5;
      // The output is stored 4N too, so two groups are read and unpacked before the comparison.
      EXPECT_EQ(ref::to_1n(card->read(kOut0, 2 * 4 * per), 5, per), want);
    }
  }
}

TEST(GlbSelectCtrl, ReduceFullRejectsAxesOutsideTheRank) {
  auto card = deferred_card(Backend::Native, 3);
  put(*card, kIn0, wave(24));
  auto reduce = [](std::vector<uint8_t> axes) {
    return glb_layer(DYNAMIC_LAYER_REDUCE_FULL, kFp32, reduce_rec(0, axes, 1),
                     Words().append(net_io_ref(1)).append(net_io_ref(10)));
  };
  const NetRun good = one_layer({{kFp32, {2, 3, 4}}}, 1, reduce({2}));
  // Axis 3 is outside a rank of 3 even though axis 1 is valid, and 200 is far outside; both are
  // refused with the same text.
  run_fails(*card, one_layer({{kFp32, {2, 3, 4}}}, 1, reduce({1, 3})), "axes[i] < (int)in.dims", good);
  run_fails(*card, one_layer({{kFp32, {2, 3, 4}}}, 1, reduce({200})), "axes[i] < (int)in.dims", good);
}

// ---- top-k ----

TEST(GlbSelectCtrl, TopkTakesKFromTheRecordOrAShapeTensorAndZeroKeepsTheExtent) {
  const std::vector<float> in = wave(24, 19, 0.25f);
  const std::vector<int32_t> k_value = {2};
  struct Case {
    const char *what;
    int32_t record_k;
    bool from_tensor;
    int k;  // the k that applies
  };
  const Case cases[] = {{"k 3 from the record", 3, false, 3},
                        {"k 2 from the shape tensor, the record says 5", 5, true, 2},
                        {"k 0 keeps the extent", 0, false, 8}};
  for_each_api_card([&](host::Card &card) {
    put(card, kIn0, in);
    put(card, kIn1, k_value);
    for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      NetRun n;
      // Built by hand rather than through one_layer, as the shape-tensor case needs a second group
      // ahead of the top-k layer.
      n.inputs = {NetIo{1, kIn0, kFp32, {3, 8}}, NetIo{2, kIn1, kInt32, {1}}};
      n.outputs = {NetIo{10, kOut0}, NetIo{11, kOut1}};
      const Record r = record<topk_param_t>([&](auto &r) {
        r.k = c.record_k; r.axis = 1; r.k_from_tensor = c.from_tensor; r.topk_flag = 1; r.buffer_offset = kBuf0;
      });
      Words refs = Words().append(net_io_ref(1));
      if (c.from_tensor) {
        // The shape tensor 5 comes from input 2 through device2host.
        n.groups.push_back(global_group({2}, {key(5, 1)},
                                        transfer_layer(DYNAMIC_LAYER_DEVICE2HOST, 0,
                                                       Words().append(net_io_ref(2)).append(shape_ref(5)))));
        refs.append(shape_ref(5));
      }
      refs.append(net_io_ref(10)).append(net_io_ref(11));
      n.groups.push_back(global_group(c.from_tensor ? std::vector<uint32_t>{1, 5} : std::vector<uint32_t>{1}, {},
                                      glb_layer(DYNAMIC_LAYER_TOPK, kFp32, r, refs)));
      run_ok(card, n);
      std::vector<float> values;
      std::vector<int32_t> positions;
      // The reference takes the k that applies, so both outputs must have shape [3, k].
      ref::sort_along(in, {3, 8}, 1, true, c.k, &values, &positions);
      const std::vector<uint32_t> shape = {3, uint32_t(c.k)};
      EXPECT_EQ(out_shape(card, 0).shape, shape);
      EXPECT_EQ(out_shape(card, 1).shape, shape);
      EXPECT_EQ(get<float>(card, kOut0, values.size()), values);
      EXPECT_EQ(get<int32_t>(card, kOut1, positions.size()), positions);
    }
  });
}

}  // namespace
}  // namespace zv::test
