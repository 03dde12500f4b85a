// Helpers shared by the tools' tests.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <regex>
#include <string>
#include <vector>

#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include "qrn/qrn.hpp"
#include "../support/scratch_dir.h"

namespace tools_test {

inline qrn::NetParameter ParseNet(const std::string& text) {
  qrn::NetParameter param;
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &param)) << text;
  return param;
}

inline std::unique_ptr<qrn::Net<float>> MakeNet(const std::string& text) {
  return std::make_unique<qrn::Net<float>>(ParseNet(text));
}

inline void FillRandom(qrn::Blob<float>* blob, uint32_t seed, float lo = -1.0f, float hi = 1.0f) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(lo, hi);
  for (int i = 0; i < blob->count(); ++i) blob->mutable_cpu_data()[i] = dist(rng);
}

inline std::vector<float> Values(const qrn::Blob<float>& blob) {
  return std::vector<float>(blob.cpu_data(), blob.cpu_data() + blob.count());
}

// Relative-and-absolute closeness of two value lists.
inline void ExpectNear(const std::vector<float>& expected, const std::vector<float>& actual,
                       float tol = 1e-4f) {
  ASSERT_EQ(expected.size(), actual.size());
  for (size_t i = 0; i < expected.size(); ++i)
    ASSERT_NEAR(expected[i], actual[i], tol * (1.0f + std::fabs(expected[i]))) << "at " << i;
}

// Runs fn, which must throw E with a message matching the regular
// expression `pattern` (a search, as a death test's).
template <typename E, typename Fn>
void ExpectThrowMatching(Fn&& fn, const std::string& pattern, const char* what) {
  try {
    fn();
  } catch (const E& e) {
    EXPECT_TRUE(std::regex_search(e.what(), std::regex(pattern))) << what << " threw \"" << e.what()
                                                                  << "\", which does not match " << pattern;
    return;
  }
  ADD_FAILURE() << what << " did not throw";
}

// A statement that must stop on what the user gave (qrn::InputError) with a
// message matching `pattern`.
#define EXPECT_INPUT_ERROR(statement, pattern) \
  ::tools_test::ExpectThrowMatching<qrn::InputError>([&] { statement; }, pattern, #statement)

// The lines of a tool's output that start with `prefix` (its own messages,
// "scalefinder: ..."), leaving out the lines equal to `skip`.
inline std::vector<std::string> MessageLines(const std::string& output, const std::string& prefix,
                                             const std::string& skip = "") {
  std::vector<std::string> lines;
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);)
    if (line.rfind(prefix, 0) == 0 && line != skip) lines.push_back(line);
  return lines;
}

// The shipped Fashion-MNIST net copied into dir as `proto` and `weights`;
// returns its text, from which variants are written by ShippedNetVariant.
inline std::string CopyShippedNet(const std::string& dir, const std::string& model_dir, const std::string& proto,
                                  const std::string& weights) {
  std::ifstream in(model_dir + "/fashion_mnist.prototxt");
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::filesystem::copy_file(model_dir + "/fashion_mnist.weights", dir + "/" + weights,
                             std::filesystem::copy_options::overwrite_existing);
  std::ofstream(dir + "/" + proto) << text;
  return text;
}

// The shipped Fashion-MNIST net in dir as m.prototxt and net.weights, its
// data layer reading three images of its own (images.idx, labels.idx): the
// whole test set would take most of a run's time.
inline void ShippedNetOnThreeImages(const std::string& dir, const std::string& model_dir) {
  std::string text = CopyShippedNet(dir, model_dir, "m.prototxt", "net.weights");
  for (const auto& [from, to] : {std::pair<std::string, std::string>{
                                     "/usr/share/datasets/fashion-mnist/t10k-images-idx3-ubyte.gz", "images.idx"},
                                 {"/usr/share/datasets/fashion-mnist/t10k-labels-idx1-ubyte.gz", "labels.idx"}}) {
    const size_t at = text.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    text.replace(at, from.size(), to);
  }
  std::ofstream(dir + "/m.prototxt") << text;
  std::string images = {0, 0, 8, 3, 0, 0, 0, 3, 0, 0, 0, 28, 0, 0, 0, 28};
  for (int k = 0; k < 3 * 28 * 28; ++k) images += static_cast<char>((k * 37 + k / 28 * 11) % 256);
  std::ofstream(dir + "/images.idx", std::ios::binary) << images;
  std::ofstream(dir + "/labels.idx", std::ios::binary) << std::string{0, 0, 8, 1, 0, 0, 0, 3, 1, 7, 9};
}

// dir/name: the net's `text` with its first `from` replaced by `to`.
inline void ShippedNetVariant(const std::string& dir, const std::string& text, const std::string& name,
                              const std::string& from, const std::string& to) {
  const size_t at = text.find(from);
  ASSERT_NE(at, std::string::npos) << from;
  std::string changed = text;
  changed.replace(at, from.size(), to);
  std::ofstream(dir + "/" + name) << changed;
}

