// Verification of a large object's segments: reads the segment list of a Static Large Object or
// dedup manifest and confirms that every segment it names exists with the size and Etag the
// manifest records (before an archived file goes, and for the operator's verify command). Also
// the layout rule of the segments the segmented writer creates for an object. Pure functions
// over a connection; safe from any thread (each call uses the connection it is given).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "vesk/base/error.h"
#include "vesk/store/connection.h"

namespace vesk {

// One segment as a manifest lists it.
struct ManifestSegment {
  std::string container;
  std::string name;
  std::string etag;         // lower case, no quotes; empty when the manifest gives none
  int64_t size_bytes = -1;  // -1 when the manifest gives none
  std::string Path() const { return container + "/" + name; }
};

// The segment list of a manifest body, in either form the cluster hands out: as stored
// ("multipart-manifest=get": "name", "hash", "bytes") or as uploaded ("format=raw": "path",
// "etag", "size_bytes"). An error (invalid input) for a body that is not a JSON array, an
// entry that is not an object or names no "container/object", or a field of the wrong type;
// never an exception.
[[nodiscard]] Result<std::vector<ManifestSegment>> ParseManifestSegments(std::string_view body);

// The segment list of the Static Large Object `container`/`object`, in order, read with
// "multipart-manifest=get". An object that is no Static Large Object, or whose manifest cannot
// be parsed, is an error with code kInvalidInput.
[[nodiscard]] Result<std::vector<ManifestSegment>> ReadSloManifest(Connection& connection, const std::string& container,
                                                                   const std::string& object);

// What a segment is in the cluster: its size and Etag (lower case, without quotes).
struct SegmentState {
  int64_t bytes = 0;
  std::string etag;
};
// Looks a segment up; an error with code kNotFound when it does not exist.
using SegmentLookup = std::function<Result<SegmentState>(const ManifestSegment&)>;
// The lookup by HEAD of the segment.
SegmentLookup HeadSegmentLookup(Connection& connection);

// A segment that is missing or differs from what the manifest records.
struct SegmentProblem {
  enum class Kind { kMissing, kSizeDiffers, kEtagDiffers, kUnchecked };
  Kind kind = Kind::kMissing;
  ManifestSegment segment;
  SegmentState found;  // what the lookup found (kSizeDiffers, kEtagDiffers)
  std::string detail;  // the lookup's error (kUnchecked: it neither found nor missed it)
};
// "missing segment", "segment size differs", "segment etag differs", "segment not checked"
const char* SegmentProblemName(SegmentProblem::Kind kind);

// Checks every segment of `segments` with `lookup` (a segment listed several times, as dedup
// chunks can be, is looked up once). Returns the problems in manifest order; empty when every
// segment is whole.
std::vector<SegmentProblem> CheckSegments(const std::vector<ManifestSegment>& segments, const SegmentLookup& lookup);

struct SegmentReport {
  std::vector<ManifestSegment> segments;  // every segment the manifest lists, in order
  std::vector<SegmentProblem> faults;     // the missing or different ones, in manifest order
  int listings = 0;                       // listing requests sent to check them
  int heads = 0;                          // HEADs sent to check them
  bool ok() const { return faults.empty(); }
  // "3 of 4 segments are as listed; missing: c/s/2; different: c/s/3 (size 10, listed 12)"
  std::string Summary() const;
};

// Reads the manifest of `container`/`object` and checks each segment. Segments that share a
// folder-like prefix (the segmented writer's layout) are checked with listings of their
// container by that prefix, one page per thousand; shared dedup chunks, named by their MD5, by
// a HEAD each; a segment a listing does not show as recorded (a listing may trail a write) by
// a HEAD too. An error when the manifest cannot be read or parsed, is empty, or a check got no
// definite answer; otherwise the report, whose faults name the segments that are missing or
// differ.
[[nodiscard]] Result<SegmentReport> VerifySegments(Connection& connection, const std::string& container,
                                                   const std::string& object);

// The start every segment name the segmented writer makes for `object_name` shares:
// "segments/" + the first three hexadecimal digits of the name's bytes + "/" + the rest (as
// many bytes of the name as a segment name of `max_name_length` leaves room for).
std::string OwnSegmentPrefix(const std::string& object_name, size_t max_name_length);

// True when `path` ("container/name") is a segment the writer could have made for
// `object_name` in `seg_container`: the name lies under the object's own segment prefix and has
// the writer's shape (prefix, random and digest hexadecimal digits, "/", 16 decimal digits).
bool IsOwnSegment(const std::string& path, const std::string& seg_container, const std::string& object_name,
                  size_t max_name_length);

}  // namespace vesk
