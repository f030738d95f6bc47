// The chunking entry and both chunkers against the boundary rule applied byte by byte.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "tests/chunk/chunk_reference.h"
#include "tests/support/log_capture.h"
#include "tests/support/support.h"
#include "vesk/base/logging.h"
#include "vesk/chunk/deduper.h"
#include "vesk/stats/statistic.h"

namespace vesk {
namespace {

using test::LogCapture;
using test::PseudoRandomBytes;
using test::ReferenceChunks;
using test::RefLimits;
using test::TempDir;
using test::WriteFile;

enum class Which { Streaming, Buffered };

struct Params {
  uint64_t anchor;
  uint64_t min_divider;
  uint64_t max_multiplier;
  int64_t window;
  uint64_t buffer_read = 1 << 20;
  uint64_t assign_avg = 0;
};

Deduper Make(const Params& p) {
  Deduper d;
  d.Anchor = p.anchor;
  d.MinDivider = p.min_divider;
  d.MaxMultiplier = p.max_multiplier;
  d.SlideWindow = p.window;
  d.BufferRead = p.buffer_read;
  d.BufferGate = p.buffer_read;
  d.AssignAvg = p.assign_avg;
  return d;
}

class ChunkerTest : public ::testing::Test {
 protected:
  void SetUp() override { StatsRegistry::Instance().ClearForTest(); }
  void TearDown() override { StatsRegistry::Instance().ClearForTest(); }

  // True when a line at `level` carries exactly `message`.
  bool Logged(const std::string& level, const std::string& message) const {
    for (const std::string& m : log_.Messages(level))
      if (m == message) return true;
    return false;
  }

  // Writes `data` to a file and runs one chunker over it.
  std::vector<uint64_t> Chunk(Which which, Deduper d, const std::string& data) {
    std::string path = dir_ / "input";
    WriteFile(path, data);
    d.Filepath = path;
    int fd = ::open(path.c_str(), O_RDONLY);
    EXPECT_GE(fd, 0);
    if (which == Which::Streaming)
      d.DeduperOriginal(log::Level::Debug, fd);
    else
      d.DeduperBuffer(log::Level::Debug, fd);
    ::close(fd);
    return d.DedupSlice;
  }

  static std::vector<uint64_t> Reference(Which which, const Deduper& d, const std::string& data) {
    ChunkLimits l = which == Which::Streaming ? d.StreamingLimits() : d.BufferedLimits();
    bool empty_tail = which == Which::Buffered || l.min > static_cast<uint64_t>(d.SlideWindow);
    return ReferenceChunks(data, RefLimits{static_cast<uint64_t>(d.SlideWindow), l.mask, l.min, l.max}, empty_tail);
  }

