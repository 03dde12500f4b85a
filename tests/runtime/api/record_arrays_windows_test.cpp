// The layers that read or write device memory through the ARM's window, each
// called while a command of an earlier layer still writes the area it opens
// its window on (as the layers of a network leave their shared scratch): the
// window comes after the poll that completes that command, so the checker
// finds nothing under the deferred schedules, and the result is the
// reference's.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "cmd/gdma.h"
#include "cv/cv_feature_match.h"
#include "fw_test.h"
#include "interp/glb_detect_seq_ctrl.h"
#include "layers/seq/accuracy.h"
#include "layers/seq/loss.h"
#include "ref/cv_match_ref.h"
#include "ref/seq_ref.h"
#include "runtime/regs.h"

namespace zv::test {
namespace {

constexpr u64 kIn = 0x101000000ull, kLabel = 0x101100000ull, kOut = 0x101200000ull, kLoss = 0x101300000ull;
constexpr u64 kInitA = 0x101400000ull, kInitB = 0x101500000ull, kJunk = 0x101600000ull;
constexpr u64 kScratch = 0x102000000ull, kDb = 0x101700000ull, kIdx = 0x101800000ull;
// Words the earlier layer's command writes from the scratch's start.
constexpr int kPendingWords = 16384;

// The command an earlier layer leaves running: junk over the scratch, not
// polled.
void earlier_layer_writes_scratch(u64 scratch, cmd_id_node_t *node) {
  general_gdma_gen_cmd(kJunk, scratch, GDMA_VALUE_FORMAT_FLOAT32, kPendingWords, GDMA_VALUE_DIR_S2S, node);
}

std::vector<double> wide(const std::vector<float> &v) { return std::vector<double>(v.begin(), v.end()); }

struct Row {
  const char *what;
  std::function<void(LayerRunner &)> prepare;
  std::function<void(cmd_id_node_t *)> layer;  // the layer on the scratch at kScratch
  std::function<void(LayerRunner &)> check;
};

TEST(ArmWindows, TakenAfterThePollOfEveryCommandWritingThem) {
  const int N = 3, C = 5, inner = 7;
  const size_t total = size_t(N) * C * inner;
  std::vector<float> x(total), labels(size_t(N) * inner);
  for (size_t i = 0; i < total; i++) x[i] = float((i * 37) % 23) / 5.0f - 2.0f;
  for (size_t i = 0; i < labels.size(); i++) labels[i] = float(i % C);
  const double loss = ref::softmax_loss(wide(x), wide(labels), N, C, inner, 2.0f);
  auto loss_check = [&](LayerRunner &rig) {
    EXPECT_NEAR(get<float>(rig, kLoss, 1)[0], loss, 1e-4 * std::fabs(loss) + 1e-6);
  };
  const int AN = 4, AC = 10, AK = 3;
  std::vector<float> scores(size_t(AN) * AC);
  for (size_t i = 0; i < scores.size(); i++) scores[i] = float((i * 7919u) % 1009) / 7.0f;
  const int B = 2, F = 8, D = 20, top = 3;
  std::vector<int8_t> q(size_t(B) * F), db(size_t(D) * F);
  for (size_t i = 0; i < q.size(); i++) q[i] = int8_t(int(i * 13 % 31) - 15);
  for (size_t i = 0; i < db.size(); i++) db[i] = int8_t(int(i * 29 % 61) - 30);
  std::vector<int16_t> want_scores;
  std::vector<int32_t> want_idx;
  ref::cv_feature_match_fix8b(q, db, B, F, D, top, 2, want_scores, want_idx);
  const float min_size = 4.0f, variance[4] = {0.1f, 0.1f, 0.2f, 0.2f};
  auto priors = [&](cmd_id_node_t *node, u64 out) {
    compute_prior_top(kScratch, out, 0, 8.0f, 8.0f, 32, 32, 4, 4, 32, 32, 1, 0.5f, 4, 1, 0, 0, 0, nullptr, &min_size,
                      nullptr, variance, 1.0f, DSIZE_FP32, 0, node);
  };

  const Row rows[] = {
      {"softmax loss: the labels' copy and the loss word",
       [&](LayerRunner &rig) { put(rig, kIn, x), put(rig, kLabel, labels); },
       [&](cmd_id_node_t *node) {
         nodechip_softmax_loss_forward_parallel(kIn, kLabel, kOut, kLoss, kScratch, 2.0f, N, C, 0, inner, node);
       },
       loss_check},
      {"softmax loss with its gradient",
       [&](LayerRunner &rig) { put(rig, kIn, x), put(rig, kLabel, labels); },
       [&](cmd_id_node_t *node) {
         nodechip_softmax_loss_bidirection_parallel(kIn, kLabel, kOut, kLoss, kScratch, 2.0f, N, C, 0, inner, node);
       },
       loss_check},
      {"accuracy: the scores' copy and the staged indices", [&](LayerRunner &rig) { put(rig, kIn, scores); },
       [&](cmd_id_node_t *node) { nodechip_accuracy_layer(kIn, kOut, kInitA, kInitB, kScratch, AN, AC, AK, node); },
       [&](LayerRunner &rig) { EXPECT_EQ(get<int32_t>(rig, kOut, size_t(AN) * AK), ref::top_k_indices(scores, AN, AC, AK)); }},
      {"8-bit feature match: the work buffer's indices and scores",
       [&](LayerRunner &rig) {
         rig.chip().device_memory().store(kIn, reinterpret_cast<const u8 *>(q.data()), q.size());
         rig.chip().device_memory().store(kDb, reinterpret_cast<const u8 *>(db.data()), db.size());
       },
       [&](cmd_id_node_t *node) {
         nodechip_cv_feature_match_fix8b(kIn, kDb, kOut, kIdx, kScratch, B, F, D, top, 2, node);
       },
       [&](LayerRunner &rig) {
         EXPECT_EQ(get<int16_t>(rig, kOut, size_t(B) * top), want_scores);
         EXPECT_EQ(get<int32_t>(rig, kIdx, size_t(B) * top), want_idx);
       }},
      {"prior boxes: the table the ARM writes into the network's scratch", [](LayerRunner &) {},
       [&](cmd_id_node_t *node) { priors(node, kOut); },
       [&](LayerRunner &rig) {
         // The same priors as a run with nothing before it.
         ASSERT_TRUE(rig.call([&](cmd_id_node_t *node) { priors(node, kLoss); }));
         EXPECT_EQ(get<float>(rig, kOut, 4 * 4 * 4 * 2), get<float>(rig, kLoss, 4 * 4 * 4 * 2));
       }},
  };
  for (const Sched &s : deferred_schedules()) {
    for (const Row &r : rows) {
      SCOPED_TRACE(std::string(r.what) + ", " + sched_text(s));
      LayerRunner rig(s);
      put(rig, kJunk, std::vector<float>(kPendingWords, -7.0f));
      r.prepare(rig);
      const bool clean = rig.call([&](cmd_id_node_t *node) {
        earlier_layer_writes_scratch(kScratch, node);
        r.layer(node);
      });
      EXPECT_TRUE(clean);
      if (clean) r.check(rig);
    }
  }
}

}  // namespace
}  // namespace zv::test
