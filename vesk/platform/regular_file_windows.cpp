#include <fcntl.h>
#include <io.h>
#include <stdio.h>
#include <sys/stat.h>
#include <windows.h>

#include <cerrno>

#include "vesk/base/format.h"
#include "vesk/platform/file.h"
#include "vesk/platform/regular_file.h"
#include "vesk/platform/windows_util.h"

namespace vesk::platform {

Result<int> OpenRegularFile(const std::string& path) {
  internal::BeforeOpen(path);
  // Shared for deletion too (the runtime's open() is not): while the agent reads a file, other
  // programs may still rename or remove it, as on POSIX systems. The handle is not inherited.
  HANDLE h =
      ::CreateFileW(win::Widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return ErrnoError("open", path, win::ErrnoOf(::GetLastError()));
  // Only disk files: a named pipe, a console or a device would block or never end.
  if (::GetFileType(h) != FILE_TYPE_DISK) {
    ::CloseHandle(h);
    return Error(ErrorCode::kUnsupported, Format("open %s: not a regular file", path));
  }
  const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDONLY | _O_BINARY);
  if (fd < 0) {
    const int err = errno;
    ::CloseHandle(h);
    return ErrnoError("open", path, err);
  }
  return fd;
}

Error RemoveIfSame(const std::string& path, const std::function<bool(const FileStamp&)>& same) {
  internal::BeforeRemove(path);
  const std::string aside = internal::RemovalName(path);
  if (::rename(path.c_str(), aside.c_str()) != 0) return ErrnoError("rename", path, errno, ReasonCase::kLower);
  struct stat st {};
  if (::stat(aside.c_str(), &st) == 0 && same(StampOf(aside, st))) {
    if (::_unlink(aside.c_str()) == 0) return Error();
    const int err = errno;
    (void)::rename(aside.c_str(), path.c_str());
    return ErrnoError("remove", path, err, ReasonCase::kLower);
  }
  // rename never replaces an existing file here.
  if (::rename(aside.c_str(), path.c_str()) != 0) {
    return Error(
        ErrorCode::kConflict,
        Format("%s changed before its removal and was replaced again; the file that was there is %s", path, aside));
  }
  return Error(ErrorCode::kConflict, Format("%s changed before its removal", path));
}

}  // namespace vesk::platform
