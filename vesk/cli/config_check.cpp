/*
 * Tries out configuration files as a service start would use them, printing findings as "path:
 * text" and returning 0 only when no file failed. For each file CheckOne works outward from
 * parsing to the key, the local folders, the login and the cluster's storage policies. A step
 * whose result the later ones depend on ends the check when it fails, whereas folder problems only
 * clear a flag, so one run reports them all.
 */
#include "vesk/cli/config_check.h"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "vesk/base/log.h"
#include "vesk/config/config.h"
#include "vesk/config/ini.h"
#include "vesk/store/cluster_info.h"
#include "vesk/store/connection.h"

namespace vesk {

namespace {

// One file's check; false when the agent could not serve it fully.
bool CheckOne(const std::string& path, std::ostream& out) {
  auto say = [&](const std::string& text) { out << path << ": " << text << "\n"; };

  Result<ini::File> file = ini::File::Load(path);
  if (!file.ok()) {
    say("cannot be read as a configuration (" + file.error().message() + ")");
    return false;
  }
  Result<ini::Section> global = file.value().GetSection("global");
  if (!global.ok()) {
    say("no [global] section: the file cannot be used");
    return false;
  }
  // Lint findings are printed only; they do not change the result.
  for (const std::string& finding : LintConfig(file.value())) say(finding);

  // Never prompts: a missing key is what a service start would fail on.
  if (global.value().Value("key").value_or("").empty()) {
    say("no key: the agent asks for the password on the terminal, which a service does not have");
    return false;
  }
  std::optional<Config> config = Load(path, "");
  if (!config) {
    say("cannot be loaded");
    return false;
  }

  bool ok = true;
  if (config->Objects.empty()) say("no folder section: nothing would be watched");
  // Runs parallel to Objects by index and carries the outcome of the local folder pass into the
  // policy pass after the login.
  std::vector<bool> usable(config->Objects.size(), true);
  for (size_t i = 0; i < config->Objects.size(); ++i) {
    const Folder& folder = config->Objects[i];
    // With a null buffer realpath allocates the result, so it is freed at the end of the pass,
    // after the message that prints it; on failure there is nothing to free.
    char* real = ::realpath(folder.Name.c_str(), nullptr);
    if (!real) {
      say("[" + folder.Name + "] folder cannot be resolved (" + std::strerror(errno) + "): it would be skipped");
      usable[i] = false;
      ok = false;
      continue;
    }
    struct stat st {};
    const bool dir = ::stat(real, &st) == 0 && S_ISDIR(st.st_mode);
    if (!dir) {
      say("[" + folder.Name + "] " + real + " is not a folder: it would be skipped");
      usable[i] = false;
      ok = false;
    }
    std::free(real);
  }

  // Reached even when folders failed above, so login trouble shows up in the same run.
  auto bound = Bind(*config);
  if (!bound.ok()) {
    say("login to " + config->Auth + " as " + config->User + " failed: " + bound.error().message());
    return false;
  }
  say("login to " + config->Auth + " as " + config->User + ": ok");
  const SwiftInfo info = GetInfo(bound.value());
  std::string list;
  std::string default_policy;
  for (const auto& [name, is_default] : info.policies) {
    if (!list.empty()) list += ", ";
    list += name + (is_default ? " (default)" : "");
    if (is_default) default_policy = name;
  }
  say("storage policies: " + (list.empty() ? std::string("none listed") : list));
  for (size_t i = 0; i < config->Objects.size(); ++i) {
    const Folder& folder = config->Objects[i];
    // Also tested for folders already found unusable: one with a missing path and an unknown
    // policy gets two lines. An empty policy skips the test because it means the cluster's
    // default.
    if (!folder.Storage_policy.empty() && !info.policies.count(folder.Storage_policy)) {
      say("[" + folder.Name + "] storage policy '" + folder.Storage_policy +
          "' does not exist on the cluster: the folder would be skipped");
      ok = false;
      continue;
    }
    if (!usable[i]) continue;
    // Stays empty when the folder names no policy and the cluster marks no default; the line then
    // leaves the policy out.
    const std::string policy = folder.Storage_policy.empty() ? default_policy : folder.Storage_policy;
    say("[" + folder.Name + "] ok: container " + folder.Container + " (" + folder.Mode + " mode" +
        (policy.empty() ? std::string() : ", policy " + policy) + ")");
  }
  return ok;
}

}  // namespace

int ConfigCheck(const std::vector<std::string>& files, std::ostream& out) {
  // The loading and login lines go nowhere: the findings are this command's output.
  log::LogInit("/dev/null", "INFO");
  bool ok = true;
  for (const auto& f : files)
    if (!CheckOne(f, out)) ok = false;
  out.flush();
  return ok ? 0 : 1;
}

}  // namespace vesk
