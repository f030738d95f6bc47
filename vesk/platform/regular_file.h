// Reading and removing the files of a watched folder without being caught by what replaced
// them: a file is opened only when it is a regular file (a pipe or a device renamed over a
// name would block a reader for ever or never end), and a file is removed only when it is still
// the one that was verified (an editor's atomic save may have put another file under the name).
// Safe from any thread.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <string>

#include "vesk/base/error.h"
#include "vesk/platform/file_stamp.h"

namespace vesk::platform {

// Opens `path` read-only without waiting on it and keeps it only when the opened descriptor is
// a regular file (on Windows: a disk file). The descriptor is in ordinary blocking mode and is
// not inherited. Errors: not found, i/o, or unsupported ("not a regular file") for anything
// else; the descriptor is then closed.
[[nodiscard]] Result<int> OpenRegularFile(const std::string& path);

// Removes `path` when `same` accepts the file it names at the moment of removal: the file is
// first renamed to a private name in the same folder, its stamp (links followed) is read
// there, and it is then removed, or renamed back when `same` refuses it. A refused file comes
// back without replacing a file that appeared under the name meanwhile; should one have, it
// stays under the private name, which the error names. Errors: conflict when `same` refused,
// else what the file system said ("remove <path>: <reason in lower case>", as the removal's log
// line always read).
[[nodiscard]] Error RemoveIfSame(const std::string& path, const std::function<bool(const FileStamp&)>& same);

// True for a name RemoveIfSame uses for a file on its way out; the folder service passes such
// names over.
bool IsRemovalName(std::string_view base_name);

// Tests only: called with the path right before OpenRegularFile opens it, and right before
// RemoveIfSame renames it (nullptr: nothing).
void SetBeforeOpenForTest(std::function<void(const std::string&)> fn);
void SetBeforeRemoveForTest(std::function<void(const std::string&)> fn);

namespace internal {
// A fresh private name beside `path` that IsRemovalName recognises: ".vesk-removing-" and 16
// random hexadecimal digits, in the same folder.
std::string RemovalName(const std::string& path);
void BeforeOpen(const std::string& path);
void BeforeRemove(const std::string& path);
}  // namespace internal

}  // namespace vesk::platform
