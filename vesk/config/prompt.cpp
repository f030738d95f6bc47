/*
 * Asks for an account's password on the terminal and provides the mutex that callers hold
 * meanwhile. Raw mode comes first, and the saved state is handed to the signal handling before any
 * prompt appears. After the last attempt the terminal is restored, and only then is the password
 * trimmed.
 */
#include "vesk/config/prompt.h"

#include <cstdio>

#include "vesk/base/logging.h"
#include "vesk/base/process.h"
#include "vesk/base/strings.h"
#include "vesk/platform/terminal.h"

namespace vesk {
namespace {

void Print(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

std::mutex& PasswordPromptLock() {
  static std::mutex lock;
  return lock;
}

std::string get_credentials(const Config& config, const std::string& path, int fd) {
  Result<platform::SavedTerminal> saved = platform::MakeRaw(fd);
  if (!saved.ok()) {
    VLOG_INFO("%s", saved.error().message());
    EndProcess(1);  // the documented stop: see vesk/base/process.h
  }
  platform::RestoreTerminalOnSignal(fd, saved.value());

  Print("\r\nCan't find user's password in " + path + "!\r\nPlease ");
  std::string password;
  for (int attempt = 0; attempt < 3; ++attempt) {
    Print("enter password (User: " + config.User + ", Auth: " + config.Auth + "): ");
    Result<std::string> typed = platform::ReadPassword(fd);
    // A failed read and an empty entry each use up one attempt.
    if (typed.ok() && !typed.value().empty()) {
      password = typed.value();
      break;
    }
    if (attempt < 2) Print("\r\nTry again, ");
  }
  (void)platform::RestoreTerminal(fd, saved.value());
  return std::string(TrimSpace(password));
}

}  // namespace vesk
