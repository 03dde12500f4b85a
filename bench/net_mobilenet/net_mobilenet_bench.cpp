// A MobileNet-style network (width 0.25, 224 x 224 input: a 3x3 stride-2
// convolution, 13 depthwise 3x3 / pointwise 1x1 pairs, a 7x7 average pooling
// and a 1000-way fully connected layer) written as global groups with the
// test-side description writer, float and 8-bit, run through API 111 on the
// native card (the modelled figures are the same on the ARM image).
//
// Prints, for each layer, its modelled time in the float and the 8-bit
// network and its engine bound (the larger of its products at the tensor
// engine's peak rate over all 64 lanes and its input, weights, bias and output
// moved once at GDMA's device-memory bandwidth; chip/README.md), then the
// whole network's modelled time in one message, float and 8-bit, at each
// batch.
// The values are random: the modelled time does not depend on them.
//
//   net_mobilenet_bench [--batch=1,4] [--layers=false] [--alone=true] [--filter=TEXT]
//
//   net_mobilenet_bench --local=true
//
// --local=true runs instead the network written as local groups
// (tests/support/net_mobilenet_local.h: the stem cut into row slices, the
// body one local group) at float batch 1 and 2 and 8-bit batch 1 (packed,
// and loaded from the host's bytes), 4 and 5, and prints each run's modelled
// time, the ARM's register writes and the engines' commands (a column per
// run); exit status 1 when a run's classes differ from the reference.
//
// Each layer's time in the network is the time of the network up to it less
// that of the network up to the layer before. --layers=false skips that
// table; --alone=true adds each layer run alone as a one-layer network, with
// the engines' busy fractions; --filter keeps the rows of layers whose name
// contains TEXT; with ZV_BENCH_TIMELINE set, each 8-bit layer run alone is
// followed by its commands (bench/layer_calls.h). Exit status 2 when the 8-bit network takes longer than the
// float one at a batch. ZV_BENCH_ELF, or --elf=FILE (--elf= alone: the built
// image), names an ARM image to run instead of the native firmware;
// ZV_BENCH_TRACE=FILE writes the cards' traces to FILE.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "card.h"
#include "layer_calls.h"
#include "interp/fullnet.h"
#include "interp/layer_records.h"
#include "net_mobilenet_local.h"
#include "net_mobilenet_v2.h"
#include "net_writer.h"
#include "net_writer_cnn.h"
#include "net_writer_fc.h"

namespace {

using namespace zv::test::net;
using zv::host::Card;

constexpr uint32_t kFp32 = 0, kInt8 = 2, k4N = 2;
constexpr uint64_t kDescAt = 0x101000000ull, kInAt = 0x102000000ull, kOutAt = 0x103000000ull;
constexpr uint64_t kCoeffAt = 0x105000000ull, kBoundary = 0x10000000ull;
constexpr uint64_t kNeuronAt = 0x108000000ull;  // neuron tensors from here
constexpr double kEngineHz = 800e6;

enum Kind { kConv, kDepthwise, kPool, kFc };

struct Layer {
  std::string name;
  Kind kind;
  int ic, oc, k, stride, h, w;  // h, w: input extent
  int oh() const { return kind == kPool ? 1 : kind == kFc ? 1 : (h + 2 * ((k - 1) / 2) - k) / stride + 1; }
  int ow() const { return kind == kPool ? 1 : kind == kFc ? 1 : (w + 2 * ((k - 1) / 2) - k) / stride + 1; }
  int pad() const { return (k - 1) / 2; }
};

std::vector<Layer> mobilenet() {
  std::vector<Layer> v;
  int h = 224, c = 3;
  auto conv = [&](const std::string &name, int oc, int k, int s) {
    v.push_back({name, kConv, c, oc, k, s, h, h});
    h = v.back().oh();
    c = oc;
  };
  auto dw = [&](const std::string &name, int s) {
    v.push_back({name, kDepthwise, c, c, 3, s, h, h});
    h = v.back().oh();
  };
  conv("conv1", 8, 3, 2);
  const int plan[13][2] = {{16, 1}, {32, 2}, {32, 1}, {64, 2}, {64, 1}, {128, 2}, {128, 1},
                           {128, 1}, {128, 1}, {128, 1}, {128, 1}, {256, 2}, {256, 1}};
  for (int i = 0; i < 13; i++) {
    dw("dw" + std::to_string(i + 2), plan[i][1]);
    conv("pw" + std::to_string(i + 2), plan[i][0], 1, 1);
  }
  v.push_back({"pool", kPool, c, c, h, 1, h, h});
  v.push_back({"fc", kFc, c, 1000, 1, 1, 1, 1});
  return v;
}

struct Built {
  Words refs_middle;  // coefficient references between input and output
  Record rec;
  uint32_t type;
  std::vector<std::pair<uint64_t, std::vector<uint8_t>>> coeffs;  // offset from the coefficient base
};

std::vector<uint8_t> random_bytes(size_t n, unsigned seed, bool small_floats) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  if (small_floats) {
    for (size_t i = 0; i + 4 <= n; i += 4) {
      const float f = float(int(rng() % 200) - 100) / 400.0f;
      std::memcpy(&v[i], &f, 4);
    }
  } else {
    for (uint8_t &b : v) b = uint8_t(rng() % 15 - 7);
  }
  return v;
}

