/*
 * Rewrites net definitions and weights before calibration. Renaming gives every blob version its
 * own name and sends Split tops back to their input's name, so Split layers can be dropped.
 * Splitting cuts a convolution of over 64 outputs, chained through channel-wise layers to another
 * convolution, into 64-channel slices ordered by weight size, and permutes the chain and the next
 * convolution's inputs to match. Other passes move per-channel factors between a convolution and
 * its Scale or BatchNorm partner, put BatchNorm blobs into multiplier form, and fold a Concat's
 * per-input threshold ratios into the convolutions reading it.
 */
#include "graph_transform.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <stdexcept>

#include <glog/logging.h>

#include "dist_analysis.hpp"
#include "graph_query.hpp"
#include "math_util.hpp"
#include "qrn/error.hpp"
#include "qrn/math.hpp"

using qrn::Blob;
using qrn::BlobProto;
using qrn::LayerParameter;
using qrn::Net;
using qrn::NetParameter;

namespace {

// The types the renaming pass accepts; any other type stops the run with an input error.
const std::set<std::string>& SupportedTypes() {
  static const std::set<std::string> types = {
      "Accuracy", "Active", "AnnotatedData", "Arg", "BN", "BatchNorm", "BatchToSpace", "Bias",
      "BroadcastBinary", "Compare", "Concat", "ConstBinary", "ConstantFill", "Convolution", "CPU",
      "Crop", "Data", "Deconvolution", "DetectionOutput", "Dropout", "DummyData", "ELU", "Eltwise",
      "EltwiseBinary", "ExpandDims", "Flatten", "InnerProduct", "Interp", "LRN", "Normalize",
      "Output", "PReLU", "PSROIPooling", "Pad", "Permute", "Pooling", "PoolingTF", "PriorBox",
      "Identity", "ROIPooling", "RPN", "ReLU", "Reciprocal", "Reduce", "ReduceFull", "Reorg",
      "Reshape", "Scale", "Select", "ShapeOp", "ShapeReorder", "Yolov3DetectionOutput",
      "ShapeReshape", "ShapeConst", "ShapeAssign", "DtypeConvert", "Yolo", "ShapeCast",
      "ShapeUnary", "ShapeExpandNDims", "ShapePack", "ShapeRef", "ShapeSlice", "ShuffleChannel",
      "Sigmoid", "Slice", "SliceLike", "Softmax", "SoftmaxWithLoss", "SpaceToBatch", "Split",
      "SplitTF", "Squeeze", "StridedSlice", "Tile", "TopK", "Transpose", "Upsample",
      "UpsampleCopy", "ImageData", "HDF5Data", "Coeff2Neuron", "ShapeReverse", "ShapeTile",
      "ShapeSplit", "Host2Device", "Device2Host", "RetinaDetectionOutput", "DepthToSpace",
      "Expand"};
  return types;
}

// The last index is taken, so a bottom binds to the most recent blob of that name.
int FindFromEnd(const std::vector<std::string>& names, const std::string& name) {
  for (int k = static_cast<int>(names.size()) - 1; k >= 0; --k)
    if (names[k] == name) return k;
  return -1;
}

std::set<std::string> SplitLayerNames(const NetParameter& param) {
  std::set<std::string> names;
  for (const auto& layer : param.layer())
    if (layer.type() == "Split") names.insert(layer.name());
  return names;
}

void SetShape(BlobProto* proto, const std::vector<int>& shape) {
  proto->mutable_shape()->clear_dim();
  for (int d : shape) proto->mutable_shape()->add_dim(d);
}

// A blob proto of the given shape with values taken through pick(i).
template <typename Pick>
void FillBlobProto(BlobProto* proto, const std::vector<int>& shape, int count, Pick pick) {
  SetShape(proto, shape);
  proto->clear_data();
  for (int i = 0; i < count; ++i) proto->add_data(pick(i));
}

std::vector<int> Dims(const Blob<float>& blob) { return blob.shape(); }

const qrn::ConvolutionParameter& ConvParam(Net<float>& net, int i) {
  return net.layers()[i]->layer_param().convolution_param();
}

std::string TypeOf(Net<float>& net, int i) { return net.layers()[i]->type(); }

}  // namespace

