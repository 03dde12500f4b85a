// layerspill on the shipped Fashion-MNIST network, float and 8-bit after a
// calibration, and on small nets for its naming and selection rules.
#include <sys/wait.h>

#include <fstream>
#include <iterator>
#include <iomanip>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "../support/default_signals.h"
#include "test_util.hpp"

using tools_test::TempDir;

namespace fs = std::filesystem;

namespace {

const std::string kModelDir = MODEL_DIR;

struct SpillRun {
  int status;
  std::string out, err;
};

// Runs layerspill in dir with the given arguments (shell words; $D is dir),
// after the shell commands `before` (run in dir). Its output is kept outside
// dir, which holds only what the run wrote.
SpillRun Spill(const std::string& dir, const std::string& args, const std::string& before = "") {
  const TempDir capture;
  const std::string cmd = "D='" + dir + "' && cd \"$D\" && " + before + " '" LAYERSPILL_BIN "' " + args + " > '" +
                          (capture / "out.txt") + "' 2> '" + (capture / "err.txt") + "'";
  const int status = std::system(cmd.c_str());
  auto slurp = [&](const std::string& f) {
    std::ifstream in(capture / f);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  return SpillRun{WIFEXITED(status) ? WEXITSTATUS(status) : -1, slurp("out.txt"), slurp("err.txt")};
}

// The one output directory log_* that a run left in dir.
std::string OutputDir(const std::string& dir) {
  std::vector<std::string> found;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().rfind("log_", 0) == 0) found.push_back(e.path().string());
  EXPECT_EQ(found.size(), 1u);
  return found.empty() ? "" : found[0];
}

std::vector<std::string> Lines(const std::string& path) {
  std::ifstream in(path);
  EXPECT_TRUE(in.good()) << path;
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

std::set<std::string> Files(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

template <typename T>
std::string Text(T v) {
  std::ostringstream s;
  s << v;
  return s.str();
}

// The blobs a layer's file holds: every top, except that the data layer's
// labels (its second top) have their own file.
std::vector<qrn::Blob<float>*> Dumped(const qrn::Net<float>& net, size_t k) {
  if (k == 0 && net.top_vecs()[0].size() > 1) return {net.top_vecs()[0][0]};
  return net.top_vecs()[k];
}

// A fresh subdirectory for one run, so that runs in the same second do not
// share an output directory.
std::string Fresh(const TempDir& dir, const std::string& name) {
  fs::create_directories(dir / name);
  return dir / name;
}

TEST(Layerspill, UsageAndTooFewArguments) {
  TempDir dir;
  const SpillRun help = Spill(dir.path(), "--help");
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("usage: layerspill MODEL WEIGHTS ITERATIONS MODE"), std::string::npos) << help.out;
  EXPECT_NE(help.out.find("INT8_NEURON"), std::string::npos);
  for (const char* args : {"", "a.prototxt", "a.prototxt a.weights 1"}) {
    SCOPED_TRACE(args);
    const SpillRun r = Spill(dir.path(), args);
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("needs at least 4 arguments"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("usage: layerspill"), std::string::npos);
  }
  EXPECT_TRUE(Files(dir.path()).empty()) << "nothing is written";
}

// A data layer with one top and a layer whose name has a slash.
const char kSmallNet[] =
    "name: 'small' layer { name: 'd' type: 'DummyData' top: 'x' dummy_data_param { shape { dim: 1 dim: 3 } "
    "data_filler { type: 'constant' value: -1.5 } } } "
    "layer { name: 'act/relu' type: 'ReLU' bottom: 'x' top: 'y' relu_param { negative_slope: 0.5 } } ";

// Weights of the small net (it has no parameters: a name only).
void WriteSmallWeights(const std::string& path) {
  qrn::NetParameter weights;
  weights.set_name("small");
  ASSERT_TRUE(qrn::WriteProtoToBinaryFile(weights, path));
}

// The lines of standard error that the program wrote as its own messages.
std::vector<std::string> Messages(const std::string& err) { return tools_test::MessageLines(err, "layerspill: "); }

TEST(Layerspill, RefusesWhatItCannotRunOrWrite) {
  // Each case's folder holds the same fixtures; a refusal is one line naming
  // the argument or file and the problem, status 2 for a mistake on the
  // command line and 1 for a file, and leaves the folder as it was.
  struct Case {
    const char *what, *before, *args;
    int status;
    const char* message;
  };
  const Case cases[] = {
      {"definition is a folder", "", "sub small.weights 1 FP32", 1, "layerspill: MODEL sub is a directory"},
      {"weights are a folder", "", "small.prototxt sub 1 FP32", 1, "layerspill: WEIGHTS sub is a directory"},
      {"empty definition", "", "empty small.weights 1 FP32", 1, "layerspill: MODEL empty is empty"},
      {"empty weights", "", "small.prototxt empty 1 FP32", 1, "layerspill: WEIGHTS empty is empty"},
      {"definition without layers", "", "comment.prototxt small.weights 1 FP32", 1,
       "layerspill: MODEL comment.prototxt defines no layers"},
      {"definition that does not parse", "", "small.weights small.weights 1 FP32", 1,
       "layerspill: MODEL small.weights is not a text net definition"},
      {"weights that do not parse", "", "small.prototxt small.prototxt 1 FP32", 1,
       "layerspill: WEIGHTS small.prototxt is not a binary weights file"},
      {"8-bit mode in lower case", "", "small.prototxt small.weights 1 int8_neuron", 2,
       "layerspill: MODE int8_neuron: the 8-bit mode is INT8_NEURON, in capitals"},
      {"8-bit model run in float", "", "small.prototxt small.int8qmodel 1 FP32", 1,
       "layerspill: small.int8qmodel is an 8-bit model (its layers carry thresholds); MODE FP32 runs in float"},
      {"working folder it cannot write", "mkdir gone && cd gone && rmdir \"$D/gone\" &&",
       "\"$D/small.prototxt\" \"$D/small.weights\" 1 FP32", 1, "layerspill: cannot make the folder log_small_"},
      {"pass count that is a word", "", "small.prototxt small.weights abc FP32", 2,
       "layerspill: ITERATIONS abc: not a whole number from 1 to 10000"},
      {"no passes", "", "small.prototxt small.weights 0 FP32", 2,
       "layerspill: ITERATIONS 0: not a whole number from 1 to 10000"},
      {"negative pass count", "", "small.prototxt small.weights -2 FP32", 2,
       "layerspill: ITERATIONS -2: not a whole number from 1 to 10000"},
      {"absurd pass count", "", "small.prototxt small.weights 99999999999 FP32", 2,
       "layerspill: ITERATIONS 99999999999: not a whole number from 1 to 10000"},
      {"one pass past the bound", "", "small.prototxt small.weights 10001 FP32", 2,
       "layerspill: ITERATIONS 10001: not a whole number from 1 to 10000"},
      {"fractional pass count", "", "small.prototxt small.weights 1.5 FP32", 2,
       "layerspill: ITERATIONS 1.5: not a whole number from 1 to 10000"},
      {"pass to write that is a word", "", "small.prototxt small.weights 1 FP32 last", 2,
       "layerspill: ONLY_ITERATION last: not a whole number from 0 to 10000"},
      {"negative pass to write", "", "small.prototxt small.weights 1 FP32 -1", 2,
       "layerspill: ONLY_ITERATION -1: not a whole number from 0 to 10000"},
      {"absurd pass to write", "", "small.prototxt small.weights 1 FP32 99999999999", 2,
       "layerspill: ONLY_ITERATION 99999999999: not a whole number from 0 to 10000"},
      {"layer the net lacks", "", "small.prototxt small.weights 1 FP32 0 act/relu,,nothing", 2,
       "layerspill: LAYERS: no layer named 'nothing' in MODEL small.prototxt (its layers: d, act/relu)"},
      {"an argument too many", "", "small.prototxt small.weights 1 FP32 0 d more", 2,
       "layerspill: takes at most 6 arguments, has 7"},
      {"deploy definition", "", "deploy.prototxt fm.weights 1 FP32", 1,
       "layerspill: MODEL deploy.prototxt has no data layer to run on: it starts with an Input layer ('data'), as a "
       "deploy definition does; give the test definition"},
      {"missing data file", "", "missing_data.prototxt fm.weights 1 FP32", 1,
       "layerspill: MODEL missing_data.prototxt: Data layer 'data': cannot read images "},
      {"data file whose name holds a NUL byte", "", "nul_data.prototxt fm.weights 1 FP32", 1,
       "layerspill: MODEL nul_data.prototxt: the data file /usr/share/datasets/fashion-mnist/"
       "t10k-images-idx3-ubyte.gz\\x00.gz of layer 'data' holds a NUL byte, which no file name can"},
      {"truncated data file", "", "truncated_data.prototxt fm.weights 1 FP32", 1,
       "layerspill: MODEL truncated_data.prototxt: Data layer 'data': cannot read images "},
      {"corrupt data file", "", "corrupt_data.prototxt fm.weights 1 FP32", 1,
       "layerspill: MODEL corrupt_data.prototxt: Data layer 'data': cannot read images "},
      {"compressed data without its trailer's length", "", "cut_data.prototxt fm.weights 1 FP32", 1,
       "layerspill: MODEL cut_data.prototxt: Data layer 'data': cannot read images cut.idx.gz: the compressed data "
       "is cut short (unexpected end of file)"},
      {"large compressed data without its trailer's last byte", "", "cut1_data.prototxt fm.weights 1 FP32", 1,
       "layerspill: MODEL cut1_data.prototxt: Data layer 'data': cannot read images cut1.idx.gz: the compressed "
       "data is cut short (unexpected end of file)"},
      {"large compressed data without its trailer", "", "cut8_data.prototxt fm.weights 1 FP32", 1,
       "layerspill: MODEL cut8_data.prototxt: Data layer 'data': cannot read images cut8.idx.gz: the compressed "
       "data is cut short (unexpected end of file)"},
      {"compressed data with a flipped CRC", "", "crc_data.prototxt fm.weights 1 FP32", 1,
       "layerspill: MODEL crc_data.prototxt: Data layer 'data': cannot read images crc.idx.gz: the compressed data "
       "is damaged (incorrect data check)"},
      {"unknown layer type", "", "unsupported_type.prototxt fm.weights 1 FP32", 1,
       "layerspill: MODEL unsupported_type.prototxt: Unknown layer type: Relu (layer 'relu1'; known types: "},
      {"unknown bottom", "", "unknown_bottom.prototxt fm.weights 1 FP32", 1,
       "layerspill: MODEL unknown_bottom.prototxt: Unknown bottom blob 'pool_1' (layer 'conv2')"},
      {"weights of another shape", "", "wider.prototxt fm.weights 1 FP32", 1,
       "layerspill: WEIGHTS fm.weights does not fit MODEL wider.prototxt: Cannot copy blob 0 of layer 'conv1': "
       "shape mismatch"},
      {"weights with a blob the layer lacks", "", "no_bias.prototxt fm.weights 1 FP32", 1,
       "layerspill: WEIGHTS fm.weights does not fit MODEL no_bias.prototxt: Incompatible number of blobs for layer "
       "conv1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    std::ofstream(dir / "small.prototxt") << kSmallNet;
    std::ofstream(dir / "comment.prototxt") << "# layers to come\n";
    std::ofstream(dir / "empty");
    fs::create_directories(dir / "sub");
    WriteSmallWeights(dir / "small.weights");
    tools_test::WriteShippedNetMistakes(dir.path(), kModelDir);
    qrn::NetParameter calibrated;
    qrn::LayerParameter* relu = calibrated.add_layer();
    relu->set_name("act/relu");
    relu->set_th_top(2.0f);
    ASSERT_TRUE(qrn::WriteProtoToBinaryFile(calibrated, dir / "small.int8qmodel"));
    const std::set<std::string> fixtures = Files(dir.path());
    const SpillRun r = Spill(dir.path(), c.args, c.before);
    EXPECT_EQ(r.status, c.status) << r.err;
    const std::vector<std::string> messages = Messages(r.err);
    EXPECT_EQ(messages.size(), 1u) << r.err;
    EXPECT_EQ(messages.empty() ? "" : messages[0].substr(0, std::string(c.message).size()), c.message);
    EXPECT_EQ(r.err.find("Check failure"), std::string::npos) << r.err;
    EXPECT_EQ(Files(dir.path()), fixtures);
  }
}

TEST(Layerspill, NamesSelectionAndPasses) {
  TempDir dir;
  std::ofstream(dir / "small.v1.prototxt") << kSmallNet;
  WriteSmallWeights(dir / "small.weights");
  const std::string args = "../small.v1.prototxt ../small.weights ";

  // One pass: files straight in log_small_<time>; the slash becomes '_'; no
  // label file for a single-top data layer.
  {
    const std::string d = Fresh(dir, "one");
    ASSERT_EQ(Spill(d, args + "1 FP32").status, 0);
    const std::string out = OutputDir(d);
    EXPECT_EQ(fs::path(out).filename().string().rfind("log_small_", 0), 0u) << out;
    EXPECT_EQ(Files(out), (std::set<std::string>{"0d_float.txt", "1act_relu_float.txt"}));
    EXPECT_EQ(Lines(out + "/1act_relu_float.txt"), (std::vector<std::string>{"-0.75", "-0.75", "-0.75"}));
  }
  // Three passes: a directory per pass, each complete.
  {
    const std::string d = Fresh(dir, "three");
    ASSERT_EQ(Spill(d, args + "3 FP32").status, 0);
    const std::string out = OutputDir(d);
    EXPECT_EQ(Files(out), (std::set<std::string>{"0", "1", "2"}));
    for (const char* pass : {"0", "1", "2"}) EXPECT_EQ(Files(out + "/" + pass).size(), 2u) << pass;
  }
  // Passes 5, only pass 3 written (into /2); only 1: into the directory itself.
  {
    const std::string d = Fresh(dir, "only3");
    ASSERT_EQ(Spill(d, args + "5 FP32 3").status, 0);
    const std::string out = OutputDir(d);
    EXPECT_EQ(Files(out), (std::set<std::string>{"2"}));
    const std::string d1 = Fresh(dir, "only1");
    ASSERT_EQ(Spill(d1, args + "5 FP32 1").status, 0);
    EXPECT_EQ(Files(OutputDir(d1)).count("0d_float.txt"), 1u);
  }
  // Layer lists: runs of commas are one separator; an empty list selects
  // nothing.
  struct Case {
    const char* list;
    std::set<std::string> files;
  } cases[] = {
      {"'act/relu,,'", {"1act_relu_float.txt"}},
      {"',d,'", {"0d_float.txt"}},
      {"''", {}},
  };
  int k = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.list);
    const std::string d = Fresh(dir, "list" + std::to_string(k++));
    ASSERT_EQ(Spill(d, args + "1 FP32 0 " + c.list).status, 0);
    EXPECT_EQ(Files(OutputDir(d)), c.files);
  }
}

// The shipped net, calibrated once.
class ShippedNetSpill : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    fs::copy_file(kModelDir + "/fashion_mnist.prototxt", *dir_ / "fm.prototxt");
    fs::copy_file(kModelDir + "/fashion_mnist.weights", *dir_ / "fm.weights");
    const std::string cmd = "cd '" + dir_->path() + "' && '" SCALEFINDER_BIN
                            "' --model=fm.prototxt --weights=fm.weights --iterations=50 --save_test_proto "
                            "quantize > q.log 2>&1";
    status_ = std::system(cmd.c_str());
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(WIFEXITED(status_) && WEXITSTATUS(status_) == 0); }
  static TempDir* dir_;
  static int status_;
};
TempDir* ShippedNetSpill::dir_ = nullptr;
int ShippedNetSpill::status_ = -1;

