#include "api_fuzz.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cmd/gemm.h"
#include "cv/cv_convert.h"
#include "cv/cv_face_proposal.h"
#include "cv/cv_warp.h"
#include "layers/conv/fc.h"
#include "layers/data/pad.h"
#include "layers/detect/nms.h"
#include "layers/detect/psroipooling.h"
#include "layers/detect/roi_pooling.h"
#include "layers/detect/ssd_detect_out.h"
#include "layers/detect/yolov3_detect_out.h"
#include "layers/eltwise/batchnorm.h"
#include "layers/eltwise/binary.h"
#include "layers/eltwise/eltwise.h"
#include "layers/eltwise/eltwise_math.h"
#include "layers/eltwise/lrn.h"
#include "layers/eltwise/md_ops.h"
#include "layers/eltwise/misc_math.h"
#include "layers/eltwise/normalize.h"
#include "layers/eltwise/prelu.h"
#include "layers/eltwise/softmax.h"
#include "layers/eltwise/unary.h"
#include "layers/eltwise/unary_fix8b.h"
#include "layers/pool/pooling.h"
#include "layers/pool/pooling_fix8b.h"
#include "layers/pool/pooling_train.h"
#include "layers/pool/upsample.h"
#include "layers/seq/loss.h"
#include "layers/seq/word2vec.h"
#include "interp/fullnet.h"
#include "interp/layer_records.h"
#include "net_writer.h"
#include "runtime/api/dispatch.h"
#include "runtime/firmware_main.h"
#include "runtime/regs.h"

