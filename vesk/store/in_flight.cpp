#include "vesk/store/in_flight.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "vesk/base/logging.h"
#include "vesk/base/thread.h"

namespace vesk {

struct InFlightState {
  InFlightState(size_t in_flight_, size_t look_ahead_, const std::function<Error(size_t index, int slot)>& task_)
      : in_flight(in_flight_), look_ahead(look_ahead_), task(task_) {}

  const size_t in_flight;
  const size_t look_ahead;
  const std::function<Error(size_t index, int slot)>& task;

  std::mutex mu;
  std::condition_variable work;  // helpers: an index was announced, or the run ends
  std::condition_variable room;  // producer: an announced index started, or a task failed
  size_t added = 0;              // under mu: indices announced
  size_t next = 0;               // under mu: indices started
  size_t idle = 0;               // under mu: helpers waiting for work
  bool closed = false;           // under mu: the producer is done
  bool failed = false;           // under mu: no new task starts
  Error first;                   // under mu
  std::vector<Thread> helpers;   // started and joined by the producer's thread only

  void Fail(const Error& err) {
    {
      std::lock_guard<std::mutex> lock(mu);
      if (!failed) {
        failed = true;
        first = err;
      }
    }
    work.notify_all();
    room.notify_all();
  }

  void Run(size_t index, int slot) {
    Error err = task(index, slot);
    if (!err.ok()) Fail(err);
  }

  void Help(int slot) {
    for (;;) {
      size_t index;
      {
        std::unique_lock<std::mutex> lock(mu);
        ++idle;
        work.wait(lock, [&] { return failed || closed || next < added; });
        --idle;
        if (failed || next >= added) return;
        index = next++;
      }
      room.notify_one();
      Run(index, slot);
    }
  }
};

bool InFlightFeed::Add() {
  InFlightState& s = state_;
  std::unique_lock<std::mutex> lock(s.mu);
  s.room.wait(lock, [&] { return s.failed || s.added - s.next < s.look_ahead; });
  if (s.failed) return false;
  ++s.added;
  // A helper more when the waiting work outnumbers the helpers waiting for it.
  if (s.added - s.next > s.idle && s.helpers.size() < s.in_flight) {
    const int slot = static_cast<int>(s.helpers.size());
    try {
      s.helpers.emplace_back([&s, slot] { s.Help(slot); });
    } catch (const std::system_error& e) {
      VLOG_DEBUG("%d of %d threads for requests in flight: %s", slot, s.in_flight, e.what());
    }
  }
  if (s.helpers.empty()) {
    const size_t index = s.next++;
    lock.unlock();
    s.Run(index, 0);
    std::lock_guard<std::mutex> again(s.mu);
    return !s.failed;
  }
  lock.unlock();
  s.work.notify_one();
  return true;
}

Error RunInFlight(int in_flight, size_t look_ahead, const std::function<Error(InFlightFeed& feed)>& produce,
                  const std::function<Error(size_t index, int slot)>& task) {
  InFlightState state(static_cast<size_t>(std::max(in_flight, 1)), std::max<size_t>(look_ahead, 1), task);
  InFlightFeed feed(state);
  Error produced = produce(feed);
  if (!produced.ok()) state.Fail(produced);
  {
    std::lock_guard<std::mutex> lock(state.mu);
    state.closed = true;
  }
  state.work.notify_all();
  for (Thread& t : state.helpers) t.join();
  std::lock_guard<std::mutex> lock(state.mu);
  return state.first;
}

}  // namespace vesk
