// A file's stamp: what tells one version of a file's content from another without reading it,
// with the same meaning on every system. Plain values and a pure function; safe from any thread.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>

namespace vesk::platform {

struct FileStamp {
  uint64_t dev = 0;  // the device; on Windows the volume's serial number
  uint64_t ino = 0;  // the inode; on Windows the file's index on its volume
  int64_t size = 0;
  int64_t mtime_ns = 0;  // the last write of the content, in nanoseconds since the Unix epoch
  int64_t ctime_ns = 0;  // the last change of the content or the status (never the creation)
  bool operator==(const FileStamp&) const = default;
};

// The stamp of the file at `path`, whose status (links followed) `st` was just read. On POSIX
// systems it is taken from `st`. On Windows, whose runtime's status has no file index, whole
// seconds only and the creation time for the change time, it is read from the file (opened for
// its attributes only) at 100 ns, and taken from `st` only when the file cannot be opened.
FileStamp StampOf(const std::string& path, const struct stat& st);

}  // namespace vesk::platform
