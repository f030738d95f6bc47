// Dedup maintenance: removal of chunks no manifest references ("P") and the reference-count
// report ("S"). Runs in the foreground on the calling thread.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace vesk {

// What the command line asked of the maintenance run.
struct PurgeOptions {
  std::string Version;          // the build's version string (start line, user agent)
  bool PurgeRequested = false;  // --purgededup
  bool StatRequested = false;   // --statdedup
  bool RunOnce = false;         // --once
  // Every configuration file of the command line: the manifests of each folder section that
  // names the segment container being purged are counted, whichever file it is in.
  std::vector<std::string> ConfigFiles;
  // Time between taking a segment container's purge lease and listing the manifests: a dedup
  // upload that found no lease just before it was taken has written its manifest by then.
  // Bounds the longest manifest request (transfer timeouts, re-authentication) with room to
  // spare; tests shorten it.
  std::chrono::milliseconds LeaseGrace{std::chrono::minutes(5)};
};

// Tests only: called with the segment container after a purge counted its references, right
// before it removes the orphans (nullptr: nothing).
void SetBeforeOrphanRemovalForTest(std::function<void(const std::string&)> fn);

// Runs the purge ("P") or the report ("S") for one configuration file; 0 when every step
// succeeded, 1 otherwise.
int PurgeDedup(const std::string& configpath, const std::string& logfile, const std::string& loglevel,
               const std::string& flag, const PurgeOptions& options);

}  // namespace vesk
