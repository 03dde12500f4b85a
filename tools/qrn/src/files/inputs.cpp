// Which inputs a run takes (regular files), and their reading, every read
// checked.
#include "qrn/files/inputs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace qrn {

// Empty for a regular file, a folder, or a path stat cannot reach, each left to the opening to
// report; stat follows links, so a link to a pipe counts as a pipe.
std::string NotARegularFile(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) return "";
  if (S_ISFIFO(st.st_mode)) return "a named pipe";
  if (S_ISCHR(st.st_mode)) return "a character device";
  if (S_ISBLK(st.st_mode)) return "a block device";
  if (S_ISSOCK(st.st_mode)) return "a socket";
  return "not a file";
}

// The first failing file, in the vector's order, gives the answer; when no file fails the answer
// is the empty string.
std::string IrregularInput(const std::vector<RunFile>& files) {
  for (const RunFile& file : files) {
    // (The system would take the name up to the NUL: another file.)
    if (file.path.find('\0') != std::string::npos) return file.named + " holds a NUL byte, which no file name can";
    const std::string what = NotARegularFile(file.path);
    if (!what.empty()) return file.named + " is " + what + ", not a regular file: give the file itself";
  }
  return "";
}

InputFile::InputFile(const std::string& path) {
  // A name cut at a NUL gets ENOENT's text, and nothing is opened.
  if (path.find('\0') != std::string::npos) {
    error_ = std::strerror(ENOENT);
    return;
  }
  // O_NOCTTY keeps a terminal from becoming the process's controlling one; O_CLOEXEC keeps the
  // descriptor out of programs started later.
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd_ < 0) {
    error_ = std::strerror(errno);
    return;
  }
  struct stat st;
  if (::fstat(fd_, &st) != 0) {
    error_ = std::strerror(errno);
    ::close(fd_);
    fd_ = -1;
    return;
  }
  // Only a regular file has a size that Whole can hold the reading to.
  if (S_ISREG(st.st_mode)) size_ = static_cast<long long>(st.st_size);
}

InputFile::~InputFile() {
  if (fd_ >= 0) ::close(fd_);  // (a file only read: its closing loses nothing)
}

long long InputFile::Read(void* to, size_t bytes) {
  if (fd_ < 0 || !error_.empty()) return -1;
  for (;;) {
    // At most 1 << 30 bytes a call; a larger request gets a short count that ReadFull's loop
    // completes.
    const ssize_t n = ::read(fd_, to, std::min<size_t>(bytes, size_t{1} << 30));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error_ = std::strerror(errno);
      return -1;
    }
    done_ += n;
    if (n == 0 && bytes > 0) ended_ = true;
    return n;
  }
}

bool InputFile::ReadFull(void* to, size_t bytes) {
  char* at = static_cast<char*>(to);
  for (size_t got = 0; got < bytes;) {
    const long long n = Read(at + got, bytes - got);
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

// pread leaves the offset and done_ alone, so Read's order is not disturbed; asking for 100 bytes
// where 60 remain sets short_by to 40.
bool InputFile::ReadFullAt(void* to, size_t bytes, long long offset, size_t* short_by) {
  *short_by = 0;
  if (fd_ < 0 || !error_.empty()) return false;
  char* at = static_cast<char*>(to);
  for (size_t got = 0; got < bytes;) {
    const ssize_t n = ::pread(fd_, at + got, std::min<size_t>(bytes - got, size_t{1} << 30),
                              static_cast<off_t>(offset + static_cast<long long>(got)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error_ = std::strerror(errno);
      return false;
    }
    if (n == 0) {
      *short_by = bytes - got;
      return false;
    }
    got += static_cast<size_t>(n);
  }
  return true;
}

bool InputFile::ReadRest(std::string* bytes) {
  // Reserves what stat said is left and appends to what `bytes` already holds.
  if (size_ > done_) bytes->reserve(bytes->size() + static_cast<size_t>(size_ - done_));
  char buf[1 << 16];
  for (long long n; (n = Read(buf, sizeof buf)) != 0;) {
    if (n < 0) return false;
    bytes->append(buf, static_cast<size_t>(n));
  }
  // Reaching the end is not enough: 800 bytes of a 1000-byte file fail as a changed file.
  return Whole().empty();
}

std::string InputFile::Whole() const {
  if (!error_.empty()) return error_;
  if (size_ >= 0 && done_ < size_)
    return "it ended after " + std::to_string(done_) + " of its " + std::to_string(size_) +
           " bytes (it changed while it was read)";
  return "";
}

// `bytes` is cleared on any failure, so a caller never sees part of a file.
std::string ReadFileWhole(const std::string& path, std::string* bytes) {
  bytes->clear();
  InputFile in(path);
  if (!in.opened()) return in.error();
  if (!in.ReadRest(bytes)) {
    bytes->clear();
    return in.Whole();
  }
  return "";
}

}  // namespace qrn
