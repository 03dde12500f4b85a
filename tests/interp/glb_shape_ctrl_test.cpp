// The reshaping, slicing, padding, cropping, tiling, joining, splitting and
// rearranging controllers through API 111: each case a description written by
// the test-side writer (shape tensors from shape_const where the layer reads
// them), run on the deferred schedules with the race checker and on the ARM
// image, its output compared with a plain reference and its registered shape
// with the one the layer means. The reshape and squeeze shape rules by
// tables; bad records answer 1009 and leave the card serving.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "api_checks.h"
#include "card.h"
#include "fw_test.h"
#include "interp/glb_shape_ctrl.h"
#include "net_writer.h"
#include "net_writer_shape.h"
#include "ref/arrange_ref.h"
#include "ref/data_ref.h"

namespace zv::test {
namespace {

using host::Card;
using namespace net;
using namespace net::card_areas;
using ref::Bytes;
using Shape = std::vector<int>;

// Data type codes as the layer and input records take them: every float case here passes kFp32,
// while the 8-bit cases further down pass 2 (kFix8).
constexpr uint32_t kFp32 = 0, kInt32 = 3;
// Net output id of every single-output case: its bytes land at kOut and its registered shape at
// kShapes, which is where the checks read them back.
constexpr uint32_t kNetOut = 2;
// Spacing of the host's input buffers, so input k sits at kIn + k * 0x100000. run and run_cases
// use the same step, which keeps each input's address in the message in line with the bytes
// written for it.
constexpr uint64_t kInStep = 0x100000;

// Net inputs take the odd ids, so input 0 is 1 and input 1 is 3. Outputs take even ids (2 here,
// and 2, 4, ... in send_byte_net), so the two kinds never share an id.
uint32_t in_id(size_t k) { return uint32_t(2 * k + 1); }  // net inputs 1, 3, 5, ...

// Builds count floats on a grid of 0.25 from -9 to 15. (i * 7 + salt * 13) % 97 runs over 0..96,
// times 0.25 gives 0..24, and minus 9 gives -9..15. Every value is exact in float, so outputs
// compare byte for byte. The salt shifts the pattern between inputs: element 0 is -9 for salt 0
// and 13 * 0.25 - 9 = -5.75 for salt 1.
Bytes ramp_bytes(size_t count, int salt) {
  std::vector<float> v(count);
  for (size_t i = 0; i < count; i++) v[i] = float(int((i * 7 + size_t(salt) * 13) % 97)) * 0.25f - 9.0f;
  Bytes b(count * 4);
  std::memcpy(b.data(), v.data(), b.size());
  return b;
}

// Sends one run through API 111. It writes the description at kDesc and names one float input per
// shape at kIn + k * kInStep. It also names one output at kOut and asks for the output shape back.
// The caller must already have written the input bytes.
std::optional<host::Answer> run(Card &card, const Words &desc, const std::vector<Shape> &inputs) {
  card.write(kDesc, desc.raw().data(), desc.raw().size());
  RunMessage m;
  m.description_addr = kDesc;
  // The description length goes in whole words, rounded up, so a 10-byte description is sent as 3
  // words.
  m.description_words = uint32_t((desc.size_bytes() + 3) / 4);
  for (size_t k = 0; k < inputs.size(); k++)
    m.inputs.push_back(IoInput{kIn + kInStep * k, 0, kFp32, std::vector<uint32_t>(inputs[k].begin(), inputs[k].end()), 0});
  m.outputs.push_back(IoOutput{kOut, 0, 0});
  // With a return shape asked for, the card registers the output's shape at kShapes as a count
  // followed by the extents, which run_cases compares.
  m.return_shape = 1;
  use_card_areas(m);
  return card.send(111, run_payload(m));
}

// A layer over net inputs (by index) and shape tensors, into net output 2.
GlobalStep lay(uint32_t type, const Record &rec, const std::vector<size_t> &inputs, const std::vector<uint32_t> &shapes,
               uint32_t in_mode = 0, uint32_t out_mode = 0) {
  // The tail lists what the layer reads in the order it reads it: data inputs first, then shape
  // tensors, then the output. reads gathers the same ids so that global_plan can order this step
  // after the steps that write them.
  Words tail;
  std::vector<uint32_t> reads;
  for (size_t k : inputs) {
    tail.append(net_io_ref(in_id(k)));
    reads.push_back(in_id(k));
  }
  for (uint32_t id : shapes) {
    tail.append(shape_ref(id));
    reads.push_back(id);
  }
  tail.append(net_io_ref(kNetOut));
  // in_mode and out_mode are the layer's store modes (0 for 1N, 2 for 4N, as ByteCase states). The
  // step always writes net output 2.
  return {layer(type, kFp32, rec, tail.words(), in_mode, out_mode), reads, {kNetOut}};
}

// One float case for run_cases: the input shapes, the steps whose last one writes net output 2,
// the shape the card must register, and a reference built from the same input bytes.
struct DataCase {
  const char *what;
  std::vector<Shape> inputs;
  std::vector<GlobalStep> steps;  // the layer last, writing net output 2
  Shape out_shape;
  std::function<Bytes(const std::vector<Bytes> &)> ref;  // inputs, then the coefficient block if any
  Bytes coeff = {};                                      // written at the coefficient base
};

// Runs each case on every card that for_each_api_card gives. Each case writes ramp inputs and any
// coefficient block, and fills the output plus 16 bytes past it with 0xee. It then runs the net
// and checks three things: the output bytes, that the 16 bytes past them are untouched, and the
// registered shape.
void run_cases(const std::vector<DataCase> &cases) {
  for_each_api_card([&](host::Card &card) {
    for (const DataCase &c : cases) {
      SCOPED_TRACE(c.what);
      std::vector<Bytes> ins;
      for (size_t k = 0; k < c.inputs.size(); k++) {
        // Input k gets salt k so that no two inputs of a case hold the same bytes; a swapped input
        // then shows up as a mismatch.
        ins.push_back(ramp_bytes(ref::count_of(c.inputs[k]), int(k)));
        card.write(kIn + kInStep * k, ins[k].data(), ins[k].size());
      }
      // The coefficient block goes after the inputs in ins, so a reference reads it as
      // in[inputs.size()]; for example, the concat case's coefficient is in[1].
      if (!c.coeff.empty()) {
        card.write(kCoeff, c.coeff.data(), c.coeff.size());
        ins.push_back(c.coeff);
      }
      // The reference is computed on the host before the run, from the very bytes written to the
      // card.
      const Bytes want = c.ref(ins);
      // The canary is 16 bytes longer than the expected output. Any byte the layer writes past its
      // output breaks the tail check below.
      const Bytes canary(want.size() + 16, 0xee);
      card.write(kOut, canary.data(), canary.size());
      std::vector<uint32_t> net_in;
      for (size_t k = 0; k < c.inputs.size(); k++) net_in.push_back(in_id(k));
      auto a = run(card, description(net_in, {kNetOut}, global_plan(c.steps, {kNetOut})), c.inputs);
      ASSERT_TRUE(AnswerOk(card, a));
      const Bytes got = card.read(kOut, want.size() + 16);
      EXPECT_EQ(Bytes(got.begin(), got.begin() + long(want.size())), want);
      EXPECT_EQ(Bytes(got.begin() + long(want.size()), got.end()), Bytes(16, 0xee)) << "written past the output";
      // The shape record is read as 1 + dims words. An output of [8, 4] must read back as {2, 8,
      // 4}.
      std::vector<uint32_t> rec = values_of<uint32_t>(card.read(kShapes, 4 * (1 + c.out_shape.size())));
      EXPECT_EQ(rec, [&] {
        std::vector<uint32_t> w = {uint32_t(c.out_shape.size())};
        for (int e : c.out_shape) w.push_back(uint32_t(e));
        return w;
      }());
    }
  });
}

// Reference for layers that change only the shape (reshape, expand_dims, squeeze): the output
// holds the first input's bytes in the same order.
Bytes same(const std::vector<Bytes> &in) { return in[0]; }

// ---- Reshaping, slicing, padding, cropping ----

// Pads a dense float tensor; the border takes `value`.
Bytes pad_ref(const Bytes &in, const Shape &shape, const std::vector<std::pair<int, int>> &pads, float value) {
  // Each output extent is the input extent plus both pads, so shape [3] with pads {1, 2} gives 6.
  Shape out_shape = shape;
  for (size_t d = 0; d < shape.size(); d++) out_shape[d] += pads[d].first + pads[d].second;
  Bytes out;
  const std::vector<size_t> st = ref::strides_of(shape);
  // Each output index is mapped back by its before-pad. In the [3] by {1, 2} example, outputs 1..3
  // read inputs 0..2, and outputs 0, 4 and 5 fall outside the input.
  ref::for_each_index(out_shape, [&](const std::vector<int> &o) {
    size_t at = 0;
    bool inside = true;
    for (size_t d = 0; d < o.size(); d++) {
      const int i = o[d] - pads[d].first;
      inside &= i >= 0 && i < shape[d];
      // at is summed even for a dim outside the input, but it is only used when every dim is
      // inside.
      at += size_t(i) * st[d];
    }
    // A border element copies the four bytes of value as the host stores the float.
    const uint8_t *p = inside ? &in[at * 4] : reinterpret_cast<const uint8_t *>(&value);
    out.insert(out.end(), p, p + 4);
  });
  return out;
}

// Strided slice of a dense float tensor by begin/stride/extent per dim.
Bytes slice_ref(const Bytes &in, const Shape &shape, const Shape &begin, const Shape &stride, const Shape &out) {
  // Output index o reads input begin + o * stride in every dim, 4 bytes each. In the first
  // stride_slice case, begin {1, 0, 0} and stride {2, 2, 3} make output [1, 1, 1] read input [3,
  // 2, 3].
  return ref::gather(in, shape, out, 4, [&](const std::vector<int> &o) {
    std::vector<int> i(o.size());
    for (size_t d = 0; d < o.size(); d++) i[d] = begin[d] + o[d] * stride[d];
    return i;
  });
}

// Fills begin, end and stride for as many dims as begin has, sets shape_size to that count, and
// passes the three masks through as given.
Record stride_slice_rec(const Shape &begin, const Shape &end, const Shape &stride, int bmask, int emask, int shrink) {
  return record<stride_slice_param_t>([&](auto &r) {
    r.begin_mask = bmask;
    r.end_mask = emask;
    for (size_t i = 0; i < begin.size(); i++) r.begin[i] = begin[i], r.end[i] = end[i], r.stride[i] = stride[i];
    r.shape_size = int32_t(begin.size());
    r.shrink_axis_mask = shrink;
  });
}

// The slice case's begin {1, -2, 0} and size {2, -1, 3} on [4, 5, 6] resolve to begin {1, 3, 0} (5
// - 2 = 3) and size {2, 2, 3} (-1 runs to the end: 5 - 3 = 2). The slicelike case takes axes 0 and
// -1 from its reference [2, 1, 3] and keeps dim 1 whole, giving [2, 5, 3].
std::vector<DataCase> reshape_slice_pad_crop_cases() {
  // In the first stride_slice case, begin mask 4 (bit 2) drops the begin of dim 2, 9, in favour of
  // 0. In dim 0, 1 to 4 by 2 gives 1, 3. In dim 1, end -1 is 5 - 1 = 4, so 0 to 4 by 2 gives 0, 2.
  // In dim 2, 0 to 6 by 3 gives 0, 3. The result is [2, 2, 2].
  const Shape s235 = {2, 3, 5}, s456 = {4, 5, 6}, s2345 = {2, 3, 4, 5}, s2367 = {2, 3, 6, 7};
  // In the shrink case, mask 1 keeps only index 2 of dim 0 and drops the dim; end 100 of dim 1 is
  // clamped to 5, leaving 1..4, and 0 to 6 by 2 leaves 3, so [4, 3] is [1, 4, 3] without its first
  // dim. In the tensor case, begin {0, 2}, end {3, 5} and stride {1, 2} cover dims 0 and 1 only: 3
  // rows, columns 2 and 4, and all 6 of dim 2.
  return {
      {"reshape [2, 3, 5] by [-1, 4] into a copy", {s235}, {lay(18, record<reshape_param_t>([](auto &r) {
          // 2 * 3 * 5 = 30 elements by [-1, 4] gives 30 / 4 rounded up to 8, so [8, 4] has 32
          // slots for 30 values. The reference still copies only the 30.
          r.shape_num = 2; r.shape_spec[0] = -1; r.shape_spec[1] = 4; r.ref_id = -1;
        }), {0}, {})},
       {8, 4}, same},
      {"expand_dims at -1", {s235}, {lay(45, record<expand_dims_param_t>([](auto &r) {
          // Axis -1 adds the new extent of 1 after the last dim: [2, 3, 5] becomes [2, 3, 5, 1]
          // with the bytes unchanged.
          r.axis = -1; r.num = 1;
        }), {0}, {})}, {2, 3, 5, 1}, same},
      {"squeeze without axes", {{1, 3, 1, 5}}, {lay(46, record<squeeze_param_t>(), {0}, {})}, {3, 5}, same},
      {"slice by begin and size tensors",
       {s456},
       {shape_const(10, {1, -2, 0}), shape_const(11, {2, -1, 3}), lay(98, record<slice_param_t>(), {0}, {10, 11})},
       {2, 2, 3},
       [=](const std::vector<Bytes> &in) { return slice_ref(in[0], s456, {1, 3, 0}, {1, 1, 1}, {2, 2, 3}); }},
      {"stride_slice with a negative end, a begin mask and steps",
       {s456},
       {lay(51, stride_slice_rec({1, 0, 9}, {4, -1, 6}, {2, 2, 3}, 4, 0, 0), {0}, {})},
       {2, 2, 2},
       [=](const std::vector<Bytes> &in) { return slice_ref(in[0], s456, {1, 0, 0}, {2, 2, 3}, {2, 2, 2}); }},
      {"stride_slice shrinking dim 0 and clamping an end past the extent",
       {s456},
       {lay(51, stride_slice_rec({2, 1, 0}, {0, 100, 6}, {1, 1, 2}, 0, 0, 1), {0}, {})},
       {4, 3},
       [=](const std::vector<Bytes> &in) { return slice_ref(in[0], s456, {2, 1, 0}, {1, 1, 2}, {1, 4, 3}); }},
      {"stride_slice bounds from tensors",
       {s456},
       {shape_const(10, {0, 2}), shape_const(11, {3, 5}), shape_const(12, {1, 2}),
        lay(51, record<stride_slice_param_t>([](auto &r) { r.from_tensors = 1; }), {0}, {10, 11, 12})},
       {3, 2, 6},
       [=](const std::vector<Bytes> &in) { return slice_ref(in[0], s456, {0, 2, 0}, {1, 2, 1}, {3, 2, 6}); }},
      {"slicelike takes axes 0 and -1 from its reference",
       {s456, {2, 1, 3}},
       {lay(63, record<slicelike_param_t>([](auto &r) { r.axes[0] = 0; r.axes[1] = -1; r.axis_num = 2; }), {0, 1}, {})},
       {2, 5, 3},
       [=](const std::vector<Bytes> &in) { return slice_ref(in[0], s456, {0, 0, 0}, {1, 1, 1}, {2, 5, 3}); }},
      {"pad of four dims with a constant",
       {s2345},
       {lay(26, record<pad_param_t>([](auto &r) {
           // pads[d] holds {before, after} for each dim: [2, 3, 4, 5] becomes [2, 3 + 1, 4 + 2 +
           // 1, 5 + 3] = [2, 4, 7, 8], and every border element is 7.
           r.pad_value = 7.0f; r.pad_mode = 0; r.pads[1][0] = 1; r.pads[2][0] = 2; r.pads[2][1] = 1; r.pads[3][1] = 3;
         }), {0}, {})},
       {2, 4, 7, 8},
       [=](const std::vector<Bytes> &in) { return pad_ref(in[0], s2345, {{0, 0}, {1, 0}, {2, 1}, {0, 3}}, 7.0f); }},
      {"pad of three dims by a paddings tensor for the last two",
       {{3, 4, 5}},
       {shape_const(10, {1, 1, 0, 2}), lay(26, record<pad_param_t>([](auto &r) {
           // The tensor's four values are two {before, after} pairs for the last two dims of [3,
           // 4, 5]: dim 1 grows by 1 + 1 to 6 and dim 2 by 0 + 2 to 7. Dim 0 keeps its extent, as
           // the reference's {0, 0} shows.
           r.pad_value = -1.0f; r.paddings_from_tensor = 1;
         }), {0}, {10})},
       {3, 6, 7},
       [=](const std::vector<Bytes> &in) { return pad_ref(in[0], {3, 4, 5}, {{0, 0}, {1, 1}, {0, 2}}, -1.0f); }},
      {"ref_pad of h and w",
       {s2345},
       {shape_const(10, {1, 0, 0, 2}), lay(47, record<ref_pad_param_t>([](auto &r) {
           // The ref_pad tensor {1, 0, 0, 2} gives h 1 before and 0 after, and w 0 before and 2
           // after, so [2, 3, 4, 5] becomes [2, 3, 5, 7] with a 0.5 border.
           r.pad_mode = 0; r.pad_value = 0.5f;
         }), {0}, {10})},
       {2, 3, 5, 7},
       [=](const std::vector<Bytes> &in) { return pad_ref(in[0], s2345, {{0, 0}, {0, 0}, {1, 0}, {0, 2}}, 0.5f); }},
      {"pad reflecting by the extent - 1 and symmetric by the extent",
       {s2345},
       {lay(26, record<pad_param_t>([](auto &r) {
           // Mode 1 reflects. Here h takes 3 + 1 on an extent of 4 and w takes 4 + 4 on an extent
           // of 5, each before-pad at extent - 1, giving [2, 3, 8, 13]. The bad cases refuse a
           // reflecting pad equal to the extent.
           r.pad_mode = 1; r.pads[2][0] = 3; r.pads[2][1] = 1; r.pads[3][0] = 4; r.pads[3][1] = 4;
         }), {0}, {})},
       {2, 3, 8, 13},
       [=](const std::vector<Bytes> &in) {
         const int pads[4][2] = {{0, 0}, {0, 0}, {3, 1}, {4, 4}};
         // The reference pads in mode 1 with 4-byte elements; no border value is passed because
         // reflected elements come from the input itself.
         return ref::pad(in[0], s2345, pads, 1, {}, 4);
       }},
      {"pad symmetric by the extent",
       {s2345},
       {lay(26, record<pad_param_t>([](auto &r) {
           // Mode 2 is symmetric and takes pads up to the whole extent: c 3 + 3, h 4 + 4 and w 5 +
           // 5 give [2, 6, 8, 10]. A pad of 5 on an extent of 4 is refused further down.
           r.pad_mode = 2; r.pads[1][1] = 3; r.pads[2][0] = 4; r.pads[3][1] = 5;
         }), {0}, {})},
       {2, 6, 8, 10},
       [=](const std::vector<Bytes> &in) {
         const int pads[4][2] = {{0, 0}, {0, 3}, {4, 0}, {0, 5}};
         // The reference for symmetric mode 2, again with no border value.
         return ref::pad(in[0], s2345, pads, 2, {}, 4);
       }},
      {"crop by the record",
       {s2367},
       {lay(23, record<crop_param_t>([](auto &r) {
           // The window is out_n x out_c x out_h x out_w = [1, 2, 3, 4] at offsets {1, 1, 2, 3} of
           // [2, 3, 6, 7]. In every dim the offset plus the extent stays within the input: 2, 3, 5
           // and 7. in_n and in_c equal the input's first two extents, which the bad cases check
           // against.
           r.ref_id = -1; r.in_n = 2; r.in_c = 3; r.out_n = 1; r.out_c = 2; r.out_h = 3; r.out_w = 4; r.offsets[0] = 1;
           r.offsets[1] = 1; r.offsets[2] = 2; r.offsets[3] = 3;
         }), {0}, {})},
       {1, 2, 3, 4},
       [=](const std::vector<Bytes> &in) { return ref::crop(in[0], s2367, {1, 1, 2, 3}, {1, 2, 3, 4}, 4); }},
      {"simple_crop",
       {s2367},
       {lay(62, record<simple_crop_param_t>([](auto &r) {
           // crops[d] holds {before, after}, and each is taken off the extent: n 2 - 0 - 1, c 3 -
           // 1 - 0, h 6 - 2 - 1 and w 7 - 1 - 2 give [1, 2, 3, 4] at offsets {0, 1, 2, 1}.
           r.crops[0][1] = 1; r.crops[1][0] = 1; r.crops[2][0] = 2; r.crops[2][1] = 1; r.crops[3][0] = 1;
           r.crops[3][1] = 2;
         }), {0}, {})},
       {1, 2, 3, 4},
       [=](const std::vector<Bytes> &in) { return ref::crop(in[0], s2367, {0, 1, 2, 1}, {1, 2, 3, 4}, 4); }},
      {"ref_crop by a crop tensor",
       {s2367},
       {shape_const(10, {1, 2, 2, 1}), lay(48, Record(), {0}, {10})},
       {2, 3, 3, 4},
       [=](const std::vector<Bytes> &in) { return ref::crop(in[0], s2367, {0, 0, 1, 2}, {2, 3, 3, 4}, 4); }},
  };
}

// In the ref_crop case, the reference crops h and w of [2, 3, 6, 7] to 3 x 4 at offsets 1 and 2.
// Its tensor {1, 2, 2, 1} takes 1 + 2 rows and 2 + 1 columns away.
TEST(GlbShapeCtrl, ReshapeSlicePadAndCropMatchTheirReferences) { run_cases(reshape_slice_pad_crop_cases()); }

TEST(GlbShapeCtrl, ReshapeRecordsTheValidCountOfARoundedUpShape) {
  // [2, 3, 5] by [-1, 4] gives [8, 4] with elem_num 30; a flatten of that by
  // [-1] then gives [30] and elem_num 0 (through an intermediate tensor 7).
  auto card = deferred_card(Backend::Native, 2);
  // 30 floats, exactly the 2 * 3 * 5 elements of the input, not the 32 slots of [8, 4].
  const Bytes in = ramp_bytes(30, 0);
  card->write(kIn, in.data(), in.size());
  const Words first = layer(18, kFp32, record<reshape_param_t>([](auto &r) {
      r.shape_num = 2; r.shape_spec[0] = -1; r.shape_spec[1] = 4; r.ref_id = -1;
    }),
                            Words().append(net_io_ref(1)).append(neuron_ref(7, kBoundary + 0x1000)));
  const Words flatten = layer(18, kFp32, record<reshape_param_t>([](auto &r) {
      r.shape_num = 1; r.shape_spec[0] = -1; r.ref_id = -1;
    }),
                              Words().append(neuron_ref(7, 0)).append(net_io_ref(kNetOut)));
  // The first step reads net input 1 and writes 7, and the flatten reads 7 and writes the output.
  // global_plan orders them from those lists.
  auto a = run(*card, description({1}, {kNetOut}, global_plan({{first, {1}, {7}}, {flatten, {7}, {kNetOut}}}, {kNetOut})),
               {{2, 3, 5}});
  ASSERT_TRUE(AnswerOk(*card, a));
  EXPECT_EQ(card->read(kOut, 30 * 4), in);
  // The flatten by [-1] covers only the 30 values, giving [30]. The whole 10-word record is read,
  // so its tail must be zero, including the last word that holds 30 after the rounded-up reshape
  // below.
  EXPECT_EQ(values_of<uint32_t>(card->read(kShapes, 40)), (std::vector<uint32_t>{1, 30, 0, 0, 0, 0, 0, 0, 0, 0}));
  auto b = run(*card, description({1}, {kNetOut}, global_plan({lay(18, record<reshape_param_t>([](auto &r) {
      r.shape_num = 2; r.shape_spec[0] = -1; r.shape_spec[1] = 4; r.ref_id = -1;
    }), {0}, {})}, {kNetOut})),
               {{2, 3, 5}});
  ASSERT_TRUE(AnswerOk(*card, b));
  // The single reshape registers [8, 4], and the tenth word of the record holds 30, the count of
  // valid values in the 32 slots of the rounded-up shape.
  EXPECT_EQ(values_of<uint32_t>(card->read(kShapes, 40)), (std::vector<uint32_t>{2, 8, 4, 0, 0, 0, 0, 0, 0, 30}));
}

TEST(GlbShapeCtrl, AReshapeByAReferenceReadsNoMoreThanItsInputHolds) {
  // Tensor 7, a reshape of net input `source`, is the reference by whose
  // shape net input 1 (2 x 3) is reshaped: of 6 elements it is served (the
  // input's values in the reference's shape); of 20 (net input 3, 4 x 5) the
  // reshape would read 14 values past the input, bytes no command of this
  // run wrote; a reference whose key no layer wrote (9) gives no shape: both
  // refused before any command, the output untouched.
  struct Case {
    uint32_t source, ref;
    const char *refused;  // nullptr: served
  };
  for (const Case &c : {Case{1, 7, nullptr},
                        Case{3, 7, "reads tensor 1 in the shape of tensor 7, 20 elements, where it holds 6"},
                        Case{1, 9, "reshapes tensor 1 by reference 9, which no layer of this run wrote"}}) {
    // Copied out of the case so that the record lambdas below capture a plain value.
    const uint32_t source = c.source;
    SCOPED_TRACE(source);
    SCOPED_TRACE(c.ref);
    auto card = deferred_card(Backend::Native, 1);
    const Bytes in = ramp_bytes(6, 0), other = ramp_bytes(20, 1);
    card->write(kIn, in.data(), in.size());
    card->write(kIn + kInStep, other.data(), other.size());
    const Bytes canary(32 * 4, 0xee);
    card->write(kOut, canary.data(), canary.size());
    const Words ref = layer(18, kFp32, record<reshape_param_t>([&](auto &r) {
        // Tensor 7 reshapes its source with a spec that fits it: [2, 3] (6 values) by {3, -1}
        // gives [3, 2], and [4, 5] (20 values) by {2, -1} gives [2, 10].
        r.shape_num = 2; r.shape_spec[0] = source == 1 ? 3 : 2; r.shape_spec[1] = -1; r.ref_id = -1;
      }),
                            Words().append(net_io_ref(source)).append(neuron_ref(7, kBoundary + 0x1000)));
    const Words by_ref = layer(18, kFp32, record<reshape_param_t>([&](auto &r) {
        // Spec {0, -1} with ref_id set takes its shape from the referenced tensor. In the served
        // case that is [3, 2], the shape the record below expects.
        r.shape_num = 2; r.shape_spec[0] = 0; r.shape_spec[1] = -1; r.ref_id = int32_t(c.ref);
      }),
                               Words().append(net_io_ref(1)).append(net_io_ref(kNetOut)));
    // The second step lists 7 among its reads, so the plan puts it after the reshape that writes
    // 7.
    std::vector<Group> groups = global_plan({{ref, {source}, {7}}, {by_ref, {1, 7}, {kNetOut}}}, {kNetOut});
    // Keys are the tensor id shifted into the high 16 bits with 1 below. Key 9 thus exists in the
    // first group's extra table, but no step writes tensor 9, which is what the third case
    // refuses.
    groups[0].extra_keys = {7u << 16 | 1, 9u << 16 | 1};
    auto a = run(*card, description({1, 3}, {kNetOut}, groups), {{2, 3}, {4, 5}});
    if (c.refused == nullptr) {
      ASSERT_TRUE(AnswerOk(*card, a));
      EXPECT_EQ(card->read(kOut, in.size()), in);
      EXPECT_EQ(values_of<uint32_t>(card->read(kShapes, 12)), (std::vector<uint32_t>{2, 3, 2}));
    } else {
      // A refusal still answers, with status 1009, and the console must name the case's reason.
      ASSERT_TRUE(AnswerOk(*card, a, 1009u));
      EXPECT_NE(card->console().find(c.refused), std::string::npos)
          << card->console();
      // The canary shows that no byte reached the output before the refusal.
      EXPECT_EQ(card->read(kOut, canary.size()), canary);
    }
  }
}

TEST(GlbShapeCtrl, ALayerReadingATensorNoWriterRegisteredIsRefused) {
  // A group's new-tensor key alone (its writer dropped from the
  // description) registers no shape and writes no byte: a layer reading the
  // tensor, as its data or as a shape tensor, would take what an earlier
  // message left. Refused before any command; with the writer, served.
  struct Case {
    const char *what;
    std::vector<GlobalStep> steps;
    uint32_t keyed;  // the id given a key in the first group
    const char *console;
  };
  // reshape_7 reads tensor 7. In the first case only a key names 7, and no step of that case
  // writes it.
  const Words reshape_7 = layer(18, kFp32, record<reshape_param_t>([](auto &r) {
      r.shape_num = 1; r.shape_spec[0] = -1; r.ref_id = -1;
    }),
                                Words().append(neuron_ref(7, kBoundary + 0x1000)).append(net_io_ref(kNetOut)));
  const Case cases[] = {
      {"a reshape of a tensor only keyed", {shape_const(10, {0, 0}), {reshape_7, {7}, {kNetOut}}}, 7,
       "reads tensor 7, which no layer, group store or net input"},
      {"a slice's end, a shape tensor only keyed", {shape_const(10, {0, 0}), lay(98, record<slice_param_t>(), {0}, {10, 11})},
       11, "reads tensor 11, which no layer, group store or net input"},
      {"the slice with its end written", {shape_const(10, {0, 0}), shape_const(11, {2, 3}), lay(98, record<slice_param_t>(), {0}, {10, 11})},
       11, nullptr},
  };
  // The third case writes tensor 11 with {2, 3}. Begin {0, 0} and size {2, 3} on [2, 3] take the
  // whole input, so the output equals it.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    auto card = deferred_card(Backend::Native, 1);
    const Bytes in = ramp_bytes(6, 0);
    card->write(kIn, in.data(), in.size());
    const Bytes canary(32 * 4, 0xee);
    card->write(kOut, canary.data(), canary.size());
    std::vector<Group> groups = global_plan(c.steps, {kNetOut});
    // Only the key goes into the first group; the writer of the tensor is left out of the steps as
    // the case chooses.
    groups[0].new_keys.push_back(c.keyed << 16 | 1);
    auto a = run(*card, description({1}, {kNetOut}, groups), {{2, 3}});
    if (c.console == nullptr) {
      ASSERT_TRUE(AnswerOk(*card, a));
      EXPECT_EQ(card->read(kOut, in.size()), in);
      continue;
    }
    ASSERT_TRUE(AnswerOk(*card, a, 1009u));
    EXPECT_NE(card->console().find(c.console), std::string::npos) << card->console();
    EXPECT_EQ(card->read(kOut, canary.size()), canary);
  }
}

// ---- The shape rules, by tables ----

TEST(GlbShapeCtrl, ReshapeSpecRules) {
  struct Case {
    const char *what;
    // in is the input shape, pattern the reshape spec, want the expected output, and elem_num the
    // element count passed to the helper (0 in all but one row).
    std::vector<i32> in, pattern, want;
    u32 elem_num;
  };
  // The rows show the spec codes: 0 copies an input dim, -1 infers one dim, -2 copies the rest, -3
  // merges two dims into one, and -4 splits one dim into the two values after it. In the first
  // row, 30 / 4 rounds up to 8. In the second, elem_num 30 overrides the 32 of [8, 4] to give
  // [30]. In "an earlier -1 stays 1", 24 / 4 = 6 goes to the last -1 only.
  const Case cases[] = {
      {"infer the last -1, rounded up", {2, 3, 5}, {-1, 4}, {8, 4}, 0},
      {"-1 alone with elem_num", {8, 4}, {-1}, {30}, 30},
      {"copy and merge two", {2, 3, 4}, {0, -3}, {2, 12}, 0},
      {"split one into s0 and an inferred s1", {6}, {-4, 2, -1}, {2, 3}, 0},
      {"split with an inferred s0", {6}, {-4, -1, 3}, {2, 3}, 0},
      {"the rest of the input dims", {2, 3, 4}, {0, -2}, {2, 3, 4}, 0},
      {"an earlier -1 stays 1", {2, 3, 4}, {-1, -1, 4}, {1, 6, 4}, 0},
      {"another negative value gives 1", {5, 7}, {-9, 0}, {1, 7}, 0},
  };
  // One rig serves every row; each call runs inside it and must end clean before its output is
  // compared.
  FirmwareRig rig;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // out starts zeroed and dims starts at -1, so a helper that returns nothing usable compares as
    // an empty shape.
    i32 out[8] = {};
    int dims = -1;
    ASSERT_TRUE(ran_clean(rig.run([&] {
      dims = __reshape_helper(c.in.data(), int(c.in.size()), c.pattern.data(), int(c.pattern.size()), out, c.elem_num);
    })));
    // A dims of 0 or below gives an empty vector; only positive counts are read from out.
    EXPECT_EQ(std::vector<i32>(out, out + (dims > 0 ? dims : 0)), c.want);
  }
}

