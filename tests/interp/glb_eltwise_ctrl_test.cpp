// The global element-wise controllers: the 8-bit conversion's shape folding
// by a table, and whole runs through API 111 (descriptions from the test-side
// writer) against plain references, on three deferred seeds with the race
// checker and on the ARM image; bad records answer 1009 and the card serves on.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "api_checks.h"
#include "card.h"
#include "fw_test.h"
#include "interp/glb_eltwise_ctrl.h"
#include "runtime/hw.h"
#include "runtime/services.h"
#include "net_writer_cnn.h"
#include "ref/fix8b_act_ref.h"
#include "ref/fix8b_affine_ref.h"
#include "ref/fix8b_ref.h"
#include "ref/norm_ref.h"
#include "ref/store_mode_ref.h"

namespace zv::test {
namespace {

using namespace net;
using namespace net::card_areas;

// Address of the second net input's data: run_of gives the first input shape kIn and the second
// kIn2, so every two-input net reads net input 3 from here.
constexpr uint64_t kIn2 = 0x102100000ull;
// Code 0 serves both as a layer's data-size argument and as the dtype a float tensor registers, as
// the expected registered dtypes below show.
constexpr uint32_t kFp32 = 0;
// Operation codes written into the binary records; the named ones are the only codes these cases
// use.
constexpr uint32_t kAdd = 0, kSub = 1, kMul = 2, kMax = 4;

// Hands a float's bit pattern to records that carry constants as raw 32-bit words; memcpy copies
// the bytes without reading the float through an integer pointer.
uint32_t bits(float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  return u;
}

// ---- The conversion's shape folding ----

TEST(GlbEltwiseFold, EightBitConversionShapes) {
  // One folding case: the extents handed to the folder and the four extents it must produce.
  struct Case {
    const char *what;
    std::vector<i32> shape;
    std::vector<i32> want;
  };
  // Each row keeps the product of its extents. For example, 2·3·4·5·6·7 folds to 2·3·4·210, and
  // 1·8·60000·2·40000 = 3.84e10 = 1·4000·64000·150; only the split among the four slots changes.
  const std::vector<Case> cases = {
      {"four dims as they stand", {2, 3, 4, 5}, {2, 3, 4, 5}},
      {"two dims padded with 1", {7, 9}, {7, 9, 1, 1}},
      {"further extents multiplied into w", {2, 3, 4, 5, 6, 7}, {2, 3, 4, 210}},
      {"w full: the next extent goes into h", {1, 2, 3, 30000, 4}, {1, 2, 12, 30000}},
      {"a channel count of 8192 is cut by its largest divisor below 4096", {1, 8192, 7, 7}, {1, 3584, 112, 1}},
      // Moving left without a check would put 60000 x 40000 into h; the
      // folding by divisors cuts the whole instead.
      {"an overflowing fold is cut by divisors", {1, 8, 60000, 2, 40000}, {1, 4000, 64000, 150}},
  };
  // Each case gets its own FirmwareRig, so nothing a previous fold left behind can reach the next
  // one.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Zero-initialised so that any slot the folder leaves unwritten shows up as 0 in the
    // comparison below.
    i32 got[4] = {};
    FirmwareRig rig;
    // ran_clean asserts that the firmware run itself ended without fault before the folded extents
    // are trusted.
    ASSERT_TRUE(ran_clean(rig.run([&] { glb_dtype_convert_fold(c.shape.data(), u32(c.shape.size()), got); })));
    // All four slots are compared as one vector, so a difference in any slot fails with the whole
    // shape shown.
    EXPECT_EQ(std::vector<i32>(got, got + 4), c.want);
  }
  // What no folding can bring within the engines' limits fails.
  const std::vector<i32> prime = {1, 65537, 65537};
  // 65537 is above 65535 and has no divisor to split by, so neither cutting nor moving it brings
  // it under the limit. The firmware assertion must name this function, this source directory and
  // this comparison.
  expect_assert([&] {
    // Left uninitialised because the call is expected to assert before anything reads it.
    i32 out[4];
    glb_dtype_convert_fold(prime.data(), 3, out);
  }, "ASSERT", "firmware/interp/", "glb_dtype_convert_fold", "(65535) > bottom_shape[3]");
}

// ---- Registered outputs ----

// A probe in the global map: a layer of its own that reads one tensor and
// keeps what the table holds for it.
struct Seen {
  // Defaults of 99 for dtype and count differ from every expected value (dtypes 0, 2, 3; counts 0
  // or 6), so a probe that never ran cannot pass for one that did.
  uint32_t dims = 0, dtype = 99, elem_num = 99;
  std::vector<int32_t> shape;
};
// Global because probe_ctrl is installed as a plain function pointer and cannot capture;
// registered() resets it before each run.
Seen g_seen;
// Probe controller: it takes the layer's 4-byte record, unpacks the first tensor reference and
// copies that tensor's registered dims, dtype, valid count and shape into g_seen.
void probe_ctrl(dynamic_context_t *ctx, cmd_id_node_t *) {
  u8 rec[4];
  // Consumes the 4-byte record the probe layer is built with (Record(4)), so the unpack below
  // reads the tensor reference that follows it in the layer's words.
  dynamic_context_read_record(ctx, rec, sizeof(rec));
  dynamic_tensor_info_t t = {};
  // Index 0 is the probe's only reference, tensor 4, so the copy shows what the controller under
  // test left for that tensor.
  dynamic_context_unpack_neuron_tensor(ctx, &t, 0);
  g_seen.dims = t.dims, g_seen.dtype = t.dtype, g_seen.elem_num = t.elem_num;
  g_seen.shape.assign(t.shape, t.shape + t.dims);
}
// registered() maps this type to probe_ctrl inside each run, so the probe group reaches the
// function above.
constexpr uint32_t kProbeType = 99;  // no controller of the map serves it

// The layer from net input 1 into tensor 4, then the probe on tensor 4.
Seen registered(uint32_t type, uint32_t dsize, const Record &rec, const Words &middle, uint32_t in_dtype,
                const std::vector<uint32_t> &in_shape, uint32_t in_elem_num) {
  // Reset before each run, so a run that never reaches the probe returns the defaults rather than
  // the previous case's values.
  g_seen = Seen();
  // First group: the layer under test reads net input 1 plus the case's middle words and writes
  // tensor 4 at kBoundary + 0x1000. key(4, 1) is tensor 4 with one consumer, the probe group.
  const Group g1 = global_group({1}, {key(4, 1)},
                                layer(type, dsize, rec, Words().append(net_io_ref(1)).append(middle)
                                                            .append(neuron_ref(4, kBoundary + 0x1000))));
  // Second group: the probe consumes tensor 4 and produces nothing, so its table entry is exactly
  // what the first group's controller registered.
  const Group g2 = global_group({4}, {}, layer(kProbeType, kFp32, Record(4), neuron_ref(4, 0)));
  // Net input 1 only and no net outputs; the probe is the only reader of the layer's result.
  const Words d = description({1}, {}, {g1, g2});
  FirmwareRig rig;
  const FwOutcome o = rig.run([&] {
    // Installed inside the run and before the compile call, so the map entry exists when the probe
    // group is dispatched.
    dynamic_global_func_map_set_for_test(kProbeType, probe_ctrl);
    // The description is copied into firmware memory at DYNAMIC_IR_ADDR, where the compile call
    // below reads it.
    std::memcpy(hw_ptr(DYNAMIC_IR_ADDR, u32(d.size_bytes())), d.raw().data(), d.size_bytes());
    dynamic_io_tensor_t in = {};
    // in_elem_num goes into the input's valid count separately from the shape, so a case can give
    // a count that differs from the product of the extents.
    in.addr = 0x101000000ull, in.dims = u32(in_shape.size()), in.dtype = in_dtype, in.elem_num = in_elem_num;
    for (size_t i = 0; i < in_shape.size(); i++) in.shape[i] = in_shape[i];
    cmd_id_node_t node = {};
    heap_track_begin();
    // One input descriptor and no output descriptors, matching the description built above.
    nodechip_dynamic_fullnet_compile_v2(DYNAMIC_IR_ADDR, u32(d.size_bytes()), kBoundary, 0x105000000ull,
                                        0x106000000ull, 1, &in, 0, nullptr, &node, 0, 0);
    heap_track_end();
  });
  // EXPECT rather than ASSERT, so the caller still compares g_seen and shows which field went
  // wrong.
  EXPECT_TRUE(ran_clean(o));
  return g_seen;
}

TEST(GlbEltwiseRegistered, OutputTypesAndValidCounts) {
  // Dtype code 3 for int32 and 2 for 8-bit data; kLess is the comparison's operation code, used in
  // both the constant and the eltwise records.
  constexpr uint32_t kInt32 = 3, kDsize8 = 2, kLess = 10001;
  struct Case {
    const char *what;
    uint32_t type, dsize;
    Record rec;
    Words middle;
    uint32_t in_dtype;
    std::vector<uint32_t> in_shape;
    uint32_t dtype, elem_num;
    std::vector<int32_t> shape;
  };
  // Each row gives the layer, its record and words, the input's dtype and shape, then the dtype,
  // valid count and shape the probe must see. A count of 0 marks the broadcast whose coefficient B
  // has more than one element.
  const std::vector<Case> cases = {
      {"a comparison of int32 data gives float", DYNAMIC_LAYER_CONST_BINARY, kInt32, const_binary_record(5, kLess),
       Words(), kInt32, {2, 3}, kFp32, 6, {2, 3}},
      {"an int32 addition keeps int32", DYNAMIC_LAYER_CONST_BINARY, kInt32, const_binary_record(5, kAdd), Words(),
       kInt32, {2, 3}, kInt32, 6, {2, 3}},
      {"a comparison of 8-bit data gives the 8-bit 1 or 0 its kernel writes", DYNAMIC_LAYER_CONST_BINARY, kDsize8,
       const_binary_record(bits(1.0f), kLess), Words(), kDsize8, {4, 2}, kDsize8, 6, {4, 2}},
      {"an eltwise comparison gives float", DYNAMIC_LAYER_ELTWISE_BINARY, kInt32, eltwise_binary_record(kLess, 0, 1),
       Words().dword(0), kInt32, {3, 4}, kFp32, 6, {3, 4}},
      {"broadcast with a one-element coefficient: A's valid count and dtype", DYNAMIC_LAYER_BROADCAST_BINARY, kInt32,
       broadcast_binary_record(kAdd, false, {}, true, {1}, 0x100000), Words().dword(0), kInt32, {2, 1, 4}, kInt32, 6,
       {2, 1, 4}},
      {"broadcast A [2, 1, 4] with coefficient B [4]: no valid count", DYNAMIC_LAYER_BROADCAST_BINARY, kFp32,
       broadcast_binary_record(kAdd, false, {}, true, {4}, 0x100000), Words().dword(0), kFp32, {2, 1, 4}, kFp32, 0,
       {2, 1, 4}},
      {"conversion 0 -> 3 registers 8 bits", DYNAMIC_LAYER_DTYPE_CONVERT, kFp32, dtype_convert_record(0, 3), Words(),
       kFp32, {4, 2, 3}, kDsize8, 6, {4, 2, 3}},
      {"conversion 0 -> 6 registers int32", DYNAMIC_LAYER_DTYPE_CONVERT, kFp32, dtype_convert_record(0, 6), Words(),
       kFp32, {4, 2, 3}, kInt32, 6, {4, 2, 3}},
      {"PReLU registers no dtype", DYNAMIC_LAYER_PRELU, kFp32, record<prelu_param_t>([](auto &r) {
          // A shared slope of 0.5 as raw f32 bits, with the per-channel slopes off, so the layer
          // needs no coefficient reference.
          r.shared_slope = rec_f32_bits(0.5f); r.channel_shared = 1;
        }), Words(), kInt32,
       {1, 2, 2, 2}, kFp32, 6, {1, 2, 2, 2}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Every case passes a valid count of 6 whatever its shape. For {4, 2}, with 8 elements, the
    // expected count is still 6, which shows the count is carried from the input and not
    // recomputed from the extents.
    const Seen s = registered(c.type, c.dsize, c.rec, c.middle, c.in_dtype, c.in_shape, 6);
    EXPECT_EQ(s.dtype, c.dtype);
    EXPECT_EQ(s.elem_num, c.elem_num);
    EXPECT_EQ(s.shape, c.shape);
  }
}

// ---- Whole runs ----

using Tensor = std::vector<float>;

// Values repeat every 29 elements and are small multiples of scale plus offset, so float
// references stay exact. Example: scale 0.5, offset -4 gives -4 at i = 0, 10 at i = 28 and -4
// again at i = 29.
Tensor ramp(size_t count, float scale, float offset) {
  Tensor v(count);
  for (size_t i = 0; i < count; i++) v[i] = float(int(i % 29)) * scale + offset;
  return v;
}

// Product of the extents: 1 for an empty shape and 0 when any extent is 0, as the empty-batch runs
// rely on.
size_t count_of(const std::vector<uint32_t> &s) {
  size_t n = 1;
  for (uint32_t d : s) n *= d;
  return n;
}

// Builds the run message for one or two float inputs, placed at kIn and kIn2 in order, with the
// single net output at kOut and the fixed description, shape, boundary, neuron and coefficient
// addresses.
NetRun run_of(const std::vector<std::vector<uint32_t>> &in_shapes) {
  NetRun r;
  const uint64_t addrs[2] = {kIn, kIn2};
  // IoInput's second field is the input's 4N copy address, as the hand-built message further down
  // shows; 0 gives none here.
  for (size_t i = 0; i < in_shapes.size(); i++) r.inputs.push_back(IoInput{addrs[i], 0, kFp32, in_shapes[i], 0});
  // One output at kOut with no work area and conversion code 0.
  r.outputs = {IoOutput{kOut, 0, 0}};
  r.desc_addr = kDesc, r.shape_addr = kShapes, r.addr_boundary = kBoundary, r.neuron_base = kNeuron,
  r.coeff_base = kCoeff;
  return r;
}

// A case: the layer between net inputs 1 (and 3) and net output 2; `refs` is
// the stream between the layer's record and its output reference.
struct RunCase {
  // Label shown by SCOPED_TRACE when the case fails.
  const char *what;
  uint32_t type;
  Record rec;
  // Words placed between the layer's record and the net output 2 reference that one_layer_net
  // appends.
  Words refs;
  // Shapes of net input 1 and, if given, net input 3; run_of places them at kIn and kIn2.
  std::vector<std::vector<uint32_t>> inputs;
  Tensor coeff;  // written at coefficient offset 0x1000
  std::vector<uint32_t> out_shape;
  // Computes the expected float output from the inputs generated for the run and the case's
  // coefficients.
  std::function<Tensor(const std::vector<Tensor> &in, const Tensor &coeff)> ref;
  // Relative tolerance: the check allows tol · max(1, |want|), so values under 1 are held to an
  // absolute tol.
  double tol = 1e-5;
};

// A second input shape adds net input 3 to the group's and the description's inputs; the output is
// always net output 2.
Words one_layer_net(const RunCase &c) {
  std::vector<uint32_t> ins = {1};
  if (c.inputs.size() > 1) ins.push_back(3);
  const Words refs = Words().append(c.refs).append(net_io_ref(2));
  return description(ins, {2}, {global_group(ins, {}, layer(c.type, kFp32, c.rec, refs))});
}

// Applies f to each element, giving a tensor of a's length.
Tensor each(const Tensor &a, const std::function<float(float)> &f) {
  Tensor r(a.size());
  for (size_t i = 0; i < a.size(); i++) r[i] = f(a[i]);
  return r;
}
// Pairs a and b element by element; b must have at least a's length.
Tensor each2(const Tensor &a, const Tensor &b, const std::function<float(float, float)> &f) {
  Tensor r(a.size());
  for (size_t i = 0; i < a.size(); i++) r[i] = f(a[i], b[i]);
  return r;
}

std::vector<RunCase> run_cases() {
  // s has 120 elements with h·w = 20 and 3 channels, so element i lies in channel (i / 20) % 3.
  const std::vector<uint32_t> s = {2, 3, 4, 5};
  const Words in1 = net_io_ref(1), in3 = net_io_ref(3);
  std::vector<RunCase> v;
  // The constant goes into the record as its float bits together with the multiply code; the
  // reference multiplies in float, matching the layer's single precision.
  v.push_back({"constant binary: x * 1.5", DYNAMIC_LAYER_CONST_BINARY, const_binary_record(bits(1.5f), kMul), in1, {s},
               {}, s, [](const std::vector<Tensor> &in, const Tensor &) { return each(in[0], [](float x) { return x * 1.5f; }); }});
  // The third record argument, 1, puts the constant on the left, so the layer computes 2 - x
  // rather than x - 2.
  v.push_back({"constant binary: 2 - x, the constant on the left", DYNAMIC_LAYER_CONST_BINARY,
               const_binary_record(bits(2.0f), kSub, 1), in1, {{3, 7}}, {}, {3, 7},
               [](const std::vector<Tensor> &in, const Tensor &) { return each(in[0], [](float x) { return 2.0f - x; }); }});
  // The fourth record argument turns on ReLU; the five-dimensional input checks that the constant
  // binary takes more than four extents.
  v.push_back({"constant binary: x - 3 with ReLU on 5 dims", DYNAMIC_LAYER_CONST_BINARY,
               const_binary_record(bits(3.0f), kSub, 0, 1), in1, {{2, 1, 3, 2, 5}}, {}, {2, 1, 3, 2, 5},
               [](const std::vector<Tensor> &in, const Tensor &) {
                 return each(in[0], [](float x) { return std::max(x - 3.0f, 0.0f); });
               }});
  // Both operands are net inputs (1 and 3) of equal shape, so the reference pairs them element by
  // element.
  v.push_back({"eltwise binary: A * B, two tensors", DYNAMIC_LAYER_ELTWISE_BINARY, eltwise_binary_record(kMul),
               Words().append(in1).append(in3), {s, s}, {}, s,
               [](const std::vector<Tensor> &in, const Tensor &) { return each2(in[0], in[1], [](float a, float b) { return a * b; }); }});
  // The third record argument marks B as a coefficient; its reference is the coefficient offset
  // 0x1000, where the loop writes the ramp.
  v.push_back({"eltwise binary: max(A, coefficient B)", DYNAMIC_LAYER_ELTWISE_BINARY, eltwise_binary_record(kMax, 0, 1),
               Words().append(in1).dword(0x1000), {s}, ramp(count_of(s), -0.5f, 3.0f), s,
               [](const std::vector<Tensor> &in, const Tensor &k) { return each2(in[0], k, [](float a, float b) { return std::max(a, b); }); }});
  // A is the coefficient (second argument 1) and its offset comes first in the words. The output
  // takes net input 1's shape {4, 6}, 24 elements.
  v.push_back({"eltwise binary: coefficient A - tensor B takes B's shape", DYNAMIC_LAYER_ELTWISE_BINARY,
               eltwise_binary_record(kSub, 1, 0), Words().dword(0x1000).append(in1), {{4, 6}},
               ramp(24, 0.75f, -1.0f), {4, 6},
               [](const std::vector<Tensor> &in, const Tensor &k) { return each2(k, in[0], [](float a, float b) { return a - b; }); }});
  // B holds four coefficients, one for each position of A's last extent, so out[i] = A[i] + B[i %
  // 4]. Example: i = 5 adds B[1] = 20.
  v.push_back({"broadcast binary: A [2, 1, 4] + coefficient B [4]", DYNAMIC_LAYER_BROADCAST_BINARY,
               broadcast_binary_record(kAdd, false, {}, true, {4}, 0x100000), Words().append(in1).dword(0x1000),
               {{2, 1, 4}}, {10, 20, 30, 40}, {2, 1, 4}, [](const std::vector<Tensor> &in, const Tensor &k) {
                 Tensor r(8);
                 for (int i = 0; i < 8; i++) r[i] = in[0][i] + k[i % 4];
                 return r;
               }});
  // B [1, 3, 1, 1] holds one value per channel of s: element i takes B[(i / 20) % 3], e.g. i = 45
  // takes B[2].
  v.push_back({"broadcast binary: A [2, 3, 4, 5] - tensor B [1, 3, 1, 1]", DYNAMIC_LAYER_BROADCAST_BINARY,
               broadcast_binary_record(kSub, false, {}, false, {}, 0x100000), Words().append(in1).append(in3),
               {s, {1, 3, 1, 1}}, {}, s, [](const std::vector<Tensor> &in, const Tensor &) {
                 Tensor r(in[0].size());
                 for (size_t i = 0; i < r.size(); i++) r[i] = in[0][i] - in[1][(i / 20) % 3];
                 return r;
               }});
  // One bias per channel of s, read from the coefficient offset and indexed like the broadcast
  // above.
  v.push_back({"bias add per channel", DYNAMIC_LAYER_BIASADD, biasadd_record(), Words().append(in1).dword(0x1000), {s},
               {1.0f, -2.0f, 0.5f}, s, [](const std::vector<Tensor> &in, const Tensor &k) {
                 Tensor r(in[0].size());
                 for (size_t i = 0; i < r.size(); i++) r[i] = in[0][i] + k[(i / 20) % 3];
                 return r;
               }});
  // Activation type 8, which the case labels absolute value; it needs no coefficient.
  v.push_back({"activation: absolute value", DYNAMIC_LAYER_ACTIVE, active_record(8), in1, {s}, {}, s,
               [](const std::vector<Tensor> &in, const Tensor &) { return each(in[0], [](float x) { return std::fabs(x); }); }});
  // ReLU runs as the parametric ReLU with a slope of 0 given by the layer.
  v.push_back({"activation: ReLU", DYNAMIC_LAYER_ACTIVE, active_record(2), in1, {s}, {}, s,
               [](const std::vector<Tensor> &in, const Tensor &) { return each(in[0], [](float x) { return x > 0 ? x : 0.0f; }); }});
  // The same ReLU over five extents, so the activation is checked beyond four dimensions.
  v.push_back({"activation: ReLU of 5 dims", DYNAMIC_LAYER_ACTIVE, active_record(2), in1, {{1, 2, 3, 4, 5}}, {},
               {1, 2, 3, 4, 5},
               [](const std::vector<Tensor> &in, const Tensor &) { return each(in[0], [](float x) { return x > 0 ? x : 0.0f; }); }});
  // Per-channel coefficients of s: channel (i / 20) % 3.
  auto ch = [](size_t i) { return (i / 20) % 3; };
  // The layer passes no request to prepare the coefficients: the two
  // coefficients are the prepared a and b of y = (x + a) b.
  v.push_back({"batch normalisation: prepared coefficients", DYNAMIC_LAYER_BATCHNORM,
               record<batchnorm_param_t>([&](auto &r) {
                 r.bn_scale = 1.0f; r.eps = 1e-5f;
               }), Words().append(in1).dword(0x1000).dword(0x100c), {s},
               {0.5f, -1.0f, 2.0f, 4.0f, 0.25f, 1.0f}, s, [=](const std::vector<Tensor> &in, const Tensor &k) {
                 Tensor r(in[0].size());
                 for (size_t i = 0; i < r.size(); i++)
                   r[i] = (in[0][i] + k[ch(i)]) * k[3 + ch(i)];
                 // 1e-4 rather than the default, since (x + a) · b rounds twice in single
                 // precision.
                 return r;
               }, 1e-4});
  // Scale along axis 1 (the channel) with scale_flag set, so the second reference is a bias: y = x
  // · k[c] + k[3 + c], with the same 12-byte gap.
  v.push_back({"scale over the channel axis with a bias", DYNAMIC_LAYER_SCALE,
               record<scale_param_t>([](auto &r) {
                 r.shape_axis = 1; r.shape_axis_num = 1; r.scale_flag = 1;
               }), Words().append(in1).dword(0x1000).dword(0x100c), {s},
               {2.0f, -0.5f, 3.0f, 1.0f, 0.0f, -2.0f}, s, [=](const std::vector<Tensor> &in, const Tensor &k) {
                 Tensor r(in[0].size());
                 for (size_t i = 0; i < r.size(); i++) r[i] = in[0][i] * k[ch(i)] + k[3 + ch(i)];
                 return r;
               }});
  // No channel_shared flag, so the slopes come from the coefficient reference, one per channel.
  v.push_back({"PReLU with per-channel slopes", DYNAMIC_LAYER_PRELU, record<prelu_param_t>(), Words().append(in1).dword(0x1000),
               {s}, {0.1f, 0.2f, 0.3f}, s, [=](const std::vector<Tensor> &in, const Tensor &k) {
                 Tensor r(in[0].size());
                 for (size_t i = 0; i < r.size(); i++) r[i] = in[0][i] > 0 ? in[0][i] : in[0][i] * k[ch(i)];
                 return r;
               }});
  // With channel_shared set, the slope 0.25 comes from the record and no coefficient reference
  // follows the input.
  v.push_back({"PReLU with one shared slope", DYNAMIC_LAYER_PRELU, record<prelu_param_t>([](auto &r) {
      r.shared_slope = rec_f32_bits(0.25f); r.channel_shared = 1;
    }), in1, {s}, {}, s,
               [](const std::vector<Tensor> &in, const Tensor &) {
                 return each(in[0], [](float x) { return x > 0 ? x : 0.25f * x; });
               }});
  // Inline references: is_net_io 1, the id, one coefficient word (op 1).
  v.push_back({"eltwise weighted sum of three inputs (one of them twice)", DYNAMIC_LAYER_ELTWISE,
               record<eltwise_param_t>([](auto &r) { r.op = 1; r.input_num = 3; }),
               Words().word(1).word(1).word(bits(0.5f)).word(1).word(3).word(bits(2.0f)).word(1).word(1).word(bits(-1.0f)),
               {s, s}, {}, s, [](const std::vector<Tensor> &in, const Tensor &) {
                 return each2(in[0], in[1], [](float a, float b) { return 0.5f * a + 2.0f * b - a; });
               }});
  {
    // Eight inputs, the most the kernel takes.
    Words refs;
    // Triple i refers to net input 3 when i is odd and to net input 1 when i is even, with weight
    // i.
    for (int i = 0; i < 8; i++) refs.word(1).word(i % 2 ? 3 : 1).word(bits(float(i)));
    v.push_back({"eltwise weighted sum of eight inputs", DYNAMIC_LAYER_ELTWISE, record<eltwise_param_t>([](auto &r) {
        r.op = 1; r.input_num = 8;
      }), refs,
                 {s, s}, {}, s, [](const std::vector<Tensor> &in, const Tensor &) {
                   // Inputs 0, 2, 4, 6 weigh 12 in all; 1, 3, 5, 7 weigh 16.
                   return each2(in[0], in[1], [](float a, float b) { return 12.0f * a + 16.0f * b; });
                 }, 1e-5});
  }
  // With op 0 each input takes two words (is_net_io, id) and no weight word, as the four words
  // show.
  v.push_back({"eltwise product of two inputs, no coefficient words", DYNAMIC_LAYER_ELTWISE, record<eltwise_param_t>([](auto &r) {
      r.op = 0; r.input_num = 2;
    }),
               Words().word(1).word(1).word(1).word(3), {s, s}, {}, s,
               [](const std::vector<Tensor> &in, const Tensor &) { return each2(in[0], in[1], [](float a, float b) { return a * b; }); }});
  // norm_arg0 and norm_arg1 are given here as eps 1e-6 and 1.0; the reference normalises over the
  // channels (across false), without ReLU, with the three coefficients as per-channel scales.
  v.push_back({"normalize over the channels with a per-channel scale", DYNAMIC_LAYER_NORMALIZE,
               record<normalize_param_t>([&](auto &r) {
                 r.norm_arg0 = 1e-6f; r.norm_arg1 = 1.0f;
               }), Words().append(in1).dword(0x1000), {s}, {2.0f, 0.5f, -1.0f}, s,
               [](const std::vector<Tensor> &in, const Tensor &k) {
                 // The reference works on a four-extent tensor of s's shape, filled in the same
                 // element order as the input.
                 ref::conv::T4 x(2, 3, 4, 5);
                 for (size_t i = 0; i < in[0].size(); i++) x.v[i] = in[0][i];
                 const ref::conv::T4 r = ref::norm::normalize(x, false, 1e-6, {k[0], k[1], k[2]}, false);
                 return Tensor(r.v.begin(), r.v.end());
               }, 1e-4});
  // Band part over the last two extents, 5 rows by 6 columns in each of 2 matrices.
  v.push_back({"matrix band part: one below, two above the diagonal", DYNAMIC_LAYER_MATRIX_BAND_PART,
               record<matrix_band_part_param_t>([](auto &r) {
                 r.band_lower = 1; r.band_upper = 2;
               }), in1, {{2, 5, 6}}, {}, {2, 5, 6},
               [](const std::vector<Tensor> &in, const Tensor &) {
                 Tensor r(in[0].size());
                 for (size_t i = 0; i < r.size(); i++) {
                   // Row m and column n of element i; e.g. i = 13 gives m = 2, n = 1 (kept, m - n
                   // = 1), and i = 3 gives m = 0, n = 3 (zeroed, n - m = 3).
                   const int m = int(i / 6) % 5, n = int(i % 6);
                   r[i] = m - n <= 1 && n - m <= 2 ? in[0][i] : 0.0f;
                 }
                 return r;
               }});
  return v;
}

TEST(GlbEltwiseRuns, LayersAgainstTheirReferences) {
  // The cases are built once and rerun on each card that for_each_api_card yields.
  const std::vector<RunCase> cases = run_cases();
  for_each_api_card([&](host::Card &card) {
    for (const RunCase &c : cases) {
      SCOPED_TRACE(c.what);
      std::vector<Tensor> in;
      const uint64_t addrs[2] = {kIn, kIn2};
      for (size_t i = 0; i < c.inputs.size(); i++) {
        // Each input gets its own ramp (scale 0.5, offset -4 for the first; 0.75 and -3 for the
        // second), so swapping the operands would change the result.
        in.push_back(ramp(count_of(c.inputs[i]), 0.5f + 0.25f * i, -4.0f + i));
        card.write(addrs[i], in[i].data(), in[i].size() * 4);
      }
      // Coefficients go to kCoeff + 0x1000, the offset every case's coefficient reference names.
      if (!c.coeff.empty()) card.write(kCoeff + 0x1000, c.coeff.data(), c.coeff.size() * 4);
      const Tensor want = c.ref(in, c.coeff);
      // 16 bytes of 0xee past the expected output, rewritten every case, so a write beyond the
      // output is caught by the check after the run.
      const std::vector<uint8_t> canary(want.size() * 4 + 16, 0xee);
      card.write(kOut, canary.data(), canary.size());
      auto a = run_description(card, one_layer_net(c), run_of(c.inputs));
      ASSERT_TRUE(AnswerOk(card, a));
      const Tensor got = get<float>(card, kOut, want.size());
      for (size_t i = 0; i < want.size(); i++)
        ASSERT_NEAR(got[i], want[i], c.tol * std::max(1.0f, std::fabs(want[i]))) << "at " << i;
      EXPECT_EQ(card.read(kOut + want.size() * 4, 16), std::vector<uint8_t>(16, 0xee)) << "written past the output";
      // The expected shape record is the dimension count followed by the extents, read back from
      // kShapes.
      std::vector<uint32_t> shape_rec = {uint32_t(c.out_shape.size())};
      shape_rec.insert(shape_rec.end(), c.out_shape.begin(), c.out_shape.end());
      EXPECT_EQ(values_of<uint32_t>(card.read(kShapes, shape_rec.size() * 4)), shape_rec);
    }
  });
}

TEST(GlbEltwiseRuns, ConstantBinaryFeedsAnEltwiseBinaryThroughAnIntermediateTensor) {
  // Net input 1 x 1.5 into tensor 4 (neuron region, one consumer), then
  // tensor 4 + net input 1 into net output 2: 2.5 x.
  const std::vector<uint32_t> s = {3, 2, 5, 4};
  // Multiples of 0.5 between -6 and 8, so both 1.5x and the sum are exact in float and the result
  // can be compared with EXPECT_EQ.
  const Tensor in = ramp(count_of(s), 0.5f, -6.0f);
  // Tensor 4 lies in the neuron region at kBoundary + 0x2000; key(4, 1) gives it the one consumer,
  // the second group.
  const Group g1 = global_group({1}, {key(4, 1)},
                                layer(DYNAMIC_LAYER_CONST_BINARY, kFp32, const_binary_record(bits(1.5f), kMul),
                                      Words().append(net_io_ref(1)).append(neuron_ref(4, kBoundary + 0x2000))));
  // The second group consumes tensor 4 and net input 1 again, so one net input feeds two groups.
  const Group g2 = global_group({4, 1}, {},
                                layer(DYNAMIC_LAYER_ELTWISE_BINARY, kFp32, eltwise_binary_record(kAdd),
                                      Words().append(neuron_ref(4, 0)).append(net_io_ref(1)).append(net_io_ref(2))));
  const Words desc = description({1}, {2}, {g1, g2});
  for_each_api_card([&](host::Card &card) {
    card.write(kIn, in.data(), in.size() * 4);
    auto a = run_description(card, desc, run_of({s}));
    ASSERT_TRUE(AnswerOk(card, a));
    EXPECT_EQ(get<float>(card, kOut, in.size()), each(in, [](float x) { return x * 1.5f + x; }));
    // 20 bytes: dimension count 4 and the extents 3, 2, 5, 4.
    EXPECT_EQ(values_of<uint32_t>(card.read(kShapes, 20)), (std::vector<uint32_t>{4, 3, 2, 5, 4}));
  });
}

TEST(GlbEltwiseRuns, ConversionToEightBitsAndBackRoundsAndSaturates) {
  // Float -> signed 8 bits (tensor 4, 4N) -> float, over five dimensions
  // (folded into four for the engines): round half away from zero, saturate.
  const std::vector<uint32_t> s = {4, 3, 2, 5, 2};
  Tensor in(count_of(s));
  // Values 3.5k - 170 for k < 97, from -170 to 166. Odd k gives halves: k = 13 is -124.5, which
  // rounds away from zero to -125, and k = 1 is -166.5, which saturates to -128.
  for (size_t i = 0; i < in.size(); i++) in[i] = float(int(i % 97)) * 3.5f - 170.0f;
  // std::round rounds halves away from zero, the rounding the comment above asks of the layer.
  const Tensor want = each(in, [](float x) { return std::min(127.0f, std::max(-128.0f, std::round(x))); });
  // Float to 8 bits (code 0 to 2) into tensor 4 at kBoundary + 0x4000; the second group converts
  // back with an 8-bit data size.
  const Group to8 = global_group({1}, {key(4, 1)},
                                 layer(DYNAMIC_LAYER_DTYPE_CONVERT, kFp32, dtype_convert_record(0, 2),
                                       Words().append(net_io_ref(1)).append(neuron_ref(4, kBoundary + 0x4000))));
  const Group back = global_group({4}, {},
                                  layer(DYNAMIC_LAYER_DTYPE_CONVERT, 2, dtype_convert_record(2, 0),
                                        Words().append(neuron_ref(4, 0)).append(net_io_ref(2))));
  const Words desc = description({1}, {2}, {to8, back});
  for_each_api_card([&](host::Card &card) {
    card.write(kIn, in.data(), in.size() * 4);
    auto a = run_description(card, desc, run_of({s}));
    ASSERT_TRUE(AnswerOk(card, a));
    EXPECT_EQ(get<float>(card, kOut, want.size()), want);
    // Six words: five dimensions, then the extents; the output keeps the five-extent shape however
    // the engines folded it.
    EXPECT_EQ(values_of<uint32_t>(card.read(kShapes, 24)), (std::vector<uint32_t>{5, 4, 3, 2, 5, 2}));
  });
}

// A conversion to 8 bits writes its output 4N whatever its header's store
// modes say (here 1N): a net output the message converts from 4N (code 1)
// reaches the host right, 1N item after item; one the message would convert
// from 1N (code 2) is refused before the layer issues anything.
TEST(GlbEltwiseRuns, ConversionToEightBitsWritesFourItemsAWordWhateverItsHeader) {
  const std::vector<uint32_t> s = {5, 2, 3, 4};
  Tensor in(count_of(s));
  // Values 4.5k - 130 for k < 61, which cover halves and values past both 8-bit ends.
  for (size_t i = 0; i < in.size(); i++) in[i] = float(int(i % 61)) * 4.5f - 130.0f;
  std::vector<uint8_t> want(in.size());
  // Expected signed bytes stored as uint8 after rounding and saturating, laid 1N: one item after
  // another.
  for (size_t i = 0; i < in.size(); i++) want[i] = uint8_t(int8_t(std::min(127.0f, std::max(-128.0f, std::round(in[i])))));
  // The last two layer arguments are the input and output store modes; 0, 0 is the 1N header the
  // comment above speaks of.
  const Words desc = description({1}, {2}, {global_group({1}, {}, layer(DYNAMIC_LAYER_DTYPE_CONVERT, kFp32,
                                                                         dtype_convert_record(0, 2),
                                                                         Words().append(net_io_ref(1)).append(net_io_ref(2)),
                                                                         0, 0))});
  // Work area handed to the output together with the conversion code.
  constexpr uint64_t kWorkOut = kOut + 0x100000;
  for_each_api_card([&](host::Card &card) {
    for (uint32_t code : {1u, 2u}) {
      SCOPED_TRACE("conversion code " + std::to_string(code));
      card.write(kIn, in.data(), in.size() * 4);
      // Pre-fills four bytes per element plus 64, so the refused run can be shown to leave a
      // region wider than any layout of the output untouched.
      card.write(kOut, std::vector<uint8_t>(want.size() * 4 + 64, 0xee).data(), want.size() * 4 + 64);
      NetRun r = run_of({s});
      r.outputs = {IoOutput{kOut, kWorkOut, code}};
      // The console mark limits the message search to this run's output.
      const size_t seen = card.console().size();
      auto a = run_description(card, desc, r);
      if (code == 1) {
        ASSERT_TRUE(AnswerOk(card, a));
        EXPECT_EQ(card.read(kOut, want.size()), want);
      } else {
        // Code 2 is expected to fail with answer 1009 and the message naming tensor 2's 4N store
        // mode.
        ASSERT_TRUE(AnswerOk(card, a, 1009u));
        EXPECT_NE(card.console().substr(seen).find("writes tensor 2 in store mode 0 (4N), must be 1N"), std::string::npos)
            << card.console().substr(seen);
        // The whole pre-filled region is unchanged, since the refusal comes before the layer
        // issues anything.
        EXPECT_EQ(card.read(kOut, want.size() * 4 + 64), std::vector<uint8_t>(want.size() * 4 + 64, 0xee));
      }
    }
  });
}

TEST(GlbEltwiseRuns, LookupTableOfOneBytePerIndexAndAnEmptyInput) {
  // Indices one byte each (1N), a coefficient table of 256 floats; the
  // output registers the record's dtype over the input's shape.
  const std::vector<uint32_t> s = {2, 3, 5};
  std::vector<uint8_t> idx(count_of(s));
  // Indices 13i mod 128, so they reach only the lower half of the 256-entry table.
  for (size_t i = 0; i < idx.size(); i++) idx[i] = uint8_t((i * 13) % 128);
  Tensor table(256);
  // Entry i holds 0.5i - 7; want picks the entry each index names.
  for (size_t i = 0; i < table.size(); i++) table[i] = float(i) * 0.5f - 7.0f;
  Tensor want(idx.size());
  for (size_t i = 0; i < idx.size(); i++) want[i] = table[idx[i]];
  // Table from the coefficients, with lut_opt set and a float output dtype; the output registers
  // that dtype over the input's shape.
  const Record rec = record<lut_param_t>([&](auto &r) { r.table_is_coeff = 1; r.lut_opt = 1; r.out_dtype = kFp32; });
  // The description is a lambda so the empty-input run below can reuse it with the same record.
  auto desc = [&](const Record &r) {
    return description({1}, {2}, {global_group({1}, {}, layer(DYNAMIC_LAYER_LUT, 2, r,
                                                             Words().append(net_io_ref(1)).dword(0x1000)
                                                                 .append(net_io_ref(2))))});
  };
  for_each_api_card([&](host::Card &card) {
    // One byte per index, in the order the indices were made.
    card.write(kIn, idx.data(), idx.size());
    card.write(kCoeff + 0x1000, table.data(), table.size() * 4);
    NetRun run = run_of({s});
    // Input dtype 2, so the indices are read as one-byte values rather than floats.
    run.inputs[0].dtype = 2;
    auto a = run_description(card, desc(rec), run);
    ASSERT_TRUE(AnswerOk(card, a));
    EXPECT_EQ(get<float>(card, kOut, want.size()), want);
    // Three dimensions then 2, 3, 5: the input's shape, unchanged.
    EXPECT_EQ(values_of<uint32_t>(card.read(kShapes, 16)), (std::vector<uint32_t>{3, 2, 3, 5}));
  });
  // An empty input issues nothing and registers its empty shape.
  auto card = deferred_card(Backend::Native, 2);
  // A zero extent gives count_of 0, so no input bytes are written; only the registered shape {2,
  // 0, 5} is checked.
  NetRun run = run_of({{2, 0, 5}});
  run.inputs[0].dtype = 2;
  auto a = run_description(*card, desc(rec), run);
  ASSERT_TRUE(AnswerOk(*card, a));
  EXPECT_EQ(values_of<uint32_t>(card->read(kShapes, 16)), (std::vector<uint32_t>{3, 2, 0, 5}));
}

TEST(GlbEltwiseRuns, EightBitResidualSumTakesItsScalesFromTheStream) {
  // Two signed 8-bit inputs, four items in one 4N word-batch: A x 100 >> 6
  // plus B x 57 >> 5 (16-bit intermediates), ReLU. The scales are the inline
  // references' coefficient words, the signs and shifts the record's
  // per-input bytes.
  const std::vector<uint32_t> s = {4, 3, 2, 5};
  const size_t bytes = count_of(s);
  std::vector<uint8_t> a(bytes), b(bytes), want(bytes);
  // Byte values wrap modulo 256, so they cover both signs once read as int8.
  for (size_t i = 0; i < bytes; i++) a[i] = uint8_t(i * 71 + 5), b[i] = uint8_t(i * 43 + 200);
  // Adds half of the divisor and shifts arithmetically, so halves round upward: (500 + 32) >> 6 =
  // 8. sh must be at least 1.
  auto rshift_round = [](int64_t v, int sh) { return (v + (int64_t{1} << (sh - 1))) >> sh; };
  auto sat = [](int64_t v, int64_t lo, int64_t hi) { return v < lo ? lo : v > hi ? hi : v; };
  // Trace of i = 0: a = 5 gives 500, rounded >> 6 to 8. b = 200 reads as -56, and 8·32 - 56·57 =
  // -2936, (-2936 + 16) >> 5 = -92, which ReLU makes 0.
  for (size_t i = 0; i < bytes; i++) {
    int64_t t = sat(rshift_round(int64_t(int8_t(a[i])) * 100, 6), -32768, 32767);
    // t · 32 lifts A's term back over B's shift of 5, so both terms are summed at the same scale
    // before the second rounding.
    t = sat(rshift_round(t * 32 + int64_t(int8_t(b[i])) * 57, 5), -32768, 32767);
    want[i] = uint8_t(sat(std::max<int64_t>(t, 0), 0, 255));
  }
  const Record rec = record<eltwise_param_t>([](auto &r) {
    // fix8b_in_a holds the two inputs' sign bytes (1 signed), fix8b_in_b their right shifts 6 and
    // 5; op 1 with eltwise_flag selects the 8-bit residual sum.
    r.op = 1; r.input_num = 2; r.eltwise_flag = 1; r.fix8b_in_a[0] = 1; r.fix8b_in_a[1] = 1; r.fix8b_in_b[0] = 6;
    r.fix8b_in_b[1] = 5;
  });
  // Inline triples (is_net_io, id, scale): net input 1 with 100 and net input 3 with 57, as
  // integer scale words rather than float bits.
  const Words refs = Words().word(1).word(1).word(100).word(1).word(3).word(57).append(net_io_ref(2));
  const Words desc = description({1, 3}, {2}, {global_group({1, 3}, {}, layer(DYNAMIC_LAYER_ELTWISE, 2, rec, refs))});
  for_each_api_card([&](host::Card &card) {
    card.write(kIn, a.data(), a.size());
    card.write(kIn2, b.data(), b.size());
    NetRun run = run_of({s, s});
    // Both inputs 8-bit, so the bytes written above are read as they stand.
    run.inputs[0].dtype = run.inputs[1].dtype = 2;
    auto r = run_description(card, desc, run);
    ASSERT_TRUE(AnswerOk(card, r));
    EXPECT_EQ(card.read(kOut, want.size()), want);
  });
}

TEST(GlbEltwiseRuns, EightBitSumOfInputsLaidApartIsRefusedAndOfInputsLaidAlikeServed) {
  // Net input 1 read from its 4N copy (four items a word); tensor 4 = net
  // input 3 + 0 by a constant add whose header lays it 1N or 4N; then the
  // residual sum of net input 1 and tensor 4 in 4N. Four items: the 1N and
  // 4N tensors are as many bytes, their items at other places: the sum's
  // kernel takes both inputs' items at the same places, so a 1N tensor 4 is
  // refused before the sum issues anything (net output as it was).
  const std::vector<uint32_t> s = {4, 3, 2, 5};
  const size_t bytes = count_of(s);
  std::vector<uint8_t> a(bytes), b(bytes);
  // Distinct byte patterns for A and B, so reading one input's items at the other's places would
  // change the sum.
  for (size_t i = 0; i < bytes; i++) a[i] = uint8_t(i * 7 % 50), b[i] = uint8_t(i * 5 % 40);
  // Store-mode codes, as the per-channel test names them: 0 lays a tensor 1N, 2 lays it 4N.
  const uint32_t k1N = 0, k4N = 2;
  for (uint32_t t_mode : {k1N, k4N}) {
    SCOPED_TRACE(t_mode == k1N ? "tensor 4 laid 1N" : "tensor 4 laid 4N");
    // Constant 0 added with scale byte 1 and the sign byte set, so tensor 4 holds net input 3's
    // values and only its layout follows t_mode.
    const Record add0 = record<const_binary_param_t>(const_binary_record(bits(0.0f), kAdd), [](auto &r) {
      r.fix8b_opt[0] = 1;
      r.fix8b_opt[4] = 1;
    });
    // The header's store modes are t_mode for both input and output, so tensor 4 lies 1N or 4N as
    // the case asks.
    const Group g1 = global_group({3}, {key(4, 1)},
                                  layer(DYNAMIC_LAYER_CONST_BINARY, 2, add0,
                                        Words().append(net_io_ref(3)).append(neuron_ref(4, kBoundary + 0x2000)),
                                        t_mode, t_mode));
    const Record sum = record<eltwise_param_t>([](auto &r) {
      r.op = 1; r.input_num = 2; r.eltwise_flag = 1; r.fix8b_in_a[0] = 1; r.fix8b_in_a[1] = 1; r.fix8b_in_b[0] = 6;
      r.fix8b_in_b[1] = 5;
    });
    // The second reference starts with 0 (not a net input), names tensor 4 and takes scale 57; a
    // dword follows it before the output reference.
    const Words refs = Words().word(1).word(1).word(100).word(0).word(4).word(57).dword(0).append(net_io_ref(2));
    // The sum's header lays input and output 4N, so a 1N tensor 4 disagrees with the layout the
    // kernel reads.
    const Group g2 = global_group({1, 4}, {}, layer(DYNAMIC_LAYER_ELTWISE, 2, sum, refs, k4N, k4N));
    const Words desc = description({1, 3}, {2}, {g1, g2});
    for_each_api_card([&](host::Card &card) {
      card.write(kIn, a.data(), a.size());
      card.write(kIn2, b.data(), b.size());
      const std::vector<uint8_t> canary(bytes, 0xee);
      card.write(kOut, canary.data(), canary.size());
      // The message is built by hand here so that each input can carry its own 4N copy address,
      // which run_of does not set.
      card.write(kDesc, desc.raw().data(), desc.raw().size());
      RunMessage m;
      m.description_addr = kDesc;
      // Word count rounded up, e.g. 10 bytes give 3 words.
      m.description_words = uint32_t((desc.size_bytes() + 3) / 4);
      m.has_4n_addr = true;
      // (Net input 3 read 4N from its copy, 1N as the host gives it.)
      m.inputs = {IoInput{kIn, kIn + 0x80000, 2, s, 0}, IoInput{kIn2, t_mode == k4N ? kIn2 + 0x80000 : 0, 2, s, 0}};
      m.outputs = {IoOutput{kOut, 0, 0}};
      m.return_shape = 1;
      m.shape_addr = kShapes, m.addr_boundary = kBoundary, m.neuron_base = kNeuron, m.coeff_base = kCoeff;
      const size_t seen = card.console().size();
      // Sent directly as API 111 with the payload built from the message above.
      auto r = card.send(111, run_payload(m));
      if (t_mode == k1N) {
        EXPECT_TRUE(AnswerOk(card, r, 1009u));
        EXPECT_NE(card.console().substr(seen).find("eltwise: input 4 lies 1 items a word, an earlier input 4"),
                  std::string::npos)
            << card.console().substr(seen);
        // The refused run leaves every output byte as the canary.
        EXPECT_EQ(card.read(kOut, bytes), canary);
      } else {
        ASSERT_TRUE(AnswerOk(card, r)) << card.console().substr(seen);
        // Four items 4N: item n's element e at byte 4 e + n, the residual
        // sum A x 100 >> 6 plus B x 57 >> 5 (16-bit intermediates), ReLU.
        auto rshift_round = [](int64_t v, int sh) { return (v + (int64_t{1} << (sh - 1))) >> sh; };
        auto sat = [](int64_t v, int64_t lo, int64_t hi) { return v < lo ? lo : v > hi ? hi : v; };
        std::vector<uint8_t> want(bytes);
        // 120 bytes over four items make 30 elements an item.
        const size_t chw = bytes / 4;
        for (size_t n = 0; n < 4; n++)
          for (size_t e = 0; e < chw; e++) {
            const size_t i = n * chw + e;
            int64_t t = sat(rshift_round(int64_t(int8_t(a[i])) * 100, 6), -32768, 32767);
            t = sat(rshift_round(t * 32 + int64_t(int8_t(b[i])) * 57, 5), -32768, 32767);
            // Output laid 4N: item n's element e lands at byte 4e + n, e.g. item 1, element 0
            // (input index 30) at byte 1.
            want[e * 4 + n] = uint8_t(sat(std::max<int64_t>(t, 0), 0, 255));
          }
        EXPECT_EQ(card.read(kOut, bytes), want);
      }
    });
  }
}

TEST(GlbEltwiseRuns, EightBitBinaryOperationsAgainstTheIntegerReference) {
  // Eight items in two 4N word-batches; element-wise layers keep the layout,
  // so each output byte is the reference of the input bytes at its place.
  namespace fr = ref::fix8b;
  const std::vector<uint32_t> s = {8, 3, 2, 7};
  // 8·3·2·7 = 336 bytes: two 4N word-batches of 168 bytes each.
  const size_t bytes = count_of(s);
  std::vector<uint8_t> a(bytes), b(bytes);
  // The same wrapping patterns as the residual sum, so A and B differ at every place.
  for (size_t i = 0; i < bytes; i++) a[i] = uint8_t(i * 71 + 5), b[i] = uint8_t(i * 43 + 200);
  auto f32_bits = [](float f) {
    uint32_t v;
    std::memcpy(&v, &f, 4);
    return v;
  };
  // Const binary option bytes 16..20: scale, -, right shift, -, A signed.
  auto const_rec = [&](float value, uint32_t op, uint8_t const_is_left, uint8_t relu, uint8_t scale, uint8_t shift,
                       uint8_t sign) {
    return record<const_binary_param_t>(const_binary_record(f32_bits(value), op, const_is_left, relu), [&](auto &r) {
      r.fix8b_opt[0] = scale;
      r.fix8b_opt[2] = shift;
      r.fix8b_opt[4] = sign;
    });
  };
  // Eltwise binary bytes 12..17: scales, right shifts, type codes (0 u8, 1 i8).
  auto elt_rec = [](uint32_t op, uint8_t relu, uint8_t sa, uint8_t sb, uint8_t ra, uint8_t rb, uint8_t ta,
                    uint8_t tb) {
    return record<eltwise_binary_param_t>(eltwise_binary_record(op, 0, 0, relu), [&](auto &r) {
      r.u.glb.fix8b_opt[0] = sa;
      r.u.glb.fix8b_opt[1] = sb;
      r.u.glb.fix8b_opt[2] = ra;
      r.u.glb.fix8b_opt[3] = rb;
      r.u.glb.operand_type[0] = ta;
      r.u.glb.operand_type[1] = tb;
    });
  };
  struct Case {
    const char *what;
    uint32_t type;
    Record rec;
    // Integer reference parameters, passed to fr::binary for every byte.
    fr::Binary ref;
  };
  // Further operation codes, named by the comparison and minimum they select.
  const uint32_t kLt = 10003, kMin = 10000;
  // The float constant reaches the reference as an integer: -30.7 appears there as -30, and 3e38
  // and -infinity as INT32_MAX and INT32_MIN.
  const Case cases[] = {
      {"constant add with ReLU", DYNAMIC_LAYER_CONST_BINARY, const_rec(40.0f, kAdd, 0, 1, 3, 0, 1),
       {int(kAdd), 3, 0, 1, 0, true, true, true, true, 40, false, true}},
      {"constant on the left minus an unsigned tensor, shifted", DYNAMIC_LAYER_CONST_BINARY,
       const_rec(-30.7f, kSub, 1, 0, 5, 2, 0), {int(kSub), 5, 2, 1, 0, false, true, true, true, -30, true, false}},
      {"constant comparison", DYNAMIC_LAYER_CONST_BINARY, const_rec(20.0f, kLt, 0, 0, 1, 3, 1),
       {int(kLt), 1, 0, 1, 0, true, true, true, true, 20, false, false}},
      {"signed minus unsigned, rescaled", DYNAMIC_LAYER_ELTWISE_BINARY, elt_rec(kSub, 0, 3, 2, 1, 0, 1, 0),
       {int(kSub), 3, 1, 2, 0, true, false, true, false, 0, false, false}},
      {"unsigned maximum with ReLU", DYNAMIC_LAYER_ELTWISE_BINARY, elt_rec(kMax, 1, 1, 4, 0, 2, 0, 0),
       {int(kMax), 1, 0, 4, 2, false, false, false, false, 0, false, true}},
      // Constants no int32 holds saturate to its ends.
      {"constant maximum with 3e38", DYNAMIC_LAYER_CONST_BINARY, const_rec(3e38f, kMax, 0, 0, 1, 0, 1),
       {int(kMax), 1, 0, 1, 0, true, true, true, true, INT32_MAX, false, false}},
      {"constant minimum with -infinity", DYNAMIC_LAYER_CONST_BINARY,
       const_rec(-std::numeric_limits<float>::infinity(), kMin, 0, 0, 1, 0, 1),
       {int(kMin), 1, 0, 1, 0, true, true, true, true, INT32_MIN, false, false}},
  };
  for_each_api_card([&](host::Card &card) {
    // The inputs are written once per card and each case reads the same bytes.
    card.write(kIn, a.data(), a.size());
    card.write(kIn2, b.data(), b.size());
    for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      // Only the eltwise binary reads B from net input 3; the constant cases have one input.
      const bool two = c.type == DYNAMIC_LAYER_ELTWISE_BINARY;
      Words refs = net_io_ref(1);
      if (two) refs.append(net_io_ref(3));
      refs.append(net_io_ref(2));
      const std::vector<uint32_t> ins = two ? std::vector<uint32_t>{1, 3} : std::vector<uint32_t>{1};
      const Words desc = description(ins, {2}, {global_group(ins, {}, layer(c.type, 2, c.rec, refs))});
      NetRun run = run_of(two ? std::vector<std::vector<uint32_t>>{s, s} : std::vector<std::vector<uint32_t>>{s});
      // Every input is marked 8-bit so the layer's data size and the inputs' dtype agree.
      for (IoInput &in : run.inputs) in.dtype = 2;
      auto r = run_description(card, desc, run);
      ASSERT_TRUE(AnswerOk(card, r));
      const std::vector<uint8_t> got = card.read(kOut, bytes);
      size_t bad = 0;
      // Element-wise layers keep the layout, so byte i of the output depends only on byte i of
      // each input.
      for (size_t i = 0; i < bytes; i++) {
        const uint8_t want = fr::binary(c.ref, a[i], b[i]);
        // bad counts every mismatch while only the first five are reported, which keeps a wholly
        // wrong layer from flooding the log.
        if (got[i] != want && bad++ < 5) ADD_FAILURE() << "byte " << i << ": " << int(got[i]) << " want " << int(want);
      }
      EXPECT_EQ(bad, 0u);
    }
  });
}

TEST(GlbEltwiseRuns, EightBitMultiplyShiftAndArithmeticShiftAgainstTheIntegerReference) {
  // Eight 4N items; both layers are element-wise, so each byte is checked at
  // its place (the per-element shift amounts share the layout).
  namespace fr = ref::fix8b;
  // 240 bytes: 8 items, two 4N word-batches.
  const std::vector<uint32_t> s = {8, 5, 2, 3};
  const size_t bytes = count_of(s);
  std::vector<uint8_t> a(bytes), amounts(bytes);
  // Shift amounts (7i mod 11) - 5, from -5 to 5, kept as bytes and read back as int8.
  for (size_t i = 0; i < bytes; i++) a[i] = uint8_t(i * 71 + 5), amounts[i] = uint8_t(int(i * 7 % 11) - 5);
  struct Case {
    const char *what;
    uint32_t type;
    Record rec;
    std::function<uint8_t(size_t)> ref;
  };
  // Multiply-shift record: multiplier word 1, right shift word 2, input sign
  // byte 12, flag byte 13 (the multiplier is unsigned).
  auto mulshift = [&](int multiplier, int rshift, bool si, int flag) {
    // A signed input with flag other than 1 goes through a 16-bit intermediate and ends unsigned
    // (the clamp at 0). Flag 1 keeps a signed input signed, and caps an unsigned input at 127.
    return [=](size_t i) {
      const bool intermediate = si && flag != 1, out_signed = !intermediate && si;
      fr::i64 v = fr::rshift_round(fr::value8(a[i], si) * multiplier, rshift);
      if (intermediate) v = fr::sat(v, 16, true);
      v = fr::sat(v, 8, out_signed);
      if (!si && flag == 1 && v > 127) v = 127;
      return fr::byte_of(v);
    };
  };
  // Arithmetic shift record: input sign, shift kind, value, mode (0 constant,
  // 2 per element).
  auto shift = [&](int kind, int value, int mode, bool sign) {
    // Per-element mode (2) reads the signed amount byte at i, otherwise the record's value. Kind 0
    // shifts by g, kind 1 by -g, kind 2 by 1 - g and then rounds right by 1; e.g. g = 3 gives -2
    // under kind 2.
    return [=](size_t i) {
      const int g = mode == 2 ? int(int8_t(amounts[i])) : value;
      const int amount = kind == 0 ? g : kind == 1 ? -g : 1 - g;
      const fr::i64 v = fr::sat(fr::shift_by(fr::value8(a[i], sign), amount), 16, true);
      return fr::byte_of(fr::sat(fr::rshift_round(v, kind == 2 ? 1 : 0), 8, sign));
    };
  };
  // Each case names its layer, its record and a per-byte reference built from the lambdas above.
  const Case cases[] = {
      {"multiply-shift, signed input, direct", DYNAMIC_LAYER_MULSHIFT,
       record<mulshift_param_t>([](auto &r) {
         r.multiplier = 77; r.shift = 5; r.fix8b_opt[0] = 1; r.fix8b_opt[1] = 1;
       }), mulshift(77, 5, true, 1)},
      {"multiply-shift, unsigned, at most 127", DYNAMIC_LAYER_MULSHIFT,
       record<mulshift_param_t>([](auto &r) {
         r.multiplier = 200; r.shift = 6; r.fix8b_opt[0] = 0; r.fix8b_opt[1] = 1;
       }), mulshift(200, 6, false, 1)},
      {"multiply-shift, signed through int16, clamped at 0", DYNAMIC_LAYER_MULSHIFT,
       record<mulshift_param_t>([](auto &r) {
         r.multiplier = 90; r.shift = 4; r.fix8b_opt[0] = 1; r.fix8b_opt[1] = 0;
       }), mulshift(90, 4, true, 0)},
      {"shift left by a constant 2", DYNAMIC_LAYER_ARITH_SHIFT, record<arith_shift_param_t>([](auto &r) {
          r.shift_arg0 = 1; r.shift_arg1 = 0; r.shift_arg2 = 2; r.shift_mode = 0;
        }),
       shift(0, 2, 0, true)},
      {"rounding shift by per-element amounts, unsigned", DYNAMIC_LAYER_ARITH_SHIFT,
       record<arith_shift_param_t>([](auto &r) {
         r.shift_arg0 = 0; r.shift_arg1 = 2; r.shift_arg2 = 0; r.shift_mode = 2;
       }), shift(2, 0, 2, false)},
  };
  for_each_api_card([&](host::Card &card) {
    card.write(kIn, a.data(), a.size());
    // The amount bytes sit at coefficient offset 0x1000; only the arithmetic-shift cases reference
    // them.
    card.write(kCoeff + 0x1000, amounts.data(), amounts.size());
    for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      Words refs = net_io_ref(1);
      if (c.type == DYNAMIC_LAYER_ARITH_SHIFT) refs.append(coeff_ref(0x1000));
      refs.append(net_io_ref(2));
      const Words desc =
          description({1}, {2}, {global_group({1}, {}, layer(c.type, 2, c.rec, refs.words(), 2, 2))});
      NetRun run = run_of({s});
      run.inputs[0].dtype = 2;
      auto r = run_description(card, desc, run);
      ASSERT_TRUE(AnswerOk(card, r));
      const std::vector<uint8_t> got = card.read(kOut, bytes);
      size_t bad = 0;
      for (size_t i = 0; i < bytes; i++) {
        const uint8_t want = c.ref(i);
        if (got[i] != want && bad++ < 5) ADD_FAILURE() << "byte " << i << ": " << int(got[i]) << " want " << int(want);
      }
      EXPECT_EQ(bad, 0u);
    }
  });
}

