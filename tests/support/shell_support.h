// Runs a shell command line in tests and collects its combined output. Any test thread.
#pragma once

#include <string>

namespace vesk::test {

struct ShellResult {
  int status = -1;     // exit status; -1 when it did not exit normally
  std::string output;  // standard output and standard error together
};

ShellResult RunShell(const std::string& command);

// True when `tool` is found on PATH.
bool HaveTool(const std::string& tool);

}  // namespace vesk::test
