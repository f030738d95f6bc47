// Requests of one upload under way at once: a bounded set of threads owned by the call that
// runs them, joined before it returns. Safe from any thread; each call owns its threads.
#pragma once

#include <cstddef>
#include <functional>

#include "vesk/base/error.h"

namespace vesk {

// Chunk requests of one dedup upload that may be under way at once.
inline constexpr int kChunksInFlight = 8;

// Runs task(index, slot) for every index in [0, count), up to `in_flight` at once: on the
// calling thread and on helper threads owned by this call (joined before it returns). Indices
// start in order; `slot` (0 <= slot < in_flight) names the thread running the task, for
// per-thread buffers. After a task fails no new one starts; the result is the first failure.
// With fewer threads to be had than asked, the tasks run on those there are.
[[nodiscard]] Error RunInFlight(size_t count, int in_flight, const std::function<Error(size_t index, int slot)>& task);

}  // namespace vesk
