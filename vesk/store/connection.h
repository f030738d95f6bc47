// The authenticated object-store connection of one configuration file and the catalogue of
// cluster operations. A Connection is copied by value into every routine that uses it: copies
// share the HTTP machinery, the authenticator and the cached cluster information; each copy
// holds its own storage URL and token under its own lock, so a copy that re-authenticates
// refreshes only itself. Re-authentication through the shared authenticator is serialised.
// A single Connection object may be used from several threads.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "vesk/base/error.h"
#include "vesk/store/auth.h"
#include "vesk/store/http.h"

namespace vesk {

struct Config;
class TokenBucket;

// One entry of a container listing.
struct ObjectEntry {
  std::string name;
  std::string content_type;
  int64_t bytes = 0;
  int64_t last_modified = 0;  // seconds since the epoch, UTC, fraction dropped
  std::string hash;
  std::string slo_etag;     // non-empty for a Static Large Object manifest
  bool pseudo_dir = false;  // a "subdir" entry

  bool operator==(const ObjectEntry&) const = default;
};

enum class LargeObjectKind { None = 0, Dynamic = 1, Static = 2 };

struct ObjectHead {
  int64_t size = 0;
  std::string content_type;
  int64_t last_modified = 0;  // seconds since the epoch
  std::string etag;
  LargeObjectKind kind = LargeObjectKind::None;
  Headers headers;
};

struct ContainerHead {
  int64_t object_count = 0;
  int64_t bytes_used = 0;
  Headers headers;
};

// A request to the storage URL built by a caller (bulk delete, manifest reads): method,
// container/object path (object may be empty), query string without "?".
struct StorageRequest {
  std::string method = "GET";
  std::string container;
  std::string object;
  std::string query;
  Headers headers;
  bool has_body = false;
  Body body;
  size_t max_body = 0;
  const ResponseSink* sink = nullptr;  // streams a 2xx answer's body (not owned)
  long timeout_ms = 0;                 // both time limits of this request; 0: the connection's

  // `method` on container/object (object, or both, may be empty) with `query`.
  static StorageRequest To(std::string method, std::string container, std::string object = {}, std::string query = {}) {
    StorageRequest r;
    r.method = std::move(method);
    r.container = std::move(container);
    r.object = std::move(object);
    r.query = std::move(query);
    return r;
  }
};

// Request counts of a connection and all its copies (atomics; read from any thread).
struct ConnectionCounters {
  uint64_t requests = 0;           // HTTP requests sent, authentication included
  uint64_t reauthentications = 0;  // 401 answers that led to a new authentication
  uint64_t network_retries = 0;    // GET/HEAD repeated after a transport failure
  uint64_t put_body_bytes = 0;     // PUT body bytes handed to the network (resent ones again)
};

class Connection {
 public:
  Connection();  // unauthenticated, no credentials
  Connection(const std::string& user, const std::string& key, const std::string& auth_url,
             const std::string& user_agent, const IdentityScope& scope = {});
  Connection(const Connection& other);
  Connection& operator=(const Connection& other);

  // Authenticates (v1, v2 or v3 chosen from the URL) and stores storage URL and token.
  [[nodiscard]] Error LogIn();
  std::string StorageUrl() const;
  std::string Token() const;
  bool Authenticated() const;
  std::string UserAgent() const;
  // Time limits of all copies: first answer of bodiless requests and of authentication
  // (default 10 s), body chunks, answer after a body and stalled reads (default 60 s).
  void SetTimeouts(long connect_ms, long transfer_ms);
  ConnectionCounters Counters() const;
  // The total rate of the PUT bodies (objects, segments, chunks, manifests) of this connection
  // and all its copies, enforced with one shared token bucket; 0: not limited. Call it before
  // the copies are handed to other threads (NewConnection does, from the configuration).
  void SetUploadLimit(uint64_t bytes_per_second);
  // The shared limit; null when uploads are not limited.
  std::shared_ptr<TokenBucket> UploadLimit() const;

  // GET <scheme://host>/info without token; error "Invalid status code for info request: %d".
  [[nodiscard]] Result<nlohmann::json> ReadClusterInfo() const;
  // The information document, read once per connection (shared by copies) and kept.
  [[nodiscard]] Result<nlohmann::json> CachedClusterInfo() const;

