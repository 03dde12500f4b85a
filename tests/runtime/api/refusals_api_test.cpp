// Refusals across the API families: a request the card refuses has issued no
// command and written nothing (its outputs and the guards behind them read
// back as they were filled), and its console says in one line what to change
// (the API, the field, its value and its limit); the same request one inside
// the limit is computed right. A seeded sweep closes the class: every message
// the card refuses has issued nothing, but for refusals of data a request
// names in device memory past the core's window, which the card reads only
// once a copy has brought it within reach.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "api_checks.h"
#include "api_fuzz.h"
#include "card.h"
#include "cv/cv_sort_test.h"
#include "fw_test.h"
#include "cmd/memory_fill_copy.h"
#include "layers/data/pad.h"
#include "layers/data/rearrange.h"
#include "layers/data/reduce.h"
#include "layers/data/stride_slice.h"
#include "layers/data/transpose.h"
#include "layers/detect/yolo.h"
#include "layers/detect/yolov3_detect_out.h"
#include "layers/eltwise/fix8b_arith.h"
#include "layers/pool/upsample.h"
#include "layers/data/arg.h"
#include "layers/data/select.h"
#include "layers/detect/nms.h"
#include "layers/detect/roi_pooling.h"
#include "layers/eltwise/binary.h"
#include "layers/eltwise/binary_fix8b.h"
#include "layers/eltwise/eltwise_math.h"
#include "layers/eltwise/md_ops.h"
#include "layers/eltwise/misc_math.h"
#include "layers/pool/pooling_fix8b.h"
#include "layers/seq/accuracy.h"
#include "layers/seq/ctc.h"
#include "layers/seq/loss.h"
#include "layers/seq/word2vec.h"
#include "local/eltwise.h"
#include "ref/data_ref.h"
#include "ref/detect_ref.h"
#include "ref/fix8b_ref.h"
#include "ref/seq_ref.h"
#include "scratch_dir.h"
#include "zvcard_run.h"

namespace zv::test {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint64_t kA = 0x101000000ull;
constexpr uint64_t kB = 0x102000000ull;
constexpr uint64_t kC = 0x103000000ull;
constexpr uint64_t kOut = 0x104000000ull;
constexpr uint64_t kOut2 = 0x105000000ull;
constexpr uint64_t kBuf = 0x106000000ull;
// Device memory past the core's window on it (the window ends 2 GB in).
constexpr uint64_t kPastWindow = 0x180016000ull;

// A request with the areas it would write (each filled with a pattern and a
// guard behind it before it is sent) and the input it reads.
struct Request {
  std::string what;
  uint32_t id;
  std::vector<uint32_t> payload;
  std::vector<std::pair<uint64_t, size_t>> outputs;
  std::vector<std::pair<uint64_t, Bytes>> inputs = {};
};

// A request refused: what the console must say.
struct Refused {
  Request request;
  std::string info;  // the info line's text after "ASSERT info: API <id>: "
};

std::vector<uint32_t> words_of(const void *p, size_t bytes) {
  std::vector<uint32_t> w((bytes + 3) / 4);
  std::memcpy(w.data(), p, bytes);
  return w;
}
template <class T>
Bytes bytes_of(const std::vector<T> &v) {
  Bytes b(v.size() * sizeof(T));
  std::memcpy(b.data(), v.data(), b.size());
  return b;
}

std::vector<float> ramp(size_t n, float step, float first) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; i++) v[i] = first + step * float(i);
  return v;
}

// ---- The requests: each refused one and the same one inside its limit ----

// API 5: Y = (A - B) x C per channel over 1 x 2 x 2 x 4; mode 3 is past the
// three the command has.
zv_api_md_linear_t md_linear(int mode) {
  return {kA, kB, kC, kOut, 1, 2, 2, 4, 0, 0, 0, 0, 0, mode};
}
Request md_linear_request(int mode) {
  return {"API 5 md_linear mode " + std::to_string(mode), 5, payload_of(md_linear(mode)), {{kOut, 64}},
          {{kA, bytes_of(ramp(16, 0.5f, -3.0f))}, {kB, bytes_of(std::vector<float>{1.5f, -2.0f})},
           {kC, bytes_of(std::vector<float>{3.0f, 0.25f})}}};
}