TEST(GlbShapeCtrl, ReshapeSpecChecks) {
  struct Bad {
    std::vector<i32> in, pattern;
    const char *condition, *info;
  };
  // In the first two rows, 6 is not divisible by 4. {-4, 2} has only one value after the split
  // code. {0, 0} asks for a second input dim of [2]. {0, -3} leaves one dim to merge. {-4, 0, 3}
  // splits into 0. Nine ones exceed the 8 output dims that out holds.
  const Bad bad[] = {
      {{6}, {-4, 4, -1}, "in_val % shape_val0 == 0", "none."},
      {{6}, {-4, -1, 4}, "in_val % shape_val1 == 0", "none."},
      {{6}, {-4, 2}, "shape_pos + 1 < shape_dim", "none."},
      {{2}, {0, 0}, "in_pos < input_dim", "none."},
      {{2, 3}, {0, -3}, "in_pos + 1 < input_dim", "none."},
      {{6}, {-4, 0, 3}, "shape_val0 != 0 && shape_val1 != 0", "split into 0 and 3"},
      {{2}, {1, 1, 1, 1, 1, 1, 1, 1, 1}, "out_pos < DYNAMIC_MAX_DIMS", "reshape to more than 8 dims"},
  };
  for (const Bad &b : bad) {
    i32 out[8];
    // expect_assert matches the assertion's kind, source path prefix, function, condition and info
    // text.
    expect_assert([&] { __reshape_helper(b.in.data(), int(b.in.size()), b.pattern.data(), int(b.pattern.size()), out, 0); },
                  "ASSERT", "firmware/interp/", "__reshape_helper", b.condition, b.info);
  }
}

