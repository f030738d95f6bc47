// The upload rate limit of a configuration file: every PUT body byte of a connection and its
// copies (single objects, segments, dedup chunks, manifests) is taken from one shared bucket.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "tests/support/support.h"
#include "tests/support/upload_support.h"
#include "vesk/base/token_bucket.h"
#include "vesk/config/config.h"
#include "vesk/store/connection.h"
#include "vesk/store/swift_object.h"

namespace vesk {
namespace {

using test::PseudoRandomBytes;

TEST(UploadLimit, TheConfigurationSetsOneBucketForAllCopies) {
  Config config;
  EXPECT_EQ(NewConnection(config).UploadLimit(), nullptr) << "0: not limited";
  config.Bandwidth_limit = 10 << 20;
  Connection conn = NewConnection(config);
  ASSERT_NE(conn.UploadLimit(), nullptr);
  EXPECT_EQ(conn.UploadLimit()->BytesPerSecond(), 10u << 20);
  Connection copy = conn;
  EXPECT_EQ(copy.UploadLimit(), conn.UploadLimit());
}

// The dedup setting is on so that the third case goes through the chunkers; an anchor of 1
// keeps the others plain uploads.
class UploadLimitSwift : public test::UploadFixture {
 protected:
  std::string Tag() const override { return "limit"; }
  bool Dedup() const override { return true; }
};

TEST_F(UploadLimitSwift, EveryBodyByteIsTakenFromTheSharedBucket) {
  struct Case {
    const char* what;
    uint64_t anchor;
    uint64_t seg_size;
    size_t size;
    bool only_the_file;  // no manifest: the bucket sees exactly the file's bytes
  };
  const Case cases[] = {
      {"single object", 1, 65536, 40000, true},
      {"static large object", 1, 65536, 3 * 65536 + 100, false},
      {"dedup chunks", 12, 16384, 36000, false},
  };
  Connection& conn = scratch_->conn();
  uint64_t files = 0;
  int n = 0;
  conn.SetUploadLimit(64 << 20);  // fast enough to cost the test nothing
  const auto limit = conn.UploadLimit();
  ASSERT_NE(limit, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Folder folder = MakeFolder();
    folder.Anchor = c.anchor;
    const std::string content = PseudoRandomBytes(c.size, 70 + n);
    const std::string object = "limited-" + std::to_string(n++);
    SwiftObject job = Job(object, c.seg_size, content, folder);
    const uint64_t taken = limit->Taken(), sent = conn.Counters().put_body_bytes;
    // As a worker does: a copy of the configuration file's connection on a thread of its own.
    int64_t result = -1;
    std::thread([&] {
      Connection mine = conn;
      result = job.Put(mine);
    }).join();
    ASSERT_GE(result, 0);
    EXPECT_EQ(scratch_->Read(scratch_->container(), object), content);
    const uint64_t took = limit->Taken() - taken;
    EXPECT_EQ(took, conn.Counters().put_body_bytes - sent);
    if (c.only_the_file)
      EXPECT_EQ(took, c.size);
    else
      EXPECT_GT(took, c.size) << "the file and its manifest";
    files += c.size;
  }
  EXPECT_GT(limit->Taken(), files);

  // Without a limit the bodies go as they are.
  conn.SetUploadLimit(0);
  EXPECT_EQ(conn.UploadLimit(), nullptr);
  SwiftObject job = Job("unlimited", 65536, PseudoRandomBytes(1000, 9), MakeFolder());
  EXPECT_EQ(job.Put(conn), 1000);
}

}  // namespace
}  // namespace vesk
