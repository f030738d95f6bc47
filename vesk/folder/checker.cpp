#include "vesk/folder/checker.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <random>
#include <unordered_map>
#include <unordered_set>

#include "vesk/base/logging.h"
#include "vesk/folder/files.h"
#include "vesk/folder/registry.h"
#include "vesk/folder/timing.h"
#include "vesk/folder/upload.h"
#include "vesk/platform/glob.h"
#include "vesk/platform/walk.h"
#include "vesk/stats/statistic.h"
#include "vesk/store/swift_object.h"

namespace vesk {

namespace {

std::string UtcTime(int64_t seconds) {
  time_t t = static_cast<time_t>(seconds);
  struct tm tm {};
  ::gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S +0000 UTC", &tm);
  return buf;
}

std::string RealPath(const std::string& path) {
  char* real = ::realpath(path.c_str(), nullptr);
  if (!real) return {};
  std::string out = real;
  std::free(real);
  return out;
}

}  // namespace

// The outcome of comparing a local file with its listing entry.
struct Checker::Compared {
  bool skipped = false;  // the file could not be compared this pass
  bool differs = false;
  bool stable = false;   // the file did not change while its MD5 was computed
  FileIdentity seen;     // the file as its MD5 was computed
};

Checker::Checker(int number, std::string configpath, Connection connection, Folder folder, Config config)
    : number_(number),
      configpath_(std::move(configpath)),
      connection_(std::move(connection)),
      folder_(std::move(folder)),
      config_(std::move(config)),
      prefix_(Format("Checker-%d (%s, interval: %s):", number_, configpath_, config_.Checker_interval)) {}

Checker::~Checker() {
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
}

void Checker::Start() {
  CheckerStopChannels::Register(configpath_, number_, stop_signal_);
  if (auto stat = FindStatistic(configpath_, folder_.Fullpath))
    stat->SetIdentity(folder_.Fullpath, folder_.Container, config_.Concurrency);
  dump_ = std::jthread([this, every = Timing().stats_interval] {
    DumpStatsEvery(prefix_, folder_, configpath_, connection_, dump_stop_, number_, every, config_.Run.StatsFolder);
  });
  thread_ = std::jthread([this](std::stop_token st) { Run(st); });
}

void Checker::Join() {
  if (thread_.joinable()) thread_.join();
}

void Checker::Run(std::stop_token stop) {
  const auto interval = CheckerInterval(time_to_seconds(config_.Checker_interval));
  while (true) {
    Pass(stop);
    if (stop.stop_requested() || stop_signal_->Closed()) break;
    // A close during the sleep ends the sleep; the pass after it is the last one.
    stop_signal_->WaitFor(interval, stop);
    if (stop.stop_requested()) break;
  }
  Leave();
}

void Checker::Leave() {
  VLOG_DEBUG("Stop DumpStats %d - %s", number_, folder_.Fullpath);
  dump_stop_.Send();
  VLOG_DEBUG("Exit Checker %d - %s", number_, folder_.Name);
  if (dump_.joinable()) dump_.join();
}

std::vector<std::string> Checker::LocalFiles() {
  std::vector<std::string> files;
  const std::string& root = folder_.Fullpath;
  platform::WalkTree(root, [&](const std::string& path, const struct stat* info) {
    if (!info) return platform::WalkAction::Continue;
    if (S_ISDIR(info->st_mode) && path != root) {
      if (config_.Recursive) return platform::WalkAction::Continue;
      VLOG_DEBUG("Recursive disabled, ignore subdirectory: [%v]", path);
      return platform::WalkAction::SkipDir;
    }
    std::string real = RealPath(path);
    struct stat st;
    if (real.empty() || ::stat(real.c_str(), &st) != 0) return platform::WalkAction::Continue;
    if (S_ISDIR(st.st_mode)) {
      VLOG_DEBUG("Ignore directory (Symlink): [%v -> %v]", path, real);
      return platform::WalkAction::Continue;
    }
    // Only regular files: reading a pipe or a device would never end.
    if (!S_ISREG(st.st_mode)) {
      VLOG_DEBUG("Ignore special file: [%v]", path);
      return platform::WalkAction::Continue;
    }
    if (folder_.File_patterns.empty()) {
      files.push_back(path);
      return platform::WalkAction::Continue;
    }
    const std::string base = std::filesystem::path(path).filename().string();
    for (const auto& pattern : folder_.File_patterns) {
      auto m = platform::GlobMatch(pattern, base);
      if (!m.ok())
        VLOG_ERROR("%s %s", prefix_, m.error().message());
      else if (m.value())
        files.push_back(path);
    }
    return platform::WalkAction::Continue;
  });
  return files;
}

void Checker::Pass(std::stop_token stop) {
  auto stat = FindStatistic(configpath_, folder_.Fullpath);
  const std::string& container = folder_.Container;
  VLOG_INFO("%s checking %s (patterns: %s)", prefix_, folder_.Name, folder_.File_patterns);

  std::vector<std::string> files = LocalFiles();
  VLOG_INFO("%s %s (%d files matched)", prefix_, folder_.Fullpath, files.size());
  Shuffle(files);
  VLOG_INFO("%s %s (%d files are shuffled)", prefix_, folder_.Fullpath, files.size());

  VLOG_INFO("%s Listing %s container", prefix_, container);
  if (stat) stat->HTTPRequests.GET++;
  auto listing = connection_.ListObjects(container);
  if (!listing.ok()) VLOG_ERROR("%s Listing objects from %s failed: %s", prefix_, container, listing.error().message());
  VLOG_INFO("%s %s container: %d objects", prefix_, container, listing.value().size());
  std::unordered_map<std::string, ObjectEntry> remote;
  remote.reserve(listing.value().size());
  for (auto& e : listing.value()) {
    VLOG_DEBUG("%s object: %s, Bytes: %d, Hash: %s, last modified: %s, type: %d, slohash: %s", prefix_, e.name,
               e.bytes, e.hash, UtcTime(e.last_modified), e.slo_etag.empty() ? 0 : 1, e.slo_etag);
    std::string name = e.name;
    remote.emplace(std::move(name), std::move(e));
  }

  // Object names that two different local files map to: in archive mode none of those files
  // is removed, since the object holds only one of them.
  const bool archive = folder_.Mode == "archive";
  std::unordered_set<std::string> shared_names;
  if (archive) {
    std::unordered_map<std::string, std::string> owner;
    for (const auto& path : files) {
      auto [it, fresh] = owner.emplace(ObjectName(folder_.Fullpath, path, config_.Preserve_path), path);
      if (!fresh && it->second != path) shared_names.insert(it->first);
    }
  }

  const int64_t n = static_cast<int64_t>(files.size());
  for (int64_t k = 1; k <= n; ++k) {
    if (stop.stop_requested()) return;
    const std::string& path = files[k - 1];
    const int64_t p = k * 100 / n;
    if (k % 1000 == 1)
      VLOG_INFO("%s Checked %d of %d objects (%d %%)", prefix_, k, n, p);
    else if (k % 10 == 1)
      VLOG_DEBUG("%s Checked %d of %d objects (%d %%)", prefix_, k, n, p);
    if (k == n) VLOG_INFO("%s Checked %d of %d objects (%d %%)", prefix_, k, n, p);

    const std::string name = ObjectName(folder_.Fullpath, path, config_.Preserve_path);
    auto it = remote.find(name);
    if (it == remote.end()) {
      VLOG_INFO("%s local file %s, no remote object (%s/%s) in a container listing", prefix_, path, container, name);
      Queue(path, name, stop);
      continue;
    }
    Compared c = Compare(path, it->second, name);
    if (c.skipped) continue;
    if (c.differs)
      Queue(path, name, stop);
    else if (archive)
      Retain(path, it->second, name, c, shared_names.count(name) > 0);
  }
}

Checker::Compared Checker::Compare(const std::string& path, const ObjectEntry& entry, const std::string& name) {
  Compared c;
  struct stat before;
  if (::stat(path.c_str(), &before) != 0) {
    c.skipped = true;
    return c;
  }
  VLOG_INFO("%s file %s, modified: %s", prefix_, path, LongLocalTime(before.st_mtim.tv_sec, before.st_mtim.tv_nsec));

  std::string remote_md5;
  const char* type = "regular object";
  if (!entry.slo_etag.empty()) {
    if (auto stat = FindStatistic(configpath_, folder_.Fullpath)) stat->HTTPRequests.HEAD++;
    auto head = connection_.HeadObject(folder_.Container, name);
    if (!head.ok()) {
      VLOG_ERROR("%s Can't find (HEAD) remote object: %s/%s", prefix_, folder_.Container, name);
      c.skipped = true;
      return c;
    }
    const Headers& h = head.value().headers;
    if (auto m = h.find(kMetaMD5); m != h.end())
      remote_md5 = m->second;
    else if (auto v = h.find(kMetaVandrelMD5); v != h.end())
      remote_md5 = v->second;
    type = "SLO";
  } else {
    remote_md5 = entry.hash;
  }
  const int64_t local_size = static_cast<int64_t>(before.st_size);
  VLOG_DEBUG("%s file %s (size: %d), found remote object (%s/%s, size: %d, type: %s, md5: %s)", prefix_, path,
             local_size, folder_.Container, name, entry.bytes, type, remote_md5);
  if (local_size != entry.bytes) {
    VLOG_DEBUG("%s %s file size mismatch, local: %d, remote: %d, upload file again!", prefix_, path, local_size,
               entry.bytes);
    c.differs = true;
  }
  const std::string local_md5 = get_md5(path);
  struct stat after;
  c.seen = IdentityOf(before);
  c.stable = ::stat(path.c_str(), &after) == 0 && IdentityOf(after) == c.seen;
  // An MD5 that could not be computed or is not known verifies nothing.
  if (local_md5 != remote_md5 || local_md5.empty()) {
    VLOG_DEBUG("%s %s md5 mismatch, local: %s, remote: %s, upload file again!", prefix_, path, local_md5, remote_md5);
    c.differs = true;
  }
  return c;
}

void Checker::Retain(const std::string& path, const ObjectEntry& entry, const std::string& name,
                     const Compared& compared, bool name_shared) {
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  const int64_t age = now - entry.last_modified;
  const Duration age_d = Duration::From(std::chrono::seconds(age));
  VLOG_DEBUG("%s %s uploaded %v ago!", prefix_, path, age_d);
  const int64_t keep = time_to_seconds(folder_.Keep_local_files);
  if (keep == 0) {
    VLOG_ERROR("Wrong value in `delete_uploaded_files_after`, please try `10s`, `10m` or `1h`");
    return;
  }
  if (age <= keep) return;
  if (name_shared) {
    VLOG_ERROR("%s Keeping %s: another local file is also uploaded as %s/%s", prefix_, path, folder_.Container,
               name);
    return;
  }
  VLOG_DEBUG("%s Deleting %s, it uploaded %v ago (> %vs))", prefix_, path, age_d, keep);
  if (before_remove_) before_remove_(path);
  // Remove only the content that was verified: the file must be as it was while its MD5 was
  // computed.
  struct stat now_st;
  if (!compared.stable || ::stat(path.c_str(), &now_st) != 0 || IdentityOf(now_st) != compared.seen) {
    VLOG_INFO("%s %s changed after it was verified, kept for the next pass", prefix_, path);
    return;
  }
  if (::unlink(path.c_str()) == 0) {
    VLOG_INFO("%s Deleted %s (Remote: %s/%s)", prefix_, path, folder_.Container, name);
  } else {
    VLOG_ERROR("%s %s", prefix_, PathError("remove", path, errno));
  }
}

void Checker::Queue(const std::string& path, const std::string& name, std::stop_token stop) {
  QueueUpload(configpath_, connection_, folder_, config_, name, path, Trigger::Checker, stop);
}

void Shuffle(std::vector<std::string>& list) {
  static std::mutex mu;  // guards gen
  static std::mt19937_64 gen;
  std::lock_guard<std::mutex> lock(mu);
  gen.seed(static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count()));
  for (size_t i = 0; i < list.size(); ++i) {
    std::uniform_int_distribution<size_t> pick(0, i);
    std::swap(list[i], list[pick(gen)]);
  }
}

}  // namespace vesk