TEST(GlbShapeCtrl, SqueezeRules) {
  struct Case {
    const char *what;
    std::vector<i32> in;
    std::vector<i8> axes;
    std::vector<i32> want;
  };
  // With axes, only a listed axis whose extent is 1 goes, so {0, 1} removes dim 0 and keeps the 3.
  // Axis -4 of 4 dims is dim 0. Without axes, extents of 1 and of 0 both go, so [2, 0, 1] becomes
  // [2].
  const Case cases[] = {
      {"every extent of 1", {1, 3, 1, 5}, {}, {3, 5}},
      {"axes 0 and 1: only the extent of 1 goes", {1, 3, 1, 5}, {0, 1}, {3, 1, 5}},
      {"axis -4", {1, 3, 1, 5}, {-4}, {3, 1, 5}},
      {"a zero extent goes without axes", {2, 0, 1}, {}, {2}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Here each row gets a fresh rig.
    FirmwareRig rig;
    i32 out[8] = {};
    int dims = -1;
    ASSERT_TRUE(ran_clean(rig.run([&] {
      dims = squeeze_shape(c.in.data(), int(c.in.size()), c.axes.data(), int(c.axes.size()), out);
    })));
    EXPECT_EQ(std::vector<i32>(out, out + dims), c.want);
  }
  // Axis 2 on a 2-dim shape is out of range and trips the assertion named below.
  const i32 in[2] = {1, 2};
  const i8 axis = 2;
  i32 out[8];
  expect_assert([&] { squeeze_shape(in, 2, &axis, 1, out); }, "ASSERT", "firmware/interp/", "squeeze_shape",
                "axis >= 0 && axis < src_dims");
}

// ---- Bad records ----

struct BadCase {
  const char *what;
  std::vector<Shape> inputs;
  std::vector<GlobalStep> steps;
  const char *console;  // the function and condition of the assertion
};

// All bad cases share one card, so each refusal must leave it ready for the next message. A good
// squeeze at the end proves the card still serves.
void run_bad(const std::vector<BadCase> &bad) {
  auto card = deferred_card(Backend::Native, 3);
  for (const BadCase &b : bad) {
    SCOPED_TRACE(b.what);
    std::vector<uint32_t> net_in;
    for (size_t k = 0; k < b.inputs.size(); k++) net_in.push_back(in_id(k));
    auto a = run(*card, description(net_in, {kNetOut}, global_plan(b.steps, {kNetOut})), b.inputs);
    // Each case must answer 1009 and print its assertion text to the console.
    ASSERT_TRUE(AnswerOk(*card, a, 1009u));
    EXPECT_NE(card->console().find(b.console), std::string::npos) << card->console();
  }
  const Bytes in = ramp_bytes(6, 1);
  card->write(kIn, in.data(), in.size());
  // [1, 6] squeezed is [6]; the bytes come back unchanged.
  auto ok = run(*card, description({1}, {kNetOut}, global_plan({lay(46, record<squeeze_param_t>(), {0}, {})}, {kNetOut})), {{1, 6}});
  ASSERT_TRUE(AnswerOk(*card, ok));
  EXPECT_EQ(card->read(kOut, in.size()), in);
}

TEST(GlbShapeCtrl, BadReshapeSliceAndCropRecordsAnswer1009) {
  // The slice cases refuse as follows. Begin 3 with end 1 selects nothing. A stride of 0 is
  // refused. Begin 2 with size 3 on an extent of 4 ends at 5. A begin tensor of one value for two
  // dims has the wrong length. The pad messages read "dim d: pads before, after of extent",
  // followed by the mode when it is not 0.
  run_bad({
      {"reshape with more pattern entries than the record holds", {{2, 3}},
       {lay(18, record<reshape_param_t>([](auto &r) {
           // Eleven pattern entries exceed what the record's spec array holds.
           r.shape_num = 11; r.ref_id = -1;
         }), {0}, {})}, "rec.shape_num <= RESHAPE_PATTERN_MAX"},
      {"reshape 1N to 4N", {{4, 2}}, {lay(18, record<reshape_param_t>([](auto &r) {
          // in_mode 0 and out_mode 2 in lay's last two arguments send 1N input into 4N output,
          // which the input store-mode assertion refuses.
          r.shape_num = 1; r.shape_spec[0] = 0; r.ref_id = -1;
        }), {0}, {}, 0, 2)},
       "FW_STORE_MODE_4N == in_store_mode"},
      {"reshape by a reference id the extra table lacks", {{2, 3}},
       {lay(18, record<reshape_param_t>([](auto &r) {
           // ref_id 9 has no entry in the extra table, so the lookup itself fails.
           r.shape_num = 1; r.shape_spec[0] = 0; r.ref_id = 9;
         }), {0}, {})}, "dynamic_context_extra_find_info(ctx, &ref)"},
      {"stride_slice that selects nothing", {{4, 5}},
       {lay(51, stride_slice_rec({3, 0}, {1, 5}, {1, 1}, 0, 0, 0), {0}, {})}, "extent > 0"},
      {"stride_slice with a zero stride", {{4, 5}},
       {lay(51, stride_slice_rec({0, 0}, {4, 5}, {0, 1}, 0, 0, 0), {0}, {})}, "s != 0"},
      {"slice past the extent", {{4, 5}},
       {shape_const(10, {2, 0}), shape_const(11, {3, -1}), lay(98, record<slice_param_t>(), {0}, {10, 11})},
       "b[i] >= 0 && b[i] <= e[i] && e[i] <= n"},
      {"slice begin of the wrong length", {{4, 5}},
       {shape_const(10, {2}), shape_const(11, {3, -1}), lay(98, record<slice_param_t>(), {0}, {10, 11})},
       "begin.dims == 1 && begin.shape[0] == bottom.dims"},
      {"simple_crop below zero", {{2, 3}}, {lay(62, record<simple_crop_param_t>([](auto &r) {
          // c takes 3 - 2 - 2 = -1. In the next case, ref_crop's {1, 2, 0, 0} takes 1 + 2 rows
          // from h 2, leaving -1.
          r.crops[1][0] = 2; r.crops[1][1] = 2;
        }), {0}, {})}, "output_shape[i] >= 0"},
      {"ref_crop below zero", {{1, 1, 2, 2}}, {shape_const(10, {1, 2, 0, 0}), lay(48, Record(), {0}, {10})},
       "output_h >= 0 && output_w >= 0"},
      {"crop window outside the input", {{1, 2, 3, 3}},
       {lay(23, record<crop_param_t>([](auto &r) {
           // h offset 2 plus out_h 2 reaches row 4 of 3, so the window falls outside the input.
           r.ref_id = -1; r.in_n = 1; r.in_c = 2; r.out_n = 1; r.out_c = 2; r.out_h = 2; r.out_w = 2; r.offsets[2] = 2;
         }), {0}, {})},
       "crop_issue: "},
      {"crop naming channels past its input", {{1, 2, 3, 3}},
       {lay(23, record<crop_param_t>([](auto &r) {
           // in_c 4 names more channels than the 2 the input has.
           r.ref_id = -1; r.in_n = 1; r.in_c = 4; r.out_n = 1; r.out_c = 2; r.out_h = 2; r.out_w = 2; r.offsets[1] = 2;
         }), {0}, {})},
       "rec.in_n <= bottom.shape[0] && rec.in_c <= bottom.shape[1]"},
      {"crop naming items past its input", {{1, 2, 3, 3}},
       {lay(23, record<crop_param_t>([](auto &r) {
           // in_n 2 names more items than the 1 the input has.
           r.ref_id = -1; r.in_n = 2; r.in_c = 2; r.out_n = 1; r.out_c = 2; r.out_h = 2; r.out_w = 2; r.offsets[0] = 1;
         }), {0}, {})},
       "rec.in_n <= bottom.shape[0] && rec.in_c <= bottom.shape[1]"},
      {"pad before h negative", {{2, 3, 4, 5}}, {lay(26, record<pad_param_t>([](auto &r) {
          // A negative before-pad is refused even though h would still grow: 4 - 1 + 3 = 6.
          r.pads[2][0] = -1; r.pads[2][1] = 3;
        }), {0}, {})}, "dim 2: pads -1, 3 of 4"},
      {"pad after w negative", {{2, 3, 4, 5}}, {lay(26, record<pad_param_t>([](auto &r) {
          r.pads[3][0] = 2; r.pads[3][1] = -2;
        }), {0}, {})}, "dim 3: pads 2, -2 of 5"},
      {"pad by a tensor with a negative pad", {{3, 4}},
       {shape_const(10, {1, -1}), lay(26, record<pad_param_t>([](auto &r) {
           // The tensor's pair {1, -1} pads the last dim of [3, 4], so its message names dim 1.
           r.paddings_from_tensor = 1;
         }), {0}, {10})}, "dim 1: pads 1, -1 of 4"},
      {"pad reflecting by the extent", {{2, 3, 4, 5}}, {lay(26, record<pad_param_t>([](auto &r) {
          // Reflecting by 5 on an extent of 5 is one past what mode 1 takes; the good case used 4
          // of 5.
          r.pad_mode = 1; r.pads[3][0] = 5;
        }), {0}, {})},
       "dim 3: pads 5, 0 of 5 in mode 1"},
      {"pad reflecting a channel past one", {{2, 1, 4, 5}}, {lay(26, record<pad_param_t>([](auto &r) {
          // An extent of 1 has nothing to reflect, so even a pad of 1 is refused.
          r.pad_mode = 1; r.pads[1][1] = 1;
        }), {0}, {})},
       "dim 1: pads 0, 1 of 1 in mode 1"},
      {"pad symmetric past the extent", {{2, 3, 4, 5}}, {lay(26, record<pad_param_t>([](auto &r) {
          // Symmetric mode 2 takes pads up to the extent; 5 of 4 is one too many.
          r.pad_mode = 2; r.pads[2][1] = 5;
        }), {0}, {})},
       "dim 2: pads 0, 5 of 4 in mode 2"},
      {"ref_pad negative", {{1, 2, 4, 4}},
       {shape_const(10, {0, 0, -1, 2}), lay(47, record<ref_pad_param_t>([](auto &r) {
           // The third and fourth values are w's before and after pads, hence "dim 3: pads -1, 2".
           r.pad_mode = 0;
         }), {0}, {10})}, "dim 3: pads -1, 2 of 4"},
      {"ref_pad reflecting past the extent", {{1, 2, 4, 4}},
       {shape_const(10, {4, 0, 0, 0}), lay(47, record<ref_pad_param_t>([](auto &r) {
           // A before-pad of 4 on h of 4 in mode 1.
           r.pad_mode = 1;
         }), {0}, {10})}, "dim 2: pads 4, 0 of 4 in mode 1"},
      {"pad paddings tensor for more dims than the input", {{3, 4}},
       {shape_const(10, {1, 1, 1, 1, 1, 1}), lay(26, record<pad_param_t>([](auto &r) {
           // Six values make three pairs for a 2-dim input, one pair more than it has dims.
           r.paddings_from_tensor = 1;
         }), {0}, {10})}, "n >= 0 && first >= 0"},
      {"slicelike reference axis past the input", {{4, 5}, {2, 5, 1}},
       {lay(63, record<slicelike_param_t>([](auto &r) { r.axes[0] = 2; r.axis_num = 1; }), {0, 1}, {})},
       "axis_pos >= 0 && axis_pos < bottom_dims && axis_pos < ref.dims"},
  });
}

// ---- Tiling, joining, splitting, rearranging ----

Bytes map_ref(const Bytes &in, const Shape &in_shape, const Shape &out_shape,
              const std::function<std::vector<int>(const std::vector<int> &)> &from) {
  // Like slice_ref, the reference is a gather of 4-byte elements by an index map from output to
  // input.
  return ref::gather(in, in_shape, out_shape, 4, from);
}

// Space to batch of the zero-padded float image (pads top, bottom, left, right).
Bytes space2batch_ref(const Bytes &in, const Shape &shape, int bh, int bw, const std::vector<int> &p) {
  // p holds top, bottom, left, right. The image is padded with zero bytes, then split into blocks
  // on the padded shape.
  const int pads[4][2] = {{0, 0}, {0, 0}, {p[0], p[1]}, {p[2], p[3]}};
  const Shape padded = {shape[0], shape[1], shape[2] + p[0] + p[1], shape[3] + p[2] + p[3]};
  return ref::space_to_batch(ref::pad(in, shape, pads, 0, Bytes(4, 0), 4), padded, bh, bw, 4);
}

// In the embedding case, the shape tensor {5} and offset 0x40 copy 5 floats (20 bytes) from 0x40
// of the coefficient block. In the coeff2neuron case, a [2, 3] float tensor at coefficient offset
// 0x80 becomes tensor 7, which is reshaped to [6]. The net input [1] of those two cases is read by
// no step.
std::vector<DataCase> tile_concat_rearrange_cases() {
  const Shape s23 = {2, 3}, s234 = {2, 3, 4};
  return {
      {"tile [2, 3] by [2, 1] repeating the block", {s23},
       {lay(28, record<tile_param_t>([](auto &r) {
           // Multiples {2, 1} repeat the whole [2, 3] block along dim 0, so output row o0 reads
           // input row o0 % 2: rows 0, 1, 0, 1.
           r.multiples_in_record = 1; r.bottom_dims = 2; r.multiples[0] = 2; r.multiples[1] = 1;
         }), {0}, {})}, {4, 3},
       [=](const std::vector<Bytes> &in) {
         // The whole-block tile reads input row o0 % 2.
         return map_ref(in[0], s23, {4, 3}, [](const std::vector<int> &o) { return std::vector<int>{o[0] % 2, o[1]}; });
       }},
      {"tile repeating each row in place, multiples from a tensor", {s23},
       {shape_const(10, {2, 1}), lay(28, record<tile_param_t>([](auto &r) {
           // With repeat_elements, each row is repeated in place, so output rows read 0, 0, 1, 1
           // (o0 / 2). The multiples come from tensor 10.
           r.repeat_elements = 1; r.bottom_dims = 2;
         }), {0}, {10})}, {4, 3},
       [=](const std::vector<Bytes> &in) {
         return map_ref(in[0], s23, {4, 3}, [](const std::vector<int> &o) { return std::vector<int>{o[0] / 2, o[1]}; });
       }},
      {"expand [3, 1] to [2, -1, 4]", {{3, 1}},
       {lay(55, record<expand_param_t>([](auto &r) {
           // A new leading 2, -1 to keep the input's 3, and the extent 1 stretched to 4 give [2,
           // 3, 4]. Output [i, j, k] reads input [j, 0].
           r.bottom_dims = 2; r.shape_in_record = 1; r.out_shape[0] = 2; r.out_shape[1] = -1; r.out_shape[2] = 4;
           r.out_dims = 3;
         }), {0}, {})}, {2, 3, 4},
       [=](const std::vector<Bytes> &in) {
         return map_ref(in[0], {3, 1}, {2, 3, 4}, [](const std::vector<int> &o) { return std::vector<int>{o[1], 0}; });
       }},
      {"broadcast_like stretches every extent of 1", {{2, 1, 3}, {2, 4, 3}},
       {lay(105, record<broadcast_like_param_t>(), {0, 1}, {})}, {2, 4, 3},
       [=](const std::vector<Bytes> &in) {
         // broadcast_like takes its target [2, 4, 3] from the second input, so only the middle
         // extent of 1 is stretched.
         return map_ref(in[0], {2, 1, 3}, {2, 4, 3}, [](const std::vector<int> &o) { return std::vector<int>{o[0], 0, o[2]}; });
       }},
      {"concat of a neuron and a coefficient along axis 1", {{1, 2, 5, 5}},
       {[] {
          // The table has one entry per input. The second entry marks a coefficient 3 wide along
          // the axis, so channels 2 + 3 give [1, 5, 5, 5]. The 75 coefficient floats (1 * 3 * 5 *
          // 5) are the reference's in[1].
          fw_concat_input_info_t infos[2] = {};  // a neuron, then a coefficient of 3 along the axis
          infos[1].is_coeff = 1;
          infos[1].extent = 3;
          Words tail = Words().word(1u << 24 | 16).bytes(Record(infos, sizeof infos).bytes());
          // The coefficient takes a 0 dword in the tail where the neuron input takes its ref.
          tail.append(net_io_ref(1)).dword(0).append(net_io_ref(kNetOut));
          return GlobalStep{layer(7, kFp32, record<concat_param_t>([](auto &r) {
              r.input_num = 2; r.dims = 4; r.axis = 1; r.shape[0] = 1; r.shape[2] = 5; r.shape[3] = 5;
            }), tail),
                            {1}, {kNetOut}};
        }()},
       {1, 5, 5, 5},
       [=](const std::vector<Bytes> &in) { return ref::concat({in[0], in[1]}, {{1, 2, 5, 5}, {1, 3, 5, 5}}, 1, 4); },
       ramp_bytes(75, 5)},
      {"concat of three neurons along the last axis", {{2, 3}, {2, 1}, {2, 4}},
       {[] {
          // A zeroed table of 24 bytes for three inputs, all neurons.
          Words tail = Words().word(24).bytes(Record(24).bytes());
          tail.append(net_io_ref(1)).append(net_io_ref(3)).append(net_io_ref(5)).append(net_io_ref(kNetOut));
          return GlobalStep{layer(7, kFp32, record<concat_param_t>([](auto &r) {
              // Concat along axis 1 of [2, 3], [2, 1] and [2, 4] gives [2, 8].
              r.input_num = 3; r.axis = 1;
            }), tail), {1, 3, 5}, {kNetOut}};
        }()},
       {2, 8},
       [=](const std::vector<Bytes> &in) { return ref::concat({in[0], in[1], in[2]}, {{2, 3}, {2, 1}, {2, 4}}, 1, 4); }},
      {"transpose by the record's order", {s234}, {lay(49, record<transpose_param_t>([](auto &r) {
          // Output dim i is input dim order[i]: [2, 3, 4] by {2, 0, 1} gives [4, 2, 3]. Output [a,
          // b, c] reads input [b, c, a].
          r.order[0] = 2; r.order[1] = 0; r.order[2] = 1;
        }), {0}, {})}, {4, 2, 3},
       [=](const std::vector<Bytes> &in) {
         return map_ref(in[0], s234, {4, 2, 3}, [](const std::vector<int> &o) { return std::vector<int>{o[1], o[2], o[0]}; });
       }},
      {"permute by an order tensor", {s234},
       {shape_const(10, {1, 2, 0}), lay(13, record<transpose_param_t>([](auto &r) {
           // The order tensor {1, 2, 0} turns [2, 3, 4] into [3, 4, 2].
           r.order_from_tensor = 1;
         }), {0}, {10})}, {3, 4, 2},
       [=](const std::vector<Bytes> &in) {
         return map_ref(in[0], s234, {3, 4, 2}, [](const std::vector<int> &o) { return std::vector<int>{o[2], o[0], o[1]}; });
       }},
      {"space2batch by a 2 x 2 block", {{1, 2, 4, 4}},
       {lay(52, record<space_batch_param_t>([](auto &r) {
           // A 2 x 2 block over [1, 2, 4, 4] makes 4 items of 2 x 2. Item o0 takes row offset o0 /
           // 2 and column offset o0 % 2.
           r.block_shape[0] = 2; r.block_shape[1] = 2;
         }), {0}, {})}, {4, 2, 2, 2},
       [=](const std::vector<Bytes> &in) {
         return map_ref(in[0], {1, 2, 4, 4}, {4, 2, 2, 2}, [](const std::vector<int> &o) {
           // For item 3, a = 1 and b = 1, so it reads rows 1 and 3 and columns 1 and 3.
           const int a = o[0] / 2, b = o[0] % 2;
           return std::vector<int>{0, o[1], o[2] * 2 + a, o[3] * 2 + b};
         });
       }},
      // Rows and columns past the last whole block are left out; the padded
      // image goes to the record's scratch.
      {"space2batch of 4 x 5 by 2 x 2: the last column fills no block", {{2, 3, 4, 5}},
       {lay(52, record<space_batch_param_t>([](auto &r) {
           // h 4 / 2 = 2, w 5 / 2 = 2 (column 4 dropped), and the batch is 2 * 4 = 8, giving [8,
           // 3, 2, 2].
           r.block_shape[0] = 2; r.block_shape[1] = 2; r.scratch = 0x800000;
         }), {0}, {})}, {8, 3, 2, 2},
       [=](const std::vector<Bytes> &in) { return space2batch_ref(in[0], {2, 3, 4, 5}, 2, 2, {0, 0, 0, 0}); }},
      {"space2batch of 3 x 4 padded to 4 x 6 by 3 x 4", {{2, 2, 3, 4}},
       {lay(52, record<space_batch_param_t>([](auto &r) {
           // pads run top, bottom, left, right: 3 + 1 rows and 4 + 1 + 1 columns make 4 x 6. A 3 x
           // 4 block fits once each way, and the batch is 2 * 12 = 24, giving [24, 2, 1, 1].
           r.block_shape[0] = 3; r.block_shape[1] = 4; r.pads[0] = 1; r.pads[2] = 1; r.pads[3] = 1;
           r.scratch = 0x800000;
         }), {0}, {})},
       {24, 2, 1, 1},
       [=](const std::vector<Bytes> &in) { return space2batch_ref(in[0], {2, 2, 3, 4}, 3, 4, {1, 0, 1, 1}); }},
      {"batch2space by a block tensor", {{4, 2, 2, 2}},
       {shape_const(10, {2, 2}), lay(53, record<space_batch_param_t>([](auto &r) {
           // The block comes from tensor {2, 2}: 4 items go back to one 4 x 4 image.
           r.block_from_tensor = 1;
         }), {0}, {10})}, {1, 2, 4, 4},
       [=](const std::vector<Bytes> &in) {
         return map_ref(in[0], {4, 2, 2, 2}, {1, 2, 4, 4}, [](const std::vector<int> &o) {
           // The inverse of the space2batch map: output pixel (h, w) comes from item (h % 2) * 2 +
           // w % 2, at (h / 2, w / 2).
           return std::vector<int>{(o[2] % 2) * 2 + o[3] % 2, o[1], o[2] / 2, o[3] / 2};
         });
       }},
      {"depth2space channel-first by 2 x 2", {{1, 8, 2, 3}},
       {lay(102, record<depth2space_param_t>([](auto &r) {
           // 8 channels over a 2 x 2 block leave 2; h and w double, giving [1, 2, 4, 6].
           r.block_shape[0] = 2; r.block_shape[1] = 2; r.in_channel_first = 1; r.out_channel_first = 1;
         }), {0}, {})}, {1, 2, 4, 6},
       [=](const std::vector<Bytes> &in) {
         return map_ref(in[0], {1, 8, 2, 3}, {1, 2, 4, 6}, [](const std::vector<int> &o) {
           // The block offset is the major part of the input channel and the output channel the
           // minor part. Output (c 1, h 3, w 4) has offset 1 * 2 + 0 = 2, so it reads channel 2 *
           // 2 + 1 = 5 at (1, 2).
           return std::vector<int>{0, ((o[2] % 2) * 2 + o[3] % 2) * 2 + o[1], o[2] / 2, o[3] / 2};
         });
       }},
      {"space to depth, the inverse (short record: output order from the input's)", {{1, 2, 4, 6}},
       {lay(102, record<depth2space_param_t>([](auto &r) {
           // The record is cut to 18 bytes, so it ends before the output-order field, and the
           // output keeps the input's channel-first order.
           r.block_shape[0] = 2; r.block_shape[1] = 2; r.in_channel_first = 1; r.is_inversed = 1;
         }).resized(18), {0}, {})}, {1, 8, 2, 3},
       [=](const std::vector<Bytes> &in) {
         return map_ref(in[0], {1, 2, 4, 6}, {1, 8, 2, 3}, [](const std::vector<int> &o) {
           // Output channel o1 splits into block offset o1 / 2 and input channel o1 % 2. Channel 5
           // has offset 2, so it reads channel 1 at row 2h + 1, column 2w.
           const int off = o[1] / 2;
           return std::vector<int>{0, o[1] % 2, o[2] * 2 + off / 2, o[3] * 2 + off % 2};
         });
       }},
      {"reorg back to space by 2 (reverse)", {{1, 8, 2, 3}}, {lay(15, record<reorg_param_t>([](auto &r) {
          // Reverse reorg by 2 maps like the depth2space case above, so its reference repeats that
          // index map.
          r.stride = 2; r.reverse = 1;
        }), {0}, {})},
       {1, 2, 4, 6},
       [=](const std::vector<Bytes> &in) {
         return map_ref(in[0], {1, 8, 2, 3}, {1, 2, 4, 6}, [](const std::vector<int> &o) {
           return std::vector<int>{0, ((o[2] % 2) * 2 + o[3] % 2) * 2 + o[1], o[2] / 2, o[3] / 2};
         });
       }},
      {"reverse along axis 1", {s234}, {lay(104, record<reverse_param_t>([](auto &r) { r.axis = 1; }), {0}, {})}, s234,
       [=](const std::vector<Bytes> &in) { return ref::reverse(in[0], s234, 1, 4); }},
      {"embedding copies a count of table values", {{1}},
       {shape_const(10, {5}),
        GlobalStep{layer(56, kFp32, record<embedding_param_t>(), Words().append(shape_ref(10)).dword(0x40).append(net_io_ref(kNetOut))), {10}, {kNetOut}}},
       {5},
       [=](const std::vector<Bytes> &in) { return Bytes(in[1].begin() + 0x40, in[1].begin() + 0x40 + 20); },
       ramp_bytes(64, 9)},
      {"coeff2neuron registers coefficient memory, read by a reshape", {{1}},
       {GlobalStep{layer(100, kFp32, record<coeff2neuron_param_t>([&](auto &r) {
           // Shape [2, 3] of float, with coefficient offset 0x80 in the tail. The step reads
           // nothing and writes tensor 7.
           r.shape[0] = 2; r.shape[1] = 3; r.dims = 2; r.dtype = kFp32;
         }),
                         Words().dword(0x80).append(neuron_ref(7, 0))), {}, {7}},
        GlobalStep{layer(18, kFp32, record<reshape_param_t>([](auto &r) {
            r.shape_num = 1; r.shape_spec[0] = -1; r.ref_id = -1;
          }),
                         Words().append(neuron_ref(7, 0)).append(net_io_ref(kNetOut))), {7}, {kNetOut}}},
       {6},
       [=](const std::vector<Bytes> &in) { return Bytes(in[1].begin() + 0x80, in[1].begin() + 0x80 + 24); },
       ramp_bytes(64, 11)},
  };
}

TEST(GlbShapeCtrl, TileConcatAndRearrangementsMatchTheirReferences) { run_cases(tile_concat_rearrange_cases()); }

TEST(GlbShapeCtrl, SplitIntoPartsBySizesAndEqually) {
  // [2, 10] split along -1 by [3, -1, 2] into 3, 5 and 2 columns; then by
  // split_num 1 into three parts of 3 (the tenth column is not covered).
  const Shape s = {2, 10};
  // 20 floats for [2, 10]; salt 4 keeps them distinct from other tests' inputs.
  const Bytes in = ramp_bytes(20, 4);
  // Each part gets its own neuron area, 0x1000 bytes apart, so a part written too long would run
  // into the next part's checked bytes.
  const uint64_t off[3] = {kBoundary + 0x1000, kBoundary + 0x2000, kBoundary + 0x3000};
  auto split_step = [&](const Record &rec) {
    Words tail = Words().append(net_io_ref(1));
    // Parts are tensors 7, 8 and 9, in the order their refs appear.
    for (uint32_t k = 0; k < 3; k++) tail.append(neuron_ref(7 + k, off[k]));
    return GlobalStep{layer(37, kFp32, rec, tail), {1}, {7, 8, 9}};
  };
  struct Case {
    const char *what;
    Record rec;
    std::vector<int> sizes;
  };
  const Case cases[] = {{"sizes with a rest", record<split_tf_param_t>([](auto &r) {
    // -1 takes the rest: 10 - 3 - 2 = 5 columns.
    r.split_axis = -1; r.split_sizes[0] = 3; r.split_sizes[1] = -1; r.split_sizes[2] = 2; r.split_num = 3;
  }), {3, 5, 2}},
                        {"three equal parts", record<split_tf_param_t>([](auto &r) {
                            // split_num 1 makes equal parts of split_sizes[0] = 3, one for each of
                            // the three outputs in the tail, covering 9 of the 10 columns.
                            r.split_axis = 1; r.split_sizes[0] = 3; r.split_num = 1;
                          }), {3, 3, 3}}};
  for_each_api_card([&](host::Card &card) {
    // Both cases read the same input, so it is written once per card.
    card.write(kIn, in.data(), in.size());
    for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      auto a = run(card, description({1}, {kNetOut}, global_plan({split_step(c.rec)})), {s});
      ASSERT_TRUE(AnswerOk(card, a));
      const std::vector<Bytes> want = ref::split(in, s, 1, c.sizes, 4);
      // Parts are read from kNeuron plus the offsets given in their refs.
      for (size_t k = 0; k < 3; k++) EXPECT_EQ(card.read(kNeuron + off[k], want[k].size()), want[k]) << "part " << k;
    }
  });
}

