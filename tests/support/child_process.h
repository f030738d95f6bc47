// Runs a function in a forked child, or a program, with its standard output and error captured
// to files, and waits for it. For tests of code that prints and ends the process.
// Call from the test's own thread while no other threads run.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace vesk::test {

struct ChildResult {
  int status = -1;  // exit status, or 128 + signal number when killed by a signal
  std::string out;  // standard output
  std::string err;  // standard error
};

// Runs `body` in a forked child; its return value is the child's exit status. Standard input
// is /dev/null. `cwd` (when not empty) is the child's working folder.
ChildResult RunInChild(const std::function<int()>& body, const std::string& cwd = "");

// Runs `argv` (program path first) in a child process with standard input /dev/null.
ChildResult RunProgram(const std::vector<std::string>& argv, const std::string& cwd = "");

// A program running in the background (standard input /dev/null, both output streams into one
// file) until Stop or destruction: SIGTERM, then SIGKILL when it has not ended after 10 s.
class BackgroundProgram {
 public:
  BackgroundProgram() = default;
  ~BackgroundProgram() { Stop(); }
  BackgroundProgram(const BackgroundProgram&) = delete;
  BackgroundProgram& operator=(const BackgroundProgram&) = delete;

  // Starts `argv` (program path first) in `cwd`; false when it could not be started.
  bool Start(const std::vector<std::string>& argv, const std::string& cwd, const std::string& output);
  // True until the program has ended.
  bool Alive();
  // Ends the program; its exit status (128 + signal number when killed), -1 when none ran.
  int Stop();
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int exit_status_ = -1;  // set once the program was collected
};

}  // namespace vesk::test
