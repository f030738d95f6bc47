/*
 * Runs command lines through popen and reads the output to its end before pclose collects the
 * status.
 */
#include "tests/support/shell_support.h"

#include <sys/wait.h>

#include <cstdio>

namespace vesk::test {

ShellResult RunShell(const std::string& command) {
  ShellResult r;
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (!p) return r;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
  int status = ::pclose(p);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

// RunShell appends 2>&1, so error text goes to /dev/null too.
bool HaveTool(const std::string& tool) { return RunShell("command -v '" + tool + "' >/dev/null").status == 0; }

}  // namespace vesk::test
