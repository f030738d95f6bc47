// Authentication exchanges with the identity service (v1, v2, v3).
#include "vesk/store/auth.h"

#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "vesk/base/format.h"
#include "vesk/base/strings.h"
#include "vesk/store/http.h"

namespace vesk {

using nlohmann::json;

namespace {

Error AuthStatusError(const HttpResponse& r) {
  switch (r.status) {
    case 400:
      return Error(ErrorCode::kInvalidInput, "Bad Request", r.status);
    case 401:
      return Error(ErrorCode::kUnauthorized, "Authorization Failed", r.status);
    case 403:
      return Error(ErrorCode::kUnauthorized, "Operation forbidden", r.status);
    default:
      break;
  }
  if (r.status >= 200 && r.status < 300) return Error();
  return Error(ErrorCode::kUnknown, Format("HTTP Error: %d: %s", r.status, r.status_text), r.status);
}

std::string WithSlash(const std::string& url) { return (!url.empty() && url.back() == '/') ? url : url + "/"; }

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

// {"id": id} when the id is given, else {"name": name}.
json NameOrId(const std::string& name, const std::string& id) {
  return id.empty() ? json{{"name", name}} : json{{"id", id}};
}

// The identity v3 password request: the user with its domain and, when a project is
// configured, a scope naming it (by id alone, or by name with its domain). A user name means
// nothing to Keystone without its domain, hence "Default" when none is configured.
json V3AuthBody(const std::string& user, const std::string& key, const IdentityScope& scope) {
  json user_domain = scope.user_domain_id.empty() && scope.user_domain_name.empty()
                         ? json{{"name", "Default"}}
                         : NameOrId(scope.user_domain_name, scope.user_domain_id);
  json doc;
  doc["auth"]["identity"]["methods"] = json::array({"password"});
  doc["auth"]["identity"]["password"]["user"] = {{"name", user}, {"domain", user_domain}, {"password", key}};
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
json V2AuthBody(const std::string& user, const std::string& key, const IdentityScope& scope, bool api_key) {
  json doc;
  if (api_key) {
    doc["auth"]["RAX-KSKEY:apiKeyCredentials"] = {{"username", user}, {"apiKey", key}};
  } else {
    doc["auth"]["passwordCredentials"] = {{"username", user}, {"password", key}};
  }
  if (!scope.project_id.empty())
    doc["auth"]["tenantId"] = scope.project_id;
  else if (!scope.project_name.empty())
    doc["auth"]["tenantName"] = scope.project_name;
  return doc;
}

constexpr const char* kNoStorageUrl = "Response didn't have storage url and auth token";
constexpr const char* kInvalidAnswer = "invalid authentication response";

// Why a v3 token came without a storage URL: a token for no project carries no catalogue.
Error V3MissingStorage(const json& token) {
  bool scoped =
      token.is_object() && (token.contains("project") || token.contains("domain") || token.contains("system"));
  if (!scoped) {
    return Error(ErrorCode::kUnauthorized,
                 Format("%s: the token is not scoped to a project (no project_name or project_id is "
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
  // A key that is no UTF-8 text cannot appear in a JSON answer as text; its bytes still can.
  std::string in_json = json(key).dump(-1, ' ', false, json::error_handler_t::replace);
  in_json = in_json.substr(1, in_json.size() - 2);
  std::vector<std::string> forms = {in_json};
  if (key != in_json) forms.push_back(key);  // a mask is never masked again
  for (const std::string& form : forms) {
    // The search goes on after the mask: a key such as "*" would otherwise be found in it again.
    for (size_t pos = text.find(form); pos != std::string::npos; pos = text.find(form, pos + 3)) {
      text.replace(pos, form.size(), "***");
    }
  }
  return text;
}

// The URL's scheme in lower case ("https"); empty without "://".
std::string SchemeOf(const std::string& url) {
  const size_t end = url.find("://");
  return end == std::string::npos ? std::string() : AsciiLower(url.substr(0, end));
}

// The host of a URL, without user information, port and the brackets of an IPv6 address.
std::string HostOf(const std::string& url) {
  size_t start = url.find("://");
  if (start == std::string::npos) return "";
  start += 3;
  std::string authority = url.substr(start, url.find_first_of("/?#", start) - start);
  if (size_t at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);
  if (!authority.empty() && authority.front() == '[') return AsciiLower(authority.substr(1, authority.find(']') - 1));
  return AsciiLower(authority.substr(0, authority.find(':')));
}

bool LoopbackHost(const std::string& host) {
  if (host == "localhost" || host == "::1") return true;
  if (host.rfind("127.", 0) != 0) return false;
  return host.find_first_not_of("0123456789.") == std::string::npos;
}

// An operator who authenticates over https expects the token to travel encrypted: a catalogue
// that names a plain storage URL is refused (a loopback one is the machine itself).
Error CheckStorageScheme(const std::string& auth_url, const std::string& storage_url) {
  if (SchemeOf(auth_url) != "https" || SchemeOf(storage_url) == "https" || LoopbackHost(HostOf(storage_url)))
    return Error();
  return Error(ErrorCode::kInvalidInput,
               Format("the identity service %s named the storage URL %s, which is not https: the token would be "
                      "sent unencrypted, so it is not used",
                      auth_url, storage_url));
}

}  // namespace

Authenticator::Authenticator(std::string user, std::string key, std::string auth_url, std::string user_agent,
                             IdentityScope scope)
    : user_(std::move(user)),
      key_(std::move(key)),
      auth_url_(std::move(auth_url)),
      user_agent_(std::move(user_agent)),
      scope_(std::move(scope)) {}

Result<Credentials> Authenticator::Authenticate(long timeout_ms, std::atomic<uint64_t>& requests) {
  int version;
  if (auth_url_.find("v3") != std::string::npos)
    version = 3;
  else if (auth_url_.find("v2") != std::string::npos)
    version = 2;
  else if (auth_url_.find("v1") != std::string::npos)
    version = 1;
  else {
    return Error(ErrorCode::kInvalidInput, "Can't find AuthVersion in AuthUrl - set explicitly");
  }
  if (!v2_not_first_) v2_use_api_key_ = key_.size() > 31;
  // The JSON requests of v2 and v3 carry these as text, which must be UTF-8.
  if (version != 1) {
    for (const std::string* field :
         {&user_, &key_, &scope_.user_domain_name, &scope_.user_domain_id, &scope_.project_name, &scope_.project_id,
          &scope_.project_domain_name, &scope_.project_domain_id}) {
      if (!IsValidUtf8(*field)) {
        return Error(ErrorCode::kInvalidInput,
                     Format("identity v%d takes the user, key, domains and project as UTF-8 text: %s is not", version,
                            field == &key_    ? "the key"
                            : field == &user_ ? "the user"
                                              : "a domain or project"));
      }
    }
  }

  HttpResponse resp;
  for (int attempt = 0;; ++attempt) {
    HttpRequest req;
    req.connect_timeout_ms = timeout_ms;
    req.transfer_timeout_ms = timeout_ms;
    req.headers["User-Agent"] = user_agent_;
    std::string body;
    if (version == 1) {
      req.method = "GET";
      req.url = auth_url_;
      req.headers["X-Auth-Key"] = key_;
      req.headers["X-Auth-User"] = user_;
    } else if (version == 2) {
      // Until one form has worked, every new attempt switches to the other form.
      if (v2_not_first_ && !v2_api_key_ok_) v2_use_api_key_ = !v2_use_api_key_;
      v2_not_first_ = true;
      body = V2AuthBody(user_, key_, scope_, v2_use_api_key_).dump();
      req.method = "POST";
      req.url = WithSlash(auth_url_) + "tokens";
    } else {
      body = V3AuthBody(user_, key_, scope_).dump();
      req.method = "POST";
      req.url = WithSlash(auth_url_) + "auth/tokens";
    }
    if (version != 1) {
      req.headers["Content-Type"] = "application/json";
      req.has_body = true;
      req.body = Body::Bytes(body);
    }
    requests.fetch_add(1, std::memory_order_relaxed);
    auto r = HttpDo(req);
    if (!r.ok()) return r.error();
    resp = std::move(r.value());
    if ((resp.status == 400 || resp.status == 401) && attempt == 0) continue;
    break;
  }
  if (Error e = AuthStatusError(resp); !e.ok()) return e;
  Result<Credentials> out = ReadIdentityAnswer(version, resp, key_);
  // A JSON answer to a v2 request: the body form used works with this service.
  if (version == 2 && (out.ok() || out.error().code() != ErrorCode::kInvalidInput)) v2_api_key_ok_ = true;
  if (out.ok()) {
    if (Error err = CheckStorageScheme(auth_url_, out.value().storage_url); !err.ok()) return err;
  }
  return out;
}

Result<Credentials> ReadIdentityAnswer(int version, const HttpResponse& resp, const std::string& key) {
  Credentials out;
  Error missing(ErrorCode::kUnauthorized, kNoStorageUrl);
  if (version == 1) {
    out.storage_url = HeaderValue(resp.headers, "X-Storage-Url");
    out.token = HeaderValue(resp.headers, "X-Auth-Token");
  } else {
    json doc = json::parse(resp.body, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) {
      return Error(ErrorCode::kInvalidInput,
                   Format("%s: %s", kInvalidAnswer, WithoutKey(resp.body, key).substr(0, 200)));
    }
    if (version == 2) {
      const json& access = doc.value("access", json::object());
      if (access.is_object()) {
        json token = access.value("token", json::object());
        if (token.is_object() && token.contains("id") && token["id"].is_string())
          out.token = token["id"].get<std::string>();
        out.storage_url = ObjectStoreEndpoint(access.value("serviceCatalog", json()), false);
      }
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

}  // namespace vesk
