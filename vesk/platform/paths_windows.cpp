// Folder lookups on Windows.
#include "vesk/platform/windows_util.h"

#include <shlobj.h>

#include "vesk/platform/paths.h"

namespace vesk::platform {

const char* PlatformName() { return "windows"; }

std::string ExecutablePath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return "";
    // A result that fills the whole buffer was cut off, so the size doubles and the call is
    // repeated: 260, 520 and so on up to 33280, where the check against 32768 gives up.
    if (n < buf.size()) {
      buf.resize(n);
      return win::Narrow(buf);
    }
    if (buf.size() >= 32768) return "";
    buf.resize(buf.size() * 2);
  }
}

std::string ExecutableFolder() {
  std::string exe = ExecutablePath();
  auto sep = exe.find_last_of("\\/");
  // Also covers the empty path that ExecutablePath returns on failure.
  if (sep == std::string::npos) return "";
  return exe.substr(0, sep);
}

std::string HostName() {
  wchar_t name[256];
  DWORD n = 256;
  // `n` goes in as the capacity and comes back as the length without the terminator.
  if (!::GetComputerNameExW(ComputerNameDnsHostname, name, &n)) return "";
  return win::Narrow(name, n);
}

std::string HomeFolder(std::string* error) {
  wchar_t* path = nullptr;
  // The shell allocates `path`, so it is freed on both branches; an empty conversion still falls
  // through to USERPROFILE.
  if (SUCCEEDED(::SHGetKnownFolderPath(FOLDERID_Profile, 0, nullptr, &path)) && path) {
    std::string home = win::Narrow(path, wcslen(path));
    ::CoTaskMemFree(path);
    if (!home.empty()) return home;
  } else if (path) {
    ::CoTaskMemFree(path);
  }
  if (const wchar_t* profile = ::_wgetenv(L"USERPROFILE"); profile && *profile)
    return win::Narrow(profile, wcslen(profile));
  if (error) *error = "%USERPROFILE% is not defined";
  return "";
}

}  // namespace vesk::platform
