/*
 * Checks the routine that periodically counts a folder's files and its container's objects, stores
 * the figures in the folder's Statistic record, dumps them to the log and writes them as a JSON
 * file. The small parts come first: file counting, the file name and the DumpStop hand-off. The
 * fixture then runs the routine on a thread against a local Swift, and the tests watch the shared
 * record, the file and the log. Apart from the vanished folder, a routine is ended with Send and
 * joined before its final results are compared.
 */
#include "vesk/stats_refresh/refresh.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <random>
#include <thread>

#include <nlohmann/json.hpp>

#include "tests/support/log_capture.h"
#include "tests/support/stats_log_lines.h"
#include "tests/support/support.h"
#include "tests/support/swift_support.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using test::LogCapture;
using test::ReadFile;
using test::TempDir;
using test::WriteFile;

constexpr const char* kPrefix = "Checker 7:";
constexpr const char* kConfig = "/etc/vesk/vesk.conf";

// Polls every 10 ms on the steady clock, so wall clock changes do not matter. The condition is
// checked once more after the deadline, so a late success still counts; false means it did not
// hold even then.
bool WaitUntil(const std::function<bool()>& cond, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}

// Counts whole-line matches, so a line with any extra text is not included.
int Count(const std::vector<std::string>& lines, const std::string& line) {
  return static_cast<int>(std::count(lines.begin(), lines.end(), line));
}

// A tree with files in subfolders and the three kinds of symbolic links.
void MakeTree(const std::string& root) {
  WriteFile(root + "/a.txt", "a");
  WriteFile(root + "/b.log", "b");
  WriteFile(root + "/app.log", "app");
  WriteFile(root + "/sub/c.txt", "c");
  WriteFile(root + "/sub/deep/d.txt", "d");
  fs::create_symlink(root + "/a.txt", root + "/link_file");
  // A count that followed this link would meet the files below sub twice.
  fs::create_symlink(root + "/sub", root + "/link_dir");
  fs::create_symlink(root + "/missing", root + "/link_broken");
}

TEST(StatsCount, PatternAndLinkRules) {
  VESK_SKIP_ON_WINDOWS(test::kNoSymlinksOnWindows);
  TempDir dir;
  MakeTree(dir.path());
  // The tree offers six countable entries: five regular files and link_file. Each matching pattern
  // adds one, so b.log once and app.log twice make 3. A malformed pattern does not stop the next
  // one: "[a" logs six errors while "*.txt" still finds its 3 files.
  struct Case {
    std::vector<std::string> patterns;
    int64_t want;
    int bad_pattern_lines;
  } cases[] = {
      {{}, 6, 0},                 // five files (subfolders too) and the link to a file
      {{"*.txt"}, 3, 0},          // base names only: sub/c.txt and sub/deep/d.txt count
      {{"*.log", "app*"}, 3, 0},  // app.log matches both patterns and counts twice
      {{"link*"}, 1, 0},          // links to a folder and broken links never count
      {{"[a", "*.txt"}, 3, 6},    // the malformed pattern is logged for every entry
  };
  for (auto& c : cases) {
    // A new capture for each case keeps the error lines of one case out of the next count.
    LogCapture log;
    Folder f;
    f.Fullpath = dir.path();
    f.File_patterns = c.patterns;
    EXPECT_EQ(CountLocalFiles(kPrefix, f), c.want) << ::testing::PrintToString(c.patterns);
    EXPECT_EQ(Count(test::TaggedLines(log), std::string("ERROR: ") + kPrefix + " syntax error in pattern"),
              c.bad_pattern_lines);
  }
}

TEST(StatsFile, NameFromConfigBaseNameAndContainer) {
  // The name is the config's last path component, an underscore, the container and ".json".
  // Directories and a trailing slash are dropped, so /etc/other.ini/ gives other.ini.
  EXPECT_EQ(StatsFileName("/var/stats", "/etc/vesk/vesk.conf", "scans"), "/var/stats/vesk.conf_scans.json");
  EXPECT_EQ(StatsFileName("/var/stats", "vesk.conf", "scans"), "/var/stats/vesk.conf_scans.json");
  EXPECT_EQ(StatsFileName("s", "/etc/other.ini/", "c"), "s/other.ini_c.json");
}

