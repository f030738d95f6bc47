// The file calls that read the same on every system (on Windows through the POSIX names of
// posix_windows.h).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "vesk/platform/file.h"

namespace vesk::platform {

Error ErrnoError(std::string_view op, std::string_view path, int err, ReasonCase reason) {
  std::string text = std::strerror(err);
  // The cast matters: tolower is undefined for a negative char other than EOF.
  if (reason == ReasonCase::kLower && !text.empty())
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  std::string message;
  // The 3 extra bytes are the space after `op` and the colon and space after `path`.
  message.reserve(op.size() + path.size() + text.size() + 3);
  message.append(op).append(" ").append(path).append(": ").append(text);
  return Error(err == ENOENT ? ErrorCode::kNotFound : ErrorCode::kIo, std::move(message));
}

namespace {

// One loop for both reads: at `offset` when `positioned`, else from the descriptor's position.
size_t ReadLoop(int fd, void* buf, size_t size, bool positioned, int64_t offset, int* err) {
  char* out = static_cast<char*>(buf);
  size_t got = 0;
  *err = 0;
  while (got < size) {
    // Each round asks only for the rest: with size 10 and a first read of 4, the next asks for 6
    // bytes, at offset + 4 when positioned.
    ssize_t n = !positioned
                    ? ::read(fd, out + got, size - got)
                    : ::pread(fd, out + got, size - got, static_cast<off_t>(offset + static_cast<int64_t>(got)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *err = errno;
      break;
    }
    // End of file leaves `*err` at 0, so a short count with no error means the file ended early.
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return got;
}

}  // namespace

size_t ReadFull(int fd, void* buf, size_t size, int* err) { return ReadLoop(fd, buf, size, false, 0, err); }

size_t ReadFullAt(int fd, void* buf, size_t size, int64_t offset, int* err) {
  return ReadLoop(fd, buf, size, true, offset, err);
}

// Truncates in place, so a reader can see an empty or partial file meanwhile; WriteFileAtomic
// avoids that.
Error WriteFile(const std::string& path, std::string_view data, int mode, bool sync) {
  // `mode` applies only when the file is created; an existing file keeps its permissions.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return ErrnoError("open", path, errno);
  if (int e = WriteAll(fd, data)) {
    ::close(fd);
    return ErrnoError("write", path, e);
  }
  if (sync && ::fsync(fd) != 0) {
    // Kept before close, which may change errno.
    int e = errno;
    ::close(fd);
    return ErrnoError("sync", path, e);
  }
  if (::close(fd) != 0) return ErrnoError("close", path, errno);
  return Error();
}

Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return ErrnoError("open", path, errno);
  std::ostringstream ss;
  // An empty file sets failbit on `ss` here; that is not checked, and the result is an empty
  // string.
  ss << in.rdbuf();
  if (in.bad()) return ErrnoError("read", path, errno);
  return ss.str();
}

}  // namespace vesk::platform
