// File-system helpers of the folder service: time texts and the identity of a file's content
// as seen by stat. Pure functions; safe from any thread.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <string>

namespace vesk {

// Local time as RFC 3339 without fractional seconds: 2024-05-01T12:00:00+02:00.
std::string Rfc3339Local(std::chrono::system_clock::time_point t);
// Local time in the long form: 2024-05-01 12:00:00.123456789 +0200 CEST (fraction trimmed).
std::string LongLocalTime(int64_t seconds, int64_t nanoseconds);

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
