// The notifier of macOS and FreeBSD on kqueue: every watched directory and regular file is held
// open for its vnode notes (a directory's write note means an entry was added, removed or
// renamed; the directory is then listed again and compared with its last listing), and a
// reader thread turns the notes into FsEvents. Each watch costs a descriptor: beyond the
// process's descriptor budget (half the soft limit, for all notifiers together) a directory
// tree is polled instead, as the Linux notifier does beyond the kernel's watch limit.
#include <fcntl.h>
#include <sys/event.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>
#include <vector>

#include "vesk/base/logging.h"
#include "vesk/platform/notifier.h"
#include "vesk/platform/vnode_events.h"

namespace vesk::platform {
namespace {

#if defined(O_EVTONLY)
// macOS: a descriptor for notes only, which does not keep its volume from being unmounted.
constexpr int kWatchOpen = O_EVTONLY | O_CLOEXEC;
#else
constexpr int kWatchOpen = O_RDONLY | O_CLOEXEC | O_NONBLOCK;
#endif
constexpr unsigned kVnodeNotes = NOTE_DELETE | NOTE_WRITE | NOTE_EXTEND | NOTE_ATTRIB | NOTE_RENAME | NOTE_REVOKE;
constexpr uintptr_t kWakeIdent = 1;

uint32_t FromKernel(unsigned fflags) {
  uint32_t n = 0;
  if (fflags & NOTE_DELETE) n |= kNoteDelete;
  if (fflags & NOTE_WRITE) n |= kNoteWrite;
  if (fflags & NOTE_EXTEND) n |= kNoteExtend;
  if (fflags & NOTE_ATTRIB) n |= kNoteAttrib;
  if (fflags & NOTE_RENAME) n |= kNoteRename;
  if (fflags & NOTE_REVOKE) n |= kNoteRevoke;
  return n;
}

bool IsLimit(int err) { return err == EMFILE || err == ENFILE; }

// Processes start with a low soft descriptor limit (256 on macOS): lift it to the hard limit
// once, capped where the system refuses more (OPEN_MAX on macOS).
void RaiseDescriptorLimit() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct rlimit rl {};
    if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return;
    rlim_t want = rl.rlim_max;
#if defined(OPEN_MAX)
    if (want == RLIM_INFINITY || want > static_cast<rlim_t>(OPEN_MAX)) want = OPEN_MAX;
#endif
    if (want == RLIM_INFINITY || want <= rl.rlim_cur) return;
    rl.rlim_cur = want;
    (void)::setrlimit(RLIMIT_NOFILE, &rl);
  });
}

// Descriptors held for watches by every notifier of the process together.
std::atomic<size_t> g_watch_descriptors{0};

// The watches of all notifiers take at most half the soft descriptor limit: the rest stays for
// files being read, connections and logs.
size_t ProcessBudget() {
  struct rlimit rl {};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return 1 << 20;
  return static_cast<size_t>(rl.rlim_cur / 2);
}

class KqueueNotifier : public Notifier {
 public:
  KqueueNotifier(int kq, std::string root, const WatchOptions& options, EventQueue& queue)
      : kq_(kq), root_(std::move(root)), options_(options), queue_(queue), budget_(ProcessBudget()) {}

  ~KqueueNotifier() override {
    if (thread_.joinable()) {
      thread_.request_stop();
      thread_.join();
    }
    polled_.clear();
    for (const auto& [fd, w] : watched_) CloseWatch(fd);
    ::close(kq_);
  }

  const char* Kind() const override { return "kqueue"; }

  // Watches the root (and its tree when recursive). Returns the errno of a failure on the root.
  int AddRoot() {
    struct kevent wake;
    EV_SET(&wake, kWakeIdent, EVFILT_USER, EV_ADD | EV_CLEAR, 0, 0, nullptr);
    if (::kevent(kq_, &wake, 1, nullptr, 0, nullptr) != 0) return errno;
    return AddDir(root_, options_.announce_existing);
  }

  void Start() {
    thread_ = Thread([this](StopToken st) { Loop(st); });
  }

 private:
  struct Watched {
    std::string path;
    bool dir = false;
    FileKey key;
  };

  // Beyond the caller's cap (tests), or the process's budget: as if the descriptors ran out.
  bool OverBudget() const {
    if (options_.watch_cap) return watched_.size() >= *options_.watch_cap;
    return g_watch_descriptors.load() >= budget_;
  }

  static void CloseWatch(int fd) {
    ::close(fd);  // closing the descriptor also drops its kqueue registration
    g_watch_descriptors.fetch_sub(1);
  }

