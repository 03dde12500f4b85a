// The names the tools write and show: every name the file system allows
// serves (scalefinder's outputs and its log/ files named after the net,
// layerspill's dump folder, zvcard's trace, up to the longest name a file may
// have), one past the limit is refused naming the limit, short names serve in
// a current folder deeper than a path may be long, and every message line
// shows a name with a newline, a tab, a carriage return, a backslash or bytes
// that are no text in one line, escaped so that it reads back to that name.
#include <sys/wait.h>

#include <cstdio>
#include <ctime>
#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "qrn/files/messages.hpp"
#include "test_util.hpp"

namespace fs = std::filesystem;
using tools_test::TempDir;

namespace {

struct Result {
  int status;          // exit status, or 128 + signal
  std::string output;  // standard output and error
};

// Runs the bash commands `script` in `dir` ($SF, $LS and $ZV the tools; the
// rewriter stand-in of `dir`/bin first on PATH), standard output and error
// together. (The script reaches bash through the environment, as it is:
// $'...' names hold any byte.)
Result Bash(const std::string& dir, const std::string& script) {
  setenv("ZV_NAMES_SCRIPT", script.c_str(), 1);
  const std::string cmd = "cd '" + dir + "' && env -u PYTHONPATH PATH='" + dir +
                          "/bin':/usr/bin:/bin GLOG_logtostderr=1 SF='" SCALEFINDER_BIN "' LS='" LAYERSPILL_BIN
                          "' ZV='" ZVCARD_BIN "' /bin/bash -c \"$ZV_NAMES_SCRIPT\" 2>&1";
  Result r{-1, ""};
  FILE* pipe = popen(cmd.c_str(), "r");
  if (pipe == nullptr) return r;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, pipe)) > 0;) r.output.append(buf, n);
  const int raw = pclose(pipe);
  r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
  return r;
}

// The shipped net on three images (m.prototxt, net.weights, images.idx,
// labels.idx), a zvcard script s.zv, and bin/python3, a rewriter stand-in
// that copies the net.
void Prepare(const std::string& dir) {
  tools_test::ShippedNetOnThreeImages(dir, MODEL_DIR);
  std::ofstream(dir + "/s.zv") << "send 999\nquit\n";
  fs::create_directories(dir + "/bin");
  std::ofstream(dir + "/bin/python3") << "#!/bin/sh\n"
                                         "for w in \"$@\"; do case \"$w\" in --proto_fp32=*) p=${w#*=};; "
                                         "--model_fp32=*) m=${w#*=};;\n  --postfix=*) x=${w#*=};; esac; done\n"
                                         "cp \"$p\" \"$p$x\" && cp \"$m\" \"$m$x\"\n";
  fs::permissions(dir + "/bin/python3", fs::perms::owner_all);
}

// The names in `dir` (not below it).
std::vector<std::string> Listing(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  return names;
}

bool Leftover(const std::string& name) {
  return name.find(".partial-") != std::string::npos || name.rfind("scalefinder-commit-", 0) == 0 ||
         name.find("-probe-") != std::string::npos;
}

