// The object-store connection: authentication (v1, v2, v3), the request loop with
// re-authentication and retries, and the operation catalogue.
#include "vesk/store/connection.h"

#include <strings.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <ctime>

#include "vesk/base/format.h"
#include "vesk/base/logging.h"
#include "vesk/config/config.h"
#include "vesk/store/md5.h"

namespace vesk {

using nlohmann::json;

struct Connection::Shared {
  std::string user;
  std::string key;
  std::string auth_url;
  std::string user_agent;
  IdentityScope scope;
  int retries = 3;
  std::atomic<long> connect_timeout_ms{10000};
  std::atomic<long> transfer_timeout_ms{60000};

  // Serialises authentication exchanges of all copies; guards the v2 body-form state.
  std::mutex auth_mu;
  bool v2_not_first = false;
  bool v2_use_api_key = false;
  bool v2_api_key_ok = false;

  // Guards the cached information document.
  std::mutex info_mu;
  bool info_cached = false;
  json info;

  std::atomic<uint64_t> requests{0};
  std::atomic<uint64_t> reauthentications{0};
  std::atomic<uint64_t> network_retries{0};
};

namespace {

constexpr int kPageSize = 1000;

std::string Unquote(const std::string& s) {
  if (s.size() >= 2 && s.front() == '"' && s.back() == '"') return s.substr(1, s.size() - 2);
  return s;
}

int64_t ToInt(const std::string& s) {
  try {
    return s.empty() ? 0 : std::stoll(s);
  } catch (...) {
    return 0;
  }
}

// "Sun, 06 Nov 1994 08:49:37 GMT" -> seconds since the epoch; 0 when unreadable.
int64_t ParseHttpDate(const std::string& text) {
  struct tm tm {};
  if (!::strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S", &tm)) return 0;
  return static_cast<int64_t>(::timegm(&tm));
}

// "2024-01-02T03:04:05.123456" -> seconds since the epoch (UTC, fraction dropped).
bool ParseListingTime(const std::string& text, int64_t* out) {
  std::string whole = text.substr(0, text.find('.'));
  struct tm tm {};
  const char* end = ::strptime(whole.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
  if (!end || *end != '\0') return false;
  *out = static_cast<int64_t>(::timegm(&tm));
  return true;
}

Error AuthStatusError(const HttpResponse& r) {
  switch (r.status) {
    case 400: return Error(ErrorCode::kInvalidInput, "Bad Request", r.status);
    case 401: return Error(ErrorCode::kUnauthorized, "Authorization Failed", r.status);
    case 403: return Error(ErrorCode::kUnauthorized, "Operation forbidden", r.status);
    default: break;
  }
  if (r.status >= 200 && r.status < 300) return Error();
  return Error(ErrorCode::kUnknown, Format("HTTP Error: %d: %s", r.status, r.status_text), r.status);
}

}  // namespace

ErrorCode CodeForStatus(int status) {
  switch (status) {
    case 400: case 413: return ErrorCode::kInvalidInput;
    case 401: case 403: return ErrorCode::kUnauthorized;
    case 404: return ErrorCode::kNotFound;
    case 304: case 409: case 412: return ErrorCode::kConflict;
    case 408: return ErrorCode::kTimeout;
    case 422: return ErrorCode::kCorrupted;
    default: return ErrorCode::kUnknown;
  }
}

Error StatusError(const HttpResponse& r, bool container) {
  if (r.status >= 200 && r.status < 300) return Error();
  const char* text = nullptr;
  if (container) {
    switch (r.status) {
      case 400: text = "Bad Request"; break;
      case 403: text = "Operation forbidden"; break;
      case 404: text = "Container Not Found"; break;
      case 409: text = "Container Not Empty"; break;
      case 498: text = "Rate Limit"; break;
      default: break;
    }
  } else {
    switch (r.status) {
      case 304: text = "Not Modified"; break;
      case 400: text = "Bad Request"; break;
      case 403: text = "Operation forbidden"; break;
      case 404: text = "Object Not Found"; break;
      case 413: text = "Too Large Object"; break;
      case 422: text = "Object Corrupted"; break;
      case 498: text = "Rate Limit"; break;
      default: break;
    }
  }
  if (text) return Error(CodeForStatus(r.status), text, r.status);
  return Error(CodeForStatus(r.status), Format("HTTP Error: %d: %s", r.status, r.status_text), r.status);
}

namespace {

std::string WithSlash(const std::string& url) {
  return (!url.empty() && url.back() == '/') ? url : url + "/";
}

// The public endpoint of the first catalogue entry of type "object-store".
std::string ObjectStoreEndpoint(const json& catalog, bool v3) {
  if (!catalog.is_array()) return "";
  for (const auto& service : catalog) {
    if (!service.is_object() || service.value("type", json()) != "object-store") continue;
    auto endpoints = service.find("endpoints");
    if (endpoints == service.end() || !endpoints->is_array()) continue;
    for (const auto& ep : *endpoints) {
      if (!ep.is_object()) continue;
      if (v3) {
        if (ep.value("interface", json()) == "public" && ep.contains("url") && ep["url"].is_string())
          return ep["url"].get<std::string>();
      } else if (ep.contains("publicURL") && ep["publicURL"].is_string()) {
        return ep["publicURL"].get<std::string>();
      }
    }
  }
  return "";
}

struct Credentials {
  std::string storage_url;
  std::string token;
};

// {"id": id} when the id is given, else {"name": name}.
json NameOrId(const std::string& name, const std::string& id) {
  return id.empty() ? json{{"name", name}} : json{{"id", id}};
}

// The identity v3 password request: the user with its domain and, when a project is
// configured, a scope naming it (by id alone, or by name with its domain). A user name means
// nothing to Keystone without its domain, hence "Default" when none is configured.
json V3AuthBody(const Connection::Shared& s) {
  const IdentityScope& scope = s.scope;
  json user_domain = scope.user_domain_id.empty() && scope.user_domain_name.empty()
                         ? json{{"name", "Default"}}
                         : NameOrId(scope.user_domain_name, scope.user_domain_id);
  json doc;
  doc["auth"]["identity"]["methods"] = json::array({"password"});
  doc["auth"]["identity"]["password"]["user"] = {
      {"name", s.user}, {"domain", user_domain}, {"password", s.key}};
  if (!scope.project_id.empty()) {
    doc["auth"]["scope"]["project"] = {{"id", scope.project_id}};
  } else if (!scope.project_name.empty()) {
    json project_domain = scope.project_domain_id.empty() && scope.project_domain_name.empty()
                              ? user_domain
                              : NameOrId(scope.project_domain_name, scope.project_domain_id);
    doc["auth"]["scope"]["project"] = {{"name", scope.project_name}, {"domain", project_domain}};
  }
  return doc;
}

// The identity v2 request in the password or the API-key form, with the project as tenant.
json V2AuthBody(const Connection::Shared& s, bool api_key) {
  json doc;
  if (api_key) {
    doc["auth"]["RAX-KSKEY:apiKeyCredentials"] = {{"username", s.user}, {"apiKey", s.key}};
  } else {
    doc["auth"]["passwordCredentials"] = {{"username", s.user}, {"password", s.key}};
  }
  if (!s.scope.project_id.empty()) doc["auth"]["tenantId"] = s.scope.project_id;
  else if (!s.scope.project_name.empty()) doc["auth"]["tenantName"] = s.scope.project_name;
  return doc;
}

constexpr const char* kNoStorageUrl = "Response didn't have storage url and auth token";

// Why a v3 token came without a storage URL: a token for no project carries no catalogue.
Error V3MissingStorage(const json& token) {
  bool scoped = token.is_object() && (token.contains("project") || token.contains("domain") ||
                                      token.contains("system"));
  if (!scoped) {
    return Error(ErrorCode::kUnauthorized, Format("%s: the token is not scoped to a project (no project_name or project_id is "
                        "configured and the user has no default project)",
                        kNoStorageUrl));
  }
  return Error(ErrorCode::kUnauthorized,
               Format("%s: the service catalogue has no public object-store endpoint", kNoStorageUrl));
}

// `text` with every occurrence of the key, as sent and as written inside a JSON text, masked:
// an answer that echoes the request must not carry the key into a log line.
std::string WithoutKey(std::string text, const std::string& key) {
  if (key.empty()) return text;
  std::string in_json = json(key).dump();
  in_json = in_json.substr(1, in_json.size() - 2);
  for (const std::string& form : {in_json, key}) {
    for (size_t pos = text.find(form); pos != std::string::npos; pos = text.find(form, pos)) {
      text.replace(pos, form.size(), "***");
    }
  }
  return text;
}

// One authentication exchange (with its single repeat on 400/401). Caller holds auth_mu.
Result<Credentials> Authenticate(Connection::Shared& s) {
  int version;
  if (s.auth_url.find("v3") != std::string::npos) version = 3;
  else if (s.auth_url.find("v2") != std::string::npos) version = 2;
  else if (s.auth_url.find("v1") != std::string::npos) version = 1;
  else {
    return Error(ErrorCode::kInvalidInput, "Can't find AuthVersion in AuthUrl - set explicitly");
  }
  if (!s.v2_not_first) s.v2_use_api_key = s.key.size() > 31;

  HttpResponse resp;
  for (int attempt = 0;; ++attempt) {
    HttpRequest req;
    req.connect_timeout_ms = s.connect_timeout_ms.load();
    req.transfer_timeout_ms = s.connect_timeout_ms.load();
    req.headers["User-Agent"] = s.user_agent;
    std::string body;
    if (version == 1) {
      req.method = "GET";
      req.url = s.auth_url;
      req.headers["X-Auth-Key"] = s.key;
      req.headers["X-Auth-User"] = s.user;
    } else if (version == 2) {
      // Until one form has worked, every new attempt switches to the other form.
      if (s.v2_not_first && !s.v2_api_key_ok) s.v2_use_api_key = !s.v2_use_api_key;
      s.v2_not_first = true;
      body = V2AuthBody(s, s.v2_use_api_key).dump();
      req.method = "POST";
      req.url = WithSlash(s.auth_url) + "tokens";
    } else {
      body = V3AuthBody(s).dump();
      req.method = "POST";
      req.url = WithSlash(s.auth_url) + "auth/tokens";
    }
    if (version != 1) {
      req.headers["Content-Type"] = "application/json";
      req.has_body = true;
      req.body = Body::Bytes(body);
    }
    s.requests.fetch_add(1, std::memory_order_relaxed);
    auto r = HttpDo(req);
    if (!r.ok()) return r.error();
    resp = std::move(r.value());
    if ((resp.status == 400 || resp.status == 401) && attempt == 0) continue;
    break;
  }
  if (Error e = AuthStatusError(resp)) return e;
  Credentials out;
  Error missing(ErrorCode::kUnauthorized, kNoStorageUrl);
  if (version == 1) {
    out.storage_url = HeaderValue(resp.headers, "X-Storage-Url");
    out.token = HeaderValue(resp.headers, "X-Auth-Token");
  } else {
    json doc = json::parse(resp.body, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) {
      return Error(ErrorCode::kInvalidInput,
                   Format("invalid authentication response: %s", WithoutKey(resp.body, s.key).substr(0, 200)));
    }
    if (version == 2) {
      const json& access = doc.value("access", json::object());
      if (access.is_object()) {
        json token = access.value("token", json::object());
        if (token.is_object() && token.contains("id") && token["id"].is_string())
          out.token = token["id"].get<std::string>();
        out.storage_url = ObjectStoreEndpoint(access.value("serviceCatalog", json()), false);
      }
      s.v2_api_key_ok = true;
    } else {
      out.token = HeaderValue(resp.headers, "X-Subject-Token");
      json token = doc.value("token", json::object());
      if (token.is_object()) out.storage_url = ObjectStoreEndpoint(token.value("catalog", json()), true);
      if (!out.token.empty() && out.storage_url.empty()) missing = V3MissingStorage(token);
    }
  }
  if (out.storage_url.empty() || out.token.empty()) {
    return missing;
  }
  return out;
}

}  // namespace

// --- Connection ----------------------------------------------------------------------------

Connection::Connection() : shared_(std::make_shared<Shared>()) {}

Connection::Connection(const std::string& user, const std::string& key, const std::string& auth_url,
                       const std::string& user_agent, const IdentityScope& scope)
    : shared_(std::make_shared<Shared>()) {
  shared_->user = user;
  shared_->key = key;
  shared_->auth_url = auth_url;
  shared_->user_agent = user_agent;
  shared_->scope = scope;
}

Connection::Connection(const Connection& other) {
  std::lock_guard<std::mutex> lock(other.mu_);
  shared_ = other.shared_;
  storage_url_ = other.storage_url_;
  token_ = other.token_;
}

Connection& Connection::operator=(const Connection& other) {
  if (this == &other) return *this;
  std::scoped_lock lock(mu_, other.mu_);
  shared_ = other.shared_;
  storage_url_ = other.storage_url_;
  token_ = other.token_;
  return *this;
}

Error Connection::LogIn() {
  Result<Credentials> r = [&] {
    std::lock_guard<std::mutex> auth(shared_->auth_mu);
    return Authenticate(*shared_);
  }();
  std::lock_guard<std::mutex> lock(mu_);
  storage_url_ = r.value().storage_url;
  token_ = r.value().token;
  return r.error();
}

std::string Connection::StorageUrl() const {
  std::lock_guard<std::mutex> lock(mu_);
  return storage_url_;
}

std::string Connection::Token() const {
  std::lock_guard<std::mutex> lock(mu_);
  return token_;
}

bool Connection::Authenticated() const {
  std::lock_guard<std::mutex> lock(mu_);
  return !storage_url_.empty() && !token_.empty();
}

std::string Connection::UserAgent() const { return shared_->user_agent; }

void Connection::SetTimeouts(long connect_ms, long transfer_ms) {
  shared_->connect_timeout_ms = connect_ms;
  shared_->transfer_timeout_ms = transfer_ms;
}

ConnectionCounters Connection::Counters() const {
  return ConnectionCounters{shared_->requests.load(), shared_->reauthentications.load(),
                            shared_->network_retries.load()};
}

Result<HttpResponse> Connection::Do(const StorageRequest& request) {
  auto sent = Send(request);
  if (!sent.ok()) return sent.error();
  if (Error e = StatusError(sent.value(), request.object.empty())) return e;
  return sent;
}

Result<HttpResponse> Connection::Send(const StorageRequest& request) {
  Shared& s = *shared_;
  int retries = s.retries;
  const bool repeatable = request.method == "GET" || request.method == "HEAD";

  Body body = request.body;
  Headers headers = request.headers;
  auto length = headers.find("Content-Length");
  if (length != headers.end()) {
    int64_t n = std::max<int64_t>(0, ToInt(length->second));
    if (body.fd >= 0 || body.source) body.length = n;
    else if (static_cast<size_t>(n) < body.data.size()) body.data = body.data.substr(0, static_cast<size_t>(n));
    headers.erase(length);
  }
  headers["User-Agent"] = s.user_agent;

  std::string path;
  if (!request.container.empty()) path += "/" + PathEscape(request.container);
  if (!request.object.empty()) path += "/" + PathEscape(request.object);
  if (!request.query.empty()) path += "?" + request.query;

  for (bool first = true;; first = false) {
    std::string base, token;
    {
      std::lock_guard<std::mutex> lock(mu_);
      base = storage_url_;
      token = token_;
    }
    if (base.empty() || token.empty()) {
      if (Error e = LogIn()) return e;
      std::lock_guard<std::mutex> lock(mu_);
      base = storage_url_;
      token = token_;
    }
    while (!base.empty() && base.back() == '/') base.pop_back();
    if (!first && body.source) body.source->Rewind();
    if (!first && body.on_restart) body.on_restart();

    HttpRequest req;
    req.method = request.method;
    req.url = base + path;
    req.headers = headers;
    req.headers["X-Auth-Token"] = token;
    req.has_body = request.has_body;
    req.body = body;
    req.max_body = request.max_body;
    req.connect_timeout_ms = request.timeout_ms > 0 ? request.timeout_ms : s.connect_timeout_ms.load();
    req.transfer_timeout_ms = request.timeout_ms > 0 ? request.timeout_ms : s.transfer_timeout_ms.load();
    s.requests.fetch_add(1, std::memory_order_relaxed);
    auto r = HttpDo(req);
    if (!r.ok()) {
      if (repeatable && retries > 0) {
        --retries;
        s.network_retries.fetch_add(1, std::memory_order_relaxed);
        continue;
      }
      return r.error();
    }
    if (r.value().status == 401 && retries > 0) {
      // The token expired or was revoked: drop it (unless another thread using this copy has
      // already replaced it) and authenticate again.
      --retries;
      s.reauthentications.fetch_add(1, std::memory_order_relaxed);
      std::lock_guard<std::mutex> lock(mu_);
      if (token_ == token) {
        token_.clear();
        storage_url_.clear();
      }
      continue;
    }
    return r;
  }
}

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
    return Error(CodeForStatus(r.value().status),
                 Format("Invalid status code for info request: %d", r.value().status), r.value().status);
  }
  json doc = json::parse(r.value().body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) {
    return Error(ErrorCode::kInvalidInput, "invalid information document");
  }
  return doc;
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

Error Connection::PutContainer(const std::string& container, const Headers& headers) {
  StorageRequest req;
  req.method = "PUT";
  req.container = container;
  req.headers = headers;
  return Do(req).error();
}

Result<ContainerHead> Connection::HeadContainer(const std::string& container) {
  StorageRequest req;
  req.method = "HEAD";
  req.container = container;
  auto r = Do(req);
  if (!r.ok()) return r.error();
  ContainerHead out;
  out.object_count = ToInt(HeaderValue(r.value().headers, "X-Container-Object-Count"));
  out.bytes_used = ToInt(HeaderValue(r.value().headers, "X-Container-Bytes-Used"));
  out.headers = std::move(r.value().headers);
  return out;
}

Result<ObjectHead> Connection::HeadObject(const std::string& container, const std::string& object) {
  StorageRequest req;
  req.method = "HEAD";
  req.container = container;
  req.object = object;
  auto r = Do(req);
  if (!r.ok()) return r.error();
  ObjectHead out;
  const Headers& h = r.value().headers;
  out.size = ToInt(HeaderValue(h, "Content-Length"));
  out.content_type = HeaderValue(h, "Content-Type");
  out.last_modified = ParseHttpDate(HeaderValue(h, "Last-Modified"));
  out.etag = Unquote(HeaderValue(h, "Etag"));
  if (h.count("X-Object-Manifest")) out.kind = LargeObjectKind::Dynamic;
  else if (!HeaderValue(h, "X-Static-Large-Object").empty()) out.kind = LargeObjectKind::Static;
  out.headers = h;
  return out;
}

Error Connection::ListObjectsEach(const std::string& container,
                                  const std::function<void(ObjectEntry&&)>& on_entry) {
  std::string marker;
  for (;;) {
    StorageRequest req;
    req.container = container;
    req.query = "format=json&limit=" + std::to_string(kPageSize);
    if (!marker.empty()) req.query += "&marker=" + PercentEncode(marker);
    auto r = Do(req);
    if (!r.ok()) return r.error();
    json page = r.value().body.empty() ? json::array() : json::parse(r.value().body, nullptr, false);
    r.value().body = std::string();  // the parsed page is all that is kept
    if (page.is_discarded() || !page.is_array()) {
      return Error(ErrorCode::kInvalidInput, "invalid container listing");
    }
    std::string last;
    for (const auto& item : page) {
      if (!item.is_object()) continue;
      ObjectEntry e;
      if (item.contains("subdir") && item["subdir"].is_string()) {
        e.name = item["subdir"].get<std::string>();
        e.pseudo_dir = true;
      } else {
        e.name = item.value("name", "");
        e.content_type = item.value("content_type", "");
        e.bytes = item.value("bytes", int64_t{0});
        e.hash = item.value("hash", "");
        e.slo_etag = Unquote(item.value("slo_etag", ""));
        std::string modified = item.value("last_modified", "");
        if (!modified.empty() && !ParseListingTime(modified, &e.last_modified)) {
          return Error(ErrorCode::kInvalidInput, Format("invalid last_modified %q of %q", modified, e.name));
        }
      }
      last = e.name;
      on_entry(std::move(e));
    }
    if (page.size() < static_cast<size_t>(kPageSize)) break;
    marker = std::move(last);
  }
  return Error();
}

Result<std::vector<ObjectEntry>> Connection::ListObjects(const std::string& container) {
  std::vector<ObjectEntry> entries;
  if (Error e = ListObjectsEach(container, [&](ObjectEntry&& entry) { entries.push_back(std::move(entry)); })) {
    return e;
  }
  return entries;
}

Result<std::vector<std::string>> Connection::ListObjectNames(const std::string& container) {
  std::vector<std::string> out;
  std::string marker;
  for (;;) {
    StorageRequest req;
    req.container = container;
    req.query = "limit=" + std::to_string(kPageSize);
    if (!marker.empty()) req.query += "&marker=" + PercentEncode(marker);
    auto r = Do(req);
    if (!r.ok()) return r.error();
    size_t count = 0;
    const std::string& text = r.value().body;
    size_t pos = 0;
    while (pos < text.size()) {
      size_t nl = text.find('\n', pos);
      if (nl == std::string::npos) nl = text.size();
      out.push_back(text.substr(pos, nl - pos));
      ++count;
      pos = nl + 1;
    }
    if (count < static_cast<size_t>(kPageSize)) break;
    marker = out.back();
  }
  return out;
}

Result<Headers> Connection::PutObject(const std::string& container, const std::string& object,
                                      const Body& body, bool check_hash, const std::string& hash,
                                      const std::string& content_type, const Headers& headers,
                                      Headers* answered) {
  StorageRequest req;
  req.method = "PUT";
  req.container = container;
  req.object = object;
  req.headers = headers;
  std::string type = content_type;
  if (type.empty()) type = HeaderValue(headers, "Content-Type");
  if (type.empty()) type = ContentTypeFor(object);
  req.headers["Content-Type"] = type;
  if (!hash.empty()) req.headers["Etag"] = hash;

  auto md5 = std::make_shared<Md5>();
  req.has_body = true;
  req.body = body;
  auto on_bytes = body.on_bytes;
  auto on_restart = body.on_restart;
  req.body.on_bytes = [md5, on_bytes](const char* p, size_t n) {
    md5->Add(p, n);
    if (on_bytes) on_bytes(p, n);
  };
  req.body.on_restart = [md5, on_restart] {
    md5->Reset();
    if (on_restart) on_restart();
  };

  auto r = Send(req);
  if (!r.ok()) return r.error();
  if (answered) *answered = r.value().headers;
  if (Error e = StatusError(r.value(), false)) return e;
  if (check_hash && hash.empty()) {
    std::string etag = AsciiLower(Unquote(HeaderValue(r.value().headers, "Etag")));
    if (etag != md5->Hex()) return Error(ErrorCode::kCorrupted, "Object Corrupted");
  }
  return std::move(r.value().headers);
}

Error Connection::DeleteObject(const std::string& container, const std::string& object) {
  StorageRequest req;
  req.method = "DELETE";
  req.container = container;
  req.object = object;
  return Do(req).error();
}

Error Connection::PostObject(const std::string& container, const std::string& object,
                             const Headers& headers) {
  StorageRequest req;
  req.method = "POST";
  req.container = container;
  req.object = object;
  req.headers = headers;
  return Do(req).error();
}

// --- Bind, GetInfo, MetadataByPrefix -------------------------------------------------------

Connection NewConnection(const Config& config) {
  IdentityScope scope{config.User_domain_name, config.User_domain_id,      config.Project_name,
                      config.Project_id,       config.Project_domain_name, config.Project_domain_id};
  return Connection(config.User, config.Key, config.Auth, "vesk/" + config.Run.Version, scope);
}

Result<Connection> Bind(const Config& config) {
  Connection connection = NewConnection(config);
  if (Error e = connection.LogIn()) {
    VLOG_ERROR("Connecting %s, error: %v", config.Auth, e);
    return e;
  }
  return connection;
}

SwiftInfo GetInfo(const Connection& connection) {
  SwiftInfo info;
  auto r = connection.ReadClusterInfo();
  if (!r.ok()) {
    VLOG_ERROR("Server doesn't support querying info");
    return info;
  }
  auto swift = r.value().find("swift");
  if (swift == r.value().end() || !swift->is_object()) return info;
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

std::map<std::string, std::string> MetadataByPrefix(const Headers& headers, const std::string& prefix) {
  std::map<std::string, std::string> out;
  for (const auto& [name, value] : headers) {
    if (name.size() >= prefix.size() && ::strncasecmp(name.c_str(), prefix.c_str(), prefix.size()) == 0) {
      out[AsciiLower(name.substr(prefix.size()))] = value;
    }
  }
  return out;
}

}  // namespace vesk
