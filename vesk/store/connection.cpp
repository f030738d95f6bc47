// The connection: token state of each copy, the request loop with re-authentication on 401
// and retries of repeatable requests after a transport failure, the mapping of answers to
// errors, and the connection built from a configuration.
#include "vesk/store/connection.h"

#include <algorithm>

#include "vesk/base/format.h"
#include "vesk/base/logging.h"
#include "vesk/config/config.h"
#include "vesk/store/connection_internal.h"

namespace vesk {

namespace store_internal {

// Keeps a storage URL and token in each copy and sends requests with them, logging in when either
// is empty. Send is the core: it takes a snapshot of the pair, adds the token to the request, and
// goes round again after a 401 or, for GET and HEAD, after a transport failure. Do runs Send and
// lets StatusError turn a non-2xx answer into an error. The authenticator, counters and time
// limits are shared through Shared, while mu_ covers a copy's own pair; LogIn locks mu_ itself, so
// a caller must not hold it.
int64_t ToInt(const std::string& s) {
  try {
    return s.empty() ? 0 : std::stoll(s);
  } catch (...) {
    return 0;
  }
}

}  // namespace store_internal

// Statuses not listed, 498 and the 5xx ones among them, become kUnknown; only the status carried
// in the error tells them apart.
ErrorCode CodeForStatus(int status) {
  switch (status) {
    case 400:
    case 413:
      return ErrorCode::kInvalidInput;
    case 401:
    case 403:
      return ErrorCode::kUnauthorized;
    case 404:
      return ErrorCode::kNotFound;
    case 304:
    case 409:
    case 412:
      return ErrorCode::kConflict;
    case 408:
      return ErrorCode::kTimeout;
    case 422:
      return ErrorCode::kCorrupted;
    default:
      return ErrorCode::kUnknown;
  }
}

// Text and code are chosen separately: a 409 on a container reads "Container Not Empty" with
// kConflict, while on an object it falls through to "HTTP Error: 409: ..." with the same code.
Error StatusError(const HttpResponse& r, bool container) {
  if (r.status >= 200 && r.status < 300) return Error();
  const char* text = nullptr;
  if (container) {
    switch (r.status) {
      case 400:
        text = "Bad Request";
        break;
      case 403:
        text = "Operation forbidden";
        break;
      case 404:
        text = "Container Not Found";
        break;
      case 409:
        text = "Container Not Empty";
        break;
      case 498:
        text = "Rate Limit";
        break;
      default:
        break;
    }
  } else {
    switch (r.status) {
      case 304:
        text = "Not Modified";
        break;
      case 400:
        text = "Bad Request";
        break;
      case 403:
        text = "Operation forbidden";
        break;
      case 404:
        text = "Object Not Found";
        break;
      case 413:
        text = "Too Large Object";
        break;
      case 422:
        text = "Object Corrupted";
        break;
      case 498:
        text = "Rate Limit";
        break;
      default:
        break;
    }
  }
  if (text) return Error(CodeForStatus(r.status), text, r.status);
  return Error(CodeForStatus(r.status), Format("HTTP Error: %d: %s", r.status, r.status_text), r.status);
}

// --- Connection ----------------------------------------------------------------------------

Connection::Connection() : shared_(std::make_shared<Shared>()) {}

Connection::Connection(const std::string& user, const std::string& key, const std::string& auth_url,
                       const std::string& user_agent, const IdentityScope& scope)
    : shared_(std::make_shared<Shared>()) {
  shared_->auth = Authenticator(user, key, auth_url, user_agent, scope);
}

// Only the source needs locking, since no other thread can know the new object yet. URL and token
// are copied under one lock so that they belong together.
Connection::Connection(const Connection& other) {
  std::lock_guard<std::mutex> lock(other.mu_);
  shared_ = other.shared_;
  storage_url_ = other.storage_url_;
  token_ = other.token_;
}

// The self check must come first, as locking the same mutex twice is undefined. scoped_lock takes
// both without deadlock when two threads assign a = b and b = a.
Connection& Connection::operator=(const Connection& other) {
  if (this == &other) return *this;
  std::scoped_lock lock(mu_, other.mu_);
  shared_ = other.shared_;
  storage_url_ = other.storage_url_;
  token_ = other.token_;
  return *this;
}

Error Connection::LogIn() {
  // auth_mu is released when the lambda returns, before mu_ is taken, so threads reading this
  // copy's token are not held up by the exchange.
  Result<Credentials> r = [&] {
    std::lock_guard<std::mutex> auth(shared_->auth_mu);
    return shared_->auth.Authenticate(shared_->connect_timeout_ms.load(), shared_->requests);
  }();
  std::lock_guard<std::mutex> lock(mu_);
  // A failed log-in leaves no stale token behind: the next request authenticates again.
  storage_url_ = r.ok() ? r.value().storage_url : std::string();
  token_ = r.ok() ? r.value().token : std::string();
  return r.ok() ? Error() : r.error();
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

std::string Connection::UserAgent() const { return shared_->auth.user_agent(); }

void Connection::SetTimeouts(long connect_ms, long transfer_ms) {
  shared_->connect_timeout_ms = connect_ms;
  shared_->transfer_timeout_ms = transfer_ms;
}

ConnectionCounters Connection::Counters() const {
  return ConnectionCounters{shared_->requests.load(), shared_->reauthentications.load(),
                            shared_->network_retries.load(), shared_->put_body_bytes.load()};
}

void Connection::SetUploadLimit(uint64_t bytes_per_second) {
  shared_->upload_limit = bytes_per_second > 0 ? std::make_shared<TokenBucket>(bytes_per_second) : nullptr;
}

std::shared_ptr<TokenBucket> Connection::UploadLimit() const { return shared_->upload_limit; }

Result<HttpResponse> Connection::Do(const StorageRequest& request) {
  auto sent = Send(request);
  if (!sent.ok()) return sent.error();
  if (Error e = StatusError(sent.value(), request.object.empty()); !e.ok()) return e;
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
    // A negative or unreadable length counts as 0. For in-memory data the length can only shorten:
    // "5" cuts 8 bytes to 5, "20" leaves them whole.
    int64_t n = std::max<int64_t>(0, store_internal::ToInt(length->second));
    if (body.fd >= 0 || body.source)
      body.length = n;
    else if (static_cast<size_t>(n) < body.data.size())
      body.data = body.data.substr(0, static_cast<size_t>(n));
    headers.erase(length);
  }
  headers["User-Agent"] = s.auth.user_agent();
  const bool upload = request.method == "PUT" && request.has_body;
  if (upload) {
    // The caller's observer is moved into the wrapper before on_bytes is overwritten, so the bytes
    // reach both the counter and the observer.
    body.on_bytes = [&s, observer = std::move(body.on_bytes)](const char* bytes, size_t n) {
      s.put_body_bytes.fetch_add(n, std::memory_order_relaxed);
      if (observer) observer(bytes, n);
    };
  }

  // Container and object are escaped here, but the query is appended as it stands, so the caller
  // must have encoded it.
  std::string path;
  if (!request.container.empty()) path += "/" + PathEscape(request.container);
  if (!request.object.empty()) path += "/" + PathEscape(request.object);
  if (!request.query.empty()) path += "?" + request.query;

  for (bool first = true;; first = false) {
    // This copy of the token lasts the whole attempt: after a 401 it shows whether token_ is still
    // the one refused.
    std::string base, token;
    {
      std::lock_guard<std::mutex> lock(mu_);
      base = storage_url_;
      token = token_;
    }
    if (base.empty() || token.empty()) {
      if (Error e = LogIn(); !e.ok()) return e;
      std::lock_guard<std::mutex> lock(mu_);
      base = storage_url_;
      token = token_;
    }
    while (!base.empty() && base.back() == '/') base.pop_back();
    // A repeat has to start from the first byte again; a source left where the last attempt
    // stopped would supply only the rest of the range.
    if (!first && body.source) body.source->Rewind();
    if (!first && body.on_restart) body.on_restart();
    if (!first && request.sink && request.sink->restart) request.sink->restart();

    HttpRequest req;
    req.method = request.method;
    req.url = base + path;
    req.headers = headers;
    req.headers["X-Auth-Token"] = token;
    req.has_body = request.has_body;
    req.body = body;
    req.max_body = request.max_body;
    req.sink = request.sink;
    if (upload) req.send_limit = s.upload_limit.get();
    req.connect_timeout_ms = request.timeout_ms > 0 ? request.timeout_ms : s.connect_timeout_ms.load();
    req.transfer_timeout_ms = request.timeout_ms > 0 ? request.timeout_ms : s.transfer_timeout_ms.load();
    s.requests.fetch_add(1, std::memory_order_relaxed);
    auto r = HttpDo(req);
    if (!r.ok()) {
      // A PUT, POST or DELETE without an answer may already have taken effect, so it is not
      // repeated.
      if (repeatable && retries > 0) {
        --retries;
        s.network_retries.fetch_add(1, std::memory_order_relaxed);
        continue;
      }
      return r.error();
    }
    // A 401 is retried whatever the method, from the same budget as transport failures: with 3
    // retries, at most four attempts are sent. Once the budget is used up, the 401 itself is
    // returned as a value.
    if (r.value().status == 401 && retries > 0) {
      // The token expired or was revoked: drop it (unless another thread using this copy has
      // already replaced it) and authenticate again.
      --retries;
      s.reauthentications.fetch_add(1, std::memory_order_relaxed);
      std::lock_guard<std::mutex> lock(mu_);
      // If another thread logged in meanwhile, the newer pair stays and the next round uses it
      // without another log-in.
      if (token_ == token) {
        token_.clear();
        storage_url_.clear();
      }
      continue;
    }
    return r;
  }
}

// --- From a configuration ------------------------------------------------------------------

Connection NewConnection(const Config& config) {
  IdentityScope scope{config.User_domain_name, config.User_domain_id,      config.Project_name,
                      config.Project_id,       config.Project_domain_name, config.Project_domain_id};
  Connection connection(config.User, config.Key, config.Auth, "vesk/" + config.Run.Version, scope);
  connection.SetUploadLimit(config.Bandwidth_limit);
  return connection;
}

// Copies made of the returned connection start with its token and need no log-in of their own
// until it is refused.
Result<Connection> Bind(const Config& config) {
  Connection connection = NewConnection(config);
  if (Error e = connection.LogIn(); !e.ok()) {
    VLOG_ERROR("Connecting %s, error: %v", config.Auth, e);
    return e;
  }
  return connection;
}

}  // namespace vesk
