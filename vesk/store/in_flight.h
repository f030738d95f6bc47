// Requests of one upload under way at once while a producer finds the work: a bounded set of
// threads owned by the call that runs them, joined before it returns. Safe from any thread;
// each call owns its threads.
#pragma once

#include <cstddef>
#include <functional>

#include "vesk/base/error.h"

namespace vesk {

// Chunk requests of one dedup upload that may be under way at once.
inline constexpr int kChunksInFlight = 8;
// Chunks the chunker may have found beyond those whose requests have started.
inline constexpr size_t kChunksLookAhead = 2 * kChunksInFlight;

struct InFlightState;

// The producer's side of RunInFlight: it announces the work as it finds it.
class InFlightFeed {
 public:
  explicit InFlightFeed(InFlightState& state) : state_(state) {}
  InFlightFeed(const InFlightFeed&) = delete;
  InFlightFeed& operator=(const InFlightFeed&) = delete;

  // Announces the next index (0, 1, 2, ... in call order). Waits while `look_ahead` announced
  // indices have not started. False once a task has failed: the index will not run and the
  // producer should stop.
  [[nodiscard]] bool Add();

 private:
  InFlightState& state_;
};

// Runs produce(feed) on the calling thread and task(index, slot) for every index it announces,
// up to `in_flight` at once on helper threads owned by this call (started as the work needs
// them, joined before it returns). Indices start in order; `slot` (0 <= slot < in_flight) names
// the thread running the task, for per-thread buffers. After a task fails no new one starts and
// the result is the first failure; otherwise it is produce's result (an error from produce also
// keeps announced tasks that have not started from starting). With no helper thread to be had
// the tasks run on the calling thread, inside Add.
[[nodiscard]] Error RunInFlight(int in_flight, size_t look_ahead,
                                const std::function<Error(InFlightFeed& feed)>& produce,
                                const std::function<Error(size_t index, int slot)>& task);

}  // namespace vesk
