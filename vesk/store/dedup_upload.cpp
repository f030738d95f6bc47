// The deduplicated upload: content-defined chunks stored once under their MD5 in the segment
// container, several chunks in flight at once, and a manifest listing them in file order.
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "vesk/base/logging.h"
#include "vesk/base/thread.h"
#include "vesk/chunk/deduper.h"
#include "vesk/platform/file.h"
#include "vesk/stats/statistic.h"
#include "vesk/store/block_reader.h"
#include "vesk/store/dedup_manifest.h"
#include "vesk/store/file_handle.h"
#include "vesk/store/in_flight.h"
#include "vesk/store/md5.h"
#include "vesk/store/metadata.h"
#include "vesk/store/purge_lease.h"
#include "vesk/store/swift_object.h"
#include "vesk/store/verified_put.h"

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

// Sends the chunks of one dedup upload, several at once (Send runs on the threads of
// RunInFlight, each with its own slot) while the chunker is still finding the later ones (Add,
// on the chunker's thread). Each chunk is read and hashed with the slot's block buffer (its name
// is its MD5), then either found in the segment container or stored there:
//
// - A PUT with "If-None-Match: *" stores a missing chunk in one round trip. With
//   "Expect: 100-continue" the cluster answers 412 before the body is sent when the chunk
//   exists, so an existing chunk is not sent again. A cluster that takes the body first and
//   answers 412 afterwards costs the transfer, nothing else.
// - A chunk found existing may be set to expire (the purge expires orphans), and only a HEAD
//   tells: 412 answers carry none of the object's headers. So a reused chunk is always HEADed,
//   and its expiry removed (KeepChunk) before the manifest lists it.
//
// Reused chunks come in runs (a new version of a file), and so do new ones. The answer of the
// chunk answered last picks the first request: after a reused chunk, a HEAD (a reused chunk
// then costs one round trip, a new one a HEAD and the PUT); after a new one, the PUT (a new
// chunk costs one round trip, a reused one the 412 and the HEAD).
class ChunkSender {
 public:
  // Reads and hashes in blocks of at most this many bytes, per slot.
  static constexpr size_t kHashBlock = 256 * 1024;

  // `file_md5`: the whole-file MD5, which every stored chunk carries; it may still be coming.
  ChunkSender(const SwiftObject& job, const Connection& connection, std::shared_ptr<Statistic> stat,
              std::shared_future<std::string> file_md5)
      : job_(job),
        conn_(connection),
        stat_(std::move(stat)),
        file_md5_(std::move(file_md5)),
        buffers_(kChunksInFlight) {
    // Chunks are shared by every manifest that lists them, so they never expire: a chunk must
    // outlive the last manifest that lists it.
    put_headers_ = job.headers ? *job.headers : Headers();
    put_headers_.erase("X-Delete-After");
    put_headers_.erase("Content-Length");
    put_headers_["If-None-Match"] = "*";
  }

  // Opens the file the chunk bytes are read from; false when it cannot be opened. Called on the
  // chunker's thread before the first Add.
  bool Open(const std::string& path) {
    if (!file_) file_ = std::make_unique<FileHandle>(path);
    return file_->ok();
  }

  // The next chunk in file order, `length` bytes long. Called on the chunker's thread.
  void Add(uint64_t length) {
    std::lock_guard<std::mutex> lock(mu_);
    spans_.push_back(Span{total_, length});
    manifest_.emplace_back();
    total_ += length;
  }

  // Once every Send has returned.
  const std::vector<DedupManifest>& Manifest() const { return manifest_; }
  size_t Count() const { return spans_.size(); }
  uint64_t Saved() const { return saved_.load(); }
  uint64_t Total() const { return total_; }

