// Loading one configuration file into a Config with its Folder records.
#include <cctype>
#include <cstdio>
#include <mutex>

#include "vesk/base/logging.h"
#include "vesk/base/strings.h"
#include "vesk/config/config.h"
#include "vesk/config/ini.h"
#include "vesk/config/prompt.h"

namespace vesk {
namespace {

constexpr int64_t kDefaultConcurrency = 4;
// Far more upload threads than any link or cluster can use; beyond it thread creation fails.
constexpr int64_t kMaxConcurrency = 256;
constexpr const char* kDefaultCheckerInterval = "5m";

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
      {"Objects", ini::Unsupported{"[]Folder"}},
  };
  return fields;
}

// `Name` and `Fullpath` are left out: the section name and the folder driver set them.
const std::vector<ini::Field<Folder>>& FolderFields() {
  static const std::vector<ini::Field<Folder>> fields = {
      {"Storage_policy", &Folder::Storage_policy},
      {"Container", &Folder::Container},
      {"Segment_container", &Folder::Segment_container},
      {"Expired_after", &Folder::Expired_after},
      {"Mode", &Folder::Mode},
      {"Keep_local_files", &Folder::Keep_local_files},
      {"File_patterns", &Folder::File_patterns},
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
  if (ini::ParseDecimalUint(*text).value_or(0) == field) return;
  SizeResult size = ParseSize(*text);
  if (size.error.empty()) {
    field = size.bytes;
    return;
  }
  VLOG_ERROR("Wrong %s (%s): %v", key, *text, size.error);
  VLOG_INFO("Use default %s (%d)", key, field);
}

// Splits at every ":".
std::vector<std::string> SplitColon(const std::string& s) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (size_t p = s.find(':'); p != std::string::npos; p = s.find(':', start)) {
    parts.push_back(s.substr(start, p - start));
    start = p + 1;
  }
  parts.push_back(s.substr(start));
  return parts;
}

std::string Lower(const std::string& s) { return AsciiLower(s); }

void Print(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

std::vector<Folder> scan_folders(const std::vector<std::string>& names, const ini::File& file,
                                 const std::string& prefix) {
  std::vector<Folder> folders;
  for (const std::string& name : names) {
    std::string lower = Lower(name);
    if (lower == "default" || lower == "global") continue;
    // The names come from the file, so the section exists; a missing one reads as empty.
    Result<ini::Section> found = file.GetSection(name);
    const ini::Section section = found.ok() ? found.value() : ini::Section();
    Folder folder;
    Error err = ini::MapTo(section, folder, FolderFields());
    if (!err.ok()) VLOG_DEBUG("%v", err);
    folder.Name = name;
    if (folder.Segment_container.empty()) folder.Segment_container = prefix + folder.Container;

    ReadSizeKey(section, "anchor_upper_bound", folder.Anchor_upper_bound);
    ReadSizeKey(section, "anchor_lower_bound", folder.Anchor_lower_bound);
    ReadSizeKey(section, "buffer_read_size", folder.Buffer_read_size);
    ReadSizeKey(section, "buffer_read_gate", folder.Buffer_read_gate);

    folder.Mode = Lower(folder.Mode) == "archive" ? "archive" : "sync";

    std::vector<std::string> metadata;
    for (const std::string& entry : folder.Metadata) {
      std::vector<std::string> parts = SplitColon(entry);
      if (parts.size() == 2)
        metadata.push_back(entry);
      else
        VLOG_ERROR("Wrong metadata format: %s", parts);
    }
    folder.Metadata = std::move(metadata);
    folders.push_back(std::move(folder));
  }
  return folders;
}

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
    config.Concurrency = kDefaultConcurrency;
    VLOG_INFO("Use default concurrency (%d)", config.Concurrency);
  } else if (config.Concurrency > kMaxConcurrency) {
    VLOG_ERROR("Wrong concurrency (%s): %v", global.value().Value("concurrency").value_or(""),
               Format("at most %d upload workers are started", kMaxConcurrency));
    config.Concurrency = kMaxConcurrency;
    VLOG_INFO("Use concurrency (%d)", config.Concurrency);
  }
  // An interval of 0 seconds (no unit, no number, too large to count) would run the passes
  // back to back, listing the container without pause.
  if (time_to_seconds(config.Checker_interval) == 0) {
    VLOG_ERROR("Wrong checker_interval (%s): %v", config.Checker_interval,
               "the interval must be a duration of at least one second such as 30s, 5m or 1h");
    config.Checker_interval = kDefaultCheckerInterval;
    VLOG_INFO("Use default checker_interval (%s)", config.Checker_interval);
  }

  if (config.Key.empty()) {
    if (!password.empty()) {
      config.Key = password;
    } else {
      VLOG_DEBUG("No password in config file (%s), asked in terminal", path);
      std::lock_guard<std::mutex> lock(PasswordPromptLock());
      config.Key = get_credentials(config, path, 0);
    }
    if (config.Key.empty()) {
      Print("\nNo user's password, exit!\n");
      return std::nullopt;
    }
  }

  config.Objects = scan_folders(file.value().SectionNames(), file.value(), config.Segment_container_prefix);
  VLOG_INFO("Total folders: %d", config.Objects.size());
  for (const Folder& f : config.Objects) VLOG_INFO("folder: %s, container: %s (%s mode)", f.Name, f.Container, f.Mode);
  return config;
}

}  // namespace vesk
