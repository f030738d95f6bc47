// Shared test helpers: temporary folders, file helpers, and the local Swift the test command
// starts (scripts/swift-dev.sh). Used by tests on their own thread.
#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace vesk::test {

// A fresh folder under the system temporary folder, removed with its content on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // `name` below the folder; on Windows with backslashes throughout, as the system reports paths.
  std::string operator/(const std::string& name) const {
#if defined(_WIN32)
    std::string p = path_ + "\\" + name;
    for (char& c : p)
      if (c == '/') c = '\\';
    return p;
#else
    return path_ + "/" + name;
#endif
  }

 private:
  std::string path_;
};

// True when the test runs on Wine rather than on Windows itself (always false elsewhere).
bool RunningUnderWine();

// Polls `cond` every 20 ms until it holds or `limit` passes; whether it held.
bool WaitUntil(const std::function<bool()>& cond, std::chrono::milliseconds limit = std::chrono::seconds(20));

void WriteFile(const std::string& path, const std::string& content);
std::string ReadFile(const std::string& path);

// Symbolic links and named pipes, which only POSIX systems let a test make. On Windows they
// fail (-1, errno ENOSYS): the tests that need them skip there first (VESK_SKIP_ON_WINDOWS with
// kNoSymlinksOnWindows or kNoPipesOnWindows).
int MakeSymlink(const std::string& target, const std::string& link);
int MakeFifo(const std::string& path);
// Opens the named pipe `path` for writing without waiting and closes it again, so that a reader
// blocked on it sees its end. POSIX only, like MakeFifo.
void PokeFifo(const std::string& path);
// Whether the test runs as the superuser (never on Windows).
bool RunsAsRoot();

// The local Swift of the test command: auth URL, user and key. Values come from the
// environment (VESK_TEST_SWIFT_AUTH, VESK_TEST_SWIFT_USER, VESK_TEST_SWIFT_KEY) with the
// script's defaults.
struct SwiftEnv {
  std::string auth;
  std::string user;
  std::string key;
};
SwiftEnv LocalSwift();
// True when the local Swift answers its health check. When it does not and
// VESK_REQUIRE_SWIFT=1 (set by the test command), tests fail; otherwise they skip.
bool LocalSwiftAvailable();

}  // namespace vesk::test

// Skips (or fails, under the test command) a test that needs the local Swift.
#define VESK_REQUIRE_LOCAL_SWIFT()                                                                    \
  do {                                                                                                \
    if (!::vesk::test::LocalSwiftAvailable()) {                                                       \
      if (std::getenv("VESK_REQUIRE_SWIFT") && std::string(std::getenv("VESK_REQUIRE_SWIFT")) == "1") \
        FAIL() << "local Swift is not running (scripts/swift-dev.sh start)";                          \
      GTEST_SKIP() << "local Swift is not running";                                                   \
    }                                                                                                 \
  } while (0)

// Skips a test on the Windows build, for what the Windows build cannot offer; elsewhere nothing.
#if defined(_WIN32)
#define VESK_SKIP_ON_WINDOWS(why) GTEST_SKIP() << (why)
#else
#define VESK_SKIP_ON_WINDOWS(why) static_cast<void>(0)
#endif

namespace vesk::test {
// The reasons given by VESK_SKIP_ON_WINDOWS.
inline constexpr const char* kNoSymlinksOnWindows =
    "the test makes symbolic links, which the Windows C++ library cannot create";
inline constexpr const char* kNoPipesOnWindows =
    "the test makes named pipes or reads devices, which Windows file systems do not have";
inline constexpr const char* kNoOtherUsersOnWindows =
    "the test gives files to another user (chown), which the Windows build has no form of";
inline constexpr const char* kNoShortTokenProxyOnWindows =
    "the short-token Swift proxy is started by scripts/swift-dev.sh, a bash script the Windows build cannot run";
}  // namespace vesk::test
