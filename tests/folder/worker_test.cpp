// Upload workers against the local Swift: claims, counters and log lines.
#include <gtest/gtest.h>
#if !defined(_WIN32)
#include <sys/resource.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "tests/folder/folder_fixture.h"
#include "vesk/base/log.h"
#include "vesk/folder/registry.h"
#include "vesk/folder/upload.h"
#include "vesk/stats/statistic.h"

namespace vesk {
namespace {

using namespace std::chrono_literals;
using test::WaitUntil;

// Fixture with a new container and temporary folder per test. The statistics, the in-flight keys
// and the upload pool live in registries outside the fixture and are found by `cfg_`, which has
// the same value in each of these tests, so whatever a test leaves there can meet the next one.
class WorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VESK_REQUIRE_LOCAL_SWIFT();
    container_ = swift_.CreateContainer("worker");
    folder_ = test::OneFolderConfig(dir_.path(), container_).Objects[0];
    config_ = test::OneFolderConfig(dir_.path(), container_);
    // The folder has to be registered before a test calls `Stat()`, since the tests use the
    // returned pointer without checking it.
    StatsRegistry::Instance().Create(cfg_)->Add(dir_.path());
  }
  // A failed ASSERT leaves a test between `Claim` and `Release`, with its key still held. Clearing
  // the keys here keeps such a leftover from reaching the tests that follow under the same `cfg_`.
  void TearDown() override { InFlightUploads::ClearForTest(cfg_); }

  std::shared_ptr<Statistic> Stat(const std::string& fullpath) { return FindStatistic(cfg_, fullpath); }

  // Builds a queue item by hand, pairing the job with the connection it uploads over. Tests can so
  // call `UploadJob` directly or fill the queue without going through `QueueUpload` and its
  // counting.
  UploadObject Item(const Folder& folder, const std::string& name, const std::string& path) {
    auto job = std::make_shared<SwiftObject>(
        newSwiftObject(cfg_, folder, config_.Segment_size, name, path, std::make_shared<Headers>()));
    return UploadObject{job, swift_.conn()};
  }

  test::FolderLog log_;
  test::SwiftSpace swift_;
  test::TempDir dir_;
  // Serves as the registry key shared by statistics, claims and pool.
  const std::string cfg_ = test::ConfigPath("worker");
  std::string container_;
  Folder folder_;
  Config config_;
};

TEST_F(WorkerTest, UploadsAndCountsASuccessfulJob) {
  test::WriteFile(dir_ / "a.txt", "hello worker");
  auto stat = Stat(dir_.path());
  // The job skips the queue here, so the count a producer would have made is set by hand;
  // `UploadJob` then takes it from 1 to 0.
  stat->InQueue = 1;
  UploadJob("Worker-1 (x):", cfg_, Item(folder_, "a.txt", dir_ / "a.txt"));
  EXPECT_EQ(swift_.Body(container_, "a.txt"), "hello worker");
  EXPECT_EQ(stat->InQueue.load(), 0);
  EXPECT_EQ(stat->Uploads.Successes.load(), 1);
  EXPECT_EQ(stat->Transmission.TotalRequests.load(), 1u);
  // "hello worker" is 5 + 1 + 6 = 12 bytes. The seconds are whole numbers, so an upload that takes
  // less than one adds 0, which agrees with the "in 0." expected in the log line.
  EXPECT_EQ(stat->Transmission.TotalBytes.load(), 12u);
  EXPECT_EQ(stat->Transmission.TotalSeconds.load(), 0u);
  EXPECT_GE(stat->HTTPRequests.PUT.load(), 1u);
  EXPECT_EQ(InFlightUploads::Get(cfg_, InFlightUploads::Key(dir_.path(), container_, "a.txt")), false);
  EXPECT_TRUE(log_.Has("Worker-1 (x): started job (" + dir_ / "a.txt" + ")"));
  EXPECT_TRUE(log_.Has("Worker-1 (x): finished job (" + dir_ / "a.txt" + ", 12 bytes) in 0."));
  EXPECT_FALSE(log_.Has("(failed)"));
}

TEST_F(WorkerTest, FailedJobIsCountedAndReleased) {
  auto stat = Stat(dir_.path());
  // `gone.txt` is not created, so the upload fails on the local file. The job must still give back
  // its claim, and it shows in the log with -1 in place of a byte count.
  UploadJob("Worker-2 (x):", cfg_, Item(folder_, "gone.txt", dir_ / "gone.txt"));
  EXPECT_EQ(stat->Uploads.Failures.load(), 1);
  EXPECT_EQ(stat->Uploads.Successes.load(), 0);
  // Transmission totals cover successful uploads; the failure appears in `Uploads.Failures` alone.
  EXPECT_EQ(stat->Transmission.TotalRequests.load(), 0u);
  EXPECT_EQ(stat->InQueue.load(), 0);  // was 0 and stays 0
  EXPECT_TRUE(log_.Has("Worker-2 (x): finished job (" + dir_ / "gone.txt" + ", -1 bytes) in "));
  EXPECT_TRUE(log_.Has("seconds (failed)"));
  EXPECT_EQ(InFlightUploads::Get(cfg_, InFlightUploads::Key(dir_.path(), container_, "gone.txt")), false);
}

