// The metrics exporter: serves every watched folder's counters on "/metrics" in the text
// exposition format. InitPrometheus runs on a thread of its own for the life of the process.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "vesk/base/error.h"
#include "vesk/platform/netif.h"
#include "vesk/stats/metrics.h"

namespace httplib {
class Server;
}

namespace vesk {

// Waits for the process log, then serves "/metrics" on every local address at `port`.
// Returns only when serving ends (for example when the port is taken); the error is logged.
// Returns an error only for a failure that must end the process (the caller ends it).
[[nodiscard]] Error InitPrometheus(const std::string& port);

// The listen address of an exporter option: "PORT" (every address) or "ADDR:PORT" with an IPv4
// address, a host name or an IPv6 address in brackets ("[::1]:9988"). False when the text is
// neither (an empty text, "off", a port that is not a decimal number).
struct ListenAddress {
  std::string host;  // empty: every local address
  std::string port;  // decimal digits
};
bool ParseListenAddress(const std::string& text, ListenAddress* out);

// The HTTP side of the exporter: "/metrics" answers with the registry's text exposition, any
// other path with 404. Serve runs on the caller's thread and answers requests on the server's
// own worker threads (several scrapes may run at once); Stop may be called from any thread.
class MetricsEndpoint {
 public:
  // `registry` must outlive the endpoint.
  explicit MetricsEndpoint(const metrics::Registry& registry);
  ~MetricsEndpoint();
  MetricsEndpoint(const MetricsEndpoint&) = delete;
  MetricsEndpoint& operator=(const MetricsEndpoint&) = delete;

  // Binds every local address (IPv6 and IPv4) at `port`; "0" picks a free port. The error
  // reads like "listen tcp :9988: bind: address already in use".
  [[nodiscard]] Error Bind(const std::string& port);
  // The bound port (after a successful Bind).
  int port() const { return port_; }
  // Serves until Stop; an error when serving ends for another reason.
  [[nodiscard]] Error Serve();
  void Stop();

 private:
  const metrics::Registry& registry_;
  std::unique_ptr<httplib::Server> server_;
  std::string port_text_;
  int port_ = 0;
  std::atomic<bool> stop_requested_{false};
  std::atomic<bool> serving_{false};  // Serve has begun and not yet returned
  std::atomic<bool> served_{false};   // Serve has been called
  std::mutex stop_mu_;                // held by Stop while it tells the server; Serve waits for it before returning
};

// What InitPrometheus takes from its surroundings; tests replace parts of it.
struct ExporterHooks {
  // One wait step while the log is not open yet (default: sleep 2 seconds).
  std::function<void()> wait_step;
  // The interface list (default: platform::ListInterfaces).
  std::function<Result<std::vector<platform::NetInterface>>()> list_interfaces;
  // Where the collector is registered (default: metrics::DefaultRegistry()).
  metrics::Registry* registry = nullptr;
  // Called once the endpoint is bound, before serving starts (tests learn the port here and
  // may keep the pointer to stop it; it stays valid until RunExporter returns).
  std::function<void(MetricsEndpoint&)> on_serving;
};

// InitPrometheus with its surroundings given. A registration failure is returned: the process
// must end (the top layer ends it); a port that cannot be bound or served is only logged.
[[nodiscard]] Error RunExporter(const std::string& port, const ExporterHooks& hooks);

// The instance identifier: the hardware address of the first interface that has one, as
// lower-case hex with colons; empty when none has.
std::string InstanceId(const std::vector<platform::NetInterface>& interfaces);

}  // namespace vesk
