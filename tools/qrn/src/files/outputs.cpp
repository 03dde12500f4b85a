// Outputs written whole, or in place when they are pipes or devices.
#include "qrn/files/outputs.hpp"
#include "qrn/files/stream.hpp"
#include "qrn/files/temporaries.hpp"
#include "internal.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>

namespace qrn {

using namespace files_internal;

namespace {

// The outputs written in place (pipes, devices), each opened once and held
// open until the process ends, by the path the run was given.
std::mutex g_held_mutex;
std::map<std::string, int> g_held;

// The descriptors the process was started with, as its caller gave them
// (3 in "--dump_dist=/dev/fd/3 3>s.dist"), noted before main runs: a
// /dev/fd/N names one of them, never one the run opened itself.
std::set<int> StartingDescriptors() {
  std::set<int> open;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (const dirent* d = ::readdir(dir)) {
      char* end = nullptr;
      const long n = std::strtol(d->d_name, &end, 10);
      if (end != d->d_name && *end == '\0' && n != ::dirfd(dir)) open.insert(static_cast<int>(n));
    }
    ::closedir(dir);
  } else {
    for (int n = 0; n < 1024; ++n)
      if (::fcntl(n, F_GETFD) != -1) open.insert(n);
  }
  return open;
}
const std::set<int> g_starting = StartingDescriptors();

// The descriptor N of a place that is this process's /proc/self/fd/N (as
// /dev/fd/N and /dev/stdout lead to), open or not, or -1.
int OwnDescriptor(const Place& place) {
  if (place.name.empty() || place.name.size() > 9 ||
      place.name.find_first_not_of("0123456789") != std::string::npos)
    return -1;
  struct stat here, own;
  if (::fstat(place.folder.fd(), &here) != 0 || ::stat("/proc/self/fd", &own) != 0 || here.st_dev != own.st_dev ||
      here.st_ino != own.st_ino)
    return -1;
  return std::atoi(place.name.c_str());
}

// A copy of the descriptor N the run was started with, to write into as it
// is (whatever it leads to: a pipe, a terminal, a socket, a file the caller
// opened), or -1 with why set.
int CopyOfStartingDescriptor(int n, std::string* why) {
  const int flags = ::fcntl(n, F_GETFL);
  if (g_starting.count(n) == 0 || flags == -1) {
    *why = "descriptor " + std::to_string(n) + " is not open (the run was not given it)";
    return -1;
  }
  if ((flags & O_ACCMODE) == O_RDONLY) {
    *why = "descriptor " + std::to_string(n) + " is open for reading only";
    return -1;
  }
  struct stat st;
  struct pollfd out = {n, POLLOUT, 0};
  if (::fstat(n, &st) == 0 && S_ISFIFO(st.st_mode) && ::poll(&out, 1, 0) > 0 && (out.revents & POLLERR) != 0) {
    *why = "no process reads the pipe";
    return -1;
  }
  const int fd = ::fcntl(n, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) *why = std::strerror(errno);
  return fd;
}

// A copy of the held descriptor `fd` to write through: it, or -1 with `why`
// set (no descriptor left).
int Copy(int fd, std::string* why) {
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) *why = std::strerror(errno);
  return copy;
}

// Opens `place` for writing in place when it is neither missing, nor a
// regular file, nor a folder: a descriptor, -1 with why set, or -2.
int OpenInPlace(const Place& place, const std::string& key, std::string* why) {
  {
    const std::lock_guard<std::mutex> lock(g_held_mutex);
    const auto it = g_held.find(key);
    if (it != g_held.end()) return Copy(it->second, why);
  }
  const int own = OwnDescriptor(place);
  if (own >= 0) {
    // Written through the descriptor itself: never reopened, so that what
    // the caller gave serves whoever runs (a plain user's /dev/stdout that
    // leads to a file of root's, a socket).
    const int fd = CopyOfStartingDescriptor(own, why);
    if (fd < 0) return -1;
    const std::lock_guard<std::mutex> lock(g_held_mutex);
    g_held[key] = fd;
    return Copy(fd, why);
  }
  // (A descriptor of the user's own, /dev/stdout or /dev/fd/N, is written
  // as it is, whatever it names: the kernel alone knows where it leads.)
  struct stat st;
  if (::fstatat(place.folder.fd(), place.name.c_str(), &st, place.magic ? 0 : AT_SYMLINK_NOFOLLOW) != 0) {
    // (What cannot be looked at is not taken for a new file: it may be a
    // pipe or a device, which a file put in its place would replace.)
    if (errno == ENOENT) return -2;
    *why = std::strerror(errno);
    return -1;
  }
  if (S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode) || (S_ISREG(st.st_mode) && !place.magic)) return -2;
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
  return Copy(fd, why);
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
  if (err == 0) err = temp->finish();
  if (err == 0) err = RenameOver(*temp, place);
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
    int err = WriteThrough(in_place, write);
    if (::close(in_place) != 0 && err == 0 && errno != EINTR) err = errno;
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

}  // namespace qrn
