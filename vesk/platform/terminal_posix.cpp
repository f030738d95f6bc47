#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "vesk/platform/terminal.h"

namespace vesk::platform {

struct TerminalState {
  termios settings;
};

namespace {

Error SystemError() { return Error(std::strerror(errno)); }

// Write end of the signal pipe, read by the signal handler (a plain atomic load is safe there).
std::atomic<int> g_signal_pipe{-1};

int SetAttr(int fd, const termios& t) {
  int rc;
  do {
    rc = ::tcsetattr(fd, TCSANOW, &t);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

// Owns the thread that waits for SIGINT/SIGTERM. The signal handler only writes the signal
// number into a pipe; the thread reads it, restores the saved terminal state and ends the
// process. Created on first use and kept for the process's life; the destructor (at normal
// exit) stops and joins the thread.
class SignalWatch {
 public:
  static SignalWatch& Instance() {
    static SignalWatch watch;
    return watch;
  }

  void Arm(int fd, SavedTerminal state) {
    std::lock_guard<std::mutex> lock(mu_);
    fd_ = fd;
    state_ = std::move(state);
    if (started_) return;
    started_ = true;
    int fds[2];
    if (::pipe(fds) != 0) return;
    ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
    ::fcntl(fds[1], F_SETFL, O_NONBLOCK);  // the handler must never block
    read_fd_ = fds[0];
    write_fd_ = fds[1];
    g_signal_pipe.store(fds[1]);
    thread_ = std::thread([this] { Wait(); });
    struct sigaction sa {};
    sa.sa_handler = &SignalWatch::OnSignal;
    sigemptyset(&sa.sa_mask);
    // No SA_RESTART: the interrupted read (the password's or the wait below) comes back with EINTR
    // and reads again, so the handler's byte is read even where the handler runs only at the
    // thread's next call, as under the thread sanitizer (a restarted read never returned).
    sa.sa_flags = 0;
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
  }

  ~SignalWatch() {
    if (!thread_.joinable()) return;
    char stop = 0;
    while (::write(write_fd_, &stop, 1) < 0 && errno == EINTR) {
    }
    thread_.join();
  }

 private:
  SignalWatch() = default;

  static void OnSignal(int signo) {
    int saved = errno;
    char c = static_cast<char>(signo);
    int fd = g_signal_pipe.load();
    if (fd >= 0) (void)!::write(fd, &c, 1);
    errno = saved;
  }

  void Wait() {
    while (true) {
      char c = 0;
      ssize_t n = ::read(read_fd_, &c, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || c == 0) return;  // stop request
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (state_) SetAttr(fd_, state_->settings);
      }
      // No flushing here: another thread may hold standard output while blocked on the terminal.
      ::_exit(1);
    }
  }

  std::mutex mu_;  // guards fd_, state_, started_
  int fd_ = -1;
  SavedTerminal state_;
  bool started_ = false;
  int read_fd_ = -1;
  int write_fd_ = -1;
  std::thread thread_;
};

}  // namespace

bool IsTerminal(int fd) { return ::isatty(fd) == 1; }

Result<SavedTerminal> MakeRaw(int fd) {
  termios old{};
  if (::tcgetattr(fd, &old) != 0) return SystemError();
  termios raw = old;
  raw.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
  raw.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  raw.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB);
  raw.c_cflag |= CS8;
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  if (SetAttr(fd, raw) != 0) return SystemError();
  return std::make_shared<const TerminalState>(TerminalState{old});
}

Error RestoreTerminal(int fd, const SavedTerminal& state) {
  if (!state) return Error("no saved terminal state");
  if (SetAttr(fd, state->settings) != 0) return SystemError();
  return Error();
}

Result<std::string> ReadPassword(int fd) {
  termios old{};
  if (::tcgetattr(fd, &old) != 0) return SystemError();
  termios quiet = old;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  quiet.c_lflag |= ICANON | ISIG;
  quiet.c_iflag |= ICRNL;
  if (SetAttr(fd, quiet) != 0) return SystemError();

  std::string typed;
  Error failed;
  while (true) {
    char c;
    ssize_t n = ::read(fd, &c, 1);
    if (n > 0) {
      if (c == '\n') break;
      if (c == '\r') continue;
      if (c == '\b') {
        if (!typed.empty()) typed.pop_back();
        continue;
      }
      typed.push_back(c);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0)
      failed = SystemError();
    else if (typed.empty())
      failed = Error("EOF");
    break;
  }
  SetAttr(fd, old);
  if (!failed.ok()) return failed;
  return typed;
}

void RestoreTerminalOnSignal(int fd, SavedTerminal state) { SignalWatch::Instance().Arm(fd, std::move(state)); }

}  // namespace vesk::platform