// `bytes` compressed by the system's gzip (-n: no name nor time in the
// header, so the same bytes every run).
inline std::string Gzip(const std::string& bytes) {
  const zv::test::ScratchDir dir;
  std::ofstream(dir / "raw", std::ios::binary) << bytes;
  EXPECT_EQ(std::system(("gzip -n '" + (dir / "raw") + "'").c_str()), 0);
  std::ifstream in(dir / "raw.gz", std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// An IDX file of n images of 28 x 28 unsigned bytes of varied values (so
// that gzip codes them, rather than storing them).
inline std::string IdxImages(int n) {
  std::string idx = {0, 0, 8, 3, 0, 0, 0, static_cast<char>(n), 0, 0, 0, 28, 0, 0, 0, 28};
  for (int i = 0; i < n * 28 * 28; ++i) idx += static_cast<char>((i * 7 + i / 13) & 0xff);
  return idx;
}

// An IDX file of n images of 28 x 28 bytes of noise (seeded): gzip cannot
// shrink it, so its compressed form is as large as the data.
inline std::string IdxNoise(int n) {
  std::mt19937 rng(7);
  std::string idx = {0, 0, 8, 3, 0, 0, 0, static_cast<char>(n), 0, 0, 0, 28, 0, 0, 0, 28};
  for (int i = 0; i < n * 28 * 28; ++i) idx += static_cast<char>(rng() & 0xff);
  return idx;
}

// The shipped Fashion-MNIST net (fm.prototxt, fm.weights) in dir, with
// definitions that each hold one mistake a user makes:
//   missing_data, truncated_data, corrupt_data.prototxt: the data layer reads
//     a file that is not there, the first 4000 bytes of the images, or text;
//   cut_data, crc_data.prototxt: 2 gzip-compressed images (cut.idx.gz,
//     crc.idx.gz) without the last 4 bytes of the trailer (its length), or
//     with a byte of the trailer's CRC flipped;
//   cut1_data, cut8_data.prototxt: 100 images of noise, gzip-compressed
//     (larger than the reader's buffers, so that the stream's last bytes come
//     in a read of their own) without the trailer's last byte (cut1.idx.gz)
//     or without the whole trailer (cut8.idx.gz);
//   unsupported_type: a ReLU spelled "Relu"; unknown_type: a type the
//     calibration lists but the framework lacks ("Yolo");
//   unknown_bottom: a layer reading a blob nothing writes;
//   wider: a convolution with more outputs than the weights hold;
//   no_bias: a convolution without the bias the weights hold;
//   deploy: the first layer an Input, as in a deploy definition.
inline void WriteShippedNetMistakes(const std::string& dir, const std::string& model_dir) {
  const std::string images = "/usr/share/datasets/fashion-mnist/t10k-images-idx3-ubyte.gz";
  const std::string text = CopyShippedNet(dir, model_dir, "fm.prototxt", "fm.weights");
  auto variant = [&](const std::string& name, const std::string& from, const std::string& to) {
    ShippedNetVariant(dir, text, name, from, to);
  };
  variant("missing_data.prototxt", images, dir + "/nothere.gz");
  variant("truncated_data.prototxt", images, dir + "/truncated.gz");
  variant("corrupt_data.prototxt", images, dir + "/corrupt.gz");
  variant("unsupported_type.prototxt", "type: \"ReLU\"", "type: \"Relu\"");
  variant("unknown_type.prototxt", "type: \"ReLU\"", "type: \"Yolo\"");
  variant("unknown_bottom.prototxt", "bottom: \"pool1\"", "bottom: \"pool_1\"");
  variant("wider.prototxt", "num_output: 8 ", "num_output: 9 ");
  variant("no_bias.prototxt", "num_output: 8 ", "num_output: 8 bias_term: false ");
  variant("deploy.prototxt", "type: \"Data\"", "type: \"Input\"");
  variant("nul_data.prototxt", images, images + "\\000.gz");  // (the images' name, a NUL and more)
  std::ifstream full(images, std::ios::binary);
  std::string head(4000, '\0');
  full.read(head.data(), static_cast<std::streamsize>(head.size()));
  std::ofstream(dir + "/truncated.gz", std::ios::binary) << head;
  std::ofstream(dir + "/corrupt.gz") << "these are not images\n";
  variant("cut_data.prototxt", images, "cut.idx.gz");
  variant("crc_data.prototxt", images, "crc.idx.gz");
  const std::string gz = Gzip(IdxImages(2));
  std::ofstream(dir + "/cut.idx.gz", std::ios::binary) << gz.substr(0, gz.size() - 4);
  std::string flipped = gz;
  flipped[gz.size() - 8] = static_cast<char>(flipped[gz.size() - 8] ^ 0x01);
  std::ofstream(dir + "/crc.idx.gz", std::ios::binary) << flipped;
  const std::string large = Gzip(IdxNoise(100));
  for (const int cut : {1, 8}) {
    const std::string name = "cut" + std::to_string(cut);
    variant(name + "_data.prototxt", images, name + ".idx.gz");
    std::ofstream(dir + "/" + name + ".idx.gz", std::ios::binary) << large.substr(0, large.size() - cut);
  }
}

// The shipped Fashion-MNIST net (m.prototxt, net.weights) in dir, with
// definitions whose data layer reads what no file should be:
//   zero_data, zero_label.prototxt: images or labels from /dev/zero (endless);
//   long_data.prototxt: long.idx, 2 images of 28 x 28 and 5 bytes more than
//     its header says.
inline void WriteEndlessDataNets(const std::string& dir, const std::string& model_dir) {
  const std::string images = "/usr/share/datasets/fashion-mnist/t10k-images-idx3-ubyte.gz";
  const std::string labels = "/usr/share/datasets/fashion-mnist/t10k-labels-idx1-ubyte.gz";
  const std::string text = CopyShippedNet(dir, model_dir, "m.prototxt", "net.weights");
  auto variant = [&](const std::string& name, const std::string& from, const std::string& to) {
    ShippedNetVariant(dir, text, name, from, to);
  };
  variant("zero_data.prototxt", images, "/dev/zero");
  variant("zero_label.prototxt", labels, "/dev/zero");
  variant("long_data.prototxt", images, "long.idx");
  std::string idx = {0, 0, 8, 3, 0, 0, 0, 2, 0, 0, 0, 28, 0, 0, 0, 28};
  idx += std::string(2 * 28 * 28 + 5, '\x20');
  std::ofstream(dir + "/long.idx", std::ios::binary) << idx;
}

// A tool's own message lines: none when `line` is empty, else exactly one,
// which starts with `line` (or is it, unless `prefix`).
inline void ExpectMessage(const std::vector<std::string>& messages, const std::string& line, bool prefix,
                          const std::string& output) {
  if (line.empty()) {
    EXPECT_TRUE(messages.empty()) << output;
    return;
  }
  ASSERT_EQ(messages.size(), 1u) << output;
  EXPECT_EQ(prefix ? messages[0].substr(0, line.size()) : messages[0], line);
}

// Every file below dir: relative path -> bytes ("/" for a folder, "-> T" for
// a link to T); nothing for a dir that is not there.
inline std::map<std::string, std::string> FileTree(const std::string& dir) {
  std::map<std::string, std::string> tree;
  std::error_code ec;
  if (!std::filesystem::is_directory(dir, ec)) return tree;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    const std::string name = e.path().lexically_relative(dir).string();
    if (e.is_symlink()) {
      tree[name] = "-> " + std::filesystem::read_symlink(e.path()).string();
    } else if (e.is_directory()) {
      tree[name] = "/";
    } else {
      std::ifstream in(e.path(), std::ios::binary);
      tree[name] = std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
  }
  return tree;
}

// What a shell command printed (standard output; the command sends its
// standard error there too when it wants it) and its exit status, or 128 +
// the signal that ended it.
struct ShellResult {
  int status;
  std::string output;
};

// Runs `cmd` through the shell. Suites start processes at once beside other
// suites: a start the system refuses for want of processes, memory or
// descriptors is tried again, and a start that keeps failing says why.
inline ShellResult Shell(const std::string& cmd) {
  ShellResult r{-1, ""};
  FILE* pipe = nullptr;
  for (int tries = 0; pipe == nullptr && tries < 50; ++tries) {
    pipe = popen(cmd.c_str(), "r");
    if (pipe == nullptr && errno != EAGAIN && errno != ENOMEM && errno != EMFILE && errno != ENFILE) break;
    if (pipe == nullptr) usleep(100000);
  }
  if (pipe == nullptr) {
    r.output = std::string("the shell could not be started: ") + std::strerror(errno);
    return r;
  }
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, pipe)) > 0;) r.output.append(buf, n);
  const int raw = pclose(pipe);
  r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
  return r;
}

