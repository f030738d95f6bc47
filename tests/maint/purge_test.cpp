// Dedup maintenance against the local Swift, with manifests made by the agent's own dedup upload.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <regex>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/log_capture.h"
#include "tests/support/support.h"
#include "tests/support/swift_support.h"
#include "vesk/base/logging.h"
#include "vesk/config/config.h"
#include "vesk/maint/purge.h"
#include "vesk/maint/purger.h"
#include "vesk/store/connection.h"
#include "vesk/store/dedup_manifest.h"
#include "vesk/store/swift_object.h"

namespace vesk {
namespace {

using test::TempDir;
using ::testing::HasSubstr;

int CountOf(const std::string& text, const std::string& needle) {
  int n = 0;
  for (size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++n;
  return n;
}

std::string RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

class PurgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VESK_REQUIRE_LOCAL_SWIFT();
    auto connected = test::LocalSwiftConnection();
    ASSERT_TRUE(connected.ok()) << connected.error().message();
    conn_ = connected.value();
    std::random_device rd;
    suffix_ = std::to_string(rd());
    container_ = "purge_" + suffix_;
    segs_ = ".segment_purge_" + suffix_;
    ASSERT_TRUE(conn_.PutContainer(container_, {}).ok());
    ASSERT_TRUE(conn_.PutContainer(segs_, {}).ok());
    log::ResetForTest();
    log::LogInit(tmp_ / "vesk.log", "debug");
    options_.LeaseGrace = std::chrono::milliseconds(0);  // no upload runs beside these purges
  }
  void TearDown() override { log::ResetForTest(); }

  PurgeOptions options_;  // what the command line would ask of the run

  Folder DedupFolder() const {
    Folder f;
    f.Name = tmp_.path();
    f.Fullpath = tmp_.path();
    f.Container = container_;
    f.Segment_container = segs_;
    f.Anchor = 12;  // 4 KiB average chunks, fixed
    f.Anchor_lower_bound = 1024;
    return f;
  }

  // Uploads `content` as `name` through the dedup path.
  void DedupUpload(const std::string& name, const std::string& content) {
    std::string path = tmp_ / ("src_" + name);
    test::WriteFile(path, content);
    auto job = newSwiftObject("purge.conf", DedupFolder(), 1024, name, path, std::make_shared<Headers>(), true);
    ASSERT_NE(job.Put(conn_), -1) << name;
  }

  std::set<std::string> Chunks() {
    auto names = conn_.ListObjectNames(segs_);
    EXPECT_TRUE(names.error().ok());
    return {names.value().begin(), names.value().end()};
  }

  std::string ReadObject(const std::string& container, const std::string& name) {
    StorageRequest req;
    req.container = container;
    req.object = name;
    auto resp = conn_.Do(req);
    EXPECT_TRUE(resp.error().ok()) << resp.error().message();
    return resp.value().body;
  }

  // A configuration of the test's folder; `min_age` empty leaves purge_min_age to its default.
  std::string WriteConfig(const std::string& expired_after, const std::string& min_age = "0s",
                          const std::string& name = "purge.conf", const std::string& container = {}) {
    auto env = test::LocalSwift();
    std::string conf = "[global]\nuser = " + env.user + "\nauth = " + env.auth + "\nkey = " + env.key + "\n" +
                       (min_age.empty() ? "" : "purge_min_age = " + min_age + "\n") + "\n[" + tmp_.path() +
                       "]\ncontainer = " + (container.empty() ? container_ : container) +
                       "\nsegment_container = " + segs_ + "\nanchor = 12\n" +
                       (expired_after.empty() ? "" : "expired_after = " + expired_after + "\n");
    std::string path = tmp_ / name;
    test::WriteFile(path, conf);
    return path;
  }

