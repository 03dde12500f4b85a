// layerspill: runs a float or 8-bit net forward on its own data layers and
// writes the outputs of its layers as text, one value per line, so that two
// runs can be compared line by line.
//
//   layerspill MODEL WEIGHTS ITERATIONS MODE [ONLY_ITERATION [LAYERS]]
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <boost/algorithm/string.hpp>
#include <glog/logging.h>

#include "calibration.hpp"
#include "graph_query.hpp"
#include "output_files.hpp"
#include "qrn/files.hpp"
#include "qrn/qrn.hpp"

namespace {

namespace fs = std::filesystem;

const char kUsage[] =
    "usage: layerspill MODEL WEIGHTS ITERATIONS MODE [ONLY_ITERATION [LAYERS]]\n"
    "\n"
    "Runs the net MODEL (text definition) with the weights WEIGHTS forward\n"
    "ITERATIONS times on its own data layers and writes every layer's outputs\n"
    "as text files, one value per line, into log_<net>_<local time>/ (one\n"
    "sub-directory per pass, named 0, 1, ..., when there is more than one).\n"
    "The folder is put in place whole when the run ends: one of the same name\n"
    "holding an earlier dump is replaced, never mixed.\n"
    "\n"
    "  ITERATIONS      a whole number from 1 to 10000.\n"
    "  MODE            INT8_NEURON runs the 8-bit model (WEIGHTS is the\n"
    "                  .int8qmodel that scalefinder wrote, MODEL a test\n"
    "                  definition with the same layers) and writes, per layer,\n"
    "                  <k><name>_fixpoint.txt (the 8-bit values),\n"
    "                  <k><name>_scale_to_fp32.txt (them times the output\n"
    "                  scale) and a line of _layerName_and_th.txt; any other\n"
    "                  word runs in float and writes <k><name>_float.txt.\n"
    "  ONLY_ITERATION  when not 0: run that many passes (at most 10000) and\n"
    "                  write only the last one.\n"
    "  LAYERS          comma-separated names of the layers to write (all when\n"
    "                  absent); each must name a layer of the net.\n"
    "\n"
    "k is the layer's index in the net; '/' in names becomes '_'. The net runs\n"
    "on its own data layer, so MODEL is a definition with one (a test\n"
    "definition, not a deploy one whose first layer is an Input). When the\n"
    "data layer has a second output (the labels), the labels go to\n"
    "label_fixpoint.txt and its own file holds the data alone.\n"
    "\n"
    "MODEL, WEIGHTS and the data files are regular files: a pipe or a device\n"
    "(<(...), /dev/zero) is refused without being opened. A signal that ends\n"
    "the run (Ctrl-C, SIGTERM, SIGHUP, SIGQUIT, a closed output) removes the\n"
    "unfinished folder.\n"
    "\n"
    "Exit status: 0 done; 1 a MODEL, WEIGHTS or data file that cannot be\n"
    "read, built or run, or an output that cannot be written (nothing is left\n"
    "behind); 2 a mistake on the command line.\n";

// Layer types that never carry thresholds in an 8-bit model.
const std::set<std::string> kUncalibratedTypes = {"Split", "Silence", "Accuracy"};

const std::set<std::string> kShapeTypes = {"ShapeConst", "ShapeOp",    "ShapePack",        "ShapeRef",
                                           "ShapeSlice", "ShapeReorder", "ShapeExpandNDims", "ShapeReshape"};

std::string get_time() {
  const std::time_t now = std::time(nullptr);
  std::ostringstream s;
  s << std::put_time(std::localtime(&now), "%Y-%m-%d_%H.%M.%S");
  return s.str();
}

// The most passes a run makes: each written pass is a folder with a file
// per layer, so a count far above this is a typing slip, not a plan.
constexpr long kMaxPasses = 10000;

// A whole decimal number from `low` to kMaxPasses, or -1.
long ParseCount(const std::string& text, long low) {
  if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos) return -1;
  const long v = std::stol(text);
  return v >= low && v <= kMaxPasses ? v : -1;
}

// The definition path's last '/'-separated part up to its first '.'.
std::string NetBaseName(const std::string& path) {
  std::vector<std::string> parts, pieces;
  boost::algorithm::split(parts, path, boost::algorithm::is_any_of("/"), boost::algorithm::token_compress_on);
  boost::algorithm::split(pieces, parts.back(), boost::algorithm::is_any_of("."),
                          boost::algorithm::token_compress_on);
  return pieces.front();
}

