#include "vesk/folder/files.h"

#include <cctype>
#include <cstring>
#include <ctime>

#include "vesk/base/format.h"
#include "vesk/platform/walk.h"

namespace vesk {

std::string PathError(const char* op, const std::string& path, int err) {
  std::string reason = std::strerror(err);
  if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  return std::string(op) + " " + path + ": " + reason;
}

#if defined(_WIN32)
namespace {

// Seconds east of UTC of the local time `tm` of the instant `secs`: the local time read as UTC,
// less the instant itself.
long UtcOffset(const std::tm& tm, std::time_t secs) {
  std::tm as_utc = tm;
  return static_cast<long>(::timegm(&as_utc) - secs);
}

}  // namespace
#endif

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
  char zone[64];
#if defined(_WIN32)
  // The runtime's %z is the zone's name, not its offset.
  long off = UtcOffset(tm, static_cast<time_t>(seconds));
  std::snprintf(zone, sizeof zone, " %c%02ld%02ld", off < 0 ? '-' : '+', std::labs(off) / 3600,
                (std::labs(off) % 3600) / 60);
  out += zone;
  std::strftime(zone, sizeof zone, " %Z", &tm);
#else
  std::strftime(zone, sizeof zone, " %z %Z", &tm);
#endif
  return out + zone;
}

FileIdentity IdentityOf(const struct stat& st) {
  return FileIdentity{st.st_dev, st.st_ino, static_cast<int64_t>(st.st_size), platform::StatMtimeNs(st),
                      platform::StatCtimeNs(st)};
}

}  // namespace vesk
