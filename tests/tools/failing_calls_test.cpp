// The host tools under failing system calls (the suites' fault injection,
// fail_calls.cpp, preloaded into the tool): a read that fails or comes
// short, a temporary whose making fails half-way, a folder that cannot be
// listed, a close that fails, the run's log that cannot be made, a kill
// while another run waits, and a sweep that fails every file-system call of
// a short run in turn. The invariant, on every row: what the run could not
// read whole is never a result; every failure of something the user asked
// for is one line naming the user's file and the error in the system's
// words, and the exit status tells whether the results are whole; the
// earlier set stays whole; nothing of the run is left; the next run ends
// well.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "test_util.hpp"

using tools_test::TempDir;

namespace fs = std::filesystem;

namespace {

// The exit status of the last command (or 128 + signal) and what the
// commands printed, standard error included.
using Result = tools_test::ShellResult;

// Runs the bash commands `script` in `dir`/w ($SF, $LS and $ZV the tools,
// $FAIL the fault injection; sanitizer builds let it stand before their
// runtime).
Result Bash(const std::string& dir, const std::string& script) {
  const std::string cmd = "cd '" + dir + "/w' && env -u PYTHONPATH PATH=/usr/bin:/bin GLOG_logtostderr=1 SF='" +
                          SCALEFINDER_BIN + "' LS='" + LAYERSPILL_BIN + "' ZV='" + ZVCARD_BIN + "' FAIL='" +
                          FAIL_CALLS_LIB +
                          "' ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0 /bin/bash -c 'ulimit -c 0; " +
                          script + "' 2>&1";
  return tools_test::Shell(cmd);
}

// A command run with the calls `faults` names failing (ZV_TOOLS_FAIL_CALLS).
std::string Failing(const std::string& faults, const std::string& command) {
  return "LD_PRELOAD=\"$FAIL\" ZV_TOOLS_FAIL_CALLS=\"" + faults + "\" " + command;
}

// The file-system calls of the run of `command` (one simple command), as
// the fault injection counts them: kinds and names, in order from 1.
struct Call {
  long n;
  std::string kind, name;
};
std::vector<Call> CallsOf(const std::string& dir, const std::string& command) {
  fs::remove(dir + "/calls.log");
  const Result r = Bash(dir, "LD_PRELOAD=\"$FAIL\" ZV_TOOLS_CALLS_LOG=../calls.log " + command);
  EXPECT_EQ(r.status, 0) << r.output;
  std::vector<Call> calls;
  std::ifstream in(dir + "/calls.log");
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    Call c;
    fields >> c.n >> c.kind;
    std::getline(fields >> std::ws, c.name);
    calls.push_back(c);
  }
  return calls;
}

// The injection's entry that fails the call `calls[i]` with `result` in a
// run like the one that made `calls`: its kind, its name as every run names
// it (a temporary's and the log's random or timed parts left out; an exact
// name otherwise) and its count among such calls. The count of all calls
// is not the same on every run: the log lines the main thread writes while
// it shares the statistics' work with other threads vary in number.
std::string FailCall(const std::vector<Call>& calls, size_t i, const std::string& result) {
  const Call& c = calls[i];
  std::string name = "=" + c.name;
  for (const char* stable : {".partial-", "-commit-", ".log.INFO.", ".log.WARNING.", ".log.ERROR.", "-probe-"}) {
    const size_t at = c.name.find(stable);
    if (at != std::string::npos) name = c.name.substr(0, at + std::strlen(stable));
  }
  size_t k = 0;
  for (size_t j = 0; j <= i; ++j) {
    const bool same = name[0] == '=' ? calls[j].name == c.name : calls[j].name.find(name) != std::string::npos;
    if (calls[j].kind == c.kind && same) ++k;
  }
  return c.kind + "@" + name + ":" + std::to_string(k) + ":" + result;
}

// Whether failing calls[i] is the same call on every run: not a write of
// the log past its first lines (see FailCall).
bool SameOnEveryRun(const std::vector<Call>& calls, size_t i) {
  if (calls[i].name.find(".log.") == std::string::npos || calls[i].kind != "write") return true;
  size_t k = 0;
  for (size_t j = 0; j <= i; ++j) k += calls[j].kind == "write" && calls[j].name == calls[i].name;
  return k <= 3;
}

std::map<std::string, std::string> Tree(const std::string& dir) { return tools_test::FileTree(dir); }

// What is not an input, and not in `skip` (a folder of logs).
std::map<std::string, std::string> Results(const std::map<std::string, std::string>& tree,
                                           const std::map<std::string, std::string>& inputs,
                                           const std::string& skip = "logs") {
  std::map<std::string, std::string> results;
  for (const auto& [name, bytes] : tree)
    if (inputs.count(name) == 0 && name != skip && name.rfind(skip + "/", 0) != 0) results[name] = bytes;
  return results;
}

// The names whose files differ between two trees (or are in one only).
std::string Differ(const std::map<std::string, std::string>& a, const std::map<std::string, std::string>& b) {
  std::string names;
  for (const auto& [name, bytes] : a)
    if (b.count(name) == 0 || b.at(name) != bytes) names += name + " ";
  for (const auto& entry : b)
    if (a.count(entry.first) == 0) names += entry.first + "(new) ";
  return names;
}

std::string Names(const std::map<std::string, std::string>& tree) {
  std::string names;
  for (const auto& entry : tree) names += entry.first + " ";
  return names;
}

// What a run leaves of its own besides its results: temporary names, notes
// and probes.
std::vector<std::string> LeftOfRuns(const std::map<std::string, std::string>& tree) {
  std::vector<std::string> left;
  for (const auto& entry : tree)
    if (entry.first.find(".partial-") != std::string::npos || entry.first.find("-commit-") != std::string::npos ||
        entry.first.find("-probe-") != std::string::npos)
      left.push_back(entry.first);
  return left;
}