TEST(GlbShapeCtrl, EightBitReshapeFrom4NTo1N) {
  // 8-bit items given 1N by the host, handed to the network in 4N, reshaped
  // [6, 2, 3] -> [6, 6] into a 1N output: the host's bytes come back as they are.
  std::vector<uint8_t> in(36);
  // i * 11 + 5 wraps modulo 256, giving 36 distinct bytes.
  for (size_t i = 0; i < in.size(); i++) in[i] = uint8_t(i * 11 + 5);
  // Data type 2 is the 8-bit type (kFix8 below). in_mode 2 reads 4N and out_mode 0 writes 1N.
  const Words w = layer(18, 2, record<reshape_param_t>([](auto &r) {
      r.shape_num = 2; r.shape_spec[0] = 0; r.shape_spec[1] = -1; r.ref_id = -1;
    }),
                        Words().append(net_io_ref(1)).append(net_io_ref(kNetOut)).words(), 2, 0);
  const Words desc = description({1}, {kNetOut}, global_plan({{w, {1}, {kNetOut}}}, {kNetOut}));
  for_each_api_card([&](host::Card &card) {
    card.write(kDesc, desc.raw().data(), desc.raw().size());
    card.write(kIn, in.data(), in.size());
    RunMessage m;
    m.description_addr = kDesc;
    m.description_words = uint32_t((desc.size_bytes() + 3) / 4);
    m.has_4n_addr = true;
    // The second address is where the card places the 4N form of the host's 1N bytes.
    m.inputs = {IoInput{kIn, kIn + 0x10000, 2, {6, 2, 3}, 0}};
    m.outputs = {IoOutput{kOut, 0, 0}};
    m.return_shape = 1;
    use_card_areas(m);
    ASSERT_TRUE(AnswerOk(card, card.send(111, run_payload(m))));
    EXPECT_EQ(card.read(kOut, in.size()), in);
    // [6, 2, 3] with spec {0, -1} keeps 6 and merges the rest into 6.
    EXPECT_EQ(values_of<uint32_t>(card.read(kShapes, 12)), (std::vector<uint32_t>{2, 6, 6}));
  });
}

// ---- 8-bit data in 1N and 4N storage ----

