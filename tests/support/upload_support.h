// Test helpers for the upload tests: a log capture, a forwarding proxy in front of the local
// Swift that can answer or alter chosen requests (faults the real cluster cannot show), and
// a scratch pair of containers removed with their content at the end. Used from the test
// thread; the proxy's hooks run on its server threads and are guarded by its lock.
#pragma once

#include <httplib.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "vesk/store/connection.h"

namespace vesk::testing {

// Sends every log line (debug included) to a fresh file while it lives.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  std::string Text() const;
  bool Contains(const std::string& text) const { return Text().find(text) != std::string::npos; }

 private:
  std::string path_;
};

// An HTTP server on a free port of 127.0.0.1 that forwards each request to the local Swift.
// The authentication answer's storage URL is rewritten to point at the proxy, so every
// request of a connection made with AuthUrl() passes through it.
class SwiftProxy {
 public:
  // Runs before forwarding; returning true answers the request with `res` as filled.
  using Before = std::function<bool(const httplib::Request& req, httplib::Response& res)>;
  // Runs on the upstream answer before it is returned.
  using After = std::function<void(const httplib::Request& req, httplib::Response& res)>;

  SwiftProxy();
  ~SwiftProxy();
  SwiftProxy(const SwiftProxy&) = delete;
  SwiftProxy& operator=(const SwiftProxy&) = delete;

  std::string AuthUrl() const;
  void SetBefore(Before hook);
  void SetAfter(After hook);
  // Requests seen so far as "METHOD target".
  std::vector<std::string> Seen() const;
  void ClearSeen();

 private:
  void Handle(const httplib::Request& req, httplib::Response& res);

  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::string upstream_;
  mutable std::mutex mu_;
  Before before_;
  After after_;
  std::vector<std::string> seen_;
};

// A logged-in connection to the local Swift (or to `auth_url`).
Connection SwiftConnection(const std::string& auth_url = "");

// Lower-case hex of `n` random bytes, for unique names.
std::string RandomSuffix(size_t n = 6);

// A container and its segment container with unique names, created on construction; every
// object in them and the containers themselves are removed on destruction.
class ScratchContainers {
 public:
  explicit ScratchContainers(const std::string& tag);
  ~ScratchContainers();
  const std::string& container() const { return container_; }
  const std::string& segments() const { return segments_; }
  Connection& conn() { return conn_; }
  // Object names in `container`, in listing order.
  std::vector<std::string> Names(const std::string& container);
  // GET of the object's content (a manifest returns the whole object).
  std::string Read(const std::string& container, const std::string& object);

 private:
  Connection conn_;
  std::string container_;
  std::string segments_;
};

// Bytes of a deterministic pseudo-random sequence.
std::string PseudoRandomBytes(size_t n, uint64_t seed);

}  // namespace vesk::testing
