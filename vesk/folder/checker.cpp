#include "vesk/folder/checker.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <random>
#include <unordered_map>
#include <unordered_set>

#include "vesk/base/logging.h"
#include "vesk/base/strings.h"
#include "vesk/base/thread.h"
#include "vesk/base/time.h"
#include "vesk/config/select.h"
#include "vesk/folder/file_identity.h"
#include "vesk/folder/local_files.h"
#include "vesk/folder/registry.h"
#include "vesk/folder/timing.h"
#include "vesk/folder/upload.h"
#include "vesk/platform/file.h"
#include "vesk/platform/glob.h"
#include "vesk/platform/link_rule.h"
#include "vesk/platform/paths.h"
#include "vesk/platform/regular_file.h"
#include "vesk/platform/walk.h"
#include "vesk/stats/statistic.h"
#include "vesk/store/metadata.h"
#include "vesk/store/segment_check.h"
#include "vesk/store/swift_object.h"

namespace vesk {

namespace {

std::string UtcText(int64_t seconds) {
  return FormatUtcTime(static_cast<std::time_t>(seconds), "%Y-%m-%d %H:%M:%S +0000 UTC");
}

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// What a pass keeps of one listing entry: the name is the map's key; a hash of 32 lower-case
// hexadecimal digits (every MD5 the cluster lists) is kept as its 16 bytes, any other text in
// the listing's side table.
struct ListedObject {
  int64_t bytes = 0;
  int64_t last_modified = 0;
  Md5Bytes md5{};
  bool hex = false;  // md5 holds the hash
  bool slo = false;  // a Static Large Object manifest
};

namespace {

// The container listing of one pass, folded in entry by entry as the pages arrive.
class Listing {
 public:
  void Add(ObjectEntry&& e) {
    ++count_;
    ListedObject o;
    o.bytes = e.bytes;
    o.last_modified = e.last_modified;
    o.slo = !e.slo_etag.empty();
    o.hex = ParseMd5Hex(e.hash, &o.md5);
    if (!o.hex && !e.hash.empty())
      other_hashes_[e.name] = std::move(e.hash);
    else if (!other_hashes_.empty())  // a repeated name
      other_hashes_.erase(e.name);
    map_.insert_or_assign(std::move(e.name), o);
  }
  const ListedObject* Find(const std::string& name) const {
    auto it = map_.find(name);
    return it == map_.end() ? nullptr : &it->second;
  }
  // The entry's hash as the listing gave it.
  std::string Hash(const std::string& name, const ListedObject& o) const {
    if (o.hex) return HexEncode(std::string_view(reinterpret_cast<const char*>(o.md5.data()), o.md5.size()));
    auto it = other_hashes_.find(name);
    return it == other_hashes_.end() ? std::string() : it->second;
  }
  size_t count() const { return count_; }

 private:
  std::unordered_map<std::string, ListedObject> map_;
  std::unordered_map<std::string, std::string> other_hashes_;  // hashes that are not an MD5's hex
  size_t count_ = 0;                                           // entries received, repeated names included
};

// Names in the order they were added, each kept as the length it shares with the name before
// it and the bytes after that: the sorted paths of a walk take a few bytes each.
class NameList {
 public:
  void Add(std::string_view name) {
    size_t shared = 0;
    const size_t limit = std::min(name.size(), last_.size());
    while (shared < limit && name[shared] == last_[shared]) ++shared;
    PutSize(shared);
    PutSize(name.size() - shared);
    data_.append(name.substr(shared));
    last_.assign(name);
    ++count_;
  }
  size_t size() const { return count_; }

  // Reads the names from the first on.
  class Cursor {
   public:
    explicit Cursor(const NameList& list) : list_(list) {}
    // The next name, valid until the next call; false after the last.
    bool Next(std::string_view* name) {
      if (at_ >= list_.data_.size()) return false;
      const size_t shared = list_.GetSize(&at_);
      const size_t rest = list_.GetSize(&at_);
      name_.resize(shared);
      name_.append(list_.data_, at_, rest);
      at_ += rest;
      *name = name_;
      return true;
    }

   private:
    const NameList& list_;
    size_t at_ = 0;
    std::string name_;
  };

