// What a restore needs of the file system: whether an object name can become a path below the
// target folder, creating the file a download goes into without following a link planted at
// its path, and setting a file's modification time. Pure functions and calls on a descriptor
// the caller owns; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "vesk/base/error.h"

namespace vesk::platform {

// The object name as a relative path with '/' between its parts, or an error (kInvalidInput)
// saying why it would not stay below the folder: an empty name or part ("a//b", a trailing
// "/"), "." or "..", an absolute path, a NUL byte. With `windows` also a backslash, a colon
// (drive letters, alternate streams), a part ending in a dot or a blank, and the device names
// (CON, NUL, COM1, ...). SafeRelativePath applies the rules of the system it runs on.
[[nodiscard]] Result<std::string> SafeRelativePathFor(std::string_view object_name, bool windows);
[[nodiscard]] Result<std::string> SafeRelativePath(std::string_view object_name);

// Opens `path` for writing from its start, creating it (mode 0666 before the umask) or
// truncating it; a symbolic link at `path` is refused, never followed.
[[nodiscard]] Result<int> OpenRestoreFile(const std::string& path);

// Sets the modification time of the open file `fd` to `ns` nanoseconds since the epoch; the
// access time becomes now.
[[nodiscard]] Error SetModificationTime(int fd, int64_t ns);

}  // namespace vesk::platform
