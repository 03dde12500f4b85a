// Copying a file's bytes into a file of the run.
#pragma once

#include <string>

namespace qrn {

// Copies the bytes of `from` into the descriptor `to` (a file the run made,
// emptied first): 0 or the errno (a full disk: ENOSPC).
int CopyFileBytes(const std::string& from, int to);

}  // namespace qrn
