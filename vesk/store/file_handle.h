// A regular file opened read-only for an upload, closed when the handle goes. Anything else
// under the name (a pipe, a device) is not opened: reading it could block for ever or never
// end. Belongs to the thread that opened it.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "vesk/base/error.h"
#include "vesk/platform/regular_file.h"

namespace vesk {

class FileHandle {
 public:
  explicit FileHandle(const std::string& path) {
    auto opened = platform::OpenRegularFile(path);
    fd_ = opened.ok() ? opened.value() : -1;
    if (!opened.ok()) error_ = opened.error();
  }
  ~FileHandle() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  // Why the file is not open.
  const Error& error() const { return error_; }
  // Size of the open file, or -1 when it cannot be read (errno tells why).
  int64_t Size() const {
    struct stat st;
    return ::fstat(fd_, &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
  }

 private:
  int fd_ = -1;
  Error error_;
};

}  // namespace vesk
