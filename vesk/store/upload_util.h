// Small pieces shared by the upload paths: the 8 MiB stream block, an owned read-only file
// descriptor, counter changes on a folder's Statistic that may be absent, and header-map
// conversion for log lines. Used on the uploading thread.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "vesk/base/error.h"
#include "vesk/base/format.h"
#include "vesk/stats/statistic.h"
#include "vesk/store/connection.h"
#include "vesk/store/http.h"
#include "vesk/store/segmented_writer.h"

namespace vesk {

// The block in which the segmented upload's log lines count the stream, and the pieces a
// digest of bytes in memory is fed in. File reads use smaller blocks (kReadBlockSize).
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
  // Size of the open file, or -1 when it cannot be read (errno tells why).
  int64_t Size() const {
    struct stat st;
    return ::fstat(fd_, &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
  }

 private:
  int fd_;
};

// Adds `delta` to one counter of the folder's record; nothing when there is no record.
template <typename Rec, typename T>
void Count(const std::shared_ptr<Statistic>& stat, Rec Statistic::*record, std::atomic<T> Rec::*field, int64_t delta) {
  if (stat) ((*stat).*record.*field).fetch_add(static_cast<T>(delta));
}

inline StringMap ToStringMap(const Headers& headers) { return StringMap(headers.begin(), headers.end()); }

// PUT of one object whose MD5 is checked. With `md5` given it travels as the Etag, so the
// cluster refuses bytes that differ from what was hashed, no second digest is taken, and the
// returned Etag must equal it; without it the connection's PutObject hashes the bytes as they
// are sent and checks the returned Etag. "Object Corrupted" on a mismatch. Empty
// `content_type`: derived from the object name. A "Content-Length" header sets the body
// length. The response headers come back also on failure when there was a response.
[[nodiscard]] Result<Headers> PutVerified(Connection& conn, const std::string& container, const std::string& object,
                                          const Body& body, const std::string& md5, const std::string& content_type,
                                          const Headers& headers, Headers* answered = nullptr);

// An Etag as returned by the cluster, without quotes, in lower case.
std::string NormalizeEtag(std::string etag);

}  // namespace vesk