// A refusal: one line naming the argument or file and the problem; exit
// status 2 for a mistake on the command line, 1 for a file that does not
// serve.
// One line "layerspill: ..." on standard error, a name in it shown whatever
// it holds (qrn::Printable).
void Say(const std::string& line) { std::cerr << "layerspill: " << qrn::Printable(line) << "\n"; }
int Refuse(const std::string& why, int status = 1) {
  Say(why);
  return status;
}
int UsageError(const std::string& why) { return Refuse(why, 2); }

// The message for a definition that has no data layer to run on; empty when
// its first layer can feed the net.
std::string NoDataLayer(const qrn::NetParameter& definition) {
  const qrn::LayerParameter& first = definition.layer(0);
  if (first.type() != "Input" && definition.input_size() == 0) return "";
  const std::string what = definition.input_size() > 0 ? "net inputs (input:)"
                                                        : "an Input layer ('" + first.name() + "')";
  return "has no data layer to run on: it starts with " + what +
         ", as a deploy definition does; give the test definition with the data layer (scalefinder's"
         " --save_test_proto writes <net>_test_fp32_unique_top.prototxt and _test_int8_unique_top.prototxt)";
}

// Empty when `path` is a file with something in it, else what is wrong. A
// pipe or a device is not opened (it may block, or never end): the run
// reads regular files.
std::string UnusableInput(const std::string& path) {
  std::error_code ec;
  if (fs::is_directory(path, ec)) return "is a directory";
  const std::string kind = qrn::NotARegularFile(path);
  if (!kind.empty()) return "is " + kind + ", not a regular file: give the file itself";
  qrn::InputFile in(path);
  char first;
  const long long got = in.opened() ? in.Read(&first, 1) : -1;
  if (got < 0) return "cannot be read: " + in.error();
  if (got == 0 && in.Whole().empty()) return "is empty";
  if (got == 0) return "cannot be read: " + in.Whole();
  return "";
}

// A folder or file the run could not write: the run stops (exit status 1).
// `text` is the whole line (what() ends at a NUL byte, which a layer's name
// may hold).
struct WriteFailure : std::runtime_error {
  explicit WriteFailure(const std::string& line) : std::runtime_error(line), text(line) {}
  std::string text;
};

// A new file in a folder of the run's dump (made with O_EXCL, never through a
// link), written through its descriptor.
class DumpFile {
 public:
  DumpFile() = default;
  DumpFile(const qrn::Folder& folder, const std::string& name) : path_(folder.path + "/" + name) {
    fd_ = qrn::MakeFileIn(folder, name);
    if (fd_ < 0) throw WriteFailure("cannot write " + path_ + ": " + std::strerror(errno));
    out_ = std::make_unique<qrn::DescriptorStream>(fd_);
  }
  DumpFile(DumpFile&& other) noexcept { *this = std::move(other); }
  DumpFile& operator=(DumpFile&& other) noexcept {
    std::swap(path_, other.path_);
    std::swap(fd_, other.fd_);
    std::swap(out_, other.out_);
    return *this;
  }
  ~DumpFile() {
    out_.reset();
    if (fd_ >= 0) ::close(fd_);
  }
  std::ostream& out() { return *out_; }
  // Flushed and closed, each checked: a write error may first show at the
  // close (a network file system, a quota).
  void Close() {
    int err = out_->error();
    out_.reset();
    if (::close(fd_) != 0 && err == 0 && errno != EINTR) err = errno;
    fd_ = -1;
    if (err != 0) throw WriteFailure("cannot write " + path_ + ": " + std::strerror(err));
  }

 private:
  std::string path_;
  int fd_ = -1;
  std::unique_ptr<qrn::DescriptorStream> out_;
};

// One value per line, each line flushed.
template <typename T>
void WriteLine(DumpFile& file, T value) {
  file.out() << value << std::endl;
}

// An 8-bit model carries each layer's thresholds, written by the
// calibration; a float net's weights carry none. True when a layer of the
// weights that the net has is calibrated.
bool HasCalibration(const qrn::Net<float>& net, const qrn::NetParameter& trained) {
  for (const auto& layer : trained.layer())
    if (net.layer_by_name(layer.name()) != nullptr && carriesThresholds(layer)) return true;
  return false;
}

