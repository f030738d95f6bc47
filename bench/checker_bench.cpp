// Checker passes over unchanged files whose objects already match, without the hash cache,
// with a fresh one (cold) and with a filled one (warm). Logs at info level as in production.
//   small:   1000 files of 64 KiB against the local Swift (scripts/swift-dev.sh start);
//   large:   20 files of 256 MiB;
//   million: 100,000 small files in 100 subfolders, then 1,000,000 in 1000: wall time, CPU, peak RSS
//            and bytes per file of one warm pass each, so that the growth can be read.
// The large and million folders (and the million folder's hash cache) are created once and kept
// between runs under the build folder (VESK_BENCH_DATA); their container listings come from a small HTTP server in a
// child process that answers the JSON listing format in pages of at most 10,000 (the cluster is not what is measured
// there). Prints figures; nothing here is a test. Usage: checker_bench [small] [large] [million]   (default: all three)
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "vesk/base/logging.h"
#include "vesk/folder/checker.h"
#include "vesk/folder/registry.h"
#include "vesk/folder/upload.h"
#include "vesk/stats/statistic.h"
#include "vesk/store/connection.h"
#include "vesk/store/swift_object.h"

using namespace vesk;

namespace {

constexpr uint64_t kMiB = 1ull << 20;
constexpr int kServerPage = 10000;

std::string Env(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return (v && *v) ? v : fallback;
}

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM").
long StatusKiB(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string want = std::string(field) + ":";
  while (std::getline(in, line))
    if (line.compare(0, want.size(), want) == 0) return std::atol(line.c_str() + want.size());
  return -1;
}

// CPU seconds (user + system) of this process so far.
double CpuSeconds() {
  struct rusage ru {};
  ::getrusage(RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Seconds between the first log lines of the checker's phases in `log` (whole seconds).
std::string Phases(const std::string& log) {
  std::ifstream in(log);
  std::string line;
  std::vector<std::pair<std::string, std::string>> marks = {
      {"checking ", ""}, {"files matched", ""}, {"Listing ", ""}, {" objects\n", ""}, {"Checked 1 of", ""}};
  std::string last_time;
  while (std::getline(in, line)) {
    if (line.size() < 30) continue;
    const std::string time = line.substr(line.find(' ') + 12, 8);  // hh:mm:ss
    last_time = time;
    for (auto& [needle, at] : marks)
      if (at.empty() && (line + "\n").find(needle) != std::string::npos) at = time;
  }
  auto secs = [](const std::string& t) {
    return t.size() < 8 ? 0
                        : std::stoi(t.substr(0, 2)) * 3600 + std::stoi(t.substr(3, 2)) * 60 + std::stoi(t.substr(6, 2));
  };
  // A pass that merges the listing with its files compares while the pages arrive.
  if (secs(marks[4].second) < secs(marks[3].second))
    return Format("walk %ds, listing and comparing %ds", secs(marks[1].second) - secs(marks[0].second),
                  secs(last_time) - secs(marks[2].second));
  return Format("walk %ds, listing %ds, comparing %ds", secs(marks[1].second) - secs(marks[0].second),
                secs(marks[3].second) - secs(marks[2].second), secs(last_time) - secs(marks[4].second));
}

// Starts a new peak: VmHWM is set back to the current RSS.
void ResetPeak() {
  int fd = ::open("/proc/self/clear_refs", O_WRONLY);
  if (fd < 0) return;
  (void)!::write(fd, "5", 1);
  ::close(fd);
}

// ---- the listing server ------------------------------------------------------------------

struct Listed {
  std::string name;
  int64_t bytes = 0;
  std::string hash;
};

// Serves auth v1 and the JSON listing of each container from `containers` (names sorted),
// honouring limit (at most 10,000) and marker like the cluster. Runs in a child process made
// before the benchmark starts any thread; returns the port, or 0.
struct ListingServer {
  pid_t pid = -1;
  int port = 0;

  ListingServer(const std::function<std::map<std::string, std::vector<Listed>>()>& make) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid = ::fork();
    if (pid < 0) return;
    if (pid == 0) {
      ::close(fds[0]);
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      Serve(make(), fds[1]);
      std::_Exit(0);
    }
    ::close(fds[1]);
    if (::read(fds[0], &port, sizeof port) != static_cast<ssize_t>(sizeof port)) port = 0;
    ::close(fds[0]);
  }
  ~ListingServer() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  }
  std::string AuthUrl() const { return "http://127.0.0.1:" + std::to_string(port) + "/auth/v1.0"; }

  static void Serve(std::map<std::string, std::vector<Listed>> containers, int port_fd) {
    httplib::Server server;
    int port = 0;
    server.Get("/auth/v1.0", [&](const httplib::Request&, httplib::Response& res) {
      res.set_header("X-Storage-Url", "http://127.0.0.1:" + std::to_string(port) + "/v1/AUTH_bench");
      res.set_header("X-Auth-Token", "AUTH_tk_bench");
      res.status = 200;
    });
    server.Get(R"(/v1/AUTH_bench/([^/]+))", [&](const httplib::Request& req, httplib::Response& res) {
      auto it = containers.find(req.matches[1]);
      if (it == containers.end()) {
        res.status = 404;
        return;
      }
      const auto& entries = it->second;
      size_t limit = kServerPage;
      if (req.has_param("limit")) limit = std::min<size_t>(limit, std::stoul(req.get_param_value("limit")));
      const std::string marker = req.get_param_value("marker");
      auto from = std::upper_bound(entries.begin(), entries.end(), marker,
                                   [](const std::string& m, const Listed& e) { return m < e.name; });
      std::string body = "[";
      for (size_t n = 0; from != entries.end() && n < limit; ++from, ++n) {
        if (n) body += ",";
        body += "{\"hash\": \"" + from->hash +
                "\", \"last_modified\": \"2024-01-01T00:00:00.000000\", \"bytes\": " + std::to_string(from->bytes) +
                ", \"name\": \"" + from->name + "\", \"content_type\": \"application/octet-stream\"}";
      }
      body += "]";
      res.status = 200;
      res.set_content(body, "application/json; charset=utf-8");
    });
    port = server.bind_to_any_port("127.0.0.1");
    (void)!::write(port_fd, &port, sizeof port);
    ::close(port_fd);
    server.listen_after_bind();
  }
};

// ---- the folders ---------------------------------------------------------------------------

const std::string kData = VESK_BENCH_DATA;
constexpr int kMillionPerDir = 1000;
// The many-file folders: name, subfolders of kMillionPerDir files.
struct ManyFiles {
  const char* tag;
  int dirs;
};
constexpr ManyFiles kManyFiles[] = {{"hundredk", 100}, {"million", 1000}};
constexpr int kLargeFiles = 20;
constexpr uint64_t kLargeSize = 256 * kMiB;

std::string MillionName(int d, int f) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "d%04d/f%04d", d, f);
  return buf;
}
std::string MillionContent(const std::string& name) { return "vesk checker bench " + name + "\n"; }

