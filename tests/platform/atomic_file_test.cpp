#include "vesk/platform/atomic_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "tests/support/support.h"

namespace vesk::platform {
namespace {

using vesk::test::ReadFile;
using vesk::test::TempDir;

int EntriesIn(const TempDir& dir) {
  int entries = 0;
  for (auto it = std::filesystem::directory_iterator(dir.path()); it != std::filesystem::directory_iterator(); ++it)
    ++entries;
  return entries;
}

TEST(WriteFileAtomic, ReplacesContentWithExactModeAndNoLeftovers) {
  TempDir dir;
  std::string path = dir / "a.json";
  vesk::test::WriteFile(path, "old content that is longer than the new one");
  mode_t old_mask = ::umask(077);
  Error err = WriteFileAtomic(path, "{}", 0644);
  ::umask(old_mask);
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(ReadFile(path), "{}");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
#if defined(_WIN32)
  // Windows files have only a read-only bit: a mode with write permission leaves it clear.
  EXPECT_EQ(st.st_mode & 0200, 0200u);
#else
  EXPECT_EQ(st.st_mode & 0777, 0644u);
#endif
  EXPECT_EQ(EntriesIn(dir), 1);  // no temporary file left
}

TEST(WriteFileAtomic, MissingFolderIsAnErrorAndLeavesNothing) {
  TempDir dir;
  Error err = WriteFileAtomic(dir / "missing/a.json", "x", 0644);
  ASSERT_FALSE(err.ok());
  EXPECT_NE(err.message().find("No such file or directory"), std::string::npos) << err.message();
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(WriteFileAtomic, ReadersSeeOneWholeVersionOrTheOther) {
  TempDir dir;
  std::string path = dir / "s.json";
  const std::string a(300000, 'a'), b(100000, 'b');
  ASSERT_TRUE(WriteFileAtomic(path, a, 0644).ok());
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0}, reads{0};
  std::thread reader([&] {
    while (!stop.load()) {
      // On Windows the file cannot be opened for an instant while it is being replaced: such
      // a read sees no version at all and is not counted.
      std::ifstream in(path, std::ios::binary);
      if (!in) continue;
      std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (got != a && got != b) ++torn;
      ++reads;
#if defined(_WIN32)
      // An open file cannot be replaced on Windows: this reader closes it between reads, as
      // readers of the statistics do, instead of holding it almost all the time.
      in.close();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
#endif
    }
  });
  // A failed replacement ends the writes but not the test: the reader is always joined.
  Error failed;
  for (int i = 0; i < 200 && failed.ok(); ++i) failed = WriteFileAtomic(path, i % 2 ? a : b, 0644);
  while (failed.ok() && reads.load() < 20) std::this_thread::yield();
  stop = true;
  reader.join();
  EXPECT_TRUE(failed.ok()) << failed.message();
  EXPECT_EQ(torn.load(), 0);
}

// A reader that keeps the file open across the whole write: POSIX replaces the file under it
// (the reader keeps the old version); Windows cannot, so after a bounded wait the write fails
// and leaves the old file whole, with no temporary file beside it.
TEST(WriteFileAtomic, AReaderHoldingTheFileOpen) {
  TempDir dir;
  std::string path = dir / "s.json";
  ASSERT_TRUE(WriteFileAtomic(path, "old", 0644).ok());
  std::ifstream held(path, std::ios::binary);
  ASSERT_TRUE(held);
  Error err = WriteFileAtomic(path, "new", 0644);
  std::string seen((std::istreambuf_iterator<char>(held)), std::istreambuf_iterator<char>());
  EXPECT_EQ(seen, "old");
  held.close();
#if defined(_WIN32)
  ASSERT_FALSE(err.ok());
  EXPECT_NE(err.message().find("rename"), std::string::npos) << err.message();
  EXPECT_EQ(ReadFile(path), "old");
#else
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(ReadFile(path), "new");
#endif
  EXPECT_EQ(EntriesIn(dir), 1);  // no temporary file left
}

}  // namespace
}  // namespace vesk::platform
