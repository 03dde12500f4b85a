// The fixed-point convolution family's APIs end to end: messages through the
// host driver on three deferred seeds with the race checker and on the ARM
// image, each bit-exact against the integer reference; zero counts, wrong
// record sizes and refused records.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "api_checks.h"
#include "card.h"
#include "fw_test.h"
#include "layers/conv/conv_fix16b.h"
#include "layers/conv/conv_fix8b.h"
#include "layers/conv/deconv_fix8b.h"
#include "layers/conv/depthwise_fix.h"
#include "layers/conv/fc_fix8b.h"
#include "raw_record.h"
#include "ref/conv_fix_ref.h"

namespace zv::test {
namespace {

using host::Card;
using ref::conv_fix::Conv;

// The four buffers start 0x1000000 bytes apart. Every message uses the same addresses, so each
// message's writes replace the previous message's data. No input, weight, bias or output block may
// be longer than that span without running into the next buffer.
constexpr uint64_t kIn = 0x101000000ull;
constexpr uint64_t kWeight = 0x102000000ull;
constexpr uint64_t kBias = 0x103000000ull;
constexpr uint64_t kOut = 0x104000000ull;

// Each byte is i*73 + salt*41 + (i>>5)*13, taken mod 256, so every 32-byte block is shifted by a
// further 13. For example, salt 0 gives byte 1 = 73 and byte 32 = (2336 + 13) & 0xff = 45.
std::vector<uint8_t> pattern(size_t n, int salt) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; i++) v[i] = uint8_t((i * 73 + size_t(salt) * 41 + (i >> 5) * 13) & 0xff);
  return v;
}
// Values run from -7 to 7 and are stored as two's-complement bytes, so products stay small. For
// example, salt 0 gives i=0 → -7 (0xf9), i=1 → 29 % 15 - 7 = 7, and i=2 → 58 % 15 - 7 = 6.
std::vector<uint8_t> small_weights(size_t n, int salt) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; i++) v[i] = uint8_t(int((i * 29 + size_t(salt) * 17) % 15) - 7);
  return v;
}
// Values run from -1000 to 1000 and are stored as two's-complement halfwords. For example, salt 0
// and i=1 give 977 - 1000 = -23, stored as 0xffe9.
std::vector<uint16_t> biases(int n, int salt) {
  std::vector<uint16_t> v(static_cast<size_t>(n));
  for (int i = 0; i < n; i++) v[size_t(i)] = uint16_t(((i * 977 + salt * 331) % 2001) - 1000);
  return v;
}

// One message: the bytes it needs in device memory and the bytes it must leave.
struct Message {
  // Label shown by SCOPED_TRACE when a check fails.
  std::string what;
  // API number passed to Card::send.
  uint32_t id;
  // The record as 32-bit words, exactly as sent.
  std::vector<uint32_t> payload;
  // Device address and bytes, each written before sending.
  std::vector<std::pair<uint64_t, std::vector<uint8_t>>> inputs;
  uint64_t out;
  // Expected output bytes. Their length also sets how much is cleared before sending and how much
  // is read back after.
  std::vector<uint8_t> want;
};

// Copies every Conv field the 83 record takes into it, pointing at the four fixed buffers. The
// weight layout and the three-channel flag are chosen by the caller.
zv_api_conv_forward_parallel_fix8b_t record83(const Conv &p, int layout, int use_3ic) {
  zv_api_conv_forward_parallel_fix8b_t r = {};
  r.input_addr = kIn, r.output_addr = kOut, r.weight_addr = kWeight, r.bias_addr = kBias;
  r.input_n = p.n, r.input_c = p.ic, r.input_h = p.h, r.input_w = p.w, r.groups = p.groups, r.output_c = p.oc;
  r.kh = p.kh, r.kw = p.kw, r.dh = p.dh, r.dw = p.dw;
  r.pad_h = p.pad_t, r.pad_h_after = p.pad_b, r.pad_w = p.pad_l, r.pad_w_after = p.pad_r;
  r.stride_h = p.stride_h, r.stride_w = p.stride_w, r.using_bias = p.bias_mode;
  r.if_relu = p.relu, r.relu_upper_limit = p.upper, r.weight_layout = layout, r.ins_h = p.ins_h, r.ins_w = p.ins_w;
  r.rshift = p.rshift, r.opd0_sign = p.in_sign, r.opd1_sign = p.w_sign, r.opd2_sign = p.b_sign;
  r.use_3ic = use_3ic;
  return r;
}

