// The scalefinder program as a user runs it: exit statuses, messages and the
// files left on disk.
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <iterator>
#include <regex>
#include <sstream>

#include "test_util.hpp"

using tools_test::ParseNet;
using tools_test::TempDir;

namespace fs = std::filesystem;

namespace {

struct Result {
  int status;     // exit status, or 128 + signal
  std::string output;  // standard output and error
};

// Runs scalefinder (the built one, or `program`) in dir with the given
// arguments (already shell words), from a shell without PYTHONPATH unless
// `env` sets one: the program finds the rewriter it ships by itself. The
// shell commands `before` run first, in dir, which $D names.
Result Scalefinder(const std::string& dir, const std::string& args, const std::string& env = "",
                   const std::string& program = SCALEFINDER_BIN, const std::string& before = "") {
  const std::string cmd = "D='" + dir + "' && cd \"$D\" && " + before + " env -u PYTHONPATH PATH=/usr/bin:/bin " + env +
                          " GLOG_logtostderr=1 GLOG_minloglevel=0 '" + program + "' " + args + " 2>&1";
  Result r{-1, ""};
  FILE* pipe = popen(cmd.c_str(), "r");
  if (pipe == nullptr) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) r.output.append(buf, n);
  const int raw = pclose(pipe);
  r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
  return r;
}

bool Exists(const std::string& path) { return fs::exists(path); }

// A small float net: data -> conv(70) -> relu -> conv(3), without a name.
void WriteNet(const std::string& dir) {
  const std::string text =
      "layer { name: 'data' type: 'DummyData' top: 'data' dummy_data_param { shape { dim: 1 dim: 2 dim: 4 dim: 4 } "
      "data_filler { type: 'gaussian' } } } "
      "layer { name: 'c1' type: 'Convolution' bottom: 'data' top: 'c1' convolution_param { num_output: 70 kernel_size: 1 "
      "weight_filler { type: 'gaussian' } } } "
      "layer { name: 'r' type: 'ReLU' bottom: 'c1' top: 'c1' } "
      "layer { name: 'c2' type: 'Convolution' bottom: 'c1' top: 'c2' convolution_param { num_output: 3 kernel_size: 1 "
      "weight_filler { type: 'gaussian' } } }";
  qrn::Net<float> net(ParseNet(text));
  qrn::NetParameter weights;
  net.ToProto(&weights);
  fs::create_directories(dir);
  ASSERT_TRUE(qrn::WriteProtoToTextFile(ParseNet(text), dir + "/m.prototxt"));
  ASSERT_TRUE(qrn::WriteProtoToBinaryFile(weights, dir + "/net.weights"));
}

std::vector<std::string> Listing(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

const char* kFiles = "--model=m.prototxt --weights=net.weights";

TEST(ScalefinderCli, UsageAndUnknownCommand) {
  TempDir dir;
  // --help succeeds; no command, or two, is a usage error.
  for (const auto& [args, status] : {std::pair<const char*, int>{"", 2}, {"quantize graph_transform", 2}, {"--help", 0}}) {
    const Result r = Scalefinder(dir.path(), args);
    EXPECT_EQ(r.status, status) << r.output;
    EXPECT_NE(r.output.find("usage: scalefinder <command> <args>"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("-conv_group (split convolution into group) type: bool default: false"),
              std::string::npos);
    EXPECT_NE(r.output.find("version with commit id:"), std::string::npos);
  }
  const Result r = Scalefinder(dir.path(), "frobnicate");
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.output.find("\nscalefinder: Unknown action: frobnicate (available qrn actions: graph_transform, "
                          "quantize, release)\n"),
            std::string::npos)
      << r.output;
  EXPECT_EQ(r.output.find("Check failure"), std::string::npos) << r.output;
}

// The lines of a run's output that the program wrote as its own messages
// (not the heading of the usage text that follows a usage error).
std::vector<std::string> Messages(const std::string& output) {
  return tools_test::MessageLines(output, "scalefinder: ", "scalefinder: command line brew");
}

TEST(ScalefinderCli, GraphTransformWithoutRewriteCopiesAndMoves) {
  TempDir dir;
  WriteNet(dir.path());
  const Result r = Scalefinder(dir.path(), kFiles + std::string(" graph_transform"));
  EXPECT_EQ(r.status, 1) << r.output;  // nothing was rewritten, and it says so
  ASSERT_EQ(Messages(r.output).size(), 1u) << r.output;
  EXPECT_EQ(Messages(r.output)[0].rfind("scalefinder: graph_transform rewrote nothing: no rewriting option was given", 0),
            0u);
  EXPECT_EQ(Listing(dir.path()), (std::vector<std::string>{"m.prototxt", "m.prototxt_optimized", "net.weights",
                                                           "net.weights_optimized"}));
}

TEST(ScalefinderCli, OptionThatNeedsTheRewriterStartsIt) {
  TempDir dir;
  WriteNet(dir.path());
  const Result r = Scalefinder(dir.path(), kFiles + std::string(" --per_channel graph_transform"));
  EXPECT_EQ(r.status, 0) << r.output;
  // The rewriter writes the run's own intermediate files: a suffix of the run.
  EXPECT_TRUE(std::regex_search(r.output, std::regex("cmd_str:python3 -m Net_Refiner --name net --proto_fp32 m.prototxt "
                                                     "--model_fp32 net.weights --postfix _run-[A-Za-z0-9]{6} "
                                                     "--fp32_diff 0.001 --merge_conv_scale\n")))
      << r.output;
  EXPECT_EQ(Listing(dir.path()), (std::vector<std::string>{"m.prototxt", "m.prototxt_optimized", "net.weights",
                                                           "net.weights_optimized"}));
  // The stand-in names the net after the weights.
  qrn::NetParameter rewritten;
  ASSERT_TRUE(qrn::ReadProtoFromTextFile(dir / "m.prototxt_optimized", &rewritten));
  EXPECT_EQ(rewritten.name(), "net");
}

TEST(ScalefinderCli, FailingRewriterStopsWithStatusOne) {
  // A rewriter the user points at comes before the shipped one; this one
  // writes half its output and fails.
  TempDir dir;
  WriteNet(dir.path());
  fs::create_directories(dir / "fake/Net_Refiner");
  std::ofstream(dir / "fake/Net_Refiner/__init__.py");
  std::ofstream(dir / "fake/Net_Refiner/__main__.py")
      << "import sys\na = sys.argv\nopen(a[a.index('--proto_fp32') + 1] + a[a.index('--postfix') + 1], 'w').write('half')\n"
         "raise SystemExit(1)\n";
  const Result r = Scalefinder(dir.path(), kFiles + std::string(" --graph_transform quantize"),
                               "PYTHONPATH='" + (dir / "fake") + "'");
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_NE(r.output.find("Error:Failed to invoke python script!"), std::string::npos) << r.output;
  EXPECT_EQ(r.output.find("Running for"), std::string::npos);  // nothing after it ran
  EXPECT_EQ(Listing(dir.path()), (std::vector<std::string>{"fake", "m.prototxt", "net.weights"}));
}

TEST(ScalefinderCli, EveryRewriterOptionFindsTheShippedRewriter) {
  for (const char* option : {"--per_channel", "--fuse_preprocess", "--accuracy_opt", "--graph_transform"}) {
    SCOPED_TRACE(option);
    TempDir dir;
    WriteNet(dir.path());
    const Result r = Scalefinder(dir.path(), kFiles + std::string(" ") + option + " graph_transform");
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("Net_Refiner: net net written to"), std::string::npos) << r.output;
    EXPECT_EQ(Listing(dir.path()), (std::vector<std::string>{"m.prototxt", "m.prototxt_optimized", "net.weights",
                                                             "net.weights_optimized"}));
  }
}

