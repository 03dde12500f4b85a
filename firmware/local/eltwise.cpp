// Float element-wise kernels on local memory.
#include "local/eltwise.h"

#include <string.h>

#include "runtime/assert.h"
#include "runtime/regs.h"
#include "runtime/services.h"
#include "cmd/bd_arith.h"
#include "cmd/local_mem.h"
#include "cmd/bd_conv.h"
#include "cmd/bd_md.h"
#include "cmd/tensor_ops.h"
#include "local/compare_select.h"
#include "local/conversion.h"
#include "local/math.h"

// Bit patterns of the IEEE-754 single-precision values 0.0, 1.0 and -1.0, handed to commands that
// take a float as a raw 32-bit word.
#define F32_ZERO 0x00000000u
#define F32_ONE 0x3F800000u
#define F32_MINUS_ONE 0xBF800000u

// Reinterprets the 32 bits of u as a float through memcpy, so no pointer cast between the two
// types is needed; the bits are kept unchanged.
static float bits_f32(u32 u) {
  float f;
  memcpy(&f, &u, 4);
  return f;
}
// Commands take local addresses with LOCAL_ADDR_TAG ORed in; every address passed to a command
// generator in this file goes through here.
static u32 tag(u32 local) { return local | LOCAL_ADDR_TAG; }
// The plane of one channel is eu_plane of h*w, so it can be larger than h*w; the compact layouts
// below use h*w itself.
static int plane(int h, int w) { return (int)eu_plane((u32)h * (u32)w); }
static int rows(int c) { return (int)lane_rows(0, (u32)c); }

// Default layout in words: w stride 1, h stride w, c stride one plane, n stride one plane per lane
// row of c. For example h=3, w=5 gives an h stride of 5.
static dim4_t default_strides(const dim4_t *shape) {
  const int p = plane(shape->h, shape->w);
  const dim4_t s = {rows(shape->c) * p, p, shape->w, 1};
  return s;
}
// Same as default_strides except that the plane is exactly h*w, with no eu_plane rounding.
static dim4_t compact_strides(const dim4_t *shape) {
  const int p = shape->h * shape->w;
  const dim4_t s = {rows(shape->c) * p, p, shape->w, 1};
  return s;
}

// One float tensor-arithmetic command; constants replace their tensor.
static void arith(u32 A, const dim4_t *As, int A_const, u32 A_value, u32 B, const dim4_t *Bs,
                  int B_const, u32 B_value, u32 R, const dim4_t *shape, const dim4_t *Rs,
                  tensor_op_t op, int result_add, cmd_id_node_t *node) {
  // A constant operand is sent with address 0 and its bit pattern in the value field; a tensor
  // operand is sent tagged with a value the command does not use.
  atomic_tensor_arithmetic_gen_cmd(A_const ? 0 : tag(A), B_const ? 0 : tag(B), tag(R), shape, 0, 0,
                                   0, As, Bs, Rs, op, result_add, A_const, A_value, B_const,
                                   B_value, 0, node);
}

// R = A op B for the arithmetic codes; any other code is refused.
static void common_binary_local(u32 A, const dim4_t *As, int A_const, u32 B, const dim4_t *Bs,
                                int B_const, u32 R, const dim4_t *shape, const dim4_t *Rs,
                                int binary_op, cmd_id_node_t *node, float A_value,
                                float B_value) {
  tensor_op_t op;
  switch (binary_op) {
    case 0: op = TENSOR_OP_ADD; break;
    case 1: op = TENSOR_OP_SUB; break;
    case 2: op = TENSOR_OP_MUL; break;
    case 3: op = TENSOR_OP_DIV; break;
    case 4: op = TENSOR_OP_MAX; break;
    case BINARY_MIN: op = TENSOR_OP_MIN; break;
    default:
      fw_log(0, "Not supported operation code=%d\n", binary_op);
      ASSERT_FS(0);
  }
  // The float constants become raw words for the command; a value whose operand is a tensor is
  // passed along and ignored.
  arith(A, As, A_const, f32_bits(A_value), B, Bs, B_const, f32_bits(B_value), R, shape, Rs, op, 0,
        node);
}

// output = input > 0.0 ? greater : other (one md_cmp, select only).
static void tensor_const_great_local(u32 input, u32 output, const dim4_t *shape,
                                     cmd_id_node_t *node, float greater, float other) {
  // Input and both result addresses are tagged copies of their arguments, so callers run it in
  // place with input == output (R, R).
  atomic_md_cmp_gen_cmd(tag(input), F32_ZERO, 0, 0, tag(output), tag(output), shape->n, shape->c,
                        shape->h, shape->w, 0, 1, 1, 1, 0, F32_ZERO, f32_bits(greater),
                        f32_bits(other), 2, node);
}

