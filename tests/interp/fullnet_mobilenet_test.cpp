// The MobileNet-style network written as local groups
// (tests/support/net_mobilenet_local.h) through API 111: the 8-bit network is
// exact against the plain 8-bit reference; the float one within 1e-4 of the
// largest output. The 8-bit network of five items runs natively (deferred,
// seed 1) and on the ARM image, of one item loaded from the host's bytes
// (pack_flag 0) natively (seed 3), the float one natively (seed 2), the race
// checker on: a few seconds each.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <vector>

#include "api_checks.h"
#include "card.h"
#include "fw_test.h"
#include "net_mobilenet_local.h"
#include "net_writer.h"

namespace zv::test {
namespace {

using host::Card;
using namespace net;
using namespace net::card_areas;
using Bytes = std::vector<uint8_t>;

// Runs the network for a batch on the card and compares its classes.
void expect_classes(Card &card, bool int8, uint32_t n, bool pack0 = false) {
  const MobilenetLocal b = mobilenet_local(int8, n, pack0);
  // The reference keeps its information to the end: the classes differ.
  const std::vector<uint8_t> distinct(b.want.begin(), b.want.end());
  ASSERT_GE(std::set<uint8_t>(distinct.begin(), distinct.end()).size(), 8u);
  const RunMessage m = mobilenet_local_run(card, b);
  const Bytes canary(b.want.size() + 16, 0xee);
  card.write(kOut, canary.data(), canary.size());
  const auto a = card.send(111, run_payload(m));
  ASSERT_TRUE(AnswerOk(card, a));
  const Bytes got = card.read(kOut, b.want.size());
  if (int8) {
    // The classes of each item in the 4N words (the padding items' bytes are
    // whatever the layer computed for them).
    for (uint32_t m = 0; m < n; m++)
      for (int c = 0; c < kMobilenetClasses; c++) {
        const size_t at = (m / 4) * 4 * kMobilenetClasses + 4 * size_t(c) + m % 4;
        EXPECT_EQ(int(got[at]), int(b.want[at])) << "item " << m << ", class " << c;
      }
  } else {
    const std::vector<float> g = values_of<float>(got), w = values_of<float>(b.want);
    float top = 0;
    for (float v : w) top = std::max(top, std::fabs(v));
    for (size_t i = 0; i < w.size(); i++) EXPECT_NEAR(g[i], w[i], 1e-4 * top) << "output " << i;
  }
  EXPECT_EQ(card.read(kOut + b.want.size(), 16), Bytes(16, 0xee)) << "written past the output";
}

TEST(FullnetMobilenet, EightBitExactAgainstTheReference) {
  // Five items: two words of four, the first group in seven row slices.
  for_each_api_card({kApiCards[0], kApiCards[3]}, [](Card &card) { expect_classes(card, true, 5); });
}

TEST(FullnetMobilenet, EightBitBatchOfOneFromItsBytes) {
  // The usual 8-bit inference: one image, loaded with pack_flag 0 straight
  // from the host's bytes.
  for_each_api_card({kApiCards[2]}, [](Card &card) { expect_classes(card, true, 1, true); });
}

TEST(FullnetMobilenet, FloatAgainstTheReference) {
  for_each_api_card({kApiCards[1]}, [](Card &card) { expect_classes(card, false, 2); });
}

}  // namespace
}  // namespace zv::test