// 1N items (one after the other) into 4N words: byte j of word e of group g is
// element e of item 4 g + j.
Bytes to_4n(const Bytes &in, size_t n, size_t per_item) {
  // Items are rounded up to a multiple of 4, and lanes of absent items stay 0. For n = 5 and
  // per_item = 3, out is 8 / 4 * 4 * 3 = 24 bytes.
  Bytes out((n + 3) / 4 * 4 * per_item, 0);
  for (size_t i = 0; i < n; i++)
    for (size_t e = 0; e < per_item; e++) out[((i / 4) * per_item + e) * 4 + i % 4] = in[i * per_item + e];
  return out;
}

struct ByteCase {
  const char *what;
  Shape in;
  // Store modes for input and output: 0 for 1N, 2 for 4N.
  uint32_t in_mode, out_mode;  // 0 1N, 2 4N
  uint32_t type;
  Record rec;
  Shape out;
  // The reference always works on 1N bytes; the test converts its result to 4N when the output is
  // 4N.
  std::function<Bytes(const Bytes &)> ref;  // on 1N bytes
};

TEST(GlbShapeCtrl, EightBitMovesIn1NAnd4NMatchTheirReferences) {
  // Byte maps of the reference layouts (element size 1).
  auto pad8 = [](const Shape &shape, const std::vector<std::pair<int, int>> &pads, uint8_t value) {
    return [=](const Bytes &in) {
      Shape out_shape = shape;
      for (size_t d = 0; d < shape.size(); d++) out_shape[d] += pads[d].first + pads[d].second;
      const std::vector<size_t> st = ref::strides_of(shape);
      Bytes out;
      ref::for_each_index(out_shape, [&](const std::vector<int> &o) {
        size_t at = 0;
        bool inside = true;
        for (size_t d = 0; d < o.size(); d++) {
          const int i = o[d] - pads[d].first;
          inside &= i >= 0 && i < shape[d];
          at += size_t(i) * st[d];
        }
        out.push_back(inside ? in[at] : value);
      });
      return out;
    };
  };
  auto moved = [](const Shape &in_shape, const Shape &out_shape,
                  const std::function<std::vector<int>(const std::vector<int> &)> &from) {
    return [=](const Bytes &in) { return ref::gather(in, in_shape, out_shape, 1, from); };
  };
  // The strided slice's scratch areas.
  auto scratches = [](stride_slice_param_t &r) {
    r.scratch = 0x800000;
    r.scratch2 = 0x900000;
  };
  // Pad records: value, then {before, after} for n, c, h, w, and scratch.
  auto pad_rec = [](float value, const std::vector<std::pair<int, int>> &pads) {
    return record<pad_param_t>([&](auto &r) {
      r.pad_value = value;
      for (size_t d = 0; d < 4; d++) r.pads[d][0] = pads[d].first, r.pads[d][1] = pads[d].second;
      r.scratch = 0x800000;
      r.scratch2 = 0x900000;
    });
  };
  const Shape s5234 = {5, 2, 3, 4}, s523 = {5, 2, 3}, s4n = {5, 4, 5, 6};
  // In the first stride_slice case below, c runs 1 to 4 by 2 (1, 3), h 0 to 5 by 2 (0, 2, 4) and w
  // 1 to 6 by 3 (1, 4), giving [5, 2, 3, 2].
  const std::vector<std::pair<int, int>> hw = {{0, 0}, {0, 0}, {1, 0}, {0, 2}};
  // In the second stride_slice case, begin mask 2 drops c's begin 3 for 0 and end -1 is 3, so 3
  // channels. h runs from 1 to 100, clamped to 5, by 2 (1, 3), and w 0 to 6 by 2 (0, 2, 4), giving
  // [5, 3, 2, 3].
  const ByteCase cases[] = {
      // -1 is the signed byte 0xff on every target.
      {"pad of h and w by -1, 4N to 4N", s5234, 2, 2, 26, pad_rec(-1.0f, hw), {5, 2, 4, 6}, pad8(s5234, hw, 0xff)},
      {"pad of c by 7, 1N to 1N", s5234, 0, 0, 26, pad_rec(7.0f, {{0, 0}, {1, 1}, {0, 0}, {0, 0}}), {5, 4, 3, 4},
       pad8(s5234, {{0, 0}, {1, 1}, {0, 0}, {0, 0}}, 7)},
      {"pad of w by 200, 1N to 4N", s5234, 0, 2, 26, pad_rec(200.0f, {{0, 0}, {0, 0}, {0, 0}, {2, 1}}), {5, 2, 3, 7},
       pad8(s5234, {{0, 0}, {0, 0}, {0, 0}, {2, 1}}, 200)},
      {"crop of c, h and w, 4N to 4N", {5, 3, 6, 7}, 2, 2, 23,
       record<crop_param_t>([](auto &r) {
         // The window [5, 2, 3, 4] at offsets {0, 1, 2, 3} of [5, 3, 6, 7], with 1-byte elements.
         r.ref_id = -1; r.in_n = 5; r.in_c = 3; r.out_n = 5; r.out_c = 2; r.out_h = 3; r.out_w = 4; r.offsets[0] = 0;
         r.offsets[1] = 1; r.offsets[2] = 2; r.offsets[3] = 3;
       }),
       {5, 2, 3, 4}, [](const Bytes &in) { return ref::crop(in, {5, 3, 6, 7}, {0, 1, 2, 3}, {5, 2, 3, 4}, 1); }},
      {"tile of c and h, 4N to 4N", s523, 2, 2, 28,
       record<tile_param_t>([](auto &r) {
         // Multiples {1, 2, 3} give [5, 4, 9]. Output [n, c, h] reads input [n, c % 2, h % 3].
         r.multiples_in_record = 1; r.bottom_dims = 3; r.multiples[0] = 1; r.multiples[1] = 2; r.multiples[2] = 3;
         r.scratch = 0x800000;
       }), {5, 4, 9},
       moved(s523, {5, 4, 9}, [](const std::vector<int> &o) { return std::vector<int>{o[0], o[1] % 2, o[2] % 3}; })},
      {"stride_slice of c, h and w by steps, 4N to 4N", s4n, 2, 2, 51,
       record<stride_slice_param_t>(stride_slice_rec({0, 1, 0, 1}, {5, 4, 5, 6}, {1, 2, 2, 3}, 0, 0, 0), scratches),
       {5, 2, 3, 2},
       moved(s4n, {5, 2, 3, 2},
             [](const std::vector<int> &o) { return std::vector<int>{o[0], 1 + 2 * o[1], 2 * o[2], 1 + 3 * o[3]}; })},
      {"stride_slice with a begin mask, a negative end and an end past the extent, 1N", s4n, 0, 0, 51,
       record<stride_slice_param_t>(stride_slice_rec({0, 3, 1, 0}, {5, -1, 100, 6}, {1, 1, 2, 2}, 2, 0, 0), scratches),
       {5, 3, 2, 3},
       moved(s4n, {5, 3, 2, 3},
             [](const std::vector<int> &o) { return std::vector<int>{o[0], o[1], 1 + 2 * o[2], 2 * o[3]}; })},
      {"transpose keeping the batch first, 4N to 4N", s5234, 2, 2, 49,
       record<transpose_param_t>([](auto &r) {
         // Order {0, 2, 3, 1} keeps the batch first and gives [5, 3, 4, 2].
         r.order[0] = 0; r.order[1] = 2; r.order[2] = 3; r.order[3] = 1; r.scratch = 0x800000;
       }), {5, 3, 4, 2},
       moved(s5234, {5, 3, 4, 2},
             [](const std::vector<int> &o) { return std::vector<int>{o[0], o[3], o[1], o[2]}; })},
  };
  constexpr uint32_t kFix8 = 2;
  for_each_api_card([&](host::Card &card) {
    for (const ByteCase &c : cases) {
      SCOPED_TRACE(c.what);
      const size_t count = ref::count_of(c.in);
      Bytes in(count);
      // i * 37 + 11 modulo 256; since 37 is odd, bytes repeat only every 256 elements.
      for (size_t i = 0; i < count; i++) in[i] = uint8_t(i * 37 + 11);
      card.write(kIn, in.data(), in.size());
      const Words w = layer(c.type, kFix8, c.rec, Words().append(net_io_ref(1)).append(net_io_ref(kNetOut)).words(),
                            c.in_mode, c.out_mode);
      const Words desc = description({1}, {kNetOut}, global_plan({{w, {1}, {kNetOut}}}, {kNetOut}));
      card.write(kDesc, desc.raw().data(), desc.raw().size());
      RunMessage m;
      m.description_addr = kDesc;
      m.description_words = uint32_t((desc.size_bytes() + 3) / 4);
      // A 4N input is converted by the card from the host's 1N bytes.
      m.has_4n_addr = true;
      // Only a 4N input is given a 4N address; a 1N input reads the host's bytes at kIn directly.
      m.inputs = {IoInput{kIn, c.in_mode == 2 ? kIn + 0x80000 : 0, kFix8, std::vector<uint32_t>(c.in.begin(), c.in.end()), 0}};
      m.outputs = {IoOutput{kOut, 0, 0}};
      m.return_shape = 1;
      use_card_areas(m);
      const Bytes want_1n = c.ref(in);
      // per_item comes from the 1N reference: its byte count divided by the output's batch.
      const size_t out_n = size_t(c.out[0]), per_item = want_1n.size() / out_n;
      const Bytes want = c.out_mode == 2 ? to_4n(want_1n, out_n, per_item) : want_1n;
      const Bytes canary(want.size() + 16, 0xee);
      card.write(kOut, canary.data(), canary.size());
      ASSERT_TRUE(AnswerOk(card, card.send(111, run_payload(m))));
      const Bytes got = card.read(kOut, want.size());
      // Only the bytes of real items count in 4N words.
      size_t bad = 0;
      for (size_t i = 0; i < want.size(); i++) {
        // The byte at i belongs to item (i / (4 * per_item)) * 4 + i % 4. Items at or past out_n
        // are padding lanes and are skipped. With out_n 5, lanes 1..3 of group 1 are items 5..7.
        if (c.out_mode == 2 && (i / (4 * per_item)) * 4 + i % 4 >= out_n) continue;
        // Every mismatch counts, but only the first five are reported.
        if (got[i] != want[i] && bad++ < 5)
          ADD_FAILURE() << "byte " << i << ": " << int(got[i]) << " want " << int(want[i]);
      }
      EXPECT_EQ(bad, 0u);
      // The canary check starts after the full 4N size, padding groups included.
      EXPECT_EQ(card.read(kOut + want.size(), 16), Bytes(16, 0xee)) << "written past the output";
      std::vector<uint32_t> rec = values_of<uint32_t>(card.read(kShapes, 4 * (1 + c.out.size())));
      std::vector<uint32_t> shape_rec = {uint32_t(c.out.size())};
      for (int e : c.out) shape_rec.push_back(uint32_t(e));
      EXPECT_EQ(rec, shape_rec);
    }
  });
}

// ---- 8-bit slices, pads, splits and rearrangements through shape tensors ----

// One 8-bit layer over net input 1 (bytes given 1N by the host, converted to
// 4N by the card when the layer reads 4N) and the shape tensors it names,
// into net outputs 2, 4, ...; slicelike's reference is a float net input 3.
struct ByteNetCase {
  const char *what;
  Shape in;
  uint32_t in_mode, out_mode;  // 0 1N, 2 4N
  std::vector<GlobalStep> shapes;  // shape tensors the layer reads, in order
  uint32_t type;
  Record rec;
  std::vector<Shape> outs;
  std::function<std::vector<Bytes>(const Bytes &)> ref;  // each output's 1N bytes from the input's
  // Shape of the float reference net input 3 that slicelike reads; when it is empty, the net has
  // no input 3.
  Shape ref_in = {};
};

constexpr uint32_t kFix8 = 2;
// Outputs sit 0x100000 apart from kOut, one buffer per output.
constexpr uint64_t kOutStep = 0x100000;

// Writes the case's input bytes and description and sends it.
// The host's scratch buffer, for controllers that convert between store modes.
constexpr uint64_t kScratch = 0x108000000ull;

// Builds the net for one 8-bit layer. The shape steps come first, then the layer, which reads
// input 1, then each shape tensor by the id its step writes, then input 3 when ref_in is set, and
// writes outputs 2, 4, and so on. The input bytes are written before the description, so the
// message finds both in place.
std::optional<host::Answer> send_byte_net(Card &card, const ByteNetCase &c, const Bytes &in,
                                          uint64_t scratch = kScratch) {
  card.write(kIn, in.data(), in.size());
  Words tail = Words().append(net_io_ref(1));
  std::vector<uint32_t> reads = {1}, net_in = {1}, outs;
  for (const GlobalStep &s : c.shapes) {
    // A shape step's first written id is the tensor the layer reads.
    tail.append(shape_ref(s.writes[0]));
    reads.push_back(s.writes[0]);
  }
  if (!c.ref_in.empty()) {
    tail.append(net_io_ref(3));
    reads.push_back(3);
    net_in.push_back(3);
  }
  for (size_t k = 0; k < c.outs.size(); k++) {
    outs.push_back(uint32_t(2 + 2 * k));
    tail.append(net_io_ref(outs.back()));
  }
  std::vector<GlobalStep> steps = c.shapes;
  steps.push_back({layer(c.type, kFix8, c.rec, tail.words(), c.in_mode, c.out_mode), reads, outs});
  const Words desc = description(net_in, outs, global_plan(steps, outs));
  card.write(kDesc, desc.raw().data(), desc.raw().size());
  RunMessage m;
  m.description_addr = kDesc;
  m.description_words = uint32_t((desc.size_bytes() + 3) / 4);
  m.has_4n_addr = true;
  // As in the other 8-bit tests, only a 4N input gets the 4N address.
  m.inputs = {IoInput{kIn, c.in_mode == 2 ? kIn + 0x80000 : 0, kFix8, std::vector<uint32_t>(c.in.begin(), c.in.end()), 0}};
  if (!c.ref_in.empty())
    m.inputs.push_back(IoInput{kIn + kInStep, 0, kFp32, std::vector<uint32_t>(c.ref_in.begin(), c.ref_in.end()), 0});
  for (size_t k = 0; k < c.outs.size(); k++) m.outputs.push_back(IoOutput{kOut + kOutStep * k, 0, 0});
  m.return_shape = 1;
  use_card_areas(m);
  // Set after use_card_areas so that the caller's choice, including 0, is what the message
  // carries.
  m.scratch_addr = scratch;
  return card.send(111, run_payload(m));
}

// The same byte pattern as the 8-bit moves test, (i * 37 + 11) modulo 256.
Bytes byte_ramp(const Shape &shape) {
  Bytes in(ref::count_of(shape));
  for (size_t i = 0; i < in.size(); i++) in[i] = uint8_t(i * 37 + 11);
  return in;
}

void run_byte_cases(const std::vector<ByteNetCase> &cases) {
  for_each_api_card([&](host::Card &card) {
    for (const ByteNetCase &c : cases) {
      SCOPED_TRACE(c.what);
      const Bytes in = byte_ramp(c.in);
      const std::vector<Bytes> want_1n = c.ref(in);
      // A reference must give exactly one buffer per output.
      ASSERT_EQ(want_1n.size(), c.outs.size());
      std::vector<Bytes> want;
      for (size_t k = 0; k < c.outs.size(); k++) {
        const size_t out_n = size_t(c.outs[k][0]), per_item = ref::count_of(c.outs[k]) / out_n;
        // The reference's size must match the output shape before it is converted to 4N.
        ASSERT_EQ(want_1n[k].size(), out_n * per_item);
        want.push_back(c.out_mode == 2 ? to_4n(want_1n[k], out_n, per_item) : want_1n[k]);
        const Bytes canary(want[k].size() + 16, 0xee);
        card.write(kOut + kOutStep * k, canary.data(), canary.size());
      }
      auto a = send_byte_net(card, c, in);
      ASSERT_TRUE(AnswerOk(card, a));
      for (size_t k = 0; k < c.outs.size(); k++) {
        SCOPED_TRACE("output " + std::to_string(k));
        const size_t out_n = size_t(c.outs[k][0]), per_item = ref::count_of(c.outs[k]) / out_n;
        const Bytes got = card.read(kOut + kOutStep * k, want[k].size());
        // Only the bytes of real items count in 4N words.
        size_t bad = 0;
        for (size_t i = 0; i < want[k].size(); i++) {
          if (c.out_mode == 2 && (i / (4 * per_item)) * 4 + i % 4 >= out_n) continue;
          if (got[i] != want[k][i] && bad++ < 5)
            ADD_FAILURE() << "byte " << i << ": " << int(got[i]) << " want " << int(want[k][i]);
        }
        EXPECT_EQ(bad, 0u);
        EXPECT_EQ(card.read(kOut + kOutStep * k + want[k].size(), 16), Bytes(16, 0xee)) << "written past the output";
        std::vector<uint32_t> shape_rec = {uint32_t(c.outs[k].size())};
        for (int e : c.outs[k]) shape_rec.push_back(uint32_t(e));
        // Each output's shape record starts 40 bytes (10 words) after the previous one.
        EXPECT_EQ(values_of<uint32_t>(card.read(kShapes + 40 * k, 4 * shape_rec.size())), shape_rec);
      }
    }
  });
}

