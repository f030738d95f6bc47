// Chunking parameters of one upload job (content-defined chunking for the deduplicated upload).
// Plain data; copied into every chunking run. The defaults live with the folder's configuration.
#pragma once

#include <cstdint>

#include "vesk/config/config.h"

namespace vesk {

struct DeduperPara {
  uint64_t Anchor = 0;  // average chunk length is 2^Anchor; 0 = derive from the file size
  uint64_t AnchorUpperBound = kDefaultAnchorUpperBound;
  uint64_t AnchorLowerBound = kDefaultAnchorLowerBound;
  uint64_t AnchorDivider = kDefaultAnchorDivider;
  uint64_t MinDivider = kDefaultMinDivider;
  uint64_t MaxMultiplier = kDefaultMaxMultiplier;
  uint64_t BufferRead = kDefaultBufferReadSize;
  uint64_t BufferGate = kDefaultBufferReadGate;
  int64_t SlideWindow = kDefaultSlideWindow;
  uint64_t AssignAvg = kDefaultAssignAvg;
};

// The built-in set used with --dedup when a folder's anchor_divider is 0.
inline DeduperPara BuiltinDeduperPara() { return DeduperPara{}; }

// The parameters an upload of `folder` chunks with: the built-in set when `dedup_enabled` and
// the folder's anchor_divider is 0, else the folder's own.
inline DeduperPara FolderDeduperPara(const Folder& folder, bool dedup_enabled) {
  if (dedup_enabled && folder.Anchor_divider == 0) return BuiltinDeduperPara();
  return DeduperPara{folder.Anchor,       folder.Anchor_upper_bound, folder.Anchor_lower_bound, folder.Anchor_divider,
                     folder.Min_divider,  folder.Max_multiplier,     folder.Buffer_read_size,   folder.Buffer_read_gate,
                     folder.Slide_window, folder.Assign_avg};
}

}  // namespace vesk
