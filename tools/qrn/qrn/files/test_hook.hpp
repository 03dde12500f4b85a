// Named moments of a run where the tests stop it.
#pragma once

namespace qrn {

// A named moment of a run, for the tests: when the environment variable
// ZV_TOOLS_STOP_AT names `moment`, the run writes "test hook: stopped at
// <moment>" to standard error and waits there (at most 60 s) until a signal
// ends it, a signal it holds is pending, the reader of its standard error
// has gone, or the file that ZV_TOOLS_GO names exists.
void TestHook(const char* moment);

}  // namespace qrn