// NHWC <-> NCHW of byte images.
Bytes nhwc_to_nchw(const Bytes &in, const Shape &nhwc) {
  // Output NCHW index [n, c, h, w] reads NHWC input [n, h, w, c].
  return ref::gather(in, nhwc, {nhwc[0], nhwc[3], nhwc[1], nhwc[2]}, 1,
                     [](const std::vector<int> &o) { return std::vector<int>{o[0], o[2], o[3], o[1]}; });
}
Bytes nchw_to_nhwc(const Bytes &in, const Shape &nchw) {
  // Output NHWC index [n, h, w, c] reads NCHW input [n, c, h, w].
  return ref::gather(in, nchw, {nchw[0], nchw[2], nchw[3], nchw[1]}, 1,
                     [](const std::vector<int> &o) { return std::vector<int>{o[0], o[3], o[1], o[2]}; });
}

// The 8-bit reorg into depth, item by item (its own channel order).
Bytes flat_reorg8(const Bytes &in, const Shape &shape, int s) {
  namespace ar = ref::arrange;
  // Each item is reorganised alone, as a batch of 1, and its values are narrowed back to bytes.
  const size_t per = ref::count_of(shape) / size_t(shape[0]);
  Bytes out;
  for (int n = 0; n < shape[0]; n++) {
    ar::W4 one(1, shape[1], shape[2], shape[3]);
    for (size_t i = 0; i < per; i++) one.v[i] = in[n * per + i];
    for (ar::u32 v : ar::flat_reorg(one, s).v) out.push_back(uint8_t(v));
  }
  return out;
}

TEST(GlbShapeCtrl, EightBitSlicesPadsAndSplitsBy1NAnd4NMatchTheirReferences) {
  const Shape s = {6, 3, 4, 5};
  auto one = [](Bytes b) { return std::vector<Bytes>{std::move(b)}; };
  // Slices of s with stride 1 in every dim, from the resolved begin to the given output shape.
  auto sliced = [&](const Shape &begin, const Shape &out) {
    return [=](const Bytes &in) { return one(ref::stride_slice(in, s, begin, {1, 1, 1, 1}, out, 1)); };
  };
  const Record slice_rec = record<slice_param_t>([](auto &r) { r.scratch = 0x800000; });
  auto ref_pad_rec = [](float value) { return record<ref_pad_param_t>([&](auto &r) {
      r.pad_mode = 0; r.pad_value = value; r.scratch = 0x800000;
    }); };
  // p is h before, h after, w before, w after, the same order as the ref_pad tensor.
  auto padded = [&](const std::vector<int> &p, uint8_t value) {
    return [=](const Bytes &in) {
      const int pads[4][2] = {{0, 0}, {0, 0}, {p[0], p[1]}, {p[2], p[3]}};
      return one(ref::pad(in, s, pads, 0, {value}, 1));
    };
  };
  auto split_rec = [](int axis, const std::vector<int> &sizes, int split_num) {
    return record<split_tf_param_t>([&](auto &r) {
      r.split_axis = axis;
      for (size_t i = 0; i < sizes.size(); i++) r.split_sizes[i] = sizes[i];
      r.split_num = split_num;
      r.scratch = 0x800000;
    });
  };
  // The sizes passed here are already resolved, with no -1 left in them.
  auto split = [&](int axis, const std::vector<int> &sizes) {
    return [=](const Bytes &in) { return ref::split(in, s, axis, sizes, 1); };
  };
  // Slice tensors resolve as before. Begin -3 in h of 4 is 1, and -2 in the batch of 6 is 4. Size
  // -1 runs to the end, so {1, 0, -3, 0} with {4, -1, 2, -1} gives [4, 3, 2, 5]. The split rows
  // resolve too: {1, -1, 2} of 6 is 1, 3, 2; {-1, 5} is 1, 5; and {3, -1} of w 5 is 3, 2.
  run_byte_cases({
      {"slice of the batch and h by begin and size tensors, 4N to 4N", s, 2, 2,
       {shape_const(10, {1, 0, -3, 0}), shape_const(11, {4, -1, 2, -1})}, 98, slice_rec, {{4, 3, 2, 5}},
       sliced({1, 0, 1, 0}, {4, 3, 2, 5})},
      {"slice of the batch, 4N to 1N", s, 2, 0, {shape_const(10, {2, 0, 0, 0}), shape_const(11, {3, -1, -1, -1})}, 98,
       slice_rec, {{3, 3, 4, 5}}, sliced({2, 0, 0, 0}, {3, 3, 4, 5})},
      {"slice of a 3-D tensor's batch and last dim, 4N to 4N", {7, 4, 5}, 2, 2,
       {shape_const(10, {3, 0, 1}), shape_const(11, {-1, -1, 3})}, 98, slice_rec, {{4, 4, 3}},
       [=](const Bytes &in) { return one(ref::stride_slice(in, {7, 4, 5}, {3, 0, 1}, {1, 1, 1}, {4, 4, 3}, 1)); }},
      {"slice of c and w, 4N to 1N", s, 2, 0, {shape_const(10, {0, 1, 0, 2}), shape_const(11, {-1, 2, -1, 3})}, 98,
       slice_rec, {{6, 2, 4, 3}}, sliced({0, 1, 0, 2}, {6, 2, 4, 3})},
      {"slice of the last items from a negative begin, 1N to 4N", s, 0, 2,
       {shape_const(10, {-2, 0, 1, 0}), shape_const(11, {2, 1, 3, -1})}, 98, slice_rec, {{2, 1, 3, 5}},
       sliced({4, 0, 1, 0}, {2, 1, 3, 5})},
      {"slice, 1N to 1N", s, 0, 0, {shape_const(10, {0, 2, 0, -1}), shape_const(11, {3, -1, 2, 1})}, 98, slice_rec,
       {{3, 1, 2, 1}}, sliced({0, 2, 0, 4}, {3, 1, 2, 1})},
      {"slicelike of c and w, 4N", s, 2, 2, {}, 63, record<slicelike_param_t>([](auto &r) {
          r.axes[0] = 1; r.axes[1] = -1; r.axis_num = 2;
        }), {{6, 2, 4, 3}},
       sliced({0, 0, 0, 0}, {6, 2, 4, 3}), {1, 2, 1, 3}},
      {"slicelike of the batch to 3 of 6 items, 4N", s, 2, 2, {}, 63, record<slicelike_param_t>([](auto &r) {
          r.axes[0] = 0; r.axis_num = 1;
        }), {{3, 3, 4, 5}},
       sliced({0, 0, 0, 0}, {3, 3, 4, 5}), {3, 1}},
      {"slicelike of the batch to 5 of 6 items and w, 4N", s, 2, 2, {}, 63, record<slicelike_param_t>([](auto &r) {
          r.axes[0] = 0; r.axes[1] = 3; r.axis_num = 2;
        }),
       {{5, 3, 4, 2}}, sliced({0, 0, 0, 0}, {5, 3, 4, 2}), {5, 1, 1, 2}},
      {"slicelike of the batch and h, 1N", s, 0, 0, {}, 63, record<slicelike_param_t>([](auto &r) {
          r.axes[0] = 0; r.axes[1] = 2; r.axis_num = 2;
        }), {{4, 3, 2, 5}},
       sliced({0, 0, 0, 0}, {4, 3, 2, 5}), {4, 1, 2, 1}},
      {"ref_pad by -1, 4N to 4N", s, 2, 2, {shape_const(10, {1, 0, 0, 2})}, 47, ref_pad_rec(-1.0f), {{6, 3, 5, 7}},
       padded({1, 0, 0, 2}, 0xff)},
      {"ref_pad by 5, 1N to 4N", s, 0, 2, {shape_const(10, {0, 2, 1, 1})}, 47, ref_pad_rec(5.0f), {{6, 3, 6, 7}},
       padded({0, 2, 1, 1}, 5)},
      {"ref_pad by 200, 4N to 1N", s, 2, 0, {shape_const(10, {2, 1, 0, 0})}, 47, ref_pad_rec(200.0f), {{6, 3, 7, 5}},
       padded({2, 1, 0, 0}, 200)},
      {"ref_pad by 0, 1N to 1N", s, 0, 0, {shape_const(10, {1, 1, 1, 1})}, 47, ref_pad_rec(0.0f), {{6, 3, 6, 7}},
       padded({1, 1, 1, 1}, 0)},
      {"split_tf of the batch into 1, the rest and 2, 4N to 4N", s, 2, 2, {}, 37, split_rec(0, {1, -1, 2}, 3),
       {{1, 3, 4, 5}, {3, 3, 4, 5}, {2, 3, 4, 5}}, split(0, {1, 3, 2})},
      {"split_tf of the batch, 4N to 1N", s, 2, 0, {}, 37, split_rec(0, {4, 2}, 2), {{4, 3, 4, 5}, {2, 3, 4, 5}},
       split(0, {4, 2})},
      {"split_tf of the batch, 1N to 4N", s, 0, 2, {}, 37, split_rec(0, {-1, 5}, 2), {{1, 3, 4, 5}, {5, 3, 4, 5}},
       split(0, {1, 5})},
      {"split_tf of c, 4N to 1N", s, 2, 0, {}, 37, split_rec(1, {2, 1}, 2), {{6, 2, 4, 5}, {6, 1, 4, 5}},
       split(1, {2, 1})},
      {"split_tf of h into two equal parts, 1N to 4N", s, 0, 2, {}, 37, split_rec(2, {2}, 1),
       {{6, 3, 2, 5}, {6, 3, 2, 5}}, split(2, {2, 2})},
      {"split_tf of w from the end, 4N to 4N", s, 2, 2, {}, 37, split_rec(-1, {3, -1}, 2),
       {{6, 3, 4, 3}, {6, 3, 4, 2}}, split(3, {3, 2})},
      {"split_tf of a 2-D tensor's last dim, 4N to 4N", {6, 10}, 2, 2, {}, 37, split_rec(1, {4, 6}, 2),
       {{6, 4}, {6, 6}}, [](const Bytes &in) { return ref::split(in, {6, 10}, 1, {4, 6}, 1); }},
      {"split_tf of h, 1N to 1N", s, 0, 0, {}, 37, split_rec(2, {-1, 1}, 2), {{6, 3, 3, 5}, {6, 3, 1, 5}},
       split(2, {3, 1})},
  });
}

