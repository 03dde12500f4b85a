/*
 * Checks blob counts and in-place use at setup, then runs LayerSetUp and Reshape. Each forward
 * pass reshapes before computing. The 8-bit forward pass takes one of four ways: layers computing
 * in floats get dequantized copies of 8-bit inputs and requantize their outputs; layers without
 * inputs compute floats and may quantize their first output; layers that only move values pass on
 * the first input's representation; and any other layer needs all inputs in 8 bits.
 */
#include "qrn/layer.hpp"

#include "qrn/fixed_point.hpp"

namespace qrn {

template <typename Dtype>
Layer<Dtype>::Layer(const LayerParameter& param) : layer_param_(param) {
  // Stored blobs are moved into the layer's own Blob objects and cleared from layer_param_.
  // ToProto then writes back the current values from blobs_.
  for (int i = 0; i < param.blobs_size(); ++i) {
    blobs_.push_back(std::make_shared<Blob<Dtype>>());
    blobs_.back()->FromProto(param.blobs(i));
  }
  layer_param_.clear_blobs();
}

template <typename Dtype>
std::string Layer<Dtype>::where() const {
  return std::string(type()) + " layer '" + layer_param_.name() + "': ";
}

template <typename Dtype>
void Layer<Dtype>::ToProto(LayerParameter* param, bool write_diff) {
  param->Clear();
  param->CopyFrom(layer_param_);
  param->clear_blobs();
  for (const auto& blob : blobs_) blob->ToProto(param->add_blobs(), write_diff);
}

template <typename Dtype>
void Layer<Dtype>::SetUp(const BlobVec& bottom, const BlobVec& top) {
  const int nb = static_cast<int>(bottom.size());
  const int nt = static_cast<int>(top.size());
  // A negative count from a subclass means no limit of that kind.
  if (ExactNumBottomBlobs() >= 0)
    QRN_LAYER_CHECK(nb == ExactNumBottomBlobs())
        << "takes " << ExactNumBottomBlobs() << " bottom blob(s), has " << nb;
  if (MinBottomBlobs() >= 0)
    QRN_LAYER_CHECK(nb >= MinBottomBlobs())
        << "takes at least " << MinBottomBlobs() << " bottom blob(s), has " << nb;
  if (MaxBottomBlobs() >= 0)
    QRN_LAYER_CHECK(nb <= MaxBottomBlobs())
        << "takes at most " << MaxBottomBlobs() << " bottom blob(s), has " << nb;
  if (ExactNumTopBlobs() >= 0)
    QRN_LAYER_CHECK(nt == ExactNumTopBlobs())
        << "produces " << ExactNumTopBlobs() << " top blob(s), has " << nt;
  if (MinTopBlobs() >= 0)
    QRN_LAYER_CHECK(nt >= MinTopBlobs())
        << "produces at least " << MinTopBlobs() << " top blob(s), has " << nt;
  if (MaxTopBlobs() >= 0)
    QRN_LAYER_CHECK(nt <= MaxTopBlobs())
        << "produces at most " << MaxTopBlobs() << " top blob(s), has " << nt;
  if (!AllowInPlace()) {
    // Every top is compared with every bottom, so any shared blob fails.
    for (auto* t : top)
      for (auto* b : bottom)
        QRN_LAYER_CHECK(t != b) << "cannot work in place";
  }
  LayerSetUp(bottom, top);
  Reshape(bottom, top);
}

template <typename Dtype>
void Layer<Dtype>::Forward(const BlobVec& bottom, const BlobVec& top) {
  Reshape(bottom, top);
  Forward_cpu(bottom, top);
}

namespace {

// Input k's factor from 8-bit values back to floats.
float InputScale(const LayerParameter& p, size_t k) {
  // Input k uses its own factor when the list reaches k. Otherwise it uses the shared factor: with
  // two entries, k = 2 uses scaleconvertbacktofloat_input.
  if (static_cast<int>(k) < p.scaleconvertbacktofloat_input_mul_size())
    return p.scaleconvertbacktofloat_input_mul(static_cast<int>(k));
  return p.scaleconvertbacktofloat_input();
}

// Quantizes the float values of a blob into its own 8-bit view (signed).
// Byte i lies at or before float i, so one increasing pass is safe.
void QuantizeInPlace(Blob<float>* blob, float threshold) {
  // A threshold of 4 gives a scale of 32, which QuantizeInt8 applies to each float.
  const float scale = static_cast<float>(128.0 / threshold);
  const float* x = blob->cpu_data();
  int8_t* q = blob->mutable_cpu_int8_data();
  for (int i = 0; i < blob->count(); ++i) q[i] = static_cast<int8_t>(QuantizeInt8(x[i], scale));
  blob->set_fixed_sign_type(BlobProto_FixedSignType_SIGNED);
  blob->set_holds_float(false);
}

}  // namespace

template <typename Dtype>
void Layer<Dtype>::Forward_int8(const BlobVec&, const BlobVec&) {
  QRN_INPUT_FAIL() << where() << "has no 8-bit forward";
}

template <typename Dtype>
void Layer<Dtype>::ForwardInt8(const BlobVec& bottom, const BlobVec& top) {
  Reshape(bottom, top);
  const LayerParameter& p = layer_param_;
  if (p.forward_with_float() || ComputesInFloat()) {
    // Inputs as floats in blobs of their own, so that the 8-bit producers'
    // blobs keep their values.
    std::vector<std::unique_ptr<Blob<Dtype>>> owned;
    // Float inputs stay shared. Only 8-bit inputs are replaced by owned float copies.
    BlobVec in(bottom);
    for (size_t k = 0; k < bottom.size(); ++k) {
      if (bottom[k]->holds_float()) continue;
      owned.push_back(std::make_unique<Blob<Dtype>>(bottom[k]->shape()));
      const float scale = InputScale(p, k);
      Dtype* x = owned.back()->mutable_cpu_data();
      // For example, a byte of -64 with a scale of 0.05 becomes -3.2.
      for (int i = 0; i < bottom[k]->count(); ++i) x[i] = static_cast<Dtype>(Int8At(*bottom[k], i)) * scale;
      in[k] = owned.back().get();
    }
    // The tops are reshaped against the blobs actually passed to Forward_cpu.
    Reshape(in, top);
    Forward_cpu(in, top);
    for (size_t k = 0; k < top.size(); ++k) {
      if (p.output_is_float()) {
        top[k]->set_holds_float(true);
      } else {
        QuantizeInPlace(top[k], OutputThreshold(p, k));
      }
    }
  } else if (bottom.empty()) {
    Forward_cpu(bottom, top);
    for (auto* t : top) t->set_holds_float(true);
    // Only the first output is quantized. Any other outputs stay marked as floats.
    if (!top.empty() && !p.output_is_float()) QuantizeInPlace(top[0], OutputThreshold(p, 0));
  } else if (MovesValuesOnly()) {
    Forward_cpu(bottom, top);
    for (auto* t : top) {
      // The representation and sign follow the first input alone.
      t->set_holds_float(bottom[0]->holds_float());
      t->set_fixed_sign_type(bottom[0]->fixed_sign_type());
    }
  } else {
    for (size_t k = 0; k < bottom.size(); ++k)
      QRN_LAYER_CHECK(!bottom[k]->holds_float()) << "input " << k << " holds floats, the layer computes in 8 bits";
    Forward_int8(bottom, top);
    for (auto* t : top) t->set_holds_float(false);
  }
}

template class Layer<float>;

}  // namespace qrn
