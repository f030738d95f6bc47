// The folder service's rhythms: the quiet period of a file before upload, the grace added to
// the run-once timeout, the checker interval (normally from the configuration), the scan
// period of the polling notifier, the statistics refresh period, the pauses between login
// attempts and the hash cache's settling time. Production values by default; tests shorten
// them. Set before any folder routine starts, read from any thread afterwards. Also the
// process-wide run-once timeout that the watchers accumulate.
#pragma once

#include <chrono>
#include <optional>

#include "vesk/base/format.h"

namespace vesk {

struct FolderTiming {
  std::chrono::milliseconds settle{3000};                     // quiet period and settling scan period
  std::chrono::milliseconds run_once_grace{60000};            // added to the checker interval
  std::optional<std::chrono::milliseconds> checker_interval;  // unset: from the configuration
  std::chrono::milliseconds poll_interval{1000};              // polling notifier scan period
  std::chrono::milliseconds stats_interval{60000};            // statistics refresh period
  std::chrono::milliseconds login_retry_first{1000};          // first pause after a failed login
  std::chrono::milliseconds login_retry_max{60000};           // the pause doubles up to this
  // The hash cache records no file changed less than this before it was read.
  std::chrono::milliseconds hash_settle{2000};
};

FolderTiming Timing();
void SetTiming(const FolderTiming& timing);

// The checker interval of a configuration: the override of the timing, else `seconds`.
std::chrono::milliseconds CheckerInterval(int64_t seconds);

// Process-wide run-once timeout shared by all watchers (zero at start).
class RunOnceTimeout {
 public:
  // When the timeout is zero, sets it to `base`; then adds `extra`. Returns the new value.
  static Duration Accumulate(Duration base, Duration extra);
  static Duration Current();
  static void ResetForTest();
};

}  // namespace vesk
