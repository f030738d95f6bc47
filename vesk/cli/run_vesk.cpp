#include "vesk/cli/run_vesk.h"

#include <charconv>
#include <cstdint>
#include <latch>

#include "vesk/base/process.h"
#include "vesk/cli/entry.h"
#include "vesk/cli/options.h"
#include "vesk/folder/driver.h"
#include "vesk/folder/registry.h"
#include "vesk/maint/purge.h"
#include "vesk/maint/update.h"
#include "vesk/stats/exporter.h"

namespace vesk {

namespace {

std::string RunVersion(const Settings& s) { return s.Version.empty() ? BuildVersion() : s.Version; }

}  // namespace

// The production calls hand the lower layers what the command line decided.
AgentCalls AgentCalls::Production() {
  AgentCalls c;
  c.Update = [] {
    const Settings& s = settings();
    return vesk::Update(DefaultUpdateOptions(RunVersion(s), s.ExporterPort));
  };
  c.PurgeDedup = [](const std::string& p, const std::string& f, const std::string& l, const std::string& flag) {
    const Settings& s = settings();
    PurgeOptions options;
    options.Version = RunVersion(s);
    options.PurgeRequested = s.PurgeDedupRequested;
    options.StatRequested = s.StatDedupRequested;
    options.RunOnce = s.RunOnce;
    return vesk::PurgeDedup(p, f, l, flag, options);
  };
  // Only this layer ends the process: a failure below that must end it comes back as an error.
  c.InitPrometheus = [](const std::string& port) {
    if (!vesk::InitPrometheus(port).ok()) EndProcess(1);
  };
  c.RunConfigFile = [](const std::string& p, const std::string& f, const std::string& l, const std::string& pw) {
    const Settings& s = settings();
    RunOptions run;
    run.Version = RunVersion(s);
    run.DedupEnabled = s.DedupEnabled;
    run.RunOnce = s.RunOnce;
    run.StatsFolder = s.StatsFolder;
    run.StateFolder = DefaultStateFolder();
    if (!vesk::RunConfigFile(p, f, l, pw, run).ok()) EndProcess(1);
  };
  c.Pause = [](std::chrono::seconds d) { std::this_thread::sleep_for(d); };
  return c;
}

bool ParsesAsDecimal(const std::string& text) {
  std::string_view digits = text;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  if (digits.empty()) return false;
  for (char c : digits)
    if (c < '0' || c > '9') return false;
  int64_t v = 0;
  const char* begin = text.data();
  if (text[0] == '+') ++begin;
  auto r = std::from_chars(begin, text.data() + text.size(), v);
  return r.ec == std::errc() && r.ptr == text.data() + text.size();
}

AgentRun::~AgentRun() {
  for (auto& t : folders_)
    if (t.joinable()) t.join();
  if (exporter_.joinable()) exporter_.join();
}

int AgentRun::Dispatch(const Settings& s) {
  if (s.UpdateRequested) return calls_.Update();
  if (s.PurgeDedupRequested || s.StatDedupRequested) {
    const std::string flag = s.PurgeDedupRequested ? "P" : "S";
    for (const auto& path : s.ConfigFiles) calls_.PurgeDedup(path, s.LogFile, s.LogLevel, flag);
    return 0;
  }
  // A port, or an address and port ("127.0.0.1:9988"); anything else ("off", "") starts none.
  if (!s.ExporterPort.empty() && (ParsesAsDecimal(s.ExporterPort) || (s.ExporterPort.find(':') != std::string::npos &&
                                                                      ParseListenAddress(s.ExporterPort, nullptr))))
    exporter_ = std::thread([this, port = s.ExporterPort] { calls_.InitPrometheus(port); });

  // Archive deletions wait until every configuration file has told which containers it uses.
  ContainerUsers::Expect(s.ConfigFiles);
  std::latch done(static_cast<std::ptrdiff_t>(s.ConfigFiles.size()));
  for (const auto& path : s.ConfigFiles) {
    folders_.emplace_back([this, &done, path, logfile = s.LogFile, loglevel = s.LogLevel] {
      calls_.RunConfigFile(path, logfile, loglevel, "");
      done.count_down();
    });
    calls_.Pause(std::chrono::seconds(3));
  }
  done.wait();
  for (auto& t : folders_) t.join();
  folders_.clear();
  return 0;
}

void run_vesk() {
  CmdInit(BuildVersion());
  // Owns the exporter thread, which serves until the process ends.
  auto* run = new AgentRun(AgentCalls::Production());
  EndProcess(run->Dispatch(settings()));
}

}  // namespace vesk
