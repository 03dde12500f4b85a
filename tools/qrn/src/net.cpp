/*
 * Builds and runs a graph of layers from a NetParameter. Both constructors end in Init, which
 * drops layers whose include/exclude rules do not match the net state, rewrites every blob version
 * read by more than one layer so that it passes through a generated Split layer, then creates the
 * layers in order, wires each bottom to the latest blob of that name and calls SetUp. Blobs are
 * owned through shared_ptr in blobs_, while bottom_vecs_ and top_vecs_ hold raw pointers indexed
 * by layer. Forward passes run the layers in order, using the 8-bit path when the global mode is
 * INT8. CopyTrainedLayersFrom matches weights to layers by name after Init, and in INT8 mode each
 * matched layer also takes over the source's calibration fields.
 */
#include "qrn/net.hpp"

#include <algorithm>
#include <set>
#include <sstream>
#include <utility>

#include <glog/logging.h>

#include "qrn/common.hpp"
#include "qrn/error.hpp"
#include "qrn/io.hpp"
#include "qrn/layer_factory.hpp"

namespace qrn {

template <typename Dtype>
Net<Dtype>::Net(const NetParameter& param) {
  Init(param);
}

template <typename Dtype>
Net<Dtype>::Net(const std::string& param_file, Phase phase, int level,
                const std::vector<std::string>* stages) {
  NetParameter param;
  ReadNetParamsFromTextFileOrDie(param_file, &param);
  // The arguments override the file's state; its stages are replaced entirely, and the net has no
  // stages when stages is null.
  param.mutable_state()->set_phase(phase);
  param.mutable_state()->set_level(level);
  param.mutable_state()->clear_stage();
  if (stages != nullptr)
    for (const auto& s : *stages) param.mutable_state()->add_stage(s);
  Init(param);
}

template <typename Dtype>
bool Net<Dtype>::StateMeetsRule(const NetState& state, const NetStateRule& rule,
                                const std::string& layer_name) {
  (void)layer_name;
  // A rule matches only when every condition it sets holds: phase equal, level within [min, max],
  // each stage present and each not_stage absent. Unset fields impose nothing.
  if (rule.has_phase() && rule.phase() != state.phase()) return false;
  if (rule.has_min_level() && state.level() < rule.min_level()) return false;
  if (rule.has_max_level() && state.level() > rule.max_level()) return false;
  for (const auto& stage : rule.stage())
    if (std::find(state.stage().begin(), state.stage().end(), stage) == state.stage().end())
      return false;
  for (const auto& stage : rule.not_stage())
    if (std::find(state.stage().begin(), state.stage().end(), stage) != state.stage().end())
      return false;
  return true;
}

template <typename Dtype>
void Net<Dtype>::FilterNet(const NetParameter& param, NetParameter* filtered) {
  const NetState& state = param.state();
  // Copies everything but the layers, so inputs, shapes and state carry over.
  filtered->CopyFrom(param);
  filtered->clear_layer();
  for (const auto& layer : param.layer()) {
    QRN_INPUT_CHECK(layer.include_size() == 0 || layer.exclude_size() == 0)
        << "layer '" << layer.name() << "' has both include and exclude rules";
    // With no include rules a layer is kept unless some exclude rule matches; with include rules
    // it is kept only if one matches. For example, include {phase: TEST} under state TRAIN drops
    // the layer.
    bool keep = layer.include_size() == 0;
    for (const auto& rule : layer.exclude())
      if (StateMeetsRule(state, rule, layer.name())) keep = false;
    for (const auto& rule : layer.include())
      if (StateMeetsRule(state, rule, layer.name())) keep = true;
    if (keep) filtered->add_layer()->CopyFrom(layer);
  }
}

namespace {

// A version of a blob: the (layer, top) that wrote it; layer -1 is a net input.
using Version = std::pair<int, int>;

// Example: layer "conv1", blob "data", top 0 gives "data_conv1_0_split"; its tops add "_0", "_1"
// and so on.
std::string SplitLayerName(const std::string& layer, const std::string& blob, int top) {
  std::ostringstream s;
  s << blob << "_" << layer << "_" << top << "_split";
  return s.str();
}

std::string SplitTopName(const std::string& layer, const std::string& blob, int top, int k) {
  std::ostringstream s;
  s << SplitLayerName(layer, blob, top) << "_" << k;
  return s.str();
}

}  // namespace

template <typename Dtype>
void Net<Dtype>::InsertSplits(const NetParameter& param, NetParameter* split_param) {
  // Count the readers of each blob version.
  std::map<std::string, Version> latest;
  // Counts readers per version rather than per name, so a name rewritten in place by a later layer
  // starts a new count.
  std::map<Version, int> readers;
  for (int i = 0; i < param.input_size(); ++i) latest[param.input(i)] = {-1, i};
  for (int i = 0; i < param.layer_size(); ++i) {
    const LayerParameter& layer = param.layer(i);
    for (const auto& bottom : layer.bottom()) {
      auto it = latest.find(bottom);
      QRN_INPUT_CHECK(it != latest.end()) << "Unknown bottom blob '" << bottom << "' (layer '"
                                << layer.name() << "')";
      ++readers[it->second];
    }
    // Tops are recorded after the bottoms, so an in-place layer reads the earlier version and its
    // top becomes a new one.
    for (int j = 0; j < layer.top_size(); ++j) latest[layer.top(j)] = {i, j};
  }

  // Rewrite: readers of a shared version read their own copy.
  split_param->CopyFrom(param);
  split_param->clear_layer();
  // The second pass replays the layers in the same order, so every name resolves to the version it
  // had at that layer.
  latest.clear();
  std::map<Version, std::string> actual;  // name each version has in the rewrite
  std::map<Version, int> next_copy;
  auto add_split = [&](const Version& v, const std::string& layer_name,
                       const std::string& blob, const std::string& actual_name) {
    const int n = readers.count(v) ? readers[v] : 0;
    // A version with zero or one reader gets no Split, and its producer's name is used directly.
    if (n <= 1) return;
    // The Split is appended right after its producer, or ahead of all layers for net inputs, so it
    // precedes every reader.
    LayerParameter* split = split_param->add_layer();
    split->set_name(SplitLayerName(layer_name, blob, v.second));
    split->set_type("Split");
    split->add_bottom(actual_name);
    for (int k = 0; k < n; ++k) split->add_top(SplitTopName(layer_name, blob, v.second, k));
  };
  for (int i = 0; i < param.input_size(); ++i) {
    const Version v{-1, i};
    latest[param.input(i)] = v;
    actual[v] = param.input(i);
    add_split(v, "input", param.input(i), param.input(i));
  }
  for (int i = 0; i < param.layer_size(); ++i) {
    const LayerParameter& src = param.layer(i);
    LayerParameter* layer = split_param->add_layer();
    layer->CopyFrom(src);
    std::map<std::string, std::string> renamed_bottoms;
    for (int j = 0; j < src.bottom_size(); ++j) {
      const Version v = latest.at(src.bottom(j));
      std::string name = actual.at(v);
      // Readers of a shared version take the split tops in layer order: the first reader gets _0,
      // the next _1, up to readers[v] - 1, which matches the tops add_split created.
      if (readers[v] > 1) {
        // These are the same producer and blob names that add_split received, so the names built
        // here match the Split's tops.
        const std::string producer = v.first < 0 ? "input" : param.layer(v.first).name();
        const std::string blob = v.first < 0 ? param.input(v.second) : param.layer(v.first).top(v.second);
        name = SplitTopName(producer, blob, v.second, next_copy[v]++);
      }
      layer->set_bottom(j, name);
      renamed_bottoms[src.bottom(j)] = name;
    }
    for (int j = 0; j < src.top_size(); ++j) {
      const Version v{i, j};
      // An in-place top follows its bottom's new name.
      auto it = renamed_bottoms.find(src.top(j));
      const std::string name = it != renamed_bottoms.end() ? it->second : src.top(j);
      layer->set_top(j, name);
      latest[src.top(j)] = v;
      actual[v] = name;
    }
    for (int j = 0; j < src.top_size(); ++j)
      add_split({i, j}, src.name(), src.top(j), layer->top(j));
  }
}

template <typename Dtype>
void Net<Dtype>::Init(const NetParameter& in_param) {
  QRN_INPUT_CHECK(in_param.layers_size() == 0)
      << "net '" << in_param.name() << "' uses the old-style 'layers' list; use 'layer'";
  NetParameter filtered;
  FilterNet(in_param, &filtered);
  // The phase comes from the state used for filtering, including any constructor override.
  phase_ = filtered.state().phase();
  InsertSplits(filtered, &net_param_);
  name_ = net_param_.name();

  // Input shapes are all-or-nothing: none, or exactly one per input.
  QRN_INPUT_CHECK(net_param_.input_shape_size() == 0 || net_param_.input_shape_size() == net_param_.input_size())
      << "net '" << name_ << "': " << net_param_.input_size() << " inputs but "
      << net_param_.input_shape_size() << " input shapes";
  std::set<std::string> unconsumed;
  for (int i = 0; i < net_param_.input_size(); ++i) {
    const std::string& name = net_param_.input(i);
    QRN_INPUT_CHECK(!blob_names_index_.count(name)) << "net input '" << name << "' given twice";
    auto blob = std::make_shared<Blob<Dtype>>();
    if (net_param_.input_shape_size() > 0) blob->Reshape(net_param_.input_shape(i));
    blob_names_index_[name] = static_cast<int>(blobs_.size());
    blobs_.push_back(blob);
    blob_names_.push_back(name);
    net_input_blobs_.push_back(blob.get());
    // unconsumed holds names written but not yet read. Whatever remains after the last layer
    // becomes a net output.
    unconsumed.insert(name);
  }

  // Name -> blob id of the latest blob of that name.
  std::map<std::string, int> available = blob_names_index_;
  const int num_layers = net_param_.layer_size();
  bottom_vecs_.resize(num_layers);
  top_vecs_.resize(num_layers);
  bottom_id_vecs_.resize(num_layers);
  top_id_vecs_.resize(num_layers);
  for (int i = 0; i < num_layers; ++i) {
    LayerParameter* lp = net_param_.mutable_layer(i);
    QRN_INPUT_CHECK(!layer_names_index_.count(lp->name()))
        << "two layers are named '" << lp->name() << "'";
    // The layer is created from lp before its blobs are cleared, so net_param_ keeps the
    // definition without weight data.
    layers_.push_back(LayerRegistry<Dtype>::CreateLayer(*lp));
    lp->clear_blobs();
    layer_names_.push_back(lp->name());
    layer_names_index_[lp->name()] = i;
    for (const auto& bottom : lp->bottom()) {
      auto it = available.find(bottom);
      QRN_INPUT_CHECK(it != available.end()) << "Unknown bottom blob '" << bottom << "' (layer '"
                                   << lp->name() << "')";
      bottom_vecs_[i].push_back(blobs_[it->second].get());
      bottom_id_vecs_[i].push_back(it->second);
      unconsumed.erase(bottom);
    }
    for (const auto& top : lp->top()) {
      // A top that names one of the layer's bottoms reuses that blob's id instead of creating a
      // new blob.
      const bool in_place =
          std::find(lp->bottom().begin(), lp->bottom().end(), top) != lp->bottom().end();
      int id;
      if (in_place) {
        id = available.at(top);
      } else {
        // A new top may not reuse any earlier name, net inputs included.
        QRN_INPUT_CHECK(!blob_names_index_.count(top))
            << "top blob '" << top << "' of layer '" << lp->name()
            << "' is already produced by another layer";
        id = static_cast<int>(blobs_.size());
        blobs_.push_back(std::make_shared<Blob<Dtype>>());
        blob_names_.push_back(top);
        blob_names_index_[top] = id;
        available[top] = id;
      }
      top_vecs_[i].push_back(blobs_[id].get());
      top_id_vecs_[i].push_back(id);
      // Reinserting an in-place top marks the blob unread again, so it becomes an output unless a
      // later layer reads it.
      unconsumed.insert(top);
    }
    // SetUp runs in layer order, so each layer sees bottoms already shaped by the earlier layers.
    layers_[i]->SetUp(bottom_vecs_[i], top_vecs_[i]);
    for (size_t j = 0; j < top_vecs_[i].size(); ++j)
      VLOG(1) << "Top shape of " << lp->name() << ": " << top_vecs_[i][j]->shape_string();
  }
  // Outputs are listed in blob creation order.
  for (const auto& name : blob_names_)
    if (unconsumed.count(name)) net_output_blobs_.push_back(blobs_[blob_names_index_[name]].get());
  LOG(INFO) << "Net '" << name_ << "' built: " << layers_.size() << " layers, " << blobs_.size()
            << " blobs.";
}

template <typename Dtype>
const std::vector<Blob<Dtype>*>& Net<Dtype>::Forward(Dtype* loss) {
  ForwardFrom(0);
  // loss is only ever set to zero here.
  if (loss != nullptr) *loss = Dtype(0);
  return net_output_blobs_;
}

template <typename Dtype>
void Net<Dtype>::Reshape() {
  // Re-derives every shape in layer order, for example after the input blobs are reshaped.
  for (size_t i = 0; i < layers_.size(); ++i) layers_[i]->ReshapeOnly(bottom_vecs_[i], top_vecs_[i]);
}

template <typename Dtype>
void Net<Dtype>::ForwardFromTo(int start, int end) {
  CHECK_GE(start, 0);
  CHECK_LT(end, static_cast<int>(layers_.size()));
  // The mode is read once per call, so every layer in the inclusive range start..end runs on the
  // same path.
  const bool int8 = Qrn::Get().mode() == Qrn::INT8;
  for (int i = start; i <= end; ++i) {
    if (int8) {
      layers_[i]->ForwardInt8(bottom_vecs_[i], top_vecs_[i]);
    } else {
      layers_[i]->Forward(bottom_vecs_[i], top_vecs_[i]);
    }
  }
}

namespace {

// An 8-bit model carries each layer's whole definition with its calibration
// fields (thresholds, shifts, flags); the layer takes them over and keeps the
// name, type and blob wiring of the definition it was built from.
void AdoptCalibration(const LayerParameter& source, LayerParameter* target) {
  // Starts from the source definition, then restores the target's name, type, bottoms, tops and
  // rules. Weights are cleared because the caller copies them separately. Swap then replaces the
  // target's contents.
  LayerParameter merged(source);
  merged.clear_blobs();
  merged.set_name(target->name());
  merged.set_type(target->type());
  *merged.mutable_bottom() = target->bottom();
  *merged.mutable_top() = target->top();
  *merged.mutable_include() = target->include();
  *merged.mutable_exclude() = target->exclude();
  target->Swap(&merged);
}

}  // namespace

template <typename Dtype>
void Net<Dtype>::CopyTrainedLayersFrom(const std::string& path) {
  NetParameter param;
  ReadNetParamsFromBinaryFileOrDie(path, &param);
  CopyTrainedLayersFrom(param);
}

template <typename Dtype>
void Net<Dtype>::CopyTrainedLayersFrom(const NetParameter& param) {
  for (const auto& source : param.layer()) {
    auto it = layer_names_index_.find(source.name());
    // Source layers with no same-named layer are skipped, and net layers absent from the source
    // keep their current blobs.
    if (it == layer_names_index_.end()) {
      LOG(INFO) << "Ignoring source layer " << source.name();
      continue;
    }
    // Calibration is adopted before the blob count is checked, so it is in place even if this
    // layer then fails the check.
    if (Qrn::Get().mode() == Qrn::INT8) AdoptCalibration(source, layers_[it->second]->mutable_layer_param());
    auto& target = layers_[it->second]->blobs();
    QRN_INPUT_CHECK(static_cast<int>(target.size()) == source.blobs_size())
        << "Incompatible number of blobs for layer " << source.name() << ": the weights give "
        << source.blobs_size() << ", the layer has " << target.size();
    for (int j = 0; j < source.blobs_size(); ++j) {
      if (!target[j]->ShapeEquals(source.blobs(j))) {
        // The temporary blob exists only to format the source shape for the error message.
        Blob<Dtype> shape_of_source;
        shape_of_source.Reshape(source.blobs(j).shape());
        QRN_INPUT_FAIL() << "Cannot copy blob " << j << " of layer '" << source.name()
                   << "': shape mismatch. Source shape is " << shape_of_source.shape_string()
                   << "; target shape is " << target[j]->shape_string();
      }
      target[j]->FromProto(source.blobs(j), false);
    }
  }
}

template <typename Dtype>
void Net<Dtype>::ToProto(NetParameter* param, bool write_diff) const {
  // Built from net_param_, which is the filtered, split-rewritten definition, with each layer
  // writing its own entry.
  param->Clear();
  param->CopyFrom(net_param_);
  param->clear_layer();
  for (const auto& layer : layers_) layer->ToProto(param->add_layer(), write_diff);
}

template <typename Dtype>
std::shared_ptr<Blob<Dtype>> Net<Dtype>::blob_by_name(const std::string& name) const {
  auto it = blob_names_index_.find(name);
  // An unknown name yields nullptr rather than an error; layer_by_name behaves the same way.
  if (it == blob_names_index_.end()) return nullptr;
  return blobs_[it->second];
}

template <typename Dtype>
std::shared_ptr<Layer<Dtype>> Net<Dtype>::layer_by_name(const std::string& name) const {
  auto it = layer_names_index_.find(name);
  if (it == layer_names_index_.end()) return nullptr;
  return layers_[it->second];
}

template class Net<float>;

}  // namespace qrn
