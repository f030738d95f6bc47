// Whole-file replacement on Windows: a temporary file beside the target, flushed, then moved
// over the target with MoveFileEx (replace existing, write through).
#include "vesk/platform/windows_util.h"

#include <chrono>
#include <cstring>
#include <thread>

#include "vesk/base/format.h"
#include "vesk/platform/atomic_file.h"

namespace vesk::platform {

namespace {

// The same texts as on other systems ("No such file or directory"), from the system's code.
Error Fail(const std::string& op, const std::string& path, DWORD code) {
  return Error(Format("%s %s: %s", op, path, std::strerror(win::ErrnoOf(code))));
}

// Moves `from` over `to`. A reader that has `to` open without delete sharing makes the
// replacement fail for as long as it holds the file: tried again for up to 2 seconds.
bool ReplaceFile(const std::wstring& from, const std::wstring& to, DWORD* error) {
  for (int attempt = 0;; ++attempt) {
    if (::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return true;
    *error = ::GetLastError();
    if ((*error != ERROR_ACCESS_DENIED && *error != ERROR_SHARING_VIOLATION) || attempt >= 400) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace

Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  std::wstring target = win::Widen(path);
  std::wstring tmp;
  win::Handle file;
  for (int attempt = 0; attempt < 100 && !file.valid(); ++attempt) {
    tmp = target + win::Widen(Format(".tmp-%d-%d", static_cast<int64_t>(::GetCurrentProcessId()),
                                     static_cast<int64_t>(::GetTickCount64() + attempt)));
    file.Reset(::CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid() && ::GetLastError() != ERROR_FILE_EXISTS) break;
  }
  if (!file.valid()) return Fail("open", win::Narrow(tmp), ::GetLastError());
  auto abandon = [&](const char* op, DWORD code) {
    file.Reset();
    ::DeleteFileW(tmp.c_str());
    return Fail(op, win::Narrow(tmp), code);
  };
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    DWORD part = left > 0x40000000u ? 0x40000000u : static_cast<DWORD>(left);
    DWORD wrote = 0;
    if (!::WriteFile(file.get(), p, part, &wrote, nullptr)) return abandon("write", ::GetLastError());
    p += wrote;
    left -= wrote;
  }
  if (!::FlushFileBuffers(file.get())) return abandon("sync", ::GetLastError());
  file.Reset();
  // Windows has only a read-only bit: a mode without any write permission sets it.
  if ((mode & 0222) == 0) ::SetFileAttributesW(tmp.c_str(), FILE_ATTRIBUTE_READONLY);
  DWORD code = 0;
  if (!ReplaceFile(tmp, target, &code)) {
    ::DeleteFileW(tmp.c_str());
    return Fail("rename", path, code);
  }
  return Error();
}

}  // namespace vesk::platform