// `dirs` subfolders of 1000 small files; made once (a marker file says it is complete).
void MakeMillion(const std::string& root, int dirs) {
  const std::string done = root + ".complete";
  if (std::filesystem::exists(done)) return;
  std::printf("million: creating %d files under %s (once)\n", dirs * kMillionPerDir, root.c_str());
  std::fflush(stdout);
  auto t0 = std::chrono::steady_clock::now();
  for (int d = 0; d < dirs; ++d) {
    std::filesystem::create_directories(root + "/" + MillionName(d, 0).substr(0, 5));
    for (int f = 0; f < kMillionPerDir; ++f) {
      const std::string name = MillionName(d, f);
      std::ofstream(root + "/" + name, std::ios::binary) << MillionContent(name);
    }
  }
  std::ofstream(done) << "ok\n";
  std::printf("million: created in %.1f s\n", Seconds(t0));
}

std::vector<Listed> MillionListing(int dirs) {
  std::vector<Listed> out;
  out.reserve(dirs * kMillionPerDir);
  for (int d = 0; d < dirs; ++d)
    for (int f = 0; f < kMillionPerDir; ++f) {
      Listed e;
      e.name = MillionName(d, f);
      const std::string content = MillionContent(e.name);
      e.bytes = static_cast<int64_t>(content.size());
      e.hash = get_md5_from_bytes(content);
      out.push_back(std::move(e));
    }
  return out;
}

