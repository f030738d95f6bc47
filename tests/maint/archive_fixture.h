// A folder uploaded into a fresh container pair of the local Swift (container and segment
// container) by the agent's own uploads: single objects, Static Large Objects and dedup
// manifests, with a configuration file that names them. For the tests of verify and restore;
// one test thread.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/support.h"
#include "tests/support/swift_support.h"
#include "vesk/base/log.h"
#include "vesk/config/config.h"
#include "vesk/folder/local_files.h"
#include "vesk/platform/walk.h"
#include "vesk/store/connection.h"
#include "vesk/store/swift_object.h"

namespace vesk::test {

inline std::string RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

inline int64_t MtimeNs(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return platform::StatMtimeNs(st);
}

class ArchiveFixture : public ::testing::Test {
 protected:
  static constexpr uint64_t kSegment = 64 * 1024;  // files above it become large objects

  void SetUp() override {
    VESK_REQUIRE_LOCAL_SWIFT();
    auto connected = LocalSwiftConnection();
    ASSERT_TRUE(connected.ok()) << connected.error().message();
    conn_ = connected.value();
    container_ = UniqueName("vesk-archive");
    segs_ = ".segment_" + container_;
    ASSERT_TRUE(conn_.PutContainer(container_, {}).ok());
    ASSERT_TRUE(conn_.PutContainer(segs_, {}).ok());
    src_ = RealPath(src_dir_.path());
    log::ResetForTest();
    log::LogInit(work_ / "vesk.log", "debug");
  }
  void TearDown() override {
    if (!container_.empty()) {
      RemoveContainer(conn_, container_);
      RemoveContainer(conn_, segs_);
    }
    log::ResetForTest();
  }

  Folder UploadFolder() const {
    Folder f;
    f.Name = src_;
    f.Fullpath = src_;
    f.Container = container_;
    f.Segment_container = segs_;
    f.Anchor = 12;  // 4 KiB chunks, fixed, for the dedup uploads
    f.Anchor_lower_bound = 1024;
    return f;
  }

  // Writes `content` as `relative` below the folder, with `mtime_ns` as its modification time
  // when given, and uploads it: deduplicated with `dedup`, else single or SLO by its size.
  void Upload(const std::string& relative, const std::string& content, bool dedup = false, int64_t mtime_ns = 0) {
    const std::string path = src_ + "/" + relative;
    const auto slash = path.rfind('/');
    std::filesystem::create_directories(path.substr(0, slash));
    WriteFile(path, content);
    if (mtime_ns > 0) {
      struct timespec t[2] = {{0, UTIME_OMIT}, {mtime_ns / 1000000000, mtime_ns % 1000000000}};
      ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), t, 0), 0);
    }
    auto job =
        newSwiftObject("archive.conf", UploadFolder(), kSegment, relative, path, std::make_shared<Headers>(), dedup);
    ASSERT_NE(job.Put(conn_), -1) << relative;
  }

  // The configuration file of the folder (archive mode, recursive, no hash cache by default).
  std::string WriteConfig(const std::string& extra_global = "hash_cache = off\n", int concurrency = 2) {
    const SwiftEnv env = LocalSwift();
    const std::string path = work_ / "archive.conf";
    WriteFile(path, "[global]\nuser = " + env.user + "\nkey = " + env.key + "\nauth = " + env.auth +
                        "\nconcurrency = " + std::to_string(concurrency) +
                        "\nsegment_size = 64KB\nrecursive = True\npreserve_path = True\n" + extra_global + "\n[" +
                        src_ + "]\ncontainer = " + container_ + "\nsegment_container = " + segs_ +
                        "\nmode = archive\nanchor = 12\nanchor_lower_bound = 1024\n");
    return path;
  }

  Connection conn_;
  std::string container_;
  std::string segs_;
  TempDir src_dir_;
  std::string src_;
  TempDir work_;
};

}  // namespace vesk::test
