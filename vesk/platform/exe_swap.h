// Putting a new executable in place of the agent's own. Used by the update command, which runs
// alone in its process; not for concurrent use on the same files.
#pragma once

#include <string>

#include "vesk/base/error.h"

namespace vesk::platform {

// Replaces the executable `exe` with the complete file `staged` (in the same folder).
// POSIX: one rename of `staged` over `exe`, so `exe` always names a whole program, the old or
// the new one; `old` is not used. Windows: a running program's file can be moved but neither
// replaced nor removed: `exe` moves to `old`, then `staged` to `exe`; when the second move fails
// the first is undone (the error "update and recovery errors: %q %q" when that fails too). The
// old file is then removed, or hidden when Windows keeps it (the running program).
[[nodiscard]] Error SwapExecutable(const std::string& staged, const std::string& exe, const std::string& old);

// Clears what an earlier swap left beside `exe`: a `staged` file (an interrupted download) and
// an `old` file (Windows: the previous program, once it no longer runs). When `exe` is missing
// and `old` exists (a swap stopped between its two moves), `old` moves back to `exe` first.
void RecoverSwapLeftovers(const std::string& staged, const std::string& exe, const std::string& old);

}  // namespace vesk::platform