bool check_layer_validation(const std::string& type) { return SupportedTypes().count(type) != 0; }

// Each blob version gets an id: a bottom takes the latest id of its name (a new one if never
// seen), and a top takes a new id when its name is new or it overwrites one of its own bottoms,
// else it reuses the latest. For a ReLU in place on "conv1", the conv's top is id 0 and the ReLU's
// top id 1, later named "conv1(1)", which every later reader uses. Data layers get batch size 1
// and the net phase becomes TEST.
void blob_rename_to_unique_or_reverse(NetParameter& net_param,
                                      const std::set<std::string>& layer_inplace) {
  std::vector<std::string> blobs_name;
  std::vector<std::pair<std::vector<int>, std::vector<int>>> layer_blob_map;
  std::vector<int> inplace_layer_id;
  int layer_count = 0;
  int blob_id = 0;
  for (int i = 0; i < net_param.layer_size(); ++i) {
    LayerParameter* layer = net_param.mutable_layer(i);
    if (!check_layer_validation(layer->type()))
      QRN_INPUT_FAIL() << "Calibration does not support " << layer->type() << " !";
    if (layer_inplace.count(layer->name())) inplace_layer_id.push_back(i);
    std::vector<int> bottom_ids, top_ids;
    for (const auto& bottom : layer->bottom()) {
      int k = FindFromEnd(blobs_name, bottom);
      if (k < 0) {
        blobs_name.push_back(bottom);
        k = blob_id++;
      }
      bottom_ids.push_back(k);
    }
    for (const auto& top : layer->top()) {
      int k = FindFromEnd(blobs_name, top);
      const bool in_place =
          std::find(layer->bottom().begin(), layer->bottom().end(), top) != layer->bottom().end();
      if (k < 0 || in_place) {
        blobs_name.push_back(top);
        k = blob_id++;
      }
      top_ids.push_back(k);
    }
    layer_blob_map.emplace_back(bottom_ids, top_ids);
    if (layer->has_data_param()) layer->mutable_data_param()->set_batch_size(1);
    ++layer_count;
  }

  // Names are made unique in id order by appending "(i)", the id's index, repeated until no
  // earlier id carries the same name.
  for (size_t i = 1; i < blobs_name.size(); ++i) {
    auto taken = [&] {
      return std::find(blobs_name.begin(), blobs_name.begin() + i, blobs_name[i]) !=
             blobs_name.begin() + i;
    };
    while (taken()) blobs_name[i] += "(" + std::to_string(i) + ")";
  }

  // This runs after the uniqueness step on purpose: each top of a listed layer is renamed to its
  // first bottom's name, so every reader of those tops reads the input blob's name. A listed layer
  // without bottoms keeps its names.
  if (!layer_inplace.empty()) {
    for (int i : inplace_layer_id) {
      const auto& ids = layer_blob_map[i];
      if (ids.first.empty()) continue;
      for (int top : ids.second) blobs_name[top] = blobs_name[ids.first[0]];
    }
  }

  // Bottoms and tops are rewritten from the ids only once all names are settled, because renaming
  // one id must reach every layer that uses it.
  for (int i = 0; i < layer_count; ++i) {
    LayerParameter* layer = net_param.mutable_layer(i);
    layer->clear_bottom();
    layer->clear_top();
    for (int id : layer_blob_map[i].first) layer->add_bottom(blobs_name[id]);
    for (int id : layer_blob_map[i].second) layer->add_top(blobs_name[id]);
  }
  net_param.mutable_state()->set_phase(qrn::TEST);
}

// Split tops take their input's name; the Split layers themselves stay.
void split_layer_inplace(NetParameter& net_param) {
  blob_rename_to_unique_or_reverse(net_param, SplitLayerNames(net_param));
}

// in is rewritten too, then copied to out without its Split layers; as their tops already carry
// the input's name, their consumers stay connected.
void blob_rename_to_unique(NetParameter& out, NetParameter& in) {
  blob_rename_to_unique_or_reverse(in, SplitLayerNames(in));
  out.CopyFrom(in);
  out.clear_layer();
  for (const auto& layer : in.layer())
    if (layer.type() != "Split") out.add_layer()->CopyFrom(layer);
}

