#include "net_mobilenet_local.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "interp/fullnet.h"
#include "net_lane.h"
#include "net_writer_fc.h"
#include "raw_record.h"
#include "ref/conv_fix_ref.h"
#include "ref/conv_ref.h"

namespace zv::test::net {
namespace {

using namespace card_areas;
using Bytes = std::vector<uint8_t>;
using ref::conv::T4;

constexpr uint32_t kFp32 = 0, kInt8 = 2, k4N = 2;
constexpr uint32_t kLanes = 64;
constexpr uint32_t kConv = 0, kPool = 1, kFc = 3;
constexpr uint32_t kInputId = 1, kStemOutId = 2, kPoolOutId = 3, kOutId = 4, kFirstLocalId = 10;

// A convolution with padding k / 2, bias and ReLU; depthwise when `dw`.
struct ConvSpec {
  int k, stride, oc;
  bool dw;
};

// The stem and the first block (224 and 112 rows), then the rest.
std::vector<ConvSpec> stem_specs() { return {{3, 2, 8, false}, {3, 1, 8, true}, {1, 1, 16, false}}; }
std::vector<ConvSpec> body_specs() {
  const int blocks[][2] = {{2, 32}, {1, 32}, {2, 64}, {1, 64}, {2, 128}, {1, 128}, {1, 128},
                           {1, 128}, {1, 128}, {1, 128}, {2, 256}, {1, 256}};
  std::vector<ConvSpec> s;
  for (const auto &b : blocks) {
    s.push_back({3, b[0], 0, true});
    s.push_back({1, 1, b[1], false});
  }
  return s;
}

// Deterministic small integers.
struct Lcg {
  uint64_t s;
  int in(int lo, int hi) {
    s = s * 6364136223846793005ull + 1442695040888963407ull;
    return lo + int((s >> 33) % uint64_t(hi - lo + 1));
  }
};

class Builder {
 public:
  // `pack0`: the 8-bit net input is loaded with pack_flag 0, one byte to an
  // element as the host gave it (a batch of one).
  Builder(bool int8, uint32_t n, bool pack0 = false) : int8_(int8), pack0_(pack0), n_(n), rng_{int8 ? 17u : 29u} {}

  MobilenetLocal build() {
    MobilenetLocal b;
    b.int8 = int8_, b.pack0 = pack0_, b.n = n_;
    const uint32_t H = 224, W = 224;
    b.in_shape = {n_, 3, H, W};
    T4 x(int(n_), 3, int(H), int(W));
    for (double &v : x.v) {
      const int q = rng_.in(0, 255);
      v = int8_ ? q : q / 64.0;
      if (int8_) b.input.push_back(uint8_t(q));
      else append<float>(b.input, float(v));
    }
    // Group A: the stem, cut into slices of 16 output rows.
    const std::vector<ConvSpec> stem = stem_specs(), body = body_specs();
    Group a = local_group(stem, x, kInputId, 0, kStemOutId, 16, false);
    // Group B: the body and the 7x7 average pooling.
    Group g2 = local_group(body, x, kStemOutId, stem_offset_, kPoolOutId, 0, true);
    // Group C: the classes.
    Group c = fc_group(x, b.want);
    b.description = description({kInputId}, {kOutId}, {a, g2, c});
    b.coeff = coeff_;
    return b;
  }

 private:
  uint32_t ds() const { return int8_ ? kInt8 : kFp32; }
  // Per-lane bytes of a slice of c channels, `rows` rows of w.
  uint32_t slice_bytes(uint32_t c, uint32_t rows, uint32_t w) const {
    const uint32_t words = int8_ ? ceil_div(n_, 4) : n_;
    return uint32_t(words * ceil_div(c, kLanes) * align_up(uint64_t(rows) * w, 32) * 4);
  }
  uint64_t add_coeff(const Bytes &b) {
    const uint64_t at = coeff_.size();
    coeff_.insert(coeff_.end(), b.begin(), b.end());
    coeff_.resize(align_up(coeff_.size(), 0x100), 0);
    return at;
  }
  uint64_t add_neuron(uint64_t bytes) {
    const uint64_t at = neuron_end_;
    neuron_end_ = align_up(neuron_end_ + bytes, 0x10000);
    return at;
  }
  uint64_t device_bytes(uint32_t c, uint32_t h, uint32_t w) const {
    return int8_ ? uint64_t(align_up(n_, 4)) * c * h * w : uint64_t(n_) * c * h * w * 4;
  }