static void general_binary_local(u32 A, const dim4_t *As, int A_const, u32 B, const dim4_t *Bs,
                                 int B_const, u32 R, const dim4_t *shape, const dim4_t *Rs,
                                 int binary_op, int if_relu, cmd_id_node_t *node, float A_value,
                                 float B_value, float relu_upper_limit) {
  // Relations reduce to a subtraction (code 1) followed by a test against 0.0 that writes 1.0 or
  // 0.0, so every relation yields a 0.0/1.0 mask in R.
  switch (binary_op) {
    case 0: case 1: case 2: case 3: case 4: case BINARY_MIN:
      common_binary_local(A, As, A_const, B, Bs, B_const, R, shape, Rs, binary_op, node, A_value,
                          B_value);
      break;
    // GT keeps 1.0 where A - B > 0; LE is its complement, 0.0 there and 1.0 elsewhere, including
    // where A == B.
    case BINARY_GT:
    case BINARY_LE:
      common_binary_local(A, As, A_const, B, Bs, B_const, R, shape, Rs, 1, node, A_value, B_value);
      tensor_const_great_local(R, R, shape, node, binary_op == BINARY_GT ? 1.0f : 0.0f,
                               binary_op == BINARY_GT ? 0.0f : 1.0f);
      break;
    // Operands are swapped, so R = B - A: A=2, B=5 gives 3 > 0, which is 1.0 for LT and 0.0 for
    // GE.
    case BINARY_GE:
    case BINARY_LT:
      common_binary_local(B, Bs, B_const, A, As, A_const, R, shape, Rs, 1, node, B_value, A_value);
      tensor_const_great_local(R, R, shape, node, binary_op == BINARY_LT ? 1.0f : 0.0f,
                               binary_op == BINARY_LT ? 0.0f : 1.0f);
      break;
    case BINARY_EQ:
    case BINARY_NE:
      // |A - B| > 0 exactly where they differ: the magnitude (a bit mask) is
      // exact, where a square would underflow to 0 for differences below 1e-22.
      common_binary_local(A, As, A_const, B, Bs, B_const, R, shape, Rs, 1, node, A_value, B_value);
      // B is the constant mask with address 0; the AND clears only the sign bit, so -0.0 becomes
      // +0.0 and equal inputs fail the > 0 test.
      arith(R, Rs, 0, 0, 0, Rs, 1, 0x7FFFFFFFu, R, shape, Rs, TENSOR_OP_AND, 0, node);
      tensor_const_great_local(R, R, shape, node, binary_op == BINARY_NE ? 1.0f : 0.0f,
                               binary_op == BINARY_NE ? 0.0f : 1.0f);
      break;
    case BINARY_SQUARED_DIFF:
      common_binary_local(A, As, A_const, B, Bs, B_const, R, shape, Rs, 1, node, A_value, B_value);
      // R is multiplied by itself in place, giving (A - B) squared.
      arith(R, Rs, 0, 0, R, Rs, 0, 0, R, shape, Rs, TENSOR_OP_MUL, 0, node);
      break;
    default: ASSERT_FS(0, "Not supported operation code=%d\n", binary_op);
  }
  // ReLU runs after every operation, comparisons included; the cap is applied only for a positive
  // limit, so a limit of 0 or below means no upper bound.
  if (if_relu) {
    arith(R, Rs, 0, 0, 0, Rs, 1, F32_ZERO, R, shape, Rs, TENSOR_OP_MAX, 0, node);
    if (relu_upper_limit > 0.0f)
      arith(R, Rs, 0, 0, 0, Rs, 1, f32_bits(relu_upper_limit), R, shape, Rs, TENSOR_OP_MIN, 0,
            node);
  }
}

void nodechip_const_binary_local(u32 input, const dim4_t *shape, u32 constant, u32 output,
                                 int binary_op, int inverse, int if_relu, u32 relu_upper_limit,
                                 cmd_id_node_t *node) {
  // Operand order matters only for sub, div and the relations from BINARY_GT to BINARY_LE; for
  // every other code inverse is cleared, so the constant always goes in as B.
  if (!(binary_op == 1 || binary_op == 3 || (binary_op >= BINARY_GT && binary_op <= BINARY_LE)))
    inverse = 0;
  // Input, unused constant slot and output all share the default layout; the constant's strides
  // are never read for data.
  const dim4_t s = default_strides(shape);
  // Constant and limit arrive as float bit patterns and are turned back into floats, which
  // common_binary_local turns into words again.
  const float k = bits_f32(constant), limit = bits_f32(relu_upper_limit);
  // Inverse puts the constant as A: sub gives k - x and GT gives k > x instead of x - k and x > k.
  if (inverse)
    general_binary_local(0, &s, 1, input, &s, 0, output, shape, &s, binary_op, if_relu, node, k,
                         0.0f, limit);
  else
    general_binary_local(input, &s, 0, 0, &s, 1, output, shape, &s, binary_op, if_relu, node, 0.0f,
                         k, limit);
}

