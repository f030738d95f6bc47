// Configuration records of one INI file: the [global] section (Config) and one Folder per
// folder section, in file order. Built once by Load, read-only afterwards; copies may be
// read from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vesk {

namespace ini {
class File;
}

// The chunking parameters' defaults: a folder's configuration starts from them, and the chunker's
// built-in set (--dedup with anchor_divider 0) is them.
inline constexpr uint64_t kDefaultAnchorUpperBound = 536870912;
inline constexpr uint64_t kDefaultAnchorLowerBound = 1048576;
inline constexpr uint64_t kDefaultAnchorDivider = 128;
inline constexpr uint64_t kDefaultMinDivider = 2;
inline constexpr uint64_t kDefaultMaxMultiplier = 2;
inline constexpr uint64_t kDefaultBufferReadGate = 536870912;
inline constexpr uint64_t kDefaultBufferReadSize = 1073741824;
inline constexpr int64_t kDefaultSlideWindow = 64;
inline constexpr uint64_t kDefaultAssignAvg = 0;

struct Folder {
  std::string Name;      // the section name as written: the local folder path
  std::string Fullpath;  // resolved real path, set by the folder driver
  std::string Storage_policy;
  std::string Container;
  std::string Segment_container;  // default: Segment_container_prefix + Container
  std::string Expired_after;
  std::string Mode = "sync";  // "archive" or "sync"
  std::string Keep_local_files = "1d";
  std::vector<std::string> File_patterns;
  std::vector<std::string> Exclude_patterns;  // files left out (vesk/config/select.h)
  std::vector<std::string> Metadata;          // valid "key:value" entries
  uint64_t Anchor = 1;                        // 1 keeps the folder out of the deduplicated upload
  uint64_t Anchor_upper_bound = kDefaultAnchorUpperBound;
  uint64_t Anchor_lower_bound = kDefaultAnchorLowerBound;
  uint64_t Anchor_divider = kDefaultAnchorDivider;
  uint64_t Min_divider = kDefaultMinDivider;
  uint64_t Max_multiplier = kDefaultMaxMultiplier;
  uint64_t Buffer_read_gate = kDefaultBufferReadGate;
  uint64_t Buffer_read_size = kDefaultBufferReadSize;
  int64_t Slide_window = kDefaultSlideWindow;
  uint64_t Assign_avg = kDefaultAssignAvg;
};

// What the command line decides for one run of a configuration file; filled by the entry and
// handed down with the Config (never read from the INI file, never dumped).
struct RunOptions {
  std::string Version;        // the build's version string (start lines, user agent)
  bool DedupEnabled = false;  // --dedup
  bool RunOnce = false;       // --once
  std::string StatsFolder;    // --stats-folder; empty: no statistics files
  std::string StateFolder;    // the platform's state folder (hash cache); empty: none
};

// The purge's minimum age of an orphan when the configuration gives none.
inline constexpr const char* kDefaultPurgeMinAge = "24h";

// The segment size when the configuration gives none (100 MiB).
inline constexpr uint64_t kDefaultSegmentSize = 104857600;
// The segment size an upload uses for a configured one: kDefaultSegmentSize for 0.
inline uint64_t SegmentSizeOrDefault(uint64_t configured) { return configured > 0 ? configured : kDefaultSegmentSize; }

struct Config {
  std::string User;
  std::string Auth;
  std::string Key;
  // Identity v3: the user's domain (Keystone's "Default" when neither is set) and the project
  // to scope the token to, with the project's domain (the user's when neither is set). Without
  // a project Keystone scopes to the user's default project. Identity v2 sends the project as
  // the tenant. Ids win over names.
  std::string User_domain_name;
  std::string User_domain_id;
  std::string Project_name;
  std::string Project_id;
  std::string Project_domain_name;
  std::string Project_domain_id;
  bool Insecure = false;
  bool Use_slo = true;
  uint64_t Segment_size = kDefaultSegmentSize;
  std::string Segment_container_prefix = ".segment_";
  int64_t Concurrency = 4;
  bool Recursive = false;
  bool Preserve_path = true;
  std::string Checker_interval = "5m";
  // The total upload rate of all workers of the file, in bytes per second; 0: not limited.
  uint64_t Bandwidth_limit = 0;
  // The hash cache database of this file's checkers: empty for the default file in the state
  // folder, a file or folder path, or a false word such as "off" for no cache.
  std::string Hash_cache;
  // The purge never removes an object of a segment container younger than this (a duration;
  // "0s" removes orphans of any age). An upload's segments exist before its manifest does.
  std::string Purge_min_age = kDefaultPurgeMinAge;
  std::vector<Folder> Objects;
  RunOptions Run;  // from the command line, not the file

  // Writes the global settings to the debug log as an aligned table (never the key).
  void Dump() const;
};

// Loads one configuration file; std::nullopt when the file cannot be used (the reason is
// printed or logged). `password` is used when the file has no key; empty asks the terminal.
[[nodiscard]] std::optional<Config> Load(const std::string& path, const std::string& password);

// The Folder records of the sections `names` (file order) of `file`, skipping "default" and
// "global" in any case; `prefix` + Container is the default segment container.
std::vector<Folder> scan_folders(const std::vector<std::string>& names, const ini::File& file,
                                 const std::string& prefix);

// The [global] keys that are read but change nothing, each with the reason (insecure: TLS
// certificates are always verified; use_slo: large files always go up as Static Large Objects).
const std::vector<std::pair<std::string, std::string>>& NoEffectKeys();

// What loading `file` would ignore or replace without a word: unknown keys, values that do not
// read as their key's type (the default is used), keys without effect. One text per finding,
// "[section] ..." in file order; empty when there is nothing to say.
std::vector<std::string> LintConfig(const ini::File& file);

// Writes the configuration's global settings to the debug log.
void PrintConfig(const Config& config);

// Whole seconds of a duration text such as "5m", "1h30m", "60d"; 0 when invalid.
int64_t time_to_seconds(const std::string& text);
// The same for a duration that may be zero: "0s", "0m" or "0" give 0; std::nullopt when invalid.
std::optional<int64_t> DurationSecondsOrZero(const std::string& text);

// Bytes of a size text such as "100MB", "1.5gb", "512KiB" (units in steps of 1024).
struct SizeResult {
  uint64_t bytes = 0;
  std::string error;  // empty on success
};
[[nodiscard]] SizeResult ParseSize(const std::string& text);

}  // namespace vesk
