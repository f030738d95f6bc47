// File-system change notifier: watches one folder, or a whole tree, and delivers create,
// remove, write and rename events with full paths into an EventQueue. The notifier's reader
// thread never waits on the queue: an event that finds the queue full is dropped (the
// folder's checker repairs what was missed). On Linux the kernel's inotify serves; where it is
// unavailable, or its watch or instance limit is reached, a stat-based polling notifier serves
// instead. On macOS and FreeBSD kqueue serves (one descriptor per watched directory and file),
// and polling beyond the process's descriptor budget. On Windows ReadDirectoryChangesW serves,
// and polling where a folder refuses it. A Notifier is owned by one
// caller thread; destroying it stops and joins its reader. The EventQueue may be used by the reader thread and one
// consumer thread at the same time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "vesk/base/error.h"
#include "vesk/base/thread.h"

namespace vesk::platform {

// Event kinds; an event carries one or more of them.
enum EventOp : uint32_t {
  kCreate = 1u << 0,
  kWrite = 1u << 1,
  kRemove = 1u << 2,
  kRename = 1u << 3,
};

struct FsEvent {
  std::string path;  // full path of the file or directory
  uint32_t ops = 0;  // EventOp bits

  // Kind names joined with "|" and the quoted path: CREATE|WRITE "/data/a.txt".
  std::string String() const;
  bool Is(EventOp op) const { return (ops & op) != 0; }
};

// Fixed-capacity queue of events. Push never waits; Pop waits for an event, a deadline or a
// stop request.
class EventQueue {
 public:
  static constexpr size_t kDefaultCapacity = 100;
  explicit EventQueue(size_t capacity = kDefaultCapacity);

  // Appends the event; false when the queue was full and the event is dropped. An event equal
  // to the last one still waiting is folded into it (it would tell the consumer nothing new).
  bool Push(FsEvent event);
  // The kernel reported that it lost events itself; nothing is queued, the loss is counted.
  void NoteKernelOverflow();
  // The next event; nullopt when `deadline` passed or a stop was requested first.
  std::optional<FsEvent> Pop(StopToken stop, std::chrono::steady_clock::time_point deadline);

  size_t Size() const;
  uint64_t Dropped() const;          // events lost because the queue was full
  uint64_t KernelOverflows() const;  // overflow notices of the kernel

 private:
  const size_t capacity_;
  mutable std::mutex mu_;  // guards events_ and the counters
  StopCondition cv_;
  std::deque<FsEvent> events_;
  uint64_t dropped_ = 0;
  uint64_t kernel_overflows_ = 0;
};

struct WatchOptions {
  bool recursive = false;                         // the whole tree, including subdirectories created later
  std::chrono::milliseconds poll_interval{1000};  // scan period of the polling notifier
  // At most this many kernel watches (unset: only the kernel's own limit). Beyond it the
  // notifier behaves as when the kernel's limit is reached. Lets tests reach the limit.
  std::optional<size_t> watch_cap;
  // Queue a create event for every entry already present when the watch starts.
  bool announce_existing = false;
};

class Notifier {
 public:
  virtual ~Notifier() = default;
  // "inotify", "kqueue", "ReadDirectoryChangesW" or "poll": what serves the root folder.
  virtual const char* Kind() const = 0;
};

// Empty when `root` is an existing directory, else the reason.
[[nodiscard]] Error CheckWatchRoot(const std::string& root);

// Watches `root` (an existing directory) with the system's notifier. When the kernel's watch
// or instance limit is reached the limit is logged and the polling notifier serves the
// folder (or, for a subdirectory, that subtree) instead. Any other failure is an error.
[[nodiscard]] Result<std::unique_ptr<Notifier>> Watch(const std::string& root, const WatchOptions& options,
                                                      EventQueue& queue);

// Watches `root` by scanning it every `options.poll_interval`: new entries give create events,
// a changed size or modification time a write event, a vanished entry a remove event (or a
// rename event when the same file shows up under another name).
[[nodiscard]] Result<std::unique_ptr<Notifier>> WatchByPolling(const std::string& root, const WatchOptions& options,
                                                               EventQueue& queue);

// For the kernel notifiers, each logging "Watch limit of the kernel reached at ..." first:
// the polling notifier for the subtree `dir` of a kernel-watched tree, which the kernel's limit
// (`err`, logged) stopped watching; `announce` gives its existing entries as creations.
[[nodiscard]] Result<std::unique_ptr<Notifier>> PollSubtreePastTheLimit(const std::string& dir, int err, bool announce,
                                                                        const WatchOptions& options, EventQueue& queue);
// What Watch gives when setting up the kernel watch of `root` failed with `err` (`what` names
// the call): past a limit (`limit`), logged, the polling notifier; otherwise the error.
[[nodiscard]] Result<std::unique_ptr<Notifier>> PollPastTheLimit(const std::string& root, int err, bool limit,
                                                                 const std::string& what, const WatchOptions& options,
                                                                 EventQueue& queue);

// The last step of a kernel notifier's Watch: watches `root` (the notifier's AddRoot, 0 or an
// errno value) and starts the notifier; when the root cannot be watched, the notifier goes
// and PollPastTheLimit decides (`is_limit` tells the kernel's limit errors).
template <typename KernelNotifier>
[[nodiscard]] Result<std::unique_ptr<Notifier>> StartWatchingRoot(std::unique_ptr<KernelNotifier> notifier,
                                                                  const std::string& root, bool (*is_limit)(int),
                                                                  const WatchOptions& options, EventQueue& queue) {
  const int err = notifier->AddRoot();
  if (err != 0) {
    notifier.reset();
    return PollPastTheLimit(root, err, is_limit(err), root, options, queue);
  }
  notifier->Start();
  return std::unique_ptr<Notifier>(std::move(notifier));
}

}  // namespace vesk::platform
