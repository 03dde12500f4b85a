// The md_* commands, special functions, table lookup and vector correlation on
// the chip model against per-element references, under eager and deferred
// schedules with the happens-before checker on.
#include <gtest/gtest.h>

#include <cmath>

#include "cmd/bd_md.h"
#include "bd_rig.h"

namespace zv::test {
namespace {

using er::Dim;
using er::Local;


// Dense index of (n, c, h, w) in the fill order of BdRig::fill.
size_t at(const Dim &s, er::i64 n, er::i64 c, er::i64 h, er::i64 w) {
  // Computes ((n·C + c)·H + h)·W + w, with n varying slowest and w fastest. For shape {3, 67, 2,
  // 3}, element (1, 2, 1, 0) is ((1·67 + 2)·2 + 1)·3 = 417. Tests compare against `rig.read`
  // results by this index, so it must follow the same order that `fill` and `read` use.
  return size_t(((n * s.c + c) * s.h + h) * s.w + w);
}

// Runs each scalar case under every schedule. The three start lanes (2, 40, 63) differ, so each
// operand's channels wrap into later lane rows at a different channel. 67 channels also spill past
// one row of 64 lanes.
TEST(TpuMd, ScalarArithmetic) {
  const Dim shape{3, 67, 2, 3};
  const struct {
    const char *what;
    md_scalar_op_t op;
    // These are passed to the generator as ints. `a_const` and `b_const` swap the A or B operand
    // for the constants `ac` and `bc` below.
    int result_add, a_const, b_const;
  } cases[] = {
      {"add", MD_SCALAR_ADD, 0, 0, 0},
      {"constant minus tensor", MD_SCALAR_SUB, 0, 1, 0},
      {"mul accumulated", MD_SCALAR_MUL, 1, 0, 0},
      {"div by a constant", MD_SCALAR_DIV, 0, 0, 1},
  };
  for (const auto &k : cases)
    for (const Sched &s : all_schedules()) {
      SCOPED_TRACE(std::string(k.what) + ", " + sched_text(s));
      BdRig rig(s);
      Values val(17);
      // A, B and R are aligned at different lanes and offsets so that none of them overlap.
      const Local A = er::aligned(lane(2, 0), shape), B = er::aligned(lane(40, 0x4000), shape);
      const Local R = er::aligned(lane(63, 0x8000), shape);
      const auto a = rig.fill(A, [&] { return val.small_float(); });
      const auto b = rig.fill(B, [&] { return val.small_float(); });
      // R is prefilled so that an accumulated result has a known previous value. It also means a
      // non-accumulated result must fully overwrite what was there.
      const auto r0 = rig.fill(R, [&] { return val.small_float(); });
      // These are the raw float bits handed to the generator for whichever operand is marked
      // constant. They are ignored when neither flag is set.
      const u32 ac = er::bits(2.5f), bc = er::bits(-4.0f);
      ASSERT_TRUE(rig.run([&](cmd_id_node_t *node) {
        atomic_mdscalar_operation_gen_cmd_(A.addr, B.addr, R.addr, 3, 67, 2, 3, k.op, k.result_add, k.a_const,
                                           k.b_const, ac, bc, node);
      }));
      const auto r = rig.read(R);
      // Maps the scalar op, used as an array index, to the reference's operation code. When
      // `result_add` is set, the reference instead uses code 1 with the old R value `r0[i]`. That
      // is how the "mul accumulated" case is checked.
      static const int code[4] = {2, 3, 0, 12};
      for (size_t i = 0; i < r.size(); i++) {
        // Per element, a constant operand contributes the same bits to every position, and a
        // tensor operand contributes its own element.
        const u32 x = k.a_const ? ac : a[i], y = k.b_const ? bc : b[i];
        ASSERT_EQ(r[i], er::f32_op(k.result_add ? 1 : code[k.op], x, y, r0[i])) << i;
      }
    }
}

// The expected value adds the prefilled `y0` to the sum, so the command must add into Y rather
// than overwrite it. Y holds one value per channel.
TEST(TpuMd, SumPerChannel) {
  const Dim shape{3, 70, 2, 5};
  for (const Sched &s : all_schedules()) {
    SCOPED_TRACE(sched_text(s));
    BdRig rig(s);
    Values val(19);
    const Local A = er::aligned(lane(5, 0), shape), Y = er::aligned(lane(5, 0x8000), Dim{1, 70, 1, 1});
    const auto a = rig.fill(A, [&] { return val.small_float(); });
    const auto y0 = rig.fill(Y, [&] { return val.small_float(); });
    ASSERT_TRUE(rig.run([&](cmd_id_node_t *node) { atomic_md_sum_gen_cmd(A.addr, Y.addr, 3, 70, 2, 5, 1, node); }));
    const auto y = rig.read(Y);
    for (er::i64 c = 0; c < 70; c++) {
      // The comparison is exact, so the reference sum must round the same way as the engine's. It
      // accumulates in n, h, w order for each channel.
      float sum = 0;
      for (er::i64 n = 0; n < 3; n++)
        for (er::i64 h = 0; h < 2; h++)
          for (er::i64 w = 0; w < 5; w++) sum += er::f(a[at(shape, n, c, h, w)]);
      ASSERT_EQ(er::f(y[c]), er::f(y0[c]) + sum) << c;
    }
  }
}

TEST(TpuMd, CompareSelectsDOnTies) {
  const Dim shape{2, 3, 1, 8};
  // A against B: greater, equal, smaller; signed zeros compare equal.
  const float as[] = {2, 1, -1, -0.0f, 0, 3, -7, 5};
  // Pairs with `as` element by element. In pairs 0 and 1, the pair (-0, 0) and the pair (0, -0),
  // the strict `>` below is false, so ties and signed zeros take B and D.
  const float bs[] = {1, 1, 0, 0, -0.0f, 3, -8, 6};
  const struct {
    const char *what;
    int mode;
    bool max, select, b_const, c_const, a_const;
  } cases[] = {
      {"both results", 3, true, true, false, false, false},
      {"max only", 1, true, false, false, false, false},
      {"select only, constant C", 2, false, true, false, true, false},
      {"both, constant B", 0, true, true, true, false, false},
      // 1.9375f has every start-lane bit set: the strides come from B.
      {"both, constant A", 0, true, true, false, false, true},
  };
  for (const auto &k : cases)
    for (const Sched &s : {all_schedules()[0], all_schedules()[2]}) {
      SCOPED_TRACE(std::string(k.what) + ", " + sched_text(s));
      BdRig rig(s);
      Values val(23);
      const Local A = er::aligned(lane(0, 0), shape), B = er::aligned(lane(0, 0x1000), shape);
      const Local C = er::aligned(lane(0, 0x2000), shape), D = er::aligned(lane(0, 0x3000), shape);
      const Local R0 = er::aligned(lane(0, 0x4000), shape), R1 = er::aligned(lane(0, 0x5000), shape);
      // The counter restarts so that A and B both begin at element 0 of their 8-value patterns.
      // With W = 8, every (n, c) row then holds the same eight pairs.
      size_t i = 0;
      const auto a = rig.fill(A, [&] { return er::bits(as[i++ % 8]); });
      i = 0;
      const auto b = rig.fill(B, [&] { return er::bits(bs[i++ % 8]); });
      const auto c = rig.fill(C, [&] { return val.word(); });
      const auto d = rig.fill(D, [&] { return val.word(); });
      const auto r0_before = rig.fill(R0, [&] { return val.word(); });
      const auto r1_before = rig.fill(R1, [&] { return val.word(); });
      // `cc` is a fixed word unlike the random C words, so a selected constant C can be told apart
      // from a tensor C.
      const u32 ac = er::bits(1.9375f), bc = er::bits(1.0f), cc = 0x12345678;
      ASSERT_TRUE(rig.run([&](cmd_id_node_t *node) {
        // When a_const or b_const is set, the constant's bits go in the slot that otherwise holds
        // that operand's address.
        atomic_md_cmp_gen_cmd(k.a_const ? ac : A.addr, k.b_const ? bc : B.addr, C.addr, D.addr, R0.addr, R1.addr, 2,
                              3, 1, 8, k.a_const, k.b_const, k.c_const, 0, 0, 0, cc, 0, k.mode, node);
      }));
      const auto r0 = rig.read(R0), r1 = rig.read(R1);
      for (size_t j = 0; j < r0.size(); j++) {
        const u32 av = k.a_const ? ac : a[j], bv = k.b_const ? bc : b[j];
        // The comparison is strict: equal values, including -0 against 0, count as not greater.
        // They yield B for the max and D for the selection.
        const bool greater = er::f(av) > er::f(bv);
        // With the max result off, R0 must keep the words it was filled with. The same holds for
        // R1 when the selection is off.
        EXPECT_EQ(r0[j], k.max ? (greater ? av : bv) : r0_before[j]) << j;
        EXPECT_EQ(r1[j], k.select ? (greater ? (k.c_const ? cc : c[j]) : d[j]) : r1_before[j]) << j;
      }
    }
}

// Composes the same descriptor twice: once with a constant A whose bits occupy the address slot,
// and once with a plain lane-0 address and no constant. The N stride of operand 0 must match in
// both and equal 256. This shows the constant's bits do not feed the stride.
TEST(TpuMd, ConstantAGivesNoLaneToTheLayout) {
  // 1.9375f has every start-lane bit set; read as a lane, it would add a row
  // to each item's stride (and overflow the field for large slices).
  bd_desc_t d, want;
  bd_md_cmp_compose(&d, er::bits(1.9375f), 0x08000000, 0, 0, 0x08010000, 0x08020000, 2, 64, 16, 16, 1, 0, 0, 0, 0, 0, 0);
  bd_md_cmp_compose(&want, 0x08000000, 0x08000000, 0, 0, 0x08010000, 0x08020000, 2, 64, 16, 16, 0, 0, 0, 0, 0, 0, 0);
  EXPECT_EQ(bd_desc_get(&d, BD_OPD0_NSTRIDE), bd_desc_get(&want, BD_OPD0_NSTRIDE));
  EXPECT_EQ(bd_desc_get(&d, BD_OPD0_NSTRIDE), 256u);
}

TEST(TpuMd, SpecialFunctions) {
  const Dim shape{2, 66, 1, 7};
  // Values around every case: zeros, denormals, powers of two, halves, large.
  const float xs[] = {4.0f, 0.25f, 2.5f, -2.5f, 1e-40f, -0.0f, 3e38f, 0.7f, -3.99f, 1.5f, 100.0f, -1e10f};
  const struct {
    const char *what;
    sfu_op_t op;
  } cases[] = {{"rsqrt", SFU_RSQ}, {"norm a", SFU_NORMA}, {"norm b", SFU_NORMB}, {"float to int", SFU_F2I}};
  for (const auto &k : cases)
    for (const Sched &s : {all_schedules()[0], all_schedules()[3]}) {
      SCOPED_TRACE(std::string(k.what) + ", " + sched_text(s));
      BdRig rig(s);
      const Local A = er::aligned(lane(9, 0), shape), Y = er::aligned(lane(9, 0x8000), shape);
      size_t i = 0;
      // Only one branch of the conditional runs, so the counter advances once per element. rsqrt
      // takes absolute values so that it never sees a negative input.
      const auto a = rig.fill(A, [&] { return er::bits(k.op == SFU_RSQ ? std::fabs(xs[i++ % 12]) : xs[i++ % 12]); });
      ASSERT_TRUE(rig.run([&](cmd_id_node_t *node) { atomic_md_sfu_gen_cmd_(A.addr, Y.addr, 2, 66, 1, 7, 0, k.op, 0, node); }));
      const auto y = rig.read(Y);
      for (size_t j = 0; j < y.size(); j++) {
        // For float to int, magnitudes of 2e9 or more expect a saturated result by sign. For
        // example, 3e38 gives 0x7fffffff and -1e10 gives 0x80000000. Smaller inputs go through
        // `er::f2i`.
        const u32 want = k.op == SFU_RSQ     ? er::rsqrt(a[j])
                         : k.op == SFU_NORMA ? er::norm_a(a[j])
                         : k.op == SFU_NORMB ? er::norm_b(a[j])
                                             : (std::fabs(er::f(a[j])) < 2e9f ? er::f2i(a[j])
                                                                             : (er::f(a[j]) < 0 ? 0x80000000u : 0x7fffffffu));
        ASSERT_EQ(y[j], want) << er::f(a[j]);
      }
      // Adds a property check on top of the bit comparison. For 2.5 the quotient must be 1.25, so
      // NORMA(2.5) is expected to be 2.
      if (k.op == SFU_NORMA) {
        // x / NORMA(x) is the mantissa in [1, 2) for normal x.
        for (size_t j = 0; j < y.size(); j++) {
          const float m = er::f(a[j]) / er::f(y[j]), x = er::f(a[j]);
          // Skips the denormal 1e-40 and both zeros, for which the mantissa claim does not apply.
          if (std::isnormal(x) && std::isfinite(x)) {
            EXPECT_TRUE(std::fabs(m) >= 1 && std::fabs(m) < 2) << x;
          }
        }
      }
    }
}

// The same five coefficients are read either from local memory or from the L2 address space. The
// expected value is `er::poly` of the input with these coefficients.
TEST(TpuMd, TaylorPolynomialReadsItsCoefficients) {
  const Dim shape{1, 3, 2, 4};
  const std::vector<float> coef = {0.5f, -1.0f, 0.25f, 2.0f, -0.125f};
  for (const bool local_table : {false, true}) {
    SCOPED_TRACE(local_table ? "coefficients in every lane" : "coefficients in static memory");
    BdRig rig;
    Values val(29);
    // A local table is a lane address at offset 0x7000. A static table is the offset 0x3ff000,
    // which the static branch stores at L2 base 0x10000000 plus that offset.
    const u32 table = local_table ? lane(0, 0x7000) : 0x3ff000;
    for (size_t i = 0; i < coef.size(); i++) {
      if (local_table)
        for (u32 l = 0; l < 3; l++) rig.put(er::kLocal + l * er::kLane + 0x7000 + 4 * i, er::bits(coef[i]));
      else
        rig.chip().l2.store32(0x10000000 + table + 4 * i, er::bits(coef[i]));
    }
    const Local A = er::aligned(lane(0, 0), shape), Y = er::aligned(lane(0, 0x1000), shape);
    const auto a = rig.fill(A, [&] { return val.small_float(); });
    ASSERT_TRUE(rig.run([&](cmd_id_node_t *node) {
      // The coefficient count is the fifth size argument. The table address comes last before the
      // node.
      atomic_md_sfu_gen_cmd(A.addr, Y.addr, 1, 3, 2, 4, int(coef.size()), SFU_TAILOR, table, node);
    }));
    const auto y = rig.read(Y);
    for (size_t j = 0; j < y.size(); j++) ASSERT_EQ(y[j], er::poly(coef, a[j])) << j;
  }
}

// The generators bound their operands by one reach shared by every operand
// of the operation's shape (as if it started in lane 63), falling back to the
// exact check; at a lane's end both must agree with the engine.
void expect_bd_guard_refuses(const std::function<void(cmd_id_node_t *)> &fn, const std::string &condition) {
  // A refusal must hit the firmware assertion and print the guard's file prefix. It must also
  // print the condition name followed directly by the assertion's info line. Nothing may reach an
  // engine.
  FirmwareRig rig;
  const FwOutcome out = rig.run_checks(fn);
  EXPECT_TRUE(out.asserted) << out.uart << out.fault;
  EXPECT_NE(out.uart.find("firmware/cmd/cmd_guard.cpp: bd_guard: "), std::string::npos) << out.uart;
  EXPECT_NE(out.uart.find(": " + condition + "\nASSERT info: "), std::string::npos) << out.uart;
  EXPECT_EQ(rig.commands_issued(), 0u);
}

// `row` is 32 floats of 4 bytes, so `end - row` is the last row at which a 32-float plane still
// fits in a lane.
TEST(TpuMd, OperandsBoundAtTheLanesEnd) {
  const u32 row = 128, end = er::kLane;  // a plane of 32 floats; a lane's bytes
  // Issued: a sum ending exactly at lane 63's end; two channels from lane 0
  // (the shared bound refuses them, the operand's own lane rows fit); a plane
  // of a whole lane (left to the per-operand bound).
  const struct {
    const char *what;
    u32 a, b, r;
    Dim shape;
  } fit[] = {
      {"ending exactly at lane 63's end", lane(63, 0), lane(63, 0x1000), lane(63, end - row), Dim{1, 1, 1, 32}},
      {"two channels from lane 0, ending at its end", lane(0, 0), lane(0, 0x1000), lane(0, end - row), Dim{1, 2, 1, 32}},
      {"a whole lane", lane(0, 0), lane(1, 0), lane(2, 0), Dim{1, 1, 256, 512}},
  };
  // Each fitting case must run and add A and B element-wise. Code 2 is the same reference code the
  // scalar test uses for add.
  for (const auto &k : fit) {
    SCOPED_TRACE(k.what);
    BdRig rig;
    Values val(5);
    const Local A = er::aligned(k.a, k.shape), B = er::aligned(k.b, k.shape), R = er::aligned(k.r, k.shape);
    const auto a = rig.fill(A, [&] { return val.small_float(); });
    const auto b = rig.fill(B, [&] { return val.small_float(); });
    ASSERT_TRUE(rig.run([&](cmd_id_node_t *node) {
      atomic_md_add_gen_cmd(A.addr, B.addr, R.addr, int(k.shape.n), int(k.shape.c), int(k.shape.h), int(k.shape.w), 0,
                            node);
    }));
    const auto r = rig.read(R);
    for (size_t i = 0; i < r.size(); i++) ASSERT_EQ(r[i], er::f32_op(2, a[i], b[i], 0)) << i;
  }
  // Refused by the exact check, nothing issued.
  expect_bd_guard_refuses(
      [&](cmd_id_node_t *n) { atomic_md_add_gen_cmd(lane(63, 0), lane(63, 0x1000), lane(63, end - row), 1, 1, 1, 64, 0, n); },
      "ends_inside_its_lanes");
  // The same two-channel shape that fits from lane 0 is refused when it starts in lane 63.
  expect_bd_guard_refuses(
      [&](cmd_id_node_t *n) { atomic_md_add_gen_cmd(lane(63, 0), lane(63, 0x1000), lane(63, end - row), 1, 2, 1, 32, 0, n); },
      "ends_inside_its_lanes");
  expect_bd_guard_refuses(
      [&](cmd_id_node_t *n) {
        // Four coefficients take 16 bytes, so a table at `end - 12` would run 4 bytes past the
        // lane's end.
        atomic_md_sfu_gen_cmd(lane(0, 0), lane(0, 0x1000), 1, 1, 1, 32, 4, SFU_TAILOR, lane(0, end - 12), n);
      },
      "table_inside_its_lane");
  expect_bd_guard_refuses(
      [&](cmd_id_node_t *n) {  // the selection's second result one row past
        atomic_md_cmp_gen_cmd(lane(63, 0), lane(63, 0x1000), lane(63, 0x2000), lane(63, 0x3000), lane(63, 0x4000),
                              lane(63, end - row), 1, 1, 1, 64, 0, 0, 0, 0, 0, 0, 0, 0, 0, n);
      },
      "ends_inside_its_lanes");
  expect_bd_guard_refuses(
      [&](cmd_id_node_t *n) { atomic_table_lookup_gen_cmd(lane(0, 0x2000), lane(63, 0), lane(63, end - row), 1, 1, 1, 64, 32, 1, n); },
      "ends_inside_its_lanes");
  // Taylor coefficients ending exactly at the lane's end are read.
  BdRig rig;
  const std::vector<float> coef = {0.5f, -1.0f, 0.25f, 2.0f};
  // The 4 coefficients are written to the last 16 bytes of lane 0, so the table ends exactly at
  // the lane's end and must be accepted.
  for (size_t i = 0; i < coef.size(); i++) rig.put(er::kLocal + end - 16 + 4 * i, er::bits(coef[i]));
  Values val(7);
  const Local A = er::aligned(lane(0, 0), Dim{1, 1, 1, 32}), Y = er::aligned(lane(0, 0x1000), Dim{1, 1, 1, 32});
  const auto a = rig.fill(A, [&] { return val.small_float(); });
  ASSERT_TRUE(rig.run([&](cmd_id_node_t *node) {
    atomic_md_sfu_gen_cmd(A.addr, Y.addr, 1, 1, 1, 32, 4, SFU_TAILOR, lane(0, end - 16), node);
  }));
  const auto y = rig.read(Y);
  for (size_t j = 0; j < y.size(); j++) ASSERT_EQ(y[j], er::poly(coef, a[j])) << j;
}

// Mode 0 computes A·C + B, mode 1 computes (A + B)·C and mode 2 computes (A − B)·C. B and C are
// either per-channel vectors or scalar constants. `result_add` adds the old Y.
TEST(TpuMd, LinearModes) {
  const Dim shape{2, 70, 1, 3};
  const struct {
    const char *what;
    int mode, b_const, c_const, result_add;
  } cases[] = {
      {"A x C + B, vectors", 0, 0, 0, 0},
      {"A x C + B, constants, accumulated", 0, 1, 1, 1},
      {"(A + B) x C", 1, 0, 1, 0},
      {"(A - B) x C", 2, 1, 0, 0},
  };
  for (const auto &k : cases)
    for (const Sched &s : {all_schedules()[0], all_schedules()[1]}) {
      SCOPED_TRACE(std::string(k.what) + ", " + sched_text(s));
      BdRig rig(s);
      Values val(31);
      const Local A = er::aligned(lane(0, 0), shape), Y = er::aligned(lane(0, 0x2000), shape);
      // Per-channel vectors: one float per channel, one word per lane row.
      const Local B{lane(6, 0x4000), Dim{1, 70, 1, 1}, Dim{0, 1, 0, 0}};
      const Local C{lane(0, 0x5000), Dim{1, 70, 1, 1}, Dim{0, 1, 0, 0}};
      const auto a = rig.fill(A, [&] { return val.small_float(); });
      const auto b = rig.fill(B, [&] { return val.small_float(); });
      const auto c = rig.fill(C, [&] { return val.small_float(); });
      const auto y0 = rig.fill(Y, [&] { return val.small_float(); });
      const u32 bc = er::bits(0.5f), cc = er::bits(-3.0f);
      ASSERT_TRUE(rig.run([&](cmd_id_node_t *node) {
        atomic_md_linear_gen_cmd(A.addr, B.addr, C.addr, Y.addr, 2, 70, 1, 3, k.b_const, k.c_const, bc, cc,
                                 k.result_add, k.mode, node);
      }));
      const auto y = rig.read(Y);
      for (er::i64 n = 0; n < 2; n++)
        for (er::i64 ch = 0; ch < 70; ch++)
          for (er::i64 w = 0; w < 3; w++) {
            const size_t i = at(shape, n, ch, 0, w);
            // Per-channel vectors are looked up by channel alone. Because they are filled from a
            // {1, 70, 1, 1} shape, `b[ch]` and `c[ch]` are channel ch's value.
            const float x = er::f(a[i]), bv = er::f(k.b_const ? bc : b[ch]), cv = er::f(k.c_const ? cc : c[ch]);
            // The reference rounds the same way as the expected mode. For example, with mode 2, x
            // = 1.5, bv = 0.5 and cv = -3, the expected result is (1.5 − 0.5)·(−3) = −3.
            float want = k.mode == 0 ? x * cv + bv : k.mode == 1 ? (x + bv) * cv : (x - bv) * cv;
            if (k.result_add) want = er::f(y0[i]) + want;
            ASSERT_EQ(er::f(y[i]), want) << n << "," << ch << "," << w;
          }
    }
}

// Float and byte indices, within the 12-bit channel field and past it (4,096
// and 5,000 channels are cut into pieces per batch item; before, byte indices
// past 4,095 channels were refused).
TEST(TpuMd, TableLookupByLowByte) {
  // Shapes with 4,096 and 5,000 channels are larger than the 4,095 allowed by a 12-bit channel
  // field. Each shape runs with 32-bit indices (prec 1) and byte indices (prec 0).
  for (const Dim shape : {Dim{2, 65, 1, 5}, Dim{1, 4095, 1, 5}, Dim{2, 4096, 1, 5}, Dim{2, 5000, 1, 3}})
    for (const int prec : {0, 1})
      for (const Sched &s : {all_schedules()[0], all_schedules()[2]}) {
        SCOPED_TRACE("c " + std::to_string(shape.c) + ", prec " + std::to_string(prec) + ", " + sched_text(s));
        BdRig rig(s);
        Values val(37);
        // The float of each byte value, from the static tables.
        const u32 table = 0x300f00;
        // 32-bit indices in the aligned float layout; byte indices in the 8-bit
        // one (planes of 128 bytes, lane rows 128 bytes apart).
        const Local I = er::aligned(lane(0, 0), shape);
        const Local R = er::aligned(lane(0, 0x10000), shape);
        // This is the number of 128-byte lane rows per batch item in the byte layout. For 5,000
        // channels, (5000 + 63)/64 = 79.
        const er::i64 rows = (shape.c + 63) / 64;
        std::vector<u32> idx;
        for (er::i64 n = 0; n < shape.n; n++)
          for (er::i64 c = 0; c < shape.c; c++)
            for (er::i64 w = 0; w < shape.w; w++) {
              // Byte indices keep only the low 8 bits. 32-bit indices keep the whole word, but
              // only their low byte selects the expected value below.
              idx.push_back(val.word() & (prec ? 0xffffffffu : 0xffu));
              // For a byte index, lane c%64 and row c/64 are followed by the item's block of rows
              // and then w. With 5,000 channels, (n=1, c=130, w=2) lands at lane 2, offset 2·128 +
              // 79·128 + 2 = 10370.
              const u64 addr = prec ? I.at(n, c, 0, w)
                                    : er::kLocal + u64((c % 64)) * er::kLane + (c / 64) * 128 + n * rows * 128 + w;
              // The write width matches the index size: 4 bytes for a 32-bit index and 1 byte for
              // a byte index.
              rig.put(addr, idx.back(), prec ? 4 : 1);
            }
        ASSERT_TRUE(rig.run([&](cmd_id_node_t *node) {
          atomic_table_lookup_gen_cmd_(table, I.addr, R.addr, int(shape.n), int(shape.c), 1, int(shape.w), 256, prec,
                                       node);
        }));
        const auto r = rig.read(R);
        // The table holds the float of each byte value, so each result must equal the float of its
        // index's low byte. H is 1 and the indices were pushed in n, c, w order, so `idx[j]` lines
        // up with `r[j]`.
        for (size_t j = 0; j < r.size(); j++) ASSERT_EQ(er::f(r[j]), float(idx[j] & 0xff)) << j;
      }
}

TEST(TpuMd, VectorCorrelationPairsEveryElement) {
  const struct {
    vec_corr_op_t op;
    bool ints;
  } cases[] = {{VEC_CORR_MUL, false}, {VEC_CORR_SUB, false}, {VEC_CORR_MAX, false}, {VEC_CORR_DIV, false},
               {VEC_CORR_XOR, true}};
  // Each of the 12 X values is paired with each of the 6 Y values, giving a 12 × 6 result. Result
  // row r is the r-th X element, and column j is the j-th Y element.
  for (const auto &k : cases) {
    SCOPED_TRACE(int(k.op));
    BdRig rig(all_schedules()[1]);
    Values val(41);
    const Dim xs{1, 3, 1, 4};
    const Local X = er::aligned(lane(0, 0), xs);
    // Y is a single row of 6 words in lane 5, one word apart.
    const Local Y{lane(5, 0x1000), Dim{1, 1, 1, 6}, Dim{0, 0, 0, 1}};
    const Local Z = er::aligned(lane(0, 0x2000), Dim{1, 12, 1, 6});
    // The XOR case uses raw words. The float cases use small floats, so the float operations stay
    // in range.
    auto gen = [&] { return k.ints ? val.word() : val.small_float(); };
    const auto x = rig.fill(X, gen);
    const auto y = rig.fill(Y, gen);
    ASSERT_TRUE(rig.run([&](cmd_id_node_t *node) {
      atomic_vec_correlation_gen_cmd(X.addr, Y.addr, Z.addr, 3, 4, 6, 12, 6, k.op, node);
    }));
    const auto z = rig.read(Z);
    for (size_t r = 0; r < 12; r++)
      for (size_t j = 0; j < 6; j++)
        ASSERT_EQ(z[r * 6 + j], k.ints ? er::i32_op(int(k.op), x[r], y[j], false) : er::f32_op(int(k.op), x[r], y[j], 0))
            << r << "," << j;
  }
}

}  // namespace
}  // namespace zv::test
