/*
 * Checks that changes made in a temporary folder arrive as FsEvents in an EventQueue of limited
 * size. A test starts a notifier on the folder, changes files there and pops events until the
 * expected one arrives or time runs out. The NotifierTest suite runs the same checks on the
 * system's own notifier and on the polling one. Separate tests cover the queue alone and the
 * platform's choice of notifier, including the change to polling when inotify watches run out.
 */
#include "vesk/platform/notifier.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>
#include <vector>

#include "tests/support/support.h"

namespace vesk::platform {
namespace {

using namespace std::chrono_literals;
using vesk::test::TempDir;
using vesk::test::WriteFile;

// Reads events until one satisfies `want` or the time is up; returns everything read.
struct Collected {
  std::vector<FsEvent> events;
  bool found = false;
};
// Events read here are gone from the queue, so a later call cannot find them again. A test that
// cares about an earlier event has to look in the returned list.
Collected CollectUntil(EventQueue& q, const std::function<bool(const FsEvent&)>& want,
                       std::chrono::milliseconds limit = 5000ms) {
  Collected c;
  // Computed once, so the limit covers the whole collection and a stream of unrelated events
  // cannot extend it.
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (auto ev = q.Pop(StopToken{}, deadline)) {
    c.events.push_back(*ev);
    if (want(*ev)) {
      c.found = true;
      break;
    }
  }
  return c;
}

// The lambda copies path and op, so the predicate stays valid after the temporary strings built by
// the callers are gone.
std::function<bool(const FsEvent&)> Event(const std::string& path, EventOp op) {
  return [=](const FsEvent& e) { return e.path == path && e.Is(op); };
}

TEST(FsEvent, TextNamesKindsAndQuotesPath) {
  EXPECT_EQ(FsEvent({"/d/a b.txt", kCreate | kWrite}).String(), "CREATE|WRITE \"/d/a b.txt\"");
  EXPECT_EQ(FsEvent({"/d/x", kRename}).String(), "RENAME \"/d/x\"");
}

TEST(EventQueue, FullQueueDropsWithoutWaiting) {
  EventQueue q;
  // The 150 paths all differ, so none is folded into the one before it. The first 100 fill the
  // queue and the last 50 are counted as dropped, which leaves /f0 at the front.
  for (int i = 0; i < 150; ++i) q.Push(FsEvent{"/f" + std::to_string(i), kWrite});
  EXPECT_EQ(q.Size(), 100u);
  EXPECT_EQ(q.Dropped(), 50u);
  auto first = q.Pop(StopToken{}, std::chrono::steady_clock::now());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->path, "/f0");
  // A repeat of the last waiting event is folded into it.
  q.Push(FsEvent{"/g", kWrite});
  // The Pop left 99 events, and the first /g brought the queue back to 100. This second one
  // arrives at a full queue, yet it merges with the waiting /g instead of counting as dropped.
  q.Push(FsEvent{"/g", kWrite});
  EXPECT_EQ(q.Size(), 100u);
  EXPECT_EQ(q.Dropped(), 50u);
}

TEST(EventQueue, PopEndsAtDeadlineOrStop) {
  EventQueue q;
  auto t0 = std::chrono::steady_clock::now();
  // No stop can come from a default token, so it is the deadline that ends this wait, and not
  // early.
  EXPECT_FALSE(q.Pop(StopToken{}, t0 + 50ms));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 50ms);

  StopSource src;
  Thread stopper([&] {
    std::this_thread::sleep_for(20ms);
    src.request_stop();
  });
  // With the latest possible deadline, the stop request is what must wake the waiting Pop.
  EXPECT_FALSE(q.Pop(src.get_token(), std::chrono::steady_clock::time_point::max()));
}

// Both notifiers must show the same behaviour.
using Factory = Result<std::unique_ptr<Notifier>> (*)(const std::string&, const WatchOptions&, EventQueue&);
// One parameter of the suite: the name becomes the suffix of the test names and is also what the
// Wine skip compares.
struct Kind {
  const char* name;
  Factory make;
};

