// The file seam: errno texts, the read and write loops, whole-file writes and reads, system
// pages, and the socket error texts.
#include "vesk/platform/file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/support.h"
#include "vesk/platform/file_stamp.h"
#include "vesk/platform/paths.h"
#include "vesk/platform/regular_file.h"
#include "vesk/platform/socket.h"

namespace vesk::platform {
namespace {

using vesk::test::TempDir;

TEST(ErrnoError, NamesOperationPathAndReason) {
  struct Case {
    int err;
    ReasonCase reason;
    ErrorCode code;
    std::string text;
  };
  const std::string missing = std::strerror(ENOENT), denied = std::strerror(EACCES);
  std::string lower_missing = missing;
  lower_missing[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(lower_missing[0])));
  const Case cases[] = {
      {ENOENT, ReasonCase::kAsIs, ErrorCode::kNotFound, "open /x/y: " + missing},
      {ENOENT, ReasonCase::kLower, ErrorCode::kNotFound, "open /x/y: " + lower_missing},
      {EACCES, ReasonCase::kAsIs, ErrorCode::kIo, "open /x/y: " + denied},
  };
  for (const Case& c : cases) {
    Error err = ErrnoError("open", "/x/y", c.err, c.reason);
    EXPECT_EQ(err.code(), c.code) << c.text;
    EXPECT_EQ(err.message(), c.text);
  }
}

TEST(FileSeam, WholeFileWriteAndReadBack) {
  TempDir dir;
  const std::string path = dir / "f.bin";
  std::string data(3 << 20, '\0');  // larger than one read or write of the system
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 + (i >> 11));
  mode_t old_mask = ::umask(0);
  Error written = WriteFile(path, data, 0640, true);
  ::umask(old_mask);
  ASSERT_TRUE(written.ok()) << written.message();
  auto back = ReadFile(path);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(back.value(), data);
#if !defined(_WIN32)
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
#endif

  // A shorter write truncates.
  ASSERT_TRUE(WriteFile(path, "short", 0644, false).ok());
  EXPECT_EQ(ReadFile(path).value(), "short");

  const std::string absent = dir / "no/such";
  Error open_failed = WriteFile(absent, "x", 0644, false);
  EXPECT_TRUE(open_failed.IsNotFound());
  EXPECT_EQ(open_failed.message(), "open " + absent + ": " + std::strerror(ENOENT));
  auto read_failed = ReadFile(absent);
  ASSERT_FALSE(read_failed.ok());
  EXPECT_EQ(read_failed.error().message(), "open " + absent + ": " + std::strerror(ENOENT));
}

TEST(FileSeam, ReadLoopsStopAtTheEndAndReportErrors) {
  TempDir dir;
  const std::string path = dir / "r.bin";
  ASSERT_TRUE(WriteFile(path, "0123456789", 0644, false).ok());
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  char buf[32] = {};
  int err = -1;

  EXPECT_EQ(ReadFull(fd, buf, 6, &err), 6u);
  EXPECT_EQ(err, 0);
  EXPECT_EQ(std::string(buf, 6), "012345");
  EXPECT_EQ(ReadFull(fd, buf, sizeof buf, &err), 4u);  // the end of the file comes first
  EXPECT_EQ(std::string(buf, 4), "6789");
  EXPECT_EQ(ReadFull(fd, buf, sizeof buf, &err), 0u);
  EXPECT_EQ(err, 0);

  EXPECT_EQ(ReadFullAt(fd, buf, 4, 3, &err), 4u);
  EXPECT_EQ(err, 0);
  EXPECT_EQ(std::string(buf, 4), "3456");
  EXPECT_EQ(ReadFullAt(fd, buf, sizeof buf, 7, &err), 3u);
  EXPECT_EQ(std::string(buf, 3), "789");
#if !defined(_WIN32)  // a positioned read moves a Windows descriptor's position
  ASSERT_EQ(::lseek(fd, 2, SEEK_SET), 2);
  EXPECT_EQ(ReadFullAt(fd, buf, 2, 8, &err), 2u);
  EXPECT_EQ(ReadFull(fd, buf, 3, &err), 3u);
  EXPECT_EQ(std::string(buf, 3), "234");
#endif
  ::close(fd);

#if !defined(_WIN32)                                   // the Windows runtime ends the process on a closed descriptor
  EXPECT_EQ(ReadFull(fd, buf, sizeof buf, &err), 0u);  // closed: an error, not an end
  EXPECT_EQ(err, EBADF);
  EXPECT_EQ(WriteAll(fd, "x"), EBADF);
#endif
}

TEST(FileSeam, WriteAllWritesEverything) {
  TempDir dir;
  const std::string path = dir / "w.bin";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  const std::string data(5 << 20, 'w');
  EXPECT_EQ(WriteAll(fd, data), 0);
  EXPECT_EQ(WriteAll(fd, ""), 0);
  ::close(fd);
  EXPECT_EQ(ReadFile(path).value(), data);
}

