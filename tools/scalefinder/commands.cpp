#include "commands.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <set>
#include <system_error>
#include <tuple>
#include <vector>

#include <glog/logging.h>

#include "calibration.hpp"
#include "dist_analysis.hpp"
#include "float_marking.hpp"
#include "graph_query.hpp"
#include "graph_transform.hpp"
#include "output_files.hpp"
#include "qrn/files.hpp"
#include "qrn/qrn.hpp"
#include "scalefinder_flags.hpp"

#ifndef SCALEFINDER_COMMIT_ID
#define SCALEFINDER_COMMIT_ID "0000000000000000000000000000000000000000"
#endif

namespace fs = std::filesystem;

BrewMap g_brew_map;
std::string g_opt_postfix0 = "_";
std::string g_opt_postfix1 = "optimized";
const char* git_commit_id = SCALEFINDER_COMMIT_ID;
std::string g_program_short_name = "scalefinder";

extern char** environ;

#define RegisterBrewFunction(func)                 \
  namespace {                                      \
  class __Registerer_##func {                      \
   public:                                         \
    __Registerer_##func() {                        \
      g_brew_map[#func] = &func;                   \
    }                                              \
  };                                               \
  __Registerer_##func g_registerer_##func;         \
  }

const char* GetCommitId() { return git_commit_id; }

BrewFunction GetBrewFunction(const std::string& name) {
  auto it = g_brew_map.find(name);
  if (it != g_brew_map.end()) return it->second;
  std::string known;
  for (const auto& entry : g_brew_map) known += (known.empty() ? "" : ", ") + entry.first;
  Fail(2, "Unknown action: " + name + " (available qrn actions: " + known + ")");
}

void force_graph_transform_option() {
  if (FLAGS_per_channel || FLAGS_fuse_preprocess || FLAGS_accuracy_opt) FLAGS_graph_transform = true;
}

std::string shell_quote(const std::string& word) {
  static const std::string safe =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-./+,:=@%";
  if (!word.empty() && word.find_first_not_of(safe) == std::string::npos) return word;
  std::string quoted = "'";
  for (char c : word) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

std::string posix_basename(const std::string& path) {
  if (path.empty()) return ".";
  size_t end = path.find_last_not_of('/');
  if (end == std::string::npos) return "/";
  const size_t start = path.find_last_of('/', end);
  return path.substr(start == std::string::npos ? 0 : start + 1,
                     start == std::string::npos ? end + 1 : end - start);
}

std::vector<std::string> net_refiner_args(const std::string& model, const std::string& weight,
                                          const std::string& postfix) {
  // Each value joined to its option, so that a name that begins with '-'
  // is never taken for an option of its own.
  const std::string net_name = posix_basename(rmPostfix(weight));
  std::vector<std::string> args = {"python3", "-m", "Net_Refiner", "--name=" + net_name, "--proto_fp32=" + model,
                                   "--model_fp32=" + weight, "--postfix=" + postfix};
  if (!FLAGS_notmerge_conv_layer.empty()) args.push_back("--notmerge_conv_layer=" + FLAGS_notmerge_conv_layer);
  args.push_back("--fp32_diff=0.001");
  if (FLAGS_per_channel) args.push_back("--merge_conv_scale");
  if (FLAGS_accuracy_opt) args.push_back("--merge_depwise_scale");
  if (FLAGS_fuse_preprocess) args.push_back("--fuse_preprocess");
  return args;
}

std::string net_refiner_command(const std::string& model, const std::string& weight,
                                const std::string& postfix) {
  std::string cmd;
  for (const std::string& word : net_refiner_args(model, weight, postfix))
    cmd += (cmd.empty() ? "" : " ") + shell_quote(word);
  return cmd;
}

std::string net_refiner_home(const std::string& program_dir) {
  for (const std::string& dir : {program_dir, program_dir + "/../share/scalefinder"}) {
    std::error_code ec;
    if (fs::is_regular_file(dir + "/Net_Refiner/__main__.py", ec)) return fs::path(dir).lexically_normal().string();
  }
  return "";
}

std::string program_dir() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : exe.parent_path().string();
}

void add_net_refiner_to_python_path() {
  const std::string dir = program_dir();
  const std::string home = dir.empty() ? std::string() : net_refiner_home(dir);
  if (home.empty()) return;  // left to the user's PYTHONPATH
  const char* old = std::getenv("PYTHONPATH");
  const std::string path = old != nullptr && *old != '\0' ? std::string(old) + ":" + home : home;
  setenv("PYTHONPATH", path.c_str(), 1);
}

