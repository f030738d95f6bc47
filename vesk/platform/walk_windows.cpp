// Directory walk on Windows: FindFirstFile/FindNextFile for the names, the runtime's stat for
// each entry. Folders that are reparse points (symbolic links, junctions) are reported but not
// entered, as links are not followed on other systems.
#include "vesk/platform/windows_util.h"

#include <algorithm>
#include <vector>

#include "vesk/platform/file_stamp.h"
#include "vesk/platform/walk.h"

namespace vesk::platform {

namespace {

struct Entry {
  std::string name;
  bool reparse_point = false;
};

// Calls `fn` with the name (UTF-8) and attributes of each entry of `dir` but "." and "..", in
// the order the system gives them.
template <typename Fn>
void ForEachEntry(const std::string& dir, Fn fn) {
  WIN32_FIND_DATAW data;
  HANDLE h = ::FindFirstFileExW(win::Widen(dir + "\\*").c_str(), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr,
                                FIND_FIRST_EX_LARGE_FETCH);
  if (h == INVALID_HANDLE_VALUE) return;
  do {
    std::wstring n = data.cFileName;
    if (n == L"." || n == L"..") continue;
    fn(win::Narrow(n), data.dwFileAttributes);
  } while (::FindNextFileW(h, &data));
  ::FindClose(h);
}

std::vector<Entry> SortedEntries(const std::string& dir) {
  std::vector<Entry> out;
  ForEachEntry(dir, [&](std::string name, DWORD attributes) {
    out.push_back({std::move(name), (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0});
  });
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

// The entries of `dir` sorted by name, a directory's name read as if it ended in '/'. Folders
// that are reparse points count as links: they are not entered.
struct KindEntry {
  std::string key;  // the name, with '/' after a directory's
  EntryKind kind;
};

std::vector<KindEntry> SortedKinds(const std::string& dir) {
  std::vector<KindEntry> out;
  ForEachEntry(dir, [&](std::string name, DWORD attributes) {
    const bool reparse = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    const bool folder = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    KindEntry e{std::move(name), folder ? (reparse ? EntryKind::Link : EntryKind::Directory) : EntryKind::File};
    if (e.kind == EntryKind::Directory) e.key.push_back('/');
    out.push_back(std::move(e));
  });
  std::sort(out.begin(), out.end(), [](const KindEntry& a, const KindEntry& b) { return a.key < b.key; });
  return out;
}

void VisitPaths(std::string& path, EntryKind kind, const EntryFn& fn) {
  if (fn(path, kind) == WalkAction::SkipDir || kind != EntryKind::Directory) return;
  const size_t keep = path.size();
  const auto entries = SortedKinds(path);
  if (path.empty() || (path.back() != '\\' && path.back() != '/')) path.push_back('\\');
  const size_t base = path.size();
  for (const auto& e : entries) {
    path.resize(base);
    path.append(e.key, 0, e.kind == EntryKind::Directory ? e.key.size() - 1 : e.key.size());
    VisitPaths(path, e.kind, fn);
  }
  path.resize(keep);
}

}  // namespace

void WalkPaths(const std::string& root, const EntryFn& fn) {
  struct stat st;
  std::string path = root;
  EntryKind kind = EntryKind::Unreadable;
  if (::stat(root.c_str(), &st) == 0) kind = (st.st_mode & S_IFMT) == S_IFDIR ? EntryKind::Directory : EntryKind::File;
  VisitPaths(path, kind, fn);
}

FolderStat::~FolderStat() = default;

void FolderStat::Close() {}

bool FolderStat::Stat(const std::string& path, size_t, struct stat* st) { return ::stat(path.c_str(), st) == 0; }

void WalkTree(const std::string& root, const WalkFn& fn) {
  struct stat st;
  const bool known = ::stat(root.c_str(), &st) == 0;
  Visit(root, known ? &st : nullptr, false, fn);
}

namespace {

// A file time (100 ns units since 1601) in nanoseconds since the Unix epoch.
int64_t FileTimeNs(int64_t t) { return (t - 116444736000000000LL) * 100; }

}  // namespace

FileStamp StampOf(const std::string& path, const struct stat& st) {
  FileStamp s{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), static_cast<int64_t>(st.st_size),
              StatMtimeNs(st), StatCtimeNs(st)};
  const HANDLE h = ::CreateFileW(win::Widen(path).c_str(), FILE_READ_ATTRIBUTES,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return s;
  BY_HANDLE_FILE_INFORMATION info;
  FILE_BASIC_INFO basic;
  if (::GetFileInformationByHandle(h, &info) &&
      ::GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic)) {
    s.dev = info.dwVolumeSerialNumber;
    s.ino = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    s.size = static_cast<int64_t>((static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow);
    s.mtime_ns = FileTimeNs(basic.LastWriteTime.QuadPart);
    s.ctime_ns = FileTimeNs(basic.ChangeTime.QuadPart);
  }
  ::CloseHandle(h);
  return s;
}

}  // namespace vesk::platform
