// Buffered writes through a descriptor, every write checked.
#include "qrn/files/stream.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace qrn {

// The put area is the whole of bytes_, so overflow is reached only once that array is full.
DescriptorStream::Buffer::Buffer(int fd) : fd_(fd) { setp(bytes_, bytes_ + sizeof bytes_); }

bool DescriptorStream::Buffer::Drain() {
  const char* at = pbase();
  const char* end = pptr();
  // Partial writes advance `at` and EINTR retries. A write of zero bytes becomes EIO. Once error
  // is set, no later drain writes anything, so the first failure is the one kept.
  while (at < end && error == 0) {
    const ssize_t w = ::write(fd_, at, static_cast<size_t>(end - at));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) error = w < 0 ? errno : EIO;
    else at += w;
  }
  // The put area is reset even after a failure, so later output still has room and is then
  // dropped.
  setp(bytes_, bytes_ + sizeof bytes_);
  return error == 0;
}

DescriptorStream::Buffer::int_type DescriptorStream::Buffer::overflow(int_type c) {
  if (!Drain()) return traits_type::eof();
  // An eof argument is only a request to drain, so success is reported with not_eof rather than
  // eof.
  if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
  *pptr() = traits_type::to_char_type(c);
  pbump(1);
  return c;
}

int DescriptorStream::Buffer::sync() { return Drain() ? 0 : -1; }

DescriptorStream::DescriptorStream(int fd) : std::ostream(nullptr), buffer_(fd) { rdbuf(&buffer_); }

// The destructor drains what is left; its result is seen only through error(), called beforehand.
DescriptorStream::~DescriptorStream() { buffer_.pubsync(); }

int DescriptorStream::error() {
  // Flushing first makes pending bytes reach write(), so the error returned covers them too.
  flush();
  return buffer_.error;
}

int WriteThrough(int fd, const std::function<void(std::ostream&)>& write) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return errno;
  // (A descriptor its caller opened to append to keeps what it holds.)
  if (S_ISREG(st.st_mode)) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags == -1) return errno;
    // A regular file not opened to append is emptied and rewound so the new bytes replace the old.
    // Pipes and terminals are written as they are.
    if ((flags & O_APPEND) == 0 && (::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) != 0)) return errno;
  }
  DescriptorStream out(fd);
  write(out);
  // The stream state is read before clear(), because a stream in a failed state skips the flush
  // that error() needs. A write error outranks a callback failure, which is reported as EIO.
  const bool failed = !out;
  out.clear();
  const int err = out.error();
  return err != 0 ? err : failed ? EIO : 0;
}

}  // namespace qrn
