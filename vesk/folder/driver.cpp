#include "vesk/folder/driver.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vesk/base/logging.h"
#include "vesk/base/thread.h"
#include "vesk/config/config.h"
#include "vesk/folder/checker.h"
#include "vesk/folder/registry.h"
#include "vesk/folder/synchronization.h"
#include "vesk/folder/timing.h"
#include "vesk/folder/upload.h"
#include "vesk/folder/watcher.h"
#include "vesk/platform/file.h"
#include "vesk/stats/statistic.h"
#include "vesk/store/cluster_info.h"
#include "vesk/store/connection.h"

namespace vesk {

namespace {

Result<std::string> ResolveFolder(const std::string& name) {
  errno = 0;
  char* real = ::realpath(name.c_str(), nullptr);
  if (!real) {
    return platform::ErrnoError("lstat", name, errno, platform::ReasonCase::kLower);
  }
  std::string resolved = real;
  std::free(real);
  return resolved;
}

// Authenticates and registers the connection (also a failed one). In run-once mode one failure
// ends the routine. As a service the cluster being unreachable at boot must not end the agent:
// the login is tried again, each failure logged, after a pause that doubles up to a cap, until
// it works or `stop` is requested.
bool LogInUntilServed(const Config& config, const std::string& configpath, StopToken stop) {
  const FolderTiming timing = Timing();
  std::chrono::milliseconds pause = timing.login_retry_first;
  while (true) {
    auto bound = Bind(config);
    ConnectionsByConfig::Store(configpath, bound.ok() ? bound.value() : NewConnection(config));
    if (bound.ok()) return true;
    VLOG_ERROR("%v", bound.error());
    if (config.Run.RunOnce) return false;
    VLOG_INFO("Login to %s failed, next attempt in %v (%s)", config.Auth, Duration::From(pause), configpath);
    if (!SleepFor(pause, stop)) return false;
    pause = std::min(pause * 2, timing.login_retry_max);
  }
}

// The cluster's storage policy names, comma-separated, for log lines.
std::string PolicyList(const SwiftInfo& info) {
  std::string list;
  for (const auto& [name, is_default] : info.policies) {
    if (!list.empty()) list += ",";
    list += name;
  }
  return list;
}

// The storage policy the folder's containers are created in: the folder's own, or the
// cluster's default (empty when it has none). nullopt, logged, when the folder names a policy
// the cluster does not have: the folder is then left out.
std::optional<std::string> ChoosePolicy(const Folder& folder, const SwiftInfo& info, const std::string& policy_list,
                                        const std::string& path) {
  if (!folder.Storage_policy.empty()) {
    if (!info.policies.count(folder.Storage_policy)) {
      VLOG_ERROR("Wrong storage policy '%s' (avaiable policies: %s), ignore %s folder", folder.Storage_policy,
                 policy_list, path);
      return std::nullopt;
    }
    return folder.Storage_policy;
  }
  for (const auto& [name, is_default] : info.policies) {
    if (!is_default) continue;
    VLOG_DEBUG("Use default storage policy '%s' (avaiable policies: %s) for %s folder", name, policy_list, path);
    return name;
  }
  return std::string();
}

// The folder made ready to serve: its path resolved and its two containers created in its
// storage policy. nullopt, logged, when the folder is left out.
std::optional<Folder> PrepareFolder(Folder folder, Connection& connection, const SwiftInfo& info,
                                    const std::string& policy_list, Directory& directory) {
  auto real = ResolveFolder(folder.Name);
  if (!real.ok()) {
    VLOG_ERROR("Folder: %s (%s)", folder.Name, real.error().message());
    return std::nullopt;
  }
  const std::string& path = real.value();
  VLOG_INFO("Folder: %s, create container: %s", path, folder.Container);

  auto policy = ChoosePolicy(folder, info, policy_list, path);
  if (!policy) return std::nullopt;
  Headers headers;
  if (!policy->empty()) headers["X-Storage-Policy"] = *policy;

  if (Error err = connection.PutContainer(folder.Container, headers); !err.ok()) {
    VLOG_ERROR("Create container '%s' in policy '%s' fail: %v", folder.Container, *policy, err);
    return std::nullopt;
  }
  if (Error err = connection.PutContainer(folder.Segment_container, headers); !err.ok()) {
    VLOG_ERROR("Create segment container '%s' in policy '%s' fail: %v", folder.Segment_container, *policy, err);
    return std::nullopt;
  }
  folder.Fullpath = path;
  directory.Add(path)->HTTPRequests.PUT++;
  return folder;
}

// Stops the configuration file's checkers and watchers. After a normal end (`done`) the
// checkers end their last pass and the uploads they handed over finish first (the process may
// end right after); without a worker nothing would take their uploads, so they are stopped at
// once then.
void StopFolders(const Config& config, const std::string& configpath, bool done, StopToken stop,
                 std::vector<std::unique_ptr<Checker>>& checkers, std::vector<std::unique_ptr<Watcher>>& watchers) {
  for (size_t j = 0; j < config.Objects.size(); ++j) {
    VLOG_DEBUG("Stop Checker %d - %s", j, config.Objects[j].Name);
    CheckerStopChannels::Close(configpath, static_cast<int>(j));
  }
  auto pool = UploadQueues::Get(configpath);
  if (done && pool && pool->Workers() > 0) {
    for (auto& c : checkers) c->Join();
    pool->WaitIdle(stop);
  }
  watchers.clear();
  checkers.clear();
}

}  // namespace

Error RunConfigFile(const std::string& configpath, const std::string& logfile, const std::string& loglevel,
                    const std::string& password, const RunOptions& run, RunOutcome* outcome) {
  return RunConfigFileUntil(configpath, logfile, loglevel, password, StopToken{}, run, outcome);
}

Error RunConfigFileUntil(const std::string& configpath, const std::string& logfile, const std::string& loglevel,
                         const std::string& password, StopToken stop, const RunOptions& run, RunOutcome* outcome) {
  RunOutcome local;
  RunOutcome& result = outcome ? *outcome : local;
  log::LogInit(logfile, loglevel);
  VLOG_INFO("Start Vesk (v%s, dedup: %t, once: %t) - %s", run.Version, run.DedupEnabled, run.RunOnce, configpath);

  auto loaded = Load(configpath, password);
  ContainerUsers::Register(configpath, loaded ? loaded->Objects : std::vector<Folder>{});
  if (!loaded) {
    VLOG_ERROR("\nUnable to get correct settings from %s", configpath);
    result.Fail(Format("%s cannot be loaded", configpath));
    return Error();
  }
  loaded->Run = run;
  const Config config = std::move(*loaded);
  PrintConfig(config);

  if (!LogInUntilServed(config, configpath, stop)) {
    result.Fail(Format("login to %s refused", config.Auth));
    return Error();
  }
  Connection connection = *ConnectionsByConfig::Get(configpath);

  const SwiftInfo info = GetInfo(connection);
  const std::string policy_list = PolicyList(info);

  auto directory = StatsRegistry::Instance().Create(configpath);
  Uploader(configpath, config.Concurrency);

  Completion completion;
  std::vector<std::unique_ptr<Checker>> checkers;
  std::vector<std::unique_ptr<Watcher>> watchers;
  for (size_t j = 0; j < config.Objects.size(); ++j) {
    auto folder = PrepareFolder(config.Objects[j], connection, info, policy_list, *directory);
    if (!folder) {
      result.Fail(Format("folder %s cannot be served", config.Objects[j].Name));
      continue;
    }
    checkers.push_back(std::make_unique<Checker>(static_cast<int>(j), configpath, connection, *folder, config));
    checkers.back()->Start();
    completion.Add();
    auto watcher = Watcher::Start(configpath, connection, *folder, config, completion);
    if (!watcher.ok()) {
      // A folder that cannot be watched ends the process (the caller ends it).
      VLOG_ERROR("%s", watcher.error().message());
      return watcher.error();
    }
    watchers.push_back(std::move(watcher.value()));
  }

  const bool done = completion.Wait(stop);
  StopFolders(config, configpath, done, stop, checkers, watchers);
  uint64_t failures = 0;
  directory->ForEach([&](const std::string&, const std::shared_ptr<Statistic>& stat) {
    if (stat) failures += static_cast<uint64_t>(stat->Uploads.Failures.load());
  });
  if (failures > 0) result.Fail(Format("%d uploads failed", failures));

  if (run.RunOnce) VLOG_INFO("Run once - Stop Vandrel");
  VLOG_INFO("Exit");
  return Error();
}

}  // namespace vesk