TEST(ScalefinderCli, PerChannelQuantizeOfTheShippedModelWithoutSetUp) {
  TempDir dir;
  fs::copy_file(MODEL_DIR "/fashion_mnist.prototxt", dir / "fm.prototxt");
  fs::copy_file(MODEL_DIR "/fashion_mnist.weights", dir / "fm.weights");
  const Result r = Scalefinder(dir.path(), "--model=fm.prototxt --weights=fm.weights --iterations=2 --per_channel quantize");
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output.find("No module named"), std::string::npos) << r.output;
  EXPECT_GT(fs::file_size(dir / "fm.int8qmodel"), 0u);
  EXPECT_TRUE(Exists(dir / "fm_deploy_int8_unique_top.prototxt"));
}

TEST(ScalefinderCli, InstalledProgramFindsTheRewriterInShare) {
  // bin/scalefinder with share/scalefinder/Net_Refiner finds it; a copy of
  // the program alone does not, fails as the rewriter fails, and leaves
  // nothing behind.
  TempDir dir;
  WriteNet(dir / "work");
  fs::create_directories(dir / "prefix/bin");
  fs::create_directories(dir / "prefix/share/scalefinder");
  fs::create_directories(dir / "lonely");
  fs::copy_file(SCALEFINDER_BIN, dir / "prefix/bin/scalefinder");
  fs::copy_file(SCALEFINDER_BIN, dir / "lonely/scalefinder");
  fs::create_directories(dir / "prefix/share/scalefinder/Net_Refiner");
  for (const auto& e : fs::directory_iterator(NET_REFINER_DIR "/Net_Refiner"))
    if (e.path().extension() == ".py")
      fs::copy_file(e.path(), dir / ("prefix/share/scalefinder/Net_Refiner/" + e.path().filename().string()));
  const std::string args = kFiles + std::string(" --per_channel graph_transform");
  Result r = Scalefinder(dir / "work", args, "", dir / "prefix/bin/scalefinder");
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(Exists(dir / "work/net.weights_optimized"));
  fs::remove(dir / "work/net.weights_optimized");
  fs::remove(dir / "work/m.prototxt_optimized");
  r = Scalefinder(dir / "work", args, "", dir / "lonely/scalefinder");
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_NE(r.output.find("No module named Net_Refiner"), std::string::npos) << r.output;
  EXPECT_EQ(Listing(dir / "work"), (std::vector<std::string>{"m.prototxt", "net.weights"}));
}

