// The Linux notifier on inotify: one kernel watch per watched directory, a reader thread that
// turns kernel events into FsEvents, and watches added for subdirectories as they appear.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <unordered_map>
#include <vector>

#include "vesk/base/logging.h"
#include "vesk/platform/notifier.h"
#include "vesk/platform/walk.h"

namespace vesk::platform {
namespace {

constexpr uint32_t kMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO |
                           IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

bool IsLimit(int err) { return err == ENOSPC || err == EMFILE || err == ENFILE; }

class InotifyNotifier : public Notifier {
 public:
  InotifyNotifier(int fd, int wake_fd, std::string root, const WatchOptions& options, EventQueue& queue)
      : fd_(fd), wake_fd_(wake_fd), root_(std::move(root)), options_(options), queue_(queue) {}

  ~InotifyNotifier() override {
    if (thread_.joinable()) {
      thread_.request_stop();
      thread_.join();
    }
    polled_.clear();
    ::close(fd_);
    ::close(wake_fd_);
  }

  const char* Kind() const override { return "inotify"; }

  // Adds the root (and its tree when recursive). Returns the errno of a failure on the root.
  int AddRoot() {
    int err = AddOne(root_, false);
    if (err != 0) return err;
    if (options_.recursive) AddBelow(root_, false);
    return 0;
  }

  void Start() {
    thread_ = Thread([this](StopToken st) { Loop(st); });
  }

 private:
  // Adds one directory; 0 or the errno.
  int AddOne(const std::string& dir, bool dont_follow) {
    int wd;
    if (options_.watch_cap && dirs_.size() >= *options_.watch_cap) {
      wd = -1;
      errno = ENOSPC;
    } else {
      wd = ::inotify_add_watch(fd_, dir.c_str(), kMask | (dont_follow ? IN_DONT_FOLLOW : 0));
    }
    if (wd < 0) return errno;
    dirs_[wd] = dir;
    return 0;
  }

  // Adds every directory below `dir`; with `announce`, queues a create event for each entry
  // found (the files written into a new directory before its watch existed).
  void AddBelow(const std::string& dir, bool announce) {
    WalkTree(dir, [&](const std::string& path, const struct stat* st) {
      if (path == dir || !st) return WalkAction::Continue;
      if (announce) queue_.Push(FsEvent{path, kCreate});
      if (!S_ISDIR(st->st_mode)) return WalkAction::Continue;
      int err = AddOne(path, true);
      if (err == 0) return WalkAction::Continue;
      if (IsLimit(err)) StartPolling(path, err, announce);
      return WalkAction::SkipDir;
    });
  }

  // A new directory in a recursive watch.
  void AddNewDir(const std::string& dir) {
    int err = AddOne(dir, true);
    if (err != 0) {
      if (IsLimit(err)) StartPolling(dir, err, true);
      return;
    }
    AddBelow(dir, true);
  }

  void StartPolling(const std::string& dir, int err, bool announce) {
    if (auto r = PollSubtreePastTheLimit(dir, err, announce, options_, queue_); r.ok())
      polled_.push_back(std::move(r.value()));
  }

  // Drops the watches of `dir` and everything below it (a directory moved away).
  void RemoveTree(const std::string& dir) {
    std::string below = dir + "/";
    for (auto it = dirs_.begin(); it != dirs_.end();) {
      if (it->second == dir || it->second.compare(0, below.size(), below) == 0) {
        ::inotify_rm_watch(fd_, it->first);
        it = dirs_.erase(it);
      } else {
        ++it;
      }
    }
  }

  void Handle(const struct inotify_event* e) {
    if (e->mask & IN_Q_OVERFLOW) {
      queue_.NoteKernelOverflow();
      return;
    }
    auto it = dirs_.find(e->wd);
    if (it == dirs_.end()) return;
    if (e->mask & IN_IGNORED) {
      dirs_.erase(it);
      return;
    }
    std::string dir = it->second;
    std::string path = e->len > 0 && e->name[0] ? dir + "/" + e->name : dir;
    bool is_dir = (e->mask & IN_ISDIR) != 0;

    if (e->mask & (IN_DELETE_SELF | IN_MOVE_SELF)) {
      if (dir == root_) queue_.Push(FsEvent{path, (e->mask & IN_DELETE_SELF) ? kRemove : kRename});
      return;
    }
    uint32_t ops = 0;
    if (e->mask & (IN_CREATE | IN_MOVED_TO)) ops |= kCreate;
    if (e->mask & (IN_MODIFY | IN_CLOSE_WRITE)) ops |= kWrite;
    if (e->mask & IN_DELETE) ops |= kRemove;
    if (e->mask & IN_MOVED_FROM) ops |= kRename;
    if (ops == 0) return;
    queue_.Push(FsEvent{path, ops});

    if (!is_dir || !options_.recursive) return;
    if (e->mask & IN_MOVED_FROM) RemoveTree(path);
    if (e->mask & (IN_CREATE | IN_MOVED_TO)) AddNewDir(path);
  }

  void Loop(StopToken st) {
    StopCallback wake(st, [this] {
      uint64_t one = 1;
      [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof one);
    });
    alignas(struct inotify_event) char buf[64 * 1024];
    while (!st.stop_requested()) {
      struct pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
      int n = ::poll(fds, 2, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        VLOG_ERROR("Watching %s: %s", root_, std::strerror(errno));
        return;
      }
      if (fds[1].revents) return;
      if (!(fds[0].revents & POLLIN)) continue;
      ssize_t len = ::read(fd_, buf, sizeof buf);
      if (len <= 0) {
        if (len < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        VLOG_ERROR("Reading file events of %s: %s", root_, std::strerror(errno));
        return;
      }
      for (char* p = buf; p < buf + len;) {
        auto* e = reinterpret_cast<struct inotify_event*>(p);
        Handle(e);
        p += sizeof(struct inotify_event) + e->len;
      }
    }
  }

  const int fd_;
  const int wake_fd_;
  const std::string root_;
  const WatchOptions options_;
  EventQueue& queue_;
  // The maps below are touched by the constructing thread before Start and by the reader
  // thread afterwards, never by both at once.
  std::unordered_map<int, std::string> dirs_;      // watch descriptor -> directory
  std::vector<std::unique_ptr<Notifier>> polled_;  // subtrees beyond the watch limit
  Thread thread_;
};

}  // namespace

Result<std::unique_ptr<Notifier>> Watch(const std::string& root, const WatchOptions& options, EventQueue& queue) {
  if (Error err = CheckWatchRoot(root); !err.ok()) return err;
  int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    return PollPastTheLimit(root, err, IsLimit(err), "inotify_init1", options, queue);
  }
  int wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd < 0) {
    int err = errno;
    ::close(fd);
    return Error(ErrorCode::kIo, std::string("eventfd: ") + std::strerror(err));
  }
  return StartWatchingRoot(std::make_unique<InotifyNotifier>(fd, wake_fd, root, options, queue), root, IsLimit, options,
                           queue);
}

}  // namespace vesk::platform
