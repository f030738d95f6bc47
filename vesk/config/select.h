// Which files of a folder are copied: the one rule that the watcher and the checker both
// apply. A pattern without '/' matches the file's base name ("*.txt" takes "sub/a.txt"); a
// pattern with '/' matches the path below the folder, '/'-separated ("tmp/*.log"), where `**`
// also crosses folders ("tmp/**", "**/cache/*"). `file_patterns` chooses files (none: every
// file), `exclude_patterns` then leaves files out. Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "vesk/base/error.h"
#include "vesk/config/config.h"

namespace vesk {

// Error "syntax error in pattern" for a malformed pattern.
[[nodiscard]] Result<bool> PatternMatches(std::string_view pattern, std::string_view relative);

// The first of the folder's exclude_patterns that matches `relative` (a path below the folder,
// with the platform's separators), or nullptr. Malformed entries exclude nothing (the load
// logs them once).
[[nodiscard]] const std::string* ExcludedBy(const Folder& folder, std::string_view relative);

// `relative` with '/' between folders, whatever the platform's separator.
[[nodiscard]] std::string SlashPath(std::string_view relative);

}  // namespace vesk
