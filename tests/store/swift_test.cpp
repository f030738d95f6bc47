// The client against the real local Swift (scripts/swift-dev.sh).
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/support.h"
#include "tests/support/swift_support.h"
#include "vesk/store/cluster_info.h"
#include "vesk/store/connection.h"
#include "vesk/store/md5.h"

namespace vesk {
namespace {

using test::LocalSwift;
using test::ScratchContainer;
using test::TempDir;

// Polls `done` every 100 ms for up to `limit`; true once it held.
template <typename F>
bool Eventually(F done, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // One more try after the deadline catches a condition that came true during the last sleep, and
  // means `done` is called at least once even with a limit of zero.
  return done();
}

std::string Md5Hex(std::string_view data) { return Md5::Of(data); }

// A POSIX tar archive of regular files, for the cluster's bulk extraction.
std::string Tar(const std::vector<std::pair<std::string, std::string>>& files) {
  std::string out;
  for (const auto& [name, data] : files) {
    // Each file gets one 512-byte header, zeroed so that unwritten fields are empty. Names are cut
    // at 99 bytes, because snprintf keeps the hundredth for its terminator.
    char h[512] = {0};
    std::snprintf(h, 100, "%s", name.c_str());
    std::snprintf(h + 100, 8, "%07o", 0644);
    std::snprintf(h + 108, 8, "%07o", 0);
    std::snprintf(h + 116, 8, "%07o", 0);
    // Sizes are octal text of 11 digits plus a NUL: 16 bytes of data is written as 00000000020.
    std::snprintf(h + 124, 12, "%011lo", static_cast<unsigned long>(data.size()));
    std::snprintf(h + 136, 12, "%011lo", static_cast<unsigned long>(std::time(nullptr)));
    // The checksum is defined over the header with its own field filled with blanks, so this comes
    // before the sum, and the other fields must be set before the sum too.
    std::memset(h + 148, ' ', 8);
    h[156] = '0';
    std::memcpy(h + 257, "ustar", 6);
    std::memcpy(h + 263, "00", 2);
    unsigned sum = 0;
    // Summed as unsigned char, since a name byte above 127 would count as negative where char is
    // signed.
    for (unsigned char c : std::string_view(h, 512)) sum += c;
    // Six digits and the NUL fill offsets 148 to 154; the blank at 155 completes the eight-byte
    // field.
    std::snprintf(h + 148, 8, "%06o", sum);
    h[155] = ' ';
    out.append(h, 512);
    out += data;
    // Data is padded to a full block: 16 bytes need 496 zeros, and the outer % 512 makes it 0
    // instead of 512 for an exact multiple.
    out.append((512 - data.size() % 512) % 512, '\0');
  }
  // Two zero blocks mark the end of a tar archive.
  out.append(1024, '\0');
  return out;
}

TEST(SwiftAuth, Version1LogsInAndWrongKeyFails) {
  VESK_REQUIRE_LOCAL_SWIFT();
  auto env = LocalSwift();
  Connection good(env.user, env.key, env.auth, "vesk/test");
  ASSERT_TRUE(good.LogIn().ok());
  EXPECT_TRUE(good.Authenticated());
  EXPECT_EQ(good.StorageUrl().rfind("http://127.0.0.1:", 0), 0u) << good.StorageUrl();
  EXPECT_NE(good.StorageUrl().find("/v1/AUTH_"), std::string::npos);
  EXPECT_FALSE(good.Token().empty());

  Connection bad(env.user, "wrong-key", env.auth, "vesk/test");
  Error err = bad.LogIn();
  EXPECT_EQ(err.message(), "Authorization Failed");
  EXPECT_FALSE(bad.Authenticated());
  EXPECT_EQ(bad.Counters().requests, 2u) << "a 401 is answered by exactly one more attempt";
}

TEST(SwiftContainer, StoragePolicyIsAppliedAndDefaultIsGold) {
  VESK_REQUIRE_LOCAL_SWIFT();
  ScratchContainer silver("vesk-store-silver", "silver");
  ASSERT_TRUE(silver.ok()) << silver.error().message();
  auto head = silver.connection().HeadContainer(silver.name());
  ASSERT_TRUE(head.ok()) << head.error().message();
  EXPECT_EQ(head.value().headers["X-Storage-Policy"], "silver");
  EXPECT_EQ(head.value().object_count, 0);

  // With no policy named, the container takes the cluster's default, the same gold that GetInfo
  // flags as true further down.
  ScratchContainer plain("vesk-store-plain");
  ASSERT_TRUE(plain.ok());
  auto head2 = plain.connection().HeadContainer(plain.name());
  ASSERT_TRUE(head2.ok());
  EXPECT_EQ(head2.value().headers["X-Storage-Policy"], "gold");

  auto missing = plain.connection().HeadContainer(test::UniqueName("vesk-none"));
  EXPECT_EQ(missing.error().message(), "Container Not Found");
}

TEST(SwiftObject, PutHeadPostDeleteWithMetadata) {
  VESK_REQUIRE_LOCAL_SWIFT();
  ScratchContainer c("vesk-store-obj");
  ASSERT_TRUE(c.ok()) << c.error().message();
  Connection& conn = c.connection();

  // The body is a byte range in the middle of a file.
  TempDir dir;
  std::string content;
  // The letters repeat every 26 bytes, so the range from 1000 starts at 'm' (1000 % 26 = 12). A
  // read that starts one byte off gives another MD5, and one that overruns the range gives another
  // size.
  for (int i = 0; i < 300000; ++i) content.push_back(static_cast<char>('a' + i % 26));
  test::WriteFile(dir / "data", content);
  int fd = ::open((dir / "data").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  const int64_t offset = 1000, length = 200000;
  std::string expected = content.substr(offset, length);
  size_t seen = 0;
  // The body needs the descriptor while PutObject runs, so fd stays open until that call returns;
  // on_bytes counts what was sent and should reach 200000, not the file's 300000.
  Body body = Body::File(fd, offset, length);
  body.on_bytes = [&](const char*, size_t n) { seen += n; };

  Headers meta{{"X-Object-Meta-Vesk-Md5", Md5Hex(expected)}, {"X-Object-Meta-Color", "Blue"}};
  auto put = conn.PutObject(c.name(), "dir/sub/report.txt", body, true, "", "", meta);
  ::close(fd);
  ASSERT_TRUE(put.ok()) << put.error().message();
  EXPECT_EQ(put.value()["Etag"], Md5Hex(expected));
  EXPECT_EQ(seen, static_cast<size_t>(length));

  auto head = conn.HeadObject(c.name(), "dir/sub/report.txt");
  ASSERT_TRUE(head.ok()) << head.error().message();
  EXPECT_EQ(head.value().size, length);
  EXPECT_EQ(head.value().content_type, "text/plain");
  EXPECT_EQ(head.value().etag, Md5Hex(expected));
  EXPECT_EQ(head.value().kind, LargeObjectKind::None);
  EXPECT_NEAR(static_cast<double>(head.value().last_modified), static_cast<double>(std::time(nullptr)), 300);
  // MetadataByPrefix strips the prefix and lower-cases the rest: X-Object-Meta-Vesk-Md5 becomes
  // "md5". The exact map also shows that Color, which lacks the longer prefix, is left out.
  auto md5 = MetadataByPrefix(head.value().headers, "x-object-meta-vesk-");
  EXPECT_EQ(md5, (std::map<std::string, std::string>{{"md5", Md5Hex(expected)}}));
  EXPECT_EQ(MetadataByPrefix(head.value().headers, "x-object-meta-")["color"], "Blue");

  // POST replaces the metadata as a whole.
  ASSERT_TRUE(conn.PostObject(c.name(), "dir/sub/report.txt", {{"X-Object-Meta-Shape", "round"}}).ok());
  head = conn.HeadObject(c.name(), "dir/sub/report.txt");
  ASSERT_TRUE(head.ok());
  auto after = MetadataByPrefix(head.value().headers, "x-object-meta-");
  EXPECT_EQ(after, (std::map<std::string, std::string>{{"shape", "round"}}));

  auto listing = conn.ListObjects(c.name());
  ASSERT_TRUE(listing.ok()) << listing.error().message();
  ASSERT_EQ(listing.value().size(), 1u);
  EXPECT_EQ(listing.value()[0].name, "dir/sub/report.txt");
  EXPECT_EQ(listing.value()[0].bytes, length);
  EXPECT_EQ(listing.value()[0].hash, Md5Hex(expected));
  EXPECT_EQ(listing.value()[0].content_type, "text/plain");
  EXPECT_NEAR(static_cast<double>(listing.value()[0].last_modified), static_cast<double>(head.value().last_modified),
              2);

  ASSERT_TRUE(conn.DeleteObject(c.name(), "dir/sub/report.txt").ok());
  // HEAD, a second delete and POST each report the absence: deleting a name that is already gone
  // is an error, not a silent success.
  EXPECT_EQ(conn.HeadObject(c.name(), "dir/sub/report.txt").error().message(), "Object Not Found");
  EXPECT_EQ(conn.DeleteObject(c.name(), "dir/sub/report.txt").message(), "Object Not Found");
  EXPECT_EQ(conn.PostObject(c.name(), "dir/sub/report.txt", {}).message(), "Object Not Found");
}

TEST(SwiftObject, AwkwardNamesRoundTripExactly) {
  VESK_REQUIRE_LOCAL_SWIFT();
  ScratchContainer c("vesk-store-names");
  ASSERT_TRUE(c.ok()) << c.error().message();
  Connection& conn = c.connection();
  // "100%25 literal" has to keep its %25: encoded once and decoded once it comes back as is, while
  // a second decoding would make it "100% literal". A raw ? or # would end the path of a URL
  // early.
  std::vector<std::string> names = {
      "with blank.txt",   "question?mark",         "hash#tag",        "per%cent",          "100%25 literal",
      "ümlaut/ß.bin",     "日本語 ファイル.txt",   "a/b/c d/e?f#g%h", "plus+and&eq=;semi", "quote'star*(paren)!",
      "colon:at@dollar$", "tilde~dash-under_dot.",
  };
  for (const auto& name : names) {
    auto put = conn.PutObject(c.name(), name, Body::Bytes(name), true, "", "", {});
    ASSERT_TRUE(put.ok()) << name << ": " << put.error().message();
  }
  std::vector<std::string> sorted = names;
  // std::string compares bytes as unsigned, which is also the UTF-8 order in which Swift lists
  // names, so the non-ASCII names fall in the same place in both.
  std::sort(sorted.begin(), sorted.end());

  auto listing = conn.ListObjects(c.name());
  ASSERT_TRUE(listing.ok()) << listing.error().message();
  std::vector<std::string> listed;
  for (const auto& e : listing.value()) listed.push_back(e.name);
  EXPECT_EQ(listed, sorted);

  auto plain = conn.ListObjectNames(c.name());
  ASSERT_TRUE(plain.ok()) << plain.error().message();
  EXPECT_EQ(plain.value(), sorted);

  for (const auto& name : names) {
    auto head = conn.HeadObject(c.name(), name);
    ASSERT_TRUE(head.ok()) << name << ": " << head.error().message();
    // The body was the name, so the size is its length in bytes; for the umlaut and Japanese names
    // this is more than their characters.
    EXPECT_EQ(head.value().size, static_cast<int64_t>(name.size())) << name;
  }
}

TEST(SwiftListing, ExactlyOneThousandObjectsTakeTwoRequests) {
  VESK_REQUIRE_LOCAL_SWIFT();
  auto login = test::LocalSwiftConnection();
  ASSERT_TRUE(login.ok()) << login.error().message();
  Connection& conn = login.value();

  // Creating (and removing) 1000 objects costs the single-node cluster about a minute, so the
  // container is a fixture kept between runs: read-only, always the same 1000 objects. A run
  // that finds it incomplete (first run, or another run still filling it) fills it again;
  // the extraction writes identical objects, so concurrent fillers agree.
  const std::string container = "vesk-fixture-listing-1000";
  std::vector<std::pair<std::string, std::string>> files;
  for (int i = 0; i < 1000; ++i) {
    char name[32];
    // Four padded digits make the byte order of the listing equal the numeric order, which the
    // index-by-index comparison below needs.
    std::snprintf(name, sizeof name, "obj-%04d", i);
    files.emplace_back(name, std::string("content ") + name);
  }
  auto existing = conn.HeadContainer(container);
  if (!existing.ok() || existing.value().object_count != 1000) {
    ASSERT_TRUE(conn.PutContainer(container, {}).ok());
    std::string tar = Tar(files);
    StorageRequest bulk;
    bulk.method = "PUT";
    bulk.container = container;
    // Swift unpacks the archive into one object per member; the request names only the container,
    // so member names become the object names.
    bulk.query = "extract-archive=tar";
    bulk.headers["Accept"] = "application/json";
    bulk.has_body = true;
    bulk.body = Body::Bytes(tar);
    auto made = conn.Do(bulk);
    ASSERT_TRUE(made.ok()) << made.error().message();
    // A bulk request can answer 200 although members failed, so success is read from the count in
    // the JSON report, which the Accept header asked for.
    auto report = nlohmann::json::parse(made.value().body);
    ASSERT_EQ(report["Number Files Created"], 1000) << made.value().body;
  }
  // The counter has run since login and may include the refill, so only the difference belongs to
  // the listing.
  uint64_t before = conn.Counters().requests;
  auto listing = conn.ListObjects(container);
  ASSERT_TRUE(listing.ok()) << listing.error().message();
  EXPECT_EQ(conn.Counters().requests - before, 2u);
  ASSERT_EQ(listing.value().size(), 1000u);
  for (size_t i = 0; i < files.size(); ++i) {
    ASSERT_EQ(listing.value()[i].name, files[i].first);
    EXPECT_EQ(listing.value()[i].bytes, static_cast<int64_t>(files[i].second.size()));
  }
  EXPECT_EQ(listing.value()[999].hash, Md5Hex(files[999].second));

  before = conn.Counters().requests;
  auto names = conn.ListObjectNames(container);
  ASSERT_TRUE(names.ok()) << names.error().message();
  EXPECT_EQ(conn.Counters().requests - before, 2u);
  ASSERT_EQ(names.value().size(), 1000u);
  EXPECT_EQ(names.value().front(), "obj-0000");
  EXPECT_EQ(names.value().back(), "obj-0999");
}

TEST(SwiftObject, DeleteAfterMakesTheObjectDisappear) {
  VESK_REQUIRE_LOCAL_SWIFT();
  ScratchContainer c("vesk-store-expiry");
  ASSERT_TRUE(c.ok()) << c.error().message();
  Connection& conn = c.connection();
  auto put = conn.PutObject(c.name(), "short-lived", Body::Bytes("bye"), true, "", "", {{"X-Delete-After", "1"}});
  ASSERT_TRUE(put.ok()) << put.error().message();
  // Swift hides an expired object from requests before it is physically removed, so the HEAD turns
  // to 404 soon after the one second is over; 15 seconds leave room for a slow cluster.
  EXPECT_TRUE(
      Eventually([&] { return conn.HeadObject(c.name(), "short-lived").error().message() == "Object Not Found"; },
                 std::chrono::seconds(15)));
}

TEST(SwiftAuth, ExpiredTokenIsRenewedAndTheUploadRepeated) {
  VESK_SKIP_ON_WINDOWS(test::kNoShortTokenProxyOnWindows);
  VESK_REQUIRE_LOCAL_SWIFT();
  auto connected = test::ShortTokenConnection(2);
  ASSERT_TRUE(connected.ok()) << connected.error().message();
  Connection conn = connected.value();
  std::string container = test::UniqueName("vesk-store-reauth");
  ASSERT_TRUE(conn.PutContainer(container, {}).ok());
  std::string first_token = conn.Token();

  // Wait until the cluster refuses the first token.
  ASSERT_TRUE(test::WaitUntilTokenRefused(conn, container, first_token));

  // The upload is answered 401 after its body went out; the repeat must hash afresh.
  std::string data(50000, 'x');
  auto put = conn.PutObject(container, "after-expiry", Body::Bytes(data), true, "", "", {});
  // EXPECT rather than ASSERT from here on, so a failure still reaches RemoveContainer; this
  // container has no ScratchContainer to look after it.
  EXPECT_TRUE(put.ok()) << put.error().message();
  EXPECT_GE(conn.Counters().reauthentications, 1u);
  EXPECT_NE(conn.Token(), first_token);

  auto head = conn.HeadObject(container, "after-expiry");
  EXPECT_TRUE(head.ok()) << head.error().message();
  test::RemoveContainer(conn, container);
}

TEST(SwiftConnection, CopiesUploadConcurrently) {
  VESK_REQUIRE_LOCAL_SWIFT();
  ScratchContainer c("vesk-store-par");
  ASSERT_TRUE(c.ok()) << c.error().message();
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    // Each thread owns a copy of the connection, and mutable lets it call PutObject on that copy.
    // t is captured by value because the loop changes it, while c and failures are shared by
    // reference and outlive the joined threads.
    threads.emplace_back([&, t, copy = Connection(c.connection())]() mutable {
      for (int i = 0; i < 8; ++i) {
        std::string name = "t" + std::to_string(t) + "-" + std::to_string(i);
        if (!copy.PutObject(c.name(), name, Body::Bytes(name), true, "", "", {}).ok()) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  auto head = c.connection().HeadContainer(c.name());
  ASSERT_TRUE(head.ok());
  // 4 threads times 8 names, t0-0 to t3-7, with no name used twice; a clash would leave fewer than
  // 32.
  EXPECT_EQ(head.value().object_count, 32);
}

TEST(SwiftInfo, PoliciesAndVersionFromTheCluster) {
  VESK_REQUIRE_LOCAL_SWIFT();
  auto conn = test::LocalSwiftConnection();
  ASSERT_TRUE(conn.ok()) << conn.error().message();
  SwiftInfo info = GetInfo(conn.value());
  EXPECT_FALSE(info.version.empty());
  // The flag tells whether the policy is the default.
  EXPECT_EQ(info.policies, (std::map<std::string, bool>{{"gold", true}, {"silver", false}}));

  Connection copy = conn.value();
  auto cached = copy.CachedClusterInfo();
  ASSERT_TRUE(cached.ok()) << cached.error().message();
  EXPECT_TRUE(cached.value().contains("slo"));
  EXPECT_TRUE(cached.value().contains("bulk_delete"));
  // Read after the copy's call, so a request sent there is not counted against the second lookup.
  uint64_t before = conn.value().Counters().requests;
  auto again = conn.value().CachedClusterInfo();  // shared with the copy: no new request
  EXPECT_TRUE(again.ok());
  EXPECT_EQ(conn.value().Counters().requests, before);
}

}  // namespace
}  // namespace vesk
