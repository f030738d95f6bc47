#include "tests/support/stats_exporter_fixture.h"

#include <chrono>

// ThreadSanitizer builds read these. cpp-httplib comes as a shared library built without
// instrumentation: the sanitizer sees the memory functions it calls but none of its own
// accesses, so those calls are left out. Our code running on its threads is still checked.
extern "C" const char* __tsan_default_suppressions() { return "called_from_lib:libcpp-httplib.so\n"; }

namespace vesk::test {

std::vector<platform::NetInterface> FakeInterfaces() {
  return {
      {1, "lo", {}},
      {2, "tun0", {}},
      {3, "eth0", {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E}},
      {4, "eth1", {0x02, 0x42, 0xAC, 0x11, 0x00, 0x02}},
  };
}

ExporterRun::ExporterRun() : registry_(std::make_unique<metrics::Registry>()) {
  (void)registry_->Register(std::make_shared<metrics::ProcessCollector>());
  hooks.wait_step = [] { std::this_thread::sleep_for(std::chrono::milliseconds(5)); };
  hooks.list_interfaces = [] { return Result<std::vector<platform::NetInterface>>(FakeInterfaces()); };
  returned_future_ = returned_.get_future().share();
}

ExporterRun::~ExporterRun() { Stop(); }

int ExporterRun::Start(const std::string& port) {
  auto bound = bound_.get_future();
  ExporterHooks h = hooks;
  h.registry = registry_.get();
  h.on_serving = [this](MetricsEndpoint& e) {
    endpoint_.store(&e);
    bound_.set_value(e.port());
  };
  thread_ = std::thread([this, h, port] {
    returned_error_ = RunExporter(port, h);
    returned_.set_value();
  });
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    if (bound.wait_for(std::chrono::milliseconds(10)) == std::future_status::ready) return bound.get();
    if (returned_future_.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready) return 0;
  }
  return 0;
}

bool ExporterRun::WaitReturned() {
  if (!thread_.joinable()) return true;
  return returned_future_.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
}

void ExporterRun::Stop() {
  if (!thread_.joinable()) return;
  // The endpoint lives until RunExporter returns, which needs this Stop when it serves.
  if (returned_future_.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready)
    if (auto* e = endpoint_.load()) e->Stop();
  thread_.join();
}

}  // namespace vesk::test