// ---- 8-bit binaries with a 16-bit blob ----

// One operand of the 8-bit binary layers is a 16-bit blob (type code 2, a
// 16-bit tensor stored 2N), the other 8-bit data (4N): the element-wise and
// broadcast layers compute them together, the 8-bit operand taking its own
// scale, shift and sign wherever it stands, into an 8-bit 4N output.
struct BlobCase {
  // Label used by SCOPED_TRACE.
  const char *what;
  uint32_t type;  // eltwise or broadcast binary
  // Shapes of A (net input 1) and B (net input 3); a broadcast case gives one of them extents of
  // 1.
  std::vector<uint32_t> a, b;
  // Type code of each operand: 0 unsigned bytes, 1 signed bytes, 2 the 16-bit blob.
  uint8_t a_code, b_code;
  uint32_t op;
  // Scale and right shift of the 8-bit operand, whichever side it stands on, and the ReLU flag.
  uint8_t scale, shift, relu;
};

// Blob values: small ones (some equal to rescaled bytes) and now and then
// the ends of the 16-bit range.
std::vector<int16_t> blob_values(size_t n) {
  // The first test wins: i = 5 gives 32767 and i = 7 gives -32768; any other i gives (37i + 11)
  // mod 301 - 150, in [-150, 150].
  std::vector<int16_t> v(n);
  for (size_t i = 0; i < n; i++)
    v[i] = i % 97 == 5 ? int16_t(32767) : i % 89 == 7 ? int16_t(-32768) : int16_t(int((i * 37 + 11) % 301) - 150);
  return v;
}

