/*
 * Builds and writes the outputs of quantization: the 8-bit net in binary form and the deploy and
 * test definitions in text form. saveProtos reads an input scale and shape from each data layer's
 * top blob. It derives the int8 test definition with prune_for_int8 and both deploy definitions
 * with prune_for_deploy, which turns data layers into Input layers of those shapes in order.
 * modelOutputFiles fixes the names and their order, and descriptor vectors given to saveProtos
 * follow that same order, with the model at index 0. Each output goes through WriteOutput, which
 * returns "" or one error line.
 */
#include "output_files.hpp"

#include <cstring>

#include <glog/logging.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/reflection.h>
#include <google/protobuf/text_format.h>

#include "graph_transform.hpp"
#include "qrn/error.hpp"
#include "qrn/files.hpp"
#include "qrn/io.hpp"

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;
using qrn::LayerParameter;
using qrn::Net;
using qrn::NetParameter;

namespace {

// Fields prune_for_int8 removes at any depth. They are matched by name only, so a same-named field
// in any nested message is cleared too.
const std::set<std::string> kSensitiveFields = {
    "blobs",          "scale_int8",    "scaleConvertBackToFloat_input",     "scaleConvertBackToFloat_output",
    "th_bottom",      "th_top",        "th_input",                          "th_output",
    "mul_branch",     "rshift_branch", "FollowedByRelu",                    "output_is_float",
    "scaleConvertBackToFloat_input_mul", "scaleConvertBackToFloat_output_mul", "lut_table", "rshift_per_layer",
    "lut_table_rshift", "step_q",      "input_tensor_is_float",             "following_special"};

// Each layer of these types gives saveProtos one scale and shape, and prune_for_deploy turns it
// into an Input layer.
const std::set<std::string> kDataLayerTypes = {"Data", "AnnotatedData", "ImageData", "DummyData"};

// Writes one output through `into` (a file of the run's, or the output
// itself when it is a pipe), or whole at `named` when there is none (-1): ""
// or one line naming the output and the cause.
std::string WriteOutput(const Message& msg, const std::string& named, int into, bool binary) {
  std::string bytes;
  // Binary for the qmodel, text for the definitions. A serialization failure returns before
  // anything is written.
  const bool made = binary ? msg.SerializeToString(&bytes) : google::protobuf::TextFormat::PrintToString(msg, &bytes);
  if (!made) return "cannot write " + named + ": the net does not serialize";
  const auto write = [&](std::ostream& out) { out << bytes; };
  // With no descriptor, WriteFileWhole's own result is the returned line.
  if (into < 0) return qrn::WriteFileWhole(named, write);
  const int err = qrn::WriteThrough(into, write);
  // A nonzero errno-style code becomes the cause through strerror.
  return err == 0 ? "" : "cannot write " + named + ": " + std::strerror(err);
}

}  // namespace

// ListFields returns only fields that are set, so the recursion never creates empty submessages. A
// matched field is cleared whole, without descending into it.
void clear_all_fields(Message& mutable_msg, const std::set<std::string>& clear_fields) {
  const Reflection* r = mutable_msg.GetReflection();
  std::vector<const FieldDescriptor*> fields;
  r->ListFields(mutable_msg, &fields);
  for (const FieldDescriptor* f : fields) {
    if (clear_fields.count(f->name())) {
      r->ClearField(&mutable_msg, f);
    } else if (f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
      if (f->is_repeated()) {
        for (int k = 0; k < r->FieldSize(mutable_msg, f); ++k)
          clear_all_fields(*r->MutableRepeatedMessage(&mutable_msg, f, k), clear_fields);
      } else {
        clear_all_fields(*r->MutableMessage(&mutable_msg, f), clear_fields);
      }
    }
  }
}

// Only the layer list of int8_param is replaced; its other top-level settings stay as they were.
void prune_for_int8(const Net<float>& net, NetParameter& int8_param) {
  NetParameter param;
  net.ToProto(&param, false);
  clear_all_fields(param, kSensitiveFields);
  int8_param.clear_layer();
  split_layer_inplace(param);
  // Split layers are skipped, so the remaining layers keep their order.
  for (const auto& layer : param.layer())
    if (layer.type() != "Split") int8_param.add_layer()->CopyFrom(layer);
}

