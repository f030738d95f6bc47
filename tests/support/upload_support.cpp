/*
 * Puts a recording HTTP proxy between a test and Swift, and builds the folders and jobs that
 * upload tests work on. A proxied request is recorded, offered to the before hook, forwarded, and
 * its answer passed to the after hook. Rewriting the storage URL in the login answer is what
 * brings a client's later requests back to the proxy. UploadFixture::SetUp() has to run first,
 * because the fixture's other methods use the containers and configuration path it sets.
 */
#include "tests/support/upload_support.h"

#include <strings.h>

#include <chrono>
#include <random>

#include <nlohmann/json.hpp>
#include <thread>

#include "tests/support/support.h"

namespace vesk::test {

namespace {

std::string SchemeHostPort(const std::string& url) {
  auto scheme_end = url.find("://");
  auto host_start = scheme_end == std::string::npos ? 0 : scheme_end + 3;
  return url.substr(0, url.find('/', host_start));
}

bool Named(const std::string& name, const char* want) { return ::strcasecmp(name.c_str(), want) == 0; }

// Headers that belong to one connection, not to the message.
bool IsHopHeader(const std::string& name) {
  // The last four names are added to a request by cpp-httplib's server itself, so forwarding them
  // would present them upstream as headers the client sent.
  for (const char* s : {"Host", "Content-Length", "Transfer-Encoding", "Connection", "Expect", "Keep-Alive",
                        "REMOTE_ADDR", "REMOTE_PORT", "LOCAL_ADDR", "LOCAL_PORT"}) {
    if (Named(name, s)) return true;
  }
  return false;
}

}  // namespace

SwiftProxy::SwiftProxy(const std::string& upstream_auth, int port)
    : upstream_auth_(upstream_auth), upstream_(SchemeHostPort(upstream_auth)) {
  auto handler = [this](const httplib::Request& req, httplib::Response& res) { Handle(req, res); };
  // One request per connection: an idle kept-alive connection would hold up the server's stop
  // until its keep-alive time runs out.
  server_.server().set_keep_alive_max_count(1);
  const char* any = R"(.*)";
  server_.server().Get(any, handler);  // HEAD too
  server_.server().Put(any, handler);
  server_.server().Post(any, handler);
  server_.server().Delete(any, handler);
  // Serving begins here, so the routes have to be registered by now.
  server_.Start(port);
}

// upstream_ is a prefix of upstream_auth_, so cutting off its length leaves the path.
std::string SwiftProxy::AuthUrl() const { return server_.url() + upstream_auth_.substr(upstream_.size()); }

Connection SwiftProxy::Connect() const {
  SwiftEnv env = LocalSwift();
  // The user and key are those of LocalSwift(), whatever upstream the proxy was given. The login
  // result is dropped, so a test that makes the login fail still gets its connection back.
  Connection conn(env.user, env.key, AuthUrl(), "vesk/test");
  (void)conn.LogIn();
  return conn;
}

void SwiftProxy::SetBefore(Before hook) {
  std::lock_guard<std::mutex> lock(mu_);
  before_ = std::move(hook);
}

void SwiftProxy::SetAfter(After hook) {
  std::lock_guard<std::mutex> lock(mu_);
  after_ = std::move(hook);
}

std::vector<std::string> SwiftProxy::Seen() const {
  std::lock_guard<std::mutex> lock(mu_);
  return seen_;
}

void SwiftProxy::ClearSeen() {
  std::lock_guard<std::mutex> lock(mu_);
  seen_.clear();
}

void SwiftProxy::Handle(const httplib::Request& req, httplib::Response& res) {
  Before before;
  After after;
  {
    // The hooks are copied under the lock and called after its release. A hook may therefore call
    // Seen() or SetBefore() without deadlock, but it can run on several server threads at once,
    // and a replaced hook may still finish a request.
    std::lock_guard<std::mutex> lock(mu_);
    seen_.push_back(req.method + " " + req.target);
    before = before_;
    after = after_;
  }
  // A request answered here is already in seen_, but it reaches neither the upstream nor the after
  // hook.
  if (before && before(req, res)) return;

  httplib::Client client(upstream_);
  client.set_read_timeout(120, 0);
  client.set_write_timeout(120, 0);
  httplib::Request up;
  up.method = req.method;
  up.path = req.target;
  for (const auto& [name, value] : req.headers) {
    if (!IsHopHeader(name)) up.headers.emplace(name, value);
  }
  up.body = req.body;
  // The client's Content-Length was dropped with the hop headers, so it is set again from the body
  // received; an empty body announces 0.
  if (req.method == "PUT" || req.method == "POST") {
    up.headers.emplace("Content-Length", std::to_string(req.body.size()));
  }
  auto r = client.send(up);
  if (!r) {
    res.status = 502;
    return;
  }
  res.status = r->status;
  std::string content_type;
  size_t length = r->body.size();
  for (const auto& [name, value] : r->headers) {
    if (Named(name, "Content-Type")) {
      content_type = value;
    } else if (Named(name, "Content-Length")) {
      // A HEAD answer has an empty body, so its length can only come from this header.
      length = static_cast<size_t>(std::stoull(value));
    } else if (!IsHopHeader(name)) {
      std::string v = value;
      // Only the leading scheme, host and port are swapped and the account path stays. A storage
      // URL on another host passes unchanged.
      if (Named(name, "X-Storage-Url") && v.rfind(upstream_, 0) == 0) v = server_.url() + v.substr(upstream_.size());
      res.headers.emplace(name, v);
    }
  }
  res.body = r->body;
  // The hook does not find Content-Type in the headers, since it is added below. For HEAD, a body
  // set by the hook is cleared and the length stays as read above.
  if (after) after(req, res);
  if (req.method == "HEAD") {
    // A bodiless answer keeps the object's length.
    res.body.clear();
    // With a plain empty body cpp-httplib would announce a length of 0; a provider carries the
    // wanted length without any content.
    res.set_content_provider(length, content_type.empty() ? "text/plain" : content_type,
                             [](size_t, size_t, httplib::DataSink&) { return true; });
  } else if (!content_type.empty()) {
    res.set_header("Content-Type", content_type);
  }
}

ScratchPair::ScratchPair(const std::string& tag) : objects_("upl-" + tag), segments_(".segment_upl-" + tag) {}

std::vector<std::string> ScratchPair::Names(const std::string& container) {
  return conn().ListObjectNames(container).value();
}

std::string ScratchPair::Read(const std::string& container, const std::string& object) {
  StorageRequest req;
  req.method = "GET";
  req.container = container;
  req.object = object;
  auto res = conn().Do(req);
  // The failure text is returned as content, so a comparison in the test fails and shows the
  // reason.
  return res.ok() ? res.value().body : "<read failed: " + res.error().message() + ">";
}

std::string PseudoRandomBytes(size_t n, uint64_t seed) {
  std::mt19937_64 gen(seed);
  std::string out(n, '\0');
  size_t i = 0;
  while (i < n) {
    uint64_t v = gen();
    // Bytes are taken lowest first by shifting, so the result does not depend on the machine's
    // byte order. With n = 10 the second value supplies just two bytes.
    for (int k = 0; k < 8 && i < n; ++k, ++i) out[i] = static_cast<char>(v >> (8 * k));
  }
  return out;
}

bool Eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 200; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // 200 rounds of 50 ms make the 10 seconds; this last look covers the final sleep.
  return done();
}

