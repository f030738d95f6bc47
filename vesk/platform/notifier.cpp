// Event texts and the event queue shared by the notifiers.
#include "vesk/platform/notifier.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "vesk/base/format.h"
#include "vesk/base/logging.h"

namespace vesk::platform {

std::string FsEvent::String() const {
  static const struct {
    EventOp op;
    const char* name;
  } kNames[] = {{kCreate, "CREATE"}, {kWrite, "WRITE"}, {kRemove, "REMOVE"}, {kRename, "RENAME"}};
  std::string kinds;
  // Kinds come out in table order, whichever bit was set first: ops 3 (1 | 2) gives CREATE|WRITE.
  for (const auto& n : kNames) {
    if (!Is(n.op)) continue;
    if (!kinds.empty()) kinds += '|';
    kinds += n.name;
  }
  return kinds + " " + Quote(path);
}

namespace {

void LogWatchLimit(const std::string& path, int err) {
  VLOG_ERROR("Watch limit of the kernel reached at %s (%s): polling it instead", path, std::strerror(err));
}

}  // namespace

Result<std::unique_ptr<Notifier>> PollPastTheLimit(const std::string& root, int err, bool limit,
                                                   const std::string& what, const WatchOptions& options,
                                                   EventQueue& queue) {
  // A missing folder keeps its own code, so callers can tell it from other failures, which all
  // become kIo.
  if (!limit) return Error(err == ENOENT ? ErrorCode::kNotFound : ErrorCode::kIo, what + ": " + std::strerror(err));
  LogWatchLimit(root, err);
  return WatchByPolling(root, options, queue);
}

Result<std::unique_ptr<Notifier>> PollSubtreePastTheLimit(const std::string& dir, int err, bool announce,
                                                          const WatchOptions& options, EventQueue& queue) {
  LogWatchLimit(dir, err);
  // Works on a copy because the caller's options also govern the rest of the tree. The one poller
  // must cover everything below dir, hence recursive; announce replaces the caller's setting,
  // since a directory that appears later needs its entries reported even when those present at the
  // start were not.
  WatchOptions sub = options;
  sub.recursive = true;
  sub.announce_existing = announce;
  return WatchByPolling(dir, sub, queue);
}

Error CheckWatchRoot(const std::string& root) {
  struct stat st;
  // stat follows symbolic links, so a link to a directory is accepted as a root.
  if (::stat(root.c_str(), &st) != 0) return Error(root + ": " + std::strerror(errno));
  if (!S_ISDIR(st.st_mode)) return Error(root + ": not a directory");
  return Error();
}

EventQueue::EventQueue(size_t capacity) : capacity_(capacity) {}

bool EventQueue::Push(FsEvent event) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Only the newest waiting event is compared: A, A keeps one, while A, B, A keeps all three in
    // order. Testing this before the capacity means a repeat returns true on a full queue and is
    // not counted as dropped.
    if (!events_.empty() && events_.back().ops == event.ops && events_.back().path == event.path) return true;
    if (events_.size() >= capacity_) {
      ++dropped_;
      return false;
    }
    events_.push_back(std::move(event));
  }
  // Notified after the lock is released, so the woken consumer need not wait for this thread to
  // let go of mu_.
  cv_.notify_one();
  return true;
}

void EventQueue::NoteKernelOverflow() {
  std::lock_guard<std::mutex> lock(mu_);
  ++kernel_overflows_;
}

std::optional<FsEvent> EventQueue::Pop(StopToken stop, std::chrono::steady_clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(mu_);
  auto ready = [&] { return !events_.empty(); };
  // The largest time point stands for no deadline: the wait then ends only with an event or a stop
  // request.
  bool got = deadline == std::chrono::steady_clock::time_point::max() ? cv_.wait(lock, stop, ready)
                                                                      : cv_.wait_until(lock, stop, deadline, ready);
  if (!got) return std::nullopt;
  FsEvent ev = std::move(events_.front());
  events_.pop_front();
  return ev;
}

size_t EventQueue::Size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return events_.size();
}

uint64_t EventQueue::Dropped() const {
  std::lock_guard<std::mutex> lock(mu_);
  return dropped_;
}

uint64_t EventQueue::KernelOverflows() const {
  std::lock_guard<std::mutex> lock(mu_);
  return kernel_overflows_;
}

#if !defined(__linux__) && !defined(_WIN32) && !defined(__APPLE__) && !defined(__FreeBSD__)
// Built only where none of the kernel notifiers exists; polling serves every folder from the
// start.
Result<std::unique_ptr<Notifier>> Watch(const std::string& root, const WatchOptions& options, EventQueue& queue) {
  return WatchByPolling(root, options, queue);
}
#endif

}  // namespace vesk::platform
