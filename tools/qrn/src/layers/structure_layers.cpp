// Layers that combine, copy or re-view blobs: "Concat", "Split", "Eltwise",
// "Reshape", "Flatten".
#include <algorithm>
#include <cfloat>

#include "layers/register.hpp"
#include "qrn/fixed_point.hpp"
#include "qrn/math.hpp"

namespace qrn {
namespace {

// Input j's branch entry: its 8-bit multiplier (stored sign-extended) and
// right shift, which carry its scale to the output's.
struct Branch {
  // A negative mul can flip a value's sign, so Eltwise's 8-bit output becomes signed when any
  // multiplier is negative.
  int32_t mul;
  int rshift;
};

// Takes entries 0..inputs-1 of mul_branch and rshift_branch. Extra entries are ignored, and having
// fewer than inputs fails the check, with where prefixed to the message.
std::vector<Branch> Branches(const LayerParameter& p, size_t inputs, const std::string& where) {
  QRN_INPUT_CHECK(static_cast<size_t>(p.mul_branch_size()) >= inputs && static_cast<size_t>(p.rshift_branch_size()) >= inputs)
      << where << "needs a multiplier and a shift per input (" << inputs << "), has " << p.mul_branch_size()
      << " and " << p.rshift_branch_size();
  std::vector<Branch> b(inputs);
  for (size_t j = 0; j < inputs; ++j)
    b[j] = {static_cast<int32_t>(p.mul_branch(static_cast<int>(j))), static_cast<int>(p.rshift_branch(static_cast<int>(j)))};
  return b;
}

// x * mul shifted right by s, rounding half up, before saturation.
int64_t Rescale(int32_t x, const Branch& b) {
  // The product is formed in 64 bits, so an 8-bit value times any int32 multiplier cannot
  // overflow.
  int64_t v = static_cast<int64_t>(x) * b.mul;
  // Example: x = 7, mul = 3, rshift = 2 gives 21 + 2 = 23, and 23 >> 2 = 5, which is 5.25 rounded.
  // A shift of 0 or less leaves the product unshifted.
  if (b.rshift > 0) v = (v + (int64_t{1} << (b.rshift - 1))) >> b.rshift;
  return v;
}

// Joins its inputs along one axis; every other axis must match. Reshape sets axis_, and both
// forward passes reuse it.
class ConcatLayer : public Layer<float> {
 public:
  using Layer::Layer;
  const char* type() const override { return "Concat"; }

 protected:
  int MinBottomBlobs() const override { return 1; }
  int ExactNumTopBlobs() const override { return 1; }
  bool AllowInPlace() const override { return false; }

  void Reshape(const BlobVec& bottom, const BlobVec& top) override {
    const auto& p = layer_param_.concat_param();
    // concat_dim, when present, is used as given. Otherwise axis is mapped through input 0's
    // CanonicalAxisIndex. The check below bounds both cases.
    axis_ = p.has_concat_dim() ? static_cast<int>(p.concat_dim()) : bottom[0]->CanonicalAxisIndex(p.axis());
    QRN_LAYER_CHECK(axis_ >= 0 && axis_ < bottom[0]->num_axes())
        << "axis " << axis_ << " outside the input " << bottom[0]->shape_string();
    std::vector<int> shape = bottom[0]->shape();
    for (size_t i = 1; i < bottom.size(); ++i) {
      QRN_LAYER_CHECK(bottom[i]->num_axes() == bottom[0]->num_axes())
          << "input " << i << " has " << bottom[i]->num_axes() << " axes, input 0 has "
          << bottom[0]->num_axes();
      for (int a = 0; a < bottom[0]->num_axes(); ++a) {
        if (a == axis_) continue;
        QRN_LAYER_CHECK(bottom[i]->shape(a) == bottom[0]->shape(a))
            << "input " << i << " " << bottom[i]->shape_string() << " differs from input 0 "
            << bottom[0]->shape_string() << " outside the concatenation axis " << axis_;
      }
      // The output size along the axis is the sum of the inputs' sizes. For example, 1x3x4x4 and
      // 1x5x4x4 on axis 1 give 1x8x4x4.
      shape[axis_] += bottom[i]->shape(axis_);
    }
    top[0]->Reshape(shape);
  }