// An 8-bit model made for this definition: every layer the definition runs
// carries its thresholds in the model, and the model has no thresholds for
// a layer the definition lacks. Else the first layer that breaks this, said
// as a refusal; empty when the model fits.
std::string ModelForAnotherDefinition(const qrn::Net<float>& net, const qrn::NetParameter& trained,
                                      const std::string& model, const std::string& weights) {
  std::set<std::string> calibrated;
  for (const auto& layer : trained.layer()) {
    if (!carriesThresholds(layer)) continue;
    if (!net.has_layer(layer.name()))
      return "WEIGHTS " + weights + " holds thresholds for layer '" + layer.name() + "', which MODEL " + model +
             " lacks: the 8-bit model was made for another definition";
    calibrated.insert(layer.name());
  }
  for (const auto& layer : net.layers()) {
    const std::string& name = layer->layer_param().name();
    if (calibrated.count(name) == 0 && kUncalibratedTypes.count(layer->type()) == 0)
      return "WEIGHTS " + weights + " has no thresholds for layer '" + name + "' of MODEL " + model +
             ": the 8-bit model was made for another definition";
  }
  return "";
}

// Whether `relative` is a file or folder a layerspill run writes into its
// folder: a pass's folder (0, 1, ...) and the layers' text files.
bool SpillFile(const std::string& relative, bool is_folder) {
  const size_t slash = relative.find('/');
  const std::string first = relative.substr(0, slash);
  const bool pass = !first.empty() && first.find_first_not_of("0123456789") == std::string::npos;
  if (slash == std::string::npos && is_folder) return pass;
  if (slash != std::string::npos && !pass) return false;
  const std::string name = slash == std::string::npos ? relative : relative.substr(slash + 1);
  if (is_folder || name.find('/') != std::string::npos) return false;
  for (const char* end : {"_float.txt", "_fixpoint.txt", "_scale_to_fp32.txt", "_layerName_and_th.txt"})
    if (boost::algorithm::ends_with(name, end)) return true;
  return false;
}

// Whether the layer `name` is written: LAYERS names it, or was not given.
bool Selected(const std::vector<std::string>& dump_layer_names, const std::string& name) {
  if (dump_layer_names.empty()) return true;
  for (const auto& n : dump_layer_names)
    if (n == name) return true;
  return false;
}

// What the names of the files of layer k begin with: k, then its name with
// '/' as '_'.
std::string LayerStem(size_t k, std::string name) {
  strReplace(name);
  return std::to_string(k) + name;
}

// The endings of a layer's files: "_float.txt" in float, "_fixpoint.txt"
// and "_scale_to_fp32.txt" in 8 bits.
std::vector<std::string> LayerFileEnds(bool int8) {
  if (int8) return {"_fixpoint.txt", "_scale_to_fp32.txt"};
  return {"_float.txt"};
}

// The first layer written whose file cannot have its name in `folder` (a
// layer name long enough for its file's name to pass the longest the file
// system takes, or one holding a NUL byte), said in one line naming the
// layer, the name's length and the limit; "" when every file can be made.
// Told before the passes, so that nothing is written for a run that would
// fail.
std::string UnfitLayerFile(const qrn::Net<float>& net, const qrn::Folder& folder, bool int8,
                           const std::vector<std::string>& dump_layer_names) {
  const auto& layers = net.layers();
  for (size_t k = 0; k < layers.size(); ++k) {
    const std::string& name = layers[k]->layer_param().name();
    if (!Selected(dump_layer_names, name)) continue;
    const std::string stem = LayerStem(k, name);
    for (const std::string& end : LayerFileEnds(int8)) {
      const std::string problem = qrn::UnfitName(folder, stem + end);
      if (!problem.empty())
        return "cannot write the outputs of layer '" + name + "' (index " + std::to_string(k) + "): its file " +
               std::to_string(k) + "..." + end + ": " + problem;
    }
  }
  return "";
}