// The record of a case: the 8-bit operand's scale and shift in its own
// fields, the blob's fields odd values nothing reads.
Record blob_record(const BlobCase &c) {
  // The blob's side is read from a_code alone; the 8-bit operand's scale and shift go to the other
  // side's fields.
  const bool a_blob = c.a_code == 2;
  const uint8_t sa = a_blob ? 99 : c.scale, sb = a_blob ? c.scale : 99;
  const uint8_t ra = a_blob ? 7 : c.shift, rb = a_blob ? c.shift : 7;
  // The eltwise record takes ReLU as a constructor argument and its 8-bit fields in the glb
  // member; the broadcast record takes if_relu and the same fields directly.
  if (c.type == DYNAMIC_LAYER_ELTWISE_BINARY)
    return record<eltwise_binary_param_t>(eltwise_binary_record(c.op, 0, 0, c.relu), [&](auto &r) {
      r.u.glb.fix8b_opt[0] = sa, r.u.glb.fix8b_opt[1] = sb, r.u.glb.fix8b_opt[2] = ra, r.u.glb.fix8b_opt[3] = rb;
      r.u.glb.operand_type[0] = c.a_code, r.u.glb.operand_type[1] = c.b_code;
    });
  return record<broadcast_binary_param_t>(broadcast_binary_record(c.op, false, {}, false, {}, 0), [&](auto &r) {
    r.if_relu = c.relu;
    r.fix8b_opt[0] = sa, r.fix8b_opt[1] = sb, r.fix8b_opt[2] = ra, r.fix8b_opt[3] = rb;
    r.operand_type[0] = c.a_code, r.operand_type[1] = c.b_code;
  });
}

