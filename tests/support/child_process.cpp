/*
 * Forks children whose input is /dev/null and whose output goes to files. RunInChild and
 * RunProgram share Run, which waits for the child; RunProgram passes a body that replaces the
 * child with execv. BackgroundProgram returns after the fork and tracks the child in two fields:
 * pid_ is positive from Start to Stop, and exit_status_ turns non-negative once the child was
 * collected. Setup failures in a child surface as exit statuses 120, 121 or 127.
 */
#include "tests/support/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "tests/support/support.h"

namespace vesk::test {
namespace {

// An exit status, or 128 + the signal number for a program that a signal ended.
int ExitStatus(int wstatus) { return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus); }

// Captures into two files of a temporary folder that lives as long as the call.
ChildResult Run(const std::function<int()>& body, const std::string& cwd) {
  TempDir capture;
  const std::string outPath = capture / "stdout";
  const std::string errPath = capture / "stderr";
  // Buffered text would be copied by the fork and written a second time by the child, into the
  // capture files.
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    int in = ::open("/dev/null", O_RDONLY);
    int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in < 0 || out < 0 || err < 0) ::_exit(120);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(121);
    int status = body();
    // _exit flushes nothing, so whatever body left in the buffers has to be written out here.
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    ::_exit(status);
  }
  ChildResult r;
  if (pid < 0) return r;
  int wstatus = 0;
  while (::waitpid(pid, &wstatus, 0) < 0) {
    // A signal handler may interrupt the wait, which is then repeated; other errors leave status
    // at -1.
    if (errno != EINTR) return r;
  }
  r.status = ExitStatus(wstatus);
  r.out = ReadFile(outPath);
  r.err = ReadFile(errPath);
  return r;
}

}  // namespace

ChildResult RunInChild(const std::function<int()>& body, const std::string& cwd) { return Run(body, cwd); }

ChildResult RunProgram(const std::vector<std::string>& argv, const std::string& cwd) {
  return Run(
      [&argv]() -> int {
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execv(args[0], args.data());
        std::perror("execv");
        return 127;
      },
      cwd);
}

bool BackgroundProgram::Start(const std::vector<std::string>& argv, const std::string& cwd, const std::string& output) {
  if (pid_ > 0 || argv.empty()) return false;
  // Built before the fork, so the child allocates no memory on its way to execv.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    int in = ::open("/dev/null", O_RDONLY);
    int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in < 0 || out < 0) ::_exit(120);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(out, 2);
    // Comes after the opens: a relative `output` counts from the parent's folder, a relative
    // program path from `cwd`.
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(121);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  pid_ = pid;
  exit_status_ = -1;
  return true;
}

// Also collects the child. waitpid reports an ended child just once, so the status is stored and
// later calls answer from exit_status_.
bool BackgroundProgram::Alive() {
  if (pid_ <= 0 || exit_status_ >= 0) return false;
  int wstatus = 0;
  if (::waitpid(pid_, &wstatus, WNOHANG) != pid_) return true;
  exit_status_ = ExitStatus(wstatus);
  return false;
}

int BackgroundProgram::Stop() {
  if (pid_ <= 0) return -1;
  if (Alive()) {
    ::kill(pid_, SIGTERM);
    // 500 polls of 20 ms give the program about 10 s; an Alive that sees the end stores the
    // status.
    for (int i = 0; i < 500 && Alive(); ++i) ::usleep(20000);
    if (Alive()) {
      ::kill(pid_, SIGKILL);
      int wstatus = 0;
      while (::waitpid(pid_, &wstatus, 0) < 0 && errno == EINTR) {
      }
      exit_status_ = ExitStatus(wstatus);
    }
  }
  // Allows another Start, and makes a repeated Stop return -1, as from the destructor.
  pid_ = -1;
  return exit_status_;
}

}  // namespace vesk::test
