// Dedup maintenance: removal of chunks no manifest references ("P") and the reference-count
// report ("S"). Runs in the foreground on the calling thread.
#pragma once

#include <string>

namespace vesk {

// Runs the purge ("P") or the report ("S") for one configuration file; 0 when every step
// succeeded, 1 otherwise.
int PurgeDedup(const std::string& configpath, const std::string& logfile, const std::string& loglevel,
               const std::string& flag);

}  // namespace vesk