  TempDir tmp_;
  Connection conn_;
  std::string suffix_, container_, segs_;
};

TEST_F(PurgeTest, RemovesExactlyTheChunksOnlyTheDeletedManifestListed) {
  std::string shared = RandomBytes(200000, 1);
  std::string a = shared + RandomBytes(60000, 2);
  std::string b = RandomBytes(60000, 3) + shared;
  DedupUpload("a.bin", a);
  auto after_a = Chunks();
  DedupUpload("b.bin", b);
  auto after_both = Chunks();
  ASSERT_GT(after_both.size(), after_a.size());

  ASSERT_TRUE(conn_.DeleteObject(container_, "b.bin").ok());
  options_.PurgeRequested = true;
  EXPECT_EQ(PurgeDedup(WriteConfig(""), tmp_ / "vesk.log", "debug", "P", options_), 0);

  // What b added is gone; everything a lists stays, and a still reads back whole.
  EXPECT_EQ(Chunks(), after_a);
  EXPECT_EQ(ReadObject(container_, "a.bin"), a);
  EXPECT_THAT(test::ReadFile(tmp_ / "vesk.log"),
              HasSubstr("Deduper Purge finished - " + (tmp_ / "purge.conf") + " (0)"));
}

TEST_F(PurgeTest, ExpiryPostsDeleteAfterAndKeepsOrphansReadable) {
  DedupUpload("a.bin", RandomBytes(50000, 4));
  auto chunks = Chunks();
  ASSERT_FALSE(chunks.empty());
  ASSERT_TRUE(conn_.DeleteObject(container_, "a.bin").ok());
  options_.PurgeRequested = true;
  EXPECT_EQ(PurgeDedup(WriteConfig("60d"), tmp_ / "vesk.log", "debug", "P", options_), 0);
  EXPECT_EQ(Chunks(), chunks);
  for (const auto& c : chunks) {
    auto head = conn_.HeadObject(segs_, c);
    ASSERT_TRUE(head.error().ok()) << c;
    ASSERT_TRUE(head.value().headers.count("X-Delete-At")) << c;
    long long at = std::stoll(head.value().headers["X-Delete-At"]);
    long long now = static_cast<long long>(std::time(nullptr));
    EXPECT_NEAR(at - now, 5184000, 120);
  }
}

TEST_F(PurgeTest, SegmentsOfAnOrdinaryLargeObjectSurvive) {
  // An ordinary Static Large Object whose segments sit in the same segment container.
  Folder plain = DedupFolder();
  plain.Anchor = 1;
  std::string path = tmp_ / "slo.bin";
  test::WriteFile(path, RandomBytes(5000, 5));
  auto job = newSwiftObject("purge.conf", plain, 1024, "slo.bin", path, std::make_shared<Headers>(), true);
  ASSERT_NE(job.Put(conn_), -1);
  auto segments = Chunks();
  ASSERT_GE(segments.size(), 4u);

  options_.PurgeRequested = true;
  EXPECT_EQ(PurgeDedup(WriteConfig(""), tmp_ / "vesk.log", "debug", "P", options_), 0);
  EXPECT_EQ(Chunks(), segments);
  EXPECT_EQ(ReadObject(container_, "slo.bin"), test::ReadFile(path));
}

TEST_F(PurgeTest, FailedManifestReadRemovesNothing) {
  DedupUpload("a.bin", RandomBytes(50000, 6));
  ASSERT_TRUE(conn_.DeleteObject(container_, "a.bin").ok());
  auto orphans = Chunks();
  ASSERT_FALSE(orphans.empty());
  // A plain object too large to read whole that looks like a manifest: its references are unknown.
  std::string big = "[" + std::string(kPlainObjectReadLimit + 10, ' ') + "]";
  auto put = conn_.PutObject(container_, "big.json", Body::Bytes(big), true, "", "", {});
  ASSERT_TRUE(put.error().ok());

  options_.PurgeRequested = true;
  EXPECT_EQ(PurgeDedup(WriteConfig(""), tmp_ / "vesk.log", "debug", "P", options_), 1);
  EXPECT_EQ(Chunks(), orphans);
  std::string log = test::ReadFile(tmp_ / "vesk.log");
  EXPECT_THAT(log, HasSubstr("Read Dedup object big.json Manifest Fail:"));
  EXPECT_THAT(log, HasSubstr("Deduper Purge finished - " + (tmp_ / "purge.conf") + " (1)"));
}

TEST_F(PurgeTest, FolderWithoutAnchorIsSkipped) {
  std::string conf = WriteConfig("");
  std::string text = test::ReadFile(conf);
  text.replace(text.find("anchor = 12"), 11, "");
  test::WriteFile(conf, text);
  options_.StatRequested = true;
  EXPECT_EQ(PurgeDedup(conf, tmp_ / "vesk.log", "debug", "S", options_), 1);
  EXPECT_THAT(test::ReadFile(tmp_ / "vesk.log"),
              HasSubstr("Can Not Run Purge Because: PurgeDedupArg: false, e.Anchor: 1, Segment_container: " + segs_));
}

// A purge counts references from the manifests it lists; a dedup upload that reuses an orphan
// chunk while the purge runs used to write its manifest after the count, and the purge then
// removed the chunk under it.
TEST_F(PurgeTest, DedupUploadRacingThePurgeWritesNoManifest) {
  const std::string content = RandomBytes(50000, 7);
  DedupUpload("a.bin", content);
  ASSERT_FALSE(Chunks().empty());
  ASSERT_TRUE(conn_.DeleteObject(container_, "a.bin").ok());  // its chunks are orphans now

  const std::string path = tmp_ / "src_a.bin";
  int64_t raced = 0;
  bool lease_seen = false;
  SetBeforeOrphanRemovalForTest([&](const std::string& seg) {
    // An agent uploads the same file again after the purge counted: every chunk exists.
    lease_seen = conn_.HeadObject(seg, kPurgeLease).ok();
    auto job = newSwiftObject("purge.conf", DedupFolder(), 1024, "a.bin", path, std::make_shared<Headers>(), true);
    raced = job.Put(conn_);
  });
  options_.PurgeRequested = true;
  const int result = PurgeDedup(WriteConfig(""), tmp_ / "vesk.log", "debug", "P", options_);
  SetBeforeOrphanRemovalForTest(nullptr);
  EXPECT_EQ(result, 0);
  EXPECT_TRUE(lease_seen);
  EXPECT_EQ(raced, -1);
  const std::string log = test::ReadFile(tmp_ / "vesk.log");
  EXPECT_THAT(log, HasSubstr("Dedup manifest not written: " + container_ + "/a.bin (file: " + path +
                             "), a purge holds the lease " + segs_ + "/.vesk-purge-lease"));
  EXPECT_THAT(log, HasSubstr("Purge lease released: " + segs_ + "/.vesk-purge-lease"));
  // No manifest lists a removed chunk; the orphans and the lease are gone.
  EXPECT_FALSE(conn_.HeadObject(container_, "a.bin").ok());
  EXPECT_TRUE(Chunks().empty());

  // The checker's next upload, after the purge, stores the file whole.
  DedupUpload("a.bin", content);
  EXPECT_EQ(ReadObject(container_, "a.bin"), content);
}

TEST_F(PurgeTest, OnlyTheHolderOfTheLeaseRemoves) {
  DedupUpload("a.bin", RandomBytes(50000, 8));
  ASSERT_TRUE(conn_.DeleteObject(container_, "a.bin").ok());
  const auto orphans = Chunks();
  ASSERT_FALSE(orphans.empty());
  const std::string conf = WriteConfig("");
  options_.PurgeRequested = true;

  // Another purge holds the lease: this one leaves the folder alone.
  Purger other;
  other.SegContainer = segs_;
  ASSERT_TRUE(other.TakeLease(conn_).ok());
  EXPECT_EQ(PurgeDedup(conf, tmp_ / "vesk.log", "debug", "P", options_), 1);
  auto now = Chunks();
  EXPECT_EQ(now.erase(kPurgeLease), 1u);  // the other purge's lease
  EXPECT_EQ(now, orphans);
  EXPECT_THAT(test::ReadFile(tmp_ / "vesk.log"),
              HasSubstr("Purge of segment container " + segs_ + " skipped: another purge holds the lease " + segs_ +
                        "/.vesk-purge-lease"));
  other.ReleaseLease(conn_);
  EXPECT_FALSE(conn_.HeadObject(segs_, kPurgeLease).ok());

  // The lease vanished while the purge counted (it expired): nothing is removed.
  SetBeforeOrphanRemovalForTest(
      [&](const std::string& seg) { ASSERT_TRUE(conn_.DeleteObject(seg, kPurgeLease).ok()); });
  EXPECT_EQ(PurgeDedup(conf, tmp_ / "vesk.log", "debug", "P", options_), 1);
  SetBeforeOrphanRemovalForTest(nullptr);
  EXPECT_EQ(Chunks(), orphans);
  EXPECT_THAT(test::ReadFile(tmp_ / "vesk.log"),
              HasSubstr("Purge Compared Orphan Object Fail: the lease " + segs_ + "/.vesk-purge-lease is gone"));

  // Free again: the orphans go, and the lease is never taken for a chunk.
  EXPECT_EQ(PurgeDedup(conf, tmp_ / "vesk.log", "debug", "P", options_), 0);
  EXPECT_TRUE(Chunks().empty());
}

// An upload writes its segments before its manifest: a purge in between saw them as orphans
// and removed them after its grace. Orphans younger than purge_min_age (24h by default) stay.
TEST_F(PurgeTest, YoungOrphansStayUntilTheMinimumAge) {
  // What a running upload leaves before its manifest exists: three 1 MiB segments.
  for (int i = 1; i <= 3; ++i) {
    const std::string name = "segments/abc/def/" + std::string(15, '0') + std::to_string(i);
    ASSERT_TRUE(conn_.PutObject(segs_, name, Body::Bytes(RandomBytes(1 << 20, 20 + i)), true, "", "", {}).ok());
  }
  const auto segments = Chunks();
  ASSERT_EQ(segments.size(), 3u);
  options_.PurgeRequested = true;
  struct Case {
    const char* min_age;  // "" leaves the default
    bool removed;
  };
  const Case cases[] = {{"", false}, {"1h", false}, {"0s", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("purge_min_age = ") + c.min_age);
    EXPECT_EQ(PurgeDedup(WriteConfig("", c.min_age), tmp_ / "vesk.log", "debug", "P", options_), 0);
    EXPECT_EQ(Chunks(), c.removed ? std::set<std::string>{} : segments);
  }
  EXPECT_EQ(CountOf(test::ReadFile(tmp_ / "vesk.log"), "Purge of " + segs_ + " kept 3 young orphans"), 2);
}

// Two configuration files, each with its own container, share one segment container (dedup
// across folders): the purge of one used to count only its own container's manifests and
// removed the chunks the other's manifests list.
TEST_F(PurgeTest, SharedSegmentContainerCountsEveryFileOfTheCommandLine) {
  const std::string other_container = "purge_other_" + suffix_;
  ASSERT_TRUE(conn_.PutContainer(other_container, {}).ok());
  const std::string content = RandomBytes(50000, 30);
  // The other file's folder stores a.bin into its own container, its chunks into the shared one.
  Folder other = DedupFolder();
  other.Container = other_container;
  std::string src = tmp_ / "src_other.bin";
  test::WriteFile(src, content);
  auto job = newSwiftObject("other.conf", other, 1024, "a.bin", src, std::make_shared<Headers>(), true);
  ASSERT_NE(job.Put(conn_), -1);
  const auto chunks = Chunks();
  ASSERT_FALSE(chunks.empty());

  const std::string own = WriteConfig("");
  const std::string second = WriteConfig("", "0s", "other.conf", other_container);
  options_.PurgeRequested = true;
  options_.ConfigFiles = {own, second};
  EXPECT_EQ(PurgeDedup(own, tmp_ / "vesk.log", "debug", "P", options_), 0);
  EXPECT_EQ(Chunks(), chunks);
  StorageRequest get = StorageRequest::To("GET", other_container, "a.bin");
  auto read = conn_.Do(get);
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read.value().body, content);
  EXPECT_THAT(test::ReadFile(tmp_ / "vesk.log"),
              HasSubstr("Purge of " + segs_ + " counts the manifests of " + other_container));

