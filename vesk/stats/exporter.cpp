/*
 * Serves a metrics registry over HTTP and runs the exporter from start-up to the end of serving.
 * RunExporter waits for the log, derives the instance identifier, registers the collector, then
 * binds and serves on the calling thread; each request for "/metrics" gathers the registry afresh.
 * Bind has to succeed before Serve. Serve and Stop coordinate through atomic flags and a mutex, so
 * that a stop asked for during start-up still takes effect.
 */
#include "vesk/stats/exporter.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <httplib.h>

#include "vesk/base/logging.h"
#include "vesk/platform/socket.h"
#include "vesk/stats/diagnostic_collector.h"

namespace vesk {
namespace {

// The listener's options (the port held exclusively, IPv4 on an IPv6 socket too) replace the
// library's default, whose SO_REUSEPORT would let a second listener share a taken port.
void ListenerOptions(socket_t sock) { platform::SetListenerOptions(static_cast<platform::NativeSocket>(sock)); }

}  // namespace

MetricsEndpoint::MetricsEndpoint(const metrics::Registry& registry)
    : registry_(registry), server_(std::make_unique<httplib::Server>()) {
  // Has to be set before Bind, because the library applies the options while it creates the
  // socket.
  server_->set_socket_options(ListenerOptions);
  server_->Get("/metrics", [this](const httplib::Request&, httplib::Response& res) {
    res.set_content(metrics::TextFormat(registry_.Gather()), metrics::kTextContentType);
  });
  server_->set_error_handler([](const httplib::Request&, httplib::Response& res) {
    if (res.status == 404) res.set_content("404 page not found\n", "text/plain; charset=utf-8");
  });
}

MetricsEndpoint::~MetricsEndpoint() {
  if (port_ > 0 && !served_.load()) {
    // The server closes its listening socket only when it stops serving: serve briefly so
    // that a port bound but never served is released.
    std::atomic<bool> done{false};
    // The done flag covers a listen that returns before the loop below ever sees the server
    // running; without it that loop would spin forever.
    std::thread t([&] {
      server_->listen_after_bind();
      done.store(true);
    });
    while (!server_->is_running() && !done.load()) std::this_thread::yield();
    server_->stop();
    t.join();
    return;
  }
  Stop();
}

bool ParseListenAddress(const std::string& text, ListenAddress* out) {
  ListenAddress a;
  // Splitting at the last colon keeps an IPv6 host whole: "[::1]:9988" gives "[::1]" and "9988",
  // and the brackets then come off.
  size_t colon = text.rfind(':');
  if (colon == std::string::npos) {
    a.port = text;
  } else {
    a.host = text.substr(0, colon);
    a.port = text.substr(colon + 1);
    if (a.host.size() >= 2 && a.host.front() == '[' && a.host.back() == ']')
      a.host = a.host.substr(1, a.host.size() - 2);
    if (a.host.empty()) return false;
  }
  // Five digits may still be too large: "99999" passes here and is refused by the range check in
  // Bind.
  if (a.port.empty() || a.port.size() > 5 || a.port.find_first_not_of("0123456789") != std::string::npos) return false;
  if (out) *out = a;
  return true;
}

Error MetricsEndpoint::Bind(const std::string& option) {
  port_text_ = option;
  std::string port = option;
  std::string only_host;
  // An option that has a colon but does not parse stays whole in port, so the number check below
  // refuses it: for "9988:" strtol stops at the colon.
  if (ListenAddress a; option.find(':') != std::string::npos && ParseListenAddress(option, &a)) {
    port = a.port;
    only_host = a.host;
  }
  char* end = nullptr;
  // strtol sets errno on overflow but does not clear it on success, so an old value would reject a
  // good port.
  errno = 0;
  long n = std::strtol(port.c_str(), &end, 10);
  if (port.empty() || *end != '\0' || errno != 0 || n < 0 || n > 65535)
    return Error(Format("listen tcp: address %s: invalid port", port));
  // Tried in order. The IPv6 wildcard comes first because the listener options make it take IPv4
  // too; a given host replaces both candidates.
  std::vector<std::string> hosts = {"::", "0.0.0.0"};
  if (!only_host.empty()) hosts = {only_host};
  for (const std::string& h : hosts) {
    const char* host = h.c_str();
    // Cleared so that the code read after the bind belongs to this attempt.
    platform::ClearSocketError();
    int bound = 0;
    if (n == 0) {
      bound = server_->bind_to_any_port(host);
    } else {
      bound = server_->bind_to_port(host, static_cast<int>(n)) ? static_cast<int>(n) : -1;
    }
    int err = platform::LastSocketError();
    if (bound > 0) {
      port_ = bound;
      return Error();
    }
    // Without IPv6 on the machine, fall back to every IPv4 address.
    if (err != EAFNOSUPPORT && err != EADDRNOTAVAIL)
      return Error(Format("listen tcp :%s: bind: %s", port, platform::SocketErrorText(err)));
  }
  return Error(Format("listen tcp :%s: bind: %s", port, platform::SocketErrorText(EAFNOSUPPORT)));
}

Error MetricsEndpoint::Serve() {
  served_.store(true);
  // serving_ is raised before stop_requested_ is read, while Stop sets stop_requested_ before it
  // reads serving_. At least one side therefore sees the other: either Serve returns here or Stop
  // waits for the server to run.
  serving_.store(true);
  if (stop_requested_.load()) {
    serving_.store(false);
    return Error();
  }
  bool ok = server_->listen_after_bind();
  // Read at once, before the lock or a later call can change it.
  int err = platform::LastSocketError();
  { std::lock_guard<std::mutex> lock(stop_mu_); }  // a Stop in progress finishes first
  serving_.store(false);
  if (stop_requested_.load()) return Error();
  return Error(ok ? Format("http: Server closed on port %s", port_text_)
                  : Format("accept tcp :%s: %s", port_text_, platform::SocketErrorText(err)));
}

void MetricsEndpoint::Stop() {
  stop_requested_.store(true);
  // A Serve that has begun must be running before the server can be told to stop.
  while (serving_.load() && !server_->is_running()) std::this_thread::yield();
  std::lock_guard<std::mutex> lock(stop_mu_);
  server_->stop();
}

std::string InstanceId(const std::vector<platform::NetInterface>& interfaces) {
  for (auto& ni : interfaces)
    if (!ni.hardware_addr.empty()) return platform::HardwareAddrString(ni.hardware_addr);
  return {};
}

Error RunExporter(const std::string& port, const ExporterHooks& hooks) {
  while (!log::Ready()) {
    if (hooks.wait_step)
      hooks.wait_step();
    else
      std::this_thread::sleep_for(std::chrono::seconds(2));
  }

  auto listed = hooks.list_interfaces ? hooks.list_interfaces() : platform::ListInterfaces();
  if (!listed.ok()) VLOG_ERROR("fail to get net interfaces: %v", listed.error());
  // A failed listing is not fatal; the identifier is then empty, as when no interface has an
  // address.
  std::string uuid = listed.ok() ? InstanceId(listed.value()) : std::string();
  VLOG_INFO("Enable Prometheus exporter on port: %s, Vesk UUID: %s", port, uuid);

  metrics::Registry& registry = hooks.registry ? *hooks.registry : metrics::DefaultRegistry();
  // Registered before the port is bound, so that the first scrape already finds the collector. It
  // stays registered if the bind fails, and a second run on the same registry is then refused for
  // duplicate names.
  if (Error err = registry.Register(NewDiagnosticCollector(uuid)); !err.ok()) {
    VLOG_ERROR("%s", err.message());
    return err;
  }

  MetricsEndpoint endpoint(registry);
  if (Error err = endpoint.Bind(port); !err.ok()) {
    VLOG_ERROR("%s", err.message());
    return Error();
  }
  if (hooks.on_serving) hooks.on_serving(endpoint);
  if (Error err = endpoint.Serve(); !err.ok()) VLOG_ERROR("%s", err.message());
  return Error();
}

Error InitPrometheus(const std::string& port) { return RunExporter(port, ExporterHooks{}); }

}  // namespace vesk