// The layer's record and coefficients, the coefficients placed from `coeff_end`
// (advanced past them).
Built build(const Layer &l, bool int8, bool first, uint64_t &coeff_end, unsigned seed) {
  Built b;
  auto add = [&](size_t bytes, bool floats) {
    const uint64_t at = coeff_end;
    b.coeffs.push_back({at, random_bytes(bytes, seed++, floats)});
    coeff_end = (coeff_end + bytes + 0xff) & ~uint64_t(0xff);
    b.refs_middle.append(coeff_ref(at));
  };
  if (l.kind == kConv || l.kind == kDepthwise) {
    const bool dw = l.kind == kDepthwise;
    const int icg = dw ? 1 : l.ic, taps = l.k * l.k;
    ConvParams p;
    p.input_c = uint16_t(l.ic), p.output_c = uint16_t(l.oc), p.groups = dw ? uint32_t(l.ic) : 1;
    p.kh = p.kw = uint16_t(l.k);
    p.pad_h = p.pad_h_after = p.pad_w = p.pad_w_after = uint8_t(l.pad());
    p.stride_h = p.stride_w = uint8_t(l.stride);
    p.bias_mode = 1, p.if_relu = 1;
    if (int8) {
      // Weight records: per output channel the group's input channels in
      // fours, kh x kw of them; 16-bit biases. ReLU capped at 120.
      add(size_t(l.oc) * ((icg + 3) / 4 * 4) * taps, false);
      add(size_t(l.oc) * 2, false);
      p.relu_upper_limit = 120.0f;
      p.fix8b_opt[0] = 6, p.fix8b_opt[1] = first ? 1 : 0, p.fix8b_opt[2] = 1, p.fix8b_opt[3] = 1;
    } else {
      add(size_t(l.oc) * taps * (dw ? 1 : (icg + 1) / 2 * 2) * 4, true);
      add(size_t(l.oc) * 4, true);
      p.relu_upper_limit = 6.0f;
    }
    b.rec = conv_record(p);
    b.type = DYNAMIC_LAYER_CONV;
  } else if (l.kind == kPool) {
    PoolParams p;
    p.c = uint32_t(l.ic), p.kh = p.kw = uint16_t(l.k), p.stride_h = p.stride_w = 1, p.is_avg_pooling = 1;
    b.rec = pool_record(p);
    b.type = DYNAMIC_LAYER_POOLING;
  } else {
    FcParams p;
    p.input_neurons = uint32_t(l.ic), p.output_neurons = uint32_t(l.oc), p.fc_option = 1, p.has_bias = true;
    if (int8) {
      add(size_t(l.ic) * l.oc, false);
      add(size_t(l.oc) * 2, false);
      p.rshift = 6, p.weight_sign = 1, p.bias_sign = 1;
    } else {
      add(size_t(l.ic) * l.oc * 4, true);
      add(size_t(l.oc) * 4, true);
    }
    b.rec = fc_record(p);
    b.type = DYNAMIC_LAYER_FC;
  }
  return b;
}

