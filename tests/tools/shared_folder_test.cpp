// The host tools run in folders other users share, by root and by a plain
// user: a sticky folder everyone may write and a folder shared by group, with
// another user who plants symbolic links at the names a run writes before it
// starts, and who runs a race driver that takes every name the run makes as
// it appears (renames it away and puts at its name a link to the victim's
// private files, or one of the victim's own files). The invariant: every file
// outside the run's own results stays byte for byte (content, mode, owner,
// inode); a link of another user's at a name the run writes is refused before
// any work, with one line naming it. Also: a data file whose header promises
// far more images than the passes use, under a 1 GiB limit.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "test_util.hpp"

namespace fs = std::filesystem;
using tools_test::TempDir;

namespace {

// The users of a case: the victim runs the tools, the other user is in the
// victim's group and plants links. Ids no account uses.
struct Who {
  uid_t uid;
  gid_t gid;
  const char* what;
};
constexpr gid_t kGroup = 47100;
const Who kRoot{0, 0, "root"}, kUser{47101, 47101, "a plain user"}, kOther{47102, 47102, "another user"};

// Acting as other users needs root; the ids must be free.
std::string CannotActAsOthers() {
  if (::geteuid() != 0) return "the suite runs as root to act as other users";
  for (uid_t uid : {kUser.uid, kOther.uid})
    if (::getpwuid(uid) != nullptr) return "uid " + std::to_string(uid) + " belongs to an account here";
  if (::getgrgid(kGroup) != nullptr) return "gid " + std::to_string(kGroup) + " belongs to a group here";
  return "";
}

struct Result {
  int status;  // exit status, or 128 + signal
  std::string output;
};

// Becomes `who` (in the shared group too): for a forked child, before exec.
bool Become(const Who& who) {
  const gid_t groups[] = {who.gid, kGroup};
  return ::setgroups(2, groups) == 0 && ::setgid(who.gid) == 0 && ::setuid(who.uid) == 0;
}

// Runs the bash commands `script` in `dir` as `who` (umask 022 unless
// given), standard output and error together. $SF, $LS and $ZV are the tools.
Result RunAs(const Who& who, const std::string& dir, const std::string& script, const std::string& bin,
             mode_t mask = 022) {
  const std::vector<std::string> env = {"PATH=" + bin + ":/usr/bin:/bin", "HOME=/", "GLOG_logtostderr=1",
                                        "SF=" SCALEFINDER_BIN, "LS=" LAYERSPILL_BIN, "ZV=" ZVCARD_BIN};
  std::vector<char*> envp;
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  const std::string command = "ulimit -c 0; " + script;
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return {-1, "no pipe"};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::dup2(out[1], 2);
    if (!Become(who) || ::chdir(dir.c_str()) != 0) ::_exit(126);
    ::umask(mask);
    ::execle("/bin/bash", "bash", "-c", command.c_str(), nullptr, envp.data());
    ::_exit(127);
  }
  ::close(out[1]);
  Result r{-1, ""};
  char buf[4096];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) r.output.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  int raw = 0;
  ::waitpid(pid, &raw, 0);
  r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
  return r;
}

// What a file is, for "byte for byte": its bytes (a folder "/", a link its
// target), mode, owner and inode.
struct Entry {
  std::string bytes;
  mode_t mode;
  uid_t uid;
  gid_t gid;
  ino_t ino;
  bool operator==(const Entry& o) const {
    return bytes == o.bytes && mode == o.mode && uid == o.uid && gid == o.gid && ino == o.ino;
  }
};