// API 139: the class test of 8 floats; what 3 is past finite (2).
const std::vector<float> kSpecials = {1.0f, INFINITY, -INFINITY, NAN, -0.0f, 3e38f, -NAN, 1e-40f};
Request f32_is_request(int what) {
  return {"API 139 f32_is what " + std::to_string(what), 139,
          payload_of(zv_api_f32_is_t{kA, kOut, kSpecials.size(), what}), {{kOut, kSpecials.size()}},
          {{kA, bytes_of(kSpecials)}}};
}

// API 144 and 145: a 1 x 1 x 3 x 3 input padded by one on h and w; mode 4
// is past replicate (3). The 8-bit pad takes its input 4N (a 1N copy first).
const int kPads[4][2] = {{0, 0}, {0, 0}, {1, 1}, {1, 1}};
Request pad_request(int mode) {
  zv_api_pad_t r = {kA, kOut, 1, 1, 3, 3, {}, 7.0f, mode};
  std::memcpy(r.pads, kPads, sizeof kPads);
  return {"API 144 pad mode " + std::to_string(mode), 144, payload_of(r), {{kOut, 25 * 4}},
          {{kA, bytes_of(ramp(9, 1.0f, 1.0f))}}};
}
Bytes pad8_input() {
  Bytes in(4 * 9);  // 4N: the one item's bytes at the word's first byte
  for (int i = 0; i < 9; i++) in[4 * size_t(i)] = uint8_t(10 + i);
  return in;
}
Request pad8_request(int mode) {
  zv_api_pad_fix8b_t r = {kA, kOut, 1, kBuf, 0, kOut2, 1, 1, 3, 3, {}, 5, {}, mode};
  std::memcpy(r.pads, kPads, sizeof kPads);
  return {"API 145 8-bit pad mode " + std::to_string(mode) + " of a 4N input", 145, payload_of(r),
          {{kOut, 25}, {kBuf, 9}}, {{kA, pad8_input()}}};
}

// API 169: the element-wise 8-bit binary of 4 x 2 x 2 x 2 samples; code 5 is
// no operation (max is 4).
constexpr int kBinN = 4, kBinE = 8;
Bytes samples(uint8_t first, uint8_t step) {
  Bytes v(size_t(kBinN) * kBinE);
  for (size_t i = 0; i < v.size(); i++) v[i] = uint8_t(first + step * i);
  return v;
}
Bytes to_4n(const Bytes &v) {
  Bytes out(4 * size_t((kBinN + 3) / 4) * kBinE);
  for (int b = 0; b < kBinN; b++)
    for (int i = 0; i < kBinE; i++) out[4 * (size_t(b / 4) * kBinE + i) + b % 4] = v[size_t(b) * kBinE + i];
  return out;
}
Request binary8_request(int op) {
  const zv_api_eltwise_binary_fix8b_forward_t r = {kA, kB, kOut, {kBinN, 2, 2, 2}, 4, op, 3, 5, 1, 2, 1, 0, 0};
  return {"API 169 8-bit binary code " + std::to_string(op), 169, payload_of(r), {{kOut, to_4n(samples(0, 0)).size()}},
          {{kA, to_4n(samples(3, 37))}, {kB, to_4n(samples(1, 53))}}};
}

// API 511: soft-NMS of four boxes; weighting 2 is past Gaussian (1).
const std::vector<float> kBoxes = {0, 0, 10, 10, 0.9f, 1, 1, 11, 11, 0.8f, 5, 5, 15, 15, 0.7f, 20, 20, 30, 30, 0.6f};
Request soft_nms_request(uint32_t method) {
  return {"API 511 soft-NMS weighting " + std::to_string(method), 511,
          payload_of(zv_api_cv_soft_nms_t{kA, 4, method, 0.5f, kOut, kOut2}), {{kOut, 64}, {kOut2, 64}},
          {{kA, bytes_of(kBoxes)}}};
}

// API 12: top 2 of 6 classes for 3 items, its scratch in the window or past it.
const std::vector<float> kScores = ramp(18, 0.37f, -2.0f);
Request accuracy_request(uint64_t scratch) {
  return {std::string("API 12 accuracy, scratch ") + (scratch == kPastWindow ? "past" : "in") + " the core's window", 12,
          payload_of(zv_api_accuracy_layer_t{kA, kOut, kB, kC, scratch, 3, 6, 2}), {{kOut, 24}, {scratch, 4 * 3 * 20}},
          {{kA, bytes_of(kScores)}, {kB, Bytes(72, 0)}, {kC, Bytes(72, 0)}}};
}

