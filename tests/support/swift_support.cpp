#include "tests/support/swift_support.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <random>
#include <thread>

#include "vesk/base/format.h"

namespace vesk::test {

// The generator is shared by the whole process and seeded once; the lock is needed because
// mt19937_64 has no synchronisation of its own. Masking to 32 bits keeps the suffix at eight hex
// digits, so 0x1f prints as 0000001f.
std::string UniqueName(const std::string& prefix) {
  static std::mutex mu;
  static std::mt19937_64 rng(std::random_device{}() ^
                             static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
  std::lock_guard<std::mutex> lock(mu);
  return Format("%s-%d-%08x", prefix, static_cast<int64_t>(::getpid()), static_cast<uint64_t>(rng() & 0xffffffffu));
}

Result<Connection> SwiftConnection(const SwiftEnv& env) {
  Connection connection(env.user, env.key, env.auth, "vesk/test");
  if (Error e = connection.LogIn(); !e.ok()) return e;
  return connection;
}

Result<Connection> LocalSwiftConnection() { return SwiftConnection(LocalSwift()); }

Result<Connection> ShortTokenConnection(int token_life) {
  SwiftEnv env = ShortTokenSwift(token_life);
  if (env.auth.empty()) return Error("the short-token proxy did not start");
  return SwiftConnection(env);
}

void RemoveContainer(Connection& connection, const std::string& container) {
  // A container the test never made (or already removed) has nothing to empty.
  auto names = connection.ListObjectNames(container);
  // Swift refuses to delete a container that still holds objects, so they go first. A failed
  // listing still falls through to the container's own DELETE.
  if (names.ok())
    for (const auto& name : names.value()) (void)connection.DeleteObject(container, name);
  StorageRequest req;
  req.method = "DELETE";
  req.container = container;
  (void)connection.Do(req);
}

ScratchContainer::ScratchContainer(const std::string& prefix, const std::string& policy) : name_(UniqueName(prefix)) {
  auto c = LocalSwiftConnection();
  connection_ = c.value();
  error_ = c.error();
  if (error_.ok()) {
    Headers headers;
    if (!policy.empty()) headers["X-Storage-Policy"] = policy;
    error_ = connection_.PutContainer(name_, headers);
  }
}

ScratchContainer::~ScratchContainer() {
  // Only the login is tested, so a container whose PUT failed gets a delete attempt too.
  if (connection_.Authenticated()) RemoveContainer(connection_, name_);
}

SwiftEnv ShortTokenSwift(int token_life) {
  const char* p = std::getenv("VESK_TEST_SWIFT_SHORT_PORT");
  std::string port = (p && *p) ? p : "8089";
  std::string cmd =
      Format("bash '%s/scripts/swift-dev.sh' proxy %s %d >&2", VESK_SOURCE_DIR, port, static_cast<int64_t>(token_life));
  SwiftEnv env;
  // A non-zero exit leaves the fields empty; ShortTokenConnection() takes the empty auth as the
  // sign of failure.
  if (std::system(cmd.c_str()) != 0) return env;
  env.auth = "http://127.0.0.1:" + port + "/auth/v1.0";
  env.user = "test:short";
  env.key = "testing";
  return env;
}

void Gate::Wait() {
  std::unique_lock<std::mutex> lock(mu_);
  // The predicate covers spurious wake-ups and an Open() that came before the wait.
  cv_.wait_for(lock, std::chrono::seconds(20), [&] { return open_; });
}

void Gate::Open() {
  std::lock_guard<std::mutex> lock(mu_);
  open_ = true;
  cv_.notify_all();
}

FakeServer::FakeServer() {
  // One request per connection: an idle kept-alive connection would hold up stop() for the
  // server's keep-alive time.
  server_.set_keep_alive_max_count(1);
}

FakeServer::~FakeServer() {
  server_.stop();
  // A Start() that could not bind left no thread to join.
  if (thread_.joinable()) thread_.join();
}

void FakeServer::Start(int port) {
  if (port == 0) {
    port_ = server_.bind_to_any_port("127.0.0.1");
  } else if (server_.bind_to_port("127.0.0.1", port)) {
    port_ = port;
  } else {
    ADD_FAILURE() << "port " << port << " cannot be bound";
    return;
  }
  // The port is bound before the thread starts, so port_ and url() are already final here.
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!server_.is_running() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

std::string FakeServer::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

int ClosedPort() {
  // The port number is copied out before the probe's destructor stops the server.
  FakeServer probe;
  probe.Start();
  return probe.port();
}

bool WaitUntilTokenRefused(const Connection& connection, const std::string& container, const std::string& token,
                           std::chrono::seconds limit) {
  auto refused = [&] {
    HttpRequest probe;
    probe.method = "HEAD";
    probe.url = connection.StorageUrl() + "/" + container;
    probe.headers["X-Auth-Token"] = token;
    auto r = HttpDo(probe);
    // A transport failure or any other status counts as not refused yet, so polling goes on.
    return r.ok() && r.value().status == 401;
  };
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!refused()) {
    // The deadline is tested after a probe, so even a zero limit asks once.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return true;
}

}  // namespace vesk::test
