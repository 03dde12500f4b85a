// The inputs a run reads: regular files only.
#pragma once

#include <string>
#include <vector>

#include "qrn/files/places.hpp"

namespace qrn {

// Empty when `path` is missing, a folder or a regular file; else what it is
// ("a named pipe", "a character device", ...). Never opens it, so a pipe
// without a writer does not block. A run reads each of its inputs more than
// once, or needs its size, so it takes regular files only.
std::string NotARegularFile(const std::string& path);

// The first of `files` whose name holds a NUL byte (which a definition's
// text can give), or that exists and is not a regular file (nor a folder),
// as one line: "<named> holds a NUL byte, which no file name can", "<named>
// is a named pipe, not a regular file: give the file itself"; or "".
std::string IrregularInput(const std::vector<RunFile>& files);

}  // namespace qrn
