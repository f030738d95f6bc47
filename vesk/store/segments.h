// The segments of a large object: reading a Static Large Object's manifest (the segment list
// the cluster keeps for it, dedup manifests included) and checking that every segment it lists
// still exists with the recorded size and Etag. Pure functions over a connection; any thread
// (each call uses the connection it is given; a Connection may be shared by threads).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "vesk/base/error.h"
#include "vesk/store/connection.h"

namespace vesk {

// One segment a manifest lists.
struct ManifestSegment {
  std::string container;
  std::string name;
  std::string etag;    // lower case, without quotes; empty when the manifest records none
  int64_t bytes = -1;  // -1 when the manifest records no size
};

// The segment list of the Static Large Object `container`/`object`, in order, read with
// "multipart-manifest=get". An object that is no Static Large Object is an error with code
// kInvalidInput.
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

// ReadSloManifest, then CheckSegments with `lookup` (HEAD of each segment when null).
[[nodiscard]] Result<std::vector<SegmentProblem>> VerifySegments(Connection& connection, const std::string& container,
                                                                 const std::string& object,
                                                                 const SegmentLookup* lookup = nullptr);

}  // namespace vesk
