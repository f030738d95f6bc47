/*
 * Decides whether a path below a folder fits a pattern, bringing separators to '/' first so that
 * ExcludedBy can test a folder's patterns the same way on each platform.
 */
#include "vesk/config/select.h"

#include "vesk/platform/glob.h"
#include "vesk/platform/paths.h"

namespace vesk {

std::string SlashPath(std::string_view relative) {
  std::string out(relative);
  for (char& c : out)
    if (std::string_view(platform::kPathSeparators).find(c) != std::string_view::npos) c = '/';
  return out;
}

Result<bool> PatternMatches(std::string_view pattern, std::string_view relative) {
  const std::string path = SlashPath(relative);
  if (pattern.find('/') != std::string_view::npos) return platform::GlobMatchPath(pattern, path);
  const size_t slash = path.rfind('/');
  return platform::GlobMatch(
      pattern, slash == std::string::npos ? std::string_view(path) : std::string_view(path).substr(slash + 1));
}

const std::string* ExcludedBy(const Folder& folder, std::string_view relative) {
  for (const std::string& pattern : folder.Exclude_patterns) {
    Result<bool> m = PatternMatches(pattern, relative);
    // Points into the folder's own list, so it is valid only while that list is unchanged.
    if (m.ok() && m.value()) return &pattern;
  }
  return nullptr;
}

}  // namespace vesk
