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

// Files from this size on have their whole-file MD5 taken by the dedup upload beside the
// chunking instead of before it.
inline constexpr uint64_t kDedupMd5BesideChunksFrom = 64ull << 20;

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
  // Takes the whole-file MD5 itself (beside the chunking) when `headers` has none yet.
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
