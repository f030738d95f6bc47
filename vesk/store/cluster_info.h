// What the cluster says about itself (the /info document): its version and storage policies.
// Pure function of a connection; safe from any thread.
#pragma once

#include <map>
#include <string>

#include "vesk/store/connection.h"

namespace vesk {

struct SwiftInfo {
  std::string version;
  std::map<std::string, bool> policies;  // name -> is the default policy
};

// Reads the cluster's version and storage policies; never fails (empty on trouble).
SwiftInfo GetInfo(const Connection& connection);
// The same from an information document already read (logs the same lines).
SwiftInfo ReadSwiftInfo(const nlohmann::json& doc);

}  // namespace vesk
