/*
 * Evaluates the grouped, padded, strided, dilated convolution directly, summing every tap of every
 * output position in double.
 */
#include "ref/conv_ref.h"

namespace zv::ref::conv {

T4 convolution(const T4 &in, const T4 &w, const std::vector<double> &bias, int groups, const Window &p) {
  const int oc = w.n, icg = in.c / groups, ocg = oc / groups;
  T4 out(in.n, oc, p.out_h(in.h), p.out_w(in.w));
  for (int n = 0; n < out.n; n++)
    for (int o = 0; o < oc; o++)
      for (int y = 0; y < out.h; y++)
        for (int x = 0; x < out.w; x++) {
          double sum = bias.empty() ? 0.0 : bias[o];
          // Output channel o reads only its group's input channels, g * icg onward; e.g. oc 8,
          // groups 2: o 5 gives g 1.
          const int g = o / ocg;
          for (int i = 0; i < icg; i++)
            for (int r = 0; r < p.kh; r++)
              for (int q = 0; q < p.kw; q++) {
                int sy, sx;
                // Taps on padding or on inserted zeros add zero, so they are skipped.
                if (seen(y * p.stride_h + r * p.dh - p.pad_t, p.ins_h, in.h, &sy) != Seen::Element) continue;
                if (seen(x * p.stride_w + q * p.dw - p.pad_l, p.ins_w, in.w, &sx) != Seen::Element) continue;
                // With rotation, tap r reads kernel row kh - 1 - r.
                const int kr = p.rotate ? p.kh - 1 - r : r, kq = p.rotate ? p.kw - 1 - q : q;
                sum += in.at(n, g * icg + i, sy, sx) * w.at(o, i, kr, kq);
              }
          out.at(n, o, y, x) = sum;
        }
  return out;
}

}  // namespace zv::ref::conv
