#include "vesk/base/time.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace vesk {

namespace {

std::string FormatTm(const std::tm& tm, const char* pattern) {
  char buf[128];
  size_t n = std::strftime(buf, sizeof buf, pattern, &tm);
  return std::string(buf, n);
}

}  // namespace

std::string FormatLocalTime(std::time_t t, const char* pattern) { return FormatTm(LocalTime(t), pattern); }

std::string FormatUtcTime(std::time_t t, const char* pattern) { return FormatTm(UtcTime(t), pattern); }

std::string Rfc3339Local(std::time_t t) {
  std::tm tm = LocalTime(t);
  const long offset = UtcOffset(t);
  std::string out = FormatTm(tm, "%Y-%m-%dT%H:%M:%S");
  if (offset == 0) return out + "Z";
  const long a = offset < 0 ? -offset : offset;
  char zone[32];
  std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", offset < 0 ? '-' : '+', a / 3600, (a / 60) % 60);
  return out + zone;
}

std::string Rfc3339Local(std::chrono::system_clock::time_point t) {
  return Rfc3339Local(std::chrono::system_clock::to_time_t(t));
}

std::string LongLocalTime(int64_t seconds, int64_t nanoseconds) {
  // The date and the zone of the last second asked for in this thread: a pass over many files
  // asks for the same few seconds again and again.
  thread_local int64_t cached = INT64_MIN;
  thread_local std::string date, zone;
  if (seconds != cached) {
    const std::tm tm = LocalTime(static_cast<std::time_t>(seconds));
    char buf[64];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    date = buf;
    // The offset from UTC is written out here: %z is the zone's name on Windows.
    const long off = UtcOffset(static_cast<std::time_t>(seconds));
    std::snprintf(buf, sizeof buf, " %c%02ld%02ld", off < 0 ? '-' : '+', std::labs(off) / 3600,
                  (std::labs(off) % 3600) / 60);
    zone = buf;
    std::strftime(buf, sizeof buf, " %Z", &tm);
    zone += buf;
    cached = seconds;
  }
  std::string out = date;
  if (nanoseconds > 0) {
    // The fraction without its trailing zeros.
    char frac[32];
    int n = std::snprintf(frac, sizeof frac, ".%09lld", static_cast<long long>(nanoseconds));
    while (n > 0 && frac[n - 1] == '0') --n;
    out.append(frac, static_cast<size_t>(n));
  }
  return out + zone;
}

}  // namespace vesk
