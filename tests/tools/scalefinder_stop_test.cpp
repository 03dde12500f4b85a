// scalefinder stopped at each moment of a run over an earlier run's results,
// by each signal that ends it (and by a reader of its output that goes away),
// then the same command again. The invariant: the results (the 8-bit model,
// its definitions, the rewritten weights, dist/ and log/) are the earlier
// run's whole or this run's whole, never a mix and never fewer; the inputs
// are byte for byte as they were; no process the run started is left; a set
// cut short by a SIGKILL shows as a journal, which the next run completes;
// and the next run leaves what an uninterrupted run leaves.
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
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
  Result r{-1, ""};
  FILE* pipe = popen(cmd.c_str(), "r");
  if (pipe == nullptr) return r;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, pipe)) > 0;) r.output.append(buf, n);
  const int raw = pclose(pipe);
  r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
  return r;
}

// The calibration with the rewriter stand-in of `dir` first on PATH, one
// simple command (so that $! is the program's own process).
std::string Calibration(const std::string& dir, int iterations = 1, const std::string& more = "") {
  return "PATH=\"" + dir + "/bin:$PATH\" \"$SF\" --model=m.prototxt --weights=net.weights --iterations=" +
         std::to_string(iterations) + " " + more + "--per_channel quantize";
}

std::map<std::string, std::string> Tree(const std::string& dir) {
  std::map<std::string, std::string> tree;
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
  // The shipped net on three images of its own (the whole test set would
  // take most of each run's time).
  std::string text = tools_test::CopyShippedNet(dir / "w", MODEL_DIR, "m.prototxt", "net.weights");
  for (const auto& [from, to] : {std::pair<std::string, std::string>{
                                     "/usr/share/datasets/fashion-mnist/t10k-images-idx3-ubyte.gz", "images.idx"},
                                 {"/usr/share/datasets/fashion-mnist/t10k-labels-idx1-ubyte.gz", "labels.idx"}}) {
    const size_t at = text.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    text.replace(at, from.size(), to);
  }
  std::ofstream(dir / "w/m.prototxt") << text;
  std::string images = {0, 0, 8, 3, 0, 0, 0, 3, 0, 0, 0, 28, 0, 0, 0, 28};
  for (int k = 0; k < 3 * 28 * 28; ++k) images += static_cast<char>((k * 37 + k / 28 * 11) % 256);
  std::ofstream(dir / "w/images.idx", std::ios::binary) << images;
  std::ofstream(dir / "w/labels.idx", std::ios::binary) << std::string{0, 0, 8, 1, 0, 0, 0, 3, 1, 7, 9};
  // The rewriter is started as "python3 -m Net_Refiner ...": this one leaves
  // the net as it is, and starts a process that would outlive it.
  fs::create_directories(dir / "bin");
  std::ofstream(dir / "bin/python3")
      << "#!/bin/sh\n"
         "for w in \"$@\"; do case \"$w\" in --proto_fp32=*) p=${w#*=};; --model_fp32=*) m=${w#*=};;\n"
         "  --postfix=*) x=${w#*=};; esac; done\n"
         "sleep 60 &\n"
         "echo $$ $! > \"$PIDS/$$\"\n"
         "cp \"$p\" \"$p$x\" && cp \"$m\" \"$m$x\"\n";
  fs::permissions(dir / "bin/python3", fs::perms::owner_all);
}

const char kInterrupted[] = "; this run's temporary files are removed";
const char kCompleted[] = "completed the results of a run killed while it put them in place";

bool HasTemporary(const std::map<std::string, std::string>& tree) {
  for (const auto& entry : tree)
    if (entry.first.find(".partial-") != std::string::npos) return true;
  return false;
}

bool HasJournal(const std::map<std::string, std::string>& tree) {
  for (const auto& entry : tree)
    if (entry.first.rfind("scalefinder-commit-", 0) == 0) return true;
  return false;
}