// Runs a case from net inputs 1 (A) and 3 (B), each of the type its code
// names, into net output 2, 64 guard bytes after its 4N bytes.
std::optional<host::Answer> run_blob(host::Card &card, const BlobCase &c, const std::vector<uint32_t> &out,
                                     uint32_t a_dtype, uint32_t b_dtype, uint32_t in_mode = 2, uint32_t out_mode = 2) {
  // A, then B, then the output, matching the order both layers read their references.
  const Words refs = Words().append(net_io_ref(1)).append(net_io_ref(3)).append(net_io_ref(2));
  const Words desc =
      description({1, 3}, {2}, {global_group({1, 3}, {}, layer(c.type, 2, blob_record(c), refs.words(), in_mode, out_mode))});
  NetRun run = run_of({c.a, c.b});
  run.inputs[0].dtype = a_dtype, run.inputs[1].dtype = b_dtype;
  // Batch view of the output shape, used to size its 4N bytes.
  const ref::BatchView o = ref::batch_view(std::vector<int>(out.begin(), out.end()));
  const size_t out_bytes = ref::stored_bytes(o.n, o.len, 1, ref::kStore4N);
  // The guard covers the 4N output bytes plus 64, so a write past the output is detectable.
  card.write(kOut, std::vector<uint8_t>(out_bytes + 64, 0xee).data(), out_bytes + 64);
  return run_description(card, desc, run);
}