// The queue belongs to the fixture, while the notifier is a local of the test body. The notifier
// is therefore destroyed before the queue it writes to, and, being declared after the TempDir,
// before its folder too.
class NotifierTest : public ::testing::TestWithParam<Kind> {
 protected:
  std::unique_ptr<Notifier> Start(const std::string& root, bool recursive) {
    WatchOptions o;
    o.recursive = recursive;
    // Short enough that the 60 ms pauses in the tests outlast one polling interval.
    o.poll_interval = 50ms;
    auto r = GetParam().make(root, o, queue_);
    EXPECT_TRUE(r.ok()) << r.error().message();
    return std::move(r.value());
  }
  EventQueue queue_;
};

TEST_P(NotifierTest, CreateWriteRemoveRenameWithFullPaths) {
  TempDir dir;
  auto n = Start(dir.path(), false);
  ASSERT_TRUE(n);
  WriteFile(dir / "a.txt", "hello");
  EXPECT_TRUE(CollectUntil(queue_, Event(dir / "a.txt", kCreate)).found);
  std::this_thread::sleep_for(60ms);  // a later modification time for the polling scan
  WriteFile(dir / "a.txt", "hello again");
  EXPECT_TRUE(CollectUntil(queue_, Event(dir / "a.txt", kWrite)).found);

  ASSERT_EQ(std::rename((dir / "a.txt").c_str(), (dir / "b.txt").c_str()), 0);
  // The rename shows up as two events, RENAME for the old path and CREATE for the new one, and
  // their order is not fixed. If RENAME came first, this call has already taken it off the queue.
  auto c = CollectUntil(queue_, Event(dir / "b.txt", kCreate));
  EXPECT_TRUE(c.found);
  bool old_renamed = false;
  for (auto& e : c.events) old_renamed |= e.path == dir / "a.txt" && e.Is(kRename);
  // The queue is read again only when the old name was not among the events collected so far;
  // otherwise this would wait out the full five seconds for an event already consumed.
  EXPECT_TRUE(old_renamed || CollectUntil(queue_, Event(dir / "a.txt", kRename)).found);

  ASSERT_EQ(::unlink((dir / "b.txt").c_str()), 0);
  EXPECT_TRUE(CollectUntil(queue_, Event(dir / "b.txt", kRemove)).found);
}

TEST_P(NotifierTest, RecursiveWatchFollowsNewSubdirectories) {
  if (vesk::test::RunningUnderWine() && std::string(GetParam().name) == "ReadDirectoryChangesW")
    GTEST_SKIP() << "Wine 8.0's ReadDirectoryChangesW does not report files written in a subfolder that "
                    "existed before the watch started; Windows does";
  TempDir dir;
  ::mkdir((dir / "old").c_str(), 0755);
  auto n = Start(dir.path(), true);
  ASSERT_TRUE(n);
  WriteFile(dir / "old/x.txt", "x");
  EXPECT_TRUE(CollectUntil(queue_, Event(dir / "old/x.txt", kCreate)).found);
  // A directory created after the watch started, and a file written in it at once.
  ::mkdir((dir / "new").c_str(), 0755);
  ::mkdir((dir / "new/deep").c_str(), 0755);
  // Both folders and the file may exist before the notifier first looks inside "new", so the file
  // must be reported even then.
  WriteFile(dir / "new/deep/y.txt", "y");
  EXPECT_TRUE(CollectUntil(queue_, Event(dir / "new/deep/y.txt", kCreate)).found);
  // And later writes below it.
  std::this_thread::sleep_for(60ms);
  WriteFile(dir / "new/deep/y.txt", "yy");
  EXPECT_TRUE(CollectUntil(queue_, Event(dir / "new/deep/y.txt", kWrite)).found);
}

TEST_P(NotifierTest, SingleFolderWatchIgnoresSubdirectoryFiles) {
  TempDir dir;
  ::mkdir((dir / "sub").c_str(), 0755);
  auto n = Start(dir.path(), false);
  ASSERT_TRUE(n);
  WriteFile(dir / "sub/inner.txt", "i");
  WriteFile(dir / "top.txt", "t");
  auto c = CollectUntil(queue_, Event(dir / "top.txt", kCreate));
  ASSERT_TRUE(c.found);
  // The predicate never holds, so this reads on for the full 300 ms, several polling intervals.
  c = CollectUntil(
      queue_, [](const FsEvent&) { return false; }, 300ms);
  for (auto& e : c.events) EXPECT_NE(e.path, dir / "sub/inner.txt");
}