  // One convolution: its weights and bias drawn, its record and coefficient
  // loads written, `x` replaced by its reference output.
  Words conv(const ConvSpec &s, T4 &x, uint32_t in_id, uint32_t out_id, uint32_t in_local, uint32_t out_local, Lane &lane,
             std::vector<Item> &loads) {
    const int ic = x.c, oc = s.dw ? ic : s.oc, taps = s.k * s.k;
    ref::conv::Window p;
    p.kh = p.kw = s.k;
    p.pad_t = p.pad_b = p.pad_l = p.pad_r = s.k / 2;
    p.stride_h = p.stride_w = s.stride;
    // Weights: small integers; in float scaled by a power of two near the
    // square root of the fan-in, so that values keep their size.
    const int fan_in = (s.dw ? 1 : ic) * taps;
    const double scale = int8_ ? 1.0 : std::ldexp(1.0, -int(std::lround(std::log2(std::sqrt(double(fan_in))))));
    T4 w(oc, s.dw ? 1 : ic, s.k, s.k);
    for (double &v : w.v) v = rng_.in(-3, 3) * scale;
    std::vector<double> bias(static_cast<size_t>(oc));
    for (double &v : bias) v = int8_ ? rng_.in(-64, 64) : rng_.in(-8, 8) / 16.0;
    T4 y = s.dw ? ref::conv::depthwise(x, w, bias, p) : ref::conv::convolution(x, w, bias, 1, p);
    int shift = 0;
    if (int8_) {
      // The smallest right shift that keeps the largest sum within the
      // result: the rectified convolution's unsigned byte, the depthwise
      // one's signed byte (signed weights make it signed).
      const double limit = s.dw ? 127.0 : 255.0;
      double top = 0;
      for (double v : y.v) top = std::max(top, v);
      while (std::ldexp(top, -shift) > limit) shift++;
      for (double &v : y.v) v = double(ref::conv::finish(int64_t(v), shift, true, 8, s.dw));
    } else {
      for (double &v : y.v) v = std::max(v, 0.0);
    }
    // Weights per output channel in its lane.
    Bytes wb, bb;
    uint32_t lane_elems, selector;
    if (s.dw) {
      lane_elems = uint32_t(taps);
      selector = int8_ ? 2 : 0;
      for (int o = 0; o < oc; o++)
        for (int t = 0; t < taps; t++) {
          if (int8_) wb.push_back(uint8_t(int8_t(w.v[size_t(o) * taps + t])));
          else append<float>(wb, float(w.v[size_t(o) * taps + t]));
        }
    } else if (int8_) {
      // Taps outermost, four input channels a word.
      const uint32_t g4 = ceil_div(uint32_t(ic), 4);
      lane_elems = uint32_t(taps) * g4;
      selector = 0;
      wb.assign(size_t(oc) * lane_elems * 4, 0);
      for (int o = 0; o < oc; o++)
        for (int i = 0; i < ic; i++)
          for (int t = 0; t < taps; t++)
            wb[(size_t(o) * lane_elems + t * g4 + i / 4) * 4 + i % 4] = uint8_t(int8_t(w.v[(size_t(o) * ic + i) * taps + t]));
    } else {
      // Taps outermost, input channels in pairs.
      const uint32_t pairs = ceil_div(uint32_t(ic), 2);
      lane_elems = uint32_t(taps) * pairs * 2;
      selector = 0;
      std::vector<float> v(size_t(oc) * lane_elems, 0.0f);
      for (int o = 0; o < oc; o++)
        for (int i = 0; i < ic; i++)
          for (int t = 0; t < taps; t++)
            v[size_t(o) * lane_elems + (t * pairs + i / 2) * 2 + i % 2] = float(w.v[(size_t(o) * ic + i) * taps + t]);
      for (float f : v) append<float>(wb, f);
    }
    for (double v : bias) {
      if (int8_) append<int16_t>(bb, int16_t(v));
      else append<float>(bb, float(v));
    }
    const uint32_t elem_bytes = s.dw && int8_ ? 1 : 4;
    const uint32_t w_local = lane.take(uint64_t(ceil_div(uint32_t(oc), kLanes)) * lane_elems * elem_bytes);
    const uint32_t b_local = lane.take(uint64_t(ceil_div(uint32_t(oc), kLanes)) * 4);
    loads.push_back({0, move(LD_COEFF, ld_coeff_rows(add_coeff(wb), w_local, uint32_t(oc), lane_elems, selector))});
    loads.push_back({0, move(LD_COEFF, ld_coeff_rows(add_coeff(bb), b_local, uint32_t(oc), 1, int8_ ? 1 : 0))});
    conv_param_t r = {};
    r.output_c = uint16_t(oc);
    r.input_c = uint16_t(ic);
    r.output_n = n_;
    r.groups = s.dw ? uint32_t(ic) : 1;
    r.kh = r.kw = uint16_t(s.k);
    r.dh = r.dw = 1;
    r.pad_h = r.pad_h_after = r.pad_w = r.pad_w_after = uint8_t(s.k / 2);
    r.stride_h = r.stride_w = uint8_t(s.stride);
    r.bias_mode = 1;
    r.if_relu = 1;
    r.second_output_id = out_id;
    if (int8_) {
      r.fix8b_opt[0] = uint8_t(shift);
      r.fix8b_opt[1] = 0;  // the image and every rectified output are unsigned
      r.fix8b_opt[2] = 1;
      r.fix8b_opt[3] = 1;
    }
    x = y;
    return layer(kConv, ds(), record_of(r), {in_id << 16 | out_id, in_local, w_local, b_local, out_local});
  }

