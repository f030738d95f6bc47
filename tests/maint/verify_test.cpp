// `vesk verify` against the local Swift: a folder uploaded by the agent's own uploads, then
// damaged one way at a time.
#include "vesk/maint/verify.h"

#include <fcntl.h>

#include <limits>
#include <set>
#include <tuple>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/maint/archive_fixture.h"
#include "vesk/folder/file_identity.h"
#include "vesk/folder/hash_cache.h"
#include "vesk/store/segment_check.h"

namespace vesk {
namespace {

using test::ArchiveFixture;
using test::RandomBytes;
using Found = std::set<std::tuple<std::string, std::string, std::string>>;  // kind, container, object

Found Problems(const VerifyReport& r) {
  Found out;
  for (const auto& p : r.problems) out.emplace(p.kind, p.container, p.object);
  return out;
}

class VerifyTest : public ArchiveFixture {
 protected:
  VerifyReport Run(bool read_data = false, const std::string& extra_global = "hash_cache = off\n") {
    VerifyOptions o;
    o.ConfigFiles = {WriteConfig(extra_global)};
    o.ReadData = read_data;
    o.Version = "test";
    o.Progress = &progress_;
    return Verify(o);
  }
  // A segment the manifest of `object` lists.
  ManifestSegment SegmentOf(const std::string& object, size_t index) {
    auto m = ReadSloManifest(conn_, container_, object);
    EXPECT_TRUE(m.ok()) << m.error().message();
    EXPECT_GT(m.value().size(), index);
    return m.value().at(index);
  }
  ProgressCounters progress_;
};

// The four kinds of damage at once, each reported as itself, nothing else reported; the
// archived file (object without local file) is expected, not a problem.
TEST_F(VerifyTest, FindsEachKindOfDamage) {
  Upload("gone.txt", "deleted remotely");
  Upload("changed.txt", "one byte changes");
  Upload("big.bin", RandomBytes(200 * 1024, 1));              // a Static Large Object, 4 segments
  Upload("dir/dedup.bin", RandomBytes(100 * 1024, 2), true);  // a dedup manifest
  Upload("archived.txt", "only in the cloud now");
  ASSERT_EQ(::unlink((src_ + "/archived.txt").c_str()), 0);

  VerifyReport clean = Run();
  EXPECT_TRUE(clean.ok()) << VerifyCsv(clean);
  ASSERT_EQ(clean.folders.size(), 1u);
  EXPECT_EQ(clean.folders[0].equal, 4u);
  EXPECT_EQ(clean.folders[0].remote_only, 1u);
  EXPECT_EQ(clean.folders[0].large_objects, 2u);
  EXPECT_GE(clean.folders[0].segments_checked, 4u + 2u);

  ASSERT_TRUE(conn_.DeleteObject(container_, "gone.txt").ok());
  test::WriteFile(src_ + "/changed.txt", "one byte chAnges");
  const ManifestSegment segment = SegmentOf("big.bin", 2);
  ASSERT_TRUE(conn_.DeleteObject(segment.container, segment.name).ok());
  const ManifestSegment chunk = SegmentOf("dir/dedup.bin", 5);
  ASSERT_EQ(chunk.container, segs_);
  ASSERT_TRUE(conn_.DeleteObject(chunk.container, chunk.name).ok());

  VerifyReport damaged = Run();
  EXPECT_FALSE(damaged.ok());
  EXPECT_EQ(Problems(damaged), (Found{{"missing remotely", container_, "gone.txt"},
                                      {"different", container_, "changed.txt"},
                                      {"missing segment", segment.container, segment.name},
                                      {"missing segment", segs_, chunk.name}}))
      << VerifyCsv(damaged);
  EXPECT_EQ(damaged.folders[0].remote_only, 1u);
  EXPECT_EQ(damaged.folders[0].segment_problems, 2u);
  // The progress counts end at their totals.
  const ProgressCounts c = progress_.Snapshot();
  EXPECT_EQ(c.files_done, c.files_total);
  EXPECT_EQ(c.bytes_done, c.bytes_total);
}

// A segment replaced by other bytes of the same size: the listing check sees its Etag differ,
// and reading the object back fails (the cluster refuses a segment that no longer matches).
TEST_F(VerifyTest, ReadDataChecksTheBytes) {
  Upload("big.bin", RandomBytes(200 * 1024, 3));
  Upload("small.txt", "small");
  ASSERT_TRUE(Run(true).ok());

  const ManifestSegment segment = SegmentOf("big.bin", 1);
  auto put = conn_.PutObject(segment.container, segment.name, Body::Bytes(RandomBytes(segment.size_bytes, 4)), true, "",
                             "", {});
  ASSERT_TRUE(put.ok()) << put.error().message();

  VerifyReport listed = Run(false);
  EXPECT_EQ(Problems(listed), (Found{{"segment etag differs", segment.container, segment.name}})) << VerifyCsv(listed);
  VerifyReport read = Run(true);
  EXPECT_EQ(Problems(read),
            (Found{{"segment etag differs", segment.container, segment.name}, {"read failed", container_, "big.bin"}}))
      << VerifyCsv(read);
  EXPECT_EQ(read.folders[0].objects_read, 2u);
}

// With a warm hash cache the local MD5s come from it; a file changed since is read again.
TEST_F(VerifyTest, UsesAWarmHashCache) {
  Upload("a.txt", "alpha");
  Upload("b.txt", "bravo");
  const std::string db = work_ / "cache.db";
  {
    HashCache::Options options;
    options.settle = std::chrono::nanoseconds(0);
    HashCache cache(db, src_, "test:", options);
    ASSERT_TRUE(cache.BeginPass());
    for (const char* name : {"a.txt", "b.txt"}) {
      struct stat st;
      const std::string path = src_ + "/" + name;
      ASSERT_EQ(::stat(path.c_str(), &st), 0);
      cache.Store(path, IdentityOf(path, st), get_md5(path), std::numeric_limits<int64_t>::max());
    }
    cache.EndPass(nullptr);
  }
  VerifyReport r = Run(false, "hash_cache = " + db + "\n");
  EXPECT_TRUE(r.ok()) << VerifyCsv(r);
  EXPECT_EQ(r.folders[0].cache_hits, 2u);
}

TEST(VerifyCsvTest, QuotesFieldsThatNeedIt) {
  VerifyReport r;
  r.problems.push_back({"a.conf", "/data", "c", "x,\"y\"", "/data/x", "different", "line\nbreak"});
  EXPECT_EQ(VerifyCsv(r),
            "config,folder,container,object,local,problem,detail\n"
            "a.conf,/data,c,\"x,\"\"y\"\"\",/data/x,different,\"line\nbreak\"\n");
}

}  // namespace
}  // namespace vesk
