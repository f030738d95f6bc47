// The cluster's information document (/info beside the storage URL) and what is read from it.
#include "vesk/store/cluster_info.h"

#include <cstdint>
#include <string>
#include <vector>

#include "vesk/base/format.h"
#include "vesk/base/logging.h"
#include "vesk/store/connection_internal.h"

namespace vesk {

using nlohmann::json;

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
  path += "/../../info";
  while (pos <= path.size()) {
    size_t next = path.find('/', pos);
    if (next == std::string::npos) next = path.size();
    std::string seg = path.substr(pos, next - pos);
    if (seg == "..") {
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
  return ParseClusterInfo(r.value().body);
}

Result<nlohmann::json> ParseClusterInfo(std::string_view body) {
  json doc = json::parse(body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) {
    return Error(ErrorCode::kInvalidInput, "invalid information document");
  }
  return doc;
}

namespace {

// A positive whole number member of `section` within 63 bits, or 0 when absent or anything else
// (a text, a fraction, a negative or a too large number).
uint64_t PositiveMember(const json& doc, const char* section, const char* key) {
  auto sec = doc.find(section);
  if (sec == doc.end() || !sec->is_object()) return 0;
  auto it = sec->find(key);
  if (it == sec->end()) return 0;
  if (it->is_number_unsigned()) {
    uint64_t v = it->get<uint64_t>();
    return v <= static_cast<uint64_t>(INT64_MAX) ? v : 0;
  }
  if (it->is_number_integer()) return it->get<int64_t>() > 0 ? static_cast<uint64_t>(it->get<int64_t>()) : 0;
  return 0;
}

}  // namespace

UploadLimits UploadLimitsOf(const nlohmann::json& doc) {
  UploadLimits out;
  if (!doc.is_object()) return out;
  out.slo = doc.contains("slo");
  out.min_segment_size = PositiveMember(doc, "slo", "min_segment_size");
  out.bulk_delete = doc.contains("bulk_delete");
  if (uint64_t max = PositiveMember(doc, "bulk_delete", "max_deletes_per_request"); max > 0) out.bulk_max = max;
  if (uint64_t name = PositiveMember(doc, "swift", "max_object_name_length"); name > 0 && name < (1u << 20))
    out.max_name = static_cast<size_t>(name);
  return out;
}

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
  auto r = connection.ReadClusterInfo();
  if (!r.ok()) {
    VLOG_ERROR("Server doesn't support querying info");
    return SwiftInfo();
  }
  return SwiftInfoOf(r.value());
}

SwiftInfo SwiftInfoOf(const nlohmann::json& doc) {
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
