// A byte-rate limit shared by the threads that send through it: a token bucket that fills at
// `bytes_per_second`, holds at most a quarter of a second's worth, and starts empty. A taker
// may run into debt; it then waits until the bucket has paid it off, so over any stretch of
// time the bytes taken stay within the rate (plus the quarter second a pause saved up).
// Waits happen outside the lock, each for the taker's own debt, so takers go in turn.
// Every member may be called from any thread, by many at once; the clock must outlive it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace vesk {

// Time as the bucket sees it: the steady clock by default, a scripted one in tests.
class BucketClock {
 public:
  virtual ~BucketClock() = default;
  virtual std::chrono::nanoseconds Now() = 0;
  virtual void SleepFor(std::chrono::nanoseconds duration) = 0;
};

// The steady clock and the thread's own sleep; one object for the process.
BucketClock& SteadyBucketClock();

class TokenBucket {
 public:
  // The time a pause may save up for a burst.
  static constexpr std::chrono::milliseconds kBurst{250};

  // `bytes_per_second` must be above 0.
  explicit TokenBucket(uint64_t bytes_per_second, BucketClock& clock = SteadyBucketClock());
  TokenBucket(const TokenBucket&) = delete;
  TokenBucket& operator=(const TokenBucket&) = delete;

  uint64_t BytesPerSecond() const { return rate_; }
  // The most a sender should take at once (1/64 of a second's worth, at least 1 byte): many
  // senders then each wait a short while, not one a long while.
  size_t MaxTake() const { return max_take_; }
  // Takes `bytes` and returns once they may be sent.
  void Take(size_t bytes);
  // Bytes taken so far, by all threads.
  uint64_t Taken() const;

 private:
  const uint64_t rate_;
  const size_t max_take_;
  BucketClock& clock_;
  mutable std::mutex mu_;                // guards paid_until_ and taken_
  std::chrono::nanoseconds paid_until_;  // the instant up to which the bytes taken are paid for
  uint64_t taken_ = 0;
};

}  // namespace vesk