// WaitFor reports a pending signal without consuming it; TryTake consumes it and releases the
// sender. Send therefore returns after the routine has really noticed the stop.
TEST(DumpStopHandOff, SendWaitsForTheTakerAndNotForAnEndedRoutine) {
  DumpStop stop;
  std::atomic<bool> sent{false};
  std::thread checker([&] {
    stop.Send();
    sent = true;
  });
  ASSERT_TRUE(stop.WaitFor(std::chrono::seconds(20)));  // wakes as soon as the signal arrives
  // Gives a Send that wrongly returned early the time to set the flag; without the pause the next
  // check could pass by luck.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(sent.load());  // nobody has taken it yet
  EXPECT_TRUE(stop.TryTake());
  checker.join();
  EXPECT_TRUE(sent.load());
  EXPECT_FALSE(stop.TryTake());

  // A routine that ended never takes the signal: Send returns at once, now and later.
  DumpStop ended;
  std::thread waiting([&] { ended.Send(); });
  // Makes sure the sender is already pending, so that MarkEnded has to release a blocked Send. The
  // later call covers a Send that starts after the end.
  ASSERT_TRUE(ended.WaitFor(std::chrono::seconds(20)));
  ended.MarkEnded();
  waiting.join();
  ended.Send();
}

// The routine against the local Swift: a container with three objects, a folder with its
// record registered under kConfig.
class DumpStatsTest : public ::testing::Test {
 protected:
  // Leaves a container whose reported count is already 3, a watched tree with 6 countable files,
  // and a record the routine can look up by config path and folder. A skip or failed assertion on
  // the way leaves the later members at their defaults.
  void SetUp() override {
    VESK_SKIP_ON_WINDOWS(test::kNoSymlinksOnWindows);
    VESK_REQUIRE_LOCAL_SWIFT();
    auto connected = test::LocalSwiftConnection();
    ASSERT_TRUE(connected.ok()) << connected.error().message();
    conn = connected.value();
    std::mt19937_64 rng(std::random_device{}());
    // A random suffix keeps runs that share the same Swift from using each other's container.
    container = "stats-" + std::to_string(rng() % 1000000000);
    ASSERT_TRUE(conn.PutContainer(container, {}).ok());
    for (const char* name : {"o1", "o2", "dir/o3"})
      ASSERT_TRUE(conn.PutObject(container, name, Body::Bytes("x"), false, "", "", {}).ok());
    // Swift updates container counts asynchronously, so the objects may be stored before HEAD
    // reports them. The tests expect 3 remote objects from the first cycle on.
    ASSERT_TRUE(WaitUntil([&] {
      auto h = conn.HeadContainer(container);
      return h.ok() && h.value().object_count == 3;
    }));

    // Resolves links in the temporary path. The tree sits one level below the temporary directory,
    // so a test can remove the tree alone.
    root = fs::canonical(data.path()).string() + "/watched";
    MakeTree(root);
    folder.Name = root;
    folder.Fullpath = root;
    folder.Container = container;
    StatsRegistry::Instance().ClearForTest();
    record = StatsRegistry::Instance().Create(kConfig)->Add(root);
    record->SetIdentity(root, container, 4);
    // Stands for the container creation; the first test expects this PUT in both the file and the
    // dump.
    record->HTTPRequests.PUT.fetch_add(1);
    stats_folder = stats.path();
  }

  // Also runs after a skipped SetUp, where an empty container name means there is nothing to
  // delete. The objects go first because Swift refuses to delete a container that is not empty.
  void TearDown() override {
    StatsRegistry::Instance().ClearForTest();
    if (container.empty()) return;
    for (const char* name : {"o1", "o2", "dir/o3"}) (void)conn.DeleteObject(container, name);
    StorageRequest del;
    del.method = "DELETE";
    del.container = container;
    (void)conn.Do(del);
  }

