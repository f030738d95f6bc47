// The Windows forms of the POSIX calls declared in posix_windows.h, and the shared Windows
// helpers of this layer.
#include "vesk/platform/posix_windows.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iomanip>
#include <locale>
#include <sstream>

#include "vesk/base/format.h"
#include "vesk/platform/windows_util.h"

#include <bcrypt.h>

namespace vesk::platform::win {

std::wstring Widen(const std::string& s) {
  // The conversion call rejects a length of zero, so empty text is answered here.
  if (s.empty()) return std::wstring();
  // The first call only measures and the second writes. As the length is passed explicitly, no
  // terminator is counted: the two UTF-8 bytes of "é" give n = 1.
  int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

// The reverse of Widen, with the same measure-then-write pair. `len` counts wchar_t units, not
// bytes, and `s` need not be terminated.
std::string Narrow(const wchar_t* s, size_t len) {
  if (len == 0) return std::string();
  int n = ::WideCharToMultiByte(CP_UTF8, 0, s, static_cast<int>(len), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, s, static_cast<int>(len), out.data(), n, nullptr, nullptr);
  return out;
}

std::string Narrow(const std::wstring& s) { return Narrow(s.data(), s.size()); }

std::string SystemMessage(DWORD code) {
  wchar_t* text = nullptr;
  DWORD n =
      ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  // A code the system has no text for still gives a usable message: 12345 would become "error
  // 12345".
  std::string message = n && text ? Narrow(text, n) : Format("error %d", static_cast<int64_t>(code));
  if (text) ::LocalFree(text);
  // System texts end in a line break, which would split the log lines and errors they are put
  // into.
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == ' '))
    message.pop_back();
  return message;
}

Error SystemError(const std::string& what, DWORD code) { return Error(what + ": " + SystemMessage(code)); }

// Folds many system codes into the few errno values callers test for; a code not listed becomes
// EIO, so a failure never maps to 0.
int ErrnoOf(DWORD code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_NETPATH:
    case ERROR_INVALID_DRIVE:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return EACCES;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    case ERROR_DIRECTORY:
      return ENOTDIR;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return ENOMEM;
    default:
      return EIO;
  }
}

}  // namespace vesk::platform::win

using vesk::platform::win::ErrnoOf;

ssize_t pread(int fd, void* buf, size_t n, off_t offset) {
  HANDLE h = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
  if (h == INVALID_HANDLE_VALUE) {
    errno = EBADF;
    return -1;
  }
  OVERLAPPED at{};
  // The 64-bit offset travels in two halves: 0x180000000 becomes Offset 0x80000000 and OffsetHigh
  // 1.
  at.Offset = static_cast<DWORD>(static_cast<uint64_t>(offset) & 0xffffffffu);
  at.OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(offset) >> 32);
  // One call reads at most 1 GiB, which also keeps the count within a DWORD; a caller wanting more
  // has to loop, as after any short read.
  DWORD want = n > 0x40000000u ? 0x40000000u : static_cast<DWORD>(n);
  DWORD got = 0;
  if (!::ReadFile(h, buf, want, &got, &at)) {
    DWORD code = ::GetLastError();
    // Reading at or past the end is an error to ReadFile when an offset is given, but plain end of
    // file, 0, to a pread caller.
    if (code == ERROR_HANDLE_EOF) return 0;
    errno = ErrnoOf(code);
    return -1;
  }
  return static_cast<ssize_t>(got);
}

