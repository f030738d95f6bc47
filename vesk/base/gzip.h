// Decompressing gzip data held in memory (the embedded configuration template, a downloaded
// executable). Pure function; safe from any thread.
#pragma once

#include <cstddef>
#include <limits>
#include <string>
#include <string_view>

#include "vesk/base/error.h"

namespace vesk {

// Which gzip members make up the data.
enum class GzipMembers {
  kFirst,  // one member; bytes after it are ignored
  kAll,    // one or more members, back to back, up to the end of the data
};

// What stopped a decompression.
enum class GzipFault {
  kNone,
  kTruncated,  // the data ends inside a member
  kBadHeader,  // the data does not start with a gzip header
  kBadData,    // a member is damaged
  kTooLarge,   // the decompressed bytes would exceed the allowed size
};

struct GzipFailure {
  GzipFault fault = GzipFault::kNone;
  std::string zlib_text;  // zlib's own text, when it gave one ("incorrect header check")
};

// No bound on the decompressed size.
inline constexpr size_t kGunzipUnbounded = std::numeric_limits<size_t>::max();

// The decompressed bytes of `data`. Errors (code corrupted): "gzip: unexpected end of data",
// "gzip: <zlib's text>" or "gzip: invalid data"; callers with texts of their own read the
// fault from `why`. With `max_size`, decompression stops as soon as the output would exceed it
// (data from elsewhere cannot make the caller allocate without bound): "gzip: the content is
// larger than the N bytes allowed" (code invalid input).
[[nodiscard]] Result<std::string> Gunzip(std::string_view data, GzipMembers members, GzipFailure* why = nullptr,
                                         size_t max_size = kGunzipUnbounded);

}  // namespace vesk
