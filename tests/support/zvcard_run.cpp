/*
 * Runs zvcard through the shell with popen, feeding any script as a here-document, and returns its
 * combined output and exit status.
 */
#include "zvcard_run.h"

#include <sys/wait.h>

#include <cstdio>

namespace zv::test {

ZvcardRun run_zvcard(const std::string &args, const char *script, const std::string &env, const std::string &setup) {
  std::string cmd = setup + (env.empty() ? "" : "env " + env + " ") + ZVCARD_PATH + " 2>&1 " + args;
  // Quoting 'EOF' stops the shell expanding the script; the script must end in a newline so EOF
  // stands alone.
  if (script) cmd += std::string(" - <<'EOF'\n") + script + "EOF\n";
  FILE *p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  int status = pclose(p);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

}  // namespace zv::test
