// The hand-over queue, the in-flight set, object names, the shuffle and the run-once timeout.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "tests/folder/folder_fixture.h"
#include "vesk/base/thread.h"
#include "vesk/folder/checker.h"
#include "vesk/folder/handover.h"
#include "vesk/folder/registry.h"
#include "vesk/folder/synchronization.h"
#include "vesk/folder/timing.h"
#include "vesk/folder/upload.h"

namespace vesk {
namespace {

using namespace std::chrono_literals;
using test::WaitUntil;

// Put is a hand-over, not a store: it blocks until a taker has the item. The flag is set right
// after Put returns, so it must still be false while the item waits.
TEST(HandoverQueue, PutReturnsOnlyWhenTaken) {
  HandoverQueue<int> q;
  std::atomic<bool> returned{false};
  Thread producer([&] {
    EXPECT_TRUE(q.Put(7, {}));
    returned = true;
  });
  ASSERT_TRUE(WaitUntil([&] { return q.Waiting() == 1; }));
  // A Put that returned too early would still need a moment to set the flag; without this pause
  // the next check could pass by luck.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(returned);  // nobody took it yet
  auto item = q.Take({});
  ASSERT_TRUE(item);
  EXPECT_EQ(*item, 7);
  EXPECT_TRUE(WaitUntil([&] { return returned.load(); }));
  // A taken item stays counted in Held until Finished, so Finished has to come before WaitIdle,
  // whose empty token gives it no way out by a stop.
  EXPECT_EQ(q.Held(), 1);
  q.Finished();
  EXPECT_TRUE(q.WaitIdle({}));
}

TEST(HandoverQueue, StoppedProducerTakesItsItemBack) {
  HandoverQueue<int> q;
  StopSource src;
  Thread producer([&] { EXPECT_FALSE(q.Put(1, src.get_token())); });
  ASSERT_TRUE(WaitUntil([&] { return q.Waiting() == 1; }));
  src.request_stop();
  // Joining first makes sure that Put has returned, and so has withdrawn its item, before Waiting
  // is read.
  producer.join();
  EXPECT_EQ(q.Waiting(), 0u);
  // A taker now finds nothing and leaves when stopped.
  StopSource taker_stop;
  // Declared after the queue and its stop source, the taker is destroyed before both.
  Thread taker([&] { EXPECT_FALSE(q.Take(taker_stop.get_token())); });
  std::this_thread::sleep_for(30ms);
  taker_stop.request_stop();
}

// Count and sum are checked together: a lost item and one delivered twice could cancel out in the
// count alone.
TEST(HandoverQueue, EveryItemReachesExactlyOneTaker) {
  HandoverQueue<int> q;
  std::atomic<int> sum{0}, count{0};
  {
    std::vector<Thread> takers;
    for (int t = 0; t < 3; ++t)
      takers.emplace_back([&](StopToken st) {
        while (auto v = q.Take(st)) {
          sum += *v;
          ++count;
          q.Finished();
        }
      });
    std::vector<Thread> producers;
    for (int p = 0; p < 4; ++p)
      producers.emplace_back([&, p] {
        // The values never collide: producer 0 puts 1 to 50, producer 3 puts 3001 to 3050.
        for (int i = 1; i <= 50; ++i) EXPECT_TRUE(q.Put(p * 1000 + i, {}));
      });
    // Destroying the producers waits for their last Put, so by then each item is taken, but
    // perhaps not yet added up; WaitIdle covers the rest, up to the last Finished.
    producers.clear();
    EXPECT_TRUE(q.WaitIdle({}));
  }
  EXPECT_EQ(count.load(), 200);
  // 6000 * 50 + 4 * 1275 = 305100.
  EXPECT_EQ(sum.load(), (0 + 1000 + 2000 + 3000) * 50 + 4 * (50 * 51 / 2));
}

TEST(InFlightUploads, ClaimIsOneStepAcrossThreads) {
  const std::string cfg = test::ConfigPath("claim");
  const std::string key = InFlightUploads::Key("/data", "c", "a.txt");
  EXPECT_EQ(key, "/data:c/a.txt");
  // Empty here, as there is no entry yet. After Release the result holds false, which is why that
  // check compares with false.
  EXPECT_FALSE(InFlightUploads::Get(cfg, key));
  std::atomic<int> wins{0};
  {
    // The inner scope ends all eight threads before wins is read.
    std::vector<Thread> threads;
    for (int i = 0; i < 8; ++i)
      threads.emplace_back([&] {
        if (InFlightUploads::Claim(cfg, key)) ++wins;
      });
  }
  EXPECT_EQ(wins.load(), 1);
  EXPECT_EQ(InFlightUploads::FirstUploading(cfg), key);
  InFlightUploads::Release(cfg, key);
  EXPECT_EQ(InFlightUploads::Get(cfg, key), false);  // the entry stays, with false
  EXPECT_FALSE(InFlightUploads::FirstUploading(cfg));
  EXPECT_TRUE(InFlightUploads::Claim(cfg, key));
  // The same name and container from another folder is another key.
  EXPECT_TRUE(InFlightUploads::Claim(cfg, InFlightUploads::Key("/other", "c", "a.txt")));
  // The entries are kept per configuration path outside any object, so the test clears its own.
  InFlightUploads::ClearForTest(cfg);
}

TEST(InFlightUploads, WalksWhileOthersInsert) {
  const std::string cfg = test::ConfigPath("walk");
  std::atomic<bool> done{false};
  Thread writer([&] {
    for (int i = 0; i < 2000; ++i) {
      std::string key = "/d:c/" + std::to_string(i);
      InFlightUploads::Claim(cfg, key);
      InFlightUploads::Release(cfg, key);
    }
    done = true;
  });
  size_t last = 0;
  while (!done) {
    size_t n = 0;
    InFlightUploads::ForEach(cfg, [&](const std::string&, bool) { ++n; });
    // Release keeps the entry, so a later walk can never count fewer keys than an earlier one.
    EXPECT_GE(n, last);
    last = n;
  }
  writer.join();
  size_t n = 0;
  InFlightUploads::ForEach(cfg, [&](const std::string&, bool uploading) {
    ++n;
    EXPECT_FALSE(uploading);
  });
  EXPECT_EQ(n, 2000u);
  InFlightUploads::ClearForTest(cfg);
}

// Without preserve, files of the same base name in different subfolders map to one object name.
TEST(ObjectName, PreservePathAndBaseName) {
  struct Case {
    const char* path;
    bool preserve;
    const char* name;
  } cases[] = {
      {"/data/a.txt", true, "a.txt"},
      {"/data/sub/a.txt", true, "sub/a.txt"},
      {"/data/sub/deep/a.txt", false, "a.txt"},
      {"/data/sub/a.txt", false, "a.txt"},
  };
  for (const auto& c : cases) EXPECT_EQ(ObjectName("/data", c.path, c.preserve), c.name) << c.path;
}

TEST(Shuffle, KeepsEveryElementAndChangesOrder) {
  std::vector<std::string> list;
  for (int i = 0; i < 100; ++i) list.push_back(std::to_string(i));
  auto sorted = list;
  int unchanged = 0;
  for (int round = 0; round < 5; ++round) {
    auto copy = list;
    Shuffle(copy);
    if (copy == list) ++unchanged;
    std::sort(copy.begin(), copy.end());
    // The list is in numeric order, but as strings "10" sorts before "2", so the expected copy
    // needs sorting too.
    auto expect = sorted;
    std::sort(expect.begin(), expect.end());
    EXPECT_EQ(copy, expect);
  }
  // A correct shuffle may give back the same order by chance; only five such rounds in a row fail.
  EXPECT_LT(unchanged, 5);
  std::vector<std::string> empty;
  Shuffle(empty);
  EXPECT_TRUE(empty.empty());
}

// The base counts once and each retention is added: 6 + 30 = 36 minutes, then 36 + 60 = 96.
// Counting the base again would give 102.
TEST(RunOnceTimeout, AccumulatesArchiveRetentions) {
  RunOnceTimeout::ResetForTest();
  auto min = [](int m) { return Duration::From(std::chrono::minutes(m)); };
  // checker_interval 5m: 5m + 60s; a sync folder adds nothing.
  EXPECT_EQ(DurationString(RunOnceTimeout::Accumulate(min(6), Duration{})), "6m0s");
  RunOnceTimeout::ResetForTest();
  // Two archive folders with 30m and 1h retention.
  EXPECT_EQ(DurationString(RunOnceTimeout::Accumulate(min(6), min(30))), "36m0s");
  EXPECT_EQ(DurationString(RunOnceTimeout::Accumulate(min(6), min(60))), "1h36m0s");
  EXPECT_EQ(DurationString(RunOnceTimeout::Current()), "1h36m0s");
  RunOnceTimeout::ResetForTest();
}

TEST(Completion, WaitEndsAtZeroOrStop) {
  Completion c;
  c.Add();
  c.Add();
  Thread t([&] {
    c.Done();
    c.Done();
  });
  EXPECT_TRUE(c.Wait({}));
  Completion never;
  never.Add();
  StopSource src;
  // The stop is requested before Wait begins, so the result depends on no timing; the count stays
  // at one.
  src.request_stop();
  EXPECT_FALSE(never.Wait(src.get_token()));
}

TEST(StopSignal, CloseWakesASleeper) {
  StopSignal s;
  auto t0 = std::chrono::steady_clock::now();
  Thread closer([&] {
    std::this_thread::sleep_for(30ms);
    s.Close();
  });
  EXPECT_TRUE(s.WaitFor(10s, {}));
  // The bound lies well below the 10 s limit, so only Close can have ended the wait.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_TRUE(s.Closed());
}

}  // namespace
}  // namespace vesk
