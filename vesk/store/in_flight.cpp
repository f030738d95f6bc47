#include "vesk/store/in_flight.h"

#include <algorithm>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "vesk/base/logging.h"

namespace vesk {

Error RunInFlight(size_t count, int in_flight, const std::function<Error(size_t index, int slot)>& task) {
  std::mutex mu;
  size_t next = 0;  // under mu
  Error first;      // under mu
  bool failed = false;
  auto loop = [&](int slot) {
    for (;;) {
      size_t index;
      {
        std::lock_guard<std::mutex> lock(mu);
        if (failed || next >= count) return;
        index = next++;
      }
      Error err = task(index, slot);
      if (!err.ok()) {
        std::lock_guard<std::mutex> lock(mu);
        if (!failed) {
          failed = true;
          first = err;
        }
      }
    }
  };
  const size_t wanted = std::min<size_t>(count, static_cast<size_t>(std::max(in_flight, 1)));
  {
    std::vector<std::jthread> helpers;
    for (size_t k = 1; k < wanted; ++k) {
      try {
        helpers.emplace_back(loop, static_cast<int>(k));
      } catch (const std::system_error& e) {
        VLOG_DEBUG("%d of %d threads for requests in flight: %s", k, wanted, e.what());
        break;
      }
    }
    loop(0);
  }  // joins
  return first;
}

}  // namespace vesk
