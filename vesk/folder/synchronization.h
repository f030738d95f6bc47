// What the folder service's threads wait on: a stop signal that can be closed once (the
// checker's stop channel) and the driver's completion counter. Their waits also end on a stop
// request. Any thread may use them; each guards its state with its own lock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "vesk/base/thread.h"

namespace vesk {

// A signal without payload that is closed once and stays closed.
class StopSignal {
 public:
  void Close() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }
  bool Closed() const {
    std::lock_guard<std::mutex> lock(mu_);
    return closed_;
  }
  // Sleeps for `d`; returns early when the signal is closed or `stop` is requested.
  // True when it returned because of the signal or the stop request.
  bool WaitFor(std::chrono::milliseconds d, StopToken stop) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, stop, d, [&] { return closed_; }) || stop.stop_requested();
  }

 private:
  mutable std::mutex mu_;  // guards closed_
  StopCondition cv_;
  bool closed_ = false;
};

// Counts routines that have not finished yet; Wait returns when the count is zero.
class Completion {
 public:
  void Add(int n = 1) {
    std::lock_guard<std::mutex> lock(mu_);
    count_ += n;
  }
  void Done() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      --count_;
    }
    cv_.notify_all();
  }
  int Count() const {
    std::lock_guard<std::mutex> lock(mu_);
    return count_;
  }
  // True when the count reached zero, false when `stop` was requested first.
  bool Wait(StopToken stop) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait(lock, stop, [&] { return count_ <= 0; });
  }

 private:
  mutable std::mutex mu_;  // guards count_
  StopCondition cv_;
  int count_ = 0;
};

}  // namespace vesk