uint64_t tensor_bytes(bool int8, int batch, int c, int h, int w) {
  const uint64_t items = int8 ? uint64_t(batch + 3) / 4 : uint64_t(batch);
  return items * c * h * w * 4;
}

// A description of layers [from, to): the first reads net input 1, the last
// writes net output `to - from + 1`, the ones between through neuron tensors.
struct Net {
  Words desc;
  std::vector<std::pair<uint64_t, std::vector<uint8_t>>> coeffs;
};

Net describe(const std::vector<Layer> &layers, size_t from, size_t to, bool int8, int batch) {
  Net net;
  std::vector<Group> groups;
  uint64_t coeff_end = 0, neuron_end = kBoundary;
  uint64_t prev_offset = 0;
  for (size_t i = from; i < to; i++) {
    const Layer &l = layers[i];
    const uint32_t in_id = uint32_t(i - from + 1), out_id = in_id + 1;
    const bool last = i + 1 == to;
    Built b = build(l, int8, i == 0, coeff_end, unsigned(i * 7 + 1));
    for (auto &c : b.coeffs) net.coeffs.push_back(std::move(c));
    Words refs = i == from ? net_io_ref(in_id) : neuron_ref(in_id, prev_offset);
    refs.append(b.refs_middle);
    uint64_t out_offset = 0;
    if (last) {
      refs.append(net_io_ref(out_id));
    } else {
      out_offset = neuron_end;
      neuron_end = (neuron_end + tensor_bytes(int8, batch, l.oc, l.oh(), l.ow()) + 0xffff) & ~uint64_t(0xffff);
      refs.append(neuron_ref(out_id, out_offset));
    }
    // Every 8-bit tensor here lies 4N, the layout the 8-bit kernels read and write.
    const uint32_t mode = int8 ? k4N : 0;
    Group g = global_group({in_id}, last ? std::vector<uint32_t>{} : std::vector<uint32_t>{key(out_id, 1)},
                           global_layer(b.type, int8 ? kInt8 : kFp32, b.rec, refs, mode, mode));
    groups.push_back(g);
    prev_offset = out_offset;
  }
  net.desc = description({1}, {uint32_t(to - from + 1)}, groups);
  return net;
}

struct Figures {
  double us = 0, te = 0, gdma = 0;
  uint64_t insns = 0;  // ARM instructions of the run (0 natively)
  bool ok = false;
};

Figures run(Card &card, const std::vector<Layer> &layers, size_t from, size_t to, bool int8, int batch) {
  if (bench::bench_trace_file())
    std::fprintf(bench::bench_trace_file(), "> run %s..%s %s batch %d\n", layers[from].name.c_str(),
                 layers[to - 1].name.c_str(), int8 ? "8-bit" : "float", batch);
  const Net net = describe(layers, from, to, int8, batch);
  card.write(kDescAt, net.desc.raw().data(), net.desc.raw().size());
  for (const auto &c : net.coeffs) card.write(kCoeffAt + c.first, c.second.data(), c.second.size());
  const Layer &l = layers[from];
  const std::vector<uint8_t> in = random_bytes(tensor_bytes(int8, batch, l.ic, l.h, l.w), 99, !int8);
  card.write(kInAt, in.data(), in.size());
  RunMessage m;
  m.description_addr = kDescAt;
  m.description_words = uint32_t((net.desc.size_bytes() + 3) / 4);
  m.inputs = {IoInput{kInAt, 0, int8 ? kInt8 : kFp32,
                      {uint32_t(batch), uint32_t(l.ic), uint32_t(l.h), uint32_t(l.w)}, 0}};
  m.outputs = {IoOutput{kOutAt, 0, 0}};
  m.addr_boundary = kBoundary;
  m.neuron_base = kNeuronAt - kBoundary;
  m.coeff_base = kCoeffAt;
  const uint64_t insns_before = card.instructions();
  const auto a = card.send(111, run_payload(m));
  Figures f;
  f.insns = card.instructions() - insns_before;
  if (!a || a->result != 0) {
    std::fprintf(stderr, "run of %s..%s (%s, batch %d) failed: %s\n%s\n", layers[from].name.c_str(),
                 layers[to - 1].name.c_str(), int8 ? "8-bit" : "float", batch, card.trouble().c_str(),
                 card.console().c_str());
    return f;
  }
  f.us = a->timing.elapsed_us();
  f.te = a->timing.te_busy();
  f.gdma = a->timing.gdma_busy();
  f.ok = true;
  return f;
}

