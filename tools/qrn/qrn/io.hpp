// Reading and writing protocol buffers as text or binary files.
#pragma once

#include <functional>
#include <ostream>
#include <string>

#include <google/protobuf/message.h>

#include "qrn.pb.h"
#include "qrn/error.hpp"

namespace qrn {

// False when the file cannot be read or parsed; error, when given, receives
// the reason (the first parse error, with its line).
bool ReadProtoFromTextFile(const std::string& path, google::protobuf::Message* proto,
                           std::string* error = nullptr);
bool ReadProtoFromBinaryFile(const std::string& path, google::protobuf::Message* proto);
// Both throw InputError naming the file when it cannot be read or parsed.
void ReadProtoFromTextFileOrDie(const std::string& path, google::protobuf::Message* proto);
void ReadProtoFromBinaryFileOrDie(const std::string& path, google::protobuf::Message* proto);

inline void ReadNetParamsFromTextFileOrDie(const std::string& path, NetParameter* param) {
  ReadProtoFromTextFileOrDie(path, param);
}
inline void ReadNetParamsFromBinaryFileOrDie(const std::string& path, NetParameter* param) {
  ReadProtoFromBinaryFileOrDie(path, param);
}

// Writes path whole or not at all: write() fills a temporary file beside it
// (a failed stream marks the content unwritable), which takes the name only
// once complete, so a full disk or a failed writer leaves no partial file and
// an older file of the name as it was. Returns "" or one line naming the path
// and the problem.
std::string WriteFileWhole(const std::string& path, const std::function<void(std::ostream&)>& write);

// Whole or not at all, as WriteFileWhole; return false (and log an error)
// when the file cannot be written.
bool WriteProtoToTextFile(const google::protobuf::Message& proto, const std::string& path);
bool WriteProtoToBinaryFile(const google::protobuf::Message& proto, const std::string& path);

}  // namespace qrn
