// The operator's commands as a person runs them: the built `vesk verify` and `vesk restore`
// against the local Swift, their exit statuses, the CSV file, the progress line on a
// pseudo-terminal (and not in a pipe), and a restore killed halfway then run again.
#include <signal.h>

#include <filesystem>
#include <map>
#include <regex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/maint/archive_fixture.h"
#include "tests/support/child_process.h"
#include "tests/support/shell_support.h"

namespace vesk {
namespace {

using test::ArchiveFixture;
using test::RandomBytes;
using test::ReadFile;
using ::testing::HasSubstr;
using ::testing::Not;

// Names of the files below `dir` (temporary ones included), without throwing while they change.
std::map<std::string, std::string> Files(const std::string& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file(ec)) out[it->path().filename().string()] = ReadFile(it->path().string());
  }
  return out;
}

std::string Quote(const std::string& s) { return "'" + s + "'"; }

class CommandsTest : public ArchiveFixture {
 protected:
  std::vector<std::string> Verify(const std::string& config, std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {VESK_BINARY, "verify", "--config", config, "--log-file", work_ / "verify.log"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return argv;
  }
  std::vector<std::string> Restore(const std::string& config, const std::string& to) {
    return {VESK_BINARY, "restore", "--config", config,       "--folder",
            src_,        "--to",    to,         "--log-file", work_ / "restore.log"};
  }
};

TEST_F(CommandsTest, VerifyExitStatusSaysWhetherAnythingIsWrong) {
  Upload("a.txt", "alpha");
  Upload("b.txt", "bravo");
  const std::string config = WriteConfig();
  auto clean = test::RunProgram(Verify(config));
  EXPECT_EQ(clean.status, 0) << clean.out << clean.err;
  EXPECT_THAT(clean.out, HasSubstr("verify: no problems"));
  EXPECT_THAT(clean.out, HasSubstr("\nconfig,folder,container,object,local,problem,detail\n"));

  ASSERT_TRUE(conn_.DeleteObject(container_, "a.txt").ok());
  const std::string csv = work_ / "problems.csv";
  auto damaged = test::RunProgram(Verify(config, {"--csv", csv}));
  EXPECT_EQ(damaged.status, 1) << damaged.out << damaged.err;
  EXPECT_THAT(damaged.out, HasSubstr("1 missing remotely"));
  EXPECT_THAT(damaged.out, Not(HasSubstr("config,folder")));  // the CSV went to its file
  EXPECT_THAT(ReadFile(csv), HasSubstr("," + container_ + ",a.txt," + src_ + "/a.txt,missing remotely,"));
}

// One progress line redrawn in place on a terminal; nothing of it in a pipe or a file.
TEST_F(CommandsTest, ProgressShowsOnATerminalOnly) {
  if (!test::HaveTool("script")) GTEST_SKIP() << "script (util-linux) is not installed";
  Upload("a.bin", RandomBytes(300 * 1024, 1));
  Upload("b.txt", "bravo");
  const std::string config = WriteConfig();
  test::TempDir to;

  std::string verify_line, restore_line;
  for (const auto& argv : {Verify(config, {"--read-data"}), Restore(config, to.path())}) {
    std::string command;
    for (const auto& a : argv) command += Quote(a) + " ";
    // script runs the command on a pseudo-terminal; standard error is that terminal.
    auto tty = test::RunShell("script -qec " + Quote(command + "2>&1") + " /dev/null");
    EXPECT_EQ(tty.status, 0) << tty.output;
    (argv[1] == "verify" ? verify_line : restore_line) = tty.output;
    auto piped = test::RunProgram(argv);
    EXPECT_EQ(piped.status, 0) << piped.out << piped.err;
    EXPECT_EQ(piped.err, "");
    EXPECT_THAT(piped.out, Not(HasSubstr("\r")));
  }
  EXPECT_THAT(verify_line, HasSubstr("\rverify: 2/2 files, "));
  EXPECT_THAT(verify_line, HasSubstr(" left\x1b[K"));
  EXPECT_THAT(restore_line, HasSubstr("\rrestore: 2/2 files, 300.0 KiB/300.0 KiB, "));
}

// Killed halfway, a second run restores what is missing, leaves what is in place, and leaves
// no temporary file behind.
TEST_F(CommandsTest, RestoreResumesAfterBeingKilled) {
  constexpr int kFiles = 120;
  for (int i = 0; i < kFiles; ++i) {
    const std::string name = "f" + std::to_string(i);
    ASSERT_TRUE(conn_.PutObject(container_, name, Body::Bytes(RandomBytes(256 * 1024, i)), true, "", "", {}).ok());
  }
  const std::string config = WriteConfig("hash_cache = off\n", 1);
  test::TempDir to;
  test::BackgroundProgram first;
  ASSERT_TRUE(first.Start(Restore(config, to.path()), work_.path(), work_ / "first.out"));
  const bool started = test::WaitUntil([&] { return Files(to.path()).size() >= 10; }, std::chrono::seconds(60));
  ::kill(first.pid(), SIGKILL);
  const int status = first.Stop();
  ASSERT_TRUE(started) << ReadFile(work_ / "first.out");
  ASSERT_EQ(status, 128 + SIGKILL) << "the restore ended before it could be killed";
  const size_t in_place = Files(to.path()).size();
  ASSERT_LT(in_place, static_cast<size_t>(kFiles));

  auto second = test::RunProgram(Restore(config, to.path()));
  EXPECT_EQ(second.status, 0) << second.out << second.err;
  const auto restored = Files(to.path());
  ASSERT_EQ(restored.size(), static_cast<size_t>(kFiles));  // no temporary file left behind
  for (int i = 0; i < kFiles; ++i) EXPECT_EQ(restored.at("f" + std::to_string(i)), RandomBytes(256 * 1024, i)) << i;
  // What was in place stayed (all but, at most, the file being written at the kill).
  std::smatch m;
  ASSERT_TRUE(std::regex_search(second.out, m, std::regex(R"(([0-9]+) restored .*, ([0-9]+) already in place)")))
      << second.out;
  EXPECT_GE(std::stoi(m[2]), static_cast<int>(in_place) - 1) << second.out;
  EXPECT_GT(std::stoi(m[1]), 0) << second.out;
  EXPECT_EQ(std::stoi(m[1]) + std::stoi(m[2]), kFiles) << second.out;
}

}  // namespace
}  // namespace vesk
