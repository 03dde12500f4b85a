// Tensor records and the binary operations on local memory: the record
// helpers by tables, every operation against plain references with tensors,
// constants and broadcast operands under every schedule, exp and pow, the
// moves, the depthwise convolution, and the checks.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <functional>
#include <vector>

#include "local/local_rig.h"
#include "local/tensor_record.h"
#include "ref/conv_ref.h"

namespace zv::test::local {
namespace {

using er::Dim;
using er::Local;

// Gives a float's bit pattern through er::bits. bf turns the bits back into the float.
u32 fb(float v) { return er::bits(v); }
float bf(u32 u) { return er::f(u); }

// A record of `shape` (its own extents) at the untagged `offset`, broadcast by
// `bcast`, strides filled.
tensor_t rec(u32 offset, const Dim &shape, std::array<int, 4> bcast = {1, 1, 1, 1}) {
  // These are defaults the helpers test relies on: eu_align 1, not constant, and no broadcast.
  tensor_t t;
  DEFAULT_TENSOR(&t);
  t.local_offset = offset;
  t.shape = d4(shape);
  for (int i = 0; i < 4; i++) t.bcast[i] = bcast[i];
  // The strides are derived from the shape and eu_align. Any later change to either needs this
  // call again, as the depthwise test does.
  fill_tensor_local_stride(&t);
  return t;
}
// The record's local data as the rig sees it.
Local local_of(const tensor_t &t) {
  // OR-ing the tag into the untagged offset gives the address the rig reads and fills. The extents
  // and strides are copied as they are.
  return Local{t.local_offset | kTag, Dim{t.shape.n, t.shape.c, t.shape.h, t.shape.w},
               Dim{t.local_stride.n, t.local_stride.c, t.local_stride.h, t.local_stride.w}};
}

// next_bank_idx gives the index of the first 0x10000-byte bank after the record's last byte.
// confilict reports records that share a bank.
TEST(TensorRecord, HelpersByTable) {
  tensor_t t;
  DEFAULT_TENSOR(&t);
  EXPECT_EQ(t.eu_align, 1u);
  EXPECT_EQ(t.constant, u32(FALSE));
  for (int i = 0; i < 4; i++) EXPECT_EQ(t.bcast[i], 1);

  struct Bank {
    const char *what;
    u32 offset;
    Dim shape;
    int eu_align;
    // This is the expected bank index after the record's end. An end exactly on a bank boundary
    // does not reach the next bank.
    int next;
  };
  const Bank banks[] = {
      {"empty at 0", 0, {0, 0, 0, 0}, 1, 0},
      {"ends exactly on 0x10000", 0, {1, 64, 128, 128}, 1, 1},  // 0x10000 bytes
      {"ends at 0x10004", 4, {1, 64, 128, 128}, 1, 2},
      {"3 x 5 planes round up to 32", 0xFF80, {1, 1, 3, 5}, 1, 1},  // 128 bytes up to 0x10000
      {"compact 3 x 5 planes", 0xFFC4, {1, 1, 3, 5}, 0, 1},          // 60 bytes up to 0x10000
  };
  for (const Bank &b : banks) {
    SCOPED_TRACE(b.what);
    tensor_t r = rec(b.offset, b.shape);
    r.eu_align = u32(b.eu_align);
    EXPECT_EQ(next_bank_idx(&r), b.next);
  }
  // The first record fills bank 0 exactly and the second starts at bank 1, so neither order
  // reports a conflict.
  tensor_t first = rec(0, {1, 64, 128, 128}), second = rec(0x10000, {1, 64, 1, 8});
  EXPECT_EQ(confilict(&first, &second), FALSE);
  EXPECT_EQ(confilict(&second, &first), FALSE);
  // Moved by 4, the first record reaches into bank 1. Both orders now report a conflict, and any
  // record conflicts with itself.
  first.local_offset = 4;  // now ends at 0x10004
  EXPECT_EQ(confilict(&first, &second), TRUE);
  EXPECT_EQ(confilict(&second, &first), TRUE);
  EXPECT_EQ(confilict(&second, &second), TRUE);

  tensor_t k;
  // CONSTANT_TENSOR returns its argument and stores the float's bits in `value`.
  EXPECT_EQ(CONSTANT_TENSOR(&k, 2.5f), &k);
  EXPECT_EQ(k.value, fb(2.5f));
  k.bcast[2] = 4;
  // A constant has no broadcast, address or size even when bcast is set, and it conflicts with
  // nothing.
  EXPECT_EQ(is_bcast(&k), FALSE);
  EXPECT_EQ(LADDR(&k), 0u);
  EXPECT_EQ(feature_size(&k), 0u);
  EXPECT_EQ(confilict(&k, &second), FALSE);

  tensor_t g = rec(0x100, {2, 3, 4, 5}, {1, 3, 1, 1});
  // The untagged offset 0x100 comes back with the tag bits set.
  EXPECT_EQ(LADDR(&g), 0x08000100u);
  EXPECT_EQ(is_bcast(&g), TRUE);
  const dim4_t gshape{2, 3, 4, 5};
  fill_tensor_global_stride(&g, &gshape);
  // For 2x3x4x5, the n stride is 3*4*5 = 60 and the h stride is w = 5. Broadcasting along c makes
  // its stride 0.
  EXPECT_EQ(g.global_stride.n, 60);
  EXPECT_EQ(g.global_stride.c, 0);  // broadcast along c
  EXPECT_EQ(g.global_stride.h, 5);
  g.bcast[1] = 1;
  fill_tensor_global_stride(&g, &gshape);
  // Without the broadcast, the c stride is 4*5 = 20.
  EXPECT_EQ(g.global_stride.c, 20);
  fill_tensor_local_stride(&g);
  // The 4x5 plane of 20 floats rounds up to 32 under eu_align. Three channels fit in one lane row,
  // so n and c both step by 32.
  EXPECT_EQ(g.local_stride.n, 32);
  EXPECT_EQ(g.local_stride.c, 32);
  EXPECT_EQ(g.bcast_stride.c, 32);
  g.bcast[2] = 4;
  fill_tensor_local_stride(&g);
  // Broadcast along h, the broadcast strides step 0 per row and 1 per column.
  EXPECT_EQ(g.bcast_stride.h, 0);
  EXPECT_EQ(g.bcast_stride.w, 1);
}

// ---- Binary operations ----

using BinFn = std::function<void(tensor_t *, tensor_t *, tensor_t *, tensor_t *, tensor_t *, cmd_id_node_t *)>;

struct BinOp {
  const char *name;
  BinFn fn;
  // The double reference each result is checked against.
  double (*ref)(double a, double b);
  // Selects the operand draws in `draw`.
  int pool;      // 0 any, 1 zeros and ones, 2 a positive, 3 no zeros
  // 0 demands an exact result, since ASSERT_NEAR is given a zero bound.
  double tol;    // relative, against max(|ref|, 1)
};

double b2(bool v) { return v ? 1.0 : 0.0; }

// A static table built once. Each lambda adapts the shared five-record call to its operation,
// passing D and E only to the operations that take them.
const std::vector<BinOp> &bin_ops() {
  static const std::vector<BinOp> ops = {
      {"add", [](auto C, auto A, auto B, auto, auto, auto n) { tensor_add(C, A, B, n); }, [](double a, double b) { return a + b; }, 0, 0},
      {"sub", [](auto C, auto A, auto B, auto, auto, auto n) { tensor_sub(C, A, B, n); }, [](double a, double b) { return a - b; }, 0, 0},
      {"mul", [](auto C, auto A, auto B, auto, auto, auto n) { tensor_mul(C, A, B, n); }, [](double a, double b) { return a * b; }, 0, 0},
      {"div", [](auto C, auto A, auto B, auto, auto, auto n) { tensor_div(C, A, B, n); }, [](double a, double b) { return a / b; }, 3, 1e-7},
      {"pow", [](auto C, auto A, auto B, auto D, auto E, auto n) { tensor_pow(C, A, B, D, E, n); },
       [](double a, double b) { return std::pow(a, b); }, 2, 2e-6},
      {"maximum", [](auto C, auto A, auto B, auto, auto, auto n) { tensor_maximum(C, A, B, n); }, [](double a, double b) { return std::fmax(a, b); }, 0, 0},
      {"minimum", [](auto C, auto A, auto B, auto, auto, auto n) { tensor_minimum(C, A, B, n); }, [](double a, double b) { return std::fmin(a, b); }, 0, 0},
      {"logical_and", [](auto C, auto A, auto B, auto D, auto, auto n) { tensor_logical_and(C, A, B, D, n); },
       [](double a, double b) { return b2(a != 0 && b != 0); }, 1, 0},
      {"logical_or", [](auto C, auto A, auto B, auto D, auto, auto n) { tensor_logical_or(C, A, B, D, n); },
       [](double a, double b) { return b2(a != 0 || b != 0); }, 1, 0},
      {"equal", [](auto C, auto A, auto B, auto, auto, auto n) { tensor_equal(C, A, B, n); }, [](double a, double b) { return b2(a == b); }, 0, 0},
      {"not_equal", [](auto C, auto A, auto B, auto D, auto, auto n) { tensor_not_equal(C, A, B, D, n); },
       [](double a, double b) { return b2(a != b); }, 0, 0},
      {"greater", [](auto C, auto A, auto B, auto, auto, auto n) { tensor_greater(C, A, B, n); }, [](double a, double b) { return b2(a > b); }, 0, 0},
      {"greater_equal", [](auto C, auto A, auto B, auto D, auto, auto n) { tensor_greater_equal(C, A, B, D, n); },
       [](double a, double b) { return b2(a >= b); }, 0, 0},
      {"less", [](auto C, auto A, auto B, auto, auto, auto n) { tensor_less(C, A, B, n); }, [](double a, double b) { return b2(a < b); }, 0, 0},
      {"less_equal", [](auto C, auto A, auto B, auto D, auto, auto n) { tensor_less_equal(C, A, B, D, n); },
       [](double a, double b) { return b2(a <= b); }, 0, 0},
      {"squared_difference", [](auto C, auto A, auto B, auto D, auto E, auto n) { tensor_squared_difference(C, A, B, D, E, n); },
       [](double a, double b) { return (a - b) * (a - b); }, 0, 0},
      {"sqrt_grad", [](auto C, auto A, auto B, auto D, auto, auto n) { tensor_sqrt_grad(C, A, B, D, n); },
       [](double a, double b) { return 0.5 * b / a; }, 3, 1e-7},
      {"rsqrt_grad", [](auto C, auto A, auto B, auto D, auto, auto n) { tensor_rsqrt_grad(C, A, B, D, n); },
       [](double a, double b) { return -0.5 * b * a * a * a; }, 0, 2e-7},
      {"tanh_grad", [](auto C, auto A, auto B, auto D, auto, auto n) { tensor_tanh_grad(C, A, B, D, n); },
       [](double a, double b) { return b * (1 - a * a); }, 0, 2e-7},
      {"sigmoid_grad", [](auto C, auto A, auto B, auto D, auto E, auto n) { tensor_sigmoid_grad(C, A, B, D, E, n); },
       [](double a, double b) { return b * a * (1 - a); }, 0, 2e-7},
      {"inverse_grad", [](auto C, auto A, auto B, auto D, auto, auto n) { tensor_inverse_grad(C, A, B, D, n); },
       [](double a, double b) { return -b * a * a; }, 0, 2e-7},
  };
  return ops;
}

// Pool 1 draws 0 or 1. Pool 2 draws a base in 0.5..4.0 and an exponent in -3..3, both in eighths.
// Pool 3 turns a zero into 1, so division and sqrt_grad never divide by zero. Any other pool draws
// `small_float`.
u32 draw(Values &v, int pool, bool first) {
  switch (pool) {
    case 1: return fb(float(v.below(2)));
    case 2: return first ? fb(0.5f + float(v.below(29)) / 8.0f) : fb(float(int(v.below(49)) - 24) / 8.0f);
    case 3: {
      const u32 x = v.small_float();
      return bf(x) == 0.0f ? fb(1.0f) : x;
    }
  }
  return v.small_float();
}

struct Variant {
  const char *what;
  bool b_const;
  std::array<int, 4> a_bcast;  // A broadcast along these dimensions (factors)
};

// Every operation runs with two tensors, with a constant B, and with A broadcast along n and h,
// each under every schedule.
TEST(BinaryOps, EachOperationAgainstItsReference) {
  const Dim shape{2, 70, 3, 5};  // two lane rows
  const Variant variants[] = {
      {"tensors", false, {1, 1, 1, 1}},
      {"constant B", true, {1, 1, 1, 1}},
      {"A broadcast along n and h", false, {2, 1, 3, 1}},
  };
  for (const BinOp &op : bin_ops()) {
    for (const Variant &v : variants) {
      for (const Sched &s : all_schedules()) {
        SCOPED_TRACE(std::string(op.name) + ", " + v.what + ", " + sched_text(s));
        BdRig rig(s);
        Values val(17);
        Dim a_shape = shape;
        // A broadcast dimension keeps extent 1 in A's own shape. The broadcast factor stretches it
        // to the full shape.
        if (v.a_bcast[0] != 1) a_shape.n = 1;
        if (v.a_bcast[2] != 1) a_shape.h = 1;
        tensor_t A = rec(0x00000, a_shape, v.a_bcast), B = rec(0x10000, shape), C = rec(0x20000, shape),
                 D = rec(0x30000, shape), E = rec(0x40000, shape);
        // The constant is 1 for the logical operations and -1.5 as pow's exponent; other
        // operations get 2.5.
        const float b_const = op.pool == 1 ? 1.0f : op.pool == 2 ? -1.5f : 2.5f;
        if (v.b_const) CONSTANT_TENSOR(&B, b_const);
        const auto a = rig.fill(local_of(A), [&] { return draw(val, op.pool, true); });
        // A constant B has no local data, so nothing is filled for it.
        const auto b = v.b_const ? std::vector<u32>() : rig.fill(local_of(B), [&] { return draw(val, op.pool, false); });
        ASSERT_TRUE(rig.run([&](cmd_id_node_t *n) { op.fn(&C, &A, &B, &D, &E, n); }));
        const auto c = rig.read(local_of(C));
        size_t i = 0;
        for (er::i64 n = 0; n < shape.n; n++)
          for (er::i64 ch = 0; ch < shape.c; ch++)
            for (er::i64 h = 0; h < shape.h; h++)
              for (er::i64 w = 0; w < shape.w; w++, i++) {
                // A broadcast dimension always reads index 0 of A's own layout. For a_shape {1,
                // 70, 1, 5}, element (n 1, c 2, h 2, w 3) reads ((0*70 + 2)*1 + 0)*5 + 3 = 13.
                const er::i64 an = a_shape.n == 1 ? 0 : n, ah = a_shape.h == 1 ? 0 : h;
                const double x = bf(a[size_t(((an * shape.c + ch) * a_shape.h + ah) * shape.w + w)]);
                const double y = v.b_const ? b_const : bf(b[i]);
                const double want = op.ref(x, y);
                // The bound scales with max(|want|, 1); operations with tolerance 0 must match
                // exactly.
                ASSERT_NEAR(bf(c[i]), want, op.tol * std::fmax(1.0, std::fabs(want)))
                    << "a " << x << " b " << y << " at " << i;
              }
      }
    }
  }
}

TEST(BinaryOps, ComparisonsOfEqualValues) {
  const Dim shape{1, 3, 1, 8};
  // Runs under the rig's default schedule. The same A, B and C records serve every case, each run
  // overwriting C.
  BdRig rig;
  tensor_t A = rec(0x00000, shape), B = rec(0x10000, shape), C = rec(0x20000, shape), D = rec(0x30000, shape);
  rig.fill(local_of(A), [] { return fb(1.25f); });
  rig.fill(local_of(B), [] { return fb(1.25f); });
  const struct {
    const char *what;
    std::function<void(cmd_id_node_t *)> fn;
    float want;
  } cases[] = {
      {"greater", [&](cmd_id_node_t *n) { tensor_greater(&C, &A, &B, n); }, 0.0f},
      {"less", [&](cmd_id_node_t *n) { tensor_less(&C, &A, &B, n); }, 0.0f},
      {"greater_equal", [&](cmd_id_node_t *n) { tensor_greater_equal(&C, &A, &B, &D, n); }, 1.0f},
      {"less_equal", [&](cmd_id_node_t *n) { tensor_less_equal(&C, &A, &B, &D, n); }, 1.0f},
      {"equal", [&](cmd_id_node_t *n) { tensor_equal(&C, &A, &B, n); }, 1.0f},
      {"not_equal", [&](cmd_id_node_t *n) { tensor_not_equal(&C, &A, &B, &D, n); }, 0.0f},
  };
  for (const auto &k : cases) {
    SCOPED_TRACE(k.what);
    ASSERT_TRUE(rig.run(k.fn));
    // Every element of C must hold the single expected 0 or 1.
    for (u32 x : rig.read(local_of(C))) EXPECT_EQ(bf(x), k.want);
  }
}

TEST(BinaryOps, ExpClampsAndPowFoldsConstants) {
  const Dim shape{1, 2, 1, 8};
  tensor_t A = rec(0x00000, shape), B = rec(0x10000, shape), C = rec(0x20000, shape);
  tensor_t a, b;
  CONSTANT_TENSOR(&a, 2.0f);
  CONSTANT_TENSOR(&b, 10.0f);
  // Two constants: one command, the power folded on the ARM.
  EXPECT_EQ(issued([&](cmd_id_node_t *n) { tensor_pow(&C, &a, &b, &A, &B, n); }).size(), 1u);
  BdRig rig;
  const float in[] = {100.0f, 88.0f, -200.0f, -103.0f, 0.0f, 1.0f, -1.5f, 10.0f};
  size_t i = 0;
  // There are 16 elements, so the eight inputs repeat in order.
  rig.fill(local_of(A), [&] { return fb(in[i++ % 8]); });
  ASSERT_TRUE(rig.run([&](cmd_id_node_t *n) { tensor_exp(&C, &A, &B, n); }));
  const auto c = rig.read(local_of(C));
  // 100 and 88 must agree, as must -200 and -103, which shows the argument is clamped before the
  // lookup.
  EXPECT_EQ(c[0], c[1]);
  EXPECT_EQ(c[2], c[3]);
  for (size_t k = 0; k < 8; k++) {
    // The reference clamps the argument to [-103, 88] before e^x.
    const double want = std::exp(std::fmin(88.0, std::fmax(-103.0, double(in[k]))));
    EXPECT_NEAR(bf(c[k]), want, 3e-7 * std::fmax(1.0, want)) << in[k];
  }
  ASSERT_TRUE(rig.run([&](cmd_id_node_t *n) { tensor_pow(&C, &a, &b, &A, &B, n); }));
  // 2^10 = 1024, from the constant base and exponent.
  EXPECT_FLOAT_EQ(bf(rig.read(local_of(C))[0]), 1024.0f);
  // A constant base, B a tensor: e^(B ln a).
  Values val(2);
  const auto e = rig.fill(local_of(B), [&] { return val.small_float(); });
  tensor_t D = rec(0x30000, shape), E = rec(0x40000, shape);
  // A constant base with a tensor exponent, using D and E besides A and B.
  ASSERT_TRUE(rig.run([&](cmd_id_node_t *n) { tensor_pow(&C, &a, &B, &D, &E, n); }));
  const auto p = rig.read(local_of(C));
  // The tolerance is 2e-6 relative to 2^e.
  for (size_t k = 0; k < e.size(); k++) EXPECT_NEAR(bf(p[k]), std::pow(2.0, bf(e[k])), 2e-6 * std::pow(2.0, bf(e[k])));
}

// Format 0 moves 4-byte floats and format 1 single bytes. A load (direction 0) brings the data
// into local memory, and a store (direction 1) writes it back to a second device address.
TEST(TensorMove, LoadsAndStoresFloatAndByteSlices) {
  for (u32 fmt : {0u, 1u}) {
    for (const Sched &s : all_schedules()) {
      SCOPED_TRACE("format " + std::to_string(fmt) + ", " + sched_text(s));
      BdRig rig(s);
      const u64 src = chip::Chip::kDeviceMemBase + 0x1000, dst = chip::Chip::kDeviceMemBase + 0x9000;
      const dim4_t gshape{2, 70, 3, 5};
      const int count = 2 * 70 * 3 * 5, size = fmt ? 1 : 4;
      std::vector<u32> bytes(count);
      Values val(6);
      for (int i = 0; i < count; i++) {
        // Bytes keep only the low 8 bits of a random word.
        bytes[i] = fmt ? val.word() & 0xFF : val.small_float();
        rig.chip().device_memory().store(src + u64(i) * size, &bytes[i], size);
      }
      tensor_t t = rec(0x0, {2, 70, 3, 5});
      t.data_fmt = fmt;
      // The global strides are derived from the dense 2x70x3x5 shape, the same for both
      // directions.
      fill_tensor_global_stride(&t, &gshape);
      ASSERT_TRUE(rig.run([&](cmd_id_node_t *n) {
        // The record's global address is switched between the two moves, inside the same run.
        t.global_addr = src;
        tensor_move(&t, 0, n);
        t.global_addr = dst;
        tensor_move(&t, 1, n);
      }));
      const auto local = rig.read(local_of(t));
      for (int i = 0; i < count; i++) {
        // Locally every element is a float; a byte arrives as its signed int8 value.
        const float want = fmt ? float(int8_t(bytes[i])) : bf(bytes[i]);
        ASSERT_EQ(bf(local[i]), want) << i;
        u32 back = 0;
        rig.chip().device_memory().load(dst + u64(i) * size, &back, size);
        // The stored words or bytes must equal the originals exactly.
        ASSERT_EQ(back, bytes[i]) << i;
      }
    }
  }
}

// Each channel of two items is convolved with its own 3x3 kernel, optionally plus its bias, and
// compared exactly against the reference under every schedule.
TEST(Depthwise, ConvolvesEachChannelWithItsKernelAndBias) {
  for (int has_bias : {1, 0}) {
    for (const Sched &s : all_schedules()) {
      SCOPED_TRACE("bias " + std::to_string(has_bias) + ", " + sched_text(s));
      BdRig rig(s);
      Values val(9);
      const int C = 5, H = 6, W = 7;
      namespace cv = zv::ref::conv;
      cv::Window win;
      win.kh = win.kw = 3;
      win.pad_t = win.pad_b = win.pad_l = win.pad_r = 1;
      win.stride_h = 2;
      // The output extents come from the reference window, so kernel and reference agree on the
      // size.
      const int oh = win.out_h(H), ow = win.out_w(W);
      tensor_t A = rec(0x00000, {2, C, H, W}), Cout = rec(0x10000, {2, C, oh, ow}), F = rec(0x20000, {1, C, 3, 3}),
               B = rec(0x30000, {1, C, 1, 1});
      // Changing eu_align requires refilling the strides, which the next line does.
      F.eu_align = 0;  // kh x kw weights per channel
      fill_tensor_local_stride(&F);
      B.eu_align = 0;
      fill_tensor_local_stride(&B);
      cv::T4 in(2, C, H, W), k(C, 1, 3, 3);
      std::vector<double> bias(C);
      // Inputs lie in -4..4, weights in -2..2 and biases in -3..3. Each output's magnitude is at
      // most 9*8 + 3 = 75, exact in float, so equality is required.
      const auto a = rig.fill(local_of(A), [&] { return fb(float(int(val.below(9)) - 4)); });
      const auto f = rig.fill(local_of(F), [&] { return fb(float(int(val.below(5)) - 2)); });
      const auto bb = rig.fill(local_of(B), [&] { return fb(float(int(val.below(7)) - 3)); });
      for (size_t i = 0; i < a.size(); i++) in.v[i] = bf(a[i]);
      for (size_t i = 0; i < f.size(); i++) k.v[i] = bf(f[i]);
      // Without a bias the reference adds zeros, though the bias record is still filled and
      // passed.
      for (int c = 0; c < C; c++) bias[c] = has_bias ? bf(bb[c]) : 0.0;
      // The last entry passes the bias flag.
      const int param[9] = {1, 1, 1, 1, 2, 1, 0, 0, has_bias};
      ASSERT_TRUE(rig.run([&](cmd_id_node_t *n) { tensor_depthwise(&Cout, &A, &F, &B, param, n); }));
      const cv::T4 want = cv::depthwise(in, k, bias, win);
      const auto got = rig.read(local_of(Cout));
      for (size_t i = 0; i < got.size(); i++) ASSERT_EQ(double(bf(got[i])), want.v[i]) << i;
    }
  }
}

TEST(TensorRecord, ChecksRecordsBeforeIssuing) {
  const Dim shape{1, 2, 3, 5};
  struct Bad {
    const char *function, *condition, *kind;
    std::function<void(cmd_id_node_t *)> call;
  };
  // Each entry names the function and the condition that must stop the call, and the assertion
  // kind expected.
  const Bad bad[] = {
      {"tensor_md_scalar", "CONFILICT_IS_FATAL_FLAG == FALSE || confilict(A, C) == FALSE", "ASSERT_FS",
       [&](cmd_id_node_t *n) {
         tensor_t A = rec(0x100, shape);
         // Here the source and destination are the same record.
         tensor_cpy(&A, &A, n);
       }},
      {"tensor_md_scalar", "CONFILICT_IS_FATAL_FLAG == FALSE || confilict(A, B) == FALSE", "ASSERT_FS",
       [&](cmd_id_node_t *n) {
         // A and B do not overlap byte for byte but both lie in bank 0, and the call is still
         // refused.
         tensor_t A = rec(0x100, shape), B = rec(0x2000, shape), C = rec(0x10000, shape);
         tensor_add(&C, &A, &B, n);
       }},
      {"tensor_arithmetic", "same_shape(B, C) == TRUE", "ASSERT_FS",
       [&](cmd_id_node_t *n) {
         // B's width is 4 against 5.
         tensor_t A = rec(0x0, shape), B = rec(0x10000, {1, 2, 3, 4}), C = rec(0x20000, shape);
         tensor_maximum(&C, &A, &B, n);
       }},
      {"tensor_table_lookup", "is_bcast(C) == FALSE", "ASSERT_FS",
       [&](cmd_id_node_t *n) {
         tensor_t A = rec(0x0, {1, 2, 1, 5}, {1, 1, 3, 1}), B = rec(0x10000, shape), C = rec(0x20000, shape);
         tensor_exp(&C, &A, &B, n);  // the clamp reads a broadcast A; the lookup cannot write one
       }},
      {"tensor_arithmetic", "C->constant == FALSE", "ASSERT_FS",
       [&](cmd_id_node_t *n) {
         tensor_t A = rec(0x0, shape), C;
         CONSTANT_TENSOR(&C, 1.0f);
         tensor_minimum(&C, &A, &A, n);
       }},
      {"next_bank_idx", "t->constant == FALSE", "ASSERT",
       [&](cmd_id_node_t *) {
         tensor_t k;
         next_bank_idx(CONSTANT_TENSOR(&k, 0.0f));
       }},
      {"tensor_move", "0", "ASSERT_FS",
       [&](cmd_id_node_t *n) {
         tensor_t t = rec(0x0, shape);
         t.data_fmt = 2;
         tensor_move(&t, 0, n);
       }},
  };
  for (const Bad &b : bad) {
    SCOPED_TRACE(b.condition);
    // The exponential's clamp has already issued commands when the lookup refuses, so this case is
    // checked by its stop alone rather than as a call that issues nothing.
    if (std::string(b.function) == "tensor_table_lookup") {
      // The clamp commands before the refused step stay issued.
      FirmwareRig rig;
      EXPECT_TRUE(stopped_on(rig.run_checks(b.call), "ASSERT_FS", "firmware/local/", b.function, b.condition));
      continue;
    }
    // Every other refusal must carry the info text "none." and its own assertion kind.
    expect_local_assert(b.call, b.function, b.condition, "none.", b.kind);
  }
}

}  // namespace
}  // namespace zv::test::local
