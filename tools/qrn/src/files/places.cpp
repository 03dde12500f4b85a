// Places reached one name at a time through folder descriptors.
#include "qrn/files/places.hpp"
#include "internal.hpp"

#include <fcntl.h>
#include <limits.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <filesystem>
#include <sstream>

namespace qrn {

namespace fs = std::filesystem;

namespace files_internal {

// An err of 0 still reads as a failure, with EIO's text.
std::string Why(int err) {
  if (err == kTaken) return "another process took the run's temporary name";
  return std::strerror(err != 0 ? err : EIO);
}

std::string Join(const std::string& folder, const std::string& name) {
  if (folder.empty() || folder == ".") return name;
  if (folder == "/") return "/" + name;
  return folder + "/" + name;
}

// Normalizing is lexical, so links are not resolved; from /w, "a/./b/" becomes "/w/a/b", and when
// absolute fails the path comes back as given, less its trailing slashes.
std::string Absolute(const std::string& path) {
  std::error_code ec;
  const fs::path p = fs::absolute(path, ec);
  std::string text = ec ? path : p.lexically_normal().string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

// `path` relative to `folder` (both as written, without resolving links).
std::string RelativeTo(const std::string& path, const std::string& folder) {
  const std::string relative = fs::path(Absolute(path)).lexically_relative(Absolute(folder)).string();
  // lexically_relative gives an empty path when no relative one exists; the path as given is then
  // kept.
  return relative.empty() ? path : relative;
}

}  // namespace files_internal

using namespace files_internal;

namespace {

// The system's words for a name past the limit `most` (NAME_MAX when the
// file system does not say), with the name's length and the limit.
std::string TooLong(size_t bytes, long most) {
  // A limit of -1 or 0 from fpathconf falls back to NAME_MAX.
  return std::string(std::strerror(ENAMETOOLONG)) + " (a name of " + std::to_string(bytes) +
         " bytes, where a name has at most " + std::to_string(most > 0 ? most : NAME_MAX) + ")";
}

}  // namespace

Descriptor::~Descriptor() {
  if (fd >= 0) ::close(fd);
}

std::string Place::path() const {
  // "." names the folder itself, so its path is the folder's, or "." when that is empty.
  if (name == ".") return folder.path.empty() ? "." : folder.path;
  return Join(folder.path, name);
}

namespace {

// The components of a path, without empty ones and ".".
std::deque<std::string> Split(const std::string& path) {
  // For example "/a//./b/.." gives a, b, "..": ".." is kept for Locate to walk.
  std::deque<std::string> parts;
  std::string part;
  std::istringstream in(path);
  while (std::getline(in, part, '/'))
    if (!part.empty() && part != ".") parts.push_back(part);
  return parts;
}

// A folder that others may change names in: sticky, or writable by group or
// others (or one that cannot be looked at: taken for shared).
bool SharedFolder(int fd) {
  struct stat st;
  // A folder that fstat fails on counts as shared, so Locate refuses another user's link in it.
  return ::fstat(fd, &st) != 0 || (st.st_mode & S_ISVTX) != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

bool OnProc(int fd) {
  struct statfs s;
  return ::fstatfs(fd, &s) == 0 && s.f_type == PROC_SUPER_MAGIC;
}

}  // namespace

// Walks one name at a time from "/" or ".", holding one O_PATH descriptor in dir: step closes the
// old one, fail closes it, and found hands it to the Place. A missing last name is found too, as a
// place to create, unless the path ends in '/'.
int Locate(const std::string& given, Place* place, std::string* why) {
  why->clear();
  if (given.empty()) {
    *why = std::strerror(ENOENT);
    return ENOENT;
  }
  int dir = ::open(given[0] == '/' ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) {
    *why = std::strerror(errno);
    return errno;
  }
  std::string at = given[0] == '/' ? "/" : "";
  auto fail = [&](int err, const std::string& text) {
    ::close(dir);
    *why = text.empty() ? std::strerror(err) : text;
    return err;
  };
  auto found = [&](const std::string& name, bool magic) {
    *place = Place{Folder{std::make_shared<const Descriptor>(dir), at}, name, magic};
    return 0;
  };
  auto step = [&](int next, const std::string& here) {
    ::close(dir);
    dir = next;
    at = here;
  };
  std::deque<std::string> parts = Split(given);
  // A path of only slashes and dots, such as "/" or "./", names the starting folder.
  if (parts.empty()) return found(".", false);
  // A name written with a '/' after it is a folder's.
  const bool folder_only = given.back() == '/';
  for (int links = 0;;) {
    const std::string name = parts.front();
    parts.pop_front();
    const bool last = parts.empty();
    const std::string here = Join(at, name);
    if (name == "..") {
      if (last) return found("..", false);
      // ".." is opened from the folder reached, not dropped from the text, so it leads to the real
      // parent of a folder reached through a link.
      const int up = ::openat(dir, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
      if (up < 0) return fail(errno, "");
      step(up, here);
      continue;
    }
    struct stat st;
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      const int err = errno;
      if (err == ENOENT && last && !folder_only) return found(name, false);
      if (err == ENAMETOOLONG) return fail(err, TooLong(name.size(), ::fpathconf(dir, _PC_NAME_MAX)));
      return fail(err, "");
    }
    if (S_ISLNK(st.st_mode)) {
      const bool trusted = st.st_uid == ::geteuid() || st.st_uid == 0;
      const bool shared = SharedFolder(dir);
      // A link owned by neither this user nor root is refused as the last name, or anywhere inside
      // a shared folder, where another user could have put it.
      if (!trusted && (last || shared))
        return fail(kForeignLink, here + " is a symbolic link of another user (uid " + std::to_string(st.st_uid) + ")" +
                                (shared ? " in a folder others may write" : "") + ": not followed");
      if (OnProc(dir)) {
        // A link of the kernel's own (/proc/self/fd/N): what it names is
        // reached through the kernel, never by the text it reads as.
        if (last) return found(name, true);
        const int next = ::openat(dir, name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (next < 0) return fail(errno, "");
        step(next, here);
        continue;
      }
      // Beyond 40 links the walk stops with ELOOP.
      if (++links > 40) return fail(ELOOP, "");
      std::string target(PATH_MAX, '\0');
      const ssize_t n = ::readlinkat(dir, name.c_str(), target.data(), target.size());
      if (n < 0) return fail(errno, "");
      target.resize(static_cast<size_t>(n));
      const std::deque<std::string> more = Split(target);
      // The target's names go ahead of those left, so a relative target goes on from the link's
      // folder and an absolute one restarts at "/".
      parts.insert(parts.begin(), more.begin(), more.end());
      if (!target.empty() && target[0] == '/') {
        const int root = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (root < 0) return fail(errno, "");
        step(root, "/");
      }
      // A link as the last name that leads to "/" or "." leaves nothing to walk.
      if (parts.empty()) return found(".", false);
      continue;
    }
    // An existing last name is found when it is a folder, or when the path has no trailing '/'; a
    // file with one fails as ENOTDIR below.
    if (last && (S_ISDIR(st.st_mode) || !folder_only)) return found(name, false);
    if (!S_ISDIR(st.st_mode)) return fail(ENOTDIR, "");
    // O_NOFOLLOW refuses a link put at the name after fstatat looked at it.
    const int next = ::openat(dir, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) return fail(errno, "");
    step(next, here);
  }
}

int OpenFolder(const std::string& path, Folder* folder, std::string* why) {
  Place place;
  const int err = Locate(path, &place, why);
  if (err != 0) return err;
  const bool dots = place.name == "." || place.name == "..";
  // "." and ".." are never links, and a kernel link of /proc must be followed, so only other names
  // get O_NOFOLLOW.
  const int fd = ::openat(place.folder.fd(), place.name.c_str(),
                          O_PATH | O_DIRECTORY | O_CLOEXEC | (dots || place.magic ? 0 : O_NOFOLLOW));
  if (fd < 0) {
    const int open_err = errno;
    *why = std::strerror(open_err);
    return open_err;
  }
  *folder = Folder{std::make_shared<const Descriptor>(fd), place.path()};
  return 0;
}

int LongestName(const Folder& folder) {
  const long most = ::fpathconf(folder.fd(), _PC_NAME_MAX);
  // A failed fpathconf, or a limit above NAME_MAX, gives NAME_MAX.
  return most > 0 && most < NAME_MAX ? static_cast<int>(most) : NAME_MAX;
}

std::string UnfitName(const Folder& folder, const std::string& name) {
  // The first problem found is told; a 300-byte name where the limit is 255 gets TooLong's text.
  if (name.find('/') != std::string::npos) return "a file name cannot hold a '/'";
  if (name.find('\0') != std::string::npos) return "a file name cannot hold a NUL byte";
  const int most = LongestName(folder);
  return name.size() > static_cast<size_t>(most) ? TooLong(name.size(), most) : "";
}

}  // namespace qrn
