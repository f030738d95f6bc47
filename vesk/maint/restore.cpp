/*
 * Downloads the objects of one configured folder's container into a local target folder. Restore
 * loads the configuration, lists the objects that match the prefix and lets a pool of threads take
 * them one by one; Restorer::One handles a single object and returns a Done. The threads share the
 * connection, the options and an atomic index, while each result has its own slot. Totals and
 * notes are built after the pool has gone, in listing order, and RestoreSummaryText turns them
 * into text.
 */
#include "vesk/maint/restore.h"
#include "vesk/base/thread.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <mutex>
#include <thread>

#include "vesk/base/format.h"
#include "vesk/base/strings.h"
#include "vesk/config/config.h"
#include "vesk/folder/local_files.h"
#include "vesk/maint/object_read.h"
#include "vesk/platform/file.h"
#include "vesk/platform/paths.h"
#include "vesk/platform/restore_io.h"
#include "vesk/store/connection.h"
#include "vesk/store/metadata.h"
#include "vesk/store/swift_object.h"

namespace vesk {
namespace {

// The MD5 an answer records for the object's content: the Etag of a single object, the MD5
// metadata of a large one (whose Etag is not the content's).
std::string RecordedMd5(const Headers& headers) {
  // Only the value "true", in any case, marks a large object. An empty result means that no
  // checksum is recorded, which One reports as unverified rather than as a mismatch.
  auto slo = headers.find("X-Static-Large-Object");
  if (slo != headers.end() && AsciiLower(slo->second) == "true") return AsciiLower(MetaMd5(headers));
  auto etag = headers.find("Etag");
  return etag == headers.end() ? std::string() : AsciiLower(UnquoteEtag(etag->second));
}

// Each object ends in exactly one of these. kKept is a local file left alone because overwriting
// was not asked for; kRefused is an object name that gives no acceptable relative path.
enum class Fate { kRestored, kSame, kKept, kRefused, kFailed };

// The defaults describe a verified restore; detail carries the reason for the other outcomes, and
// bytes is set only for a restored file.
struct Done {
  Fate fate = Fate::kRestored;
  std::string detail;
  int64_t bytes = 0;
  bool unverified = false;
};

// Holds references to the connection and the options, so both must outlive it. Its own members do
// not change after construction, which lets the pool's threads share one instance.
class Restorer {
 public:
  Restorer(Connection& connection, std::string container, std::string target, const RestoreOptions& options)
      : connection_(connection), container_(std::move(container)), target_(std::move(target)), options_(options) {}

  Done One(const ObjectEntry& entry);

 private:
  // Makes the folders of `relative` (a path with '/' between parts) below the target; every one
  // must be a real folder, no link. Returns the folder that holds the file.
  Result<std::string> MakeParents(const std::string& relative);
  // Whether the file at `path` holds the object's content: size first, then the MD5.
  Result<bool> SameContent(const std::string& path, const struct stat& st, const ObjectEntry& entry);

