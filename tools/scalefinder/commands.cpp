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
#include <sstream>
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
#include "run_log.hpp"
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
                                          const std::string& postfix, const std::string& name) {
  // Each value joined to its option, so that a name that begins with '-'
  // is never taken for an option of its own.
  const std::string net_name = name.empty() ? posix_basename(rmPostfix(weight)) : name;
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
                                const std::string& postfix, const std::string& name) {
  std::string cmd;
  for (const std::string& word : net_refiner_args(model, weight, postfix, name))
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
  // The rewriter runs in a folder of the run's: the user's entries are made
  // absolute, so that they name what they named here.
  std::string path;
  if (const char* old = std::getenv("PYTHONPATH")) {
    std::istringstream entries(old);
    for (std::string entry; std::getline(entries, entry, ':');)
      if (!entry.empty()) path += (path.empty() ? "" : ":") + fs::absolute(entry).lexically_normal().string();
  }
  if (!home.empty()) path += (path.empty() ? "" : ":") + home;
  if (!path.empty()) setenv("PYTHONPATH", path.c_str(), 1);
}

namespace {

// What the run made (each removed when the run fails, unless kept): its
// outputs' temporaries and the rewrite's folder.
std::vector<std::unique_ptr<qrn::Made>> g_made;

qrn::Made* Own(std::unique_ptr<qrn::Made> made) {
  g_made.push_back(std::move(made));
  return g_made.back().get();
}

// The folders of text dumps, each written under a temporary name and put in
// place of dist/ and log/ whole when the run has made its outputs.
qrn::FolderWhole g_dist_folder, g_log_folder;

// The rewrite's own folder ("<weights>.partial-XXXXXX/" beside the weights),
// made with mode 0700, so that no other user makes, swaps or changes a name
// in it: it holds links to the user's definition and weights and the files
// the rewrite makes of them, named after them. The run reaches it only
// through its descriptor: as /proc/self/fd/N, and as the rewriter's working
// folder.
qrn::Made* g_rewrite = nullptr;

// The names in the rewrite's folder: the links to the user's definition and
// weights, and the suffix the first step's files take after them (the
// folder's own ".partial-XXXXXX"; the second step's add ".2"). The links
// take the files' own names (the definition's marked when both have one
// name), or, when a step's file would then pass the longest name the folder
// takes, "definition" and "weights". The rewriter names the net after the
// user's weights either way.
struct RewriteNames {
  std::string model, weights, postfix;
};
RewriteNames g_names;

std::string ModelLink() { return g_names.model; }
std::string WeightsLink() { return g_names.weights; }

// The net's name as the rewriter takes it: the user's weights' name before
// its last '.'.
std::string NetName() { return posix_basename(rmPostfix(posix_basename(FLAGS_weights))); }

std::string InRewrite(const std::string& name) { return "/proc/self/fd/" + std::to_string(g_rewrite->fd()) + "/" + name; }

// A message with the rewrite's folder named as the user sees it.
std::string Shown(std::string text) {
  if (g_rewrite == nullptr) return text;
  const std::string at = "/proc/self/fd/" + std::to_string(g_rewrite->fd());
  for (size_t k; (k = text.find(at)) != std::string::npos;) text.replace(k, at.size(), g_rewrite->path());
  return text;
}

void RemoveRunFiles() {
  g_rewrite = nullptr;
  g_made.clear();
  g_dist_folder.discard();
  g_log_folder.discard();
}

// glog's FATAL ends the process through here: the run's files go first.
void FailAfterRemovingRunFiles() {
  RemoveRunFiles();
  std::abort();
}

// One line to the user that also goes to the run's log (below).
void Tell(const std::string& line);

// A file the user gave (or a place the run writes) that does not serve:
// status 1. A mistake on the command line itself: status 2.
[[noreturn]] void Refuse(const std::string& why) { Fail(1, why); }
[[noreturn]] void UsageError(const std::string& why) { Fail(2, why); }

std::string Option(const char* flag, const std::string& value) { return std::string("--") + flag + "=" + value; }

// The folder of a file the user named ("." for a bare name).
std::string FolderOf(const std::string& path) {
  const fs::path folder = fs::path(path).parent_path();
  return folder.empty() ? "." : folder.string();
}


// What is at a path (links followed): nothing, a folder or something else.
enum class Found { kNothing, kFolder, kOther };

// What is at `path`; a look that fails (other than finding nothing there)
// ends the run in one line, `what` followed by the error, with `status`.
Found Look(const std::string& path, const std::string& what, int status = 1) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? Found::kFolder : Found::kOther;
  // (A name no file can have, or a loop of links, is told by the check of
  // the place that follows, with its limits.)
  if (errno == ENOENT || errno == ENOTDIR || errno == ENAMETOOLONG || errno == ELOOP) return Found::kNothing;
  Fail(status, what + ": " + std::strerror(errno));
}

