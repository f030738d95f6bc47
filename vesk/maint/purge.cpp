#include "vesk/maint/purge.h"

#include <optional>
#include <thread>
#include <vector>

#include "vesk/base/logging.h"
#include "vesk/config/config.h"
#include "vesk/maint/purger.h"
#include "vesk/store/connection.h"
#include "vesk/store/dedup_manifest.h"

namespace vesk {
namespace {

const char* kWrongFlag = "Wrong Flag, not Purge:P nor Statstic:S";

std::function<void(const std::string&)>& BeforeRemovalHook() {
  static std::function<void(const std::string&)> hook;
  return hook;
}

// A container whose manifests may reference segments of the segment container being purged,
// and the folder section that uses it.
struct ManifestSource {
  std::string container;
  std::string section;  // "[name] of file", for the log
};

// The other configuration files of the command line, loaded once per purge run and logged in
// when one of their folders names a segment container being purged.
class OtherFiles {
 public:
  OtherFiles(const std::string& own, const std::vector<std::string>& files, const Connection& connection)
      : own_url_(connection.StorageUrl()) {
    for (const auto& path : files) {
      if (path == own) continue;
      File f;
      f.path = path;
      f.config = Load(path, "");
      if (!f.config) VLOG_ERROR("Purge: configuration file %s cannot be loaded to count its manifests", path);
      files_.push_back(std::move(f));
    }
  }

  // Adds the containers of other files' folder sections that name `seg_container` in this
  // account; false when a file that may name it cannot be read or logged in to.
  bool AddSources(const std::string& seg_container, std::vector<ManifestSource>* sources) {
    bool complete = true;
    for (File& f : files_) {
      if (!f.config) {
        complete = false;
        continue;
      }
      std::vector<const Folder*> naming;
      for (const Folder& folder : f.config->Objects)
        if (folder.Segment_container == seg_container) naming.push_back(&folder);
      if (naming.empty()) continue;
      if (!f.bound) {
        f.bound = true;
        auto bound = Bind(*f.config);
        if (bound.ok()) f.url = bound.value().StorageUrl();
      }
      if (f.url.empty()) {
        VLOG_ERROR("Purge: cannot log in with %s, whose folders use segment container %s", f.path, seg_container);
        complete = false;
        continue;
      }
      if (f.url != own_url_) continue;  // another account: another container of that name
      for (const Folder* folder : naming)
        sources->push_back({folder->Container, Format("[%s] of %s", folder->Name, f.path)});
    }
    return complete;
  }

