// The agent against a real Keystone (scripts/keystone-dev.sh): identity v3 with domains and
// project scope, failed logins, the key kept out of every output, and tokens that expire
// during an upload run.
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "tests/folder/folder_fixture.h"
#include "tests/support/stats_exporter_fixture.h"
#include "tests/support/stats_scrape.h"
#include "tests/support/upload_support.h"
#include "vesk/base/format.h"
#include "vesk/base/thread.h"
#include "vesk/folder/driver.h"
#include "vesk/folder/registry.h"

namespace vesk {
namespace {

using namespace std::chrono_literals;
using test::WaitUntil;
using test::WriteFile;

std::string Env(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return (v && *v) ? v : fallback;
}

// The accounts scripts/keystone-dev.sh creates; all are members of project vesk (domain Default).
struct Account {
  std::string user, key;
};
const Account kTester{"vesk-tester", "vesk-tester-k3y"};           // domain Default, default project vesk
const Account kNoProject{"vesk-noproject", "vesk-noproject-k3y"};  // domain Default, no default project
const Account kRemote{"vesk-remote", "vesk-remote-k3y"};           // domain vesk-domain, no default project

const char* kNotScoped =
    "Response didn't have storage url and auth token: the token is not scoped to a project (no project_name or "
    "project_id is configured and the user has no default project)";

std::string KeystoneAuth() { return Env("VESK_TEST_KEYSTONE_AUTH", "http://127.0.0.1:5000/v3"); }

bool KeystoneAvailable() {
  std::string auth = KeystoneAuth();
  httplib::Client client(auth.substr(0, auth.find('/', auth.find("://") + 3)));
  client.set_connection_timeout(2, 0);
  auto res = client.Get("/v3");
  return res && res->status == 200;
}

// A Keystone process whose tokens live `life` seconds (same users, same proxy), started once per
// life value by the script; its authentication URL, empty when it could not be started.
std::string ShortTokenKeystone(int life) {
  std::string port = Env("VESK_TEST_KEYSTONE_SHORT_PORT", "5001");
  std::string cmd =
      Format("bash '%s/scripts/keystone-dev.sh' short %s %d >&2", VESK_SOURCE_DIR, port, static_cast<int64_t>(life));
  return std::system(cmd.c_str()) == 0 ? "http://127.0.0.1:" + port + "/v3" : "";
}

// Every file below `dir`, read whole and joined.
std::string AllFiles(const std::string& dir) {
  std::string out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir))
    if (e.is_regular_file()) out += test::ReadFile(e.path().string());
  return out;
}

class KeystoneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!KeystoneAvailable()) {
      if (Env("VESK_REQUIRE_KEYSTONE", "") == "1") FAIL() << "Keystone is not running (scripts/keystone-dev.sh start)";
      GTEST_SKIP() << "Keystone is not running";
    }
    run_.StatsFolder = stats_.path();
    // The tests' own view of project vesk, for reading back and cleaning up.
    project_ = Connection(kTester.user, kTester.key, KeystoneAuth(), "vesk/test", {.project_name = "vesk"});
    ASSERT_TRUE(project_.LogIn().ok());
  }
  void TearDown() override {
    for (const auto& c : containers_) test::RemoveContainer(project_, c);
  }
  RunOptions run_;  // what the command line would hand the driver

  std::string Container(const std::string& stem) {
    std::string name = test::UniqueName("vesk-ks-" + stem);
    containers_.push_back(name);
    containers_.push_back(".segment_" + name);
    return name;
  }
  // A configuration file: the account at `auth` with the `identity` lines, and one folder.
  std::string WriteConfig(const std::string& auth, const Account& account, const std::string& identity,
                          const std::string& folder, const std::string& container,
                          const std::string& segment_size = "1MB") {
    std::string text = "[global]\nauth = " + auth + "\nuser = " + account.user + "\nkey = " + account.key + "\n" +
                       identity + "segment_size = " + segment_size + "\nconcurrency = 2\nchecker_interval = 1s\n\n[" +
                       folder + "]\ncontainer = " + container + "\n";
    std::string path = conf_dir_ / (test::UniqueName("keystone") + ".conf");
    WriteFile(path, text);
    return path;
  }
  std::string Read(const std::string& container, const std::string& object) {
    StorageRequest get;
    get.container = container;
    get.object = object;
    auto r = project_.Do(get);
    return r.ok() ? r.value().body : "<" + r.error().message() + ">";
  }
  // A large object's bytes as its segments hold them, read one by one: the proxy serves a whole
  // object of many segments at one segment a second after the tenth.
  std::string ReadSegments(const std::string& container, const std::string& object) {
    StorageRequest get;
    get.container = container;
    get.object = object;
    get.query = "multipart-manifest=get";
    auto manifest = project_.Do(get);
    if (!manifest.ok()) return "<" + manifest.error().message() + ">";
    std::string out;
    for (const auto& segment : nlohmann::json::parse(manifest.value().body)) {
      std::string path = segment.value("name", "");  // "/container/object"
      size_t slash = path.find('/', 1);
      out += Read(path.substr(1, slash - 1), path.substr(slash + 1));
    }
    return out;
  }

  test::FastTiming timing_;
  test::FolderLog log_;
  test::TempDir conf_dir_, stats_;
  Connection project_;
  std::vector<std::string> containers_;
};

