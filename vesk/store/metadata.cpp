/*
 * Defines each metadata header name as its own full literal, so none needs another to be
 * constructed first during static initialisation.
 */
#include "vesk/store/metadata.h"

namespace vesk {

const std::string kMetaPrefix = "x-object-meta-";
const std::string kMetaVeskPrefix = "x-object-meta-vesk-";
const std::string kMetaVandrelPrefix = "x-object-meta-vandrel-";
const std::string kMetaMD5 = "x-object-meta-vesk-md5";
const std::string kMetaVandrelMD5 = "x-object-meta-vandrel-md5";
const std::string kMetaDedupAnchor = "x-object-meta-vesk-dedup-anchor";

}  // namespace vesk
