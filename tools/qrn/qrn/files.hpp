// The host tools' files: which of a run's paths name the same file, files
// and folders of results written whole or not at all. Every tool (zvcard,
// scalefinder, layerspill) checks its outputs against its inputs here before
// any work, and writes through these.
#pragma once

#include <signal.h>

#include <functional>
#include <ostream>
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

// Writes path whole or not at all: write() fills a temporary file beside it
// (a failed stream marks the content unwritable), which takes the name only
// once complete, so a full disk or a failed writer leaves no partial file and
// an older file of the name as it was. The temporary name,
// "<path>.partial-XXXXXX", is one no one takes for a result even when a
// SIGKILL leaves it (any other signal removes it). Returns "" or one line
// naming the path and the problem.
std::string WriteFileWhole(const std::string& path, const std::function<void(std::ostream&)>& write);

// Copies the bytes of `from` into `to` (made or emptied); "" or one line with
// the cause the system gave (a full disk says so).
std::string CopyFileBytes(const std::string& from, const std::string& to);

// Empty when `path` is missing, a folder or a regular file; else what it is
// ("a named pipe", "a character device", ...). Never opens it, so a pipe
// without a writer does not block. A run reads each of its inputs more than
// once, or needs its size, so it takes regular files only.
std::string NotARegularFile(const std::string& path);

// The first of `files` that exists and is not a regular file (nor a folder),
// as one line: "<named> is a named pipe, not a regular file: give the file
// itself"; or "".
std::string IrregularInput(const std::vector<RunFile>& files);

// Paths a run removes when a signal ends it, as a failure would: its
// temporary files and folders (a folder with what it holds), never a final
// name. Every signal that ends a process by default and may come from
// outside is handled so: SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGALRM,
// SIGUSR1, SIGUSR2, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF, SIGIO, SIGPWR and
// the real-time signals (one the caller ignores, as nohup does, stays
// ignored). A child started by RunGuarded is ended first with everything it
// started. The handler only uses calls that are safe in a signal handler; it
// then ends the process by the signal, after one line "<program>: interrupted
// by signal N; this run's temporary files are removed". FolderWhole,
// CommitSet and WriteFileWhole enter their temporary names here themselves.
void InstallInterruptCleanup(const char* program);
void RemoveOnInterrupt(const std::string& path);
void KeepOnInterrupt(const std::string& path);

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

// A temporary of the run made and entered for removal on a signal in one
// step (InterruptsHeld), with the mode a plain new file or folder gets:
// *pattern ends in "XXXXXX" followed by `suffix_length` bytes (mkstemps) and
// gets the name made. MakeFileExclusive makes `path` itself, failing when it
// exists. 0 or the errno. Between the creation and the entry, the test hook
// "made-<n>" runs for the n-th name the run makes.
int MakeTemporaryFile(std::string* pattern, int suffix_length);
int MakeFileExclusive(const std::string& path);
int MakeTemporaryFolder(std::string* pattern);

// Writes `bytes` into the file at path (emptied first; a temporary of the
// run, or a pipe that is read): "" or the cause the system gave.
std::string WriteBytesInto(const std::string& path, const std::string& bytes);

// Blocks those signals for the rest of the process: from the start of a
// commit on, a signal no longer ends the run, which ends with its results in
// place (or the earlier ones, after a failure). A write to a closed pipe then
// fails with EPIPE instead of ending the run.
void HoldInterrupts();

// Runs words[0] (found through PATH as a shell would) with words as its
// arguments, no shell between, and waits for it. It runs in a process group
// of its own, watched by a small process of this one: when it ends, when a
// signal ends this process, or when this process is killed outright
// (SIGKILL), the whole group is ended, so that nothing it started outlives
// the run; it also gets SIGKILL as its parent-death signal. Returns its
// status as waitpid gives it, or -1 with `why` set when it could not be
// started. `moment` names a test hook (TestHook) once it runs.
int RunGuarded(const std::vector<std::string>& words, std::string* why, const char* moment = nullptr);

// A named moment of a run, for the tests: when the environment variable
// ZV_TOOLS_STOP_AT names `moment`, the run writes "test hook: stopped at
// <moment>" to standard error and waits there (at most 60 s) until a signal
// ends it, a signal it holds is pending, the reader of its standard error
// has gone, or the file that ZV_TOOLS_GO names exists.
void TestHook(const char* moment);

// For an output that exists and is neither a regular file nor a folder (a
// named pipe, a device): opens it for writing without waiting and returns the
// descriptor, or -1 with `why` set ("no process reads the pipe" for a pipe no
// process reads). Returns -2 for anything else, which is written through a
// temporary file. Every tool's check of an output pipe is this one.
int OpenOutputInPlace(const std::string& path, std::string* why);

// The check of an output before any work: "" or why it cannot be written
// ("no process reads the pipe"). A pipe that has a reader is held open for
// writing until the process ends, so that the reader does not take the
// check for the end of the data.
std::string OutputPipeProblem(const std::string& path);

