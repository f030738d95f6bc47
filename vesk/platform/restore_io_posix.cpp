/*
 * Opens the target of a download and later stamps its time through the same kind of descriptor,
 * which the caller keeps and closes.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "vesk/base/format.h"
#include "vesk/platform/restore_io.h"

namespace vesk::platform {

Result<int> OpenRestoreFile(const std::string& path) {
  int fd;
  // A signal can interrupt the open before it completes; only that error is retried.
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Error(ErrorCode::kIo, Format("open %s: %s", path, std::strerror(errno)));
  return fd;
}

Error SetModificationTime(int fd, int64_t ns) {
  struct timespec times[2];
  times[0].tv_sec = 0;
  // With UTIME_NOW the seconds field is ignored.
  times[0].tv_nsec = UTIME_NOW;
  // 1500000000 ns become 1 s and 500000000 ns.
  times[1].tv_sec = static_cast<time_t>(ns / 1000000000);
  times[1].tv_nsec = static_cast<long>(ns % 1000000000);
  if (::futimens(fd, times) != 0) return Error(ErrorCode::kIo, Format("set the time: %s", std::strerror(errno)));
  return Error();
}

}  // namespace vesk::platform
