// Owner-only files and folders on POSIX systems: explicit modes, set again after creation so
// that the umask cannot widen or narrow them.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "vesk/platform/file.h"
#include "vesk/platform/private_file.h"

namespace vesk::platform {

// Creates, sets the mode, writes and closes in that order, so the mode is settled before any data
// is in the file. O_EXCL makes an existing path fail with EEXIST.
Error CreatePrivateFile(const std::string& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return ErrnoError("create", path, errno);
  // Takes the error code as an argument because close and unlink may overwrite errno before the
  // message is built.
  auto abandon = [&](const char* op, int code) {
    ::close(fd);
    ::unlink(path.c_str());
    return ErrnoError(op, path, code);
  };
  // A umask of 0277 would have left 0400 from the open above.
  if (::fchmod(fd, 0600) != 0) return abandon("chmod", errno);
  if (int code = WriteAll(fd, data)) return abandon("write", code);
  // A failed close can report a late write error, so the file goes too. This path does not use
  // abandon, which would close the descriptor a second time.
  if (::close(fd) != 0) {
    int code = errno;
    ::unlink(path.c_str());
    return ErrnoError("close", path, code);
  }
  return Error();
}

Error CreatePrivateFolders(const std::string& path) {
  if (path.empty()) return Error();
  std::filesystem::path p(path);
  std::filesystem::path partial;
  // For "/a/b" partial grows as "/", "/a", "/a/b"; the root is skipped, and so is the empty part
  // that a trailing slash yields.
  for (const auto& part : p) {
    partial /= part;
    if (part.empty() || part == partial.root_path()) continue;
    if (::mkdir(partial.c_str(), 0700) == 0) {
      if (::chmod(partial.c_str(), 0700) != 0) return ErrnoError("chmod", partial.string(), errno);
    } else if (errno != EEXIST) {
      return ErrnoError("mkdir", partial.string(), errno);
    }
  }
  return Error();
}

std::optional<std::string> ModeWhenOthersRead(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  // Only read bits count: 0620 gives nothing, while 0100644 loses its file type bits below and
  // gives "0644".
  if ((st.st_mode & (S_IRGRP | S_IROTH)) == 0) return std::nullopt;
  char text[16];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  return std::string(text);
}

}  // namespace vesk::platform
