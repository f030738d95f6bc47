/*
 * Drives the process-wide loggers through LogInit, the VLOG macros and Reopen, then reads the
 * files back and checks their lines. Those loggers are the shared state: the first LogInit wins
 * until ResetForTest, so a test that needs several set-ups resets between them. Since times vary,
 * lines are matched by pattern, or by how they start and end. Cases that end the process or write
 * to standard error run in a child. The rotation tests rename the file first and call Reopen
 * afterwards, as the logger holds its file open in between.
 */
#include "vesk/base/logging.h"

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/child_process.h"
#include "tests/support/support.h"

namespace vesk {
namespace {

using test::ReadFile;
using test::TempDir;

// getline drops the line end, so a last line without one looks the same as a complete one; a test
// that cares must look at the raw text. Empty text gives no lines.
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
  // Each test gets a new fixture and so its own folder. TearDown runs before this member is
  // destroyed, so the loggers are reset first.
  TempDir dir_;
};

TEST_F(LogTest, LineForm) {
  // Only the file name is left of the path, and the line ends in exactly one line break whether or
  // not the message brought its own.
  const std::regex form(R"(^(INFO|ERROR|DEBUG): (\d{4})/(\d{2})/(\d{2}) \d{2}:\d{2}:\d{2} file\.cpp:12: message\n$)");
  for (auto level : {log::Level::Info, log::Level::Error, log::Level::Debug}) {
    for (std::string msg : {"message", "message\n"}) {
      std::string line = log::FormatLine(level, "/some/where/file.cpp", 12, msg);
      // The match refers into line, so line has to be a named string that outlives it.
      std::smatch m;
      ASSERT_TRUE(std::regex_match(line, m, form)) << line;
      EXPECT_EQ(m[1].str(), level == log::Level::Info ? "INFO" : level == log::Level::Error ? "ERROR" : "DEBUG");
    }
  }
  // The date is the local one (the line and the check may straddle midnight: retry once).
  for (int attempt = 0; attempt < 2; ++attempt) {
    // Taken before the line is made: if midnight falls in between, the dates differ once and the
    // second attempt agrees.
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char want[16];
    std::strftime(want, sizeof want, "%Y/%m/%d", &tm);
    std::string line = log::FormatLine(log::Level::Info, "f.cpp", 1, "x");
    // "INFO: " takes six characters, so the ten after it are the date, as in 2024/01/31.
    if (line.substr(6, 10) == want) return;
  }
  FAIL() << "log line date is not the local date";
}

TEST_F(LogTest, MacrosWriteFileAndLineOfCaller) {
  const std::string path = dir_ / "vesk.log";
  log::LogInit(path, "INFO");
  // Holds the line number of the macro call right below. Nothing may be put between the two, not
  // even a comment, or the check on lines[0] fails.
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
  // The level of this call is ignored along with its path, which is why the debug line below stays
  // hidden.
  log::LogInit(second, "debug");
  VLOG_DEBUG("still hidden");
  VLOG_INFO("after");
  auto lines = Lines(ReadFile(first));
  // Two lines are the notice about the second LogInit and "after"; a third would mean the debug
  // line got through.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].starts_with("INFO: "));
  EXPECT_TRUE(lines[0].ends_with(": Found an existing logger, ignore initial logger")) << lines[0];
  EXPECT_TRUE(lines[1].ends_with(": after"));
  struct stat st {};
  EXPECT_NE(::stat(second.c_str(), &st), 0) << "a later LogInit must not open its file";
}

TEST_F(LogTest, DebugGatingIgnoresCaseOnly) {
  // The near misses (a leading space, an extra letter, a shortened word) show that the whole word
  // must match.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"debug", true},   {"Debug", true}, {"DEBUG", true}, {"dEbUg", true}, {"Debugx", false},
      {" debug", false}, {"INFO", false}, {"", false},     {"deb", false},
  };
  for (const auto& [level, kept] : cases) {
    // Without the reset, the level of the first case would stay in force for all the others.
    log::ResetForTest();
    const std::string path = dir_ / ("gate-" + std::to_string(&level - &cases[0].first) + ".log");
    log::LogInit(path, level);
    VLOG_DEBUG("debug line");
    VLOG_AT(log::Level::Debug, "debug at");
    std::string text = ReadFile(path);
    EXPECT_EQ(log::DebugEnabled(), kept) << level;
    EXPECT_EQ(text.find("DEBUG: ") != std::string::npos, kept) << level;
    // Both macros write when debug is on, hence two lines. Otherwise the file stays empty.
    EXPECT_EQ(Lines(text).size(), kept ? 2u : 0u) << level;
  }
}