// 20 files of 256 MiB of pseudo-random bytes with their MD5s in MD5SUMS; made once.
void MakeLarge(const std::string& root) {
  const std::string sums = root + "/MD5SUMS";
  if (std::filesystem::exists(sums)) return;
  std::printf("large: creating %d files of %llu MiB under %s (once)\n", kLargeFiles,
              static_cast<unsigned long long>(kLargeSize / kMiB), root.c_str());
  std::fflush(stdout);
  std::filesystem::create_directories(root + "/files");
  std::ofstream list(sums + ".part");
  std::vector<uint64_t> block(kMiB / 8);
  for (int i = 0; i < kLargeFiles; ++i) {
    const std::string name = "large-" + std::to_string(i) + ".bin";
    std::ofstream out(root + "/files/" + name, std::ios::binary | std::ios::trunc);
    std::mt19937_64 gen(1000 + i);
    for (uint64_t done = 0; done < kLargeSize; done += kMiB) {
      for (auto& w : block) w = gen();
      out.write(reinterpret_cast<const char*>(block.data()), kMiB);
    }
    out.close();
    list << name << " " << get_md5(root + "/files/" + name) << "\n";
  }
  list.close();
  std::filesystem::rename(sums + ".part", sums);
}

std::vector<Listed> LargeListing(const std::string& root) {
  std::vector<Listed> out;
  std::ifstream in(root + "/MD5SUMS");
  Listed e;
  while (in >> e.name >> e.hash) {
    e.bytes = static_cast<int64_t>(kLargeSize);
    out.push_back(e);
  }
  std::sort(out.begin(), out.end(), [](const Listed& a, const Listed& b) { return a.name < b.name; });
  return out;
}

// ---- passes --------------------------------------------------------------------------------

struct Bench {
  std::string work;  // temporary: log, cache databases
  std::string cfg;
  Connection conn;
  Config config;
  Folder folder;

  std::unique_ptr<Checker> Make(const std::string& cache) {
    config.Hash_cache = cache;
    config.Objects = {folder};
    return std::make_unique<Checker>(0, cfg, conn, folder, config);
  }
  // One pass; returns its wall time and checks that nothing was queued.
  double Pass(Checker& checker) {
    auto stat = FindStatistic(cfg, folder.Fullpath);
    const auto queued = stat->Triggers.Checker.load();
    auto t0 = std::chrono::steady_clock::now();
    checker.Pass();
    const double s = Seconds(t0);
    if (stat->Triggers.Checker.load() != queued) std::printf("  (files queued: the folder and listing differ!)\n");
    return s;
  }
  // Passes without the cache (`off_passes`), with a fresh one at `db` (cold, one pass) and with
  // it filled (warm, three passes); medians.
  struct Times {
    double off, cold, warm;
  };
  Times OffColdWarm(const std::string& db, int off_passes) {
    auto median = [](std::vector<double> v) {
      std::sort(v.begin(), v.end());
      return v[v.size() / 2];
    };
    std::vector<double> off, warm;
    auto uncached = Make("off");
    for (int i = 0; i < off_passes; ++i) off.push_back(Pass(*uncached));
    auto cached = Make(db);
    const double cold = Pass(*cached);
    for (int i = 0; i < 3; ++i) warm.push_back(Pass(*cached));
    return {median(off), cold, median(warm)};
  }
  long DbBytes(const std::string& db) {
    std::error_code ec;
    auto n = std::filesystem::file_size(db, ec);
    return ec ? -1 : static_cast<long>(n);
  }
};

