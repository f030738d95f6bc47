// The checker against real files and the local Swift.
#include "vesk/folder/checker.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/time.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <limits>
#include <mutex>
#include <set>
#include <thread>

#include "tests/folder/folder_fixture.h"
#include "tests/folder/planted_links.h"
#include "tests/folder/select_cases.h"
#include "tests/support/upload_support.h"
#include "vesk/folder/local_files.h"
#include "vesk/platform/file_stamp.h"
#include "vesk/platform/regular_file.h"
#include "vesk/platform/restore_io.h"
#include "vesk/platform/walk.h"

namespace vesk {
namespace {

using namespace std::chrono_literals;
using test::WaitUntil;
using test::WriteFile;

bool FileExists(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

struct stat StatOf(const std::string& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st;
}

// The file's stamp, as the hash cache and the archive's identity checks see it.
platform::FileStamp StampOf(const std::string& p) { return platform::StampOf(p, StatOf(p)); }

// Writes `content` over `path` in place and sets its modification time back to what it was:
// only the change time tells.
void RewriteKeepingTime(const std::string& path, const std::string& content) {
  const int64_t mtime = StampOf(path).mtime_ns;
  WriteFile(path, content);
  const int fd = ::open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0) << path;
  const Error set = platform::SetModificationTime(fd, mtime);
  ::close(fd);
  ASSERT_TRUE(set.ok()) << set.message();
  ASSERT_EQ(StampOf(path).mtime_ns, mtime);
}

class CheckerTest : public test::FolderTest {
 protected:
  CheckerTest() : FolderTest("check") {}
  std::unique_ptr<Checker> Make() {
    return std::make_unique<Checker>(0, cfg_, swift_.conn(), config_.Objects[0], config_);
  }
  // One pass, then wait until its uploads have finished.
  void PassAndSettle(Checker& c) {
    c.Pass();
    ASSERT_TRUE(UploadQueues::Get(cfg_)->WaitIdle({}));
  }
  std::string Prefix() { return "Checker-0 (" + cfg_ + ", interval: 1s):"; }
  // Gives the checker a hash cache of the test's own.
  std::string UseCache() {
    config_.Hash_cache = cache_dir_.path() + "/cache.db";
    return config_.Hash_cache;
  }
  // Lets files written now grow older than the hash cache's settling time.
  void Settle() { std::this_thread::sleep_for(Timing().hash_settle + 50ms); }

