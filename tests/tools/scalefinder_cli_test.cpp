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

#include "../support/default_signals.h"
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
  EXPECT_TRUE(std::regex_search(r.output, std::regex("cmd_str:python3 -m Net_Refiner --name=net --proto_fp32=m.prototxt "
                                                     "--model_fp32=net.weights --postfix=\\.partial-[A-Za-z0-9]{6} "
                                                     "--fp32_diff=0.001 --merge_conv_scale\n")))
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
      << "import sys\na = dict(w.split('=', 1) for w in sys.argv[1:] if '=' in w)\n"
         "open(a['--proto_fp32'] + a['--postfix'], 'w').write('half')\nraise SystemExit(1)\n";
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
  // The rewriter works in the run's own folder beside the weights, on the
  // names of its links there.
  EXPECT_NE(r.output.find("the rewriter works in " + odd + "/net.weights.partial-"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("--proto_fp32=m.prototxt --model_fp32=net.weights "), std::string::npos) << r.output;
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
      {"data file whose name holds a NUL byte", "--model=nul_data.prototxt --weights=fm.weights quantize", 1,
       "scalefinder: --model=nul_data.prototxt: the data file /usr/share/datasets/fashion-mnist/"
       "t10k-images-idx3-ubyte.gz\\x00.gz of layer 'data' holds a NUL byte, which no file name can"},
      {"truncated data file", "--model=truncated_data.prototxt --weights=fm.weights quantize", 1,
       "scalefinder: --model=truncated_data.prototxt: Data layer 'data': cannot read images "},
      {"corrupt data file", "--model=corrupt_data.prototxt --weights=fm.weights quantize", 1,
       "scalefinder: --model=corrupt_data.prototxt: Data layer 'data': cannot read images "},
      {"compressed data without its trailer's length", "--model=cut_data.prototxt --weights=fm.weights quantize", 1,
       "scalefinder: --model=cut_data.prototxt: Data layer 'data': cannot read images cut.idx.gz: the compressed "
       "data is cut short (unexpected end of file)"},
      {"large compressed data without its trailer's last byte",
       "--model=cut1_data.prototxt --weights=fm.weights quantize", 1,
       "scalefinder: --model=cut1_data.prototxt: Data layer 'data': cannot read images cut1.idx.gz: the compressed "
       "data is cut short (unexpected end of file)"},
      {"large compressed data without its trailer", "--model=cut8_data.prototxt --weights=fm.weights quantize", 1,
       "scalefinder: --model=cut8_data.prototxt: Data layer 'data': cannot read images cut8.idx.gz: the compressed "
       "data is cut short (unexpected end of file)"},
      {"compressed data with a flipped CRC", "--model=crc_data.prototxt --weights=fm.weights quantize", 1,
       "scalefinder: --model=crc_data.prototxt: Data layer 'data': cannot read images crc.idx.gz: the compressed "
       "data is damaged (incorrect data check)"},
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
  // Nothing is written beside the definition: one in a folder that cannot
  // be written serves.
  TempDir other;
  WriteNet(other.path());
  const Result r = Scalefinder(other.path(), "--model=/dev/fd/3 --weights=net.weights --iterations=1 quantize 3<m.prototxt");
  EXPECT_EQ(r.status, 0) << r.output;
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


std::map<std::string, std::string> Tree(const std::string& dir) { return tools_test::FileTree(dir); }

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

// A rewriter that ends well must have written a whole net: what it wrote is
// checked as the user's own files are, and a rewriter that writes nothing,
// part of its output or output that does not parse, or that fails or
// crashes, ends the run with status 1 and one line naming the rewriter and
// what is wrong, before any work on its output. Each broken rewriter comes
// first on PATH (a python3 of its own) or PYTHONPATH (a Net_Refiner of its
// own), over the results of earlier runs of both commands, which stay byte
// for byte.
TEST(ScalefinderCli, BrokenRewriterFailsTheRunAndKeepsTheEarlierResults) {
  // The start of each fake Net_Refiner: its output names, and the weights.
  const std::string head =
      "import os, signal, sys\n"
      "a = dict(w.split('=', 1) for w in sys.argv[1:] if '=' in w)\n"
      "proto, weights = a['--proto_fp32'] + a['--postfix'], a['--model_fp32'] + a['--postfix']\n"
      "w = open(a['--model_fp32'], 'rb').read()\n"
      "def definition(text=None):\n"
      "    open(proto, 'w').write(open(a['--proto_fp32']).read() if text is None else text)\n";
  // The weights' top-level fields, each with its field number.
  const std::string fields =
      "def varint(b, i):\n"
      "    v, s = 0, 0\n"
      "    while True:\n"
      "        v, s, i = v | (b[i] & 0x7f) << s, s + 7, i + 1\n"
      "        if b[i - 1] < 0x80: return v, i\n"
      "def fields(b):\n"
      "    out, i = [], 0\n"
      "    while i < len(b):\n"
      "        start, (tag, i) = i, varint(b, i)\n"
      "        if tag & 7 == 0: i = varint(b, i)[1]\n"
      "        elif tag & 7 == 1: i += 8\n"
      "        elif tag & 7 == 5: i += 4\n"
      "        else: n, i = varint(b, i); i += n\n"
      "        out.append((tag >> 3, b[start:i]))\n"
      "    return out\n";
  const std::string rewriter = "scalefinder: the rewriter python3 -m Net_Refiner ended with status ";
  struct Case {
    const char* what;
    std::string python;  // the fake Net_Refiner's body after `head`; "" : a python3 of its own
    std::string line;    // the one message line, a pattern
  };
  const Case cases[] = {
      {"a python3 that ends well having run nothing", "",
       rewriter + "0 without writing the rewritten definition of --model=m\\.prototxt"},
      {"ends well having written nothing", "pass\n",
       rewriter + "0 without writing the rewritten definition of --model=m\\.prototxt"},
      {"writes the definition only", "definition()\n",
       rewriter + "0 without writing the rewritten weights of --weights=net\\.weights"},
      {"writes half the weights", "definition()\nopen(weights, 'wb').write(w[:len(w) // 2])\n",
       rewriter + "0, but cannot parse the rewritten weights of --weights=net\\.weights: not a binary weights file"},
      {"writes the weights of every layer but the last",
       fields + "definition()\nf = fields(w)\nlast = max(k for k, (n, _) in enumerate(f) if n == 2)\n"
                "open(weights, 'wb').write(b''.join(b for k, (n, b) in enumerate(f) if k != last))\n",
       rewriter + "0, but the rewritten weights of --weights=net\\.weights give no weights to layer 'c2', which "
                  "--weights=net\\.weights gives"},
      {"writes empty files", "definition('')\nopen(weights, 'wb')\n",
       rewriter + "0, but the rewritten definition of --model=m\\.prototxt defines no layers"},
      {"writes a definition that does not parse", "definition('layer { name: \"c1\" ')\nopen(weights, 'wb').write(w)\n",
       rewriter + "0, but cannot parse the rewritten definition of --model=m\\.prototxt: not a text net definition "
                  "\\(.*\\)"},
      {"fails having written half", "definition()\nopen(weights, 'wb').write(w[:len(w) // 2])\nsys.exit(3)\n",
       rewriter + "3"},
      {"crashes having written all", "definition()\nopen(weights, 'wb').write(w)\nos.kill(os.getpid(), signal.SIGSEGV)\n",
       "scalefinder: the rewriter python3 -m Net_Refiner was ended by signal 11 \\(Segmentation fault\\)"},
  };
  TempDir dir;
  WriteNet(dir.path());
  const std::string run = std::string(kFiles) + " --iterations=1 --per_channel ";
  for (const char* command : {"graph_transform", "quantize"}) {
    const Result r = Scalefinder(dir.path(), run + command);
    ASSERT_EQ(r.status, 0) << r.output;
  }
  const std::map<std::string, std::string> before = Tree(dir.path());
  ASSERT_EQ(before.count("m.prototxt_optimized") + before.count("net.int8qmodel") + before.count("log/net_th.txt"), 3u);
  for (const Case& c : cases) {
    for (const char* command : {"graph_transform", "quantize"}) {
      SCOPED_TRACE(std::string(c.what) + ", " + command);
      TempDir fake;
      std::string env;
      if (c.python.empty()) {
        fs::create_directories(fake / "bin");
        std::ofstream(fake / "bin/python3") << "#!/bin/sh\nexit 0\n";
        fs::permissions(fake / "bin/python3", fs::perms::owner_all);
        env = "PATH='" + (fake / "bin") + "':/usr/bin:/bin";
      } else {
        fs::create_directories(fake / "Net_Refiner");
        std::ofstream(fake / "Net_Refiner/__init__.py");
        std::ofstream(fake / "Net_Refiner/__main__.py") << head << c.python;
        env = "PYTHONPATH='" + fake.path() + "'";
      }
      const Result r = Scalefinder(dir.path(), run + command, env);
      EXPECT_EQ(r.status, 1) << r.output;
      const std::vector<std::string> messages = Messages(r.output);
      ASSERT_EQ(messages.size(), 1u) << r.output;
      EXPECT_TRUE(std::regex_match(messages[0], std::regex(c.line))) << messages[0];
      EXPECT_EQ(r.output.find("Running for"), std::string::npos) << "work began on the rewriter's output";
      EXPECT_TRUE(Tree(dir.path()) == before) << "an earlier result changed, or a file of the run was left";
    }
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
      {"full before the copies", "0", "scalefinder: cannot copy m.prototxt to net.weights.partial-"},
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

// A disk that fills once the histograms and thresholds are written, while
// the 8-bit model is (the run held at that moment until the disk is full):
// one line naming the model and the cause, no line naming a temporary file,
// nothing more written, and the earlier results as they were.
TEST(ScalefinderCli, FullDiskWhileTheModelIsWrittenIsOneLine) {
  if (std::system("unshare -m --propagation private true > /dev/null 2>&1") != 0)
    GTEST_SKIP() << "no mount namespaces here";
  TempDir dir;
  fs::create_directories(dir / "small");
  WriteNet(dir.path());
  std::ofstream(dir / "inner.sh")
      << "mount -t tmpfs -o size=1m zv-small small && cp m.prototxt net.weights small/ && cd small && mkdir dist && "
         "echo old > dist/distribution0.txt && echo old > net.int8qmodel || exit 20\n"
         "ZV_TOOLS_STOP_AT=thresholds ZV_TOOLS_GO=../go '" SCALEFINDER_BIN "' " + std::string(kFiles) +
             " --iterations=1 quantize > ../out.txt 2>&1 & p=$!\n" +
             tools_test::WaitUntil("has_text \"stopped at thresholds\" ../out.txt", 1500, "0.02") +
             "\ndd if=/dev/zero of=filler bs=4k 2>/dev/null; touch ../go; wait $p; s=$?; rm filler\n"
             "cat ../out.txt; echo left: $(ls -A); echo model: $(cat net.int8qmodel); exit $s\n";
  const Result r = Scalefinder(dir.path(), "-m --propagation private bash inner.sh", "", "unshare");
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_EQ(Messages(r.output),
            std::vector<std::string>{"scalefinder: cannot write net.int8qmodel: No space left on device"})
      << r.output;
  EXPECT_EQ(r.output.find(".partial-"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("\nleft: dist m.prototxt net.int8qmodel net.weights\n"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("\nmodel: old\n"), std::string::npos) << r.output;
}

// Runs the bash commands `script` in dir ($SF is the program), as the
// Scalefinder helper runs the program: bash for <(...) and job control.
Result Bash(const std::string& dir, const std::string& script) {
  return Scalefinder(dir, "-c 'SF=\"" SCALEFINDER_BIN "\"; " + script + "'", "", "/bin/bash");
}

// Starts `run` in the background with job control (so that SIGINT reaches
// it as a terminal's Ctrl-C would), waits until a name with `mark` is in the
// folder, sends `signal` and returns the run's status.
std::string Interrupt(const std::string& run, const std::string& mark, const char* signal) {
  return "set -m; " + run + " & p=$!; " + tools_test::WaitUntil("has_name \"" + mark + "\"", 400, "0.05") +
         "sleep 0.3; kill -" + signal + " $p; wait $p";
}

// Every file a user names, as a user may give it: a named pipe, <(...), a
// device that never ends, a name that begins with '-', a folder where a file
// goes, and a run stopped by Ctrl-C or SIGTERM. Each row: the status, the one
// line, every file that was there byte for byte as it was, and nothing left
// that looks like a result (no copy of the net under a name of its own, no
// model of a run that did not end).
TEST(ScalefinderCli, EveryFileAUserCanNameIsReadOnceOrRefusedAndInterruptsLeaveNoResult) {
  const std::string run = "$SF --model=m.prototxt --weights=net.weights --iterations=1 ";
  const std::string long_run = "$SF --model=m.prototxt --weights=net.weights --iterations=100000 ";
  const std::vector<std::string> model = {"dist", "log", "net.int8qmodel", "net_deploy_fp32_unique_top.prototxt",
                                          "net_deploy_int8_unique_top.prototxt"};
  const std::vector<std::string> dash_model = {"-net.int8qmodel", "-net.weights_optimized",
                                               "-net_deploy_fp32_unique_top.prototxt",
                                               "-net_deploy_int8_unique_top.prototxt", "dist", "log"};
  struct Case {
    const char* what;
    std::string prepare;  // shell commands before the files are noted
    std::string script;
    int status;
    std::string line;  // the one "scalefinder: " line, a pattern ("" : none)
    std::vector<std::string> left = {};  // new names in the folder
    bool before_work = true;  // refused before the statistics passes
  };
  const std::string pipe = " is a named pipe, not a regular file: give the file itself";
  const Case cases[] = {
      {"--model through <(cat)", "", "$SF --model=<(cat m.prototxt) --weights=net.weights quantize", 1,
       "scalefinder: --model=/dev/fd/[0-9]+" + pipe},
      {"--weights through <(cat)", "", "$SF --model=m.prototxt --weights=<(cat net.weights) quantize", 1,
       "scalefinder: --weights=/dev/fd/[0-9]+" + pipe},
      {"--load_dist through <(cat)", "", run + "--load_dist=<(cat net.weights) quantize", 1,
       "scalefinder: --load_dist=/dev/fd/[0-9]+" + pipe},
      {"--weights a named pipe no one writes", "",
       "mkfifo w.fifo; $SF --model=m.prototxt --weights=w.fifo quantize; s=$?; rm w.fifo; exit $s", 1,
       "scalefinder: --weights=w.fifo" + pipe},
      {"graph_transform of a named pipe", "",
       "mkfifo m.fifo; $SF --model=m.fifo --weights=net.weights --per_channel graph_transform; s=$?; rm m.fifo; exit $s",
       1, "scalefinder: --model=m.fifo" + pipe},
      {"images from /dev/zero", "", "$SF --model=zero_data.prototxt --weights=net.weights quantize", 1,
       "scalefinder: --model=zero_data.prototxt: the data file /dev/zero of layer 'data' is a character device, not "
       "a regular file: give the file itself"},
      {"labels from /dev/zero", "", "$SF --model=zero_label.prototxt --weights=net.weights quantize", 1,
       "scalefinder: --model=zero_label.prototxt: the label file /dev/zero of layer 'data' is a character device, "
       "not a regular file: give the file itself"},
      {"images beyond what the header says", "", "$SF --model=long_data.prototxt --weights=net.weights quantize", 1,
       "scalefinder: --model=long_data.prototxt: Data layer 'data': cannot read images long.idx: holds more values "
       "than the 1568 its header says"},
      {"Ctrl-C while the rewriter runs", "",
       Interrupt("PYTHONPATH=\"$PWD/slow\" " + run + "--per_channel quantize", ".partial-", "INT"), 130,
       "scalefinder: interrupted by signal 2; this run's temporary files are removed", {}, false},
      {"SIGTERM while the rewriter runs", "",
       Interrupt("PYTHONPATH=\"$PWD/slow\" " + run + "--graph_transform graph_transform", ".partial-", "TERM"), 143,
       "scalefinder: interrupted by signal 15; this run's temporary files are removed", {}, false},
      {"Ctrl-C in the statistics, over an earlier run's results",
       "mkdir dist log && echo old > dist/distribution0.txt && echo old > log/net_th.txt",
       Interrupt(long_run + "--per_channel --dump_dist=s.dist quantize", "dist.partial-", "INT"), 130,
       "scalefinder: interrupted by signal 2; this run's temporary files are removed", {}, false},
      {"SIGTERM in the statistics", "", Interrupt(long_run + "--per_channel quantize", "dist.partial-", "TERM"), 143,
       "scalefinder: interrupted by signal 15; this run's temporary files are removed", {}, false},
      {"weights named -net.weights, given as ./-net.weights", "cp net.weights ./-net.weights",
       "$SF --model=m.prototxt --weights=./-net.weights --iterations=1 --per_channel quantize", 0, "", dash_model,
       false},
      {"weights named -net.weights, given as they are", "cp net.weights ./-net.weights",
       "$SF --model=m.prototxt --weights=-net.weights --iterations=1 --per_channel quantize", 0, "", dash_model, false},
      {"the model's name is a folder", "mkdir net.int8qmodel", run + "quantize", 1,
       "scalefinder: cannot write the output net.int8qmodel: it is a directory"},
      {"a definition's name is a folder", "mkdir net_deploy_fp32_unique_top.prototxt", run + "quantize", 1,
       "scalefinder: cannot write the output net_deploy_fp32_unique_top.prototxt: it is a directory"},
      {"--dump_dist with a trailing slash", "", run + "--dump_dist=s.dist/ quantize", 1,
       "scalefinder: cannot write --dump_dist=s.dist/: a name that ends in '/' is a folder's, not a file's"},
      {"the rewritten weights' name is a folder", "mkdir net.weights_optimized", run + "--per_channel quantize", 1,
       "scalefinder: cannot write the rewritten weights net.weights_optimized: it is a directory"},
      {"graph_transform onto a folder", "mkdir m.prototxt_optimized", run + "--per_channel graph_transform", 1,
       "scalefinder: cannot write the rewritten net m.prototxt_optimized: it is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    tools_test::WriteEndlessDataNets(dir.path(), MODEL_DIR);
    // A rewriter that takes its time, for the interrupts.
    fs::create_directories(dir / "slow/Net_Refiner");
    std::ofstream(dir / "slow/Net_Refiner/__init__.py");
    std::ofstream(dir / "slow/Net_Refiner/__main__.py") << "import time\ntime.sleep(60)\n";
    if (!c.prepare.empty()) {
      ASSERT_EQ(std::system(("cd '" + dir.path() + "' && " + c.prepare).c_str()), 0);
    }
    const std::map<std::string, std::string> before = Tree(dir.path());
    const Result r = Bash(dir.path(), c.script);
    EXPECT_EQ(r.status, c.status) << r.output;
    const std::vector<std::string> messages = Messages(r.output);
    if (c.line.empty()) {
      EXPECT_TRUE(messages.empty()) << r.output;
    } else {
      ASSERT_EQ(messages.size(), 1u) << r.output;
      EXPECT_TRUE(std::regex_match(messages[0], std::regex(c.line))) << messages[0];
    }
    EXPECT_EQ(r.output.find("Check failure"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("expected one argument"), std::string::npos) << r.output;
    if (c.before_work) {
      EXPECT_EQ(r.output.find("get absolute max"), std::string::npos) << "the statistics passes ran";
    }
    // Every file that was there is as it was, and only the results are new.
    const std::map<std::string, std::string> after = Tree(dir.path());
    std::vector<std::string> names = Listing(dir.path()), expected;
    for (const auto& [name, bytes] : before)
      if (name.find('/') == std::string::npos) expected.push_back(name);
    for (const std::string& name : c.left)
      if (std::find(expected.begin(), expected.end(), name) == expected.end()) expected.push_back(name);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names, expected);
    for (const auto& [name, bytes] : before) {
      const bool replaced = c.status == 0 && (name.rfind("dist", 0) == 0 || name.rfind("log", 0) == 0);
      if (replaced) continue;
      ASSERT_TRUE(after.count(name)) << name;
      EXPECT_EQ(after.at(name), bytes) << name;
    }
  }
}

// The log glog writes with --log_dir on the thresholds' folder (log/) or the
// histograms' (dist/), by any path: the run completes, and the folder holds
// its results and its whole log (an earlier run's go with the older folder).
// A --log_dir inside them, which the run replaces whole, is refused before
// any work.
TEST(ScalefinderCli, LogDirOnTheThresholdsFolderKeepsTheLogBesideThem) {
  const std::string readme =
      "mkdir -p fm && cp m.prototxt fm/fashion_mnist.prototxt && cp net.weights fm/fashion_mnist.weights && "
      "$SF --model=fm/fashion_mnist.prototxt --weights=fm/fashion_mnist.weights --iterations=2 --save_test_proto "
      "--logtostderr=false ";
  struct Case {
    const char* what;
    std::string prepare, log_dir;
    const char* folder;  // where the log is
    int status = 0;
    std::string line = "";
    int runs = 1;  // whose logs are there
  };
  const Case cases[] = {
      {"an empty log/, by its full path", "mkdir log", "--log_dir=\"$PWD/log\"", "log"},
      {"log/ of an earlier run with --log_dir=log", "mkdir log", "--log_dir=log --iterations=1 quantize && $SF "
       "--model=fm/fashion_mnist.prototxt --weights=fm/fashion_mnist.weights --iterations=2 --logtostderr=false "
       "--log_dir=./log/", "log", 0, "", 2},
      {"log/ of an earlier run copied whole (its link to the log a plain file)", "mkdir log",
       "--log_dir=log --iterations=1 quantize && cp -rL log log.copy && rm -r log && mv log.copy log && $SF "
       "--model=fm/fashion_mnist.prototxt --weights=fm/fashion_mnist.weights --iterations=2 --logtostderr=false "
       "--log_dir=log", "log", 0, "", 2},
      {"log/ missing", "", "--log_dir=log", "log"},
      {"log/ a link to a folder", "mkdir elsewhere && ln -s elsewhere log", "--log_dir=log", "log"},
      {"dist/", "mkdir dist", "--log_dir=dist", "dist"},
      {"a folder inside log/", "mkdir -p log/sub", "--log_dir=log/sub", "log", 2,
       "scalefinder: --log_dir=log/sub lies inside log/, which the run replaces whole with its results: give log/ "
       "itself, or a folder outside it"},
      {"a folder that is not there", "", "--log_dir=nowhere", "log", 2,
       "scalefinder: --log_dir=nowhere: no such folder (the log is written into a folder that exists)"},
      {"a file", "", "--log_dir=fm/fashion_mnist.prototxt", "log", 2,
       "scalefinder: --log_dir=fm/fashion_mnist.prototxt: not a folder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    tools_test::WriteEndlessDataNets(dir.path(), MODEL_DIR);
    if (!c.prepare.empty()) {
      ASSERT_EQ(std::system(("cd '" + dir.path() + "' && " + c.prepare).c_str()), 0);
    }
    const Result r = Bash(dir.path(), readme + c.log_dir + " quantize");
    EXPECT_EQ(r.status, c.status) << r.output;
    const std::vector<std::string> messages = Messages(r.output);
    if (c.status != 0) {
      ASSERT_EQ(messages.size(), 1u) << r.output;
      EXPECT_EQ(messages[0], c.line);
      EXPECT_FALSE(Exists(dir / "fm/fashion_mnist.int8qmodel"));
      continue;
    }
    EXPECT_TRUE(messages.empty()) << r.output;
    // The thresholds, and the run's log: every line from the start of the
    // work to the last output written.
    const std::string folder = dir / c.folder;
    EXPECT_GT(fs::file_size(dir / "log/fashion_mnist_th.txt"), 0u);
    EXPECT_TRUE(Exists(dir / "dist/distribution10.txt"));
    std::ifstream in(folder + "/scalefinder.INFO");
    ASSERT_TRUE(in.good()) << "no log in " << c.folder << "/";
    const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(log.find("Running for 2 iterations."), std::string::npos) << log;
    EXPECT_NE(log.find("wrote fm/fashion_mnist_deploy_fp32_unique_top.prototxt"), std::string::npos) << log;
    // Each run's INFO file (an earlier run's log stays with the new
    // thresholds), and the link to the latest.
    int logs = 0;
    for (const std::string& name : Listing(folder)) logs += name.rfind("scalefinder.", 0) == 0;
    EXPECT_EQ(logs, c.runs + 1);
    for (const std::string& name : Listing(dir.path())) EXPECT_EQ(name.find(".partial-"), std::string::npos) << name;
    EXPECT_EQ(Listing(dir / "fm"),
              (std::vector<std::string>{"fashion_mnist.int8qmodel", "fashion_mnist.prototxt", "fashion_mnist.weights",
                                        "fashion_mnist_deploy_fp32_unique_top.prototxt",
                                        "fashion_mnist_deploy_int8_unique_top.prototxt",
                                        "fashion_mnist_test_fp32_unique_top.prototxt",
                                        "fashion_mnist_test_int8_unique_top.prototxt"}));
  }
}

// Two runs at once on one --log_dir=log: the run that ends first puts its
// log/ in place with the other's log, which that run still writes, so that no
// running calibration loses its log; the log ends in the folder it is in when
// its run ends.
TEST(ScalefinderCli, ARunningRunsLogSurvivesAnotherRunReplacingLogDir) {
  TempDir dir;
  tools_test::WriteEndlessDataNets(dir.path(), MODEL_DIR);
  const std::string run = "$SF --model=m.prototxt --weights=net.weights --logtostderr=false --log_dir=log ";
  const Result r = Bash(dir.path(),
                        "mkdir log; " + run + "--iterations=100000 quantize >a.out 2>&1 & a=$!; " +
                        // (The first run well into its passes: a second run reads little of its data.)
                        tools_test::WaitUntil("has_text \"get absolute max iterations\" log/scalefinder.INFO", 300, "0.1") +
                        run + "--iterations=1 quantize >b.out 2>&1 || { echo second run failed; exit 10; }; "
                        "ls log | grep -q \"\\.$a\\$\" || { echo first run lost its log; ls log; exit 11; }; "
                        "kill -TERM $a; wait $a; "
                        "grep -q \"Running for 100000 iterations.\" log/scalefinder.*.$a || { echo no log; exit 12; }");
  EXPECT_EQ(r.status, 0) << r.output;
}

}  // namespace

namespace {

// The statistics file's size for the shipped net: a record for each of its
// 11 layers.
constexpr long long kShippedStatistics = 11LL * 8409120;

// --log_dir on a file system full before the run (refused before any work,
// status 2, nothing made) or that fills while the run writes its log (the
// run ends with status 1 and one line naming the log's file and the bytes
// lost, its results in place): never a log lost while the run says nothing
// and ends with 0. A 64 KiB file system of its own (in a mount namespace of
// the run alone), filled but for the pages the row leaves.
TEST(ScalefinderCli, ALogOnAFullFileSystemIsSaidAndTheStatusTells) {
  if (std::system("unshare -m --propagation private true > /dev/null 2>&1") != 0)
    GTEST_SKIP() << "no mount namespaces here";
  struct Row {
    const char* what;
    int pages_left;  // of the file system's 16
    int status;
    std::string line;  // the one line's start
    std::string also;  // what the line holds further on
    bool results;      // the 8-bit model is in place
  };
  const Row rows[] = {
      {"full before the run", 0, 2, "scalefinder: --log_dir=small: cannot write the log there: No space left on device",
       "", false},
      {"filling while the run goes", 1, 1, "scalefinder: cannot write the log --log_dir=small/scalefinder.",
       ": No space left on device: ", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    TempDir dir;
    tools_test::ShippedNetOnThreeImages(dir.path(), MODEL_DIR);
    fs::create_directories(dir / "small");
    const std::string inner = "mount -t tmpfs -o size=64k zv-small small && dd if=/dev/zero of=small/fill bs=4k count=" +
                              std::to_string(16 - row.pages_left) + " 2>/dev/null; '" SCALEFINDER_BIN
                              "' --model=m.prototxt --weights=net.weights --iterations=1 --logtostderr=false "
                              "--log_dir=small quantize; s=\\$?; echo left: \\$(ls -A small); exit \\$s";
    const Result r = Scalefinder(dir.path(), "-m --propagation private sh -c \"" + inner + "\"", "", "unshare");
    EXPECT_EQ(r.status, row.status) << r.output;
    const std::vector<std::string> lines = Messages(r.output);
    EXPECT_EQ(lines.size(), 1u) << r.output;
    if (lines.size() != 1) continue;
    EXPECT_EQ(lines[0].substr(0, row.line.size()), row.line);
    EXPECT_NE(lines[0].find(row.also), std::string::npos) << lines[0];
    if (row.status == 1) {
      const std::string end = " bytes are lost";
      EXPECT_EQ(lines[0].substr(lines[0].size() - end.size()), end) << lines[0];
    }
    EXPECT_EQ(Exists(dir / "net.int8qmodel"), row.results);
    if (!row.results) {
      EXPECT_NE(r.output.find("\nleft: fill\n"), std::string::npos) << r.output;
    }
  }
}

// --dump_dist naming a descriptor the run was given (/dev/fd/3, /dev/fd/1,
// /proc/self/fd/1, /dev/stdout), as root and as a plain user whose standard
// output leads to a file of root's that the user could not open: the
// statistics are written through the descriptor as it is, whole, and
// nothing is made in /dev or /proc nor refused for want of it; a descriptor
// the run was not given is refused naming it. (Standard output also carries
// the passes' progress.)
TEST(ScalefinderCli, StatisticsIntoADescriptorAreWrittenAsItIs) {
  TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
  tools_test::ShippedNetOnThreeImages(dir.path(), MODEL_DIR);
  const std::string run =
      "env GLOG_logtostderr=1 '" SCALEFINDER_BIN "' --model=m.prototxt --weights=net.weights --iterations=1 ";
  const std::string nobody = "setpriv --reuid=65534 --regid=65534 --clear-groups ";
  struct Row {
    const char* what;
    std::string command;  // in dir, as root; out.dist gets the statistics
    bool plain_user;
    int status;
    bool exact;        // out.dist holds the statistics alone
    std::string line;  // the one line ("" none)
  };
  const Row rows[] = {
      {"root, /dev/fd/3", run + "--dump_dist=/dev/fd/3 quantize 3>out.dist", false, 0, true, ""},
      {"root, /dev/fd/1", run + "--dump_dist=/dev/fd/1 quantize >out.dist", false, 0, false, ""},
      {"root, /proc/self/fd/1", run + "--dump_dist=/proc/self/fd/1 quantize >out.dist", false, 0, false, ""},
      {"a plain user, /dev/stdout to a file of root's", nobody + run + "--dump_dist=/dev/stdout quantize >out.dist",
       true, 0, false, ""},
      {"a plain user, /proc/self/fd/1 to a file of root's",
       nobody + run + "--dump_dist=/proc/self/fd/1 quantize >out.dist", true, 0, false, ""},
      {"a plain user, /dev/fd/3", nobody + run + "--dump_dist=/dev/fd/3 quantize 3>out.dist", true, 0, true, ""},
      {"root, a descriptor not given", run + "--dump_dist=/dev/fd/7 quantize", false, 1, false,
       "scalefinder: cannot write --dump_dist=/dev/fd/7: descriptor 7 is not open (the run was not given it)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    if (row.plain_user && ::geteuid() != 0) continue;  // (only root becomes another user)
    std::error_code ec;
    for (const char* folder : {"dist", "log"}) fs::remove_all(dir / folder, ec);
    fs::remove(dir / "out.dist", ec);
    const Result r = Scalefinder(dir.path(), "", "", "true", "rm -f out.dist && touch out.dist && " + row.command +
                                                                  " 2>err.txt; s=$?; cat err.txt; exit $s;");
    EXPECT_EQ(r.status, row.status) << r.output;
    EXPECT_EQ(Messages(r.output), row.line.empty() ? std::vector<std::string>{} : std::vector<std::string>{row.line})
        << r.output;
    if (row.status != 0) continue;
    const long long size = static_cast<long long>(fs::file_size(dir / "out.dist"));
    if (row.exact) {
      EXPECT_EQ(size, kShippedStatistics);
    } else {
      EXPECT_GE(size, kShippedStatistics);
      EXPECT_LT(size, kShippedStatistics + 4096);
    }
    EXPECT_TRUE(Exists(dir / "net.int8qmodel"));
  }
}

}  // namespace
