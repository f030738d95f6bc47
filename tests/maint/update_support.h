// What the update tests serve: a release endpoint on a loopback port (files by path, redirects,
// and whatever answers on the exporter port) and the encodings of its documents.
#pragma once

#include <httplib.h>

#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vesk::test {

// The raw SHA-256 digest of `data`.
std::string Sha256Of(const std::string& data);
// Standard base64 with padding.
std::string Base64(const std::string& data);
// A gzip member holding `data`.
std::string Gzip(const std::string& data);
// The information document of a release.
std::string InfoJson(const std::string& version, const std::string& digest);

// The release endpoint on 127.0.0.1 (a free port) and, on the same port, a stand-in for
// whatever answers on the exporter port. Paths not served answer 404. Safe from any thread.
class FakeEndpoint {
 public:
  FakeEndpoint();
  ~FakeEndpoint();
  FakeEndpoint(const FakeEndpoint&) = delete;
  FakeEndpoint& operator=(const FakeEndpoint&) = delete;

  // Answers GET `path` with `status` and `body` (for 302, `body` is the Location).
  void Serve(const std::string& path, const std::string& body, int status = 200);
  // The paths asked for, in order.
  std::vector<std::string> Requests();
  std::string Endpoint() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1/AUTH_vesk/"; }
  std::string Prefix() const { return "/v1/AUTH_vesk/vesk/"; }
  int port() const { return port_; }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  std::map<std::string, std::pair<int, std::string>> routes_;
  std::vector<std::string> requests_;
};

}  // namespace vesk::test
