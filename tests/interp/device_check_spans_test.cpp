// The device-memory check's spans (interp/device_check.h): whether two sets
// of strided runs share a byte, against the plain answer of listing every
// byte of each (tests/ref style: sets of addresses), on the windows the
// moves take (rows of channel planes, items apart, bytes of items inside
// words, channel windows of containers) and on seeded random spans.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <set>
#include <string>

#include "interp/device_check.h"

namespace zv::test {
namespace {

std::set<uint64_t> bytes_of(const dev_span_t &s) {
  std::set<uint64_t> b;
  for (int64_t i = 0; i < s.count[0]; i++)
    for (int64_t j = 0; j < s.count[1]; j++)
      for (int64_t k = 0; k < s.count[2]; k++)
        for (int64_t r = 0; r < s.run; r++)
          b.insert(s.at + uint64_t(i * s.stride[0] + j * s.stride[1] + k * s.stride[2] + r));
  return b;
}

// The plain answer, and the firmware's: the same verdict, and a byte it
// names is one both hold.
void expect_meet(const dev_span_t &a, const dev_span_t &b, const std::string &what) {
  const std::set<uint64_t> ba = bytes_of(a), bb = bytes_of(b);
  bool shared = false;
  for (uint64_t x : ba) shared = shared || bb.count(x);
  uint64_t hit = 0;
  const int got = dev_spans_meet(&a, &b, &hit);
  EXPECT_EQ(got != 0, shared) << what;
  if (got) {
    EXPECT_TRUE(ba.count(hit) && bb.count(hit)) << what << ": names 0x" << std::hex << hit;
  }
  EXPECT_EQ(dev_spans_meet(&b, &a, nullptr), got) << what << " (the other way)";
  // Bounds: the first byte and the byte past the last.
  EXPECT_EQ(dev_span_lo(&a), *ba.begin()) << what;
  EXPECT_EQ(dev_span_hi(&a), *ba.rbegin() + 1) << what;
}

TEST(DeviceCheckSpans, TheWindowsTheMovesTake) {
  // A float tensor of 3 items, 4 channels of 6 rows of 5 columns at 0x1000.
  const int64_t W = 5, H = 6, C = 4, plane = 4 * H * W, item = C * plane;
  auto rows = [&](uint64_t base, int64_t n0, int64_t nb, int64_t h0, int64_t h1) {
    return dev_span(base + uint64_t(n0 * item + 4 * h0 * W), 4 * (h1 - h0) * W, nb, item, C, plane);
  };
  const uint64_t x = 0x1000;
  struct Case {
    const char *what;
    dev_span_t a, b;
  } cases[] = {
      {"rows 0-2 and 3-5 of every channel: apart", rows(x, 0, 1, 0, 3), rows(x, 0, 1, 3, 6)},
      {"rows 0-3 and 3-5: row 3 shared", rows(x, 0, 1, 0, 4), rows(x, 0, 1, 3, 6)},
      {"rows 0-2 shifted one row: meets", rows(x, 0, 1, 0, 3), rows(x + 4 * W, 0, 1, 3, 6)},
      {"rows 0-2 shifted a byte short of a row: meets", rows(x, 0, 1, 0, 3), rows(x + 4 * W - 1, 0, 1, 3, 6)},
      {"items 0 and 1: apart", rows(x, 0, 1, 0, 6), rows(x, 1, 1, 0, 6)},
      {"item 0 shifted one item onto item 1", rows(x + item, 0, 1, 0, 6), rows(x, 1, 1, 0, 6)},
      {"item 0 shifted one byte into item 1", rows(x + 1, 0, 1, 0, 6), rows(x, 1, 1, 0, 6)},
      {"the last row of channel 3 and row 0 of item 1", rows(x, 0, 1, 5, 6), rows(x, 1, 1, 0, 1)},
      {"rows of item 0 and the rows past them of item 1", rows(x, 0, 1, 0, 2), rows(x, 1, 2, 4, 6)},
      // Channel windows of a container of 6 channels: channels 1-4 and 0, 5.
      {"channel window against the container's other channels",
       dev_span(x + uint64_t(plane), 4 * H * W, 2, 6 * plane, 4, plane), dev_span(x, 4 * H * W, 2, 6 * plane, 2, 5 * plane)},
      {"channel window against a channel it holds", dev_span(x + uint64_t(plane), 4 * H * W, 2, 6 * plane, 4, plane),
       dev_span(x + uint64_t(8 * plane), 4 * H * W, 1, 0, 1, 0)},
      // 8-bit items 4 to a word: item 1's bytes, and item 2's or item 1's own.
      {"byte position 1 against position 2 of the same words", dev_span3(x + 1, 1, 2, 4 * C * H * W, C, 4 * H * W, H * W, 4),
       dev_span3(x + 2, 1, 2, 4 * C * H * W, C, 4 * H * W, H * W, 4)},
      {"byte position 1 against whole words", dev_span3(x + 1, 1, 2, 4 * C * H * W, C, 4 * H * W, H * W, 4),
       dev_span(x + uint64_t(4 * C * H * W), 4 * H * W, 1, 0, C, 4 * H * W)},
      {"one element one byte past the last word", dev_span(x + uint64_t(4 * C * H * W) * 2, 1, 1, 0, 1, 0),
       dev_span3(x + 3, 1, 2, 4 * C * H * W, C, 4 * H * W, H * W, 4)},
      // Whole items moved (an extend move) and a slice's rows.
      {"whole items against a slice's rows", dev_span(x, item, 2, 2 * item, 1, 0), rows(x, 1, 1, 2, 3)},
      {"whole items against the item between them", dev_span(x, item, 2, 2 * item, 1, 0), rows(x + uint64_t(item), 0, 1, 0, 6)},
  };
  for (const Case &k : cases) expect_meet(k.a, k.b, k.what);
}

TEST(DeviceCheckSpans, SeededRandomSpans) {
  std::mt19937 rng(121);
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  auto span = [&]() {
    dev_span_t s;
    s.at = 0x4000 + uint64_t(pick(0, 300));
    s.run = pick(1, 24);
    for (int a = 0; a < 3; a++) {
      s.count[a] = pick(1, a == 2 ? 3 : 5);
      // Strides apart, touching, overlapping or none.
      const int kind = pick(0, 3);
      s.stride[a] = kind == 0 ? 0 : kind == 1 ? pick(1, 8) : pick(8, 200);
    }
    return s;
  };
  for (int i = 0; i < 4000; i++) {
    const dev_span_t a = span(), b = span();
    expect_meet(a, b, "random pair " + std::to_string(i));
    if (HasFailure()) break;
  }
}

}  // namespace
}  // namespace zv::test