TEST_F(KeystoneTest, DomainsAndProjectScope) {
  // Without a project Keystone scopes to the user's default project: the account of vesk.
  Connection plain(kTester.user, kTester.key, KeystoneAuth(), "vesk/test");
  ASSERT_TRUE(plain.LogIn().ok());
  const std::string storage = plain.StorageUrl();
  ASSERT_NE(storage.find("/v1/AUTH_"), std::string::npos) << storage;
  EXPECT_EQ(storage, project_.StorageUrl());
  const std::string project_id = storage.substr(storage.rfind("AUTH_") + 5);

  struct Case {
    const char* name;
    Account account;
    IdentityScope scope;
    std::string error;  // empty: logs in to the account of vesk
  } cases[] = {
      {"project by name and domain", kTester, {.project_name = "vesk", .project_domain_name = "Default"}, ""},
      {"project by id", kTester, {.project_id = project_id}, ""},
      {"user domain by id", kTester, {.user_domain_id = "default"}, ""},
      {"user of another domain, project of Default",
       kRemote,
       {.user_domain_name = "vesk-domain", .project_name = "vesk", .project_domain_name = "Default"},
       ""},
      {"the project is looked up in the user's domain",
       kRemote,
       {.user_domain_name = "vesk-domain", .project_name = "vesk"},
       "Authorization Failed"},
      {"user of another domain without its domain",
       kRemote,
       {.project_name = "vesk", .project_domain_name = "Default"},
       "Authorization Failed"},
      {"no project and no default project", kNoProject, {}, kNotScoped},
      {"no default project but a project", kNoProject, {.project_name = "vesk"}, ""},
  };
  for (const auto& c : cases) {
    Connection conn(c.account.user, c.account.key, KeystoneAuth(), "vesk/test", c.scope);
    Error err = conn.LogIn();
    EXPECT_EQ(err.message(), c.error) << c.name;
    if (!c.error.empty()) continue;
    EXPECT_EQ(conn.StorageUrl(), storage) << c.name;
    StorageRequest account;  // GET on the account itself
    auto listed = conn.Do(account);
    EXPECT_TRUE(listed.ok()) << c.name << ": " << listed.error().message();
  }
}

TEST_F(KeystoneTest, ProjectScopedRunUploadsAndNeverShowsTheKey) {
  test::TempDir dir;
  const std::string folder = test::RealPath(dir.path());
  const std::string small = "a single object\n";
  const std::string large = test::PseudoRandomBytes(2'500'000, 14);  // three segments of 1 MiB
  WriteFile(folder + "/small.txt", small);
  WriteFile(folder + "/large.bin", large);
  const std::string c = Container("run");
  const std::string cfg = WriteConfig(KeystoneAuth(), kTester,
                                      "user_domain_name = Default\nproject_name = vesk\nproject_domain_name = "
                                      "Default\n",
                                      folder, c);
  test::ExporterRun exporter;
  int port = exporter.Start();
  ASSERT_GT(port, 0);
  run_.RunOnce = true;

  EXPECT_TRUE(RunConfigFile(cfg, "", "debug", "", run_).ok());

  EXPECT_EQ(Read(c, "small.txt"), small);
  EXPECT_TRUE(Read(c, "large.bin") == large) << "large.bin differs";
  auto head = project_.HeadObject(c, "large.bin");
  ASSERT_TRUE(head.ok()) << head.error().message();
  EXPECT_EQ(head.value().kind, LargeObjectKind::Static);
  EXPECT_EQ(project_.ListObjectNames(".segment_" + c).value().size(), 3u);
  auto stat = FindStatistic(cfg, folder);
  ASSERT_TRUE(stat);
  EXPECT_GE(stat->Uploads.Successes.load(), 2);
  EXPECT_EQ(stat->Uploads.Failures.load(), 0);

  // The debug log, the statistics files and the metrics page speak of the run, not of the key.
  EXPECT_TRUE(log_.Has("Project name: vesk"));
  const std::string stats = AllFiles(stats_.path());
  EXPECT_NE(stats.find(c), std::string::npos);
  test::ScrapeResult metrics = test::Scrape(port);
  EXPECT_EQ(metrics.status, 200);
  EXPECT_NE(metrics.body.find(c), std::string::npos);
  for (const std::string& text : {log_.Text(), stats, metrics.body})
    EXPECT_EQ(text.find(kTester.key), std::string::npos) << text.substr(0, 2000);
}

