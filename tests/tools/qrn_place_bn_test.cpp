// The framework's "Pad", "ConstantFill", "Tile" and "BN" layers, float and 8
// bits, against plain loops: placed values by their coordinates, the BN
// affine step from its formula and, in 8 bits, from the integer reference
// (16-bit sum, floor shift, saturation; shifts 0 and 31).
#include <cmath>
#include <cstring>

#include "quantize_rules.hpp"
#include "ref_int8.hpp"
#include "test_util.hpp"

using qrn::Blob;
using tools_test::MakeNet;

namespace {

// Switches the global Qrn singleton to INT8 while the object lives and back to FP32 when it is
// destroyed. Declaring it after a float forward and before an 8-bit one scopes the mode, and the
// mode is restored even when an ASSERT ends the test early.
struct Int8Mode {
  Int8Mode() { qrn::Qrn::Get().set_mode(qrn::Qrn::INT8); }
  ~Int8Mode() { qrn::Qrn::Get().set_mode(qrn::Qrn::FP32); }
};

// Shape {2, 3} gives "name: 't' input: 'data' input_shape { dim: 2 dim: 3 } " followed by the
// layer text, so every net here has one input blob named data.
std::string WithInput(const std::vector<int>& shape, const std::string& layers) {
  std::string text = "name: 't' input: 'data' input_shape {";
  for (int d : shape) text += " dim: " + std::to_string(d);
  return text + " } " + layers;
}

std::vector<float> Floats(const Blob<float>& b) { return {b.cpu_data(), b.cpu_data() + b.count()}; }

// Each value is cut to its low byte through uint8_t, so -91 is stored as 165 and reads back as -91
// through the signed view. The sign type and holds_float(false) make the layers read these bytes
// instead of the floats. A size mismatch makes ASSERT_EQ return from this helper only.
void SetBytes(Blob<float>* blob, const std::vector<int32_t>& v, bool is_signed) {
  ASSERT_EQ(static_cast<int>(v.size()), blob->count());
  for (size_t i = 0; i < v.size(); ++i) blob->mutable_cpu_unint8_data()[i] = static_cast<uint8_t>(v[i]);
  blob->set_fixed_sign_type(is_signed ? qrn::BlobProto_FixedSignType_SIGNED : qrn::BlobProto_FixedSignType_UNSIGNED);
  blob->set_holds_float(false);
}

// Reads each byte through the view that the blob's sign type picks, so a byte 200 comes back as
// -56 when signed and as 200 when unsigned.
std::vector<int32_t> Bytes(const Blob<float>& b) {
  std::vector<int32_t> v;
  const bool s = b.fixed_sign_type() == qrn::BlobProto_FixedSignType_SIGNED;
  for (int i = 0; i < b.count(); ++i) v.push_back(s ? b.cpu_int8_data()[i] : b.cpu_unint8_data()[i]);
  return v;
}

// Plain 4-axis pad: out (n, c, h, w) reads in (n - b0, c - b1, h - b2, w - b3)
// when inside, else the value.
template <typename T>
std::vector<T> RefPad(const std::vector<T>& in, const int s[4], const int before[4], const int after[4], T value,
                      std::vector<int>* out_shape) {
  // Each output extent is the input extent plus both pads: input {2, 3, 2, 3} with before {0, 0,
  // 1, 2} and after {0, 0, 0, 1} gives {2, 3, 3, 6}.
  int o[4];
  for (int a = 0; a < 4; ++a) o[a] = s[a] + before[a] + after[a];
  *out_shape = {o[0], o[1], o[2], o[3]};
  std::vector<T> out;
  for (int n = 0; n < o[0]; ++n)
    for (int c = 0; c < o[1]; ++c)
      for (int h = 0; h < o[2]; ++h)
        for (int w = 0; w < o[3]; ++w) {
          // Maps an output coordinate back to the input. For w = 1 with before 2 the source is -1,
          // which is outside, so the pad value is written. A coordinate inside on all four axes
          // reads the row-major input index.
          const int i[4] = {n - before[0], c - before[1], h - before[2], w - before[3]};
          bool inside = true;
          for (int a = 0; a < 4; ++a) inside = inside && i[a] >= 0 && i[a] < s[a];
          out.push_back(inside ? in[((i[0] * s[1] + i[1]) * s[2] + i[2]) * s[3] + i[3]] : value);
        }
  return out;
}

// Adds one " pads: p" entry per value, in order; an empty list adds nothing and leaves the layer
// unpadded.
std::string PadsText(const std::vector<int>& pads) {
  std::string t;
  for (int p : pads) t += " pads: " + std::to_string(p);
  return t;
}

TEST(PlaceLayers, PadFloatAndInt8) {
  const int s[4] = {2, 3, 2, 3};
  struct Case {
    const char* what;
    std::vector<int> pads;  // pairs for the last axes
    // pads holds (before, after) pairs aligned to the last axes: {1, 0, 2, 1} pads h by 1 before
    // and 0 after, and w by 2 before and 1 after. Eight values cover all four axes.
    int before[4], after[4];
  } cases[] = {
      {"h and w", {1, 0, 2, 1}, {0, 0, 1, 2}, {0, 0, 0, 1}},
      {"every axis", {1, 1, 0, 2, 1, 0, 0, 3}, {1, 0, 1, 0}, {1, 2, 0, 3}},
      {"nothing", {}, {0, 0, 0, 0}, {0, 0, 0, 0}},
  };
  std::vector<float> in(36);
  // 0.25 i - 3 runs from -3 to 5.75, so negatives, zero and fractions all pass through the pad.
  for (int i = 0; i < 36; ++i) in[i] = 0.25f * i - 3.0f;
  std::vector<int32_t> in8(36);
  // (37 i) mod 256 - 128 spreads the 36 values over the signed byte range; for example, i = 1
  // gives -91 and i = 4 gives 20.
  for (int i = 0; i < 36; ++i) in8[i] = (i * 37) % 256 - 128;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // One layer text serves both modes: the float run uses pad_value and the 8-bit run uses
    // pad_value_fix8b.
    const std::string layer = "layer { name: 'p' type: 'Pad' bottom: 'data' top: 'y' pad_param {" +
                              PadsText(c.pads) + " pad_value: -1.5 pad_value_fix8b: 300 } }";
    std::vector<int> shape;
    {
      // A fresh net for each mode and sign keeps one run's output and sign type from reaching the
      // next.
      auto net = MakeNet(WithInput({2, 3, 2, 3}, layer));
      std::copy(in.begin(), in.end(), net->input_blobs()[0]->mutable_cpu_data());
      net->Forward();
      // RefPad also returns the expected shape through its pointer, so the shape check and the
      // value check use the same sizes.
      const std::vector<float> want = RefPad(in, s, c.before, c.after, -1.5f, &shape);
      EXPECT_EQ(net->blob_by_name("y")->shape(), shape);
      EXPECT_EQ(Floats(*net->blob_by_name("y")), want);
    }
    // 8 bits: the pad byte is 300 cut to 8 bits (44); the sign passes on.
    for (bool sgn : {true, false}) {
      auto net = MakeNet(WithInput({2, 3, 2, 3}, layer));
      // The bytes are set before Int8Mode, and the 8-bit forward reads them instead of the floats.
      SetBytes(net->input_blobs()[0], in8, sgn);
      Int8Mode mode;
      net->Forward();
      std::vector<int32_t> src = in8;
      // An unsigned input holds its bytes as 0..255, so the reference reinterprets each value the
      // same way before padding; for example, -91 becomes 165.
      if (!sgn)
        for (auto& v : src) v = static_cast<uint8_t>(v);
      EXPECT_EQ(Bytes(*net->blob_by_name("y")), RefPad<int32_t>(src, s, c.before, c.after, 44, &shape));
      // The output takes its sign type from the input, which is why Bytes above reads it through
      // the matching view.
      EXPECT_EQ(net->blob_by_name("y")->fixed_sign_type() == qrn::BlobProto_FixedSignType_SIGNED, sgn);
    }
  }
}

