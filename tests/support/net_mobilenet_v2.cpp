/*
 * Builds a MobileNetV2 description, its coefficients and a random input for the test writer.
 * Builder walks the block table in layer order, appending one group per layer or local block to
 * groups_. It hands out tensor ids from next_id_, places each intermediate tensor at neuron_end_
 * on 64 KiB steps and each coefficient blob at coeff_end_ on 256-byte steps, and draws every
 * weight from one seeded mt19937, so equal options give equal bytes. A residual sum is appended
 * after its block and raises the reader count in the key of the group that made the block's input.
 * mobilenet_v2_run then writes the built pieces into card memory and fills the run message.
 */
#include "net_mobilenet_v2.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>

#include "interp/fullnet.h"
#include "net_lane.h"
#include "net_writer_cnn.h"
#include "net_writer_fc.h"
#include "raw_record.h"

namespace zv::test::net {
namespace {

using Bytes = std::vector<uint8_t>;

// ds() and mode() choose among these: data size 0 for float and 2 for 8-bit, and the 8-bit layers
// take mode k4N on both input and output.
constexpr uint32_t kFp32 = 0, kInt8 = 2, k4N = 2;
// Channels are spread over the lanes: slice_bytes and the local coefficient sizes divide a channel
// count by this, rounding up.
constexpr uint32_t kLanes = 64;
constexpr uint32_t kConv = DYNAMIC_LAYER_CONV, kPool = DYNAMIC_LAYER_POOLING, kFc = DYNAMIC_LAYER_FC,
                   kEltwise = DYNAMIC_LAYER_ELTWISE;
// Where a run lies in device memory: the neuron tensors from kNeuronAt up
// (a batch of four takes about 150 MB).
constexpr uint64_t kDescAt = 0x101000000ull, kInAt = 0x102000000ull, kOutAt = 0x103000000ull;
// Tensor offsets are counted from kBoundary (neuron_end_ starts there), so neuron_bytes is
// neuron_end_ - kBoundary and the message's neuron_base is kNeuronAt - kBoundary.
constexpr uint64_t kCoeffAt = 0x104000000ull, kNeuronAt = 0x108000000ull, kBoundary = 0x10000000ull;

// The blocks: expansion, output channels, stride.
struct BlockSpec {
  int t, c, s;
};
// Each table row is {t, c, repeats, first stride} and expands to one spec per repeat, only the
// first taking the row's stride: 1+2+3+4+3+3+1 = 17 blocks.
std::vector<BlockSpec> block_specs() {
  const int table[][4] = {{1, 16, 1, 1}, {6, 24, 2, 2}, {6, 32, 3, 2}, {6, 64, 4, 2},
                          {6, 96, 3, 1}, {6, 160, 3, 2}, {6, 320, 1, 1}};
  std::vector<BlockSpec> v;
  for (const auto &row : table)
    for (int i = 0; i < row[2]; i++) v.push_back({row[0], row[1], i == 0 ? row[3] : 1});
  return v;
}

// A convolution with padding k / 2 and bias; depthwise when `dw`; ReLU6
// (8-bit: ReLU) when `relu`.
struct ConvSpec {
  int k, stride, oc;
  bool dw, relu;
};

// A tensor of the network: its id, shape (c, h, w) and place (an offset
// from the neuron base; 0 for a net input or output).
struct Tensor {
  uint32_t id;
  int c, h, w;
  uint64_t offset;
  bool net_io;
  bool is_signed;  // 8-bit: its bytes are signed
};

class Builder {
 public:
  // The seed depends only on int8, so the same options always yield the same weights and input.
  explicit Builder(const MobilenetV2Options &o) : o_(o), rng_(o.int8 ? 17u : 29u) {}

