// Names of the object metadata headers the agent writes and reads, in the lower case the
// cluster answers with. Constants; safe from any thread.
#pragma once

#include <string>

namespace vesk {

extern const std::string kMetaPrefix;         // "x-object-meta-"
extern const std::string kMetaVeskPrefix;     // "x-object-meta-vesk-"
extern const std::string kMetaVandrelPrefix;  // "x-object-meta-vandrel-"
extern const std::string kMetaMD5;            // "x-object-meta-vesk-md5"
extern const std::string kMetaVandrelMD5;     // "x-object-meta-vandrel-md5"
extern const std::string kMetaDedupAnchor;    // "x-object-meta-vesk-dedup-anchor"

}  // namespace vesk
