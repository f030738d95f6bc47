// The portable notifier: scans the folder at a fixed period and turns the differences between
// two scans into events.
#include <sys/stat.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <thread>
#include <unordered_map>
#include <vector>

#include "vesk/platform/notifier.h"
#include "vesk/platform/walk.h"

namespace vesk::platform {
namespace {

// Device and inode tell whether a path still names the same file; size and time tell whether that
// file was written to.
struct Seen {
  dev_t dev = 0;
  ino_t ino = 0;
  int64_t size = 0;
  int64_t mtime_ns = 0;
  bool dir = false;
};
using Snapshot = std::map<std::string, Seen>;

Snapshot Scan(const std::string& root, bool recursive) {
  Snapshot snap;
  WalkTree(root, [&](const std::string& path, const struct stat* st) {
    // An entry without stat data stays out of the snapshot, so Diff reports it as gone if the
    // previous scan had it.
    if (!st) return WalkAction::Continue;
    if (path == root) return WalkAction::Continue;  // the root itself is not reported
    bool dir = S_ISDIR(st->st_mode);
    snap[path] = Seen{st->st_dev, st->st_ino, static_cast<int64_t>(st->st_size), StatMtimeNs(*st), dir};
    return (dir && !recursive) ? WalkAction::SkipDir : WalkAction::Continue;
  });
  return snap;
}

struct InodeHash {
  size_t operator()(const std::pair<dev_t, ino_t>& k) const {
    return std::hash<uint64_t>()(static_cast<uint64_t>(k.second) * 1000003u ^ static_cast<uint64_t>(k.first));
  }
};

// Events that turn `before` into `after`: renames and removals first, then creations, then writes.
std::vector<FsEvent> Diff(const Snapshot& before, const Snapshot& after) {
  // Identities of the files behind new paths: a vanished path whose file turns up here was moved,
  // not deleted. With old.txt at inode 7 before and new.txt at inode 7 on the same device after,
  // the result is kRename for old.txt, then kCreate for new.txt.
  std::unordered_map<std::pair<dev_t, ino_t>, std::string, InodeHash> appeared;
  for (const auto& [path, s] : after)
    if (!before.count(path)) appeared[{s.dev, s.ino}] = path;

  std::vector<FsEvent> events, creates, writes;
  for (const auto& [path, s] : before) {
    auto it = after.find(path);
    if (it == after.end()) {
      bool moved = appeared.count({s.dev, s.ino}) > 0;
      events.push_back(FsEvent{path, moved ? kRename : kRemove});
      continue;
    }
    const Seen& now = it->second;
    // A different file under the same path, as when a temporary is renamed over it, counts as a
    // creation even if size and time match. Folders never yield a write, since adding or removing
    // an entry already changes their time.
    if (now.ino != s.ino || now.dev != s.dev)
      creates.push_back(FsEvent{path, kCreate});
    else if (!now.dir && (now.size != s.size || now.mtime_ns != s.mtime_ns))
      writes.push_back(FsEvent{path, kWrite});
  }
  for (const auto& [path, s] : after)
    if (!before.count(path)) creates.push_back(FsEvent{path, kCreate});
  events.insert(events.end(), creates.begin(), creates.end());
  events.insert(events.end(), writes.begin(), writes.end());
  return events;
}

class PollNotifier : public Notifier {
 public:
  PollNotifier(std::string root, const WatchOptions& options, EventQueue& queue)
      : root_(std::move(root)), options_(options), queue_(queue) {
    // The baseline is taken before the thread starts, so the first comparison in Loop has
    // something to work against and `last_` needs no lock.
    last_ = Scan(root_, options_.recursive);
    if (options_.announce_existing)
      for (const auto& [path, seen] : last_) queue_.Push(FsEvent{path, kCreate});
    thread_ = Thread([this](StopToken st) { Loop(st); });
  }
  ~PollNotifier() override {
    // The stop request also ends the wait in Loop, so the join does not sit out a poll interval; a
    // scan already running finishes first.
    thread_.request_stop();
    thread_.join();
  }
  const char* Kind() const override { return "poll"; }

 private:
  void Loop(StopToken st) {
    std::mutex mu;
    std::unique_lock<std::mutex> lock(mu);
    while (!st.stop_requested()) {
      // The predicate is constantly false, so the wait ends by timeout or by a stop, and the token
      // is asked again to tell the two apart. `mu` guards nothing; the wait just needs a lock.
      if (cv_.wait_for(lock, st, options_.poll_interval, [] { return false; }) || st.stop_requested()) break;
      Snapshot now = Scan(root_, options_.recursive);
      for (auto& ev : Diff(last_, now)) queue_.Push(std::move(ev));
      last_ = std::move(now);
    }
  }

  const std::string root_;
  const WatchOptions options_;
  EventQueue& queue_;
  Snapshot last_;  // touched by the scanning thread only (after construction)
  StopCondition cv_;
  Thread thread_;
};

}  // namespace

Result<std::unique_ptr<Notifier>> WatchByPolling(const std::string& root, const WatchOptions& options,
                                                 EventQueue& queue) {
  if (Error err = CheckWatchRoot(root); !err.ok()) return err;
  return std::unique_ptr<Notifier>(std::make_unique<PollNotifier>(root, options, queue));
}

}  // namespace vesk::platform
