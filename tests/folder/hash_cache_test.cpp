// The hash cache on its own: where its database lives, what changes its key, what it keeps and
// forgets, and how it rides out a damaged, locked, unknown or unreachable database.
#include "vesk/folder/hash_cache.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "tests/folder/hash_cache_fixture.h"
#include "vesk/platform/paths.h"
#include "vesk/store/swift_object.h"

namespace vesk {
namespace {

using namespace std::chrono_literals;
using test::HashCacheTest;
using test::Identity;
using test::NowNs;
using test::Query;
using test::TempDir;
using test::WriteFile;

TEST(HashCacheFile, WhereTheDatabaseLives) {
  TempDir dir;
  struct Case {
    std::string value, state, expect;
  };
  const std::string cfg = "/etc/vesk/vesk.conf";
  const std::vector<Case> cases = {
      {"", "/var/lib/vesk/", "/var/lib/vesk/vesk.conf.hashcache.db"},
      {"", "C:/vesk/state", "C:/vesk/state/vesk.conf.hashcache.db"},
      {"", "", ""},  // no state folder on this platform
      {"on", "/var/lib/vesk/", "/var/lib/vesk/vesk.conf.hashcache.db"},
      {"off", "/var/lib/vesk/", ""},
      {"OFF", "/var/lib/vesk/", ""},
      {"no", "/var/lib/vesk/", ""},
      {"false", "/var/lib/vesk/", ""},
      {"0", "/var/lib/vesk/", ""},
      {"/data/cache.db", "/var/lib/vesk/", "/data/cache.db"},
      {" /data/cache.db ", "", "/data/cache.db"},
      {"cache/hashes.db", "/var/lib/vesk/", "/etc/vesk/cache/hashes.db"},
      {"/srv/state/", "/var/lib/vesk/", "/srv/state/vesk.conf.hashcache.db"},
      {dir.path(), "", dir.path() + "/vesk.conf.hashcache.db"},  // an existing folder
  };
  for (const auto& c : cases) {
    Config config;
    config.Hash_cache = c.value;
    config.Run.StateFolder = c.state;
    // Compared as paths: Windows joins them with either separator.
    EXPECT_EQ(std::filesystem::path(HashCacheFile(config, cfg)), std::filesystem::path(c.expect))
        << "'" << c.value << "' with state folder " << c.state;
  }
}

TEST(HashCacheFile, Md5TextIsReadOnlyAsGetMd5WritesIt) {
  Md5Bytes bytes{};
  ASSERT_TRUE(ParseMd5Hex("00ff10a0b1c2d3e4f5a6b7c8d9e0f1ab", &bytes));
  EXPECT_EQ(bytes[0], 0x00);
  EXPECT_EQ(bytes[1], 0xff);
  EXPECT_EQ(bytes[15], 0xab);
  for (const char* other : {"00FF10A0B1C2D3E4F5A6B7C8D9E0F1AB", "00ff10a0b1c2d3e4f5a6b7c8d9e0f1a", "",
                            "00ff10a0b1c2d3e4f5a6b7c8d9e0f1abc", "00ff10a0b1c2d3e4f5a6b7c8d9e0f1ag"})
    EXPECT_FALSE(ParseMd5Hex(other, &bytes)) << other;
}

// The name below the folder, with the separators of either system; the walk on Windows joins
// its paths with '\\'.
TEST(HashCacheName, BelowTheFolderWithEitherSeparator) {
  struct Case {
    const char* folder;
    const char* path;
    const char* separators;
    const char* name;  // nullptr: not below the folder
  };
  const Case cases[] = {
      {"/data/f", "/data/f/a.txt", "/", "a.txt"},
      {"/data/f", "/data/f/sub/a.txt", "/", "sub/a.txt"},
      {"/data/f/", "/data/f/a.txt", "/", "a.txt"},
      {"/data/f", "/data/fx/a.txt", "/", nullptr},
      {"/data/f", "/data/f/", "/", nullptr},
      {"/data/f", "/data/f", "/", nullptr},
      {"/data/f", "/data/f\\a.txt", "/", nullptr},
      {"C:\\data\\f", "C:\\data\\f\\a.txt", "\\/", "a.txt"},
      {"C:\\data\\f", "C:\\data\\f\\sub\\a.txt", "\\/", "sub\\a.txt"},
      {"C:\\data\\f", "C:\\data\\f/sub/a.txt", "\\/", "sub/a.txt"},
      {"C:\\", "C:\\a.txt", "\\/", "a.txt"},
      {"C:\\data\\f\\", "C:\\data\\f\\a.txt", "\\/", "a.txt"},
      {"C:\\data\\f", "C:\\data\\fx\\a.txt", "\\/", nullptr},
      {"C:\\data\\f", "C:\\data\\f\\", "\\/", nullptr},
      {"", "a.txt", "/", nullptr},
  };
  for (const auto& c : cases) {
    std::string_view name;
    const bool below = NameBelow(c.folder, c.path, c.separators, &name);
    EXPECT_EQ(below, c.name != nullptr) << c.folder << " " << c.path;
    if (below && c.name) {
      EXPECT_EQ(name, c.name) << c.folder << " " << c.path;
    }
  }
}

TEST_F(HashCacheTest, EveryPartOfTheIdentityIsTheKey) {
  auto cache = Make();
  ASSERT_TRUE(cache->BeginPass());
  const std::string path = root_ + "/a.txt";
  Record(*cache, path, "content");
  cache->EndPass(nullptr);
  ASSERT_TRUE(cache->BeginPass());
  const FileIdentity id = Identity(path);
  EXPECT_EQ(cache->Lookup(path, id), get_md5_from_bytes("content"));
  EXPECT_EQ(cache->Lookup(root_ + "/b.txt", id), "");  // another name

  struct Change {
    const char* what;
    void (*apply)(FileIdentity&);
  };
  const Change changes[] = {
      {"device", [](FileIdentity& i) { i.dev += 1; }},
      {"inode", [](FileIdentity& i) { i.ino += 1; }},
      {"size", [](FileIdentity& i) { i.size += 1; }},
      {"modification time", [](FileIdentity& i) { i.mtime_ns += 1; }},
      {"change time", [](FileIdentity& i) { i.ctime_ns += 1; }},
  };
  for (const auto& c : changes) {
    FileIdentity changed = id;
    c.apply(changed);
    EXPECT_EQ(cache->Lookup(path, changed), "") << c.what;
  }
  EXPECT_EQ(cache->Hits(), 1u);
  EXPECT_EQ(cache->Misses(), 6u);
  // Paths outside the folder are never answered nor recorded.
  EXPECT_EQ(cache->Lookup(root_ + "x/a.txt", id), "");
}

// Paths joined with the system's own separator, as the walk joins them, are found again.
TEST_F(HashCacheTest, PathsWithTheSystemsSeparatorAreKept) {
  const char sep = platform::kPathSeparators[0];
  std::filesystem::create_directories(root_ + "/sub");
  const std::string top = root_ + sep + "a.txt", below = root_ + sep + "sub" + sep + "b.txt";
  auto cache = Make();
  ASSERT_TRUE(cache->BeginPass());
  Record(*cache, top, "a");
  Record(*cache, below, "b");
  cache->EndPass(nullptr);
  ASSERT_TRUE(cache->BeginPass());
  EXPECT_EQ(cache->Lookup(top, Identity(top)), get_md5_from_bytes("a"));
  EXPECT_EQ(cache->LookupInOrder(below, Identity(below)), get_md5_from_bytes("b"));
  EXPECT_EQ(cache->Hits(), 2u);
  // A whole pass that lists both keeps both.
  std::vector<std::string> present = {top, below};
  std::sort(present.begin(), present.end());
  cache->EndPass(&present);
  ASSERT_TRUE(cache->BeginPass());
  EXPECT_EQ(cache->Lookup(below, Identity(below)), get_md5_from_bytes("b"));
  HashCacheReader reader(db_, root_);
  EXPECT_EQ(reader.Lookup(top, Identity(top)), get_md5_from_bytes("a"));
}

// Lookups in an order that is not the names' byte order still find every entry: the walk on
// Windows gives "a\\b" before "a0", whose bytes sort the other way.
TEST_F(HashCacheTest, LookupsInAnyOrderFindEveryEntry) {
  const std::vector<std::string> stored = {"a b", "a.txt", "a0", "a/b", "a/c", "b", "e.txt"};
  const std::vector<std::vector<std::string>> orders = {
      {"a b", "a.txt", "a/b", "a/c", "a0", "b", "e.txt"},  // a folder's names before "a0"
      {"e.txt", "b", "a0", "a/c", "a/b", "a.txt", "a b"},  // backwards
      {"a0", "a b", "e.txt", "a.txt", "b", "a/c", "a/b"},  // anyhow
  };
  {
    auto cache = Make();
    ASSERT_TRUE(cache->BeginPass());
    std::filesystem::create_directories(root_ + "/a");
    for (const auto& n : stored) Record(*cache, root_ + "/" + n, n);
    cache->EndPass(nullptr);
  }
  for (const auto& order : orders) {
    auto cache = Make();
    ASSERT_TRUE(cache->BeginPass());
    for (const auto& n : order)
      EXPECT_EQ(cache->LookupInOrder(root_ + "/" + n, Identity(root_ + "/" + n)), get_md5_from_bytes(n)) << n;
    EXPECT_EQ(cache->Hits(), stored.size()) << order.front();
    EXPECT_EQ(cache->Misses(), 0u) << order.front();
    cache->EndPass(nullptr);
  }
}

TEST_F(HashCacheTest, FilesChangedRightBeforeTheirReadAreNotRecorded) {
  options_.settle = 2s;
  auto cache = Make();
  ASSERT_TRUE(cache->BeginPass());
  const std::string fresh = root_ + "/fresh.txt", settled = root_ + "/settled.txt";
  WriteFile(fresh, "just written");
  WriteFile(settled, "written long ago");
  const int64_t now = NowNs();
  cache->Store(fresh, Identity(fresh), get_md5_from_bytes("just written"), now);
  cache->Store(settled, Identity(settled), get_md5_from_bytes("written long ago"), now + 3'000'000'000);
  cache->EndPass(nullptr);
  ASSERT_TRUE(cache->BeginPass());
  EXPECT_EQ(cache->Lookup(fresh, Identity(fresh)), "");
  EXPECT_EQ(cache->Lookup(settled, Identity(settled)), get_md5_from_bytes("written long ago"));
}

TEST_F(HashCacheTest, KeptAcrossRestartsAndPrunedPerFolder) {
  const std::string other_root = root_ + "-other";
  {
    auto cache = Make();
    auto other = Make(other_root);  // a second folder in the same database
    ASSERT_TRUE(cache->BeginPass());
    ASSERT_TRUE(other->BeginPass());
    for (auto n : {"a", "b", "c", "sub/d"}) Record(*cache, root_ + "/" + n, n);
    std::filesystem::create_directories(other_root);
    Record(*other, other_root + "/a", "a");
    cache->EndPass(nullptr);
    other->EndPass(nullptr);
  }
  // A new agent finds the entries; a whole pass that no longer lists b and sub/d drops them.
  auto cache = Make();
  ASSERT_TRUE(cache->BeginPass());
  for (auto n : {"a", "b", "sub/d"})
    EXPECT_EQ(cache->Lookup(root_ + "/" + n, Identity(root_ + "/" + n)), get_md5_from_bytes(n)) << n;
  std::vector<std::string> present = {root_ + "/a", root_ + "/c", root_ + "/new"};
  cache->EndPass(&present);
  EXPECT_EQ(Query(db_,
                  "SELECT group_concat(name, ',') FROM (SELECT CAST(name AS TEXT) AS name FROM files "
                  "WHERE folder = (SELECT id FROM folders WHERE CAST(path AS TEXT) = '" +
                      root_ + "') ORDER BY name)"),
            "a,c");
  EXPECT_EQ(Query(db_, "SELECT count(*) FROM files"), "3");  // the other folder's entry stays
  EXPECT_EQ(Query(db_, "PRAGMA journal_mode"), "wal");

  // Once the other folder is gone, the next agent to open the database drops its entries.
  std::filesystem::remove_all(other_root);
  ASSERT_TRUE(Make()->BeginPass());
  EXPECT_EQ(Query(db_, "SELECT count(*) FROM files"), "2");
  EXPECT_EQ(Query(db_, "SELECT count(*) FROM folders"), "1");
}

// A database that another agent keeps locked: the pass goes on without the cache, the fault
// is logged once, and the cache works again once the lock is gone.
TEST_F(HashCacheTest, LockedDatabaseIsLoggedOnceAndUsedAgainLater) {
  options_.busy_timeout = 50ms;
  auto cache = Make();
  ASSERT_TRUE(cache->BeginPass());
  cache->EndPass(nullptr);

  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(db_.c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  for (int pass = 0; pass < 2; ++pass) {
    cache->BeginPass();
    Record(*cache, root_ + "/a", "a");
    cache->EndPass(nullptr);
    EXPECT_FALSE(cache->Usable());
  }
  EXPECT_EQ(log_.Count("Checker-0 (test): Hash cache " + db_ + ": cannot write the database: database is locked"), 1);
  ASSERT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(other);

  ASSERT_TRUE(cache->BeginPass());
  Record(*cache, root_ + "/a", "a");
  cache->EndPass(nullptr);
  ASSERT_TRUE(cache->BeginPass());
  EXPECT_EQ(cache->Lookup(root_ + "/a", Identity(root_ + "/a")), get_md5_from_bytes("a"));
}

TEST_F(HashCacheTest, DamagedDatabaseIsMovedAsideAndBuiltAfresh) {
  std::filesystem::create_directories(std::filesystem::path(db_).parent_path());
  const std::string garbage(10000, '\x5a');
  WriteFile(db_, garbage);
  auto cache = Make();
  ASSERT_TRUE(cache->BeginPass());
  Record(*cache, root_ + "/a", "a");
  cache->EndPass(nullptr);
  ASSERT_TRUE(cache->BeginPass());
  EXPECT_EQ(cache->Lookup(root_ + "/a", Identity(root_ + "/a")), get_md5_from_bytes("a"));
  EXPECT_EQ(test::ReadFile(db_ + ".damaged"), garbage);
  EXPECT_EQ(log_.Count("Hash cache " + db_ + " is damaged: moved aside to " + db_ + ".damaged, building it afresh"), 1);
}

TEST_F(HashCacheTest, UnknownLayoutIsLeftAlone) {
  std::filesystem::create_directories(std::filesystem::path(db_).parent_path());
  ASSERT_EQ(Query(db_, "PRAGMA user_version = 9"), "");
  ASSERT_EQ(Query(db_, "PRAGMA user_version"), "9");
  auto cache = Make();
  EXPECT_FALSE(cache->BeginPass());
  EXPECT_FALSE(cache->BeginPass());
  EXPECT_EQ(log_.Count("Hash cache " + db_ + ": the database has layout 9, which this version does not know"), 1);
  EXPECT_EQ(Query(db_, "PRAGMA user_version"), "9");
  EXPECT_FALSE(std::filesystem::exists(db_ + ".damaged"));
}

}  // namespace
}  // namespace vesk
