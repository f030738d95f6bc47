// The metrics exporter: serves every watched folder's counters on "/metrics" in the text
// exposition format. InitPrometheus runs on a thread of its own for the life of the process.
#pragma once

#include <string>

namespace vesk {

// Waits for the process log, then serves "/metrics" on every local address at `port`.
// Returns only when serving ends (for example when the port is taken); the error is logged.
void InitPrometheus(const std::string& port);

}  // namespace vesk
