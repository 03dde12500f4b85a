// The layers that cut rows or columns into pieces, end to end through the
// host driver: every output is computed whatever piece it falls in (a piece
// wholly in a pad included, and the last piece's far pad only as far as its
// windows reach, at every stride 1 to 15). Each row answers 0 with the values
// of the same layer on an input the test pads itself (the pads moved into
// the input, zero; float within 1e-4 of the largest value, fixed point
// exact) and, where tests/ref has it, the plain reference's; the 64 bytes
// either side of the output are left as they were. Rows run on the eager
// card, three deferred seeds with the race checker and the ARM image.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "api_checks.h"
#include "card.h"
#include "fw_test.h"
#include "layers/conv/conv.h"
#include "layers/conv/conv3d.h"
#include "layers/conv/conv_fix16b.h"
#include "layers/conv/conv_fix8b.h"
#include "layers/conv/deconv.h"
#include "layers/conv/deconv_fix8b.h"
#include "layers/conv/depthwise.h"
#include "layers/conv/depthwise_fix.h"
#include "layers/pool/pooling.h"
#include "layers/pool/pooling_fix8b.h"
#include "ref/conv_fix_ref.h"
#include "ref/conv_ref.h"
#include "ref/deconv_ref.h"
#include "ref/pool_ref.h"

