/*
 * Reads a byte range of an open file ahead of its consumer, through a ring of blocks filled by a
 * separate thread. Run reads into the next free slot, shows the block to the observer and
 * publishes it; Read copies from the oldest published block and gives the slot back once it is
 * used up. The mutex guards the ring's positions and the error, not the block bytes: a slot is the
 * reader thread's until it is counted as filled, then the consumer's until released. Read and
 * Rewind therefore must not run at the same time as each other or themselves.
 */
#include "vesk/store/block_reader.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "vesk/base/format.h"
#include "vesk/base/thread.h"
#include "vesk/platform/file.h"

namespace vesk {

namespace {

// Below this size a buffer comes from the heap: small files are hashed by the thousand.
constexpr size_t kMapFrom = 128 * 1024;

}  // namespace

// A failed allocation leaves the pointer null on either route. Size 0 still asks for one byte, and
// the route is remembered because the destructor has to release the memory the same way.
BlockBuffer::BlockBuffer(size_t size) : size_(size) {
  if (size >= kMapFrom) {
    data_ = platform::MapPages(size);
    mapped_ = data_ != nullptr;
  } else {
    data_ = new (std::nothrow) char[size > 0 ? size : 1];
  }
}

BlockBuffer::~BlockBuffer() {
  if (!data_) return;
  if (mapped_) {
    platform::UnmapPages(data_, size_);
  } else {
    delete[] data_;
  }
}

BlockReader::BlockReader(int fd, int64_t offset, int64_t length, Observer observer, std::function<void()> on_rewind,
                         size_t block_size, size_t blocks)
    : fd_(fd),
      offset_(offset),
      length_(length),
      observer_(std::move(observer)),
      on_rewind_(std::move(on_rewind)),
      block_size_(block_size),
      blocks_(blocks),
      // A range shorter than the ring needs no more than its own length.
      ring_(static_cast<size_t>(
          std::min<int64_t>(static_cast<int64_t>(block_size * blocks), std::max<int64_t>(length, 1)))),
      block_bytes_(blocks, 0) {}

Result<std::unique_ptr<BlockReader>> BlockReader::Start(int fd, int64_t offset, int64_t length, Observer observer,
                                                        std::function<void()> on_rewind, size_t block_size,
                                                        size_t blocks) {
  if (block_size == 0 || blocks == 0 || length < 0) {
    return Error(ErrorCode::kInvalidInput, "block reader: empty ring or negative length");
  }
  // A short range fits in fewer blocks; the ring holds whole blocks only.
  const size_t needed =
      static_cast<size_t>((length + static_cast<int64_t>(block_size) - 1) / static_cast<int64_t>(block_size));
  // A length of 10 with blocks of 4 needs 3 blocks, the last holding 2 bytes. The count is taken
  // before the block size shrinks below; length 0 still gets one block of one byte.
  if (needed < blocks) blocks = std::max<size_t>(needed, 1);
  if (length < static_cast<int64_t>(block_size)) block_size = static_cast<size_t>(std::max<int64_t>(length, 1));
  std::unique_ptr<BlockReader> r(
      new BlockReader(fd, offset, length, std::move(observer), std::move(on_rewind), block_size, blocks));
  if (!r->ring_.ok()) return Error(ErrorCode::kIo, Format("no memory for %d read blocks", blocks));
  if (!r->StartReader()) return Error(ErrorCode::kIo, r->error_);
  return r;
}

// The reader thread writes into the ring, so it is joined before the members are destroyed.
BlockReader::~BlockReader() { StopReader(); }

// A thread that cannot start is recorded like a read error. Rewind ignores the result, and the
// next Read that needs data then reports the error instead of waiting forever.
bool BlockReader::StartReader() {
  try {
    reader_ = Thread([this](StopToken stop) { Run(stop); });
  } catch (const std::system_error& e) {
    std::lock_guard<std::mutex> lock(mu_);
    failed_ = true;
    error_ = Format("cannot start a file reader: %s", e.what());
    return false;
  }
  return true;
}

void BlockReader::StopReader() {
  if (!reader_.joinable()) return;
  reader_.request_stop();
  reader_.join();
}

void BlockReader::Run(StopToken stop) {
  int64_t pos = 0;
  while (pos < length_) {
    size_t slot;
    {
      std::unique_lock<std::mutex> lock(mu_);
      if (!changed_.wait(lock, stop, [&] { return filled_ < blocks_; })) return;
      // The slot stays right after the lock is released: with 4 blocks, head 1 and 2 filled it is
      // 3, and when the consumer frees one, head 2 and 1 filled still give 3.
      slot = (head_ + filled_) % blocks_;
    }
    char* block = ring_.data() + slot * block_size_;
    const size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(block_size_), length_ - pos));
    int err = 0;
    const size_t n = platform::ReadFullAt(fd_, block, want, offset_ + pos, &err);
    // An incomplete block is not published; blocks published earlier stay readable.
    if (err != 0 || n < want) {
      std::string why = err != 0 ? std::string(std::strerror(err))
                                 : Format("unexpected end of file at %d", offset_ + pos + static_cast<int64_t>(n));
      {
        std::lock_guard<std::mutex> lock(mu_);
        failed_ = true;
        error_ = std::move(why);
      }
      changed_.notify_all();
      return;
    }
    // Runs on the reader thread without the lock, in file order, and before the consumer can see
    // the block.
    if (observer_) observer_(block, want);
    {
      std::lock_guard<std::mutex> lock(mu_);
      block_bytes_[slot] = want;
      ++filled_;
    }
    changed_.notify_all();
    pos += static_cast<int64_t>(want);
  }
}

// Returns at most the rest of the head block, so a short count is not the end: with blocks of 4,
// reads of 3 give 3, then 1. The end of the range gives 0.
Result<size_t> BlockReader::Read(char* out, size_t size) {
  const char* from;
  size_t take;
  {
    std::unique_lock<std::mutex> lock(mu_);
    if (handed_ >= length_ || size == 0) return size_t{0};
    changed_.wait(lock, [&] { return filled_ > 0 || failed_; });
    // Blocks read before a failure are handed out first; the error follows once they are used up.
    if (filled_ == 0) return Error(ErrorCode::kIo, error_);
    take = std::min(size, block_bytes_[head_] - head_pos_);
    from = ring_.data() + head_ * block_size_ + head_pos_;
  }
  // The head block is the consumer's until it is given back below.
  std::memcpy(out, from, take);
  bool freed = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    head_pos_ += take;
    handed_ += static_cast<int64_t>(take);
    if (head_pos_ == block_bytes_[head_]) {
      head_ = (head_ + 1) % blocks_;
      head_pos_ = 0;
      --filled_;
      freed = true;
    }
  }
  if (freed) changed_.notify_all();
  return take;
}

void BlockReader::Rewind() {
  StopReader();
  {
    std::lock_guard<std::mutex> lock(mu_);
    head_ = 0;
    filled_ = 0;
    head_pos_ = 0;
    handed_ = 0;
    failed_ = false;
    error_.clear();
  }
  // No reader thread runs at this point, so the callback can reset what the observer gathered
  // without a race before the range is shown to it again.
  if (on_rewind_) on_rewind_();
  (void)StartReader();
}

// Can be true while Read still delivers blocks that were read before the failure.
bool BlockReader::ReadFailed() const {
  std::lock_guard<std::mutex> lock(mu_);
  return failed_;
}

std::string BlockReader::Failure() const {
  std::lock_guard<std::mutex> lock(mu_);
  return error_;
}

}  // namespace vesk
