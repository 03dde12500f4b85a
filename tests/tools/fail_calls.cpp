// The tools' suites' fault injection for every file-system call a tool
// makes, preloaded into a tool's process (LD_PRELOAD) by the suites. It
// reads the entries of ZV_TOOLS_FAIL_CALLS that name a kind of call
//
//   KIND[@NAME]:WHICH:RESULT[,...]
//
// (entries without a kind, "<n>:<errno>", are the tools' own hook of their
// commit's calls, which this library leaves alone):
//   KIND    any, open, read, write, close, stat (fstat, fstatat, stat, lstat,
//           statx), list (opendir, fdopendir, readdir, getdents64), rename,
//           remove (unlink, unlinkat, rmdir), mkdir, lock (flock, fcntl's
//           locks), seek (lseek), chmod (fchmod, fchmodat), sync (fsync,
//           fdatasync), link (symlink, symlinkat, link, linkat), truncate;
//           any counts every one of them.
//   NAME    only the calls on a file whose name holds NAME (a path's last
//           part given to the call, or the name a descriptor was opened
//           with); =NAME: whose name is NAME.
//   WHICH   N (the N-th such call, from 1), all, or for reads end (the read
//           that finds the end of the file) and last (the read that takes
//           the file's last byte).
//   RESULT  an errno (a number or a name: EIO, ENOSPC, EMFILE, ...), short
//           (a read or write moves half the bytes asked, at least one), or
//           cut (a read finds the end early, as on a file cut while read).
// A failing close() closes the descriptor first, as Linux does. Only the
// calls of the process's main thread are counted (the tools' file work runs
// there: the count is the same on every run), and the standard streams'
// reads and writes are not file-system calls here. With ZV_TOOLS_CALLS_LOG
// set, each counted call is appended to that file as a line "<n> <kind>
// <name>" (n counts every kind), so that a suite learns the calls of a run.
// The library takes itself out of the environment at once: nothing the tool
// starts (a rewriter) is preloaded with it.
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>

