// The inputs a run reads: regular files only, each read whole or not at all.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "qrn/files/places.hpp"

namespace qrn {

// Empty when `path` is missing, a folder or a regular file; else what it is
// ("a named pipe", "a character device", ...). Never opens it, so a pipe
// without a writer does not block. A run reads each of its inputs more than
// once, or needs its size, so it takes regular files only.
std::string NotARegularFile(const std::string& path);

// The first of `files` whose name holds a NUL byte (which a definition's
// text can give), or that exists and is not a regular file (nor a folder),
// as one line: "<named> holds a NUL byte, which no file name can", "<named>
// is a named pipe, not a regular file: give the file itself"; or "".
std::string IrregularInput(const std::vector<RunFile>& files);

// A file read through one descriptor, every read checked: a read that a
// signal cuts short or that returns fewer bytes than asked is taken as it
// comes; a read that fails ends the reading with the system's words for the
// error; a regular file that ends before the size it had when it was opened
// (cut while it was read) is not read whole either. What was read of a file
// that was not read whole never passes for the file.
class InputFile {
 public:
  explicit InputFile(const std::string& path);
  ~InputFile();
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  bool opened() const { return fd_ >= 0; }
  // Up to `bytes` into `to`: the count read (0 at the end), or -1 when the
  // read failed (error() says why; every later read fails too).
  long long Read(void* to, size_t bytes);
  // Exactly `bytes` into `to`, however many reads it takes: false when the
  // file failed or ended first (error() or Whole() says which).
  bool ReadFull(void* to, size_t bytes);
  // Exactly `bytes` at `offset` (the reading position stays): false when a
  // read failed (error()) or the file ended first (`*short_by` the bytes
  // that were not there).
  bool ReadFullAt(void* to, size_t bytes, long long offset, size_t* short_by);
  // Reads everything left into `bytes` (appended): false when not whole.
  bool ReadRest(std::string* bytes);
  // After the end was read: "" when the file was read whole, else why not.
  std::string Whole() const;
  // Why it could not be opened or read ("" while all went well).
  const std::string& error() const { return error_; }
  // The size it had when it was opened (-1: not a regular file).
  long long size() const { return size_; }
  long long done() const { return done_; }
  // Whether a read found the end.
  bool ended() const { return ended_; }

 private:
  int fd_ = -1;
  long long size_ = -1, done_ = 0;
  bool ended_ = false;
  std::string error_;
};

// The whole file at `path` into `bytes`: "" or why not, in the system's
// words ("Input/output error", "No such file or directory"), or "it ended
// after N of its M bytes (it changed while it was read)".
std::string ReadFileWhole(const std::string& path, std::string* bytes);

}  // namespace qrn