  MobilenetV2 build() {
    MobilenetV2 net;
    net.opt = o_;
    const std::vector<BlockSpec> blocks = block_specs();
    Tensor x;
    // Starts from the stem's output (32 channels, 112 rows) and applies each earlier block:
    // only_block 2 gives 112, then (112-1)/2+1 = 56, so an input of 24 x 56 x 56.
    if (o_.only_block >= 0) {
      // The block's input as the network's input.
      int c = 32, h = 112;
      for (int b = 0; b < o_.only_block; b++) {
        c = blocks[size_t(b)].c;
        h = (h - 1) / blocks[size_t(b)].s + 1;
      }
      // The net input's sign follows int8, because the bytes drawn below for a lone block are
      // shifted to be signed.
      x = {next_id_++, c, h, h, 0, true, o_.int8};
      net.in_shape = {o_.n, uint32_t(c), uint32_t(h), uint32_t(h)};
      Tensor y = block(blocks[size_t(o_.only_block)], o_.only_block, x, true);
      net.out_bytes = device_bytes(y.c, y.h, y.w);
      out_id_ = y.id;
    } else {
      // Raw pixels 0..255, so the stem's 8-bit input is unsigned.
      x = {next_id_++, 3, 224, 224, 0, true, false};
      net.in_shape = {o_.n, 3, 224, 224};
      x = global_conv({3, 2, 32, false, true}, x);
      for (size_t b = 0; b < blocks.size(); b++) x = block(blocks[b], int(b), x, false);
      x = global_conv({1, 1, 1280, false, true}, x);
      x = global_pool(x);
      x = global_fc(x, 1000);
      // 8-bit output is 4N: the batch rounded up to four, a byte a class; n = 3 gives 4000 bytes,
      // float gives 12000.
      net.out_bytes = o_.int8 ? uint64_t(align_up(o_.n, 4)) * 1000 : uint64_t(o_.n) * 1000 * 4;
      out_id_ = x.id;
    }
    const uint32_t in_elems = net.in_shape[0] * net.in_shape[1] * net.in_shape[2] * net.in_shape[3];
    std::uniform_int_distribution<int> pixel(0, 255);
    for (uint32_t i = 0; i < in_elems; i++) {
      const int q = pixel(rng_);
      // A lone block's 8-bit input is shifted to -128..127; the full network keeps 0..255; float
      // divides by 64, giving 0 to about 3.98.
      if (o_.int8) net.input.push_back(uint8_t(o_.only_block >= 0 ? int8_t(q - 128) : q));
      else append<float>(net.input, float(q) / 64.0f);
    }
    net.description = description({1}, {out_id_}, groups_);
    net.coeffs = std::move(coeffs_);
    net.neuron_at = kNeuronAt;
    net.neuron_bytes = neuron_end_ - kBoundary;
    net.local_groups = local_groups_;
    net.slices = slices_;
    return net;
  }

 private:
  uint32_t ds() const { return o_.int8 ? kInt8 : kFp32; }
  uint32_t mode() const { return o_.int8 ? k4N : 0; }
  // An inclusive range, empty when local_to < local_from.
  bool local(int b) const { return b >= o_.local_from && b <= o_.local_to; }
  // 8-bit: the batch rounded up to four, a byte an item; float: four bytes an item. 8-bit n = 1 at
  // 32 x 112 x 112 takes 4 * 401408 = 1605632 bytes.
  uint64_t device_bytes(int c, int h, int w) const {
    return (o_.int8 ? align_up(o_.n, 4) : uint64_t(o_.n) * 4) * uint64_t(c) * uint64_t(h) * uint64_t(w);
  }
  // Returns the blob's offset from the coefficient base; the next blob starts on a 256-byte
  // boundary.
  uint64_t add_coeff(const Bytes &b) {
    const uint64_t at = coeff_end_;
    coeffs_.push_back({at, b});
    coeff_end_ = align_up(at + b.size(), 0x100);
    return at;
  }
  // A new tensor in device memory, read by `consumers` layers.
  Tensor new_tensor(int c, int h, int w, bool is_signed) {
    Tensor t = {next_id_++, c, h, w, neuron_end_, false, is_signed};
    neuron_end_ = align_up(neuron_end_ + device_bytes(c, h, w), 0x10000);
    return t;
  }
  Words ref(const Tensor &t) const { return t.net_io ? net_io_ref(t.id) : neuron_ref(t.id, t.offset); }

