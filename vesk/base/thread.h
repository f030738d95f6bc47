// Owned threads and the stop requests that end them.
//
// StopSource asks once for a stop; StopToken, copied from a source, lets the work check for it;
// StopCallback runs a function when the stop is asked for (at once, on the registering thread,
// when it was asked for before), so a wait on something other than a condition (a socket, a
// pipe) can be woken. StopCondition is a condition variable whose waits also end on a stop
// request. Thread runs one function on a new thread, hands it a token of its own stop source,
// and on destruction asks it to stop and joins it: no thread outlives its owner.
//
// Sources, tokens and callbacks may be used from any thread; a source and its tokens share one
// state guarded by its own lock. A Thread object itself belongs to the thread that owns it: only
// that thread starts, moves, joins or destroys it (request_stop may come from any thread).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>

namespace vesk {

class StopCallback;

namespace detail {
struct StopState;
}  // namespace detail

// Whether a stop was asked for. A default token is never stopped.
class StopToken {
 public:
  StopToken() = default;
  bool stop_requested() const;
  // False for a default token: no stop can ever be asked for.
  bool stop_possible() const { return state_ != nullptr; }

 private:
  friend class StopSource;
  friend class StopCallback;
  explicit StopToken(std::shared_ptr<detail::StopState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::StopState> state_;
};

// Asks for a stop, once; copies share the same request.
class StopSource {
 public:
  StopSource();
  StopToken get_token() const { return StopToken(state_); }
  bool stop_requested() const;
  // Marks the stop and runs every registered callback on this thread. True for the call that
  // made the request, false when it had been made before.
  bool request_stop();

 private:
  std::shared_ptr<detail::StopState> state_;
};

// Runs `fn` once when the token's stop is asked for; at once (in the constructor) when it was
// asked for already. The destructor unregisters it; when the callback is running on another
// thread at that moment, the destructor waits until it has finished.
class StopCallback {
 public:
  StopCallback(const StopToken& token, std::function<void()> fn);
  ~StopCallback();
  StopCallback(const StopCallback&) = delete;
  StopCallback& operator=(const StopCallback&) = delete;

 private:
  friend struct detail::StopState;
  std::shared_ptr<detail::StopState> state_;
  std::function<void()> fn_;
  bool registered_ = false;  // under the state's lock
};

// A condition variable used with a std::mutex; its waits taking a StopToken also return when
// the stop is asked for. Any thread may wait or notify.
class StopCondition {
 public:
  void notify_one() {
    std::lock_guard<std::mutex> lock(*inner_);
    cv_.notify_one();
  }
  void notify_all() {
    std::lock_guard<std::mutex> lock(*inner_);
    cv_.notify_all();
  }

  // Waits until `pred` holds or `stop` is asked for; returns pred() (under the lock).
  template <typename Pred>
  bool wait(std::unique_lock<std::mutex>& lock, const StopToken& stop, Pred pred) {
    return wait_until(lock, stop, std::chrono::steady_clock::time_point::max(), std::move(pred));
  }
  template <typename Pred>
  void wait(std::unique_lock<std::mutex>& lock, Pred pred) {
    wait(lock, StopToken(), std::move(pred));
  }

  // Waits until `pred` holds, `stop` is asked for or `deadline` passes; returns pred().
  template <typename Pred>
  bool wait_until(std::unique_lock<std::mutex>& lock, const StopToken& stop,
                  std::chrono::steady_clock::time_point deadline, Pred pred) {
    if (stop.stop_requested()) return pred();
    // The callback takes only the inner lock, never the caller's: destroying it below while
    // holding the caller's lock cannot wait on a callback that waits on that lock.
    std::shared_ptr<std::mutex> inner = inner_;
    StopCallback wake(stop, [this] { notify_all(); });
    while (!pred()) {
      std::unique_lock<std::mutex> inner_lock(*inner);
      if (stop.stop_requested()) return false;
      lock.unlock();
      std::cv_status status = std::cv_status::no_timeout;
      if (deadline == std::chrono::steady_clock::time_point::max())
        cv_.wait(inner_lock);
      else
        status = cv_.wait_until(inner_lock, deadline);
      inner_lock.unlock();
      lock.lock();
      if (status == std::cv_status::timeout) return pred();
    }
    return true;
  }

  template <typename Pred>
  bool wait_for(std::unique_lock<std::mutex>& lock, const StopToken& stop, std::chrono::steady_clock::duration d,
                Pred pred) {
    return wait_until(lock, stop, std::chrono::steady_clock::now() + d, std::move(pred));
  }

 private:
  // Shared so that a notifier still leaving the inner lock never outlives it.
  std::shared_ptr<std::mutex> inner_ = std::make_shared<std::mutex>();
  std::condition_variable cv_;
};

// Sleeps for `d` unless `stop` is asked for first; false when it was.
bool SleepFor(std::chrono::steady_clock::duration d, const StopToken& stop);

// A thread that is asked to stop and joined when its owner lets it go. The function is called
// with the thread's StopToken when it takes one, else with nothing.
class Thread {
 public:
  Thread() = default;
  template <typename F, typename = std::enable_if_t<!std::is_same_v<std::remove_cvref_t<F>, Thread>>>
  explicit Thread(F&& fn) {
    StopToken token = stop_.get_token();
    if constexpr (std::is_invocable_v<std::decay_t<F>, StopToken>) {
      thread_ = std::thread([fn = std::decay_t<F>(std::forward<F>(fn)), token]() mutable { fn(token); });
    } else {
      thread_ = std::thread(std::decay_t<F>(std::forward<F>(fn)));
    }
  }
  ~Thread() { StopAndJoin(); }
  Thread(Thread&& other) noexcept = default;
  // The thread held before is asked to stop and joined first.
  Thread& operator=(Thread&& other) noexcept {
    if (this != &other) {
      StopAndJoin();
      thread_ = std::move(other.thread_);
      stop_ = std::move(other.stop_);
    }
    return *this;
  }
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  bool joinable() const { return thread_.joinable(); }
  void join() { thread_.join(); }
  bool request_stop() { return stop_.request_stop(); }
  StopSource get_stop_source() const { return stop_; }
  StopToken get_stop_token() const { return stop_.get_token(); }

 private:
  void StopAndJoin() {
    if (!thread_.joinable()) return;
    stop_.request_stop();
    thread_.join();
  }

  StopSource stop_;
  std::thread thread_;
};

}  // namespace vesk
