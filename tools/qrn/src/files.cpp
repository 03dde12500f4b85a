#include "qrn/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/magic.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <sstream>

extern char** environ;

namespace qrn {

namespace fs = std::filesystem;

namespace {

// The path with every folder that exists resolved, for paths that do not
// exist (yet): "./x" and "x" come out alike.
std::string Resolved(const std::string& path) {
  std::error_code ec;
  fs::path p = fs::weakly_canonical(fs::absolute(path, ec), ec);
  if (ec) p = fs::absolute(path, ec).lexically_normal();
  return p.string();
}

bool Stat(const std::string& path, struct stat* st) { return ::stat(path.c_str(), st) == 0; }

bool SameId(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// A name of the run's that no longer holds what the run made there: another
// process moved it away or put something else at it.
constexpr int kTaken = -1000;

std::string Why(int err) {
  if (err == kTaken) return "another process took the run's temporary name";
  return std::strerror(err != 0 ? err : EIO);
}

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
// The watcher of a child started by RunGuarded, and the write end of the
// pipe whose closing tells it to end the child's group.
volatile sig_atomic_t g_watcher = 0;
volatile sig_atomic_t g_gate = -1;
// 0 while the run goes; 1 once a handler cleans up (the run ends); 2 once a
// commit has begun (a signal is then noted, not acted on). Whichever comes
// first wins: a commit never runs beside a handler that removes its files,
// on any thread.
std::atomic<int> g_state{0};
static_assert(std::atomic<int>::is_always_lock_free, "the handler needs a lock-free state");
volatile sig_atomic_t g_pending = 0;
char g_program[64] = "";

// The signals that end a process by default and may come from outside (the
// faults a process makes itself are left to end it as they do).
const sigset_t& EndingSignals() {
  static const sigset_t set = [] {
    sigset_t s;
    sigemptyset(&s);
    for (int n : {SIGHUP, SIGINT, SIGQUIT, SIGPIPE, SIGALRM, SIGTERM, SIGUSR1, SIGUSR2, SIGXCPU, SIGXFSZ, SIGVTALRM,
                  SIGPROF, SIGIO, SIGPWR, SIGSTKFLT})
      sigaddset(&s, n);
    for (int n = SIGRTMIN; n <= SIGRTMAX; ++n) sigaddset(&s, n);
    return s;
  }();
  return set;
}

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
    for (long n; err == 0 && (n = ::syscall(SYS_getdents64, fd, buf, sizeof buf)) > 0;) {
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
  if (::fstat(fd, &in) != 0 || in.st_dev != dev || in.st_ino != ino) {
    ::close(fd);
    return 0;
  }
  int err = EmptyFolder(fd, 0);
  ::close(fd);
  if (::unlinkat(dir, name, AT_REMOVEDIR) != 0 && errno != ENOENT && err == 0) err = errno;
  return err;
}

void Say(const char* text) {
  size_t n = 0;
  while (text[n] != '\0') ++n;
  while (n > 0) {
    const ssize_t w = ::write(STDERR_FILENO, text, n);
    if (w <= 0) break;
    text += w;
    n -= static_cast<size_t>(w);
  }
}

void OnInterrupt(int signal_number) {
  int state = 0;
  if (!g_state.compare_exchange_strong(state, 1)) {
    if (state == 2) {
      g_pending = signal_number;
      return;
    }
    for (;;) ::pause();  // another thread's handler ends the run
  }
  // The watcher ends the child's group once the gate closes, then itself.
  const int gate = g_gate, watcher = g_watcher;
  if (gate >= 0) ::close(gate);
  if (watcher > 0) {
    int status;
    while (::waitpid(watcher, &status, 0) < 0 && errno == EINTR) {
    }
  }
  for (Slot& slot : g_slots)
    if (slot.used) RemoveAt(slot.folder, slot.name, slot.dev, slot.ino);
  char number[4] = {static_cast<char>('0' + signal_number / 10 % 10), static_cast<char>('0' + signal_number % 10), 0, 0};
  Say(g_program);
  Say(": interrupted by signal ");
  Say(number[0] == '0' ? number + 1 : number);
  Say("; this run's temporary files are removed\n");
  ::signal(signal_number, SIG_DFL);
  ::raise(signal_number);
}

}  // namespace

InterruptsHeld::InterruptsHeld() { pthread_sigmask(SIG_BLOCK, &EndingSignals(), &old_); }
InterruptsHeld::~InterruptsHeld() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }

Descriptor::~Descriptor() {
  if (fd >= 0) ::close(fd);
}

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

// True when the folder open at fd holds nothing.
bool EmptyAt(int fd) {
  alignas(8) char buf[512];
  ::lseek(fd, 0, SEEK_SET);
  for (long n; (n = ::syscall(SYS_getdents64, fd, buf, sizeof buf)) > 0;)
    for (long at = 0; at < n;) {
      const LinuxDirent64* d = reinterpret_cast<const LinuxDirent64*>(buf + at);
      at += d->d_reclen;
      if (!Dots(d->d_name)) return false;
    }
  ::lseek(fd, 0, SEEK_SET);
  return true;
}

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
    if (fd >= 0 && ::fstat(fd, &st) == 0 && st.st_uid == ::geteuid() && EmptyAt(fd)) return fd;
    if (fd >= 0) ::close(fd);
    errno = EEXIST;
    return -1;
  }
  errno = EEXIST;
  return -1;
}

std::string Join(const std::string& folder, const std::string& name) {
  if (folder.empty() || folder == ".") return name;
  if (folder == "/") return "/" + name;
  return folder + "/" + name;
}

}  // namespace

std::string Place::path() const {
  if (name == ".") return folder.path.empty() ? "." : folder.path;
  return Join(folder.path, name);
}