  // A file of the command line that cannot be loaded may name the container: nothing goes.
  ASSERT_TRUE(conn_.DeleteObject(other_container, "a.bin").ok());
  options_.ConfigFiles = {own, tmp_ / "missing.conf"};
  EXPECT_EQ(PurgeDedup(own, tmp_ / "vesk.log", "debug", "P", options_), 1);
  EXPECT_EQ(Chunks(), chunks);
  options_.ConfigFiles = {own, second};
  EXPECT_EQ(PurgeDedup(own, tmp_ / "vesk.log", "debug", "P", options_), 0);
  EXPECT_TRUE(Chunks().empty());
  for (const auto& name : conn_.ListObjectNames(other_container).value())
    (void)conn_.DeleteObject(other_container, name);
  (void)conn_.Do(StorageRequest::To("DELETE", other_container));
}

// A cluster whose answers the real one cannot give: manifests that do not read as segment
// lists, and removals that fail.
class PurgerFake : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.server().Get("/auth/v1.0", [&](const httplib::Request&, httplib::Response& res) {
      res.set_header("X-Storage-Url", server_.url() + "/v1/AUTH_t");
      res.set_header("X-Auth-Token", "tok");
    });
    server_.server().Get(R"(/v1/AUTH_t/c/(.*))", [&](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> lock(bodies_mu_);
      auto it = bodies_.find(req.matches[1]);
      if (it == bodies_.end()) {
        res.status = 404;
        return;
      }
      res.set_content(it->second, "application/json");
    });
    server_.server().Delete(R"(/v1/AUTH_t/segs/(.*))",
                            [](const httplib::Request&, httplib::Response& res) { res.status = 503; });
    server_.Start();
    conn_ = Connection("u", "key", server_.url() + "/auth/v1.0", "vesk-test");
    ASSERT_TRUE(conn_.LogIn().ok());
  }
  // The objects the server answers with, by name; set while it serves.
  void Serve(const std::map<std::string, std::string>& bodies) {
    std::lock_guard<std::mutex> lock(bodies_mu_);
    bodies_ = bodies;
  }
  test::LogCapture log_{"debug"};
  std::mutex bodies_mu_;  // guards bodies_, read on the server's threads
  std::map<std::string, std::string> bodies_;
  test::FakeServer server_;
  Connection conn_;
};

