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

std::string CleanEtag(std::string etag) {
  if (etag.size() >= 2 && etag.front() == '"' && etag.back() == '"') etag = etag.substr(1, etag.size() - 2);
  return AsciiLower(etag);
}

// A string member: absent or null gives "", a string its text, anything else an error.
bool OptionalString(const nlohmann::json& entry, const char* key, std::string* out) {
  auto it = entry.find(key);
  if (it == entry.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  *out = it->get<std::string>();
  return true;
}

// A byte count: absent or null gives -1, a non-negative integer within 63 bits its value,
// anything else (a fraction, a text, a sign, a number too large) an error.
bool OptionalSize(const nlohmann::json& entry, const char* key, int64_t* out) {
  auto it = entry.find(key);
  if (it == entry.end() || it->is_null()) return true;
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

// The segment's state as a listing entry or a HEAD shows it; empty when it is as listed.
std::string Difference(const ManifestSegment& s, int64_t bytes, const std::string& etag) {
  std::string why;
  if (s.size_bytes >= 0 && bytes != s.size_bytes) why = Format("size %d, listed %d", bytes, s.size_bytes);
  if (!s.etag.empty() && CleanEtag(etag) != s.etag) {
    if (!why.empty()) why += ", ";
    why += Format("etag %s, listed %s", CleanEtag(etag), s.etag);
  }
  return why;
}

}  // namespace

Result<std::vector<ManifestSegment>> ParseManifestSegments(std::string_view body) {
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
    if (path.empty()) path = name;
    ManifestSegment s;
    std::string etag;
    if (!OptionalString(entry, "hash", &etag) || (etag.empty() && !OptionalString(entry, "etag", &etag)))
      return Invalid(i, "an etag that is not text");
    s.etag = CleanEtag(etag);
    if (!OptionalSize(entry, "bytes", &s.size_bytes) ||
        (s.size_bytes < 0 && !OptionalSize(entry, "size_bytes", &s.size_bytes)))
      return Invalid(i, "a size that is not a byte count");
    while (!path.empty() && path.front() == '/') path.erase(0, 1);
    const size_t slash = path.find('/');
    if (slash == std::string::npos || slash == 0 || slash + 1 == path.size())
      return Invalid(i, Format("%q names no container/object", path));
    s.container = path.substr(0, slash);
    s.name = path.substr(slash + 1);
    out.push_back(std::move(s));
  }
  return out;
}

std::string SegmentReport::Summary() const {
  std::string missing;
  std::string different;
  for (const SegmentFault& f : faults) {
    std::string& list = f.why == "missing" ? missing : different;
    if (!list.empty()) list += ", ";
    list += f.segment.Path();
    if (f.why != "missing") list += " (" + f.why + ")";
  }
  std::string out = Format("%d of %d segments are as listed", segments.size() - faults.size(), segments.size());
  if (!missing.empty()) out += "; missing: " + missing;
  if (!different.empty()) out += "; different: " + different;
  return out;
}

