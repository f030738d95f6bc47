/*
 * Compares local folders with their containers and turns each finding into a VerifyProblem. Verify
 * loads a configuration, binds a connection and runs one FolderVerifier per folder. Run joins the
 * container listing and the local files into items, lets several threads take them through Check,
 * and merges the outcomes on the calling thread. For a large object, CheckLarge has to come first,
 * since it supplies the MD5 that CompareLocal and ReadBack compare with. The threads share the
 * segment listings and the hash cache, each behind its own mutex; VerifySummaryText and VerifyCsv
 * render the finished report.
 */
#include "vesk/maint/verify.h"
#include "vesk/base/thread.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "vesk/base/format.h"
#include "vesk/base/logging.h"
#include "vesk/base/strings.h"
#include "vesk/config/config.h"
#include "vesk/folder/hash_cache.h"
#include "vesk/folder/local_files.h"
#include "vesk/folder/upload.h"
#include "vesk/maint/object_read.h"
#include "vesk/platform/file.h"
#include "vesk/store/connection.h"
#include "vesk/store/metadata.h"
#include "vesk/store/segment_check.h"
#include "vesk/store/swift_object.h"

namespace vesk {
namespace {

// The segment containers' listings, each read once when a manifest first names it; a segment
// the listing does not show as recorded is asked for by HEAD (a listing may lag behind).
class SegmentIndex {
 public:
  explicit SegmentIndex(Connection& connection) : connection_(connection) {}

  // The listing answers only when it agrees with the manifest; a negative size or an empty etag in
  // the manifest matches anything. An absent or differing entry is asked for again by HEAD, so a
  // stale listing alone does not produce a problem.
  Result<SegmentState> Lookup(const ManifestSegment& s) {
    if (const Listed* listed = Find(s.container, s.name);
        listed && (s.size_bytes < 0 || listed->bytes == s.size_bytes) && (s.etag.empty() || listed->etag == s.etag))
      return SegmentState{listed->bytes, listed->etag};
    auto head = connection_.HeadObject(s.container, s.name);
    if (!head.ok()) return head.error();
    // Brought to the form of the listed etags, unquoted and in lower case, so that both sources
    // give comparable states.
    return SegmentState{head.value().size, AsciiLower(UnquoteEtag(head.value().etag))};
  }

 private:
  struct Listed {
    int64_t bytes = 0;
    std::string etag;
  };
  using Names = std::unordered_map<std::string, Listed>;

  // Null means "ask by HEAD". The pointer stays valid as long as this index: a container's map is
  // stored once, then neither changed nor removed, which is also why it can be searched without
  // the lock.
  const Listed* Find(const std::string& container, const std::string& name) {
    std::shared_ptr<const Names> names;
    {
      std::lock_guard<std::mutex> lock(mu_);
      auto it = containers_.find(container);
      if (it == containers_.end()) {
        // Listed under the lock: the other threads would wait for the same listing anyway.
        auto fresh = std::make_shared<Names>();
        Error e = connection_.ListObjectsEach(container, [&](ObjectEntry&& entry) {
          if (!entry.pseudo_dir) (*fresh)[entry.name] = Listed{entry.bytes, AsciiLower(entry.hash)};
        });
        // The null map is stored as well, so a failed listing is not tried again for every
        // segment.
        if (!e.ok()) fresh.reset();  // every lookup of this container goes by HEAD
        it = containers_.emplace(container, std::move(fresh)).first;
      }
      names = it->second;
    }
    if (!names) return nullptr;
    auto found = names->find(name);
    return found == names->end() ? nullptr : &found->second;
  }

  Connection& connection_;
  std::mutex mu_;  // guards containers_
  std::map<std::string, std::shared_ptr<const Names>> containers_;
};

// One object name to look at: a local file, its listing entry, or both.
struct Item {
  std::string name;
  std::string local;  // empty: no local file
  // Points into Run's `listing`, which must stay unchanged while items are in use; null when the
  // container has no such object. An item has a local file, an entry or both.
  const ObjectEntry* entry = nullptr;
};

// What one item came to.
struct Outcome {
  std::vector<VerifyProblem> problems;
  // Set only when size and MD5 were both compared and agree. It stays false when either side's MD5
  // is not known.
  bool equal = false;
  uint64_t segments = 0;
  uint64_t segment_problems = 0;
  bool read = false;
  uint64_t bytes_read = 0;
  bool read_problem = false;
  bool cache_hit = false;
};

// Checks one folder. It keeps references to the constructor's arguments, which must outlive it,
// and its segment listings last only as long as the object.
class FolderVerifier {
 public:
  FolderVerifier(const std::string& configpath, const Config& config, const Folder& folder, Connection& connection,
                 const VerifyOptions& options)
      : configpath_(configpath),
        config_(config),
        folder_(folder),
        connection_(connection),
        options_(options),
        index_(connection) {}

