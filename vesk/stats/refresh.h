// The per-folder statistics refresh: once a minute counts local files and remote objects,
// dumps the record to the debug log and rewrites the folder's JSON statistics file.
// DumpStats runs on a thread of its own, started and stopped by the folder's checker.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>

#include "vesk/config/config.h"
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

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool pending_ = false;
  bool taken_ = false;
  bool ended_ = false;
};

// The refresh: returns (local file count, remote object count).
std::pair<int64_t, int64_t> UpdateStats(const std::string& prefix, const std::string& configpath,
                                         Connection& connection, const Folder& folder);

// The dump routine; returns when its folder disappears or when `stop` delivers a signal.
void DumpStats(const std::string& prefix, const Folder& folder, const std::string& configpath,
               Connection connection, DumpStop& stop, int number);

}  // namespace vesk