// A fresh directory under the system's temporary directory, removed at the
// end of the test.
using TempDir = zv::test::ScratchDir;

// Bash commands that wait until `condition` holds, looking at most `tries`
// times `seconds` apart without starting a process for a look: a look of grep
// or ls and a sleep cost about 45 ms of CPU time, and the suites that stop
// runs at a given moment spent most of their time looking. `condition` is a
// builtin command or one of the functions defined here: `has_text TEXT FILE`
// (a line of FILE holds TEXT, and the line is whole: a program that writes a
// line in pieces may be stopped before its end) and `has_name TEXT` (a name in
// the current folder holds TEXT). For scripts run by bash; no single quotes
// inside.
inline std::string WaitUntil(const std::string& condition, int tries, const std::string& seconds) {
  return "printf -v zv_nl \"\\n\"; "
         "has_text() { local l; mapfile l 2>/dev/null < \"$2\"; [[ \"${l[*]}\" == *\"$1\"*\"$zv_nl\"* ]]; }; "
         "has_name() { local f; for f in *; do [[ $f == *\"$1\"* ]] && return 0; done; return 1; }; "
         "exec {zv_tick}<> <(:); for ((zv_look = 0; zv_look < " + std::to_string(tries) + "; zv_look++)); do " +
         condition + " && break; read -t " + seconds + " -u $zv_tick; done; exec {zv_tick}>&-; ";
}

}  // namespace tools_test
