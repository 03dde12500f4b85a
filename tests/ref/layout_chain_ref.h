// Plain element-wise steps over NCHW float tensors, for the local-group
// layout suites: each step computes one layer of a chain from its meaning.
#pragma once

#include <cmath>
#include <cstddef>
#include <vector>

namespace zv::ref::chain {

using V = std::vector<float>;

// x times a constant.
inline V scaled(const V &x, float k) {
  V y(x.size());
  for (size_t i = 0; i < x.size(); i++) y[i] = x[i] * k;
  return y;
}

// |x|.
inline V absolute(const V &x) {
  V y(x.size());
  for (size_t i = 0; i < x.size(); i++) y[i] = std::fabs(x[i]);
  return y;
}

// a + b, element by element.
inline V sum(const V &a, const V &b) {
  V y(a.size());
  for (size_t i = 0; i < a.size(); i++) y[i] = a[i] + b[i];
  return y;
}

// x plus the plane of y of the same item, in every channel (x: n items of c
// channels of `plane` elements; y: n items of one channel).
inline V plus_plane(const V &x, const V &y, size_t c, size_t plane) {
  V r(x.size());
  for (size_t i = 0; i < x.size(); i++) r[i] = x[i] + y[i / (c * plane) * plane + i % plane];
  return r;
}

// x plus the bias of its channel (n items of c channels of `plane` elements).
inline V biased(const V &x, const V &bias, size_t c, size_t plane) {
  V y(x.size());
  for (size_t i = 0; i < x.size(); i++) y[i] = x[i] + bias[(i / plane) % c];
  return y;
}

// x where positive, else x times the slope of its channel.
inline V prelu(const V &x, const V &slope, size_t c, size_t plane) {
  V y(x.size());
  for (size_t i = 0; i < x.size(); i++) {
    const float s = slope[(i / plane) % c];
    y[i] = x[i] > 0.0f ? x[i] : x[i] * s;
  }
  return y;
}

// a and b concatenated item by item (`each` elements of an item of each).
inline V concat_c(const V &a, const V &b, size_t n, size_t each) {
  V y;
  for (size_t i = 0; i < n; i++) {
    y.insert(y.end(), a.begin() + i * each, a.begin() + (i + 1) * each);
    y.insert(y.end(), b.begin() + i * each, b.begin() + (i + 1) * each);
  }
  return y;
}

}  // namespace zv::ref::chain
