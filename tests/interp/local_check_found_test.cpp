// What the network fuzzer found of the layout check's reads, replayed: every
// byte a command reads was laid in this run, by what the kernels really read
// and write, and valid networks are computed, not refused.
// - Valid chains the check once refused (a lane-by-lane command over an
//   operand whose word-batches' channels wrap past the last lane, or whose
//   channels lie a stride of 0 apart, taken over every lane; a load laying
//   some lanes in the middle of bytes once computed from nothing; a dead
//   per-slice coefficient held live by a read's bytes between its rows; a
//   strided slice's row slice holding none of the selected rows of a
//   one-row output): each of the chain's slicings answers as the fuzzer's
//   plain reference, on every card of the suite.
// - One word of a valid description changed (the fuzzer's word sweep), each
//   once answered 0 with bytes an earlier message left in local memory: a
//   tile of 0 item copies, a convolution listing fewer items than it
//   computes (8-bit: the item left out shares its word with the others), a
//   deconvolution's window, a layer's output or a concat's input address a
//   byte off in an 8-bit slot, a load of another element size than its
//   tensor's: refused, or answered alike on a fresh card and on one an
//   earlier message filled with a pattern, natively and on the ARM image.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "api_checks.h"
#include "net_fuzz.h"
#include "net_stale.h"

namespace zv::test {
namespace {

using namespace netfuzz;

TEST(LocalCheckFound, ValidChainsTheCheckOnceRefusedAnswerAsTheReference) {
  struct Row {
    uint64_t seed;
    const char *what;
  };
  const std::vector<Row> rows = {
      {401321, "float 4x64x3x8, a strided slice along h (from row 2 by 2) whose first row slice selects no row"},
      {401439, "float 5x53x2x3, a strided slice along h whose first row slice selects no row"},
      {200054, "8-bit, 9 items of 67 channels, a binary layer broadcasting one value along c (stride 0)"},
      {200219, "float 5x63, a concat copying 7 channels from lane 63, items one lane row apart"},
      {201165, "float 9x31, normalize's scratch over lanes a later load lays in the middle of"},
      {200681, "float 4077 channels, a per-slice coefficient met between the rows of an eltwise input"},
      {10093, "float 4046 channels in row slices, the same, tight layout"},
  };
  for_each_api_card([&](host::Card &card) {
    for (const Row &r : rows) {
      SCOPED_TRACE(std::to_string(r.seed) + ": " + r.what);
      const Chain c = draw(r.seed);
      ASSERT_FALSE(c.refused) << describe(c);
      for (const std::string &d : check(card, c)) ADD_FAILURE() << d;
    }
  });
}

TEST(LocalCheckFound, OneWordChangesOnceAnsweredWithStaleLocalBytesAnswerAlikeAfterAPattern) {
  struct Row {
    uint64_t seed, word;
    const char *what;
  };
  const std::vector<Row> rows = {
      {480167, 76, "tile along c: item copies 1 -> 0 (an empty output, read by the store)"},
      {480003, 116, "tile along c after batchnorm, row slices: item copies 1 -> 0"},
      {480322, 91, "8-bit convolution of 4 items: output_n 4 -> 3, 0, all ones"},
      {480401, 98, "8-bit deconvolution: its window (record byte 8)"},
      {480401, 100, "8-bit deconvolution: its pads and strides (record byte 16)"},
      {480401, 136, "8-bit mulshift of 1 item: its output one byte below its reader's address"},
      {480401, 147, "8-bit concat of 1 item: an input's address one byte past its slice"},
      {480401, 74, "8-bit LD_ITM_NEURON of 1 item: local_addr one byte below"},
      {480401, 148, "8-bit concat: another input's address a byte off"},
      {480520, 62, "LD_COEFF_NEURON record byte 32"},
      {380445, 166, "LD_INPUT_NEURON data_size fp32 -> 16-bit"},
      {380932, 126, "8-bit eltwise of five inputs: a load's channel override 0 -> 1, 2"},
      {480240, 110, "deconvolution of 30 channels: groups 3 -> 4"},
      {280008, 40, "grouped 1x1 convolution: output_c changed"},
  };
  StaleCards native, arm;
  arm.backend = Backend::Emulated;
  for (const StaleCards &k : {native, arm}) {
    SCOPED_TRACE(describe(k));
    for (const Row &r : rows) {
      SCOPED_TRACE("sweep of chain " + std::to_string(r.seed) + ", word " + std::to_string(r.word) + ": " + r.what);
      const std::optional<Swept> w = swept_chain(r.seed);
      ASSERT_TRUE(w.has_value());
      // The valid run is answered 0 alike, and so is, or is refused alike,
      // every value the sweep gives the word.
      EXPECT_EQ(stale_check(k, w->chain, w->layout).differs, "");
      size_t mutants = 0;
      for (const Mutant &m : word_sweep(w->layout)) {
        if (m.changes.rfind("word " + std::to_string(r.word) + " ", 0) != 0) continue;
        mutants++;
        const StaleVerdict v = stale_check(k, w->chain, w->layout, &m);
        EXPECT_EQ(v.differs, "") << m.changes << reach_of(v);
      }
      EXPECT_GT(mutants, 0u) << "the sweep gives the word no value";
    }
  }
}

TEST(LocalCheckFound, AMutantLoadingAnotherElementSizeIsRefusedAndTheValidRunFollows) {
  // Chain 450267 (float 3x44x2x1: a pad along w, an activation) with its
  // load's data size changed from fp32 to 16-bit: the load laid two items a
  // word where its readers took one, and the store took the third item from
  // what an earlier message left.
  auto card = deferred_card(Backend::Native, 1);
  MutationReport rep;
  std::vector<StaleRun> stale;
  const std::optional<uint32_t> answer = run_one_mutant(*card, 450267, 450267001, rep, &stale);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(*answer, 1009u) << card->console();
  for (const std::string &f : rep.findings) ADD_FAILURE() << f;
  card.reset();
  StaleCards k;
  for (const std::string &d : stale_findings(k, stale)) ADD_FAILURE() << d;
}

}  // namespace
}  // namespace zv::test