// Three values cannot form pairs for two axes, and a negative amount in a pair is refused. Each
// error names the layer.
TEST(PlaceLayers, PadChecksItsPairs) {
  EXPECT_INPUT_ERROR(MakeNet(WithInput({1, 2}, "layer { name: 'p' type: 'Pad' bottom: 'data' top: 'y' pad_param {" +
                                             PadsText({1, 1, 1}) + " } }")),
               "Pad layer 'p': has 3 pad values for 2 axes");
  EXPECT_INPUT_ERROR(MakeNet(WithInput({1, 2}, "layer { name: 'p' type: 'Pad' bottom: 'data' top: 'y' pad_param {" +
                                             PadsText({0, -1}) + " } }")),
               "Pad layer 'p': pads axis 1 by 0 and -1");
}

TEST(PlaceLayers, ConstantFill) {
  {
    // Its own shape, no input: float 7; in 8 bits the data-layer path
    // quantizes it with th_top 14 (7 x 128 / 14 = 64).
    auto net = MakeNet(WithInput({1, 2}, "layer { name: 'f' type: 'ConstantFill' top: 'y' constant_fill_param { "
                                         "value: 7 value_fix8b: 5 shape: 2 shape: 3 } th_top: 14 }"));
    // The float forward runs first, then the same net runs again under Int8Mode, so both results
    // come from one layer.
    net->Forward();
    EXPECT_EQ(net->blob_by_name("y")->shape(), (std::vector<int>{2, 3}));
    EXPECT_EQ(Floats(*net->blob_by_name("y")), std::vector<float>(6, 7.0f));
    Int8Mode mode;
    net->Forward();
    EXPECT_EQ(Bytes(*net->blob_by_name("y")), std::vector<int32_t>(6, 64));
  }
  // Shaped like its input; 8 bits from value_fix8b, signed, held to a byte.
  for (int32_t v : {-5, 127, -128, 200, -300}) {
    // -5, 127 and -128 come out as they are, while 200 is held to 127 and -300 to -128, as the
    // expectation below computes.
    SCOPED_TRACE(v);
    auto net = MakeNet(WithInput({2, 2}, "layer { name: 'f' type: 'ConstantFill' bottom: 'data' top: 'y' "
                                         "constant_fill_param { value: -4 value_fix8b: " +
                                             std::to_string(v) + " } }"));
    net->Forward();
    EXPECT_EQ(Floats(*net->blob_by_name("y")), std::vector<float>(4, -4.0f));
    // The input's unsigned bytes only give the output its 2 x 2 shape. The output is read as
    // signed, since some expected values are negative.
    SetBytes(net->input_blobs()[0], {1, 2, 3, 4}, false);
    Int8Mode mode;
    net->Forward();
    EXPECT_EQ(Bytes(*net->blob_by_name("y")), std::vector<int32_t>(4, v < -128 ? -128 : v > 127 ? 127 : v));
  }
  // With neither a bottom nor a shape the output size is unknown, so building the net fails.
  EXPECT_INPUT_ERROR(MakeNet(WithInput({1}, "layer { name: 'f' type: 'ConstantFill' top: 'y' }")),
               "ConstantFill layer 'f': has neither a shape nor an input");
}

