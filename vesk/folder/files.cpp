#include "vesk/folder/files.h"

#include <cctype>
#include <cstring>
#include <ctime>

#include "vesk/platform/walk.h"

namespace vesk {

std::string PathError(const char* op, const std::string& path, int err) {
  std::string reason = std::strerror(err);
  if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  return std::string(op) + " " + path + ": " + reason;
}

namespace {

struct tm LocalTm(time_t secs) {
  struct tm tm {};
  ::localtime_r(&secs, &tm);
  return tm;
}

// Seconds east of UTC of the local time `tm` of the instant `secs`.
long UtcOffset(const struct tm& tm, time_t secs) {
#if defined(_WIN32)
  // The local time read as UTC, less the instant itself, is the zone's offset.
  struct tm as_utc = tm;
  return static_cast<long>(::timegm(&as_utc) - secs);
#else
  (void)secs;
  return tm.tm_gmtoff;
#endif
}

}  // namespace

std::string Rfc3339Local(std::chrono::system_clock::time_point t) {
  time_t secs = std::chrono::system_clock::to_time_t(t);
  struct tm tm = LocalTm(secs);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  long off = UtcOffset(tm, secs);
  if (off == 0) return out + "Z";
  char zone[48];
  std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", off < 0 ? '-' : '+', std::labs(off) / 3600,
                (std::labs(off) % 3600) / 60);
  return out + zone;
}

std::string LongLocalTime(int64_t seconds, int64_t nanoseconds) {
  struct tm tm = LocalTm(static_cast<time_t>(seconds));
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
