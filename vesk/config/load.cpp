// Loading one configuration file into a Config with its Folder records.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <mutex>

#include "vesk/base/logging.h"
#include "vesk/base/strings.h"
#include "vesk/config/config.h"
#include "vesk/config/ini.h"
#include "vesk/config/prompt.h"
#include "vesk/config/select.h"
#include "vesk/platform/private_file.h"

namespace vesk {
namespace {

// Takes the place of a concurrency of 0 or less in Load; a value above kMaxConcurrency is cut to
// that limit instead.
constexpr int64_t kDefaultConcurrency = 4;
// Far more upload threads than any link or cluster can use; beyond it thread creation fails.
constexpr int64_t kMaxConcurrency = 256;
// Must itself count to more than 0 seconds in time_to_seconds, since Load stores it unchecked;
// "5m" gives 5 * 60 = 300.
constexpr const char* kDefaultCheckerInterval = "5m";

// Pairs each key of the [global] section with the Config member it fills. Load maps the section
// through this table and LintSection looks keys up in it, so a key added here is both read and no
// longer reported as unknown.
const std::vector<ini::Field<Config>>& ConfigFields() {
  static const std::vector<ini::Field<Config>> fields = {
      {"User", &Config::User},
      {"Auth", &Config::Auth},
      {"Key", &Config::Key},
      {"User_domain_name", &Config::User_domain_name},
      {"User_domain_id", &Config::User_domain_id},
      {"Project_name", &Config::Project_name},
      {"Project_id", &Config::Project_id},
      {"Project_domain_name", &Config::Project_domain_name},
      {"Project_domain_id", &Config::Project_domain_id},
      {"Insecure", &Config::Insecure},
      {"Use_slo", &Config::Use_slo},
      {"Segment_size", &Config::Segment_size},
      {"Segment_container_prefix", &Config::Segment_container_prefix},
      {"Concurrency", &Config::Concurrency},
      {"Recursive", &Config::Recursive},
      {"Preserve_path", &Config::Preserve_path},
      {"Checker_interval", &Config::Checker_interval},
      {"Hash_cache", &Config::Hash_cache},
      {"Purge_min_age", &Config::Purge_min_age},
      {"Bandwidth_limit", &Config::Bandwidth_limit},
      {"Objects", ini::Unsupported{"[]Folder"}},
  };
  // The table is a function static, built once at the first call even when several threads load
  // files, so the reference stays valid for later callers.
  return fields;
}

// `Name` and `Fullpath` are left out: the section name and the folder driver set them.
const std::vector<ini::Field<Folder>>& FolderFields() {
  // An entry ties the key to a member pointer, and the member's type decides which reading
  // LintSection tests the text against.
  static const std::vector<ini::Field<Folder>> fields = {
      {"Storage_policy", &Folder::Storage_policy},
      {"Container", &Folder::Container},
      {"Segment_container", &Folder::Segment_container},
      {"Expired_after", &Folder::Expired_after},
      {"Mode", &Folder::Mode},
      {"Keep_local_files", &Folder::Keep_local_files},
      {"File_patterns", &Folder::File_patterns},
      {"Exclude_patterns", &Folder::Exclude_patterns},
      {"Metadata", &Folder::Metadata},
      {"Anchor", &Folder::Anchor},
      {"Anchor_upper_bound", &Folder::Anchor_upper_bound},
      {"Anchor_lower_bound", &Folder::Anchor_lower_bound},
      {"Anchor_divider", &Folder::Anchor_divider},
      {"Min_divider", &Folder::Min_divider},
      {"Max_multiplier", &Folder::Max_multiplier},
      {"Buffer_read_gate", &Folder::Buffer_read_gate},
      {"Buffer_read_size", &Folder::Buffer_read_size},
      {"Slide_window", &Folder::Slide_window},
      {"Assign_avg", &Folder::Assign_avg},
  };
  return fields;
}

// A size key's second chance: text that is not the plain number the mapping stored is read as a
// size string ("100MB"); when that fails too, the field keeps its value and both lines are logged.
void ReadSizeKey(const ini::Section& section, const std::string& key, uint64_t& field) {
  std::optional<std::string> text = section.Value(key);
  if (!text) return;
  // The mapping has already run on this section, so a plain number such as 1048576 that is in the
  // field needs no second reading.
  if (ini::ParseDecimalUint(*text).value_or(0) == field) return;
  // ParseSize wants a unit and counts in powers of 1024: "100MB" becomes 100 * 1048576 =
  // 104857600.
  SizeResult size = ParseSize(*text);
  if (size.error.empty()) {
    field = size.bytes;
    return;
  }
  VLOG_ERROR("Wrong %s (%s): %v", key, *text, size.error);
  VLOG_INFO("Use default %s (%d)", key, field);
}

// bandwidth_limit: bytes per second as a number or a size ("10MB"); absent, empty or 0: not
// limited. A value that reads as neither limits nothing, and says so.
void ReadBandwidthLimit(const ini::Section& section, uint64_t& field) {
  // Cleared before anything is read, so each early return below and the failure at the end leave
  // the limit off, whatever the mapping stored.
  field = 0;
  std::optional<std::string> text = section.Value("bandwidth_limit");
  if (!text || text->empty()) return;
  // The plain number comes first because ParseSize refuses text without a letter: "1000" is taken
  // here as 1000 bytes, while "10MB" goes on to ParseSize and gives 10485760.
  if (std::optional<uint64_t> n = ini::ParseDecimalUint(*text)) {
    field = *n;
    return;
  }
  SizeResult size = ParseSize(*text);
  if (size.error.empty()) {
    field = size.bytes;
    return;
  }
  VLOG_ERROR("Wrong bandwidth_limit (%s): %v", *text, size.error);
  VLOG_INFO("Uploads are not limited (bandwidth_limit 0)");
}

// Splits at every ":".
std::vector<std::string> SplitColon(const std::string& s) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (size_t p = s.find(':'); p != std::string::npos; p = s.find(':', start)) {
    parts.push_back(s.substr(start, p - start));
    start = p + 1;
  }
  // The text after the last colon is added even when empty, so the result has at least one part:
  // "a:b" gives two, "a:" gives "a" and an empty one, and an empty text gives a single empty part.
  parts.push_back(s.substr(start));
  return parts;
}

std::string Lower(const std::string& s) { return AsciiLower(s); }

void Print(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

// Builds one Folder per section in the order of `names`, skipping the default and global sections.
// A bad value never drops the folder: it is logged and replaced, ignored or removed from its list.
// `prefix` is used only for folders that name no segment container of their own.
std::vector<Folder> scan_folders(const std::vector<std::string>& names, const ini::File& file,
                                 const std::string& prefix) {
  std::vector<Folder> folders;
  for (const std::string& name : names) {
    std::string lower = Lower(name);
    // Compared in lower case, so [DEFAULT] and [Global] do not become folders either.
    if (lower == "default" || lower == "global") continue;
    // The names come from the file, so the section exists; a missing one reads as empty.
    Result<ini::Section> found = file.GetSection(name);
    const ini::Section section = found.ok() ? found.value() : ini::Section();
    Folder folder;
    Error err = ini::MapTo(section, folder, FolderFields());
    // A mapping error does not end the work on this folder; the size keys get their second reading
    // below.
    if (!err.ok()) VLOG_DEBUG("%v", err);
    folder.Name = name;
    // Needs Container, so it follows the mapping: prefix "seg_" and container "logs" give
    // "seg_logs".
    if (folder.Segment_container.empty()) folder.Segment_container = prefix + folder.Container;

    // These calls must come after MapTo, because ReadSizeKey compares the text with the value
    // already stored and keeps that value when the text cannot be read.
    ReadSizeKey(section, "anchor_upper_bound", folder.Anchor_upper_bound);
    ReadSizeKey(section, "anchor_lower_bound", folder.Anchor_lower_bound);
    ReadSizeKey(section, "buffer_read_size", folder.Buffer_read_size);
    ReadSizeKey(section, "buffer_read_gate", folder.Buffer_read_gate);

    // Any text but "archive" in some letter case, an empty one included, turns into "sync". The
    // checker compares Mode with the exact text "archive" before it removes local files, so a
    // misspelt mode cannot lead to a removal.
    folder.Mode = Lower(folder.Mode) == "archive" ? "archive" : "sync";
    // Matching against an empty path serves only to test the syntax. The malformed entry stays in
    // the list, where ExcludedBy passes over it.
    for (const std::string& pattern : folder.Exclude_patterns)
      if (!PatternMatches(pattern, "").ok())
        VLOG_ERROR("[%s] exclude_patterns entry %#q: syntax error in pattern (it excludes nothing)", name, pattern);

    std::vector<std::string> metadata;
    for (const std::string& entry : folder.Metadata) {
      std::vector<std::string> parts = SplitColon(entry);
      // Only the number of parts counts: "a:b" is kept whole, while "a" and "a:b:c" are dropped,
      // so a value cannot contain a colon itself.
      if (parts.size() == 2)
        metadata.push_back(entry);
      else
        VLOG_ERROR("Wrong metadata format: %s", parts);
    }
    // Assigned after the loop, which is still reading folder.Metadata while the accepted entries
    // are gathered.
    folder.Metadata = std::move(metadata);
    folders.push_back(std::move(folder));
  }
  return folders;
}

namespace {

// The findings of one section against its record's fields.
template <typename R>
void LintSection(const ini::Section& section, const std::vector<ini::Field<R>>& fields,
                 const std::vector<std::string>& size_keys, std::vector<std::string>& out) {
  const std::string where = "[" + section.name() + "] ";
  for (const std::string& key : section.OwnKeys()) {
    const ini::Field<R>* field = nullptr;
    for (const auto& f : fields)
      if (ini::KeyName(f.name) == key) field = &f;
    // The null test has to come first, since the second half reads through `field`. A key listed
    // as Unsupported, such as that of Objects, is reported like an unknown one.
    if (!field || std::holds_alternative<ini::Unsupported>(field->member)) {
      out.push_back(where + "unknown key " + key + " (ignored)");
      continue;
    }
    const std::string text = section.Value(key).value_or("");
    // Stays true for members of the types not tested below, such as plain text.
    bool readable = true;
    // Size keys are tested apart from their member's type: they are unsigned integers, and the
    // integer test alone would not take "100MB" as a size.
    const bool size_key = std::find(size_keys.begin(), size_keys.end(), key) != size_keys.end();
    if (size_key) {
      readable = ini::ParseDecimalUint(text) || ParseSize(text).error.empty();
    } else if (std::holds_alternative<bool R::*>(field->member)) {
      readable = ini::ParseBool(text).has_value();
    } else if (std::holds_alternative<int64_t R::*>(field->member)) {
      readable = ini::ParseIntField(text).has_value();
    } else if (std::holds_alternative<uint64_t R::*>(field->member)) {
      readable = ini::ParseUintField(text).has_value();
    }
    if (!readable) out.push_back(where + key + " = " + text + " does not read as its type: the default is used");
  }
}

}  // namespace

// Collects findings as text and changes nothing, neither the file nor a Config. It follows the
// choices of Load and scan_folders, so a change to how they treat a value needs the same change
// here.
std::vector<std::string> LintConfig(const ini::File& file) {
  std::vector<std::string> out;
  for (const std::string& name : file.SectionNames()) {
    Result<ini::Section> section = file.GetSection(name);
    if (!section.ok()) continue;
    const std::string where = "[" + name + "] ";
    if (name == "global") {
      LintSection(section.value(), ConfigFields(), {"segment_size", "bandwidth_limit"}, out);
      for (const auto& [key, why] : NoEffectKeys())
        if (section.value().HasKey(key)) out.push_back(where + key + " has no effect: " + why);
      // A count of 0 covers text without a unit as well: "90" has digits but no letter to close
      // the number, so it adds nothing.
      if (auto text = section.value().Value("checker_interval"); text && time_to_seconds(*text) == 0)
        out.push_back(where + "checker_interval = " + *text + " is not a duration: " + kDefaultCheckerInterval +
                      " is used");
      continue;
    }
    if (Lower(name) == "default" || Lower(name) == "global") {
      // Such a section is reported only when it has keys of its own; an empty one loses nothing.
      if (!section.value().OwnKeys().empty())
        out.push_back(where + "is neither [global] nor a folder: its keys are ignored");
      continue;
    }
    LintSection(section.value(), FolderFields(),
                {"anchor_upper_bound", "anchor_lower_bound", "buffer_read_size", "buffer_read_gate"}, out);
    for (const char* key : {"file_patterns", "exclude_patterns"})
      if (auto text = section.value().Value(key))
        for (const std::string& pattern : ini::ParseList(*text))
          if (!PatternMatches(pattern, "").ok()) out.push_back(where + key + " entry " + pattern + " is malformed");
    if (auto mode = section.value().Value("mode"); mode && Lower(*mode) != "archive" && Lower(*mode) != "sync")
      out.push_back(where + "mode = " + *mode + " is neither archive nor sync: sync is used");
    // Zero is reported too, as "0s" also counts to 0; with keep_local_files at 0 seconds the
    // checker removes no file.
    for (const char* key : {"keep_local_files", "expired_after"})
      if (auto text = section.value().Value(key); text && !text->empty() && time_to_seconds(*text) == 0)
        out.push_back(where + key + " = " + *text + " is not a duration such as 30m, 1d or 60d");
  }
  return out;
}

// Returns nothing when the file cannot be parsed, has no global section or ends up without a
// password. Other bad values are logged and replaced, so the checks between the mapping and the
// folders leave a Config whose segment size, concurrency and checker interval are above 0.
std::optional<Config> Load(const std::string& path, const std::string& password) {
  Result<ini::File> file = ini::File::Load(path);
  if (!file.ok()) {
    Print(Format("Unable to parse %s (%s)\n", path, file.error().message()));
    return std::nullopt;
  }
  Config config;
  Result<ini::Section> global = file.value().GetSection("global");
  if (!global.ok()) {
    VLOG_ERROR("No global section! (%v)", global.error());
    return std::nullopt;
  }
  if (Error err = ini::MapTo(global.value(), config, ConfigFields()); err.ok())
    VLOG_INFO("Swift cluster: %s, User: %s", config.Auth, config.User);
  // A key in a file that others may read is the cluster's key in their hands too. Installations
  // that have it so keep running; the operator is told which file and how to close it.
  if (!config.Key.empty()) {
    // Asked before the `password` argument or the prompt can fill Key, so the warning concerns
    // only a key that really stands in the file.
    if (std::optional<std::string> mode = platform::ModeWhenOthersRead(path))
      VLOG_ERROR(
          "Warning: %s holds the cluster key and users other than its owner may read it (mode %s); "
          "make it readable by its owner only (chmod 600 %s)",
          path, *mode, path);
  }

  // Read for older files, never acted on: said once per file so nobody relies on them.
  for (const auto& [key, why] : NoEffectKeys())
    if (global.value().HasKey(key))
      VLOG_INFO("%s (%s) has no effect: %s", key, global.value().Value(key).value_or(""), why);

  // Comes before the test for 0, because a size text can also yield 0: "0.5B" is cut to 0 whole
  // bytes.
  ReadSizeKey(global.value(), "segment_size", config.Segment_size);
  // 0 would make every non-empty file a segmented upload without any room in its segments.
  if (config.Segment_size == 0) {
    VLOG_ERROR("Wrong segment_size (%s): %v", global.value().Value("segment_size").value_or(""),
               "the segment size must be greater than 0");
    config.Segment_size = SegmentSizeOrDefault(0);
    VLOG_INFO("Use default segment_size (%d)", config.Segment_size);
  }
  // Without a worker the producers of this file would wait at the upload queue for ever.
  if (config.Concurrency <= 0) {
    VLOG_ERROR("Wrong concurrency (%s): %v", global.value().Value("concurrency").value_or(""),
               "at least one upload worker is needed");
    // Too low falls back to the default, too high to the nearest allowed value: 0 becomes 4, 1000
    // becomes 256.
    config.Concurrency = kDefaultConcurrency;
    VLOG_INFO("Use default concurrency (%d)", config.Concurrency);
  } else if (config.Concurrency > kMaxConcurrency) {
    VLOG_ERROR("Wrong concurrency (%s): %v", global.value().Value("concurrency").value_or(""),
               Format("at most %d upload workers are started", kMaxConcurrency));
    config.Concurrency = kMaxConcurrency;
    VLOG_INFO("Use concurrency (%d)", config.Concurrency);
  }
  ReadBandwidthLimit(global.value(), config.Bandwidth_limit);
  // An interval of 0 seconds (no unit, no number, too large to count) would run the passes
  // back to back, listing the container without pause.
  if (time_to_seconds(config.Checker_interval) == 0) {
    VLOG_ERROR("Wrong checker_interval (%s): %v", config.Checker_interval,
               "the interval must be a duration of at least one second such as 30s, 5m or 1h");
    config.Checker_interval = kDefaultCheckerInterval;
    VLOG_INFO("Use default checker_interval (%s)", config.Checker_interval);
  }

  // Unlike the checker interval, an age of "0s" is accepted here.
  if (!DurationSecondsOrZero(config.Purge_min_age)) {
    VLOG_ERROR("Wrong purge_min_age (%s): %v", config.Purge_min_age,
               "the age must be a duration such as 24h, 30m or 0s");
    config.Purge_min_age = kDefaultPurgeMinAge;
    VLOG_INFO("Use default purge_min_age (%s)", config.Purge_min_age);
  }

  // A key in the file wins over `password`, and the terminal is asked only when both are empty.
  if (config.Key.empty()) {
    if (!password.empty()) {
      config.Key = password;
    } else {
      VLOG_DEBUG("No password in config file (%s), asked in terminal", path);
      // Held until the end of this block, so another file loading at the same time waits with its
      // prompt, but not while this one scans its folders.
      std::lock_guard<std::mutex> lock(PasswordPromptLock());
      config.Key = get_credentials(config, path, 0);
    }
    if (config.Key.empty()) {
      Print("\nNo user's password, exit!\n");
      return std::nullopt;
    }
  }

  // Needs the segment container prefix from the global section, and runs after the password step
  // so that a load given up there does no folder work.
  config.Objects = scan_folders(file.value().SectionNames(), file.value(), config.Segment_container_prefix);
  VLOG_INFO("Total folders: %d", config.Objects.size());
  for (const Folder& f : config.Objects) VLOG_INFO("folder: %s, container: %s (%s mode)", f.Name, f.Container, f.Mode);
  return config;
}

}  // namespace vesk