Message conv83(const std::string &what, const Conv &p, int layout, int use_3ic) {
  // In the three-channel form each output channel's weights cover 3 input channels. Otherwise they
  // cover the channels of one group, ic / groups.
  const int icg = use_3ic ? 3 : p.ic / p.groups;
  // The input size scales with p.groups4(), and the salt comes from the output channel count.
  const std::vector<uint8_t> in = pattern(size_t(p.groups4()) * p.ic * p.h * p.w * 4, p.oc);
  const std::vector<uint8_t> wt = small_weights(size_t(p.oc) * icg * p.kh * p.kw, p.ic);
  const std::vector<uint16_t> bias = biases(p.oc, p.kh);
  // The bias is copied byte for byte, 2 bytes a value in host byte order.
  std::vector<uint8_t> b(bias.size() * 2);
  std::memcpy(b.data(), bias.data(), b.size());
  Message m;
  m.what = what;
  m.id = 83;
  m.payload = payload_of(record83(p, layout, use_3ic));
  // The weight buffer gets the reference's packed records, which embed the bias (relevant for bias
  // mode 2). The raw bias is still written at kBias as well.
  m.inputs = {{kIn, in},
              {kWeight, use_3ic ? ref::conv_fix::weight_records_3ic(p, wt, bias, layout)
                                : ref::conv_fix::weight_records(p, wt, bias, layout)},
              {kBias, b}};
  m.out = kOut;
  // The expectation comes from the unpacked weights, so a packing mismatch shows up as an output
  // mismatch.
  m.want = ref::conv_fix::conv8(p, in, wt, bias);
  return m;
}

// APIs 97 and 984 share one record type. Each channel has its own kh x kw filter, so the weights
// are ic*kh*kw bytes and the output channel count is never sent.
Message depthwise(const std::string &what, uint32_t id, const Conv &p) {
  const std::vector<uint8_t> in = pattern(size_t(p.groups4()) * p.ic * p.h * p.w * 4, p.ic);
  const std::vector<uint8_t> wt = small_weights(size_t(p.ic) * p.kh * p.kw, p.kw);
  const std::vector<uint16_t> bias = biases(p.ic, p.kh);
  std::vector<uint8_t> b(bias.size() * 2);
  std::memcpy(b.data(), bias.data(), b.size());
  zv_api_depthwise_fix8b_forward_parallel_t r = {};
  r.input_addr = kIn, r.output_addr = kOut, r.weight_addr = kWeight, r.bias_addr = kBias;
  r.input_n = p.n, r.input_c = p.ic, r.input_h = p.h, r.input_w = p.w, r.kh = p.kh, r.kw = p.kw;
  r.pad_h_t = p.pad_t, r.pad_h_b = p.pad_b, r.pad_w_l = p.pad_l, r.pad_w_r = p.pad_r;
  // using_bias takes only whether bias_mode is nonzero. The relu flag travels as out_mode.
  r.stride_h = p.stride_h, r.stride_w = p.stride_w, r.rshift = p.rshift, r.using_bias = p.bias_mode != 0;
  r.opd0_sign = p.in_sign, r.opd1_sign = p.w_sign, r.opd2_sign = p.b_sign, r.out_mode = p.relu;
  Message m;
  m.what = what;
  m.id = id;
  m.payload = payload_of(r);
  m.inputs = {{kIn, in}, {kWeight, wt}, {kBias, b}};
  m.out = kOut;
  // Only the reference changes between the two APIs: 984 is checked against 16-bit results, 97
  // against 8-bit ones.
  m.want = id == 984 ? ref::conv_fix::conv16(p, in, wt, bias) : ref::conv_fix::conv8(p, in, wt, bias);
  return m;
}

zv_api_conv_forward_parallel_fix16b_t record983(const Conv &p, int layout) {
  zv_api_conv_forward_parallel_fix16b_t r = {};
  r.input_addr = kIn, r.output_addr = kOut, r.weight_addr = kWeight, r.bias_addr = kBias;
  r.input_n = p.n, r.input_c = p.ic, r.input_h = p.h, r.input_w = p.w, r.groups = p.groups, r.output_c = p.oc;
  r.kh = p.kh, r.kw = p.kw, r.dh = p.dh, r.dw = p.dw;
  r.pad_h = p.pad_t, r.pad_h_after = p.pad_b, r.pad_w = p.pad_l, r.pad_w_after = p.pad_r;
  r.stride_h = p.stride_h, r.stride_w = p.stride_w, r.using_bias = p.bias_mode;
  // ocsecs and wsecs round up to whole 64-lane and 16-column pieces. For example, 70 output
  // channels in one group give (70 + 63) / 64 = 2, and 20 output columns give (20 + 15) / 16 = 2.
  r.hsecs = 2, r.nsecs = 1, r.icsecs = 1, r.ocsecs = (p.oc / p.groups + 63) / 64, r.wsecs = (p.out_w() + 15) / 16;
  r.out_mode = p.relu, r.relu_upper_limit = p.upper, r.weight_layout = layout;
  r.rshift = p.rshift, r.opd0_sign = p.in_sign, r.opd1_sign = p.w_sign, r.opd2_sign = p.b_sign;
  // raw983 writes the same value 3 at byte 164.
  r.input_mode = 3;
  return r;
}

