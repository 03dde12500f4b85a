// Which inputs a run takes: regular files.
#include "qrn/files/inputs.hpp"

#include <sys/stat.h>

namespace qrn {

std::string NotARegularFile(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) return "";
  if (S_ISFIFO(st.st_mode)) return "a named pipe";
  if (S_ISCHR(st.st_mode)) return "a character device";
  if (S_ISBLK(st.st_mode)) return "a block device";
  if (S_ISSOCK(st.st_mode)) return "a socket";
  return "not a file";
}

std::string IrregularInput(const std::vector<RunFile>& files) {
  for (const RunFile& file : files) {
    // (The system would take the name up to the NUL: another file.)
    if (file.path.find('\0') != std::string::npos) return file.named + " holds a NUL byte, which no file name can";
    const std::string what = NotARegularFile(file.path);
    if (!what.empty()) return file.named + " is " + what + ", not a regular file: give the file itself";
  }
  return "";
}

}  // namespace qrn
