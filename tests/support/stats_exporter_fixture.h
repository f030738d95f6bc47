// Test helper: runs the metrics exporter on its own thread at a free port with a fresh metrics
// registry (process figures included) and fake network interfaces, and stops it at the end.
// Owned and driven by one test thread.
#pragma once

#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "vesk/stats/exporter.h"
#include "vesk/stats/metrics.h"

namespace vesk::test {

// The identifier the fake interfaces give.
inline constexpr const char* kFakeUuid = "00:1a:2b:3c:4d:5e";

// Interfaces as a machine lists them: loopback and a tunnel without hardware address first.
std::vector<platform::NetInterface> FakeInterfaces();

class ExporterRun {
 public:
  ExporterRun();
  ~ExporterRun();  // stops the endpoint and joins the thread

  // Hooks used by Start; tests may change them before.
  ExporterHooks hooks;
  // Starts RunExporter(port, hooks); returns the bound port, or 0 when the exporter returned
  // without serving (within 20 s).
  int Start(const std::string& port = "0");
  // Waits until RunExporter has returned (true) or 20 s passed.
  bool WaitReturned();
  // What RunExporter returned (read after WaitReturned).
  const Error& Returned() const { return returned_error_; }
  void Stop();
  metrics::Registry& registry() { return *registry_; }

 private:
  std::unique_ptr<metrics::Registry> registry_;
  std::thread thread_;
  std::atomic<MetricsEndpoint*> endpoint_{nullptr};
  std::promise<int> bound_;
  std::promise<void> returned_;
  std::shared_future<void> returned_future_;
  Error returned_error_;
};

}  // namespace vesk::test
