// Whole-file replacement on Windows: a temporary file beside the target, flushed, then moved
// over the target with MoveFileEx (replace existing, write through).
#include "vesk/platform/windows_util.h"

#include "vesk/base/format.h"
#include "vesk/platform/atomic_file.h"

namespace vesk::platform {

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
  if (!file.valid()) return win::SystemError("open " + win::Narrow(tmp), ::GetLastError());
  auto abandon = [&](const char* op, DWORD code) {
    file.Reset();
    ::DeleteFileW(tmp.c_str());
    return win::SystemError(Format("%s %s", op, win::Narrow(tmp)), code);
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
  if (!::MoveFileExW(tmp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    DWORD code = ::GetLastError();
    ::DeleteFileW(tmp.c_str());
    return win::SystemError("rename " + path, code);
  }
  return Error();
}

}  // namespace vesk::platform
