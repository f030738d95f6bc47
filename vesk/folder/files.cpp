/*
 * Turns times into local-time text and a stat result into a file identity; the functions keep no
 * state between calls.
 */
#include "vesk/folder/files.h"

#include <cctype>
#include <cstring>
#include <ctime>

#include "vesk/base/format.h"
#include "vesk/platform/walk.h"

namespace vesk {

std::string Rfc3339Local(std::chrono::system_clock::time_point t) {
  return Rfc3339Local(std::chrono::system_clock::to_time_t(t));
}

std::string LongLocalTime(int64_t seconds, int64_t nanoseconds) {
  const std::tm tm = LocalTime(static_cast<std::time_t>(seconds));
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  std::string out = buf;
  // Nanoseconds 120000000 print as ".120000000" and are trimmed to ".12". Zero is left out, so a
  // nonzero digit stops the trimming before the dot.
  if (nanoseconds > 0) {
    char frac[32];
    std::snprintf(frac, sizeof frac, ".%09lld", static_cast<long long>(nanoseconds));
    std::string f = frac;
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  // The offset from UTC is written out here: %z is the zone's name on Windows.
  const long off = UtcOffset(static_cast<std::time_t>(seconds));
  // The sign is written apart from the digits: an offset of -12600 seconds gives 3 hours and 1800
  // / 60 = 30 minutes, so " -0330".
  char zone[64];
  std::snprintf(zone, sizeof zone, " %c%02ld%02ld", off < 0 ? '-' : '+', std::labs(off) / 3600,
                (std::labs(off) % 3600) / 60);
  out += zone;
  std::strftime(zone, sizeof zone, " %Z", &tm);
  return out + zone;
}

FileIdentity IdentityOf(const struct stat& st) {
  return FileIdentity{st.st_dev, st.st_ino, static_cast<int64_t>(st.st_size), platform::StatMtimeNs(st),
                      platform::StatCtimeNs(st)};
}

}  // namespace vesk