void nodechip_eltwise_binary_local(u32 A, u32 B, u32 R, int A_compact, int B_compact,
                                   const dim4_t *shape, int binary_op, int if_relu,
                                   u32 relu_upper_limit, cmd_id_node_t *node) {
  // Each input may be compact (planes of exactly h*w); the result always uses the default layout.
  const dim4_t as = A_compact ? compact_strides(shape) : default_strides(shape);
  const dim4_t bs = B_compact ? compact_strides(shape) : default_strides(shape);
  const dim4_t rs = default_strides(shape);
  general_binary_local(A, &as, 0, B, &bs, 0, R, shape, &rs, binary_op, if_relu, node, 0.0f, 0.0f,
                       bits_f32(relu_upper_limit));
}

// One convolution command from a one-channel source of n items of h x w, read with the given
// strides, into k channels at dst with weight F32_ONE; lane_broadcast uses it to put a copy of the
// channel in each of the k lanes.
void nodechip_local_c_broadcast(u32 src, u32 dst, int n, int h, int w, int k,
                                const dim4_t *src_stride, cmd_id_node_t *node) {
  atomic_conv_neuron_unalign_kstride_gen_cmd(
      tag(src), tag(dst), 0, 0, n, 1, h, w, src_stride->n, src_stride->c, src_stride->h,
      src_stride->w, 0, 0, k, h, w, 1, F32_ONE, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 1, 1, 0, 0, 0,
      node);
}

// Copies an operand broadcast along c into one lane row of k channels and
// returns where it now lies; *s becomes its strides.
static u32 lane_broadcast(u32 X, dim4_t *X_shape, dim4_t *s, int k, u32 R, u32 scratch,
                          cmd_id_node_t *node) {
  // Strides of the copies: each dimension the given strides broadcast (stride 0) stays broadcast,
  // the others get the default layout within one lane row, and c is always 0.
  const dim4_t given = *s;
  const int p = plane(X_shape->h, X_shape->w);
  dim4_t copied = {given.n != 0 ? p : 0, 0, given.h != 0 ? X_shape->w : 0, given.w != 0 ? 1 : 0};
  // The operand now spans k channels; nodechip_broadcast_binary_local sets c back to 1 when it is
  // done.
  X_shape->c = k;
  // The copies go straight into scratch unless X itself already lies at scratch with an n stride
  // other than one plane; only then the detour through R below is taken.
  if (!(X == scratch && given.n != p)) {
    nodechip_local_c_broadcast(X, scratch, X_shape->n, X_shape->h, X_shape->w, k, &given, node);
    *s = copied;
    return scratch;
  }
  // The scratch is X itself in another layout: build the copies in the result
  // and move them back into X's place, which keeps its strides: the copies
  // lie in one lane row there, which every lane row of the other operand
  // reads (a channel stride of 0, as the copies in the scratch take).
  nodechip_local_c_broadcast(X, R, X_shape->n, X_shape->h, X_shape->w, k, &given, node);
  // Reading from R, item after item one plane apart; writing back into X, items keep X's own n, h
  // and w strides with a plane per channel.
  const dim4_t row = {p, p, X_shape->w, 1};
  const dim4_t back = {given.n, p, given.h, given.w};
  atomic_tensor_copy_gen_cmd(tag(R), tag(X), X_shape, &row, &back, node);
  // Only the channel stride changes for the caller: X keeps its n, h and w strides and every
  // channel reads the single lane row.
  s->c = 0;
  return X;
}