// Outputs whose names are 241 to 255 bytes long (255: the longest on the
// file systems the suite runs on): every tool writes them, its temporary
// (beside them, so taking the name's first bytes) and all. One of 256 bytes
// is refused before any work (log/'s files, named after the net, before the
// passes), the line naming the limit.
TEST(ToolNames, EveryNameTheFileSystemAllowsServesAndOnePastItIsRefusedNamingTheLimit) {
  TempDir dir;
  Prepare(dir.path());
  struct Row {
    std::string what;
    std::string command;             // in the case's folder
    int status;
    std::vector<std::string> names;  // made there (a '*' ends a prefix); none for a refusal
    std::string line;                // the one line's end, for a refusal
  };
  auto name = [](char c, size_t bytes) { return std::string(bytes, c); };
  std::vector<Row> rows;
  // scalefinder's longest outputs are the definitions, "<weights less its
  // last extension>_deploy_fp32_unique_top.prototxt" (32 bytes more).
  for (const size_t longest : {241u, 248u, 255u}) {
    const std::string base = name('w', longest - 32);
    rows.push_back({"scalefinder, a definition of " + std::to_string(longest) + " bytes",
                    "cp net.weights " + base + ".weights && \"$SF\" --model=m.prototxt --weights=" + base +
                        ".weights --iterations=1 --per_channel --save_test_proto quantize",
                    0,
                    {base + ".int8qmodel", base + "_deploy_int8_unique_top.prototxt",
                     base + "_deploy_fp32_unique_top.prototxt", base + "_test_int8_unique_top.prototxt",
                     base + "_test_fp32_unique_top.prototxt", base + ".weights_optimized"},
                    ""});
  }
  // graph_transform's outputs: "<definition>_optimized", "<weights>_optimized".
  {
    const std::string model = name('d', 245), weights = name('v', 245);
    rows.push_back({"scalefinder graph_transform, both outputs of 255 bytes",
                    "cp m.prototxt " + model + " && cp net.weights " + weights + " && \"$SF\" --model=" + model +
                        " --weights=" + weights + " --graph_transform graph_transform",
                    0, {model + "_optimized", weights + "_optimized"}, ""});
  }
  // layerspill's folder: "log_<definition up to its first '.'>_<local time>"
  // (24 bytes more).
  for (const size_t bytes : {241u, 246u, 255u}) {
    const std::string model = name('n', bytes - 24);
    rows.push_back({"layerspill, a folder of " + std::to_string(bytes) + " bytes",
                    "cp m.prototxt " + model + ".prototxt && \"$LS\" " + model + ".prototxt net.weights 1 FP32", 0,
                    {"log_" + model + "_*"}, ""});
  }
  for (const size_t bytes : {241u, 249u, 255u})
    rows.push_back({"zvcard, a trace of " + std::to_string(bytes) + " bytes",
                    "\"$ZV\" --trace " + name('t', bytes) + " s.zv > /dev/null", 0, {name('t', bytes)}, ""});
  rows.push_back({"zvcard, a trace of 256 bytes", "\"$ZV\" --trace " + name('t', 256) + " s.zv", 2, {},
                  ": cannot write: File name too long (a name of 256 bytes, where a name has at most 255)"});
  // log/<net>_th.txt and log/<net>_layer_name.txt, named after the net's
  // name: one that no file in log/ can have is refused before the passes.
  const std::string named = "sed -i 's|^name: .*|name: \"%s\"|' m.prototxt && \"$SF\" --model=m.prototxt "
                            "--weights=net.weights --iterations=1 --save_model=false quantize";
  auto net_named = [&](const std::string& net) {
    std::string command = named;
    return command.replace(command.find("%s"), 2, net);
  };
  rows.push_back({"scalefinder, a net whose log files are 255 bytes",
                  net_named(name('l', 240)) + " && test -s log/" + name('l', 240) + "_layer_name.txt", 0, {"log"}, ""});
  rows.push_back({"scalefinder, a net whose log file would be 256 bytes", net_named(name('l', 241)), 1, {},
                  "(the name --model=m.prototxt gives it) into log/: its file log/..._layer_name.txt: File name too "
                  "long (a name of 256 bytes, where a name has at most 255)"});
  rows.push_back({"scalefinder, a net whose name holds a '/'", net_named("fm/v2"), 1, {},
                  "scalefinder: cannot write the thresholds of the net 'fm/v2' (the name --model=m.prototxt gives it) "
                  "into log/: its file log/..._th.txt: a file name cannot hold a '/'"});
  rows.push_back({"scalefinder, a net whose name holds a NUL byte", net_named("fm\\\\000v2"), 1, {},
                  "scalefinder: cannot write the thresholds of the net 'fm\\x00v2' (the name --model=m.prototxt gives "
                  "it) into log/: its file log/..._th.txt: a file name cannot hold a NUL byte"});
  rows.push_back({"scalefinder, statistics of 256 bytes",
                  "\"$SF\" --model=m.prototxt --weights=net.weights --iterations=1 --dump_dist=" + name('s', 256) +
                      " quantize",
                  1, {}, ": File name too long (a name of 256 bytes, where a name has at most 255)"});
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    TempDir run;
    Prepare(run.path());
    const std::vector<std::string> before = Listing(run.path());
    const Result r = Bash(run.path(), row.command);
    EXPECT_EQ(r.status, row.status) << r.output;
    const std::string prefix = row.command.find("$SF") != std::string::npos   ? "scalefinder: "
                               : row.command.find("$LS") != std::string::npos ? "layerspill: "
                                                                             : "zvcard: ";
    const std::vector<std::string> lines = tools_test::MessageLines(r.output, prefix);
    if (row.line.empty()) {
      EXPECT_TRUE(lines.empty()) << r.output;
    } else {
      EXPECT_EQ(lines.size(), 1u) << r.output;
      const std::string line = lines.empty() ? "" : lines[0];
      EXPECT_EQ(line.substr(line.size() - std::min(line.size(), row.line.size())), row.line);
    }
    const std::vector<std::string> after = Listing(run.path());
    for (const std::string& made : row.names) {
      const bool prefix_only = made.back() == '*';
      const std::string start = prefix_only ? made.substr(0, made.size() - 1) : made;
      bool found = false;
      for (const std::string& n : after)
        found = found || (prefix_only ? n.rfind(start, 0) == 0 && n.size() == start.size() + 19 : n == made);
      EXPECT_TRUE(found) << "no " << made.size() << "-byte " << made.substr(0, 12) << "...";
    }
    for (const std::string& n : after) EXPECT_FALSE(Leftover(n)) << "left: " << n;
    if (row.names.empty()) {
      EXPECT_EQ(after.size(), before.size()) << "a refusal left files";
    }
  }
}

