// Shared pieces of the folder service tests: a logged-in connection to the local Swift with
// containers of the test's own, a debug log file the test can read, short rhythms, and
// polling waits. Used by one test thread at a time.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/log_capture.h"
#include "tests/support/support.h"
#include "tests/support/swift_support.h"
#include "vesk/base/log.h"
#include "vesk/config/config.h"
#include "vesk/folder/registry.h"
#include "vesk/folder/timing.h"
#include "vesk/folder/upload.h"
#include "vesk/stats/statistic.h"
#include "vesk/store/connection.h"
#include "vesk/store/metadata.h"
#include "vesk/store/swift_object.h"

namespace vesk::test {

using namespace std::chrono_literals;

inline std::string RandomSuffix() { return UniqueName("r"); }

// The realpath of `p` (p itself when it cannot be resolved).
inline std::string RealPath(const std::string& p) {
  std::error_code ec;
  const std::filesystem::path r = std::filesystem::canonical(p, ec);
  return ec ? p : r.string();
}

// The test's debug log with searches over its text.
class FolderLog : public LogCapture {
 public:
  FolderLog() : LogCapture("debug") {}
  int Count(const std::string& needle) const {
    std::string text = Text();
    int n = 0;
    for (size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++n;
    return n;
  }
  bool Has(const std::string& needle) const { return Count(needle) > 0; }
  // The messages of every level, in order.
  std::vector<std::string> Messages() const {
    std::vector<std::string> out;
    for (const LogLine& l : Lines()) out.push_back(l.message);
    return out;
  }
};

// A connection to the local Swift and containers removed at the end.
class SwiftSpace {
 public:
  SwiftSpace() {
    auto c = LocalSwiftConnection();
    EXPECT_TRUE(c.error().ok()) << c.error().message();
    conn_ = c.value();
  }
  ~SwiftSpace() {
    for (const auto& c : containers_) RemoveContainer(conn_, c);
  }
  Connection& conn() { return conn_; }
  // A new container name of this test (created by the caller or the code under test).
  std::string Container(const std::string& stem = "folder") {
    std::string name = UniqueName("vesk-test-" + stem);
    containers_.push_back(name);
    containers_.push_back(".segment_" + name);
    return name;
  }
  std::string CreateContainer(const std::string& stem = "folder") {
    std::string name = Container(stem);
    EXPECT_TRUE(conn_.PutContainer(name, {}).ok());
    EXPECT_TRUE(conn_.PutContainer(".segment_" + name, {}).ok());
    return name;
  }
  bool Exists(const std::string& container, const std::string& object) {
    return conn_.HeadObject(container, object).ok();
  }
  std::string Body(const std::string& container, const std::string& object) {
    StorageRequest get;
    get.container = container;
    get.object = object;
    auto r = conn_.Do(get);
    return r.ok() ? r.value().body : std::string();
  }
  std::string MetaMD5(const std::string& container, const std::string& object) {
    auto h = conn_.HeadObject(container, object);
    if (!h.ok()) return {};
    auto it = h.value().headers.find(kMetaMD5);
    return it == h.value().headers.end() ? std::string() : it->second;
  }

 private:
  Connection conn_;
  std::vector<std::string> containers_;
};

// Short rhythms for the tests; restored on destruction.
class FastTiming {
 public:
  explicit FastTiming(std::chrono::milliseconds settle = 300ms, std::chrono::milliseconds grace = 1000ms) {
    FolderTiming t;
    t.settle = settle;
    t.run_once_grace = grace;
    t.poll_interval = 100ms;
    t.hash_settle = 100ms;
    SetTiming(t);
    RunOnceTimeout::ResetForTest();
  }
  ~FastTiming() {
    SetTiming(FolderTiming{});
    RunOnceTimeout::ResetForTest();
  }
};

// A configuration with one folder for `container` at `path` (Fullpath set).
inline Config OneFolderConfig(const std::string& path, const std::string& container) {
  auto env = LocalSwift();
  Config c;
  c.User = env.user;
  c.Key = env.key;
  c.Auth = env.auth;
  c.Concurrency = 2;
  c.Checker_interval = "1s";
  Folder f;
  f.Name = path;
  f.Fullpath = path;
  f.Container = container;
  f.Segment_container = ".segment_" + container;
  c.Objects.push_back(f);
  return c;
}

// `path` (written with '/') as the walk writes paths on this system: '\\' between names on Windows.
inline std::string WithSystemSeparators(std::string path) {
#if defined(_WIN32)
  for (char& c : path)
    if (c == '/') c = '\\';
#endif
  return path;
}

// The names of `names` that this system can hold as files of their own, in order. Windows folds
// case in file names ("A.txt" and "a.txt" are one file, "z" cannot sit beside a folder "Z"): there
// a name is left out when it or one of its folders differs only in case from an earlier kept
// name or folder. Other systems keep every name.
inline std::vector<std::string> DistinctFileNames(const std::vector<std::string>& names) {
#if defined(_WIN32)
  const auto lower = [](std::string t) {
    for (char& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return t;
  };
  std::map<std::string, std::string> folders, files;  // folded -> as written
  std::vector<std::string> kept;
  for (const std::string& name : names) {
    bool clash = files.count(lower(name)) > 0 || folders.count(lower(name)) > 0;
    for (size_t at = name.find('/'); !clash && at != std::string::npos; at = name.find('/', at + 1)) {
      const std::string folder = name.substr(0, at);
      const auto it = folders.find(lower(folder));
      clash = files.count(lower(folder)) > 0 || (it != folders.end() && it->second != folder);
    }
    if (clash) continue;
    for (size_t at = name.find('/'); at != std::string::npos; at = name.find('/', at + 1))
      folders.emplace(lower(name.substr(0, at)), name.substr(0, at));
    files.emplace(lower(name), name);
    kept.push_back(name);
  }
  return kept;
#else
  return names;
#endif
}

// A configuration path of the test's own (registries are keyed by it).
inline std::string ConfigPath(const std::string& stem) { return "/test/" + UniqueName(stem) + ".conf"; }

// A folder of the test's own with its container, statistics and upload pool, for the
// checker and watcher tests.
class FolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VESK_REQUIRE_LOCAL_SWIFT();
    container_ = swift_.CreateContainer(stem_);
    config_ = OneFolderConfig(root_, container_);
    StatsRegistry::Instance().Create(cfg_)->Add(root_);
    Uploader(cfg_, 2);
  }
  void TearDown() override { InFlightUploads::ClearForTest(cfg_); }
  std::shared_ptr<Statistic> Stat() { return FindStatistic(cfg_, root_); }
  // `name` below the folder, written as the walk writes paths on this system.
  std::string P(const std::string& name) { return WithSystemSeparators(root_ + "/" + name); }

  explicit FolderTest(std::string stem) : stem_(std::move(stem)), cfg_(ConfigPath(stem_)) {}

  const std::string stem_;
  FastTiming timing_;
  FolderLog log_;
  SwiftSpace swift_;
  TempDir dir_;
  const std::string root_ = RealPath(dir_.path());
  const std::string cfg_;
  std::string container_;
  Config config_;
};

}  // namespace vesk::test
