// The file-event watcher of one folder: a notifier on the folder (or its tree), a filter task
// that keeps the latest accepted event of every file in the pending list, and a settling task
// that hands files quiet for the settle period to the configuration file's upload queue. In
// run-once mode the filter task also decides when the folder is done and counts the driver's
// completion counter down. A Watcher is owned by the driver's thread; its two tasks run on
// threads of their own and are stopped and joined when it is destroyed.
#pragma once

#include <chrono>
#include <memory>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "vesk/base/error.h"
#include "vesk/base/thread.h"
#include "vesk/config/config.h"
#include "vesk/folder/synchronization.h"
#include "vesk/platform/notifier.h"
#include "vesk/store/connection.h"

namespace vesk {

// One pending entry: the file and when its latest accepted event arrived.
struct Event {
  std::string filename;
  std::chrono::system_clock::time_point timestamp;
  std::chrono::steady_clock::time_point arrived;  // the same moment on the steady clock
};

class Watcher {
 public:
  // Sets up the watch (the subscription) and starts the settling and filter tasks.
  // `completion` must outlive the watcher.
  [[nodiscard]] static Result<std::unique_ptr<Watcher>> Start(const std::string& configpath,
                                                              const Connection& connection, const Folder& folder,
                                                              const Config& config, Completion& completion);
  ~Watcher();
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // Stops both tasks and the notifier.
  void Stop();
  // A copy of the pending list.
  std::vector<Event> Pending() const;
  // What serves the folder: "inotify" or "poll".
  const char* NotifierKind() const { return notifier_->Kind(); }

 private:
  Watcher(const std::string& configpath, const Connection& connection, const Folder& folder, const Config& config,
          Completion& completion);
  void FilterLoop(StopToken stop);
  void SettleLoop(StopToken stop);
  // Handles one event; `now` is its arrival.
  void Filter(const platform::FsEvent& event);
  // One settling scan.
  void Scan(StopToken stop);
  // True when the folder has no patterns or one of them accepts `rel`.
  bool Matches(const std::string& rel) const;

  const std::string configpath_;
  const Connection connection_;
  const Folder folder_;
  const Config config_;
  Completion& completion_;
  platform::EventQueue events_;
  std::unique_ptr<platform::Notifier> notifier_;

  mutable std::shared_mutex pending_mu_;  // guards pending_
  std::vector<Event> pending_;

  // Run-once timer of the filter task (touched by the filter thread only).
  std::chrono::steady_clock::time_point timer_ = std::chrono::steady_clock::time_point::max();

  Thread settle_;
  Thread filter_;
};

}  // namespace vesk
