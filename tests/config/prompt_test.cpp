// The password prompt on a real pseudo-terminal, and without a terminal.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/support.h"
#include "vesk/base/logging.h"
#include "vesk/config/config.h"
#include "vesk/config/prompt.h"

namespace vesk {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kDeadline = std::chrono::seconds(20);

// Runs `body` in a child process whose standard input, output and error are a new
// pseudo-terminal. The body's text goes back through a pipe; its return value is the child's
// exit status.
class PtyChild {
 public:
  explicit PtyChild(const std::function<int(std::string&)>& body) {
    int fds[2];
    int go[2];  // the child starts once the terminal's first settings are recorded
    if (::pipe(fds) != 0 || ::pipe(go) != 0) return;
    pid_ = ::forkpty(&master_, nullptr, nullptr, nullptr);
    if (pid_ == 0) {
      ::close(fds[0]);
      ::close(go[1]);
      char c;
      while (::read(go[0], &c, 1) < 0 && errno == EINTR) {
      }
      std::string result;
      int code = body(result);
      (void)!::write(fds[1], result.data(), result.size());
      ::_exit(code);
    }
    ::close(fds[1]);
    result_fd_ = fds[0];
    ::close(go[0]);
    if (master_ >= 0) ::tcgetattr(master_, &initial_);
    (void)!::write(go[1], "g", 1);
    ::close(go[1]);
  }

  ~PtyChild() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) ::close(master_);
    if (result_fd_ >= 0) ::close(result_fd_);
  }

  bool started() const { return pid_ > 0 && master_ >= 0; }

  // Reads the terminal until `needle` has appeared `count` times in all output so far.
  bool WaitFor(const std::string& needle, int count) {
    auto until = Clock::now() + kDeadline;
    while (Count(needle) < count) {
      if (Clock::now() > until || !ReadSome(until)) return false;
    }
    return true;
  }

  // Waits until the child reads a password: line editing on, echo off.
  bool WaitForPasswordRead() {
    auto until = Clock::now() + kDeadline;
    while (Clock::now() < until) {
      termios t{};
      if (::tcgetattr(master_, &t) == 0 && (t.c_lflag & ICANON) && !(t.c_lflag & ECHO)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }

  void Type(const std::string& keys) { ASSERT_EQ(::write(master_, keys.data(), keys.size()), (ssize_t)keys.size()); }

  // Reads the rest of the output and reaps the child: its exit status, or 128 + signal. A child
  // still running at the deadline is killed, so a hang fails the test (128 + SIGKILL) instead of
  // blocking it until the runner's timeout.
  int Finish() {
    auto until = Clock::now() + kDeadline;
    while (Clock::now() < until && ReadSome(until)) {
    }
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (Clock::now() > until) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    reaped_ = true;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(result_fd_, buf, sizeof buf)) > 0) result_.append(buf, n);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  // The terminal's current settings (a pseudo-terminal's master reports its slave's).
  termios Settings() const {
    termios t{};
    ::tcgetattr(master_, &t);
    return t;
  }

  // The terminal's settings before the child ran.
  const termios& Initial() const { return initial_; }

  pid_t pid() const { return pid_; }
  const std::string& output() const { return output_; }
  const std::string& result() const { return result_; }

 private:
  int Count(const std::string& needle) const {
    int n = 0;
    for (size_t p = output_.find(needle); p != std::string::npos; p = output_.find(needle, p + needle.size())) ++n;
    return n;
  }

  // One read from the terminal; false at its end (the child closed it) or at the deadline.
  bool ReadSome(Clock::time_point until) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{master_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
    char buf[4096];
    ssize_t n = ::read(master_, buf, sizeof buf);
    if (n <= 0) return false;  // EIO once the child has closed the terminal
    output_.append(buf, n);
    return true;
  }

  pid_t pid_ = -1;
  int master_ = -1;
  int result_fd_ = -1;
  bool reaped_ = false;
  std::string output_;
  std::string result_;
  termios initial_{};
};