void blob_rename_to_unique(NetParameter& out, const std::string& param_file) {
  NetParameter in;
  qrn::ReadNetParamsFromTextFileOrDie(param_file, &in);
  blob_rename_to_unique(out, in);
}

// Output channels ordered by the largest absolute weight each holds, largest first; the stable
// sort keeps equal maxima in index order, so maxima {0.2, 0.5, 0.5} give {1, 2, 0}.
std::vector<int> sort_weight_blob(std::shared_ptr<Blob<float>> weight_blob) {
  const int channels = weight_blob->shape(0);
  const int per = weight_blob->count(1);
  const float* w = weight_blob->cpu_data();
  std::vector<std::pair<int, float>> maxima;
  for (int c = 0; c < channels; ++c) {
    float m = 0.0f;
    for (int k = 0; k < per; ++k) m = std::max(m, std::fabs(w[static_cast<size_t>(c) * per + k]));
    maxima.emplace_back(c, m);
  }
  std::stable_sort(maxima.begin(), maxima.end(),
                   [](const std::pair<int, float>& a, const std::pair<int, float>& b) {
                     return a.second > b.second;
                   });
  std::vector<int> order;
  for (const auto& m : maxima) order.push_back(m.first);
  return order;
}

// Layer i must be a convolution with group below 2. The consumers of layers i, i+1, … in net order
// are checked: each must have exactly one. A group-1 convolution ends the chain as a match; a
// depthwise one (group equal to num_output) or a BatchNorm, Scale, Pooling, Bias or ReLU lets the
// walk go on; anything else, or reaching the net's end, rejects.
bool is_conv_to_conv_pattern(Net<float>& net, int i) {
  CHECK_EQ(TypeOf(net, i), "Convolution");
  if (ConvParam(net, i).group() >= 2) return false;
  const int num_layers = static_cast<int>(net.layers().size());
  for (int k = i; k < num_layers; ++k) {
    std::vector<int> next;
    if (get_next_layers(net, k, next) != 1) return false;
    const int n = next[0];
    const std::string type = TypeOf(net, n);
    if (type == "Convolution") {
      const auto& p = ConvParam(net, n);
      if (p.group() == 1) return true;
      if (p.group() == p.num_output()) continue;
      return false;
    }
    if (type == "BatchNorm" || type == "Scale" || type == "Pooling" || type == "Bias" ||
        type == "ReLU")
      continue;
    return false;
  }
  return false;
}

