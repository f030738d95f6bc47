/*
 * Turns directory snapshots and vnode note bits into file events. ListDirectory takes a snapshot,
 * and ListingChanges compares two of them by name and by device and inode. The two note functions
 * map bits directly to event kinds and need no listing.
 */
#include "vesk/platform/vnode_events.h"

#include <sys/stat.h>

#include "vesk/platform/walk.h"

namespace vesk::platform {

DirListing ListDirectory(const std::string& dir) {
  DirListing out;
  // Skips the directory and its separator: for "/w", "/w/a.txt" is cut at 3 and leaves "a.txt".
  const size_t name_at = dir.size() + 1;
  WalkTree(dir, [&](const std::string& path, const struct stat* st) {
    if (path == dir) return WalkAction::Continue;
    if (!st || path.size() <= name_at) return WalkAction::SkipDir;
    EntryState e;
    e.dev = static_cast<uint64_t>(st->st_dev);
    e.ino = static_cast<uint64_t>(st->st_ino);
    e.size = static_cast<int64_t>(st->st_size);
    e.mtime_ns = StatMtimeNs(*st);
    e.dir = S_ISDIR(st->st_mode);
    e.regular = S_ISREG(st->st_mode);
    out[path.substr(name_at)] = e;
    return WalkAction::SkipDir;  // the entries directly inside only
  });
  return out;
}

std::vector<FsEvent> ListingChanges(const std::string& dir, const DirListing& before, const DirListing& after,
                                    const std::set<FileKey>& moved) {
  // A file that shows up under a new name: the same inode, size and modification time (a rename
  // keeps them; a new file given the inode of one just removed has its own time).
  std::map<FileKey, const EntryState*> appeared;
  for (const auto& [name, e] : after) {
    auto it = before.find(name);
    // Only new names and names now held by another file count. A hard link present in both
    // listings therefore does not turn the removal of its other name into a rename.
    if (it == before.end() || it->second.dev != e.dev || it->second.ino != e.ino) appeared[{e.dev, e.ino}] = &e;
  }
  auto moved_here = [&](const FileKey& key, const EntryState& was) {
    auto it = appeared.find(key);
    return it != appeared.end() && it->second->size == was.size && it->second->mtime_ns == was.mtime_ns;
  };
  auto full = [&](const std::string& name) { return dir + "/" + name; };

  std::vector<FsEvent> gone, creates, writes;
  for (const auto& [name, was] : before) {
    auto it = after.find(name);
    FileKey key{was.dev, was.ino};
    if (it == after.end()) {
      // Renaming a to b gives a rename for a here and a create for b below. A file moved out of
      // the directory is recognised only through `moved`.
      bool renamed = moved_here(key, was) || moved.count(key) > 0;
      gone.push_back(FsEvent{full(name), renamed ? kRename : kRemove});
      continue;
    }
    const EntryState& now = it->second;
    // A replaced file gives a single create, with no remove or write for the name.
    if (now.dev != was.dev || now.ino != was.ino)
      creates.push_back(FsEvent{full(name), kCreate});
    else if (!now.dir && (now.size != was.size || now.mtime_ns != was.mtime_ns))
      writes.push_back(FsEvent{full(name), kWrite});
  }
  for (const auto& [name, e] : after)
    if (!before.count(name)) creates.push_back(FsEvent{full(name), kCreate});
  gone.insert(gone.end(), creates.begin(), creates.end());
  gone.insert(gone.end(), writes.begin(), writes.end());
  return gone;
}

uint32_t FileNoteOps(uint32_t notes) { return (notes & (kNoteWrite | kNoteExtend)) ? uint32_t{kWrite} : 0u; }

uint32_t RootNoteOps(uint32_t notes) {
  // Deletion wins when both kinds of note are set.
  if (notes & kNoteDelete) return uint32_t{kRemove};
  if (notes & (kNoteRename | kNoteRevoke)) return uint32_t{kRename};
  return 0;
}

}  // namespace vesk::platform
