// The host tools' files: which of a run's paths name the same file, and the
// one helper through which every tool (zvcard, scalefinder, layerspill) makes,
// writes and commits the files and folders of its results.
//
// The invariant, for a run in a folder other users share: a run creates,
// writes, renames, replaces or deletes only files it made in this run (each
// made with O_EXCL and O_NOFOLLOW and written through the descriptor it was
// made with, folders reached through a descriptor of their parent), and at
// its commit the outputs its own command line names (and the note of a cut
// commit whose every output it replaced); a name it did not make is never
// followed to another place unless the running user (or root) owns the link;
// no wait is silent or deaf to a signal that ends the run.
#pragma once

#include <signal.h>
#include <sys/stat.h>

#include <functional>
#include <memory>
#include <ostream>
#include <streambuf>
#include <string>
#include <vector>

namespace qrn {

// A file of a run as the user named it: `named` is how a message shows it
// ("--weights=net.weights", "MODEL m.prototxt"), `path` the path itself.
struct RunFile {
  std::string named;
  std::string path;
};

// True when a and b are one file: the same device and inode, through any
// path, hard link or symbolic link; a path that does not exist yet is the
// same as another when both name one entry of one folder ("./x" and "x").
bool SameFile(const std::string& a, const std::string& b);

// True when `path` lies below the folder `folder` (at any depth), by the
// path as written or by the file it resolves to.
bool InsideFolder(const std::string& path, const std::string& folder);

// One line when an output is one of the run's inputs, or another of its
// outputs, or (for an output that is a folder put in place whole) holds one
// of them; "" otherwise. Inputs come first in the message's search, so the
// user reads which of their files would have been replaced.
std::string OutputClash(const std::vector<RunFile>& inputs, const std::vector<RunFile>& outputs,
                        const std::vector<RunFile>& folders = {});

// A descriptor the run holds, closed with the last Folder that shares it.
struct Descriptor {
  explicit Descriptor(int fd) : fd(fd) {}
  ~Descriptor();
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  const int fd;
};

// A folder the run reaches through a descriptor, and its path as reached
// (links followed), for messages and notes.
struct Folder {
  std::shared_ptr<const Descriptor> descriptor;
  std::string path;
  int fd() const { return descriptor ? descriptor->fd : -1; }
};

// Where a name the run writes lies: the folder that holds it and its name
// there. `magic`: the name is a link of the kernel's own (/proc/self/fd/N, as
// /dev/stdout leads to), which only the kernel resolves.
struct Place {
  Folder folder;
  std::string name;
  bool magic = false;
  std::string path() const;
};

// What Locate and OpenFolder return for a symbolic link they do not follow.
constexpr int kForeignLink = -1;

// Reaches `path` one name at a time from "/" or the current folder, each
// folder opened through its parent's descriptor without following a link.
// A symbolic link on the way is followed only when the running user or root
// owns it, or when another user's lies in a folder no one else may write
// (neither sticky nor writable by group or others), as a link a system
// keeps; the last name is followed only when it is the running user's (or
// root's). Returns 0, or an errno with `why` set to the cause the system
// gave, or kForeignLink for a link it does not follow, with `why` "<path so
// far> is a symbolic link of another user (uid N)[ in a folder others may
// write]: not followed".
// The last name need not exist (unless written with a '/' after it, as a
// folder's); the folders before it must.
int Locate(const std::string& path, Place* place, std::string* why);

// The folder at `path`, reached as Locate reaches a name: 0 or an errno with
// `why` set.
int OpenFolder(const std::string& path, Folder* folder, std::string* why);

// A file or folder this run made in a folder it holds, with O_EXCL and
// O_NOFOLLOW (a folder by mkdirat, then opened without following a link and
// checked to be the empty folder of this user it made), mode 0600 or 0700
// until publish(). It is written through fd(), never reopened by its name.
// While it lives it is entered for removal when a signal ends the run, and
// it is removed when destroyed unless keep() was called; a removal checks
// first that its name still holds what the run made (device and inode).
class Made {
 public:
  ~Made();
  Made(const Made&) = delete;
  Made& operator=(const Made&) = delete;

