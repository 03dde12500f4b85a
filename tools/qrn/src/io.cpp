#include "qrn/io.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <glog/logging.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/tokenizer.h>
#include <google/protobuf/io/zero_copy_stream_impl.h>
#include <google/protobuf/text_format.h>

namespace qrn {

namespace {

// Keeps the first parse error instead of logging every one.
class FirstError : public google::protobuf::io::ErrorCollector {
 public:
  void AddError(int line, google::protobuf::io::ColumnNumber column, const std::string& message) override {
    if (first_.empty()) first_ = "line " + std::to_string(line + 1) + " column " + std::to_string(column + 1) + ": " + message;
  }
  void AddWarning(int, google::protobuf::io::ColumnNumber, const std::string&) override {}
  const std::string& first() const { return first_; }

 private:
  std::string first_;
};

}  // namespace

bool ReadProtoFromTextFile(const std::string& path, google::protobuf::Message* proto, std::string* error) {
  std::ifstream in(path);
  if (!in) {
    if (error != nullptr) *error = std::strerror(errno);
    return false;
  }
  std::stringstream text;
  text << in.rdbuf();
  FirstError errors;
  google::protobuf::TextFormat::Parser parser;
  parser.RecordErrorsTo(&errors);
  const bool ok = parser.ParseFromString(text.str(), proto);
  if (!ok && error != nullptr) *error = errors.first();
  return ok;
}

bool ReadProtoFromBinaryFile(const std::string& path, google::protobuf::Message* proto) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  google::protobuf::io::IstreamInputStream raw(&in);
  google::protobuf::io::CodedInputStream coded(&raw);
  coded.SetTotalBytesLimit(INT_MAX);
  return proto->ParseFromCodedStream(&coded) && coded.ConsumedEntireMessage();
}

void ReadProtoFromTextFileOrDie(const std::string& path, google::protobuf::Message* proto) {
  std::string error;
  QRN_INPUT_CHECK(ReadProtoFromTextFile(path, proto, &error))
      << "Failed to read or parse the text definition file: " << path << " (" << error << ")";
}

void ReadProtoFromBinaryFileOrDie(const std::string& path, google::protobuf::Message* proto) {
  QRN_INPUT_CHECK(ReadProtoFromBinaryFile(path, proto))
      << "Failed to read or parse the binary file: " << path;
}

std::string WriteFileWhole(const std::string& given, const std::function<void(std::ostream&)>& write) {
  // A link is written through, as opening it would: the file it names is
  // replaced, not the link.
  std::error_code ec;
  std::string path = given;
  if (std::filesystem::is_symlink(given, ec)) {
    const std::string target = std::filesystem::weakly_canonical(given, ec).string();
    if (!ec) path = target;
  }
  struct stat st;
  if (stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    // A device or a pipe is written as it is: renaming onto it would replace
    // it with a file.
    std::ofstream out(path, std::ios::binary);
    if (out) write(out);
    out.close();
    if (!out) return "cannot write " + given + ": " + std::strerror(errno != 0 ? errno : EIO);
    return "";
  }
  std::string temp = path + ".XXXXXX";
  const int fd = mkstemp(temp.data());
  if (fd < 0) return "cannot write " + given + ": " + std::strerror(errno);
  close(fd);
  // The permissions a plain new file would get (mkstemp's are 0600).
  const mode_t mask = umask(0);
  umask(mask);
  chmod(temp.c_str(), 0666 & ~mask);
  std::ofstream out(temp, std::ios::binary | std::ios::trunc);
  if (out) write(out);
  out.close();
  const int err = errno;
  if (!out) {
    std::remove(temp.c_str());
    return "cannot write " + given + ": " + std::strerror(err != 0 ? err : EIO);
  }
  if (std::rename(temp.c_str(), path.c_str()) != 0) {
    const int rename_err = errno;
    std::remove(temp.c_str());
    return "cannot write " + given + ": " + std::strerror(rename_err);
  }
  return "";
}

namespace {

bool Written(const std::string& error) {
  if (error.empty()) return true;
  LOG(ERROR) << error;
  return false;
}

}  // namespace

bool WriteProtoToTextFile(const google::protobuf::Message& proto, const std::string& path) {
  std::string text;
  if (!google::protobuf::TextFormat::PrintToString(proto, &text)) return false;
  return Written(WriteFileWhole(path, [&](std::ostream& out) { out << text; }));
}

bool WriteProtoToBinaryFile(const google::protobuf::Message& proto, const std::string& path) {
  return Written(WriteFileWhole(path, [&](std::ostream& out) {
    if (!proto.SerializeToOstream(&out)) out.setstate(std::ios::failbit);
  }));
}

}  // namespace qrn
