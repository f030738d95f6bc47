// RunConfigFile end to end: configuration files on disk, the local Swift, real folders.
#include "vesk/folder/driver.h"
#include "vesk/store/dedup_manifest.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include <filesystem>

#include "tests/folder/folder_fixture.h"
#include "tests/support/upload_support.h"
#include "vesk/base/thread.h"
#include "vesk/folder/hash_cache.h"
#include "vesk/stats_refresh/refresh.h"

namespace vesk {
namespace {

using namespace std::chrono_literals;
using test::WaitUntil;
using test::WriteFile;

class DriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VESK_REQUIRE_LOCAL_SWIFT();
    run_.StatsFolder = stats_.path();
  }
  RunOptions run_;  // what the command line would hand the driver

  // Writes the configuration: [global] with the local Swift, then the given folder sections.
  std::string WriteConfig(const std::string& sections, const std::string& key = "") {
    auto env = test::LocalSwift();
    std::string text = "[global]\nuser = " + env.user + "\nkey = " + (key.empty() ? env.key : key) +
                       "\nauth = " + env.auth + "\nconcurrency = 2\nchecker_interval = 1s\n\n" + sections;
    std::string path = conf_dir_ / ("vesk-" + test::RandomSuffix() + ".conf");
    WriteFile(path, text);
    return path;
  }
  bool ContainerExists(const std::string& c) { return swift_.conn().HeadContainer(c).ok(); }
  std::string ContainerPolicy(const std::string& c) {
    auto h = swift_.conn().HeadContainer(c);
    if (!h.ok()) return {};
    auto it = h.value().headers.find("X-Storage-Policy");
    return it == h.value().headers.end() ? std::string() : it->second;
  }

  test::FastTiming timing_;
  test::FolderLog log_;
  test::SwiftSpace swift_;
  test::TempDir conf_dir_;
  test::TempDir stats_;
};

TEST_F(DriverTest, WrongPolicySkipsOnlyThatFolder) {
  test::TempDir a, b;
  const std::string ra = test::RealPath(a.path()), rb = test::RealPath(b.path());
  const std::string ca = swift_.Container("drv-a"), cb = swift_.Container("drv-b");
  const std::string cfg = WriteConfig("[" + ra + "]\ncontainer = " + ca + "\nstorage_policy = platinum\n\n[" + rb +
                                      "]\ncontainer = " + cb + "\n");
  Thread run([&](StopToken st) { EXPECT_TRUE(RunConfigFileUntil(cfg, "", "debug", "", st, run_).ok()); });
  ASSERT_TRUE(WaitUntil([&] { return log_.Has("checking " + rb); }));

  EXPECT_EQ(log_.Count("Wrong storage policy 'platinum' (avaiable policies: gold,silver), ignore " + ra + " folder"),
            1);
  EXPECT_FALSE(ContainerExists(ca));
  EXPECT_FALSE(ContainerExists(".segment_" + ca));
  // The second folder: both containers in the cluster's default policy.
  EXPECT_EQ(ContainerPolicy(cb), "gold");
  EXPECT_EQ(ContainerPolicy(".segment_" + cb), "gold");
  EXPECT_TRUE(log_.Has("Use default storage policy 'gold' (avaiable policies: gold,silver) for " + rb + " folder"));
  EXPECT_FALSE(FindStatistic(cfg, ra));
  auto stat = FindStatistic(cfg, rb);
  ASSERT_TRUE(stat);
  EXPECT_GE(stat->HTTPRequests.PUT.load(), 1u);
  EXPECT_FALSE(CheckerStopChannels::Find(cfg, 0));
  EXPECT_TRUE(CheckerStopChannels::Find(cfg, 1));

  // The second folder is served: a new file arrives.
  WriteFile(rb + "/served.txt", "served");
  EXPECT_TRUE(WaitUntil([&] { return swift_.Exists(cb, "served.txt"); }));

  run.request_stop();
  run.join();
  EXPECT_TRUE(log_.Has("Stop Checker 0 - " + ra));
  EXPECT_TRUE(log_.Has("Stop Checker 1 - " + rb));
  EXPECT_EQ(log_.Messages().back(), "Exit");
}

