// Process-wide settings filled once from the command line (CmdInit) and read-only afterwards.
// Written before any routine starts; read from any thread. Tests may set fields directly.
#pragma once

#include <string>
#include <vector>

namespace vesk {

struct Settings {
  std::vector<std::string> ConfigFiles;
  std::string LogFile = "vesk.log";
  std::string LogLevel = "INFO";
  std::string StatsFolder;
  std::string ExporterPort = "9988";
  bool DedupEnabled = false;
  bool PurgeDedupRequested = false;
  bool StatDedupRequested = false;
  bool RunOnce = false;
  bool UpdateRequested = false;
  std::string Version;

  // The operator's commands (`vesk verify ...`, `vesk restore ...`): "verify", "restore", or
  // empty for an agent run.
  std::string Command;
  bool ReadData = false;      // verify --read-data
  std::string CsvFile;        // verify --csv; empty: the CSV follows the summary on standard output
  std::string RestoreFolder;  // restore --folder
  std::string RestoreTo;      // restore --to
  std::string RestorePrefix;  // restore --prefix
  bool Overwrite = false;     // restore --overwrite
};

// The one instance of the process.
Settings& settings();

// The version string compiled into this build.
const char* BuildVersion();

}  // namespace vesk
