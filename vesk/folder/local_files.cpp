/*
 * Walks a folder's resolved path and hands on the regular files that the folder's rules let
 * through. ScanFolder does the work in one walk callback, which tests an entry's kind, link
 * target, name, link rule, exclusions and file patterns in that order; an entry that fails a test
 * is dropped and the walk goes on. FolderFiles runs the same scan and collects the paths, while
 * RealPath resolves the links the scan meets. Nothing is kept between calls.
 */
#include "vesk/folder/local_files.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "vesk/base/logging.h"
#include "vesk/config/select.h"
#include "vesk/platform/glob.h"
#include "vesk/platform/link_rule.h"
#include "vesk/platform/paths.h"
#include "vesk/platform/regular_file.h"
#include "vesk/platform/walk.h"

namespace vesk {

// Given a null buffer, realpath allocates the result with malloc, so it is copied and handed back
// through free.
std::string RealPath(const std::string& path) {
  char* real = ::realpath(path.c_str(), nullptr);
  if (!real) return {};
  std::string out = real;
  std::free(real);
  return out;
}

std::vector<std::string> FolderFiles(const Folder& folder, bool recursive, const std::string& log_prefix) {
  std::vector<std::string> files;
  ScanFolder(folder, recursive, log_prefix, [&](const std::string& path, std::string_view) { files.push_back(path); });
  return files;
}

void ScanFolder(const Folder& folder, bool recursive, const std::string& log_prefix, const OnFolderFile& on_file) {
  using platform::EntryKind;
  using platform::WalkAction;
  // The root's own separator must not be counted twice. For "/data" skip is 6, which turns
  // "/data/a/b.txt" into "a/b.txt"; for "/" it is 1.
  const std::string& root = folder.Fullpath;
  // Where the path below the folder starts in the walk's paths.
  const size_t skip = root.size() + (!root.empty() && std::string_view(platform::kPathSeparators).find(root.back()) ==
                                                          std::string_view::npos);
  platform::WalkPaths(root, [&](const std::string& path, EntryKind kind) {
    if (kind == EntryKind::Unreadable) return WalkAction::Continue;
    // Walk paths begin with the root, so one of equal length is the root itself. As a directory it
    // passes the recursion test below and ends in the S_ISDIR branch, where Continue lets the walk
    // descend into it.
    const bool is_root = path.size() == root.size();
    if (kind == EntryKind::Directory && !is_root) {
      if (recursive) return WalkAction::Continue;
      VLOG_DEBUG("Recursive disabled, ignore subdirectory: [%v]", path);
      return WalkAction::SkipDir;
    }
    // Below the (resolved) folder the walk follows no link: an entry that is no link is what
    // its directory entry says it is.
    const bool was_link = kind == EntryKind::Link;
    if (is_root || was_link) {
      std::string real = RealPath(path);
      struct stat st;
      // A dangling link, or an entry that vanished since the walk saw it, is skipped without a log
      // line.
      if (real.empty() || ::stat(real.c_str(), &st) != 0) return WalkAction::Continue;
      if (S_ISDIR(st.st_mode)) {
        VLOG_DEBUG("Ignore directory (Symlink): [%v -> %v]", path, real);
        return WalkAction::Continue;
      }
      // From here on a link counts as what it points to, so a link to a pipe is dropped like the
      // pipe itself.
      kind = S_ISREG(st.st_mode) ? EntryKind::File : EntryKind::Other;
    }
    // Only regular files: reading a pipe or a device would never end.
    if (kind != EntryKind::File) {
      VLOG_DEBUG("Ignore special file: [%v]", path);
      return WalkAction::Continue;
    }
    const size_t cut = path.find_last_of(platform::kPathSeparators);
    const std::string_view base = std::string_view(path).substr(cut == std::string::npos ? 0 : cut + 1);
    if (platform::IsRemovalName(base)) return WalkAction::Continue;  // on its way out
    if (!is_root && was_link) {
      if (platform::LinkVerdict v = platform::JudgeLink(path, root); !v.follow) {
        VLOG_INFO("%s Ignore symlink: [%v] (%s)", log_prefix, path, v.reason);
        return WalkAction::Continue;
      }
    }
    // The root gets this far only when it is a file; it has no name below itself, so patterns see
    // ".".
    const std::string_view rel = is_root ? std::string_view(".") : std::string_view(path).substr(skip);
    if (const std::string* by = ExcludedBy(folder, rel)) {
      VLOG_DEBUG("%s Filename (%#q) is excluded (%#q)", log_prefix, rel, *by);
      return WalkAction::Continue;
    }
    if (folder.File_patterns.empty()) {
      on_file(path, rel);
      return WalkAction::Continue;
    }
    // There is no break after a match: with the patterns "*.txt" and "a*", the file "a.txt" is
    // handed over twice. A malformed pattern does not keep the later ones from being tried.
    for (const auto& pattern : folder.File_patterns) {
      auto m = PatternMatches(pattern, rel);
      if (!m.ok())
        VLOG_ERROR("%s %s", log_prefix, m.error().message());
      else if (m.value())
        on_file(path, rel);
    }
    return WalkAction::Continue;
  });
}

}  // namespace vesk
