// The hash cache where it needs what only POSIX systems have: file modes under a umask, a
// second agent as a forked process, removing a database file while it is open, and a folder
// (/proc) that nobody can create.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "tests/folder/hash_cache_fixture.h"

namespace vesk {
namespace {

using test::HashCacheTest;
using test::Identity;
using test::NowNs;
using test::Query;
using test::WriteFile;

// The database lists every path with its MD5: its file, its journal and the folder made for it
// are the owner's only, whatever the umask.
TEST_F(HashCacheTest, DatabaseAndItsFolderAreOwnerOnly) {
  const mode_t old_mask = ::umask(0);
  auto cache = Make();
  const bool began = cache->BeginPass();
  Record(*cache, root_ + "/a.txt", "a");
  cache->EndPass(nullptr);
  ::umask(old_mask);
  ASSERT_TRUE(began);
  struct stat st {};
  for (const std::string& f : {db_, db_ + "-wal"}) {
    ASSERT_EQ(::stat(f.c_str(), &st), 0) << f;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
  }
  ASSERT_EQ(::stat((dir_.path() + "/state").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(HashCacheTest, TwoAgentsWritingAtOnceKeepTheDatabaseWhole) {
  const int kFiles = 3000;
  for (int i = 0; i < kFiles; ++i) WriteFile(root_ + "/f" + std::to_string(i), std::to_string(i));
  auto write_all = [&](int parity) {
    auto cache = Make();
    if (!cache->BeginPass()) return false;
    for (int i = parity; i < kFiles; i += 2) {
      const std::string p = root_ + "/f" + std::to_string(i);
      cache->Store(p, Identity(p), get_md5_from_bytes(std::to_string(i)), NowNs());
    }
    cache->EndPass(nullptr);
    return cache->Usable();
  };
  ASSERT_TRUE(Make()->BeginPass());  // the database exists before both start
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) std::_Exit(write_all(1) ? 0 : 1);
  EXPECT_TRUE(write_all(0));
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(Query(db_, "PRAGMA integrity_check"), "ok");
  EXPECT_EQ(Query(db_, "SELECT count(*) FROM files"), std::to_string(kFiles));
  EXPECT_FALSE(log_.Has("Hash cache " + db_ + ":"));
}

TEST_F(HashCacheTest, DatabaseRemovedWhileOpenIsBuiltAfresh) {
  auto cache = Make();
  ASSERT_TRUE(cache->BeginPass());
  Record(*cache, root_ + "/a", "a");
  cache->EndPass(nullptr);
  for (auto suffix : {"", "-wal", "-shm"}) std::filesystem::remove(db_ + suffix);
  ASSERT_TRUE(cache->BeginPass());
  EXPECT_TRUE(std::filesystem::exists(db_));
  EXPECT_EQ(cache->Lookup(root_ + "/a", Identity(root_ + "/a")), "");
  Record(*cache, root_ + "/a", "a");
  cache->EndPass(nullptr);
  EXPECT_EQ(Query(db_, "SELECT count(*) FROM files"), "1");
  EXPECT_EQ(log_.Count("Hash cache " + db_ + ": the database file is gone, building it afresh"), 1);
}

TEST_F(HashCacheTest, UnreachableDatabaseFolder) {
  WriteFile(dir_.path() + "/plain-file", "not a folder");
  // Neither can be created, not even by root.
  for (const std::string& db : {dir_.path() + "/plain-file/cache.db", std::string("/proc/self/vesk-test/cache.db")}) {
    HashCache cache(db, root_, "Checker-0 (test):", options_);
    EXPECT_FALSE(cache.BeginPass()) << db;
    EXPECT_FALSE(cache.BeginPass()) << db;
    EXPECT_EQ(cache.Lookup(root_ + "/a", FileIdentity{}), "");
    EXPECT_EQ(log_.Count("Hash cache " + db + ": cannot open the database: unable to open database file"), 1) << db;
  }
}

}  // namespace
}  // namespace vesk