TEST(GlbEltwiseRuns, EightBitBinaryWithASixteenBitBlobAgainstTheIntegerReference) {
  namespace fr = ref::fix8b;
  constexpr uint32_t kE = DYNAMIC_LAYER_ELTWISE_BINARY, kB = DYNAMIC_LAYER_BROADCAST_BINARY;
  constexpr uint32_t kMin = 10000, kGe = 10002, kEq = 10005;
  const std::vector<BlobCase> cases = {
      {"blob A plus signed B, scale 1 (the regression's case)", kE, {4, 3, 4, 5}, {4, 3, 4, 5}, 2, 1, kAdd, 1, 0, 0},
      {"blob first minus signed bytes, rescaled and shifted", kE, {6, 3, 5, 7}, {6, 3, 5, 7}, 2, 1, kSub, 5, 3, 0},
      {"unsigned bytes plus the blob with ReLU, 70 channels", kE, {5, 70, 2, 3}, {5, 70, 2, 3}, 0, 2, kAdd, 7, 2, 1},
      {"bytes greater or equal the blob: 1 or 0, no shift", kE, {5, 3, 4, 5}, {5, 3, 4, 5}, 1, 2, kGe, 9, 3, 0},
      {"blob equal to the bytes, rows cut into sections", kE, {6, 2, 130, 130}, {6, 2, 130, 130}, 2, 1, kEq, 1, 0, 0},
      {"blob minimum, first", kE, {3, 4, 3, 5}, {3, 4, 3, 5}, 2, 0, kMin, 3, 1, 0},
      {"bytes times the blob, shifted", kE, {7, 3, 4, 5}, {7, 3, 4, 5}, 1, 2, kMul, 1, 6, 0},
      {"bytes times the blob, many slices", kE, {9, 2, 130, 130}, {9, 2, 130, 130}, 1, 2, kMul, 1, 4, 0},
      {"broadcast blob over items and rows", kB, {6, 3, 4, 5}, {1, 3, 1, 5}, 1, 2, kSub, 3, 1, 0},
      {"broadcast bytes over channels, blob first", kB, {5, 70, 3, 4}, {5, 1, 3, 4}, 2, 1, kMin, 4, 0, 0},
      {"broadcast blob over channels with ReLU", kB, {5, 70, 3, 4}, {5, 1, 3, 4}, 1, 2, kAdd, 4, 2, 1},
      {"broadcast blob over items, many slices", kB, {9, 2, 130, 130}, {1, 2, 130, 130}, 1, 2, kAdd, 3, 2, 0},
  };
  for_eager_and_api_cards([&](host::Card &card) {
    for (const BlobCase &c : cases) {
      SCOPED_TRACE(c.what);
      const bool a_blob = c.a_code == 2;
      // xs is the 8-bit operand's shape and ys the blob's, whichever side each stands on.
      const std::vector<uint32_t> &xs = a_blob ? c.b : c.a, &ys = a_blob ? c.a : c.b;
      std::vector<uint32_t> rs(4);
      // Result shape as the per-extent maximum, e.g. {6, 3, 4, 5} against {1, 3, 1, 5} gives {6,
      // 3, 4, 5}.
      for (size_t i = 0; i < 4; i++) rs[i] = std::max(c.a[i], c.b[i]);
      const ref::BatchView xv = ref::batch_view(std::vector<int>(xs.begin(), xs.end()));
      const ref::BatchView yv = ref::batch_view(std::vector<int>(ys.begin(), ys.end()));
      const ref::BatchView rv = ref::batch_view(std::vector<int>(rs.begin(), rs.end()));
      std::vector<uint8_t> x(xv.n * xv.len);
      for (size_t i = 0; i < x.size(); i++) x[i] = uint8_t(i * 71 + 5);
      const std::vector<int16_t> y = blob_values(yv.n * yv.len);
      std::vector<uint8_t> y_bytes(y.size() * 2);
      std::memcpy(y_bytes.data(), y.data(), y_bytes.size());
      // The bytes laid 4N and the blob laid 2N, with padding byte 0x5a, as the layers expect them
      // in memory.
      const std::vector<uint8_t> x4 = ref::to_stored(x, xv.n, xv.len, 1, ref::kStore4N, uint8_t(0x5a));
      const std::vector<uint8_t> y2 = ref::to_stored(y_bytes, yv.n, yv.len, 2, ref::kStore2N, uint8_t(0x5a));
      // Each operand goes to the slot of its side: net input 1 (kIn) for A, net input 3 (kIn2) for
      // B.
      card.write(a_blob ? kIn : kIn2, y2.data(), y2.size());
      card.write(a_blob ? kIn2 : kIn, x4.data(), x4.size());
      // Input dtype 1 for the blob's tensor and 2 for the byte tensor, the pairing the refusal
      // cases check against the codes.
      const auto r = run_blob(card, c, rs, a_blob ? 1 : 2, a_blob ? 2 : 1);
      const ::testing::AssertionResult ok = AnswerOk(card, r);
      EXPECT_TRUE(ok);
      // A failed answer skips the output check but lets the remaining cases run.
      if (!ok) continue;
      const size_t out_bytes = ref::stored_bytes(rv.n, rv.len, 1, ref::kStore4N);
      // The 4N output is unpacked to item-major bytes so it can be indexed by output position.
      const std::vector<uint8_t> got = ref::from_stored(card.read(kOut, out_bytes), rv.n, rv.len, 1, ref::kStore4N);
      EXPECT_EQ(card.read(kOut + out_bytes, 64), std::vector<uint8_t>(64, 0xee)) << "written past the output";
      // Reference parameters from the case: the byte operand counts as signed when its code is 1,
      // and the last field records whether the blob is A.
      const fr::Blob k{int(c.op), c.scale, c.shift, (a_blob ? c.b_code : c.a_code) == 1, c.relu != 0, a_blob};
      // The operands' element of an output position: 0 along an extent of 1.
      auto at = [](const std::vector<uint32_t> &s, const uint32_t *p) {
        size_t i = 0;
        for (size_t d = 0; d < 4; d++) i = i * s[d] + (s[d] == 1 ? 0 : p[d]);
        return i;
      };
      size_t bad = 0;
      uint32_t p[4];
      for (p[0] = 0; p[0] < rs[0]; p[0]++)
        for (p[1] = 0; p[1] < rs[1]; p[1]++)
          for (p[2] = 0; p[2] < rs[2]; p[2]++)
            for (p[3] = 0; p[3] < rs[3]; p[3]++) {
              // Both operands are read at the broadcast index of the same output position.
              const uint8_t want = fr::binary_with_blob(k, x[at(xs, p)], y[at(ys, p)]);
              const uint8_t g = got[at(rs, p)];
              if (g != want && bad++ < 5)
                ADD_FAILURE() << "at " << p[0] << " " << p[1] << " " << p[2] << " " << p[3] << ": " << int(g)
                              << " want " << int(want) << " (x " << int(x[at(xs, p)]) << ", y " << y[at(ys, p)] << ")";
            }
      EXPECT_EQ(bad, 0u);
    }
  });
}