// The path an output really replaces: the file or folder a symbolic link
// names (the link stays), else the path itself.
std::string ReplacedPath(const std::string& path);

// A set of results put in place as one. Each entry's temporary (a file or a
// folder written whole beside the path it replaces, such as by FolderWhole
// or under "<path>.partial-XXXXXX") takes the place of its final path by an
// exchange, and the earlier ones are removed only once every entry is in
// place. A commit renames, replaces or removes only the run's own temporary
// names and the paths it was given. With a note folder and more than one
// entry, a note "<note folder>/<program>-commit-XXXXXX.journal" (plain text,
// names relative to its folder) tells, while the commit runs, which outputs
// are new; it is removed once every entry is in place. A run killed outright
// in between (SIGKILL, a power cut) leaves it, and ReportCutCommits tells the
// next run's user which outputs are new: nothing is ever done from a note. A
// failure undoes what was done, so the earlier set is whole again; when the
// undo fails too, the line says which outputs are new and the note stays.
// Commits that replace paths in one folder wait for each other (a lock on
// the folder). The commit holds the signals (HoldInterrupts) from its start
// on. Tests: ZV_TOOLS_STOP_AT=commit-call-<n> stops before the commit's n-th
// call that changes files, ZV_TOOLS_FAIL_CALLS="<n>:<errno>,..." makes such
// calls fail.
class CommitSet {
 public:
  // `carry` (folders only): entries of the earlier folder that move into the
  // new one once it is in place (given their paths in the earlier folder),
  // such as a log that a process still writes; an earlier folder one of them
  // cannot move out of stays under its temporary name.
  void add(const std::string& temp, const std::string& path,
           const std::function<bool(const std::string& path)>& carry = {});
  // A temporary of the run that goes once the set is in place.
  void drop(const std::string& path) { drops_.push_back(path); }
  bool empty() const { return entries_.empty(); }
  // "" or one line; `moment` names the test hooks ("<moment>-journal",
  // "<moment>-<k>" after the k-th exchange).
  std::string commit(const std::string& note_folder, const char* program, const char* moment = "commit");

  // After a commit that failed and could not undo all it did: the
  // temporaries that hold earlier outputs now, which the run must keep.
  const std::vector<std::string>& left() const { return left_; }

  struct Entry {
    std::string temp, path, target, aside, given_temp;
    std::function<bool(const std::string&)> carry;
    // 0 not yet, 1 exchanged (earlier one at temp), 2 renamed (none before),
    // 3 earlier one at aside, 4 earlier one at aside and none at path
    int done = 0;
  };

 private:
  std::vector<Entry> entries_;
  std::vector<std::string> drops_, left_;
};

// One line for each note of a cut commit in `folder` (not held by a running
// commit) that says which outputs the cut run left new and whether the set
// is mixed, naming the note, which stays. A note is read only when it is a
// regular file of this user that others may not write, of a note's size at
// most, opened without following a link or waiting; any other file at a
// note's name is left alone with one line saying why.
std::vector<std::string> ReportCutCommits(const std::string& folder, const char* program);

// A folder of results written whole: the run writes into a new folder
// beside it under a temporary name ("<folder>.partial-XXXXXX"), which
// replaces the folder of that name whole only at commit() (or as an entry of
// a CommitSet): a folder never holds two runs' files, and a run that fails
// leaves none of its own. A symbolic link to a folder stays; the folder it
// names is replaced.
class FolderWhole {
 public:
  FolderWhole() = default;
  FolderWhole(const FolderWhole&) = delete;
  FolderWhole& operator=(const FolderWhole&) = delete;
  ~FolderWhole() { discard(); }

  // Makes the temporary folder for `folder`; "" or one line naming folder.
  std::string begin(const std::string& folder);
  // Where the run writes (empty before begin()).
  const std::string& path() const { return temp_; }
  // Puts the written folder in place of `folder` (an older one is removed
  // after the exchange); "" or one line, and then nothing of the run is left.
  // Entries of the older folder that `carry` accepts (given their paths)
  // move into the new one first: files the process still writes there, such
  // as its log.
  std::string commit(const std::function<bool(const std::string& path)>& carry = {});
  // Removes what the run wrote.
  void discard();
  // The folder it replaces (the folder a link names), once begun.
  const std::string& target() const { return target_; }
  // After a CommitSet put it in place: nothing of the run is left to remove.
  void committed();

 private:
  std::string folder_, target_, temp_;
};

// The first entry below `folder` (a path relative to it) that `ours` does
// not accept as a file an earlier run of the tool wrote there, or "": such a
// folder is replaced only when it holds nothing else of the user's. A
// missing folder holds nothing.
std::string ForeignEntry(const std::string& folder,
                         const std::function<bool(const std::string& relative, bool is_folder)>& ours);

}  // namespace qrn
