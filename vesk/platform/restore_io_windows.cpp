/*
 * Opens a restore target and sets its modification time by way of Windows handles, while callers
 * see only C runtime descriptors.
 */
#include "vesk/platform/windows_util.h"

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "vesk/base/format.h"
#include "vesk/platform/restore_io.h"

namespace vesk::platform {

Result<int> OpenRestoreFile(const std::string& path) {
  // A link at the path is a reparse point: refused.
  const DWORD attributes = ::GetFileAttributesW(win::Widen(path).c_str());
  // A path that does not exist yet yields INVALID_FILE_ATTRIBUTES, which has every bit set; it
  // must be excluded first or each new file would look like a link.
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT))
    return Error(ErrorCode::kIo, Format("open %s: a link is in the way", path));
  const int fd = ::_wopen(win::Widen(path).c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY | _O_NOINHERIT,
                          _S_IREAD | _S_IWRITE);
  // _wopen belongs to the C runtime and reports through errno, not GetLastError.
  if (fd < 0) return Error(ErrorCode::kIo, Format("open %s: %s", path, std::strerror(errno)));
  return fd;
}

Error SetModificationTime(int fd, int64_t ns) {
  // The handle still belongs to fd, so it is not closed here.
  HANDLE h = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
  if (h == INVALID_HANDLE_VALUE) return Error(ErrorCode::kIo, "set the time: no handle");
  // FILETIME counts 100 ns steps since 1601-01-01.
  const uint64_t ticks = static_cast<uint64_t>(ns / 100) + 116444736000000000ULL;
  FILETIME ft;
  // One second, 1000000000 ns, makes 10000000 steps and ticks of 116444736010000000, stored as two
  // 32-bit halves.
  ft.dwLowDateTime = static_cast<DWORD>(ticks & 0xffffffffu);
  ft.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
  if (!::SetFileTime(h, nullptr, nullptr, &ft)) return Error(ErrorCode::kIo, "set the time: SetFileTime failed");
  return Error();
}

}  // namespace vesk::platform
