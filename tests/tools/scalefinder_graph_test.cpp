// scalefinder's graph queries, layer-type sets and graph transforms.
#include <gflags/gflags.h>
#include <glog/logging.h>

#include <cmath>
#include <mutex>

#include "commands.hpp"
#include "graph_query.hpp"
#include "graph_transform.hpp"
#include "layer_types.hpp"
#include "scalefinder_flags.hpp"
#include "test_util.hpp"

using qrn::Net;
using qrn::NetParameter;
using tools_test::ExpectNear;
using tools_test::MakeNet;
using tools_test::ParseNet;
using tools_test::TempDir;
using tools_test::Values;

namespace {

// Maps layer indices to layer names, keeping the order of ids; the names are what the tests
// compare.
std::vector<std::string> Types(Net<float>& net, const std::vector<int>& ids) {
  std::vector<std::string> t;
  for (int i : ids) t.push_back(net.layer_names()[i]);
  return t;
}

// Returns the position of name in layer_names, or the layer count if the name is absent.
int Index(Net<float>& net, const std::string& name) {
  const auto& names = net.layer_names();
  return static_cast<int>(std::find(names.begin(), names.end(), name) - names.begin());
}

// Blob identity, not blob names, links the layers: the inserted Split layer and the in-place ReLU
// both test that.
TEST(GraphQueries, NeighboursByBlobIdentity) {
  // data (net input) -> conv -> [Split] -> a, b, c; a is followed in place by r.
  auto net = MakeNet(
      "input: 'data' input_shape { dim: 1 dim: 2 dim: 3 dim: 3 } "
      "layer { name: 'conv' type: 'Convolution' bottom: 'data' top: 'conv' convolution_param { num_output: 2 kernel_size: 1 } } "
      "layer { name: 'a' type: 'Pooling' bottom: 'conv' top: 'a' pooling_param { kernel_size: 1 } } "
      "layer { name: 'r' type: 'ReLU' bottom: 'a' top: 'a' } "
      "layer { name: 'b' type: 'ReLU' bottom: 'conv' top: 'b' } "
      "layer { name: 'c' type: 'Concat' bottom: 'conv' bottom: 'a' top: 'c' }");
  const int conv = Index(*net, "conv"), a = Index(*net, "a"), r = Index(*net, "r"), c = Index(*net, "c");
  const int layers = static_cast<int>(net->layers().size());

  // out is pre-filled with 42 to show that the queries append and never clear. The net input has
  // no producing layer, so conv's count is 1 but nothing is appended. Indices -1 and layers are
  // out of range, so they return 0 and leave out unchanged.
  std::vector<int> out = {42};
  EXPECT_EQ(get_previous_layers(*net, conv, out), 1);  // the net input has no producer
  EXPECT_EQ(out, std::vector<int>{42});
  EXPECT_EQ(get_previous_layers(*net, -1, out), 0);
  EXPECT_EQ(get_next_layers(*net, layers, out), 0);
  EXPECT_EQ(out, std::vector<int>{42});

  out.clear();
  // conv's output fans out, so the Net inserts a Split layer. The plain query stops at the Split;
  // the no_split variant looks through it to the three readers, in layer order.
  EXPECT_EQ(get_next_layers(*net, conv, out), 1);
  EXPECT_EQ(std::string(net->layers()[out[0]]->type()), "Split");
  out.clear();
  EXPECT_EQ(get_next_layers_no_split(*net, conv, out), 3);
  EXPECT_EQ(Types(*net, out), (std::vector<std::string>{"a", "b", "c"}));

  // The in-place ReLU rewrites a's blob: it is the last writer and a reader.
  EXPECT_EQ(findLayerByTopBlob(*net, net->top_vecs()[a][0]), r);
  // Both r and c read the blob, and c, the later of the two, is returned.
  EXPECT_EQ(findLayerByBottomBlob(*net, net->top_vecs()[a][0]), c);
  out.clear();
  // c's inputs resolve through the Split to conv, and to r, because r last wrote a's blob in
  // place.
  get_previous_layers_no_split(*net, c, out);
  EXPECT_EQ(Types(*net, out), (std::vector<std::string>{"conv", "r"}));
}

TEST(LayerTypeSets, MembershipIsExact) {
  // The indices reported by member_of are positions in this vector; for example, ReLU is in
  // layer_equal_pre_types2 (1) and layer_pad_impact (5).
  const std::vector<const std::set<std::string>*> sets = {
      &layer_equal_pre_types1, &layer_equal_pre_types2, &layer_equal_pre_types3, &layer_equal_pre_types4,
      &layer_not_need_cal_th, &layer_pad_impact, &layer_not_compute};
  auto member_of = [&](const std::string& type) {
    std::vector<int> in;
    for (size_t i = 0; i < sets.size(); ++i)
      if (layer_type_in(*sets[i], type)) in.push_back(static_cast<int>(i));
    return in;
  };
  // Matching is exact and case-sensitive, so the lowercase name belongs to no set.
  EXPECT_EQ(member_of("relu"), std::vector<int>{});
  EXPECT_EQ(member_of("ReLU"), (std::vector<int>{1, 5}));
  EXPECT_EQ(member_of("Split"), (std::vector<int>{0, 5, 6}));
  EXPECT_EQ(member_of("Output"), (std::vector<int>{0, 4, 6}));
  EXPECT_EQ(member_of("Crop"), (std::vector<int>{3, 5}));
}

TEST(GraphTransforms, LayerTypeValidation) {
  EXPECT_TRUE(check_layer_validation("InnerProduct"));
  EXPECT_TRUE(check_layer_validation("Yolov3DetectionOutput"));
  // The lowercase spelling is rejected, so type names must match their case exactly.
  EXPECT_FALSE(check_layer_validation("innerproduct"));
  EXPECT_FALSE(check_layer_validation("Input"));
}

TEST(GraphTransforms, UniqueNamesForInPlaceChains) {
  // The chain x -> r1 -> r2 writes the same blob name three times in place. The Data layer is
  // limited to TRAIN, which checks the phase reset below.
  NetParameter param = ParseNet(
      "layer { name: 'd' type: 'Data' top: 'x' top: 'label' data_param { batch_size: 32 } include { phase: TRAIN } } "
      "layer { name: 'r1' type: 'ReLU' bottom: 'x' top: 'x' } "
      "layer { name: 'r2' type: 'Dropout' bottom: 'x' top: 'x' } "
      "layer { name: 'use' type: 'Pooling' bottom: 'x' top: 'p' }");
  NetParameter out;
  // Each in-place top is renamed to the name plus its blob id in parentheses, and the next reader
  // follows the new name, so every top becomes unique.
  blob_rename_to_unique(out, param);
  ASSERT_EQ(out.layer_size(), 4);
  // Blob ids: x 0, label 1, x 2, x 3, p 4.
  EXPECT_EQ(out.layer(1).bottom(0), "x");
  EXPECT_EQ(out.layer(1).top(0), "x(2)");
  EXPECT_EQ(out.layer(2).bottom(0), "x(2)");
  EXPECT_EQ(out.layer(2).top(0), "x(3)");
  EXPECT_EQ(out.layer(3).bottom(0), "x(3)");
  // The rewrite also forces a batch size of 1 and the TEST phase onto the net.
  EXPECT_EQ(out.layer(0).data_param().batch_size(), 1u);
  EXPECT_EQ(out.state().phase(), qrn::TEST);
}

TEST(GraphTransforms, SplitLayersDisappearAndTheirReadersReadTheInput) {
  // A net's own definition (with its Split layers) renamed back.
  auto net = MakeNet(
      "input: 'data' input_shape { dim: 1 dim: 2 } "
      "layer { name: 'fc' type: 'InnerProduct' bottom: 'data' top: 'fc' inner_product_param { num_output: 2 } } "
      "layer { name: 'a' type: 'ReLU' bottom: 'fc' top: 'a' } "
      "layer { name: 'b' type: 'ReLU' bottom: 'fc' top: 'b' }");
  NetParameter with_splits, out;
  // ToProto writes out the Split layer the Net inserted for fc's two readers, which makes 4
  // layers.
  net->ToProto(&with_splits);
  ASSERT_EQ(with_splits.layer_size(), 4);
  blob_rename_to_unique(out, with_splits);
  ASSERT_EQ(out.layer_size(), 3);
  EXPECT_EQ(out.layer(1).bottom(0), "fc");
  EXPECT_EQ(out.layer(2).bottom(0), "fc");
  // Building again re-inserts the Split, so the count returns to 4 while the definition holds 3.
  Net<float> rebuilt(out);  // and it builds again
  EXPECT_EQ(rebuilt.layers().size(), 4u);
}

TEST(GraphTransforms, UnsupportedTypeEndsTheRead) {
  // Input is not a layer type the calibration accepts, so the rewrite stops with an input error
  // and this message.
  NetParameter param = ParseNet("layer { name: 'in' type: 'Input' top: 'x' }");
  NetParameter out;
  EXPECT_INPUT_ERROR(blob_rename_to_unique(out, param), "Calibration does not support Input !");
}

TEST(GraphTransforms, WeightChannelOrderIsStableOnTies) {
  // Each of the 5 rows of 2 values is one channel. Their largest magnitudes are 0.5, 0, 2, 0.5 and
  // 0.5. Sorting them from largest to smallest gives 2 first and then the three 0.5 rows in index
  // order (0, 3, 4), which a sum of magnitudes would reorder to 4, 3, 0. Channel 1 comes last.
  auto blob = std::make_shared<qrn::Blob<float>>(std::vector<int>{5, 2});
  const float w[10] = {0.5f, -0.1f, 0.0f, 0.0f, -2.0f, 1.0f, 0.2f, -0.5f, 0.5f, 0.3f};
  std::copy(w, w + 10, blob->mutable_cpu_data());
  EXPECT_EQ(sort_weight_blob(blob), (std::vector<int>{2, 0, 3, 4, 1}));
}

TEST(GraphTransforms, PathHelpers) {
  struct Case {
    const char* in;
    const char* no_postfix;
    const char* base;
    const char* dir;
  };
  // rmPostfix drops only the last extension, and only from the final path component, while a
  // leading dot does not start one. With no slash, both getBasename and getDirname return the
  // input unchanged.
  for (const Case& c : {Case{"dir/net.weights_optimized", "dir/net", "net.weights_optimized", "dir"},
                        Case{"net.a.b", "net.a", "net.a.b", "net.a.b"},
                        Case{"a.b/c", "a.b/c", "c", "a.b"},  // a dot in a directory name stays
                        Case{"./net", "./net", "net", "."},
                        Case{"dir/.hidden", "dir/.hidden", ".hidden", "dir"},
                        Case{"plain", "plain", "plain", "plain"}}) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(rmPostfix(c.in), c.no_postfix);
    EXPECT_EQ(getBasename(c.in), c.base);
    EXPECT_EQ(getDirname(c.in), c.dir);
  }
  // posix_basename ignores a trailing slash, and combined with rmPostfix it yields the bare net
  // name.
  EXPECT_EQ(posix_basename(rmPostfix("dir/net.weights_optimized")), "net");
  EXPECT_EQ(posix_basename("a/b/"), "b");
}

