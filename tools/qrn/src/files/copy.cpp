// Copying a file's bytes.
#include "qrn/files/copy.hpp"
#include "qrn/files/inputs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace qrn {

// Returns 0 once every byte is written, an errno when the destination fails, or -1 with `unread`
// set when the source cannot be opened, read or read whole.
int CopyFileBytes(const std::string& from, int to, std::string* unread) {
  InputFile in(from);
  if (!in.opened()) {
    *unread = in.error();
    return -1;
  }
  struct stat st;
  if (::fstat(to, &st) != 0) return errno;
  // Only a regular destination is emptied first; a pipe or a device cannot be truncated and takes
  // the bytes as they come.
  if (S_ISREG(st.st_mode) && ::ftruncate(to, 0) != 0) return errno;
  static thread_local char buf[1 << 16];
  for (;;) {
    const long long n = in.Read(buf, sizeof buf);
    if (n < 0) {
      *unread = in.error();
      return -1;
    }
    if (n == 0) break;
    for (long long done = 0; done < n;) {
      const ssize_t w = ::write(to, buf + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      // A write that returns zero without an error would repeat forever, so it counts as EIO.
      if (w <= 0) return w < 0 ? errno : EIO;
      done += w;
    }
  }
  *unread = in.Whole();
  // A non-empty text from Whole() makes the copy fail with -1.
  return unread->empty() ? 0 : -1;
}

}  // namespace qrn
