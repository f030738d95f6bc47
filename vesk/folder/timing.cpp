/*
 * Holds the timing settings and the run-once timeout, each behind its own mutex and handed out as
 * copies, and derives the checker's wait from the settings.
 */
#include "vesk/folder/timing.h"

#include <algorithm>
#include <mutex>

namespace vesk {
namespace {

std::mutex g_timing_mu;  // guards g_timing
FolderTiming g_timing;

std::mutex g_run_once_mu;  // guards g_run_once
Duration g_run_once;

}  // namespace

FolderTiming Timing() {
  std::lock_guard<std::mutex> lock(g_timing_mu);
  return g_timing;
}

void SetTiming(const FolderTiming& timing) {
  std::lock_guard<std::mutex> lock(g_timing_mu);
  g_timing = timing;
}

// An override is returned as it is; only the configured value is clamped, so -5 becomes 0.
std::chrono::milliseconds CheckerInterval(int64_t seconds) {
  FolderTiming t = Timing();
  if (t.checker_interval) return *t.checker_interval;
  // Beyond a century the wait's deadline would overflow the clock; nobody waits that long.
  constexpr int64_t kLongest = 100LL * 365 * 86400;
  return std::chrono::seconds(std::clamp<int64_t>(seconds, 0, kLongest));
}

// With a base of 60 s and an extra of 5 s, the first call returns 65 s and the next 70 s, its base
// ignored. One lock spans test and addition, so concurrent watchers cannot both apply the base.
Duration RunOnceTimeout::Accumulate(Duration base, Duration extra) {
  std::lock_guard<std::mutex> lock(g_run_once_mu);
  if (g_run_once.ns == 0) g_run_once = base;
  g_run_once.ns += extra.ns;
  return g_run_once;
}

Duration RunOnceTimeout::Current() {
  std::lock_guard<std::mutex> lock(g_run_once_mu);
  return g_run_once;
}

void RunOnceTimeout::ResetForTest() {
  std::lock_guard<std::mutex> lock(g_run_once_mu);
  g_run_once = Duration{};
}

}  // namespace vesk
