/*
 * Reference results for the fixed-point convolutions on 4N data, where each 32-bit word holds one
 * byte from each of four items. conv_sum builds the sum for a single output from the padded,
 * zero-inserted input, the weights and the optional bias. conv8 and conv16 call it for every
 * output, then pass it through finish (rounding shift, ReLU, saturation) and the optional upper
 * clamp. They store either single bytes in 4N order or 16-bit halves in 2N pair blocks. deconv8
 * builds its own gather sum, and its output extent grows with the stride.
 */
#include "ref/conv_fix_ref.h"

namespace zv::ref::conv_fix {

i64 conv_sum(const Conv &p, const std::vector<u8> &in, const std::vector<u8> &wt, const std::vector<u16> &bias,
             int item, int o, int y, int x) {
  // Output channel o belongs to group g, and it only reads input channels g*icg up to g*icg+icg-1.
  const int icg = p.ic / p.groups, ocg = p.oc / p.groups, g = o / ocg;
  // Extent after ins zeros go between rows and columns: h=3 with ins_h=1 gives eh=5.
  const int eh = (p.h - 1) * (p.ins_h + 1) + 1, ew = (p.w - 1) * (p.ins_w + 1) + 1;
  i64 sum = 0;
  for (int i = 0; i < icg; i++)
    for (int r = 0; r < p.kh; r++)
      for (int q = 0; q < p.kw; q++) {
        const int yy = y * p.stride_h + r * p.dh - p.pad_t, xx = x * p.stride_w + q * p.dw - p.pad_l;
        if (yy < 0 || xx < 0 || yy >= eh || xx >= ew) continue;
        // Positions that are not multiples of ins+1 are inserted zeros and add nothing: with
        // ins_h=1, yy=3 is skipped and yy=4 reads row 2.
        if (yy % (p.ins_h + 1) || xx % (p.ins_w + 1)) continue;
        const u8 a = in[at4n(item, g * icg + i, yy / (p.ins_h + 1), xx / (p.ins_w + 1), p.ic, p.h, p.w)];
        const u8 b = wt[((size_t(o) * icg + i) * p.kh + r) * p.kw + q];
        sum += v8(a, p.in_sign) * v8(b, p.w_sign);
      }
  // Bias modes 1 and 2 both take the value from this per-channel array.
  if (p.bias_mode != 0) sum += v16(bias[o], p.b_sign);
  return sum;
}

std::vector<u8> conv8(const Conv &p, const std::vector<u8> &in, const std::vector<u8> &wt,
                      const std::vector<u16> &bias) {
  // Every slot of the 4N groups is computed, padding items included: n=5 gives 8 items.
  const int oh = p.out_h(), ow = p.out_w(), items = 4 * p.groups4();
  std::vector<u8> out(size_t(items) * p.oc * oh * ow);
  const bool s = p.out_signed();
  for (int i = 0; i < items; i++)
    for (int o = 0; o < p.oc; o++)
      for (int y = 0; y < oh; y++)
        for (int x = 0; x < ow; x++) {
          i64 v = finish(conv_sum(p, in, wt, bias, i, o, y, x), p.rshift, p.relu, 8, s);
          // Upper is applied after finish, and only when it is positive.
          if (p.upper > 0 && v > p.upper) v = p.upper;
          out[at4n(i, o, y, x, p.oc, oh, ow)] = u8(v & 0xff);
        }
  return out;
}

std::vector<u8> conv16(const Conv &p, const std::vector<u8> &in, const std::vector<u8> &wt,
                       const std::vector<u16> &bias) {
  // Results are stored in 2N pairs: n=5 gives 3 blocks, so 6 items are computed.
  const int oh = p.out_h(), ow = p.out_w(), blocks = (p.n + 1) / 2;
  std::vector<u8> out(size_t(blocks) * p.oc * oh * ow * 4);
  const bool s = p.out_signed();
  for (int i = 0; i < 2 * blocks; i++)
    for (int o = 0; o < p.oc; o++)
      for (int y = 0; y < oh; y++)
        for (int x = 0; x < ow; x++) {
          i64 v = finish(conv_sum(p, in, wt, bias, i, o, y, x), p.rshift, p.relu, 16, s);
          if (p.upper > 0 && v > p.upper) v = p.upper;
          // Item i goes in pair block i/2 at bytes 2*(i%2), low byte first: item 3 lands in bytes
          // 2 and 3 of a block-1 word.
          const size_t at = ((size_t(i / 2) * p.oc + o) * oh * ow + size_t(y) * ow + x) * 4 + 2 * (i % 2);
          out[at] = u8(v & 0xff);
          out[at + 1] = u8((v >> 8) & 0xff);
        }
  return out;
}

std::vector<u8> deconv8(const Conv &p, int out_pad_h, int out_pad_w, const std::vector<u8> &in,
                        const std::vector<u8> &wt, const std::vector<u16> &bias) {
  const int khe = (p.kh - 1) * p.dh + 1, kwe = (p.kw - 1) * p.dw + 1;
  // Example: h=3, stride_h=2, kh=3, dh=1, no pads and no output pad gives oh=7.
  const int oh = (p.h - 1) * p.stride_h + khe - p.pad_t - p.pad_b + out_pad_h;
  const int ow = (p.w - 1) * p.stride_w + kwe - p.pad_l - p.pad_r + out_pad_w;
  const int icg = p.ic / p.groups, ocg = p.oc / p.groups, items = 4 * p.groups4();
  std::vector<u8> out(size_t(items) * p.oc * oh * ow);
  const bool s = p.out_signed();
  for (int it = 0; it < items; it++)
    for (int o = 0; o < p.oc; o++)
      for (int y = 0; y < oh; y++)
        for (int x = 0; x < ow; x++) {
          const int g = o / ocg;
          i64 sum = 0;
          for (int i = 0; i < icg; i++)
            for (int r = 0; r < p.kh; r++)
              for (int q = 0; q < p.kw; q++) {
                const int ty = y + p.pad_t - r * p.dh, tx = x + p.pad_l - q * p.dw;
                // Input row iy feeds output y only when y+pad_t-r*dh is a nonnegative multiple of
                // the stride: with stride 2, pad 0 and r=0, y=3 takes nothing.
                if (ty < 0 || tx < 0 || ty % p.stride_h || tx % p.stride_w) continue;
                const int iy = ty / p.stride_h, ix = tx / p.stride_w;
                if (iy >= p.h || ix >= p.w) continue;
                const u8 a = in[at4n(it, g * icg + i, iy, ix, p.ic, p.h, p.w)];
                // Weights are ordered input channel first: [g][icg][ocg][kh][kw].
                const u8 b = wt[(((size_t(g) * icg + i) * ocg + o % ocg) * p.kh + r) * p.kw + q];
                sum += v8(a, p.in_sign) * v8(b, p.w_sign);
              }
          if (p.bias_mode != 0) sum += v16(bias[size_t(o)], p.b_sign);
          out[at4n(it, o, y, x, p.oc, oh, ow)] = u8(finish(sum, p.rshift, p.relu, 8, s) & 0xff);
        }
  return out;
}

}  // namespace zv::ref::conv_fix
