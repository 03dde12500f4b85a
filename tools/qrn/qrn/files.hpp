// The host tools' files: which of a run's paths name the same file, files
// and folders of results written whole or not at all. Every tool (zvcard,
// scalefinder, layerspill) checks its outputs against its inputs here before
// any work, and writes through these.
#pragma once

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
// SIGKILL leaves it (a SIGINT or SIGTERM removes it). Returns "" or one line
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

// Paths a run removes when SIGINT or SIGTERM ends it, as a failure would:
// its temporary files and folders (a folder with what it holds), and a child
// process it waits for (stopped first, so that it writes nothing more). The
// handler only uses calls that are safe in a signal handler; it then ends the
// process by the signal, after one line "<program>: interrupted by signal N;
// this run's temporary files are removed". FolderWhole and WriteFileWhole
// enter their temporary names here themselves.
void InstallInterruptCleanup(const char* program);
void RemoveOnInterrupt(const std::string& path);
void KeepOnInterrupt(const std::string& path);
void StopOnInterrupt(int pid);  // 0: none

// A folder of results written whole: the run writes into a new folder
// beside it under a temporary name ("<folder>.partial-XXXXXX"), which
// replaces the folder of that name whole only at commit(): a folder never
// holds two runs' files, and a run that fails leaves none of its own. A
// symbolic link to a folder stays; the folder it names is replaced.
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
