/*
 * Builds the documents an update endpoint publishes and serves them over HTTP from inside the test
 * process. InfoJson takes a raw digest and does the base64 itself. The server runs on its own
 * thread; Serve, Requests and the GET handler share the route table and request log under one
 * mutex, so a test may change an answer between two requests.
 */
#include "tests/maint/update_support.h"

#include <zlib.h>

#include <chrono>

#include "vesk/platform/hash.h"

namespace vesk::test {

std::string Sha256Of(const std::string& data) { return platform::Digest::Of(platform::DigestKind::kSha256, data); }

std::string Base64(const std::string& data) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < data.size(); i += 3) {
    // The casts keep bytes from 0x80 up from sign-extending over their neighbours.
    unsigned v = (static_cast<unsigned char>(data[i]) << 16) | (static_cast<unsigned char>(data[i + 1]) << 8) |
                 static_cast<unsigned char>(data[i + 2]);
    for (int shift : {18, 12, 6, 0}) out.push_back(kAlphabet[(v >> shift) & 63]);
  }
  // One byte left over gives two characters and "==", two give three and "=": "M" becomes "TQ==".
  if (i < data.size()) {
    unsigned v = static_cast<unsigned char>(data[i]) << 16;
    if (i + 1 < data.size()) v |= static_cast<unsigned char>(data[i + 1]) << 8;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(i + 1 < data.size() ? kAlphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

std::string Gzip(const std::string& data) {
  z_stream z{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer.
  deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, static_cast<uLong>(data.size())) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

std::string InfoJson(const std::string& version, const std::string& digest) {
  return "{\"Version\":\"" + version + "\",\"Sha256\":\"" + Base64(digest) + "\"}";
}

FakeEndpoint::FakeEndpoint() {
  server_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> lock(mu_);
    // Logged before the lookup, so paths answered 404 are recorded too.
    requests_.push_back(req.path);
    auto it = routes_.find(req.path);
    if (it == routes_.end()) {
      res.status = 404;
      return;
    }
    res.status = it->second.first;
    if (res.status == 302)
      res.set_header("Location", it->second.second);
    else
      res.set_content(it->second.second, "application/octet-stream");
  });
  // Binding before the thread starts fixes port_ before the constructor returns.
  port_ = server_.bind_to_any_port("127.0.0.1");
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  // Waits at most 500 times 5 ms, 2.5 seconds.
  for (int i = 0; i < 500 && !server_.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

FakeEndpoint::~FakeEndpoint() {
  // Stopping ends listen_after_bind, without which join would wait forever.
  server_.stop();
  thread_.join();
}

void FakeEndpoint::Serve(const std::string& path, const std::string& body, int status) {
  std::lock_guard<std::mutex> lock(mu_);
  routes_[path] = {status, body};
}

std::vector<std::string> FakeEndpoint::Requests() {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

}  // namespace vesk::test
