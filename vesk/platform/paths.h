// Folder and machine lookups the entry, the self-update and the dedup purge need. Safe from any thread.
#pragma once

#include <string>

namespace vesk::platform {

// The characters that separate the parts of a path: '/' everywhere, '\\' too on Windows.
#if defined(_WIN32)
inline constexpr const char* kPathSeparators = "\\/";
#else
inline constexpr const char* kPathSeparators = "/";
#endif
inline bool IsPathSeparator(char c) {
#if defined(_WIN32)
  return c == '/' || c == '\\';
#else
  return c == '/';
#endif
}

// Lower-case platform name: "linux", "darwin", "windows", "freebsd" or another.
const char* PlatformName();
// Folder that holds the running executable; empty when it cannot be found.
std::string ExecutableFolder();
// Full path of the running executable; empty when it cannot be found.
std::string ExecutablePath();
// This machine's host name; empty when unknown.
std::string HostName();
// The current user's home folder; empty with an error text in `error` when unknown.
std::string HomeFolder(std::string* error);

}  // namespace vesk::platform