  // Opens one directory or regular file for its notes; 0 or the errno.
  int AddOne(const std::string& path, bool dir) {
    if (OverBudget()) return EMFILE;
    int fd = ::open(path.c_str(), kWatchOpen | O_NOFOLLOW | (dir ? O_DIRECTORY : 0));
    if (fd < 0) return errno;
    g_watch_descriptors.fetch_add(1);
    struct stat st {};
    struct kevent ev;
    EV_SET(&ev, static_cast<uintptr_t>(fd), EVFILT_VNODE, EV_ADD | EV_CLEAR, kVnodeNotes, 0, nullptr);
    if (::fstat(fd, &st) != 0 || ::kevent(kq_, &ev, 1, nullptr, 0, nullptr) != 0) {
      int err = errno;
      CloseWatch(fd);
      return err;
    }
    watched_[fd] = Watched{path, dir, {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)}};
    fd_of_[path] = fd;
    return 0;
  }

  // Watches a directory and what it holds (directories below it too when recursive); with
  // `announce`, queues a create event for every entry found (what was written into a new
  // directory before its watch existed).
  int AddDir(const std::string& dir, bool announce) {
    int err = AddOne(dir, true);
    if (err != 0) return err;
    DirListing listing = ListDirectory(dir);
    for (const auto& [name, e] : listing) {
      std::string path = dir + "/" + name;
      if (announce) queue_.Push(FsEvent{path, kCreate});
      AddEntry(path, e, announce);
    }
    listings_[dir] = std::move(listing);
    return 0;
  }

  // A directory entry that appeared (or was there when its directory was added).
  void AddEntry(const std::string& path, const EntryState& e, bool announce) {
    if (e.dir) {
      if (!options_.recursive) return;
      int err = AddDir(path, announce);
      if (IsLimit(err)) StartPolling(path, err, announce);
      return;
    }
    if (!e.regular) return;
    int err = AddOne(path, false);
    if (IsLimit(err) && !file_limit_logged_) {
      file_limit_logged_ = true;
      VLOG_ERROR(
          "Watch limit of the kernel reached at %s (%s): writes into files beyond it are seen when "
          "their folder changes",
          path, std::strerror(err));
    }
  }

  void StartPolling(const std::string& dir, int err, bool announce) {
    if (auto r = PollSubtreePastTheLimit(dir, err, announce, options_, queue_); r.ok())
      polled_.push_back(std::move(r.value()));
  }

  // Stops watching `path` and everything below it (removed, renamed or replaced).
  void ForgetTree(const std::string& path) {
    std::string below = path + "/";
    auto under = [&](const std::string& p) { return p == path || p.compare(0, below.size(), below) == 0; };
    for (auto it = fd_of_.begin(); it != fd_of_.end();) {
      if (!under(it->first)) {
        ++it;
        continue;
      }
      CloseWatch(it->second);
      watched_.erase(it->second);
      it = fd_of_.erase(it);
    }
    for (auto it = listings_.begin(); it != listings_.end();)
      it = under(it->first) ? listings_.erase(it) : std::next(it);
  }

  // The directory's entries changed: compare its listing with the last one.
  void Relist(const std::string& dir, const std::set<FileKey>& moved) {
    auto known = listings_.find(dir);
    if (known == listings_.end()) return;
    DirListing now = ListDirectory(dir);
    for (auto& ev : ListingChanges(dir, known->second, now, moved)) {
      std::string name = ev.path.substr(dir.size() + 1);
      if (ev.Is(kRemove) || ev.Is(kRename) || ev.Is(kCreate)) ForgetTree(ev.path);
      bool created = ev.Is(kCreate);
      queue_.Push(std::move(ev));
      if (created) AddEntry(dir + "/" + name, now.at(name), true);
    }
    listings_[dir] = std::move(now);
  }

  void Loop(StopToken st) {
    StopCallback wake(st, [this] {
      struct kevent ev;
      EV_SET(&ev, kWakeIdent, EVFILT_USER, 0, NOTE_TRIGGER, 0, nullptr);
      (void)::kevent(kq_, &ev, 1, nullptr, 0, nullptr);
    });
    struct kevent evs[64];
    while (!st.stop_requested()) {
      int n = ::kevent(kq_, nullptr, 0, evs, 64, nullptr);
      if (n < 0) {
        if (errno == EINTR) continue;
        VLOG_ERROR("Watching %s: %s", root_, std::strerror(errno));
        return;
      }
      std::set<std::string> changed_dirs;
      std::set<FileKey> moved;
      for (int i = 0; i < n; ++i) {
        if (evs[i].filter == EVFILT_USER) return;
        auto it = watched_.find(static_cast<int>(evs[i].ident));
        if (it == watched_.end()) continue;
        const Watched& w = it->second;
        uint32_t notes = FromKernel(evs[i].fflags);
        if (notes & kNoteRename) moved.insert(w.key);
        if (w.path == root_) {
          if (uint32_t ops = RootNoteOps(notes)) queue_.Push(FsEvent{root_, ops});
          if (notes & kNoteWrite) changed_dirs.insert(root_);
          continue;
        }
        if (w.dir) {
          if (notes & kNoteWrite) changed_dirs.insert(w.path);
          continue;
        }
        if (uint32_t ops = FileNoteOps(notes)) queue_.Push(FsEvent{w.path, ops});
      }
      // After all notes of the batch: a file renamed into another folder reported its rename.
      for (const auto& dir : changed_dirs) Relist(dir, moved);
    }
  }

  const int kq_;
  const std::string root_;
  const WatchOptions options_;
  EventQueue& queue_;
  const size_t budget_;
  // The maps below are touched by the constructing thread before Start and by the reader
  // thread afterwards, never by both at once.
  std::unordered_map<int, Watched> watched_;       // descriptor -> what it watches
  std::map<std::string, int> fd_of_;               // path -> descriptor
  std::map<std::string, DirListing> listings_;     // watched directory -> its last listing
  std::vector<std::unique_ptr<Notifier>> polled_;  // subtrees beyond the descriptor budget
  bool file_limit_logged_ = false;
  Thread thread_;
};

}  // namespace

Result<std::unique_ptr<Notifier>> Watch(const std::string& root, const WatchOptions& options, EventQueue& queue) {
  if (Error err = CheckWatchRoot(root); !err.ok()) return err;
  RaiseDescriptorLimit();
  int kq = ::kqueue();
  if (kq < 0) {
    const int err = errno;
    return PollPastTheLimit(root, err, IsLimit(err), "kqueue", options, queue);
  }
  (void)::fcntl(kq, F_SETFD, FD_CLOEXEC);
  return StartWatchingRoot(std::make_unique<KqueueNotifier>(kq, root, options, queue), root, IsLimit, options, queue);
}

}  // namespace vesk::platform