  // Random weights in -3..3 (float: scaled by about one over the square
  // root of the fan-in, so that values keep their size) and biases.
  std::vector<float> weights(size_t count, int fan_in) {
    std::uniform_int_distribution<int> d(-3, 3);
    // Float scale is the power of two nearest 1/sqrt(fan-in): fan-in 288 gives sqrt about 17, log2
    // about 4.08, rounded to 4, a scale of 1/16. 8-bit keeps the raw -3..3.
    const float scale = o_.int8 ? 1.0f : std::ldexp(1.0f, -int(std::lround(std::log2(std::sqrt(double(fan_in))))));
    std::vector<float> w(count);
    for (float &v : w) v = float(d(rng_)) * scale;
    return w;
  }
  std::vector<float> biases(int oc) {
    std::uniform_int_distribution<int> d(-8, 8);
    std::vector<float> b(size_t(oc), 0);
    // Biases -8..8; float divides them by 16, giving -0.5..0.5.
    for (float &v : b) v = o_.int8 ? float(d(rng_)) : float(d(rng_)) / 16.0f;
    return b;
  }
  // The right shift that keeps a sum of this fan-in about the size of its
  // terms' inputs (weights of -3..3: a spread of about 2 sqrt(fan-in)).
  static int shift_of(int fan_in) { return int(std::lround(std::log2(2.0 * std::sqrt(double(fan_in))))); }

  // Float weights per output channel: taps outermost, then the input
  // channels in pairs (a depthwise layer: its taps); the local and global
  // kernels read the same bytes. 8-bit local: taps outermost, four input
  // channels a word (depthwise: a byte a tap).
  Bytes local_weights(const ConvSpec &s, int ic, const std::vector<float> &w, uint32_t *lane_elems) {
    // The source weights lie at w[(o * ic + i) * taps + t]; depthwise has one input channel per
    // output channel, so oc = ic.
    const int oc = s.dw ? ic : s.oc, taps = s.k * s.k;
    Bytes b;
    if (s.dw) {
      *lane_elems = uint32_t(taps);
      for (int i = 0; i < oc * taps; i++) {
        if (o_.int8) b.push_back(uint8_t(int8_t(w[size_t(i)])));
        else append<float>(b, w[size_t(i)]);
      }
    } else if (o_.int8) {
      // Input channels are padded to fours: ic = 6 gives g4 = 2, and with one tap, channel 5 lands
      // in word 1, byte 1 of its output channel.
      const uint32_t g4 = ceil_div(uint32_t(ic), 4);
      *lane_elems = uint32_t(taps) * g4;
      b.assign(size_t(oc) * *lane_elems * 4, 0);
      for (int o = 0; o < oc; o++)
        for (int i = 0; i < ic; i++)
          for (int t = 0; t < taps; t++)
            b[(size_t(o) * *lane_elems + t * g4 + uint32_t(i) / 4) * 4 + uint32_t(i) % 4] =
                uint8_t(int8_t(w[(size_t(o) * ic + i) * taps + t]));
    } else {
      // Input channels go in pairs, odd counts padded with zero: the stem (ic 3, 9 taps) has 2
      // pairs, 36 floats a channel, and channel 2 of tap t at (t * 2 + 1) * 2.
      const uint32_t pairs = ceil_div(uint32_t(ic), 2);
      *lane_elems = uint32_t(taps) * pairs * 2;
      std::vector<float> v(size_t(oc) * *lane_elems, 0.0f);
      for (int o = 0; o < oc; o++)
        for (int i = 0; i < ic; i++)
          for (int t = 0; t < taps; t++)
            v[size_t(o) * *lane_elems + (t * pairs + uint32_t(i) / 2) * 2 + uint32_t(i) % 2] =
                w[(size_t(o) * ic + i) * taps + t];
      for (float f : v) append<float>(b, f);
    }
    return b;
  }
  Bytes bias_bytes(const std::vector<float> &bias) {
    Bytes b;
    for (float v : bias) {
      // 8-bit biases are 16-bit integers; float biases stay floats.
      if (o_.int8) append<int16_t>(b, int16_t(v));
      else append<float>(b, v);
    }
    return b;
  }
  // The convolution's record, its 8-bit options from the input's sign.
  conv_param_t conv_rec(const ConvSpec &s, int ic, bool in_signed) const {
    conv_param_t r = {};
    const int oc = s.dw ? ic : s.oc;
    r.output_c = uint16_t(oc);
    r.input_c = uint16_t(ic);
    r.output_n = o_.n;
    r.groups = s.dw ? uint32_t(ic) : 1;
    r.kh = r.kw = uint16_t(s.k);
    r.dh = r.dw = 1;
    r.pad_h = r.pad_h_after = r.pad_w = r.pad_w_after = uint8_t(s.k / 2);
    r.stride_h = r.stride_w = uint8_t(s.stride);
    r.bias_mode = 1;
    r.if_relu = s.relu ? 1 : 0;
    // Only float clamps at 6; 8-bit rectifies without an upper limit.
    if (s.relu && !o_.int8) r.relu_upper_limit = 6.0f;
    if (o_.int8) {
      // The right shift comes from the fan-in, one input channel for depthwise; option 1 carries
      // the input's sign, and options 2 and 3 are 1 in every 8-bit layer.
      r.fix8b_opt[0] = uint8_t(shift_of((s.dw ? 1 : ic) * s.k * s.k));
      r.fix8b_opt[1] = in_signed ? 1 : 0;
      r.fix8b_opt[2] = 1;
      r.fix8b_opt[3] = 1;
    }
    return r;
  }
  // Whether a convolution's 8-bit output is signed (local and global alike:
  // rectified outputs are not).
  static bool out_signed(const ConvSpec &s) { return !s.relu; }
  // With k / 2 padding on each side: 3x3 stride 2 on 224 gives (224 + 2 - 3) / 2 + 1 = 112; a 1x1
  // stride 1 keeps the extent.
  int out_extent(const ConvSpec &s, int e) const { return (e + 2 * (s.k / 2) - s.k) / s.stride + 1; }

