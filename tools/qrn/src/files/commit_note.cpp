// The note of a commit: its format, its writing and, beside them, its reader
// and what a later run tells of it.
#include "qrn/files/commit_note.hpp"
#include "qrn/files/interrupts.hpp"
#include "note_format.hpp"
#include "internal.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <sstream>

namespace qrn {

namespace fs = std::filesystem;

using namespace files_internal;

namespace {

void PutField(std::string& out, const std::string& text) { out += " " + std::to_string(text.size()) + ":" + text; }

// Reads a field PutField wrote (" <length>:<bytes>") from `text` at `*at`,
// whatever bytes it holds (a newline too): false when there is none.
bool TakeField(const std::string& text, size_t* at, std::string* field) {
  size_t k = *at;
  if (k >= text.size() || text[k] != ' ') return false;
  size_t n = 0, digits = 0;
  for (++k; k < text.size() && text[k] >= '0' && text[k] <= '9' && digits < 5; ++k, ++digits)
    n = n * 10 + static_cast<size_t>(text[k] - '0');
  if (digits == 0 || n > 4096 || k >= text.size() || text[k] != ':' || text.size() - k - 1 < n) return false;
  *field = text.substr(k + 1, n);
  *at = k + 1 + n;
  return true;
}

std::string IdText(const struct stat& st) {
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" +
         (S_ISDIR(st.st_mode) ? std::string("d") : std::to_string(st.st_size)) + ":" +
         std::to_string(static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec);
}

}  // namespace

namespace files_internal {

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
    // (A file written whole is closed by now: its name holds it, as the
    // commit checked.)
    struct stat fresh;
    const bool known = e.temp->fd() >= 0 ? ::fstat(e.temp->fd(), &fresh) == 0
                                         : ::fstatat(e.temp->place().folder.fd(), e.temp->place().name.c_str(),
                                                     &fresh, AT_SYMLINK_NOFOLLOW) == 0;
    text += " " + (known ? IdText(fresh) : std::string("-"));
    text += " " + (e.had_earlier ? IdText(e.earlier) : std::string("-")) + "\n";
  }
  text += kNoteEnd;
  // Written whole under its unfinished name ("...journal-new", which no run
  // reads as a note), then renamed. One a SIGKILL leaves there tells
  // nothing (no output was changed yet): every later run names it, and the
  // next that puts its results in place there removes it.
  std::string made = std::string(program) + "-commit-XXXXXX" + kNoteSuffix + kUnfinishedSuffix;
  int fd;
  {
    const InterruptsHeld held;
    fd = MakeOne(folder.fd(), &made, sizeof kNoteSuffix - 1 + sizeof kUnfinishedSuffix - 1, true, false);
  }
  if (fd < 0) return std::strerror(errno);
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    // (Just made and empty: it goes again.)
    const int err = errno;
    ::close(fd);
    ::unlinkat(folder.fd(), made.c_str(), 0);
    return std::strerror(err);
  }
  // Held while the commit runs: a run that finds the note locked takes it
  // for a commit that runs, not for one a killed run left.
  if (::flock(fd, LOCK_EX) != 0) {
    const int err = errno;
    RemoveAt(folder.fd(), made.c_str(), st.st_dev, st.st_ino);
    ::close(fd);
    return std::string("cannot lock it: ") + std::strerror(err);
  }
  std::string final_name = made.substr(0, made.size() - (sizeof kUnfinishedSuffix - 1));
  int err = Call([&] { return ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 0 : -1; });
  if (err == 0) err = Call([&] { return ::fsync(fd); });
  struct stat now;
  if (err == 0 && ::fstatat(folder.fd(), made.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0)
    err = errno == ENOENT ? kTaken : errno;
  if (err == 0 && !SameId(now, st)) err = kTaken;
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

}  // namespace files_internal

namespace {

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

// Opens the file at a note's name, without following a link or waiting, when
// it may be a note of this user's: a regular file of this user that others
// may not write, of a note's size at most. Its descriptor, or -1 with `why`
// saying why it is left alone; `running` (and no line) when a commit that
// runs holds it, or has removed it since the folder was listed.
int OpenNote(int folder, const std::string& name, struct stat* st, bool* running, std::string* why) {
  *running = false;
  const int fd = ::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    *running = errno == ENOENT;
    *why = errno == ELOOP ? "it is a symbolic link" : std::string("cannot open it: ") + std::strerror(errno);
    return -1;
  }
  if (::fstat(fd, st) != 0) *why = std::string("cannot read it: ") + std::strerror(errno);
  else if (!S_ISREG(st->st_mode)) *why = "it is not a regular file";
  else if (st->st_uid != ::geteuid()) *why = "it belongs to another user (" + std::to_string(st->st_uid) + ")";
  else if ((st->st_mode & 022) != 0) *why = "others may write it";
  else if (st->st_size > kNoteLimit) *why = "it is larger than a note (" + std::to_string(kNoteLimit) + " bytes)";
  else if (::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK) *running = true;
  else return fd;
  ::close(fd);
  return -1;
}

