// Test helpers for the upload tests: a forwarding proxy in front of the local Swift that can
// answer or alter chosen requests (faults the real cluster cannot show), and a scratch pair
// of containers (objects and their segments) removed with their content at the end. Used
// from the test thread; the proxy's hooks run on its server threads under its lock.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/log_capture.h"
#include "tests/support/swift_support.h"
#include "vesk/config/config.h"
#include "vesk/stats/statistic.h"
#include "vesk/store/connection.h"
#include "vesk/store/swift_object.h"

namespace vesk::test {

// True when the captured log holds `text` anywhere.
inline bool LogHas(const LogCapture& log, const std::string& text) {
  return log.Text().find(text) != std::string::npos;
}

// A fake server that forwards each request to the local Swift (or to the server of another
// authentication URL, such as the Keystone). A v1 authentication answer's storage URL is
// rewritten to point at the proxy, so every request of a connection made with AuthUrl()
// passes through it.
class SwiftProxy {
 public:
  // Runs before forwarding; returning true answers the request with `res` as filled.
  using Before = std::function<bool(const httplib::Request& req, httplib::Response& res)>;
  // Runs on the upstream answer before it is returned.
  using After = std::function<void(const httplib::Request& req, httplib::Response& res)>;

  // Forwards to the cluster of `upstream_auth`; serves on `port`, or on a free one when 0.
  explicit SwiftProxy(const std::string& upstream_auth = LocalSwift().auth, int port = 0);
  // The upstream authentication URL with the proxy's scheme, host and port.
  std::string AuthUrl() const;
  void SetBefore(Before hook);
  void SetAfter(After hook);
  // Requests seen so far as "METHOD target".
  std::vector<std::string> Seen() const;
  void ClearSeen();
  // A logged-in connection through the proxy.
  Connection Connect() const;

 private:
  void Handle(const httplib::Request& req, httplib::Response& res);

  std::string upstream_auth_;
  std::string upstream_;
  mutable std::mutex mu_;
  Before before_;
  After after_;
  std::vector<std::string> seen_;
  FakeServer server_;  // last: stops serving before the rest goes
};

// A container and its segment container with unique names on the local Swift, removed with
// every object when the value goes.
class ScratchPair {
 public:
  explicit ScratchPair(const std::string& tag);
  const std::string& container() const { return objects_.name(); }
  const std::string& segments() const { return segments_.name(); }
  Connection& conn() { return objects_.connection(); }
  bool ok() const { return objects_.ok() && segments_.ok(); }
  // Object names in `container`, in listing order.
  std::vector<std::string> Names(const std::string& container);
  // The object's content (a manifest gives the whole object).
  std::string Read(const std::string& container, const std::string& object);

 private:
  ScratchContainer objects_;
  ScratchContainer segments_;
};

// Bytes of a deterministic pseudo-random sequence.
std::string PseudoRandomBytes(size_t n, uint64_t seed);

// Polls `done` for up to 10 seconds (container listings may trail the object writes).
bool Eventually(const std::function<bool()>& done);

// One entry of a manifest as the cluster keeps it.
struct ManifestEntry {
  std::string path;  // container/object, no leading "/"
  std::string etag;
  uint64_t size = 0;
};

// Base of the upload tests against the local Swift: a scratch container pair, a local folder
// whose Statistic is registered under a fresh configuration path, and job building. The
// process-wide --dedup setting is Dedup() during a test and off afterwards.
class UploadFixture : public ::testing::Test {
 protected:
  virtual std::string Tag() const = 0;
  virtual bool Dedup() const { return false; }
  void SetUp() override;

  // The folder of the scratch pair (no metadata, no expiry, dedup off).
  Folder MakeFolder() const;
  // Writes `content` to a new file of the folder and builds its job.
  SwiftObject Job(const std::string& object, uint64_t seg_size, const std::string& content, const Folder& folder);
  std::vector<std::string> Segments() { return scratch_->Names(scratch_->segments()); }
  // The manifest of `object` in the scratch container as stored (empty when not readable).
  std::vector<ManifestEntry> RawManifest(const std::string& object);

  TempDir dir_;
  std::unique_ptr<ScratchPair> scratch_;
  std::string configpath_;
  std::shared_ptr<Statistic> stat_;
};

}  // namespace vesk::test
