// Running another program (the graph rewriter) so that nothing it starts
// outlives the run.
#pragma once

#include <string>
#include <vector>

namespace qrn {

// Runs words[0] (found through PATH as a shell would) with words as its
// arguments, no shell between, and waits for it. It runs in a process group
// of its own, watched by a small process of this one: when it ends, when a
// signal ends this process, or when this process is killed outright
// (SIGKILL), the whole group is ended, so that nothing it started outlives
// the run; it also gets SIGKILL as its parent-death signal. With `folder` >=
// 0 it runs in that folder (a descriptor: never reached by a name). Returns
// its status as waitpid gives it, or -1 with `why` set when it could not be
// started. `moment` names a test hook (TestHook) once it runs.
int RunGuarded(const std::vector<std::string>& words, std::string* why, const char* moment = nullptr,
               int folder = -1);

}  // namespace qrn
