#include "run_log.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <gflags/gflags.h>
#include <glog/logging.h>

#include "commands.hpp"
#include "qrn/files.hpp"

namespace {

bool EndsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// This process's log file of `severity` in the folder open at `folder`
// (glog names it "<program>.<host>.<user>.log.<SEVERITY>.<time>.<pid>"):
// its name, or "".
std::string LogFileName(int folder, const char* severity) {
  const std::string pid = "." + std::to_string(::getpid());
  const std::string level = std::string(".log.") + severity + ".";
  std::string found;
  const int listing = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* dir = listing >= 0 ? ::fdopendir(listing) : nullptr;
  if (dir == nullptr) {
    if (listing >= 0) ::close(listing);
    return "";
  }
  while (const dirent* d = ::readdir(dir)) {
    const std::string name = d->d_name;
    if (name.rfind(g_program_short_name + ".", 0) == 0 && name.find(level) != std::string::npos &&
        EndsWith(name, pid) && name > found)
      found = name;  // (the latest, should glog have begun another)
  }
  ::closedir(dir);
  return found;
}

}  // namespace

std::string LostLogLine() {
  if (FLAGS_log_dir.empty() || FLAGS_logtostderr) return "";
  google::FlushLogFiles(google::GLOG_INFO);
  const std::string folder = "--log_dir=" + FLAGS_log_dir + (EndsWith(FLAGS_log_dir, "/") ? "" : "/");
  qrn::Folder at;
  std::string why;
  if (qrn::OpenFolder(FLAGS_log_dir, &at, &why) != 0) return "cannot write the log into " + folder + ": " + why;
  const struct {
    google::LogSeverity severity;
    const char* name;
  } levels[] = {{google::GLOG_INFO, "INFO"}, {google::GLOG_WARNING, "WARNING"}, {google::GLOG_ERROR, "ERROR"}};
  for (const auto& level : levels) {
    // (glog counts every byte it wrote, whether or not the file took it.)
    const unsigned long long written = google::base::GetLogger(level.severity)->LogSize();
    const std::string name = LogFileName(at.fd(), level.name);
    struct stat st;
    if (name.empty() || ::fstatat(at.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // Every run logs lines of INFO: a file glog could not make holds none.
      if (level.severity == google::GLOG_INFO && FLAGS_minloglevel <= google::GLOG_INFO)
        return "cannot write the log into " + folder + ": its file (" + g_program_short_name +
               ".INFO) could not be made, and the run's log is lost";
      continue;
    }
    if (static_cast<unsigned long long>(st.st_size) >= written) continue;
    struct statvfs fs;
    const bool full = ::fstatvfs(at.fd(), &fs) == 0 && (::geteuid() == 0 ? fs.f_bfree : fs.f_bavail) == 0;
    return "cannot write the log " + folder + name + ": " + (full ? std::strerror(ENOSPC) : "its file system refused it") +
           ": " + std::to_string(written - static_cast<unsigned long long>(st.st_size)) + " of its " +
           std::to_string(written) + " bytes are lost";
  }
  return "";
}