TEST(GlbShapeCtrl, EightBitSpaceBatchDepthAndReorgBy1NAnd4NMatchTheirReferences) {
  auto one = [](Bytes b) { return std::vector<Bytes>{std::move(b)}; };
  // pads act as top, bottom, left, right for space2batch and are read as crops by the batch2space
  // references.
  auto s2b_rec = [](int bh, int bw, const std::vector<int> &pads) {
    return record<space_batch_param_t>([&](auto &r) {
      r.block_shape[0] = bh;
      r.block_shape[1] = bw;
      for (size_t i = 0; i < pads.size(); i++) r.pads[i] = pads[i];
      r.scratch = 0x800000;
    });
  };
  auto s2b = [&](const Shape &in_shape, int bh, int bw, const std::vector<int> &p) {
    return [=](const Bytes &in) {
      const int pads[4][2] = {{0, 0}, {0, 0}, {p[0], p[1]}, {p[2], p[3]}};
      const Shape padded = {in_shape[0], in_shape[1], in_shape[2] + p[0] + p[1], in_shape[3] + p[2] + p[3]};
      // The image is padded with zero bytes before it is split into blocks.
      return one(ref::space_to_batch(ref::pad(in, in_shape, pads, 0, {0}, 1), padded, bh, bw, 1));
    };
  };
  auto b2s = [&](const Shape &in_shape, int bh, int bw, const std::vector<int> &crops) {
    return [=](const Bytes &in) { return one(ref::batch_to_space(in, in_shape, bh, bw, crops, 1)); };
  };
  auto d2s_rec = [](int bh, int bw, bool in_cf, bool inverse, bool out_cf) {
    return record<depth2space_param_t>([&](auto &r) {
      r.block_shape[0] = bh; r.block_shape[1] = bw; r.in_channel_first = in_cf; r.is_inversed = inverse;
      r.out_channel_first = out_cf;
    });
  };
  const Shape s5823 = {5, 8, 2, 3};
  // [2, 3, 3, 4] with pads {1, 0, 0, 2} becomes 4 x 6, then 2 x 3 blocks of 2 x 2, giving a batch
  // of 2 * 4 = 8. In the first batch2space case, 8 / 4 = 2 items of h 2 * 2 - 1 = 3 and w 3 * 2 -
  // 2 = 4.
  run_byte_cases({
      {"space2batch by 2 x 2 with pads, 1N to 1N", {2, 3, 3, 4}, 0, 0, {}, 52, s2b_rec(2, 2, {1, 0, 0, 2}),
       {{8, 3, 2, 3}}, s2b({2, 3, 3, 4}, 2, 2, {1, 0, 0, 2})},
      {"space2batch by 2 x 1, 4N to 4N", {5, 2, 4, 3}, 2, 2, {}, 52, s2b_rec(2, 1, {0, 0, 0, 0}), {{10, 2, 2, 3}},
       s2b({5, 2, 4, 3}, 2, 1, {0, 0, 0, 0})},
      {"space2batch with pads, 4N to 4N", {5, 2, 3, 2}, 2, 2, {}, 52, s2b_rec(2, 2, {0, 1, 1, 1}), {{20, 2, 2, 2}},
       s2b({5, 2, 3, 2}, 2, 2, {0, 1, 1, 1})},
      {"space2batch with pads, 1N to 4N", {3, 2, 3, 3}, 0, 2, {}, 52, s2b_rec(1, 2, {0, 0, 0, 1}), {{6, 2, 3, 2}},
       s2b({3, 2, 3, 3}, 1, 2, {0, 0, 0, 1})},
      {"space2batch with pads, 4N to 1N", {3, 2, 3, 3}, 2, 0, {}, 52, s2b_rec(2, 2, {0, 1, 1, 0}), {{12, 2, 2, 2}},
       s2b({3, 2, 3, 3}, 2, 2, {0, 1, 1, 0})},
      {"space2batch by a block tensor, 1N to 4N", {3, 2, 2, 4}, 0, 2, {shape_const(10, {1, 2})}, 52,
       record<space_batch_param_t>(s2b_rec(0, 0, {0, 0, 0, 0}), [](auto &r) { r.block_from_tensor = 1; }), {{6, 2, 2, 2}}, s2b({3, 2, 2, 4}, 1, 2, {0, 0, 0, 0})},
      // Rows and columns past the last whole block are left out.
      {"space2batch of 3 x 3 by 2 x 2, 4N to 4N", {2, 1, 3, 3}, 2, 2, {}, 52, s2b_rec(2, 2, {0, 0, 0, 0}),
       {{8, 1, 1, 1}}, s2b({2, 1, 3, 3}, 2, 2, {0, 0, 0, 0})},
      {"space2batch of 4 x 5 padded to 5 x 5 by 2 x 2, 1N to 1N", {2, 1, 4, 5}, 0, 0, {}, 52,
       s2b_rec(2, 2, {0, 1, 0, 0}), {{8, 1, 2, 2}}, s2b({2, 1, 4, 5}, 2, 2, {0, 1, 0, 0})},
      {"space2batch of 3 x 4 padded to 3 x 5 by 2 x 2, 4N to 1N", {5, 2, 3, 4}, 2, 0, {}, 52,
       s2b_rec(2, 2, {0, 0, 1, 0}), {{20, 2, 1, 2}}, s2b({5, 2, 3, 4}, 2, 2, {0, 0, 1, 0})},
      {"space2batch of 5 x 3 by 2 x 2, 1N to 4N", {3, 2, 5, 3}, 0, 2, {}, 52, s2b_rec(2, 2, {0, 0, 0, 0}),
       {{12, 2, 2, 1}}, s2b({3, 2, 5, 3}, 2, 2, {0, 0, 0, 0})},
      {"batch2space by 2 x 2 with crops, 4N to 4N", {8, 2, 2, 3}, 2, 2, {}, 53, s2b_rec(2, 2, {1, 0, 0, 2}),
       {{2, 2, 3, 4}}, b2s({8, 2, 2, 3}, 2, 2, {1, 0, 0, 2})},
      {"batch2space, 1N to 1N", {12, 2, 2, 2}, 0, 0, {}, 53, s2b_rec(2, 2, {0, 0, 0, 0}), {{3, 2, 4, 4}},
       b2s({12, 2, 2, 2}, 2, 2, {0, 0, 0, 0})},
      {"batch2space with crops, 4N to 1N", {8, 2, 2, 3}, 2, 0, {}, 53, s2b_rec(2, 2, {0, 1, 2, 1}), {{2, 2, 3, 3}},
       b2s({8, 2, 2, 3}, 2, 2, {0, 1, 2, 1})},
      {"batch2space with crops, 1N to 1N", {12, 2, 2, 2}, 0, 0, {}, 53, s2b_rec(2, 2, {1, 1, 0, 1}), {{3, 2, 2, 3}},
       b2s({12, 2, 2, 2}, 2, 2, {1, 1, 0, 1})},
      {"batch2space by 2 x 1, 4N to 1N", {10, 3, 2, 2}, 2, 0, {}, 53, s2b_rec(2, 1, {0, 0, 0, 0}), {{5, 3, 4, 2}},
       b2s({10, 3, 2, 2}, 2, 1, {0, 0, 0, 0})},
      {"batch2space by a crops tensor, 1N to 4N", {8, 1, 3, 3}, 0, 2, {shape_const(10, {0, 1, 1, 0})}, 53,
       record<space_batch_param_t>(s2b_rec(2, 2, {0, 0, 0, 0}), [](auto &r) { r.pads_from_tensor = 1; }), {{2, 1, 5, 5}}, b2s({8, 1, 3, 3}, 2, 2, {0, 1, 1, 0})},
      {"depth2space channel-first, 1N", {3, 8, 2, 3}, 0, 0, {}, 102, d2s_rec(2, 2, true, false, true), {{3, 2, 4, 6}},
       [](const Bytes &in) { return std::vector<Bytes>{ref::depth_to_space(in, {3, 8, 2, 3}, 2, 2, 1)}; }},
      {"depth2space channel-first, 4N", s5823, 2, 2, {}, 102, d2s_rec(2, 2, true, false, true), {{5, 2, 4, 6}},
       [=](const Bytes &in) { return std::vector<Bytes>{ref::depth_to_space(in, s5823, 2, 2, 1)}; }},
      {"space to depth channel-last, 4N", {5, 4, 6, 2}, 2, 2, {}, 102, d2s_rec(2, 2, false, true, false),
       {{5, 2, 3, 8}},
       [](const Bytes &in) {
         // Channel-last space to depth is checked through the channel-first reference: NHWC [5, 4,
         // 6, 2] is read as NCHW [5, 2, 4, 6], made deep, then turned back to NHWC [5, 2, 3, 8].
         const Bytes deep = ref::space_to_depth(nhwc_to_nchw(in, {5, 4, 6, 2}), {5, 2, 4, 6}, 2, 2, 1);
         return std::vector<Bytes>{nchw_to_nhwc(deep, {5, 8, 2, 3})};
       }},
      {"depth2space channel-last, 1N", {3, 2, 3, 8}, 0, 0, {}, 102, d2s_rec(2, 2, false, false, false), {{3, 4, 6, 2}},
       [](const Bytes &in) {
         // NHWC [3, 2, 3, 8] as NCHW [3, 8, 2, 3], made shallow, then turned back to NHWC [3, 4,
         // 6, 2].
         const Bytes shallow = ref::depth_to_space(nhwc_to_nchw(in, {3, 2, 3, 8}), {3, 8, 2, 3}, 2, 2, 1);
         return std::vector<Bytes>{nchw_to_nhwc(shallow, {3, 2, 4, 6})};
       }},
      {"space to depth channel-last into channel-first, 4N", {5, 4, 6, 2}, 2, 2, {}, 102,
       d2s_rec(2, 2, false, true, true), {{5, 8, 2, 3}},
       [](const Bytes &in) {
         // The input is channel-last and the output channel-first, so the NCHW result is the
         // reference as it is.
         return std::vector<Bytes>{ref::space_to_depth(nhwc_to_nchw(in, {5, 4, 6, 2}), {5, 2, 4, 6}, 2, 2, 1)};
       }},
      {"depth2space channel-first into channel-last, 1N", {2, 8, 2, 3}, 0, 0, {}, 102,
       d2s_rec(2, 2, true, false, false), {{2, 4, 6, 2}},
       [](const Bytes &in) {
         // The input is channel-first, so only the output is turned to NHWC.
         return std::vector<Bytes>{nchw_to_nhwc(ref::depth_to_space(in, {2, 8, 2, 3}, 2, 2, 1), {2, 2, 4, 6})};
       }},
      {"reorg into depth by 2, 4N", {5, 8, 4, 6}, 2, 2, {}, 15, record<reorg_param_t>([](auto &r) {
          r.stride = 2;
        }), {{5, 32, 2, 3}},
       [](const Bytes &in) { return std::vector<Bytes>{flat_reorg8(in, {5, 8, 4, 6}, 2)}; }},
      {"reorg into depth, 4 not dividing h, 4N", {2, 4, 6, 6}, 2, 2, {}, 15, record<reorg_param_t>([](auto &r) {
          r.stride = 2;
        }), {{2, 16, 3, 3}},
       [](const Bytes &in) { return std::vector<Bytes>{flat_reorg8(in, {2, 4, 6, 6}, 2)}; }},
      {"reorg back to space by 2, 4N", s5823, 2, 2, {}, 15, record<reorg_param_t>([](auto &r) {
          r.stride = 2; r.reverse = 1;
        }), {{5, 2, 4, 6}},
       [=](const Bytes &in) { return std::vector<Bytes>{ref::depth_to_space(in, s5823, 2, 2, 1)}; }},
      // The 4N-only reorg kernel and depth2space into the other store mode,
      // through the scratch buffer and the 1N <-> 4N transfers.
      {"reorg into depth by 2, 1N", {3, 4, 4, 6}, 0, 0, {}, 15, record<reorg_param_t>([](auto &r) {
          r.stride = 2;
        }), {{3, 16, 2, 3}},
       [](const Bytes &in) { return std::vector<Bytes>{flat_reorg8(in, {3, 4, 4, 6}, 2)}; }},
      {"reorg into depth by 2, 4N to 1N", {5, 8, 4, 6}, 2, 0, {}, 15, record<reorg_param_t>([](auto &r) {
          r.stride = 2;
        }), {{5, 32, 2, 3}},
       [](const Bytes &in) { return std::vector<Bytes>{flat_reorg8(in, {5, 8, 4, 6}, 2)}; }},
      {"reorg into depth by 2, 1N to 4N", {6, 4, 4, 6}, 0, 2, {}, 15, record<reorg_param_t>([](auto &r) {
          r.stride = 2;
        }), {{6, 16, 2, 3}},
       [](const Bytes &in) { return std::vector<Bytes>{flat_reorg8(in, {6, 4, 4, 6}, 2)}; }},
      {"reorg back to space by 2, 1N", {4, 8, 2, 3}, 0, 0, {}, 15, record<reorg_param_t>([](auto &r) {
          r.stride = 2; r.reverse = 1;
        }), {{4, 2, 4, 6}},
       [](const Bytes &in) { return std::vector<Bytes>{ref::depth_to_space(in, {4, 8, 2, 3}, 2, 2, 1)}; }},
      {"depth2space channel-first, 1N to 4N", s5823, 0, 2, {}, 102, d2s_rec(2, 2, true, false, true), {{5, 2, 4, 6}},
       [=](const Bytes &in) { return std::vector<Bytes>{ref::depth_to_space(in, s5823, 2, 2, 1)}; }},
      {"depth2space channel-first, 4N to 1N", s5823, 2, 0, {}, 102, d2s_rec(2, 2, true, false, true), {{5, 2, 4, 6}},
       [=](const Bytes &in) { return std::vector<Bytes>{ref::depth_to_space(in, s5823, 2, 2, 1)}; }},
      {"space to depth channel-last into channel-first, 1N to 4N", {3, 4, 6, 2}, 0, 2, {}, 102,
       d2s_rec(2, 2, false, true, true), {{3, 8, 2, 3}},
       [](const Bytes &in) {
         return std::vector<Bytes>{ref::space_to_depth(nhwc_to_nchw(in, {3, 4, 6, 2}), {3, 2, 4, 6}, 2, 2, 1)};
       }},
  });
}


TEST(GlbShapeCtrl, EightBitRearrangementsWithoutScratchAnswer1009) {
  // A conversion between store modes without the host's scratch buffer.
  // Nothing is written; the card serves on.
  const Shape s = {3, 4, 4, 6};
  const Record reorg = record<reorg_param_t>([](auto &r) {
    r.stride = 2;
  }), d2s = record<depth2space_param_t>([](auto &r) {
      r.block_shape[0] = 2; r.block_shape[1] = 2; r.in_channel_first = 1; r.out_channel_first = 1;
    });
  // The refused cases expect no output, so their reference gives none.
  auto none = [](const Bytes &) { return std::vector<Bytes>{}; };
  struct Bad {
    ByteNetCase c;
    const char *function, *info;
    bool no_scratch;
  };
  const Bad bad[] = {
      {{"reorg of 1N data", s, 0, 0, {}, 15, reorg, {{3, 16, 2, 3}}, none}, "reorg_fix8b_any_store_mode",
       "8-bit reorg from store mode 0 to 0 needs the scratch buffer", true},
      {{"depth2space from 4N into 1N", {5, 8, 2, 3}, 2, 0, {}, 102, d2s, {{5, 2, 4, 6}}, none},
       "dynamic_glb_depth2space_layer_ctrl", "8-bit depth2space from store mode 2 to 0 needs the scratch buffer", true},
  };
  auto card = deferred_card(Backend::Native, 2);
  for (const Bad &b : bad) {
    SCOPED_TRACE(b.c.what);
    const Bytes canary(512, 0xee);
    card->write(kOut, canary.data(), canary.size());
    // Only console text printed after this point belongs to the case.
    const size_t seen = card->console().size();
    // no_scratch sends a scratch address of 0.
    auto a = send_byte_net(*card, b.c, byte_ramp(b.c.in), b.no_scratch ? 0 : kScratch);
    ASSERT_TRUE(AnswerOk(*card, a, 1009u));
    const std::string said = card->console().substr(seen);
    EXPECT_NE(said.find(b.function), std::string::npos) << said;
    EXPECT_NE(said.find(b.info), std::string::npos) << said;
    EXPECT_EQ(card->read(kOut, canary.size()), canary) << "written although refused";
  }
  // A 4N to 4N reorg, sent with the scratch buffer, must be served by the same card after the
  // refusals.
  const ByteNetCase good = {"reorg of 4N data", s, 2, 2, {}, 15, reorg, {{3, 16, 2, 3}}, none};
  auto a = send_byte_net(*card, good, byte_ramp(s));
  ASSERT_TRUE(AnswerOk(*card, a));
}

// Reorg into depth by s of dense values of `size` bytes (1 or 4).
Bytes reorg_rows_ref(const Bytes &in, const Shape &shape, int s, size_t size) {
  namespace ar = ref::arrange;
  ar::W4 x(shape[0], shape[1], shape[2], shape[3]);
  // Each value's size bytes are copied into one u32 slot of the arranger and copied back out the
  // same way below.
  for (size_t i = 0; i < x.v.size(); i++) std::memcpy(&x.v[i], &in[i * size], size);
  const ar::W4 y = ar::reorg_rows(x, s);
  Bytes out(y.v.size() * size);
  for (size_t i = 0; i < y.v.size(); i++) std::memcpy(&out[i * size], &y.v[i], size);
  return out;
}

Record reorg_rec(int stride, int reverse) {
  return record<reorg_param_t>([&](auto &r) {
    r.stride = stride; r.reverse = reverse;
  });
}

// Reorg both ways, float and 8-bit (1N and 4N): channel counts that the
// block divides and that it does not, strides 2 and 3, batch 1 to 5.
TEST(GlbShapeCtrl, ReorgOfEveryChannelCountMatchesItsReference) {
  // The reference's rows order is the flat reorg's where the block divides c.
  for (const Shape &x : {Shape{1, 8, 4, 6}, Shape{2, 4, 6, 6}, Shape{1, 9, 3, 6}}) {
    // Stride 3 for c 9, so the 3 x 3 block divides the channels in every shape checked.
    const int st = x[1] == 9 ? 3 : 2;
    ref::arrange::W4 one(1, x[1], x[2], x[3]);
    for (size_t i = 0; i < one.v.size(); i++) one.v[i] = ref::arrange::u32(i);
    // Checked with values equal to their flat index, so any order difference shows.
    EXPECT_EQ(ref::arrange::reorg_rows(one, st).v, ref::arrange::flat_reorg(one, st).v);
  }
  auto into_depth = [](const Shape &in, int st) {
    // Into depth by st, [3, 8, 4, 6] by 2 becomes [3, 32, 2, 3].
    return DataCase{"", {in}, {lay(15, reorg_rec(st, 0), {0}, {})}, {in[0], in[1] * st * st, in[2] / st, in[3] / st},
                    [=](const std::vector<Bytes> &v) { return reorg_rows_ref(v[0], in, st, 4); }};
  };
  auto back = [](const Shape &in, int st) {
    // Back to space divides the channels by st * st with integer division, so 19 channels by 2
    // give 4, and h and w grow by st.
    return DataCase{"", {in}, {lay(15, reorg_rec(st, 1), {0}, {})}, {in[0], in[1] / (st * st), in[2] * st, in[3] * st},
                    [=](const std::vector<Bytes> &v) { return ref::depth_to_space(v[0], in, st, st, 4); }};
  };
  struct Row {
    const char *what;
    DataCase c;
  };
  const Row rows[] = {
      {"into depth by 2, c 8", into_depth({3, 8, 4, 6}, 2)},
      {"into depth by 2, c 19, five items", into_depth({5, 19, 4, 6}, 2)},
      {"into depth by 2, c 3 below the block", into_depth({1, 3, 4, 2}, 2)},
      {"into depth by 2, c 2, 4 not dividing h", into_depth({2, 2, 6, 4}, 2)},
      {"into depth by 3, c 3", into_depth({2, 3, 6, 3}, 3)},
      {"into depth by 3, c 9", into_depth({1, 9, 3, 6}, 3)},
      {"back to space by 2, c 19", back({4, 19, 2, 3}, 2)},
      {"back to space by 3, c 10", back({1, 10, 2, 2}, 3)},
      {"depth2space by 2, c 19", {"", {{2, 19, 2, 3}}, {lay(102, record<depth2space_param_t>([](auto &r) {
           r.block_shape[0] = 2; r.block_shape[1] = 2; r.in_channel_first = 1; r.out_channel_first = 1;
         }), {0}, {})}, {2, 4, 4, 6},
        [](const std::vector<Bytes> &v) { return ref::depth_to_space(v[0], {2, 19, 2, 3}, 2, 2, 4); }}},
  };
  std::vector<DataCase> cases;
  for (const Row &r : rows) {
    cases.push_back(r.c);
    // The factories leave the name empty, so the row's name is set on the copy.
    cases.back().what = r.what;
  }
  run_cases(cases);
  auto bytes_into_depth = [](const char *what, const Shape &in, uint32_t in_mode, uint32_t out_mode, int st) {
    // The 8-bit form of into_depth, checked with 1-byte elements.
    return ByteNetCase{what, in, in_mode, out_mode, {}, 15, reorg_rec(st, 0),
                       {{in[0], in[1] * st * st, in[2] / st, in[3] / st}},
                       [=](const Bytes &b) { return std::vector<Bytes>{reorg_rows_ref(b, in, st, 1)}; }};
  };
  run_byte_cases({
      bytes_into_depth("8-bit into depth by 2, c 19, 4N", {5, 19, 4, 6}, 2, 2, 2),
      bytes_into_depth("8-bit into depth by 2, c 3, 1N", {1, 3, 4, 2}, 0, 0, 2),
      bytes_into_depth("8-bit into depth by 2, c 2, 4 not dividing h, 4N to 1N", {2, 2, 6, 4}, 2, 0, 2),
      bytes_into_depth("8-bit into depth by 3, c 3, 1N to 4N", {3, 3, 6, 3}, 0, 2, 3),
      bytes_into_depth("8-bit into depth by 3, c 9, 4N", {4, 9, 3, 6}, 2, 2, 3),
      {"8-bit back to space by 2, c 19, 4N", {4, 19, 2, 3}, 2, 2, {}, 15, reorg_rec(2, 1), {{4, 4, 4, 6}},
       [](const Bytes &b) { return std::vector<Bytes>{ref::depth_to_space(b, {4, 19, 2, 3}, 2, 2, 1)}; }},
      {"8-bit depth2space by 2, c 19, 4N to 1N", {5, 19, 2, 3}, 2, 0, {}, 102, record<depth2space_param_t>([](auto &r) {
          r.block_shape[0] = 2; r.block_shape[1] = 2; r.in_channel_first = 1; r.out_channel_first = 1;
        }), {{5, 4, 4, 6}},
       [](const Bytes &b) { return std::vector<Bytes>{ref::depth_to_space(b, {5, 19, 2, 3}, 2, 2, 1)}; }},
  });
}

