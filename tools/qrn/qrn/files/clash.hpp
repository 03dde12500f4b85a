// Which of a run's paths name the same file: an output never replaces an
// input, nor another output.
#pragma once

#include <string>
#include <vector>

#include "qrn/files/places.hpp"

namespace qrn {

// True when a and b are one file: the same device and inode, through any
// path, hard link or symbolic link; a path that does not exist yet is the
// same as another when both name one entry of one folder ("./x" and "x").
bool SameFile(const std::string& a, const std::string& b);

// True when `path` lies below the folder `folder` (at any depth), by the
// path as written or by the file it resolves to.
bool InsideFolder(const std::string& path, const std::string& folder);

// One line when an output is one of the run's inputs, or another of its
// outputs, or (for an output that is a folder put in place whole) holds one
// of them; "" otherwise. Inputs come first in the message's search, so the
// user reads which of their files would have been replaced.
std::string OutputClash(const std::vector<RunFile>& inputs, const std::vector<RunFile>& outputs,
                        const std::vector<RunFile>& folders = {});

}  // namespace qrn