TEST_F(KeystoneTest, FailedLoginsAreRepeatedOnceOrNotAtAllAndUploadNothing) {
  struct Case {
    const char* name;
    Account account;
    std::string error;
    size_t posts;  // login requests Keystone sees
  } cases[] = {
      {"wrong password", {kTester.user, "wrong-k3y-for-vesk"}, "Authorization Failed", 2},
      {"no project and no default project", kNoProject, kNotScoped, 1},
  };
  for (const auto& c : cases) {
    // A relay in front of the Keystone counts what reaches it.
    test::SwiftProxy relay(KeystoneAuth());
    test::TempDir dir;
    const std::string folder = test::RealPath(dir.path());
    WriteFile(folder + "/never.txt", "never uploaded");
    const std::string container = Container("fail");
    const std::string cfg = WriteConfig(relay.AuthUrl(), c.account, "", folder, container);

    // In run-once mode a refused login ends the run (a service would keep retrying it).
    run_.RunOnce = true;
    EXPECT_TRUE(RunConfigFile(cfg, "", "debug", "", run_).ok());

    EXPECT_TRUE(log_.Has("Connecting " + relay.AuthUrl() + ", error: " + c.error)) << c.name << "\n" << log_.Text();
    EXPECT_EQ(relay.Seen(), std::vector<std::string>(c.posts, "POST /v3/auth/tokens")) << c.name;
    EXPECT_EQ(project_.HeadContainer(container).error().message(), "Container Not Found") << c.name;
    EXPECT_EQ(log_.Text().find(c.account.key), std::string::npos) << c.name;
  }
}

TEST_F(KeystoneTest, TokensExpiringDuringAnUploadRunFailNoUpload) {
  const int kLife = 6;
  const std::string auth = ShortTokenKeystone(kLife);
  ASSERT_FALSE(auth.empty()) << "no Keystone with short tokens";
  test::TempDir dir;
  const std::string folder = test::RealPath(dir.path());
  // 16 segments of 256 KiB: a token may well expire between two of them.
  const std::string large = test::PseudoRandomBytes(4 * 1024 * 1024, 41);
  WriteFile(folder + "/large.bin", large);
  const std::string c = Container("expiry");
  const std::string cfg = WriteConfig(auth, kTester, "project_name = vesk\n", folder, c, "256KB");

  std::vector<std::string> small;
  {
    Thread run([&](StopToken st) { EXPECT_TRUE(RunConfigFileUntil(cfg, "", "debug", "", st, run_).ok()); });
    // New files keep arriving over several token lives.
    for (int i = 0; i < 8; ++i) {
      std::this_thread::sleep_for(2000ms);
      small.push_back("file-" + std::to_string(i) + ".txt");
      WriteFile(folder + "/" + small.back(), "written at step " + std::to_string(i));
    }
    EXPECT_TRUE(WaitUntil(
        [&] {
          for (const auto& name : small)
            if (!project_.HeadObject(c, name).ok()) return false;
          return project_.HeadObject(c, "large.bin").ok();
        },
        120000ms))
        << log_.Text().substr(0, 4000);
  }
  auto stat = FindStatistic(cfg, folder);
  ASSERT_TRUE(stat);
  EXPECT_EQ(stat->Uploads.Failures.load(), 0);
  auto conn = ConnectionsByConfig::Get(cfg);
  ASSERT_TRUE(conn);
  EXPECT_GE(conn->Counters().reauthentications, 2u);
  for (size_t i = 0; i < small.size(); ++i)
    EXPECT_EQ(Read(c, small[i]), "written at step " + std::to_string(i)) << small[i];
  EXPECT_TRUE(ReadSegments(c, "large.bin") == large) << "large.bin differs";
  auto head = project_.HeadObject(c, "large.bin");
  EXPECT_EQ(head.value().kind, LargeObjectKind::Static);
  EXPECT_EQ(head.value().size, static_cast<int64_t>(large.size()));
}

}  // namespace
}  // namespace vesk