// The engine bound of a layer in microseconds: products at the peak rate of
// 64 lanes (16 float32 or 64 8-bit products a lane and cycle; 8-bit layers
// compute every item of a 4N group), or its operands moved once at 32 bytes a
// cycle, whichever is longer.
double bound_us(const Layer &l, bool int8, int batch) {
  const double items = int8 ? 4.0 * ((batch + 3) / 4) : batch;
  double products = 0, bytes = 0;
  const double out = double(l.oc) * l.oh() * l.ow();
  switch (l.kind) {
    case kConv:
      products = items * out * l.ic * l.k * l.k;
      bytes = double(l.oc) * ((int8 ? (l.ic + 3) / 4 * 4 : (l.ic + 1) / 2 * 2) * l.k * l.k) * (int8 ? 1 : 4) +
              double(l.oc) * (int8 ? 2 : 4);
      break;
    case kDepthwise:
      products = items * out * l.k * l.k;
      bytes = double(l.oc) * l.k * l.k * (int8 ? 4 : 4) + double(l.oc) * (int8 ? 2 : 4);
      break;
    case kPool:
      products = items * out * l.k * l.k;
      break;
    case kFc:
      products = items * l.ic * l.oc;
      bytes = double(l.ic) * l.oc * (int8 ? 1 : 4) + double(l.oc) * (int8 ? 2 : 4);
      break;
  }
  bytes += double(tensor_bytes(int8, batch, l.ic, l.h, l.w)) + double(tensor_bytes(int8, batch, l.oc, l.oh(), l.ow()));
  const double te = products / (64.0 * (int8 ? 64 : 16)), gdma = bytes / 32.0;
  return (te > gdma ? te : gdma) / kEngineHz * 1e6;
}

std::string shape_of(const Layer &l) {
  std::ostringstream s;
  switch (l.kind) {
    case kConv: s << l.k << "x" << l.k << " s" << l.stride << " " << l.h << "x" << l.w << "x" << l.ic << "->" << l.oc; break;
    case kDepthwise: s << "dw 3x3 s" << l.stride << " " << l.h << "x" << l.w << "x" << l.ic; break;
    case kPool: s << "avg " << l.k << "x" << l.k << " " << l.h << "x" << l.w << "x" << l.ic; break;
    case kFc: s << l.ic << " -> " << l.oc; break;
  }
  return s.str();
}

std::string flag(int argc, char **argv, const char *name, const char *dflt) {
  const std::string prefix = std::string("--") + name + "=";
  for (int i = 1; i < argc; i++)
    if (std::strncmp(argv[i], prefix.c_str(), prefix.size()) == 0) return argv[i] + prefix.size();
  return dflt;
}

