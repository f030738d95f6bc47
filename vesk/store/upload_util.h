// Small pieces shared by the upload paths: the 8 MiB block size, an owned read-only file
// descriptor, counter changes on a folder's Statistic that may be absent, and header-map
// conversion for log lines. Used on the uploading thread.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "vesk/cli/format.h"
#include "vesk/stats/statistic.h"
#include "vesk/store/http.h"
#include "vesk/store/segmented_writer.h"

namespace vesk {

// Read-ahead block of file reads and MD5 feeding.
inline constexpr int64_t kBlockSize = 8388608;

// A file opened read-only, closed when the handle goes.
class FileHandle {
 public:
  explicit FileHandle(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~FileHandle() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Adds `delta` to one counter of the folder's record; nothing when there is no record.
template <typename Rec, typename T>
void Count(const std::shared_ptr<Statistic>& stat, Rec Statistic::*record, std::atomic<T> Rec::*field,
           int64_t delta) {
  if (stat) ((*stat).*record.*field).fetch_add(static_cast<T>(delta));
}

inline StringMap ToStringMap(const Headers& headers) { return StringMap(headers.begin(), headers.end()); }

// Segment size used to estimate a dedup upload's segment count: a segment size of 0 counts
// as the writer's default, like the Static Large Object upload does.
inline uint64_t SegmentEstimateSize(uint64_t seg_size) { return seg_size > 0 ? seg_size : kDefaultSegmentSize; }

}  // namespace vesk
