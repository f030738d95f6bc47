// The C runtime's forms: _write takes at most an unsigned int per call, the thread-safe
// calendar calls are the _s ones, and struct tm has no offset from UTC.
#include <io.h>

#include <cerrno>

#include "vesk/base/system.h"

namespace vesk {

int WriteAll(int fd, std::string_view data) {
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    unsigned part = left > (1u << 30) ? (1u << 30) : static_cast<unsigned>(left);
    int n = ::_write(fd, p, part);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return EIO;
    p += n;
    left -= static_cast<size_t>(n);
  }
  return 0;
}

std::tm LocalTime(std::time_t t) {
  std::tm tm{};
  localtime_s(&tm, &t);
  return tm;
}

std::tm UtcTime(std::time_t t) {
  std::tm tm{};
  gmtime_s(&tm, &t);
  return tm;
}

// The local time read as UTC, less the instant itself.
long UtcOffset(std::time_t t) {
  std::tm local = LocalTime(t);
  return static_cast<long>(::_mkgmtime(&local) - t);
}

}  // namespace vesk
