// A local group's stores against the loads still to come (the device-memory
// check, firmware/interp/device_check.cpp), through API 111 on the eager
// card, the three deferred seeds with the race checker and the ARM image.
//
// One group reads a tensor X and writes a tensor Y placed over X: exactly
// over it, one item, one row or one byte into it, or apart. A group reads X
// with a neuron load (a net input loaded as such or as an intermediate
// tensor, float, 8-bit 4N words or one 8-bit item lying one byte to an
// element), a coefficient-neuron load, or a move between global tensors
// (MV_ITM_NEURON, MV_OUTPUT_NEURON, MV_ITM_EXTEND_NEURON, which also write
// Y); a loaded slice goes through a 3x3 max pooling (padding 1: a row slice
// reads a row of each neighbour) and is stored as the net output, an
// intermediate tensor, a channel window of a container, channel groups, an
// extend store or 4N words. The group is cut along n or along h, over one to
// three stages, its loads issued before or after the stores of the same
// iteration.
//
// Each case's verdict comes from the test's own model of the run: the bytes
// each move of each slice touches, in the order GDMA runs them (the
// pipeline's iterations, time steps and moves in turn). Where a move reads a
// byte a store wrote before it, the run must be refused before any command
// with the line naming the store and the load, and every byte of X and Y
// keeps what it held; else it must answer 0 with Y the pooling (or the copy)
// of X as it was, and no other byte written.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "api_checks.h"
#include "card.h"
#include "interp/fullnet.h"
#include "interp/layer_records.h"
#include "interp/record_fields.h"
#include "local_group_rig.h"
#include "net_writer.h"
#include "ref/arrange_ref.h"
#include "ref/conv_ref.h"
#include "ref/fix8b_ref.h"