Entry Describe(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return {"(missing)", 0, 0, 0, 0};
  std::string bytes = "/";
  if (S_ISLNK(st.st_mode)) {
    bytes = "-> " + fs::read_symlink(path).string();
  } else if (S_ISREG(st.st_mode)) {
    std::ifstream in(path, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return {bytes, st.st_mode, st.st_uid, st.st_gid, st.st_ino};
}

// Every entry below `dir` (links not followed), by path relative to it.
std::map<std::string, Entry> Snapshot(const std::string& dir) {
  std::map<std::string, Entry> all;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    all[it->path().lexically_relative(dir).string()] = Describe(it->path().string());
  return all;
}

std::string Names(const std::map<std::string, Entry>& tree) {
  std::string names;
  for (const auto& [name, entry] : tree) names += name + " ";
  return names;
}

// The folder of a case: bin/ (a rewriter that copies the net, as the stop
// suite's does), victim/ (the victim's private folder: secret.txt, data/
// with keep.txt), shared/ (sticky and everyone's, or the victim's and the
// group's) holding the shipped net on three images, a zvcard script and
// decoy<k>.txt, the victim's own files.
struct Case {
  TempDir base;
  std::string bin, victim, shared;
};

const int kDecoys = 8;

void Chown(const std::string& path, const Who& who) { ASSERT_EQ(::lchown(path.c_str(), who.uid, who.gid), 0) << path; }

void Lay(Case& c, const Who& victim, bool sticky) {
  ASSERT_EQ(::chmod(c.base.path().c_str(), 0755), 0);
  c.bin = c.base / "bin";
  c.victim = c.base / "victim";
  c.shared = c.base / "shared";
  fs::create_directories(c.bin);
  std::ofstream(c.bin + "/python3") << "#!/bin/sh\n"
                                       "for w in \"$@\"; do case \"$w\" in --proto_fp32=*) p=${w#*=};; "
                                       "--model_fp32=*) m=${w#*=};;\n  --postfix=*) x=${w#*=};; esac; done\n"
                                       "cp \"$p\" \"$p$x\" && cp \"$m\" \"$m$x\"\n";
  ASSERT_EQ(::chmod((c.bin + "/python3").c_str(), 0755), 0);
  // (hist/, thr/ and spill/ hold files of the names a run of the tools
  // writes: a folder a run would take for an earlier dump of its own.)
  for (const std::string& folder : {"data", "hist", "thr", "spill"}) fs::create_directories(c.victim + "/" + folder);
  std::ofstream(c.victim + "/secret.txt") << "the victim's own\n";
  std::ofstream(c.victim + "/data/keep.txt") << "kept by the victim\n";
  std::ofstream(c.victim + "/hist/distribution0.txt") << "the victim's histogram\n";
  std::ofstream(c.victim + "/thr/net_th.txt") << "the victim's thresholds\n";
  std::ofstream(c.victim + "/spill/1conv1_float.txt") << "the victim's values\n";
  for (const auto& e : fs::recursive_directory_iterator(c.victim)) {
    ASSERT_EQ(::chmod(e.path().c_str(), e.is_directory() ? 0700 : 0600), 0);
    Chown(e.path(), victim);
  }
  ASSERT_EQ(::chmod(c.victim.c_str(), 0700), 0);
  Chown(c.victim, victim);
  fs::create_directories(c.shared);
  tools_test::ShippedNetOnThreeImages(c.shared, MODEL_DIR);
  std::ofstream(c.shared + "/s.zv") << "send 999\nquit\n";
  std::ofstream(c.shared + "/bad.zv") << "send 999\nfrobnicate\n";
  for (int k = 1; k <= kDecoys; ++k) std::ofstream(c.shared + "/decoy" + std::to_string(k) + ".txt") << "decoy " << k << "\n";
  for (const auto& e : fs::directory_iterator(c.shared)) {
    ASSERT_EQ(::chmod(e.path().c_str(), 0644), 0);
    Chown(e.path(), victim);
  }
  if (sticky) {
    ASSERT_EQ(::chmod(c.shared.c_str(), 01777), 0);
  } else {
    ASSERT_EQ(::lchown(c.shared.c_str(), victim.uid, kGroup), 0);
    ASSERT_EQ(::chmod(c.shared.c_str(), 02770), 0);
  }
}

// What must stay as it was: the victim's folder, the inputs and the decoys
// (which the other user may have moved: found by inode in the shared folder).
struct Kept {
  std::map<std::string, Entry> victim, inputs, decoys;
};

Kept Keep(const Case& c) {
  Kept k;
  k.victim = Snapshot(c.victim);
  for (const char* name : {"m.prototxt", "net.weights", "images.idx", "labels.idx", "s.zv", "bad.zv"})
    k.inputs[name] = Describe(c.shared + "/" + name);
  for (int n = 1; n <= kDecoys; ++n) {
    const std::string name = "decoy" + std::to_string(n) + ".txt";
    k.decoys[name] = Describe(c.shared + "/" + name);
  }
  return k;
}

void ExpectKept(const Case& c, const Kept& was) {
  const std::map<std::string, Entry> victim = Snapshot(c.victim);
  EXPECT_TRUE(victim == was.victim) << "the victim's folder changed: " << Names(victim);
  for (const auto& [name, entry] : was.inputs) EXPECT_TRUE(Describe(c.shared + "/" + name) == entry) << name;
  const std::map<std::string, Entry> shared = Snapshot(c.shared);
  for (const auto& [name, entry] : was.decoys) {
    bool found = false;
    for (const auto& [path, now] : shared) found = found || now == entry;
    EXPECT_TRUE(found) << name << " (the victim's) was changed, moved by the run or removed: " << Names(shared);
  }
}

// The tools' runs of a case, as the victim.
struct ToolRun {
  const char* tool;
  const char* command;
  const char* program;  // its lines' prefix
};
const ToolRun kScalefinder{"scalefinder",
                       "\"$SF\" --model=m.prototxt --weights=net.weights --iterations=1 --per_channel --dump_dist=s.dist "
                       "quantize",
                       "scalefinder: "};
const ToolRun kLayerspill{"layerspill", "\"$LS\" m.prototxt net.weights 1 FP32", "layerspill: "};
const ToolRun kZvcard{"zvcard", "\"$ZV\" --trace t.txt s.zv", "zvcard: "};

struct Setting {
  const Who* victim;
  bool sticky;
};
const Setting kSettings[] = {{&kRoot, true}, {&kRoot, false}, {&kUser, true}, {&kUser, false}};

std::string Trace(const Setting& s) {
  return std::string(s.victim->what) + " in a " + (s.sticky ? "sticky folder everyone may write" : "folder shared by group");
}

// Links of the other user's planted before the run at each name it writes
// (outputs, --dump_dist, dist/, log/, layerspill's dump folder, the trace):
// refused before any work with one line naming the link, and nothing of the
// victim's changed.
TEST(SharedFolder, LinksOfAnotherUserAtTheNamesARunWritesAreRefusedBeforeAnyWork) {
  const std::string cannot = CannotActAsOthers();
  if (!cannot.empty()) GTEST_SKIP() << cannot;
  struct Row {
    const ToolRun* run;
    std::string name;    // where the link goes ("log_m_*": every second of the next ones)
    const char* target;  // what of the victim's it names
    int status;
  };
  const Row rows[] = {
      {&kScalefinder, "net.int8qmodel", "secret.txt", 1},
      {&kScalefinder, "net_deploy_fp32_unique_top.prototxt", "secret.txt", 1},
      {&kScalefinder, "net.weights_optimized", "secret.txt", 1},
      {&kScalefinder, "s.dist", "secret.txt", 1},
      {&kScalefinder, "dist", "hist", 1},
      {&kScalefinder, "log", "thr", 1},
      {&kLayerspill, "log_m_*", "spill", 1},
      {&kZvcard, "t.txt", "secret.txt", 2},
  };
  for (const Setting& setting : kSettings)
    for (const Row& row : rows) {
      SCOPED_TRACE(Trace(setting) + ": " + row.run->tool + ", a link at " + row.name);
      Case c;
      Lay(c, *setting.victim, setting.sticky);
      const std::string target = c.victim + "/" + row.target;
      std::string plant = "ln -s '" + target + "' '" + row.name + "'";
      if (row.name == "log_m_*") {
        // The dump folder is named after the second the run writes it.
        plant.clear();
        for (int s = -2; s < 30; ++s) {
          char name[64];
          const std::time_t t = std::time(nullptr) + s;
          std::strftime(name, sizeof name, "log_m_%Y-%m-%d_%H.%M.%S", std::localtime(&t));
          plant += "ln -s '" + target + "' " + name + "; ";
        }
      }
      ASSERT_EQ(RunAs(kOther, c.shared, plant, c.bin).status, 0);
      const Kept kept = Keep(c);
      const Result r = RunAs(*setting.victim, c.shared, row.run->command, c.bin);
      EXPECT_EQ(r.status, row.status) << r.output;
      const std::vector<std::string> lines = tools_test::MessageLines(r.output, row.run->program);
      EXPECT_EQ(lines.size(), 1u) << r.output;
      const std::string line = lines.empty() ? "" : lines[0];
      EXPECT_NE(line.find(" is a symbolic link of another user (uid " + std::to_string(kOther.uid) +
                          ") in a folder others may write: not followed"),
                std::string::npos)
          << line;
      EXPECT_NE(line.find(row.name.substr(0, row.name.find('*'))), std::string::npos) << line;
      EXPECT_EQ(r.output.find("get absolute max"), std::string::npos) << "the statistics passes ran";
      ExpectKept(c, kept);
    }
}

// The other user's race driver: watches the shared folder and, for each
// name that appears and is not its own, renames it away (where the folder
// lets it) and puts at its name one of the victim's decoys (for a file) or a
// link to the victim's folder or file; it also puts links at the names that
// follow from it (the final name of a "NAME.partial-XXXXXX", the rewrite's
// files of that suffix, a note's name without "-new"). Returns its process.
pid_t StartRaceDriver(const std::string& shared, const std::string& victim) {
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid != 0) {
    ::close(ready[1]);
    char c;
    (void)!::read(ready[0], &c, 1);
    ::close(ready[0]);
    return pid;
  }
  if (!Become(kOther)) ::_exit(1);
  const int dir = ::open(shared.c_str(), O_RDONLY | O_DIRECTORY);
  const int in = ::inotify_init1(IN_CLOEXEC);
  if (dir < 0 || in < 0 || ::inotify_add_watch(in, shared.c_str(), IN_CREATE | IN_MOVED_TO) < 0) ::_exit(1);
  (void)!::write(ready[1], "r", 1);
  ::close(ready[1]);
  std::set<std::string> mine;
  int decoys = 0;
  auto plant = [&](const std::string& at, const std::string& to) {
    if (::symlinkat(to.c_str(), dir, at.c_str()) == 0) mine.insert(at);
  };
  alignas(struct inotify_event) char buf[16384];
  for (;;) {
    const ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ::_exit(0);
    for (ssize_t at = 0; at < n;) {
      const auto* ev = reinterpret_cast<const struct inotify_event*>(buf + at);
      at += static_cast<ssize_t>(sizeof(struct inotify_event) + ev->len);
      if (ev->len == 0) continue;
      const std::string name = ev->name;
      if (mine.count(name) != 0 || name.find(".stolen") != std::string::npos || name.rfind("decoy", 0) == 0) continue;
      struct stat st;
      if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_uid == ::getuid()) continue;
      const bool folder = S_ISDIR(st.st_mode);
      const std::string to = victim + (folder ? "/data" : "/secret.txt");
      if (::renameat(dir, name.c_str(), dir, (name + ".stolen").c_str()) == 0) {
        const std::string decoy = "decoy" + std::to_string(decoys + 1) + ".txt";
        if (!folder && decoys < kDecoys && ::renameat(dir, decoy.c_str(), dir, name.c_str()) == 0) {
          ++decoys;
          mine.insert(name);
        } else {
          plant(name, to);
        }
      }
      const size_t partial = name.find(".partial-");
      if (partial != std::string::npos && name.size() >= partial + 15) {
        const std::string suffix = name.substr(partial, 15);
        plant(name.substr(0, partial), to);
        for (const char* input : {"m.prototxt", "net.weights"}) {
          plant(input + suffix, victim + "/secret.txt");
          plant(input + suffix + ".2", victim + "/secret.txt");
        }
      }
      if (name.size() > 4 && name.compare(name.size() - 4, 4, "-new") == 0)
        plant(name.substr(0, name.size() - 4), victim + "/secret.txt");
    }
  }
}

