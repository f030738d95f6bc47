// The Static Large Object writer: stores an object as segments in a segment container plus a
// manifest. One writer serves one upload on the calling thread; it works on its own copy of
// the connection. Open reads (and caches per connection) the cluster information and records
// what an existing object of the same name consists of; WriteSegment streams one byte range
// of an open file as the next segment; Close writes the manifest, checks it with a HEAD and
// only then removes the replaced object's segments that the new manifest does not list, so a
// failed upload leaves the old object readable.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "vesk/base/error.h"
#include "vesk/config/config.h"
#include "vesk/store/connection.h"
#include "vesk/store/md5_pair.h"

namespace vesk {

// Used when a segment size of 0 reaches the writer (the configuration's default).
// Tries of one segment PUT before the upload gives up.
inline constexpr int kSegmentAttempts = 3;
// Message of the error when the cluster does not offer Static Large Objects.
inline constexpr const char* kSloNotSupported = "SLO not supported";

struct SegmentedWriterOptions {
  std::string container;
  std::string object_name;
  std::string seg_container;  // empty: container + "_segments"
  uint64_t segment_size = 0;  // 0: kDefaultSegmentSize; raised to the cluster's minimum
};

// Segment PUTs that may be under way at once: while the cluster finishes one segment (its
// answer is awaited), the next one is already being sent.
inline constexpr int kSegmentsInFlight = 2;

// Observers of the object's byte stream. `on_bytes` sees the bytes in stream order as they are
// read and hashed for the object's digest (a little ahead of the send); `on_restart` runs when
// the stream starts again at `offset` (the first pass over a segment was repeated from the
// segment's start). Never called at the same time from two threads.
struct SegmentHooks {
  std::function<void(const char*, size_t)> on_bytes;
  std::function<void(int64_t offset)> on_restart;
};

// One segment stored by the writer, as listed in the manifest.
struct WrittenSegment {
  std::string path;  // segment container + "/" + segment name
  std::string etag;
  uint64_t size_bytes = 0;
};

class SegmentedWriter {
 public:
  // Checks the cluster information for "slo" (kSloNotSupported otherwise, also when the
  // information cannot be read), settles the segment size, draws the segment name prefix and
  // reads what an existing object of the name lists. A HEAD answer other than found or not
  // found is an error.
  [[nodiscard]] static Result<std::unique_ptr<SegmentedWriter>> Open(const Connection& connection,
                                                                     const SegmentedWriterOptions& options);

  uint64_t SegmentSize() const { return segment_size_; }
  const std::string& Prefix() const { return prefix_; }
  const std::string& SegmentContainer() const { return seg_container_; }
  const std::vector<WrittenSegment>& Segments() const { return segments_; }

  // Stores bytes [0, size) of `fd` as the object's segments, in order, each streamed with a
  // fixed length, Content-Type application/octet-stream and no other header; the returned Etag
  // must equal the MD5 of the bytes sent ("Object Corrupted" otherwise). Up to `in_flight`
  // segment PUTs run at once, on the calling thread and on helper threads owned by this call
  // (joined before it returns). The file is read and hashed once, in order, for the object's
  // digest; a segment sent again reads its bytes again and must find the same bytes.
  // Transport failures and 5xx answers are tried again (kSegmentAttempts in all, each repeat
  // logged); after a failure no new segment is started. When the file could not supply the
  // bytes, or is shorter than `size` once every segment is stored, ReadFailed() is true
  // afterwards.
  [[nodiscard]] Error WriteSegments(int fd, int64_t size, const SegmentHooks& hooks, int in_flight = kSegmentsInFlight);
  bool ReadFailed() const { return read_failed_; }
  // MD5 of every byte stored through WriteSegments, in order: the MD5 of the whole object.
  std::string ObjectMd5() const { return digests_.FirstHex(); }

  // Writes the manifest with `headers` (plus the Content-Type of the object name) and the
  // query "multipart-manifest=put", then HEADs the new object; either failing is the error.
  // On success removes the old object's segments that the new manifest does not list and that
  // lie under this object's own segment prefix (never a dedup chunk); failures of that removal
  // are logged as errors and do not fail the upload.
  [[nodiscard]] Error Close(const Headers& headers);

  // The manifest body for the segments written so far (keys with empty or zero values left
  // out).
  std::string ManifestJson() const;

  // Segment name prefix for an object: "segments/" + first three hex digits + "/" + the rest,
  // of hex(object name bytes + random + SHA-1 of empty input). Object name bytes are cut so
  // that a full segment name stays within `max_name_length`.
  static std::string MakePrefix(const std::string& object_name, const unsigned char random[32], size_t max_name_length);

 private:
  SegmentedWriter() = default;
  struct Pipeline;
  void SendLoop(Pipeline& p);
  [[nodiscard]] Error SendSegment(Pipeline& p, size_t index);

  Connection conn_;
  std::string container_;
  std::string object_name_;
  std::string seg_container_;
  uint64_t segment_size_ = 0;
  std::string prefix_;
  bool bulk_delete_ = false;
  uint64_t bulk_max_ = 10000;
  std::vector<WrittenSegment> segments_;
  // First: every byte of the object so far; second: the segment being read for the first
  // time. Fed by one reader thread at a time, in stream order.
  Md5Pair digests_;
  bool read_failed_ = false;
  // Segments ("container/object") of the object this upload replaces.
  std::vector<std::string> old_segments_;
  size_t max_name_ = 1024;  // the cluster's longest object name
};

}  // namespace vesk
