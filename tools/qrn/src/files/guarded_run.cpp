// Running another program so that nothing it starts outlives the run.
#include "qrn/files/guarded_run.hpp"
#include "qrn/files/interrupts.hpp"
#include "qrn/files/test_hook.hpp"
#include "internal.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

extern char** environ;

namespace qrn {

namespace fs = std::filesystem;

using namespace files_internal;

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

}  // namespace qrn
