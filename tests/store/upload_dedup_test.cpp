// Deduplicated uploads against the local Swift: chunks under their MD5 in the segment
// container and a manifest that reads back as the whole file.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "tests/support/support.h"
#include "tests/support/upload_support.h"
#include "vesk/stats/statistic.h"
#include "vesk/store/dedup_manifest.h"
#include "vesk/store/in_flight.h"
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

// 4 KiB chunks on average (2 KiB to 8 KiB): few enough per object that reading one back
// through its manifest stays quick (clusters slow down long segment lists).
constexpr uint64_t kAnchor = 12;
constexpr uint64_t kSegSize = 16384;

class UploadDedup : public test::UploadFixture {
 protected:
  std::string Tag() const override { return "dedup"; }
  bool Dedup() const override { return true; }

  Folder MakeFolder() const {
    Folder f = UploadFixture::MakeFolder();
    f.Anchor = kAnchor;
    return f;
  }
  SwiftObject Job(const std::string& object, const std::string& content, const Folder& folder) {
    return UploadFixture::Job(object, kSegSize, content, folder);
  }
  SwiftObject Job(const std::string& object, const std::string& content) { return Job(object, content, MakeFolder()); }

  std::set<std::string> Chunks() {
    auto names = scratch_->Names(scratch_->segments());
    return std::set<std::string>(names.begin(), names.end());
  }
};

TEST_F(UploadDedup, ReadsBackThroughTheManifestAndCountsEveryStep) {
  const std::string content = PseudoRandomBytes(36000, 1);
  SwiftObject job = Job("dir/big.bin", content);
  LogCapture log;
  const int64_t result = job.Put(scratch_->conn());
  ASSERT_GT(result, 0);
  EXPECT_EQ(scratch_->Read(scratch_->container(), "dir/big.bin"), content);

  auto head = scratch_->conn().HeadObject(scratch_->container(), "dir/big.bin");
  ASSERT_TRUE(head.ok()) << head.error().message();
  EXPECT_EQ(head.value().headers[kMetaDedupAnchor], std::to_string(kAnchor));
  EXPECT_EQ(head.value().headers[kMetaMD5], get_md5_from_bytes(content));
  EXPECT_EQ(head.value().kind, LargeObjectKind::Static);

  // The manifest lists the chunks in file order, each under its MD5.
  auto entries = RawManifest("dir/big.bin");
  ASSERT_GT(entries.size(), 4u);
  uint64_t offset = 0;
  uint64_t distinct_bytes = 0;
  std::set<std::string> distinct;
  for (const auto& e : entries) {
    const std::string md5 = get_md5_from_bytes(std::string_view(content).substr(offset, e.size));
    EXPECT_EQ(e.etag, md5);
    EXPECT_EQ(e.path, scratch_->segments() + "/" + md5);
    if (distinct.insert(md5).second) distinct_bytes += e.size;
    offset += e.size;
  }
  EXPECT_EQ(offset, content.size());
  EXPECT_TRUE(Eventually([&] { return Chunks() == distinct; }));

  // The result is the manifest document's length: the compact list of the entries.
  std::string document = "[";
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i) document += ",";
    document += R"({"path":")" + entries[i].path + R"(","etag":")" + entries[i].etag + R"(","size_bytes":)" +
                std::to_string(entries[i].size) + "}";
  }
  document += "]";
  EXPECT_EQ(result, static_cast<int64_t>(document.size()));
  EXPECT_TRUE(LogHas(log, "JSON: " + document));
  EXPECT_TRUE(LogHas(log, "Large Object PUT(Dedup Segments): " + scratch_->container() +
                              "/dir/big.bin, Uploaded (Save vs Total Bytes): (0 vs 36000)"));
  EXPECT_TRUE(
      LogHas(log, "Uploaded Dedup Manifest: " + scratch_->container() + "/dir/big.bin (file: " + job.filepath + ")"));

  const auto& d = stat_->DedupUploads;
  const uint64_t n = entries.size();
  EXPECT_EQ(d.TotalSegments.load(), n);
  EXPECT_EQ(d.TotalBytes.load(), 36000u);
  EXPECT_EQ(d.UploadedSegments.load(), distinct.size());
  EXPECT_EQ(d.DuplicatedSegments.load(), n - distinct.size());
  EXPECT_EQ(d.UploadedBytes.load(), distinct_bytes);
  EXPECT_EQ(d.TotalManifests.load(), 1u);
  EXPECT_EQ(d.UploadedManifests.load(), 1u);
  EXPECT_EQ(d.OrigTotalBytes.load(), 36000u);
  EXPECT_EQ(d.OrigTotalSegments.load(), 36000 / kSegSize + 1);
  // Every chunk is new: one PUT each (stored in the same exchange that finds it missing), the
  // manifest's PUT, and the purge lease's HEAD.
  ASSERT_EQ(distinct.size(), n);
  EXPECT_EQ(stat_->HTTPRequests.HEAD.load(), 1u);
  EXPECT_EQ(stat_->HTTPRequests.PUT.load(), n + 1);
  EXPECT_EQ(stat_->InProgress.SLO.load(), 0);
  EXPECT_EQ(stat_->InProgress.MD5calc.load(), 0);
}