Bench Setup(const std::string& work, const std::string& tag, Connection conn, const std::string& root,
            const std::string& container, bool recursive) {
  Bench b;
  b.work = work;
  b.cfg = work + "/" + tag + ".conf";
  b.conn = std::move(conn);
  b.config.Concurrency = 4;
  b.config.Checker_interval = "5m";
  b.config.Recursive = recursive;
  b.folder.Name = b.folder.Fullpath = root;
  b.folder.Container = container;
  b.folder.Segment_container = ".segment_" + container;
  StatsRegistry::Instance().Create(b.cfg)->Add(root);
  Uploader(b.cfg, b.config.Concurrency);
  return b;
}

void RunSmall(const std::string& work) {
  const int files = 1000;
  const size_t size = 64 * 1024;
  const std::string root = work + "/small";
  std::filesystem::create_directories(root);
  std::mt19937_64 gen(42);
  std::string block(size, '\0');
  for (int i = 0; i < files; ++i) {
    for (auto& c : block) c = static_cast<char>(gen());
    std::ofstream(root + "/file-" + std::to_string(i) + ".bin", std::ios::binary) << block;
  }
  Connection conn(Env("VESK_TEST_SWIFT_USER", "test:tester"), Env("VESK_TEST_SWIFT_KEY", "testing"),
                  Env("VESK_TEST_SWIFT_AUTH", "http://127.0.0.1:8080/auth/v1.0"), "vesk-bench");
  if (Error err = conn.LogIn(); !err.ok()) {
    std::printf("small: local Swift not reachable (%s); skipped\n", err.message().c_str());
    return;
  }
  const std::string container = "vesk-bench-checker-" + std::to_string(::getpid());
  (void)conn.PutContainer(container, {});
  (void)conn.PutContainer(".segment_" + container, {});
  Bench b = Setup(work, "small", conn, root, container, false);

  auto t0 = std::chrono::steady_clock::now();
  b.Make("off")->Pass();  // uploads everything
  UploadQueues::Get(b.cfg)->WaitIdle({});
  std::printf("small: %d files of %zu bytes uploaded in %.2f s\n", files, size, Seconds(t0));

  const std::string db = work + "/small.db";
  const Bench::Times t = b.OffColdWarm(db, 3);
  std::printf("small: pass over %d unchanged 64 KiB files: cache off %.3f s, cold %.3f s, warm %.3f s (medians)\n",
              files, t.off, t.cold, t.warm);
  std::printf("small: database %ld bytes, %.1f KiB per thousand files\n", b.DbBytes(db),
              b.DbBytes(db) / 1024.0 / (files / 1000.0));

  std::vector<std::string> names;
  if (auto listed = conn.ListObjectNames(container); listed.ok()) names = std::move(listed.value());
  for (const auto& name : names) (void)conn.DeleteObject(container, name);
  StorageRequest del;
  del.method = "DELETE";
  for (const auto& c : {container, ".segment_" + container}) {
    del.container = c;
    (void)conn.Do(del);
  }
}

void RunLarge(const std::string& work, const ListingServer& server) {
  const std::string root = kData + "/large/files";
  Connection conn("bench", "bench", server.AuthUrl(), "vesk-bench");
  if (Error err = conn.LogIn(); !err.ok()) {
    std::printf("large: listing server not reachable (%s)\n", err.message().c_str());
    return;
  }
  Bench b = Setup(work, "large", conn, root, "large", false);
  const Bench::Times t = b.OffColdWarm(work + "/large.db", 1);
  std::printf("large: pass over %d unchanged 256 MiB files: cache off %.3f s, cold %.3f s, warm %.4f s (median)\n",
              kLargeFiles, t.off, t.cold, t.warm);
}