Message conv983(const std::string &what, const Conv &p, int layout) {
  // conv83 supplies the input, the packed weight records for this layout and the bias. Only the
  // id, payload and expectation are replaced here.
  Message m = conv83(what, p, layout, 0);
  m.id = 983;
  m.payload = payload_of(record983(p, layout));
  // conv83 keeps no unpacked weights, so they are rebuilt. The size and salt must stay identical
  // to conv83's line (icg = ic / groups when use_3ic is 0), or the reference would diverge from
  // the buffer.
  const std::vector<uint8_t> wt = small_weights(size_t(p.oc) * (p.ic / p.groups) * p.kh * p.kw, p.ic);
  // The input is read back from inputs[0], the kIn entry. The bias is regenerated with conv83's
  // salt.
  m.want = ref::conv_fix::conv16(p, m.inputs[0].second, wt, biases(p.oc, p.kh));
  return m;
}

Message deconv130(const std::string &what, const Conv &p, int out_pad_h, int out_pad_w, int layout) {
  const std::vector<uint8_t> in = pattern(size_t(p.groups4()) * p.ic * p.h * p.w * 4, p.oc);
  // Deconvolution weights are ic x (oc / groups) x kh x kw, the transpose of the convolution
  // shape.
  const std::vector<uint8_t> wt = small_weights(size_t(p.ic) * (p.oc / p.groups) * p.kh * p.kw, p.ic);
  const std::vector<uint16_t> bias = biases(p.oc, p.kh);
  std::vector<uint8_t> b(bias.size() * 2);
  std::memcpy(b.data(), bias.data(), b.size());
  zv_api_deconv_fix8b_forward_parallel_t r = {};
  r.input_addr = kIn, r.output_addr = kOut, r.weight_addr = kWeight, r.bias_addr = kBias;
  r.input_n = p.n, r.input_c = p.ic, r.input_h = p.h, r.input_w = p.w, r.output_c = p.oc, r.groups = p.groups;
  // Only the top and left pads are sent. The output padding is passed separately by the caller.
  r.kh = p.kh, r.kw = p.kw, r.dh = p.dh, r.dw = p.dw, r.pad_h = p.pad_t, r.pad_w = p.pad_l;
  r.stride_h = p.stride_h, r.stride_w = p.stride_w, r.output_pad_h = out_pad_h, r.output_pad_w = out_pad_w;
  r.using_bias = p.bias_mode != 0, r.if_relu = p.relu, r.rshift = p.rshift, r.weight_layout = layout;
  r.opd0_sign = p.in_sign, r.opd1_sign = p.w_sign, r.opd2_sign = p.b_sign;
  Message m;
  m.what = what;
  m.id = 130;
  m.payload = payload_of(r);
  // Layout 1 sends the weights rearranged by deconv_layout1. Layout 0 sends them as generated. The
  // reference always uses the generated order.
  m.inputs = {{kIn, in}, {kWeight, layout ? ref::conv_fix::deconv_layout1(p, wt) : wt}, {kBias, b}};
  m.out = kOut;
  m.want = ref::conv_fix::deconv8(p, out_pad_h, out_pad_w, in, wt, bias);
  return m;
}

Message wino83(const std::string &what, const Conv &p) {
  const std::vector<uint8_t> in = pattern(size_t(p.groups4()) * p.ic * p.h * p.w * 4, p.oc);
  // Each output channel and input channel of a group gets 16 bytes, one 4 x 4 tile. That is why
  // the record below claims a 4 x 4 kernel.
  const std::vector<uint8_t> u = small_weights(size_t(p.oc) * (p.ic / p.groups) * 16, p.ic);
  const std::vector<uint16_t> bias = biases(p.oc, p.kh);
  std::vector<uint8_t> b(bias.size() * 2);
  std::memcpy(b.data(), bias.data(), b.size());
  zv_api_conv_forward_parallel_fix8b_t r = record83(p, 0, 0);
  // p keeps its 3 x 3 kernel for the reference. Only the sent record says 4 x 4, together with
  // fixed counts.
  r.kh = r.kw = 4, r.use_winograd = 1, r.hsecs = 2, r.nsecs = 1, r.icsecs = 1, r.ocsecs = 1;
  Message m;
  m.what = what;
  m.id = 83;
  m.payload = payload_of(r);
  m.inputs = {{kIn, in}, {kWeight, ref::conv_fix::wino_weights(p, u, bias, 1)}, {kBias, b}};
  m.out = kOut;
  m.want = ref::conv_fix::wino8(p, in, u, bias);
  return m;
}

// The 168-byte record shared by APIs 83 and 983, word by word at the layout
// table's offsets: bytes 0 to 107 alike; 83 then holds the four counts,
// ReLU, layout, insertion, shift, signs, mode and use_3ic; 983 the five
// counts (with wsecs) and the rest one field later.
RawRecord raw_conv_record(const Conv &p, int use_winograd) {
  // Offsets 100 to 103 and everything past 104 stay zero until the caller fills them.
  RawRecord r(168);
  r.u64(0, kIn).u64(8, kOut).u64(16, kWeight).u64(24, kBias).i32(32, p.n).i32(36, p.ic).i32(40, p.h).i32(44, p.w);
  r.i32(48, p.groups).i32(52, p.oc).i32(56, p.kh).i32(60, p.kw).i32(64, p.dh).i32(68, p.dw);
  r.i32(72, p.pad_t).i32(76, p.pad_b).i32(80, p.pad_l).i32(84, p.pad_r).i32(88, p.stride_h).i32(92, p.stride_w);
  r.i32(96, p.bias_mode).i32(104, use_winograd);
  return r;
}

