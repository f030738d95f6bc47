#include "vesk/maint/purge.h"

#include <thread>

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

// Counts one folder's references and purges or reports; returns false when a step failed.
// The purge holds the segment container's lease from before the chunks are listed until the
// orphans are removed, so that no dedup upload writes a manifest that the counts miss.
bool RunFolder(Connection& connection, const Folder& folder, const std::string& flag, const std::string& loglevel,
               const PurgeOptions& options) {
  bool ok = true;
  Purger p;
  p.Container = folder.Container;
  p.SegContainer = folder.Segment_container;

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
  auto listing = connection.ListObjects(p.Container);
  if (!listing.ok()) {
    VLOG_ERROR("Unable to stat: %s because %s\n", p.Container, listing.error().message());
    VLOG_ERROR("Get Purge Dedup ObjectList form container %s Fail: %s", p.Container, listing.error().message());
    p.MarkIncomplete();
    ok = false;
    listing.value().clear();
  }
  for (const auto& entry : listing.value()) {
    if (entry.pseudo_dir) continue;
    VLOG_DEBUG("Check dedup object %s manifest", entry.name);
    p.obj = entry.name;
    size_t limit = entry.slo_etag.empty() ? kPlainObjectReadLimit : 0;
    auto refs = p.ReadDedupManifest(connection, limit);
    if (!refs.ok()) {
      VLOG_ERROR("Read Dedup object %s Manifest Fail: %s", entry.name, refs.error().message());
      p.MarkIncomplete();
      ok = false;
      continue;
    }
    p.ComparePurgeDedupManifest(connection, refs.value());
  }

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
    if (!RunFolder(connection, folder, flag, loglevel, s)) result = 1;
  }

  if (flag == "P") {
    VLOG_INFO("Deduper Purge finished - %s (%v)", configpath, result);
  } else if (flag == "S") {
    VLOG_INFO("Deduper Get Ref Count ( Statstic ) finished - %s (%v)", configpath, result);
  }
  return result;
}

}  // namespace vesk
