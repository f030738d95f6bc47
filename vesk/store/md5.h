// Incremental MD5 of a byte stream (the system's digest, vesk/platform/hash.h), written as 32
// lower-case hex digits.
// One instance belongs to one stream; not for concurrent use.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "vesk/platform/hash.h"

namespace vesk {

class Md5 {
 public:
  Md5() = default;
  Md5(const Md5&) = delete;
  Md5& operator=(const Md5&) = delete;

  // Starts a new stream.
  void Reset();
  void Add(const char* data, size_t n);
  void Add(std::string_view data) { Add(data.data(), data.size()); }
  // The digest of everything added since the last Reset; the stream must be Reset before reuse.
  std::string Hex();

  // MD5 of a block in one call.
  static std::string Of(std::string_view data);

 private:
  platform::Digest digest_{platform::DigestKind::kMd5};
};

// Lower-case hexadecimal of raw bytes.
std::string HexEncode(const unsigned char* data, size_t size);

}  // namespace vesk
