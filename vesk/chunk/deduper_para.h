// Chunking parameters of one upload job (content-defined chunking for the deduplicated upload).
// Plain data; copied into every chunking run.
#pragma once

#include <cstdint>

namespace vesk {

struct DeduperPara {
  uint64_t Anchor = 0;  // average chunk length is 2^Anchor; 0 = derive from the file size
  uint64_t AnchorUpperBound = 536870912;
  uint64_t AnchorLowerBound = 1048576;
  uint64_t AnchorDivider = 128;
  uint64_t MinDivider = 2;
  uint64_t MaxMultiplier = 2;
  uint64_t BufferRead = 1073741824;
  uint64_t BufferGate = 536870912;
  int64_t SlideWindow = 64;
  uint64_t AssignAvg = 0;
};

// The built-in set used with --dedup when a folder's anchor_divider is 0.
inline DeduperPara BuiltinDeduperPara() { return DeduperPara{}; }

}  // namespace vesk
