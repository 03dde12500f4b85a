// The temporaries a run makes, and their registry for the signal handler.
#include "qrn/files/temporaries.hpp"
#include "qrn/files/interrupts.hpp"
#include "qrn/files/test_hook.hpp"
#include "internal.hpp"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>

namespace qrn {

using namespace files_internal;

namespace {

// The names a signal removes: fixed slots, so that the handler reads them
// without allocating. Each holds a descriptor of its own of the folder the
// name lies in, and what the run made there (device and inode). A slot is
// filled before it is marked used and unmarked before it is changed, with
// the signals blocked meanwhile.
constexpr int kSlots = 64;
struct Slot {
  volatile sig_atomic_t used;
  int folder;
  dev_t dev;
  ino_t ino;
  char name[NAME_MAX + 1];
};
Slot g_slots[kSlots];

}  // namespace

namespace files_internal {

struct LinuxDirent64 {
  ino64_t d_ino;
  off64_t d_off;
  unsigned short d_reclen;
  unsigned char d_type;
  char d_name[1];
};

bool Dots(const char* name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

}  // namespace files_internal

namespace {

// Empties the folder open at `fd` (what it holds, a few levels deep), through
// descriptors only, with calls a signal handler may make: 0 or the errno of
// the first failure.
int EmptyFolder(int fd, int depth) {
  alignas(8) char buf[2048];
  int err = 0;
  // Entries removed while reading may hide others: read again until a pass
  // finds nothing left (or one fails).
  for (int pass = 0; pass < 64 && err == 0; ++pass) {
    bool left = false;
    ::lseek(fd, 0, SEEK_SET);
    for (long n; err == 0 && (n = ::getdents64(fd, buf, sizeof buf)) > 0;) {
      for (long at = 0; at < n;) {
        const LinuxDirent64* d = reinterpret_cast<const LinuxDirent64*>(buf + at);
        at += d->d_reclen;
        const char* name = d->d_name;
        if (Dots(name)) continue;
        left = true;
        if (::unlinkat(fd, name, 0) == 0 || errno == ENOENT) continue;
        if (errno != EISDIR && errno != EPERM) {
          if (err == 0) err = errno;
          continue;
        }
        const int inner = depth < 8 ? ::openat(fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC) : -1;
        if (inner < 0) {
          if (err == 0) err = depth < 8 ? errno : ENOTEMPTY;
          continue;
        }
        const int inner_err = EmptyFolder(inner, depth + 1);
        ::close(inner);
        if (inner_err != 0 && err == 0) err = inner_err;
        if (::unlinkat(fd, name, AT_REMOVEDIR) != 0 && errno != ENOENT && err == 0) err = errno;
      }
    }
    if (!left) break;
  }
  return err;
}

}  // namespace

namespace files_internal {

// Removes the entry `name` of the folder `dir` when it still is what the run
// made (dev, ino): a file, or a folder with what it holds. Anything else at
// the name is left alone. 0 or the errno of a failure; safe in a signal
// handler.
int RemoveAt(int dir, const char* name, dev_t dev, ino_t ino) {
  struct stat st;
  if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? 0 : errno;
  if (st.st_dev != dev || st.st_ino != ino) return 0;
  if (!S_ISDIR(st.st_mode)) return ::unlinkat(dir, name, 0) == 0 || errno == ENOENT ? 0 : errno;
  const int fd = ::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno;
  struct stat in;
  if (::fstat(fd, &in) != 0) {
    // (What cannot be looked at is not taken for another's: it is said.)
    const int err = errno;
    ::close(fd);
    return err;
  }
  if (in.st_dev != dev || in.st_ino != ino) {
    ::close(fd);
    return 0;
  }
  int err = EmptyFolder(fd, 0);
  ::close(fd);
  if (::unlinkat(dir, name, AT_REMOVEDIR) != 0 && errno != ENOENT && err == 0) err = errno;
  return err;
}

void RemoveRegistered() {
  for (Slot& slot : g_slots)
    if (slot.used) RemoveAt(slot.folder, slot.name, slot.dev, slot.ino);
}

}  // namespace files_internal

namespace {

// Enters a made name for removal by the handler: its slot, or -1 when all
// are taken (the name is then removed only by the run itself).
int Register(int folder, const std::string& name, dev_t dev, ino_t ino) {
  if (name.size() > NAME_MAX) return -1;
  const InterruptsHeld held;
  for (int k = 0; k < kSlots; ++k) {
    Slot& slot = g_slots[k];
    if (slot.used) continue;
    slot.folder = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
    if (slot.folder < 0) return -1;
    slot.dev = dev;
    slot.ino = ino;
    std::memcpy(slot.name, name.c_str(), name.size() + 1);
    std::atomic_thread_fence(std::memory_order_seq_cst);  // the slot before the mark
    slot.used = 1;
    return k;
  }
  return -1;
}

void Unregister(int k) {
  if (k < 0) return;
  const InterruptsHeld held;
  g_slots[k].used = 0;
  std::atomic_thread_fence(std::memory_order_seq_cst);
  ::close(g_slots[k].folder);
}

// Temporary names made so far: the test hook "made-<n>" runs between the
// n-th one's creation and its registration, with the signals held.
std::atomic<int> g_made{0};

void MadeHook() { TestHook(("made-" + std::to_string(++g_made)).c_str()); }

// The mode a plain new file or folder gets.
mode_t PlainMode(mode_t full) {
  const mode_t mask = umask(0);
  umask(mask);
  return full & ~mask;
}

// The six characters that make a temporary name its own.
void Draw(char* six) {
  static const char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  static std::atomic<unsigned long long> counter{0};
  unsigned long long bits = 0;
  if (::getrandom(&bits, sizeof bits, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bits)) {
    struct timespec now;
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    bits = static_cast<unsigned long long>(now.tv_nsec) ^ (static_cast<unsigned long long>(::getpid()) << 32);
  }
  bits ^= ++counter * 0x9e3779b97f4a7c15ull;
  for (int k = 0; k < 6; ++k) {
    six[k] = kChars[bits % 62];
    bits /= 62;
  }
}

// Whether the folder open at fd holds nothing: 0 empty, 1 not, or -1 with
// errno set when it cannot be listed.
int EmptyAt(int fd) {
  alignas(8) char buf[512];
  if (::lseek(fd, 0, SEEK_SET) < 0) return -1;
  long n;
  while ((n = ::getdents64(fd, buf, sizeof buf)) > 0)
    for (long at = 0; at < n;) {
      const LinuxDirent64* d = reinterpret_cast<const LinuxDirent64*>(buf + at);
      at += d->d_reclen;
      if (!Dots(d->d_name)) return 1;
    }
  if (n < 0 || ::lseek(fd, 0, SEEK_SET) < 0) return -1;
  return 0;
}

}  // namespace

namespace files_internal {

// Makes the file or folder `*name` (drawn from the pattern when `draw`) in
// the folder `dir`, opened: its descriptor, or -1 with errno set. A folder is
// made, then opened without following a link and checked to be a new empty
// folder of this user's (the name's one moment without a descriptor).
int MakeOne(int dir, std::string* name, int suffix_length, bool draw, bool is_folder) {
  const size_t six = name->size() - static_cast<size_t>(suffix_length) - 6;
  for (int attempt = 0; attempt < 100; ++attempt) {
    if (draw) Draw(&(*name)[six]);
    if (!is_folder) {
      const int fd = ::openat(dir, name->c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (fd >= 0 || errno != EEXIST || !draw) return fd;
      continue;
    }
    if (::mkdirat(dir, name->c_str(), 0700) != 0) {
      if (errno == EEXIST && draw) continue;
      return -1;
    }
    const int fd = ::openat(dir, name->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st;
    int empty = -1;
    if (fd >= 0 && ::fstat(fd, &st) == 0 && (st.st_uid != ::geteuid() || (empty = EmptyAt(fd)) >= 0)) {
      if (st.st_uid == ::geteuid() && empty == 0) return fd;
      // Not the empty folder of this user's just made: another process put
      // something at the name, which stays.
      ::close(fd);
      errno = EEXIST;
      return -1;
    }
    // The folder was made but could not be opened or looked at (no
    // descriptor left, a failing disk): the real cause is said, and the
    // folder goes again (only an empty folder can; a link or a file put at
    // the name meanwhile stays).
    const int err = errno;
    if (fd >= 0) ::close(fd);
    ::unlinkat(dir, name->c_str(), AT_REMOVEDIR);
    errno = err;
    return -1;
  }
  errno = EEXIST;
  return -1;
}

}  // namespace files_internal

int MakeNew(const Folder& folder, std::string pattern, int suffix_length, bool is_folder,
            std::unique_ptr<Made>* made) {
  const bool draw = pattern.size() >= static_cast<size_t>(suffix_length) + 6 &&
                    pattern.compare(pattern.size() - suffix_length - 6, 6, "XXXXXX") == 0;
  const InterruptsHeld held;
  const int fd = MakeOne(folder.fd(), &pattern, suffix_length, draw, is_folder);
  if (fd < 0) return errno;
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    // Made, but its identity cannot be read: it goes again, as made (an
    // empty file or folder of this user's at the name), and the real cause
    // is said.
    const int err = errno;
    ::close(fd);
    struct stat at;
    if (::fstatat(folder.fd(), pattern.c_str(), &at, AT_SYMLINK_NOFOLLOW) == 0 && at.st_uid == ::geteuid() &&
        (is_folder ? S_ISDIR(at.st_mode) : S_ISREG(at.st_mode) && at.st_size == 0))
      ::unlinkat(folder.fd(), pattern.c_str(), is_folder ? AT_REMOVEDIR : 0);
    return err;
  }
  std::unique_ptr<Made> m(new Made());
  m->place_ = Place{folder, pattern, false};
  m->fd_ = fd;
  m->dev_ = st.st_dev;
  m->ino_ = st.st_ino;
  m->folder_ = is_folder;
  MadeHook();
  m->slot_ = Register(folder.fd(), pattern, st.st_dev, st.st_ino);
  *made = std::move(m);
  return 0;
}

std::string PartialPattern(const Folder& folder, const std::string& name) {
  // Room for the ".old" of an earlier one the commit steps aside with.
  const size_t most = static_cast<size_t>(LongestName(folder)) - 4 - kPartialBytes;
  size_t keep = std::min(name.size(), most);
  // Never half a character: a cut falls before a UTF-8 continuation byte.
  while (keep > 0 && keep < name.size() && (static_cast<unsigned char>(name[keep]) & 0xc0) == 0x80) --keep;
  return name.substr(0, keep) + kPartialSuffix;
}

int MakeBeside(const Place& place, bool is_folder, std::unique_ptr<Made>* made) {
  return MakeNew(place.folder, PartialPattern(place.folder, place.name), 0, is_folder, made);
}

std::string ProbePattern() { return std::string(".") + g_program + "-probe-XXXXXX"; }

bool IsProbeName(const std::string& name) {
  const std::string pattern = ProbePattern();
  if (name.size() != pattern.size() || name.compare(0, pattern.size() - 6, pattern, 0, pattern.size() - 6) != 0)
    return false;
  return std::all_of(name.end() - 6, name.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)); });
}