namespace zv::test {
namespace {

using host::Card;
using namespace net;
using namespace net::card_areas;
using Bytes = std::vector<uint8_t>;
namespace cr = ref::conv;
namespace fr = ref::fix8b;
using cr::T4;

constexpr uint32_t kFp32 = DSIZE_FP32, kInt8 = DSIZE_8;
constexpr uint32_t kLocalIn = 0, kLocalOut = 0x20000, kLocalBuf = 0x40000;
constexpr uint32_t kInId = 1, kOutId = 9, kYId = 7, kContainerId = 8, kCoeffId = 5;
constexpr uint64_t kXInput = kNeuron + 0x100000;  // X as a net input
constexpr uint64_t kXCoeff = kCoeff + 0x1000;      // X as coefficients
constexpr uint64_t kGeometryInput = kIn;           // the group's input when X is coefficients
constexpr uint64_t kApart = 0x100000;
constexpr uint8_t kFill = 0xc5;
constexpr uint64_t kGuard = 64;

// How X lies and how the group loads it.
enum class Lay { Float, Words4N, Bytes1N };
enum class Rd { LdInput, LdItm, LdCoeffNeuron, MvItm, MvOutput, MvExtend };
enum class Wr { StOutput, StItm, StWindow, StGroups, StExtend, St4N, Moved };
enum class Cut { N, H };
// The body: one stage; two, the load before or after the store in their
// time step; three. (A move alone: at stage 0 of one, or stage 1 of two.)
enum class Body { S1, S2LoadFirst, S2StoreFirst, S3 };
enum class At { Exact, Item, Row, Byte, Apart };

struct Case {
  Lay lay;
  Rd rd;
  Wr wr;
  Cut cut;
  Body body;
  At at;
};

const char *name(Lay v) { return v == Lay::Float ? "float" : v == Lay::Words4N ? "8-bit 4N" : "8-bit 1N item"; }
const char *name(Rd v) {
  static const char *const n[] = {"LD_INPUT_NEURON", "LD_ITM_NEURON", "LD_COEFF_NEURON",
                                  "MV_ITM_NEURON", "MV_OUTPUT_NEURON", "MV_ITM_EXTEND_NEURON"};
  return n[int(v)];
}
const char *name(Wr v) {
  static const char *const n[] = {"ST_OUTPUT_NEURON", "ST_ITM_NEURON", "ST_ITM_NEURON channel window",
                                  "ST_ITM_NEURON channel groups", "ST_ITM_EXTEND_NEURON", "ST_OUTPUT_NEURON 4N words",
                                  "the move"};
  return n[int(v)];
}
const char *name(Body v) {
  static const char *const n[] = {"1 stage", "2 stages, load first", "2 stages, store first", "3 stages"};
  return n[int(v)];
}
const char *name(At v) {
  static const char *const n[] = {"exactly over X", "one item into X", "one row into X", "one byte into X", "apart"};
  return n[int(v)];
}
std::string what(const Case &k) {
  return std::string(name(k.lay)) + ", " + name(k.rd) + " -> " + name(k.wr) + ", cut along " +
         (k.cut == Cut::N ? "n" : "h") + ", " + name(k.body) + ", Y " + name(k.at);
}

bool is_move(const Case &k) { return k.rd == Rd::MvItm || k.rd == Rd::MvOutput || k.rd == Rd::MvExtend; }
bool int8(const Case &k) { return k.lay != Lay::Float; }

struct Geo {
  uint32_t N, C, H, W, n_slice, h_rows;
};

Geo geo_of(const Case &k) {
  // (A coefficient-neuron load lays its planes unaligned: rows of 32
  // columns keep them where the pooling reads them.)
  // (A space to depth by 2 reads its item flat: rows by 4, columns by 2.)
  const bool groups = k.wr == Wr::StGroups;
  Geo g{0, 4, groups ? 4u : 6u, k.rd == Rd::LdCoeffNeuron ? 32u : groups ? 6u : 5u, 0, k.cut == Cut::H ? 2u : 0u};
  if (k.lay == Lay::Float) g.N = k.cut == Cut::N ? 3 : 2, g.n_slice = k.cut == Cut::N ? 1 : 2;
  if (k.lay == Lay::Words4N) g.N = k.cut == Cut::N ? 8 : 4, g.n_slice = 4;
  if (k.lay == Lay::Bytes1N) g.N = 1, g.n_slice = 1;
  return g;
}

// ---- Layouts ----

// A tensor of `C` channels (items N, rows H, columns W) laid out as `lay`
// from `base`: the bytes of element (n, c, h, w).
struct Layout {
  Lay lay;
  uint64_t base;
  uint32_t C, H, W;
  std::vector<uint64_t> bytes(uint32_t n, uint32_t c, uint32_t h, uint32_t w) const {
    const uint64_t plane = uint64_t(H) * W, at = (uint64_t(c) * H + h) * W + w;
    if (lay == Lay::Float) {
      const uint64_t e = base + 4 * (uint64_t(n) * C * plane + at);
      return {e, e + 1, e + 2, e + 3};
    }
    if (lay == Lay::Words4N) return {base + 4 * (uint64_t(n / 4) * C * plane + at) + n % 4};
    return {base + uint64_t(n) * C * plane + at};
  }
  uint64_t size(uint32_t N) const {
    const uint64_t item = uint64_t(C) * H * W;
    return lay == Lay::Float ? 4 * N * item : lay == Lay::Words4N ? 4 * item * ((N + 3) / 4) : N * item;
  }
};

uint64_t x_addr(const Case &k) { return k.rd == Rd::LdCoeffNeuron ? kXCoeff : kXInput; }

Layout x_layout(const Case &k, const Geo &g) { return {k.lay, x_addr(k), g.C, g.H, g.W}; }

uint64_t y_addr(const Case &k, const Geo &g) {
  const Layout x = x_layout(k, g);
  const uint64_t item = x.size(k.lay == Lay::Words4N ? 4 : 1), row = k.lay == Lay::Bytes1N ? g.W : 4 * g.W;
  switch (k.at) {
    case At::Exact: return x.base;
    case At::Item: return x.base + item;
    case At::Row: return x.base + row;
    case At::Byte: return x.base + 1;
    case At::Apart: return x.base + kApart;
  }
  return 0;
}

// Y: its layout, its channels' offset in it (a window of a container of two
// channels more), and its own channels, rows and columns (a space to depth
// by 2 stored as its four channel groups: 4C, H / 2, W / 2).
struct YLayout {
  Layout l;
  uint32_t offset;
  uint32_t c, h, w;
};
YLayout y_layout(const Case &k, const Geo &g) {
  const uint64_t at = y_addr(k, g);
  if (k.wr == Wr::StWindow) return {{Lay::Float, at, g.C + 2, g.H, g.W}, 1, g.C, g.H, g.W};
  if (k.wr == Wr::StGroups) return {{Lay::Float, at, 4 * g.C, g.H / 2, g.W / 2}, 0, 4 * g.C, g.H / 2, g.W / 2};
  if (k.lay == Lay::Float) return {{Lay::Float, at, g.C, g.H, g.W}, 0, g.C, g.H, g.W};
  return {{k.wr == Wr::St4N ? Lay::Words4N : Lay::Bytes1N, at, g.C, g.H, g.W}, 0, g.C, g.H, g.W};
}

// ---- The run as the test models it ----

struct Slice {
  uint32_t n0, nb, h;
};
std::vector<Slice> slices_of(const Geo &g) {
  std::vector<Slice> s;
  const uint32_t hs = g.h_rows ? (g.H + g.h_rows - 1) / g.h_rows : 1;
  for (uint32_t n0 = 0; n0 < g.N; n0 += g.n_slice)
    for (uint32_t h = 0; h < hs; h++) s.push_back({n0, std::min(g.n_slice, g.N - n0), h});
  return s;
}

// The input rows a slice's window takes (one row of each neighbour for the
// 3x3 window), and the output rows it computes.
void rows_in(const Geo &g, const Slice &s, uint32_t *first, uint32_t *end) {
  if (!g.h_rows) {
    *first = 0, *end = g.H;
    return;
  }
  const int lo = int(s.h * g.h_rows) - 1, hi = int((s.h + 1) * g.h_rows) + 1;
  *first = uint32_t(std::max(lo, 0));
  *end = uint32_t(std::min(hi, int(g.H)));
}
void rows_out(const Geo &g, const Slice &s, uint32_t *first, uint32_t *end) {
  if (!g.h_rows) {
    *first = 0, *end = g.H;
    return;
  }
  *first = s.h * g.h_rows;
  *end = std::min((s.h + 1) * g.h_rows, g.H);
}

enum class Kind { Load, Store, Move };
struct Step {
  std::vector<std::pair<Kind, uint32_t>> moves;  // kind, stage
  bool pool = false;
  uint32_t pool_stage = 0;
};
uint32_t stages_of(const Case &k) {
  return k.body == Body::S1 ? 1 : k.body == Body::S3 ? 3 : 2;
}
std::vector<Step> body_of(const Case &k) {
  // (A second, empty time step: a body of one step is a global group's.)
  if (is_move(k)) return {Step{{{Kind::Move, stages_of(k) - 1}}}, Step{}};
  switch (k.body) {
    case Body::S1: return {Step{{{Kind::Load, 0}}}, Step{{}, true, 0}, Step{{{Kind::Store, 0}}}};
    case Body::S2LoadFirst: return {Step{{}, true, 1}, Step{{{Kind::Load, 0}, {Kind::Store, 1}}}};
    case Body::S2StoreFirst: return {Step{{}, true, 1}, Step{{{Kind::Store, 1}, {Kind::Load, 0}}}};
    case Body::S3: return {Step{{{Kind::Store, 2}}}, Step{{}, true, 1}, Step{{{Kind::Load, 0}}}};
  }
  return {};
}

// The bytes a load (or a move's read) of slice `s` takes of X.
std::set<uint64_t> read_bytes(const Case &k, const Geo &g, const Slice &s) {
  const Layout x = x_layout(k, g);
  uint32_t h0, h1;
  if (k.rd == Rd::MvExtend)
    h0 = 0, h1 = g.H;  // whole rows, every slice
  else
    rows_in(g, s, &h0, &h1);
  uint32_t n0 = s.n0, n1 = s.n0 + s.nb;
  if (k.lay == Lay::Words4N) n0 = n0 / 4 * 4, n1 = (n1 + 3) / 4 * 4;  // whole words
  std::set<uint64_t> b;
  for (uint32_t n = n0; n < n1; n++)
    for (uint32_t c = 0; c < g.C; c++)
      for (uint32_t h = h0; h < h1; h++)
        for (uint32_t w = 0; w < g.W; w++)
          for (uint64_t a : x.bytes(n, c, h, w)) b.insert(a);
  return b;
}

// The bytes a store (or a move's write) of slice `s` writes of Y.
std::set<uint64_t> written_bytes(const Case &k, const Geo &g, const Slice &s) {
  const YLayout y = y_layout(k, g);
  uint32_t h0, h1;
  if (k.rd == Rd::MvExtend)
    h0 = 0, h1 = g.H;
  else if (is_move(k))
    rows_in(g, s, &h0, &h1);  // a move copies its window's rows
  else
    rows_out(g, s, &h0, &h1);
  if (k.wr == Wr::StGroups) h0 = 0, h1 = y.h;  // whole planes (not cut along h)
  uint32_t n0 = s.n0, n1 = s.n0 + s.nb;
  if (y.l.lay == Lay::Words4N) n0 = n0 / 4 * 4, n1 = (n1 + 3) / 4 * 4;
  std::set<uint64_t> b;
  for (uint32_t n = n0; n < n1; n++)
    for (uint32_t c = 0; c < y.c; c++)
      for (uint32_t h = h0; h < h1; h++)
        for (uint32_t w = 0; w < y.w; w++)
          for (uint64_t a : y.l.bytes(n, c + y.offset, h, w)) b.insert(a);
  return b;
}

// Whether a move reads a byte a store or move wrote before it, in the order
// GDMA runs them: iteration j runs each time step's moves in turn, each on
// the slice j - its stage.
bool reads_a_stored_byte(const Case &k, const Geo &g) {
  const std::vector<Slice> sl = slices_of(g);
  const uint32_t S = stages_of(k), J = uint32_t(sl.size());
  std::set<uint64_t> written;
  for (uint32_t j = 0; j + 1 < J + S; j++)
    for (const Step &st : body_of(k))
      for (const auto &[kind, stage] : st.moves) {
        if (stage > j || j - stage >= J) continue;
        const Slice &s = sl[j - stage];
        if (kind != Kind::Store)
          for (uint64_t a : read_bytes(k, g, s))
            if (written.count(a)) return true;
        if (kind != Kind::Load)
          for (uint64_t a : written_bytes(k, g, s)) written.insert(a);
      }
  return false;
}

// ---- X, Y and the network ----

// X's values: floats on a grid of quarters, or bytes (as unsigned 8-bit).
T4 x_values(const Case &k, const Geo &g) {
  T4 t(int(g.N), int(g.C), int(g.H), int(g.W));
  for (size_t i = 0; i < t.v.size(); i++)
    t.v[i] = int8(k) ? double(uint8_t(i * 37 + 11 + i / 53)) : -6.0 + 0.25 * double((i * 7 + (i / 59) * 5) % 61);
  return t;
}

// The bytes of a tensor of values `t` laid out as `l` (channels from `offset`):
// address and byte, element by element.
std::vector<std::pair<uint64_t, uint8_t>> laid(const Layout &l, const T4 &t, uint32_t offset = 0) {
  std::vector<std::pair<uint64_t, uint8_t>> out;
  for (int n = 0; n < t.n; n++)
    for (int c = 0; c < t.c; c++)
      for (int h = 0; h < t.h; h++)
        for (int w = 0; w < t.w; w++) {
          const std::vector<uint64_t> at = l.bytes(uint32_t(n), uint32_t(c) + offset, uint32_t(h), uint32_t(w));
          uint8_t b[4];
          if (l.lay == Lay::Float) {
            const float f = float(t.at(n, c, h, w));
            std::memcpy(b, &f, 4);
          } else {
            b[0] = fr::byte_of(fr::i64(t.at(n, c, h, w)));
          }
          for (size_t i = 0; i < at.size(); i++) out.push_back({at[i], b[i]});
        }
  return out;
}

// Y's values: X pooled 3x3 with padding 1 (max), X itself (a move), or X
// arranged space to depth by 2, each item read flat (tests/ref).
T4 y_values(const Case &k, const Geo &g) {
  const T4 x = x_values(k, g);
  if (is_move(k)) return x;
  if (k.wr == Wr::StGroups) {
    T4 y{x.n, 4 * x.c, x.h / 2, x.w / 2};
    const size_t item = size_t(x.c) * x.h * x.w;
    for (int n = 0; n < x.n; n++) {
      ref::arrange::W4 in(1, x.c, x.h, x.w);
      for (size_t i = 0; i < item; i++) in.v[i] = uint32_t(i);
      const ref::arrange::W4 o = ref::arrange::flat_reorg(in, 2);
      for (size_t i = 0; i < item; i++) y.v[n * item + i] = x.v[n * item + o.v[i]];
    }
    return y;
  }
  cr::Window p;
  p.kh = p.kw = 3;
  p.pad_t = p.pad_b = p.pad_l = p.pad_r = 1;
  return cr::pool(x, p, true);
}

Record load_record(const Case &k, const Geo &g) {
  const uint32_t ds = int8(k) ? kInt8 : kFp32;
  const uint8_t pack = k.lay == Lay::Words4N ? 1 : 0;
  if (k.rd == Rd::LdInput) return ld_input(kLocalIn, kInId, ds, 0, pack);
  if (k.rd == Rd::LdItm)
    return record<ld_itm_neuron_rec_t>(ld_itm(0, kLocalIn, kInId, 0, kInId, ds), [&](auto &r) { r.pack_flag = pack; });
  return record<ld_coeff_neuron_rec_t>([&](auto &r) {
    r.offset = kXCoeff - kCoeff, r.local_addr = kLocalIn, r.W = uint16_t(g.W), r.C = uint16_t(g.C);
    r.H = uint16_t(g.H), r.row_step = uint16_t(g.h_rows), r.pad_top = g.h_rows ? 1 : 0;
    r.window_rows = uint16_t(g.h_rows ? g.h_rows + 2 : g.H), r.data_size = ds;
    r.batch_to_register = g.N, r.id = kCoeffId;
  });
}

Record store_record(const Case &k, const Geo &g) {
  const uint32_t ds = int8(k) ? kInt8 : kFp32;
  const uint64_t off = y_addr(k, g) - kNeuron;
  switch (k.wr) {
    case Wr::StOutput: return st_output(kLocalOut, kOutId, ds);
    case Wr::St4N: return record<st_output_neuron_rec_t>(st_output(kLocalOut, kOutId, ds), [](auto &r) { r.pack_flag = 1; });
    case Wr::StItm: return st_itm(off, kLocalOut, kYId, ds, kYId);
    case Wr::StWindow:
      return record<st_itm_neuron_rec_t>(st_itm(off, kLocalOut, kYId, ds, kContainerId), [&](auto &r) {
        r.f.dst_channels = uint16_t(g.C + 2), r.f.channel_offset = 1;
      });
    case Wr::StGroups:
      return record<st_itm_neuron_rec_t>(st_itm(off, kLocalOut, kYId, ds, kYId), [](auto &r) { r.f.group_b = 4; });
    case Wr::StExtend:
      return record<st_itm_extend_neuron_rec_t>([&](auto &r) {
        r.offset = off, r.local_addr = kLocalOut, r.id = kYId, r.dst_channels = g.C, r.container_id = kYId;
        r.data_size = ds;
      });
    case Wr::Moved: break;
  }
  return Record();
}

uint32_t store_type(const Case &k) {
  return k.wr == Wr::StOutput || k.wr == Wr::St4N ? ST_OUTPUT_NEURON
         : k.wr == Wr::StExtend                   ? ST_ITM_EXTEND_NEURON
                                                  : ST_ITM_NEURON;
}

Words move_item(const Case &k, const Geo &g) {
  const uint64_t src = kXInput - kNeuron, dst = y_addr(k, g) - kNeuron;
  if (k.rd == Rd::MvItm)
    return move(MV_ITM_NEURON, record<mv_itm_neuron_rec_t>([&](auto &r) {
                  r.src_offset = src, r.dst_offset = dst, r.f.source_id = kInId, r.f.C = uint16_t(g.C);
                  r.f.dst_channels = uint16_t(g.C), r.f.dst_id = kYId, r.f.data_size = kFp32;
                }));
  if (k.rd == Rd::MvOutput)
    return move(MV_OUTPUT_NEURON, record<mv_output_neuron_rec_t>([&](auto &r) {
                  r.src_offset = src, r.f.source_id = kInId, r.f.C = uint16_t(g.C);
                  r.f.dst_channels = uint16_t(g.C), r.f.dst_id = kOutId, r.f.data_size = kFp32;
                }));
  return move(MV_ITM_EXTEND_NEURON, record<mv_itm_extend_neuron_rec_t>([&](auto &r) {
                r.src_offset = src, r.dst_offset = dst, r.source_id = kInId, r.dst_id = kYId, r.elem_type = kFp32;
                r.C = g.C, r.dst_channels = g.C, r.store_mode = FW_STORE_MODE_1N;
              }));
}

bool y_is_output(const Case &k) { return k.wr == Wr::StOutput || k.wr == Wr::St4N || k.rd == Rd::MvOutput; }

Group group_of(const Case &k, const Geo &g) {
  Group gr;
  gr.n_slice = g.n_slice;
  gr.stage_num = stages_of(k);
  if (g.h_rows)
    gr.slices = {SliceRecord{kInId, g.h_rows + 2, 1, 3, 1, 1, 3}};
  else
    gr.inputs = {kInId};
  if (!y_is_output(k)) gr.new_keys = {key(kYId, 0)};
  if (k.wr == Wr::StWindow) gr.new_keys.push_back(key(kContainerId, 0));
  const uint32_t ds = int8(k) ? kInt8 : kFp32, in = k.rd == Rd::LdCoeffNeuron ? kCoeffId : kInId;
  const uint32_t out = y_is_output(k) ? kOutId : kYId;
  pool_param_t p = {};
  p.c = g.C, p.kh = p.kw = 3, p.pad_h = p.pad_h_after = p.pad_w = p.pad_w_after = 1, p.stride_h = p.stride_w = 1;
  const Words pool = k.wr == Wr::StGroups
                         ? layer(DYNAMIC_LAYER_REORG, ds, record<reorg_param_t>([](auto &r) { r.stride = 2; }),
                                 {in << 16 | out, kLocalIn, kLocalOut, kLocalBuf})
                         : layer(DYNAMIC_LAYER_POOLING, ds, record_of(p), {in << 16 | out, kLocalIn, kLocalOut});
  for (const Step &st : body_of(k)) {
    TimeStep ts;
    if (st.pool) ts.layers.push_back({st.pool_stage, pool});
    for (const auto &[kind, stage] : st.moves) {
      if (kind == Kind::Move)
        ts.moves.push_back({stage, move_item(k, g)});
      else if (kind == Kind::Load)
        ts.moves.push_back({stage, move(k.rd == Rd::LdInput ? LD_INPUT_NEURON
                                        : k.rd == Rd::LdItm ? LD_ITM_NEURON
                                                            : LD_COEFF_NEURON,
                                        load_record(k, g))});
      else
        ts.moves.push_back({stage, move(store_type(k), store_record(k, g))});
    }
    gr.steps.push_back(ts);
  }
  return gr;
}

// The device bytes of X and Y and a guard around them, before and after.
struct Image {
  uint64_t lo, hi;
  Bytes bytes;
  uint8_t &at(uint64_t a) { return bytes[size_t(a - lo)]; }
};
Image image_of(const Case &k, const Geo &g, bool run) {
  const Layout x = x_layout(k, g);
  const YLayout y = y_layout(k, g);
  Image im;
  im.lo = std::min(x.base, y.l.base) - kGuard;
  im.hi = std::max(x.base + x.size(g.N), y.l.base + y.l.size(g.N)) + kGuard;
  im.bytes.assign(size_t(im.hi - im.lo), kFill);
  for (const auto &[a, b] : laid(x, x_values(k, g))) im.at(a) = b;
  if (run)
    for (const auto &[a, b] : laid(y.l, y_values(k, g), y.offset)) im.at(a) = b;
  return im;
}

std::optional<host::Answer> send(Card &card, const Case &k, const Geo &g) {
  const Image before = image_of(k, g, false);
  card.write(before.lo, before.bytes.data(), before.bytes.size());
  RunMessage m;
  const uint32_t ds = int8(k) ? kInt8 : kFp32;
  const uint64_t input = k.rd == Rd::LdCoeffNeuron ? kGeometryInput : kXInput;
  m.inputs = {IoInput{input, 0, ds, {g.N, g.C, g.H, g.W}, 0}};
  if (y_is_output(k)) m.outputs = {IoOutput{y_addr(k, g), 0, 0}};
  const Words desc = description({kInId}, y_is_output(k) ? std::vector<uint32_t>{kOutId} : std::vector<uint32_t>{},
                                 {group_of(k, g)});
  card.write(kDesc, desc.raw().data(), desc.raw().size());
  m.description_addr = kDesc;
  m.description_words = uint32_t((desc.size_bytes() + 3) / 4);
  use_card_areas(m);
  return card.send(111, run_payload(m));
}

// Each case on every card: refused where the model finds a move reading a
// byte stored before it, else right; the bytes of X and Y and the guard
// around them as the verdict leaves them.
void run_table(const std::vector<Case> &cases) {
  size_t refused = 0;
  for (const Case &k : cases) refused += reads_a_stored_byte(k, geo_of(k));
  // (Tables of both kinds of row.)
  EXPECT_GT(refused, 0u);
  EXPECT_LT(refused, cases.size());
  for_eager_and_api_cards([&](Card &card) {
    for (const Case &k : cases) {
      SCOPED_TRACE(what(k));
      const Geo g = geo_of(k);
      const bool hazard = reads_a_stored_byte(k, g);
      const size_t seen = card.console().size();
      const auto a = send(card, k, g);
      ASSERT_TRUE(a.has_value()) << "no answer";
      const std::string said = card.console().substr(seen);
      if (hazard) {
        EXPECT_TRUE(AnswerOk(card, a, 1009u)) << said;
        EXPECT_NE(said.find("device_check.cpp: refuse_read_after_store"), std::string::npos) << said;
      } else {
        EXPECT_TRUE(AnswerOk(card, a)) << said;
      }
      const Image want = image_of(k, g, !hazard);
      const Bytes got = card.read(want.lo, want.bytes.size());
      size_t bad = 0;
      for (size_t i = 0; i < got.size(); i++)
        if (got[i] != want.bytes[i] && bad++ < 3)
          ADD_FAILURE() << "byte at 0x" << std::hex << want.lo + i << ": " << int(got[i]) << ", want "
                        << int(want.bytes[i]) << std::dec;
      EXPECT_EQ(bad, 0u) << (hazard ? "written before the refusal" : "wrong bytes");
    }
  });
}

const Body kBodies[] = {Body::S1, Body::S2LoadFirst, Body::S2StoreFirst, Body::S3};
const At kAts[] = {At::Exact, At::Item, At::Row, At::Byte, At::Apart};

// Every body, placement and cut of one reader and writer.
void add_all(std::vector<Case> &cases, Lay lay, Rd rd, Wr wr, std::initializer_list<Cut> cuts = {Cut::N, Cut::H}) {
  for (Cut cut : cuts)
    for (Body b : kBodies)
      for (At at : kAts) cases.push_back({lay, rd, wr, cut, b, at});
}

TEST(DeviceCheck, FloatLoadsAgainstTheirOwnStores) {
  // The case among them: a net output one item into the input the
  // group loads, cut along h over two stages.
  std::vector<Case> cases;
  for (Rd rd : {Rd::LdInput, Rd::LdItm, Rd::LdCoeffNeuron}) add_all(cases, Lay::Float, rd, Wr::StOutput);
  run_table(cases);
}

TEST(DeviceCheck, FloatStoresOfEveryKindOverTheirInput) {
  std::vector<Case> cases;
  for (Wr wr : {Wr::StItm, Wr::StWindow, Wr::StExtend}) add_all(cases, Lay::Float, Rd::LdInput, wr);
  // Channel groups: a space to depth by 2 stored as its four groups, each a
  // block of whole planes (not cut along h).
  add_all(cases, Lay::Float, Rd::LdInput, Wr::StGroups, {Cut::N});
  run_table(cases);
}

TEST(DeviceCheck, EightBitLoadsAndStores) {
  std::vector<Case> cases;
  add_all(cases, Lay::Words4N, Rd::LdInput, Wr::StOutput);
  add_all(cases, Lay::Words4N, Rd::LdItm, Wr::St4N);
  add_all(cases, Lay::Bytes1N, Rd::LdInput, Wr::StOutput, {Cut::H});
  add_all(cases, Lay::Bytes1N, Rd::LdCoeffNeuron, Wr::StOutput, {Cut::H});
  run_table(cases);
}

TEST(DeviceCheck, MovesBetweenGlobalTensors) {
  std::vector<Case> cases;
  for (Rd rd : {Rd::MvItm, Rd::MvOutput, Rd::MvExtend})
    for (Cut cut : {Cut::N, Cut::H})
      for (Body b : {Body::S1, Body::S2LoadFirst})
        for (At at : kAts) cases.push_back({Lay::Float, rd, Wr::Moved, cut, b, at});
  run_table(cases);
}

}  // namespace
}  // namespace zv::test
