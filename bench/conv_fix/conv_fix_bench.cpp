// How well the fixed-point convolution family keeps the engines busy, in
// modelled time: for each typical layer, one API call on a fresh card running
// the ARM image in the emulator, with its modelled elapsed time, the tensor
// engine's and GDMA's busy fractions, the ideal fraction (the tensor engine's
// products at its peak rate over the elapsed time), the ARM instructions of
// the call and the commands issued. A second table ("deep 8-bit conv") holds
// deep layers of batch 1 and 4 against their engine bound (conv_bound.h).
//
// With "pads" for LAYER, a table of the 8-bit convolution at pads 0 to 15
// instead (pad_cases), beside other images.
//
// usage: conv_fix_bench [ELF [LAYER]] (an empty ELF names the built image;
// LAYER keeps the cases whose layer name contains it)
//        conv_fix_bench ELF pads [LABEL=ELF...] (the pad table, with each
// other image's ARM instructions and whether it issued the same commands)
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "card.h"
#include "conv_bound.h"
#include "cmd/data_split.h"
#include "layer_calls.h"
#include "layers/conv/conv_fix8b.h"
#include "layers/conv/depthwise_fix.h"
#include "layers/conv/fc_fix8b.h"

namespace {

using zv::host::Card;

using bench::Call;
using bench::Case;
using bench::call_of;

constexpr uint64_t kIn = 0x101000000ull, kWeight = 0x111000000ull, kBias = 0x121000000ull, kOut = 0x131000000ull;

void fill(Card &card, uint64_t at, size_t bytes, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(bytes);
  for (uint8_t &x : v) x = uint8_t(rng() % 15 - 7);
  card.write(at, v.data(), v.size());
}

// 8-bit convolution of n items (4 by default), ic -> oc, k x k, stride s, pad
// (k - 1) / 2 (or `pad` on every side, named in the shape), ReLU (API 83).
Case conv8(int hw, int ic, int oc, int k, int s, int n = 4, const char *layer = "8-bit conv (83)", int pad = -1) {
  return {layer,
          (n == 4 && layer[0] != 'd' ? "" : "n" + std::to_string(n) + " ") + std::to_string(k) + "x" + std::to_string(k) + " s" +
              std::to_string(s) + " " + std::to_string(hw) + "x" + std::to_string(hw) + "x" + std::to_string(ic) +
              "->" + std::to_string(oc) + (pad < 0 ? "" : " pad " + std::to_string(pad)),
          [=](Card &card) {
            fill(card, kIn, size_t(ic) * hw * hw * 4, 1);
            fill(card, kWeight, size_t(oc) * ((ic + 3) / 4 * 4) * k * k, 2);
            fill(card, kBias, size_t(oc) * 2, 3);
            zv_api_conv_forward_parallel_fix8b_t r = {};
            r.input_addr = kIn, r.output_addr = kOut, r.weight_addr = kWeight, r.bias_addr = kBias;
            r.input_n = n, r.input_c = ic, r.input_h = r.input_w = hw, r.groups = 1, r.output_c = oc;
            r.kh = r.kw = k, r.dh = r.dw = 1, r.stride_h = r.stride_w = s;
            r.pad_h = r.pad_h_after = r.pad_w = r.pad_w_after = pad < 0 ? (k - 1) / 2 : pad;
            r.using_bias = 1, r.if_relu = 1, r.weight_layout = 1, r.rshift = 6;
            r.opd0_sign = r.opd1_sign = r.opd2_sign = 1;
            return call_of(83, r);
          }};
}

// 8-bit depthwise 3x3 of 4 items (API 97).
Case depthwise8(int hw, int c) {
  return {"8-bit depthwise (97)", "3x3 " + std::to_string(hw) + "x" + std::to_string(hw) + "x" + std::to_string(c),
          [=](Card &card) {
            fill(card, kIn, size_t(c) * hw * hw * 4, 4);
            fill(card, kWeight, size_t(c) * 9, 5);
            fill(card, kBias, size_t(c) * 2, 6);
            zv_api_depthwise_fix8b_forward_parallel_t r = {};
            r.input_addr = kIn, r.output_addr = kOut, r.weight_addr = kWeight, r.bias_addr = kBias;
            r.input_n = 4, r.input_c = c, r.input_h = r.input_w = hw, r.kh = r.kw = 3;
            r.pad_h_t = r.pad_h_b = r.pad_w_l = r.pad_w_r = 1, r.stride_h = r.stride_w = 1;
            r.rshift = 4, r.using_bias = 1, r.opd0_sign = r.opd1_sign = r.opd2_sign = 1;
            return call_of(97, r);
          }};
}

// 8-bit fully connected M x K x N (API 85).
Case fc8(int M, int K, int N) {
  return {"8-bit FC (85)", std::to_string(M) + " x " + std::to_string(K) + " x " + std::to_string(N),
          [=](Card &card) {
            fill(card, kIn, size_t(M) * K, 7);
            fill(card, kWeight, size_t(K) * N, 8);
            fill(card, kBias, size_t(N) * 2, 9);
            const zv_api_fc_fix8b_forward_parallel_t r = {kIn, kWeight, kBias, kOut, M, K, N, 0, 1, 1, 1, 1, 9,
                                                          0,   0,       0,     0};
            return call_of(85, r);
          }};
}

const std::vector<Case> &cases() {
  static const std::vector<Case> all = {
      conv8(56, 64, 64, 3, 1), conv8(28, 256, 512, 1, 1), conv8(56, 64, 128, 3, 2),
      depthwise8(112, 32),     fc8(4, 4096, 1000),        fc8(64, 4096, 1000),
  };
  return all;
}

// The 8-bit convolution's ARM instructions at the pads it is held to: 3x3 s1
// of 4 items at 56x56x64, 28x28x256 and 7x7x2048, every pad from 0 to one
// that leaves most output rows wholly in the padding.
const std::vector<Case> &pad_cases() {
  static const std::vector<Case> all = [] {
    std::vector<Case> v;
    for (const auto &[hw, ic, oc] : {std::tuple{56, 64, 64}, std::tuple{28, 256, 256}, std::tuple{7, 2048, 256}})
      for (int pad : {0, 1, 6, 15}) v.push_back(conv8(hw, ic, oc, 3, 1, 4, "8-bit conv (83)", pad));
    return v;
  }();
  return all;
}

}  // namespace

