/*
 * Finds the chunks of a segment container that no manifest uses, then deletes them, sets them to
 * expire or reports their counts. The listing enters each chunk in PurgeObj at 0 and its age in
 * modified_; each manifest read then yields chunk names that raise those counts, and fills
 * by_path_ with segments named by path. The listing has to come before the comparing, because a
 * name absent from PurgeObj is not counted. complete_ gates removal but not the report, and it
 * changes only through MarkIncomplete, so the caller has to pass read failures on. The lease
 * methods share lease_holder_, and the removal methods do not check it themselves.
 */
#include "vesk/maint/purger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <random>

#include <nlohmann/json.hpp>

#include "vesk/base/logging.h"
#include "vesk/base/time.h"
#include "vesk/config/config.h"
#include "vesk/platform/file.h"
#include "vesk/platform/paths.h"
#include "vesk/store/dedup_manifest.h"
#include "vesk/store/segment_check.h"

namespace vesk {
namespace {

constexpr long kManifestTimeoutMs = 60000;

// Decides on the first character that is not JSON whitespace, so it also works on a body that was
// cut off and cannot be parsed. An empty or blank body gives false.
bool LooksLikeJsonArray(const std::string& body) {
  for (char c : body) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    return c == '[';
  }
  return false;
}

// Quotes a field only when it holds a comma, a quote or a line break, and doubles the quotes
// inside: a"b,c becomes "a""b,c".
std::string CsvField(const std::string& s) {
  if (s.find_first_of(",\"\r\n") == std::string::npos) return s;
  std::string out = "\"";
  for (char c : s) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

// Fourteen digits down to the second, so two reports within one second get the same stamp;
// CreateReportFile tells them apart with a suffix.
std::string LocalStamp() { return FormatLocalTime(std::time(nullptr), "%Y%m%d%H%M%S"); }

}  // namespace

// Leaves PurgeObj and the ages alone and does not filter the names, so the lease object can be
// among them, unlike in ReadDedupObjList.
Result<std::vector<std::string>> Purger::GetPurgeDedupObjectList(Connection& connection) {
  auto names = connection.ListObjectNames(SegContainer);
  if (!names.ok()) {
    VLOG_ERROR("Unable to stat: %s because %s\n", SegContainer, names.error().message());
  }
  return names;
}

// Fills three maps in one pass: the returned one, PurgeObj and modified_. Nothing is cleared
// first, and names seen before a listing error stay in the members, so after an error PurgeObj may
// hold only part of the container.
Result<std::map<std::string, int>> Purger::ReadDedupObjList(Connection& connection) {
  std::map<std::string, int> found;
  // The listing with each object's age: a young object may belong to an upload whose manifest
  // does not exist yet.
  Error listed = connection.ListObjectsEach(SegContainer, [&](ObjectEntry&& e) {
    // Counted as a chunk, the lease would have no references and could be removed as an orphan in
    // the middle of the purge that relies on it.
    if (e.pseudo_dir || e.name == kPurgeLease) return;  // the purge's own lock, not a chunk
    VLOG_DEBUG("%s", e.name);
    found[e.name] = 0;
    PurgeObj[e.name] = 0;
    modified_[e.name] = e.last_modified;
  });
  if (!listed.ok()) {
    VLOG_ERROR("Unable to stat: %s because %s\n", SegContainer, listed.message());
    return listed;
  }
  return found;
}

// Creates the lease object with a conditional PUT, so that the store itself decides between two
// purges that start together.
Error Purger::TakeLease(Connection& connection) {
  std::random_device rd;
  // Host and process id tell a reader who holds the lease; the 16 random hex digits keep a later
  // process with the same id from passing for this one.
  const std::string holder = Format("%s/%d/%08x%08x", platform::HostName(), static_cast<int>(::getpid()), rd(), rd());
  Headers headers;
  // Makes the store refuse the PUT with 412 (Precondition Failed) when the object already exists.
  headers["If-None-Match"] = "*";
  headers["X-Delete-After"] = std::to_string(kPurgeLeaseLife.count());
  // The token also goes into the metadata so that ConfirmLease can check it with a HEAD, without
  // reading the body.
  headers[kPurgeLeaseHolder] = holder;
  auto put = connection.PutObject(SegContainer, kPurgeLease, Body::Bytes(holder), true, "", "text/plain", headers);
  if (!put.ok()) {
    if (put.error().http_status() == 412)
      return Error(ErrorCode::kConflict, Format("another purge holds the lease %s/%s", SegContainer, kPurgeLease));
    return Error(put.error().code(),
                 Format("unable to take the lease %s/%s: %s", SegContainer, kPurgeLease, put.error().message()));
  }
  // Set only after the PUT succeeded: a Purger whose first attempt failed holds no token, and
  // ReleaseLease then does nothing.
  lease_holder_ = holder;
  VLOG_INFO("Purge lease taken: %s/%s (%s)", SegContainer, kPurgeLease, holder);
  return Error();
}

// Asks the store each time instead of relying on lease_holder_, since the lease can expire and be
// taken by another purge while manifests are being counted.
Error Purger::ConfirmLease(Connection& connection) {
  if (lease_holder_.empty()) return Error(ErrorCode::kConflict, "the purge lease is not held");
  auto head = connection.HeadObject(SegContainer, kPurgeLease);
  if (!head.ok()) {
    return Error(head.error().code(),
                 Format("the lease %s/%s is gone: %s", SegContainer, kPurgeLease, head.error().message()));
  }
  // A lease without the holder metadata is treated like one with a foreign token: not ours.
  auto it = head.value().headers.find(kPurgeLeaseHolder);
  if (it == head.value().headers.end() || it->second != lease_holder_)
    return Error(ErrorCode::kConflict, Format("the lease %s/%s is held by another purge", SegContainer, kPurgeLease));
  return Error();
}

// Confirms before deleting, because after an expiry the object of that name may be another purge's
// lease. When the check or the delete fails, a lease of ours that is still there goes away through
// its X-Delete-After.
void Purger::ReleaseLease(Connection& connection) {
  if (lease_holder_.empty()) return;
  if (ConfirmLease(connection).ok()) {
    if (Error e = connection.DeleteObject(SegContainer, kPurgeLease); !e.ok())
      VLOG_ERROR("Unable to release the purge lease %s/%s: %s", SegContainer, kPurgeLease, e.message());
    else
      VLOG_INFO("Purge lease released: %s/%s", SegContainer, kPurgeLease);
  }
  // Cleared whether or not the object was deleted, so a later ConfirmLease fails without a
  // request.
  lease_holder_.clear();
}

// Reads the object named by the members Container and obj, which must be set before the call.
// multipart-manifest=get asks for the manifest itself rather than the joined segments, and
// format=raw for the entries with the keys path, etag and size_bytes, which ReadManifestRefs looks
// up.
Result<std::string> Purger::getDedupManifest(Connection& connection, size_t max_body) {
  // Through the connection: a token that expires during a long purge is renewed and a
  // transport failure of this GET is repeated, as for every other request.
  StorageRequest req = StorageRequest::To("GET", Container, obj, "multipart-manifest=get&format=raw");
  req.headers["Accept"] = "application/json";
  req.timeout_ms = kManifestTimeoutMs;
  req.max_body = max_body;
  // Without a storage URL there is no address to send the request to.
  if (connection.StorageUrl().empty()) {
    Error e(Format("New GET http request failed! when get dedup object manifest: %s", obj));
    VLOG_ERROR("%s", e.message());
    return e;
  }
  auto resp = connection.Send(req);
  if (!resp.ok()) {
    // An answer that began (its status is known) but whose body could not be read whole.
    Error e = resp.error().http_status() != 0
                  ? Error(resp.error().code(), Format("ioutil.ReadAll(resp.Body) fail! when get dedup object manifest: "
                                                      "%s, %v, %s",
                                                      obj, resp.error().http_status(), resp.error().message()))
                  : Error(resp.error().code(), Format("Do Request failed! when get dedup object manifest: %s, %v, %s",
                                                      obj, Nil{}, resp.error().message()));
    VLOG_ERROR("%s", e.message());
    return e;
  }
  VLOG_DEBUG("Get object(Manifest): %s from container %s", obj, Container);
  VLOG_DEBUG("%s", resp.value().status_text);
  VLOG_DEBUG("DedupManifestGet JSON: %s", resp.value().body);
  // A refused read (expired token, missing object, server error) tells nothing about the
  // references, so it counts as a failed read rather than as an object without references.
  if (resp.value().status < 200 || resp.value().status > 299) {
    Error e(Format("Get dedup object manifest %s failed: %s", obj, resp.value().status_text));
    VLOG_ERROR("%s", e.message());
    return e;
  }
  // A cut body that starts with '[' could be a manifest with unread references, so it is an error.
  // Any other cut body, such as the first part of a large text file, is returned as it is and
  // later parses as no references.
  if (resp.value().truncated && LooksLikeJsonArray(resp.value().body)) {
    Error e(Format("Object %s is larger than %d bytes and may be a manifest", obj, max_body));
    VLOG_ERROR("%s", e.message());
    return e;
  }
  return std::move(resp.value().body);
}

// Returns the chunk names as map keys, so a manifest that lists one chunk five times still adds 1
// to its count. References by path go straight into by_path_, which grows over all manifests read
// by this Purger.
Result<std::map<std::string, int>> Purger::ReadDedupManifest(Connection& connection, size_t max_body,
                                                             bool listed_as_manifest) {
  auto body = getDedupManifest(connection, max_body);
  if (!body.ok()) return body.error();
  VLOG_DEBUG("ReadDedupManifest JSON: %s", body.value());
  std::map<std::string, int> refs;
  if (listed_as_manifest) {
    // A manifest whose references cannot all be read would leave segments in use at 0.
    auto segments = ParseManifestSegments(body.value());
    if (!segments.ok()) {
      Error e(segments.error().code(), Format("Manifest %s cannot be counted: %s", obj, segments.error().message()));
      VLOG_ERROR("%s", e.message());
      return e;
    }
    // A large object has to consist of something, so an empty list means that its references are
    // unknown, not that there are none.
    if (segments.value().empty()) {
      Error e(ErrorCode::kInvalidInput, Format("Manifest %s lists no segment", obj));
      VLOG_ERROR("%s", e.message());
      return e;
    }
    for (const auto& seg : segments.value()) {
      VLOG_DEBUG("ETag = %v, Size_bytes = %v\n", seg.etag, seg.size_bytes < 0 ? 0 : seg.size_bytes);
      // A segment without an etag cannot be counted by name; the path recorded below can still
      // protect it.
      if (!seg.etag.empty()) refs[seg.etag] = 0;
      if (seg.container == SegContainer) by_path_.insert(seg.name);
    }
    return refs;
  }
  // Any other object is read as a possible manifest: what it lists counts, and a body that is
  // not a list of entries lists nothing.
  ManifestRefs found = ReadManifestRefs(body.value(), SegContainer);
  for (const std::string& etag : found.etags) refs[etag] = 0;
  by_path_.insert(found.segments.begin(), found.segments.end());
  return refs;
}

// Parses without exceptions: invalid JSON comes back as a discarded value and yields empty sets.
// Entries that are not objects and fields of the wrong type are skipped one by one, so the
// remaining entries still count.
ManifestRefs ReadManifestRefs(std::string_view body, const std::string& seg_container) {
  ManifestRefs refs;
  auto doc = nlohmann::json::parse(body, nullptr, false);
  if (doc.is_discarded() || !doc.is_array()) return refs;
  for (const auto& entry : doc) {
    if (!entry.is_object()) continue;
    auto etag_it = entry.find("etag");
    std::string etag = etag_it != entry.end() && etag_it->is_string() ? etag_it->get<std::string>() : "";
    auto size_it = entry.find("size_bytes");
    // Needed for the log line only; dump also copes with a size that is not a number.
    std::string size = size_it != entry.end() ? size_it->dump() : "0";
    VLOG_DEBUG("ETag = %v, Size_bytes = %v\n", etag, size);
    if (!etag.empty()) refs.etags.insert(etag);
    auto path_it = entry.find("path");
    if (path_it != entry.end() && path_it->is_string()) {
      // With seg_container "segs", the path "/segs/ab/cd" loses its leading slash, splits at the
      // first remaining one and gives the segment "ab/cd". A path into another container is
      // ignored.
      std::string path = path_it->get<std::string>();
      while (!path.empty() && path.front() == '/') path.erase(0, 1);
      auto slash = path.find('/');
      if (slash != std::string::npos && path.substr(0, slash) == seg_container)
        refs.segments.insert(path.substr(slash + 1));
    }
  }
  return refs;
}

// Adds 1 per manifest, not per use: if one manifest lists x, x and y and another lists x, then x
// ends at 2 and y at 1. It must run once per manifest, as a repeated call would count the same
// references again.
void Purger::ComparePurgeDedupManifest(Connection&, const std::map<std::string, int>& references) {
  for (const auto& [name, unused] : references) {
    auto it = PurgeObj.find(name);
    // A name that the listing did not show is left out rather than inserted, so PurgeObj holds
    // only objects that were listed.
    if (it != PurgeObj.end()) it->second += 1;
    VLOG_DEBUG("p.PurgeObj: %s: %v \n", name, it != PurgeObj.end() ? it->second : 0);
  }
}

// Deletes one by one and carries on after a failure, so one bad object does not keep the others;
// the error at the end gives the number that failed.
Error Purger::deletePurgeDedupObject(Connection& connection, const std::vector<std::string>& names) {
  size_t failed = 0;
  for (const auto& name : names) {
    Error e = connection.DeleteObject(SegContainer, name);
    if (!e.ok() && !e.IsNotFound()) {  // one that is gone already needs no removal
      VLOG_ERROR("Unable to delete %s/%s: %s\n", SegContainer, name, e.message());
      ++failed;
    }
  }
  if (failed > 0)
    return Error(Format("%d of %d orphans of %s could not be removed", failed, names.size(), SegContainer));
  return Error();
}

// Leaves the removal to the store: X-Delete-After is a number of seconds from now, taken from the
// expiry text.
Error Purger::postDeletePurgeDedupObject(Connection& connection, const std::string& expired_after,
                                         const std::string& name) {
  Headers headers;
  headers["X-Delete-After"] = std::to_string(time_to_seconds(expired_after));
  Error e = connection.PostObject(SegContainer, name, headers);
  if (!e.ok()) VLOG_ERROR("Unable to delete: %s\n", e.message());
  return e;
}

Error Purger::PurgeComparedOrphanObject(Connection& connection, const std::string& expired_after) {
  // Counts that missed a manifest read 0 for chunks still in use: removing on them would
  // destroy data, so the folder's removal step does not run at all.
  young_kept_ = 0;
  if (!complete_) {
    return Error(
        Format("reference counts of %s are incomplete (a listing or manifest read failed), "
               "nothing removed",
               SegContainer));
  }
  // Seconds since the epoch by this machine's clock, the unit of modified_. The ages are only as
  // exact as this clock and the store's agree.
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  std::vector<std::string> orphans;
  for (const auto& [name, count] : PurgeObj) {
    // Both tests are needed: a manifest may name a segment by a path whose last part is not its
    // etag, and such a segment keeps the count 0 although it is in use.
    if (count != 0 || by_path_.count(name) != 0) continue;
    // An object of unknown age counts as young.
    auto modified = modified_.find(name);
    // With MinAge 86400, an orphan aged 86399 seconds stays and one aged 86400 goes. A
    // modification time in the future gives a negative age and counts as young too.
    if (MinAge > 0 && (modified == modified_.end() || modified->second <= 0 || now - modified->second < MinAge)) {
      ++young_kept_;
      continue;
    }
    orphans.push_back(name);
  }
  if (young_kept_ > 0)
    VLOG_INFO("Purge of %s kept %d young orphans (younger than %v)", SegContainer, young_kept_,
              Duration::From(std::chrono::seconds(MinAge)));
  // An expiry text means that every orphan is set to expire and none is deleted here; as with
  // deletion, a failure does not stop the loop.
  if (!expired_after.empty()) {
    size_t failed = 0;
    for (const auto& name : orphans) {
      VLOG_DEBUG("Key: %s Value: %d", name, 0);
      if (!postDeletePurgeDedupObject(connection, expired_after, name).ok()) ++failed;
    }
    if (failed > 0)
      return Error(Format("%d of %d orphans of %s could not be set to expire", failed, orphans.size(), SegContainer));
    return Error();
  }
  if (!orphans.empty()) return deletePurgeDedupObject(connection, orphans);
  return Error();
}

// Tries the plain name first, then "-1", "-2" and so on up to "-999". The caller owns the returned
// descriptor and has to close it.
Result<int> CreateReportFile(const std::string& dir, const std::string& stamp, std::string* path) {
  // The folder is shared and predictable: it must be a real folder (not a link) owned by us or
  // by root and not writable by others unless sticky, and the file is created exclusively
  // without following links.
  struct stat st {};
  // lstat looks at the link itself, so a link to a folder fails the S_ISDIR test below.
  if (::lstat(dir.c_str(), &st) != 0) return Error(Format("%s: %s", dir, std::strerror(errno)));
  if (!S_ISDIR(st.st_mode)) return Error(Format("%s is not a folder", dir));
  if (st.st_uid != ::geteuid() && st.st_uid != 0) return Error(Format("%s is not owned by this user", dir));
  for (int n = 0; n < 1000; ++n) {
    std::string name = "statdedup-" + stamp + (n ? "-" + std::to_string(n) : "") + ".csv";
    std::string full = dir + "/" + name;
    // O_EXCL makes the open fail with EEXIST when anything has that name, a link included, so no
    // existing file is overwritten.
    int fd = ::open(full.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0) {
      if (path) *path = full;
      return fd;
    }
    // Only a taken name is worth another try; a full disk or a missing permission would fail the
    // same way for each name.
    if (errno != EEXIST) return Error(std::strerror(errno));
  }
  return Error("too many reports in one second");
}

// Writes one "name,count" row per chunk, sorted by name as the map is. Trouble with the output is
// only logged at debug level, and the returned value is success in each case.
Error Purger::GetSegRefCount(Connection&, const std::string& loglevel) {
  std::string upper;
  for (char c : loglevel) upper.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  std::string stamp = LocalStamp();
  std::string fname = "statdedup-" + stamp + ".csv";
  // Descriptor 1 is standard output, used unless the level is DEBUG in upper or lower case.
  int fd = 1;
  bool to_file = upper == "DEBUG";
  last_report.clear();
  if (to_file) {
    ::mkdir(report_dir.c_str(), 0777);
    auto created = CreateReportFile(report_dir, stamp, &last_report);
    if (!created.ok()) {
      VLOG_DEBUG("statdedup %s create fail: %s \n", fname, created.error().message());
      // The marker for no file: the first flush with rows in it then fails and ends the loop.
      fd = -1;
    } else {
      fd = created.value();
    }
  }
  // The report is still written with incomplete counts, as it destroys nothing; the log line warns
  // that they may be too low.
  if (!complete_) {
    VLOG_ERROR("Reference counts of %s are incomplete: a listing or manifest read failed", SegContainer);
  }
  std::string buffer;
  std::string werr;
  bool failed = false;
  // After the first failure further calls do nothing, so werr keeps the original reason.
  auto flush = [&]() {
    if (failed || buffer.empty()) return;
    if (fd < 0) {
      werr = "no report file";
      failed = true;
    } else if (int err = platform::WriteAll(fd, buffer)) {
      werr = std::strerror(err);
      failed = true;
    }
    buffer.clear();
  };
  for (const auto& [name, count] : PurgeObj) {
    VLOG_DEBUG("Key: %s Value: %d", name, count);
    buffer += CsvField(name) + "," + std::to_string(count) + "\n";
    // Rows are gathered to about 4 KB per write instead of one system call per chunk.
    if (buffer.size() >= 4096) {
      flush();
      if (failed) {
        VLOG_DEBUG("Write []string in memroy buffer error: %s \n", werr);
        break;
      }
    }
  }
  // Writes the rows left below the 4096-byte mark.
  flush();
  if (failed) VLOG_DEBUG("Flush buffered data to %s: %s \n", fname, werr);
  // Only a file opened here is closed; standard output stays open for the rest of the process.
  if (to_file && fd >= 0) ::close(fd);
  return Error();
}

}  // namespace vesk