std::map<std::string, std::string> WithoutLeftovers(std::map<std::string, std::string> tree) {
  for (const std::string& name : LeftOfRuns(tree)) tree.erase(name);
  return tree;
}

// Runs `one` for each of `count` cases on 4 threads (a folder each).
void OnThreads(size_t count, const std::function<void(size_t)>& one) {
  std::atomic<size_t> next_case{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < 4; ++w)
    workers.emplace_back([&] {
      for (size_t k; (k = next_case++) < count;) one(k);
    });
  for (std::thread& t : workers) t.join();
}

// The calibration of the suites: the shipped net on three images, one
// iteration, the run's log in logs/. (The statistics file, some 90 MB for
// this net, is kept only where a case needs it: WithDump.)
std::string Calibration(int iterations = 1, const std::string& more = "") {
  return "\"$SF\" --model=m.prototxt --weights=net.weights --iterations=" + std::to_string(iterations) +
         " --logtostderr=false --alsologtostderr=false --log_dir=logs " + more + "quantize";
}

// The calibration with the statistics kept in `dump`.
std::string WithDump(const std::string& more = "", const std::string& dump = "d.dist") {
  return Calibration(1, "--dump_dist=" + dump + " " + more);
}

// The folder of a case (w/ the inputs and logs/), its inputs, the set an
// earlier run left (three iterations, so that every result differs) and the
// set a run of Calibration() leaves over it.
struct Sets {
  std::map<std::string, std::string> inputs, earlier_tree, earlier, fresh;
};

void Prepare(const TempDir& dir) {
  fs::create_directories(dir / "w/logs");
  tools_test::ShippedNetOnThreeImages(dir / "w", MODEL_DIR);
}

const Sets& TheSets() {
  static const Sets sets = [] {
    Sets s;
    TempDir base;
    Prepare(base);
    s.inputs = Tree(base / "w");
    s.inputs.erase("logs");
    Result r = Bash(base.path(), Calibration(3));
    EXPECT_EQ(r.status, 0) << r.output;
    s.earlier_tree = Tree(base / "w");
    s.earlier = Results(s.earlier_tree, s.inputs);
    r = Bash(base.path(), Calibration());
    EXPECT_EQ(r.status, 0) << r.output;
    s.fresh = Results(Tree(base / "w"), s.inputs);
    EXPECT_EQ(Names(s.fresh), Names(s.earlier));
    for (const char* name : {"net.int8qmodel", "log/fashion_mnist_th.txt", "dist/distribution1.txt"})
      EXPECT_NE(s.fresh.at(name), s.earlier.at(name)) << name << " does not tell the two sets apart";
    return s;
  }();
  return sets;
}

// A case's folder over the earlier set (logs/ empty).
void LayEarlierSet(const TempDir& dir, const Sets& sets) {
  Prepare(dir);
  for (const auto& [name, bytes] : sets.earlier_tree) {
    if (name == "logs" || name.rfind("logs/", 0) == 0) continue;
    if (bytes == "/") {
      fs::create_directories(dir / ("w/" + name));
    } else {
      std::ofstream(dir / ("w/" + name), std::ios::binary) << bytes;
    }
  }
}

// A failed run: one line of the tool's that holds `words` (and ends with
// them when `at_end`), exit status `status`, the earlier set whole and
// nothing of the run left; then the next run ends well with this run's set
// whole and says nothing.
void ExpectFailedThenWell(const TempDir& dir, const Sets& sets, const Result& r, int status, const std::string& words,
                          bool at_end = false) {
  EXPECT_EQ(r.status, status) << r.output;
  const std::vector<std::string> lines = tools_test::MessageLines(r.output, "scalefinder: ");
  ASSERT_EQ(lines.size(), 1u) << r.output;
  if (at_end) {
    EXPECT_EQ(lines[0].substr(lines[0].size() - std::min(lines[0].size(), words.size())), words) << lines[0];
  } else {
    EXPECT_NE(lines[0].find(words), std::string::npos) << lines[0];
  }
  const std::map<std::string, std::string> tree = Tree(dir / "w");
  for (const auto& [name, bytes] : sets.inputs) EXPECT_TRUE(tree.count(name) != 0 && tree.at(name) == bytes) << name << " changed";
  EXPECT_TRUE(Results(tree, sets.inputs) == sets.earlier) << "not the earlier set whole: " << Names(tree);
  EXPECT_EQ(LeftOfRuns(tree), std::vector<std::string>{}) << Names(tree);
  const Result next = Bash(dir.path(), Calibration());
  EXPECT_EQ(next.status, 0) << next.output;
  EXPECT_EQ(tools_test::MessageLines(next.output, "scalefinder: "), std::vector<std::string>{}) << next.output;
  EXPECT_TRUE(Results(Tree(dir / "w"), sets.inputs) == sets.fresh) << Names(Tree(dir / "w"));
}

// A run that went well: status 0, no line, this run's set whole and
// nothing else of the run.
void ExpectWhole(const TempDir& dir, const Sets& sets, const Result& r) {
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(tools_test::MessageLines(r.output, "scalefinder: "), std::vector<std::string>{}) << r.output;
  const std::map<std::string, std::string> tree = Tree(dir / "w");
  EXPECT_TRUE(Results(tree, sets.inputs) == sets.fresh) << "not this run's set whole: " << Names(tree);
  EXPECT_EQ(LeftOfRuns(tree), std::vector<std::string>{}) << Names(tree);
}