// y[o][t][i] = x[o][i] over `tiles` repeats.
template <typename T>
std::vector<T> RefTile(const std::vector<T>& x, int outer, int tiles, int inner) {
  // The output index is (o x tiles + t) x inner + i. With outer 2, tiles 3 and inner 6, block o's
  // six values are written three times in a row before block o + 1.
  std::vector<T> y;
  for (int o = 0; o < outer; ++o)
    for (int t = 0; t < tiles; ++t)
      for (int i = 0; i < inner; ++i) y.push_back(x[o * inner + i]);
  return y;
}

TEST(PlaceLayers, Tile) {
  // The whole block from the axis onward is repeated. For input {2, 3, 2}, axis 1 gives outer 2
  // and inner 3 x 2 = 6, so the output is {2, 9, 2}. Axis -1 is the last axis, giving outer 6 and
  // inner 2. Axis 0 gives outer 1 and inner 12.
  struct Case {
    int axis, tiles, outer, inner;
    std::vector<int> shape;
  } cases[] = {{1, 3, 2, 6, {2, 9, 2}}, {-1, 2, 6, 2, {2, 3, 4}}, {0, 2, 1, 12, {4, 3, 2}}};
  std::vector<float> in(12);
  std::vector<int32_t> in8(12);
  // 23 i - 128 runs from -128 to 125, which stays inside a signed byte.
  for (int i = 0; i < 12; ++i) in[i] = 1.5f * i - 7.0f, in8[i] = i * 23 - 128;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.axis);
    const std::string layer = "layer { name: 't' type: 'Tile' bottom: 'data' top: 'y' tile_param { axis: " +
                              std::to_string(c.axis) + " tiles: " + std::to_string(c.tiles) + " } }";
    auto net = MakeNet(WithInput({2, 3, 2}, layer));
    std::copy(in.begin(), in.end(), net->input_blobs()[0]->mutable_cpu_data());
    net->Forward();
    EXPECT_EQ(net->blob_by_name("y")->shape(), c.shape);
    EXPECT_EQ(Floats(*net->blob_by_name("y")), RefTile(in, c.outer, c.tiles, c.inner));
    // The same net is reused: its float output is checked first, then the input is rewritten as
    // signed bytes for the 8-bit forward.
    SetBytes(net->input_blobs()[0], in8, true);
    Int8Mode mode;
    net->Forward();
    EXPECT_EQ(Bytes(*net->blob_by_name("y")), RefTile(in8, c.outer, c.tiles, c.inner));
  }
  // A tile count of 0 is refused when the net is built.
  EXPECT_INPUT_ERROR(MakeNet(WithInput({2}, "layer { name: 't' type: 'Tile' bottom: 'data' top: 'y' "
                                      "tile_param { tiles: 0 axis: 0 } }")),
               "Tile layer 't': tiles 0");
}

