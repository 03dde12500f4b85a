// Copying a file's bytes into a file of the run.
#pragma once

#include <string>

namespace qrn {

// Copies the bytes of `from` into the descriptor `to` (a file the run made,
// emptied first): 0, the errno of a write that failed (a full disk:
// ENOSPC), or -1 when `from` could not be read whole (`unread` says why, in
// the system's words).
int CopyFileBytes(const std::string& from, int to, std::string* unread);

}  // namespace qrn
