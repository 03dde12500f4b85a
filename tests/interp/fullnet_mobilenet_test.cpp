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
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "api_checks.h"
#include "card.h"
#include "fw_test.h"
#include "net_mobilenet_local.h"
#include "net_mobilenet_v2.h"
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

// The output of a MobileNetV2 network (tests/support/net_mobilenet_v2.h) on
// `card`.
Bytes v2_output(Card &card, const MobilenetV2 &net) {
  const auto a = card.send(111, run_payload(mobilenet_v2_run(card, net)));
  EXPECT_TRUE(AnswerOk(card, a));
  return card.read(kOut, net.out_bytes);
}

// A float MobileNetV2 block alone as one local group answers what its global
// layers answer within 1e-4 of the largest value: blocks whose 1x1
// convolutions take many input channels (a lane row's weights, words back to
// back) into lane rows the last of which is partly filled (96, 144 and 960
// channels), one item and four. The global form runs on the eager card, the
// local one on the row's. (The generator's 8-bit forms do not compute the
// same values; local_check_reads_test holds 8-bit such shapes to a
// reference.)
TEST(FullnetMobilenetV2, EachBlockAsALocalGroupAnswersAsItsGlobalLayers) {
  struct Row {
    int block;
    uint32_t n;
  };
  const Row rows[] = {{1, 1}, {2, 4}, {13, 1}, {16, 1}};
  for (size_t r = 0; r < std::size(rows); r++) {
    const Row &row = rows[r];
    SCOPED_TRACE("block " + std::to_string(row.block) + ", batch " + std::to_string(row.n));
    MobilenetV2Options o;
    o.n = row.n, o.only_block = row.block, o.local_from = row.block;
    const Bytes want = v2_output(*eager_card(), mobilenet_v2(o));
    o.local_to = row.block;
    const MobilenetV2 local = mobilenet_v2(o);
    ASSERT_EQ(local.local_groups, 1u);
    for_the_rows_card(r, [&](Card &card) {
      const std::vector<float> g = values_of<float>(v2_output(card, local)), w = values_of<float>(want);
      ASSERT_EQ(g.size(), w.size());
      float top = 0;
      for (float v : w) top = std::max(top, std::fabs(v));
      size_t wrong = 0;
      for (size_t i = 0; i < w.size(); i++) wrong += !(std::fabs(g[i] - w[i]) <= 1e-4f * top);
      EXPECT_EQ(wrong, 0u) << "of " << w.size() << " values";
    });
  }
}

}  // namespace
}  // namespace zv::test