  // A local group of the convolutions `specs` over tensor `in_id` (a net
  // input, or a neuron tensor at `in_offset`), stored as `out_id`; cut into
  // slices of `h_rows` output rows unless 0; with the 7x7 average pooling.
  Group local_group(const std::vector<ConvSpec> &specs, T4 &x, uint32_t in_id, uint64_t in_offset, uint32_t out_id,
                    uint32_t h_rows, bool pool) {
    Group g;
    g.n_slice = int8_ ? uint32_t(align_up(n_, 4)) : n_;
    Lane lane;
    // Rows each slice holds at each step.
    std::vector<uint32_t> rows;
    uint32_t S = 1, E = 1, T = 0, B = 0;
    for (const ConvSpec &s : specs) {
      E += uint32_t(s.k - 1) * S;
      T += uint32_t(s.k / 2) * S;
      B += uint32_t(s.k / 2) * S;
      S *= uint32_t(s.stride);
    }
    if (h_rows) {
      rows.push_back((h_rows - 1) * S + E);
      for (const ConvSpec &s : specs) rows.push_back((rows.back() - uint32_t(s.k)) / uint32_t(s.stride) + 1);
      g.slices = {{in_id, rows[0], S, E, T, B, E}};
    } else {
      uint32_t h = uint32_t(x.h);
      rows.push_back(h);
      for (const ConvSpec &s : specs) rows.push_back(h = (h + 2 * uint32_t(s.k / 2) - uint32_t(s.k)) / uint32_t(s.stride) + 1);
      g.inputs = {in_id};
    }
    TimeStep loads, layers, stores;
    uint32_t cur_local = lane.take(slice_bytes(uint32_t(x.c), rows[0], uint32_t(x.w)));
    const uint8_t pack = int8_ ? 1 : 0;
    if (in_offset == 0) {
      loads.moves.push_back({0, move(LD_INPUT_NEURON, ld_input(cur_local, in_id, ds(), 0, pack0_ ? 0 : pack))});
    } else {
      const Record r = record<ld_itm_neuron_rec_t>(ld_itm(in_offset, cur_local, in_id, 0, in_id, ds()),
                                                   [&](ld_itm_neuron_rec_t &m) { m.pack_flag = pack; });
      loads.moves.push_back({0, move(LD_ITM_NEURON, r)});
    }
    uint32_t cur_id = in_id;
    for (size_t i = 0; i < specs.size(); i++) {
      const int oc = specs[i].dw ? x.c : specs[i].oc;
      const uint32_t ow = uint32_t((x.w + 2 * (specs[i].k / 2) - specs[i].k) / specs[i].stride + 1);
      const uint32_t out_local = lane.take(slice_bytes(uint32_t(oc), rows[i + 1], ow));
      const uint32_t next = pool || i + 1 < specs.size() ? kFirstLocalId + next_local_++ : out_id;
      layers.layers.push_back({0, conv(specs[i], x, cur_id, next, cur_local, out_local, lane, loads.moves)});
      cur_id = next, cur_local = out_local;
    }
    if (pool) {
      // 7x7 average over the whole plane: unsigned bytes in and out, the
      // sum times the 8-bit reciprocal of 49.
      const uint32_t out_local = lane.take(slice_bytes(uint32_t(x.c), 1, 1));
      pool_param_t r = {};
      r.c = uint32_t(x.c);
      r.kh = r.kw = uint16_t(x.h);
      r.stride_h = r.stride_w = 1;
      r.is_avg_pooling = 1;
      layers.layers.push_back({0, layer(kPool, ds(), record_of(r), {cur_id << 16 | out_id, cur_local, out_local})});
      cur_local = out_local;
      T4 y(x.n, x.c, 1, 1);
      int m = 1, e = 0;
      ref::conv::reciprocal(x.h * x.w, &m, &e);
      for (int n = 0; n < x.n; n++)
        for (int c = 0; c < x.c; c++) {
          double sum = 0;
          for (int k = 0; k < x.h * x.w; k++) sum += x.v[(size_t(n) * x.c + c) * x.h * x.w + k];
          y.at(n, c, 0, 0) = int8_ ? double(ref::conv::finish(int64_t(sum) * m, e, false, 8, false)) : sum / (x.h * x.w);
        }
      x = y;
    }
    // The output leaves for device memory (four items to a word in 8 bits).
    const uint64_t offset = add_neuron(device_bytes(uint32_t(x.c), uint32_t(x.h), uint32_t(x.w)));
    if (!pool) stem_offset_ = offset;
    else pool_offset_ = offset;
    st_itm_neuron_rec_t st = {};
    st.offset = offset;
    st.f.local_addr = cur_local;
    st.f.id = uint16_t(out_id);
    st.f.container_id = uint16_t(out_id);
    st.f.data_size = ds();
    st.f.pack_flag = pack;
    stores.moves.push_back({0, move(ST_ITM_NEURON, record_of(st))});
    g.new_keys = {key(out_id, 1)};
    g.steps = {loads, layers, stores};
    return g;
  }