void nodechip_broadcast_binary_local(u32 A, dim4_t *A_shape, const dim4_t *A_stride, u32 B,
                                     dim4_t *B_shape, const dim4_t *B_stride, u32 R,
                                     const dim4_t *R_stride, int binary_op, int if_relu,
                                     u32 relu_upper_limit, u32 scratch, cmd_id_node_t *node) {
  dim4_t shape;
  // The result shape is the larger size in each dimension, so a size of 1 on one side broadcasts
  // against the other.
  shape.n = A_shape->n > B_shape->n ? A_shape->n : B_shape->n;
  shape.c = A_shape->c > B_shape->c ? A_shape->c : B_shape->c;
  shape.h = A_shape->h > B_shape->h ? A_shape->h : B_shape->h;
  shape.w = A_shape->w > B_shape->w ? A_shape->w : B_shape->w;
  dim4_t as = *A_stride, bs = *B_stride;
  // At most one of the flags can be set, because both are strict comparisons of the same two
  // counts; equal channel counts need no copying.
  const int a_c = A_shape->c < B_shape->c, b_c = B_shape->c < A_shape->c;
  // Copies are capped at NPU_NUM; B with 10 channels gives A 10 copies, B with more than NPU_NUM
  // gives NPU_NUM, one per lane.
  if (a_c) A = lane_broadcast(A, A_shape, &as, B_shape->c < NPU_NUM ? B_shape->c : NPU_NUM, R,
                              scratch, node);
  if (b_c) B = lane_broadcast(B, B_shape, &bs, A_shape->c < NPU_NUM ? A_shape->c : NPU_NUM, R,
                              scratch, node);
  general_binary_local(A, &as, 0, B, &bs, 0, R, &shape, R_stride, binary_op, if_relu, node, 0.0f,
                       0.0f, bits_f32(relu_upper_limit));
  // lane_broadcast left c at k; this sets it to 1, so the caller's shape again shows one channel.
  if (a_c) A_shape->c = 1;
  if (b_c) B_shape->c = 1;
}

void nodechip_biasadd_local(u32 input, u32 bias, u32 output, const dim4_t *shape, int if_relu,
                            u32 relu_upper_limit, cmd_id_node_t *node) {
  // Bias has one value per channel: strides {0, 1, 0, 0} read the same value for every n, h and w
  // of that channel.
  dim4_t a_shape = *shape, b_shape = {1, shape->c, 1, 1};
  const dim4_t s = default_strides(shape), bias_s = {0, 1, 0, 0};
  // Code 0 is addition. Both operands have c channels, so lane_broadcast never runs and the
  // scratch address 0 is never used.
  nodechip_broadcast_binary_local(input, &a_shape, &s, bias, &b_shape, &bias_s, output, &s, 0,
                                  if_relu, relu_upper_limit, 0, node);
}

// ---- Eltwise layer ----

void eltwise_plan_of(int n, int c, int h, int w, eltwise_plan_t *plan) {
  // chunks is c divided by ELTWISE_C_PIECE, rounded up.
  plan->chunks = (c + ELTWISE_C_PIECE - 1) / ELTWISE_C_PIECE;
  plan->relu_offset[0] = plan->relu_offset[1] = 0;
  // Below 4096 channels the output is left whole, as one ReLU piece of n x c x h x w.
  if (c < 4096) {
    plan->relu_pieces = 1;
    get_tensor_shape(&plan->relu_shape[0], n, c, h, w);
    return;
  }
  // Otherwise r counts n times the lane rows of c times NPU_NUM channels; they are cut into q full
  // pieces of ELTWISE_C_PIECE channels and a remainder.
  const int r = n * rows(c) * NPU_NUM, q = r / ELTWISE_C_PIECE;
  // A second piece of r % ELTWISE_C_PIECE channels is used only when the division leaves a
  // remainder; otherwise relu_shape[1] holds zero channels and is never read.
  plan->relu_pieces = r % ELTWISE_C_PIECE ? 2 : 1;
  get_tensor_shape(&plan->relu_shape[0], q, ELTWISE_C_PIECE, h, w);
  plan->relu_offset[1] = (u32)(plane(h, w) * 252 * q);
  get_tensor_shape(&plan->relu_shape[1], 1, r % ELTWISE_C_PIECE, h, w);
}