void RunMillion(const std::string& work, const ListingServer& server, const ManyFiles& many) {
  const std::string tag = many.tag;
  const std::string root = kData + "/" + tag;
  const int files = many.dirs * kMillionPerDir;
  Connection conn("bench", "bench", server.AuthUrl(), "vesk-bench");
  if (Error err = conn.LogIn(); !err.ok()) {
    std::printf("%s: listing server not reachable (%s)\n", tag.c_str(), err.message().c_str());
    return;
  }
  Bench b = Setup(work, tag, conn, root, tag, true);
  // The cache is kept beside the folder: the cold pass (hours of reading on a slow disk) runs
  // only when it is missing. Remove it to measure the cold pass again.
  const std::string db = kData + "/" + tag + ".hashcache.db";
  const bool warm_already = std::filesystem::exists(db);
  auto cached = b.Make(db);
  const long base = StatusKiB("VmRSS");  // before any pass
  if (!warm_already) {
    ResetPeak();
    const double cold = b.Pass(*cached);
    const long cold_peak = StatusKiB("VmHWM");
    std::printf("%s: cold pass %.1f s, peak RSS %.1f MB\n", tag.c_str(), cold, cold_peak / 1024.0);
    std::fflush(stdout);
  }

  const std::string log = work + "/" + tag + ".log";
  log::ResetForTest();
  log::LogInit(log, "info");
  ResetPeak();
  const double cpu = CpuSeconds();
  const double warm = b.Pass(*cached);
  const double warm_cpu = CpuSeconds() - cpu;
  const long peak = StatusKiB("VmHWM");
  const long file_backed = StatusKiB("RssFile");
  cached.reset();
  std::printf(
      "%s: warm pass over %d files: %.1f s (%.1f s of CPU; %s), peak RSS %.1f MB (%.1f MB before "
      "the first pass, %.1f MB of mapped files at the end): %.0f bytes per file\n",
      tag.c_str(), files, warm, warm_cpu, Phases(log).c_str(), peak / 1024.0, base / 1024.0, file_backed / 1024.0,
      (peak - base) * 1024.0 / files);
  std::printf("%s: database %.1f MB, %.1f KiB per thousand files\n", tag.c_str(), b.DbBytes(db) / 1e6,
              b.DbBytes(db) / 1024.0 / (files / 1000.0));
}

}  // namespace

int main(int argc, char** argv) {
  std::set<std::string> parts(argv + 1, argv + argc);
  if (parts.empty()) parts = {"small", "large", "million"};

  // The data folders and the listing server come first: the server is forked before any
  // thread exists.
  if (parts.count("million"))
    for (const auto& many : kManyFiles) MakeMillion(kData + "/" + many.tag, many.dirs);
  if (parts.count("large")) MakeLarge(kData + "/large");
  std::unique_ptr<ListingServer> server;
  if (parts.count("million") || parts.count("large")) {
    const bool large = parts.count("large") > 0, million = parts.count("million") > 0;
    server = std::make_unique<ListingServer>([large, million] {
      std::map<std::string, std::vector<Listed>> c;
      if (large) c["large"] = LargeListing(kData + "/large");
      if (million)
        for (const auto& many : kManyFiles) c[many.tag] = MillionListing(many.dirs);
      return c;
    });
    if (server->port == 0) {
      std::fprintf(stderr, "listing server did not start\n");
      return 1;
    }
  }

  char tmpl[] = "/tmp/vesk-checker-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const std::string work = tmpl;
  log::LogInit(work + "/checker.log", "info");

  if (parts.count("small")) RunSmall(work);
  if (parts.count("large")) RunLarge(work, *server);
  if (parts.count("million"))
    for (const auto& many : kManyFiles) {
      RunMillion(work, *server, many);
      std::fflush(stdout);
    }

  std::filesystem::remove_all(work);
  return 0;
}