  test::TempDir cache_dir_;
};

TEST_F(CheckerTest, QueuesMissingObjectsAndRepairsDeletedOnes) {
  for (auto n : {"a.txt", "b.txt", "c.txt"}) WriteFile(P(n), std::string("content of ") + n);
  auto checker = Make();
  EXPECT_EQ(checker->Prefix(), Prefix());
  PassAndSettle(*checker);
  for (auto n : {"a.txt", "b.txt", "c.txt"}) EXPECT_EQ(swift_.Body(container_, n), std::string("content of ") + n);
  EXPECT_EQ(Stat()->Triggers.Checker.load(), 3);
  EXPECT_EQ(Stat()->HTTPRequests.GET.load(), 1u);
  EXPECT_TRUE(log_.Has(Prefix() + " local file " + P("b.txt") + ", no remote object (" + container_ +
                       "/b.txt) in a container listing"));
  EXPECT_TRUE(log_.Has(Prefix() + " " + root_ + " (3 files matched)"));
  EXPECT_TRUE(log_.Has(Prefix() + " " + root_ + " (3 files are shuffled)"));
  EXPECT_TRUE(log_.Has(Prefix() + " Checked 1 of 3 objects (33 %)"));
  EXPECT_TRUE(log_.Has(Prefix() + " Checked 3 of 3 objects (100 %)"));

  // An object removed behind the agent's back comes back at the next pass; the others match.
  ASSERT_TRUE(swift_.conn().DeleteObject(container_, "b.txt").ok());
  PassAndSettle(*checker);
  EXPECT_EQ(swift_.Body(container_, "b.txt"), "content of b.txt");
  EXPECT_EQ(Stat()->Triggers.Checker.load(), 4);
  EXPECT_TRUE(log_.Has(Prefix() + " " + container_ + " container: 2 objects"));
  EXPECT_TRUE(log_.Has(Prefix() + " file " + P("a.txt") + " (size: 16), found remote object (" + container_ +
                       "/a.txt, size: 16, type: regular object, md5: " + get_md5_from_bytes("content of a.txt") + ")"));
  // A remote object without a local file is left alone.
  ASSERT_EQ(::unlink(P("c.txt").c_str()), 0);
  PassAndSettle(*checker);
  EXPECT_TRUE(swift_.Exists(container_, "c.txt"));
}

TEST_F(CheckerTest, SameSizeNewContentIsUploadedAgain) {
  WriteFile(P("a.txt"), "version-1");
  auto checker = Make();
  PassAndSettle(*checker);
  WriteFile(P("a.txt"), "version-2");
  PassAndSettle(*checker);
  EXPECT_EQ(swift_.Body(container_, "a.txt"), "version-2");
  EXPECT_TRUE(log_.Has(Prefix() + " " + P("a.txt") + " md5 mismatch, local: " + get_md5_from_bytes("version-2") +
                       ", remote: " + get_md5_from_bytes("version-1") + ", upload file again!"));
  EXPECT_FALSE(log_.Has("file size mismatch"));
  // A different size gives both lines.
  WriteFile(P("a.txt"), "version-three");
  PassAndSettle(*checker);
  EXPECT_TRUE(log_.Has(Prefix() + " " + P("a.txt") + " file size mismatch, local: 13, remote: 9, upload file again!"));
  EXPECT_EQ(Stat()->Triggers.Checker.load(), 3);
}

TEST_F(CheckerTest, ProgressLinesAreThinned) {
  WriteFile(P("only.txt"), "1");
  Make()->Pass();
  // One file: the same info line twice (k = 1 and k = n).
  int lines = 0;
  for (const auto& m : log_.Messages()) lines += m == Prefix() + " Checked 1 of 1 objects (100 %)";
  EXPECT_EQ(lines, 2);
}

TEST_F(CheckerTest, ProgressLinesEveryTenFiles) {
  for (int i = 0; i < 25; ++i) WriteFile(P("f" + std::to_string(i)), "x");
  Make()->Pass();
  ASSERT_TRUE(UploadQueues::Get(cfg_)->WaitIdle({}));
  std::vector<std::string> progress;
  for (const auto& m : log_.Messages())
    if (m.find(" Checked ") != std::string::npos) progress.push_back(m);
  std::vector<std::string> expect = {
      Prefix() + " Checked 1 of 25 objects (4 %)", Prefix() + " Checked 11 of 25 objects (44 %)",
      Prefix() + " Checked 21 of 25 objects (84 %)", Prefix() + " Checked 25 of 25 objects (100 %)"};
  EXPECT_EQ(progress, expect);
  // k = 11 and 21 at debug level, k = 1 and 25 at info level.
  const auto text = log_.Text();
  auto level_of = [&](const std::string& k) {
    auto pos = text.find("Checked " + k + " objects");
    if (pos == std::string::npos) return std::string("missing");
    auto line_start = text.rfind('\n', pos);
    line_start = line_start == std::string::npos ? 0 : line_start + 1;
    return text.substr(line_start, text.find(' ', line_start) - line_start);
  };
  EXPECT_EQ(level_of("1 of 25"), "INFO:");
  EXPECT_EQ(level_of("11 of 25"), "DEBUG:");
  EXPECT_EQ(level_of("21 of 25"), "DEBUG:");
  EXPECT_EQ(level_of("25 of 25"), "INFO:");
}

TEST_F(CheckerTest, WalkRules) {
  VESK_SKIP_ON_WINDOWS(test::kNoSymlinksOnWindows);
  config_.Objects[0].File_patterns = {"*.log", "app*", "[x"};
  std::filesystem::create_directory(P("sub"));
  WriteFile(P("sub/app.log"), "below");
  WriteFile(P("app.log"), "twice");
  WriteFile(P("other.txt"), "not matched");
  ASSERT_EQ(test::MakeSymlink(P("sub"), P("dirlink")), 0);
  ASSERT_EQ(test::MakeSymlink(P("app.log"), P("linked.log")), 0);
  ASSERT_EQ(test::MakeFifo(P("pipe.log")), 0);
  Make()->Pass();
  ASSERT_TRUE(UploadQueues::Get(cfg_)->WaitIdle({}));
  // app.log matches two patterns, linked.log one; sub/ is not entered, the pipe is never read.
  EXPECT_TRUE(log_.Has(Prefix() + " " + root_ + " (3 files matched)"));
  EXPECT_TRUE(log_.Has("Recursive disabled, ignore subdirectory: [" + P("sub") + "]"));
  EXPECT_TRUE(log_.Has("Ignore directory (Symlink): [" + P("dirlink") + " -> " + P("sub") + "]"));
  EXPECT_TRUE(log_.Has("Ignore directory (Symlink): [" + root_ + " -> " + root_ + "]"));
  EXPECT_TRUE(log_.Has(Prefix() + " syntax error in pattern"));
  EXPECT_EQ(swift_.Body(container_, "linked.log"), "twice");
  EXPECT_FALSE(swift_.Exists(container_, "other.txt"));
  EXPECT_FALSE(swift_.Exists(container_, "sub/app.log"));
}

// Someone who can write into the folder must not make the agent (root) upload files they cannot
// read: a file link is followed only to a target inside the folder or of the link's own owner;
// the others are left out with one info line per pass each.
TEST_F(CheckerTest, FileLinksAreFollowedOnlyInsideOrWhenOwnersMatch) {
  VESK_SKIP_ON_WINDOWS(test::kNoOtherUsersOnWindows);
  if (!test::RunsAsRoot()) GTEST_SKIP() << "giving files to another user (chown) needs root";
  test::TempDir outside;
  std::vector<test::PlantedLink> links;
  ASSERT_TRUE(test::PlantLinks(root_, outside.path(), &links));
  auto checker = Make();
  for (int pass = 1; pass <= 2; ++pass) PassAndSettle(*checker);
  for (const auto& l : links) {
    SCOPED_TRACE(l.name);
    const std::string line = Prefix() + " Ignore symlink: [" + P(l.name) + "] (its target " + l.target +
                             " lies outside the folder and belongs to user ";
    if (l.followed) {
      EXPECT_EQ(swift_.Body(container_, l.name), l.content);
      EXPECT_EQ(log_.Count(line), 0);
    } else {
      EXPECT_FALSE(swift_.Exists(container_, l.name));
      EXPECT_EQ(log_.Count(line), 2) << "one line per pass";
    }
  }
}

TEST_F(CheckerTest, SelectsTheFilesOfTheSharedTable) {
  config_.Recursive = true;
  config_.Preserve_path = true;
  config_.Objects[0].File_patterns = test::kSelectFilePatterns;
  config_.Objects[0].Exclude_patterns = test::kSelectExcludePatterns;
  for (const auto& c : test::kSelectCases) WriteFile(P(c.path), c.path);
  auto checker = Make();
  PassAndSettle(*checker);
  for (const auto& c : test::kSelectCases) EXPECT_EQ(swift_.Exists(container_, c.path), c.copied) << c.path;
  EXPECT_TRUE(log_.Has("Filename (`" + test::WithSystemSeparators("keep/z.part") + "`) is excluded (`*.part`)"));
}

TEST_F(CheckerTest, RecursivePreservePathNamesByRelativePath) {
  config_.Recursive = true;
  config_.Preserve_path = true;
  WriteFile(P("sub/deep/a.txt"), "deep");
  auto checker = Make();
  PassAndSettle(*checker);
  EXPECT_EQ(swift_.Body(container_, "sub/deep/a.txt"), "deep");
  PassAndSettle(*checker);
  EXPECT_EQ(Stat()->Triggers.Checker.load(), 1);  // matched at the second pass
}

TEST_F(CheckerTest, ListingFailureQueuesEveryFile) {
  config_.Objects[0].Container = "vesk-test-missing-" + test::RandomSuffix();
  WriteFile(P("a.txt"), "a");
  Make()->Pass();
  ASSERT_TRUE(UploadQueues::Get(cfg_)->WaitIdle({}));
  EXPECT_TRUE(log_.Has(Prefix() + " Listing objects from " + config_.Objects[0].Container + " failed: "));
  EXPECT_EQ(Stat()->Triggers.Checker.load(), 1);
  EXPECT_EQ(Stat()->Uploads.Failures.load(), 1);
}

TEST_F(CheckerTest, LargeObjectComparedByMetadataWithOlderHeaderAsFallback) {
  config_.Segment_size = 1024;
  const std::string content(3000, 'L');
  WriteFile(P("big.bin"), content);
  auto checker = Make();
  PassAndSettle(*checker);
  ASSERT_EQ(swift_.Body(container_, "big.bin"), content);
  ASSERT_EQ(swift_.MetaMD5(container_, "big.bin"), get_md5_from_bytes(content));
  const uint64_t heads = Stat()->HTTPRequests.HEAD.load();

  // Only the older header: compared against it, nothing queued.
  ASSERT_TRUE(swift_.conn()
                  .PostObject(container_, "big.bin", {{"X-Object-Meta-Vandrel-Md5", get_md5_from_bytes(content)}})
                  .ok());
  PassAndSettle(*checker);
  EXPECT_EQ(Stat()->Triggers.Checker.load(), 1);
  EXPECT_EQ(Stat()->HTTPRequests.HEAD.load(), heads + 1);
  EXPECT_TRUE(log_.Has("type: SLO, md5: " + get_md5_from_bytes(content) + ")"));

  // Neither header: the remote MD5 is empty, the file is queued again.
  ASSERT_TRUE(swift_.conn().PostObject(container_, "big.bin", {{"X-Object-Meta-Other", "1"}}).ok());
  PassAndSettle(*checker);
  EXPECT_EQ(Stat()->Triggers.Checker.load(), 2);
}

TEST_F(CheckerTest, HashCacheSparesUnchangedFilesAndCatchesEveryChange) {
  UseCache();
  for (auto n : {"same.txt", "mtime-restored.txt", "rewritten.txt", "replaced.txt"})
    WriteFile(P(n), std::string("first ") + n);
  auto checker = Make();
  PassAndSettle(*checker);  // uploads
  Settle();
  PassAndSettle(*checker);  // reads every file and records it
  EXPECT_EQ(checker->Cache()->Hits(), 0u);
  EXPECT_EQ(checker->Cache()->Misses(), 4u);
  PassAndSettle(*checker);
  EXPECT_EQ(checker->Cache()->Hits(), 4u);
  EXPECT_EQ(checker->Cache()->Misses(), 0u);
  EXPECT_EQ(Stat()->Triggers.Checker.load(), 4);
  EXPECT_TRUE(log_.Has(Prefix() + " Hash cache: 4 files compared by their cached MD5, 0 read"));

  // Same size, new content, each time in another way.
  RewriteKeepingTime(P("mtime-restored.txt"), "FIRST mtime-restored.txt");  // the change time tells
  WriteFile(P("rewritten.txt"), "FIRST rewritten.txt");
  const uint64_t old_inode = StampOf(P("replaced.txt")).ino;
  WriteFile(P("replaced.tmp"), "FIRST replaced.txt");  // a new inode under the old name
  std::filesystem::rename(P("replaced.tmp"), P("replaced.txt"));
  ASSERT_NE(StampOf(P("replaced.txt")).ino, old_inode);
  Settle();
  PassAndSettle(*checker);
  EXPECT_EQ(checker->Cache()->Hits(), 1u);
  EXPECT_EQ(checker->Cache()->Misses(), 3u);
  EXPECT_EQ(Stat()->Triggers.Checker.load(), 7);
  for (auto n : {"mtime-restored.txt", "rewritten.txt", "replaced.txt"})
    EXPECT_EQ(swift_.Body(container_, n), std::string("FIRST ") + n) << n;
  EXPECT_EQ(swift_.Body(container_, "same.txt"), "first same.txt");

  // The new contents were recorded as they were read; a removed file leaves the cache.
  ASSERT_EQ(::unlink(P("same.txt").c_str()), 0);
  PassAndSettle(*checker);
  EXPECT_EQ(checker->Cache()->Hits(), 3u);
  EXPECT_EQ(checker->Cache()->Misses(), 0u);
  EXPECT_EQ(Stat()->Triggers.Checker.load(), 7);
}

// Whatever is wrong with the cache, passes compare correctly: nothing is queued for unchanged
// files, a changed file is queued, and a fault is logged once.
TEST_F(CheckerTest, PassesStayCorrectWithoutAUsableCache) {
  struct Case {
    const char* name;
    std::function<std::string()> setup;  // returns the log line the fault leaves, if any
  };
  const std::string dir = cache_dir_.path();
  const std::vector<Case> cases = {
      {"garbage in the database file",
       [&] {
         WriteFile(dir + "/garbage.db", std::string(4096, '\x7f'));
         config_.Hash_cache = dir + "/garbage.db";
         return "Hash cache " + config_.Hash_cache + " is damaged: moved aside to " + config_.Hash_cache +
                ".damaged, building it afresh";
       }},
      {"database folder not writable",
       [&] {
         config_.Hash_cache = "/proc/self/vesk-cache/cache.db";
         return "Hash cache " + config_.Hash_cache + ": cannot open the database";
       }},
      {"cache off",
       [&] {
         config_.Hash_cache = "off";
         config_.Run.StateFolder = dir;  // a default exists, but is not used
         return std::string();
       }},
  };
  int queued = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string sub = std::string("case-") + std::to_string(&c - cases.data());
    WriteFile(P(sub + "/a.txt"), "a");
    WriteFile(P(sub + "/b.txt"), "b");
    config_.Recursive = true;
    const std::string fault = c.setup();
    auto checker = Make();
    PassAndSettle(*checker);
    queued += 2;
    Settle();
    for (int pass = 0; pass < 2; ++pass) PassAndSettle(*checker);
    EXPECT_EQ(Stat()->Triggers.Checker.load(), queued);
    WriteFile(P(sub + "/a.txt"), "A");
    PassAndSettle(*checker);
    EXPECT_EQ(Stat()->Triggers.Checker.load(), ++queued);
    EXPECT_EQ(swift_.Body(container_, sub + "/a.txt"), "A");
    if (!fault.empty()) {
      EXPECT_EQ(log_.Count(fault), 1);
    }
    config_ = test::OneFolderConfig(root_, container_);
  }
  EXPECT_FALSE(std::filesystem::exists(dir + "/" + HashCacheFileName(cfg_)));
  EXPECT_EQ(test::ReadFile(dir + "/garbage.db.damaged"), std::string(4096, '\x7f'));
}

class ArchiveTest : public CheckerTest {
 protected:
  void SetUp() override {
    CheckerTest::SetUp();
    config_.Objects[0].Mode = "archive";
    config_.Objects[0].Keep_local_files = "1s";
  }
  // Waits until objects uploaded now are older than a one-second retention.
  void AgePastRetention() { std::this_thread::sleep_for(2100ms); }
};

TEST_F(ArchiveTest, RemovesOnlyVerifiedFilesPastRetention) {
  for (auto n : {"m1.txt", "m2.txt", "diff.txt", "late.txt"}) WriteFile(P(n), std::string("archived ") + n);
  auto checker = Make();
  PassAndSettle(*checker);
  // Right after the upload the objects are younger than the retention: nothing goes.
  checker->Pass();
  for (auto n : {"m1.txt", "m2.txt", "diff.txt", "late.txt"}) EXPECT_TRUE(FileExists(P(n))) << n;

  AgePastRetention();
  WriteFile(P("diff.txt"), "archived DIFF.txt");  // same size, new content
  // late.txt is rewritten after its MD5 matched, right before it would be removed.
  checker->SetBeforeRemoveForTest([&](const std::string& path) {
    if (path == P("late.txt")) WriteFile(path, "rewritten in the last moment");
  });
  PassAndSettle(*checker);
  EXPECT_FALSE(FileExists(P("m1.txt")));
  EXPECT_FALSE(FileExists(P("m2.txt")));
  EXPECT_TRUE(FileExists(P("diff.txt")));
  EXPECT_EQ(test::ReadFile(P("late.txt")), "rewritten in the last moment");
  EXPECT_TRUE(log_.Has(Prefix() + " Deleted " + P("m1.txt") + " (Remote: " + container_ + "/m1.txt)"));
  EXPECT_TRUE(log_.Has(Prefix() + " Deleting " + P("m1.txt") + ", it uploaded "));
  EXPECT_TRUE(log_.Has(" ago (> 1s))"));
  EXPECT_TRUE(log_.Has(Prefix() + " " + P("late.txt") + " changed after it was verified, kept for the next pass"));
  // The objects stay, and the differing file went up again.
  EXPECT_EQ(swift_.Body(container_, "m1.txt"), "archived m1.txt");
  EXPECT_EQ(swift_.Body(container_, "diff.txt"), "archived DIFF.txt");

  // Once verified and old enough, the rewritten file goes too (after its new upload).
  checker->SetBeforeRemoveForTest(nullptr);
  PassAndSettle(*checker);  // uploads the new late.txt
  AgePastRetention();
  PassAndSettle(*checker);
  EXPECT_FALSE(FileExists(P("late.txt")));
  EXPECT_FALSE(FileExists(P("diff.txt")));
}

// With a warm cache a file rewritten in place between passes is read again: it is uploaded
// anew and removed only once its new content is stored and old enough. And were the cache
// wrong about a file, the fresh read before removal still keeps it.
TEST_F(ArchiveTest, WarmCacheNeverRemovesContentThatIsNotUploaded) {
  UseCache();
  WriteFile(P("kept.txt"), "version 1");
  WriteFile(P("trusted.txt"), "version 1");
  auto checker = Make();
  PassAndSettle(*checker);  // uploads
  Settle();
  PassAndSettle(*checker);  // too young to go; read and recorded
  ASSERT_EQ(checker->Cache()->Misses(), 2u);

  RewriteKeepingTime(P("kept.txt"), "version 2");
  RewriteKeepingTime(P("trusted.txt"), "version 2");
  // The cache now claims the rewritten trusted.txt still holds version 1.
  {
    HashCache poisoned(config_.Hash_cache, root_, "test", {});
    ASSERT_TRUE(poisoned.BeginPass());
    poisoned.Store(P("trusted.txt"), IdentityOf(P("trusted.txt"), StatOf(P("trusted.txt"))),
                   get_md5_from_bytes("version 1"), std::numeric_limits<int64_t>::max());
    poisoned.EndPass(nullptr);
  }
  AgePastRetention();  // both objects are past the retention now
  PassAndSettle(*checker);
  EXPECT_EQ(checker->Cache()->Hits(), 1u);  // trusted.txt, by the poisoned entry
  EXPECT_TRUE(FileExists(P("kept.txt")));
  EXPECT_TRUE(FileExists(P("trusted.txt")));
  EXPECT_EQ(swift_.Body(container_, "kept.txt"), "version 2");
  EXPECT_TRUE(
      log_.Has(Prefix() + " " + P("trusted.txt") + " no longer matches its object " + container_ + "/trusted.txt"));
  EXPECT_FALSE(log_.Has("Deleted " + P("trusted.txt")));

  // The read before the removal put the true MD5 in the cache: trusted.txt goes up again.
  Settle();
  PassAndSettle(*checker);
  EXPECT_EQ(swift_.Body(container_, "trusted.txt"), "version 2");
  EXPECT_TRUE(FileExists(P("kept.txt")));  // its new object is younger than the retention
  AgePastRetention();
  PassAndSettle(*checker);
  EXPECT_FALSE(FileExists(P("kept.txt")));
  EXPECT_FALSE(FileExists(P("trusted.txt")));
  EXPECT_EQ(swift_.Body(container_, "kept.txt"), "version 2");
  EXPECT_EQ(swift_.Body(container_, "trusted.txt"), "version 2");
}

TEST_F(ArchiveTest, RetentionWithoutUnitKeepsFiles) {
  config_.Objects[0].Keep_local_files = "30";
  WriteFile(P("keep.txt"), "keep");
  auto checker = Make();
  PassAndSettle(*checker);
  AgePastRetention();
  checker->Pass();
  EXPECT_TRUE(FileExists(P("keep.txt")));
  EXPECT_TRUE(log_.Has("Wrong value in `delete_uploaded_files_after`, please try `10s`, `10m` or `1h`"));
}

TEST_F(ArchiveTest, FilesSharingAnObjectNameAreKept) {
  config_.Recursive = true;
  config_.Preserve_path = false;  // x/a.txt and y/a.txt are both uploaded as a.txt
  WriteFile(P("x/a.txt"), "same");
  WriteFile(P("y/a.txt"), "same");
  auto checker = Make();
  PassAndSettle(*checker);
  AgePastRetention();
  checker->Pass();
  EXPECT_TRUE(FileExists(P("x/a.txt")));
  EXPECT_TRUE(FileExists(P("y/a.txt")));
  EXPECT_TRUE(log_.Has("another local file is also uploaded as " + container_ + "/a.txt"));
}

// The listing of a pass is taken before the files are hashed, which takes seconds to minutes
// on a large folder. An object deleted or replaced after the listing must keep its local file.
TEST_F(ArchiveTest, ObjectChangedAfterTheListingKeepsItsFile) {
  struct Case {
    const char* file;
    std::function<void(Connection&, const std::string& container)> change;  // right before removal
    std::string why;
  };
  const Case cases[] = {
      {"target_del.txt",
       [](Connection& c, const std::string& ct) { ASSERT_TRUE(c.DeleteObject(ct, "target_del.txt").ok()); },
       "has no object " + container_ + "/target_del.txt to confirm it (Object Not Found)"},
      {"target_over.txt",  // same size, other content
       [](Connection& c, const std::string& ct) {
         ASSERT_TRUE(
             c.PutObject(ct, "target_over.txt", Body::Bytes("archived TARGET_over.txt"), true, "", "", {}).ok());
       },
       "no longer matches its object " + container_ + "/target_over.txt (remote: 24 bytes, MD5 " +
           get_md5_from_bytes("archived TARGET_over.txt") + "; local: 24 bytes, MD5 " +
           get_md5_from_bytes("archived target_over.txt") + ")"},
      {"target_grow.txt",
       [](Connection& c, const std::string& ct) {
         ASSERT_TRUE(c.PutObject(ct, "target_grow.txt", Body::Bytes("longer content"), true, "", "", {}).ok());
       },
       "no longer matches its object " + container_ + "/target_grow.txt (remote: 14 bytes"},
  };
  for (const auto& c : cases) WriteFile(P(c.file), std::string("archived ") + c.file);
  WriteFile(P("plain.txt"), "archived plain.txt");
  auto checker = Make();
  PassAndSettle(*checker);
  AgePastRetention();
  // Each object is changed between the pass's listing and the removal of its file.
  checker->SetBeforeRemoveForTest([&](const std::string& path) {
    for (const auto& c : cases)
      if (path == P(c.file)) c.change(swift_.conn(), container_);
  });
  checker->Pass();
  EXPECT_FALSE(FileExists(P("plain.txt")));
  for (const auto& c : cases) {
    EXPECT_EQ(test::ReadFile(P(c.file)), std::string("archived ") + c.file) << c.file;
    EXPECT_TRUE(log_.Has(Prefix() + " " + P(c.file) + " " + c.why)) << c.file;
    EXPECT_FALSE(log_.Has("Deleted " + P(c.file))) << c.file;
  }
  EXPECT_EQ(log_.Count(", kept for the next pass"), 3);
}

// A manifest's HEAD shows the file's size and MD5 also when a segment is gone: the file was
// removed while its object could not be read. The segments themselves decide now; the file
// stays and goes up again, and sync mode no longer calls such an object in sync.
TEST_F(ArchiveTest, ALargeObjectWithASegmentGoneKeepsItsFileAndIsUploadedAgain) {
  config_.Segment_size = 1 << 20;
  const std::string content = test::PseudoRandomBytes((7 << 20) / 2, 12);  // 3.5 MB
  WriteFile(P("big.bin"), content);
  auto checker = Make();
  PassAndSettle(*checker);
  ASSERT_EQ(swift_.Body(container_, "big.bin"), content);
  const std::string segs = ".segment_" + container_;
  std::vector<std::string> segments;
  ASSERT_TRUE(WaitUntil([&] {
    auto names = swift_.conn().ListObjectNames(segs);
    segments = names.ok() ? names.value() : std::vector<std::string>{};
    return segments.size() == 4;
  }));
  ASSERT_TRUE(swift_.conn().DeleteObject(segs, segments[2]).ok());
  AgePastRetention();

  PassAndSettle(*checker);
  EXPECT_TRUE(FileExists(P("big.bin")));
  EXPECT_TRUE(log_.Has(Prefix() + " " + P("big.bin") + ": object " + container_ +
                       "/big.bin cannot be read whole (3 of 4 segments are as listed; missing: " + segs + "/" +
                       segments[2] + ")"));
  EXPECT_EQ(Stat()->Triggers.Checker.load(), 2);  // queued again
  EXPECT_EQ(swift_.Body(container_, "big.bin"), content);

  // The new object is whole; once old enough the file goes.
  AgePastRetention();
  PassAndSettle(*checker);
  EXPECT_FALSE(FileExists(P("big.bin")));
  EXPECT_EQ(swift_.Body(container_, "big.bin"), content);
}

// Between the pass and the removal the object loses a segment: the last check before the
// removal reads the segments too, keeps the file and queues it.
TEST_F(ArchiveTest, ASegmentLostRightBeforeTheRemovalKeepsTheFile) {
  config_.Segment_size = 1024;
  const std::string content(3000, 'S');
  WriteFile(P("large.bin"), content);
  auto checker = Make();
  PassAndSettle(*checker);
  AgePastRetention();
  const std::string segs = ".segment_" + container_;
  checker->SetBeforeRemoveForTest([&](const std::string&) {
    auto names = swift_.conn().ListObjectNames(segs);
    ASSERT_TRUE(names.ok() && !names.value().empty());
    ASSERT_TRUE(swift_.conn().DeleteObject(segs, names.value()[0]).ok());
  });
  PassAndSettle(*checker);
  checker->SetBeforeRemoveForTest(nullptr);
  EXPECT_TRUE(FileExists(P("large.bin")));
  EXPECT_TRUE(log_.Has(Prefix() + " " + P("large.bin") + " has an object " + container_ +
                       "/large.bin with segments missing or different, kept for the next pass"));
  EXPECT_EQ(swift_.Body(container_, "large.bin"), content);  // uploaded again
}

// An editor's atomic save (a new file renamed over the name) between the last check and the
// removal: the new file was removed, never uploaded. Now the removal finds another file and
// puts it back.
TEST_F(ArchiveTest, AFileReplacedRightBeforeItsRemovalStays) {
  WriteFile(P("edited.txt"), "archived edited.txt");
  WriteFile(P("plain.txt"), "archived plain.txt");
  auto checker = Make();
  PassAndSettle(*checker);
  AgePastRetention();
  platform::SetBeforeRemoveForTest([&](const std::string& path) {
    if (path != P("edited.txt")) return;
    WriteFile(P(".edited.txt.swp"), "saved by the editor");
    std::filesystem::rename(P(".edited.txt.swp"), path);
  });
  checker->Pass();
  platform::SetBeforeRemoveForTest(nullptr);
  EXPECT_EQ(test::ReadFile(P("edited.txt")), "saved by the editor");
  EXPECT_FALSE(FileExists(P("plain.txt")));
  EXPECT_TRUE(log_.Has(Prefix() + " " + P("edited.txt") + " changed before its removal, kept for the next pass"));
  EXPECT_FALSE(log_.Has("Deleted " + P("edited.txt")));
  // Nothing is left under a private name.
  for (const auto& e : std::filesystem::directory_iterator(root_))
    EXPECT_EQ(e.path().filename().string().find(".vesk-removing-"), std::string::npos) << e.path();
}

// A pipe or a device renamed over a listed file after the walk used to block the checker's
// read (or the worker's) for ever. They are opened without waiting and read only when regular.
TEST_F(CheckerTest, AFileSwappedForAPipeOrADeviceAfterTheWalkDoesNotStall) {
  VESK_SKIP_ON_WINDOWS(test::kNoPipesOnWindows);
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> swap;
  };
  const Case cases[] = {
      {"pipe.txt",
       [&](const std::string& path) {
         ASSERT_EQ(test::MakeFifo(P("fifo.tmp")), 0);
         ASSERT_EQ(::rename(P("fifo.tmp").c_str(), path.c_str()), 0);
       }},
      {"zero.txt",
       [&](const std::string& path) {
         ASSERT_EQ(test::MakeSymlink("/dev/zero", P("zero.tmp")), 0);
         ASSERT_EQ(::rename(P("zero.tmp").c_str(), path.c_str()), 0);
       }},
  };
  for (const auto& c : cases) WriteFile(P(c.name), "regular at the walk");
  WriteFile(P("other.txt"), "other");
  auto checker = Make();
  PassAndSettle(*checker);  // all three uploaded
  for (const auto& c : cases) WriteFile(P(c.name), "changed, so it is read and queued");
  std::set<std::string> swapped;
  std::mutex mu;
  platform::SetBeforeOpenForTest([&](const std::string& path) {
    std::lock_guard<std::mutex> lock(mu);
    for (const auto& c : cases)
      if (path == P(c.name) && swapped.insert(path).second) c.swap(path);
  });
  // Should a read block, a writer is opened on the pipe after a while so the test can end.
  std::atomic<bool> done{false};
  std::thread rescue([&] {
    for (int i = 0; !done; ++i) {
      std::this_thread::sleep_for(50ms);
      if (i < 300) continue;
      test::PokeFifo(P("pipe.txt"));
    }
  });
  const auto started = std::chrono::steady_clock::now();
  PassAndSettle(*checker);
  checker->Pass();  // the files are passed over now, as every walk does with them
  done = true;
  rescue.join();
  platform::SetBeforeOpenForTest(nullptr);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s) << "a read blocked";
  EXPECT_EQ(swapped.size(), 2u);
  EXPECT_TRUE(log_.Has("open " + P("pipe.txt") + ": not a regular file"));
  EXPECT_TRUE(log_.Has("open " + P("zero.txt") + ": not a regular file"));
  EXPECT_EQ(swift_.Body(container_, "other.txt"), "other");
}