TEST_F(ShippedNetSpill, EightBitModeRefusesTheFloatNet) {
  // The float weights in the 8-bit mode: refused, nothing written; the
  // 8-bit model in the same mode runs.
  const std::string d = Fresh(*dir_, "refused");
  const SpillRun r = Spill(d, "../fm_test_int8_unique_top.prototxt ../fm.weights 1 INT8_NEURON");
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("layerspill: ../fm.weights is a float net"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("INT8_NEURON needs the .int8qmodel"), std::string::npos) << r.err;
  EXPECT_TRUE(Files(d).empty());
  const std::string ok = Fresh(*dir_, "accepted");
  EXPECT_EQ(Spill(ok, "../fm_test_int8_unique_top.prototxt ../fm.int8qmodel 1 INT8_NEURON").status, 0);
}

TEST_F(ShippedNetSpill, FloatRunWritesTheFrameworksOutputs) {
  const std::string d = Fresh(*dir_, "float");
  ASSERT_EQ(Spill(d, "../fm.prototxt ../fm.weights 2 FP32").status, 0);
  const std::string out = OutputDir(d);
  qrn::Net<float> net(*dir_ / "fm.prototxt", qrn::TEST);
  net.CopyTrainedLayersFrom(*dir_ / "fm.weights");
  for (const char* pass : {"0", "1"}) {
    net.Forward();
    const std::string folder = out + "/" + pass;
    EXPECT_EQ(Files(folder).size(), net.layers().size() + 1) << "a file per layer and the labels";
    for (size_t k = 0; k < net.layers().size(); ++k) {
      std::vector<std::string> expected;
      for (auto* blob : Dumped(net, k))
        for (int i = 0; i < blob->count(); ++i) expected.push_back(Text(blob->cpu_data()[i]));
      ASSERT_EQ(Lines(folder + "/" + std::to_string(k) + net.layer_names()[k] + "_float.txt"), expected)
          << pass << " " << net.layer_names()[k];
    }
    EXPECT_EQ(Lines(folder + "/label_fixpoint.txt"),
              std::vector<std::string>{Text(net.blob_by_name("label")->cpu_data()[0])});
    EXPECT_EQ(Lines(folder + "/0data_float.txt").size(), 28u * 28u) << "the image alone, without its label";
  }
}