Message raw983(const std::string &what, const Conv &p, int layout, int hsecs) {
  Message m = conv983(what, p, layout);
  RawRecord r = raw_conv_record(p, 0);
  // These counts use the same formulas as record983, but with the caller's hsecs, so a message can
  // ask for more row sections than record983's fixed 2.
  r.i32(108, hsecs).i32(112, 1).i32(116, 1).i32(120, (p.oc / p.groups + 63) / 64).i32(124, (p.out_w() + 15) / 16);
  r.i32(128, p.relu).i32(132, p.upper).i32(136, layout).i32(140, p.ins_h).i32(144, p.ins_w).i32(148, p.rshift);
  r.i32(152, p.in_sign).i32(156, p.w_sign).i32(160, p.b_sign).i32(164, 3);
  // The hand-built words replace the struct's payload. This checks that the layout table's offsets
  // agree with the record type conv983 used for its inputs.
  m.payload = r.words;
  return m;
}

// API 83's Winograd form on the host's counts, arrangement 1.
Message raw83wino(const std::string &what, const Conv &p, int hsecs, int ocsecs) {
  Message m = wino83(what, p);
  RawRecord r = raw_conv_record(p, 1);
  // Overwrites the 3 x 3 kernel that raw_conv_record copied from p.
  r.i32(56, 4).i32(60, 4);
  // In 83's layout, ReLU, the upper limit and the weight layout (0) follow the counts directly,
  // one word earlier than in 983's. Offsets 136 and 140 (insertion) stay zero.
  r.i32(108, hsecs).i32(112, 1).i32(116, 1).i32(120, ocsecs).i32(124, p.relu).i32(128, p.upper).i32(132, 0);
  r.i32(144, p.rshift).i32(148, p.in_sign).i32(152, p.w_sign).i32(156, p.b_sign);
  m.payload = r.words;
  return m;
}

Message fc85(const std::string &what, const ref::conv_fix::Fc &p) {
  // With in4n the input rows are rounded up to a multiple of 4. For example, M = 6 gives 8 rows
  // and 8*K bytes, while M = 3 without in4n gives 3 rows.
  const size_t xrows = p.in4n ? size_t((p.M + 3) / 4) * 4 : size_t(p.M);
  const std::vector<uint8_t> x = pattern(xrows * p.K, p.N);
  const std::vector<uint8_t> w = small_weights(size_t(p.K) * p.N, p.M);
  const std::vector<uint16_t> bias = biases(p.N, p.K);
  std::vector<uint8_t> b(bias.size() * 2);
  std::memcpy(b.data(), bias.data(), b.size());
  // Aggregate initialisation follows the struct's declared field order, so that order must match
  // this list.
  const zv_api_fc_fix8b_forward_parallel_t r = {kIn,       kWeight,  kBias,    kOut,     p.M,       p.K,
                                                p.N,       p.transpose, p.bias, p.in_sign, p.w_sign, p.b_sign,
                                                p.rshift,  p.res16,  p.relu,   p.in4n,   p.out4n};
  Message m;
  m.what = what;
  m.id = 85;
  m.payload = payload_of(r);
  m.inputs = {{kIn, x}, {kWeight, w}, {kBias, b}};
  m.out = kOut;
  m.want = ref::conv_fix::fc8(p, x, w, bias);
  return m;
}