class SharedContainerTest : public ArchiveTest {
 protected:
  void TearDown() override {
    ContainerUsers::ResetForTest();
    ArchiveTest::TearDown();
  }
};

// Another folder section that uploads into the same container could replace an object after
// the local file was removed: no archive deletion there.
TEST_F(SharedContainerTest, DeletionsOnlyInAContainerNoOtherSectionUses) {
  const std::string other_cfg = test::ConfigPath("other");
  Folder other = config_.Objects[0];
  other.Name = "/srv/other";
  WriteFile(P("a.txt"), "archived a");
  auto checker = Make();
  PassAndSettle(*checker);
  AgePastRetention();

  // A configuration file of the process that is not loaded yet may use the container.
  ContainerUsers::Expect({cfg_, other_cfg});
  ContainerUsers::Register(cfg_, config_.Objects);
  checker->Pass();
  EXPECT_TRUE(FileExists(P("a.txt")));
  EXPECT_TRUE(log_.Has(Prefix() + " Archive deletions wait until every configuration file is loaded (not yet: [" +
                       other_cfg + "])"));

  // It is loaded and uses the container: one error line per pass names both sections.
  ContainerUsers::Register(other_cfg, {other});
  checker->Pass();
  checker->Pass();
  EXPECT_TRUE(FileExists(P("a.txt")));
  EXPECT_EQ(log_.Count(Prefix() + " Archive deletions refused in container " + container_ + ": folder section [" +
                       root_ + "] of " + cfg_ + " shares it with [/srv/other] of " + other_cfg),
            2);

  // A second section of the same file counts the same way.
  Folder sibling = config_.Objects[0];
  sibling.Name = "/srv/sibling";
  ContainerUsers::Register(other_cfg, {});
  ContainerUsers::Register(cfg_, {config_.Objects[0], sibling});
  checker->Pass();
  EXPECT_TRUE(FileExists(P("a.txt")));
  EXPECT_TRUE(log_.Has("shares it with [/srv/sibling] of " + cfg_));

  // Alone in its container again: the file goes.
  ContainerUsers::Register(cfg_, config_.Objects);
  checker->Pass();
  EXPECT_FALSE(FileExists(P("a.txt")));
}