char* realpath(const char* path, char* resolved) {
  using vesk::platform::win::Narrow;
  using vesk::platform::win::Widen;
  std::wstring wide = Widen(path);
  // Asks for no access rights, since only the name is wanted, and shares everything so that other
  // users of the file are not disturbed. Without FILE_FLAG_BACKUP_SEMANTICS a folder could not be
  // opened.
  vesk::platform::win::Handle h(::CreateFileW(wide.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                              nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h.valid()) {
    errno = ErrnoOf(::GetLastError());
    return nullptr;
  }
  std::wstring out(MAX_PATH, L'\0');
  DWORD n = ::GetFinalPathNameByHandleW(h.get(), out.data(), static_cast<DWORD>(out.size()), FILE_NAME_NORMALIZED);
  // On success `n` is the length without the terminator, so it is below the buffer size; a larger
  // value is the size needed, and the call is repeated with that room.
  if (n >= out.size()) {
    out.resize(n + 1);
    n = ::GetFinalPathNameByHandleW(h.get(), out.data(), static_cast<DWORD>(out.size()), FILE_NAME_NORMALIZED);
  }
  if (n == 0 || n >= out.size()) {
    // Fall back to the absolute form of the name as given.
    n = ::GetFullPathNameW(wide.c_str(), static_cast<DWORD>(out.size()), out.data(), nullptr);
    if (n >= out.size()) {
      out.resize(n + 1);
      n = ::GetFullPathNameW(wide.c_str(), static_cast<DWORD>(out.size()), out.data(), nullptr);
    }
    if (n == 0) {
      errno = ErrnoOf(::GetLastError());
      return nullptr;
    }
  }
  out.resize(n);
  // \\?\C:\x -> C:\x and \\?\UNC\server\share -> \\server\share.
  if (out.rfind(L"\\\\?\\UNC\\", 0) == 0) {
    // The UNC form is tested first because the shorter prefix matches it too. Its 8 characters go
    // and the two leading backslashes are put back.
    out = L"\\\\" + out.substr(8);
  } else if (out.rfind(L"\\\\?\\", 0) == 0) {
    out = out.substr(4);
  }
  std::string narrow = Narrow(out);
  // A caller's buffer must hold the whole UTF-8 path and its terminator; with null, the result is
  // allocated by malloc and the caller frees it.
  if (resolved) {
    std::memcpy(resolved, narrow.c_str(), narrow.size() + 1);
    return resolved;
  }
  char* copy = static_cast<char*>(std::malloc(narrow.size() + 1));
  if (!copy) {
    errno = ENOMEM;
    return nullptr;
  }
  std::memcpy(copy, narrow.c_str(), narrow.size() + 1);
  return copy;
}

char* strptime(const char* text, const char* format, struct tm* tm) {
  std::istringstream in(text);
  // The classic locale keeps month and day names English whatever the program's global locale is.
  in.imbue(std::locale::classic());
  in >> std::get_time(tm, format);
  if (in.fail()) return nullptr;
  // A stream read to its end no longer gives a position, so the whole length is used then. For
  // "12:30Z" with "%H:%M" the parse stops early and the result points at "Z".
  std::streamoff used =
      in.eof() ? static_cast<std::streamoff>(std::strlen(text)) : static_cast<std::streamoff>(in.tellg());
  return const_cast<char*>(text) + used;
}

// Overwrites the last six characters of `tmpl` in place, so it must be writable; the returned
// pointer is `tmpl` itself.
char* mkdtemp(char* tmpl) {
  size_t n = std::strlen(tmpl);
  if (n < 6 || std::strcmp(tmpl + n - 6, "XXXXXX") != 0) {
    errno = EINVAL;
    return nullptr;
  }
  static const char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  for (int attempt = 0; attempt < 100; ++attempt) {
    unsigned char random[6];
    if (!BCRYPT_SUCCESS(::BCryptGenRandom(nullptr, random, sizeof random, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
      errno = EIO;
      return nullptr;
    }
    // Each random byte picks one of 36 characters, for example 40 % 36 = 4, which is 'e'. A retry
    // overwrites the same six places.
    for (int i = 0; i < 6; ++i) tmpl[n - 6 + i] = kChars[random[i] % 36];
    if (::_mkdir(tmpl) == 0) return tmpl;
    // Only a name already taken is worth another try; other failures, such as a missing parent
    // folder, would repeat.
    if (errno != EEXIST) return nullptr;
  }
  errno = EEXIST;
  return nullptr;
}
