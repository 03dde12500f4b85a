// The control core's pace: for a few typical messages, each one call on a
// fresh card running the ARM image in the emulator, the ARM instructions of the
// call, its device-register writes, instructions per write, and the ARM's time
// (the core at 500 MHz, one instruction a cycle: an optimistic bound) over the
// call's modelled elapsed time. A ratio above 1 means the ARM, not the engines,
// sets the pace of the call.
//
// The Fashion-MNIST row is the per-image share of one API 111 call running a
// batch of 100 images through the shipped network's 8-bit model (calibrated by
// "scalefinder quantize" on 50 images, as the network's card suite does).
//
// usage: arm_pace_bench [ELF [MESSAGE]] (an empty ELF names the built image;
// MESSAGE keeps the rows whose name contains it)
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <filesystem>
#include <map>
#include <unordered_map>
#include <random>
#include <string>
#include <vector>

#include <glog/logging.h>

#include "card.h"
#include "cmd/gemm.h"
#include "cmd/memory_fill_copy.h"
#include "layer_calls.h"
#include "layers/conv/conv.h"
#include "layers/eltwise/eltwise.h"
#include "layers/eltwise/eltwise_math.h"
#include "layers/eltwise/md_ops.h"
#include "layers/eltwise/unary.h"
#include "layers/eltwise/softmax.h"
#include "layers/detect/nms.h"
#include "layers/detect/ssd_detect_out.h"
#include "layers/detect/yolov3_detect_out.h"
#include "layers/pool/interp.h"
#include "layers/pool/pooling.h"
#include "layers/pool/pooling_fix8b.h"
#include "net_compiler.h"
#include "qrn/fixed_point.hpp"
#include "qrn/qrn.hpp"