TEST_F(DriverTest, RunOnceEndsWithEverythingUploaded) {
  run_.RunOnce = true;
  test::TempDir target, links, state;
  run_.StateFolder = state.path();
  const std::string real = test::RealPath(target.path());
  for (int i = 0; i < 5; ++i) WriteFile(real + "/f" + std::to_string(i) + ".txt", "file " + std::to_string(i));
    // The folder is named through a symbolic link: served under the link's target. (Windows has
    // no symbolic links for a test to make: there the folder is named as it is.)
#if defined(_WIN32)
  const std::string link = real;
#else
  const std::string link = links / "folder";
  ASSERT_EQ(test::MakeSymlink(real, link), 0);
#endif
  const std::string c = swift_.Container("drv-once");
  const std::string cfg = WriteConfig("[" + link + "]\ncontainer = " + c + "\nstorage_policy = silver\n");

  RunOutcome outcome;
  EXPECT_TRUE(RunConfigFile(cfg, "", "debug", "", run_, &outcome).ok());
  EXPECT_FALSE(outcome.failed) << outcome.why;

  for (int i = 0; i < 5; ++i) {
    std::string name = "f" + std::to_string(i) + ".txt";
    EXPECT_EQ(swift_.Body(c, name), "file " + std::to_string(i)) << name;
  }
  EXPECT_EQ(ContainerPolicy(c), "silver");
  // The checker kept its hash cache in the state folder, named after the configuration file.
  EXPECT_TRUE(std::filesystem::exists(state / HashCacheFileName(cfg)));
  // The checker ran the folder's statistics routine.
  EXPECT_NE(test::ReadFile(StatsFileName(stats_.path(), cfg, c)).find("\"container\":\"" + c + "\""),
            std::string::npos);
  EXPECT_TRUE(FindStatistic(cfg, real));
  EXPECT_TRUE(log_.Has("Folder: " + real + ", create container: " + c));
  EXPECT_TRUE(log_.Has("Run once (mode: sync, timeout: 2s)"));
  EXPECT_TRUE(log_.Has("Run once - Stop Watcher"));
  auto messages = log_.Messages();
  ASSERT_GE(messages.size(), 2u);
  EXPECT_EQ(messages[messages.size() - 2], "Run once - Stop Vandrel");
  EXPECT_EQ(messages.back(), "Exit");
  // The checker had left before the closing lines.
  auto text = log_.Text();
  EXPECT_LT(text.find("Exit Checker 0 - " + link), text.find("Run once - Stop Vandrel"));
}

// A run-once run whose upload failed is a failed run: here a purge holds the lease of the
// segment container, so the large file's manifest is not written.
TEST_F(DriverTest, RunOnceWithAFailedUploadIsAFailedRun) {
  run_.RunOnce = true;
  test::TempDir target, state;
  run_.StateFolder = state.path();
  const std::string real = test::RealPath(target.path());
  WriteFile(real + "/small.txt", "small");
  WriteFile(real + "/large.bin", std::string(3000, 'L'));
  const std::string c = swift_.Container("drv-fail");
  ASSERT_TRUE(swift_.conn().PutContainer(".segment_" + c, {}).ok());
  ASSERT_TRUE(swift_.conn().PutObject(".segment_" + c, kPurgeLease, Body::Bytes("held"), true, "", "", {}).ok());
  const std::string cfg = WriteConfig("[" + real + "]\ncontainer = " + c + "\n");
  std::string text = test::ReadFile(cfg);
  text.replace(text.find("concurrency"), 0, "segment_size = 1024\n");
  WriteFile(cfg, text);

  RunOutcome outcome;
  EXPECT_TRUE(RunConfigFile(cfg, "", "debug", "", run_, &outcome).ok());
  EXPECT_EQ(swift_.Body(c, "small.txt"), "small");
  EXPECT_FALSE(swift_.Exists(c, "large.bin"));
  EXPECT_TRUE(outcome.failed);
  EXPECT_NE(outcome.why.find("uploads failed"), std::string::npos) << outcome.why;
}

