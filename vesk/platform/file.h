// The file seam: every read and write loop, errno texts, whole-file reads and writes, folder
// flushes and memory straight from the system, in one place for every layer above. The
// common calls are in file.cpp; what differs per system is in file_posix.cpp and
// file_windows.cpp. Everything here is safe from any thread (on distinct descriptors).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "vesk/base/error.h"
#include "vesk/base/system.h"  // WriteAll: the one write loop, shared with the base layer

namespace vesk::platform {

// Writes a whole buffer to a descriptor: 0, or the errno value of the failure. The base layer
// writes its log through the same loop, so it is defined there (vesk/base/system.h).
using vesk::WriteAll;

// How the system's reason is written in an error text.
enum class ReasonCase {
  kAsIs,   // "open /x: No such file or directory"
  kLower,  // "open /x: no such file or directory", as Go's standard library writes it
};

// "<op> <path>: <the system's text for errno value err>". Code kNotFound for ENOENT, kIo
// otherwise.
[[nodiscard]] Error ErrnoError(std::string_view op, std::string_view path, int err,
                               ReasonCase reason = ReasonCase::kAsIs);

// Reads into `buf` until `size` bytes are there or the file ends, repeating short reads and
// reads interrupted by a signal: ReadFull from the descriptor's position, ReadFullAt at
// `offset` (pread: the position stays on POSIX systems; on Windows it moves, so a descriptor
// is read one way or the other, not both). Returns the count read; `*err` is 0, or the errno
// value of the read error that stopped it (the count then says what was read before).
[[nodiscard]] size_t ReadFull(int fd, void* buf, size_t size, int* err);
[[nodiscard]] size_t ReadFullAt(int fd, void* buf, size_t size, int64_t offset, int* err);

// Creates or truncates `path` with `mode` (before the process's file-creation mask) and
// writes `data`, flushed to disk when `sync`. Errors "open|write|sync|close <path>: <reason>";
// a partial file stays behind on failure (the caller decides what to remove).
[[nodiscard]] Error WriteFile(const std::string& path, std::string_view data, int mode, bool sync);

// The whole content of `path`. Errors "open|read <path>: <reason>".
[[nodiscard]] Result<std::string> ReadFile(const std::string& path);

// Makes the names in `dir` durable (a rename into it survives a crash). Best effort: a
// failure is ignored; nothing to do on Windows.
void SyncFolder(const std::string& dir);

// Hides `path` from folder listings: the hidden attribute on Windows; nothing elsewhere, where
// a name starting with a dot is hidden already.
void HideFile(const std::string& path);

// `size` bytes of zeroed read-write memory mapped straight from the system (pages are only
// used once touched), or null. Given back whole with UnmapPages(data, size).
char* MapPages(size_t size);
void UnmapPages(char* data, size_t size);

}  // namespace vesk::platform