// Without preserve_path, files of two subfolders with one base name map to one object; both
// were uploaded at every pass, for ever, and the object held one of them.
TEST_F(CheckerTest, FilesSharingAnObjectNameUploadOnlyTheFirstPath) {
  config_.Recursive = true;
  config_.Preserve_path = false;
  WriteFile(P("y/a.txt"), "from y");
  WriteFile(P("x/a.txt"), "from x");
  WriteFile(P("x/b.txt"), "only b");
  auto checker = Make();
  PassAndSettle(*checker);
  PassAndSettle(*checker);
  EXPECT_EQ(swift_.Body(container_, "a.txt"), "from x");
  EXPECT_EQ(swift_.Body(container_, "b.txt"), "only b");
  EXPECT_EQ(Stat()->Triggers.Checker.load(), 2);  // a.txt and b.txt once each
  EXPECT_EQ(Stat()->Uploads.Successes.load(), 2);
  EXPECT_EQ(log_.Count(Prefix() + " " + P("x/a.txt") + " and " + P("y/a.txt") + " are both uploaded as " + container_ +
                       "/a.txt: only " + P("x/a.txt") + " is uploaded"),
            2);
}

TEST_F(CheckerTest, ClosedStopSignalEndsTheCheckerAfterOneMorePass) {
  WriteFile(P("a.txt"), "a");
  config_.Checker_interval = "1h";  // would sleep for an hour
  auto checker = Make();
  checker->Start();
  ASSERT_TRUE(WaitUntil([&] { return swift_.Exists(container_, "a.txt"); }));
  ASSERT_TRUE(WaitUntil([&] { return log_.Count("checking " + root_) == 1 && log_.Has("Checked 1 of 1"); }));
  EXPECT_EQ(FindStatistic(cfg_, root_)->Container(), container_);
  EXPECT_EQ(FindStatistic(cfg_, root_)->Workers.load(), 2);
  ASSERT_TRUE(CheckerStopChannels::Close(cfg_, 0));
  checker->Join();
  EXPECT_EQ(log_.Count("checking " + root_), 2);
  EXPECT_TRUE(log_.Has("Stop DumpStats 0 - " + root_));
  EXPECT_TRUE(log_.Has("Exit Checker 0 - " + root_));
}

}  // namespace
}  // namespace vesk