  // Reads, hashes and finds or stores chunk `index`; the failure is logged.
  Error Send(size_t index, int slot) {
    Span span;
    {
      std::lock_guard<std::mutex> lock(mu_);
      span = spans_[index];
    }
    const uint64_t d = span.length;
    const uint64_t offset = span.offset;
    // Each slot's buffer is made by the first chunk its thread sends.
    std::unique_ptr<BlockBuffer>& buffer = buffers_[static_cast<size_t>(slot)];
    if (!buffer) buffer = std::make_unique<BlockBuffer>(kHashBlock);
    if (!buffer->ok()) {
      VLOG_DEBUG("read failed: %s (%s)", "no memory for the read blocks", job_.filepath);
      return Error(ErrorCode::kIo, "no memory for the read blocks");
    }
    auto sum = Hash(offset, d, *buffer);
    if (!sum.ok()) {
      VLOG_DEBUG("read failed: %s (%s)", sum.error().message(), job_.filepath);
      return sum.error();
    }
    const std::string& md5 = sum.value();
    VLOG_DEBUG("Dedup read chunk #%d from %d: %d (%s, MD5: %s)", index, offset, d, job_.filepath, md5);
    {
      std::lock_guard<std::mutex> lock(mu_);
      manifest_[index] = DedupManifest{job_.seg_container + "/" + md5, md5, d};
    }
    if (stat_) stat_->DedupUploads.TotalBytes.fetch_add(d);

    // While the whole-file MD5 is still being taken, a chunk is looked for first: a PUT would
    // wait for it, a HEAD need not.
    bool check = last_reused_.load() || file_md5_.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
    bool replace = false;  // store the chunk whether or not it exists
    // HEAD -> missing -> PUT -> 412 -> HEAD ends every race but one that keeps removing and
    // storing the chunk meanwhile.
    for (int step = 0; step < 4; ++step) {
      if (check) {
        if (stat_) stat_->HTTPRequests.HEAD.fetch_add(1);
        auto head = conn_.HeadObject(job_.seg_container, md5);
        if (head.ok()) {
          Error keep = KeepChunk(conn_, job_.seg_container, md5, head.value(), stat_);
          if (keep.ok()) return Reused(md5, d);
          if (!keep.IsNotFound()) {
            VLOG_ERROR("Dedup segment expiry removal failed! segment: %s/%s (file: %s), %s", job_.seg_container, md5,
                       job_.filepath, keep.message());
            return keep;
          }
          // Expired meanwhile: stored again, replacing whatever the name holds now by the same
          // bytes without an expiry.
          replace = true;
        } else if (!head.error().IsNotFound()) {
          // Neither found nor missing: the manifest must not list a chunk that may not exist.
          VLOG_ERROR("Dedup segment check failed! segment: %s/%s (file: %s), %s", job_.seg_container, md5,
                     job_.filepath, head.error().message());
          return head.error();
        }
        check = false;
        continue;
      }
      if (stat_) stat_->HTTPRequests.PUT.fetch_add(1);
      Headers headers = put_headers_;
      headers[kMetaMD5] = file_md5_.get();
      if (replace) headers.erase("If-None-Match");
      // An empty body has nothing to hold back (and a 100 Continue to wait for would only delay it).
      if (d > 0 && !replace) headers["Expect"] = "100-continue";
      // The digest travels as the Etag: the cluster refuses bytes that changed since hashing.
      Body body = d > 0 ? Body::File(file_->fd(), static_cast<int64_t>(offset), static_cast<int64_t>(d))
                        : Body::Bytes(std::string_view());
      Headers answered;
      auto put = PutVerified(conn_, job_.seg_container, md5, body, md5, "", headers, &answered);
      if (put.ok()) return Stored(md5, d);
      if (put.error().http_status() != 412) {
        VLOG_ERROR("Upload failed! object: %s, %s, %s", job_.filepath, ToStringMap(answered), put.error().message());
        return put.error();
      }
      check = true;  // exists: its expiry is looked at
    }
    VLOG_ERROR("Dedup segment check failed! segment: %s/%s (file: %s), %s", job_.seg_container, md5, job_.filepath,
               "it keeps appearing and disappearing");
    return Error(ErrorCode::kConflict, "dedup segment keeps appearing and disappearing");
  }

 private:
  // MD5 of the file's bytes [offset, offset + length), read in blocks of `buffer`.
  Result<std::string> Hash(uint64_t offset, uint64_t length, const BlockBuffer& buffer) const {
    Md5 md5;
    uint64_t got = 0;
    while (got < length) {
      const size_t want = static_cast<size_t>(std::min<uint64_t>(buffer.size(), length - got));
      int err = 0;
      const size_t n = platform::ReadFullAt(file_->fd(), buffer.data(), want, static_cast<int64_t>(offset + got), &err);
      if (err != 0) return Error(ErrorCode::kIo, std::strerror(err));
      if (n < want) return Error(ErrorCode::kIo, "unexpected EOF");
      md5.Add(buffer.data(), want);
      got += want;
    }
    return md5.Hex();
  }

  Error Reused(const std::string& md5, uint64_t d) {
    VLOG_DEBUG("Found exist object(dedup segment): %s in container %s", md5, job_.seg_container);
    VLOG_DEBUG("Save Bytes: %v", d);
    if (stat_) stat_->DedupUploads.DuplicatedSegments.fetch_add(1);
    saved_.fetch_add(d);
    last_reused_.store(true);
    return Error();
  }

  Error Stored(const std::string& md5, uint64_t d) {
    VLOG_DEBUG("Uploaded object(segment): %s to container %s (file: %s)", md5, job_.seg_container, job_.filepath);
    if (stat_) {
      stat_->DedupUploads.UploadedSegments.fetch_add(1);
      stat_->DedupUploads.UploadedBytes.fetch_add(d);
    }
    last_reused_.store(false);
    return Error();
  }