int ProbeFolder(const Folder& folder, bool write) {
  int fd = ::openat(folder.fd(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  std::unique_ptr<Made> named;
  if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
    // (No file without a name here: a named one, which every run takes for
    // a run's own, removed when `named` goes.)
    const int err = MakeNew(folder, ProbePattern(), 0, false, &named);
    if (err != 0) return err;
    fd = ::fcntl(named->fd(), F_DUPFD_CLOEXEC, 0);
  }
  if (fd < 0) return errno;
  int err = 0;
  if (write && ::pwrite(fd, "", 1, 0) != 1) err = errno != 0 ? errno : EIO;
  ::close(fd);
  return err;
}

Made::~Made() {
  remove();
  keep();  // (what could not be removed is no longer the handler's)
  if (fd_ >= 0) ::close(fd_);
}

Folder Made::inside() const {
  const int fd = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return Folder{nullptr, path()};  // (errno says why: no descriptor left)
  return Folder{std::make_shared<const Descriptor>(fd), path()};
}

int Made::publish(mode_t mode) {
  if (::fchmod(fd_, mode != 0 ? mode : PlainMode(folder_ ? 0777 : 0666)) != 0) return errno;
  published_ = true;
  return 0;
}

int Made::finish() {
  if (fd_ < 0) return 0;
  const int published = published_ ? 0 : publish();
  const int fd = fd_;
  fd_ = -1;
  // (Linux frees the descriptor whatever close says; an interrupted close
  // has nothing more to say.)
  const int closed = ::close(fd) == 0 || errno == EINTR ? 0 : errno;
  return published != 0 ? published : closed;
}

void Made::keep() {
  if (kept_) return;
  kept_ = true;
  Unregister(slot_);
  slot_ = -1;
}

int Made::remove() {
  if (kept_) return 0;
  const int err = RemoveAt(place_.folder.fd(), place_.name.c_str(), dev_, ino_);
  if (err == 0) keep();
  return err;
}

}  // namespace qrn
