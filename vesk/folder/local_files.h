// The local files of a folder as a checker pass sees them: the walk of the folder's resolved
// path with the folder's patterns, descending into subfolders only when `recursive`. Used by
// the checker and by the operator's commands (verify), so both see the same files. Reads the
// file system only; safe from any thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "vesk/config/config.h"

namespace vesk {

// The regular files below `folder.Fullpath` (links to files under the link's own path; links to
// folders, special files, files on their way out, links the link rule refuses, excluded files
// and, without `recursive`, subfolders left out), in the byte order of their paths below the
// folder written with '/' (the order of a container listing, see platform::WalkPaths); a file
// is listed once for every file pattern that matches it (see config/select.h for the matching
// rule). Malformed patterns are logged at error level behind `log_prefix`.
std::vector<std::string> FolderFiles(const Folder& folder, bool recursive, const std::string& log_prefix);

// The same files handed to `on_file` one at a time as the walk finds them: the full path and
// the path below the folder (platform separators), both valid for the call only.
using OnFolderFile = std::function<void(const std::string& path, std::string_view relative)>;
void ScanFolder(const Folder& folder, bool recursive, const std::string& log_prefix, const OnFolderFile& on_file);

// The resolved path of `path` (links followed); empty when it cannot be resolved.
std::string RealPath(const std::string& path);

}  // namespace vesk
