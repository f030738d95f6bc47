// Resource figures of the running process (CPU time, memory, descriptors, start time), read
// from the operating system at each call. Safe from any thread.
#pragma once

#include <cstdint>
#include <optional>

namespace vesk::platform {

// Each figure is absent when the system would not tell.
struct ProcessStats {
  std::optional<double> cpu_seconds;         // user plus system CPU time
  std::optional<double> resident_bytes;      // resident set size
  std::optional<double> virtual_bytes;       // virtual memory size
  std::optional<double> open_fds;            // open file descriptors
  std::optional<double> max_fds;             // soft limit on open file descriptors
  std::optional<double> start_time_seconds;  // since the Unix epoch
};

ProcessStats ReadProcessStats();

}  // namespace vesk::platform
