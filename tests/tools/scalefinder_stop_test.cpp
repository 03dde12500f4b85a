// scalefinder stopped at each moment of a run over an earlier run's results,
// by each signal that ends it (and by a reader of its output that goes away),
// then the same command again. The invariant: the results (the 8-bit model,
// its definitions, the rewritten weights, dist/ and log/) are the earlier
// run's whole or this run's whole, never a mix and never fewer; the inputs
// are byte for byte as they were; no process the run started is left; a set
// cut short by a SIGKILL shows as a note that says which outputs are new,
// which the next run reports (never completes, never claims whole); and the
// next run leaves what an uninterrupted run leaves.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "../support/default_signals.h"
#include "test_util.hpp"

using tools_test::TempDir;

namespace fs = std::filesystem;

namespace {

struct Result {
  int status;          // exit status of the last command, or 128 + signal
  std::string output;  // standard output and error
};

// Runs the bash commands `script` in `dir`/w ($SF the program, $PIDS where
// the rewriter stand-in notes its processes), with no core files.
Result Bash(const std::string& dir, const std::string& script) {
  const std::string cmd = "cd '" + dir + "/w' && env -u PYTHONPATH PATH=/usr/bin:/bin GLOG_logtostderr=1 SF='" +
                          SCALEFINDER_BIN + "' PIDS='" + dir + "/pids' /bin/bash -c 'ulimit -c 0; " + script +
                          "' 2>&1";
  const tools_test::ShellResult r = tools_test::Shell(cmd);
  return {r.status, r.output};
}

// The calibration with the rewriter stand-in of `dir` first on PATH, one
// simple command (so that $! is the program's own process).
std::string Calibration(const std::string& dir, int iterations = 1, const std::string& more = "") {
  return "PATH=\"" + dir + "/bin:$PATH\" \"$SF\" --model=m.prototxt --weights=net.weights --iterations=" +
         std::to_string(iterations) + " " + more + "--per_channel quantize";
}

std::map<std::string, std::string> Tree(const std::string& dir) {
  std::map<std::string, std::string> tree;
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return tree;  // gone: nothing
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    const std::string name = e.path().lexically_relative(dir).string();
    if (e.is_directory()) {
      tree[name] = "/";
    } else if (!e.is_regular_file()) {
      tree[name] = "|";  // a pipe is not read
    } else {
      std::ifstream in(e.path(), std::ios::binary);
      tree[name] = std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
  }
  return tree;
}

// The run's results in a tree: what is not an input.
std::map<std::string, std::string> Results(const std::map<std::string, std::string>& tree,
                                           const std::map<std::string, std::string>& inputs) {
  std::map<std::string, std::string> results;
  for (const auto& [name, bytes] : tree)
    if (inputs.count(name) == 0) results[name] = bytes;
  return results;
}

std::string Names(const std::map<std::string, std::string>& tree) {
  std::string names;
  for (const auto& entry : tree) names += entry.first + " ";
  return names;
}

// The processes of the rewriter stand-in (its own, and its child that would
// outlive it) that are still running,
// after giving them a moment to end.
std::vector<int> LiveProcesses(const std::string& pids) {
  std::vector<int> all;
  if (fs::is_directory(pids))
    for (const auto& e : fs::directory_iterator(pids)) {
      std::ifstream in(e.path());
      for (int pid; in >> pid;) all.push_back(pid);
    }
  std::vector<int> live;
  for (int wait = 0; wait < 100; ++wait) {
    live.clear();
    for (int pid : all) {
      std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
      std::string line;
      if (!std::getline(stat, line)) continue;
      const size_t close = line.rfind(')');
      if (close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z') live.push_back(pid);
    }
    if (live.empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return live;
}

// The folder of a case: w/ the working folder with the shipped net (inputs),
// bin/ a rewriter, pids/ where it notes its processes.
void Prepare(const TempDir& dir) {
  fs::create_directories(dir / "w");
  fs::create_directories(dir / "pids");
  tools_test::ShippedNetOnThreeImages(dir / "w", MODEL_DIR);
  // The rewriter is started as "python3 -m Net_Refiner ...": this one leaves
  // the net as it is, and starts a process that would outlive it.
  fs::create_directories(dir / "bin");
  // Written through a descriptor closed on exec: a case on another thread
  // that starts a process meanwhile must not hold it open for writing, or
  // starting the script fails ("Text file busy").
  const std::string script =
      "#!/bin/sh\n"
      "for w in \"$@\"; do case \"$w\" in --proto_fp32=*) p=${w#*=};; --model_fp32=*) m=${w#*=};;\n"
      "  --postfix=*) x=${w#*=};; esac; done\n"
      "sleep 60 &\n"
      "echo $$ $! > \"$PIDS/$$\"\n"
      "cp \"$p\" \"$p$x\" && cp \"$m\" \"$m$x\"\n";
  FILE* out = std::fopen((dir / "bin/python3").c_str(), "we");
  ASSERT_NE(out, nullptr);
  std::fwrite(script.data(), 1, script.size(), out);
  std::fclose(out);
  fs::permissions(dir / "bin/python3", fs::perms::owner_all);
}

const char kInterrupted[] = "; this run's temporary files are removed";
const char kMixed[] = "scalefinder: a run killed while it put its results in place left these outputs new: ";

bool HasTemporary(const std::map<std::string, std::string>& tree) {
  for (const auto& entry : tree)
    if (entry.first.find(".partial-") != std::string::npos) return true;
  return false;
}

// A note of a commit (not the temporary it is written under first).
bool IsNote(const std::string& name) {
  return name.rfind("scalefinder-commit-", 0) == 0 && name.size() > 8 && name.substr(name.size() - 8) == ".journal";
}

bool HasJournal(const std::map<std::string, std::string>& tree) {
  for (const auto& entry : tree)
    if (IsNote(entry.first)) return true;
  return false;
}

// A tree without what a SIGKILL leaves: temporary names and the note.
std::map<std::string, std::string> WithoutLeftovers(std::map<std::string, std::string> tree) {
  for (auto it = tree.begin(); it != tree.end();)
    it = it->first.find(".partial-") != std::string::npos || it->first.rfind("scalefinder-commit-", 0) == 0
             ? tree.erase(it)
             : std::next(it);
  return tree;
}

// The results by output: a folder's files under "dist/" or "log/", a file
// under its name.
std::map<std::string, std::map<std::string, std::string>> ByOutput(const std::map<std::string, std::string>& tree) {
  std::map<std::string, std::map<std::string, std::string>> outputs;
  for (const auto& [name, bytes] : tree) {
    const size_t slash = name.find('/');
    outputs[slash == std::string::npos ? (bytes == "/" ? name + "/" : name) : name.substr(0, slash + 1)][name] = bytes;
  }
  return outputs;
}

// The outputs a note of the current folder calls new (and "moving": either),
// read as a user would: "<state> <n>:<name> <n>:<temporary>" lines.
struct NoteSays {
  bool found = false;
  std::set<std::string> fresh, moving, earlier;
};
NoteSays ReadNote(const std::map<std::string, std::string>& tree) {
  NoteSays says;
  for (const auto& [name, text] : tree) {
    if (!IsNote(name)) continue;
    says.found = true;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("#", 0) == 0) continue;
      std::istringstream fields(line);
      std::string state, field;
      if (!(fields >> state >> field) || field.find(':') == std::string::npos) continue;
      const std::string output = field.substr(field.find(':') + 1);
      (state == "new" ? says.fresh : state == "moving" ? says.moving : says.earlier).insert(output);
    }
  }
  return says;
}

// The results after a SIGKILL: the earlier set whole, this run's whole, or a
// mix whose note says truly which outputs are new.
void ExpectWholeOrToldMixed(const std::map<std::string, std::string>& results,
                            const std::map<std::string, std::string>& earlier,
                            const std::map<std::string, std::string>& fresh) {
  const auto now = ByOutput(WithoutLeftovers(results)), was = ByOutput(earlier), is = ByOutput(fresh);
  const NoteSays note = ReadNote(results);
  if (!note.found) {
    EXPECT_TRUE(now == was || now == is) << "a mix without a note: " << Names(results);
    return;
  }
  EXPECT_EQ(note.fresh.size() + note.moving.size() + note.earlier.size(), is.size()) << Names(results);
  for (const auto& [output, files] : is) {
    SCOPED_TRACE(output);
    const bool is_new = now.count(output) != 0 && now.at(output) == files;
    const bool is_earlier = now.count(output) != 0 && now.at(output) == was.at(output);
    if (note.fresh.count(output) != 0) {
      EXPECT_TRUE(is_new) << "the note calls it new";
    } else if (note.earlier.count(output) != 0) {
      EXPECT_TRUE(is_earlier) << "the note calls it earlier";
    } else {
      EXPECT_TRUE(note.moving.count(output) != 0 && (is_new || is_earlier)) << "the note does not name it";
    }
  }
}

// The inputs, the earlier set (made with another number of iterations, so
// that every result differs) and the set an uninterrupted run leaves over it.
struct Sets {
  std::map<std::string, std::string> inputs, earlier_tree, earlier, fresh;
};

Sets MakeSets() {
  Sets sets;
  TempDir base;
  Prepare(base);
  sets.inputs = Tree(base / "w");
  Result r = Bash(base.path(), Calibration(base.path(), 3));
  EXPECT_EQ(r.status, 0) << r.output;
  sets.earlier_tree = Tree(base / "w");
  sets.earlier = Results(sets.earlier_tree, sets.inputs);
  r = Bash(base.path(), Calibration(base.path()));
  EXPECT_EQ(r.status, 0) << r.output;
  sets.fresh = Results(Tree(base / "w"), sets.inputs);
  EXPECT_EQ(Names(sets.fresh), Names(sets.earlier));
  for (const char* name : {"net.int8qmodel", "log/fashion_mnist_th.txt", "dist/distribution1.txt"})
    EXPECT_NE(sets.fresh.at(name), sets.earlier.at(name)) << name << " does not tell the two sets apart";
  EXPECT_TRUE(LiveProcesses(base / "pids").empty()) << "a process of an uninterrupted run was left";
  return sets;
}

// A case's folder over the earlier set.
void LayEarlierSet(const TempDir& dir, const Sets& sets) {
  Prepare(dir);
  for (const auto& [name, bytes] : sets.earlier_tree) {
    if (bytes == "/") {
      fs::create_directories(dir / ("w/" + name));
    } else {
      std::ofstream(dir / ("w/" + name), std::ios::binary) << bytes;
    }
  }
}

// Runs `run` in the background until the test hook `moment`, then sends it
// `signal` (SIGINT to its process group, as a terminal's Ctrl-C) and prints
// its output; a run that ends without reaching the moment exits 99 after
// "not reached".
std::string StopAt(const std::string& moment, const std::string& run, const std::string& signal) {
  const std::string mark = "test hook: stopped at " + moment;
  const std::string to = signal == "INT" ? "-- -$p" : "$p";
  return "set -m; ZV_TOOLS_STOP_AT=" + moment + " " + run + " > ../out.txt 2>&1 & p=$!; " +
         tools_test::WaitUntil("{ has_text \"" + mark + "\" ../out.txt || ! kill -0 $p 2>/dev/null; }", 3000,
                               "0.02") +
         "has_text \"" + mark + "\" ../out.txt || { wait $p; cat ../out.txt; echo not reached; exit 99; }; kill -" +
         signal + " " + to + "; wait $p; s=$?; cat ../out.txt; exit $s";
}

// Runs `one` for each of `count` cases on 4 threads (the cases are apart, a
// folder each, and spend most of their time waiting).
void OnThreads(size_t count, const std::function<void(size_t)>& one) {
  std::atomic<size_t> next_case{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < 4; ++w)
    workers.emplace_back([&] {
      for (size_t k; (k = next_case++) < count;) one(k);
    });
  for (std::thread& t : workers) t.join();
}

// Every signal at every moment of a run over an earlier run's results, then
// the same command again.
TEST(ScalefinderStop, EverySignalAtEveryMomentLeavesOneWholeSetAndNothingRunning) {
  const Sets sets = MakeSets();
  const std::map<std::string, std::string>& inputs = sets.inputs;
  const std::map<std::string, std::string>& earlier = sets.earlier;
  const std::map<std::string, std::string>& fresh = sets.fresh;

  const std::vector<std::string> moments = {"rewriter",      "max-pass", "histogram-pass", "thresholds",
                                            "model",         "written",  "commit-journal", "commit-1",
                                            "commit-2",      "commit-3", "commit-4",       "commit-5",
                                            "commit-6"};
  // (The set: the model, its two definitions, the rewritten weights, dist/
  // and log/; commit-k follows the k-th exchange.)
  struct Stop {
    const char* name;
    int number;  // the signal; 0: the reader of the output goes away
  };
  const Stop stops[] = {{"INT", SIGINT}, {"TERM", SIGTERM}, {"HUP", SIGHUP},
                        {"QUIT", SIGQUIT}, {"KILL", SIGKILL}, {"closed reader", 0}};
  auto stop_at = [&](const std::string& moment, const Stop& stop) {
    const bool in_commit = moment.rfind("commit-", 0) == 0;
    {
      SCOPED_TRACE(moment + ", " + stop.name);
      TempDir dir;
      LayEarlierSet(dir, sets);
      const std::string mark = "test hook: stopped at " + moment;
      std::string script;
      if (stop.number == 0) {
        script = "ZV_TOOLS_STOP_AT=" + moment + " " + Calibration(dir.path()) + " 2>&1 | sed -n \"/" + mark +
                 "/q\"; exit ${PIPESTATUS[0]}";
      } else {
        // SIGINT goes to the whole process group, as a terminal's Ctrl-C.
        const std::string to = stop.number == SIGINT ? "-- -$p" : "$p";
        script = "set -m; ZV_TOOLS_STOP_AT=" + moment + " " + Calibration(dir.path()) + " > ../out.txt 2>&1 & p=$!; " +
                 tools_test::WaitUntil("has_text \"" + mark + "\" ../out.txt", 1200, "0.02") +
                 "kill -" + std::string(stop.name) + " " + to + "; wait $p; s=$?; cat ../out.txt; exit $s";
      }
          const Result r = Bash(dir.path(), script);
      if (stop.number != 0) {
        ASSERT_NE(r.output.find(mark), std::string::npos) << r.output;
      }
      const int signal_status = 128 + (stop.number == 0 ? SIGPIPE : stop.number);
      // From the commit on, a signal other than SIGKILL waits for the set to
      // be in place.
      if (stop.number == SIGKILL || (!in_commit && stop.number != 0)) {
        EXPECT_EQ(r.status, signal_status) << r.output;
      } else if (in_commit) {
        EXPECT_EQ(r.status, 0) << r.output;
      } else {
        EXPECT_TRUE(r.status == signal_status || r.status == 0) << r.status << r.output;
      }
      if (stop.number != 0 && stop.number != SIGKILL && r.status == signal_status) {
        const std::string line = "scalefinder: interrupted by signal " + std::to_string(stop.number) + kInterrupted;
        EXPECT_EQ(tools_test::MessageLines(r.output, "scalefinder: "), std::vector<std::string>{line}) << r.output;
      }
      EXPECT_EQ(LiveProcesses(dir / "pids"), std::vector<int>{}) << "a process of the run was left";

      const std::map<std::string, std::string> tree = Tree(dir / "w");
      for (const auto& [name, bytes] : inputs) {
        ASSERT_TRUE(tree.count(name)) << name;
        EXPECT_EQ(tree.at(name), bytes) << name << " changed";
      }
      std::map<std::string, std::string> results = Results(tree, inputs);
      const bool cut = stop.number == SIGKILL && in_commit;
      if (cut) {
        // A set cut short shows: the note of the commit is there and says
        // which outputs are new. A run that does nothing but refuse its
        // command line reports it and changes nothing.
        EXPECT_TRUE(HasJournal(results)) << Names(results);
        ExpectWholeOrToldMixed(results, earlier, fresh);
        const Result told = Bash(dir.path(), "$SF --model=m.prototxt quantize");
        EXPECT_EQ(told.status, 2) << told.output;
        EXPECT_EQ(tools_test::MessageLines(told.output, "scalefinder: ").size(), 2u) << told.output;
        EXPECT_EQ(told.output.find("completed"), std::string::npos) << told.output;
        EXPECT_TRUE(Results(Tree(dir / "w"), inputs) == results) << "a run that refused changed the results";
      } else {
        EXPECT_FALSE(HasJournal(results)) << Names(results);
        // Only a SIGKILL before the commit leaves temporary names.
        if (stop.number == SIGKILL) {
          for (auto it = results.begin(); it != results.end();)
            it = it->first.find(".partial-") != std::string::npos ? results.erase(it) : std::next(it);
        }
        EXPECT_FALSE(HasTemporary(results)) << Names(results);
        if (r.status == 0) {
          EXPECT_TRUE(results == fresh) << "not this run's set whole: " << Names(results);
        } else {
          EXPECT_TRUE(results == earlier) << "not the earlier set whole: " << Names(results);
        }
      }

      // The same command again: what an uninterrupted run leaves.
      const Result again = Bash(dir.path(), Calibration(dir.path()));
      EXPECT_EQ(again.status, 0) << again.output;
      const std::map<std::string, std::string> next = Tree(dir / "w");
      for (const auto& [name, bytes] : inputs) EXPECT_EQ(next.at(name), bytes) << name << " changed";
      std::map<std::string, std::string> next_results = Results(next, inputs);
      // A SIGKILL's temporary names and note stay until the user removes them.
      if (stop.number == SIGKILL) next_results = WithoutLeftovers(next_results);
      EXPECT_TRUE(next_results == fresh) << "the next run differs from an uninterrupted one: " << Names(next_results);
      EXPECT_TRUE(LiveProcesses(dir / "pids").empty()) << "a process of the next run was left";
    }
  };
  // The cases are apart (a folder each); a few run at once, as most of
  // their time is spent waiting.
  std::vector<std::pair<std::string, Stop>> cases;
  for (const std::string& moment : moments)
    for (const Stop& stop : stops) cases.push_back({moment, stop});
  OnThreads(cases.size(), [&](size_t k) { stop_at(cases[k].first, cases[k].second); });
}

// The statistics of --dump_dist belong to the set: a SIGKILL once they are
// written but before the set is put in place leaves the earlier ones with
// the earlier model; one in the middle of putting it in place leaves this
// run's with this run's model, and the next run says they are new.
TEST(ScalefinderStop, TheDumpedStatisticsGoWithTheirSet) {
  struct Case {
    const char* moment;
    bool fresh;  // this run's set (else the earlier one)
  };
  const Case cases[] = {{"written", false}, {"commit-journal", false}, {"commit-4", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.moment);
    TempDir dir;
    Prepare(dir);
    const std::string dump = "--dump_dist=s.dist ";
    Result r = Bash(dir.path(), Calibration(dir.path(), 3, dump) + " && cp s.dist ../earlier.dist && cp net.int8qmodel "
                                "../earlier.int8qmodel && " + Calibration(dir.path(), 1, "--dump_dist=s.distx ") +
                                " && cp s.distx ../fresh.dist && cp net.int8qmodel ../fresh.int8qmodel && rm s.distx "
                                "&& cp ../earlier.dist s.dist && cp ../earlier.int8qmodel net.int8qmodel");
    ASSERT_EQ(r.status, 0) << r.output;
    r = Bash(dir.path(), "set -m; ZV_TOOLS_STOP_AT=" + std::string(c.moment) + " " + Calibration(dir.path(), 1, dump) +
                             " > ../out.txt 2>&1 & p=$!; " + tools_test::WaitUntil("has_text \"stopped at\" ../out.txt", 1200, "0.02") +
                             "kill -KILL $p; wait $p; s=$?; cat ../out.txt; exit $s");
    EXPECT_EQ(r.status, 128 + SIGKILL) << r.output;
    const Result told = Bash(dir.path(), "$SF --model=m.prototxt quantize");
    if (std::string(c.moment) == "commit-4") {
      EXPECT_NE(told.output.find(kMixed + std::string("net.int8qmodel, net_deploy_int8_unique_top.prototxt, "
                                                      "net_deploy_fp32_unique_top.prototxt, s.dist; the set is mixed")),
                std::string::npos)
          << told.output;
    } else if (std::string(c.moment) == "commit-journal") {
      EXPECT_NE(told.output.find("scalefinder: a run killed as it began to put its results in place left the "
                                 "earlier outputs whole: "),
                std::string::npos)
          << told.output;
    }
    const std::string which = c.fresh ? "fresh" : "earlier";
    const Result same = Bash(dir.path(), "cmp s.dist ../" + which + ".dist && cmp net.int8qmodel ../" + which +
                                             ".int8qmodel && echo same");
    EXPECT_EQ(same.output, "same\n") << "not the " << which << " set whole";
  }
}

// graph_transform's pair (the rewritten definition and weights) over an
// earlier pair, the weights in a folder of their own: stopped while the
// rewriter runs, the earlier pair stays; a SIGTERM in the commit waits for
// this run's pair; a SIGKILL there leaves the note beside the weights, which
// the next run reports: the definition is new, the pair is mixed.
TEST(ScalefinderStop, GraphTransformPutsItsPairInPlaceAsOne) {
  struct Case {
    const char* moment;
    const char* signal;
    int status;
    bool fresh;  // this run's pair (else the earlier one)
  };
  const Case cases[] = {{"rewriter", "TERM", 143, false}, {"commit-1", "TERM", 0, true}, {"commit-1", "KILL", 137, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.moment) + ", " + c.signal);
    TempDir dir;
    Prepare(dir);
    fs::create_directories(dir / "w/fm");
    fs::rename(dir / "w/net.weights", dir / "w/fm/net.weights");
    std::ofstream(dir / "w/m.prototxt_optimized") << "an earlier definition\n";
    std::ofstream(dir / "w/fm/net.weights_optimized") << "earlier weights\n";
    const std::string run = "PATH=\"" + dir.path() + "/bin:$PATH\" \"$SF\" --model=m.prototxt --weights=fm/net.weights "
                            "--per_channel graph_transform";
    const Result r = Bash(dir.path(), "set -m; ZV_TOOLS_STOP_AT=" + std::string(c.moment) + " " + run +
                                          " > ../out.txt 2>&1 & p=$!; " +
                                          tools_test::WaitUntil("has_text \"stopped at\" ../out.txt", 1200, "0.02") +
                                          "kill -" + c.signal + " $p; wait $p; s=$?; cat ../out.txt; exit $s");
    EXPECT_EQ(r.status, c.status) << r.output;
    EXPECT_TRUE(LiveProcesses(dir / "pids").empty()) << "a process of the run was left";
    std::map<std::string, std::string> tree = Tree(dir / "w");
    const bool journal = std::any_of(tree.begin(), tree.end(), [](const auto& entry) {
      return entry.first.rfind("fm/scalefinder-commit-", 0) == 0;
    });
    EXPECT_EQ(journal, c.status == 137) << Names(tree);
    if (c.status == 137) {
      // A run that refuses its options reports it, naming the outputs from
      // the current folder.
      const Result next = Bash(dir.path(), "$SF --model=m.prototxt --weights=fm/net.weights --iterations=0 quantize");
      EXPECT_EQ(next.status, 2) << next.output;
      EXPECT_NE(next.output.find(kMixed + std::string("m.prototxt_optimized; the set is mixed: the others "
                                                      "(fm/net.weights_optimized) are earlier ones")),
                std::string::npos)
          << next.output;
      EXPECT_TRUE(Tree(dir / "w") == tree) << "a run that refused changed files";
    }
    const std::string model = tree.at("m.prototxt_optimized"), weights = tree.at("fm/net.weights_optimized");
    EXPECT_EQ(model == tree.at("m.prototxt"), c.fresh);
    EXPECT_EQ(weights == tree.at("fm/net.weights"), c.fresh && c.status != 137);
    EXPECT_EQ(model == "an earlier definition\n", !c.fresh);
    EXPECT_EQ(weights == "earlier weights\n", !c.fresh || c.status == 137);
    EXPECT_EQ(HasTemporary(tree), c.status == 137) << Names(tree);
  }
}

// An output that is a named pipe no process reads is refused by name before
// any work, and the pipe stays (never deleted: it is the user's, not a
// result). One the user reads gets the bytes.
TEST(ScalefinderStop, OutputPipesAreCheckedBeforeTheWork) {
  struct Case {
    const char* what;
    std::string script;
    int status;
    std::string line;
  };
  const std::string run = "$SF --model=m.prototxt --weights=net.weights --iterations=1 ";
  const Case cases[] = {
      {"--dump_dist a pipe no one reads", "mkfifo s.fifo; " + run + "--dump_dist=s.fifo quantize", 1,
       "scalefinder: cannot write --dump_dist=s.fifo: no process reads the pipe"},
      {"the model's name a pipe no one reads", "mkfifo net.int8qmodel; " + run + "quantize", 1,
       "scalefinder: cannot write the output net.int8qmodel: no process reads the pipe"},
      {"a definition's name a pipe no one reads", "mkfifo net_deploy_int8_unique_top.prototxt; " + run + "quantize",
       1, "scalefinder: cannot write the output net_deploy_int8_unique_top.prototxt: no process reads the pipe"},
      // (The shell's own writer end, opened first, waits for the reader to
      // open the pipe: the tool then finds it read whatever the scheduler
      // does, and the reader sees the end once both ends are closed.)
      {"--dump_dist a pipe that is read", "mkfifo s.fifo; (wc -c < s.fifo > ../read.txt) & exec 3> s.fifo; " + run +
       "--dump_dist=s.fifo quantize 3>&-; s=$?; exec 3>&-; wait; exit $s", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    Prepare(dir);
    const std::map<std::string, std::string> before = Tree(dir / "w");
    const Result r = Bash(dir.path(), c.script);
    EXPECT_EQ(r.status, c.status) << r.output;
    const std::vector<std::string> messages = tools_test::MessageLines(r.output, "scalefinder: ");
    if (c.line.empty()) {
      EXPECT_TRUE(messages.empty()) << r.output;
      std::ifstream read(dir / "read.txt");
      long bytes = 0;
      read >> bytes;
      EXPECT_GT(bytes, 0) << "the reader got nothing";
      continue;
    }
    EXPECT_EQ(messages, std::vector<std::string>{c.line}) << r.output;
    EXPECT_EQ(r.output.find("get absolute max"), std::string::npos) << "the statistics passes ran";
    // The pipe is still there, and nothing else changed.
    std::map<std::string, std::string> after = Tree(dir / "w");
    for (const auto& [name, bytes] : before) EXPECT_EQ(after.count(name), 1u) << name;
    size_t pipes = 0;
    for (const auto& e : fs::directory_iterator(dir / "w")) pipes += e.is_fifo();
    EXPECT_EQ(pipes, 1u);
    EXPECT_EQ(after.size(), before.size() + 1) << Names(after);
  }
}

// A SIGKILL and a Ctrl-C before each call of the commit that changes files
// (counted by the test hook "commit-call-<n>"), over an earlier set; then
// another command (one that refuses its command line), a run in a copy of the
// folder (cp -a) and the next run. A SIGKILL leaves the earlier set whole,
// this run's whole, or a mix whose note says truly which outputs are new; a
// Ctrl-C waits for this run's set. The other command changes nothing and
// reports the note; the copy and the next run each leave this run's set whole.
TEST(ScalefinderStop, EveryCallOfTheCommitKilledOrInterruptedThenAnotherCommandACopyAndTheNextRun) {
  const Sets sets = MakeSets();
  constexpr size_t kMostCalls = 64;
  std::atomic<size_t> first_unreached{kMostCalls + 1};
  std::vector<std::pair<size_t, std::string>> cases;
  for (size_t n = 1; n <= kMostCalls; ++n)
    for (const char* signal : {"KILL", "INT"}) cases.push_back({n, signal});
  OnThreads(cases.size(), [&](size_t k) {
    const auto& [n, signal] = cases[k];
    if (n >= first_unreached) return;
    SCOPED_TRACE("commit-call-" + std::to_string(n) + ", " + signal);
    TempDir dir;
    LayEarlierSet(dir, sets);
    const Result r = Bash(dir.path(), StopAt("commit-call-" + std::to_string(n), Calibration(dir.path()), signal));
    if (r.status == 99) {
      EXPECT_NE(r.output.find("not reached"), std::string::npos) << r.output;
      for (size_t seen = first_unreached; n < seen && !first_unreached.compare_exchange_weak(seen, n);) {
      }
      return;
    }
    EXPECT_EQ(r.status, signal == std::string("KILL") ? 128 + SIGKILL : 0) << r.output;
    const std::map<std::string, std::string> tree = Tree(dir / "w");
    for (const auto& [name, bytes] : sets.inputs) EXPECT_EQ(tree.at(name), bytes) << name << " changed";
    const std::map<std::string, std::string> results = Results(tree, sets.inputs);
    if (r.status == 0) {
      EXPECT_TRUE(results == sets.fresh) << "not this run's set whole: " << Names(results);
    } else {
      ExpectWholeOrToldMixed(results, sets.earlier, sets.fresh);
    }
    EXPECT_TRUE(LiveProcesses(dir / "pids").empty()) << "a process of the run was left";

    const Result other = Bash(dir.path(), "$SF --model=m.prototxt quantize");
    EXPECT_EQ(other.status, 2) << other.output;
    const std::vector<std::string> lines = tools_test::MessageLines(other.output, "scalefinder: ");
    // (A note, finished or not, is told in a line of its own.)
    const bool any_note = std::any_of(results.begin(), results.end(), [](const auto& entry) {
      return entry.first.rfind("scalefinder-commit-", 0) == 0;
    });
    EXPECT_EQ(lines.size(), any_note ? 2u : 1u) << other.output;
    EXPECT_EQ(other.output.find("complete"), std::string::npos) << other.output;
    EXPECT_TRUE(Tree(dir / "w") == tree) << "another command changed files";

    const Result copy = Bash(dir.path(), "cp -a ../w ../c && cd ../c && " + Calibration(dir.path()));
    EXPECT_EQ(copy.status, 0) << copy.output;
    EXPECT_TRUE(WithoutLeftovers(Results(Tree(dir / "c"), sets.inputs)) == sets.fresh)
        << "the run in the copy left another set: " << Names(Tree(dir / "c"));
    EXPECT_TRUE(Tree(dir / "w") == tree) << "the run in the copy changed the original folder";

    const Result next = Bash(dir.path(), Calibration(dir.path()));
    EXPECT_EQ(next.status, 0) << next.output;
    EXPECT_TRUE(WithoutLeftovers(Results(Tree(dir / "w"), sets.inputs)) == sets.fresh)
        << "the next run left another set: " << Names(Tree(dir / "w"));
  });
  std::cout << "the commit's calls: " << first_unreached.load() - 1 << std::endl;
  EXPECT_GT(first_unreached.load(), 20u) << "the commit made fewer calls than its set needs";
  EXPECT_LE(first_unreached.load(), kMostCalls) << "the commit makes more calls than the suite stops at";
}

// Each call of the commit that changes files made to fail once (ENOSPC,
// EACCES, EROFS, EIO in turn, as a full disk, a folder made read-only, a
// read-only mount or a failing disk would), and the undo made to fail too.
// A failure before the set is in place: one line naming the output and the
// cause, and the earlier set whole with nothing of the run left; after it:
// this run's set. An undo that fails: the line says which outputs are new,
// the note stays and says so too, and the next run reports it.
TEST(ScalefinderStop, EveryCallOfTheCommitFailingLeavesTheEarlierSetOrSaysWhichOutputsAreNew) {
  const Sets sets = MakeSets();
  const int errors[] = {ENOSPC, EACCES, EROFS, EIO};
  OnThreads(40, [&](size_t k) {
    const size_t n = k + 1;
    const int err = errors[k % 4];
    SCOPED_TRACE("call " + std::to_string(n) + " fails with " + std::strerror(err));
    TempDir dir;
    LayEarlierSet(dir, sets);
    const Result r = Bash(dir.path(), "ZV_TOOLS_FAIL_CALLS=" + std::to_string(n) + ":" + std::to_string(err) + " " +
                                          Calibration(dir.path()));
    const std::map<std::string, std::string> results = Results(Tree(dir / "w"), sets.inputs);
    if (r.status == 0) {
      EXPECT_TRUE(WithoutLeftovers(results) == sets.fresh) << Names(results);
      return;
    }
    EXPECT_EQ(r.status, 1) << r.output;
    const std::vector<std::string> lines = tools_test::MessageLines(r.output, "scalefinder: ");
    ASSERT_EQ(lines.size(), 1u) << r.output;
    EXPECT_EQ(lines[0].substr(lines[0].size() - std::strlen(std::strerror(err))), std::strerror(err)) << lines[0];
    EXPECT_TRUE(results == sets.earlier) << "not the earlier set whole: " << Names(results);
  });

  // The calls: the note's write, fsync and name (1-3), then for the k-th
  // output (from 0) its state "moving" (4 + 3k), the exchange (5 + 3k) and
  // its state "new" (6 + 3k). The exchange of the fourth output fails (14);
  // the undo then marks it earlier (15) and puts back the third (16-18), the
  // second (19-21) and the first (22-24), in turn. The outputs in order:
  // the model, the two deploy definitions, the rewritten weights, dist/, log/.
  struct Undo {
    const char* fail;
    std::string fresh;  // what the line and the note call new
  };
  const Undo undos[] = {
      {"14:30,20:30", "net_deploy_int8_unique_top.prototxt"},
      {"14:13,17:13,20:13,23:13",
       "net_deploy_fp32_unique_top.prototxt, net_deploy_int8_unique_top.prototxt, net.int8qmodel"},
  };
  for (const Undo& u : undos) {
    SCOPED_TRACE(u.fail);
    TempDir dir;
    LayEarlierSet(dir, sets);
    const Result r = Bash(dir.path(), "ZV_TOOLS_FAIL_CALLS=" + std::string(u.fail) + " " + Calibration(dir.path()));
    EXPECT_EQ(r.status, 1) << r.output;
    const std::vector<std::string> lines = tools_test::MessageLines(r.output, "scalefinder: ");
    ASSERT_EQ(lines.size(), 1u) << r.output;
    EXPECT_NE(lines[0].find("so the set is mixed: these outputs are new: " + u.fresh + " (the note ./scalefinder-"),
              std::string::npos)
        << lines[0];
    const std::map<std::string, std::string> results = Results(Tree(dir / "w"), sets.inputs);
    ASSERT_TRUE(HasJournal(results)) << Names(results);
    ExpectWholeOrToldMixed(results, sets.earlier, sets.fresh);
    EXPECT_EQ(ReadNote(results).fresh.size(), static_cast<size_t>(std::count(u.fresh.begin(), u.fresh.end(), ',') + 1));
    // (No run was killed: the next one says the run failed.)
    const Result told = Bash(dir.path(), "$SF --model=m.prototxt quantize");
    EXPECT_NE(told.output.find("scalefinder: a run that failed while it put its results in place and could not put "
                               "every earlier output back left these outputs new: "),
              std::string::npos)
        << told.output;
    EXPECT_EQ(told.output.find("killed"), std::string::npos) << told.output;
    EXPECT_EQ(told.output.find("complete"), std::string::npos) << told.output;
  }
}

// Ctrl-C at the instant after each temporary name the run makes (the test
// hook "made-<n>" runs between its creation and its entry for removal:
// dist.partial-*/, log.partial-*/, the rewrite's files, the
// outputs' temporaries, the files inside the folders): the run ends by the
// signal with its one line, and leaves the earlier set whole and nothing of
// its own, no probe either.
TEST(ScalefinderStop, CtrlCRightAfterATemporaryNameIsMadeLeavesNothing) {
  const Sets sets = MakeSets();
  constexpr size_t kMostNames = 120;
  std::atomic<size_t> first_unreached{kMostNames + 1};
  OnThreads(kMostNames, [&](size_t k) {
    const size_t n = k + 1;
    if (n >= first_unreached) return;
    SCOPED_TRACE("made-" + std::to_string(n));
    TempDir dir;
    LayEarlierSet(dir, sets);
    const Result r = Bash(dir.path(), StopAt("made-" + std::to_string(n), Calibration(dir.path()), "INT"));
    if (r.status == 99) {
      for (size_t seen = first_unreached; n < seen && !first_unreached.compare_exchange_weak(seen, n);) {
      }
      return;
    }
    EXPECT_EQ(r.status, 128 + SIGINT) << r.output;
    EXPECT_EQ(tools_test::MessageLines(r.output, "scalefinder: "),
              std::vector<std::string>{"scalefinder: interrupted by signal 2" + std::string(kInterrupted)})
        << r.output;
    const std::map<std::string, std::string> tree = Tree(dir / "w");
    EXPECT_TRUE(Results(tree, sets.inputs) == sets.earlier) << "not the earlier set alone: " << Names(tree);
    EXPECT_TRUE(LiveProcesses(dir / "pids").empty()) << "a process of the run was left";
  });
  std::cout << "the run's temporary names: " << first_unreached.load() - 1 << std::endl;
  EXPECT_GT(first_unreached.load(), 10u) << "the run made fewer names than it needs";
  EXPECT_LE(first_unreached.load(), kMostNames) << "the run makes more names than the suite stops at";
}

// Two runs at once on one --log_dir=log, each held at the moment its
// outputs are written until the test lets it go, so that they end in the
// order the case gives: each run's log is in log/, whole (from glog's first
// line to the run's last, "wrote" of its last output), in one file.
TEST(ScalefinderStop, TwoRunsOnOneLogDirKeepEachRunsWholeLog) {
  struct Order {
    const char* what;
    const char* first;  // the run let go first: a (started first) or b
  };
  const Order orders[] = {{"the earlier-starting run ends first", "a"}, {"the later-starting run ends first", "b"}};
  constexpr int kTries = 20;
  OnThreads(2 * kTries, [&](size_t k) {
    const Order& order = orders[k % 2];
    SCOPED_TRACE(std::string(order.what) + ", try " + std::to_string(k / 2 + 1));
    TempDir dir;
    Prepare(dir);
    const std::string second = order.first == std::string("a") ? "b" : "a";
    auto run = [&](const char* name) {
      return "ZV_TOOLS_STOP_AT=written ZV_TOOLS_GO=../go." + std::string(name) + " " +
             Calibration(dir.path(), 1, "--logtostderr=false --log_dir=log ") + " > ../" + name + ".out 2>&1 & " +
             name + "=$!; " +
             tools_test::WaitUntil("has_text \"stopped at written\" ../" + std::string(name) + ".out", 1500, "0.02");
    };
    const Result r = Bash(dir.path(), "mkdir log; " + run("a") + run("b") + "touch ../go." + order.first + "; wait $" +
                                          order.first + " || exit 10; touch ../go." + second + "; wait $" + second +
                                          " || exit 11; cat ../a.out ../b.out");
    ASSERT_EQ(r.status, 0) << r.output;
    int logs = 0;
    for (const auto& e : fs::directory_iterator(dir / "w/log")) {
      const std::string name = e.path().filename().string();
      if (name.rfind("scalefinder.", 0) != 0 || e.is_symlink()) continue;
      ++logs;
      std::ifstream in(e.path());
      std::vector<std::string> lines;
      for (std::string line; std::getline(in, line);) lines.push_back(line);
      ASSERT_FALSE(lines.empty()) << name;
      EXPECT_EQ(lines.front().rfind("Log file created at:", 0), 0u) << name;
      EXPECT_NE(lines.back().find("] wrote net_deploy_fp32_unique_top.prototxt"), std::string::npos)
          << name << " ends with: " << lines.back();
    }
    EXPECT_EQ(logs, 2) << "each run's log, one file each";
  });
}

// A file at a note's name that no cut commit of this user's left: journals
// of the earlier form planted to delete or replace files (by absolute path,
// through "..", through a linked folder, naming the inputs, swapping a
// file of the writer's into another folder), another user's, one others may
// write, a well-formed note naming files outside, and odd ones (a named pipe,
// a link to /dev/zero, 3 GiB, empty, cut, garbage, a folder). Each is left
// alone with one line (a well-formed one only reported), without waiting and
// within a bounded memory; every file stays byte for byte.
TEST(ScalefinderStop, PlantedOrOddNotesAreLeftAloneWithOneLine) {
  // 2 GB of address space at most (the sanitizer's shadow memory needs
  // more, so a sanitizer build runs without the bound).
  const std::string kMemoryBound = "grep -q __asan_init \"$SF\" || ulimit -v 2000000; ";
  auto field = [](const std::string& text) { return " " + std::to_string(text.size()) + ":" + text; };
  const std::string note = "scalefinder-commit-AAAAAA.journal";
  const std::string left = "scalefinder: left " + note + " alone, not taken for a note of a cut commit: ";
  const std::string damaged = left + "it is not a whole note of scalefinder (cut short or damaged)";
  // (%A and %M: what ../victim/a.txt and m.prototxt are, as a note says.)
  const std::string well_formed = "scalefinder commit note 2\nputting \nnew     " + field("../victim/a.txt") +
                                  field("../victim/a.txt.partial-AbCdEf") + " %A -\nearlier " + field("m.prototxt") +
                                  field("m.prototxt.partial-AbCdEf") + " - %M\nend\n";
  struct Case {
    const char* what;
    std::string prepare;  // shell commands in w/ that make the note (and what it needs)
    std::string journal;  // written at the note's name when not empty
    std::string line;
  };
  const Case cases[] = {
      {"drops by absolute path", "", "commit journal 1\ndrop" + field("@/victim") + "\nend\n", damaged},
      {"drops through ..", "", "commit journal 1\ndrop" + field("../victim") + "\ndrop" + field("../etc") + "\nend\n",
       damaged},
      {"drops through a linked folder", "ln -s ../victim lnk", "commit journal 1\ndrop" + field("lnk/sub") + "\nend\n",
       damaged},
      {"drops the inputs", "", "commit journal 1\ndrop" + field("m.prototxt") + "\ndrop" + field("net.weights") +
       "\nend\n", damaged},
      {"swaps a file of the writer's into another folder", "", "", damaged},
      {"another user's", "chown 65534 " + note, "commit journal 1\ndrop" + field("../victim") + "\nend\n",
       left + "it belongs to another user (65534)"},
      {"others may write it", "chmod 666 " + note, "commit journal 1\ndrop" + field("../victim") + "\nend\n",
       left + "others may write it"},
      {"a well-formed note naming a file outside", "", well_formed,
       "scalefinder: a run killed while it put its results in place left these outputs new: ../victim/a.txt; the "
       "set is mixed: the others (m.prototxt) are earlier ones, the earlier ones of the new outputs lie under their "
       ".partial- names (note " + note + ", which stays until you remove it)"},
      {"a note naming an absolute path", "", "scalefinder commit note 2\nputting \nnew     " + field("@/victim/a.txt") +
       field("@/victim/a.txt.partial-AbCdEf") + " - -\nend\n", damaged},
      {"a note whose temporary name is none", "", "scalefinder commit note 2\nputting \nnew     " + field("m.prototxt") +
       field("m.prototxt") + " - -\nend\n", damaged},
      {"a named pipe", "mkfifo " + note, "", left + "it is not a regular file"},
      {"a link to /dev/zero", "ln -s /dev/zero " + note, "", left + "it is a symbolic link"},
      {"3 GiB", "truncate -s 3G " + note, "", left + "it is larger than a note (65536 bytes)"},
      {"empty", "touch " + note, "", damaged},
      {"cut", "", well_formed.substr(0, well_formed.size() - 3), damaged},
      {"garbage", "head -c 3000 /usr/bin/env > " + note, "", damaged},
      {"a folder", "mkdir " + note, "", left + "it is not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    Prepare(dir);
    fs::create_directories(dir / "victim/sub");
    fs::create_directories(dir / "etc");
    std::ofstream(dir / "victim/a.txt") << "the user's\n";
    std::ofstream(dir / "victim/sub/b.txt") << "the user's too\n";
    std::ofstream(dir / "etc/passwd") << "root:x:0:0:root:/root:/bin/sh\n";
    std::ofstream(dir / "w/evil") << "the writer's\n";
    std::string journal = c.journal;
    for (size_t at; (at = journal.find('@')) != std::string::npos;) journal.replace(at, 1, dir.path());
    for (const auto& [mark, path] : {std::pair<std::string, std::string>{"%A", dir / "victim/a.txt"},
                                     {"%M", dir / "w/m.prototxt"}}) {
      struct stat st;
      ASSERT_EQ(::stat(path.c_str(), &st), 0);
      const std::string id = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" +
                             std::to_string(st.st_size) + ":" +
                             std::to_string(st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec);
      for (size_t at; (at = journal.find(mark)) != std::string::npos;) journal.replace(at, mark.size(), id);
    }
    if (std::string(c.what).rfind("swaps", 0) == 0) {
      struct stat st;
      ASSERT_EQ(::stat((dir / "w/evil").c_str(), &st), 0);
      journal = "commit journal 1\nentry " + std::to_string(st.st_dev) + " " + std::to_string(st.st_ino) +
                field(dir / "w/evil") + field(dir / "etc/passwd") + field(dir / "w/evil.old") + "\nend\n";
    }
    if (!journal.empty()) {
      std::ofstream(dir / ("w/" + note), std::ios::binary) << journal;
      fs::permissions(dir / ("w/" + note), fs::perms::owner_read | fs::perms::owner_write);
    }
    if (c.prepare.rfind("chown", 0) == 0 && ::geteuid() != 0) continue;  // only root gives files away
    const std::map<std::string, std::string> outside = Tree(dir / "victim"), etc = Tree(dir / "etc");
    const Result r = Bash(dir.path(), (c.prepare.empty() ? "" : c.prepare + " && ") + kMemoryBound +
                                          "timeout 30 $SF --model=m.prototxt quantize");
    EXPECT_EQ(r.status, 2) << r.output;
    EXPECT_EQ(tools_test::MessageLines(r.output, "scalefinder: "),
              (std::vector<std::string>{c.line, "scalefinder: --weights is not given"}))
        << r.output;
    EXPECT_TRUE(Tree(dir / "victim") == outside) << "a file outside the results changed";
    EXPECT_TRUE(Tree(dir / "etc") == etc) << "a file outside the results changed";
    for (const std::string name : {"m.prototxt", "net.weights", "images.idx", "labels.idx", "evil"})
      EXPECT_TRUE(fs::is_regular_file(dir / ("w/" + name))) << name << " is gone";
    std::error_code ec;
    EXPECT_TRUE(fs::exists(fs::symlink_status(dir / ("w/" + note), ec))) << "the file at the note's name is gone";
  }
}

// After a SIGKILL while the set is put in place (three of its six outputs
// are new), whatever the user does next: saves a newer file at an output not
// yet put in place and notes of their own in log/ and dist/, removes the
// temporary names, moves the folder, or copies it (cp -a). The next command
// there keeps the user's files byte for byte, says which outputs are new and
// that the set is mixed, and never that it completed it.
TEST(ScalefinderStop, AfterACutCommitTheUsersFilesStayAndNoRunSaysComplete) {
  const Sets sets = MakeSets();
  const std::string told = std::string(kMixed) +
                           "net.int8qmodel, net_deploy_int8_unique_top.prototxt, net_deploy_fp32_unique_top.prototxt; "
                           "the set is mixed: the others (net.weights_optimized, dist/, log/) are earlier ones";
  struct Case {
    const char* what;
    std::string then;   // shell commands in w/ after the kill
    const char* where;  // the folder the next commands run in
  };
  const Case cases[] = {
      {"newer files of the user's", "echo mine > net.weights_optimized && echo mine > log/notes.txt && "
       "echo mine > dist/notes.txt", "w"},
      {"the temporary names removed", "rm -rf ./*.partial-*", "w"},
      {"the folder moved (a new one made at its name)", "mv ../w ../moved && mkdir ../w", "moved"},
      {"the folder copied", "cp -a ../w ../copy", "copy"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    LayEarlierSet(dir, sets);
    const Result killed = Bash(dir.path(), StopAt("commit-3", Calibration(dir.path()), "KILL"));
    ASSERT_EQ(killed.status, 128 + SIGKILL) << killed.output;
    ASSERT_EQ(Bash(dir.path(), c.then).status, 0);
    const std::map<std::string, std::string> before = Tree(dir / c.where);
    const std::map<std::string, std::string> original = Tree(dir / "w");
    for (const std::string& command : {std::string("$SF --model=m.prototxt quantize"), Calibration(dir.path())}) {
      const Result r = Bash(dir.path(), "cd ../" + std::string(c.where) + " && " + command);
      EXPECT_NE(r.output.find(told), std::string::npos) << r.output;
      EXPECT_EQ(r.output.find("complete"), std::string::npos) << r.output;
      if (std::string(c.what) == "newer files of the user's") {
        // The full run refuses log/ and dist/ that hold the user's notes.
        EXPECT_EQ(r.status, command[0] == '$' ? 2 : 1) << r.output;
        EXPECT_TRUE(Tree(dir / "w") == before) << "the user's files changed";
        continue;
      }
      if (std::string(c.where) != "w") {
        EXPECT_TRUE(Tree(dir / "w") == original) << "a run elsewhere changed what is at the folder's name";
      }
      if (command[0] == '$') {
        EXPECT_TRUE(Tree(dir / c.where) == before) << "another command changed files";
      } else {
        EXPECT_EQ(r.status, 0) << r.output;
        EXPECT_TRUE(WithoutLeftovers(Results(Tree(dir / c.where), sets.inputs)) == sets.fresh);
      }
    }
  }
}

}  // namespace

namespace {

// Another run's commit into the same folder (any reader of the folder can
// hold its lock, as `flock -x .` does) makes a run wait at its commit: it
// says so in one line within a second of reaching it, and Ctrl-C or SIGTERM
// ends the wait and the run (by the signal, with its one line), leaving the
// earlier set whole and nothing of the run's; once the lock goes, the run
// puts its set in place.
TEST(ScalefinderStop, AWaitForAnotherCommitIsSaidAndEndedByASignal) {
  const Sets sets = MakeSets();
  struct Row {
    const char* what;
    const char* end;  // shell commands that end the wait
    int status;
    const char* signal_line;  // "" when none
  };
  const Row rows[] = {
      {"Ctrl-C", "kill -INT -- -$p", 128 + SIGINT, "scalefinder: interrupted by signal 2"},
      {"SIGTERM", "kill -TERM $p", 128 + SIGTERM, "scalefinder: interrupted by signal 15"},
      {"the lock released", "kill -- -$l", 0, ""},
  };
  const std::string waiting = "scalefinder: waiting for another run to finish putting its results in place in ./ ";
  OnThreads(sizeof rows / sizeof rows[0], [&](size_t k) {
    const Row& row = rows[k];
    SCOPED_TRACE(row.what);
    TempDir dir;
    LayEarlierSet(dir, sets);
    const Result r = Bash(
        dir.path(), "set -m; flock -o -x . sleep 8 & l=$!; " + tools_test::WaitUntil("! flock -n . true", 500, "0.01") +
                        "ZV_TOOLS_STOP_AT=written ZV_TOOLS_GO=../go " + Calibration(dir.path()) +
                        " > ../out.txt 2>&1 & p=$!; " +
                        tools_test::WaitUntil("has_text \"stopped at written\" ../out.txt", 1500, "0.02") +
                        "t0=$(date +%s%N); touch ../go; " +
                        tools_test::WaitUntil("has_text \"waiting for another run\" ../out.txt", 400, "0.005") +
                        "t1=$(date +%s%N); " + row.end + "; wait $p; s=$?; kill -- -$l 2>/dev/null; cat ../out.txt; "
                        "echo waited $(( (t1 - t0) / 1000000 )) ms; exit $s");
    EXPECT_EQ(r.status, row.status) << r.output;
    const std::vector<std::string> lines = tools_test::MessageLines(r.output, "scalefinder: ");
    ASSERT_GE(lines.size(), 1u) << r.output;
    EXPECT_EQ(lines[0].substr(0, waiting.size()), waiting);
    EXPECT_EQ(lines.size(), std::string(row.signal_line).empty() ? 1u : 2u) << r.output;
    if (lines.size() == 2) {
      EXPECT_EQ(lines[1].substr(0, std::strlen(row.signal_line)), row.signal_line);
    }
    const size_t at = r.output.find("waited ");
    ASSERT_NE(at, std::string::npos) << r.output;
    EXPECT_LT(std::stol(r.output.substr(at + 7)), 1000) << "ms before the line";
    const std::map<std::string, std::string> results = Results(Tree(dir / "w"), sets.inputs);
    EXPECT_TRUE(results == (row.status == 0 ? sets.fresh : sets.earlier)) << Names(results);
    EXPECT_TRUE(LiveProcesses(dir / "pids").empty()) << "a process of the run was left";
  });
}

// The line of the next run, true of the files in place. `lines[0]` is it.
void ExpectTrueOfTheFiles(const std::string& line, const std::map<std::string, std::string>& results,
                          const Sets& sets) {
  const auto now = ByOutput(WithoutLeftovers(results));
  if (now == ByOutput(sets.fresh)) {
    EXPECT_NE(line.find(" had put all of them in place: "), std::string::npos) << line;
  } else if (now == ByOutput(sets.earlier)) {
    EXPECT_NE(line.find(" left the earlier outputs whole: "), std::string::npos) << line;
  } else {
    EXPECT_NE(line.find("; the set is mixed: "), std::string::npos) << line;
  }
}

// A SIGKILL at moments of the commit that leave its note: as it began, with
// three outputs new, with all six exchanged but the last one's state not yet
// written ("moving"), and with all six new. The next command's line is true
// of the files in place (the whole new set is never called mixed); a run that
// puts its whole set over every output the note names removes the note and
// says so, also in its --log_dir log; the command after it says nothing of a
// note.
TEST(ScalefinderStop, ANoteIsToldTrulyAndGoesWithTheNextWholeSet) {
  const Sets sets = MakeSets();
  const char* moments[] = {"commit-journal", "commit-3", "commit-call-21", "commit-6"};
  OnThreads(sizeof moments / sizeof moments[0], [&](size_t k) {
    SCOPED_TRACE(moments[k]);
    TempDir dir;
    LayEarlierSet(dir, sets);
    const Result killed = Bash(dir.path(), StopAt(moments[k], Calibration(dir.path()), "KILL"));
    ASSERT_EQ(killed.status, 128 + SIGKILL) << killed.output;
    const std::map<std::string, std::string> results = Results(Tree(dir / "w"), sets.inputs);
    ASSERT_TRUE(HasJournal(results)) << Names(results);
    const Result told = Bash(dir.path(), "$SF --model=m.prototxt quantize");
    const std::vector<std::string> lines = tools_test::MessageLines(told.output, "scalefinder: ");
    ASSERT_EQ(lines.size(), 2u) << told.output;
    ExpectTrueOfTheFiles(lines[0], results, sets);
    // The whole set over every output: the note goes, and the run says so,
    // on standard error and in its log.
    const Result whole = Bash(dir.path(), "mkdir ../logs && " +
                                              Calibration(dir.path(), 1, "--logtostderr=false --log_dir=../logs "));
    EXPECT_EQ(whole.status, 0) << whole.output;
    const std::vector<std::string> said = tools_test::MessageLines(whole.output, "scalefinder: ");
    ASSERT_EQ(said.size(), 2u) << whole.output;
    EXPECT_EQ(said[0], lines[0]);
    EXPECT_EQ(said[1].rfind("scalefinder: removed the note scalefinder-commit-", 0), 0u) << said[1];
    std::ifstream log(dir / "logs/scalefinder.INFO");
    const std::string logged((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    for (const std::string& line : said) EXPECT_NE(logged.find(line.substr(13)), std::string::npos) << line;
    const std::map<std::string, std::string> after = Results(Tree(dir / "w"), sets.inputs);
    EXPECT_FALSE(HasJournal(after)) << Names(after);
    const Result next = Bash(dir.path(), "$SF --model=m.prototxt quantize");
    EXPECT_EQ(tools_test::MessageLines(next.output, "scalefinder: "),
              std::vector<std::string>{"scalefinder: --weights is not given"})
        << next.output;
  });
}

// The removals after every output is in place made to fail (the calls: the
// note's write, fsync and name (1-3), three for each of the six outputs
// (4-21), then the note's removal (22), the earlier outputs' (23-28) and the
// rewrite's folder's (29)): the run ends with status 0 and one line that says
// what stays and why, and the next command's line (if any) is true: no run
// was killed.
TEST(ScalefinderStop, RemovalsThatFailAfterTheSetIsInPlaceAreSaid) {
  const Sets sets = MakeSets();
  struct Row {
    const char* fail;
    std::string line;  // the run's line's start
    std::string next;  // the next command's first line's start ("" none)
  };
  const Row rows[] = {
      {"22:30", "scalefinder: the results are in place, but the note ./scalefinder-commit-",
       "scalefinder: a run that put all its results in place but could not remove its note had put all of them in "
       "place: net.int8qmodel, "},
      {"23:5", "scalefinder: the results are in place, but these could not be removed and stay: net.int8qmodel.partial-",
       ""},
      {"29:13", "scalefinder: the results are in place, but these could not be removed and stay: net.weights.partial-",
       ""},
  };
  OnThreads(sizeof rows / sizeof rows[0], [&](size_t k) {
    const Row& row = rows[k];
    SCOPED_TRACE(row.fail);
    TempDir dir;
    LayEarlierSet(dir, sets);
    const Result r = Bash(dir.path(), "ZV_TOOLS_FAIL_CALLS=" + std::string(row.fail) + " " + Calibration(dir.path()));
    EXPECT_EQ(r.status, 0) << r.output;
    const std::vector<std::string> lines = tools_test::MessageLines(r.output, "scalefinder: ");
    ASSERT_EQ(lines.size(), 1u) << r.output;
    EXPECT_EQ(lines[0].substr(0, row.line.size()), row.line);
    EXPECT_TRUE(WithoutLeftovers(Results(Tree(dir / "w"), sets.inputs)) == sets.fresh);
    const Result next = Bash(dir.path(), "$SF --model=m.prototxt quantize");
    const std::vector<std::string> told = tools_test::MessageLines(next.output, "scalefinder: ");
    ASSERT_EQ(told.size(), row.next.empty() ? 1u : 2u) << next.output;
    if (!row.next.empty()) {
      EXPECT_EQ(told[0].substr(0, row.next.size()), row.next);
    }
    EXPECT_EQ(next.output.find("killed"), std::string::npos) << next.output;
  });
}

}  // namespace

namespace {

// What a run of the tool leaves of its own besides its results: temporary
// names, notes and probes.
bool LeftOfARun(const std::string& name) {
  return name.find(".partial-") != std::string::npos || name.find("scalefinder-commit-") != std::string::npos ||
         name.find(".scalefinder-probe-") != std::string::npos;
}

std::vector<std::string> LeftOfRuns(const std::map<std::string, std::string>& tree) {
  std::vector<std::string> left;
  for (const auto& entry : tree)
    if (LeftOfARun(entry.first)) left.push_back(entry.first);
  return left;
}

// The calibration of Calibration() started by `launcher` (strace), with the
// rewriter stand-in first on PATH.
std::string CalibrationUnder(const std::string& dir, const std::string& launcher) {
  return "PATH=\"" + dir + "/bin:$PATH\" " + launcher + " \"$SF\" --model=m.prototxt --weights=net.weights "
         "--iterations=1 --per_channel quantize";
}

// Two runs in one folder, each checking that it can write dist/ and log/
// (by a probe in them) while the other puts its results in place: a run's
// probe is never taken for a file of the user's (refused, or moved into the
// other's new folder and refused by every later run) and never left. The
// rows: a run held 4 s (strace) at its first removal, its probe then in the
// earlier dist/, while another runs whole; another run let go to put its set
// in place while this one is held so; probes an earlier run left in dist/
// and log/ (one killed, or on a file system without files of no name). Each
// run ends with status 0, saying at most that it waits for the other; what
// is left is this run's set whole, nothing else of the runs; the next run
// ends well and says nothing.
TEST(ScalefinderStop, TwoRunsInOneFolderNeverTakeTheOthersProbeForAFileOfTheUsers) {
  const Sets sets = MakeSets();
  const bool strace = std::system("strace -f -o /dev/null true > /dev/null 2>&1") == 0;
  // (The sanitizers' leak check cannot run under a tracer: it is left out
  // for the traced run.)
  const std::string held =
      "ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0 strace -f -o ../trace.a -e trace=unlinkat -e "
      "inject=unlinkat:delay_enter=4000000:when=1";
  // (strace writes a call as it enters it: the run is in it then.)
  const std::string at_its_removal =
      tools_test::WaitUntil("{ grep -q unlinkat ../trace.a 2>/dev/null || ! kill -0 $a 2>/dev/null; }", 1500, "0.02");
  struct Row {
    const char* what;
    bool needs_strace;
    std::function<std::string(const std::string& dir)> script;  // prints a.out, b.out and "statuses A B"
  };
  const Row rows[] = {
      {"a run held at its probe while another runs whole", true,
       [&](const std::string& dir) {
         return CalibrationUnder(dir, held) + " > ../a.out 2>&1 & a=$!; " + at_its_removal + Calibration(dir) +
                " > ../b.out 2>&1; b=$?; wait $a; a=$?; cat ../a.out ../b.out; echo statuses $a $b";
       }},
      {"another run puts its set in place while this one is held at its probe", true,
       [&](const std::string& dir) {
         return "ZV_TOOLS_STOP_AT=written ZV_TOOLS_GO=../go " + Calibration(dir) + " > ../b.out 2>&1 & b=$!; " +
                tools_test::WaitUntil("has_text \"stopped at written\" ../b.out", 1500, "0.02") +
                CalibrationUnder(dir, held) + " > ../a.out 2>&1 & a=$!; " + at_its_removal +
                "touch ../go; wait $b; b=$?; wait $a; a=$?; cat ../a.out ../b.out; echo statuses $a $b";
       }},
      {"probes an earlier run left in dist/ and log/", false,
       [&](const std::string& dir) {
         return "touch dist/.scalefinder-probe-AbCdEf log/.scalefinder-probe-XyZ123 && " + Calibration(dir) +
                " > ../a.out 2>&1; a=$?; cat ../a.out; echo statuses $a 0";
       }},
  };
  const std::string waiting = "scalefinder: waiting for another run to finish putting its results in place in ./ ";
  OnThreads(sizeof rows / sizeof rows[0], [&](size_t k) {
    const Row& row = rows[k];
    SCOPED_TRACE(row.what);
    if (row.needs_strace && !strace) return;  // (no strace here, or no tracing allowed)
    TempDir dir;
    LayEarlierSet(dir, sets);
    const Result r = Bash(dir.path(), row.script(dir.path()));
    EXPECT_NE(r.output.find("statuses 0 0"), std::string::npos) << r.output;
    for (const std::string& line : tools_test::MessageLines(r.output, "scalefinder: "))
      EXPECT_EQ(line.substr(0, waiting.size()), waiting) << r.output;
    const std::map<std::string, std::string> tree = Tree(dir / "w");
    EXPECT_EQ(LeftOfRuns(tree), std::vector<std::string>{}) << Names(tree);
    EXPECT_TRUE(Results(tree, sets.inputs) == sets.fresh) << "not a run's set whole: " << Names(tree);
    const Result next = Bash(dir.path(), Calibration(dir.path()));
    EXPECT_EQ(next.status, 0) << next.output;
    EXPECT_EQ(tools_test::MessageLines(next.output, "scalefinder: "), std::vector<std::string>{}) << next.output;
    EXPECT_TRUE(Results(Tree(dir / "w"), sets.inputs) == sets.fresh) << Names(Tree(dir / "w"));
    EXPECT_TRUE(LiveProcesses(dir / "pids").empty()) << "a process of a run was left";
  });
}

// A SIGKILL at each call of the commit that writes its note (the note's
// bytes, their flush to disk, its rename from "...journal-new"), and a note
// so left planted as it is: the earlier set stays whole; every later run
// names the unfinished note in one line (it changed no output), one that
// does not put its results in place changes nothing, and the next that does
// removes it and says so; nothing of the killed run's note is left then.
TEST(ScalefinderStop, AKillWhileTheNoteIsWrittenLeavesANoteTheNextRunsNameAndRemove) {
  const Sets sets = MakeSets();
  const std::string planted = "scalefinder-commit-AbCdEf.journal-new";
  OnThreads(4, [&](size_t k) {
    const std::string moment = k < 3 ? "commit-call-" + std::to_string(k + 1) : "a note planted as one is left";
    SCOPED_TRACE(moment);
    TempDir dir;
    LayEarlierSet(dir, sets);
    if (k < 3) {
      const Result r = Bash(dir.path(), StopAt(moment, Calibration(dir.path()), "KILL"));
      ASSERT_EQ(r.status, 128 + SIGKILL) << r.output;
    } else {
      std::ofstream(dir / ("w/" + planted)) << "scalefinder commit note 2\nputting \n# A run";
      fs::permissions(dir / ("w/" + planted), fs::perms::owner_read | fs::perms::owner_write);
    }
    const std::map<std::string, std::string> before = Tree(dir / "w");
    std::string note;
    for (const auto& entry : before)
      if (entry.first.rfind("scalefinder-commit-", 0) == 0) note = entry.first;
    ASSERT_EQ(note.size(), planted.size()) << Names(before);
    EXPECT_EQ(note.substr(note.size() - 12), ".journal-new");
    EXPECT_TRUE(WithoutLeftovers(Results(before, sets.inputs)) == sets.earlier) << Names(before);
    const std::string told = "scalefinder: a run killed as it began to put its results in place left " + note +
                             ", a note it had not finished (it changed no output): it goes when a run puts its "
                             "results in place here";
    const Result other = Bash(dir.path(), "$SF --model=m.prototxt quantize");
    EXPECT_EQ(other.status, 2) << other.output;
    EXPECT_EQ(tools_test::MessageLines(other.output, "scalefinder: "),
              (std::vector<std::string>{told, "scalefinder: --weights is not given"}))
        << other.output;
    EXPECT_TRUE(Tree(dir / "w") == before) << "a run that refused changed files";
    const Result whole = Bash(dir.path(), Calibration(dir.path()));
    EXPECT_EQ(whole.status, 0) << whole.output;
    EXPECT_EQ(tools_test::MessageLines(whole.output, "scalefinder: "),
              (std::vector<std::string>{told, "scalefinder: removed " + note + ", a note a killed run had not finished"}))
        << whole.output;
    const std::map<std::string, std::string> after = Tree(dir / "w");
    for (const auto& entry : after) EXPECT_EQ(entry.first.find("scalefinder-commit-"), std::string::npos) << entry.first;
    EXPECT_TRUE(WithoutLeftovers(Results(after, sets.inputs)) == sets.fresh) << Names(after);
  });
}

// Outputs whose names hold a newline, a tab and a backslash, their set cut
// by a SIGKILL in the middle of its commit: the next command reads the note
// (its names are length-prefixed, whatever bytes they hold, never split into
// lines) and tells the mixed set in one line, the names shown as \x0a, \x09
// and \\ (once: the line is escaped as a whole); the next whole set removes
// the note, saying so in one line.
TEST(ScalefinderStop, ANoteOfNamesThatHoldANewlineIsReadAndToldInOneLine) {
  TempDir dir;
  Prepare(dir);
  const std::string weights = "W=$(printf \"ne\\nt\\t\\\\\\\\.weights\") && cp net.weights \"$W\" && ";
  auto run = [&](int iterations) {
    return "PATH=\"" + dir.path() + "/bin:$PATH\" \"$SF\" --model=m.prototxt --weights=\"$W\" --iterations=" +
           std::to_string(iterations) + " --per_channel quantize";
  };
  ASSERT_EQ(Bash(dir.path(), weights + run(3)).status, 0);
  const Result killed = Bash(dir.path(), weights + StopAt("commit-3", run(1), "KILL"));
  ASSERT_EQ(killed.status, 128 + SIGKILL) << killed.output;
  const std::string net = "ne\\x0at\\x09\\\\";
  const std::string mixed = std::string(kMixed) + net + ".int8qmodel, " + net + "_deploy_int8_unique_top.prototxt, " +
                            net + "_deploy_fp32_unique_top.prototxt; the set is mixed: the others (" + net +
                            ".weights_optimized, dist/, log/) are earlier ones";
  const Result told = Bash(dir.path(), "$SF --model=m.prototxt quantize");
  EXPECT_EQ(told.status, 2) << told.output;
  const std::vector<std::string> lines = tools_test::MessageLines(told.output, "scalefinder: ");
  ASSERT_EQ(lines.size(), 2u) << told.output;
  EXPECT_EQ(lines[0].substr(0, mixed.size()), mixed);
  EXPECT_EQ(lines[1], "scalefinder: --weights is not given");
  const Result whole = Bash(dir.path(), weights + run(1));
  EXPECT_EQ(whole.status, 0) << whole.output;
  const std::vector<std::string> said = tools_test::MessageLines(whole.output, "scalefinder: ");
  ASSERT_EQ(said.size(), 2u) << whole.output;
  EXPECT_EQ(said[0], lines[0]);
  EXPECT_EQ(said[1].rfind("scalefinder: removed the note scalefinder-commit-", 0), 0u) << said[1];
  EXPECT_FALSE(HasJournal(Tree(dir / "w"))) << Names(Tree(dir / "w"));
}

}  // namespace
