#include "vesk/store/swift_object.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "vesk/base/format.h"
#include "vesk/base/logging.h"
#include "vesk/platform/walk.h"
#include "vesk/stats/statistic.h"
#include "vesk/store/block_reader.h"
#include "vesk/store/file_handle.h"
#include "vesk/store/md5.h"
#include "vesk/store/metadata.h"
#include "vesk/store/purge_lease.h"
#include "vesk/store/segmented_writer.h"
#include "vesk/store/verified_put.h"

namespace vesk {

namespace {

// The block in which the segmented upload's log lines count the stream, and the pieces a
// digest of bytes in memory is fed in. File reads use smaller blocks (kReadBlockSize).
constexpr int64_t kBlockSize = 8388608;

// Adds `delta` to one counter of the folder's record; nothing when there is no record.
template <typename Rec, typename T>
void Count(const std::shared_ptr<Statistic>& stat, Rec Statistic::*record, std::atomic<T> Rec::*field, int64_t delta) {
  if (stat) ((*stat).*record.*field).fetch_add(static_cast<T>(delta));
}

}  // namespace

SwiftObject newSwiftObject(const std::string& configpath, const Folder& folder, uint64_t seg_size,
                           const std::string& objectname, const std::string& filepath, std::shared_ptr<Headers> headers,
                           bool dedup_enabled) {
  if (!headers) headers = std::make_shared<Headers>();
  if (!folder.Expired_after.empty()) {
    int64_t seconds = time_to_seconds(folder.Expired_after);
    if (seconds != 0) {
      (*headers)["X-Delete-After"] = std::to_string(seconds);
    } else {
      VLOG_ERROR("Wrong value in `expired_after`, please try `10s`, `10m` or `1h`");
    }
  }
  for (const std::string& entry : folder.Metadata) {
    auto colon = entry.find(':');
    if (colon == std::string::npos || entry.find(':', colon + 1) != std::string::npos) continue;
    (*headers)[kMetaPrefix + entry.substr(0, colon)] = entry.substr(colon + 1);
  }

  SwiftObject job;
  job.configpath = configpath;
  job.parentfolder = folder.Fullpath;
  job.container = folder.Container;
  job.seg_container = folder.Segment_container;
  job.seg_size = seg_size;
  job.objectname = objectname;
  job.filepath = filepath;
  job.headers = std::move(headers);
  job.dedup_param = FolderDeduperPara(folder, dedup_enabled);
  job.dedup_enabled = dedup_enabled;
  return job;
}

int64_t SwiftObject::Put(const Connection& connection) const {
  FileHandle file(filepath);
  if (!file.ok()) {
    VLOG_ERROR("Unable to open: %s", filepath);
    VLOG_DEBUG("%s", file.error().message());
    return -1;
  }
  const int64_t size = file.Size();
  if (size < 0) {
    VLOG_ERROR("Unable to stat: %s", filepath);
    return -1;
  }
  auto stat = FindStatistic(configpath, parentfolder);
  Headers local;
  Headers& h = headers ? *headers : local;
  Connection conn = connection;
  // The modification time travels with the object so that a restore can set it back; a value
  // the folder's metadata sets itself stays.
  if (struct stat st{}; ::fstat(file.fd(), &st) == 0 && !h.count(kMetaMtime))
    h[kMetaMtime] = MtimeText(platform::StatMtimeNs(st));

  if (size > 0 && static_cast<uint64_t>(size) > seg_size) {
    int64_t result;
    if (dedup_enabled && dedup_param.Anchor != 1) {
      // Stored chunks and the manifest carry the whole-file MD5. A large file's is taken by
      // the dedup upload beside the chunking (chunks found existing need none, so their
      // requests need not wait for it); a small file's takes a moment.
      if (static_cast<uint64_t>(size) < kDedupMd5BesideChunksFrom) {
        Count(stat, &Statistic::InProgress, &ObjectType::MD5calc, 1);
        h[kMetaMD5] = get_md5(filepath);
        Count(stat, &Statistic::InProgress, &ObjectType::MD5calc, -1);
      } else {
        h.erase(kMetaMD5);
      }
      Count(stat, &Statistic::InProgress, &ObjectType::SLO, 1);
      if (stat) {
        stat->DedupUploads.OrigTotalBytes.fetch_add(static_cast<uint64_t>(size));
        stat->DedupUploads.OrigTotalSegments.fetch_add(static_cast<uint64_t>(size) / SegmentSizeOrDefault(seg_size) +
                                                       1);
      }
      result = DedupObjectPut(conn);
    } else {
      // The manifest goes last, so the whole-file MD5 is taken from the bytes as they stream.
      Count(stat, &Statistic::InProgress, &ObjectType::SLO, 1);
      result = LargeObjectPut(conn);
    }
    Count(stat, &Statistic::InProgress, &ObjectType::SLO, -1);
    return result;
  }

  Count(stat, &Statistic::InProgress, &ObjectType::MD5calc, 1);
  const std::string md5 = get_md5(filepath);
  h[kMetaMD5] = md5;
  Count(stat, &Statistic::InProgress, &ObjectType::MD5calc, -1);
  Count(stat, &Statistic::InProgress, &ObjectType::Single, 1);
  h["Content-Length"] = std::to_string(size);
  VLOG_DEBUG("Upload %s, headers: %#v", filepath, ToStringMap(h));
  if (stat) stat->HTTPRequests.PUT.fetch_add(1);
  // The digest taken above travels as the Etag: the cluster refuses bytes that changed since,
  // and the bytes need no second digest here.
  Headers answered;
  auto res = PutVerified(conn, container, objectname, Body::File(file.fd(), 0, size), md5, "", h, &answered);
  Count(stat, &Statistic::InProgress, &ObjectType::Single, -1);
  if (!res.ok()) {
    VLOG_ERROR("Upload failed! object: %s, %s, %s", filepath, ToStringMap(answered), res.error().message());
    return -1;
  }
  VLOG_INFO("Uploaded object: %s to container %s (file: %s)", objectname, container, filepath);
  return size;
}

int64_t SwiftObject::LargeObjectPut(const Connection& connection) const {
  VLOG_DEBUG("Large Object PUT: %s/%s", container, objectname);
  auto stat = FindStatistic(configpath, parentfolder);
  Headers local;
  Headers& h = headers ? *headers : local;

  SegmentedWriterOptions options;
  options.container = container;
  options.object_name = objectname;
  options.seg_container = seg_container;
  options.segment_size = seg_size;
  auto opened = SegmentedWriter::Open(connection, options);
  if (!opened.ok()) {
    VLOG_ERROR("%s", opened.error().message());
    return -1;
  }
  SegmentedWriter& writer = *opened.value();
  Connection conn = connection;

  FileHandle file(filepath);
  if (!file.ok()) {
    VLOG_ERROR("Unable to open: %s", filepath);
    return -1;
  }
  const int64_t size = file.Size();
  if (size < 0) {
    VLOG_ERROR("file read failed: %s (%s)", std::strerror(errno), filepath);
    return -1;
  }

  // The stream is counted in 8 MiB blocks: one "write" line per block, in stream order.
  int64_t total = 0;
  int64_t logged = 0;
  SegmentHooks hooks;
  hooks.on_bytes = [&](const char*, size_t n) {
    total += static_cast<int64_t>(n);
    while (total - logged >= kBlockSize) {
      logged += kBlockSize;
      VLOG_DEBUG("write %d bytes (%d)", kBlockSize, logged);
    }
  };
  hooks.on_restart = [&](int64_t offset) {
    total = offset;
    logged = offset - offset % kBlockSize;
  };

  Count(stat, &Statistic::InProgress, &ObjectType::MD5calc, 1);
  Error written = writer.WriteSegments(file.fd(), size, hooks);
  if (!written.ok()) {
    Count(stat, &Statistic::InProgress, &ObjectType::MD5calc, -1);
    if (writer.ReadFailed()) {
      VLOG_ERROR("file read failed: %s (%s)", written.message(), filepath);
    } else {
      VLOG_ERROR("Write SLO failed: %s (%s)", written.message(), filepath);
    }
    return -1;
  }
  if (total > logged) VLOG_DEBUG("write %d bytes (%d)", total - logged, total);
  VLOG_DEBUG("file read finish: %d (%s, total: %d)", 0, filepath, total);
  h[kMetaMD5] = writer.ObjectMd5();
  Count(stat, &Statistic::InProgress, &ObjectType::MD5calc, -1);

  // Like a dedup upload's, the manifest is written only when no purge has counted references
  // meanwhile: it would remove the segments just stored.
  if (Error e = CheckPurgeLease(conn, writer.SegmentContainer(), stat); !e.ok()) {
    VLOG_ERROR("Upload failed(SLO)! object: %s, manifest not written: %s; uploaded again after the purge", filepath,
               e.message());
    return -1;
  }
  Error err = writer.Close(h);
  if (!err.ok()) {
    VLOG_ERROR("Upload failed(SLO)! object: %s, %s", filepath, err.message());
    return -1;
  }
  VLOG_INFO("Uploaded object(SLO): %s to container %s (file: %s, size: %d)", objectname, container, filepath, total);
  return total;
}

std::string get_md5(const std::string& path) {
  FileHandle file(path);
  if (!file.ok()) {
    VLOG_ERROR("Unable to open file (%s)!", path);
    VLOG_DEBUG("%s", file.error().message());
    return "";
  }
  // Never more than the file needs: small files are hashed by the thousand at every checker
  // pass. Only the digest's state is kept from one block to the next.
  struct stat st {};
  size_t size = kReadBlockSize;
  if (::fstat(file.fd(), &st) == 0 && st.st_size >= 0)
    size = std::min<size_t>(kReadBlockSize, static_cast<size_t>(st.st_size) + 1);
  BlockBuffer buffer(size);
  if (!buffer.ok()) {
    VLOG_ERROR("Unable to open file (%s)", path);
    return "";
  }
  Md5 md5;
  for (;;) {
    ssize_t n = ::read(file.fd(), buffer.data(), size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      VLOG_ERROR("Unable to open file (%s)", path);
      return "";
    }
    if (n == 0) break;
    md5.Add(buffer.data(), static_cast<size_t>(n));
  }
  return md5.Hex();
}

std::string get_md5_from_bytes(std::string_view block) {
  Md5 md5;
  for (size_t pos = 0; pos < block.size(); pos += kBlockSize) {
    md5.Add(block.data() + pos, std::min<size_t>(kBlockSize, block.size() - pos));
  }
  return md5.Hex();
}

}  // namespace vesk