TEST_F(UploadDedup, TheSameFileAgainStoresNoChunk) {
  const std::string content = PseudoRandomBytes(30000, 2);
  SwiftObject first = Job("again.bin", content);
  ASSERT_GT(first.Put(scratch_->conn()), 0);
  const uint64_t chunks = stat_->DedupUploads.TotalSegments.load();
  const uint64_t stored = stat_->DedupUploads.UploadedSegments.load();
  const uint64_t puts = stat_->HTTPRequests.PUT.load();
  const uint64_t heads = stat_->HTTPRequests.HEAD.load();

  SwiftObject second = newSwiftObject(configpath_, MakeFolder(), kSegSize, "again.bin", first.filepath,
                                      std::make_shared<Headers>(), Dedup());
  LogCapture log;
  ASSERT_GT(second.Put(scratch_->conn()), 0);
  EXPECT_EQ(stat_->DedupUploads.UploadedSegments.load(), stored);
  EXPECT_EQ(stat_->DedupUploads.DuplicatedSegments.load(), chunks);
  // Each chunk was looked at with a HEAD (after a PUT answered 412 before its body, or at
  // once), so that an expiry would be seen; at most one PUT per chunk, plus the manifest.
  EXPECT_GE(stat_->HTTPRequests.HEAD.load(), heads + chunks + 1);  // and the purge lease
  EXPECT_LE(stat_->HTTPRequests.PUT.load(), puts + chunks + 1);
  EXPECT_EQ(stat_->DedupUploads.UploadedBytes.load(), 30000u);  // the first upload's
  EXPECT_TRUE(LogHas(log, "Uploaded (Save vs Total Bytes): (30000 vs 30000)"));
  EXPECT_TRUE(LogHas(log, "Found exist object(dedup segment): "));
  EXPECT_EQ(scratch_->Read(scratch_->container(), "again.bin"), content);
}

// The chunks of one file travel several at once, never more than the window, and the manifest
// still lists them in file order.
TEST_F(UploadDedup, ChunksTravelSeveralAtOnce) {
  const std::string seg_path = "/" + scratch_->segments() + "/";
  std::mutex mu;
  int in_flight = 0, most = 0;
  SwiftProxy proxy;
  proxy.SetBefore([&](const httplib::Request& req, httplib::Response&) {
    if (req.method != "PUT" || req.path.find(seg_path) == std::string::npos) return false;
    {
      std::lock_guard<std::mutex> lock(mu);
      most = std::max(most, ++in_flight);
    }
    // Long enough for the next chunks to arrive while this one is held.
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    return false;
  });
  proxy.SetAfter([&](const httplib::Request& req, httplib::Response&) {
    if (req.method != "PUT" || req.path.find(seg_path) == std::string::npos) return;
    std::lock_guard<std::mutex> lock(mu);
    --in_flight;
  });
  const std::string content = PseudoRandomBytes(150000, 14);
  SwiftObject job = Job("window.bin", content);
  ASSERT_GT(job.Put(proxy.Connect()), 0);
  {
    std::lock_guard<std::mutex> lock(mu);
    EXPECT_GE(most, 2);
    EXPECT_LE(most, kChunksInFlight);
  }
  auto entries = RawManifest("window.bin");
  ASSERT_GT(entries.size(), static_cast<size_t>(kChunksInFlight));
  uint64_t offset = 0;
  for (const auto& e : entries) {
    EXPECT_EQ(e.etag, get_md5_from_bytes(std::string_view(content).substr(offset, e.size)));
    offset += e.size;
  }
  EXPECT_EQ(offset, content.size());  // not read back whole: the cluster paces long segment lists
}

