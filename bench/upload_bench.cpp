// Upload throughput against the local Swift: a 1 GiB file as a Static Large Object with
// 100 MiB segments, and eight 64 MiB files (single PUTs) one after another and four at a time;
// a plain curl PUT of the 1 GiB file for reference. Each run happens in a child process so its
// CPU time and peak resident memory are its own. Prints wall time, CPU seconds per GiB and
// peak RSS. Usage: upload_bench [work folder] [repeats]
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "vesk/base/logging.h"
#include "vesk/config/config.h"
#include "vesk/store/connection.h"
#include "vesk/store/swift_object.h"

namespace {

constexpr uint64_t kGiB = 1ull << 30;
constexpr uint64_t kMiB = 1ull << 20;

std::string Env(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return (v && *v) ? v : fallback;
}

vesk::Connection Login() {
  vesk::Connection conn(Env("VESK_TEST_SWIFT_USER", "test:tester"), Env("VESK_TEST_SWIFT_KEY", "testing"),
                        Env("VESK_TEST_SWIFT_AUTH", "http://127.0.0.1:8080/auth/v1.0"), "vesk-bench");
  vesk::Error err = conn.LogIn();
  if (err) {
    std::fprintf(stderr, "login failed: %s\n", err.message().c_str());
    std::exit(2);
  }
  return conn;
}

void MakeFile(const std::string& path, uint64_t size, uint64_t seed) {
  if (std::filesystem::exists(path) && std::filesystem::file_size(path) == size) return;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::mt19937_64 gen(seed);
  std::vector<uint64_t> block(kMiB / 8);
  for (uint64_t done = 0; done < size; done += kMiB) {
    for (auto& w : block) w = gen();
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(std::min(kMiB, size - done)));
  }
}

struct Figures {
  double wall = 0;
  double cpu = 0;
  long max_rss_kb = 0;
  bool ok = false;
};

double Seconds(const timeval& tv) { return tv.tv_sec + tv.tv_usec / 1e6; }

// Runs `work` in a child process; wall time measured around it, CPU and peak RSS from the
// child's resource usage.
Figures InChild(const std::function<bool()>& work) {
  int fds[2];
  if (::pipe(fds) != 0) std::exit(2);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    auto start = std::chrono::steady_clock::now();
    bool ok = work();
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    char msg[64];
    int n = std::snprintf(msg, sizeof msg, "%d %.6f", ok ? 1 : 0, wall);
    (void)!::write(fds[1], msg, static_cast<size_t>(n));
    ::_exit(0);
  }
  ::close(fds[1]);
  char buf[64] = {};
  (void)!::read(fds[0], buf, sizeof buf - 1);
  ::close(fds[0]);
  int status = 0;
  rusage ru{};
  ::wait4(pid, &status, 0, &ru);
  Figures f;
  int ok = 0;
  std::sscanf(buf, "%d %lf", &ok, &f.wall);
  f.ok = ok == 1 && WIFEXITED(status);
  f.cpu = Seconds(ru.ru_utime) + Seconds(ru.ru_stime);
  f.max_rss_kb = ru.ru_maxrss;
  return f;
}

void Print(const char* what, uint64_t bytes, const std::vector<Figures>& runs) {
  std::vector<Figures> sorted = runs;
  auto median = [&](auto key) {
    std::vector<double> v;
    for (const auto& r : sorted) v.push_back(key(r));
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  bool ok = std::all_of(runs.begin(), runs.end(), [](const Figures& f) { return f.ok; });
  double gib = static_cast<double>(bytes) / kGiB;
  double wall = median([](const Figures& f) { return f.wall; });
  double cpu = median([](const Figures& f) { return f.cpu; });
  double rss = median([](const Figures& f) { return static_cast<double>(f.max_rss_kb); });
  std::printf("%-42s %s  wall %6.2f s  %7.1f MB/s  CPU %5.2f s/GiB  peak RSS %6.1f MB  (median of %zu)\n", what,
              ok ? "ok  " : "FAIL", wall, bytes / kMiB / wall, cpu / gib, rss / 1024.0, runs.size());
  std::fflush(stdout);
}

vesk::SwiftObject Job(const std::string& container, const std::string& object, const std::string& path,
                      uint64_t seg_size) {
  vesk::Folder folder;
  folder.Container = container;
  folder.Segment_container = ".segment_" + container;
  folder.Fullpath = std::filesystem::path(path).parent_path().string();
  return vesk::newSwiftObject("bench.conf", folder, seg_size, object, path, std::make_shared<vesk::Headers>());
}

}  // namespace

