// Owned threads and stop requests: waits that a stop ends, callbacks, and joining on destruction.
#include "vesk/base/thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vesk {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Each way of waiting on a stop; every one returns false when the stop ended it.
struct WaitForm {
  std::string name;
  std::function<bool(const StopToken&)> wait;
};

// The mutex and condition live inside each lambda and the predicates never hold, so no notify can
// arrive and only the stop is left to wake the waiter.
std::vector<WaitForm> WaitForms() {
  auto cond_wait = [](const StopToken& st) {
    std::mutex mu;
    StopCondition cv;
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait(lock, st, [] { return false; });
  };
  // A timeout returns false here too, just as a stop does. The hour lies far beyond the 30 s that
  // the tests wait for a result, so the two cannot be confused.
  auto cond_wait_for = [](const StopToken& st) {
    std::mutex mu;
    StopCondition cv;
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, st, 1h, [] { return false; });
  };
  auto sleep = [](const StopToken& st) { return SleepFor(1h, st); };
  return {{"wait", cond_wait}, {"wait_for", cond_wait_for}, {"SleepFor", sleep}};
}

TEST(StopTest, StopAskedBeforeTheWaitEndsItAtOnce) {
  for (const WaitForm& form : WaitForms()) {
    SCOPED_TRACE(form.name);
    StopSource src;
    EXPECT_TRUE(src.request_stop());
    EXPECT_FALSE(src.request_stop()) << "only the first request makes it";
    EXPECT_TRUE(src.get_token().stop_requested());
    EXPECT_FALSE(form.wait(src.get_token()));
  }
}

TEST(StopTest, StopWakesAWaitInProgress) {
  for (const WaitForm& form : WaitForms()) {
    SCOPED_TRACE(form.name);
    StopSource src;
    std::atomic<bool> entered{false};
    // Declared after src and entered because the destructor of a std::async future blocks until
    // its task ends, and the task uses both by reference.
    auto result = std::async(std::launch::async, [&] {
      entered = true;
      return form.wait(src.get_token());
    });
    while (!entered) std::this_thread::yield();
    // The waiter may or may not have begun waiting: either way the stop must end the wait.
    std::this_thread::sleep_for(20ms);
    src.request_stop();
    // get() alone would block without limit if the stop failed to wake the waiter, so the bounded
    // wait comes first.
    ASSERT_EQ(result.wait_for(30s), std::future_status::ready);
    EXPECT_FALSE(result.get());
  }
}

TEST(StopTest, DefaultTokenNeverStops) {
  StopToken none;
  EXPECT_FALSE(none.stop_possible());
  EXPECT_FALSE(none.stop_requested());
  bool ran = false;
  {
    // The inner scope destroys the callback before the check, which covers registering and
    // unregistering alike.
    StopCallback cb(none, [&] { ran = true; });
  }
  EXPECT_FALSE(ran);
  const auto t0 = Clock::now();
  EXPECT_TRUE(SleepFor(30ms, none));
  EXPECT_GE(Clock::now() - t0, 30ms);
}

