#include "vesk/base/thread.h"

#include <list>

namespace vesk {
namespace detail {

struct StopState {
  std::atomic<bool> stopped{false};
  std::mutex mu;                       // guards callbacks, running, runner
  std::condition_variable finished;    // a running callback returned
  std::list<StopCallback*> callbacks;  // registered and not yet run
  StopCallback* running = nullptr;     // the callback being run by request_stop
  std::thread::id runner;              // the thread running it

  bool RequestStop() {
    std::unique_lock<std::mutex> lock(mu);
    if (stopped.load()) return false;
    stopped.store(true);
    runner = std::this_thread::get_id();
    while (!callbacks.empty()) {
      StopCallback* cb = callbacks.front();
      callbacks.pop_front();
      cb->registered_ = false;
      running = cb;
      lock.unlock();
      cb->fn_();
      lock.lock();
      running = nullptr;
      finished.notify_all();
    }
    return true;
  }
};

}  // namespace detail

bool StopToken::stop_requested() const { return state_ && state_->stopped.load(); }

StopSource::StopSource() : state_(std::make_shared<detail::StopState>()) {}

bool StopSource::stop_requested() const { return state_ && state_->stopped.load(); }

bool StopSource::request_stop() { return state_ && state_->RequestStop(); }

StopCallback::StopCallback(const StopToken& token, std::function<void()> fn)
    : state_(token.state_), fn_(std::move(fn)) {
  if (!state_) return;
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    if (!state_->stopped.load()) {
      state_->callbacks.push_back(this);
      registered_ = true;
      return;
    }
  }
  fn_();
}

StopCallback::~StopCallback() {
  if (!state_) return;
  std::unique_lock<std::mutex> lock(state_->mu);
  if (registered_) {
    state_->callbacks.remove(this);
    return;
  }
  // Being run by request_stop on another thread: wait until it returns. On this thread it is
  // the callback itself that ends its registration, which must not wait for itself.
  if (state_->runner != std::this_thread::get_id())
    state_->finished.wait(lock, [&] { return state_->running != this; });
}

bool SleepFor(std::chrono::steady_clock::duration d, const StopToken& stop) {
  std::mutex mu;
  StopCondition cv;
  std::unique_lock<std::mutex> lock(mu);
  cv.wait_for(lock, stop, d, [] { return false; });
  return !stop.stop_requested();
}

}  // namespace vesk
