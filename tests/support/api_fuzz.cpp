#include "api_fuzz.h"

#include <algorithm>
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
#include "net_writer_detect.h"
#include "net_writer_select.h"
#include "net_writer_shape.h"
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
// Compiled networks of one global layer of every type the interpreter's
// global controllers serve, float and 8-bit where a type has both (with the
// shape constants or tensor-array layers a type needs; the shape-tensor layers
// in two chains whose results are copied to the device), written once in the
// area no message names. Their inputs lie in the sandbox; their outputs,
// coefficients, record scratch and message scratch, sized at the most the
// layer touches, the run message places: one or two of them flush against
// the end of device memory (message scratch also against the end of the
// ARM's window), a few bytes before or past it, at it, far past it, or at
// 2^40 plus the device canary's address (where an address cut to the
// engines' 40 bits would land); the others in the sandbox, the message
// scratch there or in the ARM's window. A coefficient is placed by the
// coefficient base, the record's scratch and tensor arrays by the neuron base
// (the descriptions name no other neuron tensor above the boundary; neuron
// tensors below it count from the coefficient base). The 8-bit arg max's
// buffers are addresses in its record: each placement is a network of its
// own.

constexpr uint64_t kGlobalNets = kNetArea + 0x8000;
// Message scratch the ARM can read (inside its window), which no message names.
constexpr uint64_t kArmScratch = kKnownGood + (4u << 20);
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
  uint32_t type = 0, data_size = 0;  // of its layer (for reports)
};

// Coefficient and scratch offsets of the descriptions, slot by slot.
constexpr uint64_t kCoeffOffsets[4] = {0, 0x10000, 0x20000, 0x30000};
constexpr uint64_t kScratchOffsets[2] = {0, 0x100000};