// Replaces convolution start_conv by ceil(oc/64) convolutions of at most 64 outputs and a Concat
// writing the original top, so oc = 130 gives slices of 64, 64 and 2. Outputs follow cur_cidxs;
// the layers between start_conv and end_conv are copied with their per-channel blobs permuted the
// same way. On return, in_idxes holds that order for the convolution at end_conv, whose inputs now
// arrive permuted.
void replace_conv_to_conv_subnet(Net<float>& net, NetParameter* p_new_proto, int start_conv,
                                 int end_conv, std::vector<int>& in_idxes) {
  auto& start = net.layers()[start_conv];
  const auto& sp = start->layer_param().convolution_param();
  CHECK(sp.has_num_output());
  CHECK(sp.group() == 1);
  const int oc = static_cast<int>(sp.num_output());
  std::vector<int> cur_cidxs = sort_weight_blob(start->blobs()[0]);
  const bool bias = sp.bias_term();
  const Blob<float>& weight = *start->blobs()[0];
  const int ic = weight.shape(1);
  const int kernel_size = weight.count(2);
  // A non-empty in_idxes is the order an earlier split gave this convolution's inputs: one source
  // index, never negative, per input channel.
  if (!in_idxes.empty()) {
    CHECK(static_cast<int>(in_idxes.size()) == ic);
    for (int c = 0; c < ic; ++c) CHECK(in_idxes[c] >= 0) << "in_idxes[ic] >= 0";
  }

  const int slices = (oc + 63) / 64;
  std::vector<std::string> slice_tops;
  for (int m = 0; m < slices; ++m) {
    const int size = std::min(64, oc - 64 * m);
    LayerParameter* layer = p_new_proto->add_layer();
    start->ToProto(layer, false);
    CHECK(layer->has_name());
    layer->set_name(start->layer_param().name() + "-" + std::to_string(m));
    const std::string top = start->layer_param().top(0) + "-" + std::to_string(m);
    layer->clear_top();
    layer->add_top(top);
    slice_tops.push_back(top);
    layer->mutable_convolution_param()->set_num_output(size);
    layer->clear_blobs();
    std::vector<int> wshape = Dims(weight);
    wshape[0] = size;
    // idx unpacks as output j, input c and kernel position k in weight layout order; slice m's
    // output j is original channel cur_cidxs[64m + j], and input c reads source channel
    // in_idxes[c] when an earlier split reordered the inputs.
    FillBlobProto(layer->add_blobs(), wshape, size * ic * kernel_size, [&](int idx) {
      const int j = idx / (ic * kernel_size);
      const int c = (idx / kernel_size) % ic;
      const int k = idx % kernel_size;
      const int o = cur_cidxs[64 * m + j];
      const int c_src = in_idxes.empty() ? c : in_idxes[c];
      return weight.cpu_data()[(static_cast<size_t>(o) * ic + c_src) * kernel_size + k];
    });
    if (bias) {
      const Blob<float>& b = *start->blobs()[1];
      std::vector<int> bshape = Dims(b);
      bshape[0] = size;
      FillBlobProto(layer->add_blobs(), bshape, size,
                    [&](int j) { return b.cpu_data()[cur_cidxs[64 * m + j]]; });
    }
  }

  LayerParameter* concat = p_new_proto->add_layer();
  concat->set_name("conv_group_concat_" + std::to_string(end_conv - 1));
  concat->set_type("Concat");
  for (const auto& top : slice_tops) concat->add_bottom(top);
  concat->add_top(start->layer_param().top(0));

  for (int l = start_conv + 1; l < end_conv; ++l) {
    auto& src = net.layers()[l];
    LayerParameter* layer = p_new_proto->add_layer();
    src->ToProto(layer, false);
    layer->clear_blobs();
    const std::string type = src->type();
    const auto& blobs = src->blobs();
    auto permuted = [&](const Blob<float>& b, int n, BlobProto* out) {
      FillBlobProto(out, {n}, n, [&](int j) { return b.cpu_data()[cur_cidxs[j]]; });
    };
    // BatchNorm's first two blobs are per channel and are permuted; later blobs, such as the
    // single scale factor, are copied as they are.
    if (type == "BatchNorm") {
      for (size_t k = 0; k < blobs.size(); ++k) {
        if (k < 2) {
          CHECK(blobs[k]->shape().size() == 1) << "shape.size() == 1";
          permuted(*blobs[k], oc, layer->add_blobs());
        } else {
          blobs[k]->ToProto(layer->add_blobs());
        }
      }
    } else if (type == "Scale" || type == "Bias") {
      for (const auto& b : blobs) permuted(*b, oc, layer->add_blobs());
    } else if (type == "Convolution") {
      const auto& p = src->layer_param().convolution_param();
      const int groups = static_cast<int>(p.group());
      const int num_output = static_cast<int>(p.num_output());
      const int conv_oc = oc;
      // Only a depthwise convolution over all oc channels may sit in the chain; its weights move
      // whole with their output channel.
      CHECK(groups == num_output && groups == conv_oc) << "groups == num_output && groups == conv_oc";
      const Blob<float>& w = *blobs[0];
      const std::vector<int> weight_shape = w.shape();
      CHECK(weight_shape.size() == 4) << "weight_shape.size() == 4";
      CHECK(weight_shape[1] == 1) << "weight_shape[1] == 1";
      const int per = w.count(1);
      FillBlobProto(layer->add_blobs(), weight_shape, w.count(), [&](int idx) {
        return w.cpu_data()[static_cast<size_t>(cur_cidxs[idx / per]) * per + idx % per];
      });
      if (blobs.size() == 2) permuted(*blobs[1], oc, layer->add_blobs());
    } else if (type == "ReLU" || type == "Pooling") {
      // Channel-wise without parameters: nothing to reorder.
    } else {
      LOG(FATAL) << "layer type " << type << " cannot stand inside a split convolution chain";
    }
  }
  CHECK(static_cast<int>(cur_cidxs.size()) == oc);
  in_idxes = cur_cidxs;
}

