// Outputs written whole (under a temporary name, then renamed) or, for a pipe,
// a device or a descriptor of the process, in place.
#pragma once

#include <functional>
#include <ostream>
#include <string>

#include "qrn/files/places.hpp"

namespace qrn {

// Writes path whole or not at all: write() fills a temporary file beside it
// (MakeBeside), which takes the name only once complete, so a full disk or a
// failed writer leaves no partial file and an older file of the name as it
// was. A pipe or a device is written as it is. Returns "" or one line naming
// the path and the problem. WriteFileWholeIn does the same for `name` in a
// folder the run holds (a folder of its own results).
std::string WriteFileWhole(const std::string& path, const std::function<void(std::ostream&)>& write);
std::string WriteFileWholeIn(const Folder& folder, const std::string& name, const std::string& shown,
                             const std::function<void(std::ostream&)>& write);

// Makes the new file `name` in a folder of the run (O_EXCL, O_NOFOLLOW, a
// plain file's mode): its descriptor, or -1 with errno set. MakeFolderIn makes
// a new folder there and opens it: 0 or the errno.
int MakeFileIn(const Folder& folder, const std::string& name);
int MakeFolderIn(const Folder& folder, const std::string& name, Folder* made);

// For an output that exists and is neither a regular file nor a folder (a
// named pipe, a device), or that is a descriptor of the process's own
// (/dev/stdout, /dev/fd/N, whatever it names): opens it for writing without waiting (reached as
// Locate reaches it) and returns the descriptor, or -1 with `why` set ("no
// process reads the pipe" for a pipe no process reads, or why Locate
// refused). Returns -2 for anything else, which is written through a
// temporary file. An output opened once is held open and given again (a
// copy of the descriptor): it is never reopened by its name. Every tool's
// check of an output pipe is this one.
int OpenOutputInPlace(const std::string& path, std::string* why);

// The check of an output before any work: "" or why it cannot be written
// ("no process reads the pipe"). A pipe that has a reader is held open for
// writing until the process ends, so that the reader does not take the
// check for the end of the data.
std::string OutputPipeProblem(const std::string& path);

}  // namespace qrn