  void Forward_cpu(const BlobVec& bottom, const BlobVec& top) override {
    // outer is the product of the dimensions before the axis and inner the product of those after
    // it. The output is outer slabs of top_axis * inner values, and in each slab every input fills
    // a contiguous run of its own axis size times inner.
    const int outer = top[0]->count(0, axis_);
    const int inner = top[0]->count(axis_ + 1);
    const int top_axis = top[0]->shape(axis_);
    float* y = top[0]->mutable_cpu_data();
    int offset = 0;
    for (auto* b : bottom) {
      // Example: 3- and 5-channel inputs on axis 1 with inner 16. The second input's slab o is
      // read at o*80 and written at (o*8 + 3)*16.
      const int n = b->shape(axis_) * inner;
      for (int o = 0; o < outer; ++o)
        qrn_copy(n, b->cpu_data() + static_cast<size_t>(o) * n,
                 y + (static_cast<size_t>(o) * top_axis + offset) * inner);
      offset += b->shape(axis_);
    }
  }

  // Each input rescaled by its branch entry (x * mul >> s, half up) into the
  // output, saturated; the output is signed when an input is.
  void Forward_int8(const BlobVec& bottom, const BlobVec& top) override {
    // The branch table is rebuilt on every call, so missing entries are reported at forward time
    // rather than at setup.
    const auto branch = Branches(layer_param_, bottom.size(), where());
    bool out_signed = false;
    for (auto* b : bottom) out_signed = out_signed || IsSigned(*b);
    const int outer = top[0]->count(0, axis_);
    const int inner = top[0]->count(axis_ + 1);
    const int top_axis = top[0]->shape(axis_);
    top[0]->set_fixed_sign_type(out_signed ? BlobProto_FixedSignType_SIGNED : BlobProto_FixedSignType_UNSIGNED);
    int offset = 0;
    for (size_t j = 0; j < bottom.size(); ++j) {
      const int n = bottom[j]->shape(axis_) * inner;
      for (int o = 0; o < outer; ++o)
        for (int k = 0; k < n; ++k)
          SetInt8(top[0], (o * top_axis + offset) * inner + k,
                  FixFinish8(Rescale(Int8At(*bottom[j], o * n + k), branch[j]), 0, false, out_signed));
      offset += bottom[j]->shape(axis_);
    }
  }

  // Every Reshape overwrites this default before any forward pass uses it.
  int axis_ = 1;
};

// Copies its single input, unchanged, to every output, and each output takes the input's shape.
// Init's split rewrite generates these layers for blobs that have several readers.
class SplitLayer : public Layer<float> {
 public:
  using Layer::Layer;
  const char* type() const override { return "Split"; }

 protected:
  bool MovesValuesOnly() const override { return true; }
  int ExactNumBottomBlobs() const override { return 1; }
  int MinTopBlobs() const override { return 1; }
  bool AllowInPlace() const override { return false; }

  void Reshape(const BlobVec& bottom, const BlobVec& top) override {
    for (auto* t : top) t->ReshapeLike(*bottom[0]);
  }
  void Forward_cpu(const BlobVec& bottom, const BlobVec& top) override {
    for (auto* t : top) qrn_copy(bottom[0]->count(), bottom[0]->cpu_data(), t->mutable_cpu_data());
  }
};

// Combines same-shaped inputs element by element, by product, by sum (optionally weighted with one
// coefficient per input), or by maximum.
class EltwiseLayer : public Layer<float> {
 public:
  using Layer::Layer;
  const char* type() const override { return "Eltwise"; }

 protected:
  int MinBottomBlobs() const override { return 2; }
  int ExactNumTopBlobs() const override { return 1; }

  void LayerSetUp(const BlobVec& bottom, const BlobVec&) override {
    const auto& p = layer_param_.eltwise_param();
    // Coefficients must be absent or exactly one per input, and they are rejected for PROD and
    // MAX.
    QRN_LAYER_CHECK(p.coeff_size() == 0 || p.coeff_size() == static_cast<int>(bottom.size()))
        << "needs one coefficient per input (" << bottom.size() << "), has " << p.coeff_size();
    QRN_LAYER_CHECK(p.coeff_size() == 0 || p.operation() == EltwiseParameter::SUM)
        << "coefficients apply to SUM only";
  }

  void Reshape(const BlobVec& bottom, const BlobVec& top) override {
    for (size_t i = 1; i < bottom.size(); ++i)
      QRN_LAYER_CHECK(bottom[i]->shape() == bottom[0]->shape())
          << "input " << i << " " << bottom[i]->shape_string() << " differs from input 0 "
          << bottom[0]->shape_string();
    top[0]->ReshapeLike(*bottom[0]);
  }