TEST_F(ShippedNetSpill, Int8RunWritesTheInt8ForwardsOutputs) {
  const std::string d = Fresh(*dir_, "int8");
  ASSERT_EQ(Spill(d, "../fm_test_int8_unique_top.prototxt ../fm.int8qmodel 2 INT8_NEURON 2").status, 0);
  const std::string out = OutputDir(d);
  EXPECT_EQ(Files(out), (std::set<std::string>{"1"}));
  const std::string folder = out + "/1";

  qrn::Qrn::Get().set_mode(qrn::Qrn::INT8);
  qrn::Net<float> net(*dir_ / "fm_test_int8_unique_top.prototxt", qrn::TEST);
  net.CopyTrainedLayersFrom(*dir_ / "fm.int8qmodel");
  net.Forward();
  net.Forward();
  qrn::Qrn::Get().set_mode(qrn::Qrn::FP32);

  std::vector<std::string> th_lines;
  for (size_t k = 0; k < net.layers().size(); ++k) {
    const auto& p = net.layers()[k]->layer_param();
    SCOPED_TRACE(p.name());
    ASSERT_GT(p.th_top(), 0.0f) << "the calibration fields came with the model";
    const std::string base = folder + "/" + std::to_string(k) + p.name();
    std::vector<std::string> fix, fp32;
    const bool is_signed = net.top_vecs()[k][0]->fixed_sign_type() == qrn::BlobProto_FixedSignType_SIGNED;
    for (auto* blob : Dumped(net, k))
      for (int i = 0; i < blob->count(); ++i) {
        if (p.output_is_float()) {
          fix.push_back(Text(blob->cpu_data()[i]));
          fp32.push_back(fix.back());
        } else {
          const int v = is_signed ? blob->cpu_int8_data()[i] : blob->cpu_unint8_data()[i];
          fix.push_back(Text(v));
          fp32.push_back(Text(static_cast<float>(v) * p.scaleconvertbacktofloat_output()));
        }
      }
    EXPECT_EQ(Lines(base + "_fixpoint.txt"), fix);
    EXPECT_EQ(Lines(base + "_scale_to_fp32.txt"), fp32);
    std::ostringstream th;
    th << std::to_string(k) << p.name() << ", ";
    if (p.output_is_float()) {
      th << "128";
    } else {
      th << std::fixed << std::setprecision(8) << p.scaleconvertbacktofloat_output() * 128;
    }
    th_lines.push_back(th.str());
  }
  EXPECT_EQ(Lines(folder + "/_layerName_and_th.txt"), th_lines);
  EXPECT_EQ(th_lines.back(), "10prob, 128");
  // ReLU outputs are unsigned and reach above 127 only as unsigned values;
  // the classifier's 8-bit output is signed.
  EXPECT_EQ(net.blob_by_name("prob")->holds_float(), true);
  EXPECT_EQ(net.top_vecs()[2][0]->fixed_sign_type(), qrn::BlobProto_FixedSignType_UNSIGNED);
  EXPECT_EQ(net.top_vecs()[9][0]->fixed_sign_type(), qrn::BlobProto_FixedSignType_SIGNED);
}



