/*
 * Fills a uniquely named file beside the target and gives it the target's name only once it is
 * complete and flushed, so the old content stays until the rename.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "vesk/platform/atomic_file.h"
#include "vesk/platform/file.h"

namespace vesk::platform {

Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  std::string tmpl = path + ".tmp-XXXXXX";
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return ErrnoError("open", tmpl, errno);
  auto abandon = [&](const char* op, int err) {
    ::close(fd);
    ::unlink(tmpl.c_str());
    return ErrnoError(op, tmpl, err);
  };
  if (int err = WriteAll(fd, data)) return abandon("write", err);
  // mkostemp creates the file with mode 0600, so the requested mode has to be set explicitly.
  if (::fchmod(fd, mode) != 0) return abandon("chmod", errno);
  if (::fsync(fd) != 0) return abandon("sync", errno);
  if (::close(fd) != 0) {
    // Saved first because unlink may overwrite errno.
    int err = errno;
    ::unlink(tmpl.c_str());
    return ErrnoError("close", tmpl, err);
  }
  if (::rename(tmpl.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmpl.c_str());
    // Names the target, unlike the earlier errors, which name the temporary file.
    return ErrnoError("rename", path, err);
  }
  // Make the new name durable too; a failure here leaves a complete file either way.
  auto slash = path.find_last_of('/');
  SyncFolder(slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash));
  return Error();
}

}  // namespace vesk::platform