TEST_F(PurgerFake, ManifestsThatCannotBeCountedAreErrors) {
  const std::map<std::string, std::string> bodies = {
      {"object", R"({"path":"segs/a"})"},
      {"empty", "[]"},
      {"text", "not json at all"},
      {"null-name", R"([{"name":null,"hash":"a","bytes":1}])"},
      {"number-name", R"([{"name":5,"hash":"a","bytes":1}])"},
      {"string-size", R"([{"name":"/segs/a","hash":"a","bytes":"1"}])"},
      {"truncated", R"([{"name":"/segs/a","hash":"a","by)"},
      {"good", R"([{"name":"/segs/aaa","hash":"aaa","bytes":1},{"name":"/segs/bbb","hash":"bbb","bytes":2}])"},
  };
  Serve(bodies);
  for (const auto& [name, body] : bodies) {
    Purger p;
    p.Container = "c";
    p.SegContainer = "segs";
    p.obj = name;
    auto refs = p.ReadDedupManifest(conn_, 0, true);
    if (name == "good") {
      ASSERT_TRUE(refs.ok()) << refs.error().message();
      EXPECT_EQ(refs.value(), (std::map<std::string, int>{{"aaa", 0}, {"bbb", 0}}));
    } else {
      EXPECT_FALSE(refs.ok()) << name;
    }
    // Read as a possible manifest (not listed as one), the same bodies count nothing and fail nothing.
    if (name != "good") {
      auto plain = p.ReadDedupManifest(conn_, kPlainObjectReadLimit, false);
      EXPECT_TRUE(plain.ok()) << name;
    }
  }
}