// net.ToProto may set model_type, so the caller's value, or its absence, is restored afterwards.
void split_conv(Net<float>& net, NetParameter* p) {
  const int model_type = p->model_type();
  const bool has_model_type = p->has_model_type();
  net.ToProto(p, false);
  if (has_model_type) {
    p->set_model_type(model_type);
  } else {
    p->clear_model_type();
  }
  p->clear_layer();
  p->clear_layers();
  std::vector<int> cidxs;
  const int num_layers = static_cast<int>(net.layers().size());
  int i = 0;
  while (i < num_layers) {
    auto& layer = net.layers()[i];
    if (std::string(layer->type()) != "Convolution") {
      layer->ToProto(p->add_layer(), false);
      ++i;
      continue;
    }
    const auto& cp = layer->layer_param().convolution_param();
    CHECK(cp.has_num_output());
    // Only chains whose first convolution has more than 64 outputs are split. j is the next
    // group-1 convolution in net order, and i jumps to it so that the next turn rewrites its
    // inputs with cidxs.
    if (is_conv_to_conv_pattern(net, i) && cp.num_output() >= 65) {
      int j = i + 1;
      while (j < num_layers &&
             !(TypeOf(net, j) == "Convolution" && ConvParam(net, j).group() == 1))
        ++j;
      CHECK_LT(j, num_layers) << "no group-1 convolution after " << layer->layer_param().name();
      replace_conv_to_conv_subnet(net, p, i, j, cidxs);
      i = j;
      continue;
    }
    LayerParameter* out = p->add_layer();
    layer->ToProto(out, false);
    // The convolution after a split reads channels in cidxs order, so new weight [o][c] takes old
    // [o][cidxs[c]]. Its bias is copied unchanged because its own outputs keep their order.
    if (!cidxs.empty()) {
      const Blob<float>& w = *layer->blobs()[0];
      const int ic = static_cast<int>(cidxs.size());
      CHECK(ic == w.shape(1)) << "ic == weight_blob->shape(1)";
      const int num_output = static_cast<int>(cp.num_output());
      const int kernel_size = w.count(2);
      out->clear_blobs();
      BlobProto* wp = out->add_blobs();
      w.ToProto(wp);
      // w.ToProto has already sized wp's data, so set_data overwrites in place.
      for (int o = 0; o < num_output; ++o)
        for (int c = 0; c < ic; ++c)
          for (int k = 0; k < kernel_size; ++k)
            wp->set_data((o * ic + c) * kernel_size + k,
                         w.cpu_data()[(static_cast<size_t>(o) * ic + cidxs[c]) * kernel_size + k]);
      if (layer->blobs().size() == 2) layer->blobs()[1]->ToProto(out->add_blobs());
      cidxs.clear();
    }
    ++i;
  }
}

// The definition without weights goes to model+postfix and the split net with weights to
// weight+postfix. blob_rename_to_unique also rewrites its input, so split carries the same blob
// names as unique.
void split_conv_into_group(const std::string& model, const std::string& weight,
                           const std::string& postfix) {
  NetParameter param;
  blob_rename_to_unique(param, model);
  Net<float> net(param);
  net.CopyTrainedLayersFrom(weight);
  NetParameter split;
  if (param.has_model_type()) split.set_model_type(param.model_type());
  split_conv(net, &split);
  NetParameter unique;
  blob_rename_to_unique(unique, split);
  for (auto& layer : *unique.mutable_layer()) layer.clear_blobs();
  // A split net that is not written whole must not pass for one.
  if (!qrn::WriteProtoToTextFile(unique, model + postfix))
    throw std::runtime_error("cannot write the split definition " + model + postfix);
  if (!qrn::WriteProtoToBinaryFile(split, weight + postfix))
    throw std::runtime_error("cannot write the split weights " + weight + postfix);
}

// True for a convolution whose single consumer is a Scale or a BatchNorm already in multiplier
// form.
bool is_conv_scale_pattern(Net<float>& net, int i) {
  if (TypeOf(net, i) != "Convolution") return false;
  std::vector<int> next;
  if (get_next_layers(net, i, next) != 1) return false;
  const std::string type = TypeOf(net, next[0]);
  return type == "Scale" ||
         (type == "BatchNorm" && net.layers()[next[0]]->stats_in_multiplier_form() != 0);
}