TEST_F(LogTest, AppendsToExistingFile) {
  const std::string path = dir_ / "vesk.log";
  // Written before LogInit, so opening the file with truncation would lose this line.
  test::WriteFile(path, "earlier run\n");
  log::LogInit(path, "INFO");
  VLOG_INFO("next run");
  auto lines = Lines(ReadFile(path));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "earlier run");
  EXPECT_TRUE(lines[1].ends_with(": next run"));
}

TEST_F(LogTest, CreatesFileWithMode0666BeforeUmask) {
  // Mask 0 leaves 0666, and 022 takes away write access for group and others, giving 0644.
  for (mode_t mask : {mode_t{0}, mode_t{022}}) {
    log::ResetForTest();
    const std::string path = dir_ / ("mode-" + std::to_string(mask) + ".log");
    // The umask belongs to the whole process, so it is put back as soon as the log file exists.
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
  auto r = test::RunInChild([&] {
    log::LogInit(path, "INFO");
    // Reached only if LogInit returns; status 1 therefore shows that the process ended inside it.
    return 0;
  });
  EXPECT_EQ(r.status, 1);
  // With no logger open, the message has a date and time but no level and no source position.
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
    // t is captured by value because the loop changes it while the threads are running.
    threads.emplace_back([&, t] {
      log::LogInit(path, "INFO");
      for (int i = 0; i < kLines; ++i) VLOG_INFO("thread %d line %d %s", t, i, std::string(100, 'x'));
    });
  }
  for (auto& t : threads) t.join();
  auto lines = Lines(ReadFile(path));
  int found = 0, payload = 0;
  // The pattern covers the whole line, so two writers mixing their output would not match.
  const std::regex whole(R"(^INFO: \S+ \S+ log_test\.cpp:\d+: thread \d+ line \d+ x{100}$)");
  for (const auto& l : lines) {
    if (l.ends_with(": Found an existing logger, ignore initial logger")) {
      ++found;
      continue;
    }
    EXPECT_TRUE(std::regex_match(l, whole)) << l;
    ++payload;
  }
  // Eight threads call LogInit and one of them opens the file, which leaves seven notices.
  EXPECT_EQ(found, kThreads - 1);
  EXPECT_EQ(payload, kThreads * kLines);
}

// Rotation renames the file away and asks for a reopen: lines up to the reopen stay in the
// renamed file, later ones go to a fresh file at the path.
TEST_F(LogTest, ReopenMovesTheLoggersToAFreshFileAtThePath) {
  EXPECT_TRUE(log::Reopen().ok()) << "before LogInit there is nothing to reopen";
  const std::string path = dir_ / "vesk.log";
  const std::string rotated = dir_ / "vesk.log.1";
  log::LogInit(path, "INFO");
  VLOG_INFO("before rotation");
  ASSERT_EQ(std::rename(path.c_str(), rotated.c_str()), 0);
  // A rename does not touch an open file, so this line still lands in the renamed one.
  VLOG_INFO("renamed, not yet reopened");
  ASSERT_TRUE(log::Reopen().ok());
  VLOG_ERROR("after reopen");
  auto old_lines = Lines(ReadFile(rotated));
  ASSERT_EQ(old_lines.size(), 2u);
  EXPECT_TRUE(old_lines[0].ends_with(": before rotation"));
  EXPECT_TRUE(old_lines[1].ends_with(": renamed, not yet reopened"));
  auto new_lines = Lines(ReadFile(path));
  ASSERT_EQ(new_lines.size(), 1u);
  EXPECT_TRUE(new_lines[0].starts_with("ERROR: ") && new_lines[0].ends_with(": after reopen")) << new_lines[0];
}

