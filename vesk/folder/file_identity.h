// The identity of a file's content as seen by stat: what tells one version of a file from
// another without reading it. Plain values; safe from any thread.
#pragma once

#include <sys/stat.h>

#include <cstdint>

namespace vesk {

// What identifies one version of a file's content without reading it.
struct FileIdentity {
  dev_t dev = 0;
  ino_t ino = 0;
  int64_t size = 0;
  int64_t mtime_ns = 0;
  int64_t ctime_ns = 0;
  bool operator==(const FileIdentity&) const = default;
};
FileIdentity IdentityOf(const struct stat& st);

}  // namespace vesk