  // The fully connected layer of the pooled features, weights [classes][K].
  Group fc_group(const T4 &x, Bytes &want) {
    const int K = x.c;
    Bytes wb, bb;
    std::vector<double> w(size_t(kMobilenetClasses) * K), bias(kMobilenetClasses);
    for (double &v : w) v = int8_ ? rng_.in(-3, 3) : rng_.in(-3, 3) / 16.0;
    for (double &v : bias) v = int8_ ? rng_.in(-500, 500) : rng_.in(-8, 8) / 4.0;
    FcParams fp;
    fp.input_neurons = uint32_t(K), fp.output_neurons = kMobilenetClasses, fp.fc_option = 1, fp.has_bias = true;
    if (int8_) {
      std::vector<uint8_t> xb;
      std::vector<uint16_t> b16;
      for (double v : x.v) xb.push_back(uint8_t(v));
      for (double v : w) wb.push_back(uint8_t(int8_t(v)));
      for (double v : bias) b16.push_back(uint16_t(int16_t(v))), append<int16_t>(bb, int16_t(v));
      ref::conv_fix::Fc p;
      p.M = x.n, p.K = K, p.N = kMobilenetClasses;
      p.transpose = true, p.bias = true, p.w_sign = true, p.b_sign = true;
      // The smallest shift that keeps the largest sum inside a signed byte.
      double top = 0;
      for (int m = 0; m < x.n; m++)
        for (int o = 0; o < kMobilenetClasses; o++) {
          double sum = bias[size_t(o)];
          for (int k = 0; k < K; k++) sum += x.v[size_t(m) * K + k] * w[size_t(o) * K + k];
          top = std::max(top, std::fabs(sum));
        }
      while (std::ldexp(top, -p.rshift) > 127.0) p.rshift++;
      fp.rshift = uint8_t(p.rshift), fp.input_sign = 0, fp.weight_sign = 1, fp.bias_sign = 1;
      // The input arrives as the pooling stored it, the output leaves 4N.
      p.in4n = true, p.out4n = true;
      std::vector<uint8_t> x4(size_t(align_up(uint32_t(x.n), 4)) * K, 0);
      for (int m = 0; m < x.n; m++)
        for (int k = 0; k < K; k++) x4[ref::conv_fix::fc_x(p, m, k)] = xb[size_t(m) * K + k];
      want = ref::conv_fix::fc8(p, x4, wb, b16);
    } else {
      for (double v : w) append<float>(wb, float(v));
      for (double v : bias) append<float>(bb, float(v));
      for (int m = 0; m < x.n; m++)
        for (int o = 0; o < kMobilenetClasses; o++) {
          double sum = bias[size_t(o)];
          for (int k = 0; k < K; k++) sum += x.v[size_t(m) * K + k] * w[size_t(o) * K + k];
          append<float>(want, float(sum));
        }
    }
    Group g;
    g.global = true;
    g.inputs = {kPoolOutId};
    Words refs = neuron_ref(kPoolOutId, pool_offset_);
    refs.append(coeff_ref(add_coeff(wb))).append(coeff_ref(add_coeff(bb))).append(net_io_ref(kOutId));
    g.global_layer = global_layer(kFc, ds(), fc_record(fp), refs, int8_ ? k4N : 0, int8_ ? k4N : 0);
    return g;
  }

  bool int8_, pack0_;
  uint32_t n_;
  Lcg rng_;
  Bytes coeff_;
  uint64_t neuron_end_ = kBoundary, stem_offset_ = 0, pool_offset_ = 0;
  uint32_t next_local_ = 0;
};

}  // namespace

MobilenetLocal mobilenet_local(bool int8, uint32_t n, bool pack0) { return Builder(int8, n, pack0).build(); }

RunMessage mobilenet_local_run(host::Card &card, const MobilenetLocal &net) {
  RunMessage m;
  card.write(kIn, net.input.data(), net.input.size());
  m.inputs.push_back(
      IoInput{kIn, net.int8 && !net.pack0 ? kIn + 0x800000 : 0, net.int8 ? kInt8 : kFp32, net.in_shape, 0});
  m.has_4n_addr = net.int8;
  card.write(kCoeff, net.coeff.data(), net.coeff.size());
  card.write(kDesc, net.description.raw().data(), net.description.raw().size());
  use_one_output_run(m, net.description);
  return m;
}

}  // namespace zv::test::net