namespace {

// The files a run writes beside its inputs (the rewritten definition and
// weights, intermediate and final). A run that fails removes them, so that a
// later run, or the user, never takes a half-made net for a rewritten one.
std::vector<std::string> g_run_files;

// A file of the run (made and entered for removal on a signal by
// qrn::MakeTemporaryFile and its kin), removed when the run fails.
void AddRunFile(const std::string& path) { g_run_files.push_back(path); }

// The folders of text dumps, each written under a temporary name and put in
// place of dist/ and log/ whole when the run has made its outputs.
qrn::FolderWhole g_dist_folder, g_log_folder;

void RemoveIntermediateFiles() {
  for (const std::string& path : g_run_files) {
    std::error_code ec;
    fs::remove(path, ec);
    qrn::KeepOnInterrupt(path);
  }
  g_run_files.clear();
}

void RemoveRunFiles() {
  RemoveIntermediateFiles();
  g_dist_folder.discard();
  g_log_folder.discard();
}

// glog's FATAL ends the process through here: the run's files go first.
void FailAfterRemovingRunFiles() {
  RemoveRunFiles();
  std::abort();
}

void RemoveFile(const std::string& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

// A file the user gave (or a place the run writes) that does not serve:
// status 1. A mistake on the command line itself: status 2.
[[noreturn]] void Refuse(const std::string& why) { Fail(1, why); }
[[noreturn]] void UsageError(const std::string& why) { Fail(2, why); }

std::string Option(const char* flag, const std::string& value) { return std::string("--") + flag + "=" + value; }

// Ends the process naming the path as the user gave it, when it is not a
// file that can be read.
void CheckInputFile(const char* flag, const std::string& path) {
  std::error_code ec;
  if (path.empty()) UsageError(std::string("--") + flag + " is not given");
  if (fs::is_directory(path, ec)) Refuse("cannot read " + Option(flag, path) + ": it is a directory");
  // Never opened when it is not a file: a pipe without a writer would block.
  const std::string irregular = qrn::IrregularInput({{Option(flag, path), path}});
  if (!irregular.empty()) Refuse(irregular);
  std::ifstream in(path, std::ios::binary);
  if (!in) Refuse("cannot read " + Option(flag, path) + ": " + std::strerror(errno));
}

// "" when a file can be made in folder (made and removed again: permission
// bits alone do not tell, as for root or on a read-only mount), else why not.
std::string FolderProblem(const std::string& folder) {
  std::string probe = folder + "/.scalefinder-probe-XXXXXX";
  const int err = qrn::MakeTemporaryFile(&probe, 0);
  if (err != 0) return std::strerror(err);
  const qrn::InterruptsHeld held;
  unlink(probe.c_str());
  qrn::KeepOnInterrupt(probe);
  return "";
}

// Refuses a file the run could not write: a directory (or a name that ends
// in '/'), or a file in a folder that neither exists nor can be made (the
// writer makes the last folder of the path when it is missing, as the
// statistics dump does). `named` is how the message names it.
void CheckOutputPath(const std::string& named, const std::string& path) {
  std::error_code ec;
  if (fs::is_directory(path, ec)) Refuse("cannot write " + named + ": it is a directory");
  // A pipe that no process reads is refused now, not after the work.
  const std::string pipe = qrn::OutputPipeProblem(path);
  if (!pipe.empty()) Refuse("cannot write " + named + ": " + pipe);
  if (!path.empty() && path.back() == '/')
    Refuse("cannot write " + named + ": a name that ends in '/' is a folder's, not a file's");
  fs::path folder = fs::path(path).parent_path();
  if (folder.empty()) folder = ".";
  if (!fs::exists(folder, ec)) {
    const fs::path above = folder.parent_path().empty() ? fs::path(".") : folder.parent_path();
    if (!fs::is_directory(above, ec)) Refuse("cannot write " + named + ": folder " + above.string() + " does not exist");
    const std::string problem = FolderProblem(above.string());
    if (!problem.empty())
      Refuse("cannot write " + named + ": cannot make the folder " + folder.string() + ": " + problem);
    return;
  } else if (!fs::is_directory(folder, ec)) {
    Refuse("cannot write " + named + ": " + folder.string() + " is not a folder");
  }
  const std::string problem = FolderProblem(folder.string());
  if (!problem.empty()) Refuse("cannot write " + named + ": folder " + folder.string() + ": " + problem);
}

void CheckOutputFile(const char* flag, const std::string& path) {
  CheckOutputPath(Option(flag, path), path);
}

// The folder the run writes `what` into, checked before any work.
void CheckOutputFolder(const std::string& what, const std::string& folder) {
  std::error_code ec;
  if (!fs::exists(folder, ec)) {
    const std::string problem = FolderProblem(".");
    if (!problem.empty()) Refuse("cannot make the folder " + folder + "/ for " + what + ": " + problem);
  } else if (!fs::is_directory(folder, ec)) {
    Refuse("cannot write " + what + " into " + folder + "/: " + folder + " is not a folder");
  } else {
    const std::string problem = FolderProblem(folder);
    if (!problem.empty()) Refuse("cannot write " + what + " into " + folder + "/: " + problem);
  }
}

// The folder of a file the user gave, where the run writes beside it.
void CheckFolderBeside(const char* flag, const std::string& path, const std::string& what) {
  const std::string folder = fs::path(path).parent_path().empty() ? "." : fs::path(path).parent_path().string();
  const std::string problem = FolderProblem(folder);
  if (!problem.empty())
    Refuse("cannot write " + what + " beside " + Option(flag, path) + ": folder " + folder + ": " + problem);
}

std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// Option values "quantize" reads, checked before any work: a value the
// calibration does not know would otherwise be taken for its default.
void CheckQuantizeOptions() {
  if (FLAGS_iterations < 1)
    UsageError("--iterations=" + std::to_string(FLAGS_iterations) + ": the statistics passes need at least 1");
  const std::string method = Upper(FLAGS_th_method);
  if (method != "KL" && method != "SYMKL" && method != "JSD")
    UsageError(Option("th_method", FLAGS_th_method) + ": not a threshold method (KL, SYMKL or JSD)");
  FLAGS_th_method = method;
  if (Upper(FLAGS_bitwidth) != "TO_INT8")
    UsageError(Option("bitwidth", FLAGS_bitwidth) + ": the calibration makes 8-bit models only (TO_INT8)");
  if (!FLAGS_load_dist.empty()) {
    CheckInputFile("load_dist", FLAGS_load_dist);
    const std::string problem = statisticsFileProblem(FLAGS_load_dist);
    if (!problem.empty()) Refuse(Option("load_dist", FLAGS_load_dist) + " " + problem);
  } else if (!FLAGS_dump_dist.empty()) {
    CheckOutputFile("dump_dist", FLAGS_dump_dist);
  }
}

// The places "quantize" writes, checked before any work: the text dumps of
// the statistics and thresholds in dist/ and log/ of the working folder (made
// when missing), and, with the model, the folder of the weights.
void CheckQuantizeOutputs() {
  CheckOutputFolder("the histograms", "dist");
  CheckOutputFolder("the thresholds", "log");
  if (FLAGS_save_model) CheckFolderBeside("weights", FLAGS_weights, "the 8-bit model and its definitions");
}

bool EndsWith(const std::string& text, const std::string& end) {
  return text.size() > end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// The files earlier runs leave in dist/ and log/: distribution<k>.txt, and
// <net>_th.txt and <net>_layer_name.txt; in either, glog's log files when
// --log_dir named it.
bool GlogFile(const std::string& name, bool is_folder);
bool DistFile(const std::string& name, bool is_folder) {
  const std::string digits = name.size() > 16 ? name.substr(12, name.size() - 16) : "";
  return GlogFile(name, is_folder) ||
         (!is_folder && name.rfind("distribution", 0) == 0 && EndsWith(name, ".txt") && !digits.empty() &&
          digits.find_first_not_of("0123456789") == std::string::npos);
}
// glog's files of a run of this program whose --log_dir is dist/ or log/:
// <program>.<host>.<user>.log.<LEVEL>.<time>.<pid> and the links
// <program>.<LEVEL> to the latest.
bool GlogFile(const std::string& name, bool is_folder) {
  const std::string program = g_program_short_name + ".";
  if (is_folder || name.find('/') != std::string::npos || name.rfind(program, 0) != 0) return false;
  const std::string rest = name.substr(program.size());
  for (const char* level : {"INFO", "WARNING", "ERROR", "FATAL"})
    if (rest == level || rest.find(std::string(".log.") + level + ".") != std::string::npos) return true;
  return false;
}
bool LogFile(const std::string& name, bool is_folder) {
  return GlogFile(name, is_folder) ||
         (!is_folder && name.find('/') == std::string::npos &&
          (EndsWith(name, "_th.txt") || EndsWith(name, "_layer_name.txt")));
}

// What moves out of an earlier dist/ or log/ into this run's once it is in
// place: glog's files (the log of any run on that --log_dir, finished or
// still writing: every line of it stays in one file), and anything that no
// run wrote there (the user's own, added while this run went).
bool KeptFromEarlier(const std::string& path, bool (*ours)(const std::string&, bool)) {
  struct stat st;
  const bool is_folder = ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  const std::string name = posix_basename(path);
  return GlogFile(name, is_folder) || !ours(name, is_folder);
}
bool KeptFromEarlierDist(const std::string& path) { return KeptFromEarlier(path, &DistFile); }
bool KeptFromEarlierLog(const std::string& path) { return KeptFromEarlier(path, &LogFile); }

// dist/ and log/ are replaced whole by this run's: an older one that holds
// files no run wrote there (the user's own) is refused before any work.
// Then the run's temporary folders are made; their dumps go there.
void BeginDumpFolders() {
  for (const auto& [folder, what, ours] : {std::tuple<const char*, const char*, bool (*)(const std::string&, bool)>{
                                               "dist", "the histograms", &DistFile},
                                           {"log", "the thresholds", &LogFile}}) {
    const std::string foreign = qrn::ForeignEntry(folder, ours);
    if (!foreign.empty())
      Refuse(std::string("cannot replace ") + folder + "/ with " + what + " of this run: it holds " + folder + "/" +
             foreign + ", which no run of scalefinder wrote there");
  }
  for (auto [whole, folder, what] : {std::tuple<qrn::FolderWhole*, const char*, const char*>{
                                         &g_dist_folder, "dist", "the histograms"},
                                     {&g_log_folder, "log", "the thresholds"}}) {
    const std::string problem = whole->begin(folder);
    if (!problem.empty()) Refuse(std::string("cannot write ") + what + " into " + folder + "/: " + problem);
  }
  setDumpFolders(g_dist_folder.path(), g_log_folder.path());
}

// The run's input files, as CheckNetFiles found them: the definition, the
// weights, the statistics to load and the files its data layers read.
std::vector<qrn::RunFile> g_inputs;

// A net's definition and weights as a message names them
// ("--model=m.prototxt", or "the rewritten definition of --model=...").
struct NetFiles {
  std::string model_named, model;
  std::string weights_named, weights;
};

// What the checks of a net's files found.
struct CheckedNet {
  int layers;                          // of the net the calibration builds
  std::set<std::string> blobs, given;  // its layers with blobs; those the weights give
  std::vector<qrn::RunFile> data;      // the files its data layers read
};

// The checks every net the calibration takes must pass, the user's own and
// the one a rewriter made of it alike: the definition and the weights are
// regular files that parse, the definition runs on its own data, the weights
// are float weights; the net the calibration builds from them (unique blob
// names, phase TEST, data batches of 1) is built here, with its data, and
// given its weights, so that whatever in them cannot be built or does not
// fit is refused before any work, naming the file. `refusal` starts each
// message (who made the files, when not the user).
CheckedNet CheckNet(const NetFiles& files, const std::string& refusal = "") {
  for (const auto& [named, path] : {std::pair<std::string, std::string>{files.model_named, files.model},
                                    {files.weights_named, files.weights}}) {
    std::error_code ec;
    if (fs::is_directory(path, ec)) Refuse(refusal + "cannot read " + named + ": it is a directory");
    // Never opened when it is not a file: a pipe without a writer would block.
    const std::string irregular = qrn::IrregularInput({{named, path}});
    if (!irregular.empty()) Refuse(refusal + irregular);
    std::ifstream in(path, std::ios::binary);
    if (!in) Refuse(refusal + "cannot read " + named + ": " + std::strerror(errno));
  }
  qrn::NetParameter model, weights;
  std::string error;
  if (!qrn::ReadProtoFromTextFile(files.model, &model, &error))
    Refuse(refusal + "cannot parse " + files.model_named + ": not a text net definition (" + error + ")");
  if (model.layer_size() == 0) Refuse(refusal + files.model_named + " defines no layers");
  // The statistics run the net on its own data: net inputs, or Input layers
  // as in a deploy definition, would give them nothing but zeros.
  bool has_data = false;
  for (const auto& layer : model.layer())
    has_data = has_data || layer.type() == "Data" || layer.type() == "ImageData" || layer.type() == "DummyData" ||
               layer.type() == "AnnotatedData";
  if (!has_data)
    Refuse(refusal + files.model_named + " has no data layer (Data, ImageData, DummyData or AnnotatedData): the "
           "statistics run the net on its own data, which a deploy definition does not have; give the definition "
           "with the data layer");
  const std::string irregular = qrn::IrregularInput(qrn::DataFilesOf(model));
  if (!irregular.empty()) Refuse(refusal + files.model_named + ": " + irregular);
  if (!qrn::ReadProtoFromBinaryFile(files.weights, &weights))
    Refuse(refusal + "cannot parse " + files.weights_named + ": not a binary weights file");
  for (const auto& layer : weights.layer())
    if (carriesThresholds(layer))
      Refuse(refusal + files.weights_named + " is an 8-bit model (layer '" + layer.name() +
             "' carries thresholds): the calibration takes the float weights the model was made from");
  qrn::NetParameter unique, as_given(model);
  std::unique_ptr<qrn::Net<float>> net;
  try {
    blob_rename_to_unique(unique, as_given);
    net = std::make_unique<qrn::Net<float>>(unique);
  } catch (const qrn::InputError& e) {
    Refuse(refusal + files.model_named + ": " + e.what());
  }
  std::set<std::string> names, weighted;
  for (const auto& layer : model.layer()) names.insert(layer.name());
  bool fits = false;
  for (const auto& layer : weights.layer()) {
    if (layer.blobs_size() == 0) continue;
    weighted.insert(layer.name());
    fits = fits || names.count(layer.name()) != 0;
  }
  CheckedNet checked{static_cast<int>(net->layers().size()), {}, {}, qrn::DataFilesOf(model)};
  for (const auto& layer : net->layers()) {
    if (layer->blobs().empty()) continue;
    checked.blobs.insert(layer->layer_param().name());
    if (weighted.count(layer->layer_param().name()) != 0) checked.given.insert(layer->layer_param().name());
  }
  if (!fits && !checked.blobs.empty()) {
    if (weights.layer_size() == 0) Refuse(refusal + files.weights_named + ": holds no layers");
    Refuse(refusal + files.weights_named + ": none of its " + std::to_string(weights.layer_size()) +
           " layers gives weights to a layer of " + files.model_named);
  }
  const std::string data = dataThatDoesNotFit(*net, weights, model, files.weights_named);
  if (!data.empty()) Refuse(refusal + files.model_named + ": " + data);
  try {
    net->CopyTrainedLayersFrom(weights);
  } catch (const qrn::InputError& e) {
    Refuse(refusal + files.weights_named + " does not fit " + files.model_named + ": " + e.what());
  }
  return checked;
}

// The layers of the user's net that the user's weights give blobs, as
// CheckNetFiles found them.
std::set<std::string> g_given;

// The user's definition and weights, read as the user gave them (the rewrite
// works on copies, whose names would only confuse), through CheckNet.
// Returns the layer count of the net the calibration builds.
int CheckNetFiles() {
  if (FLAGS_model.empty()) UsageError("--model is not given");
  if (FLAGS_weights.empty()) UsageError("--weights is not given");
  const CheckedNet checked = CheckNet({Option("model", FLAGS_model), FLAGS_model, Option("weights", FLAGS_weights),
                                       FLAGS_weights});
  g_given = checked.given;
  g_inputs = {{Option("model", FLAGS_model), FLAGS_model}, {Option("weights", FLAGS_weights), FLAGS_weights}};
  if (!FLAGS_load_dist.empty()) g_inputs.push_back({Option("load_dist", FLAGS_load_dist), FLAGS_load_dist});
  for (const qrn::RunFile& file : checked.data)
    g_inputs.push_back({file.named + " (" + Option("model", FLAGS_model) + ")", file.path});
  return checked.layers;
}

// The first words of the rewriter's command line, as messages name it.
std::string RewriterName() {
  const std::vector<std::string> words = net_refiner_args("", "", "");
  return words[0] + " " + words[1] + " " + words[2];
}

// What a rewriter that ended well wrote, checked as strictly as the user's
// own files (CheckNet), and whole: every layer the user's weights gave blobs
// gets blobs from the rewritten weights when the rewritten net keeps it as a
// layer with blobs. A file missing, empty, cut short or of a net that cannot
// be built is the rewriter's failure, named as such; the run ends before any
// work on it.
void CheckRewrittenNet(const std::string& model, const std::string& weights) {
  const NetFiles files{"the rewritten definition of " + Option("model", FLAGS_model), model,
                       "the rewritten weights of " + Option("weights", FLAGS_weights), weights};
  const std::string rewriter = "the rewriter " + RewriterName() + " ended with status 0";
  for (const auto& [named, path] : {std::pair<std::string, std::string>{files.model_named, model},
                                    {files.weights_named, weights}}) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) Refuse(rewriter + " without writing " + named);
  }
  const CheckedNet checked = CheckNet(files, rewriter + ", but ");
  for (const std::string& name : g_given)
    if (checked.blobs.count(name) != 0 && checked.given.count(name) == 0)
      Refuse(rewriter + ", but " + files.weights_named + " give no weights to layer '" + name + "', which " +
             Option("weights", FLAGS_weights) + " gives");
}

// Layer names the options give must name layers of the net: a mistyped name
// would leave what the user meant to keep in float quantized, silently.
void CheckLayerNameOptions(const qrn::Net<float>& net) {
  for (const auto& [flag, value] : {std::pair<const char*, std::string>{"fpfwd_inputs", FLAGS_fpfwd_inputs},
                                    {"fpfwd_outputs", FLAGS_fpfwd_outputs},
                                    {"fpfwd_blocks", FLAGS_fpfwd_blocks}}) {
    for (const std::string& name : split_names(value)) {
      if (name.empty() || net.has_layer(name)) continue;
      std::string known;
      for (const std::string& n : net.layer_names()) known += (known.empty() ? "" : ", ") + n;
      UsageError(Option(flag, value) + ": no layer named '" + name + "' in the net of " +
                 Option("model", FLAGS_model) + " (its layers: " + known + ")");
    }
  }
}

// A copy or move that fails ends the run naming both files (the next reader
// would otherwise stop at a file the user never gave).
void CopyFile(const std::string& from, const std::string& to) {
  const std::string problem = qrn::CopyFileBytes(from, to);
  if (!problem.empty()) Refuse(problem);
}

void MoveFile(const std::string& from, const std::string& to) {
  if (std::rename(from.c_str(), to.c_str()) == 0) return;
  if (errno != EXDEV) Refuse("cannot move " + from + " to " + to + ": " + std::strerror(errno));
  CopyFile(from, to);
  RemoveFile(from);
}

}  // namespace