// Every signal at every moment of a run over an earlier run's results (made
// with another number of iterations, so that every result differs), then the
// same command again.
TEST(ScalefinderStop, EverySignalAtEveryMomentLeavesOneWholeSetAndNothingRunning) {
  // The earlier set, and the set an uninterrupted run leaves over it.
  TempDir base;
  Prepare(base);
  const std::map<std::string, std::string> inputs = Tree(base / "w");
  Result r = Bash(base.path(), Calibration(base.path(), 3));
  ASSERT_EQ(r.status, 0) << r.output;
  const std::map<std::string, std::string> earlier_tree = Tree(base / "w");
  const std::map<std::string, std::string> earlier = Results(earlier_tree, inputs);
  r = Bash(base.path(), Calibration(base.path()));
  ASSERT_EQ(r.status, 0) << r.output;
  const std::map<std::string, std::string> fresh = Results(Tree(base / "w"), inputs);
  ASSERT_EQ(Names(fresh), Names(earlier));
  for (const char* name : {"net.int8qmodel", "log/fashion_mnist_th.txt", "dist/distribution1.txt"})
    ASSERT_NE(fresh.at(name), earlier.at(name)) << name << " does not tell the two sets apart";
  EXPECT_TRUE(LiveProcesses(base / "pids").empty()) << "a process of an uninterrupted run was left";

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
      Prepare(dir);
      for (const auto& [name, bytes] : earlier_tree) {
        if (bytes == "/") {
          fs::create_directories(dir / ("w/" + name));
        } else {
          std::ofstream(dir / ("w/" + name), std::ios::binary) << bytes;
        }
      }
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
        // A set cut short shows: the journal of the commit is there. A run
        // that does nothing but refuse its command line completes it.
        EXPECT_TRUE(HasJournal(results)) << Names(results);
        const Result done = Bash(dir.path(), "$SF --model=m.prototxt quantize");
        EXPECT_EQ(done.status, 2) << done.output;
        EXPECT_NE(done.output.find(kCompleted), std::string::npos) << done.output;
        results = Results(Tree(dir / "w"), inputs);
        EXPECT_FALSE(HasTemporary(results)) << Names(results);
        EXPECT_TRUE(results == fresh) << "the completed set is not this run's: " << Names(results);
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
      if (stop.number == SIGKILL && !cut) {
        // A SIGKILL's temporary names stay until the user removes them.
        for (auto it = next_results.begin(); it != next_results.end();)
          it = it->first.find(".partial-") != std::string::npos ? next_results.erase(it) : std::next(it);
      }
      EXPECT_TRUE(next_results == fresh) << "the next run differs from an uninterrupted one: " << Names(next_results);
      EXPECT_TRUE(LiveProcesses(dir / "pids").empty()) << "a process of the next run was left";
    }
  };
  // The cases are apart (a folder each); a few run at once, as most of
  // their time is spent waiting.
  std::vector<std::pair<std::string, Stop>> cases;
  for (const std::string& moment : moments)
    for (const Stop& stop : stops) cases.push_back({moment, stop});
  std::atomic<size_t> next_case{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < 4; ++w)
    workers.emplace_back([&] {
      for (size_t k; (k = next_case++) < cases.size();) stop_at(cases[k].first, cases[k].second);
    });
  for (std::thread& t : workers) t.join();
}

// The statistics of --dump_dist belong to the set: a SIGKILL once they are
// written but before the set is put in place leaves the earlier ones with
// the earlier model; one in the middle of putting it in place, this run's
// after the next run has completed it.
TEST(ScalefinderStop, TheDumpedStatisticsGoWithTheirSet) {
  struct Case {
    const char* moment;
    bool fresh;  // this run's set (else the earlier one)
  };
  const Case cases[] = {{"written", false}, {"commit-journal", true}, {"commit-4", true}};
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
    if (c.fresh) {
      const Result done = Bash(dir.path(), "$SF --model=m.prototxt quantize");
      EXPECT_NE(done.output.find(kCompleted), std::string::npos) << done.output;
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
// this run's pair; a SIGKILL there leaves the journal beside the weights,
// and the next run completes the pair.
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
      // A run that refuses its options completes it all the same.
      const Result next = Bash(dir.path(), "$SF --model=m.prototxt --weights=fm/net.weights --iterations=0 quantize");
      EXPECT_EQ(next.status, 2) << next.output;
      EXPECT_NE(next.output.find(kCompleted), std::string::npos) << next.output;
      tree = Tree(dir / "w");
    }
    const std::string model = tree.at("m.prototxt_optimized"), weights = tree.at("fm/net.weights_optimized");
    EXPECT_EQ(model == tree.at("m.prototxt"), c.fresh);
    EXPECT_EQ(weights == tree.at("fm/net.weights"), c.fresh);
    EXPECT_EQ(model == "an earlier definition\n", !c.fresh);
    EXPECT_EQ(weights == "earlier weights\n", !c.fresh);
    EXPECT_FALSE(HasTemporary(tree)) << Names(tree);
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
      {"--dump_dist a pipe that is read", "mkfifo s.fifo; (wc -c < s.fifo > ../read.txt) & " + run +
       "--dump_dist=s.fifo quantize; s=$?; wait; exit $s", 0, ""},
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

}  // namespace
