// Local shape layers (strided slice, concat, tile) over data of every size
// their groups load: float and int32 items one to a row of words, 16-bit
// items two to a word (2N) and 8-bit items four (4N). Batches of 1, 2, 3 and
// 5 items in one slice and in slices of two, each checked against a plain
// reference on the items laid out in the output's store mode, with a guard
// after the output. Local activation, eltwise binary and constant binary
// refuse the sizes their kernels would misread, storing nothing. On the API
// cards (deferred seeds with the race checker, and the ARM image).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "api_checks.h"
#include "card.h"
#include "fw_test.h"
#include "interp/fullnet.h"
#include "interp/layer_records.h"
#include "net_writer.h"
#include "ref/data_ref.h"
#include "ref/store_mode_ref.h"

namespace zv::test {
namespace {

using namespace net;
using namespace net::card_areas;
using ref::Bytes;
using Shape = std::vector<int>;

constexpr uint32_t kFp32 = 0, kInt16 = 1, kInt8 = 2, kInt32 = 3;
constexpr int k1N = 0, k2N = 1, k4N = 2;
constexpr uint32_t kLocalIn = 0, kLocalIn2 = 0x10000, kLocalOut = 0x40000;
constexpr uint32_t kOutId = 9;
constexpr uint64_t kIn2 = kIn + 0x100000;
constexpr size_t kGuard = 64;
constexpr uint8_t kGuardFill = 0xee;

struct Size {
  const char *name;
  uint32_t dsize;
  size_t elem;
  int mode;  // the store mode groups load and store the size in
};
const Size kSizes[] = {
    {"float", kFp32, 4, k1N}, {"int32", kInt32, 4, k1N}, {"16-bit 2N", kInt16, 2, k2N}, {"8-bit 4N", kInt8, 1, k4N}};

Bytes items_of(size_t count, size_t elem, int salt) {
  Bytes b(count * elem);
  for (size_t i = 0; i < b.size(); i++) b[i] = uint8_t(i * 37 + size_t(salt) * 101 + 11);
  return b;
}

// One layer over net input 1 (and 3 at kLocalIn2), its output kOutId at
// kLocalOut.
struct LocalRow {
  std::string what;
  uint32_t type;
  Record rec;
  std::vector<uint32_t> words;
  std::vector<Shape> inputs;
  Shape output;
  std::function<Bytes(const std::vector<Bytes> &, size_t elem)> ref;
  // Sizes (by name) the layer refuses, before its output is stored.
  std::vector<std::string> refused = {};
};

bool refuses(const LocalRow &r, const Size &z) {
  for (const std::string &name : r.refused)
    if (name == z.name) return true;
  return false;
}

std::vector<LocalRow> local_rows(int n) {
  const Shape s = {n, 3, 6, 5}, a = {n, 2, 3, 4}, b = {n, 2, 3, 2}, t = {n, 3, 2, 3};
  const Record slice = record<stride_slice_param_t>([&](stride_slice_param_t &r) {
    r.begin[2] = 1;
    r.end[0] = n, r.end[1] = 3, r.end[2] = 6, r.end[3] = 5;
    r.stride[0] = r.stride[1] = 1;
    r.stride[2] = r.stride[3] = 2;
    r.shape_size = 4;
  });
  const Record concat = record<concat_local_param_t>([](concat_local_param_t &r) { r.c = 2, r.h = 3, r.w = 6; });
  const std::vector<int> mult = {1, 2, 2, 3};
  return {
      {"strided slice of rows and columns", DYNAMIC_LAYER_STRIDE_SLICE, slice, {1, kLocalIn, kOutId, kLocalOut}, {s},
       {n, 3, 3, 3},
       [s](const std::vector<Bytes> &in, size_t elem) {
         return ref::stride_slice(in[0], s, {0, 0, 1, 0}, {1, 1, 2, 2}, {s[0], 3, 3, 3}, elem);
       }},
      {"concat along w", DYNAMIC_LAYER_CONCAT, concat, {kOutId << 16 | 2, 3u << 16 | 1, kLocalIn, kLocalIn2, kLocalOut},
       {a, b}, {n, 2, 3, 6},
       [a, b](const std::vector<Bytes> &in, size_t elem) { return ref::concat(in, {a, b}, 3, elem); }},
      {"tile c, h and w", DYNAMIC_LAYER_TILE, Record(), {1, kOutId, kLocalIn, kLocalOut, 0}, {t}, {n, 6, 4, 9},
       [t, mult](const std::vector<Bytes> &in, size_t elem) { return ref::tile(in[0], t, mult, 0, elem); }},
  };
}

Record tile_rec(uint32_t dsize) {
  return record<tile_param_t>([&](tile_param_t &r) {
    r.multiples_in_record = 1, r.bottom_dims = 4;
    const int mult[4] = {1, 2, 2, 3};
    for (int i = 0; i < 4; i++) r.multiples[i] = mult[i];
    r.coeff_dtype = dsize;
  });
}

std::vector<uint32_t> u32s(const Shape &s) { return std::vector<uint32_t>(s.begin(), s.end()); }

void run_case(host::Card &card, const LocalRow &r, const Size &z, uint32_t n_slice) {
  Group g;
  g.n_slice = n_slice;
  std::vector<Item> loads;
  RunMessage m;
  std::vector<Bytes> items;
  std::vector<uint32_t> ids;
  for (size_t k = 0; k < r.inputs.size(); k++) {
    const uint32_t id = k == 0 ? 1 : 3;
    const uint64_t addr = k == 0 ? kIn : kIn2;
    const ref::BatchView v = ref::batch_view(r.inputs[k]);
    items.push_back(items_of(v.n * v.len, z.elem, int(k)));
    const Bytes laid = ref::to_stored(items[k], v.n, v.len, z.elem, z.mode, uint8_t(0x5a));
    card.write(addr, laid.data(), laid.size());
    m.inputs.push_back(IoInput{addr, 0, z.dsize, u32s(r.inputs[k]), 0});
    g.inputs.push_back(id);
    ids.push_back(id);
    loads.push_back({0, move(LD_INPUT_NEURON, ld_input(k == 0 ? kLocalIn : kLocalIn2, id, z.dsize, 0, 1))});
  }
  const Record rec = r.type == DYNAMIC_LAYER_TILE ? tile_rec(z.dsize) : r.rec;
  const Record store = record<st_output_neuron_rec_t>(st_output(kLocalOut, kOutId, z.dsize),
                                                      [](st_output_neuron_rec_t &s) { s.pack_flag = 1; });
  g.steps = {{{}, loads}, {{{0, layer(r.type, z.dsize, rec, r.words)}}, {}}, {{}, {{0, move(ST_OUTPUT_NEURON, store)}}}};
  const Words desc = description(ids, {kOutId}, {g});
  card.write(kDesc, desc.raw().data(), desc.raw().size());
  use_one_output_run(m, desc);
  const ref::BatchView ov = ref::batch_view(r.output);
  const size_t own = ref::stored_bytes(ov.n, ov.len, z.elem, z.mode);
  card.write(kOut, Bytes(own + kGuard, kGuardFill).data(), own + kGuard);
  const size_t mark = card.console().size();
  const auto answer = card.send(111, run_payload(m));
  ASSERT_TRUE(answer.has_value()) << card.trouble();
  if (refuses(r, z)) {
    ASSERT_TRUE(AnswerOk(card, answer, 1009u));
    EXPECT_NE(card.console().find("of data size", mark), std::string::npos) << card.console().substr(mark);
    EXPECT_EQ(card.read(kOut, own + kGuard), Bytes(own + kGuard, kGuardFill)) << "the output was written";
    return;
  }
  ASSERT_TRUE(AnswerOk(card, answer));
  const Bytes got = card.read(kOut, own + kGuard);
  EXPECT_EQ(Bytes(got.begin() + long(own), got.end()), Bytes(kGuard, kGuardFill)) << "written past the output";
  const Bytes want = r.ref(items, z.elem);
  EXPECT_EQ(ref::from_stored(Bytes(got.begin(), got.begin() + long(own)), ov.n, ov.len, z.elem, z.mode), want);
}

void run_table(host::Card &card, const std::vector<int> &batches) {
  for (const int n : batches)
    for (const LocalRow &r : local_rows(n))
      for (const Size &z : kSizes)
        for (const uint32_t n_slice : {uint32_t(n), 2u}) {
          SCOPED_TRACE(r.what + ", " + z.name + ", " + std::to_string(n) + " items in slices of " +
                       std::to_string(n_slice));
          run_case(card, r, z, n_slice);
          if (::testing::Test::HasFatalFailure()) return;
        }
}

// Local layers whose kernels take float (and 8-bit) data only: the other
// sizes were read by kernels of another element size, answering 0.
std::vector<LocalRow> refusing_rows(int n) {
  const Shape s = {n, 3, 2, 4};
  const std::vector<std::string> wide = {"int32", "16-bit 2N"};
  return {
      {"activation (absolute value)", DYNAMIC_LAYER_ACTIVE, record<active_param_t>([](auto &r) { r.active_type = 8; }),
       {1u << 16 | kOutId, kLocalIn, kLocalOut}, {s}, s, nullptr, {"int32", "16-bit 2N", "8-bit 4N"}},
      {"eltwise binary of two inputs", DYNAMIC_LAYER_ELTWISE_BINARY, record<eltwise_binary_param_t>([](auto &) {}),
       {1, kLocalIn, 3, kLocalIn2, kOutId, kLocalOut, 0x50000}, {s, s}, s, nullptr, wide},
      {"constant binary", DYNAMIC_LAYER_CONST_BINARY, record<const_binary_param_t>([](auto &) {}),
       {1, kLocalIn, kOutId, kLocalOut, 0x50000}, {s}, s, nullptr, wide},
  };
}

TEST(CtrlStoreModes, LocalLayersRefuseSizesTheirKernelsWouldMisread) {
  for_each_api_card({kApiCards[0], kApiCards[3]}, [](host::Card &card) {
    for (const int n : {1, 3})
      for (const LocalRow &r : refusing_rows(n))
        for (const Size &z : kSizes) {
          if (!refuses(r, z)) continue;
          SCOPED_TRACE(r.what + ", " + z.name + ", " + std::to_string(n) + " items");
          run_case(card, r, z, uint32_t(n));
          if (::testing::Test::HasFatalFailure()) return;
        }
  });
}

TEST(CtrlStoreModes, LocalShapeLayersOfEveryDataSize) {
  for_each_api_card({kApiCards[0], kApiCards[1], kApiCards[2]}, [](host::Card &card) { run_table(card, {1, 2, 3, 5}); });
}

TEST(CtrlStoreModes, LocalShapeLayersArmImageSample) {
  for_each_api_card({kApiCards[3]}, [](host::Card &card) { run_table(card, {3}); });
}

}  // namespace
}  // namespace zv::test