// The refusals of the list and of the sweep that closed the class.
std::vector<Refused> refused_requests() {
  std::vector<Refused> r = {
      {md_linear_request(3), "mode = 3, must be 0 (A C + B), 1 ((A + B) C) or 2 ((A - B) C)"},
      {f32_is_request(3), "what = 3, must be 0 (infinite), 1 (NaN) or 2 (finite)"},
      {pad_request(4), "pad_mode = 4, must be 0 (constant), 1 (reflect), 2 (symmetric) or 3 (replicate)"},
      {pad8_request(4), "pad_mode = 4, must be 0 (constant), 1 (reflect), 2 (symmetric) or 3 (replicate)"},
      {binary8_request(5),
       "op = 5, must be 0 (add), 1 (sub), 2 (mul), 4 (max), 10000 (min) or 10001 to 10006 (gt, ge, lt, le, eq, ne)"},
      {soft_nms_request(2), "weighting_method = 2, must be 0 (linear) or 1 (Gaussian)"},
      {accuracy_request(kPastWindow),
       "buffer_addr = 0x180016000 with 72 bytes, must lie in the ARM's window on device memory (0x100000000 to "
       "0x180000000) or the DTCM scratch window (0x2020000 to 0x2080000)"},
  };
  // md_scalar with a result add of a sum (the command adds only to a product).
  r.push_back({{"API 3 md_scalar adding a sum to the result", 3,
                payload_of(zv_api_nodechip_md_scalar_t{kA, kB, kOut, 1, 2, 2, 4, 0, 1, 0, 0, 0, 0, {}}), {{kOut, 64}}},
               "result_add = 1, must be 0 unless op is 2 (mul): op = 0"});
  // Exp and BNLL compute no element.
  r.push_back({{"API 27 exp", 27, payload_of(zv_api_exp_forward_t{kA, kOut, -1.0f, 2.0f, 0.0f, 1, 8, 1, 1}),
                {{kOut, 32}}},
               "n x c must be 0: the layer computes no element (8 in its first piece)"});
  r.push_back({{"API 44 BNLL", 44, payload_of(zv_api_bnll_forward_t{kA, kOut, 1, 8, 1, 1}), {{kOut, 32}}},
               "n x c must be 0: the layer computes no element (8 in its first piece)"});
  // ROI pooling of two images (it pools one).
  r.push_back({{"API 47 ROI pooling of two images", 47,
                payload_of(zv_api_roi_pooling_forward_t{kA, kOut, kB, kBuf, 2, 1, 4, 4, 2, 2, 1, 1.0f}),
                {{kOut, 16}, {kBuf, 20}},
                {{kB, bytes_of(std::vector<float>{0, 0, 0, 3, 3})}}},
               "input_n = 2, must be 1"});
  // The softmax loss, CTC and word2vec with their scratch past the window.
  r.push_back({{"API 69 softmax loss, scratch past the core's window", 69,
                payload_of(zv_api_softmax_loss_forward_parallel_t{kA, kB, kOut, kOut2, kPastWindow, 1.0f, 2, 3, 0, 2}),
                {{kOut, 48}, {kOut2, 4}, {kPastWindow, 20}}},
               "buffer_addr = 0x180016004 with 16 bytes, must lie in the ARM's window on device memory (0x100000000 "
               "to 0x180000000) or the DTCM scratch window (0x2020000 to 0x2080000)"});
  r.push_back({{"API 140 CTC, scratch past the core's window", 140,
                payload_of(zv_api_ctcloss_t{kA, kB, kOut, kOut2, kPastWindow, 3, 3, 2}),
                {{kOut, 24}, {kOut2, 24}, {kPastWindow, 36}}},
               "buffer_addr = 0x180016000 with 36 bytes, must lie in the ARM's window on device memory (0x100000000 "
               "to 0x180000000) or the DTCM scratch window (0x2020000 to 0x2080000)"});
  {
    // Word2vec: the second sample's target names no row (vocab 4): refused
    // before the first sample's update.
    const zv_api_word2vec_t w = {kA, kB, kC, kOut2, kOut2 + 0x100, kBuf, 0.5f, 0, 2, 4, 4};
    r.push_back({{"API 127 word2vec with a target past the table", 127, payload_of(w),
                  {{kA, 64}, {kB, 64}, {kBuf, 16}},
                  {{kOut2, bytes_of(std::vector<float>{0, 1})}, {kOut2 + 0x100, bytes_of(std::vector<float>{2, 4})}}},
                 "ids 1 and 4, must be 0..3 (vocab = 4)"});
  }
  {
    zv_api_where_t w = {kA, kOut, kOut2, kBuf, kPastWindow, 2, {2, 3}};
    r.push_back({{"API 702 where, count scratch past the core's window", 702, payload_of(w),
                  {{kOut, 48}, {kOut2, 4}, {kBuf, 1024}}, {{kA, bytes_of(ramp(6, 1.0f, -2.0f))}}},
                 "count_scratch_addr = 0x180016000 with 4 bytes, must lie in the ARM's window on device memory "
                 "(0x100000000 to 0x180000000) or the DTCM scratch window (0x2020000 to 0x2080000)"});
  }
  r.push_back({{"API 503 sort of order 2", 503,
                payload_of(zv_api_cv_sort_test_t{kA, kB, kOut, kOut2, 2, CV_SORT_SPACE_DTCM, 4, 4}),
                {{kOut, 16}, {kOut2, 16}}},
               "order = 2, must be 0 (ascending) or 1 (descending)"});
  {
    // The 8-bit average pooling reads its operand unsigned.
    zv_api_pooling_fix8b_forward_parallel_t p = {};
    p.input_addr = kA, p.output_addr = kOut, p.input_n = 4, p.input_c = 2, p.input_h = 4, p.input_w = 4;
    p.kh = p.kw = 2, p.stride_h = p.stride_w = 2, p.pool_mode = 1, p.opd1_sign = 1, p.nc_slice = 2, p.oh_slice = 2;
    p.lmem_scale = 0.5f;
    r.push_back({{"API 88 8-bit average pooling of a signed second operand", 88, payload_of(p), {{kOut, 32}}},
                 "opd1_sign = 1, must be 0 for an average (pool_mode 1)"});
  }
  return r;
}

