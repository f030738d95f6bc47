/*
 * Limits a byte rate by keeping accounts in time, not tokens: Take turns bytes into nanoseconds
 * through Cost, moves one shared instant forward under the lock, and sleeps off whatever lies
 * ahead of now.
 */
#include "vesk/base/token_bucket.h"

#include <algorithm>
#include <limits>
#include <thread>

namespace vesk {
namespace {

class SteadyClock final : public BucketClock {
 public:
  std::chrono::nanoseconds Now() override { return std::chrono::steady_clock::now().time_since_epoch(); }
  void SleepFor(std::chrono::nanoseconds duration) override { std::this_thread::sleep_for(duration); }
};

// The time `bytes` take at `rate`, rounded up to the next nanosecond.
std::chrono::nanoseconds Cost(uint64_t bytes, uint64_t rate) {
  // The product needs 128 bits: in 64 it would overflow from about 18.4 GB on. One byte at rate 3
  // costs 333333334 ns.
  const unsigned __int128 ns = (static_cast<unsigned __int128>(bytes) * 1000000000u + rate - 1) / rate;
  const auto max = static_cast<unsigned __int128>(std::numeric_limits<int64_t>::max() / 4);
  return std::chrono::nanoseconds(static_cast<int64_t>(std::min(ns, max)));
}

}  // namespace

BucketClock& SteadyBucketClock() {
  static SteadyClock* clock = new SteadyClock();  // lives as long as the process
  return *clock;
}

// A rate of 0 becomes 1, since Cost divides by it.
TokenBucket::TokenBucket(uint64_t bytes_per_second, BucketClock& clock)
    : rate_(std::max<uint64_t>(bytes_per_second, 1)),
      max_take_(static_cast<size_t>(
          std::min<uint64_t>(std::max<uint64_t>(rate_ / 64, 1), std::numeric_limits<size_t>::max()))),
      clock_(clock),
      paid_until_(clock.Now()) {}

void TokenBucket::Take(size_t bytes) {
  std::chrono::nanoseconds wait{0};
  {
    std::lock_guard<std::mutex> lock(mu_);
    const std::chrono::nanoseconds now = clock_.Now();
    // A pause fills the bucket, up to the burst.
    paid_until_ = std::max(paid_until_, now - std::chrono::nanoseconds(kBurst));
    // At rate 1000 after a long pause, 500 bytes move this from now - 250 ms to now + 250 ms, so
    // the caller waits 250 ms.
    paid_until_ += Cost(bytes, rate_);
    taken_ += bytes;
    if (paid_until_ > now) wait = paid_until_ - now;
  }
  if (wait.count() > 0) clock_.SleepFor(wait);
}

uint64_t TokenBucket::Taken() const {
  std::lock_guard<std::mutex> lock(mu_);
  return taken_;
}

}  // namespace vesk