  void Run(VerifyReport& report);

 private:
  // `container` is given for segments, whose container the manifest names; otherwise the folder's
  // own is reported.
  VerifyProblem Problem(const std::string& object, const std::string& local, const std::string& kind,
                        const std::string& detail, const std::string& container = {}) const {
    return VerifyProblem{configpath_, folder_.Name, container.empty() ? folder_.Container : container, object, local,
                         kind,        detail};
  }
  Outcome Check(const Item& item);
  void CheckLarge(const Item& item, std::string* recorded_md5, Outcome& out);
  void CompareLocal(const Item& item, const std::string& remote_md5, Outcome& out);
  void ReadBack(const Item& item, const std::string& recorded_md5, Outcome& out);

  const std::string& configpath_;
  const Config& config_;
  const Folder& folder_;
  Connection& connection_;
  const VerifyOptions& options_;
  SegmentIndex index_;
  std::unique_ptr<HashCacheReader> cache_;
  std::mutex cache_mu_;  // the reader serves one thread at a time
};

// Adds exactly one folder summary to the report, also when the listing fails; its other counts are
// then zero.
void FolderVerifier::Run(VerifyReport& report) {
  VerifyFolderSummary sum;
  sum.config = configpath_;
  sum.folder = folder_.Name;
  sum.container = folder_.Container;
  sum.mode = folder_.Mode;
  std::vector<VerifyProblem> problems;

  std::unordered_map<std::string, ObjectEntry> listing;
  Error listed = connection_.ListObjectsEach(folder_.Container, [&](ObjectEntry&& e) {
    if (e.pseudo_dir) return;
    // The key is a copy, so the entry moved into the map keeps its own name. A name listed twice
    // keeps the later entry.
    std::string name = e.name;
    listing.insert_or_assign(std::move(name), std::move(e));
  });
  if (!listed.ok()) {
    // Without the whole listing every comparison would mislead.
    problems.push_back(Problem("", "", "listing failed", listed.message()));
    sum.problems = problems.size();
    report.folders.push_back(sum);
    report.problems.insert(report.problems.end(), problems.begin(), problems.end());
    return;
  }
  sum.objects = listing.size();

  std::vector<std::string> files;
  if (folder_.Fullpath.empty()) {
    // Not the end of the run: with no local files every object counts as remote only, and large
    // objects still have their segments checked.
    problems.push_back(Problem("", folder_.Name, "folder missing", "the local folder cannot be resolved"));
  } else {
    files = FolderFiles(folder_, config_.Recursive, Format("verify [%s]:", folder_.Name));
    std::sort(files.begin(), files.end());
    files.erase(std::unique(files.begin(), files.end()), files.end());
    cache_ = std::make_unique<HashCacheReader>(HashCacheFile(config_, configpath_), folder_.Fullpath);
  }
  sum.local_files = files.size();

  // As the checker does: of the files that map to one object name, the lexically smallest
  // owns it.
  std::map<std::string, std::string> owners;
  for (const auto& path : files) {
    const std::string name = ObjectName(folder_.Fullpath, path, config_.Preserve_path);
    // emplace keeps the first path, the smallest because `files` is sorted. If "/d/x/a" and
    // "/d/y/a" map to one name, the first owns it; the second is reported here and not compared.
    auto [it, fresh] = owners.emplace(name, path);
    if (!fresh)
      problems.push_back(Problem(name, path, "name shared", Format("%s is uploaded under the same name", it->second)));
  }
  std::vector<Item> items;
  items.reserve(owners.size() + listing.size());
  // Has to foresee what Check and its helpers add to `bytes_done`; a change on one side needs the
  // same on the other.
  uint64_t bytes_total = 0;
  for (const auto& [name, path] : owners) {
    auto it = listing.find(name);
    items.push_back(Item{name, path, it == listing.end() ? nullptr : &it->second});
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) bytes_total += static_cast<uint64_t>(st.st_size);
  }
  for (const auto& [name, entry] : listing) {
    if (!owners.count(name)) items.push_back(Item{name, "", &entry});
    // Read-back comes on top of hashing the local file: with ReadData, a 10-byte file and its
    // 10-byte object count 20.
    if (options_.ReadData) bytes_total += static_cast<uint64_t>(std::max<int64_t>(0, entry.bytes));
  }
  if (ProgressCounters* p = options_.Progress) {
    p->files_total += items.size();
    p->bytes_total += bytes_total;
  }