// For each pattern pair, moves a per-output-channel factor f from the partner to the convolution:
// its weights and bias are multiplied by f and the partner's factor is divided by f (a BatchNorm's
// blob 0 is multiplied too), so for a Scale the product stays the same. The convolution output's
// threshold must already be set.
void adjust_conv_scale_weight(Net<float>& net, const ChannelMaxFn& max_per_channel) {
  const int num_layers = static_cast<int>(net.layers().size());
  for (int i = 0; i < num_layers - 1; ++i) {
    if (!is_conv_scale_pattern(net, i)) continue;
    // The partner is the single consumer the pattern found, wherever it
    // stands; the next layer in order may belong to another branch.
    std::vector<int> next;
    get_next_layers(net, i, next);
    auto& conv = net.layers()[i];
    auto& partner = net.layers()[next[0]];
    const std::string partner_type = partner->type();
    // A Scale keeps its factor in blob 0, a multiplier-form BatchNorm in blob 1.
    const size_t partner_blob = partner_type == "Scale" ? 0 : 1;
    Blob<float>& W = *conv->blobs()[0];
    Blob<float>* B = conv->blobs().size() == 2 ? conv->blobs()[1].get() : nullptr;
    const int oc = W.shape(0);
    const int per = W.count(1);
    // A partner that does not hold one factor per channel cannot take the
    // inverse factors: leave the pair alone.
    if (partner->blobs().size() <= partner_blob || partner->blobs()[partner_blob]->count() != oc)
      continue;

    std::vector<float> a(oc), f(oc);
    float sum = 0.0f;
    int used = 0;
    // a[k] is channel k's largest absolute weight; A averages only the channels above 1e-6.
    for (int k = 0; k < oc; ++k) {
      float m = 0.0f;
      for (int v = 0; v < per; ++v) m = std::max(m, std::fabs(W.cpu_data()[static_cast<size_t>(k) * per + v]));
      a[k] = m;
      if (static_cast<double>(m) > 1e-6) {
        sum += m;
        ++used;
      }
    }
    if (used == 0) continue;  // no channel to measure the others against
    const float A = sum / static_cast<float>(used);
    float M = 0.0f;
    // First guess: f = A/a[k] clamped to [0.3333, 1], so only channels above the average shrink,
    // at most threefold; a zero a[k] gives infinity, clamped to 1. M is the largest channel
    // maximum after that.
    for (int k = 0; k < oc; ++k) {
      f[k] = A / a[k];
      if (static_cast<double>(f[k]) < 0.3333) f[k] = 0.3333f;
      if (f[k] > 1.0f) f[k] = 1.0f;
      M = std::max(M, f[k] * a[k]);
    }
    const float th = static_cast<float>(net.top_vecs()[i][0]->thresHold());
    // With a = {2, 1, 0.5}: A ≈ 1.167, f = {0.583, 1, 1} and M ≈ 1.167. Channel 2 has w ≈ 0.429;
    // if its activation maximum is a tenth of the threshold (r = 0.1), the band below 1/8 gives f
    // = min(2.33, 4) = 2.33, raising its largest weight to M.
    for (int k = 0; k < oc; ++k) {
      if (!(static_cast<double>(a[k]) > 1e-6)) continue;
      const float r = static_cast<float>(max_per_channel(i, k) / th);
      const float w = f[k] * a[k] / M;
      // Channels whose activations are small against the threshold grow by up to 1/w, which brings
      // their weights to M, with a cap per band: 16 for r in (1/64, 1/32), else 8 below 1/16 (r at
      // or under 1/64 included), 4 below 1/8 and 2 below 1/4. An r of 1/4 or more keeps the first
      // guess.
      if (r > 0.015625f && r < 0.03125f) {
        f[k] = static_cast<float>(std::min(1.0 / w, 16.0));
      } else if (r < 0.0625f) {
        f[k] = static_cast<float>(std::min(1.0 / w, 8.0));
      } else if (r < 0.125f) {
        f[k] = static_cast<float>(std::min(1.0 / w, 4.0));
      } else if (r < 0.25f) {
        f[k] = static_cast<float>(std::min(1.0 / w, 2.0));
      }
    }
    float* pw = partner->blobs()[partner_blob]->mutable_cpu_data();
    for (int k = 0; k < oc; ++k) {
      float* wk = W.mutable_cpu_data() + static_cast<size_t>(k) * per;
      for (int v = 0; v < per; ++v) wk[v] *= f[k];
      if (B != nullptr) B->mutable_cpu_data()[k] *= f[k];
      pw[k] /= f[k];
      if (partner_type == "BatchNorm") partner->blobs()[0]->mutable_cpu_data()[k] *= f[k];
    }
  }
}

