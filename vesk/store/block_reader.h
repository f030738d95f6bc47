// Reading a file ahead of the request that sends it. A BlockReader owns one reader thread that
// fills a small ring of fixed-size blocks with a byte range of an open file and runs an
// observer (a digest) over each block before handing it over; the thread that performs the
// request (libcurl's read callback) draws the blocks, so reading and hashing the next block
// overlap with sending the current one, and the bytes sent are exactly the bytes observed.
// Memory is the ring alone, whatever the range's length. One reader thread (owned, joined by
// Rewind and the destructor) and one consumer thread; Rewind and the destructor run on the
// consumer thread.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "vesk/base/error.h"
#include "vesk/base/thread.h"
#include "vesk/store/http.h"

namespace vesk {

// Block of file reads and digests on the upload paths.
inline constexpr size_t kReadBlockSize = 1 << 20;
// Blocks in a reader's ring: one being sent, one being read and hashed.
inline constexpr size_t kRingBlocks = 2;

// Memory for file blocks, mapped from the system and given back when the buffer goes, so that
// a finished upload leaves nothing behind in the allocator's arenas. Pages are only used once
// touched. Owned by one thread at a time.
class BlockBuffer {
 public:
  explicit BlockBuffer(size_t size);
  ~BlockBuffer();
  BlockBuffer(const BlockBuffer&) = delete;
  BlockBuffer& operator=(const BlockBuffer&) = delete;
  bool ok() const { return data_ != nullptr; }
  char* data() const { return data_; }
  size_t size() const { return size_; }

 private:
  char* data_ = nullptr;
  size_t size_ = 0;
  bool mapped_ = false;
};

class BlockReader final : public BodySource {
 public:
  // Sees each block on the reader thread before the block is handed over.
  using Observer = std::function<void(const char* data, size_t size)>;

  // Starts reading bytes [offset, offset + length) of `fd` (which must stay open while the
  // reader lives). `on_rewind` runs inside Rewind while no reader thread runs (to reset what
  // the observer keeps). An error when the ring's memory or the thread cannot be had.
  [[nodiscard]] static Result<std::unique_ptr<BlockReader>> Start(int fd, int64_t offset, int64_t length,
                                                                  Observer observer,
                                                                  std::function<void()> on_rewind = nullptr,
                                                                  size_t block_size = kReadBlockSize,
                                                                  size_t blocks = kRingBlocks);
  ~BlockReader() override;
  BlockReader(const BlockReader&) = delete;
  BlockReader& operator=(const BlockReader&) = delete;

  // Consumer side: copies the next bytes (at most `size`), waiting for the reader when the
  // ring is empty; 0 once the whole range was handed over. When the file cannot supply the
  // range (shorter than announced, read error) the bytes read before the fault are handed
  // over first, then the error.
  [[nodiscard]] Result<size_t> Read(char* out, size_t size) override;
  // Stops the reader, runs `on_rewind` and starts again from the range's first byte.
  void Rewind() override;
  // The file could not supply the range on the last pass.
  bool ReadFailed() const;
  // Why, when ReadFailed().
  std::string Failure() const;

 private:
  BlockReader(int fd, int64_t offset, int64_t length, Observer observer, std::function<void()> on_rewind,
              size_t block_size, size_t blocks);
  void Run(StopToken stop);
  void StopReader();
  [[nodiscard]] bool StartReader();

  const int fd_;
  const int64_t offset_;
  const int64_t length_;
  const Observer observer_;
  const std::function<void()> on_rewind_;
  const size_t block_size_;
  const size_t blocks_;
  BlockBuffer ring_;

  mutable std::mutex mu_;
  StopCondition changed_;
  // Ring state under mu_: blocks [head_, head_ + filled_) hold data; the head block has been
  // drawn up to head_pos_.
  size_t head_ = 0;
  size_t filled_ = 0;
  size_t head_pos_ = 0;
  std::vector<size_t> block_bytes_;  // bytes held by each block
  int64_t handed_ = 0;               // bytes drawn by the consumer
  bool failed_ = false;
  std::string error_;
  Thread reader_;
};

}  // namespace vesk