TEST_F(PurgerFake, AFailedOrphanRemovalFailsThePurge) {
  Purger p;
  p.SegContainer = "segs";
  p.MinAge = 0;
  p.PurgeObj = {{"aaa", 0}, {"bbb", 1}};
  Error e = p.PurgeComparedOrphanObject(conn_, "");
  EXPECT_FALSE(e.ok()) << "a DELETE answered 503";
  EXPECT_THAT(e.message(), HasSubstr("1 of 1 orphans of segs could not be removed"));
  EXPECT_TRUE(log_.Text().find("Unable to delete segs/aaa:") != std::string::npos);
}

// The raw manifest read tells an answer whose body could not be read from no answer at all.
TEST(PurgerManifestRead, UnreadableBodyIsReportedAsSuch) {
  test::LogCapture log("debug");
  const int closed = test::ClosedPort();
  test::FakeServer server;
  server.server().Get("/auth/v1.0", [&](const httplib::Request& req, httplib::Response& res) {
    // The user "gone" gets a storage URL where nothing listens.
    const bool gone = req.get_header_value("X-Auth-User") == "gone";
    res.set_header("X-Storage-Url",
                   gone ? "http://127.0.0.1:" + std::to_string(closed) + "/v1/AUTH_t" : server.url() + "/v1/AUTH_t");
    res.set_header("X-Auth-Token", "tok");
  });
  server.server().Get("/v1/AUTH_t/c/cut", [](const httplib::Request&, httplib::Response& res) {
    // 1000 bytes announced, 9 sent, then the connection ends.
    res.set_content_provider(1000, "application/json", [](size_t, size_t, httplib::DataSink& sink) {
      sink.write("[{\"etag\":", 9);
      return false;
    });
  });
  server.Start();

  struct Case {
    std::string user;  // also the object read
    std::string line;  // the start of the error line
  };
  const Case cases[] = {
      {"cut", "ioutil.ReadAll(resp.Body) fail! when get dedup object manifest: cut, 200, GET "},
      {"gone", "Do Request failed! when get dedup object manifest: gone, <nil>, GET "},
  };
  for (const auto& c : cases) {
    Connection conn(c.user, "key", server.url() + "/auth/v1.0", "vesk-test");
    ASSERT_TRUE(conn.LogIn().ok()) << c.user;
    Purger p;
    p.Container = "c";
    p.obj = c.user;
    auto refs = p.ReadDedupManifest(conn);
    EXPECT_FALSE(refs.error().ok()) << c.user;
    EXPECT_THAT(refs.error().message(), ::testing::StartsWith(c.line));
    EXPECT_THAT(log.Messages("ERROR"), ::testing::Contains(::testing::StartsWith(c.line))) << c.user;
  }
  EXPECT_EQ(log.Messages("ERROR").size(), 2u);
}

