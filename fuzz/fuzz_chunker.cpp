// The two Rabin chunkers over random data with random parameters: the chunks cover the input
// exactly, each within the limits (the last may be shorter, a final one may be empty); when the
// parameters pass the upload's check, both chunkers cut at the same places.
#include <fuzzer/FuzzedDataProvider.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <numeric>
#include <string>

#include "fuzz_support.h"
#include "vesk/chunk/deduper.h"

using namespace vesk;

namespace {

// An anonymous in-memory file holding `bytes`, positioned at its start.
int MemoryFile(const std::string& bytes) {
  int fd = ::memfd_create("chunk", 0);
  FUZZ_CHECK(fd >= 0);
  FUZZ_CHECK(::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()));
  ::lseek(fd, 0, SEEK_SET);
  return fd;
}

std::vector<uint64_t> Run(const Deduper& params, const std::string& bytes, bool buffered) {
  Deduper d = params;
  int fd = MemoryFile(bytes);
  if (buffered)
    d.DeduperBuffer(log::Level::Debug, fd);
  else
    d.DeduperOriginal(log::Level::Debug, fd);
  ::close(fd);
  return d.DedupSlice;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::QuietLog();
  FuzzedDataProvider in(data, size);
  Deduper d;
  d.Anchor = in.ConsumeIntegralInRange<uint64_t>(0, 14);
  d.MinDivider = uint64_t{1} << in.ConsumeIntegralInRange<int>(0, 6);
  d.MaxMultiplier = uint64_t{1} << in.ConsumeIntegralInRange<int>(0, 4);
  d.SlideWindow = in.ConsumeIntegralInRange<int64_t>(-1, 300);
  d.AnchorDivider = uint64_t{1} << in.ConsumeIntegralInRange<int>(0, 8);
  d.AnchorLowerBound = 1;
  d.AnchorUpperBound = uint64_t{1} << 30;
  d.BufferRead = uint64_t{1} << in.ConsumeIntegralInRange<int>(4, 20);
  d.BufferGate = d.BufferRead;
  d.AssignAvg = in.ConsumeBool() ? 0 : in.ConsumeIntegralInRange<uint64_t>(1, 1 << 16);
  std::string bytes = in.ConsumeRemainingBytesAsString();
  if (bytes.size() < 64 && !bytes.empty()) {
    // Short inputs stretched so that chunks of several windows occur.
    std::string grown;
    while (grown.size() < 20000) grown += bytes + std::to_string(grown.size());
    bytes = grown;
  }

  // Each chunker refuses limits it cannot work with; whatever it cuts covers the input exactly,
  // within its limits (the last chunk may be shorter, a final one may be empty).
  std::vector<uint64_t> streaming = Run(d, bytes, false);
  std::vector<uint64_t> buffered = Run(d, bytes, true);
  const ChunkLimits streaming_limits = d.StreamingLimits();
  const ChunkLimits buffered_limits = d.BufferedLimits();
  if (!CheckChunkLimits(streaming_limits, d.SlideWindow).empty() || !IsPowerOfTwo(streaming_limits.avg))
    FUZZ_CHECK(streaming.empty());
  if (!CheckChunkLimits(buffered_limits, d.SlideWindow).empty()) FUZZ_CHECK(buffered.empty());
  for (const auto& [chunks, limits] :
       {std::pair{&streaming, streaming_limits}, std::pair{&buffered, buffered_limits}}) {
    if (chunks->empty()) continue;
    FUZZ_CHECK(std::accumulate(chunks->begin(), chunks->end(), uint64_t{0}) == bytes.size());
    for (size_t i = 0; i < chunks->size(); ++i) {
      FUZZ_CHECK((*chunks)[i] <= limits.max);
      if (i + 1 < chunks->size()) FUZZ_CHECK((*chunks)[i] >= limits.min);
    }
  }
  // Parameters the upload accepts: both chunkers run, and cut at the same places. An empty
  // input (which the upload never chunks: only files above the segment size) is a boundary at
  // the end and nothing else: the buffered chunker records its empty chunk, the streaming
  // chunker only when its minimum is larger than the window.
  if (d.CheckDedupPara().empty() && bytes.empty()) {
    FUZZ_CHECK(buffered == std::vector<uint64_t>{0});
    FUZZ_CHECK(streaming.size() == (streaming_limits.min > static_cast<uint64_t>(d.SlideWindow) ? 1u : 0u));
  } else if (d.CheckDedupPara().empty()) {
    FUZZ_CHECK(!streaming.empty() && !buffered.empty());
    if (d.AssignAvg == 0) {
      // A final empty chunk may differ (the streaming chunker reports it only when min > W).
      std::vector<uint64_t> a = streaming, b = buffered;
      if (a.back() == 0) a.pop_back();
      if (b.back() == 0) b.pop_back();
      FUZZ_CHECK(a == b);
    }
  }
  return 0;
}