// The invariant after a run whose one call failed with `err`. Status 0:
// this run's set whole, and at most one line, which says what could not be
// removed and stays (named by itself or by the folder that holds it); else
// one line with the error in the system's words, status 1 (2 for a
// --log_dir refused before work), the earlier set whole (this run's, when
// what failed is the log alone) and nothing of the run left. Then the next
// run ends well, with its set whole.
void ExpectTheInvariant(const TempDir& dir, const Sets& sets, const Result& r, int err) {
  const std::map<std::string, std::string> tree = Tree(dir / "w");
  for (const auto& [name, bytes] : sets.inputs)
    EXPECT_TRUE(tree.count(name) != 0 && tree.at(name) == bytes) << name << " changed";
  const std::map<std::string, std::string> results = Results(tree, sets.inputs);
  const std::vector<std::string> lines = tools_test::MessageLines(r.output, "scalefinder: ");
  const std::vector<std::string> left = LeftOfRuns(tree);
  if (r.status == 0) {
    EXPECT_TRUE(WithoutLeftovers(results) == sets.fresh) << "status 0 without this run's set: " << Names(tree) << r.output;
    ASSERT_LE(lines.size(), 1u) << r.output;
    if (lines.empty()) {
      EXPECT_EQ(left, std::vector<std::string>{}) << Names(tree);
    } else {
      EXPECT_EQ(lines[0].rfind("scalefinder: the results are in place, but ", 0), 0u) << lines[0];
      for (const std::string& name : left)
        EXPECT_NE(lines[0].find(name.substr(0, name.find('/'))), std::string::npos) << name << ": " << lines[0];
    }
  } else {
    EXPECT_TRUE(r.status == 1 || r.status == 2) << r.output;
    ASSERT_EQ(lines.size(), 1u) << r.output;
    EXPECT_NE(lines[0].find(std::strerror(err)), std::string::npos) << lines[0];
    // (The run's log alone lost: its other results are in place.)
    const bool log = lines[0].rfind("scalefinder: cannot write the log ", 0) == 0 ||
                     lines[0].rfind("scalefinder: cannot make the link ", 0) == 0;
    EXPECT_TRUE(results == (log ? sets.fresh : sets.earlier))
        << "not a set whole: " << Differ(log ? sets.fresh : sets.earlier, results) << r.output;
    EXPECT_EQ(left, std::vector<std::string>{}) << Names(tree);
  }
  const Result next = Bash(dir.path(), Calibration());
  EXPECT_EQ(next.status, 0) << next.output;
  EXPECT_TRUE(WithoutLeftovers(Results(Tree(dir / "w"), sets.inputs)) == sets.fresh) << Names(Tree(dir / "w"));
}

// The reads of `name` (a file's last part, as the injection names it) in a
// run's calls, each open of it apart: the global numbers of its first, a
// middle and its last read, for every open that reads it.
std::vector<size_t> ReadsOf(const std::vector<Call>& calls, const std::string& name) {
  std::vector<size_t> picked;
  std::vector<size_t> one;
  auto flush = [&] {
    if (one.empty()) return;
    picked.push_back(one.front());
    if (one.size() > 2) picked.push_back(one[one.size() / 2]);
    if (one.size() > 1) picked.push_back(one.back());
    one.clear();
  };
  for (size_t i = 0; i < calls.size(); ++i) {
    const Call& c = calls[i];
    if (c.name != name) continue;
    if (c.kind == "open" || c.kind == "close") flush();
    if (c.kind == "read") one.push_back(i);
  }
  flush();
  return picked;
}

// Item: a read that fails, or comes short or cut, on the first, a middle
// and the last read of each read of the definition, the weights, the run's
// copies of them and the data files. A failed or cut read ends the run in
// one line naming the user's file (the copy said plainly) and the error,
// status 1, the earlier set whole; a short read (fewer bytes than asked,
// which a read may always bring) changes nothing of the results.
TEST(FailingCalls, ScalefinderReadsEveryInputWholeOrEndsNamingIt) {
  const Sets& sets = TheSets();
  TempDir probe;
  LayEarlierSet(probe, sets);
  const std::vector<Call> calls = CallsOf(probe.path(), Calibration());
  struct File {
    std::string name;   // as the injection names its reads
    std::string named;  // what the line names
  };
  const File files[] = {
      {"m.prototxt", "--model=m.prototxt"},
      {"net.weights", "--weights=net.weights"},
      {"images.idx", "images.idx"},
      {"labels.idx", "labels.idx"},
  };
  struct Row {
    std::string fail, result, named;
  };
  std::vector<Row> rows;
  for (const File& f : files) {
    const std::vector<size_t> reads = ReadsOf(calls, f.name);
    EXPECT_FALSE(reads.empty()) << f.name << " is never read";
    for (size_t i : reads)
      for (const char* result : {"EIO", "short", "cut"}) rows.push_back({FailCall(calls, i, result), result, f.named});
  }
  // The run's own copies (in the rewrite's folder) of the definition and
  // the weights: their names end in .partial-XXXXXX.2.
  for (size_t i = 0; i < calls.size(); ++i)
    if (calls[i].kind == "read" && calls[i].name.find(".partial-") != std::string::npos)
      for (const char* result : {"EIO", "cut"})
        rows.push_back({FailCall(calls, i, result), result,
                        calls[i].name.rfind("m.prototxt", 0) == 0 ? "--model=m.prototxt" : "--weights=net.weights"});
  EXPECT_GE(rows.size(), 30u);
  OnThreads(rows.size(), [&](size_t k) {
    const Row& row = rows[k];
    SCOPED_TRACE(row.fail);
    TempDir dir;
    LayEarlierSet(dir, sets);
    const Result r = Bash(dir.path(), Failing(row.fail, Calibration()));
    if (row.result == "short") {
      ExpectWhole(dir, sets, r);
      return;
    }
    // (A cut read that was the file's last is its end: nothing is missing.)
    if (row.result == "cut" && r.status == 0) {
      ExpectWhole(dir, sets, r);
      return;
    }
    ExpectFailedThenWell(dir, sets, r, 1,
                         row.result == "EIO" ? std::string(std::strerror(EIO)) : "(it changed while it was read)", true);
    const std::vector<std::string> lines = tools_test::MessageLines(r.output, "scalefinder: ");
    if (!lines.empty()) {
      EXPECT_NE(lines[0].find(row.named), std::string::npos) << lines[0];
    }
  });
}

