// The chunking entry and the two chunkers.
//
// Both chunkers run the same cutter over blocks of the file. A block sits right behind the
// last W bytes of the stream, so every window can reach back across a block edge; the
// boundary positions of a chunk are searched from its minimum length on (the bytes before
// that are only carried), with a fingerprint computed afresh from the window that ends there.
// Boundaries therefore depend only on the file's bytes and the limits, never on block sizes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <new>

#include "vesk/base/logging.h"
#include "vesk/chunk/deduper.h"
#include "vesk/chunk/rabin.h"
#include "vesk/platform/file.h"
#include "vesk/platform/regular_file.h"
#include "vesk/stats/statistic.h"

namespace vesk {

namespace {

// Read blocks. Boundaries do not depend on the block size, so neither chunker needs to hold a
// whole chunk: the buffered one reads blocks of at most BufferRead bytes but no larger than
// this (instead of a BufferRead buffer, 1 GiB by default, per running upload). Blocks that
// stay in the core's second-level cache between the read and the search measured fastest;
// 8 MiB blocks were 10-30% slower.
constexpr size_t kStreamingBlock = 128 * 1024;
constexpr uint64_t kBufferedBlock = 256 * 1024;
// Stretches of at least this many bytes that the search does not need are passed over with a
// seek instead of being read.
constexpr uint64_t kMinSkip = 64 * 1024;

// Cuts one byte stream into chunks by the boundary rule. Blocks are read into block() in
// stream order and handed over with Feed. Owned by one chunking run.
class Cutter {
 public:
  // limits must pass CheckChunkLimits with `window`.
  Cutter(const ChunkLimits& limits, uint64_t window, size_t block_size)
      : tables_(std::make_unique<rabin::Tables>(window)),
        limits_(limits),
        window_(window),
        block_size_(block_size),
        buf_(std::make_unique_for_overwrite<uint8_t[]>(window + block_size)),
        kernel_(rabin::BestKernel()) {
    std::memset(buf_.get(), 0, window_);
  }

  uint8_t* block() { return buf_.get() + window_; }
  size_t block_size() const { return block_size_; }
  // Stream offset of the next block.
  uint64_t offset() const { return base_; }
  // Bytes of the chunk that is still open.
  uint64_t open() const { return base_ - start_; }

  // Bytes after the data fed so far that no search will look at: the open chunk's bytes
  // before the window that ends at its minimum length.
  uint64_t skippable() const {
    const uint64_t needed = start_ + limits_.min - window_;
    return needed > base_ ? needed - base_ : 0;
  }
  // The next n bytes of the stream are not read (n <= skippable()).
  void Skip(uint64_t n) { base_ += n; }

  // Takes the n bytes just read into block(); calls emit(length) for every completed chunk.
  template <typename Emit>
  void Feed(size_t n, Emit&& emit) {
    const uint64_t end = base_ + n;
    uint8_t* data = block();
    auto at = [&](uint64_t pos) { return data + (pos - base_); };
    for (;;) {
      const uint64_t lo = start_ + limits_.min;
      const uint64_t hi = start_ + limits_.max;
      const uint64_t from = std::max(lo, next_);
      const uint64_t to = std::min(hi, end);
      if (from <= to) {
        const size_t count = static_cast<size_t>(to - from + 1);
        const size_t k = rabin::FindFirst(*tables_, limits_.mask, at(from), count, kernel_);
        if (k < count) {
          Cut(from + k, emit);
          continue;
        }
        next_ = to + 1;
      }
      if (hi <= end) {
        Cut(hi, emit);
        continue;
      }
      break;
    }
    // Keep the stream's last W bytes in front of the next block.
    std::memmove(buf_.get(), buf_.get() + n, window_);
    base_ = end;
  }

 private:
  template <typename Emit>
  void Cut(uint64_t pos, Emit& emit) {
    emit(pos - start_);
    start_ = pos;
    next_ = pos;
  }