// The network of local groups at each of its batches, one fresh card each:
// a column per run, a row per figure.
int run_local_groups(const zv::host::CardOptions &options) {
  struct Run {
    const char *name;
    bool int8, pack0;
    uint32_t n;
    double us = 0;
    unsigned long long writes = 0, instructions = 0, checked = 0;
    size_t te = 0, gdma = 0;
  };
  // ZV_BENCH_PROFILE=N (on the ARM image): after each run, the N functions
  // that ran the most instructions in the layout check (ZV_BENCH_ADDRESSES=F:
  // and the counts by address in F.<run>).
  const char *profile = std::getenv("ZV_BENCH_PROFILE");
  const int profile_rows = profile ? std::atoi(profile) : 0;
  Run runs[] = {{"float 1", false, false, 1}, {"float 2", false, false, 2},
                {"8-bit 1", true, false, 1},  {"8-bit 1 from bytes", true, true, 1},
                {"8-bit 4", true, false, 4},  {"8-bit 5", true, false, 5}};
  for (Run &r : runs) {
    Card card(options);
    const MobilenetLocal net = mobilenet_local(r.int8, r.n, r.pack0);
    const RunMessage m = mobilenet_local_run(card, net);
    if (bench::bench_trace_file()) std::fprintf(bench::bench_trace_file(), "> local groups %s\n", r.name);
    const uint64_t writes = card.chip().register_writes(), instructions = card.instructions();
    const size_t te = card.chip().engines.bd.commands().size(), gdma = card.chip().engines.gdma.commands().size();
    // The layout check: each group's check pass, from its first call to
    // cmd_check_begin to its call to cmd_check_end.
    uint64_t checked = 0;
    std::unordered_map<uint32_t, uint64_t> by_address;
    if (zv::emu::ArmCore *core = card.emulator()) {
      core->count_between(core->image().symbol("cmd_check_begin"), core->image().symbol("cmd_check_end"), &checked);
      if (profile_rows > 0) core->count_addresses(&by_address);
    }
    const auto a = card.send(111, run_payload(m));
    if (zv::emu::ArmCore *core = card.emulator()) {
      core->count_between(0, 0, nullptr);
      core->count_addresses(nullptr);
    }
    if (!a || a->result != 0) {
      std::fprintf(stderr, "%s failed: %s\n%s\n", r.name, card.trouble().c_str(), card.console().c_str());
      return 1;
    }
    r.us = a->timing.elapsed_us();
    r.writes = static_cast<unsigned long long>(card.chip().register_writes() - writes);
    r.instructions = static_cast<unsigned long long>(card.instructions() - instructions);
    r.checked = static_cast<unsigned long long>(checked);
    if (!by_address.empty()) {
      std::printf("%s: the functions that ran the most instructions\n", r.name);
      bench::print_profile(card.emulator()->image(), by_address, profile_rows);
      if (const char *dump = std::getenv("ZV_BENCH_ADDRESSES")) {
        FILE *f = std::fopen((std::string(dump) + "." + std::to_string(&r - runs)).c_str(), "w");
        for (const auto &[address, count] : by_address) std::fprintf(f, "%x %llu\n", address, (unsigned long long)count);
        std::fclose(f);
      }
    }
    r.te = card.chip().engines.bd.commands().size() - te;
    r.gdma = card.chip().engines.gdma.commands().size() - gdma;
    // The classes against the reference: the batch's items (8-bit: in 4N
    // words, the padding items left out), float within 1e-4 of the largest.
    const std::vector<uint8_t> got = card.read(card_areas::kOut, net.want.size());
    size_t wrong = 0;
    if (r.int8) {
      for (uint32_t i = 0; i < r.n; i++)
        for (int c = 0; c < kMobilenetClasses; c++) {
          const size_t at = (i / 4) * 4 * kMobilenetClasses + 4 * size_t(c) + i % 4;
          wrong += got[at] != net.want[at];
        }
    } else {
      std::vector<float> g(got.size() / 4), w(net.want.size() / 4);
      std::memcpy(g.data(), got.data(), g.size() * 4);
      std::memcpy(w.data(), net.want.data(), w.size() * 4);
      float top = 0;
      for (float v : w) top = std::max(top, std::fabs(v));
      for (size_t i = 0; i < w.size(); i++) wrong += !(std::fabs(g[i] - w[i]) <= 1e-4f * top);
    }
    if (wrong) {
      std::fprintf(stderr, "%s: %zu classes differ from the reference\n", r.name, wrong);
      return 1;
    }
  }
  std::printf("\nthe network of local groups, each run in one message (data type and batch):\n\n| local groups |");
  for (const Run &r : runs) std::printf(" %s |", r.name);
  std::printf("\n|---|");
  for (size_t i = 0; i < sizeof runs / sizeof runs[0]; i++) std::printf("---:|");
  std::printf("\n| modelled us |");
  for (const Run &r : runs) std::printf(" %.1f |", r.us);
  std::printf("\n| reg writes |");
  for (const Run &r : runs) std::printf(" %llu |", r.writes);
  if (!options.elf.empty()) {
    std::printf("\n| ARM instructions |");
    for (const Run &r : runs) std::printf(" %llu |", r.instructions);
    std::printf("\n| of them the layout check |");
    for (const Run &r : runs) std::printf(" %llu |", r.checked);
    std::printf("\n| check / the rest |");
    for (const Run &r : runs) std::printf(" %.3f |", double(r.checked) / double(r.instructions - r.checked));
  }
  std::printf("\n| TE cmds |");
  for (const Run &r : runs) std::printf(" %zu |", r.te);
  std::printf("\n| GDMA cmds |");
  for (const Run &r : runs) std::printf(" %zu |", r.gdma);
  std::printf("\n");
  return 0;
}


