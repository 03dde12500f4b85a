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
//   net_mobilenet_bench --v2=true | --turns=true | --cliff=N,... [--elf=A,B,...]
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
#include <functional>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "card.h"
#include "layer_calls.h"
#include "interp/fullnet.h"
#include "interp/layer_records.h"
#include "interp/group_store.h"
#include "net_lane.h"
#include "net_mobilenet_local.h"
#include "net_mobilenet_v2.h"
#include "net_writer.h"
#include "net_writer_cnn.h"
#include "net_writer_fc.h"
#include "raw_record.h"
#include "runtime/regs.h"

namespace {

using namespace zv::test::net;
using zv::host::Card;
using zv::test::append;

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


// ---- Runs on several firmwares: --v2=true and --cliff ----

// A firmware to run on: an ARM image, or the native firmware (no path).
struct Image {
  std::string name, elf;
};

// The images of --elf=A,B,... ("native": the native firmware; an empty item:
// the built ARM image), else the one ZV_BENCH_ELF names, else native.
std::vector<Image> images_of(int argc, char **argv) {
  std::vector<Image> images;
  bool listed = false;
  for (int i = 1; i < argc; i++) {
    if (std::strncmp(argv[i], "--elf=", 6) != 0) continue;
    listed = true;
    std::stringstream s(argv[i] + 6);
    std::string item;
    while (std::getline(s, item, ',')) images.push_back({item, item});
    if (std::string(argv[i]).back() == ',' || std::string(argv[i]) == "--elf=") images.push_back({"", ""});
  }
  if (!listed) {
    const char *elf = std::getenv("ZV_BENCH_ELF");
    images.push_back({elf ? elf : "native", elf ? elf : "native"});
  }
  for (Image &im : images) {
    if (im.elf == "native") {
      im.elf.clear();
    } else if (im.elf.empty()) {
      im.name = "the built image", im.elf = ZV_ARM_ELF;
    } else {
      im.name = im.elf.substr(im.elf.find_last_of('/') + 1);
    }
  }
  return images;
}

// FNV-1a over `bytes`, from `digest`.
uint64_t digest_of(const std::vector<uint8_t> &bytes, uint64_t digest = 14695981039346656037ull) {
  for (uint8_t b : bytes) digest = (digest ^ b) * 1099511628211ull;
  return digest;
}

// One message sent twice on one card: its first run (each local group
// checked and recorded) and its run again (the same description and
// message: each local group issued from the record store).
struct Twice {
  uint64_t insns[2] = {0, 0};  // ARM instructions (0 natively)
  double us[2] = {0, 0};       // modelled
  uint64_t digest[2] = {0, 0};
  std::vector<uint8_t> out[2];  // each run's output
};

// Sends the message twice; `read_digest(card, &out)` gives the digest of
// what it wrote and the network's output. The two runs must give the same
// output; their digests may differ where a run writes bytes no result takes
// (8-bit tensors of one item: the other three of each 4N word hold what the
// local memory held). ZV_BENCH_PROFILE=N: after each run the N functions that ran the most
// instructions in it (with ZV_BENCH_PROFILE_CHECK set: in its check passes;
// ZV_BENCH_ADDRESSES=F: and the counts by address in F.<run>, 0 first);
// ZV_BENCH_PROFILE_INCLUSIVE=N: the N that ran the most with the functions
// they called. False when a run fails.
bool run_twice(Card &card, const std::string &name, const RunMessage &m,
               const std::function<uint64_t(Card &, std::vector<uint8_t> *)> &read_digest, Twice *t) {
  const char *profile = std::getenv("ZV_BENCH_PROFILE");
  const int profile_rows = profile ? std::atoi(profile) : 0;
  for (int k = 0; k < 2; k++) {
    if (bench::bench_trace_file())
      std::fprintf(bench::bench_trace_file(), "> %s, %s\n", name.c_str(), k == 0 ? "first run" : "run again");
    std::unordered_map<uint32_t, uint64_t> by_address;
    uint64_t checked = 0;
    if (zv::emu::ArmCore *core = card.emulator(); core && profile_rows > 0) {
      core->count_addresses(&by_address);
      if (std::getenv("ZV_BENCH_PROFILE_CHECK"))
        core->count_between(core->image().symbol("cmd_check_begin"), core->image().symbol("cmd_check_end"), &checked);
    }
    const char *inclusive = std::getenv("ZV_BENCH_PROFILE_INCLUSIVE");
    const int inclusive_rows = inclusive ? std::atoi(inclusive) : 0;
    zv::emu::ArmCore::InclusiveCounts with_callees;
    if (zv::emu::ArmCore *core = card.emulator(); core && inclusive_rows > 0) core->count_inclusive(&with_callees);
    const uint64_t instructions = card.instructions();
    const auto a = card.send(111, run_payload(m));
    t->insns[k] = card.instructions() - instructions;
    if (zv::emu::ArmCore *core = card.emulator()) {
      core->count_between(0, 0, nullptr);
      core->count_addresses(nullptr);
      core->count_inclusive(nullptr);
    }
    if (!a || a->result != 0) {
      std::fprintf(stderr, "%s, %s failed: %s\n%s\n", name.c_str(), k == 0 ? "first run" : "run again",
                   card.trouble().c_str(), card.console().c_str());
      return false;
    }
    t->us[k] = a->timing.elapsed_us();
    t->digest[k] = read_digest(card, &t->out[k]);
    if (!by_address.empty()) {
      std::printf("%s, %s: the functions that ran the most instructions%s\n", name.c_str(),
                  k == 0 ? "first run" : "run again", checked ? " in the check passes" : "");
      bench::print_profile(card.emulator()->image(), by_address, profile_rows);
      if (const char *dump = std::getenv("ZV_BENCH_ADDRESSES")) {
        FILE *f = std::fopen((std::string(dump) + "." + std::to_string(k)).c_str(), "w");
        for (const auto &[address, count] : by_address) std::fprintf(f, "%x %llu\n", address, (unsigned long long)count);
        std::fclose(f);
      }
    }
    if (!with_callees.instructions.empty()) {
      std::printf("%s, %s: the functions that ran the most instructions with those they called\n", name.c_str(),
                  k == 0 ? "first run" : "run again");
      std::vector<std::pair<uint64_t, uint32_t>> order;
      for (const auto &[start, count] : with_callees.instructions) order.emplace_back(count, start);
      std::sort(order.rbegin(), order.rend());
      for (int i = 0; i < inclusive_rows && i < int(order.size()); i++)
        std::printf("|   | %s | %llu insns | %llu calls |\n", card.emulator()->image().function_at(order[i].second).c_str(),
                    (unsigned long long)order[i].first, (unsigned long long)with_callees.calls[order[i].second]);
    }
  }
  if (t->out[0] != t->out[1]) {
    std::fprintf(stderr, "%s: the run again's output differs from the first run's\n", name.c_str());
    return false;
  }
  return true;
}

// The figures of each image side by side: a row per run, each image's ARM
// time (us at 500 MHz, one instruction a cycle) of the first run and the run
// again, and the modelled time (one figure where every image gives the
// same). False when two images' outputs differ.
bool compare_images(const std::vector<Image> &images, const std::vector<std::string> &rows,
                    const std::vector<std::vector<Twice>> &figures) {
  std::printf("\n| run | modelled us |");
  for (const Image &im : images) std::printf(" ARM us, first, %s | ARM us, again, %s |", im.name.c_str(), im.name.c_str());
  std::printf("\n|---|---:|");
  for (size_t i = 0; i < images.size(); i++) std::printf("---:|---:|");
  std::printf("\n");
  bool same = true;
  for (size_t r = 0; r < rows.size(); r++) {
    std::string modelled;
    for (size_t i = 0; i < images.size(); i++) {
      char us[32];
      std::snprintf(us, sizeof us, "%.1f", figures[i][r].us[0]);
      if (i == 0 || modelled.find(us) != 0 || modelled.size() != std::strlen(us)) modelled += (i ? " / " : "") + std::string(us);
      if (figures[i][r].digest[0] != figures[0][r].digest[0] || figures[i][r].digest[1] != figures[0][r].digest[1]) {
        std::fprintf(stderr, "%s: the output on %s differs from that on %s\n", rows[r].c_str(), images[i].name.c_str(),
                     images[0].name.c_str());
        same = false;
      }
    }
    std::printf("| %s | %s |", rows[r].c_str(), modelled.c_str());
    for (size_t i = 0; i < images.size(); i++) std::printf(" %.1f | %.1f |", figures[i][r].insns[0] / 500.0, figures[i][r].insns[1] / 500.0);
    std::printf("\n");
  }
  if (same) std::printf("\nevery run's output the same on the %zu firmwares\n", images.size());
  return same;
}

// MobileNetV2 (tests/support/net_mobilenet_v2.h) at batch 1 and 4, float and
// 8-bit, in three forms: every block a local group in slices of 8 output rows
// (two slices of the 14 x 14 planes, one of the 7 x 7), blocks 0-6 so, and
// every layer a global group; float batch 4's blocks 0-6 also in slices of
// one item; one float block alone as one local group of four row slices and
// as global groups. Each network on a fresh card of each image, sent twice.
// A table per image, a row per network: the ARM instructions of the first
// run and of the run again, their time at 500 MHz, one instruction a cycle,
// the modelled time and the ratio of the two (above 1 the ARM sets the pace),
// counting the ARM (the larger of the two times), the run again so counted
// over its global twin's, and a digest of the output and every layer's
// tensor in device memory. Exit status 1 when a run fails, a run again gives
// another output, an image another digest, or a float network's local form differs from
// its global one by more than 1e-4 of the largest class.
int run_v2(const std::vector<Image> &images, const std::string &only) {
  struct Network {
    std::string name;
    MobilenetV2Options o;
  };
  std::vector<Network> nets;
  struct Form {
    const char *name;
    int local_to;
    uint32_t items;
  };
  const Form forms[] = {{", every block local", 16, 0},
                        {", blocks 0-6 local", 6, 0},
                        {", blocks 0-6 local, slices of one item", 6, 1},
                        {", global", -1, 0}};
  for (bool int8 : {false, true})
    for (uint32_t n : {1u, 4u})
      for (const Form &f : forms) {
        if (f.items == 1 && (int8 || n == 1)) continue;
        MobilenetV2Options o;
        o.int8 = int8, o.n = n, o.items = f.items, o.local_to = f.local_to, o.rows = 8;
        nets.push_back({std::string(int8 ? "8-bit " : "float ") + std::to_string(n) + f.name, o});
      }
  for (bool local : {true, false}) {
    MobilenetV2Options o;
    o.only_block = 1, o.local_from = 1, o.local_to = local ? 1 : -1, o.rows = 14;
    nets.push_back({std::string("float 1, block 1 alone") + (local ? ", 4 row slices" : ", global"), o});
  }
  std::vector<Network> kept;
  for (const Network &net : nets)
    if (only.empty() || net.name.find(only) != std::string::npos) kept.push_back(net);
  // The global twin of each network (itself for a global one).
  std::vector<size_t> twin(kept.size());
  for (size_t k = 0; k < kept.size(); k++) {
    twin[k] = k;
    for (size_t j = 0; j < kept.size(); j++) {
      const MobilenetV2Options &a = kept[k].o, &b = kept[j].o;
      if (b.local_to < 0 && a.int8 == b.int8 && a.n == b.n && a.only_block == b.only_block) twin[k] = j;
    }
  }
  int status = 0;
  std::vector<std::vector<Twice>> figures(images.size(), std::vector<Twice>(kept.size()));
  for (size_t i = 0; i < images.size(); i++) {
    zv::host::CardOptions options;
    options.elf = images[i].elf;
    options.trace = bench::bench_trace();
    std::vector<uint32_t> slices(kept.size());
    for (size_t k = 0; k < kept.size(); k++) {
      Card card(options);
      const MobilenetV2 net = mobilenet_v2(kept[k].o);
      const RunMessage m = mobilenet_v2_run(card, net);
      slices[k] = net.slices;
      const auto read_digest = [&](Card &c, std::vector<uint8_t> *out) {
        std::vector<uint8_t> bytes = c.read(0x103000000ull, net.out_bytes);
        uint64_t digest = digest_of(bytes);
        // Every layer's output too (the network's tensors in device memory).
        for (uint64_t at = 0; at < net.neuron_bytes; at += 1u << 24)
          digest = digest_of(c.read(net.neuron_at + at, std::min<uint64_t>(1u << 24, net.neuron_bytes - at)), digest);
        *out = std::move(bytes);
        return digest;
      };
      if (!run_twice(card, kept[k].name + " on " + images[i].name, m, read_digest, &figures[i][k])) return 1;
    }
    std::printf("\n%s:\n\n| network | slices | ARM insns, first | ARM insns, again | ARM us, first | ARM us, again | "
                "modelled us | ARM / modelled, first | ARM / modelled, again | counting the ARM us, first | "
                "counting the ARM us, again | again / global twin | output digest |\n"
                "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---|\n",
                images[i].name.c_str());
    const auto counting = [&](size_t k, int run) {
      return std::max(figures[i][k].insns[run] / 500.0, figures[i][k].us[run]);
    };
    for (size_t k = 0; k < kept.size(); k++) {
      const Twice &t = figures[i][k];
      std::printf("| %s | %u | %llu | %llu | %.1f | %.1f | %.1f | %.2f | %.2f | %.1f | %.1f | %.2f | %016llx |\n",
                  kept[k].name.c_str(), slices[k], (unsigned long long)t.insns[0], (unsigned long long)t.insns[1],
                  t.insns[0] / 500.0, t.insns[1] / 500.0, t.us[0], t.insns[0] / 500.0 / t.us[0],
                  t.insns[1] / 500.0 / t.us[1], counting(k, 0), counting(k, 1), counting(k, 1) / counting(twin[k], 1),
                  (unsigned long long)t.digest[0]);
      if (t.us[1] != t.us[0])
        std::printf("(%s: the run again's modelled time %.1f us)\n", kept[k].name.c_str(), t.us[1]);
    }
    // Each float network's local form against its global twin.
    for (size_t k = 0; k < kept.size(); k++) {
      if (kept[k].o.int8 || twin[k] == k) continue;
      std::vector<float> x(figures[i][k].out[0].size() / 4), y(figures[i][twin[k]].out[0].size() / 4);
      std::memcpy(x.data(), figures[i][k].out[0].data(), x.size() * 4);
      std::memcpy(y.data(), figures[i][twin[k]].out[0].data(), y.size() * 4);
      if (x.size() != y.size()) continue;
      float top = 0, worst = 0;
      for (float v : y) top = std::max(top, std::fabs(v));
      for (size_t e = 0; e < x.size(); e++) worst = std::max(worst, std::fabs(x[e] - y[e]));
      if (!(worst <= 1e-4f * top)) {
        std::fprintf(stderr, "%s on %s: the output differs from the global form's by %g (largest value %g)\n",
                     kept[k].name.c_str(), images[i].name.c_str(), worst, top);
        status = 1;
      }
    }
    std::fflush(stdout);
  }
  if (images.size() > 1) {
    std::vector<std::string> rows;
    for (const Network &net : kept) rows.push_back(net.name);
    if (!compare_images(images, rows, figures)) status = 1;
  }
  return status;
}

// ---- Networks sent in turn: --turns=true ----

// MobileNetV2 with every block local (tests/support/net_mobilenet_v2.h),
// batch 1, sent six times in turn on one card: the float and the 8-bit
// network (A, B, A, B, A, B), and each of them with its output at two
// places (P, Q, P, Q, P, Q), beside each network sent twice alone on a fresh
// card (its first run, and its run again). A table per image, a row per
// sequence: each send's ARM instructions, the run again alone, and the most
// a send from the third on takes over its network's run again alone. Exit
// status 1 when a send fails, a send's output differs from the first send's
// of its network, or an image gives another output or tensor at any send.
int run_turns(const std::vector<Image> &images) {
  constexpr uint64_t kPlaceQ = 0x103000000ull + 0x100000;  // the second output place
  struct Send {
    int net;  // 0 float, 1 8-bit
    bool q;   // the output at the second place
  };
  struct Sequence {
    std::string name;
    std::vector<Send> sends;
  };
  const Sequence sequences[] = {
      {"float 1 (A) and 8-bit 1 (B): A, B, A, B, A, B", {{0, 0}, {1, 0}, {0, 0}, {1, 0}, {0, 0}, {1, 0}}},
      {"float 1 to places P and Q: P, Q, P, Q, P, Q", {{0, 0}, {0, 1}, {0, 0}, {0, 1}, {0, 0}, {0, 1}}},
      {"8-bit 1 to places P and Q: P, Q, P, Q, P, Q", {{1, 0}, {1, 1}, {1, 0}, {1, 1}, {1, 0}, {1, 1}}}};
  MobilenetV2 nets[2];
  for (int n = 0; n < 2; n++) {
    MobilenetV2Options o;
    o.int8 = n == 1, o.n = 1, o.local_to = 16, o.rows = 8;
    nets[n] = mobilenet_v2(o);
  }
  const char *net_names[2] = {"float 1, every block local", "8-bit 1, every block local"};
  // [image][sequence][send]: instructions and digests; [image][net]: alone.
  std::vector<std::vector<std::vector<uint64_t>>> insns(images.size()), digests(images.size());
  std::vector<std::vector<Twice>> alone(images.size(), std::vector<Twice>(2));
  int status = 0;
  for (size_t i = 0; i < images.size(); i++) {
    zv::host::CardOptions options;
    options.elf = images[i].elf;
    options.trace = bench::bench_trace();
    const auto read_digest = [&](Card &c, const MobilenetV2 &net, uint64_t out_at, std::vector<uint8_t> *out) {
      std::vector<uint8_t> bytes = c.read(out_at, net.out_bytes);
      uint64_t digest = digest_of(bytes);
      for (uint64_t at = 0; at < net.neuron_bytes; at += 1u << 24)
        digest = digest_of(c.read(net.neuron_at + at, std::min<uint64_t>(1u << 24, net.neuron_bytes - at)), digest);
      *out = std::move(bytes);
      return digest;
    };
    for (int n = 0; n < 2; n++) {
      Card card(options);
      const RunMessage m = mobilenet_v2_run(card, nets[n]);
      if (!run_twice(card, std::string(net_names[n]) + " alone on " + images[i].name, m,
                     [&](Card &c, std::vector<uint8_t> *out) { return read_digest(c, nets[n], 0x103000000ull, out); },
                     &alone[i][n]))
        return 1;
    }
    for (const Sequence &seq : sequences) {
      Card card(options);
      std::vector<uint64_t> row_insns, row_digests;
      std::vector<uint8_t> first_out[2];
      for (size_t k = 0; k < seq.sends.size(); k++) {
        const Send &send = seq.sends[k];
        const MobilenetV2 &net = nets[send.net];
        // The network's description, coefficients and input written again
        // (the host's writes: no instruction of the ARM's).
        RunMessage m = mobilenet_v2_run(card, net);
        const uint64_t out_at = send.q ? kPlaceQ : m.outputs[0].addr;
        m.outputs[0].addr = out_at;
        if (bench::bench_trace_file()) std::fprintf(bench::bench_trace_file(), "> %s, send %zu\n", seq.name.c_str(), k + 1);
        const uint64_t before = card.instructions();
        const auto a = card.send(111, run_payload(m));
        row_insns.push_back(card.instructions() - before);
        if (!a || a->result != 0) {
          std::fprintf(stderr, "%s on %s, send %zu failed: %s\n%s\n", seq.name.c_str(), images[i].name.c_str(), k + 1,
                       card.trouble().c_str(), card.console().c_str());
          return 1;
        }
        std::vector<uint8_t> out;
        row_digests.push_back(read_digest(card, net, out_at, &out));
        if (first_out[send.net].empty()) {
          first_out[send.net] = out;
        } else if (out != first_out[send.net]) {
          std::fprintf(stderr, "%s on %s: send %zu's output differs from the first send's of its network\n",
                       seq.name.c_str(), images[i].name.c_str(), k + 1);
          status = 1;
        }
      }
      insns[i].push_back(row_insns);
      digests[i].push_back(row_digests);
    }
    std::printf("\n%s:\n\n| sends in turn | 1 | 2 | 3 | 4 | 5 | 6 | run again alone | from the third, over the run "
                "again alone |\n|---|---:|---:|---:|---:|---:|---:|---|---:|\n",
                images[i].name.c_str());
    for (size_t q = 0; q < std::size(sequences); q++) {
      const Sequence &seq = sequences[q];
      std::printf("| %s |", seq.name.c_str());
      double most = 0;
      for (size_t k = 0; k < seq.sends.size(); k++) {
        std::printf(" %llu |", (unsigned long long)insns[i][q][k]);
        if (k >= 2) most = std::max(most, double(insns[i][q][k]) / double(alone[i][seq.sends[k].net].insns[1]));
      }
      const bool both = seq.sends[0].net != seq.sends[1].net;
      if (both)
        std::printf(" %llu / %llu |", (unsigned long long)alone[i][0].insns[1], (unsigned long long)alone[i][1].insns[1]);
      else
        std::printf(" %llu |", (unsigned long long)alone[i][seq.sends[0].net].insns[1]);
      std::printf(" %.3f |\n", most);
    }
    std::fflush(stdout);
  }
  for (size_t i = 1; i < images.size(); i++)
    for (size_t q = 0; q < std::size(sequences); q++)
      for (size_t k = 0; k < sequences[q].sends.size(); k++)
        if (digests[i][q][k] != digests[0][q][k]) {
          std::fprintf(stderr, "%s, send %zu: the output or a tensor on %s differs from that on %s\n",
                       sequences[q].name.c_str(), k + 1, images[i].name.c_str(), images[0].name.c_str());
          status = 1;
        }
  if (images.size() > 1 && status == 0)
    std::printf("\nevery send's output and tensors the same on the %zu firmwares\n", images.size());
  return status;
}

// ---- The record's room: one group in one-row slices ----

// A local group of four 1x1 convolutions (ReLU6) of 32 channels over one
// item of `slices` rows of 16, a row a slice: the last layer's output the
// net's.
struct RowsNet {
  Words desc;
  std::vector<uint8_t> coeffs, input;
  uint32_t outputs;
};
constexpr uint32_t kRowsC = 32, kRowsW = 16;
constexpr uint64_t kRowsOutStride = 0x1000000;  // between the net outputs

RowsNet rows_net(uint32_t slices) {
  RowsNet net;
  std::mt19937 rng(5);
  std::uniform_int_distribution<int> d(-3, 3);
  const uint32_t C = kRowsC, W = kRowsW;
  const uint32_t tensor = align_up(W, 32) * 4;  // a slice's bytes in a lane
  Lane lane;
  Group g;
  g.slices = {{1, 1, 1, 1, 0, 0, 1}};
  TimeStep loads, layers, stores;
  uint32_t cur_local = lane.take(tensor), cur_id = 1;
  loads.moves.push_back({0, move(LD_INPUT_NEURON, ld_input(cur_local, 1, kFp32))});
  std::vector<uint32_t> outputs;
  for (uint32_t l = 0; l < 4; l++) {
    // Weights: an output channel's C inputs in its lane (1x1: the pairs in order).
    const uint32_t w_local = lane.take(C * 4), b_local = lane.take(4), out_local = lane.take(tensor);
    const uint32_t w_at = uint32_t(net.coeffs.size()), b_at = w_at + C * C * 4;
    for (uint32_t e = 0; e < C * C; e++) append<float>(net.coeffs, float(d(rng)) / 16.0f);
    for (uint32_t e = 0; e < C; e++) append<float>(net.coeffs, float(d(rng)) / 16.0f);
    loads.moves.push_back({0, move(LD_COEFF, ld_coeff_rows(w_at, w_local, C, C, 0))});
    loads.moves.push_back({0, move(LD_COEFF, ld_coeff_rows(b_at, b_local, C, 1, 0))});
    conv_param_t r = {};
    r.output_c = r.input_c = uint16_t(C);
    r.output_n = 1, r.groups = 1, r.kh = r.kw = 1, r.dh = r.dw = 1, r.stride_h = r.stride_w = 1;
    r.bias_mode = 1, r.if_relu = 1, r.relu_upper_limit = 6.0f;
    r.second_output_id = cur_id + 1;
    layers.layers.push_back(
        {0, layer(DYNAMIC_LAYER_CONV, kFp32, record_of(r), {cur_id << 16 | (cur_id + 1), cur_local, w_local, b_local, out_local})});
    cur_id++, cur_local = out_local;
    if (l == 3) {
      stores.moves.push_back({0, move(ST_OUTPUT_NEURON, st_output(out_local, cur_id, kFp32))});
      outputs.push_back(cur_id);
    }
  }
  g.steps = {loads, layers, stores};
  net.desc = description({1}, outputs, {g});
  net.outputs = uint32_t(outputs.size());
  for (uint32_t e = 0; e < C * slices * W; e++) append<float>(net.input, float(d(rng)) / 4.0f);
  return net;
}

// The record store's first entry (interp/group_store.h) as the firmware
// left it in its device memory: its record's words and, where the record
// stopped short of the group, the slices it holds (a row slice an iteration
// here); false where there is no whole entry (an image without the store).
bool stored_record(Card &card, uint32_t *words, uint32_t *slices_held, bool *stopped) {
  const uint64_t at = zv::chip::Chip::kDeviceMemBase + (GROUP_STORE_RING_START - DDR_ARM_BASE);
  group_entry_t e;
  const std::vector<uint8_t> head = card.read(at, sizeof e);
  std::memcpy(&e, head.data(), sizeof e);
  if (e.whole != 1 || e.group_index != 0) return false;
  *words = e.record_words;
  *stopped = e.resume_words != 0;
  if (*stopped) {
    // The state to go on from: its words, the batch slice, then the row slice.
    const uint64_t resume = at + sizeof e + 4ull * (e.key_words + CMD_CACHE_WORDS + e.record_words);
    const std::vector<uint8_t> state = card.read(resume, 12);
    std::memcpy(slices_held, &state[8], 4);
  }
  return true;
}

// The group of rows_net in each count of slices of `counts`, on a fresh card
// of each image, sent twice. A table per image, a row per count: the ARM
// instructions of the first run and of the run again, each over the row
// before's, the modelled time, and the record the store holds (its words,
// and the slices it holds where it stopped short of the group). Exit status
// 1 when a run fails or a run again or an image gives another output.
int run_rows(const std::vector<Image> &images, const std::vector<uint32_t> &counts) {
  std::vector<std::vector<Twice>> figures(images.size(), std::vector<Twice>(counts.size()));
  std::vector<std::string> rows;
  for (uint32_t n : counts) rows.push_back(std::to_string(n) + " slices");
  for (size_t i = 0; i < images.size(); i++) {
    zv::host::CardOptions options;
    options.elf = images[i].elf;
    options.trace = bench::bench_trace();
    std::printf("\n%s:\n\n| slices | ARM insns, first | ARM insns, again | first, over the row before | again, "
                "over the row before | modelled us | record words | record holds |\n"
                "|---:|---:|---:|---:|---:|---:|---:|---|\n",
                images[i].name.c_str());
    for (size_t k = 0; k < counts.size(); k++) {
      Card card(options);
      const RowsNet net = rows_net(counts[k]);
      card.write(kDescAt, net.desc.raw().data(), net.desc.raw().size());
      card.write(kCoeffAt, net.coeffs.data(), net.coeffs.size());
      card.write(kInAt, net.input.data(), net.input.size());
      RunMessage m;
      m.description_addr = kDescAt;
      m.description_words = uint32_t((net.desc.size_bytes() + 3) / 4);
      m.inputs = {IoInput{kInAt, 0, kFp32, {1, kRowsC, counts[k], kRowsW}, 0}};
      for (uint32_t o = 0; o < net.outputs; o++) m.outputs.push_back(IoOutput{kOutAt + o * kRowsOutStride, 0, 0});
      m.addr_boundary = kBoundary;
      m.neuron_base = kNeuronAt - kBoundary;
      m.coeff_base = kCoeffAt;
      const auto read_digest = [&](Card &c, std::vector<uint8_t> *out) {
        out->clear();
        for (uint32_t o = 0; o < net.outputs; o++) {
          const std::vector<uint8_t> bytes = c.read(kOutAt + o * kRowsOutStride, uint64_t(kRowsC) * counts[k] * kRowsW * 4);
          out->insert(out->end(), bytes.begin(), bytes.end());
        }
        return digest_of(*out);
      };
      Twice &t = figures[i][k];
      if (!run_twice(card, rows[k] + " on " + images[i].name, m, read_digest, &t)) return 1;
      uint32_t words = 0, held = 0;
      bool stopped = false;
      std::string record = "-";
      if (stored_record(card, &words, &held, &stopped)) record = stopped ? std::to_string(held) + " slices" : "all";
      std::string more[2];
      for (int run = 0; run < 2; run++)
        if (k > 0) more[run] = std::to_string(int64_t(t.insns[run]) - int64_t(figures[i][k - 1].insns[run]));
      std::printf("| %u | %llu | %llu | %s | %s | %.1f | %s | %s |\n", counts[k],
                  (unsigned long long)t.insns[0], (unsigned long long)t.insns[1], more[0].c_str(), more[1].c_str(),
                  t.us[0], record == "-" ? "-" : std::to_string(words).c_str(), record.c_str());
      std::fflush(stdout);
    }
  }
  if (images.size() > 1 && !compare_images(images, rows, figures)) return 1;
  return 0;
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
  if (flag(argc, argv, "v2", "false") != "false") return run_v2(images_of(argc, argv), only);
  if (flag(argc, argv, "turns", "false") != "false") return run_turns(images_of(argc, argv));
  if (const std::string cliff = flag(argc, argv, "cliff", ""); !cliff.empty()) {
    std::vector<uint32_t> counts;
    std::stringstream s(cliff);
    std::string item;
    while (std::getline(s, item, ',')) counts.push_back(uint32_t(std::atoi(item.c_str())));
    return run_rows(images_of(argc, argv), counts);
  }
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
