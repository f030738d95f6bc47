// The manifest document of a deduplicated upload: one entry per chunk in file order, written
// as a compact JSON array. Plain data and pure functions; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vesk {

// One chunk listed by a dedup manifest.
struct DedupManifest {
  std::string Path;     // segment container + "/" + the chunk's MD5
  std::string ETag;     // the chunk's MD5, 32 lower-case hexadecimal digits
  uint64_t Size_bytes = 0;
};

// [{"path":...,"etag":...,"size_bytes":N},...] with every key present; "[]" when empty.
std::string EncodeDedupManifest(const std::vector<DedupManifest>& entries);

}  // namespace vesk