  void Forward_cpu(const BlobVec& bottom, const BlobVec& top) override {
    const auto& p = layer_param_.eltwise_param();
    const int n = top[0]->count();
    // Accumulates in a separate buffer seeded from input 0. The top is written only after every
    // input has been read.
    std::vector<float> acc(bottom[0]->cpu_data(), bottom[0]->cpu_data() + n);
    if (p.operation() == EltwiseParameter::SUM && p.coeff_size() > 0)
      for (float& v : acc) v *= p.coeff(0);
    for (size_t b = 1; b < bottom.size(); ++b) {
      const float* x = bottom[b]->cpu_data();
      switch (p.operation()) {
        case EltwiseParameter::PROD:
          for (int i = 0; i < n; ++i) acc[i] *= x[i];
          break;
        case EltwiseParameter::SUM: {
          const float c = p.coeff_size() > 0 ? p.coeff(static_cast<int>(b)) : 1.0f;
          for (int i = 0; i < n; ++i) acc[i] += c * x[i];
          break;
        }
        case EltwiseParameter::MAX:
          for (int i = 0; i < n; ++i) acc[i] = std::max(acc[i], x[i]);
          break;
      }
    }
    qrn_copy(n, acc.data(), top[0]->mutable_cpu_data());
  }

  // SUM: the inputs rescaled by their branch entries (x * mul >> s, half
  // up; the coefficients are in the multipliers) and added, then saturated;
  // MAX: the largest rescaled input.  The output is signed when an input or
  // a multiplier is.
  void Forward_int8(const BlobVec& bottom, const BlobVec& top) override {
    const auto& p = layer_param_.eltwise_param();
    // Only SUM and MAX have an 8-bit form, so PROD fails here before any output is touched.
    QRN_LAYER_CHECK(p.operation() != EltwiseParameter::PROD) << "has no 8-bit product";
    const auto branch = Branches(layer_param_, bottom.size(), where());
    bool out_signed = false;
    // A negative multiplier, such as one carrying coefficient -1 for a subtraction, can yield
    // negative values even from unsigned inputs.
    for (size_t j = 0; j < bottom.size(); ++j) out_signed = out_signed || IsSigned(*bottom[j]) || branch[j].mul < 0;
    const bool max = p.operation() == EltwiseParameter::MAX;
    const int n = top[0]->count();
    std::vector<int32_t> out(n);
    for (int i = 0; i < n; ++i) {
      // The rescaled values are combined in 64 bits and saturated once at the end. For example,
      // 100 + 100 - 80 stays exactly 120 rather than being clamped at an intermediate sum.
      int64_t acc = Rescale(Int8At(*bottom[0], i), branch[0]);
      for (size_t j = 1; j < bottom.size(); ++j) {
        const int64_t v = Rescale(Int8At(*bottom[j], i), branch[j]);
        acc = max ? std::max(acc, v) : acc + v;
      }
      out[i] = FixFinish8(acc, 0, false, out_signed);
    }
    // Results are buffered in out and written only after every input has been read, with the sign
    // type set first.
    top[0]->set_fixed_sign_type(out_signed ? BlobProto_FixedSignType_SIGNED : BlobProto_FixedSignType_UNSIGNED);
    for (int i = 0; i < n; ++i) SetInt8(top[0], i, out[i]);
  }
};

// New shape from reshape_param.shape over axes [axis, axis + num_axes): a 0
// keeps the input's dimension, one -1 is inferred.
class ReshapeLayer : public Layer<float> {
 public:
  using Layer::Layer;
  const char* type() const override { return "Reshape"; }

 protected:
  bool MovesValuesOnly() const override { return true; }
  int ExactNumBottomBlobs() const override { return 1; }
  int ExactNumTopBlobs() const override { return 1; }
  bool AllowInPlace() const override { return false; }

