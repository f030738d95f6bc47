// Directory walk on opendir/readdir and lstat.
#include "vesk/platform/walk.h"

#include <dirent.h>
#include <fcntl.h>

#include <algorithm>
#include <vector>

namespace vesk::platform {
namespace {

// The names in the open directory `d`, sorted; "." and ".." left out.
std::vector<std::string> SortedNames(DIR* d) {
  std::vector<std::string> names;
  while (struct dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    names.push_back(std::move(n));
  }
  std::sort(names.begin(), names.end());
  return names;
}

// `st`: the entry's own status, or nullptr when it could not be read. The entries of a
// directory are looked up relative to it, not through their whole path again.
void Visit(const std::string& path, const struct stat* st, const WalkFn& fn) {
  if (!st) {
    fn(path, nullptr);
    return;
  }
  if (fn(path, st) == WalkAction::SkipDir || !S_ISDIR(st->st_mode)) return;
  DIR* d = ::opendir(path.c_str());
  if (!d) return;
  std::string prefix = path;
  if (prefix.empty() || prefix.back() != '/') prefix += '/';
  for (const auto& name : SortedNames(d)) {
    struct stat child;
    const bool known = ::fstatat(::dirfd(d), name.c_str(), &child, AT_SYMLINK_NOFOLLOW) == 0;
    Visit(prefix + name, known ? &child : nullptr, fn);
  }
  ::closedir(d);
}

}  // namespace

void WalkTree(const std::string& root, const WalkFn& fn) {
  struct stat st;
  const bool known = ::lstat(root.c_str(), &st) == 0;
  Visit(root, known ? &st : nullptr, fn);
}

}  // namespace vesk::platform