Config Account() {
  Config c;
  c.User = "test:tester";
  c.Auth = "http://127.0.0.1:8080/auth/v1.0";
  return c;
}

const std::string kPath = "/etc/vesk/vesk.conf";
const std::string kIntro = "\r\nCan't find user's password in /etc/vesk/vesk.conf!\r\nPlease ";
const std::string kPrompt = "enter password (User: test:tester, Auth: http://127.0.0.1:8080/auth/v1.0): ";
const std::string kAgain = "\r\nTry again, ";

// The prompt in the child; the result is the password and whether the terminal was put back.
int PromptBody(std::string& result) {
  std::string password = get_credentials(Account(), kPath, 0);
  termios t{};
  ::tcgetattr(0, &t);
  bool cooked = (t.c_lflag & ECHO) && (t.c_lflag & ICANON) && (t.c_oflag & OPOST);
  result = password + "|" + (cooked ? "restored" : "raw");
  return 0;
}

TEST(Prompt, AnswersOnATerminal) {
  struct Case {
    std::string name;
    std::vector<std::string> answers;  // one per attempt, typed once the prompt reads
    std::string password;
  } cases[] = {
      {"trailing blanks trimmed", {"s3cret  \t \n"}, "s3cret"},
      {"leading blanks trimmed", {"  pass word\n"}, "pass word"},
      {"only blanks: empty, no retry", {"   \n"}, ""},
      {"three empty answers: exactly two retries", {"\n", "\n", "\n"}, ""},
      {"second attempt", {"\n", "second\n"}, "second"},
      {"end of input is a failed attempt", {"\x04", "\n", "third\n"}, "third"},
      {"backspace removes a character", {"ab\bc\n"}, "ac"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PtyChild child(PromptBody);
    ASSERT_TRUE(child.started());
    for (size_t i = 0; i < c.answers.size(); ++i) {
      ASSERT_TRUE(child.WaitFor(kPrompt, static_cast<int>(i) + 1)) << child.output();
      ASSERT_TRUE(child.WaitForPasswordRead());
      child.Type(c.answers[i]);
    }
    EXPECT_EQ(child.Finish(), 0) << child.output();
    EXPECT_EQ(child.result(), c.password + "|restored");
    // Nothing typed is echoed; each failed attempt but the last adds "Try again, ".
    std::string want = kIntro + kPrompt;
    for (size_t i = 1; i < c.answers.size(); ++i) want += kAgain + kPrompt;
    EXPECT_EQ(child.output(), want);
  }
}

TEST(Prompt, InterruptRestoresTheTerminalAndExitsWithOne) {
  PtyChild child(PromptBody);
  ASSERT_TRUE(child.started());
  // Recorded before the child ran: read later, it raced with the child's own changes (seen
  // under AddressSanitizer, where the snapshot often came after raw mode was on).
  termios before = child.Initial();
  ASSERT_TRUE(child.WaitFor(kPrompt, 1));
  ASSERT_TRUE(child.WaitForPasswordRead());
  child.Type("half-typed\x03");  // the interrupt character raises SIGINT
  EXPECT_EQ(child.Finish(), 1);
  EXPECT_EQ(child.result(), "");  // the prompt never returned
  termios after = child.Settings();
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  EXPECT_EQ(after.c_iflag, before.c_iflag);
  EXPECT_EQ(after.c_oflag, before.c_oflag);
}

TEST(Prompt, TerminationAfterThePromptStillExitsWithOne) {
  PtyChild child([](std::string& result) {
    result = get_credentials(Account(), kPath, 0);
    // Report the answer early, then wait to be stopped.
    (void)!::write(STDOUT_FILENO, "<done>", 6);
    while (true) ::pause();
    return 0;
  });
  ASSERT_TRUE(child.started());
  ASSERT_TRUE(child.WaitFor(kPrompt, 1));
  ASSERT_TRUE(child.WaitForPasswordRead());
  child.Type("pw\n");
  ASSERT_TRUE(child.WaitFor("<done>", 1));
  ASSERT_EQ(::kill(child.pid(), SIGTERM), 0);
  EXPECT_EQ(child.Finish(), 1);
}

TEST(Prompt, LoadAsksForAMissingKey) {
  test::TempDir dir;
  const std::string path = dir / "nokey.conf";
  test::WriteFile(path,
                  "[global]\nuser = test:tester\nauth = http://127.0.0.1:8080/auth/v1.0\n[/data/x]\ncontainer = x\n");
  const std::string intro = "\r\nCan't find user's password in " + path + "!\r\nPlease ";
  auto body = [&path](std::string& result) {
    std::optional<Config> c = Load(path, "");
    if (!c) return 3;
    result = c->Key + "|" + std::to_string(c->Objects.size());
    return 0;
  };

  {
    PtyChild child(body);
    ASSERT_TRUE(child.started());
    ASSERT_TRUE(child.WaitFor(kPrompt, 1));
    ASSERT_TRUE(child.WaitForPasswordRead());
    child.Type("typed-key \n");
    EXPECT_EQ(child.Finish(), 0) << child.output();
    EXPECT_EQ(child.result(), "typed-key|1");
    EXPECT_NE(child.output().find(intro + kPrompt), std::string::npos) << child.output();
  }
  for (const std::string answer : {"\n", "   \n"}) {
    // Three empty answers, or blanks that trim to nothing: no configuration.
    PtyChild child(body);
    ASSERT_TRUE(child.started());
    int attempts = answer == "\n" ? 3 : 1;
    for (int i = 1; i <= attempts; ++i) {
      ASSERT_TRUE(child.WaitFor(kPrompt, i));
      ASSERT_TRUE(child.WaitForPasswordRead());
      child.Type(answer);
    }
    EXPECT_EQ(child.Finish(), 3) << child.output();
    // The terminal is cooked again, so the line feeds come out as "\r\n".
    EXPECT_NE(child.output().find("\r\nNo user's password, exit!\r\n"), std::string::npos) << child.output();
  }
}

// Runs `body` in a child whose standard input is a regular file; returns the exit status,
// standard output, and the log file's text.
struct NoTerminalRun {
  int status = -1;
  std::string out;
  std::string log;
};

NoTerminalRun RunWithoutTerminal(const std::function<void()>& body) {
  test::TempDir dir;
  test::WriteFile(dir / "input", "password\n");
  int out[2];
  NoTerminalRun run;
  if (::pipe(out) != 0) return run;
  pid_t pid = ::fork();
  if (pid == 0) {
    int in = ::open((dir / "input").c_str(), O_RDONLY);
    ::dup2(in, 0);
    ::dup2(out[1], 1);
    ::close(out[0]);
    log::ResetForTest();
    log::LogInit(dir / "vesk.log", "debug");
    body();
    ::_exit(0);
  }
  ::close(out[1]);
  char buf[4096];
  ssize_t n;
  while ((n = ::read(out[0], buf, sizeof buf)) > 0) run.out.append(buf, n);
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  run.log = test::ReadFile(dir / "vesk.log");
  return run;
}

TEST(Prompt, WithoutATerminalExitsWithOneBeforePrintingAnything) {
  test::TempDir dir;
  const std::string path = dir / "nokey.conf";
  test::WriteFile(path, "[global]\nuser = u\n");
  struct Case {
    std::string name;
    std::function<void()> body;
  } cases[] = {
      {"get_credentials", [] { (void)get_credentials(Account(), kPath, 0); }},
      {"Load", [&path] { (void)Load(path, ""); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NoTerminalRun run = RunWithoutTerminal(c.body);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.log.find("prompt.cpp"), std::string::npos) << run.log;
    EXPECT_NE(run.log.find(": Inappropriate ioctl for device\n"), std::string::npos) << run.log;
    EXPECT_EQ(run.log.find("Can't find"), std::string::npos);
  }
}

}  // namespace
}  // namespace vesk
