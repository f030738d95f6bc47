// Test helpers for talking to the local Swift and to fake HTTP servers. Used by one test
// thread at a time; a FakeServer serves its handlers on threads of its own.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <httplib.h>

#include "tests/support/support.h"
#include "vesk/store/connection.h"

namespace vesk::test {

// A name no other test run uses: prefix, the process id and random hex digits.
std::string UniqueName(const std::string& prefix);

// An authenticated connection to `env` (user agent "vesk/test"), or why it could not log in.
Result<Connection> SwiftConnection(const SwiftEnv& env);
// The same for LocalSwift().
Result<Connection> LocalSwiftConnection();

// Creates a container on the local Swift (with "X-Storage-Policy" when `policy` is non-empty)
// and removes it with every object when the value goes away. Call after
// VESK_REQUIRE_LOCAL_SWIFT(); `ok()` is false when the container could not be made.
class ScratchContainer {
 public:
  explicit ScratchContainer(const std::string& prefix = "vesk-test", const std::string& policy = "");
  ~ScratchContainer();
  ScratchContainer(const ScratchContainer&) = delete;
  ScratchContainer& operator=(const ScratchContainer&) = delete;

  const std::string& name() const { return name_; }
  Connection& connection() { return connection_; }
  bool ok() const { return error_.ok(); }
  const Error& error() const { return error_; }

 private:
  std::string name_;
  Connection connection_;
  Error error_;
};

// Deletes every object of `container` (all pages), then the container. Errors are ignored.
void RemoveContainer(Connection& connection, const std::string& container);

// An extra proxy of the local Swift whose tokens live `token_life` seconds, started (once per
// life value) by scripts/swift-dev.sh on port VESK_TEST_SWIFT_SHORT_PORT (default 8089) for
// the user test:short. Empty auth URL when it could not be started.
SwiftEnv ShortTokenSwift(int token_life);
// An authenticated connection to ShortTokenSwift(token_life), or why there is none.
Result<Connection> ShortTokenConnection(int token_life);

// Waits up to `limit` until the cluster refuses `token` for `container` of the connection's
// account (a HEAD answered 401); false when it never does.
bool WaitUntilTokenRefused(const Connection& connection, const std::string& container, const std::string& token,
                           std::chrono::seconds limit = std::chrono::seconds(20));

// Holds stalled fake-server handlers until the test opens it (or 20 s pass), so that a
// server can stop at the end of a test.
class Gate {
 public:
  void Wait();
  void Open();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// A cpp-httplib server on 127.0.0.1 and a free port, serving on its own thread from Start()
// until destruction. Register handlers on server() before Start().
class FakeServer {
 public:
  FakeServer();
  ~FakeServer();
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  httplib::Server& server() { return server_; }
  // Serves on `port`, or on a free one when 0.
  void Start(int port = 0);
  int port() const { return port_; }
  // "http://127.0.0.1:<port>"
  std::string url() const;

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

// A loopback port on which nothing listens (a server was just there and is gone).
int ClosedPort();

}  // namespace vesk::test
