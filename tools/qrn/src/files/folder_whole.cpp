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

// Drops any folder an earlier begin left uncommitted and clears what the last commit said, so each
// call starts from nothing; returns "" or a message to show.
std::string FolderWhole::begin(const std::string& folder) {
  discard();
  said_.clear();
  std::string why;
  Place place;
  const int err = Locate(folder, &place, &why);
  // This error's text is already a whole message, so it goes out unchanged.
  if (err == kForeignLink) return why;
  if (err != 0) return "cannot make the folder " + folder + "/: " + why;
  struct stat st;
  // A missing target is fine; only something at the name that is not a folder stops here. Without
  // place.magic a link at the name is looked at itself, so it is not a folder.
  if (::fstatat(place.folder.fd(), place.name.c_str(), &st, place.magic ? 0 : AT_SYMLINK_NOFOLLOW) == 0 &&
      !S_ISDIR(st.st_mode))
    return folder + " is not a folder";
  // From here temp_ holds the new folder: every later failure must go through discard() so that
  // folder is removed.
  const int made = MakeBeside(place, true, &temp_);
  if (made != 0) return "cannot make the folder " + folder + "/: " + std::strerror(made);
  inside_ = temp_->inside();
  if (inside_.fd() < 0) {
    // errno is taken before discard(), whose calls may change it.
    const int err = errno;
    discard();
    return "cannot make the folder " + folder + "/: " + std::strerror(err);
  }
  // Set only once everything succeeded, so commit() never uses a target without a live temp_.
  target_ = place;
  return "";
}

Folder FolderWhole::inside() const { return temp_ ? inside_ : Folder{}; }

std::string FolderWhole::path() const { return temp_ ? temp_->path() : std::string(); }

// With nothing begun this succeeds and does nothing.
std::string FolderWhole::commit(const std::function<bool(const std::string&, bool)>& carry) {
  if (!temp_) return "";
  CommitSet set;
  set.add(*temp_, target_, carry);
  const std::string problem = set.commit(nullptr, g_program);
  // Kept even on failure, so the caller can show what the commit reported.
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

// Unlike discard(), keeps the folder rather than removing it, then drops temp_ so a later begin or
// discard leaves it alone.
void FolderWhole::committed() {
  if (!temp_) return;
  temp_->keep();
  temp_.reset();
}

namespace {

// Walks the folder open at `fd` (never through a link): true when it found
// the first entry `ours` does not accept (`*found`, relative to the walk's
// start) or could not list a folder (`*error`).
bool FindForeign(int fd, const std::string& shown, const std::string& prefix, int depth,
                 const std::function<bool(const std::string&, bool)>& ours, std::string* found, std::string* error) {
  const std::string here = shown + "/" + prefix;
  const int listing = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* dir = listing >= 0 ? ::fdopendir(listing) : nullptr;
  if (dir == nullptr) {
    const int err = errno;
    if (listing >= 0) ::close(listing);
    *error = "cannot list " + here + ": " + std::strerror(err);
    return true;
  }
  bool stop = false;
  for (;;) {
    // Cleared so that readdir's null at the end of the listing can be told from a failure.
    errno = 0;
    const dirent* d = ::readdir(dir);
    if (d == nullptr) {
      if (errno != 0) {
        *error = "cannot list " + here + ": " + std::strerror(errno);
        stop = true;
      }
      break;
    }
    if (Dots(d->d_name)) continue;
    const std::string relative = prefix + d->d_name;
    struct stat st;
    if (::fstatat(fd, d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // (One removed since the listing holds nothing any more.)
      if (errno == ENOENT) continue;
      *error = "cannot look at " + shown + "/" + relative + ": " + std::strerror(errno);
      stop = true;
      break;
    }
    const bool is_folder = S_ISDIR(st.st_mode);
    // Checked before descending, so a folder that is not accepted is itself reported, not what
    // lies in it.
    if (!ours(relative, is_folder)) {
      *found = relative;
      stop = true;
      break;
    }
    if (!is_folder) continue;
    // The start is depth 0: folders are entered to eight levels below it, and a folder met at
    // depth 8 is an error rather than skipped.
    if (depth >= 8) {
      *error = "cannot list " + shown + "/" + relative + "/: it lies deeper than a run of the tools writes";
      stop = true;
      break;
    }
    // O_NOFOLLOW: a folder swapped for a link since the fstatat fails to open instead of being
    // followed.
    const int inner = ::openat(fd, d->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (inner < 0) {
      if (errno == ENOENT) continue;
      *error = "cannot list " + shown + "/" + relative + "/: " + std::strerror(errno);
      stop = true;
      break;
    }
    // found and error are shared down the walk; a stop anywhere ends every level above it.
    stop = FindForeign(inner, shown, relative + "/", depth + 1, ours, found, error);
    ::close(inner);
    if (stop) break;
  }
  ::closedir(dir);
  return stop;
}

}  // namespace

std::string ForeignEntry(const std::string& folder,
                         const std::function<bool(const std::string& relative, bool is_folder)>& ours,
                         std::string* error) {
  error->clear();
  Folder at;
  std::string why;
  const int err = OpenFolder(folder, &at, &why);
  if (err == ENOENT || err == ENOTDIR) return "";  // (no folder: nothing in it; the writer tells a file at its name)
  if (err == kForeignLink) {
    *error = why;
    return "";
  }
  if (err != 0) {
    *error = "cannot list " + folder + "/: " + why;
    return "";
  }
  std::string found;
  FindForeign(at.fd(), folder, "", 0, ours, &found, error);
  // Any error wins: the found entry is returned only when the walk finished without one.
  return error->empty() ? found : "";
}

}  // namespace qrn