std::string ReadNote(int folder, const std::string& name, const char* program, Note* note) {
  std::string why;
  const int fd = OpenNote(folder, name, &note->st, &note->running, &why);
  if (fd < 0) return note->running ? "" : why;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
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
  // One output a line, its names length-prefixed (they may hold any byte, a
  // newline too): read field by field, never split into lines first.
  const std::string body = text.substr(status_end, text.size() - status_end - end);
  for (size_t at = 0; at < body.size();) {
    if (body[at] == '#') {
      const size_t comment_end = body.find('\n', at);
      if (comment_end == std::string::npos) return damaged;
      at = comment_end + 1;
      continue;
    }
    const std::string word = body.substr(at, kStateBytes);
    at += word.size();
    std::string output, temp, fresh, earlier, rest;
    Note::Output o;
    if ((word != kEarlierState && word != kMovingState && word != kNewState) || !TakeField(body, &at, &output) ||
        !TakeField(body, &at, &temp))
      return damaged;
    const size_t line_end = body.find('\n', at);
    if (line_end == std::string::npos) return damaged;
    std::istringstream ids(body.substr(at, line_end - at));
    at = line_end + 1;
    if (output.empty() || output[0] == '/' || temp.empty() || temp[0] == '/' ||
        temp.find(".partial-") == std::string::npos || !(ids >> fresh >> earlier) || (ids >> rest) ||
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
    list += (list.empty() ? "" : ", ") + (fs::path(folder_path) / o.name).lexically_normal().string();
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
  const std::string prefix = std::string(program) + "-commit-", suffix = kNoteSuffix;
  const std::string unfinished = suffix + kUnfinishedSuffix;
  std::vector<std::string> names, unfinished_names;
  auto named = [&](const std::string& name, const std::string& end) {
    return name.size() == prefix.size() + 6 + end.size() && name.rfind(prefix, 0) == 0 &&
           name.compare(name.size() - end.size(), end.size(), end) == 0;
  };
  const int listing = ::openat(folder.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (DIR* dir = listing >= 0 ? ::fdopendir(listing) : nullptr) {
    while (const dirent* d = ::readdir(dir)) {
      const std::string name = d->d_name;
      if (named(name, suffix)) names.push_back(name);
      if (named(name, unfinished)) unfinished_names.push_back(name);
    }
    ::closedir(dir);
  } else if (listing >= 0) {
    ::close(listing);
  }
  std::sort(names.begin(), names.end());
  std::sort(unfinished_names.begin(), unfinished_names.end());
  // A note that a run killed while it wrote it left under its unfinished
  // name: written before the run changed any output, it tells nothing; it
  // goes with the next set put in place here.
  for (const std::string& name : unfinished_names) {
    const std::string path = (fs::path(folder_path) / name).lexically_normal().string();
    CutNote cut;
    cut.shown = path;
    struct stat st;
    bool running = false;
    const int fd = OpenNote(folder.fd(), name, &st, &running, &why);
    if (fd >= 0) ::close(fd);
    if (running) continue;
    if (fd < 0) {
      cut.line = "left " + cut.shown + " alone, not taken for a note of a cut commit: " + why;
      notes.push_back(cut);
      continue;
    }
    cut.line = "a run killed as it began to put its results in place left " + cut.shown +
               ", a note it had not finished (it changed no output): it goes when a run puts its results in place here";
    cut.folder = folder;
    cut.name = name;
    cut.dev = st.st_dev;
    cut.ino = st.st_ino;
    cut.removable = true;
    cut.unfinished = true;
    notes.push_back(cut);
  }
  for (const std::string& name : names) {
    const std::string path = (fs::path(folder_path) / name).lexically_normal().string();
    Note note;
    const std::string odd = ReadNote(folder.fd(), name, program, &note);
    CutNote cut;
    cut.shown = path;
    if (!odd.empty()) {
      cut.line = "left " + path + " alone, not taken for a note of a cut commit: " + odd;
      notes.push_back(cut);
      continue;
    }
    if (note.running) continue;
    cut.line = NoteLine(folder.fd(), folder_path, note) + " (note " + path + ", which stays until you remove it)";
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

}  // namespace qrn