void nodechip_eltwise_forward_local(const u32 *inputs, u32 output, int n, int c, int h, int w,
                                    const int *channel_strides, int use_channel_strides, int op,
                                    const float *coeffs, int count, int if_relu,
                                    cmd_id_node_t *node) {
  // Only product, sum and max are accepted; any other code stops here, before any command is
  // generated.
  ASSERT_FS(op == ELTWISE_PRODUCT || op == ELTWISE_SUM || op == ELTWISE_MAX, "Unknown eltwise operation code\n");
  const int p = plane(h, w), all_rows = rows(c);
  const dim4_t full = {n, c, h, w};
  const dim4_t rs = default_strides(&full);
  eltwise_plan_t plan;
  eltwise_plan_of(n, c, h, w, &plan);
  for (int k = 0; k < plan.chunks; k++) {
    // cc is the channels left from chunk k on, capped at ELTWISE_C_PIECE, so only the last chunk
    // can be narrower.
    const int cc = c - k * ELTWISE_C_PIECE < ELTWISE_C_PIECE ? c - k * ELTWISE_C_PIECE : ELTWISE_C_PIECE;
    const dim4_t shape = {n, cc, h, w};
    // The output of chunk k starts at the same multiple of k as each input, with the output's
    // plane in place of the input's channel stride.
    const u32 out = output + (u32)(63 * k * p * 4);
    u32 in[2];
    dim4_t is[2];
    // Input j of this chunk and its strides.
    auto input = [&](int j, u32 *addr, dim4_t *s) {
      // A per-input channel stride replaces the plane when given; the n stride always uses the
      // lane rows of all c channels, not of the chunk's cc.
      const int cs = use_channel_strides ? channel_strides[j] : p;
      *addr = inputs[j] + (u32)(63 * k * cs * 4);
      s->n = all_rows * cs;
      s->c = cs;
      s->h = w;
      s->w = 1;
    };
    switch (op) {
      case ELTWISE_PRODUCT:
      case ELTWISE_MAX: {
        const tensor_op_t top = op == ELTWISE_PRODUCT ? TENSOR_OP_MUL : TENSOR_OP_MAX;
        input(0, &in[0], &is[0]);
        // Taken for a count of 0 or 1; in both cases input 0 is read.
        if (count < 2) {
          // One input: the result is that input; no second operand is read.
          arith(in[0], &is[0], 0, 0, 0, &is[0], 0, 0, out, &shape, &rs, TENSOR_OP_COPY, 0, node);
          break;
        }
        input(1, &in[1], &is[1]);
        // out = x0 op x1, then each further input is folded into out in place, giving x0 op x1 op
        // ... op x_(count-1).
        arith(in[0], &is[0], 0, 0, in[1], &is[1], 0, 0, out, &shape, &rs, top, 0, node);
        for (int j = 2; j < count; j++) {
          input(j, &in[1], &is[1]);
          arith(out, &rs, 0, 0, in[1], &is[1], 0, 0, out, &shape, &rs, top, 0, node);
        }
        break;
      }
      case ELTWISE_SUM:
        for (int j = 0; j < count; j++) {
          input(j, &in[0], &is[0]);
          // Each input is multiplied by its constant coefficient; from the second one on,
          // result_add adds the product to out, so coefficients {1, -1} give x0 - x1.
          arith(in[0], &is[0], 0, 0, 0, &is[0], 1, f32_bits(coeffs[j]), out, &shape, &rs,
                TENSOR_OP_MUL, j > 0, node);
        }
        break;
      default: break;  // refused above
    }
  }
  // ReLU runs once over the whole output after all chunks, split into the pieces eltwise_plan_of
  // chose.
  if (!if_relu) return;
  for (int i = 0; i < plan.relu_pieces; i++) {
    const u32 o = tag(output) + plan.relu_offset[i];
    const dim4_t *rsh = &plan.relu_shape[i];
    md_cmp_gen_cmd(o, 0, 0, 0, o, 0, rsh->n, rsh->c, rsh->h, rsh->w, 0, 1, 1, 1, 0.0f, 0.0f, 0.0f,
                   0.0f, 1, node);
  }
}

// ---- Scale, batch normalisation, PReLU ----

// Copies a one-channel operand (m items of sh x sw, or one compact item of
// sh*m x sw) into k lanes in place.
static void scale_lane_copy(u32 x, int m, int sh, int sw, int k, int compact, cmd_id_node_t *node) {
  // Compact operands are one item of sh*m rows, so m items stacked become one tall item.
  const int in_n = compact ? 1 : m, in_h = compact ? sh * m : sh;
  // Source and destination are the same address, so the copies overwrite the operand's own area.
  atomic_conv_neuron_gen_cmd(tag(x), tag(x), 0, 0, in_n, 1, in_h, sw, 0, 0, k, in_h, sw, 1, F32_ONE,
                             1, 1, 1, 1, 0, 0, 0, 0, 1, 1, 0, 0, 0, node);
}

