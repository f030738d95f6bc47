/*
 * Reads the manifest of a static large object and checks that its segments exist with the recorded
 * size and etag. VerifySegments fetches the manifest, lists the prefixes that several segments
 * share, and gives CheckSegments a lookup that answers from those listings where they agree and by
 * HEAD otherwise. Missing and differing segments become faults in the report, while a listing or
 * HEAD that fails for another reason ends the check with an error. Separately, the segment naming
 * scheme is rebuilt from an object's name to tell whether a path is one of its segments.
 */
#include "vesk/store/segment_check.h"

#include <limits>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "vesk/base/format.h"
#include "vesk/base/strings.h"

namespace vesk {

namespace {

// Segments of one manifest checked by one listing when at least this many share a prefix.
constexpr size_t kListingThreshold = 2;

// Gives etags one form for comparison, on the manifest's side and on the cluster's: one
// surrounding pair of quotes removed, lower case. The length test keeps a lone quote character
// from counting as a pair.
std::string CleanEtag(std::string etag) {
  if (etag.size() >= 2 && etag.front() == '"' && etag.back() == '"') etag = etag.substr(1, etag.size() - 2);
  return AsciiLower(etag);
}

// A string member: absent or null gives "", a string its text, anything else an error.
bool OptionalString(const nlohmann::json& entry, const char* key, std::string* out) {
  auto it = entry.find(key);
  // *out is left untouched, so the empty result depends on the caller passing an empty string.
  if (it == entry.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  *out = it->get<std::string>();
  return true;
}

// A byte count: absent or null gives -1, a non-negative integer within 63 bits its value,
// anything else (a fraction, a text, a sign, a number too large) an error.
bool OptionalSize(const nlohmann::json& entry, const char* key, int64_t* out) {
  auto it = entry.find(key);
  // As above, *out keeps the value the caller started with; a negative one stands for "not
  // recorded".
  if (it == entry.end() || it->is_null()) return true;
  // Tested before the signed case because is_number_integer is true for unsigned values too, and a
  // number above INT64_MAX must be refused before the cast.
  if (it->is_number_unsigned()) {
    const uint64_t v = it->get<uint64_t>();
    if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
    *out = static_cast<int64_t>(v);
    return true;
  }
  if (it->is_number_integer()) {
    const int64_t v = it->get<int64_t>();
    if (v < 0) return false;
    *out = v;
    return true;
  }
  return false;
}

Error Invalid(size_t index, const std::string& why) {
  return Error(ErrorCode::kInvalidInput, Format("manifest entry %d: %s", index, why));
}

}  // namespace

// Accepts two spellings of an entry: name, hash and bytes, or path, etag and size_bytes. One bad
// entry fails the whole manifest, with its index counted from 0.
Result<std::vector<ManifestSegment>> ParseManifestSegments(std::string_view body) {
  // The last argument turns exceptions off; invalid JSON comes back as a discarded value instead.
  nlohmann::json doc = nlohmann::json::parse(body, nullptr, false);
  if (doc.is_discarded()) return Error(ErrorCode::kInvalidInput, "the manifest is not JSON");
  if (!doc.is_array()) return Error(ErrorCode::kInvalidInput, "the manifest is not a JSON array");
  std::vector<ManifestSegment> out;
  out.reserve(doc.size());
  for (size_t i = 0; i < doc.size(); ++i) {
    const nlohmann::json& entry = doc[i];
    if (!entry.is_object()) return Invalid(i, "not an object");
    std::string path;
    std::string name;
    if (!OptionalString(entry, "name", &name) || !OptionalString(entry, "path", &path))
      return Invalid(i, "a path that is not text");
    // "path" wins when both are given; "name" is the fallback.
    if (path.empty()) path = name;
    ManifestSegment s;
    std::string etag;
    // "etag" is looked at only when "hash" is absent, null or empty; the sizes below follow the
    // same pattern.
    if (!OptionalString(entry, "hash", &etag) || (etag.empty() && !OptionalString(entry, "etag", &etag)))
      return Invalid(i, "an etag that is not text");
    s.etag = CleanEtag(etag);
    if (!OptionalSize(entry, "bytes", &s.size_bytes) ||
        (s.size_bytes < 0 && !OptionalSize(entry, "size_bytes", &s.size_bytes)))
      return Invalid(i, "a size that is not a byte count");
    while (!path.empty() && path.front() == '/') path.erase(0, 1);
    // The first slash ends the container and later ones belong to the name: "/segs/a/b" gives
    // "segs" and "a/b". A path without a slash, or with nothing after it, is refused.
    const size_t slash = path.find('/');
    if (slash == std::string::npos || slash == 0 || slash + 1 == path.size())
      return Invalid(i, Format("%q names no container/object", path));
    s.container = path.substr(0, slash);
    s.name = path.substr(slash + 1);
    out.push_back(std::move(s));
  }
  return out;
}

Result<std::vector<ManifestSegment>> ReadSloManifest(Connection& connection, const std::string& container,
                                                     const std::string& object) {
  // The query asks for the manifest itself; a plain GET would return the joined contents of the
  // segments.
  StorageRequest req = StorageRequest::To("GET", container, object, "multipart-manifest=get");
  req.headers["Accept"] = "application/json";
  auto got = connection.Do(req);
  if (!got.ok()) return got.error();
  const HttpResponse& r = got.value();
  auto slo = r.headers.find("X-Static-Large-Object");
  // Without this test an ordinary object that happens to contain a JSON array could be read as a
  // manifest.
  if (slo == r.headers.end() || AsciiLower(slo->second) != "true")
    return Error(ErrorCode::kInvalidInput, Format("%s/%s is no static large object", container, object));
  auto parsed = ParseManifestSegments(r.body);
  if (!parsed.ok())
    return Error(parsed.error().code(), Format("%s/%s: %s", container, object, parsed.error().message()));
  return parsed;
}

// The returned function holds a reference to the connection, which must outlive it.
SegmentLookup HeadSegmentLookup(Connection& connection) {
  return [&connection](const ManifestSegment& s) -> Result<SegmentState> {
    auto head = connection.HeadObject(s.container, s.name);
    if (!head.ok()) return head.error();
    return SegmentState{head.value().size, CleanEtag(head.value().etag)};
  };
}

const char* SegmentProblemName(SegmentProblem::Kind kind) {
  // There is no default case, so the compiler can warn when a kind is added without a name.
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

// Reports at most one problem per distinct segment, in manifest order. The size is compared first,
// so a segment that differs in both size and etag is reported for its size. A failed lookup does
// not stop the others.
std::vector<SegmentProblem> CheckSegments(const std::vector<ManifestSegment>& segments, const SegmentLookup& lookup) {
  std::vector<SegmentProblem> problems;
  std::set<std::pair<std::string, std::string>> seen;
  for (const auto& s : segments) {
    // A segment listed again was reported (or found whole) at its first listing.
    if (!seen.emplace(s.container, s.name).second) continue;
    Result<SegmentState> found = lookup(s);
    SegmentProblem p;
    p.segment = s;
    if (!found.ok()) {
      // Only a not-found answer proves the segment missing; any other error leaves its state
      // unknown.
      p.kind = found.error().IsNotFound() ? SegmentProblem::Kind::kMissing : SegmentProblem::Kind::kUnchecked;
      p.detail = found.error().message();
      problems.push_back(std::move(p));
      continue;
    }
    p.found = found.value();
    // A negative size or an empty etag means the manifest recorded none, so that comparison is
    // skipped.
    if (s.size_bytes >= 0 && p.found.bytes != s.size_bytes) {
      p.kind = SegmentProblem::Kind::kSizeDiffers;
      problems.push_back(std::move(p));
    } else if (!s.etag.empty() && p.found.etag != s.etag) {
      p.kind = SegmentProblem::Kind::kEtagDiffers;
      problems.push_back(std::move(p));
    }
  }
  return problems;
}

std::string SegmentReport::Summary() const {
  std::string missing;
  std::string different;
  for (const SegmentProblem& f : faults) {
    const bool gone = f.kind == SegmentProblem::Kind::kMissing;
    // Everything that is not missing goes into the second list, including segments that could not
    // be checked, with their reason.
    std::string& list = gone ? missing : different;
    if (!list.empty()) list += ", ";
    list += f.segment.Path();
    if (f.kind == SegmentProblem::Kind::kSizeDiffers)
      list += Format(" (size %d, listed %d)", f.found.bytes, f.segment.size_bytes);
    else if (f.kind == SegmentProblem::Kind::kEtagDiffers)
      list += Format(" (etag %s, listed %s)", f.found.etag, f.segment.etag);
    else if (f.kind == SegmentProblem::Kind::kUnchecked)
      list += " (" + f.detail + ")";
  }
  // CheckSegments gives at most one fault per segment, so this unsigned subtraction cannot wrap.
  std::string out = Format("%d of %d segments are as listed", segments.size() - faults.size(), segments.size());
  if (!missing.empty()) out += "; missing: " + missing;
  if (!different.empty()) out += "; different: " + different;
  return out;
}

Result<SegmentReport> VerifySegments(Connection& connection, const std::string& container, const std::string& object) {
  auto manifest = ReadSloManifest(connection, container, object);
  if (!manifest.ok()) return manifest.error();
  SegmentReport report;
  report.segments = std::move(manifest.value());
  if (report.segments.empty())
    return Error(ErrorCode::kInvalidInput, Format("%s/%s: the manifest lists no segment", container, object));

  // A folder-like prefix that several segments share is listed once; the rest, and any segment
  // its listing does not show as recorded, are asked for one by one.
  std::map<std::pair<std::string, std::string>, size_t> groups;
  for (const ManifestSegment& s : report.segments) {
    const size_t cut = s.name.rfind('/');
    // The prefix keeps its slash: "a/b/0001" counts for "a/b/", which does not also match "a/bc/".
    // Names without a slash join no group and are asked for singly.
    if (cut != std::string::npos) ++groups[{s.container, s.name.substr(0, cut + 1)}];
  }
  std::map<std::pair<std::string, std::string>, SegmentState> listed;
  for (const auto& [key, members] : groups) {
    if (members < kListingThreshold) continue;
    // Named copies: a structured binding cannot be captured by the lambda with every compiler.
    const std::string& seg_container = key.first;
    const std::string& prefix = key.second;
    // The listing may also bring objects the manifest does not name; they stay in the map and are
    // simply not looked up.
    Error e = connection.ListObjectsEach(seg_container, prefix, [&](ObjectEntry&& entry) {
      listed[{seg_container, entry.name}] = SegmentState{entry.bytes, CleanEtag(entry.hash)};
    });
    ++report.listings;
    // A failed listing ends the check; there is no fallback to single requests for that prefix.
    if (!e.ok()) return Error(e.code(), Format("listing %s/%s: %s", seg_container, prefix, e.message()));
  }
  const SegmentLookup by_head = HeadSegmentLookup(connection);
  Error unchecked;  // the first HEAD that neither found nor missed its segment
  report.faults = CheckSegments(report.segments, [&](const ManifestSegment& s) -> Result<SegmentState> {
    if (auto it = listed.find({s.container, s.name}); it != listed.end()) {
      const SegmentState& l = it->second;
      // The same conditions as in CheckSegments, so an answer taken from a listing never becomes a
      // fault. Where a listing lacks the segment or disagrees, the HEAD below decides, and every
      // fault rests on a HEAD.
      if ((s.size_bytes < 0 || l.bytes == s.size_bytes) && (s.etag.empty() || l.etag == s.etag)) return l;
    }
    ++report.heads;
    Result<SegmentState> head = by_head(s);
    // Only the first such error is kept. CheckSegments still goes through the remaining segments.
    if (!head.ok() && !head.error().IsNotFound() && unchecked.ok())
      unchecked = Error(head.error().code(), Format("HEAD %s: %s", s.Path(), head.error().message()));
    return head;
  });
  // The report is dropped in this case, so one that is returned holds no kUnchecked fault.
  if (!unchecked.ok()) return unchecked;
  return report;
}

// Returns the part of a segment name that depends only on the object's name. "ab" has the hex 6162
// and gives "segments/616/2". A max_name_length of 0 means no limit.
std::string OwnSegmentPrefix(const std::string& object_name, size_t max_name_length) {
  // The writer's segment name: "segments/" + 3 + "/" + (hex - 3) + "/" + 16 digits, its hex
  // being the name's bytes, 32 random bytes and the SHA-1 of empty input.
  const size_t fixed_hex = 2 * (32 + 20);
  size_t name_bytes = object_name.size();
  if (max_name_length > 0) {
    // 27 is the length of "segments/", the two further slashes and the 16 digits. A limit of 255
    // leaves (255 - 27 - 104) / 2 = 62 bytes of the name. The comparison comes first because the
    // unsigned subtraction would wrap for a small limit.
    const size_t room = max_name_length > 27 + fixed_hex ? (max_name_length - 27 - fixed_hex) / 2 : 0;
    name_bytes = std::min(name_bytes, room);
  }
  const std::string hex = HexEncode(std::string_view(object_name.data(), name_bytes));
  // Names of at most one byte have fewer than three hex digits; the writer's slash then falls
  // inside the random part, so the prefix stops before it.
  if (hex.size() < 3) return "segments/" + hex;
  return "segments/" + hex.substr(0, 3) + "/" + hex.substr(3);
}

// Checks the whole shape of the path, not just its beginning, because the prefix of "ab" also
// begins the segment names of "abc".
bool IsOwnSegment(const std::string& path, const std::string& seg_container, const std::string& object_name,
                  size_t max_name_length) {
  // The length is tested first, which makes the index in the last condition valid.
  if (path.size() <= seg_container.size() + 1 || path.compare(0, seg_container.size(), seg_container) != 0 ||
      path[seg_container.size()] != '/')
    return false;
  const std::string name = path.substr(seg_container.size() + 1);
  const std::string own = OwnSegmentPrefix(object_name, max_name_length);
  if (name.compare(0, own.size(), own) != 0) return false;
  // "segments/" abc "/" hex... "/" 16 digits.
  const std::string head = "segments/";
  // The smallest name has three hex digits, a slash, at least one more digit, and a slash with 16
  // digits (17). This keeps the offsets used below inside the string.
  if (name.size() < head.size() + 3 + 1 + 1 + 17 || name[head.size() + 3] != '/') return false;
  const size_t last = name.rfind('/');
  // The last slash must stand exactly 16 characters before the end.
  if (last != name.size() - 17) return false;
  for (size_t i = last + 1; i < name.size(); ++i)
    if (name[i] < '0' || name[i] > '9') return false;
  // Joins the two hex parts without their slash. A further slash in between would fail the
  // character test that follows.
  const std::string hex = name.substr(head.size(), 3) + name.substr(head.size() + 4, last - head.size() - 4);
  for (char c : hex)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  // Counts the hex digits in the prefix, leaving out the slash after the third: "segments/616/2"
  // has 14 characters, less 9 and 1, which is 4.
  const size_t name_hex = own.size() - head.size() - (own.size() > head.size() + 3 ? 1 : 0);
  // The exact length separates objects whose names begin alike: a segment of "ab" has 4 + 104 =
  // 108 hex digits, one of "abc" 110.
  return hex.size() == name_hex + 2 * (32 + 20);
}

}  // namespace vesk