// The passes: every pass runs, the selected ones are written into
// outer_folder (a sub-folder per pass when there are several).
void Spill(qrn::Net<float>& net, const qrn::Folder& outer_folder, int passes, int only_pass, bool int8,
           const std::vector<std::string>& dump_layer_names) {
  const auto& layers = net.layers();
  const auto& tops = net.top_vecs();

  for (int i = 0; i < passes; ++i) {
    net.Forward(nullptr);
    if (only_pass != 0 && i + 1 != only_pass) continue;
    LOG(INFO) << "iterations =  " << i;
    qrn::Folder folder = outer_folder;
    if (passes > 1) {
      const int err = qrn::MakeFolderIn(outer_folder, std::to_string(i), &folder);
      if (err != 0)
        throw WriteFailure("cannot make the folder " + outer_folder.path + "/" + std::to_string(i) + ": " +
                           std::strerror(err));
    }

    DumpFile th_file;
    if (int8) th_file = DumpFile(folder, "_layerName_and_th.txt");
    for (size_t k = 0; k < layers.size(); ++k) {
      const qrn::LayerParameter& p = layers[k]->layer_param();
      if (!Selected(dump_layer_names, p.name())) continue;
      const std::string laynameTmp = LayerStem(k, p.name());
      LOG(INFO) << "saving output of layer " << laynameTmp << " ....";
      const bool shape = kShapeTypes.count(layers[k]->type()) != 0;
      // The labels of the first layer go to their own file (below): its file
      // holds the data alone, value for value with the other run's.
      const std::vector<qrn::Blob<float>*> written =
          k == 0 && tops[0].size() > 1 ? std::vector<qrn::Blob<float>*>{tops[0][0]} : tops[k];
      if (!int8) {
        DumpFile out(folder, laynameTmp + LayerFileEnds(false)[0]);
        for (auto* blob : written) {
          for (int v = 0; v < blob->count(); ++v) {
            if (shape) {
              WriteLine(out, blob->mutable_cpu_int32_data()[v]);
            } else {
              WriteLine(out, blob->mutable_cpu_data()[v]);
            }
          }
        }
        out.Close();
        continue;
      }
      DumpFile fix(folder, laynameTmp + LayerFileEnds(true)[0]);
      DumpFile fp32(folder, laynameTmp + LayerFileEnds(true)[1]);
      const bool as_float = p.output_is_float();
      const bool is_signed = tops[k][0]->fixed_sign_type() == 1;
      const float scale = p.scaleconvertbacktofloat_output();
      for (auto* blob : written) {
        for (int v = 0; v < blob->count(); ++v) {
          if (shape) {
            const int32_t x = blob->mutable_cpu_int32_data()[v];
            WriteLine(fix, x);
            WriteLine(fp32, x);
          } else if (as_float) {
            const float x = blob->mutable_cpu_data()[v];
            WriteLine(fix, x);
            WriteLine(fp32, x);
          } else {
            const int x = is_signed ? blob->mutable_cpu_int8_data()[v] : blob->mutable_cpu_unint8_data()[v];
            WriteLine(fix, x);
            WriteLine(fp32, static_cast<float>(x) * scale);
          }
        }
      }
      th_file.out() << laynameTmp << ", ";
      if (shape || as_float) {
        th_file.out() << "128";
      } else {
        std::ostringstream th;
        th << std::fixed << std::setprecision(8) << scale * 128;
        th_file.out() << th.str();
      }
      th_file.out() << std::endl;
      fix.Close();
      fp32.Close();
      LOG(INFO) << "layer name = " << p.name();
      LOG(INFO) << "scale_bottom = " << p.scaleconvertbacktofloat_input();
      LOG(INFO) << "scale_top = " << p.scaleconvertbacktofloat_output();
      LOG(INFO) << "th_bottom = " << p.th_bottom();
      LOG(INFO) << "th_top = " << p.th_top();
    }
    if (int8) th_file.Close();

    if (!tops.empty() && tops[0].size() > 1) {
      DumpFile label(folder, "label_fixpoint.txt");
      const qrn::Blob<float>* blob = tops[0][1];
      for (int v = 0; v < blob->count(); ++v) WriteLine(label, blob->cpu_data()[v]);
      label.Close();
    }
  }
}

}  // namespace

int Run(int argc, char** argv);

int main(int argc, char** argv) {
  try {
    return Run(argc, argv);
  } catch (const std::bad_alloc&) {
    // (Whatever the net's sizes asked for: its data layers hold only what
    // the passes use.)
    return Refuse(std::string("not enough memory for the net of MODEL ") + (argc > 1 ? argv[1] : ""));
  }
}