namespace {

// Runs the rewriter (no shell between: its words stay words) and waits for
// it, in a process group of its own that ends with it or with this run
// (whatever ends it, even a SIGKILL). Its status as waitpid gives it, or -1
// when it could not be started.
int RunNetRefiner(const std::vector<std::string>& words) {
  google::FlushLogFiles(google::GLOG_INFO);
  std::string why;
  const int status = qrn::RunGuarded(words, &why, "rewriter");
  if (status < 0) std::cerr << why << std::endl;
  return status;
}

}  // namespace

int graph_transform_python(std::string model, std::string weight, std::string postfix) {
  if (FLAGS_graph_transform) {
    const std::vector<std::string> words = net_refiner_args(model, weight, postfix);
    LOG(INFO) << "cmd_str:" << net_refiner_command(model, weight, postfix);
    add_net_refiner_to_python_path();
    const int status = RunNetRefiner(words);
    if (status != 0) {
      LOG(INFO) << "Error:Failed to invoke python script!";
      const std::string how = status < 0            ? "could not be started"
                              : WIFSIGNALED(status) ? "was ended by signal " + std::to_string(WTERMSIG(status)) +
                                                          " (" + strsignal(WTERMSIG(status)) + ")"
                                                    : "ended with status " + std::to_string(WEXITSTATUS(status));
      Refuse("the rewriter " + RewriterName() + " " + how);
    }
    CheckRewrittenNet(model + postfix, weight + postfix);
    return 0;
  }
  CopyFile(model, model + postfix);
  CopyFile(weight, weight + postfix);
  return 1;
}

