#include "tests/support/upload_support.h"

#include <openssl/rand.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <strings.h>

#include "tests/support/support.h"
#include "vesk/cli/log.h"
#include "vesk/store/md5.h"

namespace vesk::testing {

LogCapture::LogCapture() {
  path_ = (std::filesystem::temp_directory_path() / ("vesk-upload-log-" + RandomSuffix(8) + ".log")).string();
  log::ResetForTest();
  log::LogInit(path_, "debug");
}

LogCapture::~LogCapture() {
  log::ResetForTest();
  std::remove(path_.c_str());
}

std::string LogCapture::Text() const { return ReadFile(path_); }

namespace {

std::string SchemeHostPort(const std::string& url) {
  auto scheme_end = url.find("://");
  auto host_start = scheme_end == std::string::npos ? 0 : scheme_end + 3;
  auto path_start = url.find('/', host_start);
  return url.substr(0, path_start);
}

bool IsHopHeader(const std::string& name) {
  static const char* kSkip[] = {"Host", "Content-Length", "Transfer-Encoding", "Connection", "Expect",
                                "REMOTE_ADDR", "REMOTE_PORT", "LOCAL_ADDR", "LOCAL_PORT", "Keep-Alive"};
  for (const char* s : kSkip) {
    if (strcasecmp(name.c_str(), s) == 0) return true;
  }
  return false;
}

}  // namespace

SwiftProxy::SwiftProxy() : upstream_(SchemeHostPort(LocalSwift().auth)) {
  auto handler = [this](const httplib::Request& req, httplib::Response& res) { Handle(req, res); };
  const char* any = R"(.*)";
  server_.Get(any, handler);
  server_.Put(any, handler);
  server_.Post(any, handler);
  server_.Delete(any, handler);
  server_.Options(any, handler);
  port_ = server_.bind_to_any_port("127.0.0.1");
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  for (int i = 0; i < 500 && !server_.is_running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

SwiftProxy::~SwiftProxy() {
  server_.stop();
  if (thread_.joinable()) thread_.join();
}

std::string SwiftProxy::AuthUrl() const {
  std::string auth = LocalSwift().auth;
  return "http://127.0.0.1:" + std::to_string(port_) + auth.substr(SchemeHostPort(auth).size());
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
    std::lock_guard<std::mutex> lock(mu_);
    seen_.push_back(req.method + " " + req.target);
    before = before_;
    after = after_;
  }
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
  int64_t length = static_cast<int64_t>(r->body.size());
  for (const auto& [name, value] : r->headers) {
    if (strcasecmp(name.c_str(), "Content-Type") == 0) {
      content_type = value;
      continue;
    }
    if (strcasecmp(name.c_str(), "Content-Length") == 0) {
      length = std::stoll(value);
      continue;
    }
    if (IsHopHeader(name)) continue;
    std::string v = value;
    if (strcasecmp(name.c_str(), "X-Storage-Url") == 0 && v.rfind(upstream_, 0) == 0) {
      v = "http://127.0.0.1:" + std::to_string(port_) + v.substr(upstream_.size());
    }
    res.headers.emplace(name, v);
  }
  res.body = r->body;
  if (after) after(req, res);
  if (req.method == "HEAD") {
    // Keep the object's length on a bodiless answer.
    res.body.clear();
    res.set_content_provider(static_cast<size_t>(length), content_type.empty() ? "text/plain" : content_type,
                             [](size_t, size_t, httplib::DataSink&) { return true; });
  } else if (!content_type.empty()) {
    res.set_header("Content-Type", content_type);
  }
}

Connection SwiftConnection(const std::string& auth_url) {
  SwiftEnv env = LocalSwift();
  Connection conn(env.user, env.key, auth_url.empty() ? env.auth : auth_url, "vesk-test");
  Error err = conn.LogIn();
  (void)err;
  return conn;
}

std::string RandomSuffix(size_t n) {
  std::vector<unsigned char> bytes(n);
  RAND_bytes(bytes.data(), static_cast<int>(n));
  return HexEncode(bytes.data(), n);
}

ScratchContainers::ScratchContainers(const std::string& tag) : conn_(SwiftConnection()) {
  std::string suffix = RandomSuffix();
  container_ = "upl-" + tag + "-" + suffix;
  segments_ = ".segment_upl-" + tag + "-" + suffix;
  (void)conn_.PutContainer(container_, {});
  (void)conn_.PutContainer(segments_, {});
}

ScratchContainers::~ScratchContainers() {
  for (const std::string& c : {container_, segments_}) {
    for (const std::string& name : Names(c)) (void)conn_.DeleteObject(c, name);
    StorageRequest req;
    req.method = "DELETE";
    req.container = c;
    (void)conn_.Do(req);
  }
}

std::vector<std::string> ScratchContainers::Names(const std::string& container) {
  auto res = conn_.ListObjectNames(container);
  return res.value;
}

std::string ScratchContainers::Read(const std::string& container, const std::string& object) {
  StorageRequest req;
  req.method = "GET";
  req.container = container;
  req.object = object;
  auto res = conn_.Do(req);
  return res.ok() ? res.value.body : std::string("<read failed: ") + res.err.message() + ">";
}

std::string PseudoRandomBytes(size_t n, uint64_t seed) {
  std::mt19937_64 gen(seed);
  std::string out(n, '\0');
  size_t i = 0;
  while (i < n) {
    uint64_t v = gen();
    for (int k = 0; k < 8 && i < n; ++k, ++i) out[i] = static_cast<char>(v >> (8 * k));
  }
  return out;
}

}  // namespace vesk::testing
