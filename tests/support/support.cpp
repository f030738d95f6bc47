/*
 * Supplies the tests with temporary directories, file helpers, polling and the settings of the
 * Swift server. Platform differences stay inside the functions: on Windows the link and FIFO
 * makers fail with ENOSYS, so callers need no conditional code to compile.
 */
#include "tests/support/support.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <httplib.h>

#include "vesk/platform/paths.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cerrno>

namespace vesk::test {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "vesk-test-XXXXXX").string();
  // mkdtemp creates the directory and replaces the X characters in the buffer itself, hence the
  // writable string.
  char* p = ::mkdtemp(tmpl.data());
  path_ = p ? std::string(p) : tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code form reports failures without throwing, which matters in a destructor.
  std::filesystem::remove_all(path_, ec);
}

bool RunningUnderWine() {
#if defined(_WIN32)
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  // Wine's ntdll exports this function; the one in Windows does not.
  return ntdll && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
  return false;
#endif
}

int MakeSymlink(const std::string& target, const std::string& link) {
#if defined(_WIN32)
  (void)target, (void)link;
  errno = ENOSYS;
  return -1;
#else
  return ::symlink(target.c_str(), link.c_str());
#endif
}

int MakeFifo(const std::string& path) {
#if defined(_WIN32)
  (void)path;
  errno = ENOSYS;
  return -1;
#else
  return ::mkfifo(path.c_str(), 0644);
#endif
}

void PokeFifo(const std::string& path) {
#if defined(_WIN32)
  (void)path;
#else
  // With no reader, a non-blocking open for writing fails at once instead of hanging. With a
  // reader waiting in open, it lets that open finish.
  const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
  if (fd >= 0) ::close(fd);
#endif
}

bool RunsAsRoot() {
#if defined(_WIN32)
  return false;
#else
  return ::geteuid() == 0;
#endif
}

// The condition is checked before the clock, so it runs at least once even with a zero limit. The
// limit does not interrupt a running check.
bool WaitUntil(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

void WriteFile(const std::string& path, const std::string& content) {
  std::filesystem::create_directories(platform::FsPath(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

static std::string Env(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  // A variable that is set but empty counts as unset.
  return (v && *v) ? v : fallback;
}

SwiftEnv LocalSwift() {
  return SwiftEnv{Env("VESK_TEST_SWIFT_AUTH", "http://127.0.0.1:8080/auth/v1.0"),
                  Env("VESK_TEST_SWIFT_USER", "test:tester"), Env("VESK_TEST_SWIFT_KEY", "testing")};
}

bool LocalSwiftAvailable() {
  // -1 means not asked yet. The first answer holds for the whole process, so a server started
  // later goes unnoticed.
  static int cached = -1;
  if (cached >= 0) return cached == 1;
  std::string auth = LocalSwift().auth;
  // scheme://host:port/...
  auto scheme_end = auth.find("://");
  auto host_start = scheme_end == std::string::npos ? 0 : scheme_end + 3;
  auto path_start = auth.find('/', host_start);
  std::string base = auth.substr(0, path_start);
  httplib::Client cli(base);
  cli.set_connection_timeout(2, 0);
  auto res = cli.Get("/healthcheck");
  cached = (res && res->status == 200) ? 1 : 0;
  return cached == 1;
}

}  // namespace vesk::test