// Two items for one object while the first is uploading: the second is dropped and counted;
// once the first has finished the object is uploaded again.
TEST_F(WorkerTest, SecondJobForAnObjectInFlightIsDisregarded) {
  test::WriteFile(dir_ / "b.txt", "bbb");
  auto stat = Stat(dir_.path());
  const std::string key = InFlightUploads::Key(dir_.path(), container_, "b.txt");
  // Claiming the key from the test stands in for a running upload, so the outcome doesn't depend
  // on how two real uploads overlap.
  ASSERT_TRUE(InFlightUploads::Claim(cfg_, key));  // the first upload holds the key

  Uploader(cfg_, 2);
  auto pool = UploadQueues::Get(cfg_);
  ASSERT_TRUE(pool);
  ASSERT_TRUE(pool->Queue().Put(Item(folder_, "b.txt", dir_ / "b.txt"), {}));
  // The workers run on their own threads, so the counters may be read only after the queue has
  // drained and the item has been dealt with.
  ASSERT_TRUE(pool->WaitIdle({}));
  EXPECT_EQ(stat->Uploads.Disregard.load(), 1);
  EXPECT_EQ(stat->Uploads.Successes.load(), 0);
  EXPECT_FALSE(swift_.Exists(container_, "b.txt"));
  EXPECT_TRUE(log_.Has("ignore job (" + dir_ / "b.txt" + "), it's uploading"));

  // The release has to come before the second `Put`; with the key still held, that item would be
  // dropped like the first one. A dropped item isn't kept for later, which is why the test queues
  // a new one.
  InFlightUploads::Release(cfg_, key);  // the first upload ends
  ASSERT_TRUE(pool->Queue().Put(Item(folder_, "b.txt", dir_ / "b.txt"), {}));
  ASSERT_TRUE(pool->WaitIdle({}));
  EXPECT_EQ(stat->Uploads.Successes.load(), 1);
  EXPECT_EQ(swift_.Body(container_, "b.txt"), "bbb");
}

// The same object name in the same container from two folders: two keys, both uploaded.
TEST_F(WorkerTest, SameNameFromTwoFoldersBothUpload) {
  test::TempDir other;
  // Added to the registry entry that `SetUp` created, so that the counters of both folders can be
  // read side by side at the end.
  StatsRegistry::Instance().Get(cfg_)->Add(other.path());
  Folder second = folder_;
  // The copy keeps the container, and the object name will be equal too. The folder path is then
  // the one part of the key that tells the two uploads apart.
  second.Name = second.Fullpath = other.path();
  test::WriteFile(dir_ / "same.txt", "one");
  test::WriteFile(other / "same.txt", "two");

  // Both keys are held while the other upload runs: neither is disregarded.
  const std::string k1 = InFlightUploads::Key(dir_.path(), container_, "same.txt");
  // With the first folder's key held, a key made of container and object name alone would match
  // it, and the job below would be disregarded.
  ASSERT_TRUE(InFlightUploads::Claim(cfg_, k1));
  UploadJob("Worker-2 (x):", cfg_, Item(second, "same.txt", other / "same.txt"));
  EXPECT_EQ(Stat(other.path())->Uploads.Successes.load(), 1);
  EXPECT_EQ(Stat(other.path())->Uploads.Disregard.load(), 0);
  InFlightUploads::Release(cfg_, k1);

  Uploader(cfg_, 2);
  auto pool = UploadQueues::Get(cfg_);
  // Two workers may take these items in either order or together, so which text ends up in the
  // shared object is left open and only the counters are checked.
  ASSERT_TRUE(pool->Queue().Put(Item(folder_, "same.txt", dir_ / "same.txt"), {}));
  ASSERT_TRUE(pool->Queue().Put(Item(second, "same.txt", other / "same.txt"), {}));
  ASSERT_TRUE(pool->WaitIdle({}));
  EXPECT_EQ(Stat(dir_.path())->Uploads.Successes.load(), 1);
  // One success from the direct `UploadJob` call above and one from the pool make 2.
  EXPECT_EQ(Stat(other.path())->Uploads.Successes.load(), 2);
  EXPECT_EQ(Stat(dir_.path())->Uploads.Disregard.load() + Stat(other.path())->Uploads.Disregard.load(), 0);
}