TEST(FileSeam, MappedPagesAreZeroedAndWritable) {
  const size_t size = 1 << 20;
  char* pages = MapPages(size);
  ASSERT_NE(pages, nullptr);
  EXPECT_EQ(pages[0], 0);
  EXPECT_EQ(pages[size - 1], 0);
  pages[0] = 'a';
  pages[size - 1] = 'z';
  EXPECT_EQ(pages[0] + pages[size - 1], 'a' + 'z');
  UnmapPages(pages, size);
}

// The stamp tells files and versions of a file apart as a hash cache needs: each file its own
// inode, writes and status changes within the same second seen, the change time never the
// creation time.
TEST(FileStampOf, TellsFilesAndTheirVersionsApart) {
  TempDir dir;
  const std::string a = dir.path() + "/a.txt", b = dir.path() + "/b.txt";
  auto stamp = [](const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return StampOf(path, st);
  };
  // Apart by more than the coarsest clock tick of a file system that keeps nanoseconds.
  auto later = [] { std::this_thread::sleep_for(std::chrono::milliseconds(30)); };
  vesk::test::WriteFile(a, "version 1");
  vesk::test::WriteFile(b, "version 1");
  const FileStamp first = stamp(a);
  EXPECT_EQ(stamp(a), first);
  EXPECT_EQ(first.size, 9);
  const FileStamp other = stamp(b);
  EXPECT_EQ(other.dev, first.dev);
  EXPECT_NE(other.ino, first.ino);

  later();
  vesk::test::WriteFile(a, "version 2");  // the same size, moments later
  const FileStamp second = stamp(a);
  EXPECT_EQ(second.ino, first.ino);
  EXPECT_GT(second.mtime_ns, first.mtime_ns);
  EXPECT_GT(second.ctime_ns, first.ctime_ns);

  later();
  std::filesystem::permissions(a, std::filesystem::perms::owner_write, std::filesystem::perm_options::remove);
  const FileStamp third = stamp(a);
  std::filesystem::permissions(a, std::filesystem::perms::owner_write, std::filesystem::perm_options::add);
  EXPECT_EQ(third.mtime_ns, second.mtime_ns);
  EXPECT_GT(third.ctime_ns, second.ctime_ns);
}

// While the agent reads a file, other programs go on renaming and removing it (Windows refuses
// both to a file opened without sharing its deletion).
TEST(RegularFile, AFileBeingReadCanBeRenamedAndRemoved) {
  TempDir dir;
  const std::string path = dir / "read.txt", moved = dir / "moved.txt";
  test::WriteFile(path, "content");
  Result<int> fd = OpenRegularFile(path);
  ASSERT_TRUE(fd.ok()) << fd.error().message();
  EXPECT_EQ(std::rename(path.c_str(), moved.c_str()), 0) << std::strerror(errno);
  char buf[16] = {};
  EXPECT_EQ(::read(fd.value(), buf, sizeof buf), 7);
  EXPECT_EQ(std::string(buf), "content");
  EXPECT_EQ(std::remove(moved.c_str()), 0) << std::strerror(errno);
  ::close(fd.value());
  EXPECT_FALSE(std::filesystem::exists(moved));

  const Result<int> missing = OpenRegularFile(dir / "missing.txt");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), ErrnoError("open", dir / "missing.txt", ENOENT).message());
}

// A folder named with other than ASCII letters, made through the C++ library's file system
// calls, is the folder the agent's own file calls find under the same name.
TEST(FsPath, NamesBeyondAsciiAreTheFilesTheyName) {
  TempDir dir;
  const std::string name = "d\xc3\xa9j\xc3\xa0 \xe6\x97\xa5";
  const std::string folder = dir / name;
  ASSERT_TRUE(std::filesystem::create_directories(FsPath(folder)));
  test::WriteFile(folder + "/f.txt", "inside");
  Result<int> fd = OpenRegularFile(dir / (name + "/f.txt"));
  ASSERT_TRUE(fd.ok()) << fd.error().message();
  ::close(fd.value());
  std::vector<std::string> listed;
  for (const auto& e : std::filesystem::directory_iterator(FsPath(dir.path()))) {
    const std::u8string text = e.path().filename().u8string();
    listed.emplace_back(text.begin(), text.end());
  }
  EXPECT_EQ(listed, std::vector<std::string>{name});
  const std::u8string back = FsPath(folder).u8string();
  EXPECT_EQ(std::string(back.begin(), back.end()), folder);
}

TEST(SocketErrorText, LowerCaseTextsForTheListenerErrors) {
  EXPECT_EQ(SocketErrorText(EADDRINUSE), "address already in use");
  EXPECT_EQ(SocketErrorText(0), "unknown error");
  std::string denied = std::strerror(EACCES);
  denied[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(denied[0])));
  EXPECT_EQ(SocketErrorText(EACCES), denied);
}

}  // namespace
}  // namespace vesk::platform
