// One upload job (SwiftObject) and the uploads: single PUT, Static Large Object, and the
// deduplicated upload. A job is built by a producer, carried by one queue item and uploaded
// once by one worker thread; its header map is not shared with other jobs.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "vesk/chunk/deduper_para.h"
#include "vesk/config/config.h"
#include "vesk/store/connection.h"

namespace vesk {

// Metadata header names.
extern const std::string kMetaPrefix;         // "x-object-meta-"
extern const std::string kMetaVeskPrefix;     // "x-object-meta-vesk-"
extern const std::string kMetaVandrelPrefix;  // "x-object-meta-vandrel-"
extern const std::string kMetaMD5;            // "x-object-meta-vesk-md5"
extern const std::string kMetaVandrelMD5;     // "x-object-meta-vandrel-md5"
extern const std::string kMetaDedupAnchor;    // "x-object-meta-vesk-dedup-anchor"
// The file's modification time, seconds since the epoch with a fraction ("1700000000.5"), the
// form common Swift sync tools read and write.
extern const std::string kMetaMtime;  // "x-object-meta-mtime"

// The whole-file MD5 a large object carries in its metadata: "x-object-meta-vesk-md5", else the
// older "x-object-meta-vandrel-md5"; empty when it carries neither.
std::string MetaMd5(const Headers& headers);

// Nanoseconds since the epoch as the "x-object-meta-mtime" value: seconds, a point, nine digits.
std::string MtimeText(int64_t ns);
// The value read back: whole seconds with an optional fraction (any number of digits, more than
// nine are cut); false for any other text (signs, exponents, blanks) and for times before 1970.
bool ParseMtime(std::string_view text, int64_t* ns);

struct SwiftObject {
  std::string configpath;
  std::string parentfolder;
  std::string container;
  std::string seg_container;
  uint64_t seg_size = 0;
  std::string objectname;
  std::string filepath;
  std::shared_ptr<Headers> headers;
  DeduperPara dedup_param;
  bool dedup_enabled = false;  // the run stores large files of dedup folders deduplicated

  // Uploads the job; bytes counted for the worker, or -1 on failure.
  [[nodiscard]] int64_t Put(const Connection& connection) const;
  [[nodiscard]] int64_t LargeObjectPut(const Connection& connection) const;
  [[nodiscard]] int64_t DedupObjectPut(const Connection& connection) const;
  [[nodiscard]] int64_t DedupManifestPut(const Connection& connection, const std::string& manifest,
                                         int64_t anchor) const;
};

// Builds a job from the folder's settings; fills `headers` (expiry, metadata).
// `dedup_enabled`: the run stores large files of dedup folders deduplicated (--dedup).
[[nodiscard]] SwiftObject newSwiftObject(const std::string& configpath, const Folder& folder, uint64_t seg_size,
                                         const std::string& objectname, const std::string& filepath,
                                         std::shared_ptr<Headers> headers, bool dedup_enabled = false);

// MD5 of a file's content as 32 lower-case hex digits; empty on failure (logged).
std::string get_md5(const std::string& path);
// MD5 of a block as 32 lower-case hex digits.
std::string get_md5_from_bytes(std::string_view block);

}  // namespace vesk