std::vector<Message> messages() {
  std::vector<Message> m;
  {
    Conv p;
    // Each group has 6 input channels and 10 output channels. The output is 5 x 5: rows (10 + 1 -
    // 3) / 2 + 1 and columns (9 + 3 - 3) / 2 + 1, both truncated.
    p.n = 6, p.ic = 12, p.h = 10, p.w = 9, p.oc = 20, p.kh = p.kw = 3, p.stride_h = p.stride_w = 2;
    p.pad_t = 1, p.pad_b = 0, p.pad_l = 1, p.pad_r = 2, p.bias_mode = 1, p.b_sign = p.in_sign = p.w_sign = true;
    p.rshift = 5, p.groups = 2;
    m.push_back(conv83("83: 3x3 stride 2, two groups, signed bias", p, 1, 0));
  }
  {
    Conv p;
    p.n = 4, p.ic = 3, p.h = 14, p.w = 12, p.oc = 8, p.kh = p.kw = 3, p.stride_h = 1, p.stride_w = 1;
    p.pad_l = p.pad_r = 1, p.w_sign = true, p.bias_mode = 2, p.rshift = 4, p.relu = true, p.upper = 30;
    // Layout 0 with use_3ic 1 sends the records built by weight_records_3ic.
    m.push_back(conv83("83: three-channel form, bias behind the weights, clamped ReLU", p, 0, 1));
  }
  {
    Conv p;
    p.n = 4, p.ic = 7, p.h = 12, p.w = 10, p.oc = 12, p.kh = p.kw = 3, p.pad_t = p.pad_b = p.pad_l = p.pad_r = 1;
    p.bias_mode = 1, p.b_sign = p.in_sign = true, p.rshift = 5;
    // hsecs 2 comes from wino83's fixed counts.
    m.push_back(wino83("83: Winograd, row chunks of 4 (hsecs 2)", p));
  }
  {
    Conv p;
    p.n = 5, p.ic = p.oc = p.groups = 9, p.h = 12, p.w = 11, p.kh = p.kw = 3, p.stride_h = p.stride_w = 2;
    p.pad_t = 1, p.pad_b = 0, p.pad_l = 0, p.pad_r = 1, p.bias_mode = 1, p.b_sign = p.w_sign = true, p.rshift = 3;
    // Both APIs receive one Conv whose ic, oc and groups are all 9.
    m.push_back(depthwise("97: 3x3 stride 2 depthwise", 97, p));
    m.push_back(depthwise("984: the same with 16-bit results", 984, p));
  }
  {
    Conv p;
    p.n = 3, p.ic = 6, p.h = 9, p.w = 15, p.oc = 10, p.kh = p.kw = 3, p.pad_t = p.pad_b = 1, p.pad_l = 1;
    p.pad_r = 2, p.bias_mode = 1, p.b_sign = p.w_sign = p.in_sign = true, p.rshift = 1;
    m.push_back(conv983("983: 16-bit results, 17 columns, three items", p, 1));
  }
  {
    // Pads of 4 over 5 rows in 11 row sections: four see no input row and
    // hold the requantised bias.
    Conv p;
    // Rows 5 + 4 + 4 = 13 give 13 - 3 + 1 = 11 output rows, so hsecs 11 puts one output row in
    // each section.
    p.n = 4, p.ic = 3, p.h = 5, p.w = 5, p.oc = 5, p.kh = p.kw = 3, p.pad_t = p.pad_b = p.pad_l = p.pad_r = 4;
    p.bias_mode = 1, p.b_sign = p.w_sign = p.in_sign = true, p.rshift = 1;
    m.push_back(raw983("983: row sections that see no input row", p, 0, 11));
  }
  {
    Conv p;
    p.n = 3, p.ic = 5, p.h = 6, p.w = 7, p.oc = 6, p.kh = p.kw = 3, p.pad_t = p.pad_b = 1, p.pad_l = 2, p.pad_r = 1;
    // Seven columns with 2 zeros inserted between each pair give 7 + 6*2 = 19. Pads of 2 and 1
    // make 22, and a 3-wide kernel leaves 20 columns, i.e. (20 + 15) / 16 = 2 pieces.
    p.ins_w = 2, p.bias_mode = 2, p.b_sign = p.w_sign = p.in_sign = true, p.rshift = 2;
    m.push_back(raw983("983: two zero columns inserted along the width, 20 columns in two pieces", p, 1, 2));
  }
  {
    Conv p;
    p.n = 4, p.ic = 5, p.h = 9, p.w = 8, p.oc = 70, p.kh = p.kw = 3, p.pad_t = p.pad_b = p.pad_l = p.pad_r = 1;
    // 70 output channels need (70 + 63) / 64 = 2 lane sections, which is the ocsecs passed below.
    p.bias_mode = 2, p.b_sign = p.in_sign = true, p.rshift = 4;
    m.push_back(raw83wino("83: Winograd, bias behind the weights, two output-lane sections", p, 1, 2));
  }
  {
    Conv p;
    p.n = 4, p.ic = 6, p.h = 6, p.w = 5, p.oc = 9, p.kh = p.kw = 3, p.stride_h = p.stride_w = 2;
    p.pad_t = p.pad_b = p.pad_l = p.pad_r = 1, p.bias_mode = 1, p.b_sign = p.w_sign = p.in_sign = true, p.rshift = 3;
    m.push_back(deconv130("130: 3x3 stride 2 deconvolution with output padding", p, 1, 1, 0));
  }
  {
    ref::conv_fix::Fc p;
    // s_inter reaches only the reference fc8. The 85 record built in fc85 has no field for it.
    p.M = 6, p.K = 1100, p.N = 150, p.bias = p.b_sign = p.in_sign = p.w_sign = true, p.rshift = 10, p.s_inter = 2;
    // M = 6 with in4n sends 8 input rows.
    p.in4n = p.out4n = true;
    m.push_back(fc85("85: two K sections, 4N input and output", p));
  }
  {
    ref::conv_fix::Fc p;
    // bias is left unset here, and in_sign is false.
    p.M = 3, p.K = 70, p.N = 40, p.transpose = true, p.w_sign = true, p.rshift = 3, p.res16 = true;
    m.push_back(fc85("85: transposed weights, 16-bit result", p));
  }
  return m;
}