// --- the convolution-group split -------------------------------------------

const char* kWeights = "weight_filler { type: 'gaussian' std: 0.3 } bias_filler { type: 'gaussian' std: 0.3 }";

// Builds one Convolution layer's text, with the top named after the layer. Padding kernel / 2
// keeps a 5x5 map at 5x5 for odd kernels. Gaussian fillers give nonzero weights and biases.
std::string Conv(const std::string& name, const std::string& bottom, int out, int group = 1,
                 int kernel = 1) {
  return "layer { name: '" + name + "' type: 'Convolution' bottom: '" + bottom + "' top: '" + name +
         "' convolution_param { num_output: " + std::to_string(out) + " group: " + std::to_string(group) +
         " kernel_size: " + std::to_string(kernel) + " pad: " + std::to_string(kernel / 2) + " " + kWeights + " } } ";
}

// Builds a generic layer whose single top takes the layer's name; extra holds the layer's
// parameter block.
std::string Layer(const std::string& type, const std::string& name, const std::string& bottom,
                  const std::string& extra = "") {
  return "layer { name: '" + name + "' type: '" + type + "' bottom: '" + bottom + "' top: '" + name + "' " +
         extra + " } ";
}

// DummyData fills a 2x3x5x5 input from a gaussian, and each Forward call refills it.
const std::string kInput =
    "name: 'g' layer { name: 'data' type: 'DummyData' top: 'data' dummy_data_param { "
    "shape { dim: 2 dim: 3 dim: 5 dim: 5 } data_filler { type: 'gaussian' } } } ";

