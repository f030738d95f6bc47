// The folder service of one configuration file. RunConfigFile runs on its own thread, one per
// configuration file, and shares the process-wide registries with the others.
#pragma once

#include <string>

#include "vesk/base/error.h"
#include "vesk/base/thread.h"
#include "vesk/config/config.h"

namespace vesk {

// What a run of a configuration file came to: failed when the file could not be loaded, its
// login was refused, a folder could not be served (missing folder, refused container) or an
// upload failed. A run-once process ends with status 1 then.
struct RunOutcome {
  bool failed = false;
  std::string why;  // the first failure
  void Fail(std::string reason) {
    if (!failed) why = std::move(reason);
    failed = true;
  }
};

// Serves one configuration file: log, load, authenticate, containers, upload pool, and per
// folder a checker and a watcher. Returns in run-once mode when every watcher is done, or when
// the file cannot be served.
// `run`: what the command line decided (version, dedup, run-once, statistics folder).
// Returns an error only when the process must end (a folder that cannot be watched); the
// caller ends it. Every other failure is logged and the function returns normally.
// `outcome`, when given, receives what the run came to.
[[nodiscard]] Error RunConfigFile(const std::string& configpath, const std::string& logfile,
                                  const std::string& loglevel, const std::string& password, const RunOptions& run = {},
                                  RunOutcome* outcome = nullptr);

// RunConfigFile that also returns when `stop` is requested: the folders' watchers and checkers
// are then stopped at once (the upload pool stays registered).
[[nodiscard]] Error RunConfigFileUntil(const std::string& configpath, const std::string& logfile,
                                       const std::string& loglevel, const std::string& password, StopToken stop,
                                       const RunOptions& run = {}, RunOutcome* outcome = nullptr);

}  // namespace vesk