TEST(ConvFixApi, EachIdEndToEnd) {
  const std::vector<Message> ms = messages();
  // The closure runs once for each card the helper provides, with every message in order on that
  // card.
  for_each_api_card([&](host::Card &card) {
    for (const Message &k : ms) {
      SCOPED_TRACE(k.what);
      for (const auto &in : k.inputs) card.write(in.first, in.second.data(), in.second.size());
      // The output is cleared for the expected length only, so stale bytes from a previous message
      // cannot match by chance.
      const std::vector<uint8_t> cleared(k.want.size(), 0);  // the padding rows of 4N results stay 0
      card.write(k.out, cleared.data(), cleared.size());
      // A failed assertion leaves the closure and skips the remaining messages on this card.
      ASSERT_TRUE(AnswerOk(card, card.send(k.id, k.payload)));
      EXPECT_EQ(card.read(k.out, k.want.size()), k.want);
    }
  });
}

// Sends `k` with its output cleared and 64 guard bytes either side of it:
// the answer 0, the reference's values, the guards untouched.
void expect_guarded(host::Card &card, const Message &k) {
  // The sentinel 0xa5 fills 64 bytes before and after the output. Any stray write outside the
  // expected length changes a guard byte.
  constexpr size_t kGuard = 64;
  for (const auto &in : k.inputs) card.write(in.first, in.second.data(), in.second.size());
  std::vector<uint8_t> around(k.want.size() + 2 * kGuard, 0xa5);
  std::fill(around.begin() + kGuard, around.end() - kGuard, 0);  // the padding rows of 4N results stay 0
  // Writing starts 64 bytes below the output address so that the guards and the cleared output go
  // down in one write.
  card.write(k.out - kGuard, around.data(), around.size());
  ASSERT_TRUE(AnswerOk(card, card.send(k.id, k.payload)));
  const std::vector<uint8_t> got = card.read(k.out - kGuard, around.size());
  const std::vector<uint8_t> out(got.begin() + kGuard, got.end() - kGuard);
  // If the two ranges are equal, the reported index is the output's length.
  const auto diff = std::mismatch(out.begin(), out.end(), k.want.begin());
  EXPECT_EQ(out, k.want) << "first difference at byte " << (diff.first - out.begin());
  EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.begin() + kGuard), std::vector<uint8_t>(kGuard, 0xa5));
  EXPECT_EQ(std::vector<uint8_t>(got.end() - kGuard, got.end()), std::vector<uint8_t>(kGuard, 0xa5));
}

// API 983 with column pieces and row sections wholly in the padding (pads 6
// to 15 on every side: each such piece or section holds the requantised
// bias), and with 1 to 15 zero rows inserted between input rows.
std::vector<Message> padding_and_insertion_messages() {
  // All messages share the fixed buffers, so each one overwrites the last.
  std::vector<Message> m;
  // The narrowest input whose last piece starts past its last column.
  const auto last_piece_in_the_pad = [](Conv p) {
    // The search has no upper bound on w; it stops at the first width meeting both tests. last is
    // the first output column of the final 16-column piece. With 17 output columns at stride 1 and
    // pad 6, that piece starts at column 16 and reads from input column 10, which is past a
    // 5-column input.
    for (p.w = 1;; p.w++) {
      const int ow = p.out_w(), last = (ow - 1) / 16 * 16;
      if (ow > 16 && last * p.stride_w - p.pad_l > p.w) return p;
    }
  };
  for (int pad = 6; pad <= 15; pad++) {
    const std::string at = " pads " + std::to_string(pad);
    Conv p;
    // Fields not set here keep Conv's defaults.
    p.n = 4, p.pad_l = p.pad_r = pad, p.bias_mode = 1, p.b_sign = p.in_sign = p.w_sign = true, p.rshift = 1;
    p = last_piece_in_the_pad(p);
    m.push_back(raw983("983: 1x1 kernel, the last piece wholly in the right pad, one slice," + at, p, 0, 1));
    // The same p is widened to a 3x3 kernel over 5 rows. The width is searched again because the
    // kernel changed, and ReLU is on only for even pads.
    p.ic = 2, p.h = 5, p.kh = p.kw = 3, p.pad_t = p.pad_b = pad, p.relu = pad % 2 == 0;
    p = last_piece_in_the_pad(p);
    // hsecs = out_h gives one output row per section, so the top and bottom sections read only
    // padding.
    m.push_back(raw983("983: 3x3 kernel, the last piece in the right pad, a row section each (the top and bottom "
                       "ones in the pads)," + at, p, 1, p.out_h()));
    Conv q;
    // One input column and two rows at stride 2 leave every window overlapping the pads.
    q.n = 4, q.ic = 3, q.h = 2, q.w = 1, q.oc = 5, q.stride_h = q.stride_w = 2, q.pad_t = q.pad_b = pad;
    q.pad_l = q.pad_r = pad, q.bias_mode = 2, q.b_sign = q.w_sign = true, q.rshift = 2;
    m.push_back(raw983("983: one piece, stride 2, windows in every pad," + at, q, 0, q.out_h()));
  }
  {
    // Inserted column 31 of 33 lies between real columns 0, 16 and 32: the
    // second piece (output column 16) reads only inserted zeros.
    Conv p;
    // Only kh is set to 3. The column kernel keeps Conv's default.
    p.n = 4, p.ic = 2, p.h = 3, p.w = 3, p.oc = 3, p.ins_w = 15, p.pad_l = 1, p.stride_w = 2, p.kh = 3;
    p.pad_t = p.pad_b = 7, p.bias_mode = 1, p.b_sign = p.in_sign = true, p.rshift = 1;
    m.push_back(raw983("983: a piece between inserted zeros", p, 0, 3));
  }
  for (int pad = 6; pad <= 15; pad += 3) {
    // Rows a multiple of four: the Winograd command's chunks of four rows.
    Conv p;
    // The row count depends on the pad's parity. hsecs below is out_h() / 4, and integer division
    // would drop any remainder.
    p.n = 4, p.ic = 3, p.h = pad % 2 ? 4 : 2, p.w = 2, p.oc = 5, p.kh = p.kw = 3;
    p.pad_t = p.pad_b = p.pad_l = p.pad_r = pad, p.bias_mode = 1, p.b_sign = p.in_sign = true, p.rshift = 2;
    m.push_back(raw83wino("83: Winograd, row sections in the top and bottom pads, pads " + std::to_string(pad), p,
                          p.out_h() / 4, 1));
  }
  // This gives 15 pads × 2 strides × 2 APIs, i.e. 60 depthwise messages.
  for (int pad = 1; pad <= 15; pad++)
    for (int stride = 1; stride <= 2; stride++) {
      Conv p;
      p.n = 4, p.ic = p.oc = p.groups = 3, p.h = 3, p.w = 2, p.kh = p.kw = 3, p.stride_h = p.stride_w = stride;
      p.pad_t = p.pad_b = p.pad_l = p.pad_r = pad, p.bias_mode = 1, p.b_sign = p.in_sign = true, p.rshift = 2;
      const std::string at = ", pads " + std::to_string(pad) + ", stride " + std::to_string(stride);
      m.push_back(depthwise("97: depthwise" + at, 97, p));
      m.push_back(depthwise("984: depthwise, 16-bit results" + at, 984, p));
    }
  for (int ins = 1; ins <= 15; ins++) {
    Conv p;
    // The parameters cycle with ins. For example, ins = 3 gives n 3, stride_h 1, dh 2, pad_t 3,
    // pad_b 12, bias mode 2, layout 1 and hsecs 4.
    p.n = ins % 3 == 0 ? 3 : 4, p.ic = 3, p.h = 3, p.w = 6, p.oc = 4, p.kh = p.kw = 3, p.ins_h = ins;
    p.stride_h = 1 + ins % 3, p.dh = 1 + ins % 2, p.pad_t = ins % 4, p.pad_b = 15 - ins, p.pad_l = p.pad_r = 1;
    p.bias_mode = 1 + ins % 2, p.b_sign = p.in_sign = p.w_sign = true, p.rshift = 3;
    m.push_back(raw983("983: ins_h " + std::to_string(ins), p, ins % 2, 1 + ins % 4));
  }
  return m;
}