// What the kernels with a blob cannot take is refused before any command,
// the output as it was: a type code contradicting its tensor (a byte tensor
// read as 2N half-words reads past it), two blobs, a blob beside a
// coefficient (they load no 1N data), a blob in a 1N layer.
TEST(GlbEltwiseRuns, EightBitBinaryOperandsContradictingTheirCodesAreRefused) {
  constexpr uint32_t kE = DYNAMIC_LAYER_ELTWISE_BINARY, kB = DYNAMIC_LAYER_BROADCAST_BINARY;
  // 240 elements; with four items laid 4N that is 240 output bytes, the size the untouched-region
  // checks use.
  const std::vector<uint32_t> s = {4, 3, 4, 5};
  struct Case {
    BlobCase c;
    uint32_t a_dtype, b_dtype;
    uint32_t in_mode, out_mode;
    const char *why;
  };
  // Each row pairs a case with the input dtypes, the store modes and the console text its refusal
  // must print. A blob code calls for data type 1 and a byte code for data type 2, as the first
  // three rows show.
  const std::vector<Case> cases = {
      {{"a byte tensor under the blob's code", kE, s, s, 2, 1, kAdd, 1, 0, 0}, 2, 2, 2, 2,
       "tensor 1 holds data type 2, the layer reads data type 1"},
      {{"a byte tensor under the blob's code, broadcast", kB, s, s, 1, 2, kAdd, 1, 0, 0}, 2, 2, 2, 2,
       "tensor 3 holds data type 2, the layer reads data type 1"},
      {{"a 16-bit tensor under a byte code", kE, s, s, 1, 1, kAdd, 1, 0, 0}, 1, 2, 2, 2,
       "tensor 1 holds data type 1, the layer reads data type 2"},
      {{"two blobs", kE, s, s, 2, 2, kAdd, 1, 0, 0}, 1, 1, 2, 2, "two 16-bit operands"},
      {{"a blob in a 1N layer", kB, s, s, 2, 1, kAdd, 1, 0, 0}, 1, 2, 0, 0, "a 16-bit operand in a 1N layer"},
  };
  for_eager_and_api_cards([&](host::Card &card) {
    for (const Case &k : cases) {
      SCOPED_TRACE(k.c.what);
      const size_t mark = card.console().size();
      // run_blob writes the guard before sending, so the output check below compares with what it
      // left there.
      const auto r = run_blob(card, k.c, s, k.a_dtype, k.b_dtype, k.in_mode, k.out_mode);
      EXPECT_TRUE(AnswerOk(card, r, 1009u));
      // Searches only the console text that follows the mark, so an earlier case's message cannot
      // match.
      EXPECT_NE(card.console().find(k.why, mark), std::string::npos) << card.console().substr(mark);
      // 240 output bytes plus 64 guard bytes all still 0xee.
      EXPECT_EQ(card.read(kOut, 240 + 64), std::vector<uint8_t>(240 + 64, 0xee)) << "the output was written";
    }
    // A blob beside a coefficient: the coefficient's bytes lie 1N.
    const BlobCase c = {"a blob beside a coefficient", kE, s, s, 2, 1, kAdd, 1, 0, 0};
    // The same blob record with B marked as a coefficient, so A is the blob and B comes from the
    // coefficient offset.
    const Record rec = record<eltwise_binary_param_t>(blob_record(c), [](auto &r) { r.b_is_coeff = 1; });
    const Words refs = Words().append(net_io_ref(1)).append(coeff_ref(0x1000)).append(net_io_ref(2));
    const Words desc = description({1}, {2}, {global_group({1}, {}, layer(kE, 2, rec, refs.words(), 2, 2))});
    NetRun run = run_of({s});
    // Data type 1 matches the blob's code, so only the coefficient beside it can cause the
    // refusal.
    run.inputs[0].dtype = 1;
    // This run does not go through run_blob, so the guard is written here.
    card.write(kOut, std::vector<uint8_t>(240 + 64, 0xee).data(), 240 + 64);
    const size_t mark = card.console().size();
    ASSERT_TRUE(AnswerOk(card, run_description(card, desc, run), 1009u));
    EXPECT_NE(card.console().find("a 16-bit operand beside a coefficient", mark), std::string::npos)
        << card.console().substr(mark);
    EXPECT_EQ(card.read(kOut, 240 + 64), std::vector<uint8_t>(240 + 64, 0xee)) << "the output was written";
  });
}

