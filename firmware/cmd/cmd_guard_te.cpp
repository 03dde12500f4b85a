// The command layer's exact check of the tensor engine's convolution-unit
// tasks: the convolution (and Winograd), the pooling and depthwise
// convolution, the matrix product and the parallel decompress. Each operand
// is decoded from the descriptor's words as the engine reads it (shapes,
// strides, element sizes, batch packing, the operands the mode bits say it
// uses) and refused, before the command is started, when any of its bytes
// lies outside its lanes. The generators bound their operands inline first
// (bd_conv.h) and call this only when the bound does not settle them.
#include "cmd/bd_desc.h"
#include "cmd/cmd_guard.h"
#include "runtime/assert.h"
#include "runtime/regs.h"

#define TE_LOCAL_END (LOCAL_ADDR_TAG + NPU_NUM * LOCAL_MEM_SIZE)

// A refusal: the condition as the check wrote it, and what the command named.
#define TE_GUARD(cond, ...)                                                              \
  do {                                                                                  \
    if (__builtin_expect(!(cond), 0))                                                   \
      fw_assert_fail("ASSERT", __FILE__, "bd_guard", __LINE__, #cond, ##__VA_ARGS__);   \
  } while (0)

#define TE_HI(a) (unsigned)((u64)(a) >> 32)
#define TE_LO(a) (unsigned)(u32)(a)

namespace {

// Precision codes the convolution unit reads.
constexpr u32 kPrecI8 = BD_PREC_INT8, kPrecF32 = BD_PREC_FP32, kPrecI16 = BD_PREC_INT16;

// A local operand: element (n, c, h, w) lies in lane (s + c) % 64, at byte
//   offset + ((n / pack) * ns + row * cs + h * hs + w * ws) * unit + (n % pack) * size
// of it, row = (s + c) / 64 (s the address's start lane).
struct te_operand_t {
  u32 addr;
  u32 shape[4];
  i64 stride[4];
  u32 size, pack, unit;
};

// Refuses an operand some byte of which lies outside its lanes (or whose
// address names no lane); an empty extent touches nothing.
void te_check(const char *what, const te_operand_t &op, int writes = 0) {
  const unsigned N = op.shape[0], C = op.shape[1], H = op.shape[2], W = op.shape[3];
  if (!(N && C && H && W)) return;
  const int is_a_local_address = op.addr >= LOCAL_ADDR_TAG && op.addr < TE_LOCAL_END;
  TE_GUARD(is_a_local_address, "%s of %ux%ux%ux%u at 0x%x", what, N, C, H, W, (unsigned)op.addr);
  const i64 size = op.size;
  i64 lo, hi;
  guard_local_reach((op.addr >> 19) & (NPU_NUM - 1), op.shape, op.stride, op.size, op.pack, op.unit, 0, &lo, &hi);
  const i64 offset = op.addr & (LOCAL_MEM_SIZE - 1);
  const int starts_inside_its_lanes = offset + lo >= 0;
  TE_GUARD(starts_inside_its_lanes, "%s of %ux%ux%ux%u at 0x%x reaches %d bytes below its lane offset", what, N, C,
           H, W, (unsigned)op.addr, (int)-lo);
  const i64 end = offset + hi + size;
  const int ends_inside_its_lanes = end <= (i64)LOCAL_MEM_SIZE;
  TE_GUARD(ends_inside_its_lanes,
           "%s of %ux%ux%ux%u, %u-byte elements, at 0x%x ends at lane offset 0x%x%08x, past the lane's 0x%x bytes",
           what, N, C, H, W, (unsigned)size, (unsigned)op.addr, TE_HI(end), TE_LO(end), (unsigned)LOCAL_MEM_SIZE);
  if (g_guard_noting)
    guard_note_inline(op.addr, op.shape, op.stride, op.size, op.unit, op.pack, lo, hi + size, writes, what);
}

// The engine's default layout of a shape from the address's start lane:
// planes aligned to 32 steps, the batch stride covering the lane rows.
void default_strides(te_operand_t *op) {
  const u32 lane = (op->addr >> 19) & (NPU_NUM - 1);
  op->stride[3] = 1;
  op->stride[2] = op->shape[3];
  op->stride[1] = ((i64)op->shape[2] * op->shape[3] + EU_NUM - 1) / EU_NUM * EU_NUM;
  op->stride[0] = op->stride[1] * (i64)((lane + op->shape[1] + NPU_NUM - 1) / NPU_NUM);
}

te_operand_t operand(u32 addr, u32 n, u32 c, u32 h, u32 w) {
  te_operand_t op;
  op.addr = addr;
  op.shape[0] = n, op.shape[1] = c, op.shape[2] = h, op.shape[3] = w;
  op.size = op.unit = 4;
  op.pack = 1;
  default_strides(&op);
  return op;
}

// A feature map of the convolution unit: float32 words; 8-bit data four batch
// items a word; 16-bit data four items in two words (the default layout of
// twice the width, two words a column). 0: a precision the engine does not
// take (it reports the command and names no memory).
int feature_map(te_operand_t *op, u32 addr, u32 prec, u32 n, u32 c, u32 h, u32 w) {
  if (prec == kPrecF32) {
    *op = operand(addr, n, c, h, w);
    return 1;
  }
  if (prec == kPrecI8) {
    *op = operand(addr, n, c, h, w);
    op->size = 1, op->pack = 4;
    return 1;
  }
  if (prec == kPrecI16) {
    *op = operand(addr, n, c, h, 2 * w);
    op->shape[3] = w;
    op->stride[3] = 2;
    op->size = 2, op->pack = 4;
    return 1;
  }
  return 0;
}

// Strides given in the descriptor: n and c from their fields, h and w from
// two words.
void given_strides(te_operand_t *op, const u32 *w, cmd_field_id_t nstride, cmd_field_id_t cstride, u32 hword) {
  op->stride[0] = cmd_desc_get(w, nstride);
  op->stride[1] = cmd_desc_get(w, cstride);
  op->stride[2] = (s32)w[hword];
  op->stride[3] = (s32)w[hword + 1];
}

// One value per output channel in its lane, lane rows `c stride` elements
// apart.
te_operand_t per_channel(const u32 *w, u32 c, u32 size) {
  te_operand_t op = operand(w[BD_WORD_OPD2], 1, c, 1, 1);
  op.size = op.unit = size;
  op.stride[0] = op.stride[2] = op.stride[3] = 0;
  op.stride[1] = cmd_desc_get(w, BD_OPD2_CSTRIDE);
  return op;
}

u32 ceil_div(u32 a, u32 b) { return (a + b - 1) / b; }

// A command the engine reports (an operand count, precision, stride mode or
// task it does not take), naming no memory: no generator issues one, and a
// host-compiled one is refused, since the report would stop the card. Returns
// 0 for the firmware's own commands, which leave the report to the engine.
int unserved(int host, const u32 *w) {
  const int the_engine_takes_the_command = !host;
  TE_GUARD(the_engine_takes_the_command, "task %u, sub-op %u", (unsigned)cmd_desc_get(w, BD_TASK),
           (unsigned)cmd_desc_get(w, BD_SUBOP));
  return 0;
}

// Task 0: operand 0 the output (n x oc x oh x ow), operand 1 the input
// (n x ic x ih x iw), operand 2 the weights (ic x oc x kh x kw: input
// channels grouped, two float32 an 8-byte step, four bytes a word), operand 3
// the bias; Winograd weights are 16 values per input and output channel.
void conv_guard(const u32 *w, int host) {
  const u32 N = cmd_desc_get(w, BD_N), oc = cmd_desc_get(w, BD_C), oh = cmd_desc_get(w, BD_H),
            ow = cmd_desc_get(w, BD_W);
  const u32 ic = cmd_desc_get(w, BD_OPD0_C), ih = cmd_desc_get(w, BD_OPD0_H), iw = cmd_desc_get(w, BD_OPD0_W);
  const u32 kh = cmd_desc_get(w, BD_OPD1_H), kw = cmd_desc_get(w, BD_OPD1_W);
  const u32 oprec = cmd_desc_get(w, BD_RES_PREC), count = cmd_desc_get(w, BD_OPD_NUM);
  const int fp = oprec == kPrecF32, bias = count == 3;
  // Other operand counts and precisions the engine reports, naming no memory.
  if (count != 2 && count != 3) return (void)unserved(host, w);
  te_operand_t in, out;
  if (!feature_map(&in, w[BD_WORD_OPD0], fp ? kPrecF32 : kPrecI8, N, ic, ih, iw)) return (void)unserved(host, w);
  if (!feature_map(&out, w[BD_WORD_RES], oprec, N, oc, oh, ow)) return (void)unserved(host, w);
  const u32 imode = cmd_desc_get(w, BD_OPD0_STRIDE_MODE), omode = cmd_desc_get(w, BD_RES_STRIDE_MODE);
  if (imode == BD_STRIDE_GIVEN) given_strides(&in, w, BD_OPD0_NSTRIDE, BD_OPD0_CSTRIDE, BD_WORD_OPD0_HSTRIDE);
  else if (imode != BD_STRIDE_DEFAULT) return (void)unserved(host, w);
  if (omode == BD_STRIDE_GIVEN) given_strides(&out, w, BD_RES_NSTRIDE, BD_RES_CSTRIDE, BD_WORD_RES_HSTRIDE);
  else if (omode != BD_STRIDE_DEFAULT) return (void)unserved(host, w);
  te_operand_t weight = operand(w[BD_WORD_OPD1], ic, oc, kh, kw);
  int reads_weights = 1;
  if (cmd_desc_get(w, CONV_WINOGRAD)) {
    weight.shape[2] = 1, weight.shape[3] = 16;
    weight.stride[0] = 16, weight.stride[2] = 0, weight.stride[3] = 1;
    weight.stride[1] = 16 * (i64)(fp ? ic : ceil_div(ic, 4));
    if (!fp) weight.size = 1, weight.pack = 4;
  } else if (cmd_desc_get(w, BD_OPD1_CONST)) {
    reads_weights = 0;
  } else {
    const u32 group = fp ? 2 : 4, mode = cmd_desc_get(w, BD_OPD1_STRIDE_MODE);
    weight.pack = group;
    weight.size = fp ? 4 : 1;
    weight.unit = fp ? 8 : 4;
    if (mode == 1) {
      const i64 g = ceil_div(ic, group);
      weight.stride[0] = 1, weight.stride[1] = (i64)kh * kw * g, weight.stride[2] = (i64)kw * g, weight.stride[3] = g;
    } else if (mode == BD_STRIDE_GIVEN) {
      given_strides(&weight, w, BD_OPD1_NSTRIDE, BD_OPD1_CSTRIDE, BD_WORD_OPD1_HSTRIDE);
    } else {
      return (void)unserved(host, w);
    }
  }
  te_check("input", in);
  if (reads_weights) te_check("weights", weight);
  if (bias) te_check("bias", per_channel(w, oc, fp ? 4 : 2));
  te_check("output", out, 1);
  guard_note_result_added(cmd_desc_get(w, BD_RES_ADD), out.shape);
}

// Task 1: max pooling (sub-op 4), average pooling (sub-op 1, operand 2 a
// constant) and the depthwise convolution (sub-op 1 with weights: channel c's
// kh x kw kernel in its lane, one bias a channel); the input and output in
// the default layout.
void pool_guard(const u32 *w, int host) {
  const u32 N = cmd_desc_get(w, BD_N), C = cmd_desc_get(w, BD_C), oh = cmd_desc_get(w, BD_H),
            ow = cmd_desc_get(w, BD_W);
  const u32 ih = cmd_desc_get(w, BD_OPD0_H), iw = cmd_desc_get(w, BD_OPD0_W);
  const u32 taps = cmd_desc_get(w, BD_OPD1_H) * cmd_desc_get(w, BD_OPD1_W);
  const u32 sub = cmd_desc_get(w, BD_SUBOP), oprec = cmd_desc_get(w, BD_RES_PREC);
  const int fp = oprec == kPrecF32;
  const int depthwise = sub == 1 && !cmd_desc_get(w, BD_OPD1_CONST);
  if (sub != 4 && sub != 1) return (void)unserved(host, w);
  te_operand_t in, out;
  if (!feature_map(&in, w[BD_WORD_OPD0], fp ? kPrecF32 : kPrecI8, N, C, ih, iw)) return (void)unserved(host, w);
  if (!feature_map(&out, w[BD_WORD_RES], oprec, N, C, oh, ow)) return (void)unserved(host, w);
  te_check("input", in);
  if (depthwise) {
    te_operand_t weight = operand(w[BD_WORD_OPD1], 1, C, 1, taps);
    weight.size = weight.unit = fp ? 4 : 1;
    weight.stride[0] = weight.stride[2] = 0;
    weight.stride[1] = taps, weight.stride[3] = 1;
    te_check("weights", weight);
    if (cmd_desc_get(w, BD_OPD_NUM) == 3) te_check("bias", per_channel(w, C, fp ? 4 : 2));
  }
  te_check("output", out, 1);
}

// A matrix of `rows` rows spread over `sections` lanes of `width` elements
// from the address's start lane s: element (k, j) in lane (s + j / width) %
// 64 at offset + k * pitch * lane rows + ((s + j / width) / 64) * pitch +
// (j % width) * size, the pitch width * size rounded up to 128 bytes.
te_operand_t matrix(u32 addr, u32 rows, u32 sections, u32 width, u32 size) {
  te_operand_t op = operand(addr, rows, sections, 1, width);
  const u32 lane = (addr >> 19) & (NPU_NUM - 1);
  const i64 pitch = ((i64)width * size + 127) / 128 * 128;
  op.size = size, op.unit = 1, op.pack = 1;
  op.stride[0] = pitch * (i64)((lane + sections + NPU_NUM - 1) / NPU_NUM);
  op.stride[1] = pitch, op.stride[2] = 0, op.stride[3] = size;
  return op;
}

// Task 2, Y = L x R (+ bias, + the old Y): Y and R of operand 0's sections
// and width, L of operand 1's, its last section filled to operand 2's width.
void fc_guard(const u32 *w, int host) {
  const u32 yprec = cmd_desc_get(w, BD_RES_PREC), count = cmd_desc_get(w, BD_OPD_NUM);
  if (count != 2 && count != 3) return (void)unserved(host, w);
  const int fp = yprec == kPrecF32;
  const u32 ysize = fp ? 4 : yprec == kPrecI16 ? 2 : 1, esize = fp ? 4 : 1;
  const u32 l_rows = cmd_desc_get(w, BD_OPD0_N), l_sec_c = cmd_desc_get(w, BD_OPD0_C),
            l_sec_w = cmd_desc_get(w, BD_OPD0_W), filled = cmd_desc_get(w, BD_OPD1_W);
  // An empty section, or a filled width beyond it, the engine reports.
  if (l_sec_c == 0 || l_sec_w == 0 || filled == 0 || filled > l_sec_w) return (void)unserved(host, w);
  const u32 other = (l_sec_c - 1) * l_sec_w + filled;
  const int trans = cmd_desc_get(w, FC_L_TRANS) != 0;
  const u32 y_rows = trans ? other : l_rows, k_len = trans ? l_rows : other;
  const u32 sections = cmd_desc_get(w, BD_C), width = cmd_desc_get(w, BD_W);
  if (!cmd_desc_get(w, BD_OPD0_CONST)) {
    // Every section but the last whole, the last to its filled width.
    te_operand_t l = matrix(w[BD_WORD_OPD0], l_rows, l_sec_c - 1, l_sec_w, esize);
    l.stride[0] = matrix(w[BD_WORD_OPD0], l_rows, l_sec_c, l_sec_w, esize).stride[0];
    te_check("L", l);
    l.shape[1] = l_sec_c, l.shape[3] = filled;
    te_check("L", l);
  }
  te_check("R", matrix(w[BD_WORD_OPD1], k_len, sections, width, esize));
  if (count == 3) te_check("bias", matrix(w[BD_WORD_OPD2], 1, sections, width, fp ? 4 : 2));
  const te_operand_t y = matrix(w[BD_WORD_RES], y_rows, sections, width, ysize);
  te_check("Y", y, 1);
  guard_note_result_added(cmd_desc_get(w, BD_RES_ADD), y.shape);
}

// Task 12: in each of the 64 lanes, entry i of the positions (16-bit, word
// 19) names where value i of the table (word 20; float32 for a float32
// result, else bytes) goes in the region of word 18; the addresses' lane
// offsets are taken, in every lane. The positions are data: the region is
// checked to the most a position can name.
void decompress_guard(const u32 *w) {
  const u64 len = cmd_desc_get(w, BD_OPD0_W);
  if (len == 0) return;
  const u64 size = cmd_desc_get(w, BD_RES_PREC) == kPrecF32 ? 4 : 1;
  const u64 src = w[BD_WORD_OPD0] & (LOCAL_MEM_SIZE - 1), table = w[BD_WORD_OPD1] & (LOCAL_MEM_SIZE - 1),
            dst = w[BD_WORD_RES] & (LOCAL_MEM_SIZE - 1);
  const int positions_inside_their_lanes = src + 2 * len <= LOCAL_MEM_SIZE;
  TE_GUARD(positions_inside_their_lanes, "%u positions at lane offset 0x%x", (unsigned)len, (unsigned)src);
  const int values_inside_their_lanes = table + size * len <= LOCAL_MEM_SIZE;
  TE_GUARD(values_inside_their_lanes, "%u values of %u bytes at lane offset 0x%x", (unsigned)len, (unsigned)size,
           (unsigned)table);
  const int every_position_inside_its_lane = dst + 0x10000 * size <= LOCAL_MEM_SIZE;
  TE_GUARD(every_position_inside_its_lane, "a region of 65536 positions of %u bytes at lane offset 0x%x",
           (unsigned)size, (unsigned)dst);
}

}  // namespace

void bd_guard_te_of(const u32 *w, int host) {
  switch (cmd_desc_get(w, BD_TASK)) {
    case BD_TASK_CONV: return conv_guard(w, host);
    case BD_TASK_POOL: return pool_guard(w, host);
    case BD_TASK_FC: return fc_guard(w, host);
    case BD_TASK_DECOMPRESS: return decompress_guard(w);
    default: return (void)unserved(host, w);
  }
}

void bd_guard_te(const u32 *w) {
  if (CMD_GUARD_OFF()) return;
  bd_guard_te_of(w, 0);
}
