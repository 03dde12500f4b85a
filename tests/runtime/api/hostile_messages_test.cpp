// One-message scripts a hostile host sent that stopped the card, each a named
// case: the card answers it (1009 for a record it refuses) and serves the
// memset after it, on every API card (three deferred seeds with the race
// checker, and the ARM image, which faults on a misaligned access the host
// build would hide). The records are written as raw words (addresses as two
// words, low first), as the host sent them.
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "api_checks.h"
#include "card.h"
#include "fw_test.h"
#include "interp/fullnet.h"
#include "net_writer.h"
#include "runtime/firmware_main.h"
#include "runtime/regs.h"

namespace zv::test {
namespace {

using Words = std::vector<uint32_t>;

constexpr uint64_t kA = 0x140000000ull;  // device memory the cases name
constexpr uint64_t kEnd = GLOBAL_MEM_END_ADDR;

// A record built word by word.
struct Rec {
  Words w;
  Rec &addr(uint64_t a) {
    w.push_back(static_cast<uint32_t>(a));
    w.push_back(static_cast<uint32_t>(a >> 32));
    return *this;
  }
  Rec &u(std::initializer_list<uint32_t> v) {
    w.insert(w.end(), v);
    return *this;
  }
};

// Addresses kA + i MB, and one that is `off` bytes past such an address.
uint64_t mb(int i, uint32_t off = 0) { return kA + (uint64_t{static_cast<uint32_t>(i)} << 20) + off; }

struct Hostile {
  const char *what;
  uint32_t id;
  Words payload;
  uint32_t result;
  std::string console;  // text the answer prints ("" for none)
  std::vector<std::pair<uint64_t, Words>> memory = {};  // device memory written first
};

// The concat record: ten inputs, the output, ten shapes, the output shape,
// ten flags, the input count and the axis.
Words concat(uint64_t input, Words shape, Words out_shape, uint32_t axis) {
  Rec r;
  r.addr(input);
  for (int i = 1; i < 10; i++) r.addr(0);
  r.addr(mb(1));
  r.u({shape[0], shape[1], shape[2], shape[3]});
  for (int i = 1; i < 10; i++) r.u({0, 0, 0, 0});
  r.u({out_shape[0], out_shape[1], out_shape[2], out_shape[3]});
  for (int i = 0; i < 10; i++) r.u({0});
  return r.u({1, axis}).w;
}

// The API 110 record: input and output entries (host address, net address,
// items, item length, data type with the net's and the host's store modes),
// two command buffers and no groups.
struct Entry {
  uint64_t host, net;
  uint32_t n, len, type, net_mode, host_mode;
};
Words multi(const std::vector<Entry> &in, const std::vector<Entry> &out) {
  Rec r;
  for (const auto *list : {&in, &out}) {
    r.u({static_cast<uint32_t>(list->size())});
    for (const Entry &e : *list)
      r.addr(e.host).addr(e.net).u({e.n, e.len, e.type | e.net_mode << 16 | e.host_mode << 24});
  }
  return r.addr(mb(8)).addr(mb(9)).u({0}).w;
}

Words dynamic_run(std::vector<net::IoInput> inputs, bool has_4n) {
  net::RunMessage m;
  m.description_addr = mb(8), m.description_words = 4, m.has_4n_addr = has_4n;
  m.inputs = std::move(inputs);
  m.outputs.push_back(net::IoOutput{mb(9), 0, 0});
  return net::run_payload(m);
}

// ---- Network tensors at the end of device memory ----
// A run of one global layer converting net input 1 into net output 2, 8-bit
// into float (a copy four times the input's bytes) or float into 8-bit (4N),
// its description at mb(8).
net::Words convert_net(uint32_t from, uint32_t to) {
  const net::Words refs = net::Words().append(net::net_io_ref(1)).append(net::net_io_ref(2));
  return net::description({1}, {2},
                          {net::global_group({1}, {}, net::layer(DYNAMIC_LAYER_DTYPE_CONVERT, from == 2 ? 2 : 0,
                                                                 net::record<dtype_convert_param_t>([&](auto &r) {
                                                                   r.from_type = from; r.to_type = to;
                                                                 }), refs))});
}
Words convert_run(uint32_t from, uint32_t to, net::IoInput in, uint64_t out) {
  net::RunMessage m;
  m.description_addr = mb(8), m.description_words = static_cast<uint32_t>(convert_net(from, to).size_bytes() / 4);
  m.inputs.push_back(in);
  m.outputs.push_back(net::IoOutput{out, 0, 0});
  return net::run_payload(m);
}
Words int8_to_float_run(Words shape, uint64_t out) { return convert_run(2, 0, {mb(2), 0, 2, shape, 0}, out); }
std::vector<std::pair<uint64_t, Words>> convert_memory(uint32_t from, uint32_t to) {
  return {{mb(8), convert_net(from, to).words()}};
}
std::vector<std::pair<uint64_t, Words>> int8_to_float_memory() { return convert_memory(2, 0); }

// The heatprobe's words: a one-channel input of 2^32 - 1 rows with 2^32 - 1
// zeros inserted between them.
Words heatprobe_overflow() {
  Words w(38, 0);
  w[8] = 1, w[9] = 1, w[10] = 0xffffffffu, w[11] = 4, w[12] = 1, w[13] = 1;
  w[14] = w[15] = w[16] = w[17] = 1, w[20] = w[21] = 1, w[31] = 0xffffffffu;
  return w;
}

// An 8-bit convolution of 4 x 4 x 4 x 4 with 1 x 1 kernels and the given
// input stride mode (offset 160).
Words conv_fix8b(uint32_t mode) {
  return Rec{}
      .addr(mb(0))
      .addr(mb(1))
      .addr(mb(2))
      .addr(mb(3))
      .u({4, 4, 4, 4, 1, 4, 1, 1, 1, 1, 0, 0, 0, 0, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, mode, 0})
      .w;
}

// An affine nearest warp of one 4 x 4 image at kA into one 4 x 4 output, the
// table (output address, then the matrix) at kA + 1 MB.
Words warp() {
  return Rec{}
      .addr(mb(0)).addr(0).addr(0).addr(0)
      .addr(mb(1))
      .u({1, 0, 0, 0, 4, 0, 0, 0})
      .u({0, 1, 1, 4, 4, 4, 4, 4, 4, 0, 0, 0})
      .w;
}

// Records whose windows or sizes pass the operands they name (where the
// operand lies at the end of device memory, a read past it stops the card).
// A slice of `input` (shape, axis) into outputs of `sizes` at kA + 2 MB on.
Words slice(uint64_t input, Words shape, uint32_t axis, Words sizes) {
  Rec r;
  r.addr(input).u({static_cast<uint32_t>(sizes.size())});
  for (size_t i = 0; i < sizes.size(); i++) r.addr(mb(2 + static_cast<int>(i)));
  r.u({shape[0], shape[1], shape[2], shape[3], axis});
  r.w.insert(r.w.end(), sizes.begin(), sizes.end());
  return r.w;
}

// A float (144) or 8-bit 1N (145) pad of a 1 x 1 x 2 x 2 input at kA padded
// before its rows by `before`, the output ending where device memory ends.
Words pad(uint32_t id, uint32_t mode, uint32_t before) {
  const uint32_t bytes = (id == 144 ? 4 : 1) * (2 + before) * 2;
  const uint64_t out = kEnd - bytes;
  if (id == 144) return Rec{}.addr(mb(0)).addr(out).u({1, 1, 2, 2, 0, 0, 0, 0, before, 0, 0, 0, 0, mode}).w;
  return Rec{}.addr(mb(0)).addr(out).u({0}).addr(mb(1)).u({0}).addr(mb(2))
      .u({1, 1, 2, 2, 0, 0, 0, 0, before, 0, 0, 0, 0, mode}).w;
}

// API 702 over four floats at kA (two of them non-zero), its count scratch at
// `scratch`.
Words where(uint64_t scratch) {
  return Rec{}.addr(mb(0)).addr(mb(1)).addr(mb(2)).addr(mb(3)).addr(scratch).u({1, 4, 0, 0, 0, 0, 0, 0, 0}).w;
}

// The heatprobe's words with small fields: one 1 x 1 input, a kernel of no
// rows.
Words heatprobe_small() {
  Words w(38, 0);
  w[8] = w[9] = w[10] = w[11] = w[12] = w[13] = 1;
  w[15] = w[16] = w[17] = w[20] = w[21] = 1;
  return w;
}

// ---- Scratch and buffers over outputs ----
// Records whose scratch or buffer lies inside or across an output the engines
// store while the layer (or the core) still writes the scratch: what such a
// request leaves would depend on which gets there last. Every operand sits
// at kA + i MB; the scratch is placed `off` bytes past the output's start.
// Softmax loss (69, 71) of 1 x 4 classes x 4 positions: the probabilities are
// 64 bytes at kA + 2 MB.
Words softmax_loss_buffer(int64_t off) {
  return Rec{}.addr(mb(0)).addr(mb(1)).addr(mb(2)).addr(mb(3)).addr(mb(2) + off).u({0x3f800000u, 1, 4, 0, 4}).w;
}

const float kDenormal = 1e-45f;
uint32_t bits(float f) {
  uint32_t b;
  std::memcpy(&b, &f, 4);
  return b;
}

std::vector<Hostile> cases() {
  const char *misaligned = "global % align == 0";
  const char *mirror = "pad_mirror_inside(mode, pads[i][0], in[i])";
  return {
      // ---- Host data the core reads through its window, misaligned ----
      {"accuracy scratch ending in 3", 12,
       Rec{}.addr(mb(0)).addr(mb(1)).addr(mb(2)).addr(mb(3)).addr(mb(4, 3)).u({2, 4, 1}).w, 1009, misaligned},
      {"softmax loss buffer ending in 3 (the fuzzer's script)", 69,
       {0x23b1d00, 0x1, 0x4742d00, 0x1, 0x262c900, 0x1, 0x3158e00, 0x1, 0x57a5cc3, 0x1, 0x3f800000, 0x5, 0x4, 0x2,
        0x3},
       1009, misaligned},
      {"bidirectional softmax loss buffer ending in 2", 71,
       Rec{}.addr(mb(0)).addr(mb(1)).addr(mb(2)).addr(mb(3)).addr(mb(4, 2)).u({bits(1.0f), 2, 4, 0, 3}).w, 1009,
       misaligned},
      {"word2vec buffer ending in 1", 127,
       Rec{}.addr(mb(0)).addr(mb(1)).addr(mb(2)).addr(mb(3)).addr(mb(3, 0x80000)).addr(mb(4, 1))
           .u({bits(1.0f), 1, 1, 4, 4}).w,
       1009, misaligned},
      {"CTC loss buffer ending in 2", 140,
       Rec{}.addr(mb(0)).addr(mb(1)).addr(mb(2)).addr(mb(3)).addr(mb(4, 2)).u({3, 3, 2}).w, 1009, misaligned},
      {"feature match work buffer ending in 2", 509,
       Rec{}.addr(mb(0)).addr(mb(1)).addr(mb(2)).addr(mb(3)).addr(mb(4, 2)).u({1, 4, 4, 1, 0}).w, 1009, misaligned},
      // ---- Addresses inside tables and entries ----
      {"concat reading four rows of an input 16 bytes before the end", 91,
       concat(kEnd - 16, {1, 1, 1, 4}, {4, 4, 4, 4}, 1), 1009, "api_dense(4, rows, len)"},
      {"8-bit concat reading four rows of an input 16 bytes before the end", 92,
       concat(kEnd - 16, {1, 1, 1, 4}, {4, 4, 4, 4}, 2), 1009, "api_dense(4, rows, len)"},
      {"concat writing past the output's row", 91, concat(mb(2), {1, 1, 1, 4}, {1, 1, 1, 2}, 0), 1009,
       "offset + len <= row"},
      {"multi-network output entry of 255 items 64 bytes before the end", 110,
       multi({}, {{kEnd - 0x40, mb(2), 255, 1, 0, 0, 0}}), 1009, "api_global_fits(t.host_addr"},
      {"multi-network output entry beyond device memory", 110, multi({}, {{kEnd + 0x1000, mb(2), 4, 1, 0, 0, 0}}),
       1009, "api_global_fits(t.host_addr"},
      {"multi-network output entry in the ARM's data memory", 110,
       multi({}, {{DTCM_BASE, mb(2), 4, 1, 0, 0, 0}}), 1009, "api_global_fits(t.host_addr"},
      {"multi-network 4N input entry running past the end", 110, multi({{mb(2), kEnd - 4, 4, 4, 3, 2, 0}}, {}),
       1009, "api_dense(1, n4, t.len)"},
      {"warp table naming an output beyond device memory", 112, warp(), 1009, "output 0 at 0x500000000",
       {{mb(1), {0, 5, bits(1.0f), 0, 0, 0, bits(1.0f), 0}}}},
      {"warp table naming an output inside device memory", 112, warp(), 0, "",
       {{mb(1), {static_cast<uint32_t>(mb(3)), 1, bits(1.0f), 0, 0, 0, bits(1.0f), 0}}}},
      {"dynamic network input entry at 0xfffffff0", 111, dynamic_run({{0xfffffff0u, 0, 0, {1, 4}, 4}}, false), 1009,
       "api_global_fits(inputs[i].addr"},
      // ---- Network tensors at the end of device memory ----
      {"dynamic network 8-bit input of 0x7ffffffc x 7 into a float copy of 60 GB", 111,
       int8_to_float_run({0x7ffffffcu, 7}, mb(9)), 1009, "bytes <= 0 || api_global_fits(addr, api_dense(1, bytes))",
       int8_to_float_memory()},
      {"dynamic network float copy of 4 x 8 bytes ending 4 bytes past the end", 111,
       int8_to_float_run({4, 8}, kEnd - 124), 1009, "bytes <= 0 || api_global_fits(addr, api_dense(1, bytes))",
       int8_to_float_memory()},
      {"dynamic network float copy of 4 x 8 bytes ending at the end", 111, int8_to_float_run({4, 8}, kEnd - 128), 0,
       "", int8_to_float_memory()},
      {"dynamic network float copy of 1 x 4 x 2 into 32 bytes of 4N 26 bytes before the end, elem_num 8 (the "
       "fuzzer's script)",
       111, convert_run(0, 2, {kEnd - 32, 0, 0, {1, 4, 2}, 8}, kEnd - 26), 1009,
       "bytes <= 0 || api_global_fits(addr, api_dense(1, bytes))", convert_memory(0, 2)},
      {"dynamic network input whose item count wraps 64 bits to 0", 111,
       dynamic_run({{mb(2), 0, 0, {1, 0x10000, 0x10000, 0x10000, 0x10000}, 0}}, false), 1009,
       "api_global_fits(inputs[i].addr, api_dense(elem, items, (i64)per_item))"},
      {"dynamic network 4N input whose item count wraps 64 bits to 0", 111,
       dynamic_run({{mb(2), mb(4), 2, {4, 0x10000, 0x10000, 0x10000, 0x10000}, 0}}, true), 1009,
       "per_item <= 0x7fffffffu / 4"},
      // ---- Descriptor fields the engines do not take ----
      {"sort asked for 5 results of 4 keys (the fuzzer's script)", 508,
       {0x308d500, 0x1, 0x6000080, 0x1, 0x4, 0x41d9c00, 0x1, 0x2000540, 0x1, 0x5, 0x0, 0x3, 0x6}, 1009,
       "out_len <= len"},
      {"8-bit convolution with input stride mode 2", 83, conv_fix8b(2), 1009, "input_mode = 2, must be 0 (aligned) or 3 (strides given)"},
      {"8-bit convolution with input stride mode 1", 83, conv_fix8b(1), 1009, "input_mode = 1, must be 0 (aligned) or 3 (strides given)"},
      {"8-bit convolution with input stride mode 3", 83, conv_fix8b(3), 0, ""},
      // ---- Index data outside the input ----
      {"index select through the gather engine with index 1285010917", 181,
       Rec{}.addr(mb(0)).addr(mb(1)).u({4}).addr(mb(2)).addr(mb(3)).addr(mb(4)).u({4, 8, 0, 0, 0, 0, 0, 0, 0, 1, 0})
           .w,
       1009, "index 1285010917 at 0, must be 0..7 (the axis's extent 8)", {{mb(1), {0x4c97b5e5u, 2, 1, 0}}}},
      {"index select through the gather engine with index -1", 181,
       Rec{}.addr(mb(0)).addr(mb(1)).u({4}).addr(mb(2)).addr(mb(3)).addr(mb(4)).u({4, 8, 0, 0, 0, 0, 0, 0, 0, 1, 0})
           .w,
       1009, "index -1 at 0, must be 0..7 (the axis's extent 8)", {{mb(1), {0xffffffffu, 2, 1, 0}}}},
      // ---- Windows and sizes past the operands the records name ----
      {"float slice of 4 elements into 3 and 3, the input at the end", 115, slice(kEnd - 16, {1, 1, 1, 4}, 3, {3, 3}),
       1009, "sum <= extent"},
      {"8-bit slice of 4 bytes into 2 and 4, the input at the end", 143, slice(kEnd - 4, {1, 1, 1, 4}, 3, {2, 4}),
       1009, "sum <= extent"},
      {"float reflect pad of 2 rows of a 2-row input", 144, pad(144, 1, 2), 1009, mirror},
      {"float symmetric pad of 3 rows of a 2-row input", 144, pad(144, 2, 3), 1009, mirror},
      {"8-bit reflect pad of 2 rows of a 2-row input", 145, pad(145, 1, 2), 1009, mirror},
      {"crop of rows 1 and 2 of a 2-row input", 94,
       Rec{}.addr(mb(0)).addr(mb(1)).u({0, 0, 1, 0, 1, 1, 2, 4, 1, 1, 2, 4}).w, 1009,
       "(i64)offset[i] + out[i] <= in[i]"},
      {"concat of a one-row input into two output rows", 91, concat(mb(0), {1, 1, 1, 4}, {1, 1, 2, 4}, 3), 1009,
       "in_rows == rows"},
      {"8-bit concat of one group into two output groups", 92, concat(mb(0), {4, 1, 1, 4}, {8, 1, 1, 4}, 1), 1009,
       "in_rows == rows"},
      {"concat of 2 elements into a row of 4", 91, concat(mb(0), {1, 1, 1, 2}, {1, 1, 1, 4}, 3), 1009,
       "offset == row"},
      {"8-bit split of 4 bytes into 3 and 3, the input at the end", 146,
       Rec{}.addr(kEnd - 4).addr(mb(1)).addr(mb(2))
           .u({static_cast<uint32_t>(DDR_ARM_BASE + (mb(3) - GLOBAL_MEM_START_ADDR)), 4, 0, 0, 3})
           .u({3, 3, 0, 0, 0, 0, 0, 0, 0, 0, 2})
           .addr(mb(4)).addr(mb(5)).addr(0).addr(0).addr(0).addr(0).addr(0).addr(0).addr(0).addr(0)
           .w,
       1009, "sum <= extent", {{mb(3), {1, 1, 1, 4}}}},
      {"copy of a 4 x 2 image into a 2 x 2 one", 507,
       Rec{}.addr(mb(0)).addr(mb(1)).addr(0).u({1, 4, 4, 2, 2, 2, 2, 1, 0, 0, 0, 0, 0, 0}).w, 1009,
       "rec.src_width <= rec.dst_width"},
      {"where with its count scratch inside its output", 702, where(mb(1, 4)), 1009,
       "api_apart(rec.count_scratch_addr, count_word, rec.output", {{mb(0), {0, bits(1.0f), 0, bits(2.0f)}}}},
      {"where with its count scratch beside its output", 702, where(mb(4)), 0, "",
       {{mb(0), {0, bits(1.0f), 0, bits(2.0f)}}}},
      {"heatprobe with a kernel of no rows", ZVKERNEL_API_ID, heatprobe_small(), 0, ""},
      // ---- Scratch and buffers over outputs ----
      {"bidirectional softmax loss buffer over the output's last 48 bytes", 71, softmax_loss_buffer(16), 1009,
       "api_apart(rec.buffer_addr, buffer, rec.prob_addr, data)"},
      {"softmax loss buffer across the output's start", 69, softmax_loss_buffer(-8), 1009,
       "api_apart(rec.buffer_addr, buffer, rec.prob_addr, data)"},
      {"accuracy buffer inside its output", 12,
       Rec{}.addr(mb(0)).addr(mb(1)).addr(mb(2)).addr(mb(3)).addr(mb(1, 4)).u({2, 4, 1}).w, 1009,
       "api_apart(rec.buffer_addr, buffer, rec.output_addr, output)"},
      {"CTC loss buffer inside the beta table", 140,
       Rec{}.addr(mb(0)).addr(mb(1)).addr(mb(2)).addr(mb(3)).addr(mb(3, 4)).u({3, 3, 2}).w, 1009,
       "api_apart(rec.buffer_addr, buffer, rec.beta_addr, table)"},
      {"word2vec buffer inside the output-vector table", 127,
       Rec{}.addr(mb(0)).addr(mb(1)).addr(mb(2)).addr(mb(3)).addr(mb(3, 0x80000)).addr(mb(1, 8))
           .u({bits(1.0f), 1, 1, 4, 4}).w,
       1009, "api_apart(rec.buffer_addr, buffer, rec.syn1_addr, table)"},
      {"feature match work buffer over the scores", 509,
       Rec{}.addr(mb(0)).addr(mb(1)).addr(mb(2)).addr(mb(3)).addr(mb(2)).u({1, 4, 4, 1, 0}).w, 1009,
       "api_apart(rec.work, api_dense(6, B, n), rec.scores_out"},
      {"sort buffer inside the sorted values (along the first of two dimensions)", 180,
       Rec{}.addr(mb(0)).addr(mb(1)).addr(mb(2)).addr(mb(2, 4)).addr(mb(4)).addr(mb(5))
           .u({4, 4, 1, 0, 0, 0, 0, 0, 0, 2, 0, 0}).w,
       1009, "api_apart(rec.buffer_addr, buffer1, rec.value_out_addr, values)"},
      // ---- Signed overflow in the checks ----
      {"heatprobe extents of 2^32 - 1", ZVKERNEL_API_ID, heatprobe_overflow(), 1009, "largest <= 0x80000000u"},
      {"scale over 2 + (2^31 - 1) axes", 24,
       Rec{}.addr(mb(0)).addr(mb(1)).addr(mb(2)).addr(mb(3)).u({1, 2, 3, 4, 2, 0x7fffffff, 0, 0}).w, 1009,
       "shape_axis_num"},
      {"YOLO with 127 + (2^31 - 1) + 1 values a box", 800,
       Rec{}.addr(mb(0)).addr(mb(1)).u({1, 4, 2, 2, 1, 0x7fffffff, 127, 0, 0}).w, 1009,
       "(i64)coords + classes + 1 <= 0x7fffffff"},
      {"dynamic network 4N input of 2629307724 bytes an item", 111,
       dynamic_run({{mb(2), mb(4), 2, {1, 2629307724u}, 0}}, true), 1009, "per_item <= 0x7fffffffu / 4"},
      {"8-bit batch to space with a block of 2^32 items (the fuzzer's script: its store modes name none)", 120,
       {0x4, 0x1, 0x3, 0x0, 0x1, 0x1, 0x8, 0x1, 0x1, 0x1, 0x4, 0x4, 0x1, 0x4, 0x3f000000, 0x3, 0x4, 0x4, 0x4,
        0x3f000000, 0x3f000000, 0x4, 0x8, 0x3, 0x4},
       1009, "(u32)(rec.in_store_mode) <= FW_STORE_MODE_4N"},
      {"8-bit batch to space with a block of 2^32 items, 1N into 4N", 120,
       {0x4, 0x1, 0x3, 0x0, 0x1, 0x1, 0x8, 0x1, 0x1, 0x1, 0x4, 0x4, 0x1, 0x4, 0x3f000000, 0x3, 0x4, 0x0, 0x2,
        0x3f000000, 0x3f000000, 0x4, 0x8, 0x3, 0x4},
       1009, "api_mul(block[0], block[1]) <= 0x7fffffff"},
      {"image conversion of 2945362626 images of 4291877274 rows", 500,
       Rec{}.addr(mb(0))
           .u({4, 4, 4291877274u, bits(2.0f), 0, bits(2.0f), 0, bits(2.0f), 0, 0, 2945362626u, 0, 0})
           .addr(mb(1))
           .w,
       1009,
       "height <= (1u << 30)"},
      // ---- Denormal operands: flushed to zero on the core ----
      {"training batch normalisation with a denormal norm_count", 59,
       Rec{}.addr(mb(0)).addr(mb(1)).addr(mb(2)).addr(mb(3)).addr(mb(4)).addr(mb(5))
           .u({bits(1e-5f), bits(0.5f), bits(kDenormal), 1, 2, 3, 4}).w,
       1009, "norm_count > 0.0f"},
      // ---- Modes and constants the layers do not serve ----
      {"activation of type 15", 174, Rec{}.addr(mb(0)).addr(mb(1)).u({1, 8, 15, 0}).w, 1009,
       "ASSERT info: API 174: Not supported active_type=15\n"},
      {"8-bit activation of type 3 (exp)", 175,
       Rec{}.addr(mb(0)).addr(mb(1)).u({1, 8, 3, bits(1.0f), bits(1.0f), 1, 1, 0}).w, 1009,
       "ASSERT info: API 175: Not supported active_type=3\n"},
      {"8-bit arg max along axis -1", 158,
       Rec{}.addr(mb(0)).addr(mb(1)).addr(mb(2)).addr(mb(3)).addr(mb(4)).addr(mb(5))
           .u({1, 4, 3, 4, 5, 0xffffffffu, 0}).w,
       1009, ": axis >= 0\n"},
      {"8-bit bias add with a scale of 200", 164,
       Rec{}.addr(mb(0)).u({4, 3, 2, 2}).addr(mb(1)).addr(mb(2)).u({0, 1, 200, 2, 1, 0}).w, 1009,
       "ASSERT info: API 164: scale=200\n"},
      {"8-bit constant binary adding 40000 to signed bytes", 170,
       Rec{}.addr(mb(0)).addr(mb(1)).u({40000, 4, 2, 3, 5, 0, 0, 0, 0, 4, 0, 3, 0, 0, 0, 1, 0, 0, 0}).w, 1009,
       "ASSERT info: API 170: constant 40000 does not fit 16 bits\n"},
      {"8-bit adaptive pooling in mode 2", 167,
       Rec{}.addr(mb(0)).addr(mb(1)).u({4, 3, 6, 6, 2, 2, 2, 0, 0, 0, 0, 0, 0, 0}).w, 1009,
       "ASSERT info: API 167: is_avg_pooling=2\n"},
      {"multi-network input from the host's 2N layout", 110, multi({{mb(2), mb(3), 4, 4, 0, 0, 1}}, {}), 1009,
       "ASSERT info: API 110: Does not support data transfer from store mode 1 to 0\n"},
  };
}

// Float parameters no int holds and shifts that overflow when summed: the
// layers convert or add them only after checking their range.
std::vector<Hostile> huge_parameter_cases() {
  const char *shift_sum = "rshift >= 0 && rshift <= FIX8B_RSHIFT_MAX";
  // API 29 on 4 x 4 floats at kA: power, scale 1, shift 0.
  auto power = [](float p) { return Rec{}.addr(mb(0)).addr(mb(1)).u({bits(p), bits(1.0f), 0, 4, 4, 1, 1}).w; };
  // API 169 (171 with both shapes given) on two 4 x 2 x 2 x 2 unsigned tensors.
  auto fix8b = [](uint32_t id, uint32_t op, uint32_t rshift_A, uint32_t rshift_B) {
    Rec r;
    r.addr(mb(0)).addr(mb(1)).addr(mb(2)).u({4, 2, 2, 2, 0, 0, 0, 0});
    if (id == 171) r.u({4, 2, 2, 2, 0, 0, 0, 0});
    return r.u({4, op, 1, 1, rshift_A, rshift_B, 0, 0, 0}).w;
  };
  // API 113: one byte image of one row of 2^31 - 1 bytes at kA resized to
  // one column, its record at kA + 3 GB: a column step of 2^31.
  const uint64_t table = kA + (3ull << 30);
  const Words resize = Rec{}.addr(kA).addr(table).u({1}).addr(mb(1)).u({1, 1, 0x7fffffffu, 1}).addr(table + 0x100)
                           .u({0, 0, 0, 0, 1, 0, 1, 0, 0, 1, 0, 0, 0}).w;
  // Operation codes of the md_* APIs, checked before they become an enum: API
  // 129 (two 1 x 2 x 2 x 32 tensors, the code at offset 56), 3 (the same with
  // A and B constant, the code at 40) and 123 (64 elements, the code at 40).
  auto md_ops = [](uint32_t op) {
    return Rec{}.addr(mb(0)).addr(mb(1)).addr(mb(2)).u({1, 2, 2, 32, 1, 2, 2, 32, op, 0, 0, 0, 0}).w;
  };
  auto md_scalar = [](uint32_t op) {
    return Rec{}.addr(mb(0)).addr(mb(1)).addr(mb(2)).u({1, 2, 2, 32, op, 0, 1, 1, bits(2.0f), bits(3.0f), 0, 0}).w;
  };
  auto scalar_1d = [](uint32_t op) {
    return Rec{}.addr(mb(0)).addr(mb(1)).addr(mb(2)).u({0, 0}).addr(64).u({op, 0, 0, 0, 0, 0}).w;
  };
  std::vector<Hostile> all = {
      {"resize of a row of 2^31 - 1 bytes to one column", 113, resize, 0, "",
       {{table, {0, 0, 0x7fffffffu, 1, 1, 1}}, {table + 0x100, {1}}}},
      {"power with an infinite exponent", 29, power(std::numeric_limits<float>::infinity()), 0, ""},
      {"power with the exponent -3e38", 29, power(-3e38f), 0, ""},
      {"power with the exponent 2^31", 29, power(2147483648.0f), 0, ""},
      {"power with the exponent -2^31", 29, power(-2147483648.0f), 0, ""},
      {"training pooling with an infinite buffer ratio", 95,
       Rec{}.addr(mb(0)).addr(mb(1)).addr(mb(2))
           .u({2, 3, 7, 6, 3, 3, 1, 1, 1, 1, 2, 2, 0, 2, 0, bits(std::numeric_limits<float>::infinity()), 2}).w,
       1009, "input_ratio=2147483647/100"},
      {"8-bit product with shifts 2^31 - 1 and 1", 169, fix8b(169, 2, 0x7fffffffu, 1), 1009, shift_sum},
      {"8-bit broadcast product with shifts 2^31 - 1 and 1", 171, fix8b(171, 2, 0x7fffffffu, 1), 1009, shift_sum},
  };
  const struct {
    uint32_t op;
    const char *info;
  } codes[] = {{15, "op=15"}, {31, "op=31"}, {32, "op=32"}, {0x7fffffffu, "op=2147483647"}, {0xffffffffu, "op=-1"}};
  const std::string scalar_limit = ", must be 0 (add), 1 (sub), 2 (mul) or 3 (div)";
  for (const auto &k : codes) {
    const std::string scalar = "op = " + std::to_string(int32_t(k.op)) + scalar_limit;
    all.push_back({"md_ops with an operation code past the enumeration", 129, md_ops(k.op), 1009, k.info});
    all.push_back({"md_scalar with an operation code past the enumeration", 3, md_scalar(k.op), 1009, scalar});
    all.push_back({"flat md_scalar with an operation code past the enumeration", 123, scalar_1d(k.op), 1009, scalar});
  }
  all.push_back({"md_scalar with the code 4, one past division", 3, md_scalar(4), 1009, "op = 4" + scalar_limit});
  return all;
}

class HostileMessages : public ::testing::TestWithParam<CardConfig> {};

TEST_P(HostileMessages, AreAnsweredAndTheCardKeepsServing) {
  auto card = deferred_card(GetParam().backend, GetParam().seed);
  uint32_t round = 0;
  std::vector<Hostile> all = cases();
  for (Hostile &c : huge_parameter_cases()) all.push_back(std::move(c));
  for (const Hostile &c : all) {
    SCOPED_TRACE(c.what);
    for (const auto &[at, words] : c.memory) card->write(at, words.data(), 4 * words.size());
    const size_t console = card->console().size();
    auto a = card->send(c.id, c.payload);
    ASSERT_TRUE(a) << card->trouble();
    EXPECT_EQ(a->result, c.result) << card->console().substr(console);
    EXPECT_NE(card->console().find(c.console, console), std::string::npos) << card->console().substr(console);
    // The memset after it is served.
    const uint32_t value = 0x5a000000u + ++round;
    const uint64_t at = mb(12);
    auto m = card->send(1, Rec{}.addr(at).u({256, 4, value}).w);
    ASSERT_TRUE(AnswerOk(*card, m));
    EXPECT_EQ(card->read32(at), value);
    EXPECT_EQ(card->read32(at + 252), value);
  }
  EXPECT_TRUE(no_findings(card->chip()));
}

INSTANTIATE_TEST_SUITE_P(Cards, HostileMessages, ::testing::ValuesIn(api_cards()),
                         [](const ::testing::TestParamInfo<CardConfig> &i) {
                           return std::string(i.param.backend == Backend::Native ? "Native" : "Emulated") +
                                  "Seed" + std::to_string(i.param.seed);
                         });

}  // namespace
}  // namespace zv::test
