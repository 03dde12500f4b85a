// The note of a commit: its format and its writing, for the commit
// (commit.cpp); its reader lies beside them (commit_note.cpp).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "qrn/files/commit.hpp"
#include "qrn/files/places.hpp"

namespace qrn {
namespace files_internal {

// The note of a commit of several outputs, a plain text file that only
// tells: its head, the commit's state (a word of kStateBytes bytes), then one
// line per output with its state (a word of kStateBytes bytes too), its name,
// its temporary name, and what this run's new one and the earlier one are
// ("<device>:<inode>:<size, or d for a folder>:<modification time in ns>", or
// "-" for none), so that a later run tells what the files in place are. The
// words are rewritten in place as the commit goes. Nothing is ever done from
// a note: the next run only reports it.
const char kNoteHead[] = "commit note 2\n";
// A note's name: "<program>-commit-XXXXXX.journal"; while it is written,
// "...journal-new".
const char kNoteSuffix[] = ".journal";
const char kUnfinishedSuffix[] = "-new";
const char kNoteEnd[] = "end\n";
constexpr size_t kStateBytes = 8;
constexpr off_t kNoteLimit = 64 * 1024;
const char kEarlierState[] = "earlier ";  // the earlier one is in place (or there was none)
const char kMovingState[] = "moving  ";   // being put in place or back: either
const char kNewState[] = "new     ";      // this run's is in place
// The commit's states.
const char kPutting[] = "putting ";  // putting the set in place
const char kInPlace[] = "in place";  // the set is in place (the note could not be removed)
const char kUndone[] = "undone  ";   // failed, the earlier set put back (the note could not be removed)
const char kFailed[] = "failed  ";   // failed, and some earlier outputs could not be put back

// The note a commit writes while it goes: its descriptor (locked, so that
// another run's report passes it by while it runs) and where its words lie.
struct CommitNote {
  Folder folder;
  std::string name;
  int fd = -1;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t status_at = 0;
  std::vector<off_t> state_at;
};

// Rewrites a word of the note: 0 or the errno. `counted` makes it a call of
// the commit.
int PutWord(const CommitNote& note, off_t at, const char* word, bool counted);

// Writes the note whole under a name no run reads, then names it: "" or why
// not.
std::string WriteNote(const Folder& folder, const char* program, const std::vector<CommitSet::Entry>& entries,
                      CommitNote* note);

}  // namespace files_internal
}  // namespace qrn
