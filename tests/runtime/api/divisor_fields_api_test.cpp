// Messages whose fields put a zero (or a value that breaks a division) where
// the firmware divides by it: each is answered (1009 naming the value, or 0
// with nothing to compute and nothing issued), natively under the deferred
// schedules with the race checker and on the ARM image, and the card serves
// the next message.
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "api_checks.h"
#include "card.h"
#include "cmd/memory_fill_copy.h"
#include "fw_test.h"
#include "layers/data/transpose.h"
#include "layers/eltwise/binary.h"

namespace zv::test {
namespace {

constexpr uint64_t kA = 0x101000000ull, kB = 0x103000000ull, kOut = 0x105000000ull, kBuf = 0x107000000ull;
constexpr size_t kGuard = 256;  // output bytes that must stay as written

struct Row {
  const char *what;
  uint32_t id;
  std::vector<uint32_t> payload;
  uint32_t result;       // 0: an empty request, nothing issued
  const char *refusal;   // the console text of a refusal
};

void PrintTo(const Row &r, std::ostream *os) { *os << r.what; }

// A transpose record of either API over the test's areas.
template <class R>
R transpose_of(std::vector<int> shape, std::vector<int> order) {
  R r = {};
  r.input = kA, r.output = kOut, r.buffer = kBuf, r.dims = int(shape.size());
  for (size_t i = 0; i < shape.size(); i++) r.shape[i] = shape[i], r.order[i] = order[i];
  return r;
}

zv_api_transpose_t transpose(std::vector<int> shape, std::vector<int> order, int type_len, int store_mode) {
  zv_api_transpose_t r = transpose_of<zv_api_transpose_t>(shape, order);
  r.type_len = type_len, r.store_mode = store_mode;
  return r;
}

zv_api_transpose_fix8b_t transpose_fix8b(std::vector<int> shape, std::vector<int> order, int in_mode, int out_mode) {
  zv_api_transpose_fix8b_t r = transpose_of<zv_api_transpose_fix8b_t>(shape, order);
  r.in_store_mode = in_mode, r.out_store_mode = out_mode;
  return r;
}

std::vector<Row> rows() {
  return {
      // The broadcast factor of an empty extent equals it (0): no operand
      // shape is divided out of it.
      {"binary of an empty batch, A's batch factor 0", 148,
       payload_of(zv_api_binary_t{kA, kB, kOut, kBuf, 0, 3, 4, 5, 0, 3, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, BINARY_TYPE_ADD}),
       0, nullptr},
      {"binary of empty rows, B's row factor 0", 148,
       payload_of(zv_api_binary_t{kA, kB, kOut, kBuf, 2, 3, 0, 5, 1, 1, 1, 1, 1, 1, 0, 5, 0, 0, 0, 0, BINARY_TYPE_MUL}),
       0, nullptr},
      // Transposes moving the batch away from an empty axis (the output's
      // batch 0): the layer's work-area query divided the 1N image of the
      // output by it before the handler's extent checks.
      {"float 4N transpose with an empty axis taking the batch's place", 117,
       payload_of(transpose({6, 4, 0}, {2, 1, 0}, 1, FW_STORE_MODE_4N)), 1009, "transpose_rest: "},
      {"8-bit transpose 4N into 1N, an empty axis first", 118,
       payload_of(transpose_fix8b({6, 4, 0}, {2, 1, 0}, FW_STORE_MODE_4N, FW_STORE_MODE_1N)), 1009, "transpose_rest: "},
      {"8-bit transpose 1N into 4N, an empty axis first", 118,
       payload_of(transpose_fix8b({6, 0, 3}, {1, 0, 2}, FW_STORE_MODE_1N, FW_STORE_MODE_4N)), 1009, "transpose_rest: "},
      // A negative extent: the batch of INT_MIN over an axis of -1 divided
      // INT_MIN by -1.
      {"8-bit transpose of extents INT_MIN and -1", 118,
       payload_of(transpose_fix8b({INT_MIN, -1, 1}, {1, 0, 2}, FW_STORE_MODE_1N, FW_STORE_MODE_1N)), 1009,
       "shape[0] = -2147483648, must be at least 0"},
      {"float transpose of a negative extent", 117, payload_of(transpose({2, -1, 3}, {2, 1, 0}, 4, FW_STORE_MODE_1N)),
       1009, "shape[1] = -1, must be at least 0"},
  };
}

TEST(DivisorFieldsApi, ZerosWhereTheFirmwareDividesAreAnswered) {
  const std::vector<uint8_t> guard(kGuard, 0xa5);
  for_each_api_card([&](host::Card &card) {
    for (const Row &r : rows()) {
      SCOPED_TRACE(r.what);
      card.write(kOut, guard.data(), guard.size());
      if (r.result == 1009) {
        expect_refused(card, r.id, r.payload, r.refusal);
      } else {
        const size_t before = issued_commands(card);
        send(card, r.id, r.payload);
        EXPECT_EQ(issued_commands(card), before) << "an empty request issued commands";
      }
      EXPECT_EQ(card.read(kOut, kGuard), guard) << "the output was written";
      // The card serves on: a fill of four words.
      send(card, 1, payload_of(zv_api_memset_t{kBuf, 16, 4, 0x5eed0000u + uint32_t(r.id)}));
      EXPECT_EQ(get<uint32_t>(card, kBuf, 4), std::vector<uint32_t>(4, 0x5eed0000u + r.id));
    }
  });
}

}  // namespace
}  // namespace zv::test