TEST(ConvFixApi, PaddingPiecesAndInsertedRows) {
  const std::vector<Message> ms = padding_and_insertion_messages();
  // Unlike the first test, this one also runs on the eager cards.
  for_eager_and_api_cards([&](host::Card &card) {
    for (const Message &k : ms) {
      SCOPED_TRACE(k.what);
      expect_guarded(card, k);
    }
  });
}

TEST(ConvFixApi, ZeroCountsWrongSizesAndRefusals) {
  // One card serves every send in this test.
  Card card;
  // Zeroed records have every count at zero, and each one must be answered as done.
  const zv_api_conv_forward_parallel_fix8b_t p83 = {};
  const zv_api_depthwise_fix8b_forward_parallel_t p97 = {};
  const zv_api_fc_fix8b_forward_parallel_t p85 = {};
  const zv_api_conv_forward_parallel_fix16b_t p983 = {};
  const zv_api_deconv_fix8b_forward_parallel_t p130 = {};
  // 984 is sent the depthwise record, the same type depthwise() uses for both 97 and 984.
  const std::vector<std::pair<uint32_t, std::vector<uint32_t>>> empty = {
      {83, payload_of(p83)},
      {85, payload_of(p85)},
      {97, payload_of(p97)},
      {130, payload_of(p130)},
      {983, payload_of(p983)},
      {984, payload_of(p97)},
  };
  for (const auto &e : empty) {
    auto r = card.send(e.first, e.second);
    ASSERT_TRUE(AnswerOk(card, r));
    // A single extra word makes the payload the wrong size, which must give result 1009.
    std::vector<uint32_t> longer = e.second;
    longer.push_back(0);
    r = card.send(e.first, longer);
    ASSERT_TRUE(AnswerOk(card, r, 1009u)) << e.first;
  }
  // An output beyond device memory is refused before anything is issued.
  Conv p;
  p.n = 4, p.ic = 4, p.h = p.w = 6, p.oc = 4, p.kh = p.kw = 3;
  zv_api_conv_forward_parallel_fix8b_t far = record83(p, 1, 0);
  // The output address is far past device memory. The remaining fields describe a valid 6 x 6
  // convolution, so only the output bound can refuse it.
  far.output_addr = 0xfffffff000ull;
  auto r = card.send(83, payload_of(far));
  ASSERT_TRUE(AnswerOk(card, r, 1009u));
  // Neither engine's command queue may hold anything after the refusal.
  EXPECT_TRUE(card.chip().engines.gdma.commands().empty());
  EXPECT_TRUE(card.chip().engines.bd.commands().empty());
  // API 983's Winograd form computes nothing: it is refused, not answered as done.
  zv_api_conv_forward_parallel_fix16b_t wino = record983(p, 1);
  // The Winograd form is requested with the 4 x 4 kernel it needs, so the Winograd flag alone
  // causes the refusal.
  wino.use_winograd = 1, wino.kh = wino.kw = 4;
  r = card.send(983, payload_of(wino));
  ASSERT_TRUE(AnswerOk(card, r, 1009u));
  EXPECT_NE(card.console().find("api->use_winograd != 1"), std::string::npos) << card.console();
}