  int fd() const { return fd_; }
  const Place& place() const { return place_; }
  std::string path() const { return place_.path(); }
  bool is_folder() const { return folder_; }
  dev_t dev() const { return dev_; }
  ino_t ino() const { return ino_; }
  // A made folder as a place to write into.
  Folder inside() const;
  // Gives it a plain new file's or folder's mode (0666 or 0777 less the
  // umask), or `mode`.
  void publish(mode_t mode = 0);
  bool published() const { return published_; }
  // Leaves it where it is: no longer removed on a signal or at the end.
  void keep();
  // Removes it now (with what it holds): 0 or the errno of a failure.
  int remove();

 private:
  friend int MakeNew(const Folder&, std::string, int, bool, std::unique_ptr<Made>*);
  Made() = default;
  Place place_;
  int fd_ = -1, slot_ = -1;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  bool folder_ = false, kept_ = false, published_ = false;
};

// Makes a file or a folder in `folder` named `pattern`: when it holds
// "XXXXXX" followed by `suffix_length` bytes, those six bytes are drawn until
// the name is free; else the name itself, which must be free. 0 or the errno.
// Between the creation and the entry for removal (signals held), the test
// hook "made-<n>" runs for the n-th name the run makes.
int MakeNew(const Folder& folder, std::string pattern, int suffix_length, bool is_folder,
            std::unique_ptr<Made>* made);

// "<name>.partial-XXXXXX" beside `place` (in its folder): a name no one takes
// for a result even when a SIGKILL leaves it.
int MakeBeside(const Place& place, bool is_folder, std::unique_ptr<Made>* made);

// Buffered writes into a descriptor the run holds; error() is the errno of
// the first write that failed (after a flush), or 0.
class DescriptorStream : public std::ostream {
 public:
  explicit DescriptorStream(int fd);
  ~DescriptorStream() override;
  int error();

 private:
  class Buffer : public std::streambuf {
   public:
    explicit Buffer(int fd);
    int error = 0;

   protected:
    int_type overflow(int_type c) override;
    int sync() override;

   private:
    bool Drain();
    int fd_;
    char bytes_[1 << 16];
  };
  Buffer buffer_;
};

// Writes through `fd` (a regular file is emptied first) what `write` puts
// out: 0 or the errno (EIO for a stream the writer marked failed).
int WriteThrough(int fd, const std::function<void(std::ostream&)>& write);

// Writes path whole or not at all: write() fills a temporary file beside it
// (MakeBeside), which takes the name only once complete, so a full disk or a
// failed writer leaves no partial file and an older file of the name as it
// was. A pipe or a device is written as it is. Returns "" or one line naming
// the path and the problem. WriteFileWholeIn does the same for `name` in a
// folder the run holds (a folder of its own results).
std::string WriteFileWhole(const std::string& path, const std::function<void(std::ostream&)>& write);
std::string WriteFileWholeIn(const Folder& folder, const std::string& name, const std::string& shown,
                             const std::function<void(std::ostream&)>& write);

// Makes the new file `name` in a folder of the run (O_EXCL, O_NOFOLLOW, a
// plain file's mode): its descriptor, or -1 with errno set. MakeFolderIn makes
// a new folder there and opens it: 0 or the errno.
int MakeFileIn(const Folder& folder, const std::string& name);
int MakeFolderIn(const Folder& folder, const std::string& name, Folder* made);

// Copies the bytes of `from` into the descriptor `to` (a file the run made,
// emptied first): 0 or the errno (a full disk: ENOSPC).
int CopyFileBytes(const std::string& from, int to);

// Empty when `path` is missing, a folder or a regular file; else what it is
// ("a named pipe", "a character device", ...). Never opens it, so a pipe
// without a writer does not block. A run reads each of its inputs more than
// once, or needs its size, so it takes regular files only.
std::string NotARegularFile(const std::string& path);

// The first of `files` that exists and is not a regular file (nor a folder),
// as one line: "<named> is a named pipe, not a regular file: give the file
// itself"; or "".
std::string IrregularInput(const std::vector<RunFile>& files);

// The names a run made are removed when a signal ends it, as a failure would
// (Made enters them): its temporary files and folders (a folder with what it
// holds), never a final name. Every signal that ends a process by default
// and may come from outside is handled so: SIGINT, SIGTERM, SIGHUP, SIGQUIT,
// SIGPIPE, SIGALRM, SIGUSR1, SIGUSR2, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF,
// SIGIO, SIGPWR and the real-time signals (one the caller ignores, as nohup
// does, stays ignored). A child started by RunGuarded is ended first with
// everything it started. The handler only uses calls that are safe in a
// signal handler, reaching each name through its folder's descriptor; it
// then ends the process by the signal, after one line "<program>:
// interrupted by signal N; this run's temporary files are removed".
void InstallInterruptCleanup(const char* program);

// Holds those signals on this thread while it lives (the tools' other
// threads never take them): a temporary name is made and entered for removal
// in one step, so that no signal ends the run between the two and leaves it.
class InterruptsHeld {
 public:
  InterruptsHeld();
  ~InterruptsHeld();
  InterruptsHeld(const InterruptsHeld&) = delete;
  InterruptsHeld& operator=(const InterruptsHeld&) = delete;

