// The POSIX names the agent's file code uses, for the Windows build. The build includes this
// header before every source file of the project (never on other systems), so code that opens,
// reads and inspects files keeps one form for every system. With _FILE_OFFSET_BITS=64 the C
// runtime's `struct stat` and off_t are 64-bit; times in `struct stat` have whole seconds.
// Narrow strings are UTF-8: the executables' manifest makes UTF-8 the process's code page.
// Everything here is safe from any thread.
#pragma once

#if defined(_WIN32)

#include <direct.h>
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

#ifdef __cplusplus
#include <cstddef>
#endif

// Descriptors are opened in binary mode and are not inherited by child processes.
#ifndef O_CLOEXEC
#define O_CLOEXEC (_O_NOINHERIT | _O_BINARY)
#endif
// Windows opens no symbolic link through open(); directories cannot be opened as descriptors.
#ifndef O_NOFOLLOW
#define O_NOFOLLOW 0
#endif
#ifndef O_DIRECTORY
#define O_DIRECTORY 0
#endif
// The runtime's stat never reports a symbolic link.
#ifndef S_ISLNK
#define S_ISLNK(m) 0
#endif
#ifndef lstat
#define lstat stat
#endif

#ifdef __cplusplus

using uid_t = int;

// Files carry no POSIX owner: stat reports 0, and so does this.
inline uid_t geteuid() { return 0; }

// Flushes a file's data to disk.
inline int fsync(int fd) { return _commit(fd); }

// mkdir with a mode, as on POSIX; Windows folders have no mode bits.
inline int mkdir(const char* path, mode_t) { return _mkdir(path); }

// struct tm in UTC to seconds since the epoch.
inline time_t timegm(struct tm* t) { return _mkgmtime(t); }

// Parses `text` by `format` (the C++ library's std::get_time conversions) into `tm`; returns
// where parsing stopped, or null when the text does not match.
char* strptime(const char* text, const char* format, struct tm* tm);

// Reads `n` bytes at `offset` without moving the descriptor's position (as far as other
// readers of the same descriptor can tell: the read itself is positioned).
ssize_t pread(int fd, void* buf, size_t n, off_t offset);

// Replaces the trailing XXXXXX of `tmpl` and creates that folder; null with errno set when no
// name could be made.
char* mkdtemp(char* tmpl);

// The absolute path with symbolic links and junctions resolved, in a malloc'ed buffer (when
// `resolved` is null); null with errno set when the path does not exist.
char* realpath(const char* path, char* resolved);

#endif  // __cplusplus

#endif  // _WIN32
