#include "vesk/base/logging.h"

#include <sys/stat.h>

#include <ctime>
#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/child_process.h"
#include "tests/support/support.h"

namespace vesk {
namespace {

using testing::ReadFile;
using testing::TempDir;

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Each test starts and ends without loggers.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override { log::ResetForTest(); }
  void TearDown() override { log::ResetForTest(); }
  TempDir dir_;
};

TEST_F(LogTest, LineForm) {
  const std::regex form(R"(^(INFO|ERROR|DEBUG): (\d{4})/(\d{2})/(\d{2}) \d{2}:\d{2}:\d{2} file\.cpp:12: message\n$)");
  for (auto level : {log::Level::Info, log::Level::Error, log::Level::Debug}) {
    for (std::string msg : {"message", "message\n"}) {
      std::string line = log::FormatLine(level, "/some/where/file.cpp", 12, msg);
      std::smatch m;
      ASSERT_TRUE(std::regex_match(line, m, form)) << line;
      EXPECT_EQ(m[1].str(), level == log::Level::Info ? "INFO" : level == log::Level::Error ? "ERROR" : "DEBUG");
    }
  }
  // The date is the local one (the line and the check may straddle midnight: retry once).
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char want[16];
    std::strftime(want, sizeof want, "%Y/%m/%d", &tm);
    std::string line = log::FormatLine(log::Level::Info, "f.cpp", 1, "x");
    if (line.substr(6, 10) == want) return;
  }
  FAIL() << "log line date is not the local date";
}

TEST_F(LogTest, MacrosWriteFileAndLineOfCaller) {
  const std::string path = dir_ / "vesk.log";
  log::LogInit(path, "INFO");
  const int line = __LINE__ + 1;
  VLOG_INFO("uploaded %s (%d bytes)", "a.txt", 12);
  VLOG_ERROR("failed: %v", Error("timeout"));
  auto lines = Lines(ReadFile(path));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].starts_with("INFO: "));
  EXPECT_TRUE(lines[0].ends_with(" log_test.cpp:" + std::to_string(line) + ": uploaded a.txt (12 bytes)")) << lines[0];
  EXPECT_TRUE(lines[1].starts_with("ERROR: "));
  EXPECT_TRUE(lines[1].ends_with(": failed: timeout")) << lines[1];
}

TEST_F(LogTest, SecondInitKeepsFirstLoggers) {
  const std::string first = dir_ / "first.log";
  const std::string second = dir_ / "second.log";
  log::LogInit(first, "INFO");
  log::LogInit(second, "debug");
  VLOG_DEBUG("still hidden");
  VLOG_INFO("after");
  auto lines = Lines(ReadFile(first));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].starts_with("INFO: "));
  EXPECT_TRUE(lines[0].ends_with(": Found an existing logger, ignore initial logger")) << lines[0];
  EXPECT_TRUE(lines[1].ends_with(": after"));
  struct stat st {};
  EXPECT_NE(::stat(second.c_str(), &st), 0) << "a later LogInit must not open its file";
}

TEST_F(LogTest, DebugGatingIgnoresCaseOnly) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"debug", true}, {"Debug", true}, {"DEBUG", true}, {"dEbUg", true},
      {"Debugx", false}, {" debug", false}, {"INFO", false}, {"", false}, {"deb", false},
  };
  for (const auto& [level, kept] : cases) {
    log::ResetForTest();
    const std::string path = dir_ / ("gate-" + std::to_string(&level - &cases[0].first) + ".log");
    log::LogInit(path, level);
    VLOG_DEBUG("debug line");
    VLOG_AT(log::Level::Debug, "debug at");
    std::string text = ReadFile(path);
    EXPECT_EQ(log::DebugEnabled(), kept) << level;
    EXPECT_EQ(text.find("DEBUG: ") != std::string::npos, kept) << level;
    EXPECT_EQ(Lines(text).size(), kept ? 2u : 0u) << level;
  }
}

TEST_F(LogTest, AppendsToExistingFile) {
  const std::string path = dir_ / "vesk.log";
  testing::WriteFile(path, "earlier run\n");
  log::LogInit(path, "INFO");
  VLOG_INFO("next run");
  auto lines = Lines(ReadFile(path));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "earlier run");
  EXPECT_TRUE(lines[1].ends_with(": next run"));
}

TEST_F(LogTest, CreatesFileWithMode0666BeforeUmask) {
  for (mode_t mask : {mode_t{0}, mode_t{022}}) {
    log::ResetForTest();
    const std::string path = dir_ / ("mode-" + std::to_string(mask) + ".log");
    mode_t old = ::umask(mask);
    log::LogInit(path, "INFO");
    ::umask(old);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
  }
}

TEST_F(LogTest, OpenFailureEndsProcessWithStatus1) {
  const std::string path = dir_ / "missing-folder/vesk.log";
  auto r = testing::RunInChild([&] {
    log::LogInit(path, "INFO");
    return 0;
  });
  EXPECT_EQ(r.status, 1);
  const std::regex form("^\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} Failed to open log file " + dir_.path() +
                        "/missing-folder/vesk.log: No such file or directory\n$");
  EXPECT_TRUE(std::regex_match(r.err, form)) << r.err;
}

TEST_F(LogTest, ConcurrentInitOpensOnceAndLinesStayWhole) {
  const std::string path = dir_ / "vesk.log";
  constexpr int kThreads = 8;
  constexpr int kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      log::LogInit(path, "INFO");
      for (int i = 0; i < kLines; ++i) VLOG_INFO("thread %d line %d %s", t, i, std::string(100, 'x'));
    });
  }
  for (auto& t : threads) t.join();
  auto lines = Lines(ReadFile(path));
  int found = 0, payload = 0;
  const std::regex whole(R"(^INFO: \S+ \S+ log_test\.cpp:\d+: thread \d+ line \d+ x{100}$)");
  for (const auto& l : lines) {
    if (l.ends_with(": Found an existing logger, ignore initial logger")) {
      ++found;
      continue;
    }
    EXPECT_TRUE(std::regex_match(l, whole)) << l;
    ++payload;
  }
  EXPECT_EQ(found, kThreads - 1);
  EXPECT_EQ(payload, kThreads * kLines);
}

TEST_F(LogTest, LinesBeforeInitGoToStandardError) {
  auto r = testing::RunInChild([] {
    VLOG_ERROR("early %s", "failure");
    return 0;
  });
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.err.starts_with("ERROR: ")) << r.err;
  EXPECT_TRUE(r.err.ends_with(": early failure\n")) << r.err;
}

}  // namespace
}  // namespace vesk
