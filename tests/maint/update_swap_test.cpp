// The update replacing the executable of the very process that runs it: a copy of this test
// program runs the update of its own file, as `vesk -u` does. Windows keeps a running program's
// file from being removed or overwritten; the file can only be moved aside.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#if defined(_WIN32)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#endif

#include "tests/maint/update_support.h"
#include "tests/support/support.h"
#include "vesk/maint/update.h"
#include "vesk/platform/paths.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using vesk::test::FakeEndpoint;
using vesk::test::Gzip;
using vesk::test::InfoJson;
using vesk::test::ReadFile;
using vesk::test::Sha256Of;
using vesk::test::TempDir;
using vesk::test::WriteFile;

// Beside the copy: where the child finds the endpoint and leaves what the update printed.
constexpr char kEndpointFile[] = "swap-endpoint";
constexpr char kOutputFile[] = "swap-output";

#if defined(_WIN32)
constexpr char kExeName[] = "vesk.exe";
#else
constexpr char kExeName[] = "vesk";
#endif

// Runs `exe` with `args` and waits for it; its exit code, or -1 when it could not run.
int RunProgram(const std::string& exe, const std::string& args) {
#if defined(_WIN32)
  std::wstring line = L"\"" + fs::path(exe).wstring() + L"\" " + fs::path(args).wstring();
  // Its output goes nowhere, as on other systems.
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE nul =
      ::CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr);
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = nul;
  si.hStdError = nul;
  PROCESS_INFORMATION pi{};
  const BOOL started = ::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi);
  if (nul != INVALID_HANDLE_VALUE) ::CloseHandle(nul);
  if (!started) return -1;
  ::WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 1;
  ::GetExitCodeProcess(pi.hProcess, &code);
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  return static_cast<int>(code);
#else
  int status = std::system(("'" + exe + "' " + args + " >/dev/null").c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
#endif
}

bool IsHidden(const std::string& path) {
#if defined(_WIN32)
  DWORD attrs = ::GetFileAttributesW(fs::path(path).wstring().c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_HIDDEN);
#else
  return fs::path(path).filename().string().rfind('.', 0) == 0;
#endif
}

// Runs the update command for `exe` (now at `version`), answering yes; what it printed, then
// its error lines.
std::string UpdateOf(const std::string& exe, const std::string& endpoint, const std::string& version) {
  std::istringstream in("y\n");
  std::ostringstream out;
  UpdateOptions o;
  o.endpoint = endpoint;
  o.command_name = "vesk";
  o.current_version = version;
  o.executable = exe;
  o.in = &in;
  o.out = &out;
  std::string errors;
  o.log_error = [&](const std::string& line) { errors += line + "\n"; };
  Update(o);
  return out.str() + errors;
}

// The child: a copy of this program in a folder of its own, updating its own file from the
// endpoint its parent wrote beside it. Runs only when its parent asks for it.
TEST(UpdateSwapChild, DISABLED_UpdatesItsOwnExecutable) {
  const fs::path folder = platform::ExecutableFolder();
  std::string endpoint = ReadFile((folder / kEndpointFile).string());
  ASSERT_FALSE(endpoint.empty()) << "no endpoint beside " << platform::ExecutablePath();
  WriteFile((folder / kOutputFile).string(), UpdateOf(platform::ExecutablePath(), endpoint, "1.0.0"));
}

// The parent: serves a release whose executable is this program with bytes appended (still a
// program that runs), lets the copy update itself, then checks the swap and runs the result.
// A second update, with the first process gone, clears what the first one left behind.
TEST(UpdateSwap, TheRunningExecutableReplacesItsOwnFile) {
  FakeEndpoint endpoint;
  TempDir dir;
  const std::string bin = dir / "bin";
  fs::create_directories(bin);
  const std::string exe = (fs::path(bin) / kExeName).string();
  const std::string old_path = (fs::path(bin) / (std::string(".") + kExeName + ".old")).string();
  const std::string new_path = (fs::path(bin) / (std::string(".") + kExeName + ".new")).string();
  fs::copy_file(platform::ExecutablePath(), exe);
  const std::string v1 = ReadFile(exe);
  ASSERT_FALSE(v1.empty());
  const std::string v2 = v1 + "release 2.0.0 trailer", v3 = v1 + "release 3.0.0 trailer";
  const std::string prefix = endpoint.Prefix(), key = UpdatePlatformKey();
  endpoint.Serve(prefix + key + ".json", InfoJson("2.0.0", Sha256Of(v2)));
  endpoint.Serve(prefix + "2.0.0/" + key + ".gz", Gzip(v2));
  WriteFile((fs::path(bin) / kEndpointFile).string(), endpoint.Endpoint());

  ASSERT_EQ(RunProgram(exe, "--gtest_also_run_disabled_tests --gtest_filter=UpdateSwapChild.*"), 0);
  const std::string printed = ReadFile((fs::path(bin) / kOutputFile).string());
  EXPECT_NE(printed.find("Done! Next run should be 2.0.0\n"), std::string::npos) << printed;
  EXPECT_EQ(ReadFile(exe), v2);
  EXPECT_FALSE(fs::exists(new_path));
  // The previous program is gone, or (where its running file could not be removed) hidden.
  if (fs::exists(old_path)) {
    EXPECT_TRUE(IsHidden(old_path));
    EXPECT_EQ(ReadFile(old_path), v1);
  }
  // The new file is a program that runs.
  EXPECT_EQ(RunProgram(exe, "--gtest_list_tests"), 0);

  // The next update, from this process: the executable is not running, and nothing of the
  // first swap stays.
  endpoint.Serve(prefix + key + ".json", InfoJson("3.0.0", Sha256Of(v3)));
  endpoint.Serve(prefix + "3.0.0/" + key + ".gz", Gzip(v3));
  const std::string second = UpdateOf(exe, endpoint.Endpoint(), "2.0.0");
  EXPECT_NE(second.find("Done! Next run should be 3.0.0\n"), std::string::npos) << second;
  EXPECT_EQ(ReadFile(exe), v3);
  EXPECT_FALSE(fs::exists(old_path));
  EXPECT_FALSE(fs::exists(new_path));
}

}  // namespace
}  // namespace vesk
