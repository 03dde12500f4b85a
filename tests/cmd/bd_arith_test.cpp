// Tensor arithmetic on the chip model against per-element references: float32
// and int32 operations with constants, broadcasting, strides and start lanes,
// the select and shift forms, the cut pieces, and the fixed-point form on 8-bit
// and 16-bit data; every case under eager and deferred schedules with the
// happens-before checker on.
#include <gtest/gtest.h>

#include "cmd/bd_arith.h"
#include "bd_rig.h"

namespace zv::test {
namespace {

using er::Dim;
using er::Local;


// One row of the float/int32 table. `ints` picks random 32-bit words instead of small floats,
// `a_const`/`b_const` replace that operand with a single value, and `bn`/`bh`/`bw` broadcast B
// along those axes. `result_add` is passed straight to the generator, and the reference is given
// the old R to fold in.
struct FloatCase {
  const char *what;
  tensor_op_t op;
  bool ints;  // operands are random 32-bit words
  int a_const, b_const, bn, bh, bw;
  int result_add = 0;
};

// Each case runs under every schedule. A, B and the old R are filled, one arithmetic command is
// issued, and each result word is compared to the float or int32 reference in dense n, c, h, w
// order.
TEST(TpuArith, FloatAndInt32OperationsMatchTheReference) {
  const FloatCase cases[] = {
      {"mul", TENSOR_OP_MUL, false, 0, 0, 0, 0, 0},
      {"mul with result add accumulates", TENSOR_OP_MUL, false, 0, 0, 0, 0, 0, 1},
      {"mac, B broadcast along n and w", TENSOR_OP_MAC, false, 0, 0, 1, 0, 1},
      {"add of a constant A", TENSOR_OP_ADD, false, 1, 0, 0, 0, 0},
      {"sub, B broadcast along h", TENSOR_OP_SUB, false, 0, 0, 0, 1, 0},
      {"max with a constant", TENSOR_OP_MAX, false, 0, 1, 0, 0, 0},
      {"min, B broadcast along n, h and w", TENSOR_OP_MIN, false, 0, 0, 1, 1, 1},
      {"div", TENSOR_OP_DIV, false, 0, 0, 0, 0, 0},
      {"copy", TENSOR_OP_COPY, true, 0, 0, 0, 0, 0},
      {"and", TENSOR_OP_AND, true, 0, 0, 0, 0, 0},
      {"or with a constant", TENSOR_OP_OR, true, 0, 1, 0, 0, 0},
      {"xor, B broadcast along h", TENSOR_OP_XOR, true, 0, 0, 0, 1, 0},
      {"logical shift by counts in -40..40", TENSOR_OP_SHIFT, true, 0, 0, 0, 0, 0},
  };
  // The 70 channels, 3 rows and 5 columns are all odd sizes. Starting at lane 60, lanes 60 + 70 =
  // 130 run past one row of 64 lanes.
  const Dim shape{2, 70, 3, 5};
  for (const FloatCase &k : cases)
    for (const Sched &s : all_schedules()) {
      SCOPED_TRACE(std::string(k.what) + ", " + sched_text(s));
      BdRig rig(s);
      // The value source is built inside the schedule loop, so each schedule starts drawing from
      // the same generator argument.
      Values val(7);
      // A from lane 60 (three lane rows), B from lane 3, R from lane 60 with
      // padded rows.
      const Local A{lane(60, 0x100), shape, er::aligned_strides(shape, lane(60, 0))};
      // Each broadcast axis shrinks to 1. For "mac, B broadcast along n and w" this gives {1, 70,
      // 3, 1}.
      const Dim bshape{k.bn ? 1 : shape.n, shape.c, k.bh ? 1 : shape.h, k.bw ? 1 : shape.w};
      // B uses explicit strides of its own rather than A's aligned ones. Each h row is 5 words and
      // each channel block is 32 words.
      const Local B{lane(3, 0x8000), bshape, Dim{64, 32, 5, 1}};
      // R's rows are 8 words for w = 5, so element (h, w) sits at word h * 8 + w; for example, (2,
      // 4) is word 20.
      const Local R{lane(60, 0x10000), shape, Dim{120, 40, 8, 1}};
      // B's source is shared by every case. For SHIFT, `below(81) - 40` turns B into shift counts
      // in -40..40.
      auto gen = [&] {
        if (k.op == TENSOR_OP_SHIFT) return u32(int(val.below(81)) - 40);
        return k.ints ? val.word() : val.small_float();
      };
      // `fill` returns what it wrote in dense element order, which is why `a[i]` lines up with the
      // counter `i` below.
      const auto a = rig.fill(A, [&] { return k.ints ? val.word() : val.small_float(); });
      const auto b = rig.fill(B, gen);
      // The old R contents are passed to `f32_op` for every element, so the accumulating cases can
      // be checked.
      const auto r0 = rig.fill(R, [&] { return val.small_float(); });
      // The constants are drawn after the tensors, so drawing them does not disturb the tensor
      // data.
      const u32 a_value = val.small_float(), b_value = k.ints ? val.word() : val.small_float();
      // `d4` turns each `Dim` into the `dim4_t` the generator takes by pointer. The locals live
      // until the run ends.
      const dim4_t sh = d4(shape), as = d4(A.stride), bs = d4(B.stride), rs = d4(R.stride);
      // `run` reports failure as false, and ASSERT stops this case before the result is read.
      ASSERT_TRUE(rig.run([&](cmd_id_node_t *node) {
        atomic_tensor_arithmetic_gen_cmd(A.addr, B.addr, R.addr, &sh, k.bn, k.bh, k.bw, &as, &bs, &rs, k.op,
                                         k.result_add, k.a_const, a_value, k.b_const, b_value, 0, node);
      }));
      const auto r = rig.read(R);
      size_t i = 0;
      for (er::i64 n = 0; n < shape.n; n++)
        for (er::i64 c = 0; c < shape.c; c++)
          for (er::i64 h = 0; h < shape.h; h++)
            for (er::i64 w = 0; w < shape.w; w++, i++) {
              // A constant A replaces every element.
              const u32 av = k.a_const ? a_value : a[i];
              // B is read in its own dense `bshape` order, with broadcast axes pinned to 0. For
              // `bshape` {1, 70, 1, 1} and element (1, 5, 2, 4), the index is (0 * 70 + 5) * 1 * 1
              // + 0 + 0 = 5.
              const size_t bi = ((k.bn ? 0 : n) * bshape.c + c) * bshape.h * bshape.w +
                                (k.bh ? 0 : h) * bshape.w + (k.bw ? 0 : w);
              const u32 bv = k.b_const ? b_value : b[bi];
              // A MUL with `result_add` set is checked as reference op 1 rather than under MUL's
              // own code.
              const int op = k.op == TENSOR_OP_MUL && k.result_add ? 1 : int(k.op);
              // Integer ops other than COPY go through `i32_op` with `false`, the logical form.
              // COPY and all float ops go through `f32_op`.
              const u32 want = k.ints && k.op != TENSOR_OP_COPY ? er::i32_op(op, av, bv, false)
                                                                : er::f32_op(op, av, bv, r0[i]);
              // The first mismatch stops the case and reports its coordinates.
              ASSERT_EQ(r[i], want) << "element " << n << "," << c << "," << h << "," << w;
            }
    }
}

// Three commands run back to back in one run: compare-assign and equality-assign, both with the
// select word `sel`, then a shift of A by the constant -3. Each is checked against its reference
// per element.
TEST(TpuArith, SelectAndShiftForms) {
  const Dim shape{1, 3, 2, 4};
  // A, B and each result use the same aligned shape, so one stride set `st` serves all of them.
  const Local A = er::aligned(lane(0, 0), shape), B = er::aligned(lane(0, 0x1000), shape);
  const Local R = er::aligned(lane(0, 0x2000), shape), R2 = er::aligned(lane(0, 0x3000), shape);
  const Local R3 = er::aligned(lane(0, 0x4000), shape);
  // Pairs with ties, signed zeros and a NaN.
  const u32 as[] = {er::bits(1), er::bits(2), er::bits(-0.0f), er::bits(0), 0x7fc00000, er::bits(-3), 5, 6};
  // B pairs with `as` index by index. The last two pairs are raw small integers, not float bits: 5
  // against 7, and 6 against 6.
  const u32 bs[] = {er::bits(1), er::bits(1), er::bits(0), er::bits(0), 0x7fc00000, er::bits(-2), 7, 6};
  for (const Sched &s : all_schedules()) {
    SCOPED_TRACE(sched_text(s));
    BdRig rig(s);
    size_t i = 0;
    // The shape has 1 * 3 * 2 * 4 = 24 elements, so the eight pairs repeat three times.
    const auto a = rig.fill(A, [&] { return as[i++ % 8]; });
    // The counter is reset so B's fill also starts at pair 0, keeping `a[j]` and `b[j]` as `as[j %
    // 8]` and `bs[j % 8]`.
    i = 0;
    const auto b = rig.fill(B, [&] { return bs[i++ % 8]; });
    const dim4_t sh = d4(shape), st = d4(A.stride);
    // The same select word goes to both select commands and to both references.
    const u32 sel = 0xabcdef01;
    ASSERT_TRUE(rig.run([&](cmd_id_node_t *node) {
      atomic_tensor_arithmetic_issue_select_gen_cmd(A.addr, B.addr, R.addr, &sh, 0, 0, 0, &st, &st, &st,
                                                    TENSOR_OP_CMP_ASSIGN, 0, 0, 0, 0, 0, sel, 0, node);
      atomic_tensor_arithmetic_issue_select_gen_cmd(A.addr, B.addr, R2.addr, &sh, 0, 0, 0, &st, &st, &st,
                                                    TENSOR_OP_EQ_ASSIGN, 0, 0, 0, 0, 0, sel, 0, node);
      // Arithmetic right shift of A's words by 3.
      atomic_tensor_arithmetic_issue_shift_gen_cmd(A.addr, 0, R3.addr, &sh, 0, 0, 0, &st, &st, &st,
                                                   TENSOR_OP_SHIFT, 0, 0, 0, 1, u32(-3), 1, 0, node);
    }));
    const auto r = rig.read(R), r2 = rig.read(R2), r3 = rig.read(R3);
    for (size_t j = 0; j < a.size(); j++) {
      EXPECT_EQ(r[j], er::cmp_assign(a[j], b[j], sel)) << j;
      EXPECT_EQ(r2[j], er::eq_assign(a[j], b[j], sel)) << j << ": equality of bit patterns";
      // Reference op 6 with `true` is the arithmetic shift, given the same constant count as the
      // command.
      EXPECT_EQ(r3[j], er::i32_op(6, a[j], u32(-3), true)) << j;
    }
  }
}

// Tensors too large for one command are split into two commands. The check is on the command count
// and on every element of A times 3.
TEST(TpuArith, CutPiecesCoverTheWholeTensor) {
  struct Case {
    const char *what;
    Dim shape;
    Dim astride, rstride;
    u32 a_addr, r_addr;
  } cases[] = {
      // 65519 + 81 batch items, each one word; A and R in different lanes.
      {"N of 65600", {65600, 1, 1, 1}, {1, 1, 1, 1}, {1, 1, 1, 1}, lane(0, 0), lane(1, 0)},
      // 4032 + 68 channels: 65 rows of lanes.
      {"C of 4100 from lane 10", {2, 4100, 1, 3}, {260, 4, 3, 1}, {390, 6, 3, 1}, lane(10, 0), lane(10, 0x4000)},
  };
  for (const Case &k : cases)
    for (const Sched &s : all_schedules()) {
      SCOPED_TRACE(std::string(k.what) + ", " + sched_text(s));
      BdRig rig(s);
      Values val(3);
      const Local A{k.a_addr, k.shape, k.astride}, R{k.r_addr, k.shape, k.rstride};
      const auto a = rig.fill(A, [&] { return val.small_float(); });
      const dim4_t sh = d4(k.shape), as = d4(k.astride), rs = d4(k.rstride);
      // B is the constant 3.0f with address 0, and A's strides are passed again for the unused B.
      ASSERT_TRUE(rig.run([&](cmd_id_node_t *node) {
        atomic_tensor_arithmetic_gen_cmd(A.addr, 0, R.addr, &sh, 0, 0, 0, &as, &as, &rs, TENSOR_OP_MUL, 0, 0, 0, 1,
                                         er::bits(3.0f), 0, node);
      }));
      // `bd_cmd_id` after the run counts the commands the split issued.
      EXPECT_EQ(rig.ids().bd_cmd_id, 2u) << "two pieces";
      const auto r = rig.read(R);
      // The product is compared exactly, because one float multiply by 3.0f rounds the same way in
      // the reference.
      for (size_t i = 0; i < a.size(); i++) ASSERT_EQ(er::f(r[i]), er::f(a[i]) * 3.0f) << i;
    }
}

// A copy between different channel strides must still reproduce the source exactly when cut into
// pieces. The source has a one-word gap after each channel, and the destination is dense.
TEST(TpuArith, StridedCopyAcrossPieces) {
  const Dim shape{3, 4100, 1, 2};
  // Only schedules 0 and 2 of `all_schedules()` are run.
  for (const Sched &s : {all_schedules()[0], all_schedules()[2]}) {
    SCOPED_TRACE(sched_text(s));
    BdRig rig(s);
    Values val(5);
    // Each source channel is 3 words apart but holds 2; the destination packs channels 2 words
    // apart.
    const Local src{lane(7, 0x100), shape, Dim{400, 3, 2, 1}}, dst{lane(0, 0x8000), shape, Dim{300, 2, 2, 1}};
    const auto a = rig.fill(src, [&] { return val.word(); });
    const dim4_t sh = d4(shape), ss = d4(src.stride), ds = d4(dst.stride);
    ASSERT_TRUE(rig.run([&](cmd_id_node_t *node) { atomic_tensor_copy_gen_cmd(src.addr, dst.addr, &sh, &ss, &ds, node); }));
    // The whole destination is compared with the values written, in dense order.
    EXPECT_EQ(rig.read(dst), a);
  }
}

// ---- Fixed point ----

struct FixArgs {
  // `k` carries op, the bit widths, the signedness, the right shift and the second shift. The two
  // fields below are passed to the generator only.
  er::FixCase k;
  int shift_type = 0;
  bool b_const = false;
};

// Fills A and R from lane 62 and B from lane 1 with raw values of their bit widths, issues one
// fixed-point command, and checks every element with `fix_op`. A nonzero `modes_default` switches
// to aligned strides with mode 0 instead of explicit strides with mode 3.
void run_fixed(const FixArgs &x, const Sched &s, u32 modes_default = 0) {
  const er::FixCase &k = x.k;
  BdRig rig(s);
  Values val(11);
  const Dim shape{5, 3, 2, 3};  // five batch items: a partial 4N group
  auto layout = [&](u32 addr, int bits) {
    const u32 size = bits / 8;
    // `size` is 1 or 2 bytes, so `4 / size` is 4 for 8-bit data and 2 for 16-bit data. The
    // explicit strides give 3 elements per row and 8 per channel.
    Local t{addr, shape, modes_default ? er::aligned_strides(shape, addr) : Dim{16, 8, 3, 1}, size, 4 / size};
    return t;
  };
  const Local A = layout(lane(62, 0), k.abits), B = layout(lane(1, 0x1000), k.bbits);
  const Local R = layout(lane(62, 0x2000), k.rbits);
  // Keeps the low `bits` of a random word: 0..255 for 8 bits, 0..65535 for 16 bits.
  auto raw = [&](int bits) { return val.word() & ((1u << bits) - 1); };
  const auto a = rig.fill(A, [&] { return raw(k.abits); });
  const auto b = rig.fill(B, [&] {
    // For op 6, B holds counts in -10..10 as 16-bit two's complement; for example, -3 becomes
    // 0xfffd.
    if (k.op == 6) return u32(int(val.below(21)) - 10) & 0xffff;
    return raw(k.bbits);
  });
  const auto r0 = rig.fill(R, [&] { return raw(k.rbits); });
  // The constant is drawn even when B is read, so the draws stay in the same order for every case.
  const u32 b_value = k.op == 6 ? u32(-3) & 0xffff : raw(k.bbits);
  // Slot 1 carries either B's address or, for a constant B, the value itself. Slot 2 stays 0.
  const u32 addr[4] = {A.addr, x.b_const ? b_value : B.addr, 0, R.addr}, none[4] = {};
  const u32 sign[3] = {k.asign, k.bsign, k.rsign};
  // Each flag is 1 for an 8-bit operand and 0 for a 16-bit one, in the same slot order as `addr`.
  const u32 int8[4] = {k.abits == 8, k.bbits == 8, 0, k.rbits == 8};
  // Mode 3 goes with the explicit strides and mode 0 with the aligned layout. All four operands
  // get the same mode.
  const u32 m = modes_default ? 0 : 3, modes[4] = {m, m, m, m}, shifts[6] = {};
  const dim4_t sh = d4(shape), as = d4(A.stride), bs = d4(B.stride), rs = d4(R.stride);
  ASSERT_TRUE(rig.run([&](cmd_id_node_t *node) {
    atomic_tensor_arithmetic_fix8b_gen_cmd(addr, &sh, none, &as, &bs, &rs, (tensor_op_t)k.op, 0, x.b_const,
                                           k.rshift, k.shift2, x.shift_type, sign, int8, modes, shifts, 0, node);
  }));
  const auto r = rig.read(R);
  for (size_t i = 0; i < r.size(); i++)
    ASSERT_EQ(r[i], er::fix_op(k, a[i], x.b_const ? b_value : b[i], r0[i])) << "element " << i;
}

// Each table row runs under schedules 0 and 1. The trace names the op and its A/B→R widths.
TEST(TpuArith, FixedPointOperationsMatchTheReference) {
  // {op, A bits, B bits, R bits, A signed, B signed, R read signed, right shift, second shift}
  const FixArgs cases[] = {
      {{0, 8, 8, 16, 1, 0, 0, 0, 0}},   // signed x unsigned into 16 bits
      {{0, 8, 8, 8, 1, 1, 0, 5, 0}},    // rounded shift, saturated to signed 8 bits
      {{0, 8, 8, 8, 0, 0, 0, 3, 0}},    // unsigned result saturates at 255
      {{1, 8, 8, 16, 0, 1, 1, 4, 8}},   // MAC: R << 8 + A x B, then >> 4
      {{2, 16, 16, 8, 1, 1, 0, 2, 0}},  // 16-bit add narrowed to 8 bits
      {{3, 8, 8, 8, 0, 0, 0, 0, 0}},    // unsigned difference clamps at 0
      {{4, 8, 8, 8, 1, 1, 0, 0, 0}},
      {{5, 16, 16, 16, 0, 0, 0, 0, 0}},
      {{7, 8, 8, 8, 0, 0, 0, 0, 0}},
      {{9, 16, 16, 16, 1, 1, 0, 0, 0}},
      {{19, 8, 8, 8, 1, 1, 0, 1, 0}},  // copy with a rounding shift
      {{6, 16, 16, 16, 1, 1, 0, 0, 0}, 1},        // arithmetic shift by -10..10
      {{6, 16, 16, 16, 0, 1, 0, 2, 0}, 0},        // logical shift of unsigned data, rounded
      {{0, 8, 8, 16, 0, 1, 0, 1, 0}, 0, true},    // B a signed constant
      {{6, 16, 16, 16, 1, 1, 0, 0, 0}, 1, true},  // shift by the constant -3
  };
  for (const FixArgs &x : cases)
    for (const Sched &s : {all_schedules()[0], all_schedules()[1]}) {
      SCOPED_TRACE("op " + std::to_string(x.k.op) + " " + std::to_string(x.k.abits) + "/" +
                   std::to_string(x.k.bbits) + "->" + std::to_string(x.k.rbits) + ", " + sched_text(s));
      run_fixed(x, s);
    }
}

// A signed 8-bit add in the aligned layout with mode 0, under schedule 2 only.
TEST(TpuArith, FixedPointDefaultLayout) {
  run_fixed({{2, 8, 8, 8, 1, 1, 0, 0, 0}}, all_schedules()[2], 1);
}

// Adds the constant 9 to unsigned 8-bit data of 4100 channels in mode 0. The all-zero stride
// vectors go with that mode, and the run must issue three commands.
TEST(TpuArith, FixedPointChannelCutWithDefaultStrides) {
  // 4100 channels in the engine's default layout: every piece must step over
  // the real channel rows, not read one element for every channel.
  const Dim shape{6, 4100, 1, 2};
  for (const Sched &s : {all_schedules()[0], all_schedules()[3]}) {
    SCOPED_TRACE(sched_text(s));
    BdRig rig(s);
    Values val(13);
    const Local A{lane(0, 0), shape, er::aligned_strides(shape, lane(0, 0)), 1, 4};
    const Local R{lane(0, 0x8000), shape, er::aligned_strides(shape, lane(0, 0x8000)), 1, 4};
    const auto a = rig.fill(A, [&] { return val.word() & 0xff; });
    // `addr[1]` is the constant 9, with `b_const` set in the call. A, B and R are flagged 8-bit,
    // and every operand is unsigned.
    const u32 addr[4] = {A.addr, 9, 0, R.addr}, none[4] = {}, sign[3] = {0, 0, 0}, int8[4] = {1, 1, 0, 1};
    const u32 modes[4] = {0, 0, 0, 0}, shifts[6] = {};
    const dim4_t sh = d4(shape), zero = {0, 0, 0, 0};
    ASSERT_TRUE(rig.run([&](cmd_id_node_t *node) {
      atomic_tensor_arithmetic_fix8b_gen_cmd(addr, &sh, none, &zero, &zero, &zero, TENSOR_OP_ADD, 0, 1, 0, 0, 0, sign,
                                             int8, modes, shifts, 0, node);
    }));
    EXPECT_EQ(rig.ids().bd_cmd_id, 3u);
    const auto r = rig.read(R);
    const er::FixCase add{2, 8, 8, 8, 0, 0, 0, 0, 0};
    // The reference is an unsigned 8-bit add with B fixed at 9 and an old R of 0.
    for (size_t i = 0; i < r.size(); i++) ASSERT_EQ(r[i], er::fix_op(add, a[i], 9, 0)) << i;
  }
}

// The usual pieces (strides given, B read or a constant, or A a constant with B
// read; the engine's layout; R and A in it with B strided) are bounded by the generator itself: an
// operand ending exactly at lane 63's end is issued and computes, one a word
// further (or whose channels run into the next row of lane 0) is refused by
// the exact check with nothing issued.
TEST(TpuArith, UsualFormsIssueUpToTheLaneEndAndNoFurther) {
  // 128 bytes before `LOCAL_MEM_SIZE` is where 32 floats end exactly at the lane's end. `end + 4`
  // puts the last float past it.
  const u32 lane63 = LOCAL_ADDR_TAG | 63u << 19, end = LOCAL_MEM_SIZE - 128;  // 32 floats before the end
  // `row` is one row of 32 floats; `two_rows` adds a second channel, which lands in the next row
  // of lanes after lane 63. The cases named "the engine's layout" pass {-1, 0, 0, 0} as their
  // strides.
  const dim4_t row = {1, 1, 1, 32}, two_rows = {1, 2, 1, 32}, dense = {32, 32, 32, 1}, dflt = {-1, 0, 0, 0};
  const u32 A = lane63, B = lane63 | 0x1000, R = lane63 | 0x2000;
  struct Case {
    const char *what;
    u32 a, b, r;
    dim4_t shape, as, bs, rs;
    int b_const, bw;
    bool refused;
    // `a_const` comes last with a default, so the rows that leave A read can omit it.
    int a_const = 0;
  };
  const Case cases[] = {
      {"strides given, R ending at the end", A, B, lane63 | end, row, dense, dense, dense, 0, 0, false},
      {"strides given, R a word past", A, B, lane63 | (end + 4), row, dense, dense, dense, 0, 0, true},
      {"strides given, A a word past", lane63 | (end + 4), B, R, row, dense, dense, dense, 0, 0, true},
      {"strides given, B a word past", A, lane63 | (end + 4), R, row, dense, dense, dense, 0, 0, true},
      {"B broadcast along w: its last word only", A, lane63 | (LOCAL_MEM_SIZE - 4), R, row, dense, dense, dense, 0, 1,
       false},
      {"B a constant, A ending at the end", lane63 | end, 0, R, row, dense, dense, dense, 1, 0, false},
      {"B a constant, A a word past", lane63 | (end + 4), 0, R, row, dense, dense, dense, 1, 0, true},
      {"A a constant, B ending at the end", 0, lane63 | end, R, row, dense, dense, dense, 0, 0, false, 1},
      {"A a constant, B a word past", 0, lane63 | (end + 4), R, row, dense, dense, dense, 0, 0, true, 1},
      {"A a constant, R a word past", 0, B, lane63 | (end + 4), row, dense, dense, dense, 0, 0, true, 1},
      {"the engine's layout, R ending at the end", A, B, lane63 | end, row, dflt, dflt, dflt, 0, 0, false},
      {"the engine's layout, R a word past", A, B, lane63 | (end + 4), row, dflt, dflt, dflt, 0, 0, true},
      {"the engine's layout, R's second channel past lane 0's end", A, B, lane63 | end, two_rows, dflt, dflt, dflt,
       0, 0, true},
      {"R and A in the engine's layout, B ending at the end", A, lane63 | end, R, row, dflt, dense, dflt, 0, 0, false},
      {"R and A in the engine's layout, B a word past", A, lane63 | (end + 4), R, row, dflt, dense, dflt, 0, 0, true},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    // An ADD of A and B. 0.25f and 0.5f are used only where `a_const` or `b_const` is set.
    const auto issue = [&](cmd_id_node_t *node) {
      atomic_tensor_arithmetic_gen_cmd(k.a, k.b, k.r, &k.shape, 0, 0, k.bw, &k.as, &k.bs, &k.rs, TENSOR_OP_ADD, 0,
                                       k.a_const, er::bits(0.25f), k.b_const, er::bits(0.5f), 0, node);
    };
    FirmwareRig rig;
    // A refused case must fail the guard with the `ends_inside_its_lanes` check and leave the
    // issued-command count at 0.
    if (k.refused) {
      const FwOutcome out = rig.run_checks(issue);
      EXPECT_TRUE(out.asserted) << out.uart << out.fault;
      EXPECT_NE(out.uart.find("ASSERT firmware/cmd/cmd_guard.cpp: bd_guard: "), std::string::npos) << out.uart;
      EXPECT_NE(out.uart.find(": ends_inside_its_lanes\nASSERT info: "), std::string::npos) << out.uart;
      EXPECT_EQ(rig.commands_issued(), 0u);
      continue;
    }
    std::vector<float> a(32), b(32);
    // A holds 1..32 and B holds 100..3200, so every sum is distinct; for example, element 0 is 1 +
    // 100 = 101.
    for (int i = 0; i < 32; i++) a[i] = float(1 + i), b[i] = float(100 * (i + 1));
    if (!k.a_const) rig.chip().local.store(k.a, a.data(), 128);
    // With `bw` set, only B's first word (4 bytes) is stored, at the very last word of the lane.
    if (!k.b_const) rig.chip().local.store(k.b, b.data(), k.bw ? 4 : 128);
    ASSERT_TRUE(ran_clean(rig.run_layer(issue)));
    std::vector<float> r(32);
    rig.chip().local.load(k.r, r.data(), 128);
    for (int i = 0; i < 32; i++)
      EXPECT_EQ(r[i], (k.a_const ? 0.25f : a[i]) + (k.b_const ? 0.5f : k.bw ? b[0] : b[i])) << i;
  }
}

}  // namespace
}  // namespace zv::test