// Runs `run` in the background until the test hook `moment` (its output in
// ../NAME.out), as "NAME=$!".
std::string HeldAt(const std::string& moment, const std::string& run, const std::string& name) {
  return "ZV_TOOLS_STOP_AT=" + moment + " " + run + " > ../" + name + ".out 2>&1 & " + name + "=$!; " +
         tools_test::WaitUntil("{ has_text \"stopped at " + moment + "\" ../" + name + ".out || ! kill -0 $" + name +
                                   " 2>/dev/null; }",
                               3000, "0.02");
}

// Item: run A killed at each call of its commit while run B waits for it;
// B ends well with its whole set, tells A's note in one line and removes it,
// saying so: no note of A's outlives B.
TEST(FailingCalls, ARunKilledAtEachCallOfItsCommitLeavesNoNoteBehindTheRunThatWaited) {
  const Sets& sets = TheSets();
  constexpr size_t kMostCalls = 40;
  std::atomic<size_t> first_unreached{kMostCalls + 1};
  OnThreads(kMostCalls, [&](size_t k) {
    const size_t n = k + 1;
    if (n >= first_unreached) return;
    const std::string moment = "commit-call-" + std::to_string(n);
    SCOPED_TRACE(moment);
    TempDir dir;
    LayEarlierSet(dir, sets);
    const std::string waiting = "scalefinder: waiting for another run to finish putting its results in place";
    const Result r = Bash(
        dir.path(), "set -m; " + HeldAt(moment, Calibration(), "a") +
                        "has_text \"stopped at\" ../a.out || { wait $a; echo not reached; exit 99; }; " +
                        Calibration() + " > ../b.out 2>&1 & b=$!; " +
                        tools_test::WaitUntil("has_text \"waiting for another run\" ../b.out", 3000, "0.02") +
                        "kill -KILL $a; wait $b; s=$?; cat ../b.out; exit $s");
    if (r.status == 99) {
      for (size_t seen = first_unreached; n < seen && !first_unreached.compare_exchange_weak(seen, n);) {
      }
      return;
    }
    EXPECT_EQ(r.status, 0) << r.output;
    const std::vector<std::string> lines = tools_test::MessageLines(r.output, "scalefinder: ");
    // (Killed after its note was removed, it left none: B only waited.)
    ASSERT_TRUE(lines.size() == 1u || lines.size() == 3u) << r.output;
    EXPECT_EQ(lines[0].substr(0, waiting.size()), waiting);
    if (lines.size() == 3u) {
      EXPECT_NE(lines[1].find("scalefinder-commit-"), std::string::npos) << lines[1];
      EXPECT_EQ(lines[2].rfind("scalefinder: removed ", 0), 0u) << lines[2];
    }
    const std::map<std::string, std::string> tree = Tree(dir / "w");
    for (const auto& entry : tree) EXPECT_EQ(entry.first.find("-commit-"), std::string::npos) << entry.first;
    EXPECT_TRUE(WithoutLeftovers(Results(tree, sets.inputs)) == sets.fresh) << Names(tree);
  });
  EXPECT_GT(first_unreached.load(), 20u) << "the commit made fewer calls than its set needs";
}

// Item: the run's log (--log_dir) that cannot be made, or loses lines, or
// whose link cannot be made: one line naming it and the error, status 1;
// the other results are in place, and nothing else of the run is left.
TEST(FailingCalls, EachFailureOfTheRunsLogIsSaidWithStatusOne) {
  const Sets& sets = TheSets();
  struct Row {
    const char* fail;
    std::string line;  // the line's start
    int err;
  };
  const Row rows[] = {
      {"open@.log.INFO:1:ENOSPC", "scalefinder: cannot write the log into --log_dir=logs/: its file (scalefinder.INFO) could not be made", ENOSPC},
      {"open@.log.INFO:1:EMFILE", "scalefinder: cannot write the log into --log_dir=logs/: its file (scalefinder.INFO) could not be made", EMFILE},
      {"open@.log.INFO:1:EACCES", "scalefinder: cannot write the log into --log_dir=logs/: its file (scalefinder.INFO) could not be made", EACCES},
      {"write@.log.INFO:1:EIO", "scalefinder: cannot write the log --log_dir=logs/scalefinder.", EIO},
      {"write@.log.INFO:5:ENOSPC", "scalefinder: cannot write the log --log_dir=logs/scalefinder.", ENOSPC},
      {"write@.log.INFO:all:EDQUOT", "scalefinder: cannot write the log --log_dir=logs/scalefinder.", EDQUOT},
      {"write@.log.INFO:3:short", "", 0},
      {"link@scalefinder.INFO:1:EIO", "scalefinder: cannot make the link --log_dir=logs/scalefinder.INFO to the run's log", EIO},
  };
  OnThreads(sizeof rows / sizeof rows[0], [&](size_t k) {
    const Row& row = rows[k];
    SCOPED_TRACE(row.fail);
    TempDir dir;
    LayEarlierSet(dir, sets);
    const Result r = Bash(dir.path(), Failing(row.fail, Calibration()));
    const std::map<std::string, std::string> tree = Tree(dir / "w");
    EXPECT_TRUE(Results(tree, sets.inputs) == sets.fresh) << "not this run's set whole: " << Names(tree);
    EXPECT_EQ(LeftOfRuns(tree), std::vector<std::string>{}) << Names(tree);
    const std::vector<std::string> lines = tools_test::MessageLines(r.output, "scalefinder: ");
    if (row.line.empty()) {
      EXPECT_EQ(r.status, 0) << r.output;
      EXPECT_EQ(lines, std::vector<std::string>{}) << r.output;
      return;
    }
    EXPECT_EQ(r.status, 1) << r.output;
    ASSERT_EQ(lines.size(), 1u) << r.output;
    EXPECT_EQ(lines[0].substr(0, row.line.size()), row.line);
    EXPECT_NE(lines[0].find(std::strerror(row.err)), std::string::npos) << lines[0];
    EXPECT_EQ(r.output.find("Could not create"), std::string::npos) << r.output;
  });
}