int graph_transform_cplus(std::string model, std::string weight, std::string postfix) {
  if (FLAGS_conv_group) {
    split_conv_into_group(model, weight, postfix);
    return 0;
  }
  MoveFile(model, model + postfix);
  MoveFile(weight, weight + postfix);
  return 1;
}

namespace {

// The rewritten definition and weights a run leaves, under the names the
// user knows: M_optimized and W_optimized.
std::string FinalModelOptimized() { return FLAGS_model + g_opt_postfix0 + g_opt_postfix1; }
std::string FinalWeightsOptimized() { return FLAGS_weights + g_opt_postfix0 + g_opt_postfix1; }

// Refuses, before any work, an output of the run that is one of its inputs
// or another of its outputs, or a results folder that holds one of them.
void CheckRunFiles(const std::vector<qrn::RunFile>& outputs, const std::vector<qrn::RunFile>& folders = {}) {
  const std::string clash = qrn::OutputClash(g_inputs, outputs, folders);
  if (!clash.empty()) Refuse(clash);
}

// The suffix of the second rewrite step's files.
const char kSecondStep[] = ".2";

// The intermediate files of this run alone: the first step's definition and
// weights (the user's names + a suffix of the run's own, ".partial-XXXXXX",
// a name no one takes for a result even when a SIGKILL leaves it), which the
// rewriter (or the copy) writes, and the second step's (+ ".2"). The second
// step's are made empty and exclusively here, the weights' first, whose name
// draws the suffix: another run in the same folder never draws the same one,
// so never writes or reads this run's files. The first step's are only
// named, and must not exist: a rewriter that writes nothing leaves nothing
// that could pass for its output. All are removed at the end, also when the
// run fails or is interrupted. Returns the suffix.
std::string ReserveIntermediates() {
  const int second = static_cast<int>(sizeof kSecondStep) - 1;
  for (int attempt = 0; attempt < 64; ++attempt) {
    std::string weights2 = FLAGS_weights + ".partial-XXXXXX" + kSecondStep;
    const int err = qrn::MakeTemporaryFile(&weights2, second);
    if (err != 0)
      Refuse("cannot write the rewritten weights beside " + Option("weights", FLAGS_weights) + ": " +
             std::strerror(err));
    AddRunFile(weights2);
    const std::string suffix = weights2.substr(FLAGS_weights.size(), weights2.size() - FLAGS_weights.size() - second);
    const std::string model2 = FLAGS_model + suffix + kSecondStep;
    const int made = qrn::MakeFileExclusive(model2);
    if (made != 0 && made != EEXIST)
      Refuse("cannot write the rewritten net beside " + Option("model", FLAGS_model) + ": " + std::strerror(made));
    bool free = made == 0;
    if (free) {
      AddRunFile(model2);
      for (const std::string& name : {FLAGS_model + suffix, FLAGS_weights + suffix}) {
        struct stat st;
        free = free && ::lstat(name.c_str(), &st) != 0 && errno == ENOENT;
      }
    }
    if (free) {
      // Named, not made: the rewriter makes them.
      for (const std::string& name : {FLAGS_model + suffix, FLAGS_weights + suffix}) {
        qrn::RemoveOnInterrupt(name);
        AddRunFile(name);
      }
      return suffix;
    }
    RemoveIntermediateFiles();
  }
  Refuse("no free names for the rewritten net beside " + Option("weights", FLAGS_weights));
}

// The two rewrite steps on the checked inputs, into this run's own files.
struct Rewritten {
  bool optimize_nothing;  // neither step rewrote
  std::string model, weights;  // the second step's definition and weights
};

Rewritten RewriteNet() {
  CheckFolderBeside("model", FLAGS_model, "the rewritten definition");
  CheckFolderBeside("weights", FLAGS_weights, "the rewritten weights");
  google::InstallFailureFunction(&FailAfterRemovingRunFiles);
  const std::string postfix = ReserveIntermediates();
  LOG(INFO) << "Use CPU.";
  qrn::Qrn::Get().set_mode(qrn::Qrn::FP32);
  bool optimize_nothing = true;
  const int r1 = graph_transform_python(FLAGS_model, FLAGS_weights, postfix);
  optimize_nothing = optimize_nothing && (r1 != 0);
  const int r2 = graph_transform_cplus(FLAGS_model + postfix, FLAGS_weights + postfix, kSecondStep);
  optimize_nothing = optimize_nothing && (r2 != 0);
  return {optimize_nothing, FLAGS_model + postfix + kSecondStep, FLAGS_weights + postfix + kSecondStep};
}


// A file of this run's results is written under a temporary name beside the
// file it replaces ("<path>.partial-XXXXXX", of this run alone, removed when
// the run fails or is interrupted), which takes the final name only when the
// whole set is put in place. A pipe or a device is written as it is.
std::string TemporaryFor(const std::string& path) {
  if (!qrn::NotARegularFile(path).empty()) return path;
  std::string temp = qrn::ReplacedPath(path) + ".partial-XXXXXX";
  const int err = qrn::MakeTemporaryFile(&temp, 0);
  if (err != 0) Refuse("cannot write " + path + ": " + std::strerror(err));
  AddRunFile(temp);
  return temp;
}

// The folder of a file the user named ("." for a bare name).
std::string FolderOf(const std::string& path) {
  const fs::path folder = fs::path(path).parent_path();
  return folder.empty() ? "." : folder.string();
}

// Puts this run's results in place as one set (temporary, final name; the
// folders dist/ and log/ when begun): either the earlier set stays whole or
// this run's is whole. A run killed outright in the middle leaves a note
// that tells the next run which outputs are new: in the current folder,
// where dist/ and log/ are, or without them beside the weights.
void CommitResults(const std::vector<std::pair<std::string, std::string>>& files, bool folders = false) {
  qrn::CommitSet set;
  std::set<std::string> taken;
  for (const auto& [temp, path] : files)
    if (temp != path) {
      set.add(temp, path);
      taken.insert(temp);
    }
  // The rewrite's intermediate files go with the set.
  for (const std::string& path : g_run_files)
    if (taken.count(path) == 0) set.drop(path);
  if (folders) {
    // With --log_dir on dist/ or log/ the logs stay there.
    set.add(g_dist_folder.path(), "dist", &KeptFromEarlierDist);
    set.add(g_log_folder.path(), "log", &KeptFromEarlierLog);
  }
  const std::string problem = set.commit(folders ? "." : FolderOf(FLAGS_weights), "scalefinder");
  if (!problem.empty()) {
    // Temporaries that hold earlier outputs after an undo that failed stay.
    for (const std::string& temp : set.left()) {
      g_run_files.erase(std::remove(g_run_files.begin(), g_run_files.end(), temp), g_run_files.end());
      qrn::KeepOnInterrupt(temp);
      for (qrn::FolderWhole* folder : {&g_dist_folder, &g_log_folder})
        if (folder->path() == temp) folder->committed();
    }
    Refuse(problem);
  }
  if (folders) {
    g_dist_folder.committed();
    g_log_folder.committed();
  }
}

}  // namespace