  // ---- Global layers ----

  Tensor global_conv(const ConvSpec &s, const Tensor &x, int consumers = 1, const Tensor *into = nullptr) {
    const int ic = x.c, oc = s.dw ? ic : s.oc, taps = s.k * s.k;
    const std::vector<float> w = weights(size_t(oc) * (s.dw ? 1 : ic) * taps, (s.dw ? 1 : ic) * taps);
    const std::vector<float> bias = biases(oc);
    Words refs = ref(x);
    if (o_.int8) {
      // The global 8-bit kernels' own layout: per output channel the
      // group's input channels in fours, the taps of each.
      const int icg = s.dw ? 1 : ic;
      // Per output channel, the group's input channels rounded up to four times the taps: a 3x3
      // depthwise channel takes 36 bytes.
      Bytes wb(size_t(oc) * ((icg + 3) / 4 * 4) * taps);
      std::uniform_int_distribution<int> d(-3, 3);
      for (uint8_t &v : wb) v = uint8_t(int8_t(d(rng_)));
      refs.append(coeff_ref(add_coeff(wb)));
    } else {
      uint32_t lane_elems;
      refs.append(coeff_ref(add_coeff(local_weights(s, ic, w, &lane_elems))));
    }
    refs.append(coeff_ref(add_coeff(bias_bytes(bias))));
    // `into` lets a block's last convolution write straight into the block's output tensor.
    const Tensor y = into ? *into : new_tensor(oc, out_extent(s, x.h), out_extent(s, x.w), out_signed(s));
    refs.append(ref(y));
    const conv_param_t r = conv_rec(s, ic, x.is_signed);
    ConvParams p;
    p.output_c = r.output_c, p.input_c = r.input_c, p.groups = r.groups, p.kh = r.kh, p.kw = r.kw;
    // Paddings and strides are symmetric, so one record field gives all four.
    p.pad_h = p.pad_h_after = p.pad_w = p.pad_w_after = r.pad_h;
    p.stride_h = p.stride_w = r.stride_h;
    p.bias_mode = 1, p.if_relu = r.if_relu, p.relu_upper_limit = r.relu_upper_limit;
    std::memcpy(p.fix8b_opt, r.fix8b_opt, 4);
    // A net output publishes no key; any other output's key carries its reader count.
    groups_.push_back(global_group({x.id}, y.net_io ? std::vector<uint32_t>{} : std::vector<uint32_t>{key(y.id, uint32_t(consumers))},
                                   global_layer(kConv, ds(), conv_record(p), refs, mode(), mode())));
    return y;
  }

