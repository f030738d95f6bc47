/*
 * Runs CheckSegments against an in-memory table instead of a cluster: the lookup callback answers
 * for a manifest entry with a size and etag or an error, and the comparison turns the answers into
 * a list of problems in manifest order. The callback counts its calls, which shows that a repeated
 * segment is not asked for twice.
 */
#include "vesk/store/segments.h"

#include <map>

#include <gtest/gtest.h>

namespace vesk {
namespace {

// Every kind of segment fault against a cluster described by a table; a segment listed twice
// (a dedup chunk that repeats) is looked up and reported once.
TEST(Segments, CheckSegmentsReportsEachFaultOnce) {
  const std::map<std::string, SegmentState> cluster = {
      {"whole", {10, "aaa"}}, {"short", {9, "bbb"}}, {"other", {10, "zzz"}}, {"norecord", {5, "ddd"}}};
  int lookups = 0;
  const SegmentLookup lookup = [&](const ManifestSegment& s) -> Result<SegmentState> {
    ++lookups;
    if (s.name == "busy") return Error(ErrorCode::kTimeout, "Timeout when reading or writing data");
    auto it = cluster.find(s.name);
    if (it == cluster.end()) return Error(ErrorCode::kNotFound, "Object Not Found");
    return it->second;
  };
  // Of the seven entries "gone" repeats, so six lookups are due; "whole" and "norecord" pass, the
  // latter because an empty etag and size -1 leave nothing to compare, and 6 - 2 = 4 problems
  // remain.
  const std::vector<ManifestSegment> manifest = {
      {"segs", "whole", "aaa", 10}, {"segs", "gone", "ccc", 10}, {"segs", "short", "bbb", 10},
      {"segs", "other", "ccc", 10}, {"segs", "gone", "ccc", 10}, {"segs", "busy", "eee", 1},
      {"segs", "norecord", "", -1},
  };
  const auto problems = CheckSegments(manifest, lookup);
  EXPECT_EQ(lookups, 6);
  ASSERT_EQ(problems.size(), 4u);
  EXPECT_EQ(problems[0].kind, SegmentProblem::Kind::kMissing);
  EXPECT_EQ(problems[0].segment.name, "gone");
  EXPECT_EQ(problems[1].kind, SegmentProblem::Kind::kSizeDiffers);
  EXPECT_EQ(problems[1].found.bytes, 9);
  EXPECT_EQ(problems[2].kind, SegmentProblem::Kind::kEtagDiffers);
  EXPECT_EQ(problems[2].found.etag, "zzz");
  EXPECT_EQ(problems[3].kind, SegmentProblem::Kind::kUnchecked);
  EXPECT_EQ(std::string(SegmentProblemName(problems[3].kind)), "segment not checked");
  EXPECT_TRUE(CheckSegments({{"segs", "whole", "aaa", 10}}, lookup).empty());
}

}  // namespace
}  // namespace vesk
