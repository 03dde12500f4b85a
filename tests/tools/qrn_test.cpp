// The qrn framework: blobs, the layers' float forward against plain
// references, net construction and weights files.
#include <algorithm>
#include <cstring>
#include <fstream>
#include <limits>

#include "ref_layers.hpp"
#include "test_util.hpp"

using qrn::Blob;
using qrn::Net;
using tools_test::ExpectNear;
using tools_test::FillRandom;
using tools_test::MakeNet;
using tools_test::ParseNet;
using tools_test::TempDir;
using tools_test::Values;

namespace {

// A net with one input "data" of the given shape and the given layers.
std::string WithInput(const std::vector<int>& shape, const std::string& layers) {
  // Shape {1, 2} gives "name: 't' input: 'data' input_shape { dim: 1 dim: 2 } " followed by the
  // layer text.
  std::string text = "name: 't' input: 'data' input_shape {";
  for (int d : shape) text += " dim: " + std::to_string(d);
  return text + " } " + layers;
}

// Builds the net, fills the input with random values and runs it.
std::unique_ptr<Net<float>> RunNet(const std::vector<int>& shape, const std::string& layers,
                                uint32_t seed = 1) {
  // The input is filled from the seed after construction and before the single forward pass. Tests
  // read the values back with In rather than computing them.
  auto net = MakeNet(WithInput(shape, layers));
  FillRandom(net->input_blobs()[0], seed);
  net->Forward(nullptr);
  return net;
}

// Each helper returns a copy through Values, so a later forward does not change vectors already
// taken. Param's index selects the layer's parameter blob: 0 is the weights and 1 the bias for the
// layers used here.
std::vector<float> In(Net<float>& net) { return Values(*net.input_blobs()[0]); }
std::vector<float> Top(Net<float>& net, const std::string& name) { return Values(*net.blob_by_name(name)); }
std::vector<float> Param(Net<float>& net, const std::string& layer, int i) {
  return Values(*net.layer_by_name(layer)->blobs()[i]);
}

// A Gaussian filler with standard deviation 0.5, used for weights and biases alike, so the
// references see nonzero biases.
const char* kGaussian = "{ type: 'gaussian' std: 0.5 }";

TEST(QrnBlob, ViewsShareStorageAndProtoCarriesQuantizationState) {
  // For shape {2, 3}: count is 6, count(1) is the product from axis 1 onward (3), the missing
  // height reads as 1, and shape(-1) is the last axis.
  Blob<float> blob({2, 3});
  EXPECT_EQ(blob.count(), 6);
  EXPECT_EQ(blob.count(1), 3);
  EXPECT_EQ(blob.num(), 2);
  EXPECT_EQ(blob.channels(), 3);
  EXPECT_EQ(blob.height(), 1);
  EXPECT_EQ(blob.shape(-1), 3);
  EXPECT_TRUE(blob.pad_value_per_chan().empty());
  // 6 values times 4 bytes makes 24, so byte 23 is the last byte of the 8-bit area.
  blob.mutable_cpu_int8_data()[23] = -5;  // the 8-bit area spans 4 bytes per value
  // The unsigned view reads the same byte: -5 is 256 - 5 = 251.
  EXPECT_EQ(blob.cpu_unint8_data()[23], 251);
  blob.mutable_cpu_int16_data()[0] = -2;
  // The 16-bit and 8-bit views share their first bytes, so on a little-endian host -2 written as
  // int16 reads back as -2 from byte 0.
  EXPECT_EQ(blob.cpu_int8_data()[0], -2);
  blob.mutable_cpu_int32_data()[1] = 7;
  // int32 element 1 covers bytes 4 to 7, the same bytes as int16 element 2, so 7 is read back
  // there.
  EXPECT_EQ(blob.cpu_int16_data()[2], 7);

  // Every quantization field is set to a non-default value, so the proto round trip below shows
  // that each one is carried.
  blob.setThresHold(3.5);
  blob.setRshiftNum(6);
  blob.setBitWidth(qrn::bitWidth_16);
  blob.setUseMaxAsThreshold(true);
  blob.set_fixed_sign_type(qrn::BlobProto::UNSIGNED);
  blob.set_winograd_existence(1);
  blob.setWingradRshiftNum(4);
  qrn::BlobProto proto;
  blob.ToProto(&proto);
  Blob<float> copy;
  copy.FromProto(proto);
  EXPECT_EQ(copy.shape(), blob.shape());
  EXPECT_EQ(copy.thresHold(), 3.5);
  EXPECT_EQ(copy.rshiftNum(), 6);
  EXPECT_EQ(copy.bitWidth(), qrn::bitWidth_16);
  EXPECT_TRUE(copy.isUseMaxAsThreshold());
  EXPECT_EQ(copy.fixed_sign_type(), qrn::BlobProto::UNSIGNED);
  EXPECT_EQ(copy.winograd_existence(), 1);
  EXPECT_EQ(copy.rWinogradshiftNum(), 4);
  // The fixed-point bytes survive exactly.
  EXPECT_EQ(copy.cpu_int8_data()[23], -5);
  EXPECT_EQ(copy.cpu_int16_data()[0], -2);
  EXPECT_EQ(copy.cpu_int32_data()[1], 7);
}

TEST(QrnMath, GemmAllTransposesAgainstPlainProduct) {
  // Large enough to run on several threads.
  const int M = 70, N = 80, K = 60;
  std::vector<float> a(M * K), b(K * N);
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> dist(-1, 1);
  for (float& v : a) v = dist(rng);
  for (float& v : b) v = dist(rng);
  for (auto ta : {qrn::NoTrans, qrn::Trans})
    for (auto tb : {qrn::NoTrans, qrn::Trans}) {
      SCOPED_TRACE(testing::Message() << "trans " << ta << tb);
      // C starts at 1 and beta is 0.5, so each expected element is 2 x sum + 0.5.
      std::vector<float> c(M * N, 1.0f), expected(M * N);
      for (int i = 0; i < M; ++i)
        for (int j = 0; j < N; ++j) {
          double acc = 0;
          // A transposed A is stored K x M and a transposed B is stored N x K, so the same element
          // is read from the other layout. The sum is kept in double.
          for (int k = 0; k < K; ++k)
            acc += static_cast<double>(ta == qrn::NoTrans ? a[i * K + k] : a[k * M + i]) *
                   (tb == qrn::NoTrans ? b[k * N + j] : b[j * K + k]);
          expected[i * N + j] = static_cast<float>(2.0 * acc + 0.5);
        }
      qrn::qrn_cpu_gemm<float>(ta, tb, M, N, K, 2.0f, a.data(), b.data(), 0.5f, c.data());
      // Compared with ExpectNear rather than exactly, since the reference sums in double and in
      // its own order.
      ExpectNear(expected, c);
    }
}

// The blocked product against the plain i-k-j loop, bit for bit: every
// element sees the same operations in the same order. Shapes with partial
// tiles, zeros in A (skipped), beta 0 and not, every transpose.
TEST(QrnMath, GemmEqualsThePlainLoopBitForBit) {
  struct Shape { int M, N, K; };
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> dist(-1, 1);
  // The shapes run from 1 x 1 x 1 up to 130 x 64 x 260. Each is crossed with both transposes of A
  // and B and with beta 0 and 0.75.
  for (Shape s : {Shape{1, 1, 1}, Shape{3, 7, 5}, Shape{4, 8, 9}, Shape{9, 17, 33}, Shape{64, 10, 32},
                  Shape{16, 196, 72}, Shape{130, 64, 260}})
    for (auto ta : {qrn::NoTrans, qrn::Trans})
      for (auto tb : {qrn::NoTrans, qrn::Trans})
        for (float beta : {0.0f, 0.75f}) {
          SCOPED_TRACE(testing::Message() << s.M << "x" << s.N << "x" << s.K << " trans " << ta << tb << " beta " << beta);
          const int M = s.M, N = s.N, K = s.K;
          std::vector<float> a(M * K), b(K * N), c(M * N);
          // Every fifth element of A is zero, starting at index 2, so the zero-skipping path runs
          // inside the rows.
          for (size_t i = 0; i < a.size(); ++i) a[i] = i % 5 == 2 ? 0.0f : dist(rng);
          for (float& v : b) v = dist(rng);
          for (float& v : c) v = dist(rng);
          std::vector<float> expected = c;
          for (int i = 0; i < M; ++i) {
            float* e = expected.data() + i * N;
            // Beta 0 writes +0 instead of multiplying, because 0 times a negative c would give -0,
            // whose sign bit memcmp would see.
            for (int j = 0; j < N; ++j) e[j] = beta == 0.0f ? 0.0f : beta * e[j];
            for (int k = 0; k < K; ++k) {
              const float x = ta == qrn::NoTrans ? a[i * K + k] : a[k * M + i];
              // A zero of A adds nothing at all. Adding 0 x b instead would turn a -0 sum into +0
              // and break the bitwise match.
              if (x == 0.0f) continue;
              // Alpha is applied to x before the inner loop, so each term is rounded as (1.5 x)
              // times b. Scaling the finished sum instead would round differently.
              const float sx = 1.5f * x;
              for (int j = 0; j < N; ++j) e[j] += sx * (tb == qrn::NoTrans ? b[k * N + j] : b[j * K + k]);
            }
          }
          qrn::qrn_cpu_gemm<float>(ta, tb, M, N, K, 1.5f, a.data(), b.data(), beta, c.data());
          // memcmp compares bits, so a difference in the last bit or a signed zero fails the test.
          ASSERT_EQ(0, std::memcmp(expected.data(), c.data(), c.size() * sizeof(float)));
        }
}

struct ConvCase {
  const char* what;
  std::vector<int> in;  // N, C, H, W
  // The number of output channels, written into the text as num_output.
  int out;
  ref::Conv g;
  // Whether the layer has a bias blob; without one, the references get an empty bias.
  bool bias;
};

// A fixture with no state of its own: each ConvCase runs ForwardMatchesReference once.
class QrnConvolution : public ::testing::TestWithParam<ConvCase> {};

std::string ConvParamText(const ConvCase& c) {
  // Kernel, stride and pad are written per axis, and both fillers use kGaussian, so weights and
  // any bias are random.
  std::string t = "convolution_param { num_output: " + std::to_string(c.out) +
                  " kernel_h: " + std::to_string(c.g.kh) + " kernel_w: " + std::to_string(c.g.kw) +
                  " stride_h: " + std::to_string(c.g.sh) + " stride_w: " + std::to_string(c.g.sw) +
                  " pad_h: " + std::to_string(c.g.ph) + " pad_w: " + std::to_string(c.g.pw) +
                  " dilation: " + std::to_string(c.g.dh) + " group: " + std::to_string(c.g.group) +
                  " bias_term: " + (c.bias ? "true" : "false") + " weight_filler " + kGaussian +
                  " bias_filler " + kGaussian + " }";
  return t;
}

TEST_P(QrnConvolution, ForwardMatchesReference) {
  const ConvCase& c = GetParam();
  // Both layer types are built from one parameter text. Param reads each net's own drawn weights,
  // so each reference uses exactly the weights its layer holds.
  for (const char* type : {"Convolution", "Deconvolution"}) {
    SCOPED_TRACE(type);
    auto net = RunNet(c.in, std::string("layer { name: 'c' type: '") + type +
                             "' bottom: 'data' top: 'y' " + ConvParamText(c) + " }");
    const auto w = Param(*net, "c", 0);
    const auto b = c.bias ? Param(*net, "c", 1) : std::vector<float>();
    int oh, ow;
    // The reference also returns the output height and width, which the shape check then uses.
    const auto expected =
        std::string(type) == "Convolution"
            ? ref::Convolution(In(*net), c.in[0], c.in[1], c.in[2], c.in[3], w, b, c.out, c.g, &oh, &ow)
            : ref::Deconvolution(In(*net), c.in[0], c.in[1], c.in[2], c.in[3], w, b, c.out, c.g, &oh, &ow);
    EXPECT_EQ(net->blob_by_name("y")->shape(), (std::vector<int>{c.in[0], c.out, oh, ow}));
    ExpectNear(expected, Top(*net, "y"));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, QrnConvolution,
    ::testing::Values(
        ConvCase{"plain 3x3", {2, 3, 6, 5}, 4, {3, 3}, true},
        ConvCase{"stride and pad", {1, 2, 7, 7}, 3, {3, 3, 2, 2, 1, 1}, true},
        ConvCase{"rectangular kernel, uneven stride", {1, 2, 6, 8}, 2, {2, 3, 1, 2, 1, 0}, false},
        ConvCase{"dilation", {1, 2, 9, 9}, 2, {3, 3, 1, 1, 2, 2, 2, 2}, true},
        ConvCase{"groups", {2, 4, 5, 5}, 6, {3, 3, 1, 1, 1, 1, 1, 1, 2}, true},
        ConvCase{"depthwise", {1, 3, 5, 4}, 3, {3, 3, 1, 1, 1, 1, 1, 1, 3}, true}),
    [](const auto& info) {
      // Test names may hold only letters, digits and underscores, so "plain 3x3" becomes plain_3x3
      // and "stride and pad" becomes stride_and_pad.
      std::string n = info.param.what;
      for (char& ch : n)
        if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return n;
    });

TEST(QrnLayers, PoolingMaxAndAverageWithCeilAndPadding) {
  struct Case {
    bool max;
    int k, s, p, oh, ow;
  };
  // 7x6 input; output sizes round up and drop a window that would start in
  // the right padding.
  for (const Case& c : {Case{true, 3, 2, 0, 3, 3}, Case{false, 3, 2, 1, 4, 4}, Case{true, 2, 2, 1, 4, 4},
                        Case{false, 2, 3, 0, 3, 2}}) {
    // Worked sizes for the 7 x 6 input. Kernel 3, stride 2, pad 0 gives ceil(4 / 2) + 1 = 3 rows
    // and ceil(3 / 2) + 1 = 3 columns. Kernel 2, stride 2, pad 1 gives ceil(7 / 2) + 1 = 5 rows,
    // but the fifth would start at padded row 8, inside the padding, so there are 4. Kernel 2,
    // stride 3, pad 0 gives ceil(4 / 3) + 1 = 3 columns, but the third would start at 6, past the
    // input, so there are 2.
    SCOPED_TRACE(testing::Message() << "max " << c.max << " k " << c.k << " s " << c.s << " p " << c.p);
    auto net = RunNet({2, 2, 7, 6}, "layer { name: 'p' type: 'Pooling' bottom: 'data' top: 'y' "
                                 "pooling_param { pool: " + std::string(c.max ? "MAX" : "AVE") +
                                     " kernel_size: " + std::to_string(c.k) + " stride: " +
                                     std::to_string(c.s) + " pad: " + std::to_string(c.p) + " } }");
    EXPECT_EQ(net->blob_by_name("y")->shape(), (std::vector<int>{2, 2, c.oh, c.ow}));
    ExpectNear(ref::Pool(In(*net), 2, 2, 7, 6, c.k, c.s, c.p, c.max, c.oh, c.ow), Top(*net, "y"));
  }
  // Global pooling needs no kernel size; it averages each whole 4 x 5 map into one value.
  auto global = RunNet({1, 3, 4, 5}, "layer { name: 'p' type: 'Pooling' bottom: 'data' top: 'y' "
                                  "pooling_param { pool: AVE global_pooling: true } }");
  EXPECT_EQ(global->blob_by_name("y")->shape(), (std::vector<int>{1, 3, 1, 1}));
  const auto x = In(*global);
  std::vector<float> mean(3, 0.0f);
  // Input {1, 3, 4, 5} holds 20 values per channel, so i / 20 picks the channel.
  for (int i = 0; i < 60; ++i) mean[i / 20] += x[i] / 20;
  ExpectNear(mean, Top(*global, "y"));
}

TEST(QrnLayers, InnerProductReluPReluSoftmax) {
  auto net = RunNet({3, 2, 2, 2},
                 std::string("layer { name: 'fc' type: 'InnerProduct' bottom: 'data' top: 'fc' "
                             "inner_product_param { num_output: 5 weight_filler ") + kGaussian +
                     " bias_filler " + kGaussian + " } } "
                     "layer { name: 'r' type: 'ReLU' bottom: 'fc' top: 'r' relu_param { negative_slope: 0.1 upper_limit: 0.4 } } "
                     "layer { name: 'pr' type: 'PReLU' bottom: 'fc' top: 'pr' prelu_param { filler { type: 'uniform' min: 0.1 max: 0.9 } } } "
                     "layer { name: 's' type: 'Softmax' bottom: 'fc' top: 's' }");
  // w is 5 x 8, with row o belonging to output o, and each sample's 2 x 2 x 2 input is read flat
  // as 8 values.
  const auto x = In(*net), w = Param(*net, "fc", 0), b = Param(*net, "fc", 1), a = Param(*net, "pr", 0);
  std::vector<float> fc(15), relu(15), prelu(15), soft(15);
  for (int n = 0; n < 3; ++n) {
    double sum = 0;
    for (int o = 0; o < 5; ++o) {
      double acc = b[o];
      for (int k = 0; k < 8; ++k) acc += static_cast<double>(w[o * 8 + k]) * x[n * 8 + k];
      const float v = static_cast<float>(acc);
      fc[n * 5 + o] = v;
      // With slope 0.1 and upper_limit 0.4, every output is capped at 0.4 after the slope is
      // applied.
      relu[n * 5 + o] = std::min(v > 0 ? v : 0.1f * v, 0.4f);
      prelu[n * 5 + o] = v > 0 ? v : a[o] * v;
      // The softmax denominator sums exp in double over the sample's five outputs.
      sum += std::exp(static_cast<double>(v));
    }
    for (int o = 0; o < 5; ++o) soft[n * 5 + o] = static_cast<float>(std::exp(fc[n * 5 + o]) / sum);
  }
  // InnerProduct flattens everything after axis 0, so the output has two axes, {3, 5}.
  EXPECT_EQ(net->blob_by_name("fc")->shape(), (std::vector<int>{3, 5}));
  ExpectNear(fc, Top(*net, "fc"));
  ExpectNear(relu, Top(*net, "r"));
  ExpectNear(prelu, Top(*net, "pr"));
  ExpectNear(soft, Top(*net, "s"));
}

TEST(QrnLayers, ReLUEdgeValuesBitForBit) {
  // Signed zeros, NaN, infinities, values at and around the cap, and a
  // count that leaves a tail after the groups of four; in place and into a
  // blob of its own. Compared bit for bit with the element-wise definition.
  const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
  // 2.5e-39 is below the smallest normal float, so subnormal inputs are compared too.
  const std::vector<float> x = {0.0f, -0.0f, nan, -nan, inf, -inf, 0.4f, 0.41f, 0.39f, -3.0f, 2.5e-39f, -2.5e-39f, 7.0f};
  const struct {
    const char* param;
    float slope, upper;
    bool limit;
  } cases[] = {{"", 0.0f, 0.0f, false},
               {"relu_param { negative_slope: 0.1 }", 0.1f, 0.0f, false},
               {"relu_param { negative_slope: -2 upper_limit: 0.4 }", -2.0f, 0.4f, true}};
  for (const auto& c : cases)
    for (const bool in_place : {true, false}) {
      // 13 values in one row leave a tail of 1 after three groups of four.
      auto net = MakeNet(WithInput({1, static_cast<int>(x.size())},
                                   std::string("layer { name: 'r' type: 'ReLU' bottom: 'data' top: '") +
                                       (in_place ? "data" : "y") + "' " + c.param + " }"));
      std::copy(x.begin(), x.end(), net->input_blobs()[0]->mutable_cpu_data());
      net->Forward(nullptr);
      const std::vector<float> y = Top(*net, in_place ? "data" : "y");
      for (size_t i = 0; i < x.size(); ++i) {
        // x > 0 is false for NaN and for both zeros, so these take x times slope: -0 x 0 stays -0
        // and NaN stays NaN. -3 with slope -2 gives 6, which is then capped to 0.4.
        float want = x[i] > 0 ? x[i] : x[i] * c.slope;
        // std::min returns its first argument unless the second is smaller, so a NaN want stays
        // NaN and -0 against 0.4 stays -0.
        if (c.limit) want = std::min(want, c.upper);
        uint32_t got_bits, want_bits;
        // Comparing bit patterns makes NaN equal to itself and tells -0 from +0, which float
        // equality would not.
        std::memcpy(&got_bits, &y[i], 4);
        std::memcpy(&want_bits, &want, 4);
        EXPECT_EQ(got_bits, want_bits) << c.param << (in_place ? " in place" : "") << ", x = " << x[i];
      }
    }
}

TEST(QrnLayers, BatchNormScaleBiasPerChannel) {
  auto net = RunNet({2, 3, 2, 2},
                 std::string("layer { name: 'bn' type: 'BatchNorm' bottom: 'data' top: 'bn' batch_norm_param { eps: 0.001 } } "
                             "layer { name: 'bnm' type: 'BatchNorm' bottom: 'data' top: 'bnm' "
                             "  batch_norm_param { stats_in_multiplier_form: true } } "
                             "layer { name: 'sc' type: 'Scale' bottom: 'data' top: 'sc' scale_param { bias_term: true filler ") +
                     kGaussian + " bias_filler " + kGaussian + " } } "
                     "layer { name: 'bi' type: 'Bias' bottom: 'data' top: 'bi' bias_param { filler " + kGaussian + " } } "
                     // The factor as a second input: one value per (sample, channel).
                     "layer { name: 'pool' type: 'Pooling' bottom: 'data' top: 'pool' pooling_param { pool: AVE global_pooling: true } } "
                     "layer { name: 'fl' type: 'Flatten' bottom: 'pool' top: 'fl' } "
                     "layer { name: 'sc2' type: 'Scale' bottom: 'data' bottom: 'fl' top: 'sc2' scale_param { axis: 0 } }");
  // BatchNorm statistics: mean, variance and the factor s; s = 2 halves both.
  auto& bn = net->layer_by_name("bn")->blobs();
  const float mean[3] = {0.4f, -1.0f, 2.0f}, var[3] = {1.0f, 4.0f, 0.5f};
  for (int c = 0; c < 3; ++c) {
    bn[0]->mutable_cpu_data()[c] = mean[c];
    bn[1]->mutable_cpu_data()[c] = var[c];
  }
  // The factor 2 divides both stored statistics, so the expected values below use mean / 2 and var
  // / 2.
  bn[2]->mutable_cpu_data()[0] = 2.0f;
  auto& bnm = net->layer_by_name("bnm")->blobs();
  const float offset[3] = {0.5f, -0.25f, 1.0f}, mul[3] = {2.0f, -1.0f, 0.5f};
  for (int c = 0; c < 3; ++c) {
    bnm[0]->mutable_cpu_data()[c] = offset[c];
    bnm[1]->mutable_cpu_data()[c] = mul[c];
  }
  // The flag is read from the built layer: 1 for the layer given stats_in_multiplier_form, 0 for
  // the other.
  EXPECT_EQ(net->layer_by_name("bnm")->stats_in_multiplier_form(), 1);
  EXPECT_EQ(net->layer_by_name("bn")->stats_in_multiplier_form(), 0);
  net->Forward();
  const auto x = In(*net), s = Param(*net, "sc", 0), sb = Param(*net, "sc", 1), bb = Param(*net, "bi", 0);
  std::vector<float> e_bn(24), e_bnm(24), e_sc(24), e_bi(24);
  for (int i = 0; i < 24; ++i) {
    // Shape {2, 3, 2, 2} has four values per channel and three channels per sample, so (i / 4) mod
    // 3 is the channel.
    const int c = (i / 4) % 3;
    e_bn[i] = (x[i] - mean[c] / 2) / std::sqrt(var[c] / 2 + 0.001f);
    // In multiplier form, blob 0 is added to x and blob 1 multiplies the sum, with no variance or
    // eps.
    e_bnm[i] = mul[c] * (x[i] + offset[c]);
    e_sc[i] = x[i] * s[c] + sb[c];
    e_bi[i] = x[i] + bb[c];
  }
  ExpectNear(e_bn, Top(*net, "bn"));
  ExpectNear(e_bnm, Top(*net, "bnm"));
  ExpectNear(e_sc, Top(*net, "sc"));
  ExpectNear(e_bi, Top(*net, "bi"));
  const auto f = Top(*net, "fl");
  std::vector<float> e_sc2(24);
  // fl has shape {2, 3} after each map is pooled to one value and flattened, so f[i / 4] is the
  // factor for the sample and channel of i.
  for (int i = 0; i < 24; ++i) e_sc2[i] = x[i] * f[i / 4];
  ExpectNear(e_sc2, Top(*net, "sc2"));
}

TEST(QrnLayers, EltwiseConcatReshapeFlattenDropout) {
  auto net = RunNet({2, 3, 2, 2},
                 "layer { name: 'r' type: 'ReLU' bottom: 'data' top: 'r' } "
                 "layer { name: 'sum' type: 'Eltwise' bottom: 'data' bottom: 'r' top: 'sum' eltwise_param { coeff: 2 coeff: -1 } } "
                 "layer { name: 'prod' type: 'Eltwise' bottom: 'data' bottom: 'r' top: 'prod' eltwise_param { operation: PROD } } "
                 "layer { name: 'max' type: 'Eltwise' bottom: 'data' bottom: 'r' top: 'max' eltwise_param { operation: MAX } } "
                 "layer { name: 'cat' type: 'Concat' bottom: 'data' bottom: 'r' top: 'cat' } "
                 "layer { name: 'cat2' type: 'Concat' bottom: 'data' bottom: 'r' top: 'cat2' concat_param { axis: 2 } } "
                 "layer { name: 'rs' type: 'Reshape' bottom: 'cat' top: 'rs' reshape_param { shape { dim: 0 dim: -1 dim: 3 } } } "
                 "layer { name: 'fl' type: 'Flatten' bottom: 'cat' top: 'fl' } "
                 "layer { name: 'dr' type: 'Dropout' bottom: 'fl' top: 'dr' }");
  const auto x = In(*net);
  std::vector<float> r(24), sum(24), prod(24), mx(24), cat(48), cat2(48);
  for (int i = 0; i < 24; ++i) {
    r[i] = std::max(x[i], 0.0f);
    // The coefficients 2 and -1 weight data and r in the order of the bottoms.
    sum[i] = 2 * x[i] - r[i];
    prod[i] = x[i] * r[i];
    mx[i] = std::max(x[i], r[i]);
  }
  // Concat's default axis is 1: each sample's 12 values of x are followed by its 12 values of r.
  for (int n = 0; n < 2; ++n)
    for (int k = 0; k < 12; ++k) {
      cat[n * 24 + k] = x[n * 12 + k];
      cat[n * 24 + 12 + k] = r[n * 12 + k];
    }
  // Axis 2 joins per (sample, channel) map, four values of x then four of r, giving {2, 3, 4, 2}.
  for (int nc = 0; nc < 6; ++nc)
    for (int k = 0; k < 4; ++k) {
      cat2[nc * 8 + k] = x[nc * 4 + k];
      cat2[nc * 8 + 4 + k] = r[nc * 4 + k];
    }
  ExpectNear(sum, Top(*net, "sum"));
  ExpectNear(prod, Top(*net, "prod"));
  ExpectNear(mx, Top(*net, "max"));
  ExpectNear(cat, Top(*net, "cat"));
  ExpectNear(cat2, Top(*net, "cat2"));
  EXPECT_EQ(net->blob_by_name("cat2")->shape(), (std::vector<int>{2, 3, 4, 2}));
  // dim 0 keeps axis 0 (2), and -1 takes what is left: 48 / (2 x 3) = 8.
  EXPECT_EQ(net->blob_by_name("rs")->shape(), (std::vector<int>{2, 8, 3}));
  EXPECT_EQ(net->blob_by_name("fl")->shape(), (std::vector<int>{2, 24}));
  // Reshape, Flatten and Dropout all leave the values in order, and Dropout passes them through
  // unchanged here.
  ExpectNear(cat, Top(*net, "rs"));
  ExpectNear(cat, Top(*net, "dr"));
}

TEST(QrnLayers, LRNAndNormalize) {
  auto net = RunNet({2, 5, 3, 2},
                 "layer { name: 'lrn' type: 'LRN' bottom: 'data' top: 'lrn' lrn_param { local_size: 3 alpha: 0.5 beta: 0.75 k: 2 } } "
                 "layer { name: 'ns' type: 'Normalize' bottom: 'data' top: 'ns' "
                 "  normalize_param { across_spatial: true channel_shared: true scale_filler { type: 'constant' value: 3 } } } "
                 "layer { name: 'nc' type: 'Normalize' bottom: 'data' top: 'nc' "
                 "  normalize_param { across_spatial: false channel_shared: false scale_filler { type: 'uniform' } } }");
  const auto x = In(*net);
  ExpectNear(ref::LRNAcross(x, 2, 5, 6, 3, 0.5, 0.75, 2.0), Top(*net, "lrn"));
  auto within = RunNet({1, 2, 4, 3}, "layer { name: 'lrn' type: 'LRN' bottom: 'data' top: 'lrn' "
                                     "lrn_param { local_size: 3 alpha: 0.9 beta: 0.5 norm_region: WITHIN_CHANNEL } }");
  const auto xw = In(*within);
  std::vector<float> expected(xw.size());
  for (int c = 0; c < 2; ++c)
    for (int h = 0; h < 4; ++h)
      for (int w = 0; w < 3; ++w) {
        double sum = 0;
        // A 3 x 3 window around (h, w), clipped at the map border, sums squares within one
        // channel.
        for (int hh = h - 1; hh <= h + 1; ++hh)
          for (int ww = w - 1; ww <= w + 1; ++ww)
            if (hh >= 0 && hh < 4 && ww >= 0 && ww < 3) sum += xw[(c * 4 + hh) * 3 + ww] * xw[(c * 4 + hh) * 3 + ww];
        const int i = (c * 4 + h) * 3 + w;
        // Alpha is divided by the window size 9, k is 1, and beta 0.5 makes the power a square
        // root.
        expected[i] = static_cast<float>(xw[i] / std::sqrt(1.0 + 0.9 / 9 * sum));
      }
  ExpectNear(expected, Top(*within, "lrn"));
  // The channel-shared layer uses the constant filler value 3 as its single scale, while the other
  // reads its per-channel scales from its parameter blob.
  ExpectNear(ref::Normalize(x, 2, 5, 6, true, {3.0f}, 1e-10), Top(*net, "ns"));
  ExpectNear(ref::Normalize(x, 2, 5, 6, false, Param(*net, "nc", 0), 1e-10), Top(*net, "nc"));
}

TEST(QrnLayers, DummyDataIsSeededAndRefreshedEachPass) {
  const std::string text =
      "name: 'd' layer { name: 'd' type: 'DummyData' top: 'a' top: 'b' dummy_data_param { "
      "shape { dim: 2 dim: 3 } shape { dim: 4 } "
      "data_filler { type: 'gaussian' } data_filler { type: 'constant' value: 7 } } }";
  auto first = MakeNet(text);
  auto second = MakeNet(text);
  first->Forward();
  second->Forward();
  const auto a1 = Values(*first->blob_by_name("a"));
  // Two nets built from the same text produce the same Gaussian batch on their first forward.
  EXPECT_EQ(a1, Values(*second->blob_by_name("a")));  // same seed, same data
  EXPECT_EQ(Values(*first->blob_by_name("b")), std::vector<float>(4, 7.0f));
  first->Forward();
  // A second forward on the same net draws new values instead of repeating the batch.
  EXPECT_NE(a1, Values(*first->blob_by_name("a")));  // the next batch differs
}

TEST(QrnLayers, ImageDataReadsGreyAndColourMaps) {
  TempDir dir;
  {
    std::ofstream p5(dir / "g.pgm", std::ios::binary);
    // The grey map's header carries a comment line, which the reader has to skip.
    p5 << "P5\n# grey\n3 2\n255\n";
    const unsigned char px[6] = {0, 10, 20, 30, 40, 250};
    p5.write(reinterpret_cast<const char*>(px), 6);
    std::ofstream p3(dir / "c.ppm");
    // A plain-text colour map with maximum value 100, in which each pixel is three values.
    p3 << "P3 3 2 100\n 0 0 100  10 20 30  1 2 3\n 4 5 6  7 8 9  100 50 0\n";
    std::ofstream list(dir / "list.txt");
    // Each list line is a file name and its label.
    list << "g.pgm 4\nc.ppm 9\n";
  }
  // The root folder, ending in a slash, is put before each file name from the list.
  auto net = MakeNet("layer { name: 'img' type: 'ImageData' top: 'data' top: 'label' "
                     "image_data_param { source: '" + (dir / "list.txt") + "' root_folder: '" + dir.path() +
                     "/' batch_size: 1 } transform_param { scale: 0.5 mean_value: 10 } }");
  const auto& data = *net->blob_by_name("data");
  // The data shape is set when the net is built: three channels of 2 x 3.
  EXPECT_EQ(data.shape(), (std::vector<int>{1, 3, 2, 3}));
  net->Forward();
  // A grey map fills all three channels.
  EXPECT_FLOAT_EQ(data.data_at(0, 2, 1, 2), (250 - 10) * 0.5f);
  // Grey pixel (0, 1) is 10, which the mean brings to 0.
  EXPECT_FLOAT_EQ(data.data_at(0, 0, 0, 1), 0.0f);
  EXPECT_EQ(net->blob_by_name("label")->cpu_data()[0], 4.0f);
  net->Forward();
  // Colour values scale from maximum 100 to 255; channels in file order.
  EXPECT_FLOAT_EQ(data.data_at(0, 2, 0, 0), (255 - 10) * 0.5f);
  // Pixel (1, 2) is 100 50 0; its middle value, 50 out of a maximum of 100, scales to 127.5.
  EXPECT_FLOAT_EQ(data.data_at(0, 1, 1, 2), (127.5f - 10) * 0.5f);
  EXPECT_EQ(net->blob_by_name("label")->cpu_data()[0], 9.0f);
  net->Forward();  // wraps around to the first image
  EXPECT_EQ(net->blob_by_name("label")->cpu_data()[0], 4.0f);
}

// An IDX file of unsigned bytes with the given dimensions.
void WriteIdx(const std::string& path, const std::vector<uint32_t>& dims, const std::vector<unsigned char>& values) {
  std::ofstream f(path, std::ios::binary);
  // The IDX header is two zero bytes, type byte 0x08 for unsigned bytes, and the number of
  // dimensions. Each dimension follows as four big-endian bytes.
  const unsigned char head[4] = {0, 0, 0x08, static_cast<unsigned char>(dims.size())};
  f.write(reinterpret_cast<const char*>(head), 4);
  for (uint32_t d : dims) {
    const unsigned char be[4] = {static_cast<unsigned char>(d >> 24), static_cast<unsigned char>(d >> 16),
                                 static_cast<unsigned char>(d >> 8), static_cast<unsigned char>(d)};
    f.write(reinterpret_cast<const char*>(be), 4);
  }
  f.write(reinterpret_cast<const char*>(values.data()), static_cast<std::streamsize>(values.size()));
}

TEST(QrnLayers, DataReadsIdxImagesAndLabels) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempDir dir;
  WriteIdx(dir / "images", {3, 2, 2}, {0, 10, 20, 30, 40, 50, 60, 70, 80, 90, 100, 255});
  WriteIdx(dir / "labels", {3}, {7, 8, 9});
  // The header promises 3 x 2 x 2 = 12 values, but the file holds only 3.
  WriteIdx(dir / "short", {3, 2, 2}, {1, 2, 3});
  auto net = MakeNet("layer { name: 'd' type: 'Data' top: 'data' top: 'label' data_param { source: '" +
                     (dir / "images") + "' label_source: '" + (dir / "labels") +
                     "' batch_size: 2 } transform_param { scale: 0.5 mean_value: 10 } }");
  const auto& data = *net->blob_by_name("data");
  const auto& label = *net->blob_by_name("label");
  // Batch 2, and the 2 x 2 images get one channel.
  EXPECT_EQ(data.shape(), (std::vector<int>{2, 1, 2, 2}));
  net->Forward();
  // (v - 10) x 0.5 over the first two images: 0 becomes -5 and 70 becomes 30.
  EXPECT_EQ(Values(data), (std::vector<float>{-5, 0, 5, 10, 15, 20, 25, 30}));
  EXPECT_EQ(Values(label), (std::vector<float>{7, 8}));
  net->Forward();  // the third image, then the first again
  // The batch holds image 3 (80, 90, 100, 255, where 255 gives 122.5) and then image 1 again, with
  // labels 9 and 7.
  EXPECT_EQ(Values(data), (std::vector<float>{35, 40, 45, 122.5f, -5, 0, 5, 10}));
  EXPECT_EQ(Values(label), (std::vector<float>{9, 7}));
  EXPECT_INPUT_ERROR(MakeNet("layer { name: 'd' type: 'Data' top: 'data' data_param { source: '" + (dir / "short") +
                       "' batch_size: 1 } }"),
               "cannot read images .*short: holds 3 values, its header says 12");
}

// What a data file may hold is bounded by its header, read first: a file
// longer than its header says is refused, and a header that promises more
// than the file holds takes no memory for it (a header of 60000 x 60000 or
// more over a few bytes is a truncated file, not an allocation).
TEST(QrnLayers, DataFilesAreBoundedByTheirHeaders) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempDir dir;
  // Seventeen bytes follow a header that promises 12.
  WriteIdx(dir / "long", {3, 2, 2}, std::vector<unsigned char>(12 + 5, 1));
  EXPECT_INPUT_ERROR(MakeNet("layer { name: 'd' type: 'Data' top: 'data' data_param { source: '" + (dir / "long") +
                             "' batch_size: 1 } }"),
                     "cannot read images .*long: holds more values than the 12 its header says");
  struct Case {
    const char* what;
    std::string header;  // followed by 6 bytes
  };
  const Case cases[] = {
      {"binary grey map", "P5\n60000 60000\n255\n"},
      {"binary colour map of 16-bit values", "P6\n65536 65536\n65535\n"},
      {"plain grey map", "P2\n60000 60000\n255\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The six bytes "1 2 3 " are all the pixel data there is; the third case is a plain map, read
    // as text.
    std::ofstream(dir / "huge.pnm", std::ios::binary) << c.header << "1 2 3 ";
    std::ofstream(dir / "list.txt") << "huge.pnm 1\n";
    EXPECT_INPUT_ERROR(MakeNet("layer { name: 'img' type: 'ImageData' top: 'data' image_data_param { source: '" +
                               (dir / "list.txt") + "' root_folder: '" + dir.path() + "/' batch_size: 1 } }"),
                       "cannot read image .*huge.pnm: truncated pixel data");
  }
}

// A gzip-compressed data file is read to the end of its stream, whose
// trailer is checked: one cut short anywhere (inside the header, the data or
// the trailer) or damaged (a flipped byte of the data, of the CRC or of the
// length) is refused naming the file, never taken for the end of the data;
// the whole file, and one with a second stream after it, read as written.
TEST(QrnLayers, DataRefusesACompressedFileCutShortOrDamaged) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempDir dir;
  const std::string idx = tools_test::IdxImages(2);
  const std::string gz = tools_test::Gzip(idx);
  // The stream is over 200 bytes, so the halfway cut and the flipped middle byte fall in the
  // compressed data rather than in the 10-byte header or the 8-byte trailer.
  ASSERT_GT(gz.size(), 200u);
  // The two-byte gzip signature confirms that Gzip produced a gzip stream.
  ASSERT_EQ(gz.substr(0, 2), "\x1f\x8b");
  // These are regex patterns, so the parentheses are escaped to match literally.
  const std::string cut = "the compressed data is cut short \\(unexpected end of file\\)";
  const std::string large = tools_test::Gzip(tools_test::IdxNoise(100));
  // Flips the lowest bit of one byte in a copy, leaving gz itself whole.
  auto flip = [&](size_t at) {
    std::string bytes = gz;
    bytes[at] = static_cast<char>(bytes[at] ^ 0x01);
    return bytes;
  };
  struct Case {
    const char* what;
    std::string bytes;
    std::string error;  // a pattern; "" : read as written
  };
  // In gzip the trailer is a 4-byte CRC-32 followed by a 4-byte length. So gz.size() - 8 is the
  // CRC's first byte and gz.size() - 1 is the length's last byte, and substr(0, 10) ends right
  // after the fixed header.
  const Case cases[] = {
      {"whole", gz, ""},
      {"two streams", gz + tools_test::Gzip(""), ""},
      {"cut inside the header", gz.substr(0, 6), cut},
      {"cut after the header", gz.substr(0, 10), cut},
      {"cut inside the data", gz.substr(0, gz.size() / 2), cut},
      {"cut before the trailer", gz.substr(0, gz.size() - 8), cut},
      {"without the trailer's length", gz.substr(0, gz.size() - 4), cut},
      {"without the trailer's last byte", gz.substr(0, gz.size() - 1), cut},
      // Larger than the reader's buffers: the trailer comes in a read of its own.
      {"large, without the trailer's last byte", large.substr(0, large.size() - 1), cut},
      {"large, without the trailer's length", large.substr(0, large.size() - 4), cut},
      {"large, without the trailer", large.substr(0, large.size() - 8), cut},
      {"a flipped byte of the data", flip(gz.size() / 2), "the compressed data is damaged \\(.*\\)"},
      {"a flipped byte of the CRC", flip(gz.size() - 8), "the compressed data is damaged \\(incorrect data check\\)"},
      {"a flipped byte of the length", flip(gz.size() - 1),
       "the compressed data is damaged \\(incorrect length check\\)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case overwrites the same file, so every net reads only that case's bytes.
    std::ofstream(dir / "d.gz", std::ios::binary) << c.bytes;
    const std::string net = "layer { name: 'd' type: 'Data' top: 'data' data_param { source: '" + (dir / "d.gz") +
                            "' batch_size: 2 } }";
    if (!c.error.empty()) {
      EXPECT_INPUT_ERROR(MakeNet(net), "cannot read images .*/d.gz: " + c.error);
      continue;
    }
    auto read = MakeNet(net);
    read->Forward();
    const std::vector<float> values = Values(*read->blob_by_name("data"));
    // The first 16 bytes of idx are taken as its header, and every other byte must come back as
    // one value.
    ASSERT_EQ(values.size(), idx.size() - 16);
    for (size_t i = 0; i < values.size(); ++i)
      ASSERT_EQ(values[i], static_cast<float>(static_cast<unsigned char>(idx[16 + i]))) << i;
  }
}

TEST(QrnNet, FanOutGetsSplitLayersAndInPlaceLayersShareBlobs) {
  auto net = RunNet({1, 2, 3, 3},
                 "layer { name: 'conv' type: 'Convolution' bottom: 'data' top: 'conv' "
                 "  convolution_param { num_output: 2 kernel_size: 1 weight_filler { type: 'gaussian' } } } "
                 "layer { name: 'relu' type: 'ReLU' bottom: 'conv' top: 'conv' } "
                 "layer { name: 'a' type: 'Pooling' bottom: 'conv' top: 'a' pooling_param { kernel_size: 1 } } "
                 "layer { name: 'b' type: 'Scale' bottom: 'conv' top: 'b' } "
                 "layer { name: 'c' type: 'Eltwise' bottom: 'a' bottom: 'b' bottom: 'data' top: 'c' }");
  std::vector<std::string> types;
  for (const auto& l : net->layers()) types.push_back(l->type());
  // The net input feeds conv and c, conv (after its in-place ReLU) feeds a and b.
  EXPECT_EQ(types, (std::vector<std::string>{"Split", "Convolution", "ReLU", "Split", "Pooling", "Scale", "Eltwise"}));
  // Index 0 is the Split inserted for the net input, 2 is the in-place ReLU and 3 is the Split
  // inserted after it.
  const int relu = 2, split = 3;
  EXPECT_EQ(net->layer_names()[relu], "relu");
  // An in-place layer's bottom and top are the same blob pointer, and that blob is also the
  // convolution's top.
  EXPECT_EQ(net->bottom_vecs()[relu][0], net->top_vecs()[relu][0]);
  EXPECT_EQ(net->top_vecs()[1][0], net->bottom_vecs()[relu][0]);
  EXPECT_EQ(net->bottom_vecs()[split][0], net->top_vecs()[relu][0]);
  EXPECT_EQ(net->top_vecs()[split].size(), 2u);
  // Pooling reads the Split's first copy and Scale reads its second.
  EXPECT_EQ(net->bottom_vecs()[4][0], net->top_vecs()[split][0]);
  EXPECT_EQ(net->bottom_vecs()[5][0], net->top_vecs()[split][1]);
  EXPECT_EQ(net->blobs()[net->top_ids(relu)[0]].get(), net->top_vecs()[relu][0]);
  EXPECT_EQ(net->output_blobs().size(), 1u);
  // Values flow through the copies: c = relu(conv) + relu(conv) + data.
  const auto x = In(*net), conv = Top(*net, "conv"), c = Top(*net, "c");
  // This holds only if the kernel-1 pooling and the default Scale pass values through unchanged.
  for (size_t i = 0; i < c.size(); ++i) EXPECT_NEAR(c[i], 2 * conv[i] + x[i], 1e-5);
}

TEST(QrnNet, LayersFollowPhaseRules) {
  auto net = MakeNet(WithInput({1, 2},
                               "layer { name: 'train' type: 'ReLU' bottom: 'data' top: 'x' include { phase: TRAIN } } "
                               "layer { name: 'test' type: 'ReLU' bottom: 'data' top: 'y' include { phase: TEST } } "
                               "layer { name: 'all' type: 'ReLU' bottom: 'data' top: 'z' exclude { stage: 'deploy' } }"));
  // MakeNet builds in the TEST phase with no stages, so only the TRAIN layer is left out.
  EXPECT_FALSE(net->has_layer("train"));
  EXPECT_TRUE(net->has_layer("test"));
  EXPECT_TRUE(net->has_layer("all"));
  // From a file, with the phase and stages given by the caller.
  TempDir dir;
  ASSERT_TRUE(qrn::WriteProtoToTextFile(ParseNet(WithInput({1, 2},
      "layer { name: 'train' type: 'ReLU' bottom: 'data' top: 'x' include { phase: TRAIN } } "
      "layer { name: 'all' type: 'ReLU' bottom: 'data' top: 'z' exclude { stage: 'deploy' } }")), dir / "n.prototxt"));
  const std::vector<std::string> stages = {"deploy"};
  // Built from the file with phase TRAIN and stage deploy, the TRAIN layer now stays and the layer
  // that excludes deploy goes.
  Net<float> train(dir / "n.prototxt", qrn::TRAIN, 0, &stages);
  EXPECT_TRUE(train.has_layer("train"));
  EXPECT_FALSE(train.has_layer("all"));
  EXPECT_EQ(train.phase(), qrn::TRAIN);
}

TEST(QrnNet, WeightsRoundTripThroughBinaryFileAndToProto) {
  TempDir dir;
  const std::string layers =
      std::string("layer { name: 'conv' type: 'Convolution' bottom: 'data' top: 'conv' "
                  "  convolution_param { num_output: 3 kernel_size: 3 pad: 1 weight_filler ") + kGaussian +
      " bias_filler " + kGaussian + " } } "
      "layer { name: 'bn' type: 'BatchNorm' bottom: 'conv' top: 'conv' } "
      "layer { name: 'fc' type: 'InnerProduct' bottom: 'conv' top: 'fc' inner_product_param { num_output: 4 weight_filler " +
      kGaussian + " } }";
  auto trained = RunNet({1, 2, 4, 4}, layers);
  auto& bn = trained->layer_by_name("bn")->blobs();
  for (int c = 0; c < 3; ++c) {
    bn[0]->mutable_cpu_data()[c] = 0.1f * c;
    bn[1]->mutable_cpu_data()[c] = 1.0f + c;
  }
  // BatchNorm's factor is set to 1, so the statistics are used as stored.
  bn[2]->mutable_cpu_data()[0] = 1.0f;
  auto& fc = trained->layer_by_name("fc")->blobs();
  // Quantization state is put on the fc weights, a threshold on fc's output and shift bytes on
  // conv, and each is checked after saving and loading.
  fc[0]->setThresHold(2.25);
  fc[0]->setBitWidth(qrn::bitWidth_8);
  fc[0]->mutable_cpu_int8_data()[0] = -100;
  fc[0]->set_fixed_sign_type(qrn::BlobProto::UNSIGNED);
  trained->layer_by_name("fc")->mutable_layer_param()->set_th_top(1.5f);
  trained->layer_by_name("conv")->mutable_layer_param()->mutable_convolution_param()->set_rshift_per_layer(std::string("\x03\x04\x05", 3));

  qrn::NetParameter saved;
  // The proto has three layers and no Split, since no blob has two readers.
  trained->ToProto(&saved, false);
  ASSERT_EQ(saved.layer_size(), 3);
  EXPECT_EQ(saved.layer(2).th_top(), 1.5f);
  EXPECT_EQ(saved.layer(0).convolution_param().rshift_per_layer(), std::string("\x03\x04\x05", 3));
  EXPECT_EQ(saved.layer(2).blobs(0).threshold(), 2.25);
  EXPECT_EQ(saved.layer(2).blobs(0).fixed_sign_type(), qrn::BlobProto::UNSIGNED);
  ASSERT_TRUE(qrn::WriteProtoToBinaryFile(saved, dir / "w.bin"));

  // A fresh net with other random weights takes the saved ones by name.
  qrn::Qrn::Get().set_random_seed(99);
  auto fresh = MakeNet(WithInput({1, 2, 4, 4}, layers));
  qrn::Qrn::Get().set_random_seed(1234);
  EXPECT_NE(Values(*fresh->layer_by_name("conv")->blobs()[0]), Values(*trained->layer_by_name("conv")->blobs()[0]));
  // Weights are taken from the binary file by layer name.
  fresh->CopyTrainedLayersFrom(dir / "w.bin");
  for (const char* name : {"conv", "bn"})
    for (size_t i = 0; i < trained->layer_by_name(name)->blobs().size(); ++i)
      EXPECT_EQ(Values(*fresh->layer_by_name(name)->blobs()[i]), Values(*trained->layer_by_name(name)->blobs()[i]));
  const auto& w = *fresh->layer_by_name("fc")->blobs()[0];
  // The fc weight's 8-bit value, threshold and sign type come back from the file along with the
  // floats.
  EXPECT_EQ(w.cpu_int8_data()[0], -100);
  EXPECT_EQ(w.thresHold(), 2.25);
  EXPECT_EQ(w.fixed_sign_type(), qrn::BlobProto::UNSIGNED);
}

TEST(QrnNet, ConstructionErrorsNameTheCulprit) {
  // The error for an unknown type lists the known types, and the pattern finds Convolution and
  // ReLU among them.
  EXPECT_INPUT_ERROR(MakeNet(WithInput({1, 2}, "layer { name: 'x' type: 'Mystery' bottom: 'data' top: 'y' }")),
               "Unknown layer type: Mystery.*known types:.*Convolution.*ReLU");
  EXPECT_INPUT_ERROR(MakeNet(WithInput({1, 2, 3, 3}, "layer { name: 'c1' type: 'Convolution' bottom: 'data' top: 'y' "
                                               "convolution_param { num_output: 3 kernel_size: 1 group: 2 } }")),
               "Convolution layer 'c1': num_output 3 is not a multiple of group 2");
  // A 5 x 5 kernel does not fit a 3 x 3 input with no padding.
  EXPECT_INPUT_ERROR(MakeNet(WithInput({1, 2, 3, 3}, "layer { name: 'c2' type: 'Convolution' bottom: 'data' top: 'y' "
                                               "convolution_param { num_output: 2 kernel_size: 5 } }")),
               "Convolution layer 'c2': kernel larger than the padded input");
  EXPECT_INPUT_ERROR(MakeNet(WithInput({1, 2, 3, 3}, "layer { name: 'cat' type: 'Concat' bottom: 'data' bottom: 'other' top: 'y' }")),
               "Unknown bottom blob 'other'.*'cat'");
  // Flatten gives {2, 12}, which has the same 24 values as the data but a different shape, so
  // Eltwise refuses it.
  EXPECT_INPUT_ERROR(MakeNet(WithInput({2, 3, 2, 2}, "layer { name: 'f' type: 'Flatten' bottom: 'data' top: 'a' } "
                                               "layer { name: 'e' type: 'Eltwise' bottom: 'data' bottom: 'a' top: 'y' }")),
               "Eltwise layer 'e': input 1 2 12 .* differs from input 0 2 3 2 2");
  EXPECT_INPUT_ERROR(MakeNet(WithInput({2, 3}, "layer { name: 'p' type: 'Pooling' bottom: 'data' top: 'z' "
                                         "pooling_param { kernel_size: 2 } }")),
               "Pooling layer 'p': needs a 4-axis input");
  // The weights are 2 x 4, but a {2, 3} input gives 3 inputs per output, so they do not fit.
  EXPECT_INPUT_ERROR(MakeNet(WithInput({2, 3}, "layer { name: 'fc' type: 'InnerProduct' bottom: 'data' top: 'y' "
                                         "inner_product_param { num_output: 2 } blobs { shape { dim: 2 dim: 4 } "
                                         "data: [1, 2, 3, 4, 5, 6, 7, 8] } blobs { shape { dim: 2 } data: [0, 0] } }")),
               "InnerProduct layer 'fc': weight shape 2 4 .8. does not fit 2 outputs of 3 inputs");
}

// A file is written whole or not at all: a writer that fails leaves the
// older file of the name as it was and no temporary file beside it; a link
// is written through.
TEST(QrnIo, FilesAreWrittenWholeOrNotAtAll) {
  namespace fs = std::filesystem;
  TempDir dir;
  // Reads the whole file into a string.
  auto text = [](const fs::path& p) {
    std::ifstream in(p);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  // Collects the sorted names of every entry in the directory, to show that no temporary file is
  // left.
  auto entries = [&] {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  };
  const auto good = [](std::ostream& out) { out << "new\n"; };
  // Writes part of the text and then marks the stream bad, so the whole write has to be abandoned.
  const auto failing = [](std::ostream& out) {
    out << "half";
    out.setstate(std::ios::badbit);
  };
  EXPECT_EQ(qrn::WriteFileWhole(dir / "a.txt", good), "");
  EXPECT_EQ(text(dir / "a.txt"), "new\n");
  // The file is overwritten directly with old content before the failing write.
  std::ofstream(dir / "a.txt") << "old\n";
  // rfind from position 0 checks that the error starts with "cannot write " followed by the path.
  EXPECT_EQ(qrn::WriteFileWhole(dir / "a.txt", failing).rfind("cannot write " + (dir / "a.txt"), 0), 0u);
  EXPECT_EQ(text(dir / "a.txt"), "old\n");
  fs::create_symlink(dir / "a.txt", dir / "link.txt");
  // Writing through the link changes the target's content, and the link stays a link.
  EXPECT_EQ(qrn::WriteFileWhole(dir / "link.txt", good), "");
  EXPECT_TRUE(fs::is_symlink(dir / "link.txt"));
  EXPECT_EQ(text(dir / "a.txt"), "new\n");
  // The error for the missing directory carries the system's message.
  EXPECT_EQ(qrn::WriteFileWhole(dir / "no/b.txt", good),
            "cannot write " + (dir / "no/b.txt") + ": No such file or directory");
  EXPECT_EQ(entries(), (std::vector<std::string>{"a.txt", "link.txt"})) << "no temporary file is left";
}

}  // namespace
