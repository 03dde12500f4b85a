// The small network pieces the device-memory check suites share: a 2x2x4x6
// float net input X placed at the neuron base's boundary and past, a 3x3 max
// pooling of it as a local layer, and its plain reference.
#pragma once

#include <cstdint>
#include <vector>

#include "interp/layer_records.h"
#include "local_group_rig.h"
#include "net_writer.h"
#include "net_writer_cnn.h"
#include "ref/conv_ref.h"

namespace zv::test::device_rig {

using namespace net;
using namespace net::card_areas;
using ref::conv::T4;

constexpr uint32_t kFp32 = DSIZE_FP32;
constexpr uint32_t kLocalIn = 0, kLocalOut = 0x20000;
constexpr uint32_t N = 2, C = 2, H = 4, W = 6;
constexpr uint64_t kItem = 4ull * C * H * W, kRow = 4ull * W, kBytes = N * kItem;
// Offsets from the neuron base (at the boundary and past: global layers'
// references take them from the neuron base too).
constexpr uint64_t kXOff = kBoundary + 0x40000, kTOff = kBoundary + 0x10000;
constexpr uint64_t kOutAddr = kOut;
constexpr uint8_t kFill = 0xc5;

inline T4 x_values() {
  T4 t{int(N), int(C), int(H), int(W)};
  for (size_t i = 0; i < t.v.size(); i++) t.v[i] = -6.0 + 0.25 * double((i * 7 + (i / 11) * 5) % 61);
  return t;
}
inline std::vector<uint8_t> bytes_of(const T4 &t) { return local_rig::floats_of(t); }
inline T4 pool3(const T4 &t) {
  ref::conv::Window p;
  p.kh = p.kw = 3;
  p.pad_t = p.pad_b = p.pad_l = p.pad_r = 1;
  return ref::conv::pool(t, p, true);
}
// A 3x3 max pooling of stride 1, padded by one, from local `in` to `out`.
inline Words pool_layer(uint32_t in, uint32_t out) {
  pool_param_t p = {};
  p.c = C, p.kh = p.kw = 3, p.pad_h = p.pad_h_after = p.pad_w = p.pad_w_after = 1, p.stride_h = p.stride_w = 1;
  return layer(DYNAMIC_LAYER_POOLING, kFp32, record_of(p), {in << 16 | out, kLocalIn, kLocalOut});
}

}  // namespace zv::test::device_rig