TEST(ScalefinderCli, UnreadableInputsAreNamedAsGivenAndLeaveNothing) {
  struct Case {
    const char *what, *files, *message;
  };
  const Case cases[] = {
      {"missing definition", "--model=nope.prototxt --weights=net.weights", "cannot read --model=nope.prototxt: "},
      {"missing weights", "--model=m.prototxt --weights=nope.weights", "cannot read --weights=nope.weights: "},
      {"definition is a directory", "--model=sub --weights=net.weights", "cannot read --model=sub: it is a directory"},
      {"no definition given", "--weights=net.weights", "--model is not given"},
  };
  for (const Case& c : cases) {
    for (const char* options : {"", "--per_channel", "--conv_group"}) {
      SCOPED_TRACE(std::string(c.what) + " " + options);
      TempDir dir;
      WriteNet(dir.path());
      fs::create_directories(dir / "sub");
      const Result r = Scalefinder(dir.path(), std::string(c.files) + " " + options + " quantize");
      EXPECT_NE(r.status, 0) << r.output;
      EXPECT_NE(r.output.find(c.message), std::string::npos) << r.output;
      EXPECT_EQ(r.output.find("_optimized"), std::string::npos) << r.output;
      EXPECT_EQ(r.output.find("cannot copy"), std::string::npos) << r.output;
      EXPECT_EQ(Listing(dir.path()), (std::vector<std::string>{"m.prototxt", "net.weights", "sub"}));
    }
  }
}

TEST(ScalefinderCli, InputsThatWouldMakeAUselessModelAreRefusedBeforeAnyWork) {
  // Every case's folder holds the same fixtures; each case points at one of
  // them or gives one option value. The refusal names the user's file or
  // option, exits 2, runs nothing and leaves the folder as it was.
  // Status 2 for a mistake on the command line, 1 for a file.
  struct Case {
    const char *what, *args;
    int status;
    const char* message;
  };
  const Case cases[] = {
      {"empty weights file", "--model=m.prototxt --weights=empty.weights", 1, "--weights=empty.weights: holds no layers"},
      {"another net's weights", "--model=m.prototxt --weights=other.weights", 1,
       "--weights=other.weights: none of its 4 layers gives weights to a layer of --model=m.prototxt"},
      {"empty definition", "--model=empty.prototxt --weights=net.weights", 1, "--model=empty.prototxt defines no layers"},
      {"truncated definition", "--model=trunc.prototxt --weights=net.weights", 1,
       "cannot parse --model=trunc.prototxt: not a text net definition"},
      {"truncated weights", "--model=m.prototxt --weights=trunc.weights", 1,
       "cannot parse --weights=trunc.weights: not a binary weights file"},
      {"no iterations", "--iterations=0", 2, "--iterations=0: the statistics passes need at least 1"},
      {"negative iterations", "--iterations=-5", 2, "--iterations=-5: the statistics passes need at least 1"},
      {"unknown threshold method", "--th_method=FOO", 2, "--th_method=FOO: not a threshold method (KL, SYMKL or JSD)"},
      {"bit width nothing makes", "--bitwidth=TO_INT16", 2,
       "--bitwidth=TO_INT16: the calibration makes 8-bit models only"},
      {"statistics file that is a folder", "--load_dist=sub", 1, "cannot read --load_dist=sub: it is a directory"},
      {"statistics dump into a missing folder", "--dump_dist=nowhere/deeper/net.dist", 1,
       "cannot write --dump_dist=nowhere/deeper/net.dist: folder nowhere does not exist"},
      {"statistics dump onto a folder", "--dump_dist=sub", 1, "cannot write --dump_dist=sub: it is a directory"},
  };
  const std::vector<std::string> fixtures = {"empty.prototxt", "empty.weights", "m.prototxt", "net.weights",
                                             "other.weights",  "sub",           "trunc.prototxt", "trunc.weights"};
  for (const Case& c : cases) {
    for (const char* command : {"quantize", "--per_channel quantize"}) {
      SCOPED_TRACE(std::string(c.what) + ", " + command);
      TempDir dir;
      WriteNet(dir.path());
      fs::create_directories(dir / "sub");
      std::ofstream(dir / "empty.prototxt");
      std::ofstream(dir / "empty.weights");
      fs::copy_file(MODEL_DIR "/fashion_mnist.weights", dir / "other.weights");
      for (const char* name : {"m.prototxt", "net.weights"}) {
        fs::copy_file(dir / name, dir / (std::string("trunc") + fs::path(name).extension().string()));
        fs::resize_file(dir / (std::string("trunc") + fs::path(name).extension().string()),
                        fs::file_size(dir / name) / 2);
      }
      const std::string files = std::string(c.args).rfind("--model", 0) == 0 ? "" : kFiles;
      const Result r = Scalefinder(dir.path(), files + " " + c.args + " " + command);
      EXPECT_EQ(r.status, c.status) << r.output;
      EXPECT_NE(r.output.find(c.message), std::string::npos) << r.output;
      EXPECT_EQ(r.output.find("_optimized"), std::string::npos) << r.output;
      EXPECT_EQ(r.output.find("Running for"), std::string::npos) << r.output;
      EXPECT_EQ(r.output.find("cmd_str:"), std::string::npos) << "the rewriter was started";
      EXPECT_EQ(Listing(dir.path()), fixtures);
    }
  }
}

TEST(ScalefinderCli, MethodAndBitWidthNamesInAnyCase) {
  TempDir dir;
  WriteNet(dir.path());
  const Result r = Scalefinder(dir.path(), kFiles + std::string(" --th_method=symkl --bitwidth=to_int8 --iterations=1 "
                                                                "--save_model=false quantize"));
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("int8 calibration done."), std::string::npos) << r.output;
}

