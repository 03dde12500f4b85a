// A set of results put in place as one.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include "qrn/files/commit_note.hpp"
#include "qrn/files/places.hpp"
#include "qrn/files/temporaries.hpp"

namespace qrn {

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
// calls fail (entries that name a kind of call, "read:3:EIO", are the
// suites' injection of every file-system call, tests/tools/fail_calls.cpp,
// and are left to it).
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

}  // namespace qrn
