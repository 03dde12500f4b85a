#include "net_fuzz.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>

#include "fw_test.h"
#include "interp/fullnet.h"
#include "ref/index_select_ref.h"
#include "ref/store_mode_ref.h"

namespace zv::test::netfuzz {

namespace {

using namespace net;
using namespace net::card_areas;
using Bytes = std::vector<uint8_t>;

constexpr uint32_t kFp32 = 0, kInt16 = 1, kInt8 = 2, kInt32 = 3;
constexpr uint32_t kOutId = 9;
// The most global layers a tail holds: draw_tail's three, then extend_tail's
// reorg or depth to space, reshape and index select. Their tensors and the
// tail's scratch are laid out for this many.
constexpr size_t kTailMax = 6;
constexpr uint32_t kLanes = 64, kLaneBytes = 0x80000;
constexpr uint64_t kLocalMemory = 0x08000000;  // lane l's byte 0 at kLocalMemory | l << 19, as the core sees it

uint32_t ceil_div(uint32_t a, uint32_t b) { return (a + b - 1) / b; }
uint32_t align_up(uint32_t v, uint32_t a) { return ceil_div(v, a) * a; }
size_t count(const Shape &s) { return size_t(s.n) * s.c * s.h * s.w; }

// The fields of a record the writer built, to amend one of them.
template <class T>
T fields_of(const Record &r) {
  T t;
  if (r.bytes().size() != sizeof(T)) throw std::logic_error("record of another size");
  std::memcpy(&t, r.bytes().data(), sizeof(T));
  return t;
}

uint32_t bits(float f) {
  uint32_t b;
  std::memcpy(&b, &f, 4);
  return b;
}

std::string hex_of(uint64_t v) {
  std::ostringstream s;
  s << "0x" << std::hex << v;
  return s.str();
}

struct Rng {
  std::mt19937_64 g;
  explicit Rng(uint64_t seed) : g(seed) {}
  uint32_t in(uint32_t lo, uint32_t hi) { return lo + uint32_t(g() % (hi - lo + 1)); }
  bool one_in(uint32_t k) { return g() % k == 0; }
};

const char *op_name(Op op) {
  switch (op) {
    case Op::ConstBinary: return "const_binary";
    case Op::Active: return "active";
    case Op::Prelu: return "prelu";
    case Op::Batchnorm: return "batchnorm";
    case Op::Scale: return "scale";
    case Op::Eltwise: return "eltwise";
    case Op::EltwiseBinary: return "eltwise_binary";
    case Op::Pool: return "pool";
    case Op::Conv: return "conv";
    case Op::Upsample: return "upsample";
    case Op::Concat: return "concat";
    case Op::StrideSlice: return "stride_slice";
    case Op::Pad: return "pad";
    case Op::Tile: return "tile";
    case Op::Reduce: return "reduce";
    case Op::Reorg: return "reorg";
    case Op::Lrn: return "lrn";
    case Op::Mulshift: return "mulshift";
    case Op::Deconv: return "deconv";
    case Op::BroadcastBinary: return "broadcast_binary";
    case Op::ArithShift: return "arith_shift";
    case Op::BiasAdd: return "bias_add";
    case Op::Normalize: return "normalize";
  }
  return "?";
}

// A window along one axis: its extent (the kernel's, dilated), stride and
// the pads before and after it that the windows reach.
struct Window {
  uint32_t k, s, pt, pb;
};
uint32_t extent_of(uint32_t k, uint32_t d) { return (k - 1) * d + 1; }

// The window geometry of a convolution, deconvolution or pooling: the drawn
// one, or the one p[] gives. Pooling kinds: 2x2 stride 2 without padding,
// 3x3 stride 1 padding 1, 3x3 stride 2 in ceil mode 1, 5x5 stride 1 padding
// 2; convolutions and deconvolutions 3x3, padding p[1], stride p[2]. A
// global pooling's window is the whole input.
Geometry geometry_of(const Layer &l) {
  Geometry g = l.o.geo;
  if (g.kh == 0) {
    uint32_t k = 3, pad = uint32_t(l.p[1]), s = uint32_t(l.p[2]);
    if (l.op == Op::Pool) {
      static const uint32_t kKinds[4][3] = {{2, 0, 2}, {3, 1, 1}, {3, 0, 2}, {5, 2, 1}};
      const uint32_t kind = uint32_t(l.p[0]) & 3;
      k = kKinds[kind][0], pad = kKinds[kind][1], s = kKinds[kind][2];
    }
    g.kh = g.kw = k, g.pt = g.pb = g.pl = g.pr = pad, g.sh = g.sw = s;
  }
  if (l.op == Op::Pool && l.o.global) g.kh = l.in.h, g.kw = l.in.w;
  return g;
}
uint32_t ceil_mode_of(const Layer &l) {
  return l.op != Op::Pool ? 0 : l.o.geo.kh ? l.o.ceil_mode : l.p[0] == 2 ? 1 : 0;
}

// The output extent of a window along one axis of `extent` elements, in the
// pooling's ceil mode (none when no window fits): q, r = the padded extent
// past the first window divided by the stride; floor q + 1, ceil 1 one more
// where r is not 0, ceil 2 one more where r is not 0 and that window starts
// before the bottom or right pad.
std::optional<uint32_t> out_extent(uint32_t extent, uint32_t k, uint32_t lo, uint32_t hi, uint32_t s, uint32_t mode) {
  if (extent == 0 || extent + lo + hi < k) return std::nullopt;
  const uint32_t q = (extent + lo + hi - k) / s, r = (extent + lo + hi - k) % s;
  if (mode == 1) return q + 1 + (r != 0);
  if (mode == 2) return r != 0 && s * (q + 1) < extent + lo ? q + 2 : q + 1;
  return q + 1;
}

// A pooling's windows along h or w: its pad after them made to cover every
// window its ceil mode adds.
Window pool_axis(const Layer &l, bool along_w) {
  const Geometry g = geometry_of(l);
  const uint32_t extent = along_w ? l.in.w : l.in.h, k = along_w ? g.kw : g.kh, s = along_w ? g.sw : g.sh;
  const uint32_t lo = along_w ? g.pl : g.pt, hi = along_w ? g.pr : g.pb;
  const std::optional<uint32_t> o = out_extent(extent, k, lo, hi, s, ceil_mode_of(l));
  const int64_t cover = o ? int64_t(*o - 1) * s + k - extent - lo : 0;
  return {k, s, lo, uint32_t(std::max<int64_t>(hi, cover))};
}
Window conv_axis(const Layer &l, bool along_w) {
  const Geometry g = geometry_of(l);
  return along_w ? Window{extent_of(g.kw, g.dw), g.sw, g.pl, g.pr} : Window{extent_of(g.kh, g.dh), g.sh, g.pt, g.pb};
}
// A deconvolution of stride 1 and no output padding is a window over its
// input with the transposed paddings (extent - 1 - pad); one of stride 2
// spreads each input row over two output rows, which no window of input
// rows describes.
Window deconv_axis(const Layer &l, bool along_w) {
  const Window w = conv_axis(l, along_w);
  return {w.k, 1, w.k - 1 - w.pt, w.k - 1 - w.pb};
}
bool is_window(const Layer &l) {
  if (l.op == Op::Deconv) {
    const Geometry g = geometry_of(l);
    return g.sh == 1 && l.o.out_pad_h == 0;
  }
  return l.op == Op::Pool || l.op == Op::Conv;
}
// The window along h (`along_w`: along w).
Window window_of(const Layer &l, bool along_w = false) {
  return l.op == Op::Pool ? pool_axis(l, along_w) : l.op == Op::Deconv ? deconv_axis(l, along_w) : conv_axis(l, along_w);
}

// An eltwise layer's inputs by source (0 the chain's slice, t the t-th
// loaded operand): drawn, or the chain's slice and one operand.
std::vector<uint8_t> eltwise_terms(const Layer &l) {
  return l.o.terms.empty() ? std::vector<uint8_t>{0, 1} : l.o.terms;
}


}  // namespace

const char *gop_name(GOp op) {
  switch (op) {
    case GOp::Mulshift: return "mulshift";
    case GOp::Prelu: return "prelu";
    case GOp::Eltwise: return "eltwise";
    case GOp::Reorg: return "reorg";
    case GOp::Depth2Space: return "depth2space";
    case GOp::Pool: return "pool";
    case GOp::Reshape: return "reshape";
    case GOp::IndexSelect: return "index_select";
    case GOp::Conv: return "conv1x1";
  }
  return "?";
}

namespace {

bool is_elementwise(GOp op) { return op == GOp::Mulshift || op == GOp::Prelu || op == GOp::Eltwise; }

// The output of a global layer on `in` (none when it does not fit).
std::optional<Shape> global_out(const Global &g, const Shape &in) {
  Shape o = in;
  switch (g.op) {
    case GOp::Reorg:
      // The global reorg reads each item flat as rows of 2w values, paired
      // into blocks (refused where c h rows do not pair up twice).
      if (in.h % 2 || in.w % 2) return std::nullopt;
      o.c *= 4, o.h /= 2, o.w /= 2;
      break;
    case GOp::Depth2Space:
      if (in.c % 4) return std::nullopt;
      o.c /= 4, o.h *= 2, o.w *= 2;
      break;
    case GOp::Pool:
      if (in.h < 2 || in.w < 2) return std::nullopt;
      o.h /= 2, o.w /= 2;
      break;
    case GOp::Reshape:
      o.c *= in.h, o.h = 1;
      break;
    case GOp::IndexSelect: {
      uint32_t *e[4] = {&o.n, &o.c, &o.h, &o.w};
      if (g.p[0] < 0 || g.p[0] > 3 || g.index.empty()) return std::nullopt;
      for (int32_t i : g.index)
        if (i < 0 || uint32_t(i) >= *e[g.p[0]]) return std::nullopt;
      *e[g.p[0]] = uint32_t(g.index.size());
      break;
    }
    default:
      break;
  }
  return o;
}

// Sets each tail layer's input and output shapes from `in`; false when one
// does not fit.
bool shape_tail(std::vector<Global> &tail, Shape in) {
  for (Global &g : tail) {
    const std::optional<Shape> o = global_out(g, in);
    if (!o) return false;
    g.in = in, g.out = *o, in = *o;
  }
  return true;
}

// A tail of global groups after the chain: an element-wise layer, then one
// or two that rearrange or take maxima (drawn on a stream of its own, so
// that the local chains of a seed stay as they were).
std::vector<Global> draw_tail(uint64_t seed, bool int8, const Shape &in) {
  Rng r(seed ^ 0x7a11ull);
  if (!r.one_in(2)) return {};
  std::vector<Global> tail(1 + r.in(1, 2));
  Global &e = tail[0];
  e.op = int8 ? (r.one_in(3) ? GOp::Mulshift : r.one_in(2) ? GOp::Prelu : GOp::Eltwise)
              : (r.one_in(2) ? GOp::Prelu : GOp::Eltwise);
  static const GOp kRearrange[] = {GOp::Reorg, GOp::Depth2Space, GOp::Pool};
  bool pools = false;
  for (size_t i = 1; i < tail.size(); i++) {
    tail[i].op = kRearrange[r.in(0, 2)];
    pools = pools || tail[i].op == GOp::Pool;
  }
  // Identities of the 8-bit data before a pooling; monotone maps in float.
  switch (e.op) {
    case GOp::Mulshift:
      e.p[0] = pools ? 1 : int32_t(r.in(1, 9)), e.p[1] = pools ? 0 : int32_t(r.in(0, 3));
      break;
    case GOp::Prelu:
      e.p[0] = int8 ? (pools ? 1 : int32_t(r.in(1, 3))) : int32_t(r.in(1, 4));
      e.p[1] = int8 && !pools ? int32_t(r.in(0, 2)) : 0;
      break;
    case GOp::Eltwise:
      // Float: not both 0, whose products keep the sign of x (a -0 that a
      // maximum may take before or after +0).
      e.p[0] = int8 && pools ? 1 : int32_t(r.in(int8 ? 0 : 1, 3)), e.p[1] = int8 && pools ? 0 : int32_t(r.in(0, 3));
      break;
    default:
      break;
  }
  if (!shape_tail(tail, in)) {
    // The element-wise layer alone, or with the first that fits.
    tail.resize(1);
    shape_tail(tail, in);
  }
  return tail;
}

// The tail's extensions (net_fuzz.h), on a stream of their own so that the
// chains and tails drawn before stay as they were: a 1N output of an 8-bit
// reorg or depth to space ending the tail, a reshape after it (or now and
// then after any tail), an index select.
void extend_tail(Chain &c, uint64_t seed) {
  if (c.layers.empty() || (c.layers.back().op == Op::Reorg && c.layers.back().p[0])) return;
  Rng r(seed ^ 0x1d5e1ull);
  Shape cur = c.tail.empty() ? c.layers.back().out : c.tail.back().out;
  bool converts = false;
  if (c.int8 && r.one_in(2)) {
    if (!c.tail.empty() && (c.tail.back().op == GOp::Reorg || c.tail.back().op == GOp::Depth2Space)) {
      converts = true;
    } else {
      // A reorg or depth to space of its own, where it fits in whole blocks.
      Global g;
      g.op = r.one_in(2) ? GOp::Reorg : GOp::Depth2Space;
      const std::optional<Shape> o = global_out(g, cur);
      if (o && !(g.op == GOp::Reorg && (cur.c * cur.h) % 4 != 0)) {
        g.in = cur, g.out = cur = *o;
        c.tail.push_back(g);
        converts = true;
      }
    }
  }
  if (converts) c.tail.back().one_n = true;
  if (converts ? r.one_in(2) : r.one_in(6)) {
    Global g;
    g.op = GOp::Reshape;
    g.in = cur, g.out = cur = *global_out(g, cur);
    c.tail.push_back(g);
  }
  if (!r.one_in(3)) return;
  Global g;
  g.op = GOp::IndexSelect;
  // 8-bit 4N data packs the batch in words: along another axis.
  const bool packed = c.int8 && !converts;
  g.p[0] = int32_t(r.in(packed ? 1 : 0, 3));
  const uint32_t e[4] = {cur.n, cur.c, cur.h, cur.w}, extent = e[g.p[0]];
  const uint32_t n = r.one_in(3) ? r.in(1, extent) : extent + r.in(1, extent + 1);
  for (uint32_t i = 0; i < n; i++) g.index.push_back(int32_t(r.in(0, extent - 1)));
  g.p[1] = int32_t(n);
  const std::optional<Shape> o = global_out(g, cur);
  // Small enough to keep the campaign's time (the tail's tensors lie 4 MB
  // apart).
  if (!o || std::max(count(*o), count(cur)) * (c.int8 ? 1 : 4) > 0x40000) return;
  g.in = cur, g.out = *o;
  c.tail.push_back(g);
}

bool uses_operand(Op op) {
  return op == Op::Eltwise || op == Op::EltwiseBinary || op == Op::Concat || op == Op::BroadcastBinary;
}

// One tail layer's header retyped (net_fuzz.h), on a stream of its own: a
// size other than the chain's, int32 words over float data half the time.
void retype_tail(Chain &c, uint64_t seed) {
  Rng r(seed ^ 0x7e4d5ull);
  if (c.tail.empty() || !r.one_in(4)) return;
  Global &g = c.tail[r.in(0, uint32_t(c.tail.size()) - 1)];
  static const uint32_t kOverFloat[] = {kInt32, kInt32, kInt32, kInt8, kInt16};
  static const uint32_t kOverBytes[] = {kFp32, kInt32, kInt16};
  g.header = int32_t(c.int8 ? kOverBytes[r.in(0, 2)] : kOverFloat[r.in(0, 4)]);
}

bool moves_as_it_lies(GOp op) {
  return op == GOp::Reorg || op == GOp::Depth2Space || op == GOp::Reshape || op == GOp::IndexSelect;
}

}  // namespace

bool tail_header_refused(const Chain &c, const Global &g) {
  if (g.header < 0) return false;
  const bool words = !c.int8 && (g.header == int32_t(kInt32) || g.header == int32_t(kFp32));
  return !(words && moves_as_it_lies(g.op));
}

bool tail_retyped(const Chain &c) {
  return std::any_of(c.tail.begin(), c.tail.end(), [&](const Global &g) { return g.header >= 0; });
}

std::optional<Shape> out_of(const Layer &layer, const Shape &in) {
  Layer l = layer;
  l.in = in;
  Shape o = in;
  const uint32_t e = uint32_t(l.p[0]);
  switch (l.op) {
    case Op::Pool:
    case Op::Conv: {
      const uint32_t mode = ceil_mode_of(l);
      const Window h = conv_axis(l, false), w = conv_axis(l, true);
      const std::optional<uint32_t> oh = out_extent(in.h, h.k, h.pt, h.pb, h.s, mode),
                                    ow = out_extent(in.w, w.k, w.pt, w.pb, w.s, mode);
      if (!oh || !ow) return std::nullopt;
      if (l.op == Op::Conv) {
        o.c = e;
        if (l.o.groups == 0 || in.c % l.o.groups || e % l.o.groups) return std::nullopt;
      }
      o.h = *oh, o.w = *ow;
      break;
    }
    case Op::Deconv: {
      const Geometry g = geometry_of(l);
      const uint32_t eh = extent_of(g.kh, g.dh), ew = extent_of(g.kw, g.dw);
      if (in.h == 0 || in.w == 0 || g.pt + g.pb >= eh + g.sh * (in.h - 1) + l.o.out_pad_h ||
          g.pl + g.pr >= ew + g.sw * (in.w - 1) + l.o.out_pad_w)
        return std::nullopt;
      if (l.o.groups == 0 || in.c % l.o.groups || e % l.o.groups) return std::nullopt;
      o.c = e;
      o.h = g.sh * (in.h - 1) + l.o.out_pad_h + eh - g.pt - g.pb;
      o.w = g.sw * (in.w - 1) + l.o.out_pad_w + ew - g.pl - g.pr;
      break;
    }
    case Op::Reorg:
      // Whole groups of four rows: the kernel's rows then need no lane shift.
      if (in.h % 4 != 0 || in.w % 2 != 0) return std::nullopt;
      o.c *= 4, o.h /= 2, o.w /= 2;
      break;
    case Op::Upsample:
      o.h *= e, o.w *= e;
      break;
    case Op::Concat:
      if (l.axis == 3) {
        o.w += e;
        break;
      }
      if (in.c >= kLanes) return std::nullopt;  // the loaded operand starts at a lane of the first block
      o.c += e;
      break;
    case Op::StrideSlice: {
      uint32_t &x = l.axis == 0 ? o.n : l.axis == 2 ? o.h : o.w;
      if (x <= e) return std::nullopt;
      x = ceil_div(x - e, uint32_t(l.p[1]));
      break;
    }
    case Op::Pad:
      (l.axis == 0 ? o.n : l.axis == 1 ? o.c : l.axis == 2 ? o.h : o.w) += uint32_t(l.p[0] + l.p[1]);
      break;
    case Op::Tile:
      (l.axis == 0 ? o.n : l.axis == 1 ? o.c : l.axis == 2 ? o.h : o.w) *= e;
      break;
    case Op::Reduce:
      (l.axis == 2 ? o.h : o.w) = 1;
      if (l.p[1]) o.h = o.w = 1;
      break;
    default:
      break;
  }
  return o;
}

namespace {

// The binary operation codes: add, sub, mul, div, max, min, then the
// comparisons > >= < <= == != and the squared difference. The 8-bit kernels
// take neither the division nor the squared difference (they refuse them).
const int32_t kBinaryCodes[] = {0, 1, 2, 3, 4, 10000, 10001, 10002, 10003, 10004, 10005, 10006, 10007};
int32_t binary_code(Rng &r, bool int8) {
  for (;;) {
    const int32_t c = kBinaryCodes[r.in(0, std::size(kBinaryCodes) - 1)];
    if (!int8 || (c != 3 && c != 10007)) return c;
  }
}

// A kernel size, mostly 1, 2, 3 or 5; a dilation or stride, mostly 1.
uint32_t kernel_size(Rng &r) {
  static const uint32_t kSizes[] = {1, 2, 3, 3, 3, 5};
  return kSizes[r.in(0, std::size(kSizes) - 1)];
}
uint32_t step(Rng &r, uint32_t most) { return r.one_in(3) ? r.in(1, most) : 1; }

// A window's geometry: square or not, dilated up to `d_max`, its pads below
// its extent (the same on both sides now and then), strides to 3.
Geometry draw_geometry(Rng &r, uint32_t d_max, uint32_t k_max) {
  Geometry g;
  g.kh = std::min(kernel_size(r), k_max);
  g.kw = r.one_in(3) ? std::min(kernel_size(r), k_max) : g.kh;
  g.dh = step(r, d_max), g.dw = r.one_in(2) ? g.dh : step(r, d_max);
  const uint32_t eh = extent_of(g.kh, g.dh), ew = extent_of(g.kw, g.dw);
  const bool even = r.one_in(2);
  g.pt = r.in(0, eh - 1), g.pb = even ? g.pt : r.in(0, eh - 1);
  g.pl = r.in(0, ew - 1), g.pr = even ? g.pl : r.in(0, ew - 1);
  g.sh = step(r, 3), g.sw = r.one_in(2) ? g.sh : step(r, 3);
  return g;
}

// Groups of a layer from `ic` to `oc` channels: mostly one, now and then a
// divisor of `ic` (`oc` then a multiple of it), or depthwise (`oc` = `ic`).
uint32_t draw_groups(Rng &r, uint32_t ic, uint32_t &oc) {
  if (ic > 1 && r.one_in(5)) return oc = ic;
  if (ic > 1 && r.one_in(4)) {
    std::vector<uint32_t> ds;
    for (uint32_t d = 2; d <= ic; d++)
      if (ic % d == 0) ds.push_back(d);
    const uint32_t g = ds[r.in(0, uint32_t(ds.size()) - 1)];
    oc = g * r.in(1, std::max(1u, 40 / g));
    return g;
  }
  return 1;
}

// Whether every window of a pooling holds an element of the input along
// each axis (a window wholly in the padding is not drawn: the average's
// rescale refuses it, and no value of the maximum is meant there).
bool windows_inside(const Layer &l) {
  for (const bool along_w : {false, true}) {
    const Window w = window_of(l, along_w);
    const uint32_t extent = along_w ? l.in.w : l.in.h, o = along_w ? l.out.w : l.out.h;
    if (w.pt >= w.k || int64_t(o - 1) * w.s >= int64_t(extent) + w.pt) return false;
  }
  return true;
}

// Draws the next layer on `in`, or nothing when the draw does not fit.
// `wide`: the chain holds more channels than one command takes (4,033 and
// more), and draws from the layers that cut them into pieces. `only`: the
// layer's op (the rest of the draw as ever); `c_max`: the most output
// channels of a chain that is not wide.
//
// Not drawn, and why: the Winograd convolutions (their weights, 16 values
// per channel pair not made from a 3x3 kernel, make an output depend on its
// place in a 2x2 tile, which differs between slicings: no run checks
// another); a convolution's start lane (every region of the layout model
// starts in lane 0); 16-bit and int32 data (the chains are float or 8-bit);
// a scale along h or w (a table of rows, which a slice of rows reads from
// its first); the 8-bit PReLU's slopes per channel and its cap (refused);
// the multiples, paddings or slopes given by shape tensors.
std::optional<Layer> draw_layer(Rng &r, bool int8, const Shape &in, bool last, bool wide = false,
                                std::optional<Op> only = std::nullopt, uint32_t c_max = 140) {
  static const Op kFloatOps[] = {Op::ConstBinary, Op::Active, Op::Prelu,    Op::Batchnorm, Op::Scale,
                                 Op::Eltwise,     Op::EltwiseBinary, Op::Pool, Op::Conv,  Op::Upsample,
                                 Op::Concat,      Op::StrideSlice,   Op::Pad,  Op::Tile,  Op::Reduce, Op::Reorg,
                                 Op::Lrn,         Op::Deconv,        Op::Eltwise, Op::Pool, Op::Conv,
                                 Op::BroadcastBinary, Op::BiasAdd,   Op::Normalize};
  // The 8-bit batchnorm and scale take two more words whose order no
  // record documents; they are drawn in float only.
  static const Op kInt8Ops[] = {Op::ConstBinary, Op::Prelu,  Op::Eltwise, Op::EltwiseBinary, Op::Pool, Op::Conv,
                                Op::Upsample,    Op::Concat, Op::StrideSlice, Op::Pad,     Op::Tile, Op::Reorg,
                                Op::Lrn,         Op::Mulshift, Op::Deconv, Op::Pool, Op::Conv,
                                Op::BroadcastBinary, Op::ArithShift, Op::BiasAdd, Op::Normalize};
  // Past one command's channels: the element-wise layers and pooling.
  static const Op kWideFloatOps[] = {Op::ConstBinary, Op::Active, Op::Prelu, Op::Batchnorm, Op::Scale,
                                     Op::Eltwise, Op::EltwiseBinary, Op::Pool, Op::Upsample, Op::Eltwise, Op::Pool,
                                     Op::BiasAdd, Op::Normalize};
  static const Op kWideInt8Ops[] = {Op::ConstBinary, Op::Prelu, Op::Eltwise, Op::EltwiseBinary, Op::Pool,
                                    Op::Mulshift, Op::Upsample, Op::Pool};
  Layer l;
  if (only)
    l.op = *only;
  else if (wide)
    l.op = int8 ? kWideInt8Ops[r.in(0, std::size(kWideInt8Ops) - 1)] : kWideFloatOps[r.in(0, std::size(kWideFloatOps) - 1)];
  else
    l.op = int8 ? kInt8Ops[r.in(0, std::size(kInt8Ops) - 1)] : kFloatOps[r.in(0, std::size(kFloatOps) - 1)];
  l.in = in;
  Options &o = l.o;
  switch (l.op) {
    case Op::ConstBinary:
      l.p[0] = r.one_in(3) ? int32_t(r.in(0, 2)) : binary_code(r, int8);
      // The 8-bit kernel has no division.
      if (int8 && l.p[0] == 3) l.p[0] = 1;
      l.p[1] = int32_t(r.in(0, 16)) - 8;  // float: quarters; 8-bit: the integer
      l.p[2] = int32_t(r.in(0, 1));
      o.relu = r.one_in(4);
      if (int8 && r.one_in(2)) o.scale[0] = int32_t(r.one_in(4) ? r.in(0, 127) : r.in(1, 4)), o.shift[0] = int32_t(r.in(0, 3));
      break;
    case Op::Active:
      // Every type, the first three most often.
      l.p[0] = r.one_in(2) ? std::array<int32_t, 3>{8, 1, 0}[r.in(0, 2)] : int32_t(r.in(0, 14));
      l.p[1] = int32_t(r.in(0, 8)) - 4;  // the PReLU's slope or the ELU's alpha, in quarters
      break;
    case Op::Prelu: {
      static const int32_t kSlopes[] = {0, 1, -2};  // quarters
      l.p[0] = kSlopes[r.in(0, 2)];
      // Float: now and then a loaded slope per channel. 8-bit: now and then
      // the kernel's slope path (its first mode flag) with a right shift.
      if (!int8) l.p[1] = r.one_in(3);
      if (int8 && r.one_in(2)) o.fix[0] = 1, o.fix[1] = int32_t(r.in(0, 3));
      break;
    }
    case Op::Batchnorm:
      o.relu = r.one_in(3);
      break;
    case Op::Scale:
      l.p[0] = int32_t(r.in(0, 1));  // with a bias
      o.relu = r.one_in(3);
      break;
    case Op::Eltwise: {
      // Two to five inputs, each the chain's slice or a loaded operand (one
      // named twice now and then, in any place); float: product, weighted
      // sum (coefficients in halves) or maximum; 8-bit: the sum of signed or
      // unsigned inputs with multipliers and right shifts (its other codes
      // refused).
      o.code = int8 ? (r.one_in(12) ? int32_t(r.one_in(2) ? 0 : 2) : 1) : int32_t(r.in(0, 2));
      const uint32_t k = r.one_in(3) ? r.in(3, 5) : 2;
      const uint32_t m = r.one_in(5) ? 0 : r.in(1, k - 1);  // loaded operands
      for (uint32_t j = 0; j < k; j++) o.terms.push_back(uint8_t(j <= m ? j : r.in(0, m)));
      std::shuffle(o.terms.begin(), o.terms.end(), r.g);
      for (uint32_t j = 0; j < k; j++) {
        o.coeffs.push_back(int8 ? int32_t(r.one_in(5) ? r.in(0, 127) : r.in(1, 8)) : int32_t(r.in(0, 8)) - 4);
        if (int8) o.term_sign.push_back(uint8_t(r.in(0, 1))), o.term_shift.push_back(uint8_t(r.in(0, 3)));
      }
      o.relu = r.one_in(4);
      break;
    }
    case Op::EltwiseBinary:
      l.p[0] = r.one_in(3) ? int32_t(r.in(0, 2)) : binary_code(r, int8);
      o.relu = r.one_in(4);
      o.same = r.one_in(6);
      if (int8 && r.one_in(2))
        for (int j = 0; j < 2; j++) o.scale[j] = int32_t(r.one_in(4) ? r.in(0, 127) : r.in(1, 4)), o.shift[j] = int32_t(r.in(0, 3));
      break;
    case Op::Pool:
      if (r.one_in(4)) {
        // The kinds hand-written chains name.
        l.p[0] = int32_t(r.in(0, 3));
        l.p[1] = !int8 && (l.p[0] == 0 || l.p[0] == 2) && r.one_in(2);  // average
        break;
      }
      o.geo = draw_geometry(r, 1, 5);
      o.global = r.one_in(12);
      if (o.global) o.geo.pt = o.geo.pb = o.geo.pl = o.geo.pr = 0, o.geo.sh = o.geo.sw = 1;
      o.ceil_mode = r.in(0, 2);
      l.p[1] = r.one_in(2);  // average
      o.border = r.in(0, 2);
      o.relu = r.one_in(4);
      if (int8) o.fix[0] = 0, o.fix[1] = int32_t(r.in(0, 1)), o.fix[2] = int32_t(r.in(0, 1));
      break;
    case Op::Reorg:
      // The store of channel groups writes 8-bit items four to a word: whole
      // words only.
      if (!last) return std::nullopt;
      l.p[0] = (!int8 || in.n % 4 == 0) && r.one_in(2);
      break;
    case Op::Conv:
    case Op::Deconv: {
      uint32_t oc = r.in(1, 40);
      o.groups = draw_groups(r, in.c, oc);
      l.p[0] = int32_t(oc);  // output channels
      const bool conv = l.op == Op::Conv;
      o.geo = draw_geometry(r, conv ? 3 : 2, conv ? 5 : 4);
      if (!conv) {
        // Output padding below the stride.
        o.out_pad_h = r.one_in(3) ? r.in(0, o.geo.sh - 1) : 0, o.out_pad_w = r.one_in(3) ? r.in(0, o.geo.sw - 1) : 0;
      }
      l.p[1] = int32_t(o.geo.pt), l.p[2] = int32_t(o.geo.sh);
      l.p[3] = int32_t(r.in(0, conv ? 2 : 1));  // bias: none, an address, behind the weights
      o.relu = r.one_in(3);
      if (conv) {
        o.buffer = r.one_in(4);
        if (int8) {
          o.fix[0] = int32_t(r.in(0, 6));
          for (int j = 1; j < 4; j++) o.fix[j] = int32_t(r.in(0, 1));
          if (o.buffer && r.one_in(2)) o.requant[0] = int32_t(r.in(1, 9)), o.requant[1] = int32_t(r.in(0, 4));
        }
      }
      l.second_out = conv && !last && r.one_in(4);
      break;
    }
    case Op::Upsample:
      l.p[0] = r.one_in(8) ? int32_t(r.in(9, 10)) : int32_t(r.in(1, 4));
      o.relu = !int8 && r.one_in(4);
      break;
    case Op::Concat:
      l.axis = r.one_in(3) ? 3 : 1;
      l.p[0] = int32_t(r.in(1, 8));
      // Along w now and then the chain's slice twice.
      o.same = l.axis == 3 && r.one_in(5);
      if (o.same) l.p[0] = int32_t(in.w);
      break;
    case Op::StrideSlice:
      // Cutting n at an item inside a 4N word is not an 8-bit path.
      l.axis = !int8 && r.one_in(10) ? 0 : r.one_in(3) ? 2 : 3;
      if (l.axis == 0) {
        l.p[0] = 1, l.p[1] = 1;
      } else {
        l.p[0] = int32_t(r.in(0, std::min(2u, (l.axis == 2 ? in.h : in.w) - 1)));
        l.p[1] = int32_t(r.in(1, 3));
      }
      break;
    case Op::Pad:
      l.axis = r.one_in(10) ? 0 : r.one_in(9) ? 1 : r.one_in(4) ? 2 : 3;
      l.p[0] = int32_t(r.in(0, 2)), l.p[1] = int32_t(r.in(l.p[0] ? 0 : 1, 2));
      l.p[2] = int32_t(r.in(0, 8)) - 4;
      // Constant, reflect, symmetric or edge: a mirror reads inside the tensor.
      l.p[3] = r.one_in(2) ? 0 : int32_t(r.in(1, 3));
      {
        const uint32_t extent = l.axis == 2 ? in.h : in.w, most = uint32_t(std::max(l.p[0], l.p[1]));
        if (l.axis >= 2 && (l.p[3] == 1 ? most >= extent : l.p[3] == 2 ? most > extent : false)) l.p[3] = 0;
      }
      break;
    case Op::Tile:
      l.axis = r.one_in(10) ? 0 : r.one_in(9) ? 2 : r.one_in(2) ? 1 : 3;
      l.p[0] = int32_t(r.in(2, 3));
      break;
    case Op::Reduce:
      l.axis = r.one_in(6) ? 2 : 3;
      l.p[0] = r.one_in(2) ? (r.one_in(2) ? 1 : 3) : int32_t(r.in(0, 3));  // mean, sum, max, min
      l.p[1] = r.one_in(6);  // along h and w both
      break;
    case Op::Lrn:
      l.p[0] = int32_t(2 * r.in(0, 4) + 1);
      l.p[1] = int8 && r.one_in(2);
      break;
    case Op::Mulshift:
      l.p[0] = int32_t(r.in(1, 9)), l.p[1] = int32_t(r.in(0, 3));
      l.p[2] = int32_t(r.in(0, 1)), l.p[3] = int32_t(r.in(0, 1));
      break;
    case Op::BroadcastBinary:
      l.p[0] = r.one_in(3) ? int32_t(r.in(0, 2)) : binary_code(r, int8);
      // Mostly some extents broadcast, now and then none.
      o.broadcast = r.one_in(6) ? 0 : uint8_t(r.in(1, 15));
      o.relu = r.one_in(4);
      if (int8 && r.one_in(2))
        for (int j = 0; j < 2; j++) o.scale[j] = int32_t(r.one_in(4) ? r.in(0, 127) : r.in(1, 4)), o.shift[j] = int32_t(r.in(0, 3));
      break;
    case Op::BiasAdd:
      o.relu = r.one_in(3);
      if (int8) {
        l.p[0] = int32_t(r.in(0, 8)) - 4, l.p[1] = int32_t(r.in(0, 3));
        l.p[2] = int32_t(r.in(0, 1)), l.p[3] = int32_t(r.in(0, 1));
      }
      break;
    case Op::Normalize:
      l.p[0] = r.one_in(3), l.p[1] = r.one_in(2);
      l.p[2] = int32_t(r.in(1, 8)), l.p[3] = int32_t(r.in(0, 8)) - 4;
      o.relu = r.one_in(4);
      if (int8) o.fix[0] = 0, o.fix[1] = int32_t(r.in(0, 1)), o.fix[2] = int32_t(r.in(0, 1));
      break;
    case Op::ArithShift:
      // A count per channel takes 16-bit data: refused in an 8-bit chain
      // (drawn now and then).
      l.p[0] = int32_t(r.in(0, 2)), l.p[1] = int32_t(r.in(0, 4));
      l.p[2] = r.one_in(10) ? 1 : r.one_in(2) ? 2 : 0;
      l.p[3] = int32_t(r.in(0, 1));
      break;
  }
  const std::optional<Shape> out = out_of(l, in);
  const uint32_t hw_max = l.op == Op::Upsample ? 20 : 16;
  // A cap on the ReLU where the record has one (the 8-bit binary layer's
  // bytes there hold its scales; the 8-bit PReLU refuses a cap).
  const bool capped = l.op == Op::Conv || l.op == Op::ConstBinary || (!int8 && l.op == Op::EltwiseBinary) ||
                      (!int8 && l.op == Op::Prelu) || l.op == Op::BroadcastBinary || l.op == Op::BiasAdd;
  if (capped && (o.relu || l.op == Op::Prelu) && r.one_in(3)) o.cap = int32_t(r.in(1, 6));
  if (!out || out->n > 12 || out->h > hw_max || out->w > hw_max) return std::nullopt;
  if (wide ? out->c > 4400 || size_t(out->h) * out->w > 8 : out->c > c_max) return std::nullopt;
  // A convolution's or deconvolution's products kept to about eight
  // million (the chip model's time: each run computes every one).
  if (l.op == Op::Conv || l.op == Op::Deconv) {
    const Geometry g = geometry_of(l);
    if (double(out->n) * out->c * out->h * out->w * (in.c / l.o.groups) * g.kh * g.kw > 8e6) return std::nullopt;
  }
  l.out = *out;
  if (l.op == Op::Pool && !windows_inside(l)) return std::nullopt;
  l.side_store = !last && !l.second_out && r.one_in(6);
  return l;
}

// The commands a grouped convolution or deconvolution issues over `items`
// items: one per group and item (8-bit: per group of four items), where the
// depthwise layers run one command (the 8-bit ones, and the float
// convolution, taps aside).
size_t grouped_commands(const Layer &l, bool int8, uint32_t items) {
  const uint32_t G = l.o.groups;
  if ((l.op != Op::Conv && l.op != Op::Deconv) || G <= 1) return 0;
  const bool depthwise = G == l.in.c && G == l.out.c;
  if (depthwise && (int8 || l.op == Op::Conv)) return 1;
  return size_t(G) * (int8 ? ceil_div(items, 4) : items);
}

}  // namespace

namespace {

// Index of the first layer after the chain's last convolution or pooling.
size_t cut_point(const Chain &c) {
  size_t cut = 0;
  for (size_t i = 0; i < c.layers.size(); i++)
    if (is_window(c.layers[i])) cut = i + 1;
  return cut;
}

// Whether a layer tiles or reduces h (which needs every row of a slice).
bool changes_rows(const Layer &l) {
  return (l.op == Op::Tile && l.axis == 2) || (l.op == Op::Reduce && (l.axis == 2 || l.p[1]));
}

// Rows per slice after a layer past the cut point, from the rows before it.
uint32_t rows_after(const Layer &l, uint32_t rows) {
  if (l.op == Op::Upsample) return rows * uint32_t(l.p[0]);
  if (l.op == Op::StrideSlice && l.axis == 2) return ceil_div(rows, uint32_t(l.p[1]));
  if (l.op == Op::Tile && l.axis == 2) return rows * uint32_t(l.p[0]);
  // (A pad along h adds its rows to the first and the last slice: at most both.)
  if (l.op == Op::Pad && l.axis == 2) return rows + uint32_t(l.p[0] + l.p[1]);
  return rows;
}

}  // namespace

std::vector<DrawnOption> options_of(const Layer &l, bool int8) {
  std::vector<DrawnOption> v;
  const std::string kernel = std::string(int8 ? "8-bit " : "float ") + op_name(l.op);
  auto add = [&](const std::string &option, const std::string &value) { v.push_back({kernel, option, value}); };
  auto by = [](uint32_t a, uint32_t b) { return std::to_string(a) + "x" + std::to_string(b); };
  const Options &o = l.o;
  auto code = [](int32_t c) {
    static const std::map<int32_t, const char *> kNames = {
        {0, "add"}, {1, "sub"}, {2, "mul"}, {3, "div"}, {4, "max"}, {10000, "min"}, {10001, "gt"}, {10002, "ge"},
        {10003, "lt"}, {10004, "le"}, {10005, "eq"}, {10006, "ne"}, {10007, "squared difference"}};
    const auto f = kNames.find(c);
    return f == kNames.end() ? std::to_string(c) : std::string(f->second);
  };
  switch (l.op) {
    case Op::Conv:
    case Op::Deconv:
    case Op::Pool: {
      const Geometry g = geometry_of(l);
      add("kernel", l.op == Op::Pool && o.global ? "global" : by(g.kh, g.kw));
      if (l.op != Op::Pool) add("dilation", by(g.dh, g.dw));
      add("stride", by(g.sh, g.sw));
      add("pads", g.pt + g.pb + g.pl + g.pr == 0                     ? "none"
                  : g.pt == g.pb && g.pl == g.pr && g.pt == g.pl ? "even"
                  : g.pt == g.pb && g.pl == g.pr                 ? "even on each axis"
                                                                 : "uneven");
      if (l.op == Op::Pool) {
        add("mode", l.p[1] ? "average" : "max");
        add("ceil mode", std::to_string(ceil_mode_of(l)));
        if (l.p[1]) add("border", std::to_string(o.border));
      } else {
        const uint32_t G = o.groups;
        add("groups", G == 1 ? "1" : G == l.in.c && G == l.out.c ? "depthwise" : "grouped");
        add("bias", l.p[3] == 0 ? "none" : l.p[3] == 1 ? "an address" : "behind the weights");
        if (l.op == Op::Deconv) add("output padding", by(o.out_pad_h, o.out_pad_w));
        if (o.buffer) add("buffer word", o.requant[0] ? "requantizing" : "yes");
        if (int8 && o.fix[0] >= 0) add("right shift", std::to_string(o.fix[0]));
        if (l.second_out) add("second output id", "yes");
      }
      add("relu", o.relu ? o.cap ? "capped" : "yes" : "no");
      break;
    }
    case Op::Eltwise: {
      const std::vector<uint8_t> t = eltwise_terms(l);
      add("operation", o.code == 0 ? "product" : o.code == 2 ? "maximum" : "sum");
      const std::set<uint8_t> distinct(t.begin(), t.end());
      add("inputs", std::to_string(t.size()) + (distinct.size() < t.size() ? ", one named again" : ""));
      // Where a tensor is named again, and where the chain's slice is first named.
      for (size_t j = 1; j < t.size(); j++)
        if (std::find(t.begin(), t.begin() + std::ptrdiff_t(j), t[j]) != t.begin() + std::ptrdiff_t(j))
          add("named again", "at " + std::to_string(j));
      add("chain's slice", "at " + std::to_string(std::find(t.begin(), t.end(), 0) - t.begin()));
      add("relu", o.relu ? "yes" : "no");
      break;
    }
    case Op::BroadcastBinary: {
      std::string b;
      for (int d = 0; d < 4; d++)
        if (o.broadcast >> d & 1) b += (b.empty() ? "" : ",") + std::string(1, "nchw"[d]);
      add("broadcast", b.empty() ? "none" : b);
    }
      [[fallthrough]];
    case Op::EltwiseBinary:
    case Op::ConstBinary:
      add("operation", code(l.p[0]));
      if (o.same) add("operands", "the same tensor");
      if (l.op == Op::ConstBinary) add("constant", l.p[2] ? "left" : "right");
      if (int8 && (o.scale[0] != 1 || o.shift[0] || o.scale[1] != 1 || o.shift[1])) add("scales and shifts", "drawn");
      add("relu", o.relu ? o.cap ? "capped" : "yes" : "no");
      break;
    case Op::Active:
      add("type", std::to_string(l.p[0]));
      break;
    case Op::Prelu:
      add("slope", l.p[1] ? "per channel" : l.p[0] == 0 ? "shared 0" : "shared");
      if (o.cap) add("cap", "yes");
      if (int8) add("slope path", o.fix[0] > 0 ? "yes" : "no (a copy)");
      break;
    case Op::Batchnorm:
    case Op::Scale:
      add("relu", o.relu ? "yes" : "no");
      break;
    case Op::Upsample:
      add("factor", std::to_string(l.p[0]));
      break;
    case Op::Reduce:
      add("method", std::array<const char *, 4>{"mean", "sum", "max", "min"}[l.p[0] & 3]);
      add("axes", l.p[1] ? "h and w" : l.axis == 2 ? "h" : "w");
      break;
    case Op::Pad:
      add("mode", std::array<const char *, 4>{"constant", "reflect", "symmetric", "edge"}[l.p[3] & 3]);
      break;
    case Op::Lrn:
      add("size", std::to_string(l.p[0]));
      break;
    case Op::BiasAdd:
      add("relu", o.relu ? o.cap ? "capped" : "yes" : "no");
      if (int8) add("multiplier", l.p[0] < 0 ? "negative" : l.p[0] == 0 ? "0" : "positive");
      break;
    case Op::Normalize:
      add("across", l.p[0] ? "channels and positions" : "channels");
      add("scale", l.p[1] ? "shared" : "per channel");
      add("relu", o.relu ? "yes" : "no");
      break;
    case Op::ArithShift:
      add("shift", std::array<const char *, 3>{"left", "right", "right rounding"}[l.p[0] % 3]);
      add("counts", std::array<const char *, 3>{"constant", "per channel", "per element"}[l.p[2] % 3]);
      add("input", l.p[3] ? "signed" : "unsigned");
      break;
    case Op::Concat:
      add("axis", std::to_string(l.axis) + (o.same ? ", the same tensor twice" : ""));
      break;
    default:
      break;
  }
  if (l.in.c > 4095) add("channels", "past one command");
  return v;
}

std::string describe(const Chain &c) {
  std::ostringstream s;
  s << "seed " << c.seed << (c.int8 ? c.pack0 ? ", 8-bit, pack_flag 0" : ", 8-bit" : ", float") << ", input " << c.in.n << "x" << c.in.c << "x"
    << c.in.h << "x" << c.in.w << ":";
  for (const Global &g : c.head)
    s << " global " << gop_name(g.op) << "(" << g.p[0] << "," << g.p[1] << ") of " << g.in.n << "x" << g.in.c << "x"
      << g.in.h << "x" << g.in.w << " -> " << g.out.n << "x" << g.out.c << "x" << g.out.h << "x" << g.out.w << "; then";
  for (const Layer &l : c.layers) {
    s << " " << op_name(l.op);
    if (l.op == Op::StrideSlice || l.op == Op::Pad || l.op == Op::Tile || l.op == Op::Reduce || l.op == Op::Concat)
      s << "[axis " << l.axis << "]";
    s << "(" << l.p[0] << "," << l.p[1] << "," << l.p[2] << "," << l.p[3] << (l.second_out ? ",second" : "")
      << (l.side_store ? ",stored" : "") << ")";
    // The drawn options past p[], and an eltwise layer's inputs by source.
    std::string opts;
    for (const DrawnOption &d : options_of(l, c.int8)) opts += (opts.empty() ? "" : ", ") + d.option + " " + d.value;
    if (!l.o.terms.empty()) {
      opts += ", sources";
      for (uint8_t t : l.o.terms) opts += " " + std::to_string(t);
    }
    if (!opts.empty()) s << "{" << opts << "}";
    s << " -> " << l.out.n << "x" << l.out.c << "x" << l.out.h << "x" << l.out.w << ";";
  }
  for (const Global &g : c.tail)
    s << " global " << gop_name(g.op) << "(" << g.p[0] << "," << g.p[1] << (g.one_n ? ",1N" : "")
      << (g.header >= 0 ? ",header " + std::to_string(g.header) : "") << ") -> " << g.out.n << "x" << g.out.c << "x"
      << g.out.h << "x" << g.out.w << ";";
  return s.str();
}

std::string describe(const Slicing &s) {
  std::ostringstream o;
  o << "n_slice " << s.n_slice << ", " << s.stages << " stage(s)";
  if (s.h_rows) o << ", " << s.h_rows << " output row(s) per row slice";
  if (s.span) o << " (its window spanning the padded input)";
  return o.str();
}

// A global reorg into depth whose item rows (c h of them) do not fill whole
// blocks of 2 x 2 cannot hold its input in its output: the run answers 1009.
void mark_tail_refusals(Chain &c) {
  for (const Global &g : c.tail)
    if ((g.op == GOp::Reorg && (g.in.c * g.in.h) % 4 != 0) || tail_header_refused(c, g)) c.refused = true;
}

namespace {

// A deconvolution of stride 1 and padding 1, as many channels out as in,
// before the chain's first padded convolution or pooling, drawn on a stream
// of its own (so that the chains of a seed stay as they were): it keeps its
// input's shape, and under row slices its last slice must hand the window
// after it the rows of bottom padding it takes.
void insert_deconv(Chain &c, uint64_t seed) {
  Rng r(seed ^ 0xdec0ull);
  if (!r.one_in(3)) return;
  for (size_t i = 0; i < c.layers.size(); i++) {
    const Layer &next = c.layers[i];
    if (!(next.op == Op::Conv || next.op == Op::Pool) || window_of(next).pt == 0) continue;
    if (next.in.c > kLanes) return;
    Layer d;
    d.op = Op::Deconv;
    d.in = d.out = next.in;
    d.p[0] = int32_t(next.in.c), d.p[1] = 1, d.p[2] = 1, d.p[3] = int32_t(r.in(0, 1));
    c.layers.insert(c.layers.begin() + std::ptrdiff_t(i), d);
    return;
  }
}

// The head (net_fuzz.h), on a stream of its own so that the chains of a seed
// stay as they were.
void draw_head(Chain &c, uint64_t seed, bool wide) {
  Rng r(seed ^ 0x4ead5ull);
  if (wide || c.pack0 || c.layers.empty() || !r.one_in(4)) return;
  static const GOp kFloat[] = {GOp::Conv, GOp::Conv, GOp::Prelu, GOp::Pool};
  static const GOp kInt8[] = {GOp::Mulshift, GOp::Prelu, GOp::Pool};
  Global g;
  g.op = c.int8 ? kInt8[r.in(0, 2)] : kFloat[r.in(0, 3)];
  g.in = g.out = c.in;
  switch (g.op) {
    case GOp::Pool:
      g.in.h = 2 * c.in.h, g.in.w = 2 * c.in.w;
      break;
    case GOp::Conv:
      g.p[0] = int32_t(r.in(0, 1));
      break;
    case GOp::Mulshift:
      g.p[0] = int32_t(r.in(1, 9)), g.p[1] = int32_t(r.in(0, 3));
      break;
    case GOp::Prelu:
      g.p[0] = c.int8 ? int32_t(r.in(1, 3)) : int32_t(r.in(1, 4));
      g.p[1] = c.int8 ? int32_t(r.in(0, 2)) : 0;
      break;
    default:
      break;
  }
  c.head.push_back(g);
}

}  // namespace

Chain draw(uint64_t seed) {
  Rng r(seed);
  Chain c;
  c.seed = seed;
  c.int8 = r.one_in(3);
  // Drawn apart from the chain's own draws.
  c.pack0 = c.int8 && Rng(seed ^ 0x9e3779b9ull).one_in(2);
  c.in = {r.in(1, 9), r.in(1, 70), r.in(1, 8), r.in(1, 8)};
  // Now and then (on a stream of its own) more channels than one command
  // takes, over a few elements a channel: the layers that cut them into
  // pieces of 4,032.
  const bool wide = Rng(seed ^ 0x3a1deull).one_in(24);
  if (wide) c.in = {r.in(1, 2), r.in(4033, 4300), r.in(1, 2), r.in(1, 2)};
  const uint32_t len = r.in(2, 4);
  // The layout check of a group follows at most 1,024 command accesses in a
  // time step (the firmware's heap holds no more; a float depthwise
  // deconvolution of 64 channels over 8 items, 512 commands, is refused as
  // "the group is too large to check"): the grouped layers' commands are
  // drawn to about 200 in all.
  size_t commands = 0;
  for (uint32_t i = 0; i < len; i++) {
    std::optional<Layer> l;
    for (int tries = 0; tries < 50 && !l; tries++) {
      l = draw_layer(r, c.int8, c.layers.empty() ? c.in : c.layers.back().out, i + 1 == len, wide);
      if (l && commands + grouped_commands(*l, c.int8, c.in.n) > 200) l.reset();
    }
    if (!l) break;
    commands += grouped_commands(*l, c.int8, c.in.n);
    c.layers.push_back(*l);
  }
  // A chain cut short (no layer fitting after its last): that one's output
  // is the chain's, stored once, read by no second id.
  if (!c.layers.empty()) c.layers.back().side_store = c.layers.back().second_out = false;
  insert_deconv(c, seed);
  mark_refusals(c);
  // A tail reads the group's output as one tensor: not as channel groups
  // (nor a wide chain's, which the global layers here do not take).
  if (!c.layers.empty() && !(c.layers.back().op == Op::Reorg && c.layers.back().p[0]) && !wide)
    c.tail = draw_tail(seed, c.int8, c.layers.back().out);
  if (!wide) extend_tail(c, seed);
  retype_tail(c, seed);
  draw_head(c, seed, wide);
  if (c.tail.size() > kTailMax) throw std::logic_error("draw: a tail of more global layers than laid out");
  mark_tail_refusals(c);
  return c;
}

Chain draw_lane_rows(uint64_t seed) {
  Rng r(seed ^ 0x1a9e5011ull);
  Chain c;
  c.seed = seed;
  c.int8 = r.one_in(2);
  // One to five rows of lanes; the last channel alone in its row, last in
  // it, or between. By the seed (an odd count of them), so that a few seeds
  // in a row take each count, and each with both kinds of first layer.
  static const uint32_t kChannels[] = {64, 65, 66, 100, 127, 128, 129, 130, 160, 191, 192, 193, 255, 256, 257};
  static_assert(std::size(kChannels) % 2 == 1, "each count with odd and even seeds");
  c.in = {r.in(1, 4), kChannels[seed % std::size(kChannels)], r.in(1, 4), r.in(1, 4)};
  // Even seeds: a first layer that loads a coefficient per channel (a
  // depthwise convolution's weights a row each); odd seeds: one that reads
  // its input's channels by its own record or beside an operand's (a concat
  // along c takes an input below 64 channels: along w here).
  static const Op kFloatCoeff[] = {Op::Batchnorm, Op::Scale, Op::Prelu, Op::BiasAdd, Op::Normalize, Op::Conv, Op::Deconv};
  static const Op kInt8Coeff[] = {Op::BiasAdd, Op::Normalize, Op::Conv, Op::Deconv};
  static const Op kReaders[] = {Op::Conv, Op::Deconv, Op::Concat, Op::Eltwise, Op::EltwiseBinary};
  const bool coeff = seed % 2 == 0;
  const uint32_t len = r.in(1, 2);
  size_t commands = 0;
  for (uint32_t i = 0; i < len; i++) {
    std::optional<Layer> l;
    for (int tries = 0; tries < 50 && !l; tries++) {
      std::optional<Op> op;
      if (i == 0 && coeff)
        op = c.int8 ? kInt8Coeff[r.in(0, std::size(kInt8Coeff) - 1)] : kFloatCoeff[r.in(0, std::size(kFloatCoeff) - 1)];
      else if (i == 0)
        op = kReaders[r.in(0, std::size(kReaders) - 1)];
      l = draw_layer(r, c.int8, c.layers.empty() ? c.in : c.layers.back().out, i + 1 == len, false, op, 300);
      if (l && i == 0 && coeff) {
        // Coefficients per channel: slopes and scales loaded, convolutions
        // depthwise (undilated: the 8-bit ones take no dilation).
        if (l->op == Op::Prelu) l->p[1] = 1;
        if (l->op == Op::Normalize) l->p[1] = 0;
        if (l->op == Op::Conv || l->op == Op::Deconv) {
          l->p[0] = int32_t(l->in.c), l->o.groups = l->in.c;
          if (c.int8) l->o.geo.dh = l->o.geo.dw = 1;
          const std::optional<Shape> out = out_of(*l, l->in);
          if (out) l->out = *out; else l.reset();
        }
      }
      if (l && commands + grouped_commands(*l, c.int8, c.in.n) > 200) l.reset();
    }
    if (!l) break;
    commands += grouped_commands(*l, c.int8, c.in.n);
    c.layers.push_back(*l);
  }
  if (!c.layers.empty()) c.layers.back().side_store = c.layers.back().second_out = false;
  mark_refusals(c);
  return c;
}

Chain with_tail(Chain c, std::vector<Global> tail) {
  if (c.layers.empty() || !shape_tail(tail, c.layers.back().out))
    throw std::invalid_argument("with_tail: a global layer does not fit its input");
  if (tail.size() > kTailMax) throw std::invalid_argument("with_tail: more global layers than a tail holds");
  c.tail = std::move(tail);
  mark_tail_refusals(c);
  return c;
}

Shape out_shape(const Chain &c) { return c.tail.empty() ? c.layers.back().out : c.tail.back().out; }

Chain commuted(const Chain &c) {
  Chain m = c;
  if (m.tail.empty() || !is_elementwise(m.tail[0].op)) return m;
  std::rotate(m.tail.begin(), m.tail.begin() + 1, m.tail.end());
  shape_tail(m.tail, c.layers.back().out);
  return m;
}

void mark_refusals(Chain &c) {
  c.refused = c.rows_refused = false;
  c.rows_ok = true;
  // Row slices cut the rows after the last convolution or pooling; an
  // upsample or a strided slice along h may only follow it, and operands
  // loaded after a strided slice along h need it to start at row 0, so that
  // every slice's rows start where the loads put them.
  const size_t cut = cut_point(c);
  bool h_begin = false, h_padded = false;
  for (size_t i = 0; i < c.layers.size(); i++) {
    const Layer &l = c.layers[i];
    if ((l.op == Op::StrideSlice || l.op == Op::Pad || l.op == Op::Tile) && l.axis == 0) c.refused = true;
    if (l.op == Op::Pad && l.axis == 1) c.refused = true;
    if (changes_rows(l)) c.rows_refused = true;
    // Normalized across an item's positions: its rows all in one slice.
    if (l.op == Op::Normalize && l.p[0]) c.rows_refused = true;
    // The 8-bit kernels: a depthwise layer (on the pooling engine) takes no
    // dilation; the eltwise layer only sums.
    const bool depthwise = l.o.groups > 1 && l.o.groups == l.in.c && l.o.groups == l.out.c;
    const Geometry g = geometry_of(l);
    if (c.int8 && (l.op == Op::Conv || l.op == Op::Deconv) && depthwise && (g.dh != 1 || g.dw != 1)) c.refused = true;
    if (c.int8 && l.op == Op::Eltwise && l.o.code >= 0 && l.o.code != 1) c.refused = true;
    // A global pooling's window is every row: no window after it is cut
    // into row slices.
    if (l.op == Op::Pool && l.o.global && i + 1 < cut) c.rows_ok = false;
    // The 8-bit pooling kernel is one command of at most 4,095 channels (its
    // generator does not cut them, as the float ones do).
    if (c.int8 && l.op == Op::Pool && l.in.c > 4095) c.refused = true;
    // An 8-bit arithmetic shift by counts per channel takes 16-bit data.
    if (l.op == Op::ArithShift && l.p[2] == 1) c.refused = true;
    // A broadcast operand of rows is laid by windows of the slices' rows
    // past the windows alone.
    if (l.op == Op::BroadcastBinary && !(l.o.broadcast & 4) && i < cut) c.rows_ok = false;
    // The square root writes its input (no scratch): a store of that input
    // after it is refused.
    if (l.op == Op::Active && l.p[0] == 5 && i > 0 && c.layers[i - 1].side_store) c.refused = true;
    if (l.op == Op::Reorg) c.rows_refused = true;
    if (l.op == Op::Deconv && !is_window(l)) c.rows_ok = false;
    const bool h_step = l.op == Op::Upsample || (l.op == Op::StrideSlice && l.axis == 2);
    if (h_step && i < cut) c.rows_ok = false;
    if (l.op == Op::StrideSlice && l.axis == 2) {
      h_begin = h_begin || l.p[0] != 0;
      if (l.p[0] % l.p[1] != 0) c.rows_ok = false;
    }
    if (uses_operand(l.op) && h_begin) c.rows_ok = false;
    // A strided slice along h beginning past row 0 leaves the first slices
    // none of its rows: a pad along h after it would pad rows from none
    // (refused: no command would write them).
    if (l.op == Op::Pad && l.axis == 2 && h_begin) c.rows_ok = false;
    // A pad along h adds rows to the first and the last row slice only: the
    // windows, an operand's slices and a strided slice along h after it take
    // every slice's rows alike, and a mirrored pad reads inside its slice
    // (refused where the slice holds fewer rows); not cut into row slices.
    if (l.op == Op::Pad && l.axis == 2) {
      if (i < cut || l.p[3] == 1 || l.p[3] == 2) c.rows_ok = false;
      h_padded = true;
    }
    if (h_padded && (uses_operand(l.op) || (l.op == Op::StrideSlice && l.axis == 2))) c.rows_ok = false;
  }
  if (c.refused) c.rows_ok = false;
  // Row slices compute the rows of a tensor that the windows after it read:
  // a side store needs them to read every row (no stride past its window,
  // no rows left past the last window).
  for (size_t i = 0; i < c.layers.size(); i++)
    for (size_t j = i + 1; j < c.layers.size() && c.layers[i].side_store; j++) {
      const Layer &l = c.layers[j];
      const Window w = is_window(l) ? window_of(l) : Window{1, 1, 0, 0};
      if ((l.in.h + w.pt + w.pb - w.k) % w.s != 0 || w.k < w.s) c.layers[i].side_store = false;
    }
}

Chain chain_of(bool int8, const Shape &in, std::vector<Layer> layers) {
  Chain c;
  c.int8 = int8;
  c.in = in;
  Shape cur = in;
  for (Layer &l : layers) {
    l.in = cur;
    const std::optional<Shape> o = out_of(l, cur);
    if (!o) throw std::invalid_argument("chain_of: a layer does not fit its input");
    cur = l.out = *o;
  }
  c.layers = std::move(layers);
  mark_refusals(c);
  return c;
}

namespace {

// The chain's windows from layer `from` on, as one window over that layer's
// input: combined stride, extent and paddings.
struct Combined {
  uint32_t S = 1, E = 1, T = 0, B = 0;
};
Combined combined(const Chain &c, size_t from) {
  Combined k;
  for (size_t i = from; i < c.layers.size(); i++) {
    if (!is_window(c.layers[i])) continue;
    const Window w = window_of(c.layers[i]);
    k.E += (w.k - 1) * k.S;
    k.T += w.pt * k.S;
    k.B += w.pb * k.S;
    k.S *= w.s;
  }
  return k;
}

}  // namespace

Slicings slicings_of(const Chain &c) {
  Rng r(c.seed ^ 0x5a5a5a5aull);
  Slicings s;
  const uint32_t N = c.in.n, q = c.int8 ? 4 : 1;
  s.one.n_slice = align_up(N, q);
  if (N > q) {
    Slicing b;
    b.n_slice = q * r.in(1, (N - 1) / q);
    b.stages = r.in(1, 3);
    s.batch = b;
  }
  if (c.rows_ok && !c.layers.empty()) {
    const Combined k = combined(c, 0);
    const size_t cut = cut_point(c);
    const uint32_t cut_h = cut ? c.layers[cut - 1].out.h : c.in.h;
    // Rows per slice at the cut point: the first slice must hold the whole
    // top padding, and every strided slice along h must take whole strides
    // of each slice.
    std::vector<uint32_t> fits;
    for (uint32_t h = std::max(1u, ceil_div(k.T, k.S)); h < cut_h && fits.size() < 3; h++) {
      bool ok = true;
      uint32_t rows = h;
      for (size_t i = cut; i < c.layers.size(); i++) {
        const Layer &l = c.layers[i];
        if (l.op == Op::StrideSlice && l.axis == 2 && rows % uint32_t(l.p[1]) != 0) ok = false;
        rows = rows_after(l, rows);
      }
      if (ok) fits.push_back(h);
    }
    // Keep the row counts that give the group several row slices, counted
    // as the interpreter counts them from the first input's slice record.
    fits.erase(std::remove_if(fits.begin(), fits.end(),
                              [&](uint32_t h) {
                                const uint32_t step = h * k.S, H = c.in.h;
                                const uint32_t h_eff = (k.T + k.B + H - k.E) % k.S == 0 && k.E > k.B ? H + k.B + 1 - k.E
                                                       : k.B < k.E                                  ? H + k.B - k.E + 1
                                                                                                     : H;
                                return !(step < k.T + h_eff);
                              }),
               fits.end());
    if (!fits.empty()) {
      Slicing h;
      h.n_slice = s.batch && r.one_in(2) ? s.batch->n_slice : s.one.n_slice;
      h.h_rows = fits[r.in(0, uint32_t(fits.size()) - 1)];
      h.stages = r.in(1, 2);
      s.rows = h;
    }
    // Every output row in one row slice whose window spans the padded input
    // (the windows' combined rows hold where no layer before them changes
    // the rows).
    bool rows_kept = true;
    for (size_t i = 0; i < cut; i++) {
      const Layer &l = c.layers[i];
      if (changes_rows(l)) rows_kept = false;
    }
    Slicing span;
    span.n_slice = s.batch && r.one_in(2) ? s.batch->n_slice : s.one.n_slice;
    span.h_rows = cut_h;
    span.stages = r.in(1, 2);
    span.span = true;
    if (rows_kept) s.span = span;
  }
  return s;
}

int64_t slice_h_eff(const Chain &c, const Slicing &s) {
  const Combined k = combined(c, 0);
  const int64_t T = k.T, B = k.B, H = c.in.h, a = k.S;
  const int64_t b = s.span ? int64_t(s.h_rows - 1) * k.S + k.E : k.E, W3 = b;
  const int64_t rest = T + B + H - b;
  return (rest % a + a) % a == 0 && b > B ? H + B + 1 - b : B < W3 ? H + B - W3 + 1 : H;
}

namespace {

struct Input {
  uint32_t id;
  Shape shape;
  Bytes bytes;
};


// A region of the group's local memory and what it holds.
struct Region {
  RegionKind kind = RegionKind::Slice;
  uint32_t bytes = 0;  // the most it takes in a lane
  uint32_t sure = 4;   // from its start, the bytes every slice writes in lane 0
  uint32_t roomy = 0;  // its offset in the roomy layout
  bool lane0 = true;   // starts at lane 0
  int layer = -1;      // the layer it belongs to (-1: the chain's input)
  bool once = false;   // a coefficient loaded in the group's first iteration only
};

// An item of the body: a load for layer `layer`, the layer, or a store of
// its output; `index` into its list.
enum class ItemKind { Load, Layer, Store };
struct BodyItem {
  ItemKind kind;
  int layer;
  size_t index;
};
struct Access {
  size_t item;
  size_t region;
  bool write;
};

// Lane-local allocation of the group's regions: bump allocation in the
// roomy layout, or the offsets a plan gives each region.
struct Local {
  uint32_t end = 0;
  const std::vector<uint32_t> *at = nullptr;
  std::vector<Region> regions;
  uint32_t take(uint32_t bytes, RegionKind kind, int layer, uint32_t sure) {
    const uint32_t roomy = end;
    end = align_up(end + bytes, 0x100);
    if (end > kLaneBytes) throw std::length_error("the chain's slices do not fit a lane");
    return add(bytes, kind, layer, sure, roomy);
  }
  // A region at the roomy offset of another (the scratch the layers share).
  uint32_t alias(uint32_t bytes, RegionKind kind, int layer, uint32_t sure, uint32_t roomy) {
    return add(bytes, kind, layer, sure, roomy);
  }
  size_t last() const { return regions.size() - 1; }