// A layer's files are named "<k><layer>_float.txt" (or "_fixpoint.txt" and
// "_scale_to_fp32.txt" in 8 bits): a layer name long enough that a written
// file's name passes the longest a name may have (255 bytes here) is
// refused before the first pass, in one line naming the layer, the name's
// length and the limit, and nothing is left; a name of 255 bytes, and a
// long layer LAYERS leaves out, serve. relu3 (index 8) is renamed in the
// definition (and in the 8-bit model, whose thresholds go by name).
TEST_F(ShippedNetSpill, LayerFileNamesServeUpToTheLongestAndOnePastIsRefusedNamingIt) {
  struct Row {
    const char* what;
    bool int8;
    std::string layer;  // relu3's new name
    std::string passes;  // ITERATIONS
    std::string more;    // [ONLY_ITERATION [LAYERS]]
    int status;
    std::string line;  // the one message line ("": none)
    std::string file;  // a file the run's folder holds
  };
  const std::string too_long = "File name too long (a name of 256 bytes, where a name has at most 255)";
  auto refused = [&](const std::string& layer, const char* end, const std::string& why) {
    return "layerspill: cannot write the outputs of layer '" + layer + "' (index 8): its file 8..." + end + ": " + why;
  };
  // "8" + name + "_float.txt": 11 bytes more; "_scale_to_fp32.txt": 19.
  const std::string f255(244, 'f'), f256(245, 'f'), i255(236, 'i'), i256(237, 'i');
  const std::string slashed = "a/" + std::string(242, 's');
  const Row rows[] = {
      {"float, a file name of 255 bytes", false, f255, "1", "", 0, "", "8" + f255 + "_float.txt"},
      {"float, one of 256 bytes", false, f256, "1", "", 1, refused(f256, "_float.txt", too_long), ""},
      {"float, one of 256 bytes, three passes", false, f256, "3", "", 1, refused(f256, "_float.txt", too_long), ""},
      {"float, one of 256 bytes left out by LAYERS", false, f256, "1", "0 conv1,relu1", 0, "", "2relu1_float.txt"},
      {"float, 255 bytes from a name with a slash", false, slashed, "1", "", 0, "",
       "8a_" + std::string(242, 's') + "_float.txt"},
      {"8 bits, a file name of 255 bytes", true, i255, "1", "", 0, "", "8" + i255 + "_scale_to_fp32.txt"},
      {"8 bits, _fixpoint.txt of 250 bytes and _scale_to_fp32.txt of 256", true, i256, "1", "", 1,
       refused(i256, "_scale_to_fp32.txt", too_long), ""},
      {"float, a name holding a NUL byte", false, std::string("re\0lu3", 6), "1", "", 1,
       refused("re\\x00lu3", "_float.txt", "a file name cannot hold a NUL byte"), ""},
  };
  qrn::NetParameter model;
  ASSERT_TRUE(qrn::ReadProtoFromBinaryFile(*dir_ / "fm.int8qmodel", &model));
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string d = Fresh(*dir_, "names" + std::to_string(n++));
    // The definition with relu3 renamed (a protobuf text string: a NUL byte
    // written as \000).
    std::string layer_text;
    for (const char c : row.layer) layer_text += c == '\0' ? std::string("\\000") : std::string(1, c);
    const std::string definition = row.int8 ? "fm_test_int8_unique_top.prototxt" : "fm.prototxt";
    std::ifstream in(*dir_ / definition);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t at = text.find("name: \"relu3\"");
    ASSERT_NE(at, std::string::npos);
    text.replace(at, 13, "name: \"" + layer_text + "\"");
    std::ofstream(d + "/net.prototxt") << text;
    std::string weights = "../fm.weights";
    if (row.int8) {
      qrn::NetParameter renamed(model);
      for (auto& layer : *renamed.mutable_layer())
        if (layer.name() == "relu3") layer.set_name(row.layer);
      ASSERT_TRUE(qrn::WriteProtoToBinaryFile(renamed, d + "/net.int8qmodel"));
      weights = "net.int8qmodel";
    }
    const SpillRun r =
        Spill(d, "net.prototxt " + weights + " " + row.passes + (row.int8 ? " INT8_NEURON " : " FP32 ") + row.more);
    EXPECT_EQ(r.status, row.status) << r.err;
    const std::vector<std::string> messages = Messages(r.err);
    if (row.line.empty()) {
      EXPECT_TRUE(messages.empty()) << r.err;
    } else {
      EXPECT_EQ(messages, std::vector<std::string>{row.line}) << r.err;
    }
    std::set<std::string> dumps;
    for (const std::string& name : Files(d))
      if (name.rfind("log_", 0) == 0) dumps.insert(name);
    if (row.file.empty()) {
      EXPECT_TRUE(dumps.empty()) << "a refused run left " << *dumps.begin();
      continue;
    }
    ASSERT_EQ(dumps.size(), 1u);
    const std::string out = d + "/" + *dumps.begin();
    EXPECT_EQ(Files(out).count(row.file), 1u) << row.file.size() << " bytes";
    if (row.int8) {
      const std::vector<std::string> th = Lines(out + "/_layerName_and_th.txt");
      EXPECT_EQ(th.size() > 8 ? th[8].substr(0, row.layer.size() + 3) : "", "8" + row.layer + ", ");
    }
  }
}

