// One content-defined chunking run over one file (Deduper) and the parameter helpers.
// A run belongs to the upload worker thread that made it; the folder's chunking counters it
// updates are atomics shared with other threads.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "vesk/base/log.h"
#include "vesk/chunk/deduper_para.h"

namespace vesk {

bool IsPowerOfTwo(uint64_t n);
uint64_t GetPower2Upper(uint64_t n);
uint64_t GetPower2Lower(uint64_t n);

// Double to unsigned 64-bit as the parameter arithmetic needs it: below 2^63 truncated toward
// zero; from 2^63 on, 2^63 is subtracted, the rest truncated and the top bit set, so 2^64 and
// above (and infinity, NaN, minus infinity) give 2^63.
uint64_t DoubleToUint64(double v);

// Chunk lengths a chunker works with: average (mask = avg - 1), smallest and largest chunk.
struct ChunkLimits {
  uint64_t avg = 0;
  uint64_t mask = 0;
  uint64_t min = 0;
  uint64_t max = 0;
};

// Empty when a chunker can work with `limits` and a window of `window` bytes (at least one
// byte, every window inside its chunk: min >= window, max >= min), else why not.
std::string CheckChunkLimits(const ChunkLimits& limits, int64_t window);

struct Deduper : DeduperPara {
  std::string Filepath;
  std::string Configpath;
  std::string Parentfolder;
  std::vector<uint64_t> DedupSlice;  // chunk lengths in file order

  // When set, sees each chunk length as soon as the chunker finds it (on the chunker's thread,
  // right after it is added to DedupSlice), before the rest of the file is read. Returning
  // false stops the run there: DedupSlice then keeps the chunks found so far. A run that fails
  // later still empties DedupSlice, so a caller that acted on chunks already seen must check
  // it at the end.
  std::function<bool(uint64_t length)> OnChunk;

  void GetAnchor(uint64_t size);
  void GetMaxMultiplier();
  // Empty when the parameters are usable, else the message of the first failing rule.
  std::string CheckDedupPara() const;

  // The chunking entry: prepares the parameters for the file and fills DedupSlice (empty when
  // the run failed). Messages go to `logger`.
  void Run(log::Level logger);

  // The two chunkers, each reading the open file `fd` from its current offset to its end and
  // filling DedupSlice. Both refuse limits they cannot work with (CheckChunkLimits; the
  // streaming one also an average that is no power of two), logged on `logger`, and leave
  // DedupSlice empty after a read error. The rest of CheckDedupPara is the entry's. `fd` stays
  // open.
  // Streaming chunker, for files up to BufferGate bytes: small fixed memory.
  void DeduperOriginal(log::Level logger, int fd);
  // Buffered chunker, for larger files: reads in blocks of 256 KiB (at most BufferRead).
  void DeduperBuffer(log::Level logger, int fd);

  // Limits of each chunker. They differ only when AssignAvg is set: the streaming chunker
  // keeps the minimum and maximum of 2^Anchor, the buffered one scales them from AssignAvg.
  ChunkLimits StreamingLimits() const;
  ChunkLimits BufferedLimits() const;
};

}  // namespace vesk
