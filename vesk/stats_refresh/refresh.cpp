/*
 * Keeps a folder's local file count and remote object count current and publishes them. Each cycle
 * of the loop checks that the folder exists, looks up its record, refreshes it through
 * UpdateAndDump and, if a stats folder is given, writes the JSON file; then it sleeps until the
 * interval is over or a stop arrives. The refresh asks the container for its object count and
 * walks the local tree. The stop object is shared by the stopping thread and the loop: a sender
 * blocks until the loop takes the signal or ends, so the loop has to mark its end on each way out.
 */
#include "vesk/stats_refresh/refresh.h"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <vector>

#include "vesk/base/logging.h"
#include "vesk/platform/atomic_file.h"
#include "vesk/platform/glob.h"
#include "vesk/platform/paths.h"

namespace vesk {
namespace fs = std::filesystem;

namespace {

constexpr std::chrono::seconds kDumpInterval{60};

// A base-10 signed 64-bit integer with an optional sign and nothing else around it.
bool ParseInt64(const std::string& text, int64_t& out) {
  std::string_view s = text;
  // std::from_chars takes a leading minus but no plus, so one plus is removed first: "+42" gives
  // 42.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty() || s[0] == '+') return false;
  auto r = std::from_chars(s.data(), s.data() + s.size(), out, 10);
  // The whole text has to be consumed: "12a" stops after 12 and is refused, as is a number beyond
  // 64 bits. The output may already have been written by then, so it must not be used after false.
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

// Trailing separators are dropped first, so "conf/a.json/" gives "a.json"; a lone separator is
// returned as it is and an empty path gives ".".
std::string BaseName(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && platform::IsPathSeparator(p.back())) p.pop_back();
  if (p.empty()) return ".";
  auto slash = p.find_last_of(platform::kPathSeparators);
  return slash == std::string::npos || p.size() == 1 ? p : p.substr(slash + 1);
}

// Adds the count of one non-directory entry named `name`.
int64_t CountEntry(const std::string& prefix, const Folder& folder, const std::string& name) {
  if (folder.File_patterns.empty()) return 1;
  // With the patterns "*.log" and "a*", a file named a.log adds 2.
  int64_t n = 0;
  for (auto& pattern : folder.File_patterns) {
    auto m = platform::GlobMatch(pattern, name);
    if (!m.ok())
      VLOG_ERROR("%s %s", prefix, m.error().message());
    else if (m.value())
      ++n;
  }
  return n;
}

}  // namespace

void DumpStop::Send() {
  std::unique_lock<std::mutex> lock(mu_);
  if (ended_) return;
  pending_ = true;
  // Clears what an earlier hand-off left behind, or the wait below would return before this signal
  // is taken.
  taken_ = false;
  cv_.notify_all();
  cv_.wait(lock, [&] { return taken_ || ended_; });
  // Withdraws a signal that was not taken because the routine ended first.
  pending_ = false;
}

bool DumpStop::TryTake() {
  std::lock_guard<std::mutex> lock(mu_);
  if (!pending_) return false;
  pending_ = false;
  taken_ = true;
  cv_.notify_all();
  return true;
}

void DumpStop::MarkEnded() {
  std::lock_guard<std::mutex> lock(mu_);
  ended_ = true;
  cv_.notify_all();
}

bool DumpStop::WaitFor(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  // Waiting on the flag lets a signal sent before the call end the sleep at once, and keeps a
  // spurious wake-up from ending it.
  return cv_.wait_for(lock, timeout, [&] { return pending_; });
}

void UpdateAndDump(Statistic& stat, const RefreshFn& update, const std::string& prefix, const std::string& configpath,
                   Connection& connection, const Folder& folder) {
  auto [local, remote] = update(prefix, configpath, connection, folder);
  stat.LocalFiles.store(local);
  stat.RemoteObjects.store(remote);
  stat.Dump();
}

int64_t CountLocalFiles(const std::string& prefix, const Folder& folder) {
  int64_t count = 0;
  // An explicit stack replaces recursion, so a deep tree does not use up the call stack. Linked
  // folders below the root are not entered, so a cycle of links cannot trap the walk.
  std::vector<fs::path> dirs{fs::path(folder.Fullpath)};
  while (!dirs.empty()) {
    fs::path dir = std::move(dirs.back());
    dirs.pop_back();
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) continue;  // unreadable folder: its content is left out, the walk goes on
    std::vector<fs::directory_entry> entries;
    for (fs::directory_iterator end; !ec && it != end; it.increment(ec)) entries.push_back(*it);
    std::sort(entries.begin(), entries.end(),
              [](const fs::directory_entry& a, const fs::directory_entry& b) { return a.path() < b.path(); });
    std::vector<fs::path> subdirs;
    for (auto& e : entries) {
      auto st = e.symlink_status(ec);
      if (ec) continue;  // vanished between listing and inspection
      if (fs::is_directory(st)) {
        subdirs.push_back(e.path());
        continue;
      }
      if (fs::is_symlink(st)) {
        auto target = fs::status(e.path(), ec);
        if (ec || !fs::exists(target) || fs::is_directory(target)) continue;  // broken, or a folder (not followed)
      }
      count += CountEntry(prefix, folder, e.path().filename().string());
    }
    // Walk subfolders in name order after this folder's files.
    for (auto i = subdirs.rbegin(); i != subdirs.rend(); ++i) dirs.push_back(std::move(*i));
  }
  return count;
}