// Each refused with nothing issued and nothing written, the info line as
// printed, on every API card.
TEST(Refusals, BeforeAnyCommandNamingWhatToChange) {
  const std::vector<Refused> rows = refused_requests();
  for_each_api_card([&](host::Card &card) {
    for (const Refused &k : rows) {
      const Request &q = k.request;
      SCOPED_TRACE(q.what);
      for (const auto &o : q.outputs) fill_guarded(card, o.first, o.second);
      for (const auto &in : q.inputs) card.write(in.first, in.second.data(), in.second.size());
      expect_refused(card, q.id, q.payload, info_line(q.id, k.info) + "\n");
      for (const auto &o : q.outputs) {
        const Bytes area = card.read(o.first, o.second + kGuardBytes);
        EXPECT_EQ(area, Bytes(area.size(), kGuardByte)) << "written at 0x" << std::hex << o.first;
      }
    }
  });
}

// The trace zvcard writes shows no command between a refused request and its
// answer: the requests of the list, as a user sends them.
TEST(Refusals, TheTraceShowsNoCommandIssued) {
  ScratchDir dir;
  std::string script;
  for (const Refused &k : refused_requests()) {
    const Request &q = k.request;
    for (const auto &in : q.inputs) {
      script += "write32 " + std::to_string(in.first);
      for (uint32_t w : words_of(in.second.data(), in.second.size())) script += " " + std::to_string(w);
      script += "\n";
    }
    script += "send " + std::to_string(q.id);
    for (uint32_t w : q.payload) script += " " + std::to_string(w);
    script += "\n";
  }
  script += "quit\n";
  const std::string trace = dir.path() + "/trace";
  const ZvcardRun run = run_zvcard("--trace " + trace, script.c_str());
  ASSERT_EQ(run.status, 0) << run.out;
  std::ifstream in(trace);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t sends = 0;
  bool in_send = false;
  size_t at = 0;
  while (at < text.size()) {
    const size_t end = text.find('\n', at);
    const std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
    at = end == std::string::npos ? text.size() : end + 1;
    if (line.rfind("> ", 0) == 0) {
      in_send = line.rfind("> send ", 0) == 0;
      sends += in_send;
      continue;
    }
    EXPECT_FALSE(in_send && line.find("issue ") != std::string::npos) << line;
  }
  EXPECT_EQ(sends, refused_requests().size());
  size_t answers = 0;
  for (size_t p = run.out.find("result "); p != std::string::npos; p = run.out.find("result ", p + 1))
    answers += run.out.compare(p, 7, "result ") == 0 && run.out.find(" 1009 ", p) < run.out.find('\n', p);
  EXPECT_EQ(answers, refused_requests().size()) << run.out;
}

