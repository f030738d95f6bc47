// Dedup maintenance: removal of chunks no manifest references ("P") and the reference-count
// report ("S"). Runs in the foreground on the calling thread.
#pragma once

#include <string>

namespace vesk {

// What the command line asked of the maintenance run.
struct PurgeOptions {
  std::string Version;         // the build's version string (start line, user agent)
  bool PurgeRequested = false;  // --purgededup
  bool StatRequested = false;   // --statdedup
  bool RunOnce = false;         // --once
};

// Runs the purge ("P") or the report ("S") for one configuration file; 0 when every step
// succeeded, 1 otherwise.
int PurgeDedup(const std::string& configpath, const std::string& logfile, const std::string& loglevel,
               const std::string& flag, const PurgeOptions& options);

}  // namespace vesk
