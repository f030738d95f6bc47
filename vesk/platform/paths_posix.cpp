#include "vesk/platform/paths.h"

#include <pwd.h>
#include <unistd.h>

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
  if (::gethostname(host, sizeof host - 1) != 0) return "";
  return host;
}

std::string HomeFolder(std::string* error) {
  const char* home = std::getenv("HOME");
  if (home && *home) return home;
  struct passwd* pw = ::getpwuid(::getuid());
  if (pw && pw->pw_dir) return pw->pw_dir;
  if (error) *error = "$HOME is not defined";
  return "";
}

}  // namespace vesk::platform
