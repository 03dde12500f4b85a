// The note a commit of several outputs leaves while it runs, and what a
// later run tells of one a killed run left.
#pragma once

#include <sys/stat.h>

#include <string>
#include <vector>

#include "qrn/files/places.hpp"

namespace qrn {

// A note of a commit a run left (cut short, or one it could not remove),
// found by ReportCutCommits: `line` tells the user what the note says of the
// files in place (names in it as they are: the tool's message line shows
// them, qrn::Printable).
struct CutNote {
  std::string line;
  std::string shown;  // the note's path as a message names it (as it is)
  // The note itself and the outputs it names (absolute, normalised), when
  // it is a note of this user's that a commit over all of them removes.
  Folder folder;
  std::string name;
  dev_t dev = 0;
  ino_t ino = 0;
  std::vector<std::string> outputs;
  bool removable = false;
  // A note a run killed while it wrote it left under its unfinished name
  // ("...journal-new"): it names nothing; a commit in its folder removes it.
  bool unfinished = false;
};

// One note for each note of a commit in `folder` (not held by a running
// commit): a line that says what the run that left it did and what the
// files in place are (which outputs are its new ones, which the earlier
// ones, which changed since), naming the note, which stays. A note is read
// only when it is a regular file of this user that others may not write, of
// a note's size at most, opened without following a link or waiting; any
// other file at a note's name is left alone with one line saying why. A
// note a run killed while it wrote it (under "...journal-new", before it
// changed any output) gets a line that says so, and goes with the next set
// put in place in its folder (CommitSet).
std::vector<CutNote> ReportCutCommits(const std::string& folder, const char* program);

}  // namespace qrn