// MobileNetV2 (tests/support/net_mobilenet_v2.h) at batch 1 and 4, float and
// 8-bit, with blocks 0-6 as local groups cut into row slices and as global
// groups, and one float block alone as one local group of four row slices
// and as global groups; a fresh card each. A row per run: the ARM image's
// instructions (under ZV_BENCH_ELF), their time at 500 MHz, one instruction a
// cycle, the modelled time, the register writes and the output's digest
// (FNV-1a of its bytes and every layer's output: equal between the native card and the ARM image, and
// between trees where a change must not alter a result). Exit status 1 when a
// run fails or a float network's local form differs from its global one by
// more than 1e-4 of the largest class. ZV_BENCH_PROFILE=N: after each run the
// N functions that ran the most instructions in the message (with
// ZV_BENCH_PROFILE_CHECK set: in its check passes).
int run_v2(const zv::host::CardOptions &options, const std::string &only) {
  const char *profile = std::getenv("ZV_BENCH_PROFILE");
  const int profile_rows = profile ? std::atoi(profile) : 0;
  struct Run {
    std::string name;
    MobilenetV2Options o;
  };
  std::vector<Run> runs;
  // (Float batch 4 twice: slices of the four items, and of one item each.)
  for (bool int8 : {false, true})
    for (uint32_t n : {1u, 4u})
      for (uint32_t items : {0u, 1u})
        for (bool local : {true, false}) {
          if (items == 1 && (int8 || n == 1 || !local)) continue;
          MobilenetV2Options o;
          o.int8 = int8, o.n = n, o.items = items, o.local_from = 0, o.local_to = local ? 6 : -1, o.rows = 8;
          runs.push_back({std::string(int8 ? "8-bit" : "float") + " " + std::to_string(n) +
                              (local ? items == 1 ? ", blocks 0-6 local, slices of one item" : ", blocks 0-6 local"
                                     : ", global"),
                          o});
        }
  for (bool local : {true, false}) {
    MobilenetV2Options o;
    o.n = 1, o.only_block = 1, o.local_from = 1, o.local_to = local ? 1 : -1, o.rows = 14;
    runs.push_back({std::string("float 1, block 1 alone") + (local ? ", 4 row slices" : ", global"), o});
  }
  std::printf("| network | local groups (slices) | ARM insns | ARM us | modelled us | ARM / modelled | "
              "check insns | reg writes | output digest |\n|---|---|---:|---:|---:|---:|---:|---:|---|\n");
  int status = 0;
  std::vector<std::vector<float>> float_out(runs.size());
  for (size_t k = 0; k < runs.size(); k++) {
    const Run &r = runs[k];
    if (!only.empty() && r.name.find(only) == std::string::npos) continue;
    Card card(options);
    const MobilenetV2 net = mobilenet_v2(r.o);
    const RunMessage m = mobilenet_v2_run(card, net);
    if (bench::bench_trace_file()) std::fprintf(bench::bench_trace_file(), "> %s\n", r.name.c_str());
    const uint64_t writes = card.chip().register_writes(), instructions = card.instructions();
    uint64_t checked = 0;
    std::unordered_map<uint32_t, uint64_t> by_address;
    if (zv::emu::ArmCore *core = card.emulator()) {
      // (A profile of the whole message, or with ZV_BENCH_PROFILE_CHECK set of
      // the check passes alone.)
      if (profile_rows > 0) core->count_addresses(&by_address);
      if (profile_rows == 0 || std::getenv("ZV_BENCH_PROFILE_CHECK"))
        core->count_between(core->image().symbol("cmd_check_begin"), core->image().symbol("cmd_check_end"), &checked);
    }
    const auto a = card.send(111, run_payload(m));
    if (zv::emu::ArmCore *core = card.emulator()) {
      core->count_between(0, 0, nullptr);
      core->count_addresses(nullptr);
    }
    if (!a || a->result != 0) {
      std::fprintf(stderr, "%s failed: %s\n%s\n", r.name.c_str(), card.trouble().c_str(), card.console().c_str());
      return 1;
    }
    const std::vector<uint8_t> out = card.read(0x103000000ull, net.out_bytes);
    uint64_t digest = 14695981039346656037ull;
    for (uint8_t b : out) digest = (digest ^ b) * 1099511628211ull;
    // Every layer's output too (the network's tensors in device memory).
    for (uint64_t at = 0; at < net.neuron_bytes; at += 1u << 24) {
      const std::vector<uint8_t> t = card.read(net.neuron_at + at, std::min<uint64_t>(1u << 24, net.neuron_bytes - at));
      for (uint8_t b : t) digest = (digest ^ b) * 1099511628211ull;
    }
    if (!r.o.int8) {
      float_out[k].resize(out.size() / 4);
      std::memcpy(float_out[k].data(), out.data(), out.size());
    }
    const double us = a->timing.elapsed_us();
    const unsigned long long insns = static_cast<unsigned long long>(card.instructions() - instructions);
    std::printf("| %s | %u (%u) | %llu | %.1f | %.1f | %.2f | %llu | %llu | %016llx |\n", r.name.c_str(),
                net.local_groups, net.slices, insns, insns / 500.0, us, insns / 500.0 / us,
                static_cast<unsigned long long>(checked),
                static_cast<unsigned long long>(card.chip().register_writes() - writes),
                static_cast<unsigned long long>(digest));
    std::fflush(stdout);
    if (!by_address.empty()) bench::print_profile(card.emulator()->image(), by_address, profile_rows);
  }
  // Each float network's local form against its global twin.
  for (size_t k = 0; k < runs.size(); k++)
    for (size_t j = 0; j < runs.size(); j++) {
      const MobilenetV2Options &a = runs[k].o, &b = runs[j].o;
      if (a.int8 || a.local_to < 0 || b.local_to >= 0 || b.int8 || a.n != b.n || a.only_block != b.only_block) continue;
      const std::vector<float> &x = float_out[k], &y = float_out[j];
      if (x.empty() || x.size() != y.size()) continue;
      float top = 0, worst = 0;
      for (float v : y) top = std::max(top, std::fabs(v));
      for (size_t i = 0; i < x.size(); i++) worst = std::max(worst, std::fabs(x[i] - y[i]));
      std::printf("%s: largest difference from the global form %g (largest value %g)\n", runs[k].name.c_str(), worst,
                  top);
      if (!(worst <= 1e-4f * top)) status = 1;
    }
  return status;
}

}  // namespace

