// Running the zvcard program as its users do, for tests of its behaviour.
#pragma once

#include <string>

namespace zv::test {

struct ZvcardRun {
  int status;       // exit status, or -1 when it did not exit normally
  std::string out;  // standard output and standard error together
};

// Runs zvcard with `args` through the shell; `script` (null: none, so the
// built-in demo runs) comes on standard input; `env` (VAR=VALUE words) is
// added to its environment; `setup` (shell commands such as "ulimit -f 1;")
// runs first. Standard error joins the output before `args`, so `args` may
// redirect standard output alone (">/dev/full") or standard input ("- <&-",
// with no script).
ZvcardRun run_zvcard(const std::string &args, const char *script, const std::string &env = "",
                     const std::string &setup = "");

inline bool has(const std::string &text, const std::string &piece) {
  return text.find(piece) != std::string::npos;
}

}  // namespace zv::test
