// `vesk restore`: brings the objects of a folder section's container back to files, in the
// section's folder or another one. Single objects, Static Large Objects and dedup manifests are
// read alike (a GET of a manifest returns the whole object). Each object goes to a temporary
// file beside its place, is checked against its recorded MD5 and renamed into place, with the
// modification time its upload recorded. A file already in place with the object's content is
// left as it is (so an interrupted restore resumes where it stopped); a different one is kept
// unless overwriting was asked for. Names that would leave the target folder are refused.
// Runs on the calling thread with `concurrency` threads of its own; only reads the cluster.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vesk/base/error.h"
#include "vesk/stats/progress.h"

namespace vesk {

struct RestoreOptions {
  std::string ConfigFile;
  std::string FolderSection;             // the section name as written in the configuration
  std::string To;                        // target folder; empty: the section's folder
  std::string Prefix;                    // only objects whose names start with it
  bool Overwrite = false;                // replace existing files whose content differs
  std::string Version;                   // the build's version (user agent)
  ProgressCounters* Progress = nullptr;  // not owned; may be null
};

// What became of one object that is not simply restored.
struct RestoreNote {
  std::string object;
  std::string kind;  // "refused", "kept", "failed", "unverified"
  std::string detail;
};

struct RestoreReport {
  std::string target;  // the folder written into
  std::string container;
  uint64_t objects = 0;   // objects of the container that the prefix selects
  uint64_t restored = 0;  // written (or replaced) and checked
  uint64_t bytes = 0;     // bytes written
  uint64_t same = 0;      // already in place with the same content
  uint64_t kept = 0;      // existing different files kept (no --overwrite)
  uint64_t refused = 0;   // names that would leave the folder
  uint64_t failed = 0;
  uint64_t unverified = 0;  // restored, but the object records no MD5 to check against
  std::vector<RestoreNote> notes;
  // Everything in place as stored: nothing failed, refused or kept.
  bool ok() const { return failed == 0 && refused == 0 && kept == 0; }
};

// Errors: the configuration cannot be loaded, the section does not exist, the connection or
// the container's listing fails, the target folder cannot be made. Per-object failures are in
// the report.
[[nodiscard]] Result<RestoreReport> Restore(const RestoreOptions& options);

// The notes, one line each, then one summary line.
std::string RestoreSummaryText(const RestoreReport& report);

}  // namespace vesk