// Writes the net's definition and random weights (BatchNorm statistics made
// non-trivial), splits it, and checks the rewritten net computes the same.
NetParameter SplitAndCompare(const std::string& layers, const std::string& output) {
  // The definition written to disk is parsed from text and holds no blobs, while the weights come
  // from the live net's ToProto. BatchNorm blob 2, the factor, is set to 1. The expected output is
  // taken before the split, so the split net must reproduce it within 1e-4.
  TempDir dir;
  const std::string text = kInput + layers;
  auto net = MakeNet(text);
  for (const auto& layer : net->layers()) {
    if (std::string(layer->type()) != "BatchNorm") continue;
    auto& b = layer->blobs();
    tools_test::FillRandom(b[0].get(), 5);
    tools_test::FillRandom(b[1].get(), 6, 0.5f, 2.0f);
    b[2]->mutable_cpu_data()[0] = 1.0f;
  }
  NetParameter weights, definition = ParseNet(text);
  net->ToProto(&weights);
  EXPECT_TRUE(qrn::WriteProtoToTextFile(definition, dir / "m.prototxt"));
  EXPECT_TRUE(qrn::WriteProtoToBinaryFile(weights, dir / "w.bin"));
  net->Forward();
  const auto expected = Values(*net->blob_by_name(output));

  // The rewrite writes its outputs next to the inputs, adding the postfix to each path:
  // m.prototxt_x and w.bin_x.
  split_conv_into_group(dir / "m.prototxt", dir / "w.bin", "_x");
  NetParameter rewritten;
  EXPECT_TRUE(qrn::ReadProtoFromTextFile(dir / "m.prototxt_x", &rewritten));
  // The rewritten definition must stay free of weight blobs, which load only from w.bin_x.
  for (const auto& l : rewritten.layer()) EXPECT_EQ(l.blobs_size(), 0) << l.name();
  Net<float> split(rewritten);
  split.CopyTrainedLayersFrom(dir / "w.bin_x");
  split.Forward();
  ExpectNear(expected, Values(*split.blob_by_name(output)), 1e-4f);
  return rewritten;
}