  [[nodiscard]] Error PutContainer(const std::string& container, const Headers& headers);
  [[nodiscard]] Result<ContainerHead> HeadContainer(const std::string& container);
  // "Object Not Found" when missing.
  [[nodiscard]] Result<ObjectHead> HeadObject(const std::string& container, const std::string& object);
  // Every entry, paging by 1000 with a marker.
  [[nodiscard]] Result<std::vector<ObjectEntry>> ListObjects(const std::string& container);
  // The same, handing each entry to `on_entry` as its page arrives (a page is parsed and
  // dropped before the next is asked for). On failure the entries handed over so far are all
  // the caller has: what it gathered is explicitly partial.
  [[nodiscard]] Error ListObjectsEach(const std::string& container, const std::function<void(ObjectEntry&&)>& on_entry);
  // The same for the names that start with `prefix` (all of them when empty).
  [[nodiscard]] Error ListObjectsEach(const std::string& container, const std::string& prefix,
                                      const std::function<void(ObjectEntry&&)>& on_entry);
  [[nodiscard]] Result<std::vector<std::string>> ListObjectNames(const std::string& container);
  // Streams `body`; with check_hash and no `hash`, the response Etag must equal the MD5 of the
  // bytes sent ("Object Corrupted" otherwise). Empty content_type: derived from the name.
  // A "Content-Length" header sets the body length instead of being sent. Returns the
  // response headers; `answered`, when given, receives them whenever there was an answer, also
  // a refusal (for the failure's log line).
  [[nodiscard]] Result<Headers> PutObject(const std::string& container, const std::string& object, const Body& body,
                                          bool check_hash, const std::string& hash, const std::string& content_type,
                                          const Headers& headers, Headers* answered = nullptr);
  [[nodiscard]] Error DeleteObject(const std::string& container, const std::string& object);
  [[nodiscard]] Error PostObject(const std::string& container, const std::string& object, const Headers& headers);
  // Any request to the storage URL with the connection's token, user agent, re-authentication
  // and retry rules. Non-2xx statuses are errors mapped by StatusError (for objects, or for
  // containers when `object` is empty) and carry the status.
  [[nodiscard]] Result<HttpResponse> Do(const StorageRequest& request);
  // The same, but every HTTP answer is a value whatever its status; only a request that got no
  // answer is an error. For callers that read the body or headers of a refusal.
  [[nodiscard]] Result<HttpResponse> Send(const StorageRequest& request);

  // Shared state of all copies (HTTP settings, authenticator, cached info).
  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
  mutable std::mutex mu_;  // guards storage_url_ and token_
  std::string storage_url_;
  std::string token_;
};

// The error of a non-2xx answer: the cluster's texts ("Object Not Found", "Container Not
// Found", ...) with a code and the status; empty for 2xx.
[[nodiscard]] Error StatusError(const HttpResponse& response, bool container);
// The code of an HTTP status (404: not found, 401/403: unauthorized, 409/412: conflict, ...).
ErrorCode CodeForStatus(int status);

// Builds the connection from the [global] settings and authenticates; logs
// "Connecting %s, error: %v" on failure. The connection is returned in both cases.
// The user agent is "vesk/" + config.Run.Version.
[[nodiscard]] Result<Connection> Bind(const Config& config);
// The connection Bind logs in with, not yet authenticated.
Connection NewConnection(const Config& config);

// The entries of one page of a JSON container listing. Any field of the wrong type (a null
// name, a text where a number belongs, a number beyond 63 bits), an entry that is not an
// object, or text that is not a JSON array makes the page an error; never an exception.
[[nodiscard]] Result<std::vector<ObjectEntry>> ParseListingPage(std::string_view body);
// One page of a plain-text listing: one name per line.
std::vector<std::string> ParseNameListingPage(std::string_view body);

// Map of the remainders (lower case) of the header names starting with `prefix` to values.
std::map<std::string, std::string> MetadataByPrefix(const Headers& headers, const std::string& prefix);

}  // namespace vesk