namespace zv::test::fuzz {
namespace {

// splitmix64: the same sequence for a seed everywhere.
struct Rng {
  uint64_t s;
  uint64_t next() {
    uint64_t z = (s += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
  }
  uint32_t below(uint32_t n) { return static_cast<uint32_t>(next() % n); }
  bool chance(uint32_t percent) { return below(100) < percent; }
};

// A 64-bit address: mostly inside the sandbox, else just past an edge of
// device memory or of the part messages may name, inside the ARM's own memories (the canaries among them),
// near the 40-bit limit, or anything.
uint64_t address(Rng &r) {
  switch (r.below(10)) {
    case 0: return GLOBAL_MEM_END_ADDR - 1 - r.below(4096);
    case 1: return (r.chance(50) ? GLOBAL_MEM_START_ADDR : FW_USER_MEM_START) - 1 - r.below(4096);
    case 2: {
      const uint64_t arm[] = {kCanaryItcm, kCanaryDtcm, DTCM_BASE, L2_SRAM_START_ADDR, DDR_ARM_BASE, 0};
      return arm[r.below(6)] + r.below(0x1000);
    }
    case 3: return (1ull << 40) - r.below(0x10000);
    case 4: return r.next();
    default: return kSandbox + (r.next() % kSandboxBytes & ~uint64_t{r.chance(80) ? 3u : 0u});
  }
}

// A 32-bit field: small counts, the edges of the signed and unsigned types, or
// anything.
uint32_t value(Rng &r) {
  static const uint32_t kEdges[] = {0,          1,          2,          3,          4,          7,
                                    64,         1000,       4096,       0xffff,     0x10000,    0x7fffffff,
                                    0x80000000, 0xffffffff, 0xfffffffe, 0x3f800000, 0xbf800000, 0x7fc00000};
  switch (r.below(4)) {
    case 0: return kEdges[r.below(sizeof kEdges / sizeof kEdges[0])];
    case 1: return r.chance(50) ? r.below(64) + 1 : static_cast<uint32_t>(-static_cast<int32_t>(r.below(64) + 1));
    case 2: {
      // Anything, but a count between 2^20 and 2^31 that a record could
      // legitimately carry would only ask the model for minutes of work: such
      // values become negative ones (the edges above stand for large counts).
      const uint32_t v = static_cast<uint32_t>(r.next());
      return v >= (1u << 20) && v < 0x80000000u ? v | 0x80000000u : v;
    }
    default: return r.below(8);
  }
}

// `words` words of fields: a 64-bit address at any word with some chance,
// 32-bit fields elsewhere. A record whose 32-bit fields happen to form an
// address inside device memory and that also holds a field above 2^20 (as
// an unsigned value) is drawn again: the firmware rightly accepts it, and it
// would only ask the model for gigabytes of work (the address tokens stay
// within a few MB).
std::vector<uint32_t> fields(Rng &r, size_t words) {
  for (;;) {
    std::vector<uint32_t> out;
    std::vector<bool> placed;  // the word starts an address token
    while (out.size() < words) {
      if (out.size() + 1 < words && r.chance(30)) {
        const uint64_t a = address(r);
        out.push_back(static_cast<uint32_t>(a));
        out.push_back(static_cast<uint32_t>(a >> 32));
        placed.push_back(true);
        placed.push_back(false);
      } else {
        out.push_back(value(r));
        placed.push_back(false);
      }
    }
    bool stray = false, big = false;
    for (size_t i = 0; i < out.size(); i++) {
      const uint64_t pair = i + 1 < out.size() ? (uint64_t{out[i + 1]} << 32 | out[i]) : 0;
      stray = stray || (!placed[i] && pair >= GLOBAL_MEM_START_ADDR && pair < GLOBAL_MEM_END_ADDR);
      big = big || out[i] > (1u << 20);
    }
    if (!(stray && big)) return out;
  }
}

bool reserved(uint32_t id) { return id == API_ID_QUIT || id == ZVKERNEL_API_ID; }

// ---- Near-valid records ----
//
// Most random records fail their first check. These are records a correct
// host could send (distinct word-aligned tensors inside the sandbox, small
// extents, plausible modes and scales) with one to three fields turned
// adversarial, so that the checks after the first are reached: misaligned
// addresses the core may read itself, addresses near the end of device memory
// or in the ARM's own memories, enum and mode fields one past what an engine
// takes, a count one above the count it is a part of, and denormal, NaN and
// infinite operands.

// A word-aligned sandbox address, 64 KB apart for each `slot`.
uint64_t tensor_address(Rng &r, uint32_t slot) {
  return kSandbox + (uint64_t{slot % 24} << 16) + (r.below(64) << 6);
}

// Small extents and counts (never 2, which after a small word would form an
// address in device memory), modes 0 and 3, scales.
uint32_t plausible(Rng &r) {
  static const uint32_t kSmall[] = {1, 1, 3, 4, 4, 8};
  switch (r.below(16)) {
    case 0: return 0;
    case 1: return 0x3f800000u;  // 1.0f
    case 2: return 0x3f000000u;  // 0.5f
    default: return kSmall[r.below(6)];
  }
}

// One adversarial field in place of word `at` (or of the address at `at`).
void mutate(Rng &r, std::vector<uint32_t> &w, size_t at, bool is_address) {
  if (is_address && at + 1 < w.size()) {
    const uint64_t a = uint64_t{w[at + 1]} << 32 | w[at];
    uint64_t b = a;
    switch (r.below(5)) {
      case 0:
      case 1: b = a + 1 + r.below(3); break;  // misaligned
      case 2: b = GLOBAL_MEM_END_ADDR - 16 * (1 + r.below(8)); break;
      case 3: {
        const uint64_t arm[] = {DTCM_BASE, DDR_ARM_BASE, L2_SRAM_START_ADDR, 0xfffffff0u, 0};
        b = arm[r.below(5)];
        break;
      }
      default: b = GLOBAL_MEM_END_ADDR + (uint64_t{r.below(16)} << 12); break;
    }
    w[at] = static_cast<uint32_t>(b);
    w[at + 1] = static_cast<uint32_t>(b >> 32);
    return;
  }
  static const uint32_t kOperands[] = {0x00000001u, 0x007fffffu, 0x80000001u, 0x7fc00000u,
                                       0xffc00000u, 0x7f800000u, 0xff800000u, 0x7f7fffffu};
  switch (r.below(6)) {
    case 0: w[at] = kOperands[r.below(8)]; break;
    case 1: w[at] = r.chance(50) ? 2 : 1 + r.below(8); break;  // a mode or enum one past
    case 2: w[at] = w[at] + 1; break;                           // one above its whole
    case 3: w[at] = static_cast<uint32_t>(-static_cast<int32_t>(r.below(4) + 1)); break;
    case 4: w[at] = 0x7fffffffu - r.below(2); break;
    default: w[at] = 64 + r.below(512); break;
  }
}

// A pair of words that forms an address messages may name below the sandbox,
// where a count the record also holds (an address token's low word, say)
// could rightly ask for gigabytes. No address token lies there, even after a
// mutation.
bool stray_low_address(const std::vector<uint32_t> &w) {
  for (size_t i = 0; i + 1 < w.size(); i++) {
    const uint64_t pair = uint64_t{w[i + 1]} << 32 | w[i];
    if (pair >= FW_USER_MEM_START && pair < kSandbox) return true;
  }
  return false;
}

// Field layouts of records whose later checks guard host data the core reads
// itself, addresses inside arrays, engine fields and index data: one letter a
// word, "A" an address (two words). The other letters draw a valid field:
// "i" an extent (1 to 4), "z" zero, "m" a mode or flag (0, 1 or 3), "f" a
// scale (1.0 or 0.5), "t" an element size (4 or 1), "x" an axis (0 to 3), "n"
// an item count (1 to 8), "d" a rank (1 or 2), "1" one. Records without a
// layout are guessed.
struct Layout {
  uint32_t id;
  const char *fields;
};
const Layout kLayouts[] = {
    {12, "AAAAAiii"},
    {59, "AAAAAAfffiiii"},
    {69, "AAAAAfiiii"},
    {71, "AAAAAfiiii"},
    {83, "AAAAiiii1iiiiizzzziizzzzzzzzzzzzzzzzzz"},
    {91, "AAAAAAAAAAAiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiimmmmmmmmmmnx"},
    {92, "AAAAAAAAAAAiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiimmmmmmmmmmnx"},
    {127, "AAAAAAfiiii"},
    {140, "AAAAAiii"},
    {181, "AAnAAAtiiiiiiiidz"},
    {508, "AAnAAnmmm"},
    {509, "AAAAAiiiiz"},
};

uint32_t drawn(Rng &r, char kind) {
  switch (kind) {
    case 'z': return 0;
    case 'm': return r.chance(50) ? 0 : r.chance(50) ? 1 : 3;
    case 'f': return r.chance(50) ? 0x3f800000u : 0x3f000000u;
    case 't': return r.chance(70) ? 4 : 1;
    case 'x': return r.below(4);
    case 'n': return 1 + r.below(8);
    case 'd': return 1 + r.below(2);
    case '1': return 1;
    default: return 1 + r.below(4);
  }
}

std::vector<uint32_t> near_valid_once(Rng &r, size_t words, std::vector<size_t> &addresses, const char *layout) {
  std::vector<uint32_t> w;
  addresses.clear();
  uint32_t slot = r.below(24);
  for (const char *k = layout; k && *k && w.size() < words; k++) {
    if (*k == 'A' && w.size() + 1 < words) {
      const uint64_t a = tensor_address(r, slot++);
      addresses.push_back(w.size());
      w.push_back(static_cast<uint32_t>(a));
      w.push_back(static_cast<uint32_t>(a >> 32));
    } else {
      w.push_back(drawn(r, *k));
    }
  }
  // Addresses lead the records that have them: a token further on would put
  // an address's low word (about 2^32) where a count could stand.
  const uint32_t most = static_cast<uint32_t>(words / 2 < 11 ? words / 2 : 11);
  const size_t lead = layout || most == 0 ? 0 : r.chance(30) ? most : r.below(most + 1);
  while (w.size() < words) {
    const bool address = w.size() + 1 < words && addresses.size() < lead;
    if (address) {
      const uint64_t a = tensor_address(r, slot++);
      addresses.push_back(w.size());
      w.push_back(static_cast<uint32_t>(a));
      w.push_back(static_cast<uint32_t>(a >> 32));
    } else {
      w.push_back(plausible(r));
    }
  }
  if (w.empty() || r.chance(10)) return w;  // now and then the record as it stands
  const uint32_t n = 1 + r.below(3);
  for (uint32_t k = 0; k < n; k++) {
    if (!addresses.empty() && r.chance(45))
      mutate(r, w, addresses[r.below(static_cast<uint32_t>(addresses.size()))], true);
    else
      mutate(r, w, r.below(static_cast<uint32_t>(w.size())), false);
  }
  return w;
}

std::vector<uint32_t> near_valid(Rng &r, uint32_t id, size_t words) {
  const char *layout = nullptr;
  for (const Layout &l : kLayouts) layout = l.id == id ? l.fields : layout;
  std::vector<size_t> addresses;
  for (int tries = 0; tries < 64; tries++) {
    std::vector<uint32_t> w = near_valid_once(r, words, addresses, layout);
    // With a layout, the addresses are where the record has them.
    if (layout || !stray_low_address(w)) return w;
  }
  return fields(r, words);
}

// The two records of variable length, with tensor entries: the network replay
// (API 110) and the compiled network run (API 111), near-valid, with entries
// whose addresses or extents are turned adversarial.
uint64_t entry_address(Rng &r, uint32_t slot) {
  uint64_t a = tensor_address(r, slot);
  if (r.chance(30)) {
    std::vector<uint32_t> w = {static_cast<uint32_t>(a), static_cast<uint32_t>(a >> 32)};
    mutate(r, w, 0, true);
    a = uint64_t{w[1]} << 32 | w[0];
  }
  return a;
}

std::vector<uint32_t> replay_record(Rng &r) {
  net::ReplayMessage m;
  uint32_t slot = r.below(24);
  for (auto *list : {&m.inputs, &m.outputs}) {
    const uint32_t n = r.below(3);
    for (uint32_t i = 0; i < n; i++) {
      const uint8_t modes[] = {0, 2, 1};
      net::BufferTensor t{entry_address(r, slot++), entry_address(r, slot++), r.chance(80) ? 1 + r.below(8) : 255,
                          1 + r.below(16), static_cast<uint16_t>(r.below(8)), modes[r.below(3)], modes[r.below(3)]};
      list->push_back(t);
    }
  }
  m.bd_buffer = tensor_address(r, slot++) & ~uint64_t{127};
  m.gdma_buffer = tensor_address(r, slot++) & ~uint64_t{127};
  if (r.chance(20)) m.groups.push_back({0, 0});
  return net::replay_payload(m);
}

std::vector<uint32_t> run_record(Rng &r) {
  net::RunMessage m;
  uint32_t slot = r.below(24);
  m.description_addr = tensor_address(r, slot++);
  m.description_words = 4 + r.below(16);
  m.has_4n_addr = r.chance(40);
  const uint32_t n = 1 + r.below(2);
  for (uint32_t i = 0; i < n; i++) {
    net::IoInput in;
    in.addr = entry_address(r, slot++);
    if (m.has_4n_addr) in.addr_4n = entry_address(r, slot++);
    in.dtype = r.below(4);
    in.shape = {1 + r.below(4), 1 + r.below(8)};
    if (r.chance(20)) in.shape[r.below(2)] = static_cast<uint32_t>(r.next()) | 0x80000000u;
    in.elem_num = in.shape[0] * in.shape[1];
    m.inputs.push_back(in);
  }
  m.outputs.push_back(net::IoOutput{entry_address(r, slot++), 0, 0});
  m.scratch_addr = tensor_address(r, slot++);
  return net::run_payload(m);
}

// ---- Network tensors at the end of device memory ----
//
// Compiled-network runs (API 111) of one global layer, whose descriptions lie
// in an area no message names: an 8-bit input converted to floats (a copy
// four times its bytes), floats converted to 8 bits (written 4N), and a float
// constant binary. The input, its 4N copy, the output, its work copy and the
// shape records lie flush against the end of device memory, a few bytes
// before or past the bytes they need, or in the sandbox; shapes are small, or
// counts at the edges of 32 bits, or extents whose product wraps 64 bits.
// A run whose counts are large always has an operand too close to the end to
// hold them, so that no accepted run asks for gigabytes of work.

constexpr uint64_t kNetArea = kKnownGood + (1u << 20);
constexpr uint32_t kNetStride = 0x1000;
enum EndNet : uint32_t { kInt8ToFloat, kFloatToInt8, kConstBinary, kEndNets };

net::Words end_net(uint32_t which) {
  using namespace net;
  const Words refs = Words().append(net_io_ref(1)).append(net_io_ref(2));
  switch (which) {
    case kInt8ToFloat:
      return description({1}, {2}, {global_group({1}, {}, layer(DYNAMIC_LAYER_DTYPE_CONVERT, 2,
                                                                  record<dtype_convert_param_t>([](auto &r) {
                                                                    r.from_type = 2; r.to_type = 0;
                                                                  }), refs))});
    case kFloatToInt8:
      return description({1}, {2}, {global_group({1}, {}, layer(DYNAMIC_LAYER_DTYPE_CONVERT, 0,
                                                                  record<dtype_convert_param_t>([](auto &r) {
                                                                    r.from_type = 0; r.to_type = 2;
                                                                  }), refs))});
    default:
      return description({1}, {2}, {global_group({1}, {}, layer(DYNAMIC_LAYER_CONST_BINARY, 0,
                                                                  record<const_binary_param_t>([](auto &r) {
                                                                    r.const_value = 0x3f800000u; r.op = 0;
                                                                  }), refs))});
  }
}

void write_end_nets(host::Card &card) {
  for (uint32_t k = 0; k < kEndNets; k++) {
    const net::Words d = end_net(k);
    card.write(kNetArea + k * kNetStride, d.raw().data(), d.raw().size());
  }
}

// `bytes` from an address flush against the end, a few bytes before or past
// it; or a sandbox address.
uint64_t near_end(Rng &r, uint64_t bytes) {
  if (r.chance(20) || bytes > GLOBAL_MEM_SIZE) return tensor_address(r, r.below(24));
  const int64_t delta = r.chance(40) ? 0 : static_cast<int64_t>(r.below(33)) - 16;
  return GLOBAL_MEM_END_ADDR - bytes + static_cast<uint64_t>(delta);
}

Message run_near_end(Rng &r) {
  const uint32_t which = r.below(kEndNets);
  const net::Words d = end_net(which);
  net::RunMessage m;
  m.description_addr = kNetArea + which * kNetStride;
  m.description_words = static_cast<uint32_t>((d.size_bytes() + 3) / 4);
  net::IoInput in;
  in.dtype = which == kInt8ToFloat ? 2 : 0;
  bool large = false;
  switch (r.below(6)) {
    case 0: in.shape = {r.chance(50) ? 0x7ffffffcu : 0x7fffffffu, 7}; large = true; break;
    case 1: in.shape = {r.chance(50) ? 1u : 4u, 0x10000, 0x10000, 0x10000, 0x10000}; large = true; break;
    case 2: in.shape = {1 + r.below(8), 0x10000000u >> r.below(8)}; large = true; break;
    default: in.shape = {1 + r.below(8), 1 + r.below(8), 1 + r.below(4)}; break;
  }
  uint64_t count = 1;
  for (uint32_t e : in.shape) count = count > (1ull << 40) ? count : count * e;
  const uint32_t n4 = (in.shape[0] + 3) / 4 * 4;
  const uint64_t per_item = in.shape[0] == 0 ? 0 : count / in.shape[0];
  const uint64_t in_bytes = in.dtype == 2 ? n4 * per_item : 4 * count;
  const uint64_t out_bytes = which == kInt8ToFloat ? 4 * count : which == kFloatToInt8 ? n4 * per_item : 4 * count;
  in.elem_num = r.chance(70) ? 0 : r.chance(50) ? static_cast<uint32_t>(count + r.below(3)) : 0xffffffffu;
  in.addr = near_end(r, in.dtype == 2 ? count : in_bytes);
  if (r.chance(25) && in.dtype == 2) {
    m.has_4n_addr = true;
    in.addr_4n = large ? tensor_address(r, r.below(24)) : near_end(r, in_bytes);
  }
  m.inputs.push_back(in);
  net::IoOutput out{large ? tensor_address(r, r.below(24)) : near_end(r, out_bytes), 0, 0};
  if (which == kFloatToInt8 && r.chance(40)) {
    out.transform = 1 + r.below(2);
    out.work_addr = large ? tensor_address(r, r.below(24)) : near_end(r, out_bytes);
  }
  m.outputs.push_back(out);
  m.return_shape = r.chance(50);
  m.shape_addr = near_end(r, 40);
  m.scratch_addr = tensor_address(r, r.below(24));
  return Message{111, net::run_payload(m)};
}

// ---- Global layers' operands at the end of device memory ----
//
// Compiled networks of one global layer (written once, in the area no message
// names) whose inputs lie in the sandbox and whose outputs, coefficients,
// record scratch and message scratch the run message places: one or two of
// them flush against the end of device memory, a few bytes before or past
// it, at it, far past it, or at 2^40 plus the device canary's address (where
// an address cut to the engines' 40 bits would land); the others in the
// sandbox. A coefficient is placed by the coefficient base, the record's
// scratch by the neuron base (the descriptions name no other neuron tensor).

constexpr uint64_t kGlobalNets = kNetArea + 0x8000;
constexpr uint64_t kDeviceCanary = kKnownGood + 0x40000;
constexpr uint32_t kDeviceCanaryBytes = 0x1000;

enum OperandKind : uint32_t { kOutput, kCoeffOperand, kScratchOperand, kMessageScratch };

struct GlobalOperand {
  OperandKind kind;
  uint32_t index;  // output index, or the offset's slot
  uint64_t bytes;  // the most the layer touches
};

struct GlobalNet {
  net::Words desc;
  std::vector<net::IoInput> inputs;  // shapes and types (addresses drawn)
  uint32_t outputs;
  std::vector<GlobalOperand> operands;
};

// Coefficient and scratch offsets of the descriptions, slot by slot.
constexpr uint64_t kCoeffOffsets[4] = {0, 0x10000, 0x20000, 0x30000};
constexpr uint64_t kScratchOffsets[2] = {0, 0x100000};

std::vector<GlobalNet> global_nets() {
  using namespace net;
  const Words in1 = net_io_ref(1), in2 = net_io_ref(2), out1 = net_io_ref(10), out2 = net_io_ref(11);
  auto io = [](std::vector<std::pair<uint32_t, std::vector<uint32_t>>> shapes) {
    std::vector<IoInput> v;
    for (auto &s : shapes) v.push_back(IoInput{0, 0, s.first, s.second, 0});
    return v;
  };
  auto one = [](uint32_t type, uint32_t data_size, const Record &rec, const Words &refs, uint32_t inputs,
                uint32_t outputs) {
    std::vector<uint32_t> ins, outs;
    for (uint32_t i = 0; i < inputs; i++) ins.push_back(1 + i);
    for (uint32_t o = 0; o < outputs; o++) outs.push_back(10 + o);
    return description(ins, outs, {global_group(ins, {}, layer(type, data_size, rec, refs))});
  };
  std::vector<GlobalNet> nets;
  {
    sort_per_dim_param_t r = {};
    r.sort_dim = 1, r.buffer_offset = kScratchOffsets[0];
    nets.push_back({one(DYNAMIC_LAYER_SORT_PER_DIM, 0, record_of(r), Words().append(in1).append(out1).append(out2), 1, 2),
                    io({{0, {4, 64}}}), 2, {{kOutput, 0, 1024}, {kOutput, 1, 1024}, {kScratchOperand, 0, 2048}}});
  }
  {
    topk_param_t r = {};
    r.k = 8, r.axis = 1, r.topk_flag = 1, r.buffer_offset = kScratchOffsets[0];
    nets.push_back({one(DYNAMIC_LAYER_TOPK, 0, record_of(r), Words().append(in1).append(out1).append(out2), 1, 2),
                    io({{0, {4, 64}}}), 2, {{kOutput, 0, 128}, {kOutput, 1, 128}, {kScratchOperand, 0, 1024}}});
  }
  {
    where_param_t r = {};
    r.index_dims = 2, r.buffer_offset = kScratchOffsets[0];
    nets.push_back({one(DYNAMIC_LAYER_WHERE, 0, record_of(r), Words().append(in1).append(out1), 1, 1),
                    io({{0, {16, 16}}}), 1, {{kOutput, 0, 2048}, {kScratchOperand, 0, 1536}}});
  }
  {
    masked_select_param_t r = {};
    r.ms_arg0 = 4, r.ms_arg2 = 4, r.buffer_offset = kScratchOffsets[0], r.buffer_offset1 = kScratchOffsets[1];
    nets.push_back({one(DYNAMIC_LAYER_MASKED_SELECT, 0, record_of(r), Words().append(in1).append(in2).append(out1), 2, 1),
                    io({{0, {16, 16}}, {0, {1, 16}}}), 1,
                    {{kOutput, 0, 1024}, {kScratchOperand, 0, 1024}, {kScratchOperand, 1, 1024}}});
  }
  {
    index_select_param_t r = {};
    r.axis = 1, r.buffer_offset = kScratchOffsets[0], r.index_is_coeff = 1, r.index_num = 4;
    nets.push_back({one(DYNAMIC_LAYER_INDEX_SELECT, 0, record_of(r),
                        Words().append(in1).append(coeff_ref(kCoeffOffsets[0])).append(out1), 1, 1),
                    io({{0, {4, 8, 16}}}), 1,
                    {{kOutput, 0, 1024}, {kCoeffOperand, 0, 16}, {kScratchOperand, 0, 4096}, {kMessageScratch, 0, 16}}});
  }
  {
    batch_matmul_param_t r = {};
    r.b.is_coeff = 1, r.b.dims = 3, r.b.shape[0] = 2, r.b.shape[1] = 8, r.b.shape[2] = 16;
    nets.push_back({one(DYNAMIC_LAYER_BATCH_MATMUL, 0, record_of(r),
                        Words().append(in1).append(coeff_ref(kCoeffOffsets[0])).append(out1), 1, 1),
                    io({{0, {2, 4, 8}}}), 1, {{kOutput, 0, 512}, {kCoeffOperand, 0, 1024}}});
  }
  {
    lstm_param_t r = {};
    r.lstm_dim0 = 2, r.lstm_dim1 = 3, r.lstm_arg = 8, r.lstm_dim2 = 8;
    Words refs = Words().append(in1);
    for (uint64_t off : kCoeffOffsets) refs.append(coeff_ref(off));
    nets.push_back({one(DYNAMIC_LAYER_LSTM, 0, record_of(r), refs.append(out1), 1, 1), io({{0, {3, 2, 8}}}), 1,
                    {{kOutput, 0, 192},
                     {kCoeffOperand, 0, 24},
                     {kCoeffOperand, 1, 1024},
                     {kCoeffOperand, 2, 128},
                     {kCoeffOperand, 3, 1024}}});
  }
  {
    space_batch_param_t r = {};
    r.block_shape[0] = r.block_shape[1] = 2, r.pads[0] = r.pads[1] = r.pads[2] = r.pads[3] = 1;
    r.scratch = kScratchOffsets[0];
    nets.push_back({one(DYNAMIC_LAYER_SPACE2BATCH, 0, record_of(r), Words().append(in1).append(out1), 1, 1),
                    io({{0, {1, 4, 6, 6}}}), 1, {{kOutput, 0, 1024}, {kScratchOperand, 0, 1024}}});
  }
  {
    reduce_full_param_t r = {};
    r.keep_dims = 1, r.axis_num = 1, r.method = 1, r.axis_list[0] = 2, r.buffer_offset = kScratchOffsets[0];
    nets.push_back({one(DYNAMIC_LAYER_REDUCE_FULL, 0, record_of(r), Words().append(in1).append(out1), 1, 1),
                    io({{0, {4, 8, 16}}}), 1, {{kOutput, 0, 2048}, {kScratchOperand, 0, 4096}}});
  }
  {
    transpose_param_t r = {};
    r.order[0] = 3, r.order[1] = 1, r.order[2] = 0, r.order[3] = 2, r.scratch = kScratchOffsets[0];
    nets.push_back({one(DYNAMIC_LAYER_TRANSPOSE, 0, record_of(r), Words().append(in1).append(out1), 1, 1),
                    io({{0, {2, 3, 4, 8}}}), 1, {{kOutput, 0, 768}, {kScratchOperand, 0, 768}}});
  }
  {
    roi_pooling_param_t r = {};
    r.pooled_h = r.pooled_w = 2, r.spatial_scale = 1.0f;
    nets.push_back({one(DYNAMIC_LAYER_ROIPOOLING, 0, record_of(r), Words().append(in1).append(in2).append(out1), 2, 1),
                    io({{0, {1, 16, 8, 8}}, {0, {4, 5}}}), 1, {{kOutput, 0, 1024}, {kMessageScratch, 0, 80}}});
  }
  {
    arg_param_t r = {};
    r.axis = 2;
    nets.push_back({one(DYNAMIC_LAYER_ARG, 0, record_of(r), Words().append(in1).append(out1), 1, 1),
                    io({{0, {4, 8, 16}}}), 1, {{kOutput, 0, 128}}});
  }
  return nets;
}

void write_global_nets(host::Card &card) {
  const std::vector<GlobalNet> nets = global_nets();
  for (size_t k = 0; k < nets.size(); k++)
    card.write(kGlobalNets + k * kNetStride, nets[k].desc.raw().data(), nets[k].desc.raw().size());
}

// An address for `bytes` of an operand: flush against the end of device
// memory, a few bytes before or past it, at it or far past it, at 2^40 plus
// the device canary, or anywhere in 64 bits.
uint64_t hostile_place(Rng &r, uint64_t bytes) {
  switch (r.below(8)) {
    case 0: case 1: return GLOBAL_MEM_END_ADDR - bytes;
    case 2: case 3: return GLOBAL_MEM_END_ADDR - bytes + static_cast<uint64_t>(static_cast<int64_t>(r.below(33)) - 16);
    case 4: return GLOBAL_MEM_END_ADDR + 4 * r.below(1024);
    case 5: return (1ull << 40) + kDeviceCanary;
    case 6: return (1ull << 40) + kDeviceCanary - bytes / 2;
    default: return r.chance(50) ? r.next() : GLOBAL_MEM_END_ADDR - bytes - 4 * r.below(64);
  }
}

Message global_operands(Rng &r) {
  static const std::vector<GlobalNet> nets = global_nets();
  const uint32_t which = r.below(static_cast<uint32_t>(nets.size()));
  const GlobalNet &g = nets[which];
  net::RunMessage m;
  m.description_addr = kGlobalNets + which * kNetStride;
  m.description_words = static_cast<uint32_t>((g.desc.size_bytes() + 3) / 4);
  uint32_t slot = r.below(24);
  for (net::IoInput in : g.inputs) {
    in.addr = tensor_address(r, slot++);
    m.inputs.push_back(in);
  }
  for (uint32_t o = 0; o < g.outputs; o++) m.outputs.push_back(net::IoOutput{tensor_address(r, slot++), 0, 0});
  m.coeff_base = tensor_address(r, slot++);
  m.neuron_base = tensor_address(r, slot++);
  m.scratch_addr = tensor_address(r, slot++);
  m.addr_boundary = 0x1000000;
  m.return_shape = r.chance(50);
  m.shape_addr = tensor_address(r, slot++);
  // One operand placed, sometimes a second.
  const uint32_t placed = r.chance(25) ? 2 : 1;
  for (uint32_t k = 0; k < placed; k++) {
    const GlobalOperand &op = g.operands[r.below(static_cast<uint32_t>(g.operands.size()))];
    const uint64_t at = hostile_place(r, op.bytes);
    switch (op.kind) {
      case kOutput: m.outputs[op.index].addr = at; break;
      case kCoeffOperand: m.coeff_base = at - kCoeffOffsets[op.index]; break;
      case kScratchOperand: m.neuron_base = at - kScratchOffsets[op.index]; break;
      case kMessageScratch: m.scratch_addr = at; break;
    }
  }
  return Message{111, net::run_payload(m)};
}

// ---- Windows and sizes past their operands ----
//
// Records whose part sizes, windows and pads are drawn apart from the extents
// of the operand they fall in, so that they now fit and now pass it. The
// operand they would read past lies flush against the end of device memory,
// where such a read stops the card; the others lie in the sandbox.

std::vector<uint32_t> extents(Rng &r) { return {1 + r.below(4), 1 + r.below(4), 1 + r.below(4), 1 + r.below(4)}; }
uint64_t product(const std::vector<uint32_t> &d) { return uint64_t{d[0]} * d[1] * d[2] * d[3]; }
uint64_t flush(uint64_t bytes) { return GLOBAL_MEM_END_ADDR - bytes; }

struct Words {
  std::vector<uint32_t> w;
  Words &addr(uint64_t a) {
    w.push_back(static_cast<uint32_t>(a));
    w.push_back(static_cast<uint32_t>(a >> 32));
    return *this;
  }
  Words &u(const std::vector<uint32_t> &v) {
    w.insert(w.end(), v.begin(), v.end());
    return *this;
  }
};

// A slice (115 floats, 143 bytes) of an input at the end into 1 to 3 parts.
Message window_slice(Rng &r, uint32_t id) {
  const std::vector<uint32_t> d = extents(r);
  const uint32_t axis = r.below(4), k = 1 + r.below(3);
  Words w;
  w.addr(flush(product(d) * (id == 115 ? 4 : 1))).u({k});
  uint32_t slot = r.below(24);
  for (uint32_t i = 0; i < k; i++) w.addr(tensor_address(r, slot++));
  w.u(d).u({axis});
  for (uint32_t i = 0; i < k; i++) w.u({1 + r.below(d[axis])});
  return Message{id, w.w};
}

// A pad (144 floats, 145 bytes) in any mode, its output at the end.
Message window_pad(Rng &r, uint32_t id) {
  const std::vector<uint32_t> d = extents(r);
  std::vector<uint32_t> pads(8), out = d;
  for (int a = 0; a < 4; a++)
    for (int s = 0; s < 2; s++) out[a] += pads[2 * a + s] = r.chance(50) ? 0 : r.below(5);
  const uint32_t mode = r.below(4);
  uint32_t slot = r.below(24);
  const uint64_t in = tensor_address(r, slot++);
  if (id == 144) return Message{id, Words{}.addr(in).addr(flush(product(out) * 4)).u(d).u(pads).u({0, mode}).w};
  const uint32_t in_4n = r.chance(30), out_4n = r.chance(30);
  const uint64_t out_items = out_4n ? (out[0] + 3) / 4 * 4 : out[0];
  const uint64_t out_bytes = out_items * out[1] * out[2] * out[3];
  return Message{id, Words{}
                         .addr(in)
                         .addr(flush(out_bytes))
                         .u({in_4n})
                         .addr(tensor_address(r, slot++))
                         .u({out_4n})
                         .addr(tensor_address(r, slot++))
                         .u(d)
                         .u(pads)
                         .u({r.below(256), mode})
                         .w};
}

// A crop of any window of an input at the end.
Message window_crop(Rng &r) {
  const std::vector<uint32_t> in = extents(r), out = extents(r);
  const std::vector<uint32_t> offset = {r.below(3), r.below(3), r.below(3), r.below(3)};
  return Message{94, Words{}.addr(flush(product(in) * 4)).addr(tensor_address(r, r.below(24))).u(offset).u(out).u(in).w};
}

// A concat (91 floats, 92 4N bytes) of 1 to 3 inputs of any extents, the
// first at the end.
Message window_concat(Rng &r, uint32_t id) {
  const uint32_t n = 1 + r.below(3), axis = r.below(4);
  const std::vector<uint32_t> out = extents(r);
  std::vector<std::vector<uint32_t>> shapes;
  for (uint32_t i = 0; i < n; i++) shapes.push_back(r.chance(50) ? out : extents(r));
  auto bytes = [&](const std::vector<uint32_t> &d) {
    return (id == 92 ? (d[0] + 3) / 4 * 4 : d[0]) * uint64_t{d[1]} * d[2] * d[3] * (id == 92 ? 1 : 4);
  };
  Words w;
  uint32_t slot = r.below(24);
  for (uint32_t i = 0; i < 10; i++) w.addr(i == 0 ? flush(bytes(shapes[0])) : i < n ? tensor_address(r, slot++) : 0);
  w.addr(tensor_address(r, slot++));
  for (uint32_t i = 0; i < 10; i++) w.u(i < n ? shapes[i] : std::vector<uint32_t>{0, 0, 0, 0});
  w.u(out);
  for (uint32_t i = 0; i < 10; i++) w.u({r.chance(15) ? 1u : 0u});
  return Message{id, w.u({n, axis}).w};
}

// A copy of an image of any size into one at the end, with or without the
// fill.
Message window_copy_to(Rng &r) {
  const uint32_t channels = 1 + r.below(3), type = r.chance(50) ? 1 : 0, packed = r.chance(30);
  const uint32_t sw = 1 + r.below(4), sh = 1 + r.below(4), dw = 1 + r.below(4), dh = 1 + r.below(4);
  const uint32_t row = packed ? 3 * dw : dw, stride = row + r.below(2);
  const uint64_t image = (packed ? 1 : channels) * uint64_t{stride} * dh * (type == 1 ? 1 : 4);
  const uint64_t base = flush(image);
  const uint64_t dst = base + (r.chance(70) ? 0 : (type == 1 ? 1 : 4) * uint64_t{r.below(stride * dh)});
  return Message{507, Words{}
                          .addr(tensor_address(r, r.below(24)))
                          .addr(dst)
                          .addr(base)
                          .u({channels, (packed ? 3 * sw : sw) + r.below(2), sw, sh, stride, dw, dh, type})
                          .u({r.below(3), packed, 7, 8, 9, r.below(2)})
                          .w};
}

// The power-test kernel's words, small: extents, kernel, pads, strides and
// options from 0 to 4, the batch at least 1.
Message heatprobe_small(Rng &r) {
  Message m;
  m.id = ZVKERNEL_API_ID;
  m.payload.resize(38);
  for (uint32_t &v : m.payload) v = r.chance(70) ? r.below(3) : r.below(5);
  m.payload[8] = 1 + r.below(4);
  return m;
}

// ---- Huge and non-finite float parameters ----
//
// Near-valid records of the layers with float parameters, one or more of
// those parameters replaced by a float no integer type holds or that no
// arithmetic keeps finite: infinities, NaNs, +-3e38, +-1e38, 2^31, -2^31 and
// just below it, denormals. A layer that converts such a value to an integer
// unchecked, or sizes work by it, shows here (the sanitizer build stops on the
// conversion).

struct FloatField {
  size_t offset, count;  // bytes into the record, floats
};
struct FloatLayer {
  uint32_t id;
  uint32_t addresses;  // the device addresses the record leads with
  std::vector<FloatField> fields;
};
#define FUZZ_FLOATS(T, member) \
  FloatField { offsetof(T, member), sizeof(static_cast<T *>(nullptr)->member) / 4 }

const std::vector<FloatLayer> &float_layers() {
  static const std::vector<FloatLayer> all = {
      {3, 3, {FUZZ_FLOATS(zv_api_nodechip_md_scalar_t, A_const), FUZZ_FLOATS(zv_api_nodechip_md_scalar_t, B_const)}},
      {5, 4, {FUZZ_FLOATS(zv_api_md_linear_t, B_const), FUZZ_FLOATS(zv_api_md_linear_t, C_const)}},
      {6, 6, {FUZZ_FLOATS(zv_api_nodechip_md_cmp_t, A_const), FUZZ_FLOATS(zv_api_nodechip_md_cmp_t, B_const),
        FUZZ_FLOATS(zv_api_nodechip_md_cmp_t, C_const), FUZZ_FLOATS(zv_api_nodechip_md_cmp_t, D_const)}},
      {10, 4, {FUZZ_FLOATS(zv_api_dropout_forward_t, dropout_ratio)}},
      {13, 2, {FUZZ_FLOATS(zv_api_log_forward_t, scale), FUZZ_FLOATS(zv_api_log_forward_t, shift),
        FUZZ_FLOATS(zv_api_log_forward_t, base)}},
      {17, 7, {FUZZ_FLOATS(zv_api_contrastive_loss_forward_t, margin)}},
      {22, 3, {FUZZ_FLOATS(zv_api_prelu_forward_t, shared_slope)}},
      {26, 2, {FUZZ_FLOATS(zv_api_threshold_forward_t, threshold)}},
      {27, 2, {FUZZ_FLOATS(zv_api_exp_forward_t, base), FUZZ_FLOATS(zv_api_exp_forward_t, scale),
        FUZZ_FLOATS(zv_api_exp_forward_t, shift)}},
      {29, 2, {FUZZ_FLOATS(zv_api_power_forward_t, power), FUZZ_FLOATS(zv_api_power_forward_t, scale),
        FUZZ_FLOATS(zv_api_power_forward_t, shift)}},
      {36, 10, {FUZZ_FLOATS(zv_api_eltwise_forward_t, coeff), FUZZ_FLOATS(zv_api_eltwise_forward_t, mask_value)}},
      {40, 2, {FUZZ_FLOATS(zv_api_elu_forward_t, alpha), FUZZ_FLOATS(zv_api_elu_forward_t, multiplier)}},
      {47, 4, {FUZZ_FLOATS(zv_api_roi_pooling_forward_t, spatial_scale)}},
      {48, 3, {FUZZ_FLOATS(zv_api_normalize_forward_t, eps), FUZZ_FLOATS(zv_api_normalize_forward_t, shared_scale)}},
      {52, 2, {FUZZ_FLOATS(zv_api_pooling_forward_parallel_t, lmem_scale)}},
      {56, 2, {FUZZ_FLOATS(zv_api_lrn_forward_parallel_t, alpha), FUZZ_FLOATS(zv_api_lrn_forward_parallel_t, beta),
        FUZZ_FLOATS(zv_api_lrn_forward_parallel_t, k)}},
      {58, 3, {FUZZ_FLOATS(zv_api_batchnorm_forward_inference_parallel_t, stats_scale),
        FUZZ_FLOATS(zv_api_batchnorm_forward_inference_parallel_t, eps)}},
      {59, 6, {FUZZ_FLOATS(zv_api_batchnorm_forward_train_parallel_t, eps),
        FUZZ_FLOATS(zv_api_batchnorm_forward_train_parallel_t, moving_average_fraction),
        FUZZ_FLOATS(zv_api_batchnorm_forward_train_parallel_t, norm_count)}},
      {65, 2, {FUZZ_FLOATS(zv_api_relu_forward_parallel_t, negative_slope),
        FUZZ_FLOATS(zv_api_relu_forward_parallel_t, relu_upper_limit)}},
      {67, 2, {FUZZ_FLOATS(zv_api_softmax_forward_parallel_t, input_scale)}},
      {69, 5, {FUZZ_FLOATS(zv_api_softmax_loss_forward_parallel_t, normalizer)}},
      {71, 5, {FUZZ_FLOATS(zv_api_softmax_loss_bidirection_parallel_t, normalizer)}},
      {73, 2, {FUZZ_FLOATS(zv_api_upsample_forward_parallel_t, lmem_scale)}},
      {88, 2, {FUZZ_FLOATS(zv_api_pooling_fix8b_forward_parallel_t, lmem_scale)}},
      {95, 3, {FUZZ_FLOATS(zv_api_pooling_train_forward_parallel_t, lmem_scale)}},
      {105, 0, {FUZZ_FLOATS(zv_api_gemm_t, alpha), FUZZ_FLOATS(zv_api_gemm_t, beta)}},
      {122, 2, {FUZZ_FLOATS(zv_api_pooling_train_index_forward_parallel_t, lmem_scale)}},
      {123, 3, {FUZZ_FLOATS(zv_api_nodechip_1d_scalar_t, A_const), FUZZ_FLOATS(zv_api_nodechip_1d_scalar_t, B_const)}},
      {126, 3, {FUZZ_FLOATS(zv_api_cv_gen_proposal_t, scale), FUZZ_FLOATS(zv_api_cv_gen_proposal_t, divisor),
        FUZZ_FLOATS(zv_api_cv_gen_proposal_t, score_threshold)}},
      {127, 6, {FUZZ_FLOATS(zv_api_word2vec_t, alpha)}},
      {128, 3, {FUZZ_FLOATS(zv_api_sum_x2n_t, scale)}},
      {131, 1, {FUZZ_FLOATS(zv_api_cv_nms_t, nms_threshold)}},
      {141, 3, {FUZZ_FLOATS(zv_api_normalize_fix8b_forward_t, eps),
        FUZZ_FLOATS(zv_api_normalize_fix8b_forward_t, shared_scale)}},
      {144, 2, {FUZZ_FLOATS(zv_api_pad_t, value)}},
      {148, 4, {FUZZ_FLOATS(zv_api_binary_t, A_const_value), FUZZ_FLOATS(zv_api_binary_t, B_const_value)}},
      {155, 4, {FUZZ_FLOATS(zv_api_psroipooling_forward_t, spatial_scale)}},
      {172, 2, {FUZZ_FLOATS(zv_api_sigmoid_forward_parallel_fix8b_t, input_scale),
        FUZZ_FLOATS(zv_api_sigmoid_forward_parallel_fix8b_t, output_scale)}},
      {173, 2, {FUZZ_FLOATS(zv_api_tanh_forward_parallel_fix8b_t, input_scale),
        FUZZ_FLOATS(zv_api_tanh_forward_parallel_fix8b_t, output_scale)}},
      {175, 2, {FUZZ_FLOATS(zv_api_active_forward_fix8b_t, input_scale),
        FUZZ_FLOATS(zv_api_active_forward_fix8b_t, output_scale)}},
      {176, 4, {FUZZ_FLOATS(zv_api_ssd_detect_out_t, nms_threshold), FUZZ_FLOATS(zv_api_ssd_detect_out_t, confidence_threshold),
        FUZZ_FLOATS(zv_api_ssd_detect_out_t, eta)}},
      {178, 2, {FUZZ_FLOATS(zv_api_yolov3_detect_out_t, nms_threshold),
        FUZZ_FLOATS(zv_api_yolov3_detect_out_t, confidence_threshold), FUZZ_FLOATS(zv_api_yolov3_detect_out_t, biases),
        FUZZ_FLOATS(zv_api_yolov3_detect_out_t, strides), FUZZ_FLOATS(zv_api_yolov3_detect_out_t, mask)}},
      {500, 1, {FUZZ_FLOATS(zv_api_cv_convert_to_t, alpha0), FUZZ_FLOATS(zv_api_cv_convert_to_t, beta0),
        FUZZ_FLOATS(zv_api_cv_convert_to_t, alpha1), FUZZ_FLOATS(zv_api_cv_convert_to_t, beta1),
        FUZZ_FLOATS(zv_api_cv_convert_to_t, alpha2), FUZZ_FLOATS(zv_api_cv_convert_to_t, beta2)}},
      {501, 0, {FUZZ_FLOATS(zv_api_cv_gen_proposal_and_nms_t, nms_threshold),
        FUZZ_FLOATS(zv_api_cv_gen_proposal_and_nms_t, threshold)}},
      {510, 2, {FUZZ_FLOATS(zv_api_cv_warp_bilinear_t, matrix)}},
      {511, 1, {FUZZ_FLOATS(zv_api_cv_soft_nms_t, sigma)}},
      {900, 5, {FUZZ_FLOATS(zv_api_fc_forward_parallel_t, shared_slope)}},
  };
  return all;
}
#undef FUZZ_FLOATS

uint32_t huge_float(Rng &r) {
  static const uint32_t kHuge[] = {
      0x7f800000u, 0xff800000u,  // +-inf
      0x7fc00000u, 0xffc00000u,  // NaN
      0x7f61b1e6u, 0xff61b1e6u,  // +-3e38
      0x7e967699u, 0xfe967699u,  // +-1e38
      0x4f000000u, 0xcf000000u,  // 2^31, -2^31
      0xcf000001u,               // -2^31 - 256
      0x00000001u, 0x807fffffu,  // denormals
  };
  return kHuge[r.below(sizeof kHuge / sizeof kHuge[0])];
}

// The record: its leading addresses distinct tensors in the sandbox, small
// extents and modes after them, the float fields 1.0 or 0.5; then one float
// field (and each other one now and then) huge or non-finite, and now and
// then one more adversarial field, so that most records reach their layer.
Message float_parameters(Rng &r) {
  const std::vector<FloatLayer> &layers = float_layers();
  const FloatLayer &l = layers[r.below(static_cast<uint32_t>(layers.size()))];
  size_t words = 0;
  for (size_t i = 0; i < zv_api_table_size; i++)
    words = zv_api_table[i].id == l.id ? zv_api_table[i].record_bytes / 4 : words;
  std::vector<uint32_t> w;
  uint32_t slot = r.below(24);
  for (uint32_t k = 0; k < l.addresses && w.size() + 1 < words; k++) {
    const uint64_t a = tensor_address(r, slot++);
    w.push_back(static_cast<uint32_t>(a));
    w.push_back(static_cast<uint32_t>(a >> 32));
  }
  while (w.size() < words) w.push_back(r.chance(80) ? drawn(r, 'i') : drawn(r, 'm'));
  std::vector<size_t> slots;
  for (const FloatField &f : l.fields)
    for (size_t k = 0; k < f.count; k++)
      if (f.offset / 4 + k < w.size()) slots.push_back(f.offset / 4 + k);
  for (size_t at : slots) w[at] = drawn(r, 'f');
  const size_t first = r.below(static_cast<uint32_t>(slots.size()));
  for (size_t i = 0; i < slots.size(); i++)
    if (i == first || r.chance(25)) w[slots[i]] = huge_float(r);
  if (r.chance(20)) mutate(r, w, r.below(static_cast<uint32_t>(w.size())), false);
  return Message{l.id, w};
}

Message extra(Rng &r) {
  switch (r.below(10)) {
    case 0: return window_slice(r, 115);
    case 1: return window_slice(r, 143);
    case 2: return window_pad(r, 144);
    case 3: return window_pad(r, 145);
    case 4: return window_crop(r);
    case 5: return window_concat(r, r.chance(50) ? 91 : 92);
    case 6: return window_copy_to(r);
    default: return heatprobe_small(r);
  }
}

// ---- Scratch over outputs ----
//
// Near-valid records of the layers that write a scratch or buffer while the
// engines store an output, with the scratch placed at, inside or just before
// one of the outputs (now meeting it, now not): the card must refuse the
// ones that overlap before anything is issued, with no race either way.
// `scratch` and `output` are the words of the two addresses in the layout.
struct ScratchOverOutput {
  uint32_t id;
  const char *layout;
  size_t scratch, output;
};
const ScratchOverOutput kScratchOverOutput[] = {
    {12, "AAAAAiii", 8, 2},   {69, "AAAAAfiiii", 8, 4},  {71, "AAAAAfiiii", 8, 4},
    {71, "AAAAAfiiii", 8, 6}, {127, "AAAAAAfiiii", 10, 2}, {140, "AAAAAiii", 8, 4},
    {140, "AAAAAiii", 8, 6},  {509, "AAAAA1ii1z", 8, 4},  {702, "AAAAA1izzzzzzz", 8, 2},
};

Message scratch_over_output(Rng &r) {
  const ScratchOverOutput &k = kScratchOverOutput[r.below(sizeof kScratchOverOutput / sizeof kScratchOverOutput[0])];
  Message m;
  m.id = k.id;
  uint32_t slot = r.below(24);
  for (const char *f = k.layout; *f; f++) {
    if (*f != 'A') {
      m.payload.push_back(drawn(r, *f));
      continue;
    }
    const uint64_t a = tensor_address(r, slot++);
    m.payload.push_back(static_cast<uint32_t>(a));
    m.payload.push_back(static_cast<uint32_t>(a >> 32));
  }
  const int64_t offsets[] = {0, 4, 8, 16, -4, -8, -64};
  const uint64_t at = (uint64_t{m.payload[k.output + 1]} << 32 | m.payload[k.output]) +
                      static_cast<uint64_t>(offsets[r.below(7)]);
  m.payload[k.scratch] = static_cast<uint32_t>(at);
  m.payload[k.scratch + 1] = static_cast<uint32_t>(at >> 32);
  return m;
}

Message make(Rng &r) {
  Message m;
  const zv_api_entry_t &row = zv_api_table[r.below(zv_api_table_size)];
  const size_t words = row.record_bytes / 4;
  const uint32_t kind = r.below(100);
  if (kind < 35) {
    m.id = row.id;
    m.payload = fields(r, words);
  } else if (kind < 70) {
    m.id = row.id;
    m.payload = row.id == 110 ? replay_record(r) : row.id == 111 ? run_record(r) : near_valid(r, row.id, words);
  } else if (kind < 82) {
    m.id = row.id;
    m.payload = fields(r, r.chance(50) && words > 0 ? words - 1 : words + 1);
  } else if (kind < 92) {
    do m.id = r.chance(70) ? r.below(1100) : static_cast<uint32_t>(r.next());
    while (reserved(m.id));
    m.payload = fields(r, r.below(40));
  } else if (kind < 97) {
    m.id = row.id;
    m.payload = fields(r, words);
    m.lying_length = true;
    // Around the ring's limits: too large for a message, or unplaceable.
    const uint32_t lens[] = {1017, 1018, 2040, 2041, 2042, 4089, r.below(5000)};
    m.param_len = lens[r.below(7)];
  } else {
    m.id = row.id;
    m.payload = fields(r, words);
    m.tag = 0;
  }
  return m;
}

std::string hex(uint64_t v) {
  char b[24];
  std::snprintf(b, sizeof b, "0x%llx", static_cast<unsigned long long>(v));
  return b;
}

std::vector<uint8_t> pattern(uint32_t bytes, uint8_t seed) {
  std::vector<uint8_t> p(bytes);
  for (uint32_t i = 0; i < bytes; i++) p[i] = static_cast<uint8_t>(seed + i * 131u + (i >> 8));
  return p;
}

}  // namespace

std::string Message::script() const {
  std::string s = "send " + std::to_string(id);
  for (uint32_t w : payload) s += " " + hex(w);
  if (tag != 1) s += " tag=" + hex(tag);
  if (lying_length) s += " len=" + std::to_string(param_len);
  return s;
}

std::vector<Message> messages(const Options &options) {
  Rng r{options.seed}, windows{options.seed ^ 0x3f995ec4ull}, floats{options.seed ^ 0x7f800000ull};
  Rng overlaps{options.seed ^ 0x5c7a7c4ull};  // scratch over outputs, one message in 16
  Rng ends{options.seed ^ 0x6e3d0a71ull};     // network tensors at the end of device memory, one in 16
  Rng globals{options.seed ^ 0x91e10da5ull};  // global layers' operands at the end, one in 16
  std::vector<Message> out;
  // Every eighth message from the classes above, every eighth (another slot)
  // a float-parameter record, every sixteenth a scratch over an output and
  // every sixteenth (another slot) a network run at the end of device memory,
  // every sixteenth (a third slot) a global layer's operands at the end, each
  // drawn from a stream of its own so that the other messages of a seed
  // stay what they were.
  for (size_t i = 0; i < options.messages; i++) {
    Message m = make(r);
    if (i % 8 == 3) m = float_parameters(floats);
    if (i % 16 == 5) m = scratch_over_output(overlaps);
    if (i % 16 == 13) m = run_near_end(ends);
    if (i % 16 == 9) m = global_operands(globals);
    out.push_back(i % 8 == 7 ? extra(windows) : m);
  }
  return out;
}

Report run(host::Card &card, const Options &options) {
  Report rep;
  const std::vector<uint8_t> itcm = pattern(kCanaryItcmBytes, 0x5a), dtcm = pattern(kCanaryDtcmBytes, 0xa5);
  card.write(kCanaryItcm, itcm.data(), itcm.size());
  card.write(kCanaryDtcm, dtcm.data(), dtcm.size());
  {
    Rng fill{options.seed ^ 0x5eed5a4dull};
    std::vector<uint32_t> words(kSandboxBytes / 4);
    for (uint32_t &v : words) v = fill.chance(60) ? fill.below(8) : fill.chance(50) ? 0x3f800000u : uint32_t(fill.next());
    card.write(kSandbox, words.data(), kSandboxBytes);
  }
  write_end_nets(card);
  write_global_nets(card);
  const std::vector<uint8_t> device_canary = pattern(kDeviceCanaryBytes, 0x3c);
  card.write(kDeviceCanary, device_canary.data(), device_canary.size());
  const std::vector<Message> all = messages(options);
  size_t seen_findings = 0;
  uint32_t round = 0;
  for (size_t start = 0; start < all.size(); start += options.batch) {
    std::string batch;
    auto note = [&](const std::string &what) {
      rep.findings.push_back(what + " after the batch:\n" + batch);
    };
    bool serving = true;
    for (size_t i = start; i < all.size() && i < start + options.batch && serving; i++) {
      const Message &m = all[i];
      batch += m.script() + "\n";
      rep.messages++;
      if (std::getenv("ZV_FUZZ_TRACE")) std::fprintf(stderr, "%s\n", m.script().c_str());
      const size_t console_at = card.console().size();
      const auto began = std::chrono::steady_clock::now();
      auto a = card.send(m.id, m.payload, m.tag, m.lying_length ? std::optional<uint32_t>(m.param_len) : std::nullopt);
      const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
      if (took > rep.slowest_seconds) {
        rep.slowest_seconds = took;
        rep.slowest = m.script();
      }
      if (std::getenv("ZV_FUZZ_SLOW") && took > std::atof(std::getenv("ZV_FUZZ_SLOW")))
        std::fprintf(stderr, "slow (%.2f s): %s\n", took, m.script().c_str());
      if (a) {
        rep.results[a->result]++;
        // "ASSERT <file>: <function>: <line>: <condition>" lines since the send.
        const std::string text = card.console().substr(console_at);
        for (size_t at = text.find("ASSERT"); at != std::string::npos; at = text.find("ASSERT", at + 1)) {
          const size_t end = text.find('\n', at);
          const std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
          const size_t f = line.find(": "), l = f == std::string::npos ? f : line.find(": ", f + 2),
                       c = l == std::string::npos ? l : line.find(": ", l + 2);
          if (line.rfind("ASSERT info", 0) == 0 || c == std::string::npos) continue;
          rep.assertions[line.substr(f + 2, l - f - 2) + ": " + line.substr(c + 2)]++;
        }
      } else if (card.state() == host::Card::State::Running) {
        rep.refused++;
      } else {
        serving = false;
      }
    }
    // The known-good fill and copy.
    if (serving) {
      const uint32_t value = 0x01010101u * (++round & 0xff) ^ 0x00ff00ffu;
      const uint32_t fill[] = {static_cast<uint32_t>(kKnownGood), static_cast<uint32_t>(kKnownGood >> 32), 256, 4,
                               value};
      const uint64_t dst = kKnownGood + 4096;
      const uint32_t copy[] = {static_cast<uint32_t>(kKnownGood), static_cast<uint32_t>(kKnownGood >> 32),
                               static_cast<uint32_t>(dst), static_cast<uint32_t>(dst >> 32), 1, 64, 64, 64};
      auto f = card.send(1, std::vector<uint32_t>(fill, fill + 5));
      auto c = f ? card.send(2, std::vector<uint32_t>(copy, copy + 8)) : std::nullopt;
      if (!f || !c) {
        serving = false;
      } else {
        bool good = f->result == 0 && c->result == 0;
        for (uint64_t at : {kKnownGood, dst})
          for (uint32_t i = 0; i < 64; i++) good = good && card.read32(at + 4 * i) == value;
        if (!good) {
          rep.known_good_failures++;
          note("the known-good fill and copy read back wrong");
        }
      }
    }
    if (!serving) {
      rep.stops++;
      note("the card stopped serving (" + card.trouble() + ")");
      break;
    }
    if (card.read(kCanaryItcm, itcm.size()) != itcm || card.read(kCanaryDtcm, dtcm.size()) != dtcm ||
        card.read(kDeviceCanary, device_canary.size()) != device_canary) {
      rep.canary_changes++;
      note("a canary region changed");
      card.write(kCanaryItcm, itcm.data(), itcm.size());
      card.write(kCanaryDtcm, dtcm.data(), dtcm.size());
      card.write(kDeviceCanary, device_canary.data(), device_canary.size());
    }
    const std::vector<std::string> races = card.chip().engines.findings();
    if (races.size() > seen_findings) {
      rep.race_findings += races.size() - seen_findings;
      note("race checker: " + races[seen_findings]);
      seen_findings = races.size();
    }
  }
  return rep;
}

}  // namespace zv::test::fuzz