namespace zv::test {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint64_t kIn = 0x110000000ull;
constexpr uint64_t kOut = 0x118000000ull;
constexpr uint64_t kW = 0x120000000ull;
constexpr uint64_t kBias = 0x121000000ull;
constexpr size_t kSide = 64;  // guard bytes before and after the output
constexpr uint8_t kGuard = 0xa5;

// The window of a row: input extents, kernel, pads and strides.
struct Geo {
  int h = 1, w = 1, kh = 1, kw = 1, pt = 0, pb = 0, pl = 0, pr = 0, sh = 1, sw = 1;
  int oh() const { return (h + pt + pb - kh) / sh + 1; }
  int ow() const { return (w + pl + pr - kw) / sw + 1; }
  // The same window over the input padded by the test.
  Geo padded() const {
    Geo g = *this;
    g.h = h + pt + pb, g.w = w + pl + pr, g.pt = g.pb = g.pl = g.pr = 0;
    return g;
  }
};

// A request and how to check it: its input (32-bit words, planes of h x w),
// weights and biases; the same layer's request on the input the test pads
// (`padded`, empty for layers whose pads do not mean zeros); the plain
// reference's output where the row has one.
struct Row {
  std::string what;
  uint32_t id;
  std::vector<uint32_t> payload, padded;
  Geo geo;
  int planes = 1;  // planes of 32-bit words in the input (items or 4N groups x channels x frames)
  bool is_float = true;
  size_t out_bytes = 0;
  Bytes input = {}, weights = {}, bias = {};
  Bytes want = {};  // the plain reference's output
};

float small(size_t i, unsigned seed, int span) {
  return float(int((i * 2654435761u + seed * 40503u) % unsigned(2 * span + 1)) - span);
}
Bytes floats_bytes(const std::vector<float> &f) {
  Bytes b(f.size() * 4);
  std::memcpy(b.data(), f.data(), b.size());
  return b;
}
std::vector<float> bytes_floats(const Bytes &b) {
  std::vector<float> f(b.size() / 4);
  std::memcpy(f.data(), b.data(), f.size() * 4);
  return f;
}
Bytes doubles_bytes(const std::vector<double> &d) { return floats_bytes(std::vector<float>(d.begin(), d.end())); }

// The planes of h x w words, each padded with zero words: pt rows above, pb
// below, pl columns left, pr right.
Bytes pad_words(const Bytes &in, int planes, const Geo &g) {
  const Geo p = g.padded();
  Bytes out(size_t(planes) * p.h * p.w * 4, 0);
  for (int k = 0; k < planes; k++)
    for (int y = 0; y < g.h; y++)
      std::memcpy(&out[((size_t(k) * p.h + y + g.pt) * p.w + g.pl) * 4], &in[((size_t(k) * g.h + y) * g.w) * 4],
                  size_t(g.w) * 4);
  return out;
}

// Operands of a row: small integers as floats (exact sums), or bytes.
void float_operands(Row &r, size_t in_words, size_t weights, size_t bias) {
  std::vector<float> in(in_words), w(weights), b(bias);
  for (size_t i = 0; i < in.size(); i++) in[i] = small(i, 1, 3);
  for (size_t i = 0; i < w.size(); i++) w[i] = small(i, 2, 2);
  for (size_t i = 0; i < b.size(); i++) b[i] = small(i, 3, 7) + 0.5f;
  r.input = floats_bytes(in), r.weights = floats_bytes(w), r.bias = floats_bytes(b);
}
void byte_operands(Row &r, size_t in_words, size_t weights, size_t bias_halves) {
  r.is_float = false;
  r.input.resize(in_words * 4), r.weights.resize(weights), r.bias.resize(bias_halves * 2);
  for (size_t i = 0; i < r.input.size(); i++) r.input[i] = uint8_t(i * 73 + (i >> 5) * 13 + 1);
  for (size_t i = 0; i < r.weights.size(); i++) r.weights[i] = uint8_t(int(i * 29 % 15) - 7);
  for (size_t i = 0; i < r.bias.size(); i += 2) r.bias[i] = uint8_t(i * 37), r.bias[i + 1] = uint8_t(int(i % 5) - 2);
}

// ---- The layers' requests ----

// API 49 (direct, grouped: groups > 1, Winograd: `winograd` with its 3 x 3
// window), one item of 2 channels a group.
std::vector<uint32_t> api49(const Geo &g, int groups, int hsecs, bool winograd) {
  zv_api_conv_forward_parallel_t r = {};
  r.input_addr = kIn, r.output_addr = kOut, r.weight_addr = kW, r.bias_addr = kBias;
  r.input_n = 1, r.input_c = 2 * groups, r.input_h = g.h, r.input_w = g.w, r.groups = groups;
  r.output_c = 2 * groups, r.kh = winograd ? 4 : g.kh, r.kw = winograd ? 4 : g.kw, r.dh = r.dw = 1;
  r.pad_h_t = g.pt, r.pad_h_b = g.pb, r.pad_w_l = g.pl, r.pad_w_r = g.pr, r.stride_h = g.sh, r.stride_w = g.sw;
  r.using_bias = 1, r.use_winograd = winograd ? 1 : 0, r.hsecs = hsecs, r.nsecs = r.icsecs = r.ocsecs = 1;
  return payload_of(r);
}
Row row49(const std::string &what, const Geo &g, int groups = 1, int hsecs = 1, bool winograd = false) {
  Row r{what, 49, api49(g, groups, hsecs, winograd), api49(g.padded(), groups, hsecs, winograd), g, 2 * groups};
  r.out_bytes = size_t(2 * groups) * g.oh() * g.ow() * 4;
  float_operands(r, size_t(2 * groups) * g.h * g.w, winograd ? 2 * 2 * 16 * size_t(groups) : 8 * size_t(groups) * g.kh * g.kw,
                 2 * size_t(groups));
  return r;
}

// The fields APIs 83 and 983 name alike: operands, 2 channels in and out,
// the window of g with a kh x kw kernel, signed data, a right shift of 3,
// one section of each kind.
template <class Record>
void fix_conv_record(Record &r, const Geo &g, int items, int kh, int kw) {
  r.input_addr = kIn, r.output_addr = kOut, r.weight_addr = kW, r.bias_addr = kBias;
  r.input_n = items, r.input_c = 2, r.input_h = g.h, r.input_w = g.w, r.groups = 1, r.output_c = 2;
  r.kh = kh, r.kw = kw, r.dh = r.dw = 1, r.pad_h = g.pt, r.pad_h_after = g.pb, r.pad_w = g.pl;
  r.pad_w_after = g.pr, r.stride_h = g.sh, r.stride_w = g.sw, r.using_bias = 1, r.rshift = 3;
  r.opd0_sign = r.opd1_sign = r.opd2_sign = 1, r.hsecs = r.nsecs = r.icsecs = r.ocsecs = 1;
}

// API 83 (plain or Winograd): one 4N group.
std::vector<uint32_t> api83(const Geo &g, bool winograd, int hsecs) {
  zv_api_conv_forward_parallel_fix8b_t r = {};
  fix_conv_record(r, g, 4, winograd ? 4 : g.kh, winograd ? 4 : g.kw);
  r.use_winograd = winograd ? 1 : 0, r.hsecs = hsecs;
  return payload_of(r);
}
Row row83(const std::string &what, const Geo &g, bool winograd = false, int hsecs = 1) {
  Row r{what, 83, api83(g, winograd, hsecs), api83(g.padded(), winograd, hsecs), g, 2};
  r.out_bytes = size_t(2) * g.oh() * g.ow() * 4;
  byte_operands(r, size_t(2) * g.h * g.w, 4096, 2);
  return r;
}

// API 983: two items (one 2N block of 16-bit results), columns in sections
// of 16, rows in sections of at most 500 (the outputs of a section take 256
// bytes a row in each of two buffers).
std::vector<uint32_t> api983(const Geo &g) {
  zv_api_conv_forward_parallel_fix16b_t r = {};
  fix_conv_record(r, g, 2, g.kh, g.kw);
  r.wsecs = (g.ow() + 15) / 16, r.hsecs = (g.oh() + 499) / 500;
  return payload_of(r);
}
Row row983(const std::string &what, const Geo &g) {
  Row r{what, 983, api983(g), api983(g.padded()), g, 2};
  r.out_bytes = size_t(2) * g.oh() * g.ow() * 4;
  byte_operands(r, size_t(2) * g.h * g.w, 4096, 2);
  return r;
}

// The fields the depthwise records (97, 984, 152) name alike: operands, 2
// channels, the window of g.
template <class Record>
void dw_record(Record &r, const Geo &g, int items) {
  r.input_addr = kIn, r.output_addr = kOut, r.weight_addr = kW, r.bias_addr = kBias;
  r.input_n = items, r.input_c = 2, r.input_h = g.h, r.input_w = g.w, r.kh = g.kh, r.kw = g.kw;
  r.pad_h_t = g.pt, r.pad_h_b = g.pb, r.pad_w_l = g.pl, r.pad_w_r = g.pr, r.stride_h = g.sh, r.stride_w = g.sw;
  r.using_bias = 1;
}

// APIs 97 and 984: one 4N group, signed data, a right shift of 3.
std::vector<uint32_t> api_dw_fix(const Geo &g) {
  zv_api_depthwise_fix8b_forward_parallel_t r = {};
  dw_record(r, g, 4);
  r.rshift = 3, r.opd0_sign = r.opd1_sign = r.opd2_sign = 1;
  return payload_of(r);
}
Row row_dw_fix(const std::string &what, const Geo &g, bool sixteen) {
  Row r{what, sixteen ? 984u : 97u, api_dw_fix(g), api_dw_fix(g.padded()), g, 2};
  r.out_bytes = size_t(sixteen ? 2 : 1) * 2 * g.oh() * g.ow() * 4;
  byte_operands(r, size_t(2) * g.h * g.w, size_t(2) * g.kh * g.kw, 2);
  return r;
}

// API 152: one item.
std::vector<uint32_t> api152(const Geo &g) {
  zv_api_depthwise_forward_t r = {};
  dw_record(r, g, 1);
  return payload_of(r);
}
Row row152(const std::string &what, const Geo &g) {
  Row r{what, 152, api152(g), api152(g.padded()), g, 2};
  r.out_bytes = size_t(2) * g.oh() * g.ow() * 4;
  float_operands(r, size_t(2) * g.h * g.w, size_t(2) * g.kh * g.kw, 2);
  return r;
}

// API 182: one item of 2 channels, one frame.
std::vector<uint32_t> api182(const Geo &g) {
  zv_api_conv3d_parallel_t r = {};
  r.input_addr = kIn, r.output_addr = kOut, r.weight_addr = kW, r.bias_addr = kBias;
  r.input_n = 1, r.input_c = 2, r.input_t = 1, r.input_h = g.h, r.input_w = g.w, r.groups = 1, r.output_c = 2;
  r.kt = 1, r.kh = g.kh, r.kw = g.kw, r.dt = r.dh = r.dw = 1, r.pad_h_t = g.pt, r.pad_h_b = g.pb;
  r.pad_w_l = g.pl, r.pad_w_r = g.pr, r.stride_t = 1, r.stride_h = g.sh, r.stride_w = g.sw, r.using_bias = 1;
  return payload_of(r);
}
Row row182(const std::string &what, const Geo &g) {
  Row r{what, 182, api182(g), api182(g.padded()), g, 2};
  r.out_bytes = size_t(2) * g.oh() * g.ow() * 4;
  float_operands(r, size_t(2) * g.h * g.w, size_t(2) * 2 * g.kh * g.kw, 2);
  return r;
}

// APIs 52 and 88: max pooling of one item (4N group) of 2 channels against
// the plain reference (a pooling's pads are not zeros).
Row row52(const std::string &what, const Geo &g) {
  zv_api_pooling_forward_parallel_t r = {};
  r.input_addr = kIn, r.output_addr = kOut, r.input_n = 1, r.input_c = 2, r.input_h = g.h, r.input_w = g.w;
  r.output_h = g.oh(), r.output_w = g.ow(), r.kh = g.kh, r.kw = g.kw, r.pad_h_t = g.pt, r.pad_h_b = g.pb;
  r.pad_w_l = g.pl, r.pad_w_r = g.pr, r.stride_h = g.sh, r.stride_w = g.sw, r.is_avg_pooling = 0;
  r.nc_slice = 64, r.oh_slice = g.oh() * g.sh, r.lmem_scale = 0.5f;
  Row row{what, 52, payload_of(r), {}, g, 2};
  row.out_bytes = size_t(2) * g.oh() * g.ow() * 4;
  float_operands(row, size_t(2) * g.h * g.w, 0, 0);
  ref::conv::T4 in(1, 2, g.h, g.w);
  const std::vector<float> f = bytes_floats(row.input);
  in.v.assign(f.begin(), f.end());
  ref::pool::Pool2d p;
  p.kh = g.kh, p.kw = g.kw, p.pad_t = g.pt, p.pad_b = g.pb, p.pad_l = g.pl, p.pad_r = g.pr, p.stride_h = g.sh;
  p.stride_w = g.sw, p.avg = false;
  row.want = doubles_bytes(ref::pool::pool2d(in, p, g.oh(), g.ow()).v);
  return row;
}
Row row88(const std::string &what, const Geo &g) {
  zv_api_pooling_fix8b_forward_parallel_t r = {};
  r.input_addr = kIn, r.output_addr = kOut, r.input_n = 4, r.input_c = 2, r.input_h = g.h, r.input_w = g.w;
  r.kh = g.kh, r.kw = g.kw, r.pad_h_t = g.pt, r.pad_h_b = g.pb, r.pad_w_l = g.pl, r.pad_w_r = g.pr;
  r.stride_h = g.sh, r.stride_w = g.sw, r.opd0_sign = r.output_sign = 1;
  // API 88 rounds its extents up.
  const int oh = ref::pool::pool_extent(g.h, g.kh, g.pt, g.pb, g.sh, true);
  const int ow = ref::pool::pool_extent(g.w, g.kw, g.pl, g.pr, g.sw, true);
  r.nc_slice = 64, r.oh_slice = oh * g.sh, r.lmem_scale = 0.5f;
  Row row{what, 88, payload_of(r), {}, g, 2};
  row.out_bytes = size_t(2) * oh * ow * 4;
  byte_operands(row, size_t(2) * g.h * g.w, 0, 0);
  ref::pool::PoolFix8b p;
  p.kh = g.kh, p.kw = g.kw, p.pad_t = g.pt, p.pad_b = g.pb, p.pad_l = g.pl, p.pad_r = g.pr, p.stride_h = g.sh;
  p.stride_w = g.sw, p.avg = false, p.in_sign = p.out_sign = true;
  row.want = ref::pool::pool_fix8b(row.input, 1, 2, g.h, g.w, p, oh, ow);
  return row;
}

// API 50: a deconvolution of one item, 2 channels, 1 x kw kernel along the
// cut columns, `extra` output columns past the last window's (the padding's
// value: the bias, added to the output's values with `add`), against the
// plain reference and the same layer on the input the test pads with as many
// zero columns as bring the last window to the output's end.
std::vector<uint32_t> api50(int w, int kw, int stride, int out_w, bool add) {
  zv_api_deconv_forward_parallel_t r = {};
  r.input_addr = kIn, r.weight_addr = kW, r.bias_addr = kBias, r.output_addr = kOut;
  r.input_n = 1, r.input_c = 2, r.input_h = 2, r.input_w = w, r.groups = 1, r.output_c = 2, r.output_h = 2;
  r.output_w = out_w, r.kh = 1, r.kw = kw, r.dh = r.dw = 1, r.stride_h = 1, r.stride_w = stride, r.using_bias = 1;
  r.result_add = add ? 1 : 0, r.icsecs = r.ocsecs = r.nsecs = r.hsecs = 1, r.weight_layout = 1;
  return payload_of(r);
}
Row row50(const std::string &what, int w, int kw, int stride, int extra, bool add = false) {
  const int ic = 2, oc = 2, h = 2, out_w = (w - 1) * stride + kw + extra;
  const int zeros = (extra + stride - 1) / stride;  // the last window of the padded input reaches the end
  Geo g;
  g.h = h, g.w = w, g.pr = zeros;
  Row row{what, 50, api50(w, kw, stride, out_w, add), zeros ? api50(w + zeros, kw, stride, out_w, add)
                                                             : std::vector<uint32_t>{}, g, ic};
  row.out_bytes = size_t(oc) * h * out_w * 4;
  // Layout 1: per output channel, its input channels' kernels.
  float_operands(row, size_t(ic) * h * w, size_t(oc) * ic * kw, oc);
  if (add) return row;  // the output's values before it are the guard's
  ref::conv::T4 in(1, ic, h, w), wt(oc, ic, 1, kw);
  const std::vector<float> f = bytes_floats(row.input), k = bytes_floats(row.weights), b = bytes_floats(row.bias);
  in.v.assign(f.begin(), f.end()), wt.v.assign(k.begin(), k.end());
  ref::deconv::Params p;
  p.kh = 1, p.kw = kw, p.stride_w = stride, p.out_pad_w = extra;
  row.want = doubles_bytes(ref::deconv::deconvolution(in, wt, std::vector<double>(b.begin(), b.end()), p).v);
  return row;
}

// API 130: an 8-bit deconvolution of one 4N group, 2 channels, 1 x kw
// kernel, pad 0, output padding out_pad columns (the padding's value: the
// bias shifted), against the 8-bit reference and the same layer on the input
// the test pads with out_pad / stride zero columns (the output padding less
// them).
std::vector<uint32_t> api130(int w, int kw, int stride, int out_pad) {
  zv_api_deconv_fix8b_forward_parallel_t r = {};
  r.input_addr = kIn, r.output_addr = kOut, r.weight_addr = kW, r.bias_addr = kBias;
  r.input_n = 4, r.input_c = 2, r.input_h = 2, r.input_w = w, r.output_c = 2, r.groups = 1;
  r.kh = 1, r.kw = kw, r.dh = r.dw = 1, r.stride_h = 1, r.stride_w = stride, r.output_pad_w = out_pad;
  r.using_bias = 1, r.rshift = 3, r.opd0_sign = r.opd1_sign = r.opd2_sign = 1;
  return payload_of(r);
}
Row row130(const std::string &what, int w, int kw, int stride, int out_pad) {
  const int zeros = out_pad / stride;
  Geo g;
  g.h = 2, g.w = w, g.pr = zeros;
  Row row{what, 130, api130(w, kw, stride, out_pad), api130(w + zeros, kw, stride, out_pad - zeros * stride), g, 2};
  ref::conv_fix::Conv p;
  p.n = 4, p.ic = p.oc = 2, p.h = 2, p.w = w, p.kw = kw, p.stride_w = stride;
  p.bias_mode = 1, p.rshift = 3, p.in_sign = p.w_sign = p.b_sign = true;
  byte_operands(row, size_t(2) * 2 * w, size_t(2) * 2 * kw, 2);  // weights [ic][oc][kh][kw]
  std::vector<uint16_t> bias(2);
  std::memcpy(bias.data(), row.bias.data(), 4);
  row.want = ref::conv_fix::deconv8(p, 0, out_pad, row.input, row.weights, bias);
  row.out_bytes = row.want.size();
  return row;
}

// The float convolution's plain reference (tests/ref) of a row of API 49.
void want49(Row &r, int groups) {
  const Geo &g = r.geo;
  const int c = 2 * groups, icg = 2;
  ref::conv::T4 in(1, c, g.h, g.w), wt(c, icg, g.kh, g.kw);
  const std::vector<float> f = bytes_floats(r.input), k = bytes_floats(r.weights), b = bytes_floats(r.bias);
  in.v.assign(f.begin(), f.end());
  // Layout 0: per output channel, its group's (even) input channels of kh x kw taps.
  wt.v.assign(k.begin(), k.begin() + wt.v.size());
  ref::conv::Window win;
  win.kh = g.kh, win.kw = g.kw, win.pad_t = g.pt, win.pad_b = g.pb, win.pad_l = g.pl, win.pad_r = g.pr;
  win.stride_h = g.sh, win.stride_w = g.sw;
  r.want = doubles_bytes(ref::conv::convolution(in, wt, std::vector<double>(b.begin(), b.end()), groups, win).v);
}

// The 8-bit (or, `sixteen`, the 16-bit) reference of a row of API 83 or
// 983: its weights replaced by the records of plain weights the reference
// reads too.
void want_fix(Row &r, int items, bool sixteen) {
  const Geo &g = r.geo;
  ref::conv_fix::Conv p;
  p.n = items, p.ic = p.oc = 2, p.h = g.h, p.w = g.w, p.kh = g.kh, p.kw = g.kw;
  p.pad_t = g.pt, p.pad_b = g.pb, p.pad_l = g.pl, p.pad_r = g.pr, p.stride_h = g.sh, p.stride_w = g.sw;
  p.bias_mode = 1, p.rshift = 3, p.in_sign = p.w_sign = p.b_sign = true;
  Bytes wt(size_t(2) * 2 * g.kh * g.kw);
  for (size_t i = 0; i < wt.size(); i++) wt[i] = uint8_t(int(i * 29 % 15) - 7);
  std::vector<uint16_t> bias(2);
  std::memcpy(bias.data(), r.bias.data(), 4);
  r.weights = ref::conv_fix::weight_records(p, wt, bias, 0);
  r.want = sixteen ? ref::conv_fix::conv16(p, r.input, wt, bias) : ref::conv_fix::conv8(p, r.input, wt, bias);
}

// ---- The check ----

// `got` against `want`: float within 1e-4 of the largest value, else exact.
::testing::AssertionResult same_values(const Bytes &got, const Bytes &want, bool is_float, const char *against) {
  if (got.size() != want.size()) return ::testing::AssertionFailure() << against << ": sizes differ";
  if (!is_float) {
    const auto m = std::mismatch(got.begin(), got.end(), want.begin());
    if (m.first == got.end()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << against << ": first wrong byte " << (m.first - got.begin()) << " of "
                                         << got.size();
  }
  const std::vector<float> g = bytes_floats(got), w = bytes_floats(want);
  float most = 0;
  for (float v : w) most = std::max(most, std::fabs(v));
  for (size_t i = 0; i < w.size(); i++)
    if (!(std::fabs(g[i] - w[i]) <= 1e-4f * std::max(most, 1.0f)))
      return ::testing::AssertionFailure() << against << ": element " << i << " is " << g[i] << ", want " << w[i];
  return ::testing::AssertionSuccess();
}

// Sends `payload` with `input` at kIn and the guard around the output;
// returns the output (empty, with a failure, when the answer or the guard
// is wrong).
Bytes answered(host::Card &card, const Row &k, const std::vector<uint32_t> &payload, const Bytes &input) {
  card.write(kIn, input.data(), input.size());
  const Bytes pattern(k.out_bytes + 2 * kSide, kGuard);
  card.write(kOut - kSide, pattern.data(), pattern.size());
  const ::testing::AssertionResult ok = AnswerOk(card, card.send(k.id, payload));
  EXPECT_TRUE(ok);
  if (!ok) return {};
  const Bytes area = card.read(kOut - kSide, pattern.size());
  const bool before = std::all_of(area.begin(), area.begin() + kSide, [](uint8_t v) { return v == kGuard; });
  const bool after = std::all_of(area.end() - kSide, area.end(), [](uint8_t v) { return v == kGuard; });
  EXPECT_TRUE(before) << "written in the 64 bytes before the output";
  EXPECT_TRUE(after) << "written in the 64 bytes after the output";
  if (!before || !after) return {};
  return Bytes(area.begin() + kSide, area.end() - kSide);
}

void check_row(host::Card &card, const Row &k) {
  SCOPED_TRACE(k.what);
  if (!k.weights.empty()) card.write(kW, k.weights.data(), k.weights.size());
  if (!k.bias.empty()) card.write(kBias, k.bias.data(), k.bias.size());
  Bytes same;
  if (!k.padded.empty()) {
    same = answered(card, k, k.padded, pad_words(k.input, k.planes, k.geo));
    if (same.empty()) return;
  }
  const Bytes got = answered(card, k, k.payload, k.input);
  if (got.empty()) return;
  if (!k.padded.empty()) {
    EXPECT_TRUE(same_values(got, same, k.is_float, "the same layer on the padded input"));
  }
  if (!k.want.empty()) {
    EXPECT_TRUE(same_values(got, k.want, k.is_float, "the plain reference"));
  }
}

// Every row on every card: the eager card, three deferred seeds with the
// race checker, the ARM image.
void run_on_every_card(const std::vector<Row> &rows) {
  for_eager_and_api_cards([&](host::Card &card) {
    for (const Row &k : rows) check_row(card, k);
  });
}

// Each row on one card in turn, the rows together on every card.
void run_across_cards(const std::vector<Row> &rows) {
  for (size_t i = 0; i < rows.size(); i++) for_the_rows_card(i, [&](host::Card &card) { check_row(card, rows[i]); });
}

// ---- Shapes that force the pieces ----

// A window of k taps along an axis of `limit` padded inputs (a command's)
// at stride s: one output more than a command holds, the last wholly in the
// far pad. Returns the input extent; *pad the far pad.
int last_piece_in_pad(int limit, int k, int s, int *pad) {
  const int most = (limit - k) / s + 1;  // windows one command holds
  *pad = k + std::min(s - 1, 15 - k);     // the last window starts at the input's end
  return most * s;
}
// The input extent at which the last window at stride s reaches the whole
// far pad, with the padded extent (near + input + far) past the command's.
int end_pad_reached(int limit, int k, int s, int near, int far) {
  const int n = limit + 1 - near - far + s - 1;
  return n - (n + near + far - k) % s;
}

std::string at(const std::string &what, int s) { return what + ", stride " + std::to_string(s); }

Geo cols(int h, int w, int kw, int pl, int pr, int sw) {
  Geo g;
  g.h = h, g.w = w, g.kh = 1, g.kw = kw, g.pl = pl, g.pr = pr, g.sw = sw;
  return g;
}
Geo rows(int h, int w, int kh, int pt, int pb, int sh) {
  Geo g;
  g.h = h, g.w = w, g.kh = kh, g.kw = 1, g.pt = pt, g.pb = pb, g.sh = sh;
  return g;
}

// ---- API 49 direct: items 1 and 2 ----

// The float direct and grouped convolution past one command's 2047 padded
// rows or columns: the pieces wholly in the bottom or right pad (1009 after
// GDMA commands before: an input extent of -1), and the last piece's far
// pad past its 4-bit field at strides above 1 (16, 17, 27 before).
TEST(ConvPiecesApi, FloatDirectPiecesInThePadsEndToEnd) {
  std::vector<Row> rs;
  rs.push_back(row49("1 x 2046, 1x1 kernel, right pad 2: the last column piece wholly in the pad", cols(1, 2046, 1, 0, 2, 1)));
  rs.push_back(row49("2040 x 1, bottom pad 15: the last row piece wholly in the pad", rows(2040, 1, 1, 0, 15, 1)));
  rs.push_back(row49("6135 x 1, bottom pad 15, three row sections: the last section's last piece in the pad",
                     rows(6135, 1, 1, 0, 15, 1), 1, 3));
  rs.push_back(row49("1 x 2040, 1x3 kernel, right pad 15, stride 2: the last piece's far pad 15",
                     cols(1, 2040, 3, 0, 15, 2)));
  rs.push_back(row49("2060 x 1, 3x1 kernel, pads 15 and 15, stride 15: the last piece's far pad 13",
                     rows(2060, 1, 3, 15, 15, 15)));
  rs.push_back(row49("grouped, 2 x 2040, 1x3 kernel, pads 15 and 15, stride 3", cols(2, 2040, 3, 15, 15, 3), 2));
  rs.push_back(row49("grouped, 2033 x 2, 3x1 kernel, top and bottom pads 15, stride 2: the last piece's far pad 15",
                     rows(2033, 2, 3, 15, 15, 2), 2));
  for (Row &r : rs) want49(r, r.planes / 2);
  run_on_every_card(rs);
}

// The same at every stride: at stride 1 the last piece wholly in the far
// pad, at strides 2 to 15 the far pad of 15 reached by the last window;
// columns and rows.
TEST(ConvPiecesApi, FloatDirectEndPadsAtEveryStrideEndToEnd) {
  std::vector<Row> rs;
  rs.push_back(row49(at("columns, 1 x 2045, right pad 3: the last piece wholly in the pad", 1), cols(1, 2045, 1, 0, 3, 1)));
  rs.push_back(row49(at("rows, 2045 x 1, bottom pad 3: the last piece wholly in the pad", 1), rows(2045, 1, 1, 0, 3, 1)));
  for (int s = 2; s <= 15; s++) {
    rs.push_back(row49(at("columns: the right pad of 15 reached", s),
                       cols(1, end_pad_reached(2047, 3, s, 0, 15), 3, 0, 15, s)));
    rs.push_back(row49(at("rows: the bottom pad of 15 reached", s),
                       rows(end_pad_reached(2047, 3, s, 15, 15), 1, 3, 15, 15, s)));
  }
  for (Row &r : rs) want49(r, 1);
  run_on_every_card(rs);
}

// ---- API 97: rows past the pooling command's width fields ----

// The 8-bit reference of a row of API 97 (depthwise: a group a channel).
void want97(Row &r) {
  const Geo &g = r.geo;
  ref::conv_fix::Conv p;
  p.n = 4, p.ic = p.oc = p.groups = 2, p.h = g.h, p.w = g.w, p.kh = g.kh, p.kw = g.kw;
  p.pad_t = g.pt, p.pad_b = g.pb, p.pad_l = g.pl, p.pad_r = g.pr, p.stride_h = g.sh, p.stride_w = g.sw;
  p.bias_mode = 1, p.rshift = 3, p.in_sign = p.w_sign = p.b_sign = true;
  std::vector<uint16_t> bias(r.bias.size() / 2);
  std::memcpy(bias.data(), r.bias.data(), r.bias.size());
  r.want = ref::conv_fix::conv8(p, r.input, r.weights, bias);
}

// A padded row (or output) of 4096 columns or more: refused by the pooling
// command after three GDMA loads before; computed in column pieces, as API
// 984 computes it in strips, equal to the 8-bit reference, at strides 1, 2
// and 15, and with pads beyond the command's field (zeros in local memory)
// that hold whole pieces.
TEST(ConvPiecesApi, EightBitDepthwiseWideRowsEndToEnd) {
  std::vector<Row> rs;
  for (int s : {1, 2, 15}) {
    // One output column more than the command's 4095, right pad 15.
    const int w = 4095 * s + 3 - 15 - 15;
    rs.push_back(row_dw_fix(at("3x3 kernel, 2 x " + std::to_string(w) + ", pads 15: 4096 output columns", s),
                            [&] { Geo g = cols(2, w, 3, 15, 15, s); g.kh = 3, g.pt = g.pb = 1; return g; }(), false));
  }
  for (int s : {1, 4}) {
    Geo g = cols(5, 6, 3, 3000, 3000, s);
    g.kh = 3, g.pt = g.pb = 40, g.sh = s;
    rs.push_back(row_dw_fix(at("3x3 kernel, 5 x 6, pads 40 and 3000: pieces wholly in the left and right pads", s), g,
                            false));
  }
  for (Row &r : rs) want97(r);
  run_on_every_card(rs);
}

// ---- The class: every layer that cuts pieces ----

// Each layer's piece path with pieces wholly in each pad (top, bottom,
// left, right, where the layer takes such a pad) and the last piece's far
// pad at strides 1 to 15 (a few strides where the layer's row of cases is
// long): the float direct, grouped and Winograd convolution (49), the 8-bit
// convolution and its Winograd form (83), the 16-bit one (983), the 8-bit
// and 16-bit depthwise (97, 984), the float depthwise (152), the 3-D
// convolution (182), pooling (52, 88) and deconvolution (50).
std::vector<Row> class_rows() {
  std::vector<Row> rs;
  const int some[] = {1, 2, 3, 7, 8, 15};
  for (int s : some) {
    int pad;
    // Float commands take 2047 padded columns (rows).
    int n = last_piece_in_pad(2047, 3, s, &pad);
    rs.push_back(row49(at("49 grouped, columns: the last piece wholly in the right pad", s), cols(2, n, 3, 0, pad, s), 2));
    rs.push_back(row49(at("49 grouped, rows: the last piece wholly in the bottom pad", s), rows(n, 2, 3, 0, pad, s), 2));
    rs.push_back(row152(at("152, columns: the last piece wholly in the right pad", s), cols(2, n, 3, 0, pad, s)));
    rs.push_back(row152(at("152, columns: the right pad of 15 reached", s), cols(2, end_pad_reached(2047, 3, s, 15, 15), 3, 15, 15, s)));
    rs.push_back(row182(at("182, rows: the bottom pad of 15 reached", s), rows(end_pad_reached(2047, 3, s, 15, 15), 2, 3, 15, 15, s)));
    rs.push_back(row52(at("52, columns: the right pad of 15 reached", s), cols(2, end_pad_reached(2047, 3, s, 15, 15), 3, 15, 15, s)));
    // 8-bit commands take 4095 padded columns.
    n = last_piece_in_pad(4095, 3, s, &pad);
    rs.push_back(row83(at("83, columns: the last piece near the right pad", s), cols(2, n, 3, 0, pad, s)));
    rs.push_back(row83(at("83, columns: the right pad of 15 reached", s), cols(2, end_pad_reached(4095, 3, s, 15, 15), 3, 15, 15, s)));
    rs.push_back(row88(at("88, columns: the right pad of 15 reached", s), cols(2, end_pad_reached(4095, 3, s, 15, 15), 3, 15, 15, s)));
    rs.push_back(row_dw_fix(at("97, columns: a padded row of 4096 columns, the right pad of 15 reached", s),
                            cols(2, end_pad_reached(4095, 3, s, 15, 15), 3, 15, 15, s), false));
    rs.push_back(row983(at("983, 16-column pieces: the last wholly in the right pad", s), cols(3, 40, 3, 0, 15, s)));
    rs.push_back(row_dw_fix(at("984, 16-column strips: the last wholly in the right pad", s),
                            [&] { Geo g = cols(3, 40, 3, 0, 15, s); g.kh = 3; return g; }(), true));
  }
  // Pads past the command's fields, as zeros in local memory: pieces and
  // slices wholly in each pad.
  for (int s : {1, 4, 15}) {
    Geo g = cols(5, 6, 3, 3000, 3000, s);
    g.kh = 3, g.pt = g.pb = 40, g.sh = s;
    rs.push_back(row152(at("152, pads of 40 and 3000: rows and column pieces wholly in every pad", s), g));
    rs.push_back(row_dw_fix(at("97, pads of 40 and 3000: rows and column pieces wholly in every pad", s), g, false));
  }
  {
    Geo g = cols(5, 6, 3, 15, 3000, 1);
    g.kh = 3, g.pt = g.pb = 100;  // the rows lie in one strip's bank
    rs.push_back(row_dw_fix("984, top and bottom pads 100, right pad 3000: strips wholly in the right pad", g, true));
  }
  rs.push_back(row49("49, 1 x 2045, 1x1 kernel, left pad 15 and right pad 2: the first piece's pad",
                     cols(1, 2045, 1, 15, 2, 1)));
  rs.push_back(row49("49 grouped, 2040 x 2, 3x1 kernel, top and bottom pads 15, two row sections, stride 2",
                     rows(2040, 2, 3, 15, 15, 2), 2, 2));
  // Row sections wholly in the top and bottom pads beside column pieces.
  {
    Geo g = cols(3, 2040, 3, 15, 15, 1);
    g.kh = 3, g.pt = g.pb = 15;
    rs.push_back(row49("49, a row section each (those in the top and bottom pads), column pieces", g, 1, g.oh()));
    rs.push_back(row49("49 grouped, a row section each, column pieces", g, 2, g.oh()));
    g.h = 12, g.w = 4090;
    g.pr = 14;  // an odd output width: the Winograd command takes one more column
    rs.push_back(row49("49 Winograd, 12 x 4090: column pieces, row chunks in the pads, left pad 15, right pad 14", g, 1,
                       g.oh() / 2, true));
    rs.push_back(row83("83 Winograd, 12 x 4090: column pieces, row chunks in the pads, left pad 15, right pad 14", g,
                       true, 10));
  }
  rs.push_back(row182("182, 2040 x 2: the last row slice wholly in the bottom pad", rows(2040, 2, 1, 15, 15, 1)));
  for (int s : {1, 8, 15}) {
    rs.push_back(row50(at("50, column pieces", s), 2100 / s + 1, 3, s, 0));
    rs.push_back(row50(at("50, column pieces, 100 output columns past the last window's", s), 2100 / s + 1, 3, s, 100));
  }
  return rs;
}

TEST(ConvPiecesApi, EveryLayerThatCutsPiecesInThePadsEndToEnd) { run_across_cards(class_rows()); }

// ---- APIs 50 and 130: output columns wholly in the padding ----

// More than a piece's worth of output columns past the last window's reach
// (API 50's output width as the caller gives it, API 130's output padding):
// refused before any command before ("output columns N.. read only
// padding"); every column computed, the padding's value (the bias, shifted
// and saturated in 8 bits; added to the output's values with result_add).
TEST(ConvPiecesApi, DeconvolutionColumnsWhollyInThePaddingEndToEnd) {
  std::vector<Row> rs;
  for (int s : {1, 2, 7, 15}) {
    rs.push_back(row50(at("50, 3 columns, 1x3 kernel, 4500 output columns past the windows", s), 3, 3, s, 4500));
    rs.push_back(row130(at("130, 5 columns, 1x3 kernel, output padding 4095", s), 5, 3, s, 4095));
  }
  rs.push_back(row50("50, 3000 output columns past the windows, added to the output's", 3, 3, 2, 3000, true));
  rs.push_back(row50("50, 1x7 kernel, 2100 columns: the last piece partly, the next wholly in the padding", 2100, 7,
                     1, 2100));
  run_across_cards(rs);
}

// ---- One row or one column at every stride ----

// A k x k window over one row of n columns (one column of n rows, `row`
// false) at stride s both ways: the short axis padded k / 2 and (k - 1) / 2
// (one window over it), the long axis alike.
Geo thin(bool row, int n, int k, int s) {
  Geo g;
  g.h = row ? 1 : n, g.w = row ? n : 1, g.kh = g.kw = k;
  g.pt = g.pl = k / 2, g.pb = g.pr = (k - 1) / 2, g.sh = g.sw = s;
  return g;
}

// The layers that go through the convolution and pooling data splits or
// size their sections' input rows alike, over one row (one column) of 4000:
// float direct and grouped convolution (49), the 8-bit convolution (83,
// through the 8-bit split), the 16-bit one (983, its input rows the
// sections' own), float and 8-bit max pooling (52, 88), at strides 1 to 15
// with kernels 1 to 7. Before, 83 and 983 over one row at row strides of 9
// and more were refused before any command ("split != 0", and 983 under the
// README's 32,768 elements): a section's input rows were counted as its
// output rows times the stride, rows the one row cannot reach.
std::vector<Row> thin_rows() {
  std::vector<Row> rs;
  const int n = 4000;
  for (const bool row : {true, false})
    for (int s = 1; s <= 15; s++) {
      const int k = 1 + (s - 1) % 7;
      const Geo g = thin(row, n, k, s);
      const std::string shape = std::string(row ? "one row" : "one column") + " of 4000, " + std::to_string(k) +
                                "x" + std::to_string(k) + " kernel";
      Row c49 = row49(at("49, " + shape, s), g), g49 = row49(at("49 grouped, " + shape, s), g, 2);
      want49(c49, 1), want49(g49, 2);
      Row c83 = row83(at("83, " + shape, s), g), c983 = row983(at("983, " + shape, s), g);
      want_fix(c83, 4, false), want_fix(c983, 2, true);
      rs.push_back(c49), rs.push_back(g49), rs.push_back(c83), rs.push_back(c983);
      rs.push_back(row52(at("52, " + shape, s), g));
      rs.push_back(row88(at("88, " + shape, s), g));
    }
  // The reported shapes: every kernel at row strides 9 to 15 over one row.
  for (int s = 9; s <= 15; s++)
    for (int k = 1; k <= 7; k++) {
      if (k == 1 + (s - 1) % 7) continue;  // above
      const Geo g = thin(true, n, k, s);
      const std::string shape = "one row of 4000, " + std::to_string(k) + "x" + std::to_string(k) + " kernel";
      Row c83 = row83(at("83, " + shape, s), g), c983 = row983(at("983, " + shape, s), g);
      want_fix(c83, 4, false), want_fix(c983, 2, true);
      rs.push_back(c83), rs.push_back(c983);
    }
  return rs;
}

TEST(ConvPiecesApi, OneRowOrColumnAtEveryStrideEndToEnd) { run_across_cards(thin_rows()); }

}  // namespace
}  // namespace zv::test