TEST(StopConditionTest, NotifyEndsTheWaitWhenThePredicateHolds) {
  std::mutex mu;
  StopCondition cv;
  bool ready = false;
  StopSource src;
  auto result = std::async(std::launch::async, [&] {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait(lock, src.get_token(), [&] { return ready; });
  });
  std::this_thread::sleep_for(20ms);
  {
    // ready changes under the mutex the waiter holds while testing its predicate. Without it the
    // notify could fall between the test and the sleep and be lost.
    std::lock_guard<std::mutex> lock(mu);
    ready = true;
  }
  cv.notify_all();
  ASSERT_EQ(result.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(result.get());
  // Shows that the true result came from the predicate and not from a stop.
  EXPECT_FALSE(src.stop_requested());
}

TEST(StopConditionTest, DeadlineEndsTheWaitWithThePredicate) {
  std::mutex mu;
  StopCondition cv;
  StopSource src;
  std::unique_lock<std::mutex> lock(mu);
  const auto t0 = Clock::now();
  EXPECT_FALSE(cv.wait_until(lock, src.get_token(), t0 + 30ms, [] { return false; }));
  EXPECT_GE(Clock::now() - t0, 30ms);
  EXPECT_TRUE(lock.owns_lock());
  // The deadline t0 has already passed, yet the result is true: the predicate decides, not the
  // clock.
  EXPECT_TRUE(cv.wait_until(lock, src.get_token(), t0, [] { return true; }));
}

TEST(StopCallbackTest, RunsOnceWhenTheStopIsAskedFor) {
  StopSource src;
  int before = 0;
  int after = 0;
  std::thread::id ran_on;
  StopCallback early(src.get_token(), [&] {
    ++before;
    ran_on = std::this_thread::get_id();
  });
  bool dropped_ran = false;
  {
    StopCallback dropped(src.get_token(), [&] { dropped_ran = true; });
  }
  EXPECT_EQ(before, 0);
  std::thread stopper([&] { src.request_stop(); });
  // Read before join(), since a joined std::thread reports only the empty id.
  const std::thread::id stopper_id = stopper.get_id();
  stopper.join();
  // The counters are plain ints; join() orders the callback's writes before these reads.
  EXPECT_EQ(before, 1);
  EXPECT_EQ(ran_on, stopper_id);
  EXPECT_FALSE(dropped_ran) << "an unregistered callback must not run";
  src.request_stop();
  EXPECT_EQ(before, 1);

  // Registered after the stop: runs at once, on the registering thread.
  StopCallback late(src.get_token(), [&] {
    ++after;
    ran_on = std::this_thread::get_id();
  });
  EXPECT_EQ(after, 1);
  EXPECT_EQ(ran_on, std::this_thread::get_id());
}

TEST(StopCallbackTest, DestructionWaitsForACallbackRunningElsewhere) {
  StopSource src;
  std::atomic<bool> in_callback{false};
  std::atomic<bool> callback_done{false};
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // Held by pointer so that another thread can destroy it while the stopper is still inside the
  // callback.
  auto cb = std::make_unique<StopCallback>(src.get_token(), [&] {
    in_callback = true;
    released.wait();
    callback_done = true;
  });
  std::thread stopper([&] { src.request_stop(); });
  while (!in_callback) std::this_thread::yield();
  // Returns true only if reset() came back after the callback had finished; a destructor that did
  // not wait would yield false.
  auto destroyed = std::async(std::launch::async, [&] {
    cb.reset();
    return callback_done.load();
  });
  EXPECT_EQ(destroyed.wait_for(50ms), std::future_status::timeout) << "destroyed while its callback ran";
  // Lets the callback finish, which in turn frees the blocked reset() and the stopper.
  release.set_value();
  EXPECT_TRUE(destroyed.get());
  stopper.join();
}

TEST(ThreadTest, DestructionAsksForTheStopAndJoins) {
  std::atomic<bool> finished{false};
  {
    Thread t([&](StopToken st) {
      SleepFor(1h, st);
      // Delays the end past the stop, so a destructor that asked for the stop but did not join
      // would be caught with finished still false.
      std::this_thread::sleep_for(20ms);
      finished = true;
    });
    EXPECT_TRUE(t.joinable());
  }
  EXPECT_TRUE(finished) << "the destructor returned before the thread ended";
}

TEST(ThreadTest, FunctionWithoutTokenRunsToItsEnd) {
  std::atomic<int> runs{0};
  {
    std::vector<Thread> pool;
    // The pool may move running threads as it grows. Its destruction joins all four, and a
    // function that takes no token cannot see the stop, so the count is final afterwards.
    for (int i = 0; i < 4; ++i) pool.emplace_back([&] { ++runs; });
  }
  EXPECT_EQ(runs, 4);
}

TEST(ThreadTest, AssigningStopsAndJoinsTheThreadHeldBefore) {
  std::atomic<bool> first_ended{false};
  Thread t([&](StopToken st) {
    SleepFor(1h, st);
    first_ended = true;
  });
  // Taken before the assignment, because afterwards t hands out the new thread's token and the old
  // stop state could no longer be checked.
  const StopToken first_token = t.get_stop_token();
  t = Thread([](StopToken st) { SleepFor(1h, st); });
  EXPECT_TRUE(first_ended);
  EXPECT_TRUE(first_token.stop_requested());
  EXPECT_FALSE(t.get_stop_token().stop_requested());
  // True because this is the first request to the second thread; it also cuts that thread's hour
  // of sleep short so that join() returns soon.
  EXPECT_TRUE(t.request_stop());
  t.join();
  EXPECT_FALSE(t.joinable());
}

}  // namespace
}  // namespace vesk
