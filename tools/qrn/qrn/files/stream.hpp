// Writes through a descriptor the run holds, every write checked.
#pragma once

#include <functional>
#include <ostream>
#include <streambuf>

namespace qrn {

// Buffered writes into a descriptor the run holds; error() is the errno of
// the first write that failed (after a flush), or 0.
class DescriptorStream : public std::ostream {
 public:
  explicit DescriptorStream(int fd);
  ~DescriptorStream() override;
  int error();

 private:
  class Buffer : public std::streambuf {
   public:
    explicit Buffer(int fd);
    int error = 0;

   protected:
    int_type overflow(int_type c) override;
    int sync() override;

   private:
    bool Drain();
    int fd_;
    char bytes_[1 << 16];
  };
  Buffer buffer_;
};

// Writes through `fd` (a regular file is emptied first, unless it is open
// to append) what `write` puts out: 0 or the errno (EIO for a stream the
// writer marked failed).
int WriteThrough(int fd, const std::function<void(std::ostream&)>& write);

}  // namespace qrn
