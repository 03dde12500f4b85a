// scripts/setup.sh on a machine where another package install holds the
// package manager's locks, with stand-ins for dpkg-query (every package
// missing), sudo and apt-get on PATH: nothing is installed.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "scratch_dir.h"
#include "zvcard_run.h"

namespace zv::test {
namespace {

namespace fs = std::filesystem;

// Writes `text` behind a shebang and gives the owner read, write and execute, so the shell finds
// the file on PATH. The temporary stream is closed at the end of its statement, before the
// permissions change.
void write_tool(const std::string &path, const std::string &text) {
  std::ofstream(path) << "#!/bin/sh\n" << text;
  fs::permissions(path, fs::perms::owner_all);
}

// `status` is the script's exit code, or -1 when it did not exit normally.
struct SetupRun {
  int status;
  std::string out;                 // standard output and standard error
  std::vector<std::string> calls;  // apt-get's arguments, a call a line
};

// Runs setup.sh with the stand-ins; the first `locked_calls` calls of apt-get
// find the dpkg lock held, and later ones fail with `error` when it is set.
SetupRun run_setup(int locked_calls, const std::string &env = "", const std::string &error = "") {
  const ScratchDir dir;
  const std::string bin = dir / "bin";
  fs::create_directories(bin);
  // Every package looks missing, so setup.sh always goes on to apt-get.
  write_tool(bin + "/dpkg-query", "exit 1\n");
  write_tool(bin + "/sudo", "exec \"$@\"\n");
  // Logs its arguments and keeps a call counter in a file, starting from 0 when the file is
  // absent. Call n finds the lock held while n <= FAKE_LOCKED: with 2, calls 1 and 2 exit 100 and
  // call 3 goes on. A non-empty FAKE_ERROR then fails every later call.
  write_tool(bin + "/apt-get",
             "echo \"$*\" >> \"$FAKE_DIR/calls\"\n"
             "n=$(($(cat \"$FAKE_DIR/count\" 2>/dev/null || echo 0) + 1))\n"
             "echo $n > \"$FAKE_DIR/count\"\n"
             "if [ $n -le $FAKE_LOCKED ]; then\n"
             "  echo 'E: Could not get lock /var/lib/dpkg/lock-frontend. It is held by process 4242 (unattended-upgr)' >&2\n"
             "  echo 'E: Unable to acquire the dpkg frontend lock (/var/lib/dpkg/lock-frontend), is another process "
             "using it?' >&2\n"
             "  exit 100\n"
             "fi\n"
             "[ -z \"$FAKE_ERROR\" ] || { echo \"E: $FAKE_ERROR\" >&2; exit 100; }\n");
  // `env` comes after the FAKE_ variables so a case can add settings such as ZV_APT_LOCK_WAIT.
  // Standard error is merged into the captured output, and standard input comes from /dev/null.
  const std::string cmd = "env PATH=" + bin + ":\"$PATH\" FAKE_DIR=" + dir.path() +
                          " FAKE_LOCKED=" + std::to_string(locked_calls) + " FAKE_ERROR='" + error + "' " + env +
                          " sh " ZV_SOURCE_DIR "/scripts/setup.sh 2>&1 </dev/null";
  FILE *p = popen(cmd.c_str(), "r");
  SetupRun r;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) r.out.append(buf, n);
  const int status = pclose(p);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  // When apt-get was never called, the file does not exist and `calls` stays empty.
  std::ifstream calls(dir / "calls");
  for (std::string line; std::getline(calls, line);) r.calls.push_back(line);
  return r;
}

// Resuming the search at at + 1 counts overlapping occurrences too: "aa" occurs twice in "aaa".
size_t count(const std::string &text, const std::string &piece) {
  size_t n = 0;
  for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) n++;
  return n;
}

const char kWaiting[] =
    "setup: another package install holds the lock (/var/lib/dpkg/lock-frontend. It is held by process 4242 "
    "(unattended-upgr)); waiting up to ";

// With no lock held, exactly two calls are made, update and then install, each with a lock timeout
// of 0.
TEST(SetupScript, InstallsAtOnceWhenNothingHoldsTheLock) {
  const SetupRun r = run_setup(0);
  EXPECT_EQ(r.status, 0) << r.out;
  ASSERT_EQ(r.calls.size(), 2u) << r.out;
  EXPECT_EQ(r.calls[0], "-o DPkg::Lock::Timeout=0 update -qq");
  EXPECT_EQ(r.calls[1].rfind("-o DPkg::Lock::Timeout=0 install -y -qq cmake ninja-build ", 0), 0u) << r.calls[1];
  EXPECT_FALSE(has(r.out, "waiting")) << r.out;
}

TEST(SetupScript, WaitsForAnotherInstallSayingSoOnce) {
  // update finds the lock held twice; its later calls let apt-get wait for
  // the dpkg lock itself, for what is left of the five minutes.
  const SetupRun r = run_setup(2);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(count(r.out, kWaiting), 1u) << r.out;
  EXPECT_TRUE(has(r.out, std::string(kWaiting) + "300 s for it to finish\n")) << r.out;
  ASSERT_EQ(r.calls.size(), 4u) << r.out;
  // Calls 1 and 2 are the retries after the first locked call. Each asks apt-get to wait for at
  // most what is left of the 300 s.
  for (size_t i = 1; i < 3; i++) {
    SCOPED_TRACE(r.calls[i]);
    int timeout = -1;
    ASSERT_EQ(std::sscanf(r.calls[i].c_str(), "-o DPkg::Lock::Timeout=%d", &timeout), 1);
    EXPECT_GT(timeout, 280);
    EXPECT_LE(timeout, 300);
  }
  EXPECT_TRUE(has(r.calls[2], " update -qq")) << r.calls[2];
  EXPECT_EQ(r.calls[3].rfind("-o DPkg::Lock::Timeout=", 0), 0u) << r.calls[3];
  EXPECT_TRUE(has(r.calls[3], " install -y -qq ")) << r.calls[3];
}

TEST(SetupScript, FailsClearlyWhenTheLockIsNotFreedOrAptGetFails) {
  struct Case {
    const char *what;
    int locked_calls;
    std::string env, error;
    int status;
    std::string last_line;
    bool waited;
  };
  // The first case never frees the lock and allows 1 s. The second fails the first call with an
  // error that is not about the lock, so nothing waits. The third gives a wait that is not a
  // number and expects exit status 2.
  const Case cases[] = {
      {"lock held past the wait", 1000, "ZV_APT_LOCK_WAIT=1", "", 1,
       "setup: gave up after 1 s waiting for another package install to finish (could not get lock "
       "/var/lib/dpkg/lock-frontend. It is held by process 4242 (unattended-upgr)); run scripts/setup.sh again when "
       "it has finished",
       true},
      {"another failure, at once", 0, "", "Unable to locate package cmake", 1, "setup: apt-get update failed", false},
      {"wait that is no number", 0, "ZV_APT_LOCK_WAIT=5m", "", 2,
       "setup: ZV_APT_LOCK_WAIT=5m is not a number of seconds", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const SetupRun r = run_setup(c.locked_calls, c.env, c.error);
    EXPECT_EQ(r.status, c.status) << r.out;
    EXPECT_TRUE(has(r.out, c.last_line + "\n")) << r.out;
    EXPECT_EQ(count(r.out, kWaiting), c.waited ? 1u : 0u) << r.out;
    if (!c.error.empty()) {
      EXPECT_TRUE(has(r.out, "E: " + c.error + "\n")) << "apt-get's own words are shown";
    }
  }
}

}  // namespace
}  // namespace zv::test