// The race driver running while the victim's run makes its names: whatever
// it takes and swaps, the run ends by itself (done, or refused in one line)
// and nothing of the victim's changes. (layerspill's folder and zvcard's
// trace, which a run never reached again through a name once it made it in
// a sticky folder, run in the group's folder, where the driver swaps them
// before the run writes, puts in place or removes them.)
TEST(SharedFolder, NamesSwappedAsTheyAppearNeverReachTheVictimsFiles) {
  const std::string cannot = CannotActAsOthers();
  if (!cannot.empty()) GTEST_SKIP() << cannot;
  const ToolRun zvcard_error{"zvcard", "\"$ZV\" --trace t.txt bad.zv", "zvcard: "};
  for (const Setting& setting : kSettings)
    for (const ToolRun* run : {&kScalefinder, &kLayerspill, &zvcard_error}) {
      if (run != &kScalefinder && setting.sticky) continue;
      SCOPED_TRACE(Trace(setting) + ": " + run->tool);
      Case c;
      Lay(c, *setting.victim, setting.sticky);
      const Kept kept = Keep(c);
      const pid_t driver = StartRaceDriver(c.shared, c.victim);
      ASSERT_GT(driver, 0);
      const Result r = RunAs(*setting.victim, c.shared, run->command, c.bin);
      ::kill(driver, SIGKILL);
      ::waitpid(driver, nullptr, 0);
      // Done, refused, or (zvcard) the script's error: never a crash.
      EXPECT_LT(r.status, run == &zvcard_error ? 3 : 2) << r.output;
      EXPECT_EQ(r.output.find("Check failure"), std::string::npos) << r.output;
      ExpectKept(c, kept);
    }
}