// The chunker runs ahead of the chunk requests by a bounded stretch: the first chunk is on its
// way before the file has been chunked to its end, and the chunks found never outrun the
// requests by more than the window plus the look-ahead.
TEST_F(UploadDedup, TheChunkerRunsAheadOfTheRequestsByABoundedStretch) {
  const std::string seg_path = "/" + scratch_->segments() + "/";
  std::mutex mu;
  uint64_t arrived = 0;      // chunk PUTs the cluster has seen
  uint64_t found_first = 0;  // chunks found when the first chunk PUT arrived
  uint64_t outrun = 0;       // the most chunks found beyond those whose PUT had arrived
  SwiftProxy proxy;
  proxy.SetBefore([&](const httplib::Request& req, httplib::Response&) {
    if (req.method != "PUT" || req.path.find(seg_path) == std::string::npos) return false;
    const uint64_t found = stat_->DeduperCalc.RunChunks.load();
    {
      std::lock_guard<std::mutex> lock(mu);
      if (arrived == 0) found_first = found;
      outrun = std::max(outrun, found - std::min(found, arrived));
      ++arrived;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // the chunker could run on
    return false;
  });
  const std::string content = PseudoRandomBytes(260000, 15);
  SwiftObject job = Job("ahead.bin", content);
  ASSERT_GT(job.Put(proxy.Connect()), 0);
  const uint64_t chunks = RawManifest("ahead.bin").size();
  const uint64_t bound = kChunksInFlight + kChunksLookAhead + 1;
  ASSERT_GT(chunks, 2 * bound);
  EXPECT_EQ(stat_->DeduperCalc.RunChunks.load(), chunks);
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_EQ(arrived, chunks);
  EXPECT_LT(found_first, chunks);
  EXPECT_LE(outrun, bound);
}

TEST_F(UploadDedup, FilesSharingALongStretchShareItsChunks) {
  const std::string shared = PseudoRandomBytes(60000, 3);
  const std::string a = PseudoRandomBytes(6000, 4) + shared;
  const std::string b = PseudoRandomBytes(5000, 5) + shared + PseudoRandomBytes(3000, 6);
  ASSERT_GT(Job("a.bin", a).Put(scratch_->conn()), 0);
  ASSERT_GT(Job("b.bin", b).Put(scratch_->conn()), 0);

  auto ma = RawManifest("a.bin");
  auto mb = RawManifest("b.bin");
  std::set<std::string> in_a, in_b, common;
  uint64_t common_bytes = 0;
  for (const auto& e : ma) in_a.insert(e.etag);
  for (const auto& e : mb) {
    in_b.insert(e.etag);
    if (in_a.count(e.etag) && common.insert(e.etag).second) common_bytes += e.size;
  }
  // All of the shared stretch but the chunks at its two edges (8 KiB at most each).
  EXPECT_GE(common_bytes, 60000u - 2 * 8192);
  EXPECT_EQ(stat_->DedupUploads.DuplicatedSegments.load(), common.size());
  std::set<std::string> all(in_a);
  all.insert(in_b.begin(), in_b.end());
  EXPECT_TRUE(Eventually([&] { return Chunks() == all; }));
}

TEST_F(UploadDedup, ChunksNeverExpireButTheManifestDoes) {
  Folder f = MakeFolder();
  f.Expired_after = "1d";
  f.Metadata = {"owner:bob"};
  const std::string content = PseudoRandomBytes(30000, 7);
  ASSERT_GT(Job("expiring.bin", content, f).Put(scratch_->conn()), 0);
  auto head = scratch_->conn().HeadObject(scratch_->container(), "expiring.bin");
  ASSERT_TRUE(head.ok());
  EXPECT_EQ(head.value().headers.count("X-Delete-At"), 1u);
  EXPECT_EQ(head.value().headers["X-Object-Meta-Owner"], "bob");
  std::set<std::string> chunks;
  ASSERT_TRUE(Eventually([&] {
    chunks = Chunks();
    return !chunks.empty();
  }));
  for (const std::string& name : chunks) {
    auto c = scratch_->conn().HeadObject(scratch_->segments(), name);
    ASSERT_TRUE(c.ok()) << name;
    EXPECT_EQ(c.value().headers.count("X-Delete-At"), 0u) << name;
    EXPECT_EQ(c.value().headers["X-Object-Meta-Owner"], "bob") << name;
    EXPECT_EQ(c.value().headers[kMetaMD5], get_md5_from_bytes(content)) << name;
  }
}

// A large file's MD5 is left to the dedup upload, which takes it beside the chunking: the
// chunks it stores and the manifest carry it all the same.
TEST_F(UploadDedup, TheFileMd5TakenBesideTheChunkingReachesChunksAndManifest) {
  const std::string content = PseudoRandomBytes(40000, 16);
  SwiftObject job = Job("beside.bin", content);
  ASSERT_TRUE(job.headers);
  job.headers->erase(kMetaMD5);  // as Put leaves it for a file of kDedupMd5BesideChunksFrom bytes and more
  ASSERT_GT(job.DedupObjectPut(scratch_->conn()), 0);
  const std::string md5 = get_md5_from_bytes(content);
  EXPECT_EQ((*job.headers)[kMetaMD5], md5);
  auto head = scratch_->conn().HeadObject(scratch_->container(), "beside.bin");
  ASSERT_TRUE(head.ok()) << head.error().message();
  EXPECT_EQ(head.value().headers[kMetaMD5], md5);
  const auto entries = RawManifest("beside.bin");
  ASSERT_GT(entries.size(), 4u);
  for (const auto& e : entries) {
    auto c = scratch_->conn().HeadObject(scratch_->segments(), e.etag);
    ASSERT_TRUE(c.ok()) << e.etag;
    EXPECT_EQ(c.value().headers[kMetaMD5], md5) << e.etag;
  }
  EXPECT_EQ(stat_->InProgress.MD5calc.load(), 0);
}

// The purge with `expired_after` asks the cluster to expire orphan chunks. A later upload that
// reuses such a chunk must not leave it expiring under its new manifest.
TEST_F(UploadDedup, AReusedChunkLosesItsExpiry) {
  Folder f = MakeFolder();
  const std::string content = PseudoRandomBytes(30000, 13);
  SwiftObject first = Job("reused.bin", content, f);
  ASSERT_GT(first.Put(scratch_->conn()), 0);
  std::set<std::string> chunks;
  ASSERT_TRUE(Eventually([&] {
    chunks = Chunks();
    return !chunks.empty() && chunks.size() == RawManifest("reused.bin").size();
  }));
  // What the purge does to orphans (with a metadata entry that must survive the reuse).
  for (const std::string& name : chunks) {
    ASSERT_TRUE(
        scratch_->conn()
            .PostObject(scratch_->segments(), name, {{"X-Delete-After", "3600"}, {"X-Object-Meta-Owner", "carol"}})
            .ok());
    ASSERT_EQ(scratch_->conn().HeadObject(scratch_->segments(), name).value().headers.count("X-Delete-At"), 1u);
  }

  SwiftObject again =
      newSwiftObject(configpath_, f, kSegSize, "reused.bin", first.filepath, std::make_shared<Headers>(), true);
  const uint64_t posts = stat_->HTTPRequests.POST.load();
  LogCapture log;
  ASSERT_GT(again.Put(scratch_->conn()), 0);
  for (const std::string& name : chunks) {
    auto head = scratch_->conn().HeadObject(scratch_->segments(), name);
    ASSERT_TRUE(head.ok()) << name;
    EXPECT_EQ(head.value().headers.count("X-Delete-At"), 0u) << name;
    EXPECT_EQ(head.value().headers["X-Object-Meta-Owner"], "carol") << name;
    EXPECT_TRUE(LogHas(log, "Dedup segment " + scratch_->segments() + "/" + name + " was set to expire (X-Delete-At: "))
        << name;
  }
  EXPECT_EQ(stat_->HTTPRequests.POST.load(), posts + chunks.size());
  EXPECT_EQ(stat_->DedupUploads.DuplicatedSegments.load(), RawManifest("reused.bin").size());
  EXPECT_EQ(scratch_->Read(scratch_->container(), "reused.bin"), content);

  // A chunk that expires between its HEAD and the POST is stored again.
  for (const std::string& name : chunks)
    ASSERT_TRUE(scratch_->conn().PostObject(scratch_->segments(), name, {{"X-Delete-After", "3600"}}).ok());
  SwiftProxy proxy;
  proxy.SetBefore([&](const httplib::Request& req, httplib::Response& res) {
    if (req.method != "POST") return false;
    res.status = 404;
    return true;
  });
  const uint64_t stored = stat_->DedupUploads.UploadedSegments.load();
  ASSERT_GT(again.Put(proxy.Connect()), 0);
  EXPECT_EQ(stat_->DedupUploads.UploadedSegments.load(), stored + chunks.size());
  EXPECT_EQ(scratch_->Read(scratch_->container(), "reused.bin"), content);
}

TEST_F(UploadDedup, FailuresLeaveNoManifest) {
  struct Case {
    const char* what;
    SwiftProxy::Before fault;
    std::string log_line;
    bool chunk_put_seen;
    bool chunks_exist;        // the file's chunks are stored before the failing upload
    std::string answer = "";  // the refusal's status line the log names after the file
  };
  const std::string seg_path = "/" + scratch_->segments() + "/";
  const Case cases[] = {
      {"chunk PUT refused",
       [seg_path](const httplib::Request& req, httplib::Response& res) {
         if (req.method != "PUT" || req.path.find(seg_path) == std::string::npos) return false;
         res.status = 500;
         return true;
       },
       "Upload failed! object: ", true, false},
      {"existence check neither found nor missing",
       [seg_path](const httplib::Request& req, httplib::Response& res) {
         if (req.method != "HEAD" || req.path.find(seg_path) == std::string::npos) return false;
         res.status = 503;
         return true;
       },
       "Dedup segment check failed! segment: ", true, true},
      {"manifest refused",
       [](const httplib::Request& req, httplib::Response& res) {
         if (req.method != "PUT" || req.target.find("multipart-manifest=put") == std::string::npos) return false;
         res.status = 500;
         return true;
       },
       "Upload Dedup Manifest: Do failed! Manifest object: ", true, false, "500 Internal Server Error"},
      {"manifest accepted for checking, no final status",
       [](const httplib::Request& req, httplib::Response& res) {
         if (req.method != "PUT" || req.target.find("multipart-manifest=put") == std::string::npos) return false;
         res.status = 202;
         res.set_content("  ", "application/json");
         return true;
       },
       "Upload Dedup Manifest: Do failed! Manifest object: ", true, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SwiftProxy proxy;
    proxy.SetBefore(c.fault);
    Connection conn = proxy.Connect();
    const std::string object = "fails-" + std::to_string(n++) + ".bin";
    SwiftObject job = Job(object, PseudoRandomBytes(30000, 40 + n));
    if (c.chunks_exist) {
      // Stored under another name: the failing upload finds its chunks (its PUTs answered 412).
      SwiftObject other = job;
      other.objectname = object + ".first";
      ASSERT_GT(other.Put(scratch_->conn()), 0);
    }
    const uint64_t manifests = stat_->DedupUploads.TotalManifests.load();
    const uint64_t uploaded_manifests = stat_->DedupUploads.UploadedManifests.load();
    LogCapture log;
    EXPECT_EQ(job.Put(conn), -1);
    EXPECT_TRUE(LogHas(log, c.log_line)) << log.Text();
    EXPECT_TRUE(LogHas(log, job.filepath));
    if (!c.answer.empty()) {
      EXPECT_TRUE(LogHas(log, c.log_line + job.filepath + ", " + c.answer + ", ")) << log.Text();
    }
    EXPECT_FALSE(scratch_->conn().HeadObject(scratch_->container(), object).ok());
    EXPECT_EQ(stat_->DedupUploads.TotalManifests.load(), manifests);
    EXPECT_EQ(stat_->DedupUploads.UploadedManifests.load(), uploaded_manifests);
    EXPECT_EQ(stat_->InProgress.SLO.load(), 0);
    auto seen = proxy.Seen();
    EXPECT_EQ(std::any_of(seen.begin(), seen.end(),
                          [&](const std::string& s) {
                            return s.rfind("PUT ", 0) == 0 && s.find(seg_path) != std::string::npos;
                          }),
              c.chunk_put_seen);
  }
}

// A manifest the cluster refuses is logged with its segment count and the cluster's reason:
// one longer than the cluster takes (answered at once), and one that lists a chunk that does not
// exist (answered after the cluster has checked the segments).
TEST_F(UploadDedup, ARefusedManifestIsLoggedWithItsSegmentCount) {
  auto info = scratch_->conn().CachedClusterInfo();
  ASSERT_TRUE(info.ok()) << info.error().message();
  const size_t limit = info.value()["slo"]["max_manifest_segments"].get<size_t>();
  auto document = [&](size_t n, const std::string& etag) {
    std::vector<DedupManifest> entries;
    for (size_t i = 0; i < n; ++i)
      entries.push_back(DedupManifest{scratch_->segments() + "/" + get_md5_from_bytes(std::to_string(i)), etag, 5});
    return EncodeDedupManifest(entries);
  };
  struct Case {
    const char* what;
    size_t segments;
    std::vector<std::string> logged;
  } cases[] = {
      {"longer than the cluster takes",
       limit + 1,
       {"lists " + std::to_string(limit + 1) + " segments, the cluster answered 413",
        "Number of object-backed segments must be <= " + std::to_string(limit), "max_manifest_segments"}},
      {"a chunk missing", 1, {"lists 1 segments, the cluster answered 400", "404 Not Found"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SwiftObject job = Job("refused.bin", PseudoRandomBytes(100, 20));
    const uint64_t manifests = stat_->DedupUploads.TotalManifests.load();
    LogCapture log;
    EXPECT_EQ(job.DedupManifestPut(scratch_->conn(), document(c.segments, get_md5_from_bytes("hello")), 16), -1);
    EXPECT_TRUE(LogHas(log, "Upload Dedup Manifest: Do failed! Manifest object: " + job.filepath)) << log.Text();
    for (const std::string& line : c.logged) EXPECT_TRUE(LogHas(log, line)) << line << "\n" << log.Text();
    EXPECT_EQ(stat_->DedupUploads.TotalManifests.load(), manifests);
    EXPECT_FALSE(scratch_->conn().HeadObject(scratch_->container(), "refused.bin").ok());
  }
}

// With a segment size of 0 the estimate counts segments of the default size.
TEST_F(UploadDedup, ASegmentSizeOfZeroCountsDefaultSegments) {
  const std::string content = PseudoRandomBytes(20000, 12);
  const std::string path = dir_ / UniqueName("file");
  WriteFile(path, content);
  SwiftObject job =
      newSwiftObject(configpath_, MakeFolder(), 0, "zero.bin", path, std::make_shared<Headers>(), Dedup());
  ASSERT_GT(job.Put(scratch_->conn()), 0);
  EXPECT_EQ(stat_->DedupUploads.OrigTotalSegments.load(), 1u);
  EXPECT_EQ(stat_->DedupUploads.OrigTotalBytes.load(), 20000u);
  EXPECT_EQ(scratch_->Read(scratch_->container(), "zero.bin"), content);
}

TEST_F(UploadDedup, AFailedChunkingRunSendsNothing) {
  SwiftProxy proxy;
  Connection conn = proxy.Connect();
  SwiftObject job = newSwiftObject(configpath_, MakeFolder(), kSegSize, "never.bin", dir_ / "missing.bin",
                                   std::make_shared<Headers>(), Dedup());
  proxy.ClearSeen();
  LogCapture log;
  EXPECT_EQ(job.DedupObjectPut(conn), -1);
  EXPECT_TRUE(LogHas(log, "Dedup chunking found no chunks, nothing uploaded: " + job.filepath));
  EXPECT_TRUE(proxy.Seen().empty());
}

TEST_F(UploadDedup, AStaticLargeObjectReplacingADedupManifestKeepsTheChunks) {
  const std::string v1 = PseudoRandomBytes(30000, 8);
  SwiftObject job = Job("switch.bin", v1);
  ASSERT_GT(job.Put(scratch_->conn()), 0);
  std::set<std::string> chunks;
  ASSERT_TRUE(Eventually([&] {
    chunks = Chunks();
    return chunks.size() == RawManifest("switch.bin").size();
  }));

  job.dedup_enabled = false;  // e.g. a restart without --dedup
  const std::string v2 = PseudoRandomBytes(40000, 9);
  WriteFile(job.filepath, v2);
  ASSERT_EQ(job.Put(scratch_->conn()), 40000);
  EXPECT_EQ(scratch_->Read(scratch_->container(), "switch.bin"), v2);
  std::set<std::string> now;
  EXPECT_TRUE(Eventually([&] {
    now = Chunks();
    return now.size() == chunks.size() + 3;  // 40000 bytes in 16384-byte segments
  }));
  for (const std::string& c : chunks) EXPECT_EQ(now.count(c), 1u) << c;
}

}  // namespace
}  // namespace vesk