TEST(PurgerCounting, ReferencesCountManifestsNotEntries) {
  Purger p;
  p.PurgeObj = {{"aaa", 0}, {"bbb", 0}, {"ccc", 0}};
  Connection none;
  // Each manifest's references are a set: a chunk listed three times in one manifest counts once.
  p.ComparePurgeDedupManifest(none, {{"aaa", 0}, {"bbb", 0}});
  p.ComparePurgeDedupManifest(none, {{"aaa", 0}, {"zzz", 0}});
  EXPECT_EQ(p.PurgeObj["aaa"], 2);
  EXPECT_EQ(p.PurgeObj["bbb"], 1);
  EXPECT_EQ(p.PurgeObj["ccc"], 0);
  EXPECT_EQ(p.PurgeObj.count("zzz"), 0u);  // counting never adds names
}

TEST(PurgerReport, StandardOutputAtInfoAndFileAtDebug) {
  TempDir tmp;
  log::ResetForTest();
  log::LogInit(tmp / "vesk.log", "debug");
  Purger p;
  p.PurgeObj = {{"aaa", 2}, {"bbb", 0}};
  p.report_dir = tmp / "reports";
  Connection none;

  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(p.GetSegRefCount(none, "INFO").ok());
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "aaa,2\nbbb,0\n");
  EXPECT_TRUE(p.last_report.empty());

  ASSERT_TRUE(p.GetSegRefCount(none, "Debug").ok());
  ASSERT_FALSE(p.last_report.empty());
  EXPECT_TRUE(std::regex_match(p.last_report, std::regex(R"(.*/statdedup-[0-9]+(-[0-9]+)?\.csv)"))) << p.last_report;
  EXPECT_EQ(test::ReadFile(p.last_report), "aaa,2\nbbb,0\n");

  // A second report in the same second gets a name of its own.
  std::string first = p.last_report;
  ASSERT_TRUE(p.GetSegRefCount(none, "debug").ok());
  EXPECT_NE(p.last_report, first);
  EXPECT_EQ(test::ReadFile(first), "aaa,2\nbbb,0\n");
  log::ResetForTest();
}