// Each channel maximum comes from the analysis record with the same layer index; dist.at throws
// for a layer beyond the records.
void adjust_conv_scale_weight(Net<float>& net, const std::shared_ptr<dist_analysis>& analysis) {
  adjust_conv_scale_weight(net, [&analysis](int layer, int channel) {
    const dist_data& d = *analysis->dist.at(layer);
    // A NaN ratio falls into no band: the channel keeps its factor.
    if (channel >= d.channelNum) return std::nan("");
    return d.maxPerChannel[channel];
  });
}

// Strips the last extension of the base name only: "dir/x.tar.gz" gives "dir/x.tar", while "a.b/c"
// and ".hidden" come back unchanged.
std::string rmPostfix(const std::string& fileName) {
  const size_t slash = fileName.find_last_of('/');
  const size_t base = slash == std::string::npos ? 0 : slash + 1;
  const size_t dot = fileName.find_last_of('.');
  if (dot == std::string::npos || dot <= base) return fileName;
  return fileName.substr(0, dot);
}

std::string getBasename(const std::string& fileName) {
  const size_t slash = fileName.find_last_of('/');
  return slash == std::string::npos ? fileName : fileName.substr(slash + 1);
}

// A name without '/' comes back whole, and "/x" gives "".
std::string getDirname(const std::string& fileName) {
  const size_t slash = fileName.find_last_of('/');
  return slash == std::string::npos ? fileName : fileName.substr(0, slash);
}

namespace {

// Layers a fold walks through: each passes every channel on unchanged in
// scale (an average keeps the range of its inputs).
bool IsFoldTransparent(Net<float>& net, int i) {
  static const std::set<std::string> kTransparent = {"ShapeAssign", "ReLU",    "Split",   "Dropout",
                                                     "Flatten",     "Reshape", "Squeeze", "Output"};
  const std::string type = TypeOf(net, i);
  if (kTransparent.count(type) != 0) return true;
  return type == "Pooling" &&
         net.layers()[i]->layer_param().pooling_param().pool() == qrn::PoolingParameter::AVE;
}

}  // namespace

// Layer 0 is skipped. With s the reciprocal of blob 2's first value (0 stays 0), each variance
// becomes 1/sqrt(var·s + eps) and each mean becomes −mean·s. For example, a factor of 2, mean 4,
// var 8 and eps 0 give s = 0.5, a multiplier of 0.5 and an offset of −2.
void convertBatchnormType(Net<float>& net) {
  for (size_t i = 1; i < net.layers().size(); ++i) {
    auto& layer = *net.layers()[i];
    if (std::string(layer.type()) != "BatchNorm" || layer.stats_in_multiplier_form() != 0) continue;
    auto& blobs = layer.blobs();
    CHECK_EQ(blobs.size(), 3u) << "BatchNorm " << layer.layer_param().name() << " needs 3 blobs";
    float s = blobs[2]->cpu_data()[0];
    if (s != 0.0f) s = 1.0f / s;
    const float eps = layer.layer_param().batch_norm_param().eps();
    float* mean = blobs[0]->mutable_cpu_data();
    float* var = blobs[1]->mutable_cpu_data();
    const int n = blobs[0]->count();
    CHECK_EQ(blobs[1]->count(), n);
    for (int k = 0; k < n; ++k) {
      const float v = var[k] * s + eps;
      float root;
      qrn::qrn_powx(1, &v, 0.5f, &root);
      var[k] = 1.0f / root;
      mean[k] = mean[k] * (-s);
    }
    // The blobs now hold multipliers and offsets; the layer reads them so.
    layer.mutable_layer_param()->mutable_batch_norm_param()->set_stats_in_multiplier_form(true);
  }
}