// The plan the wrapper chooses for conv8's layer: row, batch and output
// sections, and the weight areas (w2: each section's weights load during the
// section before).
std::string plan8(int n, int hw, int ic, int oc, int k, int s) {
  const int pad = (k - 1) / 2, o = (hw + 2 * pad - k) / s + 1;
  conv_secs_info_t secs = {};
  if (!global_conv_data_split_fix8b(n, ic, hw, hw, oc, o, o, 1, k, k, 1, 1, s, s, 1, 0, 0, &secs)) std::abort();
  secs.wsecs = 1;
  conv_fix8b_pipeline_secs(&secs, n, ic, 1, oc, k, k, o, o);
  const conv_window_t w = conv_window_inserted(k, k, 1, 1, pad, pad, pad, pad, s, s, 0, 0);
  conv_fix8b_plan_t p;
  conv_fix8b_plan_of(&p, n, ic, hw, hw, 1, oc, &w, 1, 1, &secs, 0);
  return " (h" + std::to_string(secs.hsecs) + " n" + std::to_string(secs.nsecs) + " oc" +
         std::to_string(secs.ocsecs) + " w" + std::to_string(p.wbufs) + ")";
}

// The deep layers at batch 1 and 4 against their engine bound (the weights
// once at GDMA's rate, or the products at the tensor engine's peak).
const std::vector<bench::BoundCase> &deep_cases() {
  static const std::vector<bench::BoundCase> all = [] {
    std::vector<bench::BoundCase> v;
    const auto add = [&v](int n, int hw, int ic, int oc, int k, int s) {
      Case c = conv8(hw, ic, oc, k, s, n, "deep 8-bit conv (83)");
      c.shape += plan8(n, hw, ic, oc, k, s);
      v.push_back({c, double(oc) * ((ic + 3) / 4 * 4) * k * k});
    };
    for (int n : {1, 4}) {
      add(n, 13, 512, 1024, 3, 1);
      add(n, 56, 256, 64, 1, 1);
      // ResNet-18 at 224: the stages' convolutions from 28x28 on.
      add(n, 28, 128, 128, 3, 1);
      add(n, 28, 128, 256, 3, 2);
      add(n, 28, 128, 256, 1, 2);
      add(n, 14, 256, 256, 3, 1);
      add(n, 14, 256, 512, 3, 2);
      add(n, 14, 256, 512, 1, 2);
      add(n, 7, 512, 512, 3, 1);
    }
    // ResNet-50's first bottleneck stage at 224 and the tiny-YOLO backbone at
    // 416 (its pooled stages), batch 1.
    add(1, 56, 64, 64, 1, 1);
    add(1, 56, 64, 64, 3, 1);
    add(1, 56, 64, 256, 1, 1);
    add(1, 416, 3, 16, 3, 1);
    add(1, 208, 16, 32, 3, 1);
    add(1, 104, 32, 64, 3, 1);
    add(1, 52, 64, 128, 3, 1);
    add(1, 26, 128, 256, 3, 1);
    add(1, 13, 256, 512, 3, 1);
    add(1, 13, 1024, 1024, 3, 1);
    add(4, 13, 1024, 1024, 3, 1);
    return v;
  }();
  return all;
}

int main(int argc, char **argv) {
  // conv_fix_bench ELF pads [LABEL=ELF...]: the pad table alone, beside each
  // other image named (one card of each image a case, in one run).
  if (argc > 2 && std::strcmp(argv[2], "pads") == 0) {
    const std::string elf = argv[1][0] != '\0' ? argv[1] : ZV_ARM_ELF;
    return bench::run_image_comparison(elf, bench::images_of(argc, argv, 3), pad_cases());
  }
  const int status = bench::run_layer_calls(argc, argv, cases());
  if (status != 0) return status;
  std::printf("\n");
  return bench::run_bound_table(argc, argv, deep_cases());
}
