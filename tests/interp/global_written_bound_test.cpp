// What a global layer writes: every byte lies in the outputs and scratch
// areas its controller checked.
//   - Records and headers that disagree with the registered output (a
//     pooling record's channel count over an input of another, an element
//     type the tables do not hold under the layer's header) are refused
//     before any command, the net output and 64 bytes either side of it as
//     they were; the same layers with consistent records compute right.
//   - The command layer's bound: while a global layer runs, a command that
//     would write device memory outside what the layer's checks met is
//     refused before it starts (a controller of this suite registers one
//     extent and moves another: native cards only, where the suite can set a
//     controller), while the firmware's own memories (L2 SRAM) stay open.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "cmd/gdma.h"
#include "cmd/cmd_guard.h"
#include "global_operands_rig.h"
#include "interp/context.h"
#include "ref/pool_ref.h"

namespace zv::test {
namespace {

constexpr size_t kGuard = 64;

struct Row {
  std::string what;
  std::vector<Input> inputs;
  uint64_t out_bytes;  // the net output the host gave (its registered shape and type)
  Words layer;
  // Empty: refused before any command; else the output's bytes.
  std::vector<uint8_t> want;
};

// One description of one global layer from net inputs 1.. to net output 10
// at kOut[0], with 64 guard bytes either side; the answer, then the output
// and guards checked.
void run_row(host::Card &card, const Row &r, size_t setup) {
  SCOPED_TRACE(r.what);
  std::vector<IoInput> ins;
  std::vector<uint32_t> ids;
  for (size_t i = 0; i < r.inputs.size(); i++) {
    card.write(kIn[i], r.inputs[i].bytes.data(), r.inputs[i].bytes.size());
    ins.push_back(IoInput{kIn[i], 0, r.inputs[i].dtype, r.inputs[i].shape, 0});
    ids.push_back(uint32_t(1 + i));
  }
  const uint64_t lo = kOut[0] - kGuard;
  const std::vector<uint8_t> before = pattern(r.out_bytes + 2 * kGuard, 0x71);
  card.write(lo, before.data(), before.size());
  const size_t console = card.console().size(), commands = all_commands(card);
  const auto a = send_run(card, description(ids, {10}, {global_group(ids, {}, r.layer)}), ins,
                          {IoOutput{kOut[0], 0, 0}});
  const std::vector<uint8_t> after = card.read(lo, before.size());
  const std::vector<uint8_t> guard_lo(after.begin(), after.begin() + kGuard),
      guard_hi(after.end() - kGuard, after.end());
  EXPECT_EQ(guard_lo, std::vector<uint8_t>(before.begin(), before.begin() + kGuard)) << "below the output";
  EXPECT_EQ(guard_hi, std::vector<uint8_t>(before.end() - kGuard, before.end())) << "past the output";
  if (r.want.empty()) {
    EXPECT_TRUE(AnswerOk(card, a, 1009u));
    EXPECT_NE(card.console().find("ASSERT firmware/interp/", console), std::string::npos)
        << card.console().substr(console);
    EXPECT_LE(all_commands(card) - commands, setup) << "the layer issued commands";
    EXPECT_EQ(after, before) << "the output was written";
  } else {
    const ::testing::AssertionResult ok = AnswerOk(card, a);
    EXPECT_TRUE(ok);
    if (ok) EXPECT_EQ(std::vector<uint8_t>(after.begin() + kGuard, after.end() - kGuard), r.want);
  }
}

pool_param_t pool_record(uint32_t c, bool avg) {
  pool_param_t r = {};
  r.c = c, r.kh = r.kw = 2, r.stride_h = r.stride_w = 2, r.is_avg_pooling = avg;
  return r;
}

std::vector<uint8_t> float_bytes(const ref::conv::T4 &t) {
  std::vector<float> f(t.v.begin(), t.v.end());
  return bytes_of(f);
}

std::vector<Row> rows() {
  const Words in1 = net_io_ref(1), in2 = net_io_ref(2), out10 = net_io_ref(10);
  std::vector<Row> rows;
  // Global pooling 2x2 / 2 of [1, 12, 2, 2]: the output [1, 12, 1, 1] takes
  // its shape from the input, the kernel its channels from the record.
  const Input x12 = floats({1, 12, 2, 2});
  ref::conv::T4 t(1, 12, 2, 2);
  {
    std::vector<float> f(48);
    std::memcpy(f.data(), x12.bytes.data(), 192);
    for (size_t i = 0; i < 48; i++) t.v[i] = f[i];
  }
  for (const bool avg : {true, false}) {
    ref::pool::Pool2d q;
    q.kh = q.kw = 2, q.stride_h = q.stride_w = 2, q.avg = avg;
    const std::string kind = avg ? "average" : "max";
    rows.push_back({kind + " pooling of 12 channels", {x12}, 48,
                    glb(DYNAMIC_LAYER_POOLING, kFp32, record_of(pool_record(12, avg)), refs_of({in1, out10})),
                    float_bytes(ref::pool::pool2d(t, q, 1, 1))});
    for (const uint32_t c : {13u, 11u})
      rows.push_back({kind + " pooling, record c " + std::to_string(c) + " over 12 channels",
                      {x12},
                      48,
                      glb(DYNAMIC_LAYER_POOLING, kFp32, record_of(pool_record(c, avg)), refs_of({in1, out10})),
                      {}});
  }
  rows.push_back({"8-bit input of average pooling under an FP32 header", {packed(kInt8, {4, 12, 2, 2}, 192)}, 192,
                  glb(DYNAMIC_LAYER_POOLING, kFp32, record_of(pool_record(12, true)), refs_of({in1, out10})), {}});
  // 8-bit net inputs [4, 2, 2, 2] (32 bytes each) under an FP32 header: the
  // float kernels would read and write four bytes an element.
  const Input b1 = packed(kInt8, {4, 2, 2, 2}, 32), b2 = packed(kInt8, {4, 2, 2, 2}, 32);
  const Input f1 = floats({4, 2, 2, 2}), f2 = floats({4, 2, 2, 2}, 0.5f, -2.0f);
  {
    eltwise_binary_param_t r = {};
    r.op = 0;
    std::vector<float> a(32), b(32), sum(32);
    std::memcpy(a.data(), f1.bytes.data(), 128);
    std::memcpy(b.data(), f2.bytes.data(), 128);
    for (size_t i = 0; i < 32; i++) sum[i] = a[i] + b[i];
    rows.push_back({"float eltwise binary", {f1, f2}, 128,
                    glb(DYNAMIC_LAYER_ELTWISE_BINARY, kFp32, record_of(r), refs_of({in1, in2, out10})),
                    bytes_of(sum)});
    rows.push_back({"8-bit eltwise binary under an FP32 header", {b1, b2}, 32,
                    glb(DYNAMIC_LAYER_ELTWISE_BINARY, kFp32, record_of(r), refs_of({in1, in2, out10})), {}});
    rows.push_back({"float eltwise binary under an 8-bit header", {f1, f2}, 128,
                    glb(DYNAMIC_LAYER_ELTWISE_BINARY, kInt8, record_of(r), refs_of({in1, in2, out10}), k1N, k1N),
                    {}});
  }
  {
    const_binary_param_t r = {};
    r.const_value = f32_bits(1.5f), r.op = 0;
    rows.push_back({"8-bit const binary under an FP32 header", {b1}, 32,
                    glb(DYNAMIC_LAYER_CONST_BINARY, kFp32, record_of(r), refs_of({in1, out10})), {}});
  }
  {
    active_param_t r = {};
    r.active_type = 1;  // sigmoid
    rows.push_back({"8-bit sigmoid under an FP32 header", {b1}, 32,
                    glb(DYNAMIC_LAYER_ACTIVE, kFp32, record_of(r), refs_of({in1, out10})), {}});
  }
  {
    broadcast_binary_param_t r = {};
    r.a_dims = r.b_dims = 4, r.op = 0;
    const int32_t s[4] = {4, 2, 2, 2};
    std::memcpy(r.a_shape, s, sizeof(s));
    std::memcpy(r.b_shape, s, sizeof(s));
    rows.push_back({"8-bit broadcast binary under an FP32 header", {b1, b2}, 32,
                    glb(DYNAMIC_LAYER_BROADCAST_BINARY, kFp32, record_of(r), refs_of({in1, in2, out10})), {}});
  }
  return rows;
}

TEST(GlobalWrittenBound, RecordsDisagreeingWithTheRegisteredOutputAreRefusedBeforeAnyCommand) {
  const std::vector<Row> table = rows();
  for_eager_and_api_cards([&](host::Card &card) {
    const size_t setup = setup_commands(card);
    for (const Row &r : table) {
      run_row(card, r, setup);
      if (::testing::Test::HasFatalFailure()) return;
    }
  });
}

// ---- The command layer's bound ----

// A controller of this suite: registers `g_registered` bytes of its output
// (and nothing else) and moves `g_moved` bytes of its input to `g_dst` (0:
// its output) in one command.
uint64_t g_registered, g_moved, g_dst;
void probe_ctrl(dynamic_context_t *ctx, cmd_id_node_t *node) {
  u8 rec[4];
  dynamic_context_read_record(ctx, rec, sizeof(rec));
  dynamic_tensor_info_t in = {}, out = {};
  dynamic_context_unpack_neuron_tensor(ctx, &in, 0);
  dynamic_context_unpack_neuron_tensor(ctx, &out, 1);
  ctrl_check_output(ctx, out.addr, i64(g_registered));
  general_gdma_gen_cmd(in.addr, g_dst != 0 ? g_dst : out.addr, GDMA_VALUE_FORMAT_INT8, int(g_moved),
                       GDMA_VALUE_DIR_S2S, node);
  out.dims = in.dims, out.shape = in.shape, out.dtype = in.dtype, out.elem_num = in.elem_num;
  dynamic_context_global_set_output_info(ctx, &out);
}
constexpr uint32_t kProbeType = 99;  // no controller of the map serves it

TEST(GlobalWrittenBound, ACommandWritingPastWhatItsLayerRegisteredIsRefusedBeforeItStarts) {
  const Input x = packed(kInt8, {1, 1, 1, 48}, 48);
  const Words layer = glb(kProbeType, kInt8, Record(4), refs_of({net_io_ref(1), net_io_ref(10)}));
  struct Case {
    const char *what;
    uint64_t registered, moved, dst;
    bool served;
  } cases[] = {
      {"48 bytes registered, 48 moved", 48, 48, 0, true},
      {"48 bytes registered, 52 moved", 48, 52, 0, false},
      {"40 bytes registered, 48 moved", 40, 48, 0, false},
      {"nothing registered, 48 moved", 0, 48, 0, false},
      {"48 registered, 48 moved into another tensor", 48, 48, kOut[1], false},
      {"48 registered, 48 moved into the layer scratch of L2 SRAM", 48, 48, GUARD_L2_SCRATCH_END - 0x1000, true},
  };
  for (const CardConfig &cfg : api_cards())
    if (cfg.backend == Backend::Native)
      for_each_api_card({cfg}, [&](host::Card &card) {
        dynamic_global_func_map_set_for_test(kProbeType, probe_ctrl);
        const size_t setup = setup_commands(card);
        for (const Case &c : cases) {
          SCOPED_TRACE(c.what);
          g_registered = c.registered, g_moved = c.moved, g_dst = c.dst;
          card.write(kIn[0], x.bytes.data(), x.bytes.size());
          const std::vector<uint8_t> out_before = pattern(48 + 2 * kGuard, 0x33),
                                     other_before = pattern(64, 0x44);
          card.write(kOut[0] - kGuard, out_before.data(), out_before.size());
          card.write(kOut[1], other_before.data(), other_before.size());
          const size_t console = card.console().size(), gdma = card.chip().engines.gdma.commands().size();
          const auto a = send_run(card, description({1}, {10}, {global_group({1}, {}, layer)}),
                                  {IoInput{kIn[0], 0, kInt8, x.shape, 0}}, {IoOutput{kOut[0], 0, 0}});
          const std::vector<uint8_t> out_after = card.read(kOut[0] - kGuard, out_before.size());
          EXPECT_EQ(card.read(kOut[1], 64), other_before) << "another tensor written";
          if (c.served) {
            ASSERT_TRUE(AnswerOk(card, a));
            std::vector<uint8_t> want = out_before;
            if (c.dst == 0) std::copy(x.bytes.begin(), x.bytes.end(), want.begin() + kGuard);
            EXPECT_EQ(out_after, want);
            continue;
          }
          ASSERT_TRUE(AnswerOk(card, a, 1009u));
          EXPECT_NE(card.console().find("ASSERT firmware/cmd/cmd_guard.cpp: gdma_guard: ", console),
                    std::string::npos)
              << card.console().substr(console);
          EXPECT_NE(card.console().find("inside_what_the_layer_writes", console), std::string::npos);
          EXPECT_LE(card.chip().engines.gdma.commands().size() - gdma, setup) << "the move was started";
          EXPECT_EQ(out_after, out_before) << "the output or its guards were written";
        }
        // Outside a global layer there is no bound: the card serves on.
        g_registered = 48, g_moved = 48, g_dst = 0;
        ASSERT_TRUE(AnswerOk(card, send_run(card, description({1}, {10}, {global_group({1}, {}, layer)}),
                                            {IoInput{kIn[0], 0, kInt8, x.shape, 0}}, {IoOutput{kOut[0], 0, 0}})));
      });
}

}  // namespace
}  // namespace zv::test