// Refusals that name the parameter, its value and its limit, before any
// command: a row whose one output row's input (the kernel's rows x the row's
// width) passes local memory, the Winograd form's fixed window, fields past
// 12 bits and groups that do not divide the channels. Before, the split's
// refusal said "split != 0" and "none." and the others only their condition.
TEST(ConvFixApi, RefusalsNameTheValueAndTheLimit) {
  // Each row is 4000 columns wide and no pad is set. The expected texts give 4000 - kw + 1 output
  // columns: 3998 for kw 3 and 3961 for kw 40.
  auto tall = [](int h, int kh, int kw) {
    Conv p;
    p.n = 1, p.ic = 1, p.oc = 1, p.h = h, p.w = 4000, p.kh = kh, p.kw = kw;
    return record83(p, 1, 0);
  };
  const std::string split = "nodechip_conv_forward_parallel_fix8b_with_data_split";
  const std::string layer = "nodechip_conv_forward_parallel_fix8b: ";
  Conv p;
  // The 4 x 4 kernel lets the Winograd copy differ only in kh.
  p.n = 4, p.ic = 4, p.oc = 4, p.h = p.w = 6, p.kh = p.kw = 4;
  // Each copy changes one field of an otherwise accepted record, so each refusal comes from that
  // field alone.
  zv_api_conv_forward_parallel_fix8b_t wino = record83(p, 1, 0), pad = record83(p, 1, 0), groups = pad, kh0 = pad;
  wino.use_winograd = 1, wino.kh = 3;
  pad.pad_w_after = 4096;
  groups.groups = 3;
  kh0.kh = 0;
  const std::string handler = "zv_api_conv_forward_parallel_fix8b";
  // Each entry gives a label, the API, the payload, the refusing function, its condition, and the
  // explanation that must name the value and its limit.
  expect_explained_refusals_on_api_cards({
      {"200 x 1 kernel over 200 rows of 4000", 83, payload_of(tall(200, 200, 1)), split, "split != 0",
       layer + "one output row of 4000 columns (kernel 200 x 1) reads 200 input rows x 4000 columns: 6619136 "
               "bytes a lane with its weights and outputs, past local memory's 524288"},
      {"64 x 3 kernel over 64 rows of 4000", 83, payload_of(tall(64, 64, 3)), split, "split != 0",
       layer + "one output row of 3998 columns (kernel 64 x 3) reads 64 input rows x 4000 columns: 2293760 "
               "bytes a lane with its weights and outputs, past local memory's 524288"},
      {"40 x 40 kernel over 40 rows of 4000", 83, payload_of(tall(40, 40, 40)), split, "split != 0",
       layer + "one output row of 3961 columns (kernel 40 x 40) reads 40 input rows x 4000 columns: 1507328 "
               "bytes a lane with its weights and outputs, past local memory's 524288"},
      {"Winograd with a 3 x 3 kernel", 83, payload_of(wino), handler, "api->kh == 4",
       "kh = 3, must be 4 in the Winograd form"},
      {"a right pad of 4096", 83, payload_of(pad), handler,
       "rec.ins_h >= 0 && rec.ins_w >= 0 && rec.ins_h < 4096 && rec.ins_w < 4096 && rec.pad_h >= 0 && "
       "rec.pad_h_after >= 0 && rec.pad_w >= 0 && rec.pad_w_after >= 0 && rec.pad_h < 4096 && rec.pad_h_after < "
       "4096 && rec.pad_w < 4096 && rec.pad_w_after < 4096 && rec.kh < 4096 && rec.kw < 4096 && rec.dh < 4096 && "
       "rec.dw < 4096",
       "pad_w_after = 4096, must be 0..4095"},
      {"3 groups of 4 channels", 83, payload_of(groups), handler,
       "rec.input_c % rec.groups == 0 && rec.output_c % rec.groups == 0",
       "groups = 3, must divide input_c = 4 and output_c = 4"},
      {"a kernel of no rows", 83, payload_of(kh0), handler, "(rec.kh) > 0", "kh = 0, must be at least 1"},
  });
}

}  // namespace
}  // namespace zv::test