// The same requests one inside their limits, computed right against plain
// references, on every API card.
TEST(Refusals, OneInsideTheLimitComputedRight) {
  // md_linear mode 2: (A - B) x C, B and C per channel.
  const std::vector<float> a = ramp(16, 0.5f, -3.0f), b = {1.5f, -2.0f}, c = {3.0f, 0.25f};
  std::vector<float> linear(16);
  for (size_t i = 0; i < 16; i++) linear[i] = (a[i] - b[i / 8]) * c[i / 8];
  // f32_is what 2: 1 where the value is finite.
  Bytes finite;
  for (float f : kSpecials) finite.push_back(std::isfinite(f) ? 1 : 0);
  // pad mode 3 (replicate), float and 8-bit.
  const Bytes pad_want = ref::pad(bytes_of(ramp(9, 1.0f, 1.0f)), {1, 1, 3, 3}, kPads, 3, Bytes(4, 0), 4);
  Bytes in8(9);
  for (int i = 0; i < 9; i++) in8[size_t(i)] = uint8_t(10 + i);
  const Bytes pad8_want = ref::pad(in8, {1, 1, 3, 3}, kPads, 3, Bytes(1, 5), 1);
  // The 8-bit maximum (code 4) of the same operands.
  const Bytes sa = samples(3, 37), sb = samples(1, 53);
  const ref::fix8b::Binary k{BINARY_MAX, 3, 1, 5, 2, true, false, true, false, 0, false, false};
  Bytes maxima(sa.size());
  for (size_t i = 0; i < sa.size(); i++) maxima[i] = ref::fix8b::binary(k, sa[i], sb[i]);
  // Gaussian soft-NMS weights.
  std::vector<ref::Rect> boxes;
  for (size_t i = 0; i < 4; i++)
    boxes.push_back({kBoxes[5 * i], kBoxes[5 * i + 1], kBoxes[5 * i + 2], kBoxes[5 * i + 3], kBoxes[5 * i + 4]});
  std::vector<float> overlap, weights;
  for (const ref::Rect &p : boxes)
    for (const ref::Rect &q : boxes) {
      overlap.push_back(ref::box_iou(p, q, true));
      weights.push_back(ref::soft_weight(overlap.back(), 1, 0.5f));
    }
  const std::vector<int32_t> top2 = ref::top_k_indices(kScores, 3, 6, 2);
  for_each_api_card([&](host::Card &card) {
    auto run = [&](const Request &q) {
      SCOPED_TRACE(q.what);
      for (const auto &o : q.outputs) fill_guarded(card, o.first, o.second);
      for (const auto &in : q.inputs) card.write(in.first, in.second.data(), in.second.size());
      EXPECT_TRUE(AnswerOk(card, card.send(q.id, q.payload))) << q.what;
      EXPECT_TRUE(guard_intact(card, q.outputs[0].first, q.outputs[0].second)) << q.what;
    };
    run(md_linear_request(2));
    EXPECT_EQ(get<float>(card, kOut, 16), linear);
    run(f32_is_request(2));
    EXPECT_EQ(card.read(kOut, finite.size()), finite);
    run(pad_request(3));
    EXPECT_EQ(card.read(kOut, pad_want.size()), pad_want);
    run(pad8_request(3));
    EXPECT_EQ(card.read(kOut, pad8_want.size()), pad8_want);
    run(binary8_request(BINARY_MAX));
    EXPECT_EQ(card.read(kOut, maxima.size()), to_4n(maxima));
    run(soft_nms_request(1));
    EXPECT_EQ(get<float>(card, kOut, 16), overlap);
    const std::vector<float> got = get<float>(card, kOut2, 16);
    for (size_t i = 0; i < got.size(); i++) EXPECT_NEAR(got[i], weights[i], 2e-6 + 2e-6 * weights[i]) << i;
    run(accuracy_request(kBuf));
    EXPECT_EQ(values_of<int32_t>(card.read(kOut, top2.size() * 4)), top2);
  });
}

// ---- The listed fields: each refusal line as printed ----