int MakeNew(const Folder& folder, std::string pattern, int suffix_length, bool is_folder,
            std::unique_ptr<Made>* made) {
  const bool draw = pattern.size() >= static_cast<size_t>(suffix_length) + 6 &&
                    pattern.compare(pattern.size() - suffix_length - 6, 6, "XXXXXX") == 0;
  const InterruptsHeld held;
  const int fd = MakeOne(folder.fd(), &pattern, suffix_length, draw, is_folder);
  if (fd < 0) return errno;
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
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

int MakeBeside(const Place& place, bool is_folder, std::unique_ptr<Made>* made) {
  if (place.name.size() + 15 > NAME_MAX) return ENAMETOOLONG;
  return MakeNew(place.folder, place.name + ".partial-XXXXXX", 0, is_folder, made);
}

Made::~Made() {
  remove();
  keep();  // (what could not be removed is no longer the handler's)
  if (fd_ >= 0) ::close(fd_);
}

Folder Made::inside() const {
  return Folder{std::make_shared<const Descriptor>(::fcntl(fd_, F_DUPFD_CLOEXEC, 0)), path()};
}

void Made::publish(mode_t mode) {
  ::fchmod(fd_, mode != 0 ? mode : PlainMode(folder_ ? 0777 : 0666));
  published_ = true;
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

namespace {

// The components of a path, without empty ones and ".".
std::deque<std::string> Split(const std::string& path) {
  std::deque<std::string> parts;
  std::string part;
  std::istringstream in(path);
  while (std::getline(in, part, '/'))
    if (!part.empty() && part != ".") parts.push_back(part);
  return parts;
}

// A folder that others may change names in: sticky, or writable by group or
// others.
bool SharedFolder(int fd) {
  struct stat st;
  return ::fstat(fd, &st) == 0 && ((st.st_mode & S_ISVTX) != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0);
}

bool OnProc(int fd) {
  struct statfs s;
  return ::fstatfs(fd, &s) == 0 && s.f_type == PROC_SUPER_MAGIC;
}

}  // namespace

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
      const int up = ::openat(dir, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
      if (up < 0) return fail(errno, "");
      step(up, here);
      continue;
    }
    struct stat st;
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      const int err = errno;
      if (err == ENOENT && last && !folder_only) return found(name, false);
      return fail(err, "");
    }
    if (S_ISLNK(st.st_mode)) {
      const bool trusted = st.st_uid == ::geteuid() || st.st_uid == 0;
      const bool shared = SharedFolder(dir);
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
      if (++links > 40) return fail(ELOOP, "");
      std::string target(PATH_MAX, '\0');
      const ssize_t n = ::readlinkat(dir, name.c_str(), target.data(), target.size());
      if (n < 0) return fail(errno, "");
      target.resize(static_cast<size_t>(n));
      const std::deque<std::string> more = Split(target);
      parts.insert(parts.begin(), more.begin(), more.end());
      if (!target.empty() && target[0] == '/') {
        const int root = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (root < 0) return fail(errno, "");
        step(root, "/");
      }
      if (parts.empty()) return found(".", false);
      continue;
    }
    if (last && (S_ISDIR(st.st_mode) || !folder_only)) return found(name, false);
    if (!S_ISDIR(st.st_mode)) return fail(ENOTDIR, "");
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

DescriptorStream::Buffer::Buffer(int fd) : fd_(fd) { setp(bytes_, bytes_ + sizeof bytes_); }

bool DescriptorStream::Buffer::Drain() {
  const char* at = pbase();
  const char* end = pptr();
  while (at < end && error == 0) {
    const ssize_t w = ::write(fd_, at, static_cast<size_t>(end - at));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) error = w < 0 ? errno : EIO;
    else at += w;
  }
  setp(bytes_, bytes_ + sizeof bytes_);
  return error == 0;
}

DescriptorStream::Buffer::int_type DescriptorStream::Buffer::overflow(int_type c) {
  if (!Drain()) return traits_type::eof();
  if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
  *pptr() = traits_type::to_char_type(c);
  pbump(1);
  return c;
}

int DescriptorStream::Buffer::sync() { return Drain() ? 0 : -1; }

DescriptorStream::DescriptorStream(int fd) : std::ostream(nullptr), buffer_(fd) { rdbuf(&buffer_); }

DescriptorStream::~DescriptorStream() { buffer_.pubsync(); }

int DescriptorStream::error() {
  flush();
  return buffer_.error;
}

int WriteThrough(int fd, const std::function<void(std::ostream&)>& write) {
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    if (::ftruncate(fd, 0) != 0) return errno;
    ::lseek(fd, 0, SEEK_SET);
  }
  DescriptorStream out(fd);
  write(out);
  const bool failed = !out;
  out.clear();
  const int err = out.error();
  return err != 0 ? err : failed ? EIO : 0;
}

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

int CopyFileBytes(const std::string& from, int to) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return errno;
  struct stat st;
  if (::fstat(to, &st) == 0 && S_ISREG(st.st_mode) && ::ftruncate(to, 0) != 0) {
    const int err = errno;
    ::close(in);
    return err;
  }
  int err = 0;
  static thread_local char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) err = errno;
    if (n <= 0) break;
    for (ssize_t done = 0; done < n && err == 0;) {
      const ssize_t w = ::write(to, buf + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) err = w < 0 ? errno : EIO;
      else done += w;
    }
    if (err != 0) break;
  }
  ::close(in);
  return err;
}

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
    const std::string what = NotARegularFile(file.path);
    if (!what.empty()) return file.named + " is " + what + ", not a regular file: give the file itself";
  }
  return "";
}

void InstallInterruptCleanup(const char* program) {
  size_t k = 0;
  for (; program[k] != '\0' && k + 1 < sizeof g_program; ++k) g_program[k] = program[k];
  g_program[k] = '\0';
  for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
    if (sigismember(&EndingSignals(), signal_number) != 1) continue;
    struct sigaction old;
    // A signal the caller ignores (nohup, a job started in the background)
    // stays so.
    if (::sigaction(signal_number, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) continue;
    struct sigaction on;
    std::memset(&on, 0, sizeof on);
    on.sa_handler = &OnInterrupt;
    on.sa_mask = EndingSignals();
    ::sigaction(signal_number, &on, nullptr);
  }
}

void HoldInterrupts() {
  int state = 0;
  if (!g_state.compare_exchange_strong(state, 2) && state == 1)
    for (;;) ::pause();  // a handler on another thread is ending the run
  pthread_sigmask(SIG_BLOCK, &EndingSignals(), nullptr);
}

