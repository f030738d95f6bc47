#include "vesk/stats/exporter.h"

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <httplib.h>

#include "vesk/base/logging.h"
#include "vesk/stats/diagnostic_collector.h"

namespace vesk {
namespace {

std::string ErrnoText(int err) {
#if defined(_WIN32)
  // The C runtime has no texts for the socket errors.
  if (err == EADDRINUSE) return "address already in use";
  if (err == EADDRNOTAVAIL) return "cannot assign requested address";
  if (err == EAFNOSUPPORT) return "address family not supported by protocol";
#endif
  std::string s = err ? std::strerror(err) : "unknown error";
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

// Only SO_REUSEADDR: the library's default SO_REUSEPORT would let a second listener share a
// port that is taken (on Windows, where SO_REUSEADDR itself allows that, the port is held
// exclusively). IPv6 sockets also accept IPv4 connections.
void ListenerOptions(socket_t sock) {
  int yes = 1, no = 0;
#if defined(_WIN32)
  ::setsockopt(sock, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes), sizeof yes);
  ::setsockopt(sock, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&no), sizeof no);
#else
  ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  ::setsockopt(sock, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
#endif
}

// The errno value of the last failed socket call.
int LastSocketError() {
#if defined(_WIN32)
  switch (::WSAGetLastError()) {
    case WSAEADDRINUSE:
      return EADDRINUSE;
    case WSAEADDRNOTAVAIL:
      return EADDRNOTAVAIL;
    case WSAEAFNOSUPPORT:
      return EAFNOSUPPORT;
    case WSAEACCES:
      return EACCES;
    case 0:
      return errno;
    default:
      return EIO;
  }
#else
  return errno;
#endif
}

}  // namespace

MetricsEndpoint::MetricsEndpoint(const metrics::Registry& registry)
    : registry_(registry), server_(std::make_unique<httplib::Server>()) {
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

Error MetricsEndpoint::Bind(const std::string& port) {
  port_text_ = port;
  char* end = nullptr;
  errno = 0;
  long n = std::strtol(port.c_str(), &end, 10);
  if (port.empty() || *end != '\0' || errno != 0 || n < 0 || n > 65535)
    return Error(Format("listen tcp: address %s: invalid port", port));
  for (const char* host : {"::", "0.0.0.0"}) {
    errno = 0;
#if defined(_WIN32)
    ::WSASetLastError(0);
#endif
    int bound = 0;
    if (n == 0) {
      bound = server_->bind_to_any_port(host);
    } else {
      bound = server_->bind_to_port(host, static_cast<int>(n)) ? static_cast<int>(n) : -1;
    }
    int err = LastSocketError();
    if (bound > 0) {
      port_ = bound;
      return Error();
    }
    // Without IPv6 on the machine, fall back to every IPv4 address.
    if (err != EAFNOSUPPORT && err != EADDRNOTAVAIL)
      return Error(Format("listen tcp :%s: bind: %s", port, ErrnoText(err)));
  }
  return Error(Format("listen tcp :%s: bind: %s", port, ErrnoText(EAFNOSUPPORT)));
}

Error MetricsEndpoint::Serve() {
  served_.store(true);
  serving_.store(true);
  if (stop_requested_.load()) {
    serving_.store(false);
    return Error();
  }
  bool ok = server_->listen_after_bind();
  int err = LastSocketError();
  { std::lock_guard<std::mutex> lock(stop_mu_); }  // a Stop in progress finishes first
  serving_.store(false);
  if (stop_requested_.load()) return Error();
  return Error(ok ? Format("http: Server closed on port %s", port_text_)
                  : Format("accept tcp :%s: %s", port_text_, ErrnoText(err)));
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
  std::string uuid = listed.ok() ? InstanceId(listed.value()) : std::string();
  VLOG_INFO("Enable Prometheus exporter on port: %s, Vesk UUID: %s", port, uuid);

  metrics::Registry& registry = hooks.registry ? *hooks.registry : metrics::DefaultRegistry();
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