// The bytes of a file.
std::string Bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Every file below dir (relative path -> bytes).
std::map<std::string, std::string> Tree(const std::string& dir) {
  std::map<std::string, std::string> tree;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    tree[e.path().lexically_relative(dir).string()] = e.is_directory() ? "/" : Bytes(e.path());
  return tree;
}

// An 8-bit model made for another definition is refused naming the first
// layer that shows it, and a folder of the run's name (a run in the same
// second) holding an older dump is replaced whole, never mixed; one holding
// a file no run wrote is left alone. The inputs stay byte for byte.
TEST_F(ShippedNetSpill, RunsNeverMixTheirFilesWithOthers) {
  qrn::NetParameter model;
  ASSERT_TRUE(qrn::ReadProtoFromBinaryFile(*dir_ / "fm.int8qmodel", &model));
  qrn::NetParameter without_relu3, with_ghost(model);
  for (const auto& layer : model.layer())
    if (layer.name() != "relu3") *without_relu3.add_layer() = layer;
  qrn::LayerParameter* ghost = with_ghost.add_layer();
  ghost->set_name("ghost");
  ghost->set_th_top(1.0f);
  ASSERT_TRUE(qrn::WriteProtoToBinaryFile(without_relu3, *dir_ / "no_relu3.int8qmodel"));
  ASSERT_TRUE(qrn::WriteProtoToBinaryFile(with_ghost, *dir_ / "ghost.int8qmodel"));
  const std::string definition = "../fm_test_int8_unique_top.prototxt";
  // Folders of the run's name for the seconds it may name its folder in
  // (half a minute, for a loaded machine), each with an older dump (or a
  // file of the user's in it). The seconds count from one reading of the
  // clock: a clock read anew in each turn leaves a second out when it ticks
  // between two turns.
  const std::string earlier_folders =
      "now=$(date +%s); for s in $(seq 0 29); do "
      "f=log_fm_test_int8_unique_top_$(date -d @$((now + s)) +%Y-%m-%d_%H.%M.%S); "
      "mkdir -p $f/3 && echo old > $f/0data_fixpoint.txt && echo old > $f/12stale_fixpoint.txt && "
      "echo old > $f/3/0data_float.txt; ";
  // The float net on images of another size.
  {
    std::ifstream in(*dir_ / "fm.prototxt");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string from = "/usr/share/datasets/fashion-mnist/t10k-images-idx3-ubyte.gz";
    text.replace(text.find(from), from.size(), "../wide.idx");
    std::ofstream(*dir_ / "wide.prototxt") << text;
    std::string idx = {0, 0, 8, 3, 0, 0, 0, 2, 0, 0, 0, 32, 0, 0, 0, 32};
    std::ofstream(*dir_ / "wide.idx", std::ios::binary) << idx << std::string(2 * 32 * 32, '\x40');
  }
  struct Case {
    const char* what;
    std::string args;
    bool user_file;  // a file no run wrote in the earlier folders
    int status;
    std::string message;  // the start of the one line; none when it runs
  };
  const Case cases[] = {
      {"data of another shape", "../wide.prototxt ../fm.weights 1 FP32", false, 1,
       "layerspill: MODEL ../wide.prototxt: the data file ../wide.idx of layer 'data' gives samples of 1 1 32 32 "
       "(1024), so layer 'ip1' takes 1024 inputs a sample where WEIGHTS ../fm.weights has weights for 784"},
      {"model without a layer of the definition", definition + " ../no_relu3.int8qmodel 1 INT8_NEURON", false, 1,
       "layerspill: WEIGHTS ../no_relu3.int8qmodel has no thresholds for layer 'relu3' of MODEL " + definition +
           ": the 8-bit model was made for another definition"},
      {"model with thresholds of a layer the definition lacks", definition + " ../ghost.int8qmodel 1 INT8_NEURON",
       false, 1,
       "layerspill: WEIGHTS ../ghost.int8qmodel holds thresholds for layer 'ghost', which MODEL " + definition +
           " lacks: the 8-bit model was made for another definition"},
      {"older dump of the same name", definition + " ../fm.int8qmodel 1 INT8_NEURON", false, 0, ""},
      {"folder of the same name with a file of the user's", definition + " ../fm.int8qmodel 1 INT8_NEURON", true, 1,
       "layerspill: cannot replace the folder log_fm_test_int8_unique_top_"},
  };
  const std::map<std::string, std::string> inputs_before = {
      {"fm_test_int8_unique_top.prototxt", Bytes(*dir_ / "fm_test_int8_unique_top.prototxt")},
      {"fm.int8qmodel", Bytes(*dir_ / "fm.int8qmodel")},
      {"no_relu3.int8qmodel", Bytes(*dir_ / "no_relu3.int8qmodel")},
      {"ghost.int8qmodel", Bytes(*dir_ / "ghost.int8qmodel")},
      {"fm.weights", Bytes(*dir_ / "fm.weights")},
      {"wide.prototxt", Bytes(*dir_ / "wide.prototxt")},
      {"wide.idx", Bytes(*dir_ / "wide.idx")}};
  int k = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string d = Fresh(*dir_, "mix" + std::to_string(k++));
    const SpillRun r = Spill(d, c.args,
                             earlier_folders + (c.user_file ? "echo mine > $f/notes.txt; " : "") + "done;");
    EXPECT_EQ(r.status, c.status) << r.err;
    tools_test::ExpectMessage(Messages(r.err), c.message, true, r.err);
    for (const auto& [name, bytes] : inputs_before) EXPECT_TRUE(Bytes(*dir_ / name) == bytes) << name << " changed";
    // Every folder holds the earlier dump as it was, or this run's alone.
    int new_dumps = 0;
    for (const auto& e : fs::directory_iterator(d)) {
      const std::string name = e.path().filename().string();
      ASSERT_EQ(name.find(".partial-"), std::string::npos) << "left: " << name;
      const std::map<std::string, std::string> tree = Tree(e.path());
      if (tree.count("12stale_fixpoint.txt") != 0) {
        EXPECT_EQ(tree.size(), c.user_file ? 5u : 4u) << name;
        EXPECT_EQ(tree.at("0data_fixpoint.txt"), "old\n") << name;
        continue;
      }
      ++new_dumps;
      EXPECT_EQ(tree.count("3"), 0u) << name;
      EXPECT_NE(tree.count("_layerName_and_th.txt"), 0u) << name;
    }
    EXPECT_EQ(new_dumps, c.status == 0 ? 1 : 0);
  }
}

