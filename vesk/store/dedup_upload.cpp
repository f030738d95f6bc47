// The deduplicated upload: content-defined chunks stored once under their MD5 in the segment
// container, and a manifest listing them in file order.
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "vesk/base/logging.h"
#include "vesk/chunk/deduper.h"
#include "vesk/store/block_reader.h"
#include "vesk/store/dedup_manifest.h"
#include "vesk/store/md5.h"
#include "vesk/store/swift_object.h"
#include "vesk/store/upload_util.h"

namespace vesk {

namespace {

// A chunk found in the segment container may be set to expire: the purge asks the cluster to
// expire chunks that no manifest listed. A new manifest that lists it needs it for as long as
// the manifest lives, so the expiry is removed before the manifest is written. A POST replaces
// the object's metadata, so the chunk's own metadata is sent along. Not found: the chunk
// expired meanwhile and has to be stored again.
Error KeepChunk(Connection& conn, const std::string& container, const std::string& chunk, const ObjectHead& head,
                const std::shared_ptr<Statistic>& stat) {
  if (head.headers.find("X-Delete-At") == head.headers.end()) return Error();
  Headers keep;
  for (const auto& [name, value] : head.headers)
    if (EqualsIgnoreCase(name.substr(0, kMetaPrefix.size()), kMetaPrefix)) keep[name] = value;
  keep["X-Remove-Delete-At"] = "1";
  if (stat) stat->HTTPRequests.POST.fetch_add(1);
  if (Error e = conn.PostObject(container, chunk, keep); !e.ok()) return e;
  VLOG_INFO("Dedup segment %s/%s was set to expire (X-Delete-At: %s): expiry removed, it is reused", container, chunk,
            head.headers.at("X-Delete-At"));
  return Error();
}

// An error when a purge holds the lease of the segment container, or when that cannot be
// told: the purge's reference counts may already be taken, so a manifest written now could
// list chunks it is about to remove.
Error CheckPurgeLease(Connection& conn, const std::string& container, const std::shared_ptr<Statistic>& stat) {
  if (stat) stat->HTTPRequests.HEAD.fetch_add(1);
  auto lease = conn.HeadObject(container, kPurgeLease);
  if (lease.ok()) return Error(ErrorCode::kConflict, Format("a purge holds the lease %s/%s", container, kPurgeLease));
  if (lease.error().IsNotFound()) return Error();
  return Error(lease.error().code(),
               Format("the purge lease %s/%s cannot be checked: %s", container, kPurgeLease, lease.error().message()));
}

}  // namespace

int64_t SwiftObject::DedupObjectPut(const Connection& connection) const {
  VLOG_DEBUG("Large Object PUT(Dedup Segments): %s/%s", container, objectname);
  auto stat = FindStatistic(configpath, parentfolder);

  Deduper deduper;
  static_cast<DeduperPara&>(deduper) = dedup_param;
  deduper.Filepath = filepath;
  deduper.Configpath = configpath;
  deduper.Parentfolder = parentfolder;
  deduper.Run(log::Level::Debug);
  const std::vector<uint64_t>& chunks = deduper.DedupSlice;
  if (stat) stat->DedupUploads.TotalSegments.fetch_add(chunks.size());
  if (chunks.empty()) {
    // An empty list means the chunking run failed; a manifest of nothing would replace the
    // object with an empty one.
    VLOG_ERROR("Dedup chunking found no chunks, nothing uploaded: %s", filepath);
    return -1;
  }
  std::vector<DedupManifest> manifest(chunks.size());

  FileHandle file(filepath);
  if (!file.ok()) {
    VLOG_ERROR("Unable to open: %s", filepath);
    return -1;
  }
  // Chunks are shared by every manifest that lists them, so they never expire: a chunk must
  // outlive the last manifest that lists it.
  Headers chunk_headers = headers ? *headers : Headers();
  chunk_headers.erase("X-Delete-After");
  chunk_headers.erase("Content-Length");

  Connection conn = connection;
  BlockBuffer buffer(static_cast<size_t>(
      std::min<uint64_t>(kReadBlockSize, std::max<uint64_t>(1, *std::max_element(chunks.begin(), chunks.end())))));
  if (!buffer.ok()) {
    VLOG_DEBUG("read failed: %s (%s)", "no memory for the read block", filepath);
    return -1;
  }
  uint64_t offset = 0;
  uint64_t saved = 0;
  for (size_t i = 0; i < chunks.size(); ++i) {
    const uint64_t d = chunks[i];
    if (::lseek(file.fd(), static_cast<off_t>(offset), SEEK_SET) < 0) {
      VLOG_DEBUG("Seek file failed: %s", std::strerror(errno));
      return -1;
    }
    // The chunk is hashed in blocks and, when missing, streamed from the file: memory stays
    // at one block whatever the chunk length.
    Md5 md5;
    uint64_t got = 0;
    while (got < d) {
      ssize_t n = ::read(file.fd(), buffer.data(), static_cast<size_t>(std::min<uint64_t>(buffer.size(), d - got)));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        VLOG_DEBUG("read failed: %s (%s)", n < 0 ? std::strerror(errno) : "unexpected EOF", filepath);
        return -1;
      }
      md5.Add(buffer.data(), static_cast<size_t>(n));
      got += static_cast<uint64_t>(n);
    }
    const std::string sum = md5.Hex();
    VLOG_DEBUG("Dedup read chunk #%d from %d: %d (%s, MD5: %s)", i, offset, got, filepath, sum);

    manifest[i] = DedupManifest{seg_container + "/" + sum, sum, d};
    if (stat) {
      stat->DedupUploads.TotalBytes.fetch_add(d);
      stat->HTTPRequests.HEAD.fetch_add(1);
    }
    auto head = conn.HeadObject(seg_container, sum);
    if (head.ok()) {
      if (Error e = KeepChunk(conn, seg_container, sum, head.value(), stat); !e.ok()) {
        if (!e.IsNotFound()) {
          VLOG_ERROR("Dedup segment expiry removal failed! segment: %s/%s (file: %s), %s", seg_container, sum, filepath,
                     e.message());
          return -1;
        }
        head = e;  // expired meanwhile: stored again below
      }
    }
    if (head.ok()) {
      VLOG_DEBUG("Found exist object(dedup segment): %s in container %s", sum, seg_container);
      VLOG_DEBUG("Save Bytes: %v", d);
      if (stat) stat->DedupUploads.DuplicatedSegments.fetch_add(1);
      saved += d;
    } else if (head.error().IsNotFound()) {
      if (stat) stat->HTTPRequests.PUT.fetch_add(1);
      // The digest travels as the Etag: the cluster refuses bytes that changed since hashing.
      Body body = d > 0 ? Body::File(file.fd(), static_cast<int64_t>(offset), static_cast<int64_t>(d))
                        : Body::Bytes(std::string_view());
      Headers answered;
      auto put = PutVerified(conn, seg_container, sum, body, sum, "", chunk_headers, &answered);
      if (!put.ok()) {
        VLOG_ERROR("Upload failed! object: %s, %s, %s", filepath, ToStringMap(answered), put.error().message());
        return -1;
      }
      VLOG_DEBUG("Uploaded object(segment): %s to container %s (file: %s)", sum, seg_container, filepath);
      if (stat) {
        stat->DedupUploads.UploadedSegments.fetch_add(1);
        stat->DedupUploads.UploadedBytes.fetch_add(d);
      }
    } else {
      // Neither found nor missing: the manifest must not list a chunk that may not exist.
      VLOG_ERROR("Dedup segment check failed! segment: %s/%s (file: %s), %s", seg_container, sum, filepath,
                 head.error().message());
      return -1;
    }
    offset += d;
  }

