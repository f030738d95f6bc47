/*
 * Builds the JSON text by appending to one string; the vector's order becomes the array's order.
 */
#include "vesk/store/dedup_manifest.h"

#include "vesk/base/format.h"
#include "vesk/base/json_text.h"

namespace vesk {

std::string EncodeDedupManifest(const std::vector<DedupManifest>& entries) {
  std::string out = "[";
  for (size_t i = 0; i < entries.size(); ++i) {
    const DedupManifest& e = entries[i];
    // Put before each entry but the first, so no comma trails.
    if (i > 0) out.push_back(',');
    out += "{\"path\":";
    out += JsonQuote(e.Path);
    out += ",\"etag\":";
    out += JsonQuote(e.ETag);
    out += ",\"size_bytes\":";
    // Left unquoted, so it parses as a JSON number.
    out += std::to_string(e.Size_bytes);
    out.push_back('}');
  }
  out.push_back(']');
  return out;
}

}  // namespace vesk
