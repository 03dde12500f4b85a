// What a global layer writes: every byte lies in the outputs and scratch
// areas its controller checked.
//   - Records and headers that disagree with the registered output or the
//     input (a pooling record's channel count over an input of another, an
//     element type the tables do not hold under the layer's header, a
//     conversion's source code over another type) are refused
//     before any command, the net output and 64 bytes either side of it as
//     they were; the same layers with consistent records compute right.
//   - The command layer's bound: while a global layer runs, a command that
//     would write device memory outside what the layer's checks met is
//     refused before it starts (a controller of this suite registers one
//     extent and moves another: native cards only, where the suite can set a
//     controller), while the firmware's own memories (L2 SRAM) stay open.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "cmd/gdma.h"
#include "cmd/cmd_guard.h"
#include "global_operands_rig.h"
#include "interp/context.h"
#include "net_writer_shape.h"
#include "ref/arg_ref.h"
#include "ref/detect_ref.h"
#include "ref/gemm_ref.h"
#include "ref/conv_ref.h"
#include "ref/index_select_ref.h"
#include "ref/masked_select_ref.h"
#include "ref/pool_ref.h"
#include "ref/reduce_ref.h"
#include "ref/topk_ref.h"
#include "ref/where_ref.h"

namespace zv::test {
namespace {

constexpr size_t kGuard = 64;

struct Row {
  std::string what;
  std::vector<Input> inputs;
  uint64_t out_bytes;  // the net output the host gave (its registered shape and type)
  Words layer;
  // Empty: refused before any command; else the output's bytes.
  std::vector<uint8_t> want;
  uint64_t out2_bytes = 0;  // a second net output (11, at kOut[1]) the layer writes
  std::vector<net::GlobalStep> prelude = {};  // layers before it (shape tensors it reads)
  float tol = 0;  // above 0: the output's floats within tol of want's, else its bytes equal
  bool prelude_commands = false;  // the prelude issues commands: the refusal's count is not checked
};

std::vector<float> floats_of(const Input &x) {
  std::vector<float> f(x.bytes.size() / 4);
  std::memcpy(f.data(), x.bytes.data(), f.size() * 4);
  return f;
}

// One description of one global layer from net inputs 1.. to net output 10
// at kOut[0], with 64 guard bytes either side; the answer, then the output
// and guards checked.
void run_row(host::Card &card, const Row &r, size_t setup) {
  SCOPED_TRACE(r.what);
  std::vector<IoInput> ins;
  std::vector<uint32_t> ids;
  for (size_t i = 0; i < r.inputs.size(); i++) {
    card.write(kIn[i], r.inputs[i].bytes.data(), r.inputs[i].bytes.size());
    ins.push_back(IoInput{kIn[i], 0, r.inputs[i].dtype, r.inputs[i].shape, 0});
    ids.push_back(uint32_t(1 + i));
  }
  const uint64_t lo = kOut[0] - kGuard;
  const std::vector<uint8_t> before = pattern(r.out_bytes + 2 * kGuard, 0x71);
  card.write(lo, before.data(), before.size());
  const size_t console = card.console().size(), commands = all_commands(card);
  std::vector<uint32_t> outs = {10};
  std::vector<IoOutput> io_outs = {IoOutput{kOut[0], 0, 0}};
  if (r.out2_bytes > 0) outs.push_back(11), io_outs.push_back(IoOutput{kOut[1], 0, 0});
  std::vector<Group> groups = {global_group(ids, {}, r.layer)};
  if (!r.prelude.empty()) {
    std::vector<net::GlobalStep> steps = r.prelude;
    std::vector<uint32_t> reads = ids;
    for (const net::GlobalStep &s : r.prelude) reads.insert(reads.end(), s.writes.begin(), s.writes.end());
    steps.push_back(net::GlobalStep{r.layer, reads, outs});
    groups = net::global_plan(steps, outs);
  }
  const auto a = send_run(card, description(ids, outs, groups), ins, io_outs);
  const std::vector<uint8_t> after = card.read(lo, before.size());
  const std::vector<uint8_t> guard_lo(after.begin(), after.begin() + kGuard),
      guard_hi(after.end() - kGuard, after.end());
  EXPECT_EQ(guard_lo, std::vector<uint8_t>(before.begin(), before.begin() + kGuard)) << "below the output";
  EXPECT_EQ(guard_hi, std::vector<uint8_t>(before.end() - kGuard, before.end())) << "past the output";
  if (r.want.empty()) {
    EXPECT_TRUE(AnswerOk(card, a, 1009u));
    EXPECT_NE(card.console().find("ASSERT firmware/interp/", console), std::string::npos)
        << card.console().substr(console);
    if (!r.prelude_commands) {
      EXPECT_LE(all_commands(card) - commands, setup) << "the layer issued commands";
    }
    EXPECT_EQ(after, before) << "the output was written";
  } else {
    const ::testing::AssertionResult ok = AnswerOk(card, a);
    EXPECT_TRUE(ok);
    const std::vector<uint8_t> got(after.begin() + kGuard, after.end() - kGuard);
    if (ok && r.tol == 0) {
      EXPECT_EQ(got, r.want);
    }
    if (ok && r.tol > 0) {
      const std::vector<float> g = floats_of(Input{kFp32, {}, got}), w = floats_of(Input{kFp32, {}, r.want});
      for (size_t i = 0; i < g.size() && i < w.size(); i++) EXPECT_NEAR(g[i], w[i], r.tol) << i;
    }
  }
}

pool_param_t pool_record(uint32_t c, bool avg) {
  pool_param_t r = {};
  r.c = c, r.kh = r.kw = 2, r.stride_h = r.stride_w = 2, r.is_avg_pooling = avg;
  return r;
}

std::vector<uint8_t> float_bytes(const ref::conv::T4 &t) {
  std::vector<float> f(t.v.begin(), t.v.end());
  return bytes_of(f);
}

// Layers whose output keeps an input's type while their kernel is picked by
// the header (or is float whatever it says): an 8-bit input would have its
// output written four bytes an element.
void rows_of_selections(std::vector<Row> &rows) {
  const Words in1 = net_io_ref(1), in2 = net_io_ref(2), out10 = net_io_ref(10), out11 = net_io_ref(11);
  constexpr uint64_t kScratchOffset = 0x1000000;  // from the neuron base
  const Input f = floats({4, 2, 2, 2}), b = packed(kInt8, {4, 2, 2, 2}, 32);
  const std::vector<int> s4 = {4, 2, 2, 2};
  {
    reduce_full_param_t r = {};
    r.keep_dims = 1, r.axis_num = 1, r.method = 1, r.axis_list[0] = 3, r.buffer_offset = kScratchOffset;
    const Words layer = glb(DYNAMIC_LAYER_REDUCE_FULL, kFp32, record_of(r), refs_of({in1, out10}));
    rows.push_back({"float reduce", {f}, 64, layer, bytes_of(ref::reduce(floats_of(f), s4, {3}, 1))});
    rows.push_back({"8-bit reduce under an FP32 header", {b}, 16, layer, {}});
  }
  {
    const Input idx{kInt32, {4}, bytes_of(std::vector<int32_t>{1, 0, 3, 2})};
    index_select_param_t r = {};
    r.axis = 0, r.buffer_offset = kScratchOffset;
    const Words layer = glb(DYNAMIC_LAYER_INDEX_SELECT, kFp32, record_of(r), refs_of({in1, in2, out10}));
    rows.push_back({"float index select", {f, idx}, 128, layer,
                    bytes_of(ref::index_select(floats_of(f), s4, 0, {1, 0, 3, 2}))});
    rows.push_back({"8-bit index select under an FP32 header", {b, idx}, 32, layer, {}});
  }
  {
    topk_param_t r = {};
    r.k = 2, r.axis = 1, r.topk_flag = 1, r.buffer_offset = kScratchOffset;
    const Input x = floats({4, 8}, -0.5f, 3.0f);
    std::vector<float> values;
    std::vector<int32_t> at;
    ref::sort_along(floats_of(x), {4, 8}, 1, true, 2, &values, &at);
    rows.push_back({"float top-k", {x}, 32, glb(DYNAMIC_LAYER_TOPK, kFp32, record_of(r), refs_of({in1, out10, out11})),
                    bytes_of(values), 32});
    rows.push_back({"8-bit top-k", {packed(kInt8, {4, 8}, 32)}, 8,
                    glb(DYNAMIC_LAYER_TOPK, kInt8, record_of(r), refs_of({in1, out10, out11})), {}, 8});
  }
  {
    // A [2, 4, 8] times B [2, 8, 4], both tensors.
    batch_matmul_param_t r = {};
    r.a.dims = r.b.dims = 3;
    const Input a = floats({2, 4, 8}, 0.125f, -1.0f), bm = floats({2, 8, 4}, 0.25f, -2.0f);
    const std::vector<float> av = floats_of(a), bv = floats_of(bm);
    std::vector<float> y;
    for (int k = 0; k < 2; k++) {
      std::vector<float> c(16);
      ref::gemm(false, false, 4, 4, 8, 1.0f, std::vector<float>(av.begin() + 32 * k, av.begin() + 32 * (k + 1)), 8,
                std::vector<float>(bv.begin() + 32 * k, bv.begin() + 32 * (k + 1)), 4, 0.0f, c, 4);
      y.insert(y.end(), c.begin(), c.end());
    }
    const Words layer = glb(DYNAMIC_LAYER_BATCH_MATMUL, kFp32, record_of(r), refs_of({in1, in2, out10}));
    rows.push_back({"float batch matmul", {a, bm}, 128, layer, bytes_of(y)});
    rows.push_back({"batch matmul of an 8-bit A", {packed(kInt8, {2, 4, 8}, 64), bm}, 32, layer, {}});
  }
  // Float outputs whatever the input: an 8-bit input under an FP32 header
  // would be read as floats.
  {
    arg_param_t r = {};
    r.axis = 3;
    const int d4[4] = {4, 2, 2, 2};
    const Words layer = glb(DYNAMIC_LAYER_ARG, kFp32, record_of(r), refs_of({in1, out10}));
    rows.push_back({"float arg max", {f}, 64, layer, bytes_of(ref::arg_index(floats_of(f), d4, 3, 0))});
    rows.push_back({"8-bit arg max under an FP32 header", {b}, 64, layer, {}});
  }
  {
    // X [4, 8] times the network's weights W [8, 4].
    fc_param_t r = {};
    r.input_neurons = 8, r.output_neurons = 4, r.out_dims = 2, r.weight_is_tensor = 1;
    const Input x = floats({4, 8}), w = floats({8, 4}, 0.5f, -2.0f);
    std::vector<float> y(16);
    ref::gemm(false, false, 4, 4, 8, 1.0f, floats_of(x), 8, floats_of(w), 4, 0.0f, y, 4);
    const Words layer = glb(DYNAMIC_LAYER_FC, kFp32, record_of(r), refs_of({in1, in2, out10}));
    rows.push_back({"float fully connected", {x, w}, 64, layer, bytes_of(y)});
    rows.push_back({"8-bit fully connected under an FP32 header", {packed(kInt8, {4, 8}, 32), w}, 64, layer, {}});
    // Rows of 8 inputs read as rows of 16 reach past the input: refused.
    // Read as rows of 4, the kernel takes the input's first 4 x 4 elements
    // one row after another, and the first 4 x 4 weights.
    fc_param_t wide = r, narrow = r;
    wide.input_neurons = 16, narrow.input_neurons = 4;
    rows.push_back({"fully connected, record input_neurons 16 over rows of 8", {x, w}, 64,
                    glb(DYNAMIC_LAYER_FC, kFp32, record_of(wide), refs_of({in1, in2, out10})), {}});
    const std::vector<float> xv = floats_of(x), wv = floats_of(w);
    std::vector<float> y4(16);
    ref::gemm(false, false, 4, 4, 4, 1.0f, std::vector<float>(xv.begin(), xv.begin() + 16), 4,
              std::vector<float>(wv.begin(), wv.begin() + 16), 4, 0.0f, y4, 4);
    rows.push_back({"fully connected, record input_neurons 4 over rows of 8", {x, w}, 64,
                    glb(DYNAMIC_LAYER_FC, kFp32, record_of(narrow), refs_of({in1, in2, out10})), bytes_of(y4)});
  }
  {
    // A 1x1 convolution of [1, 4, 2, 2] to 8 channels, the weights [8, 4] a
    // net input, no bias.
    conv_param_t r = {};
    r.output_c = 8, r.input_c = 4, r.groups = 1, r.kw = r.kh = 1, r.dh = r.dw = 1, r.stride_h = r.stride_w = 1;
    r.weight_is_tensor = 1;
    const Input x = floats({1, 4, 2, 2}), w = floats({8, 4, 1, 1}, 0.5f, -2.0f);
    ref::conv::T4 t(1, 4, 2, 2), wt(8, 4, 1, 1);
    const std::vector<float> xv = floats_of(x), wv = floats_of(w);
    t.v.assign(xv.begin(), xv.end());
    wt.v.assign(wv.begin(), wv.end());
    const Words layer = glb(DYNAMIC_LAYER_CONV, kFp32, record_of(r), refs_of({in1, in2, out10}));
    rows.push_back({"float convolution", {x, w}, 128, layer,
                    float_bytes(ref::conv::convolution(t, wt, std::vector<double>(8, 0.0), 1, ref::conv::Window{})),
                    0, {}, 1e-4f});
    for (const uint32_t c : {8u, 2u}) {
      conv_param_t bad = r;
      bad.input_c = c;
      rows.push_back({"convolution, record input_c " + std::to_string(c) + " over 4 channels", {x, w}, 128,
                      glb(DYNAMIC_LAYER_CONV, kFp32, record_of(bad), refs_of({in1, in2, out10})), {}});
    }
  }
  {
    // Every element of [4, 8] selected by a float mask of no zeros.
    masked_select_param_t r = {};
    r.ms_arg0 = 4, r.ms_arg1 = k1N, r.ms_arg2 = 4, r.ms_arg3 = k1N;
    r.buffer_offset = kScratchOffset, r.buffer_offset1 = 2 * kScratchOffset;
    const Input x = floats({4, 8}), m = floats({4, 8}, 0.25f, 1.0f);
    const Words layer = glb(DYNAMIC_LAYER_MASKED_SELECT, kFp32, record_of(r), refs_of({in1, in2, out10}));
    rows.push_back({"float masked select", {x, m}, 128, layer,
                    bytes_of(ref::masked_select(floats_of(x), {4, 8}, floats_of(m), {4, 8}))});
    masked_select_param_t bytes_in = r, bytes_mask = r;
    bytes_in.ms_arg0 = 1, bytes_mask.ms_arg2 = 1;
    rows.push_back({"masked select, record 8-bit elements of a float input", {x, m}, 128,
                    glb(DYNAMIC_LAYER_MASKED_SELECT, kFp32, record_of(bytes_in), refs_of({in1, in2, out10})), {}});
    rows.push_back({"masked select, record 8-bit elements of a float mask", {x, m}, 128,
                    glb(DYNAMIC_LAYER_MASKED_SELECT, kFp32, record_of(bytes_mask), refs_of({in1, in2, out10})), {}});
  }
  {
    // Where, squeeze and gather of one [4, 8] source by the same mask.
    where_squeeze_gather_param_t r = {};
    r.tensor_num = 2, r.gather_arr0[0] = 4, r.gather_arr1[0] = k1N, r.gather_arg0 = 4, r.gather_arg1 = k1N;
    r.buffer_offset = kScratchOffset, r.buffer_offset1 = 2 * kScratchOffset;
    const Input x = floats({4, 8}), m = floats({4, 8}, 0.25f, 1.0f);
    rows.push_back({"float where, squeeze and gather", {x, m}, 128,
                    glb(DYNAMIC_LAYER_WHERE_SQUEEZE_GATHER, kFp32, record_of(r), refs_of({in1, in2, out10})),
                    bytes_of(ref::masked_select(floats_of(x), {4, 8}, floats_of(m), {4, 8}))});
    where_squeeze_gather_param_t bytes_in = r, bytes_mask = r;
    bytes_in.gather_arr0[0] = 1, bytes_mask.gather_arg0 = 1;
    rows.push_back({"where, squeeze and gather, record 8-bit elements of a float source", {x, m}, 128,
                    glb(DYNAMIC_LAYER_WHERE_SQUEEZE_GATHER, kFp32, record_of(bytes_in), refs_of({in1, in2, out10})),
                    {}});
    rows.push_back({"where, squeeze and gather, record 8-bit elements of a float mask", {x, m}, 128,
                    glb(DYNAMIC_LAYER_WHERE_SQUEEZE_GATHER, kFp32, record_of(bytes_mask), refs_of({in1, in2, out10})),
                    {}});
  }
  {
    // 8-bit masked select into tensor 20, then a float reduction of it: the
    // table holds the 8-bit type the selection wrote, so the float kernel
    // is refused rather than reading its bytes as floats.
    masked_select_param_t r = {};
    r.ms_arg0 = 1, r.ms_arg1 = k1N, r.ms_arg2 = 1, r.ms_arg3 = k1N;
    r.buffer_offset = kScratchOffset, r.buffer_offset1 = 2 * kScratchOffset;
    const Input x = packed(kInt8, {4, 8}, 32), m = packed(kInt8, {4, 8}, 32);
    const net::GlobalStep select{
        glb(DYNAMIC_LAYER_MASKED_SELECT, kInt8, record_of(r), refs_of({in1, in2, neuron_ref(20, kBoundary + 0x100000)}),
            k1N, k1N),
        {1, 2},
        {20}};
    reduce_full_param_t sum = {};
    sum.keep_dims = 1, sum.axis_num = 1, sum.method = 1, sum.axis_list[0] = 0, sum.buffer_offset = kScratchOffset;
    rows.push_back({"float reduction of an 8-bit masked select", {x, m}, 4,
                    glb(DYNAMIC_LAYER_REDUCE_FULL, kFp32, record_of(sum), refs_of({neuron_ref(20, 0), out10})), {}, 0,
                    {select}, 0, true});
  }
  {
    // The coordinates of the non-zero elements of [4, 8], each of them.
    where_param_t r = {};
    r.index_dims = 2, r.buffer_offset = kScratchOffset;
    const Input x = floats({4, 8});
    const Words layer = glb(DYNAMIC_LAYER_WHERE, kFp32, record_of(r), refs_of({in1, out10}));
    rows.push_back({"float where", {x}, 256, layer, bytes_of(ref::where(floats_of(x), {4, 8}))});
    rows.push_back({"8-bit where under an FP32 header", {packed(kInt8, {4, 8}, 32)}, 256, layer, {}});
  }
  {
    // num 2, classes 3, coords 4, no background, softmax: 16 channels.
    yolo_param_t r = {};
    r.region_arg[0] = 2, r.region_arg[1] = 3, r.region_arg[2] = 4, r.region_arg[3] = 0, r.region_arg[4] = 1;
    const Input x = floats({4, 16, 1, 1}, 0.25f, -2.0f);
    const Words layer = glb(DYNAMIC_LAYER_YOLO, kFp32, record_of(r), refs_of({in1, out10}));
    rows.push_back({"float yolo region", {x}, 256, layer,
                    bytes_of(ref::yolo_region(floats_of(x), 4, 16, 1, 2, 3, 4, false, true)), 0, {}, 1e-5f});
    rows.push_back({"8-bit yolo region under an FP32 header", {packed(kInt8, {4, 16, 1, 1}, 64)}, 256, layer, {}});
    rows.push_back({"8-bit yolo region under an 8-bit header", {packed(kInt8, {4, 16, 1, 1}, 64)}, 256,
                    glb(DYNAMIC_LAYER_YOLO, kInt8, record_of(r), refs_of({in1, out10}), k4N, k4N), {}});
  }
}

// The lookup table writes a word an index whatever type its record names;
// the multi-input eltwise reads its inputs in the header's size.
void rows_of_lookups(std::vector<Row> &rows) {
  const Words in1 = net_io_ref(1), in2 = net_io_ref(2), out10 = net_io_ref(10);
  {
    const Input idx = packed(kInt8, {4, 2, 2, 2}, 32);
    std::vector<float> table(256), want;
    for (size_t i = 0; i < 256; i++) table[i] = float(i) * 0.5f - 7.0f;
    for (uint8_t i : idx.bytes) want.push_back(table[i]);
    for (const uint32_t out : {kFp32, kInt8}) {
      lut_param_t r = {};
      r.lut_opt = 1, r.out_dtype = out;  // 1N indices, a tensor table
      const Words layer = glb(DYNAMIC_LAYER_LUT, kInt8, record_of(r), refs_of({in1, in2, out10}));
      const Input t{kFp32, {256}, bytes_of(table)};
      if (out == kFp32) rows.push_back({"lookup table of float words", {idx, t}, 128, layer, bytes_of(want)});
      else rows.push_back({"lookup table of words registered 8-bit", {idx, t}, 32, layer, {}});
    }
  }
  {
    eltwise_param_t r = {};
    r.op = 0, r.input_num = 2;  // a product: no coefficient words
    const Words layer = glb(DYNAMIC_LAYER_ELTWISE, kFp32, record_of(r), refs_of({in1, in2, out10}));
    const Input f1 = floats({4, 2, 2, 2}), f2 = floats({4, 2, 2, 2}, 0.5f, -2.0f);
    const std::vector<float> a = floats_of(f1), b = floats_of(f2);
    std::vector<float> y(a.size());
    for (size_t i = 0; i < y.size(); i++) y[i] = a[i] * b[i];
    rows.push_back({"float eltwise product", {f1, f2}, 128, layer, bytes_of(y)});
    rows.push_back({"8-bit eltwise product under an FP32 header",
                    {packed(kInt8, {4, 2, 2, 2}, 32), packed(kInt8, {4, 2, 2, 2}, 32)}, 128, layer, {}});
  }
}

// Prior boxes: the kernel writes 8 x layer_w x layer_h x num_priors values,
// the output registers the record's out_shape.
void rows_of_priors(std::vector<Row> &rows) {
  const Words in1 = net_io_ref(1), out10 = net_io_ref(10);
  const Input x = floats({1, 4, 4, 4});
  const priorbox_param_t r = priorbox_4x4();  // 4 x 4 positions of one prior, [1, 2, 64]
  rows.push_back({"float prior boxes", {x}, 512,
                  glb(DYNAMIC_LAYER_PRIORBOX, kFp32, record_of(r), refs_of({in1, out10})),
                  bytes_of(ref::prior_boxes(4, 4, 16, 16, 4.0f, 4.0f, 0.5f, {0.25f}, {0.25f}, false,
                                            {0.1f, 0.1f, 0.2f, 0.2f}))});
  priorbox_param_t half = r;
  const int32_t s[3] = {1, 2, 32};
  std::memcpy(half.out_shape, s, sizeof(s));
  rows.push_back({"float prior boxes, out_shape half of them", {x}, 256,
                  glb(DYNAMIC_LAYER_PRIORBOX, kFp32, record_of(half), refs_of({in1, out10})), {}});
  // 8-bit 4N boxes are words of one item: an out_shape of a batch of four
  // registers a quarter of them.
  priorbox_param_t four = r;
  const int32_t s4[3] = {4, 2, 16};
  std::memcpy(four.out_shape, s4, sizeof(s4));
  rows.push_back({"8-bit 4N prior boxes, out_shape of a batch of 4", {packed(kInt8, {4, 4, 4, 4}, 256)}, 128,
                  glb(DYNAMIC_LAYER_PRIORBOX, kInt8, record_of(four), refs_of({in1, out10}), k4N, k4N), {}});
}

// Layers that read an input as the type their record or header names,
// whatever the input holds: a conversion's source, the arithmetic shift's
// data size, prior boxes copied from their input. A tensor of another type
// would be read past its end, or its bytes taken for other elements.
void rows_of_typed_inputs(std::vector<Row> &rows) {
  const Words in1 = net_io_ref(1), out10 = net_io_ref(10);
  const Input b = packed(kInt8, {4, 2, 2, 2}, 32), f = floats({4, 2, 2, 2});
  const Input h = packed(kInt16, {4, 2, 2, 2}, 64);
  auto convert = [&](uint32_t from, uint32_t to, uint32_t dsize, uint32_t in_mode, uint32_t out_mode) {
    dtype_convert_param_t r = {};
    r.from_type = from, r.to_type = to;
    return glb(DYNAMIC_LAYER_DTYPE_CONVERT, dsize, record_of(r), refs_of({in1, out10}), in_mode, out_mode);
  };
  // 8-bit 4N items to floats, item after item.
  std::vector<float> items(32);
  for (size_t n = 0; n < 4; n++)
    for (size_t e = 0; e < 8; e++) items[n * 8 + e] = float(int8_t(b.bytes[4 * e + n]));
  rows.push_back({"conversion from 8 bits (2 -> 0) of 8-bit data", {b}, 128, convert(2, 0, kInt8, k4N, k1N),
                  bytes_of(items)});
  rows.push_back({"conversion from 8 bits (2 -> 0) of floats", {f}, 128, convert(2, 0, kInt8, k4N, k1N), {}});
  rows.push_back({"conversion from float (0 -> 2) of 8-bit data", {b}, 32, convert(0, 2, kInt8, k1N, k4N), {}});
  rows.push_back({"conversion from int32 (6 -> 0) of 8-bit data", {b}, 128, convert(6, 0, kFp32, k1N, k1N), {}});
  auto shift = [&](uint32_t mode, uint32_t dsize, uint32_t in_mode) {
    arith_shift_param_t r = {};
    r.shift_arg0 = 1, r.shift_arg2 = 2, r.shift_mode = mode;
    return glb(DYNAMIC_LAYER_ARITH_SHIFT, dsize, record_of(r), refs_of({in1, coeff_ref(0), out10}), in_mode, k4N);
  };
  rows.push_back({"16-bit arithmetic shift of 8-bit data", {b}, 32, shift(1, kInt16, k2N), {}});
  rows.push_back({"8-bit arithmetic shift of 16-bit data", {h}, 32, shift(0, kInt8, k4N), {}});
  priorbox_param_t r = {};
  r.has_dim = 1, r.dim = 30, r.num_priors = 1, r.layer_w = r.layer_h = 1, r.out_dims = 3;
  rows.push_back({"float prior boxes copied from an 8-bit input", {packed(kInt8, {1, 60}, 60)}, 240,
                  glb(DYNAMIC_LAYER_PRIORBOX, kFp32, record_of(r), refs_of({in1, out10})), {}});
}

std::vector<Row> rows() {
  const Words in1 = net_io_ref(1), in2 = net_io_ref(2), out10 = net_io_ref(10);
  std::vector<Row> rows;
  // Global pooling 2x2 / 2 of [1, 12, 2, 2]: the output [1, 12, 1, 1] takes
  // its shape from the input, the kernel its channels from the record.
  const Input x12 = floats({1, 12, 2, 2});
  ref::conv::T4 t(1, 12, 2, 2);
  {
    std::vector<float> f(48);
    std::memcpy(f.data(), x12.bytes.data(), 192);
    for (size_t i = 0; i < 48; i++) t.v[i] = f[i];
  }
  for (const bool avg : {true, false}) {
    ref::pool::Pool2d q;
    q.kh = q.kw = 2, q.stride_h = q.stride_w = 2, q.avg = avg;
    const std::string kind = avg ? "average" : "max";
    rows.push_back({kind + " pooling of 12 channels", {x12}, 48,
                    glb(DYNAMIC_LAYER_POOLING, kFp32, record_of(pool_record(12, avg)), refs_of({in1, out10})),
                    float_bytes(ref::pool::pool2d(t, q, 1, 1))});
    for (const uint32_t c : {13u, 11u})
      rows.push_back({kind + " pooling, record c " + std::to_string(c) + " over 12 channels",
                      {x12},
                      48,
                      glb(DYNAMIC_LAYER_POOLING, kFp32, record_of(pool_record(c, avg)), refs_of({in1, out10})),
                      {}});
  }
  rows.push_back({"8-bit input of average pooling under an FP32 header", {packed(kInt8, {4, 12, 2, 2}, 192)}, 192,
                  glb(DYNAMIC_LAYER_POOLING, kFp32, record_of(pool_record(12, true)), refs_of({in1, out10})), {}});
  // 8-bit net inputs [4, 2, 2, 2] (32 bytes each) under an FP32 header: the
  // float kernels would read and write four bytes an element.
  const Input b1 = packed(kInt8, {4, 2, 2, 2}, 32), b2 = packed(kInt8, {4, 2, 2, 2}, 32);
  const Input f1 = floats({4, 2, 2, 2}), f2 = floats({4, 2, 2, 2}, 0.5f, -2.0f);
  {
    eltwise_binary_param_t r = {};
    r.op = 0;
    std::vector<float> a(32), b(32), sum(32);
    std::memcpy(a.data(), f1.bytes.data(), 128);
    std::memcpy(b.data(), f2.bytes.data(), 128);
    for (size_t i = 0; i < 32; i++) sum[i] = a[i] + b[i];
    rows.push_back({"float eltwise binary", {f1, f2}, 128,
                    glb(DYNAMIC_LAYER_ELTWISE_BINARY, kFp32, record_of(r), refs_of({in1, in2, out10})),
                    bytes_of(sum)});
    rows.push_back({"8-bit eltwise binary under an FP32 header", {b1, b2}, 32,
                    glb(DYNAMIC_LAYER_ELTWISE_BINARY, kFp32, record_of(r), refs_of({in1, in2, out10})), {}});
    rows.push_back({"float eltwise binary under an 8-bit header", {f1, f2}, 128,
                    glb(DYNAMIC_LAYER_ELTWISE_BINARY, kInt8, record_of(r), refs_of({in1, in2, out10}), k1N, k1N),
                    {}});
  }
  {
    const_binary_param_t r = {};
    r.const_value = f32_bits(1.5f), r.op = 0;
    rows.push_back({"8-bit const binary under an FP32 header", {b1}, 32,
                    glb(DYNAMIC_LAYER_CONST_BINARY, kFp32, record_of(r), refs_of({in1, out10})), {}});
  }
  {
    active_param_t r = {};
    r.active_type = 1;  // sigmoid
    rows.push_back({"8-bit sigmoid under an FP32 header", {b1}, 32,
                    glb(DYNAMIC_LAYER_ACTIVE, kFp32, record_of(r), refs_of({in1, out10})), {}});
  }
  {
    broadcast_binary_param_t r = {};
    r.a_dims = r.b_dims = 4, r.op = 0;
    const int32_t s[4] = {4, 2, 2, 2};
    std::memcpy(r.a_shape, s, sizeof(s));
    std::memcpy(r.b_shape, s, sizeof(s));
    rows.push_back({"8-bit broadcast binary under an FP32 header", {b1, b2}, 32,
                    glb(DYNAMIC_LAYER_BROADCAST_BINARY, kFp32, record_of(r), refs_of({in1, in2, out10})), {}});
  }
  rows_of_selections(rows);
  rows_of_lookups(rows);
  rows_of_priors(rows);
  rows_of_typed_inputs(rows);
  {
    // A fill of [4, 8] words shaped by a shape tensor.
    constexpr uint32_t kShape = 20;
    for (const uint32_t dtype : {kFp32, kInt8}) {
      const Words layer = glb(DYNAMIC_LAYER_CONSTANT_FILL, kFp32, net::constant_fill(f32_bits(1.5f), 4, dtype),
                              refs_of({shape_ref(kShape), out10}));
      if (dtype == kFp32)
        rows.push_back({"fill of float words", {}, 128, layer, bytes_of(std::vector<float>(32, 1.5f)), 0,
                        {net::shape_const(kShape, {4, 8})}});
      else
        rows.push_back({"fill of words registered 8-bit", {}, 32, layer, {}, 0, {net::shape_const(kShape, {4, 8})}});
    }
  }
  return rows;
}

TEST(GlobalWrittenBound, RecordsDisagreeingWithTheRegisteredOutputAreRefusedBeforeAnyCommand) {
  const std::vector<Row> table = rows();
  for_eager_and_api_cards([&](host::Card &card) {
    const size_t setup = setup_commands(card);
    for (const Row &r : table) {
      run_row(card, r, setup);
      if (::testing::Test::HasFatalFailure()) return;
    }
  });
}

// ---- The command layer's bound ----

// A controller of this suite: registers `g_registered` bytes of its output
// (and nothing else) and moves `g_moved` bytes of its input to `g_dst` (0:
// its output) in one command.
uint64_t g_registered, g_moved, g_dst;
void probe_ctrl(dynamic_context_t *ctx, cmd_id_node_t *node) {
  u8 rec[4];
  dynamic_context_read_record(ctx, rec, sizeof(rec));
  dynamic_tensor_info_t in = {}, out = {};
  dynamic_context_unpack_neuron_tensor(ctx, &in, 0);
  dynamic_context_unpack_neuron_tensor(ctx, &out, 1);
  ctrl_check_output(ctx, out.addr, i64(g_registered));
  general_gdma_gen_cmd(in.addr, g_dst != 0 ? g_dst : out.addr, GDMA_VALUE_FORMAT_INT8, int(g_moved),
                       GDMA_VALUE_DIR_S2S, node);
  out.dims = in.dims, out.shape = in.shape, out.dtype = in.dtype, out.elem_num = in.elem_num;
  dynamic_context_global_set_output_info(ctx, &out);
}
constexpr uint32_t kProbeType = 99;  // no controller of the map serves it

TEST(GlobalWrittenBound, ACommandWritingPastWhatItsLayerRegisteredIsRefusedBeforeItStarts) {
  const Input x = packed(kInt8, {1, 1, 1, 48}, 48);
  const Words layer = glb(kProbeType, kInt8, Record(4), refs_of({net_io_ref(1), net_io_ref(10)}));
  struct Case {
    const char *what;
    uint64_t registered, moved, dst;
    bool served;
  } cases[] = {
      {"48 bytes registered, 48 moved", 48, 48, 0, true},
      {"48 bytes registered, 52 moved", 48, 52, 0, false},
      {"40 bytes registered, 48 moved", 40, 48, 0, false},
      {"nothing registered, 48 moved", 0, 48, 0, false},
      {"48 registered, 48 moved into another tensor", 48, 48, kOut[1], false},
      {"48 registered, 48 moved into the layer scratch of L2 SRAM", 48, 48, GUARD_L2_SCRATCH_END - 0x1000, true},
  };
  for (const CardConfig &cfg : api_cards())
    if (cfg.backend == Backend::Native)
      for_each_api_card({cfg}, [&](host::Card &card) {
        dynamic_global_func_map_set_for_test(kProbeType, probe_ctrl);
        const size_t setup = setup_commands(card);
        for (const Case &c : cases) {
          SCOPED_TRACE(c.what);
          g_registered = c.registered, g_moved = c.moved, g_dst = c.dst;
          card.write(kIn[0], x.bytes.data(), x.bytes.size());
          const std::vector<uint8_t> out_before = pattern(48 + 2 * kGuard, 0x33),
                                     other_before = pattern(64, 0x44);
          card.write(kOut[0] - kGuard, out_before.data(), out_before.size());
          card.write(kOut[1], other_before.data(), other_before.size());
          const size_t console = card.console().size(), gdma = card.chip().engines.gdma.commands().size();
          const auto a = send_run(card, description({1}, {10}, {global_group({1}, {}, layer)}),
                                  {IoInput{kIn[0], 0, kInt8, x.shape, 0}}, {IoOutput{kOut[0], 0, 0}});
          const std::vector<uint8_t> out_after = card.read(kOut[0] - kGuard, out_before.size());
          EXPECT_EQ(card.read(kOut[1], 64), other_before) << "another tensor written";
          if (c.served) {
            ASSERT_TRUE(AnswerOk(card, a));
            std::vector<uint8_t> want = out_before;
            if (c.dst == 0) std::copy(x.bytes.begin(), x.bytes.end(), want.begin() + kGuard);
            EXPECT_EQ(out_after, want);
            continue;
          }
          ASSERT_TRUE(AnswerOk(card, a, 1009u));
          EXPECT_NE(card.console().find("ASSERT firmware/cmd/cmd_guard.cpp: gdma_guard: ", console),
                    std::string::npos)
              << card.console().substr(console);
          EXPECT_NE(card.console().find("inside_what_the_layer_writes", console), std::string::npos);
          EXPECT_LE(card.chip().engines.gdma.commands().size() - gdma, setup) << "the move was started";
          EXPECT_EQ(out_after, out_before) << "the output or its guards were written";
        }
        // Outside a global layer there is no bound: the card serves on.
        g_registered = 48, g_moved = 48, g_dst = 0;
        ASSERT_TRUE(AnswerOk(card, send_run(card, description({1}, {10}, {global_group({1}, {}, layer)}),
                                            {IoInput{kIn[0], 0, kInt8, x.shape, 0}}, {IoOutput{kOut[0], 0, 0}})));
      });
}

}  // namespace
}  // namespace zv::test
