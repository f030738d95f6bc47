// Segment verification of large objects against the local Swift, the segment layout rule, and
// the typed reads of the cluster's JSON documents fed hostile text.
#include "vesk/store/segment_check.h"

#include <gtest/gtest.h>

#include <map>

#include <string>
#include <vector>

#include "tests/support/support.h"
#include "tests/support/upload_support.h"
#include "vesk/store/cluster_info.h"
#include "vesk/store/connection.h"
#include "vesk/store/segmented_writer.h"
#include "vesk/store/swift_object.h"

namespace vesk {
namespace {

using test::Eventually;
using test::PseudoRandomBytes;

class SegmentCheck : public test::UploadFixture {
 protected:
  std::string Tag() const override { return "segcheck"; }
};

// A manifest answers a HEAD with its size and metadata whatever became of its segments: only
// the segments themselves tell whether the object can be read.
TEST_F(SegmentCheck, FindsMissingAndDifferentSegmentsOfALargeObject) {
  Connection& conn = scratch_->conn();
  const uint64_t mb = 1 << 20;
  // 3.5 MiB cut at 1 MiB is 3670016 bytes in four segments: three full ones and a last one of
  // 524288. The tail's size matters below, where it is replaced by a body of the same length.
  const std::string content = PseudoRandomBytes(3 * mb + mb / 2, 11);
  SwiftObject job = Job("big.bin", mb, content, MakeFolder());
  ASSERT_EQ(job.Put(conn), static_cast<int64_t>(content.size()));
  std::vector<std::string> segments;
  // Swift may update a container listing some time after the objects are written, so the segment
  // names are polled for. The captured vector is overwritten on each try and must hold exactly
  // four names before [1] and [3] are indexed below.
  ASSERT_TRUE(Eventually([&] {
    segments = Segments();
    return segments.size() == 4;
  }));

  auto whole = VerifySegments(conn, scratch_->container(), "big.bin");
  ASSERT_TRUE(whole.ok()) << whole.error().message();
  EXPECT_TRUE(whole.value().ok()) << whole.value().Summary();
  EXPECT_EQ(whole.value().segments.size(), 4u);
  EXPECT_EQ(whole.value().listings, 1);  // one listing by the object's segment prefix
  EXPECT_EQ(whole.value().heads, 0);

  // One segment deleted, another replaced by other bytes of the same size.
  ASSERT_TRUE(conn.DeleteObject(scratch_->segments(), segments[1]).ok());
  // mb / 2 bytes of 'x' match the last segment's 524288 bytes, so a size comparison passes and
  // only the MD5 etag can give the change away.
  ASSERT_TRUE(
      conn.PutObject(scratch_->segments(), segments[3], Body::Bytes(std::string(mb / 2, 'x')), true, "", "", {}).ok());
  auto broken = VerifySegments(conn, scratch_->container(), "big.bin");
  ASSERT_TRUE(broken.ok()) << broken.error().message();
  ASSERT_EQ(broken.value().faults.size(), 2u) << broken.value().Summary();
  EXPECT_EQ(broken.value().faults[0].segment.name, segments[1]);
  EXPECT_EQ(broken.value().faults[0].kind, SegmentProblem::Kind::kMissing);
  EXPECT_EQ(broken.value().faults[1].segment.name, segments[3]);
  EXPECT_EQ(broken.value().faults[1].kind, SegmentProblem::Kind::kEtagDiffers);
  EXPECT_NE(broken.value().Summary().find("2 of 4 segments are as listed; missing: " + scratch_->segments() + "/" +
                                          segments[1]),
            std::string::npos)
      << broken.value().Summary();

  // Not a large object: its body is no segment list.
  ASSERT_TRUE(conn.PutObject(scratch_->container(), "plain.txt", Body::Bytes("plain"), true, "", "", {}).ok());
  EXPECT_TRUE(VerifySegments(conn, scratch_->container(), "plain.txt").error().IsInvalidInput());
}

// Dedup chunks are shared names without a common prefix: each is asked for by a HEAD.
TEST_F(SegmentCheck, ChecksSharedChunksOneByOne) {
  Connection& conn = scratch_->conn();
  std::string manifest = "[";
  std::vector<std::string> chunks;
  for (int i = 0; i < 3; ++i) {
    // Sizes 4096, 4097 and 4098 and seeds 20 to 22 give three different contents. As each object
    // is named by the MD5 of its bytes, chunks.back() serves both as name and as etag in the
    // manifest.
    const std::string chunk = PseudoRandomBytes(4096 + i, 20 + i);
    chunks.push_back(get_md5_from_bytes(chunk));
    ASSERT_TRUE(conn.PutObject(scratch_->segments(), chunks.back(), Body::Bytes(chunk), true, "", "", {}).ok());
    manifest += std::string(i ? "," : "") + "{\"path\":\"" + scratch_->segments() + "/" + chunks.back() +
                "\",\"etag\":\"" + chunks.back() + "\",\"size_bytes\":" + std::to_string(4096 + i) + "}";
  }
  manifest += "]";
  // multipart-manifest=put makes Swift store the JSON as a static large object instead of as plain
  // data. Swift checks the listed segments while it handles this request, so the chunk can be
  // deleted only after the manifest is in place.
  StorageRequest put = StorageRequest::To("PUT", scratch_->container(), "dedup.bin", "multipart-manifest=put");
  put.has_body = true;
  put.body = Body::Bytes(manifest);
  ASSERT_TRUE(conn.Do(put).ok());
  ASSERT_TRUE(conn.DeleteObject(scratch_->segments(), chunks[2]).ok());

  auto report = VerifySegments(conn, scratch_->container(), "dedup.bin");
  ASSERT_TRUE(report.ok()) << report.error().message();
  EXPECT_EQ(report.value().listings, 0);
  // The deleted chunk costs a HEAD too: its 404 is what turns into kMissing, so three chunks give
  // three requests and one fault.
  EXPECT_EQ(report.value().heads, 3);
  ASSERT_EQ(report.value().faults.size(), 1u);
  EXPECT_EQ(report.value().faults[0].segment.name, chunks[2]);
  EXPECT_EQ(report.value().faults[0].kind, SegmentProblem::Kind::kMissing);
}

TEST(SegmentLayout, OnlyTheWritersOwnSegmentsOfTheObject) {
  const unsigned char random[32] = {1, 2, 3};
  // A segment path is the container, the prefix from MakePrefix and a slash with a 16-digit
  // number. That tail is 17 characters, which is what the substr in the table cuts off to leave a
  // bare prefix.
  const std::string made = SegmentedWriter::MakePrefix("docs/a.bin", random, 1024) + "/0000000000000001";
  const std::string chunk = "0123456789abcdef0123456789abcdef";
  struct Case {
    std::string path;
    std::string object;
    bool own;
  };
  const std::vector<Case> cases = {
      {"segs/" + made, "docs/a.bin", true},
      {"other/" + made, "docs/a.bin", false},                             // another segment container
      {"segs/" + made, "docs/b.bin", false},                              // another object's layout
      {"segs/" + chunk, "docs/a.bin", false},                             // a dedup chunk
      {"segs/" + made.substr(0, made.size() - 17), "docs/a.bin", false},  // no segment number
      {"segs/" + made + "x", "docs/a.bin", false},
      {"segs/segments/", "docs/a.bin", false},
      {"segs/" + SegmentedWriter::MakePrefix("a", random, 1024) + "/0000000000000002", "a", true},
  };
  // The last argument is the same 1024 that went into MakePrefix, so the rejected cases fail on
  // container, object name or shape of the path and not on segment size.
  for (const auto& c : cases) EXPECT_EQ(IsOwnSegment(c.path, "segs", c.object, 1024), c.own) << c.path;
  // A name cut short for a cluster's name limit keeps the same rule.
  const std::string longname(600, 'n');
  EXPECT_TRUE(IsOwnSegment("segs/" + SegmentedWriter::MakePrefix(longname, random, 1024) + "/0000000000000001", "segs",
                           longname, 1024));
}

// Hostile documents: each parser answers with a value or an error, never an exception.
const std::vector<std::string>& HostileDocuments() {
  static const std::vector<std::string> docs = [] {
    // The numbers sit at the edges of the types: 18446744073709551615 is 2^64 - 1, which fits an
    // unsigned but not a signed 64-bit integer, and 1e400 is beyond a double. Others put null,
    // strings, arrays or objects where a number or text is read, or break off in mid-document.
    std::vector<std::string> d = {
        "",
        "null",
        "[",
        "[{\"name\":",
        "{\"name\":\"a\"}",
        "[null]",
        "[1, \"x\", true]",
        "[{\"name\":null,\"bytes\":null,\"hash\":null}]",
        "[{\"name\":5,\"bytes\":\"12\",\"hash\":7}]",
        "[{\"name\":\"a\",\"bytes\":-1}]",
        "[{\"name\":\"a\",\"bytes\":1.5}]",
        "[{\"name\":\"a\",\"bytes\":99999999999999999999999999999}]",
        "[{\"name\":\"a\",\"bytes\":18446744073709551615}]",
        "[{\"name\":\"a\",\"bytes\":1e400}]",
        "[{\"name\":\"a\",\"last_modified\":12}]",
        "[{\"name\":\"a\",\"last_modified\":\"yesterday\"}]",
        "[{\"subdir\":null}]",
        "[{\"path\":\"/c/o\",\"etag\":[],\"size_bytes\":{}}]",
        "{\"slo\":null,\"swift\":{\"policies\":{\"name\":1},\"version\":2,\"max_object_name_length\":-5}}",
        "{\"slo\":{\"min_segment_size\":1e300},\"bulk_delete\":{\"max_deletes_per_request\":\"many\"}}",
        "{\"slo\":{\"min_segment_size\":-1},\"swift\":{\"policies\":[null,{\"name\":null},{\"name\":\"p\","
        "\"default\":\"yes\"}]}}",
        "\xff\xfe\x00garbage",
    };
    // Nesting 100000 deep could exhaust the stack of code that takes one call per level; the
    // balanced text is complete JSON and the next one never closes.
    d.push_back(std::string(100000, '[') + std::string(100000, ']'));
    d.push_back(std::string(100000, '['));
    // Here the depth sits under a key the cluster info reader looks up, so it can be met by the
    // typed reads as well as by the parser.
    d.push_back("{\"slo\":" + std::string(50000, '[') + std::string(50000, ']') + "}");
    return d;
  }();
  return docs;
}

TEST(HostileJson, ListingManifestAndInfoNeverThrow) {
  for (const std::string& doc : HostileDocuments()) {
    SCOPED_TRACE(doc.substr(0, 80));
    EXPECT_NO_THROW({
      auto page = ParseListingPage(doc);
      auto segments = ParseManifestSegments(doc);
      auto info = ParseClusterInfo(doc);
      if (info.ok()) {
        SwiftInfo swift = SwiftInfoOf(info.value());
        UploadLimits limits = UploadLimitsOf(info.value());
        // A negative minimum pushed into an unsigned type would land in the upper half: -1 becomes
        // 2^64 - 1. Staying below 2^63 shows that such a value was not taken over.
        EXPECT_LT(limits.min_segment_size, 1ull << 63);
        (void)swift;
      }
      (void)page;
      (void)segments;
    });
  }
  // Wrong types make the page or the manifest an error, not an entry with made-up values.
  EXPECT_TRUE(ParseListingPage("[{\"name\":\"a\",\"bytes\":null}]").error().IsInvalidInput());
  EXPECT_TRUE(ParseListingPage("[{\"name\":\"a\",\"bytes\":\"12\"}]").error().IsInvalidInput());
  EXPECT_TRUE(ParseListingPage("[{\"name\":null,\"bytes\":12}]").error().IsInvalidInput());
  EXPECT_TRUE(ParseListingPage("[{\"name\":\"a\",\"bytes\":1e400}]").error().IsInvalidInput());
  EXPECT_TRUE(ParseManifestSegments("[{\"name\":\"/c/o\",\"bytes\":\"12\"}]").error().IsInvalidInput());
  EXPECT_TRUE(ParseManifestSegments("[{\"name\":\"/c\"}]").error().IsInvalidInput());
  // Well-formed documents still read.
  auto page = ParseListingPage(
      R"([{"name":"a","bytes":3,"hash":"h","last_modified":"2024-01-02T03:04:05.123","slo_etag":"\"s\""},{"subdir":"d/"}])");
  ASSERT_TRUE(page.ok()) << page.error().message();
  ASSERT_EQ(page.value().size(), 2u);
  EXPECT_EQ(page.value()[0].bytes, 3);
  EXPECT_EQ(page.value()[0].slo_etag, "s");
  // 03:04:05 on 2 January 2024, read as UTC, is 1704067200 + 86400 + 11045 seconds; the .123
  // fraction is dropped.
  EXPECT_EQ(page.value()[0].last_modified, 1704164645);
  EXPECT_TRUE(page.value()[1].pseudo_dir);
  auto segments =
      ParseManifestSegments(R"([{"name":"/c/s/1","hash":"\"AB\"","bytes":2},{"path":"c/s/2","etag":null}])");
  ASSERT_TRUE(segments.ok()) << segments.error().message();
  // Path() gives the name without its leading slash, and "name" and "path" are both accepted as
  // the key. The etag loses its quotes and is lowered from AB to ab, so it can be compared with a
  // plain MD5 text.
  EXPECT_EQ(segments.value()[0].Path(), "c/s/1");
  EXPECT_EQ(segments.value()[0].etag, "ab");
  // An absent size reads as -1, not 0, because 0 would be a real size to compare with.
  EXPECT_EQ(segments.value()[1].size_bytes, -1);
  auto info = ParseClusterInfo(R"({"slo":{"min_segment_size":5},"swift":{"max_object_name_length":256}})");
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(UploadLimitsOf(info.value()).min_segment_size, 5u);
  EXPECT_EQ(UploadLimitsOf(info.value()).max_name, 256u);
}

// Every kind of segment fault against a cluster described by a table; a segment listed twice
// (a dedup chunk that repeats) is looked up and reported once.
TEST(SegmentLookup, CheckSegmentsReportsEachFaultOnce) {
  const std::map<std::string, SegmentState> cluster = {
      {"whole", {10, "aaa"}}, {"short", {9, "bbb"}}, {"other", {10, "zzz"}}, {"norecord", {5, "ddd"}}};
  int lookups = 0;
  const SegmentLookup lookup = [&](const ManifestSegment& s) -> Result<SegmentState> {
    ++lookups;
    // A timeout says nothing about the segment, so it must come out as kUnchecked; only kNotFound
    // may be reported as missing.
    if (s.name == "busy") return Error(ErrorCode::kTimeout, "Timeout when reading or writing data");
    auto it = cluster.find(s.name);
    if (it == cluster.end()) return Error(ErrorCode::kNotFound, "Object Not Found");
    return it->second;
  };
  // Seven entries, six different segments: "gone" appears twice. "norecord" has an empty etag and
  // size -1, so there is nothing to compare and finding the object is enough.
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
  // "short" has the right etag but 9 bytes for 10, "other" has the right size but etag zzz for
  // ccc, so each comparison is tried alone.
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
