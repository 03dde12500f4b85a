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
// (/dev/stdout, /dev/fd/N, /proc/self/fd/N, whatever it leads to): opens it
// for writing without waiting (reached as Locate reaches it) and returns the
// descriptor, or -1 with `why` set ("no process reads the pipe" for a pipe
// no process reads, a descriptor the process was not started with or may
// not write, or why Locate refused). A descriptor of the process's own is
// written through a copy of itself, never reopened (its caller opened it:
// the file it leads to may be one the running user could not open), and its
// folder is never a place the run writes. Returns -2 for anything else,
// which is written through a temporary file. An output opened once is held
// open until the process ends and given again (a copy of the descriptor):
// it is never reopened by its name, and a reader of a pipe that a check
// before the work opened does not take the check for the end of the data.
// Every tool's check of an output pipe is this one.
int OpenOutputInPlace(const std::string& path, std::string* why);

}  // namespace qrn
