// Single and Static Large Object uploads against the local Swift; faults the cluster cannot
// show come from a forwarding proxy in front of it.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <functional>
#include <regex>
#include <thread>

#include <nlohmann/json.hpp>

#include "tests/support/support.h"
#include "tests/support/upload_support.h"
#include "vesk/base/format.h"
#include "vesk/stats/statistic.h"
#include "vesk/store/dedup_manifest.h"
#include "vesk/store/metadata.h"
#include "vesk/store/swift_object.h"

namespace vesk {
namespace {

using test::Eventually;
using test::LogCapture;
using test::LogHas;
using test::PseudoRandomBytes;
using test::ScratchPair;
using test::SwiftProxy;
using test::TempDir;
using test::UniqueName;
using test::WriteFile;

// The size test has to come first: with a tail longer than the text, the unsigned subtraction
// would wrap to a huge position and compare() would throw std::out_of_range. With it in front, a
// short path is simply not a match.
bool Ends(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Declaring Job here hides the base class's Job for calls by plain name, so both overloads reach
// it through UploadFixture::. A plain Job(...) inside the four-argument version would call itself
// without end. The three-argument version is for tests that need no folder settings of their own.
class UploadSwift : public test::UploadFixture {
 protected:
  std::string Tag() const override { return "slo"; }
  SwiftObject Job(const std::string& object, uint64_t seg_size, const std::string& content, const Folder& folder) {
    return UploadFixture::Job(object, seg_size, content, folder);
  }
  SwiftObject Job(const std::string& object, uint64_t seg_size, const std::string& content) {
    return UploadFixture::Job(object, seg_size, content, MakeFolder());
  }
};

TEST_F(UploadSwift, SizesReadBackWithDigestAndType) {
  struct Case {
    const char* what;
    uint64_t seg_size;
    size_t size;
    const char* object;
    size_t segments;  // 0: single object
  };
  // The sizes sit on both sides of the switch from single object to segments. A file as large as
  // one segment stays single, and one byte more gives two segments, 65536 + 1. The 17 MiB file
  // gives 5 + 5 + 5 + 2 MiB, so its read blocks end at 8 and 16 MiB, inside the second and the
  // fourth segment. A segment therefore has to be put together from more than one block.
  const Case cases[] = {
      {"empty file", 65536, 0, "docs/empty.txt", 0},
      {"exactly the segment size", 65536, 65536, "docs/exact.txt", 0},
      {"one byte more", 65536, 65537, "docs/plus-one.json", 2},
      {"several segments", 65536, 3 * 65536 + 17, "docs/several.txt", 4},
      {"small segment size", 1000, 4500, "small.bin", 5},
      {"segments across 8 MiB blocks", 5 * 1048576, 17 * 1048576, "big.txt", 4},
      {"single object over several read blocks", 8 * 1048576, 5 * 1048576 + 7, "blocks.txt", 0},
      {"many segments, two at a time", 100000, 25 * 100000 + 1, "many.bin", 26},
  };
  Connection& conn = scratch_->conn();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The second argument varies with the size, so the cases do not share one byte sequence, and
    // content left from another case would not pass for this one.
    const std::string content = PseudoRandomBytes(c.size, c.size + 1);
    SwiftObject job = Job(c.object, c.seg_size, content);
    // The counter keeps running over all cases, so a single upload is judged by its increase.
    // Exactly one more PUT means that the object was sent once and nothing went to the segment
    // container.
    const uint64_t puts_before = stat_->HTTPRequests.PUT.load();
    LogCapture log;
    EXPECT_EQ(job.Put(conn), static_cast<int64_t>(c.size));
    EXPECT_EQ(scratch_->Read(scratch_->container(), c.object), content);

    auto head = conn.HeadObject(scratch_->container(), c.object);
    ASSERT_TRUE(head.ok()) << head.error().message();
    EXPECT_EQ(head.value().headers[kMetaMD5], get_md5_from_bytes(content));
    EXPECT_EQ(head.value().content_type, ContentTypeFor(c.object));
    // The kind the cluster reports shows which path the upload took; the content read back would
    // be the same for both.
    EXPECT_EQ(head.value().kind, c.segments ? LargeObjectKind::Static : LargeObjectKind::None);
    // These count work in progress, so all three have to be back at zero once Put has returned.
    // FailurePathsReturnMinusOneWithTheirLines checks the same after failed uploads.
    EXPECT_EQ(stat_->InProgress.SLO.load(), 0);
    EXPECT_EQ(stat_->InProgress.Single.load(), 0);
    EXPECT_EQ(stat_->InProgress.MD5calc.load(), 0);

    // Single objects stop here, because the segment and block checks below hold only for large
    // objects.
    if (c.segments == 0) {
      EXPECT_EQ(stat_->HTTPRequests.PUT.load(), puts_before + 1);
      EXPECT_TRUE(LogHas(log, "Uploaded object: " + std::string(c.object) + " to container " + scratch_->container() +
                                  " (file: " + job.filepath + ")"));
      continue;
    }
    EXPECT_TRUE(LogHas(log, "Uploaded object(SLO): " + std::string(c.object) + " to container " +
                                scratch_->container() + " (file: " + job.filepath +
                                ", size: " + std::to_string(c.size) + ")"));
    // Segments: numbered from 1 with 16 digits under one fresh prefix, listed by the manifest
    // in order with their lengths.
    auto doc = RawManifest(c.object);
    ASSERT_EQ(doc.size(), c.segments);
    const std::regex name_form(R"(segments/[0-9a-f]{3}/[0-9a-f]+/(\d{16}))");
    std::string prefix;
    // Bytes covered by the entries so far, which is also the offset of the next segment in the
    // content. It must be advanced only after the entry's MD5 has been compared.
    uint64_t sum = 0;
    for (size_t i = 0; i < doc.size(); ++i) {
      const std::string& path = doc[i].path;
      ASSERT_EQ(path.rfind(scratch_->segments() + "/", 0), 0u) << path;
      std::string name = path.substr(scratch_->segments().size() + 1);
      std::smatch m;
      ASSERT_TRUE(std::regex_match(name, m, name_form)) << name;
      EXPECT_EQ(std::stoul(m[1]), i + 1);
      // Cuts off the slash and the 16 digits, 17 characters, and leaves the prefix that all
      // segments of one upload must share.
      std::string this_prefix = name.substr(0, name.size() - 17);
      if (i == 0) prefix = this_prefix;
      EXPECT_EQ(this_prefix, prefix);
      uint64_t bytes = doc[i].size;
      // Every segment but the last is full and the last takes the rest. For 3 * 65536 + 17 bytes
      // in four segments the rest is 17.
      EXPECT_EQ(bytes, i + 1 < doc.size() ? c.seg_size : c.size - (c.segments - 1) * c.seg_size);
      EXPECT_EQ(doc[i].etag, get_md5_from_bytes(std::string_view(content).substr(sum, bytes)));
      sum += bytes;
    }
    EXPECT_EQ(sum, c.size);
    // The file goes out in 8 MiB blocks, one line each.
    for (size_t total = 8388608;; total += 8388608) {
      size_t block = total <= c.size ? 8388608 : c.size - (total - 8388608);
      size_t upto = std::min(total, c.size);
      EXPECT_TRUE(LogHas(log, "write " + std::to_string(block) + " bytes (" + std::to_string(upto) + ")")) << upto;
      if (total >= c.size) break;
    }
    EXPECT_TRUE(LogHas(log, "file read finish: 0 (" + job.filepath + ", total: " + std::to_string(c.size) + ")"));
  }
}

TEST_F(UploadSwift, MetadataAndExpiryOnObjectsNotOnSegments) {
  Folder f = MakeFolder();
  f.Metadata = {"owner:alice"};
  f.Expired_after = "1d";
  Connection& conn = scratch_->conn();
  // With 65536-byte segments, 10 bytes go up as a single object and 200000 as a large one, so both
  // paths must set the headers.
  for (size_t size : {10u, 200000u}) {
    SCOPED_TRACE(size);
    const std::string object = "meta-" + std::to_string(size) + ".dat";
    SwiftObject job = Job(object, 65536, PseudoRandomBytes(size, 7), f);
    ASSERT_EQ(job.Put(conn), static_cast<int64_t>(size));
    auto head = conn.HeadObject(scratch_->container(), object);
    ASSERT_TRUE(head.ok()) << head.error().message();
    EXPECT_EQ(head.value().headers["X-Object-Meta-Owner"], "alice");
    // Swift turns a relative X-Delete-After into an absolute X-Delete-At and reports the latter.
    // Its value depends on the time of the upload, so only its presence is checked.
    EXPECT_EQ(head.value().headers.count("X-Delete-At"), 1u);
  }
  auto segments = Segments();
  // Three full segments make 196608 bytes and the fourth holds the remaining 3392. The 10-byte
  // object adds none.
  ASSERT_EQ(segments.size(), 4u);  // 200000 bytes in 65536-byte segments
  for (const std::string& name : segments) {
    auto head = conn.HeadObject(scratch_->segments(), name);
    ASSERT_TRUE(head.ok()) << head.error().message();
    EXPECT_EQ(head.value().headers.count("X-Object-Meta-Owner"), 0u) << name;
    EXPECT_EQ(head.value().headers.count(kMetaMD5), 0u) << name;
    EXPECT_EQ(head.value().headers.count("X-Delete-At"), 0u) << name;
    EXPECT_EQ(head.value().content_type, "application/octet-stream");
  }
}

// Drops `member` from the cluster information that the proxy passes on.
SwiftProxy::After DropInfoMember(const std::string& member) {
  // `member` is captured by value because the proxy calls the function long after DropInfoMember
  // has returned. Answers for other paths pass unchanged, and a member that is not in the document
  // makes erase() do nothing.
  return [member](const httplib::Request& req, httplib::Response& res) {
    if (req.path != "/info") return;
    auto doc = nlohmann::json::parse(res.body);
    doc.erase(member);
    res.body = doc.dump();
  };
}

TEST_F(UploadSwift, ReplacingALargeObjectRemovesOnlyTheOldSegments) {
  for (bool bulk : {true, false}) {
    SCOPED_TRACE(bulk ? "bulk delete" : "one DELETE each");
    SwiftProxy proxy;
    // The client picks its way of deleting from the cluster information. Without this member it
    // has to send one DELETE per segment, which the request counts below confirm. The change must
    // be in place before the first upload, since the connection reads /info only once.
    if (!bulk) proxy.SetAfter(DropInfoMember("bulk_delete"));
    Connection conn = proxy.Connect();
    const std::string object = std::string("replace-") + (bulk ? "bulk" : "single") + ".bin";
    const std::string v1 = PseudoRandomBytes(3 * 65536 + 5, 1);
    SwiftObject job = Job(object, 65536, v1);
    ASSERT_EQ(job.Put(conn), static_cast<int64_t>(v1.size()));
    std::vector<std::string> old_segments;
    // Swift's container listings are eventually consistent, so a finished upload may not be listed
    // in full at once. The names are kept for the comparison after the second upload.
    ASSERT_TRUE(Eventually([&] {
      old_segments = Segments();
      return old_segments.size() == 4;
    }));

    const std::string v2 = PseudoRandomBytes(2 * 65536 + 9, 2);
    WriteFile(job.filepath, v2);
    // Forgets the first upload's requests, so that the counts below belong to the replacement
    // alone.
    proxy.ClearSeen();
    ASSERT_EQ(job.Put(conn), static_cast<int64_t>(v2.size()));
    EXPECT_EQ(scratch_->Read(scratch_->container(), object), v2);
    std::vector<std::string> now;
    // The new object has 65536 + 65536 + 9 bytes, three segments. The listing comes down to three
    // only when the four old ones are gone and the new ones are there, and the loop after it
    // checks that it is the right names that went.
    EXPECT_TRUE(Eventually([&] {
      now = Segments();
      return now.size() == 3;
    })) << now.size();
    for (const std::string& old : old_segments) {
      EXPECT_EQ(std::count(now.begin(), now.end(), old), 0) << old;
    }
    auto seen = proxy.Seen();
    auto count = [&](const std::string& start) {
      // rfind with position 0 can match only at the start, so this counts the requests by method
      // and start of path.
      return std::count_if(seen.begin(), seen.end(), [&](const std::string& s) { return s.rfind(start, 0) == 0; });
    };
    EXPECT_EQ(count("GET /info"), 0);  // read once per connection, by the first upload
    if (bulk) {
      // One bulk request covers all four old segments. Without bulk delete there is one DELETE for
      // each of them and none for the old manifest, which the new object's PUT overwrites.
      EXPECT_EQ(count("POST "), 1);
      EXPECT_EQ(count("DELETE "), 0);
    } else {
      EXPECT_EQ(count("POST "), 0);
      EXPECT_EQ(count("DELETE "), 4);
    }
    // Both rounds share one segment container and the next one waits for exactly four names, so
    // leftovers from this round would make it wait in vain.
    for (const std::string& name : now) (void)scratch_->conn().DeleteObject(scratch_->segments(), name);
  }
}

TEST_F(UploadSwift, TheClusterMinimumRaisesTheSegmentSize) {
  SwiftProxy proxy;
  proxy.SetAfter([](const httplib::Request& req, httplib::Response& res) {
    if (req.path != "/info") return;
    auto doc = nlohmann::json::parse(res.body);
    // The job asks for 65536, below this minimum. At that size 250000 bytes would need four
    // segments, so the three expected below prove that the cluster's value was used.
    doc["slo"]["min_segment_size"] = 100000;
    res.body = doc.dump();
  });
  Connection conn = proxy.Connect();
  const std::string content = PseudoRandomBytes(250000, 4);
  SwiftObject job = Job("raised.bin", 65536, content);
  ASSERT_EQ(job.Put(conn), 250000);
  EXPECT_EQ(scratch_->Read(scratch_->container(), "raised.bin"), content);
  std::vector<std::string> segments;
  EXPECT_TRUE(Eventually([&] {
    segments = Segments();
    return segments.size() == 3;  // 100000 + 100000 + 50000
  })) << segments.size();
}

// A segment size of 0 (a size string below one byte) sends every non-empty file through the
// large-object path with the default segment size.
TEST_F(UploadSwift, ASegmentSizeOfZeroStillUploads) {
  const std::string content = PseudoRandomBytes(5000, 6);
  // An empty file is not larger than a segment size of 0 and stays a single object, while 5000
  // bytes are larger and become a static large object even though they would fit into one segment.
  SwiftObject empty = Job("zero-empty.txt", 0, "");
  SwiftObject job = Job("zero.txt", 0, content);
  EXPECT_EQ(empty.Put(scratch_->conn()), 0);
  EXPECT_EQ(job.Put(scratch_->conn()), 5000);
  EXPECT_EQ(scratch_->Read(scratch_->container(), "zero.txt"), content);
  auto head = scratch_->conn().HeadObject(scratch_->container(), "zero.txt");
  EXPECT_EQ(head.value().kind, LargeObjectKind::Static);
  EXPECT_EQ(head.value().headers[kMetaMD5], get_md5_from_bytes(content));
  EXPECT_EQ(scratch_->conn().HeadObject(scratch_->container(), "zero-empty.txt").value().kind, LargeObjectKind::None);
}

// Replacing a dynamic large object used to delete every object under its "X-Object-Manifest"
// prefix, whatever the prefix named. Objects outside the writer's own segment layout stay; a
// prefix that could reach beyond the object's own segments is not even listed.
TEST_F(UploadSwift, ReplacingADynamicLargeObjectLeavesObjectsThatAreNotItsOwn) {
  LogCapture log("debug");
  Connection& conn = scratch_->conn();
  struct Case {
    const char* what;
    std::string container;  // where the parts are
    std::string prefix;     // the manifest's prefix below that container
    bool guarded;           // refused before any listing
  };
  // A unique stem keeps the parts of this run apart from other objects, above all in the case
  // whose prefix is the bare "segments/".
  const std::string stem = UniqueName("dlo");
  const Case cases[] = {
      {"a long prefix of its own", scratch_->segments(), stem + "/" + std::string(40, 'p') + "/", false},
      {"the data container", scratch_->container(), stem + "-data/", true},
      {"shorter than its own segment prefix", scratch_->segments(), "segments/", true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string object = "dlo-" + std::to_string(++n) + ".bin";
    std::vector<std::string> parts;
    for (const char* part : {"1", "2"}) {
      // For the "segments/" case the stem goes into the part name and not into the prefix. The
      // manifest then covers everything below "segments/", while the two parts can still be told
      // apart and removed.
      parts.push_back(c.prefix + (c.prefix == "segments/" ? stem + "-" : "") + part);
      auto put = conn.PutObject(c.container, parts.back(), Body::Bytes("part"), true, "", "", {});
      ASSERT_TRUE(put.ok()) << put.error().message();
    }
    // In Swift an object with this header is a dynamic large object: its content is whatever lies
    // under the prefix at the time of reading. The body of the manifest itself is therefore empty.
    Headers manifest_headers{{"X-Object-Manifest", c.container + "/" + c.prefix}};
    auto put = conn.PutObject(scratch_->container(), object, Body::Bytes(""), false, "", "", manifest_headers);
    ASSERT_TRUE(put.ok()) << put.error().message();

    const std::string content = PseudoRandomBytes(70000, 3);
    SwiftObject job = Job(object, 65536, content);
    ASSERT_EQ(job.Put(conn), 70000);
    EXPECT_EQ(scratch_->Read(scratch_->container(), object), content);
    for (const auto& part : parts) EXPECT_TRUE(conn.HeadObject(c.container, part).ok()) << part;
    // Compared with the flag and not just expected, so the first case also demands that the line
    // is absent. The log runs on through all cases, and the object name in the text keeps an
    // earlier case's line from counting for a later one.
    EXPECT_EQ(LogHas(log, "Replacing " + scratch_->container() + "/" + object + ": its segment prefix"), c.guarded);
    for (const auto& part : parts) (void)conn.DeleteObject(c.container, part);
  }
}

// A dedup manifest whose metadata lost its dedup mark (a "swift post -m" replaces all user
// metadata) was replaced through the large-object path, which deleted the chunks it listed:
// chunks other manifests share. Only the object's own old segments go.
TEST_F(UploadSwift, ReplacingNeverDeletesSharedChunksByName) {
  Connection& conn = scratch_->conn();
  const std::string object = "unmarked.bin";
  const std::string v1 = PseudoRandomBytes(2 * 65536 + 3, 7);
  SwiftObject job = Job(object, 65536, v1);
  ASSERT_EQ(job.Put(conn), static_cast<int64_t>(v1.size()));
  std::vector<std::string> own;
  ASSERT_TRUE(Eventually([&] {
    own = Segments();
    return own.size() == 3;
  }));
  // A chunk named by its MD5, as dedup uploads store them, and a manifest listing it with the
  // object's own segments, without any dedup metadata.
  const std::string chunk = PseudoRandomBytes(4096, 8);
  const std::string md5 = get_md5_from_bytes(chunk);
  ASSERT_TRUE(conn.PutObject(scratch_->segments(), md5, Body::Bytes(chunk), true, "", "", {}).ok());
  std::string manifest = "[";
  // Swift checks the etag and size of each entry against the stored segment when it accepts a
  // manifest, so both are taken from a HEAD of the segment. Each entry ends with a comma because
  // the chunk's entry always follows and closes the list.
  for (const auto& seg : own) {
    auto head = conn.HeadObject(scratch_->segments(), seg);
    ASSERT_TRUE(head.ok());
    manifest += "{\"path\":\"" + scratch_->segments() + "/" + seg + "\",\"etag\":\"" + head.value().etag +
                "\",\"size_bytes\":" + std::to_string(head.value().size) + "},";
  }
  manifest += "{\"path\":\"" + scratch_->segments() + "/" + md5 + "\",\"etag\":\"" + md5 + "\",\"size_bytes\":4096}]";
  // The query makes Swift take the body as a static large object's manifest and not as plain
  // content. The request is built by hand because it has to replace the object with an entry list
  // that no upload job would write.
  StorageRequest put = StorageRequest::To("PUT", scratch_->container(), object, "multipart-manifest=put");
  put.has_body = true;
  put.body = Body::Bytes(manifest);
  auto stored = conn.Do(put);
  ASSERT_TRUE(stored.ok()) << stored.error().message();
  // The precondition of the test: with the dedup mark present, the replacement below would not
  // exercise the case of an unmarked manifest.
  ASSERT_FALSE(conn.HeadObject(scratch_->container(), object).value().headers.count(kMetaDedupAnchor));

  const std::string v2 = PseudoRandomBytes(65536 + 1, 9);
  WriteFile(job.filepath, v2);
  ASSERT_EQ(job.Put(conn), static_cast<int64_t>(v2.size()));
  EXPECT_EQ(scratch_->Read(scratch_->container(), object), v2);
  EXPECT_EQ(scratch_->Read(scratch_->segments(), md5), chunk);
  // The other half of the rule: sparing the shared chunk must not mean that the object's own three
  // segments are left behind.
  for (const auto& seg : own) EXPECT_FALSE(conn.HeadObject(scratch_->segments(), seg).ok()) << seg;
}

// A purge that holds the segment container's lease may have counted references already: a
// large-object upload then writes no manifest, as a dedup upload does not.
TEST_F(UploadSwift, NoManifestWhileAPurgeHoldsTheLease) {
  LogCapture log("debug");
  Connection& conn = scratch_->conn();
  // The mere existence of this object in the segment container is the lease; 70000 bytes in
  // 65536-byte segments make sure that the upload needs a manifest.
  ASSERT_TRUE(conn.PutObject(scratch_->segments(), kPurgeLease, Body::Bytes("held"), true, "", "", {}).ok());
  SwiftObject job = Job("leased.bin", 65536, PseudoRandomBytes(70000, 10));
  EXPECT_EQ(job.Put(conn), -1);
  EXPECT_FALSE(conn.HeadObject(scratch_->container(), "leased.bin").ok());
  EXPECT_TRUE(LogHas(log, "manifest not written: a purge holds the lease " + scratch_->segments() + "/" + kPurgeLease));
  ASSERT_TRUE(conn.DeleteObject(scratch_->segments(), kPurgeLease).ok());
  // The same job succeeds once the lease is gone, so the refusal left nothing behind that blocks a
  // later try.
  EXPECT_EQ(job.Put(conn), 70000);
}

TEST_F(UploadSwift, AFailedReplacementLeavesTheOldObjectReadable) {
  struct Case {
    const char* what;
    // Answers (or acts on) the requests of the second upload.
    std::function<SwiftProxy::Before(const SwiftObject& job)> fault;
    const char* log_line;
  };
  const Case cases[] = {
      {"segment refused",
       [](const SwiftObject&) -> SwiftProxy::Before {
         return [](const httplib::Request& req, httplib::Response& res) {
           // Returning false lets the request go on to the cluster, and returning true sends the
           // answer set here instead. This refusal has no counter, so sending the segment again
           // meets it each time and the upload has to give up.
           if (req.method != "PUT" || !Ends(req.path, "/0000000000000002")) return false;
           res.status = 503;
           return true;
         };
       },
       "Write SLO failed: "},
      {"file truncated while uploading",
       [](const SwiftObject& job) -> SwiftProxy::Before {
         std::string path = job.filepath;
         return [path](const httplib::Request& req, httplib::Response&) {
           if (req.method == "PUT" && Ends(req.path, "/0000000000000002")) {
             // Cuts the file to 65546 bytes, 10 bytes into the second segment, while that segment
             // is being sent. The request itself is let through; the upload has to fail because
             // the file no longer has the bytes it was started with.
             if (::truncate(path.c_str(), 65536 + 10) != 0) ADD_FAILURE() << "truncate";
           }
           return false;
         };
       },
       "file read failed: "},
      {"file rewritten before a refused segment is sent again",
       [](const SwiftObject& job) -> SwiftProxy::Before {
         std::string path = job.filepath;
         // Shared and atomic because the handler is stored as a std::function, which needs a
         // copyable callable, and all copies must see the same flag. exchange(true) returns the
         // old value, so only the first matching request is refused; it comes last in the
         // condition so that other requests do not set the flag.
         auto refused = std::make_shared<std::atomic<bool>>(false);
         return [path, refused](const httplib::Request& req, httplib::Response& res) {
           if (req.method != "PUT" || !Ends(req.path, "/0000000000000001") || refused->exchange(true)) return false;
           WriteFile(path, PseudoRandomBytes(4 * 65536, 99));  // same size, other bytes
           res.status = 503;
           return true;
         };
       },
       "file read failed: "},
      {"manifest refused",
       [](const SwiftObject&) -> SwiftProxy::Before {
         return [](const httplib::Request& req, httplib::Response& res) {
           // The manifest goes to the object's own path, so only the query tells it apart;
           // `target` includes the query, `path` does not.
           if (req.method != "PUT" || req.target.find("multipart-manifest=put") == std::string::npos) return false;
           res.status = 500;
           return true;
         };
       },
       "Upload failed(SLO)! object: "},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SwiftProxy proxy;
    Connection conn = proxy.Connect();
    const std::string object = "keep-" + std::to_string(n++) + ".bin";
    const std::string v1 = PseudoRandomBytes(2 * 65536 + 1, 10 + n);
    SwiftObject job = Job(object, 65536, v1);
    ASSERT_EQ(job.Put(conn), static_cast<int64_t>(v1.size()));
    std::vector<std::string> before;
    ASSERT_TRUE(Eventually([&] {
      before = Segments();
      return before.size() == 3;
    }));

    WriteFile(job.filepath, PseudoRandomBytes(4 * 65536, 20 + n));
    // Set only after the first upload, which has to store v1 undisturbed. The replacement then has
    // four segments of 65536 bytes, so a second segment exists for the faults that wait for it.
    proxy.SetBefore(c.fault(job));
    LogCapture log;
    EXPECT_EQ(job.Put(conn), -1);
    EXPECT_TRUE(LogHas(log, c.log_line)) << log.Text();
    EXPECT_TRUE(LogHas(log, job.filepath));
    EXPECT_EQ(scratch_->Read(scratch_->container(), object), v1);
    auto after = Segments();
    // Every old segment must still be listed, as the old manifest refers to it. The listing may
    // also hold segments of the failed upload, so the cleanup takes all names and waits for an
    // empty container before the next case counts to three.
    for (const std::string& old : before) EXPECT_EQ(std::count(after.begin(), after.end(), old), 1) << old;
    for (const std::string& name : after) (void)scratch_->conn().DeleteObject(scratch_->segments(), name);
    ASSERT_TRUE(Eventually([&] { return Segments().empty(); }));
  }
}

// A refused segment is sent again while the next one may already be on its way: the object
// reads back whole, its manifest lists the segments in order, its MD5 is the file's.
TEST_F(UploadSwift, ATransientSegmentFailureIsTriedAgain) {
  struct Case {
    const char* what;
    size_t size;
    const char* refused;  // segment name ending
  };
  const Case cases[] = {
      {"first of two", 100000, "/0000000000000001"},
      {"middle of five", 5 * 65536 - 3, "/0000000000000003"},
      {"last of five", 5 * 65536 - 3, "/0000000000000005"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SwiftProxy proxy;
    auto refused = std::make_shared<std::atomic<int>>(0);
    const std::string tail = c.refused;
    proxy.SetBefore([refused, tail](const httplib::Request& req, httplib::Response& res) {
      // Only PUTs of the chosen segment reach the counter, because the earlier conditions end the
      // test for others. The first finds 0 and is refused, the second finds 1 and passes, so a
      // final count of 2 means one refusal and one repeat.
      if (req.method != "PUT" || !Ends(req.path, tail) || refused->fetch_add(1) > 0) return false;
      res.status = 503;
      return true;
    });
    Connection conn = proxy.Connect();
    const std::string object = "transient-" + std::to_string(n++) + ".bin";
    const std::string content = PseudoRandomBytes(c.size, 5 + n);
    SwiftObject job = Job(object, 65536, content);
    LogCapture log;
    EXPECT_EQ(job.Put(conn), static_cast<int64_t>(c.size));
    EXPECT_EQ(refused->load(), 2);
    EXPECT_TRUE(LogHas(log, "(attempt 1 of 3), trying again"));
    EXPECT_EQ(scratch_->Read(scratch_->container(), object), content);
    auto head = scratch_->conn().HeadObject(scratch_->container(), object);
    EXPECT_EQ(head.value().headers[kMetaMD5], get_md5_from_bytes(content));
    auto doc = RawManifest(object);
    // Rounds up to whole segments: 100000 bytes give 165535 / 65536 = 2, and 5 * 65536 - 3 bytes
    // give 5, the last one three bytes short.
    ASSERT_EQ(doc.size(), (c.size + 65535) / 65536);
    for (size_t i = 0; i < doc.size(); ++i) {
      EXPECT_TRUE(Ends(doc[i].path, Format("/%016d", i + 1))) << doc[i].path;
      EXPECT_EQ(doc[i].etag, get_md5_from_bytes(std::string_view(content).substr(i * 65536, doc[i].size)));
    }
  }
}

// Uploads reuse the connections to the cluster from one upload to the next: a run of single
// objects needs at most one, and large objects, whose two segment senders are in flight at once,
// at most two, whatever the number of uploads and segments.
TEST_F(UploadSwift, UploadsReuseConnections) {
  struct Case {
    const char* what;
    size_t size;
    int uploads;
    uint64_t max_connections;
  };
  const Case cases[] = {
      {"single objects", 1000, 25, 1},
      {"large objects of five segments", 5 * 65536, 3, 2},
  };
  Connection& conn = scratch_->conn();
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<SwiftObject> jobs;
    for (int i = 0; i < c.uploads; ++i) {
      // `n` runs on over both cases, so every upload has a name of its own and none replaces an
      // earlier object, which would add requests for the old one.
      const int k = n++;
      jobs.push_back(Job("reuse-" + std::to_string(k), 65536, PseudoRandomBytes(c.size, 41 + k)));
    }
    const uint64_t before = HttpConnectionsOpened();
    // A thread that has made no request before, like a fresh worker.
    std::thread([&] {
      Connection mine = conn;
      for (const SwiftObject& job : jobs) EXPECT_EQ(job.Put(mine), static_cast<int64_t>(c.size));
    }).join();
    const uint64_t opened = HttpConnectionsOpened() - before;
    // An upper bound and not an exact count, since a connection that is already open may serve the
    // whole run. The large case sends 15 segments in three uploads and still may open only two.
    EXPECT_LE(opened, c.max_connections);
  }
}

TEST_F(UploadSwift, FailurePathsReturnMinusOneWithTheirLines) {
  struct Case {
    const char* what;
    size_t size;
    SwiftProxy::After after;
    SwiftProxy::Before before;
    std::string log_line;
    bool stored;  // the cluster keeps what it was sent even though the upload failed
  };
  auto wrong_etag = [](const std::string& path_part) -> SwiftProxy::After {
    return [path_part](const httplib::Request& req, httplib::Response& res) {
      if (req.method == "PUT" && req.path.find(path_part) != std::string::npos) {
        // The headers are a multimap, so emplace alone would leave the true Etag beside the false
        // one. Only the answer is changed: the cluster has already stored the data, which is why
        // the single PUT case expects the object to exist although Put fails.
        res.headers.erase("Etag");
        res.headers.emplace("Etag", "00000000000000000000000000000000");
      }
    };
  };
  // Sizes choose the path: 100000 bytes exceed the 65536-byte segment and go up as a large object,
  // 1000 do not. "/fail-" matches the object names made in the loop. In the large cases the
  // failure comes before a manifest is written, so no object appears.
  const Case cases[] = {
      {"cluster without slo", 100000, DropInfoMember("slo"), nullptr, "SLO not supported", false},
      {"segment Etag mismatch", 100000, wrong_etag("/segments/"), nullptr, "Write SLO failed: Object Corrupted (",
       false},
      {"single PUT Etag mismatch", 1000, wrong_etag("/fail-"), nullptr, "Upload failed! object: ", true},
      {"existing object cannot be checked", 100000, nullptr,
       [](const httplib::Request& req, httplib::Response& res) {
         if (req.method != "HEAD") return false;
         res.status = 500;
         return true;
       },
       "HTTP Error: 500", false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SwiftProxy proxy;
    proxy.SetAfter(c.after);
    proxy.SetBefore(c.before);
    Connection conn = proxy.Connect();
    const std::string object = "fail-" + std::to_string(n++) + ".bin";
    SwiftObject job = Job(object, 65536, PseudoRandomBytes(c.size, 30 + n));
    LogCapture log;
    EXPECT_EQ(job.Put(conn), -1);
    EXPECT_TRUE(LogHas(log, c.log_line)) << log.Text();
    // Asked through the fixture's own connection and not through the proxy, which in the last case
    // would answer this HEAD with 500 as well.
    EXPECT_EQ(scratch_->conn().HeadObject(scratch_->container(), object).ok(), c.stored);
    EXPECT_EQ(stat_->InProgress.SLO.load(), 0);
    EXPECT_EQ(stat_->InProgress.Single.load(), 0);
    EXPECT_EQ(stat_->InProgress.MD5calc.load(), 0);
  }
}

}  // namespace
}  // namespace vesk
