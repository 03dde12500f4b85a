// The run's own log (--log_dir): its files, written by the run itself in
// glog's place, so that every line is checked and a log that could not be
// made, or lost lines, is said.
#pragma once

#include <string>

// With --log_dir (and not --logtostderr), the run's log files are written
// by the run in glog's place: for INFO, WARNING, ERROR and FATAL,
// "<program>.<host>.<user>.log.<LEVEL>.<yyyymmdd-hhmmss>.<pid>" in that
// folder, made (with O_EXCL, never through a link) at the level's first
// line, beginning with glog's header, and the link "<program>.<LEVEL>" to
// it. Every write is checked; nothing glog would print of its own (its
// "Could not create logging file" lines) is printed. Call once --log_dir
// passed its checks.
void StartRunLog();

// "" when every line of the run's log files (--log_dir) reached them, or
// there are none; else one line naming the file (or the folder, when the
// file could not be made) and what is lost ("cannot write the log
// --log_dir=L/scalefinder...INFO...: No space left on device: 2048 of its
// 5120 bytes are lost").
std::string LostLogLine();
