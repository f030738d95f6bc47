// The per-folder statistics refresh: once a minute counts local files and remote objects,
// dumps the record to the debug log and rewrites the folder's JSON statistics file.
// DumpStats runs on a thread of its own, started and stopped by the folder's checker.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <utility>

#include "vesk/config/config.h"
#include "vesk/stats/statistic.h"
#include "vesk/store/connection.h"

namespace vesk {

// Stop hand-off between a checker and its DumpStats: Send waits until the routine has taken
// the signal, or returns at once when the routine has already ended on its own.
class DumpStop {
 public:
  void Send();
  // Routine side: true (and the sender released) when a stop signal is waiting.
  bool TryTake();
  // Routine side: the routine has ended; later and waiting senders return at once.
  void MarkEnded();
  // Routine side: sleeps up to `timeout`, waking early when a stop signal arrives; true when
  // one is waiting (still to be taken with TryTake).
  bool WaitFor(std::chrono::milliseconds timeout);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool pending_ = false;
  bool taken_ = false;
  bool ended_ = false;
};

// A refresh operation: (log prefix, configuration file path, connection, folder) ->
// (local file count, remote object count).
using RefreshFn =
    std::function<std::pair<int64_t, int64_t>(const std::string&, const std::string&, Connection&, const Folder&)>;

// Runs `update`, stores its results in the record's LocalFiles and RemoteObjects, then writes
// the record's debug dump from a copy.
void UpdateAndDump(Statistic& stat, const RefreshFn& update, const std::string& prefix, const std::string& configpath,
                   Connection& connection, const Folder& folder);

// Files under folder.Fullpath, the whole tree whatever the recursive setting: each entry that
// is (or links to) something other than a directory counts once per matching file pattern, or
// once when the folder has no patterns. Malformed patterns are logged and never match.
int64_t CountLocalFiles(const std::string& prefix, const Folder& folder);

// "<stats folder>/<base name of configpath>_<container>.json".
std::string StatsFileName(const std::string& stats_folder, const std::string& configpath, const std::string& container);

// The refresh: returns (local file count, remote object count).
std::pair<int64_t, int64_t> UpdateStats(const std::string& prefix, const std::string& configpath,
                                        Connection& connection, const Folder& folder);

// The dump routine; returns when its folder disappears or when `stop` delivers a signal.
// One cycle at once, then one every 60 seconds.
// `stats_folder`: where the statistics files go; empty writes none.
void DumpStats(const std::string& prefix, const Folder& folder, const std::string& configpath, Connection connection,
               DumpStop& stop, int number, const std::string& stats_folder = "");

// DumpStats with the time between cycles given.
void DumpStatsEvery(const std::string& prefix, const Folder& folder, const std::string& configpath,
                    Connection connection, DumpStop& stop, int number, std::chrono::milliseconds interval,
                    const std::string& stats_folder = "");

}  // namespace vesk