int graph_transform() {
  CheckNetFiles();
  CheckRunFiles({{FinalModelOptimized(), FinalModelOptimized()}, {FinalWeightsOptimized(), FinalWeightsOptimized()}});
  for (const std::string& output : {FinalModelOptimized(), FinalWeightsOptimized()})
    CheckOutputPath("the rewritten net " + output, output);
  const Rewritten rewritten = RewriteNet();
  // The pair is put in place as one: never one half of this run's beside
  // the other half of an earlier one.
  CommitResults({{rewritten.model, FinalModelOptimized()}, {rewritten.weights, FinalWeightsOptimized()}});
  RemoveIntermediateFiles();
  return rewritten.optimize_nothing ? 1 : 0;
}

QuantParam quant_param_from_flags() {
  QuantParam p;
  p.th_method = FLAGS_th_method;
  p.winograd = FLAGS_winograd;
  p.fpfwd_inputs = FLAGS_fpfwd_inputs;
  p.fpfwd_outputs = FLAGS_fpfwd_outputs;
  p.fpfwd_blocks = FLAGS_fpfwd_blocks;
  p.fpfwd_auto_detect = FLAGS_fpfwd_auto_detect;
  p.graph_transform = FLAGS_graph_transform;
  p.accuracy_opt = FLAGS_accuracy_opt;
  p.conv_group = FLAGS_conv_group;
  p.per_channel = FLAGS_per_channel;
  p.fuse_preprocess = FLAGS_fuse_preprocess;
  return p;
}

