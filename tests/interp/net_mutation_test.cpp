// Valid networks of the local-group fuzzer (tests/support/net_fuzz.h) with
// one to three fields of their descriptions and messages changed, each
// followed by the valid network again: the card answers every mutant, writes
// nothing where no description can name it, and computes the valid network
// as before. The rows that once stopped the card or read the firmware's
// memory are fixed cases.
//
// ZV_MUTATION_CHAIN=<chain seed> with ZV_MUTATION_MUTANT=<mutant seed>
// replays one mutant; ZV_MUTATION_SEED and ZV_MUTATION_COUNT move and widen
// the native run (bench/fuzz/net_mutation_campaign runs thousands).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "api_checks.h"
#include "interp/fullnet.h"
#include "net_fuzz.h"
#include "net_writer.h"

namespace zv::test {
namespace {

using namespace netfuzz;
using namespace net::card_areas;
using Bytes = std::vector<uint8_t>;

std::optional<uint64_t> env_u64(const char *name) {
  const char *s = std::getenv(name);
  if (!s) return std::nullopt;
  return std::strtoull(s, nullptr, 0);
}

::testing::AssertionResult clean(const MutationReport &rep) {
  if (rep.findings.empty()) return ::testing::AssertionSuccess();
  auto f = ::testing::AssertionFailure();
  for (size_t i = 0; i < rep.findings.size() && i < 10; i++) f << "\n" << rep.findings[i];
  return f;
}

// Mutants per native card; the ARM image runs the first of them and must
// answer them as the native card did.
constexpr size_t kNativeMutants = 240, kEmulatedMutants = 24, kPerChain = 6;

TEST(NetMutation, MutantsNeverStopTheCardAndTheValidRunFollows) {
  if (const auto chain = env_u64("ZV_MUTATION_CHAIN")) {
    auto card = deferred_card(Backend::Native, 1);
    MutationReport rep;
    run_one_mutant(*card, *chain, env_u64("ZV_MUTATION_MUTANT").value_or(*chain * 1000), rep);
    for (const std::string &n : rep.names) std::printf("%s\n", n.c_str());
    EXPECT_TRUE(clean(rep));
    return;
  }
  const uint64_t first = env_u64("ZV_MUTATION_SEED").value_or(1);
  const size_t count = env_u64("ZV_MUTATION_COUNT").value_or(kNativeMutants);
  std::vector<int64_t> native;
  for_each_api_card({kApiCards[0], kApiCards[3]}, [&](host::Card &card, const CardConfig &cfg) {
    const bool arm = cfg.backend == Backend::Emulated;
    const MutationReport rep = run_mutants(card, first, arm ? kEmulatedMutants : count, kPerChain);
    EXPECT_TRUE(clean(rep));
    std::printf("%s: %zu mutants of %zu chains:", card_config_name(cfg).c_str(), rep.mutants, rep.chains);
    for (const auto &[result, n] : rep.results) std::printf(" %zu answered %u;", n, result);
    std::printf("\n");
    if (!arm) {
      native = rep.answers;
      return;
    }
    // The ARM image answers each mutant as the native firmware did.
    for (size_t i = 0; i < rep.answers.size() && i < native.size(); i++)
      EXPECT_EQ(rep.answers[i], native[i]) << rep.names[i];
  });
}

// ---- The rows that once stopped the card ----

// A float chain: a net input concatenated along c with a loaded operand.
Layout concat_layout() {
  Layer concat;
  concat.op = Op::Concat;
  concat.axis = 1;
  concat.p[0] = 2;
  const Chain c = chain_of(false, Shape{2, 3, 4, 5}, {concat});
  return lay_out(c, slicings_of(c).one);
}

// The first layer item of type `type` in the layout's local group, for `edit`
// to change its bytes (the 16-byte header, the length word, the record, the
// words after it).
void edit_layer(Layout &l, uint32_t type, const std::function<void(Bytes &)> &edit) {
  for (net::TimeStep &t : l.groups[0].steps)
    for (net::Item &it : t.layers) {
      Bytes b = it.words.raw();
      uint32_t t0 = 0;
      std::memcpy(&t0, b.data(), 4);
      if (t0 != type) continue;
      edit(b);
      it.words = net::Words().raw(b);
      return;
    }
  ADD_FAILURE() << "no layer of type " << type;
}

void put32(Bytes &b, size_t at, uint32_t v) { std::memcpy(b.data() + at, &v, 4); }

// Sends the layout on the card; the answer.
std::optional<host::Answer> send_layout(host::Card &card, const Layout &l) {
  for (const auto &[addr, bytes] : l.memory) card.write(addr, bytes.data(), bytes.size());
  const net::Words d = net::description(l.input_ids, {9}, l.groups);
  card.write(kDesc, d.raw().data(), d.raw().size());
  net::RunMessage m = l.message;
  m.description_words = uint32_t(d.size_bytes() / 4);
  return card.send(111, net::run_payload(m));
}

TEST(NetMutation, RowsThatStoppedTheCardAreRefusedAndTheCardServesOn) {
  // The concat layer's words: header (16), length (4), record c, h, w (12),
  // then output id << 16 | input count.
  constexpr size_t kRecord = 20, kHead = 32;
  struct Row {
    const char *what, *said;
    std::function<void(Layout &)> edit;
  };
  const Row rows[] = {
      {"a local concat of 0x4002 inputs", "items of 1 words",
       [](Layout &l) {
         edit_layer(l, DYNAMIC_LAYER_CONCAT, [](Bytes &b) {
           uint32_t head = 0;
           std::memcpy(&head, b.data() + kHead, 4);
           put32(b, kHead, (head & 0xffff0000u) | 0x4002u);
         });
       }},
      {"a local concat whose output is 0x4000000e columns wide", "past a lane's local memory",
       [](Layout &l) { edit_layer(l, DYNAMIC_LAYER_CONCAT, [](Bytes &b) { put32(b, kRecord + 8, 0x4000000eu); }); }},
      {"a coefficient-neuron load from the firmware's memory", "coefficient at 0x1",
       [](Layout &l) {
         // 0x10000e000, below the memory messages may name, as the
         // coefficient base plus a (wrapping) offset.
         const net::Record r = net::record<ld_coeff_neuron_rec_t>([](auto &x) {
           x.offset = 0x10000e000ull - kCoeff;
           x.local_addr = 0x70000;
           x.C = 3, x.W = 5, x.H = 4, x.window_rows = 4, x.data_size = 0;
         });
         l.groups[0].steps.back().moves.push_back({0, net::move(LD_COEFF_NEURON, r)});
       }},
      {"a billion items of no rows (once a billion passes over the body)", "past a lane's local memory",
       [](Layout &l) {
         for (net::IoInput &in : l.message.inputs) in.shape[0] = 0x40000001u, in.shape[2] = 0;
       }},
  };
  for_each_api_card({kApiCards[0], kApiCards[3]}, [&](host::Card &card) {
    const Layout valid = concat_layout();
    auto a = send_layout(card, valid);
    ASSERT_TRUE(AnswerOk(card, a));
    const Bytes want = card.read(kOut, 2 * 5 * 4 * 5 * 4);
    for (const Row &r : rows) {
      SCOPED_TRACE(r.what);
      Layout bad = valid;
      r.edit(bad);
      const size_t mark = card.console_mark();
      ASSERT_TRUE(AnswerOk(card, send_layout(card, bad), 1009u));
      EXPECT_NE(card.console_since(mark).find(r.said), std::string::npos) << card.console_since(mark);
      // The card serves the valid network again, as before.
      ASSERT_TRUE(AnswerOk(card, send_layout(card, valid)));
      EXPECT_EQ(card.read(kOut, want.size()), want);
    }
  });
}

// Commands the card's engines have received since it booted.
size_t commands_of(host::Card &card) {
  const auto &e = card.chip().engines;
  return e.bd.commands().size() + e.gdma.commands().size() + e.cdma.commands().size() + e.gde.commands().size();
}

TEST(NetMutation, DescriptionsRefusedBeforeAnyCommandOfTheirGroup) {
  // The concat layer's words after its record: output id << 16 | inputs,
  // the two input ids, the chain's local address, the operand's, the output's.
  constexpr size_t kIds = 36, kOperandLocal = 44, kRecordC = 20;
  struct Row {
    const char *what, *said;
    std::function<void(Layout &)> edit;
  };
  const Row rows[] = {
      {"the concat's operand id and local address changed: no slice of that id is loaded",
       "cannot find local tensor node",
       [](Layout &l) {
         edit_layer(l, DYNAMIC_LAYER_CONCAT, [](Bytes &b) {
           uint32_t ids = 0, at = 0;
           std::memcpy(&ids, b.data() + kIds, 4);
           std::memcpy(&at, b.data() + kOperandLocal, 4);
           put32(b, kIds, 0x77u << 16 | (ids & 0xffffu));
           put32(b, kOperandLocal, at + 0x1000u);
         });
       }},
      {"the concat's output width and local address changed: a slice past a lane's local memory",
       "past a lane's local memory",
       [](Layout &l) {
         edit_layer(l, DYNAMIC_LAYER_CONCAT, [](Bytes &b) {
           put32(b, kRecordC + 8, 0x4000000eu);
           put32(b, kOperandLocal + 4, 0x7f000u);
         });
       }},
  };
  for_each_api_card({kApiCards[0], kApiCards[3]}, [&](host::Card &card) {
    const Layout valid = concat_layout();
    ASSERT_TRUE(AnswerOk(card, send_layout(card, valid)));
    const Bytes want = card.read(kOut, 2 * 5 * 4 * 5 * 4);
    // What a message costs before its group: a group refused on its header,
    // before it reads any item.
    Layout header = valid;
    header.groups[0].stage_num = 0;
    size_t before = commands_of(card);
    ASSERT_TRUE(AnswerOk(card, send_layout(card, header), 1009u));
    const size_t outside = commands_of(card) - before;
    for (const Row &r : rows) {
      SCOPED_TRACE(r.what);
      Layout bad = valid;
      r.edit(bad);
      const size_t mark = card.console_mark();
      before = commands_of(card);
      ASSERT_TRUE(AnswerOk(card, send_layout(card, bad), 1009u));
      EXPECT_NE(card.console_since(mark).find(r.said), std::string::npos) << card.console_since(mark);
      EXPECT_EQ(commands_of(card) - before, outside) << "commands of the refused group ran";
      ASSERT_TRUE(AnswerOk(card, send_layout(card, valid)));
      EXPECT_EQ(card.read(kOut, want.size()), want);
    }
  });
}

// A net input wider than the shapes the group's local memory was laid out
// for: each layer's output slice then reaches into the next buffer, which a
// layer of the same slice or a slice in another stage still reads. One row per
// layer type whose output grows with the input, in float and 8 bits: the layer
// is followed by an element-wise one whose output lies right after its own, so
// only where the layer itself says where its slice lies is the overlap seen.
// The card refuses the message before any command of the group, writes
// nothing, and serves the valid one after.
Layer layer_of(Op op, std::initializer_list<int32_t> p, uint32_t axis = 0) {
  Layer l;
  l.op = op;
  l.axis = axis;
  std::copy(p.begin(), p.end(), l.p);
  return l;
}

TEST(NetMutation, WiderInputThanTheLaidOutSlicesIsRefusedBeforeTheGroup) {
  struct Row {
    const char *what;
    bool int8;
    Layer layer;
    uint32_t wide = 54;  // the columns the message gives
    // A concat's operand keeps its columns: the concat takes inputs of
    // different widths along c (its output was once the record's width).
    bool first_only = false;
    const char *said = "the layout does not hold these shapes";
  };
  const Row rows[] = {
      {"float convolution", false, layer_of(Op::Conv, {3, 1, 1, 1})},
      {"float pooling", false, layer_of(Op::Pool, {1})},
      {"8-bit convolution", true, layer_of(Op::Conv, {3, 1, 1, 0})},
      {"float deconvolution", false, layer_of(Op::Deconv, {3, 1, 1, 1})},
      {"8-bit deconvolution", true, layer_of(Op::Deconv, {3, 1, 1, 0})},
      {"float upsample", false, layer_of(Op::Upsample, {2})},
      {"8-bit upsample", true, layer_of(Op::Upsample, {2})},
      {"float strided slice along w", false, layer_of(Op::StrideSlice, {1, 1}, 3)},
      {"8-bit strided slice along w", true, layer_of(Op::StrideSlice, {1, 1}, 3)},
      {"float pad along w", false, layer_of(Op::Pad, {1, 2, 4}, 3)},
      {"8-bit pad along w", true, layer_of(Op::Pad, {1, 2, 4}, 3)},
      {"float tile along w", false, layer_of(Op::Tile, {2}, 3)},
      {"8-bit tile along c", true, layer_of(Op::Tile, {2}, 1)},
      {"float reduce along h", false, layer_of(Op::Reduce, {1}, 2), 100},
      {"float concat along c of inputs of other widths", false, layer_of(Op::Concat, {2}, 1), 54, true,
       "input 0 of the concat has 54 along axis 3, the output 27"},
  };
  // The ARM image runs the first rows only.
  constexpr size_t kEmulatedRows = 2;
  for_each_api_card({kApiCards[0], kApiCards[3]}, [&](host::Card &card, const CardConfig &cfg) {
    const size_t count = cfg.backend == Backend::Emulated ? kEmulatedRows : std::size(rows);
    for (size_t k = 0; k < count; k++) {
      const Row &row = rows[k];
      SCOPED_TRACE(row.what);
      // After it, an element-wise layer of the common pattern.
      const Layer after = row.int8 ? layer_of(Op::ConstBinary, {0, 3, 0}) : layer_of(Op::Active, {8});
      const Chain c = chain_of(row.int8, Shape{4, 3, 6, 27}, {row.layer, after});
      Slicing s;
      s.n_slice = row.int8 ? 4 : 1;
      s.stages = 2;
      const Layout valid = lay_out(c, s);
      ASSERT_TRUE(AnswerOk(card, send_layout(card, valid)));
      const Bytes want = card.read(kOut, size_t(c.layers.back().out.n) * c.layers.back().out.c * c.layers.back().out.h * c.layers.back().out.w * (row.int8 ? 1 : 4));
      Layout header = valid;
      header.groups[0].stage_num = 0;
      size_t before = commands_of(card);
      ASSERT_TRUE(AnswerOk(card, send_layout(card, header), 1009u));
      const size_t outside = commands_of(card) - before;
      // The inputs wider than the 27 columns laid out (a concat's operand as
      // wide as the chain's input, or its own columns more).
      Layout wide = valid;
      for (net::IoInput &in : wide.message.inputs) {
        if (row.first_only && &in != &wide.message.inputs[0]) continue;
        const uint32_t w = in.shape[3] + row.wide - 27;
        in.elem_num = in.elem_num / in.shape[3] * w;
        in.shape[3] = w;
        const Bytes data(4 * 4 * 3 * 6 * w, 0x3f);
        card.write(in.addr, data.data(), data.size());
        if (in.addr_4n != 0) card.write(in.addr_4n, data.data(), data.size());
      }
      const size_t mark = card.console_mark();
      before = commands_of(card);
      EXPECT_TRUE(AnswerOk(card, send_layout(card, wide), 1009u));
      EXPECT_NE(card.console_since(mark).find(row.said), std::string::npos) << card.console_since(mark);
      EXPECT_EQ(commands_of(card) - before, outside) << "commands of the refused group ran";
      EXPECT_EQ(card.read(kOut, want.size()), want) << "the refused run wrote its output";
      ASSERT_TRUE(AnswerOk(card, send_layout(card, valid)));
      EXPECT_EQ(card.read(kOut, want.size()), want);
    }
  });
}

}  // namespace
}  // namespace zv::test
