// The files and folders a run makes (its temporaries), each entered for
// removal when a signal ends the run.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <memory>
#include <string>

#include "qrn/files/places.hpp"

namespace qrn {

// A file or folder this run made in a folder it holds, with O_EXCL and
// O_NOFOLLOW (a folder by mkdirat, then opened without following a link and
// checked to be the empty folder of this user it made), mode 0600 or 0700
// until publish(). It is written through fd(), never reopened by its name.
// While it lives it is entered for removal when a signal ends the run, and
// it is removed when destroyed unless keep() was called; a removal checks
// first that its name still holds what the run made (device and inode).
class Made {
 public:
  ~Made();
  Made(const Made&) = delete;
  Made& operator=(const Made&) = delete;

  int fd() const { return fd_; }
  const Place& place() const { return place_; }
  std::string path() const { return place_.path(); }
  bool is_folder() const { return folder_; }
  dev_t dev() const { return dev_; }
  ino_t ino() const { return ino_; }
  // A made folder as a place to write into (a descriptor of its own), or
  // one without a descriptor when none could be had (errno says why).
  Folder inside() const;
  // Gives it a plain new file's or folder's mode (0666 or 0777 less the
  // umask), or `mode`: 0 or the errno.
  int publish(mode_t mode = 0);
  // A file written whole: published (unless it was) and its descriptor
  // closed, as a file is before it is put in place (a write error may first
  // show there, as on a network file system or under a quota): 0 or the
  // errno. It is still removed as before; fd() is -1 from then on.
  int finish();
  bool published() const { return published_; }
  // Leaves it where it is: no longer removed on a signal or at the end.
  void keep();
  // Removes it now (with what it holds): 0 or the errno of a failure.
  int remove();

 private:
  friend int MakeNew(const Folder&, std::string, int, bool, std::unique_ptr<Made>*);
  Made() = default;
  Place place_;
  int fd_ = -1, slot_ = -1;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  bool folder_ = false, kept_ = false, published_ = false;
};

// Makes a file or a folder in `folder` named `pattern`: when it holds
// "XXXXXX" followed by `suffix_length` bytes, those six bytes are drawn until
// the name is free; else the name itself, which must be free. 0 or the errno.
// Between the creation and the entry for removal (signals held), the test
// hook "made-<n>" runs for the n-th name the run makes.
int MakeNew(const Folder& folder, std::string pattern, int suffix_length, bool is_folder,
            std::unique_ptr<Made>* made);

// What a temporary's name ends with: ".partial-" and six drawn characters.
constexpr char kPartialSuffix[] = ".partial-XXXXXX";
constexpr size_t kPartialBytes = sizeof kPartialSuffix - 1;

// The name of a temporary for `name` in `folder`: "<name>.partial-XXXXXX",
// a name no one takes for a result even when a SIGKILL leaves it. When that
// would be longer than a temporary may be (the longest name less 4 bytes,
// room for the commit's ".old"), it takes the name's first bytes instead
// (whole characters), so that every name the file system allows has a
// temporary: "<first bytes of name>.partial-XXXXXX".
std::string PartialPattern(const Folder& folder, const std::string& name);

// A temporary file or folder beside `place` (in its folder), named by
// PartialPattern.
int MakeBeside(const Place& place, bool is_folder, std::unique_ptr<Made>* made);

// Whether a file can be made in `folder` (permission bits alone do not tell,
// as for root or on a read-only mount), tried with a file of no name
// (O_TMPFILE), which no other run or user can see and nothing leaves behind.
// Where the file system makes no such files, a named one
// ".<program>-probe-XXXXXX" is made and removed again at once: a name every
// run of the tools takes for a run's own (IsProbeName), never a user's file.
// With `write`, a byte is written into it too, so that a full file system
// says so. 0 or the errno.
int ProbeFolder(const Folder& folder, bool write = false);
bool IsProbeName(const std::string& name);

}  // namespace qrn