TEST_F(DriverTest, FilesThatCannotBeServed) {
  struct Case {
    const char* name;
    std::string config;
    std::vector<std::string> lines;
  };
  test::TempDir folder;
  const std::string missing = "/nonexistent/vesk-" + test::RandomSuffix();
  const std::string bad_cfg = conf_dir_ / "missing.conf";
  const std::string no_folder = WriteConfig("[" + missing + "]\ncontainer = " + swift_.Container("drv-none") + "\n");
  const std::string bad_key = WriteConfig("[" + test::RealPath(folder.path()) + "]\ncontainer = x\n", "wrong-key");
  Case cases[] = {
      {"unreadable configuration", bad_cfg, {"Unable to get correct settings from " + bad_cfg}},
      {"folder path missing",
       no_folder,
       {"Folder: " + missing + " (lstat " + missing + ": no such file or directory)", "Stop Checker 0 - " + missing,
        "Exit"}},
      {"authentication fails", bad_key, {"Connecting "}},
  };
  for (const auto& c : cases) {
    // Each returns by itself; a failed login only in run-once mode (as a service it is retried).
    // Every one is a failed run, which a run-once process reports in its exit status.
    run_.RunOnce = c.config == bad_key;
    RunOutcome outcome;
    EXPECT_TRUE(RunConfigFile(c.config, "", "debug", "", run_, &outcome).ok()) << c.name;
    for (const auto& line : c.lines) EXPECT_TRUE(log_.Has(line)) << c.name << ": " << line;
    EXPECT_TRUE(outcome.failed) << c.name;
  }
  EXPECT_TRUE(ConnectionsByConfig::Get(bad_key));  // stored although its login failed
  EXPECT_FALSE(StatsRegistry::Instance().Get(bad_key));
}

// The cluster unreachable at boot used to end the service with status 0. As a service the
// login is tried again, with a pause that doubles up to a cap, until the cluster answers.
TEST_F(DriverTest, ServiceRetriesTheLoginUntilTheClusterAnswers) {
  FolderTiming t = Timing();  // the fixture restores the rhythms
  t.login_retry_first = 250ms;
  t.login_retry_max = 1000ms;
  SetTiming(t);
  const int port = test::ClosedPort();
  const std::string auth = "http://127.0.0.1:" + std::to_string(port) + "/auth/v1.0";
  test::TempDir folder;
  const std::string real = test::RealPath(folder.path());
  const std::string c = swift_.Container("drv-login");
  std::string cfg = WriteConfig("[" + real + "]\ncontainer = " + c + "\n");
  std::string text = test::ReadFile(cfg);
  text.replace(text.find("auth = ") + 7, test::LocalSwift().auth.size(), auth);
  WriteFile(cfg, text);

  Thread run([&](StopToken st) { EXPECT_TRUE(RunConfigFileUntil(cfg, "", "debug", "", st, run_).ok()); });
  // Nothing listens for a few seconds: every attempt fails and is logged.
  ASSERT_TRUE(WaitUntil([&] { return log_.Count("next attempt in 1s") >= 3; }, 15000ms));
  EXPECT_FALSE(ContainerExists(c));
  const std::string failed = "Login to " + auth + " failed, next attempt in ";
  auto text_now = log_.Text();
  EXPECT_LT(text_now.find(failed + "250ms"), text_now.find(failed + "500ms"));
  EXPECT_LT(text_now.find(failed + "500ms"), text_now.find(failed + "1s"));
  EXPECT_FALSE(log_.Has(failed + "2s"));  // capped
  EXPECT_GE(log_.Count("Connecting " + auth + ", error: "), 5);

  // The port opens (a proxy of the local Swift): the next attempt logs in and serves the folder.
  test::SwiftProxy cluster(test::LocalSwift().auth, port);
  ASSERT_TRUE(WaitUntil([&] { return log_.Has("checking " + real); }, 15000ms));
  EXPECT_TRUE(ContainerExists(c));
  WriteFile(real + "/late.txt", "served after the cluster came up");
  EXPECT_TRUE(WaitUntil([&] { return swift_.Exists(c, "late.txt"); }));
  run.request_stop();
  run.join();
  EXPECT_EQ(log_.Messages().back(), "Exit");
}

// Stopping the agent while it waits for the cluster ends the routine.
TEST_F(DriverTest, StopEndsTheLoginRetries) {
  const std::string auth = "http://127.0.0.1:" + std::to_string(test::ClosedPort()) + "/auth/v1.0";
  std::string cfg = WriteConfig("");
  std::string text = test::ReadFile(cfg);
  text.replace(text.find("auth = ") + 7, test::LocalSwift().auth.size(), auth);
  WriteFile(cfg, text);
  Thread run([&](StopToken st) { EXPECT_TRUE(RunConfigFileUntil(cfg, "", "debug", "", st, run_).ok()); });
  ASSERT_TRUE(WaitUntil([&] { return log_.Has("Login to " + auth + " failed, next attempt in 1s"); }));
  run.request_stop();
  run.join();
  EXPECT_FALSE(StatsRegistry::Instance().Get(cfg));  // never got past the login
}

}  // namespace
}  // namespace vesk
