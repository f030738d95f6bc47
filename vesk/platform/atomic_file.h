// Whole-file replacement that readers never see half done. Safe from any thread; two writers of
// the same path each leave a complete file (the last rename wins).
#pragma once

#include <sys/types.h>
#include <string>
#include <string_view>

#include "vesk/base/error.h"

namespace vesk::platform {

// Writes `data` to a temporary file in the folder of `path`, sets `mode` (exactly, whatever the
// umask), flushes it to disk and renames it over `path`. On failure `path` is left as it was and
// the temporary file is removed.
//
// Windows cannot replace a file that a reader holds open without delete sharing (most readers):
// the replacement is tried again for up to 2 seconds, then fails with "rename <path>: ..." and
// the last complete file stays. Callers that write periodically write again on their next round.
[[nodiscard]] Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode);

}  // namespace vesk::platform
