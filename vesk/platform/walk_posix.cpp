// Directory walk on opendir/readdir and lstat.
#include "vesk/platform/walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <vector>

#include "vesk/platform/file_stamp.h"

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

EntryKind KindOf(mode_t mode) {
  if (S_ISDIR(mode)) return EntryKind::Directory;
  if (S_ISREG(mode)) return EntryKind::File;
  if (S_ISLNK(mode)) return EntryKind::Link;
  return EntryKind::Other;
}

// The entries of one directory, held as one block of text: each name followed by '/' when it
// is a directory, which makes plain byte order the order of the paths below it.
struct Listed {
  std::string text;
  struct Entry {
    uint32_t at = 0;
    uint32_t size = 0;  // with the '/' of a directory
    EntryKind kind = EntryKind::Other;
  };
  std::vector<Entry> entries;
  std::string_view Key(const Entry& e) const { return std::string_view(text).substr(e.at, e.size); }
};

bool ReadListed(const std::string& dir, Listed* out) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return false;
  while (struct dirent* e = ::readdir(d)) {
    const char* n = e->d_name;
    if (n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0))) continue;
    EntryKind kind;
    switch (e->d_type) {
      case DT_DIR:
        kind = EntryKind::Directory;
        break;
      case DT_REG:
        kind = EntryKind::File;
        break;
      case DT_LNK:
        kind = EntryKind::Link;
        break;
      case DT_UNKNOWN: {
        struct stat st;
        kind = ::fstatat(::dirfd(d), n, &st, AT_SYMLINK_NOFOLLOW) == 0 ? KindOf(st.st_mode) : EntryKind::Unreadable;
        break;
      }
      default:
        kind = EntryKind::Other;
    }
    Listed::Entry entry;
    entry.at = static_cast<uint32_t>(out->text.size());
    out->text.append(n);
    if (kind == EntryKind::Directory) out->text.push_back('/');
    entry.size = static_cast<uint32_t>(out->text.size() - entry.at);
    entry.kind = kind;
    out->entries.push_back(entry);
  }
  ::closedir(d);
  std::sort(out->entries.begin(), out->entries.end(),
            [out](const Listed::Entry& a, const Listed::Entry& b) { return out->Key(a) < out->Key(b); });
  return true;
}

// `path` is the buffer of the whole walk: it holds the directory's path on the way in and out.
void VisitPaths(std::string& path, EntryKind kind, const EntryFn& fn) {
  if (fn(path, kind) == WalkAction::SkipDir || kind != EntryKind::Directory) return;
  Listed listed;
  if (!ReadListed(path, &listed)) return;
  const size_t keep = path.size();
  if (path.empty() || path.back() != '/') path.push_back('/');
  const size_t base = path.size();
  for (const auto& e : listed.entries) {
    std::string_view name = listed.Key(e);
    if (e.kind == EntryKind::Directory) name.remove_suffix(1);
    path.resize(base);
    path.append(name);
    VisitPaths(path, e.kind, fn);
  }
  path.resize(keep);
}

}  // namespace

void WalkPaths(const std::string& root, const EntryFn& fn) {
  struct stat st;
  std::string path = root;
  VisitPaths(path, ::lstat(root.c_str(), &st) == 0 ? KindOf(st.st_mode) : EntryKind::Unreadable, fn);
}

FolderStat::~FolderStat() { Close(); }

void FolderStat::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  folder_.clear();
}

bool FolderStat::Stat(const std::string& path, size_t name_at, struct stat* st) {
  if (name_at == 0 || name_at >= path.size()) return ::stat(path.c_str(), st) == 0;
  const std::string_view folder(path.data(), name_at);
  if (fd_ < 0 || folder != folder_) {
    if (fd_ >= 0) ::close(fd_);
    folder_.assign(folder);
    fd_ = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  }
  if (fd_ < 0) return ::stat(path.c_str(), st) == 0;
  return ::fstatat(fd_, path.c_str() + name_at, st, 0) == 0;
}

void WalkTree(const std::string& root, const WalkFn& fn) {
  struct stat st;
  const bool known = ::lstat(root.c_str(), &st) == 0;
  Visit(root, known ? &st : nullptr, fn);
}

FileStamp StampOf(const std::string&, const struct stat& st) {
  return FileStamp{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), static_cast<int64_t>(st.st_size),
                   StatMtimeNs(st), StatCtimeNs(st)};
}

}  // namespace vesk::platform