void nodechip_scale_forward_local(u32 input, u32 scale, u32 bias, u32 output,
                                  const dim4_t *shape, const dim4_t *scale_shape, int bias_flag,
                                  int if_relu, u32 relu_upper_limit, int scale_compact,
                                  int bias_compact, cmd_id_node_t *node) {
  const int n = shape->n, c = shape->c;
  const int sn = scale_shape->n, sc = scale_shape->c, sh = scale_shape->h, sw = scale_shape->w;
  // m covers only the items both tensors have; k copies are made, capped at NPU_NUM lanes.
  const int m = n < sn ? n : sn, k = c < NPU_NUM ? c : NPU_NUM;
  const dim4_t rs = default_strides(shape);
  // Scale dimensions of size 1 are flagged as broadcast along n, h or w.
  const int bn = sn == 1, bh = sh == 1, bw = sw == 1;
  // One scale channel against several input channels is first copied into k lanes; its channel
  // stride of 0 then makes each lane row read those copies.
  if (sc == 1 && c > 1) scale_lane_copy(scale, m, sh, sw, k, scale_compact, node);
  const int ps = scale_compact ? sh * sw : plane(sh, sw);
  const dim4_t ss = {rows(sc) * ps, sc == 1 ? 0 : ps, sw, 1};
  atomic_tensor_arithmetic_gen_cmd(tag(input), tag(scale), tag(output), shape, bn, bh, bw, &rs, &ss,
                                   &rs, TENSOR_OP_MUL, 0, 0, 0, 0, 0, 0, node);
  // Bias is read with the scale's shape and broadcast flags, so it must have the same n, c, h and
  // w sizes as the scale.
  if (bias_flag) {
    if (sc == 1 && c > 1) scale_lane_copy(bias, m, sh, sw, k, bias_compact, node);
    const int pb = bias_compact ? sh * sw : plane(sh, sw);
    const dim4_t bs = {rows(sc) * pb, sc == 1 ? 0 : pb, sw, 1};
    atomic_tensor_arithmetic_gen_cmd(tag(output), tag(bias), tag(output), shape, bn, bh, bw, &rs,
                                     &bs, &rs, TENSOR_OP_ADD, 0, 0, 0, 0, 0, 0, node);
  }
  if (if_relu) nodechip_relu_forward_local(output, output, shape, bits_f32(relu_upper_limit), node);
}

void nodechip_batchnorm_layer_local(u32 input, u32 output, u32 addend, u32 factor, int n, int c,
                                    int h, int w, int unused9, int unused10, int if_relu,
                                    u32 relu_upper_limit, cmd_id_node_t *node) {
  (void)unused9;
  (void)unused10;
  // First command combines input with addend into output; the second reads output in place and
  // combines it with factor, so addend is applied before factor.
  atomic_md_linear_gen_cmd(tag(input), tag(addend), 0, tag(output), n, c, h, w, 0, 1, 0, F32_ONE, 0,
                           0, node);
  atomic_md_linear_gen_cmd(tag(output), 0, tag(factor), tag(output), n, c, h, w, 1, 0, F32_ZERO, 0,
                           0, 0, node);
  if (if_relu) {
    const dim4_t shape = {n, c, h, w};
    nodechip_relu_forward_local(output, output, &shape, bits_f32(relu_upper_limit), node);
  }
}

void nodechip_prelu_forward_local_v2(u32 input, u32 output, u32 slope, u32 scratch,
                                     int channel_shared, u32 shared_slope, const dim4_t *shape,
                                     int slope_layout, cmd_id_node_t *node) {
  const int n = shape->n, c = shape->c, h = shape->h, w = shape->w;
  // Output first gets max(x, 0), which the subtraction below needs.
  md_cmp_gen_cmd(tag(input), 0, 0, 0, tag(output), 0, n, c, h, w, 0, 1, 1, 1, 0.0f, 0.0f, 0.0f,
                 0.0f, 1, node);
  // With a shared slope of 0.0 the negative part vanishes, so output already holds the result.
  if (channel_shared && bits_f32(shared_slope) == 0.0f) return;
  // scratch = min(x, 0) = x - max(x, 0), times the slope, added back.
  atomic_mdscalar_operation_gen_cmd(tag(input), tag(output), tag(scratch), n, c, h, w,
                                    MD_SCALAR_SUB, 0, 0, 0, 0, 0, node);
  if (channel_shared) {
    atomic_mdscalar_operation_gen_cmd(tag(scratch), 0, tag(scratch), n, c, h, w, MD_SCALAR_MUL, 0,
                                      0, 1, 0, shared_slope, node);
  } else {
    // Slope layout 1 reads one slope per element (plane strides); any other layout reads one per
    // channel and broadcasts it over h and w. n is broadcast in both cases.
    const int map = slope_layout == 1;
    const dim4_t rs = default_strides(shape);
    const dim4_t ps = {rows(c), map ? plane(h, w) : 1, map ? w : 1, 1};
    atomic_tensor_arithmetic_gen_cmd(tag(scratch), tag(slope), tag(scratch), shape, 1, !map, !map,
                                     &rs, &ps, &rs, TENSOR_OP_MUL, 0, 0, 0, 0, 0, 0, node);
  }
  // output = max(x, 0) + slope * min(x, 0).
  atomic_mdscalar_operation_gen_cmd(tag(output), tag(scratch), tag(output), n, c, h, w,
                                    MD_SCALAR_ADD, 0, 0, 0, 0, 0, node);
}

