/*
 * Carries out an agent run once the command line has been parsed. run_vesk fills the shared
 * settings and gives them to AgentRun::Dispatch, which picks one maintenance command or starts one
 * thread per configuration file and waits for them all. Dispatch reaches the lower layers only
 * through the AgentCalls table, whose production entries translate settings into each layer's
 * options and results into exit statuses. The process ends with the status Dispatch returns,
 * unless a call ends it earlier.
 */
#include "vesk/cli/run_vesk.h"

#include <atomic>
#include <charconv>
#include <cstdint>
#include <latch>

#include <iostream>

#include "vesk/base/format.h"
#include "vesk/base/log.h"
#include "vesk/base/process.h"
#include "vesk/cli/entry.h"
#include "vesk/cli/options.h"
#include "vesk/folder/driver.h"
#include "vesk/folder/registry.h"
#include "vesk/maint/purge.h"
#include "vesk/maint/restore.h"
#include "vesk/maint/update.h"
#include "vesk/maint/verify.h"
#include "vesk/platform/atomic_file.h"
#include "vesk/stats/exporter.h"
#include "vesk/stats/progress.h"

namespace vesk {

namespace {

std::string RunVersion(const Settings& s) { return s.Version.empty() ? BuildVersion() : s.Version; }

// `vesk verify`: the summary on standard output, then the CSV of the problems there or in the
// --csv file. 1 when anything is wrong.
int RunVerify(const Settings& s) {
  log::LogInit(s.LogFile, s.LogLevel);
  ProgressCounters counters;
  VerifyOptions options;
  options.ConfigFiles = s.ConfigFiles;
  options.ReadData = s.ReadData;
  options.Version = RunVersion(s);
  options.StateFolder = DefaultStateFolder();
  options.Progress = &counters;
  VerifyReport report;
  {
    ProgressLine line("verify", CountersSample(counters), stderr, StderrIsTerminal());
    line.Start();
    report = Verify(options);
  }
  std::cout << VerifySummaryText(report, s.ReadData);
  const std::string csv = VerifyCsv(report);
  if (s.CsvFile.empty()) {
    // An unwritable CSV file gives status 1 even when the report itself is fine. The summary is
    // flushed first so that it appears before the error.
    std::cout << "\n" << csv << std::flush;
  } else if (Error e = platform::WriteFileAtomic(s.CsvFile, csv, 0644); !e.ok()) {
    std::cout << std::flush;
    std::cerr << Format("Unable to write %s: %s\n", s.CsvFile, e.message()) << std::flush;
    return 1;
  }
  std::cout << std::flush;
  return report.ok() ? 0 : 1;
}

// `vesk restore`: a line per object not simply restored, then the summary. 1 when anything
// failed, was refused or kept.
int RunRestore(const Settings& s) {
  log::LogInit(s.LogFile, s.LogLevel);
  ProgressCounters counters;
  RestoreOptions options;
  // Restore works from one configuration: the first --config counts and further ones are not used.
  // With none given, the path is left empty for Restore to deal with.
  options.ConfigFile = s.ConfigFiles.empty() ? std::string() : s.ConfigFiles.front();
  options.FolderSection = s.RestoreFolder;
  options.To = s.RestoreTo;
  options.Prefix = s.RestorePrefix;
  options.Overwrite = s.Overwrite;
  options.Version = RunVersion(s);
  options.Progress = &counters;
  // Starts as a failure and is replaced by what Restore returns, so it can outlive the progress
  // line's block.
  Result<RestoreReport> report = Error();
  {
    ProgressLine line("restore", CountersSample(counters), stderr, StderrIsTerminal());
    line.Start();
    report = Restore(options);
  }
  if (!report.ok()) {
    std::cerr << Format("restore: %s\n", report.error().message()) << std::flush;
    return 1;
  }
  std::cout << RestoreSummaryText(report.value()) << std::flush;
  return report.value().ok() ? 0 : 1;
}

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
    options.ConfigFiles = s.ConfigFiles;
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
    RunOutcome outcome;
    // Two levels of failure: an error ends the whole process, the other files' threads included,
    // while outcome.failed only returns 1 for Dispatch to count.
    if (!vesk::RunConfigFile(p, f, l, pw, run, &outcome).ok()) EndProcess(1);
    return outcome.failed ? 1 : 0;
  };
  c.Pause = [](std::chrono::seconds d) { std::this_thread::sleep_for(d); };
  c.Verify = [](const Settings& s) { return RunVerify(s); };
  c.Restore = [](const Settings& s) { return RunRestore(s); };
  // The shared_ptr<void> hides the type but keeps the right deleter, so releasing it destroys the
  // ProgressLine. Null when standard error is not a terminal.
  c.OnceProgress = []() -> std::shared_ptr<void> {
    if (!StderrIsTerminal()) return nullptr;
    auto line = std::make_shared<ProgressLine>(
        "once", [] { return UploadProgress(); }, stderr, true);
    line->Start();
    return line;
  };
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
  // from_chars takes a leading minus but not a plus, so the plus is stepped over.
  if (text[0] == '+') ++begin;
  auto r = std::from_chars(begin, text.data() + text.size(), v);
  return r.ec == std::errc() && r.ptr == text.data() + text.size();
}