  std::string StatsFile() const { return stats / ("vesk.conf_" + container + ".json"); }

  Connection conn;
  std::string container;
  // Two separate directories, so the statistics file is not counted among the watched files.
  TempDir data, stats;
  std::string root;
  Folder folder;
  std::string stats_folder;  // what --stats-folder would hand the routine
  std::shared_ptr<Statistic> record;
};

TEST_F(DumpStatsTest, FirstCycleAtOnceWritesTheFileAndStopEndsTheSleep) {
  LogCapture log("debug");
  DumpStop stop;
  // The real routine with its 60 s rhythm: the file appears at once and the stop is taken
  // during the sleep, not at its end.
  std::thread routine([&] { DumpStats(kPrefix, folder, kConfig, conn, stop, 7, stats_folder); });
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(StatsFile()); }));
  auto t0 = std::chrono::steady_clock::now();
  stop.Send();
  routine.join();
  // Far below the 60 second rhythm, so a stop noticed at the end of the sleep would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));

  std::string text = ReadFile(StatsFile());
  // After the join nothing changes the record any more, so the file must equal its current JSON,
  // including the HEAD request of the same cycle.
  EXPECT_EQ(text, record->Json());
  ASSERT_FALSE(text.empty());
  EXPECT_NE(text.back(), '\n');
  auto doc = nlohmann::json::parse(text);
  EXPECT_EQ(doc["folder"], root);
  EXPECT_EQ(doc["container"], container);
  EXPECT_EQ(doc["workers"], 4);
  EXPECT_EQ(doc["local"], 6);
  EXPECT_EQ(doc["remote"], 3);
  EXPECT_EQ(doc["requests"]["HEAD"], 1);
  EXPECT_EQ(doc["requests"]["PUT"], 1);
  struct stat st {};
  ASSERT_EQ(::stat(StatsFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // The statistics file is the sole entry, so no temporary file stays behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(stats.path()), fs::directory_iterator()), 1);

  auto lines = test::TaggedLines(log);
  EXPECT_EQ(Count(lines, std::string("DEBUG: ") + kPrefix + " " + root + " - dump statistics"), 1);
  EXPECT_EQ(Count(lines, "DEBUG:            Local:            6 files"), 1);
  EXPECT_EQ(Count(lines, "DEBUG:           Remote:            3 objects"), 1);
  EXPECT_EQ(Count(lines, "DEBUG: Exit DumpStats 7 - " + root), 1);
  EXPECT_EQ(Count(lines, "DEBUG:         Requests: 0 GET, 1 PUT, 0 POST, 1 HEAD"), 1);
}

TEST_F(DumpStatsTest, EveryCycleRewritesTheFile) {
  LogCapture log;
  DumpStop stop;
  std::thread routine(
      [&] { DumpStatsEvery(kPrefix, folder, kConfig, conn, stop, 1, std::chrono::milliseconds(20), stats_folder); });
  // A second HEAD proves that the routine repeats. The file added next raises the count from 6 to
  // 7, which a later rewrite has to show.
  ASSERT_TRUE(WaitUntil([&] { return record->HTTPRequests.HEAD.load() >= 2; }));
  WriteFile(root + "/new.txt", "n");
  ASSERT_TRUE(WaitUntil([&] {
    std::string t = ReadFile(StatsFile());
    // Empty text is skipped because parsing it would throw; the poll simply tries again.
    return !t.empty() && nlohmann::json::parse(t)["local"] == 7;
  }));
  stop.Send();
  routine.join();
}

TEST_F(DumpStatsTest, WithoutStatsFolderCountsAndDumpsButWritesNoFile) {
  LogCapture log("debug");
  stats_folder.clear();
  DumpStop stop;
  // With an hour between cycles exactly one runs before the stop, which is why one HEAD and one
  // dumped Remote line are expected.
  std::thread routine(
      [&] { DumpStatsEvery(kPrefix, folder, kConfig, conn, stop, 1, std::chrono::hours(1), stats_folder); });
  // Waits for both values, as the request counter may change before the object count is stored.
  ASSERT_TRUE(WaitUntil([&] { return record->HTTPRequests.HEAD.load() == 1 && record->RemoteObjects.load() == 3; }));
  stop.Send();
  routine.join();
  EXPECT_EQ(record->LocalFiles.load(), 6);
  EXPECT_TRUE(fs::is_empty(stats.path()));
  EXPECT_EQ(Count(test::TaggedLines(log), "DEBUG:           Remote:            3 objects"), 1);
}

TEST_F(DumpStatsTest, UnwritableFileIsLoggedAndTheRoutineGoesOn) {
  LogCapture log;
  // This directory is not created, so writing the file fails with "No such file or directory" in
  // every cycle.
  stats_folder = stats / "missing";
  DumpStop stop;
  std::thread routine(
      [&] { DumpStatsEvery(kPrefix, folder, kConfig, conn, stop, 1, std::chrono::milliseconds(20), stats_folder); });
  ASSERT_TRUE(WaitUntil([&] { return record->HTTPRequests.HEAD.load() >= 2; }));
  stop.Send();
  routine.join();
  std::string name = stats.path() + "/missing/vesk.conf_" + container + ".json";
  std::string want =
      std::string("ERROR: ") + kPrefix + " unable to write statistic file (" + name + ") for " + root + " (";
  int found = 0;
  // rfind with position 0 is a prefix test; the system's error text follows the opening bracket.
  for (auto& l : test::TaggedLines(log))
    found += l.rfind(want, 0) == 0 && l.find("No such file or directory") != std::string::npos;
  EXPECT_GE(found, 2) << log.Text();
}

TEST_F(DumpStatsTest, ContainerHeadFailureGivesZeroRemote) {
  LogCapture log;
  folder.Container = container + "-absent";
  // A stale count that must be replaced by 0. The failed HEAD is still counted as a request, and
  // the local files are counted all the same.
  record->RemoteObjects = 5;
  // Runs a single cycle on the test's own thread, so no stop or waiting is needed.
  UpdateAndDump(*record, UpdateStats, kPrefix, kConfig, conn, folder);
  EXPECT_EQ(record->RemoteObjects.load(), 0);
  EXPECT_EQ(record->LocalFiles.load(), 6);
  EXPECT_EQ(record->HTTPRequests.HEAD.load(), 1);
  std::string want = std::string("ERROR: ") + kPrefix + " Can't find container (" + folder.Container + ", ";
  bool found = false;
  for (auto& l : test::TaggedLines(log)) found = found || l.rfind(want, 0) == 0;
  EXPECT_TRUE(found) << log.Text();
}

TEST_F(DumpStatsTest, VanishedFolderEndsTheRoutineAndKeepsTheLastFile) {
  LogCapture log;
  DumpStop stop;
  std::thread routine(
      [&] { DumpStatsEvery(kPrefix, folder, kConfig, conn, stop, 3, std::chrono::milliseconds(20), stats_folder); });
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(StatsFile()); }));
  // No stop is sent: the routine has to notice the missing folder by itself, otherwise the join
  // would hang.
  fs::remove_all(root);
  routine.join();  // ends by itself
  std::string last = ReadFile(StatsFile());
  EXPECT_TRUE(test::HasLine(
      log, std::string("INFO: ") + kPrefix + " Unalbe to find the directory (" + root + "), exit statistic routine"))
      << log.Text();
  // A whole document from the last cycle (which may have seen the tree half removed).
  auto doc = nlohmann::json::parse(last);
  EXPECT_EQ(doc["folder"], root);
  // The checker's stop finds no taker and must not wait.
  auto t0 = std::chrono::steady_clock::now();
  stop.Send();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
}

}  // namespace
}  // namespace vesk