  // The residual sum a + b (8-bit: saturated, signed).
  Tensor global_sum(const Tensor &a, const Tensor &b) {
    const Tensor y = new_tensor(a.c, a.h, a.w, true);
    eltwise_param_t r = {};
    r.op = 1;
    r.input_num = 2;
    r.fix8b_in_a[0] = a.is_signed, r.fix8b_in_a[1] = b.is_signed;  // signs; the shifts (in_b) 0
    // Each input is weighted by one: the integer 1 in 8-bit, the bits of 1.0f in float.
    const uint32_t one = o_.int8 ? 1u : rec_f32_bits(1.0f);
    Words refs;
    // An input's reference: a zero word, its id, its weight and its offset.
    for (const Tensor *t : {&a, &b}) refs.word(0).word(t->id).word(one).dword(t->offset);
    refs.append(ref(y));
    groups_.push_back(global_group({a.id, b.id}, {key(y.id, 1)}, global_layer(kEltwise, ds(), record_of(r), refs, mode(), mode())));
    return y;
  }

  Tensor global_pool(const Tensor &x) {
    const Tensor y = new_tensor(x.c, 1, 1, false);
    PoolParams p;
    // The kernel spans the whole square input at stride 1, giving 1 x 1 (7 x 7 in the full
    // network).
    p.c = uint32_t(x.c), p.kh = p.kw = uint16_t(x.h), p.stride_h = p.stride_w = 1, p.is_avg_pooling = 1;
    Words refs = ref(x);
    refs.append(ref(y));
    groups_.push_back(global_group({x.id}, {key(y.id, 1)}, global_layer(kPool, ds(), pool_record(p), refs, mode(), mode())));
    return y;
  }

  Tensor global_fc(const Tensor &x, int classes) {
    // The classes are the net output, so its group leaves no key.
    const Tensor y = {next_id_++, classes, 1, 1, 0, true, true};
    FcParams p;
    p.input_neurons = uint32_t(x.c), p.output_neurons = uint32_t(classes), p.fc_option = 1, p.has_bias = true;
    Bytes wb, bb;
    std::uniform_int_distribution<int> d(-3, 3);
    for (int i = 0; i < x.c * classes; i++) {
      if (o_.int8) wb.push_back(uint8_t(int8_t(d(rng_))));
      else append<float>(wb, float(d(rng_)) / 64.0f);
    }
    bb = bias_bytes(biases(classes));
    // 1280 inputs: 2 * sqrt(1280) is about 71.6, log2 about 6.16, a shift of 6; the input is
    // unsigned, the weights and biases signed.
    if (o_.int8) p.rshift = uint8_t(shift_of(x.c)), p.input_sign = 0, p.weight_sign = 1, p.bias_sign = 1;
    Words refs = ref(x);
    refs.append(coeff_ref(add_coeff(wb))).append(coeff_ref(add_coeff(bb))).append(ref(y));
    groups_.push_back(global_group({x.id}, {}, global_layer(kFc, ds(), fc_record(p), refs, mode(), mode())));
    return y;
  }

  // ---- A block ----

  std::vector<ConvSpec> convs_of(const BlockSpec &b, int ic) const {
    std::vector<ConvSpec> v;
    // t = 1 (the first block) has no expansion; the depthwise channel count comes from its input,
    // and the linear projection leaves signed output.
    if (b.t != 1) v.push_back({1, 1, ic * b.t, false, true});
    v.push_back({3, b.s, 0, true, true});
    v.push_back({1, 1, b.c, false, false});
    return v;
  }

  Tensor block(const BlockSpec &b, int index, const Tensor &x, bool alone) {
    const std::vector<ConvSpec> specs = convs_of(b, x.c);
    // Only a stride-1 block keeping its channels gets a sum: the second 24-channel block does, the
    // first (stride 2) does not, and a lone block never does.
    const bool residual = !alone && b.s == 1 && x.c == b.c;
    const int oh = (x.h - 1) / b.s + 1;
    // A block's output is always signed, since its projection has no ReLU.
    const Tensor out = alone ? Tensor{next_id_++, b.c, oh, oh, 0, true, true} : new_tensor(b.c, oh, oh, true);
    Tensor y;
    if (local(index)) {
      y = local_block(specs, x, out);
    } else {
      Tensor t = x;
      for (size_t i = 0; i < specs.size(); i++)
        t = global_conv(specs[i], t, 1, i + 1 == specs.size() ? &out : nullptr);
      y = t;
    }
    // The block's input is read again by the sum: its group's key counts
    // two readers.
    if (residual) {
      // Raised before the sum is added so that the key of x's producer counts the sum as a second
      // reader.
      bump_consumers(x.id);
      y = global_sum(x, y);
    }
    return y;
  }