TEST_P(NotifierTest, ReaderNeverBlocksOnAFullQueue) {
  TempDir dir;
  auto n = Start(dir.path(), false);
  ASSERT_TRUE(n);
  for (int i = 0; i < 300; ++i) WriteFile(dir / ("f" + std::to_string(i)), "x");
  // Nobody reads: the queue fills up to its capacity and the rest is dropped.
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (queue_.Dropped() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_GT(queue_.Dropped(), 0u);
  // A drop happens on a full queue and nothing here pops, so the size must be exactly the
  // capacity.
  EXPECT_EQ(queue_.Size(), 100u);
  // Destroying the notifier returns although its queue is full.
  n.reset();
}

// A root that does not exist must fail when the notifier is created, not leave it waiting for the
// folder to appear.
TEST_P(NotifierTest, MissingRootIsAnError) {
  WatchOptions o;
  auto r = GetParam().make("/nonexistent/vesk-notifier", o, queue_);
  EXPECT_FALSE(r.ok());
}

#if defined(_WIN32)
constexpr const char* kSystemNotifier = "ReadDirectoryChangesW";
#else
constexpr const char* kSystemNotifier = "inotify";
#endif

// Runs each TEST_P once per notifier, for example as Kinds/NotifierTest.MissingRootIsAnError/poll.
INSTANTIATE_TEST_SUITE_P(Kinds, NotifierTest,
                         ::testing::Values(Kind{kSystemNotifier, &Watch}, Kind{"poll", &WatchByPolling}),
                         [](const auto& info) { return std::string(info.param.name); });

#if defined(_WIN32)
TEST(DirectoryChangesNotifier, ServesWindowsFoldersAndAnnouncesWhatIsThere) {
  TempDir dir;
  ::mkdir((dir / "sub").c_str(), 0755);
  WriteFile(dir / "sub/there.txt", "t");
  EventQueue q;
  WatchOptions o;
  o.recursive = true;
  o.announce_existing = true;
  auto r = Watch(dir.path(), o, q);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_STREQ(r.value()->Kind(), "ReadDirectoryChangesW");
  // The file was written before the watch began, so its CREATE comes from announce_existing.
  EXPECT_TRUE(CollectUntil(q, Event(dir / "sub/there.txt", kCreate)).found);
}
#else
TEST(InotifyNotifier, ServesLinuxFolders) {
  TempDir dir;
  EventQueue q;
  auto r = Watch(dir.path(), WatchOptions{}, q);
  ASSERT_TRUE(r.ok());
  EXPECT_STREQ(r.value()->Kind(), "inotify");
}

TEST(InotifyNotifier, WatchLimitOnRootFallsBackToPolling) {
  TempDir dir;
  EventQueue q;
  WatchOptions o;
  // Not even the root may have an inotify watch, so Watch still succeeds but hands back a polling
  // notifier.
  o.watch_cap = 0;
  o.poll_interval = 50ms;
  auto r = Watch(dir.path(), o, q);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_STREQ(r.value()->Kind(), "poll");
  WriteFile(dir / "a.txt", "a");
  EXPECT_TRUE(CollectUntil(q, Event(dir / "a.txt", kCreate)).found);
}

TEST(InotifyNotifier, WatchLimitOnSubdirectoryPollsThatSubtree) {
  TempDir dir;
  ::mkdir((dir / "sub").c_str(), 0755);
  EventQueue q;
  WatchOptions o;
  o.recursive = true;
  o.watch_cap = 1;  // the root only
  o.poll_interval = 50ms;
  auto r = Watch(dir.path(), o, q);
  ASSERT_TRUE(r.ok());
  // The root took the single watch, so the notifier as a whole is still inotify while events from
  // "sub" have to come from polling.
  EXPECT_STREQ(r.value()->Kind(), "inotify");
  WriteFile(dir / "sub/in.txt", "i");
  EXPECT_TRUE(CollectUntil(q, Event(dir / "sub/in.txt", kCreate)).found);
  // A directory created later beyond the limit is polled as well.
  ::mkdir((dir / "later").c_str(), 0755);
  WriteFile(dir / "later/l.txt", "l");
  EXPECT_TRUE(CollectUntil(q, Event(dir / "later/l.txt", kCreate)).found);
}
#endif

}  // namespace
}  // namespace vesk::platform
