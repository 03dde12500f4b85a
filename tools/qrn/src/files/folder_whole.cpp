// Folders of results written whole, and what an earlier one holds.
#include "qrn/files/folder_whole.hpp"
#include "qrn/files/commit.hpp"
#include "internal.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

namespace qrn {

using namespace files_internal;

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