std::vector<GlobalNet> global_nets() {
  using namespace net;
  const Words in1 = net_io_ref(1), in2 = net_io_ref(2), in3 = net_io_ref(3), out1 = net_io_ref(10),
              out2 = net_io_ref(11), out3 = net_io_ref(12);
  constexpr uint32_t f32 = DSIZE_FP32, i8 = DSIZE_8, i16 = DSIZE_16, i32 = DSIZE_INT32;
  constexpr uint32_t m1N = FW_STORE_MODE_1N, m2N = FW_STORE_MODE_2N, m4N = FW_STORE_MODE_4N;
  auto io = [](std::vector<std::pair<uint32_t, std::vector<uint32_t>>> shapes) {
    std::vector<IoInput> v;
    for (auto &s : shapes) v.push_back(IoInput{0, 0, s.first, s.second, 0});
    return v;
  };
  auto one = [](uint32_t type, uint32_t data_size, const Record &rec, const Words &refs, uint32_t inputs,
                uint32_t outputs, uint32_t in_mode = 0, uint32_t out_mode = 0) {
    std::vector<uint32_t> ins, outs;
    for (uint32_t i = 0; i < inputs; i++) ins.push_back(1 + i);
    for (uint32_t o = 0; o < outputs; o++) outs.push_back(10 + o);
    return description(ins, outs, {global_group(ins, {}, layer(type, data_size, rec, refs, in_mode, out_mode))});
  };
  auto refs_of = [](std::initializer_list<Words> parts) {
    Words w;
    for (const Words &p : parts) w.append(p);
    return w;
  };
  auto bits = [](float f) {
    uint32_t u;
    std::memcpy(&u, &f, 4);
    return u;
  };
  const Words c0 = coeff_ref(kCoeffOffsets[0]), c1 = coeff_ref(kCoeffOffsets[1]), c2 = coeff_ref(kCoeffOffsets[2]),
              c3 = coeff_ref(kCoeffOffsets[3]);
  std::vector<GlobalNet> nets;
  // The first twelve as they were drawn before the rest joined them.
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

  {
    const uint32_t first[] = {DYNAMIC_LAYER_SORT_PER_DIM, DYNAMIC_LAYER_TOPK, DYNAMIC_LAYER_WHERE,
                              DYNAMIC_LAYER_MASKED_SELECT, DYNAMIC_LAYER_INDEX_SELECT, DYNAMIC_LAYER_BATCH_MATMUL,
                              DYNAMIC_LAYER_LSTM, DYNAMIC_LAYER_SPACE2BATCH, DYNAMIC_LAYER_REDUCE_FULL,
                              DYNAMIC_LAYER_TRANSPOSE, DYNAMIC_LAYER_ROIPOOLING, DYNAMIC_LAYER_ARG};
    for (size_t k = 0; k < nets.size(); k++) nets[k].type = first[k];
  }

  // ---- Every other global layer type, float and 8-bit where it has both ----
  auto add = [&](uint32_t type, uint32_t data_size, const Record &rec, const Words &refs,
                 std::vector<IoInput> ins, uint32_t outputs, std::vector<GlobalOperand> ops, uint32_t in_mode = 0,
                 uint32_t out_mode = 0) {
    nets.push_back({one(type, data_size, rec, refs, static_cast<uint32_t>(ins.size()), outputs, in_mode, out_mode),
                    std::move(ins), outputs, std::move(ops), type, data_size});
  };
  // Convolutions: float; 8 and 16 bits (4N in, 4N or 2N out) and 8-bit
  // Winograd; deconvolution.
  {
    conv_param_t r = {};
    r.output_c = 8, r.input_c = 4, r.groups = 1, r.kw = r.kh = 3, r.dh = r.dw = 1;
    r.pad_h = r.pad_h_after = r.pad_w = r.pad_w_after = 1, r.stride_h = r.stride_w = 1, r.bias_mode = 1;
    add(DYNAMIC_LAYER_CONV, f32, record_of(r), refs_of({in1, c0, c1, out1}), io({{f32, {1, 4, 8, 8}}}), 1,
        {{kOutput, 0, 2048}, {kCoeffOperand, 0, 8 * 9 * 4 * 4}, {kCoeffOperand, 1, 32}});
    for (int variant = 0; variant < 3; variant++) {
      conv_param_t q = r;
      q.use_winograd = variant == 2 ? 1 : 0;
      const uint32_t size = variant == 1 ? i16 : i8;
      const uint64_t out_bytes = variant == 1 ? 4096 : 2048, weights = variant == 2 ? 512 : 8 * 36;
      add(DYNAMIC_LAYER_CONV, size, record_of(q), refs_of({in1, c0, c1, out1}), io({{size, {4, 4, 8, 8}}}), 1,
          {{kOutput, 0, out_bytes}, {kCoeffOperand, 0, weights}, {kCoeffOperand, 1, 16}}, m4N, variant == 1 ? m2N : m4N);
    }
    deconv_param_t d = {};
    d.output_c = 4, d.input_c = 4, d.groups = 1, d.kw = d.kh = 3, d.dh = d.dw = 1;
    d.pad_h = d.pad_h_after = d.pad_w = d.pad_w_after = 1, d.stride_h = d.stride_w = 1, d.bias_mode = 1;
    add(DYNAMIC_LAYER_DECONV, f32, record_of(d), refs_of({in1, c0, c1, out1}), io({{f32, {1, 4, 4, 4}}}), 1,
        {{kOutput, 0, 256}, {kCoeffOperand, 0, 4 * 9 * 4 * 4}, {kCoeffOperand, 1, 16}});
  }
  // Poolings, LRN, interpolation, adaptive pooling.
  {
    pool_param_t r = {};
    r.c = 16, r.kw = r.kh = 2, r.stride_h = r.stride_w = 2;
    add(DYNAMIC_LAYER_POOLING, f32, record_of(r), refs_of({in1, out1}), io({{f32, {1, 16, 8, 8}}}), 1, {{kOutput, 0, 1024}});
    add(DYNAMIC_LAYER_POOLING, i8, record_of(r), refs_of({in1, out1}), io({{i8, {4, 16, 8, 8}}}), 1,
        {{kOutput, 0, 1024}}, m4N, m4N);
    pool_tf_param_t t = {};  // 8-bit only
    t.c = 16, t.kw = t.kh = 2, t.stride_h = t.stride_w = 2;
    add(DYNAMIC_LAYER_POOLING_TF, i8, record_of(t), refs_of({in1, out1}), io({{i8, {4, 16, 8, 8}}}), 1,
        {{kOutput, 0, 1024}}, m4N, m4N);
    lrn_param_t l = {};
    l.c = 16, l.alpha = 1e-4f, l.beta = 0.75f, l.k = 1.0f, l.lrn_size = 5;
    add(DYNAMIC_LAYER_LRN, f32, record_of(l), refs_of({in1, out1}), io({{f32, {1, 16, 4, 4}}}), 1, {{kOutput, 0, 1024}});
    interp_param_t ip = {};
    ip.shape_in_record = 1, ip.out_dims = 4, ip.out_shape[0] = 1, ip.out_shape[1] = 16, ip.out_shape[2] = 8,
    ip.out_shape[3] = 8;
    add(DYNAMIC_LAYER_INTERP, f32, record_of(ip), refs_of({in1, out1}), io({{f32, {1, 16, 4, 4}}}), 1,
        {{kOutput, 0, 4096}});
    adaptive_pool_param_t a = {4, 4};
    add(DYNAMIC_LAYER_ADAPTIVE_POOL, f32, record_of(a), refs_of({in1, out1}), io({{f32, {1, 16, 8, 8}}}), 1,
        {{kOutput, 0, 1024}});
  }
  // Position-sensitive ROI pooling: the ROI list staged in the message's
  // scratch, which the ARM reads.
  add(DYNAMIC_LAYER_PSROIPOOLING, f32, psroi_pooling_record(4, 2, 1.0f), refs_of({in1, in2, out1}),
      io({{f32, {1, 16, 8, 8}}, {f32, {4, 5}}}), 1, {{kOutput, 0, 256}, {kMessageScratch, 0, 80}});
  // Fully connected (16 to 16, and sizes no multiple of 16), softmax.
  {
    fc_param_t r = {};
    r.input_neurons = 16, r.output_neurons = 16, r.has_bias = 1, r.out_dims = 2;
    add(DYNAMIC_LAYER_FC, f32, record_of(r), refs_of({in1, c0, c1, out1}), io({{f32, {4, 16}}}), 1,
        {{kOutput, 0, 256}, {kCoeffOperand, 0, 1024}, {kCoeffOperand, 1, 64}});
    r.input_neurons = 5, r.output_neurons = 7;
    add(DYNAMIC_LAYER_FC, f32, record_of(r), refs_of({in1, c0, c1, out1}), io({{f32, {3, 5}}}), 1,
        {{kOutput, 0, 84}, {kCoeffOperand, 0, 140}, {kCoeffOperand, 1, 28}});
    softmax_param_t s = {};
    s.axis_word = 1u << 28;
    add(DYNAMIC_LAYER_SOFTMAX, f32, record_of(s), refs_of({in1, out1}), io({{f32, {4, 16}}}), 1, {{kOutput, 0, 256}});
  }
  // Detection: NMS (its buffer unused), YOLO, prior boxes (the table in the
  // message's scratch), SSD and YOLOv3 outputs, region proposals.
  {
    nms_param_t r = {};
    r.iou_threshold = 0.5f, r.score_threshold = -1.0f, r.buffer_offset = kScratchOffsets[0];
    add(DYNAMIC_LAYER_NMS, i32, record_of(r), refs_of({in1, in2, out1}), io({{f32, {16, 4}}, {f32, {16}}}), 1,
        {{kOutput, 0, 64}, {kScratchOperand, 0, 64}});
    yolo_param_t y = {{2, 3, 4, 0, 1}};
    add(DYNAMIC_LAYER_YOLO, f32, record_of(y), refs_of({in1, out1}), io({{f32, {1, 16, 4, 4}}}), 1, {{kOutput, 0, 1024}});
    priorbox_param_t p = {};
    p.out_dims = 3, p.out_shape[0] = 1, p.out_shape[1] = 2, p.out_shape[2] = 64;
    p.min_sizes[0] = 8.0f, p.real_min_size = 1, p.variance_num = 4;
    p.variances[0] = p.variances[1] = 0.1f, p.variances[2] = p.variances[3] = 0.2f;
    p.num_priors = 1, p.img_w = p.img_h = 16, p.prior_offset = 0.5f, p.prior_scale = 1.0f;
    p.layer_w = p.layer_h = 4, p.net_w = p.net_h = 16;
    add(DYNAMIC_LAYER_PRIORBOX, f32, record_of(p), refs_of({in1, out1}), io({{f32, {1, 4, 4, 4}}}), 1,
        {{kOutput, 0, 512}, {kMessageScratch, 0, 48}});
    SsdRecord s;
    add(DYNAMIC_LAYER_SSD_DETECT_OUT, f32, ssd_detect_out_record(s), refs_of({in1, in2, in3, out1}),
        io({{f32, {1, 64}}, {f32, {1, 32}}, {f32, {1, 2, 64}}}), 1,
        {{kOutput, 0, static_cast<uint64_t>(28 * ssd_detect_out_max_records(16, s.keep_top_k))}});
    Yolov3Record v;
    v.strides = {32.0f, 16.0f, 8.0f};
    for (int i = 0; i < 18; i++) v.biases[size_t(i)] = 10.0f + 7.0f * float(i);
    for (int i = 0; i < 9; i++) v.mask[size_t(i)] = float((6 - 3 * (i / 3) + i % 3) % 9);
    const int head[2] = {4, 4};
    add(DYNAMIC_LAYER_YOLOV3_DETECT_OUT, f32, yolov3_detect_out_record(v), refs_of({in1, out1}),
        io({{f32, {1, 21, 4, 4}}}), 1,
        {{kOutput, 0, static_cast<uint64_t>(28 * yolov3_detect_out_max_records(1, head, v.num_boxes, v.keep_top_k))}});
    RpnRecord rp;
    rp.post_nms_topN = 8;
    add(DYNAMIC_LAYER_RPN, f32, rpn_record(rp), refs_of({in1, in2, in3, out1}),
        io({{f32, {1, 18, 4, 5}}, {f32, {1, 36, 4, 5}}, {f32, {3}}}), 1, {{kOutput, 0, 160}});
  }
  // LSTM with a static input and states: every coefficient, and the
  // projection buffer of the modes that project first.
  {
    lstm_param_t r = {};
    r.lstm_dim0 = 2, r.lstm_dim1 = 3, r.lstm_arg = 8, r.lstm_dim2 = 8, r.static_flag = 1, r.state_flag = 1;
    r.buffer_offset = kScratchOffsets[0];
    // cont, static input, states 0 and 1, W_xc, bias, W_hc, the static
    // weights; the output; states 3 and 4 (all small, one slot each but the
    // states, which share the fourth slot's area at 256-byte steps).
    const Words s0 = coeff_ref(kCoeffOffsets[3] + 0x100), s1 = coeff_ref(kCoeffOffsets[3] + 0x200),
                w2 = coeff_ref(kCoeffOffsets[3] + 0x1000), s3 = coeff_ref(kCoeffOffsets[3] + 0x300),
                s4 = coeff_ref(kCoeffOffsets[3] + 0x400);
    add(DYNAMIC_LAYER_LSTM, f32, record_of(r), refs_of({in1, c0, coeff_ref(kCoeffOffsets[0] + 0x100), s0, s1, c1, c2, c3, w2, out1, s3, s4}),
        io({{f32, {3, 2, 8}}}), 1,
        {{kOutput, 0, 192},
         {kCoeffOperand, 0, 24},
         {kCoeffOperand, 1, 1024},
         {kCoeffOperand, 2, 128},
         {kCoeffOperand, 3, 1024},
         {kScratchOperand, 0, 4 * (6 + 2) * 32}});
  }
  // Batch normalisation, scale, PReLU, bias add, normalize, arithmetic
  // shift: float over [2, 8, 4, 4], 8-bit over [4, 8, 4, 4] (4N).
  {
    batchnorm_param_t bn = {};
    bn.bn_scale = 1.0f, bn.eps = 1e-5f;
    add(DYNAMIC_LAYER_BATCHNORM, f32, record_of(bn), refs_of({in1, c0, c1, out1}), io({{f32, {2, 8, 4, 4}}}), 1,
        {{kOutput, 0, 1024}, {kCoeffOperand, 0, 32}, {kCoeffOperand, 1, 32}});
    scale_param_t sc = {};
    sc.shape_axis = 1, sc.shape_axis_num = 1, sc.scale_flag = 1;
    add(DYNAMIC_LAYER_SCALE, f32, record_of(sc), refs_of({in1, c0, c1, out1}), io({{f32, {2, 8, 4, 4}}}), 1,
        {{kOutput, 0, 1024}, {kCoeffOperand, 0, 32}, {kCoeffOperand, 1, 32}});
    prelu_param_t pr = {};
    add(DYNAMIC_LAYER_PRELU, f32, record_of(pr), refs_of({in1, c0, out1}), io({{f32, {2, 8, 4, 4}}}), 1,
        {{kOutput, 0, 1024}, {kCoeffOperand, 0, 32}});
    biasadd_param_t ba = {};
    add(DYNAMIC_LAYER_BIASADD, f32, record_of(ba), refs_of({in1, c0, out1}), io({{f32, {2, 8, 4, 4}}}), 1,
        {{kOutput, 0, 1024}, {kCoeffOperand, 0, 32}});
    normalize_param_t nm = {};
    nm.norm_arg0 = 1e-6f, nm.norm_arg1 = 1.0f;
    add(DYNAMIC_LAYER_NORMALIZE, f32, record_of(nm), refs_of({in1, c0, out1}), io({{f32, {2, 8, 4, 4}}}), 1,
        {{kOutput, 0, 1024}, {kCoeffOperand, 0, 32}});
    const std::vector<IoInput> in8 = io({{i8, {4, 8, 4, 4}}});
    const std::vector<GlobalOperand> three = {
        {kOutput, 0, 512}, {kCoeffOperand, 0, 32}, {kCoeffOperand, 1, 32}, {kCoeffOperand, 2, 32}};
    add(DYNAMIC_LAYER_BATCHNORM, i8, record_of(batchnorm_param_t{}), refs_of({in1, c0, c1, c2, out1}), in8, 1, three, m4N, m4N);
    add(DYNAMIC_LAYER_SCALE, i8, record_of(scale_param_t{}), refs_of({in1, c0, c1, c2, out1}), in8, 1, three, m4N, m4N);
    add(DYNAMIC_LAYER_PRELU, i8, record_of(prelu_param_t{}), refs_of({in1, c0, out1}), in8, 1,
        {{kOutput, 0, 512}, {kCoeffOperand, 0, 8}}, m4N, m4N);
    normalize_param_t nm8 = {};
    nm8.norm_arg0 = 1e-5f;
    add(DYNAMIC_LAYER_NORMALIZE, i8, record_of(nm8), refs_of({in1, c0, out1}), in8, 1,
        {{kOutput, 0, 512}, {kCoeffOperand, 0, 32}}, m4N, m4N);
    biasadd_param_t ba8 = {};
    ba8.fix8b_w0 = 1;
    add(DYNAMIC_LAYER_BIASADD, i8, record_of(ba8), refs_of({in1, c0, out1}), in8, 1,
        {{kOutput, 0, 512}, {kCoeffOperand, 0, 32}}, m4N, m4N);
    arith_shift_param_t sh = {};
    sh.shift_mode = 2;
    add(DYNAMIC_LAYER_ARITH_SHIFT, i8, record_of(sh), refs_of({in1, c0, out1}), in8, 1,
        {{kOutput, 0, 512}, {kCoeffOperand, 0, 512}}, m4N, m4N);
    // Multiply-shift, activation, constant binary (8-bit, 4N).
    mulshift_param_t ms = {};
    ms.multiplier = 77, ms.shift = 5, ms.fix8b_opt[0] = 1, ms.fix8b_opt[1] = 1;
    add(DYNAMIC_LAYER_MULSHIFT, i8, record_of(ms), refs_of({in1, out1}), in8, 1, {{kOutput, 0, 512}}, m4N, m4N);
    active_param_t ac = {};
    ac.active_type = 2, ac.fix8b_w0 = bits(0.5f), ac.fix8b_w1 = bits(0.25f), ac.fix8b_opt[0] = 1, ac.fix8b_opt[1] = 1;
    add(DYNAMIC_LAYER_ACTIVE, i8, record_of(ac), refs_of({in1, out1}), in8, 1, {{kOutput, 0, 512}}, m4N, m4N);
    add(DYNAMIC_LAYER_CONST_BINARY, i8, record<const_binary_param_t>([](auto &c) { c.const_value = 3; }), refs_of({in1, out1}), in8, 1, {{kOutput, 0, 512}},
        m4N, m4N);
    // Conversions: float to 8 bits (written 4N), 8 bits (4N) to float.
    add(DYNAMIC_LAYER_DTYPE_CONVERT, f32, record<dtype_convert_param_t>([](auto &c) { c.from_type = 0, c.to_type = 2; }), refs_of({in1, out1}), io({{f32, {4, 8, 4, 4}}}), 1,
        {{kOutput, 0, 512}});
    add(DYNAMIC_LAYER_DTYPE_CONVERT, i8, record<dtype_convert_param_t>([](auto &c) { c.from_type = 2, c.to_type = 0; }), refs_of({in1, out1}), in8, 1, {{kOutput, 0, 2048}});
    // Table lookup of byte indices in a coefficient table of 256 floats.
    lut_param_t lt = {};
    lt.table_is_coeff = 1, lt.lut_opt = 1, lt.out_dtype = f32;
    add(DYNAMIC_LAYER_LUT, i8, record_of(lt), refs_of({in1, c0, out1}), io({{i8, {2, 3, 5}}}), 1,
        {{kOutput, 0, 120}, {kCoeffOperand, 0, 1024}});
  }
  // Element-wise float layers over [2, 8, 4, 4]: eltwise (a weight an input),
  // binary with a tensor or a coefficient, constant binary, activation,
  // broadcast binary, select, matrix band part.
  {
    const std::vector<IoInput> two = io({{f32, {2, 8, 4, 4}}, {f32, {2, 8, 4, 4}}});
    eltwise_param_t e = {};
    e.op = 1, e.input_num = 2;
    add(DYNAMIC_LAYER_ELTWISE, f32, record_of(e),
        Words().word(1).word(1).word(bits(0.5f)).word(1).word(2).word(bits(2.0f)).append(out1), two, 1,
        {{kOutput, 0, 1024}});
    eltwise_param_t e8 = {};
    e8.op = 1, e8.input_num = 2;
    add(DYNAMIC_LAYER_ELTWISE, i8, record_of(e8),
        Words().word(1).word(1).word(1).word(1).word(2).word(1).append(out1),
        io({{i8, {4, 8, 4, 4}}, {i8, {4, 8, 4, 4}}}), 1, {{kOutput, 0, 512}}, m4N, m4N);
    add(DYNAMIC_LAYER_ELTWISE_BINARY, f32, record<eltwise_binary_param_t>(), refs_of({in1, in2, out1}), two, 1,
        {{kOutput, 0, 1024}});
    add(DYNAMIC_LAYER_ELTWISE_BINARY, f32, record<eltwise_binary_param_t>([](auto &c) { c.b_is_coeff = 1; }), refs_of({in1, c0, out1}),
        io({{f32, {2, 8, 4, 4}}}), 1, {{kOutput, 0, 1024}, {kCoeffOperand, 0, 1024}});
    add(DYNAMIC_LAYER_CONST_BINARY, f32, record<const_binary_param_t>([&](auto &c) { c.const_value = bits(1.5f); }), refs_of({in1, out1}),
        io({{f32, {2, 8, 4, 4}}}), 1, {{kOutput, 0, 1024}});
    add(DYNAMIC_LAYER_ACTIVE, f32, record<active_param_t>([](auto &c) { c.active_type = 1; }), refs_of({in1, out1}), io({{f32, {2, 8, 4, 4}}}), 1,
        {{kOutput, 0, 1024}});
    broadcast_binary_param_t bb = {};
    bb.a_dims = 4, bb.b_dims = 4, bb.b_is_coeff = 1, bb.op = 0;
    bb.b_shape[0] = 1, bb.b_shape[1] = 8, bb.b_shape[2] = 1, bb.b_shape[3] = 1;
    add(DYNAMIC_LAYER_BROADCAST_BINARY, f32, record_of(bb), refs_of({in1, c0, out1}), io({{f32, {2, 8, 4, 4}}}), 1,
        {{kOutput, 0, 1024}, {kCoeffOperand, 0, 32}});
    select_param_t se = {};
    add(DYNAMIC_LAYER_SELECT, f32, record_of(se), refs_of({in1, in2, in3, out1}),
        io({{f32, {2, 8, 4, 4}}, {f32, {2, 8, 4, 4}}, {f32, {2, 8, 4, 4}}}), 1, {{kOutput, 0, 1024}});
    matrix_band_part_param_t mb = {};
    mb.band_lower = 1, mb.band_upper = 2;
    add(DYNAMIC_LAYER_MATRIX_BAND_PART, f32, record_of(mb), refs_of({in1, out1}), io({{f32, {2, 5, 6}}}), 1,
        {{kOutput, 0, 240}});
  }
  // Selections: 8-bit sort, the gather of several tensors.
  {
    sort_per_dim_param_t r = {};
    r.sort_dim = 1, r.buffer_offset = kScratchOffsets[0];
    add(DYNAMIC_LAYER_SORT_PER_DIM, i8, record_of(r), refs_of({in1, out1, out2}), io({{i8, {4, 64}}}), 2,
        {{kOutput, 0, 256}, {kOutput, 1, 1024}, {kScratchOperand, 0, 3072}});
    where_squeeze_gather_param_t g = {};
    g.gather_arr0[0] = 4, g.gather_arg0 = 4, g.tensor_num = 2;
    g.buffer_offset = kScratchOffsets[0], g.buffer_offset1 = kScratchOffsets[1];
    add(DYNAMIC_LAYER_WHERE_SQUEEZE_GATHER, f32, record_of(g), refs_of({in1, in2, out1}),
        io({{f32, {16, 16}}, {f32, {1, 16}}}), 1,
        {{kOutput, 0, 1024}, {kScratchOperand, 0, 1024}, {kScratchOperand, 1, 1024}});
  }
  // 8-bit arg max along the batch: arg_addr0 and arg_addr1 are addresses in
  // the record itself, so each placement of arg_addr1 is a net of its own.
  for (uint64_t at : std::initializer_list<uint64_t>{kSandbox + 0x180000, GLOBAL_MEM_END_ADDR - 2048, GLOBAL_MEM_END_ADDR - 16, GLOBAL_MEM_END_ADDR,
                      (1ull << 40) + kDeviceCanary}) {
    arg_param_t r = {};
    r.axis = 0, r.arg_opt = 1, r.arg_addr0 = kSandbox + 0x1c0000, r.arg_addr1 = at;
    add(DYNAMIC_LAYER_ARG, i8, record_of(r), refs_of({in1, out1}), io({{i8, {4, 8, 16}}}), 1, {{kOutput, 0, 512}}, m4N,
        m1N);
  }
  // Rearrangements: reorg, reverse, depth to space, batch to space, tile,
  // broadcast like, expand, permute, 8-bit transpose and space to batch.
  {
    reorg_param_t rg = {};
    rg.stride = 2, rg.scratch = kScratchOffsets[0];
    add(DYNAMIC_LAYER_REORG, f32, record_of(rg), refs_of({in1, out1}), io({{f32, {1, 4, 8, 8}}}), 1,
        {{kOutput, 0, 1024}, {kScratchOperand, 0, 1024}});
    add(DYNAMIC_LAYER_REORG, i8, record_of(rg), refs_of({in1, out1}), io({{i8, {4, 4, 8, 8}}}), 1,
        {{kOutput, 0, 1024}, {kScratchOperand, 0, 1024}}, m4N, m4N);
    reverse_param_t rv = {1};
    add(DYNAMIC_LAYER_REVERSE, f32, record_of(rv), refs_of({in1, out1}), io({{f32, {4, 64}}}), 1, {{kOutput, 0, 1024}});
    depth2space_param_t d2 = {};
    d2.block_shape[0] = d2.block_shape[1] = 2, d2.in_channel_first = 1, d2.out_channel_first = 1;
    add(DYNAMIC_LAYER_DEPTH2SPACE, f32, record_of(d2), refs_of({in1, out1}), io({{f32, {1, 16, 4, 4}}}), 1,
        {{kOutput, 0, 1024}});
    // 8-bit from 4N to 1N: converted through the message's scratch.
    add(DYNAMIC_LAYER_DEPTH2SPACE, i8, record_of(d2), refs_of({in1, out1}), io({{i8, {4, 16, 4, 4}}}), 1,
        {{kOutput, 0, 1024}, {kMessageScratch, 0, 1024}}, m4N, m1N);
    space_batch_param_t b2 = {};
    b2.block_shape[0] = b2.block_shape[1] = 2, b2.pads[0] = b2.pads[1] = b2.pads[2] = b2.pads[3] = 1;
    b2.scratch = kScratchOffsets[0];
    add(DYNAMIC_LAYER_BATCH2SPACE, f32, record_of(b2), refs_of({in1, out1}), io({{f32, {4, 4, 4, 4}}}), 1,
        {{kOutput, 0, 576}, {kScratchOperand, 0, 1024}});
    add(DYNAMIC_LAYER_SPACE2BATCH, i8, record_of(b2), refs_of({in1, out1}), io({{i8, {1, 4, 6, 6}}}), 1,
        {{kOutput, 0, 1024}, {kScratchOperand, 0, 1024}}, m4N, m4N);
    tile_param_t tl = {};
    tl.multiples_in_record = 1, tl.bottom_dims = 3, tl.multiples[0] = 2, tl.multiples[1] = 1, tl.multiples[2] = 3;
    tl.scratch = kScratchOffsets[0];
    add(DYNAMIC_LAYER_TILE, f32, record_of(tl), refs_of({in1, out1}), io({{f32, {2, 3, 4}}}), 1,
        {{kOutput, 0, 576}, {kScratchOperand, 0, 192}});
    tile_param_t t8 = {};
    t8.multiples_in_record = 1, t8.bottom_dims = 3, t8.multiples[0] = 1, t8.multiples[1] = 2, t8.multiples[2] = 3;
    t8.scratch = kScratchOffsets[0];
    add(DYNAMIC_LAYER_TILE, i8, record_of(t8), refs_of({in1, out1}), io({{i8, {5, 2, 3}}}), 1,
        {{kOutput, 0, 8 * 4 * 9}, {kScratchOperand, 0, 8 * 4 * 9}}, m4N, m4N);
    broadcast_like_param_t bl = {};
    bl.scratch = kScratchOffsets[0];
    add(DYNAMIC_LAYER_BROADCAST_LIKE, f32, record_of(bl), refs_of({in1, in2, out1}), io({{f32, {1, 3, 1}}, {f32, {2, 3, 4}}}),
        1, {{kOutput, 0, 96}, {kScratchOperand, 0, 24}});
    expand_param_t ex = {};
    ex.bottom_dims = 2, ex.shape_in_record = 1, ex.out_shape[0] = 2, ex.out_shape[1] = -1, ex.out_shape[2] = 4,
    ex.out_dims = 3, ex.scratch = kScratchOffsets[0];
    add(DYNAMIC_LAYER_EXPAND, f32, record_of(ex), refs_of({in1, out1}), io({{f32, {3, 1}}}), 1,
        {{kOutput, 0, 96}, {kScratchOperand, 0, 96}});
    transpose_param_t tp = {};
    tp.order[0] = 3, tp.order[1] = 1, tp.order[2] = 0, tp.order[3] = 2, tp.scratch = kScratchOffsets[0];
    add(DYNAMIC_LAYER_PERMUTE, f32, record_of(tp), refs_of({in1, out1}), io({{f32, {2, 3, 4, 8}}}), 1,
        {{kOutput, 0, 768}, {kScratchOperand, 0, 768}});
    add(DYNAMIC_LAYER_TRANSPOSE, i8, record_of(tp), refs_of({in1, out1}), io({{i8, {4, 3, 4, 8}}}), 1,
        {{kOutput, 0, 1024}, {kScratchOperand, 0, 1024}}, m4N, m4N);
  }
  // Slices, pads and crops: strided slices of 8 bits through both buffers,
  // float and 8-bit pads, crops, concats (of neurons, and of a neuron and a
  // coefficient), splits into three outputs.
  {
    stride_slice_param_t ss = {};
    ss.shape_size = 4;
    for (int i = 0; i < 4; i++) ss.end[i] = 4, ss.stride[i] = 1;
    ss.begin[0] = 1, ss.end[0] = 5, ss.scratch = kScratchOffsets[0], ss.scratch2 = kScratchOffsets[1];
    add(DYNAMIC_LAYER_STRIDE_SLICE, i8, record_of(ss), refs_of({in1, out1}), io({{i8, {8, 4, 4, 4}}}), 1,
        {{kOutput, 0, 256}, {kScratchOperand, 0, 512}, {kScratchOperand, 1, 256}}, m4N, m4N);
    stride_slice_param_t sc = {};
    sc.shape_size = 4;
    for (int i = 0; i < 4; i++) sc.end[i] = 4, sc.stride[i] = 1;
    sc.begin[1] = 1, sc.end[1] = 3, sc.scratch = kScratchOffsets[0], sc.scratch2 = kScratchOffsets[1];
    add(DYNAMIC_LAYER_STRIDE_SLICE, i8, record_of(sc), refs_of({in1, out1}), io({{i8, {4, 4, 4, 4}}}), 1,
        {{kOutput, 0, 128}, {kScratchOperand, 0, 128}, {kScratchOperand, 1, 128}}, m4N, m1N);
    add(DYNAMIC_LAYER_STRIDE_SLICE, f32, record_of(sc), refs_of({in1, out1}), io({{f32, {4, 4, 4, 4}}}), 1,
        {{kOutput, 0, 512}});
    pad_param_t pd = {};
    pd.pad_value = 7.0f, pd.pads[1][0] = 1, pd.pads[2][0] = 2, pd.pads[2][1] = 1, pd.pads[3][1] = 3;
    add(DYNAMIC_LAYER_PAD, f32, record_of(pd), refs_of({in1, out1}), io({{f32, {2, 3, 4, 5}}}), 1,
        {{kOutput, 0, 4 * 2 * 4 * 7 * 8}});
    pad_param_t p8 = {};
    p8.pad_value = -1.0f, p8.pads[2][0] = 1, p8.pads[3][1] = 2;
    p8.scratch = kScratchOffsets[0], p8.scratch2 = kScratchOffsets[1];
    add(DYNAMIC_LAYER_PAD, i8, record_of(p8), refs_of({in1, out1}), io({{i8, {5, 2, 3, 4}}}), 1,
        {{kOutput, 0, 8 * 2 * 4 * 6}, {kScratchOperand, 0, 120}, {kScratchOperand, 1, 240}}, m4N, m4N);
    crop_param_t cr = {};
    cr.ref_id = -1, cr.in_n = 2, cr.in_c = 3, cr.out_n = 1, cr.out_c = 2, cr.out_h = 3, cr.out_w = 4;
    cr.offsets[0] = 1, cr.offsets[1] = 1, cr.offsets[2] = 2, cr.offsets[3] = 3;
    add(DYNAMIC_LAYER_CROP, f32, record_of(cr), refs_of({in1, out1}), io({{f32, {2, 3, 6, 7}}}), 1, {{kOutput, 0, 96}});
    simple_crop_param_t sp = {};
    sp.crops[0][1] = 1, sp.crops[1][0] = 1, sp.crops[2][0] = 2, sp.crops[2][1] = 1, sp.crops[3][0] = 1, sp.crops[3][1] = 2;
    add(DYNAMIC_LAYER_SIMPLE_CROP, f32, record_of(sp), refs_of({in1, out1}), io({{f32, {2, 3, 6, 7}}}), 1,
        {{kOutput, 0, 96}});
    concat_param_t cc = {};
    cc.input_num = 3, cc.axis = 1;
    add(DYNAMIC_LAYER_CONCAT, f32, record_of(cc),
        Words().word(24).bytes(Record(24).bytes()).append(in1).append(in2).append(in3).append(out1),
        io({{f32, {2, 3}}, {f32, {2, 1}}, {f32, {2, 4}}}), 1, {{kOutput, 0, 64}});
    fw_concat_input_info_t infos[2] = {};
    infos[1].is_coeff = 1, infos[1].extent = 3;
    concat_param_t ck = {};
    ck.input_num = 2, ck.dims = 4, ck.axis = 1, ck.shape[0] = 1, ck.shape[2] = 5, ck.shape[3] = 5;
    add(DYNAMIC_LAYER_CONCAT, f32, record_of(ck),
        Words().word(1u << 24 | 16).bytes(Record(infos, sizeof infos).bytes()).append(in1).dword(kCoeffOffsets[0]).append(out1),
        io({{f32, {1, 2, 5, 5}}}), 1, {{kOutput, 0, 500}, {kCoeffOperand, 0, 300}});
    split_tf_param_t st = {};
    st.split_axis = -1, st.split_sizes[0] = 3, st.split_sizes[1] = -1, st.split_sizes[2] = 2, st.split_num = 3;
    st.scratch = kScratchOffsets[0];
    add(DYNAMIC_LAYER_SPLIT_TF, f32, record_of(st), refs_of({in1, out1, out2, out3}), io({{f32, {2, 10}}}), 3,
        {{kOutput, 0, 24}, {kOutput, 1, 40}, {kOutput, 2, 16}});
  }
  // Layers sized by a shape tensor: a constant fill, an embedding (a table in
  // the coefficients), a slice by begin and size tensors.
  {
    auto planned = [&](uint32_t type, std::vector<GlobalStep> steps, std::vector<IoInput> ins, uint32_t outputs,
                       std::vector<GlobalOperand> ops) {
      std::vector<uint32_t> in_ids, out_ids;
      for (uint32_t i = 0; i < ins.size(); i++) in_ids.push_back(1 + i);
      for (uint32_t o = 0; o < outputs; o++) out_ids.push_back(10 + o);
      nets.push_back({description(in_ids, out_ids, global_plan(steps, out_ids)), std::move(ins), outputs, std::move(ops),
                      type, f32});
    };
    planned(DYNAMIC_LAYER_CONSTANT_FILL, {shape_const(20, {4, 16}),
             GlobalStep{layer(DYNAMIC_LAYER_CONSTANT_FILL, f32, constant_fill(bits(1.0f), 4, f32),
                              Words().append(shape_ref(20)).append(out1)), {20}, {10}}},
            io({{f32, {4}}}), 1, {{kOutput, 0, 256}});
    planned(DYNAMIC_LAYER_EMBEDDING, {shape_const(20, {5}),
             GlobalStep{layer(DYNAMIC_LAYER_EMBEDDING, f32, record_of(embedding_param_t{}),
                              Words().append(shape_ref(20)).dword(kCoeffOffsets[0]).append(out1)), {20}, {10}}},
            io({{f32, {4}}}), 1, {{kOutput, 0, 20}, {kCoeffOperand, 0, 20}});
    slice_param_t sl = {};
    sl.scratch = kScratchOffsets[0];
    planned(DYNAMIC_LAYER_SLICE, {shape_const(20, {1, 0, 0}), shape_const(21, {1, 3, 5}),
             GlobalStep{layer(DYNAMIC_LAYER_SLICE, f32, record_of(sl),
                              Words().append(in1).append(shape_ref(20)).append(shape_ref(21)).append(out1)), {1, 20, 21}, {10}}},
            io({{f32, {2, 3, 5}}}), 1, {{kOutput, 0, 60}});
  }
  // Reshapes and their kin (a copy when the output lies elsewhere), pads and
  // crops by shape tensors, slices like another tensor, coefficients read as
  // neurons.
  {
    reshape_param_t rs = {};
    rs.shape_num = 2, rs.shape_spec[0] = -1, rs.shape_spec[1] = 5, rs.ref_id = -1;
    add(DYNAMIC_LAYER_RESHAPE, f32, record_of(rs), refs_of({in1, out1}), io({{f32, {2, 3, 5}}}), 1, {{kOutput, 0, 120}});
    reshape_param_t r8 = {};
    r8.shape_num = 2, r8.shape_spec[0] = 0, r8.shape_spec[1] = -1, r8.ref_id = -1;
    add(DYNAMIC_LAYER_RESHAPE, i8, record_of(r8), refs_of({in1, out1}), io({{i8, {6, 2, 3}}}), 1, {{kOutput, 0, 36}}, m4N,
        m1N);
    expand_dims_param_t ed = {};
    ed.axis = -1, ed.num = 1;
    add(DYNAMIC_LAYER_EXPAND_DIMS, f32, record_of(ed), refs_of({in1, out1}), io({{f32, {2, 3, 5}}}), 1,
        {{kOutput, 0, 120}});
    expand_dims_param_t ec = {};
    ec.axis = 0, ec.num = 1, ec.input_is_coeff = 1, ec.coeff_dims = 2, ec.coeff_shape[0] = 3, ec.coeff_shape[1] = 5;
    add(DYNAMIC_LAYER_EXPAND_DIMS, f32, record_of(ec), refs_of({c0, out1}), io({}), 1,
        {{kOutput, 0, 60}, {kCoeffOperand, 0, 60}});
    add(DYNAMIC_LAYER_SQUEEZE, f32, record_of(squeeze_param_t{}), refs_of({in1, out1}), io({{f32, {1, 3, 1, 5}}}), 1,
        {{kOutput, 0, 60}});
    slicelike_param_t sl = {};
    sl.axes[0] = 0, sl.axes[1] = -1, sl.axis_num = 2;
    add(DYNAMIC_LAYER_SLICELIKE, f32, record_of(sl), refs_of({in1, in2, out1}), io({{f32, {4, 5, 6}}, {f32, {2, 1, 3}}}),
        1, {{kOutput, 0, 120}});
  }
  {
    auto planned = [&](uint32_t type, std::vector<GlobalStep> steps, std::vector<IoInput> ins, uint32_t outputs,
                       std::vector<GlobalOperand> ops, uint32_t data_size = DSIZE_FP32) {
      std::vector<uint32_t> in_ids, out_ids;
      for (uint32_t i = 0; i < ins.size(); i++) in_ids.push_back(1 + i);
      for (uint32_t o = 0; o < outputs; o++) out_ids.push_back(10 + o);
      nets.push_back({description(in_ids, out_ids, global_plan(steps, out_ids)), std::move(ins), outputs, std::move(ops),
                      type, data_size});
    };
    auto step = [](uint32_t type, uint32_t data_size, const Record &rec, const Words &refs, std::vector<uint32_t> reads,
                   std::vector<uint32_t> writes) { return GlobalStep{layer(type, data_size, rec, refs), reads, writes}; };
    ref_pad_param_t rp = {};
    rp.pad_value = 0.5f;
    planned(DYNAMIC_LAYER_REF_PAD,
            {shape_const(20, {1, 0, 0, 2}),
             step(DYNAMIC_LAYER_REF_PAD, f32, record_of(rp), refs_of({in1, shape_ref(20), out1}), {1, 20}, {10})},
            io({{f32, {2, 3, 4, 5}}}), 1, {{kOutput, 0, 4 * 2 * 3 * 5 * 7}});
    planned(DYNAMIC_LAYER_REF_CROP,
            {shape_const(20, {1, 2, 2, 1}),
             step(DYNAMIC_LAYER_REF_CROP, f32, Record(), refs_of({in1, shape_ref(20), out1}), {1, 20}, {10})},
            io({{f32, {2, 3, 6, 7}}}), 1, {{kOutput, 0, 4 * 2 * 3 * 3 * 4}});
    coeff2neuron_param_t cn = {};
    cn.shape[0] = 2, cn.shape[1] = 3, cn.dims = 2, cn.dtype = f32;
    reshape_param_t flat = {};
    flat.shape_num = 1, flat.shape_spec[0] = -1, flat.ref_id = -1;
    planned(DYNAMIC_LAYER_COEFF2NEURON,
            {step(DYNAMIC_LAYER_COEFF2NEURON, f32, record_of(cn), Words().dword(kCoeffOffsets[1]).append(neuron_ref(7, 0)), {},
                  {7}),
             step(DYNAMIC_LAYER_RESHAPE, f32, record_of(flat), refs_of({neuron_ref(7, 0), out1}), {7}, {10})},
            io({}), 1, {{kOutput, 0, 24}, {kCoeffOperand, 1, 24}});
    // Shape tensors into device memory: a cast, an assignment by a computed
    // pattern, a copy from the ARM (host to device) after a device-to-host
    // read and the output layer.
    shape_cast_param_t sc = {};
    sc.dst_type = i32, sc.host_output = 0;
    planned(DYNAMIC_LAYER_SHAPE_CAST,
            {shape_const(20, {4, -3, 7, 1, 2, 3, 5, 8}),
             step(DYNAMIC_LAYER_SHAPE_CAST, f32, record_of(sc), refs_of({shape_ref(20), out1}), {20}, {10})},
            io({}), 1, {{kOutput, 0, 32}});
    shape_op_param_t so = {};
    so.binary_op = 0;
    planned(DYNAMIC_LAYER_SHAPE_ASSIGN,
            {shape_const(20, {0, 3}), shape_const(21, {-1, 3}),
             step(DYNAMIC_LAYER_SHAPE_OP, f32, record_of(so), refs_of({shape_ref(20), shape_ref(21), shape_ref(22)}), {20, 21},
                  {22}),
             step(DYNAMIC_LAYER_SHAPE_ASSIGN, f32, Record(), refs_of({in1, shape_ref(22), out1}), {1, 22}, {10})},
            io({{f32, {2, 3, 5}}}), 1, {{kOutput, 0, 120}});
    planned(DYNAMIC_LAYER_HOST2DEVICE,
            {GlobalStep{transfer_layer(DYNAMIC_LAYER_DEVICE2HOST, 0, refs_of({in1, shape_ref(20)})), {1}, {20}},
             GlobalStep{transfer_layer(DYNAMIC_LAYER_HOST2DEVICE, 0, refs_of({shape_ref(20), neuron_ref(7, kCoeffOffsets[1])})),
                        {20}, {7}},
             step(DYNAMIC_LAYER_OUTPUT, i32, Record(), refs_of({neuron_ref(7, 0), out1}), {7}, {10})},
            io({{i32, {2, 3}}}), 1, {{kOutput, 0, 24}, {kCoeffOperand, 1, 24}}, i32);
    // The shape-tensor layers, which compute on the ARM: two chains of them,
    // their results copied into the net outputs (host to device).
    auto shape_step = [](uint32_t type, const Record &rec, std::vector<uint32_t> reads, std::vector<uint32_t> writes,
                         std::vector<Words> lead = {}) {
      Words tail;
      for (const Words &w : lead) tail.append(w);
      for (uint32_t id : reads) tail.append(shape_ref(id));
      for (uint32_t id : writes) tail.append(shape_ref(id));
      return GlobalStep{layer(type, f32, rec, tail), reads, writes};
    };
    auto to_device = [&](uint32_t shape_id, uint32_t out_id) {
      return GlobalStep{transfer_layer(DYNAMIC_LAYER_HOST2DEVICE, 0, refs_of({shape_ref(shape_id), net_io_ref(out_id)})),
                        {shape_id}, {out_id}};
    };
    {
      shape_ref_param_t of_neuron = {};
      shape_pack_param_t pack = {};
      pack.input_num = 2, pack.axis = 0;
      shape_reorder_param_t reorder = {};
      reorder.order[0] = 2, reorder.order[1] = 0, reorder.order[2] = 1, reorder.order[3] = 3;
      shape_reverse_param_t reverse = {};
      reverse.axis = -1;
      shape_tile_param_t tile = {};
      tile.multiples_from_tensor = 1;
      shape_expand_ndims_param_t expand = {};
      expand.axis = 0, expand.num = 1;
      planned(DYNAMIC_LAYER_SHAPE_REF,
              {GlobalStep{layer(DYNAMIC_LAYER_SHAPE_REF, f32, record_of(of_neuron), refs_of({in1, shape_ref(20)})), {1}, {20}},
               GlobalStep{layer(DYNAMIC_LAYER_RANK, f32, record_of(of_neuron), refs_of({in1, shape_ref(21)})), {1}, {21}},
               shape_const(22, {7}), shape_step(DYNAMIC_LAYER_SHAPE_PACK, record_of(pack), {20, 22}, {23}),
               shape_step(DYNAMIC_LAYER_SHAPE_REORDER, record_of(reorder), {23}, {24}),
               shape_step(DYNAMIC_LAYER_SHAPE_REVERSE, record_of(reverse), {24}, {25}), shape_const(26, {2}),
               shape_step(DYNAMIC_LAYER_SHAPE_TILE, record_of(tile), {25, 26}, {27}),
               shape_step(DYNAMIC_LAYER_SHAPE_EXPAND_NDIMS, record_of(expand), {27}, {28}),
               shape_step(DYNAMIC_LAYER_SHAPE_SQUEEZE, record_of(shape_squeeze_param_t{}), {28}, {29}),
               shape_const(30, {-2}), shape_const(31, {-1}),
               shape_step(DYNAMIC_LAYER_SHAPE_SIZESLICE, Record(), {29, 30, 31}, {32}), to_device(29, 10),
               to_device(32, 11), to_device(21, 12)},
              io({{f32, {2, 3, 5}}}), 3, {{kOutput, 0, 32}, {kOutput, 1, 8}, {kOutput, 2, 4}});
    }
    {
      shape_reduce_param_t reduce = {};
      reduce.keep_dims = 1, reduce.method = 1, reduce.axis_num = 1, reduce.axes[0] = 1;
      shape_split_param_t split = {};
      split.split_axis = 0, split.split_sizes[0] = 2, split.split_num = 1;
      shape_select_param_t select = {};
      select.else_value = uint32_t(-7), select.else_is_scalar = 1;
      shape_slice_param_t slice = {};
      slice.begin_1d = uint8_t(-4), slice.end_1d = 100, slice.stride_1d = 2;
      shape_op_param_t add_op = {};
      add_op.binary_op = 0;
      shape_unary_param_t unary = {};
      unary.op = 10;
      planned(DYNAMIC_LAYER_SHAPE_RESHAPE,
              {shape_const_block(20, {2, 3}, {1, 2, 3, 4, 5, 6}), shape_const(21, {3, -1}),
               shape_step(DYNAMIC_LAYER_SHAPE_RESHAPE, Record(), {20, 21}, {22}),
               shape_step(DYNAMIC_LAYER_SHAPE_REDUCE, record_of(reduce), {20}, {23}),
               shape_const(24, {1, 2, 3, 4, 5}), shape_step(DYNAMIC_LAYER_SHAPE_SPLIT, record_of(split), {24}, {25, 26}),
               shape_const(27, {1, 0, 5}), shape_const(28, {10, 20, 30}),
               shape_step(DYNAMIC_LAYER_SHAPE_SELECT, record_of(select), {27, 28}, {29}),
               shape_step(DYNAMIC_LAYER_SHAPE_SLICE, record_of(slice), {24}, {30}),
               shape_const(31, {0}), shape_const(32, {2}), shape_const(33, {5}),
               shape_step(DYNAMIC_LAYER_SHAPE_RANGE, Record(), {31, 32, 33}, {34}),
               shape_step(DYNAMIC_LAYER_SHAPE_OP, record_of(add_op), {29, 34}, {35}),
               shape_const(36, {int32_t(bits(0.5f)), int32_t(bits(-1.5f))}, f32),
               shape_step(DYNAMIC_LAYER_SHAPE_UNARY, record_of(unary), {36}, {37}),
               to_device(22, 10), to_device(35, 11), to_device(23, 12), to_device(37, 13), to_device(26, 14)},
              io({}), 5, {{kOutput, 0, 24}, {kOutput, 1, 12}, {kOutput, 2, 8}, {kOutput, 3, 8}, {kOutput, 4, 8}});
    }
    // Tensor arrays, their buffers at the second scratch offset from the
    // neuron base: write, read and size; split and concat; scatter and
    // gather; the image out (to a neuron tensor among the coefficients: an
    // offset below the boundary counts from the coefficient base) and back.
    auto array_rec = [](std::vector<int32_t> shape, uint32_t clear, uint32_t dynamic, uint32_t same, uint32_t bytes) {
      tensorarray_param_t r = {};
      for (size_t i = 0; i < shape.size(); i++) r.elem_shape[i] = shape[i];
      r.elem_dims = uint32_t(shape.size()), r.clear_after_read = clear, r.dynamic_size = dynamic, r.same_shape = same;
      r.global_buffer_size = bytes;
      return record_of(r);
    };
    auto value_rec = [](uint32_t sync) {
      ta_write_param_t r = {};
      r.sync = sync;
      return record_of(r);
    };
    const Words ta = ta_ref(7, kScratchOffsets[1]);
    auto make_array = [&](const Record &rec) {
      return step(DYNAMIC_LAYER_TENSORARRAY, f32, rec, refs_of({shape_ref(20), ta}), {20}, {7});
    };
    planned(DYNAMIC_LAYER_TA_WRITE,
            {shape_const(20, {2}), shape_const(21, {1}), make_array(array_rec({2, 3}, 0, 0, 1, 0x4000)),
             step(DYNAMIC_LAYER_TA_WRITE, f32, value_rec(1), refs_of({ta, shape_ref(21), in1}), {7, 21, 1}, {}),
             step(DYNAMIC_LAYER_TA_READ, f32, Record(), refs_of({ta, shape_ref(21), out1}), {7, 21}, {10}),
             step(DYNAMIC_LAYER_TA_SIZE, f32, Record(), refs_of({ta, shape_ref(22)}), {7}, {22}),
             GlobalStep{transfer_layer(DYNAMIC_LAYER_HOST2DEVICE, 0, refs_of({shape_ref(22), out2})), {22}, {11}}},
            io({{f32, {2, 3}}}), 2, {{kOutput, 0, 24}, {kOutput, 1, 4}, {kScratchOperand, 1, 0x4000}});
    planned(DYNAMIC_LAYER_TA_SPLIT,
            {shape_const(20, {2}), shape_const(21, {2, 3}), make_array(array_rec({}, 1, 0, 0, 0x3000 + 40)),
             step(DYNAMIC_LAYER_TA_SPLIT, f32, value_rec(0), refs_of({ta, in1, shape_ref(21)}), {7, 1, 21}, {}),
             step(DYNAMIC_LAYER_TA_CONCAT, f32, Record(), refs_of({ta, out1}), {7}, {10})},
            io({{f32, {5, 2}}}), 1, {{kOutput, 0, 40}, {kScratchOperand, 1, 0x3000 + 40}});
    planned(DYNAMIC_LAYER_TA_SCATTER,
            {shape_const(20, {3}), shape_const(21, {1, 0}), shape_const(22, {0, 2}),
             make_array(array_rec({4}, 1, 0, 0, 0x4000)),
             step(DYNAMIC_LAYER_TA_SCATTER, f32, value_rec(0), refs_of({ta, shape_ref(21), in1}), {7, 21, 1}, {}),
             step(DYNAMIC_LAYER_TA_GATHER, f32, Record(), refs_of({ta, shape_ref(22), out1}), {7, 22}, {10})},
            io({{f32, {2, 4}}}), 1, {{kOutput, 0, 32}, {kScratchOperand, 1, 0x4000}});
    planned(DYNAMIC_LAYER_DEVICE2HOST,
            {shape_const(20, {3}), shape_const(21, {1}), make_array(array_rec({5, 2}, 0, 0, 1, 0x10000)),
             step(DYNAMIC_LAYER_TA_WRITE, f32, value_rec(0), refs_of({ta, shape_ref(21), in1}), {7, 21, 1}, {}),
             GlobalStep{transfer_layer(DYNAMIC_LAYER_HOST2DEVICE, 1, refs_of({ta, neuron_ref(8, kCoeffOffsets[2])})), {7}, {8}},
             GlobalStep{transfer_layer(DYNAMIC_LAYER_DEVICE2HOST, 1, refs_of({neuron_ref(8, 0), ta_ref(9, 0)})), {8}, {9}},
             step(DYNAMIC_LAYER_TA_READ, f32, Record(), refs_of({ta_ref(9, 0), shape_ref(21), neuron_ref(12, 0)}), {9, 21},
                  {12}),
             step(DYNAMIC_LAYER_OUTPUT, f32, Record(), refs_of({neuron_ref(12, 0), out1}), {12}, {10})},
            io({{f32, {5, 2}}}), 1, {{kOutput, 0, 40}, {kScratchOperand, 1, 0x10000}, {kCoeffOperand, 2, 0x3000}});
  }
  return nets;
}