TEST(ScalefinderCli, RewriterReadsCommentsOfAnyEncoding) {
  // Bytes that are not UTF-8 in a comment: scalefinder's reader skips them,
  // and so does the rewriter, which keeps them in its copy.
  TempDir dir;
  WriteNet(dir.path());
  const std::string comment = "# caf\xe9 \xff\n";
  std::ifstream in(dir / "m.prototxt");
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::ofstream(dir / "m.prototxt", std::ios::trunc) << comment << text;
  const Result r = Scalefinder(dir.path(), kFiles + std::string(" --per_channel --iterations=1 quantize"));
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output.find("Traceback"), std::string::npos) << r.output;
  EXPECT_TRUE(Exists(dir / "net.int8qmodel"));
}

TEST(ScalefinderCli, RunThatFailsLaterLeavesNoRewrittenFiles) {
  // The rewritten definition holds a type the calibration refuses: the run
  // ends after the rewrite, and its files go with it.
  for (const char* options : {"", "--graph_transform", "--conv_group"}) {
    SCOPED_TRACE(options);
    TempDir dir;
    WriteNet(dir.path());
    std::ofstream(dir / "m.prototxt", std::ios::app) << " layer { name: 'odd' type: 'input' bottom: 'c2' top: 'o' }";
    const Result r = Scalefinder(dir.path(), kFiles + std::string(" ") + options + " quantize");
    EXPECT_NE(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("Calibration does not support input !"), std::string::npos) << r.output;
    EXPECT_EQ(Listing(dir.path()), (std::vector<std::string>{"m.prototxt", "net.weights"}));
  }
}

TEST(ScalefinderCli, ConvGroupLeavesTheRewrittenNetOnly) {
  // The first step's copies are the run's intermediate files: they go.
  TempDir dir;
  WriteNet(dir.path());
  const Result r = Scalefinder(dir.path(), kFiles + std::string(" --conv_group graph_transform"));
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(Listing(dir.path()),
            (std::vector<std::string>{"m.prototxt", "m.prototxt_optimized", "net.weights", "net.weights_optimized"}));
}

TEST(ScalefinderCli, QuantizeWritesTheModelAndCleansUp) {
  // The outputs are named after the weights; the intermediate files go,
  // except the rewritten weights when the rewriter ran.  The calibration's
  // text dumps land in dist/ and log/, made when missing.
  const std::vector<std::string> outputs = {"net.int8qmodel", "net_deploy_fp32_unique_top.prototxt",
                                            "net_deploy_int8_unique_top.prototxt"};
  const std::vector<std::string> tests = {"net_test_fp32_unique_top.prototxt", "net_test_int8_unique_top.prototxt"};
  struct Case {
    const char* options;
    std::vector<std::vector<std::string>> left;
  };
  for (const Case& c : {Case{"", {outputs}}, Case{"--graph_transform", {outputs, {"net.weights_optimized"}}},
                        Case{"--save_test_proto", {outputs, tests}}, Case{"--save_model=false", {}}}) {
    SCOPED_TRACE(c.options);
    TempDir dir;
    WriteNet(dir.path());
    const Result r = Scalefinder(dir.path(), kFiles + std::string(" ") + c.options + " --iterations=3 quantize");
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("Running for 3 iterations."), std::string::npos);
    EXPECT_NE(r.output.find("Running for 0 mode."), std::string::npos);
    EXPECT_NE(r.output.find("int8 calibration done."), std::string::npos) << r.output;
    // dist/ and log/ hold the text dumps of the statistics and thresholds.
    std::vector<std::string> expected = {"dist", "log", "m.prototxt", "net.weights"};
    for (const auto& group : c.left) expected.insert(expected.end(), group.begin(), group.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(Listing(dir.path()), expected);
  }
}

TEST(ScalefinderCli, QuantizeStatisticsFileDumpAndReload) {
  TempDir dir;
  WriteNet(dir.path());
  Result r = Scalefinder(dir.path(), kFiles + std::string(" --iterations=2 --dump_dist=stats/net.dist quantize"));
  ASSERT_EQ(r.status, 0) << r.output;
  // data, c1, r, c2: four records.
  EXPECT_EQ(fs::file_size(dir / "stats/net.dist"), 4u * 8409120u);
  std::ifstream model(dir / "net.int8qmodel", std::ios::binary);
  const std::string first((std::istreambuf_iterator<char>(model)), std::istreambuf_iterator<char>());

  // Reloaded statistics give the same model without a forward pass.
  fs::remove(dir / "net.int8qmodel");
  r = Scalefinder(dir.path(), kFiles + std::string(" --load_dist=stats/net.dist --dump_dist=ignored quantize"));
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output.find("get absolute max iterations"), std::string::npos);
  EXPECT_FALSE(Exists(dir / "ignored"));
  std::ifstream again(dir / "net.int8qmodel", std::ios::binary);
  EXPECT_TRUE(first == std::string((std::istreambuf_iterator<char>(again)), std::istreambuf_iterator<char>()));

  // A file of another net is refused with the sizes.
  fs::resize_file(dir / "stats/net.dist", 3u * 8409120u);
  r = Scalefinder(dir.path(), kFiles + std::string(" --load_dist=stats/net.dist quantize"));
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.output.find("has 25227360 bytes"), std::string::npos) << r.output;
  for (const std::string& name : Listing(dir.path()))
    EXPECT_EQ(name.find("_optimized"), std::string::npos) << "left by the failed run: " << name;
}

