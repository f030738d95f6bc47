// The byte-rate limit's arithmetic on a scripted clock, and its sum over threads.
#include "vesk/base/token_bucket.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <utility>
#include <vector>

namespace vesk {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// Time stands still until a test moves it or a taker sleeps (a sleep moves it on).
class ScriptedClock : public BucketClock {
 public:
  nanoseconds Now() override { return now_; }
  void SleepFor(nanoseconds d) override {
    slept_ += d;
    now_ += d;
  }
  void Advance(nanoseconds d) { now_ += d; }
  nanoseconds TakeSlept() { return std::exchange(slept_, nanoseconds{0}); }

 private:
  nanoseconds now_{milliseconds(5000)};
  nanoseconds slept_{0};
};

TEST(TokenBucket, WaitsForWhatTheRateHasNotYetPaid) {
  struct Step {
    int idle_ms;  // the clock moves on before the take
    size_t bytes;
    int64_t wait_ns;
    const char* why;
  };
  // 1000 bytes per second: one byte per millisecond; a pause saves up to 250 ms (250 bytes).
  const Step steps[] = {
      {0, 250, 250'000'000, "the bucket starts empty"},
      {0, 250, 250'000'000, "back to back: each byte at the rate"},
      {100, 250, 150'000'000, "a pause shorter than the burst pays part"},
      {1000, 100, 0, "a long pause saves up the burst, not more"},
      {0, 150, 0, "the rest of the burst"},
      {0, 100, 100'000'000, "then the rate again"},
      {0, 1, 1'000'000, "one byte"},
      {0, 0, 0, "nothing taken, nothing to wait for"},
      {40, 3, 0, "debt is paid by time as well"},
  };
  ScriptedClock clock;
  TokenBucket bucket(1000, clock);
  uint64_t total = 0;
  for (const Step& s : steps) {
    clock.Advance(milliseconds(s.idle_ms));
    bucket.Take(s.bytes);
    total += s.bytes;
    EXPECT_EQ(clock.TakeSlept().count(), s.wait_ns) << s.why;
  }
  EXPECT_EQ(bucket.Taken(), total);
}

TEST(TokenBucket, RatesThatDoNotDivideASecondRoundUp) {
  ScriptedClock clock;
  TokenBucket bucket(3, clock);
  bucket.Take(1);
  EXPECT_EQ(clock.TakeSlept().count(), 333'333'334);
  // Ten minutes' worth at 3 bytes per second, in single bytes, costs ten minutes and at most a
  // nanosecond per take more.
  for (int i = 0; i < 1800; ++i) bucket.Take(1);
  const int64_t slept = clock.TakeSlept().count();
  EXPECT_GE(slept, 600'000'000'000);
  EXPECT_LE(slept, 600'000'000'000 + 1800);
}

TEST(TokenBucket, LargestTakeIsASixtyFourthOfASecond) {
  const std::pair<uint64_t, size_t> cases[] = {{1, 1}, {63, 1}, {64, 1}, {6400, 100}, {10ull << 20, 163840}};
  for (const auto& [rate, max] : cases) EXPECT_EQ(TokenBucket(rate).MaxTake(), max) << rate;
}

// Threads taking at once share one rate: with the clock standing still, the last taker waits
// for what the bytes of all of them cost together.
TEST(TokenBucket, ThreadsShareOneRate) {
  class StillClock : public BucketClock {
   public:
    nanoseconds Now() override { return nanoseconds(0); }
    void SleepFor(nanoseconds d) override {
      int64_t seen = longest.load();
      while (d.count() > seen && !longest.compare_exchange_weak(seen, d.count())) {
      }
    }
    std::atomic<int64_t> longest{0};
  };
  StillClock clock;
  TokenBucket bucket(1 << 20, clock);  // 16384 bytes cost 15.625 ms
  constexpr int kThreads = 4, kTakes = 64;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < kTakes; ++i) bucket.Take(bucket.MaxTake());
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(bucket.Taken(), uint64_t{kThreads} * kTakes * 16384);
  EXPECT_EQ(clock.longest.load(), int64_t{kThreads} * kTakes * 15'625'000);
}

}  // namespace
}  // namespace vesk