std::vector<std::string> LayerNames(const NetParameter& p) {
  std::vector<std::string> n;
  for (const auto& l : p.layer()) n.push_back(l.name());
  return n;
}

TEST(ConvGroupSplit, WideConvolutionBeforeBatchNormScaleReluConvolution) {
  // The 128-output convolution is split into two halves, c1-0 and c1-1, joined by a Concat with
  // two bottoms. Everything after the split keeps its name.
  const auto p = SplitAndCompare(Conv("c1", "data", 128, 1, 3) + Layer("BatchNorm", "bn", "c1") +
                                     Layer("Scale", "sc", "bn", "scale_param { bias_term: true filler { type: 'uniform' } bias_filler { type: 'gaussian' } }") +
                                     Layer("ReLU", "relu", "sc") + Conv("c2", "relu", 4, 1, 3),
                                 "c2");
  EXPECT_EQ(LayerNames(p), (std::vector<std::string>{"data", "c1-0", "c1-1", "conv_group_concat_4", "bn", "sc",
                                                     "relu", "c2"}));
  EXPECT_EQ(p.layer(1).convolution_param().num_output(), 64u);
  EXPECT_EQ(p.layer(3).bottom_size(), 2);
}

TEST(ConvGroupSplit, ChainThroughDepthwiseConvolutionAndPooling) {
  // The chain passes through ReLU, a depthwise convolution, MAX pooling and Bias before c2. Only
  // the outputs are compared here.
  SplitAndCompare(Conv("c1", "data", 96) + Layer("ReLU", "r", "c1") + Conv("dw", "r", 96, 96, 3) +
                      Layer("Pooling", "pool", "dw", "pooling_param { pool: MAX kernel_size: 2 stride: 1 }") +
                      Layer("Bias", "bias", "pool", "bias_param { filler { type: 'gaussian' } }") + Conv("c2", "bias", 5),
                  "c2");
}

TEST(ConvGroupSplit, EndConvolutionThatStartsTheNextChainIsSplitInItsTurn) {
  // c2 both ends c1's chain and starts its own, and both c1 and c2 get split.
  const auto p = SplitAndCompare(
      Conv("c1", "data", 80) + Layer("ReLU", "r1", "c1") + Conv("c2", "r1", 70) + Layer("ReLU", "r2", "c2") +
          Conv("c3", "r2", 3),
      "c3");
  EXPECT_EQ(LayerNames(p), (std::vector<std::string>{"data", "c1-0", "c1-1", "conv_group_concat_2", "r1", "c2-0",
                                                     "c2-1", "conv_group_concat_4", "r2", "c3"}));
}

TEST(ConvGroupSplit, OnlyWideConvolutionsFeedingAConvolutionAreSplit) {
  // 65 outputs are split into 64 and 1, with the second half holding one output.
  const auto sixty_five = SplitAndCompare(Conv("c1", "data", 65) + Conv("c2", "c1", 2), "c2");
  EXPECT_EQ(LayerNames(sixty_five), (std::vector<std::string>{"data", "c1-0", "c1-1", "conv_group_concat_1", "c2"}));
  EXPECT_EQ(sixty_five.layer(2).convolution_param().num_output(), 1u);

  // At 64 outputs c1 is left whole.
  const auto sixty_four = SplitAndCompare(Conv("c1", "data", 64) + Conv("c2", "c1", 2), "c2");
  EXPECT_EQ(LayerNames(sixty_four), (std::vector<std::string>{"data", "c1", "c2"}));
  // A fan-out ends the pattern.
  const auto fan_out = SplitAndCompare(
      Conv("c1", "data", 70) + Conv("c2", "c1", 2) + Layer("Pooling", "p", "c1", "pooling_param { kernel_size: 1 }"),
      "c2");
  EXPECT_EQ(LayerNames(fan_out), (std::vector<std::string>{"data", "c1", "c2", "p"}));
}

// --- the accuracy adjustment --------------------------------------------------

