// The sort and top-k APIs (180, 700) end to end: messages through the host
// driver under the deferred schedule with several seeds and the happens-before
// checker on, and on the ARM image.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "api_checks.h"
#include "card.h"
#include "fw_test.h"
#include "layers/data/topk.h"
#include "ref/topk_ref.h"

namespace zv::test {
namespace {

using host::Card;

// Device addresses for the input, the value output, the index output and three scratch buffers,
// each 32 MiB (0x2000000) apart so that no test here makes them overlap.
constexpr uint64_t kIn = 0x101000000ull;
constexpr uint64_t kValue = 0x103000000ull;
constexpr uint64_t kIndex = 0x105000000ull;
constexpr uint64_t kBuf1 = 0x107000000ull;
constexpr uint64_t kBuf2 = 0x109000000ull;
constexpr uint64_t kBuf3 = 0x10b000000ull;

// Builds an API 180 record over a fixed 3 x 4 x 5 tensor of 60 elements. The record is zero-filled
// first, so any field not set here goes out as 0. type_size is passed through unchanged; the tests
// use 4 for floats and 1 for signed bytes.
zv_api_sort_per_dim_t sort_record(int type_size, int dim, u8 descending) {
  zv_api_sort_per_dim_t r = {};
  r.input_addr = kIn;
  r.index_out_addr = kIndex;
  r.value_out_addr = kValue;
  r.buffer_addr = kBuf1;
  r.buffer2_addr = kBuf2;
  r.buffer3_addr = kBuf3;
  r.type_size = type_size;
  const int shape[3] = {3, 4, 5};
  // r.shape is an array field, so the three extents are copied into its first entries and dims
  // says how many of them count.
  std::memcpy(r.shape, shape, sizeof(shape));
  r.dims = 3;
  r.dim = dim;
  r.descending = descending;
  return r;
}

// A 2 x 3 x 4 x 5 float tensor is sorted descending along each axis in turn, with k one below that
// axis's extent, so exactly one element per line is dropped.
TEST(TopkApi, EveryDim) {
  const int dims[4] = {2, 3, 4, 5};
  std::vector<float> in(120);
  // Values run from -5 to 5 with many ties, which tests that equal values keep the reference's
  // index order. For example, i = 2 gives 14 % 11 - 5 = -2.
  for (size_t i = 0; i < in.size(); i++) in[i] = float(int(i * 7 % 11) - 5);
  for_each_api_card([&](host::Card &card) {
    card.write(kIn, in.data(), in.size() * 4);
    for (int dim = 0; dim < 4; dim++) {
      SCOPED_TRACE(std::string("dim ") + std::to_string(dim));
      const int k = dims[dim] - 1;
      auto a =
          card.send(700, payload_of(zv_api_topk_t{kIn, kValue, kIndex, k, dim, dims[0], dims[1], dims[2], dims[3]}));
      ASSERT_TRUE(AnswerOk(card, a));
      std::vector<float> want;
      std::vector<int32_t> where;
      ref::sort_along(in, {dims[0], dims[1], dims[2], dims[3]}, dim, true, k, &want, &where);
      // Exact comparison holds because the values are copies of input elements and involve no
      // arithmetic.
      EXPECT_EQ(values_of<float>(card.read(kValue, want.size() * 4)), want);
      EXPECT_EQ(values_of<int32_t>(card.read(kIndex, where.size() * 4)), where);
    }
  });
}

// Values the engine's arithmetic cannot tell apart by a difference (1e-25
// apart, a square that underflows) and -inf, which lies below every start a
// maximum search could take: each row along W and along N, k up to the full
// extent, with guard words behind both outputs.
TEST(TopkApi, NearEqualValuesAndMinusInfinity) {
  const float inf = INFINITY;
  struct Case {
    const char *what;
    std::vector<float> row;
  };
  const Case cases[] = {
      {"0 and 1e-25", {0, 1e-25f}},
      {"5 and -inf", {5, -inf}},
      {"only -inf", {-inf, -inf, -inf}},
      {"-inf among -FLT_MAX, denormals, zeros and +inf",
       {-inf, 1e-45f, -FLT_MAX, inf, 0.0f, -inf, 2e-45f, inf, -0.0f, -FLT_MAX}},
      {"1 + one ulp between equal values", {1, 1, std::nextafter(1.0f, 2.0f), 1}},
  };
  const uint32_t guard = 0x5a5a5a5au;
  for_each_api_card([&](host::Card &card) {
    for (const Case &c : cases)
      for (int dim : {3, 0}) {
        SCOPED_TRACE(std::string(c.what) + ", dim " + std::to_string(dim));
        const int len = int(c.row.size());
        int dims[4] = {1, 1, 1, 1};
        // The row lies along the chosen axis and every other extent is 1, so dim 3 gives one row
        // along W and dim 0 one column along N.
        dims[dim] = len;
        put(card, kIn, c.row);
        // There are len + 4 guard words. The first len are overwritten by the answer, and the 4
        // past them must come back untouched.
        const std::vector<uint32_t> guards(size_t(len) + 4, guard);
        put(card, kValue, guards);
        put(card, kIndex, guards);
        // k equals len, so the whole row is sorted.
        ASSERT_TRUE(AnswerOk(card, card.send(700, payload_of(zv_api_topk_t{kIn, kValue, kIndex, len, dim, dims[0],
                                                                             dims[1], dims[2], dims[3]}))));
        std::vector<float> want;
        std::vector<int32_t> where;
        ref::sort_along(c.row, {dims[0], dims[1], dims[2], dims[3]}, dim, true, len, &want, &where);
        // Bit for bit: -0.0 and 0.0 keep their places.
        std::vector<uint32_t> want_bits(want.size());
        // The values are compared as bit patterns because float equality treats -0.0 and 0.0 as
        // equal, which would hide a swap between them.
        std::memcpy(want_bits.data(), want.data(), 4 * want.size());
        EXPECT_EQ(get<uint32_t>(card, kValue, want.size()), want_bits);
        EXPECT_EQ(values_of<int32_t>(card.read(kIndex, where.size() * 4)), where);
        // Anything written past the k results would change these guard words.
        EXPECT_EQ(get<uint32_t>(card, kValue + 4u * len, 4), std::vector<uint32_t>(4, guard));
        EXPECT_EQ(get<uint32_t>(card, kIndex + 4u * len, 4), std::vector<uint32_t>(4, guard));
      }
  });
}

// All cases run on one card in order, and a refused case leaves the output as the last accepted
// case wrote it.
TEST(TopkApi, KAgainstTheChosenExtentAndWrongSize) {
  Card card;
  struct Case {
    const char *what;
    zv_api_topk_t rec;
    uint32_t result;
  };
  // Shape 1 x 6 x 1 x 2: along C, k may reach 6 although W is 2.
  const Case cases[] = {
      {"k 0", {kIn, kValue, kIndex, 0, 3, 1, 6, 1, 2}, 1009},
      {"k one above W", {kIn, kValue, kIndex, 3, 3, 1, 6, 1, 2}, 1009},
      {"k equal to W", {kIn, kValue, kIndex, 2, 3, 1, 6, 1, 2}, 0},
      {"k above W, within C", {kIn, kValue, kIndex, 5, 1, 1, 6, 1, 2}, 0},
      {"k above C", {kIn, kValue, kIndex, 7, 1, 1, 6, 1, 2}, 1009},
      {"dim 4", {kIn, kValue, kIndex, 1, 4, 1, 6, 1, 2}, 1009},
  };
  // Laid out as 1 x 6 x 1 x 2. Along C, column 0 is 3,4,5,2,5,5 and column 1 is 1,1,9,6,3,8.
  std::vector<float> in = {3, 1, 4, 1, 5, 9, 2, 6, 5, 3, 5, 8};
  card.write(kIn, in.data(), in.size() * 4);
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    ASSERT_TRUE(AnswerOk(card, card.send(700, payload_of(k.rec)), k.result));
  }
  // "k above W, within C" is the last accepted case (k = 5 along C). Its top five are 5,5,5,4,3
  // and 9,8,6,3,1, interleaved by W to give these ten values. The later "k above C" and "dim 4"
  // are refused, so they change nothing.
  EXPECT_EQ(values_of<float>(card.read(kValue, 10 * 4)), (std::vector<float>{5, 9, 5, 8, 5, 6, 4, 3, 3, 1}));
  EXPECT_NE(card.console().find(": rec.k >= 1 && rec.k <= extent\n"), std::string::npos) << card.console();
  // One word short of the record is refused with its size check, whatever the fields hold.
  std::vector<uint32_t> words = payload_of(zv_api_topk_t{kIn, kValue, kIndex, 1, 3, 1, 1, 1, 4});
  words.pop_back();
  ASSERT_TRUE(AnswerOk(card, card.send(700, words), 1009u));
  EXPECT_NE(card.console().find(": size == sizeof(zv_api_topk_t)\n"), std::string::npos) << card.console();
}

// Refusals before any command that name the parameter, its value and its
// limit: k past the extent of dim, a dim that is no axis, the slices along
// dim with the four work slices past local memory, a sort of too many dims.
// Before, they said only their condition.
TEST(TopkApi, RefusalsNameTheValueAndTheLimit) {
  // Nine dims is one past the sort's limit of 8.
  zv_api_sort_per_dim_t nine = sort_record(4, 0, 1);
  nine.dims = 9;
  expect_explained_refusals_on_api_cards({
      {"k 7 along 6 channels", 700, payload_of(zv_api_topk_t{kIn, kValue, kIndex, 7, 1, 1, 6, 1, 2}), "zv_api_topk",
       "rec.k >= 1 && rec.k <= extent", "k=7 outside 1 to 6, the extent of dim 1"},
      {"k 0", 700, payload_of(zv_api_topk_t{kIn, kValue, kIndex, 0, 3, 1, 6, 1, 2}), "zv_api_topk",
       "rec.k >= 1 && rec.k <= extent", "k=0 outside 1 to 2, the extent of dim 3"},
      {"dim 4", 700, payload_of(zv_api_topk_t{kIn, kValue, kIndex, 1, 4, 1, 6, 1, 2}), "zv_api_topk",
       "rec.k >= 1 && rec.k <= extent", "k=1, dim 4: dim takes an axis 0 to 3"},
      {"300 channels of 32 x 32 along dim 1", 700, payload_of(zv_api_topk_t{kIn, kValue, kIndex, 1, 1, 1, 300, 32, 32}),
       "nodechip_topk", "value_sub_temp_local_offset + tensor_size <= (1 << 19)",
       "nodechip_topk: along dim 1, 300 slices of 4096 bytes a lane with four work slices take 1245184 bytes, past "
       "local memory's 524288 (at most 124 slices of this size)"},
      {"sort of 9 dims", 180, payload_of(nine), "zv_api_sort_per_dim", "rec.dims >= 1 && rec.dims <= 8",
       "dims=9, 1 to 8"},
  });
}

TEST(SortApi, FloatAndBytesByTypeSize) {
  std::vector<float> f(60);
  for (size_t i = 0; i < f.size(); i++) f[i] = float(int(i * 7 % 13) - 6);
  // Bytes spread over -128 to 127, because i * 37 runs through every residue mod 256.
  std::vector<int8_t> b(60);
  for (size_t i = 0; i < b.size(); i++) b[i] = int8_t(int(i * 37 % 256) - 128);
  for_each_api_card([&](host::Card &card) {
    for (int type_size : {4, 1})
      for (int dim = 0; dim < 3; dim++) {
        SCOPED_TRACE(std::string("type size ") + std::to_string(type_size) + ", dim " + std::to_string(dim));
        // Dims 0 and 2 sort ascending and dim 1 sorts descending.
        const u8 descending = dim % 2;
        // Float and byte inputs share kIn, so the input is written again on every pass to match
        // type_size.
        if (type_size == 4) card.write(kIn, f.data(), f.size() * 4);
        else card.write(kIn, b.data(), b.size());
        ASSERT_TRUE(AnswerOk(card, card.send(180, payload_of(sort_record(type_size, dim, descending)))));
        std::vector<int32_t> where;
        if (type_size == 4) {
          std::vector<float> want;
          // k is the full extent of dim (3, 4 or 5), so every line is sorted completely.
          ref::sort_along(f, {3, 4, 5}, dim, descending != 0, std::vector<int>{3, 4, 5}[size_t(dim)], &want, &where);
          EXPECT_EQ(values_of<float>(card.read(kValue, 240)), want);
        } else {
          std::vector<int8_t> want;
          ref::sort_along(b, {3, 4, 5}, dim, descending != 0, std::vector<int>{3, 4, 5}[size_t(dim)], &want, &where);
          EXPECT_EQ(values_of<int8_t>(card.read(kValue, 60)), want);
        }
        // Indices are always 32-bit: 60 of them fill 240 bytes for both element sizes.
        EXPECT_EQ(values_of<int32_t>(card.read(kIndex, 240)), where);
      }
  });
}

TEST(SortApi, WrongSize) {
  Card card;
  std::vector<uint32_t> words = payload_of(sort_record(4, 0, 1));
  // One extra word is refused just like a missing one, because the size must equal the record
  // exactly.
  words.push_back(0);
  ASSERT_TRUE(AnswerOk(card, card.send(180, words), 1009u));
  EXPECT_NE(card.console().find(": size == sizeof(zv_api_sort_per_dim_t)\n"), std::string::npos) << card.console();
}

}  // namespace
}  // namespace zv::test