int Run(int argc, char** argv) {
  // A signal that ends the run (Ctrl-C, SIGTERM, SIGHUP, a closed reader, ...)
  // removes the unfinished output folder, as a failure does.
  qrn::InstallInterruptCleanup("layerspill");
  if (argc > 1 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::cout << kUsage;
    return 0;
  }
  if (argc < 5) {
    std::cerr << "layerspill: needs at least 4 arguments, has " << argc - 1 << "\n\n" << kUsage;
    return 2;
  }
  const std::string FLAGS_model = argv[1];
  const std::string FLAGS_weights = argv[2];
  if (argc > 7) return UsageError("takes at most 6 arguments, has " + std::to_string(argc - 1));
  int FLAGS_iterations = static_cast<int>(ParseCount(argv[3], 1));
  if (FLAGS_iterations < 0)
    return UsageError(std::string("ITERATIONS ") + argv[3] + ": not a whole number from 1 to " +
                      std::to_string(kMaxPasses));
  const std::string FLAG_run_mode = argv[4];
  int FLAGS_only_output_iteration = 0;
  if (argc > 5 && argv[5] != nullptr) {
    FLAGS_only_output_iteration = static_cast<int>(ParseCount(argv[5], 0));
    if (FLAGS_only_output_iteration < 0)
      return UsageError(std::string("ONLY_ITERATION ") + argv[5] + ": not a whole number from 0 to " +
                        std::to_string(kMaxPasses));
  }
  std::vector<std::string> dump_layer_names;
  if (argc > 6 && argv[6] != nullptr)
    boost::algorithm::split(dump_layer_names, std::string(argv[6]), boost::algorithm::is_any_of(","),
                            boost::algorithm::token_compress_on);
  if (FLAGS_only_output_iteration != 0) FLAGS_iterations = FLAGS_only_output_iteration;

  const bool int8 = FLAG_run_mode == "INT8_NEURON";
  std::string mode_upper = FLAG_run_mode;
  for (char& c : mode_upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (!int8 && mode_upper == "INT8_NEURON")
    return UsageError("MODE " + FLAG_run_mode + ": the 8-bit mode is INT8_NEURON, in capitals");
  for (const auto& [what, path] : {std::pair<std::string, std::string>{"MODEL", FLAGS_model},
                                   std::pair<std::string, std::string>{"WEIGHTS", FLAGS_weights}}) {
    const std::string problem = UnusableInput(path);
    if (!problem.empty()) return Refuse(what + " " + path + " " + problem);
  }
  qrn::NetParameter definition, trained;
  std::string error, unread;
  // (What could not be read whole is never parsed: the run ends here.)
  if (!qrn::ReadProtoFromTextFile(FLAGS_model, &definition, &error, &unread))
    return Refuse(unread.empty() ? "MODEL " + FLAGS_model + " is not a text net definition (" + error + ")"
                                 : "cannot read MODEL " + FLAGS_model + ": " + unread);
  if (definition.layer_size() == 0) return Refuse("MODEL " + FLAGS_model + " defines no layers");
  const std::string no_data = NoDataLayer(definition);
  if (!no_data.empty()) return Refuse("MODEL " + FLAGS_model + " " + no_data);
  const std::string irregular = qrn::IrregularInput(qrn::DataFilesOf(definition));
  if (!irregular.empty()) return Refuse("MODEL " + FLAGS_model + ": " + irregular);
  if (!qrn::ReadProtoFromBinaryFile(FLAGS_weights, &trained, &unread))
    return Refuse(unread.empty() ? "WEIGHTS " + FLAGS_weights + " is not a binary weights file"
                                 : "cannot read WEIGHTS " + FLAGS_weights + ": " + unread);

  qrn::Qrn::Get().set_mode(int8 ? qrn::Qrn::INT8 : qrn::Qrn::FP32);
  // The data layer holds the images of the passes, however many its file has.
  qrn::Qrn::Get().set_forward_passes(static_cast<unsigned long long>(FLAGS_iterations));
  std::unique_ptr<qrn::Net<float>> built;
  try {
    // The net of the definition read above (each input is read once), in
    // the test phase.
    qrn::NetParameter test(definition);
    test.mutable_state()->set_phase(qrn::TEST);
    test.mutable_state()->set_level(0);
    test.mutable_state()->clear_stage();
    built = std::make_unique<qrn::Net<float>>(test);
  } catch (const qrn::InputError& e) {
    return Refuse("MODEL " + FLAGS_model + ": " + e.what());
  }
  qrn::Net<float>& net = *built;
  for (const std::string& name : dump_layer_names) {
    if (name.empty() || net.has_layer(name)) continue;
    std::string known;
    for (const std::string& n : net.layer_names()) known += (known.empty() ? "" : ", ") + n;
    return UsageError("LAYERS: no layer named '" + name + "' in MODEL " + FLAGS_model + " (its layers: " + known +
                      ")");
  }
  if (int8 && !HasCalibration(net, trained)) {
    return Refuse(FLAGS_weights +
                  " is a float net (none of its layers carries thresholds); INT8_NEURON needs the .int8qmodel"
                  " that scalefinder writes");
  }
  if (int8) {
    const std::string other = ModelForAnotherDefinition(net, trained, FLAGS_model, FLAGS_weights);
    if (!other.empty()) return Refuse(other);
  }
  if (!int8 && HasCalibration(net, trained)) {
    return Refuse(FLAGS_weights + " is an 8-bit model (its layers carry thresholds); MODE " + FLAG_run_mode +
                  " runs in float: give INT8_NEURON");
  }
  const std::string data = dataThatDoesNotFit(net, trained, definition, "WEIGHTS " + FLAGS_weights);
  if (!data.empty()) return Refuse("MODEL " + FLAGS_model + ": " + data);
  try {
    net.CopyTrainedLayersFrom(trained);
  } catch (const qrn::InputError& e) {
    return Refuse("WEIGHTS " + FLAGS_weights + " does not fit MODEL " + FLAGS_model + ": " + e.what());
  }

  const auto& layers = net.layers();
  const auto& tops = net.top_vecs();
  LOG(INFO) << "Running for " << FLAGS_iterations << " iterations.";
  LOG(INFO) << "Running for " << static_cast<int>(qrn::Qrn::Get().mode()) << " mode.";
  for (size_t k = 0; k < layers.size(); ++k)
    LOG(INFO) << "layer = " << layers[k]->layer_param().name() << " sign = " << tops[k][0]->fixed_sign_type();

  // The run's folder is written under a temporary name and put in place
  // whole: a folder of the same name (a run in the same second) is
  // replaced, never mixed with this run's files, and only when it holds
  // nothing but an earlier dump.
  const std::string outer_folder = "log_" + NetBaseName(FLAGS_model) + "_" + get_time();
  std::vector<qrn::RunFile> inputs = {{"MODEL " + FLAGS_model, FLAGS_model}, {"WEIGHTS " + FLAGS_weights, FLAGS_weights}};
  for (const qrn::RunFile& file : qrn::DataFilesOf(definition)) inputs.push_back(file);
  const std::string clash = qrn::OutputClash(inputs, {}, {{"the output folder " + outer_folder + "/", outer_folder}});
  if (!clash.empty()) return Refuse(clash);
  std::string unlisted;
  const std::string foreign = qrn::ForeignEntry(outer_folder, SpillFile, &unlisted);
  if (!unlisted.empty())
    return Refuse("cannot replace the folder " + outer_folder + "/ with this run's dump: " + unlisted);
  if (!foreign.empty())
    return Refuse("cannot replace the folder " + outer_folder + "/ with this run's dump: it holds " + outer_folder +
                  "/" + foreign + ", which no run of layerspill wrote there");
  qrn::FolderWhole whole;
  try {
    const std::string problem = whole.begin(outer_folder);
    if (!problem.empty()) throw WriteFailure(problem);
    const std::string unfit = UnfitLayerFile(net, whole.inside(), int8, dump_layer_names);
    if (!unfit.empty()) throw WriteFailure(unfit);
    Spill(net, whole.inside(), FLAGS_iterations, FLAGS_only_output_iteration, int8, dump_layer_names);
    const std::string placed = whole.commit();
    if (!placed.empty()) throw WriteFailure(placed);
    for (const std::string& line : whole.said()) Say(line);
  } catch (const std::exception& e) {
    // A folder or file it could not write, or a net that stopped on its data
    // (an image that cannot be read): nothing half-written is left, and the
    // messages name the folder the user sees.
    const auto* failure = dynamic_cast<const WriteFailure*>(&e);
    std::string why = failure != nullptr ? failure->text : e.what();
    for (size_t at; !whole.path().empty() && (at = why.find(whole.path())) != std::string::npos;)
      why.replace(at, whole.path().size(), outer_folder);
    Say((dynamic_cast<const qrn::InputError*>(&e) ? "MODEL " + FLAGS_model + ": " : "") + why);
    whole.discard();
    return 1;
  }
  LOG(INFO) << "done.";
  return 0;
}

