// Ending the process from any thread: the one way out. The agent's routines (exporter, folder
// services, upload workers) keep running until the very end, so the process ends without
// running static destructors under their feet: standard streams are flushed, then the process
// exits at once.
//
// The entry (vesk/cli) calls it; below the entry only the two failures the agent is defined to
// stop on call it, where they happen, because nothing above them could carry on either:
//   - log::LogInit, when the log file cannot be opened (status 1);
//   - get_credentials, when the terminal cannot be put into raw mode (status 1).
// Every other failure comes back to the entry as an Error. (The terminal's signal watch in
// vesk/platform ends the process on SIGINT/SIGTERM during a password prompt without flushing:
// another thread may hold standard output.)
#pragma once

namespace vesk {

[[noreturn]] void EndProcess(int status);

}  // namespace vesk
