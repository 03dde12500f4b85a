// Reading and writing protocol buffers as text or binary files.
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include <google/protobuf/message.h>

#include "qrn.pb.h"
#include "qrn/error.hpp"
#include "qrn/files.hpp"

namespace qrn {

// False when the file cannot be read whole or parsed; error, when given,
// receives the reason (the first parse error, with its line), and
// read_error, when the file could not be read whole, why in the system's
// words ("Input/output error"): what was read of it is never parsed.
bool ReadProtoFromTextFile(const std::string& path, google::protobuf::Message* proto,
                           std::string* error = nullptr, std::string* read_error = nullptr);
bool ReadProtoFromBinaryFile(const std::string& path, google::protobuf::Message* proto,
                             std::string* read_error = nullptr);
// Both throw InputError naming the file when it cannot be parsed, and
// ReadError when it cannot be read whole.
void ReadProtoFromTextFileOrDie(const std::string& path, google::protobuf::Message* proto);
void ReadProtoFromBinaryFileOrDie(const std::string& path, google::protobuf::Message* proto);

inline void ReadNetParamsFromTextFileOrDie(const std::string& path, NetParameter* param) {
  ReadProtoFromTextFileOrDie(path, param);
}
inline void ReadNetParamsFromBinaryFileOrDie(const std::string& path, NetParameter* param) {
  ReadProtoFromBinaryFileOrDie(path, param);
}

// Whole or not at all, as WriteFileWhole; return false (and log an error)
// when the file cannot be written.
bool WriteProtoToTextFile(const google::protobuf::Message& proto, const std::string& path);
bool WriteProtoToBinaryFile(const google::protobuf::Message& proto, const std::string& path);

// The files the data layers of a definition read, named for messages
// ("the data file F of layer 'data'"): a Data layer's images and labels, an
// ImageData layer's list and the images it lists.
std::vector<RunFile> DataFilesOf(const NetParameter& definition);

}  // namespace qrn