TEST(GlbEltwiseRuns, EightBitBroadcastBinaryStretchesChannelsAndWidth) {
  // A [8, 3, 2, 5] signed minus B [8, 1, 2, 1] unsigned, both 4N: B's channel
  // and column stretch over A's; rescaled 16-bit intermediates, signed result.
  namespace fr = ref::fix8b;
  const int N = 8, C = 3, H = 2, W = 5;
  // 30 bytes an item for A, 2 for B: B keeps only the row extent.
  const size_t a_chw = size_t(C * H * W), b_chw = size_t(H);
  std::vector<uint8_t> a(N * a_chw), b(N * b_chw);
  for (size_t i = 0; i < a.size(); i++) a[i] = uint8_t(i * 71 + 5);
  for (size_t i = 0; i < b.size(); i++) b[i] = uint8_t(i * 43 + 200);
  // The same signs and scales as the "signed minus unsigned, rescaled" case: A signed (code 1)
  // with scale 3 and shift 1, B unsigned (code 0) with scale 2 and shift 0.
  const Record rec = record<broadcast_binary_param_t>(broadcast_binary_record(kSub, false, {}, false, {}, 0), [](auto &r) {
    r.fix8b_opt[0] = 3, r.fix8b_opt[1] = 2, r.fix8b_opt[2] = 1, r.fix8b_opt[3] = 0;
    r.operand_type[0] = 1, r.operand_type[1] = 0;
  });
  // The reference parameters that case also uses.
  const fr::Binary k{int(kSub), 3, 1, 2, 0, true, false, true, false, 0, false, false};
  const Words refs = Words().append(net_io_ref(1)).append(net_io_ref(3)).append(net_io_ref(2));
  const Words desc =
      description({1, 3}, {2}, {global_group({1, 3}, {}, layer(DYNAMIC_LAYER_BROADCAST_BINARY, 2, rec, refs.words(), 2, 2))});
  for_each_api_card([&](host::Card &card) {
    card.write(kIn, a.data(), a.size());
    card.write(kIn2, b.data(), b.size());
    NetRun run = run_of({{uint32_t(N), uint32_t(C), uint32_t(H), uint32_t(W)}, {uint32_t(N), 1, uint32_t(H), 1}});
    run.inputs[0].dtype = run.inputs[1].dtype = 2;
    auto r = run_description(card, desc, run);
    ASSERT_TRUE(AnswerOk(card, r));
    const std::vector<uint8_t> got = card.read(kOut, a.size());
    size_t bad = 0;
    for (size_t n = 0; n < size_t(N); n++)
      for (size_t e = 0; e < a_chw; e++) {
        // Row of A's element e; B's element for item n is that row. Example: e = 17 gives 17 / 5 =
        // 3, and 3 % 2 = 1.
        const size_t y = e / size_t(W) % size_t(H);
        const uint8_t want = fr::binary(k, a[fr::at_4n(n, e, a_chw)], b[fr::at_4n(n, y, b_chw)]);
        const uint8_t g = got[fr::at_4n(n, e, a_chw)];
        if (g != want && bad++ < 5)
          ADD_FAILURE() << "item " << n << " element " << e << ": " << int(g) << " want " << int(want);
      }
    EXPECT_EQ(bad, 0u);
    // The registered shape is A's, not B's.
    EXPECT_EQ(values_of<uint32_t>(card.read(kShapes, 20)), (std::vector<uint32_t>{4, 8, 3, 2, 5}));
  });
}

// Six 8-bit items (a 4N tensor of two word-batches, the second half full)
// of 5 x 3 x 4, through the per-channel layers with their coefficients in
// the layers' vector layouts: 8-bit scales four to a channel, 16-bit biases
// and shifts two to a channel, one slope byte a channel. The inputs lie 1N or
// 4N as the layer's input store mode says; the batch normalisation, scale
// and PReLU kernels write 4N, the activation keeps the input's layout. Bytes
// past the output must stay as they were.
TEST(GlbEltwiseRuns, EightBitPerChannelLayersIn1NAnd4NAgainstTheIntegerReferences) {
  namespace fr = ref::fix8b;
  const std::vector<uint32_t> s = {6, 5, 3, 4};
  // chw = 5·3·4 = 60 bytes an item, hw = 12 an image, so element e lies in channel e / 12.
  const size_t N = 6, C = 5, chw = 60, hw = 12;
  std::vector<uint8_t> items(N * chw);
  for (size_t i = 0; i < items.size(); i++) items[i] = uint8_t(i * 71 + 5);
  std::vector<int8_t> scale(C * 4);
  std::vector<int16_t> bias(C * 2), shift(C * 2), bias_add(C * 2);
  std::vector<uint8_t> slopes(C);
  for (size_t j = 0; j < C; j++) {
    // All four scale bytes of a channel hold the same value; j = 0 gives -100, read unsigned as
    // 156.
    for (size_t q = 0; q < 4; q++) scale[j * 4 + q] = int8_t(int(j * 37 % 256) - 100);
    bias[j * 2] = bias[j * 2 + 1] = int16_t(int(j * 911 % 4001) - 2000);
    // Shifts from -3 to 1 (j mod 5 minus 3), stored twice a channel like the biases.
    shift[j * 2] = shift[j * 2 + 1] = int16_t(int(j % 5) - 3);
    bias_add[j * 2] = bias_add[j * 2 + 1] = int16_t(int(j * 613 % 3001) - 1500);
    slopes[j] = uint8_t(int(j * 29 % 256) - 128);
  }
  // Offsets within the coefficient area for each vector; the cases' references name them.
  const uint64_t kScaleAt = 0x1000, kBiasAt = 0x2000, kShiftAt = 0x3000, kSlopeAt = 0x4000, kBiasAddAt = 0x5000;
  // Scale, bias and shift references in the order the scale and batch-normalisation cases read
  // them.
  const Words affine = Words().append(coeff_ref(kScaleAt)).append(coeff_ref(kBiasAt)).append(coeff_ref(kShiftAt));
  // The affine reference with the coefficients of channel ch read by the signs.
  auto bnscale = [&](bool si, bool ss, bool sb, bool relu, int limit) {
    return [=](uint8_t x, size_t ch) {
      const int sc = ss ? int(scale[ch * 4]) : int(uint8_t(scale[ch * 4]));
      const int b = sb ? int(bias[ch * 2]) : int(uint16_t(bias[ch * 2]));
      return fr::bnscale(x, sc, b, shift[ch * 2], si, ss, sb, relu, limit);
    };
  };
  auto square = [](float v) { return v * v; };
  auto relu = [](float v) { return v > 0 ? v : 0.0f; };
  struct Case {
    const char *what;
    uint32_t type;
    Record rec;
    Words coeffs;               // between the input and the output references
    uint32_t in_mode, out_mode;  // 0 1N, 2 4N
    std::function<uint8_t(uint8_t, size_t)> ref;
  };
  const Case cases[] = {
      // Scale: ReLU at 13, its cap as f32 at 16, signs of input, scale, bias at 20..22.
      {"scale of a 1N input, all signed, ReLU capped at 50", DYNAMIC_LAYER_SCALE,
       record<scale_param_t>([](auto &r) {
         r.shape_axis = 1; r.shape_axis_num = 1; r.if_relu = 1; r.fix8b_f0 = 50.0f; r.fix8b_opt[0] = 1;
         r.fix8b_opt[1] = 1; r.fix8b_opt[2] = 1;
       }), affine, 0, 2,
       bnscale(true, true, true, true, 50)},
      {"scale of a 4N input, unsigned input and bias, no ReLU", DYNAMIC_LAYER_SCALE,
       record<scale_param_t>([](auto &r) {
         r.shape_axis = 1; r.shape_axis_num = 1; r.fix8b_opt[0] = 0; r.fix8b_opt[1] = 1; r.fix8b_opt[2] = 0;
       }), affine, 2, 2,
       bnscale(false, true, false, false, 0)},
      // Batch normalisation: signs at 12..14, ReLU at 15 (any non-zero), cap at 16.
      {"batch normalisation of a 4N input, ReLU", DYNAMIC_LAYER_BATCHNORM,
       record<batchnorm_param_t>([](auto &r) {
         r.bn_scale = 1.0f; r.fix8b_opt[0] = 1; r.fix8b_opt[1] = 1; r.fix8b_opt[2] = 1; r.if_relu = 7;
       }), affine, 2, 2,
       bnscale(true, true, true, true, 0)},
      {"batch normalisation of a 1N input, unsigned input", DYNAMIC_LAYER_BATCHNORM,
       record<batchnorm_param_t>([](auto &r) {
         r.fix8b_opt[0] = 0; r.fix8b_opt[1] = 1; r.fix8b_opt[2] = 1;
       }), affine, 0, 2, bnscale(false, true, true, false, 0)},
      // Unsigned scales of 156 to 230 by inputs up to 255 pass 32767: the
      // clamps compare them unsigned; a cap past 16 bits clamps nothing.
      {"batch normalisation, all unsigned, ReLU", DYNAMIC_LAYER_BATCHNORM,
       record<batchnorm_param_t>([](auto &r) {
         r.bn_scale = 1.0f; r.fix8b_opt[0] = 0; r.fix8b_opt[1] = 0; r.fix8b_opt[2] = 0; r.if_relu = 1;
       }), affine, 2, 2,
       bnscale(false, false, false, true, 0)},
      {"scale, all unsigned, ReLU capped at 300", DYNAMIC_LAYER_SCALE,
       record<scale_param_t>([](auto &r) {
         r.shape_axis = 1; r.shape_axis_num = 1; r.if_relu = 1; r.fix8b_f0 = 300.0f; r.fix8b_opt[0] = 0;
         r.fix8b_opt[1] = 0; r.fix8b_opt[2] = 0;
       }), affine, 2, 2,
       bnscale(false, false, false, true, 300)},
      {"scale, all unsigned, ReLU capped at 65541", DYNAMIC_LAYER_SCALE,
       record<scale_param_t>([](auto &r) {
         r.shape_axis = 1; r.shape_axis_num = 1; r.if_relu = 1; r.fix8b_f0 = 65541.0f; r.fix8b_opt[0] = 0;
         r.fix8b_opt[1] = 0; r.fix8b_opt[2] = 0;
       }), affine, 0, 2,
       bnscale(false, false, false, true, 65541)},
      {"scale, all signed, ReLU capped at 40000", DYNAMIC_LAYER_SCALE,
       record<scale_param_t>([](auto &r) {
         r.shape_axis = 1; r.shape_axis_num = 1; r.if_relu = 1; r.fix8b_f0 = 40000.0f; r.fix8b_opt[0] = 1;
         r.fix8b_opt[1] = 1; r.fix8b_opt[2] = 1;
       }), affine, 2, 2,
       bnscale(true, true, true, true, 40000)},
      // Bias add: ReLU at 0, cap at 4, right shift at 8, scale at 12, signs at 16, 17.
      {"bias add, 4N, ReLU capped at 100", DYNAMIC_LAYER_BIASADD,
       record<biasadd_param_t>([](auto &r) {
         r.if_relu = 1; r.relu_upper_limit = 100.7f; r.fix8b_w0 = 4; r.fix8b_w1 = 93; r.fix8b_opt[0] = 1;
         r.fix8b_opt[1] = 1;
       }), coeff_ref(kBiasAddAt), 2, 2,
       [&](uint8_t x, size_t ch) { return fr::biasadd(x, bias_add[ch * 2], 93, 4, true, true, 100); }},
      {"bias add, 4N, ReLU capped at 65541", DYNAMIC_LAYER_BIASADD,
       record<biasadd_param_t>([](auto &r) {
         r.if_relu = 1; r.relu_upper_limit = 65541.0f; r.fix8b_w0 = 0; r.fix8b_w1 = 93; r.fix8b_opt[0] = 1;
         r.fix8b_opt[1] = 1;
       }), coeff_ref(kBiasAddAt), 2, 2,
       [&](uint8_t x, size_t ch) { return fr::biasadd(x, bias_add[ch * 2], 93, 0, true, true, 65541); }},
      // PReLU: shared slope as f32 at 4, shared flag at 8, right shift at 9,
      // input and second sign at 16 and 18.
      {"PReLU with per-channel slopes, 1N input", DYNAMIC_LAYER_PRELU,
       record<prelu_param_t>([](auto &r) {
         r.fix8b_opt0 = 6; r.fix8b_opt[0] = 1; r.fix8b_opt[2] = 1;
       }), coeff_ref(kSlopeAt), 0, 2,
       [&](uint8_t x, size_t ch) { return fr::prelu(x, int8_t(slopes[ch]), false, 6, true, true); }},
      {"PReLU with a shared slope of -50.7 (taken as -50), 4N input", DYNAMIC_LAYER_PRELU,
       record<prelu_param_t>([](auto &r) {
         r.shared_slope = rec_f32_bits(-50.7f); r.channel_shared = 1; r.fix8b_opt0 = 5; r.fix8b_opt[0] = 1;
         r.fix8b_opt[2] = 1;
       }), Words(), 2, 2,
       [](uint8_t x, size_t) { return fr::prelu(x, -50, true, 5, true, true); }},
      // Activation: type at 4, scales as f32 at 16 and 20, signs at 24 and 25.
      {"square activation, 4N", DYNAMIC_LAYER_ACTIVE,
       record<active_param_t>([](auto &r) {
         r.active_type = 6; r.fix8b_w0 = rec_f32_bits(0.05f); r.fix8b_w1 = rec_f32_bits(0.0625f); r.fix8b_opt[0] = 1;
         r.fix8b_opt[1] = 0;
       }), Words(), 2, 2,
       [=](uint8_t x, size_t) { return fr::activation(x, square, 0.05f, 0.0625f, true, false); }},
      // Six 1N items are six items' bytes, not two word-batches' worth.
      {"ReLU activation of a 1N input into a 1N output", DYNAMIC_LAYER_ACTIVE,
       record<active_param_t>([](auto &r) {
         r.active_type = 2; r.fix8b_w0 = rec_f32_bits(0.5f); r.fix8b_w1 = rec_f32_bits(0.25f); r.fix8b_opt[0] = 1;
         r.fix8b_opt[1] = 1;
       }), Words(), 0, 0,
       [=](uint8_t x, size_t) { return fr::activation(x, relu, 0.5f, 0.25f, true, true); }},
  };
  // 4N lays out (6 + 3) / 4 = 2 word-batches of 240 bytes, 480 in all; 1N lays 360. Bytes the six
  // items leave unfilled keep 0x5a.
  auto lay_out = [&](uint32_t mode) {
    std::vector<uint8_t> b(mode == 2 ? (N + 3) / 4 * chw * 4 : N * chw, 0x5a);
    for (size_t i = 0; i < N; i++)
      for (size_t e = 0; e < chw; e++) b[mode == 2 ? fr::at_4n(i, e, chw) : i * chw + e] = items[i * chw + e];
    return b;
  };
  // Both layouts are built once; each case writes the one its input mode asks for.
  const std::vector<uint8_t> in_1n = lay_out(0), in_4n = lay_out(2);
  for_each_api_card([&](host::Card &card) {
    // The coefficients are written once per card, at the offsets the references name.
    card.write(kCoeff + kScaleAt, scale.data(), scale.size());
    card.write(kCoeff + kBiasAt, bias.data(), bias.size() * 2);
    card.write(kCoeff + kShiftAt, shift.data(), shift.size() * 2);
    card.write(kCoeff + kSlopeAt, slopes.data(), slopes.size());
    card.write(kCoeff + kBiasAddAt, bias_add.data(), bias_add.size() * 2);
    for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      const std::vector<uint8_t> &in = c.in_mode == 2 ? in_4n : in_1n;
      card.write(kIn, in.data(), in.size());
      // The output's size follows its own store mode, which can differ from the input's.
      const size_t out_bytes = c.out_mode == 2 ? in_4n.size() : in_1n.size();
      const std::vector<uint8_t> canary(out_bytes + 64, 0xee);
      card.write(kOut, canary.data(), canary.size());
      const Words refs = Words().append(net_io_ref(1)).append(c.coeffs).append(net_io_ref(2));
      const Words desc = description({1}, {2}, {global_group({1}, {}, layer(c.type, 2, c.rec, refs.words(),
                                                                            c.in_mode, c.out_mode))});
      NetRun run = run_of({s});
      run.inputs[0].dtype = 2;
      auto r = run_description(card, desc, run);
      ASSERT_TRUE(AnswerOk(card, r));
      const std::vector<uint8_t> got = card.read(kOut, canary.size());
      size_t bad = 0;
      for (size_t i = 0; i < N; i++)
        for (size_t e = 0; e < chw; e++) {
          // The reference sees each item's byte in item-major order and the element's channel,
          // whatever the layout.
          const uint8_t want = c.ref(items[i * chw + e], e / hw);
          // The output byte is read where the output mode lays it.
          const uint8_t g = got[c.out_mode == 2 ? fr::at_4n(i, e, chw) : i * chw + e];
          if (g != want && bad++ < 5)
            ADD_FAILURE() << "item " << i << " element " << e << ": " << int(g) << " want " << int(want);
        }
      EXPECT_EQ(bad, 0u);
      EXPECT_EQ(std::vector<uint8_t>(got.begin() + long(out_bytes), got.end()), std::vector<uint8_t>(64, 0xee))
          << "bytes past the output were written";
      // Five words: count 4 and extents 6, 5, 3, 4.
      EXPECT_EQ(values_of<uint32_t>(card.read(kShapes, 20)), (std::vector<uint32_t>{4, 6, 5, 3, 4}));
    }
  });
  // An empty batch writes nothing and registers its empty shape.
  auto card = deferred_card(Backend::Native, 2);
  const std::vector<uint8_t> canary(64, 0xee);
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string("empty batch: ") + c.what);
    card->write(kOut, canary.data(), canary.size());
    const Words refs = Words().append(net_io_ref(1)).append(c.coeffs).append(net_io_ref(2));
    const Words desc =
        description({1}, {2}, {global_group({1}, {}, layer(c.type, 2, c.rec, refs.words(), c.in_mode, c.out_mode))});
    // A batch of 0 items: no input bytes are written, and the check is that nothing lands at kOut
    // and the empty shape is registered.
    NetRun run = run_of({{0, 5, 3, 4}});
    run.inputs[0].dtype = 2;
    auto r = run_description(*card, desc, run);
    ASSERT_TRUE(AnswerOk(*card, r));
    EXPECT_EQ(card->read(kOut, canary.size()), canary);
    EXPECT_EQ(values_of<uint32_t>(card->read(kShapes, 20)), (std::vector<uint32_t>{4, 0, 5, 3, 4}));
  }
}