 private:
  sigset_t old_;
};

// Blocks those signals for the rest of the process: from the moment a commit
// changes files on, a signal no longer ends the run, which ends with its
// results in place (or the earlier ones, after a failure). A write to a
// closed pipe then fails with EPIPE instead of ending the run.
void HoldInterrupts();

// Runs words[0] (found through PATH as a shell would) with words as its
// arguments, no shell between, and waits for it. It runs in a process group
// of its own, watched by a small process of this one: when it ends, when a
// signal ends this process, or when this process is killed outright
// (SIGKILL), the whole group is ended, so that nothing it started outlives
// the run; it also gets SIGKILL as its parent-death signal. With `folder` >=
// 0 it runs in that folder (a descriptor: never reached by a name). Returns
// its status as waitpid gives it, or -1 with `why` set when it could not be
// started. `moment` names a test hook (TestHook) once it runs.
int RunGuarded(const std::vector<std::string>& words, std::string* why, const char* moment = nullptr,
               int folder = -1);

// A named moment of a run, for the tests: when the environment variable
// ZV_TOOLS_STOP_AT names `moment`, the run writes "test hook: stopped at
// <moment>" to standard error and waits there (at most 60 s) until a signal
// ends it, a signal it holds is pending, the reader of its standard error
// has gone, or the file that ZV_TOOLS_GO names exists.
void TestHook(const char* moment);

// For an output that exists and is neither a regular file nor a folder (a
// named pipe, a device), or that is a descriptor of the process's own
// (/dev/stdout, /dev/fd/N, whatever it names): opens it for writing without waiting (reached as
// Locate reaches it) and returns the descriptor, or -1 with `why` set ("no
// process reads the pipe" for a pipe no process reads, or why Locate
// refused). Returns -2 for anything else, which is written through a
// temporary file. An output opened once is held open and given again (a
// copy of the descriptor): it is never reopened by its name. Every tool's
// check of an output pipe is this one.
int OpenOutputInPlace(const std::string& path, std::string* why);

// The check of an output before any work: "" or why it cannot be written
// ("no process reads the pipe"). A pipe that has a reader is held open for
// writing until the process ends, so that the reader does not take the
// check for the end of the data.
std::string OutputPipeProblem(const std::string& path);

// A note of a commit a run left (cut short, or one it could not remove),
// found by ReportCutCommits: `line` tells the user what the note says of the
// files in place.
struct CutNote {
  std::string line;
  std::string shown;  // the note's path as a message names it
  // The note itself and the outputs it names (absolute, normalised), when
  // it is a note of this user's that a commit over all of them removes.
  Folder folder;
  std::string name;
  dev_t dev = 0;
  ino_t ino = 0;
  std::vector<std::string> outputs;
  bool removable = false;
};

// A set of results put in place as one. Each entry's temporary (a file or a
// folder this run made beside the path it replaces, MakeBeside or
// FolderWhole) takes the place of its target by an exchange, and the earlier
// ones are removed only once every entry is in place. Before its first change
// the commit waits for another run's commit into the same folders (a lock on
// each folder): it says so in one line, and a signal that ends the run ends
// the wait with nothing changed; from then on it holds the signals
// (HoldInterrupts). With a note folder and more than one entry, a note
// "<note folder>/<program>-commit-XXXXXX.journal" (plain text, names relative
// to its folder) tells, while the commit runs, which outputs are new and what
// each new and earlier one is (device, inode, size and time); it is removed
// once every entry is in place. A run killed outright in between (SIGKILL, a
// power cut) leaves it, and ReportCutCommits tells the next run's user what
// the files in place are: nothing is ever done from a note, except that a
// commit that put its set over every output a note names removes the note. A
// failure undoes what was done, so the earlier set is whole again; when the
// undo fails too, the line says which outputs are new and the note stays.
// Tests: ZV_TOOLS_STOP_AT=commit-call-<n> stops before the commit's n-th
// call that changes files, ZV_TOOLS_FAIL_CALLS="<n>:<errno>,..." makes such
// calls fail.
class CommitSet {
 public:
  // `carry` (folders only): entries of the earlier folder (given their names
  // and whether they are folders) that move into the new one once it is in
  // place, such as a log that a process still writes; an earlier folder one
  // of them cannot move out of stays under its temporary name.
  void add(Made& temp, const Place& target,
           const std::function<bool(const std::string& name, bool is_folder)>& carry = {});
  // A file or folder of the run that goes once the set is in place.
  void drop(Made& made) { drops_.push_back(&made); }
  // Notes that go once the set is in place over every output they name.
  void retire(const std::vector<CutNote>& notes) { notes_ = notes; }
  bool empty() const { return entries_.empty(); }
  // "" or one line; `moment` names the test hooks ("<moment>-journal",
  // "<moment>-<k>" after the k-th exchange).
  std::string commit(const Folder* note_folder, const char* program, const char* moment = "commit");
  // After a commit that put the set in place: lines the user is to read (a
  // note it removed, what it could not remove and why).
  const std::vector<std::string>& said() const { return said_; }

