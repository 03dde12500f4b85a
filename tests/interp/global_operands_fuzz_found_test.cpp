// Hostile placements the global-operand fuzzer (tests/support/api_fuzz.cpp,
// its global layers' slot) found refused too late: the compiled network of one
// global layer (or of a layer and the shape constants or tensor-array layers
// it needs), the operand placed against the end of device memory, the others
// in the fuzzer's sandbox. Each was answered 1009, but not by the
// interpreter's operand checks before the layer issues anything: by the
// command layer's guard when the offending descriptor is written (after the
// layer's first commands, some of which wrote part of the output), or by the
// move generator's address-field assertion.
//
// Each is refused by the controller of its layer now; the cases are
// deterministic on the eager card.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "api_checks.h"
#include "api_fuzz.h"
#include "fw_test.h"
#include "interp/fullnet.h"
#include "runtime/regs.h"

namespace zv::test {
namespace {

using fuzz::GlobalNetInfo;

constexpr uint64_t kEnd = GLOBAL_MEM_END_ADDR;
constexpr size_t kTail = 0x10000;  // the last bytes of device memory, compared after a refusal
constexpr uint64_t kAbove40 = (1ull << 40) + FW_USER_MEM_START;

enum class Where { Straddles, AtTheEnd, Above40 };

struct Found {
  const char *what;
  uint32_t type, data_size;
  size_t nth;      // the fuzzer's nth network of that type and data size
  size_t operand;  // index into its operands (the fuzzer's order)
  Where where;
};

void PrintTo(const Found &f, std::ostream *os) { *os << f.what; }

// The fuzzer's `nth` network of `type` and `data_size`.
size_t net_of(uint32_t type, uint32_t data_size, size_t nth) {
  for (size_t k = 0; k < fuzz::global_net_count(); k++) {
    const GlobalNetInfo info = fuzz::global_net_info(k);
    if (info.type == type && info.data_size == data_size && nth-- == 0) return k;
  }
  ADD_FAILURE() << "no network of type " << type << " and data size " << data_size;
  return 0;
}

std::unique_ptr<host::Card> fuzz_card() {
  host::CardOptions options = card_options(Backend::Native);
  options.chip.engines = {chip::Schedule::Eager, 0, true};
  auto card = std::make_unique<host::Card>(options);
  fuzz::write_global_operand_nets(*card);
  // Inputs, coefficients and scratch in the sandbox: floats of 1.0 and small
  // words.
  std::vector<uint32_t> words(fuzz::kSandboxBytes / 4);
  for (size_t i = 0; i < words.size(); i++) words[i] = i % 7 == 0 ? 0x3f800000u : uint32_t(i % 5);
  card->write(fuzz::kSandbox, words.data(), fuzz::kSandboxBytes);
  return card;
}

std::optional<host::Answer> send(host::Card &card, const fuzz::Message &m) { return card.send(m.id, m.payload); }

class FoundByTheFuzzer : public ::testing::TestWithParam<Found> {};

TEST_P(FoundByTheFuzzer, RefusedByTheInterpreterBeforeTheLayerWritesAnything) {
  const Found &f = GetParam();
  auto card = fuzz_card();
  const size_t k = net_of(f.type, f.data_size, f.nth);
  const GlobalNetInfo info = fuzz::global_net_info(k);
  ASSERT_LT(f.operand, info.operands.size());
  const uint64_t bytes = info.operands[f.operand].bytes;
  // The network computes with every operand in the sandbox.
  ASSERT_TRUE(AnswerOk(*card, send(*card, fuzz::global_net_run(k, -1, 0))));
  const uint64_t at = f.where == Where::Straddles ? kEnd - (bytes > 16 ? 16 : 4)
                      : f.where == Where::AtTheEnd ? kEnd
                                                   : kAbove40;
  const std::vector<uint8_t> tail(kTail, 0x3c), low(4096, 0xc3);
  card->write(kEnd - kTail, tail.data(), tail.size());
  card->write(FW_USER_MEM_START, low.data(), low.size());
  const size_t console = card->console().size();
  ASSERT_TRUE(AnswerOk(*card, send(*card, fuzz::global_net_run(k, int(f.operand), at)), 1009u));
  const std::string said = card->console().substr(console);
  EXPECT_TRUE(said.find("ASSERT firmware/interp/") != std::string::npos ||
              said.find("check_dynamic_tensors") != std::string::npos)
      << "refused by: " << said;
  EXPECT_EQ(card->read(kEnd - kTail, kTail), tail) << "bytes below the end written by a refused run";
  EXPECT_EQ(card->read(FW_USER_MEM_START, low.size()), low);
  // The card serves the next message.
  EXPECT_TRUE(AnswerOk(*card, send(*card, fuzz::global_net_run(k, -1, 0))));
}

// Operand indices follow the fuzzer's lists (tests/support/api_fuzz.cpp).
const Found kFound[] = {
    // The coefficient B of an element-wise binary layer: one command is
    // issued (A's load) before the guard refuses B's; at 2^40 the move
    // generator's address-field assertion refuses it.
    {"eltwise_binary_coefficient_b_straddles", DYNAMIC_LAYER_ELTWISE_BINARY, DSIZE_FP32, 1, 1, Where::Straddles},
    {"eltwise_binary_coefficient_b_at_the_end", DYNAMIC_LAYER_ELTWISE_BINARY, DSIZE_FP32, 1, 1, Where::AtTheEnd},
    {"eltwise_binary_coefficient_b_above_2_40", DYNAMIC_LAYER_ELTWISE_BINARY, DSIZE_FP32, 1, 1, Where::Above40},
    // expand_dims of a coefficient input: the coefficient is not checked.
    {"expand_dims_coefficient_straddles", DYNAMIC_LAYER_EXPAND_DIMS, DSIZE_FP32, 1, 1, Where::Straddles},
    {"expand_dims_coefficient_above_2_40", DYNAMIC_LAYER_EXPAND_DIMS, DSIZE_FP32, 1, 1, Where::Above40},
    // shape_cast into a device tensor: its output is not checked.
    {"shape_cast_output_straddles", DYNAMIC_LAYER_SHAPE_CAST, DSIZE_FP32, 0, 0, Where::Straddles},
    // host-to-device copies (mode 0 of a shape tensor, here into a neuron
    // tensor among the coefficients): the destination is not checked.
    {"host2device_destination_straddles", DYNAMIC_LAYER_HOST2DEVICE, DSIZE_INT32, 0, 1, Where::Straddles},
    {"host2device_destination_above_2_40", DYNAMIC_LAYER_HOST2DEVICE, DSIZE_INT32, 0, 1, Where::Above40},
    // ... and into a net output (the shape layers' chain: shape_ref, rank,
    // pack, reorder, reverse, tile, expand_ndims, squeeze, sizeslice).
    {"host2device_net_output_straddles", DYNAMIC_LAYER_SHAPE_REF, DSIZE_FP32, 0, 0, Where::Straddles},
    // Tensor-array reads into a net output straddling the end: the read is
    // refused by the guard; concat and gather write their first elements'
    // bytes below the end before it.
    {"ta_read_output_straddles", DYNAMIC_LAYER_TA_WRITE, DSIZE_FP32, 0, 0, Where::Straddles},
    {"ta_concat_output_straddles_written_in_part", DYNAMIC_LAYER_TA_SPLIT, DSIZE_FP32, 0, 0, Where::Straddles},
    {"ta_gather_output_straddles_written_in_part", DYNAMIC_LAYER_TA_SCATTER, DSIZE_FP32, 0, 0, Where::Straddles},
    // host-to-device mode 1 (a tensor array's image into a neuron tensor
    // among the coefficients): the destination is not checked.
    {"ta_image_destination_straddles", DYNAMIC_LAYER_DEVICE2HOST, DSIZE_FP32, 0, 2, Where::Straddles},
    {"ta_image_destination_above_2_40", DYNAMIC_LAYER_DEVICE2HOST, DSIZE_FP32, 0, 2, Where::Above40},
};

INSTANTIATE_TEST_SUITE_P(Cases, FoundByTheFuzzer, ::testing::ValuesIn(kFound),
                         [](const ::testing::TestParamInfo<Found> &info) { return std::string(info.param.what); });

}  // namespace
}  // namespace zv::test