  // Counts one more reader of tensor `id` in the key of the group that
  // made it.
  void bump_consumers(uint32_t id) {
    for (Group &g : groups_)
      for (uint32_t &k : g.new_keys)
        if (k >> 16 == id) k += 1;
  }

  // The block's convolutions as one local group cut into slices of
  // o_.rows output rows, from x into out.
  Tensor local_block(const std::vector<ConvSpec> &specs, const Tensor &x, const Tensor &out) {
    Group g;
    // 0, or more items than the batch, means the whole batch; 8-bit rounds the slice's items up to
    // four.
    const uint32_t items = o_.items == 0 || o_.items > o_.n ? o_.n : o_.items;
    g.n_slice = o_.int8 ? uint32_t(align_up(items, 4)) : items;
    Lane lane;
    // The chain's window, stride and paddings, and the rows each slice
    // holds at each step.
    uint32_t S = 1, E = 1, T = 0, B = 0;
    // For expansion 1x1, depthwise 3x3 stride 2, projection 1x1: E = 1 + 2 = 3, T = B = 1, S = 2.
    for (const ConvSpec &s : specs) {
      E += uint32_t(s.k - 1) * S;
      T += uint32_t(s.k / 2) * S;
      B += uint32_t(s.k / 2) * S;
      S *= uint32_t(s.stride);
    }
    const uint32_t h_rows = std::min<uint32_t>(o_.rows, uint32_t(out.h));
    // Input rows for h_rows output rows, then each step's rows: with rows 8, S 2, E 3, the input
    // holds 17 rows, the expansion 17, the depthwise (17 - 3) / 2 + 1 = 8, the projection 8.
    std::vector<uint32_t> rows = {(h_rows - 1) * S + E};
    for (const ConvSpec &s : specs) rows.push_back((rows.back() - uint32_t(s.k)) / uint32_t(s.stride) + 1);
    g.slices = {{x.id, rows[0], S, E, T, B, E}};
    local_groups_++;
    // Row slices times batch slices: 56 output rows at 8 a slice give 7 for each batch slice.
    slices_ += ceil_div(uint32_t(out.h), h_rows) * ceil_div(o_.n, g.n_slice);
    const uint32_t words = o_.int8 ? ceil_div(g.n_slice, 4) : g.n_slice;
    // Words a position, times channels a lane rounded up, times rows * width rounded up to 32,
    // four bytes a word: float, one item, 144 channels, 17 x 112 gives 3 * 1920 * 4 = 23040 bytes.
    auto slice_bytes = [&](int c, uint32_t r, int w) {
      return uint64_t(words) * ceil_div(uint32_t(c), kLanes) * align_up(uint64_t(r) * uint32_t(w), 32) * 4;
    };
    TimeStep loads, layers, stores;
    // Each take hands out the next local address; the header says a slice that does not fit throws
    // std::length_error.
    uint32_t cur_local = lane.take(slice_bytes(x.c, rows[0], x.w));
    const uint8_t pack = o_.int8 ? 1 : 0;
    // A net input is loaded from the host input; an intermediate tensor from its offset; 8-bit
    // loads are packed.
    if (x.net_io) {
      loads.moves.push_back({0, move(LD_INPUT_NEURON, ld_input(cur_local, x.id, ds(), 0, pack))});
    } else {
      const Record r = record<ld_itm_neuron_rec_t>(ld_itm(x.offset, cur_local, x.id, 0, x.id, ds()),
                                                   [&](ld_itm_neuron_rec_t &m) { m.pack_flag = pack; });
      loads.moves.push_back({0, move(LD_ITM_NEURON, r)});
    }
    uint32_t cur_id = x.id;
    int c = x.c, w = x.w;
    bool in_signed = x.is_signed;
    for (size_t i = 0; i < specs.size(); i++) {
      const ConvSpec &s = specs[i];
      const int oc = s.dw ? c : s.oc, taps = s.k * s.k, ow = out_extent(s, w);
      const uint32_t out_local = lane.take(slice_bytes(oc, rows[i + 1], ow));
      // Inner steps take fresh ids; the last writes the block's output tensor.
      const uint32_t next = i + 1 < specs.size() ? next_id_++ : out.id;
      const std::vector<float> wt = weights(size_t(oc) * (s.dw ? 1 : c) * taps, (s.dw ? 1 : c) * taps);
      uint32_t lane_elems;
      const Bytes wb = local_weights(s, c, wt, &lane_elems);
      // 8-bit depthwise weights are a byte a tap; every other element is four bytes (a float, or
      // four 8-bit channels).
      const uint32_t elem_bytes = s.dw && o_.int8 ? 1 : 4;
      const uint32_t w_local = lane.take(uint64_t(ceil_div(uint32_t(oc), kLanes)) * lane_elems * elem_bytes);
      const uint32_t b_local = lane.take(uint64_t(ceil_div(uint32_t(oc), kLanes)) * 4);
      loads.moves.push_back({0, move(LD_COEFF, ld_coeff_rows(add_coeff(wb), w_local, uint32_t(oc), lane_elems,
                                                            s.dw && o_.int8 ? 2 : 0))});
      loads.moves.push_back({0, move(LD_COEFF, ld_coeff_rows(add_coeff(bias_bytes(biases(oc))), b_local,
                                                            uint32_t(oc), 1, o_.int8 ? 1 : 0))});
      conv_param_t r = conv_rec(s, c, in_signed);
      r.second_output_id = next;
      layers.layers.push_back(
          {0, layer(kConv, ds(), record_of(r), {cur_id << 16 | next, cur_local, w_local, b_local, out_local})});
      cur_id = next, cur_local = out_local, c = oc, w = ow;
      // The next convolution's input sign is this one's output sign.
      in_signed = out_signed(s);
    }
    if (out.net_io) {
      stores.moves.push_back({0, move(ST_OUTPUT_NEURON, record<st_neuron_fields_t>(st_output(cur_local, out.id, ds()),
                                                                                   [&](st_neuron_fields_t &f) { f.pack_flag = pack; }))});
    } else {
      st_itm_neuron_rec_t st = {};
      st.offset = out.offset;
      st.f.local_addr = cur_local;
      st.f.id = uint16_t(out.id);
      st.f.container_id = uint16_t(out.id);
      st.f.data_size = ds();
      st.f.pack_flag = pack;
      stores.moves.push_back({0, move(ST_ITM_NEURON, record_of(st))});
      // One reader; bump_consumers raises it when a residual sum also reads this output.
      g.new_keys = {key(out.id, 1)};
    }
    // Three time steps in order: load the input and all coefficients, run the convolutions, store
    // the output.
    g.steps = {loads, layers, stores};
    groups_.push_back(g);
    return out;
  }

