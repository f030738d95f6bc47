// Directory walk: visits `root` and the tree below it in lexical order without following
// symbolic links. Pure function over the file system; safe from any thread.
#pragma once

#include <sys/stat.h>

#include <cstdint>

#include <functional>
#include <string>

namespace vesk::platform {

enum class WalkAction { Continue, SkipDir };

// `info` is the entry's own status (lstat), or nullptr when it could not be read. Returning
// SkipDir for a directory keeps the walk out of it; for other entries it means Continue.
using WalkFn = std::function<WalkAction(const std::string& path, const struct stat* info)>;

// Calls `fn` for `root` first, then for every entry below it, depth first, names in byte
// order. Directories that cannot be read are reported and not entered.
void WalkTree(const std::string& root, const WalkFn& fn);

// What a directory entry is, as far as the directory itself tells (no status query where the
// system's directory entry says it; links are not followed).
enum class EntryKind { Unreadable, Directory, File, Link, Other };

// `path` is valid for the call only (one buffer serves the whole walk).
using EntryFn = std::function<WalkAction(const std::string& path, EntryKind kind)>;

// Calls `fn` for `root` first, then for every entry below it, depth first, in the byte order
// of the paths below `root` written with '/': a directory's entries are placed as if its name
// ended in '/', so "a.txt" comes before "a/b" ('.' sorts before '/') and "a0" after it. This is
// the order in which a container lists the objects named by those paths. Directories that
// cannot be read are not entered; links and, on Windows, reparse points are not entered.
void WalkPaths(const std::string& root, const EntryFn& fn);

// Status queries (links followed) for a caller that asks for many files of one folder in a
// row: the folder stays open and each file is looked up by its name in it, not through its
// whole path again. One thread at a time.
class FolderStat {
 public:
  FolderStat() = default;
  ~FolderStat();
  FolderStat(const FolderStat&) = delete;
  FolderStat& operator=(const FolderStat&) = delete;
  // The status of `path`, whose own name starts at `name_at` (after the folder's path and its
  // separator); false when it cannot be read.
  bool Stat(const std::string& path, size_t name_at, struct stat* st);
  // Lets go of the open folder.
  void Close();

 private:
  std::string folder_;
  int fd_ = -1;
};

// Nanoseconds of a status time (whole seconds on Windows, whose runtime's stat has no more).
// The fields holding them are spelled per system.
#if defined(_WIN32)
inline int64_t StatMtimeNs(const struct stat& st) { return static_cast<int64_t>(st.st_mtime) * 1000000000; }
inline int64_t StatCtimeNs(const struct stat& st) { return static_cast<int64_t>(st.st_ctime) * 1000000000; }
#else
inline int64_t TimespecNs(const struct timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec; }
#if defined(__APPLE__)
inline int64_t StatMtimeNs(const struct stat& st) { return TimespecNs(st.st_mtimespec); }
inline int64_t StatCtimeNs(const struct stat& st) { return TimespecNs(st.st_ctimespec); }
#else
inline int64_t StatMtimeNs(const struct stat& st) { return TimespecNs(st.st_mtim); }
inline int64_t StatCtimeNs(const struct stat& st) { return TimespecNs(st.st_ctim); }
#endif
#endif

}  // namespace vesk::platform
