// Plain reference for the transposed convolution (deconvolution), from its
// definition: every input element scatters its products with the kernel into
// the output, input row iy and kernel row ky landing on row iy * stride - pad
// + ky (columns alike); rows and columns outside the output are dropped.
#pragma once

#include <vector>

#include "ref/conv_ref.h"

namespace zv::ref::deconv {

using conv::T4;

struct Params {
  int kh = 1, kw = 1;
  int stride_h = 1, stride_w = 1;
  int pad_t = 0, pad_b = 0, pad_l = 0, pad_r = 0;
  int out_pad_h = 0, out_pad_w = 0;
  int out_h(int ih) const { return stride_h * (ih - 1) + out_pad_h - (pad_t + pad_b) + kh; }
  int out_w(int iw) const { return stride_w * (iw - 1) + out_pad_w - (pad_l + pad_r) + kw; }
};

// w is oc x ic x kh x kw (one group); bias one value per output channel or
// empty.
inline T4 deconvolution(const T4 &in, const T4 &w, const std::vector<double> &bias, const Params &p) {
  T4 out(in.n, w.n, p.out_h(in.h), p.out_w(in.w));
  for (int n = 0; n < in.n; n++)
    for (int o = 0; o < w.n; o++) {
      for (int y = 0; y < out.h; y++)
        for (int x = 0; x < out.w; x++) out.at(n, o, y, x) = bias.empty() ? 0.0 : bias[o];
      for (int i = 0; i < in.c; i++)
        for (int iy = 0; iy < in.h; iy++)
          for (int ix = 0; ix < in.w; ix++)
            for (int ky = 0; ky < p.kh; ky++)
              for (int kx = 0; kx < p.kw; kx++) {
                const int y = iy * p.stride_h - p.pad_t + ky, x = ix * p.stride_w - p.pad_l + kx;
                if (y < 0 || y >= out.h || x < 0 || x >= out.w) continue;
                out.at(n, o, y, x) += in.at(n, i, iy, ix) * w.at(o, i, ky, kx);
              }
    }
  return out;
}

// The same with dilations and groups: w is oc x (ic / groups) x kh x kw,
// output channel o reading the input channels of its group; kernel row ky
// lands on row iy * stride_h - pad_t + ky * dh (columns alike), the output
// being stride_h * (ih - 1) + dh * (kh - 1) + 1 - pad_t - pad_b + out_pad_h
// rows.
inline T4 deconvolution(const T4 &in, const T4 &w, const std::vector<double> &bias, const Params &p, int dh, int dw,
                        int groups) {
  const int oh = p.stride_h * (in.h - 1) + dh * (p.kh - 1) + 1 - p.pad_t - p.pad_b + p.out_pad_h;
  const int ow = p.stride_w * (in.w - 1) + dw * (p.kw - 1) + 1 - p.pad_l - p.pad_r + p.out_pad_w;
  const int icg = in.c / groups, ocg = w.n / groups;
  T4 out(in.n, w.n, oh, ow);
  for (int n = 0; n < in.n; n++)
    for (int o = 0; o < w.n; o++) {
      for (int y = 0; y < oh; y++)
        for (int x = 0; x < ow; x++) out.at(n, o, y, x) = bias.empty() ? 0.0 : bias[o];
      for (int i = 0; i < icg; i++)
        for (int iy = 0; iy < in.h; iy++)
          for (int ix = 0; ix < in.w; ix++)
            for (int ky = 0; ky < p.kh; ky++)
              for (int kx = 0; kx < p.kw; kx++) {
                const int y = iy * p.stride_h - p.pad_t + ky * dh, x = ix * p.stride_w - p.pad_l + kx * dw;
                if (y < 0 || y >= oh || x < 0 || x >= ow) continue;
                out.at(n, o, y, x) += in.at(n, o / ocg * icg + i, iy, ix) * w.at(o, i, ky, kx);
              }
    }
  return out;
}

}  // namespace zv::ref::deconv