int main(int argc, char **argv) {
  std::vector<int> batches;
  {
    std::stringstream s(flag(argc, argv, "batch", "1,4"));
    std::string item;
    while (std::getline(s, item, ',')) batches.push_back(std::atoi(item.c_str()));
  }
  const bool alone = flag(argc, argv, "alone", "false") != "false";
  const bool per_layer = flag(argc, argv, "layers", "true") != "false";
  const std::string only = flag(argc, argv, "filter", "");
  zv::host::CardOptions options;
  if (const char *elf = std::getenv("ZV_BENCH_ELF")) options.elf = elf;
  for (int i = 1; i < argc; i++)
    if (std::strncmp(argv[i], "--elf=", 6) == 0) options.elf = argv[i][6] ? argv[i] + 6 : ZV_ARM_ELF;
  options.trace = bench::bench_trace();
  if (flag(argc, argv, "local", "false") != "false") return run_local_groups(options);
  if (flag(argc, argv, "v2", "false") != "false") return run_v2(options, only);
  const std::vector<Layer> layers = mobilenet();
  const size_t L = layers.size();
  int status = 0;
  std::vector<std::string> whole, whole_insns;  // the whole network's rows of each batch
  for (int batch : batches) {
    Card card(options);
    if (alone) {
      std::printf("\nbatch %d, each layer alone (a one-layer network):\n\n", batch);
      std::printf("| layer | shape | float us | 8-bit us | 8-bit / float | 8-bit bound us | 8-bit / bound | 8-bit TE busy | 8-bit GDMA busy |\n");
      std::printf("|---|---|---:|---:|---:|---:|---:|---:|---:|\n");
      for (size_t i = 0; i < L; i++) {
        if (!only.empty() && layers[i].name.find(only) == std::string::npos) continue;
        const Figures f = run(card, layers, i, i + 1, false, batch);
        const size_t te_before = card.chip().engines.bd.commands().size();
        const size_t gdma_before = card.chip().engines.gdma.commands().size();
        const Figures q = run(card, layers, i, i + 1, true, batch);
        if (!f.ok || !q.ok) return 1;
        if (std::getenv("ZV_BENCH_TIMELINE")) bench::print_timeline(card, te_before, gdma_before);
        const double b = bound_us(layers[i], true, batch);
        std::printf("| %s | %s | %.1f | %.1f | %.2f | %.1f | %.2f | %.3f | %.3f |\n", layers[i].name.c_str(),
                    shape_of(layers[i]).c_str(), f.us, q.us, q.us / f.us, b, q.us / b, q.te, q.gdma);
        std::fflush(stdout);
      }
    }
    if (per_layer) {
      // Each layer's share of the network: the network up to it, less the
      // network up to the layer before (the interpreter's work for the
      // layer's group included).
      std::printf("\nbatch %d, each layer's time in the network:\n\n", batch);
      std::printf("| layer | shape | float us | float bound us | 8-bit us | 8-bit bound us | 8-bit / bound | 8-bit / float |\n");
      std::printf("|---|---|---:|---:|---:|---:|---:|---:|\n");
      double prev_f = 0, prev_q = 0;
      for (size_t i = 0; i < L; i++) {
        const Figures f = run(card, layers, 0, i + 1, false, batch);
        const Figures q = run(card, layers, 0, i + 1, true, batch);
        if (!f.ok || !q.ok) return 1;
        const double df = f.us - prev_f, dq = q.us - prev_q;
        prev_f = f.us, prev_q = q.us;
        if (!only.empty() && layers[i].name.find(only) == std::string::npos) continue;
        const double bf = bound_us(layers[i], false, batch), bq = bound_us(layers[i], true, batch);
        std::printf("| %s | %s | %.1f | %.1f | %.1f | %.1f | %.2f | %.2f |\n", layers[i].name.c_str(),
                    shape_of(layers[i]).c_str(), df, bf, dq, bq, dq / bq, dq / df);
        std::fflush(stdout);
      }
    }
    const Figures f = run(card, layers, 0, L, false, batch);
    const Figures q = run(card, layers, 0, L, true, batch);
    if (!f.ok || !q.ok) return 1;
    std::printf("\nbatch %d, the whole network in one message: float %.1f us (TE busy %.3f, GDMA busy %.3f), "
                "8-bit %.1f us (TE busy %.3f, GDMA busy %.3f), 8-bit / float %.2f; ARM instructions float %llu, "
                "8-bit %llu\n",
                batch, f.us, f.te, f.gdma, q.us, q.te, q.gdma, q.us / f.us, (unsigned long long)f.insns,
                (unsigned long long)q.insns);
    std::fflush(stdout);
    char row[200];
    std::snprintf(row, sizeof row, "| %d | %.1f | %.1f | %.2f |", batch, f.us, q.us, q.us / f.us);
    whole.push_back(row);
    std::snprintf(row, sizeof row, "| %d | %llu | %llu |", batch, (unsigned long long)f.insns,
                  (unsigned long long)q.insns);
    whole_insns.push_back(row);
    if (q.us > f.us) status = 2;
  }
  std::printf("\nthe whole network:\n\n| batch | float us | 8-bit us | 8-bit / float |\n|---:|---:|---:|---:|\n");
  for (const std::string &row : whole) std::printf("%s\n", row.c_str());
  if (!options.elf.empty()) {
    std::printf("\nthe whole network's ARM instructions:\n\n"
                "| batch | float ARM insns | 8-bit ARM insns |\n|---:|---:|---:|\n");
    for (const std::string &row : whole_insns) std::printf("%s\n", row.c_str());
  }
  return status;
}