TEST(ScalefinderCli, PathsWithShellCharactersStayWords) {
  TempDir dir;
  const std::string odd = dir / "my dir;touch injected";
  WriteNet(odd);
  const Result r = Scalefinder(dir.path(), "'--model=" + odd + "/m.prototxt' '--weights=" + odd +
                                               "/net.weights' --accuracy_opt graph_transform");
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_FALSE(Exists(dir / "injected"));
  EXPECT_FALSE(Exists(odd + "/injected"));
  EXPECT_TRUE(Exists(odd + "/net.weights_optimized"));
  EXPECT_TRUE(Exists(odd + "/m.prototxt_optimized"));
  EXPECT_NE(r.output.find("--proto_fp32 '" + odd + "/m.prototxt'"), std::string::npos) << r.output;
}

// Every mistake a user can make: the exit status (2 for the command line, 1
// for a file or a place to write), one line "scalefinder: ..." naming the
// problem and the user's own file or option, no abort, and nothing left in the
// folders, neither output nor intermediate file.
TEST(ScalefinderCli, EveryMistakeIsOneLineAndLeavesNothing) {
  TempDir dir;
  tools_test::WriteShippedNetMistakes(dir.path(), MODEL_DIR);
  // Statistics files: noise of one record's size, and two empty records
  // (a file of another net: this one has 11 layers).
  std::ofstream(dir / "noise.dist", std::ios::binary) << std::string(8409120, '\x7f');
  std::ofstream(dir / "other_net.dist", std::ios::binary) << std::string(2 * 8409120, '\0');
  const std::string fm = "--model=fm.prototxt --weights=fm.weights --iterations=1 ";
  struct Case {
    const char* what;
    std::string args;
    int status;
    const char* line;  // the start of the one message line
    const char* before = "";
    const char* blocker = nullptr;  // a file of this name in the working folder
  };
  const Case cases[] = {
      {"no command", fm, 2, "scalefinder: no command given (quantize, graph_transform or release)"},
      {"two commands", fm + "quantize release", 2, "scalefinder: one command at a time, not quantize release"},
      {"unknown command", fm + "quantise", 2,
       "scalefinder: Unknown action: quantise (available qrn actions: graph_transform, quantize, release)"},
      {"definition not given", "--weights=fm.weights quantize", 2, "scalefinder: --model is not given"},
      {"deploy definition", "--model=deploy.prototxt --weights=fm.weights quantize", 1,
       "scalefinder: --model=deploy.prototxt has no data layer (Data, ImageData, DummyData or AnnotatedData): "},
      {"missing data file", "--model=missing_data.prototxt --weights=fm.weights quantize", 1,
       "scalefinder: --model=missing_data.prototxt: Data layer 'data': cannot read images "},
      {"truncated data file", "--model=truncated_data.prototxt --weights=fm.weights quantize", 1,
       "scalefinder: --model=truncated_data.prototxt: Data layer 'data': cannot read images "},
      {"corrupt data file", "--model=corrupt_data.prototxt --weights=fm.weights quantize", 1,
       "scalefinder: --model=corrupt_data.prototxt: Data layer 'data': cannot read images "},
      {"type the calibration does not support", "--model=unsupported_type.prototxt --weights=fm.weights quantize", 1,
       "scalefinder: --model=unsupported_type.prototxt: Calibration does not support Relu !"},
      {"type the framework lacks", "--model=unknown_type.prototxt --weights=fm.weights graph_transform", 1,
       "scalefinder: --model=unknown_type.prototxt: Unknown layer type: Yolo (layer 'relu1'; known types: "},
      {"unknown bottom", "--model=unknown_bottom.prototxt --weights=fm.weights quantize", 1,
       "scalefinder: --model=unknown_bottom.prototxt: Unknown bottom blob 'pool_1' (layer 'conv2')"},
      {"weights of another shape", "--model=wider.prototxt --weights=fm.weights quantize", 1,
       "scalefinder: --weights=fm.weights does not fit --model=wider.prototxt: Cannot copy blob 0 of layer 'conv1': "
       "shape mismatch"},
      {"weights with a blob the layer lacks", "--model=no_bias.prototxt --weights=fm.weights --per_channel quantize", 1,
       "scalefinder: --weights=fm.weights does not fit --model=no_bias.prototxt: Incompatible number of blobs for "
       "layer conv1"},
      {"statistics file that is text", fm + "--load_dist=fm.prototxt quantize", 1,
       "scalefinder: --load_dist=fm.prototxt is not a statistics file: "},
      {"statistics-sized noise", fm + "--load_dist=noise.dist quantize", 1,
       "scalefinder: --load_dist=noise.dist is not a statistics file: record 0 "},
      {"statistics of another net", fm + "--load_dist=other_net.dist quantize", 1,
       "scalefinder: --load_dist=other_net.dist has 16818240 bytes; the net of --model=fm.prototxt has 11 layers"},
      {"file named dist", fm + "quantize", 1, "scalefinder: cannot write the histograms into dist/: dist is not a folder",
       "", "dist"},
      {"file named log", fm + "quantize", 1, "scalefinder: cannot write the thresholds into log/: log is not a folder",
       "", "log"},
      {"working folder that cannot be written", "--model=\"$D/fm.prototxt\" --weights=\"$D/fm.weights\" quantize", 1,
       "scalefinder: cannot make the folder dist/ for the histograms: ", "mkdir gone && cd gone && rmdir ../gone &&"},
      {"definition's folder that cannot be written", "--model=/dev/fd/3 --weights=fm.weights quantize 3<fm.prototxt", 1,
       "scalefinder: cannot write the rewritten definition beside --model=/dev/fd/3: folder /dev/fd: "},
      {"weights' folder that cannot be written", "--model=fm.prototxt --weights=/dev/fd/3 quantize 3<fm.weights", 1,
       "scalefinder: cannot write the 8-bit model and its definitions beside --weights=/dev/fd/3: folder /dev/fd: "},
      {"statistics folder that cannot be made", fm + "--dump_dist=/proc/zv-none/fm.dist quantize", 1,
       "scalefinder: cannot write --dump_dist=/proc/zv-none/fm.dist: cannot make the folder /proc/zv-none: "},
      {"float input that is not a layer", fm + "--fpfwd_inputs=conv_1 quantize", 2,
       "scalefinder: --fpfwd_inputs=conv_1: no layer named 'conv_1' in the net of --model=fm.prototxt (its layers: "
       "data, conv1, relu1, "},
      {"float block that is not a layer", fm + "--fpfwd_blocks=ip1,prob2 --graph_transform quantize", 2,
       "scalefinder: --fpfwd_blocks=ip1,prob2: no layer named 'prob2' in the net of --model=fm.prototxt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.blocker != nullptr) std::ofstream(dir / c.blocker);
    const std::vector<std::string> before = Listing(dir.path());
    const Result r = Scalefinder(dir.path(), c.args, "", SCALEFINDER_BIN, c.before);
    EXPECT_EQ(r.status, c.status) << r.output;
    const std::vector<std::string> messages = Messages(r.output);
    EXPECT_EQ(messages.size(), 1u) << r.output;
    EXPECT_EQ(messages.empty() ? "" : messages[0].substr(0, std::string(c.line).size()), c.line);
    EXPECT_EQ(r.output.find("Check failure"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("get absolute max"), std::string::npos) << "the statistics passes ran";
    EXPECT_EQ(Listing(dir.path()), before);
    std::error_code ec;
    if (c.blocker != nullptr) fs::remove_all(dir / c.blocker, ec);
  }
}

// A disk that fills while the statistics are written leaves no partial
// file: a 1 MB file system of its own (in a mount namespace of the run
// alone) takes the dump.
TEST(ScalefinderCli, FullDiskLeavesNoPartialStatistics) {
  if (std::system("unshare -m --propagation private true > /dev/null 2>&1") != 0)
    GTEST_SKIP() << "no mount namespaces here";
  TempDir dir;
  WriteNet(dir.path());
  fs::create_directories(dir / "small");
  const std::string inner = "mount -t tmpfs -o size=1m zv-small small && '" SCALEFINDER_BIN "' " +
                            std::string(kFiles) + " --iterations=1 --save_model=false --dump_dist=small/net.dist "
                            "quantize; s=\\$?; echo left: \\$(ls -A small); exit \\$s";
  const Result r = Scalefinder(dir.path(), "-m --propagation private sh -c \"" + inner + "\"", "", "unshare");
  EXPECT_EQ(r.status, 1) << r.output;
  ASSERT_EQ(Messages(r.output).size(), 1u) << r.output;
  EXPECT_EQ(Messages(r.output)[0], "scalefinder: cannot write small/net.dist: No space left on device");
  EXPECT_NE(r.output.find("\nleft:\n"), std::string::npos) << r.output;
  EXPECT_EQ(Listing(dir.path()), (std::vector<std::string>{"m.prototxt", "net.weights", "small"}));
}


// Every file below dir: relative path -> bytes ("/" for a folder, "-> T" for
// a link to T).
std::map<std::string, std::string> Tree(const std::string& dir) {
  std::map<std::string, std::string> tree;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    const std::string name = e.path().lexically_relative(dir).string();
    if (e.is_symlink()) {
      tree[name] = "-> " + fs::read_symlink(e.path()).string();
    } else if (e.is_directory()) {
      tree[name] = "/";
    } else {
      std::ifstream in(e.path(), std::ios::binary);
      tree[name] = std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
  }
  return tree;
}

// An IDX file of n unsigned-byte images of h x w.
void WriteImages(const std::string& path, int n, int h, int w) {
  std::string bytes = {0, 0, 8, 3};
  for (int v : {n, h, w})
    for (int shift : {24, 16, 8, 0}) bytes += static_cast<char>((v >> shift) & 0xff);
  bytes += std::string(static_cast<size_t>(n) * h * w, '\x40');
  std::ofstream(path, std::ios::binary) << bytes;
}

// The shipped definition reading its images from `images` in the run's folder.
void WriteShippedNetOn(const std::string& dir, const std::string& name, const std::string& images) {
  std::ifstream in(MODEL_DIR "/fashion_mnist.prototxt");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string from = "/usr/share/datasets/fashion-mnist/t10k-images-idx3-ubyte.gz";
  text.replace(text.find(from), from.size(), images);
  std::ofstream(dir + "/" + name) << text;
  fs::copy_file(MODEL_DIR "/fashion_mnist.weights", dir + "/fm.weights", fs::copy_options::overwrite_existing);
}

// A run never replaces one of its inputs with an output (through any path or
// link), nor one output with another, nor a folder it replaces whole when it
// holds one of them or a file of the user's; weights that are an 8-bit model
// and data that does not fit the weights are refused naming the file. Each
// refusal is one line before any work, and leaves every file as it was. A
// run over an earlier run's dist/ and log/ replaces them whole.
TEST(ScalefinderCli, RunsNeverReplaceTheirInputsNorMixTheirResults) {
  const std::string never = ": an output never replaces an input";
  const std::string whole = ", and the run replaces that folder whole with its results";
  struct Case {
    const char* what;
    std::string args;
    int status;
    std::string line;  // the one message line (its start when `prefix`)
    std::function<void(const std::string&)> setup = [](const std::string&) {};
    bool prefix = false;
  };
  const Case cases[] = {
      {"statistics over the weights", "--dump_dist=net.weights quantize", 1,
       "scalefinder: --dump_dist=net.weights names the same file as --weights=net.weights" + never},
      {"statistics over the definition by another path", "--dump_dist=./m.prototxt quantize", 1,
       "scalefinder: --dump_dist=./m.prototxt names the same file as --model=m.prototxt" + never},
      {"statistics through a symbolic link to the weights", "--dump_dist=lnk quantize", 1,
       "scalefinder: --dump_dist=lnk names the same file as --weights=net.weights" + never,
       [](const std::string& d) { fs::create_symlink("net.weights", d + "/lnk"); }},
      {"statistics through a hard link to the weights", "--dump_dist=hard quantize", 1,
       "scalefinder: --dump_dist=hard names the same file as --weights=net.weights" + never,
       [](const std::string& d) { fs::create_hard_link(d + "/net.weights", d + "/hard"); }},
      {"statistics over the data file", "--model=local.prototxt --weights=fm.weights --dump_dist=img.idx quantize", 1,
       "scalefinder: --dump_dist=img.idx names the same file as the data file img.idx of layer 'data' "
       "(--model=local.prototxt)" + never,
       [](const std::string& d) {
         WriteImages(d + "/img.idx", 2, 28, 28);
         WriteShippedNetOn(d, "local.prototxt", "img.idx");
       }},
      {"statistics over the 8-bit model", "--dump_dist=net.int8qmodel quantize", 1,
       "scalefinder: the output net.int8qmodel names the same file as --dump_dist=net.int8qmodel: each output is a "
       "file of its own"},
      {"statistics inside dist/", "--dump_dist=dist/net.dist quantize", 1,
       "scalefinder: dist/ holds --dump_dist=dist/net.dist" + whole},
      {"weights inside log/", "--weights=log/net.weights quantize", 1,
       "scalefinder: log/ holds --weights=log/net.weights" + whole,
       [](const std::string& d) {
         fs::create_directories(d + "/log");
         fs::copy_file(d + "/net.weights", d + "/log/net.weights");
       }},
      {"definition named as a deploy output", "--model=net_deploy_fp32_unique_top.prototxt quantize", 1,
       "scalefinder: the output net_deploy_fp32_unique_top.prototxt names the same file as "
       "--model=net_deploy_fp32_unique_top.prototxt" + never,
       [](const std::string& d) { fs::copy_file(d + "/m.prototxt", d + "/net_deploy_fp32_unique_top.prototxt"); }},
      {"rewritten definition over the weights", "--weights=m.prototxt_optimized graph_transform", 1,
       "scalefinder: m.prototxt_optimized names the same file as --weights=m.prototxt_optimized" + never,
       [](const std::string& d) { fs::copy_file(d + "/net.weights", d + "/m.prototxt_optimized"); }},
      {"weights that are an 8-bit model", "--weights=q.int8qmodel quantize", 1,
       "scalefinder: --weights=q.int8qmodel is an 8-bit model (layer 'c1' carries thresholds): the calibration "
       "takes the float weights the model was made from",
       [](const std::string& d) {
         qrn::NetParameter model;
         ASSERT_TRUE(qrn::ReadProtoFromBinaryFile(d + "/net.weights", &model));
         for (auto& layer : *model.mutable_layer())
           if (layer.name() == "c1") layer.set_th_top(3.4e38f);
         ASSERT_TRUE(qrn::WriteProtoToBinaryFile(model, d + "/q.int8qmodel"));
       }},
      {"a file of the user's in dist/", "quantize", 1,
       "scalefinder: cannot replace dist/ with the histograms of this run: it holds dist/notes.txt, which no run of "
       "scalefinder wrote there",
       [](const std::string& d) {
         fs::create_directories(d + "/dist");
         std::ofstream(d + "/dist/notes.txt") << "mine\n";
       }},
      {"data of another shape", "--model=wide.prototxt --weights=fm.weights quantize", 1,
       "scalefinder: --model=wide.prototxt: the data file wide.idx of layer 'data' gives samples of 1 1 32 32 "
       "(1024), so layer 'ip1' takes 1024 inputs a sample where --weights=fm.weights has weights for 784",
       [](const std::string& d) {
         WriteImages(d + "/wide.idx", 2, 32, 32);
         WriteShippedNetOn(d, "wide.prototxt", "wide.idx");
       }},
      {"earlier run's dist/ and log/", "quantize", 0, "",
       [](const std::string& d) {
         fs::create_directories(d + "/dist");
         fs::create_directories(d + "/log");
         for (int k = 0; k < 11; ++k) std::ofstream(d + "/dist/distribution" + std::to_string(k) + ".txt") << "old\n";
         std::ofstream(d + "/log/fm_th.txt") << "old\n";
         std::ofstream(d + "/log/fm_layer_name.txt") << "old\n";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    WriteNet(dir.path());
    c.setup(dir.path());
    const std::map<std::string, std::string> before = Tree(dir.path());
    const std::string files = std::string(c.args.find("--model=") != std::string::npos ? "" : "--model=m.prototxt ") +
                              (c.args.find("--weights=") != std::string::npos ? "" : "--weights=net.weights ");
    const Result r = Scalefinder(dir.path(), files + "--iterations=1 " + c.args);
    EXPECT_EQ(r.status, c.status) << r.output;
    tools_test::ExpectMessage(Messages(r.output), c.line, c.prefix, r.output);
    if (!c.line.empty()) {
      EXPECT_EQ(r.output.find("Running for"), std::string::npos) << "work began";
      EXPECT_TRUE(Tree(dir.path()) == before) << "a file changed or was left";
      continue;
    }
    // The run's results alone: every input as it was, dist/ and log/ of
    // this run (four layers, the net named after the weights).
    std::map<std::string, std::string> after = Tree(dir.path());
    for (const auto& [name, bytes] : before) {
      const bool result = name.rfind("dist", 0) == 0 || name.rfind("log", 0) == 0;
      EXPECT_TRUE(result || after.at(name) == bytes) << name;
    }
    const std::vector<std::string> dist = Listing(dir / "dist"), log = Listing(dir / "log");
    EXPECT_EQ(dist, (std::vector<std::string>{"distribution0.txt", "distribution1.txt", "distribution2.txt",
                                              "distribution3.txt"}));
    EXPECT_EQ(log, (std::vector<std::string>{"net_layer_name.txt", "net_th.txt"}));
    for (const std::string& name : Listing(dir.path())) EXPECT_EQ(name.find(".partial-"), std::string::npos) << name;
  }
}

// Runs in one folder rewrite the net into files of their own: none reads
// another's, and none is left.
TEST(ScalefinderCli, RunsInOneFolderKeepTheirIntermediateFilesApart) {
  TempDir dir;
  WriteNet(dir.path());
  const std::string one = "'" SCALEFINDER_BIN "' " + std::string(kFiles) + " --iterations=2 --per_channel quantize";
  const Result r = Scalefinder(dir.path(), "-c \"for k in 1 2 3 4 5 6; do (" + one +
                                               " > out\\$k.txt 2>&1; echo status \\$?) & done; wait\"",
                               "", "/bin/sh");
  EXPECT_EQ(r.output, "status 0\nstatus 0\nstatus 0\nstatus 0\nstatus 0\nstatus 0\n");
  for (int k = 1; k <= 6; ++k) fs::remove(dir / ("out" + std::to_string(k) + ".txt"));
  EXPECT_EQ(Listing(dir.path()),
            (std::vector<std::string>{"dist", "log", "m.prototxt", "net.int8qmodel", "net.weights",
                                      "net.weights_optimized", "net_deploy_fp32_unique_top.prototxt",
                                      "net_deploy_int8_unique_top.prototxt"}));
}

// A disk that fills while the run writes: an earlier run's dist/ stays as
// it was, nothing of the run is left, and the message says the disk is full
// (while copying the net for the rewrite, or writing the histograms).
TEST(ScalefinderCli, FullDiskKeepsTheEarlierResultsWhole) {
  if (std::system("unshare -m --propagation private true > /dev/null 2>&1") != 0)
    GTEST_SKIP() << "no mount namespaces here";
  struct Case {
    const char* what;
    const char* free;  // what the filler leaves
    std::string line;  // the start of the message line
  };
  const Case cases[] = {
      {"full before the copies", "0", "scalefinder: cannot copy m.prototxt to m.prototxt_run-"},
      {"full while writing the histograms", "12K", "scalefinder: cannot write dist/distribution"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    fs::create_directories(dir / "small");
    const std::string inner =
        "mount -t tmpfs -o size=1m zv-small small && cp m.prototxt net.weights small/ && cd small && mkdir dist && "
        "for k in 0 1 2 3 4 5 6 7 8 9 10; do echo old > dist/distribution\\$k.txt; done && "
        "(dd if=/dev/zero of=filler bs=4k 2>/dev/null; truncate -s -" + std::string(c.free) + " filler) && '" +
        SCALEFINDER_BIN "' " + std::string(kFiles) + " --iterations=1 quantize; s=\\$?; rm filler; "
        "echo left: \\$(ls -A); echo dist: \\$(cat dist/*); exit \\$s";
    WriteNet(dir.path());
    const Result r = Scalefinder(dir.path(), "-m --propagation private sh -c \"" + inner + "\"", "", "unshare");
    EXPECT_EQ(r.status, 1) << r.output;
    const std::vector<std::string> messages = Messages(r.output);
    ASSERT_EQ(messages.size(), 1u) << r.output;
    EXPECT_EQ(messages[0].substr(0, c.line.size()), c.line);
    const std::string full = ": No space left on device";
    EXPECT_EQ(messages[0].substr(messages[0].size() - std::min(messages[0].size(), full.size())), full);
    EXPECT_NE(r.output.find("\nleft: dist m.prototxt net.weights\n"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("\ndist: old old old old old old old old old old old\n"), std::string::npos) << r.output;
  }
}

}  // namespace