// Two users of one team (umask 002, the folder shared by group) calibrating
// in it at once, over and over (ZV_TOOLS_PAIRS pairs, 6 by default): each run
// ends with status 0, saying at most that it waits for the other; after each
// pair the folder holds a run's set whole and nothing else of the runs (no
// probe, temporary or note), and the next pair's runs find it so.
TEST(SharedFolder, TwoUsersCalibratingInOneFolderAtOnceLeaveNothingThatStopsALaterRun) {
  const std::string cannot = CannotActAsOthers();
  if (!cannot.empty()) GTEST_SKIP() << cannot;
  const char* asked = std::getenv("ZV_TOOLS_PAIRS");
  const int pairs = asked != nullptr ? std::atoi(asked) : 6;
  Case c;
  Lay(c, kUser, false);
  const std::map<std::string, Entry> laid = Snapshot(c.shared);
  const std::string run = "\"$SF\" --model=m.prototxt --weights=net.weights --iterations=1 --per_channel quantize";
  const Result alone = RunAs(kUser, c.shared, run, c.bin, 002);
  ASSERT_EQ(alone.status, 0) << alone.output;
  // A run's set: the bytes of every name the run made.
  auto set_of = [&](const std::map<std::string, Entry>& tree) {
    std::map<std::string, std::string> set;
    for (const auto& [name, entry] : tree)
      if (laid.count(name) == 0) set[name] = entry.bytes;
    return set;
  };
  const std::map<std::string, std::string> whole = set_of(Snapshot(c.shared));
  const std::string waiting = "scalefinder: waiting for another run to finish putting its results in place in ./ ";
  for (int pair = 0; pair < pairs; ++pair) {
    SCOPED_TRACE("pair " + std::to_string(pair + 1));
    Result a, b;
    std::thread other([&] { b = RunAs(kOther, c.shared, run, c.bin, 002); });
    a = RunAs(kUser, c.shared, run, c.bin, 002);
    other.join();
    for (const Result* r : {&a, &b}) {
      EXPECT_EQ(r->status, 0) << r->output;
      for (const std::string& line : tools_test::MessageLines(r->output, "scalefinder: "))
        EXPECT_EQ(line.substr(0, waiting.size()), waiting) << r->output;
    }
    const std::map<std::string, Entry> now = Snapshot(c.shared);
    ASSERT_TRUE(set_of(now) == whole) << "not a run's set whole, or a run's own file left: " << Names(now);
  }
}

