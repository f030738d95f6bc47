/*
 * Checks the progress line from its wording up to its drawing on a terminal. Counts and a rate go
 * through TimeLeft into ProgressText; a ProgressLine samples live counters on a timer between
 * Start and Stop and writes the same kind of text to a stream. UploadProgress gets its counts by
 * summing the records in the process-wide StatsRegistry, so that test clears the registry before
 * and after.
 */
#include "vesk/stats/progress.h"

#include <pty.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vesk/stats/statistic.h"

namespace vesk {
namespace {

using ::testing::HasSubstr;

TEST(Progress, TextAndTimeLeft) {
  // With a byte total, the time left is the missing bytes over the rate: 3 MiB at 1 MiB/s is 3s.
  // Without one, 2 files in 10 seconds make 5 seconds a file, so the 4 remaining need 20s. A zero
  // rate or no finished file gives "?".
  struct Case {
    ProgressCounts counts;
    double rate;
    double elapsed;
    std::string text;
  };
  const Case cases[] = {
      {{3, 10, 1024 * 1024, 4 * 1024 * 1024}, 1024 * 1024, 1, "x: 3/10 files, 1.0 MiB/4.0 MiB, 1.0 MiB/s, 3s left"},
      {{0, 10, 0, 4096}, 0, 0, "x: 0/10 files, 0 B/4.0 KiB, 0 B/s, ? left"},
      {{10, 10, 4096, 4096}, 10, 5, "x: 10/10 files, 4.0 KiB/4.0 KiB, 10 B/s, 0s left"},
      // No byte total (uploads of a run with --once): the files' pace tells the time left.
      {{2, 6, 1536, 0}, 300, 10, "x: 2/6 files, 1.5 KiB, 300 B/s, 20s left"},
      {{0, 6, 0, 0}, 0, 10, "x: 0/6 files, 0 B, 0 B/s, ? left"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ProgressText("x", c.counts, c.rate, TimeLeft(c.counts, c.rate, c.elapsed)), c.text) << c.text;
}

// Drawn on a pseudo-terminal a few times a second, in place, ending with a line feed; not
// drawn at all when not enabled.
TEST(Progress, DrawsInPlaceWhileRunning) {
  int master = -1, slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  std::FILE* out = ::fdopen(slave, "w");
  ASSERT_NE(out, nullptr);
  ProgressCounters counters;
  counters.files_total = 4;
  counters.bytes_total = 400;
  {
    ProgressLine line("test", CountersSample(counters), out, true, std::chrono::milliseconds(20));
    line.Start();
    for (int i = 0; i < 4; ++i) {
      // Three drawing intervals pass per step, so intermediate states get drawn. No sleep follows
      // the last increment, which leaves the 4/4 text to Stop.
      std::this_thread::sleep_for(std::chrono::milliseconds(60));
      counters.files_done++;
      counters.bytes_done += 100;
    }
    line.Stop();
  }
  std::fclose(out);
  std::string seen;
  char buf[4096];
  // The slave side must be closed by now: on Linux the read then fails once the pending output is
  // drained, which ends the loop.
  for (ssize_t n; (n = ::read(master, buf, sizeof buf)) > 0;) seen.append(buf, static_cast<size_t>(n));
  ::close(master);
  EXPECT_GE(std::count(seen.begin(), seen.end(), '\r'), 5) << seen;
  EXPECT_THAT(seen, HasSubstr("\rtest: 0/4 files, 0 B/400 B"));
  EXPECT_THAT(seen, HasSubstr("\rtest: 4/4 files, 400 B/400 B, "));
  EXPECT_EQ(seen.substr(seen.size() - 2), "\r\n");  // the terminal turns the line feed into CR LF

  std::FILE* sink = std::tmpfile();
  {
    ProgressLine line("test", CountersSample(counters), sink, false, std::chrono::milliseconds(10));
    line.Start();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    line.Stop();
  }
  EXPECT_EQ(std::ftell(sink), 0);
  std::fclose(sink);
}

TEST(Progress, UploadsOfEveryFolder) {
  StatsRegistry::Instance().ClearForTest();
  auto a = StatsRegistry::Instance().Create("a.conf")->Add("/a");
  auto b = StatsRegistry::Instance().Create("b.conf")->Add("/b");
  a->Triggers.Checker += 3;
  a->Triggers.User += 1;
  a->Uploads.Successes += 2;
  a->Transmission.TotalBytes += 1000;
  b->Triggers.Checker += 2;
  b->Uploads.Failures += 1;
  b->Uploads.Disregard += 1;
  b->Transmission.TotalBytes += 24;
  const ProgressCounts c = UploadProgress();
  // Triggers of both kinds are the total, 3+1+2; successes, failures and disregarded uploads all
  // count as done, 2+1+1.
  EXPECT_EQ(c.files_total, 6u);
  EXPECT_EQ(c.files_done, 4u);
  EXPECT_EQ(c.bytes_done, 1024u);
  EXPECT_EQ(c.bytes_total, 0u);
  StatsRegistry::Instance().ClearForTest();
}

}  // namespace
}  // namespace vesk