  std::unique_ptr<rabin::Tables> tables_;
  ChunkLimits limits_;
  uint64_t window_;
  size_t block_size_;
  std::unique_ptr<uint8_t[]> buf_;  // [last W bytes of the stream][block]
  rabin::Kernel kernel_;
  uint64_t base_ = 0;   // stream offset of block()[0]
  uint64_t start_ = 0;  // stream offset where the open chunk starts
  uint64_t next_ = 0;   // positions of the open chunk below this have been searched
};

enum class ChunkerKind { Streaming, Buffered };

struct ChunkerPlan {
  ChunkerKind kind;
  const char* name;  // for the log lines
  ChunkLimits limits;
  size_t block;
};

// The run of either chunker over fd. Counters go to the folder's statistics when it has one.
void Chunk(Deduper& d, log::Level logger, int fd, const ChunkerPlan& plan) {
  const auto started = std::chrono::steady_clock::now();
  std::shared_ptr<Statistic> stat = FindStatistic(d.Configpath, d.Parentfolder);
  DeduperCalcType* calc = stat ? &stat->DeduperCalc : nullptr;
  if (calc) {
    calc->RunChunks.store(0);
    calc->RunBytes.store(0);
  }
  d.DedupSlice.clear();

  auto finish = [&] {
    auto spent = std::chrono::steady_clock::now() - started;
    if (calc) calc->RunSeconds.store(std::chrono::duration<double>(spent).count());
    VLOG_DEBUG("%s Function: Deduper Spent Time %s", plan.name, DurationString(Duration::From(spent)));
  };
  auto fail = [&] {
    d.DedupSlice.clear();
    finish();
  };
  bool stopped = false;  // OnChunk asked to stop: chunks found after that are dropped
  auto record = [&](uint64_t len) {
    if (stopped) return;
    d.DedupSlice.push_back(len);
    if (calc) {
      calc->RunChunks.fetch_add(1);
      calc->RunBytes.fetch_add(len);
    }
    if (d.OnChunk && !d.OnChunk(len)) stopped = true;
  };

  std::string problem = CheckChunkLimits(plan.limits, d.SlideWindow);
  if (problem.empty() && plan.kind == ChunkerKind::Streaming && !IsPowerOfTwo(plan.limits.avg))
    problem = Format("The average chunk length %d has to be a power of 2", plan.limits.avg);
  if (!problem.empty()) {
    VLOG_AT(logger, "%s: %s", plan.name, problem);
    return fail();
  }

  std::unique_ptr<Cutter> cutter;
  try {
    cutter = std::make_unique<Cutter>(plan.limits, static_cast<uint64_t>(d.SlideWindow), plan.block);
  } catch (const std::bad_alloc&) {
    VLOG_AT(logger, "%s: no memory for a window of %d bytes", plan.name, d.SlideWindow);
    return fail();
  }

  // The bytes at the start of each chunk before its first window are never looked at; in a
  // regular file they are passed over. Skips stop at the bytes the file had left when the run
  // started, so a file that shrinks while it is chunked is noticed at its end.
  struct stat st;
  const off_t first = ::lseek(fd, 0, SEEK_CUR);
  const bool seekable = first >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= first;
  const uint64_t size_at_start = seekable ? static_cast<uint64_t>(st.st_size - first) : 0;
  bool skipped = false;

  for (;;) {
    int err = 0;
    size_t n = platform::ReadFull(fd, cutter->block(), cutter->block_size(), &err);
    if (err != 0) {
      VLOG_AT(logger, "%s", platform::ErrnoError("read", d.Filepath, err).message());
      return fail();
    }
    if (n == 0) break;
    if (plan.kind == ChunkerKind::Buffered && calc) calc->RunBuffers.store(n);
    cutter->Feed(n, record);
    if (stopped) {
      VLOG_AT(logger, "%s: stopped after %d chunks (%s)", plan.name, d.DedupSlice.size(), d.Filepath);
      return finish();
    }
    if (plan.kind == ChunkerKind::Buffered && cutter->open() > d.BufferRead) {
      VLOG_ERROR("DeduperBuffer: clen > d.BufferRead (%10d > %10d), [%10d, %10d, %10d]", cutter->open(), d.BufferRead,
                 plan.limits.avg, plan.limits.min, plan.limits.max);
      return fail();
    }
    const uint64_t offset = cutter->offset();
    const uint64_t skip =
        seekable && offset < size_at_start ? std::min(cutter->skippable(), size_at_start - offset) : 0;
    if (skip >= kMinSkip) {
      if (::lseek(fd, static_cast<off_t>(skip), SEEK_CUR) < 0) {
        VLOG_AT(logger, "%s", platform::ErrnoError("seek", d.Filepath, errno).message());
        return fail();
      }
      cutter->Skip(skip);
      skipped = true;
    }
  }
  if (skipped &&
      (::fstat(fd, &st) != 0 || st.st_size < first || static_cast<uint64_t>(st.st_size - first) < cutter->offset())) {
    VLOG_AT(logger, "%s: %s became shorter while it was chunked", plan.name, d.Filepath);
    return fail();
  }

  // The end of the file closes the open chunk. A chunk that ends exactly at the end of the
  // file leaves an empty one: the buffered chunker always records it, the streaming chunker
  // when its minimum is larger than the window.
  const uint64_t last = cutter->open();
  if (last > 0 || plan.kind == ChunkerKind::Buffered || plan.limits.min > static_cast<uint64_t>(d.SlideWindow))
    record(last);
  finish();
}

}  // namespace

void Deduper::DeduperOriginal(log::Level logger, int fd) {
  Chunk(*this, logger, fd, ChunkerPlan{ChunkerKind::Streaming, "DeduperOriginal", StreamingLimits(), kStreamingBlock});
}

void Deduper::DeduperBuffer(log::Level logger, int fd) {
  const size_t block = static_cast<size_t>(std::min<uint64_t>(std::max<uint64_t>(BufferRead, 1), kBufferedBlock));
  Chunk(*this, logger, fd, ChunkerPlan{ChunkerKind::Buffered, "DeduperBuffer", BufferedLimits(), block});
}

void Deduper::Run(log::Level logger) {
  DedupSlice.clear();
  // Only a regular file: a pipe or a device renamed over the name would never end.
  auto opened = platform::OpenRegularFile(Filepath);
  if (!opened.ok()) {
    VLOG_AT(logger, "%s", opened.error().message());
    return;
  }
  const int fd = opened.value();
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};

  struct stat st;
  if (::fstat(fd, &st) != 0) {
    VLOG_AT(logger, "%s", platform::ErrnoError("stat", Filepath, errno).message());
    return;
  }
  const uint64_t size = static_cast<uint64_t>(st.st_size);
#ifdef POSIX_FADV_SEQUENTIAL
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
#endif

  GetAnchor(size);
  GetMaxMultiplier();
  std::string problem = CheckDedupPara();
  if (!problem.empty()) {
    VLOG_ERROR("Deduper.CheckDedupPara Fail: %s", problem);
    return;
  }
  if (size > BufferGate)
    DeduperBuffer(logger, fd);
  else
    DeduperOriginal(logger, fd);
}

}  // namespace vesk
