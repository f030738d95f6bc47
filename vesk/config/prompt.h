// The terminal password prompt of a configuration file without a key, and the process-wide
// lock that keeps two prompts from overlapping. get_credentials may be called from any thread,
// always under PasswordPromptLock().
#pragma once

#include <mutex>
#include <string>

#include "vesk/config/config.h"

namespace vesk {

// Held around every password prompt of the process.
std::mutex& PasswordPromptLock();

// Asks for the password of `config`'s account on the terminal `fd` (standard input), three
// attempts at most, without echo; returns it without surrounding blanks, or the empty text.
// When `fd` is not a terminal the reason is logged at info level and the process ends with
// status 1 before anything is printed. From the first call on, SIGINT/SIGTERM restore the
// terminal and end the process with status 1.
std::string get_credentials(const Config& config, const std::string& path, int fd);

}  // namespace vesk
