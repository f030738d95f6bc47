// What the cluster says about itself (the /info document): its version and storage policies.
// Pure function of a connection; safe from any thread.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "vesk/store/connection.h"

namespace vesk {

struct SwiftInfo {
  std::string version;
  std::map<std::string, bool> policies;  // name -> is the default policy
};

// Reads the cluster's version and storage policies; never fails (empty on trouble).
SwiftInfo GetInfo(const Connection& connection);

// The /info document of an answer body; invalid input when it is not a JSON object. Never
// throws, whatever the text.
[[nodiscard]] Result<nlohmann::json> ParseClusterInfo(std::string_view body);
// The version and policies a document names; members of the wrong type are passed over.
SwiftInfo SwiftInfoOf(const nlohmann::json& doc);

// What the segmented upload takes from the document; a member of the wrong type or out of
// range counts as absent.
struct UploadLimits {
  bool slo = false;               // "slo" is offered
  uint64_t min_segment_size = 0;  // "slo"/"min_segment_size"
  bool bulk_delete = false;       // "bulk_delete" is offered
  uint64_t bulk_max = 10000;      // "bulk_delete"/"max_deletes_per_request"
  size_t max_name = 1024;         // "swift"/"max_object_name_length"
};
UploadLimits UploadLimitsOf(const nlohmann::json& doc);

}  // namespace vesk
