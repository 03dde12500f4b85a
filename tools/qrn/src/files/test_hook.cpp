// Named moments of a run where the tests stop it.
#include "qrn/files/test_hook.hpp"
#include "internal.hpp"

#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace qrn {

using namespace files_internal;

// Holds the run at the moment named by ZV_TOOLS_STOP_AT, checking every 10 ms for at most 6000
// ticks (about a minute).
void TestHook(const char* moment) {
  const char* wanted = std::getenv("ZV_TOOLS_STOP_AT");
  if (wanted == nullptr || std::strcmp(wanted, moment) != 0) return;
  // Buffered output is flushed first, so everything printed before the stop can be seen.
  std::fflush(nullptr);
  Say("test hook: stopped at ");
  Say(moment);
  Say("\n");
  struct stat st;
  const bool pipe = ::fstat(STDERR_FILENO, &st) == 0 && S_ISFIFO(st.st_mode);
  const char* go = std::getenv("ZV_TOOLS_GO");
  // The wait ends on a pending interrupt, on the file named by ZV_TOOLS_GO existing, on an ending
  // signal waiting blocked, or on a stderr pipe losing its reader.
  for (int k = 0; k < 6000; ++k) {
    if (g_pending != 0) return;
    if (go != nullptr && ::access(go, F_OK) == 0) return;
    sigset_t pending;
    sigpending(&pending);
    for (int n = 1; n < NSIG; ++n)
      if (sigismember(&pending, n) == 1 && sigismember(&EndingSignals(), n) == 1) return;
    if (pipe) {
      struct pollfd out = {STDERR_FILENO, 0, 0};
      if (::poll(&out, 1, 0) > 0 && (out.revents & POLLERR) != 0) return;  // the reader has gone
    }
    const struct timespec tick = {0, 10 * 1000 * 1000};
    ::nanosleep(&tick, nullptr);
  }
}

}  // namespace qrn
