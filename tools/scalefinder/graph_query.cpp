/*
 * Answers graph questions about a built net by comparing blob pointers: which layer writes or
 * reads a blob, which layers feed or consume a layer (optionally seeing through Split layers), the
 * first such neighbour or a fatal stop, and a message for weights that fail to fit because of the
 * data file. Each neighbour lookup scans every layer's bottom or top list for each blob, so it
 * costs a full pass over the net.
 */
#include "graph_query.hpp"

#include <string>

#include <glog/logging.h>

#include "qrn/io.hpp"

using qrn::Blob;
using qrn::Net;

namespace {

// Scanning goes on after a hit, so when several layers list the same blob (an in-place layer lists
// its bottom as its top) the last one in net order wins.
int FindLayerBy(const std::vector<std::vector<Blob<float>*>>& vecs, Blob<float>* blob) {
  int found = -1;
  for (size_t i = 0; i < vecs.size(); ++i)
    for (Blob<float>* b : vecs[i])
      if (b == blob) found = static_cast<int>(i);
  return found;
}

// The result is out's whole size, earlier entries included; a bottom with no producer (a net
// input) or a top that nothing reads adds nothing.
int Neighbours(Net<float>& net, int layer, std::vector<int>& out, bool previous) {
  if (layer < 0 || layer >= static_cast<int>(net.layers().size())) return 0;
  const auto& blobs = previous ? net.bottom_vecs()[layer] : net.top_vecs()[layer];
  for (Blob<float>* b : blobs) {
    const int k = previous ? findLayerByTopBlob(net, b) : findLayerByBottomBlob(net, b);
    if (k != -1) out.push_back(k);
  }
  return static_cast<int>(out.size());
}

// Unlike Neighbours this counts only what it appended, since out may already hold entries. A Split
// found here is replaced by its own neighbours, so Conv → Split → Split → ReLU yields the ReLU.
int NeighboursNoSplit(Net<float>& net, int layer, std::vector<int>& out, bool previous) {
  std::vector<int> direct;
  Neighbours(net, layer, direct, previous);
  int count = 0;
  for (int j : direct) {
    if (std::string(net.layers()[j]->type()) != "Split") {
      out.push_back(j);
      ++count;
    } else {
      std::vector<int> beyond;
      count += NeighboursNoSplit(net, j, beyond, previous);
      out.insert(out.end(), beyond.begin(), beyond.end());
    }
  }
  return count;
}

}  // namespace

int findLayerByTopBlob(Net<float>& net, Blob<float>* blob) { return FindLayerBy(net.top_vecs(), blob); }

int findLayerByBottomBlob(Net<float>& net, Blob<float>* blob) {
  return FindLayerBy(net.bottom_vecs(), blob);
}

int get_previous_layers(Net<float>& net, int layer, std::vector<int>& out) {
  return Neighbours(net, layer, out, true);
}

int get_next_layers(Net<float>& net, int layer, std::vector<int>& out) {
  return Neighbours(net, layer, out, false);
}

int get_previous_layers_no_split(Net<float>& net, int layer, std::vector<int>& out) {
  return NeighboursNoSplit(net, layer, out, true);
}

int get_next_layers_no_split(Net<float>& net, int layer, std::vector<int>& out) {
  return NeighboursNoSplit(net, layer, out, false);
}

namespace {

// found starts empty, so the size returned is the neighbour count; entry 0 belongs to the first
// bottom (top) that has a producer (consumer).
int FirstOrDie(Net<float>& net, int layer, const char* rule, bool previous) {
  std::vector<int> found;
  if ((previous ? get_previous_layers(net, layer, found) : get_next_layers(net, layer, found)) == 0)
    LOG(FATAL) << "layer name=" << net.layer_names().at(layer) << " (type " << net.layers()[layer]->type()
               << ") has no " << (previous ? "previous" : "next") << " layer, which " << rule
               << " needs";
  return found[0];
}

}  // namespace

int first_previous_layer_or_die(Net<float>& net, int layer, const char* rule) {
  return FirstOrDie(net, layer, rule, true);
}

int first_next_layer_or_die(Net<float>& net, int layer, const char* rule) {
  return FirstOrDie(net, layer, rule, false);
}

// Only the first weighted InnerProduct or Convolution layer whose weight shape differs decides: if
// it differs anywhere but axis 1, the answer is "" without looking further. For example, weights
// of 64×3×3×3 against a net built for 64×1×3×3 give a message saying the layer takes 1 channels a
// sample where the weights have 3.
std::string dataThatDoesNotFit(const qrn::Net<float>& net, const qrn::NetParameter& weights,
                               const qrn::NetParameter& definition, const std::string& weights_named) {
  const std::vector<qrn::RunFile> data_files = qrn::DataFilesOf(definition);
  // No data file, an empty net or a first layer without tops leaves nothing to blame on the data.
  if (data_files.empty() || net.layers().empty() || net.top_vecs()[0].empty()) return "";
  for (const auto& source : weights.layer()) {
    const auto layer = net.layer_by_name(source.name());
    if (layer == nullptr || layer->blobs().empty() || source.blobs_size() == 0) continue;
    const std::string type = layer->type();
    if (type != "InnerProduct" && type != "Convolution") continue;
    const qrn::Blob<float>& target = *layer->blobs()[0];
    // Only the stored shape is taken, not its values, which is all the comparison needs.
    qrn::Blob<float> given;
    given.Reshape(source.blobs(0).shape());
    if (given.shape() == target.shape()) continue;
    // Only the axis the layer's input sizes differs: the data made it.
    if (given.num_axes() != target.num_axes() || given.num_axes() < 2 || given.shape(0) != target.shape(0)) return "";
    for (int a = 2; a < given.num_axes(); ++a)
      if (given.shape(a) != target.shape(a)) return "";
    return data_files[0].named + " gives samples of " + net.top_vecs()[0][0]->shape_string() + ", so layer '" +
           source.name() + "' takes " + std::to_string(target.shape(1)) + (type == "Convolution" ? " channels" : " inputs") +
           " a sample where " + weights_named + " has weights for " + std::to_string(given.shape(1));
  }
  return "";
}
