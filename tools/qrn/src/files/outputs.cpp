// Outputs written whole, or in place when they are pipes or devices.
#include "qrn/files/outputs.hpp"
#include "qrn/files/stream.hpp"
#include "qrn/files/temporaries.hpp"
#include "internal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

namespace qrn {

using namespace files_internal;

namespace {

// The outputs written in place (pipes, devices), each opened once and held
// open until the process ends, by the path the run was given.
std::mutex g_held_mutex;
std::map<std::string, int> g_held;

// Opens `place` for writing in place when it is neither missing, nor a
// regular file, nor a folder: a descriptor, -1 with why set, or -2.
int OpenInPlace(const Place& place, const std::string& key, std::string* why) {
  {
    const std::lock_guard<std::mutex> lock(g_held_mutex);
    const auto it = g_held.find(key);
    if (it != g_held.end()) return ::fcntl(it->second, F_DUPFD_CLOEXEC, 0);
  }
  // (A descriptor of the user's own, /dev/stdout or /dev/fd/N, is written
  // as it is, whatever it names: the kernel alone knows where it leads.)
  struct stat st;
  if (::fstatat(place.folder.fd(), place.name.c_str(), &st, place.magic ? 0 : AT_SYMLINK_NOFOLLOW) != 0 ||
      S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode) || (S_ISREG(st.st_mode) && !place.magic))
    return -2;
  // A pipe is opened without waiting: one that no process reads is refused,
  // not waited on.
  const int fd = ::openat(place.folder.fd(), place.name.c_str(),
                          O_WRONLY | O_NONBLOCK | O_CLOEXEC | (place.magic ? 0 : O_NOFOLLOW));
  if (fd < 0) {
    *why = errno == ENXIO ? "no process reads the pipe" : std::strerror(errno);
    return -1;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  const std::lock_guard<std::mutex> lock(g_held_mutex);
  g_held[key] = fd;
  return ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
}

// Puts the file `temp` (a temporary of the run, written) in place of
// `target` in one rename, when its name still holds it: 0 or the errno.
int RenameOver(const Made& temp, const Place& target) {
  struct stat st;
  if (::fstatat(temp.place().folder.fd(), temp.place().name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
  if (st.st_dev != temp.dev() || st.st_ino != temp.ino()) return kTaken;
  if (::renameat(temp.place().folder.fd(), temp.place().name.c_str(), target.folder.fd(), target.name.c_str()) != 0)
    return errno;
  return 0;
}

std::string WriteWholeAt(const Place& place, const std::string& shown, const std::function<void(std::ostream&)>& write) {
  std::unique_ptr<Made> temp;
  int err = MakeBeside(place, false, &temp);
  if (err != 0) return "cannot write " + shown + ": " + std::strerror(err);
  err = WriteThrough(temp->fd(), write);
  if (err == 0) {
    temp->publish();
    err = RenameOver(*temp, place);
  }
  if (err != 0) return "cannot write " + shown + ": " + Why(err);  // (the temporary goes with `temp`)
  temp->keep();
  return "";
}

}  // namespace

std::string WriteFileWhole(const std::string& path, const std::function<void(std::ostream&)>& write) {
  Place place;
  std::string why;
  if (Locate(path, &place, &why) != 0) return "cannot write " + path + ": " + why;
  const int in_place = OpenInPlace(place, path, &why);
  if (in_place == -1) return "cannot write " + path + ": " + why;
  if (in_place >= 0) {
    // A device or a pipe is written as it is: renaming onto it would replace
    // it with a file.
    const int err = WriteThrough(in_place, write);
    ::close(in_place);
    return err != 0 ? "cannot write " + path + ": " + Why(err) : "";
  }
  return WriteWholeAt(place, path, write);
}

std::string WriteFileWholeIn(const Folder& folder, const std::string& name, const std::string& shown,
                             const std::function<void(std::ostream&)>& write) {
  return WriteWholeAt(Place{folder, name, false}, shown, write);
}

int MakeFileIn(const Folder& folder, const std::string& name) {
  return ::openat(folder.fd(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
}

int MakeFolderIn(const Folder& folder, const std::string& name, Folder* made) {
  if (::mkdirat(folder.fd(), name.c_str(), 0777) != 0) return errno;
  const int fd = ::openat(folder.fd(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno;
  *made = Folder{std::make_shared<const Descriptor>(fd), Join(folder.path, name)};
  return 0;
}

int OpenOutputInPlace(const std::string& path, std::string* why) {
  Place place;
  const int err = Locate(path, &place, why);
  if (err == kForeignLink) return -1;
  if (err != 0) return -2;  // (no such output to write in place: whoever makes it says why)
  return OpenInPlace(place, path, why);
}

std::string OutputPipeProblem(const std::string& path) {
  std::string why;
  const int fd = OpenOutputInPlace(path, &why);
  if (fd == -1) return why;
  if (fd >= 0) ::close(fd);  // (the one held stays open until the process ends)
  return "";
}

}  // namespace qrn
