/*
 * Fills every value of a float blob from the caller's generator, according to the filler type.
 * Xavier draws uniformly within ±sqrt(3/fan_in) and msra draws normally with deviation
 * sqrt(2/fan_in). An unknown type fails as an input error that lists the known ones.
 */
#include "qrn/filler.hpp"

#include <cmath>

#include "qrn/error.hpp"

namespace qrn {

void FillBlob(const FillerParameter& param, std::mt19937* rng, Blob<float>* blob) {
  float* data = blob->mutable_cpu_data();
  const int n = blob->count();
  const std::string& type = param.type();
  if (type == "constant") {
    for (int i = 0; i < n; ++i) data[i] = param.value();
  } else if (type == "uniform") {
    std::uniform_real_distribution<float> dist(param.min(), param.max());
    for (int i = 0; i < n; ++i) data[i] = dist(*rng);
  } else if (type == "gaussian") {
    std::normal_distribution<float> dist(param.mean(), param.std());
    for (int i = 0; i < n; ++i) data[i] = dist(*rng);
  } else if (type == "xavier" || type == "msra") {
    // fan_in is the count divided by the first dimension. For shape 64x3x3x3 it is 1728/64 = 27,
    // so xavier's bound is sqrt(3/27) = 1/3. A blob with no axes, or a zero first dimension, uses
    // 1.
    const int fan_in = blob->num_axes() > 0 && blob->shape(0) > 0 ? n / blob->shape(0) : 1;
    if (type == "xavier") {
      const float scale = std::sqrt(3.0f / static_cast<float>(std::max(fan_in, 1)));
      std::uniform_real_distribution<float> dist(-scale, scale);
      for (int i = 0; i < n; ++i) data[i] = dist(*rng);
    } else {
      const float std = std::sqrt(2.0f / static_cast<float>(std::max(fan_in, 1)));
      std::normal_distribution<float> dist(0.0f, std);
      for (int i = 0; i < n; ++i) data[i] = dist(*rng);
    }
  } else {
    QRN_INPUT_FAIL() << "Unknown filler type: " << type
               << " (known: constant, uniform, gaussian, xavier, msra)";
  }
}

}  // namespace qrn
