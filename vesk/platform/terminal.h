// Terminal control for the password prompt: raw mode, reading a line without echo, restoring a
// saved state, and the process-wide signal watch that puts the terminal back before the process
// ends on an interrupt or termination signal. Any thread may call these; the prompt runs under
// the caller's own lock, so one terminal is never driven by two threads at once.
#pragma once

#include <memory>
#include <string>

#include "vesk/base/error.h"

namespace vesk::platform {

// A terminal's settings as saved by MakeRaw; opaque, defined by each platform.
struct TerminalState;
using SavedTerminal = std::shared_ptr<const TerminalState>;

// Puts the terminal on `fd` into raw mode and returns its previous settings. Fails (with the
// system's reason, e.g. "Inappropriate ioctl for device") when `fd` is not a terminal.
[[nodiscard]] Result<SavedTerminal> MakeRaw(int fd);

// Puts back settings saved by MakeRaw.
[[nodiscard]] Error RestoreTerminal(int fd, const SavedTerminal& state);

// Reads one line from the terminal with echo off and line editing on; the line feed ends it and
// is not part of the result. The terminal's settings are put back before returning. End of
// input with nothing read is the error "EOF".
[[nodiscard]] Result<std::string> ReadPassword(int fd);

// From the first call on, for the rest of the process's life, an interrupt (SIGINT) or
// termination (SIGTERM) signal restores `state` on `fd` and ends the process with status 1.
// A later call replaces the state to restore. The waiting thread belongs to a process-wide
// object created by the first call.
void RestoreTerminalOnSignal(int fd, SavedTerminal state);

}  // namespace vesk::platform
