// Reading a file range ahead of its consumer: what the consumer draws and what the observer
// sees are the same bytes, in order, across blocks, ring sizes, rewinds and files cut short.
#include "vesk/store/block_reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "tests/support/support.h"
#include "tests/support/upload_support.h"

namespace vesk {
namespace {

using test::PseudoRandomBytes;
using test::TempDir;

// An open file descriptor of a test file, closed at the end of the scope.
struct OpenFile {
  explicit OpenFile(const std::string& path) : fd(::open(path.c_str(), O_RDONLY)) {}
  ~OpenFile() {
    if (fd >= 0) ::close(fd);
  }
  int fd;
};

// Draws everything in pieces of at most `piece` bytes; stops at the end or the first error.
Result<std::string> DrawAll(BlockReader& reader, size_t piece) {
  std::string out;
  std::string buffer(piece, '\0');
  for (;;) {
    auto n = reader.Read(buffer.data(), piece);
    if (!n.ok()) return n.error();
    if (n.value() == 0) return out;
    EXPECT_LE(n.value(), piece);
    out.append(buffer.data(), n.value());
  }
}

TEST(BlockReader, HandsOverTheRangeAsObservedInOrder) {
  struct Case {
    const char* what;
    int64_t offset, length;
    size_t block, blocks, piece;
  };
  const Case cases[] = {
      {"empty range", 10, 0, 4096, 2, 100},
      {"shorter than a block", 5, 1000, 4096, 2, 64},
      {"exactly one block", 0, 4096, 4096, 2, 4096},
      {"many more blocks than the ring", 123, 40000, 4096, 2, 1000},
      {"pieces larger than blocks", 7, 30000, 1024, 3, 5000},
      {"one-block ring", 0, 10000, 512, 1, 300},
      {"default blocks over several rings", 99, 5 * 1048576 + 5, kReadBlockSize, kRingBlocks, 65536},
  };
  TempDir dir;
  const std::string content = PseudoRandomBytes(6 * 1048576, 3);
  test::WriteFile(dir / "data", content);
  OpenFile file(dir / "data");
  ASSERT_GE(file.fd, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string observed;  // written by the reader thread, read after the reader has ended
    auto reader = BlockReader::Start(
        file.fd, c.offset, c.length, [&](const char* p, size_t n) { observed.append(p, n); }, nullptr, c.block,
        c.blocks);
    ASSERT_TRUE(reader.ok()) << reader.error().message();
    auto drawn = DrawAll(*reader.value(), c.piece);
    ASSERT_TRUE(drawn.ok()) << drawn.error().message();
    const std::string want = content.substr(static_cast<size_t>(c.offset), static_cast<size_t>(c.length));
    EXPECT_TRUE(drawn.value() == want) << drawn.value().size() << " of " << want.size();
    char more;
    auto again = reader.value()->Read(&more, 1);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again.value(), 0u) << "the end stays the end";
    EXPECT_FALSE(reader.value()->ReadFailed());
    reader.value().reset();
    EXPECT_TRUE(observed == want);
  }
}

// A rewind, wherever it comes, stops the reader before its hook runs, and the range is handed
// over again from its first byte.
TEST(BlockReader, RewindStartsTheRangeAgain) {
  TempDir dir;
  const std::string content = PseudoRandomBytes(50000, 4);
  test::WriteFile(dir / "data", content);
  OpenFile file(dir / "data");
  const std::string want = content.substr(1000, 45000);
  for (size_t drawn_first : {size_t{0}, size_t{1}, size_t{4096}, size_t{20000}, size_t{45000}}) {
    SCOPED_TRACE(drawn_first);
    std::string observed;
    int rewinds = 0;
    auto reader = BlockReader::Start(
        file.fd, 1000, 45000, [&](const char* p, size_t n) { observed.append(p, n); },
        [&] {
          ++rewinds;
          observed.clear();
        },
        4096, 2);
    ASSERT_TRUE(reader.ok());
    std::string first(drawn_first, '\0');
    size_t got = 0;
    while (got < drawn_first) {
      auto n = reader.value()->Read(first.data() + got, drawn_first - got);
      ASSERT_TRUE(n.ok());
      got += n.value();
    }
    EXPECT_TRUE(first == want.substr(0, drawn_first));
    reader.value()->Rewind();
    EXPECT_EQ(rewinds, 1);
    auto drawn = DrawAll(*reader.value(), 3000);
    ASSERT_TRUE(drawn.ok());
    EXPECT_TRUE(drawn.value() == want);
    reader.value().reset();
    EXPECT_TRUE(observed == want) << "the observer saw " << observed.size() << " bytes since the rewind";
  }
}

TEST(BlockReader, AFileThatCannotSupplyTheRangeEndsInAnError) {
  TempDir dir;
  const std::string content = PseudoRandomBytes(10000, 5);
  test::WriteFile(dir / "short", content);
  struct Case {
    const char* what;
    std::string path;
    int64_t length;
    size_t handed;  // bytes drawn before the error: the whole blocks read before the fault
    const char* says;
  };
  const Case cases[] = {
    {"file shorter than the range", dir / "short", 20000, 8192, "unexpected end of file at 10000"},
#if !defined(_WIN32)  // Windows does not open a folder as a file at all
    {"not a readable file", dir.path(), 100, 0, "directory"},
#endif
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    OpenFile file(c.path);
    ASSERT_GE(file.fd, 0);
    size_t observed = 0;
    auto reader = BlockReader::Start(
        file.fd, 0, c.length, [&](const char*, size_t n) { observed += n; }, nullptr, 4096, 2);
    ASSERT_TRUE(reader.ok());
    std::string drawn;
    Error err;
    char buffer[1000];
    for (;;) {
      auto n = reader.value()->Read(buffer, sizeof buffer);
      if (!n.ok()) {
        err = n.error();
        break;
      }
      ASSERT_NE(n.value(), 0u) << "a range that cannot be read whole never ends as if complete";
      drawn.append(buffer, n.value());
    }
    EXPECT_TRUE(drawn == content.substr(0, c.handed));
    EXPECT_EQ(observed, c.handed) << "a partial block is never observed";
    EXPECT_TRUE(reader.value()->ReadFailed());
    EXPECT_NE(err.message().find(c.says), std::string::npos) << err.message();
    EXPECT_EQ(reader.value()->Failure(), err.message());
  }
}

}  // namespace
}  // namespace vesk
