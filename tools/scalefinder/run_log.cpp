#include "run_log.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include <gflags/gflags.h>
#include <glog/logging.h>

#include "commands.hpp"
#include "qrn/files.hpp"

namespace {

bool EndsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

std::string HostName() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "(unknown)";
  return name;
}

std::string UserName() {
  if (const char* user = std::getenv("USER")) {
    if (user[0] != '\0') return user;
  }
  if (const passwd* pw = ::getpwuid(::geteuid())) return pw->pw_name;
  return "invalid-user";
}

// The folder as the user gave it, for messages: "--log_dir=L/".
std::string Given() { return "--log_dir=" + FLAGS_log_dir + (EndsWith(FLAGS_log_dir, "/") ? "" : "/"); }

// One level's log file: made at its first line (as glog makes it), written
// through its descriptor, every write checked. What could not be written
// is counted, never silently dropped.
class RunLogFile : public google::base::Logger {
 public:
  explicit RunLogFile(const char* level) : level_(level) {}

  void Write(bool, time_t timestamp, const char* message, size_t message_len) override {
    const std::lock_guard<std::mutex> hold(mutex_);
    handed_ += message_len;
    if (fd_ < 0 && !tried_) Make(timestamp);
    lost_ += fd_ < 0 ? message_len : Put(message, message_len);
  }
  void Flush() override {}
  google::uint32 LogSize() override {
    const std::lock_guard<std::mutex> hold(mutex_);
    return static_cast<google::uint32>(written_);
  }

  // "" or the one line that says what is lost.
  std::string Problem() {
    const std::lock_guard<std::mutex> hold(mutex_);
    if (!make_error_.empty())
      return "cannot write the log into " + Given() + ": its file (" + g_program_short_name + "." + level_ +
             ") could not be made (" + make_error_ + "), and the run's log is lost";
    if (lost_ != 0)
      return "cannot write the log " + Given() + name_ + ": " + std::strerror(write_error_) + ": " +
             std::to_string(lost_) + " of its " + std::to_string(handed_ + header_) + " bytes are lost";
    if (!link_error_.empty())
      return "cannot make the link " + Given() + g_program_short_name + "." + level_ + " to the run's log " + name_ +
             ": " + link_error_;
    return "";
  }

 private:
  void Make(time_t timestamp) {
    tried_ = true;
    // The folder as it is now (another run may have put a new one in place
    // at the name since this run began, as with --log_dir on log/).
    std::string unreached;
    if (qrn::OpenFolder(FLAGS_log_dir, &folder_, &unreached) != 0) {
      make_error_ = unreached;
      return;
    }
    struct tm when;
    localtime_r(&timestamp, &when);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &when);
    name_ = g_program_short_name + "." + HostName() + "." + UserName() + ".log." + level_ + "." + stamp + "." +
            std::to_string(::getpid());
    const int fd = ::openat(folder_.fd(), name_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                            static_cast<mode_t>(FLAGS_logfile_mode));
    if (fd < 0) {
      make_error_ = std::strerror(errno);
      return;
    }
    fd_ = fd;
    char created[64];
    std::strftime(created, sizeof created, "%Y/%m/%d %H:%M:%S", &when);
    const std::string header = std::string("Log file created at: ") + created + "\nRunning on machine: " + HostName() +
                               "\nRunning duration (h:mm:ss): 0:00:00\nLog line format: [IWEF]" +
                               (FLAGS_log_year_in_prefix ? "yyyymmdd" : "mmdd") +
                               " hh:mm:ss.uuuuuu threadid file:line] msg\n";
    header_ = header.size();
    lost_ += Put(header.data(), header.size());
    // The link to the latest log of the level, as glog keeps it: whatever
    // file holds its name (another run's link, or a copy of one that a copy
    // of the folder made a plain file) is replaced; a folder there stays.
    const std::string link = g_program_short_name + "." + level_;
    if (::unlinkat(folder_.fd(), link.c_str(), 0) != 0 && errno != ENOENT) {
      link_error_ = std::strerror(errno);
      return;
    }
    if (::symlinkat(name_.c_str(), folder_.fd(), link.c_str()) != 0) link_error_ = std::strerror(errno);
  }

  // Writes `bytes` whole if it can: the count it could not write (0: none).
  size_t Put(const char* bytes, size_t size) {
    size_t done = 0;
    while (done < size) {
      const ssize_t n = ::write(fd_, bytes + done, size - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        if (write_error_ == 0) write_error_ = n < 0 ? errno : EIO;
        break;
      }
      done += static_cast<size_t>(n);
    }
    written_ += done;
    return size - done;
  }

  std::mutex mutex_;
  qrn::Folder folder_;
  const char* level_;
  std::string name_, make_error_, link_error_;
  int fd_ = -1, write_error_ = 0;
  bool tried_ = false;
  unsigned long long handed_ = 0, written_ = 0, lost_ = 0, header_ = 0;
};

RunLogFile* g_files[4] = {};

}  // namespace

void StartRunLog() {
  if (FLAGS_log_dir.empty() || FLAGS_logtostderr) return;
  const google::LogSeverity levels[] = {google::GLOG_INFO, google::GLOG_WARNING, google::GLOG_ERROR, google::GLOG_FATAL};
  const char* names[] = {"INFO", "WARNING", "ERROR", "FATAL"};
  for (int k = 0; k < 4; ++k) {
    g_files[k] = new RunLogFile(names[k]);  // (glog owns it)
    google::base::SetLogger(levels[k], g_files[k]);
  }
}

std::string LostLogLine() {
  for (RunLogFile* file : g_files) {
    if (file == nullptr) continue;
    const std::string problem = file->Problem();
    if (!problem.empty()) return problem;
  }
  return "";
}