  struct Span {
    uint64_t offset = 0;
    uint64_t length = 0;
  };

  const SwiftObject& job_;
  Connection conn_;  // one copy, used by every slot (a Connection may serve several threads)
  const std::shared_ptr<Statistic> stat_;
  const std::shared_future<std::string> file_md5_;
  std::unique_ptr<FileHandle> file_;  // opened before the first chunk is added
  std::mutex mu_;
  std::vector<Span> spans_;                            // under mu_
  std::vector<DedupManifest> manifest_;                // under mu_; entry i written by the task of chunk i
  uint64_t total_ = 0;                                 // written by Add only
  std::vector<std::unique_ptr<BlockBuffer>> buffers_;  // one per slot, used by its thread only
  Headers put_headers_;
  std::atomic<uint64_t> saved_{0};
  std::atomic<bool> last_reused_{false};  // the chunk answered last was found existing
};

}  // namespace

int64_t SwiftObject::DedupObjectPut(const Connection& connection) const {
  VLOG_DEBUG("Large Object PUT(Dedup Segments): %s/%s", container, objectname);
  auto stat = FindStatistic(configpath, parentfolder);

  Deduper deduper;
  static_cast<DeduperPara&>(deduper) = dedup_param;
  deduper.Filepath = filepath;
  deduper.Configpath = configpath;
  deduper.Parentfolder = parentfolder;

  // The whole-file MD5 goes on every stored chunk and on the manifest. Unless the job has it
  // already, it is taken on a thread of this call while the chunks are found and looked for;
  // only requests that store a chunk wait for it.
  std::promise<std::string> md5_promise;
  std::shared_future<std::string> file_md5 = md5_promise.get_future().share();
  Thread md5_thread;
  const auto known = headers ? headers->find(kMetaMD5) : Headers::const_iterator();
  if (headers && known != headers->end()) {
    md5_promise.set_value(known->second);
  } else {
    auto take = [this, &md5_promise, &stat] {
      if (stat) stat->InProgress.MD5calc.fetch_add(1);
      md5_promise.set_value(get_md5(filepath));
      if (stat) stat->InProgress.MD5calc.fetch_sub(1);
    };
    try {
      md5_thread = Thread(take);
    } catch (const std::system_error&) {
      take();
    }
  }
  ChunkSender sender(*this, connection, stat, file_md5);

  // One pass: the chunker hands each chunk to the senders as soon as it finds it and runs
  // ahead of them by at most kChunksLookAhead chunks, so an upload holds a few block buffers
  // whatever the file's length. Chunks go up several at a time; the manifest lists them in file
  // order once every one of them is confirmed. After a failure no new chunk starts (and the
  // chunker stops), and no manifest is written.
  bool unopened = false;
  bool chunking_failed = false;
  Error sent = RunInFlight(
      kChunksInFlight, kChunksLookAhead,
      [&](InFlightFeed& feed) {
        deduper.OnChunk = [&](uint64_t length) {
          if (!sender.Open(filepath)) {
            VLOG_ERROR("Unable to open: %s", filepath);
            unopened = true;
            return false;
          }
          sender.Add(length);
          return feed.Add();
        };
        deduper.Run(log::Level::Debug);
        deduper.OnChunk = nullptr;
        if (stat) stat->DedupUploads.TotalSegments.fetch_add(deduper.DedupSlice.size());
        if (unopened) return Error(ErrorCode::kIo, "unable to open the file");
        // An empty list means the chunking run failed, also after chunks it had found were
        // sent: a manifest of them would replace the object with part of the file.
        chunking_failed = deduper.DedupSlice.empty();
        return chunking_failed ? Error(ErrorCode::kIo, "chunking failed") : Error();
      },
      [&](size_t index, int slot) { return sender.Send(index, slot); });
  if (chunking_failed) {
    if (sender.Count() == 0)
      VLOG_ERROR("Dedup chunking found no chunks, nothing uploaded: %s", filepath);
    else
      VLOG_ERROR("Dedup chunking failed after %d chunks, no manifest written: %s", sender.Count(), filepath);
    return -1;
  }
  if (!sent.ok()) return -1;
  const std::string whole_md5 = file_md5.get();
  if (headers) (*headers)[kMetaMD5] = whole_md5;

  const std::string document = EncodeDedupManifest(sender.Manifest());
  VLOG_DEBUG("JSON: %s", document);
  VLOG_INFO("Large Object PUT(Dedup Segments): %s/%s, Uploaded (Save vs Total Bytes): (%v vs %v)", container,
            objectname, sender.Saved(), sender.Total());
  Connection conn = connection;
  // Checked last, right before the manifest: a purge that takes the lease after this point
  // waits long enough for this manifest to be listed before it counts references.
  if (Error e = CheckPurgeLease(conn, seg_container, stat); !e.ok()) {
    VLOG_ERROR("Dedup manifest not written: %s/%s (file: %s), %s; uploaded again after the purge", container,
               objectname, filepath, e.message());
    return -1;
  }
  return DedupManifestPut(conn, document, static_cast<int64_t>(deduper.Anchor));
}

