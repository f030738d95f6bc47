// Checker pass over 1000 unchanged 64 KiB files whose objects already match: lists the
// container, stats and hashes every file, logs at info level as in production. Needs the local
// Swift (scripts/swift-dev.sh start). Prints the time of each pass and the median.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "vesk/base/logging.h"
#include "vesk/folder/checker.h"
#include "vesk/folder/registry.h"
#include "vesk/folder/upload.h"
#include "vesk/stats/statistic.h"
#include "vesk/store/connection.h"

using namespace vesk;

namespace {

std::string Env(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return (v && *v) ? v : fallback;
}

}  // namespace

int main(int argc, char** argv) {
  const int files = argc > 1 ? std::atoi(argv[1]) : 1000;
  const size_t size = 64 * 1024;
  const int passes = 5;

  char tmpl[] = "/tmp/vesk-checker-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const std::string root = tmpl;
  log::LogInit(root + ".log", "info");

  std::mt19937_64 gen(42);
  std::string block(size, '\0');
  for (int i = 0; i < files; ++i) {
    for (auto& c : block) c = static_cast<char>(gen());
    std::ofstream(root + "/file-" + std::to_string(i) + ".bin", std::ios::binary) << block;
  }

  Connection conn(Env("VESK_TEST_SWIFT_USER", "test:tester"), Env("VESK_TEST_SWIFT_KEY", "testing"),
                  Env("VESK_TEST_SWIFT_AUTH", "http://127.0.0.1:8080/auth/v1.0"), "vesk-bench");
  if (Error err = conn.LogIn()) {
    std::fprintf(stderr, "local Swift not reachable: %s\n", err.message().c_str());
    return 1;
  }
  const std::string container = "vesk-bench-checker-" + std::to_string(::getpid());
  (void)conn.PutContainer(container, {});
  (void)conn.PutContainer(".segment_" + container, {});

  Config config;
  config.Concurrency = 4;
  config.Checker_interval = "5m";
  Folder folder;
  folder.Name = folder.Fullpath = root;
  folder.Container = container;
  folder.Segment_container = ".segment_" + container;
  config.Objects.push_back(folder);
  const std::string cfg = root + "/bench.conf";
  StatsRegistry::Instance().Create(cfg)->Add(root);
  Uploader(cfg, config.Concurrency, conn);

  Checker checker(0, cfg, conn, folder, config);
  auto t0 = std::chrono::steady_clock::now();
  checker.Pass();  // uploads everything
  UploadQueues::Get(cfg)->WaitIdle({});
  double setup = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  auto stat = FindStatistic(cfg, root);
  std::printf("setup: %d files of %zu bytes uploaded in %.2f s (%lld uploads)\n", files, size, setup,
              static_cast<long long>(stat->Uploads.Successes.load()));

  std::vector<double> times;
  const auto queued_before = stat->Triggers.Checker.load();
  for (int p = 0; p < passes; ++p) {
    auto start = std::chrono::steady_clock::now();
    checker.Pass();
    times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    std::printf("pass %d: %.3f s\n", p + 1, times.back());
  }
  const auto queued = stat->Triggers.Checker.load() - queued_before;
  std::sort(times.begin(), times.end());
  std::printf("checker pass over %d unchanged files: median %.3f s (min %.3f, max %.3f); files queued: %lld\n",
              files, times[times.size() / 2], times.front(), times.back(), static_cast<long long>(queued));

  for (const auto& name : conn.ListObjectNames(container).value()) (void)conn.DeleteObject(container, name);
  StorageRequest del;
  del.method = "DELETE";
  for (const auto& c : {container, ".segment_" + container}) {
    del.container = c;
    (void)conn.Do(del);
  }
  std::filesystem::remove_all(root);
  std::filesystem::remove(root + ".log");
  return 0;
}