// The top-level settings are copied and the layers rebuilt. Data layers take shape entries by a
// running counter in the order they appear: with shapes {{1,3,224,224}}, the first data layer
// becomes an Input of 1x3x224x224.
void prune_for_deploy(const NetParameter& net_param, NetParameter& deploy_param,
                      std::vector<std::vector<int>>& shape, bool flags_fuse_preprocess) {
  deploy_param.CopyFrom(net_param);
  deploy_param.clear_layer();
  NetParameter work(net_param);
  size_t counter = 0;
  for (int i = 0; i < work.layer_size(); ++i) {
    LayerParameter layer = work.layer(i);
    bool train_only = false;
    for (const auto& rule : layer.include())
      if (rule.has_phase() && rule.phase() == qrn::TRAIN) train_only = true;
    if (train_only || layer.type() == "Accuracy") continue;
    if (kDataLayerTypes.count(layer.type())) {
      // More data layers than recorded shapes stops the run.
      if (counter >= shape.size())
        QRN_INPUT_FAIL() << "data layer " << layer.name() << " has no recorded input shape (" << shape.size()
                   << " data layers ran in the net)";
      const std::string name = layer.name();
      const std::vector<std::string> tops(layer.top().begin(), layer.top().end());
      // Clear drops bottoms and all parameters; only the name and the tops without "label" or
      // "Label" come back, so tops {"data","label"} become {"data"}.
      layer.Clear();
      layer.set_name(name);
      for (const auto& top : tops)
        if (top.find("label") == std::string::npos && top.find("Label") == std::string::npos) layer.add_top(top);
      layer.set_type("Input");
      qrn::BlobShape* s = layer.mutable_input_param()->add_shape();
      for (int d : shape[counter]) s->add_dim(d);
      if (flags_fuse_preprocess) layer.set_followedbyrelu(true);
      ++counter;
    } else if (layer.type() == "SoftmaxWithLoss") {
      layer.set_type("Softmax");
      const std::vector<std::string> bottoms(layer.bottom().begin(), layer.bottom().end());
      layer.clear_bottom();
      // Only a bottom named exactly "label" is removed.
      for (const auto& b : bottoms)
        if (b != "label") layer.add_bottom(b);
    } else if (layer.type() == "Reshape") {
      // A shape without dimensions has no first dimension to free.
      if (net_param.model_type() != 6 && layer.reshape_param().shape().dim_size() > 0)
        layer.mutable_reshape_param()->mutable_shape()->set_dim(0, 0);
    }
    deploy_param.add_layer()->CopyFrom(layer);
  }
}

// The order is: model, then the int8 and fp32 test definitions (only with flags_save_test_proto),
// then the int8 and fp32 deploy definitions. Callers index into this list.
std::vector<std::string> modelOutputFiles(const std::string& flags_weights, bool flags_save_test_proto) {
  const std::string base = rmPostfix(flags_weights);
  std::vector<std::string> files = {base + ".int8qmodel"};
  if (flags_save_test_proto) {
    files.push_back(base + "_test_int8_unique_top.prototxt");
    files.push_back(base + "_test_fp32_unique_top.prototxt");
  }
  files.push_back(base + "_deploy_int8_unique_top.prototxt");
  files.push_back(base + "_deploy_fp32_unique_top.prototxt");
  return files;
}

bool carriesThresholds(const LayerParameter& layer) { return layer.has_th_top() || layer.has_th_bottom(); }

std::string saveInt8Qmodel(Net<float>& net, std::string flags_weights, int into) {
  NetParameter param;
  net.ToProto(&param, false);
  // The model's name is entry 0 of the list, and it is written in binary.
  return WriteOutput(param, modelOutputFiles(flags_weights, false)[0], into, true);
}

std::string saveProtos(Net<float>& net, const NetParameter& fp32_test_param, std::string flags_weights,
                bool flags_fuse_preprocess, bool flags_save_test_proto, bool flags_winograd,
                const std::vector<int>& into) {
  std::vector<float> scales;
  std::vector<std::vector<int>> shapes;
  for (size_t i = 0; i < net.layers().size(); ++i) {
    // Data layers without tops give no scale or shape, so later shapes shift to earlier Input
    // layers.
    if (!kDataLayerTypes.count(net.layers()[i]->type()) || net.top_vecs()[i].empty()) continue;
    const qrn::Blob<float>* top = net.top_vecs()[i][0];
    const double t = static_cast<float>(top->thresHold());
    // For example, a threshold of 4 gives 128/4 = 32, or 31.875 with flags_fuse_preprocess.
    const float scale = static_cast<float>((flags_fuse_preprocess ? 127.5 : 128.0) / t);
    scales.push_back(scale);
    shapes.push_back(top->shape());
    net.layers()[i]->mutable_layer_param()->mutable_transform_param()->set_int8_scale(scale);
  }
  NetParameter int8_test(fp32_test_param);
  prune_for_int8(net, int8_test);
  NetParameter fp32_deploy, int8_deploy;
  // Both deploy definitions use the same shapes, but only the int8 one gets followedbyrelu.
  prune_for_deploy(fp32_test_param, fp32_deploy, shapes, false);
  prune_for_deploy(int8_test, int8_deploy, shapes, flags_fuse_preprocess);
  // Only the first data layer's scale goes onto the deploy net.
  if (!scales.empty()) int8_deploy.set_int8_scale(scales[0]);
  if (flags_winograd) {
    int8_test.set_use_winograd(true);
    int8_deploy.set_use_winograd(true);
  }
  const std::vector<std::string> files = modelOutputFiles(flags_weights, flags_save_test_proto);
  std::vector<const NetParameter*> nets;
  if (flags_save_test_proto) nets = {&int8_test, &fp32_test_param};
  nets.push_back(&int8_deploy);
  nets.push_back(&fp32_deploy);
  // After the model, in order; the first that cannot be written ends it.
  for (size_t k = 0; k < nets.size(); ++k) {
    // nets[k] pairs with files[k + 1] and into[k + 1], since index 0 is the model's. A non-empty
    // `into` therefore needs an entry for every file.
    const std::string problem = WriteOutput(*nets[k], files[k + 1], into.empty() ? -1 : into[k + 1], false);
    if (!problem.empty()) return problem;
  }
  return "";
}
