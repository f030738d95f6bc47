// A span of time and its text. Plain values and pure functions; safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace vesk {

// A span of time in nanoseconds; formats like 6m0s, 2.5s, 1.5ms.
struct Duration {
  int64_t ns = 0;
  static Duration Seconds(double s) { return Duration{static_cast<int64_t>(s * 1e9)}; }
  template <typename R, typename P>
  static Duration From(std::chrono::duration<R, P> d) {
    return Duration{std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()};
  }
};

// Go-style text of a duration: "0s", "1.5ms", "2.5s", "6m0s", "1h2m3s".
std::string DurationString(Duration d);

}  // namespace vesk
