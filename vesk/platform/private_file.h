// Files and folders that only their owner may read: the configuration file that holds the
// cluster key, the hash cache that lists every file of a folder. Safe from any thread.
//
// POSIX: files mode 0600 and folders 0700, whatever the umask. Windows: a protected access list
// that grants SYSTEM and the Administrators group full control and nobody else anything.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "vesk/base/error.h"

namespace vesk::platform {

// Creates the file `path`, which must not exist (a link there is not followed), readable and
// writable by its owner only, and writes `data` into it. A file left half written is removed.
[[nodiscard]] Error CreatePrivateFile(const std::string& path, std::string_view data);

// Creates `path` and the folders missing above it, each searchable by its owner only. Folders
// that exist are left as they are.
[[nodiscard]] Error CreatePrivateFolders(const std::string& path);

// The file's permissions as the system writes them ("0644") when users other than its owner
// may read it; nothing when only the owner may, or when the file cannot be queried. On Windows
// always nothing: access lists have no short text and are left to the installer.
std::optional<std::string> ModeWhenOthersRead(const std::string& path);

}  // namespace vesk::platform