  const std::string document = EncodeDedupManifest(manifest);
  VLOG_DEBUG("JSON: %s", document);
  VLOG_INFO("Large Object PUT(Dedup Segments): %s/%s, Uploaded (Save vs Total Bytes): (%v vs %v)", container,
            objectname, saved, offset);
  // Checked last, right before the manifest: a purge that takes the lease after this point
  // waits long enough for this manifest to be listed before it counts references.
  if (Error e = CheckPurgeLease(conn, seg_container, stat); !e.ok()) {
    VLOG_ERROR("Dedup manifest not written: %s/%s (file: %s), %s; uploaded again after the purge", container,
               objectname, filepath, e.message());
    return -1;
  }
  return DedupManifestPut(conn, document, static_cast<int64_t>(deduper.Anchor));
}

int64_t SwiftObject::DedupManifestPut(const Connection& connection, const std::string& manifest, int64_t anchor) const {
  auto stat = FindStatistic(configpath, parentfolder);
  if (stat) stat->DedupUploads.TotalManifests.fetch_add(1);
  Connection conn = connection;
  if (stat) stat->HTTPRequests.PUT.fetch_add(1);
  if (conn.StorageUrl().empty()) {
    const std::string err = "no storage URL: the connection is not authenticated";
    VLOG_ERROR("Upload Dedup Manifest: NewRequest failed! Manifest object: %s, %v, %s", filepath, Nil{}, err);
    VLOG_ERROR("%s", err);
    return -1;
  }

  // Sent through the connection: its user agent, timeouts and re-authentication apply, and the
  // token is the connection's current one.
  StorageRequest req = StorageRequest::To("PUT", container, objectname, "multipart-manifest=put");
  req.headers["Cache-Control"] = "no-cache";
  req.headers[kMetaDedupAnchor] = std::to_string(anchor);
  if (headers) {
    for (const auto& [name, value] : *headers) {
      VLOG_INFO("get object(Manifest): %s -> %s", name, value);
      req.headers[name] = value;
    }
  }
  req.has_body = true;
  req.body = Body::Bytes(manifest);
  // Sent, then judged: a refusal keeps its answer, so its status line is what the log shows.
  auto res = conn.Send(req);
  Error failed = res.ok() ? StatusError(res.value(), false) : res.error();
  if (!failed.ok()) {
    // No response, or a refusal: either way no manifest was stored.
    if (!res.ok()) {
      VLOG_ERROR("Upload Dedup Manifest: Do failed! Manifest object: %s, %v, %s", filepath, Nil{}, failed.message());
    } else {
      VLOG_ERROR("Upload Dedup Manifest: Do failed! Manifest object: %s, %v, %s", filepath, res.value().status_text,
                 failed.message());
    }
    if (stat) stat->DedupUploads.TotalManifests.fetch_sub(1);
    return -1;
  }
  VLOG_INFO("Uploaded Dedup Manifest: %s/%s (file: %s)", container, objectname, filepath);
  if (stat) stat->DedupUploads.UploadedManifests.fetch_add(1);
  return static_cast<int64_t>(manifest.size());
}

}  // namespace vesk
