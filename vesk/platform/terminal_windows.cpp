// Console control on Windows: raw mode is a console input mode without line input, echo and
// Ctrl+C processing; the password is read as a line with echo off. Ctrl+C, Ctrl+Break and the
// console's closing play the part of the interrupt and termination signals: the system calls
// the control handler on a thread of its own.
#include "vesk/platform/windows_util.h"

#include <io.h>

#include <cstdio>
#include <mutex>

#include "vesk/platform/terminal.h"

namespace vesk::platform {

struct TerminalState {
  DWORD mode = 0;
};

namespace {

HANDLE ConsoleOf(int fd) { return reinterpret_cast<HANDLE>(::_get_osfhandle(fd)); }

Error ConsoleError() { return Error(win::SystemMessage(::GetLastError())); }

// What the control handler restores before ending the process.
std::mutex g_restore_mu;  // guards g_restore_fd and g_restore_state
int g_restore_fd = -1;
SavedTerminal g_restore_state;

BOOL WINAPI RestoreAndExit(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      break;
    default:
      return FALSE;
  }
  {
    std::lock_guard<std::mutex> lock(g_restore_mu);
    if (g_restore_state) ::SetConsoleMode(ConsoleOf(g_restore_fd), g_restore_state->mode);
  }
  ::_exit(1);
}

}  // namespace

bool IsTerminal(int fd) { return ::_isatty(fd) != 0; }

Result<SavedTerminal> MakeRaw(int fd) {
  HANDLE h = ConsoleOf(fd);
  DWORD old = 0;
  if (!::GetConsoleMode(h, &old)) return ConsoleError();
  DWORD raw = old & ~static_cast<DWORD>(ENABLE_ECHO_INPUT | ENABLE_LINE_INPUT | ENABLE_PROCESSED_INPUT);
  if (!::SetConsoleMode(h, raw)) return ConsoleError();
  return std::make_shared<const TerminalState>(TerminalState{old});
}

Error RestoreTerminal(int fd, const SavedTerminal& state) {
  if (!state) return Error("no saved terminal state");
  if (!::SetConsoleMode(ConsoleOf(fd), state->mode)) return ConsoleError();
  return Error();
}

Result<std::string> ReadPassword(int fd) {
  HANDLE h = ConsoleOf(fd);
  DWORD old = 0;
  if (!::GetConsoleMode(h, &old)) return ConsoleError();
  DWORD quiet = (old & ~static_cast<DWORD>(ENABLE_ECHO_INPUT)) | ENABLE_LINE_INPUT | ENABLE_PROCESSED_INPUT;
  if (!::SetConsoleMode(h, quiet)) return ConsoleError();
  std::wstring typed;
  Error failed;
  bool ended = false;
  while (!ended) {
    wchar_t buf[256];
    DWORD n = 0;
    if (!::ReadConsoleW(h, buf, 256, &n, nullptr)) {
      failed = ConsoleError();
      break;
    }
    if (n == 0) {
      if (typed.empty()) failed = Error("EOF");
      break;
    }
    for (DWORD i = 0; i < n; ++i) {
      if (buf[i] == L'\n') {
        ended = true;
        break;
      }
      if (buf[i] == L'\r') continue;
      typed.push_back(buf[i]);
    }
  }
  ::SetConsoleMode(h, old);
  if (!failed.ok()) return failed;
  return win::Narrow(typed);
}

void RestoreTerminalOnSignal(int fd, SavedTerminal state) {
  std::lock_guard<std::mutex> lock(g_restore_mu);
  const bool first = !g_restore_state;
  g_restore_fd = fd;
  g_restore_state = std::move(state);
  if (first) ::SetConsoleCtrlHandler(RestoreAndExit, TRUE);
}

}  // namespace vesk::platform