 private:
  uint32_t add(uint32_t bytes, RegionKind kind, int layer, uint32_t sure, uint32_t roomy) {
    Region r;
    r.kind = kind, r.bytes = bytes, r.sure = std::min(sure, bytes), r.roomy = roomy, r.layer = layer;
    regions.push_back(r);
    return at ? (*at)[regions.size() - 1] : roomy;
  }
};

struct Program {
  Group g;
  std::vector<Group> head, tail;  // the global groups before and after it
  std::vector<Input> inputs;
  Bytes coeff;
  uint32_t local_bytes = 0;  // per lane, from offset 0
  // The body as the model of the layout sees it: the regions, the items, who
  // writes and reads what, and each item's place in the steps.
  std::vector<Region> regions;
  std::vector<BodyItem> items;
  std::vector<Access> accesses;
  struct Place {
    uint32_t step, stage;
    bool te;
    uint32_t index;  // among its engine's items of the step
  };
  std::vector<Place> places;
  uint32_t slices = 1;  // batch slices times h slices
  std::vector<size_t> untaken;  // inputs whose record their layer does not take
  // Each layer's regions: its input (the previous slice), output, loaded
  // operand (none: SIZE_MAX) and kernel scratch.
  struct LayerRegions {
    size_t in, out, operand;
    std::vector<size_t> scratch;
    std::vector<size_t> terms;  // an eltwise layer's inputs, in order (a region named twice: twice)
  };
  std::vector<LayerRegions> layer_regions;
  std::vector<std::string> order_kinds;  // what a drawn order moved (LocalPlan::order)
};

Bytes input_bytes(Rng &r, const Shape &s, bool int8) {
  Bytes b;
  for (size_t i = 0; i < count(s); i++) {
    if (int8) {
      b.push_back(uint8_t(r.g()));
    } else {
      const float v = float(int(r.in(0, 63)) - 32) / 4.0f;
      const size_t at = b.size();
      b.resize(at + 4);
      std::memcpy(b.data() + at, &v, 4);
    }
  }
  return b;
}

uint64_t add_coeff(Bytes &coeff, const Bytes &b) {
  const uint64_t at = coeff.size();
  coeff.insert(coeff.end(), b.begin(), b.end());
  coeff.resize(align_up(uint32_t(coeff.size()), 0x100), 0);
  return at;
}

// Where layer i's side output lies past the neuron base.
uint64_t side_offset(size_t i) { return kBoundary + 0x200000 * (i + 1); }
// Where the local group's output (j = 0) and the tail's tensors lie, and the
// scratch of the float reorg and the index select: behind every tensor of
// the tail, as a compiler places a layer's scratch apart from its operands.
constexpr uint32_t kTailId = 60;
constexpr uint64_t tail_offset(size_t j) { return kBoundary + 0x1000000 + 0x400000 * j; }
constexpr uint64_t kTailScratch = tail_offset(kTailMax);

// Where the tail's 1N conversions and index selects take the message's
// scratch buffer, from the neuron base.
constexpr uint64_t kTailMessageScratch = kBoundary + 0x3000000;
static_assert(kTailScratch + 0x400000 <= kTailMessageScratch, "the tail's scratch ends before the message's");

// Whether the tail's layer j reads (writes) 8-bit data 4N: up to the first
// layer storing 1N (net_fuzz.h).
bool tail_in_4n(const Chain &c, size_t j) {
  if (!c.int8) return false;
  for (size_t k = 0; k < j && k < c.tail.size(); k++)
    if (c.tail[k].one_n) return false;
  return true;
}
bool tail_out_4n(const Chain &c, size_t j) { return tail_in_4n(c, j) && !c.tail[j].one_n; }
bool tail_uses_message_scratch(const Chain &c) {
  return std::any_of(c.tail.begin(), c.tail.end(),
                     [](const Global &g) { return g.one_n || g.op == GOp::IndexSelect; });
}

Bytes floats(const std::vector<float> &v) {
  Bytes b(v.size() * 4);
  std::memcpy(b.data(), v.data(), b.size());
  return b;
}

// Random weights and biases of a kernel of `taps` positions from `icg`
// input channels (those of an output channel's group) to OC channels, an
// output channel's weights in its lane, a row per lane row of channels:
// float input channels paired, (t, j) at (t * pairs + j / 2) * 2 + j % 2 (a
// float depthwise convolution's taps alone); 8-bit in words of four input
// channels, a convolution's tap-major ((t * groups + j / 4) * 4 + j % 4,
// signed), a deconvolution's with the kernel plane innermost (((j / 4) *
// taps + t) * 4 + j % 4, unsigned and mostly 0: its sums are not shifted and
// saturate soon); an 8-bit depthwise layer (run by the pooling engine) its
// taps as bytes. `after` (8-bit): each row ends in a word holding its
// channel's 16-bit bias. Biases: float, or 16-bit.
struct Kernel {
  uint32_t lane_words;  // float or 8-bit words a row (bytes for `bytes`)
  bool bytes = false;   // 8-bit depthwise: the taps as bytes
  Bytes w, b;
};
Kernel kernel_of(Rng &r, uint32_t taps, uint32_t icg, uint32_t OC, bool int8, bool deconv, bool depthwise,
                 bool after = false) {
  Kernel k;
  if (!int8) {
    const uint32_t pairs = depthwise && !deconv ? 0 : ceil_div(icg, 2);
    k.lane_words = pairs ? taps * pairs * 2 : taps;
    std::vector<float> v(size_t(OC) * k.lane_words, 0.0f);
    for (uint32_t o = 0; o < OC; o++)
      for (uint32_t j = 0; j < (pairs ? icg : 1); j++)
        for (uint32_t t = 0; t < taps; t++)
          v[o * k.lane_words + (pairs ? (t * pairs + j / 2) * 2 + j % 2 : t)] = float(int(r.in(0, 4)) - 2);
    k.w = floats(v);
    std::vector<float> b(OC);
    for (float &x : b) x = float(int(r.in(0, 8)) - 4) / 4.0f;
    k.b = floats(b);
    return k;
  }
  std::vector<int16_t> bias(OC);
  for (int16_t &v : bias) v = deconv ? int16_t(r.in(0, 20)) : int16_t(int(r.in(0, 200)) - 100);
  for (int16_t v : bias) k.b.push_back(uint8_t(v)), k.b.push_back(uint8_t(uint16_t(v) >> 8));
  if (depthwise) {
    k.bytes = true;
    k.lane_words = taps;
    for (uint32_t i = 0; i < OC * taps; i++) k.w.push_back(deconv ? uint8_t(r.one_in(4) ? 1 : 0) : uint8_t(r.in(0, 6) - 3));
    return k;
  }
  const uint32_t groups = ceil_div(icg, 4), kernel_words = taps * groups;
  k.lane_words = kernel_words + (after ? 1 : 0);
  k.w.assign(size_t(OC) * k.lane_words * 4, 0);
  for (uint32_t o = 0; o < OC; o++) {
    for (uint32_t j = 0; j < icg; j++)
      for (uint32_t t = 0; t < taps; t++) {
        const size_t word = size_t(o) * k.lane_words + (deconv ? (j / 4) * taps + t : t * groups + j / 4);
        k.w[word * 4 + j % 4] = deconv ? uint8_t(r.one_in(4) ? 1 : 0) : uint8_t(r.in(0, 6) - 3);
      }
    if (after) std::memcpy(&k.w[(size_t(o) * k.lane_words + kernel_words) * 4], &bias[o], 2);
  }
  return k;
}


// A global layer's item: `g` of the chain's data size from tensor `in`
// (`in_ref`; an eltwise layer names it twice, at `in_offset` past the neuron
// base) to `out_ref`, its store modes those of 4N or 1N 8-bit data. An
// index select's indices and a convolution's weights and bias (drawn from
// `data`) go to the coefficients.
Words global_item(const Chain &c, const Global &g, uint32_t in, uint64_t in_offset, const Words &in_ref,
                  const Words &out_ref, bool in_4n, bool out_4n, Bytes &coeff, Rng *data) {
  const uint32_t ds = c.int8 ? kInt8 : kFp32;
  auto mode_of = [](bool four_n) { return four_n ? FW_STORE_MODE_4N : FW_STORE_MODE_1N; };
  const uint32_t in_mode = mode_of(in_4n), out_mode = mode_of(out_4n);
  uint32_t type = 0;
  Record rec;
  Words refs = Words().append(in_ref).append(out_ref);
  switch (g.op) {
    case GOp::Mulshift: {
      type = DYNAMIC_LAYER_MULSHIFT;
      mulshift_param_t r = {};
      r.multiplier = uint32_t(g.p[0]), r.shift = uint32_t(g.p[1]);
      r.fix8b_opt[0] = r.fix8b_opt[1] = 1;  // signed in and out
      rec = record_of(r);
      break;
    }
    case GOp::Prelu: {
      type = DYNAMIC_LAYER_PRELU;
      prelu_param_t r = {};
      r.shared_slope = bits(c.int8 ? float(g.p[0]) : float(g.p[0]) / 4.0f);
      r.channel_shared = 1;
      if (c.int8) r.fix8b_opt[0] = 1, r.fix8b_opt[2] = 1, r.fix8b_opt0 = uint8_t(g.p[1]);
      rec = record_of(r);
      break;
    }
    case GOp::Eltwise: {
      // The tensor with itself, weighted.
      type = DYNAMIC_LAYER_ELTWISE;
      eltwise_param_t r = {};
      r.op = 1;
      r.input_num = 2;
      if (c.int8) r.fix8b_in_a[0] = r.fix8b_in_a[1] = 1;
      rec = record_of(r);
      auto coeff = [&](int32_t k) { return c.int8 ? uint32_t(k) : bits(float(k) / 2.0f); };
      refs = Words()
                 .word(0).word(in).word(coeff(g.p[0])).dword(in_offset)
                 .word(0).word(in).word(coeff(g.p[1])).dword(in_offset)
                 .append(out_ref);
      break;
    }
    case GOp::Reorg: {
      type = DYNAMIC_LAYER_REORG;
      reorg_param_t r = {};
      r.stride = 2;
      r.scratch = kTailScratch;
      rec = record_of(r);
      break;
    }
    case GOp::Depth2Space: {
      type = DYNAMIC_LAYER_DEPTH2SPACE;
      depth2space_param_t r = {};
      r.block_shape[0] = r.block_shape[1] = 2;
      r.in_channel_first = r.out_channel_first = 1;
      rec = record_of(r);
      break;
    }
    case GOp::Reshape: {
      type = DYNAMIC_LAYER_RESHAPE;
      reshape_param_t r = {};
      r.shape_num = 4;
      r.shape_spec[0] = 0, r.shape_spec[1] = int32_t(g.out.c), r.shape_spec[2] = 1, r.shape_spec[3] = int32_t(g.out.w);
      r.ref_id = -1;
      rec = record_of(r);
      break;
    }
    case GOp::IndexSelect: {
      type = DYNAMIC_LAYER_INDEX_SELECT;
      index_select_param_t r = {};
      r.axis = g.p[0];
      r.buffer_offset = kTailScratch;
      r.index_is_coeff = 1;
      r.index_num = uint32_t(g.index.size());
      rec = record_of(r);
      Bytes b(4 * g.index.size());
      std::memcpy(b.data(), g.index.data(), b.size());
      refs = Words().append(in_ref).append(coeff_ref(add_coeff(coeff, b))).append(out_ref);
      break;
    }
    case GOp::Pool: {
      type = DYNAMIC_LAYER_POOLING;
      pool_param_t r = {};
      r.c = g.in.c;
      r.kh = r.kw = 2;
      r.stride_h = r.stride_w = 2;
      if (c.int8) r.fix8b_opt0 = r.fix8b_opt1 = 1;
      rec = record_of(r);
      break;
    }
    case GOp::Conv: {
      // 1x1, as many channels out as in; its weights as a local
      // convolution's lie, then its bias.
      type = DYNAMIC_LAYER_CONV;
      conv_param_t r = {};
      r.output_c = uint16_t(g.out.c), r.input_c = uint16_t(g.in.c), r.groups = 1;
      r.kh = r.kw = 1, r.dh = r.dw = 1, r.stride_h = r.stride_w = 1;
      r.bias_mode = uint8_t(g.p[0] ? 1 : 0);
      rec = record_of(r);
      const Kernel k = kernel_of(*data, 1, g.in.c, g.out.c, false, false, false);
      refs = Words().append(in_ref).dword(add_coeff(coeff, k.w));
      if (g.p[0]) refs.dword(add_coeff(coeff, k.b));
      refs.append(out_ref);
      break;
    }
  }
  // A retyped header names its size's store modes.
  uint32_t hs = ds, hin = in_mode, hout = out_mode;
  if (g.header >= 0 && uint32_t(g.header) != ds) {
    hs = uint32_t(g.header);
    hin = hout = hs == kInt8 ? FW_STORE_MODE_4N : hs == kInt16 ? FW_STORE_MODE_2N : FW_STORE_MODE_1N;
  }
  return layer(type, hs, rec, refs, hin, hout);
}

// Where the head's tensors lie past the neuron base: after the message's
// scratch.
constexpr uint32_t kHeadId = 50;
constexpr uint64_t head_offset(size_t k) { return kBoundary + 0x4000000 + 0x400000 * k; }

// The global groups of the head: the net input (id 1) in, tensor kHeadId + k
// out, which the next reads (the local group the last).
std::vector<Group> head_groups(const Chain &c, Bytes &coeff, Rng &data) {
  std::vector<Group> gs;
  for (size_t k = 0; k < c.head.size(); k++) {
    const uint32_t in = k == 0 ? 1 : kHeadId + uint32_t(k) - 1, out = kHeadId + uint32_t(k);
    const Words in_ref = k == 0 ? net_io_ref(1) : neuron_ref(in, head_offset(k - 1));
    gs.push_back(global_group({in}, {key(out, 1)},
                              global_item(c, c.head[k], in, 0, in_ref, neuron_ref(out, head_offset(k)), c.int8,
                                          c.int8, coeff, &data)));
  }
  return gs;
}

// The global groups of the tail: tensor kTailId + j in, kTailId + j + 1 (the
// net output for the last) out; 8-bit data 4N up to a layer storing 1N, 1N
// from there on.
std::vector<Group> tail_groups(const Chain &c, Bytes &coeff) {
  std::vector<Group> gs;
  for (size_t j = 0; j < c.tail.size(); j++) {
    const bool last = j + 1 == c.tail.size();
    const uint32_t in = kTailId + uint32_t(j), out = last ? kOutId : kTailId + uint32_t(j) + 1;
    const Words in_ref = neuron_ref(in, tail_offset(j));
    const Words out_ref = last ? net_io_ref(kOutId) : neuron_ref(out, tail_offset(j + 1));
    gs.push_back(global_group({in}, last ? std::vector<uint32_t>{} : std::vector<uint32_t>{key(out, 1)},
                              global_item(c, c.tail[j], in, tail_offset(j), in_ref, out_ref, tail_in_4n(c, j),
                                          tail_out_4n(c, j), coeff, nullptr)));
  }
  return gs;
}

// The group's program: its regions at the roomy offsets, or at `at` (one
// per region, in the order the roomy layout takes them).
Program program_of(const Chain &c, const Slicing &s, uint64_t data_seed, const LocalPlan &plan = {},
                   const std::vector<uint32_t> *at = nullptr, bool data = true) {
  Rng r(data_seed);
  Program p;
  const bool int8 = c.int8;
  const uint32_t ds = int8 ? kInt8 : kFp32;
  const uint32_t items = int8 ? ceil_div(s.n_slice, 4) : s.n_slice;
  Local local;
  local.at = at;
  auto item = [&](ItemKind k, int layer, size_t index) {
    p.items.push_back({k, layer, index});
    return p.items.size() - 1;
  };
  auto uses = [&](size_t it, size_t region, bool write) { p.accesses.push_back({it, region, write}); };
  // Rows each slice holds before layer i (the window, padding included).
  std::vector<uint32_t> rows(c.layers.size() + 1);
  if (s.h_rows) {
    const Combined k = combined(c, 0);
    rows[0] = (s.h_rows - 1) * k.S + k.E;
    for (size_t i = 0; i < c.layers.size(); i++) {
      const Layer &l = c.layers[i];
      rows[i + 1] = is_window(l) ? (rows[i] - window_of(l).k) / window_of(l).s + 1 : rows_after(l, rows[i]);
    }
  } else {
    rows[0] = c.in.h;
    for (size_t i = 0; i < c.layers.size(); i++) rows[i + 1] = c.layers[i].out.h;
  }
  auto slice_bytes = [&](const Shape &sh, uint32_t rws) {
    return items * ceil_div(sh.c, kLanes) * align_up(rws * sh.w, 32) * 4;
  };
  // A net input (without `data`, a second pass over the same program, its
  // bytes are not drawn: the caller takes them from the first pass).
  auto net_input = [&](const Shape &sh) {
    const uint32_t id = uint32_t(p.inputs.size()) + 1;
    p.inputs.push_back({id, sh, data ? input_bytes(r, sh, int8) : Bytes()});
    return id;
  };
  // A tensor entering the chain before layer i: the group's input.
  auto group_input = [&](uint32_t id, size_t i) {
    if (s.h_rows && i < cut_point(c)) {
      const Combined k = combined(c, i);
      const uint32_t R = (s.h_rows - 1) * k.S + k.E;
      p.g.slices.push_back(SliceRecord{id, R, k.S, s.span ? R : k.E, k.T, k.B, s.span ? R : k.E});
    } else if (s.h_rows) {
      // Past the windows the slices do not overlap.
      p.g.slices.push_back(SliceRecord{id, rows[i], 1, 1, 0, 0, 1});
    } else {
      p.g.inputs.push_back(id);
    }
    return id;
  };
  // A net input entering the chain before layer i, and its group input.
  auto add_input = [&](const Shape &sh, size_t i) { return group_input(net_input(sh), i); };
  TimeStep loads, layers, stores;
  const uint8_t pack = int8 && !c.pack0 ? 1 : 0;
  // A move loading `region` for layer `layer`.
  auto loaded = [&](Words words, size_t region, int layer) {
    uses(item(ItemKind::Load, layer, loads.moves.size()), region, true);
    loads.moves.push_back({0, std::move(words)});
  };
  auto load = [&](uint32_t id, uint32_t at, size_t region, int layer) {
    loaded(move(LD_INPUT_NEURON, ld_input(at, id, ds, 0, pack)), region, layer);
  };
  // A coefficient load: once, or for every slice.
  auto coeff_load = [&](const Bytes &b, uint32_t at, uint32_t C, uint32_t W, uint32_t selector, int layer) {
    ld_coeff_rec_t rec = fields_of<ld_coeff_rec_t>(ld_coeff_rows(add_coeff(p.coeff, b), at, C, W, selector));
    rec.once = plan.per_slice ? 0 : 1;
    local.regions.back().once = !plan.per_slice;
    loaded(move(LD_COEFF, record_of(rec)), local.last(), layer);
  };
  // With a head, the net input is the head's and the group loads the head's
  // output, an intermediate tensor.
  uint32_t cur_id = c.head.empty() ? add_input(c.in, 0) : (net_input(c.head[0].in), group_input(kHeadId + uint32_t(c.head.size()) - 1, 0));
  uint32_t cur_local = local.take(slice_bytes(c.in, rows[0]), RegionKind::Slice, -1, 4 * c.in.w);
  size_t cur_region = local.last();
  if (c.head.empty()) {
    load(cur_id, cur_local, cur_region, 0);
  } else {
    p.head = head_groups(c, p.coeff, r);
    ld_itm_neuron_rec_t ld =
        fields_of<ld_itm_neuron_rec_t>(ld_itm(head_offset(c.head.size() - 1), cur_local, cur_id, 0, cur_id, ds));
    ld.pack_flag = pack;
    loaded(move(LD_ITM_NEURON, record_of(ld)), cur_region, 0);
  }
  // The fixed-point kernels' and activations' scratch: the activations take
  // up to four copies of their slice (three work tensors and a kept input),
  // the 8-bit binary kernels three 16-bit tensors (two items to a word: six
  // copies of a slot's 4N slice).
  uint32_t largest = slice_bytes(c.in, rows[0]);
  for (size_t i = 0; i < c.layers.size(); i++) largest = std::max(largest, slice_bytes(c.layers[i].out, rows[i + 1]));
  // In the roomy layout the layers share it; each layer's use is a region
  // of its own, live while the layer runs.
  const uint32_t buf_bytes = std::max<uint32_t>(0x8000, 6 * largest);
  local.take(buf_bytes, RegionKind::Scratch, -1, 4);
  const uint32_t buf_roomy = local.regions.back().roomy;
  std::vector<size_t> untaken;                         // inputs whose record their layer does not take
  std::vector<Program::LayerRegions> layer_regions;
  for (size_t i = 0; i < c.layers.size(); i++) {
    const Layer &l = c.layers[i];
    const bool last = i + 1 == c.layers.size();
    const uint32_t out_id = last ? (c.tail.empty() ? kOutId : kTailId) : uint32_t(20 + i);
    const int li = int(i);
    // The regions the layer reads and writes besides its input and output.
    std::vector<size_t> reads = {cur_region}, scratches;
    const size_t in_region = cur_region;
    size_t operand_region = SIZE_MAX;
    std::vector<size_t> term_regions;  // an eltwise layer's inputs, in order
    // A reorg lays each of its four channel groups in blocks of its own.
    const uint32_t out_local = local.take(l.op == Op::Reorg ? 4 * slice_bytes(l.in, rows[i + 1])
                                                            : slice_bytes(l.out, rows[i + 1]),
                                          RegionKind::Slice, li, l.op == Op::Reorg && l.p[0] ? 4 : 4 * l.out.w);
    const size_t out_region = local.last();
    // `sure`: the bytes the kernel surely writes there, 0 where it may write
    // none (an overlap is never drawn onto or from such scratch).
    auto scratch = [&](uint32_t sure = 4) {
      const uint32_t a = local.alias(buf_bytes, RegionKind::Scratch, li, sure, buf_roomy);
      scratches.push_back(local.last());
      return a;
    };
    std::vector<uint32_t> w;
    Record rec;
    uint32_t type = 0;
    uint32_t next_id = out_id;
    // A convolution's or deconvolution's coefficient loads, and its words:
    // ids, input, weights, bias (when it has one), output.
    // A convolution's or deconvolution's coefficient loads, and its words:
    // ids, input, weights, bias (an address: `bias` 1), output. A float bias
    // behind the weights (`bias` 2) is loaded after every row of them, in
    // the weights' region; an 8-bit one ends each row (kernel_of).
    // An 8-bit depthwise layer's bias behind its weights lies 4 bytes a tap
    // past them (a row of one input channel's words), 16-bit.
    auto kernel_words = [&](const Kernel &k, uint32_t OC, uint32_t bias) {
      const uint32_t elem = k.bytes ? 1 : 4, rows = ceil_div(OC, kLanes);
      const uint32_t w_bytes = rows * k.lane_words * elem;
      const uint32_t b_at = bias != 2 || (int8 && !k.bytes) ? 0 : k.bytes ? 4 * k.lane_words : w_bytes;
      const uint32_t w_local = local.take(b_at ? b_at + rows * (int8 ? 2 : 4) : w_bytes, RegionKind::Coeff, li,
                                          std::min(w_bytes, k.lane_words * elem));
      reads.push_back(local.last());
      coeff_load(k.w, w_local, OC, k.lane_words, k.bytes ? 2 : 0, li);
      if (b_at) coeff_load(k.b, w_local + b_at, OC, 1, int8 ? 1 : 0, li);
      std::vector<uint32_t> words = {cur_id << 16 | out_id, cur_local, w_local};
      if (bias == 1) {
        const uint32_t b_local = local.take(0x100, RegionKind::Coeff, li, int8 ? 2 : 4);
        reads.push_back(local.last());
        coeff_load(k.b, b_local, OC, 1, int8 ? 1 : 0, li);
        words.push_back(b_local);
      }
      words.push_back(out_local);
      return words;
    };
    switch (l.op) {
      case Op::ConstBinary: {
        type = DYNAMIC_LAYER_CONST_BINARY;
        const_binary_param_t r = {};
        r.const_value = bits(int8 ? float(l.p[1]) : float(l.p[1]) / 4.0f);
        r.op = uint32_t(l.p[0]);
        r.const_is_left = uint8_t(l.p[2]);
        r.if_relu = l.o.relu ? 1 : 0;
        r.relu_upper_limit = bits(float(l.o.cap));
        // 8-bit: the input's scale and right shift, signed input.
        if (int8) r.fix8b_opt[0] = uint8_t(l.o.scale[0]), r.fix8b_opt[2] = uint8_t(l.o.shift[0]), r.fix8b_opt[4] = 1;
        rec = record_of(r);
        w = {cur_id, cur_local, out_id, out_local};
        if (int8) w.push_back(scratch());
        break;
      }
      case Op::Active: {
        type = DYNAMIC_LAYER_ACTIVE;
        active_param_t r = {};
        r.active_type = uint32_t(l.p[0]);
        r.active_arg = float(l.p[1]) / 4.0f;  // the PReLU's slope, the ELU's alpha
        rec = record_of(r);
        w = {cur_id << 16 | out_id, cur_local, out_local};
        // The roots and the absolute value take no work tensor.
        if (l.p[0] != 5 && l.p[0] != 7 && l.p[0] != 8) w.push_back(scratch());
        break;
      }
      case Op::Prelu: {
        type = DYNAMIC_LAYER_PRELU;
        prelu_param_t r = {};
        r.shared_slope = bits(int8 ? float(l.p[0]) : float(l.p[0]) / 4.0f);
        r.channel_shared = l.p[1] == 0;
        r.relu_upper_limit = float(l.o.cap);
        // 8-bit: the kernel's slope path (its first mode flag) and the right
        // shift of the slope's products; without them it copies its input.
        const bool modes = int8 && l.o.fix[0] > 0;
        if (modes) r.fix8b_opt[0] = 1, r.fix8b_opt0 = uint8_t(l.o.fix[1]);
        rec = record_of(r);
        if (l.p[1] != 0) {
          // A loaded slope per channel: the shared one plus a quarter per channel.
          std::vector<float> v(l.in.c);
          for (uint32_t j = 0; j < l.in.c; j++) v[j] = float(l.p[0] + int32_t(j)) / 4.0f;
          const uint32_t at = local.take(4 * ceil_div(l.in.c, kLanes) * 32, RegionKind::Coeff, li, 4);
          reads.push_back(local.last());
          coeff_load(floats(v), at, l.in.c, 1, 0, li);
          // The 8-bit kernel, without its record's modes, copies the input
          // and writes no scratch.
          w = {cur_id << 16 | out_id, cur_local, at, out_local, scratch(int8 ? 0 : 4)};
          break;
        }
        w = {cur_id << 16 | out_id, cur_local, out_local};
        if (l.p[0] != 0) w.push_back(scratch(int8 && !modes ? 0 : 4));
        break;
      }
      case Op::Batchnorm:
      case Op::Scale: {
        const uint32_t C = l.in.c;
        std::vector<uint32_t> co;
        const int k = l.op == Op::Batchnorm || l.p[0] ? 2 : 1;
        for (int j = 0; j < k; j++) {
          std::vector<float> v(C);
          for (float &x : v) x = float(int(r.in(0, 16)) - 8) / 4.0f;
          const Bytes b = floats(v);
          const uint32_t at = local.take(4 * ceil_div(C, kLanes) * 32, RegionKind::Coeff, li, 4);
          reads.push_back(local.last());
          coeff_load(b, at, C, 1, 0, li);
          co.push_back(at);
        }
        w = {cur_id << 16 | out_id, cur_local};
        w.insert(w.end(), co.begin(), co.end());
        w.push_back(out_local);
        if (l.op == Op::Batchnorm) {
          type = DYNAMIC_LAYER_BATCHNORM;
          batchnorm_param_t r = {};
          r.if_relu = l.o.relu ? 1 : 0;
          rec = record_of(r);
        } else {
          type = DYNAMIC_LAYER_SCALE;
          scale_param_t r = {};
          r.shape_axis = 1;
          r.shape_axis_num = 4;
          r.scale_flag = uint8_t(l.p[0]);
          r.if_relu = l.o.relu ? 1 : 0;
          rec = record_of(r);
        }
        break;
      }
      case Op::Eltwise: {
        // The inputs by source (net_fuzz.h, Options): the chain's slice and
        // the loaded operands, each laid once however often it is named.
        const std::vector<uint8_t> terms = eltwise_terms(l);
        const uint32_t sources = *std::max_element(terms.begin(), terms.end());
        std::vector<uint32_t> ids = {cur_id}, at = {cur_local};
        std::vector<size_t> regs = {cur_region};
        for (uint32_t t = 1; t <= sources; t++) {
          ids.push_back(add_input(l.in, i));
          at.push_back(local.take(slice_bytes(l.in, rows[i]), RegionKind::Operand, li, 4 * l.in.w));
          regs.push_back(local.last());
          reads.push_back(local.last());
          load(ids.back(), at.back(), local.last(), li);
        }
        if (sources) operand_region = regs[1];
        // Only the last input's record is taken: the others stay in the
        // slot's list.
        for (size_t j = 0; j + 1 < terms.size(); j++)
          if (terms[j] != terms.back()) untaken.push_back(regs[terms[j]]);
        for (uint8_t t : terms) term_regions.push_back(regs[t]);
        type = DYNAMIC_LAYER_ELTWISE;
        const int32_t code = l.o.code < 0 ? 1 : l.o.code;
        eltwise_param_t r = {};
        r.op = uint8_t(code);
        r.input_num = uint8_t(terms.size());
        r.eltwise_flag = l.o.relu ? 1 : 0;
        // 8-bit: each input's sign and right shift (signed, 1 and 2 where
        // not drawn).
        for (size_t j = 0; j < terms.size() && int8; j++) {
          r.fix8b_in_a[j] = l.o.term_sign.empty() ? 1 : l.o.term_sign[j];
          r.fix8b_in_b[j] = l.o.term_shift.empty() ? uint8_t(j + 1) : l.o.term_shift[j];
        }
        rec = record_of(r);
        // Float coefficients in halves; 8-bit multipliers.
        for (size_t j = 0; j < terms.size(); j++) {
          const int32_t k = l.o.coeffs.empty() ? l.p[j] : l.o.coeffs[j];
          w.push_back(ids[terms[j]]);
          if (code == 1) w.push_back(int8 ? uint32_t(k) : bits(float(k) / 2.0f));
          w.push_back(at[terms[j]]);
        }
        w.push_back(out_id), w.push_back(out_local);
        if (int8) w.push_back(scratch());
        break;
      }
      case Op::EltwiseBinary: {
        // B a loaded operand, or (`same`) the chain's slice again.
        uint32_t x = cur_id, x_local = cur_local;
        if (!l.o.same) {
          x = add_input(l.in, i);
          x_local = local.take(slice_bytes(l.in, rows[i]), RegionKind::Operand, li, 4 * l.in.w);
          reads.push_back(local.last());
          operand_region = local.last();
          // The binary layer takes its first input's record: the other stays
          // in the slot's list.
          untaken.push_back(local.last());
          load(x, x_local, local.last(), li);
        }
        type = DYNAMIC_LAYER_ELTWISE_BINARY;
        eltwise_binary_param_t r = {};
        r.op = uint32_t(l.p[0]);
        r.if_relu = l.o.relu ? 1 : 0;
        if (!int8) r.u.glb.relu_upper_limit = bits(float(l.o.cap));
        if (int8) {
          // Scales and right shifts of A and B; widths and signs 1 for A, B
          // and the output.
          auto &k = r.u.local8;
          k.scale_a = uint8_t(l.o.scale[0]), k.scale_b = uint8_t(l.o.scale[1]);
          k.shift_a = uint8_t(l.o.shift[0]), k.shift_b = uint8_t(l.o.shift[1]);
          for (int j = 0; j < 3; j++) k.width[j] = 1, k.sign[j] = 1;
        }
        rec = record_of(r);
        w = {cur_id, cur_local, x, x_local, out_id, out_local};
        if (int8) w.push_back(scratch());
        break;
      }
      case Op::Pool: {
        type = DYNAMIC_LAYER_POOLING;
        const Geometry g = geometry_of(l);
        pool_param_t pr = {};
        pr.c = l.in.c;
        pr.kh = uint16_t(l.o.global ? 1 : g.kh), pr.kw = uint16_t(l.o.global ? 1 : g.kw);
        pr.pad_h = uint8_t(g.pt), pr.pad_h_after = uint8_t(g.pb), pr.pad_w = uint8_t(g.pl), pr.pad_w_after = uint8_t(g.pr);
        pr.stride_h = uint8_t(g.sh), pr.stride_w = uint8_t(g.sw);
        pr.is_avg_pooling = uint8_t(l.p[1]);
        pr.avg_pooling_mode = uint8_t(l.o.border);
        pr.if_relu = l.o.relu ? 1 : 0;
        pr.global_pooling = l.o.global ? 1 : 0;
        pr.ceil_mode = uint8_t(ceil_mode_of(l));
        // 8-bit: input and output signed.
        if (int8) pr.fix8b_opt0 = uint8_t(l.o.fix[0] < 0 ? 1 : l.o.fix[1]), pr.fix8b_opt1 = uint8_t(l.o.fix[0] < 0 ? 1 : l.o.fix[2]);
        rec = record_of(pr);
        w = {cur_id << 16 | out_id, cur_local, out_local};
        break;
      }
      case Op::Conv:
      case Op::Deconv: {
        const bool conv = l.op == Op::Conv;
        type = conv ? DYNAMIC_LAYER_CONV : DYNAMIC_LAYER_DECONV;
        const uint32_t IC = l.in.c, OC = l.out.c, G = l.o.groups;
        const uint32_t bias = uint32_t(l.p[3]);
        const Geometry g = geometry_of(l);
        // A depthwise layer: one group per channel (the 8-bit ones run on the
        // pooling engine; a float deconvolution takes the grouped path).
        const bool depthwise = G > 1 && G == IC && G == OC;
        const Kernel k = kernel_of(r, g.kh * g.kw, IC / G, OC, int8, !conv, depthwise && (int8 || conv),
                                   int8 && bias == 2);
        // 8-bit: right shift and the signs of input, weights and bias.
        const int32_t fix[4] = {l.o.fix[0] < 0 ? 4 : l.o.fix[0], l.o.fix[0] < 0 ? 1 : l.o.fix[1],
                                l.o.fix[0] < 0 ? 1 : l.o.fix[2], l.o.fix[0] < 0 ? 1 : l.o.fix[3]};
        auto window = [&](auto &cr) {
          cr.output_c = uint16_t(OC);
          cr.input_c = uint16_t(IC);
          cr.groups = G;
          cr.kh = uint16_t(g.kh), cr.kw = uint16_t(g.kw);
          cr.dh = uint8_t(g.dh), cr.dw = uint8_t(g.dw);
          cr.pad_h = uint8_t(g.pt), cr.pad_h_after = uint8_t(g.pb);
          cr.pad_w = uint8_t(g.pl), cr.pad_w_after = uint8_t(g.pr);
          cr.stride_h = uint8_t(g.sh), cr.stride_w = uint8_t(g.sw);
          cr.bias_mode = uint8_t(bias);
          cr.if_relu = l.o.relu ? 1 : 0;
        };
        if (conv) {
          conv_param_t cr = {};
          window(cr);
          cr.relu_upper_limit = float(l.o.cap);
          cr.output_n = c.in.n;
          if (l.second_out) next_id = uint32_t(40 + i);
          cr.second_output_id = next_id;
          if (int8)
            for (int j = 0; j < 4; j++) cr.fix8b_opt[j] = uint8_t(fix[j]);
          // The record's buffer word (the ReLU byte's high nibble; a float
          // depthwise layer with a dilation takes it too), through which an
          // 8-bit result is requantized.
          const bool buffer = l.o.buffer || (depthwise && (g.dh != 1 || g.dw != 1));
          if (l.o.buffer) cr.if_relu |= 0x10;
          if (int8 && l.o.requant[0]) cr.fix8b_w[0] = 1, cr.fix8b_w[1] = l.o.requant[0], cr.fix8b_w[2] = l.o.requant[1];
          rec = record_of(cr);
          w = kernel_words(k, OC, bias);
          // (Written surely by the float depthwise taps alone.)
          if (buffer) w.push_back(scratch(depthwise && !int8 && (g.dh != 1 || g.dw != 1) ? 4 : 0));
        } else {
          deconv_param_t dr = {};
          window(dr);
          dr.output_pad_h = uint8_t(l.o.out_pad_h), dr.output_pad_w = uint8_t(l.o.out_pad_w);
          rec = record_of(dr);
          w = kernel_words(k, OC, bias);
        }
        break;
      }
      case Op::Upsample: {
        type = DYNAMIC_LAYER_UPSAMPLE;
        upsample_param_t r = {};
        r.factor = uint32_t(l.p[0]);
        r.upsample_arg0 = l.o.relu ? 1 : 0;  // float: the ReLU flag
        rec = record_of(r);
        w = {cur_id, cur_local, out_id, out_local};
        break;
      }
      case Op::Concat: {
        type = DYNAMIC_LAYER_CONCAT;
        // Along c the operand's channels continue in the lanes after the
        // chain's; along w it lies in the same lanes.
        const bool along_w = l.axis == 3;
        if (l.o.same) {
          // The chain's slice twice, along w.
          concat_local_param_t r = {};
          r.c = int32_t(l.out.c), r.h = int32_t(l.out.h), r.w = int32_t(l.out.w);
          rec = record_of(r);
          w = {out_id << 16 | 2, cur_id << 16 | cur_id, cur_local, cur_local, out_local};
          break;
        }
        const Shape xs = {l.in.n, along_w ? l.in.c : uint32_t(l.p[0]), l.in.h, along_w ? uint32_t(l.p[0]) : l.in.w};
        const uint32_t x = add_input(xs, i);
        const uint32_t lane = along_w ? 0 : l.in.c;
        const uint32_t x_local = local.take(slice_bytes(along_w ? xs : l.out, rows[i]), RegionKind::Operand, li, 4 * xs.w);
        local.regions.back().lane0 = lane == 0;
        reads.push_back(local.last());
        ld_itm_neuron_rec_t ld = fields_of<ld_itm_neuron_rec_t>(ld_itm(0, x_local, x, lane, x, ds));
        ld.pack_flag = pack;
        loaded(move(LD_ITM_NEURON, record_of(ld)), local.last(), li);
        concat_local_param_t r = {};
        r.c = int32_t(l.out.c), r.h = int32_t(l.out.h), r.w = int32_t(l.out.w);
        rec = record_of(r);
        w = {out_id << 16 | 2, x << 16 | cur_id, cur_local, x_local | lane << 19, out_local};
        break;
      }
      case Op::StrideSlice: {
        type = DYNAMIC_LAYER_STRIDE_SLICE;
        // Every dimension whole but the layer's axis: from p[0], by p[1].
        stride_slice_param_t r = {};
        r.begin_mask = int32_t(0xfu & ~(1u << l.axis));
        r.end_mask = 0xf;
        r.shape_size = 4;
        for (uint32_t d = 0; d < 4; d++) r.stride[d] = 1;
        r.begin[l.axis] = l.p[0];
        r.stride[l.axis] = l.p[1];
        rec = record_of(r);
        w = {cur_id, cur_local, out_id, out_local};
        break;
      }
      case Op::Pad: {
        type = DYNAMIC_LAYER_PAD;
        pad_param_t r = {};
        r.pad_value = float(l.p[2]) / 4.0f;
        r.pads[l.axis][0] = l.p[0];
        r.pads[l.axis][1] = l.p[1];
        r.pad_mode = uint32_t(l.p[3]);
        rec = record_of(r);
        w = {cur_id, out_id, cur_local, out_local};
        break;
      }
      case Op::Tile: {
        type = DYNAMIC_LAYER_TILE;
        tile_param_t r = {};
        r.multiples_in_record = 1;
        r.bottom_dims = 4;
        for (uint32_t d = 0; d < 4; d++) r.multiples[d] = 1;
        r.multiples[l.axis] = l.p[0];
        r.coeff_dtype = ds;
        rec = record_of(r);
        w = {cur_id, out_id, cur_local, out_local, 0};
        break;
      }
      case Op::Reduce: {
        type = DYNAMIC_LAYER_REDUCE_FULL;
        reduce_full_param_t r = {};
        r.keep_dims = 1;
        r.axis_num = l.p[1] ? 2 : 1;
        r.method = uint32_t(l.p[0]);
        r.axis_list[0] = uint8_t(l.axis);
        r.axis_list[1] = uint8_t(l.axis == 2 ? 3 : 2);
        rec = record_of(r);
        w = {cur_id, cur_local, out_id, out_local};
        break;
      }
      case Op::Reorg: {
        type = DYNAMIC_LAYER_REORG;
        reorg_param_t r = {};
        r.stride = 2;
        rec = record_of(r);
        // The lane-shifted copies only some shapes need.
        w = {cur_id << 16 | out_id, cur_local, out_local, scratch(0)};
        break;
      }
      case Op::Lrn: {
        // The kernels' scratch: two float copies of the slice, or the 8-bit
        // kernel's three 4N ones.
        type = DYNAMIC_LAYER_LRN;
        const uint32_t lrn_scratch = local.take((int8 ? 3 : 2) * slice_bytes(l.in, rows[i]), RegionKind::Scratch, li, 4);
        // Two float copies of the slice; the 8-bit kernel's four-item mode
        // takes 13 4N copies: a tight layout leaves it that much room.
        local.regions.back().bytes = (int8 ? 13 : 2) * slice_bytes(l.in, rows[i]);
        scratches.push_back(local.last());
        lrn_param_t r = {};
        r.alpha = 0.5f, r.beta = 0.75f, r.k = 1.0f;
        r.lrn_size = uint8_t(l.p[0]);
        r.fix8b_opt0 = uint8_t(l.p[1]);
        if (int8) r.fix8b_f0 = 0.125f, r.fix8b_f1 = 16.0f;
        rec = record_of(r);
        w = {cur_id << 16 | out_id, cur_local, out_local, lrn_scratch};
        break;
      }
      case Op::BroadcastBinary: {
        // B: a constant tensor of the chain's shape with the broadcast
        // extents 1, laid for every slice by a coefficient-neuron load that
        // registers it as a slice (one item for every slot where n is
        // broadcast, every slice's rows as the operands' slice records give
        // them where h is not), its planes h x w unrounded.
        const uint8_t bc = l.o.broadcast;
        const Shape bs = {bc & 1 ? 1 : l.in.n, bc & 2 ? 1 : l.in.c, bc & 4 ? 1 : l.in.h, bc & 8 ? 1 : l.in.w};
        const uint32_t b_id = 80 + uint32_t(i), b_rows = bs.h == 1 ? 1 : rows[i];
        const uint32_t b_items = bs.n == 1 ? 1 : items;
        const uint32_t b_local = local.take(b_items * ceil_div(bs.c, kLanes) * align_up(b_rows * bs.w, 32) * 4,
                                            RegionKind::Operand, li, 4 * bs.w);
        reads.push_back(local.last());
        operand_region = local.last();
        ld_coeff_neuron_rec_t ld = {};
        ld.offset = add_coeff(p.coeff, data ? input_bytes(r, bs, int8) : Bytes(count(bs) * (int8 ? 1 : 4)));
        ld.local_addr = b_local;
        ld.W = uint16_t(bs.w), ld.C = uint16_t(bs.c), ld.H = uint16_t(bs.h);
        ld.row_step = uint16_t(s.h_rows && bs.h > 1 ? rows[i] : 0);
        ld.window_rows = uint16_t(s.h_rows && bs.h > 1 ? rows[i] : bs.h);
        ld.single_batch = bs.n == 1;
        ld.data_size = ds;
        ld.batch_to_register = bs.n;
        ld.id = b_id;
        loaded(move(LD_COEFF_NEURON, record_of(ld)), local.last(), li);
        type = DYNAMIC_LAYER_BROADCAST_BINARY;
        broadcast_binary_param_t r = {};
        // (B coefficient-like: the load lays its planes unrounded.)
        r.a_dims = r.b_dims = 4;
        r.b_is_coeff = 1;
        r.op = uint32_t(l.p[0]);
        r.if_relu = l.o.relu ? 1 : 0;
        r.relu_upper_limit = bits(float(l.o.cap));
        // 8-bit: scales and right shifts of A and B; an 8-bit signed result.
        if (int8) {
          r.fix8b_opt[0] = uint8_t(l.o.scale[0]), r.fix8b_opt[1] = uint8_t(l.o.scale[1]);
          r.fix8b_opt[2] = uint8_t(l.o.shift[0]), r.fix8b_opt[3] = uint8_t(l.o.shift[1]);
          r.operand_type[0] = 1, r.operand_type[1] = 1;
        }
        rec = record_of(r);
        w = {cur_id, cur_local, b_id, b_local, out_id, out_local};
        if (int8) w.push_back(scratch());
        break;
      }
      case Op::BiasAdd: {
        // A bias per channel: float, or 16-bit in the low half of a word
        // per channel (the kernel's per-channel stride counts words).
        type = DYNAMIC_LAYER_BIASADD;
        const uint32_t C = l.in.c;
        Bytes b;
        for (uint32_t j = 0; j < C; j++) {
          if (int8) {
            const int16_t v = int16_t(int(r.in(0, 200)) - 100);
            b.push_back(uint8_t(v)), b.push_back(uint8_t(uint16_t(v) >> 8)), b.push_back(0), b.push_back(0);
          } else {
            const Bytes f = floats({float(int(r.in(0, 16)) - 8) / 4.0f});
            b.insert(b.end(), f.begin(), f.end());
          }
        }
        const uint32_t at = local.take(4 * ceil_div(C, kLanes) * 32, RegionKind::Coeff, li, 4);
        reads.push_back(local.last());
        coeff_load(b, at, C, 1, 0, li);
        biasadd_param_t r = {};
        r.if_relu = l.o.relu ? 1 : 0;
        r.relu_upper_limit = float(l.o.cap);
        // 8-bit: the input's multiplier and the right shift, the signs of the
        // input and the bias.
        if (int8) {
          r.fix8b_w1 = uint32_t(l.p[0]), r.fix8b_w0 = uint32_t(l.p[1]);
          r.fix8b_opt[0] = uint8_t(l.p[2]), r.fix8b_opt[1] = uint8_t(l.p[3]);
        }
        rec = record_of(r);
        w = {cur_id, cur_local, at, out_id, out_local};
        if (int8) w.push_back(scratch());
        break;
      }
      case Op::Normalize: {
        // A float scale per channel unless the record's one is shared; the
        // kernels' work tensors in the scratch.
        type = DYNAMIC_LAYER_NORMALIZE;
        normalize_param_t nr = {};
        nr.norm_flag = uint8_t(l.p[0]);
        nr.channel_shared = uint8_t(l.p[1]);
        nr.norm_arg0 = float(l.p[2]) / 4.0f;
        nr.norm_arg1 = float(l.p[3]) / 4.0f;
        nr.norm_opt = l.o.relu ? 1 : 0;
        if (int8) nr.fix8b_opt[0] = uint8_t(l.o.fix[1]), nr.fix8b_opt[1] = uint8_t(l.o.fix[2]);
        rec = record_of(nr);
        w = {cur_id << 16 | out_id, cur_local};
        if (!l.p[1]) {
          std::vector<float> v(l.in.c);
          for (float &x : v) x = float(int(r.in(0, 16)) - 8) / 4.0f;
          const uint32_t at = local.take(4 * ceil_div(l.in.c, kLanes) * 32, RegionKind::Coeff, li, 4);
          reads.push_back(local.last());
          coeff_load(floats(v), at, l.in.c, 1, 0, li);
          w.push_back(at);
        }
        w.push_back(out_local);
        w.push_back(scratch());
        break;
      }
      case Op::ArithShift: {
        // The counts of kind 2 (one per element): a constant per channel, the
        // same for every item, row and column (so that every slicing reads
        // the same), laid as the 8-bit slice's 4N words.
        type = DYNAMIC_LAYER_ARITH_SHIFT;
        arith_shift_param_t r = {};
        r.shift_arg0 = uint32_t(l.p[3]), r.shift_arg1 = uint32_t(l.p[0]), r.shift_arg2 = uint32_t(l.p[1]);
        r.shift_mode = uint32_t(l.p[2]);
        rec = record_of(r);
        uint32_t counts = 0;
        if (l.p[2] != 0) {
          const uint32_t plane = align_up(rows[i] * l.in.w, 32), C = l.in.c;
          Bytes b(size_t(items) * C * plane * 4);
          for (uint32_t n = 0; n < items; n++)
            for (uint32_t ch = 0; ch < C; ch++)
              std::fill_n(b.begin() + std::ptrdiff_t((size_t(n) * C + ch) * plane * 4), plane * 4, uint8_t(ch % 4));
          counts = local.take(items * ceil_div(C, kLanes) * plane * 4, RegionKind::Coeff, li, 4);
          reads.push_back(local.last());
          ld_coeff_rec_t ld = fields_of<ld_coeff_rec_t>(ld_coeff_rows(add_coeff(p.coeff, b), counts, C, plane, 0));
          ld.N = uint16_t(items);
          ld.once = plan.per_slice ? 0 : 1;
          local.regions.back().once = !plan.per_slice;
          loaded(move(LD_COEFF, record_of(ld)), local.last(), li);
        }
        w = {cur_id, 0, out_id, cur_local, counts, out_local, scratch()};
        break;
      }
      case Op::Mulshift: {
        type = DYNAMIC_LAYER_MULSHIFT;
        mulshift_param_t r = {};
        r.multiplier = uint32_t(l.p[0]);
        r.shift = uint32_t(l.p[1]);
        r.fix8b_opt[0] = uint8_t(l.p[2]);
        r.fix8b_opt[1] = uint8_t(l.p[3]);
        rec = record_of(r);
        w = {cur_id << 16 | out_id, cur_local, out_local};
        if (l.p[2] && !l.p[3]) w.push_back(scratch());
        break;
      }
    }
    if (l.side_store) {
      // Read by the next layer and by its store.
      p.g.new_keys.push_back(key(out_id, 0));
      p.g.split.push_back(out_id << 16 | 2);
      uses(item(ItemKind::Store, li, stores.moves.size()), out_region, false);
      stores.moves.push_back({0, move(ST_ITM_NEURON, st_itm(side_offset(i), out_local, out_id, ds, out_id))});
    }
    const size_t it = item(ItemKind::Layer, li, layers.layers.size());
    for (size_t rg : reads) uses(it, rg, false);
    for (size_t rg : scratches) uses(it, rg, true), uses(it, rg, false);
    uses(it, out_region, true);
    layer_regions.push_back({in_region, out_region, operand_region, scratches, term_regions});
    // A convolution read by its second output id: no layer takes the record
    // of its first.
    if (l.second_out) untaken.push_back(out_region);
    layers.layers.push_back({0, layer(type, ds, rec, w)});
    cur_id = next_id;
    cur_local = out_local;
    cur_region = out_region;
  }
  if (c.tail.empty()) {
    st_output_neuron_rec_t st = fields_of<st_output_neuron_rec_t>(st_output(cur_local, kOutId, ds));
    if (c.layers.back().op == Op::Reorg && c.layers.back().p[0]) st.group_b = 4;  // four channel groups
    uses(item(ItemKind::Store, int(c.layers.size()) - 1, stores.moves.size()), cur_region, false);
    stores.moves.push_back({0, move(ST_OUTPUT_NEURON, record_of(st))});
  } else {
    // The tail's first global group reads the group's output.
    p.g.new_keys.push_back(key(kTailId, 1));
    // The tail reads 8-bit data 4N: the store packs it so, a batch of one too
    // (pack_flag 0 would write one item 1N, which no tail layer reads).
    st_itm_neuron_rec_t st = fields_of<st_itm_neuron_rec_t>(st_itm(tail_offset(0), cur_local, kTailId, ds, kTailId));
    st.f.pack_flag = c.int8 ? 1 : 0;
    uses(item(ItemKind::Store, int(c.layers.size()) - 1, stores.moves.size()), cur_region, false);
    stores.moves.push_back({0, move(ST_ITM_NEURON, record_of(st))});
    p.tail = tail_groups(c, p.coeff);
  }
  p.g.n_slice = s.n_slice;
  p.g.stage_num = s.stages;
  p.regions = local.regions;
  p.untaken = untaken;
  p.layer_regions = layer_regions;
  p.local_bytes = local.end;
  if (at) {
    std::vector<bool> used(p.regions.size());
    for (const Access &a : p.accesses) used[a.region] = true;
    p.local_bytes = 0;
    for (size_t i = 0; i < p.regions.size(); i++)
      if (used[i]) p.local_bytes = std::max(p.local_bytes, std::min(kLaneBytes, align_up((*at)[i] + p.regions[i].bytes, 0x100)));
  }
  p.places.resize(p.items.size());
  if (plan.order) {
    // A drawn order (net_fuzz.h, LocalPlan::order): from the sound order (each
    // move at its reader's or producer's stage, the loads in a step before
    // the layers, the stores in one after, the later stage's layers first in
    // their step) the layers split over two stages and now and then one move
    // moved.
    Rng d(plan.seed ^ 0x0dde5ull);
    const uint32_t S = std::max(1u, s.stages), L = uint32_t(c.layers.size());
    // Layers before `cut` at stage lo, the rest at stage hi.
    const uint32_t hi = S - 1, lo = S > 1 && L > 1 && d.one_in(2) ? hi - d.in(1, hi) : hi;
    const uint32_t cut = lo < hi ? d.in(1, L - 1) : L;
    std::vector<uint32_t> stage_of(L);
    for (uint32_t i = 0; i < L; i++) stage_of[i] = i < cut ? lo : hi;
    // Positions: 0 a step of moves before the layers, 1 the lo layers' own
    // step before, 2 the layers' step (moves there run beside them), 3 the lo
    // layers' own step after, 4 a step of moves after.
    const uint32_t lo_at = lo == hi ? 2 : d.in(0, 2) == 0 ? 2 : d.one_in(2) ? 1 : 3;
    const bool lo_first = d.one_in(2);  // lo layers before the hi ones in a shared step
    struct Drawn {
      uint32_t stage, pos;
    };
    std::vector<Drawn> at_item(p.items.size());
    std::vector<std::string> kinds;
    if (lo < hi)
      kinds.push_back(std::string(lo_at == 2 ? (lo_first ? "producer before its later-stage reader in one step"
                                                          : "later-stage reader before the producer in one step")
                                  : lo_at == 1 ? "producer a step before its later-stage reader"
                                               : "producer a step after its later-stage reader") +
                      (hi - lo > 1 ? ", two stages apart" : ""));
    const bool moved = lo == hi || d.one_in(2);
    const size_t which = d.in(0, uint32_t(p.items.size()) - 1);
    for (size_t i = 0; i < p.items.size(); i++) {
      const BodyItem &b = p.items[i];
      const uint32_t st = stage_of[size_t(b.layer)];
      Drawn &w = at_item[i];
      if (b.kind == ItemKind::Layer) {
        w = {st, st == lo && lo < hi ? lo_at : 2};
        continue;
      }
      const bool load = b.kind == ItemKind::Load;
      w = {st, load ? 0u : 4u};
      if (!moved || i != which) continue;
      // The move drawn: beside its reader or producer, or a stage off.
      const uint32_t how = d.in(0, 2);
      const bool coeff = load && p.regions[size_t(std::find_if(p.accesses.begin(), p.accesses.end(), [&](const Access &a) {
                                                    return a.item == i;
                                                  })->region)].kind == RegionKind::Coeff;
      const std::string what = coeff ? "coefficient load" : load ? "load" : "store";
      if (how != 0 && load && st > 0) {
        w.stage = st - 1, w.pos = how == 1 ? 0 : 4;
        kinds.push_back(what + (how == 1 ? " a stage early, before the layers" : " a stage early, after the layers"));
      } else if (how != 0 && !load && st + 1 < S) {
        w.stage = st + 1, w.pos = how == 1 ? 4 : 0;
        kinds.push_back(what + (how == 1 ? " a stage late, after the layers" : " a stage late, before the layers"));
      } else {
        w.pos = st == lo && lo < hi ? lo_at : 2;  // its reader's or producer's step
        kinds.push_back(what + (load ? " in its reader's step" : " in its producer's step"));
      }
    }
    p.order_kinds = kinds;
    std::vector<TimeStep> steps(5);
    // Into each step's lists: the layers by stage (the later first unless
    // lo_first), then in chain order; the moves in body order.
    std::vector<size_t> order, moves;
    for (size_t i = 0; i < p.items.size(); i++) (p.items[i].kind == ItemKind::Layer ? order : moves).push_back(i);
    std::stable_sort(order.begin(), order.end(), [&](size_t x, size_t y) {
      return lo_first ? at_item[x].stage < at_item[y].stage : at_item[x].stage > at_item[y].stage;
    });
    order.insert(order.end(), moves.begin(), moves.end());
    for (size_t i : order) {
      const BodyItem &b = p.items[i];
      TimeStep &t = steps[at_item[i].pos];
      const bool te = b.kind == ItemKind::Layer;
      std::vector<Item> &list = te ? t.layers : t.moves;
      p.places[i] = {at_item[i].pos, at_item[i].stage, te, uint32_t(list.size())};
      Item it = te ? layers.layers[b.index] : b.kind == ItemKind::Load ? loads.moves[b.index] : stores.moves[b.index];
      it.stage = at_item[i].stage;
      list.push_back(it);
    }
    std::vector<uint32_t> renumber(steps.size());
    for (size_t k = 0; k < steps.size(); k++) {
      renumber[k] = uint32_t(p.g.steps.size());
      if (!steps[k].layers.empty() || !steps[k].moves.empty()) p.g.steps.push_back(steps[k]);
    }
    for (Program::Place &pl : p.places) pl.step = renumber[pl.step];
  } else if (plan.spread && s.stages == 1) {
    // Layer i in step 1 + g(i); a load in the step before its reader's, a
    // store in the step after its writer's; the moves of a step beside its
    // layers (the stores first).
    Rng d(plan.seed ^ 0x5b7eadull);
    std::vector<uint32_t> g(c.layers.size(), 0);
    for (size_t i = 1; i < g.size(); i++) g[i] = g[i - 1] + (d.one_in(2) ? 1 : 0);
    const uint32_t G = g.empty() ? 0 : g.back() + 1;
    std::vector<TimeStep> steps(G + 2);
    auto step_of = [&](const BodyItem &b) {
      return b.kind == ItemKind::Load ? g[size_t(b.layer)] : b.kind == ItemKind::Layer ? 1 + g[size_t(b.layer)] : 2 + g[size_t(b.layer)];
    };
    for (const ItemKind kind : {ItemKind::Layer, ItemKind::Store, ItemKind::Load})
      for (size_t i = 0; i < p.items.size(); i++) {
        const BodyItem &b = p.items[i];
        if (b.kind != kind) continue;
        TimeStep &t = steps[step_of(b)];
        const bool te = kind == ItemKind::Layer;
        std::vector<Item> &list = te ? t.layers : t.moves;
        p.places[i] = {step_of(b), 0, te, uint32_t(list.size())};
        list.push_back(kind == ItemKind::Layer ? layers.layers[b.index] : kind == ItemKind::Load ? loads.moves[b.index] : stores.moves[b.index]);
      }
    // Without empty steps.
    std::vector<uint32_t> renumber(steps.size());
    for (size_t k = 0; k < steps.size(); k++) {
      renumber[k] = uint32_t(p.g.steps.size());
      if (!steps[k].layers.empty() || !steps[k].moves.empty()) p.g.steps.push_back(steps[k]);
    }
    for (Program::Place &pl : p.places) pl.step = renumber[pl.step];
  } else {
    // Time steps from the last stage down, so that a slice's buffers are
    // read by the later stage of the slice before them before they are
    // written again.
    const uint32_t last = s.stages - 1, mid = s.stages > 1 ? 1 : 0;
    for (Item &it : layers.layers) it.stage = mid;
    for (Item &it : stores.moves) it.stage = last;
    std::vector<std::pair<uint32_t, TimeStep>> flow = {{0, loads}, {mid, layers}, {last, stores}};
    std::stable_sort(flow.begin(), flow.end(), [](const auto &a, const auto &b) { return a.first > b.first; });
    uint32_t step[3] = {0, 0, 0};
    for (auto &f : flow) p.g.steps.push_back(f.second);
    // Which step holds which list: the stable sort keeps loads, layers,
    // stores in that order among equal stages.
    std::vector<std::pair<uint32_t, int>> order = {{0, 0}, {mid, 1}, {last, 2}};
    std::stable_sort(order.begin(), order.end(), [](const auto &a, const auto &b) { return a.first > b.first; });
    for (size_t k = 0; k < order.size(); k++) step[order[k].second] = uint32_t(k);
    for (size_t i = 0; i < p.items.size(); i++) {
      const BodyItem &b = p.items[i];
      const int which = b.kind == ItemKind::Load ? 0 : b.kind == ItemKind::Layer ? 1 : 2;
      p.places[i] = {step[which], which == 0 ? 0 : which == 1 ? mid : last, which == 1, uint32_t(b.index)};
    }
  }
  // Slices: batch slices times h slices, as the interpreter counts them.
  uint32_t h_slices = 1;
  if (s.h_rows) {
    const SliceRecord &f = p.g.slices[0];
    const int64_t hstep = int64_t(f.window_rows) + f.stride - f.window, bound = int64_t(f.pad_top) + slice_h_eff(c, s);
    while (hstep > 0 && int64_t(h_slices) * hstep < bound && h_slices < 64) h_slices++;
  }
  p.slices = ceil_div(c.in.n, s.n_slice) * h_slices;
  return p;
}

// ---- The model of the layout: lifetimes, tight offsets, overlaps ----

// A command of the run: iteration, time step, engine and its place among
// the engine's items of the step.
struct Event {
  uint32_t j, k;
  bool te;
  uint32_t idx;
  bool operator==(const Event &o) const { return j == o.j && k == o.k && te == o.te && idx == o.idx; }
};
// Whether `a` has finished before `b` begins: an earlier iteration or step,
// or an earlier item of the same engine in the step (the other engine's
// items of the step run beside it).
bool before(const Event &a, const Event &b) {
  if (a.j != b.j) return a.j < b.j;
  if (a.k != b.k) return a.k < b.k;
  return a.te == b.te && a.idx < b.idx;
}
// A region's value in one slice: the commands that write and read it.
struct Instance {
  std::vector<Event> writes, reads;
  bool empty() const { return writes.empty() && reads.empty(); }
};
struct Lifetimes {
  std::vector<std::vector<Instance>> of;  // per region, per slice (a once-loaded coefficient: one)
  std::vector<bool> used;
};

// The run's commands over its first slices (enough for every pairing of
// stages the steady state holds): who writes and reads each region when.
// `hold_once`: a coefficient loaded once counts as live to the group's end.
Lifetimes lifetimes(const Program &p, uint32_t stages, bool hold_once) {
  Lifetimes L;
  const uint32_t J = std::min(p.slices, stages + 2);
  L.of.assign(p.regions.size(), std::vector<Instance>(J));
  L.used.assign(p.regions.size(), false);
  std::vector<std::vector<const Access *>> by_item(p.items.size());
  std::vector<bool> once(p.items.size());
  for (const Access &a : p.accesses) {
    by_item[a.item].push_back(&a), L.used[a.region] = true;
    if (a.write && p.items[a.item].kind == ItemKind::Load && p.regions[a.region].once) once[a.item] = true;
  }
  for (uint32_t j = 0; j + 1 < J + stages; j++)
    for (size_t i = 0; i < p.items.size(); i++) {
      const Program::Place &pl = p.places[i];
      if (j < pl.stage || j - pl.stage >= J || (once[i] && j != pl.stage)) continue;
      const uint32_t x = j - pl.stage;
      const Event e{j, pl.step, pl.te, pl.index};
      for (const Access *a : by_item[i]) {
        Instance &in = L.of[a->region][p.regions[a->region].once ? 0 : x];
        (a->write ? in.writes : in.reads).push_back(e);
      }
    }
  // A coefficient loaded once serves every slice: a tight layout keeps it to
  // the group's end, however few slices there are.
  for (size_t q = 0; q < p.regions.size() && hold_once; q++)
    if (p.regions[q].once && L.used[q]) L.of[q][0].reads.push_back(Event{J + stages, 0, true, 0});
  return L;
}

// Whether value `a` is dead before value `b` is written: every command of
// `a` before every write of `b` (`in_place`: or the very command that
// writes `b`, a layer reading `a` element by element at `b`'s offset).
bool ends_before(const Instance &a, const Instance &b, bool in_place) {
  for (const Event &w : b.writes) {
    for (const Event &e : a.writes)
      if (!before(e, w)) return false;
    for (const Event &e : a.reads)
      if (!before(e, w) && !(in_place && e == w)) return false;
  }
  return true;
}
bool apart(const Instance &a, const Instance &b, bool in_place) {
  return a.empty() || b.empty() || ends_before(a, b, in_place) || ends_before(b, a, in_place);
}
// Whether regions a and b hold values live at the same time in some slices.
bool meet(const Lifetimes &L, size_t a, size_t b, bool in_place) {
  for (const Instance &x : L.of[a])
    for (const Instance &y : L.of[b])
      if (!apart(x, y, in_place)) return true;
  return false;
}
bool ranges_meet(uint32_t a, uint32_t an, uint32_t b, uint32_t bn) { return a < b + bn && b < a + an; }

// Layers that compute element by element and may write over their input
// (not the activations and slopes of the math routines, which read their
// input again after writing their output; the absolute value, one command,
// and the roots, which read each element before they write it, may; the
// float LRN writes its output once, by its last command, the input times
// the window's power, where the 8-bit one packs each item into the output's
// words while it still reads the next ones; a pooling of one element,
// unpadded, by strides of 1, and an upsample by 1 copy element by element;
// the 8-bit PReLU without its slope path copies its input).
bool in_place_op(const Layer &l, bool int8) {
  switch (l.op) {
    case Op::Lrn:
      return !int8;
    case Op::Prelu:
      return (l.p[0] == 0 && l.p[1] == 0) || (int8 && l.o.fix[0] <= 0);
    case Op::Active:
      return l.p[0] == 5 || l.p[0] == 7 || l.p[0] == 8;  // sqrt, rsqrt, abs
    case Op::Pool: {
      const Geometry g = geometry_of(l);
      return g.kh == 1 && g.kw == 1 && g.sh == 1 && g.sw == 1 && g.pt + g.pb + g.pl + g.pr == 0 && l.out.h == l.in.h &&
             l.out.w == l.in.w;
    }
    case Op::Upsample:
      return l.p[0] == 1;
    case Op::ConstBinary: case Op::Batchnorm: case Op::Scale: case Op::Mulshift: case Op::EltwiseBinary:
    case Op::ArithShift: case Op::BiasAdd:
      return true;
    case Op::Normalize:
      return !int8;  // the 8-bit kernel packs each item into the output's words, as its LRN
    default:
      return false;
  }
}

// The overlaps each layer's kernel allows, at the same offset: every element
// of the region under read before the layer writes the one over it.
//   output over its input: the element-wise layers of in_place_op;
//   output over an eltwise layer's input: float, one whose terms all come
//     before the first that reads the output it accumulates into (the sum's
//     first term alone; a product's or maximum's first two, R = in0 op in1
//     being one command); 8-bit, any (every input accumulated into the
//     16-bit buffer, the output written last);
//   output over its loaded operand: the float binary layer (one command
//     R = A op B), the 8-bit binary layer of an 8-bit result (both operands
//     rescaled into the 16-bit buffer, or their product there, the output
//     written last);
//   scratch over its input: the PReLU with a slope (the negative parts,
//     input minus output, written over the input element by element; the
//     8-bit kernel without its slope path copies and writes no scratch);
//   scratch over its output: none of the layers drawn here.
// Pairs by region: over -> the regions it may lie on.
using Pairs = std::map<size_t, std::set<size_t>>;
Pairs in_place_pairs(const Chain &c, const Program &p) {
  Pairs m;
  for (size_t i = 0; i < p.layer_regions.size() && i < c.layers.size(); i++) {
    const Layer &l = c.layers[i];
    const Program::LayerRegions &r = p.layer_regions[i];
    const auto same_size = [&](size_t a, size_t b) { return p.regions[a].bytes == p.regions[b].bytes; };
    if (in_place_op(l, c.int8) && same_size(r.in, r.out)) m[r.out].insert(r.in);
    if (l.op == Op::EltwiseBinary && r.operand != SIZE_MAX && same_size(r.operand, r.out)) m[r.out].insert(r.operand);
    if (l.op == Op::Eltwise) {
      const int32_t code = l.o.code < 0 ? 1 : l.o.code;
      const size_t before = c.int8 ? r.terms.size() : code == 1 ? 1 : 2;
      for (size_t j = 0; j < r.terms.size(); j++) {
        bool early = true;
        for (size_t k = 0; k < r.terms.size(); k++) early = early && (r.terms[k] != r.terms[j] || k < before);
        if (early && same_size(r.terms[j], r.out)) m[r.out].insert(r.terms[j]);
      }
    }
    if (l.op == Op::Prelu && !(c.int8 && l.o.fix[0] <= 0))
      for (size_t q : r.scratch) m[q].insert(r.in);
    if (l.op == Op::BroadcastBinary) {
      // Float: one command R = A op B reads A (of the output's extents) at
      // the output's positions, B too where it has them in the output's
      // layout (B lies compactly: only where its planes fill whole blocks of
      // 32); a B of one channel is first copied across the lanes in its own
      // place, or, where it lies in another layout than one lane row of
      // blocks a item (unrounded planes, or one item for a slot of several),
      // built in the output and moved back. 8-bit: A and B widened into the
      // 16-bit buffer, the output written last; a B of one channel is copied
      // across the lanes into the output first.
      const uint8_t bc = l.o.broadcast;
      const uint32_t bh = bc & 4 ? 1 : l.in.h, bw = bc & 8 ? 1 : l.in.w;
      const bool cut_rows = !p.g.slices.empty() && bh > 1;
      const bool whole_blocks = !cut_rows && (bh * bw) % 32 == 0;
      const bool c_copy = (bc & 2) && l.in.c > 1;
      const bool n_one = (bc & 1) && std::min(p.g.n_slice, c.in.n) > 1;
      const bool over_a = c.int8 ? !c_copy : !(c_copy && (n_one || !whole_blocks));
      if (over_a && same_size(r.in, r.out)) m[r.out].insert(r.in);
      const bool over_b = c.int8 ? !c_copy : bc == 0 && whole_blocks && same_size(r.operand, r.out);
      if (over_b && r.operand != SIZE_MAX) m[r.out].insert(r.operand);
    }
  }
  return m;
}
// Whether a and b (either over the other) may share their offset.
bool allowed_pair(const Pairs &ip, size_t a, size_t b) {
  for (const auto &[x, y] : {std::pair{a, b}, std::pair{b, a}}) {
    const auto f = ip.find(x);
    if (f != ip.end() && f->second.count(y)) return true;
  }
  return false;
}

// Checks a layout against the model: no two regions live at the same time
// overlap (the fuzzer's own layouts must hold to it).
void check_sound(const Chain &c, const Program &p, const Lifetimes &L, const std::vector<uint32_t> &at) {
  const Pairs ip = in_place_pairs(c, p);
  for (size_t a = 0; a < p.regions.size(); a++)
    for (size_t b = a + 1; b < p.regions.size(); b++) {
      if (!L.used[a] || !L.used[b] || !ranges_meet(at[a], p.regions[a].bytes, at[b], p.regions[b].bytes)) continue;
      const bool in_place = allowed_pair(ip, a, b) && at[a] == at[b];
      if (meet(L, a, b, in_place))
        throw std::logic_error("lay_out: regions " + std::to_string(a) + " and " + std::to_string(b) +
                               " overlap while live: " + describe(c));
    }
}

// Every region at the lowest offset (0x100-aligned) where it meets no region
// live at the same time; an in-place layer's output now and then at its
// input's offset. None when they do not fit a lane.
std::optional<std::vector<uint32_t>> tight_offsets(const Chain &c, const Program &p, const Lifetimes &L, Rng &r) {
  const size_t R = p.regions.size();
  std::vector<uint32_t> at(R, 0);
  std::vector<size_t> placed;
  const Pairs ip = in_place_pairs(c, p);
  // Which regions meet in time (0 unknown, 1 no, 2 yes), once per pair.
  std::vector<uint8_t> met(R * R, 0);
  auto meets = [&](size_t a, size_t b, bool in_place) {
    if (in_place) return meet(L, a, b, true);
    uint8_t &m = met[a * R + b];
    if (!m) m = meet(L, a, b, false) ? 2 : 1;
    return m == 2;
  };
  auto fits = [&](size_t q, uint32_t off, std::optional<size_t> in) {
    if (off + p.regions[q].bytes > kLaneBytes) return false;
    for (size_t o : placed)
      if (ranges_meet(off, p.regions[q].bytes, at[o], p.regions[o].bytes) && meets(q, o, in && *in == o)) return false;
    return true;
  };
  for (size_t q = 0; q < R; q++) {
    if (!L.used[q]) continue;
    // At the offset of a placed region it may lie on, now and then.
    std::vector<size_t> unders;
    for (size_t o : placed)
      if (allowed_pair(ip, q, o)) unders.push_back(o);
    if (!unders.empty() && r.one_in(2)) {
      const size_t o = unders.size() == 1 ? unders[0] : unders[r.in(0, uint32_t(unders.size()) - 1)];
      if (fits(q, at[o], o)) {
        at[q] = at[o];
        placed.push_back(q);
        continue;
      }
    }
    std::vector<uint32_t> cands = {0};
    for (size_t o : placed) cands.push_back(align_up(at[o] + p.regions[o].bytes, 0x100));
    std::sort(cands.begin(), cands.end());
    bool done = false;
    for (uint32_t off : cands)
      if (fits(q, off, std::nullopt)) {
        at[q] = off, done = true;
        break;
      }
    if (!done) return std::nullopt;
    placed.push_back(q);
  }
  return at;
}

std::string region_name(const Program &p, size_t q) {
  const Region &g = p.regions[q];
  const std::string layer = "layer " + std::to_string(g.layer);
  switch (g.kind) {
    case RegionKind::Slice: return g.layer < 0 ? std::string("the loaded input slice") : layer + "'s output";
    case RegionKind::Operand: return layer + "'s loaded operand";
    case RegionKind::Coeff: return layer + (g.once ? "'s coefficient (once)" : "'s coefficient (per slice)");
    case RegionKind::Scratch: return layer + "'s scratch";
  }
  return "?";
}

// What the layout's reuse of memory shows (net_fuzz.h, PlannedLayout).
std::vector<std::string> reuses_of(const Chain &c, const Slicing &s, const Program &p, const Lifetimes &L,
                                   const std::vector<uint32_t> &at) {
  std::set<std::string> out;
  const Pairs ip = in_place_pairs(c, p);
  const std::set<size_t> untaken(p.untaken.begin(), p.untaken.end());
  for (size_t a = 0; a < p.regions.size(); a++)
    for (size_t b = 0; b < p.regions.size(); b++) {
      if (a == b || !L.used[a] || !L.used[b] || L.of[a][0].empty() || L.of[b][0].empty()) continue;
      if (!ranges_meet(at[a], p.regions[a].bytes, at[b], p.regions[b].bytes)) continue;
      const Instance &x = L.of[a][0], &y = L.of[b][0];
      const bool in_place = allowed_pair(ip, a, b) && at[a] == at[b];
      if (!ends_before(x, y, in_place)) continue;  // b's value first, or another slice's
      if (in_place) {
        out.insert("in-place");
        const RegionKind ka = p.regions[a].kind, kb = p.regions[b].kind;
        out.insert(kb == RegionKind::Scratch ? "scratch over input"
                   : ka == RegionKind::Operand ? "output over operand" : "output over input");
      }
      const Region &ra = p.regions[a], &rb = p.regions[b];
      if ((ra.kind == RegionKind::Coeff && !ra.once) || (rb.kind == RegionKind::Coeff && !rb.once)) out.insert("2c");
      // b written in the step where a's last reader ran.
      bool same_step = false;
      for (const Event &w : y.writes)
        for (const Event &e : x.reads) same_step = same_step || (e.j == w.j && e.k == w.k);
      if (same_step && ra.kind != RegionKind::Coeff && !in_place) {
        if (rb.kind == RegionKind::Scratch && ra.kind != RegionKind::Scratch) out.insert("2b");
        if (rb.kind == RegionKind::Slice || rb.kind == RegionKind::Operand) out.insert("2a");
      }
      if (untaken.count(a)) out.insert("2e");
    }
  // A strided slice along h and a pooling after it, under row slices.
  bool h_slice = false;
  for (const Layer &l : c.layers) {
    if (l.op == Op::StrideSlice && l.axis == 2) h_slice = true;
    if (l.op == Op::Pool && h_slice && s.h_rows) out.insert("2d");
  }
  return std::vector<std::string>(out.begin(), out.end());
}

// One region moved onto another live at the same time in the first slice:
// its start 4 to 64 bytes (now and then more) before the end of the bytes
// the other surely holds. Says what it did, or nothing when no pair fits.
std::string overlap_into(const Chain &c, const Program &p, const Lifetimes &L, std::vector<uint32_t> &at, Rng &r,
                         bool &same_step) {
  std::vector<std::pair<size_t, size_t>> pairs;
  for (size_t a = 0; a < p.regions.size(); a++)
    for (size_t b = 0; b < p.regions.size(); b++) {
      if (a == b || !L.used[a] || !L.used[b] || !p.regions[a].lane0 || !p.regions[b].lane0) continue;
      if (p.regions[a].sure == 0 || p.regions[b].sure == 0) continue;  // perhaps never written
      const Instance &x = L.of[a][0], &y = L.of[b][0];
      if (x.empty() || y.empty() || apart(x, y, false)) continue;
      pairs.push_back({a, b});
    }
  if (pairs.empty()) return "";
  const auto [a, b] = pairs[r.in(0, uint32_t(pairs.size()) - 1)];
  const Region &ra = p.regions[a], &rb = p.regions[b];
  uint32_t d = r.one_in(4) ? 4 * r.in(1, std::max(1u, rb.sure / 4)) : 4 * r.in(1, 16);
  d = std::min(d, rb.sure);
  uint32_t to = (at[b] + rb.sure - d) & ~3u;
  // Not a layer's output at its input's very offset, which may be in place.
  if (to == at[b] && allowed_pair(in_place_pairs(c, p), a, b)) {
    if (rb.sure < 8) return "";
    to += 4;
  }
  if (to + ra.bytes > kLaneBytes) return "";
  const uint32_t moved = at[b] + rb.sure - to;
  at[a] = to;
  same_step = false;
  for (const Event &e : L.of[a][0].writes)
    for (const Event &f : L.of[b][0].reads) same_step = same_step || (e.j == f.j && e.k == f.k && e.te != f.te);
  const bool coeff = ra.kind == RegionKind::Coeff || rb.kind == RegionKind::Coeff;
  const bool scratch = ra.kind == RegionKind::Scratch || rb.kind == RegionKind::Scratch;
  const char *item = scratch ? "1c" : coeff ? "1b" : "1a";
  return std::string(item) + ": " + region_name(p, a) + " moved to offset " + hex_of(to) + ", " +
         std::to_string(std::min(moved, ra.bytes)) + " bytes into " + region_name(p, b) + " (at " + hex_of(at[b]) +
         ") while both are live";
}

// The model's verdict on a run's order of accesses, from the meaning of the
// schedule alone: a time step is a barrier, each engine runs its commands of
// a step in order, the two engines are unordered within a step, and slice j
// runs stage s in iteration j + s with every tensor at the same address in
// every slice. Every read must see the write of the value it reads: after
// that write (not beside it, not before it), and with no other slice's
// write of the same region between them. Empty when the run holds to it;
// else what goes wrong first. (Distinct regions share bytes only where the
// layout found them apart in this very order: the roomy layout's common
// scratch of the kernels, which only the tensor engine touches, in order;
// a tight layout's reuses, which check_sound holds to the same lifetimes.)
std::string order_fault(const Program &p, uint32_t stages) {
  const Lifetimes L = lifetimes(p, stages, false);
  for (size_t q = 0; q < p.regions.size(); q++) {
    if (!L.used[q]) continue;
    const std::vector<Instance> &of = L.of[q];
    for (size_t x = 0; x < of.size(); x++) {
      for (const Event &w : of[x].writes)
        for (const Event &r : of[x].reads)
          if (!(w == r) && !before(w, r))
            return region_name(p, q) + " read " + (before(r, w) ? "before" : "beside") + " its write (slice " +
                   std::to_string(x) + ")";
      for (size_t y = x + 1; y < of.size(); y++)
        if (!apart(of[x], of[y], false))
          return region_name(p, q) + " of slice " + std::to_string(y) + " written before the last read of slice " +
                 std::to_string(x) + "'s, at the same address";
    }
  }
  return "";
}

}  // namespace

namespace {

Layout layout_of(const Chain &c, const Program &p) {
  Layout l;
  l.local_bytes = p.local_bytes;
  RunMessage &m = l.message;
  for (size_t i = 0; i < p.inputs.size(); i++) {
    const Input &in = p.inputs[i];
    const uint64_t addr = kIn + 0x100000 * i;
    l.memory.push_back({addr, in.bytes});
    // With pack_flag 0 a tensor of one 8-bit item is read as it is (1N).
    const bool four_n = c.int8 && !(c.pack0 && in.shape.n == 1);
    m.inputs.push_back(IoInput{addr, four_n ? addr + 0x80000 : 0, c.int8 ? kInt8 : kFp32,
                               {in.shape.n, in.shape.c, in.shape.h, in.shape.w}, 0});
    l.input_ids.push_back(in.id);
  }
  m.has_4n_addr = c.int8;
  if (!p.coeff.empty()) l.memory.push_back({kCoeff, p.coeff});
  l.groups = p.head;
  l.groups.push_back(p.g);
  l.groups.insert(l.groups.end(), p.tail.begin(), p.tail.end());
  use_one_output_run(m, description(l.input_ids, {kOutId}, l.groups));
  if (tail_uses_message_scratch(c)) m.scratch_addr = kNeuron + kTailMessageScratch;
  return l;
}

}  // namespace

namespace {

// The seed of a chain's data: its inputs and coefficients.
uint64_t data_seed(const Chain &c) { return c.seed * 7919 + 17; }

// Each region's offset in the roomy layout.
std::vector<uint32_t> roomy_offsets(const Program &p) {
  std::vector<uint32_t> at(p.regions.size());
  for (size_t i = 0; i < at.size(); i++) at[i] = p.regions[i].roomy;
  return at;
}

}  // namespace

Layout lay_out(const Chain &c, const Slicing &s) { return layout_of(c, program_of(c, s, data_seed(c))); }

namespace {

// Whether a layer leaves its input as it found it. Some kernels work in
// their input (the math routines behind the activations and slopes, a
// minimum taken as a negated maximum, the 8-bit LRN): a store of that input
// beside them would race with them.
bool keeps_input(const Layer &l) {
  switch (l.op) {
    case Op::ConstBinary: case Op::Batchnorm: case Op::Scale: case Op::Eltwise: case Op::EltwiseBinary:
    case Op::Pool: case Op::Conv: case Op::Deconv: case Op::Upsample: case Op::Concat: case Op::StrideSlice:
    case Op::Pad: case Op::Tile: case Op::Reorg: case Op::BroadcastBinary: case Op::ArithShift: case Op::BiasAdd:
      return true;
    case Op::Prelu:
      return l.p[0] == 0 && l.p[1] == 0;
    case Op::Reduce:
      return l.p[0] != 3;  // the minimum negates its input
    default:
      return false;
  }
}

}  // namespace

LocalPlan plan_of(uint64_t seed, const Chain &c, const Slicing &s) {
  Rng r(seed ^ 0x1a7007ull);
  LocalPlan p;
  p.seed = seed;
  if (r.one_in(3)) return p;  // roomy, as before
  p.tight = true;
  p.per_slice = r.one_in(2);
  // The stores beside the layers after their writer: not of an input the
  // next layer works in.
  bool stores_apart = true;
  for (size_t i = 0; i + 1 < c.layers.size(); i++)
    if (c.layers[i].side_store && !keeps_input(c.layers[i + 1])) stores_apart = false;
  p.spread = s.stages == 1 && stores_apart && r.one_in(2);
  return p;
}

std::string describe(const LocalPlan &p) {
  if (!p.tight && !p.spread && !p.per_slice && !p.order) return "roomy layout";
  std::string d = p.tight ? "tight layout" : "roomy layout";
  if (p.spread) d += ", layers over several steps";
  if (p.per_slice) d += ", coefficients per slice";
  if (p.order) d += ", a drawn order (seed " + std::to_string(p.seed) + ")";
  return d;
}

LayoutCounts &layout_counts() {
  static LayoutCounts counts;
  return counts;
}

PlannedLayout lay_out(const Chain &c, const Slicing &s, const LocalPlan &plan) {
  const uint64_t data = data_seed(c);
  const Program roomy = program_of(c, s, data, plan);
  const Lifetimes L = lifetimes(roomy, s.stages, true);
  std::vector<uint32_t> at = roomy_offsets(roomy);
  PlannedLayout out;
  if (plan.order) out.order_kinds = roomy.order_kinds, out.fault = order_fault(roomy, s.stages);
  Rng r(plan.seed ^ 0x7195ull);
  bool moved = false;
  if (plan.tight) {
    if (const std::optional<std::vector<uint32_t>> t = tight_offsets(c, roomy, L, r)) {
      at = *t, moved = true;
      check_sound(c, roomy, L, at);
      out.reuses = reuses_of(c, s, roomy, L, at);
    }
  }
  if (plan.overlap) {
    // Live by the commands alone: a once-loaded coefficient dies with its
    // last reader of the last slice.
    out.overlap = overlap_into(c, roomy, lifetimes(roomy, s.stages, false), at, r, out.overlap_same_step);
    moved = moved || !out.overlap.empty();
  }
  if (!moved) {
    out.layout = layout_of(c, roomy);
    return out;
  }
  Program p = program_of(c, s, data, plan, &at, false);
  if (p.regions.size() != roomy.regions.size() || p.coeff.size() != roomy.coeff.size())
    throw std::logic_error("lay_out: the regions changed between passes");
  p.inputs = roomy.inputs, p.coeff = roomy.coeff;
  if (std::getenv("ZV_FUZZ_SAY_LAYOUT")) {
    // The layout region by region: offset, bytes and the commands of the
    // first slice that write (w) and read it (iteration.step.engine index).
    std::fprintf(stderr, "%s, %s:\n", describe(s).c_str(), describe(plan).c_str());
    for (size_t q = 0; q < p.regions.size(); q++) {
      if (!L.used[q]) continue;
      std::string ev;
      for (const Instance &in : L.of[q])
        for (const auto *list : {&in.writes, &in.reads})
          for (const Event &e : *list)
            ev += std::string(" ") + (list == &in.writes ? "w" : "r") + std::to_string(e.j) + "." + std::to_string(e.k) +
                  (e.te ? ".te" : ".dma") + std::to_string(e.idx);
      std::fprintf(stderr, "  %-40s %6s +%-6u%s\n", region_name(p, q).c_str(), hex_of(at[q]).c_str(),
                   p.regions[q].bytes, ev.c_str());
    }
  }
  out.layout = layout_of(c, p);
  return out;
}

Outcome run(host::Card &card, const Chain &c, const Slicing &s, uint8_t local_fill) {
  return run_laid_out(card, c, lay_out(c, s), local_fill, nullptr);
}

namespace {

// The output's bytes: a tail writes 8-bit data four items to a word, whole
// words (unless it stores them 1N).
bool packed_output(const Chain &c) { return !c.tail.empty() && tail_out_4n(c, c.tail.size() - 1); }
size_t output_bytes(const Chain &c) {
  const Shape o = out_shape(c);
  return (!packed_output(c) ? count(o) : count(Shape{align_up(o.n, 4), o.c, o.h, o.w})) * (c.int8 ? 1 : 4);
}
size_t side_bytes(const Chain &c, size_t i) { return count(c.layers[i].out) * (c.int8 ? 1 : 4); }
// Where 64 bytes past each tensor the tail reads lie.
std::vector<uint64_t> past_tail_tensors(const Chain &c) {
  std::vector<uint64_t> beside;
  for (size_t j = 0; j < c.tail.size(); j++) {
    const Shape t = c.tail[j].in;
    const size_t n = tail_in_4n(c, j) ? align_up(t.n, 4) : t.n;
    beside.push_back(kNeuron + tail_offset(j) + count(Shape{uint32_t(n), t.c, t.h, t.w}) * (c.int8 ? 1 : 4));
  }
  return beside;
}

std::vector<std::string> word_labels(const Layout &l);

// Whether the run lays its 8-bit output four items to a word: as the chain
// lays it, or where a mutant sets the pack flag of a local store into the
// output (with code 0 the host takes the output as its store lays it, and
// the padding items of its words hold no data). A mutant that adds or drops
// words (a key, a table entry, a stage word) no longer lines up with the
// layout's labels, and its changes are of those words: its store lays the
// output as the chain's does.
bool lays_output_4n(const Chain &c, const Layout &l, const Mutant *m) {
  if (m == nullptr || !c.int8) return packed_output(c);
  if (!c.tail.empty()) {
    // The tail's last layer writes the output in its header's output store
    // mode (a mutant's too): 4N words, or one item to an element. Its item
    // ends the description (word 3 of its header, where the mutant keeps
    // the description's size).
    size_t at = 4 * (l.input_ids.size() + 1 + 1);
    for (const Group &g : l.groups) at += group_words(g).size_bytes();
    const size_t mode = at - l.groups.back().global_layer.size_bytes() + 12;
    if (!l.groups.back().global || 4 * m->description.size() != (at + 3) / 4 * 4 || mode % 4 != 0)
      return packed_output(c);
    return m->description[mode / 4] == FW_STORE_MODE_4N;
  }
  const std::vector<std::string> labels = word_labels(l);
  if (labels.size() != m->description.size()) return packed_output(c);
  if (packed_output(c)) return true;
  const size_t at = offsetof(st_output_neuron_rec_t, pack_flag);
  const std::string flag = "(ST_OUTPUT_NEURON) record byte " + std::to_string(at & ~size_t(3));
  for (size_t i = 0; i < labels.size() && i < m->description.size(); i++)
    if (labels[i].size() >= flag.size() && labels[i].compare(labels[i].size() - flag.size(), flag.size(), flag) == 0 &&
        (m->description[i] >> (8 * (at & 3)) & 0xff) != 0)
      return true;
  return false;
}

}  // namespace

Outcome send_given(host::Card &card, const Chain &c, const Layout &l, const Mutant *mutant, size_t past) {
  for (const auto &[addr, bytes] : l.memory) card.write(addr, bytes.data(), bytes.size());
  if (mutant) {
    card.write(kDesc, mutant->description.data(), 4 * mutant->description.size());
  } else {
    const Words desc = description(l.input_ids, {kOutId}, l.groups);
    card.write(kDesc, desc.raw().data(), desc.raw().size());
  }
  const Shape o = out_shape(c);
  const bool packed = lays_output_4n(c, l, mutant);
  const size_t bytes = (packed ? count(Shape{align_up(o.n, 4), o.c, o.h, o.w}) : count(o)) * (c.int8 ? 1 : 4);
  Outcome out;
  out.packed = packed;
  const auto a = card.send(111, mutant ? mutant->payload : run_payload(l.message));
  if (!a) return out;
  out.answered = true;
  out.result = a->result;
  out.out = card.read(kOut, bytes + past);
  for (size_t i = 0; i < c.layers.size(); i++)
    if (c.layers[i].side_store) {
      const Bytes side = card.read(kNeuron + side_offset(i), side_bytes(c, i) + past);
      out.side.insert(out.side.end(), side.begin(), side.end());
    }
  const std::vector<uint32_t> rec = values_of<uint32_t>(card.read(kShapes, 40));
  out.shape.assign(rec.begin(), rec.begin() + 1 + std::min<uint32_t>(rec[0], 8));
  out.elem_num = rec[9];
  // An 8-bit tail's last word-batch holds up to three absent items, which
  // the layers compute from whatever those bytes held: not compared. The
  // items and their extent as the card returned them (a mutant's output may
  // be shaped otherwise than the valid network's).
  uint64_t items = o.n, per_item = uint64_t(o.c) * o.h * o.w;
  if (a->result == 0 && out.shape.size() >= 2) {
    items = out.shape[1], per_item = 1;
    for (size_t d = 2; d < out.shape.size(); d++) per_item *= out.shape[d];
  }
  if (packed && per_item != 0)
    for (size_t i = 0; i < bytes; i++)
      if ((i / 4) / per_item * 4 + i % 4 >= items) out.out[i] = 0;
  return out;
}

Outcome run_laid_out(host::Card &card, const Chain &c, const Layout &l, uint8_t local_fill, const Mutant *mutant) {
  const Bytes fill(l.local_bytes, local_fill);
  for (uint32_t lane = 0; lane < kLanes; lane++) card.write(kLocalMemory | lane << 19, fill.data(), fill.size());
  const Bytes canary(output_bytes(c) + 64, 0xee);
  card.write(kOut, canary.data(), canary.size());
  const Bytes no_shape(40, 0xee);
  card.write(kShapes, no_shape.data(), no_shape.size());
  for (size_t i = 0; i < c.layers.size(); i++)
    if (c.layers[i].side_store) {
      const Bytes side(side_bytes(c, i) + 64, 0xee);
      card.write(kNeuron + side_offset(i), side.data(), side.size());
    }
  // 64 bytes past each tensor the tail reads, which nothing may write.
  const std::vector<uint64_t> beside = past_tail_tensors(c);
  for (uint64_t at : beside) card.write(at, Bytes(64, 0xee).data(), 64);
  Outcome out = send_given(card, c, l, mutant, 64);
  if (!out.answered) return out;
  for (size_t j = 0; j < beside.size(); j++)
    if (card.read(beside[j], 64) != Bytes(64, 0xee)) out.written_beside.push_back(uint32_t(j));
  return out;
}

size_t returned_bytes(const Chain &c, const Outcome &o) {
  const std::vector<uint32_t> &shape = o.shape;
  if (shape.size() < 2) return 0;
  uint64_t items = shape[1], per_item = 1;
  if (o.packed) items = align_up(uint32_t(std::min<uint64_t>(items, 0x7fffffff)), 4);
  for (size_t d = 2; d < shape.size(); d++) per_item *= shape[d];
  uint64_t elements = items * per_item;
  // A tensor whose extents hold more than its elements (a reshape to a
  // larger shape) names them (not for items packed four to a word).
  if (o.elem_num != 0 && !o.packed) elements = std::min<uint64_t>(elements, o.elem_num);
  return size_t(std::min<uint64_t>(elements * (c.int8 ? 1 : 4), uint64_t(1) << 40));
}

std::vector<DeviceArea> device_areas(const Chain &c, const Layout &l) {
  std::vector<DeviceArea> a;
  const size_t elem = c.int8 ? 1 : 4;
  const auto bytes_of = [&](const Shape &t, bool four_n) {
    return count(Shape{four_n ? align_up(t.n, 4) : t.n, t.c, t.h, t.w}) * elem;
  };
  a.push_back({kOut, output_bytes(c), "the output"});
  a.push_back({kShapes, 40, "the returned shapes"});
  for (size_t i = 0; i < c.layers.size(); i++)
    if (c.layers[i].side_store) a.push_back({kNeuron + side_offset(i), side_bytes(c, i), "side output " + std::to_string(i)});
  for (size_t k = 0; k < c.head.size(); k++)
    a.push_back({kNeuron + head_offset(k), bytes_of(c.head[k].out, c.int8), "the output of global layer " + std::to_string(k) + " before the group"});
  size_t largest = 0;
  for (size_t j = 0; j < c.tail.size(); j++) {
    const size_t b = bytes_of(c.tail[j].in, tail_in_4n(c, j));
    largest = std::max(largest, b);
    a.push_back({kNeuron + tail_offset(j), b, "the input of global layer " + std::to_string(j) + " after the group"});
  }
  if (!c.tail.empty()) {
    largest = std::max(largest, bytes_of(c.tail.back().out, tail_out_4n(c, c.tail.size() - 1)));
    a.push_back({kNeuron + kTailScratch, 2 * largest, "the global layers' scratch"});
    if (tail_uses_message_scratch(c)) a.push_back({kNeuron + kTailMessageScratch, 2 * largest, "the message's scratch"});
  }
  // Each net input's 4N copy (the firmware's), and the bytes past each
  // input and copy, which no description may read.
  for (size_t i = 0; i < l.message.inputs.size(); i++) {
    const IoInput &in = l.message.inputs[i];
    uint64_t per_item = 1;
    for (size_t d = 1; d < in.shape.size(); d++) per_item *= in.shape[d];
    const size_t given = size_t(in.shape[0] * per_item) * (in.dtype == kInt8 ? 1 : 4);
    a.push_back({in.addr + given, 0x10000, "past net input " + std::to_string(i), true});
    if (in.addr_4n) {
      const size_t copy = size_t(align_up(in.shape[0], 4) * per_item);
      a.push_back({in.addr_4n, copy, "net input " + std::to_string(i) + "'s 4N copy"});
      a.push_back({in.addr_4n + copy, 0x10000, "past net input " + std::to_string(i) + "'s 4N copy", true});
    }
  }
  return a;
}

std::string profiled_differs(host::Card &card, const Chain &c, const Layout &l, uint8_t local_fill,
                             const Outcome &plain, const Mutant *mutant) {
  const std::optional<host::Answer> on = card.send(986, {1});
  if (!on) return "no answer to profiling on: " + card.trouble();
  if (on->result != 0) return "profiling on answered " + std::to_string(on->result);
  const Outcome got = run_laid_out(card, c, l, local_fill, mutant);
  if (!got.answered) return "no answer under profiling: " + card.trouble();
  const std::optional<host::Answer> off = card.send(986, {0});
  if (!off || off->result != 0) return "profiling off: " + (off ? "answered " + std::to_string(off->result) : card.trouble());
  std::string d;
  const auto also = [&](const std::string &what) { d += (d.empty() ? "" : ", ") + what; };
  if (got.result != plain.result)
    also("result " + std::to_string(got.result) + " under profiling, " + std::to_string(plain.result) + " without it");
  if (got.out != plain.out) {
    size_t diffs = 0;
    for (size_t i = 0; i < got.out.size() && i < plain.out.size(); i++) diffs += got.out[i] != plain.out[i];
    also(std::to_string(diffs) + " output bytes differ");
  }
  if (got.shape != plain.shape) also("the returned shape differs");
  if (got.side != plain.side) also("side outputs differ");
  if (got.written_beside != plain.written_beside) also("bytes past the tail's tensors differ");
  return d;
}

ProfiledCounts &profiled_counts() {
  static ProfiledCounts counts;
  return counts;
}

namespace {

// The items (1N order, `elem` bytes each) of a tensor of shape `t` in
// device memory, stored 4N or 1N.
Bytes tensor_items(host::Card &card, uint64_t addr, const Shape &t, size_t elem, bool four_n) {
  const size_t n = t.n, len = size_t(t.c) * t.h * t.w;
  const int mode = four_n ? ref::kStore4N : ref::kStore1N;
  return ref::from_stored(card.read(addr, ref::stored_bytes(n, len, elem, mode)), n, len, elem, mode);
}

}  // namespace

std::vector<std::string> index_selects_checked(host::Card &card, const Chain &c) {
  std::vector<std::string> bad;
  const size_t elem = c.int8 ? 1 : 4;
  for (size_t j = 0; j < c.tail.size(); j++) {
    const Global &g = c.tail[j];
    if (g.op != GOp::IndexSelect) continue;
    const Bytes in = tensor_items(card, kNeuron + tail_offset(j), g.in, elem, tail_in_4n(c, j));
    const uint64_t out_addr = j + 1 == c.tail.size() ? kOut : kNeuron + tail_offset(j + 1);
    const Bytes got = tensor_items(card, out_addr, g.out, elem, tail_out_4n(c, j));
    std::vector<Bytes> values(in.size() / elem);
    for (size_t i = 0; i < values.size(); i++)
      values[i].assign(in.begin() + std::ptrdiff_t(i * elem), in.begin() + std::ptrdiff_t((i + 1) * elem));
    const std::vector<Bytes> want = ref::index_select(
        values, {int(g.in.n), int(g.in.c), int(g.in.h), int(g.in.w)}, g.p[0],
        std::vector<int>(g.index.begin(), g.index.end()));
    size_t diffs = 0, first = 0;
    for (size_t i = 0; i < want.size(); i++)
      if (!std::equal(want[i].begin(), want[i].end(), got.begin() + std::ptrdiff_t(i * elem)) && diffs++ == 0) first = i;
    if (diffs)
      bad.push_back("one slice: global layer " + std::to_string(j) + " (index select): " + std::to_string(diffs) +
                    " of " + std::to_string(want.size()) + " values differ from the reference, the first at " +
                    std::to_string(first));
  }
  return bad;
}

namespace {

// The card's last console line since `from`, to say why a run answered 1009.
std::string said_since(host::Card &card, size_t from) {
  std::string t = card.console_since(from);
  while (!t.empty() && t.back() == '\n') t.pop_back();
  return t.empty() ? "" : " [" + (t.size() > 300 ? t.substr(t.size() - 300) : t) + "]";
}

}  // namespace

// What a run refused (1009) before the group's first command wrote: the
// output, a side output, the group's local memory (filled with `fill`), or
// nothing.
// Whether the run left the output as it was (an 8-bit tail's absent items
// read as 0, run_laid_out).
static bool output_kept(const Chain &c, const Outcome &got) {
  const Shape o = out_shape(c);
  const bool packed_out = !c.tail.empty() && tail_out_4n(c, c.tail.size() - 1);
  const size_t plane = size_t(o.c) * o.h * o.w;
  bool out_kept = true;
  for (size_t i = 0; i < got.out.size(); i++)
    out_kept = out_kept && (got.out[i] == 0xee ||
                            (packed_out && i + 64 < got.out.size() && (i / 4) / plane * 4 + i % 4 >= o.n && got.out[i] == 0));
  return out_kept;
}

const char *written_by(host::Card &card, const Chain &c, const Outcome &got, const Layout &l, uint8_t fill) {
  auto kept = [](const Bytes &b, uint8_t v) { return std::all_of(b.begin(), b.end(), [v](uint8_t x) { return x == v; }); };
  // The global layers before the group work in local memory before it.
  return !output_kept(c, got)                                                      ? "the output"
         : !kept(got.side, 0xee)                                                   ? "a side output"
         : c.head.empty() && !kept(card.read(kLocalMemory, l.local_bytes), fill)   ? "the group's local memory"
                                                                                   : nullptr;
}

// ZV_FUZZ_ROOMY_ONLY set: every run roomy and no overlaps, as the fuzzer ran
// before it drew layouts (to compare its time, or to tell a layout's fault
// from another).
std::vector<std::string> check(host::Card &card, const Chain &c, std::vector<StaleRun> *stale) {
  return check(card, c, slicings_of(c), std::getenv("ZV_FUZZ_ROOMY_ONLY") == nullptr, stale);
}

std::vector<std::string> check(host::Card &card, const Chain &c, const Slicings &sl, bool layouts,
                               std::vector<StaleRun> *stale) {
  std::vector<std::string> bad;
  const std::string chain = describe(c);
  // A run kept for the stale-bytes oracle.
  const auto under_oracle = [&](const std::string &head, const Layout &l) {
    if (stale) stale->push_back({head, c, l, std::nullopt});
  };
  try {
    program_of(c, sl.one, 0);
    if (sl.batch) program_of(c, *sl.batch, 0);
    if (sl.rows) program_of(c, *sl.rows, 0);
  } catch (const std::length_error &) {
    return bad;  // a chain too large for local memory: not drawn
  }
  const Shape o = out_shape(c);
  const std::vector<uint32_t> want_shape = {4, o.n, o.c, o.h, o.w};
  LayoutCounts &counts = layout_counts();
  // Each slicing's layout: roomy or tight (net_fuzz.h, LocalPlan).
  auto planned = [&](const Slicing &s, uint64_t salt) {
    const LocalPlan plan = layouts ? plan_of(c.seed * 1031 + salt, c, s) : LocalPlan{};
    PlannedLayout l = lay_out(c, s, plan);
    counts.tight += plan.tight, counts.spread += plan.spread, counts.per_slice += plan.per_slice;
    for (const std::string &u : l.reuses) {
      if (u.find(" over ") != std::string::npos) counts.in_place_by_pair[u]++;
      counts.in_place += u == "in-place", counts.same_step += u == "2a";
      counts.scratch_over_dead += u == "2b", counts.per_slice_reused += u == "2c";
    }
    return std::make_pair(plan, l);
  };
  // Why a run that should have answered 0 did not: with a tight layout, the
  // roomy one run beside it tells whether the layout is the cause (and the
  // issue items its reuse shows).
  auto layout_cause = [&](const Slicing &s, const LocalPlan &plan, const PlannedLayout &l, const Outcome &got) {
    if (!plan.tight && !plan.spread && !plan.per_slice) return std::string();
    const Outcome roomy = run(card, c, s, 0x11);
    std::string items;
    for (const std::string &u : l.reuses) items += (items.empty() ? "" : ", ") + u;
    if (roomy.answered && roomy.result == 0 && got.result == 1009)
      return " [" + describe(plan) + ": refused where the roomy layout runs; every live region apart" +
             (items.empty() ? std::string() : ", the layout reuses memory as in " + items) + "]";
    return " [" + describe(plan) + (items.empty() ? std::string() : ", reusing as in " + items) + "]";
  };
  size_t seen = card.console_mark();
  const auto [one_plan, one_layout] = planned(sl.one, 1);
  const Outcome one = run_laid_out(card, c, one_layout.layout, 0x11, nullptr);
  if (!one.answered) return {chain + ": one slice: no answer: " + card.trouble()};
  // A share of the runs once more under profiling (on a stream of their
  // own): the one-slice run of a chain in eight, served or refused, and
  // below an overlap or a drawn order in four.
  Rng profile(c.seed ^ 0x9f0f11ull);
  ProfiledCounts &profiled = profiled_counts();
  const auto under_profiling = [&](const std::string &head, const Layout &l, uint8_t fill, const Outcome &plain) {
    (plain.result == 0 ? profiled.served : profiled.refused)++;
    const std::string d = profiled_differs(card, c, l, fill, plain);
    if (!d.empty()) profiled.differing++, bad.push_back(head + ": under profiling: " + d);
  };
  if (profile.one_in(8)) under_profiling(chain + ": one slice (" + describe(sl.one) + ")", one_layout.layout, 0x11, one);
  under_oracle(chain + ": one slice (" + describe(sl.one) + ")", one_layout.layout);
  if (c.refused) {
    if (one.result != 1009) bad.push_back(chain + ": one slice: result " + std::to_string(one.result) + ", want 1009");
    // A tail layer refused for its header writes nothing: neither the net
    // output nor past the tensors the tail reads.
    const bool by_header =
        std::any_of(c.tail.begin(), c.tail.end(), [&](const Global &g) { return tail_header_refused(c, g); });
    if (by_header && one.result == 1009 && !output_kept(c, one))
      bad.push_back(chain + ": one slice: refused for a tail layer's header, the output written");
    for (uint32_t j : one.written_beside)
      bad.push_back(chain + ": one slice: refused, written past the input of global layer " + std::to_string(j));
    return bad;
  }
  if (one.result != 0) {
    const std::string said = said_since(card, seen);
    return {chain + ": one slice (" + describe(sl.one) + "): result " + std::to_string(one.result) + said +
            layout_cause(sl.one, one_plan, one_layout, one)};
  }
  if (one.shape != want_shape) {
    std::ostringstream s;
    s << chain << ": one slice returned the shape";
    for (uint32_t v : one.shape) s << " " << v;
    bad.push_back(s.str());
  }
  // Nothing past the output, nor past a tensor the tail reads.
  if (!std::all_of(one.out.end() - 64, one.out.end(), [](uint8_t b) { return b == 0xee; }))
    bad.push_back(chain + ": one slice wrote past the output's end");
  for (uint32_t j : one.written_beside)
    bad.push_back(chain + ": one slice wrote past the input of global layer " + std::to_string(j));
  // The slicings that answered 0 and agreed, for the overlaps.
  std::vector<std::pair<Slicing, Outcome>> ran = {{sl.one, one}};
  auto compare = [&](const char *what, const Slicing &s, bool refused, uint8_t fill) {
    seen = card.console_mark();
    const auto [plan, laid] = planned(s, fill);
    const Outcome got = run_laid_out(card, c, laid.layout, fill, nullptr);
    const std::string head = chain + ": " + what + " (" + describe(s) + ")";
    under_oracle(head, laid.layout);
    if (!got.answered) {
      bad.push_back(head + ": no answer: " + card.trouble());
      return false;
    }
    // A layer refused where it needs rows of other slices computes where
    // every slice holds all the rows it needs (a tensor no higher than a
    // slice): then the run must agree.
    if (refused && got.result != 0) {
      if (got.result != 1009) bad.push_back(head + ": result " + std::to_string(got.result) + ", want 1009");
      return true;
    }
    if (got.result != 0) {
      const std::string said = said_since(card, seen);
      bad.push_back(head + ": result " + std::to_string(got.result) + said + layout_cause(s, plan, laid, got));
      return true;
    }
    const size_t before = bad.size();
    if (got.shape != one.shape) {
      std::ostringstream t;
      t << head << ": returned shape";
      for (uint32_t v : got.shape) t << " " << v;
      t << ", one slice";
      for (uint32_t v : one.shape) t << " " << v;
      bad.push_back(t.str());
    }
    if (got.side != one.side) bad.push_back(head + ": side outputs differ from the one-slice run");
    if (got.out != one.out) {
      size_t first = 0, diffs = 0;
      for (size_t i = 0; i < got.out.size(); i++)
        if (got.out[i] != one.out[i]) {
          if (diffs++ == 0) first = i;
        }
      std::ostringstream t;
      t << head << ": " << diffs << " output bytes differ from the one-slice run, the first at byte " << first;
      if (first >= got.out.size() - 64) t << " (past the output)";
      if (plan.tight || plan.spread || plan.per_slice) t << " [" << describe(plan) << "]";
      bad.push_back(t.str());
    }
    if (bad.size() == before) ran.push_back({s, got});
    return true;
  };
  // Each index select of the tail against the plain reference on the
  // tensor it read, as the run left them.
  for (const std::string &d : index_selects_checked(card, c)) bad.push_back(chain + ": " + d);
  // Float words moved under an int32 header against the same chain without
  // the retype.
  if (tail_retyped(c)) {
    Chain plain = c;
    for (Global &g : plain.tail) g.header = -1;
    const Outcome p = run(card, plain, sl.one, 0x44);
    if (!p.answered || p.result != 0 || p.out != one.out)
      bad.push_back(chain + ": without the retyped header (" + describe(sl.one) + ")" +
                    (!p.answered ? ": no answer" : p.result ? ": result " + std::to_string(p.result) : ": the outputs differ"));
  }
  // Loads with pack_flag 0 against the same chain loaded four items to a word.
  if (c.pack0) {
    Chain packed = c;
    packed.pack0 = false;
    const Outcome p = run(card, packed, sl.one, 0x33);
    if (!p.answered || p.result != 0 || p.out != one.out)
      bad.push_back(chain + ": pack_flag 1 (" + describe(sl.one) + ")" +
                    (!p.answered ? ": no answer" : p.result ? ": result " + std::to_string(p.result) : ": the outputs differ"));
  }
  // The tail with its element-wise layer moved to its end computes the same
  // (not where it would then compute 8-bit data stored 1N).
  if (c.tail.size() > 1 && is_elementwise(c.tail[0].op) &&
      std::none_of(c.tail.begin(), c.tail.end(), [](const Global &g) { return g.one_n; })) {
    const Chain m = commuted(c);
    const Outcome got = run(card, m, sl.one, 0x11);
    if (!got.answered || got.result != 0 || got.out != one.out || got.shape != one.shape)
      bad.push_back(chain + ": the tail's element-wise layer moved to its end" +
                    (!got.answered ? ": no answer"
                     : got.result  ? ": result " + std::to_string(got.result)
                     : got.shape != one.shape ? ": another shape"
                                              : ": the outputs differ"));
  }
  if (sl.batch && !compare("batch slices", *sl.batch, false, 0x5c)) return bad;
  if (sl.rows) compare("row slices", *sl.rows, c.rows_refused, 0xa7);
  if (sl.span) compare("one row slice spanning the padded input", *sl.span, c.rows_refused, 0x3c);
  // One region moved onto another live at the same time, in a third of the
  // chains: refused (1009) before the group's first command, with nothing
  // written (output, side outputs, the group's local memory).
  Rng pick(c.seed ^ 0x0e7a9ull);
  if (layouts && pick.one_in(3)) {
    const auto &[s, good] = ran[pick.in(0, uint32_t(ran.size()) - 1)];
    LocalPlan plan = plan_of(c.seed * 1031 + 77, c, s);
    plan.overlap = true;
    const PlannedLayout l = lay_out(c, s, plan);
    if (!l.overlap.empty()) {
      counts.overlaps++;
      counts.overlaps_by_item[l.overlap.substr(0, 2)]++;
      const std::string head = chain + ": " + describe(s) + ", " + describe(plan) + ", " + l.overlap +
                               (l.overlap_same_step ? " (the move beside the layer in one step)" : "");
      constexpr uint8_t kFill = 0x5a;
      seen = card.console_mark();
      const Outcome got = run_laid_out(card, c, l.layout, kFill, nullptr);
      under_oracle(head, l.layout);
      if (!got.answered) {
        bad.push_back(head + ": no answer: " + card.trouble());
      } else if (got.result == 1009) {
        counts.refused++;
        const char *written = written_by(card, c, got, l.layout, kFill);
        if (written) bad.push_back(head + ": refused (1009) after the group's first command: " + written + " written");
      } else if (got.result == 0) {
        if (got.out == good.out && got.side == good.side && got.shape == good.shape) {
          // Right by the kernels' order of reads and writes, not by the check.
          counts.right_anyway++;
          bad.push_back(head + ": answered 0 (the outputs right this time; want 1009 before the group's first command)");
        } else {
          counts.wrong++;
          size_t diffs = 0;
          for (size_t i = 0; i < got.out.size() && i < good.out.size(); i++) diffs += got.out[i] != good.out[i];
          bad.push_back(head + ": answered 0 with " + std::to_string(diffs) + " of " + std::to_string(good.out.size()) +
                        " output bytes wrong" + (got.side != good.side ? " and side outputs wrong" : "") +
                        " (want 1009 before the group's first command)");
        }
      } else {
        bad.push_back(head + ": result " + std::to_string(got.result) + ", want 1009" + said_since(card, seen));
      }
      if (got.answered && profile.one_in(4)) under_profiling(head, l.layout, kFill, got);
    }
  }
  // A drawn order of the group's items over one to three stages, in a fourth
  // of the chains (net_fuzz.h, LocalPlan::order): sound by the model, it
  // answers 0 and agrees with the run before; faulty, it is refused before
  // the group's first command with nothing written.
  Rng orders(c.seed ^ 0x04de4ull);
  if (layouts && orders.one_in(4)) {
    const auto &[ran_s, good] = ran[orders.in(0, uint32_t(ran.size()) - 1)];
    Slicing s = ran_s;
    s.stages = orders.one_in(4) ? 1 : orders.in(2, 3);
    LocalPlan plan;
    plan.order = true, plan.seed = c.seed * 1031 + 91;
    // Half of them laid out tightly for their order (no live regions
    // meeting but the kernels' in-place pairs), half with coefficients
    // loaded for every slice.
    plan.tight = orders.one_in(2), plan.per_slice = orders.one_in(2);
    const PlannedLayout l = lay_out(c, s, plan);
    counts.orders++;
    std::string kinds;
    for (const std::string &k : l.order_kinds) {
      counts.orders_by_kind[k]++;
      kinds += (kinds.empty() ? "" : "; ") + k;
    }
    const std::string head = chain + ": " + describe(s) + ", " + describe(plan) + " (" +
                             (kinds.empty() ? "nothing moved" : kinds) + "), " +
                             (l.fault.empty() ? "sound" : "faulty: " + l.fault);
    constexpr uint8_t kFill = 0x69;
    seen = card.console_mark();
    const Outcome got = run_laid_out(card, c, l.layout, kFill, nullptr);
    under_oracle(head, l.layout);
    const size_t before = bad.size();
    if (!got.answered) {
      bad.push_back(head + ": no answer: " + card.trouble());
    } else if (l.fault.empty()) {
      if (got.result != 0)
        bad.push_back(head + ": result " + std::to_string(got.result) + ", want 0" + said_since(card, seen));
      else if (got.out != good.out || got.side != good.side || got.shape != good.shape)
        bad.push_back(head + ": answered 0 with outputs unlike the run before's");
      else
        counts.sound_right++;
    } else if (got.result == 1009) {
      if (const char *written = written_by(card, c, got, l.layout, kFill))
        bad.push_back(head + ": refused (1009) after the group's first command: " + written + " written");
      else
        counts.faulty_refused++;
    } else {
      size_t diffs = 0;
      for (size_t i = 0; i < got.out.size() && i < good.out.size(); i++) diffs += got.out[i] != good.out[i];
      bad.push_back(head + ": result " + std::to_string(got.result) + " with " + std::to_string(diffs) +
                    " output bytes unlike the run before's (want 1009 before the group's first command)");
    }
    counts.order_failures += bad.size() > before;
    if (got.answered && profile.one_in(4)) under_profiling(head, l.layout, kFill, got);
  }
  return bad;
}

}  // namespace zv::test::netfuzz