TEST(PurgerReport, RefusesPlantedLinks) {
  VESK_SKIP_ON_WINDOWS(test::kNoSymlinksOnWindows);
  TempDir tmp;
  std::string target = tmp / "target.csv";
  test::WriteFile(target, "precious\n");
  // A link planted as the report folder, and a link planted under a real folder.
  std::filesystem::create_directory_symlink(tmp.path(), tmp / "linkdir");
  auto via_link_dir = CreateReportFile(tmp / "linkdir", "20260101000000", nullptr);
  EXPECT_FALSE(via_link_dir.error().ok());

  std::filesystem::create_directory(tmp / "real");
  std::filesystem::create_symlink(target, tmp / "real/statdedup-20260101000000.csv");
  std::string path;
  auto created = CreateReportFile(tmp / "real", "20260101000000", &path);
  ASSERT_TRUE(created.error().ok());
  ::close(created.value());
  EXPECT_EQ(path, tmp / "real/statdedup-20260101000000-1.csv");
  EXPECT_EQ(test::ReadFile(target), "precious\n");
}

// The manifest reads of a purge go through the connection: a token that expires in the middle of
// a purge is renewed and the read repeated, instead of the purge counting a failed read.
TEST(PurgeAuth, AnExpiredTokenIsRenewedForManifestReads) {
  VESK_SKIP_ON_WINDOWS(test::kNoShortTokenProxyOnWindows);
  VESK_REQUIRE_LOCAL_SWIFT();
  auto connected = test::ShortTokenConnection(2);
  ASSERT_TRUE(connected.ok()) << connected.error().message();
  Connection conn = connected.value();
  const std::string container = test::UniqueName("vesk-purge-reauth");
  ASSERT_TRUE(conn.PutContainer(container, {}).ok());
  const std::string manifest = R"([{"name":"/segs/0123","hash":"0123","bytes":1}])";
  ASSERT_TRUE(conn.PutObject(container, "m.bin", Body::Bytes(manifest), true, "", "", {}).ok());
  const std::string first_token = conn.Token();

  // Wait until the cluster refuses the first token.
  ASSERT_TRUE(test::WaitUntilTokenRefused(conn, container, first_token));

  Purger p;
  p.Container = container;
  p.obj = "m.bin";
  const uint64_t before = conn.Counters().reauthentications;
  auto got = p.getDedupManifest(conn, kPlainObjectReadLimit);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got.value(), manifest);
  EXPECT_GT(conn.Counters().reauthentications, before);
  EXPECT_NE(conn.Token(), first_token);
  (void)conn.DeleteObject(container, "m.bin");
}

}  // namespace
}  // namespace vesk