// The fields whose refusal lines said only a condition: one past each limit,
// the line naming the API, the field, its value and its limit (the first
// line, kind, function and condition as before).
std::vector<ExplainedRefusal> listed_fields() {
  std::vector<ExplainedRefusal> r;
  auto add = [&](std::string what, uint32_t id, std::vector<uint32_t> payload, std::string function,
                 std::string condition, std::string info) {
    r.push_back({std::move(what), id, std::move(payload), std::move(function), std::move(condition), std::move(info)});
  };
  add("API 1 mode 5", 1, payload_of(zv_api_memset_t{kOut, 64, 5, 7}), "zv_api_memset",
      "(api->mode==1) ||(api->mode==2) || (api->mode==3) ||(api->mode==4)",
      "mode = 5, must be 1, 2 or 3 (a pattern of that many bytes) or 4 (words)");
  {
    zv_api_memset_byte_t m = {kOut, 65536, 1, 1, 1, 1, 1, 1, 1, 7, {}};
    add("API 177 N 65536", 177, payload_of(m), "nodechip_memset_byte",
        "input_n < (1 << 16) && input_w * input_h < (1 << 16)", "N = 65536, must be at most 65535");
  }
  add("API 138 C 4096", 138,
      payload_of(zv_api_memcpy_tensor_t{kA, kOut, 1, 4096, 1, 1, 4096, 1, 1, 1, 4096, 1, 1, 1, 4}),
      "nodechip_memcpy_tensor", "n < (1 << 16) && c < (1 << 12) && h < (1 << 16) && w < (1 << 16)",
      "C = 4096, must be at most 4095");
  add("API 138 C 0", 138, payload_of(zv_api_memcpy_tensor_t{kA, kOut, 1, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 4}),
      "zv_api_memcpy_tensor", "(rec.C) > 0", "C = 0, must be at least 1");
  add("API 136 len 0", 136, payload_of(zv_api_memcpy_byte_t{kA, kOut, 0}), "zv_api_memcpy_byte", "(rec.len) > 0",
      "len = 0, must be at least 1");
  add("API 137 count 0", 137, payload_of(zv_api_memcpy_wstride_t{kA, kOut, 1, 1, 0, 4}), "zv_api_memcpy_wstride",
      "(rec.count) > 0", "count = 0, must be at least 1");
  {
    const zv_api_memcpy_tensors_t t = {0, kA};
    std::vector<uint32_t> w(3);
    std::memcpy(w.data(), &t, sizeof t);
    add("API 183 tensor_num 0", 183, w, "zv_api_memcpy_tensors", "(api->tensor_num) > 0",
        "tensor_num = 0, must be at least 1");
  }
  {
    zv_api_yolov3_detect_out_t y = {};
    y.output_addr = kOut, y.input_num = 4, y.num = 1;
    add("API 178 input_num 4", 178, payload_of(y), "zv_api_yolov3_detect_out",
        "rec.input_num >= 0 && rec.input_num <= YOLOV3_MAX_HEADS", "input_num = 4, must be 0..3");
  }
  add("API 73 size 16", 73, payload_of(zv_api_upsample_forward_parallel_t{kA, kOut, 1, 1, 2, 2, 16, 1, 2, 0.5f}),
      "nodechip_upsample_forward_parallel", "size < 16 && size > 0", "size = 16, must be 1..15");
  add("API 131 P 1025", 131, payload_of(zv_api_cv_nms_t{kA, 1025, 0.5f, kOut}), "nodechip_cv_nms_vec_common",
      "proposal_size <= (1024)", "proposal_size = 1025, must be at most 1024");
  add("API 511 P 1025", 511, payload_of(zv_api_cv_soft_nms_t{kA, 1025, 0, 0.5f, kOut, kOut2}),
      "nodechip_cv_soft_nms_vec", "proposal_size <= (1024)", "proposal_size = 1025, must be at most 1024");
  add("API 800 input_c 124", 800, payload_of(zv_api_yolo_t{kA, kOut, 1, 124, 2, 2, 5, 20, 4, 0, 1}), "nodechip_yolo",
      "input_c >= num*(coords + classes + 1)", "input_c = 124, must be at least num x (coords + classes + 1) = 125");
  add("API 12 top_k 7 of 6", 12, payload_of(zv_api_accuracy_layer_t{kA, kOut, kB, kC, kBuf, 3, 6, 7}),
      "nodechip_accuracy_layer", "Tensor_N >= Top_K", "top_k = 7, must be at most class_num = 6");
  {
    zv_api_transpose_t t = {kA, kOut, {2, 3, 4}, {0, 2, 2}, 3, 4, 0, kBuf};
    add("API 117 order naming an axis twice", 117, payload_of(t), "nodechip_transpose",
        "transpose_order_valid(order, dims)", "order[2] = 2, must be an axis 0..2 not named before it");
    t.dims = 9;
    add("API 117 dims 9", 117, payload_of(t), "nodechip_transpose", "dims <= 8", "dims = 9, must be 1..8");
  }
  {
    zv_api_space2batch_fix8b_forward_t t = {kA, kOut, kBuf, {4, 1, 2, 2}, 3, 0, 0, {2, 2}, {0, 0, 0, 0}};
    add("API 121 input_dim 3", 121, payload_of(t), "nodechip_space2batch_fix8b", "input_dim == 4",
        "input_dim = 3, must be 4");
  }
  add("API 157 axis 4", 157, payload_of(zv_api_arg_t{kA, kOut, kOut2, 1, 2, 2, 2, 4, 0}), "nodechip_arg", "axis < 4",
      "axis = 4, must be 0..3 (n, c, h or w)");
  add("API 158 axis -1", 158, payload_of(zv_api_arg_fix8b_t{kA, kBuf, kOut, kC, kOut2, kB, 1, 4, 2, 2, 2, -1, 0}),
      "nodechip_arg_fix8b", "axis >= 0", "axis = -1, must be 0..3 (n, c, h or w)");
  add("API 161 shape_size 5", 161,
      payload_of(zv_api_stride_slice_t{kA, kOut, 5, 1, 2, 2, 2, 0, 0, {0, 0, 0, 0}, {1, 2, 2, 2}, {1, 1, 1, 1}}),
      "nodechip_stride_slice_v2", "shape_size >=1 && shape_size <=4", "shape_size = 5, must be 1..4");
  {
    zv_api_stride_slice_fix8b_t t = {kA, kBuf, kB, kOut, core_addr(kC), 5, 0, 0, 0, 0, core_addr(kC + 64),
                                     core_addr(kC + 128), core_addr(kC + 192)};
    add("API 165 shape_size 5", 165, payload_of(t), "nodechip_stride_slice_fix8b", "shape_size >=1 && shape_size <=4",
        "shape_size = 5, must be 1..4");
  }
  {
    zv_api_index_select_t t = {kA, kB, 2, kOut, kBuf, kOut2, 4, {4, 3}, 2, 2};
    add("API 181 axis 2 of 2 dims", 181, payload_of(t), "zv_api_index_select",
        "rec.axis >= -rec.dims && rec.axis < rec.dims && rec.index_num >= 0", "axis = 2, must be -2..1");
    t.dims = 9;
    add("API 181 dims 9", 181, payload_of(t), "zv_api_index_select", "rec.dims >= 1 && rec.dims <= 8",
        "dims = 9, must be 1..8");
  }
  {
    zv_api_reduce_t t = {kA, kOut, kBuf, {4, 5}, 2, {2}, 1, 1};
    add("API 200 axis 2 of 2 dims", 200, payload_of(t), "nodechip_reduce_full_v2", "axes[i] >= 0 && axes[i] < dims",
        "axes[0] = 2, must be 0..1 (dims - 1)");
    t.dims = 9;
    add("API 200 dims 9", 200, payload_of(t), "zv_api_reduce",
        "rec.dims >= 1 && rec.dims <= 8 && rec.axis_num >= 0 && rec.axis_num <= 8", "dims = 9, must be 1..8");
  }
  add("API 203 unfold_axis 2 of rank 2", 203, payload_of(zv_api_unfold_t{kA, 2, {2, 3}, 2, 1, 1, kBuf, kOut}),
      "nodechip_unfold", "unfold_axis >= 0 && unfold_axis < input_rank", "unfold_axis = 2, must be 0..1 (input_rank - 1)");
  {
    zv_api_where_t t = {kA, kOut, kOut2, kBuf, kC, 9, {2, 3}};
    add("API 702 dims 9", 702, payload_of(t), "zv_api_where", "rec.dims >= 1 && rec.dims <= 8", "dims = 9, must be 1..8");
    t.dims = 2, t.shape[1] = 0;
    add("API 702 an extent 0", 702, payload_of(t), "shape_total", "(shape[i]) > 0", "shape[1] = 0, must be at least 1");
  }
  add("API 703 dims 0", 703, payload_of(zv_api_masked_select_t{kA, kB, {2, 3}, 0, kOut, kOut2, 4, 4, kBuf}),
      "zv_api_masked_select", "rec.dims >= 1 && rec.dims <= 8", "dims = 0, must be 1..8");
  add("API 985 shift_kind 3", 985,
      payload_of(zv_api_perchannel_shift_forward_parallel_fix8b_t{kA, kOut, kB, 4, 2, 2, 2, 3, 1, 0, 1}),
      "nodechip_arith_shift_fix8b_forward", "shift_kind >= 0 && shift_kind <= 2 && shift_mode >= 0 && shift_mode <= 2",
      "shift_kind = 3, must be 0..2");
  add("API 511 weighting_method 2", 511, payload_of(zv_api_cv_soft_nms_t{kA, 4, 2, 0.5f, kOut, kOut2}),
      "nodechip_soft_nms_caculate_overlap", "0", "weighting_method = 2, must be 0 (linear) or 1 (Gaussian)");
  {
    // A slice record of two outputs cut short by its last size.
    const std::vector<uint32_t> w = {uint32_t(kA), uint32_t(kA >> 32), 2, uint32_t(kOut), uint32_t(kOut >> 32),
                                     uint32_t(kOut2), uint32_t(kOut2 >> 32), 1, 1, 2, 4, 3, 2};
    for (uint32_t id : {115u, 143u})
      add("API " + std::to_string(id) + " payload short of its second size", id, w, "slice_api",
          "size == SLICE_RECORD_BYTES(k)", "size = 52 bytes, must be 56, the size of a slice record of count outputs");
  }
  return r;
}

