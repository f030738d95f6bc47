// Process-wide registry of the authenticated connection of each configuration file.
// Safe for concurrent insertion and lookup from any thread.
#pragma once

#include <optional>
#include <string>

#include "vesk/store/connection.h"

namespace vesk {

class ConnectionsByConfig {
 public:
  static void Store(const std::string& configpath, const Connection& connection);
  // A copy of the stored connection.
  static std::optional<Connection> Get(const std::string& configpath);
};

}  // namespace vesk
