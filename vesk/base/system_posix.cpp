/*
 * Writes whole buffers with write(2) and converts calendar times through the reentrant _r calls,
 * which fill the caller's own tm.
 */
#include <unistd.h>

#include <cerrno>

#include "vesk/base/system.h"

namespace vesk {

int WriteAll(int fd, std::string_view data) {
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    // Without this, a write that keeps returning 0 would loop forever.
    if (n == 0) return EIO;
    p += n;
    left -= static_cast<size_t>(n);
  }
  return 0;
}

std::tm LocalTime(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

std::tm UtcTime(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  return tm;
}

long UtcOffset(std::time_t t) { return static_cast<long>(LocalTime(t).tm_gmtoff); }

}  // namespace vesk