namespace {

using bench::Call;
using bench::Case;
using bench::call_of;
using zv::host::Card;

constexpr double kArmMhz = 500.0;
constexpr uint64_t kIn = 0x101000000ull, kW = 0x111000000ull, kBias = 0x121000000ull, kOut = 0x131000000ull;

uint32_t bits(float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  return u;
}

void fill(Card &card, uint64_t at, size_t count, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<float> v(count);
  for (float &x : v) x = float(int(rng() % 9) - 4);
  card.write(at, v.data(), v.size() * 4);
}

// API 1, a two-byte pattern over `halfwords` halfwords.
Case memset_halfwords(uint32_t halfwords) {
  return {"memset (1)", std::to_string(halfwords) + " halfwords", [=](Card &) {
            return call_of(1, zv_api_memset_t{kOut, 2 * halfwords, 2, 0xbeef});
          }};
}

// API 49 with the split the firmware's wrapper would choose (the data split,
// then conv_pipeline_secs).
Case conv(int c, int hw, int oc, int k) {
  const int pad = k / 2, o = hw;
  conv_secs_info_t secs = {};
  if (!global_conv_data_split(1, c, hw, hw, oc, o, o, 1, k, k, 1, 1, 1, 1, pad, pad, pad, pad, 1, &secs))
    std::abort();
  conv_pipeline_secs(&secs, CONV_PIPE_STEP_MACS, 1, c, 1, oc, k, k, o, o);
  const int hsecs = int(secs.hsecs), icsecs = int(secs.icsecs), ocsecs = int(secs.ocsecs);
  const std::string shape = std::to_string(k) + "x" + std::to_string(k) + " " + std::to_string(hw) + "x" +
                            std::to_string(hw) + "x" + std::to_string(c) + "->" + std::to_string(oc) + " (h" +
                            std::to_string(hsecs) + ")";
  return {"conv (49)", shape, [=](Card &card) {
            fill(card, kIn, size_t(c) * hw * hw, 1);
            fill(card, kW, size_t(oc) * ((c + 1) & ~1) * k * k, 2);
            fill(card, kBias, size_t(oc), 3);
            const zv_api_conv_forward_parallel_t r = {kIn, kOut, kW, kBias, 1, c, hw, hw, 1, oc, k, k, 1, 1,
                                                      pad, pad, pad, pad, 1, 1, 1, 0, 0, hsecs, 1,
                                                      icsecs, ocsecs};
            return call_of(49, r);
          }};
}

// API 105, C = A x B.
Case gemm(int n) {
  const std::string s = std::to_string(n);
  return {"GEMM (105)", s + " x " + s + " x " + s, [=](Card &card) {
            fill(card, kIn, size_t(n) * n, 4);
            fill(card, kW, size_t(n) * n, 5);
            zv_api_gemm_t r = {};
            r.m = n, r.n = n, r.k = n;
            r.alpha = bits(1.0f), r.beta = bits(0.0f);
            r.a_addr = kIn, r.lda = n, r.b_addr = kW, r.ldb = n, r.c_addr = kOut, r.ldc = n;
            return call_of(105, r);
          }};
}

// API 67, float input, softmax over `c` channels of one item.
Case softmax(uint32_t c) {
  return {"softmax (67)", "1 x " + std::to_string(c), [=](Card &card) {
            fill(card, kIn, c, 6);
            return call_of(67, zv_api_softmax_forward_parallel_t{kIn, kOut, 1, c, 1, 1, 0, 0.0f, 0, 0});
          }};
}

// The float math routines on 1000 x 1000 ordinary floats: API 147 with a
// unary type, the sigmoid and tanh layers (901, 902) and the special-function
// layer's exponential and logarithm (7, types 1 and 2).
Case float_math(const char *what, uint32_t api, uint32_t type) {
  constexpr uint32_t kCount = 1000000;
  return {std::string(what) + " (" + std::to_string(api) + ")", "1000 x 1000", [=](Card &card) {
            fill(card, kIn, kCount, 9);
            if (api == 147) return call_of(147, zv_api_unary_t{kIn, kOut, kCount, type, {0u, 0u}});
            if (api == 7) return call_of(7, zv_api_nodechip_md_sfu_t{kIn, kOut, 1, 1000, 1, 1000, 0, 0, int(type), 0, 0});
            if (api == 40) return call_of(40, zv_api_elu_forward_t{kIn, kOut, 1.0f, 1.0f, 1, 1000, 1, 1000});
            return call_of(api, zv_api_sigmoid_forward_parallel_t{kIn, kOut, 1, kCount});
          }};
}

// API 36, the sum of two inputs of 1000 x 1000 floats.
Case eltwise_add() {
  return {"element-wise add (36)", "2 x 1000 x 1000", [](Card &card) {
            fill(card, kIn, 1000000, 7);
            fill(card, kW, 1000000, 8);
            zv_api_eltwise_forward_t r = {};
            r.input_addr[0] = kIn, r.input_addr[1] = kW, r.output_addr = kOut, r.mask_addr = kBias;
            r.input_num = 2, r.op_code = ELTWISE_SUM;
            r.input_shape[0] = 1, r.input_shape[1] = 1000, r.input_shape[2] = 1, r.input_shape[3] = 1000;
            r.coeff[0] = r.coeff[1] = 1.0f;
            return call_of(36, r);
          }};
}

// API 52, n x c planes of hw x hw, a k x k window at stride s, no pads. Strides
// below 16 take the host's split; larger ones the firmware's any-stride plan.
Case pooling(int n, int c, int hw, int k, int s, int is_avg) {
  const int o = (hw - k) / s + 1;
  pooling_secs_info_t plan = {0, 0, 0.0f};
  if (s < 16 && !global_pooling_data_split(n, c, hw, hw, o, o, k, k, 0, 0, 0, 0, s, s, is_avg, &plan)) std::abort();
  const std::string shape = std::to_string(n) + "x" + std::to_string(c) + "x" + std::to_string(hw) + "x" +
                            std::to_string(hw) + (is_avg ? " avg " : " max ") + std::to_string(k) + "/" +
                            std::to_string(s);
  return {"pooling (52)", shape, [=](Card &card) {
            fill(card, kIn, size_t(n) * c * hw * hw, 9);
            const zv_api_pooling_forward_parallel_t r = {kIn, kOut, n, c, hw, hw, o, o, k, k, 0, 0, 0, 0, s, s,
                                                         is_avg, 1, int(plan.c_step), int(plan.h_step),
                                                         plan.input_ratio};
            return call_of(52, r);
          }};
}

// API 88, 8-bit max pooling of one 4N group of c planes of hw x hw, 2x2 at
// stride 2, one slice of every plane.
Case pooling_fix8b(int c, int hw) {
  return {"8-bit pooling (88)", "4x" + std::to_string(c) + "x" + std::to_string(hw) + "x" + std::to_string(hw) +
                                    " max 2/2",
          [=](Card &card) {
            fill(card, kIn, size_t(c) * hw * hw, 11);
            zv_api_pooling_fix8b_forward_parallel_t r = {};
            r.input_addr = kIn, r.output_addr = kOut, r.input_n = 4, r.input_c = c, r.input_h = hw, r.input_w = hw;
            r.kh = r.kw = 2, r.stride_h = r.stride_w = 2, r.opd0_sign = 1, r.output_sign = 1;
            r.nc_slice = c, r.oh_slice = hw, r.lmem_scale = 0.5f;
            return call_of(88, r);
          }};
}

// API 163, the exact 2x bilinear upscale (mode 4, no crop).
Case interp2x(uint32_t c, uint32_t hw) {
  return {"interp (163)", "1x" + std::to_string(c) + "x" + std::to_string(hw) + "x" + std::to_string(hw) + " 2x",
          [=](Card &card) {
            fill(card, kIn, size_t(c) * hw * hw, 10);
            return call_of(163, zv_api_interp_forward_parallel_t{kIn, kOut, 1, c, hw, hw, 0, 0, 2 * hw, 2 * hw, 4});
          }};
}

// API 176, two images of 70 priors and 3 classes (12 detections).
Case ssd() {
  return {"SSD output (176)", "2 x 70 priors x 3 classes", [](Card &card) {
            std::vector<float> prior, loc(2 * 70 * 4), conf(2 * 70 * 3);
            for (int j = 0; j < 70; j++) {
              const float x = float(j % 9) * 0.1f, y = float(j / 9) * 0.1f;
              prior.insert(prior.end(), {x, y, x + 0.15f, y + 0.12f});
            }
            for (int j = 0; j < 70; j++) prior.insert(prior.end(), {0.1f, 0.1f, 0.2f, 0.2f});
            for (size_t i = 0; i < loc.size(); i++) loc[i] = float(int((i * 37) % 21) - 10) * 0.1f;
            for (size_t i = 0; i < conf.size(); i++) conf[i] = float((i * 53) % 17) / 16.0f;
            card.write(kIn, loc.data(), loc.size() * 4);
            card.write(kW, conf.data(), conf.size() * 4);
            card.write(kBias, prior.data(), prior.size() * 4);
            return call_of(176, zv_api_ssd_detect_out_t{kIn, kW, kBias, kOut, 2, 70, 3, 1, 1, 0, -1, 2, 6, 0, 0.45f,
                                                        0.4f, 1.0f});
          }};
}

// API 131, greedy NMS of n overlapping boxes (x1, y1, x2, y2, score) on the ARM.
Case nms(uint32_t n) {
  return {"NMS (131)", std::to_string(n) + " boxes", [=](Card &card) {
            std::vector<float> boxes;
            for (uint32_t i = 0; i < n; i++) {
              const float x = float((i * 7) % 23), y = float((i * 5) % 17);
              boxes.insert(boxes.end(), {x, y, x + float(i % 9), y + float(i % 6), float((i * 13) % 5) * 0.25f});
            }
            card.write(kIn, boxes.data(), boxes.size() * 4);
            return call_of(131, zv_api_cv_nms_t{kIn, n, 0.35f, kOut});
          }};
}

// API 178, two heads (3x4 and 6x5 cells, 2 boxes of 3 classes a cell); every
// cell passes the threshold, so the suppression runs on the engine.
Case yolov3() {
  return {"YOLOv3 output (178)", "2 heads, 84 cells x 3 classes", [](Card &card) {
            const int hw[2][2] = {{3, 4}, {6, 5}};
            for (int k = 0; k < 2; k++) {
              std::vector<float> head(size_t(3 * 2 * 8 * hw[k][0] * hw[k][1]));
              for (size_t i = 0; i < head.size(); i++) head[i] = float(int((i * 29 + size_t(k) * 7) % 13) - 6) * 0.5f;
              card.write(kIn + 0x100000u * uint64_t(k), head.data(), head.size() * 4);
            }
            zv_api_yolov3_detect_out_t r = {};
            r.input_addr[0] = kIn, r.input_addr[1] = kIn + 0x100000, r.output_addr = kOut;
            r.input_num = 2, r.num = 3;
            for (int k = 0; k < 2; k++) r.head_shape[k][0] = hw[k][0], r.head_shape[k][1] = hw[k][1];
            r.num_classes = 3, r.num_boxes = 2, r.mask_group = 2, r.keep_top_k = -1;
            r.nms_threshold = 0.3f, r.confidence_threshold = 0.0f;
            for (int i = 0; i < 18; i++) r.biases[i] = 12.0f + 5.0f * float(i);
            const float strides[3] = {32.0f, 16.0f, 8.0f};
            const float mask[9] = {3, 4, 1, 2, 0, 0, 0, 0, 0};
            std::memcpy(r.strides, strides, sizeof strides);
            std::memcpy(r.mask, mask, sizeof mask);
            return call_of(178, r);
          }};
}

// API 111, the shipped Fashion-MNIST network's calibrated 8-bit model over a
// batch of the first `batch` test images; the row reports the per-image share.
constexpr uint32_t kFmnistBatch = 100;

Case fmnist_int8() {
  return {"Fashion-MNIST (111)", "8-bit, per image of a batch of " + std::to_string(kFmnistBatch), [](Card &card) {
            namespace fs = std::filesystem;
            namespace netc = zv::test::netc;
            const fs::path dir = fs::temp_directory_path() / ("arm_pace_fmnist." + std::to_string(getpid()));
            fs::remove_all(dir);
            fs::create_directories(dir);
            fs::copy_file(MODEL_DIR "/fashion_mnist.prototxt", dir / "fm.prototxt");
            fs::copy_file(MODEL_DIR "/fashion_mnist.weights", dir / "fm.weights");
            const std::string cmd = "cd '" + dir.string() + "' && '" SCALEFINDER_BIN
                                    "' --model=fm.prototxt --weights=fm.weights --save_test_proto "
                                    "--iterations=50 quantize > quantize.log 2>&1";
            const int status = std::system(cmd.c_str());
            if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
              std::fprintf(stderr, "scalefinder failed: see %s\n", (dir / "quantize.log").c_str());
              std::exit(1);
            }
            qrn::Qrn::Get().set_mode(qrn::Qrn::INT8);
            qrn::Net<float> net((dir / "fm_test_int8_unique_top.prototxt").string(), qrn::TEST);
            net.CopyTrainedLayersFrom((dir / "fm.int8qmodel").string());
            std::vector<uint8_t> in;
            for (uint32_t n = 0; n < kFmnistBatch; ++n) {
              net.Forward();
              const qrn::Blob<float> &d = *net.blob_by_name("data");
              for (int i = 0; i < d.count(); ++i) in.push_back(uint8_t(int8_t(qrn::Int8At(d, i))));
            }
            qrn::Qrn::Get().set_mode(qrn::Qrn::FP32);
            netc::Options opt;
            opt.batch = kFmnistBatch;
            const netc::Compiled c = netc::compile(net, true, opt);
            const netc::Placement at = netc::default_placement();
            netc::load(card, c, at);
            card.write(at.input, in.data(), in.size());
            fs::remove_all(dir);
            return Call{111, netc::run_message(c, at)};
          }};
}