TEST_F(LogTest, FailedReopenKeepsTheOpenFileAndSaysWhy) {
  const std::string folder = dir_ / "logs";
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  log::LogInit(folder + "/vesk.log", "INFO");
  // The path's folder goes away: the path cannot be opened again.
  ASSERT_EQ(std::rename(folder.c_str(), (dir_ / "logs.old").c_str()), 0);
  Error err = log::Reopen();
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.message(), "Failed to reopen log file " + folder + "/vesk.log: No such file or directory");
  VLOG_INFO("still logging");
  auto lines = Lines(ReadFile(dir_ / "logs.old/vesk.log"));
  // The failed Reopen logs its own error through the file it kept, so that line comes before
  // "still logging".
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].starts_with("ERROR: ") && lines[0].ends_with(": " + err.message())) << lines[0];
  EXPECT_TRUE(lines[1].ends_with(": still logging"));
}

// Writers never stop while the file is rotated again and again: every line lands exactly once
// and whole in one of the files.
TEST_F(LogTest, RotationUnderConcurrentWritersLosesAndSplitsNoLine) {
  const std::string path = dir_ / "vesk.log";
  log::LogInit(path, "INFO");
  constexpr int kThreads = 4;
  constexpr int kLines = 3000;
  constexpr int kRotations = 25;
  // Counts the threads still writing; each takes itself off after its last line, so the loop below
  // stops rotating once nobody writes.
  std::atomic<int> running{kThreads};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) VLOG_INFO("thread %d line %d %s", t, i, std::string(200, 'x'));
      --running;
    });
  }
  int rotations = 0;
  for (; rotations < kRotations && running.load() > 0; ++rotations) {
    ASSERT_EQ(std::rename(path.c_str(), (path + "." + std::to_string(rotations)).c_str()), 0);
    // Gives the writers time to add lines to the renamed file before the reopen.
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    ASSERT_TRUE(log::Reopen().ok());
  }
  for (auto& t : threads) t.join();
  // With fewer rotations the test would pass without having exercised much.
  EXPECT_GT(rotations, 1) << "the writers ended before the file was rotated twice";

  // Lines written after the last reopen are in the file at path; the earlier ones are in the
  // numbered files, of which there are as many as rotations made.
  std::vector<std::string> files = {path};
  for (int r = 0; r < rotations; ++r) files.push_back(path + "." + std::to_string(r));
  const std::regex whole(R"(^INFO: \S+ \S+ log_test\.cpp:\d+: thread (\d+) line (\d+) x{200}$)");
  // One counter for each line of each thread, 4 times 3000: at the end 0 means a lost line and 2 a
  // doubled one.
  std::vector<std::vector<int>> seen(kThreads, std::vector<int>(kLines, 0));
  for (const auto& f : files) {
    std::string text = ReadFile(f);
    // Checked on the raw text, because Lines would hide a missing line end.
    EXPECT_TRUE(text.empty() || text.back() == '\n') << f << " ends inside a line";
    for (const auto& l : Lines(text)) {
      std::smatch m;
      ASSERT_TRUE(std::regex_match(l, m, whole)) << f << ": " << l;
      seen[std::stoi(m[1])][std::stoi(m[2])]++;
    }
  }
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kLines; ++i) ASSERT_EQ(seen[t][i], 1) << "thread " << t << " line " << i;
}

TEST_F(LogTest, LinesBeforeInitGoToStandardError) {
  // SetUp has removed any loggers and the child makes no LogInit call, so the macro runs without
  // an open log file.
  auto r = test::RunInChild([] {
    VLOG_ERROR("early %s", "failure");
    return 0;
  });
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.err.starts_with("ERROR: ")) << r.err;
  EXPECT_TRUE(r.err.ends_with(": early failure\n")) << r.err;
}

}  // namespace
}  // namespace vesk