  LogCapture log_;
  TempDir dir_;
};

uint64_t Sum(const std::vector<uint64_t>& v) { return std::accumulate(v.begin(), v.end(), uint64_t{0}); }

// Boundaries of a fixed input, found once from the fingerprint's polynomial definition
// (W 16, average 128, minimum 64, maximum 512).
TEST_F(ChunkerTest, GoldenBoundaries) {
  const std::vector<uint64_t> golden = {156, 175, 336, 87,  127, 73,  230, 153, 117, 218, 91,  458, 216, 71,  260, 125,
                                        340, 192, 266, 268, 91,  361, 88,  112, 91,  302, 219, 227, 71,  239, 200, 225,
                                        96,  512, 98,  133, 72,  187, 72,  334, 76,  125, 88,  93,  83,  38};
  const std::string data = PseudoRandomBytes(2024, 8192);
  Deduper d = Make({.anchor = 7, .min_divider = 2, .max_multiplier = 4, .window = 16, .buffer_read = 4096});
  EXPECT_EQ(Chunk(Which::Streaming, d, data), golden);
  EXPECT_EQ(Chunk(Which::Buffered, d, data), golden);
}

// Random data with a long stretch of zero bytes in the middle (no window there matches, so
// it is cut into maximum-length chunks).
std::string TestData(uint64_t seed, size_t size, uint64_t max) {
  std::string data = PseudoRandomBytes(seed, size);
  if (size > 8 * max) data.replace(size / 3, 3 * max + 7, std::string(3 * max + 7, '\0'));
  return data;
}

TEST_F(ChunkerTest, BothChunkersFollowTheRule) {
  const Params sets[] = {
      {.anchor = 12, .min_divider = 2, .max_multiplier = 2, .window = 64, .buffer_read = 8192},
      {.anchor = 10, .min_divider = 1, .max_multiplier = 8, .window = 48},
      {.anchor = 6, .min_divider = 4, .max_multiplier = 2, .window = 16},  // min == W
      {.anchor = 3, .min_divider = 8, .max_multiplier = 2, .window = 1},   // min == W == 1
      {.anchor = 16, .min_divider = 2, .max_multiplier = 2, .window = 64},
      {.anchor = 14, .min_divider = 2, .max_multiplier = 4, .window = 300},
      {.anchor = 0, .min_divider = 1, .max_multiplier = 1, .window = 1},  // every chunk 1 byte
      {.anchor = 14, .min_divider = 2, .max_multiplier = 2, .window = 64, .assign_avg = 1 << 12},
      // Chunk starts long enough to be passed over with a seek instead of being read.
      {.anchor = 19, .min_divider = 2, .max_multiplier = 2, .window = 64},
  };
  for (const Params& p : sets) {
    Deduper d = Make(p);
    ASSERT_EQ(d.CheckDedupPara(), "") << "anchor " << p.anchor;
    const uint64_t max = d.StreamingLimits().max;
    const uint64_t min = d.StreamingLimits().min;
    for (size_t size : {size_t{0}, size_t{1}, size_t(p.window), size_t(min), size_t(min + 1), size_t(max),
                        size_t(max + 1), size_t(3 * max + 5), size_t(1 << 20) + 17, size_t(5 << 20) + 3}) {
      SCOPED_TRACE(::testing::Message() << "anchor " << p.anchor << " window " << p.window << " avg " << p.assign_avg
                                        << " size " << size);
      const std::string data = TestData(size * 31 + p.anchor, size, max);
      auto streaming = Chunk(Which::Streaming, d, data);
      auto buffered = Chunk(Which::Buffered, d, data);
      EXPECT_EQ(streaming, Reference(Which::Streaming, d, data));
      EXPECT_EQ(buffered, Reference(Which::Buffered, d, data));
      EXPECT_EQ(Sum(streaming), size);
      EXPECT_EQ(Sum(buffered), size);
      // With AssignAvg unset and a minimum above the window both give the same list.
      if (p.assign_avg == 0 && min > static_cast<uint64_t>(p.window)) {
        EXPECT_EQ(streaming, buffered);
      }
    }
  }
}

TEST_F(ChunkerTest, StretchWithoutBoundariesGivesMaximumChunks) {
  Deduper d = Make({.anchor = 10, .min_divider = 2, .max_multiplier = 4, .window = 64});
  const std::string zeros(5 * 4096 + 100, '\0');
  const std::vector<uint64_t> want = {4096, 4096, 4096, 4096, 4096, 100};
  EXPECT_EQ(Chunk(Which::Streaming, d, zeros), want);
  EXPECT_EQ(Chunk(Which::Buffered, d, zeros), want);
}

TEST_F(ChunkerTest, BoundaryExactlyAtTheEnd) {
  // Maximum-length cut at the end: both chunkers add an empty chunk when min > W.
  Deduper d = Make({.anchor = 10, .min_divider = 2, .max_multiplier = 4, .window = 64});
  const std::string zeros(3 * 4096, '\0');
  const std::vector<uint64_t> want = {4096, 4096, 4096, 0};
  EXPECT_EQ(Chunk(Which::Streaming, d, zeros), want);
  EXPECT_EQ(Chunk(Which::Buffered, d, zeros), want);

  // A content boundary at the end, for min > W and min == W.
  for (uint64_t min_divider : {2u, 16u}) {
    Deduper e = Make({.anchor = 10, .min_divider = min_divider, .max_multiplier = 4, .window = 64});
    std::string data = PseudoRandomBytes(77, 1 << 16);
    auto full = Reference(Which::Buffered, e, data);
    ASSERT_GT(full.size(), 10u);
    const uint64_t cut = std::accumulate(full.begin(), full.begin() + 10, uint64_t{0});
    data.resize(cut);
    std::vector<uint64_t> ten(full.begin(), full.begin() + 10);
    std::vector<uint64_t> ten_and_empty = ten;
    ten_and_empty.push_back(0);
    EXPECT_EQ(Chunk(Which::Buffered, e, data), ten_and_empty) << "min divider " << min_divider;
    EXPECT_EQ(Chunk(Which::Streaming, e, data), min_divider == 2 ? ten_and_empty : ten)
        << "min divider " << min_divider;
  }

  // An empty input is a boundary at the end and nothing else (a fuzzing find: the streaming
  // chunker then finds no chunk at all when min <= W).
  for (uint64_t min_divider : {2u, 16u}) {
    Deduper e = Make({.anchor = 10, .min_divider = min_divider, .max_multiplier = 4, .window = 64});
    EXPECT_EQ(Chunk(Which::Buffered, e, ""), std::vector<uint64_t>{0}) << "min divider " << min_divider;
    EXPECT_EQ(Chunk(Which::Streaming, e, ""), min_divider == 2 ? std::vector<uint64_t>{0} : std::vector<uint64_t>{})
        << "min divider " << min_divider;
  }
}

// With AssignAvg 2 the streaming chunker keeps the minimum of 2^Anchor but every other window
// matches, so chunks often end right at the minimum, on the first window after the bytes
// that were passed over with a seek.
TEST_F(ChunkerTest, BoundaryRightAfterPassedOverStart) {
  Deduper d = Make({.anchor = 19, .min_divider = 2, .max_multiplier = 2, .window = 64, .assign_avg = 2});
  const std::string data = PseudoRandomBytes(12, (6 << 20) + 5);
  auto chunks = Chunk(Which::Streaming, d, data);
  EXPECT_EQ(chunks, Reference(Which::Streaming, d, data));
  EXPECT_GT(std::count(chunks.begin(), chunks.end(), d.StreamingLimits().min), 3);
}

// A chunker chunks from the descriptor's position to the end of the file.
TEST_F(ChunkerTest, StartsAtTheDescriptorsPosition) {
  Deduper d = Make({.anchor = 19, .min_divider = 2, .max_multiplier = 2, .window = 64});
  std::string data = PseudoRandomBytes(14, (6 << 20) + 9);
  const size_t skip = (1 << 20) + 3;
  // End the file 1000 bytes after a boundary, well inside the next chunk's minimum, so that
  // skipping must stop at the real end of the file.
  auto full = Reference(Which::Streaming, d, data.substr(skip));
  ASSERT_GT(full.size(), 3u);
  data.resize(skip + std::accumulate(full.begin(), full.end() - 1, uint64_t{0}) + 1000);
  std::string path = dir_ / "offset";
  WriteFile(path, data);
  for (Which which : {Which::Streaming, Which::Buffered}) {
    Deduper run = d;
    run.Filepath = path;
    int fd = ::open(path.c_str(), O_RDONLY);
    ASSERT_EQ(::lseek(fd, skip, SEEK_SET), static_cast<off_t>(skip));
    if (which == Which::Streaming)
      run.DeduperOriginal(log::Level::Debug, fd);
    else
      run.DeduperBuffer(log::Level::Debug, fd);
    ::close(fd);
    EXPECT_EQ(run.DedupSlice, Reference(which, d, data.substr(skip)));
  }
}

// A pipe cannot seek: the chunker reads every byte and cuts the same chunks.
TEST_F(ChunkerTest, ReadsStreamsThatCannotSeek) {
  Deduper d = Make({.anchor = 19, .min_divider = 2, .max_multiplier = 2, .window = 64});
  const std::string data = PseudoRandomBytes(8, (5 << 20) + 3);
  for (Which which : {Which::Streaming, Which::Buffered}) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::thread writer([&] {
      size_t done = 0;
      while (done < data.size()) {
        ssize_t n = ::write(fds[1], data.data() + done, data.size() - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
      }
      ::close(fds[1]);
    });
    Deduper run = d;
    if (which == Which::Streaming)
      run.DeduperOriginal(log::Level::Debug, fds[0]);
    else
      run.DeduperBuffer(log::Level::Debug, fds[0]);
    writer.join();
    ::close(fds[0]);
    EXPECT_EQ(run.DedupSlice, Reference(which, d, data));
  }
}

// Inserting a byte near the start moves only the first boundary or two; every later chunk
// keeps its length (and so its content, shifted by one byte).
TEST_F(ChunkerTest, InsertionChangesOnlyTheFirstChunks) {
  Deduper d = Make({.anchor = 14, .min_divider = 2, .max_multiplier = 2, .window = 64});
  const std::string original = PseudoRandomBytes(5, 2 << 20);
  std::string changed = original;
  changed.insert(changed.begin() + 1000, 'x');
  for (Which which : {Which::Streaming, Which::Buffered}) {
    auto a = Chunk(which, d, original);
    auto b = Chunk(which, d, changed);
    ASSERT_GT(a.size(), 50u);
    // Find the first boundary that both share (shifted by the inserted byte).
    size_t i = 0, j = 0;
    uint64_t ca = a[0], cb = b[0];
    while (ca + 1 != cb && i < a.size() && j < b.size()) {
      if (ca + 1 < cb)
        ca += a[++i];
      else
        cb += b[++j];
    }
    EXPECT_LE(i, 1u);
    EXPECT_LE(j, 1u);
    EXPECT_EQ(std::vector<uint64_t>(a.begin() + i + 1, a.end()), std::vector<uint64_t>(b.begin() + j + 1, b.end()));
  }
}

// The entry picks the streaming chunker up to BufferGate bytes and the buffered one above;
// only the buffered one reports its block length.
TEST_F(ChunkerTest, GateSelectsTheChunker) {
  const uint64_t gate = 40000;
  for (uint64_t size : {gate, gate + 1}) {
    auto dir = StatsRegistry::Instance().Create("cfg");
    auto stat = dir->Add("/folder");
    Deduper d = Make({.anchor = 10, .min_divider = 2, .max_multiplier = 2, .window = 64, .buffer_read = 65536});
    d.BufferGate = gate;
    d.Configpath = "cfg";
    d.Parentfolder = "/folder";
    const std::string data = PseudoRandomBytes(size, size);
    std::string path = dir_ / "gate";
    WriteFile(path, data);
    d.Filepath = path;
    d.Run(log::Level::Debug);
    Which which = size > gate ? Which::Buffered : Which::Streaming;
    EXPECT_EQ(d.DedupSlice, Reference(which, d, data)) << size;
    EXPECT_EQ(stat->DeduperCalc.RunBuffers.load(), size > gate ? size : 0) << size;
    const std::string prefix =
        size > gate ? "DeduperBuffer Function: Deduper Spent Time " : "DeduperOriginal Function: Deduper Spent Time ";
    auto debug = log_.Messages("DEBUG");
    ASSERT_FALSE(debug.empty());
    EXPECT_EQ(debug.back().rfind(prefix, 0), 0u) << debug.back();
  }
}

// The entry derives the anchor from the file size before chunking: 3 MiB / 128 is below the
// lower bound, so the built-in set chunks with anchor 20.
TEST_F(ChunkerTest, EntryUsesTheDerivedAnchor) {
  Deduper d;
  d.Anchor = 0;
  const std::string data = PseudoRandomBytes(9, 3 << 20);
  std::string path = dir_ / "derived";
  WriteFile(path, data);
  d.Filepath = path;
  d.Run(log::Level::Debug);
  EXPECT_EQ(d.Anchor, 20u);
  EXPECT_EQ(d.DedupSlice, Reference(Which::Streaming, d, data));
}

TEST_F(ChunkerTest, CountersDescribeTheLatestRun) {
  auto dir = StatsRegistry::Instance().Create("cfg");
  auto stat = dir->Add("/folder");
  Deduper base = Make({.anchor = 12, .min_divider = 2, .max_multiplier = 2, .window = 64, .buffer_read = 65536});
  base.BufferGate = 32768;
  base.Configpath = "cfg";
  base.Parentfolder = "/folder";

  struct Run {
    size_t size;
    uint64_t last_block;
  } runs[] = {{100 * 1024 + 5, 100 * 1024 + 5 - 65536}, {40000, 40000}};
  for (const auto& r : runs) {
    Deduper d = base;
    std::string path = dir_ / "counted";
    WriteFile(path, PseudoRandomBytes(r.size, r.size));
    d.Filepath = path;
    d.Run(log::Level::Debug);
    ASSERT_FALSE(d.DedupSlice.empty());
    EXPECT_EQ(stat->DeduperCalc.RunChunks.load(), d.DedupSlice.size());
    EXPECT_EQ(stat->DeduperCalc.RunBytes.load(), r.size);
    EXPECT_EQ(stat->DeduperCalc.RunBuffers.load(), r.last_block);
    EXPECT_GT(stat->DeduperCalc.RunSeconds.load(), 0.0);
  }
}

// OnChunk sees every chunk as it is found, in file order; returning false stops the run before
// the rest of the file is read, and the chunks found so far stay listed.
TEST_F(ChunkerTest, ChunksAreHandedOnAsTheyAreFound) {
  Deduper d = Make({.anchor = 10, .min_divider = 2, .max_multiplier = 4, .window = 64, .buffer_read = 65536});
  const std::string data = PseudoRandomBytes(15, 1 << 20);
  const std::string path = dir_ / "handed";
  WriteFile(path, data);
  d.Filepath = path;
  for (Which which : {Which::Streaming, Which::Buffered}) {
    SCOPED_TRACE(which == Which::Streaming ? "streaming" : "buffered");
    const std::vector<uint64_t> all = Reference(which, d, data);
    ASSERT_GT(all.size(), 100u);
    struct Case {
      size_t stop_after;  // OnChunk answers false at this chunk; 0: never
    } cases[] = {{0}, {3}};
    for (const Case& c : cases) {
      SCOPED_TRACE(c.stop_after);
      Deduper run = d;
      std::vector<uint64_t> seen;
      off_t read_when_stopped = -1, read_at_first = -1;
      int fd = ::open(path.c_str(), O_RDONLY);
      ASSERT_GE(fd, 0);
      run.OnChunk = [&](uint64_t length) {
        // Each chunk arrives already listed, and before the file has been read to its end.
        EXPECT_EQ(run.DedupSlice.size(), seen.size() + 1);
        seen.push_back(length);
        if (seen.size() == 1) read_at_first = ::lseek(fd, 0, SEEK_CUR);
        if (seen.size() != c.stop_after) return true;
        read_when_stopped = ::lseek(fd, 0, SEEK_CUR);
        return false;
      };
      if (which == Which::Streaming)
        run.DeduperOriginal(log::Level::Debug, fd);
      else
        run.DeduperBuffer(log::Level::Debug, fd);
      const off_t read_at_end = ::lseek(fd, 0, SEEK_CUR);
      ::close(fd);
      EXPECT_LT(read_at_first, static_cast<off_t>(data.size() / 4));
      if (c.stop_after == 0) {
        EXPECT_EQ(seen, all);
        EXPECT_EQ(run.DedupSlice, all);
        continue;
      }
      const std::vector<uint64_t> first(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(c.stop_after));
      EXPECT_EQ(seen, first);
      EXPECT_EQ(run.DedupSlice, first);
      EXPECT_EQ(read_at_end, read_when_stopped);  // nothing read after the stop
      EXPECT_LT(read_at_end, static_cast<off_t>(data.size() / 4));
    }
  }
}

TEST_F(ChunkerTest, FailedRunsLeaveTheListEmpty) {
  // Missing file.
  Deduper missing;
  missing.Filepath = dir_ / "missing";
  missing.Run(log::Level::Debug);
  EXPECT_TRUE(missing.DedupSlice.empty());
  EXPECT_TRUE(Logged("DEBUG", "open " + missing.Filepath + ": No such file or directory"));

  // Parameters that fail the check.
  Deduper bad;
  bad.BufferGate = bad.BufferRead + 1;
  bad.Filepath = dir_ / "small";
  WriteFile(bad.Filepath, PseudoRandomBytes(1, 100000));
  bad.Run(log::Level::Debug);
  EXPECT_TRUE(bad.DedupSlice.empty());
  EXPECT_TRUE(Logged("ERROR", "Deduper.CheckDedupPara Fail: BufferGate cannot larger than BufferRead"));

  // No regular file (a directory): refused when opened, before anything is read.
  Deduper unreadable;
  unreadable.Filepath = dir_.path();
  unreadable.Run(log::Level::Debug);
  EXPECT_TRUE(unreadable.DedupSlice.empty());
  EXPECT_TRUE(Logged("DEBUG", "open " + dir_.path() + ": not a regular file"));
}

TEST_F(ChunkerTest, ChunkersRefuseParametersTheyCannotUse) {
  const std::string zeros(64 * 1024, '\0');
  // An open chunk outgrowing BufferRead (only possible with AssignAvg) ends the run.
  Deduper big = Make(
      {.anchor = 10, .min_divider = 2, .max_multiplier = 2, .window = 64, .buffer_read = 4096, .assign_avg = 8192});
  EXPECT_TRUE(Chunk(Which::Buffered, big, zeros).empty());
  EXPECT_TRUE(Logged(
      "ERROR", "DeduperBuffer: clen > d.BufferRead (      8192 >       4096), [      8192,       4096,      16384]"));

  // The streaming chunker needs a power-of-two average.
  Deduper odd = Make({.anchor = 10, .min_divider = 2, .max_multiplier = 2, .window = 64, .assign_avg = 1000});
  EXPECT_TRUE(Chunk(Which::Streaming, odd, zeros).empty());
  EXPECT_TRUE(Logged("DEBUG", "DeduperOriginal: The average chunk length 1000 has to be a power of 2"));

  // Both need every window inside its chunk.
  Deduper narrow = Make({.anchor = 5, .min_divider = 2, .max_multiplier = 2, .window = 64});
  EXPECT_TRUE(Chunk(Which::Streaming, narrow, zeros).empty());
  EXPECT_TRUE(Chunk(Which::Buffered, narrow, zeros).empty());
  EXPECT_TRUE(Logged("DEBUG", "DeduperBuffer: The minimum chunk length 16 cannot be smaller than SlideWindow 64"));
}

}  // namespace
}  // namespace vesk
