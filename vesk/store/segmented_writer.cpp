#include "vesk/store/segmented_writer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include "vesk/base/format.h"
#include "vesk/base/json_text.h"
#include "vesk/base/logging.h"
#include "vesk/base/thread.h"
#include "vesk/platform/hash.h"
#include "vesk/store/block_reader.h"
#include "vesk/store/cluster_info.h"
#include "vesk/store/dedup_manifest.h"
#include "vesk/store/md5.h"
#include "vesk/store/metadata.h"
#include "vesk/store/segment_check.h"
#include "vesk/store/verified_put.h"

namespace vesk {

namespace {

std::string PercentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out.push_back(static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

std::string HeaderValue(const Headers& headers, const std::string& name) {
  auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

// Segments ("container/object") listed by the static manifest `container`/`object`; none when
// the manifest cannot be read.
std::vector<std::string> StaticManifestSegments(Connection& conn, const std::string& container,
                                                const std::string& object) {
  std::vector<std::string> out;
  auto res = conn.Do(StorageRequest::To("GET", container, object, "multipart-manifest=get"));
  if (!res.ok()) {
    VLOG_ERROR("Reading the manifest of %s/%s failed, its segments stay: %s", container, object, res.error().message());
    return out;
  }
  auto segments = ParseManifestSegments(res.value().body);
  if (!segments.ok()) {
    VLOG_ERROR("Manifest of %s/%s unreadable, its segments stay: %s", container, object, segments.error().message());
    return out;
  }
  for (const auto& s : segments.value()) out.push_back(s.Path());
  return out;
}

// Objects ("container/object") below the "X-Object-Manifest" value `manifest` (container/prefix)
// of the dynamic large object `container`/`object`. A prefix that could reach beyond the
// object's own segments (empty, in the data container, shorter than the object's own segment
// prefix) lists nothing: the objects under it stay.
std::vector<std::string> DynamicManifestSegments(Connection& conn, const std::string& container,
                                                 const std::string& object, const std::string& manifest,
                                                 const std::string& own_prefix) {
  std::vector<std::string> out;
  std::string value = PercentDecode(manifest);
  while (!value.empty() && value.front() == '/') value.erase(0, 1);
  const auto slash = value.find('/');
  const std::string seg_container = slash == std::string::npos ? value : value.substr(0, slash);
  const std::string prefix = slash == std::string::npos ? std::string() : value.substr(slash + 1);
  if (seg_container.empty() || prefix.empty() || seg_container == container || prefix.size() < own_prefix.size()) {
    VLOG_ERROR("Replacing %s/%s: its segment prefix %q may name objects that are not its own, they stay", container,
               object, manifest);
    return out;
  }
  Error listed = conn.ListObjectsEach(seg_container, prefix,
                                      [&](ObjectEntry&& e) { out.push_back(seg_container + "/" + e.name); });
  if (!listed.ok()) {
    VLOG_ERROR("Listing the segments %s failed, they stay: %s", manifest, listed.message());
    out.clear();
  }
  return out;
}

// True when a bulk delete's answer reports errors or a status other than success (a bulk
// delete answers 200 and tells the outcome in its body).
bool BulkDeleteFailed(const std::string& body) {
  auto doc = nlohmann::json::parse(body, nullptr, false);
  if (!doc.is_object()) return false;
  auto errors = doc.find("Errors");
  if (errors != doc.end() && errors->is_array() && !errors->empty()) return true;
  auto status = doc.find("Response Status");
  return status != doc.end() && status->is_string() && status->get<std::string>().rfind("2", 0) != 0;
}

}  // namespace

std::string SegmentedWriter::MakePrefix(const std::string& object_name, const unsigned char random[32],
                                        size_t max_name_length) {
  // Segment name: "segments/" + 3 + "/" + (hex - 3) + "/" + 16 digits = hex length + 27.
  const std::string empty_sha1 = platform::Digest::Of(platform::DigestKind::kSha1, "");
  const size_t fixed_hex = 2 * (32 + empty_sha1.size());
  size_t name_bytes = object_name.size();
  if (max_name_length > 0) {
    size_t room = max_name_length > 27 + fixed_hex ? (max_name_length - 27 - fixed_hex) / 2 : 0;
    name_bytes = std::min(name_bytes, room);
  }
  std::string hex = HexEncode(reinterpret_cast<const unsigned char*>(object_name.data()), name_bytes);
  hex += HexEncode(random, 32);
  hex += HexEncode(empty_sha1);
  std::string prefix = "segments/" + hex.substr(0, 3) + "/" + hex.substr(3);
  while (!prefix.empty() && prefix.front() == '/') prefix.erase(0, 1);
  while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
  return prefix;
}

Result<std::unique_ptr<SegmentedWriter>> SegmentedWriter::Open(const Connection& connection,
                                                               const SegmentedWriterOptions& options) {
  std::unique_ptr<SegmentedWriter> w(new SegmentedWriter());
  w->conn_ = connection;
  w->container_ = options.container;
  w->object_name_ = options.object_name;
  w->seg_container_ = options.seg_container.empty() ? options.container + "_segments" : options.seg_container;

  auto info = w->conn_.CachedClusterInfo();
  const UploadLimits limits = info.ok() ? UploadLimitsOf(info.value()) : UploadLimits();
  if (!limits.slo) return Error(ErrorCode::kUnsupported, kSloNotSupported);
  w->segment_size_ = options.segment_size > 0 ? options.segment_size : kDefaultSegmentSize;
  if (limits.min_segment_size > w->segment_size_) w->segment_size_ = limits.min_segment_size;
  w->bulk_delete_ = limits.bulk_delete;
  w->bulk_max_ = limits.bulk_max;
  const size_t max_name = limits.max_name;

  // What the object being replaced consists of; its segments go only after the new manifest
  // is in place.
  auto head = w->conn_.HeadObject(w->container_, w->object_name_);
  if (!head.ok()) {
    if (!head.error().IsNotFound()) return head.error();
  } else if (head.value().headers.count(kMetaDedupAnchor)) {
    // Chunks of a dedup manifest may be listed by other manifests: keep them all.
    VLOG_DEBUG("Replacing dedup manifest %s/%s, its chunks stay", w->container_, w->object_name_);
  } else if (head.value().kind == LargeObjectKind::Static) {
    w->old_segments_ = StaticManifestSegments(w->conn_, w->container_, w->object_name_);
  } else if (head.value().kind == LargeObjectKind::Dynamic) {
    w->old_segments_ = DynamicManifestSegments(w->conn_, w->container_, w->object_name_,
                                               HeaderValue(head.value().headers, "X-Object-Manifest"),
                                               OwnSegmentPrefix(w->object_name_, max_name));
  }
  w->max_name_ = max_name;

  unsigned char random[32];
  if (!platform::RandomBytes(random, sizeof random)) {
    return Error("no random bytes for the segment prefix");
  }
  w->prefix_ = MakePrefix(w->object_name_, random, max_name);
  return w;
}

// What the threads sending one object's segments share (under `mu`, unless noted).
struct SegmentedWriter::Pipeline {
  int fd = -1;
  int64_t size = 0;
  const SegmentHooks* hooks = nullptr;
  size_t count = 0;  // segments of the object

  std::mutex mu;
  std::condition_variable cv;
  size_t next = 0;        // the next segment to start
  bool prev_read = true;  // the first pass over the segment before `next` is complete
  bool failed = false;    // no new segment starts
  Error error;            // the first failure
  bool read_failed = false;
  std::vector<std::string> digests;     // per segment: MD5 of its first pass
  std::vector<WrittenSegment> written;  // per segment, once stored
};

Error SegmentedWriter::WriteSegments(int fd, int64_t size, const SegmentHooks& hooks, int in_flight) {
  read_failed_ = false;
  Pipeline p;
  p.fd = fd;
  p.size = size;
  p.hooks = &hooks;
  const int64_t seg = static_cast<int64_t>(segment_size_);
  p.count = size > 0 ? static_cast<size_t>((size + seg - 1) / seg) : 0;
  p.digests.resize(p.count);
  p.written.resize(p.count);

  std::vector<Thread> helpers;
  const size_t wanted = std::min<size_t>(p.count, static_cast<size_t>(std::max(in_flight, 1)));
  for (size_t k = 1; k < wanted; ++k) {
    try {
      helpers.emplace_back([this, &p] { SendLoop(p); });
    } catch (const std::system_error& e) {
      VLOG_DEBUG("Segments of %s/%s go with %d sender(s): %s", container_, object_name_, k, e.what());
      break;
    }
  }
  SendLoop(p);
  helpers.clear();  // joins

  if (p.failed) {
    read_failed_ = p.read_failed;
    return p.error;
  }
  // Segments are read ahead of their sending: a file cut short meanwhile may have supplied
  // every byte before it shrank. It no longer holds what was stored, so no manifest is written.
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size < size) {
    read_failed_ = true;
    return Error(ErrorCode::kIo, Format("unexpected end of file at %d", static_cast<int64_t>(st.st_size)));
  }
  segments_.insert(segments_.end(), p.written.begin(), p.written.end());
  return Error();
}

void SegmentedWriter::SendLoop(Pipeline& p) {
  for (;;) {
    size_t index;
    {
      std::unique_lock<std::mutex> lock(p.mu);
      // Segments are read in order: the next one starts once the one before it was read.
      p.cv.wait(lock, [&] { return p.failed || p.next >= p.count || p.prev_read; });
      if (p.failed || p.next >= p.count) return;
      index = p.next++;
      p.prev_read = false;
    }
    Error err = SendSegment(p, index);
    std::lock_guard<std::mutex> lock(p.mu);
    if (!err.ok() && !p.failed) {
      p.failed = true;
      p.error = err;
    }
    p.cv.notify_all();
  }
}

Error SegmentedWriter::SendSegment(Pipeline& p, size_t index) {
  const int64_t seg = static_cast<int64_t>(segment_size_);
  const int64_t offset = static_cast<int64_t>(index) * seg;
  const int64_t length = std::min(seg, p.size - offset);
  const std::string name = prefix_ + "/" + Format("%016d", index + 1);
  const SegmentHooks& hooks = *p.hooks;

  // The first pass over the segment feeds the object's digest (the previous segment's first
  // pass is complete, and the next one waits for this one). A pass that starts again before
  // the first one is complete puts the digests back to the segment's start; a pass after it
  // (a repeated attempt) hashes on its own and must find the bytes of the first.
  const Md5Pair at_start = digests_;
  bool first_done = false;
  bool repeat_pass = false;
  int64_t first_read = 0;
  Md5State again;
  auto observe = [&](const char* data, size_t n) {
    if (repeat_pass) {
      again.Update(reinterpret_cast<const unsigned char*>(data), n);
      return;
    }
    digests_.Update(data, n);
    if (hooks.on_bytes) hooks.on_bytes(data, n);
    first_read += static_cast<int64_t>(n);
    if (first_read == length) {
      std::lock_guard<std::mutex> lock(p.mu);
      p.digests[index] = digests_.SecondHex();
      digests_.RestartSecond();
      first_done = true;
      p.prev_read = true;
      p.cv.notify_all();
    }
  };
  auto rewind = [&] {
    if (first_done) {
      repeat_pass = true;
      again = Md5State();
      return;
    }
    digests_ = at_start;
    first_read = 0;
    if (hooks.on_restart) hooks.on_restart(offset);
  };
  auto reader = BlockReader::Start(p.fd, offset, length, observe, rewind);
  if (!reader.ok()) return reader.error();
  BlockReader& source = *reader.value();

  auto fail_read = [&](const std::string& why) {
    std::lock_guard<std::mutex> lock(p.mu);
    p.read_failed = true;
    return Error(ErrorCode::kIo, why);
  };

  for (int attempt = 1;; ++attempt) {
    if (attempt > 1) source.Rewind();
    StorageRequest req;
    req.method = "PUT";
    req.container = seg_container_;
    req.object = name;
    req.headers["Content-Type"] = "application/octet-stream";
    req.has_body = true;
    req.body = Body::Source(&source, length);
    auto res = conn_.Do(req);
    if (res.ok()) {
      reader.value().reset();  // every byte was read: the reader has ended
      std::string first;
      {
        std::lock_guard<std::mutex> lock(p.mu);
        first = p.digests[index];
      }
      if (repeat_pass && again.HexDigest() != first) {
        return fail_read(Format("the file changed while segment %d was sent again", index + 1));
      }
      std::string etag = NormalizeEtag(HeaderValue(res.value().headers, "Etag"));
      if (etag != first) return Error(ErrorCode::kCorrupted, "Object Corrupted");  // other bytes were stored
      std::lock_guard<std::mutex> lock(p.mu);
      p.written[index] = WrittenSegment{seg_container_ + "/" + name, etag, static_cast<uint64_t>(length)};
      return Error();
    }
    // A shrunk or unreadable file is not tried again.
    if (source.ReadFailed()) return fail_read(source.Failure());
    const int status = res.error().http_status();
    const bool retry = status == 0 || status >= 500;
    if (!retry || attempt >= kSegmentAttempts) return res.error();
    VLOG_INFO("Segment PUT %s/%s failed (attempt %d of %d), trying again: %s", seg_container_, name, attempt,
              kSegmentAttempts, res.error().message());
  }
}

std::string SegmentedWriter::ManifestJson() const {
  std::string out = "[";
  for (size_t i = 0; i < segments_.size(); ++i) {
    const WrittenSegment& s = segments_[i];
    if (i > 0) out.push_back(',');
    out.push_back('{');
    bool first = true;
    auto key = [&](const char* k) {
      if (!first) out.push_back(',');
      first = false;
      out += '"';
      out += k;
      out += "\":";
    };
    if (!s.path.empty()) {
      key("path");
      out += JsonQuote(s.path);
    }
    if (!s.etag.empty()) {
      key("etag");
      out += JsonQuote(s.etag);
    }
    if (s.size_bytes != 0) {
      key("size_bytes");
      out += std::to_string(s.size_bytes);
    }
    out.push_back('}');
  }
  out.push_back(']');
  return out;
}

Error SegmentedWriter::Close(const Headers& headers) {
  const std::string manifest = ManifestJson();
  StorageRequest req;
  req.method = "PUT";
  req.container = container_;
  req.object = object_name_;
  req.query = "multipart-manifest=put";
  req.headers = headers;
  req.headers.erase("Content-Length");
  req.headers["Content-Type"] = ContentTypeFor(object_name_);
  req.has_body = true;
  req.body = Body::Bytes(manifest);
  auto res = conn_.Do(req);
  if (!res.ok()) return res.error();
  auto head = conn_.HeadObject(container_, object_name_);
  if (!head.ok()) return head.error();

  // The new manifest is in place: the replaced object's segments can go.
  std::set<std::string> keep;
  for (const auto& s : segments_) keep.insert(s.path);
  keep.insert(container_ + "/" + object_name_);
  // Only segments this writer could have made for this object go: a manifest whose metadata
  // lost its dedup mark, or one written by another tool, may list chunks or objects that other
  // objects use.
  std::vector<std::string> remove;
  std::set<std::string> seen;
  size_t foreign = 0;
  for (const auto& path : old_segments_) {
    if (keep.count(path) || !seen.insert(path).second) continue;
    if (IsOwnSegment(path, seg_container_, object_name_, max_name_))
      remove.push_back(path);
    else
      ++foreign;
  }
  if (foreign > 0)
    VLOG_INFO("Replaced %s/%s: %d old segments outside its own segment prefix %s/%s stay", container_, object_name_,
              foreign, seg_container_, OwnSegmentPrefix(object_name_, max_name_));
  if (remove.empty()) return Error();

  if (bulk_delete_) {
    for (size_t start = 0; start < remove.size(); start += bulk_max_) {
      size_t end = std::min(remove.size(), start + static_cast<size_t>(bulk_max_));
      std::string body;
      for (size_t i = start; i < end; ++i) body += PathEscape("/" + remove[i]) + "\n";
      StorageRequest del;
      del.method = "POST";
      del.query = "bulk-delete";
      del.headers["Content-Type"] = "text/plain";
      del.headers["Accept"] = "application/json";
      del.has_body = true;
      del.body = Body::Bytes(body);
      auto r = conn_.Do(del);
      if (!r.ok()) {
        VLOG_ERROR("Bulk delete of %d old segments of %s/%s failed: %s", end - start, container_, object_name_,
                   r.error().message());
      } else if (BulkDeleteFailed(r.value().body)) {
        VLOG_ERROR("Bulk delete of old segments of %s/%s failed: %s", container_, object_name_, r.value().body);
      } else {
        VLOG_DEBUG("Bulk delete of old segments of %s/%s: %s", container_, object_name_, r.value().body);
      }
    }
    return Error();
  }
  for (const auto& path : remove) {
    auto slash = path.find('/');
    Error err = conn_.DeleteObject(path.substr(0, slash), path.substr(slash + 1));
    if (!err.ok() && !err.IsNotFound()) {
      VLOG_ERROR("Deleting old segment %s failed: %s", path, err.message());
    }
  }
  return Error();
}

}  // namespace vesk