  Connection& connection_;
  const std::string container_;
  const std::string target_;
  const RestoreOptions& options_;
};

// Walks the path part by part: for "a/b/c.txt" it checks or makes a, then a/b, and returns the
// latter. A name without a slash returns the target itself.
Result<std::string> Restorer::MakeParents(const std::string& relative) {
  std::string dir = target_;
  size_t start = 0;
  for (size_t slash; (slash = relative.find('/', start)) != std::string::npos; start = slash + 1) {
    dir += "/" + relative.substr(start, slash - start);
    struct stat st;
    if (::lstat(dir.c_str(), &st) != 0) {
      if (errno != ENOENT) return platform::ErrnoError("stat", dir, errno, platform::ReasonCase::kLower);
      // Another thread may make the same folder between the lstat and the mkdir, so EEXIST is no
      // failure; the second lstat then looks at what is really there.
      if (::mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST)
        return platform::ErrnoError("mkdir", dir, errno, platform::ReasonCase::kLower);
      if (::lstat(dir.c_str(), &st) != 0) return platform::ErrnoError("stat", dir, errno, platform::ReasonCase::kLower);
    }
    // A link would lead the file outside the target folder.
    if (S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode))
      return Error(ErrorCode::kConflict, Format("%s is in the way: not a folder", dir));
  }
  return dir;
}

// The size comes first because it costs nothing, while the MD5 means reading the whole local file.
Result<bool> Restorer::SameContent(const std::string& path, const struct stat& st, const ObjectEntry& entry) {
  if (static_cast<int64_t>(st.st_size) != entry.bytes) return false;
  std::string recorded = AsciiLower(entry.hash);
  // For a large object the listing's hash is not the MD5 of its content, so the recorded one is
  // fetched with a HEAD.
  if (!entry.slo_etag.empty()) {
    auto head = connection_.HeadObject(container_, entry.name);
    if (!head.ok()) return head.error();
    recorded = AsciiLower(MetaMd5(head.value().headers));
    if (recorded.empty()) return false;  // nothing tells the content: read it again
  }
  // An empty local MD5 never counts as equal, even when the listing gives no hash either.
  const std::string local = get_md5(path);
  return !local.empty() && local == recorded;
}

// Order matters: the name is checked before any folder is made, the existing file before anything
// is downloaded, and the final path changes only in the rename at the end.
Done Restorer::One(const ObjectEntry& entry) {
  Done d;
  auto relative = platform::SafeRelativePath(entry.name);
  if (!relative.ok()) return Done{Fate::kRefused, relative.error().message()};
  auto parent = MakeParents(relative.value());
  if (!parent.ok()) return Done{Fate::kFailed, parent.error().message()};
  const std::string path = target_ + "/" + relative.value();
  // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole name is taken.
  const std::string base = relative.value().substr(relative.value().rfind('/') + 1);

  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Done{Fate::kFailed, Format("%s is a folder", path)};
    if (S_ISREG(st.st_mode)) {
      auto same = SameContent(path, st, entry);
      if (!same.ok()) return Done{Fate::kFailed, same.error().message()};
      if (same.value()) {
        // Counts as done although nothing was read, since bytes_total includes this object.
        if (options_.Progress) options_.Progress->bytes_done += static_cast<uint64_t>(entry.bytes);
        return Done{Fate::kSame, ""};
      }
    }
    // Also reached by links and other special files, which are not compared. With Overwrite, the
    // rename replaces the link itself, not the file it points to.
    if (!options_.Overwrite)
      return Done{Fate::kKept, Format("%s exists with other content (--overwrite replaces it)", path)};
  } else if (errno != ENOENT) {
    return Done{Fate::kFailed, platform::ErrnoError("stat", path, errno, platform::ReasonCase::kLower).message()};
  }

  // The download goes beside its place and takes the place only once it is whole and checked.
  const std::string temp = parent.value() + "/." + base + ".vesk-restore";
  auto opened = platform::OpenRestoreFile(temp);
  if (!opened.ok()) return Done{Fate::kFailed, opened.error().message()};
  const int fd = opened.value();
  // Used for failures while the descriptor is open: it closes it and removes the partial file,
  // leaving whatever stands at the final path.
  auto fail = [&](std::string why) {
    ::close(fd);
    ::unlink(temp.c_str());
    return Done{Fate::kFailed, std::move(why)};
  };
  auto read = ReadObject(connection_, container_, entry.name, &fd, [this](int64_t n) {
    if (options_.Progress) options_.Progress->bytes_done += static_cast<uint64_t>(n);
  });
  if (!read.ok()) return fail(read.error().message());
  const ObjectRead& r = read.value();
  const std::string recorded = RecordedMd5(r.headers);
  if (recorded.empty()) {
    d.unverified = true;
  } else if (recorded != r.md5) {
    return fail(Format("read %d bytes with MD5 %s, the object records %s", r.bytes, r.md5, recorded));
  }
  // Set after the last write, because writing would move the time again, and through the
  // descriptor while it is still open.
  if (auto mtime = r.headers.find(kMetaMtime); mtime != r.headers.end()) {
    int64_t ns = 0;
    if (ParseMtime(mtime->second, &ns)) {
      if (Error e = platform::SetModificationTime(fd, ns); !e.ok()) return fail(e.message());
    }
  }
  // A delayed write error can first show up at close, so the file is not renamed before close
  // succeeds. fail is not used here, as it would close the descriptor a second time.
  if (::close(fd) != 0) {
    ::unlink(temp.c_str());
    return Done{Fate::kFailed, platform::ErrnoError("close", temp, errno, platform::ReasonCase::kLower).message()};
  }
  std::error_code ec;
  // Source and destination are in the same folder, so the rename replaces the old file in one step
  // without copying.
  std::filesystem::rename(platform::FsPath(temp), platform::FsPath(path), ec);
  if (ec) {
    ::unlink(temp.c_str());
    return Done{Fate::kFailed, Format("rename %s: %s", path, ec.message())};
  }
  d.bytes = r.bytes;
  return d;
}

}  // namespace