void nodechip_prelu_forward_local(u32 input, u32 output, u32 slope, int channel_shared,
                                  u32 shared_slope, const dim4_t *shape, int slope_layout,
                                  cmd_id_node_t *node) {
  // Input doubles as scratch, so after the call it holds slope * min(x, 0) instead of x.
  nodechip_prelu_forward_local_v2(input, output, slope, input, channel_shared, shared_slope, shape,
                                  slope_layout, node);
}

// ---- Select ----

void nodechip_select_local(u32 cond, u32 then_addr, int then_is_const, u32 then_value,
                           u32 else_addr, int else_is_const, u32 else_value, u32 output,
                           const dim4_t *shape, int if_relu, u32 relu_upper_limit,
                           int cond_is_int32, cmd_id_node_t *node) {
  const int n = shape->n, c = shape->c, h = shape->h, w = shape->w;
  if (cond_is_int32) {
    // -1.0 where the condition word is 0, 0 elsewhere; plus 1.0: 0.0 or 1.0.
    tensor_i32_const_equal_assign(cond, 0, output, F32_MINUS_ONE, shape, NULL, node);
    tensor_f32_const_aligned_add(output, F32_ONE, output, shape, NULL, node);
  } else {
    // |cond| > 0 exactly where the condition is non-zero (-0.0 is zero). The
    // magnitude is a bit mask: a square would underflow to 0 below 1e-22.
    tensor_i32_const_and(cond, 0x7FFFFFFFu, output, shape, NULL, node);
  }
  // output > 0.0 selects then, else else; a constant branch is passed with address 0 and its value
  // word. The test reads output and overwrites it in place.
  atomic_md_cmp_gen_cmd(tag(output), F32_ZERO, then_is_const ? 0 : tag(then_addr),
                        else_is_const ? 0 : tag(else_addr), tag(output), tag(output), n, c, h, w,
                        0, 1, then_is_const, else_is_const, 0, F32_ZERO, then_value, else_value, 2,
                        node);
  if (if_relu) nodechip_relu_forward_local(output, output, shape, bits_f32(relu_upper_limit), node);
}

// ---- Activations ----

// The activation's shape and strides (the output's), and the bytes T of one
// scratch tensor.
static u32 active_layout(int n, int c, int h, int w, u32 output, dim4_t *shape, dim4_t *stride) {
  // Stride layout is computed for the output address.
  get_tensor_shape(shape, n, c, h, w);
  get_f32_tensor_local_stride(stride, shape, 1, output);
  // T is bytes of one default-layout tensor: n items times lane rows of c times the plane, times 4
  // bytes per float.
  return (u32)n * (u32)rows(c) * (u32)plane(h, w) * 4u;
}

void nodechip_active_forward_local(u32 input, u32 output, u32 scratch, int n, int c, int h, int w,
                                   int active_type, const float *param, cmd_id_node_t *node) {
  dim4_t shape, stride;
  const u32 T = active_layout(n, c, h, w, output, &shape, &stride);
  // Three consecutive scratch slots of T bytes each start at scratch.
  const u32 bufs[3] = {scratch, scratch + T, scratch + 2 * T};
  switch (active_type) {
    case ACTIVE_TANH: tensor_f32_tanh(input, output, bufs, 1, &shape, &stride, node); break;
    case ACTIVE_SIGMOID: tensor_f32_sigmoid(input, output, bufs, 1, &shape, &stride, node); break;
    case ACTIVE_PRELU: {
      // PReLU slope is the first float of param, or 0.0 when param is null.
      float slope = 0.0f;
      if (param) memcpy(&slope, param, 4);
      tensor_f32_prelu(input, output, slope, bufs, 1, &shape, &stride, node);
      break;
    }
    case ACTIVE_EXP: tensor_f32_exp(input, output, bufs, 1, &shape, &stride, node); break;
    case ACTIVE_ELU: tensor_f32_elu(input, output, bufs, 2, &shape, &stride, node); break;
    case ACTIVE_SQRT: tensor_f32_sqrt(input, output, &shape, &stride, node); break;
    case ACTIVE_SQUARE: tensor_f32_ipower(input, output, 2, bufs, 1, &shape, &stride, node); break;
    case ACTIVE_RSQRT: tensor_f32_rsqrt(input, output, &shape, &stride, node); break;
    case ACTIVE_ABS: tensor_f32_abs(input, output, &shape, &stride, node); break;
    case ACTIVE_LOG: tensor_f32_log(input, output, bufs, 1, &shape, &stride, node); break;
    case ACTIVE_ROUND: tensor_f32_round(input, output, bufs, 2, &shape, &stride, node); break;
    case ACTIVE_CEIL: tensor_f32_ceil(input, output, bufs, 2, &shape, &stride, node); break;
    case ACTIVE_FLOOR: tensor_f32_floor(input, output, bufs, 2, &shape, &stride, node); break;
    case ACTIVE_SIN: tensor_f32_sin(input, output, bufs, 3, &shape, &stride, node); break;
    case ACTIVE_COS: tensor_f32_cos(input, output, bufs, 3, &shape, &stride, node); break;
    default: ASSERT_FS(0);
  }
}