// Into depth where the output cannot hold every input value: refused before
// anything is written, and the card serves on.
TEST(GlbShapeCtrl, ReorgIntoDepthOfPartBlocksAnswers1009) {
  struct Bad {
    const char *what;
    Shape in;
    uint32_t mode;  // 0 float, else the 8-bit store mode + 1
    int stride;
  };
  // 19 x 6 by a 2 x 2 block, h 3 by 2, and w 5 by 2 each leave input values outside any block.
  const Bad bad[] = {
      {"c h not a multiple of the block (19 x 6 by 2)", {8, 19, 6, 12}, 0, 2},
      {"h not a multiple of the stride", {2, 4, 3, 4}, 0, 2},
      {"w not a multiple of the stride", {2, 4, 4, 5}, 0, 2},
      {"8-bit, c h not a multiple of the block, 4N", {5, 19, 6, 12}, 3, 2},
      {"8-bit, h not a multiple of the stride, 1N", {2, 8, 3, 4}, 1, 2},
  };
  for_each_api_card([&](host::Card &card) {
    for (const Bad &b : bad) {
      SCOPED_TRACE(b.what);
      const Bytes canary(4096, 0xee);
      card.write(kOut, canary.data(), canary.size());
      const size_t seen = card.console().size();
      std::optional<host::Answer> a;
      if (b.mode == 0) {
        const Bytes in = ramp_bytes(ref::count_of(b.in), 0);
        card.write(kIn, in.data(), in.size());
        a = run(card, description({in_id(0)}, {kNetOut}, global_plan({lay(15, reorg_rec(b.stride, 0), {0}, {})}, {kNetOut})),
                {b.in});
      } else {
        // mode - 1 is the store mode, used for both input and output.
        const ByteNetCase c = {b.what, b.in, b.mode - 1, b.mode - 1, {}, 15, reorg_rec(b.stride, 0), {{b.in}},
                               [](const Bytes &) { return std::vector<Bytes>{}; }};
        a = send_byte_net(card, c, byte_ramp(b.in));
      }
      ASSERT_TRUE(AnswerOk(card, a, 1009u));
      // Every bad row uses stride 2, so the same message fits all of them.
      EXPECT_NE(card.console().substr(seen).find("into depth by 2 leaves values out"), std::string::npos)
          << card.console().substr(seen);
      EXPECT_EQ(card.read(kOut, canary.size()), canary) << "written although refused";
    }
    const Bytes in = ramp_bytes(ref::count_of({2, 4, 4, 4}), 0);
    card.write(kIn, in.data(), in.size());
    auto ok = run(card, description({in_id(0)}, {kNetOut}, global_plan({lay(15, reorg_rec(2, 0), {0}, {})}, {kNetOut})),
                  {{2, 4, 4, 4}});
    ASSERT_TRUE(AnswerOk(card, ok));
    // [2, 4, 4, 4] by 2 holds every value: [2, 16, 2, 2] has the same count, so in.size() bytes
    // are compared.
    EXPECT_EQ(card.read(kOut, in.size()), reorg_rows_ref(in, {2, 4, 4, 4}, 2, 4));
  });
}

TEST(GlbShapeCtrl, BadTileConcatAndRearrangementRecordsAnswer1009) {
  run_bad({
      {"transpose order that is no permutation", {{2, 3, 4}}, {lay(49, record<transpose_param_t>([](auto &r) {
          // Dim 0 appears twice, so the order is no permutation.
          r.order[0] = 0; r.order[1] = 0; r.order[2] = 1;
        }), {0}, {})},
       "order[i] >= 0 && order[i] < dims && !(used >> order[i] & 1)"},
      {"transpose order past the rank", {{2, 3}}, {lay(49, record<transpose_param_t>([](auto &r) {
          // Order entry 2 names a dim the 2-dim input lacks.
          r.order[0] = 2; r.order[1] = 0;
        }), {0}, {})},
       "order[i] >= 0 && order[i] < dims && !(used >> order[i] & 1)"},
      {"split into 0 equal parts", {{2, 10}},
       {GlobalStep{layer(37, kFp32, record<split_tf_param_t>([](auto &r) {
           // One equal part of size 0 trips the split_num check.
           r.split_sizes[0] = 0; r.split_num = 1;
         }), Words().append(net_io_ref(1))), {1}, {}}},
       "split_num >= 1 && (split_num > 1 || (rec.split_sizes[0] > 0 && rec.split_sizes[0] <= 0xffff))"},
      {"split sizes past the extent", {{2, 10}},
       {GlobalStep{layer(37, kFp32, record<split_tf_param_t>([](auto &r) {
           // 8 + 8 = 16 columns, past the extent of 10.
           r.split_axis = 1; r.split_sizes[0] = 8; r.split_sizes[1] = 8; r.split_num = 2;
         }),
                         Words().append(net_io_ref(1)).append(neuron_ref(7, kBoundary)).append(neuron_ref(8, kBoundary + 0x100))),
                   {1}, {7, 8}}},
       "sum <= extent"},
      {"split of more than 8 parts", {{2, 10}}, {lay(37, record<split_tf_param_t>([](auto &r) {
          // Nine parts, past the limit of 8.
          r.split_num = 9;
        }), {0}, {})}, "split_num <= 8"},
      {"tile of a neuron with other dims than the record's", {{2, 3}}, {lay(28, record<tile_param_t>([](auto &r) {
          // The record says 3 dims, but the input [2, 3] has 2.
          r.multiples_in_record = 1; r.bottom_dims = 3;
        }), {0}, {})},
       "bottom->dims == bottom_dims"},
      {"expand of an extent that does not stretch", {{3, 2}},
       {lay(55, record<expand_param_t>([](auto &r) {
           // Extent 2 can only stay 2, and the target here asks for 4.
           r.bottom_dims = 2; r.shape_in_record = 1; r.out_shape[0] = 3; r.out_shape[1] = 4; r.out_dims = 2;
         }), {0}, {})}, "e == target[i] || e == 1"},
      {"expand with a leading target of 0", {{3, 1}},
       {lay(55, record<expand_param_t>([](auto &r) {
           // A target extent of 0 gives an empty output dim, which is refused.
           r.bottom_dims = 2; r.shape_in_record = 1; r.out_shape[0] = 0; r.out_shape[1] = 3; r.out_shape[2] = 1;
           r.out_dims = 3;
         }), {0}, {})},
       "output_shape[i] > 0"},
      {"concat table of the wrong length", {{2, 3}},
       {GlobalStep{layer(7, kFp32, record<concat_param_t>([](auto &r) {
           // 16 table bytes for one input do not equal one entry's size.
           r.input_num = 1;
         }), Words().word(16).bytes(record<concat_param_t>().resized(16).bytes())), {1}, {}}},
       "(unsigned int)info_len == input_num * sizeof(fw_concat_input_info_t)"},
      {"concat of inputs that differ outside the axis", {{2, 3}, {3, 3}},
       {[] {
          // [2, 3] and [3, 3] differ in dim 0, outside the concat axis 1.
          Words tail = Words().word(16).bytes(Record(16).bytes());
          tail.append(net_io_ref(1)).append(net_io_ref(3)).append(net_io_ref(kNetOut));
          return GlobalStep{layer(7, kFp32, record<concat_param_t>([](auto &r) {
              r.input_num = 2; r.axis = 1;
            }), tail), {1, 3}, {kNetOut}};
        }()},
       "k == 0 || s[i] == out_shape[i]"},
      {"constant fill of 2-byte values", {{1}},
       {shape_const(10, {2}), GlobalStep{layer(61, kFp32, constant_fill(0, 2, kFp32),
                                               Words().append(shape_ref(10)).append(net_io_ref(kNetOut))), {10}, {kNetOut}}},
       "type_len == 4"},
      {"reverse axis past the rank", {{2, 3}}, {lay(104, record<reverse_param_t>([](auto &r) {
          // Axis 2 is out of range for 2 dims, where valid axes run from -2 to 1.
          r.axis = 2;
        }), {0}, {})}, "rec.axis >= -dims && rec.axis < dims"},
  });
}

// Records whose block or crops overflowed the int arithmetic of the output
// shape: a block of 65536 x 65536 has 2^32 items, which wrapped to 0 and
// divided the batch by it (the native card stopped; the ARM image's division
// returned 0); crops of 2^31 - 1 wrapped an extent of 3 to 5. Each is refused
// by the layer's controller before anything is issued, on every card.
TEST(GlbShapeCtrl, BlocksAndCropsPastAnIntAreRefused) {
  // 65536 * 65536 is 2^32, past any int; most is 2^31 - 1.
  const int32_t big = 65536, most = 0x7fffffff;
  const std::vector<BadCase> bad = {
      {"space2batch by 65536 x 65536", {{1, 2, 4, 4}}, {lay(DYNAMIC_LAYER_SPACE2BATCH, record<space_batch_param_t>([&](auto &r) {
          r.block_shape[0] = big; r.block_shape[1] = big;
        }), {0}, {})}, "block 65536 x 65536"},
      {"batch2space by 65536 x 65536", {{4, 2, 2, 2}}, {lay(DYNAMIC_LAYER_BATCH2SPACE, record<space_batch_param_t>([&](auto &r) {
          r.block_shape[0] = big; r.block_shape[1] = big;
        }), {0}, {})}, "block 65536 x 65536"},
      {"depth2space by 65536 x 65536", {{1, 4, 2, 2}}, {lay(DYNAMIC_LAYER_DEPTH2SPACE, record<depth2space_param_t>([&](auto &r) {
          r.block_shape[0] = big; r.block_shape[1] = big; r.in_channel_first = 1; r.out_channel_first = 1;
        }), {0}, {})}, "block 65536 x 65536"},
      {"batch2space by 2 x 2 of rows 2^31 - 1 crops away", {{4, 2, 2, 2}},
       {lay(DYNAMIC_LAYER_BATCH2SPACE, record<space_batch_param_t>([&](auto &r) {
          // pads[0] acts as a crop of -(2^31 - 1) rows. h is 2 * 2 = 4, and 4 + 2147483647 =
          // 2147483651 overflows an int.
          r.block_shape[0] = 2; r.block_shape[1] = 2; r.pads[0] = -most;
        }), {0}, {})}, "output extent 2 is 2147483651"},
      {"simple_crop of 2^31 - 1 on both sides of 3", {{2, 3}}, {lay(DYNAMIC_LAYER_SIMPLE_CROP, record<simple_crop_param_t>([&](auto &r) {
          r.crops[1][0] = most; r.crops[1][1] = most;
        }), {0}, {})}, "output_shape[i] >= 0"},
      {"ref_crop of 2^31 - 1 on both sides", {{1, 1, 2, 2}}, {shape_const(10, {most, most, 0, 0}), lay(48, Record(), {0}, {10})},
       "output_h >= 0 && output_w >= 0"},
  };
  for_each_api_card([&](Card &card) {
    for (const BadCase &b : bad) {
      SCOPED_TRACE(b.what);
      const size_t seen = card.console().size();
      // A guard of 0x5a bytes in the output must survive each refusal.
      const Bytes guard(64, 0x5a);
      card.write(kOut, guard.data(), guard.size());
      std::vector<uint32_t> net_in;
      for (size_t k = 0; k < b.inputs.size(); k++) net_in.push_back(in_id(k));
      auto a = run(card, description(net_in, {kNetOut}, global_plan(b.steps, {kNetOut})), b.inputs);
      ASSERT_TRUE(AnswerOk(card, a, 1009u));
      // The search starts at this case's own console output.
      EXPECT_NE(card.console().find(b.console, seen), std::string::npos) << card.console().substr(seen);
      EXPECT_EQ(card.read(kOut, guard.size()), guard);
    }
  });
}

// A reorg by 65535 (a block of 65535 x 65535, 4294836225 items) multiplied
// the block's sides in int: the sanitizer build stopped on the overflow, the
// plain build and the image refused it somewhere later or answered nothing
// written. Each is refused by the layer before it issues anything, naming the block
// and the limit, float and 8-bit in either store mode, on every card. A depth
// to space whose block has more items than the channels makes no output
// channel: it is served with nothing written (before, a block row of 65535 x
// 40000 values overflowed an int).
TEST(GlbShapeCtrl, ReorgByABlockPastAnIntIsRefusedBeforeAnyCommand) {
  const int s = 65535;
  // The condition is checked in 64 bits, so 65535 * 65535 = 4294836225 is compared against 2^31 -
  // 1 without wrapping.
  const std::string block = "bh > 0 && bw > 0 && (i64)bh * bw <= 0x7fffffff";
  const std::string info = "depth to space: a block of 65535 x 65535, 4294836225 items: each side at least 1, at "
                           "most 2^31 - 1 items";
  struct Row {
    const char *what;
    uint32_t mode;  // 0 float, else the 8-bit store mode + 1
    uint32_t type;
    Record rec;
    Shape in, out;
    bool refused;
  };
  // Back to space by 65535 turns 4 channels into 4 / 65535² = 0. The served depth2space row keeps
  // h 40000 and makes 65535 rows from a block of 65535 x 1. Its one channel divided by 65535
  // leaves 0 channels, so there is nothing to write.
  const Row rows[] = {
      {"float reorg back to space by 65535", 0, 15, reorg_rec(s, 1), {1, 4, 2, 2}, {1, 0, 2 * s, 2 * s}, true},
      {"8-bit reorg back to space by 65535, 4N", 3, 15, reorg_rec(s, 1), {5, 4, 2, 2}, {5, 0, 2 * s, 2 * s}, true},
      {"8-bit reorg back to space by 65535, 1N", 1, 15, reorg_rec(s, 1), {3, 4, 2, 2}, {3, 0, 2 * s, 2 * s}, true},
      {"float depth2space NHWC by 65535 x 1 of one channel", 0, DYNAMIC_LAYER_DEPTH2SPACE,
       record<depth2space_param_t>([&](auto &r) { r.block_shape[0] = s; r.block_shape[1] = 1; }), {1, 1, 40000, 1},
       {1, s, 40000, 0}, false},
  };
  for_each_api_card([&](host::Card &card) {
    for (const Row &r : rows) {
      SCOPED_TRACE(r.what);
      const Bytes canary(256, 0xee);
      card.write(kOut, canary.data(), canary.size());
      const size_t seen = card.console().size();
      std::optional<host::Answer> a;
      if (r.mode == 0) {
        const Bytes in = ramp_bytes(ref::count_of(r.in), 0);
        card.write(kIn, in.data(), in.size());
        a = run(card, description({in_id(0)}, {kNetOut}, global_plan({lay(r.type, r.rec, {0}, {})}, {kNetOut})),
                {r.in});
      } else {
        const ByteNetCase c = {r.what, r.in, r.mode - 1, r.mode - 1, {}, r.type, r.rec, {r.out},
                               [](const Bytes &) { return std::vector<Bytes>{}; }};
        a = send_byte_net(card, c, byte_ramp(r.in));
      }
      const std::string said = card.console().substr(seen);
      // Every row, served or refused, must leave the canary untouched.
      EXPECT_EQ(card.read(kOut, canary.size()), canary) << "written";
      if (!r.refused) {
        ASSERT_TRUE(AnswerOk(card, a)) << said;
        // The served row registers 4 dims, including the 0 channels.
        std::vector<uint32_t> shape_rec = {4};
        for (int e : r.out) shape_rec.push_back(uint32_t(e));
        EXPECT_EQ(values_of<uint32_t>(card.read(kShapes, 4 * shape_rec.size())), shape_rec);
        continue;
      }
      EXPECT_TRUE(AnswerOk(card, a, 1009u));
      EXPECT_NE(said.find(": block_fits: "), std::string::npos) << said;
      // The refusal must print the block condition and then API 111's info line, exactly as given.
      EXPECT_NE(said.find(": " + block + "\nASSERT info: API 111: " + info + "\n"), std::string::npos) << said;
    }
  });
}

}  // namespace
}  // namespace zv::test
