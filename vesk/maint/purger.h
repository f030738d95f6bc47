// Dedup maintenance of one folder (Purger): gathers the chunk names of the segment container,
// counts how many manifests of the folder's container reference each, then removes or expires
// the chunks nothing references, or writes the reference report. One Purger belongs to the
// single thread of a purge run.
#pragma once

#include <chrono>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "vesk/base/error.h"
#include "vesk/store/connection.h"

namespace vesk {

// Objects that the container listing does not show as large-object manifests are read only up
// to this many bytes: a plain object cannot be a manifest.
inline constexpr size_t kPlainObjectReadLimit = 1 << 20;

// How long a purge lease lives when its purge does not remove it (a purge that died).
inline constexpr std::chrono::seconds kPurgeLeaseLife{86400};
// Metadata of the lease naming its holder.
inline constexpr const char* kPurgeLeaseHolder = "X-Object-Meta-Vesk-Lease-Holder";

// What one manifest body references: the chunk names its entries give as "etag" and the names
// of the segments its "path"s place in `seg_container` (the part after "seg_container/").
// A body that is not a JSON array of objects references nothing.
struct ManifestRefs {
  std::set<std::string> etags;
  std::set<std::string> segments;
};
ManifestRefs ReadManifestRefs(std::string_view body, const std::string& seg_container);

class Purger {
 public:
  std::string Container;
  std::string SegContainer;
  std::string obj;
  std::map<std::string, int> PurgeObj;  // chunk name -> reference count

  // Lists SegContainer; every name gets the count 0. Returns the new map and the listing's error.
  [[nodiscard]] Result<std::map<std::string, int>> ReadDedupObjList(Connection& connection);
  // All object names of the container named in SegContainer.
  [[nodiscard]] Result<std::vector<std::string>> GetPurgeDedupObjectList(Connection& connection);
  // The raw manifest of `obj` in Container (whole body; a non-success status is an error).
  [[nodiscard]] Result<std::string> getDedupManifest(Connection& connection, size_t max_body = 0);
  // The chunk names (etags) the manifest of `obj` lists, each once, as name -> 0. Segment names
  // the manifest references by "path" in SegContainer are remembered as in use. With
  // `listed_as_manifest` (the listing shows `obj` as a large object) a body that is not a
  // segment list, or lists nothing, is an error: its references cannot be counted.
  [[nodiscard]] Result<std::map<std::string, int>> ReadDedupManifest(Connection& connection, size_t max_body = 0,
                                                                     bool listed_as_manifest = false);
  // Adds one manifest's references to the counts.
  void ComparePurgeDedupManifest(Connection& connection, const std::map<std::string, int>& references);
  // Removes (empty expiry) or expires every chunk whose count is 0, that no manifest
  // references by path and that is at least `min_age` old by the listing's last-modified time
  // (younger orphans are kept and counted: an upload's segments exist before its manifest).
  // Refuses when the counts are incomplete; any removal that failed is an error.
  [[nodiscard]] Error PurgeComparedOrphanObject(Connection& connection, const std::string& expired_after);
  // The minimum age of an orphan that is removed (seconds; 0: any age).
  int64_t MinAge = 86400;
  // Orphans the last PurgeComparedOrphanObject kept for being younger than MinAge.
  size_t YoungKept() const { return young_kept_; }
  [[nodiscard]] Error deletePurgeDedupObject(Connection& connection, const std::vector<std::string>& names);
  [[nodiscard]] Error postDeletePurgeDedupObject(Connection& connection, const std::string& expired_after,
                                                 const std::string& name);
  // Writes the CSV report: standard output, or at debug level a new file under /tmp/vesk.
  [[nodiscard]] Error GetSegRefCount(Connection& connection, const std::string& loglevel);

  // The purge lease of SegContainer (see kPurgeLease): taken with "If-None-Match: *", so only
  // one purge holds it; it expires by itself after kPurgeLeaseLife should the purge die. A
  // conflict error when another purge holds it.
  [[nodiscard]] Error TakeLease(Connection& connection);
  // The lease still exists and is this Purger's (it may have expired during a long count).
  [[nodiscard]] Error ConfirmLease(Connection& connection);
  // Removes the lease when this Purger holds it.
  void ReleaseLease(Connection& connection);

  // A listing or a manifest read of this folder failed: the counts may be too low.
  void MarkIncomplete() { complete_ = false; }

  // Where the report goes at debug level; tests point it elsewhere.
  std::string report_dir = "/tmp/vesk";
  // The report file name written by the last GetSegRefCount at debug level (empty otherwise).
  std::string last_report;

 private:
  bool complete_ = true;
  std::set<std::string> by_path_;
  std::map<std::string, int64_t> modified_;  // chunk name -> last modified (seconds since the epoch)
  size_t young_kept_ = 0;
  std::string lease_holder_;  // this Purger's token in the lease's metadata; empty: not held
};

// Creates `dir/statdedup-<stamp>.csv` without following a planted link: the folder must be a
// real folder owned by this user (or root), the file is created exclusively, and a name taken
// in the same second gets "-1", "-2", ... before ".csv". Returns the open descriptor.
[[nodiscard]] Result<int> CreateReportFile(const std::string& dir, const std::string& stamp, std::string* path);

}  // namespace vesk