int quantize() {
  CheckQuantizeOptions();
  const int layers = CheckNetFiles();
  CheckQuantizeOutputs();
  if (!FLAGS_load_dist.empty() && !FLAGS_graph_transform && !FLAGS_conv_group) {
    // Without a rewrite the calibration runs the net checked above.
    const std::string problem = statisticsFileProblem(FLAGS_load_dist, layers);
    if (!problem.empty()) Refuse(Option("load_dist", FLAGS_load_dist) + " " + problem);
    const long long size = static_cast<long long>(fs::file_size(FLAGS_load_dist));
    const long long expected = static_cast<long long>(layers) * static_cast<long long>(kDistRecordBytes);
    if (size != expected)
      Refuse(Option("load_dist", FLAGS_load_dist) + " has " + std::to_string(size) + " bytes; the net of " +
             Option("model", FLAGS_model) + " has " + std::to_string(layers) + " layers, so it needs " +
             std::to_string(layers) + " records of " + std::to_string(kDistRecordBytes) + " bytes = " +
             std::to_string(expected) + " bytes");
  }
  // The outputs are named after W_optimized, the rewritten weights' name.
  const std::string weights_optimized = FinalWeightsOptimized();
  std::vector<qrn::RunFile> outputs;
  if (FLAGS_load_dist.empty() && !FLAGS_dump_dist.empty())
    outputs.push_back({Option("dump_dist", FLAGS_dump_dist), FLAGS_dump_dist});
  if (FLAGS_save_model)
    for (const std::string& file : modelOutputFiles(weights_optimized, FLAGS_save_test_proto))
      outputs.push_back({"the output " + file, file});
  if (FLAGS_graph_transform || FLAGS_conv_group)
    outputs.push_back({"the rewritten weights " + weights_optimized, weights_optimized});
  CheckRunFiles(outputs, {{"dist/", "dist"}, {"log/", "log"}});
  for (const qrn::RunFile& output : outputs) CheckOutputPath(output.named, output.path);
  BeginDumpFolders();
  const Rewritten rewritten = RewriteNet();
  const bool optimize_nothing = rewritten.optimize_nothing;
  LOG(INFO) << "Running for " << FLAGS_iterations << " iterations.";
  LOG(INFO) << "Running for " << static_cast<int>(qrn::Qrn::Get().mode()) << " mode.";

  qrn::NetParameter net_param;
  std::unique_ptr<qrn::Net<float>> built;
  try {
    blob_rename_to_unique(net_param, rewritten.model);
    if (net_param.name().empty()) net_param.set_name(posix_basename(rmPostfix(weights_optimized)));
    built = std::make_unique<qrn::Net<float>>(net_param);
    built->CopyTrainedLayersFrom(rewritten.weights);
  } catch (const qrn::InputError& e) {
    // Only the rewrite can have made this: the user's files were built above.
    Refuse("the net rewritten from " + Option("model", FLAGS_model) + " cannot be built: " + e.what());
  }
  qrn::Net<float>& net = *built;
  CheckLayerNameOptions(net);

  const QuantParam quant_param = quant_param_from_flags();
  // The statistics (--dump_dist) are a result of the set too: written under
  // a temporary name, put in place with the others.
  std::string load_dist = FLAGS_load_dist, dump_dist = FLAGS_dump_dist;
  if (load_dist.empty() && !dump_dist.empty()) {
    mkdir(FolderOf(FLAGS_dump_dist).c_str(), 0777);  // the last folder is made when missing, as before
    dump_dist = TemporaryFor(FLAGS_dump_dist);
  }
  try {
    calibration_int8(net, FLAGS_iterations, load_dist, dump_dist, FLAGS_pad_value, quant_param);
  } catch (const std::exception& e) {
    // A dump that could not be written names the file or folder the user knows.
    std::string why = e.what();
    for (const auto& [temp, folder] : {std::pair<std::string, std::string>{dump_dist, FLAGS_dump_dist},
                                       {g_dist_folder.path(), "dist"},
                                       {g_log_folder.path(), "log"}}) {
      if (temp == folder) continue;
      for (size_t at; !temp.empty() && (at = why.find(temp)) != std::string::npos;) why.replace(at, temp.size(), folder);
    }
    Refuse(why);
  }

  qrn::TestHook("thresholds");

  // The model and its definitions go under temporary names first; an
  // interrupt or a failure removes those alone, never a final name.
  const std::vector<std::string> model_files =
      FLAGS_save_model ? modelOutputFiles(weights_optimized, FLAGS_save_test_proto) : std::vector<std::string>();
  std::vector<std::string> temps;
  for (const std::string& path : model_files) temps.push_back(TemporaryFor(path));
  if (FLAGS_save_model) {
    // The first file that cannot be written ends the run, naming it: a model
    // without its definitions, or the other way round, must not pass for the
    // run's output.
    std::string problem = saveInt8Qmodel(net, weights_optimized, temps[0]);
    qrn::TestHook("model");
    if (problem.empty())
      problem = saveProtos(net, net_param, weights_optimized, FLAGS_fuse_preprocess, FLAGS_save_test_proto,
                           FLAGS_winograd, temps);
    if (!problem.empty()) Refuse(problem);
  }
  qrn::TestHook("written");
  std::vector<std::pair<std::string, std::string>> files;
  for (size_t k = 0; k < model_files.size(); ++k) files.push_back({temps[k], model_files[k]});
  if (load_dist.empty() && !FLAGS_dump_dist.empty()) files.push_back({dump_dist, FLAGS_dump_dist});
  // The rewritten weights stay when a step rewrote the net.
  if (!optimize_nothing) files.push_back({rewritten.weights, weights_optimized});
  CommitResults(files, true);
  for (const std::string& path : model_files) LOG(INFO) << "wrote " << path;
  RemoveIntermediateFiles();
  return 0;
}