void UploadFixture::SetUp() {
  // The macro returns from SetUp() when it skips or fails, leaving scratch_ null; GoogleTest then
  // does not run the test body.
  VESK_REQUIRE_LOCAL_SWIFT();
  scratch_ = std::make_unique<ScratchPair>(Tag());
  ASSERT_TRUE(scratch_->ok());
  configpath_ = UniqueName("/etc/vesk") + ".conf";
  stat_ = StatsRegistry::Instance().Create(configpath_)->Add(dir_.path());
}

Folder UploadFixture::MakeFolder() const {
  Folder f;
  f.Name = dir_.path();
  f.Fullpath = dir_.path();
  f.Container = scratch_->container();
  f.Segment_container = scratch_->segments();
  return f;
}

SwiftObject UploadFixture::Job(const std::string& object, uint64_t seg_size, const std::string& content,
                               const Folder& folder) {
  // A fresh name for each job keeps two jobs for the same object from sharing a source file.
  const std::string path = dir_ / UniqueName("file");
  WriteFile(path, content);
  return newSwiftObject(configpath_, folder, seg_size, object, path, std::make_shared<Headers>(), Dedup());
}

std::vector<ManifestEntry> UploadFixture::RawManifest(const std::string& object) {
  StorageRequest req;
  req.container = scratch_->container();
  req.object = object;
  // With format=raw Swift names the keys path, etag and size_bytes, as in a manifest PUT; the loop
  // below relies on those names.
  req.query = "multipart-manifest=get&format=raw";
  auto res = scratch_->conn().Do(req);
  std::vector<ManifestEntry> out;
  if (!res.ok()) return out;
  // The false turns off parse exceptions: a malformed body gives a discarded value, which is no
  // array, so the result is empty.
  auto doc = nlohmann::json::parse(res.value().body, nullptr, false);
  if (!doc.is_array()) return out;
  for (const auto& e : doc) {
    std::string path = e.value("path", std::string());
    if (!path.empty() && path[0] == '/') path.erase(0, 1);
    out.push_back({path, e.value("etag", std::string()), e.value("size_bytes", uint64_t{0})});
  }
  return out;
}

}  // namespace vesk::test
