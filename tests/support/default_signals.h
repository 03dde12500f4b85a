// Suites that stop the programs they run with signals include this: the
// signals a terminal or a user sends are set back to their defaults in the
// suite, so that the runs it starts can be stopped by them even when the suite
// itself was started with them ignored (under nohup, or as a background job
// of a shell without job control), where the programs would rightly keep them
// ignored.
#pragma once

#include <signal.h>

namespace zv::test {

inline const bool kSignalsAtTheirDefaults = [] {
  for (int n : {SIGHUP, SIGINT, SIGQUIT, SIGTERM}) ::signal(n, SIG_DFL);
  return true;
}();

}  // namespace zv::test