std::string StatsFileName(const std::string& stats_folder, const std::string& configpath,
                          const std::string& container) {
  return Format("%s/%s_%s.json", stats_folder, BaseName(configpath), container);
}

std::pair<int64_t, int64_t> UpdateStats(const std::string& prefix, const std::string& configpath,
                                        Connection& connection, const Folder& folder) {
  // Counted before the request is made, so a HEAD that fails is counted too.
  if (auto rec = FindStatistic(configpath, folder.Fullpath)) rec->HTTPRequests.HEAD.fetch_add(1);

  int64_t remote = 0;
  auto head = connection.HeadContainer(folder.Container);
  if (!head.ok()) {
    VLOG_ERROR("%s Can't find container (%s, %s)", prefix, folder.Container, head.error());
  } else {
    auto it = head.value().headers.find("X-Container-Object-Count");
    // A failed parse may have left a partial number, hence the reset. As a failed HEAD also leaves
    // 0, a remote count of 0 does not prove that the container is empty.
    if (it == head.value().headers.end() || !ParseInt64(it->second, remote)) remote = 0;
  }

  int64_t local = CountLocalFiles(prefix, folder);
  return {local, remote};
}

void DumpStatsEvery(const std::string& prefix, const Folder& folder, const std::string& configpath,
                    Connection connection, DumpStop& stop, int number, std::chrono::milliseconds interval,
                    const std::string& stats_folder) {
  // Marks the end on each return below. Without it, a Send made after the folder has disappeared
  // would wait forever.
  struct Ended {
    DumpStop& stop;
    ~Ended() { stop.MarkEnded(); }
  } ended{stop};

  for (;;) {
    VLOG_DEBUG("%s %s - dump statistics", prefix, folder.Fullpath);
    struct stat st {};
    if (::stat(folder.Fullpath.c_str(), &st) != 0) {
      VLOG_INFO("%s Unalbe to find the directory (%s), exit statistic routine", prefix, folder.Fullpath);
      return;
    }

    // Without a record the cycle skips the refresh but the loop goes on, so a record that appears
    // later is picked up.
    if (auto rec = FindStatistic(configpath, folder.Fullpath)) {
      UpdateAndDump(*rec, UpdateStats, prefix, configpath, connection, folder);
      if (!stats_folder.empty()) {
        std::string name = StatsFileName(stats_folder, configpath, folder.Container);
        // A failed write is logged and does not end the routine; the next cycle writes the file
        // anew.
        if (Error err = platform::WriteFileAtomic(name, rec->Json(), 0644); !err.ok())
          VLOG_ERROR("%s unable to write statistic file (%s) for %s (%s)", prefix, name, folder.Fullpath, err);
      }
    }

    // A stop sent during the cycle, or during the sleep, ends the routine.
    if (stop.TryTake() || (stop.WaitFor(interval) && stop.TryTake())) {
      VLOG_DEBUG("Exit DumpStats %d - %s", number, folder.Fullpath);
      return;
    }
  }
}

void DumpStats(const std::string& prefix, const Folder& folder, const std::string& configpath, Connection connection,
               DumpStop& stop, int number, const std::string& stats_folder) {
  DumpStatsEvery(prefix, folder, configpath, std::move(connection), stop, number, kDumpInterval, stats_folder);
}

}  // namespace vesk