// Item: each call after a temporary file or folder is made (opening the
// folder, reading what it is, listing it), failing: one line with the real
// error (never "File exists"), the earlier set whole and no temporary left.
TEST(FailingCalls, ACallFailingRightAfterATemporaryIsMadeLeavesNothingAndSaysTheRealError) {
  const Sets& sets = TheSets();
  TempDir probe;
  LayEarlierSet(probe, sets);
  const std::vector<Call> calls = CallsOf(probe.path(), Calibration());
  std::vector<std::pair<std::string, int>> rows;
  for (size_t k = 0; k + 1 < calls.size(); ++k) {
    const Call& c = calls[k];
    const bool made = c.name.find(".partial-") != std::string::npos && (c.kind == "mkdir" || c.kind == "open");
    if (!made) continue;
    // The calls on what was just made, up to the next call on another name.
    for (size_t j = k + 1; j < calls.size() && j < k + 5 && calls[j].name == c.name; ++j)
      for (int err : {EMFILE, EIO}) rows.push_back({FailCall(calls, j, std::to_string(err)), err});
  }
  EXPECT_GE(rows.size(), 8u);
  OnThreads(rows.size(), [&](size_t k) {
    const auto& [fail, err] = rows[k];
    SCOPED_TRACE(fail + " (" + std::strerror(err) + ")");
    TempDir dir;
    LayEarlierSet(dir, sets);
    const Result r = Bash(dir.path(), Failing(fail, Calibration()));
    ExpectTheInvariant(dir, sets, r, err);
    EXPECT_EQ(r.output.find("File exists"), std::string::npos) << r.output;
  });
}

// Item: dist/ or log/ that cannot be listed (no permission, a failing disk,
// no descriptor left): one line that says so, naming the folder, not a
// file "."; the earlier set whole.
TEST(FailingCalls, AFolderThatCannotBeListedIsSaidAsSuch) {
  const Sets& sets = TheSets();
  struct Row {
    const char* fail;
    std::string line;
  };
  const Row rows[] = {
      {"list@dist:1:EACCES", "scalefinder: cannot replace dist/ with the histograms of this run: cannot list dist/: Permission denied"},
      {"list@dist:2:EIO", "scalefinder: cannot replace dist/ with the histograms of this run: cannot list dist/: Input/output error"},
      {"list@log:1:EMFILE", "scalefinder: cannot replace log/ with the thresholds of this run: cannot list log/: Too many open files"},
      {"list@log:2:EIO", "scalefinder: cannot replace log/ with the thresholds of this run: cannot list log/: Input/output error"},
  };
  OnThreads(sizeof rows / sizeof rows[0], [&](size_t k) {
    const Row& row = rows[k];
    SCOPED_TRACE(row.fail);
    TempDir dir;
    LayEarlierSet(dir, sets);
    const Result r = Bash(dir.path(), Failing(row.fail, Calibration()));
    EXPECT_EQ(tools_test::MessageLines(r.output, "scalefinder: "), std::vector<std::string>{row.line}) << r.output;
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(Results(Tree(dir / "w"), sets.inputs) == sets.earlier) << Names(Tree(dir / "w"));
  });
}

// Items: the lines a user meets, each true and alone, with its status.
TEST(FailingCalls, EachLineSaysWhatHappened) {
  const Sets& sets = TheSets();
  struct Row {
    const char* what;
    std::string run;
    int status;
    std::vector<std::string> lines;  // exactly, or their starts where they end in "..."
  };
  const Row rows[] = {
      {"an early refusal with --log_dir: no second line about the log",
       "\"$SF\" --logtostderr=false --log_dir=logs --model=m.prototxt quantize", 2,
       {"scalefinder: --weights is not given"}},
      {"a read error on the weights",
       Failing("read@net.weights:1:EIO", Calibration()), 1,
       {"scalefinder: cannot read --weights=net.weights: Input/output error"}},
      {"a read error on the definition",
       Failing("read@m.prototxt:1:EIO", Calibration()), 1,
       {"scalefinder: cannot read --model=m.prototxt: Input/output error"}},
      {"a data file that cannot be opened",
       Failing("open@images.idx:1:EACCES", Calibration()), 1,
       {"scalefinder: --model=m.prototxt: Data layer 'data': cannot read images images.idx: Permission denied"}},
      {"no descriptor left for the folder of the histograms",
       Failing("open@dist:1:EMFILE", Calibration()), 1,
       {"scalefinder: ...Too many open files"}},
      {"the log folder that cannot be listed after the commit: the log is whole",
       Failing("list@logs:all:EIO", Calibration()), 0, {}},
      {"--dump_dist beside --load_dist: said, not written",
       WithDump("", "../d.dist") + " > /dev/null 2>&1 && " + WithDump("--load_dist=../d.dist ", "other.dist"), 0,
       {"scalefinder: --dump_dist=other.dist is not written: with --load_dist=../d.dist the statistics are read from that file, not gathered, and it keeps them already"}},
      {"--dump_dist and --load_dist naming one file",
       WithDump("", "../d.dist") + " > /dev/null 2>&1 && cp ../d.dist ../kept.dist && " +
           WithDump("--load_dist=../d.dist ", "../d.dist") + "; s=$?; cmp -s ../d.dist ../kept.dist || echo changed; exit $s",
       1, {"scalefinder: --dump_dist=../d.dist names the same file as --load_dist=../d.dist: an output never replaces an input"}},
  };
  OnThreads(sizeof rows / sizeof rows[0], [&](size_t k) {
    const Row& row = rows[k];
    SCOPED_TRACE(row.what);
    TempDir dir;
    LayEarlierSet(dir, sets);
    const Result r = Bash(dir.path(), row.run);
    EXPECT_EQ(r.status, row.status) << r.output;
    const std::vector<std::string> lines = tools_test::MessageLines(r.output, "scalefinder: ");
    ASSERT_EQ(lines.size(), row.lines.size()) << r.output;
    for (size_t j = 0; j < lines.size(); ++j) {
      const std::string& want = row.lines[j];
      if (want.size() > 3 && want.compare(want.size() - 3, 3, "...") == 0) {
        EXPECT_EQ(lines[j].substr(0, want.size() - 3), want.substr(0, want.size() - 3));
      } else if (want.find("...") != std::string::npos) {
        const size_t dots = want.find("...");
        EXPECT_EQ(lines[j].substr(0, dots), want.substr(0, dots));
        const std::string end = want.substr(dots + 3);
        EXPECT_EQ(lines[j].substr(lines[j].size() - std::min(lines[j].size(), end.size())), end) << lines[j];
      } else {
        EXPECT_EQ(lines[j], want);
      }
    }
    const std::map<std::string, std::string> tree = Tree(dir / "w");
    EXPECT_EQ(LeftOfRuns(tree), std::vector<std::string>{}) << Names(tree);
    EXPECT_EQ(tree.count("other.dist"), 0u) << "a --dump_dist beside --load_dist was written";
    EXPECT_EQ(r.output.find("changed"), std::string::npos) << "the statistics loaded changed";
  });
}

