// Directory walk on Windows: FindFirstFile/FindNextFile for the names, the runtime's stat for
// each entry. Folders that are reparse points (symbolic links, junctions) are reported but not
// entered, as links are not followed on other systems.
#include "vesk/platform/windows_util.h"

#include <algorithm>
#include <vector>

#include "vesk/platform/walk.h"

namespace vesk::platform {

namespace {

struct Entry {
  std::string name;
  bool reparse_point = false;
};

std::vector<Entry> SortedEntries(const std::string& dir) {
  std::vector<Entry> out;
  WIN32_FIND_DATAW data;
  HANDLE h = ::FindFirstFileExW(win::Widen(dir + "\\*").c_str(), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr,
                                FIND_FIRST_EX_LARGE_FETCH);
  if (h == INVALID_HANDLE_VALUE) return out;
  do {
    std::wstring n = data.cFileName;
    if (n == L"." || n == L"..") continue;
    out.push_back({win::Narrow(n), (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0});
  } while (::FindNextFileW(h, &data));
  ::FindClose(h);
  std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return out;
}

void Visit(const std::string& path, const struct stat* st, bool reparse_point, const WalkFn& fn) {
  if (!st) {
    fn(path, nullptr);
    return;
  }
  if (fn(path, st) == WalkAction::SkipDir || !S_ISDIR(st->st_mode) || reparse_point) return;
  std::string prefix = path;
  if (prefix.empty() || (prefix.back() != '\\' && prefix.back() != '/')) prefix += '\\';
  for (const auto& e : SortedEntries(path)) {
    struct stat child;
    const std::string full = prefix + e.name;
    const bool known = ::stat(full.c_str(), &child) == 0;
    Visit(full, known ? &child : nullptr, e.reparse_point, fn);
  }
}

}  // namespace

void WalkTree(const std::string& root, const WalkFn& fn) {
  struct stat st;
  const bool known = ::stat(root.c_str(), &st) == 0;
  Visit(root, known ? &st : nullptr, false, fn);
}

}  // namespace vesk::platform
