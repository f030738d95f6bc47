// The manifest document of a deduplicated upload: one entry per chunk in file order, written
// as a compact JSON array. Plain data and pure functions; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vesk {

// The purge's lease, an object in the segment container: while it exists a purge may be
// counting references, and dedup uploads into that segment container write no manifest.
// Its name is no MD5, so it is never taken for a chunk.
inline constexpr const char* kPurgeLease = ".vesk-purge-lease";

// One chunk listed by a dedup manifest.
struct DedupManifest {
  std::string Path;  // segment container + "/" + the chunk's MD5
  std::string ETag;  // the chunk's MD5, 32 lower-case hexadecimal digits
  uint64_t Size_bytes = 0;
};

// [{"path":...,"etag":...,"size_bytes":N},...] with every key present; "[]" when empty.
std::string EncodeDedupManifest(const std::vector<DedupManifest>& entries);

}  // namespace vesk
