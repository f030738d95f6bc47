// The executable swap on Windows: the running program's file is moved aside, never replaced.
#include <filesystem>

#include "vesk/base/format.h"
#include "vesk/platform/exe_swap.h"
#include "vesk/platform/file.h"
#include "vesk/platform/windows_util.h"

namespace vesk::platform {

namespace {

Error Move(const std::string& from, const std::string& to) {
  std::wstring f = win::Widen(from), t = win::Widen(to);
  if (::MoveFileExW(f.c_str(), t.c_str(), MOVEFILE_WRITE_THROUGH)) return Error();
  return Error(Format("rename %s %s: %s", from, to, win::SystemMessage(::GetLastError())));
}

}  // namespace

Error SwapExecutable(const std::string& staged, const std::string& exe, const std::string& old) {
  std::error_code ec;
  std::filesystem::remove(std::filesystem::path(win::Widen(old)), ec);
  if (Error err = Move(exe, old); !err.ok()) return err;
  if (Error err = Move(staged, exe); !err.ok()) {
    if (Error back = Move(old, exe); !back.ok())
      return Error(Format("update and recovery errors: %q %q", err.message(), back.message()));
    return err;
  }
  // Windows keeps the running program's file: hidden when it cannot be removed.
  const std::wstring w = win::Widen(old);
  if (!::DeleteFileW(w.c_str())) HideFile(old);
  return Error();
}

void RecoverSwapLeftovers(const std::string& staged, const std::string& exe, const std::string& old) {
  const std::filesystem::path e(win::Widen(exe)), o(win::Widen(old)), s(win::Widen(staged));
  std::error_code ec;
  if (!std::filesystem::exists(e, ec) && !ec && std::filesystem::is_regular_file(o, ec)) (void)Move(old, exe);
  std::filesystem::remove(s, ec);
  const std::wstring w = o.wstring();
  ::DeleteFileW(w.c_str());  // fails while that program still runs; it stays hidden then
}

}  // namespace vesk::platform