// Ends the process naming the path as the user gave it, when it is not a
// file that can be read.
void CheckInputFile(const char* flag, const std::string& path) {
  if (path.empty()) UsageError(std::string("--") + flag + " is not given");
  if (Look(path, "cannot read " + Option(flag, path)) == Found::kFolder)
    Refuse("cannot read " + Option(flag, path) + ": it is a directory");
  // Never opened when it is not a file: a pipe without a writer would block.
  const std::string irregular = qrn::IrregularInput({{Option(flag, path), path}});
  if (!irregular.empty()) Refuse(irregular);
  const qrn::InputFile in(path);
  if (!in.opened()) Refuse("cannot read " + Option(flag, path) + ": " + in.error());
}

// "" when a file can be made in folder (qrn::ProbeFolder: a file of no name,
// which no other run ever sees), else why not (a link of another user's on
// the way included). With `write`, a byte must go into it too.
std::string FolderProblem(const std::string& folder, bool write = false) {
  int err = 0;
  // (A folder another run replaced between its opening and the probe, as
  // dist/ at that run's commit, is opened again: the one at its name serves.)
  for (int tries = 0; tries < 3; ++tries) {
    qrn::Folder at;
    std::string why;
    if (qrn::OpenFolder(folder, &at, &why) != 0) return why;
    err = qrn::ProbeFolder(at, write);
    if (err != ENOENT) break;
  }
  return err != 0 ? std::strerror(err) : "";
}

// A symbolic link of another user's on the way to `path`, which the run
// never follows: the reason, or "".
std::string ForeignLink(const std::string& path) {
  qrn::Place place;
  std::string why;
  return qrn::Locate(path, &place, &why) == qrn::kForeignLink ? why : "";
}

