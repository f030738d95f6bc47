// Shell-style file-name patterns: `*` matches any run of characters other than the path
// separator, `?` one such character, `[...]` one character from a set (ranges a-z, negation
// with a leading `^` or `!`), and a backslash makes the next character literal. The whole name
// must match. Pure function; safe from any thread.
#pragma once

#include <string_view>

#include "vesk/base/error.h"

namespace vesk::platform {

// Error "syntax error in pattern" for a malformed pattern (an unclosed `[`, a trailing
// backslash, an empty or reversed range).
[[nodiscard]] Result<bool> GlobMatch(std::string_view pattern, std::string_view name);

// GlobMatch for a path of '/'-separated folders, where `**` also crosses folders ("tmp/**",
// "**/cache/*") and "**/" matches no folder as well ("**/a.txt" matches "a.txt").
[[nodiscard]] Result<bool> GlobMatchPath(std::string_view pattern, std::string_view path);

}  // namespace vesk::platform
