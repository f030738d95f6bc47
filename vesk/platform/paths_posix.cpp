/*
 * Answers where the program runs: platform name, executable, host and home folder, with the branch
 * for each system picked at compile time. The executable's folder is cut from its full path, so a
 * failed path lookup makes both empty. Nothing is cached; each call asks the system again.
 */
#include "vesk/platform/paths.h"

#include <pwd.h>
#include <unistd.h>

#if defined(__APPLE__)
#include <mach-o/dyld.h>
#elif defined(__FreeBSD__)
#include <sys/sysctl.h>
#include <sys/types.h>
#endif

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace vesk::platform {

const char* PlatformName() {
#if defined(__linux__)
  return "linux";
#elif defined(__APPLE__)
  return "darwin";
#elif defined(__FreeBSD__)
  return "freebsd";
#elif defined(_WIN32)
  return "windows";
#else
  return "unknown";
#endif
}

std::string ExecutablePath() {
#if defined(__linux__)
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return "";
  return p.string();
#elif defined(__APPLE__)
  // The path the program was started by, possibly through links: resolved to the file itself.
  uint32_t size = 0;
  ::_NSGetExecutablePath(nullptr, &size);
  std::string buf(size, '\0');
  // The call with a null buffer only stored the needed size; this one fills the buffer.
  if (size == 0 || ::_NSGetExecutablePath(buf.data(), &size) != 0) return "";
  std::error_code ec;
  // c_str() ends the path at the first NUL, leaving out the buffer's padding.
  auto p = std::filesystem::canonical(buf.c_str(), ec);
  return ec ? std::string() : p.string();
#elif defined(__FreeBSD__)
  // The last element, -1, selects the calling process.
  int mib[4] = {CTL_KERN, KERN_PROC, KERN_PROC_PATHNAME, -1};
  char buf[4096];
  size_t len = sizeof buf;
  if (::sysctl(mib, 4, buf, &len, nullptr, 0) != 0 || len == 0) return "";
  return std::string(buf, strnlen(buf, len));
#else
  return "";
#endif
}

std::string ExecutableFolder() {
  std::string exe = ExecutablePath();
  if (exe.empty()) return "";
  return std::filesystem::path(exe).parent_path().string();
}

std::string HostName() {
  char host[256] = {0};
  // The last byte is held back and stays zero, so even a cut-off name is terminated.
  if (::gethostname(host, sizeof host - 1) != 0) return "";
  return host;
}

std::string HomeFolder(std::string* error) {
  const char* home = std::getenv("HOME");
  // An empty HOME counts as unset and falls through to the user database.
  if (home && *home) return home;
  struct passwd* pw = ::getpwuid(::getuid());
  if (pw && pw->pw_dir) return pw->pw_dir;
  if (error) *error = "$HOME is not defined";
  return "";
}

}  // namespace vesk::platform