// A Tile of its parameter blob (an input, if any, only places it): float
// tiles the blob; after calibration the blob holds int8 values in the
// output's scale, which an 8-bit run tiles as they are (or hands on as
// floats, value x th / 128, when the output is float).
TEST(PlaceLayers, TileOfAParameterBlob) {
  const std::vector<float> values = {0.5f, -1.0f, 2.0f, 3.9f, -4.0f, 0.01f};
  std::string blob = "blobs { shape { dim: 2 dim: 3 }";
  // std::to_string prints six decimals, so 3.9 is written into the text as 3.900000.
  for (float v : values) blob += " data: " + std::to_string(v);
  blob += " }";
  const std::string tile = "tile_param { axis: 1 tiles: 2 } " + blob;
  // With no input at all, the layer tiles its 2 x 3 parameter blob along axis 1, giving 2 x 6.
  auto plain = MakeNet("name: 't' layer { name: 't' type: 'Tile' top: 'y' " + tile + " }");
  plain->Forward();
  EXPECT_EQ(plain->blob_by_name("y")->shape(), (std::vector<int>{2, 6}));
  EXPECT_EQ(Floats(*plain->blob_by_name("y")), RefTile(values, 2, 2, 3));

  // Calibrated with threshold 4: the int8 image round(v x 32), held to 127.
  auto calibrated = MakeNet(WithInput({2}, "layer { name: 't' type: 'Tile' bottom: 'data' top: 'y' " + tile + " }"));
  calibrated->blob_by_name("y")->setThresHold(4.0);
  calibrated->layers()[0]->mutable_layer_param()->set_th_top(4.0f);
  // The threshold is set on both the output blob and the layer's th_top before
  // quantize_tile_layer_int8 rewrites layer 0. ToProto then captures the rewritten model that the
  // nets below are built from.
  quantize_tile_layer_int8(*calibrated, 0);
  qrn::NetParameter model;
  calibrated->ToProto(&model, false);
  // round(v x 128 / 4) for each value: 0.5 gives 16, 3.9 gives 124.8 and so 125, -4.0 gives
  // exactly -128, and 0.01 gives 0.32 and so 0.
  const std::vector<int32_t> q = {16, -32, 64, 125, -128, 0};
  for (bool out_float : {false, true}) {
    SCOPED_TRACE(out_float ? "float output" : "8-bit output");
    // Each pass sets the flag on the shared model, so the earlier pass's value never carries over.
    model.mutable_layer(0)->set_output_is_float(out_float);
    qrn::Net<float> net(model);
    SetBytes(net.input_blobs()[0], {1, 2}, true);
    {
      Int8Mode mode;
      net.Forward();
    }
    const Blob<float>& y = *net.blob_by_name("y");
    if (out_float) {
      std::vector<float> want;
      // With threshold 4, each byte q stands for q x 4 / 128 = q / 32; for example, 125 becomes
      // 3.90625.
      for (int32_t v : RefTile(q, 2, 2, 3)) want.push_back(v / 32.0f);
      EXPECT_EQ(Floats(y), want);
    } else {
      EXPECT_EQ(Bytes(y), RefTile(q, 2, 2, 3));
    }
  }
  // A Tile with neither an input nor a parameter blob has nothing to tile and fails at
  // construction.
  EXPECT_INPUT_ERROR(MakeNet("name: 't' layer { name: 't' type: 'Tile' top: 'y' tile_param { tiles: 2 } }"),
               "Tile layer 't': has neither an input nor a parameter blob to tile");
}

