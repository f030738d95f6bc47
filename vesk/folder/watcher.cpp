/*
 * Turns file events under one folder into upload jobs with two threads that meet in pending_. The
 * filter thread pops events from events_, drops those that are not for a wanted regular file and
 * records the rest under pending_mu_. The settling thread periodically takes out the entries that
 * have been quiet long enough and passes them to QueueUpload. The filter thread alone decides when
 * a run-once folder is done: when its timer runs out with no upload in flight.
 */
#include "vesk/folder/watcher.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "vesk/base/logging.h"
#include "vesk/base/thread.h"
#include "vesk/base/time.h"
#include "vesk/config/select.h"
#include "vesk/folder/registry.h"
#include "vesk/folder/timing.h"
#include "vesk/folder/upload.h"
#include "vesk/platform/file.h"
#include "vesk/platform/glob.h"
#include "vesk/platform/link_rule.h"

namespace vesk {

using SteadyClock = std::chrono::steady_clock;

Watcher::Watcher(const std::string& configpath, const Connection& connection, const Folder& folder,
                 const Config& config, Completion& completion)
    : configpath_(configpath), connection_(connection), folder_(folder), config_(config), completion_(completion) {}

Result<std::unique_ptr<Watcher>> Watcher::Start(const std::string& configpath, const Connection& connection,
                                                const Folder& folder, const Config& config, Completion& completion) {
  std::unique_ptr<Watcher> w(new Watcher(configpath, connection, folder, config, completion));
  const FolderTiming timing = Timing();

  platform::WatchOptions options;
  options.recursive = config.Recursive;
  options.poll_interval = timing.poll_interval;
  if (config.Recursive) VLOG_INFO("Recursive file check under %s", folder.Fullpath);
  auto watch = platform::Watch(folder.Fullpath, options, w->events_);
  if (!watch.ok()) return watch.error();
  w->notifier_ = std::move(watch.value());

  // The raw pointer stays valid when the unique_ptr moves to the caller, as the object itself
  // stays put; the destructor joins the thread before the members go.
  w->settle_ = Thread([p = w.get()](StopToken st) { p->SettleLoop(st); });

  const bool once = config.Run.RunOnce;
  Duration base = Duration::From(CheckerInterval(time_to_seconds(config.Checker_interval)) + timing.run_once_grace);
  Duration extra{};
  if (once && folder.Mode == "archive")
    extra = Duration::From(std::chrono::seconds(time_to_seconds(folder.Keep_local_files)));
  Duration timeout = RunOnceTimeout::Accumulate(base, extra);
  if (once) VLOG_DEBUG("Run once (mode: %s, timeout: %v)", folder.Mode, timeout);

  // Set before the filter thread exists, because timer_ has no lock and belongs to that thread
  // from then on.
  w->timer_ = SteadyClock::now() + std::chrono::nanoseconds(timeout.ns);
  w->filter_ = Thread([p = w.get()](StopToken st) { p->FilterLoop(st); });
  return w;
}

Watcher::~Watcher() { Stop(); }

void Watcher::Stop() {
  // Both stops are requested before either join, so the tasks wind down together. The notifier is
  // released only after the joins, and a second call finds nothing left to join.
  filter_.request_stop();
  settle_.request_stop();
  if (filter_.joinable()) filter_.join();
  if (settle_.joinable()) settle_.join();
  notifier_.reset();
}

std::vector<Event> Watcher::Pending() const {
  std::shared_lock lock(pending_mu_);
  return pending_;
}

// Pop comes back empty on a stop or when timer_ is reached, so the stop is tested first. Parking
// the timer at max leaves a normal watcher waiting for events alone. In run-once mode an upload
// still in flight arms it again; otherwise Done is called once and this thread ends, while the
// settling thread runs on until Stop.
void Watcher::FilterLoop(StopToken stop) {
  const bool once = config_.Run.RunOnce;
  while (!stop.stop_requested()) {
    if (auto ev = events_.Pop(stop, timer_)) {
      Filter(*ev);
      continue;
    }
    if (stop.stop_requested()) return;
    // The run-once timer expired.
    timer_ = SteadyClock::time_point::max();
    if (!once) continue;
    if (auto key = InFlightUploads::FirstUploading(configpath_)) {
      VLOG_DEBUG("Run once - Check UploadQueue: %v (uploading: %v)", *key, true);
      VLOG_DEBUG("Reset run once timer - uploading objects");
      timer_ = SteadyClock::now() + std::chrono::nanoseconds(RunOnceTimeout::Current().ns);
      continue;
    }
    VLOG_DEBUG("Run once - Stop Watcher");
    completion_.Done();
    return;
  }
}

bool Watcher::Matches(const std::string& rel) const {
  if (folder_.File_patterns.empty()) return true;
  for (const auto& pattern : folder_.File_patterns) {
    VLOG_DEBUG("Checking Match(%#q, %#q)", pattern, rel);
    auto m = PatternMatches(pattern, rel);
    // A pattern that cannot be evaluated counts as a match, so the file is accepted although the
    // log line shows false.
    if (!m.ok() || m.value()) {
      VLOG_DEBUG("Match(%#q, %#q) = %v", pattern, rel, m.ok() && m.value());
      return true;
    }
  }
  return false;
}

void Watcher::Filter(const platform::FsEvent& event) {
  const auto arrived = SteadyClock::now();
  const auto timestamp = std::chrono::system_clock::now();
  const std::string text = event.String();
  if (event.Is(platform::kRemove)) {
    VLOG_DEBUG("Ignore event: [%v]", text);
    return;
  }
  // stat follows symbolic links, so a link to a regular file passes here and is judged only in
  // Scan.
  struct stat st;
  if (::stat(event.path.c_str(), &st) != 0) {
    VLOG_DEBUG("Unable to stat path: [%v]", text);
    return;
  }
  if (S_ISDIR(st.st_mode)) {
    VLOG_DEBUG("Ignore directory: [%v]", text);
    return;
  }
  // Only regular files: reading a pipe or a device would hold a worker for ever.
  if (!S_ISREG(st.st_mode)) {
    VLOG_DEBUG("Ignore special file: [%v]", text);
    return;
  }
  // Comes before the pattern and exclusion tests, so even a file that they turn away prolongs the
  // run-once wait.
  if (config_.Run.RunOnce) {
    VLOG_DEBUG("Reset run once timer - %v", text);
    timer_ = arrived + std::chrono::nanoseconds(RunOnceTimeout::Current().ns);
  }
  const std::string rel =
      std::filesystem::path(event.path).lexically_relative(std::filesystem::path(folder_.Fullpath)).string();
  if (!Matches(rel)) {
    VLOG_INFO("Filename (%#q) isn't match (%#q)", rel, folder_.File_patterns);
    return;
  }
  if (const std::string* by = ExcludedBy(folder_, rel)) {
    VLOG_DEBUG("Filename (%#q) is excluded (%#q)", rel, *by);
    return;
  }
  // Keeps at most one entry per path, and a new event restarts the quiet time. With a settle
  // period of 5 s, events at 0 s and 3 s leave one entry, due after 8 s.
  std::unique_lock lock(pending_mu_);
  for (auto it = pending_.begin(); it != pending_.end();) {
    if (it->filename == event.path) {
      VLOG_DEBUG("Ignore perious write request:%s (%v)", it->filename, Duration::From(arrived - it->arrived));
      it = pending_.erase(it);
    } else {
      ++it;
    }
  }
  pending_.push_back(Event{event.path, timestamp, arrived});
}

void Watcher::SettleLoop(StopToken stop) {
  const auto period = Timing().settle;
  do {
    Scan(stop);
  } while (SleepFor(period, stop));
}

// Due entries leave pending_ under the lock, but the uploads run without it: QueueUpload waits for
// a worker and would otherwise block Filter. A write during an upload adds a fresh entry, so a
// later scan takes the file again.
void Watcher::Scan(StopToken stop) {
  const auto settle = Timing().settle;
  std::vector<Event> due;
  {
    std::unique_lock lock(pending_mu_);
    const auto now = SteadyClock::now();
    std::vector<Event> keep;
    for (size_t i = 0; i < pending_.size(); ++i) {
      const Event& e = pending_[i];
      VLOG_DEBUG("Last write event (%d/%d): %s (%v ago) ", i, pending_.size(), e.filename,
                 Duration::From(now - e.arrived));
      if (now - e.arrived > settle)
        due.push_back(e);
      else
        keep.push_back(e);
    }
    pending_ = std::move(keep);
  }
  for (const Event& e : due) {
    if (stop.stop_requested()) return;
    struct stat st;
    if (::stat(e.filename.c_str(), &st) != 0) {
      VLOG_ERROR("Unable to stat %s (%v), ignore upload process", e.filename,
                 platform::ErrnoError("stat", e.filename, errno, platform::ReasonCase::kLower).message());
      continue;
    }
    if (platform::LinkVerdict v = platform::JudgeLink(e.filename, folder_.Fullpath); !v.follow) {
      VLOG_INFO("Ignore symlink: [%v] (%s)", e.filename, v.reason);
      continue;
    }
    VLOG_INFO("The last write event of %s at %v (modified timestamp: %v, size: %d)", e.filename,
              Rfc3339Local(e.timestamp), Rfc3339Local(std::chrono::system_clock::from_time_t(st.st_mtime)),
              static_cast<int64_t>(st.st_size));
    const std::string name = ObjectName(folder_.Fullpath, e.filename, config_.Preserve_path);
    VLOG_INFO("Modified file(%s -> %s), upload to %s", e.filename, name, folder_.Container);
    QueueUpload(configpath_, connection_, folder_, config_, name, e.filename, Trigger::User, stop);
  }
}

}  // namespace vesk
