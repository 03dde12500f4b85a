// Hostile networks, the table's reshaping, slicing, padding, cropping,
// joining, splitting and rearranging layers (and their 8-bit paths): see
// global_operands_rig.h. Every row's reference run is first compared with a
// plain reference. Layers that read shape tensors (slice, ref_pad, ref_crop,
// embedding, constant_fill) run behind the shape_const layers that make them,
// and coeff2neuron ahead of the output layer that reads what it names: those
// rows go through this suite's own runner, the rig's table of placements
// around a network of several layers.
#include "global_operands_rig.h"

#include "layers/data/concat.h"
#include "layers/data/rearrange.h"
#include "layers/data/tile.h"
#include "layers/data/transpose.h"
#include "net_writer_shape.h"
#include "ref/data_ref.h"

namespace zv::test {
namespace {

using Bytes = std::vector<uint8_t>;
using Outs = std::vector<Bytes>;
using ref::Shape;

// ---- Store modes and references ----

// The 1N bytes of a 4N tensor of n items (n a multiple of 4) of `rest` bytes.
Bytes from_4n(const Bytes &b, int n, size_t rest) {
  Bytes v(b.size());
  for (int i = 0; i < n; i++)
    for (size_t e = 0; e < rest; e++) v[size_t(i) * rest + e] = b[(size_t(i / 4) * rest + e) * 4 + size_t(i % 4)];
  return v;
}

// The 4N bytes of a 1N tensor of n items (n a multiple of 4).
Bytes to_4n(const Bytes &v, int n, size_t rest) {
  Bytes b(v.size());
  for (int i = 0; i < n; i++)
    for (size_t e = 0; e < rest; e++) b[(size_t(i / 4) * rest + e) * 4 + size_t(i % 4)] = v[size_t(i) * rest + e];
  return b;
}

Bytes transposed(const Bytes &in, const Shape &shape, const std::vector<int> &order, size_t size) {
  Shape out(shape.size());
  for (size_t i = 0; i < shape.size(); i++) out[i] = shape[size_t(order[i])];
  return ref::gather(in, shape, out, size, [&](const std::vector<int> &o) {
    std::vector<int> i(o.size());
    for (size_t d = 0; d < o.size(); d++) i[size_t(order[d])] = o[d];
    return i;
  });
}

Input bytes8(std::vector<uint32_t> shape, int seed = 0) { return Input{kInt8, shape, small_bytes(count_of(shape), seed)}; }

Bytes float_bytes(float v, size_t n) {
  Bytes b(4 * n);
  for (size_t i = 0; i < n; i++) std::memcpy(&b[4 * i], &v, 4);
  return b;
}

// ---- The rows ----

struct Row {
  LayerCase c;
  // The net outputs the layer should compute, from the inputs' and the
  // coefficients' bytes.
  std::function<Outs(const std::vector<Bytes> &, const Outs &)> ref;
  // Layers before it (shape tensors it reads: their ids in `reads`) and after
  // it (which take its output, id `writes`, to the net outputs).
  std::vector<GlobalStep> before = {};
  std::vector<uint32_t> reads = {};
  std::vector<GlobalStep> after = {};
  std::vector<uint32_t> writes = {};
  bool alone() const { return before.empty() && after.empty(); }
};

constexpr uint32_t kShape0 = 20, kShape1 = 21, kMiddle = 30;

std::vector<Row> rows() {
  std::vector<Row> rows;
  const Words in1 = net_io_ref(1), in2 = net_io_ref(2), out10 = net_io_ref(10), out11 = net_io_ref(11);

  // ---- Reshaping: the output is a copy when it does not alias the input ----
  {  // [2, 3, 4, 4] to [6, -1]
    reshape_param_t r = {};
    r.shape_num = 2, r.shape_spec[0] = 6, r.shape_spec[1] = -1, r.ref_id = -1;
    rows.push_back({{"reshape", {floats({2, 3, 4, 4})}, {384}, [=](const Places &) {
                       return glb(DYNAMIC_LAYER_RESHAPE, kFp32, record_of(r), refs_of({in1, out10}));
                     },
                     {{"output", Kind::Output, 0, 384}}},
                    [](const std::vector<Bytes> &in, const Outs &) { return Outs{in[0]}; }});
  }
  {  // 8-bit [4, 4, 4, 4] from 4N to [4, 64] in 1N
    reshape_param_t r = {};
    r.shape_num = 2, r.shape_spec[0] = 4, r.shape_spec[1] = -1, r.ref_id = -1;
    rows.push_back({{"reshape_fix8b", {bytes8({4, 4, 4, 4})}, {256}, [=](const Places &) {
                       return glb(DYNAMIC_LAYER_RESHAPE, kInt8, record_of(r), refs_of({in1, out10}), k4N, k1N);
                     },
                     {{"output", Kind::Output, 0, 256}}},
                    [](const std::vector<Bytes> &in, const Outs &) { return Outs{from_4n(in[0], 4, 64)}; }});
  }
  {  // a copy in the store mode both sides share: 16-bit [3, 2, 4] in 2N (the
     // last pair's word half empty) and floats under a 4N header (a 4-byte
     // type has no packed batch) to [3, 8] and [2, 48], every byte copied
    reshape_param_t r = {};
    r.shape_num = 2, r.shape_spec[1] = -1, r.ref_id = -1;
    struct Copy {
      const char *name;
      uint32_t dtype, mode;
      Input in;
      int32_t items;
      uint64_t bytes;
    };
    const Copy copies[] = {{"reshape_16bit_2n", kInt16, k2N, packed(kInt16, {3, 2, 4}, 64), 3, 64},
                  {"reshape_float_4n_header", kFp32, k4N, floats({2, 3, 4, 4}), 2, 384}};
    for (const auto &k : copies) {
      reshape_param_t q = r;
      q.shape_spec[0] = k.items;
      const uint32_t dtype = k.dtype, mode = k.mode;
      rows.push_back({{k.name, {k.in}, {k.bytes}, [=](const Places &) {
                         return glb(DYNAMIC_LAYER_RESHAPE, dtype, record_of(q), refs_of({in1, out10}), mode, mode);
                       },
                       {{"output", Kind::Output, 0, k.bytes}}},
                      [](const std::vector<Bytes> &in, const Outs &) { return Outs{in[0]}; }});
    }
  }
  {  // a [3, 8] coefficient with a leading dim of 1
    expand_dims_param_t r = {};
    r.axis = 0, r.num = 1, r.input_is_coeff = 1, r.coeff_dims = 2, r.coeff_shape[0] = 3, r.coeff_shape[1] = 8;
    rows.push_back({{"expand_dims", {}, {96}, [=](const Places &p) {
                       return glb(DYNAMIC_LAYER_EXPAND_DIMS, kFp32, record_of(r), refs_of({p.coeff_at(0), out10}));
                     },
                     {{"output", Kind::Output, 0, 96}, {"input", Kind::Coeff, 0, 96}},
                     {bytes_of(ramp(24))}},
                    [](const std::vector<Bytes> &, const Outs &co) { return Outs{co[0]}; }});
  }
  {  // [2, 1, 3, 8] without its 1
    squeeze_param_t r = {};
    rows.push_back({{"squeeze", {floats({2, 1, 3, 8})}, {192}, [=](const Places &) {
                       return glb(DYNAMIC_LAYER_SQUEEZE, kFp32, record_of(r), refs_of({in1, out10}));
                     },
                     {{"output", Kind::Output, 0, 192}}},
                    [](const std::vector<Bytes> &in, const Outs &) { return Outs{in[0]}; }});
  }

  // ---- Slicing ----
  {  // [4, 8, 8] from (1, 2, 0), sizes (2, all, 4): [2, 6, 4]
    rows.push_back({{"slice", {floats({4, 8, 8})}, {192}, [=](const Places &p) {
                       slice_param_t r = {};
                       r.scratch = p.scratch_offset(0);
                       return glb(DYNAMIC_LAYER_SLICE, kFp32, record_of(r),
                                  refs_of({in1, shape_ref(kShape0), shape_ref(kShape1), out10}));
                     },
                     {{"output", Kind::Output, 0, 192}, {"scratch", Kind::Scratch, 0, 64, false}}},
                    [](const std::vector<Bytes> &in, const Outs &) {
                      return Outs{ref::crop(in[0], {4, 8, 8}, {1, 2, 0}, {2, 6, 4}, 4)};
                    },
                    {shape_const(kShape0, {1, 2, 0}), shape_const(kShape1, {2, -1, 4})},
                    {kShape0, kShape1}});
  }
  {  // 8-bit items 1 to 4 of [8, 4, 4, 4] in 4N: the whole input as 1N bytes
     // in the buffer, the 1N slice right behind it
    rows.push_back({{"slice_fix8b", {bytes8({8, 4, 4, 4})}, {256}, [=](const Places &p) {
                       slice_param_t r = {};
                       r.scratch = p.scratch_offset(0);
                       return glb(DYNAMIC_LAYER_SLICE, kInt8, record_of(r),
                                  refs_of({in1, shape_ref(kShape0), shape_ref(kShape1), out10}), k4N, k4N);
                     },
                     {{"output", Kind::Output, 0, 256}, {"1N input and slice", Kind::Scratch, 0, 512 + 256}}},
                    [](const std::vector<Bytes> &in, const Outs &) {
                      const Bytes v = from_4n(in[0], 8, 64);
                      return Outs{to_4n(Bytes(v.begin() + 64, v.begin() + 5 * 64), 4, 64)};
                    },
                    {shape_const(kShape0, {1, 0, 0, 0}), shape_const(kShape1, {4, -1, -1, -1})},
                    {kShape0, kShape1}});
  }
  {  // [4, 8, 8] from (0, 1, 0) to (4, 7, 8) by (2, 2, 3): [2, 3, 3]
    stride_slice_param_t r = {};
    r.shape_size = 3;
    const int32_t b[3] = {0, 1, 0}, e[3] = {4, 7, 8}, s[3] = {2, 2, 3};
    for (int i = 0; i < 3; i++) r.begin[i] = b[i], r.end[i] = e[i], r.stride[i] = s[i];
    rows.push_back({{"stride_slice", {floats({4, 8, 8})}, {72}, [=](const Places &p) {
                       stride_slice_param_t q = r;
                       q.scratch = p.scratch_offset(0), q.scratch2 = p.scratch_offset(1);
                       return glb(DYNAMIC_LAYER_STRIDE_SLICE, kFp32, record_of(q), refs_of({in1, out10}));
                     },
                     {{"output", Kind::Output, 0, 72},
                      {"first scratch", Kind::Scratch, 0, 64, false},
                      {"second scratch", Kind::Scratch, 1, 64, false}}},
                    [](const std::vector<Bytes> &in, const Outs &) {
                      return Outs{ref::stride_slice(in[0], {4, 8, 8}, {0, 1, 0}, {2, 2, 3}, {2, 3, 3}, 4)};
                    }});
  }
  {  // 8-bit items 0, 2, 4, 6 of [8, 2, 2, 4] in 4N: the whole input as 1N
     // bytes in the first buffer, the 1N slice in the second (a record field
     // of its own)
    stride_slice_param_t r = {};
    r.shape_size = 4;
    const int32_t e[4] = {8, 2, 2, 4}, s[4] = {2, 1, 1, 1};
    for (int i = 0; i < 4; i++) r.end[i] = e[i], r.stride[i] = s[i];
    rows.push_back({{"stride_slice_fix8b", {bytes8({8, 2, 2, 4})}, {64}, [=](const Places &p) {
                       stride_slice_param_t q = r;
                       q.scratch = p.scratch_offset(0), q.scratch2 = p.scratch_offset(1);
                       return glb(DYNAMIC_LAYER_STRIDE_SLICE, kInt8, record_of(q), refs_of({in1, out10}), k4N, k4N);
                     },
                     {{"output", Kind::Output, 0, 64},
                      {"1N input", Kind::Scratch, 0, 128},
                      {"1N slice", Kind::Scratch, 1, 64}}},
                    [](const std::vector<Bytes> &in, const Outs &) {
                      const Bytes v = from_4n(in[0], 8, 16);
                      Bytes o;
                      for (int i = 0; i < 8; i += 2) o.insert(o.end(), v.begin() + i * 16, v.begin() + (i + 1) * 16);
                      return Outs{to_4n(o, 4, 16)};
                    }});
    rows.back().c.scratch_fields_apart = true;
  }
  {  // a [4, 8, 8] coefficient cut like a [2, 8, 5] tensor along axes 0 and 2
    slicelike_param_t r = {};
    r.axes[0] = 0, r.axes[1] = 2, r.axis_num = 2, r.input_is_coeff = 1, r.coeff_dims = 3;
    r.coeff_shape[0] = 4, r.coeff_shape[1] = 8, r.coeff_shape[2] = 8;
    rows.push_back({{"slicelike", {floats({2, 8, 5})}, {320}, [=](const Places &p) {
                       return glb(DYNAMIC_LAYER_SLICELIKE, kFp32, record_of(r), refs_of({p.coeff_at(0), in1, out10}));
                     },
                     {{"output", Kind::Output, 0, 320}, {"input", Kind::Coeff, 0, 1024}},
                     {bytes_of(ramp(256, 0.5f, -3.0f))}},
                    [](const std::vector<Bytes> &, const Outs &co) {
                      return Outs{ref::crop(co[0], {4, 8, 8}, {0, 0, 0}, {2, 8, 5}, 4)};
                    }});
  }
  {  // 8-bit [8, 4, 4, 4] in 4N cut like [4, 4, 2, 4] along axes 0 and 2
    slicelike_param_t r = {};
    r.axes[0] = 0, r.axes[1] = 2, r.axis_num = 2;
    rows.push_back({{"slicelike_fix8b", {bytes8({8, 4, 4, 4}), floats({4, 4, 2, 4})}, {128}, [=](const Places &) {
                       return glb(DYNAMIC_LAYER_SLICELIKE, kInt8, record_of(r), refs_of({in1, in2, out10}), k4N, k4N);
                     },
                     {{"output", Kind::Output, 0, 128}}},
                    [](const std::vector<Bytes> &in, const Outs &) {
                      const Bytes v = from_4n(in[0], 8, 64);
                      return Outs{to_4n(ref::crop(v, {8, 4, 4, 4}, {0, 0, 0, 0}, {4, 4, 2, 4}, 1), 4, 32)};
                    }});
  }

  // ---- Padding ----
  {  // constant 0.5 round [2, 3, 4, 4]: [2, 4, 6, 7]
    pad_param_t r = {};
    r.pad_value = 0.5f, r.pad_mode = 0;
    const int pads[4][2] = {{0, 0}, {1, 0}, {1, 1}, {2, 1}};
    std::memcpy(r.pads, pads, sizeof(pads));
    rows.push_back({{"pad", {floats({2, 3, 4, 4})}, {1344}, [=](const Places &p) {
                       pad_param_t q = r;
                       q.scratch = p.scratch_offset(0), q.scratch2 = p.scratch_offset(1);
                       return glb(DYNAMIC_LAYER_PAD, kFp32, record_of(q), refs_of({in1, out10}));
                     },
                     {{"output", Kind::Output, 0, 1344},
                      {"first scratch", Kind::Scratch, 0, 64, false},
                      {"second scratch", Kind::Scratch, 1, 64, false}}},
                    [pads](const std::vector<Bytes> &in, const Outs &) {
                      return Outs{ref::pad(in[0], {2, 3, 4, 4}, pads, 0, float_bytes(0.5f, 1), 4)};
                    }});
  }
  {  // mirrored round [1, 2, 4, 4]: [1, 2, 6, 8]
    pad_param_t r = {};
    r.pad_mode = 1;
    const int pads[4][2] = {{0, 0}, {0, 0}, {1, 1}, {2, 2}};
    std::memcpy(r.pads, pads, sizeof(pads));
    rows.push_back({{"pad_reflect", {floats({1, 2, 4, 4})}, {384}, [=](const Places &) {
                       return glb(DYNAMIC_LAYER_PAD, kFp32, record_of(r), refs_of({in1, out10}));
                     },
                     {{"output", Kind::Output, 0, 384}}},
                    [pads](const std::vector<Bytes> &in, const Outs &) {
                      return Outs{ref::pad(in[0], {1, 2, 4, 4}, pads, 1, float_bytes(0, 1), 4)};
                    }});
  }
  {  // 8-bit constant 3 round [4, 2, 4, 4], four more items: 4N to 4N through
     // the 1N input and the 1N result
    pad_param_t r = {};
    r.pad_value = 3.0f, r.pad_mode = 0;
    const int pads[4][2] = {{0, 4}, {0, 0}, {1, 1}, {1, 1}};
    std::memcpy(r.pads, pads, sizeof(pads));
    rows.push_back({{"pad_fix8b", {bytes8({4, 2, 4, 4})}, {576}, [=](const Places &p) {
                       pad_param_t q = r;
                       q.scratch = p.scratch_offset(0), q.scratch2 = p.scratch_offset(1);
                       return glb(DYNAMIC_LAYER_PAD, kInt8, record_of(q), refs_of({in1, out10}), k4N, k4N);
                     },
                     {{"output", Kind::Output, 0, 576},
                      {"1N input", Kind::Scratch, 0, 128},
                      {"1N result", Kind::Scratch, 1, 576}}},
                    [pads](const std::vector<Bytes> &in, const Outs &) {
                      const Bytes v = ref::pad(from_4n(in[0], 4, 32), {4, 2, 4, 4}, pads, 0, Bytes{3}, 1);
                      return Outs{to_4n(v, 8, 72)};
                    }});
    rows.back().c.scratch_fields_apart = true;
  }
  {  // 8-bit mirrored round [4, 2, 4, 4], 4N to 1N: the 1N input in the first
     // buffer, the second untouched
    pad_param_t r = {};
    r.pad_mode = 1;
    const int pads[4][2] = {{0, 0}, {0, 0}, {1, 1}, {1, 2}};
    std::memcpy(r.pads, pads, sizeof(pads));
    rows.push_back({{"pad_fix8b_reflect", {bytes8({4, 2, 4, 4})}, {336}, [=](const Places &p) {
                       pad_param_t q = r;
                       q.scratch = p.scratch_offset(0), q.scratch2 = p.scratch_offset(1);
                       return glb(DYNAMIC_LAYER_PAD, kInt8, record_of(q), refs_of({in1, out10}), k4N, k1N);
                     },
                     {{"output", Kind::Output, 0, 336},
                      {"1N input", Kind::Scratch, 0, 128},
                      {"second", Kind::Scratch, 1, 336, false}}},
                    [pads](const std::vector<Bytes> &in, const Outs &) {
                      return Outs{ref::pad(from_4n(in[0], 4, 32), {4, 2, 4, 4}, pads, 1, Bytes{0}, 1)};
                    }});
  }
  {  // 8-bit constant 3 round the channels of [4, 2, 3, 4], 1N to 4N: the 1N
     // result in the second buffer, the first untouched
    pad_param_t r = {};
    r.pad_value = 3.0f, r.pad_mode = 0;
    const int pads[4][2] = {{0, 0}, {1, 1}, {0, 0}, {0, 0}};
    std::memcpy(r.pads, pads, sizeof(pads));
    rows.push_back({{"pad_fix8b_to_4n", {bytes8({4, 2, 3, 4})}, {192}, [=](const Places &p) {
                       pad_param_t q = r;
                       q.scratch = p.scratch_offset(0), q.scratch2 = p.scratch_offset(1);
                       return glb(DYNAMIC_LAYER_PAD, kInt8, record_of(q), refs_of({in1, out10}), k1N, k4N);
                     },
                     {{"output", Kind::Output, 0, 192},
                      {"first", Kind::Scratch, 0, 96, false},
                      {"1N result", Kind::Scratch, 1, 192}}},
                    [pads](const std::vector<Bytes> &in, const Outs &) {
                      return Outs{to_4n(ref::pad(in[0], {4, 2, 3, 4}, pads, 0, Bytes{3}, 1), 4, 48)};
                    }});
  }
  {  // paddings (1, 0, 0, 2) of h and w from a shape tensor round [2, 3, 4, 4]
    ref_pad_param_t r = {};
    r.pad_mode = 0, r.pad_value = 0.5f;
    const int pads[4][2] = {{0, 0}, {0, 0}, {1, 0}, {0, 2}};
    rows.push_back({{"ref_pad", {floats({2, 3, 4, 4})}, {720}, [=](const Places &p) {
                       ref_pad_param_t q = r;
                       q.scratch = p.scratch_offset(0);
                       return glb(DYNAMIC_LAYER_REF_PAD, kFp32, record_of(q), refs_of({in1, shape_ref(kShape0), out10}));
                     },
                     {{"output", Kind::Output, 0, 720}, {"scratch", Kind::Scratch, 0, 64, false}}},
                    [pads](const std::vector<Bytes> &in, const Outs &) {
                      return Outs{ref::pad(in[0], {2, 3, 4, 4}, pads, 0, float_bytes(0.5f, 1), 4)};
                    },
                    {shape_const(kShape0, {1, 0, 0, 2})},
                    {kShape0}});
  }
  {  // the same on 8-bit data from 4N to 1N: the 1N input in the buffer
    ref_pad_param_t r = {};
    r.pad_mode = 0, r.pad_value = 3.0f;
    const int pads[4][2] = {{0, 0}, {0, 0}, {1, 0}, {0, 2}};
    rows.push_back({{"ref_pad_fix8b", {bytes8({4, 2, 4, 4})}, {240}, [=](const Places &p) {
                       ref_pad_param_t q = r;
                       q.scratch = p.scratch_offset(0);
                       return glb(DYNAMIC_LAYER_REF_PAD, kInt8, record_of(q), refs_of({in1, shape_ref(kShape0), out10}),
                                  k4N, k1N);
                     },
                     {{"output", Kind::Output, 0, 240}, {"1N input", Kind::Scratch, 0, 128}}},
                    [pads](const std::vector<Bytes> &in, const Outs &) {
                      return Outs{ref::pad(from_4n(in[0], 4, 32), {4, 2, 4, 4}, pads, 0, Bytes{3}, 1)};
                    },
                    {shape_const(kShape0, {1, 0, 0, 2})},
                    {kShape0}});
  }

  // ---- Cropping ----
  {  // [2, 3, 4, 4] at (0, 1, 1, 2) of [2, 4, 6, 6]
    crop_param_t r = {};
    r.ref_id = -1, r.in_n = 2, r.in_c = 4, r.out_n = 2, r.out_c = 3, r.out_h = 4, r.out_w = 4;
    r.offsets[1] = 1, r.offsets[2] = 1, r.offsets[3] = 2;
    rows.push_back({{"crop", {floats({2, 4, 6, 6})}, {384}, [=](const Places &) {
                       return glb(DYNAMIC_LAYER_CROP, kFp32, record_of(r), refs_of({in1, out10}));
                     },
                     {{"output", Kind::Output, 0, 384}}},
                    [](const std::vector<Bytes> &in, const Outs &) {
                      return Outs{ref::crop(in[0], {2, 4, 6, 6}, {0, 1, 1, 2}, {2, 3, 4, 4}, 4)};
                    }});
  }
  {  // 8-bit [4, 3, 4, 4] at (0, 1, 1, 1) of [4, 4, 6, 6], 4N: a word an
     // element of four items
    crop_param_t r = {};
    r.ref_id = -1, r.in_n = 4, r.in_c = 4, r.out_n = 4, r.out_c = 3, r.out_h = 4, r.out_w = 4;
    r.offsets[1] = 1, r.offsets[2] = 1, r.offsets[3] = 1;
    rows.push_back({{"crop_fix8b", {bytes8({4, 4, 6, 6})}, {192}, [=](const Places &) {
                       return glb(DYNAMIC_LAYER_CROP, kInt8, record_of(r), refs_of({in1, out10}), k4N, k4N);
                     },
                     {{"output", Kind::Output, 0, 192}}},
                    [](const std::vector<Bytes> &in, const Outs &) {
                      return Outs{ref::crop(in[0], {1, 4, 6, 6}, {0, 1, 1, 1}, {1, 3, 4, 4}, 4)};
                    }});
  }
  {  // 8-bit [2, 3, 4, 4] at (0, 1, 1, 1) of [2, 4, 6, 6] in 1N: bytes as they
     // are, no group of four items
    crop_param_t r = {};
    r.ref_id = -1, r.in_n = 2, r.in_c = 4, r.out_n = 2, r.out_c = 3, r.out_h = 4, r.out_w = 4;
    r.offsets[1] = 1, r.offsets[2] = 1, r.offsets[3] = 1;
    rows.push_back({{"crop_fix8b_1n", {bytes8({2, 4, 6, 6})}, {96}, [=](const Places &) {
                       return glb(DYNAMIC_LAYER_CROP, kInt8, record_of(r), refs_of({in1, out10}), k1N, k1N);
                     },
                     {{"output", Kind::Output, 0, 96}}},
                    [](const std::vector<Bytes> &in, const Outs &) {
                      return Outs{ref::crop(in[0], {2, 4, 6, 6}, {0, 1, 1, 1}, {2, 3, 4, 4}, 1)};
                    }});
  }
  {  // [2, 4, 6, 6] less (0, 0), (1, 0), (1, 1), (0, 2)
    simple_crop_param_t r = {};
    const int crops[4][2] = {{0, 0}, {1, 0}, {1, 1}, {0, 2}};
    std::memcpy(r.crops, crops, sizeof(crops));
    rows.push_back({{"simple_crop", {floats({2, 4, 6, 6})}, {384}, [=](const Places &) {
                       return glb(DYNAMIC_LAYER_SIMPLE_CROP, kFp32, record_of(r), refs_of({in1, out10}));
                     },
                     {{"output", Kind::Output, 0, 384}}},
                    [](const std::vector<Bytes> &in, const Outs &) {
                      return Outs{ref::crop(in[0], {2, 4, 6, 6}, {0, 1, 1, 0}, {2, 3, 4, 4}, 4)};
                    }});
  }
  {  // [2, 3, 6, 6] less (1, 1) rows and (0, 2) columns from a shape tensor
    rows.push_back({{"ref_crop", {floats({2, 3, 6, 6})}, {384}, [=](const Places &) {
                       return layer_with_length(DYNAMIC_LAYER_REF_CROP, kFp32, 0, {},
                                                refs_of({in1, shape_ref(kShape0), out10}).words());
                     },
                     {{"output", Kind::Output, 0, 384}}},
                    [](const std::vector<Bytes> &in, const Outs &) {
                      return Outs{ref::crop(in[0], {2, 3, 6, 6}, {0, 0, 1, 0}, {2, 3, 4, 4}, 4)};
                    },
                    {shape_const(kShape0, {1, 1, 0, 2})},
                    {kShape0}});
  }

  // ---- Joining and splitting ----
  {  // a [2, 3, 4, 4] tensor and a [2, 2, 4, 4] coefficient along the channels
    concat_param_t r = {};
    r.input_num = 2, r.dims = 4, r.axis = 1, r.shape[0] = 2, r.shape[2] = 4, r.shape[3] = 4;
    fw_concat_input_info_t infos[2] = {};
    infos[1].is_coeff = 1, infos[1].extent = 2;
    const Bytes table(reinterpret_cast<const uint8_t *>(infos), reinterpret_cast<const uint8_t *>(infos) + sizeof(infos));
    rows.push_back({{"concat", {floats({2, 3, 4, 4})}, {640}, [=](const Places &p) {
                       return glb(DYNAMIC_LAYER_CONCAT, kFp32, record_of(r),
                                  refs_of({Words().word(uint32_t(table.size())).raw(table), in1, p.coeff_at(0), out10}));
                     },
                     {{"output", Kind::Output, 0, 640}, {"input", Kind::Coeff, 0, 256}},
                     {bytes_of(ramp(64, 0.5f, -7.0f))}},
                    [](const std::vector<Bytes> &in, const Outs &co) {
                      return Outs{ref::concat({in[0], co[0]}, {{2, 3, 4, 4}, {2, 2, 4, 4}}, 1, 4)};
                    }});
  }
  {  // the same with the coefficient already in place in the output: never
     // read, so it computes wherever it lies; its channels keep what the
     // output held
    concat_param_t r = {};
    r.input_num = 2, r.dims = 4, r.axis = 1, r.shape[0] = 2, r.shape[2] = 4, r.shape[3] = 4;
    fw_concat_input_info_t infos[2] = {};
    infos[1].is_coeff = 1, infos[1].in_place = 1, infos[1].extent = 2;
    const Bytes table(reinterpret_cast<const uint8_t *>(infos), reinterpret_cast<const uint8_t *>(infos) + sizeof(infos));
    rows.push_back({{"concat_in_place", {floats({2, 3, 4, 4})}, {640}, [=](const Places &p) {
                       return glb(DYNAMIC_LAYER_CONCAT, kFp32, record_of(r),
                                  refs_of({Words().word(uint32_t(table.size())).raw(table), in1, p.coeff_at(0), out10}));
                     },
                     {{"output", Kind::Output, 0, 640}, {"input in place", Kind::Coeff, 0, 256, false}}},
                    [](const std::vector<Bytes> &in, const Outs &) {
                      Bytes out = pattern(640, 0x5a);
                      for (size_t n = 0; n < 2; n++) std::memcpy(&out[n * 320], &in[0][n * 192], 192);
                      return Outs{out};
                    }});
  }
  {  // 8-bit [4, 3, 4, 4] and [4, 2, 4, 4] in 4N along the channels: a word
     // an element of four items
    concat_param_t r = {};
    r.input_num = 2, r.axis = 1;
    fw_concat_input_info_t infos[2] = {};
    const Bytes table(reinterpret_cast<const uint8_t *>(infos), reinterpret_cast<const uint8_t *>(infos) + sizeof(infos));
    rows.push_back({{"concat_fix8b", {bytes8({4, 3, 4, 4}), bytes8({4, 2, 4, 4}, 5)}, {320}, [=](const Places &) {
                       return glb(DYNAMIC_LAYER_CONCAT, kInt8, record_of(r),
                                  refs_of({Words().word(uint32_t(table.size())).raw(table), in1, in2, out10}), k4N, k4N);
                     },
                     {{"output", Kind::Output, 0, 320}}},
                    [](const std::vector<Bytes> &in, const Outs &) {
                      return Outs{ref::concat({in[0], in[1]}, {{1, 3, 4, 4}, {1, 2, 4, 4}}, 1, 4)};
                    }});
  }
  {  // 8-bit [2, 3, 4, 4] and [2, 2, 4, 4] in 1N along the channels: each
     // input's rows of bytes to their place
    concat_param_t r = {};
    r.input_num = 2, r.axis = 1;
    fw_concat_input_info_t infos[2] = {};
    const Bytes table(reinterpret_cast<const uint8_t *>(infos), reinterpret_cast<const uint8_t *>(infos) + sizeof(infos));
    rows.push_back({{"concat_fix8b_1n", {bytes8({2, 3, 4, 4}), bytes8({2, 2, 4, 4}, 5)}, {160}, [=](const Places &) {
                       return glb(DYNAMIC_LAYER_CONCAT, kInt8, record_of(r),
                                  refs_of({Words().word(uint32_t(table.size())).raw(table), in1, in2, out10}), k1N, k1N);
                     },
                     {{"output", Kind::Output, 0, 160}}},
                    [](const std::vector<Bytes> &in, const Outs &) {
                      return Outs{ref::concat({in[0], in[1]}, {{2, 3, 4, 4}, {2, 2, 4, 4}}, 1, 1)};
                    }});
  }
  {  // [4, 6, 4] into 2 and the rest along axis 1
    split_tf_param_t r = {};
    r.split_axis = 1, r.split_num = 2, r.split_sizes[0] = 2, r.split_sizes[1] = -1;
    rows.push_back({{"split_tf", {floats({4, 6, 4})}, {128, 256}, [=](const Places &p) {
                       split_tf_param_t q = r;
                       q.scratch = p.scratch_offset(0);
                       return glb(DYNAMIC_LAYER_SPLIT_TF, kFp32, record_of(q), refs_of({in1, out10, out11}));
                     },
                     {{"first part", Kind::Output, 0, 128},
                      {"second part", Kind::Output, 1, 256},
                      {"scratch", Kind::Scratch, 0, 64, false}}},
                    [](const std::vector<Bytes> &in, const Outs &) {
                      return ref::split(in[0], {4, 6, 4}, 1, {2, 4}, 4);
                    }});
  }
  {  // 8-bit [8, 3, 4, 4] in 4N into 4 items and the rest along the batch: the
     // kernel says how much of its work area it uses
    split_tf_param_t r = {};
    r.split_axis = 0, r.split_num = 2, r.split_sizes[0] = 4, r.split_sizes[1] = -1;
    const int shape[4] = {8, 3, 4, 4}, sizes[8] = {4, 4};
    const u64 parts[2] = {0, 0};
    u64 work = 0;
    nodechip_split_tf_fix8b(0, 0, 0, &work, shape, 4, k4N, k4N, 0, sizes, 2, parts, nullptr);
    rows.push_back({{"split_tf_fix8b", {bytes8({8, 3, 4, 4})}, {192, 192}, [=](const Places &p) {
                       split_tf_param_t q = r;
                       q.scratch = p.scratch_offset(0);
                       return glb(DYNAMIC_LAYER_SPLIT_TF, kInt8, record_of(q), refs_of({in1, out10, out11}), k4N, k4N);
                     },
                     {{"first part", Kind::Output, 0, 192},
                      {"second part", Kind::Output, 1, 192},
                      {"work area", Kind::Scratch, 0, work, work > 0}}},
                    [](const std::vector<Bytes> &in, const Outs &) {
                      const Bytes v = from_4n(in[0], 8, 48);
                      return Outs{to_4n(Bytes(v.begin(), v.begin() + 192), 4, 48), to_4n(Bytes(v.begin() + 192, v.end()), 4, 48)};
                    }});
  }

  // ---- Tiling ----
  {  // a [1, 3, 1] coefficient to [2, 3, 4]: the doubled batch (6 floats) in
     // the buffer, then the columns into the output
    expand_param_t r = {};
    r.input_is_coeff = 1, r.bottom_dims = 3, r.coeff_shape[0] = 1, r.coeff_shape[1] = 3, r.coeff_shape[2] = 1;
    r.shape_in_record = 1, r.out_dims = 3, r.out_shape[0] = 2, r.out_shape[1] = 3, r.out_shape[2] = 4;
    rows.push_back({{"expand", {}, {96}, [=](const Places &p) {
                       expand_param_t q = r;
                       q.scratch = p.scratch_offset(0);
                       return glb(DYNAMIC_LAYER_EXPAND, kFp32, record_of(q), refs_of({p.coeff_at(0), out10}));
                     },
                     {{"output", Kind::Output, 0, 96}, {"input", Kind::Coeff, 0, 12}, {"buffer", Kind::Scratch, 0, 24}},
                     {bytes_of(ramp(3, 1.0f, 0.5f))}},
                    [](const std::vector<Bytes> &, const Outs &co) {
                      return Outs{ref::tile(co[0], {1, 3, 1}, {2, 1, 4}, 0, 4)};
                    }});
  }
  {  // 8-bit expand of a [1, 8, 1] coefficient to [2, 8, 4], 1N: the 8-bit
     // tile, which says how much of its buffer it uses
    const int shape[3] = {1, 8, 1}, mult[3] = {2, 1, 4};
    u64 buffer = 0;
    nodechip_tile_full_fix8b(0, 0, 0, &buffer, shape, mult, 3, k1N, k1N, 0, nullptr);
    expand_param_t r = {};
    r.input_is_coeff = 1, r.bottom_dims = 3, r.coeff_shape[0] = 1, r.coeff_shape[1] = 8, r.coeff_shape[2] = 1;
    r.shape_in_record = 1, r.out_dims = 3, r.out_shape[0] = 2, r.out_shape[1] = 8, r.out_shape[2] = 4;
    rows.push_back({{"expand_fix8b", {}, {64}, [=](const Places &p) {
                       expand_param_t q = r;
                       q.scratch = p.scratch_offset(0);
                       return glb(DYNAMIC_LAYER_EXPAND, kInt8, record_of(q), refs_of({p.coeff_at(0), out10}));
                     },
                     {{"output", Kind::Output, 0, 64},
                      {"input", Kind::Coeff, 0, 8},
                      {"buffer", Kind::Scratch, 0, buffer, buffer > 0}},
                     {small_bytes(8, 2)}},
                    [](const std::vector<Bytes> &, const Outs &co) {
                      return Outs{ref::tile(co[0], {1, 8, 1}, {2, 1, 4}, 0, 1)};
                    }});
  }
  {  // 8-bit [4, 2, 3, 4] in 4N by (1, 2, 1, 3): the kernel says how much of
     // its buffer it uses
    const int shape[4] = {4, 2, 3, 4}, mult[4] = {1, 2, 1, 3};
    u64 buffer = 0;
    nodechip_tile_full_fix8b(0, 0, 0, &buffer, shape, mult, 4, k4N, k4N, 0, nullptr);
    rows.push_back({{"tile_fix8b", {bytes8({4, 2, 3, 4})}, {576}, [=](const Places &p) {
                       tile_param_t r = {};
                       r.multiples_in_record = 1, r.bottom_dims = 4;
                       for (int i = 0; i < 4; i++) r.multiples[i] = mult[i];
                       r.scratch = p.scratch_offset(0);
                       return glb(DYNAMIC_LAYER_TILE, kInt8, record_of(r), refs_of({in1, out10}), k4N, k4N);
                     },
                     {{"output", Kind::Output, 0, 576}, {"buffer", Kind::Scratch, 0, buffer, buffer > 0}}},
                    [](const std::vector<Bytes> &in, const Outs &) {
                      return Outs{ref::tile(in[0], {1, 2, 3, 4}, {1, 2, 1, 3}, 0, 4)};
                    }});
  }

  // ---- Rearranging, 8-bit ----
  // Transpose of [4, 2, 3, 4] by (0, 3, 1, 2) from 4N to 1N, permute (the
  // same controller) from 1N to 4N: the kernel says how much of the buffer it
  // uses.
  for (uint32_t type : {uint32_t(DYNAMIC_LAYER_TRANSPOSE), uint32_t(DYNAMIC_LAYER_PERMUTE)}) {
    const int shape[4] = {4, 2, 3, 4}, order[4] = {0, 3, 1, 2};
    const bool to_1n = type == DYNAMIC_LAYER_TRANSPOSE;
    const uint32_t in_mode = to_1n ? k4N : k1N, out_mode = to_1n ? k1N : k4N;
    u64 buffer = 0;
    nodechip_transpose_fix8b(0, 0, shape, order, 4, int(in_mode), int(out_mode), 0, &buffer, nullptr);
    rows.push_back({{to_1n ? "transpose_fix8b" : "permute_fix8b", {bytes8({4, 2, 3, 4})}, {96},
                     [=](const Places &p) {
                       transpose_param_t r = {};
                       for (int i = 0; i < 4; i++) r.order[i] = uint8_t(order[i]);
                       r.scratch = p.scratch_offset(0);
                       return glb(type, kInt8, record_of(r), refs_of({in1, out10}), in_mode, out_mode);
                     },
                     {{"output", Kind::Output, 0, 96}, {"buffer", Kind::Scratch, 0, buffer, buffer > 0}}},
                    [to_1n](const std::vector<Bytes> &in, const Outs &) {
                      const Bytes v = to_1n ? from_4n(in[0], 4, 24) : in[0];
                      const Bytes t = transposed(v, {4, 2, 3, 4}, {0, 3, 1, 2}, 1);
                      return Outs{to_1n ? t : to_4n(t, 4, 24)};
                    }});
  }
  {  // 8-bit depth to space of [4, 16, 2, 2] from 1N to 4N: the 1N image in
     // the message's scratch, then one transfer to 4N
    depth2space_param_t r = {};
    r.block_shape[0] = r.block_shape[1] = 2, r.in_channel_first = 1, r.out_channel_first = 1;
    rows.push_back({{"depth2space_fix8b", {bytes8({4, 16, 2, 2})}, {256}, [=](const Places &) {
                       return glb(DYNAMIC_LAYER_DEPTH2SPACE, kInt8, record_of(r), refs_of({in1, out10}), k1N, k4N);
                     },
                     {{"output", Kind::Output, 0, 256}, {"1N image", Kind::MsgScratch, 0, 256}}},
                    [](const std::vector<Bytes> &in, const Outs &) {
                      return Outs{to_4n(ref::depth_to_space(in[0], {4, 16, 2, 2}, 2, 2, 1), 4, 64)};
                    }});
  }
  {  // 8-bit space to batch of [4, 2, 4, 4] (4N) padded by 1 all round, block
     // 2 x 2: the kernel says how much of its buffer it uses
    const int shape[4] = {4, 2, 4, 4}, block[2] = {2, 2}, pads[4] = {1, 1, 1, 1};
    u64 buffer = 0;
    nodechip_space2batch_fix8b(0, 0, 0, &buffer, shape, 4, k4N, k4N, block, pads, nullptr, nullptr);
    rows.push_back({{"space2batch_fix8b", {bytes8({4, 2, 4, 4})}, {288}, [=](const Places &p) {
                       space_batch_param_t r = {};
                       r.block_shape[0] = r.block_shape[1] = 2;
                       r.pads[0] = r.pads[1] = r.pads[2] = r.pads[3] = 1;
                       r.scratch = p.scratch_offset(0);
                       return glb(DYNAMIC_LAYER_SPACE2BATCH, kInt8, record_of(r), refs_of({in1, out10}), k4N, k4N);
                     },
                     {{"output", Kind::Output, 0, 288}, {"buffer", Kind::Scratch, 0, buffer, buffer > 0}}},
                    [](const std::vector<Bytes> &in, const Outs &) {
                      const int p[4][2] = {{0, 0}, {0, 0}, {1, 1}, {1, 1}};
                      const Bytes padded = ref::pad(from_4n(in[0], 4, 32), {4, 2, 4, 4}, p, 0, Bytes{0}, 1);
                      return Outs{to_4n(ref::space_to_batch(padded, {4, 2, 6, 6}, 2, 2, 1), 16, 18)};
                    }});
  }
  {  // 8-bit batch to space of [16, 2, 2, 2] (4N), block 2 x 2, cropped by
     // (1, 0, 0, 1): the kernel says how much of its buffers it uses
    const int shape[4] = {16, 2, 2, 2}, block[2] = {2, 2}, crops[4] = {1, 0, 0, 1};
    u64 buffer = 0;
    nodechip_batch2space_fix8b(0, 0, 0, 0, &buffer, shape, 4, k4N, k4N, block, crops, nullptr, nullptr);
    rows.push_back({{"batch2space_fix8b", {bytes8({16, 2, 2, 2})}, {72}, [=](const Places &p) {
                       space_batch_param_t r = {};
                       r.block_shape[0] = r.block_shape[1] = 2;
                       r.pads[0] = 1, r.pads[3] = 1;
                       r.scratch = p.scratch_offset(0);
                       return glb(DYNAMIC_LAYER_BATCH2SPACE, kInt8, record_of(r), refs_of({in1, out10}), k4N, k4N);
                     },
                     {{"output", Kind::Output, 0, 72}, {"buffers", Kind::Scratch, 0, buffer, buffer > 0}}},
                    [](const std::vector<Bytes> &in, const Outs &) {
                      const Bytes v = ref::batch_to_space(from_4n(in[0], 16, 8), {16, 2, 2, 2}, 2, 2, {1, 0, 0, 1}, 1);
                      return Outs{to_4n(v, 4, 18)};
                    }});
  }
  {  // 8-bit reorg of [4, 4, 4, 4] by 2 to [4, 16, 2, 2], 1N both sides: the 4N copies of the
     // input and of the result one behind the other in the message's scratch
    rows.push_back({{"reorg_fix8b", {bytes8({4, 4, 4, 4})}, {256}, [=](const Places &p) {
                       reorg_param_t r = {};
                       r.stride = 2, r.scratch = p.scratch_offset(0);
                       return glb(DYNAMIC_LAYER_REORG, kInt8, record_of(r), refs_of({in1, out10}), k1N, k1N);
                     },
                     {{"output", Kind::Output, 0, 256},
                      {"4N copies", Kind::MsgScratch, 0, 512},
                      {"scratch", Kind::Scratch, 0, 256, false}}},
                    [](const std::vector<Bytes> &in, const Outs &) {
                      // The detection networks' reorg: the input read as
                      // [4, 1, 8, 8], taken to depth by 2 x 2.
                      return Outs{ref::space_to_depth(in[0], {4, 1, 8, 8}, 2, 2, 1)};
                    }});
  }

  // ---- Data without an input tensor ----
  {  // 16 floats of the table
    rows.push_back({{"embedding", {}, {64}, [=](const Places &p) {
                       embedding_param_t r = {};
                       return glb(DYNAMIC_LAYER_EMBEDDING, kFp32, record_of(r),
                                  refs_of({shape_ref(kShape0), p.coeff_at(0), out10}));
                     },
                     {{"output", Kind::Output, 0, 64}, {"table", Kind::Coeff, 0, 64}},
                     {bytes_of(ramp(16, 0.75f, -2.0f))}},
                    [](const std::vector<Bytes> &, const Outs &co) { return Outs{co[0]}; },
                    {shape_const(kShape0, {16})},
                    {kShape0}});
  }
  {  // [4, 16] of 1.5
    float v = 1.5f;
    uint32_t bits;
    std::memcpy(&bits, &v, 4);
    rows.push_back({{"constant_fill", {}, {256}, [=](const Places &) {
                       return glb(DYNAMIC_LAYER_CONSTANT_FILL, kFp32, constant_fill(bits, 4, kFp32),
                                  refs_of({shape_ref(kShape0), out10}));
                     },
                     {{"output", Kind::Output, 0, 256}}},
                    [](const std::vector<Bytes> &, const Outs &) { return Outs{float_bytes(1.5f, 64)}; },
                    {shape_const(kShape0, {4, 16})},
                    {kShape0}});
  }
  {  // a [4, 16] coefficient as a tensor, which the output layer then copies
     // to the net output
    coeff2neuron_param_t r = {};
    r.shape[0] = 4, r.shape[1] = 16, r.dims = 2, r.dtype = kFp32;
    rows.push_back({{"coeff2neuron", {}, {256}, [=](const Places &p) {
                       return glb(DYNAMIC_LAYER_COEFF2NEURON, kFp32, record_of(r),
                                  refs_of({p.coeff_at(0), neuron_ref(kMiddle, 0)}));
                     },
                     {{"output", Kind::Output, 0, 256}, {"coefficient", Kind::Coeff, 0, 256}},
                     {bytes_of(ramp(64, 0.5f, 2.0f))}},
                    [](const std::vector<Bytes> &, const Outs &co) { return Outs{co[0]}; },
                    {},
                    {},
                    {GlobalStep{layer(DYNAMIC_LAYER_OUTPUT, kFp32, Record(0), refs_of({neuron_ref(kMiddle, 0), out10})),
                                {kMiddle},
                                {10}}},
                    {kMiddle}});
  }
  return rows;
}

// ---- Running a network of several layers ----

// The run of the row's layer between the layers before and after it.
std::optional<host::Answer> send_network(host::Card &card, const Row &row, const Places &p) {
  const LayerCase &c = row.c;
  const std::vector<uint32_t> in_ids = input_ids(c), out_ids = output_ids(c);
  std::vector<GlobalStep> steps = row.before;
  std::vector<uint32_t> reads = in_ids;
  reads.insert(reads.end(), row.reads.begin(), row.reads.end());
  steps.push_back({c.layer(p), reads, row.writes.empty() ? out_ids : row.writes});
  steps.insert(steps.end(), row.after.begin(), row.after.end());
  return send_description(card, c, p, description(in_ids, out_ids, global_plan(steps, out_ids)));
}

std::optional<host::Answer> send_row(host::Card &card, Runner &r, const Row &row, const Places &p) {
  return row.alone() ? r.send(p) : send_network(card, row, p);
}

// The rig's table (run_layer_case) for a row of several layers: the reference
// run, then every operand ending at the end (computes), straddling it, at it
// and at 2^40 + the low canary (refused before the layer issues anything).
void run_network_case(host::Card &card, const Row &row, size_t setup_commands) {
  const Sender s{[&](const Places &p) { return send_network(card, row, p); },
                 [&](const Places &p, size_t o) { return card.read(p.out[o], row.c.out_bytes[o]); }};
  run_case_with(card, row.c, setup_commands, s);
}

void run_network_on_the_rows_card(const Row &row, size_t index) {
  for_the_rows_card(index, [&](host::Card &card) {
    const size_t setup = setup_commands(card);
    run_network_case(card, row, setup);
  });
}

// ---- The tests ----

class GlobalShapeOperands : public ::testing::TestWithParam<size_t> {};

// At the ordinary places each row computes what a plain reference computes.
TEST_P(GlobalShapeOperands, ComputesTheReference) {
  const Row row = rows().at(GetParam());
  if (!row.ref) GTEST_SKIP() << "no plain reference";
  auto card = eager_card();
  Runner r(*card, row.c);
  r.prepare(Places(), kEnd - kCanaryBytes);
  ASSERT_TRUE(AnswerOk(*card, send_row(*card, r, row, Places())));
  std::vector<Bytes> ins;
  for (const Input &in : row.c.inputs) ins.push_back(in.bytes);
  const Outs want = row.ref(ins, row.c.coeffs);
  ASSERT_EQ(want.size(), row.c.out_bytes.size());
  for (size_t o = 0; o < want.size(); o++) {
    ASSERT_EQ(want[o].size(), row.c.out_bytes[o]) << "output " << o;
    EXPECT_EQ(card->read(kOut[o], want[o].size()), want[o]) << "output " << o;
  }
}

TEST_P(GlobalShapeOperands, EndsAtTheEndComputesPastItIsRefusedBeforeAnything) {
  const Row row = rows().at(GetParam());
  if (row.alone())
    run_on_the_rows_card(row.c, GetParam());
  else
    run_network_on_the_rows_card(row, GetParam());
}

// A 4N coefficient of 2 items fills a whole group of four items: placed so
// that only the 2 items' bytes lie below the end, it is refused before the
// layer issues anything; placed so that the whole group ends at the end, it
// computes. The 8-bit tile and the 8-bit concat read it as 4N words.
TEST(GlobalShapeOperandsWords, AFourNCoefficientTakesWholeGroups) {
  const Words out10 = net_io_ref(10);
  tile_param_t t = {};
  t.multiples_in_record = 1, t.input_is_coeff = 1, t.bottom_dims = 3, t.coeff_dtype = kInt8;
  t.coeff_shape[0] = 2, t.coeff_shape[1] = 3, t.coeff_shape[2] = 4;
  t.multiples[0] = 1, t.multiples[1] = 2, t.multiples[2] = 1;
  concat_param_t c = {};
  c.input_num = 2, c.dims = 4, c.axis = 1, c.shape[0] = 2, c.shape[2] = 4, c.shape[3] = 4;
  fw_concat_input_info_t infos[2] = {};
  infos[1].is_coeff = 1, infos[1].extent = 2;
  const Bytes table(reinterpret_cast<const uint8_t *>(infos), reinterpret_cast<const uint8_t *>(infos) + sizeof(infos));
  struct Case {
    LayerCase c;
    uint64_t items_bytes;  // the bytes of the 2 items alone
  };
  const Case cases[] = {
      {{"tile_fix8b", {}, {96}, [=](const Places &p) {
          tile_param_t q = t;
          q.scratch = p.scratch_offset(0);
          return glb(DYNAMIC_LAYER_TILE, kInt8, record_of(q), refs_of({p.coeff_at(0), out10}), k4N, k4N);
        },
        {{"input", Kind::Coeff, 0, 48}},
        {small_bytes(48, 1)}},
       24},
      {{"concat_fix8b", {packed(kInt8, {2, 3, 4, 4}, 192)}, {320}, [=](const Places &p) {
          return glb(DYNAMIC_LAYER_CONCAT, kInt8, record_of(c),
                     refs_of({Words().word(uint32_t(table.size())).raw(table), net_io_ref(1), p.coeff_at(0), out10}), k4N,
                     k4N);
        },
        {{"input", Kind::Coeff, 0, 128}},
        {small_bytes(128, 2)}},
       64},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.c.name);
    auto card = eager_card();
    const size_t setup = setup_commands(*card);
    Runner r(*card, k.c);
    const Operand &op = k.c.operands[0];
    {
      const Places p = placed(op, kEnd - k.items_bytes);
      r.prepare(p, kEnd - 2 * kCanaryBytes);
      const size_t console = card->console().size(), before = all_commands(*card);
      ASSERT_TRUE(AnswerOk(*card, r.send(p), 1009u));
      EXPECT_NE(card->console().find("ASSERT firmware/interp/", console), std::string::npos) << card->console().substr(console);
      EXPECT_LE(all_commands(*card) - before, setup) << "the layer issued commands";
    }
    const Places p = placed(op, kEnd - op.bytes);
    ASSERT_TRUE(AnswerOk(*card, r.run(p, kEnd - 2 * kCanaryBytes)));
  }
}

// A neuron tensor an earlier layer wrote 1N, read by a global layer as 4N
// words: the layer reads the batch in whole groups of four, so a tensor
// whose two items end at the end of device memory is refused before the
// reading layer issues anything; one whose group of four ends there computes.
TEST(GlobalShapeOperandsWords, AFourNNeuronInputTakesWholeGroups) {
  const Words out10 = net_io_ref(10);
  tile_param_t t = {};
  t.multiples_in_record = 1, t.bottom_dims = 4, t.multiples[0] = 1, t.multiples[1] = 2, t.multiples[2] = 1, t.multiples[3] = 1;
  const uint64_t items = 2 * 16, group = 4 * 16;  // [2, 1, 4, 4] bytes, 1N and as 4N words
  auto send = [&](host::Card &card, uint64_t at) {
    const Words middle = neuron_ref(kMiddle, at - kNeuron);
    const std::vector<GlobalStep> steps = {
        {layer(DYNAMIC_LAYER_OUTPUT, kInt8, Record(), refs_of({net_io_ref(1), middle}), k4N, k4N), {1}, {kMiddle}},
        {glb(DYNAMIC_LAYER_TILE, kInt8, record_of(t), refs_of({middle, out10}), k4N, k4N), {kMiddle}, {10}}};
    const Bytes in = small_bytes(items, 3);
    card.write(kIn[0], in.data(), in.size());
    return send_run(card, description({1}, {10}, global_plan(steps, {10})), {IoInput{kIn[0], 0, kInt8, {2, 1, 4, 4}, 0}},
                    {IoOutput{kOut[0], 0, 0}});
  };
  auto card = eager_card();
  const size_t console = card->console().size();
  ASSERT_TRUE(AnswerOk(*card, send(*card, kEnd - items), 1009u));
  const std::string said = card->console().substr(console);
  EXPECT_NE(said.find("ASSERT firmware/interp/"), std::string::npos) << said;
  EXPECT_EQ(said.find("ASSERT firmware/cmd/"), std::string::npos) << said;
  ASSERT_TRUE(AnswerOk(*card, send(*card, kEnd - group)));
}

std::string row_name(const ::testing::TestParamInfo<size_t> &info) { return rows().at(info.param).c.name; }

INSTANTIATE_TEST_SUITE_P(Layers, GlobalShapeOperands, ::testing::Range<size_t>(0, rows().size()), row_name);

}  // namespace
}  // namespace zv::test
