#include "vesk/folder/local_files.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "vesk/base/logging.h"
#include "vesk/config/select.h"
#include "vesk/platform/glob.h"
#include "vesk/platform/link_rule.h"
#include "vesk/platform/regular_file.h"
#include "vesk/platform/walk.h"

namespace vesk {

std::string RealPath(const std::string& path) {
  char* real = ::realpath(path.c_str(), nullptr);
  if (!real) return {};
  std::string out = real;
  std::free(real);
  return out;
}

std::vector<std::string> FolderFiles(const Folder& folder, bool recursive, const std::string& log_prefix) {
  std::vector<std::string> files;
  const std::string& root = folder.Fullpath;
  platform::WalkTree(root, [&](const std::string& path, const struct stat* info) {
    if (!info) return platform::WalkAction::Continue;
    if (S_ISDIR(info->st_mode) && path != root) {
      if (recursive) return platform::WalkAction::Continue;
      VLOG_DEBUG("Recursive disabled, ignore subdirectory: [%v]", path);
      return platform::WalkAction::SkipDir;
    }
    // Below the (resolved) folder the walk follows no link: an entry that is no link resolves
    // to itself, and its own status is the one of its target.
    std::string real;
    struct stat st;
    if (path != root && !S_ISLNK(info->st_mode)) {
      st = *info;
    } else {
      real = RealPath(path);
      if (real.empty() || ::stat(real.c_str(), &st) != 0) return platform::WalkAction::Continue;
    }
    if (S_ISDIR(st.st_mode)) {
      VLOG_DEBUG("Ignore directory (Symlink): [%v -> %v]", path, real);
      return platform::WalkAction::Continue;
    }
    // Only regular files: reading a pipe or a device would never end.
    if (!S_ISREG(st.st_mode)) {
      VLOG_DEBUG("Ignore special file: [%v]", path);
      return platform::WalkAction::Continue;
    }
    const std::string base = std::filesystem::path(path).filename().string();
    if (platform::IsRemovalName(base)) return platform::WalkAction::Continue;  // on its way out
    if (path != root && S_ISLNK(info->st_mode)) {
      if (platform::LinkVerdict v = platform::JudgeLink(path, root); !v.follow) {
        VLOG_INFO("%s Ignore symlink: [%v] (%s)", log_prefix, path, v.reason);
        return platform::WalkAction::Continue;
      }
    }
    const std::string rel = std::filesystem::path(path).lexically_relative(std::filesystem::path(root)).string();
    if (const std::string* by = ExcludedBy(folder, rel)) {
      VLOG_DEBUG("%s Filename (%#q) is excluded (%#q)", log_prefix, rel, *by);
      return platform::WalkAction::Continue;
    }
    if (folder.File_patterns.empty()) {
      files.push_back(path);
      return platform::WalkAction::Continue;
    }
    for (const auto& pattern : folder.File_patterns) {
      auto m = PatternMatches(pattern, rel);
      if (!m.ok())
        VLOG_ERROR("%s %s", log_prefix, m.error().message());
      else if (m.value())
        files.push_back(path);
    }
    return platform::WalkAction::Continue;
  });
  return files;
}

}  // namespace vesk
