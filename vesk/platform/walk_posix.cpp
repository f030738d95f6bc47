// Directory walk on opendir/readdir and lstat.
#include "vesk/platform/walk.h"

#include <dirent.h>

#include <algorithm>
#include <vector>

namespace vesk::platform {
namespace {

std::vector<std::string> SortedNames(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return names;
  while (struct dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    names.push_back(std::move(n));
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

void Visit(const std::string& path, const WalkFn& fn) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    fn(path, nullptr);
    return;
  }
  if (fn(path, &st) == WalkAction::SkipDir || !S_ISDIR(st.st_mode)) return;
  std::string prefix = path;
  if (prefix.empty() || prefix.back() != '/') prefix += '/';
  for (const auto& name : SortedNames(path)) Visit(prefix + name, fn);
}

}  // namespace

void WalkTree(const std::string& root, const WalkFn& fn) { Visit(root, fn); }

}  // namespace vesk::platform