// Walks each Concat's consumers breadth first through transparent layers, stopping at
// convolutions, which join the list after the Concat. The Concat is marked only when at least one
// convolution was found, no other layer type was met and no walked layer lacks consumers. Every
// Concat gets its list, marked or not, so conv_layers holds one entry per Concat in net order.
void setFoldConcatWithConvLayer(Net<float>& net, std::vector<std::vector<int>>& conv_layers) {
  for (int i = 0; i < static_cast<int>(net.layers().size()); ++i) {
    if (TypeOf(net, i) != "Concat") continue;
    std::vector<int> list = {i};
    bool reaches_output = false, blocked = false;
    std::vector<int> queue;
    std::set<int> seen = {i};
    // get_next_layers appends and answers the list's new size.
    auto walk_on = [&](int k) {
      const size_t before = queue.size();
      get_next_layers(net, k, queue);
      if (queue.size() == before) reaches_output = true;
    };
    walk_on(i);
    for (size_t q = 0; q < queue.size() && !blocked; ++q) {
      const int k = queue[q];
      // seen keeps a layer reached by two paths from being walked or listed twice.
      if (!seen.insert(k).second) continue;
      if (TypeOf(net, k) == "Convolution") {
        list.push_back(k);
      } else if (IsFoldTransparent(net, k)) {
        walk_on(k);
      } else {
        LOG(INFO) << TypeOf(net, k) << " is not a transparent layer type!";
        blocked = true;
      }
    }
    if (!reaches_output && !blocked && list.size() > 1)
      net.layers()[i]->mutable_layer_param()->mutable_concat_param()->set_fold_concat_with_conv(true);
    conv_layers.push_back(list);
  }
}

// Needs the thresholds set and setFoldConcatWithConvLayer's lists. Each channel along the concat
// axis gets th_bottom/th_top of the bottom it came from; bottoms of 16 and 32 channels with
// thresholds 2 and 4 under a top of 4 give 16 factors of 0.5, then 32 of 1.
void foldConcatWithConvLayer(Net<float>& net, std::vector<std::vector<int>>& conv_layers) {
  for (const std::vector<int>& list : conv_layers) {
    if (list.empty()) continue;
    const int concat = list[0];
    const qrn::ConcatParameter& cp = net.layers()[concat]->layer_param().concat_param();
    if (!cp.fold_concat_with_conv()) continue;
    const auto& bottoms = net.bottom_vecs()[concat];
    CHECK(!bottoms.empty() && !net.top_vecs()[concat].empty());
    const int axis = cp.has_concat_dim() ? static_cast<int>(cp.concat_dim())
                                         : bottoms[0]->CanonicalAxisIndex(cp.axis());
    const float th_top = static_cast<float>(net.top_vecs()[concat][0]->thresHold());
    std::vector<float> factor;
    for (const Blob<float>* bottom : bottoms) {
      const float th_bottom = static_cast<float>(bottom->thresHold());
      const float scale = th_bottom / th_top;
      LOG(INFO) << " thBottom:" << th_bottom << " thTop:" << th_top << " Scale:" << scale;
      const int channels = bottom->shape(axis);
      LOG(INFO) << "in_chn:" << channels;
      factor.insert(factor.end(), channels, scale);
    }
    // Each listed convolution's weights are scaled along the axis with the concat's axis number,
    // whose size must equal the concat output's there; with axis 1 that is the input channel axis.
    for (size_t j = 1; j < list.size(); ++j) {
      Blob<float>& w = *net.layers()[list[j]]->blobs()[0];
      CHECK_EQ(w.num_axes(), 4);
      CHECK_EQ(w.shape(axis), net.top_vecs()[concat][0]->shape(axis));
      LOG(INFO) << " weight_shape_vec:" << "   " << w.shape_string();
      LOG(INFO) << "Before:" << findMaxabs(w.cpu_data(), w.count());
      const int outer = w.count(0, axis), along = w.shape(axis), inner = w.count(axis + 1);
      float* v = w.mutable_cpu_data();
      for (int o = 0; o < outer; ++o)
        for (int a = 0; a < along; ++a)
          for (int in = 0; in < inner; ++in) v[(o * along + a) * inner + in] *= factor[a];
      LOG(INFO) << "After :" << findMaxabs(w.cpu_data(), w.count());
    }
  }
}