namespace vesk {
namespace {

// Names whose byte order differs from their order as text of a locale (case, '.', '-', ' ',
// multibyte UTF-8) and from the order of a walk that sorts each folder's names on their own
// ("a/b" against "a-b", "a.txt" and "a0").
const std::vector<std::string> kByteOrderNames = {
    "a/b",   "a.txt", "a-b",    "a0", "a b", "A.txt", "B", "b", "Z/z", "z", "\xc3\xa9t\xc3\xa9.txt",
    "e.txt", "a/c/d", "a/c.txt"};

TEST(FolderFiles, ListedInTheByteOrderOfTheirPathsBelowTheFolder) {
  test::TempDir dir;
  const std::string root = test::RealPath(dir.path());
  const std::vector<std::string> names = test::DistinctFileNames(kByteOrderNames);
  for (const auto& n : names) WriteFile(root + "/" + n, n);
  Folder folder;
  folder.Fullpath = root;
  std::vector<std::string> listed;
  for (const auto& path : FolderFiles(folder, true, "test:")) {
    std::string name = path.substr(root.size() + 1);
#if defined(_WIN32)
    std::replace(name.begin(), name.end(), '\\', '/');  // the order is that of the names with '/'
#endif
    listed.push_back(name);
  }
  std::vector<std::string> expect = {"A.txt",   "B",     "Z/z", "a b", "a-b",   "a.txt", "a/b",
                                     "a/c.txt", "a/c/d", "a0",  "b",   "e.txt", "z",     "\xc3\xa9t\xc3\xa9.txt"};
  std::erase_if(expect, [&](const std::string& n) { return std::find(names.begin(), names.end(), n) == names.end(); });
  EXPECT_EQ(listed, expect);
  std::vector<std::string> sorted = names;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(listed, sorted);
}

TEST_F(CheckerTest, MergesNamesThatSortDifferentlyAsBytesAndAsText) {
  config_.Recursive = true;
  config_.Preserve_path = true;
  UseCache();
  const std::vector<std::string> names = test::DistinctFileNames(kByteOrderNames);
  for (const auto& n : names) WriteFile(P(n), "content of " + n);
  const int files = static_cast<int>(names.size());
  auto checker = Make();
  PassAndSettle(*checker);
  EXPECT_EQ(Stat()->Triggers.Checker.load(), files);
  Settle();
  // Every file finds its object: nothing is queued, and the cache learns every file ...
  PassAndSettle(*checker);
  EXPECT_EQ(Stat()->Triggers.Checker.load(), files);
  EXPECT_EQ(checker->Cache()->Misses(), static_cast<uint64_t>(files));
  // ... and serves every one of them at the next pass, read in name order.
  PassAndSettle(*checker);
  EXPECT_EQ(Stat()->Triggers.Checker.load(), files);
  EXPECT_EQ(checker->Cache()->Hits(), static_cast<uint64_t>(files));
  EXPECT_EQ(log_.Count(" no remote object "), files);

  // Objects removed behind the agent's back are found missing, and only they.
  const std::vector<std::string> gone = {"a/b", "a-b", "\xc3\xa9t\xc3\xa9.txt"};
  for (const auto& n : gone) ASSERT_TRUE(swift_.conn().DeleteObject(container_, n).ok());
  PassAndSettle(*checker);
  EXPECT_EQ(Stat()->Triggers.Checker.load(), files + static_cast<int>(gone.size()));
  for (const auto& n : gone) {
    EXPECT_EQ(swift_.Body(container_, n), "content of " + n) << n;
    EXPECT_EQ(log_.Count(" local file " + P(n) + ", no remote object "), 2) << n;
  }
  EXPECT_EQ(checker->Cache()->Hits(), static_cast<uint64_t>(files - static_cast<int>(gone.size())));
}

// What becomes of a file between two passes, and what the second pass decides about it.
struct Decision {
  const char* file;
  enum Change { kNone, kObjectDeleted, kLocalDeleted, kSameSize, kNewSize, kRenamed } change;
  bool queued;   // uploaded again (a renamed file: under its new name)
  bool removed;  // in archive mode, past the retention
};
const Decision kDecisions[] = {
    {"keep.txt", Decision::kNone, false, true},
    {"a/keep.txt", Decision::kNone, false, true},
    {"a.txt", Decision::kObjectDeleted, true, false},
    {"a-b/x.txt", Decision::kSameSize, true, false},
    {"A.txt", Decision::kNewSize, true, false},
    {"a0", Decision::kLocalDeleted, false, false},
    {"\xc3\xa9/old.txt", Decision::kRenamed, true, false},
    {"z/old.txt", Decision::kRenamed, true, false},
};

class DecisionTest : public CheckerTest {
 protected:
  static std::string First(const Decision& d) { return std::string("first content of ") + d.file; }
  static std::string Moved(const Decision& d) { return std::string(d.file) + ".moved"; }

