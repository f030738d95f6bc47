// The shipped logrotate configuration, run by the real logrotate while a real agent writes its
// log: the rotated files hold whole lines, no line is lost, new lines go to the new file.
#include <gtest/gtest.h>
#include <zlib.h>

#include <chrono>
#include <regex>
#include <sstream>
#include <thread>

#include "tests/support/agent_process.h"
#include "tests/support/shell_support.h"
#include "tests/support/support.h"

namespace vesk {
namespace {

using namespace std::chrono_literals;
using test::ReadFile;
using test::RunShell;

constexpr int kFiles = 40;

// Polls `condition` until it holds, for a minute at most.
bool WaitFor(const std::function<bool()>& condition) { return test::WaitUntil(condition, 60s); }

std::string Gunzip(const std::string& path) {
  std::string out;
  gzFile f = gzopen(path.c_str(), "rb");
  if (!f) return out;
  char buf[65536];
  for (int n; (n = gzread(f, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  gzclose(f);
  return out;
}

std::string ReplaceAll(std::string text, const std::string& from, const std::string& to, int* count) {
  *count = 0;
  for (size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size())) {
    text.replace(pos, from.size(), to);
    ++*count;
  }
  return text;
}

// Each file starts with a log line and ends with a line feed; every line has the loggers' form,
// or is empty after a message that ends with a blank line (the configuration dump's heading).
void ExpectWholeLines(const std::string& name, const std::string& text) {
  ASSERT_FALSE(text.empty()) << name << " is empty";
  EXPECT_EQ(text.back(), '\n') << name << " ends inside a line";
  static const std::regex form(R"(^(INFO|ERROR|DEBUG): \d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} \w+\.(cpp|h):\d+: .*$)");
  std::istringstream in(text);
  bool first = true;
  for (std::string line; std::getline(in, line); first = false)
    ASSERT_TRUE(std::regex_match(line, form) || (!first && line.empty())) << name << ": " << line;
}

// Every checker pass that a later pass follows reports each of the folder's files once: a line
// lost at a rotation leaves a pass short.
void ExpectCompletePasses(const std::string& text, int* passes) {
  std::istringstream in(text);
  int files_in_pass = -1;
  *passes = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.find(" checking ") != std::string::npos && line.find("Checker-0 ") != std::string::npos) {
      if (files_in_pass >= 0) {
        EXPECT_EQ(files_in_pass, kFiles) << "pass " << *passes << " ended before " << line;
        ++*passes;
      }
      files_in_pass = 0;
    } else if (files_in_pass >= 0 && (line.find(", modified: ") != std::string::npos ||
                                      line.find(" no remote object ") != std::string::npos)) {
      ++files_in_pass;
    }
  }
}

TEST(LogRotation, ForcedRotationsWhileTheAgentWritesLoseAndSplitNoLine) {
  VESK_REQUIRE_LOCAL_SWIFT();
  ASSERT_TRUE(test::HaveTool("logrotate")) << "logrotate is not installed (scripts/install-deps.sh)";
  // A pass every second over 40 files, with debug lines: the log grows all the time.
  test::AgentProcess agent({.log_level = "DEBUG", .checker_interval = "1s", .files = kFiles});
  ASSERT_TRUE(agent.Start().ok());
  const std::string log = agent.log_path();
  test::TempDir dir;
  // The pid file as the service writes it.
  const std::string pid_file = dir / "vesk.pid";
  test::WriteFile(pid_file, std::to_string(agent.pid()) + "\n");

  // The shipped configuration with the test's log and pid file in place of the default ones.
  int logs = 0, pids = 0;
  std::string conf = ReadFile(std::string(VESK_SOURCE_DIR) + "/contrib/logrotate/vesk");
  conf = ReplaceAll(conf, "/var/log/vesk/vesk.log", log, &logs);
  conf = ReplaceAll(conf, "/run/vesk.pid", pid_file, &pids);
  ASSERT_NE(conf.find("\n" + log + " {\n"), std::string::npos) << conf;
  ASSERT_GE(pids, 2) << conf;
  test::WriteFile(dir / "logrotate.conf", conf);
  const std::string rotate = "logrotate --force --state '" + (dir / "state") + "' '" + (dir / "logrotate.conf") + "'";

  auto has_pass = [](const std::string& path) {
    return ReadFile(path).find(" files are shuffled)") != std::string::npos;
  };
  ASSERT_TRUE(WaitFor([&] { return has_pass(log); })) << agent.Output();

  for (int rotation = 1; rotation <= 2; ++rotation) {
    test::ShellResult r = RunShell(rotate);
    ASSERT_EQ(r.status, 0) << r.output;
    // The agent took the signal, runs on and writes whole passes into the new file.
    ASSERT_TRUE(WaitFor([&] { return has_pass(log); })) << "rotation " << rotation << ": nothing new in " << log;
    ASSERT_TRUE(agent.Alive()) << agent.Output();
  }
  // The file rotated first is compressed now; the newest rotated file gets nothing more.
  const std::string newest = log + ".1";
  const std::string oldest = log + ".2.gz";
  const auto newest_size = ReadFile(newest).size();
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(ReadFile(newest).size(), newest_size) << "lines still go to the rotated file";
  ASSERT_EQ(agent.Stop(), 0) << agent.Output();

  const std::string first = Gunzip(oldest), second = ReadFile(newest), current = ReadFile(log);
  ExpectWholeLines(oldest, first);
  ExpectWholeLines(newest, second);
  ExpectWholeLines(log, current);
  int passes = 0;
  ExpectCompletePasses(first + second + current, &passes);
  EXPECT_GE(passes, 3);
}

}  // namespace
}  // namespace vesk
