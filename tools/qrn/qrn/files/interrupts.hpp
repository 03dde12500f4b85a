// The signals that end a run: what the run made goes first.
#pragma once

#include <signal.h>

namespace qrn {

// The names a run made are removed when a signal ends it, as a failure would
// (Made enters them): its temporary files and folders (a folder with what it
// holds), never a final name. Every signal that ends a process by default
// and may come from outside is handled so: SIGINT, SIGTERM, SIGHUP, SIGQUIT,
// SIGPIPE, SIGALRM, SIGUSR1, SIGUSR2, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF,
// SIGIO, SIGPWR and the real-time signals (one the caller ignores, as nohup
// does, stays ignored). A child started by RunGuarded is ended first with
// everything it started. The handler only uses calls that are safe in a
// signal handler, reaching each name through its folder's descriptor; it
// then ends the process by the signal, after one line "<program>:
// interrupted by signal N; this run's temporary files are removed".
void InstallInterruptCleanup(const char* program);

// Holds those signals on this thread while it lives (the tools' other
// threads never take them): a temporary name is made and entered for removal
// in one step, so that no signal ends the run between the two and leaves it.
class InterruptsHeld {
 public:
  InterruptsHeld();
  ~InterruptsHeld();
  InterruptsHeld(const InterruptsHeld&) = delete;
  InterruptsHeld& operator=(const InterruptsHeld&) = delete;

 private:
  sigset_t old_;
};

// Blocks those signals for the rest of the process: from the moment a commit
// changes files on, a signal no longer ends the run, which ends with its
// results in place (or the earlier ones, after a failure). A write to a
// closed pipe then fails with EPIPE instead of ending the run.
void HoldInterrupts();

}  // namespace qrn
