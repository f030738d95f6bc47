// The executable swap on POSIX systems: rename(2) replaces the name atomically, and the running
// process keeps its open image.
#include <stdio.h>

#include <cerrno>
#include <filesystem>

#include "vesk/platform/exe_swap.h"
#include "vesk/platform/file.h"

namespace vesk::platform {

Error SwapExecutable(const std::string& staged, const std::string& exe, const std::string&) {
  if (::rename(staged.c_str(), exe.c_str()) != 0) return ErrnoError("rename", staged + " " + exe, errno);
  const std::string dir = std::filesystem::path(exe).parent_path().string();
  SyncFolder(dir.empty() ? "." : dir);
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
