// Folder and machine lookups the entry, the self-update and the dedup purge need. Safe from any thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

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

// The file system's path for `utf8`. Narrow strings in this program are UTF-8, and path texts
// taken from a std::filesystem::path go back the same way; but on Windows the C++ library reads a
// narrow string byte by byte, so a name with other than ASCII letters would name another file.
// Every std::filesystem call that touches the disk takes its path from here.
inline std::filesystem::path FsPath(std::string_view utf8) {
#if defined(_WIN32)
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
#else
  return std::filesystem::path(utf8);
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