namespace {

// What the cluster made of a manifest PUT.
struct ManifestAnswer {
  bool stored = false;
  std::string status;  // "201 Created", "413 Request Entity Too Large", ...
  std::string detail;  // why it was refused: the segments at fault or the answer's text
};

// Asked with "heartbeat=on", the cluster answers "202 Accepted" at once and sends blanks while
// it checks every listed segment, then the manifest's own status and errors as JSON. A cluster
// that does not know the parameter answers as usual, with the status itself.
ManifestAnswer ReadManifestAnswer(const HttpResponse& answer) {
  ManifestAnswer out;
  out.status = answer.status_text.empty() ? std::to_string(answer.status) : answer.status_text;
  std::string text = answer.body;
  if (answer.status == 202) {
    auto doc = nlohmann::json::parse(answer.body, nullptr, false);
    const bool readable = doc.is_object() && doc.contains("Response Status") && doc["Response Status"].is_string();
    if (!readable) {
      // Stored or not cannot be told: a failure, and the checker sends the file again.
      out.detail = "no final status in the answer";
      return out;
    }
    out.status = doc["Response Status"].get<std::string>();
    const auto body = doc.find("Response Body");
    text = body != doc.end() && body->is_string() ? body->get<std::string>() : std::string();
    if (doc.contains("Errors") && doc["Errors"].is_array()) {
      std::string errors;
      for (const auto& e : doc["Errors"]) {
        if (!e.is_array() || e.size() != 2 || !e[0].is_string() || !e[1].is_string()) continue;
        if (!errors.empty()) errors += ", ";
        errors += e[0].get<std::string>() + ": " + e[1].get<std::string>();
      }
      if (!errors.empty()) text = errors;
    }
  }
  out.stored = !out.status.empty() && out.status[0] == '2';
  constexpr size_t kMaxDetail = 512;
  for (char& c : text)
    if (c == '\n' || c == '\r') c = ' ';
  out.detail = text.size() > kMaxDetail ? text.substr(0, kMaxDetail) + "..." : text;
  return out;
}

// Entries of a manifest document (0 when it cannot be read).
size_t ManifestSegments(const std::string& document) {
  auto doc = nlohmann::json::parse(document, nullptr, false);
  return doc.is_array() ? doc.size() : 0;
}

}  // namespace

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
  // token is the connection's current one. The cluster checks every listed segment before it
  // answers, which takes minutes for thousands of chunks: with "heartbeat=on" it keeps the
  // connection busy meanwhile, so the transfer time limit does not end the wait.
  StorageRequest req = StorageRequest::To("PUT", container, objectname, "multipart-manifest=put&heartbeat=on");
  req.headers["Cache-Control"] = "no-cache";
  req.headers["Accept"] = "application/json";
  req.headers[kMetaDedupAnchor] = std::to_string(anchor);
  if (headers) {
    for (const auto& [name, value] : *headers) {
      VLOG_INFO("get object(Manifest): %s -> %s", name, value);
      req.headers[name] = value;
    }
  }
  req.has_body = true;
  req.body = Body::Bytes(manifest);
  auto res = conn.Send(req);
  if (!res.ok()) {
    VLOG_ERROR("Upload Dedup Manifest: Do failed! Manifest object: %s, %v, %s", filepath, Nil{}, res.error().message());
    if (stat) stat->DedupUploads.TotalManifests.fetch_sub(1);
    return -1;
  }
  const ManifestAnswer answer = ReadManifestAnswer(res.value());
  if (!answer.stored) {
    // A refusal: no manifest was stored (or the old one stays).
    VLOG_ERROR("Upload Dedup Manifest: Do failed! Manifest object: %s, %v, %s", filepath, answer.status, answer.detail);
    std::string hint;
    if (answer.status.rfind("413", 0) == 0)
      hint =
          "; a cluster takes manifests of at most its SLO setting max_manifest_segments (see its /info) segments: "
          "raise that setting or chunk this folder with a larger anchor";
    VLOG_ERROR("Dedup manifest refused: %s/%s lists %d segments, the cluster answered %s (file: %s)%s", container,
               objectname, ManifestSegments(manifest), answer.status, filepath, hint);
    if (stat) stat->DedupUploads.TotalManifests.fetch_sub(1);
    return -1;
  }
  VLOG_INFO("Uploaded Dedup Manifest: %s/%s (file: %s)", container, objectname, filepath);
  if (stat) stat->DedupUploads.UploadedManifests.fetch_add(1);
  return static_cast<int64_t>(manifest.size());
}

}  // namespace vesk