std::string ShiftBytes(const std::vector<int>& shifts) {
  std::string text;
  for (int s : shifts) {
    // Each shift becomes a three-digit octal escape of its byte, so the text string holds one byte
    // per channel. -1 becomes 255, written as \377; 31 is written as \037; -3 becomes 253, written
    // as \375.
    const unsigned v = static_cast<uint8_t>(static_cast<int8_t>(s));
    text += "\\" + std::to_string(v / 64) + std::to_string(v / 8 % 8) + std::to_string(v % 8);
  }
  return text;
}

// Mode OTHER normalises with its statistics (blobs 2 and 3); the other modes
// hold folded factors and need only scale and shift.
TEST(BNLayer, FloatModes) {
  const std::vector<float> scale = {2.0f, -0.5f}, shift = {1.0f, 3.0f}, mean = {0.5f, -1.0f}, var = {4.0f, 0.25f};
  std::vector<float> in(8);
  for (int i = 0; i < 8; ++i) in[i] = 0.75f * i - 2.0f;
  for (bool other : {true, false}) {
    SCOPED_TRACE(other);
    // eps 0.01 matters only in OTHER mode, where the test's formula adds it to the variance.
    auto net = MakeNet(WithInput({1, 2, 2, 2}, std::string("layer { name: 'b' type: 'BN' bottom: 'data' top: 'y' "
                                                            "bn_param { eps: 0.01 bn_mode: ") +
                                                   (other ? "OTHER" : "INFERENCE") + " } }"));
    // Blob k receives scale, shift, mean and variance in that order. INFERENCE has only two blobs,
    // so the loop stops after shift.
    const std::vector<float>* p[] = {&scale, &shift, &mean, &var};
    ASSERT_EQ(net->layers()[0]->blobs().size(), other ? 4u : 2u);
    for (size_t k = 0; k < net->layers()[0]->blobs().size(); ++k)
      std::copy(p[k]->begin(), p[k]->end(), net->layers()[0]->blobs()[k]->mutable_cpu_data());
    std::copy(in.begin(), in.end(), net->input_blobs()[0]->mutable_cpu_data());
    net->Forward();
    const std::vector<float> y = Floats(*net->blob_by_name("y"));
    for (int i = 0; i < 8; ++i) {
      // Shape {1, 2, 2, 2} puts four values in each channel, so index i belongs to channel i / 4.
      const int c = i / 4;
      const double want = other ? scale[c] * (in[i] - mean[c]) / std::sqrt(double(var[c]) + 0.01) + shift[c]
                                : double(scale[c]) * in[i] + shift[c];
      EXPECT_NEAR(y[i], want, 1e-5) << i;
    }
  }
  // OTHER needs four blobs, so a definition that gives only two is refused, and the error states
  // the count.
  EXPECT_INPUT_ERROR(MakeNet(WithInput({1, 2}, "layer { name: 'b' type: 'BN' bottom: 'data' top: 'y' bn_param { bn_mode: "
                                      "OTHER } blobs { shape { dim: 2 } data: 1 data: 1 } "
                                      "blobs { shape { dim: 2 } data: 0 data: 0 } }")),
               "BN layer 'b': has 2 parameter blobs");
}