namespace {

enum Kind { kAny, kOpen, kRead, kWrite, kClose, kStat, kList, kRename, kRemove, kMkdir, kLock, kSeek, kChmod, kSync,
            kLink, kTruncate, kKinds };
const char* const kKindNames[kKinds] = {"any", "open", "read", "write", "close", "stat", "list", "rename",
                                        "remove", "mkdir", "lock", "seek", "chmod", "sync", "link", "truncate"};

enum Which { kNth, kAll, kEnd, kLast };
enum Result { kErrno, kShort, kCut };

struct Entry {
  Kind kind;
  char name[128];
  Which which;
  long n;
  Result result;
  int err;
  long seen;
};

constexpr int kMostEntries = 32;
Entry g_entries[kMostEntries];
int g_count = 0;
bool g_ready = false;
int g_log = -1;
pid_t g_main = 0;
std::atomic<long> g_calls{0};

// The names descriptors were opened with (their last part), for NAME.
constexpr int kMostFds = 4096;
char g_fd_names[kMostFds][128];

const struct {
  const char* name;
  int value;
} kErrnos[] = {{"EIO", EIO},       {"ENOSPC", ENOSPC}, {"EDQUOT", EDQUOT}, {"EINTR", EINTR},   {"EACCES", EACCES},
               {"EMFILE", EMFILE}, {"EXDEV", EXDEV},   {"EROFS", EROFS},   {"EPERM", EPERM},   {"ENOLCK", ENOLCK},
               {"EFBIG", EFBIG},   {"ENOMEM", ENOMEM}, {"ENFILE", ENFILE}, {"EBADF", EBADF},   {"ENOENT", ENOENT},
               {"EAGAIN", EAGAIN}, {"ESTALE", ESTALE}, {"EINVAL", EINVAL}, {"ENOTDIR", ENOTDIR}};

template <typename F>
F Real(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

#define REAL(ret, name, ...) static ret (*real_##name)(__VA_ARGS__) = nullptr
REAL(int, open, const char*, int, ...);
REAL(int, open64, const char*, int, ...);
REAL(int, openat, int, const char*, int, ...);
REAL(int, openat64, int, const char*, int, ...);
REAL(ssize_t, read, int, void*, size_t);
REAL(ssize_t, pread, int, void*, size_t, off_t);
REAL(ssize_t, pread64, int, void*, size_t, off64_t);
REAL(ssize_t, write, int, const void*, size_t);
REAL(ssize_t, pwrite, int, const void*, size_t, off_t);
REAL(ssize_t, pwrite64, int, const void*, size_t, off64_t);
REAL(int, close, int);
REAL(int, fstat, int, struct stat*);
REAL(int, fstat64, int, struct stat64*);
REAL(int, stat, const char*, struct stat*);
REAL(int, stat64, const char*, struct stat64*);
REAL(int, lstat, const char*, struct stat*);
REAL(int, lstat64, const char*, struct stat64*);
REAL(int, fstatat, int, const char*, struct stat*, int);
REAL(int, fstatat64, int, const char*, struct stat64*, int);
REAL(int, statx, int, const char*, int, unsigned, struct statx*);
REAL(DIR*, opendir, const char*);
REAL(DIR*, fdopendir, int);
REAL(struct dirent*, readdir, DIR*);
REAL(struct dirent64*, readdir64, DIR*);
REAL(ssize_t, getdents64, int, void*, size_t);
REAL(int, rename, const char*, const char*);
REAL(int, renameat, int, const char*, int, const char*);
REAL(int, renameat2, int, const char*, int, const char*, unsigned);
REAL(int, unlink, const char*);
REAL(int, unlinkat, int, const char*, int);
REAL(int, rmdir, const char*);
REAL(int, mkdir, const char*, mode_t);
REAL(int, mkdirat, int, const char*, mode_t);
REAL(int, flock, int, int);
REAL(int, fcntl, int, int, ...);
REAL(off_t, lseek, int, off_t, int);
REAL(off64_t, lseek64, int, off64_t, int);
REAL(int, fchmod, int, mode_t);
REAL(int, fchmodat, int, const char*, mode_t, int);
REAL(int, fsync, int);
REAL(int, fdatasync, int);
REAL(int, symlink, const char*, const char*);
REAL(int, symlinkat, const char*, int, const char*);
REAL(int, link, const char*, const char*);
REAL(int, linkat, int, const char*, int, const char*, int);
REAL(int, ftruncate, int, off_t);
REAL(int, ftruncate64, int, off64_t);
REAL(FILE*, fopen, const char*, const char*);
REAL(FILE*, fopen64, const char*, const char*);
REAL(size_t, fread, void*, size_t, size_t, FILE*);
REAL(size_t, fwrite, const void*, size_t, size_t, FILE*);
REAL(int, fflush, FILE*);
REAL(int, fclose, FILE*);

void Copy(char* to, size_t size, const char* from) {
  size_t k = 0;
  for (; from != nullptr && from[k] != '\0' && k + 1 < size; ++k) to[k] = from[k];
  to[k] = '\0';
}

const char* LastPart(const char* path) {
  if (path == nullptr) return "";
  const char* slash = strrchr(path, '/');
  return slash != nullptr && slash[1] != '\0' ? slash + 1 : path;
}

const char* FdName(int fd) { return fd >= 0 && fd < kMostFds ? g_fd_names[fd] : ""; }

void Log(long n, Kind kind, const char* name) {
  if (g_log < 0) return;
  char line[300];
  const int len = snprintf(line, sizeof line, "%ld %s %s\n", n, kKindNames[kind], name);
  if (len > 0) syscall(SYS_write, g_log, line, static_cast<size_t>(len) < sizeof line ? len : sizeof line - 1);
}

int ParseErrno(const char* text) {
  for (const auto& e : kErrnos)
    if (strcmp(text, e.name) == 0) return e.value;
  char* end = nullptr;
  const long v = strtol(text, &end, 10);
  return end != text && *end == '\0' && v > 0 ? static_cast<int>(v) : 0;
}

// One entry "KIND[@NAME]:WHICH:RESULT": false when it is not one of ours.
bool ParseEntry(char* text, Entry* e) {
  char* first = strchr(text, ':');
  if (first == nullptr) return false;
  *first = '\0';
  char* second = strchr(first + 1, ':');
  if (second == nullptr) return false;
  *second = '\0';
  char* at = strchr(text, '@');
  if (at != nullptr) *at = '\0';
  int kind = -1;
  for (int k = 0; k < kKinds; ++k)
    if (strcmp(text, kKindNames[k]) == 0) kind = k;
  if (kind < 0) return false;
  e->kind = static_cast<Kind>(kind);
  Copy(e->name, sizeof e->name, at != nullptr ? at + 1 : "");
  const char* which = first + 1;
  e->n = 0;
  if (strcmp(which, "all") == 0) e->which = kAll;
  else if (strcmp(which, "end") == 0) e->which = kEnd;
  else if (strcmp(which, "last") == 0) e->which = kLast;
  else {
    e->which = kNth;
    e->n = strtol(which, nullptr, 10);
    if (e->n < 1) return false;
  }
  const char* result = second + 1;
  e->err = EIO;
  if (strcmp(result, "short") == 0) e->result = kShort;
  else if (strcmp(result, "cut") == 0) e->result = kCut;
  else {
    e->result = kErrno;
    e->err = ParseErrno(result);
    if (e->err == 0) return false;
  }
  e->seen = 0;
  return true;
}

__attribute__((constructor)) void Start() {
  real_open = Real<decltype(real_open)>("open");
  real_open64 = Real<decltype(real_open64)>("open64");
  real_openat = Real<decltype(real_openat)>("openat");
  real_openat64 = Real<decltype(real_openat64)>("openat64");
  real_read = Real<decltype(real_read)>("read");
  real_pread = Real<decltype(real_pread)>("pread");
  real_pread64 = Real<decltype(real_pread64)>("pread64");
  real_write = Real<decltype(real_write)>("write");
  real_pwrite = Real<decltype(real_pwrite)>("pwrite");
  real_pwrite64 = Real<decltype(real_pwrite64)>("pwrite64");
  real_close = Real<decltype(real_close)>("close");
  real_fstat = Real<decltype(real_fstat)>("fstat");
  real_fstat64 = Real<decltype(real_fstat64)>("fstat64");
  real_stat = Real<decltype(real_stat)>("stat");
  real_stat64 = Real<decltype(real_stat64)>("stat64");
  real_lstat = Real<decltype(real_lstat)>("lstat");
  real_lstat64 = Real<decltype(real_lstat64)>("lstat64");
  real_fstatat = Real<decltype(real_fstatat)>("fstatat");
  real_fstatat64 = Real<decltype(real_fstatat64)>("fstatat64");
  real_statx = Real<decltype(real_statx)>("statx");
  real_opendir = Real<decltype(real_opendir)>("opendir");
  real_fdopendir = Real<decltype(real_fdopendir)>("fdopendir");
  real_readdir = Real<decltype(real_readdir)>("readdir");
  real_readdir64 = Real<decltype(real_readdir64)>("readdir64");
  real_getdents64 = Real<decltype(real_getdents64)>("getdents64");
  real_rename = Real<decltype(real_rename)>("rename");
  real_renameat = Real<decltype(real_renameat)>("renameat");
  real_renameat2 = Real<decltype(real_renameat2)>("renameat2");
  real_unlink = Real<decltype(real_unlink)>("unlink");
  real_unlinkat = Real<decltype(real_unlinkat)>("unlinkat");
  real_rmdir = Real<decltype(real_rmdir)>("rmdir");
  real_mkdir = Real<decltype(real_mkdir)>("mkdir");
  real_mkdirat = Real<decltype(real_mkdirat)>("mkdirat");
  real_flock = Real<decltype(real_flock)>("flock");
  real_fcntl = Real<decltype(real_fcntl)>("fcntl");
  real_lseek = Real<decltype(real_lseek)>("lseek");
  real_lseek64 = Real<decltype(real_lseek64)>("lseek64");
  real_fchmod = Real<decltype(real_fchmod)>("fchmod");
  real_fchmodat = Real<decltype(real_fchmodat)>("fchmodat");
  real_fsync = Real<decltype(real_fsync)>("fsync");
  real_fdatasync = Real<decltype(real_fdatasync)>("fdatasync");
  real_symlink = Real<decltype(real_symlink)>("symlink");
  real_symlinkat = Real<decltype(real_symlinkat)>("symlinkat");
  real_link = Real<decltype(real_link)>("link");
  real_linkat = Real<decltype(real_linkat)>("linkat");
  real_ftruncate = Real<decltype(real_ftruncate)>("ftruncate");
  real_ftruncate64 = Real<decltype(real_ftruncate64)>("ftruncate64");
  real_fopen = Real<decltype(real_fopen)>("fopen");
  real_fopen64 = Real<decltype(real_fopen64)>("fopen64");
  real_fread = Real<decltype(real_fread)>("fread");
  real_fwrite = Real<decltype(real_fwrite)>("fwrite");
  real_fflush = Real<decltype(real_fflush)>("fflush");
  real_fclose = Real<decltype(real_fclose)>("fclose");
  g_main = getpid();
  // Nothing the tool starts is preloaded with this.
  unsetenv("LD_PRELOAD");
  if (const char* log = getenv("ZV_TOOLS_CALLS_LOG")) {
    g_log = static_cast<int>(syscall(SYS_open, log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    if (g_log >= 0 && g_log < 3) {  // (never one of the standard streams)
      const int moved = real_fcntl(g_log, F_DUPFD_CLOEXEC, 10);
      syscall(SYS_close, g_log);
      g_log = moved;
    }
  }
  if (const char* faults = getenv("ZV_TOOLS_FAIL_CALLS")) {
    char text[4096];
    Copy(text, sizeof text, faults);
    for (char* item = text; item != nullptr && g_count < kMostEntries;) {
      char* comma = strchr(item, ',');
      if (comma != nullptr) *comma = '\0';
      if (ParseEntry(item, &g_entries[g_count])) ++g_count;
      item = comma != nullptr ? comma + 1 : nullptr;
    }
  }
  g_ready = true;
}

bool MainThread() { return g_ready && syscall(SYS_gettid) == g_main; }

bool Matches(const Entry& e, Kind kind, const char* name) {
  if (e.kind != kAny && e.kind != kind) return false;
  if (e.name[0] == '=') return strcmp(name, e.name + 1) == 0;
  return e.name[0] == '\0' || strstr(name, e.name) != nullptr;
}

// The call `kind` on `name` is made: the entry that fails it, or null. For
// reads whose entry waits for the end or the last byte, `*pending` gets the
// entry instead, to judge once the read is made.
const Entry* Count(Kind kind, const char* name, const Entry** pending = nullptr) {
  if (!MainThread()) return nullptr;
  const long n = ++g_calls;
  Log(n, kind, name);
  const Entry* failing = nullptr;
  for (int k = 0; k < g_count; ++k) {
    Entry& e = g_entries[k];
    if (!Matches(e, kind, name)) continue;
    if (e.which == kEnd || e.which == kLast) {
      if (pending != nullptr && kind == kRead && *pending == nullptr) *pending = &e;
      continue;
    }
    ++e.seen;
    if (failing == nullptr && (e.which == kAll || e.seen == e.n)) failing = &e;
  }
  return failing;
}

bool Standard(int fd) { return fd >= 0 && fd <= 2; }

int Fail(const Entry* e) {
  errno = e->result == kErrno ? e->err : EIO;
  return -1;
}

void Named(int fd, const char* path) {
  if (fd >= 0 && fd < kMostFds) Copy(g_fd_names[fd], sizeof g_fd_names[fd], LastPart(path));
}

// A descriptor opened at `path` in the folder `dir`: "." (the folder itself,
// opened to be listed or locked) takes the folder's name.
void NamedAt(int fd, int dir, const char* path) {
  if (strcmp(path, ".") == 0 && dir >= 0 && dir < kMostFds && fd >= 0 && fd < kMostFds && fd != dir) {
    char name[128];
    Copy(name, sizeof name, g_fd_names[dir]);
    Copy(g_fd_names[fd], sizeof g_fd_names[fd], name);
    return;
  }
  Named(fd, path);
}

// An open of `path` in the folder `dir` (-1: as a path): fails as its entry
// says, or is made, and the descriptor takes the file's name.
template <typename Call>
int OpenLike(int dir, const char* path, Call call) {
  const bool itself = dir >= 0 && strcmp(path, ".") == 0;
  const Entry* e = Count(kOpen, itself ? FdName(dir) : LastPart(path));
  if (e != nullptr) return Fail(e);
  const int fd = call();
  NamedAt(fd, dir, path);
  return fd;
}

template <typename Call>
ssize_t ReadLike(int fd, size_t count, Call call) {
  if (Standard(fd)) return call(count);
  const Entry* pending = nullptr;
  const Entry* e = Count(kRead, FdName(fd), &pending);
  if (e != nullptr) {
    if (e->result == kCut) return 0;
    if (e->result == kShort) return call(count > 1 ? count / 2 : count);
    return Fail(e);
  }
  const ssize_t n = call(count);
  if (pending != nullptr && n >= 0) {
    struct stat st;
    bool hit = false;
    if (pending->which == kEnd) {
      hit = n == 0 && count > 0;
    } else if (n > 0 && real_fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
      const off_t at = real_lseek(fd, 0, SEEK_CUR);
      hit = at == st.st_size;
    }
    if (hit) {
      if (pending->result == kCut) return 0;
      if (pending->result == kShort) return n;
      return Fail(pending);
    }
  }
  return n;
}

template <typename Call>
ssize_t WriteLike(int fd, size_t count, Call call) {
  if (Standard(fd) || fd == g_log) return call(count);
  const Entry* e = Count(kWrite, FdName(fd));
  if (e == nullptr) return call(count);
  if (e->result == kShort) return call(count > 1 ? count / 2 : count);
  return Fail(e);
}

// A call on a path: fails as its entry says, or is made.
#define ON_PATH(kind, path, call)                   \
  do {                                              \
    const Entry* e = Count(kind, LastPart(path));   \
    if (e != nullptr) return Fail(e);               \
    return call;                                    \
  } while (0)

}  // namespace

extern "C" {

// The mode argument of an open that creates.
#define MODE_OF(flags)                                                      \
  mode_t mode = 0;                                                          \
  if (((flags) & O_CREAT) != 0 || ((flags) & O_TMPFILE) == O_TMPFILE) {     \
    va_list ap;                                                             \
    va_start(ap, flags);                                                    \
    mode = va_arg(ap, mode_t);                                              \
    va_end(ap);                                                             \
  }

int open(const char* path, int flags, ...) {
  MODE_OF(flags);
  return OpenLike(-1, path, [&] { return real_open(path, flags, mode); });
}
int open64(const char* path, int flags, ...) {
  MODE_OF(flags);
  return OpenLike(-1, path, [&] { return real_open64(path, flags, mode); });
}
int openat(int dir, const char* path, int flags, ...) {
  MODE_OF(flags);
  return OpenLike(dir, path, [&] { return real_openat(dir, path, flags, mode); });
}
int openat64(int dir, const char* path, int flags, ...) {
  MODE_OF(flags);
  return OpenLike(dir, path, [&] { return real_openat64(dir, path, flags, mode); });
}

ssize_t read(int fd, void* buf, size_t count) {
  return ReadLike(fd, count, [&](size_t n) { return real_read(fd, buf, n); });
}
ssize_t pread(int fd, void* buf, size_t count, off_t offset) {
  return ReadLike(fd, count, [&](size_t n) { return real_pread(fd, buf, n, offset); });
}
ssize_t pread64(int fd, void* buf, size_t count, off64_t offset) {
  return ReadLike(fd, count, [&](size_t n) { return real_pread64(fd, buf, n, offset); });
}
ssize_t write(int fd, const void* buf, size_t count) {
  return WriteLike(fd, count, [&](size_t n) { return real_write(fd, buf, n); });
}
ssize_t pwrite(int fd, const void* buf, size_t count, off_t offset) {
  return WriteLike(fd, count, [&](size_t n) { return real_pwrite(fd, buf, n, offset); });
}
ssize_t pwrite64(int fd, const void* buf, size_t count, off64_t offset) {
  return WriteLike(fd, count, [&](size_t n) { return real_pwrite64(fd, buf, n, offset); });
}

int close(int fd) {
  if (Standard(fd) || fd == g_log) return real_close(fd);
  const Entry* e = Count(kClose, FdName(fd));
  Named(fd, "");
  const int r = real_close(fd);
  return e != nullptr ? Fail(e) : r;
}

int fstat(int fd, struct stat* st) {
  const Entry* e = Standard(fd) ? nullptr : Count(kStat, FdName(fd));
  return e != nullptr ? Fail(e) : real_fstat(fd, st);
}
int fstat64(int fd, struct stat64* st) {
  const Entry* e = Standard(fd) ? nullptr : Count(kStat, FdName(fd));
  return e != nullptr ? Fail(e) : real_fstat64(fd, st);
}
int stat(const char* path, struct stat* st) { ON_PATH(kStat, path, real_stat(path, st)); }
int stat64(const char* path, struct stat64* st) { ON_PATH(kStat, path, real_stat64(path, st)); }
int lstat(const char* path, struct stat* st) { ON_PATH(kStat, path, real_lstat(path, st)); }
int lstat64(const char* path, struct stat64* st) { ON_PATH(kStat, path, real_lstat64(path, st)); }
int fstatat(int dir, const char* path, struct stat* st, int flags) {
  ON_PATH(kStat, path[0] != '\0' ? path : FdName(dir), real_fstatat(dir, path, st, flags));
}
int fstatat64(int dir, const char* path, struct stat64* st, int flags) {
  ON_PATH(kStat, path[0] != '\0' ? path : FdName(dir), real_fstatat64(dir, path, st, flags));
}
int statx(int dir, const char* path, int flags, unsigned mask, struct statx* st) {
  ON_PATH(kStat, path[0] != '\0' ? path : FdName(dir), real_statx(dir, path, flags, mask, st));
}

DIR* opendir(const char* path) {
  const Entry* e = Count(kList, LastPart(path));
  if (e != nullptr) {
    Fail(e);
    return nullptr;
  }
  DIR* dir = real_opendir(path);
  if (dir != nullptr) Named(dirfd(dir), path);
  return dir;
}
DIR* fdopendir(int fd) {
  const Entry* e = Count(kList, FdName(fd));
  if (e != nullptr) {
    Fail(e);
    return nullptr;
  }
  return real_fdopendir(fd);
}
struct dirent* readdir(DIR* dir) {
  const Entry* e = Count(kList, FdName(dirfd(dir)));
  if (e != nullptr) {
    Fail(e);
    return nullptr;
  }
  return real_readdir(dir);
}
struct dirent64* readdir64(DIR* dir) {
  const Entry* e = Count(kList, FdName(dirfd(dir)));
  if (e != nullptr) {
    Fail(e);
    return nullptr;
  }
  return real_readdir64(dir);
}
ssize_t getdents64(int fd, void* buf, size_t count) {
  const Entry* e = Count(kList, FdName(fd));
  return e != nullptr ? Fail(e) : real_getdents64(fd, buf, count);
}

int rename(const char* a, const char* b) { ON_PATH(kRename, a, real_rename(a, b)); }
int renameat(int da, const char* a, int db, const char* b) { ON_PATH(kRename, a, real_renameat(da, a, db, b)); }
int renameat2(int da, const char* a, int db, const char* b, unsigned flags) {
  ON_PATH(kRename, a, real_renameat2(da, a, db, b, flags));
}
int unlink(const char* path) { ON_PATH(kRemove, path, real_unlink(path)); }
int unlinkat(int dir, const char* path, int flags) { ON_PATH(kRemove, path, real_unlinkat(dir, path, flags)); }
int rmdir(const char* path) { ON_PATH(kRemove, path, real_rmdir(path)); }
int mkdir(const char* path, mode_t mode) { ON_PATH(kMkdir, path, real_mkdir(path, mode)); }
int mkdirat(int dir, const char* path, mode_t mode) { ON_PATH(kMkdir, path, real_mkdirat(dir, path, mode)); }

int flock(int fd, int op) {
  const Entry* e = Count(kLock, FdName(fd));
  return e != nullptr ? Fail(e) : real_flock(fd, op);
}

int fcntl(int fd, int cmd, ...) {
  va_list ap;
  va_start(ap, cmd);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  if (cmd == F_SETLK || cmd == F_SETLKW || cmd == F_OFD_SETLK || cmd == F_OFD_SETLKW) {
    const Entry* e = Count(kLock, FdName(fd));
    if (e != nullptr) return Fail(e);
  }
  const bool dup = cmd == F_DUPFD || cmd == F_DUPFD_CLOEXEC;
  if (dup && !Standard(fd)) {
    // (A descriptor made: it fails as an open does, EMFILE above all.)
    const Entry* e = Count(kOpen, FdName(fd));
    if (e != nullptr) return Fail(e);
  }
  const int r = real_fcntl(fd, cmd, arg);
  if (dup && r >= 0 && fd >= 0 && fd < kMostFds) {
    char name[128];
    Copy(name, sizeof name, g_fd_names[fd]);
    Named(r, name);
  }
  return r;
}

off_t lseek(int fd, off_t offset, int whence) {
  const Entry* e = Standard(fd) ? nullptr : Count(kSeek, FdName(fd));
  return e != nullptr ? Fail(e) : real_lseek(fd, offset, whence);
}
off64_t lseek64(int fd, off64_t offset, int whence) {
  const Entry* e = Standard(fd) ? nullptr : Count(kSeek, FdName(fd));
  return e != nullptr ? Fail(e) : real_lseek64(fd, offset, whence);
}
int fchmod(int fd, mode_t mode) {
  const Entry* e = Count(kChmod, FdName(fd));
  return e != nullptr ? Fail(e) : real_fchmod(fd, mode);
}
int fchmodat(int dir, const char* path, mode_t mode, int flags) {
  ON_PATH(kChmod, path, real_fchmodat(dir, path, mode, flags));
}
int fsync(int fd) {
  const Entry* e = Count(kSync, FdName(fd));
  return e != nullptr ? Fail(e) : real_fsync(fd);
}
int fdatasync(int fd) {
  const Entry* e = Count(kSync, FdName(fd));
  return e != nullptr ? Fail(e) : real_fdatasync(fd);
}
int symlink(const char* target, const char* path) { ON_PATH(kLink, path, real_symlink(target, path)); }
int symlinkat(const char* target, int dir, const char* path) {
  ON_PATH(kLink, path, real_symlinkat(target, dir, path));
}
int link(const char* a, const char* b) { ON_PATH(kLink, b, real_link(a, b)); }
int linkat(int da, const char* a, int db, const char* b, int flags) {
  ON_PATH(kLink, b, real_linkat(da, a, db, b, flags));
}
int ftruncate(int fd, off_t length) {
  const Entry* e = Count(kTruncate, FdName(fd));
  return e != nullptr ? Fail(e) : real_ftruncate(fd, length);
}
int ftruncate64(int fd, off64_t length) {
  const Entry* e = Count(kTruncate, FdName(fd));
  return e != nullptr ? Fail(e) : real_ftruncate64(fd, length);
}

// A stream opened by name (as a C++ file stream opens its file): an open,
// and its descriptor takes the file's name, so that its reads are named.
FILE* fopen(const char* path, const char* mode) {
  const Entry* e = Count(kOpen, LastPart(path));
  if (e != nullptr) {
    Fail(e);
    return nullptr;
  }
  FILE* f = real_fopen(path, mode);
  if (f != nullptr) Named(fileno(f), path);
  return f;
}
FILE* fopen64(const char* path, const char* mode) {
  const Entry* e = Count(kOpen, LastPart(path));
  if (e != nullptr) {
    Fail(e);
    return nullptr;
  }
  FILE* f = real_fopen64(path, mode);
  if (f != nullptr) Named(fileno(f), path);
  return f;
}

// A stream's read (the C library reads its file by calls of its own, which
// no preloaded library sees): fails as a read of its descriptor would, the
// stream's error marked as the library marks it.
size_t fread(void* buf, size_t size, size_t count, FILE* f) {
  const int fd = fileno(f);
  if (fd < 0 || Standard(fd) || size == 0) return real_fread(buf, size, count, f);
  const Entry* e = Count(kRead, FdName(fd));
  if (e == nullptr) return real_fread(buf, size, count, f);
  if (e->result == kShort && count > 1) return real_fread(buf, size, count / 2, f);
  if (e->result == kCut) {
    f->_flags |= _IO_EOF_SEEN;
    return 0;
  }
  Fail(e);
  f->_flags |= _IO_ERR_SEEN;
  return 0;
}

// A stream of the run's own (zvcard's trace): its writes, flushes and
// closing fail as a descriptor's would.
size_t fwrite(const void* buf, size_t size, size_t count, FILE* f) {
  const int fd = fileno(f);
  if (fd < 0 || Standard(fd)) return real_fwrite(buf, size, count, f);
  const Entry* e = Count(kWrite, FdName(fd));
  if (e == nullptr) return real_fwrite(buf, size, count, f);
  if (e->result == kShort && count > 1) return real_fwrite(buf, size, count / 2, f);
  Fail(e);
  return 0;
}
int fflush(FILE* f) {
  const int fd = fileno(f);
  if (fd < 0 || Standard(fd)) return real_fflush(f);
  const Entry* e = Count(kWrite, FdName(fd));
  if (e == nullptr) return real_fflush(f);
  Fail(e);
  return EOF;
}
int fclose(FILE* f) {
  const int fd = fileno(f);
  if (fd < 0 || Standard(fd)) return real_fclose(f);
  const Entry* e = Count(kClose, FdName(fd));
  Named(fd, "");
  const int r = real_fclose(f);
  if (e == nullptr) return r;
  Fail(e);
  return EOF;
}

}  // extern "C"
