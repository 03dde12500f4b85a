// A set of results put in place as one, by exchanges, undone on a failure.
#include "qrn/files/commit.hpp"
#include "qrn/files/interrupts.hpp"
#include "qrn/files/messages.hpp"
#include "qrn/files/test_hook.hpp"
#include "note_format.hpp"
#include "internal.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <utility>

namespace qrn {

namespace files_internal {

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


int RenameAt(const Folder& from, const std::string& a, const Folder& to, const std::string& b, unsigned flags) {
  return Call([&] { return ::renameat2(from.fd(), a.c_str(), to.fd(), b.c_str(), flags); });
}

}  // namespace files_internal

using namespace files_internal;

namespace {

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
// 0 when it does, kTaken when another process moved it away or put
// something else there, or the errno of a look that failed.
int Holds(const Made& made) {
  struct stat st;
  if (::fstatat(made.place().folder.fd(), made.place().name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return errno == ENOENT ? kTaken : errno;
  return st.st_dev == made.dev() && st.st_ino == made.ino() ? 0 : kTaken;
}

// Puts an entry's temporary in place of its target: an exchange where the
// file system has one (the earlier one then lies under the temporary name),
// else the earlier one steps aside first. 0 or the error; a failure leaves
// the entry as it was, unless putting the earlier one back failed too (done 4).
int Swap(CommitSet::Entry& e) {
  const Folder& tf = e.temp->place().folder;
  const std::string& tn = e.temp->place().name;
  const Place& p = e.target;
  if (const int held = Holds(*e.temp)) return held;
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
      const std::string shown = folder->path.empty() ? "." : folder->path;
      struct stat st;
      if (::fstat(folder->fd(), &st) != 0) {
        fail(shown, errno);
        return;
      }
      const std::pair<unsigned long long, unsigned long long> id{st.st_dev, st.st_ino};
      if (std::any_of(found.begin(), found.end(), [&](const auto& f) { return f.first == id; })) continue;
      const int fd = ::openat(folder->fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (fd < 0) {
        fail(shown, errno);
        break;
      }
      found.push_back({id, {fd, shown}});
    }
    std::sort(found.begin(), found.end());
    for (const auto& [id, held] : found) {
      fds_.push_back(held.first);
      ids_.push_back(id);
    }
    if (!error_.empty()) return;
    // (A lock that cannot be had, as where the file system keeps no locks,
    // ends the commit before it changes anything: without it another run's
    // commit could mix with this one.)
    for (const auto& [id, held] : found) {
      if (::flock(held.first, LOCK_EX | LOCK_NB) == 0) continue;
      int err = errno;
      if (err == EWOULDBLOCK) {
        Say((std::string(program) + ": waiting for another run to finish putting its results in place in " +
             Printable(held.second) + "/ (it holds the folder's lock; Ctrl-C ends this run and leaves the results as they are)\n")
                .c_str());
        while ((err = ::flock(held.first, LOCK_EX) == 0 ? 0 : errno) == EINTR) {
        }
      }
      if (err != 0) {
        fail(held.second, err);
        return;
      }
    }
  }
  // Why the folders could not be locked ("" when they are).
  const std::string& error() const { return error_; }
  ~FolderLocks() {
    for (int fd : fds_) ::close(fd);
  }
  // True when the run holds the lock of `folder`: no other commit runs there.
  bool holds(const Folder& folder) const {
    struct stat st;
    return ::fstat(folder.fd(), &st) == 0 &&
           std::find(ids_.begin(), ids_.end(), std::make_pair<unsigned long long, unsigned long long>(
                                                   st.st_dev, st.st_ino)) != ids_.end();
  }

 private:
  void fail(const std::string& folder, int err) {
    if (error_.empty()) error_ = "cannot lock the folder " + folder + "/ for this run's results: " + Why(err);
  }
  std::vector<int> fds_;
  std::vector<std::pair<unsigned long long, unsigned long long>> ids_;
  std::string error_;
};

// Moves the entries of the earlier folder of `e` that its carry accepts into
// the new one: false when one could not move (the earlier folder then stays).
bool Carry(const CommitSet::Entry& e, std::string* why) {
  const std::string earlier = Earlier(e);
  if (!e.carry || earlier.empty()) return true;
  const int fd = ::openat(e.temp->place().folder.fd(), earlier.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOTDIR || errno == ELOOP || errno == ENOENT) return true;  // not a folder
    *why = std::strerror(errno);
    return false;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    *why = std::strerror(errno);
    ::close(fd);
    return false;
  }
  if (st.st_dev != e.earlier.st_dev || st.st_ino != e.earlier.st_ino) {
    ::close(fd);
    return true;
  }
  const Folder from{std::make_shared<const Descriptor>(fd), ""};
  const Folder to = e.temp->inside();
  if (to.fd() < 0) {
    *why = std::strerror(errno);
    return false;
  }
  // (A folder that cannot be listed whole, or an entry that cannot be
  // looked at, keeps the earlier folder: what it holds may be to carry.)
  std::vector<std::string> names;
  const int listing = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  DIR* dir = listing >= 0 ? ::fdopendir(listing) : nullptr;
  if (dir == nullptr) {
    *why = std::strerror(errno);
    if (listing >= 0) ::close(listing);
    return false;
  }
  for (;;) {
    errno = 0;
    const dirent* d = ::readdir(dir);
    if (d == nullptr) {
      if (errno != 0) {
        *why = std::strerror(errno);
        ::closedir(dir);
        return false;
      }
      break;
    }
    if (Dots(d->d_name)) continue;
    struct stat in;
    if (::fstatat(fd, d->d_name, &in, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      *why = std::strerror(errno);
      ::closedir(dir);
      return false;
    }
    if (e.carry(d->d_name, S_ISDIR(in.st_mode))) names.push_back(d->d_name);
  }
  ::closedir(dir);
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
  if (note_folder != nullptr) folders.push_back(note_folder);
  const FolderLocks locks(folders, program);
  if (!locks.error().empty()) return locks.error();
  HoldInterrupts();
  // A run this one waited for may have been killed while it put its results
  // in place, after this run looked for notes: its note is told now, and
  // goes with this set as the ones found before do.
  if (note_folder != nullptr) {
    for (const CutNote& found : ReportCutCommits(note_folder->path.empty() ? "." : note_folder->path, program)) {
      if (std::any_of(notes_.begin(), notes_.end(), [&](const CutNote& known) {
            return known.shown == found.shown && known.dev == found.dev && known.ino == found.ino;
          }))
        continue;
      said_.push_back(found.line);
      notes_.push_back(found);
    }
  }
  for (Entry& e : entries_) {
    e.shown = e.target.path() + (e.temp->is_folder() ? "/" : "");
    if (const int held = Holds(*e.temp)) return "cannot put " + e.shown + " in place: " + Why(held);
    const int published = e.temp->published() ? 0 : e.temp->publish();
    if (published != 0) return "cannot put " + e.shown + " in place: " + Why(published);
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
    if (n.unfinished && n.removable && locks.holds(n.folder)) {
      // (No commit writes there while this one holds the folder's lock.)
      const int err = RemoveCounted(n.folder, n.name, n.dev, n.ino);
      said_.push_back(err == 0 ? "removed " + n.shown + ", a note a killed run had not finished"
                               : "could not remove " + n.shown + ", a note a killed run had not finished (" + Why(err) +
                                     ")");
      continue;
    }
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

}  // namespace qrn