// Destroying a joinable thread would terminate the process, hence the joins. Dispatch normally
// leaves folders_ empty; joining the exporter blocks for as long as it serves.
AgentRun::~AgentRun() {
  for (auto& t : folders_)
    if (t.joinable()) t.join();
  if (exporter_.joinable()) exporter_.join();
}

// The order of the tests is the precedence: a named command, then update, then the dedup
// maintenance, and only then the folder services.
int AgentRun::Dispatch(const Settings& s) {
  if (s.Command == "verify") return calls_.Verify(s);
  if (s.Command == "restore") return calls_.Restore(s);
  if (s.UpdateRequested) return calls_.Update();
  if (s.PurgeDedupRequested || s.StatDedupRequested) {
    const std::string flag = s.PurgeDedupRequested ? "P" : "S";
    // The files are handled one after another on the calling thread. Purge wins if both requests
    // are set.
    for (const auto& path : s.ConfigFiles) calls_.PurgeDedup(path, s.LogFile, s.LogLevel, flag);
    return 0;
  }
  // A port, or an address and port ("127.0.0.1:9988"); anything else ("off", "") starts none.
  if (!s.ExporterPort.empty() && (ParsesAsDecimal(s.ExporterPort) || (s.ExporterPort.find(':') != std::string::npos &&
                                                                      ParseListenAddress(s.ExporterPort, nullptr))))
    exporter_ = std::thread([this, port = s.ExporterPort] { calls_.InitPrometheus(port); });

  std::shared_ptr<void> progress = s.RunOnce && calls_.OnceProgress ? calls_.OnceProgress() : nullptr;
  // Archive deletions wait until every configuration file has told which containers it uses.
  ContainerUsers::Expect(s.ConfigFiles);
  // One count per file, so with no files the wait below returns at once.
  std::latch done(static_cast<std::ptrdiff_t>(s.ConfigFiles.size()));
  std::atomic<int> failed{0};
  for (const auto& path : s.ConfigFiles) {
    // The path and log settings are copied, but done and failed are references to locals of
    // Dispatch, so these threads must be joined before it returns.
    folders_.emplace_back([this, &done, &failed, path, logfile = s.LogFile, loglevel = s.LogLevel] {
      if (calls_.RunConfigFile(path, logfile, loglevel, "") != 0) failed.fetch_add(1);
      done.count_down();
    });
    // Spaces out the starts. The pause also follows the last file, so in production three files
    // take at least nine seconds here.
    calls_.Pause(std::chrono::seconds(3));
  }
  done.wait();
  progress.reset();
  // The latch opens while the last thread may still be leaving its lambda; the join waits for
  // that. Clearing afterwards leaves the destructor nothing to join.
  for (auto& t : folders_) t.join();
  folders_.clear();
  // Failures change the status only in a --once run: one failed file out of three gives 1.
  return s.RunOnce && failed.load() > 0 ? 1 : 0;
}

void run_vesk() {
  CmdInit(BuildVersion());
  // Owns the exporter thread, which serves until the process ends.
  auto* run = new AgentRun(AgentCalls::Production());
  EndProcess(run->Dispatch(settings()));
}

}  // namespace vesk