// Item: the statistics written to standard output come alone, and load
// back: the tool's own lines go to standard error then.
TEST(FailingCalls, StatisticsOnStandardOutputComeAloneAndLoadBack) {
  const Sets& sets = TheSets();
  TempDir dir;
  LayEarlierSet(dir, sets);
  const Result dumped = Bash(dir.path(), WithDump("", "../d.dist"));
  ASSERT_EQ(dumped.status, 0) << dumped.output;
  const Result r = Bash(dir.path(), WithDump("", "/dev/stdout") + " > ../s.dist 2> ../err.txt; s=$?; cat ../err.txt; exit $s");
  EXPECT_EQ(r.status, 0) << r.output;
  const std::map<std::string, std::string> got = Tree(dir.path());
  EXPECT_TRUE(got.at("s.dist") == got.at("d.dist")) << "standard output holds " << got.at("s.dist").size()
                                                     << " bytes, the statistics " << got.at("d.dist").size();
  EXPECT_NE(r.output.find("get distribute iterations"), std::string::npos) << "the progress lines are lost";
  const Result loaded = Bash(dir.path(), "\"$SF\" --model=m.prototxt --weights=net.weights --load_dist=../s.dist quantize");
  EXPECT_EQ(loaded.status, 0) << loaded.output;
  EXPECT_EQ(tools_test::MessageLines(loaded.output, "scalefinder: "), std::vector<std::string>{}) << loaded.output;
}

// Item: a close that fails on each kind of output: one line naming the
// output as the user knows it and the error, status 1, the earlier set
// whole, nothing left.
TEST(FailingCalls, AFailingCloseOnEachOutputEndsTheRunBeforeItsSetIsInPlace) {
  const Sets& sets = TheSets();
  struct Row {
    const char* name;   // the temporary's name, as the injection names it
    std::string shown;  // the output the line names
  };
  const Row rows[] = {
      {"net.int8qmodel.partial-", "net.int8qmodel"},
      {"net_deploy_int8_unique_top.prototxt.partial-", "net_deploy_int8_unique_top.prototxt"},
      {"net_deploy_fp32_unique_top.prototxt.partial-", "net_deploy_fp32_unique_top.prototxt"},
      {"d.dist.partial-", "d.dist"},
      {"distribution0.txt.partial-", "dist/distribution0.txt"},
      {"fashion_mnist_th.txt.partial-", "log/fashion_mnist_th.txt"},
      {"fashion_mnist_layer_name.txt.partial-", "log/fashion_mnist_layer_name.txt"},
  };
  OnThreads(2 * (sizeof rows / sizeof rows[0]), [&](size_t k) {
    const Row& row = rows[k / 2];
    const int err = k % 2 == 0 ? EIO : EDQUOT;
    SCOPED_TRACE(std::string(row.name) + " " + std::strerror(err));
    TempDir dir;
    LayEarlierSet(dir, sets);
    const Result r =
        Bash(dir.path(), Failing("close@" + std::string(row.name) + ":1:" + std::to_string(err), WithDump()));
    ExpectFailedThenWell(dir, sets, r, 1, "cannot write " + row.shown + ": " + std::strerror(err));
  });
}

// Whether the tools are a sanitizer build (each of their runs several times
// slower).
bool Sanitized() {
  static const bool sanitized = tools_test::Shell("grep -q __asan_init '" SCALEFINDER_BIN "'").status == 0;
  return sanitized;
}

// The sweep's size: every call with ZV_TOOLS_SWEEP=all, every N-th with
// ZV_TOOLS_SWEEP=N, else about `default_cases` calls spread over the run (a
// third of them in a sanitizer build), within a minute or two of CI time.
size_t SweepStride(size_t calls, size_t default_cases) {
  const char* asked = std::getenv("ZV_TOOLS_SWEEP");
  if (asked != nullptr && std::string(asked) == "all") return 1;
  if (asked != nullptr && std::atoi(asked) > 0) return static_cast<size_t>(std::atoi(asked));
  return std::max<size_t>(1, calls / (Sanitized() ? default_cases / 3 : default_cases));
}

// The errors the sweep fails calls with, in turn.
const int kSweepErrors[] = {EIO, ENOSPC, EACCES, EMFILE, EROFS, EDQUOT, EPERM, ENOLCK, EFBIG};