TEST(AccuracyAdjustment, ScalesQuietChannelsAndKeepsTheOutput) {
  // The same weights are checked against both kinds of partner. The Scale partner gets a bias and
  // a positive factor; the BatchNorm partner is in multiplier form, with blob 0 holding offsets
  // and blob 1 multipliers.
  for (const char* partner : {"Scale", "BatchNorm"}) {
    SCOPED_TRACE(partner);
    const bool bn = std::string(partner) == "BatchNorm";
    auto net = MakeNet(kInput + Conv("conv", "data", 3) +
                       Layer(partner, "p", "conv",
                             bn ? "batch_norm_param { stats_in_multiplier_form: true }"
                                : "scale_param { bias_term: true filler { type: 'uniform' min: 0.5 max: 1 } }"));
    auto& w = *net->layer_by_name("conv")->blobs()[0];
    // With one 1x1 kernel over 3 input channels, each output channel owns 3 weights: channel 0's
    // maximum is 1.0, channel 1's is 0.5, and channel 2's is all zeros.
    const float kw[9] = {1.0f, -0.2f, 0.1f, 0.5f, 0.25f, -0.1f, 0.0f, 0.0f, 0.0f};
    std::copy(kw, kw + 9, w.mutable_cpu_data());
    if (bn) {
      auto& b = net->layer_by_name("p")->blobs();
      const float off[3] = {0.1f, -0.3f, 0.2f}, mul[3] = {1.5f, 0.7f, 2.0f};
      std::copy(off, off + 3, b[0]->mutable_cpu_data());
      std::copy(mul, mul + 3, b[1]->mutable_cpu_data());
    }
    net->Forward();
    const auto before = Values(*net->blob_by_name("p"));
    const auto bias_before = Values(*net->layer_by_name("conv")->blobs()[1]);
    const int conv = Index(*net, "conv");
    net->top_vecs()[conv][0]->setThresHold(1.0);
    // Channel maxima 1.0 and 0.5: average 0.75, factors 0.75 and 1 before the
    // bands; ratio 0.1 puts channel 1 in the 4x band: 1 / (0.5 / 0.75).
    const double ratio[3] = {0.02, 0.1, 0.01};
    // The callback receives the layer index and an output channel and returns that channel's
    // ratio.
    adjust_conv_scale_weight(*net, [&](int layer, int k) {
      EXPECT_EQ(layer, conv);
      return ratio[k];
    });
    const auto after_w = Values(w);
    EXPECT_FLOAT_EQ(after_w[0], 1.0f);
    // Channel 1 is multiplied by 1.5, its bias with it, and the partner must divide that back out.
    EXPECT_FLOAT_EQ(after_w[3], 0.5f * 1.5f);
    EXPECT_FLOAT_EQ(after_w[6], 0.0f);  // an all-zero channel stays
    EXPECT_FLOAT_EQ(Values(*net->layer_by_name("conv")->blobs()[1])[1], bias_before[1] * 1.5f);
    // Starting at layer 1 skips the DummyData layer, which would otherwise draw a new random
    // input.
    net->ForwardFrom(1);  // same input as before
    ExpectNear(before, Values(*net->blob_by_name("p")), 1e-5f);
  }
}

// The partner is the convolution's single consumer wherever it stands in the
// net, not the layer that follows the convolution: here another branch's
// Scale and convolution come between, and their outputs must not change.
TEST(AccuracyAdjustment, PartnerIsTheConsumerNotTheNextLayer) {
  const std::string scale = "scale_param { bias_term: true filler { type: 'uniform' min: 0.5 max: 1 } }";
  // In layer order, conv2's Scale "other" sits between conv and its own Scale "p".
  auto net = MakeNet(kInput + Conv("conv2", "data", 3) + Conv("conv", "data", 3) +
                     Layer("Scale", "other", "conv2", scale) + Layer("Scale", "p", "conv", scale));
  net->Forward();
  const auto p_before = Values(*net->blob_by_name("p"));
  const auto other_before = Values(*net->blob_by_name("other"));
  const auto w_before = Values(*net->layer_by_name("conv")->blobs()[0]);
  // Both convolutions get a threshold, so both take part in the adjustment.
  for (const char* c : {"conv", "conv2"}) net->top_vecs()[Index(*net, c)][0]->setThresHold(1.0);
  adjust_conv_scale_weight(*net, [](int, int) { return 0.1; });  // the 4x band
  EXPECT_NE(Values(*net->layer_by_name("conv")->blobs()[0]), w_before) << "the adjustment acted";
  net->ForwardFrom(1);  // same input as before
  ExpectNear(p_before, Values(*net->blob_by_name("p")), 1e-5f);
  // Both outputs are unchanged: each convolution's compensation went to its own consumer.
  ExpectNear(other_before, Values(*net->blob_by_name("other")), 1e-5f);
}

// --- the rewriter's command line ----------------------------------------------