// In a current folder deeper than a path may be long (4096 bytes), short
// relative names serve: the rewrite's links reach the user's files by a
// path relative to its folder.
TEST(ToolNames, ShortNamesServeInAFolderDeeperThanAPathMayBe) {
  TempDir dir;
  Prepare(dir.path());
  // 23 folders of 200 bytes: 4623 bytes below the case's folder.
  const std::string down = "D=$PWD; d=$(printf \"%0200d\" 0); for k in $(seq 23); do mkdir $d && cd $d || exit 9; "
                           "done; cp \"$D\"/{m.prototxt,net.weights,images.idx,labels.idx} . || exit 9; ";
  struct Row {
    const char* what;
    std::string command;
    std::vector<std::string> names;  // made there
  };
  const Row rows[] = {
      {"scalefinder quantize with the rewrite and the statistics",
       "\"$SF\" --model=m.prototxt --weights=net.weights --iterations=1 --per_channel --dump_dist=s.dist quantize",
       {"net.int8qmodel", "net_deploy_int8_unique_top.prototxt", "net.weights_optimized", "s.dist", "dist", "log"}},
      {"scalefinder graph_transform",
       "\"$SF\" --model=m.prototxt --weights=net.weights --graph_transform graph_transform",
       {"m.prototxt_optimized", "net.weights_optimized"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const Result r = Bash(dir.path(), down + "pwd | wc -c; " + row.command + "; s=$?; echo made:; ls -A; exit $s");
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(tools_test::MessageLines(r.output, "scalefinder: ").empty()) << r.output;
    EXPECT_GT(std::stol(r.output), 4096) << r.output;
    const std::string made = r.output.substr(std::min(r.output.size(), r.output.rfind("\nmade:\n")));
    for (const std::string& name : row.names) EXPECT_NE(made.find("\n" + name + "\n"), std::string::npos) << name;
    EXPECT_EQ(made.find(".partial-"), std::string::npos) << made;
    // (rm reaches what no path reaches; the scratch folder's removal would not.)
    EXPECT_EQ(Bash(dir.path(), "rm -rf 0*").status, 0);
  }
}

// Every message line of the three tools shows a name whatever bytes it holds
// in one line: a newline, a tab, a carriage return, DEL and a byte that is
// not UTF-8 as \xNN, a backslash as \\.
TEST(ToolNames, EveryMessageShowsANameInOneLine) {
  TempDir dir;
  Prepare(dir.path());
  struct Row {
    const char* what;
    std::string command;  // bash words: $'...' names
    int status;
    std::string line;
  };
  const Row rows[] = {
      {"scalefinder, a definition with a newline", "\"$SF\" --model=$'no\\nsuch.prototxt' --weights=net.weights quantize",
       1, "scalefinder: cannot read --model=no\\x0asuch.prototxt: No such file or directory"},
      {"scalefinder, weights not UTF-8", "\"$SF\" --model=m.prototxt --weights=$'\\xff.weights' quantize", 1,
       "scalefinder: cannot read --weights=\\xff.weights: No such file or directory"},
      {"scalefinder, statistics in a folder with a newline",
       "\"$SF\" --model=m.prototxt --weights=net.weights --dump_dist=$'x\\ny/z/s.dist' quantize", 1,
       "scalefinder: cannot write --dump_dist=x\\x0ay/z/s.dist: folder x\\x0ay does not exist"},
      {"scalefinder graph_transform without a rewriting option, a tab",
       "cp m.prototxt $'t\\tm.prototxt' && \"$SF\" --model=$'t\\tm.prototxt' --weights=net.weights "
       "graph_transform",
       1,
       "scalefinder: graph_transform rewrote nothing: no rewriting option was given (--graph_transform, "
       "--per_channel, --fuse_preprocess, --accuracy_opt or --conv_group); t\\x09m.prototxt_optimized and "
       "net.weights_optimized are copies (exit status 1)"},
      {"layerspill, a definition with a newline", "\"$LS\" $'m\\nx.prototxt' net.weights 1 FP32", 1,
       "layerspill: MODEL m\\x0ax.prototxt cannot be read: No such file or directory"},
      {"layerspill, weights with a carriage return", "\"$LS\" m.prototxt $'w\\rx' 1 FP32", 1,
       "layerspill: WEIGHTS w\\x0dx cannot be read: No such file or directory"},
      {"zvcard, a script with a newline", "\"$ZV\" $'no\\nsuch.zv'", 2,
       "zvcard: no\\x0asuch.zv: cannot read: No such file or directory"},
      {"zvcard, a trace in a folder with a carriage return", "\"$ZV\" --trace $'a\\rb/t.txt' s.zv", 2,
       "zvcard: --trace a\\x0db/t.txt: cannot write: No such file or directory"},
      {"zvcard, an image with DEL", "\"$ZV\" --elf $'e\\x7fl' s.zv", 2,
       "zvcard: --elf e\\x7fl: cannot read: No such file or directory"},
      // A backslash shows as \\, so that a name holding the text \x0a never
      // reads as one holding a newline.
      {"scalefinder, a definition whose name holds the text \\x0a",
       "\"$SF\" --model='no\\x0asuch.prototxt' --weights=net.weights quantize", 1,
       "scalefinder: cannot read --model=no\\\\x0asuch.prototxt: No such file or directory"},
      {"layerspill, a definition whose name holds a backslash and a newline", "\"$LS\" $'m\\\\\\nx.prototxt' net.weights 1 FP32",
       1, "layerspill: MODEL m\\\\\\x0ax.prototxt cannot be read: No such file or directory"},
      {"zvcard, a script whose name holds the text \\x0a", "\"$ZV\" 'no\\x0asuch.zv'", 2,
       "zvcard: no\\\\x0asuch.zv: cannot read: No such file or directory"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const Result r = Bash(dir.path(), row.command);
    EXPECT_EQ(r.status, row.status) << r.output;
    const std::string prefix = row.line.substr(0, row.line.find(' ') + 1);
    EXPECT_EQ(tools_test::MessageLines(r.output, prefix), std::vector<std::string>{row.line}) << r.output;
  }
}

// What a message shows of a name reads back to that name alone: a byte
// that is no printable text as \xNN, a backslash as \\, the rest as it is.
TEST(ToolNames, AShownNameReadsBackToOneName) {
  struct Row {
    std::string name, shown;
  };
  const Row rows[] = {
      {"a\nb", "a\\x0ab"},
      {"a\\x0ab", "a\\\\x0ab"},
      {"\\", "\\\\"},
      {"dir\\\\n\t", "dir\\\\\\\\n\\x09"},
      {"\\\xff", "\\\\\\xff"},
      {"caf\xc3\xa9 \xc2\x85", "caf\xc3\xa9 \\xc2\\x85"},
  };
  // The reading back: \\ is a backslash, \xNN the byte NN.
  auto read_back = [](const std::string& shown) {
    std::string name;
    for (size_t at = 0; at < shown.size(); ++at) {
      if (shown[at] != '\\') {
        name += shown[at];
      } else if (shown.compare(at, 2, "\\\\") == 0) {
        name += '\\';
        ++at;
      } else {
        name += static_cast<char>(std::stoi(shown.substr(at + 2, 2), nullptr, 16));
        at += 3;
      }
    }
    return name;
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.shown);
    EXPECT_EQ(qrn::Printable(row.name), row.shown);
    EXPECT_EQ(read_back(qrn::Printable(row.name)), row.name);
  }
}

}  // namespace
