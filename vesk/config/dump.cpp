// The debug dump of a configuration's global settings. The key is never written.
#include <utility>

#include "vesk/base/logging.h"
#include "vesk/config/config.h"

namespace vesk {

void Config::Dump() const {
  VLOG_DEBUG(">>> Global section\n\n");
  VLOG_DEBUG("%32s: %-60s\n", "Auth URL", Auth);
  VLOG_DEBUG("%32s: %-60s\n", "User", User);
  // The identity keys are optional: shown only when the file sets them.
  const std::pair<const char*, const std::string*> identity[] = {
      {"User domain name", &User_domain_name},
      {"User domain id", &User_domain_id},
      {"Project name", &Project_name},
      {"Project id", &Project_id},
      {"Project domain name", &Project_domain_name},
      {"Project domain id", &Project_domain_id},
  };
  for (const auto& [label, value] : identity) {
    if (!value->empty()) VLOG_DEBUG("%32s: %-60s\n", label, *value);
  }
  VLOG_DEBUG("%32s: %d\n", "Concurrency", Concurrency);
  // Both are read for older files only: the line says so.
  VLOG_DEBUG("%32s: %t (no effect: TLS is always verified)\n", "Insecure", Insecure);
  VLOG_DEBUG("%32s: %t (no effect: large files are always Static Large Objects)\n", "Use SLO", Use_slo);
  VLOG_DEBUG("%32s: %d\n", "Segment size", Segment_size);
  VLOG_DEBUG("%32s: %-10s\n", "Segment container prefix", Segment_container_prefix);
  VLOG_DEBUG("%32s: %t\n", "Recursive", Recursive);
  VLOG_DEBUG("%32s: %t\n", "Preserve path", Preserve_path);
  VLOG_DEBUG("%32s: %s\n", "Checker Interval", Checker_interval);
  if (Bandwidth_limit == 0)
    VLOG_DEBUG("%32s: %s\n", "Bandwidth limit", "unlimited");
  else
    VLOG_DEBUG("%32s: %d bytes/s\n", "Bandwidth limit", Bandwidth_limit);
}

const std::vector<std::pair<std::string, std::string>>& NoEffectKeys() {
  static const std::vector<std::pair<std::string, std::string>> keys = {
      {"insecure", "TLS certificates are always verified"},
      {"use_slo", "files above segment_size always go up as Static Large Objects"},
  };
  return keys;
}

void PrintConfig(const Config& config) { config.Dump(); }

}  // namespace vesk