// Items a row's call covers: its figures are reported per item.
uint32_t items_of(const Case &c) { return c.layer.rfind("Fashion-MNIST", 0) == 0 ? kFmnistBatch : 1; }

}  // namespace

int main(int argc, char **argv) {
  FLAGS_logtostderr = true;
  FLAGS_minloglevel = 1;
  // ZV_BENCH_PROFILE=N: after each row, the N functions that ran the most instructions.
  const char *profile = std::getenv("ZV_BENCH_PROFILE");
  const int profile_rows = profile ? std::atoi(profile) : 0;
  const std::vector<Case> cases = {memset_halfwords(10), conv(64, 56, 64, 3), conv(256, 28, 512, 1), gemm(512),
                                   softmax(1000),        eltwise_add(),          fmnist_int8(),
                                   pooling(1, 64, 56, 2, 2, 0), pooling(2, 70, 64, 16, 16, 1),
                                   pooling(1, 3, 700, 20, 20, 1), pooling_fix8b(64, 56), interp2x(128, 40), ssd(),
                                   nms(70),   yolov3(),
                                   float_math("exp", 147, UNARY_EXP), float_math("log", 147, UNARY_LOG),
                                   float_math("acosh", 147, UNARY_ACOSH), float_math("sinh", 147, UNARY_SINH),
                                   float_math("sin", 147, UNARY_SIN), float_math("cos", 147, UNARY_COS),
                                   float_math("sigmoid", 901, 0), float_math("tanh", 902, 0),
                                   float_math("md_sfu exp", 7, 1), float_math("md_sfu ln", 7, 2),
                                   float_math("expm1", 147, UNARY_EXPM1), float_math("log1p", 147, UNARY_LOG1P),
                                   float_math("asinh", 147, UNARY_ASINH), float_math("atanh", 147, UNARY_ATANH),
                                   float_math("tan", 147, UNARY_TAN), float_math("cot", 147, UNARY_COT),
                                   float_math("elu", 147, UNARY_ELU), float_math("ELU", 40, 0)};
  std::printf("| message | shape | ARM insns | reg writes | insns per write | ARM us | modelled us | ARM / modelled |\n");
  std::printf("|---|---|---:|---:|---:|---:|---:|---:|\n");
  return bench::for_each_layer_call(argc, argv, cases, [&](Card &card, const Case &c, const Call &call) {
    const uint64_t insns_before = card.instructions(), writes_before = card.chip().register_writes();
    std::unordered_map<uint32_t, uint64_t> by_address;
    if (profile_rows > 0 && card.emulator()) card.emulator()->count_addresses(&by_address);
    auto answer = card.send(call.api, call.payload);
    if (card.emulator()) card.emulator()->count_addresses(nullptr);
    if (!answer || answer->result != 0) return false;
    const double items = items_of(c);
    const double insns = double(card.instructions() - insns_before) / items;
    const double writes = double(card.chip().register_writes() - writes_before) / items;
    const double arm_us = insns / kArmMhz, modelled_us = answer->timing.elapsed_us() / items;
    std::printf("| %s | %s | %.0f | %.0f | %.0f | %.1f | %.2f | %.2f |\n", c.layer.c_str(), c.shape.c_str(), insns,
                writes, writes > 0 ? insns / writes : 0.0, arm_us, modelled_us,
                modelled_us > 0 ? arm_us / modelled_us : 0.0);
    if (!by_address.empty()) bench::print_profile(card.emulator()->image(), by_address, profile_rows);
    if (const char *dump = std::getenv("ZV_BENCH_ADDRESSES"); dump && !by_address.empty()) {
      FILE *f = std::fopen(dump, "w");
      for (const auto &[address, count] : by_address) std::fprintf(f, "%x %llu\n", address, (unsigned long long)count);
      std::fclose(f);
    }
    return true;
  });
}
