// What the kqueue notifier (macOS, FreeBSD) makes of the kernel's vnode notes. kqueue tells
// only that a watched directory or file changed, not which entry: a changed directory is listed
// again and its listing compared with the last one. These pieces make no kqueue call, so they
// build and are tested on every system. Plain functions and values; safe from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "vesk/platform/notifier.h"

namespace vesk::platform {

// One entry of a directory as its last listing saw it (links not followed).
struct EntryState {
  uint64_t dev = 0;
  uint64_t ino = 0;
  int64_t size = 0;
  int64_t mtime_ns = 0;
  bool dir = false;
  bool regular = false;  // a regular file: the notifier watches it for writes

  bool operator==(const EntryState&) const = default;
};
using DirListing = std::map<std::string, EntryState>;  // entry name -> state
using FileKey = std::pair<uint64_t, uint64_t>;         // device, inode

// The entries directly inside `dir`, by name; empty when it cannot be read.
DirListing ListDirectory(const std::string& dir);

// The vnode notes the notifier asks for, in the system's own bits translated by the caller.
enum VnodeNote : uint32_t {
  kNoteDelete = 1u << 0,  // unlinked
  kNoteWrite = 1u << 1,   // contents written; for a directory: an entry added, removed or renamed
  kNoteExtend = 1u << 2,  // grew
  kNoteAttrib = 1u << 3,  // status changed
  kNoteRename = 1u << 4,  // renamed
  kNoteRevoke = 1u << 5,  // access revoked, or its volume unmounted
};

// The events that turn `before` into `after`, the listings of directory `dir`, in the order the
// other notifiers use: renames and removals, then creations, then writes. A name gone whose
// file shows up under a new name in `after` (same device, inode, size and modification time:
// a removed file's inode may be given to a new one at once), or whose file is in `moved` (it
// reported its own rename), gives a rename event; any other name gone a remove event. A new name, or a name now
// held by another file, gives a create event; a file whose size or modification time changed a
// write event. Directories give no write events.
std::vector<FsEvent> ListingChanges(const std::string& dir, const DirListing& before, const DirListing& after,
                                    const std::set<FileKey>& moved = {});

// Event kinds for the notes of a watched file: a write or growth is a write; removal and rename
// are reported by its directory's listing, a status change by nothing (as on Linux).
uint32_t FileNoteOps(uint32_t notes);

// Event kinds for the notes of the watched root itself: removed, or renamed (or its volume
// gone), as the Linux notifier reports a root deleted or moved away.
uint32_t RootNoteOps(uint32_t notes);

}  // namespace vesk::platform