// Runs the bash commands `script` in dir ($LS is layerspill): bash for
// <(...) and job control. Standard output and error together.
SpillRun SpillBash(const std::string& dir, const std::string& script) {
  const TempDir capture;
  const std::string cmd = "cd '" + dir + "' && LS='" LAYERSPILL_BIN "' GLOG_logtostderr=1 /bin/bash -c '" + script +
                          "' > '" + (capture / "out.txt") + "' 2>&1";
  const int status = std::system(cmd.c_str());
  std::ifstream in(capture / "out.txt");
  const std::string out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return SpillRun{WIFEXITED(status) ? WEXITSTATUS(status) : -1, out, out};
}

// Every file a user names as a user may give it: a named pipe, <(...), a
// device that never ends, a data file longer than its header says, a name
// that begins with '-', and a run stopped by a signal (Ctrl-C, SIGTERM,
// SIGHUP, SIGQUIT) or a reader that goes away. Each row: the
// status, the one line, every file that was there byte for byte, and no
// output folder of a run that did not end.
TEST(Layerspill, EveryFileAUserCanNameIsReadOnceOrRefusedAndInterruptsLeaveNoResult) {
  const std::string pipe = " is a named pipe, not a regular file: give the file itself";
  const std::string device = " is a character device, not a regular file: give the file itself";
  auto interrupt = [](const std::string& run, const char* signal) {
    return "set -m; " + run + " & p=$!; " + tools_test::WaitUntil("has_name .partial-", 400, "0.05") +
           "sleep 0.3; kill -" + signal + " $p; wait $p";
  };
  struct Case {
    const char* what;
    std::string prepare, script;
    int status;
    std::string line;   // the one "layerspill: " line, a pattern ("": none)
    int new_dumps = 0;  // log_* folders the run leaves
  };
  const Case cases[] = {
      {"MODEL through <(cat)", "", "$LS <(cat m.prototxt) net.weights 1 FLOAT", 1,
       "layerspill: MODEL /dev/fd/[0-9]+" + pipe},
      {"WEIGHTS through <(cat)", "", "$LS m.prototxt <(cat net.weights) 1 FLOAT", 1,
       "layerspill: WEIGHTS /dev/fd/[0-9]+" + pipe},
      {"WEIGHTS a named pipe no one writes", "", "mkfifo w.fifo; $LS m.prototxt w.fifo 1 FLOAT; s=$?; rm w.fifo; exit $s", 1,
       "layerspill: WEIGHTS w.fifo" + pipe},
      {"MODEL /dev/zero", "", "$LS /dev/zero net.weights 1 FLOAT", 1, "layerspill: MODEL /dev/zero" + device},
      {"images from /dev/zero", "", "$LS zero_data.prototxt net.weights 1 FLOAT", 1,
       "layerspill: MODEL zero_data.prototxt: the data file /dev/zero of layer 'data'" + device},
      {"labels from /dev/zero", "", "$LS zero_label.prototxt net.weights 1 FLOAT", 1,
       "layerspill: MODEL zero_label.prototxt: the label file /dev/zero of layer 'data'" + device},
      {"images beyond what the header says", "", "$LS long_data.prototxt net.weights 1 FLOAT", 1,
       "layerspill: MODEL long_data.prototxt: Data layer 'data': cannot read images long.idx: holds more values than "
       "the 1568 its header says"},
      {"a definition named -m.prototxt", "cp m.prototxt ./-m.prototxt", "$LS -m.prototxt net.weights 1 FLOAT", 0, "",
       1},
      {"Ctrl-C while the passes run", "", interrupt("$LS m.prototxt net.weights 10000 FLOAT", "INT"), 130,
       "layerspill: interrupted by signal 2; this run's temporary files are removed"},
      {"SIGTERM while the passes run", "", interrupt("$LS m.prototxt net.weights 10000 FLOAT", "TERM"), 143,
       "layerspill: interrupted by signal 15; this run's temporary files are removed"},
      {"SIGHUP (the terminal closed) while the passes run", "",
       interrupt("$LS m.prototxt net.weights 10000 FLOAT", "HUP"), 129,
       "layerspill: interrupted by signal 1; this run's temporary files are removed"},
      {"SIGQUIT while the passes run", "", "ulimit -c 0; " + interrupt("$LS m.prototxt net.weights 10000 FLOAT", "QUIT"),
       131, "layerspill: interrupted by signal 3; this run's temporary files are removed"},
      {"the reader of its output goes away", "",
       "$LS m.prototxt net.weights 10000 FLOAT 2>&1 | head -c 1 > /dev/null; exit ${PIPESTATUS[0]}", 141, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    tools_test::WriteEndlessDataNets(dir.path(), kModelDir);
    if (!c.prepare.empty()) {
      ASSERT_EQ(std::system(("cd '" + dir.path() + "' && " + c.prepare).c_str()), 0);
    }
    const std::map<std::string, std::string> before = Tree(dir.path());
    const SpillRun r = SpillBash(dir.path(), c.script);
    EXPECT_EQ(r.status, c.status) << r.err;
    const std::vector<std::string> messages = Messages(r.err);
    if (c.line.empty()) {
      EXPECT_TRUE(messages.empty()) << r.err;
    } else {
      ASSERT_EQ(messages.size(), 1u) << r.err;
      EXPECT_TRUE(std::regex_match(messages[0], std::regex(c.line))) << messages[0];
    }
    EXPECT_EQ(r.err.find("terminate called"), std::string::npos) << r.err;
    // What was there is as it was; a run that ended leaves its folder, one
    // that did not leaves nothing.
    std::map<std::string, std::string> after = Tree(dir.path());
    int new_dumps = 0;
    for (auto it = after.begin(); it != after.end();) {
      const bool dump = it->first.rfind("log_", 0) == 0 && before.count(it->first) == 0;
      if (dump && it->first.find('/') == std::string::npos) ++new_dumps;
      it = dump ? after.erase(it) : std::next(it);
    }
    EXPECT_EQ(new_dumps, c.new_dumps);
    EXPECT_EQ(after, before);
  }
}

}  // namespace