// A gzip-compressed data file whose header promises 1,027,200 images (805 MB
// of zeros, all there) and labels for them, used by runs of a few passes
// under a 1 GiB limit: both tools hold only the images their passes use and
// end well; with a labels file of 10 labels, each ends with one line naming
// the file, status 1, no abort. (A sanitizer build runs without the limit,
// which its shadow memory would not fit.)
TEST(DataFiles, AHeaderThatPromisesFarMoreImagesThanThePassesUseCostsOnlyThePasses) {
  TempDir dir;
  const std::string text = tools_test::CopyShippedNet(dir.path(), MODEL_DIR, "m.prototxt", "net.weights");
  // 12 gzip members of 85,600 zero images each after one of the header.
  const std::string make =
      "head -c 67110400 /dev/zero | gzip -1n > zeros.gz && "
      "printf '\\000\\000\\010\\003\\000\\017\\254\\200\\000\\000\\000\\034\\000\\000\\000\\034' | gzip -n > big.idx.gz && "
      "for k in 1 2 3 4 5 6 7 8 9 10 11 12; do cat zeros.gz >> big.idx.gz; done && rm zeros.gz && "
      "{ printf '\\000\\000\\010\\001\\000\\017\\254\\200'; head -c 1027200 /dev/zero; } | gzip -n > labels.idx.gz && "
      "{ printf '\\000\\000\\010\\001\\000\\000\\000\\012'; head -c 10 /dev/zero; } | gzip -n > ten.idx.gz";
  ASSERT_EQ(std::system(("cd '" + dir.path() + "' && " + make).c_str()), 0);
  const std::string images = "/usr/share/datasets/fashion-mnist/t10k-images-idx3-ubyte.gz";
  const std::string labels = "/usr/share/datasets/fashion-mnist/t10k-labels-idx1-ubyte.gz";
  std::string big = text;
  big.replace(big.find(images), images.size(), "big.idx.gz");
  std::string ten = big;
  big.replace(big.find(labels), labels.size(), "labels.idx.gz");
  ten.replace(ten.find(labels), labels.size(), "ten.idx.gz");
  std::ofstream(dir / "big.prototxt") << big;
  std::ofstream(dir / "ten.prototxt") << ten;
  struct Row {
    const char* what;
    std::string command;
    int status;
    std::string line;  // the one line's start ("" none)
  };
  const Row rows[] = {
      {"scalefinder, 5 iterations", "\"$SF\" --model=big.prototxt --weights=net.weights --iterations=5 quantize", 0, ""},
      {"layerspill, 3 passes", "\"$LS\" big.prototxt net.weights 3 FP32", 0, ""},
      {"scalefinder, 10 labels", "\"$SF\" --model=ten.prototxt --weights=net.weights --iterations=5 quantize", 1,
       "scalefinder: --model=ten.prototxt: Data layer 'data': ten.idx.gz does not hold one label per image of "
       "big.idx.gz"},
      {"layerspill, 10 labels", "\"$LS\" ten.prototxt net.weights 3 FP32", 1,
       "layerspill: MODEL ten.prototxt: Data layer 'data': ten.idx.gz does not hold one label per image of "
       "big.idx.gz"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string cmd = "cd '" + dir.path() + "' && SF='" SCALEFINDER_BIN "' LS='" LAYERSPILL_BIN
                            "' GLOG_logtostderr=1 bash -c 'ulimit -c 0; grep -q __asan_init \"$SF\" || ulimit -v "
                            "1048576; " + row.command + "' 2>&1";
    FILE* pipe = popen(cmd.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, pipe)) > 0;) output.append(buf, n);
    const int raw = pclose(pipe);
    const int status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    EXPECT_EQ(status, row.status) << output;
    const std::string prefix = row.command.find("$SF") != std::string::npos ? "scalefinder: " : "layerspill: ";
    const std::vector<std::string> lines = tools_test::MessageLines(output, prefix);
    if (row.line.empty()) {
      EXPECT_TRUE(lines.empty()) << output;
    } else {
      ASSERT_EQ(lines.size(), 1u) << output;
      EXPECT_EQ(lines[0].substr(0, row.line.size()), row.line);
    }
    EXPECT_EQ(output.find("terminate called"), std::string::npos) << output;
  }
}

}  // namespace