TEST(RefinerCommand, OptionsAndQuoting) {
  // FlagSaver restores every flag on scope exit, so the changes below don't leak into other tests.
  // With per_channel set, the graph transform is forced on.
  gflags::FlagSaver saver;
  FLAGS_per_channel = true;
  force_graph_transform_option();
  EXPECT_TRUE(FLAGS_graph_transform);
  // --name is the weights basename without its extension. per_channel adds --merge_conv_scale.
  EXPECT_EQ(net_refiner_command("dir/m.prototxt", "dir/net.weights", "_"),
            "python3 -m Net_Refiner --name=net --proto_fp32=dir/m.prototxt --model_fp32=dir/net.weights "
            "--postfix=_ --fp32_diff=0.001 --merge_conv_scale");
  FLAGS_per_channel = false;
  FLAGS_accuracy_opt = true;
  FLAGS_fuse_preprocess = true;
  FLAGS_notmerge_conv_layer = "conv1,conv2";
  // accuracy_opt adds --merge_depwise_scale, fuse_preprocess adds --fuse_preprocess, and a
  // non-empty notmerge_conv_layer list is passed on as it stands.
  EXPECT_EQ(net_refiner_command("m", "w", "_"),
            "python3 -m Net_Refiner --name=w --proto_fp32=m --model_fp32=w --postfix=_ "
            "--notmerge_conv_layer=conv1,conv2 --fp32_diff=0.001 --merge_depwise_scale --fuse_preprocess");
  // Paths reach the shell as single words, whatever they hold.
  FLAGS_accuracy_opt = FLAGS_fuse_preprocess = false;
  FLAGS_notmerge_conv_layer = "";
  // Any word that holds shell characters is wrapped in single quotes, and a quote inside it
  // becomes '\''. Plain words such as --postfix=_ stay bare.
  EXPECT_EQ(net_refiner_command("my dir/m;rm x", "it's/$(w).bin", "_"),
            "python3 -m Net_Refiner '--name=$(w)' '--proto_fp32=my dir/m;rm x' '--model_fp32=it'\\''s/$(w).bin' "
            "--postfix=_ --fp32_diff=0.001");
  // Names that begin with '-' stay the values of their options: each value
  // is joined to its option in one word.
  const std::vector<std::string> words = net_refiner_args("-m.prototxt", "./-net.weights", "-x");
  // The argument form returns the words without quoting. Because each value is joined to its
  // option, a leading '-' can't be read as a new option.
  EXPECT_EQ(words, (std::vector<std::string>{"python3", "-m", "Net_Refiner", "--name=-net", "--proto_fp32=-m.prototxt",
                                             "--model_fp32=./-net.weights", "--postfix=-x", "--fp32_diff=0.001"}));
}

TEST(RefinerCommand, OtherOptionsDoNotForceTheRewrite) {
  // conv_group and winograd leave graph_transform off; only the options tested above force it.
  gflags::FlagSaver saver;
  FLAGS_conv_group = true;
  FLAGS_winograd = true;
  force_graph_transform_option();
  EXPECT_FALSE(FLAGS_graph_transform);
}

// ---- The rewrites no command runs ----

// Collects the INFO lines logged while it lives.
class LogLines : public google::LogSink {
 public:
  // Lowers the minimum log level so INFO lines reach the sink, and restores the old level on
  // destruction. Lines are collected only between construction and destruction.
  LogLines() : old_level_(FLAGS_minloglevel) {
    FLAGS_minloglevel = 0;
    google::AddLogSink(this);
  }
  ~LogLines() override {
    google::RemoveLogSink(this);
    FLAGS_minloglevel = old_level_;
  }
  void send(google::LogSeverity, const char*, const char*, int, const struct ::tm*, const char* message,
            size_t length) override {
    // Only the message text is kept, without the severity, file and time prefix.
    lines.emplace_back(message, length);
  }
  std::vector<std::string> lines;

 private:
  int old_level_;
};