namespace {

// Where a shell would find `name`: "" and err set when it would not.
std::string FindProgram(const std::string& name, int* err) {
  *err = ENOENT;
  if (name.find('/') != std::string::npos) {
    if (::access(name.c_str(), X_OK) == 0) return name;
    *err = errno;
    return "";
  }
  const char* env = std::getenv("PATH");
  const std::string path = env != nullptr ? env : "/usr/local/bin:/usr/bin:/bin";
  for (size_t at = 0;;) {
    const size_t end = path.find(':', at);
    std::string dir = path.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (dir.empty()) dir = ".";
    const std::string candidate = dir + "/" + name;
    struct stat st;
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
      *err = EACCES;
    }
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return "";
}

// Reads exactly n bytes, or fewer at the end of the pipe.
size_t ReadAll(int fd, void* to, size_t n) {
  size_t got = 0;
  while (got < n) {
    const ssize_t r = ::read(fd, static_cast<char*>(to) + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  return got;
}

}  // namespace

int RunGuarded(const std::vector<std::string>& words, std::string* why, const char* moment, int folder) {
  int err = 0;
  std::string file = FindProgram(words[0], &err);
  if (file.empty()) {
    *why = words[0] + ": " + std::strerror(err);
    return -1;
  }
  // Found from this folder: the child may run in another.
  if (file[0] != '/') file = fs::absolute(file).string();
  std::vector<char*> argv;
  for (const std::string& word : words) argv.push_back(const_cast<char*>(word.c_str()));
  argv.push_back(nullptr);
  // gate: closed when this process ends, for the watcher; report: errno of
  // a failed start; result: the child's status as waitpid gave it.
  int gate[2], report[2], result[2];
  if (::pipe2(gate, O_CLOEXEC) != 0) {
    *why = words[0] + ": " + std::strerror(errno);
    return -1;
  }
  if (::pipe2(report, O_CLOEXEC) != 0 || ::pipe2(result, O_CLOEXEC) != 0) {
    *why = words[0] + ": " + std::strerror(errno);
    for (int fd : {gate[0], gate[1], report[0], report[1]}) ::close(fd);
    return -1;
  }
  std::fflush(nullptr);
  sigset_t old;
  pthread_sigmask(SIG_BLOCK, &EndingSignals(), &old);  // until the handler knows the watcher
  const pid_t watcher = ::fork();
  if (watcher == 0) {
    // The watcher: only calls that are safe after fork. It stays in this
    // run's process group; the child gets a group of its own.
    ::close(gate[1]);
    ::close(report[0]);
    ::close(result[0]);
    for (int n = 1; n < NSIG; ++n)
      if (sigismember(&EndingSignals(), n) == 1) ::signal(n, SIG_IGN);
    const pid_t me = ::getpid();
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(gate[0]);
      ::setpgid(0, 0);
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != me) ::_exit(127);  // the watcher ended before the call
      for (int n = 1; n < NSIG; ++n)
        if (sigismember(&EndingSignals(), n) == 1) ::signal(n, SIG_DFL);
      pthread_sigmask(SIG_SETMASK, &old, nullptr);
      if (folder < 0 || ::fchdir(folder) == 0) ::execve(file.c_str(), argv.data(), environ);
      const int e = errno;
      (void)!::write(report[1], &e, sizeof e);
      ::_exit(127);
    }
    if (child < 0) {
      const int e = errno;
      (void)!::write(report[1], &e, sizeof e);
      ::_exit(127);
    }
    ::setpgid(child, child);
    ::close(report[1]);
    struct pollfd caller = {gate[0], POLLIN, 0};
    for (;;) {
      int status = 0;
      const pid_t done = ::waitpid(child, &status, WNOHANG);
      if (done == child) {
        ::kill(-child, SIGKILL);  // whatever it started and left
        (void)!::write(result[1], &status, sizeof status);
        ::_exit(0);
      }
      // Readable or hung up: the run has ended (or is ending).
      if (::poll(&caller, 1, 20) > 0) {
        ::kill(-child, SIGKILL);
        ::kill(child, SIGKILL);
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        ::_exit(128 + SIGKILL);
      }
    }
  }
  const int fork_err = errno;
  ::close(gate[0]);
  ::close(report[1]);
  ::close(result[1]);
  if (watcher > 0) {
    g_gate = gate[1];
    g_watcher = watcher;
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (watcher < 0) {
    ::close(gate[1]);
    ::close(report[0]);
    ::close(result[0]);
    *why = words[0] + ": " + std::strerror(fork_err);
    return -1;
  }
  int exec_err = 0;
  const bool failed = ReadAll(report[0], &exec_err, sizeof exec_err) == sizeof exec_err;
  ::close(report[0]);
  if (!failed && moment != nullptr) TestHook(moment);
  int status = 0, watched = 0;
  if (ReadAll(result[0], &status, sizeof status) != sizeof status) status = SIGKILL;  // ended with the watcher
  ::close(result[0]);
  while (::waitpid(watcher, &watched, 0) < 0 && errno == EINTR) {
  }
  {
    const InterruptsHeld held;
    g_watcher = 0;
    g_gate = -1;
    ::close(gate[1]);
  }
  if (failed) {
    *why = words[0] + ": " + std::strerror(exec_err);
    return -1;
  }
  return status;
}

void TestHook(const char* moment) {
  const char* wanted = std::getenv("ZV_TOOLS_STOP_AT");
  if (wanted == nullptr || std::strcmp(wanted, moment) != 0) return;
  std::fflush(nullptr);
  Say("test hook: stopped at ");
  Say(moment);
  Say("\n");
  struct stat st;
  const bool pipe = ::fstat(STDERR_FILENO, &st) == 0 && S_ISFIFO(st.st_mode);
  const char* go = std::getenv("ZV_TOOLS_GO");
  for (int k = 0; k < 6000; ++k) {
    if (g_pending != 0) return;
    if (go != nullptr && ::access(go, F_OK) == 0) return;
    sigset_t pending;
    sigpending(&pending);
    for (int n = 1; n < NSIG; ++n)
      if (sigismember(&pending, n) == 1 && sigismember(&EndingSignals(), n) == 1) return;
    if (pipe) {
      struct pollfd out = {STDERR_FILENO, 0, 0};
      if (::poll(&out, 1, 0) > 0 && (out.revents & POLLERR) != 0) return;  // the reader has gone
    }
    const struct timespec tick = {0, 10 * 1000 * 1000};
    ::nanosleep(&tick, nullptr);
  }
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

bool SameFile(const std::string& a, const std::string& b) {
  struct stat sa, sb;
  const bool ea = Stat(a, &sa), eb = Stat(b, &sb);
  if (ea && eb) return SameId(sa, sb);
  if (ea || eb) return false;
  return Resolved(a) == Resolved(b);
}

bool InsideFolder(const std::string& path, const std::string& folder) {
  struct stat sf;
  std::error_code ec;
  if (!Stat(folder, &sf)) {
    const fs::path f = Resolved(folder), p = Resolved(path);
    auto fi = f.begin(), pi = p.begin();
    for (; fi != f.end() && pi != p.end() && *fi == *pi; ++fi, ++pi) {
    }
    return fi == f.end() && pi != p.end();
  }
  for (const fs::path& p : {fs::absolute(path, ec).lexically_normal(), fs::path(Resolved(path))}) {
    for (fs::path up = p.parent_path(); !up.empty(); up = up.parent_path()) {
      struct stat su;
      if (Stat(up.string(), &su) && SameId(su, sf)) return true;
      if (up == up.root_path()) break;
    }
  }
  return false;
}

std::string OutputClash(const std::vector<RunFile>& inputs, const std::vector<RunFile>& outputs,
                        const std::vector<RunFile>& folders) {
  for (size_t i = 0; i < outputs.size(); ++i) {
    const RunFile& out = outputs[i];
    for (const RunFile& in : inputs)
      if (SameFile(out.path, in.path))
        return out.named + " names the same file as " + in.named + ": an output never replaces an input";
    for (size_t j = 0; j < i; ++j)
      if (SameFile(out.path, outputs[j].path))
        return out.named + " names the same file as " + outputs[j].named + ": each output is a file of its own";
  }
  for (size_t i = 0; i < folders.size(); ++i) {
    const RunFile& folder = folders[i];
    auto holds = [&](const RunFile& f) { return SameFile(folder.path, f.path) || InsideFolder(f.path, folder.path); };
    for (const RunFile& in : inputs)
      if (holds(in))
        return folder.named + " holds " + in.named + ", and the run replaces that folder whole with its results";
    std::vector<RunFile> others(outputs);
    for (size_t j = 0; j < folders.size(); ++j)
      if (j != i) others.push_back(folders[j]);
    for (const RunFile& out : others)
      if (holds(out))
        return folder.named + " holds " + out.named + ", and the run replaces that folder whole with its results";
  }
  return "";
}


namespace {

// The commit's calls that change the file system, counted for the tests:
// before the n-th, the test hook "commit-call-<n>" runs, and
// ZV_TOOLS_FAIL_CALLS="<n>:<errno>[,<n>:<errno>...]" makes it fail with that
// errno instead of being made. `call` returns 0, or -1 with errno set; the
// result is 0 or the errno.
int g_commit_call = 0;

int Call(const std::function<int()>& call) {
  const int n = ++g_commit_call;
  TestHook(("commit-call-" + std::to_string(n)).c_str());
  if (const char* fail = std::getenv("ZV_TOOLS_FAIL_CALLS")) {
    std::istringstream list(fail);
    for (std::string item; std::getline(list, item, ',');) {
      int at = 0, err = 0;
      char colon = 0;
      std::istringstream one(item);
      if (one >> at >> colon >> err && colon == ':' && at == n && err > 0) return err;
    }
  }
  errno = 0;
  return call() == 0 ? 0 : (errno != 0 ? errno : EIO);
}

int RenameAt(const Folder& from, const std::string& a, const Folder& to, const std::string& b, unsigned flags = 0) {
  return Call([&] { return ::renameat2(from.fd(), a.c_str(), to.fd(), b.c_str(), flags); });
}

// Removes what the run made or moved to `name` (dev, ino), as a call of the
// commit: 0 or the errno.
int RemoveCounted(const Folder& folder, const std::string& name, dev_t dev, ino_t ino) {
  return Call([&] {
    const int err = RemoveAt(folder.fd(), name.c_str(), dev, ino);
    errno = err;
    return err != 0 ? -1 : 0;
  });
}

// True when `name` in `folder` still holds what the run made there.
bool Holds(const Made& made) {
  struct stat st;
  return ::fstatat(made.place().folder.fd(), made.place().name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
         st.st_dev == made.dev() && st.st_ino == made.ino();
}

// Puts an entry's temporary in place of its target: an exchange where the
// file system has one (the earlier one then lies under the temporary name),
// else the earlier one steps aside first. 0 or the error; a failure leaves
// the entry as it was, unless putting the earlier one back failed too (done 4).
int Swap(CommitSet::Entry& e) {
  const Folder& tf = e.temp->place().folder;
  const std::string& tn = e.temp->place().name;
  const Place& p = e.target;
  if (!Holds(*e.temp)) return kTaken;
  struct stat st;
  if (::fstatat(p.folder.fd(), p.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) return errno;
    e.had_earlier = false;
    const int err = RenameAt(tf, tn, p.folder, p.name);
    if (err == 0) e.done = 2;
    return err;
  }
  e.had_earlier = true;
  e.earlier = st;
  int err = RenameAt(tf, tn, p.folder, p.name, RENAME_EXCHANGE);
  if (err == 0) e.done = 1;
  if (err != EINVAL && err != ENOSYS && err != EOPNOTSUPP) return err;
  if ((err = RenameAt(p.folder, p.name, tf, e.aside)) != 0) return err;
  if ((err = RenameAt(tf, tn, p.folder, p.name)) != 0) {
    if (RenameAt(tf, e.aside, p.folder, p.name) != 0) e.done = 4;
    return err;
  }
  e.done = 3;
  return 0;
}

// Puts the earlier one back (the new one goes back under its temporary
// name): 0, or the error when it stays new (done kept).
int Unswap(CommitSet::Entry& e) {
  const Folder& tf = e.temp->place().folder;
  const std::string& tn = e.temp->place().name;
  int err = 0;
  if (e.done == 1) err = RenameAt(tf, tn, e.target.folder, e.target.name, RENAME_EXCHANGE);
  if (e.done == 2 || e.done == 3) err = RenameAt(e.target.folder, e.target.name, tf, tn);
  if (err == 0 && e.done == 3 && (err = RenameAt(tf, e.aside, e.target.folder, e.target.name)) != 0) e.done = 4;
  if (err == 0) e.done = 0;
  return err;
}

// The name in the temporary's folder where the earlier one an entry replaced
// lies once it is in place ("" when there was none).
std::string Earlier(const CommitSet::Entry& e) {
  return e.done == 1 ? e.temp->place().name : e.done >= 3 ? e.aside : "";
}

// Locks (flock) the folders that hold the targets, in one order for every
// run, so that commits into one folder wait for each other; closing the
// descriptors unlocks them. A folder another run holds is waited for after
// one line that says so; the signals are not held meanwhile, so one that
// ends the run ends the wait, with nothing of the set changed.
class FolderLocks {
 public:
  FolderLocks(const std::vector<const Folder*>& folders, const char* program) {
    std::vector<std::pair<std::pair<unsigned long long, unsigned long long>, std::pair<int, std::string>>> found;
    for (const Folder* folder : folders) {
      struct stat st;
      if (::fstat(folder->fd(), &st) != 0) continue;
      const std::pair<unsigned long long, unsigned long long> id{st.st_dev, st.st_ino};
      if (std::any_of(found.begin(), found.end(), [&](const auto& f) { return f.first == id; })) continue;
      const int fd = ::openat(folder->fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (fd >= 0) found.push_back({id, {fd, folder->path.empty() ? "." : folder->path}});
    }
    std::sort(found.begin(), found.end());
    for (const auto& [id, held] : found) {
      fds_.push_back(held.first);
      if (::flock(held.first, LOCK_EX | LOCK_NB) == 0) continue;
      if (errno == EWOULDBLOCK)
        Say((std::string(program) + ": waiting for another run to finish putting its results in place in " +
             held.second + "/ (it holds the folder's lock; Ctrl-C ends this run and leaves the results as they are)\n")
                .c_str());
      while (::flock(held.first, LOCK_EX) != 0 && errno == EINTR) {
      }
    }
  }
  ~FolderLocks() {
    for (int fd : fds_) ::close(fd);
  }

 private:
  std::vector<int> fds_;
};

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
  return relative.empty() ? path : relative;
}

void PutField(std::string& out, const std::string& text) { out += " " + std::to_string(text.size()) + ":" + text; }

bool GetField(std::istringstream& in, std::string& text) {
  size_t n = 0;
  char colon = 0;
  if (!(in >> n) || !in.get(colon) || colon != ':' || n > 4096) return false;
  text.assign(n, '\0');
  return static_cast<bool>(in.read(text.data(), static_cast<std::streamsize>(n)));
}

// The note of a commit of several outputs, a plain text file that only
// tells: its head, the commit's state (a word of kStateBytes bytes), then one
// line per output with its state (a word of kStateBytes bytes too), its name,
// its temporary name, and what this run's new one and the earlier one are
// ("<device>:<inode>:<size, or d for a folder>:<modification time in ns>", or
// "-" for none), so that a later run tells what the files in place are. The
// words are rewritten in place as the commit goes. Nothing is ever done from
// a note: the next run only reports it.
const char kNoteHead[] = "commit note 2\n";
const char kNoteEnd[] = "end\n";
constexpr size_t kStateBytes = 8;
constexpr off_t kNoteLimit = 64 * 1024;
const char kEarlierState[] = "earlier ";  // the earlier one is in place (or there was none)
const char kMovingState[] = "moving  ";   // being put in place or back: either
const char kNewState[] = "new     ";      // this run's is in place
// The commit's states.
const char kPutting[] = "putting ";  // putting the set in place
const char kInPlace[] = "in place";  // the set is in place (the note could not be removed)
const char kUndone[] = "undone  ";   // failed, the earlier set put back (the note could not be removed)
const char kFailed[] = "failed  ";   // failed, and some earlier outputs could not be put back

std::string IdText(const struct stat& st) {
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" +
         (S_ISDIR(st.st_mode) ? std::string("d") : std::to_string(st.st_size)) + ":" +
         std::to_string(static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec);
}

// The note a commit writes while it goes: its descriptor (locked, so that
// another run's report passes it by while it runs) and where its words lie.
struct CommitNote {
  Folder folder;
  std::string name;
  int fd = -1;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t status_at = 0;
  std::vector<off_t> state_at;
};

// Rewrites a word of the note: 0 or the errno. `counted` makes it a call of
// the commit.
int PutWord(const CommitNote& note, off_t at, const char* word, bool counted) {
  if (note.fd < 0) return 0;
  auto put = [&] { return ::pwrite(note.fd, word, kStateBytes, at) == static_cast<ssize_t>(kStateBytes) ? 0 : -1; };
  if (counted) return Call(put);
  return put() == 0 ? 0 : errno;
}

// Writes the note whole under a name no run reads, then names it: "" or why
// not.
std::string WriteNote(const Folder& folder, const char* program, const std::vector<CommitSet::Entry>& entries,
                      CommitNote* note) {
  std::string text = std::string(program) + " " + kNoteHead;
  note->status_at = static_cast<off_t>(text.size());
  text += std::string(kPutting, kStateBytes) + "\n";
  text +=
      "# A run was putting its results in place. Each line: the output's state (new: this run's,\n"
      "# earlier: the run before's, moving: either), its name and the run's temporary name,\n"
      "# relative to this folder, then what this run's and the earlier one are. Where an output\n"
      "# is new, its earlier one lies under the temporary name. Nothing is done from this note:\n"
      "# remove it once you have read it.\n";
  for (const CommitSet::Entry& e : entries) {
    note->state_at.push_back(static_cast<off_t>(text.size()));
    text += std::string(kEarlierState, kStateBytes);
    PutField(text, RelativeTo(e.target.path(), folder.path) + (e.temp->is_folder() ? "/" : ""));
    PutField(text, RelativeTo(e.temp->path(), folder.path));
    struct stat fresh;
    text += " " + (::fstat(e.temp->fd(), &fresh) == 0 ? IdText(fresh) : std::string("-"));
    text += " " + (e.had_earlier ? IdText(e.earlier) : std::string("-")) + "\n";
  }
  text += kNoteEnd;
  std::string made = std::string(program) + "-commit-XXXXXX.journal-new";
  int fd;
  {
    const InterruptsHeld held;
    fd = MakeOne(folder.fd(), &made, 12, true, false);
  }
  if (fd < 0) return std::strerror(errno);
  struct stat st;
  ::fstat(fd, &st);
  ::flock(fd, LOCK_EX);
  std::string final_name = made.substr(0, made.size() - 4);
  int err = Call([&] { return ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 0 : -1; });
  if (err == 0) err = Call([&] { return ::fsync(fd); });
  struct stat now;
  if (err == 0 && (::fstatat(folder.fd(), made.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || !SameId(now, st)))
    err = kTaken;
  if (err == 0) err = RenameAt(folder, made, folder, final_name);
  if (err != 0) {
    RemoveAt(folder.fd(), made.c_str(), st.st_dev, st.st_ino);
    ::close(fd);
    return Why(err);
  }
  note->folder = folder;
  note->name = final_name;
  note->fd = fd;
  note->dev = st.st_dev;
  note->ino = st.st_ino;
  return "";
}

// Moves the entries of the earlier folder of `e` that its carry accepts into
// the new one: false when one could not move (the earlier folder then stays).
bool Carry(const CommitSet::Entry& e, std::string* why) {
  const std::string earlier = Earlier(e);
  if (!e.carry || earlier.empty()) return true;
  const int fd = ::openat(e.temp->place().folder.fd(), earlier.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return true;  // not a folder
  struct stat st;
  if (::fstat(fd, &st) != 0 || st.st_dev != e.earlier.st_dev || st.st_ino != e.earlier.st_ino) {
    ::close(fd);
    return true;
  }
  const Folder from{std::make_shared<const Descriptor>(fd), ""};
  const Folder to = e.temp->inside();
  std::vector<std::string> names;
  if (DIR* dir = ::fdopendir(::fcntl(fd, F_DUPFD_CLOEXEC, 0))) {
    while (const dirent* d = ::readdir(dir)) {
      if (Dots(d->d_name)) continue;
      struct stat in;
      const bool is_folder = ::fstatat(fd, d->d_name, &in, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(in.st_mode);
      if (e.carry(d->d_name, is_folder)) names.push_back(d->d_name);
    }
    ::closedir(dir);
  }
  bool moved = true;
  for (const std::string& name : names) {
    const int err = RenameAt(from, name, to, name, RENAME_NOREPLACE);
    if (err != 0) {
      moved = false;
      *why = std::strerror(err);
    }
  }
  return moved;
}

}  // namespace

void CommitSet::add(Made& temp, const Place& target, const std::function<bool(const std::string&, bool)>& carry) {
  Entry e;
  e.temp = &temp;
  e.target = target;
  e.carry = carry;
  entries_.push_back(e);
}

std::string CommitSet::commit(const Folder* note_folder, const char* program, const char* moment) {
  said_.clear();
  std::vector<const Folder*> folders;
  for (const Entry& e : entries_) folders.push_back(&e.target.folder);
  const FolderLocks locks(folders, program);
  HoldInterrupts();
  for (Entry& e : entries_) {
    e.shown = e.target.path() + (e.temp->is_folder() ? "/" : "");
    if (!Holds(*e.temp)) return "cannot put " + e.shown + " in place: " + Why(kTaken);
    if (!e.temp->published()) e.temp->publish();
    e.done = 0;
    e.aside = e.temp->place().name + ".old";
    e.had_earlier = ::fstatat(e.target.folder.fd(), e.target.name.c_str(), &e.earlier, AT_SYMLINK_NOFOLLOW) == 0;
  }
  CommitNote note;
  if (note_folder != nullptr && entries_.size() > 1) {
    const std::string problem = WriteNote(*note_folder, program, entries_, &note);
    if (!problem.empty())
      return "cannot write the note of the commit in " + (note_folder->path.empty() ? "." : note_folder->path) +
             "/: " + problem;
  }
  const std::string note_path = (note.folder.path.empty() ? std::string(".") : note.folder.path) + "/" + note.name;
  auto state = [&](size_t k, const char* word) { return PutWord(note, note.fd < 0 ? 0 : note.state_at[k], word, true); };
  const std::string hook = moment;
  TestHook((hook + "-journal").c_str());
  for (size_t k = 0; k < entries_.size(); ++k) {
    int err = state(k, kMovingState);
    if (err == 0) err = Swap(entries_[k]);
    if (err == 0) {
      state(k, kNewState);  // "moving" stays true when this fails
      TestHook((hook + "-" + std::to_string(k + 1)).c_str());
      continue;
    }
    // Undone in the reverse order; an output that cannot be put back stays
    // new, and the note stays to say so.
    std::string stuck, why;
    auto aside = [&](size_t j) {
      return " (the earlier one lies at " + RelativeTo(Join(entries_[j].temp->place().folder.path, entries_[j].aside), ".") + ")";
    };
    if (entries_[k].done == 4) {
      stuck = entries_[k].shown + aside(k);
      why = Why(err);
    } else {
      state(k, kEarlierState);
    }
    for (size_t j = k; j-- > 0;) {
      int back = state(j, kMovingState);
      if (back == 0) back = Unswap(entries_[j]);
      if (back == 0) {
        state(j, kEarlierState);  // "moving" stays true when this fails
        continue;
      }
      state(j, entries_[j].done == 4 ? kEarlierState : kNewState);
      stuck += (stuck.empty() ? "" : ", ") + entries_[j].shown + (entries_[j].done == 4 ? aside(j) : "");
      if (why.empty()) why = Why(back);
    }
    std::string line = "cannot put " + entries_[k].shown + " in place: " + Why(err);
    if (stuck.empty()) {
      if (note.fd >= 0) {
        PutWord(note, note.status_at, kUndone, false);
        const int gone = RemoveAt(note.folder.fd(), note.name.c_str(), note.dev, note.ino);
        ::close(note.fd);
        if (gone != 0) line += "; the earlier outputs are back, but the note " + note_path + " could not be removed (" + Why(gone) + ")";
      }
      return line;
    }
    line += "; putting the earlier outputs back failed (" + why + "), so the set is mixed: these outputs are new: " +
            stuck;
    // The temporaries that hold earlier outputs now stay.
    for (Entry& e : entries_)
      if (e.done == 1) e.temp->keep();
    if (note.fd >= 0) {
      PutWord(note, note.status_at, kFailed, false);
      ::close(note.fd);
      line += " (the note " + note_path + " tells the next run)";
    }
    return line;
  }
  for (Entry& e : entries_) e.temp->keep();
  PutWord(note, note.status_at, kInPlace, false);
  // Files of the earlier folders that stay (a log a process still writes,
  // the user's own) move into the new ones; an earlier folder that keeps
  // any of them stays under its temporary name. Then what the set no longer
  // needs goes; what cannot go is said.
  std::vector<std::string> stay;
  for (Entry& e : entries_) {
    const std::string earlier = Earlier(e);
    if (earlier.empty()) continue;
    const std::string where = RelativeTo(Join(e.temp->place().folder.path, earlier), ".") + (e.temp->is_folder() ? "/" : "");
    std::string why;
    if (!Carry(e, &why)) {
      stay.push_back(where + " (the earlier " + e.shown + ", which holds files that could not move into the new one: " + why + ")");
      e.done = 0;  // (kept)
    }
  }
  if (note.fd >= 0) {
    const int err = RemoveCounted(note.folder, note.name, note.dev, note.ino);
    ::close(note.fd);
    if (err != 0)
      said_.push_back("the results are in place, but the note " + note_path + " could not be removed (" + Why(err) +
                      "): it says so; remove it");
  }
  for (const Entry& e : entries_) {
    const std::string earlier = Earlier(e);
    if (earlier.empty()) continue;
    const int err = RemoveCounted(e.temp->place().folder, earlier, e.earlier.st_dev, e.earlier.st_ino);
    if (err != 0)
      stay.push_back(RelativeTo(Join(e.temp->place().folder.path, earlier), ".") + (e.temp->is_folder() ? "/" : "") +
                     " (the earlier " + e.shown + ": " + Why(err) + ")");
  }
  for (Made* made : drops_) {
    const int err = Call([&] {
      errno = made->remove();
      return errno != 0 ? -1 : 0;
    });
    if (err != 0) stay.push_back(RelativeTo(made->path(), ".") + (made->is_folder() ? "/" : "") + " (" + Why(err) + ")");
  }
  if (!stay.empty()) {
    std::string list;
    for (const std::string& s : stay) list += (list.empty() ? "" : ", ") + s;
    said_.push_back("the results are in place, but these could not be removed and stay: " + list);
  }
  // The notes of cut commits whose every output this set replaced go too.
  std::vector<std::string> targets;
  for (const Entry& e : entries_) targets.push_back(Absolute(e.target.path()));
  for (const CutNote& n : notes_) {
    if (!n.removable || n.outputs.empty()) continue;
    if (!std::all_of(n.outputs.begin(), n.outputs.end(), [&](const std::string& output) {
          return std::find(targets.begin(), targets.end(), output) != targets.end();
        }))
      continue;
    const int err = RemoveCounted(n.folder, n.name, n.dev, n.ino);
    said_.push_back(err == 0 ? "removed the note " + n.shown + ": this run put its results in place over every output it names"
                             : "this run put its results in place over every output the note " + n.shown +
                                   " names, but could not remove the note (" + Why(err) + ")");
  }
  return "";
}

namespace {

// A name as a message shows it: bytes that are no printable text as \xNN.
std::string Printable(const std::string& text) {
  std::string out;
  for (const unsigned char c : text) {
    if (c >= 0x20 && c != 0x7f) {
      out += static_cast<char>(c);
      continue;
    }
    const char* digits = "0123456789abcdef";
    out += std::string("\\x") + digits[c >> 4] + digits[c & 15];
  }
  return out;
}

// What a note says a file was: none, or its device, inode, kind, size and
// modification time.
struct NoteId {
  bool any = false;
  unsigned long long dev = 0, ino = 0, size = 0;
  bool folder = false;
  long long mtime = 0;
};

bool ParseId(const std::string& text, NoteId* id) {
  if (text == "-") return true;
  std::istringstream in(text);
  char c1 = 0, c2 = 0, c3 = 0;
  std::string kind;
  if (!(in >> id->dev >> c1 >> id->ino >> c2) || c1 != ':' || c2 != ':') return false;
  if (!std::getline(in, kind, ':') || !(in >> id->mtime) || in.peek() != EOF) return false;
  (void)c3;
  id->folder = kind == "d";
  if (!id->folder && (kind.empty() || kind.find_first_not_of("0123456789") != std::string::npos)) return false;
  if (!id->folder) id->size = std::stoull(kind);
  id->any = true;
  return true;
}

// The file in place is the one the note names: the same file, or a copy of
// it (cp -a keeps the kind, size and time).
bool Matches(const struct stat& st, const NoteId& id) {
  if (!id.any) return false;
  if (st.st_dev == id.dev && st.st_ino == id.ino) return true;
  const long long mtime = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
  return S_ISDIR(st.st_mode) == id.folder && (id.folder || static_cast<unsigned long long>(st.st_size) == id.size) &&
         mtime == id.mtime;
}

// What a note holds, or why it is left alone ("" when it was read). A note
// of a commit still running (locked) reads as nothing at all.
struct Note {
  struct Output {
    std::string name;
    NoteId fresh, earlier;
  };
  std::string status;
  std::vector<Output> outputs;
  bool running = false;
  struct stat st {};
};

std::string ReadNote(int folder, const std::string& name, const char* program, Note* note) {
  const int fd = ::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return errno == ELOOP ? "it is a symbolic link" : std::string("cannot open it: ") + std::strerror(errno);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat& st = note->st;
  if (::fstat(fd, &st) != 0) return std::string("cannot read it: ") + std::strerror(errno);
  if (!S_ISREG(st.st_mode)) return "it is not a regular file";
  if (st.st_uid != ::geteuid()) return "it belongs to another user (" + std::to_string(st.st_uid) + ")";
  if ((st.st_mode & 022) != 0) return "others may write it";
  if (st.st_size > kNoteLimit) return "it is larger than a note (" + std::to_string(kNoteLimit) + " bytes)";
  if (::flock(fd, LOCK_SH | LOCK_NB) != 0) {
    note->running = errno == EWOULDBLOCK;
    if (note->running) return "";
  }
  std::string text(static_cast<size_t>(kNoteLimit) + 1, '\0');
  size_t got = 0;
  for (ssize_t n; got < text.size() && (n = ::read(fd, &text[got], text.size() - got)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::string("cannot read it: ") + std::strerror(errno);
    got += static_cast<size_t>(n);
  }
  text.resize(got);
  const std::string head = std::string(program) + " " + kNoteHead;
  const size_t end = sizeof kNoteEnd - 1, status_end = head.size() + kStateBytes + 1;
  const std::string damaged = "it is not a whole note of " + std::string(program) + " (cut short or damaged)";
  if (got > static_cast<size_t>(kNoteLimit)) return "it is larger than a note (" + std::to_string(kNoteLimit) + " bytes)";
  if (text.compare(0, head.size(), head) != 0 || text.size() < status_end + end ||
      text.compare(text.size() - end, end, kNoteEnd) != 0 || text[status_end - 1] != '\n')
    return damaged;
  note->status = text.substr(head.size(), kStateBytes);
  if (note->status != kPutting && note->status != kInPlace && note->status != kUndone && note->status != kFailed)
    return damaged;
  std::istringstream in(text.substr(status_end, text.size() - status_end - end));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("#", 0) == 0) continue;
    std::istringstream fields(line);
    const std::string word = line.substr(0, std::min(line.size(), kStateBytes));
    std::string output, temp, fresh, earlier;
    fields.ignore(static_cast<std::streamsize>(kStateBytes));
    Note::Output o;
    std::string rest;
    if ((word != kEarlierState && word != kMovingState && word != kNewState) || !GetField(fields, output) ||
        !GetField(fields, temp) || output.empty() || output[0] == '/' || temp.empty() || temp[0] == '/' ||
        temp.find(".partial-") == std::string::npos || !(fields >> fresh >> earlier) || (fields >> rest) ||
        !ParseId(fresh, &o.fresh) || !ParseId(earlier, &o.earlier))
      return damaged;
    o.name = output;
    note->outputs.push_back(o);
  }
  if (note->outputs.empty()) return damaged;
  return "";
}

// The line for a note that was read: what the run that left it did, and
// what the files in place are, each output checked.
std::string NoteLine(int folder, const std::string& folder_path, const Note& note) {
  std::string fresh, earlier, changed;
  for (const Note::Output& o : note.outputs) {
    std::string name = o.name;
    while (name.size() > 1 && name.back() == '/') name.pop_back();
    struct stat st;
    const bool exists = ::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    std::string& list = exists && Matches(st, o.fresh)                          ? fresh
                        : (exists ? Matches(st, o.earlier) : !o.earlier.any) ? earlier
                                                                                : changed;
    list += (list.empty() ? "" : ", ") + Printable((fs::path(folder_path) / o.name).lexically_normal().string());
  }
  std::string who;
  if (note.status == kPutting) {
    who = fresh.empty() && changed.empty() ? "a run killed as it began to put its results in place"
                                           : "a run killed while it put its results in place";
  } else if (note.status == kInPlace) {
    who = "a run that put all its results in place but could not remove its note";
  } else if (note.status == kUndone) {
    who = "a run that failed and put the earlier outputs back, but could not remove its note,";
  } else {
    who = "a run that failed while it put its results in place and could not put every earlier output back";
  }
  if (changed.empty()) {
    if (fresh.empty()) return who + " left the earlier outputs whole: " + earlier;
    if (earlier.empty()) return who + " had put all of them in place: " + fresh;
    return who + " left these outputs new: " + fresh + "; the set is mixed: the others (" + earlier +
           ") are earlier ones, the earlier ones of the new outputs lie under their .partial- names";
  }
  if (fresh.empty() && earlier.empty()) return who + " named outputs that have all changed since: " + changed;
  return who + " left these outputs new: " + (fresh.empty() ? "none" : fresh) + "; as they were before it: " +
         (earlier.empty() ? "none" : earlier) + "; changed since: " + changed;
}

}  // namespace

std::vector<CutNote> ReportCutCommits(const std::string& folder_path, const char* program) {
  std::vector<CutNote> notes;
  Folder folder;
  std::string why;
  if (OpenFolder(folder_path, &folder, &why) != 0) return notes;
  const std::string prefix = std::string(program) + "-commit-", suffix = ".journal";
  std::vector<std::string> names;
  const int listing = ::openat(folder.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (DIR* dir = listing >= 0 ? ::fdopendir(listing) : nullptr) {
    while (const dirent* d = ::readdir(dir)) {
      const std::string name = d->d_name;
      if (name.size() == prefix.size() + 6 + suffix.size() && name.rfind(prefix, 0) == 0 &&
          name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
        names.push_back(name);
    }
    ::closedir(dir);
  } else if (listing >= 0) {
    ::close(listing);
  }
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    const std::string path = (fs::path(folder_path) / name).lexically_normal().string();
    Note note;
    const std::string odd = ReadNote(folder.fd(), name, program, &note);
    CutNote cut;
    cut.shown = Printable(path);
    if (!odd.empty()) {
      cut.line = "left " + Printable(path) + " alone, not taken for a note of a cut commit: " + odd;
      notes.push_back(cut);
      continue;
    }
    if (note.running) continue;
    cut.line = NoteLine(folder.fd(), folder_path, note) + " (note " + Printable(path) + ", which stays until you remove it)";
    cut.folder = folder;
    cut.name = name;
    cut.dev = note.st.st_dev;
    cut.ino = note.st.st_ino;
    cut.removable = true;
    for (const Note::Output& o : note.outputs) cut.outputs.push_back(Absolute((fs::path(folder_path) / o.name).string()));
    notes.push_back(cut);
  }
  return notes;
}

std::string FolderWhole::begin(const std::string& folder) {
  discard();
  said_.clear();
  std::string why;
  Place place;
  const int err = Locate(folder, &place, &why);
  if (err == kForeignLink) return why;
  if (err != 0) return "cannot make the folder " + folder + "/: " + why;
  struct stat st;
  if (::fstatat(place.folder.fd(), place.name.c_str(), &st, place.magic ? 0 : AT_SYMLINK_NOFOLLOW) == 0 &&
      !S_ISDIR(st.st_mode))
    return folder + " is not a folder";
  const int made = MakeBeside(place, true, &temp_);
  if (made != 0) return "cannot make the folder " + folder + "/: " + std::strerror(made);
  target_ = place;
  return "";
}

Folder FolderWhole::inside() const { return temp_ ? temp_->inside() : Folder{}; }

std::string FolderWhole::path() const { return temp_ ? temp_->path() : std::string(); }

std::string FolderWhole::commit(const std::function<bool(const std::string&, bool)>& carry) {
  if (!temp_) return "";
  CommitSet set;
  set.add(*temp_, target_, carry);
  const std::string problem = set.commit(nullptr, g_program);
  said_ = set.said();
  if (!problem.empty()) {
    discard();
    return problem;
  }
  committed();
  return "";
}

void FolderWhole::discard() {
  if (!temp_) return;
  temp_->remove();
  temp_.reset();
}

void FolderWhole::committed() {
  if (!temp_) return;
  temp_->keep();
  temp_.reset();
}

namespace {

// Walks the folder open at `fd` (never through a link): the first entry
// `ours` does not accept, relative to the walk's start, or "".
bool FindForeign(int fd, const std::string& prefix, int depth,
                 const std::function<bool(const std::string&, bool)>& ours, std::string* found) {
  const int listing = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* dir = listing >= 0 ? ::fdopendir(listing) : nullptr;
  if (dir == nullptr) {
    if (listing >= 0) ::close(listing);
    *found = prefix.empty() ? "." : prefix;
    return true;
  }
  bool stop = false;
  while (const dirent* d = stop ? nullptr : ::readdir(dir)) {
    if (Dots(d->d_name)) continue;
    struct stat st;
    const bool is_folder = ::fstatat(fd, d->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    const std::string relative = prefix + d->d_name;
    if (!ours(relative, is_folder)) {
      *found = relative;
      stop = true;
      break;
    }
    if (!is_folder || depth >= 8) continue;
    const int inner = ::openat(fd, d->d_name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (inner < 0) continue;
    stop = FindForeign(inner, relative + "/", depth + 1, ours, found);
    ::close(inner);
  }
  ::closedir(dir);
  return stop;
}

}  // namespace

std::string ForeignEntry(const std::string& folder,
                         const std::function<bool(const std::string& relative, bool is_folder)>& ours) {
  Folder at;
  std::string why;
  if (OpenFolder(folder, &at, &why) != 0) return "";
  std::string found;
  FindForeign(at.fd(), "", 0, ours, &found);
  return found;
}

}  // namespace qrn
