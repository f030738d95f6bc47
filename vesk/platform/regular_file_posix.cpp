/*
 * Opens and removes files by acting first and checking afterwards: the open inspects the
 * descriptor it got, and the removal inspects the file after moving it to a private name. What is
 * checked is therefore what was opened or moved, even if another file takes the path in between.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "vesk/base/format.h"
#include "vesk/platform/file.h"
#include "vesk/platform/regular_file.h"

namespace vesk::platform {

Result<int> OpenRegularFile(const std::string& path) {
  internal::BeforeOpen(path);
  // Without O_NONBLOCK, opening a pipe waits for a writer; a terminal would become ours.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return ErrnoError("open", path, errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // Saved because close may change errno.
    const int err = errno;
    ::close(fd);
    return ErrnoError("fstat", path, err);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return Error(ErrorCode::kUnsupported, Format("open %s: not a regular file", path));
  }
  // O_NONBLOCK was needed only for the open; the other status flags are kept as they were read.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

Error RemoveIfSame(const std::string& path, const std::function<bool(const FileStamp&)>& same) {
  internal::BeforeRemove(path);
  const std::string aside = internal::RemovalName(path);
  if (::rename(path.c_str(), aside.c_str()) != 0) return ErrnoError("rename", path, errno, ReasonCase::kLower);
  struct stat st {};
  // stat follows a link, so same judges the target while unlink removes the link itself. If stat
  // fails, as for a dangling link, same is not asked and the file is put back.
  if (::stat(aside.c_str(), &st) == 0 && same(StampOf(aside, st))) {
    if (::unlink(aside.c_str()) == 0) return Error();
    const int err = errno;
    (void)::rename(aside.c_str(), path.c_str());
    return ErrnoError("remove", path, err, ReasonCase::kLower);
  }
  // Back under its name, unless a file appeared there meanwhile: a hard link never replaces.
  if (::link(aside.c_str(), path.c_str()) == 0) {
    ::unlink(aside.c_str());
  } else if (errno == EEXIST) {
    // Both files survive: the newcomer keeps path, and the message is how the caller learns the
    // private name.
    return Error(
        ErrorCode::kConflict,
        Format("%s changed before its removal and was replaced again; the file that was there is %s", path, aside));
  } else if (::rename(aside.c_str(), path.c_str()) != 0) {  // a file system without hard links
    return ErrnoError("rename back", aside, errno, ReasonCase::kLower);
  }
  // Reached once the file is back under its name, by link or by rename; the caller still gets an
  // error because nothing was removed.
  return Error(ErrorCode::kConflict, Format("%s changed before its removal", path));
}

}  // namespace vesk::platform