TEST(UnusedRewrites, BatchnormStatisticsBecomeMultipliersAndTheOutputStays) {
  // bn0 (index 0) is never converted; bn1 (factor 4) and bn3 (factor 0, read
  // as 0) are; bn2 is in multiplier form already.
  auto net = MakeNet(
      "input: 'x' input_shape { dim: 1 dim: 2 dim: 2 dim: 2 } "
      "layer { name: 'bn0' type: 'BatchNorm' bottom: 'x' top: 'a' batch_norm_param { eps: 0.5 } } "
      "layer { name: 'bn1' type: 'BatchNorm' bottom: 'a' top: 'b' batch_norm_param { eps: 0.25 } } "
      "layer { name: 'bn2' type: 'BatchNorm' bottom: 'b' top: 'c' batch_norm_param { stats_in_multiplier_form: true } } "
      "layer { name: 'bn3' type: 'BatchNorm' bottom: 'c' top: 'd' batch_norm_param { eps: 0.125 } }");
  const float stats[4][5] = {{1.0f, -2.0f, 3.0f, 5.0f, 2.0f},
                             {4.0f, -8.0f, 12.0f, 20.0f, 4.0f},
                             {0.5f, 1.5f, 2.0f, 0.25f, 0.0f},
                             {6.0f, 7.0f, 2.0f, 3.0f, 0.0f}};
  // Each row of stats holds the two means, the two variances and the factor, for the layers in
  // order.
  for (int i = 0; i < 4; ++i) {
    auto& b = net->layers()[i]->blobs();
    for (int c = 0; c < 2; ++c) {
      b[0]->mutable_cpu_data()[c] = stats[i][c];
      b[1]->mutable_cpu_data()[c] = stats[i][2 + c];
    }
    b[2]->mutable_cpu_data()[0] = stats[i][4];
  }
  tools_test::FillRandom(net->input_blobs()[0], 3, -4.0f, 4.0f);
  // The output is recorded before the conversion, so the converted net must match it.
  const std::vector<float> before = Values(*net->Forward()[0]);

  convertBatchnormType(*net);
  auto blob = [&](int layer, int k) { return Values(*net->layers()[layer]->blobs()[k]); };
  EXPECT_EQ(blob(0, 0), (std::vector<float>{1.0f, -2.0f}));
  EXPECT_EQ(blob(2, 1), (std::vector<float>{2.0f, 0.25f}));
  // bn1: s = 1/4; offsets -mean * s, multipliers 1 / sqrt(var * s + eps).
  EXPECT_EQ(blob(1, 0), (std::vector<float>{-1.0f, 2.0f}));
  ExpectNear({1.0f / std::sqrt(3.25f), 1.0f / std::sqrt(5.25f)}, blob(1, 1), 1e-6f);
  // bn3: a factor of 0 gives s = 0: offsets -0, multipliers 1 / sqrt(eps).
  EXPECT_EQ(blob(3, 0), (std::vector<float>{-0.0f, -0.0f}));
  ExpectNear({1.0f / std::sqrt(0.125f), 1.0f / std::sqrt(0.125f)}, blob(3, 1), 1e-6f);
  EXPECT_EQ(net->layers()[0]->stats_in_multiplier_form(), 0);
  for (int i : {1, 2, 3}) EXPECT_EQ(net->layers()[i]->stats_in_multiplier_form(), 1) << i;
  // The outputs match within 1e-5, so the forward pass reads the multiplier form correctly.
  ExpectNear(before, Values(*net->Forward()[0]), 1e-5f);
  // Converted once: a second call changes nothing.
  const std::vector<float> once = blob(1, 1);
  convertBatchnormType(*net);
  EXPECT_EQ(blob(1, 1), once);
}

// Two inputs concatenated along c, then `between` (layer text using 'cat' as
// bottom and 'mid' as top, or empty), then the consumers in `after`.
std::unique_ptr<Net<float>> ConcatNet(const std::string& between, const std::string& after) {
  // a has 2 channels and b has 1, so cat has 3 channels: 0 and 1 from a, 2 from b.
  return MakeNet(
      "input: 'a' input_shape { dim: 1 dim: 2 dim: 3 dim: 3 } "
      "input: 'b' input_shape { dim: 1 dim: 1 dim: 3 dim: 3 } "
      "layer { name: 'cat' type: 'Concat' bottom: 'a' bottom: 'b' top: 'cat' } " +
      between + after);
}

