// `vesk verify`: checks that each folder section's container holds what the folder holds and
// that every large object is whole. Per folder it compares the local files with the listing
// (size and MD5: a single object's Etag, a large object's MD5 metadata), checks every segment
// each large object's manifest lists (dedup chunks too) and, when asked, reads every object
// back and checks its bytes against the recorded MD5. It only reads: its own connection, no
// write to any container, the hash cache opened read-only, so it runs beside an agent.
// Verify runs on the calling thread and uses `concurrency` threads of its own per folder.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vesk/stats/progress.h"

namespace vesk {

struct VerifyOptions {
  std::vector<std::string> ConfigFiles;  // in command-line order
  bool ReadData = false;                 // --read-data: read every object back
  std::string Version;                   // the build's version (user agent)
  std::string StateFolder;               // where the default hash cache lives; empty: none
  ProgressCounters* Progress = nullptr;  // counted as the work goes (not owned); may be null
};

// One thing found wrong. `kind` is one of the texts below (VerifyProblemKinds).
struct VerifyProblem {
  std::string config;     // the configuration file
  std::string folder;     // the folder section's name
  std::string container;  // the container of the object (a segment's own container for segments)
  std::string object;     // the object (or segment) name; empty for folder-wide problems
  std::string local;      // the local file, when one is involved
  std::string kind;
  std::string detail;
};

// Every problem kind: "missing remotely", "different", "no recorded MD5", "local unreadable",
// "name shared", "missing segment", "segment size differs", "segment etag differs",
// "segment not checked", "manifest unreadable", "content differs", "read failed",
// "listing failed", "folder missing", "configuration", "connection".
const std::vector<std::string>& VerifyProblemKinds();

struct VerifyFolderSummary {
  std::string config;
  std::string folder;
  std::string container;
  std::string mode;
  uint64_t local_files = 0;
  uint64_t objects = 0;
  uint64_t equal = 0;
  uint64_t missing = 0;      // local files without an object
  uint64_t different = 0;    // local files whose object differs (or cannot be compared)
  uint64_t remote_only = 0;  // objects without a local file (archived files in archive mode)
  uint64_t large_objects = 0;
  uint64_t segments_checked = 0;
  uint64_t segment_problems = 0;
  uint64_t objects_read = 0;
  uint64_t bytes_read = 0;
  uint64_t read_problems = 0;
  uint64_t cache_hits = 0;  // local MD5s taken from the hash cache
  uint64_t problems = 0;
};

struct VerifyReport {
  std::vector<VerifyFolderSummary> folders;
  std::vector<VerifyProblem> problems;
  bool ok() const { return problems.empty(); }
};

[[nodiscard]] VerifyReport Verify(const VerifyOptions& options);

// One summary line per folder section, for standard output.
std::string VerifySummaryText(const VerifyReport& report, bool read_data);
// "config,folder,container,object,local,problem,detail" and one line per problem (RFC 4180
// quoting, lines ending in a line feed).
std::string VerifyCsv(const VerifyReport& report);

}  // namespace vesk