// Refuses a file the run could not write: a directory (or a name that ends
// in '/'), or a file in a folder that neither exists nor can be made (the
// writer makes the last folder of the path when it is missing, as the
// statistics dump does). `named` is how the message names it.
void CheckOutputPath(const std::string& named, const std::string& path) {
  const std::string link = ForeignLink(path);
  if (!link.empty()) Refuse("cannot write " + named + ": " + link);
  if (Look(path, "cannot write " + named) == Found::kFolder) Refuse("cannot write " + named + ": it is a directory");
  // A pipe that no process reads is refused now, not after the work. A pipe,
  // a device or a descriptor of the run's own (/dev/stdout, /dev/fd/3) is
  // written as it is: nothing is made in its folder.
  std::string why;
  const int in_place = qrn::OpenOutputInPlace(path, &why);
  if (in_place == -1) Refuse("cannot write " + named + ": " + why);
  if (in_place >= 0) {
    ::close(in_place);  // (the one held stays open until the process ends)
    return;
  }
  if (!path.empty() && path.back() == '/')
    Refuse("cannot write " + named + ": a name that ends in '/' is a folder's, not a file's");
  fs::path folder = fs::path(path).parent_path();
  if (folder.empty()) folder = ".";
  const Found there = Look(folder.string(), "cannot write " + named + ": folder " + folder.string());
  if (there == Found::kNothing) {
    const fs::path above = folder.parent_path().empty() ? fs::path(".") : folder.parent_path();
    if (Look(above.string(), "cannot write " + named + ": folder " + above.string()) != Found::kFolder)
      Refuse("cannot write " + named + ": folder " + above.string() + " does not exist");
    const std::string problem = FolderProblem(above.string());
    if (!problem.empty())
      Refuse("cannot write " + named + ": cannot make the folder " + folder.string() + ": " + problem);
    return;
  } else if (there != Found::kFolder) {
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
  const std::string link = ForeignLink(folder);
  if (!link.empty()) Refuse("cannot write " + what + " into " + folder + "/: " + link);
  const Found there = Look(folder, "cannot write " + what + " into " + folder + "/");
  if (there == Found::kNothing) {
    const std::string problem = FolderProblem(".");
    if (!problem.empty()) Refuse("cannot make the folder " + folder + "/ for " + what + ": " + problem);
  } else if (there != Found::kFolder) {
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
    // The loaded statistics are not gathered again, so --dump_dist has
    // nothing to keep: said, never silently dropped; and one that names the
    // file loaded is refused, as any output that is an input.
    if (!FLAGS_dump_dist.empty()) {
      const std::string clash = qrn::OutputClash({{Option("load_dist", FLAGS_load_dist), FLAGS_load_dist}},
                                                 {{Option("dump_dist", FLAGS_dump_dist), FLAGS_dump_dist}});
      if (!clash.empty()) Refuse(clash);
      Tell(Option("dump_dist", FLAGS_dump_dist) + " is not written: with " + Option("load_dist", FLAGS_load_dist) +
           " the statistics are read from that file, not gathered, and it keeps them already");
    }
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
  return GlogFile(name, is_folder) || (!is_folder && qrn::IsProbeName(name)) ||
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
  return GlogFile(name, is_folder) || (!is_folder && qrn::IsProbeName(name)) ||
         (!is_folder && name.find('/') == std::string::npos &&
          (EndsWith(name, "_th.txt") || EndsWith(name, "_layer_name.txt")));
}

// What moves out of an earlier dist/ or log/ into this run's once it is in
// place: glog's files (the log of any run on that --log_dir, finished or
// still writing: every line of it stays in one file), and anything that no
// run wrote there (the user's own, added while this run went).
bool KeptFromEarlier(const std::string& name, bool is_folder, bool (*ours)(const std::string&, bool)) {
  return GlogFile(name, is_folder) || !ours(name, is_folder);
}
bool KeptFromEarlierDist(const std::string& name, bool is_folder) { return KeptFromEarlier(name, is_folder, &DistFile); }
bool KeptFromEarlierLog(const std::string& name, bool is_folder) { return KeptFromEarlier(name, is_folder, &LogFile); }

// dist/ and log/ are replaced whole by this run's: an older one that holds
// files no run wrote there (the user's own) is refused before any work.
// Then the run's temporary folders are made; their dumps go there.
void BeginDumpFolders() {
  for (const auto& [folder, what, ours] : {std::tuple<const char*, const char*, bool (*)(const std::string&, bool)>{
                                               "dist", "the histograms", &DistFile},
                                           {"log", "the thresholds", &LogFile}}) {
    std::string unlisted;
    const std::string foreign = qrn::ForeignEntry(folder, ours, &unlisted);
    if (!unlisted.empty())
      Refuse(std::string("cannot replace ") + folder + "/ with " + what + " of this run: " + unlisted);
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
  setDumpFolders(g_dist_folder.inside(), g_log_folder.inside());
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

// One line for an input that could not be read whole: the user's file as
// they named it, or the run's copy of it said plainly (the rewrite's folder
// by the name the user sees).
std::string Unread(const std::string& named, const std::string& path, const std::string& why) {
  const std::string shown = Shown(path);
  const bool copy = g_rewrite != nullptr && shown != path;
  return "cannot read " + named + (copy ? " (the run's copy " + shown + ")" : "") + ": " + why;
}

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
    if (Look(path, "cannot read " + named) == Found::kFolder)
      Refuse(refusal + "cannot read " + named + ": it is a directory");
    // Never opened when it is not a file: a pipe without a writer would block.
    const std::string irregular = qrn::IrregularInput({{named, path}});
    if (!irregular.empty()) Refuse(refusal + irregular);
    const qrn::InputFile in(path);
    if (!in.opened()) Refuse(Unread(named, path, in.error()));
  }
  qrn::NetParameter model, weights;
  std::string error, unread;
  if (!qrn::ReadProtoFromTextFile(files.model, &model, &error, &unread)) {
    // (What could not be read whole is never parsed: the run ends here.)
    if (!unread.empty()) Refuse(Unread(files.model_named, files.model, unread));
    Refuse(refusal + "cannot parse " + files.model_named + ": not a text net definition (" + error + ")");
  }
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
  if (!qrn::ReadProtoFromBinaryFile(files.weights, &weights, &unread)) {
    if (!unread.empty()) Refuse(Unread(files.weights_named, files.weights, unread));
    Refuse(refusal + "cannot parse " + files.weights_named + ": not a binary weights file");
  }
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

// The thresholds go to log/<net>_th.txt and log/<net>_layer_name.txt, named
// after the net (the name its definition gives, else its weights' name): a
// name that no file can have in log/ (past the longest name its file system
// takes, or holding a '/' or a NUL byte) is refused before the passes, in
// one line naming the net, the name's length and the limit.
void CheckLogFileNames(const qrn::Net<float>& net, const std::string& named_after) {
  for (const char* end : {"_th.txt", "_layer_name.txt"}) {
    const std::string problem = qrn::UnfitName(g_log_folder.inside(), net.name() + end);
    if (!problem.empty())
      Refuse("cannot write the thresholds of the net '" + net.name() + "' (" + named_after + ") into log/: its file " +
             "log/..." + end + ": " + problem);
  }
}

// A copy or move that fails ends the run naming both files (the next reader
// would otherwise stop at a file the user never gave). The copy is a new file
// of the run's (in the rewrite's folder).
void CopyFile(const std::string& from, const std::string& to) {
  // (The links to the user's files are named as the user gave them.)
  const std::string source = g_rewrite == nullptr                 ? from
                             : from == InRewrite(ModelLink())   ? FLAGS_model
                             : from == InRewrite(WeightsLink()) ? FLAGS_weights
                                                                : from;
  const std::string what = Shown("cannot copy " + source + " to " + to + ": ");
  qrn::Place place;
  std::string why;
  if (qrn::Locate(to, &place, &why) != 0) Refuse(what + why);
  std::unique_ptr<qrn::Made> made;
  const int err = qrn::MakeNew(place.folder, place.name, 0, false, &made);
  if (err != 0) Refuse(what + std::strerror(err));
  std::string unread;
  const int copied = qrn::CopyFileBytes(from, made->fd(), &unread);
  if (copied < 0)
    Refuse(source == FLAGS_model     ? Unread(Option("model", FLAGS_model), FLAGS_model, unread)
           : source == FLAGS_weights ? Unread(Option("weights", FLAGS_weights), FLAGS_weights, unread)
                                     : Unread(Shown(from), from, unread));
  if (copied != 0) Refuse(what + std::strerror(copied));
  const int finished = made->finish();
  if (finished != 0) Refuse(what + std::strerror(finished));
  made->keep();  // (it goes with its folder)
}

void MoveFile(const std::string& from, const std::string& to) {
  if (std::rename(from.c_str(), to.c_str()) != 0)
    Refuse(Shown("cannot move " + from + " to " + to + ": " + std::strerror(errno)));
}

}  // namespace

namespace {

// Why the rewriter could not be started, for the run's one line.
std::string g_not_started;

// Runs the rewriter (no shell between: its words stay words) and waits for
// it, in a process group of its own that ends with it or with this run
// (whatever ends it, even a SIGKILL). Its status as waitpid gives it, or -1
// when it could not be started (g_not_started says why).
int RunNetRefiner(const std::vector<std::string>& words) {
  google::FlushLogFiles(google::GLOG_INFO);
  std::string why;
  const int status = qrn::RunGuarded(words, &why, "rewriter", g_rewrite != nullptr ? g_rewrite->fd() : -1);
  if (status < 0) g_not_started = why;
  return status;
}

}  // namespace

int graph_transform_python(std::string model, std::string weight, std::string postfix) {
  if (FLAGS_graph_transform) {
    // In the rewrite's folder the rewriter works on the names there.
    const std::string m = g_rewrite != nullptr ? posix_basename(model) : model;
    const std::string w = g_rewrite != nullptr ? posix_basename(weight) : weight;
    const std::string name = g_rewrite != nullptr ? NetName() : "";
    const std::vector<std::string> words = net_refiner_args(m, w, postfix, name);
    if (g_rewrite != nullptr) LOG(INFO) << "the rewriter works in " << qrn::Printable(g_rewrite->path()) << "/";
    LOG(INFO) << "cmd_str:" << qrn::Printable(net_refiner_command(m, w, postfix, name));
    add_net_refiner_to_python_path();
    const int status = RunNetRefiner(words);
    if (status != 0) {
      LOG(INFO) << "Error:Failed to invoke python script!";
      const std::string how = status < 0            ? "could not be started (" + g_not_started + ")"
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
    try {
      split_conv_into_group(model, weight, postfix);
    } catch (const qrn::ReadError& e) {
      // (The first step's files, which the run made or the rewriter wrote.)
      Refuse(Unread(e.path == model ? "the definition of " + Option("model", FLAGS_model)
                                    : "the weights of " + Option("weights", FLAGS_weights),
                    e.path, e.why));
    }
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

// The texts a link in the rewrite's folder may hold to reach `input`, the
// shortest first: relative to the folder (which lies in the weights'
// folder), as the user's paths are written, then absolute. In a current
// folder deeper than a path may be long, only the relative one serves.
std::vector<std::string> LinkTargets(const std::string& input) {
  std::vector<std::string> targets;
  const fs::path given = fs::path(input).lexically_normal();
  const fs::path weights_folder = fs::path(FolderOf(FLAGS_weights)).lexically_normal();
  if (given.is_relative() && weights_folder.is_relative()) {
    const fs::path relative = given.lexically_relative(weights_folder);
    if (!relative.empty()) targets.push_back((fs::path("..") / relative).string());
  }
  std::error_code ec;
  const fs::path absolute = fs::absolute(given, ec);
  if (!ec) targets.push_back(absolute.lexically_normal().string());
  return targets;
}

// Makes the link `name` in the rewrite's folder to the user's file `input`:
// the first of its targets that reaches that very file (a relative one
// through a linked folder may not). 0 or the errno of the last try.
int LinkToInput(const std::string& name, const std::string& input) {
  struct stat want;
  if (::stat(input.c_str(), &want) != 0) return errno;
  int err = ENOENT;
  for (const std::string& target : LinkTargets(input)) {
    if (::symlinkat(target.c_str(), g_rewrite->fd(), name.c_str()) != 0) {
      err = errno;
      continue;
    }
    struct stat got;
    if (::fstatat(g_rewrite->fd(), name.c_str(), &got, 0) == 0 && got.st_dev == want.st_dev &&
        got.st_ino == want.st_ino)
      return 0;
    err = errno != 0 ? errno : ENOENT;
    ::unlinkat(g_rewrite->fd(), name.c_str(), 0);
  }
  return err;
}

// Makes the rewrite's folder beside the weights (g_rewrite) with links to
// the user's definition and weights: the rewriter (or the copy) writes the
// first step's files there, named after them + a suffix (the folder's own,
// ".partial-XXXXXX"), and the second step's (+ ".2"); nothing is made under
// their names before, so a rewriter that writes nothing leaves nothing that
// could pass for its output. The folder goes at the end, also when the run
// fails or is interrupted. Returns the suffix.
std::string ReserveIntermediates() {
  const std::string what = "cannot write the rewritten net beside " + Option("weights", FLAGS_weights) + ": ";
  qrn::Folder beside;
  std::string why;
  if (qrn::OpenFolder(FolderOf(FLAGS_weights), &beside, &why) != 0) Refuse(what + why);
  const std::string weights_name = posix_basename(FLAGS_weights);
  std::unique_ptr<qrn::Made> folder;
  const int err = qrn::MakeNew(beside, qrn::PartialPattern(beside, weights_name), 0, true, &folder);
  if (err != 0) Refuse(what + std::strerror(err));
  g_rewrite = Own(std::move(folder));
  const std::string& made = g_rewrite->place().name;
  const std::string model_name = posix_basename(FLAGS_model);
  g_names = {model_name == weights_name ? model_name + ".definition" : model_name, weights_name,
             made.substr(made.size() - qrn::kPartialBytes)};
  const size_t most = static_cast<size_t>(qrn::LongestName(g_rewrite->inside()));
  const size_t longest = g_names.postfix.size() + sizeof kSecondStep - 1;
  if (g_names.model.size() + longest > most || g_names.weights.size() + longest > most)
    g_names = {"definition", "weights", g_names.postfix};
  for (const auto& [name, input] : {std::pair<std::string, std::string>{ModelLink(), FLAGS_model},
                                    {WeightsLink(), FLAGS_weights}}) {
    const int link_err = LinkToInput(name, input);
    if (link_err != 0) Refuse(what + std::strerror(link_err));
  }
  return g_names.postfix;
}

// The two rewrite steps on the checked inputs, into this run's own files.
struct Rewritten {
  bool optimize_nothing;  // neither step rewrote
  std::string model, weights;  // the second step's definition and weights
};

Rewritten RewriteNet() {
  CheckFolderBeside("weights", FLAGS_weights, "the rewritten net");
  google::InstallFailureFunction(&FailAfterRemovingRunFiles);
  const std::string postfix = ReserveIntermediates();
  LOG(INFO) << "Use CPU.";
  qrn::Qrn::Get().set_mode(qrn::Qrn::FP32);
  bool optimize_nothing = true;
  const std::string model = InRewrite(ModelLink()), weights = InRewrite(WeightsLink());
  const int r1 = graph_transform_python(model, weights, postfix);
  optimize_nothing = optimize_nothing && (r1 != 0);
  const int r2 = graph_transform_cplus(model + postfix, weights + postfix, kSecondStep);
  optimize_nothing = optimize_nothing && (r2 != 0);
  return {optimize_nothing, model + postfix + kSecondStep, weights + postfix + kSecondStep};
}


// An output of the run: written through `fd` into `temp`, a file of the
// run's beside it ("<path>.partial-XXXXXX", removed when the run fails or is
// interrupted), which takes the output's place only when the whole set is
// put in place; or, when the output is a pipe or a device, written into it
// as it is (`temp` null).
struct Output {
  std::string path;
  qrn::Place target;
  qrn::Made* temp = nullptr;
  int fd = -1;
};

Output TemporaryFor(const std::string& path) {
  Output out{path, {}, nullptr, -1};
  std::string why;
  out.fd = qrn::OpenOutputInPlace(path, &why);
  if (out.fd == -1) Refuse("cannot write " + path + ": " + why);
  if (out.fd >= 0) return out;
  if (qrn::Locate(path, &out.target, &why) != 0) Refuse("cannot write " + path + ": " + why);
  std::unique_ptr<qrn::Made> made;
  const int err = qrn::MakeBeside(out.target, false, &made);
  if (err != 0) Refuse("cannot write " + path + ": " + std::strerror(err));
  out.temp = Own(std::move(made));
  out.fd = out.temp->fd();
  return out;
}

// An output that is a copy of a file of the rewrite (its definition or
// weights), taken now.
Output CopiedFor(const std::string& from, const std::string& path) {
  Output out = TemporaryFor(path);
  std::string unread;
  const int err = qrn::CopyFileBytes(from, out.fd, &unread);
  if (err < 0) Refuse(Unread("the rewritten weights of " + Option("weights", FLAGS_weights), from, unread));
  if (err != 0) Refuse("cannot write " + path + ": " + std::strerror(err));
  return out;
}

// The notes of cut commits this run found (and reported) where it puts its
// results.
std::vector<qrn::CutNote> g_notes;

// One line to the user (standard error) that also goes to the log files
// glog writes (--log_dir), when it writes any.
void Tell(const std::string& line) {
  std::cerr << "scalefinder: " << qrn::Printable(line) << std::endl;
  if (FLAGS_logtostderr) return;
  const bool also = FLAGS_alsologtostderr;
  FLAGS_alsologtostderr = false;
  LOG(WARNING) << qrn::Printable(line);
  FLAGS_alsologtostderr = also;
}

// Puts this run's results in place as one set (its outputs' temporaries;
// the folders dist/ and log/ when begun): either the earlier set stays whole
// or this run's is whole. A run killed outright in the middle leaves a note
// that tells the next run which outputs are new: in the current folder,
// where dist/ and log/ are, or without them beside the weights. The notes of
// cut commits this run replaced every output of go, and the rewrite's folder.
void CommitResults(const std::vector<const Output*>& outputs, bool folders = false) {
  // Each output file is closed before the set is put in place: a write
  // error that shows only then (a network file system, a quota) ends the
  // run, naming it, with the earlier set whole.
  for (const Output* output : outputs) {
    int err = 0;
    if (output->temp != nullptr) {
      err = output->temp->finish();
    } else if (output->fd >= 0 && ::close(output->fd) != 0 && errno != EINTR) {
      err = errno;
    }
    if (err != 0) Refuse("cannot write " + output->path + ": " + std::strerror(err));
  }
  qrn::CommitSet set;
  for (const Output* output : outputs)
    if (output->temp != nullptr) set.add(*output->temp, output->target);
  if (g_rewrite != nullptr) set.drop(*g_rewrite);
  if (folders) {
    // With --log_dir on dist/ or log/ the logs stay there.
    set.add(*g_dist_folder.made(), g_dist_folder.target(), &KeptFromEarlierDist);
    set.add(*g_log_folder.made(), g_log_folder.target(), &KeptFromEarlierLog);
  }
  set.retire(g_notes);
  qrn::Folder note_folder;
  std::string why;
  if (qrn::OpenFolder(folders ? "." : FolderOf(FLAGS_weights), &note_folder, &why) != 0)
    Refuse("cannot write the note of the commit in " + (folders ? std::string(".") : FolderOf(FLAGS_weights)) +
           "/: " + why);
  const std::string problem = set.commit(&note_folder, "scalefinder");
  if (!problem.empty()) Refuse(problem);
  if (folders) {
    g_dist_folder.committed();
    g_log_folder.committed();
  }
  g_rewrite = nullptr;
  g_made.clear();  // (all in place or gone)
  for (const std::string& line : set.said()) Tell(line);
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
  const Output model = CopiedFor(rewritten.model, FinalModelOptimized());
  const Output weights = CopiedFor(rewritten.weights, FinalWeightsOptimized());
  CommitResults({&model, &weights});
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
    const qrn::InputFile in(FLAGS_load_dist);
    if (!in.opened()) Refuse("cannot read " + Option("load_dist", FLAGS_load_dist) + ": " + in.error());
    const long long size = in.size();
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
  std::string named_after;
  std::unique_ptr<qrn::Net<float>> built;
  try {
    blob_rename_to_unique(net_param, rewritten.model);
    named_after = "the name " + Option("model", FLAGS_model) + " gives it";
    if (net_param.name().empty()) {
      net_param.set_name(posix_basename(rmPostfix(weights_optimized)));
      named_after = "named after " + Option("weights", FLAGS_weights);
    }
    built = std::make_unique<qrn::Net<float>>(net_param);
    built->CopyTrainedLayersFrom(rewritten.weights);
  } catch (const qrn::ReadError& e) {
    // The run's own copy of a file that was read whole before, or a file
    // the net's data layers read.
    if (e.path != rewritten.model && e.path != rewritten.weights)
      Refuse(Option("model", FLAGS_model) + ": " + e.what());
    Refuse(Unread(e.path == rewritten.model ? "the definition of " + Option("model", FLAGS_model)
                                            : "the weights of " + Option("weights", FLAGS_weights),
                  e.path, e.why));
  } catch (const qrn::InputError& e) {
    // Only the rewrite can have made this: the user's files were built above.
    Refuse("the net rewritten from " + Option("model", FLAGS_model) + " cannot be built: " + e.what());
  }
  qrn::Net<float>& net = *built;
  CheckLayerNameOptions(net);
  CheckLogFileNames(net, named_after);

  const QuantParam quant_param = quant_param_from_flags();
  // The statistics (--dump_dist) are a result of the set too: written under
  // a temporary name, put in place with the others.
  std::string load_dist = FLAGS_load_dist, dump_dist = FLAGS_dump_dist;
  Output dump;
  if (load_dist.empty() && !dump_dist.empty()) {
    // The last folder is made when missing, as before (not for an output
    // written as it is).
    qrn::Place folder;
    std::string why;
    const int in_place = qrn::OpenOutputInPlace(FLAGS_dump_dist, &why);
    if (in_place >= 0) ::close(in_place);
    else if (qrn::Locate(FolderOf(FLAGS_dump_dist), &folder, &why) == 0)
      ::mkdirat(folder.folder.fd(), folder.name.c_str(), 0777);
    dump = TemporaryFor(FLAGS_dump_dist);
    // Statistics written into standard output itself (/dev/stdout, a
    // descriptor that is the same pipe, terminal or file) come alone: the
    // tool's own lines go to standard error.
    struct stat out, into;
    if (dump.temp == nullptr && ::fstat(STDOUT_FILENO, &out) == 0 && ::fstat(dump.fd, &into) == 0 &&
        out.st_dev == into.st_dev && out.st_ino == into.st_ino) {
      std::cout.flush();
      setToolOutput(std::cerr);
    }
  }
  try {
    calibration_int8(net, FLAGS_iterations, load_dist, dump_dist, FLAGS_pad_value, quant_param, dump.fd);
  } catch (const qrn::ReadError& e) {
    Refuse("cannot read " + Option("load_dist", FLAGS_load_dist) + ": " + e.why);
  } catch (const std::exception& e) {
    // A dump that could not be written names the file or folder the user knows.
    std::string why = e.what();
    for (const auto& [temp, folder] : {std::pair<std::string, std::string>{g_dist_folder.path(), "dist"},
                                       {g_log_folder.path(), "log"}}) {
      for (size_t at; !temp.empty() && (at = why.find(temp)) != std::string::npos;) why.replace(at, temp.size(), folder);
    }
    Refuse(why);
  }

  qrn::TestHook("thresholds");

  // The model and its definitions go under temporary names first; an
  // interrupt or a failure removes those alone, never a final name.
  const std::vector<std::string> model_files =
      FLAGS_save_model ? modelOutputFiles(weights_optimized, FLAGS_save_test_proto) : std::vector<std::string>();
  std::vector<Output> written;
  std::vector<int> into;
  for (const std::string& path : model_files) {
    written.push_back(TemporaryFor(path));
    into.push_back(written.back().fd);
  }
  if (FLAGS_save_model) {
    // The first file that cannot be written ends the run, naming it: a model
    // without its definitions, or the other way round, must not pass for the
    // run's output.
    std::string problem = saveInt8Qmodel(net, weights_optimized, into[0]);
    qrn::TestHook("model");
    if (problem.empty())
      problem = saveProtos(net, net_param, weights_optimized, FLAGS_fuse_preprocess, FLAGS_save_test_proto,
                           FLAGS_winograd, into);
    if (!problem.empty()) Refuse(problem);
  }
  qrn::TestHook("written");
  if (load_dist.empty() && !FLAGS_dump_dist.empty()) written.push_back(dump);
  // The rewritten weights stay when a step rewrote the net.
  if (!optimize_nothing) written.push_back(CopiedFor(rewritten.weights, weights_optimized));
  std::vector<const Output*> set;
  for (const Output& output : written) set.push_back(&output);
  CommitResults(set, true);
  for (const std::string& path : model_files) LOG(INFO) << "wrote " << qrn::Printable(path);
  return 0;
}

int release() { return quantize(); }

namespace {

// Set once --log_dir passed its check: from then on the run's log is an
// output of the run (before, or when it was refused, there is none to check).
bool g_log_checked = false;

}  // namespace

void Fail(int status, const std::string& why) {
  google::FlushLogFiles(google::GLOG_INFO);
  std::cerr << "scalefinder: " << qrn::Printable(why) << std::endl;
  RemoveRunFiles();
  // A log that lost lines is said too: the user asked for it.
  const std::string lost = g_log_checked ? LostLogLine() : "";
  if (!lost.empty()) std::cerr << "scalefinder: " << qrn::Printable(lost) << std::endl;
  std::exit(status);
}

namespace {

std::string Unslashed(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

}  // namespace

void CheckLogDir(const std::string& command) {
  g_log_checked = FLAGS_log_dir.empty();
  if (FLAGS_log_dir.empty()) return;
  const std::string given = Option("log_dir", FLAGS_log_dir);
  const std::string dir = Unslashed(FLAGS_log_dir);
  const std::string link = ForeignLink(dir);
  if (!link.empty()) UsageError(given + ": " + link);
  if (command != "graph_transform") {
    // dist/ and log/ are replaced whole: the log lies beside the results in
    // one of them, never below.
    for (const char* folder : {"dist", "log"}) {
      if (qrn::SameFile(dir, folder)) {
        struct stat st;
        if (::lstat(folder, &st) != 0 && (errno != ENOENT || mkdir(folder, 0777) != 0))
          UsageError(given + ": cannot make the folder " + folder + "/: " + std::strerror(errno));
      } else if (qrn::InsideFolder(dir, folder)) {
        UsageError(given + " lies inside " + folder + "/, which the run replaces whole with its results: give " +
                   folder + "/ itself, or a folder outside it");
      }
    }
  }
  const Found there = Look(dir, given, 2);
  if (there == Found::kNothing) UsageError(given + ": no such folder (the log is written into a folder that exists)");
  if (there != Found::kFolder) UsageError(given + ": not a folder");
  // (A byte written too: a full file system would take the log's file, and
  // none of its lines.)
  const std::string problem = FolderProblem(dir, true);
  if (!problem.empty()) UsageError(given + ": cannot write the log there: " + problem);
  g_log_checked = true;
}

int RunCommand(const std::string& name) {
  const BrewFunction command = GetBrewFunction(name);
  CheckLogDir(name);
  // From here on the run writes its log itself (--log_dir): every line
  // checked, a lost one said.
  if (g_log_checked) StartRunLog();
  // The nets' data layers hold what the passes use: the maximum and the
  // histogram pass of "quantize" run the net --iterations times each;
  // "graph_transform" builds nets it never runs (one batch).
  qrn::Qrn::Get().set_forward_passes(
      name == "graph_transform" ? 1 : 2 * static_cast<unsigned long long>(std::max(1, FLAGS_iterations)));
  // A set of results that a run killed outright left half in place is
  // reported, never completed: this run replaces the whole set with its own,
  // and removes a note whose every output it replaced. (The note is in the
  // current folder or beside the weights.)
  std::vector<std::string> note_folders = {"."};
  if (!FLAGS_weights.empty() && !qrn::SameFile(FolderOf(FLAGS_weights), "."))
    note_folders.push_back(FolderOf(FLAGS_weights));
  for (const std::string& folder : note_folders)
    for (const qrn::CutNote& note : qrn::ReportCutCommits(folder, "scalefinder")) {
      Tell(note.line);
      g_notes.push_back(note);
    }
  int status = 0;
  try {
    status = command();
  } catch (const std::bad_alloc&) {
    Fail(1, "not enough memory for the net of " + Option("model", FLAGS_model));
  } catch (const std::exception& e) {
    // A file the run reads or writes that does not serve; what it names is
    // in the message.
    Fail(1, e.what());
  }
  if (name == "graph_transform" && status != 0)
    std::cerr << "scalefinder: graph_transform rewrote nothing: no rewriting option was given (--graph_transform, "
                 "--per_channel, --fuse_preprocess, --accuracy_opt or --conv_group); "
              << qrn::Printable(FinalModelOptimized()) << " and " << qrn::Printable(FinalWeightsOptimized())
              << " are copies (exit status 1)" << std::endl;
  // The log is an output the user asked for: one that lost lines makes the
  // run's results not whole (status 1), said in one line.
  const std::string lost = g_log_checked ? LostLogLine() : "";
  if (!lost.empty()) {
    std::cerr << "scalefinder: " << qrn::Printable(lost) << std::endl;
    if (status == 0) status = 1;
  }
  return status;
}

RegisterBrewFunction(graph_transform)
RegisterBrewFunction(quantize)
RegisterBrewFunction(release)