// 8 bits: blob 0 multipliers, blob 1 biases, a shift byte per channel.
TEST(BNLayer, Int8AgainstTheIntegerReference) {
  // The first four values feed channel 0 and the last four feed channel 1, and both ends of the
  // signed byte range are included.
  const std::vector<int32_t> in = {-128, -3, 5, 127, 1, 2, 3, -1};
  struct Case {
    const char* what;
    std::vector<int32_t> m, b;
    std::vector<int> shifts;
    bool relu;
    std::vector<int32_t> expected;  // empty: from the reference only
  } cases[] = {
      // Channel 0: (3x + 2) / 4 rounded down; channel 1 shift 0: -2x + 1.
      {"floor shift and shift 0", {3, -2}, {2, 1}, {2, 0}, false, {-96, -2, 4, 95, -1, -3, -5, 3}},
      {"16-bit sum, saturation", {127, 1}, {32767, -32768}, {9, 0}, false, {}},
      {"shift 31", {100, -100}, {0, 5}, {31, 31}, false, {-1, -1, 0, 0, -1, -1, -1, 0}},
      {"left shift saturates", {1, 1}, {0, 0}, {-1, -3}, false, {-128, -6, 10, 127, 8, 16, 24, -8}},
      {"fused ReLU, unsigned out", {90, -77}, {-300, 40}, {5, 6}, true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // FollowedByRelu sits on the layer beside bn_param, and the shift string carries one byte per
    // channel.
    auto net = MakeNet(WithInput({1, 2, 1, 4}, "layer { name: 'b' type: 'BN' bottom: 'data' top: 'y' bn_param { "
                                               "rshift_per_layer: \"" +
                                                   ShiftBytes(c.shifts) + "\" } FollowedByRelu: " +
                                                   (c.relu ? "true" : "false") + " }"));
    auto& blobs = net->layers()[0]->blobs();
    // Multipliers go in as signed bytes of blob 0. Biases are written through blob 1's 16-bit
    // view, and every case's bias fits in int16, so the cast keeps it.
    SetBytes(blobs[0].get(), c.m, true);
    for (int k = 0; k < 2; ++k) blobs[1]->mutable_cpu_int16_data()[k] = static_cast<int16_t>(c.b[k]);
    // The input bytes are signed in every case; Bytes reads the output through whatever sign type
    // the layer gives it.
    SetBytes(net->input_blobs()[0], in, true);
    Int8Mode mode;
    net->Forward();
    std::vector<int32_t> want;
    // Each value takes its channel's multiplier, bias and shift, found by i / 4. With shift 31
    // only the sign of the sum survives: 100 x -3 gives -1 and 100 x 5 gives 0. A negative shift
    // scales up instead: -1 doubles 127 to 254, which saturates to 127.
    for (int i = 0; i < 8; ++i) want.push_back(ref8::Affine(in[i], c.m[i / 4], c.b[i / 4], c.shifts[i / 4], c.relu, !c.relu));
    EXPECT_EQ(Bytes(*net->blob_by_name("y")), want);
    // Where a case gives hand-worked values, the reference itself is checked against them, so the
    // layer, the reference and the hand result must all agree.
    if (!c.expected.empty()) {
      EXPECT_EQ(want, c.expected);
    }
  }
}

}  // namespace