// ---- Mutants ----

namespace zv::test::netfuzz {

namespace {

using namespace net;
using namespace net::card_areas;
using Bytes = std::vector<uint8_t>;

std::string hex(uint64_t v) {
  std::ostringstream s;
  s << "0x" << std::hex << v;
  return s.str();
}

// A value for a field of `bits` bits that was `old`: the edges of its type,
// near the old value, one bit flipped, the sizes that once stopped the card
// (0x4002 inputs, 0x4000000e columns), or any value.
uint32_t wild(Rng &r, uint32_t old, uint32_t bits = 32) {
  const uint32_t mask = bits >= 32 ? 0xffffffffu : (1u << bits) - 1;
  uint32_t v = 0;
  switch (r.in(0, 11)) {
    case 0: v = 0; break;
    case 1: v = 1; break;
    case 2: v = mask; break;
    case 3: v = mask >> 1; break;
    case 4: v = (mask >> 1) + 1; break;
    case 5: v = old + r.in(1, 4); break;
    case 6: v = old - r.in(1, 4); break;
    case 7: v = old * 2 + r.in(0, 1); break;
    case 8: v = old ^ (1u << r.in(0, bits - 1)); break;
    case 9: v = r.one_in(2) ? 0x4002u : 0x4000000eu; break;
    case 10: v = r.in(0, 1) ? 0x10000u : 0xffffu; break;
    default: v = uint32_t(r.g()); break;
  }
  v &= mask;
  return v == old ? (old + 1) & mask : v;
}

// Changes a word, a half or a byte at byte `at` of `b`; says what it did.
std::string poke(Rng &r, Bytes &b, size_t at) {
  const uint32_t width = r.in(0, 9) < 6 ? 4 : r.in(0, 2) < 2 ? 2 : 1;
  at = std::min(at - at % width, b.size() - width);
  uint32_t old = 0;
  std::memcpy(&old, b.data() + at, width);
  const uint32_t v = wild(r, old, 8 * width);
  std::memcpy(b.data() + at, &v, width);
  return "byte " + std::to_string(at) + " (" + std::to_string(width) + " bytes) " + hex(old) + " -> " + hex(v);
}

Words words_of(const Bytes &b) {
  Words w;
  w.raw(b);
  return w;
}

// Where a field lies in an item: a layer item is its type, data size, two
// store modes, length word, parameters and the words after them; a move is
// its type, length word and record.
constexpr size_t kLayerParams = 20, kMoveRecord = 8;

struct ItemRef {
  Words *words;
  bool layer;
  std::string where;
};

}  // namespace

const char *field_name(Field f) {
  switch (f) {
    case Field::NSlice: return "n_slice";
    case Field::Stages: return "stage count";
    case Field::HeaderFlags: return "group header counts and flags";
    case Field::SliceWindow: return "slice window";
    case Field::GroupInput: return "group input id";
    case Field::NewKey: return "new-tensor key";
    case Field::Split: return "split table";
    case Field::LayerType: return "layer type";
    case Field::DataSize: return "data size";
    case Field::StoreMode: return "store mode";
    case Field::LayerLength: return "layer length word";
    case Field::LayerParam: return "layer parameter";
    case Field::LayerWord: return "layer id, address or reference";
    case Field::MoveType: return "move type";
    case Field::MoveLength: return "move length word";
    case Field::MoveField: return "move field";
    case Field::DropItem: return "item dropped";
    case Field::RepeatItem: return "item repeated";
    case Field::DropStep: return "time step dropped";
    case Field::AnyWord: return "description word";
    case Field::Truncation: return "description cut short";
    case Field::MessageLength: return "message length";
    case Field::InputShape: return "net input shape";
    case Field::SweptWord: return "swept word";
  }
  return "?";
}

Mutant unchanged(const Layout &l) {
  Mutant m;
  Bytes b = description(l.input_ids, {kOutId}, l.groups).raw();
  while (b.size() % 4) b.push_back(0);
  m.description.resize(b.size() / 4);
  std::memcpy(m.description.data(), b.data(), b.size());
  m.payload = run_payload(l.message);
  return m;
}

namespace {

// The names of the item types the fuzzer writes.
std::string item_type_name(bool layer, uint32_t type) {
  static const std::map<uint32_t, const char *> layers = {
      {DYNAMIC_LAYER_CONV, "conv"}, {DYNAMIC_LAYER_POOLING, "pooling"}, {DYNAMIC_LAYER_LRN, "lrn"},
      {DYNAMIC_LAYER_CONCAT, "concat"}, {DYNAMIC_LAYER_BATCHNORM, "batchnorm"}, {DYNAMIC_LAYER_SCALE, "scale"},
      {DYNAMIC_LAYER_ELTWISE, "eltwise"}, {DYNAMIC_LAYER_PRELU, "prelu"}, {DYNAMIC_LAYER_NORMALIZE, "normalize"},
      {DYNAMIC_LAYER_REORG, "reorg"}, {DYNAMIC_LAYER_RESHAPE, "reshape"}, {DYNAMIC_LAYER_DECONV, "deconv"},
      {DYNAMIC_LAYER_MULSHIFT, "mulshift"}, {DYNAMIC_LAYER_PAD, "pad"}, {DYNAMIC_LAYER_TILE, "tile"},
      {DYNAMIC_LAYER_BROADCAST_BINARY, "broadcast_binary"}, {DYNAMIC_LAYER_CONST_BINARY, "const_binary"},
      {DYNAMIC_LAYER_ELTWISE_BINARY, "eltwise_binary"}, {DYNAMIC_LAYER_BIASADD, "biasadd"},
      {DYNAMIC_LAYER_ACTIVE, "active"}, {DYNAMIC_LAYER_REDUCE_FULL, "reduce_full"},
      {DYNAMIC_LAYER_STRIDE_SLICE, "stride_slice"}, {DYNAMIC_LAYER_UPSAMPLE, "upsample"},
      {DYNAMIC_LAYER_INDEX_SELECT, "index_select"}, {DYNAMIC_LAYER_DEPTH2SPACE, "depth2space"},
      {DYNAMIC_LAYER_ARITH_SHIFT, "arith_shift"}};
  static const char *const moves[] = {"LD_INPUT_NEURON", "ST_OUTPUT_NEURON", "LD_ITM_NEURON", "ST_ITM_NEURON",
                                      "LD_COEFF", "LD_COEFF_NEURON", "LD_COEFF_WINOGRAD", "MV_ITM_NEURON",
                                      "MV_OUTPUT_NEURON", "MV_ITM_EXTEND_NEURON", "ST_ITM_EXTEND_NEURON", "LD_G2L2"};
  if (layer) {
    const auto it = layers.find(type);
    return it != layers.end() ? it->second : "layer type " + std::to_string(type);
  }
  return type < std::size(moves) ? moves[type] : "move type " + std::to_string(type);
}

// What each word of the description holds (as group_words writes a group),
// up to the local group's end: "group 1 (local) header word 0", "group 1
// (local) step 0 move 1 (LD_ITM_NEURON) record byte 12", "... layer 0 (conv)
// word 2 after the record", ...
std::vector<std::string> word_labels(const Layout &l) {
  std::vector<std::string> out;
  size_t bytes = 0;
  // Labels the bytes from `bytes` to `bytes + n` (a word takes the label of
  // its first byte).
  const auto label = [&](size_t n, const std::function<std::string(size_t)> &what) {
    for (size_t i = 0; i < n; i++, bytes++)
      if (bytes % 4 == 0) out.push_back(what(i));
  };
  const auto plain = [&](size_t n, const std::string &what) { label(n, [&](size_t) { return what; }); };
  const auto words = [&](size_t n, const std::string &what) {
    label(n, [&](size_t i) { return what + " word " + std::to_string(i / 4); });
  };
  plain(4 * l.input_ids.size(), "net input id");
  plain(4, "net output id");
  plain(4, "group count");
  for (size_t gi = 0; gi < l.groups.size(); gi++) {
    const Group &g = l.groups[gi];
    const std::string at = "group " + std::to_string(gi) + (g.global ? " (global)" : " (local)");
    words(4 * (1 + g.extra_keys.size()), at + " extra list");
    words(sizeof(dynamic_group_info_t), at + " header");
    if (g.long_n_slice) plain(4, at + " long n_slice");
    if (!g.slices.empty()) {
      for (size_t k = 0; k < g.slices.size(); k++)
        words(sizeof(dynamic_group_slice_t), at + " slice record " + std::to_string(k));
    } else {
      plain(4 * g.inputs.size(), at + " input id");
    }
    plain(4 * g.new_keys.size(), at + " new-tensor key");
    plain(4 * g.split.size(), at + " split table");
    // An item: a layer's 16-byte header and length word, or a move's type
    // and length word; then its record, then (a layer's) the words after it.
    const auto item = [&](const std::string &what, const Words &w, bool layer, bool stage) {
      uint32_t type = 0, length = 0;
      const size_t head = layer ? 20 : 8;
      std::memcpy(&type, w.raw().data(), 4);
      if (w.raw().size() >= head) std::memcpy(&length, w.raw().data() + head - 4, 4);
      const std::string it = what + " (" + item_type_name(layer, type) + ")";
      if (stage) plain(4, what + " stage word");
      label(w.size_bytes(), [&](size_t i) {
        if (i < head) return it + (i + 4 == head ? " length word" : layer ? " header word " + std::to_string(i / 4) : " type");
        if (i < head + length) return it + " record byte " + std::to_string(i - head);
        return it + " word " + std::to_string((i - head - length) / 4) + " after the record";
      });
    };
    if (g.global) {
      item(at + " layer", g.global_layer, true, false);
      continue;
    }
    for (size_t t = 0; t < g.steps.size(); t++) {
      const std::string st = at + " step " + std::to_string(t);
      for (const auto *list : {&g.steps[t].layers, &g.steps[t].moves}) {
        const bool layers = list == &g.steps[t].layers;
        plain(4, st + (layers ? " layer count" : " move count"));
        for (size_t i = 0; i < list->size(); i++)
          item(st + (layers ? " layer " : " move ") + std::to_string(i), (*list)[i].words, layers, g.stage_num >= 2);
      }
    }
    break;
  }
  return out;
}

}  // namespace

std::vector<Mutant> word_sweep(const Layout &l) {
  const Mutant base = unchanged(l);
  const std::vector<std::string> labels = word_labels(l);
  // Each group's words (from the one holding its first byte to the one
  // holding its last: a record's length need not be whole words), after the
  // net input and output ids and the group count; up to the local group.
  size_t at = 4 * (l.input_ids.size() + 1 + 1);
  std::vector<std::pair<size_t, size_t>> groups;
  for (const Group &g : l.groups) {
    const size_t bytes = group_words(g).size_bytes();
    groups.push_back({at / 4, (at + bytes + 3) / 4});
    at += bytes;
    if (!g.global) break;
  }
  std::vector<Mutant> out;
  for (size_t k = 0; k < groups.size(); k++)
    for (size_t i = k == 0 ? groups[k].first : std::max(groups[k].first, groups[k - 1].second);
         i < groups[k].second && i < base.description.size(); i++) {
      const uint32_t w = base.description[i];
      const uint32_t next = i + 1 < base.description.size() ? base.description[i + 1] : 0;
      std::vector<uint32_t> values;
      for (uint32_t v : {w + 1, w - 1, 0u, ~0u, i > 0 && base.description[i - 1] != w ? base.description[i - 1] : next})
        if (v != w && std::find(values.begin(), values.end(), v) == values.end()) values.push_back(v);
      for (uint32_t v : values) {
        Mutant m = base;
        m.description[i] = v;
        m.fields = {Field::SweptWord};
        m.changes = "word " + std::to_string(i) + " (" + (i < labels.size() ? labels[i] : "group " + std::to_string(k)) +
                    "): " + hex(w) + " -> " + hex(v);
        out.push_back(std::move(m));
      }
    }
  return out;
}

std::optional<Swept> swept_chain(uint64_t seed) {
  Swept w;
  w.chain = draw(seed);
  const Chain &c = w.chain;
  if (c.head.empty() || c.refused || c.in.c > 4032) return std::nullopt;
  const Slicings sl = slicings_of(c);
  w.slicing = sl.rows && !c.rows_refused ? *sl.rows : sl.batch ? *sl.batch : sl.one;
  try {
    w.layout = lay_out(c, w.slicing);
  } catch (const std::length_error &) {
    return std::nullopt;
  }
  return w;
}

Mutant mutate(const Layout &l, uint64_t seed) {
  Rng r(seed * 0x9e3779b97f4a7c15ull + 0x6d75746eull);
  Mutant m;
  std::vector<Group> groups = l.groups;
  RunMessage msg = l.message;
  std::ostringstream said;
  const uint32_t n = r.in(1, 3);
  for (uint32_t k = 0; k < n; k++) m.fields.push_back(Field(r.in(0, uint32_t(Field::InputShape))));
  // Structure first, then the words of the description, then the message.
  std::stable_sort(m.fields.begin(), m.fields.end());
  auto items = [&](bool layers, bool moves) {
    std::vector<ItemRef> v;
    for (size_t gi = 0; gi < groups.size(); gi++) {
      Group &g = groups[gi];
      if (g.global && layers) v.push_back({&g.global_layer, true, "group " + std::to_string(gi) + " layer"});
      for (size_t s = 0; s < g.steps.size(); s++) {
        const std::string at = "group " + std::to_string(gi) + " step " + std::to_string(s);
        if (layers)
          for (size_t i = 0; i < g.steps[s].layers.size(); i++)
            v.push_back({&g.steps[s].layers[i].words, true, at + " layer " + std::to_string(i)});
        if (moves)
          for (size_t i = 0; i < g.steps[s].moves.size(); i++)
            v.push_back({&g.steps[s].moves[i].words, false, at + " move " + std::to_string(i)});
      }
    }
    return v;
  };
  Group &g0 = groups[r.in(0, uint32_t(groups.size()) - 1)];
  // The chain's local group: after the head's global groups.
  Group &local = *std::find_if(groups.begin(), groups.end(), [](const Group &g) { return !g.global; });
  std::vector<Bytes> cut_desc;
  for (Field f : m.fields) {
    if (f == Field::HeaderFlags || f >= Field::AnyWord) continue;  // on the words, below
    said << field_name(f) << ": ";
    switch (f) {
      case Field::NSlice: {
        const uint32_t v = wild(r, local.n_slice);
        said << local.n_slice << " -> " << v;
        local.n_slice = v;
        local.long_n_slice = local.long_n_slice || v > 0xff || r.one_in(4);
        break;
      }
      case Field::Stages: {
        const uint32_t v = wild(r, local.stage_num, 8);
        said << local.stage_num << " -> " << v;
        local.stage_num = v;
        break;
      }
      case Field::SliceWindow:
        if (!local.slices.empty()) {
          SliceRecord &s = local.slices[r.in(0, uint32_t(local.slices.size()) - 1)];
          uint32_t *fields[] = {&s.window_rows, &s.stride, &s.window, &s.pad_top, &s.pad_bottom, &s.bound_window};
          const uint32_t i = r.in(0, 5);
          const uint32_t v = wild(r, *fields[i], i == 5 ? 32 : 16);
          said << "field " << i << " of input " << s.id << ": " << *fields[i] << " -> " << v;
          *fields[i] = v;
          break;
        }
        [[fallthrough]];
      case Field::GroupInput: {
        std::vector<uint32_t *> ids;
        for (Group &g : groups) {
          for (uint32_t &id : g.inputs) ids.push_back(&id);
          for (SliceRecord &s : g.slices) ids.push_back(&s.id);
        }
        if (ids.empty()) break;
        uint32_t *id = ids[r.in(0, uint32_t(ids.size()) - 1)];
        const uint32_t v = r.one_in(2) ? wild(r, *id, 16) : r.in(0, 64);
        said << *id << " -> " << v;
        *id = v;
        break;
      }
      case Field::NewKey:
      case Field::Split: {
        std::vector<uint32_t> &list = f == Field::NewKey ? g0.new_keys : g0.split;
        if (list.empty() || r.one_in(4)) {
          const uint32_t v = uint32_t(r.g());
          said << "added " << hex(v);
          list.push_back(v);
        } else {
          uint32_t &w = list[r.in(0, uint32_t(list.size()) - 1)];
          const bool high = r.one_in(2);
          const uint32_t half = wild(r, high ? w >> 16 : w & 0xffff, 16);
          const uint32_t v = high ? (half << 16 | (w & 0xffff)) : ((w & 0xffff0000u) | half);
          said << hex(w) << " -> " << hex(v);
          w = v;
        }
        break;
      }
      case Field::LayerType:
      case Field::DataSize:
      case Field::StoreMode:
      case Field::LayerLength:
      case Field::LayerParam:
      case Field::LayerWord:
      case Field::MoveType:
      case Field::MoveLength:
      case Field::MoveField: {
        const bool layer = f < Field::MoveType;
        std::vector<ItemRef> v = items(layer, !layer);
        if (v.empty()) break;
        ItemRef &it = v[r.in(0, uint32_t(v.size()) - 1)];
        Bytes b = it.words->raw();
        const size_t head = layer ? kLayerParams : kMoveRecord;
        uint32_t length = 0;
        std::memcpy(&length, b.data() + head - 4, 4);
        size_t at = 0;
        switch (f) {
          case Field::LayerType:
          case Field::MoveType: {
            // A type anywhere in the table's range or past it.
            uint32_t old = 0;
            std::memcpy(&old, b.data(), 4);
            const uint32_t t = r.one_in(4) ? wild(r, old) : r.in(0, layer ? 112 : 13);
            std::memcpy(b.data(), &t, 4);
            said << it.where << ": " << old << " -> " << t;
            *it.words = words_of(b);
            continue;
          }
          case Field::DataSize: at = 4; break;
          case Field::StoreMode: at = r.one_in(2) ? 8 : 12; break;
          case Field::LayerLength:
          case Field::MoveLength: at = head - 4; break;
          case Field::LayerParam:
          case Field::MoveField:
            at = length > 0 && head + length <= b.size() ? head + r.in(0, length - 1) : head;
            break;
          default:
            at = head + length < b.size() ? r.in(uint32_t(head + length), uint32_t(b.size() - 1)) : b.size() - 1;
            break;
        }
        said << it.where << " " << poke(r, b, at);
        *it.words = words_of(b);
        break;
      }
      case Field::DropItem:
      case Field::RepeatItem: {
        std::vector<std::vector<Item> *> lists;
        for (Group &g : groups)
          for (TimeStep &t : g.steps) {
            if (!t.layers.empty()) lists.push_back(&t.layers);
            if (!t.moves.empty()) lists.push_back(&t.moves);
          }
        if (lists.empty()) break;
        std::vector<Item> &list = *lists[r.in(0, uint32_t(lists.size()) - 1)];
        const uint32_t i = r.in(0, uint32_t(list.size()) - 1);
        said << "item " << i << " of " << list.size();
        if (f == Field::DropItem)
          list.erase(list.begin() + i);
        else
          list.insert(list.begin() + i, list[i]);
        break;
      }
      case Field::DropStep:
        if (local.steps.size() > 1) {
          const uint32_t i = r.in(0, uint32_t(local.steps.size()) - 1);
          said << "step " << i << " of " << local.steps.size();
          local.steps.erase(local.steps.begin() + i);
        }
        break;
      case Field::HeaderFlags:
      case Field::AnyWord:
      case Field::Truncation:
      case Field::MessageLength:
      case Field::InputShape:
      case Field::SweptWord:
        break;  // below, on the words (word_sweep's: not drawn)
    }
    said << "; ";
  }
  // The description, with each group header's place.
  Words desc;
  for (uint32_t id : l.input_ids) desc.word(id);
  desc.word(9);  // the one net output, as lay_out names it
  desc.word(uint32_t(groups.size()));
  std::vector<size_t> headers;
  for (const Group &g : groups) {
    headers.push_back(desc.size_bytes() + 4 + 4 * g.extra_keys.size());
    desc.append(group_words(g));
  }
  Bytes b = desc.raw();
  while (b.size() % 4) b.push_back(0);
  size_t words = b.size() / 4;
  for (Field f : m.fields) {
    if (f == Field::HeaderFlags) {
      said << field_name(f) << ": group header " << poke(r, b, headers[r.in(0, uint32_t(headers.size()) - 1)] +
                                                                r.in(0, 11));
    } else if (f == Field::AnyWord || (f == Field::Truncation && words == 0)) {
      // (A description already cut to nothing has no word to cut: one of
      // its words changed instead.)
      said << field_name(Field::AnyWord) << ": " << poke(r, b, 4 * r.in(0, uint32_t(b.size() / 4) - 1));
    } else if (f == Field::Truncation) {
      const size_t keep = r.in(0, uint32_t(words) - 1);
      said << field_name(f) << ": " << keep << " of " << words << " words";
      words = keep;
    } else {
      continue;
    }
    said << "; ";
  }
  m.description.resize(b.size() / 4);
  std::memcpy(m.description.data(), b.data(), b.size());
  msg.description_words = uint32_t(words);
  for (Field f : m.fields) {
    if (f == Field::InputShape && !msg.inputs.empty()) {
      IoInput &in = msg.inputs[r.in(0, uint32_t(msg.inputs.size()) - 1)];
      uint32_t &d = in.shape[r.in(0, uint32_t(in.shape.size()) - 1)];
      // Small changes, or extents no device memory holds (an input of a
      // gigabyte that fits would be a long but valid run).
      const uint32_t choices[] = {0, 1, d + 1, d - 1, 2 * d, 0x80000000u, 0xffffffffu, 0x40000001u};
      const uint32_t v = choices[r.in(0, 7)];
      said << field_name(f) << ": " << d << " -> " << v << "; ";
      d = v;
    }
  }
  m.payload = run_payload(msg);
  for (Field f : m.fields) {
    if (f != Field::MessageLength) continue;
    const uint32_t k = r.in(1, 8);
    if (r.one_in(2)) {
      m.payload.resize(m.payload.size() > k ? m.payload.size() - k : 0);
      said << field_name(f) << ": " << k << " words fewer; ";
    } else {
      for (uint32_t i = 0; i < k; i++) m.payload.push_back(uint32_t(r.g()));
      said << field_name(f) << ": " << k << " words more; ";
    }
  }
  m.changes = said.str();
  return m;
}

namespace {

// The guarded regions: where no run of the chains may write. The ARM's own
// memories (a DTCM area the firmware leaves unused and, natively, ITCM above
// where an image would lie), the firmware's part of device memory past its
// image's code, the description and what follows it, and device memory between
// the tensors the runs lay out, which no offset from the bases reaches.
struct Guard {
  uint64_t at;
  size_t bytes;
};
std::vector<Guard> guards(host::Card &card) {
  std::vector<Guard> g = {{0x0201e000u, 0x2000},          // DTCM, beside the ring
                          // The firmware's area past its image's code (the record store
                          // above it takes what records a group needs, a large
                          // one several MB).
                          {GLOBAL_MEM_START_ADDR + 0x3f0000u, 0x10000},
                          {kIn - 0x10000, 0x10000},       // after the description
                          {kOut - 0x10000, 0x10000},      // after the inputs
                          {kShapes + 0x800000, 0x10000},  // after the returned shapes
                          {kNeuron + 0x800000, 0x10000}}; // below the coefficients
  if (!card.emulator()) g.push_back({0x78000u, 0x8000});  // ITCM (no image natively)
  return g;
}

Bytes guard_bytes(const Guard &g) {
  Bytes b(g.bytes);
  for (size_t i = 0; i < b.size(); i++) b[i] = uint8_t(0xc3 ^ (i * 29));
  return b;
}

// The valid run of a chain: the chain, one of its slicings (drawn from its
// seed) and the run laid out.
struct Valid {
  Chain chain;
  Slicing slicing;
  Layout layout;
};

Valid valid_of(uint64_t chain_seed) {
  Valid v;
  v.chain = draw(chain_seed);
  const Slicings sl = slicings_of(v.chain);
  std::vector<Slicing> all = {sl.one};
  if (sl.batch) all.push_back(*sl.batch);
  if (sl.rows) all.push_back(*sl.rows);
  v.slicing = all[chain_seed % all.size()];
  v.layout = lay_out(v.chain, v.slicing);
  return v;
}

// What differs between two runs (empty: nothing).
std::string differs(const Outcome &a, const Outcome &b) {
  if (a.answered != b.answered || a.result != b.result) return "answered " + std::to_string(a.result);
  if (a.shape != b.shape) return "returned another shape";
  if (a.side != b.side) return "gave other side outputs";
  if (a.written_beside != b.written_beside) return "wrote past a tensor of the tail";
  for (size_t i = 0; i < a.out.size() && i < b.out.size(); i++)
    if (a.out[i] != b.out[i]) return "gave another output from byte " + std::to_string(i) + " of " + std::to_string(a.out.size());
  return "";
}

// The run (a mutant's, or the valid one) kept for the stale-bytes oracle.
void keep_for_oracle(std::vector<StaleRun> *stale, const Valid &v, const Mutant *m, const std::string &name) {
  if (stale) stale->push_back({name, v.chain, v.layout, m ? std::optional<Mutant>(*m) : std::nullopt});
}

// The mutant on the card after the valid run `before`: its answer, then the
// guards and the valid run again; under the oracle too where `stale`.
std::optional<uint32_t> mutant_then_valid(host::Card &card, const Valid &v, const Outcome &before, uint64_t chain_seed,
                                          uint64_t mutant_seed, MutationReport &rep, std::vector<StaleRun> *stale) {
  const Mutant m = mutate(v.layout, mutant_seed);
  const std::string name = "chain " + std::to_string(chain_seed) + " mutant " + std::to_string(mutant_seed) + " (" +
                           describe(v.chain) + ", " + describe(v.slicing) + "): " + m.changes;
  rep.mutants++;
  rep.names.push_back(name);
  for (Field f : m.fields) rep.fields[field_name(f)]++;
  const std::vector<Guard> gs = guards(card);
  for (const Guard &g : gs) card.write(g.at, guard_bytes(g).data(), g.bytes);
  // ZV_MUTATION_TRACE=1 names each mutant before it runs (to find one that never ends).
  if (std::getenv("ZV_MUTATION_TRACE")) std::fprintf(stderr, "%s\n", name.c_str());
  const size_t mark = card.console_mark();
  const Outcome got = run_laid_out(card, v.chain, v.layout, 0x11, &m);
  rep.answers.push_back(got.answered ? int64_t(got.result) : -1);
  if (!got.answered) {
    rep.stopped = true;
    rep.findings.push_back(name + ": no answer: " + card.trouble() + " [" + card.console_since(mark) + "]");
    return std::nullopt;
  }
  rep.results[got.result]++;
  if (got.result == 0) keep_for_oracle(stale, v, &m, name);
  for (const Guard &g : gs)
    if (card.read(g.at, g.bytes) != guard_bytes(g)) {
      rep.canary_changes++;
      rep.findings.push_back(name + ": wrote the guarded bytes at " + hex(g.at));
    }
  // A mutant may schedule an item in a time step beside one whose memory it
  // touches (the description orders the engines' work, and a mutant's order
  // may race): counted, not a finding. The valid run must not race.
  const size_t races = card.chip().engines.findings().size();
  if (races > rep.race_findings) {
    rep.mutant_races++;
    rep.race_findings = races;
  }
  const size_t after_mark = card.console_mark();
  const Outcome after = run_laid_out(card, v.chain, v.layout, 0x11, nullptr);
  if (const std::vector<std::string> f = card.chip().engines.findings(); f.size() > rep.race_findings) {
    rep.findings.push_back(name + ": the valid run after it: checker: " + f.back());
    rep.race_findings = f.size();
  }
  if (!after.answered) {
    rep.stopped = true;
    rep.findings.push_back(name + ": the valid run after it: no answer: " + card.trouble());
  } else if (const std::string d = differs(after, before); !d.empty()) {
    rep.valid_failures++;
    rep.findings.push_back(name + ": the valid run after it " + d + " [" + card.console_since(after_mark) + "]");
  }
  return got.result;
}

// A chain whose valid run computes: not refused, and its slices fit.
std::optional<Valid> usable(uint64_t chain_seed) {
  try {
    Valid v = valid_of(chain_seed);
    if (v.chain.refused || (v.slicing.h_rows && v.chain.rows_refused)) return std::nullopt;
    return v;
  } catch (const std::length_error &) {
    return std::nullopt;
  }
}

}  // namespace

std::optional<uint32_t> run_one_mutant(host::Card &card, uint64_t chain_seed, uint64_t mutant_seed,
                                       MutationReport &report, std::vector<StaleRun> *stale) {
  const std::optional<Valid> v = usable(chain_seed);
  if (!v) {
    report.findings.push_back("chain " + std::to_string(chain_seed) + " has no valid run");
    return std::nullopt;
  }
  const Outcome before = run_laid_out(card, v->chain, v->layout, 0x11, nullptr);
  if (!before.answered || before.result != 0) {
    report.findings.push_back("chain " + std::to_string(chain_seed) + ": the valid run answered " +
                              (before.answered ? std::to_string(before.result) : "nothing"));
    return std::nullopt;
  }
  keep_for_oracle(stale, *v, nullptr, "chain " + std::to_string(chain_seed) + ": the valid run");
  return mutant_then_valid(card, *v, before, chain_seed, mutant_seed, report, stale);
}

MutationReport run_mutants(host::Card &card, uint64_t first_chain, size_t mutants, size_t per_chain,
                           std::vector<StaleRun> *stale, size_t stale_share) {
  MutationReport rep;
  uint64_t chain = first_chain;
  while (rep.mutants < mutants && !rep.stopped) {
    const uint64_t seed = chain++;
    const std::optional<Valid> v = usable(seed);
    if (!v) continue;
    const Outcome before = run_laid_out(card, v->chain, v->layout, 0x11, nullptr);
    if (!before.answered) {
      rep.stopped = true;
      rep.findings.push_back("chain " + std::to_string(seed) + ": the valid run: no answer: " + card.trouble());
      break;
    }
    if (before.result != 0) continue;  // covered by the local-group fuzzer
    rep.chains++;
    if (rep.chains % stale_share == 0)
      keep_for_oracle(stale, *v, nullptr, "chain " + std::to_string(seed) + " (" + describe(v->chain) + "): the valid run");
    for (size_t k = 0; k < per_chain && rep.mutants < mutants && !rep.stopped; k++)
      mutant_then_valid(card, *v, before, seed, seed * 1000 + k, rep,
                        stale && (rep.mutants + 1) % stale_share == 0 ? stale : nullptr);
  }
  rep.next_chain = chain;
  return rep;
}

}  // namespace zv::test::netfuzz