int release() { return quantize(); }

void Fail(int status, const std::string& why) {
  google::FlushLogFiles(google::GLOG_INFO);
  std::cerr << "scalefinder: " << why << std::endl;
  RemoveRunFiles();
  std::exit(status);
}

namespace {

std::string Unslashed(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

}  // namespace

void CheckLogDir(const std::string& command) {
  if (FLAGS_log_dir.empty()) return;
  const std::string given = Option("log_dir", FLAGS_log_dir);
  const std::string dir = Unslashed(FLAGS_log_dir);
  std::error_code ec;
  if (command != "graph_transform") {
    // dist/ and log/ are replaced whole: the log lies beside the results in
    // one of them, never below.
    for (const char* folder : {"dist", "log"}) {
      if (qrn::SameFile(dir, folder)) {
        if (!fs::exists(folder, ec) && !fs::is_symlink(folder, ec) && mkdir(folder, 0777) != 0)
          UsageError(given + ": cannot make the folder " + folder + "/: " + std::strerror(errno));
      } else if (qrn::InsideFolder(dir, folder)) {
        UsageError(given + " lies inside " + folder + "/, which the run replaces whole with its results: give " +
                   folder + "/ itself, or a folder outside it");
      }
    }
  }
  if (!fs::exists(dir, ec)) UsageError(given + ": no such folder (the log is written into a folder that exists)");
  if (!fs::is_directory(dir, ec)) UsageError(given + ": not a folder");
  const std::string problem = FolderProblem(dir);
  if (!problem.empty()) UsageError(given + ": cannot write the log there: " + problem);
}

int RunCommand(const std::string& name) {
  const BrewFunction command = GetBrewFunction(name);
  CheckLogDir(name);
  // A set of results that a run killed outright left half in place is
  // reported, never completed: this run replaces the whole set with its own.
  // (The note is in the current folder or beside the weights.)
  std::vector<std::string> note_folders = {"."};
  if (!FLAGS_weights.empty() && !qrn::SameFile(FolderOf(FLAGS_weights), "."))
    note_folders.push_back(FolderOf(FLAGS_weights));
  for (const std::string& folder : note_folders)
    for (const std::string& line : qrn::ReportCutCommits(folder, "scalefinder"))
      std::cerr << "scalefinder: " << line << std::endl;
  int status = 0;
  try {
    status = command();
  } catch (const std::exception& e) {
    // A file the run reads or writes that does not serve; what it names is
    // in the message.
    Fail(1, e.what());
  }
  if (name == "graph_transform" && status != 0)
    std::cerr << "scalefinder: graph_transform rewrote nothing: no rewriting option was given (--graph_transform, "
                 "--per_channel, --fuse_preprocess, --accuracy_opt or --conv_group); "
              << FLAGS_model << g_opt_postfix0 << g_opt_postfix1 << " and " << FLAGS_weights << g_opt_postfix0
              << g_opt_postfix1 << " are copies (exit status 1)" << std::endl;
  return status;
}

RegisterBrewFunction(graph_transform)
RegisterBrewFunction(quantize)
RegisterBrewFunction(release)
