/*
 * Turns a large object's manifest into a uniform segment list and compares that list with what a
 * lookup reports. VerifySegments runs the two steps in turn: ReadSloManifest brings both manifest
 * forms into ManifestSegment, then CheckSegments asks the lookup about each distinct segment.
 * Etags are unquoted and lower-cased both there and in the HEAD lookup, so a plain string
 * comparison is enough. An unreadable manifest ends the run with an error, whereas a failed lookup
 * only adds a problem and checking goes on.
 */
#include "vesk/store/segments.h"

#include <set>
#include <utility>

#include <nlohmann/json.hpp>

#include "vesk/base/format.h"
#include "vesk/base/strings.h"

namespace vesk {
namespace {

// An absent key and a value that is no string both give "", so callers have one case to test.
std::string Text(const nlohmann::json& entry, const char* key) {
  auto it = entry.find(key);
  return it != entry.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Gives -1 for an absent key or a value that is no integer, which CheckSegments takes as "no size
// recorded".
int64_t Number(const nlohmann::json& entry, const char* key) {
  auto it = entry.find(key);
  if (it == entry.end()) return -1;
  if (it->is_number_integer()) return it->get<int64_t>();
  if (it->is_number_unsigned()) return static_cast<int64_t>(it->get<uint64_t>());
  return -1;
}

}  // namespace

Result<std::vector<ManifestSegment>> ReadSloManifest(Connection& connection, const std::string& container,
                                                     const std::string& object) {
  StorageRequest req = StorageRequest::To("GET", container, object, "multipart-manifest=get");
  req.headers["Accept"] = "application/json";
  auto resp = connection.Do(req);
  if (!resp.ok()) return resp.error();
  const HttpResponse& r = resp.value();
  // Tested before parsing, so that a plain object whose content happens to be a JSON list is not
  // taken for a manifest.
  auto slo = r.headers.find("X-Static-Large-Object");
  if (slo == r.headers.end() || AsciiLower(slo->second) != "true")
    return Error(ErrorCode::kInvalidInput, Format("%s/%s is no static large object", container, object));
  // With exceptions switched off, malformed JSON comes back as a discarded value instead of a
  // throw.
  auto doc = nlohmann::json::parse(r.body, nullptr, false);
  if (doc.is_discarded() || !doc.is_array())
    return Error(ErrorCode::kCorrupted, Format("the manifest of %s/%s is no JSON list", container, object));
  std::vector<ManifestSegment> out;
  out.reserve(doc.size());
  for (const auto& entry : doc) {
    if (!entry.is_object())
      return Error(ErrorCode::kCorrupted, Format("the manifest of %s/%s is damaged", container, object));
    // The stored form names a segment "/container/object" with "hash" and "bytes"; the form
    // it was written in (format=raw) "container/object" with "etag" and "size_bytes".
    std::string path = Text(entry, "name");
    if (path.empty()) path = Text(entry, "path");
    while (!path.empty() && path.front() == '/') path.erase(0, 1);
    // The first slash separates, later ones belong to the name: "/segs/a/b" is "segs/a/b" by now
    // and gives container "segs", name "a/b". A path without a name, such as "segs/", is refused.
    const size_t slash = path.find('/');
    if (slash == std::string::npos || slash == 0 || slash + 1 == path.size())
      return Error(ErrorCode::kCorrupted,
                   Format("the manifest of %s/%s lists the segment %q", container, object, path));
    ManifestSegment s;
    s.container = path.substr(0, slash);
    s.name = path.substr(slash + 1);
    s.etag = AsciiLower(UnquoteEtag(entry.contains("hash") ? Text(entry, "hash") : Text(entry, "etag")));
    s.bytes = entry.contains("bytes") ? Number(entry, "bytes") : Number(entry, "size_bytes");
    out.push_back(std::move(s));
  }
  return out;
}

// The returned function keeps a reference, so `connection` must outlive it.
SegmentLookup HeadSegmentLookup(Connection& connection) {
  return [&connection](const ManifestSegment& s) -> Result<SegmentState> {
    auto head = connection.HeadObject(s.container, s.name);
    if (!head.ok()) return head.error();
    return SegmentState{head.value().size, AsciiLower(UnquoteEtag(head.value().etag))};
  };
}

const char* SegmentProblemName(SegmentProblem::Kind kind) {
  switch (kind) {
    case SegmentProblem::Kind::kMissing:
      return "missing segment";
    case SegmentProblem::Kind::kSizeDiffers:
      return "segment size differs";
    case SegmentProblem::Kind::kEtagDiffers:
      return "segment etag differs";
    case SegmentProblem::Kind::kUnchecked:
      return "segment not checked";
  }
  return "segment";
}

std::vector<SegmentProblem> CheckSegments(const std::vector<ManifestSegment>& segments, const SegmentLookup& lookup) {
  std::vector<SegmentProblem> problems;
  std::set<std::pair<std::string, std::string>> seen;
  for (const auto& s : segments) {
    // A segment listed again was reported (or found whole) at its first listing.
    if (!seen.emplace(s.container, s.name).second) continue;
    const Result<SegmentState> found = lookup(s);
    SegmentProblem p;
    p.segment = s;
    if (!found.ok()) {
      // Only a not-found error proves the segment gone; after any other failure its state is
      // unknown, so it must not be reported as missing.
      p.kind = found.error().IsNotFound() ? SegmentProblem::Kind::kMissing : SegmentProblem::Kind::kUnchecked;
      p.detail = found.error().message();
      problems.push_back(std::move(p));
      continue;
    }
    p.found = found.value();
    // Values the manifest does not record are not compared. Size goes first and a segment yields
    // at most one problem: 10 bytes recorded and 8 found is kSizeDiffers, whatever the Etags say.
    if (s.bytes >= 0 && p.found.bytes != s.bytes) {
      p.kind = SegmentProblem::Kind::kSizeDiffers;
      problems.push_back(std::move(p));
    } else if (!s.etag.empty() && p.found.etag != s.etag) {
      p.kind = SegmentProblem::Kind::kEtagDiffers;
      problems.push_back(std::move(p));
    }
  }
  return problems;
}

Result<std::vector<SegmentProblem>> VerifySegments(Connection& connection, const std::string& container,
                                                   const std::string& object, const SegmentLookup* lookup) {
  auto manifest = ReadSloManifest(connection, container, object);
  if (!manifest.ok()) return manifest.error();
  if (lookup) return CheckSegments(manifest.value(), *lookup);
  return CheckSegments(manifest.value(), HeadSegmentLookup(connection));
}

}  // namespace vesk