Result<SegmentReport> VerifySegments(Connection& connection, const std::string& container, const std::string& object) {
  auto got = connection.Do(StorageRequest::To("GET", container, object, "multipart-manifest=get"));
  if (!got.ok()) return got.error();
  auto parsed = ParseManifestSegments(got.value().body);
  if (!parsed.ok())
    return Error(parsed.error().code(), Format("%s/%s: %s", container, object, parsed.error().message()));
  SegmentReport report;
  report.segments = std::move(parsed.value());
  if (report.segments.empty())
    return Error(ErrorCode::kInvalidInput, Format("%s/%s: the manifest lists no segment", container, object));

  // Segments by container and folder-like prefix; a prefix that several segments share is
  // listed once, the rest are asked for one by one.
  std::map<std::pair<std::string, std::string>, std::vector<size_t>> groups;
  for (size_t i = 0; i < report.segments.size(); ++i) {
    const ManifestSegment& s = report.segments[i];
    const size_t cut = s.name.rfind('/');
    groups[{s.container, cut == std::string::npos ? std::string() : s.name.substr(0, cut + 1)}].push_back(i);
  }
  std::vector<size_t> by_head;
  for (const auto& [key, members] : groups) {
    const auto& [seg_container, prefix] = key;
    if (prefix.empty() || members.size() < kListingThreshold) {
      by_head.insert(by_head.end(), members.begin(), members.end());
      continue;
    }
    std::set<std::string> wanted;
    for (size_t i : members) wanted.insert(report.segments[i].name);
    std::map<std::string, ObjectEntry> seen;
    Error listed = connection.ListObjectsEach(seg_container, prefix, [&](ObjectEntry&& e) {
      if (wanted.count(e.name)) seen.emplace(e.name, std::move(e));
    });
    ++report.listings;
    if (listed) return Error(listed.code(), Format("listing %s/%s: %s", seg_container, prefix, listed.message()));
    for (size_t i : members) {
      const ManifestSegment& s = report.segments[i];
      auto it = seen.find(s.name);
      if (it == seen.end()) {
        by_head.push_back(i);  // the listing may not show it yet
        continue;
      }
      if (std::string why = Difference(s, it->second.bytes, it->second.hash); !why.empty())
        report.faults.push_back({s, why});
    }
  }
  for (size_t i : by_head) {
    const ManifestSegment& s = report.segments[i];
    auto head = connection.HeadObject(s.container, s.name);
    ++report.heads;
    if (!head.ok()) {
      if (head.error().IsNotFound()) {
        report.faults.push_back({s, "missing"});
        continue;
      }
      return Error(head.error().code(), Format("HEAD %s: %s", s.Path(), head.error().message()));
    }
    if (std::string why = Difference(s, head.value().size, head.value().etag); !why.empty())
      report.faults.push_back({s, why});
  }
  return report;
}

std::string OwnSegmentPrefix(const std::string& object_name, size_t max_name_length) {
  // The writer's segment name: "segments/" + 3 + "/" + (hex - 3) + "/" + 16 digits, its hex
  // being the name's bytes, 32 random bytes and the SHA-1 of empty input.
  const size_t fixed_hex = 2 * (32 + 20);
  size_t name_bytes = object_name.size();
  if (max_name_length > 0) {
    const size_t room = max_name_length > 27 + fixed_hex ? (max_name_length - 27 - fixed_hex) / 2 : 0;
    name_bytes = std::min(name_bytes, room);
  }
  const std::string hex = HexEncode(std::string_view(object_name.data(), name_bytes));
  if (hex.size() < 3) return "segments/" + hex;
  return "segments/" + hex.substr(0, 3) + "/" + hex.substr(3);
}

bool IsOwnSegment(const std::string& path, const std::string& seg_container, const std::string& object_name,
                  size_t max_name_length) {
  if (path.size() <= seg_container.size() + 1 || path.compare(0, seg_container.size(), seg_container) != 0 ||
      path[seg_container.size()] != '/')
    return false;
  const std::string name = path.substr(seg_container.size() + 1);
  const std::string own = OwnSegmentPrefix(object_name, max_name_length);
  if (name.compare(0, own.size(), own) != 0) return false;
  // "segments/" abc "/" hex... "/" 16 digits.
  const std::string head = "segments/";
  if (name.size() < head.size() + 3 + 1 + 1 + 17 || name[head.size() + 3] != '/') return false;
  const size_t last = name.rfind('/');
  if (last != name.size() - 17) return false;
  for (size_t i = last + 1; i < name.size(); ++i)
    if (name[i] < '0' || name[i] > '9') return false;
  const std::string hex = name.substr(head.size(), 3) + name.substr(head.size() + 4, last - head.size() - 4);
  for (char c : hex)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  const size_t name_hex = own.size() - head.size() - (own.size() > head.size() + 3 ? 1 : 0);
  return hex.size() == name_hex + 2 * (32 + 20);
}

}  // namespace vesk