TEST(GlbEltwiseRuns, EightBitNormalizeAgainstTheReference) {
  // Six 4N items of 5 x 3 x 4: L2 normalisation over the channels with float
  // per-channel scales, and over each whole item with the record's shared
  // scale and ReLU; the result is truncated to 8 bits, exact except where
  // single-precision rounding meets an integer boundary.
  namespace fr = ref::fix8b;
  const size_t N = 6, C = 5, chw = 60;
  // Room for six items in 4N: two word-batches of 240 bytes.
  std::vector<uint8_t> in((N + 3) / 4 * chw * 4);
  // The (i >> 6)·5 term keeps the bytes from repeating with any short period.
  for (size_t i = 0; i < in.size(); i++) in[i] = uint8_t(i * 37 + (i >> 6) * 5 + 3);
  const Tensor scales = {20.0f, 45.5f, 70.0f, 95.25f, 120.0f};
  struct Case {
    const char *what;
    // Normalise over the whole item or over channels, shared or per-channel scale, ReLU, and input
    // and output signs.
    bool across, shared, relu, sign_in, sign_out;
    float scale;
  };
  const Case cases[] = {
      {"per position over the channels, per-channel scales, signed", false, false, false, true, true, 0.0f},
      {"over each whole item, shared scale, ReLU, unsigned input", true, true, true, false, false, 100.0f},
  };
  for_each_api_card([&](host::Card &card) {
    card.write(kIn, in.data(), in.size());
    card.write(kCoeff + 0x1000, scales.data(), scales.size() * 4);
    for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      // eps and the shared scale as f32 at 4 and 8; across at 12, shared at
      // 13, ReLU at 14, the input and output signs at 20 and 21.
      const Record rec = record<normalize_param_t>([&](auto &r) {
        r.norm_arg0 = 1e-6f; r.norm_arg1 = c.scale; r.norm_flag = c.across; r.channel_shared = c.shared;
        r.norm_opt = c.relu; r.fix8b_opt[0] = c.sign_in; r.fix8b_opt[1] = c.sign_out;
      });
      Words refs = net_io_ref(1);
      // Per-channel scales come from coefficient offset 0x1000 only when the scale is not shared.
      if (!c.shared) refs.append(coeff_ref(0x1000));
      refs.append(net_io_ref(2));
      const Words desc =
          description({1}, {2}, {global_group({1}, {}, layer(DYNAMIC_LAYER_NORMALIZE, 2, rec, refs.words(), 2, 2))});
      NetRun run = run_of({{6, 5, 3, 4}});
      run.inputs[0].dtype = 2;
      auto r = run_description(card, desc, run);
      ASSERT_TRUE(AnswerOk(card, r));
      const std::vector<uint8_t> got = card.read(kOut, in.size());
      ref::conv::T4 x(int(N), int(C), 3, 4);
      for (size_t i = 0; i < N; i++)
        for (size_t e = 0; e < chw; e++) x.v[i * chw + e] = double(fr::value8(in[fr::at_4n(i, e, chw)], c.sign_in));
      const std::vector<double> sc =
          c.shared ? std::vector<double>(C, double(c.scale)) : std::vector<double>(scales.begin(), scales.end());
      // Float reference, then to_8bit below, both over the same four extents.
      const ref::conv::T4 y = ref::norm::normalize(x, c.across, 1e-6f, sc, c.relu);
      for (size_t i = 0; i < N; i++)
        for (size_t e = 0; e < chw; e++) {
          const double v = y.v[i * chw + e], want = ref::norm::to_8bit(v, c.sign_out);
          const double g = double(fr::value8(got[fr::at_4n(i, e, chw)], c.sign_out));
          // A differing byte must come from a value within 1e-3 (relative, floor 1) of an integer,
          // and no byte may be more than 1 off.
          if (g != want) {
            ASSERT_LT(std::fabs(v - std::round(v)), 1e-3 * std::fmax(1.0, std::fabs(v))) << "item " << i << " element " << e;
          }
          ASSERT_LE(std::fabs(g - want), 1.0) << "item " << i << " element " << e;
        }
      EXPECT_EQ(values_of<uint32_t>(card.read(kShapes, 20)), (std::vector<uint32_t>{4, 6, 5, 3, 4}));
    }
  });
}

TEST(GlbEltwiseRuns, BadRecordsAnswer1009AndTheCardServesOn) {
  struct Case {
    const char *what;
    uint32_t type, dsize;
    Record rec;
    Words refs;
    std::string condition;
    // Four extents unless a case needs another shape, as the five-dimensional normalize does.
    std::vector<uint32_t> in_shape = {1, 2, 3, 4};
  };
  const Words in1 = net_io_ref(1);
  const std::vector<Case> cases = {
      {"eltwise binary of two coefficients", DYNAMIC_LAYER_ELTWISE_BINARY, kFp32, eltwise_binary_record(kAdd, 1, 1),
       Words().dword(0).dword(0), "!(layer_param->a_is_coeff && layer_param->b_is_coeff)"},
      {"activation with a cap", DYNAMIC_LAYER_ACTIVE, kFp32, active_record(8, 1.0f), in1, "relu_upper_limit == 0.0"},
      {"PReLU with a cap and per-channel slopes", DYNAMIC_LAYER_PRELU, kFp32, record<prelu_param_t>([](auto &r) {
          r.relu_upper_limit = 6.0f;
        }), in1,
       "relu_upper_limit <= 0 || channel_shared"},
      {"8-bit PReLU with a cap", DYNAMIC_LAYER_PRELU, 2, record<prelu_param_t>([](auto &r) {
          r.channel_shared = 1; r.relu_upper_limit = 6.0f;
        }), in1,
       "relu_upper_limit <= 0"},
      {"8-bit PReLU with a shared slope of 3e38", DYNAMIC_LAYER_PRELU, 2, record<prelu_param_t>([&](auto &r) {
          r.shared_slope = rec_f32_bits(3e38f); r.channel_shared = 1;
        }), in1,
       "slope <= 127 && slope >= -128"},
      {"conversion from int32 to 8 bits", DYNAMIC_LAYER_DTYPE_CONVERT, kFp32, dtype_convert_record(6, 2), in1, "0"},
      {"batch normalisation of 16-bit data", DYNAMIC_LAYER_BATCHNORM, 1, record<batchnorm_param_t>(),
       Words().append(in1).dword(0).dword(0).dword(0), "ctx->middle_value->data_size == DSIZE_8"},
      {"normalize of a 5-dimensional input", DYNAMIC_LAYER_NORMALIZE, kFp32, record<normalize_param_t>([](auto &r) {
          r.channel_shared = 1;
        }), in1,
       "bottom.dims == 4", {1, 2, 3, 4, 5}},
      {"arithmetic shift mode 1 on 8-bit data", DYNAMIC_LAYER_ARITH_SHIFT, 2, record<arith_shift_param_t>([](auto &r) {
          r.shift_mode = 1;
        }), in1,
       "ctx->middle_value->data_size == DSIZE_16"},
      {"eltwise without inputs", DYNAMIC_LAYER_ELTWISE, kFp32, record<eltwise_param_t>([](auto &r) {
          r.input_num = 0;
        }), Words(), "input_num >= 1"},
      // Eleven inputs: the per-input bytes are read for ten only, and the
      // kernel refuses more than eight.
      {"eltwise of eleven inputs", DYNAMIC_LAYER_ELTWISE, kFp32, record<eltwise_param_t>([](auto &r) {
          r.input_num = 11;
        }), [] {
         Words w;
         for (int i = 0; i < 11; i++) w.word(1).word(1);
         return w;
       }(), "input_num <= 8"},
      {"8-bit constant binary with a NaN constant", DYNAMIC_LAYER_CONST_BINARY, 2,
       const_binary_record(0x7fc00000u, kAdd, 0, 0), in1, "constant == constant"},
      {"lookup table with a coefficient input of 9 dims", DYNAMIC_LAYER_LUT, kFp32, record<lut_param_t>([](auto &r) {
          r.in_dims = 9; r.input_is_coeff = 1; r.table_is_coeff = 1;
        }),
       Words().dword(0).dword(0), "dims <= DYNAMIC_MAX_DIMS"},
  };
  // One card serves every case, so the final valid run shows that the refusals left it able to
  // work.
  auto card_owner = deferred_card(Backend::Native, 3);
  host::Card &card = *card_owner;
  const std::vector<uint32_t> s5 = {1, 2, 3, 4, 5};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const Words refs = Words().append(c.refs).append(net_io_ref(2));
    const Words desc = description({1}, {2}, {global_group({1}, {}, layer(c.type, c.dsize, c.rec, refs))});
    // The input of the layer's own type: the record is what is refused.
    NetRun run = run_of({c.in_shape});
    // The input's dtype matches the layer's data size, so the refusal comes from the record and
    // not from a type mismatch.
    run.inputs[0].dtype = c.dsize;
    auto a = run_description(card, desc, run);
    ASSERT_TRUE(AnswerOk(card, a, 1009u));
    // The condition must be a whole assertion text after ": " and before a line end.
    EXPECT_NE(console_text(card.console()).find(": " + c.condition + "\n"), std::string::npos) << card.console();
  }
  const Tensor in = ramp(count_of(s5), 0.5f, -3.0f);
  card.write(kIn, in.data(), in.size() * 4);
  // Activation type 8 over the five-dimensional s5 input, whose result is checked against the
  // absolute value.
  const Words desc = description({1}, {2}, {global_group({1}, {}, layer(DYNAMIC_LAYER_ACTIVE, kFp32, active_record(8),
                                                                        Words().append(in1).append(net_io_ref(2))))});
  auto a = run_description(card, desc, run_of({s5}));
  ASSERT_TRUE(AnswerOk(card, a));
  EXPECT_EQ(get<float>(card, kOut, in.size()), each(in, [](float x) { return std::fabs(x); }));
}

}  // namespace
}  // namespace zv::test
