// The signals that end a run: the handler removes what the run made, then
// ends the process by the signal.
#include "qrn/files/interrupts.hpp"
#include "internal.hpp"

#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace qrn {

namespace files_internal {

volatile sig_atomic_t g_watcher = 0;
volatile sig_atomic_t g_gate = -1;
std::atomic<int> g_state{0};
static_assert(std::atomic<int>::is_always_lock_free, "the handler needs a lock-free state");
volatile sig_atomic_t g_pending = 0;
char g_program[64] = "";

// The signals that end a process by default and may come from outside (the
// faults a process makes itself are left to end it as they do).
const sigset_t& EndingSignals() {
  static const sigset_t set = [] {
    sigset_t s;
    sigemptyset(&s);
    for (int n : {SIGHUP, SIGINT, SIGQUIT, SIGPIPE, SIGALRM, SIGTERM, SIGUSR1, SIGUSR2, SIGXCPU, SIGXFSZ, SIGVTALRM,
                  SIGPROF, SIGIO, SIGPWR, SIGSTKFLT})
      sigaddset(&s, n);
    for (int n = SIGRTMIN; n <= SIGRTMAX; ++n) sigaddset(&s, n);
    return s;
  }();
  return set;
}

void Say(const char* text) {
  size_t n = 0;
  while (text[n] != '\0') ++n;
  while (n > 0) {
    const ssize_t w = ::write(STDERR_FILENO, text, n);
    if (w <= 0) break;
    text += w;
    n -= static_cast<size_t>(w);
  }
}

}  // namespace files_internal

using namespace files_internal;

namespace {

void OnInterrupt(int signal_number) {
  int state = 0;
  if (!g_state.compare_exchange_strong(state, 1)) {
    if (state == 2) {
      g_pending = signal_number;
      return;
    }
    for (;;) ::pause();  // another thread's handler ends the run
  }
  // The watcher ends the child's group once the gate closes, then itself.
  const int gate = g_gate, watcher = g_watcher;
  if (gate >= 0) ::close(gate);
  if (watcher > 0) {
    int status;
    while (::waitpid(watcher, &status, 0) < 0 && errno == EINTR) {
    }
  }
  RemoveRegistered();
  char number[4] = {static_cast<char>('0' + signal_number / 10 % 10), static_cast<char>('0' + signal_number % 10), 0, 0};
  Say(g_program);
  Say(": interrupted by signal ");
  Say(number[0] == '0' ? number + 1 : number);
  Say("; this run's temporary files are removed\n");
  ::signal(signal_number, SIG_DFL);
  ::raise(signal_number);
}

}  // namespace

InterruptsHeld::InterruptsHeld() { pthread_sigmask(SIG_BLOCK, &EndingSignals(), &old_); }
InterruptsHeld::~InterruptsHeld() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }

void InstallInterruptCleanup(const char* program) {
  size_t k = 0;
  for (; program[k] != '\0' && k + 1 < sizeof g_program; ++k) g_program[k] = program[k];
  g_program[k] = '\0';
  for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
    if (sigismember(&EndingSignals(), signal_number) != 1) continue;
    struct sigaction old;
    // A signal the caller ignores (nohup, a job started in the background)
    // stays so.
    if (::sigaction(signal_number, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) continue;
    struct sigaction on;
    std::memset(&on, 0, sizeof on);
    on.sa_handler = &OnInterrupt;
    on.sa_mask = EndingSignals();
    ::sigaction(signal_number, &on, nullptr);
  }
}

void HoldInterrupts() {
  int state = 0;
  if (!g_state.compare_exchange_strong(state, 2) && state == 1)
    for (;;) ::pause();  // a handler on another thread is ending the run
  pthread_sigmask(SIG_BLOCK, &EndingSignals(), nullptr);
}

}  // namespace qrn
