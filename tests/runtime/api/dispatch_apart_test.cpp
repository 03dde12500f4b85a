// The overlap check of the handlers (API_APART) compares exactly the bytes
// the layer writes: for every handler with the check, a scratch (or buffer)
// abutting an output on either side computes what it computes far away, and
// a scratch sharing one byte with the output is refused. One table of
// handlers, each a small request with its inputs.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "api_checks.h"
#include "card.h"
#include "fw_test.h"
#include "layers/data/reduce.h"
#include "layers/seq/loss.h"

namespace zv::test {
namespace {

using host::Card;
using Words = std::vector<uint32_t>;

constexpr uint64_t kIn = 0x101000000ull;   // inputs
constexpr uint64_t kIn2 = 0x102000000ull;  // second input
constexpr uint64_t kOut = 0x110000000ull;  // the output under test
constexpr uint64_t kFar = 0x120000000ull;  // the scratch far from it
constexpr uint64_t kElse = 0x130000000ull; // other outputs

template <class T>
Words words_of(const T &rec) {
  return payload_of(rec);
}

std::vector<float> ramp(size_t n, float scale, float shift) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; i++) v[i] = float(int((i * 37 + 5) % 41) - 20) * scale + shift;
  return v;
}

struct Placement {
  const char *what;
  uint32_t id;
  std::function<void(Card &)> inputs;
  // The message with the output at `out` and the scratch at `scratch`.
  std::function<Words(uint64_t out, uint64_t scratch)> message;
  uint64_t out_bytes, scratch_bytes;
};

std::vector<Placement> placements() {
  std::vector<Placement> all;
  {
    // 2 x 5 x 3 x 3, max over axes 0 and 2: a 5 x 3 output of 60 bytes; the
    // buffer holds two inputs' worth.
    auto msg = [](uint64_t out, uint64_t buffer) {
      zv_api_reduce_t r = {};
      r.input = kIn, r.output = out, r.buffer = buffer, r.dims = 4, r.axis_num = 2, r.reduce_method = 2;
      const int shape[4] = {2, 5, 3, 3}, axes[2] = {0, 2};
      std::memcpy(r.shape, shape, sizeof shape);
      std::memcpy(r.axes, axes, sizeof axes);
      return words_of(r);
    };
    all.push_back({"200 float reduce", 200, [](Card &card) { put(card, kIn, ramp(90, 0.5f, 0.25f)); }, msg, 60,
                   2 * 90 * 4});
  }
  for (const uint32_t id : {69u, 71u}) {
    // Softmax loss over 2 x 3 x 8: the scratch holds the loss word and the
    // labels' copy (from 4, or from 4 x 16 for the gradient).
    auto msg = [id](uint64_t out, uint64_t buffer) {
      return words_of(zv_api_softmax_loss_forward_parallel_t{kIn, kIn2, out, kElse, buffer, 1.0f, 2, 3, 0, 8});
    };
    auto inputs = [](Card &card) {
      put(card, kIn, ramp(48, 0.25f, 0.0f));
      std::vector<float> labels(16);
      for (size_t i = 0; i < labels.size(); i++) labels[i] = float(i % 3);
      put(card, kIn2, labels);
    };
    all.push_back({id == 69 ? "69 softmax loss" : "71 bidirectional softmax loss", id, inputs, msg, 48 * 4,
                   id == 69 ? 4 + 16 * 4 : 2 * 16 * 4});
  }
  return all;
}

// Runs the message with the scratch at `scratch`: the answer and the output.
std::vector<uint8_t> run(Card &card, const Placement &p, uint64_t scratch, uint32_t result = 0) {
  p.inputs(card);
  std::vector<uint8_t> stale(p.out_bytes, 0xa5);
  card.write(kOut, stale.data(), stale.size());
  const size_t console = card.console().size();
  EXPECT_TRUE(AnswerOk(card, card.send(p.id, p.message(kOut, scratch)), result));
  if (result != 0) {
    EXPECT_NE(card.console().find("overlap", console), std::string::npos) << card.console().substr(console);
    return {};
  }
  return card.read(kOut, p.out_bytes);
}

TEST(ApiApart, ScratchAbuttingTheOutputComputesAndOneSharedByteIsRefused) {
  const std::vector<Placement> all = placements();
  for_each_api_card([&](Card &card) {
    for (const Placement &p : all) {
      SCOPED_TRACE(p.what);
      const std::vector<uint8_t> want = run(card, p, kFar);
      EXPECT_EQ(run(card, p, kOut + p.out_bytes), want) << "scratch right after the output";
      EXPECT_EQ(run(card, p, kOut - p.scratch_bytes), want) << "scratch right before the output";
      run(card, p, kOut + p.out_bytes - 1, 1009);
      run(card, p, kOut - p.scratch_bytes + 1, 1009);
    }
  });
}

}  // namespace
}  // namespace zv::test
