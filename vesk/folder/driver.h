// The folder service of one configuration file. RunConfigFile runs on its own thread, one per
// configuration file, and shares the process-wide registries with the others.
#pragma once

#include <stop_token>
#include <string>

#include "vesk/base/error.h"
#include "vesk/config/config.h"

namespace vesk {

// Serves one configuration file: log, load, authenticate, containers, upload pool, and per
// folder a checker and a watcher. Returns in run-once mode when every watcher is done, or when
// the file cannot be served.
// `run`: what the command line decided (version, dedup, run-once, statistics folder).
// Returns an error only when the process must end (a folder that cannot be watched); the
// caller ends it. Every other failure is logged and the function returns normally.
[[nodiscard]] Error RunConfigFile(const std::string& configpath, const std::string& logfile,
                                  const std::string& loglevel, const std::string& password, const RunOptions& run = {});

// RunConfigFile that also returns when `stop` is requested: the folders' watchers and checkers
// are then stopped at once (the upload pool stays registered).
[[nodiscard]] Error RunConfigFileUntil(const std::string& configpath, const std::string& logfile,
                                       const std::string& loglevel, const std::string& password, std::stop_token stop,
                                       const RunOptions& run = {});

}  // namespace vesk