void nodechip_active_forward_local_keep_input(u32 input, u32 output, u32 scratch, int n, int c, int h, int w,
                                              int active_type, const float *param, cmd_id_node_t *node) {
  dim4_t shape, stride;
  const u32 T = active_layout(n, c, h, w, output, &shape, &stride);
  // Activation reads a copy of input at scratch and uses the space after it for its own slots, so
  // the scratch region must be T bytes larger than for nodechip_active_forward_local.
  tensor_copy(input, scratch, &shape, &stride, node);
  nodechip_active_forward_local(scratch, output, scratch + T, n, c, h, w, active_type, param, node);
}

// ---- Table lookup ----

void lut_plan_of(int n, lut_plan_t *plan) {
  // At most four items; words[i] is n/4 plus one for each of the first n % 4 items. n=10 gives {3,
  // 3, 2, 2}, n=3 gives {1, 1, 1, 0}.
  plan->items = n < 4 ? n : 4;
  for (int i = 0; i < 4; i++) plan->words[i] = i < plan->items ? n / 4 + (i < n % 4 ? 1 : 0) : 0;
}

void nodechip_lut_local(u32 input, u32 table, u32 scratch, u32 output, const int *shape,
                        int index_dim, int is_1n, cmd_id_node_t *node) {
  // Up to four index dimensions; those past index_dim count as 1.
  ASSERT(index_dim <= 4);
  int d[4] = {1, 1, 1, 1};
  for (int i = 0; i < index_dim; i++) d[i] = shape[i];
  const int n = d[0], c = d[1], h = d[2], w = d[3];
  // is_1n sends the whole tensor through a single 256-entry lookup.
  if (is_1n) {
    atomic_table_lookup_gen_cmd_(table, tag(input), tag(output), n, c, h, w, 256, 0, node);
    return;
  }
  const int p = plane(h, w);
  const u32 T = (u32)rows(c) * (u32)p * 4u;
  u32 src = input;
  lut_plan_t plan;
  lut_plan_of(n, &plan);
  for (int i = 0; i < plan.items; i++) {
    const int words = plan.words[i];
    // Each later item shifts the previous item's source by the constant -8 into scratch, so item i
    // reads the input shifted i times, over words items of the shape.
    if (i > 0) {
      const dim4_t ws = {words, c, h, w};
      tensor_i32_const_shift(src, (u32)-8, scratch, &ws, NULL, node);
      src = scratch;
    }
    // With n <= 4 each item has one word and item i goes straight to output slot i.
    if (n <= 4) {
      atomic_table_lookup_gen_cmd_(table, tag(src), tag(output + (u32)i * T), words, c, h, w, 256,
                                   1, node);
    } else {
      // Lookup results go past the shifted data already in scratch, so they do not overwrite the
      // source still needed by later items.
      const u32 looked = scratch + (u32)words * T;
      atomic_table_lookup_gen_cmd_(table, tag(src), tag(looked), words, c, h, w, 256, 1, node);
      const dim4_t ws = {words, c, h, w};
      // Output n stride is four items, so item j of piece i lands at item 4j + i: for n=10, piece
      // 0 fills items 0, 4, 8 and piece 3 fills 3, 7.
      const dim4_t from = {rows(c) * p, p, w, 1}, to = {4 * rows(c) * p, p, w, 1};
      atomic_tensor_copy_gen_cmd(tag(looked), tag(output + (u32)i * T), &ws, &from, &to, node);
    }
  }
}
