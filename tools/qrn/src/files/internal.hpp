// What the files' sources share among themselves (not for the tools).
#pragma once

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <functional>
#include <string>

#include "qrn/files/places.hpp"

namespace qrn {
namespace files_internal {

inline bool SameId(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// A name of the run's that no longer holds what the run made there: another
// process moved it away or put something else at it.
constexpr int kTaken = -1000;

// The errno's text, or what kTaken means.
std::string Why(int err);

// The watcher of a child started by RunGuarded, and the write end of the
// pipe whose closing tells it to end the child's group.
extern volatile sig_atomic_t g_watcher;
extern volatile sig_atomic_t g_gate;
// 0 while the run goes; 1 once a handler cleans up (the run ends); 2 once a
// commit has begun (a signal is then noted, not acted on). Whichever comes
// first wins: a commit never runs beside a handler that removes its files,
// on any thread.
extern std::atomic<int> g_state;
// A signal that came while the commit held the signals.
extern volatile sig_atomic_t g_pending;
// The program's name, for its lines.
extern char g_program[64];

// The signals that end a process by default and may come from outside (the
// faults a process makes itself are left to end it as they do).
const sigset_t& EndingSignals();

// Writes `text` to standard error with calls a signal handler may make.
void Say(const char* text);

// The entries "." and "..".
bool Dots(const char* name);

// Removes the entry `name` of the folder `dir` when it still is what the run
// made (dev, ino): a file, or a folder with what it holds. Anything else at
// the name is left alone. 0 or the errno of a failure; safe in a signal
// handler.
int RemoveAt(int dir, const char* name, dev_t dev, ino_t ino);

// Removes every name entered for removal (the handler's part, safe in it).
void RemoveRegistered();

// Makes the file or folder `*name` (drawn from the pattern when `draw`) in
// the folder `dir`, opened: its descriptor, or -1 with errno set.
int MakeOne(int dir, std::string* name, int suffix_length, bool draw, bool is_folder);

// `name` in `folder` as a path ("x", "/x", "f/x").
std::string Join(const std::string& folder, const std::string& name);

// The path made absolute and normal, without a trailing '/'.
std::string Absolute(const std::string& path);
// `path` relative to `folder` (both as written, without resolving links).
std::string RelativeTo(const std::string& path, const std::string& folder);

// A call of the commit that changes the file system, counted for the tests
// (commit.cpp): 0 or the errno.
int Call(const std::function<int()>& call);
int RenameAt(const Folder& from, const std::string& a, const Folder& to, const std::string& b, unsigned flags = 0);

}  // namespace files_internal
}  // namespace qrn
