// The hash cache's test fixture: a database in a folder of the test's own, a folder of files,
// the debug log, and reading the database on a connection of its own.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <string>

#include "tests/folder/folder_fixture.h"
#include "vesk/folder/hash_cache.h"
#include "vesk/store/swift_object.h"

namespace vesk::test {

inline int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

inline FileIdentity Identity(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return IdentityOf(path, st);
}

// Runs `sql` on its own connection to `db` and returns the first column of the first row.
inline std::string Query(const std::string& db, const std::string& sql) {
  sqlite3* h = nullptr;
  std::string out;
  if (sqlite3_open(db.c_str(), &h) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(h, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
      if (auto* t = sqlite3_column_text(st, 0)) out = reinterpret_cast<const char*>(t);
    sqlite3_finalize(st);
  }
  sqlite3_close(h);
  return out;
}

class HashCacheTest : public ::testing::Test {
 protected:
  HashCacheTest() { options_.settle = std::chrono::milliseconds(0); }
  std::unique_ptr<HashCache> Make(const std::string& folder = "") {
    return std::make_unique<HashCache>(db_, folder.empty() ? root_ : folder, "Checker-0 (test):", options_);
  }
  // Writes `path` and records it in `cache` as read now.
  void Record(HashCache& cache, const std::string& path, const std::string& content) {
    WriteFile(path, content);
    cache.Store(path, Identity(path), get_md5_from_bytes(content), NowNs() + 1);
  }

  FolderLog log_;
  TempDir dir_;
  TempDir files_;
  const std::string root_ = RealPath(files_.path());
  const std::string db_ = dir_.path() + "/state/test.hashcache.db";  // its folder is created
  HashCache::Options options_;
};

}  // namespace vesk::test
