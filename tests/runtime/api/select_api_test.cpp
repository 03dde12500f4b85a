// The filter, select, index-select, where and masked-select APIs (19, 151, 181,
// 702, 703) end to end: messages through the host driver under the
// deferred schedule with several seeds and the happens-before checker on, and
// on the ARM image.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "api_checks.h"
#include "card.h"
#include "fw_test.h"
#include "layers/data/fc_decompress.h"
#include "layers/data/select.h"
#include "ref/fc_decompress_ref.h"
#include "ref/index_select_ref.h"
#include "ref/masked_select_ref.h"
#include "ref/where_ref.h"

namespace zv::test {
namespace {

using host::Card;

// End-to-end checks of the host API messages for filter (19), simple select (151), index select
// (181), where (702), masked select (703) and fully connected weight decompression (162), each
// sent through a host::Card and compared with a reference or hand-built result. Each test writes
// its inputs at the fixed device addresses below, sends the packed record with payload_of, and
// reads results back. Most tests repeat over every card that for_each_api_card supplies. Refusal
// tests expect the answer code 1009 and look in the console for the failed check's text, often
// also checking that no GDMA command was issued.
constexpr uint64_t kIn = 0x101000000ull;
constexpr uint64_t kFlags = 0x102000000ull;
constexpr uint64_t kOut = 0x103000000ull;
constexpr uint64_t kScratch = 0x104000000ull;
constexpr uint64_t kIndex = 0x105000000ull;
constexpr uint64_t kBuf1 = 0x106000000ull;
constexpr uint64_t kBuf2 = 0x107000000ull;

// Builds an index-select record over the fixed addresses for a {3, 8, 5} tensor with three
// dimensions. Callers that need another shape overwrite shape and dims afterwards. The index
// count, element size and axis come from the caller, and the axis may be negative as the card
// takes it.
zv_api_index_select_t index_record(int index_num, int type_size, int axis) {
  zv_api_index_select_t r = {};
  r.input_addr = kIn;
  r.index_addr = kIndex;
  r.index_num = index_num;
  r.output_addr = kOut;
  r.buffer_addr = kBuf1;
  r.buffer2_addr = kBuf2;
  r.type_size = type_size;
  const int shape[3] = {3, 8, 5};
  std::memcpy(r.shape, shape, sizeof(shape));
  r.dims = 3;
  r.axis = axis;
  return r;
}

// Four items of 2*1*3 = 6 floats each, matching the 6-float slices in want. The flags are 0, NaN,
// -0 and 2, so only items 1 and 3 are expected: neither zero is kept, while NaN and 2 both count
// as set.
TEST(FilterApi, KeepsFlaggedItems) {
  std::vector<float> in(4 * 6);
  for (size_t i = 0; i < in.size(); i++) in[i] = float(i);
  const std::vector<float> flags = {0.0f, NAN, -0.0f, 2.0f};
  std::vector<float> want(in.begin() + 6, in.begin() + 12);
  want.insert(want.end(), in.begin() + 18, in.end());
  for_each_api_card([&](host::Card &card) {
    card.write(kIn, in.data(), in.size() * 4);
    card.write(kFlags, flags.data(), flags.size() * 4);
    auto a = card.send(19, payload_of(zv_api_filter_forward_t{kIn, kFlags, kOut, kScratch, 4, 2, 1, 3}));
    ASSERT_TRUE(AnswerOk(card, a));
    EXPECT_EQ(get<float>(card, kOut, want.size()), want);
  });
}

TEST(FilterApi, NoItemsAndWrongSize) {
  Card card;
  // Zero items is answered as a success without any DMA command being issued; the truncated record
  // is then refused by the size check.
  auto a = card.send(19, payload_of(zv_api_filter_forward_t{kIn, kFlags, kOut, kScratch, 0, 2, 1, 3}));
  ASSERT_TRUE(AnswerOk(card, a));
  EXPECT_TRUE(card.chip().engines.gdma.commands().empty());
  std::vector<uint32_t> words = payload_of(zv_api_filter_forward_t{kIn, kFlags, kOut, kScratch, 1, 2, 1, 3});
  words.pop_back();
  a = card.send(19, words);
  ASSERT_TRUE(AnswerOk(card, a, 1009u));
  EXPECT_NE(card.console().find(": size == sizeof(zv_api_filter_forward_t)\n"), std::string::npos) << card.console();
}

TEST(IndexSelectApi, FloatAndBytesByTypeSize) {
  const std::vector<int> shape = {3, 8, 5};
  // Per axis (extents 3, 8 and 5): runs and repeats.
  const std::vector<int> index[3] = {{2, 0, 1}, {7, 0, 1, 2, 2}, {4, 0, 1}};
  // The float input covers all 3*8*5 = 120 elements, with values from -60 to 59 so that negative
  // values pass through too.
  std::vector<float> f(120);
  for (size_t i = 0; i < f.size(); i++) f[i] = float(i) - 60.0f;
  std::vector<int8_t> b(120);
  for (size_t i = 0; i < b.size(); i++) b[i] = int8_t(i * 3);
  for_each_api_card([&](host::Card &card) {
    for (int type_size : {4, 1, 2})
      for (int axis : {0, 1, -1}) {
        SCOPED_TRACE(std::string("type size ") + std::to_string(type_size) + ", axis " + std::to_string(axis));
        // Axis -1 selects the last axis's list, so that list's indices must stay below 5.
        const std::vector<int> &idx = index[axis < 0 ? 2 : axis];
        card.write(kIndex, idx.data(), idx.size() * 4);
        // Element size 4 writes and checks the floats. Every other size reuses the 120 bytes of b
        // and compares the output bytes with the 8-bit reference result.
        if (type_size == 4) card.write(kIn, f.data(), f.size() * 4);
        else card.write(kIn, b.data(), b.size());
        ASSERT_TRUE(AnswerOk(card, card.send(181, payload_of(index_record(int(idx.size()), type_size, axis)))));
        if (type_size == 4) {
          const std::vector<float> want = ref::index_select(f, shape, axis, idx);
          EXPECT_EQ(get<float>(card, kOut, want.size()), want);
        } else {
          const std::vector<int8_t> want = ref::index_select(b, shape, axis, idx);
          const std::vector<uint8_t> got = card.read(kOut, want.size());
          EXPECT_EQ(std::vector<int8_t>(got.begin(), got.end()), want);
        }
      }
  });
}

TEST(IndexSelectApi, WrongSizeAndABadIndex) {
  Card card;
  // One extra word makes the payload longer than the record, which fails the size check.
  std::vector<uint32_t> words = payload_of(index_record(1, 4, 0));
  words.push_back(0);
  auto a = card.send(181, words);
  ASSERT_TRUE(AnswerOk(card, a, 1009u));
  EXPECT_NE(card.console().find(": size == sizeof(zv_api_index_select_t)\n"), std::string::npos) << card.console();
  const std::vector<int> bad = {0, -1};
  card.write(kIndex, bad.data(), 8);
  // Element size 1 along axis 0 with extent 3: the second index, -1, is reported with its position
  // 1 and the allowed range 0..2.
  a = card.send(181, payload_of(index_record(2, 1, 0)));
  ASSERT_TRUE(AnswerOk(card, a, 1009u));
  EXPECT_NE(card.console().find("ASSERT info: API 181: index -1 at 1, must be 0..2 (the axis's extent 3)"), std::string::npos) << card.console();
}

// Every index is checked against its axis, also one continuing a run of
// consecutive indices past the axis's end (a run was checked by its first
// index alone, and [3, 4] over 4 rows read the row behind the input): the
// message is refused before anything is written to the output.
TEST(IndexSelectApi, AnIndexPastTheAxisInARunIsRefusedWithNothingWritten) {
  struct Row {
    const char *what;
    int type_size;
    std::vector<int> shape;
    int axis;
    std::vector<int> index;
    // Each row's shape has extent 4 on the chosen axis, so the allowed range is 0..3 and the 4
    // always continues a run ending at 3.
    int bad_at;  // where the index 4 lies (every axis has extent 4)
  };
  const Row rows[] = {
      {"8-bit [4, 4] along axis 0: [3, 4]", 1, {4, 4}, 0, {3, 4}, 1},
      {"8-bit along axis 1, the run first", 1, {4, 4}, 1, {3, 4, 0, 1}, 1},
      {"8-bit along axis 0, the run in the middle", 1, {4, 3}, 0, {0, 2, 3, 4, 1}, 3},
      {"8-bit along axis -1 of three, the run last", 1, {2, 3, 4}, -1, {0, 1, 2, 3, 4}, 4},
      {"float [4, 4] along axis 0 (rows of 16 bytes): [3, 4]", 4, {4, 4}, 0, {3, 4}, 1},
      {"float of one axis (words), the run first", 4, {4}, 0, {3, 4, 0}, 1},
      {"float along axis 1 of three, the run in the middle", 4, {2, 4, 3}, 1, {1, 2, 3, 4, 0}, 3},
      {"float along axis 0 of three, the run last", 4, {4, 3, 2}, 0, {0, 1, 2, 3, 4}, 4},
  };
  // The output is filled with 0xa5 before each message, and must read back unchanged to show that
  // the refusal came before any write.
  const std::vector<uint8_t> canary(256, 0xa5);
  // 512 patterned bytes cover the largest row, {4, 3, 2} floats, which is 96 bytes.
  std::vector<uint8_t> in(512);
  for (size_t i = 0; i < in.size(); i++) in[i] = uint8_t(i * 7 + 3);
  for_each_api_card([&](host::Card &card) {
    for (const Row &r : rows) {
      SCOPED_TRACE(r.what);
      zv_api_index_select_t rec = index_record(int(r.index.size()), r.type_size, r.axis);
      // The record holds eight shape entries; the unused ones are zeroed before the row's shape
      // overwrites the defaults from index_record.
      int shape[8] = {};
      std::copy(r.shape.begin(), r.shape.end(), shape);
      std::memcpy(rec.shape, shape, sizeof(shape));
      rec.dims = int(r.shape.size());
      card.write(kIn, in.data(), in.size());
      card.write(kIndex, r.index.data(), r.index.size() * 4);
      card.write(kOut, canary.data(), canary.size());
      // Only console text that appears after this message is searched, so a message left by an
      // earlier row or card cannot satisfy the check.
      const size_t seen = card.console().size();
      ASSERT_TRUE(AnswerOk(card, card.send(181, payload_of(rec)), 1009u));
      const std::string info = "ASSERT info: API 181: index 4 at " + std::to_string(r.bad_at) + ", must be 0..3 (the axis's extent 4)";
      EXPECT_NE(card.console().find(info, seen), std::string::npos) << card.console().substr(seen);
      EXPECT_EQ(card.read(kOut, canary.size()), canary);
    }
  });
}

TEST(MaskedSelectApi, CountsAndSelections) {
  const std::vector<int> shape = {2, 3, 4};
  std::vector<float> src(24), mask(24);
  for (size_t i = 0; i < src.size(); i++) {
    src[i] = float(i) * 1.5f;
    // Every third element is selected; element 7 has a NaN mask, and its handling is left to the
    // reference masked_select.
    mask[i] = i % 3 == 0 ? 1.0f : i == 7 ? NAN : 0.0f;
  }
  const std::vector<float> want = ref::masked_select(src, shape, mask, shape);
  for_each_api_card([&](host::Card &card) {
    card.write(kIn, src.data(), src.size() * 4);
    card.write(kFlags, mask.data(), mask.size() * 4);
    // The count goes to kScratch and kBuf1 is the work buffer, with 4-byte source and mask
    // elements over the three-dimensional {2, 3, 4} shape.
    zv_api_masked_select_t r = {kIn, kFlags, {2, 3, 4, 0, 0, 0, 0, 0}, 3, kOut, kScratch, 4, 4, kBuf1};
    auto a = card.send(703, payload_of(r));
    ASSERT_TRUE(AnswerOk(card, a));
    EXPECT_EQ(get<float>(card, kOut, want.size()), want);
    std::vector<uint8_t> got = card.read(kScratch, 4);
    int32_t count;
    std::memcpy(&count, got.data(), 4);
    EXPECT_EQ(count, int32_t(want.size()));
    // Nothing selected: the count 0 is written all the same.
    const std::vector<float> none(24, 0.0f);
    // An all-zero mask selects nothing, but the count word must still be overwritten with 0 and
    // not keep the earlier count.
    card.write(kFlags, none.data(), none.size() * 4);
    a = card.send(703, payload_of(r));
    ASSERT_TRUE(AnswerOk(card, a));
    got = card.read(kScratch, 4);
    std::memcpy(&count, got.data(), 4);
    EXPECT_EQ(count, 0);
  });
}

TEST(MaskedSelectApi, WrongSize) {
  Card card;
  zv_api_masked_select_t r = {kIn, kFlags, {2, 3, 4, 0, 0, 0, 0, 0}, 3, kOut, kScratch, 4, 4, kBuf1};
  std::vector<uint32_t> words = payload_of(r);
  words.pop_back();
  ASSERT_TRUE(AnswerOk(card, card.send(703, words), 1009u));
  EXPECT_NE(card.console().find("ASSERT_FS "), std::string::npos) << card.console();
  EXPECT_NE(card.console().find(": size == sizeof(zv_api_masked_select_t)\n"), std::string::npos) << card.console();
}

TEST(WhereApi, CoordinatesAndCount) {
  const std::vector<int> shape = {2, 3, 5};
  std::vector<float> in(30, 0.0f);
  // Elements 0, 4, ..., 28 get the values i+1, and element 13 is NaN; the reference decides which
  // of these count as non-zero.
  for (size_t i = 0; i < in.size(); i += 4) in[i] = float(i) + 1.0f;
  in[13] = NAN;
  const std::vector<int32_t> want = ref::where(in, shape);
  for_each_api_card([&](host::Card &card) {
    card.write(kIn, in.data(), in.size() * 4);
    // The output receives coordinate triples, kBuf2 receives the count, kBuf1 is the index buffer
    // and kScratch is the count scratch.
    zv_api_where_t r = {kIn, kOut, kBuf2, kBuf1, kScratch, 3, {2, 3, 5, 0, 0, 0, 0, 0}};
    auto a = card.send(702, payload_of(r));
    ASSERT_TRUE(AnswerOk(card, a));
    std::vector<int32_t> got(want.size());
    std::vector<uint8_t> bytes = card.read(kOut, want.size() * 4);
    std::memcpy(got.data(), bytes.data(), bytes.size());
    EXPECT_EQ(got, want);
    bytes = card.read(kBuf2, 4);
    int32_t count;
    std::memcpy(&count, bytes.data(), 4);
    // The reference holds three coordinates per found element, so the count is its length divided
    // by 3.
    EXPECT_EQ(count, int32_t(want.size() / 3));
    // Nothing non-zero: the count 0 is written.
    const std::vector<float> zeros(30, 0.0f);
    card.write(kIn, zeros.data(), zeros.size() * 4);
    a = card.send(702, payload_of(r));
    ASSERT_TRUE(AnswerOk(card, a));
    bytes = card.read(kBuf2, 4);
    std::memcpy(&count, bytes.data(), 4);
    EXPECT_EQ(count, 0);
  });
}

TEST(WhereApi, WrongSize) {
  Card card;
  zv_api_where_t r = {kIn, kOut, kBuf2, kBuf1, kScratch, 3, {2, 3, 5, 0, 0, 0, 0, 0}};
  std::vector<uint32_t> words = payload_of(r);
  words.push_back(0);
  ASSERT_TRUE(AnswerOk(card, card.send(702, words), 1009u));
  EXPECT_NE(card.console().find(": size == sizeof(zv_api_where_t)\n"), std::string::npos) << card.console();
}

// The core writes the count into its scratch while the last moves into the
// output and out of the index buffer may still run: a scratch inside either
// is refused before anything is issued.
TEST(WhereApi, CountScratchInsideAnOutput) {
  const std::vector<float> in = {0, 1, 0, 2};
  for_each_api_card([&](host::Card &card) {
    put(card, kIn, in);
    // Four bytes into the output and four bytes into the index buffer: each lies within the words
    // that the card's later moves touch.
    for (const uint64_t scratch : {kOut + 4, kBuf1 + 4}) {
      SCOPED_TRACE(scratch == kOut + 4 ? "inside the output" : "inside the index buffer");
      zv_api_where_t r = {kIn, kOut, kBuf2, kBuf1, scratch, 1, {4, 0, 0, 0, 0, 0, 0, 0}};
      expect_refused(card, 702, payload_of(r),
                     scratch == kOut + 4 ? "api_apart(rec.count_scratch_addr, count_word, rec.output"
                                         : "api_apart(rec.count_scratch_addr, count_word, rec.index_buffer_addr");
    }
  });
}

TEST(SimpleSelectApi, TensorsAndConstants) {
  std::vector<float> cond(50), a(50), b(50);
  for (size_t i = 0; i < cond.size(); i++) {
    // The condition is zero at every multiple of 3, so those lanes take b or the constant. For
    // example, lane 3 gives -3 or 9, while lane 1 gives a[1] = 1.5.
    cond[i] = i % 3 == 0 ? 0.0f : float(i);
    a[i] = float(i) + 0.5f;
    b[i] = -float(i);
  }
  for_each_api_card([&](host::Card &card) {
    card.write(kFlags, cond.data(), cond.size() * 4);
    card.write(kIn, a.data(), a.size() * 4);
    card.write(kBuf1, b.data(), b.size() * 4);
    for (int b_const : {0, 1}) {
      SCOPED_TRACE(std::string("b constant ") + std::to_string(b_const));
      const float bc = 9.0f;
      uint32_t bbits;
      std::memcpy(&bbits, &bc, 4);
      // The last field carries the bit pattern of 9.0f. When b_const is 0 the tensor at kBuf1 is
      // used instead.
      const zv_api_simple_select_t r = {kFlags, kIn, kBuf1, kOut, 0, 0, 50, 0, 0, 0, 0, b_const, bbits};
      ASSERT_TRUE(AnswerOk(card, card.send(151, payload_of(r))));
      std::vector<float> want(50);
      for (size_t i = 0; i < 50; i++) want[i] = cond[i] != 0.0f ? a[i] : b_const ? bc : b[i];
      // 200 bytes are the 50 floats of the output.
      EXPECT_EQ(as_floats(card.read(kOut, 200)), want);
    }
  });
}

TEST(SimpleSelectApi, ConstantConditionAndWrongSize) {
  Card card;
  // The eighth field marks the condition as constant, which the card refuses through the check
  // cond_is_constant == 0.
  const zv_api_simple_select_t r = {kFlags, kIn, kBuf1, kOut, 0, 0, 50, 1, 0, 0, 0, 0, 0};
  auto a = card.send(151, payload_of(r));
  ASSERT_TRUE(AnswerOk(card, a, 1009u));
  EXPECT_NE(card.console().find(": api->cond_is_constant == 0\n"), std::string::npos) << card.console();
  std::vector<uint32_t> words = payload_of(r);
  words.pop_back();
  a = card.send(151, words);
  ASSERT_TRUE(AnswerOk(card, a, 1009u));
  // Neither refused message, the constant condition nor the truncated record, may have issued a
  // DMA command.
  EXPECT_TRUE(card.chip().engines.gdma.commands().empty());
}


// API 162: 64 lanes of compressed weights expanded end to end; the output is
// exactly 64 lanes of weights.
TEST(FcWeightDecompressApi, ExpandsLanes) {
  const int outliers = 6, input_len = 21, output_num = 100;
  // The reference layout provides the bytes per lane, where the outlier positions start, and how
  // many weights there are.
  const ref::FcCompressedLayout f = ref::fc_compressed_layout(outliers, input_len, output_num);
  std::vector<uint8_t> src(64 * f.lane);
  for (size_t i = 0; i < src.size(); i++) src[i] = uint8_t(i * 37 + (i >> 7));
  for (uint64_t lane = 0; lane < 64; lane++)
    for (int j = 0; j < outliers; j++) {
      // Each outlier position is kept below f.weights and stored as two little-endian bytes. For
      // example, lane 1 and outlier 2 give 5 + 14 = 19, reduced modulo f.weights.
      const unsigned pos = unsigned(lane * 5 + j * 7) % unsigned(f.weights);
      src[lane * f.lane + f.positions + 2 * j] = uint8_t(pos);
      src[lane * f.lane + f.positions + 2 * j + 1] = uint8_t(pos >> 8);
    }
  const std::vector<int8_t> want = ref::fc_decompress(src, outliers, input_len, output_num);
  // Work areas well inside the lane, and ending at its last byte.
  for (const uint32_t local_offset : {0x20000u, 0x80000u - 188u}) {
    SCOPED_TRACE(local_offset);
    const zv_api_fc_weight_decompress_t rec = {kIn, kOut, local_offset, outliers, input_len, output_num};
    for_each_api_card([&](host::Card &card) {
      card.write(kIn, src.data(), src.size());
      // The output and 16 bytes past it are filled with 0x5a. The last byte must stay 0x5a,
      // showing nothing was written past the expected weights.
      card.write(kOut, std::vector<uint8_t>(want.size() + 16, 0x5a).data(), want.size() + 16);
      ASSERT_TRUE(AnswerOk(card, card.send(162, payload_of(rec))));
      const std::vector<uint8_t> got = card.read(kOut, want.size() + 16);
      EXPECT_EQ(0, std::memcmp(got.data(), want.data(), want.size()));
      EXPECT_EQ(got.back(), 0x5a);
    });
  }
}

TEST(FcWeightDecompressApi, Refusals) {
  const zv_api_fc_weight_decompress_t good = {kIn, kOut, 0, 2, 10, 64};
  struct Bad {
    const char *what;
    zv_api_fc_weight_decompress_t rec;
    const char *text;
  };
  zv_api_fc_weight_decompress_t past_end = good, zero_len = good, negative = good, offset = good;
  // Lies inside device memory but too close to its end for the output, so the api_global_fits
  // check refuses it.
  past_end.dst = GLOBAL_MEM_END_ADDR - 0x100;  // past the end of device memory
  zero_len.input_len = 0;
  // A negative outlier count is caught by the same api_global_fits check that refuses the output
  // address.
  negative.outlier_num = -1;
  offset.local_offset = 0x7fff0;  // the work areas would leave the lane
  const Bad bad[] = {
      {"output past device memory", past_end, ": api_global_fits("},
      {"no weights", zero_len, ": (rec.input_len) > 0"},
      {"negative outlier count", negative, ": api_global_fits("},
      {"work areas past the lane", offset, ": p.end <= LANE_BYTES"},
  };
  for (const Bad &b : bad) {
    SCOPED_TRACE(b.what);
    // A fresh card for each case, so the console and the list of GDMA commands reflect only that
    // one message.
    Card card;
    ASSERT_TRUE(AnswerOk(card, card.send(162, payload_of(b.rec)), 1009u));
    EXPECT_NE(card.console().find(b.text), std::string::npos) << card.console();
    EXPECT_TRUE(card.chip().engines.gdma.commands().empty());
  }
  std::vector<uint32_t> words = payload_of(good);
  words.push_back(0);
  Card card;
  ASSERT_TRUE(AnswerOk(card, card.send(162, words), 1009u));
  EXPECT_NE(card.console().find(": size == sizeof(zv_api_fc_weight_decompress_t)\n"), std::string::npos);
}

// Scratch areas the selections write while their outputs are stored: one
// over an output is refused before anything is issued.
TEST(SelectApi, ScratchOverlappingAnOutput) {
  zv_api_masked_select_t masked = {};
  // The selection is one dimension of 8 floats, with its work buffer placed 4 bytes into the
  // destination.
  masked.src_addr = kIn, masked.mask_addr = kFlags, masked.dst_addr = kOut, masked.count_addr = kIndex;
  masked.buffer_addr = kOut + 4, masked.dims = 1, masked.shape[0] = 8, masked.src_type_size = 4;
  masked.mask_type_size = 4;
  // The filter's flag buffer at kOut+4 lies inside its own output. Both messages must be refused
  // with the quoted api_apart check on every API card.
  expect_refused_on_api_cards({
      {"filter flag buffer inside the output", 19,
       payload_of(zv_api_filter_forward_t{kIn, kFlags, kOut, kOut + 4, 4, 2, 1, 3}),
       "api_apart(rec.flag_buffer_addr, api_dense(4, rec.input_n), rec.output_addr, t)"},
      {"masked select buffer inside the selection", 703, payload_of(masked),
       "api_apart(rec.buffer_addr, piece, rec.dst_addr, dst)"},
  });
}

}  // namespace
}  // namespace zv::test