 private:
  void PutSize(size_t n) {
    for (; n >= 0x80; n >>= 7) data_.push_back(static_cast<char>((n & 0x7f) | 0x80));
    data_.push_back(static_cast<char>(n));
  }
  size_t GetSize(size_t* at) const {
    size_t n = 0;
    for (int shift = 0;; shift += 7) {
      const auto c = static_cast<unsigned char>(data_[(*at)++]);
      n |= static_cast<size_t>(c & 0x7f) << shift;
      if (!(c & 0x80)) return n;
    }
  }
  std::string data_;
  std::string last_;
  size_t count_ = 0;
};

// What the merged pass compares of an entry: its hash goes along as the listing's text, so
// it is not decoded here (md5 and hex stay unset).
ListedObject ToListed(const ObjectEntry& e) {
  ListedObject o;
  o.bytes = e.bytes;
  o.last_modified = e.last_modified;
  o.slo = !e.slo_etag.empty();
  return o;
}

// Files that a pass in name order queues go out in random order, this many at a time: a pass
// cut short, or one whose uploads wait behind another folder's, does not always favour the
// files at the start of the names.
constexpr size_t kShuffleBatch = 1000;

}  // namespace

// The outcome of comparing a local file with its listing entry.
struct Checker::Compared {
  bool skipped = false;  // the file could not be compared this pass
  bool differs = false;
  bool stable = false;  // the file did not change while its MD5 was computed
  bool cached = false;  // the MD5 came from the hash cache, not from reading the file
  FileIdentity seen;    // the file as its MD5 was computed
  std::string remote_md5;
};

Checker::Checker(int number, std::string configpath, Connection connection, Folder folder, Config config)
    : number_(number),
      configpath_(std::move(configpath)),
      connection_(std::move(connection)),
      folder_(std::move(folder)),
      config_(std::move(config)),
      prefix_(Format("Checker-%d (%s, interval: %s):", number_, configpath_, config_.Checker_interval)) {
  if (std::string db = HashCacheFile(config_, configpath_); !db.empty()) {
    HashCache::Options options;
    options.settle = Timing().hash_settle;
    cache_ = std::make_unique<HashCache>(std::move(db), folder_.Fullpath, prefix_, options);
  }
}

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
  dump_ = Thread([this, every = Timing().stats_interval] {
    DumpStatsEvery(prefix_, folder_, configpath_, connection_, dump_stop_, number_, every, config_.Run.StatsFolder);
  });
  thread_ = Thread([this](StopToken st) { Run(st); });
}

void Checker::Join() {
  if (thread_.joinable()) thread_.join();
}

void Checker::Run(StopToken stop) {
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

std::vector<std::string> Checker::LocalFiles() { return FolderFiles(folder_, config_.Recursive, prefix_); }

void Checker::Pass(StopToken stop) {
  VLOG_INFO("%s checking %s (patterns: %s)", prefix_, folder_.Name, folder_.File_patterns);
  if (config_.Preserve_path)
    PassInOrder(stop);
  else
    PassByBaseName(stop);
}

// Objects named by the paths below the folder: the walk yields the files in the byte order of
// their object names, which is the order of the container listing, so the pass merges the two
// as the listing's pages arrive and holds neither whole. Only the names the walk found are
// kept, a few bytes each, for the progress count and for the hash cache's pruning.
void Checker::PassInOrder(StopToken stop) {
  auto stat = FindStatistic(configpath_, folder_.Fullpath);
  const std::string& container = folder_.Container;

  NameList files;
  ScanFolder(folder_, config_.Recursive, prefix_, [&](const std::string&, std::string_view rel) { files.Add(rel); });
  const int64_t n = static_cast<int64_t>(files.size());
  VLOG_INFO("%s %s (%d files matched)", prefix_, folder_.Fullpath, n);
  VLOG_INFO("%s %s (%d files are shuffled)", prefix_, folder_.Fullpath, n);

  const bool archive = folder_.Mode == "archive";
  const bool removal_allowed = archive && ArchiveRemovalAllowed();

  VLOG_INFO("%s Listing %s container", prefix_, container);
  if (stat) stat->HTTPRequests.GET++;
  const bool cache = cache_ && cache_->BeginPass();
  in_order_ = true;
  // A folder is kept open only while its files follow each other in this pass.
  folder_stat_.Close();

  // The object name of a path below the folder is the path itself where '/' is the only
  // separator.
  const bool slash_only = std::string_view(platform::kPathSeparators) == "/";
  std::string path = folder_.Fullpath;
  if (path.empty() || std::string_view(platform::kPathSeparators).find(path.back()) == std::string_view::npos)
    path.push_back(platform::kPathSeparators[0]);
  const size_t base = path.size();
  std::string name;

  NameList::Cursor walk(files);
  std::string_view rel;
  bool more = walk.Next(&rel);
  auto key = [&]() -> std::string_view {
    if (slash_only) return rel;
    name = SlashPath(rel);
    return name;
  };
  int64_t k = 0;
  std::vector<std::string> queued;  // paths, sent in random order a batch at a time
  auto send = [&] {
    Shuffle(queued);
    for (const auto& p : queued) Queue(p, SlashPath(std::string_view(p).substr(base)), stop);
    queued.clear();
  };
  auto enqueue = [&] {
    queued.push_back(path);
    if (queued.size() >= kShuffleBatch) send();
  };
  // The next file of the walk becomes `path` and `name`.
  auto take = [&] {
    ++k;
    const int64_t p = k * 100 / n;
    if (k % 1000 == 1)
      VLOG_INFO("%s Checked %d of %d objects (%d %%)", prefix_, k, n, p);
    else if (k % 10 == 1)
      VLOG_DEBUG("%s Checked %d of %d objects (%d %%)", prefix_, k, n, p);
    if (k == n) VLOG_INFO("%s Checked %d of %d objects (%d %%)", prefix_, k, n, p);
    path.resize(base);
    path.append(rel);
    if (slash_only) name.assign(rel);
  };
  auto missing = [&] {
    take();
    VLOG_INFO("%s local file %s, no remote object (%s/%s) in a container listing", prefix_, path, container, name);
    enqueue();
  };
  // Every file of the walk up to the entry's name has no object; the files of its name
  // (one per matching pattern) are compared with it.
  auto merge = [&](const ObjectEntry& e) {
    while (more && !stop.stop_requested() && key() < e.name) {
      missing();
      more = walk.Next(&rel);
    }
    if (!more || stop.stop_requested() || key() != e.name) return;
    const ListedObject o = ToListed(e);
    do {
      take();
      const size_t cut = rel.find_last_of(platform::kPathSeparators);
      Compared c = Compare(path, o, name, e.hash, base + (cut == std::string_view::npos ? 0 : cut + 1));
      if (!c.skipped) {
        if (c.differs)
          enqueue();
        else if (archive)
          RemoveArchivedFile(path, o, name, c, false, removal_allowed, stop);
      }
      more = walk.Next(&rel);
    } while (more && !stop.stop_requested() && key() == e.name);
  };

  // One entry is held back: of a name listed twice, the last entry counts.
  size_t count = 0;
  std::optional<ObjectEntry> held;
  bool disordered = false;
  Error listed = connection_.ListObjectsEach(container, [&](ObjectEntry&& e) {
    ++count;
    VLOG_DEBUG("%s object: %s, Bytes: %d, Hash: %s, last modified: %s, type: %d, slohash: %s", prefix_, e.name, e.bytes,
               e.hash, UtcText(e.last_modified), e.slo_etag.empty() ? 0 : 1, e.slo_etag);
    if (held && held->name == e.name) {
      *held = std::move(e);
      return;
    }
    if (held) {
      if (e.name < held->name && !disordered) {
        disordered = true;
        VLOG_ERROR("%s Listing of %s is out of name order at %s: files may be uploaded again", prefix_, container,
                   e.name);
      }
      merge(*held);
    }
    held = std::move(e);
  });
  if (held) merge(*held);
  if (!listed.ok()) VLOG_ERROR("%s Listing objects from %s failed: %s", prefix_, container, listed.message());
  VLOG_INFO("%s %s container: %d objects", prefix_, container, count);
  for (; more && !stop.stop_requested(); more = walk.Next(&rel)) {
    (void)key();
    missing();
  }
  send();
  in_order_ = false;
  folder_stat_.Close();
  if (!cache) return;
  // After a whole pass the cache forgets the files that are gone.
  if (more || !cache_->Usable()) {
    cache_->EndPass(nullptr);
  } else if (slash_only) {
    NameList::Cursor again(files);
    cache_->EndPassListed([&](std::string_view* nm) { return again.Next(nm); });
  } else {
    // The cache's names carry the platform's separators: their byte order is another one.
    std::vector<std::string> present;
    NameList::Cursor again(files);
    for (std::string_view nm; again.Next(&nm);) present.push_back(path.substr(0, base) + std::string(nm));
    std::sort(present.begin(), present.end());
    cache_->EndPass(&present);
  }
}

void Checker::PassByBaseName(StopToken stop) {
  auto stat = FindStatistic(configpath_, folder_.Fullpath);
  const std::string& container = folder_.Container;

  std::vector<std::string> files = LocalFiles();
  VLOG_INFO("%s %s (%d files matched)", prefix_, folder_.Fullpath, files.size());
  Shuffle(files);
  VLOG_INFO("%s %s (%d files are shuffled)", prefix_, folder_.Fullpath, files.size());

  // Two local files that map to one object name (base names without preserve_path) would
  // overwrite each other's object at every pass: the file with the lexically smallest path
  // owns the name and is the only one uploaded. In archive mode neither is removed, since the
  // object can only ever hold one of them.
  std::unordered_map<std::string, std::string> owner;
  for (const auto& path : files) {
    auto [it, fresh] = owner.emplace(ObjectName(folder_.Fullpath, path, config_.Preserve_path), path);
    if (!fresh && path < it->second) it->second = path;
  }
  std::unordered_set<std::string> shared_names;
  std::unordered_set<std::string> reported;
  for (const auto& path : files) {
    const std::string name = ObjectName(folder_.Fullpath, path, config_.Preserve_path);
    const std::string& first = owner[name];
    if (first == path) continue;
    shared_names.insert(name);
    if (reported.insert(path).second)
      VLOG_ERROR("%s %s and %s are both uploaded as %s/%s: only %s is uploaded", prefix_, first, path, container, name,
                 first);
  }

  const bool archive = folder_.Mode == "archive";
  const bool removal_allowed = archive && ArchiveRemovalAllowed();

  VLOG_INFO("%s Listing %s container", prefix_, container);
  if (stat) stat->HTTPRequests.GET++;
  Listing remote;
  Error listed = connection_.ListObjectsEach(container, [&](ObjectEntry&& e) {
    VLOG_DEBUG("%s object: %s, Bytes: %d, Hash: %s, last modified: %s, type: %d, slohash: %s", prefix_, e.name, e.bytes,
               e.hash, UtcText(e.last_modified), e.slo_etag.empty() ? 0 : 1, e.slo_etag);
    remote.Add(std::move(e));
  });
  if (!listed.ok()) VLOG_ERROR("%s Listing objects from %s failed: %s", prefix_, container, listed.message());
  VLOG_INFO("%s %s container: %d objects", prefix_, container, remote.count());

  const bool cache = cache_ && cache_->BeginPass();
  const int64_t n = static_cast<int64_t>(files.size());
  int64_t k = 1;
  for (; k <= n && !stop.stop_requested(); ++k) {
    const std::string& path = files[k - 1];
    const int64_t p = k * 100 / n;
    if (k % 1000 == 1)
      VLOG_INFO("%s Checked %d of %d objects (%d %%)", prefix_, k, n, p);
    else if (k % 10 == 1)
      VLOG_DEBUG("%s Checked %d of %d objects (%d %%)", prefix_, k, n, p);
    if (k == n) VLOG_INFO("%s Checked %d of %d objects (%d %%)", prefix_, k, n, p);

    const std::string name = ObjectName(folder_.Fullpath, path, config_.Preserve_path);
    if (owner[name] != path) continue;  // another file owns the name (reported above)
    const ListedObject* entry = remote.Find(name);
    if (!entry) {
      VLOG_INFO("%s local file %s, no remote object (%s/%s) in a container listing", prefix_, path, container, name);
      Queue(path, name, stop);
      continue;
    }
    Compared c = Compare(path, *entry, name, remote.Hash(name, *entry));
    if (c.skipped) continue;
    if (c.differs)
      Queue(path, name, stop);
    else if (archive)
      RemoveArchivedFile(path, *entry, name, c, shared_names.count(name) > 0, removal_allowed, stop);
  }
  if (!cache) return;
  // After a whole pass the cache forgets the files that are gone; the list is not needed in
  // its random order any more.
  const bool whole = k > n && cache_->Usable();
  if (whole) std::sort(files.begin(), files.end());
  cache_->EndPass(whole ? &files : nullptr);
}

bool Checker::ArchiveRemovalAllowed() const {
  const ContainerUsers::Users users = ContainerUsers::Others(configpath_, folder_.Name, folder_.Container);
  if (!users.others.empty()) {
    std::string others;
    for (const auto& u : users.others) {
      if (!others.empty()) others += ", ";
      others += Format("[%s] of %s", u.section, u.configpath);
    }
    VLOG_ERROR("%s Archive deletions refused in container %s: folder section [%s] of %s shares it with %s", prefix_,
               folder_.Container, folder_.Name, configpath_, others);
    return false;
  }
  if (!users.pending.empty()) {
    VLOG_INFO("%s Archive deletions wait until every configuration file is loaded (not yet: %v)", prefix_,
              users.pending);
    return false;
  }
  return true;
}

Checker::Compared Checker::Compare(const std::string& path, const ListedObject& entry, const std::string& name,
                                   const std::string& listed_hash, size_t name_at) {
  Compared c;
  struct stat before;
  if (!folder_stat_.Stat(path, name_at, &before)) {
    c.skipped = true;
    return c;
  }
  VLOG_INFO("%s file %s, modified: %s", prefix_, path,
            LongLocalTime(platform::StatMtimeNs(before) / 1000000000, platform::StatMtimeNs(before) % 1000000000));

  std::string& remote_md5 = c.remote_md5;
  const char* type = "regular object";
  if (entry.slo) {
    if (auto stat = FindStatistic(configpath_, folder_.Fullpath)) stat->HTTPRequests.HEAD++;
    auto head = connection_.HeadObject(folder_.Container, name);
    if (!head.ok()) {
      VLOG_ERROR("%s Can't find (HEAD) remote object: %s/%s", prefix_, folder_.Container, name);
      c.skipped = true;
      return c;
    }
    remote_md5 = MetaMd5(head.value().headers);
    type = "SLO";
  } else {
    remote_md5 = listed_hash;
  }
  const int64_t local_size = static_cast<int64_t>(before.st_size);
  VLOG_DEBUG("%s file %s (size: %d), found remote object (%s/%s, size: %d, type: %s, md5: %s)", prefix_, path,
             local_size, folder_.Container, name, entry.bytes, type, remote_md5);
  if (local_size != entry.bytes) {
    VLOG_DEBUG("%s %s file size mismatch, local: %d, remote: %d, upload file again!", prefix_, path, local_size,
               entry.bytes);
    c.differs = true;
  }
  // The cached MD5 of a file whose identity is unchanged, else the file's content.
  c.seen = IdentityOf(path, before);
  std::string local_md5 = !cache_     ? std::string()
                          : in_order_ ? cache_->LookupInOrder(path, c.seen)
                                      : cache_->Lookup(path, c.seen);
  c.cached = c.stable = !local_md5.empty();
  if (!c.cached) local_md5 = HashFile(path, c);
  // An MD5 that could not be computed or is not known verifies nothing.
  if (local_md5 != remote_md5 || local_md5.empty()) {
    VLOG_DEBUG("%s %s md5 mismatch, local: %s, remote: %s, upload file again!", prefix_, path, local_md5, remote_md5);
    c.differs = true;
  }
  // A manifest answers a HEAD with its size and metadata also when its segments are gone:
  // only segments that are all there make the object the file's copy.
  if (!c.differs && entry.slo) {
    Error faulty = CheckSegments(name);
    if (faulty.IsCorrupted()) {
      VLOG_ERROR("%s %s: object %s/%s cannot be read whole (%s), upload file again!", prefix_, path, folder_.Container,
                 name, faulty.message());
      c.differs = true;
    } else if (!faulty.ok()) {
      VLOG_ERROR("%s %s: the segments of %s/%s cannot be checked: %s", prefix_, path, folder_.Container, name,
                 faulty.message());
      c.skipped = true;
    }
  }
  return c;
}

Error Checker::CheckSegments(const std::string& name) {
  auto report = VerifySegments(connection_, folder_.Container, name);
  if (auto stat = FindStatistic(configpath_, folder_.Fullpath)) {
    stat->HTTPRequests.GET++;
    if (report.ok()) {
      stat->HTTPRequests.GET += static_cast<uint64_t>(report.value().listings);
      stat->HTTPRequests.HEAD += static_cast<uint64_t>(report.value().heads);
    }
  }
  if (!report.ok()) return report.error();
  if (!report.value().ok()) return Error(ErrorCode::kCorrupted, report.value().Summary());
  return Error();
}

std::string Checker::HashFile(const std::string& path, Compared& c) {
  const int64_t started = NowNs();
  std::string md5 = get_md5(path);
  struct stat after;
  c.stable = ::stat(path.c_str(), &after) == 0 && IdentityOf(path, after) == c.seen;
  if (c.stable && !md5.empty() && cache_) cache_->Store(path, c.seen, md5, started);
  return md5;
}

void Checker::RemoveArchivedFile(const std::string& path, const ListedObject& entry, const std::string& name,
                                 const Compared& compared, bool name_shared, bool removal_allowed, StopToken stop) {
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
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
    VLOG_ERROR("%s Keeping %s: another local file is also uploaded as %s/%s", prefix_, path, folder_.Container, name);
    return;
  }
  if (!removal_allowed) return;  // said once for the pass
  VLOG_DEBUG("%s Deleting %s, it uploaded %v ago (> %vs))", prefix_, path, age_d, keep);
  if (before_remove_) before_remove_(path);
  Confirmed confirmed;
  if (Error why = ConfirmRemoteCopy(path, name, compared, &confirmed); !why.ok()) {
    VLOG_INFO("%s %s %s, kept for the next pass", prefix_, path, why.message());
  } else {
    // The file is removed only when it is still the one verified: an editor's atomic save
    // between the last check and the removal puts another file under the name.
    // The rename sets a new change time; the file is the same when its inode, size and
    // modification time are (a saved file is a new inode).
    Error removed = platform::RemoveIfSame(path, [&](const FileIdentity& stamp) {
      FileIdentity now = stamp;
      now.ctime_ns = compared.seen.ctime_ns;
      return now == compared.seen;
    });
    if (removed.ok()) {
      VLOG_INFO("%s Deleted %s (Remote: %s/%s)", prefix_, path, folder_.Container, name);
      return;
    }
    if (removed.IsConflict())
      VLOG_INFO("%s %s, kept for the next pass", prefix_, removed.message());
    else
      VLOG_ERROR("%s %s", prefix_, removed.message());
  }
  // Recorded only now: the cache's write may wait for its lock, and no removal waits for it.
  if (cache_ && !confirmed.local_md5.empty())
    cache_->Store(path, compared.seen, confirmed.local_md5, confirmed.read_start);
  if (confirmed.segments_faulty) Queue(path, name, stop);
}

Error Checker::ConfirmRemoteCopy(const std::string& path, const std::string& name, const Compared& compared,
                                 Confirmed* confirmed) {
  // The listing and the MD5 of the pass may be minutes old by now. Only what holds right now
  // counts: the file exactly as it was verified, and an object that still has its content.
  auto unchanged = [&] {
    struct stat st;
    return compared.stable && ::stat(path.c_str(), &st) == 0 && IdentityOf(path, st) == compared.seen;
  };
  if (!unchanged()) return Error(ErrorCode::kConflict, "changed after it was verified");

  if (auto stat = FindStatistic(configpath_, folder_.Fullpath)) stat->HTTPRequests.HEAD++;
  auto head = connection_.HeadObject(folder_.Container, name);
  if (!head.ok()) {
    return Error(head.error().code(),
                 Format("has no object %s/%s to confirm it (%s)", folder_.Container, name, head.error().message()));
  }
  // A single object's Etag is the MD5 of its content; a large object's is not, it carries the
  // file's MD5 in its metadata instead.
  const ObjectHead& h = head.value();
  if (h.kind == LargeObjectKind::Dynamic)
    return Error(ErrorCode::kConflict, Format("has a dynamic large object %s/%s, whose content cannot be confirmed",
                                              folder_.Container, name));
  const std::string remote_md5 = h.kind == LargeObjectKind::None ? AsciiLower(UnquoteEtag(h.etag)) : MetaMd5(h.headers);
  confirmed->read_start = NowNs();
  confirmed->local_md5 = get_md5(path);
  if (!unchanged()) return Error(ErrorCode::kConflict, "changed after it was verified");
  if (h.size != compared.seen.size || confirmed->local_md5.empty() || confirmed->local_md5 != remote_md5) {
    return Error(ErrorCode::kConflict,
                 Format("no longer matches its object %s/%s (remote: %d bytes, MD5 %s; local: %d bytes, MD5 %s)",
                        folder_.Container, name, h.size, remote_md5, compared.seen.size, confirmed->local_md5));
  }
  if (h.kind == LargeObjectKind::Static) {
    Error faulty = CheckSegments(name);
    if (faulty.IsCorrupted()) {
      confirmed->segments_faulty = true;
      VLOG_ERROR("%s %s: object %s/%s cannot be read whole (%s), upload file again!", prefix_, path, folder_.Container,
                 name, faulty.message());
      return Error(ErrorCode::kCorrupted,
                   Format("has an object %s/%s with segments missing or different", folder_.Container, name));
    }
    if (!faulty.ok())
      return Error(faulty.code(), Format("has an object %s/%s whose segments cannot be checked (%s)", folder_.Container,
                                         name, faulty.message()));
  }
  return Error();
}

void Checker::Queue(const std::string& path, const std::string& name, StopToken stop) {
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
