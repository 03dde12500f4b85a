// The convolution benchmarks' second table: each layer's modelled time held
// against its engine bound, the larger of its weights moved once at GDMA's
// device-memory rate (32 bytes a cycle at 800 MHz) and its products at the
// tensor engine's peak (the model's ideal time of the call).
#pragma once

#include <algorithm>
#include <cstdio>
#include <vector>

#include "layer_calls.h"

namespace bench {

struct BoundCase {
  Case c;
  double weight_bytes;
};

inline int run_bound_table(int argc, char **argv, const std::vector<BoundCase> &cases) {
  std::vector<Case> calls;
  for (const BoundCase &b : cases) calls.push_back(b.c);
  std::printf("| layer | shape | modelled us | weights us | products us | bound us | x bound | TE busy | GDMA busy | TE cmds | GDMA cmds |\n");
  std::printf("|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n");
  size_t at = 0;
  return for_each_layer_call(argc, argv, calls, [&](zv::host::Card &card, const Case &c, const Call &call) {
    while (cases[at].c.shape != c.shape || cases[at].c.layer != c.layer) at++;
    const size_t te_before = card.chip().engines.bd.commands().size();
    const size_t gdma_before = card.chip().engines.gdma.commands().size();
    auto answer = card.send(call.api, call.payload);
    if (!answer || answer->result != 0) return false;
    const zv::host::Timing &t = answer->timing;
    const double weights_us = cases[at].weight_bytes / (32.0 * 800.0);
    const double products_us = static_cast<double>(t.te_ideal_ps) / 1e6;
    const double bound = std::max(weights_us, products_us);
    std::printf("| %s | %s | %.1f | %.1f | %.1f | %.1f | %.2f | %.3f | %.3f | %zu | %zu |\n", c.layer.c_str(),
                c.shape.c_str(), t.elapsed_us(), weights_us, products_us, bound, t.elapsed_us() / bound, t.te_busy(),
                t.gdma_busy(), card.chip().engines.bd.commands().size() - te_before,
                card.chip().engines.gdma.commands().size() - gdma_before);
    if (std::getenv("ZV_BENCH_TIMELINE")) print_timeline(card, te_before, gdma_before);
    return true;
  });
}

}  // namespace bench
