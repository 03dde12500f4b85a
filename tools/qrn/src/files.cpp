#include "qrn/files.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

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
// unmarked before it is changed, with the two signals blocked meanwhile.
constexpr int kSlots = 64;
constexpr size_t kPathBytes = 4096;
struct Slot {
  volatile sig_atomic_t used;
  char path[kPathBytes];
};
Slot g_slots[kSlots];
volatile sig_atomic_t g_child = 0;
char g_program[64] = "";

class SignalsHeld {
 public:
  SignalsHeld() {
    sigset_t both;
    sigemptyset(&both);
    sigaddset(&both, SIGINT);
    sigaddset(&both, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &both, &old_);
  }
  ~SignalsHeld() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }

 private:
  sigset_t old_;
};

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
  const int child = g_child;
  if (child > 0) {
    ::kill(child, SIGKILL);
    int status;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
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
  for (int signal_number : {SIGINT, SIGTERM}) {
    struct sigaction old;
    // A signal the caller ignores (a job started in the background) stays so.
    if (::sigaction(signal_number, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    struct sigaction on;
    std::memset(&on, 0, sizeof on);
    on.sa_handler = &OnInterrupt;
    sigemptyset(&on.sa_mask);
    sigaddset(&on.sa_mask, SIGINT);
    sigaddset(&on.sa_mask, SIGTERM);
    ::sigaction(signal_number, &on, nullptr);
  }
}

void RemoveOnInterrupt(const std::string& path) {
  if (path.empty() || path.size() >= kPathBytes) return;
  SignalsHeld held;
  for (Slot& slot : g_slots) {
    if (slot.used) continue;
    std::memcpy(slot.path, path.c_str(), path.size() + 1);
    std::atomic_thread_fence(std::memory_order_seq_cst);  // the path before the mark
    slot.used = 1;
    return;
  }
}

void KeepOnInterrupt(const std::string& path) {
  SignalsHeld held;
  for (Slot& slot : g_slots)
    if (slot.used && path == slot.path) {
      slot.used = 0;
      return;
    }
}

void StopOnInterrupt(int pid) {
  SignalsHeld held;
  g_child = pid;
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
  std::error_code ec;
  std::string path = given;
  if (fs::is_symlink(given, ec)) {
    const std::string target = fs::weakly_canonical(given, ec).string();
    if (!ec) path = target;
  }
  struct stat st;
  if (stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    // A device or a pipe is written as it is: renaming onto it would replace
    // it with a file.
    // A pipe without a reader is refused rather than waited for.
    const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0 && errno == ENXIO) return "cannot write " + given + ": no process reads the pipe";
    if (fd >= 0) ::close(fd);
    std::ofstream out(path, std::ios::binary);
    if (out) write(out);
    out.close();
    if (!out) return "cannot write " + given + ": " + Why(errno);
    return "";
  }
  std::string temp = path + ".partial-XXXXXX";
  const int fd = mkstemp(temp.data());
  if (fd < 0) return "cannot write " + given + ": " + std::strerror(errno);
  close(fd);
  RemoveOnInterrupt(temp);
  struct Unlisted {
    const std::string& temp;
    ~Unlisted() { KeepOnInterrupt(temp); }
  } unlisted{temp};
  // The permissions a plain new file would get (mkstemp's are 0600).
  const mode_t mask = umask(0);
  umask(mask);
  chmod(temp.c_str(), 0666 & ~mask);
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
  if (mkdtemp(temp.data()) == nullptr) return "cannot make the folder " + folder + "/: " + std::strerror(errno);
  RemoveOnInterrupt(temp);
  const mode_t mask = umask(0);
  umask(mask);
  chmod(temp.c_str(), 0777 & ~mask);
  temp_ = temp;
  return "";
}

std::string FolderWhole::commit(const std::function<bool(const std::string& path)>& carry) {
  if (temp_.empty()) return "";
  std::error_code ec;
  // What moved into the new folder goes back when it cannot take the place.
  std::vector<std::string> carried;
  auto put_back = [&] {
    for (const std::string& name : carried) ::rename((temp_ + "/" + name).c_str(), (target_ + "/" + name).c_str());
  };
  if (carry && fs::is_directory(target_, ec)) {
    std::vector<std::string> names;
    for (fs::directory_iterator it(target_, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (carry(target_ + "/" + name)) names.push_back(name);
    }
    for (const std::string& name : names) {
      const std::string from = target_ + "/" + name, to = temp_ + "/" + name;
      if (::rename(from.c_str(), to.c_str()) != 0) {
        const int err = errno;
        put_back();
        discard();
        return "cannot move " + from + " into the new folder " + folder_ + "/: " + std::strerror(err);
      }
      carried.push_back(name);
    }
  }
  struct stat st;
  int err = 0;
  std::string old;
  if (::lstat(target_.c_str(), &st) != 0) {
    if (::rename(temp_.c_str(), target_.c_str()) != 0) err = errno;
  } else if (::renameat2(AT_FDCWD, temp_.c_str(), AT_FDCWD, target_.c_str(), RENAME_EXCHANGE) == 0) {
    old = temp_;  // the exchange left the older folder under the temporary name
  } else {
    // A file system without the exchange: the older folder steps aside first,
    // and comes back when the new one cannot take its place.
    std::string aside = target_ + ".old-XXXXXX";
    if (mkdtemp(aside.data()) == nullptr || ::rename(target_.c_str(), aside.c_str()) != 0) {
      err = errno;
      ::rmdir(aside.c_str());
    } else if (::rename(temp_.c_str(), target_.c_str()) != 0) {
      err = errno;
      ::rename(aside.c_str(), target_.c_str());
    } else {
      old = aside;
    }
  }
  if (err != 0) {
    put_back();
    discard();
    return "cannot put the folder " + folder_ + "/ in place: " + std::strerror(err);
  }
  if (old != temp_) RemoveOnInterrupt(old);
  if (!old.empty()) fs::remove_all(old, ec);
  KeepOnInterrupt(old);
  KeepOnInterrupt(temp_);
  temp_.clear();
  return "";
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
