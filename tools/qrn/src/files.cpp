#include "qrn/files.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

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

std::string Why(int err) { return std::strerror(err != 0 ? err : EIO); }

// The paths a signal removes: fixed slots, so that the handler reads them
// without allocating. A slot's path is written before it is marked used and
// unmarked before it is changed, with the signals blocked meanwhile.
constexpr int kSlots = 64;
constexpr size_t kPathBytes = 4096;
struct Slot {
  volatile sig_atomic_t used;
  char path[kPathBytes];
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

// Removes a file, or a folder with what it holds (a few levels deep), with
// calls a signal handler may make.
void RemoveNow(const char* path, int depth) {
  if (::unlink(path) == 0 || errno == ENOENT) return;
  const int fd = ::open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  alignas(8) char buf[2048];
  // Entries removed while reading may hide others: read again until a pass
  // finds nothing left.
  for (int pass = 0; pass < 64; ++pass) {
    bool left = false;
    ::lseek(fd, 0, SEEK_SET);
    for (long n; (n = ::syscall(SYS_getdents64, fd, buf, sizeof buf)) > 0;) {
      for (long at = 0; at < n;) {
        const LinuxDirent64* d = reinterpret_cast<const LinuxDirent64*>(buf + at);
        at += d->d_reclen;
        const char* name = d->d_name;
        if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
        left = true;
        if (::unlinkat(fd, name, 0) == 0 || errno != EISDIR || depth >= 6) continue;
        char inner[kPathBytes];
        size_t k = 0;
        for (const char* p = path; *p != '\0' && k + 1 < sizeof inner; ++p) inner[k++] = *p;
        if (k + 1 < sizeof inner) inner[k++] = '/';
        for (const char* p = name; *p != '\0' && k + 1 < sizeof inner; ++p) inner[k++] = *p;
        inner[k] = '\0';
        RemoveNow(inner, depth + 1);
      }
    }
    if (!left) break;
  }
  ::close(fd);
  ::rmdir(path);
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
    if (slot.used) RemoveNow(slot.path, 0);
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

namespace {

// Temporary names made so far: the test hook "made-<n>" runs between the
// n-th one's creation and its registration, with the signals held.
std::atomic<int> g_made{0};

void MadeHook() { TestHook(("made-" + std::to_string(++g_made)).c_str()); }

// The mode a plain new file or folder gets (mkstemp's and mkdtemp's are 0600
// and 0700).
mode_t PlainMode(mode_t full) {
  const mode_t mask = umask(0);
  umask(mask);
  return full & ~mask;
}

}  // namespace

int MakeTemporaryFile(std::string* pattern, int suffix_length) {
  const InterruptsHeld held;
  const int fd = ::mkstemps(pattern->data(), suffix_length);
  if (fd < 0) return errno;
  MadeHook();
  RemoveOnInterrupt(*pattern);
  ::fchmod(fd, PlainMode(0666));
  ::close(fd);
  return 0;
}

int MakeFileExclusive(const std::string& path) {
  const InterruptsHeld held;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return errno;
  MadeHook();
  RemoveOnInterrupt(path);
  ::close(fd);
  return 0;
}

int MakeTemporaryFolder(std::string* pattern) {
  const InterruptsHeld held;
  if (::mkdtemp(pattern->data()) == nullptr) return errno;
  MadeHook();
  RemoveOnInterrupt(*pattern);
  ::chmod(pattern->c_str(), PlainMode(0777));
  return 0;
}

namespace {

// Writes bytes to fd and closes it: 0 or the errno.
int WriteAndClose(int fd, const std::string& bytes) {
  int err = 0;
  for (size_t done = 0; err == 0 && done < bytes.size();) {
    const ssize_t w = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) err = w < 0 ? errno : EIO;
    else done += static_cast<size_t>(w);
  }
  if (::close(fd) != 0 && err == 0 && errno != EINTR) err = errno;
  return err;
}

}  // namespace

std::string WriteBytesInto(const std::string& path, const std::string& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) return Why(errno);
  const int err = WriteAndClose(fd, bytes);
  return err != 0 ? Why(err) : "";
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

void RemoveOnInterrupt(const std::string& path) {
  if (path.empty() || path.size() >= kPathBytes) return;
  const InterruptsHeld held;
  for (Slot& slot : g_slots) {
    if (slot.used) continue;
    std::memcpy(slot.path, path.c_str(), path.size() + 1);
    std::atomic_thread_fence(std::memory_order_seq_cst);  // the path before the mark
    slot.used = 1;
    return;
  }
}

void KeepOnInterrupt(const std::string& path) {
  const InterruptsHeld held;
  for (Slot& slot : g_slots)
    if (slot.used && path == slot.path) {
      slot.used = 0;
      return;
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

int RunGuarded(const std::vector<std::string>& words, std::string* why, const char* moment) {
  int err = 0;
  const std::string file = FindProgram(words[0], &err);
  if (file.empty()) {
    *why = words[0] + ": " + std::strerror(err);
    return -1;
  }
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
      ::execve(file.c_str(), argv.data(), environ);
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
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) return -2;
  // A pipe is opened without waiting: one that no process reads is refused,
  // not waited on.
  const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    *why = errno == ENXIO ? "no process reads the pipe" : std::strerror(errno);
    return -1;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

std::string OutputPipeProblem(const std::string& path) {
  std::string why;
  const int fd = OpenOutputInPlace(path, &why);
  if (fd == -1) return why;
  // Held open (and so never closed) until the process ends.
  return "";
}

std::string ReplacedPath(const std::string& given) {
  std::error_code ec;
  if (!fs::is_symlink(given, ec)) return given;
  const std::string target = fs::weakly_canonical(given, ec).string();
  return ec ? given : target;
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

std::string WriteFileWhole(const std::string& given, const std::function<void(std::ostream&)>& write) {
  // A link is written through, as opening it would: the file it names is
  // replaced, not the link.
  const std::string path = ReplacedPath(given);
  std::string why;
  const int in_place = OpenOutputInPlace(path, &why);
  if (in_place == -1) return "cannot write " + given + ": " + why;
  if (in_place >= 0) {
    // A device or a pipe is written as it is: renaming onto it would replace
    // it with a file.
    std::ostringstream text;
    write(text);
    int err = WriteAndClose(in_place, text ? text.str() : std::string());
    if (!text) err = EIO;
    return err != 0 ? "cannot write " + given + ": " + Why(err) : "";
  }
  std::string temp = path + ".partial-XXXXXX";
  const int made = MakeTemporaryFile(&temp, 0);
  if (made != 0) return "cannot write " + given + ": " + std::strerror(made);
  struct Unlisted {
    const std::string& temp;
    ~Unlisted() { KeepOnInterrupt(temp); }
  } unlisted{temp};
  std::ofstream out(temp, std::ios::binary | std::ios::trunc);
  if (out) write(out);
  out.close();
  const int err = errno;
  if (!out) {
    std::remove(temp.c_str());
    return "cannot write " + given + ": " + Why(err);
  }
  if (std::rename(temp.c_str(), path.c_str()) != 0) {
    const int rename_err = errno;
    std::remove(temp.c_str());
    return "cannot write " + given + ": " + std::strerror(rename_err);
  }
  return "";
}

std::string CopyFileBytes(const std::string& from, const std::string& to) {
  const std::string what = "cannot copy " + from + " to " + to + ": ";
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return what + std::strerror(errno);
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (out < 0) {
    const int err = errno;
    ::close(in);
    return what + std::strerror(err);
  }
  int err = 0;
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) err = errno;
    if (n <= 0) break;
    for (ssize_t done = 0; done < n && err == 0;) {
      const ssize_t w = ::write(out, buf + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) err = w < 0 ? errno : EIO;
      else done += w;
    }
    if (err != 0) break;
  }
  ::close(in);
  if (::close(out) != 0 && err == 0) err = errno;
  return err != 0 ? what + Why(err) : "";
}

std::string FolderWhole::begin(const std::string& folder) {
  discard();
  folder_ = folder;
  target_ = folder;
  std::error_code ec;
  if (fs::is_symlink(folder, ec) && fs::is_directory(folder, ec)) target_ = fs::canonical(folder, ec).string();
  if (ec) target_ = folder;
  if (fs::exists(target_, ec) && !fs::is_directory(target_, ec)) return folder + " is not a folder";
  std::string temp = target_ + ".partial-XXXXXX";
  const int made = MakeTemporaryFolder(&temp);
  if (made != 0) return "cannot make the folder " + folder + "/: " + std::strerror(made);
  temp_ = temp;
  return "";
}

std::string FolderWhole::commit(const std::function<bool(const std::string& path)>& carry) {
  if (temp_.empty()) return "";
  CommitSet set;
  set.add(temp_, folder_, carry);
  const std::string problem = set.commit("", g_program);
  if (!problem.empty()) {
    discard();
    return problem;
  }
  committed();
  return "";
}

void FolderWhole::committed() {
  KeepOnInterrupt(temp_);
  temp_.clear();
}

namespace {

bool Present(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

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

int Rename(const std::string& from, const std::string& to, unsigned flags = 0) {
  return Call([&] { return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), flags); });
}

int RemoveTree(const std::string& path) {
  return Call([&] {
    std::error_code ec;
    fs::remove_all(path, ec);
    errno = ec.value();
    return ec ? -1 : 0;
  });
}

// Puts an entry's temporary in place of its target: an exchange where the
// file system has one (the earlier one then lies under the temporary name),
// else the earlier one steps aside first. 0 or the error; a failure leaves
// the entry as it was, unless putting the earlier one back failed too (done 4).
int Swap(CommitSet::Entry& e) {
  if (!Present(e.target)) {
    if (errno != ENOENT) return errno;
    const int err = Rename(e.temp, e.target);
    if (err == 0) e.done = 2;
    return err;
  }
  int err = Rename(e.temp, e.target, RENAME_EXCHANGE);
  if (err == 0) e.done = 1;
  if (err != EINVAL && err != ENOSYS && err != EOPNOTSUPP) return err;
  if ((err = Rename(e.target, e.aside)) != 0) return err;
  if ((err = Rename(e.temp, e.target)) != 0) {
    if (Rename(e.aside, e.target) != 0) e.done = 4;
    return err;
  }
  e.done = 3;
  return 0;
}

// Puts the earlier one back (the new one goes back under its temporary
// name): 0, or the error when it stays new (done kept).
int Unswap(CommitSet::Entry& e) {
  int err = 0;
  if (e.done == 1) err = Rename(e.temp, e.target, RENAME_EXCHANGE);
  if (e.done == 2 || e.done == 3) err = Rename(e.target, e.temp);
  if (err == 0 && e.done == 3 && (err = Rename(e.aside, e.target)) != 0) e.done = 4;
  if (err == 0) e.done = 0;
  return err;
}

// Where the earlier one an entry replaced lies once it is in place ("" when
// there was none).
std::string Earlier(const CommitSet::Entry& e) { return e.done == 1 ? e.temp : e.done >= 3 ? e.aside : ""; }

// Locks (flock) the folders that hold `paths`, in one order for every run, so
// that commits into one folder wait for each other; closing the descriptors
// unlocks them.
class FolderLocks {
 public:
  explicit FolderLocks(const std::vector<std::string>& paths) {
    std::vector<std::pair<std::pair<unsigned long long, unsigned long long>, int>> found;
    for (const std::string& path : paths) {
      const std::string folder = fs::path(path).parent_path().empty() ? "." : fs::path(path).parent_path().string();
      const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      struct stat st;
      if (fd < 0) continue;
      if (::fstat(fd, &st) != 0) {
        ::close(fd);
        continue;
      }
      const std::pair<unsigned long long, unsigned long long> id{st.st_dev, st.st_ino};
      bool seen = false;
      for (const auto& f : found) seen = seen || f.first == id;
      if (seen) {
        ::close(fd);
        continue;
      }
      found.push_back({id, fd});
    }
    std::sort(found.begin(), found.end());
    for (const auto& f : found) {
      while (::flock(f.second, LOCK_EX) != 0 && errno == EINTR) {
      }
      fds_.push_back(f.second);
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
  return ec ? path : p.lexically_normal().string();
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
// tells: one line per output with its state, a word of kStateBytes bytes
// rewritten in place as the commit goes. Nothing is ever done from a note:
// the next run only reports it.
const char kNoteHead[] = "commit note 1\n";
const char kNoteEnd[] = "end\n";
constexpr size_t kStateBytes = 8;
constexpr off_t kNoteLimit = 64 * 1024;
const char kEarlierState[] = "earlier ";  // the earlier one is in place (or there was none)
const char kMovingState[] = "moving  ";   // being put in place or back: either
const char kNewState[] = "new     ";      // this run's is in place

}  // namespace

void CommitSet::add(const std::string& temp, const std::string& path,
                    const std::function<bool(const std::string& path)>& carry) {
  Entry e;
  e.temp = temp;
  e.path = path;
  // A folder's temporary lies beside the folder a link names (FolderWhole).
  e.target = fs::path(temp).parent_path() == fs::path(ReplacedPath(path)).parent_path() ? ReplacedPath(path) : path;
  e.aside = temp + ".old";
  e.carry = carry;
  entries_.push_back(e);
}

std::string CommitSet::commit(const std::string& note_folder, const char* program, const char* moment) {
  HoldInterrupts();
  std::vector<std::string> targets;
  for (const Entry& e : entries_) targets.push_back(e.target);
  const FolderLocks locks(targets);
  std::vector<std::string> shown;  // each output as a message names it
  left_.clear();
  for (Entry& e : entries_) {
    e.given_temp = e.temp;
    struct stat st;
    std::error_code ec;
    shown.push_back(fs::is_directory(e.target, ec) || fs::is_directory(e.temp, ec) ? e.path + "/" : e.path);
    if (::lstat(e.temp.c_str(), &st) != 0) return "cannot put " + shown.back() + " in place: " + std::strerror(errno);
    e.done = 0;
    e.temp = Absolute(e.temp);
    e.target = Absolute(e.target);
    e.aside = Absolute(e.aside);
  }
  // The note, written whole under a name no run reads, then named; it stays
  // locked while this commit runs, so that another run's report passes it by.
  std::string note;
  int note_fd = -1;
  std::vector<off_t> state_at;
  auto state = [&](size_t k, const char* word) {
    if (note_fd < 0) return 0;
    return Call([&] { return ::pwrite(note_fd, word, kStateBytes, state_at[k]) == kStateBytes ? 0 : -1; });
  };
  if (!note_folder.empty() && entries_.size() > 1) {
    std::string text = std::string(program) + " " + kNoteHead +
                       "# A run was putting its results in place. Each line: the output's state (new: this run's,\n"
                       "# earlier: the run before's, moving: either), its name and the run's temporary name,\n"
                       "# relative to this folder. Where an output is new, its earlier one lies under the\n"
                       "# temporary name. Nothing is done from this note: remove it once you have read it.\n";
    for (const Entry& e : entries_) {
      state_at.push_back(static_cast<off_t>(text.size()));
      text += std::string(kEarlierState, kStateBytes);
      PutField(text, RelativeTo(e.target, note_folder) + (shown[&e - entries_.data()].back() == '/' ? "/" : ""));
      PutField(text, RelativeTo(e.temp, note_folder));
      text += "\n";
    }
    text += kNoteEnd;
    std::string made = note_folder + "/" + program + "-commit-XXXXXX.journal-new";
    int err = 0;
    {
      const InterruptsHeld held;
      note_fd = ::mkstemps(made.data(), 12);
      if (note_fd < 0) err = errno;
    }
    if (err == 0) {
      ::flock(note_fd, LOCK_EX);
      note = made.substr(0, made.size() - 4);
      err = Call([&] { return ::write(note_fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 0 : -1; });
      if (err == 0) err = Call([&] { return ::fsync(note_fd); });
      if (err == 0) err = Rename(made, note);
      if (err != 0) {
        ::unlink(made.c_str());
        ::close(note_fd);
      }
    }
    if (err != 0) return "cannot write the note of the commit in " + note_folder + "/: " + std::strerror(err);
  }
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
    auto aside = [&](size_t j) { return " (the earlier one lies at " + RelativeTo(entries_[j].aside, ".") + ")"; };
    if (entries_[k].done == 4) {
      stuck = shown[k] + aside(k);
      why = std::strerror(err);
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
      stuck += (stuck.empty() ? "" : ", ") + shown[j] + (entries_[j].done == 4 ? aside(j) : "");
      if (why.empty()) why = std::strerror(back);
    }
    std::string line = "cannot put " + shown[k] + " in place: " + std::strerror(err);
    if (stuck.empty()) {
      if (note_fd >= 0) {
        ::unlink(note.c_str());
        ::close(note_fd);
      }
      return line;
    }
    line += "; putting the earlier outputs back failed (" + why + "), so the set is mixed: these outputs are new: " +
            stuck;
    for (const Entry& e : entries_)
      if (e.done == 1) left_.push_back(e.given_temp);
    if (note_fd >= 0) line += " (the note " + note + " tells the next run)";
    return line;
  }
  // Files of the earlier folders that stay (a log a process still writes,
  // the user's own) move into the new ones; an earlier folder that keeps
  // any of them is left under its temporary name.
  std::vector<bool> keep(entries_.size(), false);
  for (size_t k = 0; k < entries_.size(); ++k) {
    const Entry& e = entries_[k];
    const std::string earlier = Earlier(e);
    std::error_code ec;
    if (!e.carry || earlier.empty() || !fs::is_directory(earlier, ec)) continue;
    std::vector<std::string> names;
    for (fs::directory_iterator it(earlier, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (e.carry(earlier + "/" + name)) names.push_back(name);
    }
    for (const std::string& name : names)
      if (Rename(earlier + "/" + name, e.target + "/" + name, RENAME_NOREPLACE) != 0) keep[k] = true;
  }
  if (note_fd >= 0) {
    Call([&] { return ::unlink(note.c_str()); });
    ::close(note_fd);
  }
  for (size_t k = 0; k < entries_.size(); ++k)
    if (!keep[k] && !Earlier(entries_[k]).empty()) RemoveTree(Earlier(entries_[k]));
  for (const std::string& path : drops_) RemoveTree(path);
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

// What a note holds, or why it is left alone ("" when it was read). A note
// of a commit still running (locked) reads as nothing at all.
struct Note {
  std::vector<std::pair<std::string, std::string>> outputs;  // state word, name
  bool running = false;
};

std::string ReadNote(const std::string& path, const char* program, Note* note) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return errno == ELOOP ? "it is a symbolic link" : std::string("cannot open it: ") + std::strerror(errno);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st;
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
  const size_t end = sizeof kNoteEnd - 1;
  const std::string damaged = "it is not a whole note of " + std::string(program) + " (cut short or damaged)";
  if (got > static_cast<size_t>(kNoteLimit)) return "it is larger than a note (" + std::to_string(kNoteLimit) + " bytes)";
  if (text.compare(0, head.size(), head) != 0 || text.size() < head.size() + end ||
      text.compare(text.size() - end, end, kNoteEnd) != 0)
    return damaged;
  std::istringstream in(text.substr(head.size(), text.size() - head.size() - end));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("#", 0) == 0) continue;
    std::istringstream fields(line);
    std::string word = line.substr(0, std::min(line.size(), kStateBytes)), name, temp;
    fields.ignore(static_cast<std::streamsize>(kStateBytes));
    char rest = 0;
    if ((word != kEarlierState && word != kMovingState && word != kNewState) || !GetField(fields, name) ||
        !GetField(fields, temp) || name.empty() || name[0] == '/' || temp[0] == '/' ||
        temp.find(".partial-") == std::string::npos || (fields >> rest))
      return damaged;
    note->outputs.push_back({word, name});
  }
  if (note->outputs.empty()) return damaged;
  return "";
}

}  // namespace

std::vector<std::string> ReportCutCommits(const std::string& folder, const char* program) {
  std::vector<std::string> lines;
  const std::string prefix = std::string(program) + "-commit-", suffix = ".journal";
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() == prefix.size() + 6 + suffix.size() && name.rfind(prefix, 0) == 0 &&
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
      names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    const std::string path = (fs::path(folder) / name).lexically_normal().string();
    Note note;
    const std::string odd = ReadNote(path, program, &note);
    if (!odd.empty()) {
      lines.push_back("left " + Printable(path) + " alone, not taken for a note of a cut commit: " + odd);
      continue;
    }
    if (note.running) continue;
    std::string fresh, maybe, earlier;
    for (const auto& [state, name_in_note] : note.outputs) {
      std::string& list = state == kNewState ? fresh : state == kMovingState ? maybe : earlier;
      list += (list.empty() ? "" : ", ") + Printable((fs::path(folder) / name_in_note).lexically_normal().string());
    }
    const std::string tail = " (note " + Printable(path) + ", which stays until you remove it)";
    if (fresh.empty() && maybe.empty()) {
      lines.push_back("a run killed as it began to put its results in place left the earlier outputs whole: " +
                      earlier + tail);
    } else if (maybe.empty() && earlier.empty()) {
      lines.push_back("a run killed while it put its results in place had put all of them in place: " + fresh +
                      tail);
    } else {
      lines.push_back("a run killed while it put its results in place left these outputs new: " +
                      (fresh.empty() ? "none" : fresh) + (maybe.empty() ? "" : ", and maybe " + maybe) +
                      "; the set is mixed: " + (earlier.empty() ? "" : "the others (" + earlier + ") are earlier ones, ") +
                      "the earlier ones of the new outputs lie under their .partial- names" + tail);
    }
  }
  return lines;
}

void FolderWhole::discard() {
  if (temp_.empty()) return;
  std::error_code ec;
  fs::remove_all(temp_, ec);
  KeepOnInterrupt(temp_);
  temp_.clear();
}

std::string ForeignEntry(const std::string& folder,
                         const std::function<bool(const std::string& relative, bool is_folder)>& ours) {
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return "";
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const bool is_folder = it->symlink_status(ec).type() == fs::file_type::directory;
    const std::string relative = it->path().lexically_relative(folder).string();
    if (!ours(relative, is_folder)) return relative;
  }
  return ec ? std::string(".") : std::string();
}

}  // namespace qrn
