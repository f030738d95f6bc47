// Names of the object metadata headers the agent writes and reads, in the lower case the
// cluster answers with, and the readers and writers of their values. Constants and pure
// functions; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "vesk/store/http.h"

namespace vesk {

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

}  // namespace vesk
