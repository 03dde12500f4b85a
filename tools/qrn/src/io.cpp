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

bool ReadProtoFromTextFile(const std::string& path, google::protobuf::Message* proto, std::string* error,
                           std::string* read_error) {
  std::string text;
  const std::string unread = ReadFileWhole(path, &text);
  if (!unread.empty()) {
    if (error != nullptr) *error = unread;
    if (read_error != nullptr) *read_error = unread;
    return false;
  }
  FirstError errors;
  google::protobuf::TextFormat::Parser parser;
  parser.RecordErrorsTo(&errors);
  const bool ok = parser.ParseFromString(text, proto);
  if (!ok && error != nullptr) *error = errors.first();
  return ok;
}

namespace {

// The bytes of an InputFile for the parser: a failed read ends the stream
// as a failure, never as the end of the file.
class InputFileStream : public google::protobuf::io::CopyingInputStream {
 public:
  explicit InputFileStream(InputFile* in) : in_(in) {}
  int Read(void* buffer, int size) override {
    const long long n = in_->Read(buffer, static_cast<size_t>(size));
    return n < 0 ? -1 : static_cast<int>(n);
  }

 private:
  InputFile* in_;
};

}  // namespace

bool ReadProtoFromBinaryFile(const std::string& path, google::protobuf::Message* proto, std::string* read_error) {
  InputFile in(path);
  if (!in.opened()) {
    if (read_error != nullptr) *read_error = in.error();
    return false;
  }
  bool ok;
  {
    InputFileStream stream(&in);
    google::protobuf::io::CopyingInputStreamAdaptor raw(&stream);
    google::protobuf::io::CodedInputStream coded(&raw);
    coded.SetTotalBytesLimit(INT_MAX);
    ok = proto->ParseFromCodedStream(&coded) && coded.ConsumedEntireMessage();
  }
  // A failed read is the file's, whatever the parser made of the bytes
  // before it; and a message parses wherever a file is cut between two of
  // its fields: one read to its end must have been read whole.
  const std::string unread = !in.error().empty() ? in.error() : ok || in.ended() ? in.Whole() : "";
  if (!unread.empty()) {
    if (read_error != nullptr) *read_error = unread;
    return false;
  }
  return ok;
}

void ReadProtoFromTextFileOrDie(const std::string& path, google::protobuf::Message* proto) {
  std::string error, unread;
  if (ReadProtoFromTextFile(path, proto, &error, &unread)) return;
  if (!unread.empty()) throw ReadError(path, unread);
  QRN_INPUT_FAIL() << "Failed to read or parse the text definition file: " << path << " (" << error << ")";
}

void ReadProtoFromBinaryFileOrDie(const std::string& path, google::protobuf::Message* proto) {
  std::string unread;
  if (ReadProtoFromBinaryFile(path, proto, &unread)) return;
  if (!unread.empty()) throw ReadError(path, unread);
  QRN_INPUT_FAIL() << "Failed to read or parse the binary file: " << path;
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

std::vector<RunFile> DataFilesOf(const NetParameter& definition) {
  std::vector<RunFile> files;
  for (const LayerParameter& layer : definition.layer()) {
    const std::string of = " of layer '" + layer.name() + "'";
    if (layer.type() == "Data") {
      const DataParameter& p = layer.data_param();
      if (!p.source().empty()) files.push_back({"the data file " + p.source() + of, p.source()});
      if (!p.label_source().empty()) files.push_back({"the label file " + p.label_source() + of, p.label_source()});
    } else if (layer.type() == "ImageData") {
      const ImageDataParameter& p = layer.image_data_param();
      if (p.source().empty()) continue;
      files.push_back({"the image list " + p.source() + of, p.source()});
      if (!NotARegularFile(p.source()).empty()) continue;  // a pipe is not opened: it may never end
      // (A list that cannot be read is refused by the layer that reads it.)
      std::string text;
      ReadFileWhole(p.source(), &text);
      std::istringstream list(text);
      for (std::string line; std::getline(list, line);) {
        std::istringstream fields(line);
        std::string path;
        if (fields >> path) files.push_back({"the image " + p.root_folder() + path + of, p.root_folder() + path});
      }
    }
  }
  return files;
}

}  // namespace qrn