TEST_F(WorkerTest, PoolNamesItsWorkers) {
  Uploader(cfg_, 3);
  auto pool = UploadQueues::Get(cfg_);
  ASSERT_TRUE(pool);
  EXPECT_EQ(pool->Workers(), 3);
  // Each worker logs its line from its own thread, possibly after `Uploader` has returned, hence
  // the wait before the names are checked. The numbers in the names start at 1.
  ASSERT_TRUE(WaitUntil([&] { return log_.Count(" is running") >= 3; }));
  for (int i = 1; i <= 3; ++i) EXPECT_TRUE(log_.Has(WorkerName(i, cfg_) + " is running"));
  EXPECT_EQ(WorkerName(2, "/etc/v.conf"), "Worker-2 (/etc/v.conf):");

  Uploader(cfg_, 0);  // replaces the pool: no worker
  EXPECT_EQ(UploadQueues::Get(cfg_)->Workers(), 0);
  EXPECT_TRUE(log_.Has("No upload worker for " + cfg_));
}

TEST_F(WorkerTest, ProducerCountsQueueAndTrigger) {
  test::WriteFile(dir_ / "p.txt", "produced");
  // The pool must exist before anything is queued: `QueueUpload` returns false for a configuration
  // without one, as the last check shows.
  Uploader(cfg_, 1);
  auto stat = Stat(dir_.path());
  ASSERT_TRUE(QueueUpload(cfg_, swift_.conn(), folder_, config_, "p.txt", dir_ / "p.txt", Trigger::User, {}));
  // Same local file under another object name, so the two items have different keys and neither
  // can be disregarded as a duplicate.
  ASSERT_TRUE(QueueUpload(cfg_, swift_.conn(), folder_, config_, "q.txt", dir_ / "p.txt", Trigger::Checker, {}));
  ASSERT_TRUE(UploadQueues::Get(cfg_)->WaitIdle({}));
  EXPECT_EQ(stat->Triggers.User.load(), 1);
  EXPECT_EQ(stat->Triggers.Checker.load(), 1);
  EXPECT_EQ(stat->Uploads.Successes.load(), 2);
  EXPECT_EQ(stat->InQueue.load(), 0);  // every item counted in and out
  EXPECT_EQ(swift_.Body(container_, "q.txt"), "produced");
  EXPECT_FALSE(QueueUpload(test::ConfigPath("none"), swift_.conn(), folder_, config_, "p.txt", dir_ / "p.txt",
                           Trigger::User, {}));
}

#if !defined(_WIN32)
// Bytes of address space the process uses now.
uint64_t AddressSpaceInUse() {
  // The line looks like "VmSize:   1000 kB": `stoull` skips the blanks and stops at the unit, so
  // 1000 becomes 1000 * 1024 = 1024000 bytes.
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmSize:", 0) == 0) return std::stoull(line.substr(7)) * 1024;
  // Without a readable status file or such a line the result is 0, and the limit built on it is
  // then 96 MiB in total instead of 96 MiB on top of the present use.
  return 0;
}
#endif

// A worker count beyond what the system gives threads for used to end the whole process
// ("terminate called after throwing an instance of 'std::system_error'"). The workers that did
// start serve the queue.
TEST(UploadPool, RefusedThreadLeavesTheStartedWorkersServing) {
#if defined(_WIN32)
  GTEST_SKIP() << "the test limits the process's address space (setrlimit), which Windows has no form of";
#else
  // In this style the child runs the test binary again up to the death test instead of going on
  // from a plain fork of a process that may have threads. The address space limit is set in the
  // child, so it doesn't touch the other tests.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child gets 96 MiB of extra address space; with thread stacks of 8 MiB, for example, at
  // most 12 fit, far below the 256 asked for. It exits with 2 if the limit can't be set, 1 if the
  // pool doesn't behave as expected and 0 otherwise. The job names a file that doesn't exist, so a
  // default `Connection` is enough: a worker takes the job, fails to open the file and the pool
  // becomes idle.
  const std::string cfg = "/test/refused-pool.conf";  // the same in the re-run child
  EXPECT_EXIT(
      {
        log::ResetForTest();  // lines go to standard error
        // Address space for a few thread stacks only: thread creation fails after them.
        struct rlimit limit;
        limit.rlim_cur = limit.rlim_max = AddressSpaceInUse() + (96u << 20);
        if (::setrlimit(RLIMIT_AS, &limit) != 0) std::_Exit(2);
        UploadPool pool(cfg, 256);
        const int workers = pool.Workers();
        auto job = std::make_shared<SwiftObject>();
        job->configpath = cfg;
        job->filepath = "/nonexistent/vesk-refused";
        const bool taken = pool.Queue().Put(UploadObject{job, Connection()}, {});
        const bool idle = pool.WaitIdle({});
        std::fprintf(stderr, "workers: %d, taken: %d, idle: %d\n", workers, taken, idle);
        std::_Exit(workers > 0 && workers < 256 && taken && idle ? 0 : 1);
      },
      ::testing::ExitedWithCode(0),
      "Unable to start upload worker [0-9]+ of 256 for " + cfg +
          " \\(.*\\): [0-9]+ workers serve it"
          ".*Unable to open: /nonexistent/vesk-refused.*workers: [0-9]+, taken: 1, idle: 1");
#endif
}

}  // namespace
}  // namespace vesk
