#include "vesk/folder/registry.h"

#include <map>
#include <mutex>

namespace vesk {
namespace {

std::mutex g_connections_mu;  // guards g_connections
std::map<std::string, Connection>& Connections() {
  static std::map<std::string, Connection> m;
  return m;
}

}  // namespace

void ConnectionsByConfig::Store(const std::string& configpath, const Connection& connection) {
  std::lock_guard<std::mutex> lock(g_connections_mu);
  Connections()[configpath] = connection;
}

std::optional<Connection> ConnectionsByConfig::Get(const std::string& configpath) {
  std::lock_guard<std::mutex> lock(g_connections_mu);
  auto it = Connections().find(configpath);
  if (it == Connections().end()) return std::nullopt;
  return it->second;
}

}  // namespace vesk