  void Reshape(const BlobVec& bottom, const BlobVec& top) override {
    const auto& p = layer_param_.reshape_param();
    const int in_axes = bottom[0]->num_axes();
    // A negative axis counts from the end with one extra slot. With 4 input axes, axis -1 gives
    // start 4, so the new dimensions are appended after the last axis.
    const int start = p.axis() < 0 ? p.axis() + in_axes + 1 : p.axis();
    QRN_LAYER_CHECK(start >= 0 && start <= in_axes) << "axis " << p.axis() << " out of range";
    // A num_axes of -1 replaces every axis from start to the end.
    const int end = p.num_axes() == -1 ? in_axes : start + p.num_axes();
    QRN_LAYER_CHECK(p.num_axes() >= -1 && end <= in_axes)
        << "num_axes " << p.num_axes() << " out of range";
    // Axes before start are kept unchanged; axes from end onward are appended after the new
    // dimensions.
    std::vector<int> shape(bottom[0]->shape().begin(), bottom[0]->shape().begin() + start);
    int inferred = -1;
    for (int i = 0; i < p.shape().dim_size(); ++i) {
      const int64_t d = p.shape().dim(i);
      if (d == 0) {
        QRN_LAYER_CHECK(start + i < in_axes) << "dimension " << i << " copies a missing input axis";
        shape.push_back(bottom[0]->shape(start + i));
      } else if (d == -1) {
        QRN_LAYER_CHECK(inferred < 0) << "more than one dimension is -1";
        inferred = static_cast<int>(shape.size());
        // The 1 only holds the position; the product below skips this index and the real value is
        // filled in afterward.
        shape.push_back(1);
      } else {
        QRN_LAYER_CHECK(d > 0) << "bad dimension " << d;
        shape.push_back(static_cast<int>(d));
      }
    }
    shape.insert(shape.end(), bottom[0]->shape().begin() + end, bottom[0]->shape().end());
    // Example: input 2x3x4x5, axis 1, num_axes 2, shape {0, -1}. This builds [2, 3, (-1), 5] with
    // known = 30, so 120 / 30 = 4 and the result is 2x3x4x5.
    long long known = 1;
    for (size_t i = 0; i < shape.size(); ++i)
      if (static_cast<int>(i) != inferred) known *= shape[i];
    if (inferred >= 0) {
      // known > 0 guards the division when a kept or copied dimension is 0.
      QRN_LAYER_CHECK(known > 0 && bottom[0]->count() % known == 0)
          << "cannot infer a dimension: " << bottom[0]->count() << " values, " << known << " known";
      shape[inferred] = static_cast<int>(bottom[0]->count() / known);
      known *= shape[inferred];
    }
    // This also checks shapes with no -1, where the product must equal the input's count exactly.
    QRN_LAYER_CHECK(known == bottom[0]->count())
        << "new shape holds " << known << " values, the input " << bottom[0]->count();
    top[0]->Reshape(shape);
  }

  void Forward_cpu(const BlobVec& bottom, const BlobVec& top) override {
    qrn_copy(bottom[0]->count(), bottom[0]->cpu_data(), top[0]->mutable_cpu_data());
  }
};

class FlattenLayer : public Layer<float> {
 public:
  using Layer::Layer;
  const char* type() const override { return "Flatten"; }

 protected:
  bool MovesValuesOnly() const override { return true; }
  int ExactNumBottomBlobs() const override { return 1; }
  int ExactNumTopBlobs() const override { return 1; }
  bool AllowInPlace() const override { return false; }

  void Reshape(const BlobVec& bottom, const BlobVec& top) override {
    const auto& p = layer_param_.flatten_param();
    // Both ends are canonicalised and end is inclusive. For example, 2x3x4x5 with axis 1 and
    // end_axis 3 becomes [2, 60].
    const int start = bottom[0]->CanonicalAxisIndex(p.axis());
    const int end = bottom[0]->CanonicalAxisIndex(p.end_axis());
    QRN_LAYER_CHECK(start <= end) << "axis " << start << " after end_axis " << end;
    std::vector<int> shape(bottom[0]->shape().begin(), bottom[0]->shape().begin() + start);
    // The single merged dimension is the product of the input's dimensions start..end.
    shape.push_back(bottom[0]->count(start, end + 1));
    shape.insert(shape.end(), bottom[0]->shape().begin() + end + 1, bottom[0]->shape().end());
    top[0]->Reshape(shape);
  }

  void Forward_cpu(const BlobVec& bottom, const BlobVec& top) override {
    qrn_copy(bottom[0]->count(), bottom[0]->cpu_data(), top[0]->mutable_cpu_data());
  }
};

}  // namespace

// Each name matches its class's type() string.
void RegisterStructureLayers() {
  RegisterLayer<ConcatLayer>("Concat");
  RegisterLayer<SplitLayer>("Split");
  RegisterLayer<EltwiseLayer>("Eltwise");
  RegisterLayer<ReshapeLayer>("Reshape");
  RegisterLayer<FlattenLayer>("Flatten");
}

}  // namespace qrn