void write_global_nets(host::Card &card) {
  const std::vector<GlobalNet> nets = global_nets();
  for (size_t k = 0; k < nets.size(); k++)
    card.write(kGlobalNets + k * kNetStride, nets[k].desc.raw().data(), nets[k].desc.raw().size());
}

// An address for `bytes` of an operand: flush against `end` (the end of
// device memory, or of the part the ARM's window shows), a few bytes before or
// past it, at it or far past it, at 2^40 plus the device canary, or anywhere
// in 64 bits.
uint64_t hostile_place(Rng &r, uint64_t bytes, uint64_t end = GLOBAL_MEM_END_ADDR) {
  switch (r.below(8)) {
    case 0: case 1: return end - bytes;
    case 2: case 3: return end - bytes + static_cast<uint64_t>(static_cast<int64_t>(r.below(33)) - 16);
    case 4: return end + 4 * r.below(1024);
    case 5: return (1ull << 40) + kDeviceCanary;
    case 6: return (1ull << 40) + kDeviceCanary - bytes / 2;
    default: return r.chance(50) ? r.next() : end - bytes - 4 * r.below(64);
  }
}

// The end of the device memory the ARM's window shows (message scratch the
// ARM reads must lie below it).
constexpr uint64_t kArmWindowEnd = GLOBAL_MEM_START_ADDR + (0x100000000ull - DDR_ARM_BASE);