  // The work is shared by `concurrency` threads, each taking the next item.
  std::vector<Outcome> outcomes(items.size());
  // Each index is handed out once, so every slot of `outcomes` has a single writer and needs no
  // lock. The vector must not be resized while the threads run.
  std::atomic<size_t> next{0};
  // Zero or a negative Concurrency gives one thread, and 8 with 3 items gives 3. The inner max
  // keeps the upper bound at 1 or more for an empty item list, as std::clamp requires.
  const size_t threads = std::clamp<size_t>(static_cast<size_t>(std::max<int64_t>(1, config_.Concurrency)), 1,
                                            std::max<size_t>(1, items.size()));
  {
    // The merge below reads `outcomes` without a lock, so all threads must have finished when this
    // scope closes.
    std::vector<Thread> pool;
    for (size_t t = 0; t < threads; ++t) {
      pool.emplace_back([&] {
        for (size_t i; (i = next.fetch_add(1)) < items.size();) {
          outcomes[i] = Check(items[i]);
          if (options_.Progress) options_.Progress->files_done++;
        }
      });
    }
  }

  // Merged in item order, not in the order the threads finished: first names with a local file,
  // sorted, then the remote-only ones.
  for (size_t i = 0; i < items.size(); ++i) {
    const Item& item = items[i];
    Outcome& out = outcomes[i];
    if (!item.local.empty() && !item.entry) ++sum.missing;
    // "different" also takes in pairs that could not be compared, such as an unreadable file or an
    // object without a recorded MD5.
    if (!item.local.empty() && item.entry) ++(out.equal ? sum.equal : sum.different);
    if (item.local.empty()) ++sum.remote_only;
    if (item.entry && !item.entry->slo_etag.empty()) ++sum.large_objects;
    sum.segments_checked += out.segments;
    sum.segment_problems += out.segment_problems;
    if (out.read) ++sum.objects_read;
    sum.bytes_read += out.bytes_read;
    if (out.read_problem) ++sum.read_problems;
    if (out.cache_hit) ++sum.cache_hits;
    problems.insert(problems.end(), std::make_move_iterator(out.problems.begin()),
                    std::make_move_iterator(out.problems.end()));
  }
  sum.problems = problems.size();
  report.folders.push_back(sum);
  report.problems.insert(report.problems.end(), std::make_move_iterator(problems.begin()),
                         std::make_move_iterator(problems.end()));
}

// Runs on the pool's threads and writes only to its own Outcome. The steps do not stop one
// another: an object is read back even if its local file could not be read.
Outcome FolderVerifier::Check(const Item& item) {
  Outcome out;
  if (!item.entry) {
    out.problems.push_back(Problem(item.name, item.local, "missing remotely", "no object in the container listing"));
    struct stat st;
    // The file's size was part of the announced total, so it is counted as done although nothing
    // is hashed.
    if (options_.Progress && ::stat(item.local.c_str(), &st) == 0)
      options_.Progress->bytes_done += static_cast<uint64_t>(st.st_size);
    return out;
  }
  // A single object's Etag is the MD5 of its content; a large object carries the file's MD5 in
  // its metadata.
  std::string recorded = AsciiLower(item.entry->hash);
  const bool large = !item.entry->slo_etag.empty();
  // Replaces the listing's hash, which for a large object is not the MD5 of the content, by the
  // one from the metadata, or by an empty string.
  if (large) CheckLarge(item, &recorded, out);
  if (!item.local.empty()) CompareLocal(item, recorded, out);
  if (options_.ReadData) ReadBack(item, recorded, out);
  return out;
}

void FolderVerifier::CheckLarge(const Item& item, std::string* recorded, Outcome& out) {
  // Cleared before anything can fail: when the HEAD fails, the later steps see "nothing recorded"
  // and do not compare with the listing's hash.
  recorded->clear();
  auto head = connection_.HeadObject(folder_.Container, item.name);
  if (!head.ok()) {
    out.problems.push_back(Problem(item.name, item.local, "manifest unreadable", head.error().message()));
    return;
  }
  *recorded = AsciiLower(MetaMd5(head.value().headers));
  if (recorded->empty())
    out.problems.push_back(
        Problem(item.name, item.local, "no recorded MD5", "the large object carries no MD5 metadata"));
  auto manifest = ReadSloManifest(connection_, folder_.Container, item.name);
  if (!manifest.ok()) {
    out.problems.push_back(Problem(item.name, item.local, "manifest unreadable", manifest.error().message()));
    return;
  }
  // A manifest may name a segment more than once: entries a, b, a count as 2 segments checked.
  // CheckSegments still gets the full manifest.
  std::vector<std::pair<std::string, std::string>> distinct;
  for (const auto& s : manifest.value()) distinct.emplace_back(s.container, s.name);
  std::sort(distinct.begin(), distinct.end());
  out.segments = static_cast<uint64_t>(std::unique(distinct.begin(), distinct.end()) - distinct.begin());
  const SegmentLookup lookup = [this](const ManifestSegment& s) { return index_.Lookup(s); };
  for (const SegmentProblem& p : CheckSegments(manifest.value(), lookup)) {
    ++out.segment_problems;
    std::string detail;
    switch (p.kind) {
      case SegmentProblem::Kind::kMissing:
        detail = Format("listed by %s/%s, not found", folder_.Container, item.name);
        break;
      case SegmentProblem::Kind::kSizeDiffers:
        detail = Format("listed by %s/%s with %d bytes, found %d", folder_.Container, item.name, p.segment.size_bytes,
                        p.found.bytes);
        break;
      case SegmentProblem::Kind::kEtagDiffers:
        detail = Format("listed by %s/%s with etag %s, found %s", folder_.Container, item.name, p.segment.etag,
                        p.found.etag);
        break;
      case SegmentProblem::Kind::kUnchecked:
        detail = Format("listed by %s/%s: %s", folder_.Container, item.name, p.detail);
        break;
    }
    // Filed under the segment's own name and container; the large object that lists it appears in
    // the detail text.
    out.problems.push_back(
        Problem(p.segment.name, item.local, SegmentProblemName(p.kind), detail, p.segment.container));
  }
}

void FolderVerifier::CompareLocal(const Item& item, const std::string& remote_md5, Outcome& out) {
  struct stat st;
  if (::stat(item.local.c_str(), &st) != 0) {
    out.problems.push_back(
        Problem(item.name, item.local, "local unreadable",
                platform::ErrnoError("stat", item.local, errno, platform::ReasonCase::kLower).message()));
    return;
  }
  // The size and identity come from this one stat, and the size is what the comparison below uses.
  const FileIdentity id = IdentityOf(item.local, st);
  std::string local_md5;
  if (cache_) {
    // Held for the lookup only. Hashing a file happens outside the lock, so the threads can hash
    // different files at the same time.
    std::lock_guard<std::mutex> lock(cache_mu_);
    local_md5 = cache_->Lookup(item.local, id);
  }
  // Must be set before get_md5 fills `local_md5`, or every hashed file would count as a cache hit.
  out.cache_hit = !local_md5.empty();
  if (local_md5.empty()) local_md5 = get_md5(item.local);
  // Added before the check for a failed MD5, so that an unreadable file still moves the progress
  // on.
  if (options_.Progress) options_.Progress->bytes_done += static_cast<uint64_t>(st.st_size);
  if (local_md5.empty()) {
    out.problems.push_back(Problem(item.name, item.local, "local unreadable", "its MD5 cannot be computed"));
    return;
  }
  // Comes after the hashing on purpose of order: a file whose MD5 cannot be computed is reported
  // even when there is nothing to compare it with.
  if (remote_md5.empty()) return;  // reported as "no recorded MD5" (or the head failed)
  if (id.size != item.entry->bytes || local_md5 != remote_md5) {
    out.problems.push_back(Problem(item.name, item.local, "different",
                                   Format("local: %d bytes, MD5 %s; remote: %d bytes, MD5 %s", id.size, local_md5,
                                          item.entry->bytes, remote_md5)));
    return;
  }
  out.equal = true;
}

void FolderVerifier::ReadBack(const Item& item, const std::string& recorded, Outcome& out) {
  // Set before the read, so that failed reads are part of `objects_read` too.
  out.read = true;
  auto read = ReadObject(connection_, folder_.Container, item.name, nullptr, [this](int64_t n) {
    if (options_.Progress) options_.Progress->bytes_done += static_cast<uint64_t>(n);
  });
  if (!read.ok()) {
    out.read_problem = true;
    out.problems.push_back(Problem(item.name, item.local, "read failed", read.error().message()));
    return;
  }
  out.bytes_read = static_cast<uint64_t>(read.value().bytes);
  if (recorded.empty()) return;  // nothing to hold the bytes against (reported already)
  // The MD5 is held against the recorded one and the length against the listing; either difference
  // makes it a content problem.
  if (read.value().md5 != recorded || read.value().bytes != item.entry->bytes) {
    out.read_problem = true;
    out.problems.push_back(Problem(item.name, item.local, "content differs",
                                   Format("read %d bytes with MD5 %s; recorded: %d bytes, MD5 %s", read.value().bytes,
                                          read.value().md5, item.entry->bytes, recorded)));
  }
}

// Quotes only fields that need it and doubles the quotes inside: a,"b" becomes "a,""b""".
std::string CsvField(const std::string& s) {
  if (s.find_first_of(",\"\n") == std::string::npos) return s;
  std::string out = "\"";
  for (char c : s) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

}  // namespace

// The strings repeat those passed to Problem and those Verify writes, so a kind that is renamed or
// added must be changed here as well. The list is built once and the reference stays valid.
const std::vector<std::string>& VerifyProblemKinds() {
  static const std::vector<std::string> kinds = {
      "missing remotely",    "different",           "no recorded MD5",      "local unreadable",
      "name shared",         "missing segment",     "segment size differs", "segment etag differs",
      "segment not checked", "manifest unreadable", "content differs",      "read failed",
      "listing failed",      "folder missing",      "configuration",        "connection"};
  return kinds;
}

// A configuration that cannot be loaded or connected becomes one problem, and the next one is
// still checked.
VerifyReport Verify(const VerifyOptions& options) {
  VerifyReport report;
  for (const auto& configpath : options.ConfigFiles) {
    auto config = Load(configpath, "");
    if (!config) {
      // The empty folder matters: VerifySummaryText prints the details only of problems that have
      // none.
      report.problems.push_back(
          VerifyProblem{configpath, "", "", "", "", "configuration", "unable to get correct settings"});
      continue;
    }
    // Filled in before Bind and the folder checks receive the configuration.
    config->Run.Version = options.Version;
    config->Run.StateFolder = options.StateFolder;
    // A connection of its own: nothing an agent holds is shared or disturbed.
    auto bound = Bind(*config);
    if (!bound.ok()) {
      report.problems.push_back(VerifyProblem{configpath, "", "", "", "", "connection", bound.error().message()});
      continue;
    }
    Connection connection = bound.value();
    // A copy, so setting Fullpath leaves the configuration's own entry as it was.
    for (Folder folder : config->Objects) {
      // An empty path makes Run report "folder missing".
      folder.Fullpath = RealPath(folder.Name);
      FolderVerifier(configpath, *config, folder, connection, options).Run(report);
    }
  }
  return report;
}

// Gives one line per folder with counts; the single problems of a folder are found in VerifyCsv's
// rows.
std::string VerifySummaryText(const VerifyReport& report, bool read_data) {
  std::string out;
  for (const auto& f : report.folders) {
    out += Format(
        "[%s] %s -> %s (%s): %d local files, %d objects: %d equal, %d missing remotely, %d different, %d remote "
        "only%s; "
        "%d large objects, %d segments checked, %d segment problems",
        f.folder, f.config, f.container, f.mode, f.local_files, f.objects, f.equal, f.missing, f.different,
        f.remote_only, f.mode == "archive" ? " (archived)" : "", f.large_objects, f.segments_checked,
        f.segment_problems);
    if (read_data)
      out += Format("; %d objects read (%s), %d content problems", f.objects_read,
                    HumanBytes(static_cast<double>(f.bytes_read)), f.read_problems);
    out += Format("; %d MD5s from the hash cache; %s\n", f.cache_hits,
                  f.problems == 0 ? std::string("OK") : Format("%d problems", f.problems));
  }
  for (const auto& p : report.problems) {
    // Problems of a whole configuration belong to no folder line and would otherwise show only in
    // the final count.
    if (p.folder.empty()) out += Format("%s: %s: %s\n", p.config, p.kind, p.detail);
  }
  out += report.ok() ? "verify: no problems\n" : Format("verify: %d problems\n", report.problems.size());
  return out;
}

// One row per problem, fields in the order of the header; without problems only the header
// remains.
std::string VerifyCsv(const VerifyReport& report) {
  std::string out = "config,folder,container,object,local,problem,detail\n";
  for (const auto& p : report.problems) {
    out += CsvField(p.config) + "," + CsvField(p.folder) + "," + CsvField(p.container) + "," + CsvField(p.object) +
           "," + CsvField(p.local) + "," + CsvField(p.kind) + "," + CsvField(p.detail) + "\n";
  }
  return out;
}

}  // namespace vesk
