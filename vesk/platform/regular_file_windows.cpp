#include <fcntl.h>
#include <io.h>
#include <stdio.h>
#include <sys/stat.h>
#include <windows.h>

#include <cerrno>

#include "vesk/base/format.h"
#include "vesk/platform/file.h"
#include "vesk/platform/regular_file.h"

namespace vesk::platform {

Result<int> OpenRegularFile(const std::string& path) {
  internal::BeforeOpen(path);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return ErrnoError("open", path, errno);
  // Only disk files: a named pipe, a console or a device would block or never end.
  const HANDLE h = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
  if (h == INVALID_HANDLE_VALUE || ::GetFileType(h) != FILE_TYPE_DISK) {
    ::close(fd);
    return Error(ErrorCode::kUnsupported, Format("open %s: not a regular file", path));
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