int main(int argc, char** argv) {
  const std::string dir = argc > 1 ? argv[1] : "/tmp/vesk-upload-bench";
  const int repeats = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  std::filesystem::create_directories(dir);
  vesk::log::LogInit(dir + "/bench.log", "info");

  const std::string big = dir + "/big.bin";
  MakeFile(big, kGiB, 1);
  std::vector<std::string> smalls;
  for (int i = 0; i < 8; ++i) {
    smalls.push_back(dir + "/small-" + std::to_string(i) + ".bin");
    MakeFile(smalls.back(), 64 * kMiB, 100 + i);
  }

  vesk::Connection conn = Login();
  const std::string container = "bench-" + std::to_string(::getpid());
  const std::string segments = ".segment_" + container;
  (void)conn.PutContainer(container, {});
  (void)conn.PutContainer(segments, {});

  std::vector<Figures> runs;
  for (int r = 0; r < repeats; ++r) {
    runs.push_back(InChild([&] {
      vesk::Connection c = Login();
      return Job(container, "big.bin", big, 100 * kMiB).Put(c) == static_cast<int64_t>(kGiB);
    }));
  }
  Print("1 GiB as SLO, 100 MiB segments", kGiB, runs);

  runs.clear();
  for (int r = 0; r < repeats; ++r) {
    runs.push_back(InChild([&] {
      vesk::Connection c = Login();
      bool ok = true;
      for (size_t i = 0; i < smalls.size(); ++i) {
        ok &= Job(container, "small-" + std::to_string(i), smalls[i], 100 * kMiB).Put(c) ==
              static_cast<int64_t>(64 * kMiB);
      }
      return ok;
    }));
  }
  Print("8 x 64 MiB single PUTs, one at a time", 8 * 64 * kMiB, runs);

  runs.clear();
  for (int r = 0; r < repeats; ++r) {
    runs.push_back(InChild([&] {
      vesk::Connection c = Login();
      std::atomic<bool> ok{true};
      std::vector<std::thread> workers;
      for (int w = 0; w < 4; ++w) {
        workers.emplace_back([&, w] {
          vesk::Connection mine = c;
          for (size_t i = static_cast<size_t>(w); i < smalls.size(); i += 4) {
            if (Job(container, "small-" + std::to_string(i), smalls[i], 100 * kMiB).Put(mine) !=
                static_cast<int64_t>(64 * kMiB))
              ok = false;
          }
        });
      }
      for (auto& t : workers) t.join();
      return ok.load();
    }));
  }
  Print("8 x 64 MiB single PUTs, 4 workers", 8 * 64 * kMiB, runs);

  // Reference: curl streaming the file in one PUT, no hashing on the client.
  runs.clear();
  const std::string url = conn.StorageUrl() + "/" + container + "/curl.bin";
  for (int r = 0; r < repeats; ++r) {
    runs.push_back(InChild([&] {
      std::string cmd = "curl -sS -f -o /dev/null -X PUT -T '" + big + "' -H 'X-Auth-Token: " + conn.Token() +
                        "' '" + url + "'";
      return std::system(cmd.c_str()) == 0;
    }));
  }
  Print("reference: curl PUT of 1 GiB (no hashing)", kGiB, runs);

  // Clean up the objects and the containers.
  for (const std::string& c : {container, segments}) {
    auto names = conn.ListObjectNames(c);
    for (const auto& n : names.value()) (void)conn.DeleteObject(c, n);
    vesk::StorageRequest del;
    del.method = "DELETE";
    del.container = c;
    (void)conn.Do(del);
  }
  return 0;
}
