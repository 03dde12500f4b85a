// Shape-tensor controllers through API 111: descriptions written by the
// test-side writer make shape tensors with shape_const, transform them, and
// either fill or reshape device tensors with them (checked in device memory
// on the deferred schedules and the ARM image) or hand them to a recording
// controller the test installs (native cards), compared with values worked
// out by hand from what each layer means. Bad records answer 1009 and leave
// the card serving.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "api_checks.h"
#include "card.h"
#include "fw_test.h"
#include "interp/context.h"
#include "interp/fullnet.h"
#include "net_writer.h"
#include "net_writer_shape.h"

namespace zv::test {
namespace {

using host::Card;
using namespace net;
using namespace net::card_areas;

// Data-type codes as the shape-tensor records and recorded dtypes carry them: fp32 is 0 and int32
// is 3. The bad cases reject 2 as an 8-bit type.
constexpr uint32_t kFp32 = 0, kInt32 = 3;
// Ids that the description and net_io_ref use for the net's one input and one output.
constexpr uint32_t kNetIn = 1, kNetOut = 2;

// Places the description at kDesc and sends one API 111 run over it. The run has one fp32 input at
// kIn with the given shape and one output at kOut. The card's answer is returned unchanged so
// callers can check either success or an error code.
std::optional<host::Answer> run(Card &card, const Words &desc, const std::vector<uint32_t> &in_shape) {
  card.write(kDesc, desc.raw().data(), desc.raw().size());
  RunMessage m;
  m.description_addr = kDesc;
  // Byte size is rounded up to whole 32-bit words, so a 10-byte description counts as 3 words.
  m.description_words = uint32_t((desc.size_bytes() + 3) / 4);
  m.inputs.push_back(IoInput{kIn, 0, kFp32, in_shape, 0});
  m.outputs.push_back(IoOutput{kOut, 0, 0});
  // Asks for the output shape back; the tests read it at kShapes as the rank followed by each
  // dimension.
  m.return_shape = 1;
  use_card_areas(m);
  return card.send(111, run_payload(m));
}

// Copies the float's bit pattern into a 32-bit word without breaking aliasing rules, so float
// constants can sit in u32 record fields.
uint32_t bits(float f) {
  uint32_t b;
  std::memcpy(&b, &f, 4);
  return b;
}
std::vector<int32_t> fbits(const std::vector<float> &v) {
  std::vector<int32_t> out;
  for (float f : v) out.push_back(int32_t(bits(f)));
  return out;
}

// ---- A shape tensor into a constant fill, on every card ----

TEST(ShapeTensorCtrl, ShapeConstantIntoConstantFill) {
  // shape_const [2, 3, 5] (in a value block after the record) -> constant_fill
  // of 1.5 into net output 2; then a [2, 0] shape that fills nothing.
  const std::vector<float> in(1, 0.0f);
  // The same checks run on every card that for_each_api_card yields.
  for_each_api_card([&](host::Card &card) {
    const Words desc = description(
        {kNetIn}, {kNetOut},
        global_plan({shape_const_block(10, {3}, {2, 3, 5}),
                     {layer(61, kFp32, constant_fill(bits(1.5f), 4, kFp32), Words().append(shape_ref(10)).append(net_io_ref(kNetOut))),
                      {10},
                      {kNetOut}}},
                    {kNetOut}));
    // 40 words of -9.0 cover more than the 30 expected elements, so any write past the fill shows
    // up.
    std::vector<float> canary(40, -9.0f);
    card.write(kOut, canary.data(), canary.size() * 4);
    auto a = run(card, desc, {1});
    ASSERT_TRUE(AnswerOk(card, a));
    // A [2, 3, 5] fill is 30 elements of 1.5; the last 10 canary words must survive.
    std::vector<float> want(30, 1.5f);
    want.resize(40, -9.0f);
    EXPECT_EQ(get<float>(card, kOut, 40), want);
    // Rank 3, then dims 2, 3, 5.
    EXPECT_EQ(values_of<uint32_t>(card.read(kShapes, 16)), (std::vector<uint32_t>{3, 2, 3, 5}));

    // The canary is rewritten so the second run is judged on its own writes.
    card.write(kOut, canary.data(), canary.size() * 4);
    // The shape [2, 0] holds zero elements, so the fill must write nothing and still succeed.
    const Words empty = description(
        {kNetIn}, {kNetOut},
        global_plan({shape_const(10, {2, 0}),
                     {layer(61, kFp32, constant_fill(bits(1.5f), 4, kInt32), Words().append(shape_ref(10)).append(net_io_ref(kNetOut))),
                      {10},
                      {kNetOut}}},
                    {kNetOut}));
    auto b = run(card, empty, {1});
    ASSERT_TRUE(AnswerOk(card, b));
    // All 40 canary words are intact, so the empty fill touched no memory.
    EXPECT_EQ(get<float>(card, kOut, 40), canary);
    // The zero-sized shape is still reported in full: rank 2, dims 2 and 0.
    EXPECT_EQ(values_of<uint32_t>(card.read(kShapes, 12)), (std::vector<uint32_t>{2, 2, 0}));
  });
}

// ---- Recorded shape tensors ----

struct Seen {
  // dims is the rank and also the length of shape; a scalar has dims 0 and an empty shape.
  uint32_t dtype, dims;
  std::vector<int32_t> shape;
  // Host-side values read as int32 words; fp32 tensors land here as bit patterns, matching fbits.
  std::vector<int32_t> values;
  // Field-wise equality lets EXPECT_EQ compare whole vectors of Seen.
  bool operator==(const Seen &o) const {
    return dtype == o.dtype && dims == o.dims && shape == o.shape && values == o.values;
  }
};
// gtest calls this to print a Seen when an expectation fails.
void PrintTo(const Seen &s, std::ostream *os) {
  *os << "dtype " << s.dtype << " dims " << s.dims << " shape [";
  for (int32_t e : s.shape) *os << e << " ";
  *os << "] values [";
  for (int32_t v : s.values) *os << v << " ";
  *os << "]";
}
// Set by the test to a fresh vector before each run; record_shapes dereferences it, so it must
// point somewhere live while a run is in progress.
std::vector<Seen> *g_seen;

// The recorder: its record's one word counts the shape references that
// follow; each referenced tensor's type, shape and values are kept.
void record_shapes(dynamic_context_t *ctx, cmd_id_node_t *node) {
  (void)node;
  // The record's one word is the number of shape references that follow; recorder() writes it as
  // ids.size().
  uint32_t n;
  dynamic_context_read_record(ctx, &n, 4);
  for (uint32_t k = 0; k < n; k++) {
    dynamic_tensor_info_t t = {};
    // Each call takes the next shape reference in the layer's tail, in the order recorder()
    // appended them.
    dynamic_context_unpack_shape_tensor(ctx, &t, 0);
    Seen s{t.dtype, t.dims, std::vector<int32_t>(t.shape, t.shape + t.dims), {}};
    // Element count is the product of the dims. A scalar with no dims yields 1, and any 0 dim
    // yields 0, as in the empty range case.
    size_t count = 1;
    for (int32_t e : s.shape) count *= size_t(e);
    // Values are only kept when the tensor has host data; otherwise values stays empty.
    if (t.host_data != nullptr) s.values.assign((const int32_t *)t.host_data, (const int32_t *)t.host_data + count);
    g_seen->push_back(s);
  }
}
constexpr uint32_t kRecorder = 107;  // a type no controller of this suite serves

// A step of type kRecorder that reads every listed shape tensor and writes none. It has a 4-byte
// record with the count and one shape_ref per id, in the order record_shapes unpacks them.
GlobalStep recorder(const std::vector<uint32_t> &ids) {
  Words tail;
  for (uint32_t id : ids) tail.append(shape_ref(id));
  return {layer(kRecorder, 0, Record(4).u32(0, uint32_t(ids.size())), tail), ids, {}};
}

// A layer reading shape tensors `reads` and writing `writes`.
GlobalStep step(uint32_t type, const Record &rec, const std::vector<uint32_t> &reads,
                const std::vector<uint32_t> &writes, uint32_t data_size = kFp32) {
  // Read references come before written ones in the tail, and the GlobalStep lists the same ids as
  // its reads and writes.
  Words tail;
  for (uint32_t id : reads) tail.append(shape_ref(id));
  for (uint32_t id : writes) tail.append(shape_ref(id));
  return {layer(type, data_size, rec, tail), reads, writes};
}

// One controller scenario: the steps that build the tensors, the ids the appended recorder
// inspects, and what it must see for each id in order.
struct RecordedCase {
  const char *what;
  std::vector<GlobalStep> steps;  // the recorder follows, reading `seen`
  std::vector<uint32_t> seen;
  std::vector<Seen> want;
};

// Truncation toward zero turns -1.5 into -1 and 2.7 into 2.
const std::vector<float> kNeg = {-1.5f, 2.7f};
const float kInf = std::numeric_limits<float>::infinity();

std::vector<RecordedCase> recorded_cases() {
  // Layers such as shape_range and shape_reshape take no record. Range reads start, delta and
  // limit in that order: 0, 2, 5 gives 0, 2, 4, while 3, 1, 3 gives an empty [0].
  const Record none;  // a layer without a record
  return {
      {"shape_ref and rank of a [2, 3, 5] neuron tensor",
       {{layer(38, kFp32, record<shape_ref_param_t>([](auto &r) {
           // 0 means the input is a neuron tensor, so its shape [2, 3, 5] becomes an int32 [3]
           // tensor. The rank layer 91 gives the scalar 3.
           r.input_is_shape = 0;
         }), Words().append(net_io_ref(kNetIn)).append(shape_ref(10))), {kNetIn}, {10}},
        {layer(91, kFp32, record<shape_ref_param_t>([](auto &r) {
            r.input_is_shape = 0;
          }), Words().append(net_io_ref(kNetIn)).append(shape_ref(11))), {kNetIn}, {11}},
        {layer(91, kFp32, record<shape_ref_param_t>([](auto &r) {
            // 1 means the input is itself a shape tensor, so the rank of the rank-1 tensor 10 is
            // the scalar 1.
            r.input_is_shape = 1;
          }), Words().append(shape_ref(10)).append(shape_ref(12))), {10}, {12}}},
       {10, 11, 12},
       {{kInt32, 1, {3}, {2, 3, 5}}, {kInt32, 0, {}, {3}}, {kInt32, 0, {}, {1}}}},
      {"shape_op >= broadcasts int32 [3] with [2, 3] into float 1.0 / 0.0",
       {shape_const(10, {1, 5, 3}), shape_const_block(11, {2, 3}, {2, 2, 3, 1, 5, 4}),
        step(40, record<shape_op_param_t>([](auto &r) {
            // [1, 5, 3] is broadcast over each row of [[2, 2, 3], [1, 5, 4]]. Row 0 gives 1>=2,
            // 5>=2, 3>=3, that is 0, 1, 1; row 1 gives 1, 1, 0, as floats.
            r.binary_op = 10002;
          }), {10, 11}, {12}), step(40, record<shape_op_param_t>([](auto &r) {
            // With code 1 the expected values are the element differences: 1-2=-1, 5-2=3, 3-3=0,
            // then 0, 0, 3-4=-1.
            r.binary_op = 1;
          }), {10, 11}, {13})},
       {12, 13},
       {{kFp32, 2, {2, 3}, fbits({0, 1, 1, 1, 1, 0})}, {kInt32, 2, {2, 3}, {-1, 3, 0, 0, 0, -1}}}},
      {"shape_slice: one-dimensional form, and arrays from tensors with a negative stride",
       {shape_const(10, {10, 11, 12, 13, 14}), shape_const(11, {-1}), shape_const(12, {0}), shape_const(13, {-2}),
        step(41, record<shape_slice_param_t>([&](auto &r) {
            // A begin of -4 in a 5-element tensor is index 1, and the end of 100 stops at 5.
            // Stride 2 takes indices 1 and 3, giving 11 and 13.
            r.begin_1d = uint8_t(-4); r.end_1d = 100; r.stride_1d = 2;
          }), {10}, {14}),
        step(41, record<shape_slice_param_t>([](auto &r) {
            // Begin, end and stride come from tensors 11, 12 and 13 (-1, 0, -2). Start at index 4
            // and step back by 2 while above 0: indices 4 and 2 give 14 and 12.
            r.shape_size = 1; r.from_tensors = 1;
          }), {10, 11, 12, 13}, {15})},
       {14, 15},
       {{kInt32, 1, {2}, {11, 13}}, {kInt32, 1, {2}, {14, 12}}}},
      {"shape_pack joins along axis 0; shape_reorder permutes",
       {shape_const(10, {7, 8}), shape_const(11, {9}), step(42, record<shape_pack_param_t>([](auto &r) {
           // [7, 8] and [9] joined along axis 0 give [7, 8, 9].
           r.input_num = 2; r.axis = 0;
         }), {10, 11}, {12}),
        step(44, record<shape_reorder_param_t>([](auto &r) {
            // Output i takes input order[i], so [7, 8, 9] becomes [9, 7, 8].
            r.order[0] = 2; r.order[1] = 0; r.order[2] = 1;
          }), {12}, {13})},
       {12, 13},
       {{kInt32, 1, {3}, {7, 8, 9}}, {kInt32, 1, {3}, {9, 7, 8}}}},
      {"shape_range up, down and empty",
       {shape_const(10, {0}), shape_const(11, {2}), shape_const(12, {5}), shape_const(13, {-2}), shape_const(14, {3}),
        shape_const(15, {1}),
        step(67, none, {10, 11, 12}, {20}), step(67, none, {12, 13, 10}, {21}), step(67, none, {14, 15, 14}, {22})},
       {20, 21, 22},
       {{kInt32, 1, {3}, {0, 2, 4}}, {kInt32, 1, {3}, {5, 3, 1}}, {kInt32, 1, {0}, {}}}},
      {"shape_tile by a tensor, shape_reverse, shape_expand_ndims",
       {shape_const_block(10, {2, 2}, {1, 2, 3, 4}), shape_const(11, {1, 2}),
        step(68, record<shape_tile_param_t>([](auto &r) {
            // Multiples [1, 2] from tensor 11 keep the 2 rows and double the columns, so
            // [[1,2],[3,4]] becomes [[1,2,1,2],[3,4,3,4]].
            r.multiples_from_tensor = 1;
          }), {10, 11}, {12}), step(69, record<shape_reverse_param_t>([](auto &r) {
            // Axis -1 is the last axis, so each row is reversed: [[2,1],[4,3]].
            r.axis = -1;
          }), {10}, {13}),
        step(70, record<shape_expand_ndims_param_t>([](auto &r) { r.axis = 1; r.num = 2; }), {10}, {14})},
       {12, 13, 14},
       {{kInt32, 2, {2, 4}, {1, 2, 1, 2, 3, 4, 3, 4}},
        {kInt32, 2, {2, 2}, {2, 1, 4, 3}},
        {kInt32, 4, {2, 1, 1, 2}, {1, 2, 3, 4}}}},
      {"shape_cast float to int32 truncates; shape_unary rounds halves away from zero",
       {shape_const(10, fbits(kNeg), kFp32), shape_const(11, fbits({0.5f, -0.5f, 1.5f, 2.2f}), kFp32),
        step(71, record<shape_cast_param_t>([&](auto &r) {
            // host_output 1 puts the int32 result in host data where the recorder can read it.
            r.dst_type = kInt32; r.host_output = 1;
          }), {10}, {12}), step(88, record<shape_unary_param_t>([](auto &r) {
            // Op 10 sends 0.5, -0.5, 1.5, 2.2 to 1, -1, 2, 2, rounding halves away from zero. Ops
            // 11 and 12 below give the expected ceiling and floor values.
            r.op = 10;
          }), {11}, {13}),
        step(88, record<shape_unary_param_t>([](auto &r) {
            r.op = 11;
          }), {11}, {14}), step(88, record<shape_unary_param_t>([](auto &r) {
            r.op = 12;
          }), {11}, {15})},
       {12, 13, 14, 15},
       {{kInt32, 1, {2}, {-1, 2}},
        {kFp32, 1, {4}, fbits({1.0f, -1.0f, 2.0f, 2.0f})},
        {kFp32, 1, {4}, fbits({1.0f, -0.0f, 2.0f, 3.0f})},
        {kFp32, 1, {4}, fbits({0.0f, -1.0f, 1.0f, 2.0f})}}},
      {"shape_cast and shape_range of floats no int32 holds: saturated, NaN as 0",
       {shape_const(10, fbits({kInf, -kInf, std::nanf(""), 3e38f, -2147483904.0f, 2147483648.0f}), kFp32),
        step(71, record<shape_cast_param_t>([&](auto &r) {
            // Out-of-range values saturate: +inf, 3e38 and 2^31 clamp to INT32_MAX, while -inf and
            // -2147483904 clamp to INT32_MIN. NaN becomes 0. The range that follows, with start 0,
            // delta 1e38 and limit 5, gives just [0].
            r.dst_type = kInt32; r.host_output = 1;
          }), {10}, {12}), shape_const(13, fbits({0.0f}), kFp32),
        shape_const(14, fbits({1e38f}), kFp32), shape_const(15, fbits({5.0f}), kFp32),
        step(67, none, {13, 14, 15}, {16})},
       {12, 16},
       {{kInt32, 1, {6}, {INT32_MAX, INT32_MIN, 0, INT32_MAX, INT32_MIN, INT32_MAX}}, {kInt32, 1, {1}, {0}}}},
      {"shape_reshape by a pattern tensor, shape_squeeze, shape_reduce sum keeping dims",
       {shape_const_block(10, {2, 3}, {1, 2, 3, 4, 5, 6}), shape_const(11, {3, -1}),
        step(72, none, {10, 11}, {12}), step(90, record<shape_squeeze_param_t>(), {12}, {13}),
        shape_const_block(14, {1, 3, 1}, {4, 5, 6}), step(90, record<shape_squeeze_param_t>([](auto &r) {
            // Axis 2 of [1, 3, 1] is dropped, giving [1, 3]. The default squeeze above leaves [3,
            // 2] as it is because neither dim is 1. That [3, 2] came from reshaping 6 values by
            // [3, -1], where -1 works out to 2.
            r.axes[0] = 2; r.axis_num = 1;
          }), {14}, {15}),
        step(73, record<shape_reduce_param_t>([](auto &r) {
            // Summing [[1,2,3],[4,5,6]] over axis 1 with keep_dims gives [2, 1] holding 6 and 15.
            r.keep_dims = 1; r.method = 1; r.axis_num = 1; r.axes[0] = 1;
          }), {10}, {16})},
       {12, 13, 15, 16},
       {{kInt32, 2, {3, 2}, {1, 2, 3, 4, 5, 6}},
        {kInt32, 2, {3, 2}, {1, 2, 3, 4, 5, 6}},
        {kInt32, 2, {1, 3}, {4, 5, 6}},
        {kInt32, 2, {2, 1}, {6, 15}}}},
      {"shape_split: equal parts of [5] and sizes with a rest",
       {shape_const(10, {1, 2, 3, 4, 5}), step(89, record<shape_split_param_t>([](auto &r) {
           // A split_num of 1 makes split_sizes[0] a count of equal parts. The expected outputs
           // are two parts, [1, 2] and [3, 4].
           r.split_axis = 0; r.split_sizes[0] = 2; r.split_num = 1;
         }), {10}, {11, 12}),
        step(89, record<shape_split_param_t>([](auto &r) {
            // Sizes 1, -1, 1 on 5 values: the -1 takes the remaining 3, giving [1], [2, 3, 4] and
            // [5]. Axis -1 is axis 0 here.
            r.split_axis = -1; r.split_sizes[0] = 1; r.split_sizes[1] = -1; r.split_sizes[2] = 1; r.split_num = 3;
          }), {10}, {13, 14, 15})},
       {11, 12, 13, 14, 15},
       {{kInt32, 1, {2}, {1, 2}},
        {kInt32, 1, {2}, {3, 4}},
        {kInt32, 1, {1}, {1}},
        {kInt32, 1, {3}, {2, 3, 4}},
        {kInt32, 1, {1}, {5}}}},
      {"shape_sizeslice takes the last two of [7]; shape_select picks per element",
       {shape_const(10, {0, 1, 2, 3, 4, 5, 6}), shape_const(11, {-2}), shape_const(12, {-1}),
        step(99, none, {10, 11, 12}, {13}), shape_const(14, {1, 0, 5}), shape_const(15, {10, 20, 30}),
        step(101, record<shape_select_param_t>([&](auto &r) {
            // Nonzero conditions 1, 0, 5 pick 10, the scalar -7 and 30. The sizeslice above starts
            // at -2 with size -1, taking the last two values, 5 and 6.
            r.else_value = uint32_t(-7); r.else_is_scalar = 1;
          }), {14, 15}, {16})},
       {13, 16},
       {{kInt32, 1, {2}, {5, 6}}, {kInt32, 1, {3}, {10, -7, 30}}}},
  };
}

// Each case runs on a native deferred card under three seeds; the recorder checks the tensors the
// controllers hand on.
TEST(ShapeTensorCtrl, ControllersGiveTheValuesTheirLayersMean) {
  for (uint64_t seed : {1, 2, 3}) {
    auto card = deferred_card(Backend::Native, seed);
    // Registers record_shapes for kRecorder so the appended recorder step reaches it.
    dynamic_global_func_map_set_for_test(kRecorder, record_shapes);
    // 30 zero floats fill the [2, 3, 5] input that the shape_ref cases measure.
    const std::vector<float> in(30, 0.0f);
    card->write(kIn, in.data(), in.size() * 4);
    for (const RecordedCase &c : recorded_cases()) {
      SCOPED_TRACE(std::string(c.what) + ", seed " + std::to_string(seed));
      // The case's steps are copied so the recorder can be appended last, after every tensor it
      // reads is written.
      std::vector<GlobalStep> steps = c.steps;
      steps.push_back(recorder(c.seen));
      std::vector<Seen> seen;
      // Each run records into its own vector, so one case's tensors cannot leak into another's
      // comparison.
      g_seen = &seen;
      auto a = run(*card, description({kNetIn}, {kNetOut}, global_plan(steps)), {2, 3, 5});
      ASSERT_TRUE(AnswerOk(*card, a));
      EXPECT_EQ(seen, c.want);
    }
  }
}

// ---- Shape tensors into device data ----

TEST(ShapeTensorCtrl, CastToDeviceAndAssignAReshapeSpecComputedAtRunTime) {
  // shape_cast of int32 [4, -3, 7] to float32 into net output 2; then
  // shape_assign of net input [2, 3, 5] by the pattern [-1, 6] (computed as
  // [0, 3] + [-1, 3]) into net output 2 at its own address: a [5, 6] copy.
  const std::vector<float> in = [] {
    // A ramp from -3.0 upward in steps of 0.5, ending at 11.5 for i = 29, so a copy in the wrong
    // order would not match.
    std::vector<float> v(30);
    for (size_t i = 0; i < v.size(); i++) v[i] = float(i) * 0.5f - 3.0f;
    return v;
  }();
  for_each_api_card([&](host::Card &card) {
    card.write(kIn, in.data(), in.size() * 4);
    const Words cast = description(
        {kNetIn}, {kNetOut},
        global_plan({shape_const(10, {4, -3, 7}),
                     {layer(71, kFp32, record<shape_cast_param_t>([&](auto &r) {
                         // host_output 0 sends the converted values to device memory at net output
                         // 2 instead of host data.
                         r.dst_type = kFp32; r.host_output = 0;
                       }), Words().append(shape_ref(10)).append(net_io_ref(kNetOut))),
                      {10},
                      {kNetOut}}},
                    {kNetOut}));
    auto a = run(card, cast, {2, 3, 5});
    ASSERT_TRUE(AnswerOk(card, a));
    // Three floats are read: [4, -3, 7] converted from int32.
    EXPECT_EQ(as_floats(card.read(kOut, 12)), (std::vector<float>{4.0f, -3.0f, 7.0f}));
    EXPECT_EQ(values_of<uint32_t>(card.read(kShapes, 8)), (std::vector<uint32_t>{1, 3}));

    const Words assign = description(
        {kNetIn}, {kNetOut},
        global_plan({shape_const(10, {0, 3}), shape_const(11, {-1, 3}), step(40, record<shape_op_param_t>([](auto &r) {
            // Code 0 adds [0, 3] and [-1, 3] into the pattern [-1, 6]. With 30 input elements the
            // -1 resolves to 5.
            r.binary_op = 0;
          }), {10, 11}, {12}),
                     {layer(43, kFp32, Record(), Words().append(net_io_ref(kNetIn)).append(shape_ref(12)).append(net_io_ref(kNetOut))),
                      {kNetIn, 12},
                      {kNetOut}}},
                    {kNetOut}));
    auto b = run(card, assign, {2, 3, 5});
    ASSERT_TRUE(AnswerOk(card, b));
    // A [5, 6] reshape of 30 elements reproduces the input exactly.
    EXPECT_EQ(get<float>(card, kOut, in.size()), in);
    // Rank 2 with dims 5 and 6.
    EXPECT_EQ(values_of<uint32_t>(card.read(kShapes, 12)), (std::vector<uint32_t>{2, 5, 6}));
  });
}

// ---- Bad records ----

TEST(ShapeTensorCtrl, BadRecordsAnswer1009AndTheCardKeepsServing) {
  // A failing description, plus the text its console message must contain.
  struct Bad {
    const char *what;
    std::vector<GlobalStep> steps;
    const char *console;  // the assertion's function and condition
  };
  const Record none;
  const Bad bad[] = {
      {"range with a delta of 0",
       {shape_const(10, {0}), shape_const(11, {0}), shape_const(12, {5}), step(67, none, {10, 11, 12}, {13})},
       "dynamic_glb_shape_range_layer_ctrl: "},
      {"reorder past the values",
       {shape_const(10, {1, 2}), step(44, record<shape_reorder_param_t>([](auto &r) {
           // Index 2 names a value that [1, 2] does not have.
           r.order[0] = 1; r.order[1] = 2;
         }), {10}, {11})},
       "dynamic_glb_shape_reorder_layer_ctrl: "},
      {"equal split into 0 parts",
       {shape_const(10, {1, 2}), step(89, record<shape_split_param_t>([](auto &r) {
           // split_num 1 with zero equal parts.
           r.split_sizes[0] = 0; r.split_num = 1;
         }), {10}, {11})},
       "dynamic_glb_shape_split_layer_ctrl: "},
      {"value block of 0 values", {shape_const_block(10, {1}, {})}, "info_len > 0"},
      {"split axis outside the dims",
       {shape_const(10, {1, 2}), step(89, record<shape_split_param_t>([](auto &r) {
           // Axis 1 is outside a rank-1 tensor.
           r.split_axis = 1; r.split_sizes[0] = 1; r.split_num = 2;
         }), {10}, {11})},
       "split_axis >= 0 && split_axis < in.dims"},
      {"unary of int32 values", {shape_const(10, {1}), step(88, record<shape_unary_param_t>([](auto &r) {
          // The unary controller requires fp32 input, and tensor 10 is int32.
          r.op = 10;
        }), {10}, {11})},
       "in.dtype == DSIZE_FP32"},
      {"reduce over an axis past the dims",
       {shape_const(10, {1, 2}), step(73, record<shape_reduce_param_t>([](auto &r) {
           // Axis 1 is outside a rank-1 tensor.
           r.method = 1; r.axis_num = 1; r.axes[0] = 1;
         }), {10}, {11})},
       "axes[k] >= 0 && axes[k] < dims"},
      {"a layer without a record given one", {shape_const(10, {1}), step(67, Record(4), {10, 10, 10}, {11})},
       "length == 0"},
      {"cast to a host tensor of 8-bit values",
       {shape_const(10, {1}), step(71, record<shape_cast_param_t>([](auto &r) {
           // Type 2 is neither fp32 nor int32.
           r.dst_type = 2; r.host_output = 1;
         }), {10}, {11})},
       "layer_param->dst_type == DSIZE_FP32 || layer_param->dst_type == DSIZE_INT32"},
      // The conversion writes 32-bit values: narrower device elements would
      // take the bridge's bytes unconverted.
      {"cast to a device tensor of 8-bit values",
       {shape_const(10, {1, 2}),
        {layer(71, kFp32, record<shape_cast_param_t>([](auto &r) {
            // The same 8-bit type, but written to the device output, with two values so the count
            // is not zero.
            r.dst_type = 2; r.host_output = 0;
          }), Words().append(shape_ref(10)).append(net_io_ref(kNetOut))),
         {10},
         {kNetOut}}},
       "count == 0 || layer_param->dst_type == DSIZE_FP32 || layer_param->dst_type == DSIZE_INT32"},
  };
  // One card is reused for every failure and the final good run, so a failure that left state
  // behind would show up in later runs.
  auto card = deferred_card(Backend::Native, 1);
  for (const Bad &b : bad) {
    SCOPED_TRACE(b.what);
    auto a = run(*card, description({kNetIn}, {kNetOut}, global_plan(b.steps)), {1});
    // Each bad description must answer 1009 rather than succeed or stop the card.
    ASSERT_TRUE(AnswerOk(*card, a, 1009u));
    // The console text must name the failing check; the whole console is printed on mismatch.
    EXPECT_NE(card->console().find(b.console), std::string::npos) << card->console();
  }
  // Still serving: a good run after the failures.
  auto ok = run(*card,
                description({kNetIn}, {kNetOut},
                            global_plan({shape_const(10, {2}),
                                         {layer(61, kFp32, constant_fill(bits(2.0f), 4, kFp32),
                                                Words().append(shape_ref(10)).append(net_io_ref(kNetOut))),
                                          {10},
                                          {kNetOut}}},
                                        {kNetOut})),
                {1});
  // A [2] fill of 2.0 after all the failures proves the card still runs descriptions correctly.
  ASSERT_TRUE(AnswerOk(*card, ok));
  // Exactly two floats of 2.0 from the shape [2].
  EXPECT_EQ(as_floats(card->read(kOut, 8)), (std::vector<float>{2.0f, 2.0f}));
}

}  // namespace
}  // namespace zv::test
