// The watcher with real inotify, real files and the local Swift.
#include "vesk/folder/watcher.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "tests/folder/folder_fixture.h"
#include "tests/folder/planted_links.h"
#include "tests/folder/select_cases.h"

namespace vesk {
namespace {

using namespace std::chrono_literals;
using test::WaitUntil;
using test::WriteFile;

#if defined(_WIN32)
constexpr const char* kSystemNotifier = "ReadDirectoryChangesW";
#else
constexpr const char* kSystemNotifier = "inotify";
#endif

// A path as event lines quote it: in double quotes, with backslashes and quotes escaped.
std::string Quoted(const std::string& path) {
  std::string out = "\"";
  for (char c : path) {
    // C:\d\a.txt becomes "C:\\d\\a.txt", so the expected log lines also fit Windows paths.
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Runs a real watcher on the fixture's folder and judges it by the objects in the local Swift, the
// counters and the log. Tests that need other settings change config_ before Start, which hands it
// to the watcher.
class WatcherTest : public test::FolderTest {
 protected:
  WatcherTest() : FolderTest("watch") {}
  void TearDown() override {
    // The watcher has to go first: it works with the base fixture's connection and configuration,
    // and as a member it would otherwise be destroyed only after the whole TearDown.
    watcher_.reset();
    FolderTest::TearDown();
  }

  void Start() {
    auto r = Watcher::Start(cfg_, swift_.conn(), config_.Objects[0], config_, completion_);
    ASSERT_TRUE(r.ok()) << r.error().message();
    watcher_ = std::move(r.value());
    // Counts the watcher as running. In run-once mode the count falls back to 0 when the watcher
    // stops, which is what those tests wait for.
    completion_.Add();
    // Wine watches a subfolder that existed before a recursive watch began only once a program
    // opens it (Windows itself watches the whole tree); the agent's checker pass opens them all.
    // Under Wine the test opens them here, as that pass would.
    if (test::RunningUnderWine())
      for (const auto& e : std::filesystem::recursive_directory_iterator(root_))
        if (e.is_directory()) std::filesystem::directory_iterator{e.path()};
  }
  // False means that the wait ran out. To show that a file is not uploaded, pass a Barrier first
  // and then ask Exists once.
  bool Uploaded(const std::string& name) {
    return WaitUntil([&] { return swift_.Exists(container_, name); });
  }
  // Writes a marker file and waits for its upload: everything written before it has been
  // through the watcher by then.
  void Barrier(const std::string& name = "zz-barrier.txt") {
    // The marker is an upload like any other: its name must pass the test's file patterns, and it
    // adds one to Triggers.User.
    WriteFile(P(name), "barrier");
    ASSERT_TRUE(Uploaded(name));
  }

  // Declared before watcher_ and so destroyed after it, since the watcher counts down on this very
  // object.
  Completion completion_;
  std::unique_ptr<Watcher> watcher_;
};

TEST_F(WatcherTest, WrittenFileBecomesObjectWithMD5) {
  Start();
  EXPECT_STREQ(watcher_->NotifierKind(), kSystemNotifier);
  const std::string content(100000, 'x');
  WriteFile(P("a.bin"), content);
  ASSERT_TRUE(Uploaded("a.bin"));
  EXPECT_EQ(swift_.Body(container_, "a.bin"), content);
  EXPECT_EQ(swift_.MetaMD5(container_, "a.bin"), get_md5_from_bytes(content));
  // The object can be visible in Swift before its success is counted, so the counter is waited
  // for.
  EXPECT_TRUE(WaitUntil([&] { return Stat()->Uploads.Successes.load() == 1; }));
  EXPECT_EQ(Stat()->Triggers.User.load(), 1);
  EXPECT_TRUE(log_.Has("Modified file(" + P("a.bin") + " -> a.bin), upload to " + container_));
  EXPECT_TRUE(log_.Has("The last write event of " + P("a.bin") + " at "));
  EXPECT_TRUE(log_.Has("Last write event (0/1): " + P("a.bin") + " ("));
}

TEST_F(WatcherTest, ContinuousWritesUploadOnceAfterQuiet) {
  // Set before Start, so that the longer quiet period holds from the first event on.
  test::FastTiming slower(800ms);  // room for a slow scheduler between two writes
  Start();
  const std::string path = P("grow.log");
  std::string content;
  auto start = std::chrono::steady_clock::now();
  // Writes every 50 ms for longer than the settle period: the file stays pending.
  while (std::chrono::steady_clock::now() - start < 2000ms) {
    content += "line " + std::to_string(content.size()) + "\n";
    WriteFile(path, content);
    // The writes go on for 2000 ms against a quiet period of 800 ms: if a new write did not start
    // the wait again, the object would appear within this loop.
    EXPECT_FALSE(swift_.Exists(container_, "grow.log"));
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(Uploaded("grow.log"));
  EXPECT_EQ(swift_.Body(container_, "grow.log"), content);
  // Gives a second hand-over of grow.log the chance to show up before the triggers are counted.
  Barrier();
  EXPECT_EQ(Stat()->Triggers.User.load(), 2);  // grow.log once, the barrier once
  EXPECT_TRUE(log_.Has("Ignore perious write request:" + path + " ("));
}

TEST_F(WatcherTest, RenameUploadsNewNameAndKeepsOldObject) {
  Start();
  WriteFile(P("old.txt"), "renamed content");
  // The rename must wait for this upload; earlier, the pending old name would vanish and leave no
  // old object to check.
  ASSERT_TRUE(Uploaded("old.txt"));
  ASSERT_EQ(std::rename(P("old.txt").c_str(), P("new.txt").c_str()), 0) << std::strerror(errno);
  ASSERT_TRUE(Uploaded("new.txt"));
  EXPECT_EQ(swift_.Body(container_, "new.txt"), "renamed content");
  EXPECT_TRUE(swift_.Exists(container_, "old.txt"));
  EXPECT_TRUE(log_.Has("Unable to stat path: [RENAME " + Quoted(P("old.txt")) + "]"));
  // Removing a file never removes its object.
  ASSERT_EQ(std::remove(P("new.txt").c_str()), 0);
  // Only once the REMOVE event has been handled does the object's presence prove anything, so its
  // log line is waited for first.
  ASSERT_TRUE(WaitUntil([&] { return log_.Has("Ignore event: [REMOVE " + Quoted(P("new.txt")) + "]"); }));
  EXPECT_TRUE(swift_.Exists(container_, "new.txt"));
}

// The name becomes part of the test's name, where googletest takes only letters, digits and
// underscores.
struct TreeCase {
  const char* name;
  bool recursive;
  bool preserve_path;
  const char* object;  // what sub/a.txt becomes; empty: not uploaded by the watcher
};

class WatcherTreeTest : public WatcherTest, public ::testing::WithParamInterface<TreeCase> {};

TEST_P(WatcherTreeTest, SubdirectoryFiles) {
  const TreeCase& c = GetParam();
  config_.Recursive = c.recursive;
  config_.Preserve_path = c.preserve_path;
  // Made before Start, so this covers folders that the watcher finds when it begins; a folder made
  // later is a case of its own.
  std::filesystem::create_directory(P("sub"));
  Start();
  WriteFile(P("sub/a.txt"), "in sub");
  Barrier();
  if (*c.object) {
    ASSERT_TRUE(Uploaded(c.object));
    EXPECT_EQ(swift_.Body(container_, c.object), "in sub");
  } else {
    // Both possible names are checked, so an upload under the base name would not slip through.
    EXPECT_FALSE(swift_.Exists(container_, "sub/a.txt"));
    EXPECT_FALSE(swift_.Exists(container_, "a.txt"));
  }
  EXPECT_EQ(log_.Has("Recursive file check under " + root_), c.recursive);
}

INSTANTIATE_TEST_SUITE_P(Combinations, WatcherTreeTest,
                         ::testing::Values(TreeCase{"flat", false, true, ""},
                                           TreeCase{"recursive_preserve", true, true, "sub/a.txt"},
                                           TreeCase{"recursive_basename", true, false, "a.txt"}),
                         [](const auto& info) { return std::string(info.param.name); });

// On Linux an inotify watch covers a single folder. The inner folder and the file may be made
// before the watch on the new folder is in place, and then bring no event of their own; the file
// must be uploaded all the same.
TEST_F(WatcherTest, NewSubdirectoryJoinsRecursiveWatch) {
  config_.Recursive = true;
  Start();
  std::filesystem::create_directory(P("later"));
  std::filesystem::create_directory(P("later/deeper"));
  WriteFile(P("later/deeper/f.txt"), "deep");
  ASSERT_TRUE(Uploaded("later/deeper/f.txt"));
  EXPECT_TRUE(log_.Has("Ignore directory: [CREATE " + Quoted(P("later")) + "]"));
}

TEST_F(WatcherTest, PatternsAreLoggedAsTheyAreTried) {
  config_.Objects[0].File_patterns = {"*.txt"};
  Start();
  WriteFile(P("b.log"), "rejected");
  WriteFile(P("a.txt"), "accepted");
  ASSERT_TRUE(Uploaded("a.txt"));
  Barrier("zz.txt");
  EXPECT_FALSE(swift_.Exists(container_, "b.log"));
  EXPECT_TRUE(log_.Has("Filename (`b.log`) isn't match ([`*.txt`])"));
  EXPECT_TRUE(log_.Has("Checking Match(`*.txt`, `a.txt`)"));
  EXPECT_TRUE(log_.Has("Match(`*.txt`, `a.txt`) = true"));
  // a.txt and the barrier; a file that the patterns reject is dropped before it counts as a
  // trigger.
  EXPECT_EQ(Stat()->Triggers.User.load(), 2);
}

TEST_F(WatcherTest, SelectsTheFilesOfTheSharedTable) {
  config_.Recursive = true;
  config_.Preserve_path = true;
  config_.Objects[0].File_patterns = test::kSelectFilePatterns;
  config_.Objects[0].Exclude_patterns = test::kSelectExcludePatterns;
  // All folders exist before the watch begins, so a wrong result points to the filter and not to
  // the joining of new folders.
  for (const auto& c : test::kSelectCases)
    std::filesystem::create_directories(std::filesystem::path(P(c.path)).parent_path());
  Start();
  for (const auto& c : test::kSelectCases) WriteFile(P(c.path), c.path);
  Barrier("zz.txt");
  for (const auto& c : test::kSelectCases) {
    // Copied files are waited for, as their uploads may still be running. For the others one look
    // is enough, since the barrier has passed.
    if (c.copied) {
      EXPECT_TRUE(Uploaded(c.path)) << c.path;
    }
    EXPECT_EQ(swift_.Exists(container_, c.path), c.copied) << c.path;
  }
  EXPECT_TRUE(log_.Has("Filename (`" + test::WithSystemSeparators("keep/z.part") + "`) is excluded (`*.part`)"));
}

// Opening a pipe to read blocks until someone opens it to write, so a pipe handed over could hold
// up an upload without end.
TEST_F(WatcherTest, PipesAreNeverHandedOver) {
  VESK_SKIP_ON_WINDOWS(test::kNoPipesOnWindows);
  Start();
  ASSERT_EQ(test::MakeFifo(P("pipe")), 0);
  Barrier();
  EXPECT_TRUE(log_.Has("Ignore special file: [CREATE " + Quoted(P("pipe")) + "]"));
  EXPECT_EQ(Stat()->Triggers.User.load(), 1);  // the barrier only
}

// photo.jpg does not match "*.txt" either, so only the malformed "[a" can have let it through,
// although its Match line says false.
TEST_F(WatcherTest, MalformedPatternAcceptsEveryFile) {
  config_.Objects[0].File_patterns = {"[a", "*.txt"};
  Start();
  WriteFile(P("photo.jpg"), "any");
  ASSERT_TRUE(Uploaded("photo.jpg"));
  EXPECT_TRUE(log_.Has("Match(`[a`, `photo.jpg`) = false"));
}

TEST_F(WatcherTest, RunOnceStopsWhenNothingIsInFlight) {
  config_.Run.RunOnce = true;
  config_.Checker_interval = "1s";  // timeout: 1s + the test's 1s grace
  Start();
  EXPECT_TRUE(log_.Has("Run once (mode: sync, timeout: 2s)"));
  // An upload of this configuration in flight holds the watcher back.
  const std::string key = InFlightUploads::Key(root_, container_, "busy");
  // No file named busy is needed, the claim alone counts. It must be made within the 2 s timeout,
  // before the timer first runs out.
  ASSERT_TRUE(InFlightUploads::Claim(cfg_, key));
  ASSERT_TRUE(WaitUntil([&] { return log_.Has("Reset run once timer - uploading objects"); }, 10000ms));
  EXPECT_EQ(completion_.Count(), 1);
  EXPECT_TRUE(log_.Has("Run once - Check UploadQueue: " + key + " (uploading: true)"));
  // With the claim released, the next time the timer runs out nothing is in flight and the watcher
  // stops.
  InFlightUploads::Release(cfg_, key);
  ASSERT_TRUE(WaitUntil([&] { return completion_.Count() == 0; }, 10000ms));
  EXPECT_TRUE(log_.Has("Run once - Stop Watcher"));
}

TEST_F(WatcherTest, RunOnceEventsRearmTheTimer) {
  config_.Run.RunOnce = true;
  config_.Objects[0].Mode = "archive";
  // An archive folder's retention is part of the timeout, so this 1 s is contained in the 3 s
  // logged below.
  config_.Objects[0].Keep_local_files = "1s";
  Start();
  EXPECT_TRUE(log_.Has("Run once (mode: archive, timeout: 3s)"));
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 4; ++i) {
    WriteFile(P("tick.txt"), std::to_string(i));
    std::this_thread::sleep_for(1000ms);
  }
  EXPECT_EQ(completion_.Count(), 1);  // 4 s of events, each re-arming the 3 s timer
  ASSERT_TRUE(WaitUntil([&] { return completion_.Count() == 0; }, 15000ms));
  // The writes come at about 0, 1, 2 and 3 s, and the last one arms the timer for 3 s more, hence
  // 6 s at the earliest. Armed only by the first write, it would have run out at about 3 s.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 6s);
  EXPECT_TRUE(log_.Has("Reset run once timer - WRITE " + Quoted(P("tick.txt"))));
}

// The watcher hands over links by the same rule as the checker: the links that point outside
// the folder to another owner's file are dropped with an info line and never uploaded.
TEST_F(WatcherTest, FileLinksAreFollowedOnlyInsideOrWhenOwnersMatch) {
  VESK_SKIP_ON_WINDOWS(test::kNoOtherUsersOnWindows);
  if (!test::RunsAsRoot()) GTEST_SKIP() << "giving files to another user (chown) needs root";
  test::TempDir outside;
  Start();
  std::vector<test::PlantedLink> links;
  // Planted after Start, so that making the links itself brings the events under test.
  ASSERT_TRUE(test::PlantLinks(root_, outside.path(), &links));
  Barrier();
  for (const auto& l : links) {
    SCOPED_TRACE(l.name);
    // The line is matched only up to the user, so the test does not depend on how the owner is
    // written.
    const std::string line =
        "Ignore symlink: [" + P(l.name) + "] (its target " + l.target + " lies outside the folder and belongs to user ";
    if (l.followed) {
      ASSERT_TRUE(Uploaded(l.name));
      EXPECT_EQ(swift_.Body(container_, l.name), l.content);
      EXPECT_FALSE(log_.Has(line));
    } else {
      EXPECT_TRUE(WaitUntil([&] { return log_.Has(line); }));
      EXPECT_FALSE(swift_.Exists(container_, l.name));
    }
  }
}

TEST_F(WatcherTest, VanishedFileIsDroppedWithError) {
  // Leaves enough time to remove the file while it is still pending.
  test::FastTiming slow(1500ms);
  Start();
  WriteFile(P("brief.txt"), "brief");
  // The removal waits until the watcher holds the file; a file removed sooner might never become
  // pending, and the failing stat after the quiet period would go untested.
  ASSERT_TRUE(WaitUntil([&] { return watcher_->Pending().size() == 1; }));
  ASSERT_EQ(std::remove(P("brief.txt").c_str()), 0);
  ASSERT_TRUE(WaitUntil([&] { return log_.Has("Unable to stat " + P("brief.txt") + " (stat "); }));
  EXPECT_TRUE(log_.Has("no such file or directory), ignore upload process"));
  // The stat comes before the hand-over, so a vanished file is never counted as a trigger.
  EXPECT_EQ(Stat()->Triggers.User.load(), 0);
}

}  // namespace
}  // namespace vesk