  // Uploads the table's files, lets `archive` mode's retention pass, applies the changes and
  // checks what the next pass decides.
  void Check(bool archive) {
    config_.Recursive = true;
    config_.Preserve_path = true;
    if (archive) {
      config_.Objects[0].Mode = "archive";
      config_.Objects[0].Keep_local_files = "1s";
    }
    // The table's rows whose files this system keeps apart (Windows folds case).
    std::vector<std::string> names;
    for (const auto& d : kDecisions) names.push_back(d.file);
    names = test::DistinctFileNames(names);
    std::vector<Decision> decisions;
    for (const auto& d : kDecisions)
      if (std::find(names.begin(), names.end(), d.file) != names.end()) decisions.push_back(d);
    for (const auto& d : decisions) WriteFile(P(d.file), First(d));
    // An object whose file never was local is left alone.
    ASSERT_TRUE(swift_.conn().PutObject(container_, "a/extra.txt", Body::Bytes("remote only"), true, "", "", {}).ok());
    auto checker = Make();
    PassAndSettle(*checker);
    const int64_t before = Stat()->Triggers.Checker.load();
    ASSERT_EQ(before, static_cast<int64_t>(decisions.size()));
    if (archive) std::this_thread::sleep_for(2100ms);
    int64_t queued = 0;
    for (const auto& d : decisions) {
      queued += d.queued;
      const std::string path = P(d.file);
      switch (d.change) {
        case Decision::kNone:
          break;
        case Decision::kObjectDeleted:
          ASSERT_TRUE(swift_.conn().DeleteObject(container_, d.file).ok());
          break;
        case Decision::kLocalDeleted:
          ASSERT_EQ(::unlink(path.c_str()), 0);
          break;
        case Decision::kSameSize:
          WriteFile(path, "F" + First(d).substr(1));
          break;
        case Decision::kNewSize:
          WriteFile(path, First(d) + " and more");
          break;
        case Decision::kRenamed:
          ASSERT_EQ(::rename(path.c_str(), P(Moved(d)).c_str()), 0);
          break;
      }
    }
    PassAndSettle(*checker);
    EXPECT_EQ(Stat()->Triggers.Checker.load() - before, queued);
    for (const auto& d : decisions) {
      SCOPED_TRACE(d.file);
      const std::string local = d.change == Decision::kRenamed ? Moved(d) : std::string(d.file);
      if (d.change == Decision::kRenamed) {
        EXPECT_EQ(swift_.Body(container_, d.file), First(d));  // the old object stays
        EXPECT_EQ(swift_.Body(container_, local), First(d));
      } else if (d.change == Decision::kLocalDeleted || !d.queued) {
        EXPECT_EQ(swift_.Body(container_, d.file), First(d));
      } else {
        EXPECT_EQ(swift_.Body(container_, d.file), test::ReadFile(P(local)));
      }
      if (d.change != Decision::kLocalDeleted) {
        EXPECT_EQ(FileExists(P(local)), !(archive && d.removed));
      }
      // Only files whose object is missing have the line that says so.
      EXPECT_EQ(log_.Count(" local file " + P(local) + ", no remote object "),
                1 + (d.change == Decision::kObjectDeleted));
    }
    EXPECT_EQ(swift_.Body(container_, "a/extra.txt"), "remote only");
    EXPECT_FALSE(FileExists(P("a/extra.txt")));
  }
};

TEST_F(DecisionTest, SyncMode) { Check(false); }
TEST_F(DecisionTest, ArchiveMode) { Check(true); }

}  // namespace
}  // namespace vesk