// A sweep: every file-system call of a short calibration (with --dump_dist
// and --log_dir) failed in turn, over an earlier set. Status 0: this run's
// set whole, and at most one line, which names what could not be removed
// (and stays); else one line with the error in the system's words, status 1
// (2 for a --log_dir refused before work), the earlier set whole (or, for a
// log that lost lines, this run's set), and nothing of the run left. Then
// the next run ends well.
TEST(FailingCalls, SweepEveryCallOfAShortCalibrationFailedInTurn) {
  const Sets& sets = TheSets();
  TempDir probe;
  LayEarlierSet(probe, sets);
  const std::vector<Call> calls = CallsOf(probe.path(), Calibration());
  ASSERT_GT(calls.size(), 100u);
  const size_t stride = SweepStride(calls.size(), 60);
  struct Case {
    std::string command;
    Call call;
    std::string fail;  // the entry that fails it, with the error
  };
  std::vector<Case> cases;
  auto add = [&](const std::string& command, const std::vector<Call>& of, size_t i) {
    const int err = kSweepErrors[cases.size() % (sizeof kSweepErrors / sizeof kSweepErrors[0])];
    if (SameOnEveryRun(of, i)) cases.push_back({command, of[i], FailCall(of, i, std::to_string(err))});
  };
  for (size_t k = 0; k < calls.size(); k += stride) add(Calibration(), calls, k);
  // The statistics file's own calls (--dump_dist): its making, its first,
  // a middle and its last write, and what follows them.
  const std::vector<Call> dumping = CallsOf(probe.path(), WithDump());
  std::vector<size_t> dump;
  for (size_t i = 0; i < dumping.size(); ++i)
    if (dumping[i].name.rfind("d.dist", 0) == 0) dump.push_back(i);
  ASSERT_GT(dump.size(), 8u);
  std::vector<size_t> writes;
  for (size_t k = 0; k < dump.size(); ++k)
    if (dumping[dump[k]].kind == "write") writes.push_back(k);
  ASSERT_FALSE(writes.empty());
  std::set<size_t> chosen = {0, 1, writes.front(), writes[writes.size() / 2], writes.back()};
  for (size_t k = writes.back() + 1; k < dump.size(); ++k) chosen.insert(k);
  for (size_t k : chosen) add(WithDump(), dumping, dump[k]);
  std::cout << "the run's file-system calls: " << calls.size() << " (" << dumping.size()
            << " with --dump_dist); failed in turn: " << cases.size() << std::endl;
  OnThreads(cases.size(), [&](size_t p) {
    const Call& c = cases[p].call;
    const int err = std::atoi(cases[p].fail.substr(cases[p].fail.rfind(':') + 1).c_str());
    SCOPED_TRACE("call " + std::to_string(c.n) + ": " + cases[p].fail + " (" + std::strerror(err) + ")" +
                 (cases[p].command == Calibration() ? "" : " (--dump_dist)"));
    TempDir dir;
    LayEarlierSet(dir, sets);
    const Result r =
        Bash(dir.path(), Failing(cases[p].fail, cases[p].command) +
                             "; s=$?; if [ -e d.dist ]; then cmp -s d.dist \"" + (probe / "w/d.dist") +
                             "\" || echo the statistics are not whole; rm -f d.dist; fi; exit $s");
    EXPECT_EQ(r.output.find("the statistics are not whole"), std::string::npos) << r.output;
    ExpectTheInvariant(dir, sets, r, err);
  });
}

// layerspill's float dump of the shipped net, in a folder that holds
// nothing else of the run's.
const char kSpill[] = "\"$LS\" m.prototxt net.weights 1 FLOAT";

// The files of the dump folders (log_*) in `tree`, by their names inside.
std::map<std::string, std::string> Spilled(const std::map<std::string, std::string>& tree) {
  std::map<std::string, std::string> files;
  for (const auto& [name, bytes] : tree)
    if (name.rfind("log_", 0) == 0 && name.find('/') != std::string::npos) files[name.substr(name.find('/') + 1)] = bytes;
  return files;
}