TEST(UnusedRewrites, ConcatFoldWalksTransparentLayersToConvolutions) {
  const std::string conv1 =
      "layer { name: 'k1' type: 'Convolution' bottom: 'mid' top: 'k1' convolution_param { num_output: 2 kernel_size: 1 } } ";
  const std::string conv2 =
      "layer { name: 'k2' type: 'Convolution' bottom: 'mid' top: 'k2' convolution_param { num_output: 4 kernel_size: 3 } } ";
  const std::string relu = "layer { name: 'r' type: 'ReLU' bottom: 'cat' top: 'mid' } ";
  struct Case {
    const char* what;
    std::string between, after;
    std::vector<std::string> convs;  // the list after the Concat
    bool fold;
    const char* logged;  // an INFO line, or nullptr
  };
  // Each case gives the layers between cat and mid and the consumers of mid. It lists the
  // convolutions expected in cat's list, whether the fold flag is set, and an INFO line that must
  // appear.
  const Case cases[] = {
      {"through ReLU to two convolutions", relu, conv1 + conv2, {"k1", "k2"}, true, nullptr},
      {"through an average pooling",
       "layer { name: 'p' type: 'Pooling' bottom: 'cat' top: 'mid' pooling_param { pool: AVE kernel_size: 1 } } ",
       conv1, {"k1"}, true, nullptr},
      {"a max pooling stops the walk",
       "layer { name: 'p' type: 'Pooling' bottom: 'cat' top: 'mid' pooling_param { pool: MAX kernel_size: 1 } } ",
       conv1, {}, false, "Pooling is not a transparent layer type!"},
      {"a branch ending in an output", relu,
       conv1 + "layer { name: 'f' type: 'Flatten' bottom: 'mid' top: 'f' } ", {"k1"}, false, nullptr},
      {"a scale stops the walk", "layer { name: 's' type: 'Scale' bottom: 'cat' top: 'mid' } ", conv1, {}, false,
       "Scale is not a transparent layer type!"},
      {"the Concat is the output", "", "", {}, false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto net = ConcatNet(c.between, c.after);
    // The list is pre-filled so the test can show that the call appends one list for the Concat
    // and keeps the existing entries.
    std::vector<std::vector<int>> lists = {{99}};  // appended to
    LogLines log;
    setFoldConcatWithConvLayer(*net, lists);
    ASSERT_EQ(lists.size(), 2u);
    EXPECT_EQ(lists[0], std::vector<int>{99});
    // The appended list always starts with the Concat's index, even when no convolution was
    // reached.
    ASSERT_FALSE(lists[1].empty());
    EXPECT_EQ(lists[1][0], Index(*net, "cat"));
    EXPECT_EQ(Types(*net, std::vector<int>(lists[1].begin() + 1, lists[1].end())), c.convs);
    // A branch ending at Flatten still lists k1 but leaves the flag off, so the fold needs every
    // branch to end at a convolution.
    EXPECT_EQ(net->layers()[Index(*net, "cat")]->layer_param().concat_param().fold_concat_with_conv(), c.fold);
    if (c.logged != nullptr) {
      EXPECT_NE(std::find(log.lines.begin(), log.lines.end(), c.logged), log.lines.end()) << c.logged;
    }
  }
}

TEST(UnusedRewrites, FoldScalesConvolutionWeightsByInputOverOutputThreshold) {
  auto net = ConcatNet("layer { name: 'r' type: 'ReLU' bottom: 'cat' top: 'mid' } ",
                       "layer { name: 'k1' type: 'Convolution' bottom: 'mid' top: 'k1' convolution_param { "
                       "num_output: 2 kernel_size: 1 } } ");
  const int cat = Index(*net, "cat"), k1 = Index(*net, "k1");
  net->blob_by_name("a")->setThresHold(2.0);
  net->blob_by_name("b")->setThresHold(8.0);
  net->blob_by_name("cat")->setThresHold(8.0);
  // Weights are stored as [output][input], so input channel i sits at positions i and 3 + i.
  qrn::Blob<float>& w = *net->layers()[k1]->blobs()[0];  // 2 x 3 x 1 x 1
  for (int i = 0; i < 6; ++i) w.mutable_cpu_data()[i] = float(i + 1);
  std::vector<std::vector<int>> lists = {{cat, k1}};
  // Without the flag nothing changes.
  foldConcatWithConvLayer(*net, lists);
  // Without fold_concat_with_conv set on the Concat, the lists are ignored.
  EXPECT_EQ(Values(w), (std::vector<float>{1, 2, 3, 4, 5, 6}));

  net->layers()[cat]->mutable_layer_param()->mutable_concat_param()->set_fold_concat_with_conv(true);
  LogLines log;
  foldConcatWithConvLayer(*net, lists);
  // Input channels 0, 1 come from a (2 / 8), channel 2 from b (8 / 8).
  EXPECT_EQ(Values(w), (std::vector<float>{0.25f, 0.5f, 3, 1, 1.25f, 6}));
  const std::vector<std::string> want = {" thBottom:2 thTop:8 Scale:0.25", "in_chn:2", " thBottom:8 thTop:8 Scale:1",
                                         "in_chn:1", " weight_shape_vec:   2 3 1 1 (6)", "Before:6", "After :6"};
  // The INFO lines come in order, one threshold pair and channel count per Concat input, then the
  // weight shape and element counts.
  EXPECT_EQ(log.lines, want);

  // concat_dim, when set, names the axis: along h (3 rows from each input)
  // a 4-axis weight with 6 along axis 2 is scaled by rows.
  auto along_h = MakeNet(
      "input: 'a' input_shape { dim: 1 dim: 1 dim: 3 dim: 2 } input: 'b' input_shape { dim: 1 dim: 1 dim: 3 dim: 2 } "
      "layer { name: 'cat' type: 'Concat' bottom: 'a' bottom: 'b' top: 'cat' concat_param { concat_dim: 2 "
      "fold_concat_with_conv: true } } "
      "layer { name: 'k' type: 'Convolution' bottom: 'cat' top: 'k' convolution_param { num_output: 1 kernel_h: 6 "
      "kernel_w: 1 } } ");
  along_h->blob_by_name("a")->setThresHold(1.0);
  along_h->blob_by_name("b")->setThresHold(4.0);
  along_h->blob_by_name("cat")->setThresHold(4.0);
  // The 6x1 kernel covers all 6 rows of cat: rows 0 to 2 come from a, and rows 3 to 5 from b.
  qrn::Blob<float>& wh = *along_h->layers()[1]->blobs()[0];  // 1 x 1 x 6 x 1
  for (int i = 0; i < 6; ++i) wh.mutable_cpu_data()[i] = 4.0f;
  // The inputs are not layers, so cat is layer 0 and k is layer 1.
  std::vector<std::vector<int>> h_lists = {{0, 1}};
  foldConcatWithConvLayer(*along_h, h_lists);
  // Rows from a are scaled by 1 / 4, so 4 becomes 1. Rows from b are scaled by 4 / 4 and stay at
  // 4.
  EXPECT_EQ(Values(wh), (std::vector<float>{1, 1, 1, 4, 4, 4}));
}

}  // namespace