// Returns an error only when the run cannot start or the listing fails. Failures of single objects
// are counted in the report, so the caller has to look at its failed count as well.
Result<RestoreReport> Restore(const RestoreOptions& options) {
  auto config = Load(options.ConfigFile, "");
  if (!config)
    return Error(ErrorCode::kInvalidInput, Format("Unable to get correct settings from %s", options.ConfigFile));
  config->Run.Version = options.Version;
  auto folder = std::find_if(config->Objects.begin(), config->Objects.end(),
                             [&](const Folder& f) { return f.Name == options.FolderSection; });
  if (folder == config->Objects.end())
    return Error(ErrorCode::kNotFound,
                 Format("%s has no folder section [%s]", options.ConfigFile, options.FolderSection));

  RestoreReport report;
  report.container = folder->Container;
  const std::string wanted = options.To.empty() ? folder->Name : options.To;
  std::error_code ec;
  std::filesystem::create_directories(platform::FsPath(wanted), ec);
  // Resolves links in the target path once; MakeParents checks only the folders below it.
  report.target = RealPath(wanted);
  if (report.target.empty()) return Error(ErrorCode::kIo, Format("the target folder %s cannot be made", wanted));

  auto bound = Bind(*config);
  if (!bound.ok()) return bound.error();
  Connection connection = bound.value();

  std::vector<ObjectEntry> entries;
  Error listed = connection.ListObjectsEach(folder->Container, [&](ObjectEntry&& e) {
    // A name shorter than the prefix compares as different, and an empty prefix matches each name.
    if (!e.pseudo_dir && e.name.compare(0, options.Prefix.size(), options.Prefix) == 0) entries.push_back(std::move(e));
  });
  if (!listed.ok()) return Error(listed.code(), Format("Listing %s failed: %s", folder->Container, listed.message()));
  report.objects = entries.size();
  if (ProgressCounters* p = options.Progress) {
    p->files_total += entries.size();
    for (const auto& e : entries) p->bytes_total += static_cast<uint64_t>(std::max<int64_t>(0, e.bytes));
  }

  Restorer restorer(connection, folder->Container, report.target, options);
  // Sized up front and never resized, so each thread can write its own slots without a lock.
  std::vector<Done> done(entries.size());
  std::atomic<size_t> next{0};
  // No more threads than objects and at least one: Concurrency 10 with 3 objects gives 3,
  // Concurrency 0 gives 1.
  const size_t threads = std::clamp<size_t>(static_cast<size_t>(std::max<int64_t>(1, config->Concurrency)), 1,
                                            std::max<size_t>(1, entries.size()));
  {
    // The pool goes out of scope before done is read below; the totals rely on its threads having
    // ended by then.
    std::vector<Thread> pool;
    for (size_t t = 0; t < threads; ++t) {
      pool.emplace_back([&] {
        // fetch_add hands out each index once, so no two threads get the same entry, and a slow
        // object holds up only its own thread.
        for (size_t i; (i = next.fetch_add(1)) < entries.size();) {
          done[i] = restorer.One(entries[i]);
          if (options.Progress) options.Progress->files_done++;
        }
      });
    }
  }

  for (size_t i = 0; i < entries.size(); ++i) {
    const Done& d = done[i];
    const std::string& name = entries[i].name;
    switch (d.fate) {
      case Fate::kRestored:
        ++report.restored;
        report.bytes += static_cast<uint64_t>(d.bytes);
        if (d.unverified) {
          // An unverified file is counted under restored as well, so it is not a separate outcome
          // in the totals.
          ++report.unverified;
          report.notes.push_back({name, "unverified", "the object records no MD5; its bytes were not checked"});
        }
        break;
      case Fate::kSame:
        ++report.same;
        break;
      case Fate::kKept:
        ++report.kept;
        report.notes.push_back({name, "kept", d.detail});
        break;
      case Fate::kRefused:
        ++report.refused;
        report.notes.push_back({name, "refused", d.detail});
        break;
      case Fate::kFailed:
        ++report.failed;
        report.notes.push_back({name, "failed", d.detail});
        break;
    }
  }
  return report;
}

// Puts one line per note before the totals. Restored, already in place, kept, refused and failed
// add up to the number of objects; unverified is a part of restored.
std::string RestoreSummaryText(const RestoreReport& r) {
  std::string out;
  for (const auto& n : r.notes) out += Format("%s: %q: %s\n", n.kind, n.object, n.detail);
  out += Format(
      "restore %s -> %s: %d objects, %d restored (%s), %d already in place, %d kept, %d refused, %d failed, %d "
      "unverified\n",
      r.container, r.target, r.objects, r.restored, HumanBytes(static_cast<double>(r.bytes)), r.same, r.kept, r.refused,
      r.failed, r.unverified);
  return out;
}

}  // namespace vesk