  struct Entry {
    Made* temp = nullptr;
    Place target;
    std::string shown, aside;
    std::function<bool(const std::string&, bool)> carry;
    bool had_earlier = false;
    struct stat earlier {};
    // 0 not yet, 1 exchanged (earlier one at temp), 2 renamed (none before),
    // 3 earlier one at aside, 4 earlier one at aside and none at target
    int done = 0;
  };

 private:
  std::vector<Entry> entries_;
  std::vector<Made*> drops_;
  std::vector<CutNote> notes_;
  std::vector<std::string> said_;
};

// One note for each note of a commit in `folder` (not held by a running
// commit): a line that says what the run that left it did and what the
// files in place are (which outputs are its new ones, which the earlier
// ones, which changed since), naming the note, which stays. A note is read
// only when it is a regular file of this user that others may not write, of
// a note's size at most, opened without following a link or waiting; any
// other file at a note's name is left alone with one line saying why.
std::vector<CutNote> ReportCutCommits(const std::string& folder, const char* program);

// A folder of results written whole: the run writes into a new folder
// beside it under a temporary name ("<folder>.partial-XXXXXX", MakeBeside),
// which replaces the folder of that name whole only at commit() (or as an
// entry of a CommitSet): a folder never holds two runs' files, and a run that
// fails leaves none of its own. A symbolic link of the user's to a folder
// stays; the folder it names is replaced.
class FolderWhole {
 public:
  FolderWhole() = default;
  FolderWhole(const FolderWhole&) = delete;
  FolderWhole& operator=(const FolderWhole&) = delete;
  ~FolderWhole() { discard(); }

  // Makes the temporary folder for `folder`; "" or one line naming folder.
  std::string begin(const std::string& folder);
  // Where the run writes (through its descriptor), and its path for
  // messages (empty before begin()).
  Folder inside() const;
  std::string path() const;
  // Puts the written folder in place of `folder` (an older one is removed
  // after the exchange); "" or one line, and then nothing of the run is left.
  // Entries of the older folder that `carry` accepts move into the new one
  // first: files the process still writes there, such as its log.
  std::string commit(const std::function<bool(const std::string& name, bool is_folder)>& carry = {});
  // Lines to say after commit() (what could not be removed).
  const std::vector<std::string>& said() const { return said_; }
  // Removes what the run wrote.
  void discard();
  Made* made() const { return temp_.get(); }
  const Place& target() const { return target_; }
  // After a CommitSet put it in place (or left it holding an earlier
  // folder): nothing of the run is left to remove.
  void committed();

 private:
  Place target_;
  std::unique_ptr<Made> temp_;
  std::vector<std::string> said_;
};

// The first entry below `folder` (a path relative to it) that `ours` does
// not accept as a file an earlier run of the tool wrote there, or "": such a
// folder is replaced only when it holds nothing else of the user's. A
// missing folder, or one Locate does not reach, holds nothing here.
std::string ForeignEntry(const std::string& folder,
                         const std::function<bool(const std::string& relative, bool is_folder)>& ours);

}  // namespace qrn
