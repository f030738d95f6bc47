#include "vesk/base/time.h"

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
  const std::tm tm = LocalTime(static_cast<std::time_t>(seconds));
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  std::string out = buf;
  if (nanoseconds > 0) {
    char frac[32];
    std::snprintf(frac, sizeof frac, ".%09lld", static_cast<long long>(nanoseconds));
    std::string f = frac;
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  // The offset from UTC is written out here: %z is the zone's name on Windows.
  const long off = UtcOffset(static_cast<std::time_t>(seconds));
  char zone[64];
  std::snprintf(zone, sizeof zone, " %c%02ld%02ld", off < 0 ? '-' : '+', std::labs(off) / 3600,
                (std::labs(off) % 3600) / 60);
  out += zone;
  std::strftime(zone, sizeof zone, " %Z", &tm);
  return out + zone;
}

}  // namespace vesk