// ---- Rewired layouts (net_fuzz.h) ----

namespace zv::test::netfuzz {

namespace {

using Bytes = std::vector<uint8_t>;

// The words of body item `i` of a program, where its place puts it.
Words &item_words(Program &p, size_t i) {
  const Program::Place &pl = p.places[i];
  TimeStep &t = p.g.steps[pl.step];
  return (pl.te ? t.layers : t.moves)[pl.index].words;
}

uint32_t word_at(const Bytes &b, size_t at) {
  uint32_t w = 0;
  std::memcpy(&w, b.data() + at, 4);
  return w;
}

// Item `i`'s word at byte `at` set to `v`.
void set_word(Program &p, size_t i, size_t at, uint32_t v) {
  Bytes b = item_words(p, i).raw();
  std::memcpy(b.data() + at, &v, 4);
  item_words(p, i) = words_of(b);
}

// The program of a run with its regions at `at`, holding the roomy one's data.
Program program_at(const Chain &c, const Slicing &s, const Program &roomy, const std::vector<uint32_t> &at) {
  Program p = program_of(c, s, data_seed(c), {}, &at, false);
  p.inputs = roomy.inputs, p.coeff = roomy.coeff;
  return p;
}

// The bytes of item i's words that differ between two programs (the words
// naming a region one of them moved), word by word.
std::vector<size_t> words_naming(Program &a, Program &b, size_t i) {
  const Bytes &x = item_words(a, i).raw(), &y = item_words(b, i).raw();
  std::vector<size_t> at;
  for (size_t k = 0; k + 4 <= x.size() && k + 4 <= y.size(); k += 4)
    if (word_at(x, k) != word_at(y, k)) at.push_back(k);
  return at;
}

// The channels of the tensor a slice or operand region holds (0: not known).
uint32_t channels_of(const Chain &c, const Program &p, size_t q) {
  const Region &g = p.regions[q];
  if (g.kind != RegionKind::Slice) return 0;
  if (g.layer < 0) return c.in.c;
  const Layer &l = c.layers[size_t(g.layer)];
  return l.op == Op::Reorg ? 0 : l.out.c;
}

// Where a move's data size, and its channel count, lie in its words (0:
// the move has none).
size_t move_data_size_at(uint32_t type) {
  switch (type) {
    case ST_OUTPUT_NEURON: return kMoveRecord + offsetof(st_output_neuron_rec_t, data_size);
    case ST_ITM_NEURON: return kMoveRecord + offsetof(st_itm_neuron_rec_t, f) + offsetof(st_neuron_fields_t, data_size);
    case LD_INPUT_NEURON: return kMoveRecord + offsetof(ld_input_neuron_rec_t, data_size);
    case LD_ITM_NEURON: return kMoveRecord + offsetof(ld_itm_neuron_rec_t, data_size);
    default: return 0;
  }
}
size_t move_channels_at(uint32_t type) {
  switch (type) {
    case LD_INPUT_NEURON: return kMoveRecord + offsetof(ld_input_neuron_rec_t, channels);
    case LD_ITM_NEURON: return kMoveRecord + offsetof(ld_itm_neuron_rec_t, channels);
    default: return 0;
  }
}

// Whether each output channel of `l` is computed from the same channel of
// its input alone (and of its operand, constants or loaded tensor).
bool channel_alone(const Layer &l) {
  switch (l.op) {
    case Op::Lrn: case Op::Conv: case Op::Deconv: case Op::Reorg: case Op::Normalize: return false;
    case Op::Concat: case Op::StrideSlice: case Op::Pad: case Op::Tile: case Op::Reduce: return l.axis != 1;
    default: return true;
  }
}

// Whether `l` is a float depthwise convolution with a dilation whose every
// tap sees only the padding: its kernel, a command pair a tap, then reads
// no coefficient (it clears the output and adds the bias).
bool taps_see_only_padding(const Layer &l, bool int8) {
  if (int8 || l.op != Op::Conv || l.o.groups <= 1 || l.o.groups != l.in.c || l.o.groups != l.out.c) return false;
  const Geometry g = geometry_of(l);
  if (g.dh == 1 && g.dw == 1) return false;
  // Whether tap k of a kernel of `taps` taps meets the input along one axis.
  const auto meets = [](int k, int taps, int d, int pad_lo, int pad_hi, int stride, int in) {
    int first = k * d - pad_lo;
    while (first < 0) first += stride;
    const int last = std::min(in - 1, in + pad_hi - ((taps - 1) * d + 1) + k * d);
    return first <= last;
  };
  for (int r = 0; r < int(g.kh); r++)
    for (int q = 0; q < int(g.kw); q++)
      if (meets(r, int(g.kh), int(g.dh), int(g.pt), int(g.pb), int(g.sh), int(l.in.h)) &&
          meets(q, int(g.kw), int(g.dw), int(g.pl), int(g.pr), int(g.sw), int(l.in.w)))
        return false;
  return true;
}

std::string item_name(const Chain &c, const Program &p, size_t i) {
  const BodyItem &b = p.items[i];
  const std::string layer = "layer " + std::to_string(b.layer) + " (" + op_name(c.layers[size_t(b.layer)].op) + ")";
  return b.kind == ItemKind::Layer ? layer : (b.kind == ItemKind::Load ? "a load for " : "the store of ") + layer;
}

template <class T>
T record_at(const Bytes &words) {
  T t;
  if (words.size() < kMoveRecord + sizeof(T)) throw std::logic_error("a move shorter than its record");
  std::memcpy(&t, words.data() + kMoveRecord, sizeof(T));
  return t;
}

// Move item i replaced by `moves`, in its place among its step's moves (the
// program's places of the moves after it are then stale).
void replace_move(Program &p, size_t i, const std::vector<Words> &moves) {
  const Program::Place &pl = p.places[i];
  if (pl.te) throw std::logic_error("replace_move: a layer");
  std::vector<Item> &list = p.g.steps[pl.step].moves;
  const uint32_t stage = list[pl.index].stage;
  list.erase(list.begin() + std::ptrdiff_t(pl.index));
  std::vector<Item> items;
  for (const Words &w : moves) items.push_back({stage, w});
  list.insert(list.begin() + std::ptrdiff_t(pl.index), items.begin(), items.end());
}

// A coefficient load's lanes: its start lane and element bytes, the lane
// rows it fills and its channels' pitch in a lane (compact: H x W elements).
struct CoeffLoad {
  ld_coeff_rec_t rec;
  uint32_t lane, elem, rows, pitch;
};
CoeffLoad coeff_load_of(const Bytes &words) {
  CoeffLoad k;
  k.rec = record_at<ld_coeff_rec_t>(words);
  k.lane = k.rec.local_addr >> 19;
  k.elem = k.rec.elem_selector == 1 ? 2 : k.rec.elem_selector == 2 ? 1 : 4;
  k.rows = ceil_div(k.lane + k.rec.C, kLanes);
  k.pitch = uint32_t(k.rec.H) * k.rec.W * k.elem;
  return k;
}
// Whether its lane rows can be loaded apart: one item of rows of channels
// as it names them (shape mode 2), in more than one lane row.
bool splits_by_row(const CoeffLoad &k) {
  return k.rec.shape_mode == 2 && k.rec.N == 1 && k.rec.C >= 2 && k.lane < kLanes && k.rows >= 2;
}
// The load as one load a lane row: row j's channels from the lane the
// first of them lies in, at row j's bytes of the lanes, from their place in
// the coefficients.
std::vector<ld_coeff_rec_t> coeff_rows(const CoeffLoad &k) {
  std::vector<ld_coeff_rec_t> out;
  const uint32_t at = k.rec.local_addr & (kLaneBytes - 1);
  for (uint32_t first = 0; first < k.rec.C;) {
    const uint32_t lane = (k.lane + first) % kLanes, row = (k.lane + first) / kLanes;
    const uint32_t n = std::min<uint32_t>(k.rec.C - first, kLanes - lane);
    ld_coeff_rec_t r = k.rec;
    r.C = uint16_t(n);
    r.offset = k.rec.offset + uint64_t(first) * k.pitch;
    r.local_addr = lane << 19 | (at + row * k.pitch);
    out.push_back(r);
    first += n;
  }
  return out;
}

// Whether the coefficients item i loads are read by a layer that may read
// none of them (its verdict then none: refused or right).
bool reader_may_read_none(const Chain &c, const Program &p, size_t i) {
  const int reader = p.items[i].layer;
  return reader >= 0 && size_t(reader) < c.layers.size() && taps_see_only_padding(c.layers[size_t(reader)], c.int8);
}

// A neuron load's tensor: its id, start lane and channels (the net input's).
struct NeuronLoad {
  uint32_t type = 0, id = 0, lane = 0, channels = 0;
};
std::optional<NeuronLoad> neuron_load_of(const Program &p, const Bytes &words) {
  NeuronLoad n;
  n.type = word_at(words, 0);
  if (n.type == LD_INPUT_NEURON) {
    n.id = record_at<ld_input_neuron_rec_t>(words).id;
  } else if (n.type == LD_ITM_NEURON) {
    const ld_itm_neuron_rec_t r = record_at<ld_itm_neuron_rec_t>(words);
    n.id = r.id, n.lane = r.start_lane;
  } else {
    return std::nullopt;
  }
  for (const Input &in : p.inputs)
    if (in.id == n.id) n.channels = in.shape.c;
  if (n.channels == 0) return std::nullopt;
  return n;
}

// The layout `l` with net input `id` holding its first `ch` channels (its
// bytes and the shape the message gives it), all else as it is.
Layout with_input_channels(const Layout &l, uint32_t id, uint32_t ch, bool int8) {
  Layout out = l;
  for (size_t k = 0; k < out.input_ids.size(); k++) {
    if (out.input_ids[k] != id) continue;
    IoInput &in = out.message.inputs[k];
    const size_t elem = int8 ? 1 : 4, plane = size_t(in.shape[2]) * in.shape[3] * elem;
    for (auto &[addr, bytes] : out.memory) {
      if (addr != in.addr) continue;
      Bytes cut;
      for (uint32_t n = 0; n < in.shape[0]; n++) {
        const auto item = bytes.begin() + std::ptrdiff_t(n * in.shape[1] * plane);
        cut.insert(cut.end(), item, item + std::ptrdiff_t(ch * plane));
      }
      bytes = std::move(cut);
    }
    in.shape[1] = ch;
  }
  return out;
}

// Neuron load item i of `base` listing one channel fewer than its tensor
// holds (its last, in lane row (lane + C - 1) / 64): refused, or right by
// the run unchanged (its readers read the channel the load laid anyway) or
// by the run whose tensor holds the channels it lists. Where the chain's
// input is narrowed and every layer keeps its channels, an answer returns
// the output with one channel fewer (and, where every layer maps each
// channel alone, each item's values those of the same channels).
Rewired neuron_load_short(const Chain &c, Program &base, size_t i, const NeuronLoad &n) {
  Rewired w;
  const size_t k = move_channels_at(n.type);
  set_word(base, i, k, n.channels - 1);
  w.kind = "load channels fewer";
  w.row = int((n.lane + n.channels - 1) / kLanes), w.rows = ceil_div(n.lane + n.channels, kLanes);
  w.what = item_name(c, base, i) + ": channels 0 (the tensor's " + std::to_string(n.channels) + " from lane " +
           std::to_string(n.lane) + ") -> " + std::to_string(n.channels - 1) + ", its last channel in lane row " +
           std::to_string(w.row) + " of " + std::to_string(w.rows);
  bool input = false;
  for (const Access &a : base.accesses)
    input = input || (a.item == i && a.write && base.regions[a.region].kind == RegionKind::Slice);
  bool keeps_channels = input && c.tail.empty() && !c.layers.empty(), alone = keeps_channels;
  for (const Layer &l : c.layers) {
    keeps_channels = keeps_channels && l.out.c == l.in.c && l.op != Op::Concat && l.op != Op::Eltwise &&
                     l.op != Op::EltwiseBinary && l.op != Op::BroadcastBinary && l.op != Op::ArithShift &&
                     l.op != Op::Conv && l.op != Op::Deconv;
    alone = alone && channel_alone(l);
  }
  if (keeps_channels) w.narrowed = c.layers.back().out.c - 1, w.channel_wise = alone;
  w.layout = layout_of(c, base);
  w.reference = with_input_channels(w.layout, n.id, n.channels - 1, c.int8);
  return w;
}

// Coefficient load item i of `base` one channel short (its last).
Rewired coeff_load_short(const Chain &c, Program &base, size_t i) {
  Rewired w;
  const CoeffLoad k = coeff_load_of(item_words(base, i).raw());
  const size_t at = kMoveRecord + offsetof(ld_coeff_rec_t, C);
  const uint32_t C = k.rec.C;
  set_word(base, i, at, (word_at(item_words(base, i).raw(), at) & 0xffff0000u) | (C - 1));
  w.kind = "coefficient channels";
  w.row = int((k.lane + C - 1) / kLanes), w.rows = k.rows;
  w.what = item_name(c, base, i) + ": coefficient channels " + std::to_string(C) + " -> " + std::to_string(C - 1) +
           ", its last channel in lane row " + std::to_string(w.row) + " of " + std::to_string(w.rows);
  // (A layer that reads none of them may answer right.)
  w.keeps = reader_may_read_none(c, base, i) ? std::nullopt : std::optional<bool>(false);
  w.layout = layout_of(c, base);
  return w;
}

// Coefficient load item i of `base` split into one load a lane row, the
// one of row `short_row` (-1: none) a channel short (its last).
Rewired coeff_load_split(const Chain &c, Program &base, size_t i, int short_row) {
  Rewired w;
  const CoeffLoad k = coeff_load_of(item_words(base, i).raw());
  std::vector<ld_coeff_rec_t> rows = coeff_rows(k);
  std::vector<Words> moves;
  uint32_t left_out = 0;
  for (size_t j = 0; j < rows.size(); j++) {
    if (int(j) == short_row) {
      left_out = uint32_t(rows[j].offset - k.rec.offset) / k.pitch + rows[j].C - 1;
      // (A row of one channel: its load left out whole.)
      if (--rows[j].C == 0) continue;
    }
    moves.push_back(move(LD_COEFF, record_of(rows[j])));
  }
  const std::string head = item_name(c, base, i) + ": " + std::to_string(k.rec.C) + " coefficient channels from lane " +
                           std::to_string(k.lane) + " loaded as " + std::to_string(rows.size()) + " loads, one a lane row";
  w.rows = k.rows;
  if (short_row < 0) {
    w.kind = "coefficient load split by lane row";
    w.what = head;
    w.keeps = true;
  } else {
    w.kind = "coefficient channels short in a lane row";
    w.row = short_row;
    w.what = head + ", row " + std::to_string(short_row) + "'s one channel short (channel " + std::to_string(left_out) +
             ", lane " + std::to_string((k.lane + left_out) % kLanes) + ")";
    w.keeps = reader_may_read_none(c, base, i) ? std::nullopt : std::optional<bool>(false);
  }
  replace_move(base, i, moves);
  w.layout = layout_of(c, base);
  return w;
}

}  // namespace

std::optional<Rewired> rewire(const Chain &c, const Slicing &s, uint64_t seed) {
  Rng r(seed ^ 0x4e3177ull);
  Program base = program_of(c, s, data_seed(c));
  const std::vector<uint32_t> at = roomy_offsets(base);
  const uint32_t fresh = align_up(base.local_bytes, 0x100);
  Rewired w;
  const uint32_t how = r.in(0, 9);
  if (how < 6) {
    // A region's reader or writer, or the region whole, moved past every
    // region (a layer's word now and then to other lanes, a reader's onto
    // another region).
    std::vector<size_t> qs;
    for (size_t q = 0; q < base.regions.size(); q++) {
      bool used = false;
      for (const Access &a : base.accesses) used = used || a.region == q;
      if (used && (how >= 4 || base.regions[q].kind != RegionKind::Scratch)) qs.push_back(q);
    }
    if (qs.empty()) return std::nullopt;
    const size_t q = qs[r.in(0, uint32_t(qs.size()) - 1)];
    uint32_t to = fresh + 0x100 * r.in(0, 3);
    // A reader now and then onto another region, which other commands write
    // (and not onto the region itself).
    size_t onto = SIZE_MAX;
    if (how < 2 && r.one_in(2)) {
      auto writers = [&](size_t x) {
        std::set<size_t> w;
        for (const Access &a : base.accesses)
          if (a.region == x && a.write) w.insert(a.item);
        return w;
      };
      const std::set<size_t> own = writers(q);
      std::vector<size_t> others;
      for (size_t o : qs) {
        const Region &g = base.regions[o];
        const std::set<size_t> ws = writers(o);
        // (Not onto constants: a word names constants by their address
        // alone, whichever load laid them, as layers sharing one table do,
        // so that constants read for constants are what it names; and the
        // layout check takes a tensor's reader there for one of constants
        // too, answering 0 with the other values, a fault of the check
        // reported apart.)
        const bool onto_constants = g.kind == RegionKind::Coeff;
        if (o != q && g.kind != RegionKind::Scratch && !onto_constants && g.lane0 && g.sure && !ws.empty() &&
            !ranges_meet(at[o], base.regions[q].bytes, at[q], base.regions[q].bytes) &&
            std::none_of(ws.begin(), ws.end(), [&](size_t i) { return own.count(i) > 0; }))
          others.push_back(o);
      }
      if (!others.empty()) onto = others[r.in(0, uint32_t(others.size()) - 1)], to = at[onto];
    }
    if (to + base.regions[q].bytes > kLaneBytes) return std::nullopt;
    std::vector<uint32_t> moved = at;
    moved[q] = to;
    Program alt = program_at(c, s, base, moved);
    const std::string region = region_name(base, q);
    if (how >= 4) {
      w.kind = "region moved whole", w.keeps = true;
      w.what = region + " moved from " + hex_of(at[q]) + " to " + hex_of(to) + ", every word naming it";
      w.layout = layout_of(c, alt);
      return w;
    }
    const bool writer = how >= 2;
    std::vector<size_t> items;
    for (const Access &a : base.accesses) {
      if (a.region != q || a.write != writer) continue;
      bool both = false;  // a kernel's scratch, or a layer over its input
      for (const Access &b : base.accesses) both = both || (b.item == a.item && b.region == q && b.write != a.write);
      if (!both) items.push_back(a.item);
    }
    if (items.empty()) return std::nullopt;
    const size_t i = items[r.in(0, uint32_t(items.size()) - 1)];
    const std::vector<size_t> words = words_naming(base, alt, i);
    if (words.empty()) return std::nullopt;
    const uint32_t ch = channels_of(c, base, q);
    const bool lanes = onto == SIZE_MAX && base.items[i].kind == ItemKind::Layer && base.regions[q].lane0 && ch &&
                       ch <= 32 && r.one_in(3);
    const uint32_t lane = lanes ? r.in(ch, kLanes - ch) : 0;
    for (size_t k : words)
      set_word(base, i, k,
               lanes ? word_at(item_words(base, i).raw(), k) | lane << 19 : word_at(item_words(alt, i).raw(), k));
    w.kind = std::string(writer ? "writer" : "reader") +
             (lanes ? " moved to other lanes" : onto != SIZE_MAX ? " moved onto another region" : " moved past every region");
    w.what = item_name(c, base, i) + (writer ? " writing " : " reading ") + region + " at " +
             (lanes ? "lane " + std::to_string(lane) : hex_of(to)) +
             (onto != SIZE_MAX ? " (" + region_name(base, onto) + ")" : "") + ", the other words naming it as they were";
    w.keeps = false;
    w.layout = layout_of(c, base);
    // The local memory the fill covers: the moved bytes too.
    w.layout.local_bytes = std::max(w.layout.local_bytes, std::min(kLaneBytes, align_up(to + base.regions[q].bytes, 0x100)));
    return w;
  }
  // A data size or a channel count.
  std::vector<size_t> items;
  for (size_t i = 0; i < base.items.size(); i++) {
    const uint32_t type = word_at(item_words(base, i).raw(), 0);
    const BodyItem &b = base.items[i];
    const bool layer = b.kind == ItemKind::Layer;
    if (how < 8 ? (layer || (c.int8 && move_data_size_at(type)))
                : (!layer && (move_channels_at(type) || (b.kind == ItemKind::Load && type == LD_COEFF))))
      items.push_back(i);
  }
  if (items.empty()) return std::nullopt;
  const size_t i = items[r.in(0, uint32_t(items.size()) - 1)];
  const Bytes &words = item_words(base, i).raw();
  const uint32_t type = word_at(words, 0);
  const bool layer = base.items[i].kind == ItemKind::Layer;
  // (Not an 8-bit neuron load made FP32 in a group of several batch slots,
  // or of a tensor of one item stored 1N: such a load moves a word per item
  // and element from the slot's first item on, reading other items' bytes
  // and past the tensor, and its readers compute with them, answered 0: a
  // fault of the load reported apart.)
  if (how < 8 && !layer && c.int8 && (s.n_slice < c.in.n || (c.pack0 && c.in.n == 1)) &&
      (type == LD_INPUT_NEURON || type == LD_ITM_NEURON))
    return std::nullopt;
  if (how < 8) {
    // Layers: the header's data size; moves: FP32 over 8-bit data.
    const size_t k = layer ? 4 : move_data_size_at(type);
    const uint32_t old = word_at(words, k), v = old == kInt8 ? kFp32 : kInt8;
    set_word(base, i, k, v);
    w.kind = layer ? "layer data size" : base.items[i].kind == ItemKind::Load ? "load data size" : "store data size";
    w.what = item_name(c, base, i) + ": data size " + std::to_string(old) + " -> " + std::to_string(v);
    // Refused, or the command reads the type its tensor holds (right).
  } else if (type == LD_COEFF) {
    // A coefficient load of one channel fewer than its layer reads.
    if (coeff_load_of(words).rec.C < 2) return std::nullopt;
    return coeff_load_short(c, base, i);
  } else {
    // A load of one channel fewer (its readers read a lane nothing wrote, or
    // take the channels it lists) or one more (a lane past the tensor, which
    // no layer reads).
    const std::optional<NeuronLoad> n = neuron_load_of(base, words);
    if (!n) return std::nullopt;
    const uint32_t ch = n->channels;
    const bool fewer = ch >= 2 && r.one_in(2);
    if (fewer) return neuron_load_short(c, base, i, *n);
    if (ch + 1 > kLanes) return std::nullopt;
    set_word(base, i, move_channels_at(type), ch + 1);
    w.kind = "load channels more";
    w.what = item_name(c, base, i) + ": channels 0 (the tensor's " + std::to_string(ch) + ") -> " + std::to_string(ch + 1);
  }
  w.layout = layout_of(c, base);
  return w;
}

namespace {

// The loads of a program by what shorten() does with them: coefficient loads
// split by lane row (with and without a row short), coefficient loads of two
// channels and more, neuron loads of two channels and more.
struct ShortLoads {
  std::vector<size_t> split, coeff, neuron;
};
ShortLoads short_loads(Program &base) {
  ShortLoads out;
  for (size_t i = 0; i < base.items.size(); i++) {
    if (base.items[i].kind != ItemKind::Load) continue;
    const Bytes &words = item_words(base, i).raw();
    if (word_at(words, 0) == LD_COEFF) {
      const CoeffLoad k = coeff_load_of(words);
      if (k.rec.C >= 2) out.coeff.push_back(i);
      if (splits_by_row(k)) out.split.push_back(i);
    } else if (const std::optional<NeuronLoad> n = neuron_load_of(base, words); n && n->channels >= 2) {
      out.neuron.push_back(i);
    }
  }
  return out;
}

}  // namespace

std::optional<Rewired> shorten(const Chain &c, const Slicing &s, uint64_t seed) {
  Rng r(seed ^ 0x5407e11ull);
  Program base = program_of(c, s, data_seed(c));
  const ShortLoads loads = short_loads(base);
  const std::vector<size_t> &split = loads.split, &coeff = loads.coeff, &neuron = loads.neuron;
  // The kinds the run has loads of, the rows left short drawn twice as
  // often as the split left whole.
  std::vector<int> kinds;
  if (!split.empty()) kinds.insert(kinds.end(), {0, 1, 1});
  if (!coeff.empty()) kinds.push_back(2);
  if (!neuron.empty()) kinds.insert(kinds.end(), {3, 3});
  if (kinds.empty()) return std::nullopt;
  const auto pick = [&](const std::vector<size_t> &v) { return v[r.in(0, uint32_t(v.size()) - 1)]; };
  switch (kinds[r.in(0, uint32_t(kinds.size()) - 1)]) {
    case 0: return coeff_load_split(c, base, pick(split), -1);
    case 1: {
      const size_t i = pick(split);
      const uint32_t rows = coeff_load_of(item_words(base, i).raw()).rows;
      return coeff_load_split(c, base, i, int(r.in(0, rows - 1)));
    }
    case 2: return coeff_load_short(c, base, pick(coeff));
    default: {
      const size_t i = pick(neuron);
      return neuron_load_short(c, base, i, *neuron_load_of(base, item_words(base, i).raw()));
    }
  }
}

std::vector<Rewired> shortened(const Chain &c, const Slicing &s) {
  const Program base = program_of(c, s, data_seed(c));
  Program p = base;
  const ShortLoads loads = short_loads(p);
  std::vector<Rewired> out;
  for (const size_t i : loads.split) {
    p = base;
    const uint32_t rows = coeff_load_of(item_words(p, i).raw()).rows;
    for (int row = -1; row < int(rows); row++) {
      p = base;
      out.push_back(coeff_load_split(c, p, i, row));
    }
  }
  for (const size_t i : loads.coeff) {
    p = base;
    out.push_back(coeff_load_short(c, p, i));
  }
  for (const size_t i : loads.neuron) {
    p = base;
    out.push_back(neuron_load_short(c, p, i, *neuron_load_of(p, item_words(p, i).raw())));
  }
  return out;
}

std::vector<Rewired> in_place_layouts(const Chain &c, const Slicing &s) {
  std::vector<Rewired> out;
  const Program base = program_of(c, s, data_seed(c));
  const std::vector<uint32_t> at = roomy_offsets(base);
  const uint32_t fresh = align_up(base.local_bytes, 0x100);
  const Lifetimes L = lifetimes(base, s.stages, false);
  const Pairs ip = in_place_pairs(c, base);
  for (size_t i = 0; i < c.layers.size() && i < base.layer_regions.size(); i++) {
    const Program::LayerRegions &lr = base.layer_regions[i];
    // Its input, its loaded operand, and each input of an eltwise layer (a
    // region named twice once).
    std::vector<size_t> ins = {lr.in, lr.operand};
    for (size_t t : lr.terms)
      if (std::find(ins.begin(), ins.end(), t) == ins.end()) ins.push_back(t);
    for (const size_t in : ins) {
      if (in == SIZE_MAX) continue;
      if (fresh + std::max(base.regions[in].bytes, base.regions[lr.out].bytes) > kLaneBytes) continue;
      std::vector<uint32_t> moved = at;
      moved[in] = moved[lr.out] = fresh;
      Rewired w;
      w.kind = std::string(op_name(c.layers[i].op)) + (in == lr.in ? " over its input" : " over its operand");
      w.what = "layer " + std::to_string(i) + "'s output at " + hex_of(fresh) + " over " + region_name(base, in);
      // Right where the kernel works in place and nothing else reads the
      // input after the layer (the model's own tight layouts); refused
      // before the group's first command everywhere else.
      w.keeps = allowed_pair(ip, lr.out, in) && !meet(L, lr.out, in, true);
      w.layout = layout_of(c, program_at(c, s, base, moved));
      out.push_back(std::move(w));
    }
  }
  return out;
}

Layer layer_of(Op op, std::initializer_list<int32_t> p, uint32_t axis) {
  Layer l;
  l.op = op;
  l.axis = axis;
  std::copy(p.begin(), p.end(), l.p);
  return l;
}

namespace {

// The layer item of layer `li` and the words naming its loaded operand
// (the id, then the local address): the binary layer's third and fourth
// words after its record, the weighted sum's fourth and sixth.
void reread_input(const Chain &c, Program &p, size_t li) {
  const size_t item = size_t(std::find_if(p.items.begin(), p.items.end(), [&](const BodyItem &b) {
                               return b.kind == ItemKind::Layer && b.layer == int(li);
                             }) - p.items.begin());
  const Bytes &b = item_words(p, item).raw();
  const size_t after = kLayerParams + word_at(b, kLayerParams - 4);
  const bool binary = c.layers[li].op == Op::EltwiseBinary;
  const size_t id_at = after + 4 * (binary ? 2 : 3), local_at = after + 4 * (binary ? 3 : 5);
  const uint32_t input_id = p.g.inputs.empty() ? p.g.slices[0].id : p.g.inputs[0];
  set_word(p, item, id_at, input_id);
  set_word(p, item, local_at, p.regions[0].roomy);
  // The chain's input is read by two layers.
  p.g.split.push_back(input_id << 16 | 2);
}

// Layer li's coefficients (a scale's or batch normalisation's two tables)
// made those of layer li - 1, of the same kind: `copy` loads the same
// values for it, else its words name layer li - 1's tables, which that
// layer's kernel may have written over.
void share_coefficients(Program &p, size_t li, bool copy) {
  std::vector<size_t> of[2];  // each layer's coefficient loads, in order
  for (size_t i = 0; i < p.items.size(); i++) {
    const BodyItem &b = p.items[i];
    if (b.kind != ItemKind::Load || (b.layer != int(li) && b.layer != int(li) - 1)) continue;
    if (word_at(item_words(p, i).raw(), 0) == LD_COEFF) of[b.layer == int(li)].push_back(i);
  }
  for (size_t k = 0; k < of[0].size() && k < of[1].size(); k++) {
    const Bytes &from = item_words(p, of[0][k]).raw(), &to = item_words(p, of[1][k]).raw();
    ld_coeff_rec_t a = {}, b = {};
    std::memcpy(&a, from.data() + kMoveRecord, sizeof(a));
    std::memcpy(&b, to.data() + kMoveRecord, sizeof(b));
    if (copy) {
      std::copy_n(p.coeff.begin() + ptrdiff_t(a.offset), 4 * a.C * std::max<uint32_t>(a.W, 1),
                  p.coeff.begin() + ptrdiff_t(b.offset));
      continue;
    }
    const size_t item = size_t(std::find_if(p.items.begin(), p.items.end(), [&](const BodyItem &x) {
                                 return x.kind == ItemKind::Layer && x.layer == int(li);
                               }) - p.items.begin());
    const Bytes &w = item_words(p, item).raw();
    for (size_t at = kLayerParams + word_at(w, kLayerParams - 4); at + 4 <= w.size(); at += 4)
      if (word_at(item_words(p, item).raw(), at) == b.local_addr) set_word(p, item, at, a.local_addr);
  }
}

}  // namespace

std::vector<Reread> rereads(bool int8) {
  // Kernels that may write their input: the math activations, the PReLU
  // with a slope, the minimum (a negated maximum), the LRN, the 8-bit
  // multiply-shift of signed input; and as controls the absolute value, the
  // slope-free PReLU and the sum, which keep it.
  std::vector<std::pair<std::string, Layer>> writers;
  // Layers whose output has another shape than their input: read again by
  // the store only.
  std::vector<std::pair<std::string, Layer>> reshaping;
  if (!int8) {
    static const std::pair<int32_t, const char *> kActive[] = {
        {0, "tanh"}, {1, "sigmoid"}, {2, "ReLU"}, {3, "exp"}, {4, "ELU"}, {5, "sqrt"}, {6, "square"}, {7, "rsqrt"},
        {8, "abs"}, {9, "log"}, {10, "round"}, {11, "ceil"}, {12, "floor"}, {13, "sin"}, {14, "cos"}};
    for (const auto &[t, name] : kActive) writers.push_back({std::string("active ") + name, layer_of(Op::Active, {t})});
    writers.push_back({"LRN", layer_of(Op::Lrn, {3, 0})});
    reshaping.push_back({"minimum along w", layer_of(Op::Reduce, {3}, 3)});
    reshaping.push_back({"sum along w", layer_of(Op::Reduce, {1}, 3)});
  } else {
    writers.push_back({"LRN of signed data", layer_of(Op::Lrn, {3, 1})});
    writers.push_back({"LRN of unsigned data", layer_of(Op::Lrn, {3, 0})});
    writers.push_back({"multiply-shift of signed input", layer_of(Op::Mulshift, {3, 1, 1, 0})});
    writers.push_back({"multiply-shift of unsigned input", layer_of(Op::Mulshift, {3, 1, 0, 0})});
  }
  writers.push_back({"PReLU of a shared slope", layer_of(Op::Prelu, {1, 0})});
  writers.push_back({"PReLU of slopes per channel", layer_of(Op::Prelu, {-2, 1})});
  writers.push_back({"PReLU without a slope", layer_of(Op::Prelu, {0, 0})});
  // Two slices in two stages: the reread of one slice beside the next one's writer.
  const Shape in = int8 ? Shape{8, 5, 3, 6} : Shape{2, 5, 3, 6};
  Slicing s;
  s.n_slice = int8 ? 4 : 1, s.stages = 2;
  std::vector<Reread> out;
  const Layer add0 = layer_of(Op::ConstBinary, {0, 0, 0});
  const Layer readers[] = {layer_of(Op::EltwiseBinary, {0}), layer_of(Op::Eltwise, {1, 2})};
  for (const auto &[name, writer] : writers) {
    for (const Layer &reader : readers) {
      // The reader's operand, loaded as a copy of the chain's input, then
      // the chain's input itself.
      Reread x;
      x.what = name + ", then a " + (reader.op == Op::Eltwise ? "weighted sum" : "binary layer") + " reading its input";
      x.chain = chain_of(int8, in, {writer, reader});
      Program p = program_of(x.chain, s, data_seed(x.chain));
      p.inputs[1].bytes = p.inputs[0].bytes;
      x.reference = layout_of(x.chain, p);
      reread_input(x.chain, p, 1);
      x.reread = layout_of(x.chain, p);
      out.push_back(std::move(x));
    }
  }
  // Coefficients read again: a second scale or batch normalisation with the
  // first one's tables.
  if (!int8)
    for (const auto &[name, layer] : {std::pair{std::string("scale"), layer_of(Op::Scale, {1})},
                                      std::pair{std::string("batch normalisation"), layer_of(Op::Batchnorm, {})}}) {
      Reread x;
      x.what = name + ", then another reading its tables";
      x.chain = chain_of(false, in, {layer, layer});
      Program p = program_of(x.chain, s, data_seed(x.chain));
      share_coefficients(p, 1, true);
      x.reference = layout_of(x.chain, p);
      share_coefficients(p, 1, false);
      x.reread = layout_of(x.chain, p);
      out.push_back(std::move(x));
    }
  writers.insert(writers.end(), reshaping.begin(), reshaping.end());
  for (const auto &[name, writer] : writers) {
    // A side store of the writer's input, which runs after the writer: its
    // values from the chain whose second layer keeps its input.
    Layer stored = add0;
    stored.side_store = true;
    Reread x;
    x.what = name + ", its input also stored";
    x.chain = chain_of(int8, in, {stored, writer});
    x.side_chain = chain_of(int8, in, {stored, add0});
    x.reference = lay_out(chain_of(int8, in, {add0, writer}), s);
    x.side_reference = lay_out(x.side_chain, s);
    x.reread = lay_out(x.chain, s);
    out.push_back(std::move(x));
  }
  return out;
}

size_t commands_outside(host::Card &card, const Chain &c, const Layout &l) {
  Layout header = l;
  for (Group &g : header.groups)
    if (!g.global) g.stage_num = 0;
  const auto &e = card.chip().engines;
  const size_t before = e.bd.commands().size() + e.gdma.commands().size();
  run_laid_out(card, c, header, 0, nullptr);
  return e.bd.commands().size() + e.gdma.commands().size() - before;
}

RewiredRun run_rewired(host::Card &card, const Chain &c, const Outcome &good, const Rewired &w, size_t outside,
                       const Outcome *good_side) {
  RewiredRun out;
  const std::string head = describe(c) + ": " + w.what;
  constexpr uint8_t kFill = kRewiredFill;
  const auto &e = card.chip().engines;
  const size_t races = e.findings().size(), before = e.bd.commands().size() + e.gdma.commands().size();
  const size_t seen = card.console_mark();
  const Outcome got = run_laid_out(card, c, w.layout, kFill, nullptr);
  out.outcome = got;
  if (!got.answered) {
    out.findings.push_back(head + ": no answer: " + card.trouble());
    return out;
  }
  out.result = got.result;
  if (e.findings().size() > races) out.findings.push_back(head + ": checker: " + e.findings().back());
  const std::string said = said_since(card, seen);
  if (got.result == 1009) {
    if (const char *written = written_by(card, c, got, w.layout, kFill))
      out.findings.push_back(head + ": refused (1009) after the group's first command: " + written + " written" + said);
    else if (e.bd.commands().size() + e.gdma.commands().size() - before > outside)
      out.findings.push_back(head + ": refused (1009) after commands of the group ran" + said);
    if (w.keeps == true) out.findings.push_back(head + ": refused, where the commands keep the promise" + said);
  } else if (got.result == 0) {
    const Outcome &side = good_side ? *good_side : good;
    const size_t before_findings = out.findings.size();
    const auto same = [](const Outcome &a, const Outcome &b) {
      return a.out == b.out && a.shape == b.shape && a.side == b.side;
    };
    if (w.reference && !same(got, good)) {
      // Not the run unchanged's values: those of the run whose tensor holds
      // the channels the load lists (its local memory filled otherwise, so
      // that a read of bytes no command wrote differs).
      const Outcome want = run_laid_out(card, c, *w.reference, 0x2b, nullptr);
      if (!want.answered) {
        out.findings.push_back(head + ": the run of the tensor the load lists: no answer: " + card.trouble());
      } else if (want.result != 0 || !same(got, want)) {
        size_t diffs = 0;
        for (size_t i = 0; i < got.out.size() && i < good.out.size(); i++) diffs += got.out[i] != good.out[i];
        out.findings.push_back(head + ": answered 0 with " + std::to_string(diffs) +
                               " output bytes unlike the run unchanged" +
                               (got.shape != good.shape ? " (another shape)" : "") +
                               ", and unlike the run of the tensor the load lists (which answered " +
                               std::to_string(want.result) + ")");
      }
    }
    if (w.reference && same(got, good)) {
      // Its readers read the channel the load laid, as the run unchanged.
    } else if (w.narrowed) {
      // The output of the narrowed channels: each item's first ones.
      const Shape o = out_shape(c);
      const size_t elem = c.int8 ? 1 : 4, plane = size_t(o.h) * o.w * elem;
      Bytes want;
      for (uint32_t n = 0; n < o.n; n++) {
        const auto item = good.out.begin() + std::ptrdiff_t(n * o.c * plane);
        want.insert(want.end(), item, item + std::ptrdiff_t(w.narrowed * plane));
      }
      std::vector<uint32_t> shape = good.shape;
      if (shape.size() > 2) shape[2] = w.narrowed;
      if (got.shape != shape)
        out.findings.push_back(head + ": answered 0 with another shape than the narrowed channels give");
      else if (w.channel_wise && !std::equal(want.begin(), want.end(), got.out.begin()))
        out.findings.push_back(head + ": answered 0 with values other than the narrowed channels'");
    } else if (w.reference) {
      // (Judged above against the run of the tensor the load lists.)
    } else if (w.keeps == false) {
      out.findings.push_back(head + ": answered 0 (want 1009 before the group's first command)" +
                             (got.out == good.out ? std::string(", the outputs right this time") : ", the outputs wrong"));
    } else if (got.out != good.out || got.shape != good.shape || got.side != side.side) {
      size_t diffs = 0;
      for (size_t i = 0; i < got.out.size() && i < good.out.size(); i++) diffs += got.out[i] != good.out[i];
      out.findings.push_back(head + ": answered 0 with " + std::to_string(diffs) + " output bytes wrong" +
                             (got.side != side.side ? " and side outputs wrong" : "") +
                             (got.shape != good.shape ? " and another shape" : ""));
    }
    out.wrong_answer = out.findings.size() > before_findings;
  } else {
    out.findings.push_back(head + ": result " + std::to_string(got.result) + said);
  }
  return out;
}

}  // namespace zv::test::netfuzz