 private:
  struct File {
    std::string path;
    std::optional<Config> config;
    bool bound = false;
    std::string url;  // storage URL once logged in
  };
  std::string own_url_;
  std::vector<File> files_;
};

// Counts one folder's references and purges or reports; returns false when a step failed.
// The purge holds the segment container's lease from before the chunks are listed until the
// orphans are removed, so that no dedup upload writes a manifest that the counts miss.
// References are counted in the container of every folder section in `sources` (each names
// the same segment container); `sources_complete` false means a section may be missing.
bool RunFolder(Connection& connection, const Folder& folder, const std::string& flag, const std::string& loglevel,
               const PurgeOptions& options, const std::vector<ManifestSource>& sources, bool sources_complete,
               int64_t min_age) {
  bool ok = true;
  Purger p;
  p.Container = folder.Container;
  p.SegContainer = folder.Segment_container;
  p.MinAge = min_age;
  if (!sources_complete) {
    VLOG_ERROR("Purge: not every folder section that may use segment container %s could be read", p.SegContainer);
    p.MarkIncomplete();
    ok = false;
  }

  const bool purge = flag == "P";
  const auto leased_at = std::chrono::steady_clock::now();
  if (purge) {
    if (Error e = p.TakeLease(connection); !e.ok()) {
      VLOG_ERROR("Purge of segment container %s skipped: %s", p.SegContainer, e.message());
      return false;
    }
  }

  auto chunks = p.ReadDedupObjList(connection);
  if (!chunks.ok()) {
    VLOG_ERROR("Read Dedup ObjList from segment container %s Fail: %s", p.SegContainer, chunks.error().message());
    p.MarkIncomplete();
    ok = false;
  }
  p.PurgeObj = chunks.value();

  if (purge) {
    const auto waited = std::chrono::steady_clock::now() - leased_at;
    if (waited < options.LeaseGrace) {
      VLOG_INFO("Purge of %s waits %v for uploads that started before the lease", p.SegContainer,
                Duration::From(options.LeaseGrace - waited));
      std::this_thread::sleep_for(options.LeaseGrace - waited);
    }
  }

  // The listing tells which objects are large-object manifests; those are read whole. Any other
  // object cannot be a manifest and is read only up to a bound.
  for (const ManifestSource& source : sources) {
    p.Container = source.container;
    if (source.container != folder.Container)
      VLOG_INFO("Purge of %s counts the manifests of %s (folder section %s)", p.SegContainer, source.container,
                source.section);
    auto listing = connection.ListObjects(p.Container);
    if (!listing.ok()) {
      VLOG_ERROR("Unable to stat: %s because %s\n", p.Container, listing.error().message());
      VLOG_ERROR("Get Purge Dedup ObjectList form container %s Fail: %s", p.Container, listing.error().message());
      p.MarkIncomplete();
      ok = false;
      continue;
    }
    for (const auto& entry : listing.value()) {
      if (entry.pseudo_dir) continue;
      VLOG_DEBUG("Check dedup object %s manifest", entry.name);
      p.obj = entry.name;
      const bool manifest = !entry.slo_etag.empty();
      auto refs = p.ReadDedupManifest(connection, manifest ? 0 : kPlainObjectReadLimit, manifest);
      if (!refs.ok()) {
        VLOG_ERROR("Read Dedup object %s Manifest Fail: %s", entry.name, refs.error().message());
        p.MarkIncomplete();
        ok = false;
        continue;
      }
      p.ComparePurgeDedupManifest(connection, refs.value());
    }
  }
  p.Container = folder.Container;

  if (purge) {
    if (BeforeRemovalHook()) BeforeRemovalHook()(p.SegContainer);
    // Counts taken without the lease held all along may miss a manifest: nothing is removed.
    Error e = p.ConfirmLease(connection);
    if (e.ok()) e = p.PurgeComparedOrphanObject(connection, folder.Expired_after);
    if (!e.ok()) {
      VLOG_ERROR("Purge Compared Orphan Object Fail: %s", e.message());
      ok = false;
    }
    p.ReleaseLease(connection);
  } else if (flag == "S") {
    (void)p.GetSegRefCount(connection, loglevel);
  } else {
    VLOG_ERROR("%s", kWrongFlag);
    ok = false;
  }
  return ok;
}

}  // namespace

void SetBeforeOrphanRemovalForTest(std::function<void(const std::string&)> fn) { BeforeRemovalHook() = std::move(fn); }

int PurgeDedup(const std::string& configpath, const std::string& logfile, const std::string& loglevel,
               const std::string& flag, const PurgeOptions& s) {
  log::LogInit(logfile, loglevel);
  VLOG_INFO("Start Vesk (v%s, purge dedup: %t, once: %t) - %s", s.Version, s.PurgeRequested, s.RunOnce, configpath);
  auto config = Load(configpath, "");
  if (!config) {
    VLOG_ERROR("\nUnable to get correct settings from %s", configpath);
    return 1;
  }
  PrintConfig(*config);
  config->Run.Version = s.Version;
  auto bound = Bind(*config);
  if (!bound.ok()) {
    VLOG_ERROR("%v", bound.error().message());
    return 1;
  }
  Connection connection = bound.value();

  int result = 0;
  if (config->Objects.empty()) result = 1;
  const int64_t min_age = DurationSecondsOrZero(config->Purge_min_age).value_or(86400);
  OtherFiles others(configpath, s.ConfigFiles, connection);
  for (const auto& folder : config->Objects) {
    VLOG_INFO("folder: %s, container name: %s and dedup segment container name: %s", folder.Name, folder.Container,
              folder.Segment_container);
    bool qualifies = (s.PurgeRequested || s.StatRequested) && folder.Anchor != 1 && !folder.Segment_container.empty();
    if (!qualifies) {
      if (flag == "P" || flag == "S") {
        VLOG_ERROR("Can Not Run Purge Because: PurgeDedupArg: %v, e.Anchor: %v, Segment_container: %v",
                   s.PurgeRequested, folder.Anchor, folder.Segment_container);
      } else {
        VLOG_ERROR("%s", kWrongFlag);
      }
      result = 1;
      continue;
    }
    // Every folder section that names this segment container may reference its segments.
    std::vector<ManifestSource> sources;
    for (const Folder& f : config->Objects)
      if (f.Segment_container == folder.Segment_container)
        sources.push_back({f.Container, Format("[%s] of %s", f.Name, configpath)});
    const bool complete = others.AddSources(folder.Segment_container, &sources);
    std::vector<ManifestSource> unique;
    for (const auto& src : sources) {
      bool seen = false;
      for (const auto& u : unique) seen = seen || u.container == src.container;
      if (!seen) unique.push_back(src);
    }
    if (!RunFolder(connection, folder, flag, loglevel, s, unique, complete, min_age)) result = 1;
  }

  if (flag == "P") {
    VLOG_INFO("Deduper Purge finished - %s (%v)", configpath, result);
  } else if (flag == "S") {
    VLOG_INFO("Deduper Get Ref Count ( Statstic ) finished - %s (%v)", configpath, result);
  }
  return result;
}

}  // namespace vesk
