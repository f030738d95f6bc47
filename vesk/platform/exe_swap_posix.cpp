// The executable swap on POSIX systems: rename(2) replaces the name atomically, and the running
// process keeps its open image.
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "vesk/base/format.h"
#include "vesk/platform/exe_swap.h"

namespace vesk::platform {

namespace {

void SyncFolderOf(const std::string& path) {
  const std::string dir = std::filesystem::path(path).parent_path().string();
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

}  // namespace

Error SwapExecutable(const std::string& staged, const std::string& exe, const std::string&) {
  if (::rename(staged.c_str(), exe.c_str()) != 0)
    return Error(Format("rename %s %s: %s", staged, exe, std::strerror(errno)));
  SyncFolderOf(exe);
  return Error();
}

void RecoverSwapLeftovers(const std::string& staged, const std::string& exe, const std::string& old) {
  std::error_code ec;
  // Earlier versions moved the executable aside first: a stop between their two renames left
  // it under the old name only.
  if (!std::filesystem::exists(exe, ec) && !ec && std::filesystem::is_regular_file(old, ec))
    std::filesystem::rename(old, exe, ec);
  std::filesystem::remove(staged, ec);
  std::filesystem::remove(old, ec);
}

}  // namespace vesk::platform
