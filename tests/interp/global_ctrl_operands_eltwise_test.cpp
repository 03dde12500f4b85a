// Hostile networks, the element-wise, conversion and selection layer types
// (and the modes of the selection, reduction, arg, top-k and sort layers that
// name other operands than the first table's rows): see global_operands_rig.h.
#include "global_operands_rig.h"

#include <algorithm>
#include <cmath>

#include "interp/record_fields.h"
#include "layers/data/reduce.h"
#include "local/compare_select.h"
#include "layers/data/select.h"
#include "layers/data/topk.h"
#include "ref/operand_extents.h"

namespace zv::test {
namespace {

namespace ex = ref::extents;

uint32_t f32_bits(float f) {
  uint32_t v;
  std::memcpy(&v, &f, 4);
  return v;
}

template <class T>
std::vector<T> values_of(const std::vector<uint8_t> &b) {
  std::vector<T> v(b.size() / sizeof(T));
  std::memcpy(v.data(), b.data(), v.size() * sizeof(T));
  return v;
}

// The bytes of an 8-bit tensor of `items` items of `chw` elements stored 4N:
// element e of item n at byte 4 * (n / 4 * chw + e) + n % 4.
size_t at_4n(size_t n, size_t e, size_t chw) { return 4 * (n / 4 * chw + e) + n % 4; }

// A row of the table, and what its reference run must hold: the outputs of
// the run at ordinary places against a plain reference (none for rows whose
// layer the integer suites already compare).
struct Row {
  LayerCase c;
  std::function<void(const std::vector<std::vector<uint8_t>> &)> check = nullptr;
};

std::vector<Row> rows() {
  std::vector<Row> rows;
  const Words in1 = net_io_ref(1), in2 = net_io_ref(2), in3 = net_io_ref(3), out10 = net_io_ref(10),
              out11 = net_io_ref(11);
  const std::vector<float> x = ramp(256, 0.25f, -2.0f);  // the first input of the float rows of 256 elements
  const Input f256 = Input{kFp32, {2, 8, 4, 4}, bytes_of(x)};
  // 8-bit rows: 3 items of [8, 4, 4] stored 4N (the fourth slot of each word
  // unused), 512 bytes. The same layers in 1N touch the items' own 384
  // bytes.
  const Input b3 = packed(kInt8, {3, 8, 4, 4}, 512);

  // ---- Activation ----
  {
    active_param_t r = {};
    r.active_type = 1;  // sigmoid
    rows.push_back({{"active", {f256}, {1024}, [=](const Places &) {
                       return glb(DYNAMIC_LAYER_ACTIVE, kFp32, record_of(r), refs_of({in1, out10}));
                     },
                     {{"output", Kind::Output, 0, 1024}}},
                    [=](const std::vector<std::vector<uint8_t>> &out) {
                      const std::vector<float> y = values_of<float>(out[0]);
                      for (size_t i = 0; i < x.size(); i++) EXPECT_NEAR(y[i], 1.0f / (1.0f + std::exp(-x[i])), 1e-4f) << i;
                    }});
  }
  {  // 8-bit sigmoid, 4N: whole words of four items; 1N: the items alone
    active_param_t r = {};
    r.active_type = 1, r.fix8b_w0 = f32_bits(0.1f), r.fix8b_w1 = f32_bits(0.01f), r.fix8b_opt[0] = 1;
    rows.push_back({{"active_fix8b", {b3}, {512}, [=](const Places &) {
                       return glb(DYNAMIC_LAYER_ACTIVE, kInt8, record_of(r), refs_of({in1, out10}), k4N, k4N);
                     },
                     // The input as the layer reads it, whole words of four
                     // items (4 x ceil(3 / 4) x 128 bytes); the run message
                     // takes it from the items' own 3 x 128.
                     {{"output", Kind::Output, 0, 512},
                      {"input", Kind::Input, 0, ex::stored_bytes(3, 128, 1, ex::k4N), true, false,
                       ex::stored_bytes(3, 128, 1, ex::k1N)}}}});
    // 4N data in a layer that says its output is 1N: the output takes the
    // items' own bytes
    rows.push_back({{"active_fix8b_out1N", {b3}, {384}, [=](const Places &) {
                       return glb(DYNAMIC_LAYER_ACTIVE, kInt8, record_of(r), refs_of({in1, out10}), k4N, k1N);
                     },
                     {{"output", Kind::Output, 0, 384}}}});
    rows.push_back({{"active_fix8b_1N", {packed(kInt8, {3, 8, 4, 4}, 384)}, {384}, [=](const Places &) {
                       return glb(DYNAMIC_LAYER_ACTIVE, kInt8, record_of(r), refs_of({in1, out10}), k1N, k1N);
                     },
                     // A 1N input of 3 items: their own 3 x 128 bytes.
                     {{"output", Kind::Output, 0, 384},
                      {"input", Kind::Input, 0, ex::stored_bytes(3, 128, 1, ex::k1N), true, false,
                       ex::stored_bytes(3, 128, 1, ex::k1N)}}}});
  }

  // ---- Binary operations ----
  {
    const_binary_param_t r = {};
    r.const_value = f32_bits(1.5f), r.op = 0;
    rows.push_back({{"const_binary", {f256}, {1024}, [=](const Places &) {
                       return glb(DYNAMIC_LAYER_CONST_BINARY, kFp32, record_of(r), refs_of({in1, out10}));
                     },
                     {{"output", Kind::Output, 0, 1024}}},
                    [=](const std::vector<std::vector<uint8_t>> &out) {
                      const std::vector<float> y = values_of<float>(out[0]);
                      for (size_t i = 0; i < x.size(); i++) EXPECT_EQ(y[i], x[i] + 1.5f) << i;
                    }});
  }
  {
    std::vector<int32_t> v(256);
    for (size_t i = 0; i < v.size(); i++) v[i] = int32_t(i * 37 % 101) - 50;
    const_binary_param_t r = {};
    r.const_value = uint32_t(-7), r.op = 0;
    rows.push_back({{"const_binary_int32", {Input{kInt32, {2, 8, 4, 4}, bytes_of(v)}}, {1024}, [=](const Places &) {
                       return glb(DYNAMIC_LAYER_CONST_BINARY, kInt32, record_of(r), refs_of({in1, out10}));
                     },
                     {{"output", Kind::Output, 0, 1024}}},
                    [=](const std::vector<std::vector<uint8_t>> &out) {
                      const std::vector<int32_t> y = values_of<int32_t>(out[0]);
                      for (size_t i = 0; i < v.size(); i++) EXPECT_EQ(y[i], v[i] - 7) << i;
                    }});
  }
  {  // 8-bit: the constant 40 added to signed bytes scaled by 3
    const_binary_param_t r = {};
    r.const_value = f32_bits(40.0f), r.op = 0, r.fix8b_opt[0] = 3, r.fix8b_opt[4] = 1;
    for (const uint32_t mode : {k4N, k1N})
      rows.push_back({{mode == k4N ? "const_binary_fix8b" : "const_binary_fix8b_1N", {b3}, {mode == k4N ? 512u : 384u}, [=](const Places &) {
                       return glb(DYNAMIC_LAYER_CONST_BINARY, kInt8, record_of(r), refs_of({in1, out10}), mode, mode);
                     },
                     {{"output", Kind::Output, 0, mode == k4N ? 512u : 384u}}}});
  }
  {  // A a coefficient of the other operand's shape
    eltwise_binary_param_t r = {};
    r.op = 0, r.a_is_coeff = 1;
    const std::vector<float> a = ramp(256, 0.5f, -3.0f);
    rows.push_back({{"eltwise_binary", {f256}, {1024}, [=](const Places &p) {
                       return glb(DYNAMIC_LAYER_ELTWISE_BINARY, kFp32, record_of(r), refs_of({p.coeff_at(0), in1, out10}));
                     },
                     {{"output", Kind::Output, 0, 1024}, {"A", Kind::Coeff, 0, 1024}},
                     {bytes_of(a)}},
                    [=](const std::vector<std::vector<uint8_t>> &out) {
                      const std::vector<float> y = values_of<float>(out[0]);
                      for (size_t i = 0; i < x.size(); i++) EXPECT_EQ(y[i], a[i] + x[i]) << i;
                    }});
  }
  {  // 8-bit, B a coefficient: a byte an element, stored 1N (384 bytes for
     // the 512 of the 4N tensor)
    eltwise_binary_param_t r = {};
    r.op = 0, r.b_is_coeff = 1;
    r.u.glb.fix8b_opt[0] = 3, r.u.glb.fix8b_opt[1] = 2, r.u.glb.fix8b_opt[2] = 1, r.u.glb.operand_type[0] = 1;
    r.u.glb.operand_type[1] = 1;
    for (const uint32_t mode : {k4N, k1N})
      rows.push_back({{mode == k4N ? "eltwise_binary_fix8b" : "eltwise_binary_fix8b_1N", {b3}, {mode == k4N ? 512u : 384u}, [=](const Places &p) {
                       return glb(DYNAMIC_LAYER_ELTWISE_BINARY, kInt8, record_of(r), refs_of({in1, p.coeff_at(0), out10}),
                                  mode, mode);
                     },
                     {{"output", Kind::Output, 0, mode == k4N ? 512u : 384u}, {"B", Kind::Coeff, 0, 384}},
                     {small_bytes(384, 9)}}});
  }
  {  // 8-bit broadcast of a [1, 8, 1, 1] coefficient (a byte a channel)
    broadcast_binary_param_t r = {};
    r.a_dims = 4, r.b_dims = 4, r.b_is_coeff = 1, r.op = 0;
    r.b_shape[0] = 1, r.b_shape[1] = 8, r.b_shape[2] = 1, r.b_shape[3] = 1;
    r.fix8b_opt[0] = 3, r.fix8b_opt[1] = 2, r.fix8b_opt[2] = 1, r.operand_type[0] = 1, r.operand_type[1] = 1;
    for (const uint32_t mode : {k4N, k1N})
      rows.push_back({{mode == k4N ? "broadcast_binary_fix8b" : "broadcast_binary_fix8b_1N", {b3}, {mode == k4N ? 512u : 384u}, [=](const Places &p) {
                       return glb(DYNAMIC_LAYER_BROADCAST_BINARY, kInt8, record_of(r), refs_of({in1, p.coeff_at(0), out10}),
                                  mode, mode);
                     },
                     {{"output", Kind::Output, 0, mode == k4N ? 512u : 384u}, {"B", Kind::Coeff, 0, 8}},
                     {small_bytes(8, 4)}}});
  }
  {  // float broadcast of five dimensions that merge to no fewer: the window
     // of the first two is tiled in both operands into the buffer (A 16
     // floats, B 8), then the result is written
    const std::vector<float> a = ramp(8, 0.5f, -1.0f), b = ramp(4, 0.25f, 0.5f);
    rows.push_back({{"broadcast_binary_5d", {Input{kFp32, {2, 1, 2, 1, 2}, bytes_of(a)}, Input{kFp32, {1, 2, 1, 2, 1}, bytes_of(b)}},
                     {128},
                     [=](const Places &p) {
                       broadcast_binary_param_t r = {};
                       r.op = 0, r.buffer_offset = p.scratch_offset(0);
                       return glb(DYNAMIC_LAYER_BROADCAST_BINARY, kFp32, record_of(r), refs_of({in1, in2, out10}));
                     },
                     {{"output", Kind::Output, 0, 128}, {"tiling buffer", Kind::Scratch, 0, 96}}},
                    [=](const std::vector<std::vector<uint8_t>> &out) {
                      const std::vector<float> y = values_of<float>(out[0]);
                      for (size_t i = 0; i < 32; i++) {
                        const size_t d[5] = {i >> 4 & 1, i >> 3 & 1, i >> 2 & 1, i >> 1 & 1, i & 1};
                        EXPECT_EQ(y[i], a[d[0] * 4 + d[2] * 2 + d[4]] + b[d[1] * 2 + d[3]]) << i;
                      }
                    }});
  }

  // ---- Eltwise over several inputs ----
  {  // float: 0.5 x A + 2 x B; the inputs' coefficient words in the stream
    eltwise_param_t r = {};
    r.op = 1, r.input_num = 2;
    const std::vector<float> b = ramp(256, -0.5f, 4.0f);
    Words refs;
    refs.word(1).word(1).word(f32_bits(0.5f)).word(1).word(2).word(f32_bits(2.0f));
    refs.append(out10);
    rows.push_back({{"eltwise", {f256, Input{kFp32, {2, 8, 4, 4}, bytes_of(b)}}, {1024}, [=](const Places &) {
                       return glb(DYNAMIC_LAYER_ELTWISE, kFp32, record_of(r), refs);
                     },
                     {{"output", Kind::Output, 0, 1024}}},
                    [=](const std::vector<std::vector<uint8_t>> &out) {
                      const std::vector<float> y = values_of<float>(out[0]);
                      for (size_t i = 0; i < x.size(); i++) EXPECT_EQ(y[i], 0.5f * x[i] + 2.0f * b[i]) << i;
                    }});
  }
  {  // 8-bit residual sum: A x 100 >> 6 plus B x 57 >> 5
    eltwise_param_t r = {};
    r.op = 1, r.input_num = 2, r.eltwise_flag = 1, r.fix8b_in_a[0] = 1, r.fix8b_in_a[1] = 1, r.fix8b_in_b[0] = 6;
    r.fix8b_in_b[1] = 5;
    Words refs;
    refs.word(1).word(1).word(100).word(1).word(2).word(57);
    refs.append(out10);
    for (const uint32_t mode : {k4N, k1N})
      rows.push_back({{mode == k4N ? "eltwise_fix8b" : "eltwise_fix8b_1N", {b3, Input{kInt8, {3, 8, 4, 4}, small_bytes(512, 7)}}, {mode == k4N ? 512u : 384u}, [=](const Places &) {
                       return glb(DYNAMIC_LAYER_ELTWISE, kInt8, record_of(r), refs, mode, mode);
                     },
                     {{"output", Kind::Output, 0, mode == k4N ? 512u : 384u}}}});
  }

  // ---- Normalize (float), mulshift ----
  {
    normalize_param_t r = {};
    r.norm_arg0 = 1e-5f, r.norm_arg1 = 1.0f;
    const std::vector<float> scale = ramp(8, 0.5f, 1.0f);
    rows.push_back({{"normalize", {f256}, {1024}, [=](const Places &p) {
                       return glb(DYNAMIC_LAYER_NORMALIZE, kFp32, record_of(r), refs_of({in1, p.coeff_at(0), out10}));
                     },
                     {{"output", Kind::Output, 0, 1024}, {"scale", Kind::Coeff, 0, 32}},
                     {bytes_of(scale)}},
                    [=](const std::vector<std::vector<uint8_t>> &out) {
                      // Across the channels at each position of each item.
                      const std::vector<float> y = values_of<float>(out[0]);
                      for (size_t n = 0; n < 2; n++)
                        for (size_t s = 0; s < 16; s++) {
                          double sum = 0;
                          for (size_t c = 0; c < 8; c++) sum += double(x[n * 128 + c * 16 + s]) * x[n * 128 + c * 16 + s];
                          const double norm = std::sqrt(sum + 1e-5);
                          for (size_t c = 0; c < 8; c++) {
                            const size_t i = n * 128 + c * 16 + s;
                            EXPECT_NEAR(y[i], x[i] / norm * scale[c], 1e-3) << i;
                          }
                        }
                    }});
  }
  {
    mulshift_param_t r = {};
    r.multiplier = 77, r.shift = 5, r.fix8b_opt[0] = 1, r.fix8b_opt[1] = 1;
    for (const uint32_t mode : {k4N, k1N})
      rows.push_back({{mode == k4N ? "mulshift_fix8b" : "mulshift_fix8b_1N", {b3}, {mode == k4N ? 512u : 384u}, [=](const Places &) {
                       return glb(DYNAMIC_LAYER_MULSHIFT, kInt8, record_of(r), refs_of({in1, out10}), mode, mode);
                     },
                     {{"output", Kind::Output, 0, mode == k4N ? 512u : 384u}}}});
  }

  // ---- Data-type conversion ----
  {  // float to 8-bit (a 4N output) and back (a float an item)
    const std::vector<float> v = ramp(384, 3.0f, -30.0f);
    dtype_convert_param_t to8 = {};
    to8.from_type = 0, to8.to_type = 2;
    rows.push_back({{"dtype_convert_f32_to_int8", {Input{kFp32, {3, 8, 4, 4}, bytes_of(v)}}, {512}, [=](const Places &) {
                       return glb(DYNAMIC_LAYER_DTYPE_CONVERT, kFp32, record_of(to8), refs_of({in1, out10}), k1N, k4N);
                     },
                     {{"output", Kind::Output, 0, 512}}},
                    [=](const std::vector<std::vector<uint8_t>> &out) {
                      for (size_t n = 0; n < 3; n++)
                        for (size_t e = 0; e < 128; e++) {
                          const float f = v[n * 128 + e];
                          const int want = int(std::max(-128.0f, std::min(127.0f, std::round(f))));
                          EXPECT_EQ(int8_t(out[0][at_4n(n, e, 128)]), want) << n << " " << e;
                        }
                    }});
    const Input bytes = b3;
    dtype_convert_param_t tof = {};
    tof.from_type = 2, tof.to_type = 0;
    rows.push_back({{"dtype_convert_int8_to_f32", {bytes}, {1536}, [=](const Places &) {
                       return glb(DYNAMIC_LAYER_DTYPE_CONVERT, kInt8, record_of(tof), refs_of({in1, out10}), k4N, k1N);
                     },
                     {{"output", Kind::Output, 0, 1536}}},
                    [=](const std::vector<std::vector<uint8_t>> &out) {
                      const std::vector<float> y = values_of<float>(out[0]);
                      for (size_t n = 0; n < 3; n++)
                        for (size_t e = 0; e < 128; e++)
                          EXPECT_EQ(y[n * 128 + e], float(int8_t(bytes.bytes[at_4n(n, e, 128)]))) << n << " " << e;
                    }});
  }
  {  // int32 to float and float to int32 (truncated)
    std::vector<int32_t> v(256);
    for (size_t i = 0; i < v.size(); i++) v[i] = int32_t(i * 1237 % 4001) - 2000;
    dtype_convert_param_t tof = {};
    tof.from_type = 6, tof.to_type = 0;
    rows.push_back({{"dtype_convert_i32_to_f32", {Input{kInt32, {2, 8, 4, 4}, bytes_of(v)}}, {1024}, [=](const Places &) {
                       return glb(DYNAMIC_LAYER_DTYPE_CONVERT, kInt32, record_of(tof), refs_of({in1, out10}));
                     },
                     {{"output", Kind::Output, 0, 1024}}},
                    [=](const std::vector<std::vector<uint8_t>> &out) {
                      const std::vector<float> y = values_of<float>(out[0]);
                      for (size_t i = 0; i < v.size(); i++) EXPECT_EQ(y[i], float(v[i])) << i;
                    }});
    dtype_convert_param_t toi = {};
    toi.from_type = 0, toi.to_type = 6;
    rows.push_back({{"dtype_convert_f32_to_i32", {f256}, {1024}, [=](const Places &) {
                       return glb(DYNAMIC_LAYER_DTYPE_CONVERT, kFp32, record_of(toi), refs_of({in1, out10}));
                     },
                     {{"output", Kind::Output, 0, 1024}}},
                    [=](const std::vector<std::vector<uint8_t>> &out) {
                      const std::vector<int32_t> y = values_of<int32_t>(out[0]);
                      for (size_t i = 0; i < x.size(); i++) EXPECT_EQ(y[i], int32_t(x[i])) << i;
                    }});
  }

  // ---- Lookup table, matrix band part ----
  {  // 3 items of 4N indices as a coefficient (whole words: 512 bytes), a
     // coefficient table of 256 words, a word out for each of the 3 items'
     // indices (1536 bytes, not the 2048 of four items)
    lut_param_t r = {};
    r.in_dims = 4, r.input_is_coeff = 1, r.table_is_coeff = 1, r.out_dtype = kFp32;
    const int32_t s[4] = {3, 8, 4, 4};
    std::memcpy(r.in_shape, s, sizeof(s));
    std::vector<uint8_t> idx(512);
    for (size_t i = 0; i < idx.size(); i++) idx[i] = uint8_t(i * 13 + 5);
    const std::vector<float> table = ramp(256, 0.5f, -7.0f);
    rows.push_back({{"lut", {}, {1536}, [=](const Places &p) {
                       return glb(DYNAMIC_LAYER_LUT, kInt8, record_of(r), refs_of({p.coeff_at(0), p.coeff_at(1), out10}));
                     },
                     {{"output", Kind::Output, 0, 1536}, {"indices", Kind::Coeff, 0, 512}, {"table", Kind::Coeff, 1, 1024}},
                     {idx, bytes_of(table)}},
                    [=](const std::vector<std::vector<uint8_t>> &out) {
                      const std::vector<float> y = values_of<float>(out[0]);
                      for (size_t n = 0; n < 3; n++)
                        for (size_t e = 0; e < 128; e++) EXPECT_EQ(y[n * 128 + e], table[idx[at_4n(n, e, 128)]]) << n << " " << e;
                    }});
    // 1N indices of a tensor: a word out for each byte
    lut_param_t q = {};
    q.table_is_coeff = 1, q.lut_opt = 1, q.out_dtype = kFp32;
    const Input in = packed(kInt8, {3, 5, 7}, 105);
    rows.push_back({{"lut_1N", {in}, {420}, [=](const Places &p) {
                       return glb(DYNAMIC_LAYER_LUT, kInt8, record_of(q), refs_of({in1, p.coeff_at(0), out10}));
                     },
                     {{"output", Kind::Output, 0, 420}, {"table", Kind::Coeff, 0, 1024}},
                     {bytes_of(table)}},
                    [=](const std::vector<std::vector<uint8_t>> &out) {
                      const std::vector<float> y = values_of<float>(out[0]);
                      for (size_t i = 0; i < 105; i++) EXPECT_EQ(y[i], table[in.bytes[i]]) << i;
                    }});
  }
  {
    matrix_band_part_param_t r = {1, 2};
    const std::vector<float> v = ramp(128, 0.5f, 1.0f);
    rows.push_back({{"matrix_band_part", {Input{kFp32, {2, 8, 8}, bytes_of(v)}}, {512}, [=](const Places &) {
                       return glb(DYNAMIC_LAYER_MATRIX_BAND_PART, kFp32, record_of(r), refs_of({in1, out10}));
                     },
                     {{"output", Kind::Output, 0, 512}}},
                    [=](const std::vector<std::vector<uint8_t>> &out) {
                      const std::vector<float> y = values_of<float>(out[0]);
                      for (int i = 0; i < 128; i++) {
                        const int row = i / 8 % 8, col = i % 8;
                        const bool keep = row - col <= 1 && col - row <= 2;
                        EXPECT_EQ(y[i], keep ? v[i] : 0.0f) << i;
                      }
                    }});
  }

  // ---- Selection ----
  {  // select between two tensors by a float condition
    std::vector<float> cond(64);
    for (size_t i = 0; i < cond.size(); i++) cond[i] = i % 3 == 0 ? 0.0f : 1.0f;
    const std::vector<float> a = ramp(64, 0.5f, 1.0f), b = ramp(64, -0.25f, -1.0f);
    select_param_t r = {};
    rows.push_back({{"select", {Input{kFp32, {64}, bytes_of(cond)}, Input{kFp32, {64}, bytes_of(a)}, Input{kFp32, {64}, bytes_of(b)}},
                     {256},
                     [=](const Places &) {
                       return glb(DYNAMIC_LAYER_SELECT, kFp32, record_of(r), refs_of({in1, in2, in3, out10}));
                     },
                     {{"output", Kind::Output, 0, 256}}},
                    [=](const std::vector<std::vector<uint8_t>> &out) {
                      const std::vector<float> y = values_of<float>(out[0]);
                      for (size_t i = 0; i < 64; i++) EXPECT_EQ(y[i], cond[i] != 0 ? a[i] : b[i]) << i;
                    }});
  }
  {  // 8-bit gather of two [16, 16] 4N inputs by a [1, 16] float mask of
     // ones: each input converted to 1N (256 bytes) and the tiled mask (1024)
     // in the first buffer, each selection's piece (a word an element) in
     // the second; each output may take every element
    std::vector<float> ones(16, 1.0f);
    const masked_piece_t piece = masked_piece_of(256);
    const uint64_t piece_bytes = 4ull * uint64_t(piece.lanes) * uint64_t(piece.h) * uint64_t(piece.w);
    const Input a = packed(kInt8, {16, 16}, 256), b = Input{kInt8, {16, 16}, small_bytes(256, 3)};
    rows.push_back({{"gather_multi_fix8b", {a, b, Input{kFp32, {1, 16}, bytes_of(ones)}}, {256, 256},
                     [=](const Places &p) {
                       where_squeeze_gather_param_t r = {};
                       r.gather_arr0[0] = r.gather_arr0[1] = 1, r.gather_arr1[0] = r.gather_arr1[1] = k4N;
                       r.gather_arg0 = 4, r.tensor_num = 3;
                       r.buffer_offset = p.scratch_offset(0), r.buffer_offset1 = p.scratch_offset(1);
                       return glb(DYNAMIC_LAYER_WHERE_SQUEEZE_GATHER, kInt8, record_of(r),
                                  refs_of({in1, in2, in3, out10, out11}));
                     },
                     {{"first output", Kind::Output, 0, 256},
                      {"second output", Kind::Output, 1, 256},
                      {"conversion and tiling buffer", Kind::Scratch, 0, 256 + 1024},
                      {"selection buffer", Kind::Scratch, 1, piece_bytes}}},
                    [=](const std::vector<std::vector<uint8_t>> &out) {
                      // Every element, in 1N order.
                      for (size_t n = 0; n < 16; n++)
                        for (size_t e = 0; e < 16; e++) {
                          EXPECT_EQ(out[0][n * 16 + e], a.bytes[at_4n(n, e, 16)]) << n << " " << e;
                          EXPECT_EQ(out[1][n * 16 + e], b.bytes[at_4n(n, e, 16)]) << n << " " << e;
                        }
                    }});
    rows.back().c.scratch_fields_apart = true;
    rows.push_back({{"masked_select_fix8b", {a, Input{kFp32, {1, 16}, bytes_of(ones)}}, {256},
                     [=](const Places &p) {
                       masked_select_param_t r = {};
                       r.ms_arg0 = 1, r.ms_arg1 = k4N, r.ms_arg2 = 4;
                       r.buffer_offset = p.scratch_offset(0), r.buffer_offset1 = p.scratch_offset(1);
                       return glb(DYNAMIC_LAYER_MASKED_SELECT, kInt8, record_of(r), refs_of({in1, in2, out10}));
                     },
                     {{"output", Kind::Output, 0, 256},
                      {"conversion and tiling buffer", Kind::Scratch, 0, 256 + 1024},
                      {"selection buffer", Kind::Scratch, 1, piece_bytes}}},
                    [=](const std::vector<std::vector<uint8_t>> &out) {
                      for (size_t n = 0; n < 16; n++)
                        for (size_t e = 0; e < 16; e++)
                          EXPECT_EQ(out[0][n * 16 + e], a.bytes[at_4n(n, e, 16)]) << n << " " << e;
                    }});
    rows.back().c.scratch_fields_apart = true;
  }
  {  // 8-bit index select along axis 1 of [4, 8, 16]: both buffers (each the
     // larger of input and output, a byte an element, one behind the other)
    index_select_view_t v;
    const int shape[3] = {4, 8, 16};
    index_select_view_of(&v, shape, 3, 1, 1);
    const Input in = packed(kInt8, {4, 8, 16}, 512);
    const std::vector<int32_t> idx = {7, 0, 3, 3};
    std::vector<Operand> ops = {{"output", Kind::Output, 0, 256},
                                {"indices", Kind::Coeff, 0, 16},
                                {"axis buffers", Kind::Scratch, 0, 2 * 512}};
    ops.push_back({"index staging", Kind::MsgScratch, 0, 16, v.gde_type < 0, true});
    rows.push_back({{"index_select_fix8b", {in}, {256}, [=](const Places &p) {
                       index_select_param_t r = {};
                       r.axis = 1, r.buffer_offset = p.scratch_offset(0), r.index_is_coeff = 1, r.index_num = 4;
                       return glb(DYNAMIC_LAYER_INDEX_SELECT, kInt8, record_of(r), refs_of({in1, p.coeff_at(0), out10}));
                     },
                     ops, {bytes_of(idx)}},
                    [=](const std::vector<std::vector<uint8_t>> &out) {
                      for (size_t n = 0; n < 4; n++)
                        for (size_t k = 0; k < 4; k++)
                          for (size_t w = 0; w < 16; w++)
                            EXPECT_EQ(out[0][(n * 4 + k) * 16 + w], in.bytes[(n * 8 + size_t(idx[k])) * 16 + w])
                                << n << " " << k << " " << w;
                    }});
  }

  // ---- Arg, reduce, sort and top-k modes with other buffers ----
  {  // 8-bit arg max along the batch of [8, 4, 4, 4] (4N): the 1N copy of the
     // input in arg_addr0; arg_addr1 serves the other axes only
    const Input in = packed(kInt8, {8, 4, 4, 4}, 512);
    rows.push_back({{"arg_fix8b_batch", {in}, {256}, [=](const Places &p) {
                       arg_param_t r = {};
                       r.axis = 0, r.arg_opt = 1, r.arg_addr0 = p.scratch[0], r.arg_addr1 = p.scratch[1];
                       return glb(DYNAMIC_LAYER_ARG, kInt8, record_of(r), refs_of({in1, out10}), k4N, k1N);
                     },
                     {{"output", Kind::Output, 0, 256},
                      {"arg_addr0", Kind::Scratch, 0, 512},
                      {"arg_addr1", Kind::Scratch, 1, 4 * 4 * 4 * 4 * 8, false}}},
                    [=](const std::vector<std::vector<uint8_t>> &out) {
                      const std::vector<int32_t> y = values_of<int32_t>(out[0]);
                      for (size_t e = 0; e < 64; e++) {
                        size_t best = 0;
                        for (size_t n = 1; n < 8; n++)
                          if (int8_t(in.bytes[at_4n(n, e, 64)]) > int8_t(in.bytes[at_4n(best, e, 64)])) best = n;
                        EXPECT_EQ(y[e], int32_t(best)) << e;
                      }
                    }});
  }
  {  // 8-bit mean over axis 2 of [4, 8, 4, 4] (4N): the buffer holds three
     // times the input's 4N bytes
    reduce_full_param_t r = {};
    r.keep_dims = 1, r.axis_num = 1, r.method = REDUCE_MEAN, r.axis_list[0] = 2, r.reduce_arg0 = 1;
    r.reduce_arg1 = f32_bits(1.0f), r.reduce_arg2 = f32_bits(1.0f);
    rows.push_back({{"reduce_fix8b", {packed(kInt8, {4, 8, 4, 4}, 512)}, {128}, [=](const Places &p) {
                       reduce_full_param_t q = r;
                       q.buffer_offset = p.scratch_offset(0);
                       return glb(DYNAMIC_LAYER_REDUCE_FULL, kInt8, record_of(q), refs_of({in1, out10}), k4N, k4N);
                     },
                     {{"output", Kind::Output, 0, 128}, {"buffer", Kind::Scratch, 0, 3 * 512}}}});
  }
  {  // float sort along dim 0 of [64, 4]: values, indices, two buffers of the
     // tensor's size
    const std::vector<float> v = ramp(256, -0.5f, 3.0f);
    rows.push_back({{"sort_dim0", {Input{kFp32, {64, 4}, bytes_of(v)}}, {1024, 1024}, [=](const Places &p) {
                       sort_per_dim_param_t r = {};
                       r.sort_dim = 0, r.buffer_offset = p.scratch_offset(0);
                       return glb(DYNAMIC_LAYER_SORT_PER_DIM, kFp32, record_of(r), refs_of({in1, out10, out11}));
                     },
                     {{"values", Kind::Output, 0, 1024}, {"indices", Kind::Output, 1, 1024}, {"buffers", Kind::Scratch, 0, 2048}}},
                    [=](const std::vector<std::vector<uint8_t>> &out) {
                      // Ascending down each column, ties in index order.
                      const std::vector<float> y = values_of<float>(out[0]);
                      for (size_t col = 0; col < 4; col++) {
                        std::vector<float> c;
                        for (size_t i = 0; i < 64; i++) c.push_back(v[i * 4 + col]);
                        std::stable_sort(c.begin(), c.end());
                        for (size_t i = 0; i < 64; i++) EXPECT_EQ(y[i * 4 + col], c[i]) << i << " " << col;
                      }
                    }});
    // The indices to the scratch, behind the two buffers: the indices
    // output is not written (a net output all the same, left out of the
    // operands: the rig compares every output's bytes where it lies)
    rows.push_back({{"sort_index_to_scratch", {Input{kFp32, {4, 64}, bytes_of(v)}}, {1024, 1024}, [=](const Places &p) {
                       sort_per_dim_param_t r = {};
                       r.sort_dim = 1, r.index_to_scratch = 1, r.buffer_offset = p.scratch_offset(0);
                       return glb(DYNAMIC_LAYER_SORT_PER_DIM, kFp32, record_of(r), refs_of({in1, out10, out11}));
                     },
                     {{"values", Kind::Output, 0, 1024}, {"buffers and indices", Kind::Scratch, 0, 3072}}}});
  }
  {  // top-4 along dim 0 of [16, 4]: four areas of the tensor's size
    const std::vector<float> v = ramp(64, -0.5f, 3.0f);
    rows.push_back({{"topk_dim0", {Input{kFp32, {16, 4}, bytes_of(v)}}, {64, 64}, [=](const Places &p) {
                       topk_param_t r = {};
                       r.k = 4, r.axis = 0, r.topk_flag = 1, r.buffer_offset = p.scratch_offset(0);
                       return glb(DYNAMIC_LAYER_TOPK, kFp32, record_of(r), refs_of({in1, out10, out11}));
                     },
                     {{"values", Kind::Output, 0, 64}, {"indices", Kind::Output, 1, 64}, {"buffer", Kind::Scratch, 0, 1024}}},
                    [=](const std::vector<std::vector<uint8_t>> &out) {
                      const std::vector<float> y = values_of<float>(out[0]);
                      for (size_t col = 0; col < 4; col++) {
                        std::vector<float> c;
                        for (size_t i = 0; i < 16; i++) c.push_back(v[i * 4 + col]);
                        std::sort(c.begin(), c.end(), std::greater<float>());
                        for (size_t i = 0; i < 4; i++) EXPECT_EQ(y[i * 4 + col], c[i]) << i << " " << col;
                      }
                    }});
  }
  {  // top-8 of a single row longer than the whole-row sort takes: the
     // pre-selection's work areas in the buffer (its plan's size), whose last
     // words the core reads back (so the buffer lies in its window)
    const uint64_t len = TOPK_SORT_WHOLE + 1;
    topk_pre_plan_t plan;
    topk_pre_plan_of(&plan, len, 8);
    std::vector<float> v(len);
    for (uint64_t i = 0; i < len; i++) v[i] = float((i * 7919) % 100003) * 0.01f;
    rows.push_back({{"topk_long_row", {Input{kFp32, {1, uint32_t(len)}, bytes_of(v)}}, {32, 32}, [=](const Places &p) {
                       topk_param_t r = {};
                       r.k = 8, r.axis = 1, r.topk_flag = 1, r.buffer_offset = p.scratch_offset(0);
                       return glb(DYNAMIC_LAYER_TOPK, kFp32, record_of(r), refs_of({in1, out10, out11}));
                     },
                     {{"values", Kind::Output, 0, 32}, {"indices", Kind::Output, 1, 32}, {"buffer", Kind::Scratch, 0, plan.buffer_bytes, true, true}}},
                    [=](const std::vector<std::vector<uint8_t>> &out) {
                      std::vector<float> s = v;
                      std::partial_sort(s.begin(), s.begin() + 8, s.end(), std::greater<float>());
                      const std::vector<float> y = values_of<float>(out[0]);
                      const std::vector<int32_t> at = values_of<int32_t>(out[1]);
                      for (size_t i = 0; i < 8; i++) {
                        EXPECT_EQ(y[i], s[i]) << i;
                        EXPECT_EQ(v[size_t(at[i])], y[i]) << i;
                      }
                    }});
  }
  // The first table's 8-bit batch normalisation, scale, PReLU, normalize and
  // bias add (whose controllers live beside these) in layers that say 1N:
  // the output takes the items' own bytes.
  {
    const uint32_t m = k1N;
    const std::vector<Operand> three = {{"output", Kind::Output, 0, 384},
                                        {"scale", Kind::Coeff, 0, 32},
                                        {"bias", Kind::Coeff, 1, 32},
                                        {"shift", Kind::Coeff, 2, 32}};
    const std::vector<std::vector<uint8_t>> words = {small_bytes(32, 1), small_bytes(32, 2), std::vector<uint8_t>(32, 1)};
    batchnorm_param_t bn = {};
    rows.push_back({{"batchnorm_fix8b_1N", {b3}, {384}, [=](const Places &p) {
                       return glb(DYNAMIC_LAYER_BATCHNORM, kInt8, record_of(bn),
                                  refs_of({in1, p.coeff_at(0), p.coeff_at(1), p.coeff_at(2), out10}), m, m);
                     },
                     three, words}});
    scale_param_t sc = {};
    rows.push_back({{"scale_fix8b_1N", {b3}, {384}, [=](const Places &p) {
                       return glb(DYNAMIC_LAYER_SCALE, kInt8, record_of(sc),
                                  refs_of({in1, p.coeff_at(0), p.coeff_at(1), p.coeff_at(2), out10}), m, m);
                     },
                     three, words}});
    prelu_param_t pr = {};
    rows.push_back({{"prelu_fix8b_1N", {b3}, {384}, [=](const Places &p) {
                       return glb(DYNAMIC_LAYER_PRELU, kInt8, record_of(pr), refs_of({in1, p.coeff_at(0), out10}), m, m);
                     },
                     {{"output", Kind::Output, 0, 384}, {"slope", Kind::Coeff, 0, 8}},
                     {small_bytes(8, 4)}}});
    normalize_param_t nz = {};
    nz.norm_arg0 = 1e-5f;
    rows.push_back({{"normalize_fix8b_1N", {b3}, {384}, [=](const Places &p) {
                       return glb(DYNAMIC_LAYER_NORMALIZE, kInt8, record_of(nz), refs_of({in1, p.coeff_at(0), out10}), m, m);
                     },
                     {{"output", Kind::Output, 0, 384}, {"scale", Kind::Coeff, 0, 32}},
                     {bytes_of(ramp(8, 0.5f, 1.0f))}}});
    biasadd_param_t ba = {};
    ba.fix8b_w0 = 1;
    rows.push_back({{"biasadd_fix8b_1N", {b3}, {384}, [=](const Places &p) {
                       return glb(DYNAMIC_LAYER_BIASADD, kInt8, record_of(ba), refs_of({in1, p.coeff_at(0), out10}), m, m);
                     },
                     {{"output", Kind::Output, 0, 384}, {"bias", Kind::Coeff, 0, 32}},
                     {small_bytes(32, 6)}}});
  }
  return rows;
}

class GlobalCtrlOperandsEltwise : public ::testing::TestWithParam<size_t> {};

TEST_P(GlobalCtrlOperandsEltwise, EndsAtTheEndComputesPastItIsRefusedBeforeAnything) {
  run_on_the_rows_card(rows().at(GetParam()).c, GetParam());
}

// Each operand the layer touches, placed to end one byte past the end of
// the memory it must lie in: refused before anything is issued, like the
// table's placements. Together with the placement that ends exactly at the
// end (which computes), this pins the check to the operand's bytes: a check
// that counts fewer bytes than the layer touches lets this one run.
void run_one_byte_past(host::Card &card, const LayerCase &c, size_t setup) {
  Runner r(card, c);
  for (const Operand &op : c.operands) {
    if (!op.touched || op.bytes < 2) continue;
    SCOPED_TRACE(std::string(op.what) + " (" + kind_name(op.kind) + ", " + std::to_string(op.bytes) + " bytes)");
    const uint64_t end = op.end(), canary_high = end - kCanaryBytes;
    const Places p = placed(op, end - op.bytes + 1);
    r.prepare(p, canary_high);
    std::vector<std::vector<uint8_t>> outputs_before;
    for (size_t o = 0; o < c.out_bytes.size(); o++) outputs_before.push_back(r.read(p.out[o], c.out_bytes[o]));
    const std::vector<uint8_t> low = card.read(kCanaryLow, kCanaryBytes), high = card.read(canary_high, kCanaryBytes);
    const size_t before = all_commands(card);
    ASSERT_TRUE(AnswerOk(card, r.send(p), 1009u));
    EXPECT_LE(all_commands(card) - before, setup) << "the layer issued commands";
    for (size_t o = 0; o < c.out_bytes.size(); o++)
      EXPECT_EQ(r.read(p.out[o], c.out_bytes[o]), outputs_before[o]) << "output " << o << " written";
    EXPECT_EQ(card.read(kCanaryLow, kCanaryBytes), low) << "the low canary";
    EXPECT_EQ(card.read(canary_high, kCanaryBytes), high) << "the high canary";
  }
  // The card serves the next message.
  ASSERT_TRUE(AnswerOk(card, r.run(Places())));
}

TEST_P(GlobalCtrlOperandsEltwise, OneBytePastTheEndIsRefused) {
  const LayerCase c = rows().at(GetParam()).c;
  {
    SCOPED_TRACE("eager");
    auto card = eager_card();
    run_one_byte_past(*card, c, setup_commands(*card));
    if (HasFatalFailure()) return;
  }
  for_each_api_card([&](host::Card &card) { run_one_byte_past(card, c, setup_commands(card)); });
}

std::string row_name(const ::testing::TestParamInfo<size_t> &info) { return rows().at(info.param).c.name; }

// ---- Inputs read in whole words ----

// An 8-bit activation writes tensor 4 at `at`, as 4N words (512 bytes) or
// 1N data (its 384 bytes); the consumer then reads tensor 4 as 4N words, 512
// bytes. Written 4N 512 bytes before the end of device memory, both compute;
// written 1N, ending exactly at the end, the consumer (which would read the
// 1N bytes as words, and past the end) is refused before it issues anything.
struct Consumer {
  const char *what;
  std::function<Words()> layer;
  std::vector<std::vector<uint8_t>> coeffs;
};

std::optional<host::Answer> run_through_tensor_4(host::Card &card, uint64_t at, const Words &consumer,
                                                 const std::vector<std::vector<uint8_t>> &coeffs, uint32_t mode) {
  active_param_t a = {};
  a.active_type = 1, a.fix8b_w0 = f32_bits(0.1f), a.fix8b_w1 = f32_bits(0.01f), a.fix8b_opt[0] = 1;
  const Group g1 = global_group({1}, {key(4, 1)},
                                glb(DYNAMIC_LAYER_ACTIVE, kInt8, record_of(a), refs_of({net_io_ref(1), neuron_ref(4, at - kNeuron)}),
                                    mode, mode));
  const Group g2 = global_group({4, 1}, {}, consumer);
  const std::vector<uint8_t> in = small_bytes(512, 5);
  card.write(kIn[0], in.data(), in.size());
  for (size_t k = 0; k < coeffs.size(); k++) card.write(kCoeff + 0x100000 * k, coeffs[k].data(), coeffs[k].size());
  return send_run(card, description({1}, {10}, {g1, g2}), {IoInput{kIn[0], 0, kInt8, {3, 8, 4, 4}, 0}},
                  {IoOutput{kOut[0], 0, 0}});
}

void check_consumers(host::Card &card) {
  const Words t4 = neuron_ref(4, 0), in1 = net_io_ref(1), out10 = net_io_ref(10);
  const_binary_param_t cb = {};
  cb.const_value = f32_bits(40.0f), cb.fix8b_opt[0] = 3, cb.fix8b_opt[4] = 1;
  mulshift_param_t ms = {};
  ms.multiplier = 77, ms.shift = 5, ms.fix8b_opt[0] = 1, ms.fix8b_opt[1] = 1;
  eltwise_binary_param_t eb = {};
  eb.b_is_coeff = 1, eb.u.glb.fix8b_opt[0] = 3, eb.u.glb.fix8b_opt[1] = 2, eb.u.glb.operand_type[0] = 1;
  eb.u.glb.operand_type[1] = 1;
  eltwise_param_t el = {};
  el.op = 1, el.input_num = 2, el.eltwise_flag = 1, el.fix8b_in_a[0] = el.fix8b_in_a[1] = 1, el.fix8b_in_b[0] = 6;
  el.fix8b_in_b[1] = 5;
  arith_shift_param_t sh = {};
  const Consumer consumers[] = {
      {"const binary", [=] { return glb(DYNAMIC_LAYER_CONST_BINARY, kInt8, record_of(cb), refs_of({t4, out10}), k4N, k4N); }, {}},
      {"mulshift", [=] { return glb(DYNAMIC_LAYER_MULSHIFT, kInt8, record_of(ms), refs_of({t4, out10}), k4N, k4N); }, {}},
      {"eltwise binary", [=] {
         return glb(DYNAMIC_LAYER_ELTWISE_BINARY, kInt8, record_of(eb), refs_of({t4, coeff_ref(0), out10}), k4N, k4N);
       }, {small_bytes(384, 9)}},
      {"eltwise", [=] {
         Words refs;
         refs.word(0).word(4).word(100).dword(0).word(1).word(1).word(57);
         return glb(DYNAMIC_LAYER_ELTWISE, kInt8, record_of(el), refs.append(out10), k4N, k4N);
       },
       {}},
      {"arithmetic shift", [=] { return glb(DYNAMIC_LAYER_ARITH_SHIFT, kInt8, record_of(sh), refs_of({t4, coeff_ref(0), out10}), k4N, k4N); },
       {}},
  };
  const Words none = glb(DYNAMIC_LAYER_UPSAMPLE, kInt8, Record(8), refs_of({t4, out10}));
  for (const Consumer &c : consumers) {
    SCOPED_TRACE(c.what);
    // Words: computes.
    ASSERT_TRUE(AnswerOk(card, run_through_tensor_4(card, kEnd - 512, c.layer(), c.coeffs, k4N)));
    // The producer alone: a consumer without a controller is refused before
    // anything.
    size_t before = all_commands(card);
    ASSERT_TRUE(AnswerOk(card, run_through_tensor_4(card, kEnd - 384, none, c.coeffs, k1N), 1009u));
    const size_t producer = all_commands(card) - before;
    const std::vector<uint8_t> out = card.read(kOut[0], 512);
    const size_t console = card.console().size();
    before = all_commands(card);
    ASSERT_TRUE(AnswerOk(card, run_through_tensor_4(card, kEnd - 384, c.layer(), c.coeffs, k1N), 1009u));
    EXPECT_NE(card.console().find("ASSERT firmware/interp/", console), std::string::npos) << card.console().substr(console);
    EXPECT_EQ(all_commands(card) - before, producer) << "the consumer issued commands";
    EXPECT_EQ(card.read(kOut[0], 512), out) << "the output written";
  }
}

TEST(GlobalCtrlOperandsEltwiseInputs, ATensorReadInWholeWordsIsCheckedSo) {
  {
    SCOPED_TRACE("eager");
    auto card = eager_card();
    check_consumers(*card);
    if (HasFatalFailure()) return;
  }
  for_each_api_card([&](host::Card &card) { check_consumers(card); });
}

INSTANTIATE_TEST_SUITE_P(Layers, GlobalCtrlOperandsEltwise, ::testing::Range<size_t>(0, rows().size()), row_name);

// The reference run at ordinary places against a plain reference, for the
// rows that have one (the 8-bit rows' layers are compared with the integer
// references in their own suites).
class GlobalCtrlOperandsEltwiseReference : public ::testing::TestWithParam<size_t> {};

TEST_P(GlobalCtrlOperandsEltwiseReference, ReferenceRunAgreesWithAPlainReference) {
  const Row row = rows().at(GetParam());
  auto card = eager_card();
  Runner r(*card, row.c);
  ASSERT_TRUE(AnswerOk(*card, r.run(Places())));
  std::vector<std::vector<uint8_t>> out;
  for (size_t o = 0; o < row.c.out_bytes.size(); o++) out.push_back(card->read(kOut[o], row.c.out_bytes[o]));
  row.check(out);
}

std::vector<size_t> checked_rows() {
  std::vector<size_t> v;
  const std::vector<Row> all = rows();
  for (size_t i = 0; i < all.size(); i++)
    if (all[i].check) v.push_back(i);
  return v;
}

INSTANTIATE_TEST_SUITE_P(Layers, GlobalCtrlOperandsEltwiseReference, ::testing::ValuesIn(checked_rows()), row_name);

}  // namespace
}  // namespace zv::test