const std::vector<GlobalNet> &all_global_nets() {
  static const std::vector<GlobalNet> nets = global_nets();
  return nets;
}

// Puts operand `op` of a run at `at`.
void place_operand(net::RunMessage &m, const GlobalOperand &op, uint64_t at) {
  switch (op.kind) {
    case kOutput: m.outputs[op.index].addr = at; break;
    case kCoeffOperand: m.coeff_base = at - kCoeffOffsets[op.index]; break;
    case kScratchOperand: m.neuron_base = at - kScratchOffsets[op.index]; break;
    case kMessageScratch: m.scratch_addr = at; break;
  }
}

net::RunMessage global_run_of(uint32_t which) {
  const GlobalNet &g = all_global_nets()[which];
  net::RunMessage m;
  m.description_addr = kGlobalNets + which * kNetStride;
  m.description_words = static_cast<uint32_t>((g.desc.size_bytes() + 3) / 4);
  return m;
}

Message global_operands(Rng &r) {
  const std::vector<GlobalNet> &nets = all_global_nets();
  const uint32_t which = r.below(static_cast<uint32_t>(nets.size()));
  const GlobalNet &g = nets[which];
  net::RunMessage m = global_run_of(which);
  uint32_t slot = r.below(24);
  for (net::IoInput in : g.inputs) {
    in.addr = tensor_address(r, slot++);
    m.inputs.push_back(in);
  }
  for (uint32_t o = 0; o < g.outputs; o++) m.outputs.push_back(net::IoOutput{tensor_address(r, slot++), 0, 0});
  m.coeff_base = tensor_address(r, slot++);
  m.neuron_base = tensor_address(r, slot++);
  m.scratch_addr = tensor_address(r, slot++);
  // Half the runs stage in the ARM's window (the layers that read their
  // message scratch on the ARM compute only there).
  if (r.chance(50)) m.scratch_addr = kArmScratch + (m.scratch_addr - kSandbox);
  m.addr_boundary = 0x1000000;
  m.return_shape = r.chance(50);
  m.shape_addr = tensor_address(r, slot++);
  // One operand placed, sometimes a second.
  const uint32_t placed = r.chance(25) ? 2 : 1;
  for (uint32_t k = 0; k < placed; k++) {
    const GlobalOperand &op = g.operands[r.below(static_cast<uint32_t>(g.operands.size()))];
    // Message scratch against either end: the ARM reads some of it.
    const uint64_t at =
        op.kind == kMessageScratch && r.chance(50) ? hostile_place(r, op.bytes, kArmWindowEnd) : hostile_place(r, op.bytes);
    place_operand(m, op, at);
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

// The ITCM canary: from kCanaryItcm to the end of ITCM, but never over the ARM
// image, whose code and constants run from ITCM and whose data's initial
// values lie there too (up to `__bin_end`). Natively nothing runs from ITCM.
struct Region {
  uint32_t at, bytes;
};
Region itcm_canary(host::Card &card) {
  uint32_t at = kCanaryItcm;
  if (const emu::ArmCore *core = card.emulator()) at = std::max(at, (core->image().symbol("__bin_end") + 255u) & ~255u);
  return {at, at < ITCM_SIZE ? ITCM_SIZE - at : 0};
}

}  // namespace

std::string Message::script() const {
  std::string s = "send " + std::to_string(id);
  for (uint32_t w : payload) s += " " + hex(w);
  if (tag != 1) s += " tag=" + hex(tag);
  if (lying_length) s += " len=" + std::to_string(param_len);
  return s;
}

size_t global_net_count() { return all_global_nets().size(); }

GlobalNetInfo global_net_info(size_t k) {
  const GlobalNet &g = all_global_nets().at(k);
  GlobalNetInfo info;
  info.type = g.type, info.data_size = g.data_size;
  for (const GlobalOperand &op : g.operands)
    info.operands.push_back({static_cast<uint32_t>(op.kind), op.index, op.bytes});
  return info;
}

Message global_net_run(size_t k, int operand, uint64_t addr) {
  const GlobalNet &g = all_global_nets().at(k);
  net::RunMessage m = global_run_of(static_cast<uint32_t>(k));
  uint32_t slot = 0;
  for (net::IoInput in : g.inputs) {
    in.addr = kSandbox + (uint64_t{slot++} << 16);
    m.inputs.push_back(in);
  }
  for (uint32_t o = 0; o < g.outputs; o++) m.outputs.push_back(net::IoOutput{kSandbox + (uint64_t{slot++} << 16), 0, 0});
  m.coeff_base = kSandbox + (uint64_t{slot++} << 16);
  m.neuron_base = kSandbox + (uint64_t{slot++} << 16);
  m.scratch_addr = kArmScratch + (uint64_t{slot++} << 16);
  m.addr_boundary = 0x1000000;
  m.return_shape = 1;
  m.shape_addr = kSandbox + (uint64_t{slot++} << 16);
  if (operand >= 0) place_operand(m, g.operands.at(static_cast<size_t>(operand)), addr);
  return Message{111, net::run_payload(m)};
}

void write_global_operand_nets(host::Card &card) { write_global_nets(card); }

uint64_t global_net_description_addr(size_t k) { return kGlobalNets + k * kNetStride; }

std::vector<uint32_t> global_net_description(size_t k) {
  const net::Words &d = all_global_nets().at(k).desc;
  std::vector<uint32_t> w((d.size_bytes() + 3) / 4, 0);
  std::memcpy(w.data(), d.raw().data(), d.raw().size());
  return w;
}

std::vector<Message> messages(const Options &options) {
  Rng r{options.seed}, windows{options.seed ^ 0x3f995ec4ull}, floats{options.seed ^ 0x7f800000ull};
  Rng overlaps{options.seed ^ 0x5c7a7c4ull};  // scratch over outputs, one message in 16
  Rng ends{options.seed ^ 0x6e3d0a71ull};     // network tensors at the end of device memory, one in 16
  Rng globals{options.seed ^ 0x91e10da5ull};  // global layers' operands at the end, one in 16
  // ZV_FUZZ_GLOBALS=1: every message from the global layers' stream (a
  // campaign aimed at their operands alone).
  const bool globals_only = std::getenv("ZV_FUZZ_GLOBALS") != nullptr && std::atoi(std::getenv("ZV_FUZZ_GLOBALS")) != 0;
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
    if (i % 16 == 9 || globals_only) m = global_operands(globals);
    out.push_back(i % 8 == 7 && !globals_only ? extra(windows) : m);
  }
  return out;
}

Report run(host::Card &card, const Options &options) {
  Report rep;
  const Region itcm_at = itcm_canary(card);
  const std::vector<uint8_t> itcm = pattern(itcm_at.bytes, 0x5a), dtcm = pattern(kCanaryDtcmBytes, 0xa5);
  card.write(itcm_at.at, itcm.data(), itcm.size());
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
      const size_t console_at = card.console_mark();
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
        rep.answers.push_back(a->result);
        // "ASSERT <file>: <function>: <line>: <condition>" lines since the send.
        const std::string text = card.console_since(console_at);
        if (std::getenv("ZV_FUZZ_TRACE")) std::fprintf(stderr, "-> result %u\n%s", a->result, text.c_str());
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
        rep.answers.push_back(-1);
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
    if (card.read(itcm_at.at, itcm.size()) != itcm || card.read(kCanaryDtcm, dtcm.size()) != dtcm ||
        card.read(kDeviceCanary, device_canary.size()) != device_canary) {
      rep.canary_changes++;
      note("a canary region changed");
      card.write(itcm_at.at, itcm.data(), itcm.size());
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
