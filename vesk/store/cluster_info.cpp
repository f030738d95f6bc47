// The cluster's information document (/info beside the storage URL) and what is read from it.
#include "vesk/store/cluster_info.h"

#include <string>
#include <vector>

#include "vesk/base/format.h"
#include "vesk/base/logging.h"
#include "vesk/store/connection_internal.h"

namespace vesk {

using nlohmann::json;

// Finds the cluster's information document from the storage URL and turns it into a SwiftInfo.
// ReadClusterInfo works out the document's URL, fetches it and parses it; CachedClusterInfo keeps
// the first good answer in the state that copies share, while GetInfo asks the cluster on each
// call and passes the answer to ReadSwiftInfo. A log-in has to come first, because the URL is
// derived from the storage URL and nothing here authenticates.
Result<nlohmann::json> Connection::ReadClusterInfo() const {
  std::string storage = StorageUrl();
  size_t scheme_end = storage.find("://");
  if (storage.empty() || scheme_end == std::string::npos) {
    return Error(ErrorCode::kUnauthorized, "no storage URL: not authenticated");
  }
  size_t path_start = storage.find('/', scheme_end + 3);
  std::string origin = storage.substr(0, path_start);
  std::string path = path_start == std::string::npos ? "" : storage.substr(path_start);
  path = path.substr(0, path.find_first_of("?#"));
  // The storage path with two parent steps and "info" appended, normalised.
  std::vector<std::string> segments;
  size_t pos = 0;
  // For "/v1/AUTH_a" the two parent steps pop both segments and "/info" remains;
  // "/swift/v1/AUTH_a" gives "/swift/info".
  path += "/../../info";
  while (pos <= path.size()) {
    size_t next = path.find('/', pos);
    if (next == std::string::npos) next = path.size();
    std::string seg = path.substr(pos, next - pos);
    if (seg == "..") {
      // Parent steps beyond the root are dropped, so a one-segment path still ends at "/info".
      if (!segments.empty()) segments.pop_back();
    } else if (!seg.empty() && seg != ".") {
      segments.push_back(seg);
    }
    pos = next + 1;
  }
  std::string url = origin;
  for (const auto& seg : segments) url += "/" + seg;

  HttpRequest req;
  req.url = url;
  req.connect_timeout_ms = shared_->connect_timeout_ms.load();
  req.transfer_timeout_ms = shared_->transfer_timeout_ms.load();
  shared_->requests.fetch_add(1, std::memory_order_relaxed);
  auto r = HttpDo(req);
  if (!r.ok()) return r.error();
  if (r.value().status != 200) {
    return Error(CodeForStatus(r.value().status), Format("Invalid status code for info request: %d", r.value().status),
                 r.value().status);
  }
  // With exceptions off, text that is not JSON comes back as a discarded value, which the next
  // check turns into an error.
  json doc = json::parse(r.value().body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) {
    return Error(ErrorCode::kInvalidInput, "invalid information document");
  }
  return doc;
}

// The lock is held through the request, so callers arriving meanwhile wait and then take the kept
// document instead of asking too. A failure is not kept: the next call tries again.
Result<nlohmann::json> Connection::CachedClusterInfo() const {
  std::lock_guard<std::mutex> lock(shared_->info_mu);
  if (shared_->info_cached) return shared_->info;
  Result<json> out = ReadClusterInfo();
  if (out.ok()) {
    shared_->info = out.value();
    shared_->info_cached = true;
  }
  return out;
}

SwiftInfo GetInfo(const Connection& connection) {
  SwiftInfo info;
  auto r = connection.ReadClusterInfo();
  if (!r.ok()) {
    VLOG_ERROR("Server doesn't support querying info");
    return info;
  }
  return ReadSwiftInfo(r.value());
}

SwiftInfo ReadSwiftInfo(const nlohmann::json& doc) {
  SwiftInfo info;
  if (!doc.is_object()) return info;
  auto swift = doc.find("swift");
  if (swift == doc.end() || !swift->is_object()) return info;
  auto version = swift->find("version");
  if (version != swift->end() && version->is_string()) {
    info.version = version->get<std::string>();
    VLOG_INFO("Swift version %s", info.version);
  }
  auto policies = swift->find("policies");
  // A version found above is still returned when the policies are missing.
  if (policies == swift->end() || !policies->is_array()) {
    VLOG_ERROR("Can't find storage polices from /info API");
    return info;
  }
  for (const auto& p : *policies) {
    if (!p.is_object()) continue;
    auto name = p.find("name");
    if (name == p.end() || !name->is_string()) continue;
    auto def = p.find("default");
    info.policies[name->get<std::string>()] = def != p.end() && def->is_boolean();
  }
  return info;
}

}  // namespace vesk