// A sweep of layerspill's calls, and its reads and closes: status 0 with a
// whole dump, or one line with the error and status 1 with no dump and
// nothing of the run left; then the next run ends well.
TEST(FailingCalls, LayerspillReadsWholeClosesCheckedAndSweepOfItsCalls) {
  TempDir ref;
  Prepare(ref);
  const Result whole = Bash(ref.path(), kSpill);
  ASSERT_EQ(whole.status, 0) << whole.output;
  const std::map<std::string, std::string> dump = Spilled(Tree(ref / "w"));
  ASSERT_FALSE(dump.empty());
  const std::vector<Call> calls = CallsOf(ref.path(), kSpill);
  std::vector<std::pair<std::string, int>> rows;
  for (const char* name : {"m.prototxt", "net.weights", "images.idx", "labels.idx"})
    for (size_t i : ReadsOf(calls, name)) {
      rows.push_back({FailCall(calls, i, "EIO"), EIO});
      rows.push_back({FailCall(calls, i, "short"), 0});
    }
  // The calls right after the dump's folder is made, under its temporary
  // name: nothing of it is left, and the line has the real error.
  for (size_t k = 0; k + 1 < calls.size(); ++k) {
    if (calls[k].kind != "mkdir" || calls[k].name.find(".partial-") == std::string::npos) continue;
    for (size_t j = k + 1; j < calls.size() && j < k + 5 && calls[j].name == calls[k].name; ++j)
      for (int err : {EMFILE, EIO}) rows.push_back({FailCall(calls, j, std::to_string(err)), err});
  }
  rows.push_back({"close@_float.txt:1:EIO", EIO});
  rows.push_back({"close@_float.txt:3:EDQUOT", EDQUOT});
  rows.push_back({"close@label_fixpoint.txt:1:ENOSPC", ENOSPC});
  rows.push_back({"stat@log_:1:EMFILE", EMFILE});
  const size_t stride = SweepStride(calls.size(), 30);
  for (size_t k = 0; k < calls.size(); k += stride)
    if (SameOnEveryRun(calls, k))
      rows.push_back({FailCall(calls, k, std::to_string(kSweepErrors[k % 9])), kSweepErrors[k % 9]});
  OnThreads(rows.size(), [&](size_t k) {
    const auto& [fail, err] = rows[k];
    SCOPED_TRACE(fail);
    TempDir dir;
    Prepare(dir);
    const Result r = Bash(dir.path(), Failing(fail, kSpill));
    const std::map<std::string, std::string> tree = Tree(dir / "w");
    EXPECT_EQ(LeftOfRuns(tree), std::vector<std::string>{}) << Names(tree);
    const std::vector<std::string> lines = tools_test::MessageLines(r.output, "layerspill: ");
    // (A dump file whose close failed may not be whole: never status 0.)
    if (fail.rfind("close@", 0) == 0) {
      EXPECT_EQ(r.status, 1) << r.output;
    }
    if (r.status == 0) {
      EXPECT_TRUE(Spilled(tree) == dump) << "status 0 without the whole dump: " << Names(tree) << r.output;
      EXPECT_EQ(lines, std::vector<std::string>{}) << r.output;
    } else {
      EXPECT_NE(err, 0) << "a short read failed the run: " << r.output;
      EXPECT_EQ(r.status, 1) << r.output;
      ASSERT_EQ(lines.size(), 1u) << r.output;
      if (err != 0) {
        EXPECT_NE(lines[0].find(std::strerror(err)), std::string::npos) << lines[0];
      }
      EXPECT_TRUE(Spilled(tree).empty()) << "a failed run left a dump: " << Names(tree);
    }
    const Result next = Bash(dir.path(), kSpill);
    EXPECT_EQ(next.status, 0) << next.output;
  });
}

// zvcard --trace: the trace's temporary that cannot be made, looked at,
// written, flushed, closed or put in place (a full disk, a failing one, no
// descriptor left): one line, status 1, the earlier trace whole, no
// temporary left; and a sweep of its calls.
TEST(FailingCalls, ZvcardTraceThatCannotBeWrittenEndsWithStatusOneAndLeavesNothing) {
  const std::string script = "printf \"write32 0x101000000 7 8\\nsend 999\\nread32 0x101000000 2\\nquit\\n\" > s.zv; ";
  const std::string run = "\"$ZV\" --trace t.txt s.zv";
  TempDir ref;
  Prepare(ref);
  const Result whole = Bash(ref.path(), script + run);
  ASSERT_EQ(whole.status, 0) << whole.output;
  const std::string trace = Tree(ref / "w").at("t.txt");
  const std::vector<Call> calls = CallsOf(ref.path(), run);
  std::vector<std::pair<std::string, int>> rows = {
      {"open@t.txt.partial:1:ENOSPC", ENOSPC}, {"open@t.txt.partial:1:EMFILE", EMFILE},
      {"open@t.txt.partial:1:EIO", EIO},       {"stat@t.txt.partial:1:EIO", EIO},
      {"write@t.txt.partial:1:ENOSPC", ENOSPC}, {"sync@t.txt.partial:1:EIO", EIO},
      {"close@t.txt.partial:1:EDQUOT", EDQUOT}, {"chmod@t.txt.partial:1:EPERM", EPERM},
      {"rename@t.txt.partial:1:EXDEV", EXDEV},  {"read@s.zv:1:EIO", EIO},
      {"read@s.zv:1:short", 0},
  };
  const size_t stride = SweepStride(calls.size(), 30);
  for (size_t k = 0; k < calls.size(); k += stride)
    rows.push_back({FailCall(calls, k, std::to_string(kSweepErrors[k % 9])), kSweepErrors[k % 9]});
  OnThreads(rows.size(), [&](size_t k) {
    const auto& [fail, err] = rows[k];
    SCOPED_TRACE(fail);
    TempDir dir;
    Prepare(dir);
    std::ofstream(dir / "w/t.txt") << "the earlier trace\n";
    const Result r = Bash(dir.path(), script + Failing(fail, run));
    const std::map<std::string, std::string> tree = Tree(dir / "w");
    const std::vector<std::string> lines = tools_test::MessageLines(r.output, "zvcard: ");
    const std::vector<std::string> left = LeftOfRuns(tree);
    if (r.status == 0) {
      EXPECT_EQ(tree.at("t.txt"), trace) << "status 0 without the whole trace";
      // (An earlier trace that could not be removed stays, and is said.)
      ASSERT_LE(lines.size(), 1u) << r.output;
      if (lines.empty()) {
        EXPECT_EQ(left, std::vector<std::string>{}) << Names(tree);
      } else {
        EXPECT_EQ(lines[0].rfind("zvcard: --trace t.txt: the results are in place, but ", 0), 0u) << lines[0];
        for (const std::string& name : left) EXPECT_NE(lines[0].find(name), std::string::npos) << lines[0];
      }
      return;
    }
    EXPECT_EQ(left, std::vector<std::string>{}) << Names(tree);
    EXPECT_NE(err, 0) << "a short read failed the run: " << r.output;
    ASSERT_EQ(lines.size(), 1u) << r.output;
    // (A script that cannot be read is a usage error, 2; an output, 1.)
    EXPECT_EQ(r.status, lines[0].rfind("zvcard: s.zv: ", 0) == 0 ? 2 : 1) << r.output;
    if (err != 0) {
      EXPECT_NE(lines[0].find(std::strerror(err)), std::string::npos) << lines[0];
    }
    EXPECT_EQ(tree.at("t.txt"), "the earlier trace\n");
  });
}

}  // namespace
