/*
 * Keeps, for each Dtype, one map from layer type name to creator and builds layers from their
 * parameters through it. Every lookup first registers the built-in layers once, so callers need no
 * setup call.
 */
#include "qrn/layer_factory.hpp"

#include <sstream>

#include "layers/register.hpp"

namespace qrn {

template <typename Dtype>
std::map<std::string, typename LayerRegistry<Dtype>::Creator>& LayerRegistry<Dtype>::Registry() {
  // A function-local static is built on its first call, so a registration made during any other
  // file's static initialisation still finds it.
  static std::map<std::string, Creator> registry;
  return registry;
}

namespace {
void EnsureBuiltins() {
  // C++ runs this lambda exactly once, even with concurrent callers.
  static const bool done = [] {
    RegisterBuiltinLayers();
    return true;
  }();
  (void)done;
}
}  // namespace

template <typename Dtype>
void LayerRegistry<Dtype>::AddCreator(const std::string& type, Creator creator) {
  auto& registry = Registry();
  // Registering the same name twice stops the run rather than replacing the creator.
  CHECK_EQ(registry.count(type), 0u) << "Layer type " << type << " already registered.";
  registry[type] = std::move(creator);
}

template <typename Dtype>
bool LayerRegistry<Dtype>::Has(const std::string& type) {
  EnsureBuiltins();
  return Registry().count(type) != 0;
}

template <typename Dtype>
std::vector<std::string> LayerRegistry<Dtype>::LayerTypeList() {
  EnsureBuiltins();
  std::vector<std::string> types;
  for (const auto& entry : Registry()) types.push_back(entry.first);
  return types;
}

template <typename Dtype>
std::shared_ptr<Layer<Dtype>> LayerRegistry<Dtype>::CreateLayer(const LayerParameter& param) {
  EnsureBuiltins();
  auto& registry = Registry();
  auto it = registry.find(param.type());
  if (it == registry.end()) {
    std::ostringstream known;
    bool first = true;
    for (const auto& entry : registry) {
      known << (first ? "" : ", ") << entry.first;
      first = false;
    }
    // The map iterates in key order, so the known types are listed sorted.
    QRN_INPUT_FAIL() << "Unknown layer type: " << param.type() << " (layer '" << param.name()
               << "'; known types: " << known.str() << ")";
  }
  return it->second(param);
}

// Only the float registry is compiled here.
template class LayerRegistry<float>;

}  // namespace qrn
