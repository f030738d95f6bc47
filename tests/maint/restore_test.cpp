// `vesk restore` against the local Swift: single, SLO and dedup objects back to files with their
// times, refusing names that would leave the target folder. (Resuming after a kill: the
// command tests, tests/cli/commands_test.cpp.)
#include "vesk/maint/restore.h"

#include <unistd.h>

#include <filesystem>
#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/maint/archive_fixture.h"
#include "vesk/platform/restore_io.h"

namespace vesk {
namespace {

using test::ArchiveFixture;
using test::MtimeNs;
using test::RandomBytes;
using test::ReadFile;
using ::testing::HasSubstr;

class RestoreTest : public ArchiveFixture {
 protected:
  RestoreOptions Options(const std::string& to, int concurrency = 2) {
    RestoreOptions o;
    o.ConfigFile = WriteConfig("hash_cache = off\n", concurrency);
    o.FolderSection = src_;
    o.To = to;
    o.Version = "test";
    return o;
  }
  // Every regular file below `dir` (relative name -> content).
  static std::map<std::string, std::string> Files(const std::string& dir) {
    std::map<std::string, std::string> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
      if (e.is_regular_file()) out[std::filesystem::relative(e.path(), dir).string()] = ReadFile(e.path().string());
    }
    return out;
  }
};

TEST_F(RestoreTest, BringsBackSingleSloAndDedupObjectsWithTheirTimes) {
  const std::map<std::string, std::pair<std::string, bool>> files = {
      {"single.txt", {"a single object", false}},
      {"empty", {"", false}},
      {"sub/slo.bin", {RandomBytes(300 * 1024, 7), false}},
      {"sub/deeper/dedup.bin", {RandomBytes(150 * 1024, 8), true}},
  };
  int64_t t = 1500000000123456789;
  std::map<std::string, int64_t> times;
  for (const auto& [name, content] : files) {
    Upload(name, content.first, content.second, t);
    times[name] = t;
    t += 86400LL * 1000000000 + 1;
  }
  // An object uploaded by another tool, without the time header, keeps the download time.
  ASSERT_TRUE(conn_.PutObject(container_, "plain", Body::Bytes("plain"), true, "", "", {}).ok());

  test::TempDir to;
  ProgressCounters progress;
  RestoreOptions o = Options(to.path());
  o.Progress = &progress;
  const int64_t before =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  auto r = Restore(o);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_TRUE(r.value().ok()) << RestoreSummaryText(r.value());
  EXPECT_EQ(r.value().restored, 5u);
  auto expected = Files(src_);
  expected["plain"] = "plain";
  EXPECT_EQ(Files(to.path()), expected);
  for (const auto& [name, ns] : times) EXPECT_EQ(MtimeNs(to / name), ns) << name;
  EXPECT_GE(MtimeNs(to / "plain"), before - 2000000000);
  EXPECT_EQ(progress.Snapshot().bytes_done, progress.Snapshot().bytes_total);

  // Again: everything is in place; a changed file is kept, then replaced with --overwrite.
  test::WriteFile(to / "single.txt", "changed by hand");
  auto again = Restore(o);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again.value().same, 4u);
  EXPECT_EQ(again.value().kept, 1u);
  EXPECT_FALSE(again.value().ok());
  EXPECT_EQ(ReadFile(to / "single.txt"), "changed by hand");
  o.Overwrite = true;
  auto overwritten = Restore(o);
  ASSERT_TRUE(overwritten.ok());
  EXPECT_EQ(overwritten.value().restored, 1u);
  EXPECT_EQ(ReadFile(to / "single.txt"), "a single object");
}

// Names that would leave the target folder are reported and skipped; so is a folder of the
// target that is a link to elsewhere. Nothing lands outside.
TEST_F(RestoreTest, RefusesNamesThatLeaveTheTarget) {
  // The cluster keeps these names as they are (the client sends dot parts unchanged).
  for (const char* name : {"../evil", "a/../../evil", "/abs", "a//b", "./dot", "ok/fine.txt"})
    ASSERT_TRUE(conn_.PutObject(container_, name, Body::Bytes(name), true, "", "", {}).ok()) << name;
  ASSERT_TRUE(conn_.PutObject(container_, "link/escape", Body::Bytes("x"), true, "", "", {}).ok());

  test::TempDir base;
  const std::string to = base / "target";
  const std::string outside = base / "outside";
  std::filesystem::create_directories(to);
  std::filesystem::create_directories(outside);
  ASSERT_EQ(::symlink(outside.c_str(), (to + "/link").c_str()), 0);

  auto r = Restore(Options(to));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r.value().refused, 5u) << RestoreSummaryText(r.value());
  EXPECT_EQ(r.value().failed, 1u);  // the link in the way
  EXPECT_EQ(r.value().restored, 1u);
  EXPECT_FALSE(r.value().ok());
  EXPECT_THAT(RestoreSummaryText(r.value()), HasSubstr("refused: \"../evil\""));
  EXPECT_EQ(Files(base.path()), (std::map<std::string, std::string>{{"target/ok/fine.txt", "ok/fine.txt"}}));
}

TEST_F(RestoreTest, PrefixSelectsObjects) {
  for (const char* name : {"logs/a", "logs/b", "other/c"})
    ASSERT_TRUE(conn_.PutObject(container_, name, Body::Bytes(name), true, "", "", {}).ok());
  test::TempDir to;
  RestoreOptions o = Options(to.path());
  o.Prefix = "logs/";
  auto r = Restore(o);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(Files(to.path()), (std::map<std::string, std::string>{{"logs/a", "logs/a"}, {"logs/b", "logs/b"}}));
}

TEST(RestoreNamesTest, WhichNamesStayBelowTheFolder) {
  struct Case {
    const char* name;
    bool posix_ok;
    bool windows_ok;
  };
  const Case cases[] = {
      {"a.txt", true, true},         {"dir/sub/a.txt", true, true},
      {"..", false, false},          {"../a", false, false},
      {"a/../../b", false, false},   {"a/./b", false, false},
      {"/etc/passwd", false, false}, {"a//b", false, false},
      {"dir/", false, false},        {"", false, false},
      {"a\\..\\..\\b", true, false}, {"C:/x", true, false},
      {"dir/NUL.txt", true, false},  {"com1", true, false},
      {"trailing.", true, false},    {"con.d/ok", true, false},
      {"console/ok", true, true},    {"a\x01", true, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(platform::SafeRelativePathFor(c.name, false).ok(), c.posix_ok) << c.name;
    EXPECT_EQ(platform::SafeRelativePathFor(c.name, true).ok(), c.windows_ok) << c.name;
  }
  EXPECT_FALSE(platform::SafeRelativePathFor(std::string_view("a\0b", 3), false).ok());
}

}  // namespace
}  // namespace vesk