TEST(Refusals, ListedFieldsNameTheApiFieldValueAndLimit) {
  const std::vector<ExplainedRefusal> rows = listed_fields();
  for_each_api_card([&](host::Card &card) {
    // API 165's arrays, which it names by the core's address.
    const std::vector<int32_t> arrays = {1, 2, 2, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                         0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 2, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                         1, 1, 1, 1};
    card.write(kC, arrays.data(), arrays.size() * 4);
    for (const ExplainedRefusal &k : rows) expect_explained_refusal(card, k);
  });
}

// ---- The class: seeded messages refused before any command ----

// Refusals of data a request names in device memory past the core's window
// (its fuzz sandbox lies at the end of device memory): the card reads such
// data only once a copy has brought it within reach, so these come after
// that copy. By API id and the function that refuses.
const std::map<uint32_t, std::vector<std::string>> kPastTheWindow = {
    {111, {"dynamic_context_require_words", "take_bytes", "local_group_geometry", "check_dynamic_conversions"}},
    {112, {"cv_warp_check_matrix", "nodechip_cv_warp", "fetch", "warp_init"}},
    {113, {"zv_api_cv_resize"}},
    {127, {"nodechip_word2vec_parallel"}},
    {181, {"index_select_check_indices", "index_select_gde"}},
    {183, {"check_tensor_row", "nodechip_memcpy_tensor"}},
    {502, {"convert_to_checks", "cv_convert_plan_of"}},
};

