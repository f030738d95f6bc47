// Running the program until a termination signal, and running system commands, on Unix.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "vesk/base/format.h"
#include "vesk/platform/service_internal.h"

extern char** environ;

namespace vesk::platform::detail {

namespace {

// Write end of the pipe the signal handler reports on; -1 while no run waits.
std::atomic<int> g_signal_fd{-1};

// What the handler writes to the pipe: the signal's own byte.
constexpr char kHangUp = 'H';
constexpr char kTerminate = 'T';

void OnSignal(int sig) {
  int saved = errno;
  int fd = g_signal_fd.load();
  if (fd >= 0) {
    char c = sig == SIGHUP ? kHangUp : kTerminate;
    [[maybe_unused]] ssize_t n = ::write(fd, &c, 1);
  }
  errno = saved;
}

bool CloseOnExec(int fd) { return ::fcntl(fd, F_SETFD, FD_CLOEXEC) == 0; }

std::string JoinArgs(const std::vector<std::string>& argv) {
  std::string out;
  for (const auto& a : argv) {
    if (!out.empty()) out += ' ';
    out += a;
  }
  return out;
}

}  // namespace

Error RunUntilSignal(ServiceProgram* program) {
  if (program == nullptr) return Error("no program to run");
  int fds[2];
  if (::pipe(fds) != 0) return Error(Format("cannot wait for signals: %s", std::strerror(errno)));
  CloseOnExec(fds[0]);
  CloseOnExec(fds[1]);
  ::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK);
  int expected = -1;
  if (!g_signal_fd.compare_exchange_strong(expected, fds[1])) {
    ::close(fds[0]);
    ::close(fds[1]);
    return Error("the service is already running in this process");
  }

  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  // No SA_RESTART: a signal ends the wait below with EINTR and the loop reads again. The byte is
  // then there even where the handler runs only at the thread's next call, as under the thread
  // sanitizer (with a restarted read it never returned: reloads and stops were lost).
  action.sa_flags = 0;
  struct sigaction old_int {
  }, old_term{}, old_hup{};
  ::sigaction(SIGINT, &action, &old_int);
  ::sigaction(SIGTERM, &action, &old_term);
  ::sigaction(SIGHUP, &action, &old_hup);

  auto release = [&] {
    ::sigaction(SIGINT, &old_int, nullptr);
    ::sigaction(SIGTERM, &old_term, nullptr);
    ::sigaction(SIGHUP, &old_hup, nullptr);
    g_signal_fd.store(-1);
    ::close(fds[0]);
    ::close(fds[1]);
  };

  // The program's threads start with these signals blocked, so they reach this thread only and
  // never interrupt the agent's own calls.
  sigset_t handled, old_mask;
  sigemptyset(&handled);
  sigaddset(&handled, SIGINT);
  sigaddset(&handled, SIGTERM);
  sigaddset(&handled, SIGHUP);
  ::pthread_sigmask(SIG_BLOCK, &handled, &old_mask);
  Error started = program->Start();
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  if (!started.ok()) {
    release();
    return started;
  }
  for (;;) {
    char c = 0;
    ssize_t n = ::read(fds[0], &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n == 1 && c == kHangUp) {
      // The program reports its own failures; a failed reload never ends the run.
      (void)program->Reload();
      continue;
    }
    break;
  }
  // A second signal while stopping takes its usual effect.
  release();
  return program->Stop();
}

Error RunSystemCommand(const std::vector<std::string>& argv) {
  if (argv.empty()) return Error("no command to run");
  int out[2];
  if (::pipe(out) != 0) return Error(Format("cannot run %s: %s", argv[0], std::strerror(errno)));
  CloseOnExec(out[0]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, out[1], 2);
  posix_spawn_file_actions_addclose(&actions, out[1]);

  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, argv[0].c_str(), &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    return Error(Format("cannot run %s: %s", argv[0], std::strerror(rc)));
  }

  std::string output;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (output.size() < 64 * 1024) output.append(buf, static_cast<size_t>(n));
  }
  ::close(out[0]);

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Error(Format("%s: %s", JoinArgs(argv), std::strerror(errno)));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return Error();
  while (!output.empty() && (output.back() == '\n' || output.back() == ' ')) output.pop_back();
  std::string how = WIFEXITED(status) ? Format("exit status %d", WEXITSTATUS(status))
                                      : Format("signal %d", WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  if (output.empty()) return Error(Format("%s failed: %s", JoinArgs(argv), how));
  return Error(Format("%s failed: %s: %s", JoinArgs(argv), how, output));
}

}  // namespace vesk::platform::detail