  MobilenetV2Options o_;
  std::mt19937 rng_;
  std::vector<Group> groups_;
  std::vector<std::pair<uint64_t, Bytes>> coeffs_;
  // Coefficient offsets start at 0 from the coefficient base; neuron offsets start at kBoundary.
  uint64_t coeff_end_ = 0, neuron_end_ = kBoundary;
  uint32_t next_id_ = 1, out_id_ = 0, local_groups_ = 0, slices_ = 0;
};

}  // namespace

MobilenetV2 mobilenet_v2(const MobilenetV2Options &opt) { return Builder(opt).build(); }

RunMessage mobilenet_v2_run(host::Card &card, const MobilenetV2 &net) {
  card.write(kDescAt, net.description.raw().data(), net.description.raw().size());
  for (const auto &c : net.coeffs) card.write(kCoeffAt + c.first, c.second.data(), c.second.size());
  card.write(kInAt, net.input.data(), net.input.size());
  RunMessage m;
  m.description_addr = kDescAt;
  // The description's byte size rounded up to whole words.
  m.description_words = uint32_t((net.description.size_bytes() + 3) / 4);
  const bool int8 = net.opt.int8;
  // An 8-bit input is given as the host's bytes and made 4N by the card.
  m.inputs = {IoInput{kInAt, int8 ? kInAt + 0x4000000 : 0, int8 ? kInt8 : kFp32, net.in_shape, 0}};
  m.has_4n_addr = int8;
  m.outputs = {IoOutput{kOutAt, 0, 0}};
  m.addr_boundary = kBoundary;
  // The first tensor's offset is kBoundary, so base plus offset places it at kNeuronAt.
  m.neuron_base = kNeuronAt - kBoundary;
  m.coeff_base = kCoeffAt;
  return m;
}

}  // namespace zv::test::net