TEST(Refusals, SeededMessagesRefusedBeforeAnyCommand) {
  size_t refused = 0;
  std::map<std::string, std::string> late;
  for (uint64_t seed : {1u, 2u, 3u}) {
    auto card = eager_card();
    fuzz::Options o;
    o.seed = seed;
    o.messages = 1500;
    for (const fuzz::Message &m : fuzz::messages(o)) {
      if (card->state() != host::Card::State::Running) card = eager_card();
      const size_t before = issued_commands(*card), console = card->console().size();
      const auto a = card->send(m.id, m.payload, m.tag, m.lying_length ? std::optional<uint32_t>(m.param_len) : std::nullopt);
      if (!a || a->result != 1009) continue;
      refused++;
      if (issued_commands(*card) == before) continue;
      // "ASSERT <file>: <function>: <line>: <condition>"
      const std::string text = card->console().substr(console);
      const size_t at = text.find("ASSERT");
      const std::string line = at == std::string::npos ? "" : text.substr(at, text.find('\n', at) - at);
      const size_t f = line.find(": ") + 2, l = line.find(": ", f);
      const std::string function = at == std::string::npos ? "" : line.substr(f, l - f);
      const auto allowed = kPastTheWindow.find(m.id);
      bool known = false;
      if (allowed != kPastTheWindow.end())
        for (const std::string &fn : allowed->second) known |= fn == function;
      if (!known) late.emplace(std::to_string(m.id) + " " + line, m.script());
    }
  }
  EXPECT_GT(refused, 1000u);
  for (const auto &k : late) ADD_FAILURE() << "refused after a command: API " << k.first << "\n  " << k.second;
}

}  // namespace
}  // namespace zv::test
